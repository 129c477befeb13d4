// The library's own view of the caller-owned context, the capability table rows, and the internal
// routines shared by its files (identification, register access, ROM tables, bus scan).
#pragma once

#include <cstddef>

#include "inc/cail.h"
#include "romvm/romvm_bytes.h"

namespace cail {

// The 16 services, in the slot order of MP_CAIL_CALLBACKS, copied at early initialization.
struct CAIL_SERVICES {
  decltype(MP_CAIL_CALLBACKS::pfnReadBusConfig) pfnReadBusConfig;
  decltype(MP_CAIL_CALLBACKS::pfnWriteBusConfig) pfnWriteBusConfig;
  decltype(MP_CAIL_CALLBACKS::pfnReadPciConfig) pfnReadPciConfig;
  decltype(MP_CAIL_CALLBACKS::pfnWritePciConfig) pfnWritePciConfig;
  decltype(MP_CAIL_CALLBACKS::pfnReadPartnerConfig) pfnReadPartnerConfig;
  decltype(MP_CAIL_CALLBACKS::pfnWritePartnerConfig) pfnWritePartnerConfig;
  decltype(MP_CAIL_CALLBACKS::pfnReadRom) pfnReadRom;
  decltype(MP_CAIL_CALLBACKS::pfnStall) pfnStall;
  decltype(MP_CAIL_CALLBACKS::pfnReadRegistryDword) pfnReadRegistryDword;
  decltype(MP_CAIL_CALLBACKS::pfnWriteRegistryDword) pfnWriteRegistryDword;
  decltype(MP_CAIL_CALLBACKS::pfnReadRegistryBinary) pfnReadRegistryBinary;
  decltype(MP_CAIL_CALLBACKS::pfnSynchronize) pfnSynchronize;
  decltype(MP_CAIL_CALLBACKS::pfnAllocMemory) pfnAllocMemory;
  decltype(MP_CAIL_CALLBACKS::pfnFreeMemory) pfnFreeMemory;
  decltype(MP_CAIL_CALLBACKS::pfnMapIoSpace) pfnMapIoSpace;
  decltype(MP_CAIL_CALLBACKS::pfnUnmapIoSpace) pfnUnmapIoSpace;
};
static_assert(sizeof(CAIL_SERVICES) == MP_CAIL_CALLBACK_ROUTINES * sizeof(void*));

// One row of the ASIC capability table (word 4 is a pointer to the row's eight capability words).
struct CAIL_CAPABILITY_ROW {
  ULONG ulFamily;
  ULONG ulDeviceId;     // all ones ends the table
  ULONG ulRevisionKey;  // chip revision from which the row applies
  ULONG ulRevisionClass;
  const ULONG* pulCaps;  // eight words
  ULONG ulNameKey;       // id in the chip-name table
  ULONG ulAlternateId;   // nonzero: the row also matches ulDeviceId XOR ulAlternateId
};

// One entry of the chip-name table.
struct CAIL_CHIP_NAME {
  char acName[64];
  ULONG ulId;  // 111 ends the table
};
static_assert(sizeof(CAIL_CHIP_NAME) == 68);

constexpr ULONG kRowEnd = 0xFFFFFFFF;
constexpr ULONG kNameEnd = 111;
constexpr ULONG kAllOnes = 0xFFFFFFFF;

// What the bridge scan and the chipset code keep about bus 0.
struct CAIL_BUS_STATE {
  USHORT usHostVendorId, usHostDeviceId;
  ULONG aulHostConfig[3];  // configuration dwords 4, 8, 12
  ULONG ulHostSlot;
  ULONG ulAgpSlot, ulAgpOffset;  // the AGP capability used (slot all ones: none)
  ULONG ulAgpMajor, ulAgpMinor;
  ULONG ulAgpBridgeSlot, ulAgpBridgeOffset;  // a capability of id 14
  ULONG ulBridgeIds;  // PCI-to-PCI bridge: vendor bits 0-15, device bits 16-31
  ULONG ulBridgeSlot;
  ULONG aulBridgeConfig[3];
  ULONG ulWorkaroundLevel;
  ULONG ulBusFlags;
  ULONG ul2576Bar, ul2576Word;  // kept for host 8086:2570
};

// Numeric options, in their reading order.
enum CAIL_NUMERIC_OPTION : unsigned {
  kOptMemInitLatencyTimer,
  kOptAgpLevel,
  kOptAiBVersion,
  kOptSdrDcLineSize,
  kOptWmAgpMaxIdleClk,
  kOptMclk,
  kOptXclk,
  kOptMemChannels,
  kOptCpMaxFetchReadRequest,
  kNumericOptionCount
};

constexpr unsigned kParamSlots = CAIL_PARAM_REGISTER_BASE2 + 1;  // indices 1-28

struct CAIL_CONTEXT_HEAD {
  ULONG ulSize;
  PCSTR pszBanner;
  PVOID pvCallerContext;
  CAIL_SERVICES Services;
  CAIL_BUS_STATE Bus;
  ULONG_PTR aParam[kParamSlots];  // parameters 1-28 (5 is aulFbLayout)
  ULONG aulFbLayout[2];
  CAIL_FB_RANGE aRanges[5];  // reserved ranges of the chip's address space: in use first, highest base first
  ULONG ulSubsystemVendorId;
  ULONG ulFamily;
  ULONG ulRevisionClass2;
  ULONG ulRomHeaderSize;
  ULONG ulMaxPixelPllOutput;
  ULONG ulRomClockWord;
  ULONG ulRomLimit;  // bytes of the ROM image (byte 2 x 512), 0 until known
  const CAIL_CAPABILITY_ROW* pRow;
  ULONG aulCaps[8];
  ULONG ulDisable;
  ULONG ulSecond;
  ULONG aulNumeric[kNumericOptionCount];
  ULONG ulPowerState, ulPreviousPowerState;
  ULONG ulStateFlags;
  ULONG ulRuntimeFlags;
  ULONG ulRomDelayUs;  // delays and polls the legacy ROM's tables commanded in this post (see RomStall)
  ULONG aulDebug[3];
  ULONG_PTR aClockControl[12];  // the clock-control record, filled by the clock-record code
};

// What a power-down changed, kept for the power-up: one group per set of registers, each with a bit in
// ulSaveMask while it holds saved values, and marks for the steps that change a register only once.
struct CAIL_POWER_SAVE {
  UCHAR aucHostConfig[256];  // the host bridge's configuration space
  ULONG aulScratch[9];       // registers 4-11 and 271
  ULONG aulSurface[8];       // registers 1400-1405, 477 and 476
  ULONG aulPanel[3];         // registers 180, 181 and 187 (every power-down, no mask bit)
  ULONG aulMemory[2];        // registers 62 and 82
  ULONG ulLvds;              // register 169
  ULONG aulReg92[2];         // registers 92 and 93
  ULONG aulMc[2];            // memory-controller registers 12 and 14
  ULONG aulClock1[5];        // PLL 13, 10, 18, 53, 52
  ULONG aulClock2[2];        // PLL 8, 45
  ULONG ulClock2b;           // PLL 31
  ULONG aulClock3[2];        // PLL 21, 20
  ULONG aulClock4[2];        // PLL 1, 31
  ULONG aulClock5[2];        // PLL 22 and register 13, or register 138 and PLL 1
  ULONG ul832, ul834;
  ULONG ulMarks;             // once-marks (kMark*)
  ULONG ulSaveMask;          // groups holding saved values (kSave*)
};

// The caller's block: the head above, the power-state save area, and room for later fields.
struct CAIL_CONTEXT : CAIL_CONTEXT_HEAD {
  CAIL_POWER_SAVE Save;
  UCHAR aucSpare[CAIL_CONTEXT_SIZE - sizeof(CAIL_CONTEXT_HEAD) - sizeof(CAIL_POWER_SAVE)];
};
static_assert(sizeof(CAIL_CONTEXT) == CAIL_CONTEXT_SIZE);
static_assert(alignof(CAIL_CONTEXT) <= 64, "the caller places the context 64-byte aligned");

// State flags. MemorySized: the displays are held off the memory while a sizing or a channel change
// rewrites its registers. Register180: the post set register 180 bit 1 and takes it back at its end.
// MemoryClockHeld: the memory clock is held (post and tuning) until the tuning lets it go.
constexpr ULONG kStateMemorySized = 0x1, kStateRomHeld = 0x2, kStateInitialized = 0x4, kStateRegister180 = 0x8,
                kStateMemoryClockHeld = 0x10, kStateFullInitSkipped = 0x20, kStateReg93 = 0x40;
// Run-time flags. Register128Blank: register 128 read 0 or 255 (the chip was not posted by its firmware).
// Feature: from the ROM's feature byte.
constexpr ULONG kRuntimeFromInit = 0x1, kRuntimeRegister128Blank = 0x2, kRuntimeRecovering = 0x4,
                kRuntimeFeature = 0x10;
// Bus flags.
constexpr ULONG kBusNoExtendDesktop = 0x2, kBusNoAgpWrite = 0x4, kBusNoFastWrite = 0x8, kBusNoDma = 0x20,
                kBusModeStrap = 0x40;

// Disable-word bits.
namespace dis {
constexpr ULONG kXRegisterInit = 0x2, kMemInit = 0x4, kFullAdapterInit = 0x8, kMultiAdapter = 0x10,
                kPllInit = 0x20, kAdapterInitSkip = 0x40, kMammasBoy = 0x80, kAgp = 0x100, kDma = 0x400,
                kSClkHalfSpeed = 0x800, kChipsetFixs = 0x1000, kAgpWrite = 0x2000, kAgpFw = 0x4000,
                kAliFix = 0x8000, kExtendDesktop = 0x10000, kProgPciLatency = 0x20000, kRxConfig = 0x40000,
                kDynamicEnableMode = 0x80000, kHw0DebugD3Hot = 0x100000, kTcl = 0x200000,
                kWorkstation = 0x400000, kAgpCalibrationFix = 0x800000, kAuxwinInterrupt = 0x1000000,
                kAltTiling = 0x2000000, kPciConfigAsicReset = 0x4000000;
}  // namespace dis
// Second option word.
constexpr ULONG kSecondMobilePlatform = 0x1, kSecondForceAgpFastWrite = 0x2, kSecondHostBit2 = 0x4,
                kSecondLvdsOffBeforeClearCutoff = 0x8;

constexpr ULONG Bit(unsigned n) { return 1u << n; }
template <std::size_t N>
bool In(const ULONG (&list)[N], ULONG v) {
  for (ULONG x : list)
    if (x == v) return true;
  return false;
}
// Little-endian words of ROM and configuration bytes (the interpreter's readers).
using romvm::Get16;
using romvm::Get32;
// A four-character tag as the ROM stores it (first character in the low byte).
constexpr ULONG Tag(const char (&t)[5]) {
  return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 | ULONG(UCHAR(t[3])) << 24;
}

// ---- context access ----
// The context behind an entry's argument: null for a null pointer or a size field other than ours.
CAIL_CONTEXT* Context(PVOID CailContext);
inline ULONG Param(const CAIL_CONTEXT* c, ULONG index) { return static_cast<ULONG>(c->aParam[index]); }
inline PVOID ParamPointer(const CAIL_CONTEXT* c, ULONG index) { return reinterpret_cast<PVOID>(c->aParam[index]); }
inline bool IsCommandTableRom(const CAIL_CONTEXT* c) { return c->aulCaps[4] & Bit(4); }
static_assert(sizeof(CAIL_CLOCK_CONTROL) <= sizeof(CAIL_CONTEXT_HEAD::aClockControl));
inline CAIL_CLOCK_CONTROL* ClockControl(CAIL_CONTEXT* c) {
  return reinterpret_cast<CAIL_CLOCK_CONTROL*>(c->aClockControl);
}
// The library's copy of a command-table ROM image: false when there is none.
inline bool RomImage(const CAIL_CONTEXT* c, const UCHAR** image, ULONG* length) {
  *image = static_cast<const UCHAR*>(ParamPointer(c, CAIL_PARAM_ROM_IMAGE));
  *length = Param(c, CAIL_PARAM_ROM_SIZE);
  return *image && *length;
}

// ---- services ----
void Stall(CAIL_CONTEXT* c, ULONG microseconds);
ULONG ReadRegistryDword(CAIL_CONTEXT* c, PCWSTR name, ULONG fallback);
// Own PCI configuration: 0 when every byte moved.
ULONG ReadPciConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length);
ULONG WritePciConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length);
// The partner function's configuration (the chip's other PCI function): 0 when every byte moved.
ULONG ReadPartnerConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length);
ULONG WritePartnerConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length);
// Bus 0 configuration: 0 when every byte moved.
ULONG ReadBusConfig(CAIL_CONTEXT* c, ULONG slot, ULONG offset, PVOID buffer, ULONG length);
ULONG WriteBus0Config(CAIL_CONTEXT* c, ULONG slot, ULONG offset, const void* buffer, ULONG length);
// The caller's allocator: a block of `size` bytes, null without the service or when it failed.
PVOID AllocMemory(CAIL_CONTEXT* c, ULONG size, ULONG kind);
// Gives a block back; nothing for null or without the service.
void FreeMemory(CAIL_CONTEXT* c, PVOID block);
// ROM bytes, checked against the image size: 0 on success.
ULONG ReadRom(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length);
bool ReadRom16(CAIL_CONTEXT* c, ULONG offset, USHORT* value);
// A table entry: up to `want` bytes at `offset` (the rest zeroed), fewer near the end of the image; the
// count read, 0 past the image or on a failure.
ULONG ReadRomEntry(CAIL_CONTEXT* c, ULONG offset, UCHAR* buffer, ULONG want);

