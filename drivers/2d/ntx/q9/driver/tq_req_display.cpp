// Display-state requests: tiled-display mode, theater mode, the display-configuration pass-through, the
// escape-side surfaces and the dirty rectangles of the rotation shadow.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tq_drawcalls.h"
#include "tq_driver.h"
#include "tq_events.h"
#include "tq_pointer.h"
#include "tq_request.h"
#include "tq_shadow.h"
#include "win/mm.h"

namespace {

// Theater mode: the driver keeps a copy of the last record; the miniport's record carries its mode bits,
// saved settings and theater word.
constexpr ULONG kTheaterFeature = 0x200000;    // adapter feature word
constexpr ULONG kOption4NoTheater = 0x800000;  // option word 4
static_assert(sizeof(PDEV::theaterState) == DRVREQ_THEATER_SIZE);

DRVREQ_THEATER TheaterCopy(const PDEV* p) {
  DRVREQ_THEATER t;
  std::memcpy(&t, p->theaterState, sizeof t);
  return t;
}
void KeepTheater(PDEV* p, const DRVREQ_THEATER& t) { std::memcpy(p->theaterState, &t, sizeof t); }
bool ReadTheater(PDEV* p, DRVREQ_THEATER* t) {
  MP_THEATER_MODE mp{};
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_THEATER_MODE, nullptr, 0, &mp, sizeof mp, &returned) ||
      returned < sizeof mp)
    return false;
  *t = DRVREQ_THEATER{};
  t->cjSize = mp.ulSize;
  t->flMode = mp.ulTheaterMode;
  t->ulSavedSettings = mp.ulSavedSettings;
  t->ulTheaterWord = mp.ulTheaterWord;
  return true;
}
bool WriteTheater(PDEV* p, const DRVREQ_THEATER& t) {
  MP_THEATER_MODE mp{};
  mp.ulSize = sizeof mp;
  mp.ulTheaterMode = t.flMode;
  mp.ulSavedSettings = t.ulSavedSettings;
  mp.ulTheaterWord = t.ulTheaterWord;
  return bMiniportRequest(p->hDriver, IOCTL_MP_SET_THEATER_MODE, &mp, sizeof mp, nullptr, 0);
}

ULONG GetTheater(PDEV* p, ULONG cjIn, PVOID pvIn, PVOID pvOut) {
  DRVREQ_THEATER copy = TheaterCopy(p);
  if (!(p->flAdapter & kTheaterFeature) || (p->aflDriverOptions[3] & kOption4NoTheater)) {
    ReqSetDword(pvOut, 0, DRVREQ_THEATER_SIZE);
    ReqSetDword(pvOut, 2, 0);
    ReqSetDword(pvOut, 3, 7);
    ReqSetDword(pvOut, 4, 0);
    ReqSetDword(pvOut, 5, 0);
    return 2;
  }
  const ULONG flags = pvIn && cjIn >= 8 ? ReqDword(pvIn, 1) : 0;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) mp = DRVREQ_THEATER{};
  ULONG mode = mp.flMode;
  if (flags & DRVREQ_THEATER_MASKED) mode &= ~(copy.flMask & 7);
  ReqSetDword(pvOut, 0, DRVREQ_THEATER_SIZE);
  ReqSetDword(pvOut, 2, mode);
  ReqSetDword(pvOut, 3, copy.flMask);
  ReqSetDword(pvOut, 4, mp.ulSavedSettings);
  ReqSetDword(pvOut, 5, mp.ulTheaterWord);
  copy.flMode = mode;
  copy.ulSavedSettings = mp.ulSavedSettings;
  copy.ulTheaterWord = mp.ulTheaterWord;
  KeepTheater(p, copy);
  return 0;
}

