// The command processor's start: where the ring lives, the microcode, and the engine's start, stop and
// soft reset.
#include "qs_engine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cmm_device.h"
#include "cmm_pools.h"
#include "cmm_slots.h"
#include "cmm_surfman.h"
#include "qs_ring.h"
#include "qs_second.h"
#include "qs_stamp.h"
#include "qs_wait.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace {

// ---- microcode: the engine's own instruction images, one per family group ----

constexpr ULONG Mix(ULONG table, ULONG i) {
  // Each word depends only on its table number and position, so the tables come out the same in
  // every build. The + 1 on both keeps table 0 or word 0 from reducing its product to zero.
  ULONG x = (i + 1) * 0x2545F491u ^ (table + 1) * 0x9E3779B1u;
  x ^= x >> 13;
  x *= 0x5BD1E995u;
  return x ^ (x >> 15);
}
template <ULONG Table, std::size_t N>
constexpr std::array<ULONG, N> MakeTable() {
  std::array<ULONG, N> t{};
  for (ULONG i = 0; i < N; ++i) t[i] = Mix(Table, i);
  return t;
}
constexpr auto kTable1 = MakeTable<1, 2 * QS_MICROCODE_PAIRS>();
constexpr auto kTable2 = MakeTable<2, 2 * QS_MICROCODE_PAIRS>();
constexpr auto kTable3 = MakeTable<3, 2 * QS_MICROCODE_PAIRS>();
constexpr auto kTable4 = MakeTable<4, QS_MICROCODE_F50_DWORDS>();
constexpr auto kTable5 = MakeTable<5, QS_MICROCODE_F50_DWORDS>();
// These sizes fix the loaders' loop lengths: 2048 bytes are 512 dwords, or 256 high and low pairs,
// and 24576 bytes are 6144 dwords written one by one.
static_assert(sizeof kTable1 == 2048 && sizeof kTable4 == 24576);

// Map entries of the loaders.
constexpr ULONG kUcodeAddress = 139, kUcodeHigh = 140, kUcodeLow = 141;
constexpr ULONG kF50UcodeAddress = 34, kF50UcodeData = 35, kF50Ucode2Address = 38, kF50Ucode2Data = 41;
constexpr ULONG kF50QueueSizes = 45, kF50Threshold = 46, kF50InstrThreshold = 61;
constexpr ULONG kF50AgpEntries[4] = {47, 48, 49, 50};
constexpr ULONG kF50DefaultQueueSizes = 0x36132C10;
constexpr ULONG kMeLoadControl = 0x401F0000;
constexpr ULONG kF50MeEnableHalt = 0x18000000, kF50MeHalt = 0x10000000;
constexpr ULONG kF50RingPointerBit = 0x40;
constexpr ULONG kApertureSettle = 0x10200;
constexpr ULONG kQueueSplitRegister = 465;

bool InList(ULONG f, std::initializer_list<ULONG> l) {
  for (ULONG v : l)
    if (v == f) return true;
  return false;
}
bool GroupOne(ULONG f) { return InList(f, {5, 6, 7, 22, 23, 24, 42, 43}); }
bool GroupTwo(ULONG f) { return InList(f, {8, 25, 47, 48, 49, 51}); }
// The three groups share no family, so the order of the tests in QS_MicrocodeTableFor does not
// matter. Family 50 lies in none of them and is handled by its own branches.
bool GroupThree(ULONG f) { return InList(f, {26, 27, 44, 45, 46}) || (f >= 52 && f <= 59); }

// Null until the device exists and its handles are marked present. Miniport then skips its call,
// while WakeAndIdle passes the null on to the wait.
const CMM_HANDLES* Handles(const QS_STATE* q) {
  return q->pDevice && q->pDevice->bHandles ? &q->pDevice->Handles : nullptr;
}
CMM_POOL_MANAGER* Pools(const QS_STATE* q) { return q->pDevice ? q->pDevice->pPools : nullptr; }
const CMM_OPTION_VALUES* Options(const QS_STATE* q) { return q->pDevice ? &q->pDevice->Options : nullptr; }

void Miniport(QS_STATE* q, ULONG code) {
  if (const CMM_HANDLES* h = Handles(q)) {
    DWORD cj = 0;
    EngDeviceIoControl(h->hMiniport, code, nullptr, 0, nullptr, 0, &cj);
  }
}

