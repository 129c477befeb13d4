// Surfaces in user processes: the window of one surface mapped into the process of a process client,
// counted by the client's maps, made stale (and pointed at a dummy page) when the surface's memory goes,
// and the escapes that map and unmap a surface for a client.
#include "cmm_escape_records.h"
#include "cmm_miniport.h"
#include "cmm_options.h"
#include "cmm_process.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_views.h"
#include "qs_state.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kPage = CMM_PAGE_SIZE;
constexpr ULONG kLocationFrameBufferOwner = 8;
constexpr ULONG kMapFlag = 0x1;
// The per-process owners of a kind-1 client's surfaces: kind 2 at location 8 (frame buffer) or 9.
constexpr ULONG kFrameBufferOwnerObject = 0x280;
constexpr ULONG kPoolOwnerObject = 0x290;
constexpr ULONG kUsageNoFrameBuffer = 7;

CMM_SURFACE_MANAGER* ViewsManagerOf(const CMM_SURFACE* s) { return s->pDevice ? s->pDevice->pSurfaces : nullptr; }

// The record that holds a surface's memory: the base of an alias.
CMM_SURFACE* MemoryOf(CMM_SURFACE* s) {
  if (!s || !(s->flState & CMM_SS_ALIAS)) return s;
  CMM_SURFACE_MANAGER* m = ViewsManagerOf(s);
  return m ? CMM_LookupSurface(m, s->hBase) : nullptr;
}

ULONG_PTR CurrentProcess() { return reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()); }

// The object through which a kind-1 client reaches a surface in the calling process: the process's owner
// of the surface's pool group on the caller's head (location 8 for the frame buffer, 9 for the other
// pools), else any object of the process that has views.
CMM_CLIENT_OBJECT* ProcessOwner(CMM_DEVICE* d, const CMM_CLIENT* c, ULONG ulKind) {
  const ULONG_PTR pid = CurrentProcess();
  if (CMM_CLIENT_OBJECT* o = CMM_FindOwnerClient(ulKind == CMM_POOL_FB, c, pid, d)) return o;
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    if (o->pProcess && o->pProcess->ulProcessId == pid && o->ulKind == 2) return o;
  return nullptr;
}

// The address of a surface for a kind-1 client in the calling process; with bKept the address kept at
// creation, when the surface's owner belongs to the calling process.
PVOID KernelClientAddress(const CMM_CLIENT* c, CMM_CLIENT_OBJECT* t, CMM_SURFACE* s, bool bKept) {
  const CMM_PROCESS* owner = s->pOwner ? s->pOwner->pProcess : nullptr;
  if (bKept && s->pvCpu && owner && CMM_IsCurrentProcess(owner->ulProcessId)) return s->pvCpu;
  CMM_CLIENT_OBJECT* o = ProcessOwner(t->pDevice, c, s->pSegment->ulKind);
  if (!o) return nullptr;
  // A frame-buffer owner reaches blocks through the process's views of the whole frame buffer.
  if (o->ulLocation == kLocationFrameBufferOwner && !o->pProcess->apViews[CMM_VIEWS_FRAME_BUFFER] &&
      !CMM_AddProcessUse(o->pProcess, o))
    return nullptr;
  const CMM_ALLOC a{s->pSegment, s->pBlock};
  return CMM_ProcessAddressOfBlock(o, &a, s->pucKernel, TRUE);
}

// The block's address for a kind-2 client: only in its own process, through its views there.
PVOID OwnProcessAddress(CMM_CLIENT_OBJECT* t, CMM_SURFACE* mem) {
  if (!t->pProcess || !CMM_IsCurrentProcess(t->pProcess->ulProcessId)) return nullptr;
  const CMM_ALLOC a{mem->pSegment, mem->pBlock};
  return CMM_ProcessAddressOfBlock(t, &a, mem->pucKernel, TRUE);
}

// The checks the two escapes begin with: request, answer (map only), client, target, surface.
ULONG CheckMap(CMM_CLIENT* c, const CMM_MAP_SURFACE_REQUEST* r, bool bAnswer, const void* pvAnswer,
               CMM_CLIENT_OBJECT** ppTarget, CMM_SURFACE** ppSurface) {
  if (!r || r->ulSize < CMM_MAP_SURFACE_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  if (bAnswer && (!pvAnswer || *static_cast<const ULONG*>(pvAnswer) < CMM_MAP_SURFACE_ANSWER_SIZE))
    return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  *ppTarget = CMM_LookupClientObject(c, r->hClient);
  if (!*ppTarget) return CMM_ERR_INVALID_HANDLE;
  CMM_SURFACE_MANAGER* m = c->pDevice ? c->pDevice->pSurfaces : nullptr;
  *ppSurface = m && m->bLaidOut ? CMM_LookupSurface(m, r->hSurface) : nullptr;
  if (!*ppSurface) return CMM_ERR_INVALID_SURFACE;
  return CMM_OK;
}

}  // namespace

