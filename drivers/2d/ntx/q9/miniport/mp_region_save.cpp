// The frame buffer across a power transition: the regions the memory manager lists are copied into
// pool by the processor before the chip powers down, and written back after it is powered up again.
#include <algorithm>
#include <cstring>

#include "mp_display.h"
#include "mp_gart.h"
#include "mp_registers.h"
#include "win/mm.h"

namespace {

constexpr ULONG kRegCopySource = 456, kRegCopyDest = 457, kRegCopyLength = 458, kRegCopyStatus = 484;
constexpr ULONG kCopyBusy = 1u << 21;
constexpr ULONG kCopyStart = 0xC0000000;
constexpr ULONG kCopyLengthMask = 0x1FFFFF;
// The copy engine is waited for at most one second of virtual time, each time.
constexpr ULONG kCopyPollUs = 100, kCopyPolls = 10000;

bool CopyEngineIdle(PHW_DEVICE_EXTENSION ext) {
  for (ULONG i = 0; i < kCopyPolls; ++i) {
    if (!(ulMPReadRegister(ext, kRegCopyStatus) & kCopyBusy)) return true;
    VideoPortStallExecution(kCopyPollUs);
  }
  return false;
}

// The memory manager's list, when it hands over a whole one. Its entries are walked one by one, as
// many as it names.
MP_REGION_SAVE_LIST* List(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared || !ext->pShared->pvRegionSaveList) return nullptr;
  auto* list = static_cast<MP_REGION_SAVE_LIST*>(ext->pShared->pvRegionSaveList);
  if (list->ulSize != MP_REGION_SAVE_LIST_SIZE || !list->pEntries) return nullptr;
  return list;
}

// A region the processor reaches: inside the mapped part of the frame buffer.
bool InMapping(PHW_DEVICE_EXTENSION ext, const MP_REGION_SAVE_ENTRY& e) {
  const ULONGLONG end = static_cast<ULONGLONG>(e.ulOffset) + e.ulLength;
  return ext->pvFrameBuffer && e.ulLength && end <= ext->ulMappedFrameBufferLength;
}

// A region the copy engine reaches: anywhere in the local memory, mapped or not, at chip addresses
// that stay inside the chip's 32-bit space.
bool InMemory(PHW_DEVICE_EXTENSION ext, const MP_REGION_SAVE_ENTRY& e) {
  const ULONGLONG end = static_cast<ULONGLONG>(e.ulOffset) + e.ulLength;
  return e.ulLength && end <= ext->ulMemorySize && ext->ullFrameBufferChipBase + end <= 0x100000000ull;
}

bool ByEngine(const MP_REGION_SAVE_ENTRY& e) { return e.ulFlags & MP_REGION_SAVE_BY_ENGINE; }

ULONG FrameBufferChip(PHW_DEVICE_EXTENSION ext, const MP_REGION_SAVE_ENTRY& e) {
  return static_cast<ULONG>(ext->ullFrameBufferChipBase + e.ulOffset);
}

// A copy longer than one transfer of the engine goes in pieces of a page-aligned size below its limit.
constexpr ULONG kCopyPiece = 0x100000;
ULONG CopyByEngine(PHW_DEVICE_EXTENSION ext, ULONG destination, ULONG source, ULONG length) {
  for (ULONG done = 0; done < length;) {
    const ULONG n = std::min(length - done, kCopyPiece);
    if (ULONG r = ulMPEngineCopy(ext, destination + done, source + done, n); r != MP_OK) return r;
    done += n;
  }
  return MP_OK;
}

// Lets go of the block the engine saved into, and of every region's place in it.
void DropSavedBlock(PHW_DEVICE_EXTENSION ext, MP_REGION_SAVE_LIST* list) {
  auto* block = static_cast<MP_MEMORY_BLOCK*>(list->pSavedBlock);
  if (!block) return;
  if (block->ulKind == MP_MEMORY_KIND_PCI_GART)
    bMPFreeVideoBlock(ext, block);
  else
    bMPFreePoolGartBlock(ext, block);
  vMPFreePool(ext, block);
  list->pSavedBlock = nullptr;
  for (ULONG i = 0; i < list->ulCount; ++i)
    if (ByEngine(list->pEntries[i])) list->pEntries[i].ulGartAddress = 0;
}

constexpr ULONG kOwnGartFlags = 13;  // pooled-GART entry flags of the miniport's own blocks

