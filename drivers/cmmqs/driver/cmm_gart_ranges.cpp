/*
 * Hands out runs of 4096-byte pages from one address range, tracked by heap records on two linked
 * lists. The free list stays sorted by address and the in-use list takes new ranges at its front.
 * Taking splits a free range and passes the remainder through the same return path that merges
 * neighbours. The cache must be initialised first.
 */
#include "cmm_gart_ranges.h"

#include <initializer_list>

namespace {

constexpr ULONGLONG kPage = 4096;

void Unlink(CMM_GART_RANGE** ppHead, CMM_GART_RANGE* r) {
  if (r->pPrev) r->pPrev->pNext = r->pNext;
  else *ppHead = r->pNext;
  if (r->pNext) r->pNext->pPrev = r->pPrev;
  r->pNext = r->pPrev = nullptr;
}
void PushFront(CMM_GART_RANGE** ppHead, CMM_GART_RANGE* r) {
  r->pPrev = nullptr;
  r->pNext = *ppHead;
  if (*ppHead) (*ppHead)->pPrev = r;
  *ppHead = r;
}
bool Touches(const CMM_GART_RANGE* a, const CMM_GART_RANGE* b) {
  return ULONGLONG(a->ulAddress) + ULONGLONG(a->ulPages) * kPage == b->ulAddress;
}

}  // namespace

BOOL CMM_InitGartRanges(CMM_GART_RANGES* c, CMM_HEAP_SOURCE* h, ULONG ulAddress, ULONG ulPages) {
  *c = CMM_GART_RANGES{h, nullptr, nullptr};
  // Summed in 64 bits, so a range ending exactly at 4 GB passes: 0xFFFFF000 with 1 page gives
  // 2^32, which is not above the limit.
  if (!h || !ulPages || ULONGLONG(ulAddress) + ULONGLONG(ulPages) * kPage > (1ull << 32)) return FALSE;
  auto* r = static_cast<CMM_GART_RANGE*>(h->TakeZeroed(sizeof(CMM_GART_RANGE)));
  if (!r) return FALSE;
  r->ulAddress = ulAddress;
  r->ulPages = ulPages;
  c->pFree = r;
  return TRUE;
}

CMM_GART_RANGE* CMM_TakeGartRange(CMM_GART_RANGES* c, ULONG ulBytes, PVOID pvOwner) {
  if (!ulBytes || !c->pHeap) return nullptr;
  // Rounds up, then adds the extra page: 4096 bytes take 2 pages, 4097 take 3.
  const ULONGLONG pages = (ULONGLONG(ulBytes) + kPage - 1) / kPage + 1;
  for (CMM_GART_RANGE* r = c->pFree; r; r = r->pNext) {
    if (r->ulPages < pages) continue;
    if (r->ulPages > pages) {
      auto* rest = static_cast<CMM_GART_RANGE*>(c->pHeap->TakeZeroed(sizeof(CMM_GART_RANGE)));
      if (!rest) continue;  // passed over: it cannot be split
      rest->ulAddress = ULONG(r->ulAddress + pages * kPage);
      rest->ulFirstPage = ULONG(r->ulFirstPage + pages);
      rest->ulPages = ULONG(r->ulPages - pages);
      r->ulPages = ULONG(pages);
      // The range must leave the free list before the remainder is returned, or the two would
      // touch and merge again.
      Unlink(&c->pFree, r);
      CMM_ReturnGartRange(c, rest);
    } else {
      Unlink(&c->pFree, r);
    }
    r->pvOwner = pvOwner;
    PushFront(&c->pUsed, r);
    return r;
  }
  return nullptr;
}

// Also accepts a range on neither list, such as a split's remainder. The record may be merged into
// its lower neighbour and given back, so the pointer is dead afterwards.
void CMM_ReturnGartRange(CMM_GART_RANGES* c, CMM_GART_RANGE* r) {
  // A range on the in-use list leaves it first.
  for (CMM_GART_RANGE* u = c->pUsed; u; u = u->pNext)
    if (u == r) {
      Unlink(&c->pUsed, r);
      break;
    }
  r->pvOwner = nullptr;
  r->pvUser = nullptr;
  r->flFlags = 0;
  CMM_GART_RANGE* prev = nullptr;
  CMM_GART_RANGE* next = c->pFree;
  while (next && next->ulAddress < r->ulAddress) {
    prev = next;
    next = next->pNext;
  }
  r->pPrev = prev;
  r->pNext = next;
  if (prev) prev->pNext = r;
  else c->pFree = r;
  if (next) next->pPrev = r;
  // Merging upwards first lets the lower neighbour then absorb both, turning three records into
  // one.
  if (next && Touches(r, next)) {
    r->ulPages += next->ulPages;
    Unlink(&c->pFree, next);
    c->pHeap->Give(next);
  }
  if (prev && Touches(prev, r)) {
    prev->ulPages += r->ulPages;
    Unlink(&c->pFree, r);
    c->pHeap->Give(r);
  }
}

void CMM_FreeGartRanges(CMM_GART_RANGES* c) {
  if (!c->pHeap) return;
  for (CMM_GART_RANGE** l : {&c->pFree, &c->pUsed})
    while (CMM_GART_RANGE* r = *l) {
      Unlink(l, r);
      c->pHeap->Give(r);
    }
}

ULONG CMM_MapResultOfError(ULONG e) {
  switch (e) {
    case 0: return 0;
    case 8: return 113;    // not enough memory
    case 55: return 110;   // device missing
    case 87: return 104;   // invalid parameter
    case 122: return 111;  // buffer too small
    case 234: return 115;  // more data: mapped in part
    default: return 1;
  }
}
