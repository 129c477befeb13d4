// What initialization reads from the video ROM for the rest of the library: clocks, PLL limits, the
// memory-type tag, the reserved frame-buffer regions and the feature byte of a legacy ROM, or the data
// tables of a command-table ROM; the reserved-region query; and the clock-control record with the
// clock information reported from it.
#include <cstring>

#include "cail_context.h"
#include "romvm/romvm.h"
#include "win/video.h"

using namespace cail;

namespace {

constexpr ULONG kPllInfoLength = 110;
constexpr ULONG kMaxReservedRegions = 255;  // far above any ROM; bounds the walk of the list

// Stands in for the clock word of a legacy ROM whose PLL table is too short to hold one: family 6
// or 25 gets 35000, 49 gets 50000, 10 gets 40000.
ULONG DefaultRomClockWord(ULONG family) {
  if ((family >= 5 && family <= 7) || family == 25) return 35000;
  return family == 49 ? 50000 : 40000;
}

// Follows the word at 0x48 to the header, then the header's own pointers to each table. A zero
// pointer skips its table, but a table that is named and cannot be read fails the call, and what
// was stored before that point stays in the context.
ULONG ReadLegacyRomData(CAIL_CONTEXT* c) {
  USHORT header = 0;
  if (!ReadRom16(c, 0x48, &header) || header == 0) return CAIL_ERR_FAILED;
  UCHAR h[hdr::kReadLength];
  if (ReadRom(c, h, header, sizeof h)) return CAIL_ERR_FAILED;
  c->aParam[CAIL_PARAM_ROM_TABLE_OFFSET] = header;
  c->aParam[CAIL_PARAM_ROM_SIZE] = c->ulRomLimit;
  // Must be set before the first call of field(), which tests it: a field at offset 48 needs a
  // size of at least 50.
  c->ulRomHeaderSize = Get16(h + hdr::kSize);
  // Only fields the header's own size covers are used.
  auto field = [&](ULONG offset) { return c->ulRomHeaderSize >= offset + 2 ? Get16(h + offset) : 0; };

  if (ULONG board = field(hdr::kBoard)) {
    UCHAR b[12];
    if (ReadRom(c, b, board, sizeof b)) return CAIL_ERR_FAILED;
    c->aParam[CAIL_PARAM_MEMORY_TYPE_TAG] = Get32(b + 8);
  }
  if (ULONG info = field(hdr::kPllInfo)) {
    UCHAR p[kPllInfoLength];
    if (ReadRom(c, p, info, sizeof p)) return CAIL_ERR_FAILED;
    c->aParam[CAIL_PARAM_DEFAULT_MEMORY_CLOCK] = Get16(p + 8);
    c->aParam[CAIL_PARAM_DEFAULT_ENGINE_CLOCK] = Get16(p + 10);
    c->aParam[CAIL_PARAM_REFERENCE_CLOCK] = Get16(p + 14);
    c->ulMaxPixelPllOutput = Get32(p + 22);
    c->aParam[CAIL_PARAM_MAX_ENGINE_PLL_OUTPUT] = Get32(p + 34);
    c->aParam[CAIL_PARAM_MAX_MEMORY_PLL_OUTPUT] = Get32(p + 46);
    // The word is the last of the table, at bytes 106 to 109, so a table whose length byte p[1]
    // says 109 takes the family default instead.
    c->ulRomClockWord = p[1] < kPllInfoLength ? DefaultRomClockWord(c->ulFamily) : Get32(p + 106);
  }

  // Counts the 4-byte entries up to one whose first word is 0. A failed read also just ends the
  // count, and without a list it stays 0, which LegacyReservedRegion takes as leave to use its
  // fallbacks.
  ULONG count = 0;
  if (ULONG list = field(hdr::kReservedRegions)) {
    USHORT first = 0;
    while (count < kMaxReservedRegions && ReadRom16(c, list + 4 * count, &first) && first != 0) ++count;
  }
  c->aParam[CAIL_PARAM_RESERVED_REGION_COUNT] = count;

  const ULONG record = c->ulRomHeaderSize >= 96 ? field(hdr::kMemoryConfig) : 0;
  if (!record) return CAIL_OK;
  UCHAR r[2];
  if (ReadRom(c, r, record, sizeof r)) return CAIL_ERR_FAILED;
  // The header's own revision (its byte 0) decides whether bit 0 of the feature byte is meaningful.
  if (h[0] >= 8 && !(r[1] & 1)) c->aulCaps[0] &= ~Bit(2);
  // Unlike bit 0, this bit counts at every header revision. It also changes the chip, so the
  // registers must be reachable by now.
  if (r[1] & 4) {
    c->ulRuntimeFlags |= kRuntimeFeature;
    WriteReg(c, 8, ReadReg(c, 8) | Bit(17));
  }
  return CAIL_OK;
}

// Parses the image into a local record first, so the parameters and capability bits below change
// only after the whole parse succeeded.
ULONG ReadCommandTableRomData(CAIL_CONTEXT* c) {
  const UCHAR* rom;
  ULONG length;
  if (!RomImage(c, &rom, &length)) return CAIL_ERR_FAILED;
  CAIL_VM_ROM_DATA d{};
  if (ulCailVmReadRomData(rom, length, &d) != CAIL_VM_OK) return CAIL_ERR_FAILED;
  c->aParam[CAIL_PARAM_RESERVED_REGION_COUNT] = d.ulReservedRegionCount;
  if (d.bDataTable2)
    c->aulCaps[2] |= Bit(1);
  else
    c->aulCaps[2] &= ~Bit(1);
  c->ulRomHeaderSize = d.ulHeaderSize;
  c->aParam[CAIL_PARAM_DEFAULT_ENGINE_CLOCK] = d.ulDefaultEngineClock;
  c->aParam[CAIL_PARAM_DEFAULT_MEMORY_CLOCK] = d.ulDefaultMemoryClock;
  c->aParam[CAIL_PARAM_MAX_ENGINE_PLL_OUTPUT] = d.ulMaxEnginePllOutput;
  c->aParam[CAIL_PARAM_MAX_MEMORY_PLL_OUTPUT] = d.ulMaxMemoryPllOutput;
  c->ulMaxPixelPllOutput = d.ulMaxPixelPllOutput;
  c->aParam[CAIL_PARAM_REFERENCE_CLOCK] = d.ulReferenceClock;
  // Can only clear the capability: with no firmware flags in the ROM, bit 2 keeps the value it
  // had.
  if (d.bFirmwareFlags && !(d.ulFirmwareFlags & CAIL_VM_FIRMWARE_CAP0_BIT2)) c->aulCaps[0] &= ~Bit(2);
  c->ulRomClockWord = d.ulRomClockWord;
  return CAIL_OK;
}

// Legacy region n: entries of {u16 distance from the top of visible memory in KB, u16 size in KB}.
ULONG LegacyReservedRegion(CAIL_CONTEXT* c, ULONG n, ULONG* start, ULONG* size) {
  const ULONG count = Param(c, CAIL_PARAM_RESERVED_REGION_COUNT);
  const ULONG visible = Param(c, CAIL_PARAM_VISIBLE_MEMORY);
  const ULONG memory = Param(c, CAIL_PARAM_MEMORY_SIZE);
  // With 0x8000000 bytes visible, an entry of distance 64 and size 32 gives start 0x7FF0000 and
  // size 0x8000. A distance equal to the visible memory is still accepted and gives start 0.
  if (n < count) {
    const ULONG list = LegacyHeaderWord(c, hdr::kReservedRegions);
    UCHAR e[4];
    if (!list || ReadRom(c, e, list + 4 * n, sizeof e)) return CAIL_ERR_FAILED;
    const ULONGLONG distance = ULONGLONG(Get16(e)) * 1024;
    // A region reaching below the start of memory is not a region of this board.
    if (distance > visible) return CAIL_ERR_FAILED;
    *size = Get16(e + 2) * 1024;
    *start = visible - ULONG(distance);
    return CAIL_OK;
  }
  // Without a list, a chip with this capability reserves one region at the top of visible memory:
  // 44 KB, or 0x4B000 bytes on family 22 when register 214 reads 2.
  if (n == 0 && count == 0 && (c->aulCaps[1] & Bit(28))) {
    ULONG bytes = 0xB000;
    if (c->ulFamily == 22) {
      const ULONG r214 = ReadReg(c, 214);
      if (r214 & 0x1FFFF) bytes += r214 << 17;
    }
    if (bytes > visible) return CAIL_ERR_FAILED;
    *size = bytes;
    *start = visible - bytes;
    return CAIL_OK;
  }
  // When the aperture covers all memory, the last 4 KB are reserved. The test against 0 keeps two
  // zero sizes from matching and the subtraction from wrapping.
  if (n == 0 && count == 0 && memory != 0 && memory == Param(c, CAIL_PARAM_APERTURE_SIZE)) {
    *start = memory - 4096;
    *size = 4096;
    return CAIL_OK;
  }
  return CAIL_ERR_FAILED;
}

}  // namespace

