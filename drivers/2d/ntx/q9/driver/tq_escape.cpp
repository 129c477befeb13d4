// The escape door: DrvEscape with its two lock forms, and the dispatcher that GDI, the outside modules and
// the memory-manager module all reach. Buffer checks come before any work; a refused escape writes nothing.
#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_events.h"
#include "tq_capture_ogl.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"

namespace {

ULONG Option(const PDEV* p, unsigned n) { return p->aflDriverOptions[n - 1]; }  // option words 1..4
BOOL OpenGlOff(const PDEV* p) { return (Option(p, 4) & 0x1000) != 0; }
BOOL Split(const PDEV* p) { return (p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS)) != 0; }

ULONG Dword(const void* pv, ULONG i) {
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(pv) + 4 * i, sizeof v);
  return v;
}
void SetDword(void* pv, ULONG i, ULONG v) { std::memcpy(static_cast<BYTE*>(pv) + 4 * i, &v, sizeof v); }

ULONG QuerySupport(const PDEV* p, ULONG cjIn, PVOID pvIn) {
  if (!pvIn || cjIn < 4) return 122;
#ifdef TQ_BOARD_BUILD
  // A board of an array: the array's escapes belong to the spanning device, OpenGL is always off.
  (void)p;
  switch (Dword(pvIn, 0)) {
    case ESC_QUERYESCSUPPORT:
    case ESC_SET_POWER_STATE:
    case ESC_WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_OPENGL_CMD:
    case ESC_OPENGL_GETINFO:
      return static_cast<ULONG>(-1);
    default:
      return 0;
  }
#endif
  switch (Dword(pvIn, 0)) {
    case ESC_QUERYESCSUPPORT:
    case ESC_GET_ARRAY_CONFIG:
    case ESC_SET_ARRAY_CONFIG:
    case ESC_SET_POWER_STATE:
    case ESC_WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_SPAN_LAYOUT:
      return Split(p) ? 1 : 0;
    case ESC_OPENGL_CMD:
    case ESC_OPENGL_GETINFO:
      return OpenGlOff(p) ? static_cast<ULONG>(-1) : 1;
    default:
      return 0;
  }
}

[[maybe_unused]] ULONG SpanLayout(const PDEV* p, ULONG cjOut, PVOID pvOut) {
  if (!Split(p) || !pvOut || cjOut < sizeof(SPAN_LAYOUT)) return 0;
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

[[maybe_unused]] ULONG OpenGlGetInfo(const PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (OpenGlOff(p) || !pvIn || cjIn < 4 || Dword(pvIn, 0) != 0 || !pvOut || cjOut < OPENGL_GETINFO_BYTES) return 0;
  static const WCHAR kName[9] = {'T', 'O', 'R', 'Q', 'U', 'I', 'N', 'E', 0};
  SetDword(pvOut, 0, 2);
  SetDword(pvOut, 1, 1);
  std::memcpy(static_cast<BYTE*>(pvOut) + 8, kName, sizeof kName);
  return 1;
}

// Screen format for the OpenGL driver: 1 8 bpp, 2 5-5-5, 3 5-6-5, 4 24 bpp, 5 32 bpp, 0 any other.
ULONG ScreenFormat(const PDEV* p) {
  switch (p->ulFormat) {
    case 3:
      return 1;
    case 4:
      return p->aflMask[0] == 0x7C00 ? 2 : 3;
    case 5:
      return 4;
    case 6:
      return 5;
    default:
      return 0;
  }
}

[[maybe_unused]] ULONG OpenGlCmd(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!(p->flStatus & PDEV_HW_USABLE) || OpenGlOff(p) || !pvIn || cjIn < 16) return 0;
  switch (Dword(pvIn, 0)) {
    case 0x00010004:
      p->flStatus &= ~0x2000000u;
      return 1;
    case 0x00010005:
      p->flStatus |= 0x2000000u;
      return 1;
    case 0x00010017:
      if (cjIn != 20 || cjOut != 20 || !pvOut) return 0;
      std::memcpy(pvOut, pvIn, 20);
      SetDword(pvOut, 4, ScreenFormat(p));
      return 1;
    default:
      if (bOglClientRequest(Dword(pvIn, 0))) return ulOglClientDispatch(p, cjIn, pvIn, cjOut, pvOut);
      // Statistics and surface and register access are not served by this driver yet: refused.
      return 0;
  }
}

// The driver's own requests. Client registration is served only to kernel callers: a user process cannot
// hand the driver a callback or buffers to fill.
ULONG PrivateRequest(PDEV* p, BOOL bFromUser, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  switch (ulCode) {
    case DRVREQ_GET_VERSION:
      if (cjIn != 0 || pvIn) return 3;
      if (!pvOut || cjOut != 4) return 4;
      SetDword(pvOut, 0, DRV_INTERFACE_VERSION);
      return 0;
    case DRVREQ_REGISTER_CLIENT:
      if (bFromUser) return 2;
      if (!pvIn) return 5;
      return ulRegisterClient(p, cjIn, pvIn);
    case DRVREQ_UNREGISTER_CLIENT:
      if (bFromUser) return 2;
      if (!pvIn) return 5;
      return ulUnregisterClient(p, cjIn, pvIn);
    default:
      return 2;
  }
}

