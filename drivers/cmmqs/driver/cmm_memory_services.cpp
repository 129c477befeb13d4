// The memory services beside the surfaces: client-visible memory objects, the statistics and pool-usage
// queries, the diagnostics control and the hardware resource slots handed to 3D clients.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "cmm_dump.h"
#include "cmm_escape_records.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"

namespace {

// CMM_AllocHwSlots writes this into each requested entry when the allocator refuses or there is
// none, so the array holds no stale slot numbers after such a refusal.
constexpr ULONG kNoSlot = 65;
// Upper limit on a request's ulCount, which bounds the loops that read or write the caller's
// pulSlots array.
constexpr ULONG kMaxSlots = 64;

// Request and answer records begin with their own size as a ULONG. A null or too short record
// fails and a longer one passes; the first four bytes must be readable, since they are read before
// the size is known.
bool Present(const void* p, ULONG ulMinimum) { return p && *static_cast<const ULONG*>(p) >= ulMinimum; }

// Null when there is no device, no surface manager, or one whose layout is not done. The client
// itself must not be null, so callers test it first.
CMM_SURFACE_MANAGER* LaidOut(CMM_CLIENT* c) {
  CMM_SURFACE_MANAGER* m = c->pDevice ? c->pDevice->pSurfaces : nullptr;
  return m && m->bLaidOut ? m : nullptr;
}

// The subtraction is clamped and the sum is 64-bit, so neither can wrap: with a total of 0x1000
// and 0x1800 in use the result is 0, and 0x200 reclaimable bytes make it 0x200. Without a surface
// manager nothing reclaimable is added.
ULONG Available(CMM_SURFACE_MANAGER* m, const CMM_POOL& p, bool bReclaimable) {
  ULONGLONG a = ULONGLONG{p.ulTotal} - std::min<ULONGLONG>(p.ulTotal, CMM_PoolBytesInUse(&p));
  if (bReclaimable && m) a += CMM_ReclaimableBytes(m, p.ulKind);
  return static_cast<ULONG>(std::min<ULONGLONG>(a, 0xFFFFFFFF));
}

void Put(PUCHAR p, ULONG off, ULONG v) { std::memcpy(p + off, &v, 4); }
// ---- statistics ----

// The buffer-location flags: the ring's pool kind chooses the word, the indirect-buffer heap's adds its
// bits (indexed by pool kind; the invisible frame buffer changes nothing).
constexpr ULONG kNoRingFlags = 0xF800;
constexpr ULONG kRingFlags[CMM_POOL_KINDS] = {0xFA01, 0xF802, 0xF800, 0xFA00, 0x5F804, 0x5F800, 0xF808, 0xF800,
                                              0xF800, 0xF800};
constexpr ULONG kHeapFlags[CMM_POOL_KINDS] = {0x210, 0x20, 0, 0x400, 0xA0040, 0xA0000, 0x80, 0, 0, 0};

// The ring's entry replaces the default word, while the heap's bits are ORed in. A ring of kind 0
// with a heap of kind 3 gives 0xFA01 | 0x400 = 0xFE01. The bounds tests keep a kind outside the
// tables from being used as an index.
ULONG BufferLocationFlags(const QS_STATE* q) {
  ULONG fl = kNoRingFlags;
  if (q && q->pRingSegment && q->pRingSegment->ulKind < CMM_POOL_KINDS) fl = kRingFlags[q->pRingSegment->ulKind];
  if (q && q->pHeapSegment && q->ulHeapKind < CMM_POOL_KINDS) fl |= kHeapFlags[q->ulHeapKind];
  return fl;
}

// ---- diagnostics ----

constexpr ULONG kDumpIbHeap = 10;          // the indirect-buffer heap's kind in the dumps
constexpr ULONG kDumpDeviceHeapKind = 11;  // the device heap's kind in the summary
constexpr ULONG kListDeviceHeap = 9;       // ... and its index in a block listing
constexpr ULONG kInternalRecord = 0x6000;  // flag bits of a block that holds an internal record
constexpr ULONG kSnapshotHeader = 16;
// The 24 bytes are two 4-byte length words and the 16 bytes of miniport counters between them;
// SnapshotCounters uses the resulting offsets 0, 4, 20 and 24 as literals, so the layout must
// change in both places.
static_assert(CMM_DIAG_SNAPSHOT_BYTES == 24 + 4 * QS_COUNTER_WORDS);

const CMM_HANDLES* HandlesOf(const CMM_DEVICE* d) { return d->bHandles ? &d->Handles : nullptr; }

// The blocks of a segment's lists: used, and held in bins.
void CountBlocks(const CMM_SEGMENT* s, ULONG* pulUsed, ULONG* pulBinned) {
  *pulUsed += s->UsedList.ulCount;
  // Adds to both totals without clearing them, so callers start from zero and can sum over several
  // segments. Each bin has its own block list, hence the walk.
  for (const CMM_FREE_BIN* b = s->BinList.pFirst; b; b = b->pNext) *pulBinned += b->Blocks.ulCount;
}

// The free bytes come from the free lists alone, so blocks still held in bins are counted in
// ulCounter3 but not as free. ulCounter2 is the number of used blocks.
CMM_DUMP_POOL_ENTRY PoolEntry(const CMM_POOL& p) {
  CMM_DUMP_POOL_ENTRY e{p.ulKind, p.ulCardAddress, p.ulTotal, 0, 0, 0, p.pszName};
  for (const CMM_SEGMENT* s = p.pFirst; s; s = s->pNext) {
    e.ulFreeBytes += s->FreeList.ulBytes;
    CountBlocks(s, &e.ulCounter2, &e.ulCounter3);
  }
  return e;
}

// The device heap: the internal records in the "Pageable" pool.
CMM_DUMP_POOL_ENTRY DeviceHeapEntry(const CMM_POOL& pageable) {
  // The size starts at 0 and grows by each matching block, so it is the bytes in use by internal
  // records, whereas the free bytes are those of the whole pageable pool.
  CMM_DUMP_POOL_ENTRY e{kDumpDeviceHeapKind, 0, 0, 0, 0, 0, "Device Heap"};
  for (const CMM_SEGMENT* s = pageable.pFirst; s; s = s->pNext) {
    e.ulFreeBytes += s->FreeList.ulBytes;
    for (const CMM_BLOCK* b = s->UsedList.pFirst; b; b = b->pNext) {
      // Both bits must be set: a block with only 0x2000 or only 0x4000 is not an internal record
      // and is skipped.
      if ((b->flFlags & kInternalRecord) != kInternalRecord) continue;
      e.ulSize += b->ulSize;
      ++e.ulCounter2;
    }
  }
  return e;
}

CMM_DUMP_POOL_ENTRY IbHeapEntry(const CMM_SEGMENT* h) {
  CMM_DUMP_POOL_ENTRY e{kDumpIbHeap, h->ulCardAddress, h->ulSize, h->FreeList.ulBytes, 0, 0, "IB Heap"};
  CountBlocks(h, &e.ulCounter2, &e.ulCounter3);
  return e;
}

// The summary: every pool that has memory or segments, in kind order, the device heap and the
// indirect-buffer heap.
void DumpSummary(const CMM_DEVICE* d, PVOID pvBuffer) {
  // Room for one entry per pool kind plus the two heaps, which is the most the code below can add.
  CMM_DUMP_POOL_ENTRY entries[CMM_POOL_KINDS + 2];
  ULONG n = 0;
  const CMM_POOL_MANAGER* p = d->pPools;
  // A missing pool manager ends the loop at once, and the indirect-buffer heap can still be listed
  // on its own.
  for (ULONG k = 0; p && k < CMM_POOL_KINDS; ++k)
    if (p->aPools[k].ulTotal || p->aPools[k].ulCount) entries[n++] = PoolEntry(p->aPools[k]);
  if (p) entries[n++] = DeviceHeapEntry(p->aPools[CMM_POOL_PAGEABLE]);
  if (d->pQueue && d->pQueue->pHeapSegment) entries[n++] = IbHeapEntry(d->pQueue->pHeapSegment);
  CMM_DumpSummary(pvBuffer, CMM_DUMP_MAX_BYTES, entries, n);
}

// The blocks of one pool's segments (index 0-8), of the device heap (9) or of the indirect-buffer heap (10).
void DumpListing(const CMM_DEVICE* d, PVOID pvBuffer, ULONG ulIndex) {
  const CMM_SEGMENT* segments[CMM_SEGMENT_RECORDS];
  ULONG n = 0;
  const CMM_POOL_MANAGER* p = d->pPools;
  // The device heap has no segments of its own: index 9 lists the pageable pool's, and the
  // unchanged ulIndex passed to CMM_DumpBlockListing tells the two listings apart.
  const ULONG kind = ulIndex == kListDeviceHeap ? CMM_POOL_PAGEABLE : ulIndex;
  // The index comes straight from the request, so it is bounded before it selects a pool. Segments
  // beyond the array's capacity are left out.
  if (p && kind < CMM_POOL_HIZ)
    for (const CMM_SEGMENT* s = p->aPools[kind].pFirst; s && n < CMM_SEGMENT_RECORDS; s = s->pNext) segments[n++] = s;
  if (ulIndex == kDumpIbHeap && d->pQueue && d->pQueue->pHeapSegment) segments[n++] = d->pQueue->pHeapSegment;
  CMM_DumpBlockListing(pvBuffer, CMM_DUMP_MAX_BYTES, ulIndex, segments, n);
}

// The miniport's counter block and the queue server's counter area (with the counter frequency).
void SnapshotCounters(const CMM_DEVICE* d, PVOID pvBuffer) {
  // Both counter areas are gathered in a zeroed local buffer and copied out in one piece. Without
  // a queue server its words stay zero, though their length is still written at offset 20.
  MP_INTERRUPT_COUNTERS counters{};
  CMM_ReadCounterBlock(HandlesOf(d), &counters);
  UCHAR out[CMM_DIAG_SNAPSHOT_BYTES] = {};
  Put(out, 0, kSnapshotHeader);
  std::memcpy(out + 4, &counters, sizeof counters);
  Put(out, 20, 4 * QS_COUNTER_WORDS);
  if (QS_STATE* q = d->pQueue) {
    // The frequency is stored in the queue server's own counter area, low word first, and must be
    // there before the copy below. It is written at each snapshot because ResetCounters zeroes the
    // whole area.
    q->aulCounters[QS_COUNTER_FREQUENCY] = static_cast<ULONG>(q->llFrequency);
    q->aulCounters[QS_COUNTER_FREQUENCY + 1] = static_cast<ULONG>(static_cast<ULONGLONG>(q->llFrequency) >> 32);
    std::memcpy(out + 24, q->aulCounters, sizeof q->aulCounters);
  }
  if (pvBuffer) std::memcpy(pvBuffer, out, sizeof out);
}

void ResetCounters(const CMM_DEVICE* d) {
  CMM_ClearCounterBlock(HandlesOf(d));
  if (QS_STATE* q = d->pQueue) {
    for (ULONG& w : q->aulCounters) w = 0;
    // Has to follow the loop, which would otherwise clear this word too.
    q->aulCounters[QS_COUNTER_PRESET_WORD] = 0xFFFFFFFF;
  }
}

// The allocator of a slot request's kind (1: 16 keyed slots, 2: 64 plain ones); none before the layout.
CMM_SLOT_ALLOCATOR* SlotAllocator(CMM_SURFACE_MANAGER* m, ULONG ulKind) {
  if (!m || !m->bSlots) return nullptr;
  if (ulKind == 1) return &m->Slots16;
  return ulKind == 2 ? &m->Slots64 : nullptr;
}

// Keeps the low 32 bits of a kernel address, the width of the statistics fields that receive it.
ULONG Low(const void* pv) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pv)); }

}  // namespace

