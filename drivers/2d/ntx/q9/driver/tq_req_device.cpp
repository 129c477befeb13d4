// Device facts and registers for the configuration tool and the outside modules: version and support
// report, identity records, bus and table reports, the shown surface, the register block, the option
// words and the pixel-format request.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "tq_drawcalls.h"
#include "tq_driver.h"
#include "tq_request.h"

namespace {

// The codes DRVREQ_QUERY_SUPPORT reports as served (ranges, inclusive).
constexpr ULONG kReported[][2] = {{0x400001, 0x400002}, {0x400100, 0x400105}, {0x400108, 0x400111},
                                  {0x400113, 0x400118}, {0x40011A, 0x40011D}, {0x400122, 0x400133},
                                  {0x400405, 0x400406}, {0x400600, 0x400601}};
// Runs at compile time. Each range must have its low end no higher than its high end and must
// start above the previous range's end; equal ends count as an overlap. So 0x400105 followed by
// 0x400108 passes and leaves 0x400106 and 0x400107 unreported. A new range has to be inserted in
// numeric order or the build stops.
constexpr bool Sorted() {
  for (size_t i = 0; i < std::size(kReported); ++i)
    if (kReported[i][0] > kReported[i][1] || (i && kReported[i - 1][1] >= kReported[i][0])) return false;
  return true;
}
static_assert(Sorted(), "the reported ranges are ordered and apart");

// Both ends count as inside: 0x400111 and 0x400113 are reported, while 0x400112 falls between two
// ranges and is not.
bool Reported(ULONG code) {
  for (const auto& r : kReported)
    if (code >= r[0] && code <= r[1]) return true;
  return false;
}

// Offsets of the adapter-information block the bus and table reports are defined by.
constexpr size_t AdapterBlock(size_t field) { return field - offsetof(MP_SHARED_ADAPTER, ullMemorySize); }
// These offsets are measured from ullMemorySize, so fields ahead of it may move freely, but
// inserting or resizing one after it shifts the later offsets and stops the build here.
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ulBusFlags)) == 0x24);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, usHostBridgeVendorId)) == 0x2C);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ausBusInfo)) == 0x30);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomVersion)) == 0x3C);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomId)) == 0x54);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomDate)) == 0x94);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ulAgpRate)) == 0xAC);

// Takes a byte offset, whereas ReqSetDword takes a dword index: bytes 16 and 18 are the two halves
// of dword 4, and bytes 20 and 22 those of dword 5.
void SetWord(void* pv, ULONG byte, USHORT v) { std::memcpy(static_cast<BYTE*>(pv) + byte, &v, sizeof v); }

// Without an adapter record it returns 1 and leaves the reply untouched. Otherwise the reply is
// zeroed first, so a part whose presence bit stays clear reads as zero.
ULONG BusInfo(PDEV* p, PVOID pvOut) {
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_BUS_INFO_SIZE);
  ReqSetDword(pvOut, 0, DRVREQ_BUS_INFO_SIZE);
  ULONG present = 1;
  ReqSetDword(pvOut, 2, a->ulBusFlags);
  // Both identifiers must be nonzero; if either is missing, neither is written and the bridge bit
  // stays clear.
  if (a->usHostBridgeVendorId && a->usHostBridgeDeviceId) {
    SetWord(pvOut, 16, a->usHostBridgeVendorId);
    SetWord(pvOut, 18, a->usHostBridgeDeviceId);
    present |= DRVREQ_BUS_HAS_BRIDGE;
  }
  if (a->ausBusInfo[0] && a->ausBusInfo[1]) {
    SetWord(pvOut, 20, a->ausBusInfo[0]);
    SetWord(pvOut, 22, a->ausBusInfo[1]);
    present |= DRVREQ_BUS_HAS_INFO;
  }
  if (a->ulBusFlags & DRVREQ_BUS_FLAG_AGP) {
    present |= DRVREQ_BUS_AGP;
    // Only the low byte of the rate counts, and it is turned into an index: 1, 2, 4 and 8 become
    // 1, 2, 3 and 4. A stored 0x104 is taken as 4 and reported as 3.
    const BYTE rate = static_cast<BYTE>(a->ulAgpRate);
    ReqSetDword(pvOut, 8, rate == 1 ? 1 : rate == 2 ? 2 : rate == 4 ? 3 : rate == 8 ? 4 : 0);  // other rates: none
    ReqSetDword(pvOut, 9, (ulCap(p, 0) >> 24) & 0xF);
  }
  // Written last because the presence bits are gathered while the parts above are filled in.
  ReqSetDword(pvOut, 1, present);
  return 0;
}

