// The pool manager: pools by kind, their growth, trim and teardown, the record caches.
#include "cmm_pools.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmm_device.h"
#include "qs_wait.h"

namespace {

constexpr const char* kNames[CMM_POOL_KINDS] = {"AGP",          "Frame Buffer",  "Invisible Frame Buffer",
                                                "GART USWC",    "PCI GART",      "GART Cacheable",
                                                "Non-Pageable", "Pageable",      "Shared Pageable",
                                                "Zmask, HiZ, Cmask"};
constexpr ULONG kChunkLink = 16;  // the link word, padded so the records stay aligned
constexpr ULONGLONG kMaxChunk = 16ull << 20;
constexpr ULONG kNonPagedStep = 0x2000;
constexpr ULONG kApertureAlignment = 4096;
constexpr ULONG kRawAlignment = 32;

const CMM_HANDLES* Handles(const CMM_POOL_MANAGER* m) {
  return m->pDevice && m->pDevice->bHandles ? &m->pDevice->Handles : nullptr;
}

// x rounded up to a multiple of g (g > 0); 0 when it does not fit 32 bits.
ULONG RoundUp(ULONGLONG x, ULONG g) {
  if (g == 0) return static_cast<ULONG>(x);
  const ULONGLONG r = (x + g - 1) / g * g;
  return r > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(r);
}

// ---- record chunks ----

PUCHAR TakeChunk(CMM_POOL_MANAGER* m, ULONGLONG ullBytes) {
  if (ullBytes <= kChunkLink || ullBytes > kMaxChunk) return nullptr;
  auto* p = static_cast<PUCHAR>(CMM_AllocSystemBlock(Handles(m), static_cast<ULONG>(ullBytes), 1));
  if (!p) return nullptr;
  *reinterpret_cast<PVOID*>(p) = m->pvChunks;
  m->pvChunks = p;
  return p + kChunkLink;
}

BOOL FillBlocks(CMM_POOL_MANAGER* m) {
  const ULONGLONG bytes = 4ull * m->ulGranule;
  PUCHAR p = TakeChunk(m, bytes);
  if (!p) return FALSE;
  const ULONGLONG n = (bytes - kChunkLink) / sizeof(CMM_BLOCK);
  auto* b = reinterpret_cast<CMM_BLOCK*>(p);
  for (ULONGLONG i = 0; i < n; ++i) m->GiveBlock(&b[i]);
  return n != 0;
}

BOOL FillBins(CMM_POOL_MANAGER* m) {
  const ULONGLONG bytes = 2ull * m->ulGranule;
  PUCHAR p = TakeChunk(m, bytes);
  if (!p) return FALSE;
  const ULONGLONG n = (bytes - kChunkLink) / sizeof(CMM_FREE_BIN);
  auto* b = reinterpret_cast<CMM_FREE_BIN*>(p);
  for (ULONGLONG i = 0; i < n; ++i) m->GiveBin(&b[i]);
  return n != 0;
}

BOOL FillSegments(CMM_POOL_MANAGER* m) {
  PUCHAR p = TakeChunk(m, kChunkLink + CMM_SEGMENT_RECORDS * sizeof(CMM_SEGMENT));
  if (!p) return FALSE;
  auto* s = reinterpret_cast<CMM_SEGMENT*>(p);
  for (ULONG i = 0; i < CMM_SEGMENT_RECORDS; ++i) {
    s[i].pNext = m->pFreeSegments;
    m->pFreeSegments = &s[i];
    ++m->ulFreeSegments;
  }
  return TRUE;
}

CMM_SEGMENT* TakeSegment(CMM_POOL_MANAGER* m) {
  CMM_SEGMENT* s = m->pFreeSegments;
  if (!s) return nullptr;
  m->pFreeSegments = s->pNext;
  --m->ulFreeSegments;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->pManager = m;
  return s;
}

void GiveSegment(CMM_POOL_MANAGER* m, CMM_SEGMENT* s) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->pNext = m->pFreeSegments;
  m->pFreeSegments = s;
  ++m->ulFreeSegments;
}

// ---- segment lists ----

void Link(CMM_POOL* pool, CMM_SEGMENT* s) {
  CMM_SEGMENT* before = pool->pFirst;
  while (before && !(s->pucRaw && before->pucRaw > s->pucRaw)) before = before->pNext;
  s->pNext = before;
  s->pPrev = before ? before->pPrev : pool->pLast;
  (s->pPrev ? s->pPrev->pNext : pool->pFirst) = s;
  (before ? before->pPrev : pool->pLast) = s;
  ++pool->ulCount;
}

void Unlink(CMM_POOL* pool, CMM_SEGMENT* s) {
  (s->pPrev ? s->pPrev->pNext : pool->pFirst) = s->pNext;
  (s->pNext ? s->pNext->pPrev : pool->pLast) = s->pPrev;
  --pool->ulCount;
}

// Gives every block of the segment (free, used and held in bins) and its bins back to the caches.
void EmptySegment(CMM_SEGMENT* s) {
  CMM_RECORD_CACHE* c = s->pManager;
  for (CMM_FREE_BIN* bin = s->BinList.pFirst; bin;) {
    CMM_FREE_BIN* next = bin->pNext;
    for (CMM_BLOCK* b = bin->Blocks.pFirst; b;) {
      CMM_BLOCK* nb = b->pNext;
      c->GiveBlock(b);
      b = nb;
    }
    c->GiveBin(bin);
    bin = next;
  }
  s->BinList = CMM_BIN_LIST{nullptr, nullptr, 0, c, 0};
  CMM_HeapEmpty(s);
}