namespace cail {

ULONG ReadRomData(CAIL_CONTEXT* c) {
  return IsCommandTableRom(c) ? ReadCommandTableRomData(c) : ReadLegacyRomData(c);
}

// A set pvContext marks the record as filled, and later calls return without refreshing it. The
// parameters copied here, the ROM header offset among them, must therefore be final before the
// first call.
ULONG FillClockControl(CAIL_CONTEXT* c) {
  CAIL_CLOCK_CONTROL* k = ClockControl(c);
  if (k->pvContext) return CAIL_OK;
  k->ulSize = CAIL_CLOCK_CONTROL_SIZE;
  k->pvContext = c;
  k->pszBanner = c->pszBanner;
  k->pvRegisterBase = ParamPointer(c, CAIL_PARAM_REGISTER_BASE);
  k->ulDeviceId = Param(c, CAIL_PARAM_DEVICE_ID);
  k->ulSubsystemId = Param(c, CAIL_PARAM_SUBSYSTEM_ID);
  k->ulFamily = c->ulFamily;
  k->ulRomHeaderOffset = Param(c, CAIL_PARAM_ROM_TABLE_OFFSET);
  return CAIL_OK;
}

}  // namespace cail

extern "C" {

// The caller sets ulIndex and gets ulStart and ulSize back. The region count comes from
// ReadRomData, so that has to run first.
ULONG ulCAILGetReservedFbRegion(PVOID CailContext, CAIL_RESERVED_REGION* Region) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Region) return CAIL_ERR_INVALID_CONTEXT;
  ULONG start = kAllOnes, size = kAllOnes, r;
  if (IsCommandTableRom(c)) {
    const UCHAR* rom;
    ULONG length;
    if (!RomImage(c, &rom, &length)) {
      r = CAIL_ERR_FAILED;
    } else {
      r = ulCailVmGetReservedFbRegion(rom, length, Param(c, CAIL_PARAM_RESERVED_REGION_COUNT), Region->ulIndex,
                                      Param(c, CAIL_PARAM_MEMORY_SIZE), Param(c, CAIL_PARAM_APERTURE_SIZE),
                                      &start, &size);
    }
  } else {
    r = LegacyReservedRegion(c, Region->ulIndex, &start, &size);
  }
  // Whatever error the lookup gave, the caller sees one code and both outputs as all ones, never a
  // half-filled region.
  if (r != CAIL_OK) start = size = kAllOnes, r = CAIL_ERR_FAILED;
  Region->ulStart = start;
  Region->ulSize = size;
  return r;
}

