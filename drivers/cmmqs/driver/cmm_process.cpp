// Process records: creation with the engine's driver object, sharing between the objects of a process
// and head, use counts by location code, and the clean-up the engine runs when the process ends.
#include "cmm_process.h"

#include "cmm_miniport.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surfman.h"
#include "cmm_views.h"
#include "qs_state.h"
#include "qs_lock.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kLocationFrameBufferViews = 7;  // head objects: the whole frame buffer mapped
constexpr ULONG kProcessFrameBufferOwner = 8;  // per-process owner of frame-buffer surfaces
constexpr ULONG kProcessHeap = 5;              // the command processor's heap mapped
constexpr ULONG kLocationAnyHead = 2;
constexpr ULONG kProcessPoolOwner = 9;         // per-process owner of the other pools' surfaces
constexpr ULONG kLocationRehomed = 0;           // a whole-frame-buffer object of a detached head
constexpr ULONG kNoDriverObject = 0x1000;       // object flag bit 12

ULONG_PTR CurrentClientProcess() { return reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()); }

CMM_SURFACE_MANAGER* ManagerOf(CMM_DEVICE* d) { return d ? d->pSurfaces : nullptr; }

// The client that acts for an object's head: the head's current client, else its previous one, else
// the device's first client.
CMM_CLIENT* HeadClient(CMM_DEVICE* d, ULONG head) {
  CMM_CLIENT_LIST* l = d->pClients;
  if (!l) return nullptr;
  const ULONG h = head == 2 ? 1 : 0;
  if (l->apCurrent[h]) return l->apCurrent[h];
  if (l->apPrevious[h]) return l->apPrevious[h];
  return l->pFirst;
}

// A direct-rendering client of an aperture location (2) joins a process whose head objects (location 7)
// the display driver counts: each of them is counted once more for the driver of the client's head. The
// client keeps what it raised and gives it back when it goes (CMM_DestroyClientObject): raised for good,
// a count would outlive the process, and kind 2's timing override with it.
void CountHeadObjectsForDirectClient(CMM_DEVICE* d, CMM_CLIENT_OBJECT* o, ULONG_PTR pid, CMM_CLIENT* caller) {
  const QS_STATE* q = d ? d->pQueue : nullptr;
  if (!q || !pid || o->ulLocation != kLocationAnyHead) return;
  if (!(q->Placement.ulFlags & QS_ENGINE_START_DIRECT_RENDERING) || !(q->Placement.ulCapabilitiesEx & 1)) return;
  PVOID pvContext = caller ? caller->pvDriverContext : nullptr;
  for (const CMM_CLIENT_OBJECT* p = d->pObjectFirst; p; p = p->pNext)
    if (p != o && p->ulLocation == kLocationFrameBufferViews && p->pProcess && p->pProcess->ulProcessId == pid &&
        p->ulUsage < CMM_USAGE_LIMIT && CMM_DriverUseCounter(TRUE, pvContext, p->ulUsage)) {
      ++o->aulBroughtCounts[p->ulUsage];
      o->pvBroughtContext = pvContext;
    }
}

// The clean-up's acting client: the current client of head 2, for head-1 objects (or without one) the
// current client of head 1, then the previous client of the object's head.
CMM_CLIENT* CleanUpClient(CMM_DEVICE* d, ULONG head) {
  CMM_CLIENT_LIST* l = d->pClients;
  if (!l) return nullptr;
  CMM_CLIENT* c = head == 1 ? nullptr : l->apCurrent[1];
  if (!c) c = l->apCurrent[0];
  if (!c) c = l->apPrevious[head == 2 ? 1 : 0];
  return c;
}

void UnlinkProcess(CMM_SURFACE_MANAGER* m, CMM_PROCESS* r) {
  for (CMM_PROCESS** pp = &m->pProcesses; *pp; pp = &(*pp)->pNext)
    if (*pp == r) {
      *pp = r->pNext;
      r->pNext = nullptr;
      return;
    }
}

// A record made for an object that could not use it goes again, driver object and all.
void Discard(CMM_SURFACE_MANAGER* m, CMM_PROCESS* r) {
  CMM_DropAllViews(r);
  if (r->hDriverObject) EngDeleteDriverObj(r->hDriverObject, FALSE, FALSE);
  UnlinkProcess(m, r);
  m->pDevice->pPools->Give(r);
}

BOOL ReferredByOwner(CMM_DEVICE* d, const CMM_PROCESS* r) {
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    if (o->pProcess == r && o->ulLocation == kProcessFrameBufferOwner) return TRUE;
  return FALSE;
}

// An object of the process and head (a process id of 0 is nobody's).
bool OfProcessAndHead(const CMM_CLIENT_OBJECT* o, ULONG_PTR pid, const CMM_CLIENT* c) {
  return pid && o->pProcess && o->pProcess->ulProcessId == pid && o->ulHead == c->ulHead;
}

