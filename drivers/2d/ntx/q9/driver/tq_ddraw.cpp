// The DirectDraw entries: the description of the display, the 3D module's start, enable and disable,
// and the mapping of video memory into a process.
#include "tq_linkage.h"
#include <cstring>

#include "cmmqs_services.h"
#include "mp_ioctl.h"
#include "tq_driver.h"
#include "tq_drawcalls.h"
#include "tq_events.h"
#include "tq_capture_ogl.h"
#include "tq_module3d.h"
#include "tq_modules.h"
#include "tq_placeholders.h"

namespace {

// Both bits are set together when the 3D module fails to start or to enable. The two entries that
// test the DirectDraw bit then return FALSE, and nothing in these entries clears it, so one
// failure also turns away later calls.
constexpr ULONG kDirectDrawOff = MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D;  // 0xA000
constexpr ULONG k3DPathsOff = MPF0_DISABLE_DRV_GRADIENTFILL | MPF0_DISABLE_DRV_ALPHABLEND;  // 0xC00
constexpr DWORD kCapsBlt = 0x2000;     // ddCaps.dwCaps: the module's blits
constexpr ULONG kDirectDrawOn = 0x10000000 | PDEV_DIRECTDRAW;
constexpr ULONG kStatsMapByManager = 0x1000;  // statistics word 1: the memory manager maps video memory

// Ties a light operation to a scope: the state returned by the begin call is kept and handed to
// the end call, so early returns close the operation too.
struct Light {
  explicit Light(ULONGLONG bit) : bit_(bit), st_(bBeginLightOp(bit)) {}
  ~Light() { vEndLightOp(bit_, st_); }
  ULONGLONG bit_;
  LIGHT_STATE st_;
};

// DirectDraw's display start: the shown surface, but the primary's memory on chips that keep the
// screen's own orientation (capability word 2 bit 11).
ALLOC_RECORD* DirectDrawShown(PDEV* p) {
  if (ulCap(p, 2) & 0x800) return p->pPrimary ? p->pPrimary->pAlloc : nullptr;
  return pShownSurface(p);
}
bool QuarterTurn(const PDEV* p) {
  return (p->flOrientation & (ORIENT_CONTROLLER_QUARTER | ORIENT_SHADOW_QUARTER)) != 0;
}

// Fills single fields and does not clear the structure, so without a shown surface the primary's
// offset and address keep whatever the caller put there.
void FillHalInfo(PDEV* p, DD_HALINFO* h) {
  ALLOC_RECORD* shown = pShownSurface(p);
  VIDEOMEMORYINFO& v = h->vmiData;
  h->dwSize = sizeof(DD_HALINFO);
  if (shown) {
    v.fpPrimary = shown->ulDisplayOffset;
    v.pvPrimary = shown->pvCpu;
  }
  // Under a quarter turn the size is the primary surface's, and the pitch is computed from its
  // width, rounded up to 256 bytes: 1050 pixels of 4 bytes make 4200, reported as 4352.
  if (QuarterTurn(p) && p->pPrimary) {
    v.dwDisplayWidth = static_cast<DWORD>(p->pPrimary->cx);
    v.dwDisplayHeight = static_cast<DWORD>(p->pPrimary->cy);
    v.lDisplayPitch = static_cast<LONG>((p->cjPixel * static_cast<ULONG>(p->pPrimary->cx) + 255) & ~255u);
  } else {
    v.dwDisplayWidth = p->cxMode;
    v.dwDisplayHeight = p->cyMode;
    v.lDisplayPitch = shown ? static_cast<LONG>(shown->lPitch) : 0;
  }
  v.ddpfDisplay.dwSize = sizeof(DDPIXELFORMAT);
  v.ddpfDisplay.dwFlags = p->cjPixel == 1 ? (DDPF_RGB | DDPF_PALETTEINDEXED8) : DDPF_RGB;
  v.ddpfDisplay.dwRGBBitCount = 8 * p->cjPixel;
  v.ddpfDisplay.dwRBitMask = p->aflMask[0];
  v.ddpfDisplay.dwGBitMask = p->aflMask[1];
  v.ddpfDisplay.dwBBitMask = p->aflMask[2];
  // The mask is one less than the alignment, so a mask of 63 is reported as 64.
  v.dwOffscreenAlign = p->ulPitchAlignMask + 1;
  if (!(p->aflDriverOptions[0] & MPF0_DISABLE_OVERLAY)) v.dwOverlayAlign = 16;
  v.dwTextureAlign = 32;
  v.dwZBufferAlign = 4096;
}

// Maps (or unmaps) the frame buffer into the request's process; the request's result says how it went
// (TRUE: done).
BOOL bShareVideoMemory(PDEV* p, DD_MAPMEMORYDATA* d) {
  // Failure is preset, so the early returns below need not set a result; DD_OK is written once the
  // work is done.
  d->ddRVal = DDERR_GENERIC;
  // This bit picks the route for mapping and unmapping alike, so it has to stay the same between
  // the two calls for one mapping.
  if (p->stats[1] & kStatsMapByManager) {
    if (d->bMap) {
      PVOID at = MmService<PFN_CMM_MAP_VIDEO_MEMORY>(CMMQS_ID_CMM_MAP_VIDEO_MEMORY)(
          p->hMemClient, reinterpret_cast<ULONG_PTR>(pMmDevice(p)), nullptr, 0, d->hProcess, 1);
      if (!at) return FALSE;
      d->fpProcess = reinterpret_cast<FLATPTR>(at);
    } else {
      MmService<PFN_CMM_UNMAP_VIDEO_MEMORY>(CMMQS_ID_CMM_UNMAP_VIDEO_MEMORY)(
          p->hMemClient, pMmDevice(p), reinterpret_cast<PVOID>(d->fpProcess), d->hProcess);
    }
    d->ddRVal = DD_OK;
    return TRUE;
  }
  if (d->bMap) {
    VIDEO_SHARE_MEMORY in{d->hProcess, 0, p->stats[2], nullptr};
    VIDEO_SHARE_MEMORY_INFORMATION out{};
    // A request that succeeds but brings back no address also counts as failed, and fpProcess is
    // then left alone.
    if (!bMiniportRequest(p->hDriver, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, &in, VIDEO_SHARE_MEMORY_SIZE, &out,
                          VIDEO_SHARE_MEMORY_INFORMATION_SIZE) ||
        !out.pvVirtualAddress)
      return FALSE;
    d->fpProcess = reinterpret_cast<FLATPTR>(out.pvVirtualAddress);
  } else {
    // The view to remove is named by its address in the process, so fpProcess must hold the value
    // the mapping stored.
    VIDEO_SHARE_MEMORY in{d->hProcess, 0, 0, reinterpret_cast<PVOID>(d->fpProcess)};
    if (!bMiniportRequest(p->hDriver, IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, &in, VIDEO_SHARE_MEMORY_SIZE, nullptr, 0))
      return FALSE;
  }
  d->ddRVal = DD_OK;
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvGetDirectDrawInfo(DHPDEV dhpdev, DD_HALINFO* pHalInfo, DWORD* pdwNumHeaps, VIDEOMEMORY*,
                          DWORD* pdwNumFourCC, DWORD* pdwFourCC) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p || !pHalInfo || !pdwNumHeaps || !pdwNumFourCC) return FALSE;
  Light lock(L_GET_DIRECTDRAW_INFO);
  if (p->aflDriverOptions[0] & MPF0_DISABLE_DIRECTDRAW) return FALSE;
  // The description is filled under a saved floating-point state, with the PDEV's save buffer.
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  *pdwNumHeaps = 0;
  FillHalInfo(p, pHalInfo);
  // The saved state covers FillHalInfo alone; it is restored before the capture, OpenGL and 3D
  // module starts below.
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  if (bCaptureServes(p) && !bCaptureStartsAtSurfaceEnable()) bInitCapturePDEV(p);
  if (bLoadOpenGLModule(p) && !bInitOpenGLModule(p)) vUnloadOpenGLModule(p);
  // The engine asks twice (sizes, then lists): the module is started once and describes itself again.
  BOOL started = p->pContext3D != nullptr;
  if (!started) {
    started = bInit3DModule(p, pHalInfo, pdwNumFourCC, pdwFourCC);
  } else if (MODULE3D_RECORD* r = pModule3D(p); r && r->pfnInitDD) {
    // The module gets the address of a local copy, so whatever it writes there does not replace
    // the PDEV's context.
    PVOID context = p->pContext3D;
    started = r->pfnInitDD(p, reinterpret_cast<ULONG_PTR>(p->hMemClient), p->hDriver, &context, pHalInfo,
                           pdwNumFourCC, pdwFourCC);
  }
  // A failed module start still returns TRUE: the display stays described, but without the blit
  // capability and with no FourCC codes, and the option bits make DrvEnableDirectDraw refuse
  // later.
  if (!started) {
    p->aflDriverOptions[0] |= kDirectDrawOff;
    if (ulCap(p, 4) & CAP4_MODULE_3D) p->aflDriverOptions[0] |= k3DPathsOff;
    vClearClientMasks(p);
    pHalInfo->ddCaps.dwCaps &= ~kCapsBlt;
    *pdwNumFourCC = 0;
  }
  return TRUE;
}