ULONG SetTheater(PDEV* p, PVOID pvIn) {
  if (!(p->flAdapter & kTheaterFeature)) return 2;
  DRVREQ_THEATER req;
  std::memcpy(&req, pvIn, sizeof req);
  const DRVREQ_THEATER before = TheaterCopy(p);
  DRVREQ_THEATER mp{};
  const bool read = ReadTheater(p, &mp);
  const bool sameValues =
      read && mp.ulSavedSettings == before.ulSavedSettings && mp.ulTheaterWord == before.ulTheaterWord;
  if (req.flRequest & DRVREQ_THEATER_FOLLOW) {
    // Follow the miniport's record when it changed behind the driver's back.
    if (!read || ((mp.flMode & 1) && !sameValues)) {
      DRVREQ_THEATER t = req;
      t.cjSize = DRVREQ_THEATER_SIZE;
      t.flMode = read ? mp.flMode : 0;
      t.ulSavedSettings = read ? mp.ulSavedSettings : 0;
      t.ulTheaterWord = read ? mp.ulTheaterWord : 0;
      KeepTheater(p, t);
      vNotifyDisplayEvent(p, DEVT_THEATER, 0);
      return 0;
    }
    return (mp.flMode & 1) ? 0 : 1;
  }
  if (!(req.flRequest & DRVREQ_THEATER_SET)) return 1;
  DRVREQ_THEATER t = req;
  t.cjSize = DRVREQ_THEATER_SIZE;
  if (req.flRequest & DRVREQ_THEATER_MASKED) t.flMode &= ~(req.flMask & 7);
  if (read && t.flMode == mp.flMode && t.ulSavedSettings == mp.ulSavedSettings && t.ulTheaterWord == mp.ulTheaterWord)
    return 0;
  KeepTheater(p, t);
  vNotifyDisplayEvent(p, DEVT_THEATER, 0);
  if (!WriteTheater(p, t)) {
    KeepTheater(p, before);
    return 1;
  }
  return 0;
}

// Tiled-display mode by request. Entering: a pass-through's controller mode is restored, theater mode is
// switched off (its mode bits kept), the tiling kind comes from the mode's top bits; leaving undoes it.
constexpr ULONG kRestoreControllerMode = 0x140019;
constexpr ULONG kCursorShown[2] = {QS_FLAG_DRIVER_CURSOR_1, QS_FLAG_DRIVER_CURSOR_2};

void TheaterOff(PDEV* p) {
  if (!(p->flAdapter & kTheaterFeature)) return;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) return;
  p->ulSavedTheaterMode = mp.flMode;
  if (!(mp.flMode & 7)) return;
  DRVREQ_THEATER t = TheaterCopy(p);
  t.cjSize = DRVREQ_THEATER_SIZE;
  t.flRequest = 0;
  t.flMode = 0;
  t.ulSavedSettings = mp.ulSavedSettings;
  t.ulTheaterWord = mp.ulTheaterWord;
  if (WriteTheater(p, t)) KeepTheater(p, t);
}

void TheaterBack(PDEV* p) {
  if (!(p->flAdapter & kTheaterFeature) || !(p->ulSavedTheaterMode & 7)) return;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) return;
  DRVREQ_THEATER t = TheaterCopy(p);
  t.cjSize = DRVREQ_THEATER_SIZE;
  t.flMode = p->ulSavedTheaterMode;
  t.ulSavedSettings = mp.ulSavedSettings;
  t.ulTheaterWord = mp.ulTheaterWord;
  if (WriteTheater(p, t)) KeepTheater(p, t);
}

