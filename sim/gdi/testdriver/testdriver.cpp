// A small display driver that uses the engine's services the way the package's drivers do and records
// every call, so tests can check that the host drives a display exactly as the engine would.
#include "gdi/testdriver/testdriver.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr ULONG kMaxSessions = 8;

TestDriverState g_state;
std::mutex g_log_mu;
std::atomic<ULONG> g_serial{0};

struct TestPdev;

struct Session {
  HDRVOBJ object;
  TestPdev* owner;
};

struct TestPdev {
  ULONG serial;
  int inside;  // calls inside this PDEV right now
  HDEV hdev;
  HANDLE miniport;
  HPALETTE palette;
  HSURF primary;
  HSURF punt_handle;
  SURFOBJ* punt;
  SIZEL size;
  ULONG format;
  ULONG bpp;
  Session* sessions[kMaxSessions];
  ULONG session_count;
  WNDOBJ* window;
};

void Log(const char* name, const TestPdev* p) {
  std::lock_guard lk(g_log_mu);
  ULONG i = g_state.calls++;
  if (i >= sizeof g_state.log / sizeof g_state.log[0]) return;
  std::strncpy(g_state.log[i].name, name, sizeof g_state.log[i].name - 1);
  g_state.log[i].pdev = p ? p->serial : 0;
}

// Records the call and notices when two calls are inside one PDEV at once.
class Enter {
 public:
  Enter(const char* name, TestPdev* p) : p_(p) {
    Log(name, p);
    if (!p_) return;
    if (std::atomic_ref<int>(p_->inside).fetch_add(1) != 0) std::atomic_ref<ULONG>(g_state.overlaps).fetch_add(1);
    for (int i = 0; i < 20; ++i) std::this_thread::yield();  // widen the window a racing call would hit
  }
  ~Enter() {
    if (p_) std::atomic_ref<int>(p_->inside).fetch_sub(1);
  }

 private:
  TestPdev* p_;
};

TestPdev* Pdev(DHPDEV dh) { return reinterpret_cast<TestPdev*>(dh); }

ULONG FormatOf(ULONG bpp) {
  switch (bpp) {
    case 8: return BMF_8BPP;
    case 16: return BMF_16BPP;
    case 32: return BMF_32BPP;
    default: return 0;
  }
}

BOOL SessionCleanUp(DRIVEROBJ* o) {
  auto* s = static_cast<Session*>(o->pvObj);
  Log("SessionCleanUp", s->owner);
  TestPdev* p = s->owner;
  for (ULONG i = 0; i < p->session_count; ++i)
    if (p->sessions[i] == s) {
      p->sessions[i] = p->sessions[--p->session_count];
      break;
    }
  EngFreeMem(s);
  --g_state.sessions_live;
  ++g_state.cleanups;
  return TRUE;
}

void WindowChanged(WNDOBJ* pwo, FLONG fl) {
  Log("WindowChanged", pwo ? static_cast<TestPdev*>(pwo->pvConsumer) : nullptr);
  if (g_state.window_event_count < 64) g_state.window_events[g_state.window_event_count++] = fl;
  if (pwo && fl == WOC_DELETE) {
    if (auto* p = static_cast<TestPdev*>(pwo->pvConsumer)) p->window = nullptr;
  }
}

DWORD MapMemory(DD_MAPMEMORYDATA* d) {
  Log("MapMemory", static_cast<TestPdev*>(d->lpDD->dhpdev));
  d->fpProcess = d->bMap ? 0x40000000 : 0;
  d->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}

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

DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps, GDIINFO* pdevcaps,
                     ULONG cjDevInfo, DEVINFO* pdi, HDEV, LPWSTR, HANDLE hDriver) {
  Enter e("DrvEnablePDEV", nullptr);
  if (g_state.fail_enable_pdev || cjCaps < sizeof(GDIINFO) || cjDevInfo < sizeof(DEVINFO) || !pdm) return nullptr;
  if (cPat && !phsurfPatterns) return nullptr;
  ULONG hello = 0;
  DWORD got = 0;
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
    for (ULONG i = 0; i < 256; ++i) colors[i] = i * 0x010101;
    p->palette = EngCreatePalette(PAL_INDEXED, 256, colors, 0, 0, 0);
  } else if (p->bpp == 16) {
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
  pdi->flGraphicsCaps = GCAPS_OPAQUERECT | GCAPS_DIRECTDRAW | (p->bpp == 8 ? GCAPS_PALMANAGED : 0);
  pdi->iDitherFormat = format;
  pdi->hpalDefault = p->palette;
  ++g_state.pdevs_live;
  return reinterpret_cast<DHPDEV>(p);
}