ULONG AdapterTables(PDEV* p, PVOID pvOut) {
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_ADAPTER_TABLES_SIZE);
  ReqSetDword(pvOut, 0, DRVREQ_ADAPTER_TABLES_SIZE);
  ReqSetDword(pvOut, 2, (ulCap(p, 4) & 0x10) ? 2 : 1);
  // One row per text: its source, its length, its byte position in the reply and the presence bit
  // that announces it.
  struct Table {
    const CHAR* from;
    ULONG bytes, at, bit;
  };
  // The positions leave room for whole arrays: the offsets asserted above put at most 24 bytes in
  // the first and 64 in the second, so 12 + 24 = 36 and 36 + 64 = 100. Enlarging an array means
  // moving the positions after it.
  const Table tables[] = {{a->acRomVersion, sizeof a->acRomVersion, 12, 2},
                          {a->acRomId, sizeof a->acRomId, 36, 4},
                          {a->acRomDate, sizeof a->acRomDate, 100, 8}};
  static_assert(100 + sizeof(MP_SHARED_ADAPTER::acRomDate) <= DRVREQ_ADAPTER_TABLES_SIZE);
  ULONG present = 1;
  // A text counts as present when its first character is nonzero. The whole fixed-size array is
  // then copied, not just the part up to a terminator.
  for (const Table& t : tables)
    if (t.from[0]) {
      std::memcpy(static_cast<BYTE*>(pvOut) + t.at, t.from, t.bytes);
      present |= t.bit;
    }
  ReqSetDword(pvOut, 1, present);
  return 0;
}

// The device facts a kernel client needs to reach the board.
void DeviceState(PDEV* p, PVOID pvOut) {
  DRVREQ_DEVICE_STATE s{};
  s.cjSize = DRVREQ_DEVICE_STATE_SIZE;
  const ULONG rot = p->ulRotation;
  // Only rotations 1 to 3 count as rotated. Any value above 3 is treated as unrotated, both in
  // this flag and in the rotation field below, so the two always agree.
  s.flPresent = DRVREQ_DEVICE_PRESENT | (rot >= 1 && rot <= 3 ? DRVREQ_DEVICE_ROTATED : 0);
  s.pulRegisters = p->pulRegisters;
  s.ulStat14 = p->ulStat14;
  s.aulStat[0] = p->stats[4];
  s.aulStat[1] = p->stats[7];
  s.aulStat[2] = p->stats[32];
  s.cxMode = p->cxMode;
  s.cyMode = p->cyMode;
  s.cjPixel = p->cjPixel;
  s.ulRotation = rot <= 3 ? rot : 0;
  // The primary may be absent; the macro-tiled bit is then left clear and the other facts are
  // still reported.
  const ALLOC_RECORD* a = p->pPrimary ? p->pPrimary->pAlloc : nullptr;
  ULONG tiling = 0;
  if (p->flStatus & PDEV_TILED_DISPLAY) tiling |= DRVREQ_DEVICE_TILED_BY_REQUEST;
  if (a && (a->flFlags & ALLOC_TILED_2)) tiling |= DRVREQ_DEVICE_MACRO_TILED;
  // What the tiling check reports for the primary's usual tiling (bits 1 and 5: 2 or 34), when it allows
  // it; a refusal reports nothing.
  ULONG reason = 0;
  if (ulCheckTiling(p, PDEV_TILING_1, &reason) == 0) tiling |= reason;
  s.flTiling = tiling;
  std::memcpy(pvOut, &s, sizeof s);
}

