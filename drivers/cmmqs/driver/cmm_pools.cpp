// The pool manager: pools by kind, their growth, trim and teardown, the record caches.
#include "cmm_pools.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmm_device.h"
#include "cmm_surfman.h"
#include "qs_wait.h"

namespace {

// Indexed by the CMM_POOL_ kind, as the constructors below do, so the order of the names must
// follow the values of the kinds.
constexpr const char* kNames[CMM_POOL_KINDS] = {"AGP",          "Frame Buffer",  "Invisible Frame Buffer",
                                                "GART USWC",    "PCI GART",      "GART Cacheable",
                                                "Non-Pageable", "Pageable",      "Shared Pageable",
                                                "Zmask, HiZ, Cmask"};
constexpr ULONG kChunkLink = 16;  // the link word, padded so the records stay aligned
// This cap also keeps the narrowing to ULONG in TakeChunk lossless.
constexpr ULONGLONG kMaxChunk = 16ull << 20;
constexpr ULONG kNonPagedStep = 0x2000;
constexpr ULONG kApertureAlignment = 4096;
constexpr ULONG kRawAlignment = 32;

// Null while there is no device or its handles are not set up. CMM_InitPoolManager refuses to
// start in that state.
const CMM_HANDLES* PoolHandles(const CMM_POOL_MANAGER* m) {
  return m->pDevice && m->pDevice->bHandles ? &m->pDevice->Handles : nullptr;
}

// x rounded up to a multiple of g (g > 0); 0 when it does not fit 32 bits.
ULONG RoundUp(ULONGLONG x, ULONG g) {
  if (g == 0) return static_cast<ULONG>(x);
  // Worked in 64 bits so that the carry is seen: 0xFFFFFFF0 with g = 0x1000 gives 0x100000000,
  // which does not fit and comes back as 0. Callers treat that 0 as a size that cannot be had.
  const ULONGLONG r = (x + g - 1) / g * g;
  return r > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(r);
}

// ---- record chunks ----

PUCHAR TakeChunk(CMM_POOL_MANAGER* m, ULONGLONG ullBytes) {
  // A chunk must hold more than its link word. FillBlocks asks for four granules, so a granule of
  // 0 or one above 4 MB is turned away here and the start fails.
  if (ullBytes <= kChunkLink || ullBytes > kMaxChunk) return nullptr;
  auto* p = static_cast<PUCHAR>(CMM_AllocSystemBlock(PoolHandles(m), static_cast<ULONG>(ullBytes), 1));
  if (!p) return nullptr;
  *reinterpret_cast<PVOID*>(p) = m->pvChunks;
  // The chunks form a chain through their first word. Records are not freed one by one: they
  // circulate through the free lists until CMM_FreePoolRecords walks this chain.
  m->pvChunks = p;
  return p + kChunkLink;
}

// Carves one new chunk into block records and feeds them to the cache through GiveBlock. With a
// granule of 4096 the chunk is 16384 bytes, of which 16368 are left for records after the link.
// FALSE means that no record was gained.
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

// Adds a fixed batch of segment records. CMM_InitPoolManager runs this at the start and
// TakeSegment does not refill, unlike TakeBlock and TakeBin, so the batch limits how many segments
// can exist at once.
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

// Hands out a record that is zero except for pManager; clearing it also drops the old cache link
// from pNext. Returns null once the batch is used up, which callers treat as a failed allocation.
CMM_SEGMENT* TakeSegment(CMM_POOL_MANAGER* m) {
  CMM_SEGMENT* s = m->pFreeSegments;
  if (!s) return nullptr;
  m->pFreeSegments = s->pNext;
  --m->ulFreeSegments;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->pManager = m;
  return s;
}

// The record is wiped before it is linked, so whatever its lists still name is forgotten. Blocks
// and bins must be back in their caches first, and the segment must no longer be in a pool's list.
void GiveSegment(CMM_POOL_MANAGER* m, CMM_SEGMENT* s) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->pNext = m->pFreeSegments;
  m->pFreeSegments = s;
  ++m->ulFreeSegments;
}

// ulSize bytes of a pool's kind under the mask, turned into a segment of their own with exact sizes.
CMM_SEGMENT* CarveFrom(CMM_POOL* pool, ULONG flMask, ULONG ulSize, const CMM_ALIGNMENT* pAlignment) {
  CMM_POOL_MANAGER* m = pool->pManager;
  CMM_ALLOC parent{};
  // The bytes come through the normal allocation path, so carving may grow the pool first. The new
  // segment is not linked into the pool's list; it hangs on its parent block until
  // CMM_ReleaseCarvedSegment frees both.
  if (!CMM_AllocFromPools(ulSize, m, flMask, pAlignment, nullptr, &parent)) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) {
    CMM_FreeToPool(&parent);
    return nullptr;
  }
  const CMM_SEGMENT* p = parent.pSegment;
  s->pParent = parent.pSegment;
  s->pParentBlock = parent.pBlock;
  // The size of the block actually given, not the one asked for, so that the new segment covers
  // exactly what its parent gave up.
  s->ulSize = parent.pBlock->ulSize;
  s->pucKernelAddress = p->pucKernelAddress ? p->pucKernelAddress + parent.pBlock->ulOffset : nullptr;
  // The three addresses move by the same offset: a block at 0x3000 in a segment with card address
  // 0x1000000 makes a segment at 0x1003000.
  s->ulCardAddress = p->ulCardAddress + parent.pBlock->ulOffset;
  s->ullBusAddress = p->ullBusAddress + parent.pBlock->ulOffset;
  s->ulAttribute = p->ulAttribute;
  s->pvAuxiliary = p->pvAuxiliary;
  CMM_HeapInit(pool, pool->ulKind, s);
  // A heap that was set up properly starts as one free block over the whole segment. Any other
  // count is taken as a failure, and the parent's bytes go back.
  if (s->FreeList.ulCount != 1) {
    GiveSegment(m, s);
    CMM_FreeToPool(&parent);
    return nullptr;
  }
  s->bAlignOnCardAddress = 1;
  s->bExactSizes = 1;
  // Replaces the use code in the low ten bits and leaves the other flags alone, marking the parent
  // block as the backing of a segment.
  parent.pBlock->flFlags = (parent.pBlock->flFlags & ~0x3FFu) | CMM_USE_CARVED_PARENT;
  return s;
}

// An empty used list is not enough: blocks held in bins are neither used nor free yet. The byte
// count confirms that the free list covers the whole segment.
bool IsWhollyFree(const CMM_SEGMENT* s) {
  return s->UsedList.ulCount == 0 && s->BinList.ulCount == 0 && s->FreeList.ulBytes == s->ulSize;
}

// Gives every block of the segment (free, used and held in bins) and its bins back to the caches.
void EmptySegment(CMM_SEGMENT* s) {
  CMM_RECORD_CACHE* c = s->pManager;
  for (CMM_FREE_BIN* bin = s->BinList.pFirst; bin;) {
    CMM_FREE_BIN* next = bin->pNext;
    for (CMM_BLOCK* b = bin->Blocks.pFirst; b;) {
      // GiveBlock and GiveBin clear the record they take, so the next pointer has to be read
      // first.
      CMM_BLOCK* nb = b->pNext;
      c->GiveBlock(b);
      b = nb;
    }
    c->GiveBin(bin);
    bin = next;
  }
  // The list is reset before CMM_HeapEmpty runs, so that the bins just given back can no longer be
  // reached through the segment. The cache pointer stays set for later use.
  s->BinList = CMM_BIN_LIST{nullptr, nullptr, 0, c, 0};
  CMM_HeapEmpty(s);
}

