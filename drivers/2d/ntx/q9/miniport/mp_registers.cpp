// The miniport's lowest-level chip access: registers by dword index, the frame-buffer size, the display
// bits, the routines behind the chip-hook slots, and the services the display layer and the objects call
// with their handle (ROM command tables, engine idle, synchronize-execution). The multimedia library's
// toggle service is here too.
#include "mp_core.h"
#include "mp_registers.h"

namespace {

// Registers the hooks read and write.
constexpr ULONG kRegDisplay6 = 6;
constexpr ULONG kRegDisplay10 = 10;
constexpr ULONG kRegIntEnable = 16;
constexpr ULONG kRegIntStatus = 17;
constexpr ULONG kRegGenCntl = 20;
constexpr ULONG kRegMemSize = 62;
constexpr ULONG kRegMemConfig = 76;
constexpr ULONG kRegHotplug2 = 100;
constexpr ULONG kRegRomPage = 112;
constexpr ULONG kRegDisplayBase = 137;
constexpr ULONG kRegHotplug1 = 161;
constexpr ULONG kRegGenCntl2 = 254;
constexpr ULONG kRegBiosScratch = 837;

constexpr ULONG kHotplug1Sense = 0x100, kHotplug1Polarity = 0x200, kHotplug1Enable = 0x1000;
constexpr ULONG kHotplug2Sense = 0x2000000, kHotplug2Polarity = 0x4000000;
constexpr ULONG kPowerDownBit = 0x10000;
constexpr ULONG kStatusTestBit = 0x8000;
constexpr ULONG kMemFullRange = 1u << 23;
constexpr ULONG kFourMegabytes = 4u << 20;

// The register dword at the index, or null when the aperture does not hold it.
volatile ULONG* At(PHW_DEVICE_EXTENSION ext, ULONG index) {
  if (!ext || !ext->pvRegisters) return nullptr;
  if (static_cast<ULONGLONG>(index) * 4 + 4 > ext->aulLength[MP_LENGTH_REGISTERS]) return nullptr;
  return static_cast<volatile ULONG*>(ext->pvRegisters) + index;
}

ULONG Read(PHW_DEVICE_EXTENSION ext, ULONG index) {
  volatile ULONG* r = At(ext, index);
  return r ? VideoPortReadRegisterUlong(r) : 0;
}

void Write(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG value) {
  if (volatile ULONG* r = At(ext, index)) VideoPortWriteRegisterUlong(r, value);
}

void Update(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG clear, ULONG set) {
  if (volatile ULONG* r = At(ext, index)) VideoPortWriteRegisterUlong(r, (VideoPortReadRegisterUlong(r) & ~clear) | set);
}

// Display bits: register 6 bits 16 and 20 on command-table chips, else register 10 bits 24 and 25.
void DisplayBits(PHW_DEVICE_EXTENSION ext, ULONG* index, ULONG* bits) {
  if (ext->aulCaps[4] & 0x10) {
    *index = kRegDisplay6;
    *bits = 0x110000;
  } else {
    *index = kRegDisplay10;
    *bits = 0x3000000;
  }
}

ULONG MapRomTableResult(ULONG r) {
  switch (r) {
    case CAIL_OK: return 0;
    case CAIL_ERR_INVALID_SIZE: return 257;
    case 110: return 256;
    case 111: return 258;
    default: return 1;  // a format revision the interpreter refuses (112) among them
  }
}

}  // namespace