extern "C" {

ULONG CMM_AllocMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r, PVOID pvAnswer) {
  if (!Present(r, CMM_MEMORY_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!Present(pvAnswer, CMM_MEMORY_ANSWER_SIZE)) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  // The owner: none for kind 3, the object named at +8 with flag 0x4000's, else the current process's.
  CMM_PROCESS* owner = nullptr;
  // Bits 8-11 of the flags are the kind. Flags 0x4100 look up the named object and take its
  // process, while 0x4300 is kind 3, so the handle is ignored and the owner stays null.
  if (((r->flFlags >> 8) & 0xF) != 3 && (r->flFlags & 0x4000)) {
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulHandle);
    if (!o) return CMM_ERR_INVALID_HANDLE;
    owner = o->pProcess;
  }
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(c, r->flFlags, owner, r->ulUsage, r->pvData);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  auto* a = static_cast<CMM_MEMORY_ANSWER*>(pvAnswer);
  *a = CMM_MEMORY_ANSWER{};
  // The clearing above also wiped the caller's size, so it is set again. Flags and handle are read
  // back from the new object, not echoed from the request.
  a->ulSize = CMM_MEMORY_ANSWER_SIZE;
  a->flFlags = o->flFlags;
  a->ulHandle = o->hHandle;
  a->ulOne = 1;
  return CMM_OK;
}