// A segment's heap with one free block over its size; FALSE when no block record could be had.
BOOL InitHeap(CMM_POOL* pool, CMM_SEGMENT* s) {
  CMM_HeapInit(pool, pool->ulKind, s);
  return s->ulSize == 0 || s->FreeList.ulCount == 1;
}

void DropSegment(CMM_POOL* pool, CMM_SEGMENT* s) {
  Unlink(pool, s);
  EmptySegment(s);
  GiveSegment(pool->pManager, s);
}

bool IsGart(ULONG k) { return k == CMM_POOL_GART_USWC || k == CMM_POOL_PCI_GART || k == CMM_POOL_GART_CACHEABLE; }
bool HasReservation(ULONG k) { return k == CMM_POOL_AGP || IsGart(k); }

// ---- growth by kind ----

CMM_BLOCK* Reserve(CMM_POOL* pool, ULONG ulSize) {
  if (!pool->pReservation) return nullptr;
  const CMM_ALIGNMENT a{kApertureAlignment, 0};
  return CMM_HeapAlloc(ulSize, pool->pReservation, TRUE, &a, nullptr);
}

void WaitEngineIdle(CMM_POOL_MANAGER* m) {
  QS_STATE* q = m->pDevice ? m->pDevice->pQueue : nullptr;
  if (!q || !QS_MapEntryPresent(&q->Map, QS_MAP_ENGINE_STATUS)) return;
  QS_WAIT_BITS_CLEAR p(q, QS_ENGINE_BUSY, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
  QS_Wait(&p);
}

CMM_SEGMENT* GrowAgp(CMM_POOL* pool, ULONG ulSize) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const ULONG family = m->pDevice ? m->pDevice->ulChipFamily : 0;
  if (family >= 22 && family <= 27) WaitEngineIdle(m);
  CMM_BLOCK* r = Reserve(pool, ulSize);
  if (!r) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  const CMM_AGP_WINDOW w{pool->ulGranule, pool->ulInitial, pool->ullBusAddress, pool->pucKernelAddress};
  const CMM_AGP_RANGE range{r->ulOffset, ulSize};
  CMM_AGP_ANSWER answer{};
  if (!s || !CMM_CommitAgpRange(Handles(m), &w, &range, &answer)) {
    if (s) GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pool->pReservation);
    return nullptr;
  }
  s->ulCardAddress = pool->pReservation->ulCardAddress + r->ulOffset;
  s->ulAttribute = m->ulAgpAttribute;
  s->ulSize = ulSize;
  s->ullBusAddress = answer.ullBusAddress;
  s->pucKernelAddress = static_cast<PUCHAR>(answer.pvKernelAddress);
  s->pReservationBlock = r;
  if (!InitHeap(pool, s)) {
    CMM_ReleaseAgpRange(Handles(m), &w, &range);
    GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pool->pReservation);
    return nullptr;
  }
  Link(pool, s);
  return s;
}

CMM_SEGMENT* GrowGart(CMM_POOL* pool, ULONG ulSize) {
  CMM_POOL_MANAGER* m = pool->pManager;
  CMM_BLOCK* r = Reserve(pool, ulSize);
  if (!r) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  MP_MEMORY_BLOCK b{};
  const ULONG card = pool->pReservation->ulCardAddress + r->ulOffset;
  if (!s || !CMM_AllocGartSegmentAt(Handles(m), pool->ulKind, ulSize, card, &b)) {
    if (s) GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pool->pReservation);
    return nullptr;
  }
  s->ullBusAddress = b.ulBusAddressLow | (static_cast<ULONGLONG>(b.ulBusAddressHigh) << 32);
  s->pucKernelAddress = static_cast<PUCHAR>(b.pvKernelAddress);
  s->ulCardAddress = b.ulChipAddress ? b.ulChipAddress : card;
  s->ulSize = ulSize;
  s->ulAttribute = b.ulForm;
  s->pvAuxiliary = b.pvMdl;
  s->pReservationBlock = r;
  if (!InitHeap(pool, s)) {
    CMM_FreeGartSegment(Handles(m), pool->ulKind, &b);
    GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pool->pReservation);
    return nullptr;
  }
  Link(pool, s);
  return s;
}

CMM_SEGMENT* GrowNonPaged(CMM_POOL* pool, ULONG ulSize) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const ULONG size = RoundUp(ulSize, kNonPagedStep);
  if (!size) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) return nullptr;
  MP_MEMORY_BLOCK b{};
  if (!CMM_AllocNonPagedBlock(Handles(m), size, &b)) {
    GiveSegment(m, s);
    return nullptr;
  }
  s->ulSize = size;
  s->pucKernelAddress = static_cast<PUCHAR>(b.pvKernelAddress);
  s->ulCardAddress = b.ulChipAddress;
  s->ullBusAddress = b.ulBusAddressLow | (static_cast<ULONGLONG>(b.ulBusAddressHigh) << 32);
  s->pvAuxiliary = b.pvMdl;
  s->ulAttribute = b.ulForm;
  if (!InitHeap(pool, s)) {
    CMM_FreeNonPagedBlock(Handles(m), b.pvKernelAddress);
    GiveSegment(m, s);
    return nullptr;
  }
  Link(pool, s);
  pool->ulTotal += size;
  return s;
}