// The two extra 3D bits are looked at only when both the workstation and the 3D-module
// capabilities are set, so neither can appear without DRVCAPS_WORKSTATION_3D.
ULONG GetCaps(const PDEV* p) {
  ULONG caps = ReqSplit(p) ? DRVCAPS_SPLIT : 0;
  if ((ulCap(p, 1) & CAP1_WORKSTATION) && (ulCap(p, 4) & CAP4_MODULE_3D)) {
    caps |= DRVCAPS_WORKSTATION_3D;
    if (ulCap(p, 5) & 0x800) caps |= DRVCAPS_3D_EXTRA;
    if (ulCap(p, 1) & 0x10000000) caps |= DRVCAPS_3D_EXTRA2;
  }
  return caps;
}

}  // namespace

TQ_BEGIN_NAMES

// The register requests are reported served: they are, to the kernel modules; a program that sends one
// is refused at the request entry.
ULONG ulReqQuerySupport(PDEV*, const DRVREQ_CALL& rq) { return Reported(ReqDword(rq.pvIn, 0)) ? 0 : 2; }

ULONG ulReqGetVersion(PDEV*, const DRVREQ_CALL& rq) {
  ReqSetDword(rq.pvOut, 0, DRV_INTERFACE_VERSION);
  return 0;
}

ULONG ulReqReadRegisters(PDEV* p, const DRVREQ_CALL& rq) {
  // The reply starts with an 8-byte header and the rest holds registers: 24 bytes give (24 - 8) /
  // 4 = 4 registers, and odd trailing bytes are dropped.
  const ULONG first = ReqDword(rq.pvIn, 1), count = (rq.cjOut - 8) / 4;
  // The range is judged before the queue state, so a bad range returns 3 even while the queue is
  // not running.
  if (!ReqRegistersInBlock(first, count)) return 3;
  if (!(ulQueueFlags(p) & QS_FLAG_RUNNING) || !p->pulRegisters) return 1;
  ReqSetDword(rq.pvOut, 0, rq.cjOut);
  ReqSetDword(rq.pvOut, 1, first);
  // The last register is passed inclusively, so a count of zero must not get here: first + 0 - 1
  // would lie below first, or wrap round when first is 0.
  if (count) vReadRegisters(p, static_cast<BYTE*>(rq.pvOut) + 8, first, first + count - 1);
  return 0;
}

ULONG ulReqWriteRegisters(PDEV* p, const DRVREQ_CALL& rq) {
  const ULONG first = ReqDword(rq.pvIn, 1), count = (ReqDword(rq.pvIn, 0) - 8) / 4;
  if (!ReqRegistersInBlock(first, count)) return 3;
  if (!(ulQueueFlags(p) & QS_FLAG_RUNNING) || !p->pulRegisters) return 1;
  // The values start at byte 8, after the size and the first index. That is the layout a register
  // read returns, so a read's reply can serve as the payload that writes the same registers back.
  if (count) vWriteRegisters(p, static_cast<const BYTE*>(rq.pvIn) + 8, first, first + count - 1);
  return 0;
}