ULONG PrivateEscape(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn) return 6;
  ULONG header[4] = {};
  std::memcpy(header, pvIn, cjIn < sizeof header ? cjIn : sizeof header);
  const ULONG code = header[1];
  if (cjIn < sizeof header || header[0] < sizeof header) return (code & 0xFFFF0000) == 0x400000 ? 3 : 4;
  BYTE* body = static_cast<BYTE*>(pvIn) + sizeof header;
  const ULONG cjBody = cjIn - sizeof header;

  if ((code & 0xFFF00000) == 0x600000) {
    if (header[2] == PRIVATE_RUN_DONE) return header[3];
    const ULONG r = MmService<PFN_CMMQS_ESCAPE>(CMMQS_ID_ESCAPE)(p->hMemClient, code, cjBody, body, cjOut, pvOut);
    if (header[2] == PRIVATE_RUN_ONCE) {
      SetDword(pvIn, 3, r);
      SetDword(pvIn, 2, PRIVATE_RUN_DONE);
    }
    return r;
  }
  if ((code & 0xFFFF0000) == 0x800000) return ulOpenGLEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x900000) return ulCaptureEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x400000) return PrivateRequest(p, bFromUser, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);

  // The display layer's requests and the driver's small event family.
  SetDword(pvIn, 3, p->ulView);
  ULONG substitute[2] = {};
  if (!pvOut || cjOut < 4) {
    pvOut = substitute;
    cjOut = sizeof substitute;
  }
  BOOL ok = FALSE;
  switch (code) {
    case 0x110031:  // the mode-list filter by video memory is not built yet
    case 0x120003:  // a controller reconfiguration needs the refresh steps and the cursors: not built yet
    case 0x120011:
    case 0x120012:
    case 0x120013:
    case 0x200001:
    case 0x200003:
    case 0x200004:
      ok = FALSE;
      break;
    case 0x140016:
      return ulCall3DVPEAccess(p, cjIn, pvIn, cjOut, pvOut);
    case 0x140018:
      ok = bPassThroughQuiesced(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case 0x140019:
      ok = bPassThroughModeSet(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case DRVREQ_EVENTS_VERSION:
      if (cjOut >= 8) {
        SetDword(pvOut, 0, 8);
        SetDword(pvOut, 1, 0x10004);
        ok = TRUE;
      }
      break;
    default:
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut);
      break;
  }
  return ok ? 0 : Dword(pvOut, 0);
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  if (!pvOut) cjOut = 0;
  switch (iEsc) {
    case ESC_QUERYESCSUPPORT:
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
      if (!pvIn || cjIn < 4) return 2;
      ULONG state = Dword(pvIn, 0);
      if (state < 1 || state > 4) return static_cast<ULONG>(-1);
      return bMiniportRequest(p->hDriver, IOCTL_VIDEO_SET_POWER_MANAGEMENT, &state, sizeof state, nullptr, 0)
                 ? 1
                 : static_cast<ULONG>(-1);
    }
#ifndef TQ_BOARD_BUILD
    case ESC_OPENGL_CMD:
      return OpenGlCmd(p, cjIn, pvIn, cjOut, pvOut);
    case ESC_OPENGL_GETINFO:
      return OpenGlGetInfo(p, cjIn, pvIn, cjOut, pvOut);
#endif
    case ESC_WNDOBJ_SETUP: {
      if (!pvIn || cjIn < 4 || cjOut != 0) return 2;
      // The window value: a whole handle when the input holds one, else its first dword.
      ULONG_PTR window = Dword(pvIn, 0);
      if (cjIn >= sizeof(ULONG_PTR)) std::memcpy(&window, pvIn, sizeof window);
      if (bOpenGLCreateWndObj(p, pso, window)) return 0;
      using PfnSetupWindow = BOOL (*)(ULONG_PTR, CMM_CLIENT*, PVOID);
      if (auto setup = MmService<PfnSetupWindow>(CMMQS_ID_QS_SETUP_WINDOW))
        setup(reinterpret_cast<ULONG_PTR>(pMmDevice(p)), p->hMemClient, reinterpret_cast<PVOID>(window));
      return 0;
    }
    case ESC_PRIVATE_REQUEST:
      return PrivateEscape(p, bFromUser, cjIn, pvIn, cjOut, pvOut);
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_UNLOAD_3D_MODULE:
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

ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  BOOL heavy = !(p->flStatus & PDEV_HW_USABLE);
  if (iEsc == ESC_PRIVATE_REQUEST && cjIn >= 16 && Dword(pvIn, 1) == 0x600401) heavy = TRUE;
  if (iEsc == ESC_OPENGL_CMD && cjIn >= 20 && Dword(pvIn, 0) == 0x00010016 && Dword(pvIn, 4) == 1) heavy = TRUE;
  if (heavy) {
    vBeginHeavyOp(W_ESCAPE_LOCKED);
    const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
    vEndHeavyOp(W_ESCAPE_LOCKED);
    return r;
  }
  const LIGHT_STATE st = bBeginLightOp(L_ESCAPE);
  const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
  vEndLightOp(L_ESCAPE, st);
  return r;
}

TQ_END_NAMES
