// External surfaces.
#include "cmm_external.h"

#include <cstring>

#include "cmm_pools.h"
#include "cmm_services.h"
#include "qs_stamp.h"

namespace {

constexpr ULONG kDescriptorSize = 0x80;
constexpr ULONG kLocationFrameBuffer = 1;
constexpr ULONG kLocationHead = 7;      // GART USWC, or AGP
constexpr ULONG kLocationHeadAlt = 8;   // GART Cacheable, or PCI GART
constexpr ULONG kForeignMarked = 0x20;  // with 0x40 clear: the record is marked
constexpr ULONG kForeignUnmarked = 0x40;
constexpr ULONG kLastFormat = 0x3F;

const CMM_EXTERNAL_REQUEST* RequestOf(PVOID pv) {
  const auto* r = static_cast<const CMM_EXTERNAL_REQUEST*>(pv);
  return r && r->ulSize >= CMM_EXTERNAL_REQUEST_SIZE ? r : nullptr;
}

CMM_EXTERNAL_SURFACE* NewRecord(CMM_CLIENT_OBJECT* o) {
  auto* e = CMM_NewObject<CMM_EXTERNAL_SURFACE>(o->pDevice->pPools, o->pDevice);
  if (!e) return nullptr;
  e->aulDescriptor[0] = kDescriptorSize;
  e->pPrev = o->pExternalLast;
  (o->pExternalLast ? o->pExternalLast->pNext : o->pExternalFirst) = e;
  o->pExternalLast = e;
  return e;
}

void DropRecord(CMM_CLIENT_OBJECT* o, CMM_EXTERNAL_SURFACE* e) {
  (e->pPrev ? e->pPrev->pNext : o->pExternalFirst) = e->pNext;
  (e->pNext ? e->pNext->pPrev : o->pExternalLast) = e->pPrev;
  delete e;
}

void Answer(PVOID pvAnswer, ULONG ulCode, PVOID pvDescriptor) {
  if (!pvAnswer) return;
  auto* a = static_cast<CMM_EXTERNAL_ANSWER*>(pvAnswer);
  a->ulCode = ulCode;
  a->pvDescriptor = pvDescriptor;
}

bool HasMemory(const CMM_POOL_MANAGER* p, ULONG ulKind) { return p && p->aPools[ulKind].ulTotal != 0; }

// The location a head shows from, as the device's pools offer it: 7 (GART USWC, or AGP), else 8 (GART
// Cacheable, or PCI GART); 0 when the device has neither.
ULONG HeadLocation(const CMM_POOL_MANAGER* p) {
  const bool uswc = HasMemory(p, CMM_POOL_GART_USWC), cacheable = HasMemory(p, CMM_POOL_GART_CACHEABLE);
  if (HasMemory(p, uswc ? CMM_POOL_GART_USWC : CMM_POOL_AGP)) return kLocationHead;
  if (HasMemory(p, cacheable ? CMM_POOL_GART_CACHEABLE : CMM_POOL_PCI_GART)) return kLocationHeadAlt;
  return 0;
}

QS_STATE* QueueOf(const CMM_DEVICE* d) { return d ? d->pQueue : nullptr; }

// Whether the engine has passed a stamp (a stopped engine's stamps all count as passed).
bool Passed(QS_STATE* q, LONGLONG llStamp) {
  return !q || !q->pucWriteBack || QS_EngineStopped(q) || QS_StampRetired(q, llStamp, QS_STAMP_A);
}

// A record of the module's own surface: shown or pending on a head, released or evicted, from the surface
// and the clients' display surfaces; pending also while the engine has not passed the pending stamp.
ULONG LiveState(CMM_CLIENT* c, const CMM_CLIENT_OBJECT* o, const CMM_EXTERNAL_SURFACE* e) {
  CMM_DEVICE* d = o->pDevice;
  ULONG bits = 0;
  for (const CMM_CLIENT* k = d->pClients ? d->pClients->pFirst : nullptr; k; k = k->pNext) {
    if (k->hShown == e->hSurface) bits |= CMM_EXTERNAL_STATE_SHOWN;
    if (k->hPending == e->hSurface) bits |= CMM_EXTERNAL_STATE_PENDING;
  }
  if (e->bWaiting && !Passed(QueueOf(d), e->llPendingStamp)) bits |= CMM_EXTERNAL_STATE_PENDING;
  CMM_SURFACE_REQUEST r{};
  r.ulSize = CMM_SURFACE_REQUEST_SIZE;
  r.hClient = o->hHandle;
  r.hSurface = e->hSurface;
  CMM_SURFACE_DESC desc{};
  desc.ulSize = CMM_SURFACE_DESC_SIZE;
  switch (CMM_DescribeSurface(c, &r, &desc)) {
    case CMM_ERR_SURFACE_RELEASED:
    case CMM_ERR_SURFACE_EVICTED:
    case CMM_ERR_INVALID_SURFACE: bits |= CMM_EXTERNAL_STATE_LOST; break;
    default: break;
  }
  return CMM_ExternalState(bits);
}

}  // namespace