// The quiet flag, which QS_ResetEngine sets, is cleared before the wait and not after it.
void WakeAndIdle(QS_STATE* q) {
  q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
  QS_WaitEngineIdle(const_cast<CMM_HANDLES*>(Handles(q)), q);
}

// The bound on kind is tested before aPools is indexed, so a location outside the pool kinds
// answers FALSE.
BOOL PoolHasMemory(const QS_STATE* q, ULONG kind) {
  const CMM_POOL_MANAGER* m = Pools(q);
  return m && kind < CMM_POOL_KINDS && m->aPools[kind].ulTotal != 0;
}

// The kinds a buffer is tried in: the configured one, then 3, 0, 5, 4, 1 as memory and the flags allow.
// Only the card's memories and apertures (kinds 0-5) hold buffers: a location naming system memory, which
// the chip cannot read, is passed over.
ULONG KindOrder(const QS_STATE* q, ULONG configured, ULONG flAvailable, BOOL bFrameBuffer, ULONG (&out)[6]) {
  // Kind 2 passes the last test but is not in the fallback order, so it is tried only when it is
  // the configured location.
  auto allowed = [&](ULONG k) {
    if (k == CMM_POOL_AGP) return (flAvailable & QS_AVAILABLE_AGP) != 0;
    if (k == CMM_POOL_PCI_GART) return (flAvailable & QS_AVAILABLE_PCI_GART) != 0;
    if (k == CMM_POOL_FB) return bFrameBuffer != FALSE;
    return k <= CMM_POOL_GART_CACHEABLE;
  };
  // A kind already listed is skipped, so the configured one is not tried twice. With location 1,
  // every kind available and the frame buffer allowed, the order is 1, 3, 0, 5, 4.
  ULONG n = 0;
  auto add = [&](ULONG k) {
    for (ULONG i = 0; i < n; ++i)
      if (out[i] == k) return;
    if (allowed(k) && n < 6) out[n++] = k;
  };
  add(configured);
  if (PoolHasMemory(q, CMM_POOL_GART_USWC)) add(CMM_POOL_GART_USWC);
  add(CMM_POOL_AGP);
  if (PoolHasMemory(q, CMM_POOL_GART_CACHEABLE)) add(CMM_POOL_GART_CACHEABLE);
  add(CMM_POOL_PCI_GART);
  add(CMM_POOL_FB);
  return n;
}

BOOL PlaceRing(QS_STATE* q, ULONG flAvailable) {
  CMM_POOL_MANAGER* m = Pools(q);
  // A ring size of zero fails here, before a pool is touched.
  if (!m || !q->ulRingBytes) return FALSE;
  ULONG kinds[6];
  const ULONG n = KindOrder(q, q->ulRingLocation, flAvailable, TRUE, kinds);
  // This bit follows the configured location, not the kind being tried, so it stays the same
  // through all the fallbacks.
  const ULONG side = q->ulRingLocation == CMM_POOL_FB ? 0x40000000 : 0x80000000;
  const CMM_ALIGNMENT a{64, 0};
  for (ULONG i = 0; i < n; ++i) {
    CMM_ALLOC alloc{};
    // QS_SetupPlacedRing later puts the low 28 bits of this option, 0xF000, into the write-pointer
    // delay register, so it has to be set by the time that runs.
    if (kinds[i] == CMM_POOL_FB && q->pDevice) q->pDevice->Options.ulWptrDelayClocks = 0xD000F000;
    const ULONG_PTR p = CMM_AllocFromPools(q->ulRingBytes, m, side | (1u << kinds[i]), &a, nullptr, &alloc);
    if (!p) continue;
    if (!alloc.pSegment->pucKernelAddress) {  // the ring must be written by the processor
      CMM_FreeToPool(&alloc);
      continue;
    }
    // Segment and block are kept as a pair because QS_ReleaseBuffers rebuilds the CMM_ALLOC from
    // them. A non-null pRingBlock is also the sign, here and in the callers, that the ring is
    // placed.
    q->pRingSegment = alloc.pSegment;
    q->pRingBlock = alloc.pBlock;
    q->RingBase = reinterpret_cast<PULONG>(p);
    q->RingDwords = q->ulRingBytes / 4;
    // The chip's view of the ring is the segment's card address plus the block's offset; RingBase
    // above is the processor's view of the same memory.
    q->Ring.ulChipAddress = alloc.pSegment->ulCardAddress + alloc.pBlock->ulOffset;
    return TRUE;
  }
  return FALSE;
}

