// The legacy post: what may be skipped, the ROM's I2C, register and PLL init tables, memory sizing and
// timing, the extended tables, the second aperture, the custom-clock rerun and the final fixes; and the
// post entry point that chooses between it and the command-table post.
#include <initializer_list>

#include "cail_chip.h"
#include "cail_memory.h"

namespace cail {
namespace {

// Clock-control record flags.
constexpr ULONG kClockFullInitSkipped = 0x1, kClockPllInitSkipped = 0x2;

constexpr ULONG kMemoryTableLimit = 8191;
constexpr ULONG kFamily42FieldDelayUs = 5000;
// Bytes of the PLL information block the custom clocks read (its PLL limits and dividers up to +48).
constexpr ULONG kPllInfoUsed = 48;

struct Saved {
  ULONG r8, r9, r20;
};
void Restore(CAIL_CONTEXT* c, const Saved& s) {
  WriteReg(c, 8, s.r8);
  WriteReg(c, 9, s.r9);
  WriteReg(c, 20, s.r20);
}

bool Running(ULONG pll) { return pll & 3; }

ULONG Prepare(CAIL_CONTEXT* c) {
  ULONG& d = c->ulDisable;
  const bool fromInit = c->ulRuntimeFlags & kRuntimeFromInit;
  if (d & (dis::kXRegisterInit | dis::kMemInit | dis::kPllInit)) d |= dis::kMultiAdapter;
  if (d & dis::kMultiAdapter) {
    if (!fromInit) return CAIL_ERR_FAILED;
  } else if (!fromInit) {
    d &= ~dis::kFullAdapterInit;
  }
  NoteRegister128(c);
  USHORT header = USHORT(Param(c, CAIL_PARAM_ROM_TABLE_OFFSET));
  UCHAR h[hdr::kReadLength];
  if (!header && !ReadRom16(c, 0x48, &header)) return CAIL_ERR_FAILED;
  if (ULONG r = ReadRom(c, h, header, sizeof h)) return r;

  if (!(d & dis::kPllInit)) {
    bool running = Running(ReadPll(c, 2)) || Running(ReadPll(c, 12));
    if (!(c->aulCaps[2] & Bit(19)))
      running = running || Running(ReadPll(c, 14)) || ((c->aulCaps[0] & Bit(1)) && Running(ReadPll(c, 11)));
    if (running) {
      if (d & dis::kMultiAdapter) return CAIL_ERR_FAILED;
      d &= ~dis::kFullAdapterInit;
    }
  }
  // The register-table skip follows "DisableMemInit": the tables set up the memory controller the sizing
  // then tests, so they run exactly when the memory is initialized. A "DisableXRegisterInit" of its own
  // has had its effect above (a chip whose PLLs run is not posted again).
  d = (d & ~dis::kXRegisterInit) | ((d & dis::kMemInit) ? dis::kXRegisterInit : 0);
  if (d & dis::kFullAdapterInit)
    c->ulStateFlags |= kStateFullInitSkipped;
  else
    c->ulStateFlags &= ~kStateFullInitSkipped;
  if (c->aulCaps[1] & Bit(28)) SkipInitWhenPosted(c);
  if (!(d & dis::kFullAdapterInit) && (ReadReg(c, 180) & Bit(0))) {
    RegOr(c, 180, Bit(1));
    c->ulStateFlags |= kStateRegister180;
  }
  HoldMemoryClock(c);
  CAIL_CLOCK_CONTROL* k = ClockControl(c);
  k->ulFlags = (k->ulFlags & ~(kClockFullInitSkipped | kClockPllInitSkipped)) |
               ((d & dis::kFullAdapterInit) ? kClockFullInitSkipped : 0) |
               ((d & dis::kPllInit) ? kClockPllInitSkipped : 0);
  return CAIL_OK;
}

// Reads the PLL table once more for the clock code: executes its entries when neither init was skipped,
// else only measures them; keeps the PLL 10, 13 and 18 values of the families whose clocks are restored
// after a mode set. 1 at the end entry, 0 on a read failure or past the limit.
ULONG ReadRomClockTable(CAIL_CONTEXT* c) {
  const ULONG table = LegacyHeaderWord(c, hdr::kPllTable);
  UCHAR revision = 0;
  if (!table || ReadRom(c, &revision, table - 1, 1)) return 0;
  if (revision > 1) return 0;
  CAIL_CLOCK_CONTROL* k = ClockControl(c);
  const bool execute = !(k->ulFlags & (kClockFullInitSkipped | kClockPllInitSkipped));
  const ULONG f = c->ulFamily;
  const bool keep = (f >= 44 && f <= 47) || f == 49;
  for (ULONG s = 0; s < kPllTableLimit;) {
    UCHAR e[5];
    const ULONG n = ReadRomEntry(c, table + s, e, sizeof e);
    if (n == 0) return 0;
    if (e[0] == 0) return 1;
    ULONG length = e[0] & 0x80 ? 1 : e[0] & 0x40 ? 4 : 5;
    if (length > n) return 0;
    if (keep && length == 5) {
      const ULONG v = Get32(e + 1);
      if (e[0] == 10) k->ulPll10 = k->ulPll10Rom = v;
      if (e[0] == 13) k->ulPll13 = k->ulPll13Rom = v;
      if (e[0] == 18) k->ulPll18 = k->ulPll18Rom = v;
    }
    if (execute) {
      const ULONG r = RunPllEntry(c, e, n, &length);
      if (r == 1) return 1;
      if (r != 0) return 0;
    }
    s += length;
  }
  return 0;
}

ULONG PllInit(CAIL_CONTEXT* c) {
  if (c->aulCaps[4] & Bit(26)) return RunPllTable(c, LegacyHeaderWord(c, hdr::kPllTable));
  return ReadRomClockTable(c);
}

// Memory-controller registers 12 and 14 of family 42 carry a 2-bit field in bits 24-25; a board that reads
// 2 there needs it copied into the write side of the pair (index with bit 8, which the pair decodes as the
// same register with its write enable).
void Family42Fields(CAIL_CONTEXT* c, ULONG first, ULONG second) {
  auto put = [c](ULONG index, ULONG field) {
    WriteMc(c, index, (ReadMc(c, index) & ~0x03000000u) | (field & 3) << 24);
  };
  put(268, first);
  put(270, second);
  Stall(c, kFamily42FieldDelayUs);
}

// A memory table of the ROM (register entries); skipped as the register tables are.
ULONG RunMemoryTable(CAIL_CONTEXT* c, ULONG table) {
  if (!table || (c->ulDisable & (dis::kXRegisterInit | dis::kFullAdapterInit))) return CAIL_OK;
  return RunRegisterEntries(c, table, kMemoryTableLimit);
}

ULONG RunRegisterTableIfPresent(CAIL_CONTEXT* c, ULONG field) {
  const ULONG table = LegacyHeaderWord(c, field);
  return table ? RunRegisterTable(c, table, false) : CAIL_OK;
}

ULONG SizeMemory(CAIL_CONTEXT* c, const MEMORY_TABLES& t) {
  const ULONG* caps = c->aulCaps;
  if (c->ulFamily == 5) return SizeFamily5(c);
  if ((caps[2] & Bit(21)) || (caps[3] & Bit(31))) {
    if (ULONG r = RunMemoryTable(c, t.ulStrapTable)) return r;
    if (ULONG r = RunMemoryTable(c, t.ulSecondTable)) return r;
    ULONG r;
    if (caps[3] & Bit(31))
      r = (caps[2] & Bit(19)) ? SizeDirect(c) : SizeFourChannel(c);
    else
      r = (caps[4] & Bit(17)) ? SizeDirect(c) : SizeDualChannel(c);
    if (r) return r;
    return RunMemoryTable(c, t.ulFirstTable);
  }
  if (caps[2] & Bit(19)) return SizeDirect(c);
  return SizeSingleChannel(c);
}

void SecondApertureDefaults(CAIL_CONTEXT* c) {
  WriteReg2(c, 32, 0x5133A0B0);
  WriteReg2(c, 33, 0x5133A0B0);
  WriteReg2(c, 34, 0x5133A0B0);
  WriteReg2(c, 55, 0xE0);
  WriteReg2(c, 105, 0);
  WriteReg2(c, 101, 0x4020);
  WriteReg2(c, 102, 0x21F704A);
  WriteReg2(c, 104, 0x203);
  for (ULONG r : {35u, 58u, 74u}) WriteReg2(c, r, ReadReg2(c, r) & ~Bit(16));
  WriteReg2(c, 113, 0);
  WriteReg2(c, 112, 8);
}

// Post-divider exponent and VCO range of a PLL for `clock` (10 kHz units).
ULONG RangeWord(ULONG clock) {
  unsigned d = 0;
  while (d < 4 && (ULONGLONG(clock) << d) <= 20000) ++d;
  const ULONGLONG vco = d > 3 ? ULONGLONG(clock) * 12 : ULONGLONG(clock) << d;
  return vco < 30000 ? 0x2000 : 0x3800;
}

// The PLL table again with the registry's clocks ("MCLK" for the engine, "XCLK" for the memory), through
// its runner's custom-clock variant, then the memory timing for them. The PLL information block and the
// memory timing block must both be there.
ULONG CustomClockRerun(CAIL_CONTEXT* c) {
  const ULONG info = LegacyHeaderWord(c, hdr::kPllInfo);
  UCHAR block[kPllInfoUsed];
  if (!info || ReadRom(c, block, info, sizeof block)) return CAIL_ERR_FAILED;
  const TIMING_BLOCK timing = FindTimingBlock(c);
  if (!timing.bLoaded) return CAIL_ERR_FAILED;
  const CUSTOM_CLOCK custom{.ulRangeWord = RangeWord(c->aulNumeric[kOptXclk])};
  if (RunPllTable(c, LegacyHeaderWord(c, hdr::kPllTable), &custom) != 1) return CAIL_ERR_FAILED;
  return RunTimingBlock(c, timing) ? CAIL_ERR_FAILED : CAIL_OK;
}

void FinalFixes(CAIL_CONTEXT* c) {
  const ULONG* caps = c->aulCaps;
  if ((caps[4] & Bit(11)) && (caps[1] & Bit(10))) {
    static constexpr ULONG kCoded[4] = {128u << 20, 256u << 20, 64u << 20, 32u << 20};
    const ULONG coded = kCoded[(ReadReg(c, 57) >> 16) & 3];
    const ULONG size = Param(c, CAIL_PARAM_MEMORY_SIZE);
    if (coded == size && ULONGLONG(ReadReg(c, 66)) * 2 == size && !(ReadReg(c, 76) & Bit(23))) {
      RegOr(c, 76, Bit(23));
      if (caps[5] & Bit(8)) ReadReg(c, 76);
    }
  }
  if (c->ulRuntimeFlags & kRuntimeFromInit) {
    ULONG r20 = ReadReg(c, 20);
    if (!(c->ulRuntimeFlags & kRuntimeRegister128Blank) && !(caps[2] & Bit(4))) r20 |= Bit(25);
    WriteReg(c, 20, r20 & ~Bit(26));
  }
  if ((caps[5] & Bit(4)) && !(ReadReg(c, 20) & 0xF00)) RegOr(c, 20, Bit(9));
  if (c->ulStateFlags & kStateRegister180) {
    RegAnd(c, 180, ~Bit(1));
    c->ulStateFlags &= ~kStateRegister180;
  }
}

}  // namespace

ULONG PostLegacyRom(CAIL_CONTEXT* c) {
  c->ulRomDelayUs = 0;  // the delay budget of this post
  const Saved saved{ReadReg(c, 8), ReadReg(c, 9), ReadReg(c, 20)};
  if (ULONG r = Prepare(c)) return r;
  auto fail = [&](ULONG r) {
    Restore(c, saved);
    return r;
  };
  RunI2cInitRecord(c);
  if (ULONG r = RunRegisterTableIfPresent(c, hdr::kRegisterTable1)) return fail(r);

  ULONG field12 = 0, field14 = 0;
  if (c->ulFamily == 42) {
    field12 = (ReadMc(c, 12) >> 24) & 3;
    field14 = (ReadMc(c, 14) >> 24) & 3;
    if (field12 == 2 || field14 == 2) Family42Fields(c, 1, 1);
  }
  WriteReg(c, 9, saved.r9);

  if (PllInit(c) != 1) return fail(CAIL_ERR_FAILED);
  MEMORY_TABLES tables{};
  if (ULONG r = FindMemoryTables(c, &tables)) return fail(r);
  if (ULONG r = RunRegisterTableIfPresent(c, hdr::kRegisterTable2)) return fail(r);
  if (c->ulFamily == 42 && (field12 == 2 || field14 == 2)) Family42Fields(c, field12, field14);
  if (!WaitMemoryReady(c)) return fail(CAIL_ERR_FAILED);

  if (ULONG r = SizeMemory(c, tables)) return fail(r);  // a memory table's own result, or 1
  if (Param(c, CAIL_PARAM_MEMORY_SIZE) == 0) return fail(CAIL_ERR_INVALID_CONTEXT);

  if (ULONG r = RunExtendedBlockList(c)) return fail(r);
  if (ULONG r = RunExtendedTable(c)) return fail(r);
  if ((c->aulCaps[3] & Bit(3)) && c->aParam[CAIL_PARAM_REGISTER_BASE2] && RunSecondApertureTable(c))
    SecondApertureDefaults(c);

  if ((c->ulRuntimeFlags & kRuntimeFromInit) && !(c->ulDisable & dis::kAdapterInitSkip) &&
      !(c->ulStateFlags & kStateFullInitSkipped))
    c->ulDisable &= ~dis::kFullAdapterInit;
  c->ulStateFlags &= ~kStateFullInitSkipped;

  if ((c->ulDisable & dis::kMammasBoy) && c->aulNumeric[kOptMclk] && c->aulNumeric[kOptXclk] &&
      CustomClockRerun(c))
    return fail(CAIL_ERR_FAILED);
  FinalFixes(c);
  return CAIL_OK;
}

}  // namespace cail

extern "C" ULONG ulCAILInitializeAsic(PVOID CailContext, PVOID RegisterBase, PULONG FbLayout) {
  using namespace cail;
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !FbLayout) return CAIL_ERR_INVALID_CONTEXT;
  c->aulFbLayout[0] = FbLayout[0];
  c->aulFbLayout[1] = FbLayout[1];
  if (RegisterBase) c->aParam[CAIL_PARAM_REGISTER_BASE] = reinterpret_cast<ULONG_PTR>(RegisterBase);
  if (!c->aParam[CAIL_PARAM_REGISTER_BASE]) return CAIL_ERR_FAILED;
  return IsCommandTableRom(c) ? PostCommandTableRom(c) : PostLegacyRom(c);
}
