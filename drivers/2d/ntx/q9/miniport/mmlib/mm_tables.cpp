// The per-generation hardware layer: detection, the ROM's hardware and multimedia tables (both layouts),
// their publication and getters, the clock read-outs, the save hook, the idle waits and the small
// register hooks of the video port and the capture side.
#include <algorithm>
#include <cstring>

#include "inc/erec.h"
#include "mmlib/mm_internal.h"
#include "win/status.h"

namespace mmlib {
namespace {

constexpr ULONG kSignatureHardware = 0x4C455A24;    // "$ZEL"
constexpr ULONG kSignatureMultimedia = 0x544D4D24;  // "$MMT"
constexpr ULONG kRomHeaderPointer = 0x48;
constexpr ULONG kFirstSetHeader = 6, kFamily50Header = 8;
constexpr ULONG kDefaultReferenceClock = 15000;

constexpr char kHardwareInfo[] = "ZEL WDM Configurations\\Hardware Info";
constexpr char kMultimediaTable[] = "ZEL WDM Configurations\\Multimedia Table";
constexpr char kFrequencyTable[] = "ZEL WDM Configurations\\Frequency Table";


// Copies `length` table bytes from the ROM; false (nothing kept) when any of them is outside the image.
bool ReadTable(MM_CONTEXT* mm, ULONG at, ULONG length, UCHAR* out, ULONG capacity) {
  if (length > capacity) return false;
  return bMMReadRom(mm, out, at, length) != FALSE;
}

void ReadFirstSetTables(MM_CONTEXT* mm, bool hwReplaced, bool mmReplaced, bool clockReplaced, ULONG* clock) {
  MM_LIBRARY_STATE& s = mm->lib;
  ULONG header = 0, headerSize = 0;
  if (!RomWord(mm, kRomHeaderPointer, &header) || header == 0) return;
  if (!RomWord(mm, header + 6, &headerSize)) return;
  ULONG t = 0, signature = 0, length = 0, revision = 0;
  if (!hwReplaced && headerSize > 53 && RomWord(mm, header + 54, &t) && RomDword(mm, t, &signature) &&
      signature == kSignatureHardware && RomByte(mm, t + 5, &length) && length >= kFirstSetHeader &&
      length <= MM_HARDWARE_TABLE_BYTES && RomByte(mm, t + 4, &revision) &&
      ReadTable(mm, t + kFirstSetHeader, length - kFirstSetHeader, s.hardwareTable, sizeof s.hardwareTable)) {
    s.hardwareTableLength = length - kFirstSetHeader;
    s.hardwareTableRevision = revision;
  }
  ULONG m = 0;
  if (!mmReplaced && headerSize > 55 && RomWord(mm, header + 56, &m) && m >= 2 && RomByte(mm, m - 1, &length) &&
      length >= 1 && length <= MM_MULTIMEDIA_TABLE_BYTES && RomByte(mm, m - 2, &revision) &&
      ReadTable(mm, m, length, s.multimediaTable, sizeof s.multimediaTable)) {
    s.multimediaTableLength = length;
    s.multimediaTableRevision = revision;
  }
  ULONG p = 0, value = 0;
  if (!clockReplaced && RomWord(mm, header + 16, &p) && RomWord(mm, p + 8, &value)) *clock = value;
}

// One family-50 table: {u16 length, u8 revision, ., signature, data from +8}.
void ReadFamily50Table(MM_CONTEXT* mm, ULONG at, ULONG signature, const char* message, UCHAR* out, ULONG capacity,
                       ULONG* outLength, ULONG* outRevision) {
  (void)message;  // the debug build's trace text
  ULONG found = 0, length = 0, revision = 0;
  if (!RomDword(mm, at + 4, &found) || found != signature) {
    ulERecLogError(EREC_MM_ROM_TABLE);
    return;
  }
  if (!RomWord(mm, at, &length) || length < kFamily50Header || length > MM_HARDWARE_TABLE_BYTES) return;
  if (!RomByte(mm, at + 2, &revision)) return;
  if (!ReadTable(mm, at + kFamily50Header, length - kFamily50Header, out, capacity)) return;
  *outLength = length - kFamily50Header;
  *outRevision = revision;
}

void ReadFamily50Tables(MM_CONTEXT* mm, bool hwReplaced, bool mmReplaced) {
  MM_LIBRARY_STATE& s = mm->lib;
  ULONG header = 0, headerLength = 0, dir = 0, dirLength = 0;
  if (!RomWord(mm, kRomHeaderPointer, &header) || header == 0) return;
  if (!RomWord(mm, header, &headerLength) || headerLength <= 35) return;
  if (!RomWord(mm, header + 32, &dir) || !RomWord(mm, dir, &dirLength)) return;
  ULONG h = 0, m = 0;
  if (!hwReplaced && RomWord(mm, dir + 6, &h))
    ReadFamily50Table(mm, h, kSignatureHardware, "ERROR :: Hardware Table signature not recognized ",
                      s.hardwareTable, 32, &s.hardwareTableLength, &s.hardwareTableRevision);
  if (!mmReplaced && RomWord(mm, dir + 8, &m))
    ReadFamily50Table(mm, m, kSignatureMultimedia, "ERROR :: Multimedia Table signature not recognized ",
                      s.multimediaTable, 32, &s.multimediaTableLength, &s.multimediaTableRevision);
}

void Publish(MM_CONTEXT* mm, ULONG referenceClock) {
  MM_LIBRARY_STATE& s = mm->lib;
  WriteDword(mm, kHardwareInfo, "Hardware Table Length", s.hardwareTableLength);
  WriteDword(mm, kHardwareInfo, "Hardware Table Revision", s.hardwareTableRevision);
  bMMWriteRegistry(mm, kHardwareInfo, "Hardware Table Data", kRegBinary, s.hardwareTable, s.hardwareTableLength);
  WriteDword(mm, kMultimediaTable, "Multimedia Table Length", s.multimediaTableLength);
  if (s.multimediaTableLength) {
    bMMWriteRegistry(mm, kMultimediaTable, "Multimedia Table Data", kRegBinary, s.multimediaTable,
                     s.multimediaTableLength);
    WriteDword(mm, kMultimediaTable, "Multimedia Table Revision", s.multimediaTableRevision);
  }
  WriteDword(mm, kFrequencyTable, "Reference Clock", referenceClock);
}

ULONG GetTable(MM_CONTEXT* mm, const UCHAR* table, ULONG length, PVOID buffer, PULONG size) {
  if (!size || !bMMIsContextValid(mm)) return MM_STATUS_INVALID_REQUEST;
  if (length == 0) return MM_STATUS_INVALID_PARAMETER;
  if (!buffer) {
    *size = length;
    return 0;
  }
  const ULONG n = std::min(*size, length);
  std::memcpy(buffer, table, n);
  *size = n;
  return 0;
}

void ReadFirstSetClocks(MM_CONTEXT* mm, PULONG core, PULONG memory) {
  ULONG header = 0, p = 0, memRef = 0, memDiv = 0, coreRef = 0, coreDiv = 0;
  if (!RomWord(mm, kRomHeaderPointer, &header) || !RomWord(mm, header + 0x30, &p)) return;
  if (!RomWord(mm, p + 38, &memRef) || !RomWord(mm, p + 40, &memDiv) || !RomWord(mm, p + 26, &coreRef) ||
      !RomWord(mm, p + 28, &coreDiv))
    return;
  if (!memRef || !memDiv || !coreRef || !coreDiv || !HasRegisters(mm)) return;
  const ULONG savedIndex = Reg(mm, 2);
  auto pll = [&](ULONG index) {
    SetReg(mm, 2, (savedIndex & ~0x3Fu) | index);
    return Reg(mm, 3);
  };
  const ULONG feedback = pll(0x0A);
  const ULONGLONG memFeedback = ((feedback >> 8) & 0xFF) * 2ULL, coreFeedback = ((feedback >> 16) & 0xFF) * 2ULL;
  ULONG memSource = 3499, coreSource = 3499, post = 1;
  auto decode = [&](ULONG select, const ULONG (&codes)[8], ULONG postSource) -> ULONG {
    post = 1;
    if (select >= 1 && select <= 4) {
      post = 1u << (select - 1);
      return postSource;
    }
    return codes[select];
  };
  constexpr ULONG kMemCodes[8] = {55987, 0, 0, 0, 0, 55994, 55990, 55995};
  memSource = decode(pll(0x12) & 7, kMemCodes, 2);
  ULONG memClock = 0;
  if (const ULONGLONG div = static_cast<ULONGLONG>(post) * memDiv)
    memClock = static_cast<ULONG>(memRef * memFeedback * 10 / div);
  const ULONG coreSelect = pll(0x0D) & 7;
  ULONG coreClock = 0;
  if (coreSelect == 7) {
    coreClock = memClock;
    coreSource = 2;
  } else {
    constexpr ULONG kCoreCodes[8] = {55988, 0, 0, 0, 0, 55989, 55990, 0};
    coreSource = decode(coreSelect, kCoreCodes, 1);
    if (const ULONGLONG div = static_cast<ULONGLONG>(post) * coreDiv)
      coreClock = static_cast<ULONG>(coreRef * coreFeedback * 10 / div);
  }
  SetReg(mm, 2, savedIndex);
  *core = coreClock;
  *memory = memClock;
  if (StatusValuesOn(mm)) {
    WriteDword(mm, "MMLIB", "Mem Clk", memClock);
    WriteDword(mm, "MMLIB", "Core Clk", coreClock);
    WriteDword(mm, "MMLIB", "Mem Clk Source", memSource);
    WriteDword(mm, "MMLIB", "Core Clk Source", coreSource);
  }
}

void ReadFamily50Clocks(MM_CONTEXT* mm, PULONG core, PULONG memory) {
  ULONG coreClock = 398250, memClock = 324000;
  ULONG header = 0, headerLength = 0, dir = 0, dirLength = 0, f = 0, fLength = 0, c = 0, m = 0;
  if (RomWord(mm, kRomHeaderPointer, &header) && RomWord(mm, header, &headerLength) && headerLength > 35 &&
      RomWord(mm, header + 32, &dir) && RomWord(mm, dir, &dirLength) && dirLength > 45 && RomWord(mm, dir + 12, &f) &&
      RomWord(mm, f, &fLength) && fLength > 87 && RomDword(mm, f + 8, &c) && RomDword(mm, f + 20, &m) &&
      c <= 0xFFFFFFFFu / 10 && m <= 0xFFFFFFFFu / 10) {
    // A figure whose tenfold does not fit 32 bits is no clock: the defaults stay.
    coreClock = c * 10;
    memClock = m * 10;
  }
  *core = coreClock;
  *memory = memClock;
  if (StatusValuesOn(mm)) {
    WriteDword(mm, "MMLIB", "Mem Clk", memClock);
    WriteDword(mm, "MMLIB", "Core Clk", coreClock);
  }
}

}  // namespace

bool IsFamily50(const MM_CONTEXT* mm) { return mm->familyCode == 50; }

// The first set's ROM and clock readers need the legacy ROM layout (the first adapter flag).
bool FirstSetReaders(const MM_CONTEXT* mm) { return mm->familyCode != 50 && mm->legacyRom != 0; }

void vMMDetectFirstSet(MM_CONTEXT* mm, bool* found) {
  *found = false;
  MM_LIBRARY_STATE& s = mm->lib;
  s.saveDepth = 0;
  std::memset(s.parked, 0, sizeof s.parked);
  s.enablesSaved = 0;
  mm->attached = mm->registers ? 1 : 0;
  if (HasRegisters(mm)) mm->cardFrameBufferBase = (Reg(mm, 82) & 0xFFFF) * 0x10000;
  USHORT deviceId = 0, word26 = 0;
  if (!bMMReadPciConfig(mm, &deviceId, 2, 2) || !bMMReadPciConfig(mm, &word26, 26, 2)) return;
  if (deviceId == 0 || word26 == 0) return;
  mm->deviceId = deviceId;
  mm->configWord26 = static_cast<USHORT>(word26 & ~1u);
  // The memory size as the miniport decodes it: the fixed masks of either set misread chips whose
  // size register counts in units.
  mm->frameBufferSize = ulMPMmReadMemorySize(mm->extension);
  vMMReadOptions(mm);
  *found = true;
}

void vMMReadClocks(MM_CONTEXT* mm, PULONG core, PULONG memory) {
  *core = 0;
  *memory = 0;
  if (FirstSetReaders(mm))
    ReadFirstSetClocks(mm, core, memory);
  else
    ReadFamily50Clocks(mm, core, memory);
}

void vMMReadRomTables(MM_CONTEXT* mm) {
  MM_LIBRARY_STATE& s = mm->lib;
  ULONG hwRevision = 0, mmRevision = 0, hwLength = 0, mmLength = 0;
  USHORT replacementClock = 0;
  std::memset(s.hardwareTable, 0, sizeof s.hardwareTable);
  std::memset(s.multimediaTable, 0, sizeof s.multimediaTable);
  s.hardwareTableLength = s.multimediaTableLength = 0;
  s.hardwareTableRevision = s.multimediaTableRevision = 0;
  vMMReadVirtualTables(mm, &hwRevision, &mmRevision, &hwLength, &mmLength, &replacementClock);
  if (hwLength) {
    s.hardwareTableLength = hwLength;
    s.hardwareTableRevision = hwRevision;
  }
  if (mmLength) {
    s.multimediaTableLength = mmLength;
    s.multimediaTableRevision = mmRevision;
  }
  ULONG clock = replacementClock;
  if (FirstSetReaders(mm))
    ReadFirstSetTables(mm, hwLength != 0, mmLength != 0, replacementClock != 0, &clock);
  else
    ReadFamily50Tables(mm, hwLength != 0, mmLength != 0);
  if (s.hardwareTableLength == 0) {
    constexpr UCHAR kDefault[4] = {15, 0, 0, 0};
    std::memcpy(s.hardwareTable, kDefault, sizeof kDefault);
    s.hardwareTableLength = 4;
    s.hardwareTableRevision = 2;
  }
  const ULONG connection = FirstSetReaders(mm) ? s.hardwareTable[3] : (s.hardwareTable[3] & 0xF);
  s.vipConnection = (connection == 1 || connection == 2) ? connection : 0;
  vMMReadClockValues(mm, &s.coreClock, &s.memoryClock);
  if (clock == 0) clock = kDefaultReferenceClock;
  s.referenceClock = clock * 10000;
  Publish(mm, clock);
}

BOOL bMMHasRomTable(MM_CONTEXT* mm) {
  return mm && (mm->lib.hardwareTableLength || mm->lib.multimediaTableLength) ? TRUE : FALSE;
}

void vMMSaveHook(MM_CONTEXT* mm, ULONG type) {
  if (!HasRegisters(mm)) return;
  MM_LIBRARY_STATE& s = mm->lib;
  if (type == 3 || type == 5) {
    const ULONG r596 = Reg(mm, 596);
    if (r596 & 0x10) {
      s.parked[0] = MM_PARKED_RESTORE{1, 596, 0x10, 0x10, 1};
      SetReg(mm, 596, 0);
    }
    const ULONG reg = IsFamily50(mm) ? 315 : 580;
    s.parked[1] = MM_PARKED_RESTORE{1, reg, 7, Reg(mm, reg) & 7, 1};
  }
  if (InterruptsInService(mm)) {
    for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
      s.savedEnable[g] = Reg(mm, MM_IRQ_ENABLE_REGISTER[g]);
      SetReg(mm, MM_IRQ_ENABLE_REGISTER[g], 0);
    }
    s.enablesSaved = 1;
  }
  if (!FeatureOff(mm, MMF_BUS_MASTER)) vMMWaitTransfersIdle(mm);
}

