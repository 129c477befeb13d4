// The segment heap. Offsets and sizes are 32-bit; every address computation is done in 64 bits, and a
// start that would not fit the segment's 32-bit range does not fit.
#include "cmm_heap.h"

#include <algorithm>
#include <initializer_list>

namespace {

// ---- lists ----

void HeapUnlink(CMM_BLOCK_LIST* l, CMM_BLOCK* b) {
  (b->pPrev ? b->pPrev->pNext : l->pFirst) = b->pNext;
  (b->pNext ? b->pNext->pPrev : l->pLast) = b->pPrev;
  b->pNext = b->pPrev = nullptr;
  --l->ulCount;
  // Subtracts the size as it is now, so code that resizes a linked block must correct the list's
  // byte total itself.
  l->ulBytes -= b->ulSize;
}

// Links b in before `before` (at the end when null); counts it.
void LinkBefore(CMM_BLOCK_LIST* l, CMM_BLOCK* b, CMM_BLOCK* before) {
  b->pNext = before;
  b->pPrev = before ? before->pPrev : l->pLast;
  (b->pPrev ? b->pPrev->pNext : l->pFirst) = b;
  (before ? before->pPrev : l->pLast) = b;
  ++l->ulCount;
  l->ulBytes += b->ulSize;
}

// A null `after` means the front of the list, the mirror of LinkBefore, where null means the end.
void LinkAfter(CMM_BLOCK_LIST* l, CMM_BLOCK* b, CMM_BLOCK* after) { LinkBefore(l, b, after ? after->pNext : l->pFirst); }

void HeapPushFront(CMM_BLOCK_LIST* l, CMM_BLOCK* b) { LinkBefore(l, b, l->pFirst); }

void UnlinkBin(CMM_BIN_LIST* l, CMM_FREE_BIN* b) {
  (b->pPrev ? b->pPrev->pNext : l->pFirst) = b->pNext;
  (b->pNext ? b->pNext->pPrev : l->pLast) = b->pPrev;
  b->pNext = b->pPrev = nullptr;
  --l->ulCount;
}

void LinkBinAfter(CMM_BIN_LIST* l, CMM_FREE_BIN* b, CMM_FREE_BIN* after) {
  CMM_FREE_BIN* before = after ? after->pNext : l->pFirst;
  b->pNext = before;
  b->pPrev = after;
  (after ? after->pNext : l->pFirst) = b;
  (before ? before->pPrev : l->pLast) = b;
  ++l->ulCount;
}

// ---- sizes and alignment ----

// The size a request takes: rounded to 32 unless `exact`; 0 for a request of 0 or one that cannot be
// rounded within 32 bits.
ULONG Rounded(ULONG ulSize, bool exact) {
  if (ulSize == 0) return 0;
  if (exact) return ulSize;
  // 33 becomes 64; 0xFFFFFFE1 would become 2^32 and so yields 0.
  ULONGLONG n = (static_cast<ULONGLONG>(ulSize) + CMM_HEAP_GRANULE - 1) & ~static_cast<ULONGLONG>(CMM_HEAP_GRANULE - 1);
  return n > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(n);
}

// A start address x is acceptable when x % a == r, which is possible only for r below a.
struct Align {
  ULONGLONG a;
  ULONGLONG r;
  bool valid;
};

Align AlignOf(const CMM_ALIGNMENT* p) {
  // No alignment is expressed as modulus 1, so the arithmetic needs no special case and never
  // divides by 0.
  if (!p || p->ulAlignment == 0) return {1, 0, true};
  return {p->ulAlignment, p->ulRemainder, p->ulRemainder < p->ulAlignment};
}

// The address that alignment is measured from; block offsets are added to it.
ULONGLONG BaseOf(const CMM_SEGMENT* s) {
  return s->bAlignOnCardAddress ? s->ulCardAddress : reinterpret_cast<ULONG_PTR>(s->pucKernelAddress);
}

// A block {o, sz} (maybe clipped) offers a start for n bytes. Fails when the start lies outside it.
bool FitStart(ULONGLONG z, ULONG o, ULONG sz, ULONG n, Align al, bool bottom_up, ULONG* start) {
  if (!al.valid || sz < n) return false;
  ULONGLONG x;
  if (bottom_up) {
    ULONGLONG base = z + o;
    // Lowest matching address at or above the base. With a = 0x1000 and r = 0x20, base 0x1010
    // gives 0x1020, while 0x1030 is already past it and gives 0x2020.
    x = al.a * (base / al.a) + al.r;
    if (base % al.a > al.r) x += al.a;
  } else {
    ULONGLONG e = z + o + sz - n;  // the highest start
    ULONGLONG q = e / al.a;
    // Highest matching address not above e. With a = 0x1000, e = 0x3800 gives 0x3000 for r = 0,
    // but 0x2900 for r = 0x900, because 0x3900 would be too high.
    if (e % al.a < al.r) {
      if (q == 0) return false;
      --q;
    }
    x = al.a * q + al.r;
  }
  // Rounding down can land below the block, which then has no fitting start.
  if (x < z + o) return false;
  ULONGLONG st = x - z;
  ULONGLONG gap = st - o;
  // Rounding up can use up the room. The gap is compared with sz first so that the subtraction
  // cannot wrap.
  if (gap > sz || sz - gap < n) return false;
  *start = static_cast<ULONG>(st);
  return true;
}

// The part of block b inside the window, as {offset, size}; false when nothing of it is.
bool Clip(const CMM_SEGMENT* s, const CMM_BLOCK* b, const CMM_WINDOW* w, ULONG* o, ULONG* sz) {
  *o = b->ulOffset;
  *sz = b->ulSize;
  if (!w) return true;
  // Windows are in card addresses, whichever base the alignment uses.
  ULONGLONG p = static_cast<ULONGLONG>(s->ulCardAddress) + b->ulOffset;
  if (p + b->ulSize < w->ulLow || p > w->ulHigh) return false;
  if (p < w->ulLow) {
    ULONGLONG cut = w->ulLow - p;
    if (cut > *sz) return false;
    *o += static_cast<ULONG>(cut);
    *sz -= static_cast<ULONG>(cut);
    p = w->ulLow;
  }
  // ulHigh acts as an exclusive end. At card address 0, block {0x1000, size 0x3000} in window
  // 0x2000 to 0x3800 becomes {0x2000, size 0x1800}.
  if (p + *sz > w->ulHigh) {
    ULONGLONG cut = p + *sz - w->ulHigh;
    if (cut > *sz) return false;
    *sz -= static_cast<ULONG>(cut);
  }
  return true;
}

// Takes n bytes of free block b at start: splits off the front gap and the tail, moves the block to
// the used list. Fails, leaving the heap as it was, when a split record cannot be had.
bool Take(CMM_SEGMENT* s, CMM_BLOCK* b, ULONG start, ULONG n) {
  CMM_BLOCK_LIST* fl = &s->FreeList;
  CMM_BLOCK* front = nullptr;
  // For block {0, size 0x100}, start 0x40 and n 0x20, the front record becomes {0, 0x40}, the tail
  // {0x60, 0xA0}, and b itself ends as {0x40, 0x20}.
  ULONG gap = start - b->ulOffset;
  if (gap) {
    front = s->pManager->TakeBlock();
    if (!front) return false;
    *front = CMM_BLOCK{nullptr, nullptr, gap, b->ulOffset, 0};
    // The gap's bytes move from b to the new record: the list's byte total stays.
    b->ulOffset = start;
    b->ulSize -= gap;
    fl->ulBytes -= gap;
    LinkBefore(fl, front, b);
  }
  if (b->ulSize > n) {
    CMM_BLOCK* tail = s->pManager->TakeBlock();
    if (!tail) {
      if (front) {
        // Undo the front split.
        HeapUnlink(fl, front);
        b->ulOffset = front->ulOffset;
        b->ulSize += front->ulSize;
        fl->ulBytes += front->ulSize;
        s->pManager->GiveBlock(front);
      }
      return false;
    }
    *tail = CMM_BLOCK{nullptr, nullptr, b->ulSize - n, start + n, 0};
    b->ulSize = n;
    // LinkAfter adds the tail's bytes again, so they come off here first.
    fl->ulBytes -= tail->ulSize;
    LinkAfter(fl, tail, b);
  }
  HeapUnlink(fl, b);
  HeapPushFront(&s->UsedList, b);
  return true;
}

// Walks up from the lowest free block or down from the highest and takes the first that fits. On
// success the returned record is already on the used list.
CMM_BLOCK* FirstFit(CMM_SEGMENT* s, ULONG n, const CMM_ALIGNMENT* pAlignment, bool bottom_up, const CMM_WINDOW* w) {
  Align al = AlignOf(pAlignment);
  if (!al.valid) return nullptr;
  ULONGLONG z = BaseOf(s);
  CMM_BLOCK* b = bottom_up ? s->FreeList.pFirst : s->FreeList.pLast;
  for (; b; b = bottom_up ? b->pNext : b->pPrev) {
    if (b->ulSize < n) continue;
    ULONG o, sz, start;
    if (!Clip(s, b, w, &o, &sz) || sz < n) continue;
    if (!FitStart(z, o, sz, n, al, bottom_up, &start)) continue;
    // A failed split ends the search; later blocks are not tried.
    return Take(s, b, start, n) ? b : nullptr;
  }
  return nullptr;
}

}  // namespace