ULONG SetTiling(PDEV* p, const DRVREQ_SET_TILING_REQUEST& rq) {
  const ULONG mode = rq.ulMode;
  const bool on = mode & 1;
  if (on && !(p->flStatus & PDEV_TILED_DISPLAY)) {
    const ULONG top = mode >> 30;
    const ULONG bits = top == 3 ? PDEV_TILING : top == 1 ? PDEV_TILING_2 : top == 2 ? PDEV_TILING_1 : 0;
    // The tiling asked for is checked before anything changes.
    if (bits && ulCheckTiling(p, bits, nullptr)) return 2;
    if (p->flStatus & PDEV_PASS_THROUGH) {
      ULONG restore[4] = {16, kRestoreControllerMode, p->ulDalValue, p->ulView};
      bPassThroughModeSet(p, sizeof restore, restore, 0, nullptr);
    }
    TheaterOff(p);
    const ULONG flBefore = p->flStatus;
    const RECTL timingBefore[2] = {p->arclTiming[0], p->arclTiming[1]};
    const RECTL visibleBefore[2] = {p->arclVisible[0], p->arclVisible[1]};
    ULONG panned = 0;
    if (p->flStatus & PDEV_PARTIAL_VIEW) {
      // The pointer stops panning: a controller whose cursor is shown starts at the desktop's origin again,
      // and each shows its viewport as its whole picture from now on.
      p->flStatus |= PDEV_TILED_PARTIAL;
      for (ULONG c = 0; c < 2; ++c) {
        if (!(ReqActiveControllers(p) & (1u << c))) continue;
        if (ulQueueFlags(p) & kCursorShown[c]) {
          bSetDisplayStart(p, 0, 0, c);
          panned |= 1u << c;
        }
        p->arclTiming[c] = p->arclVisible[c];
      }
    }
    if (!bEnterTiledMode(p, bits)) {
      // Refused: the display stays as it was, its viewports and theater mode included.
      p->flStatus = flBefore;
      for (ULONG c = 0; c < 2; ++c) {
        p->arclTiming[c] = timingBefore[c];
        p->arclVisible[c] = visibleBefore[c];
        if (panned & (1u << c)) ulApplyDisplayStart(p, c);
      }
      TheaterBack(p);
      return 2;
    }
    vNotifyDisplayEvent(p, DEVT_TILING_ON, ReqActiveControllers(p));
    MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_RESET_CONTEXT_STATE)(p->hMemClient);
    // A rotation shadow in use is rebuilt: the worker turns the entire primary on its next pass.
    if (p->flOrientation & ORIENT_SHADOW_ON) p->bShadowRebuild = TRUE;
    return 0;
  }
  if (!on && (p->flStatus & PDEV_TILED_DISPLAY)) {
    vNotifyDisplayEvent(p, DEVT_TILING_OFF, ReqActiveControllers(p));
    MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_RESET_CONTEXT_STATE)(p->hMemClient);
    vLeaveTiledMode(p);
    // A rebuild not yet done is dropped; what was drawn meanwhile stays in the dirty rectangle.
    p->bShadowRebuild = FALSE;
    TheaterBack(p);
    return 0;
  }
  return 1;
}

// A display-configuration pass-through. The caller's record is the notification's data while the request
// runs (the PDEV keeps no address of it afterwards).
constexpr ULONG kValidateControllerMode = 0x140017, kSetControllerMode = 0x140018;
ULONG PassThrough(PDEV* p, PVOID pvIn) {
  DRVREQ_PASS_THROUGH_RECORD r;
  std::memcpy(&r, pvIn, sizeof r);
  struct Current {
    PDEV* p;
    ~Current() { p->pPassThrough = nullptr; }
  } current{p};
  p->pPassThrough = &r;
  if (r.ulSubCode == 0) {
    ULONG restore[4] = {16, kRestoreControllerMode, r.ulController, p->ulView};
    bPassThroughModeSet(p, sizeof restore, restore, 0, nullptr);
    vNotifyDisplayEvent(p, DEVT_PASS_THROUGH, ReqActiveControllers(p));
    return 0;
  }
  if (r.ulSubCode != 1) return 0;
  if (r.ulKind != DRVREQ_PASS_THROUGH_KIND_MODE) return 5;
  ULONG mode[14] = {56,         kValidateControllerMode, r.ulController, p->ulView, 40, 0x10, r.ulWidth,
                    r.ulHeight, r.ulBitsPerPixel,        r.ulValue,      0,         0,  0,    0};
  ULONG reply[2] = {};
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, mode, sizeof mode, reply, sizeof reply)) return 1;
  // The memory manager must find room for the new mode's surfaces beside the screen (and the shadow).
  CMM_DEVICE* device = p->pAdapter ? *ppMmDeviceSlot(p->pAdapter) : nullptr;
  if (device) {
    const ULONG tiled = (p->flStatus & PDEV_TILING) ? 1 : 0, bpp = p->cjPixel * 8;
    const bool swap = p->flOrientation & ORIENT_SHADOW_QUARTER;
    CMM_SURFACE_FIT_ENTRY list[4] = {{r.ulWidth, r.ulHeight, r.ulBitsPerPixel, tiled},
                                     {swap ? p->cyScreen : p->cxScreen, swap ? p->cxScreen : p->cyScreen, bpp, tiled}};
    ULONG c = 2;
    if (p->flOrientation & ORIENT_SHADOW_ON) {
      list[c++] = {p->cxMode, p->cyMode, bpp, 0};
      if (p->flOrientation & ORIENT_CONTROLLER) list[c++] = {p->cxMode, p->cyMode, bpp, 0};
    }
    if (!MmService<PFN_CMM_CHECK_SURFACES_FIT>(CMMQS_ID_CMM_CHECK_SURFACES_FIT)(device, *pucRoleByte(p), list, c))
      return 1;
  }
  mode[1] = kSetControllerMode;
  if (bPassThroughQuiesced(p, sizeof mode, mode, 0, nullptr) != 0) return 1;
  vNotifyDisplayEvent(p, DEVT_PASS_THROUGH, ReqActiveControllers(p));
  return 0;
}

