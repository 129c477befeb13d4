// Stand-in of the 3D/DirectDraw hardware layer (one build, installed under the three file names of the
// layer's generations). It keeps what the driver hands it; beyond the primary it serves off-screen
// surfaces of the screen's format, made, locked and freed through the memory-manager services of the
// driver's call record, and describes or derives them for the driver. No DirectDraw heaps or FOURCC
// formats, no shared memory, escapes unsupported. The drawing entries record their request record.
#include "cmmqs_services.h"
#include "module_common.h"
#include "outside_calls.h"
#include "win/ddraw.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
// Indices in the order of the driver's table of this module's entries.
enum : ULONG {
  kInitDD, kEnableDD, kSetDDCallBacks, kDisableDD, kExitDD, kDeriveSurface, kDescribeSurface, kResetDxObj,
  kVideoMemoryAlloc, kVideoMemoryFree, kQueryDeviceObject, kQueryCIInfo, kQueryRegistryValue, kEscape,
  kUpdatePDEV, kVPEAccess, kStretchBlt, kAlphaBlt, kGradientFill, kAATextOut, kSetDriverCalls,
  kSetDriverCallsEx, kSharedMemCalloc, kSharedMemFree,
};
constexpr DWORD kCapsBlt = 0x40;

// Slots of the memory-manager services in the driver's call record.
enum : ULONG { kMmAllocMemory, kMmFreeMemory, kMmAllocSurface, kMmFreeSurface, kMmLockSurface };

// What the module keeps per device context (beside the device in the shared state's slot).
struct Context3D {
  CMM_CLIENT* client;       // the driver's memory-manager client, handed over at start
  CMM_MEMORY_ANSWER heap;   // the module's own heap for the surfaces it makes (handle 0: none yet)
  VIDEOMEMORYINFO display;  // the shown primary as the driver described it
  ULONG cSurfaces;          // surfaces made and not freed
};
Context3D g_contexts[OUTSIDE_MODULE_MAX_CONTEXTS];

Context3D* ContextOf(PVOID context) {
  PVOID* slots = State().apvDevices;
  auto* slot = static_cast<PVOID*>(context);
  if (!slot || slot < slots || slot >= slots + OUTSIDE_MODULE_MAX_CONTEXTS || !*slot) return nullptr;
  return &g_contexts[slot - slots];
}
// The context of the device a DirectDraw object belongs to.
Context3D* ContextOfDirectDraw(const DD_DIRECTDRAW_GLOBAL* dd) {
  if (!dd || !dd->dhpdev) return nullptr;
  for (ULONG i = 0; i < OUTSIDE_MODULE_MAX_CONTEXTS; ++i)
    if (State().apvDevices[i] == dd->dhpdev) return &g_contexts[i];
  return nullptr;
}

template <class F>
F Mm(ULONG slot) {
  const auto* calls = static_cast<const DRIVER_CALLS*>(State().pvDriverCalls);
  // The old set-calls entry hands the record from its second slot on.
  if (calls && State().ulInterfaceVersion == 0) calls = reinterpret_cast<const DRIVER_CALLS*>(
                                                      reinterpret_cast<const ULONG_PTR*>(calls) - 1);
  return calls ? reinterpret_cast<F>(calls->apfnMemoryManager[slot]) : nullptr;
}

ULONG BytesPerPixel(const Context3D& c) { return c.display.ddpfDisplay.dwRGBBitCount / 8; }

bool EnsureHeap(Context3D& c) {
  if (c.heap.ulHandle) return true;
  auto alloc = Mm<PFN_CMM_ALLOC_MEMORY>(kMmAllocMemory);
  if (!alloc || !c.client) return false;
  CMM_MEMORY_REQUEST q{};
  q.ulSize = CMM_MEMORY_REQUEST_SIZE;
  q.flFlags = 0x341;
  q.ulUsage = 4;
  c.heap = {};
  c.heap.ulSize = CMM_MEMORY_ANSWER_SIZE;
  if (alloc(c.client, &q, &c.heap) != 0) c.heap.ulHandle = 0;
  return c.heap.ulHandle != 0;
}
// The call record is read only when a heap was made through it.
void FreeHeap(Context3D& c) {
  if (c.heap.ulHandle && c.client) {
    if (auto free = Mm<PFN_CMM_FREE_MEMORY>(kMmFreeMemory)) free(c.client, &c.heap);
  }
  c = Context3D{};
}