PVOID CMM_RenewSurfaceView(CMM_SURFACE* s, CMM_CLIENT* c, CMM_CLIENT_OBJECT* t, ULONG ulMoreUses) {
  CMM_SURFACE_VIEW* old = CMM_FindSurfaceViewOf(s, t);
  if (old && !(old->flFlags & CMM_VIEW_STALE)) {
    old->ulUses += ulMoreUses;
    return static_cast<PUCHAR>(old->pvUser) + old->ulPageOffset;
  }
  // The new view goes to the head of the list, before the stale one; the stale one hands its count over
  // and goes only then, so that a view that cannot be made (another process) loses no count.
  PVOID p = CMM_CreateSurfaceView(s, c, t);
  if (!p) return nullptr;
  if (CMM_SURFACE_VIEW* v = CMM_FindSurfaceViewOf(s, t)) v->ulUses = (old ? old->ulUses : 0) + ulMoreUses;
  if (old) {
    old->ulUses = 0;
    CMM_FreeSurfaceView(old, t->pProcess);
  }
  return p;
}

PVOID CMM_TargetAddress(CMM_SURFACE* s, CMM_CLIENT* c, CMM_CLIENT_OBJECT* t, ULONG ulMoreUses) {
  CMM_SURFACE* mem = MemoryOf(s);
  if (!c || !t || !mem || !mem->pSegment || !mem->pBlock || (s->flFlags & CMM_SURF_RELEASED)) return nullptr;
  switch (t->ulKind) {
    case 1: return KernelClientAddress(c, t, mem, false);
    case 2: return OwnProcessAddress(t, mem);
    case 4: return CMM_RenewSurfaceView(s, c, t, ulMoreUses);
    default: return nullptr;
  }
}

CMM_CLIENT_OBJECT* CMM_ProcessSurfaceOwner(CMM_CLIENT* c, CMM_CLIENT_OBJECT* t, const CMM_SURFACE* s) {
  if (!c || !c->pDevice || !t || !s->pSegment) return nullptr;
  const bool fb = s->pSegment->ulKind == CMM_POOL_FB;
  if (CMM_CLIENT_OBJECT* o = CMM_FindOwnerClient(fb, c, CurrentProcess(), c->pDevice)) {
    // A frame-buffer owner reaches its blocks through the whole frame buffer, mapped once per process.
    if (o->ulLocation == kLocationFrameBufferOwner && !o->pProcess->apViews[CMM_VIEWS_FRAME_BUFFER] &&
        t->ulUsage != kUsageNoFrameBuffer)
      CMM_AddProcessUse(o->pProcess, o);
    return o;
  }
  // The client's choice of no driver object goes to the owner; without one no process end takes the owner
  // away, so it goes with its last surface.
  const ULONG fl = (fb ? kFrameBufferOwnerObject : kPoolOwnerObject) | (t->flFlags & CMM_OBJECT_NO_DRIVER_OBJECT);
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(c, fl, nullptr, 0, nullptr);
  if (o)
    o->bGoesWithLastSurface =
        !o->pProcess || !o->pProcess->hDriverObject || (o->flFlags & CMM_OBJECT_NO_DRIVER_OBJECT) != 0;
  return o;
}

CMM_SURFACE_VIEW* CMM_FindSurfaceView(ULONG hSurface, const CMM_CLIENT_OBJECT* pTarget) {
  if (!pTarget || !pTarget->pProcess || !hSurface) return nullptr;
  for (auto* v = static_cast<CMM_SURFACE_VIEW*>(pTarget->pProcess->apViews[CMM_VIEWS_SURFACES]); v; v = v->pNext)
    if (v->hSurface == hSurface) return v;
  return nullptr;
}

CMM_SURFACE_VIEW* CMM_FindSurfaceViewOf(const CMM_SURFACE* s, const CMM_CLIENT_OBJECT* pTarget) {
  if (!s) return nullptr;
  return CMM_FindSurfaceView((s->flState & CMM_SS_ALIAS) ? s->hBase : s->hSurface, pTarget);
}