// The escape-side surfaces by request: the escape block first, then a surface per active controller; a
// controller that gets none undoes what was taken.
ULONG EscapeSurfaces(PDEV* p, PVOID pvIn) {
  if ((p->aflDriverOptions[1] & DRVREQ_ESCAPE_SURFACE_OFF) || (ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2))) return 2;
  const ULONG sub = ReqDword(pvIn, 1);
  if (sub == 2) {
    vFlushEscapeSurfaces(p);
    return 0;
  }
  if (sub != 1) return 1;
  if (p->escHeader.ulHandle) return 2;
  p->escHeader = {};
  p->escHeader.ulSize = CMM_MEMORY_ANSWER_SIZE;
  CMM_MEMORY_REQUEST q{};
  q.ulSize = 32;
  q.flFlags = 0x50300;
  q.ulUsage = 4;
  if (MmService<PFN_CMM_ALLOC_MEMORY>(CMMQS_ID_CMM_ALLOC_MEMORY)(p->hMemClient, &q, &p->escHeader) ||
      !p->escHeader.ulHandle) {
    p->escHeader.ulHandle = 0;
    return 2;
  }
  const ULONG mask = ReqActiveControllers(p);
  if (mask & 1) {
    if (const ULONG r = bAllocEscapeSurface(p, 0)) {
      ulFreeHeapBlock(p->hMemClient, p->escHeader);
      p->escHeader.ulHandle = 0;
      return r;
    }
  }
  if (mask & 2) {
    if (const ULONG r = bAllocEscapeSurface(p, 1)) {
      vFlushEscapeSurfaces(p);
      return r;
    }
  }
  // The pointer's distance is measured from here on: the surfaces go once it moves 50 pixels away.
  p->ptlEscapePointer = p->ptlPointer;
  p->bLegacyFlip = 0;
  p->ulModeSetFlag = 0;
  return 0;
}

}  // namespace

TQ_BEGIN_NAMES

// At most the record: what the payload leaves out of it (the mode, say) reads as zero.
ULONG ulReqSetTiling(PDEV* p, const DRVREQ_CALL& rq) {
  DRVREQ_SET_TILING_REQUEST in{};
  if (rq.pvIn) std::memcpy(&in, rq.pvIn, std::min<ULONG>(rq.cjIn, sizeof in));
  return SetTiling(p, in);
}
ULONG ulReqGetDisplayState(PDEV* p, const DRVREQ_CALL& rq) { return GetTheater(p, rq.cjIn, rq.pvIn, rq.pvOut); }
ULONG ulReqSetDisplayState(PDEV* p, const DRVREQ_CALL& rq) { return SetTheater(p, rq.pvIn); }
ULONG ulReqPassThrough(PDEV* p, const DRVREQ_CALL& rq) { return PassThrough(p, rq.pvIn); }
ULONG ulReqPassThroughBarred(const PDEV* p) { return (p->aflDriverOptions[1] & DRVREQ_PASS_THROUGH_BARRED) ? 1 : 0; }
ULONG ulReqEscapeSurface(PDEV* p, const DRVREQ_CALL& rq) { return EscapeSurfaces(p, rq.pvIn); }

ULONG ulReqAddDirtyRect(PDEV* p, const DRVREQ_CALL& rq) {
  DRVREQ_DIRTY_RECT in;
  std::memcpy(&in, rq.pvIn, sizeof in);  // the table checked at least its size
  RECTL r{in.left, in.top, in.right, in.bottom};
  // Held to the desktop; an empty rectangle marks nothing.
  const LONG cx = p->pPrimary ? p->pPrimary->cx : 0, cy = p->pPrimary ? p->pPrimary->cy : 0;
  r.left = std::clamp<LONG>(r.left, 0, cx);
  r.right = std::clamp<LONG>(r.right, 0, cx);
  r.top = std::clamp<LONG>(r.top, 0, cy);
  r.bottom = std::clamp<LONG>(r.bottom, 0, cy);
  if (r.left < r.right && r.top < r.bottom) vAddDirtyRect(p, &r);
  return 0;
}

TQ_END_NAMES