// The regions the engine saves go one after the other into one block of the PCI-GART table (or of
// the pooled GART's cacheable pool). A copy that does not finish drops the whole block: what it holds
// cannot be trusted.
void SaveByEngine(PHW_DEVICE_EXTENSION ext, MP_REGION_SAVE_LIST* list) {
  DropSavedBlock(ext, list);
  if (!list->ulGartTotal) return;
  const ULONGLONG bytes = (static_cast<ULONGLONG>(list->ulGartTotal) + PAGE_SIZE - 1) & ~ULONGLONG(PAGE_SIZE - 1);
  if (bytes > 0xFFFFFFFFull) return;
  auto* block = static_cast<MP_MEMORY_BLOCK*>(pMPAllocPool(ext, MP_POOL_PAGED, sizeof(MP_MEMORY_BLOCK)));
  if (!block) return;
  // With the pooled GART the block comes from its cacheable pool, entered as the miniport's own. The
  // memory manager places its own segments in that pool from its start on, so the block takes the first
  // run of free pages that holds it rather than the pool's first page, which the first segment holds.
  const bool pooled = ext->ulStatusFlags & MP_STATUS_POOLED_GART;
  const ULONG pages = static_cast<ULONG>(bytes / PAGE_SIZE);
  if (pooled ? !bMPAllocPoolGartBlock(ext, static_cast<ULONG>(bytes), ulMPFindPoolGartRun(ext, 0, pages),
                                      kOwnGartFlags, block)
             : !bMPAllocVideoBlock(ext, block, static_cast<ULONG>(bytes), 0)) {
    vMPFreePool(ext, block);
    return;
  }
  list->pSavedBlock = block;
  ULONGLONG used = 0;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    e.ulGartAddress = 0;
    if (!ByEngine(e) || !InMemory(ext, e) || used + e.ulLength > bytes) continue;
    e.ulGartAddress = static_cast<ULONG>(block->ulChipAddress + used);
    used += e.ulLength;
    if (CopyByEngine(ext, e.ulGartAddress, FrameBufferChip(ext, e), e.ulLength) != MP_OK) {
      DropSavedBlock(ext, list);
      return;
    }
  }
}

void RestoreByEngine(PHW_DEVICE_EXTENSION ext, MP_REGION_SAVE_LIST* list) {
  if (!list->pSavedBlock) return;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    const MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (!ByEngine(e) || !e.ulGartAddress || !InMemory(ext, e)) continue;
    if (CopyByEngine(ext, FrameBufferChip(ext, e), e.ulGartAddress, e.ulLength) != MP_OK) break;
  }
  DropSavedBlock(ext, list);
}

// A copy of a region the processor reaches, in paged pool.
void SaveByProcessor(PHW_DEVICE_EXTENSION ext, MP_REGION_SAVE_ENTRY& e) {
  if (!InMapping(ext, e)) return;
  if (e.pvPoolCopy) vMPFreePool(ext, e.pvPoolCopy);
  e.pvPoolCopy = pMPAllocPool(ext, MP_POOL_PAGED, e.ulLength);
  if (e.pvPoolCopy)
    VideoPortMoveMemory(e.pvPoolCopy, static_cast<PUCHAR>(ext->pvFrameBuffer) + e.ulOffset, e.ulLength);
}

// The regions of the memory manager's list: those the processor copies into paged pool, the rest through
// the engine into one GART block. What a power-down saved is kept until the next power-up: a further
// power-down in between (off, then hibernate) finds the memory already emptied and saves nothing again.
void vMPSaveRegions(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulRegionsSaved) return;
  MP_REGION_SAVE_LIST* list = List(ext);
  if (!list) return;
  ext->ulRegionsSaved = 1;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (!ByEngine(e)) SaveByProcessor(ext, e);
  }
  SaveByEngine(ext, list);
  // Without a block for the engine (no GART table, as with "DisableDMA", or no memory for it), or past
  // what the block held, an engine region the processor reaches is saved by the processor: it would
  // otherwise come back empty.
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (ByEngine(e) && !(list->pSavedBlock && e.ulGartAddress)) SaveByProcessor(ext, e);
  }
}

void vMPRestoreRegions(PHW_DEVICE_EXTENSION ext) {
  ext->ulRegionsSaved = 0;
  MP_REGION_SAVE_LIST* list = List(ext);
  if (!list) return;
  RestoreByEngine(ext, list);
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (!e.pvPoolCopy) continue;
    if (InMapping(ext, e))
      VideoPortMoveMemory(static_cast<PUCHAR>(ext->pvFrameBuffer) + e.ulOffset, e.pvPoolCopy, e.ulLength);
    vMPFreePool(ext, e.pvPoolCopy);
    e.pvPoolCopy = nullptr;
  }
}

}  // namespace

extern "C" {

ULONG ulMPEngineCopy(PHW_DEVICE_EXTENSION ext, ULONG destination, ULONG source, ULONG length) {
  if (!ext || !ext->pvRegisters || length > kCopyLengthMask) return MP_BAD_PARAMETER;
  if (!CopyEngineIdle(ext)) return MP_REFUSED;
  vMPWriteRegister(ext, kRegCopySource, source);
  vMPWriteRegister(ext, kRegCopyDest, destination);
  vMPWriteRegister(ext, kRegCopyLength, length + kCopyStart);
  return CopyEngineIdle(ext) ? MP_OK : MP_REFUSED;
}

void vMPMemoryPowerDown(PHW_DEVICE_EXTENSION ext, ULONG) { vMPSaveRegions(ext); }

void vMPMemoryPowerUp(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->aulCaps[2] & MP_CAP2_POOLED_GART)) {
    vMPRestoreAgpAperture(ext);
    vMPWriteHostPath(ext);
  } else if ((ext->ulStatusFlags & MP_STATUS_POOLED_GART) && ext->pShared && ext->pShared->PooledGart.pvTable) {
    // The pooled GART lost its programming with the chip, and a table in the frame buffer (where the
    // memory manager may place it) lost its entries too. It is switched off, the entries of every block
    // the pools gave and of every buffer still locked into it are entered again, and it is programmed and
    // switched on before the engine copies back through it.
    vMPEnablePoolGart(ext, FALSE);
    vMPEnterHeldPoolGartPages(ext);
    vMPEnterLockedPoolGartPages(ext);
    vMPLoadPoolGart(ext);
    vMPEnablePoolGart(ext, TRUE);
  }
  vMPRestoreRegions(ext);
}

}  // extern "C"
