// Queue-server state, start, write-back block, and the memory bring-up of the first layout.
#include "qs_start.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "cmm_objects.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_process.h"
#include "qs_family_hooks.h"
#include "qs_context.h"
#include "qs_owner.h"
#include "win/mm.h"

namespace {

const CMM_HANDLES* StartHandlesOf(const CMM_DEVICE* d) { return d && d->bHandles ? &d->Handles : nullptr; }

bool InStartList(ULONG f, std::initializer_list<ULONG> l) { return std::find(l.begin(), l.end(), f) != l.end(); }

bool IsVariantId(ULONG id) { return id >= 0x5E40 && id <= 0x5E4C; }

bool HasContextSwitching(ULONG f) { return InStartList(f, {26, 27, 44, 45, 46}) || (f >= 52 && f <= 59); }

ULONG FloorPowerOfTwo(ULONG v) {
  ULONG p = 1;
  while (p <= v / 2) p <<= 1;
  return v ? p : 0;
}

constexpr ULONG kAllWriteBackOff = 0x4 | 0x80 | 0x20 | 0x40 | 0x8 | 0x2 | 0x10;

void FillHooks(QS_STATE* q, ULONG family) {
  q->Hooks = QS_FamilyHooksFor(family);
  q->ulHookFamily = family;
  q->bHooksFilled = TRUE;
}

void FreeWriteBack(CMM_DEVICE* d, QS_STATE* q) {
  if (!q->pWriteBackBlock) return;
  const CMM_ALLOC a{q->pWriteBackPoolSegment, q->pWriteBackBlock};
  CMM_FreeToPool(&a);
  q->pWriteBackBlock = nullptr;
  q->pWriteBackPoolSegment = nullptr;
  q->pucWriteBack = nullptr;
  q->WriteBackBlock = q->WriteBackControl = nullptr;
  q->OwnershipWord = nullptr;
  q->WritePointer = nullptr;
  (void)d;
}

BOOL AllocWriteBack(CMM_DEVICE* d, QS_STATE* q) {
  const CMM_ALIGNMENT a{QS_WRITEBACK_ALIGNMENT, 0};
  CMM_ALLOC alloc{};
  ULONG_PTR p = 0;
  const ULONG pageable = CMM_MASK_ZERO | (1u << CMM_POOL_PAGEABLE);
  if ((q->QS_DISABLE_FLAGS & kAllWriteBackOff) != kAllWriteBackOff) {
    const ULONG loc = d->Options.ulWriteBackLocation;
    p = CMM_AllocFromPools(QS_WRITEBACK_SIZE, d->pPools, (1u << loc) | 0x90000000, &a, nullptr, &alloc);
  }
  if (!p) p = CMM_AllocFromPools(QS_WRITEBACK_SIZE, d->pPools, pageable, &a, nullptr, &alloc);
  if (!p) return FALSE;
  q->pWriteBackBlock = alloc.pBlock;
  q->pWriteBackPoolSegment = alloc.pSegment;
  q->pucWriteBack = reinterpret_cast<PUCHAR>(p);
  q->ulWriteBackChipAddress = alloc.pSegment->ulCardAddress + alloc.pBlock->ulOffset;
  q->WriteBackBlock = q->pucWriteBack;
  q->WriteBackControl = q->pucWriteBack + QS_WB_OWNERSHIP;
  q->OwnershipWord = reinterpret_cast<volatile ULONG*>(q->pucWriteBack + QS_WB_OWNERSHIP);
  q->WritePointer = reinterpret_cast<volatile ULONG*>(q->pucWriteBack + QS_WB_WRITE_POINTER);
  q->bWriteBackPageable = alloc.pSegment->ulKind == CMM_POOL_PAGEABLE;
  if (q->bWriteBackPageable) {
    q->QS_DISABLE_FLAGS |= 0xFE;
    QS_ApplyWriteBackSettings(q);
    q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
  } else {
    // The 64 owner words and values, then the ownership word free.
    std::memset(q->pucWriteBack + 0xB0, 0, 64 * 4 + 64 * 8);
    *q->OwnershipWord = 1;
  }
  if (const CMM_HANDLES* h = StartHandlesOf(d)) {
    ULONG in = static_cast<ULONG>(h->ulValue);
    DWORD cj = 0;
    EngDeviceIoControl(h->hMiniport, IOCTL_MP_QUERY_CLOCK_INFO, &in, sizeof in, &q->ClockWatch, sizeof q->ClockWatch,
                       &cj);
  }
  return TRUE;
}

// Waits of the source probe: a request with the write-back block's two stamps, or an empty one.
BOOL RegisterWaiterWith(CMM_DEVICE* d, QS_STATE* q, PEVENT pEvent, ULONG ulSource, ULONG ulIncrement) {
  CMM_STAMP_WAITER w{};
  w.pEvent = pEvent;
  w.ulPriorityIncrement = ulIncrement;
  w.ulSourceId = ulSource;
  if (pEvent && q->pucWriteBack) {
    w.pullWrittenBackA = reinterpret_cast<volatile ULONGLONG*>(q->pucWriteBack + QS_WB_RETIRED_STAMP_A);
    w.pullWrittenBackB = reinterpret_cast<volatile ULONGLONG*>(q->pucWriteBack + QS_WB_RETIRED_STAMP_B);
  }
  if (!CMM_RegisterStampWaiter(StartHandlesOf(d), &w)) return FALSE;
  q->Tsi.pullAwaitedA = w.pullAwaitedA;
  q->Tsi.pullAwaitedB = w.pullAwaitedB;
  return TRUE;
}

BOOL RegisterWaiter(CMM_DEVICE* d, QS_STATE* q, PEVENT pEvent, ULONG ulSource) {
  return RegisterWaiterWith(d, q, pEvent, ulSource, q->Tsi.ulPriorityIncrement);
}

// A firmware region becomes fixed surfaces over every part of it that is still free: split where it
// crosses the end of the visible frame buffer (the part above lies in the invisible frame buffer), and
// around what an earlier region that overlaps it keeps. FALSE when a part cannot be kept: the memory would
// otherwise stay free for surfaces while the firmware uses it.
BOOL ReserveRegion(CMM_SURFACE_MANAGER* m, ULONG ulOffset, ULONG ulSize) {
  CMM_POOL_MANAGER* pools = m->pDevice->pPools;
  const ULONGLONG base = pools->aPools[CMM_POOL_FB].ulCardAddress;  // fixed offsets count from here
  const ULONGLONG low = base + ulOffset, high = low + ulSize;
  struct Part {
    ULONG off, size, type;
  } parts[CMM_MAX_RESERVED_SURFACES];
  ULONG n = 0;
  // The free parts first (placing one changes the free lists), in address order.
  for (ULONG kind : {CMM_POOL_FB, CMM_POOL_INVISIBLE_FB}) {
    const ULONG type = kind == CMM_POOL_FB ? CMM_TYPE_RESERVED_BELOW : CMM_TYPE_RESERVED_ABOVE;
    for (const CMM_SEGMENT* g = pools->aPools[kind].pFirst; g; g = g->pNext)
      for (const CMM_BLOCK* b = g->FreeList.pFirst; b; b = b->pNext) {
        const ULONGLONG start = std::max<ULONGLONG>(low, ULONGLONG{g->ulCardAddress} + b->ulOffset);
        const ULONGLONG end = std::min<ULONGLONG>(high, ULONGLONG{g->ulCardAddress} + b->ulOffset + b->ulSize);
        if (start >= end) continue;
        if (n == CMM_MAX_RESERVED_SURFACES) return FALSE;
        parts[n++] = {static_cast<ULONG>(start - base), static_cast<ULONG>(end - start), type};
      }
  }
  for (ULONG i = 0; i < n; ++i) {
    if (m->ulReservedCount == CMM_MAX_RESERVED_SURFACES) return FALSE;
    CMM_LAYOUT_SURFACE& s = m->aReserved[m->ulReservedCount];
    // The type word's low bits name where the part lies: the frame buffer (1) or above it (6).
    if (!CMM_PlaceLayoutSurface(m, m->pFirstClientObject, parts[i].type, parts[i].size, 0,
                                parts[i].type & CMM_SURF_LOCATION_MASK, parts[i].off, &s))
      return FALSE;
    ++m->ulReservedCount;
  }
  return TRUE;
}

void SetUpPciGart(CMM_DEVICE* d, CMM_SURFACE_MANAGER* m) {
  const CMM_HANDLES* h = StartHandlesOf(d);
  if (!h) return;
  MP_PCIGART_INFO info{};
  DWORD cj = 0;
  if (EngDeviceIoControl(h->hMiniport, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, MP_PCIGART_INFO_SIZE, &cj) !=
          NO_ERROR ||
      cj != MP_PCIGART_INFO_SIZE)
    return;
  if (info.ulTableBytes && !info.pvTable) {
    if (!CMM_PlaceLayoutSurface(m, m->pFirstClientObject, CMM_TYPE_PCIGART_TABLE, info.ulTableBytes, CMM_PAGE_SIZE, 1,
                                0xFFFFFFFF, &m->PciGartTable))
      return;
    const CMM_ALLOC& a = m->PciGartTable.Alloc;
    info.pvTable = a.pSegment->pucKernelAddress + a.pBlock->ulOffset;
    const ULONGLONG bus = a.pSegment->ullBusAddress + a.pBlock->ulOffset;
    info.ulTablePhysicalLow = static_cast<ULONG>(bus);
    info.ulTablePhysicalHigh = static_cast<ULONG>(bus >> 32);
    m->bPciGartTableMade = TRUE;
  }
  m->PciGart = info;
  if (EngDeviceIoControl(h->hMiniport, IOCTL_MP_SETUP_PCIGART, &info, MP_PCIGART_INFO_SIZE, nullptr, 0, &cj) ==
      NO_ERROR) {
    CMM_RemapGartPools(d->pPools);
    m->bPciGartSetUp = TRUE;
  }
}

// Sets the PCI GART up again after a recovery, with the kept description.
void RedoPciGart(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  const CMM_HANDLES* h = StartHandlesOf(d);
  if (!m || !m->bPciGartSetUp || !h) return;
  DWORD cj = 0;
  MP_PCIGART_INFO info = m->PciGart;
  if (EngDeviceIoControl(h->hMiniport, IOCTL_MP_SETUP_PCIGART, &info, MP_PCIGART_INFO_SIZE, nullptr, 0, &cj) ==
          NO_ERROR &&
      m->bPciGartTableMade)
    CMM_RemapGartPools(d->pPools);
}

void SetClientFromMode(CMM_DEVICE* d, CMM_CLIENT* c, const CMM_MODE* mode) {
  c->ulHead = mode->ulHead;
  c->pvDriverContext = mode->pvDriverContext;
  c->hdevEngine = mode->hdev;
  CMM_SetHeadClient(d, c);
  if (!c->pHandleObject) c->pHandleObject = CMM_CreateClientObject(c, CMM_CLIENT_OBJECT_FLAGS, nullptr, 0, nullptr);
}

// The heads' display areas: head 1 grows up from above the layout's surfaces placed from the bottom of the
// visible frame buffer, head 2 down from below whatever was taken from its top (head 2's fixed surface, a
// PCI-GART table made here, a command-buffer heap carved from the frame buffer on a board without AGP, a
// firmware region); surfaces kept next to a head's display are aligned to pages.
void SetHeadAreas(CMM_DEVICE* d, CMM_SURFACE_MANAGER* m) {
  const CMM_POOL& fb = d->pPools->aPools[CMM_POOL_FB];
  ULONG top = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG{fb.ulCardAddress} + fb.ulTotal, 0xFFFFFFFFull));
  ULONG low = fb.ulCardAddress;
  auto above = [&](const CMM_LAYOUT_SURFACE& s) {
    const CMM_ALLOC& a = s.Alloc;
    if (a.pSegment && a.pBlock && a.pSegment->ulKind == CMM_POOL_FB)
      low = std::max(low, a.pSegment->ulCardAddress + a.pBlock->ulOffset + a.pBlock->ulSize);
  };
  above(m->Display);
  for (const auto& s : m->aBuffers) above(s);
  above(m->aFixed[0]);
  low = std::min(low, top);
  for (const CMM_SEGMENT* g = fb.pFirst; g; g = g->pNext)
    for (const CMM_BLOCK* b = g->UsedList.pFirst; b; b = b->pNext) {
      const ULONGLONG start = ULONGLONG{g->ulCardAddress} + b->ulOffset;
      if (start >= low && start < top) top = static_cast<ULONG>(start);
    }
  m->aHeadAreas[0] = CMM_HEAD_AREA{1, low, low};
  m->aHeadAreas[1] = CMM_HEAD_AREA{0, top, top};
  m->ulWindowAlignment = CMM_PAGE_SIZE;
  m->bWindowComputed = FALSE;
}