// Joins the two halves: low 0x1000 and high 1 make 0x100001000. CMM_GART_POOL::FreeSegment splits
// the address again.
ULONGLONG BusAddress(const MP_MEMORY_BLOCK& b) {
  return b.ulBusAddressLow | (static_cast<ULONGLONG>(b.ulBusAddressHigh) << 32);
}

// Returns at once when there is no queue state yet or its map has no engine status entry;
// otherwise waits on the busy bit.
void WaitEngineIdle(CMM_POOL_MANAGER* m) {
  QS_STATE* q = m->pDevice ? m->pDevice->pQueue : nullptr;
  if (!q || !QS_MapEntryPresent(&q->Map, QS_MAP_ENGINE_STATUS)) return;
  QS_WAIT_BITS_CLEAR p(q, QS_ENGINE_BUSY, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
  QS_Wait(&p);
}

// A frame-buffer pool's one segment from its layout descriptor (none for a length of 0).
BOOL InitFromDescriptor(CMM_POOL* pool, const MP_MEMORY_BLOCK& d) {
  pool->ulTotal = d.ulLength;
  // A granule of 0 makes CMM_GrowPool give up at once, so this pool keeps the size that the
  // miniport reported.
  pool->ulGranule = pool->ulInitial = pool->ulStep = 0;
  pool->ullBusAddress = BusAddress(d);
  pool->pucKernelAddress = static_cast<PUCHAR>(d.pvKernelAddress);
  pool->ulCardAddress = d.ulChipAddress;
  // No memory of this kind is a valid start: the pool stays empty and allocations pass over it.
  if (d.ulLength == 0) return TRUE;
  CMM_SEGMENT* s = TakeSegment(pool->pManager);
  if (!s) return FALSE;
  s->ullBusAddress = pool->ullBusAddress;
  s->pucKernelAddress = pool->pucKernelAddress;
  s->ulCardAddress = d.ulChipAddress;
  s->ulSize = d.ulLength;
  s->ulAttribute = d.ulForm;
  s->pvAuxiliary = d.pvMdl;
  CMM_HeapInit(pool, pool->ulKind, s);
  if (s->FreeList.ulCount != 1) {
    GiveSegment(pool->pManager, s);
    return FALSE;
  }
  // Appended directly, since the pool has no order to keep. pNext is already null from
  // TakeSegment.
  s->pPrev = pool->pLast;
  (pool->pLast ? pool->pLast->pNext : pool->pFirst) = s;
  pool->pLast = s;
  ++pool->ulCount;
  return TRUE;
}

}  // namespace

// ---- the pool base: what every kind shares ----

void CMM_POOL::SetSizes(ULONG ulInitialOption, ULONG ulStepOption, ULONG ulPoolGranule) {
  // A granule of 0 marks a pool that cannot grow, and both sizes are then 0 as well.
  ulGranule = ulPoolGranule;
  if (ulPoolGranule == 0) {
    ulInitial = ulStep = 0;
    return;
  }
  ulStep = RoundUp(ulStepOption, ulPoolGranule);
  // An initial option of 0 means the same as the step. With a granule of 0x4000 and a step option
  // of 0x5000, both sizes become 0x8000.
  ulInitial = ulInitialOption ? RoundUp(ulInitialOption, ulPoolGranule) : ulStep;
}

// Keeps segments with a raw address in ascending order: 0x3000 goes between 0x2000 and 0x5000. A
// segment without one runs the loop to the end and is appended, which is the case for every pool
// here but the pageable one.
void CMM_POOL::Link(CMM_SEGMENT* s) {
  CMM_SEGMENT* before = pFirst;
  while (before && !(s->pucRaw && before->pucRaw > s->pucRaw)) before = before->pNext;
  s->pNext = before;
  s->pPrev = before ? before->pPrev : pLast;
  (s->pPrev ? s->pPrev->pNext : pFirst) = s;
  (before ? before->pPrev : pLast) = s;
  ++ulCount;
}

// Unlinks the segment, returns its blocks and bins to the caches and recycles the record, which is
// wiped, so s must not be read afterwards. The memory behind it and ulTotal are the caller's
// business and must be dealt with first.
void CMM_POOL::Drop(CMM_SEGMENT* s) {
  (s->pPrev ? s->pPrev->pNext : pFirst) = s->pNext;
  (s->pNext ? s->pNext->pPrev : pLast) = s->pPrev;
  --ulCount;
  EmptySegment(s);
  GiveSegment(pManager, s);
}

// A segment of size 0 has nothing to manage and counts as success. The AGP pool relies on that
// when it sets up its reservation before the aperture is known.
BOOL CMM_POOL::InitHeap(CMM_SEGMENT* s) {
  CMM_HeapInit(this, ulKind, s);
  return s->ulSize == 0 || s->FreeList.ulCount == 1;
}

// Walks from the last segment towards the first and stops short of it, so a pool keeps its first
// segment even when that one is free. TRUE means that at least one segment went, which tells
// CMM_GrowPool that a retry is worthwhile.
BOOL CMM_POOL::FreeWholeSegments(BOOL bKeepViewed) {
  BOOL bFreed = FALSE;
  for (CMM_SEGMENT* s = pLast; s && s != pFirst;) {
    // FreeSegment recycles the record when it succeeds, so the neighbour is read beforehand.
    CMM_SEGMENT* prev = s->pPrev;
    if (IsWhollyFree(s) && !(bKeepViewed && s->ulViewCount) && FreeSegment(s)) bFreed = TRUE;
    s = prev;
  }
  return bFreed;
}

// The member pointers choose which pair of options this kind reads. The device's options and the
// manager's granule must be set by now; CMM_InitPoolManager fills both before it starts the pools.
void CMM_POOL::InitSizes(CMM_POOL_MANAGER* m, ULONG CMM_OPTION_VALUES::*pulInitialOption,
                         ULONG CMM_OPTION_VALUES::*pulStepOption) {
  pManager = m;
  const CMM_OPTION_VALUES& o = m->pDevice->Options;
  SetSizes(o.*pulInitialOption, o.*pulStepOption, m->ulGranule);
}

BOOL CMM_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT*) {
  pManager = m;
  SetSizes(0, 0, 0);
  return TRUE;
}

// Teardown does not ask whether blocks are still in use: their records go back to the cache as
// well, so allocations from these segments must not be used or freed afterwards.
void CMM_POOL::ReleaseAll() {
  for (CMM_SEGMENT* s = pLast; s;) {
    CMM_SEGMENT* prev = s->pPrev;
    EmptySegment(s);
    if (!FreeSegment(s)) Drop(s);  // the miniport keeps the memory; the record goes back
    s = prev;
  }
}

// A pool that does not override this cannot grow, whatever sizes it was given.
CMM_SEGMENT* CMM_POOL::Grow(ULONG) { return nullptr; }

BOOL CMM_POOL::Trim() { return FALSE; }

// The default returns no memory to the miniport, only the records. That suits segments over memory
// which the pool did not allocate, such as the frame buffer.
BOOL CMM_POOL::FreeSegment(CMM_SEGMENT* s) {
  Drop(s);
  return TRUE;
}

// Carves from this pool's own kind alone, from the bottom up; the frame buffer overrides the
// direction.
CMM_SEGMENT* CMM_POOL::CarveSegment(ULONG ulSize, const CMM_ALIGNMENT* pAlignment) {
  return CarveFrom(this, (1u << ulKind) | CMM_MASK_BOTTOM_UP, ulSize, pAlignment);
}

BOOL CMM_POOL::SetAperture(ULONG, ULONG) { return FALSE; }

// ---- the frame buffer ----

