// A small display driver that uses the engine's services the way the package's drivers do and records
// every call, so tests can check that the host drives a display exactly as the engine would.
#include "gdi/testdriver/testdriver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Implements a display driver's entry points and hands them to the engine as one table through
// DrvEnableDriver. An engine then makes a PDEV, gives it its engine handle, and enables its
// surface, in that order, because the surface needs that handle. Drawing calls are logged, then
// mostly passed back to the engine's own routines with the primary swapped for a bitmap over the
// same frame buffer. One global state block carries traffic both ways: tests set switches in it
// that make calls fail or refuse, and read counters and recorded arguments from it.
constexpr ULONG kMaxSessions = 8;

// Shared by all PDEVs. The call log in it is written under g_log_mu and the overlap count through
// an atomic reference; the other counters are changed with plain arithmetic.
TestDriverState g_state;
std::mutex g_log_mu;
// Incremented before use, so the first PDEV gets serial 1 and 0 is left to mean "no PDEV" in the
// log.
std::atomic<ULONG> g_serial{0};

struct TestPdev;

// Per-client record behind an engine driver object. The object's pvObj points back here, and owner
// must name the PDEV whose sessions array holds the record, because SessionCleanUp searches that
// array.
struct Session {
  HDRVOBJ object;
  TestPdev* owner;
};

// The driver's own device record; its address is the DHPDEV the engine passes back. It comes from
// zeroed engine memory with no constructor run, so its members must stay plain data for which all
// zeroes is a valid start.
struct TestPdev {
  ULONG serial;
  // A plain int, reached through std::atomic_ref in Enter, since calls on different threads may
  // change it together.
  int inside;  // calls inside this PDEV right now
  // Null until DrvCompletePDEV stores it; surfaces, sessions and device bitmaps are all tied to
  // the engine through it.
  HDEV hdev;
  HANDLE miniport;
  HPALETTE palette;
  HSURF primary;
  HSURF punt_handle;
  // The locked view of punt_handle, held from DrvEnableSurface until DrvDisableSurface unlocks it.
  SURFOBJ* punt;
  SIZEL size;
  ULONG format;
  ULONG bpp;
  BYTE* frame;  // the primary's pixels
  LONG pitch;
  // Packed: the first session_count entries are in use, in no lasting order.
  Session* sessions[kMaxSessions];
  ULONG session_count;
  WNDOBJ* window;
};

// Appends one entry under the lock. The counter goes on rising once the array is full, so calls
// holds the true total even when later names are dropped.
void Log(const char* name, const TestPdev* p) {
  std::lock_guard lk(g_log_mu);
  ULONG i = g_state.calls++;
  if (i >= sizeof g_state.log / sizeof g_state.log[0]) return;
  // Copies at most one byte less than the field, so a long name is cut and the last byte is left
  // as it was.
  std::strncpy(g_state.log[i].name, name, sizeof g_state.log[i].name - 1);
  g_state.log[i].pdev = p ? p->serial : 0;
}

// Records the call and notices when two calls are inside one PDEV at once.
class Enter {
 public:
  // Marks the PDEV as busy for the life of the object. With a null PDEV the call is logged but
  // takes no part in overlap counting.
  Enter(const char* name, TestPdev* p) : p_(p) {
    Log(name, p);
    if (!p_) return;
    std::atomic_ref<int> inside(p_->inside);
    // fetch_add returns the earlier value: the first call in sees 0, a second sees 1 and adds one
    // overlap. The count knows nothing of threads, so a driver call nested inside another on the
    // same thread is counted too.
    if (inside.fetch_add(1) != 0) std::atomic_ref<ULONG>(g_state.overlaps).fetch_add(1);
    if (!g_state.racer_waiting) return;
    // Holds the call open to give a rival a chance to get in. It stops when a second call has
    // entered, when the test's callback returns true, or after 20 yields, so it cannot hang.
    for (int i = 0; i < 20 && inside.load() == 1 && !g_state.racer_waiting(g_state.racer_context, p_->hdev); ++i)
      std::this_thread::yield();
  }
  ~Enter() {
    if (p_) std::atomic_ref<int>(p_->inside).fetch_sub(1);
  }

 private:
  TestPdev* p_;
};

TestPdev* Pdev(DHPDEV dh) { return reinterpret_cast<TestPdev*>(dh); }

// Maps a colour depth to the engine's bitmap format; 0 means unsupported, which makes
// DrvEnablePDEV refuse the mode.
ULONG FormatOf(ULONG bpp) {
  switch (bpp) {
    case 8: return BMF_8BPP;
    case 16: return BMF_16BPP;
    case 32: return BMF_32BPP;
    default: return 0;
  }
}

// Callback that ends a session when the engine cleans up its driver object. It unlinks the record
// from its owner before freeing it, so the array never keeps a pointer to freed memory.
BOOL SessionCleanUp(DRIVEROBJ* o) {
  auto* s = static_cast<Session*>(o->pvObj);
  Log("SessionCleanUp", s->owner);
  TestPdev* p = s->owner;
  for (ULONG i = 0; i < p->session_count; ++i)
    if (p->sessions[i] == s) {
      // Fills the gap with the last entry: removing A from A, B, C leaves C, B. If the match is
      // itself last, it is copied onto itself and dropped by the lower count.
      p->sessions[i] = p->sessions[--p->session_count];
      break;
    }
  EngFreeMem(s);
  --g_state.sessions_live;
  ++g_state.cleanups;
  return TRUE;
}