void vMMWaitTransfersIdle(MM_CONTEXT* mm) {
  if (!HasRegisters(mm)) return;
  const bool checkVip = !IsCaptureLessDevice(mm->deviceId) && !FeatureOff(mm, MMF_CAPTURE);
  if (IsFamily50(mm)) {
    if (WaitRegister(mm, 484, 0xF, 8) && checkVip) WaitRegister(mm, 161, 0xFFFF, 0x3333);
    return;
  }
  const bool engineIdle =
      mm->lib.options.guiForVidDma ? WaitRegister(mm, 484, 0x1F, 2) : WaitRegister(mm, 492, 0x1F, 8);
  if (engineIdle && checkVip) WaitRegister(mm, 644, 0xFFFF, 0x3333);
}

namespace {

// The video port's capture registers in programming order (pitch and windows, connection, buffer
// addresses, control), then the start hook's register; capture enable (596) comes last.
constexpr ULONG kCaptureBlock[] = {588, 589, 590, 593, 594, 595, 584, 585, 586, 587, 591, 592, 603, 598};
constexpr ULONG kCaptureEnable = 596;
constexpr ULONG kPowerSaved = sizeof kCaptureBlock / sizeof kCaptureBlock[0] + 2;
static_assert(kPowerSaved <= MM_POWER_SAVED_REGISTERS);
// GPIO pin 3: its bit of the pad enable, output enable and level registers.
constexpr ULONG kGpioPin3 = 0x20000, kGpioPin3Pin = 0x08;
constexpr ULONG kGpioPin3Registers[] = {102, 104, 103};

ULONG StartHookRegister(const MM_CONTEXT* mm) { return IsFamily50(mm) ? 315 : 580; }

// A client holds pin 3 and its writes reach the pin (what gpioAccess writes for).
bool GpioPin3Held(const MM_CONTEXT* mm) {
  const ULONG nibble = mm->lib.hardwareTable[0] & 0xF;
  return !FeatureOff(mm, MMF_GPIO) && mm->lib.gpioCookieCounter && !(mm->lib.gpioAvailable & kGpioPin3Pin) &&
         !IsFamily50(mm) && (nibble == 8 || nibble == 9);
}

}  // namespace