CMM_FB_POOL::CMM_FB_POOL() : CMM_POOL(CMM_POOL_FB, kNames[CMM_POOL_FB]) {}

BOOL CMM_FB_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) {
  pManager = m;
  return InitFromDescriptor(this, l->aBlocks[MP_MEMORY_KIND_FRAME_BUFFER]);
}

// Top down, so that carved segments gather at the high end while requests with no direction flag,
// served from the bottom up, fill the low end.
CMM_SEGMENT* CMM_FB_POOL::CarveSegment(ULONG ulSize, const CMM_ALIGNMENT* pAlignment) {
  return CarveFrom(this, CMM_MASK_TOP_DOWN | (1u << CMM_POOL_FB), ulSize, pAlignment);
}

CMM_INVISIBLE_FB_POOL::CMM_INVISIBLE_FB_POOL() : CMM_POOL(CMM_POOL_INVISIBLE_FB, kNames[CMM_POOL_INVISIBLE_FB]) {}

BOOL CMM_INVISIBLE_FB_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) {
  pManager = m;
  return InitFromDescriptor(this, l->aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER]);
}

// ---- the aperture pools ----

BOOL CMM_APERTURE_POOL::TakeReservation(ULONG ulApertureTotal, ULONG ulApertureCardAddress) {
  // The reservation is a segment that is not in the pool's list. Its heap hands out ranges of the
  // aperture and no memory, so the pool's growth cannot place two segments on the same addresses.
  CMM_SEGMENT* r = TakeSegment(pManager);
  if (!r) return FALSE;
  // Stored before the heap is set up, so that ReleaseAll finds the record even when InitHeap
  // fails.
  pReservation = r;
  r->ulSize = ulApertureTotal;
  r->ulCardAddress = ulApertureCardAddress;
  return InitHeap(r);
}

// Takes the lowest fitting range on a 4096-byte boundary. Null means that the aperture has no room
// left or was not set up; Grow then fails before it asks the miniport for anything.
CMM_BLOCK* CMM_APERTURE_POOL::Reserve(ULONG ulSize) {
  if (!pReservation) return nullptr;
  const CMM_ALIGNMENT a{kApertureAlignment, 0};
  return CMM_HeapAlloc(ulSize, pReservation, TRUE, &a, nullptr);
}

// The segments go first because FreeSegment returns their ranges to the reservation. Ranges whose
// segment could not be freed are still marked as used there, and emptying the reservation recovers
// those records too.
void CMM_APERTURE_POOL::ReleaseAll() {
  CMM_POOL::ReleaseAll();
  if (pReservation) {
    EmptySegment(pReservation);
    GiveSegment(pManager, pReservation);
    pReservation = nullptr;
  }
}

// Free segments that still have views are kept.
BOOL CMM_APERTURE_POOL::Trim() { return FreeWholeSegments(TRUE); }

CMM_AGP_POOL::CMM_AGP_POOL() : CMM_APERTURE_POOL(CMM_POOL_AGP, kNames[CMM_POOL_AGP]) {}

// The miniport calls take this to place a range. Commit and release must describe the same window,
// so both build it here.
CMM_AGP_WINDOW CMM_AGP_POOL::Window() const { return {ulGranule, ulInitial, ullBusAddress, pucKernelAddress}; }

BOOL CMM_AGP_POOL::SetAperture(ULONG ulApertureTotal, ULONG) {
  const CMM_OPTION_VALUES& o = pManager->pDevice->Options;
  ulTotal = ulApertureTotal;
  ULONG step = o.ulAgpStep;
  // An aperture of 32 MB or less grows by at most 4 MB at a time, so that one growth does not take
  // most of it.
  if (ulTotal <= 0x2000000) step = std::min(step, 0x400000u);
  // AGP memory is committed in multiples of the manager's granule: a multiplier of 16 over 4096
  // gives 65536. A product beyond 32 bits becomes 0, which leaves the pool unable to grow.
  const ULONGLONG granule = static_cast<ULONGLONG>(o.ulCommitMultiplier) * pManager->ulGranule;
  SetSizes(0, step, granule > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(granule));
  // Only takes the record for now; Init fills in the real range once it has read the descriptor.
  return TakeReservation(0, 0);
}

BOOL CMM_AGP_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) {
  pManager = m;
  if (!SetAperture(l->ulAgpUsableSize, 0)) return FALSE;
  const ULONGLONG initial = static_cast<ULONGLONG>(l->ulAgpCommittedPages) * m->ulGranule;
  // The start that the miniport has already committed, replacing the 0 from SetSizes and capped at
  // the aperture: 1024 pages of 4096 bytes are 4 MB, cut to ulTotal if that is smaller.
  ulInitial = initial > ulTotal ? ulTotal : static_cast<ULONG>(initial);
  if (ulTotal == 0) return TRUE;
  const MP_MEMORY_BLOCK& d = l->aBlocks[MP_MEMORY_KIND_AGP];
  ullBusAddress = BusAddress(d);
  pucKernelAddress = static_cast<PUCHAR>(d.pvKernelAddress);
  ulCardAddress = d.ulChipAddress;
  CMM_SEGMENT* r = pReservation;
  // The smaller of the two sizes is what can be reserved. A descriptor length of 0 says nothing
  // about the size, so the total is used then.
  r->ulSize = std::min(ulTotal, d.ulLength ? d.ulLength : ulTotal);
  r->ulCardAddress = d.ulChipAddress;
  r->pucKernelAddress = pucKernelAddress;
  r->ullBusAddress = ullBusAddress;
  r->ulAttribute = d.ulForm;
  r->pvAuxiliary = d.pvMdl;
  if (!InitHeap(r)) return FALSE;
  // Kept for Grow, which puts it on later segments, since the answer to a commit is read only for
  // its addresses.
  m->ulAgpAttribute = d.ulForm;
  if (ulInitial == 0) return TRUE;
  // The committed start: the first segment, over the range reserved at the start of the aperture.
  CMM_BLOCK* b = Reserve(ulInitial);
  CMM_SEGMENT* s = b ? TakeSegment(m) : nullptr;
  // Two outcomes share this line. If the range could not be reserved, the pool starts without a
  // segment and still succeeds; if only the segment record is missing, the start fails.
  if (!s) return b != nullptr ? FALSE : TRUE;
  s->ullBusAddress = ullBusAddress;
  s->pucKernelAddress = pucKernelAddress;
  s->ulCardAddress = d.ulChipAddress;
  s->ulAttribute = d.ulForm;
  s->pvAuxiliary = d.pvMdl;
  s->ulSize = ulInitial;
  s->pReservationBlock = b;
  if (!InitHeap(s)) return FALSE;
  Link(s);
  return TRUE;
}

// Reserves a range, takes a record, then has the miniport commit the pages. A failure at any step
// undoes the earlier ones, so the caller sees either a linked segment or null with nothing held.
CMM_SEGMENT* CMM_AGP_POOL::Grow(ULONG ulSize) {
  if (ulSize == 0) return nullptr;
  CMM_POOL_MANAGER* m = pManager;
  const ULONG family = m->pDevice ? m->pDevice->ulChipFamily : 0;
  // These chip families wait for the engine to go idle before new pages enter the aperture; the
  // others go straight on.
  if (family >= 22 && family <= 27) WaitEngineIdle(m);
  CMM_BLOCK* r = Reserve(ulSize);
  if (!r) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  const CMM_AGP_WINDOW w = Window();
  const CMM_AGP_RANGE range{r->ulOffset, ulSize};
  CMM_AGP_ANSWER answer{};
  // Testing s first keeps the miniport from committing pages for which there is no record.
  if (!s || !CMM_CommitAgpRange(PoolHandles(m), &w, &range, &answer)) {
    if (s) GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pReservation);
    return nullptr;
  }
  // The card address follows from the reservation, while the bus and kernel addresses come from
  // the miniport's answer.
  s->ulCardAddress = pReservation->ulCardAddress + r->ulOffset;
  s->ulAttribute = m->ulAgpAttribute;
  s->ulSize = ulSize;
  s->ullBusAddress = answer.ullBusAddress;
  s->pucKernelAddress = static_cast<PUCHAR>(answer.pvKernelAddress);
  s->pReservationBlock = r;
  if (!InitHeap(s)) {
    CMM_ReleaseAgpRange(PoolHandles(m), &w, &range);
    GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pReservation);
    return nullptr;
  }
  Link(s);
  return s;
}

