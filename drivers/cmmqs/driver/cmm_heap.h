// The segment heap: divides a pool segment's range into blocks by offset, never touching the memory it
// manages. Free blocks are kept in address order and coalesced; allocation is first fit from the bottom
// or the top with an (alignment, remainder) pair and an optional window of card addresses; freed blocks
// can be held back in bins until the command processor has passed a 64-bit time stamp.
#pragma once

#include "win/types.h"

struct CMM_POOL;
struct CMM_FREE_BIN;

struct CMM_BLOCK {
  CMM_BLOCK* pNext;
  CMM_BLOCK* pPrev;
  ULONG ulSize;
  ULONG ulOffset;  // from the start of the segment
  ULONG flFlags;   // 0 while free; a used block's low 10 bits hold its owner's use code
};

// Where block and bin records come from: the pool manager's per-device record caches.
class CMM_RECORD_CACHE {
 public:
  virtual CMM_BLOCK* TakeBlock() = 0;  // null when no record can be had
  virtual void GiveBlock(CMM_BLOCK* pBlock) = 0;
  virtual CMM_FREE_BIN* TakeBin() = 0;
  virtual void GiveBin(CMM_FREE_BIN* pBin) = 0;

 protected:
  ~CMM_RECORD_CACHE() = default;
};

struct CMM_BLOCK_LIST {
  CMM_BLOCK* pFirst;
  CMM_BLOCK* pLast;
  ULONG ulCount;
  CMM_RECORD_CACHE* pManager;
  ULONG ulBytes;
};

// A time stamp of the command processor, compared as a signed 64-bit number.
struct CMM_STAMP {
  ULONG ulLow;
  LONG lHigh;
};
constexpr CMM_STAMP CMM_STAMP_ALL_RETIRED = {0xFFFFFFFF, 0x7FFFFFFF};

// Which retired stamp releases a bin: 0 stamp A, 1 stamp B.
struct CMM_FREE_BIN {
  CMM_FREE_BIN* pNext;
  CMM_FREE_BIN* pPrev;
  CMM_RECORD_CACHE* pManager;
  CMM_BLOCK_LIST Blocks;
  CMM_STAMP Stamp;
  UCHAR ucFlag;
};

struct CMM_BIN_LIST {
  CMM_FREE_BIN* pFirst;
  CMM_FREE_BIN* pLast;
  ULONG ulCount;
  CMM_RECORD_CACHE* pManager;
  ULONG ulBytes;  // bytes of the blocks held in bins
};

// The heap's view of a pool segment.
struct CMM_SEGMENT {
  CMM_POOL* pPool;
  ULONG ulKind;
  ULONG ulSize;
  ULONG ulCardAddress;
  PUCHAR pucKernelAddress;
  UCHAR bAlignOnCardAddress;  // alignment on card address + offset, else on kernel address + offset
  UCHAR bExactSizes;          // requests are not rounded to 32 bytes
  CMM_RECORD_CACHE* pManager;
  CMM_BLOCK_LIST FreeList;  // ascending offsets
  CMM_BLOCK_LIST UsedList;  // most recently allocated first
  CMM_BIN_LIST BinList;     // ascending stamps
  // The pool's view of the segment.
  CMM_SEGMENT* pNext;
  CMM_SEGMENT* pPrev;
  PUCHAR pucRaw;                 // kind 7: the address the miniport gave (given back on free); list order key
  CMM_SEGMENT* pParent;          // carved segments
  CMM_BLOCK* pParentBlock;
  CMM_BLOCK* pReservationBlock;  // kinds 0, 3-5: the aperture range this segment occupies
  ULONG ulViewCount;             // mapped for a process: never freed
  ULONGLONG ullBusAddress;
  ULONG ulAttribute;
  PVOID pvAuxiliary;
};

// A block whose base address B (card or kernel, plus the offset) has B mod ulAlignment = ulRemainder.
// An alignment of 0 asks for none.
struct CMM_ALIGNMENT {
  ULONG ulAlignment;
  ULONG ulRemainder;
};
// A window of card addresses [ulLow, ulHigh) the block must lie in.
struct CMM_WINDOW {
  ULONG ulLow;
  ULONG ulHigh;
};

constexpr ULONG CMM_HEAP_GRANULE = 32;

// The segment's pool and kind; its manager must be set. One free block covers a segment of non-zero size.
void CMM_HeapInit(CMM_POOL* pPool, ULONG ulKind, CMM_SEGMENT* pSegment);
// Bottom-up first fit with alignment; the kernel address of the block (0 when none) and the block.
ULONG_PTR CMM_HeapAllocAligned(ULONG ulSize, CMM_SEGMENT* pSegment, const CMM_ALIGNMENT* pAlignment,
                               CMM_BLOCK** ppBlock);
CMM_BLOCK* CMM_HeapAlloc(ULONG ulSize, CMM_SEGMENT* pSegment, BOOL bBottomUp, const CMM_ALIGNMENT* pAlignment,
                         const CMM_WINDOW* pWindow);
CMM_BLOCK* CMM_HeapAllocSmall(ULONG ulSize, CMM_SEGMENT* pSegment);
void CMM_HeapFree(CMM_BLOCK* pBlock, CMM_BLOCK_LIST* pFreeList);
void CMM_HeapFreeUsed(CMM_BLOCK* pBlock, CMM_SEGMENT* pSegment);
void CMM_HeapDeferFree(CMM_BLOCK* pBlock, CMM_SEGMENT* pSegment, UCHAR ucFlag, CMM_STAMP Stamp);
BOOL CMM_HeapAddToBin(CMM_BIN_LIST* pBins, CMM_BLOCK* pBlock, UCHAR ucFlag, CMM_STAMP Stamp);
BOOL CMM_HeapReleaseBins(CMM_SEGMENT* pSegment, CMM_STAMP StampA, CMM_STAMP StampB);
ULONG CMM_HeapLargestFit(CMM_SEGMENT* pSegment, const CMM_ALIGNMENT* pAlignment);
CMM_BLOCK* CMM_HeapClaimTop(CMM_SEGMENT* pSegment);
void CMM_HeapEmpty(CMM_SEGMENT* pSegment);

// -1, 0 or 1 as a is older than, equal to or newer than b.
int CMM_CompareStamps(CMM_STAMP a, CMM_STAMP b);