BOOL BringUp(CMM_DEVICE* d, CMM_SURFACE_MANAGER* m, CMM_MODE* mode) {
  QS_STATE* q = d->pQueue;
  m->ulPageSize = CMM_PAGE_SIZE;
  // Firmware regions: {offset, size} each, as many as the layout counts. More than can be kept would
  // leave memory the firmware uses free for surfaces: the layout refuses them instead.
  if (ULONG count = d->pPools->ulReservedRegionCount) {
    if (count > CMM_MAX_RESERVED_REGIONS) return FALSE;
    MP_RESERVED_REGION regions[CMM_MAX_RESERVED_REGIONS];
    const ULONGLONG local = d->pPools->ullLocalMemory;
    const ULONG n = CMM_QueryReservedRegions(StartHandlesOf(d), count, local > 0xFFFFFFFF ? 0xFFFFFFFF : ULONG(local),
                                             regions);
    for (ULONG i = 0; i < n; ++i)
      if (!ReserveRegion(m, regions[i].ulOffset, regions[i].ulSize)) return FALSE;
  }
  SetUpPciGart(d, m);
  const ULONG display = static_cast<ULONG>((static_cast<ULONGLONG>(mode->ulDisplaySize) + CMM_PAGE_SIZE - 1) &
                                           ~ULONGLONG{CMM_PAGE_SIZE - 1});
  if (!display || !CMM_PlaceLayoutSurface(m, m->pFirstClientObject, CMM_TYPE_DISPLAY, display, CMM_PAGE_SIZE, 1, 0,
                                          &m->Display))
    return FALSE;
  if (!QS_AcceptEngineFlags(q, mode->flAdapter, &mode->EngineStart)) return FALSE;
  q->EngineStart = mode->EngineStart;
  q->bEngineStartRecorded = TRUE;
  for (ULONG i = 0; i < CMM_MODE_BUFFER_COUNT; ++i) {
    const CMM_BUFFER_REQUEST_ENTRY& r = mode->aBuffers[i];
    if (!r.ulSize) continue;
    CMM_LAYOUT_SURFACE& s = m->aBuffers[i];
    if (!CMM_PlaceLayoutSurface(m, m->pFirstClientObject, CMM_TYPE_BUFFER_FLAGS, r.ulSize, r.ulAlignment,
                                r.ulLocation, 0xFFFFFFFF, &s)) {
      ULONG retry = 0;
      if (r.ulLocation == 2 || r.ulLocation == 7) retry = 8;
      if (r.ulLocation == 3 || r.ulLocation == 8) retry = 7;
      if (!retry || !CMM_PlaceLayoutSurface(m, m->pFirstClientObject, CMM_TYPE_BUFFER_FLAGS, r.ulSize, r.ulAlignment,
                                            retry, 0xFFFFFFFF, &s))
        return FALSE;
    }
    s.ulTag = i + 1;
  }
  m->Depth = CMM_DEPTH_CONTEXT{d->pPools, q, nullptr};
  if (CMM_BuildDepthLayout(&m->Depth) != 0) return FALSE;
  m->bDepthBuilt = TRUE;
  if (!(q->QS_DISABLE_FLAGS & QS_DISABLE_PM4_TS_INTERRUPT)) {
    ULONG kind = 0;
    if (mode->flAdapter & 0x80) kind = 7;
    else if (mode->flAdapter & 0x1) kind = 2;
    else if (mode->flAdapter & 0x200) kind = 8;
    else if (mode->flAdapter & 0x8) kind = 3;
    if (kind) QS_MakeTsiSource(d, mode->pClient, kind);
  }
  std::memset(m->aHeadDisplays, 0, sizeof m->aHeadDisplays);
  for (ULONG i = 0; i < 2; ++i)
    if (!CMM_PlaceLayoutSurface(m, m->pFirstClientObject, i ? CMM_TYPE_FIXED_2 : CMM_TYPE_FIXED_1,
                                CMM_FIXED_SURFACE_BYTES, CMM_PAGE_SIZE, 1, 0xFFFFFFFF, &m->aFixed[i]))
      return FALSE;
  SetHeadAreas(d, m);
  new (&m->Slots16) CMM_SLOT_ALLOCATOR_16(q->RegisterBlock, q->ulChipFamily, mode->flReservedSlots);
  new (&m->Slots64) CMM_SLOT_ALLOCATOR_64(q->ulChipFamily);
  m->bSlots = TRUE;
  // The bytes the pools' segments have in use now. (Taken as the pool's size less its segments' free
  // bytes, an aperture pool would count what it has not committed as in use: the statistics report the
  // bytes in use, which the two agree on for a pool that is committed whole.)
  for (ULONG k = 0; k <= CMM_POOL_GART_CACHEABLE; ++k)
    m->aulBytesInUseAtLayout[k] = CMM_PoolBytesInUse(&d->pPools->aPools[k]);
  return TRUE;
}

