// The library's uses of a command-table ROM: runs on its behalf, the data tables read at initialization,
// the reserved frame-buffer regions, and the tables of the post and the strap test.
#include <cstring>

#include "romvm.h"
#include "romvm_bytes.h"

namespace {

using romvm::Get16;
using romvm::Get32;
using romvm::Inside;

// A field of a data table: it must lie inside both the table's declared size and the image.
bool TableField(const UCHAR* rom, ULONG len, ULONG table, ULONG offset, ULONG bytes, ULONG* value) {
  ULONG size = Get16(rom + table);
  if (!Inside(offset, bytes, size) || !Inside(ULONGLONG(table) + offset, bytes, len)) return false;
  *value = bytes == 2 ? Get16(rom + table + offset) : Get32(rom + table + offset);
  return true;
}

// Runs table `index` with `block` copied into a zeroed scratch area from the allocation service, so the
// parameter spaces of nested calls have room behind the caller's block; the block is copied back.
ULONG RunInScratch(const UCHAR* rom, ULONG len, ULONG index, PVOID block, ULONG block_len,
                   const CAIL_VM_ACCESS* a, const CAIL_VM_LIMITS* limits) {
  if (!a || !a->pfnAllocMemory || !a->pfnFreeMemory) return CAIL_VM_ERR_NO_FRAME;
  if (block_len > CAIL_VM_SCRATCH_SIZE || (block_len && !block)) return CAIL_VM_ERR_BOUNDS;
  PVOID scratch = nullptr;
  if (a->pfnAllocMemory(a->pvContext, CAIL_VM_SCRATCH_SIZE, &scratch, CAIL_VM_FRAME_KIND) || !scratch)
    return CAIL_VM_ERR_NO_FRAME;
  std::memset(scratch, 0, CAIL_VM_SCRATCH_SIZE);
  if (block_len) std::memcpy(scratch, block, block_len);
  ULONG r = ulCailVmRunTable(rom, len, index, static_cast<PUCHAR>(scratch), CAIL_VM_SCRATCH_SIZE, a, limits);
  if (block_len) std::memcpy(block, scratch, block_len);
  a->pfnFreeMemory(a->pvContext, scratch);
  return r;
}

}  // namespace

extern "C" {

ULONG ulCailVmExecuteRequest(const UCHAR* Rom, ULONG RomLength, ULONG Index, PVOID Block, ULONG BlockLength,
                             const CAIL_VM_ACCESS* Access, const CAIL_VM_LIMITS* Limits) {
  if (!Rom || !RomLength) return CAIL_VM_INVALID;
  // The index's low byte selects the table, for the revision check as for the run.
  const ULONG table = Index & 0xFF;
  ULONG revision = 0;
  if (ULONG r = ulCailVmGetTableRevision(Rom, RomLength, table, &revision)) return r;
  ULONG r = RunInScratch(Rom, RomLength, table, Block, BlockLength, Access, Limits);
  return r == CAIL_VM_OK ? CAIL_VM_OK : r == CAIL_VM_ERR_NO_TABLE ? CAIL_VM_TABLE_MISSING : CAIL_VM_FAILED;
}

ULONG ulCailVmReadRomData(const UCHAR* Rom, ULONG RomLength, CAIL_VM_ROM_DATA* Data) {
  if (!Rom || !Data) return CAIL_VM_INVALID;
  *Data = CAIL_VM_ROM_DATA{};
  ULONG header = 0, fw = 0, clock = 0, t = 0;
  if (ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_HEADER, 0, &header)) return CAIL_VM_FAILED;
  Data->ulHeaderSize = Get16(Rom + header);

  if (ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_FB_RESERVED, &t) == CAIL_VM_OK &&
      Rom[t + 3] > 1) {
    // Only the entries that lie inside the image count.
    ULONG size = Get16(Rom + t), count = size >= CAIL_VM_TABLE_HEADER ? (size - CAIL_VM_TABLE_HEADER) / 8 : 0;
    ULONG room = (RomLength - t - CAIL_VM_TABLE_HEADER) / 8;
    Data->ulReservedRegionCount = count < room ? count : room;
  }
  Data->bDataTable2 = ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_CAPS2, &t) == CAIL_VM_OK;

  if (ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_FIRMWARE, &fw) ||
      ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_CLOCK, &clock))
    return CAIL_VM_FAILED;
  // A table shorter than its newest revision gives the fields it holds; the others stay 0.
  TableField(Rom, RomLength, fw, 8, 4, &Data->ulDefaultEngineClock);
  TableField(Rom, RomLength, fw, 12, 4, &Data->ulDefaultMemoryClock);
  TableField(Rom, RomLength, fw, 24, 4, &Data->ulMaxEnginePllOutput);
  TableField(Rom, RomLength, fw, 28, 4, &Data->ulMaxMemoryPllOutput);
  TableField(Rom, RomLength, fw, 72, 2, &Data->ulMaxPixelPllOutput);
  Data->bFirmwareFlags = TableField(Rom, RomLength, fw, 80, 2, &Data->ulFirmwareFlags);
  TableField(Rom, RomLength, fw, 82, 2, &Data->ulReferenceClock);
  TableField(Rom, RomLength, clock, 4, 2, &Data->ulRomClockWord);
  return CAIL_VM_OK;
}

