// Setting a mode on a view: the table lookup, the controllers the view uses and the mode each shows, the
// checks, the viewport and start address of each controller and its programming; the view-mode check,
// the second-view minimum mode, colour-depth reduction, the small view-state operations and the tiled
// surface addressing.
#include <cstring>

#include "dal_display.h"
#include "dal_gamma.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// Added to the search flags when vDALApplyRefreshRequest answers DAL_REFRESH_REQUEST_NONE, both in
// the mode set and in the check by record, so the two search alike.
constexpr ULONG kSearchOwnRefresh = 0x2;
// A request under either bound searches with DAL_SEARCH_LOW_FLOOR: 640x400 qualifies by its height
// alone, 640x480 does not.
constexpr ULONG kLowResolutionWidth = 640, kLowResolutionHeight = 432;
constexpr ULONG kViewportAlign = 8;
// Bits taken from the view's mode into the copy each controller is programmed with. The
// command-table path takes over just the first two.
constexpr ULONG kInheritedModeFlags = 0x200 | 0x800 | 0x80000 | 0x100000;
// Cleared before the table lookup in bDALSetViewMode, so a request the lookup refuses has already
// cleared them.
constexpr ULONG kClearedAtModeSet = DAL_STATE_STARTING | DAL_STATE_RESUME_REDETECT | DAL_STATE_DISPLAY_CHECK;
constexpr ULONG kSetModeEventLargeDesktop = 3;
constexpr ULONG kEventViewActive = 1, kEventViewInactive = 2;
constexpr ULONG kSetModeEventOrientation = 6;
// Starting bound in both directions for the native-size test of an exact request. It stays in
// force when no display of the view has a known maximum mode.
constexpr ULONG kNativeStart = 4096;

// Compares size, depth and refresh and leaves ulFlags out, so a pending default mode still matches
// a request that carries different request flags.
bool SameMode(const DAL_MODE& a, const DAL_MODE& b) {
  return a.ulWidth == b.ulWidth && a.ulHeight == b.ulHeight && a.ulBitsPerPixel == b.ulBitsPerPixel &&
         a.ulRefreshRate == b.ulRefreshRate;
}

// Caps the recorded count at the table's capacity, so an index below this value can be used on
// pDALModeTable without a further check.
ULONG SetModeTableCount(const DAL_INSTANCE* inst) {
  return inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
}

// Looks the request up; with search a same-size entry at the insertion point (a lower refresh) serves.
bool LookUp(DAL_INSTANCE* inst, const DAL_MODE& req, ULONG search, ULONG* index) {
  ULONG i = 0;
  const bool found = bDALFindMode(inst, &req, &i) != FALSE;
  *index = i;
  if (found) return true;
  // The insertion point may lie one past the last entry: with 10 entries and a request that sorts
  // after them all, i is 10 and there is no entry to compare.
  if (!search || i >= SetModeTableCount(inst)) return false;
  const DAL_MODE& e = pDALModeTable(inst)[i].Mode;
  return e.ulWidth == req.ulWidth && e.ulHeight == req.ulHeight && e.ulBitsPerPixel == req.ulBitsPerPixel;
}

// Under the rule, a CRT without a parsed EDID asked for the optimum refresh gets 60 Hz.
bool CrtAt60(DAL_INSTANCE* inst, const DAL_MODE& req, ULONG displays) {
  if (!(req.ulFlags & DALMODE_REQUEST_OPTIMUM_REFRESH) || !bDALRule(inst, DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO))
    return false;
  // One matching display among those in the mask is enough, so a CRT sharing a controller with
  // other displays brings the whole controller to 60 Hz.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    if ((displays & (1u << i)) && (ulDALDisplayType(&d) & DAL_DISPLAY_CRT_CLASS) && !(d.ulFlags & DAL_DISPLAY_F_EDID_VALID))
      return true;
  }
  return false;
}

// Packs 21 bytes per controller: the mode first, then the display mask at byte 20. Controller 1
// therefore starts at byte 21 and has its mask at byte 41. The mask is cut to one byte, which
// covers displays 0 to 7, and controllers outside the mask keep zeros.
void OverlayRecord(DAL_INSTANCE* inst, const DAL_MODE* chosen, const ULONG* masks, ULONG mask, UCHAR* record) {
  std::memset(record, 0, DAL_OVERLAY_CHECK_BYTES);
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    if (!(mask & (1u << c))) continue;
    std::memcpy(record + 21 * c, &chosen[c], sizeof(DAL_MODE));
    record[21 * c + 20] = static_cast<UCHAR>(masks[c]);
  }
}

// A change to the mode the view already shows is allowed; any other must suit every allocated overlay.
bool bDALCheckModeChangeWithOverlay(DAL_INSTANCE* inst, const DAL_MODE* mode, const DAL_MODE* chosen, ULONG view,
                                    ULONG mask, const ULONG* masks, UCHAR* record) {
  // On this early return the record is not filled in, so a caller must not read it after a true
  // answer.
  if (bDALIsViewModeInUse(inst, view, mode)) return true;
  OverlayRecord(inst, chosen, masks, mask, record);
  return bDALCheckOverlayModes(inst, record) != FALSE;
}

// The search flag of a view that is never lowered. Without the rule a controller whose displays cannot
// show the view's mode takes a smaller one and shows a window of the desktop, centred.
ULONG NoLowerFlag(const DAL_INSTANCE* inst) { return bDALRule(inst, DALRULE_DONOTLOWERVIEW) ? DAL_SEARCH_NO_LOWER : 0; }

// Each controller of the view shows the whole of the mode it was asked for (a smaller one would show only
// a window of the desktop), up to the size limit a configuration gave it; asked only of a view that is
// never lowered.
bool ShowsWhole(const DAL_INSTANCE* inst, ULONG mask, const DAL_MODE* requested, const DAL_MODE* shown) {
  if (!bDALRule(inst, DALRULE_DONOTLOWERVIEW)) return true;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    if (!(mask & (1u << c))) continue;
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    const bool limited = (ctl.ulFlags & DAL_CONTROLLER_SIZE_LIMIT) != 0;
    // Width and height are limited separately. With 1600x1200 requested and a limit of 1280x1024,
    // a shown 1280x1024 passes and 1024x768 is refused; without the limit flag only 1600x1200 or
    // more passes.
    const ULONG w = limited && ctl.ulSizeLimitWidth < requested[c].ulWidth ? ctl.ulSizeLimitWidth : requested[c].ulWidth;
    const ULONG h =
        limited && ctl.ulSizeLimitHeight < requested[c].ulHeight ? ctl.ulSizeLimitHeight : requested[c].ulHeight;
    if (shown[c].ulWidth < w || shown[c].ulHeight < h) return false;
  }
  return true;
}