PVOID CMM_CreateSurfaceView(CMM_SURFACE* pSurface, CMM_CLIENT* /*pCaller*/, CMM_CLIENT_OBJECT* t) {
  CMM_SURFACE* s = MemoryOf(pSurface);
  if (!s || !t || !t->pProcess || !s->pSegment || !s->pBlock || !s->pucKernel) return nullptr;
  CMM_SURFACE_MANAGER* m = ViewsManagerOf(s);
  CMM_SEGMENT* seg = s->pSegment;
  const ULONG kind = seg->ulKind;
  if (kind == CMM_POOL_INVISIBLE_FB || kind == CMM_POOL_PAGEABLE || !m) return nullptr;
  CMM_PROCESS* r = t->pProcess;
  CMM_DEVICE* d = r->pDevice;
  if (kind == CMM_POOL_AGP) {
    // AGP blocks are reached through the process's view of their segment. The surface still gets a view
    // record of its own (mapping nothing), so that its maps are counted like any other surface's.
    const CMM_ALLOC a{seg, s->pBlock};
    PVOID p = CMM_ProcessAddressOfBlock(t, &a, s->pucKernel, TRUE);
    auto* v = p ? static_cast<CMM_SURFACE_VIEW*>(d->pPools->TakeZeroed(sizeof(CMM_SURFACE_VIEW))) : nullptr;
    if (!v) return nullptr;
    v->hSurface = s->hSurface;
    v->pvUser = p;
    v->pucKernelBase = s->pucKernel;
    v->pSegment = seg;
    v->ulKind = kind;
    v->flFlags = CMM_VIEW_IN_SEGMENT;
    v->pNext = static_cast<CMM_SURFACE_VIEW*>(r->apViews[CMM_VIEWS_SURFACES]);
    r->apViews[CMM_VIEWS_SURFACES] = v;
    return p;
  }
  // The window: whole pages around the surface, from its offset in the frame buffer or its kernel address.
  ULONGLONG start = 0;
  ULONG pageOffset = 0;
  if (kind == CMM_POOL_FB) {
    const ULONG off = CMM_SurfaceCardAddress(s) - CMM_FrameBufferBase(m);
    pageOffset = off % kPage;
    start = off - pageOffset;
  } else {
    pageOffset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->pucKernel) % kPage);
    const PUCHAR poolKernel = seg->pPool ? seg->pPool->pucKernelAddress : nullptr;
    start = poolKernel && s->pucKernel - pageOffset >= poolKernel ? ULONGLONG(s->pucKernel - pageOffset - poolKernel) : 0;
  }
  const ULONGLONG size = (ULONGLONG{s->ulSize} + pageOffset + kPage - 1) / kPage * kPage;
  if (size > 0xFFFFFFFFull || start > 0xFFFFFFFFull) return nullptr;
  auto* v = static_cast<CMM_SURFACE_VIEW*>(d->pPools->TakeZeroed(sizeof(CMM_SURFACE_VIEW)));
  if (!v) return nullptr;
  v->hSurface = s->hSurface;
  v->pucKernelBase = s->pucKernel - pageOffset;
  v->pSegment = seg;
  v->ulKind = kind;
  v->ulOffset = static_cast<ULONG>(start);
  v->ulSize = static_cast<ULONG>(size);
  v->ulPageOffset = pageOffset;
  v->pvUser = CMM_MapPoolWindow(r, kind, v->ulOffset, v->ulSize, v->pucKernelBase, &v->pvMapping);
  if (!v->pvUser) {
    d->pPools->Give(v);
    return nullptr;
  }
  v->pNext = static_cast<CMM_SURFACE_VIEW*>(r->apViews[CMM_VIEWS_SURFACES]);
  r->apViews[CMM_VIEWS_SURFACES] = v;
  return static_cast<PUCHAR>(v->pvUser) + pageOffset;
}

// A stale frame-buffer view: the process keeps its range, but its accesses must not reach memory the
// frame buffer gives to someone else, so the range gets the dummy page ("DisableMapFBToDummyPage" keeps
// it as it was). Only whole pages can be redirected (the request refuses anything else).
void CMM_RedirectViewToDummyPage(CMM_DEVICE* d, const CMM_PROCESS* r, const CMM_SURFACE_VIEW* v) {
  if (v->ulKind != CMM_POOL_FB || !d->bHandles) return;
  if (d->pQueue && (d->pQueue->QS_DISABLE_FLAGS & QS_DISABLE_MAP_FB_TO_DUMMY_PAGE)) return;
  CMM_MapPageToProcess(&d->Handles, r->pvProcessValue, v->pvUser, v->ulSize);
}

