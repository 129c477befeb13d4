// The driver's front door: the image entry and its DDI table, driver enable and disable, and the
// device-lifetime entries (enable, complete, disable, reset of a PDEV).
#include <cstring>

#include "tq_driver.h"
#include "tq_drawcalls.h"
#include "tq_palette.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_placeholders.h"
#include "tq_shadow.h"

TQ_BEGIN_NAMES

ULONG ulOsVersion = TQ_OS_XP;
MP_SYNC_BLOCK* g_pSyncBlock = nullptr;

#ifndef TQ_BOARD_BUILD  // a board's table is the spanning driver's, which its image hands the engine
#define TQ_FN(index, fn) DRVFN{index, reinterpret_cast<PFN>(&fn)}
const DRVFN gadrvfn[TQ_DRVFN_ROWS] = {
    TQ_FN(INDEX_DrvEnablePDEV, DrvEnablePDEV),
    TQ_FN(INDEX_DrvCompletePDEV, DrvCompletePDEV),
    TQ_FN(INDEX_DrvDisablePDEV, DrvDisablePDEV),
    TQ_FN(INDEX_DrvEnableSurface, DrvEnableSurface),
    TQ_FN(INDEX_DrvDisableSurface, DrvDisableSurface),
    TQ_FN(INDEX_DrvGetModes, DrvGetModes),
    TQ_FN(INDEX_DrvAssertMode, DrvAssertMode),
    TQ_FN(INDEX_DrvMovePointer, DrvMovePointer),
    TQ_FN(INDEX_DrvSetPointerShape, DrvSetPointerShape),
    TQ_FN(INDEX_DrvDitherColor, DrvDitherColor),
    TQ_FN(INDEX_DrvSetPalette, DrvSetPalette),
    TQ_FN(INDEX_DrvCopyBits, DrvCopyBits),
    TQ_FN(INDEX_DrvBitBlt, DrvBitBlt),
    TQ_FN(INDEX_DrvTextOut, DrvTextOut),
    TQ_FN(INDEX_DrvStrokePath, DrvStrokePath),
    TQ_FN(INDEX_DrvFillPath, DrvFillPath),
    TQ_FN(INDEX_DrvPaint, DrvPaint),
    TQ_FN(INDEX_DrvStretchBlt, DrvStretchBlt),
    TQ_FN(INDEX_DrvRealizeBrush, DrvRealizeBrush),
    TQ_FN(INDEX_DrvCreateDeviceBitmap, DrvCreateDeviceBitmap),
    TQ_FN(INDEX_DrvDeleteDeviceBitmap, DrvDeleteDeviceBitmap),
    TQ_FN(INDEX_DrvDestroyFont, DrvDestroyFont),
    TQ_FN(INDEX_DrvEscape, DrvEscape),
    TQ_FN(INDEX_DrvTransparentBlt, DrvTransparentBlt),
    TQ_FN(INDEX_DrvIcmSetDeviceGammaRamp, DrvIcmSetDeviceGammaRamp),
    TQ_FN(INDEX_DrvDeriveSurface, DrvDeriveSurface),
    TQ_FN(INDEX_DrvGradientFill, DrvGradientFill),
    TQ_FN(INDEX_DrvAlphaBlend, DrvAlphaBlend),
    TQ_FN(INDEX_DrvLineTo, DrvLineTo),
    TQ_FN(INDEX_DrvResetPDEV, DrvResetPDEV),
    TQ_FN(INDEX_DrvGetDirectDrawInfo, DrvGetDirectDrawInfo),
    TQ_FN(INDEX_DrvEnableDirectDraw, DrvEnableDirectDraw),
    TQ_FN(INDEX_DrvDisableDirectDraw, DrvDisableDirectDraw),
    TQ_FN(INDEX_DrvDisableDriver, DrvDisableDriver),
};
#undef TQ_FN
#endif


