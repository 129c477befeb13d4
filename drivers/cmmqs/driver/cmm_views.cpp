// Process views of pool segments: the miniport request of each pool kind, the lists of a process record,
// and the address of a block in the process of a client object.
#include "cmm_views.h"

#include "cmm_miniport.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kLocationFrameBufferOwner = 8;
constexpr ULONG kLocationPoolOwner = 9;

HANDLE MiniportOf(const CMM_DEVICE* d) { return d && d->bHandles ? d->Handles.hMiniport : nullptr; }

CMM_SEGMENT_VIEW*& Head(CMM_PROCESS* r, ULONG list) {
  return reinterpret_cast<CMM_SEGMENT_VIEW*&>(r->apViews[list]);
}

// The range a view of the segment maps: an AGP view takes the whole pool from its start, any other view
// the segment's own range.
void RangeOf(const CMM_SEGMENT* s, PUCHAR* ppucKernel, ULONG* pulOffset, ULONG* pulSize) {
  const CMM_POOL* p = s->pPool;
  if (s->ulKind == CMM_POOL_AGP && p && p->pucKernelAddress) {
    *ppucKernel = p->pucKernelAddress;
    *pulOffset = 0;
    *pulSize = p->ulTotal;
    return;
  }
  *ppucKernel = s->pucKernelAddress;
  *pulOffset = p ? s->ulCardAddress - p->ulCardAddress : 0;
  *pulSize = s->ulSize;
}

// The request of a pool kind that maps [ulOffset, ulOffset + ulSize) of the pool (kernel address
// pucKernel) into the calling process; the user address answered, null when refused. An AGP mapping
// leaves what its undoing needs in *ppvMapping.
PVOID MapRequest(HANDLE h, ULONG ulKind, ULONG ulOffset, ULONG ulSize, PUCHAR pucKernel, PVOID* ppvMapping) {
  DWORD cj = 0;
  const HANDLE self = reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS);
  switch (ulKind) {
    case CMM_POOL_AGP: {
      MP_AGP_PROCESS_MAPPING in{self, ulOffset, ulSize, 0, nullptr};
      MP_AGP_PROCESS_MAPPING_REPLY out{};
      if (EngDeviceIoControl(h, IOCTL_MP_AGP_MAP_TO_PROCESS, &in, sizeof in, &out, sizeof out, &cj) != NO_ERROR ||
          cj != sizeof out)
        return nullptr;
      *ppvMapping = out.pvReservation;
      return out.pvUserAddress;
    }
    case CMM_POOL_FB: {
      VIDEO_SHARE_MEMORY in{self, ulOffset, ulSize, nullptr};
      VIDEO_SHARE_MEMORY_INFORMATION out{};
      if (EngDeviceIoControl(h, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &in, sizeof in, &out, sizeof out, &cj) != NO_ERROR ||
          cj != sizeof out)
        return nullptr;
      return out.pvVirtualAddress;
    }
    case CMM_POOL_GART_USWC:
    case CMM_POOL_PCI_GART:
    case CMM_POOL_GART_CACHEABLE: {
      MP_PROCESS_MAPPING in{self, ulOffset, ulSize, pucKernel, 0};
      MP_PROCESS_MAPPING_REPLY out{};
      const ULONG code = ulKind == CMM_POOL_GART_USWC ? IOCTL_MP_MAP_POOL_TO_PROCESS : IOCTL_MP_MAP_KERNEL_BUFFER;
      if (EngDeviceIoControl(h, code, &in, sizeof in, &out, sizeof out, &cj) != NO_ERROR || cj != sizeof out)
        return nullptr;
      return out.pvUserAddress;
    }
    default:
      return nullptr;  // no other kind can be mapped into a process
  }
}