CMM_SEGMENT* GrowPageable(CMM_POOL* pool, ULONG ulSize) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const ULONG size = RoundUp(ulSize, kRawAlignment);
  if (!size || size > 0xFFFFFFFF - (kRawAlignment - 1)) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) return nullptr;
  // 31 bytes more, so that the segment rounded up to 32 stays inside what was given.
  auto* raw = static_cast<PUCHAR>(CMM_AllocSystemBlock(Handles(m), size + kRawAlignment - 1, 0));
  if (!raw) {
    GiveSegment(m, s);
    return nullptr;
  }
  const ULONG_PTR aligned = (reinterpret_cast<ULONG_PTR>(raw) + kRawAlignment - 1) & ~ULONG_PTR{kRawAlignment - 1};
  s->pucRaw = raw;
  s->pucKernelAddress = reinterpret_cast<PUCHAR>(aligned);
  s->ulCardAddress = static_cast<ULONG>(aligned);
  s->ulSize = size;
  if (!InitHeap(pool, s)) {
    CMM_FreeSystemBlock(raw, Handles(m));
    GiveSegment(m, s);
    return nullptr;
  }
  Link(pool, s);
  pool->ulTotal += size;
  return s;
}

CMM_SEGMENT* Grow(CMM_POOL* pool, ULONG ulSize) {
  if (ulSize == 0) return nullptr;
  switch (pool->ulKind) {
    case CMM_POOL_AGP: return GrowAgp(pool, ulSize);
    case CMM_POOL_GART_USWC:
    case CMM_POOL_PCI_GART:
    case CMM_POOL_GART_CACHEABLE: return GrowGart(pool, ulSize);
    case CMM_POOL_NON_PAGEABLE: return GrowNonPaged(pool, ulSize);
    case CMM_POOL_PAGEABLE: return GrowPageable(pool, ulSize);
    default: return nullptr;
  }
}

// ---- freeing a segment by kind ----

BOOL FreeSegment(CMM_POOL* pool, CMM_SEGMENT* s) {
  CMM_POOL_MANAGER* m = pool->pManager;
  if (s->pParent) {
    Unlink(pool, s);
    pool->ulTotal -= std::min(pool->ulTotal, s->ulSize);
    CMM_ReleaseCarvedSegment(s, pool);
    return TRUE;
  }
  switch (pool->ulKind) {
    case CMM_POOL_FB:
    case CMM_POOL_INVISIBLE_FB: break;
    case CMM_POOL_AGP:
      if (s != pool->pFirst || s->pReservationBlock) {
        if (s->pReservationBlock) {
          const CMM_AGP_WINDOW w{pool->ulGranule, pool->ulInitial, pool->ullBusAddress, pool->pucKernelAddress};
          const CMM_AGP_RANGE range{s->pReservationBlock->ulOffset, s->ulSize};
          if (s != pool->pFirst) CMM_ReleaseAgpRange(Handles(m), &w, &range);
          CMM_HeapFreeUsed(s->pReservationBlock, pool->pReservation);
        }
      }
      break;
    case CMM_POOL_GART_USWC:
    case CMM_POOL_PCI_GART:
    case CMM_POOL_GART_CACHEABLE: {
      if (s->ulViewCount) return FALSE;
      MP_MEMORY_BLOCK b{};
      b.ulBusAddressLow = static_cast<ULONG>(s->ullBusAddress);
      b.ulBusAddressHigh = static_cast<ULONG>(s->ullBusAddress >> 32);
      b.pvKernelAddress = s->pucKernelAddress;
      b.pvMdl = s->pvAuxiliary;
      b.ulChipAddress = s->ulCardAddress;
      b.ulLength = s->ulSize;
      b.ulForm = s->ulAttribute;
      if (!CMM_FreeGartSegment(Handles(m), pool->ulKind, &b)) return FALSE;
      if (s->pReservationBlock) CMM_HeapFreeUsed(s->pReservationBlock, pool->pReservation);
      break;
    }
    case CMM_POOL_NON_PAGEABLE:
      // The miniport takes the block back by its kernel address alone.
      if (!CMM_FreeNonPagedBlock(Handles(m), s->pucKernelAddress)) return FALSE;
      pool->ulTotal -= std::min(pool->ulTotal, s->ulSize);
      break;
    case CMM_POOL_PAGEABLE:
      if (s->pucRaw && !CMM_FreeSystemBlock(s->pucRaw, Handles(m))) return FALSE;
      pool->ulTotal -= std::min(pool->ulTotal, s->ulSize);
      break;
    case CMM_POOL_HIZ:
      pool->ulTotal -= std::min(pool->ulTotal, s->ulSize);
      break;
    default: return FALSE;
  }
  DropSegment(pool, s);
  return TRUE;
}

void ReleaseAll(CMM_POOL* pool) {
  for (CMM_SEGMENT* s = pool->pLast; s;) {
    CMM_SEGMENT* prev = s->pPrev;
    EmptySegment(s);
    if (!FreeSegment(pool, s)) DropSegment(pool, s);  // the miniport keeps it; the record goes back
    s = prev;
  }
  if (pool->pReservation) {
    EmptySegment(pool->pReservation);
    GiveSegment(pool->pManager, pool->pReservation);
    pool->pReservation = nullptr;
  }
}

// ---- start ----