extern "C" {

ULONG ulMPSourceStatusBit(ULONG source) {
  switch (source) {
    case MP_IRQ_TIMESTAMP: return 1u << 30;
    case MP_IRQ_TIMESTAMP2: return 1u << 25;
    case MP_IRQ_TIMESTAMP3: return 1u << 18;
    case MP_IRQ_SOFTWARE: return 1u << 16;
    default: return 0;
  }
}

ULONG ulMPReadRegister(PHW_DEVICE_EXTENSION ext, ULONG index) { return Read(ext, index); }
void vMPWriteRegister(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG value) { Write(ext, index, value); }

ULONG ulMPReadMemorySize(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !At(ext, kRegMemSize)) return ext ? ext->aulLength[MP_LENGTH_FRAME_BUFFER] : 0;
  const ULONG v = Read(ext, kRegMemSize);
  const ULONG* caps = ext->aulCaps;
  if (caps[2] & 0x80000) {
    const ULONG units = (caps[4] & 0x800000) ? (v >> 24) & 0x1F : (v >> 20) & 0x1FF;
    return (units + 1) * kFourMegabytes;
  }
  if ((caps[2] & 0x200000) || (caps[3] & 0x80000000)) return v & 0x1FF00000;
  return v & 0x1F000000;
}

// The display bits of register 6 (command-table boards) or 10. No display power step switches them: the
// layer powers the displays itself; the pair stays for the chip's register interface (.uncalled).
void vMPClearDisplayBits(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  ULONG index, bits;
  DisplayBits(ext, &index, &bits);
  Update(ext, index, bits, 0);
}

void vMPSetDisplayBits(PHW_DEVICE_EXTENSION ext) {
  if (!ext || ext->ulDisplayPowerMask) return;
  ULONG index, bits;
  DisplayBits(ext, &index, &bits);
  Update(ext, index, 0, bits);
}

void vMPClearRegister137(PHW_DEVICE_EXTENSION ext) {
  if (Read(ext, kRegDisplayBase) != 0) Write(ext, kRegDisplayBase, 0);
}

// ---- chip hooks ----

ULONG ulMPHookInt10(PHW_DEVICE_EXTENSION ext, PVIDEO_X86_BIOS_ARGUMENTS args) {
  if (!ext || !args) return ERROR_INVALID_PARAMETER;
  if (ext->aulCaps[3] & MP_CAP3_ROM_FROM_FRAME_BUFFER) return NO_ERROR;
  const ULONG saved = Read(ext, kRegBiosScratch);
  const VP_STATUS status = VideoPortInt10(ext, args);
  Write(ext, kRegBiosScratch, saved);
  return status;
}

void vMPHookInitHotplugSense(PHW_DEVICE_EXTENSION ext) {
  if (!(Read(ext, kRegHotplug1) & kHotplug1Sense)) Update(ext, kRegHotplug1, 0, kHotplug1Polarity);
}

BOOL bMPHookIsMemoryHalved(PHW_DEVICE_EXTENSION ext) {
  if (!At(ext, kRegMemConfig)) return FALSE;
  return (Read(ext, kRegMemConfig) & kMemFullRange) ? FALSE : TRUE;
}

void vMPHookSelectRomPage(PHW_DEVICE_EXTENSION ext, ULONG page) {
  Update(ext, kRegRomPage, 0xFF000000, (page & 0xFF) << 24);
}

void vMPHookEnableHotplugInterrupt(PHW_DEVICE_EXTENSION ext) { Update(ext, kRegHotplug1, 0, kHotplug1Enable); }

// The status register clears the bits written to it: the source's bit is written alone, so that the
// other sources pending beside it stay pending for their own service.
void vMPHookAckSource20000400(PHW_DEVICE_EXTENSION ext) {
  Write(ext, kRegIntStatus, ulMPSourceStatusBit(MP_IRQ_TIMESTAMP2));
}

void vMPHookToggleHotplug2Polarity(PHW_DEVICE_EXTENSION ext) {
  const ULONG v = Read(ext, kRegHotplug2);
  if (v & kHotplug2Sense) {
    Update(ext, kRegHotplug2, kHotplug2Polarity, 0);
  } else {
    Update(ext, kRegHotplug2, 0, kHotplug2Polarity);
  }
}

