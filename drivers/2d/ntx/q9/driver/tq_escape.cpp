// The escape door: DrvEscape with its two lock forms, and the dispatcher that GDI, the outside modules and
// the memory-manager module all reach. Buffer checks come before any work; a refused escape writes nothing.
#include <cstring>

#include "tq_driver.h"
#include "tq_drawcalls.h"
#include "tq_escape.h"
#include "tq_events.h"
#include "tq_capture_ogl.h"
#include "tq_module3d.h"
#include "tq_pointer.h"
#include "tq_request.h"
#include "win/mm.h"
#include "dal_requests.h"
#include "drv_requests.h"

namespace {

constexpr ULONG kMmFreeMemoryRequest = 0x600401;

ULONG QuerySupport(const PDEV* p, ULONG cjIn, PVOID pvIn) {
  if (!pvIn || cjIn < ESC_QUERY_SUPPORT_INPUT_SIZE) return 122;
#ifdef TQ_BOARD_BUILD
  // A board of an array: the array's escapes belong to the spanning device, OpenGL is always off.
  (void)p;
  switch (ReqDword(pvIn, 0)) {
    case QUERYESCSUPPORT:
    case ESC_SET_POWER_STATE:
    case WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case OPENGL_CMD:
    case OPENGL_GETINFO:
      return static_cast<ULONG>(-1);
    default:
      return 0;
  }
#endif
  switch (ReqDword(pvIn, 0)) {
    case QUERYESCSUPPORT:
    case ESC_GET_ARRAY_CONFIG:
    case ESC_SET_ARRAY_CONFIG:
    case ESC_SET_POWER_STATE:
    case WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_SPAN_LAYOUT:
      return ReqSplit(p) ? 1 : 0;
    case OPENGL_CMD:
    case OPENGL_GETINFO:
      return EscOpenGlOff(p) ? static_cast<ULONG>(-1) : 1;
    default:
      return 0;
  }
}

[[maybe_unused]] ULONG SpanLayout(const PDEV* p, ULONG cjOut, PVOID pvOut) {
  if (!ReqSplit(p) || !pvOut || cjOut < sizeof(SPAN_LAYOUT)) return 0;
  SPAN_LAYOUT s{};
  s.cxDesktop = p->cxScreen;
  s.cyDesktop = p->cyScreen;
  const BOOL bColumns = (p->flStatus & PDEV_SPLIT_COLUMNS) != 0;
  s.cxTile = bColumns ? p->cxScreen / 2 : p->cxScreen;
  s.cyTile = bColumns ? p->cyScreen : p->cyScreen / 2;
  s.cjPixel = p->cjPixel;
  s.cColumns = bColumns ? 2 : 1;
  s.cRows = bColumns ? 1 : 2;
  s.ulOne = 1;
  s.ulRefresh = p->ulRefresh;
  std::memcpy(pvOut, &s, sizeof s);
  return 1;
}

// The display layer's list of modes for a display configuration, filtered in place by what video memory
// holds (the layer has answered with success). Each kept entry's result word: 1, with 4 when an untiled
// shadow of its size fits beside it and 0xA when the shadow turned a quarter fits too. The walk is bounded
// by the reply's count and by the entries the output holds. FALSE (the escape's result is then the
// output's first dword) for a short request or output, or when no room is left for the closing entry.
constexpr ULONG kModeListCode = 0x110031;
constexpr ULONG kModeListRequestMin = 58, kModeListReplyMin = 44, kModeListAt = 28, kModeEntry = 16;
BOOL FilterModeList(PDEV* p, ULONG cjIn, const BYTE* pjIn, ULONG cjOut, BYTE* pjOut) {
  if (cjIn < kModeListRequestMin || cjOut < kModeListReplyMin) return FALSE;
  CMM_DEVICE* device = p->pAdapter ? *ppMmDeviceSlot(p->pAdapter) : nullptr;
  if (!device) return TRUE;  // nothing to ask: the layer's list stands
  auto word = [](const BYTE* b, ULONG at) {
    USHORT v;
    std::memcpy(&v, b + at, 2);
    return static_cast<ULONG>(v);
  };
  const BYTE* body = pjIn + 16;
  const ULONG tiled = (p->flStatus & PDEV_TILING) ? 1 : 0;
  const ULONG shadows = (p->flOrientation & ORIENT_CONTROLLER) ? 2 : 1;
  // The second controller's surfaces, asked with every entry.
  CMM_SURFACE_FIT_ENTRY other[3] = {};
  ULONG cOther = 0;
  if (body[19] && word(body, 28)) {
    const ULONG w = word(body, 24), h = word(body, 26), bpp = word(body, 28), turn = body[32];
    const bool quarter = turn & 0xA;
    other[cOther++] = {quarter ? h : w, quarter ? w : h, bpp, tiled};
    if (turn & 0xE)
      for (ULONG i = 0; i < shadows; ++i) other[cOther++] = {w, h, bpp, 0};
  }
  // The memory manager reads the second argument as the head whose own displayed memory the list replaces
  // (1 or 2; any other value keeps both heads' areas): the view's role byte, as the mode list passes it. A
  // fixed kind 1 would count the second head's own display area against it.
  auto fits = [&](const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
    return MmService<PFN_CMM_CHECK_SURFACES_FIT>(CMMQS_ID_CMM_CHECK_SURFACES_FIT)(device, *pucRoleByte(p), list, c) !=
           FALSE;
  };
  const ULONG room = (cjOut - kModeListAt) / kModeEntry;
  const ULONG listed = std::min(ReqDword(pjOut, 1), room);
  ULONG kept = 0;
  for (ULONG i = 0; i < listed; ++i) {
    BYTE e[kModeEntry];
    std::memcpy(e, pjOut + kModeListAt + i * kModeEntry, sizeof e);
    const ULONG w = word(e, 2), h = word(e, 4), bpp = word(e, 6);
    if (h == 0) break;
    CMM_SURFACE_FIT_ENTRY list[1 + 3 + 4];
    ULONG c = 0;
    list[c++] = {w, h, bpp, tiled};
    for (ULONG k = 0; k < cOther; ++k) list[c++] = other[k];
    if (!fits(list, c)) continue;
    USHORT result = 1;
    if (!(e[0] & 1) && bpp != 8) {
      for (ULONG k = 0; k < shadows; ++k) list[c++] = {w, h, bpp, 0};
      if (fits(list, c)) result |= 4;
      for (ULONG k = 0; k < shadows; ++k) list[c++] = {h, w, bpp, 0};
      if (fits(list, c)) result |= 0xA;
    }
    std::memcpy(e + 10, &result, 2);
    std::memcpy(pjOut + kModeListAt + kept * kModeEntry, e, sizeof e);
    ++kept;
  }
  ReqSetDword(pjOut, 1, kept);
  if (kept >= room) return FALSE;  // no room for the closing entry
  std::memset(pjOut + kModeListAt + kept * kModeEntry, 0, kModeEntry);
  return TRUE;
}

// A controller reconfiguration by the display layer: clients hear of it before and after (the second time
// with the old and new controllers), the engine is idle while the layer changes the controllers, and on
// success the controllers' state follows the mask the layer reports: the refresh steps, the hardware
// cursors, the tiled display start and the memory manager's client.
constexpr ULONG kReconfigureCode = 0x120003;
constexpr ULONG kEventReconfigureBegin = 0x284, kEventReconfigureEnd = 0x10488;
BOOL Reconfigure(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  const ULONG before = ReqActiveControllers(p);
  vNotifyDisplayEvent(p, kEventReconfigureBegin, before);
  vWaitEngineIdle(p);
  const BOOL ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut);
  ULONG after = before;
  if (ok && (p->flStatus & PDEV_HW_USABLE)) {
    if (cjOut >= 8) p->ulNewControllerMask = ReqDword(pvOut, 1);
    after = p->ulNewControllerMask;
    STEP_CONTEXT refresh{};
    refresh.ppdev = p;
    refresh.bForward = 1;
    bRunSteps(&gControllerRefreshTable, &refresh);
    vCursorUpdateAll(p, TRUE, p->pAdapter && (p->pAdapter->ulFlags & SHARED_CURSOR_PARKED_1));
    if ((p->flStatus & PDEV_TILING_2) && !(p->flStatus & PDEV_PASS_THROUGH)) {
      vSetStartAddressTiled(p, PDEV_TILING_2 | PDEV_TILING_1);
      p->flStatus |= PDEV_TILING_2 | PDEV_TILING_1;
    } else if ((p->flStatus & PDEV_TILING_1) && !(p->flStatus & PDEV_PASS_THROUGH)) {
      vSetStartAddressTiled(p, PDEV_TILING_1);
      p->flStatus |= PDEV_TILING_1;
    }
    MmService<PFN_CMM_TRANSFER_CLIENT>(CMMQS_ID_CMM_TRANSFER_CLIENT)(pMmDevice(p), p->hMemClient, p->hMemClient);
  }
  vNotifyDisplayEvent(p, kEventReconfigureEnd, before | after | ReqActiveControllers(p));
  return ok;
}