void SetSizes(CMM_POOL* pool, ULONG ulInitialOption, ULONG ulStep, ULONG ulGranule) {
  pool->ulGranule = ulGranule;
  if (ulGranule == 0) {
    pool->ulInitial = pool->ulStep = 0;
    return;
  }
  pool->ulStep = RoundUp(ulStep, ulGranule);
  pool->ulInitial = ulInitialOption ? RoundUp(ulInitialOption, ulGranule) : pool->ulStep;
}

// An empty reservation segment; with a total, one free block over the aperture.
BOOL TakeReservation(CMM_POOL* pool, ULONG ulTotal, ULONG ulCardAddress) {
  CMM_SEGMENT* r = TakeSegment(pool->pManager);
  if (!r) return FALSE;
  pool->pReservation = r;
  r->ulSize = ulTotal;
  r->ulCardAddress = ulCardAddress;
  return InitHeap(pool, r);
}

BOOL InitAgp(CMM_POOL* pool, const MP_MEMORY_LAYOUT* l) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const CMM_OPTION_VALUES& o = m->pDevice->Options;
  pool->ulTotal = l->ulAgpUsableSize;
  ULONG step = o.ulAgpStep;
  if (pool->ulTotal <= 0x2000000) step = std::min(step, 0x400000u);
  const ULONGLONG granule = static_cast<ULONGLONG>(o.ulCommitMultiplier) * m->ulGranule;
  SetSizes(pool, 0, step, granule > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(granule));
  const ULONGLONG initial = static_cast<ULONGLONG>(l->ulAgpCommittedPages) * m->ulGranule;
  pool->ulInitial = initial > pool->ulTotal ? pool->ulTotal : static_cast<ULONG>(initial);
  const MP_MEMORY_BLOCK& d = l->aBlocks[MP_MEMORY_KIND_AGP];
  if (!TakeReservation(pool, 0, 0)) return FALSE;
  if (pool->ulTotal == 0) return TRUE;
  pool->ullBusAddress = d.ulBusAddressLow | (static_cast<ULONGLONG>(d.ulBusAddressHigh) << 32);
  pool->pucKernelAddress = static_cast<PUCHAR>(d.pvKernelAddress);
  pool->ulCardAddress = d.ulChipAddress;
  CMM_SEGMENT* r = pool->pReservation;
  r->ulSize = std::min(pool->ulTotal, d.ulLength ? d.ulLength : pool->ulTotal);
  r->ulCardAddress = d.ulChipAddress;
  r->pucKernelAddress = pool->pucKernelAddress;
  r->ullBusAddress = pool->ullBusAddress;
  r->ulAttribute = d.ulForm;
  r->pvAuxiliary = d.pvMdl;
  if (!InitHeap(pool, r)) return FALSE;
  m->ulAgpAttribute = d.ulForm;
  if (pool->ulInitial == 0) return TRUE;
  CMM_BLOCK* b = Reserve(pool, pool->ulInitial);
  CMM_SEGMENT* s = b ? TakeSegment(m) : nullptr;
  if (!s) return b != nullptr ? FALSE : TRUE;
  s->ullBusAddress = pool->ullBusAddress;
  s->pucKernelAddress = pool->pucKernelAddress;
  s->ulCardAddress = d.ulChipAddress;
  s->ulAttribute = d.ulForm;
  s->pvAuxiliary = d.pvMdl;
  s->ulSize = pool->ulInitial;
  s->pReservationBlock = b;
  if (!InitHeap(pool, s)) return FALSE;
  Link(pool, s);
  return TRUE;
}

BOOL InitFrameBuffer(CMM_POOL* pool, const MP_MEMORY_BLOCK& d) {
  pool->ulTotal = d.ulLength;
  SetSizes(pool, 0, 0, 0);
  pool->ullBusAddress = d.ulBusAddressLow | (static_cast<ULONGLONG>(d.ulBusAddressHigh) << 32);
  pool->pucKernelAddress = static_cast<PUCHAR>(d.pvKernelAddress);
  pool->ulCardAddress = d.ulChipAddress;
  if (d.ulLength == 0) return TRUE;
  CMM_SEGMENT* s = TakeSegment(pool->pManager);
  if (!s) return FALSE;
  s->ullBusAddress = pool->ullBusAddress;
  s->pucKernelAddress = pool->pucKernelAddress;
  s->ulCardAddress = d.ulChipAddress;
  s->ulSize = d.ulLength;
  s->ulAttribute = d.ulForm;
  s->pvAuxiliary = d.pvMdl;
  if (!InitHeap(pool, s)) {
    GiveSegment(pool->pManager, s);
    return FALSE;
  }
  Link(pool, s);
  return TRUE;
}

BOOL SetAperture(CMM_POOL* pool, ULONG ulTotal, ULONG ulCardAddress) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const CMM_OPTION_VALUES& o = m->pDevice->Options;
  pool->ulTotal = ulTotal;
  switch (pool->ulKind) {
    case CMM_POOL_GART_USWC: SetSizes(pool, o.ulInitialGartUswc, o.ulStepGartUswc, m->ulGranule); break;
    case CMM_POOL_PCI_GART: SetSizes(pool, o.ulInitialPciGart, o.ulStepPciGart, m->ulGranule); break;
    default: SetSizes(pool, o.ulInitialGartCacheable, o.ulStepGartCacheable, m->ulGranule); break;
  }
  if (!TakeReservation(pool, ulTotal, ulCardAddress)) return FALSE;
  pool->ulCardAddress = pool->pReservation->ulCardAddress;
  return TRUE;
}