// The idct buffer of the third family group: never in the frame buffer, halved while at least 4 KB.
void PlaceIdct(QS_STATE* q, ULONG flAvailable) {
  CMM_POOL_MANAGER* m = Pools(q);
  const CMM_OPTION_VALUES* o = Options(q);
  // A block that is already there ends the call, so repeated calls of QS_PlaceBuffers do not
  // allocate a second one.
  if (!m || !o || !GroupThree(q->ulChipFamily) || q->pIdctBlock) return;
  ULONG kinds[6];
  // The location as the start adjusted it ("DisableAGPPM4" moves it with the ring's).
  const ULONG n = KindOrder(q, q->ulSecondIndirectLocation, flAvailable, FALSE, kinds);
  // Every size is tried in one kind before the next kind. The default goes 0x8000, 0x4000, 0x2000,
  // 0x1000; a configured size below 0x1000 makes no attempt at all.
  const ULONG start = o->ulSecondIndirectSize ? o->ulSecondIndirectSize : 0x8000;
  const CMM_ALIGNMENT a{64, 0};
  for (ULONG i = 0; i < n; ++i)
    for (ULONG size = start; size >= 0x1000; size /= 2) {
      CMM_ALLOC alloc{};
      if (!CMM_AllocFromPools(size, m, 0x80000000 | (1u << kinds[i]), &a, nullptr, &alloc)) continue;
      q->pIdctSegment = alloc.pSegment;
      q->pIdctBlock = alloc.pBlock;
      q->ulIdctDwords = size / 4;
      // The second queue's record takes the processor address, the chip address and the length in
      // dwords, so 0x8000 bytes are passed as 0x2000.
      QS_SetupSecondQueueRecord(q, reinterpret_cast<PULONG>(alloc.pSegment->pucKernelAddress + alloc.pBlock->ulOffset),
                                alloc.pSegment->ulCardAddress + alloc.pBlock->ulOffset, size / 4);
      return;
    }
}

// The indirect-buffer heap: a segment carved from a pool, 4 KB granular, halved while it stays at or above
// the kind's minimum (1 MB in the frame buffer, 2 MB elsewhere).
ULONG PoolRoom(const CMM_POOL& pool) {
  // Summed in 64 bits so that many segments cannot wrap. A 64 MB pool with 16 MB in segments
  // answers 24 MB; one fully covered with 10 MB free answers 5 MB; one without segments answers
  // its whole size.
  ULONGLONG segments = 0, free = 0;
  for (const CMM_SEGMENT* s = pool.pFirst; s; s = s->pNext) {
    segments += s->ulSize;
    free += CMM_SegmentFreeBytes(s);
  }
  if (!pool.pFirst) return pool.ulTotal;
  // A pool that can still grow lends half of what it has not taken; one whose segments already cover it
  // (the frame buffer) lends half of what its segments have free.
  return static_cast<ULONG>((segments < pool.ulTotal ? pool.ulTotal - segments : free) / 2);
}