// ---- register primitives ----
constexpr ULONG kApertureRegisters = 0x4000;  // the smallest register aperture of the family, 64 KB
ULONG ReadReg(CAIL_CONTEXT* c, ULONG index);
void WriteReg(CAIL_CONTEXT* c, ULONG index, ULONG value);
ULONG ReadReg2(CAIL_CONTEXT* c, ULONG index);  // second aperture
void WriteReg2(CAIL_CONTEXT* c, ULONG index, ULONG value);
ULONG ReadIndexed(CAIL_CONTEXT* c, ULONG byteOffset);
void WriteIndexed(CAIL_CONTEXT* c, ULONG byteOffset, ULONG value);
ULONG ReadPll(CAIL_CONTEXT* c, ULONG index);
void WritePll(CAIL_CONTEXT* c, ULONG index, ULONG value);
void ChangePllByte(CAIL_CONTEXT* c, ULONG index, ULONG byteNumber, ULONG value, ULONG mask);
// Read-modify-write: And keeps the bits of m, Or sets the bits of v, Set keeps m and then sets v.
inline void RegAnd(CAIL_CONTEXT* c, ULONG r, ULONG m) { WriteReg(c, r, ReadReg(c, r) & m); }
inline void RegOr(CAIL_CONTEXT* c, ULONG r, ULONG v) { WriteReg(c, r, ReadReg(c, r) | v); }
inline void RegSet(CAIL_CONTEXT* c, ULONG r, ULONG m, ULONG v) { WriteReg(c, r, (ReadReg(c, r) & m) | v); }
inline void PllAnd(CAIL_CONTEXT* c, ULONG r, ULONG m) { WritePll(c, r, ReadPll(c, r) & m); }
inline void PllOr(CAIL_CONTEXT* c, ULONG r, ULONG v) { WritePll(c, r, ReadPll(c, r) | v); }
inline void PllSet(CAIL_CONTEXT* c, ULONG r, ULONG m, ULONG v) { WritePll(c, r, (ReadPll(c, r) & m) | v); }
// Memory-controller registers behind the index/data pair 126/127 (an 8-bit index; writes set the
// pair's write enable, reads leave it clear).
ULONG ReadMc(CAIL_CONTEXT* c, ULONG index);
void WriteMc(CAIL_CONTEXT* c, ULONG index, ULONG value);
constexpr ULONG kMcIndexReg = 126, kMcDataReg = 127, kMcIndexMask = 0xFF, kMcWriteEnable = 0x100;

