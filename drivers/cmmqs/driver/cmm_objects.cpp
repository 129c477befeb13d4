// Client-visible objects.
#include "cmm_objects.h"
#include "cmm_process.h"
#include "cmm_surfman.h"

#include <algorithm>
#include <iterator>

#include "cmm_external.h"
#include "cmm_pools.h"
#include "qs_stamp.h"

namespace {

constexpr ULONG kLocationHeap = 5;     // the command processor's heap mapped: the queue contexts' own
constexpr ULONG kDeferredKinds = 0xFB;  // every pool kind but the invisible frame buffer

ULONG_PTR CurrentProcess() { return reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()); }

void LinkObject(CMM_DEVICE* d, CMM_CLIENT_OBJECT* o) {
  o->pPrev = d->pObjectLast;
  o->pNext = nullptr;
  (d->pObjectLast ? d->pObjectLast->pNext : d->pObjectFirst) = o;
  d->pObjectLast = o;
}

void UnlinkObject(CMM_DEVICE* d, CMM_CLIENT_OBJECT* o) {
  bool linked = o->pPrev || o->pNext || d->pObjectFirst == o;
  if (!linked) return;
  (o->pPrev ? o->pPrev->pNext : d->pObjectFirst) = o->pNext;
  (o->pNext ? o->pNext->pPrev : d->pObjectLast) = o->pPrev;
  o->pNext = o->pPrev = nullptr;
}

void UnlinkRange(CMM_CLIENT_OBJECT* o, CMM_RANGE_RECORD* r) {
  (r->pPrev ? r->pPrev->pNext : o->pRangeFirst) = r->pNext;
  (r->pNext ? r->pNext->pPrev : o->pRangeLast) = r->pPrev;
  --o->ulRanges;
}

// TRUE when the miniport took the lock back (the record is then destroyed).
BOOL Unlock(CMM_CLIENT_OBJECT* o, CMM_RANGE_RECORD* r) {
  CMM_DEVICE* d = o->pDevice;
  if (!d->bHandles) return FALSE;
  MP_UNLOCK_GART_REQUEST in{r->pvLock, r->flFlags};
  DWORD cj = 0;
  if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_UNLOCK_GART_MEMORY, &in, sizeof in, nullptr, 0, &cj) !=
      NO_ERROR)
    return FALSE;
  UnlinkRange(o, r);
  if (r->pvView && d->pSurfaces) CMM_ReturnGartRange(&d->pSurfaces->GartRanges, static_cast<CMM_GART_RANGE*>(r->pvView));
  delete r;
  return TRUE;
}

// The two retired stamps the write-back block holds, refreshed first from the scratch registers where the
// chip does not write them back and the engine runs (the stamp routines' own refresh: nothing while a
// recovery keeps them forced retired, and family 50's stamp B follows its stamp A).
void RetiredStamps(CMM_DEVICE* d, CMM_STAMP* a, CMM_STAMP* b) {
  *a = *b = CMM_STAMP{0, 0};
  QS_STATE* q = d->pQueue;
  if (q && q->pucWriteBack) QS_RetiredStamps(q, (q->Flags.load() & QS_FLAG_RUNNING) != 0, a, b);
}

// Whether the display driver of a context is still there to take a count back: one of the device's
// clients carries it (a count raised without a context went out without one as well).
bool DriverOpen(const CMM_DEVICE* d, PVOID pvContext) {
  if (!pvContext) return true;
  for (const CMM_CLIENT* c = d->pClients ? d->pClients->pFirst : nullptr; c; c = c->pNext)
    if (c->pvDriverContext == pvContext) return true;
  return false;
}

}  // namespace

ULONG CMM_CorrectObjectFlags(ULONG fl) {
  const ULONG kind = (fl >> 8) & 0xF, location = (fl >> 4) & 0xF;
  ULONG k = kind;
  if (kind == 0 || (kind == 1 && location != 1 && location != 10) || (kind == 4 && location != 2 && location != 10))
    k = 2;
  return (fl & ~0xF00u) | (k << 8);
}

ULONG CMM_ObjectUsage(ULONG ulUsage, ULONG ulLocation) {
  if (ulUsage >= 1 && ulUsage <= 7) return ulUsage;
  switch (ulLocation) {
    case 1: return 6;
    case 2: return 5;
    case 3: return 1;
    case 4: return 4;
    case 10: return 7;
    default: return 8;
  }
}

