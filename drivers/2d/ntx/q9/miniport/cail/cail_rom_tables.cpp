// The legacy ROM's init tables: register tables, the PLL table, the extended block list and table, the
// second-aperture table, and the I2C init record with its byte writer. Every entry is read from the ROM
// within the image; every wait on the chip gives up after its count.
#include <cstring>

#include "cail_context.h"

namespace cail {
namespace {

constexpr ULONG kRegisterTableLimit = 8191;
constexpr ULONG kSecondApertureLimit = 8191;
constexpr ULONG kPllWaitReads = 999;
constexpr ULONG kMcWaitPolls = 32768, kMcWaitPollUs = 10;
constexpr ULONG kI2cPolls = 200;
constexpr ULONG kI2cMaxData = 15;  // data bytes of one transfer behind its first byte
constexpr ULONG kMemStatus = 84;
constexpr ULONG kVcoRange = 0x3800;  // PLL 12 and 14 bits 11-13

bool ReadRevision(CAIL_CONTEXT* c, ULONG table, UCHAR* revision) {
  return table != 0 && ReadRom(c, revision, table - 1, 1) == CAIL_OK;
}

enum class Step { Next, End, Fail, Bad };

// One register-table entry (shared by the register tables and revision-2 PLL tables).
Step RegisterEntry(CAIL_CONTEXT* c, const UCHAR* e, ULONG available, ULONG* length) {
  const ULONG w = Get16(e);
  if (w & 3) return Step::Bad;
  const ULONG index = (w >> 2) & 0x7FF;
  *length = 0;
  if (w == 0 || (w >> 14) == 3) return Step::End;
  const ULONG top2 = w >> 14, top3 = w >> 13;
  ULONG need = top2 == 0 ? 6 : top2 == 1 ? 10 : 4;
  if (need > available) return Step::Fail;
  *length = need;
  if (top2 == 0) {
    WriteReg(c, index, Get32(e + 2));
    if (index == 20) WriteReg(c, 254, Get32(e + 2));
  } else if (top2 == 1) {
    WriteReg(c, index, (ReadReg(c, index) & Get32(e + 2)) | Get32(e + 6));
    if (index == 20) WriteReg(c, 254, (ReadReg(c, 254) & Get32(e + 2)) | Get32(e + 6));
  } else if (top3 == 4) {
    if (!RomStall(c, Get16(e + 2))) return Step::Fail;
  } else if (index == 8) {
    // A wait that merely gives up lets the table go on; a spent delay budget ends it.
    if (WaitMemoryController(c) == McWait::BudgetSpent) return Step::Fail;
  } else if (index == 9) {
    if (!WaitMemoryReady(c, true)) return Step::Fail;
  }
  return Step::Next;
}

Step PllEntry(CAIL_CONTEXT* c, const UCHAR* e, ULONG available, ULONG* length) {
  const UCHAR b = e[0];
  const bool fastDelays = c->aulCaps[1] & Bit(28);
  *length = 1;
  if (b == 0) return Step::End;
  if (b < 0x40) {
    if (available < 5) return Step::Fail;
    WritePll(c, b, Get32(e + 1));
    *length = 5;
  } else if (b < 0x80) {
    if (available < 4) return Step::Fail;
    ChangePllByte(c, b & 0x3F, e[1], e[3], e[2]);
    *length = 4;
  } else if (b == 0x81) {
    if (!RomStall(c, 150)) return Step::Fail;
  } else if (b == 0x82) {
    if (!RomStall(c, fastDelays ? 5000 : 15000)) return Step::Fail;
  } else if (b == 0x83) {
    for (ULONG i = 0; i < kPllWaitReads && (ReadPll(c, 20) & Bit(16)); ++i) {
    }
  } else if (b == 0x84) {
    for (ULONG i = 0; i < kPllWaitReads && !(ReadPll(c, 20) & Bit(19)); ++i) {
    }
  } else if (b == 0x85) {
    if (ReadPll(c, 20) & Bit(24)) {
      const ULONG pause = fastDelays ? 5000 : 10000;
      WritePll(c, 18, 0x11);
      WritePll(c, 18, 0x1100);
      if (!RomStall(c, pause)) return Step::Fail;
      WritePll(c, 20, ReadPll(c, 20) & ~Bit(24));
      if (!RomStall(c, pause)) return Step::Fail;
    }
  }
  return Step::Next;
}

// The PLL write entry `e` (register, u32 value) as the custom clocks want it: the engine and memory PLL
// dividers the ROM would set are held back (written as 0) and the memory PLL keeps the requested range.
// The post-divider fields: PLL 13 bits 0-3, PLL 14 bits 11-13, PLL 18 bits 0-15.
void HoldBackRomClock(UCHAR* e, const CUSTOM_CLOCK& custom) {
  ULONG v = Get32(e + 1);
  switch (e[0]) {
    case 10: v = 0; break;
    case 12:
      if (v & kVcoRange) v = (v & ~kVcoRange) | (custom.ulRangeWord & kVcoRange);
      break;
    case 13:
      if (v & 0xF) v = 0;
      break;
    case 14:
      if (v & kVcoRange) v = 0;
      break;
    case 18:
      if (v & 0xFFFF) v = 0;
      break;
    default: return;
  }
  e[1] = UCHAR(v), e[2] = UCHAR(v >> 8), e[3] = UCHAR(v >> 16), e[4] = UCHAR(v >> 24);
}

// One extended-table entry. A kind without a defined length (1, 3, 7 other than 0xFFFF) leaves no way to
// the next entry: the table ends there (Bad), as at its end word, and the post goes on.
Step ExtendedEntry(CAIL_CONTEXT* c, const UCHAR* e, ULONG available, bool apply, UCHAR device, UCHAR engine,
                   ULONG* length) {
  const ULONG w = Get16(e);
  *length = 2;
  if (w == 0xFFFF) return Step::End;
  const ULONG kind = w >> 13;
  const ULONG need = kind == 0 ? 6 : kind == 2 || kind == 5 ? 10 : kind == 4 ? 4 : kind == 6 ? 3 : 0;
  if (need == 0) return Step::Bad;
  if (need > available) return Step::Fail;
  *length = need;
  if (!apply) return Step::Next;
  const ULONG index = (w >> 2) & 0x7FF;
  switch (kind) {
    case 0: WriteReg(c, index, Get32(e + 2)); break;
    case 2: WriteReg(c, index, (ReadReg(c, index) & Get32(e + 2)) | Get32(e + 6)); break;
    case 4:
      if (!RomStall(c, Get16(e + 2))) return Step::Fail;
      break;
    case 5: WritePll(c, w & 0x3F, (ReadPll(c, w & 0x3F) & Get32(e + 2)) | Get32(e + 6)); break;
    case 6: {
      const UCHAR data[2] = {UCHAR(w & 0xFF), e[2]};
      WriteRomI2c(c, engine, device, data, 2);  // a refused engine kind leaves the table going
      break;
    }
    default: break;
  }
  return Step::Next;
}

// Entries from `offset` up to their end word: 0 at the end, 1 on a read failure. *lost: the entries ended
// at a kind without a length, so where the next block starts is unknown.
ULONG RunExtendedEntries(CAIL_CONTEXT* c, ULONG* offset, bool apply, UCHAR device, UCHAR engine, bool* lost) {
  *lost = false;
  for (;;) {
    UCHAR e[10];
    const ULONG n = ReadRomEntry(c, *offset, e, sizeof e);
    if (n < 2) return CAIL_ERR_FAILED;
    ULONG length = 0;
    const Step s = ExtendedEntry(c, e, n, apply, device, engine, &length);
    *offset += length;
    if (s == Step::End) return CAIL_OK;
    if (s == Step::Bad) {
      *lost = true;
      return CAIL_OK;
    }
    if (s != Step::Next) return CAIL_ERR_FAILED;
  }
}

}  // namespace

McWait WaitMemoryController(CAIL_CONTEXT* c) {
  const ULONG mask = ((c->aulCaps[3] & Bit(31)) && (c->aulCaps[3] & Bit(17))) ? 15 : 3;
  for (ULONG i = 0; i < kMcWaitPolls; ++i) {
    if (!RomStall(c, kMcWaitPollUs)) return McWait::BudgetSpent;
    if ((ReadReg(c, kMemStatus) & mask) == mask) return McWait::Ready;
  }
  return McWait::GaveUp;
}

bool RomStall(CAIL_CONTEXT* c, ULONG microseconds) {
  if (microseconds > kRomDelayBudgetUs - c->ulRomDelayUs) {
    c->ulRomDelayUs = kRomDelayBudgetUs;
    return false;
  }
  c->ulRomDelayUs += microseconds;
  Stall(c, microseconds);
  return true;
}

bool WaitMemoryReady(CAIL_CONTEXT* c, bool romCommanded) {
  const ULONG bit = ((c->aulCaps[3] & Bit(31)) && !(c->aulCaps[2] & Bit(19))) ? Bit(4) : Bit(2);
  for (ULONG i = 0; i < kMemoryReadyPolls; ++i) {
    if (ReadReg(c, kMemStatus) & bit) return true;
    if (!romCommanded)
      Stall(c, kMemoryReadyPollUs);
    else if (!RomStall(c, kMemoryReadyPollUs))
      return false;
  }
  return false;
}

ULONG LegacyHeaderWord(CAIL_CONTEXT* c, ULONG field) {
  USHORT header = USHORT(Param(c, CAIL_PARAM_ROM_TABLE_OFFSET)), size = 0, value = 0;
  if (!header && !ReadRom16(c, 0x48, &header)) return 0;
  if (!header || field + 2 > hdr::kReadLength || !ReadRom16(c, header + hdr::kSize, &size)) return 0;
  if (size < field + 2 || !ReadRom16(c, header + field, &value)) return 0;
  return value;
}

ULONG RunRegisterTable(CAIL_CONTEXT* c, ULONG table, bool force) {
  if ((c->ulDisable & (dis::kXRegisterInit | dis::kFullAdapterInit)) && !force) return CAIL_OK;
  UCHAR revision = 0;
  if (!ReadRevision(c, table, &revision) || revision >= 2) return CAIL_ERR_FAILED;
  return RunRegisterEntries(c, table, kRegisterTableLimit + 1);  // an entry may start at the limit itself
}

ULONG RunRegisterEntries(CAIL_CONTEXT* c, ULONG offset, ULONG limit) {
  for (ULONG s = 0; s < limit;) {
    UCHAR e[10];
    const ULONG n = ReadRomEntry(c, offset + s, e, sizeof e);
    if (n < 2) return CAIL_ERR_FAILED;
    ULONG length = 0;
    switch (RegisterEntry(c, e, n, &length)) {
      case Step::End: return CAIL_OK;
      case Step::Next: s += length; break;
      default: return CAIL_ERR_FAILED;
    }
  }
  return CAIL_ERR_INVALID_CONTEXT;
}

ULONG RunPllEntry(CAIL_CONTEXT* c, const UCHAR* entry, ULONG available, ULONG* length) {
  switch (PllEntry(c, entry, available, length)) {
    case Step::End: return 1;
    case Step::Next: return 0;
    default: return 2;
  }
}

ULONG RunPllTable(CAIL_CONTEXT* c, ULONG table, const CUSTOM_CLOCK* custom) {
  if (c->ulDisable & (dis::kFullAdapterInit | dis::kPllInit)) return 1;
  UCHAR revision = 0;
  if (!ReadRevision(c, table, &revision) || revision > 2) return 0;
  if (custom) {
    PllSet(c, 12, ~kVcoRange, custom->ulRangeWord & kVcoRange);
    if (!(c->aulCaps[3] & Bit(31))) ReadPll(c, 10);
  }
  for (ULONG s = 0; s < kPllTableLimit;) {
    UCHAR e[10];
    const ULONG n = ReadRomEntry(c, table + s, e, revision == 2 ? 10 : 5);
    if (n == 0 || (revision == 2 && n < 2)) return 0;
    if (custom && revision < 2 && e[0] > 0 && e[0] < 0x40 && n >= 5) HoldBackRomClock(e, *custom);
    ULONG length = 0;
    const Step step = revision == 2 ? RegisterEntry(c, e, n, &length) : PllEntry(c, e, n, &length);
    if (step == Step::End) {
      if (custom) WriteReg(c, ((c->aulCaps[3] & Bit(31)) || (c->aulCaps[2] & Bit(21))) ? 94 : 81, 0);
      return 1;
    }
    if (step != Step::Next) return 0;
    s += length;
  }
  return 0;
}

ULONG RunExtendedBlockList(CAIL_CONTEXT* c) {
  const ULONG list = LegacyHeaderWord(c, hdr::kExtendedBlocks);
  if (!list) return CAIL_OK;
  UCHAR head[4];
  if (ReadRom(c, head, list, sizeof head)) return CAIL_ERR_FAILED;
  if (head[0] <= 1) return CAIL_OK;
  ULONG at = list + 4;
  for (ULONG block = 0; block < head[3]; ++block) {
    UCHAR bh[6];
    if (ReadRom(c, bh, at, sizeof bh)) return CAIL_ERR_FAILED;
    at += sizeof bh;
    bool lost = false;
    if (ULONG r = RunExtendedEntries(c, &at, bh[5] & 0x80, bh[2], bh[3], &lost)) return r;
    if (lost) break;  // the blocks behind it cannot be found
  }
  return CAIL_OK;
}

ULONG RunExtendedTable(CAIL_CONTEXT* c) {
  const ULONG table = LegacyHeaderWord(c, hdr::kExtendedTable);
  if (!table) return CAIL_OK;
  UCHAR head[4];
  if (ReadRom(c, head, table, sizeof head)) return CAIL_ERR_FAILED;
  ULONG at = table + 4;
  bool lost = false;
  return RunExtendedEntries(c, &at, true, head[2], head[3], &lost);
}

ULONG RunSecondApertureTable(CAIL_CONTEXT* c) {
  const ULONG table = LegacyHeaderWord(c, hdr::kSecondApertureTable);
  if (!table) return CAIL_ERR_FAILED;
  for (ULONG s = 0; s <= kSecondApertureLimit;) {
    UCHAR e[10];
    const ULONG n = ReadRomEntry(c, table + s, e, sizeof e);
    if (n < 2) return CAIL_ERR_FAILED;
    const ULONG w = Get16(e);
    if (w == 0) return CAIL_OK;
    if (w & 3) return CAIL_ERR_FAILED;
    const ULONG index = (w >> 2) & 0x7FF, length = (w & Bit(14)) ? 10 : 6;
    if (length > n) return CAIL_ERR_FAILED;
    if (length == 6)
      WriteReg2(c, index, Get32(e + 2));
    else
      WriteReg2(c, index, (ReadReg2(c, index) & Get32(e + 2)) | Get32(e + 6));
    s += length;
  }
  return CAIL_ERR_FAILED;
}

// The I2C init record's list: {revision, -, transfer count, -} then transfers of an 11-byte header
// (total length, engine kind, flag byte, -, -, -, flag dword, first byte) and their data.
ULONG RunI2cInitRecord(CAIL_CONTEXT* c) {
  if (c->ulDisable & dis::kFullAdapterInit) return CAIL_OK;
  const ULONG record = LegacyHeaderWord(c, hdr::kI2cInit);
  if (!record) return CAIL_OK;
  UCHAR r[30];
  if (ReadRom(c, r, record, sizeof r)) return CAIL_ERR_FAILED;
  if (r[0] <= 7 || r[1] < 30) return CAIL_OK;
  const ULONG list = Get16(r + 28);
  UCHAR head[4];
  if (!list || ReadRom(c, head, list, sizeof head)) return CAIL_ERR_FAILED;
  if (head[0] < 2) return CAIL_ERR_FAILED;
  ULONG at = list + 4;
  for (ULONG t = 0; t < head[2]; ++t) {
    UCHAR th[11];
    if (ReadRom(c, th, at, sizeof th) || th[0] < sizeof th) return CAIL_ERR_FAILED;
    const ULONG length = th[0] - ULONG(sizeof th);
    PVOID data = nullptr;
    if (length) {
      if (!(data = AllocMemory(c, length, 8))) return CAIL_ERR_FAILED;
      if (ReadRom(c, data, at + sizeof th, length)) {
        FreeMemory(c, data);
        return CAIL_ERR_FAILED;
      }
    }
    WriteRomI2c(c, th[1], th[10], static_cast<const UCHAR*>(data), length, th[2], Get32(th + 6));
    FreeMemory(c, data);
    at += th[0];
  }
  return CAIL_OK;
}

ULONG WriteRomI2c(CAIL_CONTEXT* c, ULONG kind, UCHAR first, const UCHAR* data, ULONG length, ULONG flag1,
                  ULONG flag2) {
  // The count field of the mode register has four bits and the engine queues the first byte and 15 more:
  // a longer transfer would spill into the neighbouring mode bits and overrun the queue.
  if (length > kI2cMaxData) return CAIL_ERR_FAILED;
  const ULONG* caps = c->aulCaps;
  if (((caps[3] & Bit(8)) || (caps[4] & Bit(2))) && (caps[1] & Bit(14))) kind = 5;
  ULONG control, mode, dataReg;
  ULONG portMask = 0, portShift = 0, port = 0;
  if (kind >= 2 && kind <= 4) {
    control = 184, mode = 185, dataReg = 186;
    port = kind - 2;
    if ((caps[3] & (Bit(10) | Bit(25) | Bit(26))) || (caps[4] & (Bit(20) | Bit(26)))) {
      portMask = 0x18, portShift = 3;
    } else if ((caps[3] & Bit(8)) || (caps[4] & Bit(2)) || (caps[2] & Bit(23))) {
      portMask = 0x10, portShift = 4;
      if (port > 1) return CAIL_ERR_FAILED;
    }
  } else if (kind == 5 || kind == 6) {
    if (kind == 6) {
      if (!flag1 || !flag2) return CAIL_ERR_FAILED;
      WriteReg(c, 106, 0);
      WriteReg(c, 108, 0);
      WriteReg(c, 107, 0);
    }
    control = 36, mode = 37, dataReg = 38;
  } else {
    return CAIL_ERR_FAILED;
  }
  if (length && !data) return CAIL_ERR_FAILED;

  ULONG prescale = Param(c, CAIL_PARAM_DEFAULT_MEMORY_CLOCK) * 10 / 10000;
  if (prescale == 0) prescale = 1;
  ULONG cv = (ReadReg(c, control) & 0xF8D8) | ((prescale & 0xFF) << 24) | 0xFF0327;
  if (portMask) cv = (cv & ~portMask) | (port << portShift);
  WriteReg(c, control, cv);
  WriteReg(c, mode, length | (ReadReg(c, mode) & ~0x6Fu) | 0xFF020010u);
  WriteReg(c, dataReg, first);
  for (ULONG i = 0; i < length; ++i) WriteReg(c, dataReg, data[i]);
  WriteReg(c, control, ReadReg(c, control) | Bit(12));
  for (ULONG i = 0; i < kI2cPolls; ++i) {
    Stall(c, 2000);
    if ((ReadReg(c, control) & 7) == 1) break;
  }
  WriteReg(c, mode, ReadReg(c, mode) & ~Bit(17));
  WriteReg(c, control, ReadReg(c, control) | 7);
  return CAIL_OK;
}

}  // namespace cail