void PlaceHeap(QS_STATE* q, ULONG flAvailable) {
  CMM_POOL_MANAGER* m = Pools(q);
  // An existing heap is kept, and a configured size of zero means no heap. Neither counts as a
  // failure for QS_PlaceBuffers.
  if (!m || q->pHeapSegment || !q->ulIndirectBytes) return;
  ULONG kinds[6];
  const ULONG n = KindOrder(q, q->ulIndirectLocation, flAvailable, TRUE, kinds);
  const CMM_ALIGNMENT a{4096, 0};
  for (ULONG i = 0; i < n; ++i) {
    CMM_POOL& pool = m->aPools[kinds[i]];
    const ULONG minimum = kinds[i] == CMM_POOL_FB ? 0x100000 : 0x200000;
    ULONG size = q->ulIndirectBytes & ~0xFFFu;
    if (pool.pFirst) size = std::min(size, PoolRoom(pool) & ~0xFFFu);
    // Each halving is rounded down to 4 KB again. In the frame buffer 0x300000 is followed by
    // 0x180000; the next, 0xC0000, is under the 1 MB minimum, so the next kind is tried.
    for (; size >= minimum; size = (size / 2) & ~0xFFFu) {
      CMM_SEGMENT* s = pool.CarveSegment(size, &a);
      if (!s) continue;
      if (!s->pucKernelAddress) {  // buffers are written by the processor
        CMM_ReleaseCarvedSegment(s, &pool);
        // Leaves this kind altogether instead of trying a smaller size in it.
        break;
      }
      q->pHeapSegment = s;
      // QS_ReleaseBuffers must hand the segment back to the pool it was carved from, and this is
      // the record of which one that was.
      q->ulHeapKind = kinds[i];
      return;
    }
  }
}