void ReleaseSurface(CMM_SURFACE_MANAGER* m, CMM_LAYOUT_SURFACE& s) {
  if (s.Alloc.pBlock || s.pvRecord) CMM_ReleaseLayoutSurface(m, &s);
  s = CMM_LAYOUT_SURFACE{};
}

}  // namespace

// ---- state ----

BOOL QS_CreateState(CMM_DEVICE* d) {
  QS_STATE* q = CMM_CreateQueueServerState(d->pPools);
  if (!q) return FALSE;
  q->ulChipFamily = d->ulChipFamily;
  q->ulDeviceId = d->ulDeviceId;
  q->ulDriverValue = d->ulDriverValue;
  d->pfnRedoPciGart = &RedoPciGart;
  return TRUE;
}

void QS_DestroyState(CMM_DEVICE* d) {
  QS_STATE* q = d->pQueue;
  if (!q) return;
  QS_FreeOwnerTable(q);
  FreeWriteBack(d, q);
  if (q->pEvent) CMM_DeleteEvent(q->pEvent);
  q->pEvent = nullptr;
  CMM_DestroyQueueServerState(d->pPools, q);
  d->pQueue = nullptr;
}

void QS_SetStampWaitTimeOut(QS_STATE* q, ULONG ulValue) {
  q->bStampWaitNone = ulValue == 0;
  q->ullStampWaitTimeOut100ns = ulValue ? ulValue : ~0ull;
}