BOOL CMM_AGP_POOL::FreeSegment(CMM_SEGMENT* s) {
  if (s->pReservationBlock) {
    const CMM_AGP_WINDOW w = Window();
    const CMM_AGP_RANGE range{s->pReservationBlock->ulOffset, s->ulSize};
    // The range the miniport committed at start (below the on-demand start) stays its own: the release
    // sends nothing for it, so the segment over it gives back only its record. Any other segment's pages,
    // the first one's too when the miniport committed nothing, go back; pages the miniport keeps keep
    // their segment: counted, usable, and not committed a second time.
    if (!CMM_ReleaseAgpRange(PoolHandles(pManager), &w, &range)) return FALSE;
    // Reached only after the miniport accepted the release. Returning the range earlier would let
    // Grow hand out addresses that are still committed.
    CMM_HeapFreeUsed(s->pReservationBlock, pReservation);
  }
  Drop(s);
  return TRUE;
}

// Shared start of the three GART pools. The GART_KIND names which layout field, descriptor and
// options belong to the pool, so each class supplies only its table.
BOOL CMM_GART_POOL::InitAperture(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l, const GART_KIND& k) {
  pManager = m;
  return SetAperture(l->*k.pulApertureSize, l->aBlocks[k.ulBlockKind].ulChipAddress);
}

BOOL CMM_GART_POOL::SizeAperture(ULONG ulApertureTotal, ULONG ulApertureCardAddress, const GART_KIND& k) {
  const CMM_OPTION_VALUES& o = pManager->pDevice->Options;
  ulTotal = ulApertureTotal;
  // Sizes are set even for an aperture of 0; the empty reservation then makes Grow fail.
  SetSizes(o.*k.pulInitialOption, o.*k.pulStepOption, pManager->ulGranule);
  if (!TakeReservation(ulApertureTotal, ulApertureCardAddress)) return FALSE;
  ulCardAddress = pReservation->ulCardAddress;
  return TRUE;
}

// Differs from the AGP growth in that the miniport allocates the pages itself, at the card address
// chosen from the reservation.
CMM_SEGMENT* CMM_GART_POOL::Grow(ULONG ulSize) {
  if (ulSize == 0) return nullptr;
  CMM_POOL_MANAGER* m = pManager;
  CMM_BLOCK* r = Reserve(ulSize);
  if (!r) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  MP_MEMORY_BLOCK b{};
  const ULONG card = pReservation->ulCardAddress + r->ulOffset;
  if (!s || !CMM_AllocGartSegmentAt(PoolHandles(m), ulKind, ulSize, card, &b)) {
    if (s) GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pReservation);
    return nullptr;
  }
  s->ullBusAddress = BusAddress(b);
  s->pucKernelAddress = static_cast<PUCHAR>(b.pvKernelAddress);
  // An answer without a chip address means that the one asked for stands.
  s->ulCardAddress = b.ulChipAddress ? b.ulChipAddress : card;
  s->ulSize = ulSize;
  s->ulAttribute = b.ulForm;
  s->pvAuxiliary = b.pvMdl;
  s->pReservationBlock = r;
  if (!InitHeap(s)) {
    CMM_FreeGartSegment(PoolHandles(m), ulKind, &b);
    GiveSegment(m, s);
    CMM_HeapFreeUsed(r, pReservation);
    return nullptr;
  }
  Link(s);
  return s;
}

BOOL CMM_GART_POOL::FreeSegment(CMM_SEGMENT* s) {
  // A segment that still has views must keep its pages. ReleaseAll reacts to this FALSE by
  // dropping the record alone.
  if (s->ulViewCount) return FALSE;
  // The descriptor filled in by Grow is not kept, so it is rebuilt here from the fields copied out
  // of it.
  MP_MEMORY_BLOCK b{};
  b.ulBusAddressLow = static_cast<ULONG>(s->ullBusAddress);
  b.ulBusAddressHigh = static_cast<ULONG>(s->ullBusAddress >> 32);
  b.pvKernelAddress = s->pucKernelAddress;
  b.pvMdl = s->pvAuxiliary;
  b.ulChipAddress = s->ulCardAddress;
  b.ulLength = s->ulSize;
  b.ulForm = s->ulAttribute;
  if (!CMM_FreeGartSegment(PoolHandles(pManager), ulKind, &b)) return FALSE;
  if (s->pReservationBlock) CMM_HeapFreeUsed(s->pReservationBlock, pReservation);
  Drop(s);
  return TRUE;
}

CMM_GART_USWC_POOL::CMM_GART_USWC_POOL() : CMM_GART_POOL(CMM_POOL_GART_USWC, kNames[CMM_POOL_GART_USWC]) {}

const CMM_GART_POOL::GART_KIND CMM_GART_USWC_POOL::kGartUswc{
    &MP_MEMORY_LAYOUT::ulGartUswcPoolSize, MP_MEMORY_KIND_GART_USWC, &CMM_OPTION_VALUES::ulInitialGartUswc,
    &CMM_OPTION_VALUES::ulStepGartUswc};

BOOL CMM_GART_USWC_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) { return InitAperture(m, l, kGartUswc); }

BOOL CMM_GART_USWC_POOL::SetAperture(ULONG ulApertureTotal, ULONG ulApertureCardAddress) {
  return SizeAperture(ulApertureTotal, ulApertureCardAddress, kGartUswc);
}

CMM_PCI_GART_POOL::CMM_PCI_GART_POOL() : CMM_GART_POOL(CMM_POOL_PCI_GART, kNames[CMM_POOL_PCI_GART]) {}

const CMM_GART_POOL::GART_KIND CMM_PCI_GART_POOL::kPciGart{
    &MP_MEMORY_LAYOUT::ulPciGartApertureSize, MP_MEMORY_KIND_PCI_GART, &CMM_OPTION_VALUES::ulInitialPciGart,
    &CMM_OPTION_VALUES::ulStepPciGart};

BOOL CMM_PCI_GART_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) { return InitAperture(m, l, kPciGart); }

BOOL CMM_PCI_GART_POOL::SetAperture(ULONG ulApertureTotal, ULONG ulApertureCardAddress) {
  return SizeAperture(ulApertureTotal, ulApertureCardAddress, kPciGart);
}

CMM_GART_CACHEABLE_POOL::CMM_GART_CACHEABLE_POOL()
    : CMM_GART_POOL(CMM_POOL_GART_CACHEABLE, kNames[CMM_POOL_GART_CACHEABLE]) {}

const CMM_GART_POOL::GART_KIND CMM_GART_CACHEABLE_POOL::kGartCacheable{
    &MP_MEMORY_LAYOUT::ulGartCacheablePoolSize, MP_MEMORY_KIND_GART_CACHEABLE,
    &CMM_OPTION_VALUES::ulInitialGartCacheable, &CMM_OPTION_VALUES::ulStepGartCacheable};