// Writes all DAL_MAX_CONTROLLERS entries, with 0 for controllers that do not exist, so the
// caller's array needs no clearing.
void LitMasks(DAL_INSTANCE* inst, ULONG* now) {
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) now[c] = c < inst->ulControllerCount ? ulDALLitDisplaysOnController(inst, c) : 0;
}

// Controller 0 answers for the whole adapter. Both the function pointer and the capability bit are
// required, since either may be there without the other.
bool NotifiesOnOff(DAL_INSTANCE* inst) {
  if (!inst->ulControllerCount) return false;
  const GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  return gco->NotifyDisplaysOnOff && (gco->ulCapsP & GCO_P_DISPLAYS_ON_OFF);
}

// Sends an event through controller 0 with a value of 0, and does nothing where there is no
// controller or it takes no events.
void SetEvent0(DAL_INSTANCE* inst, ULONG event) {
  if (!inst->ulControllerCount) return;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  if ((c0.pInterface->ulCapsH & GCO_H_SET_EVENT) && c0.pInterface->SetEvent)
    c0.pInterface->SetEvent(c0.pvPrivate, 0, event, 0);
}

// The viewport of one controller and its programming.
void ProgramViewController(DAL_INSTANCE* inst, ULONG view, ULONG c, const DAL_MODE& req, DAL_MODE chosen,
                           bool halved, ULONG axis) {
  DAL_VIEW& v = inst->aViews[view];
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  const ULONG W = req.ulWidth, H = req.ulHeight, w = chosen.ulWidth, h = chosen.ulHeight;
  ctl.ulSourceWidth = W;
  ctl.ulSourceHeight = H;
  // Cleared first so that a split from an earlier mode set does not linger.
  // bDALIsViewMultiController reads this flag to tell whether the view is spread over its
  // controllers.
  ctl.ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
  ULONG second[4] = {0, 0, W, H};  // left, top, right, bottom
  // Each controller gets its own half, by index: for a 2048x768 desktop split along axis 0,
  // controller 0 covers columns 0 to 1024 and controller 1 covers 1024 to 2048. Any other axis
  // value splits the height in the same way.
  if (halved) {
    if (axis == 0) {
      second[0] = c * (W / 2);
      second[2] = (c + 1) * (W / 2);
    } else {
      second[1] = c * (H / 2);
      second[3] = (c + 1) * (H / 2);
    }
    ctl.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  }
  std::memcpy(ctl.aulSecondRect, second, sizeof second);
  const ULONG sw = second[2] - second[0], sh = second[3] - second[1];
  // Centres the chosen mode in the controller's rectangle. The subtractions are unsigned, so the
  // chosen mode must not be larger than that rectangle.
  const ULONG top = second[1] + (sh - h) / 2;
  // The left edge is rounded up to a multiple of 8: a 1024-wide mode in a 1400-wide desktop would
  // start at 188 and is moved to 192.
  const ULONG left = (second[0] + (sw - w) / 2 + (kViewportAlign - 1)) / kViewportAlign * kViewportAlign;
  const ULONG first[4] = {left, top, left + w, top + h};
  std::memcpy(ctl.aulFirstRect, first, sizeof first);
  // The caller has already stored the new mode in ModeInUse, so these bits belong to the request
  // being set. The parameter is a copy, and the caller's chosen mode does not change.
  chosen.ulFlags |= v.ModeInUse.ulFlags & kInheritedModeFlags;

  GCO_INTERFACE* gco = ctl.pInterface;
  ULONG start = v.ulSurfaceOffset;
  // A controller that lacks the window capability has the viewport's origin folded into its start
  // address; for the others the start stays at the beginning of the view's surface. The zeroed
  // record makes a surface count as linear when GetDisplayOffset is absent. For a linear surface
  // with a pitch of 1600 pixels and 4 bytes per pixel, left 192 and top 128 add (128 * 1600 + 192)
  // * 4 = 819968 bytes.
  if (!(gco->ulCapsH & GCO_H_SET_CRTC_WINDOW)) {
    GCO_DISPLAY_SURFACE_INFO record{};
    if (gco->GetDisplayOffset) gco->GetDisplayOffset(ctl.pvPrivate, c, &record);
    const ULONG bytes = req.ulBitsPerPixel / 8;
    if (record.ulFlags & GCO_SURFACE_TILED)
      start += ulDALTiledOffset(left, top, bytes, v.ulPitch, record.ulTileWidth, record.ulTileHeight);
    else
      start += (top * v.ulPitch + left) * bytes;
  }
  ctl.aulWindow[0] = left;
  ctl.aulWindow[1] = top;
  // The recorded offset is that of the surface itself, without the viewport's origin, which is
  // kept apart in aulWindow.
  ctl.ulSurfaceOffset = v.ulSurfaceOffset;
  // These two flags hold just for the programming call below and are taken off straight after it,
  // so later programming from elsewhere does not inherit them.
  ctl.ulFlags |= DAL_CONTROLLER_EVENTS;
  if (inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE) ctl.ulFlags |= DAL_CONTROLLER_NO_PROFILE;
  vDALProgramController(inst, c, &chosen, ctl.ulDisplayMask, start, v.ulPitch);
  ctl.ulFlags &= ~(DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE);
  // Cleared after the first controller, so when a view uses two, the programming of the second
  // runs without this flag.
  inst->ulStateFlags &= ~DAL_STATE_MULTI_CONTROLLER_SET;
}

// The closing steps of a mode set: every display whose output is not on is switched off, and the
// controller object hears the displays lit now.
void SwitchOffDarkDisplays(DAL_INSTANCE* inst) {
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (!(inst->aDisplays[i].ulFlags & DAL_DISPLAY_F_ACTIVE)) vDALDisplayOutputOff(inst, i);
  if (NotifiesOnOff(inst)) {
    ULONG lit[DAL_MAX_CONTROLLERS] = {};
    // Read after the loop above, so the report follows the switching-off and does not describe the
    // outputs as they were before it.
    LitMasks(inst, lit);
    vDALNotifyDisplaysOnOff(inst, 1, lit, lit);
  }
}