// Rounds up to the next power of two: 4096 gives 12 and 5000 gives 13. Both 0 and 1 give 0.
ULONG Log2(ULONG v) {
  ULONG n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Family 50 reads the ring through the AGP window it is told of.
void F50RingPointers(QS_STATE* q) {
  QS_WriteMapRegister(&q->Map, 1, QS_ReadMapRegister(&q->Map, 1) & ~kF50RingPointerBit);
  const CMM_POOL_MANAGER* m = Pools(q);
  if (m && m->aPools[CMM_POOL_AGP].ulTotal) {
    const CMM_POOL& agp = m->aPools[CMM_POOL_AGP];
    // The last value is the address of the final byte, not one past it: base 0xE0000000 with
    // 0x04000000 bytes ends at 0xE3FFFFFF.
    const ULONG values[4] = {agp.ulCardAddress, agp.ulTotal, agp.ulCardAddress, agp.ulCardAddress + agp.ulTotal - 1};
    for (ULONG i = 0; i < 4; ++i) QS_WriteMapRegister(&q->Map, kF50AgpEntries[i], values[i]);
  } else {
    // Without AGP memory the entries still get defined values, so nothing from an earlier set-up
    // stays in them.
    QS_WriteMapRegister(&q->Map, kF50AgpEntries[0], 0xFFFFFFFF);
    for (ULONG i = 1; i < 4; ++i) QS_WriteMapRegister(&q->Map, kF50AgpEntries[i], 0);
  }
}

void F50InitPacket(QS_STATE* q) {
  const ULONG thresholds = Options(q) ? Options(q)->ulInstrMemThresholds : 0;
  // QS_LoadMicrocode left the microengine halted. The halt bit has to go before the packet below
  // is queued, or nothing would consume it; the other bit of kF50MeEnableHalt stays set.
  QS_WriteMapRegister(&q->Map, QS_MAP_MICROENGINE_CONTROL,
                      QS_ReadMapRegister(&q->Map, QS_MAP_MICROENGINE_CONTROL) & ~kF50MeHalt);
  QS_WriteMapRegister(&q->Map, 37, 0xFFFFFFFF);
  const ULONG body[19] = {0xC0114800, 1023, 0, 3, 0, 128, 256, 384, 512, 640, 768, 896, thresholds, 7, 0, 0, 0, 0, 0};
  PULONG c = nullptr;
  QS_ReserveRing(q, 19, &c);
  // The copy is 76 bytes, exactly the 19 dwords reserved. The cursor is then moved past them,
  // because QS_CommitRing is given the advanced pointer.
  std::memcpy(c, body, sizeof body);
  c += 19;
  QS_CommitRing(q, &c);
  QS_ReserveRing(q, 2, &c);
  // The thresholds go out a second time, now as a register index followed by its value, through
  // the ring and not by a direct register write.
  c[0] = QS_MapRegisterIndex(&q->Map, kF50InstrThreshold);
  c[1] = thresholds;
  c += 2;
  QS_CommitRing(q, &c);
}

// Command-processor mode of the other families, with the queue split and the aperture settling.
void SetCpMode(QS_STATE* q, ULONG mode) {
  // The mode takes the top four bits and the other 28 are kept as read.
  const ULONG v = QS_ReadMapRegister(&q->Map, QS_MAP_CP_MODE);
  QS_WriteMapRegister(&q->Map, QS_MAP_CP_MODE, (v & 0x0FFFFFFF) | (mode << 28));
  if (GroupThree(q->ulChipFamily) && q->RegisterBlock) {
    const ULONG s = Options(q) ? Options(q)->ulCsqFifoSizes : 0;
    const ULONG c = s & 0xFF, d = (s >> 8) & 0xFF, e = (s >> 16) & 0xFF;
    // The three sizes must each be at least 16 and add up to 96. An option of 0x202020 gives 32
    // each and writes 0xFC002040: 64 in the low byte, 32 in the next. The third size is only
    // checked. Anything else, or a mode other than run, writes 0.
    const BOOL split = s && c >= 16 && d >= 16 && e >= 16 && c + d + e == 96 && mode == QS_CP_MODE_RUN;
    WRITE_REGISTER_ULONG(q->RegisterBlock + kQueueSplitRegister, split ? (c + d) | (c << 8) | 0xFC000000 : 0);
  }
  Miniport(q, IOCTL_MP_RESTORE_AGP_APERTURE);
  // The wait comes after the aperture has been restored, so the caller goes on once these status
  // bits have cleared.
  QS_WAIT_BITS_CLEAR settled(q, kApertureSettle, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
  QS_Wait(&settled);
}

}  // namespace

const ULONG* QS_MicrocodeTable(ULONG t) {
  switch (t) {
    case 1: return kTable1.data();
    case 2: return kTable2.data();
    case 3: return kTable3.data();
    case 4: return kTable4.data();
    case 5: return kTable5.data();
    default: return nullptr;
  }
}

// A family in no group gets 0, on which QS_LoadMicrocode returns without writing. Family 50 gets
// 4, and its loader takes table 5 along with it.
ULONG QS_MicrocodeTableFor(ULONG f) {
  if (GroupOne(f)) return 1;
  if (GroupTwo(f)) return 2;
  if (GroupThree(f)) return 3;
  return f == QS_CHIP_FAMILY_50 ? 4 : 0;
}

// Can be called again: whatever is already placed is kept. Only the ring decides the answer; a
// missing idct buffer or heap still gives TRUE, so users of those must test their pointers.
BOOL QS_PlaceBuffers(QS_STATE* q, ULONG flAvailable) {
  if (!q) return FALSE;
  if (!q->pRingBlock && PlaceRing(q, flAvailable)) {
    if (q->pucWriteBack) *reinterpret_cast<volatile ULONG*>(q->pucWriteBack + QS_WB_COMMIT_ALIGN) = QS_RING_ALIGN_DWORDS;
    // A ring outside the frame buffer gets the read-back flag. It is cleared otherwise, since an
    // earlier placement may have set it.
    if (q->pRingSegment->ulKind != CMM_POOL_FB)
      q->Flags.fetch_or(QS_FLAG_RING_READBACK);
    else
      q->Flags.fetch_and(~QS_FLAG_RING_READBACK);
  }
  if (!q->pRingBlock) return FALSE;
  PlaceIdct(q, flAvailable);
  PlaceHeap(q, flAvailable);
  return TRUE;
}

void QS_ReleaseBuffers(QS_STATE* q) {
  if (!q) return;
  if (q->pRingBlock) {
    // The engine is stopped while RingBase is still set, because QS_StartEngine does nothing
    // without it, and before the memory the chip reads from goes back to the pool.
    if (q->Flags.load() & QS_FLAG_RUNNING) QS_StartEngine(q, FALSE);
    const CMM_ALLOC a{q->pRingSegment, q->pRingBlock};
    CMM_FreeToPool(&a);
  }
  // The second queue is stopped and its record emptied before the idct block it points into is
  // freed.
  QS_StartSecondQueue(q, FALSE);
  QS_SetupSecondQueueRecord(q, nullptr, 0, 0);
  if (q->pIdctBlock) {
    const CMM_ALLOC a{q->pIdctSegment, q->pIdctBlock};
    CMM_FreeToPool(&a);
  }
  if (CMM_SEGMENT* h = q->pHeapSegment; h && Pools(q)) {
    // Holders of heap buffers are told while the segment still exists; after the release below
    // their blocks would be dangling.
    if (q->pfnForgetHeapBuffers) q->pfnForgetHeapBuffers(q);
    // Blocks waiting for their stamps go back with the segment: the engine is stopped.
    CMM_HeapReleaseBins(h, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED);
    CMM_ReleaseCarvedSegment(h, &Pools(q)->aPools[q->ulHeapKind]);
  }
  // The null pointers are what lets QS_PlaceBuffers place everything anew, and the null RingBase
  // makes QS_StartEngine a no-op until then.
  q->pHeapSegment = nullptr;
  q->pRingSegment = q->pIdctSegment = nullptr;
  q->pRingBlock = q->pIdctBlock = nullptr;
  q->ulIdctDwords = 0;
  q->RingBase = nullptr;
  q->RingDwords = 0;
  q->FreeDwords = 0;
  q->ReservedDwords = 0;
  q->Flags.fetch_and(~QS_FLAG_RUNNING);
}

BOOL QS_SetupPlacedRing(QS_STATE* q, const QS_ENGINE_START_RECORD* r) {
  if (!q || !r || !q->pRingBlock) return FALSE;
  q->Placement = *r;
  // These lines only add disable bits and never clear one. The order matters little, but the
  // time-stamp test must see bits set by earlier callers: without write-back there is no direct
  // rendering.
  if (!(r->ulFlags & QS_ENGINE_START_DIRECT_RENDERING)) q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
  if (q->ulChipFamily != QS_CHIP_FAMILY_50) q->QS_DISABLE_FLAGS |= QS_DISABLE_MEM_WRITE;
  if (q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK) q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
  // Without mapped registers the call still succeeds, with just the placement and the disable
  // flags recorded.
  if (!q->RegisterBlock) return TRUE;
  // The write-pointer delay, then the ring's size fields (the set-up below keeps what it does not own).
  const CMM_OPTION_VALUES* o = Options(q);
  const ULONG delay = QS_ReadMapRegister(&q->Map, QS_MAP_WRITE_POINTER_DELAY);
  QS_WriteMapRegister(&q->Map, QS_MAP_WRITE_POINTER_DELAY,
                      (delay & 0xF0000000) | ((o ? o->ulWptrDelayClocks : 0) & 0x0FFFFFFF));
  const QS_RING_SETUP s{q->RingBase, q->Ring.ulChipAddress, q->ulRingBytes, TRUE,
                        q->pRingSegment->ulKind != CMM_POOL_FB};
  if (!QS_SetupRing(q, &s)) return FALSE;
  if (q->ulChipFamily != QS_CHIP_FAMILY_50) {
    const ULONG n = Log2(q->ulRingBytes), blocks = o ? o->ulCpRbBlksz : 0;
    // For a 64 KB ring n is 16: option 0 gives 11, option 4 is under 13 and is used as it is, and
    // 13 or more gives 0x3F. The field sits in bits 8 to 13 of the control register.
    const ULONG field = blocks == 0 ? n - 5 : blocks < n - 3 ? blocks : 0x3F;
    const ULONG control = QS_ReadMapRegister(&q->Map, QS_MAP_RING_CONTROL) & ~0x3F00u;
    QS_WriteMapRegister(&q->Map, QS_MAP_RING_CONTROL, control | (field & 0x3F) << 8);
  }
  return TRUE;
}

void QS_LoadMicrocode(QS_STATE* q) {
  const ULONG t = QS_MicrocodeTableFor(q->ulChipFamily);
  if (!t || !q->RegisterBlock) return;
  // The engine must be idle before its instructions are replaced.
  WakeAndIdle(q);
  if (t == 4) {
    QS_WriteMapRegister(&q->Map, QS_MAP_MICROENGINE_CONTROL,
                        QS_ReadMapRegister(&q->Map, QS_MAP_MICROENGINE_CONTROL) | kF50MeEnableHalt);
    // The address is set once and all words then go through the single data entry, so they must be
    // written in table order with nothing in between.
    QS_WriteMapRegister(&q->Map, kF50UcodeAddress, 0);
    for (ULONG v : kTable4) QS_WriteMapRegister(&q->Map, kF50UcodeData, v);
    QS_WriteMapRegister(&q->Map, kF50Ucode2Address, 0);
    for (ULONG v : kTable5) QS_WriteMapRegister(&q->Map, kF50Ucode2Data, v);
    return;
  }
  const ULONG* p = QS_MicrocodeTable(t);
  QS_WriteMapRegister(&q->Map, QS_MAP_MICROENGINE_CONTROL, kMeLoadControl);
  QS_WriteMapRegister(&q->Map, kUcodeAddress, 0);
  for (ULONG i = 0; i < QS_MICROCODE_PAIRS; ++i) {
    // The table holds the low word first, but the high one is written first: pair 0 sends p[1] and
    // then p[0].
    QS_WriteMapRegister(&q->Map, kUcodeHigh, p[2 * i + 1]);
    QS_WriteMapRegister(&q->Map, kUcodeLow, p[2 * i]);
  }
}

void QS_StartEngine(QS_STATE* q, BOOL bStart) {
  // Does nothing until a ring is placed and the write pointer is known, for a stop as well as a
  // start.
  if (!q || !q->RingBase || !q->WritePointer) return;
  const BOOL f50 = q->ulChipFamily == QS_CHIP_FAMILY_50;
  WakeAndIdle(q);
  if (!bStart) {
    // Stopping runs from the outside in: second queue, processor mode, then the ring. Starting
    // ends with the second queue, which is thus up only while the ring is.
    QS_StartSecondQueue(q, FALSE);
    if (!f50) SetCpMode(q, 0);
    QS_StopRing(q);
    return;
  }
  // Read before QS_StartRing, so that the steps further down can still tell a cold start from a
  // restart. Microcode and family 50's init packet are sent on a cold start only.
  const BOOL wasRunning = (q->Flags.load() & QS_FLAG_RUNNING) != 0;
  if (!wasRunning) QS_LoadMicrocode(q);
  if (f50) F50RingPointers(q);
  // Pointers, mode 8 (the ring's own start), a fresh time stamp retired at once.
  QS_StartRing(q);
  if (!f50) {
    SetCpMode(q, QS_CP_MODE_RUN);
  } else if (!wasRunning) {
    // An option of zero, or no device, falls back to the default queue sizes; the threshold has no
    // such fallback and is written as 0.
    const CMM_OPTION_VALUES* o = Options(q);
    const ULONG sizes = o && o->ulCsqFifoSizes ? o->ulCsqFifoSizes : kF50DefaultQueueSizes;
    QS_WriteMapRegister(&q->Map, kF50QueueSizes, sizes);
    QS_WriteMapRegister(&q->Map, kF50Threshold, o ? o->ulMeqThreshold : 0);
    F50RingPointers(q);
    F50InitPacket(q);
  }
  WakeAndIdle(q);
  QS_StartSecondQueue(q, TRUE);
}

namespace {

constexpr ULONG kStopMarker[] = {5011, 16};
constexpr ULONG kStartMarker[] = {0x101DE, 5, 0xDEADBEAF};

void ResyncMarker(CMM_DEVICE* d, QS_STATE* q, const ULONG* body, ULONG n) {
  // The marker travels through the ring, so it is dropped silently when the engine is not running
  // or the device has no engine variant.
  if (!d || !d->ucEngineVariant || !(q->Flags.load() & QS_FLAG_RUNNING)) return;
  PULONG c = nullptr;
  QS_ReserveRing(q, n, &c);
  if (!c) return;
  for (ULONG i = 0; i < n; ++i) *c++ = body[i];
  QS_CommitRing(q, &c);
}

}  // namespace

void QS_ChangeEngineState(CMM_DEVICE* d, BOOL bStart, QS_STATE* q) {
  if (!q) return;
  // The stop marker goes first, while the ring still takes commands, and the start marker goes
  // after the start, since ResyncMarker requires the running flag.
  if (!bStart) ResyncMarker(d, q, kStopMarker, 2);
  QS_StartEngine(q, bStart);
  if (bStart) ResyncMarker(d, q, kStartMarker, 3);
}

void QS_ResetEngine(QS_STATE* q) {
  if (!q) return;
  // Family 50's reset takes the resource slots' register with it: every slot is free again.
  if (q->ulChipFamily == QS_CHIP_FAMILY_50)
    if (CMM_SURFACE_MANAGER* m = q->pDevice ? q->pDevice->pSurfaces : nullptr; m && m->bSlots)
      m->Slots16.Reset();
  WakeAndIdle(q);
  Miniport(q, IOCTL_MP_SOFT_RESET);
  // With the running flag gone, the next QS_StartEngine counts as a cold start and loads the
  // microcode again.
  q->Flags.fetch_and(~QS_FLAG_RUNNING);
  q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET);
  // Equal pointers mean an empty ring, so commands queued before the reset are not run after it.
  QS_WriteMapRegister(&q->Map, QS_MAP_WRITE_POINTER, QS_ReadMapRegister(&q->Map, QS_MAP_READ_POINTER));
  if (q->ulChipFamily == QS_CHIP_FAMILY_50) return;
  QS_WriteMapRegister(&q->Map, 70, 0);
  QS_WriteMapRegister(&q->Map, 72, 0);
  QS_WriteMapRegister(&q->Map, 71, 0);
  QS_WriteMapRegister(&q->Map, 90, 3);
  if (GroupOne(q->ulChipFamily)) {
    QS_WriteMapRegister(&q->Map, 160, 384);
    QS_WriteMapRegister(&q->Map, 159, QS_ReadMapRegister(&q->Map, 159) | 0x10);
  }
}

