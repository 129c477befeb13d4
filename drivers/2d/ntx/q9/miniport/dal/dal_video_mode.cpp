// Video playback modes of a controller: a video client may put one controller of its view into another
// mode (optionally with a timing of its own, or with the TV switched to a given standard) while the
// view's surface stays as it is, and bring the controller back to the mode it had afterwards.
#include <cstring>

#include "dal_display.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_overlay_modes.h"
#include "dal_request.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// Checks a request for a temporary controller mode, programs it, and later puts the previous state
// back. The validator can be called alone and is also the gate of the set call, which then builds
// the same mode from the request again. The set call parks the old mode, pan position, second
// rectangle and TV standard in the controller and raises DAL_CONTROLLER_VIDEO_MODE. That bit makes
// a further set fail and is what the restore requires, so the parked values cannot be overwritten
// before they are used. Both calls hold DAL_STATE_DETECTING while they work and raise the program
// flags only around vDALProgramController.
constexpr ULONG kTimedTypes = DAL_DISPLAY_CRT | DAL_DISPLAY_DFP | DAL_DISPLAY_CRT2NDDAC | DAL_DISPLAY_DFPEXTTMDS;
constexpr ULONG kProgramFlags = DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE;

// The offset is in bytes and is not checked here; the validator has to accept the input length
// first. The copy avoids any demand on alignment.
ULONG VideoModeWord(const DAL_REQUEST* r, ULONG offset) {
  ULONG v;
  std::memcpy(&v, reinterpret_cast<const UCHAR*>(r) + offset, 4);
  return v;
}

// The first registered TV display, or DAL_NO_DISPLAY.
ULONG FirstTv(DAL_INSTANCE* inst) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (pDALDisplay(inst, i) && (ulDALDisplayType(&inst->aDisplays[i]) & DAL_DISPLAY_TV)) return i;
  return DAL_NO_DISPLAY;
}

// The TV standard a request asks for (0 when none).
ULONG WantedStandard(ULONG flags) {
  // These values serve both as bits in the display's mask of supported standards and as the value
  // given to SetTvStandard. The validator refuses a request with both flags, so the order of the
  // tests does not matter.
  if (flags & DAL_VIDEO_MODE_TV_NTSC) return 0x1;
  if (flags & DAL_VIDEO_MODE_TV_STD8) return 0x8;
  return 0;
}

// The mode a request asks for: the controller's current one, or the request's values with 0 meaning the
// current value.
DAL_MODE RequestedMode(const DAL_CONTROLLER& ctl, const DAL_REQUEST* r) {
  // Starting from the current mode fills in whatever the request leaves at 0. With 1024x768, 32
  // bits, 60 Hz current, a request of 800, 600, 0, 0 becomes 800x600, 32 bits, 60 Hz.
  DAL_MODE m = ctl.CurrentMode;
  if (VideoModeWord(r, 20) & DAL_VIDEO_MODE_CURRENT) return m;
  if (const ULONG w = VideoModeWord(r, 24)) m.ulWidth = w;
  if (const ULONG h = VideoModeWord(r, 28)) m.ulHeight = h;
  if (const ULONG b = VideoModeWord(r, 32)) m.ulBitsPerPixel = b;
  if (const ULONG f = VideoModeWord(r, 36)) m.ulRefreshRate = f;
  return m;
}

// Read only when DAL_VIDEO_MODE_TIMING is set, because only then has the validator required an
// input long enough to hold the timing.
GCO_CRTC_TIMING RequestTiming(const DAL_REQUEST* r) {
  GCO_CRTC_TIMING t{};
  std::memcpy(&t, reinterpret_cast<const UCHAR*>(r) + DAL_VIDEO_MODE_TIMING_OFFSET, sizeof t);
  return t;
}

// The start address of the controller's pan position on the view's surface.
ULONG PanStart(DAL_INSTANCE* inst, ULONG c, ULONG view, const DAL_MODE& mode, ULONG x, ULONG y) {
  const DAL_VIEW& v = inst->aViews[view];
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (gco->ulCapsH & GCO_H_SET_CRTC_WINDOW) return ctl.ulSurfaceOffset;  // the object pans itself
  // 15 bits per pixel take two bytes, but the division would give 1.
  const ULONG bytes = mode.ulBitsPerPixel == 15 ? 2 : mode.ulBitsPerPixel / 8;
  ULONGLONG offset;
  if (v.ulFlags & DAL_VIEW_ORIENTED) {
    GCO_DISPLAY_SURFACE_INFO record{};
    if (gco->GetDisplayOffset) gco->GetDisplayOffset(ctl.pvPrivate, c, &record);
    offset = ulDALTiledOffset(x, y, bytes, ctl.ulPitch, record.ulTileWidth, record.ulTileHeight);
  } else {
    // The pitch counts pixels, hence the multiplication of the whole sum. At 32 bits with pitch
    // 1024, x = 10 and y = 2 give (2048 + 10) x 4 = 8232. The arithmetic is 64 bits wide so that
    // the product does not wrap.
    offset = (ULONGLONG{y} * ctl.ulPitch + x) * bytes;
    // At three bytes per pixel the offset is cut down to a multiple of 24 bytes, which is eight
    // whole pixels. x = 10 on the first line gives 30, cut to 24, so the picture starts at pixel
    // 8.
    if (mode.ulBitsPerPixel == 24) offset -= offset % 24;
  }
  return static_cast<ULONG>(v.ulSurfaceOffset + offset);
}