BOOL InitPool(CMM_POOL* pool, const MP_MEMORY_LAYOUT* l) {
  CMM_POOL_MANAGER* m = pool->pManager;
  const CMM_OPTION_VALUES& o = m->pDevice->Options;
  switch (pool->ulKind) {
    case CMM_POOL_AGP: return InitAgp(pool, l);
    case CMM_POOL_FB: return InitFrameBuffer(pool, l->aBlocks[MP_MEMORY_KIND_FRAME_BUFFER]);
    case CMM_POOL_INVISIBLE_FB: return InitFrameBuffer(pool, l->aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER]);
    case CMM_POOL_GART_USWC:
      return SetAperture(pool, l->ulGartUswcPoolSize, l->aBlocks[MP_MEMORY_KIND_GART_USWC].ulChipAddress);
    case CMM_POOL_PCI_GART:
      return SetAperture(pool, l->ulPciGartApertureSize, l->aBlocks[MP_MEMORY_KIND_PCI_GART].ulChipAddress);
    case CMM_POOL_GART_CACHEABLE:
      return SetAperture(pool, l->ulGartCacheablePoolSize, l->aBlocks[MP_MEMORY_KIND_GART_CACHEABLE].ulChipAddress);
    case CMM_POOL_NON_PAGEABLE:
      SetSizes(pool, o.ulInitialNonPageable, o.ulStepNonPageable, m->ulGranule);
      return TRUE;
    case CMM_POOL_PAGEABLE:
      SetSizes(pool, o.ulInitialPageable, o.ulStepPageable, m->ulGranule);
      return Grow(pool, pool->ulInitial) != nullptr;
    case CMM_POOL_SHARED_PAGEABLE:
      SetSizes(pool, o.ulInitialSharedPageable, o.ulStepSharedPageable, m->ulGranule);
      return TRUE;
    default:
      SetSizes(pool, 0, 0, 0);
      return TRUE;
  }
}

// ---- allocation ----

ULONG_PTR AllocIn(CMM_POOL* pool, ULONG ulSize, ULONG flMask, const CMM_ALIGNMENT* a, const CMM_WINDOW* w,
                  CMM_ALLOC* pOut) {
  for (CMM_SEGMENT* s = pool->pFirst; s; s = s->pNext) {
    if (CMM_SegmentFreeBytes(s) < ulSize) continue;
    CMM_BLOCK* b = CMM_HeapAlloc(ulSize, s, (flMask & CMM_MASK_TOP_DOWN) ? FALSE : TRUE, a, w);
    if (!b) continue;
    *pOut = {s, b};
    PUCHAR k = s->pucKernelAddress ? s->pucKernelAddress + b->ulOffset : nullptr;
    if ((flMask & CMM_MASK_ZERO) && k && pool->ulKind != CMM_POOL_INVISIBLE_FB) std::memset(k, 0, b->ulSize);
    return k ? reinterpret_cast<ULONG_PTR>(k) : static_cast<ULONG_PTR>(s->ulCardAddress) + b->ulOffset;
  }
  return 0;
}

ULONG_PTR Alloc(ULONG ulSize, CMM_POOL_MANAGER* m, ULONG flMask, const CMM_ALIGNMENT* a, const CMM_WINDOW* w,
                CMM_ALLOC* pOut, BOOL bGrow) {
  *pOut = {nullptr, nullptr};
  if (!m || ulSize == 0 || ((flMask & CMM_MASK_TOP_DOWN) && (flMask & CMM_MASK_BOTTOM_UP))) return 0;
  for (ULONG k = 0; m->apTable[k]; ++k) {
    CMM_POOL* pool = m->apTable[k];
    if (!(flMask & (1u << pool->ulKind))) continue;
    if (ULONG_PTR r = AllocIn(pool, ulSize, flMask, a, w, pOut)) return r;
    // One growth per pool and call: a segment that still cannot serve the request ends the try.
    if (bGrow && CMM_GrowPool(pool, ulSize))
      if (ULONG_PTR r = AllocIn(pool, ulSize, flMask, a, w, pOut)) return r;
  }
  return 0;
}

// Internal allocations: bits 12 and 15 clear, 13 and 14 set; the owner's use code, the top byte clear.
void MarkInternal(CMM_BLOCK* b, ULONG ulUse) {
  b->flFlags = (b->flFlags & 0x00FFFFFFu & ~(0x9000u | 0x3FFu)) | 0x6000u | (ulUse & 0x3FFu);
}

}  // namespace

// ---- record caches ----

CMM_BLOCK* CMM_POOL_MANAGER::TakeBlock() {
  if (!pFreeBlocks && !FillBlocks(this)) return nullptr;
  CMM_BLOCK* b = pFreeBlocks;
  pFreeBlocks = b->pNext;
  --ulFreeBlocks;
  *b = CMM_BLOCK{};
  return b;
}

void CMM_POOL_MANAGER::GiveBlock(CMM_BLOCK* pBlock) {
  *pBlock = CMM_BLOCK{};
  pBlock->pNext = pFreeBlocks;
  pFreeBlocks = pBlock;
  ++ulFreeBlocks;
}