// Messages every mode set offers, whatever its outcome.
void PostModeSetMessages(DAL_INSTANCE* inst, ULONG view, ULONG powerBefore) {
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  const bool quiet = bDALRule(inst, DALRULE_DISABLEQUELLARMESSAGES);
  // A power event takes precedence: DAL_STATE_POWER_CHANGED then stays set and is handled by a
  // later mode set. It is likewise kept while DAL_STATE_FORCE_ACTIVE is set. The quiet rule
  // suppresses the messages but the flags are still cleared.
  if (inst->ulStateFlags & DAL_STATE_POWER_EVENT) {
    inst->ulStateFlags &= ~DAL_STATE_POWER_EVENT;
    if (pf.ulVersion >= 3 && !quiet) ulDALPostPowerMessage(inst, view, DAL_MESSAGE_POWER_EVENT);
  } else if ((inst->ulStateFlags & DAL_STATE_POWER_CHANGED) && !(inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE)) {
    inst->ulStateFlags &= ~DAL_STATE_POWER_CHANGED;
    // powerBefore was read on entry to the mode set, so the message goes out only if the power
    // state differs from what it was then.
    if (pf.ulCurrentState != powerBefore && !quiet)
      ulDALPostPowerMessage(inst, view, pf.ulVersion >= 3 ? DAL_MESSAGE_POWER_STATE_V3 : DAL_MESSAGE_POWER_STATE);
  }
  // The pending profile notice goes through the message filter, which posts it once.
  ulDALPostMessage(inst, 0, DAL_MESSAGE_DISPLAY_PROFILE, nullptr, 0);
}

}  // namespace

extern "C" {

// Byte offset of pixel (x, y) in a tiled surface, where b is bytes per pixel, p the pitch in
// pixels, e the tile width in bytes and f the tile height in lines.
ULONG ulDALTiledOffset(ULONG x, ULONG y, ULONG b, ULONG p, ULONG e, ULONG f) {
  // A record without tile sizes describes no tiling: the surface is linear.
  if (e == 0 || f == 0) return (y * p + x) * b;
  const ULONG xb = x * b;
  // The terms are the byte within the tile line, the whole tiles to the left, the whole tile rows
  // above and the lines above within the tile. For x 100, y 20, b 4, p 1024, e 256 and f 16 they
  // are 144 + 4096 + 65536 + 1024 = 70800.
  return xb % e + xb / e * e * f + y / f * b * p * f + y % f * e;
}

// Inverse of ulDALTiledOffset, but with the parameters in another order: e comes before p here.
// The result is exact when the pitch in bytes is a whole number of tile widths, since tilesPerRow
// is rounded down.
void vDALTiledPosition(ULONG o, ULONG b, ULONG e, ULONG p, ULONG f, PULONG x, PULONG y) {
  // Both outputs are needed; if either is null the other is left unwritten too.
  if (!x || !y) return;
  const ULONG t = e * f;
  const ULONG tilesPerRow = e ? b * p / e : 0;
  // These tests also keep the divisions below from dividing by zero. With a zero pitch or pixel
  // size the answer is position 0, 0.
  if (t == 0 || b == 0 || tilesPerRow == 0) {
    // No tiling: the linear position.
    const ULONG line = b * p;
    *x = line && b ? (o % line) / b : 0;
    *y = line ? o / line : 0;
    return;
  }
  // q is the tile's number and r the byte within it. For offset 70800 with 4096-byte tiles, 16 to
  // a row, q is 17 and r is 1168, which gives x = (144 + 256) / 4 = 100 and y = 16 + 4 = 20.
  const ULONG q = o / t, r = o % t;
  *x = (r % e + e * (q % tilesPerRow)) / b;
  *y = f * (q / tilesPerRow) + r / e;
}

// Builds a mask with bit i for display i by asking the display objects themselves, not the
// recorded display masks.
ULONG ulDALLitDisplaysOnController(DAL_INSTANCE* inst, ULONG c) {
  if (!inst) return 0;
  ULONG lit = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    // A display that cannot report its output status is left out, so it counts as dark.
    if (!(gdo->ulCapsB & GDO_B_OUTPUT_STATUS) || !gdo->GetOutputStatus) continue;
    // The starting value is no valid controller index, so a display object that reports itself on
    // but fills in no controller matches none.
    ULONG status = 0, controller = DAL_MAX_CONTROLLERS;
    gdo->GetOutputStatus(d.pvPrivate, &status, &controller);
    if (status && controller == c) lit |= 1u << i;
  }
  return lit;
}

