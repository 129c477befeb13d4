// The board's identification: the ROM strings, the HardwareInformation values, the board signature
// and the 3D defaults.
#pragma once

#include <cstddef>

#include "mp_core.h"

extern "C" {

// The chip's AGP capability in its configuration space (command register at +8, fast write bit 4).
constexpr ULONG MP_CHIP_AGP_CAPABILITY = 0x58;

// The maker's company string as video ROMs carry it (with its trailing blank).
constexpr ULONG MP_COMPANY_STRING_CHARS = 22;
extern const char g_MPCompanyString[MP_COMPANY_STRING_CHARS + 1];

// ROM offset of the first match of a key starting at offsets 3 to 1024, or MP_ROM_NOT_FOUND (an offset
// rather than a pointer, so each later read is checked against the image).
constexpr ULONG MP_ROM_NOT_FOUND = 0xFFFFFFFF;
ULONG pMPFindRomString(PHW_DEVICE_EXTENSION Extension, PCSTR Key);
void vMPGetRomVersion(PHW_DEVICE_EXTENSION Extension, PCHAR Buffer, ULONG Length);
// The identification string (at most 43 characters, terminated); its length in characters.
ULONG ulMPGetRomIdString(PHW_DEVICE_EXTENSION Extension, PWCHAR Buffer, ULONG Capacity);
void vMPGetRomIdStringAnsi(PHW_DEVICE_EXTENSION Extension, PCHAR Buffer, ULONG Length);
ULONG ulMPGetRomDate(PHW_DEVICE_EXTENSION Extension, PCHAR Buffer, ULONG Length);
ULONG ulMPGetRomRevision(PHW_DEVICE_EXTENSION Extension);
// The ROM version, identification string and date in the shared record.
void vMPFillSharedRomStrings(PHW_DEVICE_EXTENSION Extension);

// FALSE only when the library has no string of the type.
BOOL bMPWriteLibraryString(PHW_DEVICE_EXTENSION Extension, ULONG Type, PCWSTR ValueName);
void vMPWriteAdapterString(PHW_DEVICE_EXTENSION Extension);

// "ZELSignature" (24 bytes).
struct MP_BOARD_SIGNATURE {
  ULONG ulMarker;  // MP_BOARD_SIGNATURE_MARKER
  ULONG ulSlot;
  ULONG ulGeneration;  // 1, 2, 4 or 0
  ULONG ulFamily;
  USHORT usDeviceId;
  USHORT usZero18;
  USHORT usSubsystemId;
  USHORT usZero22;
};
static_assert(sizeof(MP_BOARD_SIGNATURE) == 24 && offsetof(MP_BOARD_SIGNATURE, usDeviceId) == 16 &&
              offsetof(MP_BOARD_SIGNATURE, usSubsystemId) == 20);
constexpr ULONG MP_BOARD_SIGNATURE_MARKER = 0x10001;
void vMPBuildBoardSignature(PHW_DEVICE_EXTENSION Extension, MP_BOARD_SIGNATURE* Signature);
// 0 same board (or no valid stored record), 1 other device or subsystem id, 2 other family, 3 other
// generation or PCI device number.
ULONG ulMPCompareBoardSignatures(const MP_BOARD_SIGNATURE* Stored, const MP_BOARD_SIGNATURE* Current);

void vMPWrite3dDefaults(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPIoctlWrite3dDefaults(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

}  // extern "C"