// The high parts decide and the low parts only break ties, so {1, 0} is later than {0,
// 0xFFFFFFFF}.
int CMM_CompareStamps(CMM_STAMP a, CMM_STAMP b) {
  if (a.lHigh != b.lHigh) return a.lHigh < b.lHigh ? -1 : 1;
  if (a.ulLow != b.ulLow) return a.ulLow < b.ulLow ? -1 : 1;
  return 0;
}

// The segment's pManager and ulSize must be set beforehand. The whole segment starts as one free
// block at offset 0.
void CMM_HeapInit(CMM_POOL* pPool, ULONG ulKind, CMM_SEGMENT* pSegment) {
  CMM_SEGMENT* s = pSegment;
  s->pPool = pPool;
  s->ulKind = ulKind;
  s->bAlignOnCardAddress = (ulKind <= 5 || ulKind == 9) ? 1 : 0;
  s->FreeList = CMM_BLOCK_LIST{nullptr, nullptr, 0, s->pManager, 0};
  s->UsedList = CMM_BLOCK_LIST{nullptr, nullptr, 0, s->pManager, 0};
  s->BinList = CMM_BIN_LIST{nullptr, nullptr, 0, s->pManager, 0};
  if (s->ulSize == 0) return;
  CMM_BLOCK* b = s->pManager->TakeBlock();
  // Without a record the free list stays at 0 bytes, so every allocation is refused.
  if (!b) return;
  *b = CMM_BLOCK{nullptr, nullptr, s->ulSize, 0, 0};
  HeapPushFront(&s->FreeList, b);
}