BOOL DrvEnableDirectDraw(DHPDEV dhpdev, DD_CALLBACKS* pCallBacks, DD_SURFACECALLBACKS* pSurfaceCallBacks,
                         DD_PALETTECALLBACKS*) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p || !pCallBacks || !pSurfaceCallBacks) return FALSE;
  Light lock(L_ENABLE_DIRECTDRAW);
  if (p->aflDriverOptions[0] & MPF0_DISABLE_DIRECTDRAW) return FALSE;
  ALLOC_RECORD* shown = DirectDrawShown(p);
  // A partial view keeps its present display starts. The second start is written only when bit 1
  // of the controller mask is set.
  if (shown && !(p->flStatus & PDEV_PARTIAL_VIEW)) {
    p->aulDisplayStart[0] = shown->ulDisplayOffset;
    if (p->pulControllerMask && (*p->pulControllerMask & 2)) p->aulDisplayStart[1] = shown->ulDisplayOffset;
  }
  // The module fills the tables first, so that the MapMemory entry set afterwards is the one that
  // stays.
  vCall3DSetDDCallBacks(p, pCallBacks, pSurfaceCallBacks);
  pCallBacks->dwFlags |= DDHAL_CB32_MAPMEMORY;
  pCallBacks->MapMemory = ulDdMapMemory;
  p->flStatus |= PDEV_DIRECTDRAW;
  // Device bitmaps are moved out of video memory before the module is enabled. The result is not
  // used: the move stops at the first bitmap that fails, and enabling goes on.
  bEvictOffscreenBitmaps(p);
  const BOOL ok = bCall3DEnableDD(p);
  if (ok) {
    p->flStatus |= kDirectDrawOn;
    if (p->pPrimary && p->pPrimary->pAlloc) p->pPrimary->pAlloc->flUse |= ALLOC_USE_DIRECTDRAW;
    if (PVOID obj = pCall3DQueryDeviceObject(p, 1)) vCall3DUpdatePDEV(p, obj);
  } else {
    p->aflDriverOptions[0] |= kDirectDrawOff;
    // This also takes back PDEV_DIRECTDRAW, which was set before the module was asked.
    p->flStatus &= ~kDirectDrawOn;
  }
  return ok;
}