// ---- legacy ROM header and init tables ----
namespace hdr {
constexpr ULONG kRevision = 0, kSize = 6, kRegisterTable1 = 12, kBoard = 20, kPllInfo = 48, kStraps = 54,
                kI2cInit = 66, kPllTable = 70, kMemoryList = 72, kRegisterTable2 = 78, kReservedRegions = 84,
                kSecondApertureTable = 86, kExtendedBlocks = 88, kMemoryConfig = 94, kExtendedTable = 102;
constexpr ULONG kReadLength = 114;
}  // namespace hdr
// A header field exists when the header size is at least its offset + 2; 0 when absent.
ULONG LegacyHeaderWord(CAIL_CONTEXT* c, ULONG field);

constexpr ULONG kPllTableLimit = 0x3000;  // bytes of a PLL table walked at the most
ULONG RunRegisterTable(CAIL_CONTEXT* c, ULONG table, bool force);
// The PLL table's run with the clocks the registry asks for ("MCLK", "XCLK") in place of the ROM's: the
// memory PLL's VCO range (PLL 12 bits 11-13) the requested memory clock needs.
struct CUSTOM_CLOCK {
  ULONG ulRangeWord;
};
// 1 at the table's end, or at once when "DisablePllInit" or "DisableFullAdapterInit" is set; 0 on a
// failure, past the limit or for a revision above 2. With `custom`, the PLL writes that would set the
// ROM's clocks are held back, PLL 12 takes the range word, and register 81 (94) is cleared at the end.
ULONG RunPllTable(CAIL_CONTEXT* c, ULONG table, const CUSTOM_CLOCK* custom = nullptr);
// Register-table entries from `offset` to their end word, within `limit` bytes, whatever the disable
// options: 0; 1 on a failure; 5 past the limit.
ULONG RunRegisterEntries(CAIL_CONTEXT* c, ULONG offset, ULONG limit);
// One PLL-table entry (revisions 0 and 1) of `available` bytes: 0 next (*length its size), 1 end, 2 failure.
ULONG RunPllEntry(CAIL_CONTEXT* c, const UCHAR* entry, ULONG available, ULONG* length);
ULONG RunExtendedBlockList(CAIL_CONTEXT* c);
ULONG RunExtendedTable(CAIL_CONTEXT* c);
ULONG RunSecondApertureTable(CAIL_CONTEXT* c);
ULONG RunI2cInitRecord(CAIL_CONTEXT* c);
// One transfer of the ROM's I2C writes: `first` and up to 15 data bytes. 0, or 1 for a refused engine kind,
// missing flags or too many bytes (nothing written then).
ULONG WriteRomI2c(CAIL_CONTEXT* c, ULONG kind, UCHAR first, const UCHAR* data, ULONG length, ULONG flag1 = 1,
                  ULONG flag2 = 1);