__attribute__((visibility("default"))) BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
  if (!pded) return FALSE;
  // A record too small for the version keeps the one the engine placed in it; that one is checked.
  if (cj >= sizeof(ULONG)) pded->iDriverVersion = iEngineVersion;
  const ULONG version = pded->iDriverVersion;
  if (version < DDI_DRIVER_VERSION_NT5_01 && version != DDI_DRIVER_VERSION_NT5) return FALSE;
  ulOsVersion = version < DDI_DRIVER_VERSION_NT5_01 ? TQ_OS_2000 : TQ_OS_XP;
#ifndef TQ_BOARD_BUILD
  // The table pointer is written only into a record large enough to hold it.
  if (cj >= sizeof(DRVENABLEDATA)) pded->pdrvfn = const_cast<DRVFN*>(gadrvfn);
  if (cj >= offsetof(DRVENABLEDATA, c) + sizeof(ULONG)) pded->c = TQ_DRVFN_ROWS;
#endif
  if (!bLoadMemoryManagerModule()) return FALSE;
  bLoadCaptureModule();
  return TRUE;
}

void DrvDisableDriver() {
  vUnloadCaptureModule();
  vUnloadMemoryManagerModule();
}

BOOL bMiniportRequest(HANDLE hDriver, ULONG ulCode, PVOID pvIn, ULONG cjIn, PVOID pvOut, ULONG cjOut,
                      ULONG* pcjReturned) {
  DWORD returned = 0;
  DWORD status = EngDeviceIoControl(hDriver, ulCode, pvIn, cjIn, pvOut, cjOut, &returned);
  if (pcjReturned) *pcjReturned = returned;
  return status == 0;
}

BOOL bQueryArrayConfig(HANDLE hDriver, MP_ARRAY_CONFIG* pConfig) {
  std::memset(pConfig, 0, sizeof *pConfig);
  return bMiniportRequest(hDriver, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, pConfig, sizeof *pConfig);
}

void vSetMiniportState(PDEV* ppdev, ULONG ulClientId, BOOL bSet) {
  MP_CLIENT_EVENT_REQUEST request{.pvEvent = nullptr, .ulClientId = ulClientId, .ulOperation = bSet ? 1u : 0u};
  bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_CLIENT_EVENT, &request, sizeof request, nullptr, 0);
}

namespace {

BOOL bFetchSyncBlock(HANDLE hDriver) {
  if (g_pSyncBlock) return TRUE;
  MP_SYNC_BLOCK_REPLY reply{};
  ULONG returned = 0;
  if (!bMiniportRequest(hDriver, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &reply, sizeof reply, &returned)) return FALSE;
  if (returned != sizeof reply || !reply.pSyncBlock) return FALSE;
  if (reply.pSyncBlock->ulThree == 0) return FALSE;
  g_pSyncBlock = reply.pSyncBlock;
  return TRUE;
}

}  // namespace

namespace {

// The PDEV step table under the device lock, with the weight of the enable; the device lock record is
// fetched once per load.
PDEV* ppdevEnableDevice(DEVMODEW* pdm, ULONG cjCaps, GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi,
                        HANDLE hDriver) {
  if (!bFetchSyncBlock(hDriver)) return nullptr;
  STEP_CONTEXT ctx{};
  ctx.pCallerRecord = pdm;
  ctx.pGdiInfo = pdevcaps;
  ctx.pDevInfo = pdi;
  ctx.hDriver = hDriver;
  ctx.cjGdiInfo = cjCaps;
  ctx.cjDevInfo = cjDevInfo;
  ctx.bForward = TRUE;
  vBeginHeavyOp(W_ENABLE_PDEV);
  const BOOL ok = bRunSteps(&gDeviceEnableTable, &ctx);
  vEndHeavyOp(W_ENABLE_PDEV);
  return ok ? ctx.ppdev : nullptr;
}

}  // namespace