ULONG QS_CommandAreaMiB(ULONG v) {
  if (v == 0) return 8;
  if (v < 4) return 2;
  if (v < 8) return 4;
  if (v < 16) return 8;
  return 16;
}

void QS_ApplyOptions(QS_STATE* q) {
  CMM_DEVICE* d = q->pDevice;
  const CMM_OPTION_VALUES& o = d->Options;
  // A display driver starts the queue server again each time it enables (the chip's other head, every
  // mode change). What the command processor's start turned off stays off: memory writes, and direct
  // rendering while the kernel does not share the engine-ownership word (decided once, at the first
  // layout), so that no 3D program writes the ring beside the kernel.
  ULONG kept = q->QS_DISABLE_FLAGS & QS_DISABLE_MEM_WRITE;
  if (!(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP)) kept |= q->QS_DISABLE_FLAGS & QS_DISABLE_DRM;
  q->QS_DISABLE_FLAGS = o.aflDisable[0] | kept;
  q->flDisableWord1 = o.aflDisable[1];
  q->ulSmartSaveSeconds = o.ulSmartSaveTimeOut;
  q->llWaitTimeOutTicks = q->llFrequency * static_cast<LONGLONG>(o.ulSmartSaveTimeOut);
  q->ulConfirmSeconds = o.ulAsicResponseTimeOutLimit;
  if (!(q->StopFlags & QS_STATE_STAMP_LIMITS_SUSPENDED)) {
    QS_SetStampWaitTimeOut(q, o.ulStampTimeOut);
    q->Tsi.ulPollingCount = o.ulStampPollingCount;
    q->Tsi.ulPollAheadCount = o.ulStampPollAheadCount;
  }
  q->Tsi.ulWaitRetryCount = o.ulStampWaitRetryCount + 1;
  // The miniport takes a wake-up increment below 8 only: a larger "QSPM4TSPriorityBoost" would have every
  // waiter refused, and the waits would fall back to polling without a word. It is taken as 7.
  q->Tsi.ulPriorityIncrement = std::min(o.ulStampPriorityBoost, QS_MAX_PRIORITY_INCREMENT);
  if (g_CmmModule.ulRevision.load() < CMM_REVISION_510) q->QS_DISABLE_FLAGS |= QS_DISABLE_PM4_TS_INTERRUPT;
  q->TsiCopy = q->Tsi;
  q->ulSleepDelay = o.ulStampWaitSleepDelay;
  const ULONG lo = o.ulStampWaitLogic & 0xFF, hi = (o.ulStampWaitLogic >> 8) & 0xFF;
  q->ulWaitMethods[0] = lo >= 1 && lo <= 3 ? lo : 0;
  q->ulWaitMethods[1] = hi >= 1 && hi <= 3 ? hi : 0;
  q->ulRingLocation = o.ulRingLocation;
  q->ulIndirectLocation = o.ulIndirectLocation;
  q->ulSecondIndirectLocation = o.ulSecondIndirectLocation;
  if ((q->QS_DISABLE_FLAGS & QS_DISABLE_AGP_PM4) && d->pPools->aPools[CMM_POOL_GART_USWC].ulTotal == 0)
    q->ulRingLocation = q->ulIndirectLocation = q->ulSecondIndirectLocation = 4;
  if ((q->ulChipFamily == 56 || q->ulChipFamily == 57) && IsVariantId(q->ulDeviceId) && q->ulDriverValue == 1) {
    if (q->ulRingLocation == 3) q->ulRingLocation = 1;
    if (q->ulIndirectLocation == 3) q->ulIndirectLocation = 1;
  }
  q->ulCommandAreaBytes = QS_CommandAreaMiB(o.ulCommandBufferMiB) << 20;
  ULONG ring = o.ulRingSize;
  if (ring == 0 || ring >= q->ulCommandAreaBytes) ring = QS_DEFAULT_RING_BYTES;
  if (ring < QS_MIN_RING_BYTES) ring = QS_MIN_RING_BYTES;
  q->ulRingBytes = FloorPowerOfTwo(ring);
  q->ulIndirectBytes = o.ulIndirectSize ? o.ulIndirectSize : q->ulCommandAreaBytes - q->ulRingBytes;
  q->ulSecondIndirectBytes = o.ulSecondIndirectSize ? o.ulSecondIndirectSize : QS_DEFAULT_SECOND_INDIRECT_BYTES;
  QS_ApplyWriteBackSettings(q);
  if (!HasContextSwitching(q->ulChipFamily)) q->QS_DISABLE_FLAGS |= QS_DISABLE_CONTEXT_SWITCH;
}