// Returns the mask of the view's controllers on success and 0 on refusal, not a plain TRUE. The
// caller's mode is rewritten only on success, with the refresh rate and flags of the table entry
// used; the pitch is in pixels.
ULONG bDALSetViewMode(PVOID instance, ULONG view, DAL_MODE* mode, ULONG surfaceOffset, ULONG pitch, ULONG search) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS || !mode) return 0;
  // The command-table variant takes over the whole request, closing steps included. Its parameter
  // order differs: search comes before the surface offset and pitch.
  if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET)
    return bDALSetViewModeCmdTable(inst, view, mode, search, surfaceOffset, pitch);
  DAL_VIEW& v = inst->aViews[view];
  const ULONG powerBefore = inst->PowerFeature.ulCurrentState;
  ULONG result = 0;
  ULONG searchFlags = DAL_SEARCH_NO_PRUNING;
  DAL_MODE req = *mode;
  bool reachedSelection = false;

  // Wrapping the work in a lambda lets each refusal simply return while the closing steps after it
  // still run. result stays 0 until the very end, so any early return reports failure.
  [&] {
    if (!(v.ulFlags & DAL_VIEW_ENABLED)) return;
    vDALMarkInstalled(inst);
    // Dropping the default mode has to come before the test below, or a pending one would go on
    // refusing other requests.
    if (bDALRule(inst, DALRULE_NOFORCEBOOT)) v.ulDefaultModeValid = DAL_DEFAULT_MODE_NONE;
    // While the default mode is pending, a request that differs from it in size, depth or refresh
    // is refused. A matching one marks it taken at once, even if a later check fails, and skips
    // the refresh request and the low-resolution flag.
    if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) {
      if (!SameMode(req, v.DefaultMode)) return;
      v.ulDefaultModeValid = DAL_DEFAULT_MODE_TAKEN;
    } else {
      if (bDALRule(inst, DALRULE_RESTRICT8BPPON2NDDRV) && req.ulBitsPerPixel == 8 && view == 1) return;
      ULONG flags = 0;
      vDALApplyRefreshRequest(inst, view, &req, &flags);
      if (flags & DAL_REFRESH_REQUEST_NONE) searchFlags |= kSearchOwnRefresh;
      if (req.ulWidth < kLowResolutionWidth || req.ulHeight < kLowResolutionHeight) searchFlags |= DAL_SEARCH_LOW_FLOOR;
    }
    inst->ulStateFlags &= ~kClearedAtModeSet;
    ULONG index = 0;
    if (!LookUp(inst, req, search, &index)) return;
    const DAL_MODE& entry = pDALModeTable(inst)[index].Mode;
    // The table's refresh rate replaces the requested one: a request for 75 Hz served by a 60 Hz
    // entry goes on as 60 Hz. The entry's flags are added to the request's, which is how
    // DALMODE_LARGE_DESKTOP can come from the table.
    req.ulRefreshRate = entry.ulRefreshRate;
    req.ulFlags |= entry.ulFlags;

    // From here on a failure still switches off what is dark.
    reachedSelection = true;
    // Done before the view's controller mask is read, so the mask reflects whatever the applied
    // selection assigned. The staged state is wiped even when the selection is no longer valid, so
    // it is tried once and not again at each mode set.
    if (v.ulFlags & DAL_VIEW_STAGED) {
      if (bDALStagedSelectionValid(inst, view)) vDALApplyStagedSelection(inst, view);
      v.ulFlags &= ~(DAL_VIEW_STAGED | DAL_VIEW_STAGED_OPTIONS);
      std::memset(v.aucStaged, 0, sizeof v.aucStaged);
    }
    // A controller taken here stays with the view if a later check refuses the mode;
    // bDALSetViewModeByRecord, which only checks, gives it back instead.
    if (!inst->aulViewControllers[view] && !bDALAssignFreeController(inst, view)) return;
    const ULONG mask = inst->aulViewControllers[view];
    // Must run before ModeInUse is replaced, because it compares the new request with the mode the
    // view still shows.
    if (inst->PowerFeature.ulStateCount) vDALTrackColorDepthReduction(inst, view, &req);

    ULONG count = 0;
    for (ULONG c = 0; c < inst->ulControllerCount; ++c)
      if (mask & (1u << c)) {
        inst->aControllers[c].ulFlags |= DAL_CONTROLLER_ASSIGNED;
        count++;
      }
    ULONG* overrides = inst->aulRefreshOverrides;
    std::memset(overrides, 0, sizeof inst->aulRefreshOverrides);
    // A large desktop mode may have stored refresh rates, one per controller. The value must be
    // read at its exact size or the array is zeroed again, and a zero entry means no override.
    if (req.ulFlags & DALMODE_LARGE_DESKTOP) {
      char name[DAL_VALUE_NAME_CHARS];
      vDALBuildModeValueName(inst, "RefrRate", &req, name, sizeof name);
      if (!bDALValueNameBuilt(name) || !bDALReadExact(inst, name, overrides, sizeof inst->aulRefreshOverrides))
        std::memset(overrides, 0, sizeof inst->aulRefreshOverrides);
    }
    DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
    ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
    // The split needs both controller 0 and controller 1. A large desktop mode on a view with just
    // one of them is handled as an ordinary mode.
    const bool split = (req.ulFlags & DALMODE_LARGE_DESKTOP) && (mask & 0x3) == 0x3;
    ULONG axis = 0;
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (mask & (1u << c)) {
        masks[c] = ctl.ulDisplayMask;
        types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
        requested[c] = req;
        // The order of these steps sets the precedence: 60 Hz for the CRT goes into the search for
        // the half mode, and a stored override applied after it wins over both.
        if (CrtAt60(inst, req, masks[c])) requested[c].ulRefreshRate = 60;
        if (split) {
          DAL_MODE half = requested[c];
          if (!bDALFindHalfMode(inst, &half, &axis)) return;
          requested[c] = half;
          if (overrides[c]) requested[c].ulRefreshRate = overrides[c];
        }
        // Without search the controllers must show exactly what was requested, and this is what
        // gets validated. With search chosen is left for bDALFindControllerModes to fill.
        if (!search) chosen[c] = requested[c];
      } else if (ctl.ulFlags & DAL_CONTROLLER_ACTIVE) {
        // A running controller outside the view joins the check with the mode it shows now, so the
        // combination is judged as a whole. It is not in mask, and so it is not reprogrammed.
        requested[c] = chosen[c] = ctl.CurrentMode;
        masks[c] = ctl.ulDisplayMask;
        types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
      }
    }

    bool ok;
    if (!search) {
      ok = bDALValidateControllerModes(inst, chosen, mask, types, masks) != FALSE;
    } else {
      ok = bDALFindControllerModes(inst, requested, chosen, mask, types, masks, searchFlags | NoLowerFlag(inst)) !=
           FALSE;
    }
    if (!ok) return;
    // A mode that does not fit display memory fails plainly: nothing is recorded or programmed.
    const ULONGLONG room = static_cast<ULONGLONG>(v.ulFrameBufferShare) + inst->ulFrameBufferAvailable;
    if (!bDALModeFitsMemory(&req, room > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(room))) return;
    UCHAR overlay[DAL_OVERLAY_CHECK_BYTES];
    OverlayRecord(inst, chosen, masks, mask, overlay);
    if (!bDALCheckOverlayModes(inst, overlay)) return;

    // Every check passed: record and program.
    vDALRaiseViewEvent(inst, view, DALEVENT_MODE_SET_DONE);
    // From here the view's records change, so anything that can refuse the mode has to stay above
    // this point.
    v.PreviousMode = v.ModeInUse;
    v.ModeInUse = req;
    v.ulSurfaceOffset = surfaceOffset;
    v.ulPitch = pitch;
    const ULONG share = static_cast<ULONG>(static_cast<ULONGLONG>(req.ulWidth) * req.ulHeight * (req.ulBitsPerPixel / 8));
    // With a share of 5242880 bytes (1280x1024 at 32 bits) and 3145728 available, room is 8388608;
    // changing to 1024x768 at 32 bits books 3145728 and leaves 5242880. The subtraction relies on
    // the memory check above having passed.
    inst->ulFrameBufferAvailable = static_cast<ULONG>(room - share);
    v.ulFrameBufferShare = share;
    if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetViewDynamicMode(inst, &req, view);
    if (count > 1) inst->ulStateFlags |= DAL_STATE_MULTI_CONTROLLER_SET;
    // The first notice goes out before programming and the second after it, and both use this one
    // reading of the lit displays.
    ULONG litNow[DAL_MAX_CONTROLLERS] = {};
    const bool notify = NotifiesOnOff(inst);
    if (notify) {
      LitMasks(inst, litNow);
      vDALNotifyDisplaysOnOff(inst, 0, litNow, masks);
    }
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
      if (mask & (1u << c)) ProgramViewController(inst, view, c, req, chosen[c], split, axis);
    // The displays going on are those the objects reported dark before the programming: asked again
    // now, they would report lit and the controller would never hear of them.
    if (notify) vDALNotifyDisplaysOnOff(inst, 1, litNow, masks);
    v.ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
    if (inst->ulEnabledViews > 1) SetEvent0(inst, kSetModeEventLargeDesktop);
    // An ordinary mode set on a view not yet marked active switches the restricting rule off and
    // records that in ulSaveFlags. A large desktop mode, or DAL_STATE_FORCE_ACTIVE, leaves the
    // rule alone.
    if (bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP) && !(inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE) &&
        !(req.ulFlags & DALMODE_LARGE_DESKTOP) && !(v.ulFlags & DAL_VIEW_ACTIVE)) {
      vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP, false);
      inst->ulSaveFlags |= DAL_SAVE_LARGE_DESKTOP_SUSPENDED;
    }
    if (!(inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE)) inst->ulStateFlags &= ~DAL_STATE_HALF_SPLIT;
    *mode = req;
    result = mask;
  }();

  if (reachedSelection) {
    SwitchOffDarkDisplays(inst);
    // Once view 1 has had a mode set successfully, the stored minimum mode is erased; a refused
    // set keeps it.
    if (inst->Options.ulSecondViewMinMode && view == 1 && result) vDALClearSecondDriverMinMode(inst);
  }
  PostModeSetMessages(inst, view, powerBefore);
  return result;
}

