// The adapter's diagnostic snapshot, the crash-data callback, the dump file, the deposited client
// record and the watchdog value (mp_black_box.cpp, mp_dump_file.cpp).
#pragma once

#include "mp_black_box.h"
#include "mp_core.h"

extern "C" {

// Fills the record (zeroed first) from the adapter as it stands; the client record is folded in when
// one is deposited and the chip still holds the values it was deposited with.
void vMPFillBlackBox(PHW_DEVICE_EXTENSION Extension, MP_BLACK_BOX* Record);

// The clocks from the PLL dividers (10 kHz units, 0xFFFF when a divisor is 0 or a code names no clock).
struct MP_PLL_CLOCKS {
  USHORT usEngine;
  USHORT usMemory;
};
MP_PLL_CLOCKS MPClocksFromPlls(ULONG ReferenceClock, ULONG Pll10, ULONG Pll13, ULONG Pll18);

// The dump's register count R and indexed-file length N1 by capability dword 4; FALSE: no dump.
BOOL bMPDumpGeometry(ULONG Caps4, PULONG LastRegister, PULONG IndexedDwords);
// TRUE for a register the dump must not read (0xDEADBEEF stands for it): by bits 17 and 20 of
// register 912 and the chip family.
BOOL bMPDumpSkipsRegister(ULONG ChipFamily, ULONG EngineStatus, ULONG Index);
// Writes "C:\ZEL.DMP" when "EAState" is set and the chip names a register count; silent on errors.
void vMPWriteDumpFile(PHW_DEVICE_EXTENSION Extension, const MP_BLACK_BOX* Record);

// The engine recovery's first step: keeps a snapshot unless one is kept (and writes the dump file),
// then places the request's client block in it.
void vMPTakeRecoverySnapshot(PHW_DEVICE_EXTENSION Extension, const void* ClientBlock, ULONG ClientLength);

// "EaRecovery" under the display watchdog key (initialize, on OS code 0x511 only).
void vMPSetWatchdogRecovery(PHW_DEVICE_EXTENSION Extension);

// Frees the adapter's snapshot and deposited client block (after a fetch).
void vMPFreeDiagnostics(PHW_DEVICE_EXTENSION Extension);
// Frees every adapter's diagnostic blocks without reaching the adapters (the driver's state reset: an
// adapter's pointers to them are not to be used after it).
void vMPResetDiagnostics();

ULONG ulMPIoctlStoreClientBlock(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFetchBlackBox(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

}  // extern "C"