void vMMSavePowerRegisters(MM_CONTEXT* mm) {
  MM_LIBRARY_STATE& s = mm->lib;
  if (!HasRegisters(mm) || s.powerSaved) return;
  ULONG n = 0;
  for (ULONG reg : kCaptureBlock) s.powerRegisters[n++] = Reg(mm, reg);
  s.powerRegisters[n++] = Reg(mm, StartHookRegister(mm));
  s.powerRegisters[n++] = Reg(mm, kCaptureEnable);
  s.powerSaved = 1;
  s.gpioPin3Saved = GpioPin3Held(mm) ? 1 : 0;
  if (s.gpioPin3Saved)
    for (ULONG i = 0; i < 3; ++i) s.gpioPin3[i] = Reg(mm, kGpioPin3Registers[i]) & kGpioPin3;
}

void vMMRestorePowerRegisters(MM_CONTEXT* mm) {
  MM_LIBRARY_STATE& s = mm->lib;
  if (!HasRegisters(mm) || !s.powerSaved) return;
  ULONG n = 0;
  for (ULONG reg : kCaptureBlock) SetReg(mm, reg, s.powerRegisters[n++]);
  SetReg(mm, StartHookRegister(mm), s.powerRegisters[n++]);
  SetReg(mm, kCaptureEnable, s.powerRegisters[n++]);
  s.powerSaved = 0;
  if (s.gpioPin3Saved)
    for (ULONG i = 0; i < 3; ++i)
      SetReg(mm, kGpioPin3Registers[i], (Reg(mm, kGpioPin3Registers[i]) & ~kGpioPin3) | s.gpioPin3[i]);
  s.gpioPin3Saved = 0;
}