// ---- services 53, 54, 55, 62, 100 ----

void QS_MarkContextsForReload(QS_STATE* q) {
  for (QS_CONTEXT* x = q ? q->pContexts : nullptr; x; x = x->pNext)
    if (x->ucFlags2 & QS_CTX_RELOADABLE) x->ucFlags1 |= QS_CTX_RESET_PENDING;
}

extern "C" {

BOOL QS_StartDevice(PVOID pvStart, PVOID pvResult) {
  auto* s = static_cast<QS_START*>(pvStart);
  auto* r = static_cast<QS_START_RESULT*>(pvResult);
  if (!s || !r || !s->pDevice || !s->pDevice->pQueue) return FALSE;
  CMM_DEVICE* d = s->pDevice;
  QS_STATE* q = d->pQueue;
  if (!q->bFirstStartDone) {
    FillHooks(q, s->ulChipFamily);
    if (g_CmmModule.ulRevision.load() >= CMM_REVISION_510) q->pEvent = CMM_CreateEvent();
    EngQueryPerformanceFrequency(&q->llFrequency);
    for (ULONG& w : q->aulStampWords) w = 0x80000000;
    q->bFirstStartDone = TRUE;
  }
  q->ulDeviceId = s->ulDeviceId;
  q->ulChipRevision = static_cast<ULONG>(s->ulChipRevision);
  q->pDevice = d;
  q->ulChipFamily = s->ulChipFamily;
  q->ulDriverValue = s->ulDriverValue;
  QS_ApplyOptions(q);
  if (q->pucWriteBack && q->bWriteBackPageable) {
    q->QS_DISABLE_FLAGS |= 0xFE;
    QS_ApplyWriteBackSettings(q);
    q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
  } else if (!q->pucWriteBack && !AllocWriteBack(d, q)) {
    return FALSE;
  }
  ULONG secs = static_cast<ULONG>(q->bStampWaitNone ? 0 : q->ullStampWaitTimeOut100ns / 10000000);
  if (secs == 0 || secs > 7) secs = 7;
  if (!(q->QS_DISABLE_FLAGS & QS_DISABLE_SMART_SAVE) && q->ulSmartSaveSeconds < secs) secs = q->ulSmartSaveSeconds;
  q->ulStampWaitSeconds = secs;
  if (!q->RegisterBlock) q->RegisterBlock = static_cast<volatile ULONG*>(CMM_QueryRegisterAperture(StartHandlesOf(d)));
  if (!q->RegisterBlock) return FALSE;
  q->Hooks.BuildRegisterMap(&q->Map, q->RegisterBlock);
  q->Flags.fetch_or(QS_FLAG_REGISTER_MAP_BUILT);
  // The list is kept per queue rather than once for the module: two chips of different families each need
  // their own registers in their recovery records.
  QS_BuildDiagRegisterList(q->aDiagRegisters, q->RegisterBlock, q->ulChipFamily);
  r->pState = q;
  // The write-back block is placed by now: whether a PCI-GART flush needs the engine idle.
  QS_UpdateGartFlushIdle(q);
  r->flResult = QS_GartFlushResult(q);
  q->Flags.fetch_or(QS_FLAG_STARTED);
  q->Flags.fetch_and(~QS_FLAG_START_CLEARED);
  static constexpr ULONG kWatch[] = {0x390, 0x1C4, 0x1CF, 0x1FE, 0x1FF};
  static constexpr ULONG kWatchF50[] = {0x5D0, 0x1C4, 0x1CD};
  q->ulWatchCount = 0;
  if (q->ulChipFamily == QS_CHIP_FAMILY_50)
    for (ULONG w : kWatchF50) q->aulWatch[q->ulWatchCount++] = w;
  else
    for (ULONG w : kWatch) q->aulWatch[q->ulWatchCount++] = w;
  return TRUE;
}

namespace {
QS_STATE* StartQueueOf(CMM_CLIENT* c) { return c && c->pDevice ? c->pDevice->pQueue : nullptr; }
}  // namespace

void QS_InvalidateContexts(CMM_CLIENT* c) {
  QS_STATE* q = StartQueueOf(c);
  if (!q || (q->StopFlags & QS_STATE_NO_INVALIDATE)) return;
  QS_TouchEngine(q);
  // Someone else drew with the engine.
  QS_MarkContextsForReload(q);
}

void QS_ResetContextState(CMM_CLIENT* c) {
  QS_STATE* q = StartQueueOf(c);
  if (!q || (q->StopFlags & QS_STATE_NO_CONTEXT_RESET)) return;
  QS_TouchEngine(q);
  // A context caught in a switch (its registers saved, or their restore still to come) lost that state:
  // its next submission is told so when it asks.
  for (QS_CONTEXT* x = q->pContexts; x; x = x->pNext)
    if (x->ucFlags2 & (QS_CTX_SAVED | QS_CTX_RESTORE_PENDING)) x->ucFlags1 |= QS_CTX_RESET_PENDING;
}

PVOID QS_GetStatusBlock(CMM_DEVICE* d) { return d && d->pQueue ? &d->pQueue->QS_DISABLE_FLAGS : nullptr; }

void QS_CheckDrmSupport(CMM_DEVICE* d) {
  if (d && d->pQueue && (d->pQueue->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK))
    d->pQueue->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
}

}  // extern "C"