CMM_FREE_BIN* CMM_POOL_MANAGER::TakeBin() {
  if (!pFreeBins && !FillBins(this)) return nullptr;
  CMM_FREE_BIN* b = pFreeBins;
  pFreeBins = b->pNext;
  --ulFreeBins;
  *b = CMM_FREE_BIN{};
  return b;
}

void CMM_POOL_MANAGER::GiveBin(CMM_FREE_BIN* pBin) {
  *pBin = CMM_FREE_BIN{};
  pBin->pNext = pFreeBins;
  pFreeBins = pBin;
  ++ulFreeBins;
}

namespace {
struct INTERNAL_HEADER {
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
};
static_assert(sizeof(INTERNAL_HEADER) == 16);
}  // namespace

PVOID CMM_POOL_MANAGER::TakeZeroed(ULONG ulBytes) {
  if (ulBytes > 0xFFFFFFFF - sizeof(INTERNAL_HEADER)) return nullptr;
  CMM_ALLOC a{};
  auto* p = reinterpret_cast<PUCHAR>(CMM_AllocInternal(this, ulBytes + sizeof(INTERNAL_HEADER), &a));
  if (!p) return nullptr;
  *reinterpret_cast<INTERNAL_HEADER*>(p) = {a.pSegment, a.pBlock};
  return p + sizeof(INTERNAL_HEADER);
}

void CMM_POOL_MANAGER::Give(PVOID pvBlock) {
  if (!pvBlock) return;
  const auto* h = reinterpret_cast<const INTERNAL_HEADER*>(static_cast<PUCHAR>(pvBlock) - sizeof(INTERNAL_HEADER));
  const CMM_ALLOC a{h->pSegment, h->pBlock};
  CMM_FreeToPool(&a);
}

// ---- the manager ----

CMM_POOL_MANAGER* CMM_CreatePoolManager(CMM_DEVICE* pDevice) {
  PVOID pv = CMM_AllocSystemBlock(pDevice->bHandles ? &pDevice->Handles : nullptr, sizeof(CMM_POOL_MANAGER), 1);
  if (!pv) return nullptr;
  auto* m = new (pv) CMM_POOL_MANAGER();
  CMM_ConstructPoolManager(m);
  m->pDevice = pDevice;
  return m;
}

void CMM_DestroyPoolManager(CMM_POOL_MANAGER* pManager) {
  if (!pManager) return;
  CMM_ShutdownPools(pManager);
  CMM_FreePoolRecords(pManager);
  CMM_DEVICE* d = pManager->pDevice;
  pManager->~CMM_POOL_MANAGER();
  CMM_FreeSystemBlock(pManager, d && d->bHandles ? &d->Handles : nullptr);
}

void CMM_ConstructPoolManager(CMM_POOL_MANAGER* m) {
  for (ULONG k = 0; k < CMM_POOL_KINDS; ++k) {
    m->aPools[k] = CMM_POOL{};
    m->aPools[k].pManager = m;
    m->aPools[k].ulKind = k;
    m->aPools[k].pszName = kNames[k];
    m->apTable[k] = k < CMM_POOL_HIZ ? &m->aPools[k] : nullptr;
  }
}

BOOL CMM_InitPoolManager(CMM_POOL_MANAGER* m, const CMM_OPEN_REQUEST* pRequest) {
  m->ppSecondSlot = pRequest->ppSecondSlot;
  m->flOpen = pRequest->flFlags;
  m->bStarted = FALSE;
  const CMM_HANDLES* h = Handles(m);
  if (!h) return FALSE;
  MP_MEMORY_LAYOUT layout{};
  ULONG cjReturned = 0;
  if (!CMM_QueryMemoryLayout(h, &layout, &cjReturned)) return FALSE;
  m->ulLayout392 = layout.ulReservedRegionCount;
  m->ulLayout396 = layout.ulMemorySize;
  m->ullLocalMemory = static_cast<ULONGLONG>(layout.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER].ulLength) +
                      layout.aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER].ulLength;
  CMM_ReadOptionTable(&m->pDevice->Options, h, layout.ulGartUswcPoolSize != 0, layout.ulGartCacheablePoolSize != 0);
  m->ulGranule = pRequest->ulGranule;
  if (!FillSegments(m) || !FillBlocks(m)) return FALSE;
  FillBins(m);
  for (ULONG k = 0; m->apTable[k]; ++k)
    if (!InitPool(m->apTable[k], &layout)) return FALSE;
  InitPool(&m->aPools[CMM_POOL_HIZ], nullptr);
  m->bStarted = TRUE;
  return TRUE;
}

ULONG_PTR CMM_AllocFromPools(ULONG ulSize, CMM_POOL_MANAGER* pManager, ULONG flMask, const CMM_ALIGNMENT* pAlignment,
                             const CMM_WINDOW* pWindow, CMM_ALLOC* pOut) {
  return Alloc(ulSize, pManager, flMask, pAlignment, pWindow, pOut, TRUE);
}

void CMM_FreeToPool(const CMM_ALLOC* pAlloc) {
  if (pAlloc && pAlloc->pSegment && pAlloc->pBlock) CMM_HeapFreeUsed(pAlloc->pBlock, pAlloc->pSegment);
}

ULONG_PTR CMM_AllocInternal(CMM_POOL_MANAGER* pManager, ULONG ulSize, CMM_ALLOC* pOut) {
  ULONG_PTR r = Alloc(ulSize, pManager, CMM_MASK_ZERO | (1u << CMM_POOL_PAGEABLE), nullptr, nullptr, pOut, TRUE);
  if (r) MarkInternal(pOut->pBlock, CMM_USE_INTERNAL);
  return r;
}