void CMM_StaleSurfaceViews(CMM_SURFACE_MANAGER* m, const CMM_SURFACE* s) {
  if (!m || !s || (s->flState & CMM_SS_ALIAS)) return;
  for (CMM_PROCESS* r = m->pProcesses; r; r = r->pNext)
    for (auto* v = static_cast<CMM_SURFACE_VIEW*>(r->apViews[CMM_VIEWS_SURFACES]); v; v = v->pNext) {
      if (v->hSurface != s->hSurface || (v->flFlags & CMM_VIEW_STALE)) continue;
      v->flFlags |= CMM_VIEW_STALE;
      CMM_RedirectViewToDummyPage(m->pDevice, r, v);
    }
}

extern "C" {

ULONG CMM_MapSurfaceToProcess(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const auto* r = static_cast<const CMM_MAP_SURFACE_REQUEST*>(pvRequest);
  CMM_CLIENT_OBJECT* t = nullptr;
  CMM_SURFACE* s = nullptr;
  if (ULONG e = CheckMap(c, r, true, pvAnswer, &t, &s)) return e;
  if (s->flFlags & CMM_SURF_RELEASED) return CMM_ERR_SURFACE_RELEASED;
  auto* a = static_cast<CMM_MAP_SURFACE_ANSWER*>(pvAnswer);
  a->ulZero = 0;
  a->pvUser = nullptr;
  if (!(r->flFlags & kMapFlag)) return 1;
  // A kind-1 client gets the address kept for the surface first; a process client's map counts one use.
  CMM_SURFACE* mem = MemoryOf(s);
  PVOID p = t->ulKind == 1 && mem && mem->pSegment && mem->pBlock ? KernelClientAddress(c, t, mem, true)
                                                                   : CMM_TargetAddress(s, c, t, 1);
  a->pvUser = p;
  return p ? CMM_OK : 1;
}

ULONG CMM_UnmapSurfaceFromProcess(CMM_CLIENT* c, PVOID pvRequest) {
  const auto* r = static_cast<const CMM_MAP_SURFACE_REQUEST*>(pvRequest);
  CMM_CLIENT_OBJECT* t = nullptr;
  CMM_SURFACE* s = nullptr;
  if (ULONG e = CheckMap(c, r, false, nullptr, &t, &s)) return e;
  ULONG result = (s->flFlags & CMM_SURF_RELEASED)  ? CMM_ERR_SURFACE_RELEASED
                 : (s->flFlags & CMM_SURF_EVICTED) ? CMM_ERR_SURFACE_EVICTED
                                                   : CMM_OK;
  if (t->ulKind == 4)
    if (CMM_SURFACE_VIEW* v = CMM_FindSurfaceViewOf(s, t)) {
      if (v->ulUses) --v->ulUses;
      if (!v->ulUses && !CMM_FreeSurfaceView(v, t->pProcess)) result = 1;
    }
  return result;
}

}  // extern "C"

// ---- the frame buffer and surfaces for the display driver's direct access ----