// ---- interrupt source ----

BOOL QS_MakeTsiSource(CMM_DEVICE* d, CMM_CLIENT* c, ULONG ulKind) {
  QS_STATE* q = d->pQueue;
  if (!q || (q->QS_DISABLE_FLAGS & QS_DISABLE_PM4_TS_INTERRUPT)) return FALSE;
  if (!q->Tsi.pEvent) {
    if (g_CmmModule.ulRevision.load() >= CMM_REVISION_510) q->Tsi.pEvent = CMM_CreateEvent();
    if (!q->Tsi.pEvent) return FALSE;
    BOOL accepted = FALSE;
    for (ULONG id : QS_SOURCE_IDS) {
      if (RegisterWaiter(d, q, q->Tsi.pEvent, id)) {
        q->Tsi.ulSourceId = id;
        accepted = TRUE;
        break;
      }
    }
    if (!accepted) {
      CMM_DeleteEvent(q->Tsi.pEvent);
      q->Tsi.pEvent = nullptr;
      return FALSE;
    }
  }
  for (volatile ULONGLONG* p : {q->Tsi.pullAwaitedA, q->Tsi.pullAwaitedB})
    if (p) *p = 0x8000000000000000ull;
  if (!q->Tsi.pSource) q->Tsi.pSource = QS_CreateTsiSource(q, q->Tsi.ulSourceId, c, ulKind);
  // The source is attached for the client (its interrupt left off until a wait turns it on).
  if (q->Tsi.pSource && QS_AttachTsiSource(q, q->Tsi.pSource, c, ulKind)) return TRUE;
  // A source that cannot start must not name anything in the ring: it goes with the event, and the
  // module stays on polling waits.
  if (q->Tsi.pSource) QS_DestroyTsiSource(q, q->Tsi.pSource, c);
  q->Tsi.pSource = nullptr;
  RegisterWaiter(d, q, nullptr, 0);
  CMM_DeleteEvent(q->Tsi.pEvent);
  q->Tsi.pEvent = nullptr;
  return FALSE;
}

