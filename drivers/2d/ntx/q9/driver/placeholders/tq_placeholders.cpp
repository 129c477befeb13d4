// Placeholders for the parts of the driver not built yet (see tq_placeholders.h). None pretends a
// success: each answers its part's absent, declined or refused result, and drawing goes to the engine.
#include "tq_driver.h"
#include "tq_placeholders.h"

extern "C" {

ULONG ulQueryClientCount(PVOID) { return 0; }

BOOL bLoadCaptureModule() { return FALSE; }
void vUnloadCaptureModule() {}
BOOL bCaptureBound() { return FALSE; }

BOOL bInitFeatureFuncsPlaceholder(PDEV*) { return TRUE; }
void vTermFeatureFuncs(PDEV*) {}
BOOL bInitLineFuncs(PDEV*, ULONG) { return TRUE; }

BOOL bRotationAvailable() { return FALSE; }
BOOL bInstallRotationFuncs(PDEV*) { return FALSE; }

void vResetCursorState(PDEV* ppdev) { ppdev->aflDriverOptions[0] |= MPF0_DISABLE_CURSOR; }
void vCursorUpdateAll(PDEV*, ULONG, ULONG) {}
void vPointerCleanUp(PDEV*) {}

BOOL bStartUpdateWorker(PDEV*) { return FALSE; }
BOOL vStopUpdateWorker(PDEV*) { return TRUE; }

ULONG DrvSetPointerShape(SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ*, LONG, LONG, LONG, LONG, RECTL*, FLONG) {
  return SPS_DECLINE;
}
void DrvMovePointer(SURFOBJ*, LONG, LONG, RECTL*) {}
HBITMAP DrvCreateDeviceBitmap(DHPDEV, SIZEL, ULONG) { return nullptr; }
void DrvDeleteDeviceBitmap(DHSURF) {}
HBITMAP DrvDeriveSurface(DD_DIRECTDRAW_GLOBAL*, DD_SURFACE_LOCAL*) { return nullptr; }
BOOL DrvGetDirectDrawInfo(DHPDEV, DD_HALINFO*, DWORD*, VIDEOMEMORY*, DWORD*, DWORD*) { return FALSE; }
BOOL DrvEnableDirectDraw(DHPDEV, DD_CALLBACKS*, DD_SURFACECALLBACKS*, DD_PALETTECALLBACKS*) { return FALSE; }
void DrvDisableDirectDraw(DHPDEV) {}

}  // extern "C"

namespace {

// The surface the engine draws on in place of `pso`: a device surface's punt surface pointed at its
// video memory after the engine has gone idle; any other surface as it is. Null when the hardware
// may not be touched.
SURFOBJ* psoPuntFor(SURFOBJ* pso, bool bSource) {
  if (!pso || pso->iType != STYPE_DEVICE || !pso->dhsurf) return pso;
  auto* psurf = reinterpret_cast<SURF*>(pso->dhsurf);
  PDEV* ppdev = psurf->ppdev;
  if (!ppdev || !(ppdev->flStatus & PDEV_HW_USABLE) || !psurf->pAlloc) return nullptr;
  SURFOBJ* punt = bSource ? ppdev->psoPuntSrc : ppdev->psoPunt;
  if (!punt) return nullptr;
  vWaitEngineIdle(ppdev);
  ALLOC_RECORD* a = psurf->pAlloc;
  punt->sizlBitmap = SIZEL{psurf->cx, psurf->cy};
  punt->pvBits = a->pvCpu;
  punt->pvScan0 = a->pvCpu;
  punt->lDelta = static_cast<LONG>(a->lPitch);
  punt->cjBits = a->lPitch * static_cast<ULONG>(psurf->cy);
  return punt;
}

struct Bracket {
  explicit Bracket(ULONGLONG bit) : bit_(bit), st_(bBeginLightOp(bit)) {}
  ~Bracket() { vEndLightOp(bit_, st_); }
  ULONGLONG bit_;
  LIGHT_STATE st_;
};

}  // namespace

extern "C" {

BOOL DrvStrokePath(SURFOBJ* d, PATHOBJ* p, CLIPOBJ* c, XFORMOBJ* x, BRUSHOBJ* b, POINTL* org, LINEATTRS* la,
                   MIX mix) {
  Bracket br(L_STROKE_PATH);
  SURFOBJ* pd = psoPuntFor(d, false);
  if (!pd) return FALSE;
  return EngStrokePath(pd, p, c, x, b, org, la, mix);
}
BOOL DrvLineTo(SURFOBJ* d, CLIPOBJ* c, BRUSHOBJ* b, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds, MIX mix) {
  Bracket br(L_LINE_TO);
  SURFOBJ* pd = psoPuntFor(d, false);
  if (!pd) return FALSE;
  return EngLineTo(pd, c, b, x1, y1, x2, y2, bounds, mix);
}

}  // extern "C"

extern "C" {
// The tile size and repeat count of the tiled host-data copy are board words the shared adapter record
// does not name yet: no tiles, the rectangle is copied whole.
HOST_DATA_TILES HostDataTiles(const PDEV*) { return {}; }
}