const CMM_SEGMENT_VIEW* FirstFrameBufferView(const CMM_PROCESS* r) {
  return static_cast<const CMM_SEGMENT_VIEW*>(r->apViews[CMM_VIEWS_FRAME_BUFFER]);
}

// A record nothing uses any more goes (its views with it).
void ReleaseIfUnused(CMM_SURFACE_MANAGER* m, CMM_PROCESS* r) {
  if (r->ulGeneralUses || r->ulFrameBufferUses || r->hDriverObject) return;
  for (const CMM_CLIENT_OBJECT* o = m->pDevice->pObjectFirst; o; o = o->pNext)
    if (o->pProcess == r) return;
  CMM_DropAllViews(r);
  UnlinkProcess(m, r);
  m->pDevice->pPools->Give(r);
}

}  // namespace

CMM_CLIENT_OBJECT* CMM_FindOwnerClient(BOOL bFrameBuffer, const CMM_CLIENT* c, ULONG_PTR pid, CMM_DEVICE* d) {
  if (!d || !c) return nullptr;
  const ULONG location = bFrameBuffer ? kProcessFrameBufferOwner : kProcessPoolOwner;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    if (OfProcessAndHead(o, pid, c) && o->ulLocation == location && o->ulKind == 2) return o;
  return nullptr;
}

CMM_CLIENT_OBJECT* CMM_FindHeadObject(CMM_DEVICE* d, const CMM_CLIENT* c, ULONG_PTR pid, PVOID pvUser) {
  if (!d || !c) return nullptr;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext) {
    if ((o->ulLocation != kLocationFrameBufferViews && o->ulLocation != kLocationRehomed) || !OfProcessAndHead(o, pid, c))
      continue;
    const CMM_SEGMENT_VIEW* v = FirstFrameBufferView(o->pProcess);
    if (v && v->pvUser == pvUser) return o;
  }
  return nullptr;
}

CMM_CLIENT_OBJECT* CMM_FindDisplayObject(CMM_DEVICE* d, ULONG_PTR pid, const CMM_CLIENT* c) {
  if (!d || !c) return nullptr;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    if (o->ulLocation == kLocationFrameBufferViews && OfProcessAndHead(o, pid, c) && FirstFrameBufferView(o->pProcess) &&
        !o->pProcess->bStale)
      return o;
  return nullptr;
}

void CMM_RehomeHeadObjects(CMM_SURFACE_MANAGER* m, CMM_CLIENT* dc) {
  CMM_DEVICE* d = m ? m->pDevice : nullptr;
  if (!d || !dc || !d->pPools) return;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext) {
    CMM_PROCESS* r = o->pProcess;
    if (o->ulLocation != kLocationFrameBufferViews || o->ulHead != dc->ulHead || !r) continue;
    CMM_PROCESS* n = CMM_CreateProcessRecord(m, dc, r->ulProcessId, TRUE);
    if (!n) continue;  // this object stays where it is
    // The fresh record stands for the same process (not the one that happens to call) and takes over the
    // whole frame buffer's views: they are the only views these objects use. Its uses are theirs.
    n->pvProcessValue = r->pvProcessValue;
    n->bStale = TRUE;
    n->bDriverObjectPending = FALSE;
    n->apViews[CMM_VIEWS_FRAME_BUFFER] = r->apViews[CMM_VIEWS_FRAME_BUFFER];
    r->apViews[CMM_VIEWS_FRAME_BUFFER] = nullptr;
    BOOL driverObject = TRUE;
    for (CMM_CLIENT_OBJECT* p = o; p; p = p->pNext) {
      if (p->pProcess != r || p->ulLocation != kLocationFrameBufferViews || p->ulHead != dc->ulHead) continue;
      p->pProcess = n;
      p->ulLocation = kLocationRehomed;
      p->flFlags &= ~0xF0u;
      ++n->ulFrameBufferUses;
      if (r->ulFrameBufferUses) --r->ulFrameBufferUses;
      if (p->flFlags & kNoDriverObject) driverObject = FALSE;
    }
    if (driverObject) CMM_EnsureDriverObject(n, dc);
    ReleaseIfUnused(m, r);
  }
}