void vMPHookToggleHotplugPolarity(PHW_DEVICE_EXTENSION ext) {
  const ULONG v = Read(ext, kRegHotplug1);
  if (v & kHotplug1Sense) {
    Update(ext, kRegHotplug1, kHotplug1Polarity, 0);
  } else {
    Update(ext, kRegHotplug1, 0, kHotplug1Polarity);
  }
}

void vMPHookPowerDownMask(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  Update(ext, kRegGenCntl, kPowerDownBit, 0);
  if (ext->aulCaps[0] & MP_CAP0_TWO_HEADS) Update(ext, kRegGenCntl2, kPowerDownBit, 0);
}

BOOL bMPHookAckInterrupt(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return FALSE;
  const ULONG bit = ext->ulTimestampValue == MP_IRQ_SOFTWARE ? 0 : ulMPSourceStatusBit(ext->ulTimestampValue);
  if (!bit || !At(ext, kRegIntStatus)) return FALSE;
  if (!(Read(ext, kRegIntStatus) & bit) || !(Read(ext, kRegIntEnable) & bit)) return FALSE;
  Write(ext, kRegIntStatus, bit);  // write 1 to clear
  return TRUE;
}

BOOL bMPHookEnableInterrupt(PHW_DEVICE_EXTENSION ext, ULONG source) {
  if (!ext || !ext->pvRegisters) return FALSE;
  VideoPortEnableInterrupt(ext);
  Update(ext, kRegIntEnable, 0, ulMPSourceStatusBit(source));
  return TRUE;
}

BOOL bMPHookDisableInterrupt(PHW_DEVICE_EXTENSION ext, ULONG source) {
  if (!ext || !ext->pvRegisters) return FALSE;
  Update(ext, kRegIntEnable, ulMPSourceStatusBit(source), 0);
  VideoPortDisableInterrupt(ext);
  return TRUE;
}

BOOL bMPHookTestAndClearStatus(PHW_DEVICE_EXTENSION ext) {
  if (!(Read(ext, kRegDisplay10) & kStatusTestBit)) return FALSE;
  Update(ext, kRegDisplay10, kStatusTestBit, 0);
  return TRUE;
}

// ---- services for the libraries ----

BOOL bMPGetRomTableRevision(PVOID handle, ULONG table, PUSHORT revision) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !revision || !ext->pCailContext) return FALSE;
  CAIL_ROM_TABLE_REQUEST request{CAIL_ROM_TABLE_REQUEST_SIZE, table, nullptr, 0, 0};
  if (ulCAILGetRomTableRevision(ext->pCailContext, &request) != CAIL_OK) return FALSE;
  *revision = static_cast<USHORT>(request.ulRevision & 0xFFFF);  // the format revision
  return TRUE;
}

ULONG ulMPExecuteRomTable(PVOID handle, PVOID parameters, ULONG table) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !ext->pCailContext) return 1;
  CAIL_ROM_TABLE_REQUEST request{CAIL_ROM_TABLE_REQUEST_SIZE, table, parameters, 0,
                                 parameters ? MP_ROM_TABLE_PARAMETER_BYTES : 0};
  return MapRomTableResult(ulCAILExecuteRomTable(ext->pCailContext, &request));
}

ULONG ulMPWaitForEngineIdle(PVOID handle) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !ext->pCailContext) return 1;
  return ulCAILWaitForEngineIdle(ext->pCailContext);
}

BOOLEAN bMPSynchronizeExecution(PVOID handle, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG priority) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !routine) return FALSE;
  VIDEO_SYNCHRONIZE_PRIORITY p;
  switch (priority) {
    case 1: p = VpLowPriority; break;
    case 2: p = VpMediumPriority; break;
    case 3: p = VpHighPriority; break;
    default: return FALSE;
  }
  return VideoPortSynchronizeExecution(ext, p, routine, context);
}

BOOL bMPToggleValue(PVOID, ULONG flag, PULONG value) {
  if (flag && value) *value = *value ? 0 : 1;
  return TRUE;
}

}  // extern "C"