// Sets the first TV display's standard, keeping the old one for the restore.
void SwitchTvStandard(DAL_INSTANCE* inst, DAL_CONTROLLER& ctl, ULONG wanted) {
  const ULONG tv = FirstTv(inst);
  if (!wanted || tv == DAL_NO_DISPLAY) return;
  DAL_DISPLAY& d = inst->aDisplays[tv];
  const ULONG current = static_cast<ULONG>(d.alAdjustments[DAL_ADJUST_TV_STANDARD_BIT]);
  // If the standard is already the wanted one, nothing is saved and no flag is raised, so the
  // restore leaves the TV alone.
  if (current == wanted || !d.pInterface->SetTvStandard) return;
  // The old value must be kept before the adjustment entry is overwritten below.
  ctl.ulSavedTvStandard = current;
  d.pInterface->SetTvStandard(d.pvPrivate, wanted);
  d.alAdjustments[DAL_ADJUST_TV_STANDARD_BIT] = static_cast<LONG>(wanted);
  ctl.ulFlags |= DAL_CONTROLLER_VIDEO_TV_STANDARD;
}

void PutTvStandardBack(DAL_INSTANCE* inst, DAL_CONTROLLER& ctl) {
  if (!(ctl.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD)) return;
  const ULONG tv = FirstTv(inst);
  // If no TV is registered any more there is nothing to switch back, but the flag is still
  // dropped.
  if (tv != DAL_NO_DISPLAY) {
    DAL_DISPLAY& d = inst->aDisplays[tv];
    d.alAdjustments[DAL_ADJUST_TV_STANDARD_BIT] = static_cast<LONG>(ctl.ulSavedTvStandard);
    if (d.pInterface->SetTvStandard) d.pInterface->SetTvStandard(d.pvPrivate, ctl.ulSavedTvStandard);
  }
  ctl.ulFlags &= ~DAL_CONTROLLER_VIDEO_TV_STANDARD;
}

}  // namespace