ULONG_PTR CMM_AllocInternalAligned(CMM_POOL_MANAGER* pManager, ULONG ulSize, CMM_ALLOC* pOut) {
  const CMM_ALIGNMENT a{16, 0};
  ULONG_PTR r = Alloc(ulSize, pManager, CMM_MASK_ZERO | (1u << CMM_POOL_PAGEABLE), &a, nullptr, pOut, FALSE);
  if (r) MarkInternal(pOut->pBlock, CMM_USE_INTERNAL);
  return r;
}

CMM_SEGMENT* CMM_GrowPool(CMM_POOL* pPool, ULONG ulSize) {
  if (pPool->ulGranule == 0) return nullptr;
  const ULONG step = std::max(pPool->ulCount ? pPool->ulStep : pPool->ulInitial, ulSize);
  if (const ULONG request = RoundUp(step, pPool->ulGranule)) {
    if (CMM_SEGMENT* s = Grow(pPool, request)) return s;
    if (CMM_TrimPool(pPool))
      if (CMM_SEGMENT* s = Grow(pPool, request)) return s;
  }
  const ULONG exact = RoundUp(ulSize, pPool->ulGranule);
  return exact ? Grow(pPool, exact) : nullptr;
}

BOOL CMM_TrimPool(CMM_POOL* pPool) {
  switch (pPool->ulKind) {
    case CMM_POOL_FB:
    case CMM_POOL_INVISIBLE_FB:
    case CMM_POOL_HIZ: return FALSE;
    default: break;
  }
  BOOL bFreed = FALSE;
  for (CMM_SEGMENT* s = pPool->pLast; s && s != pPool->pFirst;) {
    CMM_SEGMENT* prev = s->pPrev;
    const BOOL bWhole = s->UsedList.ulCount == 0 && s->BinList.ulCount == 0 && s->FreeList.ulBytes == s->ulSize;
    if (bWhole && !(HasReservation(pPool->ulKind) && s->ulViewCount) && FreeSegment(pPool, s)) bFreed = TRUE;
    s = prev;
  }
  return bFreed;
}

BOOL CMM_TrimPools(CMM_POOL_MANAGER* pManager) {
  BOOL bFreed = FALSE;
  for (ULONG k = 0; pManager->apTable[k]; ++k) bFreed |= CMM_TrimPool(pManager->apTable[k]);
  return bFreed;
}

BOOL CMM_ReleaseDeferredBlocks(CMM_POOL_MANAGER* pManager, ULONG flMask, CMM_STAMP StampA, CMM_STAMP StampB) {
  BOOL bReleased = FALSE;
  for (ULONG k = 0; pManager->apTable[k]; ++k) {
    CMM_POOL* pool = pManager->apTable[k];
    if (!(flMask & (1u << pool->ulKind))) continue;
    for (CMM_SEGMENT* s = pool->pFirst; s; s = s->pNext) bReleased |= CMM_HeapReleaseBins(s, StampA, StampB);
  }
  return bReleased;
}

CMM_SEGMENT* CMM_CarveSegment(CMM_POOL* pPool, ULONG ulSize, const CMM_ALIGNMENT* pAlignment) {
  if (pPool->ulKind == CMM_POOL_HIZ) return CMM_CarveDepthSegment(pPool, ulSize);
  CMM_POOL_MANAGER* m = pPool->pManager;
  const ULONG flMask = pPool->ulKind == CMM_POOL_FB ? (CMM_MASK_TOP_DOWN | (1u << CMM_POOL_FB))
                                                    : ((1u << pPool->ulKind) | CMM_MASK_BOTTOM_UP);
  CMM_ALLOC parent{};
  if (!CMM_AllocFromPools(ulSize, m, flMask, pAlignment, nullptr, &parent)) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) {
    CMM_FreeToPool(&parent);
    return nullptr;
  }
  const CMM_SEGMENT* p = parent.pSegment;
  s->pParent = parent.pSegment;
  s->pParentBlock = parent.pBlock;
  s->ulSize = parent.pBlock->ulSize;
  s->pucKernelAddress = p->pucKernelAddress ? p->pucKernelAddress + parent.pBlock->ulOffset : nullptr;
  s->ulCardAddress = p->ulCardAddress + parent.pBlock->ulOffset;
  s->ullBusAddress = p->ullBusAddress + parent.pBlock->ulOffset;
  s->ulAttribute = p->ulAttribute;
  s->pvAuxiliary = p->pvAuxiliary;
  if (!InitHeap(pPool, s)) {
    GiveSegment(m, s);
    CMM_FreeToPool(&parent);
    return nullptr;
  }
  s->bAlignOnCardAddress = 1;
  s->bExactSizes = 1;
  parent.pBlock->flFlags = (parent.pBlock->flFlags & ~0x3FFu) | CMM_USE_CARVED_PARENT;
  return s;
}

void CMM_ReleaseCarvedSegment(CMM_SEGMENT* pSegment, CMM_POOL* pPool) {
  if (!pSegment) return;
  EmptySegment(pSegment);
  if (pSegment->pParent && pSegment->pParentBlock) CMM_HeapFreeUsed(pSegment->pParentBlock, pSegment->pParent);
  GiveSegment(pPool->pManager, pSegment);
}