ULONG FreeSurface(Context3D& c, ULONG handle) {
  auto free = Mm<PFN_CMM_FREE_SURFACE>(kMmFreeSurface);
  if (!free) return 1;
  CMM_SURFACE_REQUEST f{};
  f.ulSize = CMM_SURFACE_REQUEST_SIZE;
  f.flFlags = 4;
  f.hClient = c.heap.ulHandle;
  f.hSurface = handle;
  return free(c.client, &f);
}
bool LockSurface(Context3D& c, ULONG handle, CMM_SURFACE_DESC* d) {
  auto lock = Mm<PFN_CMM_SURFACE_SERVICE>(kMmLockSurface);
  if (!lock || !handle || !c.heap.ulHandle) return false;
  CMM_SURFACE_REQUEST q{};
  q.ulSize = CMM_SURFACE_REQUEST_SIZE;
  q.hClient = c.heap.ulHandle;
  q.hSurface = handle;
  *d = {};
  d->ulSize = CMM_SURFACE_DESC_SIZE;
  return lock(c.client, &q, d) == 0 && d->pvKernelAddress;
}

// Makes one off-screen surface of the screen's format; the handle stays in the surface's reserved word.
HRESULT MakeSurface(Context3D& c, DD_SURFACE_LOCAL* local) {
  DD_SURFACE_GLOBAL* g = local ? local->lpGbl : nullptr;
  const ULONG cj = BytesPerPixel(c);
  if (!g || (local->ddsCaps.dwCaps & (DDSCAPS_PRIMARYSURFACE | DDSCAPS_SYSTEMMEMORY | DDSCAPS_ZBUFFER)) ||
      g->wWidth == 0 || g->wHeight == 0 || g->wWidth > 8192 || g->wHeight > 8192 || (cj != 1 && cj != 2 && cj != 4))
    return DDERR_INVALIDPARAMS;
  // A surface naming its own format must name the screen's.
  if (g->ddpfSurface.dwSize && g->ddpfSurface.dwRGBBitCount != c.display.ddpfDisplay.dwRGBBitCount)
    return DDERR_INVALIDPARAMS;
  auto alloc = Mm<PFN_CMM_ALLOC_SURFACE>(kMmAllocSurface);
  if (!alloc || !EnsureHeap(c)) return DDERR_OUTOFVIDEOMEMORY;
  CMM_ALLOC_REQUEST q{};
  q.ulSize = CMM_ALLOC_REQUEST_SIZE;
  q.flFlags = 1 | (6u << 8);
  q.hClient = c.heap.ulHandle;
  q.ulTiling = 1;
  q.ulFormat = cj == 1 ? 2 : cj == 2 ? 4 : 6;
  q.ulWidth = g->wWidth;
  q.ulHeight = g->wHeight;
  CMM_SURFACE_DESC d{};
  d.ulSize = CMM_SURFACE_DESC_SIZE;
  if (alloc(c.client, &q, &d) != 0 || !d.hSurface) return DDERR_OUTOFVIDEOMEMORY;
  g->dwReserved1 = d.hSurface;
  g->fpVidMem = d.ulPoolOffset;
  g->lPitch = static_cast<LONG>(d.ulPitch);
  g->ddpfSurface = c.display.ddpfDisplay;
  c.cSurfaces++;
  return DD_OK;
}

DWORD CreateSurface(DD_CREATESURFACEDATA* data) {
  if (!data) return DDHAL_DRIVER_NOTHANDLED;
  Context3D* c = ContextOfDirectDraw(data->lpDD);
  if (!c || !data->lplpSList || data->dwSCnt == 0) {
    data->ddRVal = DDERR_INVALIDPARAMS;
    return DDHAL_DRIVER_HANDLED;
  }
  // All or none: a surface that cannot be made frees the ones made before it.
  for (DWORD i = 0; i < data->dwSCnt; ++i) {
    const HRESULT r = MakeSurface(*c, data->lplpSList[i]);
    if (r != DD_OK) {
      for (DWORD j = 0; j < i; ++j) {
        DD_SURFACE_GLOBAL* g = data->lplpSList[j]->lpGbl;
        FreeSurface(*c, static_cast<ULONG>(g->dwReserved1));
        g->dwReserved1 = 0;
        g->fpVidMem = 0;
        c->cSurfaces--;
      }
      data->ddRVal = r;
      return DDHAL_DRIVER_HANDLED;
    }
  }
  data->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}