#ifdef TQ_BOARD_BUILD
// A board of an array: its adapter is a member of the array, and the spanning layer compares the mode
// record and sets the board's screen size itself.
DHPDEV bEnableBoardPDEV(DEVMODEW* pdm, LPWSTR, ULONG, HSURF*, ULONG cjCaps, GDIINFO* pdevcaps, ULONG cjDevInfo,
                        DEVINFO* pdi, HDEV, LPWSTR, HANDLE hDriver) {
  if (!pdm) return nullptr;
  return reinterpret_cast<DHPDEV>(ppdevEnableDevice(pdm, cjCaps, pdevcaps, cjDevInfo, pdi, hDriver));
}
#else
DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR, ULONG, HSURF*, ULONG cjCaps, GDIINFO* pdevcaps, ULONG cjDevInfo,
                     DEVINFO* pdi, HDEV, LPWSTR, HANDLE hDriver) {
  if (!pdm) return nullptr;
  DEVMODEW copy;
  std::memcpy(&copy, pdm, sizeof copy);
  MP_ARRAY_CONFIG array;
  if (!bQueryArrayConfig(hDriver, &array)) return nullptr;
  if (array.ulFlags & (MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER)) return nullptr;
  PDEV* ppdev = ppdevEnableDevice(pdm, cjCaps, pdevcaps, cjDevInfo, pdi, hDriver);
  if (!ppdev) return nullptr;
  // A mode the view changed: the DEVMODEW holds the desktop's size, which a quarter turn shows on the
  // controllers with width and height exchanged (the mode size is the controllers').
  if (pdm->dmPelsWidth != copy.dmPelsWidth || pdm->dmPelsHeight != copy.dmPelsHeight) {
    const bool quarter = ppdev->ulRotation == 1 || ppdev->ulRotation == 3;
    ppdev->cxMode = quarter ? pdm->dmPelsHeight : pdm->dmPelsWidth;
    ppdev->cyMode = quarter ? pdm->dmPelsWidth : pdm->dmPelsHeight;
  }
  return reinterpret_cast<DHPDEV>(ppdev);
}
#endif

void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  PDEV* ppdev = ppdevChecked(dhpdev);
  if (!ppdev) return;
  LIGHT_STATE st = bBeginLightOp(L_COMPLETE_PDEV);
  ppdev->hdev = hdev;
  vSetMiniportState(ppdev, MP_CLIENT_REGISTERED, TRUE);
  // The OpenGL client count is the live count of the client-object table (a mode change hands it over
  // with DrvResetPDEV): its clients hear of the request timer again on the new device. Neither the event
  // table nor a table's capacity counts clients.
  if (ulOglClientObjectCount(ppdev) != 0) vNotifyDisplayEvent(ppdev, DEVT_REQUEST_TIMER, 0);
  MmService<PFN_CMM_SET_ENGINE_DEVICE>(CMMQS_ID_CMM_SET_ENGINE_DEVICE)(reinterpret_cast<ULONG_PTR>(pMmDevice(ppdev)),
                                                                       ppdev->hMemClient, hdev);
  vEndLightOp(L_COMPLETE_PDEV, st);
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  PDEV* ppdev = ppdevChecked(dhpdev);
  if (!ppdev) return;
  vBeginHeavyOp(W_DISABLE_PDEV);
  if (ppdev->flStatus & PDEV_TILED_DISPLAY) vLeaveTiledMode(ppdev);
  // What a refused stop left of the update worker (its thread, its wake registration) goes back with the
  // device; the worker itself ended with the surface (without its shadow it has nothing to wait for).
  if (!ppdev->pShadowSurf) vStopUpdateWorker(ppdev);
  vTermFloatSaveBuffer(ppdev);
  vEndHeavyOp(W_DISABLE_PDEV);
  if (ppdev->hpalDefault) {
    EngDeletePalette(ppdev->hpalDefault);
    ppdev->hpalDefault = nullptr;
  }
  vDeleteScratchSurfaces(ppdev);
  vBeginHeavyOp(W_DISABLE_PDEV);
  if (ppdev->pPaletteEntries) {
    vFreeEngineMem(ppdev->pPaletteEntries, TAG_PALETTE);
    ppdev->pPaletteEntries = nullptr;
  }
  vFreeAATextContext(ppdev);
  vCall3DExitDD(ppdev);
  HANDLE h3DImage = pvDetach3DImage(ppdev);
  bUnload3DModule(ppdev);
  ppdev->pContext3D = nullptr;
  const BOOL bUnloadOpenGL = bDisableOpenGLForPDEV(ppdev);
  bDisableCaptureForPDEV(ppdev);
  MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  if (a && a->Driver.pvSavedModeOwner == ppdev) a->Driver.pvSavedModeOwner = nullptr;
  // The OpenGL clients and sessions outlive the modules' exits, which may still reach them.
  vFreeOglClients(ppdev);
  vFreeSessions(ppdev);
  vDeleteSessionFlip(ppdev);
  if (ppdev->hMemClient) {
    ULONG last = MmService<PFN_CMM_CLOSE>(CMMQS_ID_CMM_CLOSE)(pMmDevice(ppdev), ppdev->hMemClient);
    ppdev->hMemClient = nullptr;
    if (last) bMiniportRequest(ppdev->hDriver, IOCTL_MP_RESET_DISPLAY_STATE, nullptr, 0, nullptr, 0);
  }
  vLeaveHeadSlot(ppdev);  // as the enable's undo does
  vEndHeavyOp(W_DISABLE_PDEV);
  if (h3DImage) EngUnloadImage(h3DImage);
  if (bUnloadOpenGL) vUnloadOpenGLModule(ppdev);
  EngFreeMem(ppdev->pvRawAlloc);
}