// Receives the engine's notices for a tracked window. Both the window object and its consumer may
// be null here; the consumer is attached only after EngCreateWnd has returned.
void WindowChanged(WNDOBJ* pwo, FLONG fl) {
  Log("WindowChanged", pwo ? static_cast<TestPdev*>(pwo->pvConsumer) : nullptr);
  if (g_state.window_event_count < 64) g_state.window_events[g_state.window_event_count++] = fl;
  // This is the one place that clears the PDEV's window pointer, and DrvEscape accepts a new
  // window only once it is null.
  if (pwo && fl == WOC_DELETE) {
    if (auto* p = static_cast<TestPdev*>(pwo->pvConsumer)) p->window = nullptr;
  }
}

// Maps nothing: it reports a fixed address for a map request and 0 for an unmap.
DWORD MapMemory(DD_MAPMEMORYDATA* d) {
  Log("MapMemory", static_cast<TestPdev*>(d->lpDD->dhpdev));
  d->fpProcess = d->bMap ? 0x40000000 : 0;
  d->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}

// DirectDraw surfaces: a block of driver memory each, its address in the surface's reserved word.
DWORD CreateSurface(DD_CREATESURFACEDATA* d) {
  Log("CreateSurface", static_cast<TestPdev*>(d->lpDD->dhpdev));
  // The whole list is checked before anything is allocated, so a surface with a zero side rejects
  // the request without leaving earlier ones half made. The call still returns "handled", because
  // the error travels in ddRVal.
  for (DWORD i = 0; i < d->dwSCnt; ++i)
    if (!d->lplpSList[i]->lpGbl->wWidth || !d->lplpSList[i]->lpGbl->wHeight) {
      d->ddRVal = DDERR_INVALIDPARAMS;
      return DDHAL_DRIVER_HANDLED;
    }
  for (DWORD i = 0; i < d->dwSCnt; ++i) {
    DD_SURFACE_GLOBAL* g = d->lplpSList[i]->lpGbl;
    // Four bytes a pixel whatever the display depth: a surface 100 wide gets a pitch of 400, and
    // 50 rows take 20000 bytes.
    g->lPitch = static_cast<LONG>(g->wWidth * 4);
    g->dwReserved1 =
        reinterpret_cast<ULONG_PTR>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(g->lPitch) * g->wHeight, kTestBitmapTag));
    ++g_state.dd_surfaces_live;
  }
  d->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}
// Hands out the block that CreateSurface stored in the reserved word; a zero word means there is
// no memory and the lock fails.
DWORD LockSurface(DD_LOCKDATA* d) {
  Log("Lock", static_cast<TestPdev*>(d->lpDD->dhpdev));
  d->lpSurfData = reinterpret_cast<PVOID>(d->lpDDSurface->lpGbl->dwReserved1);
  d->ddRVal = d->lpSurfData ? DD_OK : DDERR_GENERIC;
  return DDHAL_DRIVER_HANDLED;
}
DWORD DestroySurface(DD_DESTROYSURFACEDATA* d) {
  Log("DestroySurface", static_cast<TestPdev*>(d->lpDD->dhpdev));
  DD_SURFACE_GLOBAL* g = d->lpDDSurface->lpGbl;
  // A zero word means there is nothing of this driver's to free. Since the word is cleared after
  // freeing, a second destroy of the same surface ends here too.
  if (!g->dwReserved1) return DDHAL_DRIVER_NOTHANDLED;
  EngFreeMem(reinterpret_cast<PVOID>(g->dwReserved1));
  g->dwReserved1 = 0;
  --g_state.dd_surfaces_live;
  d->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}

// Makes an engine bitmap whose device handle is a small zeroed record with no pixels. On success
// the record lives until DrvDeleteDeviceBitmap frees it. The two hooks route blits and copies on
// the bitmap back to this driver.
HBITMAP MakeDeviceBitmap(TestPdev* p, SIZEL size) {
  void* record = EngAllocMem(FL_ZERO_MEMORY, 32, kTestBitmapTag);
  if (!record) return nullptr;
  HBITMAP h = EngCreateDeviceBitmap(static_cast<DHSURF>(record), size, p->format);
  if (!h || !EngAssociateSurface(reinterpret_cast<HSURF>(h), p->hdev, HOOK_BITBLT | HOOK_COPYBITS)) {
    if (h) EngDeleteSurface(reinterpret_cast<HSURF>(h));
    EngFreeMem(record);
    return nullptr;
  }
  return h;
}

}  // namespace