BOOL CMM_GART_CACHEABLE_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT* l) {
  return InitAperture(m, l, kGartCacheable);
}

BOOL CMM_GART_CACHEABLE_POOL::SetAperture(ULONG ulApertureTotal, ULONG ulApertureCardAddress) {
  return SizeAperture(ulApertureTotal, ulApertureCardAddress, kGartCacheable);
}

// ---- system memory ----

CMM_NON_PAGEABLE_POOL::CMM_NON_PAGEABLE_POOL() : CMM_POOL(CMM_POOL_NON_PAGEABLE, kNames[CMM_POOL_NON_PAGEABLE]) {}

// Only the sizes are set. The first segment is allocated on first use, unlike in the pageable
// pool, which tries at the start.
BOOL CMM_NON_PAGEABLE_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT*) {
  InitSizes(m, &CMM_OPTION_VALUES::ulInitialNonPageable, &CMM_OPTION_VALUES::ulStepNonPageable);
  return TRUE;
}

CMM_SEGMENT* CMM_NON_PAGEABLE_POOL::Grow(ULONG ulSize) {
  CMM_POOL_MANAGER* m = pManager;
  // Steps of 8 KB: 0x2001 becomes 0x4000. A request of 0 and one that overflows both give 0 and
  // end here.
  const ULONG size = RoundUp(ulSize, kNonPagedStep);
  if (!size) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) return nullptr;
  MP_MEMORY_BLOCK b{};
  if (!CMM_AllocNonPagedBlock(PoolHandles(m), size, &b)) {
    GiveSegment(m, s);
    return nullptr;
  }
  s->ulSize = size;
  s->pucKernelAddress = static_cast<PUCHAR>(b.pvKernelAddress);
  s->ulCardAddress = b.ulChipAddress;
  s->ullBusAddress = BusAddress(b);
  s->pvAuxiliary = b.pvMdl;
  s->ulAttribute = b.ulForm;
  if (!InitHeap(s)) {
    CMM_FreeNonPagedBlock(PoolHandles(m), b.pvKernelAddress);
    GiveSegment(m, s);
    return nullptr;
  }
  Link(s);
  // This kind has no fixed aperture, so ulTotal follows what is currently allocated.
  ulTotal += size;
  return s;
}

BOOL CMM_NON_PAGEABLE_POOL::Trim() { return FreeWholeSegments(FALSE); }

BOOL CMM_NON_PAGEABLE_POOL::FreeSegment(CMM_SEGMENT* s) {
  // The miniport takes the block back by its kernel address alone.
  if (!CMM_FreeNonPagedBlock(PoolHandles(pManager), s->pucKernelAddress)) return FALSE;
  // Must come before Drop, which wipes ulSize. The minimum keeps the total from wrapping below 0.
  ulTotal -= std::min(ulTotal, s->ulSize);
  Drop(s);
  return TRUE;
}

CMM_PAGEABLE_POOL::CMM_PAGEABLE_POOL() : CMM_POOL(CMM_POOL_PAGEABLE, kNames[CMM_POOL_PAGEABLE]) {}

BOOL CMM_PAGEABLE_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT*) {
  InitSizes(m, &CMM_OPTION_VALUES::ulInitialPageable, &CMM_OPTION_VALUES::ulStepPageable);
  // A first segment the miniport cannot give (an initial size beyond its memory) does not fail the start:
  // the pool then grows when it is first used, down to what the request needs.
  Grow(ulInitial);
  return TRUE;
}

CMM_SEGMENT* CMM_PAGEABLE_POOL::Grow(ULONG ulSize) {
  CMM_POOL_MANAGER* m = pManager;
  const ULONG size = RoundUp(ulSize, kRawAlignment);
  // Leaves room for the 31 bytes added below: the largest size let through is 0xFFFFFFE0, and
  // 0xFFFFFFE0 + 31 is exactly 0xFFFFFFFF.
  if (!size || size > 0xFFFFFFFF - (kRawAlignment - 1)) return nullptr;
  CMM_SEGMENT* s = TakeSegment(m);
  if (!s) return nullptr;
  // 31 bytes more, so that the segment rounded up to 32 stays inside what was given.
  auto* raw = static_cast<PUCHAR>(CMM_AllocSystemBlock(PoolHandles(m), size + kRawAlignment - 1, 0));
  if (!raw) {
    GiveSegment(m, s);
    return nullptr;
  }
  // Rounds up to the next multiple of 32: raw 0x1005 gives 0x1020, and raw 0x1020 stays as it is.
  const ULONG_PTR aligned = (reinterpret_cast<ULONG_PTR>(raw) + kRawAlignment - 1) & ~ULONG_PTR{kRawAlignment - 1};
  // The unrounded address is the one FreeSegment must hand back, and Link sorts by it.
  s->pucRaw = raw;
  s->pucKernelAddress = reinterpret_cast<PUCHAR>(aligned);
  s->ulCardAddress = static_cast<ULONG>(aligned);
  s->ulSize = size;
  if (!InitHeap(s)) {
    CMM_FreeSystemBlock(raw, PoolHandles(m));
    GiveSegment(m, s);
    return nullptr;
  }
  Link(s);
  ulTotal += size;
  return s;
}

BOOL CMM_PAGEABLE_POOL::Trim() { return FreeWholeSegments(FALSE); }

BOOL CMM_PAGEABLE_POOL::FreeSegment(CMM_SEGMENT* s) {
  if (s->pucRaw && !CMM_FreeSystemBlock(s->pucRaw, PoolHandles(pManager))) return FALSE;
  ulTotal -= std::min(ulTotal, s->ulSize);
  Drop(s);
  return TRUE;
}

CMM_SHARED_PAGEABLE_POOL::CMM_SHARED_PAGEABLE_POOL()
    : CMM_POOL(CMM_POOL_SHARED_PAGEABLE, kNames[CMM_POOL_SHARED_PAGEABLE]) {}

BOOL CMM_SHARED_PAGEABLE_POOL::Init(CMM_POOL_MANAGER* m, const MP_MEMORY_LAYOUT*) {
  InitSizes(m, &CMM_OPTION_VALUES::ulInitialSharedPageable, &CMM_OPTION_VALUES::ulStepSharedPageable);
  return TRUE;
}

// Refusing leaves the segment in place; at teardown ReleaseAll then drops the record without any
// memory being freed.
BOOL CMM_SHARED_PAGEABLE_POOL::FreeSegment(CMM_SEGMENT*) { return FALSE; }

// ---- the depth memories ----

CMM_HIZ_POOL::CMM_HIZ_POOL() : CMM_POOL(CMM_POOL_HIZ, kNames[CMM_POOL_HIZ]) {}

BOOL CMM_HIZ_POOL::FreeSegment(CMM_SEGMENT* s) {
  ulTotal -= std::min(ulTotal, s->ulSize);
  Drop(s);
  return TRUE;
}

// There is no parent and no address here: the segment only hands out offsets from 0 to ulSize, and
// the alignment is not used. Unlike a segment from CarveFrom it is linked into the pool and
// counted in ulTotal.
CMM_SEGMENT* CMM_HIZ_POOL::CarveSegment(ULONG ulSize, const CMM_ALIGNMENT*) {
  CMM_SEGMENT* s = TakeSegment(pManager);
  if (!s) return nullptr;
  s->ulSize = ulSize;
  if (!InitHeap(s)) {
    GiveSegment(pManager, s);
    return nullptr;
  }
  s->bAlignOnCardAddress = 1;
  s->bExactSizes = 1;
  Link(s);
  ulTotal += ulSize;
  return s;
}