namespace {

constexpr ULONG kFrameBufferMapObject = 0x11271;  // location 7, kind 2, no driver object, any process
constexpr ULONG kFrameBufferMapUsage = 8;
constexpr ULONG kSurfaceLockObject = 0xA211;      // location 1, kind 2
constexpr ULONG kSurfaceLockUsage = 6;
constexpr ULONG kDirectRenderingUsage = 5;

// Bit 0 of the engine start record's flag word (direct rendering allowed) and of its extended
// capabilities.
bool DirectRenderingAllowed(const CMM_DEVICE* d) {
  return d->pQueue && (d->pQueue->EngineStart.ulFlags & QS_ENGINE_START_DIRECT_RENDERING);
}

bool HasObjectOfUsage(const CMM_DEVICE* d, ULONG_PTR pid, ULONG ulUsage) {
  for (const CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    if (o->ulUsage == ulUsage && o->pProcess && o->pProcess->ulProcessId == pid) return true;
  return false;
}

PVOID FirstFrameBufferView(const CMM_CLIENT_OBJECT* o) {
  const auto* v = o && o->pProcess ? static_cast<const CMM_SEGMENT_VIEW*>(o->pProcess->apViews[CMM_VIEWS_FRAME_BUFFER])
                                   : nullptr;
  return v ? v->pvUser : nullptr;
}

// The surface whose kernel range holds an address: its handle, 0 when none.
ULONG SurfaceHolding(const CMM_DEVICE* d, const UCHAR* p) {
  for (const CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext)
    for (auto* s = static_cast<const CMM_SURFACE*>(o->pvAttachedFirst); s; s = s->pNext)
      if (s->pucKernel && p >= s->pucKernel && p < s->pucKernel + s->ulSize) return s->hSurface;
  return 0;
}

PVOID MapFrameBuffer(CMM_CLIENT* c, ULONG_PTR pid) {
  CMM_DEVICE* d = c->pDevice;
  // A process that renders directly has the frame buffer through its direct context already.
  if (DirectRenderingAllowed(d) && (d->pQueue->EngineStart.ulCapabilitiesEx & 1) &&
      HasObjectOfUsage(d, pid, kDirectRenderingUsage))
    return nullptr;
  // The object's process use maps the whole frame buffer into the process.
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(c, kFrameBufferMapObject, nullptr, kFrameBufferMapUsage, nullptr);
  if (!o) return nullptr;
  if (PVOID p = FirstFrameBufferView(o)) return p;
  CMM_DestroyClientObject(c, o);
  return nullptr;
}

PVOID MapSurfaceForDriver(CMM_CLIENT* c, PVOID pvAddress, ULONG hSurface) {
  CMM_DEVICE* d = c->pDevice;
  const auto* at = static_cast<const UCHAR*>(pvAddress);
  if (!hSurface) hSurface = SurfaceHolding(d, at);
  if (!hSurface) return nullptr;
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(c, kSurfaceLockObject, nullptr, kSurfaceLockUsage, nullptr);
  if (!o) return nullptr;
  CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 0, o->hHandle, hSurface, 0, 0, 0, {}};
  CMM_SURFACE_DESC desc{};
  desc.ulSize = CMM_SURFACE_DESC_SIZE;
  PUCHAR p = nullptr;
  if (CMM_LockSurface(c, &r, &desc) == CMM_OK) {
    p = static_cast<PUCHAR>(desc.pvCpuAddress);
    // Without a kept CPU address the surface is reached through the new object's view of its block.
    CMM_SURFACE* s = MemoryOf(CMM_LookupSurface(d->pSurfaces, desc.hSurface));
    if (!p && s && s->pSegment && s->pBlock) {
      const CMM_ALLOC a{s->pSegment, s->pBlock};
      p = static_cast<PUCHAR>(CMM_ProcessAddressOfBlock(o, &a, s->pucKernel, TRUE));
    }
    if (p && at) {
      const auto* kernel = static_cast<const UCHAR*>(desc.pvKernelAddress);
      p = kernel && at >= kernel && at - kernel < desc.ulBytes ? p + (at - kernel) : nullptr;
    }
  }
  if (!p) CMM_DestroyClientObject(c, o);
  return p;
}

}  // namespace

extern "C" {

PVOID CMM_MapVideoMemory(CMM_CLIENT* c, ULONG_PTR /*ulDriverValue*/, PVOID pvAddress, ULONG ulSurface,
                         HANDLE hProcess, ULONG /*ulFlag*/) {
  CMM_DEVICE* d = c ? c->pDevice : nullptr;
  if (!d || !d->pSurfaces || !d->pSurfaces->bLaidOut) return nullptr;
  ULONG_PTR pid = 0;
  // Views are made in the calling process only: another process's memory cannot be mapped from here.
  if (!CMM_ResolveProcessId(d, reinterpret_cast<ULONG_PTR>(hProcess), &pid) || !CMM_IsCurrentProcess(pid))
    return nullptr;
  if (!ulSurface && !pvAddress) return MapFrameBuffer(c, pid);
  return MapSurfaceForDriver(c, pvAddress, ulSurface);
}

ULONG CMM_UnmapVideoMemory(CMM_CLIENT* c, CMM_DEVICE* d, PVOID pvUser, HANDLE hProcess) {
  if (!c) return 0;
  if (!d) d = c->pDevice;
  if (!d) return 0;
  ULONG_PTR pid = 0;
  if (pvUser && CMM_ResolveProcessId(d, reinterpret_cast<ULONG_PTR>(hProcess), &pid))
    if (CMM_CLIENT_OBJECT* o = CMM_FindHeadObject(d, c, pid, pvUser); o && CMM_DestroyClientObject(c, o) == CMM_OK)
      return 1;
  return DirectRenderingAllowed(d) ? 1 : 0;
}

}  // extern "C"