extern "C" {

// Builds the device record and describes the mode to the engine. It cannot create surfaces yet, as
// the engine's handle arrives only with DrvCompletePDEV. The arguments and the miniport's answer
// are checked before any allocation, so those refusals have nothing to undo.
DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps, GDIINFO* pdevcaps,
                     ULONG cjDevInfo, DEVINFO* pdi, HDEV, LPWSTR, HANDLE hDriver) {
  Enter e("DrvEnablePDEV", nullptr);
  if (g_state.fail_enable_pdev || cjCaps < sizeof(GDIINFO) || cjDevInfo < sizeof(DEVINFO) || !pdm) return nullptr;
  if (cPat && !phsurfPatterns) return nullptr;
  ULONG hello = 0;
  DWORD got = 0;
  // Proves that hDriver reaches the expected miniport: the request must succeed, return exactly 4
  // bytes and carry the expected value.
  if (EngDeviceIoControl(hDriver, kTestIoctlHello, nullptr, 0, &hello, sizeof hello, &got) != 0 || got != 4 ||
      hello != 0x600D)
    return nullptr;
  if (pdm->dmPelsWidth == 0 || pdm->dmPelsHeight == 0) {  // no size asked for: the driver's default, written back
    pdm->dmPelsWidth = 640;
    pdm->dmPelsHeight = 480;
  }
  ULONG format = FormatOf(pdm->dmBitsPerPel);
  if (!format) return nullptr;
  auto* p = static_cast<TestPdev*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(TestPdev), kTestPdevTag));
  if (!p) return nullptr;
  p->serial = ++g_serial;
  p->miniport = hDriver;
  p->size = SIZEL{static_cast<LONG>(pdm->dmPelsWidth), static_cast<LONG>(pdm->dmPelsHeight)};
  p->format = format;
  p->bpp = pdm->dmBitsPerPel;
  if (p->bpp == 8) {
    ULONG colors[256];
    // Repeats the index in all three colour bytes, giving a grey ramp: entry 2 is 0x020202 and
    // entry 255 is 0xFFFFFF.
    for (ULONG i = 0; i < 256; ++i) colors[i] = i * 0x010101;
    p->palette = EngCreatePalette(PAL_INDEXED, 256, colors, 0, 0, 0);
  } else if (p->bpp == 16) {
    // Five bits of red, six of green and five of blue.
    p->palette = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0xF800, 0x07E0, 0x001F);
  } else {
    p->palette = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0xFF0000, 0xFF00, 0xFF);
  }
  if (!p->palette) {
    EngFreeMem(p);
    return nullptr;
  }
  *pdevcaps = GDIINFO{};
  pdevcaps->ulVersion = GDI_DRIVER_VERSION;
  pdevcaps->ulTechnology = DT_RASDISPLAY;
  pdevcaps->ulHorzRes = pdevcaps->ulPanningHorzRes = pdm->dmPelsWidth;
  pdevcaps->ulVertRes = pdevcaps->ulPanningVertRes = pdm->dmPelsHeight;
  pdevcaps->cBitsPixel = p->bpp;
  pdevcaps->cPlanes = 1;
  pdevcaps->ulVRefresh = pdm->dmDisplayFrequency;
  *pdi = DEVINFO{};
  pdi->flGraphicsCaps = GCAPS_OPAQUERECT | GCAPS_DIRECTDRAW | (p->bpp == 8 ? GCAPS_PALMANAGED : 0) |
                        (g_state.dither ? GCAPS_COLOR_DITHER : 0) |
                        (g_state.dither_on_realize ? GCAPS_DITHERONREALIZE : 0);
  // Dithers are asked for in the display's own format.
  pdi->iDitherFormat = format;
  pdi->hpalDefault = p->palette;
  // Counted only once nothing can fail any more, so each increment is matched by one in
  // DrvDisablePDEV.
  ++g_state.pdevs_live;
  return reinterpret_cast<DHPDEV>(p);
}

// Must run before DrvEnableSurface, which associates its surfaces with this handle.
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  Enter e("DrvCompletePDEV", Pdev(dhpdev));
  Pdev(dhpdev)->hdev = hdev;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  {
    // The inner scope ends Enter before the record is freed; its destructor writes to p->inside
    // and would otherwise touch freed memory.
    Enter e("DrvDisablePDEV", p);
    EngDeletePalette(p->palette);
    --g_state.pdevs_live;
  }
  EngFreeMem(p);
}

// Allocates the frame buffer and creates two surfaces over the device: the primary, whose drawing
// comes to this driver, and the punt bitmap, which the engine can draw on directly. A failure
// undoes the earlier steps, and p->primary is set only when all have succeeded.
HSURF DrvEnableSurface(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvEnableSurface", p);
  if (g_state.fail_enable_surface) return nullptr;
  // Rounds each row up to a multiple of four bytes: 101 pixels at 16 bits take 202 bytes, and (202
  // + 3) & ~3 gives 204.
  p->pitch = static_cast<LONG>((p->size.cx * (p->bpp / 8) + 3) & ~3);
  p->frame = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(p->pitch * p->size.cy), kTestFrameTag));
  if (!p->frame) return nullptr;
  HSURF h = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(p), p->size, p->format);
  if (!h || !EngAssociateSurface(h, p->hdev, HOOK_BITBLT | HOOK_COPYBITS | HOOK_TEXTOUT | g_state.extra_hooks)) {
    if (h) EngDeleteSurface(h);
    EngFreeMem(p->frame);
    p->frame = nullptr;
    return nullptr;
  }
  // A punt surface with placeholder bits, re-pointed before each engine fall-back.
  HBITMAP punt = EngCreateBitmap(p->size, static_cast<LONG>(0xDEADBEEF), p->format, BMF_TOPDOWN | BMF_NOZEROINIT,
                                 reinterpret_cast<PVOID>(0x0BADF00D));
  // No hooks here. The engine must draw on this surface itself; with hooks, a fall-back would come
  // straight back into the driver and recurse.
  if (!punt || !EngAssociateSurface(reinterpret_cast<HSURF>(punt), p->hdev, 0)) {
    if (punt) EngDeleteSurface(reinterpret_cast<HSURF>(punt));
    EngDeleteSurface(h);
    EngFreeMem(p->frame);
    p->frame = nullptr;
    return nullptr;
  }
  p->punt_handle = reinterpret_cast<HSURF>(punt);
  p->punt = EngLockSurface(p->punt_handle);
  p->primary = h;
  return h;
}

// Takes things down in dependency order: the tracked window first, then the lock on the punt
// surface before its deletion, and the frame buffer after the surfaces that describe it.
void DrvDisableSurface(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvDisableSurface", p);
  if (p->window) EngDeleteWnd(p->window);
  EngUnlockSurface(p->punt);
  EngDeleteSurface(p->punt_handle);
  if (!g_state.leak_primary) EngDeleteSurface(p->primary);
  EngFreeMem(p->frame);
  p->frame = nullptr;
  p->primary = p->punt_handle = nullptr;
  p->punt = nullptr;
}