ULONG ulCailVmGetReservedFbRegion(const UCHAR* Rom, ULONG RomLength, ULONG Count, ULONG Index,
                                  ULONG MemorySize, ULONG ApertureSize, PULONG Start, PULONG Size) {
  if (!Start || !Size) return CAIL_VM_INVALID;
  *Start = *Size = 0xFFFFFFFF;
  ULONG t = 0;
  if (Index < Count) {
    ULONG entry = CAIL_VM_TABLE_HEADER + 8 * Index, start = 0, kb = 0;
    if (Index >= 0x10000 || ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_FB_RESERVED, &t) ||
        !TableField(Rom, RomLength, t, entry, 4, &start) || !TableField(Rom, RomLength, t, entry + 4, 2, &kb))
      return CAIL_VM_FAILED;
    *Start = start;
    *Size = kb * 1024;
    return CAIL_VM_OK;
  }
  if (Index == 0 && Count == 0 && MemorySize == ApertureSize && MemorySize >= 4096) {
    *Start = MemorySize - 4096;
    *Size = 4096;
    return CAIL_VM_OK;
  }
  return CAIL_VM_FAILED;
}

ULONG ulCailVmRunPostTables(const UCHAR* Rom, ULONG RomLength, const CAIL_VM_ACCESS* Access,
                            const CAIL_VM_LIMITS* Limits) {
  ULONG fw = 0, clocks[2] = {};
  // Table 0 programs the chip's clocks from these two: a firmware table too short to hold them gives
  // nothing to post with, as an absent one does.
  if (!Rom || ulCailVmFindTable(Rom, RomLength, CAIL_VM_FIND_DATA, CAIL_VM_DATA_FIRMWARE, &fw) ||
      !TableField(Rom, RomLength, fw, 8, 4, &clocks[0]) || !TableField(Rom, RomLength, fw, 12, 4, &clocks[1]))
    return CAIL_VM_FAILED;
  if (ULONG r = RunInScratch(Rom, RomLength, 0, clocks, sizeof clocks, Access, Limits)) return r;
  ULONG word = 0;
  return RunInScratch(Rom, RomLength, 57, &word, sizeof word, Access, Limits);
}

ULONG ulCailVmRunStrapTable(const UCHAR* Rom, ULONG RomLength, const CAIL_VM_ACCESS* Access,
                            const CAIL_VM_LIMITS* Limits, PBOOLEAN ByteZeroClear) {
  UCHAR word[4] = {};
  if (!Rom || !ByteZeroClear) return CAIL_VM_INVALID;
  if (ULONG r = RunInScratch(Rom, RomLength, 58, word, sizeof word, Access, Limits)) return r;
  *ByteZeroClear = word[0] == 0;
  return CAIL_VM_OK;
}

}  // extern "C"