// Takes the record FillClockControl filled, not the context, and leaves ClockInfo untouched if
// that has not happened. Fields a branch does not assign, such as ulMask for family 52, keep what
// the caller put there.
void vCAILGetClockInfo(PVOID ClockControl, CAIL_CLOCK_INFO* ClockInfo) {
  auto* k = static_cast<CAIL_CLOCK_CONTROL*>(ClockControl);
  if (!k || !ClockInfo || k->ulSize < CAIL_CLOCK_CONTROL_SIZE || !k->pvContext) return;
  constexpr ULONG kChipIdRegister = 960, kPll10Pair = 0xA0002, kPllMask = 0x8000003F;
  // Device 0x1234 with 0x5678 in the register's low half gives 0x12345678; without a register base
  // the low half is 0. The base is a ULONG pointer, so index 960 is byte offset 0xF00.
  auto id = [k] {
    ULONG low = 0;
    if (auto* base = static_cast<volatile ULONG*>(k->pvRegisterBase))
      low = VideoPortReadRegisterUlong(base + kChipIdRegister) & 0xFFFF;
    return k->ulDeviceId << 16 | low;
  };
  const ULONG f = k->ulFamily;
  const bool family44to46 = f >= 44 && f <= 46;
  CAIL_CLOCK_INFO& i = *ClockInfo;
  // Families 44 to 46 have only the id to report while ulPll10 is 0; this test must precede the
  // next branch, which takes them without looking at it again.
  if (f == 52 || (family44to46 && k->ulPll10 == 0)) {
    i.ulCount = 1;
    i.aulRegister[0] = kChipIdRegister;
    i.aulValue[0] = id();
  } else if (family44to46) {
    i.ulCount = 2;
    i.ulMask = kPllMask;
    i.aulRegister[0] = kPll10Pair;
    i.aulRegister[1] = kChipIdRegister;
    i.aulValue[0] = k->ulPll10;
    i.aulValue[1] = id();
  } else if ((f == 47 || f == 49) && k->ulPll10 != 0) {
    i.ulCount = 1;
    i.ulMask = kPllMask;
    i.aulRegister[0] = kPll10Pair;
    i.aulValue[0] = k->ulPll10;
  } else if (k->ulPll10 == 0) {
    i.ulCount = 0;
  }
}

}  // extern "C"