ULONG_PTR CMM_HeapAllocAligned(ULONG ulSize, CMM_SEGMENT* pSegment, const CMM_ALIGNMENT* pAlignment,
                               CMM_BLOCK** ppBlock) {
  // Cleared first, so the caller sees null on each failing path.
  if (ppBlock) *ppBlock = nullptr;
  if (ulSize == 0 || ulSize > pSegment->FreeList.ulBytes) return 0;
  ULONG n = Rounded(ulSize, pSegment->bExactSizes);
  if (n == 0) return 0;
  CMM_BLOCK* b = FirstFit(pSegment, n, pAlignment, true, nullptr);
  if (!b) return 0;
  if (ppBlock) *ppBlock = b;
  return reinterpret_cast<ULONG_PTR>(pSegment->pucKernelAddress) + b->ulOffset;
}

CMM_BLOCK* CMM_HeapAlloc(ULONG ulSize, CMM_SEGMENT* pSegment, BOOL bBottomUp, const CMM_ALIGNMENT* pAlignment,
                         const CMM_WINDOW* pWindow) {
  if (ulSize == 0) return nullptr;
  if (pWindow && pWindow->ulHigh < pWindow->ulLow) return nullptr;
  // A window exactly as wide as the request allows no rounding: 48 bytes would become 64 and never
  // fit a 48-byte window.
  bool exact_window = pWindow && pWindow->ulHigh - pWindow->ulLow == ulSize;
  ULONG n = Rounded(ulSize, pSegment->bExactSizes || exact_window);
  // The free total is only an upper bound. Passing this test does not promise a single block large
  // enough.
  if (n == 0 || n > pSegment->FreeList.ulBytes) return nullptr;
  return FirstFit(pSegment, n, pAlignment, bBottomUp != FALSE, pWindow);
}