CMM_CLIENT_OBJECT* CMM_CreateClientObject(CMM_CLIENT* pClient, ULONG flFlags, CMM_PROCESS* pOwner, ULONG ulUsage,
                                          PVOID pvData) {
  CMM_DEVICE* d = pClient ? pClient->pDevice : nullptr;
  if (!d || !d->pPools || !d->bClientTable) return nullptr;
  if (pOwner && pOwner->ulProcessId != CurrentProcess() && !(flFlags & CMM_OBJECT_ANY_PROCESS)) return nullptr;
  const ULONG fl = CMM_CorrectObjectFlags(flFlags);
  auto* o = CMM_NewObject<CMM_CLIENT_OBJECT>(d->pPools, d);
  if (!o) return nullptr;
  o->flFlags = fl;
  o->ulLocation = (fl >> 4) & 0xF;
  o->ulKind = (fl >> 8) & 0xF;
  o->ulHead = pClient->ulHead;
  o->hHandle = CMM_InsertHandle(&d->ClientTable, o);
  const bool bTied = o->hHandle && CMM_AttachClientToProcess(o, pOwner);
  if (!bTied) {
    CMM_RemoveHandle(&d->ClientTable, o->hHandle);
    delete o;
    return nullptr;
  }
  LinkObject(d, o);
  o->ulUsage = CMM_ObjectUsage(ulUsage, o->ulLocation);
  o->pvCountedContext = pClient->pvDriverContext;
  CMM_DriverUseCounter(TRUE, o->pvCountedContext, o->ulUsage);
  if (o->ulUsage == 7) o->pvData = pvData;
  return o;
}

void CMM_DetachClientResources(CMM_DEVICE* d, CMM_CLIENT_OBJECT* o, CMM_CLIENT* pCaller) {
  if (!d || !o) return;
  // Blocks whose stamps the engine has passed go back first, so the object's own go back whole.
  if (d->pPools) {
    CMM_STAMP a, b;
    RetiredStamps(d, &a, &b);
    CMM_ReleaseDeferredBlocks(d->pPools, kDeferredKinds, a, b);
  }
  if (CMM_PROCESS* p = o->pProcess) {
    o->pProcess = nullptr;
    CMM_DropProcessUse(p, o->ulLocation);
  }
  CMM_DestroyObjectSurfaces(pCaller, o);
  // The heap's process client takes the queue contexts it serves along: they would otherwise name an
  // object (and its process's views) that is gone.
  if (o->ulLocation == kLocationHeap && d->pQueue) QS_DestroyObjectContexts(d->pQueue, o);
  UnlinkObject(d, o);
}

ULONG CMM_DestroyClientObject(CMM_CLIENT* pClient, CMM_CLIENT_OBJECT* o) {
  if (!o) return CMM_OK;
  CMM_DEVICE* d = o->pDevice;
  if (o->pProcess && o->pProcess->ulProcessId != CurrentProcess()) return CMM_ERR_NOT_OWNER;
  o->bGoesWithLastSurface = FALSE;  // its surfaces go with it now
  CMM_UnlockAllRanges(o);
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e;) {
    CMM_EXTERNAL_SURFACE* next = e->pNext;
    delete e;
    e = next;
  }
  o->pExternalFirst = o->pExternalLast = nullptr;
  CMM_DetachClientResources(d, o, pClient);
  CMM_RemoveHandle(&d->ClientTable, o->hHandle);
  const ULONG ulUsage = o->ulUsage;
  ULONG aulBrought[CMM_USAGE_LIMIT];
  std::copy(std::begin(o->aulBroughtCounts), std::end(o->aulBroughtCounts), aulBrought);
  // The counts go back to the drivers that raised them, not to the one acting now (a process's clean-up
  // acts through whichever client serves the head); a driver that has closed has nothing to lower.
  PVOID pvCounted = o->pvCountedContext, pvBrought = o->pvBroughtContext;
  const bool counted = DriverOpen(d, pvCounted), brought = DriverOpen(d, pvBrought);
  delete o;
  if (d->pPools) CMM_TrimPools(d->pPools);
  if (counted) CMM_DriverUseCounter(FALSE, pvCounted, ulUsage);
  // The counts a direct-rendering client raised for its process's head objects go back with its own.
  for (ULONG u = 0; brought && u < CMM_USAGE_LIMIT; ++u)
    for (ULONG n = aulBrought[u]; n; --n) CMM_DriverUseCounter(FALSE, pvBrought, u);
  return CMM_OK;
}