DWORD DestroySurface(DD_DESTROYSURFACEDATA* data) {
  if (!data) return DDHAL_DRIVER_NOTHANDLED;
  Context3D* c = ContextOfDirectDraw(data->lpDD);
  DD_SURFACE_GLOBAL* g = data->lpDDSurface ? data->lpDDSurface->lpGbl : nullptr;
  if (!c || !g || !g->dwReserved1) return DDHAL_DRIVER_NOTHANDLED;  // not one of the module's
  data->ddRVal = FreeSurface(*c, static_cast<ULONG>(g->dwReserved1)) == 0 ? DD_OK : DDERR_GENERIC;
  if (data->ddRVal == DD_OK) {
    g->dwReserved1 = 0;
    g->fpVidMem = 0;
    c->cSurfaces--;
  }
  return DDHAL_DRIVER_HANDLED;
}
DWORD LockSurfaceCallback(DD_LOCKDATA* data) {
  if (!data) return DDHAL_DRIVER_NOTHANDLED;
  Context3D* c = ContextOfDirectDraw(data->lpDD);
  DD_SURFACE_GLOBAL* g = data->lpDDSurface ? data->lpDDSurface->lpGbl : nullptr;
  if (!c || !g || !g->dwReserved1) return DDHAL_DRIVER_NOTHANDLED;
  CMM_SURFACE_DESC d;
  if (!LockSurface(*c, static_cast<ULONG>(g->dwReserved1), &d)) {
    data->ddRVal = DDERR_GENERIC;
    return DDHAL_DRIVER_HANDLED;
  }
  data->lpSurfData = d.pvKernelAddress;
  data->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}
}  // namespace