// Answers like bDALSetViewMode: the controller mask or 0, with the mode rewritten only on success.
// The view's frame-buffer share is left as it is on this path.
ULONG bDALSetViewModeCmdTable(DAL_INSTANCE* inst, ULONG view, DAL_MODE* mode, ULONG search, ULONG surfaceOffset,
                               ULONG pitch) {
  if (!inst || view >= DAL_MAX_VIEWS || !mode) return 0;
  DAL_VIEW& v = inst->aViews[view];
  const ULONG powerBefore = inst->PowerFeature.ulCurrentState;
  ULONG result = 0;
  ULONG searchFlags = DAL_SEARCH_NO_PRUNING;
  ULONG index = 0;
  DAL_MODE req = *mode;

  [&] {
    if (!bDALCmdTableLookupRequest(inst, view, &req, search ? 1 : 0, &searchFlags, &index)) return;
    inst->ulStateFlags &= ~kClearedAtModeSet;
    vDALMarkInstalled(inst);
    // The lookup may leave an index beyond the table, in which case there is no entry whose flags
    // could be added.
    if (index < SetModeTableCount(inst)) req.ulFlags |= pDALModeTable(inst)[index].Mode.ulFlags;
    if (!inst->aulViewControllers[view] && !bDALAssignFreeController(inst, view)) return;
    const ULONG mask = inst->aulViewControllers[view];
    DAL_MODE requested[DAL_MAX_CONTROLLERS] = {};
    ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
    vDALCmdTableRequestedModes(inst, &req, masks, types, mask, requested);
    // Needs the old ModeInUse for its comparison, so it stays ahead of the assignment further
    // down.
    if (inst->PowerFeature.ulStateCount) vDALTrackColorDepthReduction(inst, view, &req);
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
      if (mask & (1u << c)) inst->aControllers[c].ulFlags |= DAL_CONTROLLER_ASSIGNED;
    DAL_TIMING_CANDIDATE records[DAL_MAX_CONTROLLERS] = {};
    if (!bDALSelectControllerTimingsCmdTable(inst, requested, records, mask, masks, searchFlags)) return;
    DAL_MODE chosen[DAL_MAX_CONTROLLERS] = {};
    // The candidates carry the timing used for programming; just their shown modes are copied out,
    // for the size and overlay checks.
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) chosen[c] = records[c].ShownMode;
    if (!ShowsWhole(inst, mask, requested, chosen)) return;
    UCHAR overlay[DAL_OVERLAY_CHECK_BYTES];
    OverlayRecord(inst, chosen, masks, mask, overlay);
    if (!bDALCheckOverlayModes(inst, overlay)) return;

    vDALRaiseViewEvent(inst, view, DALEVENT_MODE_SET_DONE);
    v.PreviousMode = v.ModeInUse;
    v.ModeInUse = req;
    // The surface the view shows, which the controllers fetch once their timing is set.
    v.ulSurfaceOffset = surfaceOffset;
    v.ulPitch = pitch;
    if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetViewDynamicMode(inst, &req, view);
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      if (!(mask & (1u << c))) continue;
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      ctl.ulSourceWidth = req.ulWidth;
      ctl.ulSourceHeight = req.ulHeight;
      // Each controller has the whole desktop as its source here and no half of its own, so
      // bDALIsViewMultiController answers FALSE for the view after this path.
      ctl.ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
      records[c].ShownMode.ulFlags |= req.ulFlags & (0x200 | 0x800);
      ctl.ulFlags |= DAL_CONTROLLER_EVENTS;
      if (inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE) ctl.ulFlags |= DAL_CONTROLLER_NO_PROFILE;
      vDALProgramControllerCmdTable(inst, &records[c], c, masks[c]);
      ctl.ulFlags &= ~(DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE);
    }
    v.ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
    // Counts as large when several views are enabled, or when this is the one enabled view and its
    // mode is a large desktop. ModeInUse already holds the new mode here.
    const bool large = inst->ulEnabledViews > 1 ||
                       (inst->ulEnabledViews == 1 && (v.ulFlags & DAL_VIEW_ENABLED) &&
                        (v.ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP));
    if (large) SetEvent0(inst, kSetModeEventLargeDesktop);
    *mode = req;
    result = mask;
  }();

  // Whatever the outcome, a refused lookup included.
  SwitchOffDarkDisplays(inst);
  PostModeSetMessages(inst, view, powerBefore);
  return result;
}