void CMM_ExternalAllocRequest(const CMM_EXTERNAL_REQUEST* r, ULONG hOwner, const CMM_POOL_MANAGER* pPools,
                              CMM_ALLOC_REQUEST* q) {
  *q = CMM_ALLOC_REQUEST{};
  q->ulSize = CMM_ALLOC_REQUEST_SIZE;
  q->hClient = hOwner;
  const ULONG f = r->flForeign;
  ULONG fl = 0;
  if (f & 0x4000) fl |= 0x10000;
  if (f & 0x80000) fl |= 0x70;
  const ULONG head = (f & CMM_EXTERNAL_HEAD_LOCATION) ? HeadLocation(pPools) : 0;
  if (head) {
    fl |= head;
  } else {
    // Without a head location the surface lies in the frame buffer; one a process maps by itself, or one
    // that asks for it, gets no CPU view.
    fl |= kLocationFrameBuffer;
    if (((f & 0x10000) && !(f & 0x800)) || (f & 0x1000000)) fl |= 0x800000;
  }
  ULONG type = 0x100;
  if (f & 0x800) type = 0x500;
  else if (f & 0x20000) type = 0xB00;
  else if (f & 0x4000000) type = 0x200;
  fl |= type;
  q->flFlags = fl;
  if (f & 0x2000000) q->ulTiling = 2;
  if (f & 0x40000000) q->ulTiling = 3;
  q->ulFormat = r->ulFormatIndex;
  q->ulWidth = static_cast<ULONG>(r->ulValue8);
  q->ulHeight = r->ulValue12;
}

void CMM_NoteExternalPending(CMM_DEVICE* d, ULONG hSurface) {
  QS_STATE* q = QueueOf(d);
  if (!d || !hSurface || !q || !q->pucWriteBack) return;
  const LONGLONG stamp = QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A);
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext)
      if (!e->bForeign && e->hSurface == hSurface) {
        e->llPendingStamp = stamp;
        e->bWaiting = TRUE;
      }
}

extern "C" {

ULONG CMM_CreateExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  // The format index picks an entry of the 64-entry format table; one beyond it names no format.
  if (!r || r->ulFormatIndex > kLastFormat) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  CMM_EXTERNAL_SURFACE* e = NewRecord(o);
  if (!e) return 1;
  e->flForeign = r->flForeign;
  CMM_ALLOC_REQUEST q{};
  CMM_ExternalAllocRequest(r, r->hOwner, o->pDevice->pPools, &q);
  CMM_SURFACE_DESC d{};
  d.ulSize = CMM_SURFACE_DESC_SIZE;
  const ULONG result = CMM_AllocSurface(c, &q, &d);
  if (result != CMM_OK) {
    DropRecord(o, e);
    return result;
  }
  e->hSurface = d.hSurface;
  e->ulPitch = d.ulPitch;
  e->ulFormat = d.ulFormat;
  e->ulBytes = d.ulBytes;
  e->ulState = CMM_EXTERNAL_IDLE;
  Answer(pvAnswer, CMM_EXTERNAL_DESCRIPTOR, e->aulDescriptor);
  return CMM_OK;
}

ULONG CMM_DestroyExternalSurface(CMM_CLIENT* c, PVOID pvRequest) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  if (!r->ulValue8) return CMM_ERR_INVALID_SURFACE;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext) {
    if (reinterpret_cast<ULONG_PTR>(e->aulDescriptor) != r->ulValue8) continue;
    if (!e->bForeign && e->hSurface) {
      CMM_SURFACE_REQUEST f{};
      f.ulSize = CMM_SURFACE_REQUEST_SIZE;
      f.flFlags = 0x4;  // now
      f.hClient = r->hOwner;
      f.hSurface = e->hSurface;
      CMM_FreeSurface(c, &f);
    }
    DropRecord(o, e);
    break;
  }
  return CMM_OK;
}

ULONG CMM_SyncExternalSurface(CMM_CLIENT* c, PVOID pvRequest) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  QS_STATE* q = QueueOf(o->pDevice);
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext) {
    if (e->hSurface != r->ulValue8 || !e->bWaiting) continue;
    // The caller names the stamp by its low word; a running engine is waited for until it passes it.
    if (static_cast<ULONG>(e->llPendingStamp) == r->ulValue12 && !Passed(q, e->llPendingStamp) &&
        (q->Flags.load() & QS_FLAG_RUNNING)) {
      const CMM_DEVICE* d = o->pDevice;
      QS_WaitStamp(q, d->bHandles ? &d->Handles : nullptr, nullptr, QS_STAMP_A | QS_STAMP_FORCE, e->llPendingStamp);
    }
    // The caller's sync ends the record's wait whatever came of it: a sync of another stamp, and a wait
    // that gave up at its time limit on a hung engine that is not recovered ("DisableSmartSave"), leave
    // the record to the head's display slots alone. Keeping it pending would leave the caller no surface
    // to find until the engine comes back, which under that option it never does.
    e->bWaiting = FALSE;
  }
  return CMM_OK;
}

ULONG CMM_FindExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  // The first record shown and neither released, evicted nor pending.
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext) {
    if (!e->bForeign) e->ulState = LiveState(c, o, e);
    if (e->ulState != CMM_EXTERNAL_SHOWN) continue;
    Answer(pvAnswer, CMM_EXTERNAL_FOUND, e->aulDescriptor);
    return CMM_OK;
  }
  Answer(pvAnswer, CMM_EXTERNAL_FOUND, nullptr);
  return CMM_ERR_NOT_FOUND;
}

ULONG CMM_DescribeExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  const auto* foreign = static_cast<const CMM_FOREIGN_SURFACE*>(r->pvForeignDescriptor);
  if (!foreign || foreign->ulFormat > kLastFormat) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  CMM_EXTERNAL_SURFACE* e = NewRecord(o);
  if (!e) return 1;
  const ULONG word = foreign->flState;
  e->ulState = CMM_ExternalState(word & 7);
  e->bForeign = TRUE;
  if ((word & kForeignMarked) && !(word & kForeignUnmarked)) e->flForeign |= kForeignMarked;
  e->ulPitch = foreign->ulPitch;
  e->ulFormat = foreign->ulFormat;
  e->ulBytes = foreign->ulBytes;
  Answer(pvAnswer, CMM_EXTERNAL_DESCRIPTOR, e->aulDescriptor);
  return CMM_OK;
}

}  // extern "C"