extern "C" {

// Programs nothing, though it may post the depth message and set its state bit. The length checks
// come before any field is read, and the index checks before the arrays are used.
ULONG ulDALVideoValidateControllerMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength) {
  if (!inst || !r || inputLength < DAL_VIDEO_MODE_REQUEST_BYTES) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG flags = VideoModeWord(r, 20);
  if ((flags & DAL_VIDEO_MODE_TIMING) && inputLength < DAL_VIDEO_MODE_TIMED_BYTES) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG c = r->ulIndex, view = r->ulView;
  if (view >= DAL_MAX_VIEWS || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return DAL_RESULT_BAD_PARAMETER;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  if (!ctl.pInterface || !(ctl.ulFlags & DAL_CONTROLLER_ASSIGNED) || !(inst->aulViewControllers[view] & (1u << c)))
    return DAL_RESULT_BAD_PARAMETER;
  // An active video mode is not reported at once: the remaining checks run first, so a request
  // that is wrong in itself gets its own error.
  ULONG result = (ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE) ? DAL_RESULT_NOT_READY : DAL_RESULT_OK;

  // Both standards at once cannot be set.
  if ((flags & DAL_VIDEO_MODE_TV_NTSC) && (flags & DAL_VIDEO_MODE_TV_STD8)) return DAL_RESULT_BAD_PARAMETER;
  if (const ULONG standard = WantedStandard(flags)) {
    const ULONG tv = FirstTv(inst);
    if (tv == DAL_NO_DISPLAY) return DAL_RESULT_NOT_READY;
    DAL_DISPLAY& d = inst->aDisplays[tv];
    // lMaximum is used as a mask of standards: 0x9 would accept both 0x1 and 0x8. The zeroed range
    // makes an object without GetTvStandards count as supporting none.
    GXO_ADJUST_RANGE range{};
    if (d.pInterface->GetTvStandards) d.pInterface->GetTvStandards(d.pvPrivate, &range, 0);
    if (d.lController != static_cast<LONG>(c) || !(static_cast<ULONG>(range.lMaximum) & standard))
      return DAL_RESULT_NOT_READY;
  }

  // No flags and four zero values ask for nothing.
  if (!flags && !VideoModeWord(r, 24) && !VideoModeWord(r, 28) && !VideoModeWord(r, 32) && !VideoModeWord(r, 36))
    return DAL_RESULT_BAD_PARAMETER;
  DAL_MODE mode = RequestedMode(ctl, r);
  // The surface stays as it is, so the mode may be at most as large as the view's mode in use and
  // must have the same depth.
  const DAL_MODE& limits = inst->aViews[view].ModeInUse;
  if (!mode.ulWidth || !mode.ulHeight || mode.ulWidth > limits.ulWidth || mode.ulHeight > limits.ulHeight)
    return DAL_RESULT_BAD_PARAMETER;
  if (mode.ulBitsPerPixel != limits.ulBitsPerPixel) {
    // The message goes out only for a view running at 8 bits per pixel, and the state bit keeps
    // repeated requests from posting it again.
    if (limits.ulBitsPerPixel == 8 && !(inst->ulStateFlags & DAL_STATE_VIDEO_DEPTH_POSTED)) {
      bMPPostMessage(inst->pvMiniport, view, DAL_MESSAGE_VIDEO_DEPTH, 0, nullptr);
      inst->ulStateFlags |= DAL_STATE_VIDEO_DEPTH_POSTED;
    }
    return DAL_RESULT_BAD_PARAMETER;
  }

  if (!(flags & DAL_VIDEO_MODE_TIMING)) {
    // The arrays are indexed by controller. Only entry c is filled, and the mask 1 << c limits the
    // check to it.
    DAL_MODE modes[DAL_MAX_CONTROLLERS] = {};
    ULONG types[DAL_MAX_CONTROLLERS] = {};
    ULONG masks[DAL_MAX_CONTROLLERS] = {};
    modes[c] = mode;
    masks[c] = ctl.ulDisplayMask;
    if (!ctl.ulDisplayMask || !bDALValidateControllerModes(inst, modes, 1u << c, types, masks))
      return DAL_RESULT_BAD_PARAMETER;
    return result;
  }
  GCO_CRTC_TIMING timing = RequestTiming(r);
  // The visible size of the timing must equal the mode exactly, including a width or height taken
  // over from the current mode.
  if (timing.usHDisplay != mode.ulWidth || timing.usVDisplay != mode.ulHeight) return DAL_RESULT_BAD_PARAMETER;
  if (!ctl.ulDisplayMask) return DAL_RESULT_NOT_READY;
  // One display of another type is enough to refuse: with mask 0x5, displays 0 and 2 must both be
  // of a type in kTimedTypes.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if ((ctl.ulDisplayMask & (1u << i)) && !(ulDALDisplayType(&inst->aDisplays[i]) & kTimedTypes))
      return DAL_RESULT_NOT_READY;
  GCO_INTERFACE* gco = ctl.pInterface;
  // Without the object's own check a timing from outside is never taken.
  if (!(gco->ulCapsH & GCO_H_VALIDATE_MODE) || !gco->ValidateMode || !gco->ValidateMode(ctl.pvPrivate, c, &mode, &timing))
    return DAL_RESULT_NOT_READY;
  return result;
}

ULONG ulDALVideoSetControllerMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength) {
  if (!inst) return DAL_RESULT_INPUT_TOO_SMALL;
  // The caller may already have this bit set. It is remembered here and put back at the end, so
  // the bit leaves this call as it came in, also when validation fails.
  const ULONG busy = inst->ulStateFlags & DAL_STATE_DETECTING;
  inst->ulStateFlags |= DAL_STATE_DETECTING;
  ULONG result = ulDALVideoValidateControllerMode(inst, r, inputLength);
  if (result == DAL_RESULT_OK) {
    const ULONG c = r->ulIndex, view = r->ulView, flags = VideoModeWord(r, 20);
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    const DAL_MODE mode = RequestedMode(ctl, r);
    // Has to be taken before the controller is programmed, as this is the mode the restore returns
    // to.
    ctl.SavedVideoMode = ctl.CurrentMode;
    // The pan position goes aside; the video mode shows the surface from its origin.
    ctl.ulSavedX = ctl.aulFirstRect[0];
    ctl.ulSavedY = ctl.aulFirstRect[1];
    // The rectangle is left, top, right, bottom, so a 720x480 mode gives {0, 0, 720, 480}.
    const ULONG first[4] = {0, 0, mode.ulWidth, mode.ulHeight};
    std::memcpy(ctl.aulFirstRect, first, sizeof first);
    ctl.aulWindow[0] = ctl.aulWindow[1] = 0;
    // Four zeros stand for no second rectangle. Clearing the saved copy keeps one left from an
    // earlier video mode from coming back at the restore.
    if (ctl.ulFlags & DAL_CONTROLLER_SECOND_RECT)
      std::memcpy(ctl.aulSavedSecondRect, ctl.aulSecondRect, sizeof ctl.aulSecondRect);
    else
      std::memset(ctl.aulSavedSecondRect, 0, sizeof ctl.aulSavedSecondRect);
    SwitchTvStandard(inst, ctl, WantedStandard(flags));
    ctl.ulFlags |= kProgramFlags | DAL_CONTROLLER_VIDEO_MODE;
    if (flags & DAL_VIDEO_MODE_TIMING) {
      // Every display of the controller is given the request's timing, marked as prepared here.
      ctl.ulFlags |= DAL_CONTROLLER_KEEP_RECORDS;
      const GCO_CRTC_TIMING timing = RequestTiming(r);
      // The records have to be in place before vDALProgramController runs, and
      // DAL_CONTROLLER_KEEP_RECORDS stays raised for that call.
      for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
        if (!(ctl.ulDisplayMask & (1u << i))) continue;
        GCO_DISPLAY_ENTRY rec{};
        rec.ulDisplay = i;
        rec.ulDisplayType = ulDALDisplayType(&inst->aDisplays[i]);
        rec.ulManufacturer = GCO_PREPARED_TIMING_MARK;
        rec.Timing = timing;
        std::memcpy(inst->aDisplays[i].aulProgramming, &rec, sizeof rec);
      }
    }
    vDALProgramController(inst, c, &mode, ctl.ulDisplayMask, PanStart(inst, c, view, mode, 0, 0), ctl.ulPitch);
    // DAL_CONTROLLER_VIDEO_MODE is deliberately not in this mask; it stays until the restore.
    ctl.ulFlags &= ~(kProgramFlags | DAL_CONTROLLER_KEEP_RECORDS);
  }
  inst->ulStateFlags = (inst->ulStateFlags & ~DAL_STATE_DETECTING) | busy;
  return result;
}