// ---- drawing ----

namespace {

// The punt surface pointed at the frame buffer in place of the primary (any other surface stays).
SURFOBJ* Punt(SURFOBJ* so) {
  // A null dhpdev means a surface not tied to a device, such as an ordinary memory bitmap, which
  // the engine can draw on as it is.
  if (!so || !so->dhpdev) return so;
  TestPdev* p = Pdev(so->dhpdev);
  if (so->hsurf != p->primary || !p->punt) return so;
  // The bitmap was created with placeholder bits, so address, pitch and size must all be set
  // before the engine touches a pixel. Scan 0 is the start of the frame because rows run top-down.
  p->punt->pvBits = p->punt->pvScan0 = p->frame;
  p->punt->lDelta = p->pitch;
  p->punt->cjBits = static_cast<ULONG>(p->pitch * p->size.cy);
  p->punt->sizlBitmap = p->size;
  return p->punt;
}

// Finds the PDEV for logging from whichever surface has one, the first taking precedence. With two
// plain bitmaps the result is null, which Log records as serial 0.
TestPdev* PdevOf(SURFOBJ* a, SURFOBJ* b = nullptr) {
  if (a && a->dhpdev) return Pdev(a->dhpdev);
  return b && b->dhpdev ? Pdev(b->dhpdev) : nullptr;
}

// Writes the low bytes of the value, two of them at 16 bits. There is no bounds check, so callers
// must clip to the screen first, as OwnFill does.
void PutPixel(TestPdev* p, LONG x, LONG y, ULONG v) {
  BYTE* at = p->frame + static_cast<std::ptrdiff_t>(y) * p->pitch + static_cast<std::ptrdiff_t>(x) * (p->bpp / 8);
  std::memcpy(at, &v, p->bpp / 8);
}

// Fills the rectangles of a clip within `r` with one colour, as a simple accelerator would.
void OwnFill(TestPdev* p, CLIPOBJ* pco, RECTL r, ULONG color) {
  auto fill = [&](RECTL c) {
    // Intersects the clip rectangle, the target and the screen. On a 640-wide screen, clip 600 to
    // 700 with target 620 to 660 fills columns 620 to 639, since right and bottom are exclusive.
    // An empty result draws nothing but still counts as a rectangle.
    c.left = std::max<LONG>({c.left, r.left, 0}), c.top = std::max<LONG>({c.top, r.top, 0});
    c.right = std::min<LONG>({c.right, r.right, p->size.cx}), c.bottom = std::min<LONG>({c.bottom, r.bottom, p->size.cy});
    // Test switch that leaves the last column of each rectangle unpainted, so a check on filled
    // pixels has something to detect.
    if (g_state.fill_short) --c.right;
    for (LONG y = c.top; y < c.bottom; ++y)
      for (LONG x = c.left; x < c.right; ++x) PutPixel(p, x, y, color);
    ++g_state.own_fill_rects;
  };
  if (!pco || pco->iDComplexity == DC_TRIVIAL) return fill(r);
  if (pco->iDComplexity == DC_RECT) return fill(pco->rclBounds);
  // Laid out as the engine writes an enumeration: a count, then the rectangles. Both the order and
  // the types matter, because it is passed as raw memory.
  struct {
    ULONG c;
    RECTL r[8];
  } batch;
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  BOOL more;
  do {
    // Returns whether more remain, so the batch just received must be filled before the loop ends.
    // Twenty rectangles, for example, can come as 8, 8 and 4.
    more = CLIPOBJ_bEnum(pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
    for (ULONG i = 0; i < batch.c; ++i) fill(batch.r[i]);
  } while (more);
}

}  // namespace

BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc) {
  TestPdev* p = PdevOf(psoDest, psoSrc);
  // Uses Log and not Enter, so copies appear in the log but do not count towards overlaps.
  Log("DrvCopyBits", p);
  ++g_state.copy_bits;
  SURFOBJ* d = Punt(psoDest);
  SURFOBJ* s = Punt(psoSrc);
  // Unchanged pointers mean neither side was the primary. Only then is a side that is not a plain
  // bitmap refused; once the primary is involved, the call goes to the engine.
  if (d == psoDest && s == psoSrc && ((psoDest && psoDest->iType != STYPE_BITMAP) || (psoSrc && psoSrc->iType != STYPE_BITMAP)))
    return FALSE;  // a device bitmap of ours: no pixels to copy
  return EngCopyBits(d, s, pco, pxlo, prclDest, pptlSrc);
}

BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  TestPdev* p = PdevOf(psoTrg, psoSrc);
  Enter e("DrvBitBlt", p);
  // The driver fills by itself only if the test asked for it, the target is the primary and the
  // brush has a solid colour; 0xFFFFFFFF marks a brush that has none, such as a pattern. All else
  // goes to the engine.
  if (g_state.own_fills && rop4 == 0xF0F0 && pbo && pbo->iSolidColor != 0xFFFFFFFF && p && psoTrg->hsurf == p->primary) {
    OwnFill(p, pco, *prclTrg, pbo->iSolidColor);
    return TRUE;
  }
  return EngBitBlt(Punt(psoTrg), Punt(psoSrc), psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  Enter e("DrvTextOut", PdevOf(pso));
  // Leaves a non-null mark on the font, which DrvDestroyFont clears again.
  pfo->pvConsumer = pfo;  // a font record of its own would go here
  return EngTextOut(Punt(pso), pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
}

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix) {
  Enter e("DrvStrokePath", PdevOf(pso));
  // As in the other refusable calls, the refusal follows Enter, so the attempt is logged, and
  // precedes any drawing, so the caller can take another route with the target untouched.
  if (g_state.refuse_stroke) return FALSE;
  return EngStrokePath(Punt(pso), ppo, pco, pxo, pbo, pptlBrushOrg, plineattrs, mix);
}

