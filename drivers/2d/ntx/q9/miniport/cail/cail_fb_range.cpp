// The table of reserved ranges in the chip's 32-bit address space, and the memory size that places the
// frame buffer (range 1) in it: the size setting, its commit to the memory-controller registers, and the
// memory-channel set-up of command-table boards.
#include <cstring>

#include "cail_context.h"

using namespace cail;

namespace cail {

namespace {

constexpr ULONGLONG kTop = 0x100000000ull;  // the end of the chip's address space
constexpr ULONG kOneMb = 0x100000;

bool InUse(const CAIL_FB_RANGE& r) { return r.ulSize != 0; }

// Entries in use stand first and are ordered by base from the highest down.
ULONG UsedCount(const CAIL_CONTEXT* c) {
  ULONG n = 0;
  while (n < kFbRangeCount && InUse(c->aRanges[n])) ++n;
  return n;
}

bool Overlaps(const CAIL_CONTEXT* c, ULONGLONG base, ULONGLONG size) {
  for (ULONG i = 0, n = UsedCount(c); i < n; ++i) {
    const CAIL_FB_RANGE& e = c->aRanges[i];
    if (base <= ULONGLONG(e.ulBase) + e.ulSize - 1 && e.ulBase <= base + size - 1) return true;
  }
  return false;
}

// Behind the entries with the same or a higher base; the rest move down one place. The caller has made
// sure the id is free, so a place is always left.
void Insert(CAIL_CONTEXT* c, const CAIL_FB_RANGE& r) {
  ULONG at = 0;
  while (at < kFbRangeCount && InUse(c->aRanges[at]) && c->aRanges[at].ulBase >= r.ulBase) ++at;
  if (at >= kFbRangeCount) return;
  std::memmove(&c->aRanges[at + 1], &c->aRanges[at], (kFbRangeCount - 1 - at) * sizeof r);
  c->aRanges[at] = r;
}

// The placement's arithmetic works for any nonzero alignment: the callers' ranges align to a power of
// two, the frame buffer of a chip that aligns it to its size to whatever that size is.
ULONGLONG AlignUp(ULONGLONG v, ULONG alignment) { return (v + alignment - 1) / alignment * alignment; }
ULONGLONG MaskDown(ULONGLONG v, ULONG alignment) { return v & ~ULONGLONG(alignment - 1); }

}  // namespace

ULONG ReserveRange(CAIL_CONTEXT* c, CAIL_FB_RANGE* range, ULONG flags) {
  CAIL_FB_RANGE r = *range;
  if (r.ulRangeId >= kFbRangeCount || r.ulSize == 0 || r.ulAlignment == 0) return CAIL_ERR_INVALID_SIZE;
  const ULONG used = UsedCount(c);
  for (ULONG i = 0; i < used; ++i)
    if (c->aRanges[i].ulRangeId == r.ulRangeId) return CAIL_ERR_FB_RANGE_120;

  if (flags & 3) {
    if (r.ulBase % r.ulAlignment == 0 && ULONGLONG(r.ulBase) <= kTop - r.ulSize &&
        !Overlaps(c, r.ulBase, r.ulSize)) {
      Insert(c, r);
      return CAIL_OK;
    }
    if (flags & 2) return CAIL_ERR_FB_RANGE_121;
  }

  // First fit from the top, in the gaps above each entry.
  long long top = 0xFFFFFFFFll;
  for (ULONG i = 0; i < used && top >= 0; ++i) {
    const CAIL_FB_RANGE& e = c->aRanges[i];
    if (ULONGLONG(top) > r.ulSize) {
      const ULONGLONG s = AlignUp(ULONGLONG(e.ulBase) + e.ulSize, r.ulAlignment);
      if (s + r.ulSize - 1 <= ULONGLONG(top)) {
        r.ulBase = ULONG(s);
        range->ulBase = r.ulBase;
        Insert(c, r);
        return CAIL_OK;
      }
    }
    top = (long long)e.ulBase - 1;
  }
  if (used == 0) {
    r.ulBase = ULONG(MaskDown(kTop - r.ulSize, r.ulAlignment));
  } else {
    const ULONG lowest = c->aRanges[used - 1].ulBase;
    if (lowest < r.ulSize) return CAIL_ERR_FAILED;
    r.ulBase = ULONG(MaskDown(lowest - r.ulSize, r.ulAlignment));
  }
  range->ulBase = r.ulBase;
  Insert(c, r);
  return CAIL_OK;
}

ULONG QueryRange(CAIL_CONTEXT* c, CAIL_FB_RANGE* range, ULONG id) {
  if (id >= kFbRangeCount) return CAIL_ERR_INVALID_SIZE;
  for (ULONG i = 0, n = UsedCount(c); i < n; ++i) {
    if (c->aRanges[i].ulRangeId == id) {
      *range = c->aRanges[i];
      return CAIL_OK;
    }
  }
  return CAIL_ERR_FB_RANGE_122;
}

namespace {

// The base of range 1, placing it with size `z` when it does not exist yet; all ones when that fails.
ULONG PlaceFrameBuffer(CAIL_CONTEXT* c, ULONG z) {
  CAIL_FB_RANGE r{};
  if (QueryRange(c, &r, kFrameBufferRange) == CAIL_OK) return r.ulBase;
  r = CAIL_FB_RANGE{.ulRangeId = kFrameBufferRange,
                    .ulBase = 0,
                    .ulSize = z,
                    .ulAlignment = (c->aulCaps[4] & Bit(19)) ? z : kOneMb};
  ULONG flags = 0;
  if (c->aulFbLayout[1] == 0) {
    r.ulBase = c->aulFbLayout[0];
    flags = 1;
  }
  return ReserveRange(c, &r, flags) == CAIL_OK ? r.ulBase : kAllOnes;
}

void WriteAndCheck(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  WriteReg(c, index, value);
  if (c->aulCaps[5] & Bit(8)) ReadReg(c, index);
}

}  // namespace

ULONG SetMemorySize(CAIL_CONTEXT* c, ULONG bytes) {
  const ULONG limit = Param(c, CAIL_PARAM_MEMORY_LIMIT);
  const ULONG size = (limit && bytes >= limit) ? limit : bytes;
  c->aParam[CAIL_PARAM_MEMORY_SIZE] = size;
  if (c->aulCaps[2] & Bit(19)) {
    c->aParam[CAIL_PARAM_INVISIBLE_MEMORY] = 0;
    c->aParam[CAIL_PARAM_VISIBLE_MEMORY] = size;
    CAIL_FB_RANGE r{.ulRangeId = kFrameBufferRange, .ulBase = ReadReg(c, 82) << 16, .ulSize = size,
                    .ulAlignment = kOneMb};
    return ReserveRange(c, &r, 2);
  }
  const ULONG aperture = Param(c, CAIL_PARAM_APERTURE_SIZE);
  ULONG z;
  if (size > aperture) {
    c->aParam[CAIL_PARAM_VISIBLE_MEMORY] = aperture;
    c->aParam[CAIL_PARAM_INVISIBLE_MEMORY] = size - aperture;
    z = size;
  } else {
    c->aParam[CAIL_PARAM_VISIBLE_MEMORY] = size;
    c->aParam[CAIL_PARAM_INVISIBLE_MEMORY] = 0;
    z = aperture;
  }
  return PlaceFrameBuffer(c, z) == kAllOnes ? CAIL_ERR_FB_RANGE_121 : CAIL_OK;
}

ULONG CommitMemorySize(CAIL_CONTEXT* c, ULONG bytes) {
  ReadReg(c, 80);
  SetMemorySize(c, bytes);
  const ULONG size = Param(c, CAIL_PARAM_MEMORY_SIZE);
  WriteReg(c, 62, size & ((c->aulCaps[4] & Bit(23)) ? 0x1F000000u : 0x1FF00000u));
  // Without a frame-buffer range there is no base to program: the location registers (82, 143, 207) keep
  // what they hold, and the caller hears of it.
  CAIL_FB_RANGE fb{};
  if (QueryRange(c, &fb, kFrameBufferRange) != CAIL_OK) return CAIL_ERR_FAILED;
  Stall(c, 5000);
  WriteAndCheck(c, 82, 0xFFFF0000u);
  WriteReg(c, 143, fb.ulBase);
  if (c->aulCaps[0] & Bit(2)) WriteReg(c, 207, fb.ulBase);
  Stall(c, 5);
  WriteAndCheck(c, 82, ((fb.ulBase + fb.ulSize - 1) & 0xFFFF0000u) | (fb.ulBase >> 16));
  if ((c->ulRuntimeFlags & kRuntimeFromInit) && !(c->ulDisable & dis::kFullAdapterInit)) {
    WriteIndexed(c, 0, 0x720);
    WriteIndexed(c, 0x80, 0x720);
  }
  return CAIL_OK;
}

ULONG SetupMemoryChannels(CAIL_CONTEXT* c, ULONG* size) {
  const ULONG cfg = ReadReg(c, 80);
  static constexpr ULONG kChannels[4] = {1, 2, 4, 0};
  const ULONG channels = kChannels[cfg & 3];
  const ULONG t = ReadReg(c, 62);
  ULONG q = 0, e = 0, f = 0;
  switch (channels) {
    case 1: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 64, q = t; break;
    case 2: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 128, q = e = t / 2; break;
    case 4: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 256, q = e = f = t / 4; break;
    default: break;
  }
  const ULONG wanted = c->aulNumeric[kOptMemChannels];
  ULONG bytes = q + e + 2 * f, next = cfg;
  bool change = true;
  switch (wanted) {
    case 1: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 64, bytes = q, next = cfg & ~7u; break;
    case 2: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 128, bytes = q + e, next = (cfg & ~2u) | 1; break;
    case 4: c->aParam[CAIL_PARAM_MEMORY_WIDTH] = 256, next = (cfg & ~5u) | 2; break;
    default: change = false; break;
  }
  if (change && wanted != channels) {
    // The displays stop fetching while the channel layout changes.
    c->ulStateFlags |= kStateMemorySized;
    const ULONG r20 = ReadReg(c, 20), r254 = ReadReg(c, 254);
    WriteReg(c, 20, (r20 & ~0x10000u) | 0x4000000u);
    WriteReg(c, 254, (r254 & ~0x10000u) | 0x4000000u);
    WriteReg(c, 80, next);
    WriteReg(c, 20, r20);
    WriteReg(c, 254, r254);
    c->ulStateFlags &= ~kStateMemorySized;
  }
  ULONG r = CommitMemorySize(c, bytes);
  *size = Param(c, CAIL_PARAM_MEMORY_SIZE);
  return r;
}

}  // namespace cail

extern "C" {

ULONG ulCAILReserveFbRange(PVOID CailContext, CAIL_FB_RANGE* Range, ULONG Flags) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Range) return CAIL_ERR_INVALID_CONTEXT;
  // A caller's range aligns to a power of two.
  if (Range->ulAlignment & (Range->ulAlignment - 1)) return CAIL_ERR_INVALID_SIZE;
  return ReserveRange(c, Range, Flags);
}

ULONG ulCAILQueryFbRange(PVOID CailContext, CAIL_FB_RANGE* Range, ULONG RangeId) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Range) return CAIL_ERR_INVALID_CONTEXT;
  return QueryRange(c, Range, RangeId);
}

}  // extern "C"