BOOL DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew) {
  vBeginHeavyOp(W_RESET_PDEV);
  PDEV* pold = ppdevChecked(dhpdevOld);
  PDEV* pnew = ppdevChecked(dhpdevNew);
  BOOL ok = pold && pnew;
  if (ok && (pold->flStatus & PDEV_TILED_DISPLAY)) {
    const ULONG f4 = pold->aflDriverOptions[3];
    ok = (pold->pAdapter && (pold->pAdapter->ulFlags & MP_SHARED_BOTH_VIEWS_SET)) ||
         ((f4 & 0x10000000) && (pold->ulUseCount2 == 0 || (f4 & 0x20000000)));
  }
  if (ok) {
    vSetMiniportState(pold, MP_CLIENT_REGISTERED, FALSE);
    vCall3DResetDxObj(pold, pnew->pContext3D);
    pnew->ulUseCount2 = pold->ulUseCount2;
    std::memcpy(&pnew->escHeader, &pold->escHeader, sizeof pold->escHeader);
    std::memcpy(pnew->escPerController, pold->escPerController, sizeof pold->escPerController);
    std::memcpy(pnew->escDesc, pold->escDesc, sizeof pold->escDesc);
    if (PVOID obj = pCall3DQueryDeviceObject(pnew, 1)) vCall3DUpdatePDEV(pnew, obj);
    if (pold->pAdapter) pold->pAdapter->Driver.pvSavedModeOwner = nullptr;
    MmService<PFN_CMM_TRANSFER_CLIENT>(CMMQS_ID_CMM_TRANSFER_CLIENT)(pMmDevice(pold), pold->hMemClient,
                                                                     pnew->hMemClient);
    MmService<PFN_QS_CHECK_DRM_SUPPORT>(CMMQS_ID_QS_CHECK_DRM_SUPPORT)(pMmDevice(pold));
    vMoveOglClients(pold, pnew);
    std::memcpy(pnew->requestTimer, pold->requestTimer, sizeof pold->requestTimer);
    bMoveSessions(pold, pnew);
  }
  vEndHeavyOp(W_RESET_PDEV);
  return ok;
}

TQ_END_NAMES