// The memory-controller wait a ROM table asks for (register 84's ready bits, polled on the post's delay
// budget): ready, given up after its polls, or ended by a spent budget.
enum class McWait { Ready, GaveUp, BudgetSpent };
McWait WaitMemoryController(CAIL_CONTEXT* c);
// Memory-ready wait of register 84; false when it did not come within its bound (or, when the ROM's
// tables ask for it, once the post's delay budget is spent).
bool WaitMemoryReady(CAIL_CONTEXT* c, bool romCommanded = false);
constexpr ULONG kMemoryReadyPollUs = 500, kMemoryReadyPolls = 2000;  // one second of virtual time
// Every delay and poll a legacy ROM's tables command draws on one budget per post, as the delays of a
// command-table run do (ten seconds of virtual time); the post resets it. False, with no delay, once a
// delay would overdraw it: the table that asked fails.
constexpr ULONG kRomDelayBudgetUs = 10u * 1000 * 1000;
bool RomStall(CAIL_CONTEXT* c, ULONG microseconds);

// ---- steps of initialization (the seams below call these) ----
ULONG NorthBridgeStep(CAIL_CONTEXT* c);
ULONG ReadRomData(CAIL_CONTEXT* c);
ULONG FillClockControl(CAIL_CONTEXT* c);
// Command table 58 with one u32 parameter space: 0 and *space as the table left it, or the failure.
ULONG RunBusModeTable(CAIL_CONTEXT* c, ULONG* space);
// Board (type 2) and adapter (type 4, bit 12 primary) descriptions: 0 and the text, or 8 for none.
ULONG QueryDescription(CAIL_CONTEXT* c, ULONG type, char* text, ULONG capacity);