void DrvDisableDirectDraw(DHPDEV dhpdev) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p) return;
  vBeginHeavyOp(W_DISABLE_DIRECTDRAW);
  vCall3DDisableDD(p);
  vCall3DExitDD(p);
  // With the context gone, the next DrvGetDirectDrawInfo starts the module afresh instead of
  // asking it to describe itself again.
  p->pContext3D = nullptr;
  p->flStatus &= ~kDirectDrawOn;
  if (p->pPrimary && p->pPrimary->pAlloc && p->pPrimary->pAlloc->ulTag == ALLOC_TAG_VALID)
    p->pPrimary->pAlloc->flUse &= ~ALLOC_USE_DIRECTDRAW;
  vEndHeavyOp(W_DISABLE_DIRECTDRAW);
}

// Reports the call as handled on every path; success or failure travels in ddRVal, which is why
// the result of bShareVideoMemory is not looked at.
DWORD ulDdMapMemory(PDD_MAPMEMORYDATA d) {
  if (!d) return DDHAL_DRIVER_HANDLED;
  PDEV* p = d->lpDD ? ppdevChecked(reinterpret_cast<DHPDEV>(d->lpDD->dhpdev)) : nullptr;
  if (!p) {
    d->ddRVal = DDERR_GENERIC;
    return DDHAL_DRIVER_HANDLED;
  }
  if (p->flStatus & PDEV_HW_USABLE) {
    Light lock(L_DD_MAP);
    bShareVideoMemory(p, d);
  } else {
    vBeginHeavyOp(W_DD_MAP_WAIT);
    bShareVideoMemory(p, d);
    vEndHeavyOp(W_DD_MAP_WAIT);
  }
  return DDHAL_DRIVER_HANDLED;
}

TQ_END_NAMES