BOOL DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions) {
  Enter e("DrvFillPath", PdevOf(pso));
  if (g_state.refuse_fill_path) return FALSE;
  return EngFillPath(Punt(pso), ppo, pco, pbo, pptlBrushOrg, mix, flOptions);
}

BOOL DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix) {
  Enter e("DrvLineTo", PdevOf(pso));
  if (g_state.refuse_line_to) return FALSE;
  return EngLineTo(Punt(pso), pco, pbo, x1, y1, x2, y2, prclBounds, mix);
}

BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  Enter e("DrvPaint", PdevOf(pso));
  if (g_state.refuse_paint) return FALSE;
  return EngPaint(Punt(pso), pco, pbo, pptlBrushOrg, mix);
}

BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode) {
  Enter e("DrvStretchBlt", PdevOf(psoDest, psoSrc));
  if (g_state.refuse_stretch) return FALSE;
  return EngStretchBlt(Punt(psoDest), Punt(psoSrc), psoMask, pco, pxlo, pca, pptlHTOrg, prclDest, prclSrc, pptlMask,
                       iMode);
}

BOOL DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, RECTL* prclSrc,
                       ULONG iTransColor, ULONG ulReserved) {
  Enter e("DrvTransparentBlt", PdevOf(psoDst, psoSrc));
  return EngTransparentBlt(Punt(psoDst), Punt(psoSrc), pco, pxlo, prclDst, prclSrc, iTransColor, ulReserved);
}

BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                   BLENDOBJ* pBlendObj) {
  Enter e("DrvAlphaBlend", PdevOf(psoDest, psoSrc));
  return EngAlphaBlend(Punt(psoDest), Punt(psoSrc), pco, pxlo, prclDest, prclSrc, pBlendObj);
}

BOOL DrvGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh,
                     ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
  Enter e("DrvGradientFill", PdevOf(psoDest));
  return EngGradientFill(Punt(psoDest), pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg, ulMode);
}

// Counts the request and notes the hatch even when it goes on to refuse, so tests see attempts as
// well as successes.
BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG iHatch) {
  Enter e("DrvRealizeBrush", PdevOf(psoTarget));
  ++g_state.realizations;
  g_state.last_hatch = iHatch;
  if (g_state.refuse_realize) return FALSE;
  // The memory belongs to the engine's brush object, so the driver never frees it.
  auto* r = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 64));
  if (!r) return FALSE;
  r[0] = iHatch;
  return TRUE;
}

ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG, ULONG* pul) {
  Enter e("DrvDitherColor", Pdev(dhpdev));
  ++g_state.dithers;
  // Other modes are answered as solid without writing to pul.
  if (iMode != DM_DEFAULT) return DCR_SOLID;
  // Row is i / 8 and column i % 8; odd sums give 255. Cells 0 and 9 are 0, while 1 and 8 are 255.
  // The caller must supply room for 64 entries.
  for (int i = 0; i < 64; ++i) pul[i] = ((i / 8 + i % 8) % 2) ? 255 : 0;  // a checkerboard of the palette's ends
  return DCR_DRIVER;
}

void DrvDestroyFont(FONTOBJ* pfo) {
  Log("DrvDestroyFont", nullptr);
  ++g_state.fonts_destroyed;
  pfo->pvConsumer = nullptr;
}

BOOL DrvAssertMode(DHPDEV dhpdev, BOOL bEnable) {
  // The direction is part of the logged name, so tests can tell switching on from switching off.
  // Only switching off can be refused.
  Enter e(bEnable ? "DrvAssertMode(TRUE)" : "DrvAssertMode(FALSE)", Pdev(dhpdev));
  return (!bEnable && g_state.refuse_assert_off) ? FALSE : TRUE;
}

// Hands a device's sessions to its replacement when the mode changes. Both PDEVs are marked busy
// meanwhile, and the two serials are recorded before the test switch can fail the call.
BOOL DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew) {
  TestPdev* o = Pdev(dhpdevOld);
  TestPdev* n = Pdev(dhpdevNew);
  Enter e("DrvResetPDEV", o);
  Enter e2("DrvResetPDEV(new)", n);
  g_state.last_reset_old = o->serial;
  g_state.last_reset_new = n->serial;
  if (g_state.fail_reset_pdev) return FALSE;
  // Sessions move to the new device: a new driver object there, the old one deleted without clean-up.
  while (o->session_count && n->session_count < kMaxSessions) {
    // Taken from the end, so A, B, C arrive on the new device as C, B, A.
    Session* s = o->sessions[--o->session_count];
    HDRVOBJ fresh = EngCreateDriverObj(s, SessionCleanUp, n->hdev);
    if (!fresh) return FALSE;
    // The first FALSE suppresses the callback. SessionCleanUp would free the record that the next
    // lines go on using.
    EngDeleteDriverObj(s->object, FALSE, FALSE);
    s->object = fresh;
    s->owner = n;
    n->sessions[n->session_count++] = s;
  }
  return TRUE;
}