ULONG bDALSetVideoMode(PVOID instance, ULONG view, const VIDEO_MODE_INFORMATION* info, ULONG search) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  // The mode index names a table entry: one outside the table is refused with nothing programmed.
  if (!inst || !info || info->ModeIndex >= SetModeTableCount(inst)) return 0;
  // A copy is taken because bDALSetViewMode writes the resulting refresh rate and flags back
  // through the pointer, which must not alter the table.
  DAL_MODE mode = pDALModeTable(inst)[info->ModeIndex].Mode;
  // The surface starts at offset 0 with a pitch equal to the width in pixels, so lines follow one
  // another without padding. The view index is checked by the callee.
  return bDALSetViewMode(inst, view, &mode, 0, mode.ulWidth, search);
}

// Checks whether the view could take the mode and returns the controller mask or 0. Nothing is
// programmed, and neither the caller's mode nor ModeInUse is changed.
ULONG bDALSetViewModeByRecord(PVOID instance, ULONG view, DAL_MODE* mode, ULONG search) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS || !mode) return 0;
  DAL_VIEW& v = inst->aViews[view];
  if (!(v.ulFlags & DAL_VIEW_ENABLED)) return 0;
  // The displays' detection state is brought up to date before the check looks at them.
  vDALRefreshDisplayState(inst, 0);
  const bool staged = (v.ulFlags & DAL_VIEW_STAGED) != 0;
  DAL_ASSIGNMENT saved{};
  bool assigned = false;
  // A view without controllers borrows a free one for the check. The restore is needed even when
  // the assignment fails, because bDALAssignFreeController adds the controller to the view before
  // it looks for a display.
  if (!staged && !inst->aulViewControllers[view]) {
    vDALSaveAssignment(inst, &saved);
    if (!bDALAssignFreeController(inst, view)) {
      vDALRestoreAssignment(inst, &saved);
      return 0;
    }
    assigned = true;
  }
  // For a staged view the check works on the pending configuration: byte 0 holds its controllers
  // and byte 1 + c the displays of controller c. The configuration is only read here, not applied.
  ULONG mask = staged ? v.aucStaged[0] : inst->aulViewControllers[view];
  ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  const ULONG answer = [&]() -> ULONG {
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
      if (mask & (1u << c)) masks[c] = staged ? v.aucStaged[1 + c] : inst->aControllers[c].ulDisplayMask;
    DAL_MODE req = *mode;
    ULONG searchFlags = 0;
    // A matching request does not mark the default mode as taken, unlike in bDALSetViewMode, so
    // the mode set that follows the check still finds it pending.
    if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING && !bDALRule(inst, DALRULE_NOFORCEBOOT)) {
      if (!SameMode(req, v.DefaultMode)) return 0;
    } else {
      if (bDALRule(inst, DALRULE_RESTRICT8BPPON2NDDRV) && req.ulBitsPerPixel == 8 && view == 1) {
        // The refusal leaves a 16-bit version behind as the default mode: 1024x768 at 8 bits and
        // 60 Hz is stored as 1024x768 at 16 bits and 60 Hz.
        v.DefaultMode = DAL_MODE{req.ulFlags, req.ulWidth, req.ulHeight, 16, req.ulRefreshRate};
        return 0;
      }
      ULONG flags = 0;
      vDALApplyRefreshRequest(inst, view, &req, &flags);
      if (flags & DAL_REFRESH_REQUEST_NONE) searchFlags |= kSearchOwnRefresh;
      if (req.ulWidth < kLowResolutionWidth || req.ulHeight < kLowResolutionHeight) searchFlags |= DAL_SEARCH_LOW_FLOOR;
      if (req.ulFlags & DALMODE_REQUEST_EXACT) {
        searchFlags |= DAL_SEARCH_EXACT;
        // A display's native size is the size of its maximum mode (a panel's own size, the largest mode
        // another display accepts). One not known yet (0 x 0) sets no bound: it would refuse every exact
        // request.
        ULONG w = kNativeStart, h = kNativeStart;
        for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
          bool ours = false;
          // At this point masks covers just the view's own controllers; the others are filled in
          // further down. Displays of another view therefore set no bound on the request.
          for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) ours = ours || (masks[c] & (1u << i));
          const DAL_MODE& n = inst->aDisplays[i].MaxMode;
          if (ours && n.ulWidth && n.ulHeight && (n.ulWidth < w || n.ulHeight < h)) {
            w = n.ulWidth;
            h = n.ulHeight;
          }
        }
        // With one 1400x1050 panel on the view, an exact request for 1600x1200 is refused here,
        // before the table is consulted.
        if (req.ulWidth > w || req.ulHeight > h) return 0;
      }
    }
    ULONG index = 0;
    if (!LookUp(inst, req, search, &index)) return 0;
    const DAL_MODE_ENTRY* table = pDALModeTable(inst);
    req.ulRefreshRate = table[index].Mode.ulRefreshRate;
    req.ulFlags |= table[index].Mode.ulFlags;
    // For such an entry one of the view's controllers must have a connected display listed. The
    // scan goes forward from the found entry and takes the refresh rate of the first that
    // qualifies: if a 60 Hz entry lists nothing connected and the next, at 75 Hz, does, 75 Hz is
    // used.
    if (table[index].Mode.ulFlags & DALMODE_DISPLAY_LISTED) {
      bool found = false;
      for (ULONG i = index; i < SetModeTableCount(inst) && !found; ++i) {
        const DAL_MODE& e = table[i].Mode;
        // Stopping at the first different size or depth relies on entries of one size and depth
        // lying next to each other in the table.
        if (e.ulWidth != req.ulWidth || e.ulHeight != req.ulHeight || e.ulBitsPerPixel != req.ulBitsPerPixel) break;
        for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
          if ((mask & (1u << c)) && (table[i].aulDisplayMask[c] & inst->ulConnected)) found = true;
        if (found) req.ulRefreshRate = e.ulRefreshRate;
      }
      if (!found) return 0;
    }
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (mask & (1u << c)) {
        // A controller of the view with no display cannot show the mode, so the whole request is
        // refused.
        if (!masks[c]) return 0;
        types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
        requested[c] = req;
        if (CrtAt60(inst, req, masks[c])) requested[c].ulRefreshRate = 60;
        if (!search) chosen[c] = requested[c];
      } else if (ctl.ulFlags & DAL_CONTROLLER_ACTIVE) {
        requested[c] = chosen[c] = ctl.CurrentMode;
        masks[c] = ctl.ulDisplayMask;
        types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
      }
    }
    bool ok;
    if (!search) {
      ok = bDALValidateControllerModes(inst, chosen, mask, types, masks) != FALSE;
    } else {
      if (req.ulFlags & DALMODE_LARGE_DESKTOP) {
        // In a search, a large desktop needs both controllers 0 and 1. The split axis is not asked
        // for, since no rectangles are set up in a check.
        if ((mask & 0x3) != 0x3) return 0;
        for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
          DAL_MODE half = requested[c];
          if (!bDALFindHalfMode(inst, &half, nullptr)) return 0;
          requested[c] = half;
        }
      }
      bool anyStaged = false;
      // Any view with a staged configuration counts, not just this one, because it can change what
      // the controllers outside this view will show.
      for (ULONG o = 0; o < DAL_MAX_VIEWS; ++o) anyStaged = anyStaged || (inst->aViews[o].ulFlags & DAL_VIEW_STAGED);
      if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) {
        DAL_TIMING_CANDIDATE records[DAL_MAX_CONTROLLERS] = {};
        ok = bDALSelectControllerTimingsCmdTable(inst, requested, records, mask, masks, searchFlags) != FALSE;
        for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
          if (mask & (1u << c)) chosen[c] = records[c].ShownMode;
        ok = ok && ShowsWhole(inst, mask, requested, chosen);
      } else if (anyStaged) {
        // The pending configurations fix the modes of the controllers outside the view: the view's
        // controllers are searched alongside them.
        DAL_CONTROLLER_MODE_RESULT staged[DAL_MAX_CONTROLLERS] = {};
        UCHAR scratch[DAL_STAGED_SCRATCH_BYTES];
        vDALGetStagedControllerModes(inst, view, masks, staged, scratch, searchFlags);
        DAL_MODE given[DAL_MAX_CONTROLLERS] = {};
        for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
          // Outside the view, a valid staged mode comes first, then the mode an active controller
          // shows now; a controller with neither is left empty. Their requested modes are cleared,
          // and what they will show is passed in given instead.
          if (mask & (1u << c)) continue;
          requested[c] = DAL_MODE{};
          if (staged[c].ulValid) {
            given[c] = staged[c].Mode;
            masks[c] = staged[c].ulDisplayMask;
            types[c] = staged[c].ulDisplayTypes;
          } else if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) {
            given[c] = inst->aControllers[c].CurrentMode;
          } else {
            masks[c] = types[c] = 0;
          }
        }
        ok = bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types,
                                        searchFlags | NoLowerFlag(inst)) != FALSE;
      } else {
        ok = bDALFindControllerModes(inst, requested, chosen, mask, types, masks, searchFlags | NoLowerFlag(inst)) !=
             FALSE;
      }
    }
    if (!ok) return 0;
    // The same sum as in the mode set, but nothing is booked: the share and the available amount
    // stay as they are.
    const ULONGLONG room = static_cast<ULONGLONG>(v.ulFrameBufferShare) + inst->ulFrameBufferAvailable;
    if (!bDALModeFitsMemory(&req, room > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(room))) return 0;
    UCHAR overlay[DAL_OVERLAY_CHECK_BYTES];
    if (!bDALCheckModeChangeWithOverlay(inst, &req, chosen, view, mask, masks, overlay)) return 0;
    return mask;
  }();
  // The borrowed assignment goes back whether the check passed or not, yet the answer still names
  // the borrowed controller.
  if (assigned) vDALRestoreAssignment(inst, &saved);
  return answer;
}