CMM_PROCESS* CMM_CreateProcessRecord(CMM_SURFACE_MANAGER* m, CMM_CLIENT* pCaller, ULONG_PTR pid,
                                     BOOLEAN bNoDriverObject) {
  CMM_DEVICE* d = m ? m->pDevice : nullptr;
  if (!d || !d->pPools) return nullptr;
  auto* r = static_cast<CMM_PROCESS*>(d->pPools->TakeZeroed(sizeof(CMM_PROCESS)));
  if (!r) return nullptr;
  r->pDevice = d;
  r->ulProcessId = pid;
  if (d->bHandles && d->Handles.hMiniport) {
    MP_PROCESS_OBJECT answer{};
    DWORD cj = 0;
    // A short answer leaves the value 0.
    if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_GET_CURRENT_PROCESS, nullptr, 0, &answer, sizeof answer,
                           &cj) == NO_ERROR &&
        cj == sizeof answer)
      r->pvProcessValue = answer.pvProcess;
  }
  if (!bNoDriverObject && !CMM_EnsureDriverObject(r, pCaller)) {
    d->pPools->Give(r);
    return nullptr;
  }
  CMM_PROCESS** pp = &m->pProcesses;
  while (*pp) pp = &(*pp)->pNext;
  *pp = r;
  return r;
}

BOOL CMM_EnsureDriverObject(CMM_PROCESS* r, CMM_CLIENT* pCaller) {
  if (r->hDriverObject) return TRUE;
  if (!pCaller || !pCaller->hdevEngine) return FALSE;
  r->hDriverObject = EngCreateDriverObj(r, &CMM_FreeProcessObjects, pCaller->hdevEngine);
  if (r->hDriverObject) r->bDriverObjectPending = FALSE;
  return r->hDriverObject != nullptr;
}

CMM_PROCESS* CMM_FindProcessRecord(CMM_DEVICE* d, BOOL bAnyHead, ULONG_PTR pid, ULONG ulHead) {
  if (!d || !pid) return nullptr;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext) {
    CMM_PROCESS* r = o->pProcess;
    if (r && r->ulProcessId == pid && !r->bStale && (bAnyHead || o->ulHead == ulHead)) return r;
  }
  return nullptr;
}

BOOL CMM_AddProcessUse(CMM_PROCESS* r, CMM_CLIENT_OBJECT* o) {
  if (!r) return FALSE;
  CMM_DEVICE* d = r->pDevice;
  if (o->ulKind == 2 && (o->ulLocation == kLocationFrameBufferViews || o->ulLocation == kProcessFrameBufferOwner)) {
    // The whole frame buffer, one view per segment, the first time the process needs it.
    if (!r->apViews[CMM_VIEWS_FRAME_BUFFER] &&
        (!d->pPools || !CMM_MapSegmentList(r, &d->pPools->aPools[CMM_POOL_FB], CMM_VIEWS_FRAME_BUFFER) ||
         !r->apViews[CMM_VIEWS_FRAME_BUFFER]))
      return FALSE;
  } else if (o->ulKind == 2 && o->ulLocation == kProcessHeap) {
    // The command processor's indirect-buffer heap.
    CMM_SEGMENT* heap = d->pQueue ? d->pQueue->pHeapSegment : nullptr;
    if (!heap || heap->ulKind >= CMM_VIEWS_FRAME_BUFFER) return FALSE;
    if (!CMM_LookupSegmentView(nullptr, r, heap, o->ulLocation)) {
      CMM_SEGMENT_VIEW* v = CMM_MapSegmentView(r, heap);
      if (!v) return FALSE;
      v->pNext = static_cast<CMM_SEGMENT_VIEW*>(r->apViews[heap->ulKind]);
      r->apViews[heap->ulKind] = v;
    }
  }
  if (o->ulLocation == kLocationFrameBufferViews)
    ++r->ulFrameBufferUses;
  else if (o->ulLocation != kProcessFrameBufferOwner)
    ++r->ulGeneralUses;
  return TRUE;
}

void CMM_DropProcessUse(CMM_PROCESS* r, ULONG ulLocation) {
  if (!r) return;
  if (ulLocation == 0 || ulLocation == kLocationFrameBufferViews) {
    if (r->ulFrameBufferUses) --r->ulFrameBufferUses;
  } else if (ulLocation != kProcessFrameBufferOwner) {
    if (r->ulGeneralUses) --r->ulGeneralUses;
  }
  BOOL unmapped = TRUE;
  if (!r->ulGeneralUses)
    for (ULONG list = 0; list < CMM_VIEWS_FRAME_BUFFER; ++list) unmapped &= CMM_UnmapViewList(r, list);
  if (!r->ulFrameBufferUses) unmapped &= CMM_UnmapViewList(r, CMM_VIEWS_FRAME_BUFFER);
  if (r->ulGeneralUses || r->ulFrameBufferUses || !unmapped) return;
  // Nothing of the process uses the device any more: its surface views go, whatever their counts.
  CMM_FreeAllSurfaceViews(r);
  if (r->hDriverObject) return;
  if (ulLocation != kProcessFrameBufferOwner && ReferredByOwner(r->pDevice, r)) return;
  CMM_SURFACE_MANAGER* m = ManagerOf(r->pDevice);
  if (m) UnlinkProcess(m, r);
  r->pDevice->pPools->Give(r);
}