CMM_POOL& CMM_POOL_SET::operator[](ULONG ulKind) {
  // Reuses the const lookup so that there is one switch to maintain. Casting const away is sound
  // because this overload runs on an object that is not const.
  return const_cast<CMM_POOL&>(static_cast<const CMM_POOL_SET&>(*this)[ulKind]);
}

const CMM_POOL& CMM_POOL_SET::operator[](ULONG ulKind) const {
  switch (ulKind) {
    case CMM_POOL_AGP: return Agp;
    case CMM_POOL_FB: return FrameBuffer;
    case CMM_POOL_INVISIBLE_FB: return InvisibleFrameBuffer;
    case CMM_POOL_GART_USWC: return GartUswc;
    case CMM_POOL_PCI_GART: return PciGart;
    case CMM_POOL_GART_CACHEABLE: return GartCacheable;
    case CMM_POOL_NON_PAGEABLE: return NonPageable;
    case CMM_POOL_PAGEABLE: return Pageable;
    case CMM_POOL_SHARED_PAGEABLE: return SharedPageable;
    default: return HiZ;  // kind 9 (no caller names another)
  }
}

namespace {

// ---- allocation ----

// Which of the heap's allocators serves a request: the general one (direction, alignment, window), the
// small one of internal records (a block that would leave 32 bytes or fewer goes out whole), or the
// aligned one of aligned internal records.
enum class HeapCall { General, Small, Aligned };

// Only the general allocator sees the direction and the window. The small one ignores the
// alignment too, so a request that needs any of these must go through General.
CMM_BLOCK* HeapAllocate(HeapCall how, CMM_SEGMENT* s, ULONG ulSize, ULONG flMask, const CMM_ALIGNMENT* a,
                        const CMM_WINDOW* w) {
  switch (how) {
    case HeapCall::Small: return CMM_HeapAllocSmall(ulSize, s);
    case HeapCall::Aligned: {
      CMM_BLOCK* b = nullptr;
      return CMM_HeapAllocAligned(ulSize, s, a, &b) ? b : nullptr;
    }
    case HeapCall::General: break;
  }
  // Without a top-down flag the search runs from the bottom up, so leaving out both direction
  // flags equals asking for bottom up.
  return CMM_HeapAlloc(ulSize, s, (flMask & CMM_MASK_TOP_DOWN) ? FALSE : TRUE, a, w);
}

ULONG_PTR AllocIn(CMM_POOL* pool, ULONG ulSize, ULONG flMask, const CMM_ALIGNMENT* a, const CMM_WINDOW* w,
                  CMM_ALLOC* pOut, HeapCall how) {
  for (CMM_SEGMENT* s = pool->pFirst; s; s = s->pNext) {
    // A cheap first test. Enough free bytes in total may still be split into pieces that are too
    // small, so the heap can refuse and the loop goes on.
    if (CMM_SegmentFreeBytes(s) < ulSize) continue;
    CMM_BLOCK* b = HeapAllocate(how, s, ulSize, flMask, a, w);
    if (!b) continue;
    *pOut = {s, b};
    PUCHAR k = s->pucKernelAddress ? s->pucKernelAddress + b->ulOffset : nullptr;
    // Clears the whole block, which may be larger than the request. Segments without a kernel
    // address cannot be cleared from here, and the invisible frame buffer is left as it is.
    if ((flMask & CMM_MASK_ZERO) && k && pool->ulKind != CMM_POOL_INVISIBLE_FB) std::memset(k, 0, b->ulSize);
    // The caller gets a kernel address where there is one and a card address otherwise, so the
    // meaning of the result depends on the pool that served it.
    return k ? reinterpret_cast<ULONG_PTR>(k) : static_cast<ULONG_PTR>(s->ulCardAddress) + b->ulOffset;
  }
  return 0;
}

ULONG_PTR Alloc(ULONG ulSize, CMM_POOL_MANAGER* m, ULONG flMask, const CMM_ALIGNMENT* a, const CMM_WINDOW* w,
                CMM_ALLOC* pOut, BOOL bGrow, HeapCall how = HeapCall::General) {
  *pOut = {nullptr, nullptr};
  // Both directions at once contradict each other and are refused. pOut is already cleared by
  // then, so a failed call leaves null pointers that CMM_FreeToPool ignores.
  if (!m || ulSize == 0 || ((flMask & CMM_MASK_TOP_DOWN) && (flMask & CMM_MASK_BOTTOM_UP))) return 0;
  // The order of the table is the order of preference: a pool is tried, grown and tried again
  // before the next kind in the mask gets its turn.
  for (ULONG k = 0; m->apTable[k]; ++k) {
    CMM_POOL* pool = m->apTable[k];
    if (!(flMask & (1u << pool->ulKind))) continue;
    if (ULONG_PTR r = AllocIn(pool, ulSize, flMask, a, w, pOut, how)) return r;
    // One growth per pool and call: a segment that still cannot serve the request ends the try.
    if (bGrow && CMM_GrowPool(pool, ulSize))
      if (ULONG_PTR r = AllocIn(pool, ulSize, flMask, a, w, pOut, how)) return r;
  }
  return 0;
}

// Internal allocations: bits 12 and 15 clear, 13 and 14 set; the owner's use code, the top byte clear.
void MarkInternal(CMM_BLOCK* b, ULONG ulUse) {
  // Flags 0xAB009005 with use code 7 become 0x6007: the top byte, bits 12 and 15 and the old code
  // go, then bits 13 and 14 and the new code are set. Bits 10, 11 and 16 to 23 survive.
  b->flFlags = (b->flFlags & 0x00FFFFFFu & ~(0x9000u | 0x3FFu)) | 0x6000u | (ulUse & 0x3FFu);
}

}  // namespace

// ---- record caches ----

CMM_BLOCK* CMM_POOL_MANAGER::TakeBlock() {
  // Refills on demand, so null means that the system gave no further chunk.
  if (!pFreeBlocks && !FillBlocks(this)) return nullptr;
  CMM_BLOCK* b = pFreeBlocks;
  pFreeBlocks = b->pNext;
  --ulFreeBlocks;
  *b = CMM_BLOCK{};
  return b;
}

// The record is cleared before it is linked, so a caller walking a list must have read pNext
// already. The block must not be in any list at this point.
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
// Sits directly in front of the memory that TakeZeroed returns, so that Give can find the owning
// segment and block from the pointer alone.
struct INTERNAL_HEADER {
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
};
// The payload starts this many bytes into the block; a different size would shift the alignment of
// what callers receive.
static_assert(sizeof(INTERNAL_HEADER) == 16);
}  // namespace

PVOID CMM_POOL_MANAGER::TakeZeroed(ULONG ulBytes) {
  // Keeps the sum below from wrapping to a tiny allocation. A request for 100 bytes asks the pool
  // for 116.
  if (ulBytes > 0xFFFFFFFF - sizeof(INTERNAL_HEADER)) return nullptr;
  CMM_ALLOC a{};
  auto* p = reinterpret_cast<PUCHAR>(CMM_AllocInternal(this, ulBytes + sizeof(INTERNAL_HEADER), &a));
  if (!p) return nullptr;
  *reinterpret_cast<INTERNAL_HEADER*>(p) = {a.pSegment, a.pBlock};
  return p + sizeof(INTERNAL_HEADER);
}

// Takes only pointers that came from TakeZeroed, or null: the 16 bytes in front of any other
// address would be read as a header.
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
  // The manager lives in a raw system block, so it is constructed in place, and
  // CMM_DestroyPoolManager calls the destructor by hand before freeing the block.
  auto* m = new (pv) CMM_POOL_MANAGER();
  CMM_ConstructPoolManager(m);
  m->pDevice = pDevice;
  return m;
}

