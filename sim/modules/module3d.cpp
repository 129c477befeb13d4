// Stand-in of the 3D/DirectDraw hardware layer (one build, installed under the three file names of the
// layer's generations). It keeps what the driver hands it; beyond the primary it serves off-screen
// surfaces of the screen's format, made, locked and freed through the memory-manager services of the
// driver's call record, and describes or derives them for the driver. No DirectDraw heaps or FOURCC
// formats, no shared memory, escapes unsupported. The drawing entries record their request record; the
// stretch entry draws it on the chip: one textured rectangle per clip rectangle in a command buffer of
// its own kernel context, submitted through the driver's service table and awaited by its stamp. Blends
// and gradients are drawn by the engine's renderer and anti-aliased text on the processor, once the chip
// is idle.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cmmqs_services.h"
#include "gdi/gray_text.h"
#include "module_common.h"
#include "outside_calls.h"
#include "win/ddraw.h"
#include "win/winddi.h"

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
  DRV_SERVICE_TABLE services;  // filled at the first drawing (cjSize 0: not yet)
  ULONG hKernelContext;        // the command-queue context the drawings run in (0: none yet)
  ULONG cjVideoMemory;         // video memory the queue reports, read with the services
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

const DRIVER_CALLS* Calls() {
  const auto* calls = static_cast<const DRIVER_CALLS*>(State().pvDriverCalls);
  // The old set-calls entry hands the record from its second slot on.
  if (calls && State().ulInterfaceVersion == 0) calls = reinterpret_cast<const DRIVER_CALLS*>(
                                                      reinterpret_cast<const ULONG_PTR*>(calls) - 1);
  return calls;
}
template <class F>
F Mm(ULONG slot) {
  const DRIVER_CALLS* calls = Calls();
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
// The call record is read only when a heap was made through it; the kernel context goes through the
// table it was made with.
void FreeContext(Context3D& c, PVOID pdev) {
  if (c.heap.ulHandle && c.client) {
    CMM_MEMORY_REQUEST r{};
    r.ulSize = CMM_MEMORY_REQUEST_SIZE;
    r.ulHandle = c.heap.ulHandle;
    if (auto free = Mm<PFN_CMM_FREE_MEMORY>(kMmFreeMemory)) free(c.client, &r);
  }
  if (c.hKernelContext && c.services.pfnDestroyContext) c.services.pfnDestroyContext(pdev, c.hKernelContext);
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
// ---- drawing through the driver's service table ----
constexpr ULONG kSetupWords = 60, kRectWords = 20, kEndWords = 16;
constexpr ULONG kMaxSide = 8192;
constexpr ULONG kMaxTexture = 2048;  // texture pitch and rows

ULONG RegisterHeader(ULONG first, ULONG n) { return (first & 0x7FFF) | ((n - 1) & 0x3FFF) << 16; }
ULONG* Reg(ULONG* q, ULONG index, ULONG value) {
  *q++ = RegisterHeader(index, 1);
  *q++ = value;
  return q;
}
ULONG Pack(LONG hi, LONG lo) { return static_cast<ULONG>(hi) << 16 | (static_cast<ULONG>(lo) & 0xFFFF); }
ULONG FloatBits(float f) {
  ULONG u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Engine format codes the module draws: bytes per pixel and the colour-buffer word (0: not drawn).
struct Format3D {
  ULONG cj;
  ULONG colour;
};
Format3D FormatOf(ULONG code) {
  switch (code) {
    case 3: return {2, 0xC00};
    case 4: return {2, 0x1000};
    case 6: return {4, 0x1800};
    default: return {0, 0};
  }
}

bool Ordered(const RECTL& r) { return r.left < r.right && r.top < r.bottom; }

// A surface of the request: a known format, a sane pitch and row count, its rows inside video memory (its
// offset less the request's video-memory base) and its rectangle ordered; a source rectangle lies inside its surface (the texels read), a destination one
// within reach of the engine's coordinates (the target and the clip rectangles bound what is written).
bool SurfaceFits(const GDI3D_STRETCH_SURFACE& s, ULONG base, ULONG cjVideo, ULONG maxSide, bool inside) {
  const Format3D f = FormatOf(s.ulFormat);
  if (!f.cj || s.cxPitch == 0 || s.cxPitch > maxSide || s.cyRows == 0 || s.cyRows > maxSide) return false;
  const RECTL& r = s.rcl;
  if (!Ordered(r)) return false;
  const LONG w = static_cast<LONG>(s.cxPitch), h = static_cast<LONG>(s.cyRows);
  if (inside ? (r.left < 0 || r.top < 0 || r.right > w || r.bottom > h)
             : (r.left < -LONG(kMaxSide) || r.top < -LONG(kMaxSide) || r.right > LONG(kMaxSide) ||
                r.bottom > LONG(kMaxSide)))
    return false;
  if (s.ulOffset < base) return false;
  const ULONGLONG end = ULONGLONG(s.ulOffset - base) + ULONGLONG(s.cxPitch) * f.cj * s.cyRows;
  return end <= cjVideo;
}

// The source corner (as texel coordinates) the request's mapping gives destination corner (left + a,
// top + b): the stretch scales, a turn maps as its rotation routine does.
void Texel(const GDI3D_STRETCH_REQUEST& q, LONG a, LONG b, float* u, float* v) {
  const RECTL& s = q.src.rcl;
  const RECTL& d = q.dst.rcl;
  const LONG W = d.right - d.left, H = d.bottom - d.top;
  switch (q.ulTurn) {
    case GDI3D_TURN_90: *u = float(s.left + b), *v = float(s.top + W - a); return;
    case GDI3D_TURN_180: *u = float(s.left + W - a), *v = float(s.top + H - b); return;
    case GDI3D_TURN_270: *u = float(s.left + H - b), *v = float(s.top + a); return;
    default:
      *u = float(a == 0 ? s.left : s.right);
      *v = float(b == 0 ? s.top : s.bottom);
      return;
  }
}

bool Valid(const GDI3D_STRETCH_REQUEST& q, ULONG cjVideo) {
  if (q.cjSize != GDI3D_STRETCH_REQUEST_SIZE || q.ulTurn > GDI3D_TURN_270) return false;
  if (q.cClip > GDI3D_MAX_CLIP_RECTS || (q.cClip && !q.prclClip)) return false;
  if (!SurfaceFits(q.src, q.ulVideoBase, cjVideo, kMaxTexture, true) ||
      !SurfaceFits(q.dst, q.ulVideoBase, cjVideo, kMaxSide, false))
    return false;
  const LONG W = q.dst.rcl.right - q.dst.rcl.left, H = q.dst.rcl.bottom - q.dst.rcl.top;
  const LONG sw = q.src.rcl.right - q.src.rcl.left, sh = q.src.rcl.bottom - q.src.rcl.top;
  // A turn moves pixels one for one: the source is the destination's size, sides swapped for quarter turns.
  if (q.ulTurn == GDI3D_TURN_180 && (sw != W || sh != H)) return false;
  if ((q.ulTurn == GDI3D_TURN_90 || q.ulTurn == GDI3D_TURN_270) && (sw != H || sh != W)) return false;
  return true;
}

bool EnsureServices(Context3D& c, PVOID pdev) {
  if (c.services.cjSize) return c.services.pfnAllocCommandBuffer != nullptr;
  const DRIVER_CALLS* calls = Calls();
  if (!calls || !calls->pfnFillServiceTable) return false;
  DRV_SERVICE_TABLE t{};
  t.cjSize = DRV_SERVICE_TABLE_SIZE;
  if (calls->pfnFillServiceTable(nullptr, &t, DRVSVC_INTERFACE_VERSION) != 0 || !t.pfnAllocCommandBuffer ||
      !t.pfnSubmitBuffer || !t.pfnWaitTimeStamp || !t.pfnCreateContext || !t.pfnQueryCaps || !t.pfnFlush)
    return false;
  DRVSVC_CAPS caps{};
  caps.ulSize = DRVSVC_CAPS_SIZE;
  if (t.pfnQueryCaps(pdev, &caps) != 0 || caps.ulFrameBufferSize == 0) return false;
  c.services = t;
  c.cjVideoMemory = caps.ulFrameBufferSize;
  return true;
}

// The packets of one request: the target and texture set-up, a rectangle per clip rectangle under the
// scissor, the end. Returns the dwords written.
ULONG WriteStretch(const GDI3D_STRETCH_REQUEST& r, const RECTL* clips, ULONG cClips, ULONG* out) {
  const Format3D fs = FormatOf(r.src.ulFormat), fd = FormatOf(r.dst.ulFormat);
  ULONG* q = out;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  q = Reg(q, 1806, 0x1010);
  q = Reg(q, 2865, 0);
  q = Reg(q, 1797, 0x30000);
  q = Reg(q, 1807, fd.colour);
  q = Reg(q, 1808, r.dst.ulOffset);
  q = Reg(q, 1810, r.dst.cxPitch | (r.dst.ulTiled ? 0x10000 : 0));
  q = Reg(q, 2480, 0);
  q = Reg(q, 1809, Pack(LONG(r.dst.cyRows) - 1, LONG(r.dst.cxPitch) - 1));
  q = Reg(q, 1811, 0x1800001F);
  q = Reg(q, 1813, 0x91000000);
  q = Reg(q, 1814, r.src.ulFormat | 0xC0);
  q = Reg(q, 2818, 0);
  q = Reg(q, 1815, r.src.ulOffset | (r.src.ulTiled ? 4 : 0));
  q = Reg(q, 1857, Pack(LONG(r.src.cyRows) - 1, LONG(r.src.cxPitch) - 1));
  q = Reg(q, 1858, r.src.cxPitch * fs.cj - 32);
  q = Reg(q, 3008, 0x2800);
  q = Reg(q, 3009, 0x11000);
  q = Reg(q, 3010, 0x2800);
  q = Reg(q, 3011, 0x11000);
  q = Reg(q, 2092, 0x1100);
  q = Reg(q, 2082, 0);
  q = Reg(q, 2083, 2);
  q = Reg(q, 2080, 0);
  q = Reg(q, 1812, 0x10002);
  q = Reg(q, 1870, 0);
  q = Reg(q, 1871, 0xFFFF);
  q = Reg(q, 1888, 3072);
  const RECTL& d = r.dst.rcl;
  const LONG W = d.right - d.left, H = d.bottom - d.top;
  float u[3], v[3];
  Texel(r, W, 0, &u[0], &v[0]);
  Texel(r, 0, 0, &u[1], &v[1]);
  Texel(r, 0, H, &u[2], &v[2]);
  const ULONG vertices[12] = {FloatBits(float(d.right)), FloatBits(float(d.top)),    FloatBits(u[0]), FloatBits(v[0]),
                              FloatBits(float(d.left)),  FloatBits(float(d.top)),    FloatBits(u[1]), FloatBits(v[1]),
                              FloatBits(float(d.left)),  FloatBits(float(d.bottom)), FloatBits(u[2]), FloatBits(v[2])};
  for (ULONG i = 0; i < cClips; ++i) {
    const RECTL& c = clips[i];
    q = Reg(q, 2492, 0x10000000);
    *q++ = RegisterHeader(1846, 2);
    *q++ = Pack(c.top, c.left);
    *q++ = Pack(c.bottom - 1, c.right - 1);
    *q++ = 0xC00D2900;
    *q++ = 0;
    *q++ = 0x30138;
    for (ULONG w : vertices) *q++ = w;
  }
  q = Reg(q, 2492, 0);
  q = Reg(q, 1806, 0);
  q = Reg(q, 2865, 0);
  q = Reg(q, 3008, 0);
  q = Reg(q, 3009, 0);
  q = Reg(q, 3010, 4096);
  q = Reg(q, 3011, 0);
  q = Reg(q, 1812, 0);
  return static_cast<ULONG>(q - out);
}

// Runs one buffer of `dwords` in the module's kernel context and waits for its stamp.
bool Run(Context3D& c, PVOID pdev, const GDI3D_STRETCH_REQUEST& r, const RECTL* clips, ULONG cClips) {
  const DRV_SERVICE_TABLE& t = c.services;
  if (!c.hKernelContext) {
    ULONG h = 0;
    if (t.pfnCreateContext(pdev, &h) != 0 || !h) return false;
    c.hKernelContext = h;
  }
  const ULONG dwords = kSetupWords + cClips * kRectWords + kEndWords;
  DRVSVC_CMDBUF_REQUEST a{};
  a.ulSize = DRVSVC_CMDBUF_REQUEST_SIZE;
  a.hContext = c.hKernelContext;
  a.ulBytes = dwords * 4;
  if (t.pfnAllocCommandBuffer(pdev, &a) != 0 || !a.hNewBuffer || !a.pvClientAddress || a.ulBytes < dwords * 4)
    return false;
  const ULONG written = WriteStretch(r, clips, cClips, static_cast<ULONG*>(a.pvClientAddress));
  DRVSVC_CMDBUF_REQUEST sub{};
  sub.ulSize = DRVSVC_CMDBUF_REQUEST_SIZE;
  sub.hContext = c.hKernelContext;
  sub.hBuffer = a.hNewBuffer;
  sub.ulBytes = written * 4;
  if (t.pfnSubmitBuffer(pdev, &sub) != 0) {
    DRVSVC_CMDBUF_REQUEST f{};
    f.ulSize = DRVSVC_CMDBUF_REQUEST_SIZE;
    f.hContext = c.hKernelContext;
    f.hBuffer = a.hNewBuffer;
    if (t.pfnFreeCommandBuffer) t.pfnFreeCommandBuffer(pdev, &f);
    return false;
  }
  // A memory manager that does not wait answers "come back"; once the chip is idle the stamp has retired.
  ULONG waited = t.pfnWaitTimeStamp(pdev, c.hKernelContext, sub.ulStampLow, sub.ulStampHigh);
  if (waited == DRVSVC_WAIT_AGAIN && t.pfnFlush(pdev) == 0)
    waited = t.pfnWaitTimeStamp(pdev, c.hKernelContext, sub.ulStampLow, sub.ulStampHigh);
  return waited == 0;
}

// Draws a stretch or turn request; FALSE (nothing drawn) for a request the module refuses.
bool DrawStretch(PVOID context, const void* pvRequest) {
  Context3D* c = ContextOf(context);
  if (!c || !pvRequest) return false;
  PVOID pdev = *static_cast<PVOID*>(context);
  ULONG cj;
  std::memcpy(&cj, pvRequest, sizeof cj);
  if (cj != GDI3D_STRETCH_REQUEST_SIZE || !EnsureServices(*c, pdev)) return false;
  GDI3D_STRETCH_REQUEST r;
  std::memcpy(&r, pvRequest, sizeof r);
  if (!Valid(r, c->cjVideoMemory)) return false;
  // The clip rectangles cut to the destination rectangle and the target; none listed: the destination
  // rectangle.
  std::vector<RECTL> clips;
  const ULONG n = r.cClip ? r.cClip : 1;
  clips.reserve(n);
  for (ULONG i = 0; i < n; ++i) {
    RECTL k = r.cClip ? r.prclClip[i] : r.dst.rcl;
    k.left = std::max({k.left, r.dst.rcl.left, LONG{0}});
    k.top = std::max({k.top, r.dst.rcl.top, LONG{0}});
    k.right = std::min({k.right, r.dst.rcl.right, static_cast<LONG>(r.dst.cxPitch)});
    k.bottom = std::min({k.bottom, r.dst.rcl.bottom, static_cast<LONG>(r.dst.cyRows)});
    if (Ordered(k)) clips.push_back(k);
  }
  if (clips.empty()) return true;
  return Run(*c, pdev, r, clips.data(), static_cast<ULONG>(clips.size()));
}
// ---- drawing on the processor (the chip idle first) ----
// The frame buffer as the driver's description of the display maps it: the primary's CPU address less
// its offset.
BYTE* FrameBuffer(const Context3D& c) {
  const VIDEOMEMORYINFO& v = c.display;
  if (!v.pvPrimary || v.fpPrimary > 0xFFFFFFFFu) return nullptr;
  return static_cast<BYTE*>(v.pvPrimary) - v.fpPrimary;
}

// The clip rectangles cut to the destination rectangle and the target (none listed: the rectangle).
std::vector<RECTL> ClipsOf(const RECTL& d, ULONG cClip, const RECTL* list, ULONG cx, ULONG cy) {
  std::vector<RECTL> out;
  const ULONG n = cClip ? cClip : 1;
  for (ULONG i = 0; i < n; ++i) {
    RECTL k = cClip ? list[i] : d;
    k.left = std::max({k.left, d.left, LONG{0}});
    k.top = std::max({k.top, d.top, LONG{0}});
    k.right = std::min({k.right, d.right, static_cast<LONG>(cx)});
    k.bottom = std::min({k.bottom, d.bottom, static_cast<LONG>(cy)});
    if (Ordered(k)) out.push_back(k);
  }
  return out;
}

// An engine bitmap over rectangle `r` of a surface in video memory (its first byte at `base`, `pitch` bytes a
// row): the engine's renderer draws into it and nowhere else.
class FrameBitmap {
 public:
  FrameBitmap(BYTE* base, ULONG pitch, ULONG cj, const RECTL& r) {
    const SIZEL size{r.right - r.left, r.bottom - r.top};
    h_ = reinterpret_cast<HSURF>(EngCreateBitmap(size, static_cast<LONG>(pitch), cj == 4 ? BMF_32BPP : BMF_16BPP,
                                                 BMF_TOPDOWN, base + ULONG(r.top) * pitch + ULONG(r.left) * cj));
    so_ = h_ ? EngLockSurface(h_) : nullptr;
  }
  ~FrameBitmap() {
    if (so_) EngUnlockSurface(so_);
    if (h_) EngDeleteSurface(h_);
  }
  FrameBitmap(const FrameBitmap&) = delete;
  FrameBitmap& operator=(const FrameBitmap&) = delete;
  SURFOBJ* so() const { return so_; }

 private:
  HSURF h_ = nullptr;
  SURFOBJ* so_ = nullptr;
};

RECTL Moved(const RECTL& r, LONG dx, LONG dy) { return RECTL{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// Blends an alpha request by the engine's renderer, clip rectangle by clip rectangle; FALSE (nothing drawn)
// for one the module refuses.
bool DrawAlpha(PVOID context, const void* pvRequest) {
  Context3D* c = ContextOf(context);
  if (!c || !pvRequest) return false;
  PVOID pdev = *static_cast<PVOID*>(context);
  ULONG cj;
  std::memcpy(&cj, pvRequest, sizeof cj);
  if (cj != AA_ALPHA_REQUEST_SIZE || !EnsureServices(*c, pdev)) return false;
  AA_ALPHA_REQUEST r;
  std::memcpy(&r, pvRequest, sizeof r);
  BYTE* fb = FrameBuffer(*c);
  const ULONG cjs = FormatOf(r.src.ulFormat).cj, cjd = FormatOf(r.dst.ulFormat).cj;
  if (!fb || r.ulConstantAlpha > 255 || r.cClip > GDI3D_MAX_CLIP_RECTS || (r.cClip && !r.prclClip)) return false;
  // 5-6-5 and 8-8-8 only (the renderer's bitmaps of those depths).
  if ((r.src.ulFormat != 4 && r.src.ulFormat != 6) || (r.dst.ulFormat != 4 && r.dst.ulFormat != 6)) return false;
  if (!SurfaceFits(r.src, r.ulVideoBase, c->cjVideoMemory, kMaxSide, true) ||
      !SurfaceFits(r.dst, r.ulVideoBase, c->cjVideoMemory, kMaxSide, false))
    return false;
  // 16-bpp sources blend only onto 16-bpp targets, and carry no alpha of their own.
  if (cjs == 2 && (cjd != 2 || r.bPerPixel)) return false;
  const std::vector<RECTL> clips = ClipsOf(r.dst.rcl, r.cClip, r.prclClip, r.dst.cxPitch, r.dst.cyRows);
  if (clips.empty() || r.ulConstantAlpha == 0) return true;
  // The chip may still be drawing into either surface.
  if (c->services.pfnFlush(pdev) != 0) return false;
  BYTE* dbase = fb + (r.dst.ulOffset - r.ulVideoBase);
  BYTE* sbase = fb + (r.src.ulOffset - r.ulVideoBase);
  const FrameBitmap source(sbase, r.src.cxPitch * cjs, cjs, RECTL{0, 0, LONG(r.src.cxPitch), LONG(r.src.cyRows)});
  if (!source.so()) return false;
  BLENDOBJ blend{};
  blend.BlendFunction = BLENDFUNCTION{AC_SRC_OVER, 0, static_cast<BYTE>(r.ulConstantAlpha),
                                      static_cast<BYTE>(r.bPerPixel ? AC_SRC_ALPHA : 0)};
  for (const RECTL& k : clips) {
    const FrameBitmap part(dbase, r.dst.cxPitch * cjd, cjd, k);
    RECTL d = Moved(r.dst.rcl, -k.left, -k.top), s = r.src.rcl;
    if (!part.so() || !EngAlphaBlend(part.so(), source.so(), nullptr, nullptr, &d, &s, &blend)) return false;
  }
  return true;
}

// Fills a gradient request by the engine's renderer, clip rectangle by clip rectangle; FALSE (nothing
// drawn) for one the module refuses.
bool DrawGradient(PVOID context, const void* pvRequest) {
  Context3D* c = ContextOf(context);
  if (!c || !pvRequest) return false;
  PVOID pdev = *static_cast<PVOID*>(context);
  ULONG cj;
  std::memcpy(&cj, pvRequest, sizeof cj);
  if (cj != AA_GRADIENT_REQUEST_SIZE || !EnsureServices(*c, pdev)) return false;
  AA_GRADIENT_REQUEST r;
  std::memcpy(&r, pvRequest, sizeof r);
  BYTE* fb = FrameBuffer(*c);
  const ULONG cjd = FormatOf(r.ulFormat).cj;
  if (!fb || (r.ulFormat != 4 && r.ulFormat != 6) || !r.pVertices || r.ulMode > GRADIENT_FILL_TRIANGLE ||
      r.cClip > GDI3D_MAX_CLIP_RECTS || (r.cClip && !r.prclClip))
    return false;
  if (r.cxPitch == 0 || r.cxPitch > kMaxSide || r.cyRows == 0 || r.cyRows > kMaxSide || r.ulOffset < r.ulVideoBase ||
      ULONGLONG(r.ulOffset - r.ulVideoBase) + ULONGLONG(r.cxPitch) * cjd * r.cyRows > c->cjVideoMemory)
    return false;
  const ULONG n = r.ulMode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
  TRIVERTEX v[3];
  std::memcpy(v, r.pVertices, n * sizeof(TRIVERTEX));
  for (ULONG k = 0; k < n; ++k)
    if (v[k].x < -LONG(kMaxSide) || v[k].x > LONG(kMaxSide) || v[k].y < -LONG(kMaxSide) || v[k].y > LONG(kMaxSide))
      return false;
  LONG l = v[0].x, t = v[0].y, rt = v[0].x, b = v[0].y;
  for (ULONG k = 1; k < n; ++k) {
    l = std::min(l, v[k].x), t = std::min(t, v[k].y);
    rt = std::max(rt, v[k].x), b = std::max(b, v[k].y);
  }
  const RECTL shape{l, t, rt, b};
  if (!Ordered(shape)) return true;
  const std::vector<RECTL> clips = ClipsOf(shape, r.cClip, r.prclClip, r.cxPitch, r.cyRows);
  if (clips.empty()) return true;
  if (c->services.pfnFlush(pdev) != 0) return false;
  BYTE* base = fb + (r.ulOffset - r.ulVideoBase);
  GRADIENT_RECT rect{0, 1};
  GRADIENT_TRIANGLE triangle{0, 1, 2};
  PVOID mesh = n == 3 ? static_cast<PVOID>(&triangle) : static_cast<PVOID>(&rect);
  for (const RECTL& k : clips) {
    const FrameBitmap part(base, r.cxPitch * cjd, cjd, k);
    TRIVERTEX moved[3];
    for (ULONG i = 0; i < n; ++i) moved[i] = v[i], moved[i].x -= k.left, moved[i].y -= k.top;
    RECTL extents = Moved(shape, -k.left, -k.top);
    POINTL dither{0, 0};
    if (!part.so() || !EngGradientFill(part.so(), nullptr, nullptr, moved, n, mesh, 1, &extents, &dither, r.ulMode))
      return false;
  }
  return true;
}
// ---- anti-aliased text on the processor ----
// An 8-8-8 colour as a 5-6-5 (format 4) or 8-8-8 pixel.
ULONG Pixel(ULONG format, ULONG rgb) {
  return format == 4 ? (rgb >> 19 & 0x1F) << 11 | (rgb >> 10 & 0x3F) << 5 | (rgb >> 3 & 0x1F) : rgb & 0xFFFFFF;
}
// Pixel b moved towards f by coverage c: each colour field in place by the 16-level ramp's weights (up
// for a field that grows, down for one that shrinks), as the driver's processor renderer moves it, so
// text looks the same whichever of them draws it.
ULONG RampPixel(ULONG format, ULONG b, ULONG f, int c) {
  static constexpr ULONG kFields565[3] = {0xF800, 0x7E0, 0x1F}, kFields888[3] = {0xFF0000, 0xFF00, 0xFF};
  ULONG out = 0;
  for (const ULONG m : format == 4 ? kFields565 : kFields888)
    out |= static_cast<ULONG>(sim::gdi::GrayStep(b & m, f & m, c)) & m;
  return out;
}

// A texture rectangle inside the texture and a destination rectangle of its size.
bool GlyphPairFits(const RECTL& s, const RECTL& d, ULONG cx, ULONG cy) {
  return Ordered(s) && Ordered(d) && s.left >= 0 && s.top >= 0 && s.right <= LONG(cx) && s.bottom <= LONG(cy) &&
         d.right - d.left == s.right - s.left && d.bottom - d.top == s.bottom - s.top && d.left >= -LONG(kMaxSide) &&
         d.top >= -LONG(kMaxSide) && d.right <= LONG(kMaxSide) && d.bottom <= LONG(kMaxSide);
}

// Draws a text request; FALSE (nothing drawn) for one the module refuses.
bool DrawText(PVOID context, const void* pvRequest) {
  Context3D* c = ContextOf(context);
  if (!c || !pvRequest) return false;
  PVOID pdev = *static_cast<PVOID*>(context);
  ULONG cj;
  std::memcpy(&cj, pvRequest, sizeof cj);
  if (cj != AA_TEXT_REQUEST_SIZE || !EnsureServices(*c, pdev)) return false;
  AA_TEXT_REQUEST r;
  std::memcpy(&r, pvRequest, sizeof r);
  BYTE* fb = FrameBuffer(*c);
  const ULONG format = r.ulDstFormat;
  if (!fb || (format != 4 && format != 6) || r.cClip > GDI3D_MAX_CLIP_RECTS || (r.cClip && !r.prclClip) ||
      r.cGlyphs > AA_TEXT_MAX_GLYPHS || (r.cGlyphs && (!r.prclSrcGlyphs || !r.prclDstGlyphs)))
    return false;
  const ULONG cjd = FormatOf(format).cj;
  // The texture (16-bit texels) and the destination, each inside video memory.
  if (r.cxTexture == 0 || r.cxTexture > kMaxTexture || r.cyTexture == 0 || r.cyTexture > kMaxTexture ||
      r.ulSrcOffset < r.ulVideoBase ||
      ULONGLONG(r.ulSrcOffset - r.ulVideoBase) + ULONGLONG(r.cxTexture) * 2 * r.cyTexture > c->cjVideoMemory)
    return false;
  if (r.cxDstPitch == 0 || r.cxDstPitch > kMaxSide || r.cyDst == 0 || r.cyDst > kMaxSide ||
      r.ulDstOffset < r.ulVideoBase ||
      ULONGLONG(r.ulDstOffset - r.ulVideoBase) + ULONGLONG(r.cxDstPitch) * cjd * r.cyDst > c->cjVideoMemory)
    return false;
  for (ULONG i = 0; i < r.cGlyphs; ++i)
    if (!GlyphPairFits(r.prclSrcGlyphs[i], r.prclDstGlyphs[i], r.cxTexture, r.cyTexture)) return false;
  const RECTL target{0, 0, LONG(r.cxDstPitch), LONG(r.cyDst)};
  const std::vector<RECTL> clips = ClipsOf(target, r.cClip, r.prclClip, r.cxDstPitch, r.cyDst);
  if (clips.empty() || r.cGlyphs == 0) return true;
  // The chip may still be drawing the opaque rectangle, or what lies under the text.
  if (c->services.pfnFlush(pdev) != 0) return false;
  const auto* tex = reinterpret_cast<const USHORT*>(fb + (r.ulSrcOffset - r.ulVideoBase));
  BYTE* base = fb + (r.ulDstOffset - r.ulVideoBase);
  const ULONG pitch = r.cxDstPitch * cjd;
  const ULONG fore = Pixel(format, r.ulFore), back = Pixel(format, r.ulBack);
  for (ULONG i = 0; i < r.cGlyphs; ++i) {
    const RECTL& s = r.prclSrcGlyphs[i];
    const RECTL& d = r.prclDstGlyphs[i];
    for (const RECTL& k : clips) {
      const RECTL x{std::max(k.left, d.left), std::max(k.top, d.top), std::min(k.right, d.right),
                    std::min(k.bottom, d.bottom)};
      if (!Ordered(x)) continue;
      for (LONG y = x.top; y < x.bottom; ++y) {
        const USHORT* row = tex + ULONG(s.top + (y - d.top)) * r.cxTexture;
        BYTE* out = base + ULONG(y) * pitch;
        for (LONG px = x.left; px < x.right; ++px) {
          // The texel stands for a coverage value; the opaque colour (or the pixel) moves towards the
          // foreground by it.
          const int cover = sim::gdi::CoverageOfTexel(row[s.left + (px - d.left)]);
          if (cover == 0) continue;
          ULONG dv = 0;
          std::memcpy(&dv, out + ULONG(px) * cjd, cjd);
          const ULONG v = RampPixel(format, r.bOpaque ? back : dv, fore, cover);
          std::memcpy(out + ULONG(px) * cjd, &v, cjd);
        }
      }
    }
  }
  return true;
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
  // With the heap goes whatever surface the engine left.
  if (Context3D* c = ContextOf(context)) FreeContext(*c, *static_cast<PVOID*>(context));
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
// Records the request, then draws it on the chip (a refused request draws nothing).
void vGDI3DStretchBlt(PVOID context, const void* pvRequest) {
  Record(kStretchBlt, pvRequest);
  if (DrawStretch(context, pvRequest))
    State().cDrawn++;
  else
    State().cRefused++;
}
// Records the request, then blends it on the processor once the chip is idle.
void vGDI3DAlphaBlt(PVOID context, const void* pvRequest) {
  Record(kAlphaBlt, pvRequest);
  if (DrawAlpha(context, pvRequest))
    State().cDrawn++;
  else
    State().cRefused++;
}
// Records the request, then fills it on the processor once the chip is idle.
void vGDI3DGradientFill(PVOID context, const void* pvRequest) {
  Record(kGradientFill, pvRequest);
  if (DrawGradient(context, pvRequest))
    State().cDrawn++;
  else
    State().cRefused++;
}
// Records the request, then draws its glyphs on the processor once the chip is idle.
void vGDI3DAATextOut(PVOID context, const void* pvRequest) {
  Record(kAATextOut, pvRequest);
  if (DrawText(context, pvRequest))
    State().cDrawn++;
  else
    State().cRefused++;
}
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