BOOL QS_RegisterTsiParameter(QS_STATE* q, ULONG ulIncrement) {
  CMM_DEVICE* d = q ? q->pDevice : nullptr;
  if (!d) return FALSE;
  // Without an event the miniport holds no waiter of this queue: there is nothing to register again.
  if (q->Tsi.pEvent && !RegisterWaiterWith(d, q, q->Tsi.pEvent, q->Tsi.ulSourceId, ulIncrement)) return FALSE;
  q->Tsi.ulPriorityIncrement = q->TsiCopy.ulPriorityIncrement = ulIncrement;
  return TRUE;
}

void QS_TeardownTsiSource(CMM_DEVICE* d, CMM_CLIENT* c) {
  QS_STATE* q = d->pQueue;
  if (!q) return;
  if (g_CmmModule.ulRevision.load() >= CMM_REVISION_510 && q->Tsi.pEvent) {
    // The miniport lets go of the event before it goes: its interrupt must never set a deleted event.
    RegisterWaiter(d, q, nullptr, 0);
    CMM_DeleteEvent(q->Tsi.pEvent);
    q->Tsi.pEvent = nullptr;
  }
  if (q->Tsi.pSource) QS_DestroyTsiSource(q, q->Tsi.pSource, c);
  q->Tsi.pSource = nullptr;
}

// ---- surface manager and layout ----

BOOL CMM_CreateSurfaceManager(CMM_DEVICE* d) {
  auto* m = CMM_NewObject<CMM_SURFACE_MANAGER>(d->pPools, d);
  if (!m) return FALSE;
  d->pSurfaces = m;
  CMM_FillSurfaceRecords(m);
  return TRUE;
}

void CMM_DestroySurfaceManager(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  if (!m) return;
  CMM_FreeHandleTable(&m->Surfaces);
  CMM_FreeHandleTable(&m->Lists);
  CMM_FreeHandleTable(&m->QueueClients);
  CMM_FreeGartRanges(&m->GartRanges);
  CMM_FreeProcessRecords(m);
  CMM_FreeSurfaceRecords(m);
  delete m;
  d->pSurfaces = nullptr;
}

BOOL CMM_FirstLayout(CMM_DEVICE* d, CMM_MODE* mode) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  QS_STATE* q = d->pQueue;
  // The surface manager is reached through its device everywhere: no module-wide copy of it is kept (one
  // image serves several adapters, and nothing would read it).
  CMM_SetCopyRoutine(mode->flCopy);
  const ULONG f = q->ulChipFamily;
  if (InStartList(f, {5, 6, 7, 22, 23, 24, 42, 43})) m->ulGeneration = 0, m->ulRegisterCount = 8;
  else if (InStartList(f, {8, 25, 47, 48, 49, 51})) m->ulGeneration = 1, m->ulRegisterCount = 8;
  else if (HasContextSwitching(f)) m->ulGeneration = 2, m->ulRegisterCount = 8;
  else if (f == QS_CHIP_FAMILY_50) m->ulGeneration = 3, m->ulRegisterCount = 16;
  else m->ulGeneration = 0, m->ulRegisterCount = 0;
  if (!CMM_CreateHandleTable(d->pPools, &m->Surfaces, g_CmmModule.ulSurfaceHandleCapacity, CMM_HSURF_NAME) ||
      !CMM_CreateHandleTable(d->pPools, &m->Lists, QS_HLIST_CAPACITY, QS_HLIST_NAME) ||
      !CMM_CreateHandleTable(d->pPools, &m->QueueClients, QS_HCLIENT_CAPACITY, QS_HCLIENT_NAME))
    return FALSE;
  m->bLockPerHead = (mode->flLockRule & CMM_MODE_TWO_HEADS_LOCK) != 0;
  m->flMissingRegisters = m->ulRegisterCount >= 32 ? 0 : ~((1u << m->ulRegisterCount) - 1);
  // Every surface register starts empty: family 50 through its own clearing, the others by programming
  // each register from its cleared record.
  if (f == QS_CHIP_FAMILY_50) {
    CMM_ClearSurfaceRegistersF50(d);
  } else {
    std::memset(m->aaulRegisterRecords, 0, sizeof m->aaulRegisterRecords);
    for (ULONG i = 0; i < m->ulRegisterCount; ++i) QS_HooksOf(d)->ProgramSurfaceRegister(m, nullptr, i, nullptr, 0, 0, 0);
  }
  m->aflRegistersInUse[0] = m->aflRegistersInUse[1] = m->flMissingRegisters;
  std::memset(m->aHeadDisplays, 0, sizeof m->aHeadDisplays);
  m->ulHeadsShowing = 0;
  if (mode->pClient) {
    SetClientFromMode(d, mode->pClient, mode);
    m->pFirstClientObject = mode->pClient->pHandleObject;
  }
  m->PoolValues = MP_MEMORY_POOLS{};
  if (const CMM_HANDLES* h = StartHandlesOf(d)) {
    DWORD cj = 0;
    if (EngDeviceIoControl(h->hMiniport, IOCTL_MP_QUERY_MEMORY_POOLS, nullptr, 0, &m->PoolValues, sizeof m->PoolValues,
                           &cj) != NO_ERROR ||
        cj != sizeof m->PoolValues)
      m->PoolValues = MP_MEMORY_POOLS{};
  }
  d->ulHostBridgeGart = m->PoolValues.ulHostBridgeGart;
  // The user-buffer aperture starts as one free range; without its record nothing is locked through it.
  CMM_FreeGartRanges(&m->GartRanges);
  if (m->PoolValues.ulTransferPool &&
      !CMM_InitGartRanges(&m->GartRanges, d->pPools, m->PoolValues.ulChipAddress, m->PoolValues.ulPages))
    m->PoolValues.ulTransferPool = 0;
  const BOOL ok = BringUp(d, m, mode);
  const BOOL drm =
      (q->EngineStart.ulFlags & QS_ENGINE_START_DIRECT_RENDERING) && !(q->QS_DISABLE_FLAGS & QS_DISABLE_DRM);
  if (drm) q->Flags.fetch_or(QS_FLAG_SHARED_OWNERSHIP);
  else q->Flags.fetch_and(~QS_FLAG_SHARED_OWNERSHIP);
  if (!ok) {
    CMM_ReleaseLayout(d);
    CMM_FreeHandleTable(&m->Surfaces);
    CMM_FreeHandleTable(&m->Lists);
    CMM_FreeHandleTable(&m->QueueClients);
    return FALSE;
  }
  m->bLaidOut = TRUE;
  return TRUE;
}