ULONG CMM_FreeMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r) {
  if (!Present(r, CMM_MEMORY_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulHandle);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  return CMM_DestroyClientObject(c, o);
}

// The flags at byte 4 of the request steer the query: bits 0-8 pick the pairs to fill, 0x10000000
// counts reclaimable bytes as available and 0x40000000 releases retired blocks first. Pairs not
// picked, or all of them without a pool manager, are answered as zero.
ULONG CMM_QueryPoolUsage(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  if (!Present(pvRequest, CMM_POOL_USAGE_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!Present(pvAnswer, CMM_POOL_USAGE_MIN_SIZE)) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  ULONG fl = 0;
  std::memcpy(&fl, static_cast<PUCHAR>(pvRequest) + 4, 4);
  CMM_POOL_MANAGER* p = c->pDevice ? c->pDevice->pPools : nullptr;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  CMM_POOL_USAGE out{};
  if (p) {
    // The low three bits are reordered for the release call: 1 becomes 0x2, 2 becomes 0x4 and 4
    // becomes 0x1, so 5 gives 0x3. It runs before the figures are taken so that they reflect the
    // release. The same bits also pick pairs below.
    if ((fl & 0x40000000) && m) CMM_ReleaseRetiredBlocks(m, (fl & 1 ? 0x2 : 0) | (fl & 2 ? 0x4 : 0) | (fl & 4 ? 0x1 : 0));
    const bool reclaim = (fl & 0x10000000) != 0;
    // No pick bit at all means all nine pairs. Higher flag bits may remain in the value, as the
    // loop tests only bits 0-8.
    const ULONG pick = (fl & 0x1FF) ? fl : 0x1FF;
    const bool uswc = p->aPools[CMM_POOL_GART_USWC].ulTotal != 0;
    const bool cacheable = p->aPools[CMM_POOL_GART_CACHEABLE].ulTotal != 0;
    const struct {
      CMM_POOL_USAGE_PAIR* pair;
      ULONG kind;
    } pairs[] = {{&out.FrameBuffer, CMM_POOL_FB},
                 {&out.InvisibleFrameBuffer, CMM_POOL_INVISIBLE_FB},
                 {&out.Agp, CMM_POOL_AGP},
                 {&out.NonPageable, CMM_POOL_NON_PAGEABLE},
                 {&out.PciGart, CMM_POOL_PCI_GART},
                 {&out.UswcOrAgp, uswc ? CMM_POOL_GART_USWC : CMM_POOL_AGP},
                 {&out.Pageable, CMM_POOL_PAGEABLE},
                 {&out.CacheableOrPciGart, cacheable ? CMM_POOL_GART_CACHEABLE : CMM_POOL_PCI_GART},
                 {&out.GartCacheable, CMM_POOL_GART_CACHEABLE}};
    // A pair's position in the table is its request bit, so reordering the table would change what
    // callers receive.
    for (ULONG bit = 0; bit < std::size(pairs); ++bit) {
      if (!(pick >> bit & 1)) continue;
      const CMM_POOL& pool = p->aPools[pairs[bit].kind];
      *pairs[bit].pair = {pool.ulTotal, Available(m, pool, reclaim)};
    }
  }
  // Never copies more than the caller's buffer or the record holds. The size returned is the
  // number of bytes written; a longer buffer keeps its tail unchanged.
  const ULONG n = std::min<ULONG>(*static_cast<PULONG>(pvAnswer), sizeof out);
  out.ulSize = n;
  std::memcpy(pvAnswer, &out, n);
  return CMM_OK;
}

ULONG CMM_QueryStatistics(CMM_CLIENT* c, PVOID pvAnswer) {
  if (!pvAnswer) return CMM_ERR_BAD_OUTPUT;
  CMM_MEMORY_STATS out{};
  const ULONG n = std::min<ULONG>(*static_cast<PULONG>(pvAnswer), sizeof out);
  out.ulSize = n;
  // Even a refused query gets a zeroed record with its size, cut to the caller's length. A too
  // short buffer is reported ahead of a null client.
  if (n < CMM_MEMORY_STATS_MIN_SIZE || !c) {
    std::memcpy(pvAnswer, &out, n);
    return n < CMM_MEMORY_STATS_MIN_SIZE ? CMM_ERR_BAD_OUTPUT : CMM_ERR_NULL_CLIENT;
  }
  CMM_POOL_MANAGER* p = c->pDevice ? c->pDevice->pPools : nullptr;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  // Without a pool manager the answer is all zeros apart from its size, and the call still
  // succeeds.
  if (p) {
    const CMM_POOL& fb = p->aPools[CMM_POOL_FB];
    const CMM_POOL& agp = p->aPools[CMM_POOL_AGP];
    const CMM_POOL& pci = p->aPools[CMM_POOL_PCI_GART];
    const CMM_POOL& uswc = p->aPools[CMM_POOL_GART_USWC];
    const CMM_POOL& cach = p->aPools[CMM_POOL_GART_CACHEABLE];
    const CMM_POOL& np = p->aPools[CMM_POOL_NON_PAGEABLE];
    const CMM_POOL& pg = p->aPools[CMM_POOL_PAGEABLE];
    const CMM_POOL& ifb = p->aPools[CMM_POOL_INVISIBLE_FB];
    const bool hasUswc = uswc.ulTotal != 0, hasCach = cach.ulTotal != 0;
    auto figures = [&](const CMM_POOL& pool) {
      return CMM_POOL_FIGURES{pool.ulTotal, Available(m, pool, true), pool.ulCardAddress};
    };
    auto bus = [](ULONG(&aul)[2], ULONGLONG v) {
      aul[0] = static_cast<ULONG>(v);
      aul[1] = static_cast<ULONG>(v >> 32);
    };
    // The device needs no test here: a non-null pool manager can only have come from it.
    const QS_STATE* q = c->pDevice->pQueue;
    out.flBufferLocations = BufferLocationFlags(q);
    out.usTag = 252;
    // A card address is the segment's base plus the block's offset, since heap blocks record
    // offsets only.
    if (q && q->pRingSegment && q->pRingBlock) {
      out.ulRingSize = q->pRingBlock->ulSize;
      out.ulRingOffset = q->pRingSegment->ulCardAddress + q->pRingBlock->ulOffset;
    }
    if (const CMM_SEGMENT* h = q ? q->pHeapSegment : nullptr) {
      out.ulHeapSize = h->ulSize;
      out.ulHeapOffset = h->ulCardAddress;
    }
    out.FrameBuffer = figures(fb);
    // Once the USWC or cacheable pool has memory, the matching AGP or PCI GART figures stay zero
    // and the aperture fields below report the newer pool instead. The kernel and bus addresses
    // are filled in either way.
    if (!hasUswc) out.Agp = figures(agp);
    if (!hasCach) out.PciGart = figures(pci);
    out.NonPageable = {np.ulTotal, Available(m, np, true), 0};
    out.ulFrameBufferKernel = Low(fb.pucKernelAddress);
    bus(out.aulFrameBufferBus, fb.ullBusAddress);
    out.ulAgpKernel = Low(agp.pucKernelAddress);
    bus(out.aulAgpBus, agp.ullBusAddress);
    out.ulPciGartKernel = Low(pci.pucKernelAddress);
    bus(out.aulPciGartBus, pci.ullBusAddress);
    out.ulNonPageableKernel = Low(np.pucKernelAddress);
    out.ulPageableSize = pg.ulTotal;
    out.ulPageableAvailable = Available(m, pg, true);
    out.ulPageableKernel = Low(pg.pucKernelAddress);
    out.InvisibleFrameBuffer = figures(ifb);
    const CMM_POOL& aperture1 = hasUswc ? uswc : agp;
    out.ulAperture1Size = aperture1.ulTotal;
    out.ulAperture1Available = Available(m, aperture1, true);
    out.ulAperture1Offset = aperture1.ulCardAddress;
    out.ulAperture1Kernel = Low(aperture1.pucKernelAddress);
    const CMM_POOL& aperture2 = hasCach ? cach : pci;
    out.ulAperture2Size = aperture2.ulTotal;
    out.ulAperture2Available = Available(m, aperture2, true);
    out.ulAperture2Offset = aperture2.ulCardAddress;
    out.ulAperture2Kernel = Low(aperture2.pucKernelAddress);
    if (m) {
      out.ulSurfaceRegisters = m->ulRegisterCount;
      ULONGLONG setAside = ULONGLONG{m->aulBytesInUseAtLayout[CMM_POOL_FB]} + CMM_TypedBlockBytes(&fb);
      // The inner minimum makes an area whose start lies past its end count as 0 instead of
      // wrapping: end 0x100 and start 0x300 give 0x100 - 0x100.
      for (const CMM_HEAD_AREA& a : m->aHeadAreas) setAside += a.ulEnd - std::min(a.ulEnd, a.ulStart);
      out.ulFrameBufferSetAside = static_cast<ULONG>(std::min<ULONGLONG>(setAside, 0xFFFFFFFF));
      out.ulAgpInUseAtLayout = m->aulBytesInUseAtLayout[CMM_POOL_AGP];
      out.ulPciGartInUseAtLayout = m->aulBytesInUseAtLayout[CMM_POOL_PCI_GART];
      out.ulAperture1InUseAtLayout = m->aulBytesInUseAtLayout[hasUswc ? CMM_POOL_GART_USWC : CMM_POOL_AGP];
      out.ulAperture2InUseAtLayout = m->aulBytesInUseAtLayout[hasCach ? CMM_POOL_GART_CACHEABLE : CMM_POOL_PCI_GART];
      out.usLazySurfaces = static_cast<USHORT>(std::min<ULONG>(m->ulLazySurfaces, 0xFFFF));
      if (m->bSlots) out.ulFreeSlots64 = m->Slots64.FreeCount();
      // The slot size is zero when the memory is smaller than the divisor; the test then skips the
      // divisions below.
      if (const ULONG slot = p->ulMemorySize / CMM_SlotDivisor(c->pDevice->ulChipFamily)) {
        const ULONG inside = fb.ulTotal / slot;
        out.ulFixedSlotsInside = inside;
        // Rounded up, so a partial last slot counts, while the slots inside the frame buffer are
        // rounded down. With 128 MB of memory, 32 MB slots and a 100 MB frame buffer pool, 3 are
        // inside and 4 - 3 = 1 is beyond.
        const ULONG all = static_cast<ULONG>((ULONGLONG{p->ulMemorySize} + slot - 1) / slot);
        out.ulFixedSlotsBeyond = all > inside ? all - inside : 0;
      }
    }
    if (!hasUswc) out.ulAgpCommitted = CMM_PoolCommittedBytes(&agp);
    if (hasCach) {
      out.ulCacheableSize = cach.ulTotal;
      out.ulCacheableAvailable = Available(m, cach, true);
      out.ulCacheableOffset = cach.ulCardAddress;
      out.ulCacheableKernel = Low(cach.pucKernelAddress);
    }
  }
  std::memcpy(pvAnswer, &out, n);
  return CMM_OK;
}

// The dumps write at most CMM_DUMP_MAX_BYTES into the request's buffer, the snapshot 136 bytes: the
// display driver hands a buffer of that size (the escape path refuses these commands).
ULONG CMM_Diagnostics(CMM_CLIENT* c, CMM_DIAG_REQUEST* r, CMM_DIAG_ANSWER* a) {
  // A null request and one of the wrong size have separate codes. Both records must match their
  // size exactly here, unlike the minimum sizes accepted by the other services.
  if (!r) return 10;
  if (r->ulSize != CMM_DIAG_REQUEST_SIZE) return 11;
  if (!a || a->ulSize != CMM_DIAG_ANSWER_SIZE) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  const CMM_DEVICE* d = c->pDevice;
  PVOID buffer = CMM_DiagBuffer(r);
  // Commands that need a device do nothing without one, and unknown commands are ignored; both
  // still return CMM_OK, so success does not prove that the buffer was written.
  switch (r->ulCommand) {
    case CMM_DIAG_HEAP_DUMP:
      if (d) DumpSummary(d, buffer);
      break;
    case CMM_DIAG_LIST_DUMP:
      if (d) DumpListing(d, buffer, r->ulValueA);
      break;
    case CMM_DIAG_VERSION_DUMP: CMM_DumpVersion(buffer, CMM_DUMP_MAX_BYTES, static_cast<USHORT>(r->ulValueB)); break;
    case 10: a->ulValue8 = 0; break;
    case 11: a->ulValue16 = 0; break;
    case CMM_DIAG_COUNTER_SNAPSHOT:
      if (d) SnapshotCounters(d, buffer);
      break;
    case CMM_DIAG_COUNTER_RESET:
      if (d) ResetCounters(d);
      break;
    default: break;
  }
  return CMM_OK;
}

ULONG CMM_AllocHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) {
  if (!Present(r, CMM_SLOT_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulTarget);
  // The object's ulUsage serves as the owner number in the slot allocators, and only 0-7 are
  // accepted.
  if (!o || o->ulUsage > 7) return CMM_ERR_INVALID_HANDLE;
  if (!r->pulSlots || r->ulCount > kMaxSlots) return CMM_ERR_BAD_OUTPUT;
  if (r->ulKind != 1 && r->ulKind != 2) return CMM_ERR_BAD_SLOT_KIND;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  // A count of 0 is treated as 1, so the caller's array needs at least one entry in any case.
  const ULONG count = std::max(r->ulCount, 1u);
  const ULONG owner = o->ulUsage;
  CMM_SLOT_ALLOCATOR* a = SlotAllocator(m, r->ulKind);
  // The whole count is checked before the first slot is taken, so a request is granted in full or
  // not at all. A missing allocator gives 2, which ends as CMM_ERR_SLOTS_REFUSED; 1 means busy.
  const ULONG answer = a ? a->Check(owner, count) : 2;
  for (ULONG i = 0; i < count; ++i) r->pulSlots[i] = answer ? kNoSlot : a->Allocate(owner);
  return answer == 0 ? CMM_OK : answer == 1 ? CMM_ERR_SLOTS_BUSY : CMM_ERR_SLOTS_REFUSED;
}

ULONG CMM_FreeHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) {
  if (!Present(r, CMM_SLOT_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulTarget);
  if (!o || o->ulUsage > 7) return CMM_ERR_INVALID_HANDLE;
  if (!r->pulSlots || r->ulCount > kMaxSlots) return CMM_ERR_BAD_INPUT;
  CMM_SLOT_ALLOCATOR* a = SlotAllocator(LaidOut(c), r->ulKind);
  const ULONG count = std::max(r->ulCount, 1u);
  // Entries not owned by this object's ulUsage are skipped silently. With no allocator, whether
  // from an unknown kind or before the layout, nothing is freed and the call still succeeds.
  for (ULONG i = 0; a && i < count; ++i)
    if (a->IsOwner(r->pulSlots[i], o->ulUsage)) a->Free(r->pulSlots[i]);
  return CMM_OK;
}

}  // extern "C"