CMM_CLIENT_OBJECT* CMM_LookupClientObject(CMM_CLIENT* pClient, ULONG hObject) {
  CMM_DEVICE* d = pClient ? pClient->pDevice : nullptr;
  if (!d || !d->bClientTable) return nullptr;
  auto* o = static_cast<CMM_CLIENT_OBJECT*>(CMM_LookupHandle(&d->ClientTable, hObject));
  if (!o) return nullptr;
  CMM_PROCESS* p = o->pProcess;
  if (p && (o->bLocked || p->bDriverObjectPending) && p->ulProcessId && p->ulProcessId == CurrentProcess() &&
      o->ulHead == pClient->ulHead) {
    if (o->bLocked) {
      CMM_UnlockPassedRanges(o);
      if (o->ulRanges == 0) o->bLocked = FALSE;
    }
    const ULONG head = pClient->ulHead;
    if (p->bDriverObjectPending && head >= 1 && head <= 2 && d->pClients &&
        d->pClients->apCurrent[head - 1] == pClient) {
      if (HDRVOBJ h = EngCreateDriverObj(p, &CMM_FreeProcessObjects, pClient->hdevEngine)) {
        p->hDriverObject = h;
        p->bDriverObjectPending = FALSE;
      }
    }
  }
  return o;
}

ULONG CMM_AddLockedRange(CMM_CLIENT_OBJECT* o, PVOID pvLock, ULONG ulLockWord, ULONG ulSize, ULONG flFlags,
                         CMM_STAMP Stamp) {
  auto* r = CMM_NewObject<CMM_RANGE_RECORD>(o->pDevice->pPools, o->pDevice);
  if (!r) return 0;
  if (++o->ulNextRangeId == 0) o->ulNextRangeId = 1;
  r->ulId = o->ulNextRangeId;
  r->pvLock = pvLock;
  r->ulLockWord = ulLockWord;
  r->ulSize = ulSize;
  r->flFlags = flFlags;
  r->Stamp = Stamp;
  r->pNext = o->pRangeFirst;
  (o->pRangeFirst ? o->pRangeFirst->pPrev : o->pRangeLast) = r;
  o->pRangeFirst = r;
  ++o->ulRanges;
  return r->ulId;
}

void CMM_UnlockPassedRanges(CMM_CLIENT_OBJECT* o) {
  CMM_STAMP a, b;
  RetiredStamps(o->pDevice, &a, &b);
  for (CMM_RANGE_RECORD* r = o->pRangeFirst; r;) {
    CMM_RANGE_RECORD* next = r->pNext;
    const bool byA = (r->flFlags & CMM_RANGE_UNLOCK_AT_A) && CMM_CompareStamps(a, r->Stamp) >= 0;
    const bool byB = (r->flFlags & CMM_RANGE_UNLOCK_AT_B) && CMM_CompareStamps(b, r->Stamp) >= 0;
    if (byA || byB) {
      r->flFlags &= ~(CMM_RANGE_UNLOCK_AT_A | CMM_RANGE_UNLOCK_AT_B);
      Unlock(o, r);
    }
    r = next;
  }
}

CMM_RANGE_RECORD* CMM_FindLockedRange(CMM_CLIENT_OBJECT* o, ULONG ulId) {
  for (CMM_RANGE_RECORD* r = o ? o->pRangeFirst : nullptr; r; r = r->pNext)
    if (r->ulId == ulId) return r;
  return nullptr;
}

BOOL CMM_UnlockRange(CMM_CLIENT_OBJECT* o, CMM_RANGE_RECORD* r) { return Unlock(o, r); }

void CMM_UnlockAllRanges(CMM_CLIENT_OBJECT* o) {
  for (CMM_RANGE_RECORD* r = o->pRangeFirst; r;) {
    CMM_RANGE_RECORD* next = r->pNext;
    Unlock(o, r);
    r = next;
  }
}