// ---- frame-buffer ranges, memory size and channels ----
constexpr ULONG kFbRangeCount = 5, kFrameBufferRange = 1;
ULONG ReserveRange(CAIL_CONTEXT* c, CAIL_FB_RANGE* range, ULONG flags);
ULONG QueryRange(CAIL_CONTEXT* c, CAIL_FB_RANGE* range, ULONG id);
// Sets the memory size and the visible and invisible sizes and places range 1: 0, 120 or 121.
ULONG SetMemorySize(CAIL_CONTEXT* c, ULONG bytes);
// The setting plus the size register (62) and the frame-buffer location registers. 1, with the location
// left as it was, when no range 1 could be placed.
ULONG CommitMemorySize(CAIL_CONTEXT* c, ULONG bytes);
// Channels from register 80 and "MemChannels", then the commit; *size := the memory size.
ULONG SetupMemoryChannels(CAIL_CONTEXT* c, ULONG* size);

// ---- posts ----
// Register 128 reads 0 or 255 on a chip its firmware did not post: kRuntimeRegister128Blank.
void NoteRegister128(CAIL_CONTEXT* c);
// A chip already posted and started from the miniport's initialization (not recovering, no
// "AdapterInitSkip") skips the full init: the disable word gains kFullAdapterInit.
void SkipInitWhenPosted(CAIL_CONTEXT* c);
void Register128Test(CAIL_CONTEXT* c);  // both
ULONG PostCommandTableRom(CAIL_CONTEXT* c);
ULONG PostLegacyRom(CAIL_CONTEXT* c);