// Takes the lowest block that is large enough, with no alignment or window, so a split needs at
// most a tail record.
CMM_BLOCK* CMM_HeapAllocSmall(ULONG ulSize, CMM_SEGMENT* pSegment) {
  CMM_SEGMENT* s = pSegment;
  ULONG n = Rounded(ulSize, s->bExactSizes);
  if (n == 0 || n > s->FreeList.ulBytes) return nullptr;
  for (CMM_BLOCK* b = s->FreeList.pFirst; b; b = b->pNext) {
    if (b->ulSize < n) continue;
    // For n = 64, a 96-byte block goes out whole and a 128-byte one is split. The caller must
    // therefore read the size from the block, not from its request.
    if (b->ulSize > static_cast<ULONGLONG>(n) + CMM_HEAP_GRANULE) {
      CMM_BLOCK* tail = s->pManager->TakeBlock();
      if (!tail) return nullptr;
      *tail = CMM_BLOCK{nullptr, nullptr, b->ulSize - n, b->ulOffset + n, 0};
      b->ulSize = n;
      s->FreeList.ulBytes -= tail->ulSize;
      LinkAfter(&s->FreeList, tail, b);
    }
    // A block that would leave 32 bytes or fewer goes out whole.
    HeapUnlink(&s->FreeList, b);
    HeapPushFront(&s->UsedList, b);
    return b;
  }
  return nullptr;
}

// Inserts by offset and merges with touching neighbours. The block must already be off its former
// list. Its own record survives the merges and the neighbours' records are given back, so pointers
// to those go stale.
void CMM_HeapFree(CMM_BLOCK* pBlock, CMM_BLOCK_LIST* pFreeList) {
  CMM_BLOCK* b = pBlock;
  CMM_BLOCK_LIST* l = pFreeList;
  b->flFlags = 0;
  // Search from the nearer end.
  if (l->ulCount >= 2 &&
      b->ulOffset > (static_cast<ULONGLONG>(l->pFirst->ulOffset) + l->pLast->ulOffset) / 2) {
    CMM_BLOCK* p = l->pLast;
    while (p && p->ulOffset > b->ulOffset) p = p->pPrev;
    LinkAfter(l, b, p);
  } else {
    CMM_BLOCK* n = l->pFirst;
    while (n && n->ulOffset < b->ulOffset) n = n->pNext;
    LinkBefore(l, b, n);
  }
  if (CMM_BLOCK* p = b->pPrev; p && p->ulOffset + static_cast<ULONGLONG>(p->ulSize) == b->ulOffset) {
    HeapUnlink(l, p);
    b->ulOffset = p->ulOffset;
    b->ulSize += p->ulSize;
    // Unlinking took the neighbour's bytes off the total, but they live on in b, so they are added
    // back.
    l->ulBytes += p->ulSize;
    l->pManager->GiveBlock(p);
  }
  // Freeing {32, size 32} between {0, size 32} and {64, size 32} leaves one block {0, size 96}.
  if (CMM_BLOCK* n = b->pNext; n && b->ulOffset + static_cast<ULONGLONG>(b->ulSize) == n->ulOffset) {
    HeapUnlink(l, n);
    b->ulSize += n->ulSize;
    l->ulBytes += n->ulSize;
    l->pManager->GiveBlock(n);
  }
}

void CMM_HeapFreeUsed(CMM_BLOCK* pBlock, CMM_SEGMENT* pSegment) {
  HeapUnlink(&pSegment->UsedList, pBlock);
  CMM_HeapFree(pBlock, &pSegment->FreeList);
}

void CMM_HeapDeferFree(CMM_BLOCK* pBlock, CMM_SEGMENT* pSegment, UCHAR ucFlag, CMM_STAMP Stamp) {
  // Bins link blocks through the same pNext and pPrev, so the block has to leave the used list
  // first.
  HeapUnlink(&pSegment->UsedList, pBlock);
  if (!CMM_HeapAddToBin(&pSegment->BinList, pBlock, ucFlag, Stamp)) CMM_HeapFree(pBlock, &pSegment->FreeList);
}

// Bins are kept in ascending stamp order, one for each stamp and flag pair. On FALSE the block is
// on no list and remains the caller's to place.
BOOL CMM_HeapAddToBin(CMM_BIN_LIST* pBins, CMM_BLOCK* pBlock, UCHAR ucFlag, CMM_STAMP Stamp) {
  CMM_FREE_BIN* p = pBins->pLast;
  CMM_FREE_BIN* bin = nullptr;
  for (; p; p = p->pPrev) {
    int c = CMM_CompareStamps(p->Stamp, Stamp);
    // Everything further down is earlier still, so no match can follow. A new bin goes right after
    // p, or to the front when p is null.
    if (c < 0) break;
    if (c == 0 && p->ucFlag == ucFlag) {
      bin = p;
      break;
    }
  }
  if (!bin) {
    bin = pBins->pManager->TakeBin();
    if (!bin) return FALSE;
    *bin = CMM_FREE_BIN{};
    bin->pManager = pBins->pManager;
    bin->Blocks.pManager = pBins->pManager;
    bin->Stamp = Stamp;
    bin->ucFlag = ucFlag;
    LinkBinAfter(pBins, bin, p);
  }
  // Read before the insert, which may merge neighbours into this record: 32 bytes joining a
  // 64-byte neighbour make it 96, yet the bins gain only 32.
  ULONG size = pBlock->ulSize;
  CMM_HeapFree(pBlock, &bin->Blocks);
  pBins->ulBytes += size;
  return TRUE;
}