bool bMMTransferEngineIdle(MM_CONTEXT* mm, ULONG engine) {
  if (!HasRegisters(mm)) return true;
  if (engine == 0) {
    if (IsFamily50(mm)) return (Reg(mm, 484) & 0xF) == 8;
    return mm->lib.options.guiForVidDma ? (Reg(mm, 484) & 0x1F) == 2 : (Reg(mm, 492) & 0x1F) == 8;
  }
  // A channel's nibble of the low half reads 3 while it is idle.
  return ((Reg(mm, IsFamily50(mm) ? 161 : 644) >> (4 * (engine - 1))) & 0xF) == 3;
}

void vMMResetCaptureRegister(MM_CONTEXT* mm) {
  if (!HasRegisters(mm) || IsCaptureLessDevice(mm->deviceId)) return;
  SetReg(mm, 647, 0);
}

void vMMVideoPortStartHook(MM_CONTEXT* mm) {
  if (!HasRegisters(mm) || IsFamily50(mm)) return;
  SetReg(mm, 72, 0);
  // Tested once per boot, kept with the adapter's library state: a process-wide static would hand one
  // chip's answer to every other chip of the boot, and to every later machine of the process.
  ULONG& matched = mm->lib.videoPortStartMatch;
  if (!matched) matched = (Reg(mm, 960) >> 16) == kVideoPortStartDevice ? 1 : 2;
  SetReg(mm, 580, matched == 1 ? 2 : 1);
}