CMM_SEGMENT* CMM_CarveDepthSegment(CMM_POOL* pPool, ULONG ulSize) {
  CMM_SEGMENT* s = TakeSegment(pPool->pManager);
  if (!s) return nullptr;
  s->ulSize = ulSize;
  if (!InitHeap(pPool, s)) {
    GiveSegment(pPool->pManager, s);
    return nullptr;
  }
  s->bAlignOnCardAddress = 1;
  s->bExactSizes = 1;
  Link(pPool, s);
  pPool->ulTotal += ulSize;
  return s;
}

void CMM_FreeDepthSegment(CMM_SEGMENT* pSegment) {
  if (!pSegment || !pSegment->pPool) return;
  FreeSegment(pSegment->pPool, pSegment);
}

void CMM_SetPoolEnableFlags(CMM_POOL_MANAGER* m, ULONG flFlags) {
  m->flEnable = (m->flEnable & ~CMM_ENABLE_MASK) | (flFlags & CMM_ENABLE_MASK);
  const struct {
    ULONG kind;
    ULONG bit;
  } rows[] = {{CMM_POOL_PCI_GART, CMM_ENABLE_PCI_GART},
              {CMM_POOL_GART_CACHEABLE, CMM_ENABLE_GART_CACHEABLE},
              {CMM_POOL_AGP, CMM_ENABLE_AGP},
              {CMM_POOL_GART_USWC, CMM_ENABLE_GART_USWC}};
  for (const auto& r : rows)
    if (m->aPools[r.kind].ulTotal) m->aPools[r.kind].bEnabled = (m->flEnable & r.bit) != 0;
}

ULONG CMM_RemapGartPools(CMM_POOL_MANAGER* m) {
  ULONG status = 0;
  for (ULONG kind : {CMM_POOL_GART_USWC, CMM_POOL_GART_CACHEABLE}) {
    const ULONG fl = kind == CMM_POOL_GART_USWC ? MP_VIDEO_MEMORY_GART_USWC : MP_VIDEO_MEMORY_GART_CACHEABLE;
    for (CMM_SEGMENT* s = m->aPools[kind].pFirst; s; s = s->pNext)
      if (s->ulCardAddress) status = CMM_MapPciGartRange(Handles(m), s->ulCardAddress, s->pucKernelAddress, s->ulSize, fl);
  }
  return status;
}

QS_STATE* CMM_CreateQueueServerState(CMM_POOL_MANAGER* m) {
  const CMM_ALIGNMENT a{64, 0};
  CMM_ALLOC alloc{};
  auto* pv = reinterpret_cast<PVOID>(CMM_AllocFromPools(
      sizeof(QS_STATE), m, CMM_MASK_BOTTOM_UP | CMM_MASK_ZERO | (1u << CMM_POOL_NON_PAGEABLE), &a, nullptr, &alloc));
  if (!pv) return nullptr;
  MarkInternal(alloc.pBlock, CMM_USE_QUEUE_STATE);
  auto* q = new (pv) QS_STATE{};
  q->pOwnSegment = alloc.pSegment;
  q->pOwnBlock = alloc.pBlock;
  q->pDevice = m->pDevice;
  if (m->pDevice) m->pDevice->pQueue = q;
  return q;
}

void CMM_DestroyQueueServerState(CMM_POOL_MANAGER* m, QS_STATE* q) {
  if (!q) return;
  const CMM_ALLOC alloc{q->pOwnSegment, q->pOwnBlock};
  if (m && m->pDevice && m->pDevice->pQueue == q) m->pDevice->pQueue = nullptr;
  q->~QS_STATE();
  CMM_FreeToPool(&alloc);
}

ULONG CMM_TypedBlockBytes(const CMM_POOL* pPool) {
  ULONG n = 0;
  for (const CMM_SEGMENT* s = pPool->pFirst; s; s = s->pNext)
    for (const CMM_BLOCK* b = s->UsedList.pFirst; b; b = b->pNext)
      if ((b->flFlags & 0x3FF) == 2) n += b->ulSize;
  return n;
}

void CMM_ShutdownPools(CMM_POOL_MANAGER* m) {
  CMM_ReleaseDeferredBlocks(m, 0xFB, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED);
  for (ULONG k = 0; m->apTable[k]; ++k) ReleaseAll(m->apTable[k]);
  ReleaseAll(&m->aPools[CMM_POOL_HIZ]);
}

void CMM_FreePoolRecords(CMM_POOL_MANAGER* m) {
  m->pFreeBlocks = nullptr;
  m->pFreeBins = nullptr;
  m->pFreeSegments = nullptr;
  m->ulFreeBlocks = m->ulFreeBins = m->ulFreeSegments = 0;
  for (PVOID p = m->pvChunks; p;) {
    PVOID prev = *static_cast<PVOID*>(p);
    CMM_FreeSystemBlock(p, Handles(m));
    p = prev;
  }
  m->pvChunks = nullptr;
}

ULONG CMM_SegmentFreeBytes(const CMM_SEGMENT* pSegment) { return pSegment->FreeList.ulBytes; }

ULONG CMM_PoolBytesInUse(const CMM_POOL* pPool) {
  ULONG ulFree = 0;
  for (const CMM_SEGMENT* s = pPool->pFirst; s; s = s->pNext) ulFree += s->FreeList.ulBytes;
  return pPool->ulTotal > ulFree ? pPool->ulTotal - ulFree : 0;
}