void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  Enter e("DrvCompletePDEV", Pdev(dhpdev));
  Pdev(dhpdev)->hdev = hdev;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  {
    Enter e("DrvDisablePDEV", p);
    EngDeletePalette(p->palette);
    --g_state.pdevs_live;
  }
  EngFreeMem(p);
}

HSURF DrvEnableSurface(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvEnableSurface", p);
  if (g_state.fail_enable_surface) return nullptr;
  HSURF h = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(p), p->size, p->format);
  if (!h) return nullptr;
  if (!EngAssociateSurface(h, p->hdev, HOOK_BITBLT | HOOK_COPYBITS | HOOK_TEXTOUT)) {
    EngDeleteSurface(h);
    return nullptr;
  }
  // A punt surface with placeholder bits, re-pointed before each engine fall-back.
  HBITMAP punt = EngCreateBitmap(p->size, static_cast<LONG>(0xDEADBEEF), p->format, BMF_TOPDOWN | BMF_NOZEROINIT,
                                 reinterpret_cast<PVOID>(0x0BADF00D));
  if (!punt || !EngAssociateSurface(reinterpret_cast<HSURF>(punt), p->hdev, 0)) {
    if (punt) EngDeleteSurface(reinterpret_cast<HSURF>(punt));
    EngDeleteSurface(h);
    return nullptr;
  }
  p->punt_handle = reinterpret_cast<HSURF>(punt);
  p->punt = EngLockSurface(p->punt_handle);
  p->primary = h;
  return h;
}

void DrvDisableSurface(DHPDEV dhpdev) {
  TestPdev* p = Pdev(dhpdev);
  Enter e("DrvDisableSurface", p);
  if (p->window) EngDeleteWnd(p->window);
  EngUnlockSurface(p->punt);
  EngDeleteSurface(p->punt_handle);
  if (!g_state.leak_primary) EngDeleteSurface(p->primary);
  p->primary = p->punt_handle = nullptr;
  p->punt = nullptr;
}

BOOL DrvAssertMode(DHPDEV dhpdev, BOOL bEnable) {
  Enter e(bEnable ? "DrvAssertMode(TRUE)" : "DrvAssertMode(FALSE)", Pdev(dhpdev));
  return (!bEnable && g_state.refuse_assert_off) ? FALSE : TRUE;
}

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
    Session* s = o->sessions[--o->session_count];
    HDRVOBJ fresh = EngCreateDriverObj(s, SessionCleanUp, n->hdev);
    if (!fresh) return FALSE;
    EngDeleteDriverObj(s->object, FALSE, FALSE);
    s->object = fresh;
    s->owner = n;
    n->sessions[n->session_count++] = s;
  }
  return TRUE;
}

ULONG DrvGetModes(HANDLE, ULONG cjSize, DEVMODEW* pdm) {
  Enter e("DrvGetModes", nullptr);
  static const ULONG sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}};
  ULONG count = g_state.mode_count ? g_state.mode_count : 3;
  if (!pdm) return count * sizeof(DEVMODEW);
  ULONG fit = std::min<ULONG>(count, cjSize / sizeof(DEVMODEW));
  for (ULONG i = 0; i < fit; ++i) {
    DEVMODEW& m = pdm[i];
    m = DEVMODEW{};
    std::memcpy(m.dmDeviceName, u"TESTDISP", 16);
    m.dmSpecVersion = m.dmDriverVersion = DM_SPECVERSION;
    m.dmSize = sizeof(DEVMODEW);
    m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
    m.dmBitsPerPel = 32;
    m.dmPelsWidth = sizes[i % 3][0];
    m.dmPelsHeight = sizes[i % 3][1];
    m.dmDisplayFrequency = 60 + 15 * (i / 3);
  }
  return fit * sizeof(DEVMODEW);
}

ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  TestPdev* p = Pdev(pso->dhpdev);
  Enter e("DrvEscape", p);
  switch (iEsc) {
    case QUERYESCSUPPORT: {
      if (cjIn < sizeof(ULONG)) return 0;
      ULONG code;
      std::memcpy(&code, pvIn, sizeof code);
      return (code >= kEscCreateSession && code <= kEscForgetWindow) ? 1 : 0;
    }
    case kEscCreateSession: {
      if (p->session_count >= kMaxSessions) return 0;
      auto* s = static_cast<Session*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Session), kTestSessionTag));
      if (!s) return 0;
      s->owner = p;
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
      if (cjIn < sizeof(ULONG_PTR) || p->window) return 0;
      ULONG_PTR hwnd;
      std::memcpy(&hwnd, pvIn, sizeof hwnd);
      WNDOBJ* pwo = EngCreateWnd(pso, reinterpret_cast<HWND>(hwnd), WindowChanged, WO_RGN_CLIENT, 0);
      if (pwo == WNDOBJ_ALREADY_TRACKED) return 2;
      if (!pwo) return 0;
      WNDOBJ_vSetConsumer(pwo, p);
      p->window = pwo;
      return 1;
    }
    case kEscForgetWindow:
      if (!p->window) return 0;
      EngDeleteWnd(p->window);
      return 1;
    case kEscReverse: {
      ULONG n = std::min(cjIn, cjOut);
      auto* in = static_cast<const BYTE*>(pvIn);
      auto* out = static_cast<BYTE*>(pvOut);
      for (ULONG i = 0; i < n; ++i) out[i] = in[cjIn - 1 - i];
      return n;
    }
    default:
      return 0;
  }
}

BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG, ULONG iStart, ULONG cColors) {
  Enter e("DrvSetPalette", Pdev(dhpdev));
  if (iStart > 256 || cColors > 256 - iStart) return FALSE;
  ULONG n = PALOBJ_cGetColors(ppalo, iStart, cColors, g_state.palette + iStart);
  g_state.palette_first = iStart;
  g_state.palette_count = n;
  return n == cColors;
}

BOOL DrvIcmSetDeviceGammaRamp(DHPDEV dhpdev, ULONG iFormat, LPVOID lpRamp) {
  Enter e("DrvIcmSetDeviceGammaRamp", Pdev(dhpdev));
  if (iFormat != IGRF_RGB_256WORDS) return FALSE;
  std::memcpy(&g_state.gamma_first_red, lpRamp, sizeof(USHORT));
  return TRUE;
}

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ*, LONG, LONG, LONG x, LONG y,
                         RECTL*, FLONG) {
  Enter e("DrvSetPointerShape", Pdev(pso->dhpdev));
  if (!psoMask) return SPS_ERROR;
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
  if ((sizl.cx <= 8 && sizl.cy <= 8) || iFormat != p->format) return nullptr;  // the engine keeps these
  if (g_state.bitmap_size_off) ++sizl.cx;
  return MakeDeviceBitmap(p, sizl);
}

void DrvDeleteDeviceBitmap(DHSURF dhsurf) {
  Log("DrvDeleteDeviceBitmap", nullptr);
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
  if (pdwFourCC) {
    pdwFourCC[0] = MakeFourCC('Y', 'U', 'Y', '2');
    pdwFourCC[1] = MakeFourCC('U', 'Y', 'V', 'Y');
  }
  return TRUE;
}

BOOL DrvEnableDirectDraw(DHPDEV dhpdev, DD_CALLBACKS* pCallBacks, DD_SURFACECALLBACKS*, DD_PALETTECALLBACKS*) {
  Enter e("DrvEnableDirectDraw", Pdev(dhpdev));
  pCallBacks->dwFlags |= DDHAL_CB32_MAPMEMORY;
  pCallBacks->MapMemory = MapMemory;
  return TRUE;
}

void DrvDisableDirectDraw(DHPDEV dhpdev) { Enter e("DrvDisableDirectDraw", Pdev(dhpdev)); }

HBITMAP DrvDeriveSurface(DD_DIRECTDRAW_GLOBAL* pDirectDraw, DD_SURFACE_LOCAL* pSurface) {
  TestPdev* p = static_cast<TestPdev*>(pDirectDraw->dhpdev);
  Enter e("DrvDeriveSurface", p);
  const DD_SURFACE_GLOBAL* g = pSurface->lpGbl;
  if (g->ddpfSurface.dwRGBBitCount != p->bpp) return nullptr;
  return MakeDeviceBitmap(p, SIZEL{static_cast<LONG>(g->wWidth), static_cast<LONG>(g->wHeight)});
}

void DrvDisableDriver() { Log("DrvDisableDriver", nullptr); }

}  // extern "C"

namespace {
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
};
}  // namespace

TESSIVO_EXPORT TestDriverState* TestDriverGetState() { return &g_state; }

TESSIVO_EXPORT BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
  Log("DrvEnableDriver", nullptr);
  g_state.engine_version = iEngineVersion;
  if (iEngineVersion < DDI_DRIVER_VERSION_NT5 || cj < sizeof(DRVENABLEDATA)) return FALSE;
  pded->iDriverVersion = DDI_DRIVER_VERSION_NT5_01;
  pded->c = sizeof g_table / sizeof g_table[0];
  pded->pdrvfn = g_table;
  return TRUE;
}