// Called with a null buffer it returns the bytes needed for all modes; with a buffer it writes
// only whole entries that fit and returns the bytes written.
ULONG DrvGetModes(HANDLE, ULONG cjSize, DEVMODEW* pdm) {
  Enter e("DrvGetModes", nullptr);
  static const ULONG sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}};
  const bool listed = g_state.listed_mode_count != 0;
  // A test's explicit list wins, capped at the array size; next comes a plain count, and with
  // neither set there are three modes.
  ULONG count = listed ? std::min(g_state.listed_mode_count, kTestMaxModes) : g_state.mode_count ? g_state.mode_count : 3;
  if (!pdm) return count * sizeof(DEVMODEW);
  ULONG fit = std::min<ULONG>(count, cjSize / sizeof(DEVMODEW));
  for (ULONG i = 0; i < fit; ++i) {
    DEVMODEW& m = pdm[i];
    m = DEVMODEW{};
    // Sixteen bytes are the eight characters without a terminator; the zeroed structure supplies
    // that.
    std::memcpy(m.dmDeviceName, u"TESTDISP", 16);
    m.dmSpecVersion = m.dmDriverVersion = DM_SPECVERSION;
    m.dmSize = sizeof(DEVMODEW);
    m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
    if (listed) {
      const TestDriverMode& t = g_state.listed_modes[i];
      m.dmBitsPerPel = t.bpp;
      m.dmPelsWidth = t.width;
      m.dmPelsHeight = t.height;
      m.dmDisplayFrequency = t.hz;
      m.dmDisplayOrientation = t.orientation;
      continue;
    }
    m.dmBitsPerPel = 32;
    m.dmPelsWidth = sizes[i % 3][0];
    m.dmPelsHeight = sizes[i % 3][1];
    // Sizes repeat every three entries at a higher rate: entry 4 is 800 by 600 at 75 Hz.
    m.dmDisplayFrequency = 60 + 15 * (i / 3);
  }
  return fit * sizeof(DEVMODEW);
}

// Records every request, then tries the answers programmed by the test, and only then the built-in
// escapes. A programmed answer can therefore replace a built-in one.
ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  TestPdev* p = Pdev(pso->dhpdev);
  Enter e("DrvEscape", p);
  const ULONG seen = g_state.escape_count++;
  if (seen < kTestMaxEscapeRecords) {
    TestEscapeRecord& r = g_state.escapes[seen];
    r.escape = iEsc;
    r.in_size = cjIn;
    r.out_size = cjOut;
    // The stored bytes are cut to the record's buffer, while in_size keeps the length the caller
    // gave.
    if (pvIn) std::memcpy(r.in, pvIn, std::min<ULONG>(cjIn, sizeof r.in));
  }
  ULONG first = 0;
  const bool has_first = pvIn && cjIn >= sizeof first;
  // Copied and not read through a cast, since the caller's buffer need not be aligned.
  if (has_first) std::memcpy(&first, pvIn, sizeof first);
  const ULONG answers = std::min(g_state.escape_answer_count, kTestMaxEscapeAnswers);
  for (ULONG i = 0; i < answers; ++i) {
    const TestEscapeAnswer& a = g_state.escape_answers[i];
    // For a support query the first word names the escape asked about, so any programmed answer
    // for that escape makes it supported.
    if (iEsc == QUERYESCSUPPORT && has_first && a.escape == first) return 1;
    if (a.escape != iEsc || (!a.any_request && (!has_first || first != a.request))) continue;
    const ULONG n = std::min<ULONG>(a.out_size, sizeof a.out);
    // A matching answer that does not fit the caller's buffer ends the call with 0; later answers
    // and the built-in escapes are not tried.
    if (n > cjOut || (n && !pvOut)) return 0;
    if (n) std::memcpy(pvOut, a.out, n);
    return a.result;
  }
  switch (iEsc) {
    case QUERYESCSUPPORT: {
      if (!has_first) return 0;
      // Support is decided by range, so an escape numbered outside these two is reported as
      // unsupported unless the test programmed an answer for it.
      return (first >= kEscCreateSession && first <= kEscForgetWindow) ? 1 : 0;
    }
    case kEscCreateSession: {
      if (p->session_count >= kMaxSessions) return 0;
      auto* s = static_cast<Session*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Session), kTestSessionTag));
      if (!s) return 0;
      s->owner = p;
      // The record is linked into the PDEV only after this succeeds; until then it can simply be
      // freed.
      s->object = EngCreateDriverObj(s, SessionCleanUp, p->hdev);
      if (!s->object) {
        EngFreeMem(s);
        return 0;
      }
      p->sessions[p->session_count++] = s;
      ++g_state.sessions_live;
      return 1;
    }
    case kEscTrackWindow: {
      // One window per PDEV at a time.
      if (cjIn < sizeof(ULONG_PTR) || p->window) return 0;
      ULONG_PTR hwnd;
      std::memcpy(&hwnd, pvIn, sizeof hwnd);
      WNDOBJ* pwo = EngCreateWnd(pso, reinterpret_cast<HWND>(hwnd), WindowChanged, WO_RGN_CLIENT, 0);
      // Must be tested before the result is used: this is a marker value, not a window object.
      if (pwo == WNDOBJ_ALREADY_TRACKED) return 2;
      if (!pwo) return 0;
      WNDOBJ_vSetConsumer(pwo, p);
      p->window = pwo;
      return 1;
    }
    case kEscForgetWindow:
      if (!p->window) return 0;
      // p->window is not reset here; WindowChanged does that on WOC_DELETE.
      EngDeleteWnd(p->window);
      return 1;
    case kEscReverse: {
      ULONG n = std::min(cjIn, cjOut);
      auto* in = static_cast<const BYTE*>(pvIn);
      auto* out = static_cast<BYTE*>(pvOut);
      // Counts back from the end of the whole input, even if the output is shorter: ABCD into two
      // bytes gives DC.
      for (ULONG i = 0; i < n; ++i) out[i] = in[cjIn - 1 - i];
      return n;
    }
    default:
      return 0;
  }
}

BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG, ULONG iStart, ULONG cColors) {
  Enter e("DrvSetPalette", Pdev(dhpdev));
  // Written as a subtraction because iStart + cColors could wrap around. Starting at 250, six
  // colours are accepted and seven refused.
  if (iStart > 256 || cColors > 256 - iStart) return FALSE;
  // Colours land at their own index in the recorded palette, so a partial update leaves the other
  // entries as they were.
  ULONG n = PALOBJ_cGetColors(ppalo, iStart, cColors, g_state.palette + iStart);
  g_state.palette_first = iStart;
  g_state.palette_count = n;
  return n == cColors;
}

BOOL DrvIcmSetDeviceGammaRamp(DHPDEV dhpdev, ULONG iFormat, LPVOID lpRamp) {
  Enter e("DrvIcmSetDeviceGammaRamp", Pdev(dhpdev));
  if (iFormat != IGRF_RGB_256WORDS) return FALSE;
  // Only the first word of the ramp is kept; in this format the red values come first.
  std::memcpy(&g_state.gamma_first_red, lpRamp, sizeof(USHORT));
  return TRUE;
}

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ*, LONG, LONG, LONG x, LONG y,
                         RECTL*, FLONG) {
  Enter e("DrvSetPointerShape", Pdev(pso->dhpdev));
  if (!psoMask) return SPS_ERROR;
  // The mask's size is recorded as given, and even a shape declined below for being wider than 64
  // leaves its details in the state.
  g_state.pointer_mask = psoMask->sizlBitmap;
  g_state.pointer_color = psoColor != nullptr;
  g_state.pointer_at = POINTL{x, y};
  return psoMask->sizlBitmap.cx > 64 ? SPS_DECLINE : SPS_ACCEPT_NOEXCLUDE;
}

void DrvMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL*) {
  Enter e("DrvMovePointer", Pdev(pso->dhpdev));
  g_state.pointer_at = POINTL{x, y};
}

HBITMAP DrvCreateDeviceBitmap(DHPDEV dhpdev, SIZEL sizl, ULONG iFormat) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvCreateDeviceBitmap", p);
  // Both sides must be 8 or less to be turned down for size, so 8 by 9 is accepted.
  if ((sizl.cx <= 8 && sizl.cy <= 8) || iFormat != p->format) return nullptr;  // the engine keeps these
  // Test switch that makes the bitmap one column wider than requested, so the caller's size check
  // can be exercised.
  if (g_state.bitmap_size_off) ++sizl.cx;
  return MakeDeviceBitmap(p, sizl);
}

void DrvDeleteDeviceBitmap(DHSURF dhsurf) {
  Log("DrvDeleteDeviceBitmap", nullptr);
  // The handle is the record that MakeDeviceBitmap allocated.
  EngFreeMem(dhsurf);
}

BOOL DrvGetDirectDrawInfo(DHPDEV dhpdev, DD_HALINFO* pHalInfo, DWORD* pdwNumHeaps, VIDEOMEMORY*,
                          DWORD* pdwNumFourCCCodes, DWORD* pdwFourCC) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvGetDirectDrawInfo", p);
  pHalInfo->vmiData.dwDisplayWidth = static_cast<DWORD>(p->size.cx);
  pHalInfo->vmiData.dwDisplayHeight = static_cast<DWORD>(p->size.cy);
  pHalInfo->vmiData.lDisplayPitch = p->size.cx * static_cast<LONG>(p->bpp / 8);
  pHalInfo->vmiData.ddpfDisplay.dwSize = sizeof(DDPIXELFORMAT);
  pHalInfo->vmiData.ddpfDisplay.dwFlags = DDPF_RGB | (p->bpp == 8 ? DDPF_PALETTEINDEXED8 : 0);
  pHalInfo->vmiData.ddpfDisplay.dwRGBBitCount = p->bpp;
  *pdwNumHeaps = 0;
  *pdwNumFourCCCodes = 2;
  // The count above is written either way, so a caller can ask first with a null array and then
  // call again with room for the two codes.
  if (pdwFourCC) {
    pdwFourCC[0] = MakeFourCC('Y', 'U', 'Y', '2');
    pdwFourCC[1] = MakeFourCC('U', 'Y', 'V', 'Y');
  }
  return TRUE;
}

BOOL DrvEnableDirectDraw(DHPDEV dhpdev, DD_CALLBACKS* pCallBacks, DD_SURFACECALLBACKS* pSurfaceCallBacks,
                         DD_PALETTECALLBACKS*) {
  Enter e("DrvEnableDirectDraw", Pdev(dhpdev));
  // The flags tell DirectDraw which pointers are valid, so each callback needs both its bit and
  // its pointer. Or-ing keeps bits that are already set.
  pCallBacks->dwFlags |= DDHAL_CB32_MAPMEMORY | DDHAL_CB32_CREATESURFACE;
  pCallBacks->MapMemory = MapMemory;
  pCallBacks->CreateSurface = reinterpret_cast<PVOID>(&CreateSurface);
  pSurfaceCallBacks->dwFlags |= DDHAL_SURFCB32_LOCK | DDHAL_SURFCB32_DESTROYSURFACE;
  pSurfaceCallBacks->Lock = reinterpret_cast<PVOID>(&LockSurface);
  pSurfaceCallBacks->DestroySurface = reinterpret_cast<PVOID>(&DestroySurface);
  return TRUE;
}