BOOL CMM_HeapReleaseBins(CMM_SEGMENT* pSegment, CMM_STAMP StampA, CMM_STAMP StampB) {
  CMM_BIN_LIST* l = &pSegment->BinList;
  BOOL any = FALSE;
  for (CMM_FREE_BIN* bin = l->pFirst; bin;) {
    CMM_FREE_BIN* next = bin->pNext;
    // Bins are sorted, so once one is later than both stamps, no following bin can be due.
    if (CMM_CompareStamps(bin->Stamp, StampA) > 0 && CMM_CompareStamps(bin->Stamp, StampB) > 0) break;
    // Flag 0 is judged by StampA and flag 1 by StampB. With A = 10 and B = 5, a bin stamped 7 is
    // released under flag 0 and kept under flag 1.
    bool release = (bin->ucFlag == 0 && CMM_CompareStamps(bin->Stamp, StampA) <= 0) ||
                   (bin->ucFlag == 1 && CMM_CompareStamps(bin->Stamp, StampB) <= 0);
    if (release) {
      l->ulBytes -= bin->Blocks.ulBytes;
      UnlinkBin(l, bin);
      for (CMM_BLOCK* b = bin->Blocks.pFirst; b;) {
        // The successor is saved because CMM_HeapFree relinks b into the segment's free list.
        CMM_BLOCK* nb = b->pNext;
        b->pNext = b->pPrev = nullptr;
        CMM_HeapFree(b, &pSegment->FreeList);
        b = nb;
      }
      l->pManager->GiveBin(bin);
      any = TRUE;
    }
    bin = next;
  }
  return any;
}

ULONG CMM_HeapLargestFit(CMM_SEGMENT* pSegment, const CMM_ALIGNMENT* pAlignment) {
  Align al = AlignOf(pAlignment);
  if (!al.valid) return 0;
  ULONGLONG z = BaseOf(pSegment);
  ULONG best = 0;
  for (CMM_BLOCK* b = pSegment->FreeList.pFirst; b; b = b->pNext) {
    // A block no larger than the best so far cannot beat it, whatever its front gap.
    if (b->ulSize <= best) continue;
    ULONGLONG base = z + b->ulOffset;
    ULONGLONG x = al.a * (base / al.a) + al.r;
    if (base % al.a > al.r) x += al.a;
    // With alignment 0x100, a 0x300-byte block at 0x1080 loses 0x80 in front and offers 0x280.
    ULONGLONG gap = x - base;
    if (gap >= b->ulSize) continue;
    // A larger block can offer less than the best so far once its front gap is taken off.
    best = std::max(best, b->ulSize - static_cast<ULONG>(gap));
  }
  return best;
}

// Claims the whole highest free block, whatever its size, or returns null when the segment's end
// is in use. The last list entry is the highest because the free list is sorted by offset.
CMM_BLOCK* CMM_HeapClaimTop(CMM_SEGMENT* pSegment) {
  CMM_BLOCK* last = pSegment->FreeList.pLast;
  if (!last || static_cast<ULONGLONG>(last->ulOffset) + last->ulSize != pSegment->ulSize) return nullptr;
  HeapUnlink(&pSegment->FreeList, last);
  HeapPushFront(&pSegment->UsedList, last);
  return last;
}

void CMM_HeapEmpty(CMM_SEGMENT* pSegment) {
  for (CMM_BLOCK_LIST* l : {&pSegment->UsedList, &pSegment->FreeList}) {
    for (CMM_BLOCK* b = l->pFirst; b;) {
      // The link is read before the record goes back to the manager, after which it must not be
      // touched.
      CMM_BLOCK* nb = b->pNext;
      l->pManager->GiveBlock(b);
      b = nb;
    }
    l->pFirst = l->pLast = nullptr;
    l->ulCount = 0;
    l->ulBytes = 0;
  }
}