ULONG PrivateEscape(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn) return 6;
  PRIVATE_ESCAPE_HEADER header{};
  std::memcpy(&header, pvIn, cjIn < sizeof header ? cjIn : sizeof header);
  const ULONG code = header.ulCode;
  if (cjIn < sizeof header || header.ulSize < sizeof header) return (code & 0xFFFF0000) == 0x400000 ? 3 : 4;
  BYTE* body = static_cast<BYTE*>(pvIn) + sizeof header;
  const ULONG cjBody = cjIn - sizeof header;

  if ((code & 0xFFF00000) == 0x600000) {
    if (header.ulParam1 == PRIVATE_RUN_DONE) return header.ulParam2;
    const ULONG r = MmService<PFN_CMMQS_ESCAPE>(CMMQS_ID_ESCAPE)(p->hMemClient, code, cjBody, body, cjOut, pvOut);
    if (header.ulParam1 == PRIVATE_RUN_ONCE) {
      header.ulParam1 = PRIVATE_RUN_DONE;
      header.ulParam2 = r;
      std::memcpy(pvIn, &header, sizeof header);
    }
    return r;
  }
  if ((code & 0xFFFF0000) == 0x800000) return ulOpenGLEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x900000) return ulCaptureEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x400000) return ulPrivateRequest(p, bFromUser, code, cjBody, body, cjOut, pvOut);

  // The display-event family answers from the registers and the video BIOS before anything is written.
  switch (code) {
    case DRVREQ_GET_EVENT_STATUS:
      return ulGetEventStatus(p, cjOut, pvOut);
    case DRVREQ_GET_DISPLAY_STATUS:
      return ulGetDisplayStatus(p, cjOut, pvOut);
    case DRVREQ_DAL_SERVICE:
      return ulDalServiceRequest(p, cjIn, pvIn, cjOut, pvOut);
    default:
      break;
  }

  // The display layer's requests and the driver's small event family.
  header.ulParam2 = p->ulView;
  std::memcpy(pvIn, &header, sizeof header);
  ULONG substitute[2] = {};
  if (!pvOut || cjOut < 4) {
    pvOut = substitute;
    cjOut = sizeof substitute;
  }
  BOOL ok = FALSE;
  switch (code) {
    case kModeListCode:
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut) &&
           FilterModeList(p, cjIn, static_cast<const BYTE*>(pvIn), cjOut, static_cast<BYTE*>(pvOut));
      break;
    case kReconfigureCode:
      ok = Reconfigure(p, cjIn, pvIn, cjOut, pvOut);
      break;
    case DALREQ_CONTROLLER_GET_DETAILS:
    case DALREQ_CONTROLLER_VALIDATE_MAPPING:
    case DALREQ_CONTROLLER_SET_MAPPING:
      ok = FALSE;
      break;
    case DALREQ_VIDEO_VPE_ACCESS:
      return ulCall3DVPEAccess(p, cjIn, pvIn, cjOut, pvOut);
    case DALREQ_VIDEO_SET_CONTROLLER_MODE:
      ok = bPassThroughQuiesced(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case DALREQ_VIDEO_RESTORE_CONTROLLER_MODE:
      ok = bPassThroughModeSet(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case DRVREQ_EVENTS_VERSION:
      if (cjOut >= 8) {
        ReqSetDword(pvOut, 0, 8);
        ReqSetDword(pvOut, 1, 0x10004);
        ok = TRUE;
      }
      break;
    default:
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut);
      break;
  }
  return ok ? 0 : ReqDword(pvOut, 0);
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  if (!pvOut) cjOut = 0;
  switch (iEsc) {
    case QUERYESCSUPPORT:
      return QuerySupport(p, cjIn, pvIn);
#ifndef TQ_BOARD_BUILD  // a board leaves these to the spanning device: -1 as any code it does not handle
    case ESC_SPAN_LAYOUT:
      return SpanLayout(p, cjOut, pvOut);
    case ESC_GET_ARRAY_CONFIG:
      if (!pvOut || cjOut < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bMiniportRequest(p->hDriver, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, pvOut, cjOut) ? 1 : 0;
    case ESC_SET_ARRAY_CONFIG:
      if (!pvIn || cjIn < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bMiniportRequest(p->hDriver, IOCTL_MP_SET_ARRAY_CONFIG, pvIn, cjIn, nullptr, 0) ? 1 : 0;
#endif
    case ESC_SET_POWER_STATE: {
      if (!pvIn || cjIn < ESC_SET_POWER_STATE_INPUT_SIZE) return 2;
      ULONG state = ReqDword(pvIn, 0);
      if (state < 1 || state > 4) return static_cast<ULONG>(-1);
      return bMiniportRequest(p->hDriver, IOCTL_VIDEO_SET_POWER_MANAGEMENT, &state, sizeof state, nullptr, 0)
                 ? 1
                 : static_cast<ULONG>(-1);
    }
#ifndef TQ_BOARD_BUILD
    case OPENGL_CMD:
      return ulOpenGlCommand(p, bFromUser, cjIn, pvIn, cjOut, pvOut);
    case OPENGL_GETINFO:
      return ulOpenGlGetInfo(p, cjIn, pvIn, cjOut, pvOut);
#endif
    case WNDOBJ_SETUP: {
      if (!pvIn || cjIn < 4 || cjOut != 0) return 2;
      // The window value: a whole handle when the input holds one, else its first dword.
      ULONG_PTR window = ReqDword(pvIn, 0);
      if (cjIn >= sizeof(ULONG_PTR)) std::memcpy(&window, pvIn, sizeof window);
      if (bOpenGLCreateWndObj(p, pso, window)) return 0;
      if (auto setup = MmService<PFN_QS_SETUP_WINDOW>(CMMQS_ID_QS_SETUP_WINDOW))
        setup(reinterpret_cast<ULONG_PTR>(pMmDevice(p)), p->hMemClient, reinterpret_cast<PVOID>(window));
      return 0;
    }
    case ESC_PRIVATE_REQUEST:
      return PrivateEscape(p, bFromUser, cjIn, pvIn, cjOut, pvOut);
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_UNLOAD_3D_MODULE:
      // The engine holds the module's DirectDraw callbacks until DrvDisableDirectDraw: the module stays
      // while DirectDraw is on (its next call would run code no longer mapped).
      if (p->flStatus & PDEV_DIRECTDRAW) return 0;
      vCall3DDisableDD(p);
      vCall3DExitDD(p);
      vClearClientMasks(p);  // the module's registrations die with it
      p->pContext3D = nullptr;
      return bUnload3DModule(p) ? 1 : 0;
    case ESC_LOAD_3D_MODULE:
      return bBind3DModule(p) ? 1 : 0;
    default:
      return static_cast<ULONG>(-1);
  }
}

ULONG ulEscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulEscapeBody(pso, FALSE, iEsc, cjIn, pvIn, cjOut, pvOut);
}