ULONG ulDALVideoRestoreControllerMode(DAL_INSTANCE* inst, ULONG c, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS)
    return DAL_RESULT_BAD_PARAMETER;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  // A controller that another view holds by now is left alone.
  if (!ctl.pInterface || bDALHeldByOtherView(inst, c, view)) return DAL_RESULT_BAD_PARAMETER;
  if (!(ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE)) return DAL_RESULT_NOT_READY;
  const ULONG busy = inst->ulStateFlags & DAL_STATE_DETECTING;
  inst->ulStateFlags |= DAL_STATE_DETECTING;
  const DAL_MODE mode = ctl.SavedVideoMode;
  // The pan position and the borders come back with the mode, and so does the TV standard.
  const ULONG first[4] = {ctl.ulSavedX, ctl.ulSavedY, ctl.ulSavedX + mode.ulWidth, ctl.ulSavedY + mode.ulHeight};
  // With a saved position of 100, 50 and a 1024x768 mode the rectangle becomes {100, 50, 1124,
  // 818}.
  std::memcpy(ctl.aulFirstRect, first, sizeof first);
  ctl.aulWindow[0] = ctl.ulSavedX;
  ctl.aulWindow[1] = ctl.ulSavedY;
  const ULONG* saved = ctl.aulSavedSecondRect;
  // All zeros mean that none was saved, and the current second rectangle and its flag are left
  // unchanged.
  if (saved[0] || saved[1] || saved[2] || saved[3]) {
    std::memcpy(ctl.aulSecondRect, saved, sizeof ctl.aulSecondRect);
    ctl.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  }
  // Done before programming, as in the set call, so the controller is programmed with the TV
  // already on its old standard.
  PutTvStandardBack(inst, ctl);
  const ULONG start = PanStart(inst, c, view, mode, ctl.ulSavedX, ctl.ulSavedY);
  ctl.ulFlags |= kProgramFlags;
  // The saved mode goes to the displays in the controller's present mask; the mask itself is not
  // among the saved values.
  vDALProgramController(inst, c, &mode, ctl.ulDisplayMask, start, ctl.ulPitch);
  // Dropping the video mode bit last ends the state in which a new set request is refused.
  ctl.ulFlags &= ~(kProgramFlags | DAL_CONTROLLER_VIDEO_MODE | DAL_CONTROLLER_VIDEO_TV_STANDARD);
  inst->ulStateFlags = (inst->ulStateFlags & ~DAL_STATE_DETECTING) | busy;
  return DAL_RESULT_OK;
}

}  // extern "C"
