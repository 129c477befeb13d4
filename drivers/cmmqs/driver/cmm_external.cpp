// External surfaces.
#include "cmm_external.h"

#include <cstring>

#include "cmm_pools.h"
#include "cmm_services.h"

namespace {

const CMM_EXTERNAL_REQUEST* RequestOf(PVOID pv) {
  const auto* r = static_cast<const CMM_EXTERNAL_REQUEST*>(pv);
  return r && r->ulSize >= CMM_EXTERNAL_REQUEST_SIZE ? r : nullptr;
}

CMM_EXTERNAL_SURFACE* NewRecord(CMM_CLIENT_OBJECT* o) {
  auto* e = CMM_NewObject<CMM_EXTERNAL_SURFACE>(o->pDevice->pPools, o->pDevice);
  if (!e) return nullptr;
  e->aulDescriptor[0] = 0x80;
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

}  // namespace

void CMM_ExternalAllocRequest(const CMM_EXTERNAL_REQUEST* r, ULONG hOwner, CMM_ALLOC_REQUEST* q) {
  *q = CMM_ALLOC_REQUEST{};
  q->ulSize = CMM_ALLOC_REQUEST_SIZE;
  q->hClient = hOwner;
  const ULONG f = r->flForeign;
  ULONG fl = 0;
  if (f & 0x4000) fl |= 0x10000;
  if (f & 0x80000) fl |= 0x70;
  if (((f & 0x10000) && !(f & 0x800)) || (f & 0x1000000)) fl |= 0x800000;
  ULONG type = 0x100;
  if (f & 0x800) type = 0x500;
  else if (f & 0x20000) type = 0xB00;
  else if (f & 0x4000000) type = 0x200;
  fl |= type;
  q->flFlags = fl;
  if (f & 0x2000000) q->ulTiling = 2;
  if (f & 0x40000000) q->ulTiling = 3;
  q->ulFormat = r->ulFormatIndex & 0x3F;
  q->ulWidth = static_cast<ULONG>(r->ulValue8);
  q->ulHeight = r->ulValue12;
}

extern "C" {

ULONG CMM_CreateExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  CMM_EXTERNAL_SURFACE* e = NewRecord(o);
  if (!e) return 1;
  e->flForeign = r->flForeign;
  CMM_ALLOC_REQUEST q{};
  CMM_ExternalAllocRequest(r, r->hOwner, &q);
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
  e->ulState = 1;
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
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext) {
    if (e->hSurface != r->ulValue8 || !e->bWaiting) continue;
    // The wait for the pending stamp is the time-stamp part's; the record stops waiting either way.
    e->bWaiting = FALSE;
  }
  return CMM_OK;
}

ULONG CMM_FindExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  for (CMM_EXTERNAL_SURFACE* e = o->pExternalFirst; e; e = e->pNext) {
    if (!e->bShown || e->bUnavailable) continue;
    Answer(pvAnswer, CMM_EXTERNAL_FOUND, e->aulDescriptor);
    return CMM_OK;
  }
  Answer(pvAnswer, CMM_EXTERNAL_FOUND, nullptr);
  return CMM_ERR_NOT_FOUND;
}

ULONG CMM_DescribeExternalSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const CMM_EXTERNAL_REQUEST* r = RequestOf(pvRequest);
  if (!r) return CMM_ERR_BAD_INPUT;
  if (!r->pvForeignDescriptor) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->hOwner);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  CMM_EXTERNAL_SURFACE* e = NewRecord(o);
  if (!e) return 1;
  ULONG word = 0;
  std::memcpy(&word, r->pvForeignDescriptor, sizeof word);
  static constexpr ULONG kStates[8] = {1, 2, 3, 4, 7, 8, 7, 8};
  e->ulState = kStates[word & 7];
  e->bForeign = TRUE;
  if ((word & 0x20) && !(word & 0x40)) e->flForeign |= 0x20;
  Answer(pvAnswer, CMM_EXTERNAL_DESCRIPTOR, e->aulDescriptor);
  return CMM_OK;
}

}  // extern "C"