BOOL UnmapRequest(HANDLE h, ULONG ulKind, ULONG ulOffset, ULONG ulSize, PVOID pvUser, PVOID pvMapping) {
  DWORD cj = 0;
  const HANDLE self = reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS);
  switch (ulKind) {
    case CMM_POOL_AGP: {
      MP_AGP_PROCESS_MAPPING in{self, ulOffset, ulSize, reinterpret_cast<ULONG_PTR>(pvUser), pvMapping};
      return EngDeviceIoControl(h, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &in, sizeof in, nullptr, 0, &cj) == NO_ERROR;
    }
    case CMM_POOL_FB: {
      VIDEO_SHARE_MEMORY in{self, ulOffset, ulSize, pvUser};
      return EngDeviceIoControl(h, IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, &in, sizeof in, nullptr, 0, &cj) == NO_ERROR;
    }
    default: {
      MP_PROCESS_MAPPING in{self, ulOffset, ulSize, pvUser, 0};
      return EngDeviceIoControl(h, IOCTL_MP_UNMAP_KERNEL_BUFFER, &in, sizeof in, nullptr, 0, &cj) == NO_ERROR;
    }
  }
}

CMM_SURFACE_VIEW*& SurfaceViews(CMM_PROCESS* r) {
  return reinterpret_cast<CMM_SURFACE_VIEW*&>(r->apViews[CMM_VIEWS_SURFACES]);
}

}  // namespace

BOOL CMM_IsCurrentProcess(ULONG_PTR pid) {
  return pid != 0 && pid == reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId());
}

BOOL CMM_ResolveProcessId(CMM_DEVICE* d, ULONG_PTR selector, ULONG_PTR* pid) {
  *pid = 0;
  if (selector == 0) return TRUE;
  if (selector == ~ULONG_PTR{0} || selector == MP_CURRENT_PROCESS) {
    *pid = reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId());
    return TRUE;
  }
  HANDLE h = MiniportOf(d);
  if (!h) return FALSE;
  MP_PROCESS_ID_REQUEST r{reinterpret_cast<HANDLE>(selector), 0, 0};
  DWORD cj = 0;
  if (EngDeviceIoControl(h, IOCTL_MP_GET_PROCESS_ID, &r, sizeof r, &r, sizeof r, &cj) != NO_ERROR || cj != sizeof r)
    return FALSE;
  *pid = r.ulProcessId;
  return TRUE;
}

CMM_SEGMENT_VIEW* CMM_MapSegmentView(CMM_PROCESS* r, CMM_SEGMENT* s) {
  CMM_DEVICE* d = r ? r->pDevice : nullptr;
  HANDLE h = MiniportOf(d);
  if (!h || !s || !d->pPools || !CMM_IsCurrentProcess(r->ulProcessId)) return nullptr;
  auto* v = static_cast<CMM_SEGMENT_VIEW*>(d->pPools->TakeZeroed(sizeof(CMM_SEGMENT_VIEW)));
  if (!v) return nullptr;
  v->pSegment = s;
  RangeOf(s, &v->pucKernelBase, &v->ulOffset, &v->ulSize);
  v->pvUser = v->ulSize ? MapRequest(h, s->ulKind, v->ulOffset, v->ulSize, v->pucKernelBase, &v->pvMapping) : nullptr;
  if (!v->pvUser) {
    d->pPools->Give(v);
    return nullptr;
  }
  ++s->ulViewCount;
  return v;
}

BOOL CMM_UnmapSegmentView(CMM_PROCESS* r, CMM_SEGMENT_VIEW* v) {
  CMM_DEVICE* d = r->pDevice;
  BOOL ok = TRUE;
  // A view of another process goes with that process's address space.
  if (HANDLE h = MiniportOf(d); h && CMM_IsCurrentProcess(r->ulProcessId))
    ok = UnmapRequest(h, v->pSegment->ulKind, v->ulOffset, v->ulSize, v->pvUser, v->pvMapping);
  if (v->pSegment->ulViewCount) --v->pSegment->ulViewCount;
  d->pPools->Give(v);
  return ok;
}