void CMM_CleanUpProcess(CMM_SURFACE_MANAGER* m, CMM_PROCESS* r) {
  CMM_DEVICE* d = m->pDevice;
  r->hDriverObject = nullptr;
  BOOL destroyed = FALSE;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o;) {
    CMM_CLIENT_OBJECT* next = o->pNext;
    CMM_CLIENT* acting = CleanUpClient(d, o->ulHead);
    if (acting && o->pProcess == r && !(o->flFlags & kNoDriverObject)) {
      if (o->ulUsage == 7 && o->pvData)
        reinterpret_cast<PFN_CMM_OBJECT_RELEASE>(o->pvData)(acting->pvDriverContext, o->hHandle);
      if (m->bSlots) {
        m->Slots16.FreeAllOf(o->ulUsage);
        m->Slots64.FreeAllOf(o->ulUsage);
      }
      // The clean-up acts for the process itself, so the owner check of a destruction does not apply:
      // the object leaves the record first and its use is dropped here.
      const ULONG location = o->ulLocation;
      o->pProcess = nullptr;
      CMM_DestroyClientObject(acting, o);
      destroyed = TRUE;
      CMM_DropProcessUse(r, location);
    }
    o = next;
  }
  if (!destroyed) {
    // The process is gone and its record goes; objects no client could act for stay, naming none.
    for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
      if (o->pProcess == r) o->pProcess = nullptr;
    CMM_DropAllViews(r);
    UnlinkProcess(m, r);
    d->pPools->Give(r);
  }
}

void CMM_FreeProcessRecords(CMM_SURFACE_MANAGER* m) {
  while (CMM_PROCESS* r = m->pProcesses) {
    m->pProcesses = r->pNext;
    if (r->hDriverObject) EngDeleteDriverObj(r->hDriverObject, FALSE, FALSE);
    for (CMM_CLIENT_OBJECT* o = m->pDevice->pObjectFirst; o; o = o->pNext)
      if (o->pProcess == r) o->pProcess = nullptr;
    CMM_DropAllViews(r);
    m->pDevice->pPools->Give(r);
  }
}

extern "C" {

BOOL CMM_AttachClientToProcess(CMM_CLIENT_OBJECT* o, CMM_PROCESS* pOwner) {
  CMM_DEVICE* d = o->pDevice;
  const ULONG_PTR pid = pOwner ? pOwner->ulProcessId : CurrentClientProcess();
  CMM_CLIENT* caller = HeadClient(d, o->ulHead);
  if (o->ulKind != 2 && o->ulKind != 4) {
    // Another kind gets no record of its own. (The device's default record would be a record of no
    // process: no look-up matches a key of 0 and no view is made for it, so none stands for it.)
    CountHeadObjectsForDirectClient(d, o, pid, caller);
    return TRUE;
  }
  CMM_SURFACE_MANAGER* m = ManagerOf(d);
  if (!m) return FALSE;
  CMM_PROCESS* r = CMM_FindProcessRecord(d, o->ulLocation == kLocationAnyHead, pid, o->ulHead);
  const BOOL fresh = r == nullptr;
  if (fresh) r = CMM_CreateProcessRecord(m, caller, pid, (o->flFlags & kNoDriverObject) != 0);
  if (!r) return FALSE;
  if (!CMM_AddProcessUse(r, o)) {
    if (fresh) Discard(m, r);
    return FALSE;
  }
  if (!r->hDriverObject && !(o->flFlags & kNoDriverObject) && !CMM_EnsureDriverObject(r, caller)) {
    // The object is not made: its use goes again rather than keeping the record alive for nothing.
    CMM_DropProcessUse(r, o->ulLocation);
    return FALSE;
  }
  o->pProcess = r;
  CountHeadObjectsForDirectClient(d, o, pid, caller);
  return TRUE;
}

BOOL CMM_FreeProcessObjects(DRIVEROBJ* pdo) {
  auto* r = pdo ? static_cast<CMM_PROCESS*>(pdo->pvObj) : nullptr;
  CMM_DEVICE* d = r ? r->pDevice : nullptr;
  CMM_SURFACE_MANAGER* m = ManagerOf(d);
  if (!m) return TRUE;
  if (d->pLock) QS_BeginHeavyOperation(d->pLock, QS_WEIGHT_PROCESS_CLEANUP);
  CMM_CleanUpProcess(m, r);
  if (d->pLock) QS_EndHeavyOperation(d->pLock, QS_WEIGHT_PROCESS_CLEANUP);
  return TRUE;
}

}  // extern "C"