BOOL bDALReadSecondDriverMinMode(DAL_INSTANCE* inst, DAL_MODE* mode) {
  if (!mode) return FALSE;
  *mode = DAL_MODE{};
  DAL_BCD_MODE bcd{};
  // The mode was cleared beforehand, so a missing value or one of another size leaves the caller
  // with an empty mode and FALSE.
  if (!inst || !bDALReadExact(inst, "DAL2ndDrvMin1stMode", &bcd, sizeof bcd)) return FALSE;
  DAL_MODE m{};
  vDALDecodeBcdMode(&bcd, &m);
  *mode = m;
  // A stored value whose width and height are both zero counts as no minimum mode, which is how an
  // erased value reads back.
  return m.ulWidth || m.ulHeight ? TRUE : FALSE;
}

// Erases the stored mode by overwriting it with zeros of the same size. Without the registry rule
// only the option in memory is reset.
void vDALClearSecondDriverMinMode(DAL_INSTANCE* inst) {
  if (!inst) return;
  if (bDALRule(inst, DALRULE_REGISTRYACCESS)) {
    UCHAR zero[sizeof(DAL_BCD_MODE)] = {};
    bMPWriteRegistryValue(inst->pvMiniport, "DAL2ndDrvMin1stMode", zero, sizeof zero);
  }
  inst->Options.ulSecondViewMinMode = 0;
}

// Works in two steps over successive mode sets: the reduced mark first becomes a restore mark, and
// a later call uses that up. ModeInUse must still be the old mode when this is called.
void vDALTrackColorDepthReduction(DAL_INSTANCE* inst, ULONG view, const DAL_MODE* mode) {
  if (!inst || view >= DAL_MAX_VIEWS || !mode) return;
  DAL_VIEW& v = inst->aViews[view];
  const DAL_MODE& used = v.ModeInUse;
  // The new depth is deliberately not part of the comparison, since a change of depth alone is
  // what is being tracked.
  const bool sameSize = mode->ulWidth == used.ulWidth && mode->ulHeight == used.ulHeight &&
                        mode->ulRefreshRate == used.ulRefreshRate;
  const ULONG state = inst->PowerFeature.ulCurrentState;
  // For a view marked reduced and showing 1024x768 at 32 bits and 60 Hz, a request of the same
  // size and refresh outside power state 1 switches the mark. The return keeps the new mark from
  // being used up in the same call.
  if (state != 1 && (v.ulFlags & DAL_VIEW_DEPTH_REDUCED) && sameSize && used.ulBitsPerPixel == 32) {
    v.ulFlags = (v.ulFlags & ~DAL_VIEW_DEPTH_REDUCED) | DAL_VIEW_DEPTH_RESTORE;
    return;
  }
  if (!(v.ulFlags & DAL_VIEW_DEPTH_RESTORE)) return;
  // The message needs power state 1, the same size and refresh, and a view still showing 16 bits.
  // The mark is dropped below in any case, so it lasts for one further call.
  if (state == 1 && sameSize && used.ulBitsPerPixel == 16)
    bMPPostMessage(inst->pvMiniport, 0, DAL_MESSAGE_DEPTH_RESTORED, 0, nullptr);
  v.ulFlags &= ~DAL_VIEW_DEPTH_RESTORE;
}