// ---- identification, capabilities and options ----
// The capability table and the chip-name table, decoded once.
const CAIL_CAPABILITY_ROW* CapabilityRows();
const CAIL_CHIP_NAME* ChipNames();
const CAIL_CAPABILITY_ROW* FindRowByDeviceId(ULONG deviceId);
const CAIL_CAPABILITY_ROW* FindRowByRevision(ULONG deviceId, ULONG revision);
const char* FindChipName(ULONG key);
ULONG ReadChipRevision(CAIL_CONTEXT* c, ULONG* revision);
ULONG ConfigureAdapter(CAIL_CONTEXT* c);
ULONG ApplyBarTest(CAIL_CONTEXT* c);
void ReadOptions(CAIL_CONTEXT* c, ULONG initFlags);
void DisableAgp(CAIL_CONTEXT* c);
bool AdapterAgpEnabled(CAIL_CONTEXT* c);

// ---- PCI configuration ----
// Follows a device's capability list ({id, next} entries from the pointer at configuration offset 0x34)
// to the first entry whose id `match` accepts: its offset (its id in *id), 0 when there is none or a read
// failed. `read(offset, buffer, length)` gives the device's configuration bytes, false on a failure. The
// walk stays in the device-specific part of the space and ends after as many entries as fit there.
template <class Read, class Match>
ULONG FindCapabilityEntry(Read read, Match match, UCHAR* id = nullptr) {
  UCHAR at = 0;
  if (!read(0x34, &at, 1)) return 0;
  at &= 0xFC;
  for (unsigned n = 0; n < 48 && at >= 0x40; ++n) {
    UCHAR entry[2];
    if (!read(ULONG(at), entry, 2)) return 0;
    if (match(entry[0])) {
      if (id) *id = entry[0];
      return at;
    }
    at = entry[1] & 0xFC;
  }
  return 0;
}

// ---- bus 0 ----
// A vendor and device id as one word (vendor in bits 16-31), as the host-bridge lists name them.
constexpr ULONG Ids(USHORT vendor, USHORT device) { return ULONG(vendor) << 16 | device; }
inline ULONG Host(const CAIL_CONTEXT* c) { return Ids(c->Bus.usHostVendorId, c->Bus.usHostDeviceId); }
inline ULONG HostRevision(const CAIL_CONTEXT* c) { return c->Bus.aulHostConfig[1] & 0xFF; }
ULONG ScanBridges(CAIL_CONTEXT* c);
bool IntegratedHostTest(CAIL_CONTEXT* c);
constexpr USHORT kChipMakerVendor = 0x7E55;

}  // namespace cail

// The steps of ulCAILInitialize and the description query as the entry points reach them: the steps
// library (cail_steps.cpp) forwards each to its routine above; the entry points' own tests link doubles
// in their place.
extern "C" {
ULONG ulCAILNorthBridgeStep(cail::CAIL_CONTEXT* Context);
ULONG ulCAILReadRomData(cail::CAIL_CONTEXT* Context);
ULONG ulCAILFillClockControl(cail::CAIL_CONTEXT* Context);
ULONG ulCAILRunBusModeTable(cail::CAIL_CONTEXT* Context, ULONG* ParameterSpace);
ULONG ulCAILQueryDescription(cail::CAIL_CONTEXT* Context, ULONG Type, char* Text, ULONG Capacity);
}