BOOL CMM_MapSegmentList(CMM_PROCESS* r, CMM_POOL* p, ULONG list) {
  if (!r || !p || list >= CMM_VIEW_LISTS) return FALSE;
  CMM_SEGMENT_VIEW* made = nullptr;
  CMM_SEGMENT_VIEW** tail = &made;
  for (CMM_SEGMENT* s = p->pFirst; s; s = s->pNext) {
    if (!s->ulSize) continue;
    CMM_SEGMENT_VIEW* v = CMM_MapSegmentView(r, s);
    if (!v) {
      // Nothing half-made stays: the views of this call go again.
      while (made) {
        CMM_SEGMENT_VIEW* next = made->pNext;
        CMM_UnmapSegmentView(r, made);
        made = next;
      }
      return FALSE;
    }
    *tail = v;
    tail = &v->pNext;
  }
  *tail = Head(r, list);
  Head(r, list) = made;
  return TRUE;
}

BOOL CMM_UnmapViewList(CMM_PROCESS* r, ULONG list) {
  BOOL ok = TRUE;
  while (CMM_SEGMENT_VIEW* v = Head(r, list)) {
    Head(r, list) = v->pNext;
    if (!CMM_UnmapSegmentView(r, v)) ok = FALSE;
  }
  return ok;
}

BOOL CMM_LookupSegmentView(CMM_SEGMENT_VIEW* pOut, const CMM_PROCESS* r, const CMM_SEGMENT* s, ULONG ulLocation) {
  if (!r || !s || s->ulKind >= CMM_VIEWS_FRAME_BUFFER) return FALSE;
  // One list is searched: the whole-frame-buffer views for the frame-buffer owner, else the views of the
  // segment's pool kind. Another object's whole-frame-buffer view never stands in: it goes when that
  // object goes (service 43), while this one still uses its addresses.
  const ULONG list = ulLocation == kLocationFrameBufferOwner ? CMM_VIEWS_FRAME_BUFFER : s->ulKind;
  auto first = static_cast<const CMM_SEGMENT_VIEW*>(r->apViews[list]);
  if (list == CMM_POOL_AGP) {
    // The AGP pool is mapped as a whole: its first view stands for every segment.
    if (!first) return FALSE;
    if (pOut) {
      const ULONG offset = s->pPool ? s->ulCardAddress - s->pPool->ulCardAddress : 0;
      *pOut = CMM_SEGMENT_VIEW{nullptr, static_cast<PUCHAR>(first->pvUser) + offset, s->pucKernelAddress,
                               first->pvMapping, const_cast<CMM_SEGMENT*>(s), offset, s->ulSize};
    }
    return TRUE;
  }
  const CMM_SEGMENT_VIEW* v = first;
  while (v && v->pSegment != s) v = v->pNext;
  if (!v) return FALSE;
  if (pOut) {
    *pOut = *v;
    pOut->pNext = nullptr;
  }
  return TRUE;
}

void CMM_UnmapCurrentProcessViewsOf(CMM_PROCESS* pFirst, const CMM_SEGMENT* s) {
  if (!s || s->ulKind >= CMM_VIEWS_FRAME_BUFFER) return;
  for (CMM_PROCESS* r = pFirst; r; r = r->pNext) {
    if (!CMM_IsCurrentProcess(r->ulProcessId)) continue;
    for (CMM_SEGMENT_VIEW** pp = &Head(r, s->ulKind); *pp;) {
      CMM_SEGMENT_VIEW* v = *pp;
      if (v->pSegment != s) {
        pp = &v->pNext;
        continue;
      }
      *pp = v->pNext;
      CMM_UnmapSegmentView(r, v);
    }
  }
}

void CMM_DropAllViews(CMM_PROCESS* r) {
  for (ULONG list = 0; list < CMM_VIEWS_SURFACES; ++list) CMM_UnmapViewList(r, list);
  CMM_FreeAllSurfaceViews(r);
}

PVOID CMM_MapPoolWindow(CMM_PROCESS* r, ULONG ulKind, ULONG ulOffset, ULONG ulSize, PUCHAR pucKernel,
                        PVOID* ppvMapping) {
  *ppvMapping = nullptr;
  HANDLE h = MiniportOf(r ? r->pDevice : nullptr);
  if (!h || !ulSize || !CMM_IsCurrentProcess(r->ulProcessId)) return nullptr;
  return MapRequest(h, ulKind, ulOffset, ulSize, pucKernel, ppvMapping);
}