// The order matters. Shutting down the pools still needs the records, freeing the records still
// needs the device's handles, and the device pointer is read before the destructor ends the
// manager's life.
void CMM_DestroyPoolManager(CMM_POOL_MANAGER* pManager) {
  if (!pManager) return;
  CMM_ShutdownPools(pManager);
  CMM_FreePoolRecords(pManager);
  CMM_DEVICE* d = pManager->pDevice;
  pManager->~CMM_POOL_MANAGER();
  CMM_FreeSystemBlock(pManager, d && d->bHandles ? &d->Handles : nullptr);
}

void CMM_ConstructPoolManager(CMM_POOL_MANAGER* m) {
  // The pool objects carry their class, kind and name from their construction.
  for (ULONG k = 0; k < CMM_POOL_KINDS; ++k) {
    m->aPools[k].pManager = m;
    // The HiZ entry stays null and so ends the loops over apTable. That is why that pool is
    // started and released by separate calls and is not reached by the mask-driven allocation.
    m->apTable[k] = k < CMM_POOL_HIZ ? &m->aPools[k] : nullptr;
  }
}

BOOL CMM_InitPoolManager(CMM_POOL_MANAGER* m, const CMM_OPEN_REQUEST* pRequest) {
  m->ppSecondSlot = pRequest->ppSecondSlot;
  m->flOpen = pRequest->flFlags;
  m->bStarted = FALSE;
  const CMM_HANDLES* h = PoolHandles(m);
  if (!h) return FALSE;
  MP_MEMORY_LAYOUT layout{};
  ULONG cjReturned = 0;
  if (!CMM_QueryMemoryLayout(h, &layout, &cjReturned)) return FALSE;
  m->ulReservedRegionCount = layout.ulReservedRegionCount;
  m->ulMemorySize = layout.ulMemorySize;
  m->ullLocalMemory = static_cast<ULONGLONG>(layout.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER].ulLength) +
                      layout.aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER].ulLength;
  CMM_ReadOptionTable(&m->pDevice->Options, h, layout.ulGartUswcPoolSize != 0, layout.ulGartCacheablePoolSize != 0);
  // Has to be set before the caches are filled and the pools started, since chunk sizes and growth
  // steps derive from it.
  m->ulGranule = pRequest->ulGranule;
  if (!FillSegments(m) || !FillBlocks(m)) return FALSE;
  // The result may be ignored: TakeBin tries to refill when the cache is empty.
  FillBins(m);
  // A failure here returns with the earlier pools already holding segments and bStarted still
  // FALSE; CMM_ShutdownPools is what releases them.
  for (ULONG k = 0; m->apTable[k]; ++k)
    if (!m->apTable[k]->Init(m, &layout)) return FALSE;
  m->aPools[CMM_POOL_HIZ].Init(m, nullptr);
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
  // Internal records live in pageable memory and come zeroed. A failed call leaves pOut null, so
  // the block is marked only on success.
  ULONG_PTR r = Alloc(ulSize, pManager, CMM_MASK_ZERO | (1u << CMM_POOL_PAGEABLE), nullptr, nullptr, pOut, TRUE,
                      HeapCall::Small);
  if (r) MarkInternal(pOut->pBlock, CMM_USE_INTERNAL);
  return r;
}

ULONG_PTR CMM_AllocInternalAligned(CMM_POOL_MANAGER* pManager, ULONG ulSize, CMM_ALLOC* pOut) {
  const CMM_ALIGNMENT a{16, 0};
  // Growth is switched off here, so this fails when the existing pageable segments have no room,
  // where CMM_AllocInternal would add one.
  ULONG_PTR r =
      Alloc(ulSize, pManager, CMM_MASK_ZERO | (1u << CMM_POOL_PAGEABLE), &a, nullptr, pOut, FALSE, HeapCall::Aligned);
  if (r) MarkInternal(pOut->pBlock, CMM_USE_INTERNAL);
  return r;
}

// Tries a comfortable size first, then the same size after trimming the pool, and at last just
// what the request needs. With a granule of 0x1000, a step of 0x100000 and a request of 0x1800,
// the last attempt asks for 0x2000.
CMM_SEGMENT* CMM_GrowPool(CMM_POOL* pPool, ULONG ulSize) {
  if (pPool->ulGranule == 0) return nullptr;
  // The first segment uses the initial size and later ones the step, but not less than the
  // request: a step of 0x10000 and a request of 0x12345 give 0x13000 after rounding to 0x1000.
  const ULONG step = std::max(pPool->ulCount ? pPool->ulStep : pPool->ulInitial, ulSize);
  if (const ULONG request = RoundUp(step, pPool->ulGranule)) {
    if (CMM_SEGMENT* s = pPool->Grow(request)) return s;
    if (pPool->Trim())
      if (CMM_SEGMENT* s = pPool->Grow(request)) return s;
  }
  const ULONG exact = RoundUp(ulSize, pPool->ulGranule);
  return exact ? pPool->Grow(exact) : nullptr;
}

BOOL CMM_TrimPools(CMM_POOL_MANAGER* pManager) {
  BOOL bFreed = FALSE;
  // The compound assignment does not short-circuit, so every pool in the table is trimmed even
  // after one has freed something.
  for (ULONG k = 0; pManager->apTable[k]; ++k) bFreed |= pManager->apTable[k]->Trim();
  return bFreed;
}

// Moves blocks held in bins on, segment by segment, for the kinds in the mask; the heap compares
// the stamps. TRUE means that at least one segment released something.
BOOL CMM_ReleaseDeferredBlocks(CMM_POOL_MANAGER* pManager, ULONG flMask, CMM_STAMP StampA, CMM_STAMP StampB) {
  BOOL bReleased = FALSE;
  for (ULONG k = 0; pManager->apTable[k]; ++k) {
    CMM_POOL* pool = pManager->apTable[k];
    if (!(flMask & (1u << pool->ulKind))) continue;
    for (CMM_SEGMENT* s = pool->pFirst; s; s = s->pNext) bReleased |= CMM_HeapReleaseBins(s, StampA, StampB);
  }
  return bReleased;
}

void CMM_ReleaseCarvedSegment(CMM_SEGMENT* pSegment, CMM_POOL* pPool) {
  if (!pSegment) return;
  // The child's records go first, then the bytes return to the parent's heap, and the record is
  // recycled last because it holds the links to the parent.
  EmptySegment(pSegment);
  if (pSegment->pParent && pSegment->pParentBlock) CMM_HeapFreeUsed(pSegment->pParentBlock, pSegment->pParent);
  GiveSegment(pPool->pManager, pSegment);
}

void CMM_SetPoolEnableFlags(CMM_POOL_MANAGER* m, ULONG flFlags) {
  // Only the bits inside CMM_ENABLE_MASK are replaced; other bits in flEnable keep their value,
  // and stray bits in the argument are dropped.
  m->flEnable = (m->flEnable & ~CMM_ENABLE_MASK) | (flFlags & CMM_ENABLE_MASK);
  const struct {
    ULONG kind;
    ULONG bit;
  } rows[] = {{CMM_POOL_PCI_GART, CMM_ENABLE_PCI_GART},
              {CMM_POOL_GART_CACHEABLE, CMM_ENABLE_GART_CACHEABLE},
              {CMM_POOL_AGP, CMM_ENABLE_AGP},
              {CMM_POOL_GART_USWC, CMM_ENABLE_GART_USWC}};
  // A pool with no aperture is passed over and keeps its bEnabled as it was.
  for (const auto& r : rows)
    if (m->aPools[r.kind].ulTotal) m->aPools[r.kind].bEnabled = (m->flEnable & r.bit) != 0;
}