ULONG ulDALMarkViewActive(PVOID instance, ULONG view) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return 0;
  inst->aViews[view].ulFlags |= DAL_VIEW_ACTIVE;
  // The restricting rule is switched on again only for a view that holds both controllers, and
  // only if ulSaveFlags asks for it. The save flag itself is not cleared here.
  if (bDALViewUsesBothControllers(inst, view, nullptr) && (inst->ulSaveFlags & DAL_SAVE_RESTRICT_RESUME))
    vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP, true);
  SetEvent0(inst, kEventViewActive);
  bMPPostMessage(inst->pvMiniport, view, DAL_MESSAGE_VIEW_ACTIVE, 0, nullptr);
  return 1;
}

ULONG ulDALMarkViewInactive(PVOID instance, ULONG view) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return 0;
  inst->aViews[view].ulFlags &= ~DAL_VIEW_ACTIVE;
  SetEvent0(inst, kEventViewInactive);
  bMPPostMessage(inst->pvMiniport, view, DAL_MESSAGE_VIEW_INACTIVE, 0, nullptr);
  return 1;
}

// True only for the single enabled view showing a large desktop, with each of its controllers
// given a half by ProgramViewController. The mode flag alone is not enough, as a view with one
// controller can carry it as well.
BOOL bDALIsViewMultiController(PVOID instance, ULONG view) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS || inst->ulControllerCount < 2 || inst->ulEnabledViews >= 2) return FALSE;
  if (!(inst->aViews[view].ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP)) return FALSE;
  const ULONG mask = inst->aulViewControllers[view];
  if (__builtin_popcount(mask) < 2) return FALSE;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if ((mask & (1u << c)) && !(inst->aControllers[c].ulFlags & DAL_CONTROLLER_SECOND_RECT)) return FALSE;
  return TRUE;
}

BOOL bDALSetViewOrientation(PVOID instance, ULONG view, ULONG value) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  // The view index must also be below the controller count, so with a single controller only view
  // 0 is accepted. Values run from 0 to 3, and 0 clears the oriented flag.
  if (!inst || view >= inst->ulControllerCount || view >= DAL_MAX_VIEWS || value > 3) return FALSE;
  // In the command-table state the call reports success without recording the value or sending an
  // event.
  if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) return TRUE;
  DAL_VIEW& v = inst->aViews[view];
  v.ulOrientation = value;
  if (value)
    v.ulFlags |= DAL_VIEW_ORIENTED;
  else
    v.ulFlags &= ~DAL_VIEW_ORIENTED;
  // The map entry has three bytes per view, the first being its controller mask, so view 1 is read
  // at index 3. This mask, and not aulViewControllers, decides which controllers hear the event.
  const UCHAR controllers = inst->aucCurrentMapEntry[3 * view];
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (!(controllers & (1u << c))) continue;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if ((ctl.pInterface->ulCapsH & GCO_H_SET_EVENT) && ctl.pInterface->SetEvent)
      ctl.pInterface->SetEvent(ctl.pvPrivate, c, kSetModeEventOrientation, value);
  }
  return TRUE;
}

BOOL bDALViewUsesBothControllers(DAL_INSTANCE* inst, ULONG view, const ULONG* controllerMask) {
  if (!inst || view >= DAL_MAX_VIEWS) return FALSE;
  // A caller may pass a mask to ask about an assignment the view does not hold yet; null means the
  // view's present one.
  const ULONG mask = controllerMask ? *controllerMask : inst->aulViewControllers[view];
  return (mask & 0x3) == 0x3 ? TRUE : FALSE;
}

// ---- the assignment a view-mode check borrows ----
// Both views' controller masks and the display masks of the controllers there are: a view's mask is kept
// whatever the number of controllers, so an assignment borrowed for a check is given back whole.
void vDALSaveAssignment(DAL_INSTANCE* inst, DAL_ASSIGNMENT* record) {
  if (!record) return;
  *record = DAL_ASSIGNMENT{};
  if (!inst) return;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) record->aulViewControllers[v] = inst->aulViewControllers[v];
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    record->aulDisplayMasks[c] = inst->aControllers[c].ulDisplayMask;
}

void vDALRestoreAssignment(DAL_INSTANCE* inst, const DAL_ASSIGNMENT* record) {
  if (!inst || !record) return;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) inst->aulViewControllers[v] = record->aulViewControllers[v];
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    inst->aControllers[c].ulDisplayMask = record->aulDisplayMasks[c];
    // The types are not part of the saved record; they are worked out again from the restored mask
    // so that the two agree.
    inst->aControllers[c].ulDisplayTypes = ulDALDisplayTypesOfMask(inst, record->aulDisplayMasks[c], 0);
  }
}

BOOL bDALAssignFreeController(DAL_INSTANCE* inst, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS) return FALSE;
  // A controller held by either view is not free. With view 0 holding controller 0, held is 0x1
  // and the search stops at controller 1.
  const ULONG held = inst->aulViewControllers[0] | inst->aulViewControllers[1];
  ULONG c = 0;
  while (c < inst->ulControllerCount && (held & (1u << c))) ++c;
  if (c >= inst->ulControllerCount) return FALSE;
  // Set before a display is found, so a FALSE from the end of this function leaves the controller
  // with the view. A caller that must leave no trace saves the assignment first.
  inst->aulViewControllers[view] |= 1u << c;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  ULONG driven = 0;
  // Includes the old mask of the controller just taken, so a display still recorded there is
  // passed over as well.
  for (ULONG k = 0; k < inst->ulControllerCount; ++k) driven |= inst->aControllers[k].ulDisplayMask;
  // Order of preference, with the panel first: if the LCD is already driven, a CRT is tried next,
  // and so on down the list.
  constexpr ULONG kOrder[] = {DAL_DISPLAY_LCD, DAL_DISPLAY_CRT, DAL_DISPLAY_TV, DAL_DISPLAY_DFP,
                              DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CV};
  for (ULONG type : kOrder) {
    const ULONG bit = ulDALFirstDisplayOfType(inst, type);
    // A zero bit means there is no display of that type. The first free one ends the search, so
    // the controller gets exactly one display.
    if (!bit || (driven & bit)) continue;
    ctl.ulDisplayMask = bit;
    ctl.ulDisplayTypes = type;
    const ULONG code = inst->ulEnabledViews >= 2 ? DAL_MESSAGE_TWO_VIEW_DISPLAYS : DAL_MESSAGE_DISPLAY_PROFILE;
    bMPPostMessage(inst->pvMiniport, 0, code, 0, nullptr);
    return TRUE;
  }
  return FALSE;
}

}  // extern "C"