void QS_RestoreRegisters(CMM_DEVICE* d) {
  QS_STATE* q = d ? d->pQueue : nullptr;
  if (q && q->bHooksFilled && q->Hooks.RestoreRegisters) q->Hooks.RestoreRegisters(d);
}

BOOL CMM_Relayout(CMM_DEVICE* d, CMM_MODE* mode) {
  CMM_SetCopyRoutine(mode->flCopy);
  if (!mode->pClient) return FALSE;
  SetClientFromMode(d, mode->pClient, mode);
  CMM_EvictClientHeadSurfaces(d->pSurfaces, mode->pClient);
  QS_RestoreRegisters(d);
  QS_RestartEngine(d->pQueue);
  return TRUE;
}

void CMM_ReleaseLayout(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  if (!m) return;
  m->bSlots = FALSE;
  QS_TeardownTsiSource(d, CMM_DiagnosticClient(d));
  if (d->pQueue) QS_ReleaseEngine(d->pQueue);
  if (m->bDepthBuilt) {
    CMM_ReleaseDepthLayout(&m->Depth);
    m->bDepthBuilt = FALSE;
  }
  ReleaseSurface(m, m->Display);
  for (auto& s : m->aBuffers) ReleaseSurface(m, s);
  for (ULONG i = 0; i < m->ulReservedCount; ++i) ReleaseSurface(m, m->aReserved[i]);
  m->ulReservedCount = 0;
  ReleaseSurface(m, m->PciGartTable);
  for (auto& s : m->aFixed) ReleaseSurface(m, s);
  m->bPciGartSetUp = m->bPciGartTableMade = FALSE;
  // The surfaces made for the first client's handle object are gone; the object itself stays with its
  // client, which destroys it when it closes (a failed first layout's next attempt takes it again).
  m->pFirstClientObject = nullptr;
}

void CMM_ReleaseClientLayout(CMM_DEVICE* d, CMM_CLIENT* c) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  if (m && c && m->pFirstClientObject && m->pFirstClientObject == c->pHandleObject) m->pFirstClientObject = nullptr;
}

void CMM_DescribeSegment(CMM_BUFFER_DESC* out, const CMM_SEGMENT* seg, const CMM_BLOCK* b) {
  *out = CMM_BUFFER_DESC{};
  if (!seg) return;
  // A block of a segment is described at its offset in the segment; a whole segment from its start.
  const ULONG offset = b ? b->ulOffset : 0;
  out->ullBusAddress = seg->ullBusAddress + offset;
  out->pvKernelAddress =
      seg->pucKernelAddress && seg->ulKind != CMM_POOL_INVISIBLE_FB ? seg->pucKernelAddress + offset : nullptr;
  out->ulSize = b ? b->ulSize : seg->ulSize;
  out->ulCardOffset = seg->ulCardAddress + offset;
  out->ulBlockOffset = offset;
  out->ulKind = seg->ulKind;
}

// An entry that was not allocated is written as zeros rather than left as the caller's bytes, so that the
// display driver never reads a stale descriptor for a buffer it did not get.
void CMM_DescribeSegments(CMM_SURFACE_MANAGER* m, CMM_MODE_RESULT* r) {
  auto fill = [](const CMM_LAYOUT_SURFACE& s, CMM_BUFFER_DESC* out) {
    if (s.Alloc.pSegment && s.Alloc.pBlock) CMM_DescribeSegment(out, s.Alloc.pSegment, s.Alloc.pBlock);
    else *out = CMM_BUFFER_DESC{};
  };
  fill(m->Display, &r->DisplaySurface);
  for (ULONG i = 0; i < CMM_MODE_BUFFER_COUNT; ++i) fill(m->aBuffers[i], &r->aBuffers[i]);
  const QS_STATE* q = m->pDevice ? m->pDevice->pQueue : nullptr;
  CMM_DescribeSegment(&r->IndirectHeap, q ? q->pHeapSegment : nullptr, nullptr);
}

void CMM_FillModeResult(CMM_DEVICE* d, CMM_MODE_RESULT* r) { CMM_DescribeSegments(d->pSurfaces, r); }