ULONG ulModuleEscape(PDEV* ppdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  SURFOBJ so{};
  so.dhpdev = reinterpret_cast<DHPDEV>(ppdev);
  return ulEscapeDispatch(&so, iEsc, cjIn, pvIn, cjOut, pvOut);
}

// The heavy lock form: the device lock held for the whole dispatch.
ULONG ulEscapeLocked(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  vBeginHeavyOp(W_ESCAPE_LOCKED);
  const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
  vEndHeavyOp(W_ESCAPE_LOCKED);
  return r;
}

// The light lock form: the device lock only while a heavy entrant's countdown runs.
ULONG ulEscapeUnlocked(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  const LIGHT_STATE st = bBeginLightOp(L_ESCAPE);
  const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
  vEndLightOp(L_ESCAPE, st);
  return r;
}

ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  BOOL heavy = !(p->flStatus & PDEV_HW_USABLE);
  if (iEsc == ESC_PRIVATE_REQUEST && cjIn >= PRIVATE_ESCAPE_HEADER_SIZE) {
    // The memory manager's free-memory request, and the driver's requests the table marks heavy.
    PRIVATE_ESCAPE_HEADER header;
    std::memcpy(&header, pvIn, sizeof header);
    const ULONG code = header.ulCode;
    if (code == kMmFreeMemoryRequest || ulPrivateRequestLock(code) == DRVREQ_HEAVY) heavy = TRUE;
  }
  if (iEsc == OPENGL_CMD && cjIn >= 20 && ReqDword(pvIn, 0) == 0x00010016 && ReqDword(pvIn, 4) == 1) heavy = TRUE;
  // Unloading or binding the 3D module waits for the drawing calls that may be inside it.
  if (iEsc == ESC_UNLOAD_3D_MODULE || iEsc == ESC_LOAD_3D_MODULE) heavy = TRUE;
  return heavy ? ulEscapeLocked(pso, iEsc, cjIn, pvIn, cjOut, pvOut)
               : ulEscapeUnlocked(pso, iEsc, cjIn, pvIn, cjOut, pvOut);
}

TQ_END_NAMES