extern "C" {

// (PDEV, memory-manager client, miniport, where the context goes, DirectDraw description, FOURCC count, list)
BOOL bDD4DISPInitDD(PVOID pdev, ULONG_PTR hMemClient, HANDLE, PVOID* ppContext, DD_HALINFO* pHalInfo,
                    DWORD* pcFourCC, DWORD*) {
  if (!Answer(kInitDD, "bDD4DISPInitDD") || !pdev || !ppContext) return FALSE;
  // A context the module already runs for this device is described again, not started twice.
  const bool known = *ppContext && *static_cast<PVOID*>(*ppContext) == pdev;
  PVOID context = known ? *ppContext : StartContext(pdev);
  Context3D* c = ContextOf(context);
  if (!c) return FALSE;
  *ppContext = context;
  if (!known) *c = Context3D{};
  c->client = reinterpret_cast<CMM_CLIENT*>(hMemClient);
  if (pHalInfo) c->display = pHalInfo->vmiData;
  // The driver has described the display; the module adds what it serves: blits, no FOURCC formats.
  if (pHalInfo) {
    pHalInfo->ddCaps.dwSize = sizeof(DDCORECAPS);
    pHalInfo->ddCaps.dwCaps |= kCapsBlt;
  }
  if (pcFourCC) *pcFourCC = 0;
  return TRUE;
}
BOOL bDD4DISPEnableDD(PVOID) { return Answer(kEnableDD, "bDD4DISPEnableDD"); }
// Installs the surface callbacks: make, lock and free off-screen surfaces.
void vDD4DISPSetDDCallBacks(PVOID, PVOID pvCallBacks, PVOID pvSurfaceCallBacks) {
  Count(kSetDDCallBacks);
  if (auto* cb = static_cast<DD_CALLBACKS*>(pvCallBacks)) {
    cb->CreateSurface = reinterpret_cast<PVOID>(&CreateSurface);
    cb->dwFlags |= DDHAL_CB32_CREATESURFACE;
  }
  if (auto* scb = static_cast<DD_SURFACECALLBACKS*>(pvSurfaceCallBacks)) {
    scb->DestroySurface = reinterpret_cast<PVOID>(&DestroySurface);
    scb->Lock = reinterpret_cast<PVOID>(&LockSurfaceCallback);
    scb->dwFlags |= DDHAL_SURFCB32_DESTROYSURFACE | DDHAL_SURFCB32_LOCK;
  }
}
void vDD4DISPDisableDD(PVOID) { Count(kDisableDD); }
void vDD4DISPExitDD(PVOID context) {
  Count(kExitDD);
  if (Context3D* c = ContextOf(context)) FreeHeap(*c);  // with it whatever surface the engine left
  if (context) EndContext(*static_cast<PVOID*>(context));
}
// Makes a surface of the module's known to the memory manager's lock: the module's heap goes into the
// request's client word, the answer is the surface's handle (null for a surface the module did not make).
PVOID pDD4DISPDeriveSurface(PVOID context, PVOID pvRequest, PVOID pvSurface) {
  Count(kDeriveSurface);
  Context3D* c = ContextOf(context);
  auto* q = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  auto* local = static_cast<DD_SURFACE_LOCAL*>(pvSurface);
  if (!c || !q || q->ulSize < CMM_SURFACE_REQUEST_SIZE || !local || !local->lpGbl || !local->lpGbl->dwReserved1 ||
      !c->heap.ulHandle)
    return nullptr;
  q->hClient = c->heap.ulHandle;
  return reinterpret_cast<PVOID>(local->lpGbl->dwReserved1);
}
// Describes a surface the module made (locked through the memory manager) or the shown primary.
BOOL bDD4DISPDescribeSurface(PVOID context, PVOID pvSurface, PVOID pvDescription) {
  Count(kDescribeSurface);
  Context3D* c = ContextOf(context);
  auto* local = static_cast<DD_SURFACE_LOCAL*>(pvSurface);
  auto* out = static_cast<MODULE_SURFACE_DESC*>(pvDescription);
  const ULONG cj = c ? BytesPerPixel(*c) : 0;
  if (!c || !local || !local->lpGbl || !out || cj == 0) return FALSE;
  const DD_SURFACE_GLOBAL* g = local->lpGbl;
  MODULE_SURFACE_DESC d{};
  d.ulSize = sizeof d;
  d.cjPixel = cj;
  if (local->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) {
    const VIDEOMEMORYINFO& v = c->display;
    if (!v.pvPrimary || v.lDisplayPitch <= 0 || v.fpPrimary > 0xFFFFFFFF) return FALSE;
    d.lPitch = static_cast<ULONG>(v.lDisplayPitch);
    d.cx = v.dwDisplayWidth;
    d.cy = v.dwDisplayHeight;
    d.cjSize = d.lPitch * d.cy;
    d.pvCpu = v.pvPrimary;
    d.ulEngineOffset = d.ulDisplayOffset = static_cast<ULONG>(v.fpPrimary);
  } else {
    CMM_SURFACE_DESC e;
    if (!g->dwReserved1 || !LockSurface(*c, static_cast<ULONG>(g->dwReserved1), &e)) return FALSE;
    d.hSurface = e.hSurface ? e.hSurface : static_cast<ULONG>(g->dwReserved1);
    d.lPitch = e.ulPitch;
    d.cx = e.ulWidth;
    d.cy = e.ulHeight;
    d.cjSize = e.ulBytes;
    d.pvCpu = e.pvKernelAddress;
    d.ulEngineOffset = d.ulDisplayOffset = e.ulPoolOffset;
  }
  d.cxPitch = d.lPitch / cj;
  *out = d;
  return TRUE;
}
void vDD4DISPResetDxObj(PVOID, PVOID) { Count(kResetDxObj); }
void vDdHslVideoMemoryAlloc(PVOID, PVOID) { Count(kVideoMemoryAlloc); }
BOOL bDdHslVideoMemoryFree(PVOID, PVOID) {
  Count(kVideoMemoryFree);
  return FALSE;
}
// The device object of kind 1 is the module's context for the device.
PVOID pDdHslQueryDeviceObject(PVOID context, PVOID, ULONG ulKind) {
  Count(kQueryDeviceObject);
  return ulKind == 1 ? context : nullptr;
}
BOOL bDdHslQueryCIInfo(PVOID, PVOID) {
  Count(kQueryCIInfo);
  return FALSE;
}
BOOL bDdHslQueryRegistryValue(PVOID, PVOID, PVOID) {
  Count(kQueryRegistryValue);
  return FALSE;
}
ULONG dDdHslEscape(PVOID, ULONG ulCode, ULONG, PVOID, ULONG, PVOID) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
void vDVDHSLUpdatePDEV(PVOID, PVOID, PVOID pdev, PVOID) {
  Count(kUpdatePDEV);
  State().pvUpdatedPdev = pdev;
}
ULONG VPEAccessCallback(PVOID, ULONG, PVOID, ULONG, PVOID) {
  Count(kVPEAccess);
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
void vGDI3DStretchBlt(PVOID, const void* pvRequest) { Record(kStretchBlt, pvRequest); }
void vGDI3DAlphaBlt(PVOID, const void* pvRequest) { Record(kAlphaBlt, pvRequest); }
void vGDI3DGradientFill(PVOID, const void* pvRequest) { Record(kGradientFill, pvRequest); }
void vGDI3DAATextOut(PVOID, const void* pvRequest) { Record(kAATextOut, pvRequest); }
// The old form gets the service record without its size word.
void vD3dHslSetDriverCalls(PVOID pvCalls) {
  Count(kSetDriverCalls);
  State().pvDriverCalls = pvCalls;
  State().ulInterfaceVersion = 0;
}
BOOL bD3dHslSetDriverCallsEx(ULONG ulVersion, PVOID pvCalls) {
  if (!Answer(kSetDriverCallsEx, "bD3dHslSetDriverCallsEx") || !pvCalls) return FALSE;
  State().pvDriverCalls = pvCalls;
  State().ulInterfaceVersion = ulVersion;
  return TRUE;
}
PVOID pDdHslSharedMemCalloc(PVOID, ULONG) {
  Count(kSharedMemCalloc);
  return nullptr;
}
BOOL bDdHslSharedMemFree(PVOID, PVOID) {
  Count(kSharedMemFree);
  return FALSE;
}

}  // extern "C"