// Processor and memory facts, with the processor words of the load's first handshake where the
// processor has them.
ULONG ulReqAdapterInfo(PDEV* p, const DRVREQ_CALL& rq) {
  PVOID pvOut = rq.pvOut;
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  ReqSetDword(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  ReqSetDword(pvOut, 1, p->flCpu2);
  ReqSetDword(pvOut, 2, p->flCpu);
  ULONG words[CPU_REPORTED_WORDS];
  // When the words are not available, their dwords keep the zeros from the memset.
  // CPU_REPORTED_WORDS must not exceed 4, because dword 7 holds the page size.
  if (bReportedCpuWords(p, words))
    for (ULONG i = 0; i < CPU_REPORTED_WORDS; ++i) ReqSetDword(pvOut, 3 + i, words[i]);
  ReqSetDword(pvOut, 7, a->ulPageSize);
  // The shift comes before the narrowing, so sizes of 4 GB and more survive: 0x100000000 becomes
  // 4096.
  ReqSetDword(pvOut, 8, static_cast<ULONG>(a->ullMemorySize >> 20));
  return 0;
}

// Chip identity and memory, from the PDEV and the adapter record's information block.
ULONG ulReqChipInfo(PDEV* p, const DRVREQ_CALL& rq) {
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  const ULONG c4 = ulCap(p, 4);
  const ULONG memory = (c4 & 0x10) ? ulMemoryTypeNone(p) : ulMemoryTypeClass(p);
  DRVREQ_CHIP_INFO out{};
  out.cjSize = DRVREQ_IDENTITY_SIZE;
  // A memory type of zero means unknown here, and bit 0 of the presence flags is cleared to say
  // so.
  out.flPresent = memory ? DRVREQ_CHIP_INFO_PRESENT : DRVREQ_CHIP_INFO_PRESENT & ~1u;
  // The vendor sits in the high half and the device in the low half, the reverse of the subsystem
  // dword below. The mask keeps higher device bits out of the vendor half.
  out.ulDeviceVendor = (DRVREQ_CHIP_MAKER_VENDOR_ID << 16) | (p->ulDeviceId & 0xFFFF);
  out.ulChipFamily = p->ulChipFamily;
  out.ulDriverValue = p->ulDriverValue;
  out.ulStat2 = p->ulStat2;
  out.ulMemoryType = memory;
  out.ulLibraryParam = a->ulLibraryParam12;
  out.usEngineClock = a->usEngineClock;
  out.usMemoryClock = a->usMemoryClock;
  // The cast precedes the shift because a USHORT is promoted to signed int, where an identifier of
  // 0x8000 or more would not fit after moving up 16 bits.
  out.ulSubsystem = (static_cast<ULONG>(a->usSubsystemId) << 16) | a->usSubsystemVendorId;
  out.ulStat47 = p->ulStat47;
  // The first matching bit wins, so a chip with several of them set reports the lowest generation.
  out.ulGeneration = (c4 & CAP4_GEN1) ? 1 : (c4 & CAP4_GEN2) ? 2 : (c4 & CAP4_MODULE_3D) ? 3 : 0;
  std::memcpy(rq.pvOut, &out, sizeof out);
  return 0;
}

ULONG ulReqDeviceState(PDEV* p, const DRVREQ_CALL& rq) {
  DeviceState(p, rq.pvOut);
  return 0;
}

ULONG ulReqBusInfo(PDEV* p, const DRVREQ_CALL& rq) { return BusInfo(p, rq.pvOut); }
ULONG ulReqAdapterTables(PDEV* p, const DRVREQ_CALL& rq) { return AdapterTables(p, rq.pvOut); }

ULONG ulReqGetCaps(PDEV* p, const DRVREQ_CALL& rq) {
  std::memset(rq.pvOut, 0, DRVREQ_CAPS_SIZE);
  ReqSetDword(rq.pvOut, 0, DRVREQ_CAPS_SIZE);
  ReqSetDword(rq.pvOut, 1, 1);
  ReqSetDword(rq.pvOut, 2, GetCaps(p));
  return 0;
}

ULONG ulReqGetFeatures(PDEV* p, const DRVREQ_CALL& rq) {
  std::memset(rq.pvOut, 0, DRVREQ_FEATURES_SIZE);
  ReqSetDword(rq.pvOut, 0, DRVREQ_FEATURES_SIZE);
  ReqSetDword(rq.pvOut, 1, 1);
  ReqSetDword(rq.pvOut, 2, (ulCap(p, 1) & CAP1_WORKSTATION) ? 1 : 0);
  return 0;
}

// The surface the controllers show: the second rotation temporary while the controllers rotate, else the
// primary's video memory.
ULONG ulReqGetPrimarySurface(PDEV* p, const DRVREQ_CALL& rq) {
  PVOID pvOut = rq.pvOut;
  const ALLOC_RECORD* a = (p->flOrientation & ORIENT_CONTROLLER_ON) ? p->pRotateTempSurf2
                          : p->pPrimary                             ? p->pPrimary->pAlloc
                                                                    : nullptr;
  // A display offset of zero is taken as no shown surface, the same as a missing record, and the
  // reply is not touched.
  if (!a || !a->ulDisplayOffset) return 1;
  DRVREQ_PRIMARY_SURFACE s{};
  s.cjSize = DRVREQ_PRIMARY_SURFACE_SIZE;
  // ALLOC_TILED_2 takes precedence when both tiling flags are set. Bit 16 of the presence flags is
  // added only for a tiled surface: 31 instead of 15.
  s.ulTiling = (a->flFlags & ALLOC_TILED_2) ? 2 : (a->flFlags & ALLOC_TILED_1) ? 1 : 0;
  s.flPresent = s.ulTiling ? 31 : 15;
  s.ulOffset = a->ulDisplayOffset;
  // A program never gets a kernel address: the surface's CPU address goes to kernel modules only.
  s.pvCpu = rq.bFromUser ? nullptr : a->pvCpu;
  s.hSurface = a->hSurface;
  s.lPitch = a->lPitch;
  std::memcpy(pvOut, &s, sizeof s);
  return 0;
}

ULONG ulReqGetDriverFlags(PDEV* p, const DRVREQ_CALL& rq) {
  const ULONG mask = ReqDword(rq.pvIn, 1);
  ReqSetDword(rq.pvOut, 0, DRVREQ_DRIVER_FLAGS_SIZE);
  // Mask bit w selects option word w, which goes to dword 2 + w: a mask of 5 returns words 0 and 2
  // in dwords 2 and 4. The set request below reads its words from the same positions.
  for (ULONG w = 0; w < 4; ++w)
    if (mask & (1u << w)) ReqSetDword(rq.pvOut, 2 + w, p->aflDriverOptions[w]);
  if (mask & 0x10) ReqSetDword(rq.pvOut, 6, 0);
  return 0;
}

ULONG ulReqSetDriverFlags(PDEV* p, const DRVREQ_CALL& rq) {
  const ULONG mask = ReqDword(rq.pvIn, 1);
  // A selected word is replaced whole, not merged, so a caller changing one bit has to send the
  // other bits of that word too. Unselected words keep their value.
  for (ULONG w = 0; w < 4; ++w)
    if (mask & (1u << w)) p->aflDriverOptions[w] = ReqDword(rq.pvIn, 2 + w);
  return 0;
}

ULONG ulReqSetPixelFormat(PDEV* p, const DRVREQ_CALL& rq) {
  const ULONG a = ReqDword(rq.pvIn, 1), b = ReqDword(rq.pvIn, 2), c = ReqDword(rq.pvIn, 3);
  if (b & DRVREQ_PIXEL_FORMAT_ALT)
    p->aflDriverOptions[0] |= OPT1_DRIVER_NO_BLT;
  else
    p->aflDriverOptions[0] &= ~OPT1_DRIVER_NO_BLT;
#ifndef TQ_BOARD_BUILD  // a board of an array has no line routines of its own
  bInitLineFuncs(p, 1);
#endif
  if (b & DRVREQ_PIXEL_FORMAT_IDLE) vWaitEngineIdle(p);
  // The controller table may have no routine for this; the request then still returns 0, having
  // changed only the option bit and done the steps above.
  if (p->controller.SetPixelFormatField) p->controller.SetPixelFormatField(p, a, b, c);
  return 0;
}

TQ_END_NAMES