void DrvDisableDirectDraw(DHPDEV dhpdev) { Enter e("DrvDisableDirectDraw", Pdev(dhpdev)); }

HBITMAP DrvDeriveSurface(DD_DIRECTDRAW_GLOBAL* pDirectDraw, DD_SURFACE_LOCAL* pSurface) {
  TestPdev* p = static_cast<TestPdev*>(pDirectDraw->dhpdev);
  Enter e("DrvDeriveSurface", p);
  const DD_SURFACE_GLOBAL* g = pSurface->lpGbl;
  // A bitmap is made only when the surface has the display's depth, because MakeDeviceBitmap uses
  // the PDEV's format. It gets its own record and does not refer to the surface's memory.
  if (g->ddpfSurface.dwRGBBitCount != p->bpp) return nullptr;
  return MakeDeviceBitmap(p, SIZEL{static_cast<LONG>(g->wWidth), static_cast<LONG>(g->wHeight)});
}

void DrvDisableDriver() { Log("DrvDisableDriver", nullptr); }

}  // extern "C"

namespace {
// Ties each engine index to its function. The casts drop the signatures, so a function paired with
// the wrong index still compiles. A new entry point is unknown to the engine until it is listed
// here.
DRVFN g_table[] = {
    {INDEX_DrvEnablePDEV, reinterpret_cast<PFN>(DrvEnablePDEV)},
    {INDEX_DrvCompletePDEV, reinterpret_cast<PFN>(DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, reinterpret_cast<PFN>(DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, reinterpret_cast<PFN>(DrvEnableSurface)},
    {INDEX_DrvDisableSurface, reinterpret_cast<PFN>(DrvDisableSurface)},
    {INDEX_DrvAssertMode, reinterpret_cast<PFN>(DrvAssertMode)},
    {INDEX_DrvResetPDEV, reinterpret_cast<PFN>(DrvResetPDEV)},
    {INDEX_DrvGetModes, reinterpret_cast<PFN>(DrvGetModes)},
    {INDEX_DrvEscape, reinterpret_cast<PFN>(DrvEscape)},
    {INDEX_DrvSetPalette, reinterpret_cast<PFN>(DrvSetPalette)},
    {INDEX_DrvIcmSetDeviceGammaRamp, reinterpret_cast<PFN>(DrvIcmSetDeviceGammaRamp)},
    {INDEX_DrvSetPointerShape, reinterpret_cast<PFN>(DrvSetPointerShape)},
    {INDEX_DrvMovePointer, reinterpret_cast<PFN>(DrvMovePointer)},
    {INDEX_DrvCreateDeviceBitmap, reinterpret_cast<PFN>(DrvCreateDeviceBitmap)},
    {INDEX_DrvDeleteDeviceBitmap, reinterpret_cast<PFN>(DrvDeleteDeviceBitmap)},
    {INDEX_DrvGetDirectDrawInfo, reinterpret_cast<PFN>(DrvGetDirectDrawInfo)},
    {INDEX_DrvEnableDirectDraw, reinterpret_cast<PFN>(DrvEnableDirectDraw)},
    {INDEX_DrvDisableDirectDraw, reinterpret_cast<PFN>(DrvDisableDirectDraw)},
    {INDEX_DrvDeriveSurface, reinterpret_cast<PFN>(DrvDeriveSurface)},
    {INDEX_DrvDisableDriver, reinterpret_cast<PFN>(DrvDisableDriver)},
    {INDEX_DrvCopyBits, reinterpret_cast<PFN>(DrvCopyBits)},
    {INDEX_DrvBitBlt, reinterpret_cast<PFN>(DrvBitBlt)},
    {INDEX_DrvTextOut, reinterpret_cast<PFN>(DrvTextOut)},
    {INDEX_DrvStrokePath, reinterpret_cast<PFN>(DrvStrokePath)},
    {INDEX_DrvFillPath, reinterpret_cast<PFN>(DrvFillPath)},
    {INDEX_DrvLineTo, reinterpret_cast<PFN>(DrvLineTo)},
    {INDEX_DrvPaint, reinterpret_cast<PFN>(DrvPaint)},
    {INDEX_DrvStretchBlt, reinterpret_cast<PFN>(DrvStretchBlt)},
    {INDEX_DrvTransparentBlt, reinterpret_cast<PFN>(DrvTransparentBlt)},
    {INDEX_DrvAlphaBlend, reinterpret_cast<PFN>(DrvAlphaBlend)},
    {INDEX_DrvGradientFill, reinterpret_cast<PFN>(DrvGradientFill)},
    {INDEX_DrvRealizeBrush, reinterpret_cast<PFN>(DrvRealizeBrush)},
    {INDEX_DrvDitherColor, reinterpret_cast<PFN>(DrvDitherColor)},
    {INDEX_DrvDestroyFont, reinterpret_cast<PFN>(DrvDestroyFont)},
};
}  // namespace

// Gives tests the live block, not a copy, so switches set through it affect the next call.
TESSIVO_EXPORT TestDriverState* TestDriverGetState() { return &g_state; }

TESSIVO_EXPORT BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
  Log("DrvEnableDriver", nullptr);
  // Stored before the version check, so tests can also see a version that was refused.
  g_state.engine_version = iEngineVersion;
  if (iEngineVersion < DDI_DRIVER_VERSION_NT5 || cj < sizeof(DRVENABLEDATA)) return FALSE;
  pded->iDriverVersion = DDI_DRIVER_VERSION_NT5_01;
  pded->c = sizeof g_table / sizeof g_table[0];
  // The engine receives a pointer to the table, which is why it has static storage.
  pded->pdrvfn = g_table;
  return TRUE;
}