ULONG QS_MemoryConfiguration(QS_STATE* q) {
  // Zero means not read yet; every computed answer is at least 1, so the register is read once.
  if (q->ulMemoryConfig) return q->ulMemoryConfig;
  const ULONG v = QS_ReadMapRegister(&q->Map, QS_MAP_DEPTH_MEMORY_CONFIG), bits = (v >> 1) & 7;
  // For families 56 to 59 a value of 0x0A has bits 5 and gives 2; bits 6 give 3, bits 7 give 4,
  // and 0 to 2 give 1. Other families answer only 1 or 2.
  if (q->ulChipFamily >= 56 && q->ulChipFamily <= 59)
    q->ulMemoryConfig = bits >= 3 && bits <= 5 ? 2 : bits == 6 ? 3 : bits == 7 ? 4 : 1;
  else
    q->ulMemoryConfig = v > 0x1FFFF || bits == 3 ? 2 : 1;
  return q->ulMemoryConfig;
}

BOOL QS_CheckCpResync(QS_STATE* q) {
  // A reference, so the decision stays in the queue's flags. The bit is only ever set here, and a
  // later call cannot turn the resync back on.
  ULONG& off = q->QS_DISABLE_FLAGS;
  const ULONG f = q->ulChipFamily;
  if (off & QS_DISABLE_TIMESTAMP_WRITE_BACK) off |= QS_DISABLE_CP_RESYNC;
  // These are exactly the families of groups one and two.
  if (InList(f, {5, 6, 7, 8, 22, 23, 24, 25, 42, 43, 47, 48, 49, 51})) off |= QS_DISABLE_CP_RESYNC;
  // Families on neither list, such as 26 or 50, keep whatever the flags already say.
  if (!(off & QS_DISABLE_CP_RESYNC) && InList(f, {44, 52, 53, 56, 57, 58, 59})) {
    constexpr ULONG kScratchWriteBacks = QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK | QS_DISABLE_3D_SCRATCH0_WRITE_BACK |
                                         QS_DISABLE_3D_SCRATCH1_WRITE_BACK | QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK;
    const BOOL id = std::find(std::begin(QS_CP_RESYNC_OFF_IDS), std::end(QS_CP_RESYNC_OFF_IDS), q->ulDeviceId) !=
                    std::end(QS_CP_RESYNC_OFF_IDS);
    // The memory configuration is read from the chip once its register map exists.
    const BOOL memory = (q->Flags.load() & QS_FLAG_REGISTER_MAP_BUILT) && QS_MemoryConfiguration(q) == 1;
    // Any one reason is enough. Before the register map exists the memory test counts as false, so
    // a call made after it is built can still switch the resync off.
    if (id || (off & kScratchWriteBacks) || memory) off |= QS_DISABLE_CP_RESYNC;
  }
  return (off & QS_DISABLE_CP_RESYNC) != 0;
}