ULONG CMM_RemapGartPools(CMM_POOL_MANAGER* m) {
  ULONG status = 0;
  for (ULONG kind : {CMM_POOL_GART_USWC, CMM_POOL_GART_CACHEABLE}) {
    // The flag tells the miniport which of the two memory types the range has, and it must match
    // the pool that the segment came from.
    const ULONG fl = kind == CMM_POOL_GART_USWC ? MP_VIDEO_MEMORY_GART_USWC : MP_VIDEO_MEMORY_GART_CACHEABLE;
    for (CMM_SEGMENT* s = m->aPools[kind].pFirst; s; s = s->pNext)
      if (s->ulCardAddress) status = CMM_MapPciGartRange(PoolHandles(m), s->ulCardAddress, s->pucKernelAddress, s->ulSize, fl);
  }
  // The user memory locked through the aperture is not sent: the request enters the pages of a kernel
  // range, and a program's address names its pages only in that program, not in whichever thread set
  // the table up again. The miniport keeps the lists it locked and enters them again itself whenever
  // the table is handed over or set up again.
  return status;
}

QS_STATE* CMM_CreateQueueServerState(CMM_POOL_MANAGER* m) {
  // The state is aligned to 64 bytes, in non-pageable memory, and arrives zeroed.
  const CMM_ALIGNMENT a{64, 0};
  CMM_ALLOC alloc{};
  auto* pv = reinterpret_cast<PVOID>(CMM_AllocFromPools(
      sizeof(QS_STATE), m, CMM_MASK_BOTTOM_UP | CMM_MASK_ZERO | (1u << CMM_POOL_NON_PAGEABLE), &a, nullptr, &alloc));
  if (!pv) return nullptr;
  MarkInternal(alloc.pBlock, CMM_USE_QUEUE_STATE);
  auto* q = new (pv) QS_STATE{};
  // The state remembers its own allocation, since CMM_DestroyQueueServerState has nothing else to
  // free it by.
  q->pOwnSegment = alloc.pSegment;
  q->pOwnBlock = alloc.pBlock;
  q->pDevice = m->pDevice;
  // From here on WaitEngineIdle can find the queue.
  if (m->pDevice) m->pDevice->pQueue = q;
  return q;
}

void CMM_DestroyQueueServerState(CMM_POOL_MANAGER* m, QS_STATE* q) {
  if (!q) return;
  // Copied out first, because the destructor ends the life of the object that holds these two
  // pointers.
  const CMM_ALLOC alloc{q->pOwnSegment, q->pOwnBlock};
  // The device lets go of the queue before the memory is freed, but only if it still points to
  // this one, so a newer queue is left alone.
  if (m && m->pDevice && m->pDevice->pQueue == q) m->pDevice->pQueue = nullptr;
  q->~QS_STATE();
  CMM_FreeToPool(&alloc);
}

// Sums the used blocks whose use code, the low ten bits of the flags, is 2. Free blocks and those
// in bins are not looked at.
ULONG CMM_TypedBlockBytes(const CMM_POOL* pPool) {
  ULONG n = 0;
  for (const CMM_SEGMENT* s = pPool->pFirst; s; s = s->pNext)
    for (const CMM_BLOCK* b = s->UsedList.pFirst; b; b = b->pNext)
      if ((b->flFlags & 0x3FF) == 2) n += b->ulSize;
  return n;
}

MP_REGION_SAVE_LIST* CMM_AllocRecordArray(CMM_POOL_MANAGER* m, ULONG ulCount) {
  // The product is checked in 64 bits, so that the 32-bit multiplication below cannot wrap and
  // allocate too little.
  if (!m || ULONGLONG{ulCount} * MP_REGION_SAVE_ENTRY_SIZE > 0xFFFFFFFFull) return nullptr;
  auto* h = static_cast<MP_REGION_SAVE_LIST*>(CMM_AllocSystemBlock(PoolHandles(m), MP_REGION_SAVE_LIST_SIZE, 1));
  if (!h) return nullptr;
  h->ulSize = MP_REGION_SAVE_LIST_SIZE;
  // A count of 0 is valid and yields a header without entries. The count is set only once the
  // entries exist, and a failure frees the header again.
  if (ulCount) {
    h->pEntries = static_cast<MP_REGION_SAVE_ENTRY*>(
        CMM_AllocSystemBlock(PoolHandles(m), ulCount * MP_REGION_SAVE_ENTRY_SIZE, 1));
    if (!h->pEntries) {
      CMM_FreeSystemBlock(h, PoolHandles(m));
      return nullptr;
    }
    h->ulCount = ulCount;
  }
  return h;
}

void CMM_FreeRecordArray(MP_REGION_SAVE_LIST* h, CMM_POOL_MANAGER* m) {
  if (!h || !m) return;
  // The entries go first because the header holds the only pointer to them.
  if (h->pEntries) CMM_FreeSystemBlock(h->pEntries, PoolHandles(m));
  CMM_FreeSystemBlock(h, PoolHandles(m));
}

void CMM_ShutdownPools(CMM_POOL_MANAGER* m) {
  // Both stamps say that everything has retired, so deferred blocks are released without waiting.
  // Kind 2 and kinds from 8 up are outside the mask; ReleaseAll empties their bins along with the
  // segments.
  CMM_ReleaseDeferredBlocks(m, 0xFB, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED);
  for (ULONG k = 0; m->apTable[k]; ++k) m->apTable[k]->ReleaseAll();
  m->aPools[CMM_POOL_HIZ].ReleaseAll();
}

void CMM_FreePoolRecords(CMM_POOL_MANAGER* m) {
  // The free lists point into the chunks freed below, so they are dropped first. Segments and
  // blocks in the pools live there too, which is why CMM_ShutdownPools must run before this.
  m->pFreeBlocks = nullptr;
  m->pFreeBins = nullptr;
  m->pFreeSegments = nullptr;
  m->ulFreeBlocks = m->ulFreeBins = m->ulFreeSegments = 0;
  for (PVOID p = m->pvChunks; p;) {
    // The link sits in the chunk itself and has to be read before the chunk is freed.
    PVOID prev = *static_cast<PVOID*>(p);
    CMM_FreeSystemBlock(p, PoolHandles(m));
    p = prev;
  }
  m->pvChunks = nullptr;
}

ULONG CMM_SegmentFreeBytes(const CMM_SEGMENT* pSegment) { return pSegment->FreeList.ulBytes; }

// Only what the pool's segments hold counts: the part of an aperture pool not yet committed is neither
// in use nor committed.
ULONG CMM_PoolBytesInUse(const CMM_POOL* pPool) {
  ULONGLONG n = 0;
  // Whatever is not on the free list counts as in use, blocks waiting in bins included. The sum
  // runs in 64 bits and is capped at 0xFFFFFFFF on return instead of wrapping.
  for (const CMM_SEGMENT* s = pPool->pFirst; s; s = s->pNext) n += s->ulSize - std::min(s->ulSize, s->FreeList.ulBytes);
  return static_cast<ULONG>(std::min<ULONGLONG>(n, 0xFFFFFFFF));
}

ULONG CMM_PoolCommittedBytes(const CMM_POOL* pPool) {
  ULONGLONG n = 0;
  // The same 64-bit sum and cap as in CMM_PoolBytesInUse, so the two figures can be compared.
  for (const CMM_SEGMENT* s = pPool->pFirst; s; s = s->pNext) n += s->ulSize;
  return static_cast<ULONG>(std::min<ULONGLONG>(n, 0xFFFFFFFF));
}