namespace {

// Undoes the process's range of a surface view (its own process only; a view inside a segment view or
// one whose range went already has nothing of its own).
BOOL UnmapSurfaceRange(const CMM_SURFACE_VIEW* v, const CMM_PROCESS* r) {
  if (!v->pvUser || (v->flFlags & CMM_VIEW_IN_SEGMENT) || !CMM_IsCurrentProcess(r->ulProcessId)) return TRUE;
  HANDLE h = MiniportOf(r->pDevice);
  return h ? UnmapRequest(h, v->ulKind, v->ulOffset, v->ulSize, v->pvUser, v->pvMapping) : TRUE;
}

}  // namespace

BOOL CMM_DropSurfaceViewRange(CMM_SURFACE_VIEW* v, CMM_PROCESS* r) {
  if (!v || !r || !CMM_IsCurrentProcess(r->ulProcessId)) return TRUE;
  if (!v->ulUses) return CMM_FreeSurfaceView(v, r);
  const BOOL ok = UnmapSurfaceRange(v, r);
  v->flFlags = (v->flFlags & ~CMM_VIEW_IN_SEGMENT) | CMM_VIEW_STALE;
  v->pvUser = nullptr;
  v->pvMapping = nullptr;
  v->ulSize = 0;
  return ok;
}

BOOL CMM_FreeSurfaceView(CMM_SURFACE_VIEW* v, CMM_PROCESS* r) {
  if (!v || !r || v->ulUses) return TRUE;
  // A view of another process goes with that process's address space.
  const BOOL ok = UnmapSurfaceRange(v, r);
  for (CMM_SURFACE_VIEW** pp = &SurfaceViews(r); *pp; pp = &(*pp)->pNext)
    if (*pp == v) {
      *pp = v->pNext;
      break;
    }
  r->pDevice->pPools->Give(v);
  return ok;
}

BOOL CMM_FreeAllSurfaceViews(CMM_PROCESS* r) {
  BOOL ok = TRUE;
  while (CMM_SURFACE_VIEW* v = SurfaceViews(r)) {
    v->ulUses = 0;
    ok &= CMM_FreeSurfaceView(v, r);
  }
  return ok;
}

PVOID CMM_ProcessAddressOfBlock(CMM_CLIENT_OBJECT* o, const CMM_ALLOC* a, PUCHAR pucKernel, BOOL bMayCreate) {
  if (!o || !a || !a->pSegment || !pucKernel) return nullptr;
  CMM_SEGMENT* s = a->pSegment;
  if (s->ulKind == CMM_POOL_INVISIBLE_FB || s->ulKind == CMM_POOL_PAGEABLE) return nullptr;
  if (o->ulKind == 4 ? s->ulKind != CMM_POOL_AGP : o->ulKind != 2) return nullptr;
  CMM_PROCESS* r = o->pProcess;
  if (!r) return nullptr;
  CMM_SEGMENT_VIEW v{};
  if (!CMM_LookupSegmentView(&v, r, s, o->ulLocation)) {
    if (o->ulLocation == kLocationFrameBufferOwner || (o->ulLocation == kLocationPoolOwner && !bMayCreate))
      return nullptr;
    CMM_SEGMENT_VIEW* made = CMM_MapSegmentView(r, s);
    if (!made) return nullptr;
    made->pNext = Head(r, s->ulKind);
    Head(r, s->ulKind) = made;
    if (!CMM_LookupSegmentView(&v, r, s, o->ulLocation)) return nullptr;
  }
  // Blocks outside the mapped range have no address there.
  if (pucKernel < v.pucKernelBase || pucKernel >= v.pucKernelBase + v.ulSize) return nullptr;
  return static_cast<PUCHAR>(v.pvUser) + (pucKernel - v.pucKernelBase);
}
