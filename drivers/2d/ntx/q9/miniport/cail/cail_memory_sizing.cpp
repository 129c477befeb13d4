// Memory sizing of the legacy post: the ROM's size list, memory tables and timing block, the strap
// tables, and the sizing variants (strap lookup or test patterns through the frame-buffer window of index
// register 0), each ending with the memory-size commit.
#include "cail_memory.h"

#include <cstring>
#include <optional>

namespace cail {
namespace {

constexpr ULONG kMb = 0x100000;
constexpr ULONG kFourGbInMb = 4096;
constexpr ULONGLONG kLargestListSize = 0x80000000ull;  // a size-list entry past 2 GB is none of this board's
constexpr ULONG kPattern = 0xAAAAAAAA;

bool Rom8(CAIL_CONTEXT* c, ULONG offset, ULONG* value) {
  UCHAR b = 0;
  if (ReadRom(c, &b, offset, 1)) return false;
  *value = b;
  return true;
}
bool Rom16(CAIL_CONTEXT* c, ULONG offset, ULONG* value) {
  USHORT w = 0;
  if (!ReadRom16(c, offset, &w)) return false;
  *value = w;
  return true;
}

// ---- the memory configuration record and the size list ----

// The record at header offset 94 (only with a header of at least 96 bytes): 0 when absent.
ULONG ConfigRecord(CAIL_CONTEXT* c) { return c->ulRomHeaderSize >= 96 ? LegacyHeaderWord(c, hdr::kMemoryConfig) : 0; }

struct SizeList {
  ULONG offset = 0;  // 0: none
  ULONG multiplier = 1, revision = 0;
};

SizeList FindSizeList(CAIL_CONTEXT* c) {
  SizeList l;
  const ULONG list = LegacyHeaderWord(c, hdr::kMemoryList);
  ULONG m = 0, r = 0;
  if (list < 3 || !Rom8(c, list - 2, &m) || !Rom8(c, list - 1, &r)) return l;
  l.offset = list;
  l.multiplier = m ? m : 1;
  l.revision = r;
  return l;
}

// Entry i of the list: false at its end or on a read failure.
bool ListEntry(CAIL_CONTEXT* c, const SizeList& l, ULONG i, ULONG* count, ULONG* strap) {
  ULONG w = 0;
  if (2 * i >= kSizeListLimit || !Rom16(c, l.offset + 2 * i, &w) || (w & 0xFF) == 0) return false;
  *count = w & 0xFF;
  *strap = w >> 8;
  return true;
}

bool WideChannels(const CAIL_CONTEXT* c) { return (c->aulCaps[2] & Bit(14)) || (c->aulCaps[3] & Bit(31)); }

// ---- strap tables ----

ULONG StrapSelectedTable(CAIL_CONTEXT* c, ULONG key) {
  ULONG result = 0;
  const ULONG record = ConfigRecord(c);
  ULONG version = 0;
  if (record && !Rom8(c, record, &version)) version = 0;
  if (c->aulCaps[3] & Bit(8)) {
    ULONG table = 0;
    if (record && version >= 3) Rom16(c, record + (key == 18 ? 9 : 11), &table);
    if (!table) {
      const ULONG block = LegacyHeaderWord(c, hdr::kStraps);
      ULONG mark = 0, blockVersion = 0;
      if (block >= 20 && Rom8(c, block - 1, &mark) && mark == 0xA5 && Rom8(c, block - 2, &blockVersion) &&
          blockVersion > 2)
        Rom16(c, block - (key == 18 ? 18 : 20), &table);
    }
    if (table) {
      RegOr(c, 102, 0xC0);
      RegAnd(c, 104, ~0xC0u);
      if (!Rom16(c, table + 2 * ((ReadReg(c, 105) >> 6) & 3), &result)) result = 0;
    }
  }
  if ((c->aulCaps[3] & Bit(26)) && record && version >= 4) {
    result = 0;
    if (key == 20) {
      ULONG at = 0;
      if (Rom16(c, record + 11, &at) && at && !Rom16(c, at, &result)) result = 0;
      return result;
    }
    ULONG sel = 0;
    UCHAR s[8];
    if (!Rom16(c, record + 13, &sel) || !sel || ReadRom(c, s, sel, sizeof s)) return 0;
    const ULONG base = Get16(s + 6);
    if (!(s[2] & 1)) return Rom16(c, base + s[5], &result) ? result : 0;
    UCHAR bits[27];
    if (ReadRom(c, bits, Get16(s + 3), sizeof bits) || bits[2] > 8) return 0;
    ULONG n = 0;
    for (ULONG i = 0; i < bits[2]; ++i) {
      const UCHAR* e = bits + 3 + 3 * i;
      const ULONG offset = Get16(e), bit = 8 * (offset & 3) + (e[2] & 7);
      if (ReadReg(c, offset >> 2) & Bit(bit)) n |= Bit(i);
    }
    if (!Rom16(c, base + 2 * n, &result)) result = 0;
  }
  return result;
}

// ---- the frame buffer through the index window ----

bool MemoryTest(CAIL_CONTEXT* c, ULONG p) {
  WriteIndexed(c, 0, 0xA5A55A5A);
  if (ReadIndexed(c, 0) != 0xA5A55A5A) return false;
  WriteIndexed(c, 0, p);
  if (ReadIndexed(c, 0) != p) return false;
  WriteIndexed(c, 0, ~p);
  return ReadIndexed(c, 0) == ~p;
}

// Writes `p` at offsets 0 and 4 as the single-channel test does; true when both read it back.
bool WriteBoth(CAIL_CONTEXT* c, ULONG p, ULONG* at0, ULONG* at4) {
  WriteIndexed(c, 0, p);
  ReadReg(c, 20);
  *at0 = ReadIndexed(c, 0);
  WriteIndexed(c, 4, p);
  *at4 = ReadIndexed(c, 4);
  return *at0 == p && *at4 == p;
}

bool SingleChannelTest(CAIL_CONTEXT* c, ULONG p) {
  ULONG a = 0, b = 0;
  RegAnd(c, 80, ~Bit(3));
  bool pass = WriteBoth(c, p, &a, &b);
  if (!pass) {
    WriteBoth(c, ~p, &a, &b);
    if (a != b) {
      RegOr(c, 80, Bit(3));
      pass = WriteBoth(c, p, &a, &b);
    }
  }
  if (pass && WriteBoth(c, ~p, &a, &b)) return true;
  RegAnd(c, 95, ~0xE0000000u);
  WritePll(c, 16, ReadPll(c, 16));
  WriteIndexed(c, 0, p);
  if (ReadIndexed(c, 0) == p) {
    WriteIndexed(c, 0, ~p);
    if (ReadIndexed(c, 0) == ~p) return true;
  }
  RegAnd(c, 95, ~0x00C00000u);
  return false;
}

// The first size of the list whose megabyte marks all read back, with the strap code at bit `shift` of
// register 80; 0 when none does.
ULONG SizeProbe(CAIL_CONTEXT* c, const SizeList& l, const TIMING_BLOCK& block, unsigned shift) {
  ULONG count = 0, strap = 0;
  for (ULONG i = 0; ListEntry(c, l, i, &count, &strap); ++i) {
    ULONGLONG size = ULONGLONG(count) * l.multiplier * kMb;
    if (!WideChannels(c) && (ReadReg(c, 80) & Bit(3))) size /= 2;
    if (size == 0 || size > kLargestListSize) continue;
    RegSet(c, 80, ~(0xFFu << shift), strap << shift);
    RunTimingBlock(c, block);
    const ULONG marks = ULONG(size / kMb);
    for (ULONG m = 0; m < marks; ++m) WriteIndexed(c, m * kMb, kPattern + m * 0x11111111u);
    bool match = true;
    for (ULONG m = 0; m < marks && match; ++m) match = ReadIndexed(c, m * kMb) == kPattern + m * 0x11111111u;
    if (match) return ULONG(size);
  }
  return 0;
}

// Sizes of the two channels from the straps the firmware left in register 80; false when the list has no
// entry for them.
bool StrapLookup(CAIL_CONTEXT* c, const SizeList& l, ULONG* a, ULONG* b) {
  const ULONG r80 = ReadReg(c, 80);
  const bool high = WideChannels(c) && !(r80 & 1) && (r80 & 2);
  const ULONG code = high ? (r80 >> 24) & 0xFF : (r80 >> 8) & 0xFF;
  ULONG count = 0, strap = 0, size = 0;
  bool found = false;
  for (ULONG i = 0; !found && ListEntry(c, l, i, &count, &strap); ++i) {
    const ULONGLONG bytes = ULONGLONG(count) * l.multiplier * kMb;
    if (strap == code && bytes <= kLargestListSize) {
      size = ULONG(bytes);
      found = true;
    }
  }
  if (!found) return false;
  if (!WideChannels(c)) {
    *a = (r80 & Bit(3)) ? size / 2 : size;
    *b = 0;
    ReadReg(c, 62);
  } else if (r80 & 1) {
    *a = *b = size;
  } else if (r80 & 2) {
    *a = 0, *b = size;
  } else {
    *a = size, *b = 0;
  }
  return true;
}

// Channel A and B into the size, width and register 80's channel bits; "MemChannels" 1 keeps channel A
// alone, 2 reports the pair.
ULONG CombineChannels(CAIL_CONTEXT* c, ULONG a, ULONG b) {
  const ULONG wanted = c->aulNumeric[kOptMemChannels];
  if (wanted == 1 && a && b) b = 0;
  const bool both = (a && b) || (wanted == 2 && (a || b));
  ULONG size, width, bits;
  if (both) {
    size = a + b, width = 128, bits = 1;
  } else if (a || !b) {
    size = a, width = 64, bits = 0;
  } else {
    size = b, width = 64, bits = 2;
  }
  c->aParam[CAIL_PARAM_MEMORY_WIDTH] = width;
  RegSet(c, 80, ~3u, bits);
  return size;
}

// Holds the displays off the memory while it is sized (register 180 bit 1, registers 20 and 254, the
// memory controller's register 94); Release gives everything back.
struct DisplayHold {
  DisplayHold(CAIL_CONTEXT* ctx, bool second) : c(ctx), both(second) {
    RegOr(c, 180, Bit(1));
    c->ulStateFlags |= kStateMemorySized;
    r20 = ReadReg(c, 20);
    WriteReg(c, 20, (r20 & ~Bit(16)) | Bit(26));
    if (both) {
      r254 = ReadReg(c, 254);
      WriteReg(c, 254, (r254 & ~Bit(16)) | Bit(26));
    }
    RegSet(c, 94, ~Bit(9), Bit(8));
  }
  void Release() {
    WriteReg(c, 20, r20);
    if (both) WriteReg(c, 254, r254);
    RegSet(c, 94, ~Bit(8), Bit(9));
    c->ulStateFlags &= ~kStateMemorySized;
  }
  CAIL_CONTEXT* c;
  bool both;
  ULONG r20 = 0, r254 = 0;
};

// The memory configuration record's version and its 7-byte fixed-configuration record (*fixed: its offset,
// 0 when absent; *version 0 without a record). 0, or 1 when a record could not be read: the sizing then
// ends with it.
ULONG FixedConfiguration(CAIL_CONTEXT* c, ULONG* version, ULONG* fixed, UCHAR (&f)[7]) {
  const ULONG record = ConfigRecord(c);
  UCHAR r[9];
  *version = 0, *fixed = 0;
  if (!record) return CAIL_OK;
  if (ReadRom(c, r, record, sizeof r)) return CAIL_ERR_FAILED;
  if (r[0] == 0) return CAIL_OK;
  *version = r[0];
  *fixed = r[2] > 8 ? Get16(r + 7) : 0;
  if (*fixed && ReadRom(c, f, *fixed, sizeof f)) return CAIL_ERR_FAILED;
  return CAIL_OK;
}

// One channel of the dual-channel probe: the tests before the size probe, on register 99's field of the
// channel and PLL `pll`.
bool DualChannelTest(CAIL_CONTEXT* c, const TIMING_BLOCK& block, unsigned fieldShift, ULONG pll) {
  const ULONG clear = 0x3000u << fieldShift, drive = 0xF00u << fieldShift, pllBits = Bit(11) | Bit(27);
  if (DualChannelTag(c)) {
    RegAnd(c, 99, ~clear);
    PllAnd(c, pll, ~pllBits);
    RegSet(c, 99, ~drive, 0x400u << fieldShift);
    RunTimingBlock(c, block);
    if (MemoryTest(c, kPattern)) return true;
    PllOr(c, pll, pllBits);
    RegSet(c, 99, ~drive, drive);
    return MemoryTest(c, kPattern);
  }
  RegSet(c, 99, ~(0x1000u << fieldShift), 0x2000u << fieldShift);
  PllAnd(c, pll, ~pllBits);
  RegSet(c, 99, ~drive, drive);
  RunTimingBlock(c, block);
  return MemoryTest(c, kPattern);
}

// Register-80 channel bits of the four-channel parts: Q1-Q4 present.
struct Quad {
  ULONG q[4] = {};
};

// each[]: bytes per channel for the layouts 0, 1 and 2 of register 80 bits 0-1 (one, two, four channels);
// bit 2 moves the layout to the other channels.
void QuadFromCount(CAIL_CONTEXT* c, ULONG config, const ULONG each[3], Quad* out) {
  const bool bit2 = config & Bit(2);
  switch (config & 3) {
    case 0:
      if (bit2 && (c->aulCaps[2] & Bit(14)))
        out->q[1] = each[0];
      else
        out->q[0] = each[0];
      break;
    case 1:
      if (bit2)
        out->q[2] = out->q[3] = each[1];
      else
        out->q[0] = out->q[1] = each[1];
      break;
    case 2: out->q[0] = out->q[1] = out->q[2] = out->q[3] = each[2]; break;
    default: break;
  }
}

ULONG CommitQuad(CAIL_CONTEXT* c, Quad q) {
  const ULONG wanted = c->aulNumeric[kOptMemChannels];
  if (wanted == 1) q.q[1] = q.q[2] = q.q[3] = 0;
  if (wanted == 2) q.q[2] = q.q[3] = 0;
  ULONG size = 0, width = 64, bits = 0;
  if (q.q[0] && q.q[1]) {
    if (q.q[2] && q.q[3])
      size = q.q[0] + q.q[1] + q.q[2] + q.q[3], width = 256, bits = 2;
    else
      size = q.q[0] + q.q[1], width = 128, bits = 1;
  } else if (q.q[2] && q.q[3]) {
    size = q.q[2] + q.q[3], width = 128, bits = 5;
  } else if (q.q[0]) {
    size = q.q[0], bits = 0;
  } else if (q.q[1]) {
    size = q.q[1], bits = 4;
  }
  c->aParam[CAIL_PARAM_MEMORY_WIDTH] = width;
  RegSet(c, 80, ~7u, bits);
  return CommitMemorySize(c, size);
}

}  // namespace

bool DualChannelTag(const CAIL_CONTEXT* c) {
  const ULONG tag = Param(c, CAIL_PARAM_MEMORY_TYPE_TAG);
  return tag == Tag("DGD1") || tag == Tag("SGD1") || tag == Tag("DGN1");
}

ULONG FindMemoryTables(CAIL_CONTEXT* c, MEMORY_TABLES* t) {
  *t = MEMORY_TABLES{};
  t->ulStrapTable = StrapSelectedTable(c, 18);
  const ULONG record = ConfigRecord(c);
  if (record) {
    UCHAR r[7];
    if (ReadRom(c, r, record, sizeof r)) return CAIL_ERR_FAILED;
    if (r[0] != 0 && r[2] > 8) {
      t->ulFirstTable = Get16(r + 3);
      t->ulSecondTable = Get16(r + 5);
      return CAIL_OK;
    }
  }
  if (c->ulFamily == 43) return CAIL_OK;
  const ULONG table2 = LegacyHeaderWord(c, hdr::kRegisterTable2);
  if (!table2) return CAIL_OK;
  ULONG end = LegacyHeaderWord(c, hdr::kPllTable);
  if (end <= table2) end = c->ulRomLimit;
  // Walks one register table to its end word: the offset behind it, 0 when the stretch ends first.
  auto behind = [&](ULONG at, ULONG* next) -> ULONG {
    while (at + 1 < end) {
      ULONG w = 0;
      if (!Rom16(c, at, &w)) return CAIL_ERR_FAILED;
      if (w == 0 || (w >> 14) == 3) {
        *next = at + 2;
        return CAIL_OK;
      }
      at += (w & 0x4000) ? 10 : (w & 0x8000) ? 4 : 6;
    }
    *next = 0;
    return CAIL_OK;
  };
  ULONG first = 0, second = 0;
  if (ULONG r = behind(table2, &first)) return r;
  if (!first || first + 1 >= end) return CAIL_OK;
  t->ulFirstTable = first;
  if (ULONG r = behind(first, &second)) return r;
  if (second && second + 1 < end) t->ulSecondTable = second;
  return CAIL_OK;
}

TIMING_BLOCK FindTimingBlock(CAIL_CONTEXT* c) {
  TIMING_BLOCK b{};
  ULONG at = StrapSelectedTable(c, 20);
  if (!at) {
    const SizeList l = FindSizeList(c);
    if (!l.offset) return b;
    if (l.revision < 2) {
      for (ULONG i = 0; i < kSizeListLimit && !at; ++i) {
        ULONG v = 0;
        if (!Rom8(c, l.offset + i, &v)) return b;
        if (v == 0) at = l.offset + i + 1;
      }
      if (!at) return b;
    } else {
      at = l.offset + 4;
    }
  }
  UCHAR head[2];
  if (ReadRom(c, head, at, sizeof head)) return b;
  b.ulOffset = at;
  b.bLoaded = head[0] == 0 || head[1] <= 2;
  return b;
}

ULONG RunTimingBlock(CAIL_CONTEXT* c, const TIMING_BLOCK& block) {
  if (!block.ulOffset) return CAIL_ERR_FAILED;
  UCHAR t[kMemoryTimingBlockLength];
  std::memset(t, 0xFF, sizeof t);
  if (ReadRom(c, t, block.ulOffset, 0)) return CAIL_ERR_FAILED;
  const ULONG room = c->ulRomLimit > block.ulOffset ? c->ulRomLimit - block.ulOffset : 0;
  const ULONG length = room < sizeof t ? room : ULONG(sizeof t);
  if (length < 2 || ReadRom(c, t, block.ulOffset, length)) return CAIL_ERR_FAILED;
  ULONG start = 0;
  if (t[0] != 0) {
    if (t[1] > 2) return CAIL_OK;
    start = 2;
    if (t[1] == 2) return RunRegisterEntries(c, block.ulOffset + 2, length - 2) ? CAIL_ERR_FAILED : CAIL_OK;
  }
  // A failed memory-controller wait starts the block again, a bounded number of times.
  for (ULONG attempt = 0; attempt <= kTimingBlockRestarts; ++attempt) {
    bool restart = false;
    for (ULONG i = start; i < length && !restart;) {
      const ULONG e = t[i];
      if (e == 0xFF) return CAIL_OK;
      if (e == 0x0F) {
        restart = WaitMemoryController(c) != McWait::Ready;
        i += 1;
        continue;
      }
      if (i + 3 > length) return CAIL_ERR_FAILED;
      const ULONG v = Get16(t + i + 1);
      WriteReg(c, 86, ((v | (ReadReg(c, 86) & 0xFFFF0000u)) & 0x6FFFFFFFu) | (e << 24));
      i += 3;
    }
    if (!restart) return CAIL_OK;  // ran to the end of the block without an end byte
  }
  return CAIL_ERR_FAILED;
}

ULONG SizeDirect(CAIL_CONTEXT* c) {
  const unsigned s = ((c->aulCaps[4] & (Bit(17) | Bit(28))) || (c->aulCaps[5] & Bit(13))) ? 20 : 24;
  // Twelve bits of count reach 16 GB: a size the chip's 32-bit address space cannot hold is refused,
  // never wrapped to a small one.
  const ULONGLONG bytes = ULONGLONG((ReadReg(c, 62) >> s) + 1) * 4 * kMb;
  if (bytes > 0xFFFFFFFFull) return CAIL_ERR_FAILED;
  const ULONG size = ULONG(bytes);
  // A repeated post finds range 1 placed already (its reservation then answers 120): the query decides.
  SetMemorySize(c, size);
  CAIL_FB_RANGE fb{};
  if (QueryRange(c, &fb, kFrameBufferRange) != CAIL_OK) return CAIL_ERR_FAILED;
  WriteReg(c, 143, fb.ulBase);
  WriteReg(c, 207, fb.ulBase);
  Stall(c, 5);
  const ULONG r80 = ReadReg(c, 80);
  ULONG width;
  if ((c->aulCaps[2] & Bit(21)) || (c->aulCaps[3] & Bit(31)))
    width = (r80 & 1) ? 128 : 64;
  else
    width = (r80 & Bit(3)) ? 32 : 64;
  c->aParam[CAIL_PARAM_MEMORY_WIDTH] = width;
  return CAIL_OK;
}

namespace {

// The dual-channel sizing and its family-5 form (one display saved, the memory test alone per channel).
ULONG SizeTwoChannels(CAIL_CONTEXT* c, bool family5) {
  const ULONG d = c->ulDisable;
  if (family5 && (d & dis::kFullAdapterInit) && c->ulPowerState == 16 && Param(c, CAIL_PARAM_MEMORY_SIZE) &&
      Param(c, CAIL_PARAM_MEMORY_WIDTH))
    return CAIL_OK;
  if ((d & dis::kXRegisterInit) && !(d & dis::kMemInit)) WriteReg(c, 80, 0x29002900);
  const SizeList list = FindSizeList(c);
  const TIMING_BLOCK block = FindTimingBlock(c);
  ULONG a = 0, b = 0;
  bool runBlock = block.bLoaded;
  std::optional<DisplayHold> hold;

  if ((d & (dis::kMemInit | dis::kFullAdapterInit)) && list.offset) {
    if (!StrapLookup(c, list, &a, &b)) a = b = 0;
    if (c->ulPowerState == 1 && c->ulPreviousPowerState == 1) runBlock = false;
  } else {
    hold.emplace(c, !family5);
    ULONG version = 0, fixed = 0;
    UCHAR f[7] = {};
    if (ULONG r = FixedConfiguration(c, &version, &fixed, f)) {
      hold->Release();
      return r;
    }
    if (fixed && f[5] != 0) {
      const ULONG value = Get32(f + 1), l = ULONG(f[5]) * kMb;
      if (value & 1)
        a = b = l / 2;
      else if (value & 2)
        b = l;
      else
        a = l;
      WriteReg(c, 80, value);
      // The fixed layout runs the timing block once for its own register-80 value, and once more with
      // the combined channels below.
      if (block.bLoaded) RunTimingBlock(c, block);
    } else {
      RegAnd(c, 80, ~3u);
      if (block.bLoaded && list.revision == 0 && list.offset) {
        bool passA, passB;
        if (family5) {
          passA = MemoryTest(c, kPattern) || (RegAnd(c, 95, ~0xE0000000u), MemoryTest(c, kPattern));
        } else {
          passA = DualChannelTest(c, block, 0, 16);
        }
        if (passA)
          a = SizeProbe(c, list, block, 8);
        else
          RegAnd(c, 80, ~0xFF00u);
        RegSet(c, 80, ~3u, 2);
        if (family5) {
          passB = MemoryTest(c, kPattern) || (RegAnd(c, 97, ~0xE0000000u), MemoryTest(c, kPattern));
        } else {
          passB = DualChannelTest(c, block, 16, 17);
        }
        if (passB)
          b = SizeProbe(c, list, block, 24);
        else
          RegAnd(c, 80, ~0xFF000000u);
      }
    }
  }
  const ULONG size = CombineChannels(c, a, b);
  if (runBlock) RunTimingBlock(c, block);
  const ULONG r = CommitMemorySize(c, size);
  if (hold) hold->Release();
  return r;
}

}  // namespace

ULONG SizeDualChannel(CAIL_CONTEXT* c) { return SizeTwoChannels(c, false); }
ULONG SizeFamily5(CAIL_CONTEXT* c) { return SizeTwoChannels(c, true); }

ULONG SizeFourChannel(CAIL_CONTEXT* c) {
  const ULONG d = c->ulDisable;
  const SizeList list = FindSizeList(c);
  Quad q;
  if ((d & (dis::kMemInit | dis::kFullAdapterInit)) && list.offset) {
    const ULONG r80 = ReadReg(c, 80);
    ULONG count = 0, strap = 0;
    bool found = false;
    for (ULONG i = 0; !found && ListEntry(c, list, i, &count, &strap); ++i) found = strap == (r80 & 0xFF);
    ULONG each[3];
    if (found) {
      each[0] = count * 2 * kMb, each[1] = count * kMb, each[2] = count * kMb / 2;
    } else {
      each[0] = 128 * kMb, each[1] = 64 * kMb, each[2] = 32 * kMb;
    }
    QuadFromCount(c, r80, each, &q);
    return CommitQuad(c, q);
  }
  DisplayHold hold(c, true);
  ULONG version = 0, fixed = 0, config = ReadReg(c, 80) & 0xFF;
  UCHAR f[7] = {};
  if (ULONG r = FixedConfiguration(c, &version, &fixed, f)) {
    hold.Release();
    return r;
  }
  ULONG each[3] = {};
  // The record's size is in MB; one that a 32-bit byte count cannot hold is no configuration of this board.
  if (version == 1 && fixed && Get16(f + 5) < kFourGbInMb) {
    const ULONG u = Get16(f + 5) * kMb;
    config = f[0];
    each[0] = u, each[1] = u / 2, each[2] = u / 4;
  } else {
    ULONG count = 0, strap = 0;
    if (!list.offset || !ListEntry(c, list, 0, &count, &strap)) {
      // Nothing to size from (no list, or a first count of 0): the size stays, and the displays get
      // their memory back rather than being left stopped.
      hold.Release();
      return CAIL_OK;
    }
    each[0] = count * 2 * kMb, each[1] = count * kMb, each[2] = count * kMb / 2;
  }
  QuadFromCount(c, config, each, &q);
  RegSet(c, 80, ~0xFFu, config & 0xFF);
  const TIMING_BLOCK block = FindTimingBlock(c);
  if (block.bLoaded) RunTimingBlock(c, block);
  const ULONG r = CommitQuad(c, q);
  hold.Release();
  return r;
}

ULONG SizeSingleChannel(CAIL_CONTEXT* c) {
  const ULONG d = c->ulDisable;
  if ((d & dis::kXRegisterInit) && !(d & dis::kMemInit)) WriteReg(c, 80, 0x2000);
  if (DualChannelTag(c)) PllAnd(c, 16, ~(Bit(11) | Bit(27)));
  const SizeList list = FindSizeList(c);
  ULONG size = 0;
  if (d & (dis::kMemInit | dis::kFullAdapterInit)) {
    ULONG a = 0, b = 0;
    if (list.offset && StrapLookup(c, list, &a, &b)) size = a;
    c->aParam[CAIL_PARAM_MEMORY_WIDTH] = (ReadReg(c, 80) & Bit(3)) ? 32 : 64;
    return CommitMemorySize(c, size);
  }
  RegOr(c, 180, Bit(1));
  c->ulStateFlags |= kStateMemorySized;
  const ULONG r21 = ReadReg(c, 21);
  WriteReg(c, 21, r21 | Bit(10));
  const ULONG r20 = ReadReg(c, 20);
  WriteReg(c, 20, (r20 & ~(Bit(15) | Bit(16))) | Bit(26));
  const TIMING_BLOCK block = FindTimingBlock(c);
  if (block.bLoaded && list.offset && list.revision == 0) {
    RegAnd(c, 98, ~Bit(27));
    RunTimingBlock(c, block);
    bool pass = SingleChannelTest(c, kPattern);
    if (!pass) {
      if (DualChannelTag(c))
        RegAnd(c, 95, 0xE0000000u);
      else
        RegAnd(c, 95, ~0xE0000000u);
      pass = SingleChannelTest(c, kPattern);
    }
    if (pass)
      size = SizeProbe(c, list, block, 8);
    else
      RegAnd(c, 80, ~0xFF00u);
    c->aParam[CAIL_PARAM_MEMORY_WIDTH] = (ReadReg(c, 80) & Bit(3)) ? 32 : 64;
  }
  const ULONG r = CommitMemorySize(c, size);
  WriteReg(c, 21, r21);
  WriteReg(c, 20, r20);
  c->ulStateFlags &= ~kStateMemorySized;
  return r;
}

}  // namespace cail