void vMMVideoPortStopHook(MM_CONTEXT* mm) {
  if (!HasRegisters(mm)) return;
  SetReg(mm, IsFamily50(mm) ? 315 : 580, 4);
}

}  // namespace mmlib

extern "C" {

ULONG ulMMGetMultimediaTable(PVOID context, PVOID buffer, PULONG size) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm) return MM_STATUS_INVALID_REQUEST;
  return mmlib::GetTable(mm, mm->lib.multimediaTable, mm->lib.multimediaTableLength, buffer, size);
}

ULONG ulMMGetHardwareTable(PVOID context, PVOID buffer, PULONG size) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm) return MM_STATUS_INVALID_REQUEST;
  return mmlib::GetTable(mm, mm->lib.hardwareTable, mm->lib.hardwareTableLength, buffer, size);
}

ULONG ulMMGetMultimediaTableByDevice(PVOID device, PVOID buffer, PULONG size) {
  if (!device || !size) return MM_STATUS_INVALID_REQUEST;
  MM_CONTEXT* mm = mmlib::ContextOfDevice(device);
  if (!mm) return MM_STATUS_INVALID_PARAMETER;
  return ulMMGetMultimediaTable(mm, buffer, size);
}

ULONG ulMMGetTableByType(PVOID context, ULONG type, PVOID buffer, PULONG size) {
  if (type == 1) return ulMMGetMultimediaTable(context, buffer, size);
  if (type == 2) return ulMMGetHardwareTable(context, buffer, size);
  return MM_STATUS_INVALID_REQUEST;
}

ULONG ulMMGetTableRevision(PVOID context, ULONG type, PULONG revision) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !revision || !mmlib::bMMIsContextValid(mm)) return MM_STATUS_INVALID_REQUEST;
  if (type == 1) {
    *revision = mm->lib.multimediaTableRevision;
    return 0;
  }
  if (type == 2) {
    *revision = mm->lib.hardwareTableRevision;
    return 0;
  }
  return MM_STATUS_INVALID_REQUEST;
}

ULONG ulMMNoOperation(PVOID, PVOID, PVOID) { return 0; }

}  // extern "C"
