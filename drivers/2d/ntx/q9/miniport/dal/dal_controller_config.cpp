// Controller configuration: validating and applying the 76-byte records that place each controller of a
// view on its desktop (size, position, second rectangle, displays, refresh, expansion, size limit), the
// record of a controller as it runs, and the display assignment check that only reports the modes.
#include "dal_controller_config.h"

#include <cstring>

#include "dal_adjustments.h"
#include "dal_display.h"
#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// The assignment request's record r, from the request's bytes; the reply's entry n, into the reply's bytes.
DAL_ASSIGNMENT_RECORD AssignmentRecord(const UCHAR* records, ULONG r) {
  // The bytes are copied out rather than cast, so the request buffer needs no particular
  // alignment. r is not checked here; the callers run it up to the count they were given.
  DAL_ASSIGNMENT_RECORD out;
  std::memcpy(&out, records + sizeof out * r, sizeof out);
  return out;
}
void PutAssignmentEntry(UCHAR* reply, ULONG n, const DAL_ASSIGNMENT_ENTRY& entry) {
  // Entry n lies n entry sizes past the start of aEntries, again copied so the reply needs no
  // alignment. The callers keep n below the room they worked out from the reply length.
  std::memcpy(reply + offsetof(DAL_ASSIGNMENT_REPLY, aEntries) + sizeof entry * n, &entry, sizeof entry);
}

constexpr ULONG kTypeBits = 0x7F;
// Added to a controller's type word when its record asks for expansion. The bit lies outside
// kTypeBits, so it cannot be mistaken for a display type.
constexpr ULONG kExpansionType = 0x20000000;

// The count is capped because callers use it to index fixed arrays of DAL_MAX_CONTROLLERS
// elements.
ULONG ControllerCount(const DAL_INSTANCE* inst) {
  return inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
}

// The controller adjustment kinds in row order, as capability word S announces them.
constexpr ULONG kAdjustmentKinds[DAL_CONTROLLER_ADJUSTMENT_ROWS] = {GCO_S_TEXT_CURSOR_BLINK, GCO_S_RMX, 0x80, 0x100};

// c indexes both the controller array and the interface's capability words, so it must be below
// the controller count. A controller without an interface offers no expansion.
bool OffersExpansion(const DAL_INSTANCE* inst, ULONG c) {
  const GCO_INTERFACE* gco = inst->aControllers[c].pInterface;
  return gco && (gco->aulControllerCaps[c] & DAL_CONTROLLER_CAP_EXPANSION);
}

// One controller with an allocated overlay is enough: the answer holds for the whole adapter, not
// for a view.
bool OverlayAllocated(const DAL_INSTANCE* inst) {
  for (ULONG c = 0; c < ControllerCount(inst); ++c)
    if (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED) return true;
  return false;
}

// An enabled view marked active by its display driver. The views are walked by their enabled mark, not
// by the count of enabled views: view 1 may run alone, and a disabled view keeps its old active mark.
bool ViewMarkedActive(const DAL_INSTANCE* inst) {
  for (const DAL_VIEW& v : inst->aViews)
    if ((v.ulFlags & DAL_VIEW_ENABLED) && (v.ulFlags & DAL_VIEW_ACTIVE)) return true;
  return false;
}

// Each condition counts only together with its own rule, so with neither rule set nothing is
// forbidden. The callers combine the answer with a comparison of old and new displays, which lets
// a request that switches nothing pass.
bool SwitchingForbidden(DAL_INSTANCE* inst, bool overlay, bool activeView) {
  return (overlay && bDALRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED)) ||
         (activeView && bDALRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFDDEXCLUSIVEMODE));
}

// The overlay restriction over the records' modes (record r: controller, display mask): per enabled view
// with that view's records when both views are enabled (the current object-map entry says which
// controllers each holds), else once.
bool OverlayAccepts(DAL_INSTANCE* inst, const ULONG* controllers, const ULONG* masks, ULONG count,
                    const DAL_MODE* modes) {
  const bool both = (inst->aViews[0].ulFlags & DAL_VIEW_ENABLED) && (inst->aViews[1].ulFlags & DAL_VIEW_ENABLED);
  const ULONG runs = both ? 2 : 1;
  for (ULONG k = 0; k < runs; ++k) {
    // Entry layout: per view {controller mask, one display byte per controller}.
    const ULONG held = both ? inst->aucCurrentMapEntry[3 * k] : 0xFF;
    // Each controller has 21 bytes: a 20-byte mode, then one byte of displays. Controller 1's mode
    // thus starts at byte 21 and its display byte is 41. A controller without a record, or held by
    // the other view, stays zero.
    UCHAR record[DAL_OVERLAY_CHECK_BYTES] = {};
    for (ULONG r = 0; r < count; ++r) {
      const ULONG c = controllers[r];
      if (c >= DAL_MAX_CONTROLLERS || !(held & (1u << c))) continue;
      // The two inputs are indexed differently: modes by controller, masks by record. Swapping the
      // indexes would go unnoticed as long as the records come in controller order.
      std::memcpy(record + 21 * c, &modes[c], sizeof(DAL_MODE));
      record[21 * c + 20] = static_cast<UCHAR>(masks[r]);
    }
    // One refused view refuses the whole set.
    if (!bDALCheckOverlayModes(inst, record)) return false;
  }
  return true;
}

// The mode a record asks for: the view's depth, the record's size and refresh.
DAL_MODE RequestedMode(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_CONFIG& r) {
  // A record carries no colour depth, so the depth comes from the mode the view is using.
  DAL_MODE mode{0, r.ulWidth, r.ulHeight, inst->aViews[view].ModeInUse.ulBitsPerPixel, r.ulRefreshRate};
  ULONG index = 0;
  // Under the rule the table entry adds just its wide-aspect flag. A mode the table lacks is
  // returned as asked; refusing it is left to the later checks.
  if (bDALRule(inst, DALRULE_WADSUPPORT) && bDALFindMode(inst, &mode, &index))
    mode.ulFlags |= pDALModeTable(inst)[index].Mode.ulFlags & DALMODE_WIDE_ASPECT;
  return mode;
}

// Signed geometry of a record inside the view's desktop (w x h).
bool GeometryFits(const DAL_CONTROLLER_CONFIG& r, LONGLONG w, LONGLONG h) {
  const LONGLONG left = r.alSecondRect[0], top = r.alSecondRect[1], right = r.alSecondRect[2],
                 bottom = r.alSecondRect[3];
  // Everything is widened to 64 bits before it is added, so a huge width cannot wrap round and
  // seem to fit. On a 1920x1080 desktop a 1280x720 record at (640,360) ends exactly at 1920 and
  // 1080 and fits; at x = 641 it would end at 1921 and is refused.
  const LONGLONG x = r.lX, y = r.lY, width = r.ulWidth, height = r.ulHeight;
  if (left < 0 || top < 0 || right > w || bottom > h || x < 0 || y < 0 || x + width > w || y + height > h)
    return false;
  // Four zeros mean that no second rectangle was given. Any other one must contain the record's
  // own rectangle: {0,0,1280,1024} holds 1024x768 at (256,256), as 256+1024 = 1280 and 256+768 =
  // 1024, but not at (257,256).
  if (left || top || right || bottom) {
    if (bottom - top < height || right - left < width || x < left || y < top || y + height > bottom ||
        x + width > right)
      return false;
  }
  return true;
}

// A controller switched off as a disabled view switches its controllers off: no mode, and no longer a
// holder of a dynamic mode.
// The power state a disabled second controller leaves behind is applied again.
void ReapplyPowerState(DAL_INSTANCE* inst) {
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  // With one state or none there is nothing to switch between.
  if (pf.ulStateCount <= 1) return;
  // The current state is read into a local record and requested again as it is.
  DAL_POWER_STATE_RECORD record = DALCurrentPowerRecord(&pf);
  ulDALPowerStateRequest(inst, &record);
}

// Controllers of the view left dark are switched off and given up by the view (unless it would hold
// none); the second controller going dark re-applies the power state. A configuration keeps the power
// conditions and tells a large desktop's display driver.
void GiveUpDarkControllers(DAL_INSTANCE* inst, ULONG view, bool configuration, bool* powerChanged) {
  const ULONG controllers = ControllerCount(inst);
  for (ULONG c = 0; c < controllers; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    // Two kinds are passed over: controllers the view does not hold, and those still active.
    if (!(inst->aulViewControllers[view] & (1u << c)) || (ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    vDALSwitchControllerOff(inst, c);
    // The rest is taken from the mask as it stands now, not as it was before the loop. With 0x3
    // held and both dark, controller 0 is given up (mask 0x2); for controller 1 the rest is then
    // 0, so it is switched off but stays with the view.
    const ULONG rest = inst->aulViewControllers[view] & ~(1u << c);
    if (rest) {
      inst->aulViewControllers[view] = rest;
      ctl.ulFlags &= ~DAL_CONTROLLER_ASSIGNED;
    }
    // A mapping request (configuration false) meets the conditions at once. A configuration must
    // find neither the keep flag of the clock boost nor a power request in progress.
    const bool conditions = !configuration || (!(inst->ulClockBoostFlags & DAL_CLOCK_BOOST_KEEP) &&
                                               !(inst->ulStateFlags & DAL_STATE_POWER_REQUEST));
    if (c == 1 && (inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE) && conditions) {
      ReapplyPowerState(inst);
      // When the re-applied state leaves the changed flag clear, the finding from the earlier
      // programming is withdrawn, and the caller then posts no power message.
      if (configuration && !(inst->ulStateFlags & DAL_STATE_POWER_CHANGED)) *powerChanged = false;
    }
    // This is told only for a single enabled view on an adapter with more than one controller,
    // while that view's mode is still a large desktop.
    if (configuration && inst->ulEnabledViews == 1 && controllers > 1 &&
        (inst->aViews[view].ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP))
      bMPPostMessage(inst->pvMiniport, view, DAL_MESSAGE_LARGE_DESKTOP_OFF, 0, nullptr);
  }
}

bool ControllerNotifiesOnOff(DAL_INSTANCE* inst) {
  if (!inst->ulControllerCount) return false;
  // Controller 0's interface answers for the whole adapter. Both the function and its capability
  // bit must be present.
  const GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  return gco && gco->NotifyDisplaysOnOff && (gco->ulCapsP & GCO_P_DISPLAYS_ON_OFF);
}

// The start address of a controller placed at (x, y) of the view's surface.
ULONG StartAddress(DAL_INSTANCE* inst, ULONG view, ULONG c, const DAL_CONTROLLER_CONFIG& r, const DAL_MODE& mode) {
  const DAL_VIEW& v = inst->aViews[view];
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  // Such a controller is positioned through its window instead, so the start address is that of
  // the surface and x and y do not enter it.
  if (gco->ulCapsH & GCO_H_SET_CRTC_WINDOW) return v.ulSurfaceOffset;
  // Zeroed first, so the tile sizes are 0 when the interface cannot report them.
  GCO_DISPLAY_SURFACE_INFO record{};
  if (gco->GetDisplayOffset) gco->GetDisplayOffset(ctl.pvPrivate, c, &record);
  // A record without a size arrives with an empty mode. Its depth is 0, and so is its linear
  // offset.
  const ULONG bytes = mode.ulBitsPerPixel / 8;
  const ULONG x = static_cast<ULONG>(r.lX), y = static_cast<ULONG>(r.lY);
  ULONG offset;
  // An oriented view's surface is addressed in tiles, otherwise in lines. The pitch counts pixels
  // in the linear form: with pitch 2048 and 4 bytes per pixel, (100,2) gives (2048*2+100)*4 =
  // 16784. vDALGetControllerConfig turns this back into a position.
  if ((v.ulFlags & DAL_VIEW_ORIENTED) && r.ulDisplayMask)
    offset = ulDALTiledOffset(x, y, bytes, v.ulPitch, record.ulTileWidth, record.ulTileHeight);
  else
    offset = (v.ulPitch * y + x) * bytes;
  if (v.ModeInUse.ulBitsPerPixel == 24) offset -= offset % 24;
  return v.ulSurfaceOffset + offset;
}

// The closing steps every set runs, whatever the validation said: the profile notice is offered through
// the message filter, which posts it to view 0 only while a profile update is pending.
void OfferConfigurationNotice(DAL_INSTANCE* inst, ULONG view) {
  ulDALPostMessage(inst, view, DAL_MESSAGE_CONFIGURATION, nullptr, 0);
  // The set may have changed what the staged selections were checked against, so they are checked
  // again here, and all are dropped if they no longer hold.
  if (!bDALValidateStagedSelections(inst)) vDALDropStagedSelections(inst);
}

// What the mapping requests prepare: each controller's requested mode, new display mask and change flags.
constexpr ULONG kChangeViewMode = 0x4, kChangeRefresh = 0x8;
// The arrays are indexed by controller, not by record; named has one bit per controller that takes
// part. PrepareMapping leaves timings zeroed; they are filled by the timing selection, which runs
// only when some controller has a change flag.
struct MappingPlan {
  DAL_MODE requested[DAL_MAX_CONTROLLERS];
  ULONG newMasks[DAL_MAX_CONTROLLERS];
  ULONG change[DAL_MAX_CONTROLLERS];
  ULONG named;
  DAL_TIMING_CANDIDATE timings[DAL_MAX_CONTROLLERS];
};

void PrepareMapping(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_DETAILS* records, ULONG count,
                    MappingPlan* plan) {
  *plan = MappingPlan{};
  // The plan is built from the records and the present state without changing the instance, so
  // validation and the set can each build their own. Active controllers start from the mode they
  // run.
  const ULONG controllers = ControllerCount(inst);
  for (ULONG c = 0; c < controllers; ++c)
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) plan->requested[c] = inst->aControllers[c].CurrentMode;
  // A lone record still has to fit beside the other controller. If that one is active it joins the
  // plan with its present displays: a record for controller 0 while controller 1 runs gives named
  // = 0x3. It gets no change flag, so it is not reprogrammed.
  if (count == 1) {
    for (ULONG c = 0; c < controllers; ++c) {
      if (c == records[0].ulController || !(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
      plan->newMasks[c] = inst->aControllers[c].ulDisplayMask;
      plan->named |= 1u << c;
    }
  }
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_DETAILS& rec = records[r];
    const ULONG c = rec.ulController;
    if (c >= controllers) continue;  // refused by the checks
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    plan->named |= 1u << c;
    // A controller marked for reprogramming counts with the mode last requested of it, not the one
    // it shows now.
    plan->requested[c] = (ctl.ulFlags & DAL_CONTROLLER_REPROGRAM) ? ctl.LastRequestedMode : ctl.CurrentMode;
    // The view's mode wins when both flags are set, and the record's refresh rate is then ignored.
    // With neither flag the controller is merely placed, and change stays 0.
    if (rec.ulRequestFlags & DAL_MAPPING_VIEW_MODE) {
      plan->requested[c] = inst->aViews[view].ModeInUse;
      plan->change[c] |= kChangeViewMode;
    } else if (rec.ulRequestFlags & DAL_MAPPING_REFRESH) {
      // Size and depth stay those chosen above; the refresh rate alone is replaced.
      plan->requested[c].ulRefreshRate = rec.ulRefreshRate;
      plan->change[c] |= kChangeRefresh;
    }
    plan->newMasks[c] = rec.ulDisplayMask;
  }
}

// The record's overlay brightness (when the overlay adjustments are set up) and its controller adjustment
// values (text-cursor blink; expansion where the controller offers it; 0 for the two unnamed kinds) lie
// within their ranges.
bool AdjustmentsInRange(const DAL_INSTANCE* inst, const DAL_CONTROLLER_CONFIG& rec) {
  const DAL_OVERLAY_ADJUSTMENT& brightness = inst->OverlayAdjustments.aKinds[0];
  // The value must be a multiple of the step counted from zero, not from the minimum: with a range
  // from -100 and a step of 25, -50 passes and -60 does not. A step of 0 is refused before the
  // division, and the 64-bit remainder avoids the overflow of the lowest LONG divided by -1.
  if ((brightness.ulFlags & DAL_OVADJ_PRESENT) &&
      (rec.lOverlayBrightness < brightness.lMinimum || rec.lOverlayBrightness > brightness.lMaximum ||
       !brightness.lStep || static_cast<LONGLONG>(rec.lOverlayBrightness) % brightness.lStep))
    return false;
  const DAL_CONTROLLER& ctl = inst->aControllers[rec.ulController];
  // Without an interface no kind is announced, so no row below is checked.
  const ULONG caps = ctl.pInterface ? ctl.pInterface->ulCapsS : 0;
  const LONG values[DAL_CONTROLLER_ADJUSTMENT_ROWS] = {
      static_cast<LONG>(rec.ulTextCursorBlink),
      OffersExpansion(inst, rec.ulController) ? static_cast<LONG>(rec.ulExpansion) : 0, 0, 0};
  // A row is judged only if the capability word announces it. The last two kinds are judged with
  // the value 0, so a range that leaves out 0 refuses the record.
  for (ULONG row = 0; row < DAL_CONTROLLER_ADJUSTMENT_ROWS; ++row)
    if ((caps & kAdjustmentKinds[row]) && !bDALValueInRange(&ctl.aAdjustRanges[row], values[row])) return false;
  return true;
}

// A large-desktop view remembers the refresh rate each controller runs at, to be saved with the mode.
void NoteRefreshOverride(DAL_INSTANCE* inst, ULONG view, ULONG c, ULONG refresh) {
  // A rate of 0 and one already noted are ignored, so the save flag is raised only for a rate that
  // is new.
  if (!(inst->aViews[view].ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP) || !refresh || c >= DAL_MAX_CONTROLLERS ||
      inst->aulRefreshOverrides[c] == refresh)
    return;
  inst->aulRefreshOverrides[c] = refresh;
  inst->ulSaveFlags |= DAL_SAVE_REFRESH_OVERRIDES;
}

// Decides whether timings are selected at all. Without a change the mapping requests just move
// controllers about.
bool AnyChange(const MappingPlan& plan) {
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
    if (plan.change[c]) return true;
  return false;
}

}  // namespace

extern "C" {

// Most failures are kept in result while the checks go on, so a later one can replace an earlier
// one. A forbidden switch turns BAD_PARAMETER into TYPE_CONFLICT and ends the record loop, and a
// refusal by the overlay check returns BAD_PARAMETER whatever was found before. Nothing is
// programmed here, and ulDALSetControllerConfig relies on every index being checked.
ULONG ulDALValidateControllerConfig(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_CONFIG* records,
                                    ULONG count) {
  if (!inst || view >= DAL_MAX_VIEWS || !records) return DAL_RESULT_BAD_PARAMETER;
  // These records are not accepted in this state. The mapping requests further down have a path of
  // their own for it.
  if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG controllers = ControllerCount(inst);
  if (count == 0 || count > controllers) return DAL_RESULT_BAD_PARAMETER;

  // The displays each controller would drive: the records' masks, the others' present ones.
  ULONG named = 0;
  // Indexed by controller, with 0 for one that is neither named nor active.
  ULONG newMasks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const ULONG c = records[r].ulController;
    if (c >= controllers) return DAL_RESULT_BAD_PARAMETER;
    // A controller named twice: the second record would silently override the first.
    if (named & (1u << c)) return DAL_RESULT_BAD_PARAMETER;
    named |= 1u << c;
    newMasks[c] = records[r].ulDisplayMask;
  }
  ULONG oldMasks[DAL_MAX_CONTROLLERS] = {};
  ULONG expansionState = 0;
  for (ULONG c = 0; c < controllers; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    // An inactive controller counts as driving nothing, whatever mask it still holds.
    if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    oldMasks[c] = ctl.ulDisplayMask;
    if (!(named & (1u << c))) newMasks[c] = ctl.ulDisplayMask;
    if (OffersExpansion(inst, c) && (ctl.ulFlags & DAL_CONTROLLER_EXPANSION)) expansionState = 1;
  }
  const bool overlay = OverlayAllocated(inst);
  // One bit per registered display: three displays give 0x7. A count of 32 or more is handled
  // apart, since shifting a 32-bit value by 32 is undefined.
  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;

  ULONG result = DAL_RESULT_OK;
  // Masks naming unregistered displays are kept away from the display check. The record loop below
  // refuses them with the same result.
  bool masksKnown = true;
  for (ULONG r = 0; r < count; ++r)
    if (records[r].ulDisplayMask & ~registered) masksKnown = false;
  if (masksKnown && !bDALValidateControllerDisplays(inst, newMasks)) result = DAL_RESULT_BAD_PARAMETER;

  DAL_MODE modes[DAL_MAX_CONTROLLERS] = {};
  ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_CONFIG& rec = records[r];
    const ULONG c = rec.ulController;
    modes[c] = RequestedMode(inst, view, rec);
    masks[c] = rec.ulDisplayMask;
    // Unregistered bits are stripped before the lookup, because this loop runs before such a
    // record is refused.
    types[c] = ulDALDisplayTypesOfMask(inst, rec.ulDisplayMask & registered, 0) & kTypeBits;
    if (rec.ulExpansion) types[c] |= kExpansionType;
  }
  const bool activeView = ViewMarkedActive(inst);
  const DAL_MODE& viewMode = inst->aViews[view].ModeInUse;

  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_CONFIG& rec = records[r];
    const ULONG c = rec.ulController;
    if (bDALHeldByOtherView(inst, c, view)) result = DAL_RESULT_BAD_PARAMETER;
    if (rec.ulDisplayMask & ~registered) {
      result = DAL_RESULT_BAD_PARAMETER;
      // Nothing after this point can be judged for displays that do not exist, so the remaining
      // records are skipped.
      break;
    }
    if (rec.ulExpansion && !OffersExpansion(inst, c)) result = DAL_RESULT_BAD_PARAMETER;
    // A record larger than the desktop is refused without a trial. One without displays is not
    // tried either, so its position goes unchecked: the controller will show nothing.
    if (rec.ulWidth > viewMode.ulWidth || rec.ulHeight > viewMode.ulHeight) {
      result = DAL_RESULT_BAD_PARAMETER;
    } else if (rec.ulDisplayMask) {
      // Every record gets fresh copies, so whatever the call writes into them reaches neither the
      // next trial nor the overlay check. Each trial judges all the named controllers together.
      DAL_MODE trial[DAL_MAX_CONTROLLERS] = {modes[0], modes[1]};
      ULONG trialTypes[DAL_MAX_CONTROLLERS] = {types[0], types[1]};
      if (!bDALValidateControllerModes(inst, trial, named, trialTypes, masks) ||
          !GeometryFits(rec, viewMode.ulWidth, viewMode.ulHeight))
        result = DAL_RESULT_BAD_PARAMETER;
    }
    if (!AdjustmentsInRange(inst, rec)) result = DAL_RESULT_BAD_PARAMETER;
    // While switching is forbidden a record must keep both its displays and the expansion state.
    if (SwitchingForbidden(inst, overlay, activeView) &&
        (rec.ulDisplayMask != oldMasks[c] ||
         (OffersExpansion(inst, c) && (rec.ulExpansion ? 1u : 0u) != expansionState))) {
      result = DAL_RESULT_TYPE_CONFLICT;
      break;
    }
  }
  ULONG named2[DAL_MAX_CONTROLLERS] = {}, recordMasks[DAL_MAX_CONTROLLERS] = {};
  // The controllers and masks are handed over in record order, the modes by controller, as
  // OverlayAccepts expects them.
  for (ULONG r = 0; r < count; ++r) named2[r] = records[r].ulController, recordMasks[r] = records[r].ulDisplayMask;
  if (!OverlayAccepts(inst, named2, recordMasks, count, modes)) return DAL_RESULT_BAD_PARAMETER;
  return result;
}

// Works in two passes over the records. The first takes the controllers into the view, finds those
// that differ and releases them; the second stores the new placement and programs them. After that
// come the selection record, the controllers left dark, the BIOS state, the power message and the
// closing notice. The dark controllers must be dealt with before the power message, because doing
// so can withdraw it.
ULONG ulDALSetControllerConfig(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_CONFIG* records, ULONG count) {
  if (!inst || view >= DAL_MAX_VIEWS || !records) return DAL_RESULT_BAD_PARAMETER;
  if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) return DAL_RESULT_NOT_SUPPORTED;
  // The passes below index controllers and use their interfaces without checks of their own, so
  // nothing may be touched until this has succeeded.
  const ULONG result = ulDALValidateControllerConfig(inst, view, records, count);
  if (result != DAL_RESULT_OK) {
    OfferConfigurationNotice(inst, view);
    return result;
  }
  DAL_VIEW& v = inst->aViews[view];

  // Which controllers change; those are released now and programmed below.
  ULONG changed = 0, activeChanged = 0;
  ULONG litNow[DAL_MAX_CONTROLLERS] = {}, litAfter[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_CONFIG& rec = records[r];
    const ULONG c = rec.ulController;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    // The view takes the controller even if nothing about it differs. One that ends up dark is
    // given up again at the end.
    inst->aulViewControllers[view] |= 1u << c;
    ctl.ulFlags |= DAL_CONTROLLER_ASSIGNED;
    if (r < DAL_MAX_CONTROLLERS) {
      litNow[r] = ctl.ulDisplayMask;
      litAfter[r] = rec.ulDisplayMask;
    }
    // Both sides are reduced to yes or no first, since the flag bit and the record's value need
    // not be the same number.
    const bool expansionDiffers = ((ctl.ulFlags & DAL_CONTROLLER_EXPANSION) != 0) != (rec.ulExpansion != 0);
    // Just these fields decide on a new mode set. The size limit, the second rectangle and the
    // adjustments are left out: the second pass stores them without one. The force flag counts as
    // a difference even when all else is equal.
    const bool differs = ctl.CurrentMode.ulWidth != rec.ulWidth || ctl.CurrentMode.ulHeight != rec.ulHeight ||
                         ctl.CurrentMode.ulRefreshRate != rec.ulRefreshRate ||
                         ctl.aulFirstRect[0] != static_cast<ULONG>(rec.lX) ||
                         ctl.aulFirstRect[1] != static_cast<ULONG>(rec.lY) || ctl.ulDisplayMask != rec.ulDisplayMask ||
                         expansionDiffers || (rec.ulRequestFlags & DAL_CONFIG_FORCE);
    if (!differs) continue;
    changed |= 1u << c;
    if (expansionDiffers) ctl.ulModeSetChange |= 0x1;
    if (ctl.ulFlags & DAL_CONTROLLER_ACTIVE) activeChanged++;
    // The comparison, the old mask and the active flag are read above, before the release can
    // alter them. All changed controllers are released in this pass, before the first is
    // programmed.
    vDALReleaseController(inst, c);
  }
  // The view's desktop stays what it is: the mode in use is kept as the previous mode too (taking the
  // previous mode back as the mode in use would shrink the desktop the records were just checked against).
  v.PreviousMode = v.ModeInUse;
  if (activeChanged > 1) inst->ulStateFlags |= DAL_STATE_MULTI_CONTROLLER_SET;

  // The notice comes in a pair, 0 here before the programming and 1 after it, and is left out when
  // the displays stay the same.
  const bool notify = ControllerNotifiesOnOff(inst) && std::memcmp(litNow, litAfter, sizeof litNow) != 0;
  if (notify) vDALNotifyDisplaysOnOff(inst, 0, litNow, litAfter);

  bool powerChanged = false, report = false;
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_CONFIG& rec = records[r];
    const ULONG c = rec.ulController;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    GCO_INTERFACE* gco = ctl.pInterface;
    DAL_MODE mode{};
    // Without both a width and a height the mode stays all zero, which leaves the first rectangle
    // empty as well.
    if (rec.ulWidth && rec.ulHeight) {
      mode = DAL_MODE{v.ModeInUse.ulFlags & 0xA00, rec.ulWidth, rec.ulHeight, v.ModeInUse.ulBitsPerPixel,
                      rec.ulRefreshRate};
      ULONG index = 0;
      // The table entry supplies flags that the record cannot express. A mode not found goes on
      // without them.
      if (bDALFindMode(inst, &mode, &index)) {
        const ULONG entryFlags = pDALModeTable(inst)[index].Mode.ulFlags;
        mode.ulFlags |= entryFlags & (DALMODE_INTERLACED | DALMODE_DRIVER_ATTRIBUTE_4000);
        if (bDALRule(inst, DALRULE_WADSUPPORT)) mode.ulFlags |= entryFlags & DALMODE_WIDE_ASPECT;
      }
    }
    if (rec.ulSizeLimit) {
      // The limit is the record's own size. When it is lifted the old numbers stay behind, and the
      // flag alone says whether they count.
      ctl.ulSizeLimitWidth = rec.ulWidth;
      ctl.ulSizeLimitHeight = rec.ulHeight;
      ctl.ulFlags |= DAL_CONTROLLER_SIZE_LIMIT;
    } else {
      ctl.ulFlags &= ~DAL_CONTROLLER_SIZE_LIMIT;
    }
    const ULONG x = static_cast<ULONG>(rec.lX), y = static_cast<ULONG>(rec.lY);
    // Stored as edges, not as a size: 800x600 at (100,50) becomes {100,50,900,650}. The next set
    // compares its position with the first two.
    const ULONG first[4] = {x, y, x + mode.ulWidth, y + mode.ulHeight};
    std::memcpy(ctl.aulFirstRect, first, sizeof first);
    // The rectangle counts only if it is not all zero and the record has a size. Otherwise the old
    // one is wiped, so that later reads do not report it.
    const bool second = (rec.alSecondRect[0] || rec.alSecondRect[1] || rec.alSecondRect[2] || rec.alSecondRect[3]) &&
                        (rec.ulWidth || rec.ulHeight);
    if (second) {
      for (ULONG k = 0; k < 4; ++k) ctl.aulSecondRect[k] = static_cast<ULONG>(rec.alSecondRect[k]);
      ctl.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
    } else {
      std::memset(ctl.aulSecondRect, 0, sizeof ctl.aulSecondRect);
      ctl.ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
    }
    // The source is the view's whole desktop, of which the controller may show a part.
    ctl.ulSourceWidth = v.ModeInUse.ulWidth;
    ctl.ulSourceHeight = v.ModeInUse.ulHeight;
    ctl.ulPitch = v.ulPitch;
    ctl.ulSurfaceOffset = v.ulSurfaceOffset;

    const bool isChanged = (changed & (1u << c)) != 0;
    const ULONG start = StartAddress(inst, view, c, rec, mode);
    // Position is part of the comparison in the first pass, so an unchanged controller is written
    // the place it already has on record, without a mode set. The window is used where the
    // interface has one, otherwise the start address.
    if (!isChanged) {
      if (gco->ulCapsH & GCO_H_SET_CRTC_WINDOW) {
        if (gco->SetCrtcWindow) gco->SetCrtcWindow(ctl.pvPrivate, c, x, y);
        ctl.aulWindow[0] = x;
        ctl.aulWindow[1] = y;
      } else if ((gco->ulCapsS & GCO_S_SET_DISPLAY_OFFSET) && gco->SetDisplayOffset) {
        gco->SetDisplayOffset(ctl.pvPrivate, c, start);
        // An oriented view also needs the line y in the offset control, besides the start address.
        if ((v.ulFlags & DAL_VIEW_ORIENTED) && (gco->ulCapsH & GCO_H_OFFSET_CONTROL) && gco->SetOffsetControl) {
          gco->SetOffsetControl(ctl.pvPrivate, c, y);
          ctl.ulOffsetValue = y;
        }
      }
    }

    // The overlay brightness and the controller adjustments the record carries.
    if (inst->OverlayAdjustments.aKinds[0].ulFlags & DAL_OVADJ_PRESENT) vDALApplyOverlayAdjustment(inst, c, 0, rec.lOverlayBrightness);
    LONG values[DAL_CONTROLLER_ADJUSTMENT_ROWS];
    // Starting from the present values keeps the rows that the record does not carry or the
    // controller does not announce.
    std::memcpy(values, ctl.alAdjustValues, sizeof values);
    if (gco->ulCapsS & kAdjustmentKinds[0]) values[0] = static_cast<LONG>(rec.ulTextCursorBlink);
    if ((gco->ulCapsS & kAdjustmentKinds[1]) && OffersExpansion(inst, c)) values[1] = rec.ulExpansion ? 1 : 0;
    vDALSetControllerAdjustments(inst, c, values);

    // Cleared for each record, so that the test after the programming sees this controller's
    // effect alone. powerChanged gathers the answers over all records.
    inst->ulStateFlags &= ~DAL_STATE_POWER_CHANGED;
    if (isChanged) {
      // The flag is set for the length of this one programming call and must not outlast it.
      ctl.ulFlags |= DAL_CONTROLLER_EVENTS;
      vDALProgramController(inst, c, &mode, rec.ulDisplayMask, start, v.ulPitch);
      if (inst->ulStateFlags & DAL_STATE_POWER_CHANGED) powerChanged = true;
      ctl.ulFlags &= ~DAL_CONTROLLER_EVENTS;
      // Cleared after the first controller has been programmed, so the mark does not cover the
      // ones that follow.
      inst->ulStateFlags &= ~DAL_STATE_MULTI_CONTROLLER_SET;
    }
    NoteRefreshOverride(inst, view, c, mode.ulRefreshRate);
    if (rec.ulRequestFlags & DAL_CONFIG_REPORT) report = true;
  }
  if (notify) vDALNotifyDisplaysOnOff(inst, 1, litNow, litAfter);

  // The selection as it now stands; no display is dropped.
  ulDALRecordSelection(inst, 0, 0, DAL_RECORD_SHARED_DAC_EXCLUSIVE);

  // May clear powerChanged, and so has to come before the test of it below.
  GiveUpDarkControllers(inst, view, true, &powerChanged);
  if (changed) vDALUpdateBiosDisplayState(inst, FALSE, report ? TRUE : FALSE);
  if (powerChanged) {
    // The flag is consumed here even when the rule suppresses the message.
    inst->ulStateFlags &= ~DAL_STATE_POWER_CHANGED;
    if (!bDALRule(inst, DALRULE_DISABLEQUELLARMESSAGES))
      ulDALPostPowerMessage(inst, view,
                            inst->PowerFeature.ulVersion >= 3 ? DAL_MESSAGE_POWER_STATE_V3 : DAL_MESSAGE_POWER_STATE);
  }
  OfferConfigurationNotice(inst, view);
  return DAL_RESULT_OK;
}

// Despite being a query this is not free of side effects: a position read back from the controller
// is stored in its first rectangle. With a bad argument it returns and leaves *out untouched.
void vDALGetControllerConfig(DAL_INSTANCE* inst, ULONG view, ULONG c, DAL_CONTROLLER_CONFIG* out) {
  if (!inst || !out || view >= DAL_MAX_VIEWS || c >= ControllerCount(inst)) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  *out = DAL_CONTROLLER_CONFIG{};
  out->ulSize = sizeof(DAL_CONTROLLER_CONFIG);
  out->ulController = c;
  out->ulWidth = ctl.CurrentMode.ulWidth;
  out->ulHeight = ctl.CurrentMode.ulHeight;
  out->ulRefreshRate = ctl.CurrentMode.ulRefreshRate;
  if (ctl.ulFlags & DAL_CONTROLLER_SECOND_RECT)
    for (ULONG k = 0; k < 4; ++k) out->alSecondRect[k] = static_cast<LONG>(ctl.aulSecondRect[k]);
  if (ctl.ulFlags & DAL_CONTROLLER_SIZE_LIMIT) out->ulSizeLimit = 1;
  // Reported on three conditions: the interface announces the adjustment, the controller offers
  // expansion, and it is switched on.
  if (gco && (gco->ulCapsS & GCO_S_RMX) && OffersExpansion(inst, c) && (ctl.ulFlags & DAL_CONTROLLER_EXPANSION))
    out->ulExpansion = 1;
  out->ulDisplayMask = ctl.ulDisplayMask;
  const DAL_OVERLAY_ADJUSTMENT& brightness = inst->OverlayAdjustments.aKinds[0];
  // With bit 0x2 set there is a value for each combination of display types, and the type bits
  // themselves are the index. Otherwise entry 0 serves them all.
  if (brightness.ulFlags & 0x1)
    out->lOverlayBrightness =
        inst->OverlayAdjustments.alValues[0][(brightness.ulFlags & 0x2) ? ctl.ulDisplayTypes & DAL_DISPLAY_TYPES : 0];
  if (gco && (gco->ulCapsS & kAdjustmentKinds[0])) out->ulTextCursorBlink = static_cast<ULONG>(ctl.alAdjustValues[0]);

  // Zeroed, so that an interface without the call yields no base, no tile sizes and no status
  // bits.
  GCO_DISPLAY_SURFACE_INFO record{};
  if (gco && gco->GetDisplayOffset) gco->GetDisplayOffset(ctl.pvPrivate, c, &record);
  ULONG x = 0, y = 0;
  // An inactive controller, or one of a view marked active by its display driver, reports (0,0),
  // and its stored rectangle is left alone.
  if ((ctl.ulFlags & DAL_CONTROLLER_ACTIVE) && !(inst->aViews[view].ulFlags & DAL_VIEW_ACTIVE)) {
    if (ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE) {
      x = y = 0;
    } else if (gco && (gco->ulCapsH & GCO_H_GET_CRTC_WINDOW) && gco->GetCrtcWindow) {
      gco->GetCrtcWindow(ctl.pvPrivate, c, &x, &y);
    } else {
      const ULONG bytes = ctl.CurrentMode.ulBitsPerPixel / 8;
      // The reverse of StartAddress: what remains after taking off the surface's offset is the
      // controller's place within it.
      const ULONG offset = record.ulBase - ctl.ulSurfaceOffset;
      if (inst->aViews[view].ulFlags & DAL_VIEW_ORIENTED) {
        vDALTiledPosition(offset, bytes, record.ulTileWidth, ctl.ulPitch, record.ulTileHeight,
                          &x, &y);
      } else if (bytes && ctl.ulPitch) {
        const ULONG p = offset / bytes;
        x = p % ctl.ulPitch;
        y = p / ctl.ulPitch;
      }
    }
    // The next ulDALSetControllerConfig compares its records with this rectangle, so reading the
    // configuration also refreshes what counts as a change of position.
    const ULONG first[4] = {x, y, x + out->ulWidth, y + out->ulHeight};
    std::memcpy(ctl.aulFirstRect, first, sizeof first);
  }
  out->lX = static_cast<LONG>(x);
  out->lY = static_cast<LONG>(y);
  ULONG status = 0;
  if (gco && (gco->ulCapsS & GCO_S_CONTROLLER_STATE) && gco->GetControllerState &&
      gco->GetControllerState(ctl.pvPrivate, 1, c))
    status |= DAL_CONFIG_STATUS_STATE;
  if (record.ulFlags & GCO_SURFACE_GENERAL_BIT1) status |= DAL_CONFIG_STATUS_GENERAL_BIT1;
  if (record.ulFlags & GCO_SURFACE_GENERAL_BIT0) status |= DAL_CONFIG_STATUS_GENERAL_BIT0;
  if (ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE) status |= DAL_CONFIG_STATUS_VIDEO_MODE;
  out->ulStatusFlags = status;
}

// Answers which mode each named controller would run with the displays given, without assigning or
// programming anything. Failures up to the mode search return with the reply and *written
// untouched; from the search on the reply is filled in, even when the result is an error.
ULONG ulDALCheckControllerDisplays(DAL_INSTANCE* inst, ULONG view, const UCHAR* records, ULONG count, UCHAR* reply,
                                   ULONG replyLength, PULONG written) {
  if (!inst || view >= DAL_MAX_VIEWS || !reply || replyLength < 4) return DAL_RESULT_BAD_PARAMETER;
  const ULONG controllers = ControllerCount(inst);
  const ULONG room = (replyLength - offsetof(DAL_ASSIGNMENT_REPLY, aEntries)) / sizeof(DAL_ASSIGNMENT_ENTRY);
  const bool activeView = ViewMarkedActive(inst);
  // Brought up to date before the mode search further down depends on it.
  vDALRefreshModeValidity(inst);

  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;
  ULONG order[DAL_MAX_CONTROLLERS] = {};  // the records' controllers, in record order
  ULONG newMasks[DAL_MAX_CONTROLLERS] = {}, named = 0;
  ULONG used = 0;
  for (ULONG r = 0; r < count; ++r) {
    const DAL_ASSIGNMENT_RECORD record = AssignmentRecord(records, r);
    const ULONG c = record.ulController, mask = record.ulDisplayMask;
    // A controller named twice would be checked with one mask and reported with another.
    if (c >= controllers || (mask & ~registered) || (named & (1u << c)) || used >= DAL_MAX_CONTROLLERS)
      return DAL_RESULT_BAD_PARAMETER;
    newMasks[c] = mask;
    named |= 1u << c;
    order[used++] = c;
  }
  ULONG oldMasks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < controllers; ++c)
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) oldMasks[c] = inst->aControllers[c].ulDisplayMask;
  const bool overlay = OverlayAllocated(inst);
  // Only the records' masks are judged. Unlike in ulDALValidateControllerConfig, an active
  // controller that no record names counts here as driving nothing.
  if (!bDALValidateControllerDisplays(inst, newMasks)) return DAL_RESULT_BAD_PARAMETER;

  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  ULONG types[DAL_MAX_CONTROLLERS] = {};
  for (ULONG k = 0; k < used; ++k) {
    const ULONG c = order[k];
    // The mode comes from the view that holds the controller, view 0 being asked first. A
    // controller held by neither is judged with the request's view.
    const ULONG holder = (inst->aulViewControllers[0] & (1u << c))   ? 0
                         : (inst->aulViewControllers[1] & (1u << c)) ? 1
                                                                     : view;
    requested[c] = inst->aViews[holder].ModeInUse;
    types[c] = ulDALDisplayTypesOfMask(inst, newMasks[c], 0) & kTypeBits;
    // Applies only when a record names controller 0; its displays must then include an LCD.
    if (c == 0 && bDALRule(inst, DALRULE_LCDENABLEDONPRIMARYCONTROLLER) && !(types[0] & DAL_DISPLAY_LCD))
      return DAL_RESULT_BAD_PARAMETER;
    if (SwitchingForbidden(inst, overlay, activeView) && oldMasks[c] != newMasks[c]) return DAL_RESULT_TYPE_CONFLICT;
    // A large-desktop mode spans both controllers, so each is asked for its half. The axis of the
    // split is not needed here.
    if (requested[c].ulFlags & DALMODE_LARGE_DESKTOP) {
      ULONG axis = 0;
      bDALFindHalfMode(inst, &requested[c], &axis);
    }
  }
  const bool found =
      bDALFindControllerModes(inst, requested, chosen, named, types, newMasks, 0) != FALSE;
  // The entries follow the controllers' index order, whatever order the records named them in.
  ULONG entries = 0;
  for (ULONG c = 0; c < controllers && entries < room; ++c) {
    if (!(named & (1u << c))) continue;
    // When no modes were found the entries are still written, with zeros for size and refresh, so
    // the caller sees which controllers were judged.
    const DAL_ASSIGNMENT_ENTRY entry{sizeof entry, c, found ? chosen[c].ulWidth : 0, found ? chosen[c].ulHeight : 0,
                                     found ? chosen[c].ulRefreshRate : 0, 0};
    PutAssignmentEntry(reply, entries++, entry);
  }
  // The size covers the entries really written, which can be fewer than the records if the reply
  // is short.
  const ULONG size = DAL_ASSIGNMENT_REPLY_BYTES(entries);
  std::memcpy(reply, &size, sizeof size);
  *written = size;
  if (!found) return DAL_RESULT_NOT_SUPPORTED;

  // The overlay restriction on the modes found, per enabled view when both are.
  const bool both = (inst->aViews[0].ulFlags & DAL_VIEW_ENABLED) && (inst->aViews[1].ulFlags & DAL_VIEW_ENABLED);
  for (ULONG k = 0; k < (both ? 2u : 1u); ++k) {
    // With both views enabled each is judged with the controllers it holds, otherwise all named
    // ones are judged at once.
    const ULONG held = both ? inst->aulViewControllers[k] : named;
    UCHAR record[DAL_OVERLAY_CHECK_BYTES] = {};
    for (ULONG c = 0; c < controllers; ++c) {
      if (!(held & named & (1u << c))) continue;
      std::memcpy(record + 21 * c, &chosen[c], sizeof(DAL_MODE));
      record[21 * c + 20] = static_cast<UCHAR>(newMasks[c]);
    }
    if (!bDALCheckOverlayModes(inst, record)) return DAL_RESULT_BAD_PARAMETER;
  }
  return DAL_RESULT_OK;
}

// The search starts at *position and leaves the index of the entry found there, not the one after
// it, so a caller must add one to go on or it gets the same mode again. At the end *position
// becomes the number of entries and the result is BAD_INDEX.
ULONG ulDALEnumNextControllerMode(DAL_INSTANCE* inst, PULONG position, UCHAR* reply, ULONG c, ULONG mask) {
  if (!inst || !position || !reply || c >= ControllerCount(inst)) return DAL_RESULT_BAD_INDEX;
  // Written before the search, so a failed call leaves an empty record with a valid size word.
  const ULONG empty[6] = {DAL_ENUM_MODE_REPLY_BYTES, 0, 0, 0, 0, 0};
  std::memcpy(reply, empty, sizeof empty);
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG count = inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
  // Only modes of the depth the controller runs now are listed.
  const ULONG depth = inst->aControllers[c].CurrentMode.ulBitsPerPixel;
  for (ULONG e = *position; table && e < count; ++e) {
    const DAL_MODE_ENTRY& entry = table[e];
    // The entry must support every display asked for: mask 0x5 passes with 0x7 but not with 0x4.
    // An empty mask passes with any entry, and the fallback flag is then not looked at.
    if (entry.Mode.ulBitsPerPixel != depth || !(entry.ulControllerMask & (1u << c)) ||
        (entry.aulDisplayMask[c] & mask) != mask || (mask && (entry.Mode.ulFlags & DALMODE_NOT_FALLBACK)))
      continue;
    const ULONG found[6] = {DAL_ENUM_MODE_REPLY_BYTES, c, entry.Mode.ulWidth, entry.Mode.ulHeight,
                            entry.Mode.ulRefreshRate, (entry.Mode.ulFlags & DALMODE_LARGE_DESKTOP) ? 1u : 0u};
    std::memcpy(reply, found, sizeof found);
    *position = e;
    return DAL_RESULT_OK;
  }
  *position = count;
  return DAL_RESULT_BAD_INDEX;
}

ULONG ulDALEnumNextRefreshRate(DAL_INSTANCE* inst, PULONG position, const ULONG* payload, PULONG refresh, ULONG c) {
  if (!inst || !position || !payload || !refresh || c >= ControllerCount(inst)) return DAL_RESULT_BAD_INDEX;
  *refresh = 0;
  // The payload is four words: display mask, width, height and depth.
  const ULONG mask = payload[0], width = payload[1], height = payload[2], depth = payload[3];
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG count = inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
  ULONG e = *position;
  // As in the mode enumeration, *position is left at the entry found, so the caller steps past it.
  // Entries of the same width with another height or depth are passed over.
  for (; table && e < count; ++e) {
    const DAL_MODE_ENTRY& entry = table[e];
    if (entry.Mode.ulWidth == width && entry.Mode.ulHeight == height && entry.Mode.ulBitsPerPixel == depth) {
      if ((entry.ulControllerMask & (1u << c)) && (entry.aulDisplayMask[c] & mask) == mask) {
        *refresh = entry.Mode.ulRefreshRate;
        *position = e;
        return DAL_RESULT_OK;
      }
    } else if (entry.Mode.ulWidth < width) {
      break;  // the table descends: no entry of this size follows
    }
  }
  *position = e;
  // *position now stands at the first narrower entry or at the end, so repeating the call with the
  // same payload fails at once.
  return DAL_RESULT_BAD_INDEX;
}

// Reports what was last asked of the controller, not what it shows: the size is that of the last
// requested mode, and the position comes from the stored rectangle without reading the hardware.
// vDALGetControllerConfig uses the current mode and reads the position back.
void vDALGetControllerDetails(DAL_INSTANCE* inst, ULONG c, DAL_CONTROLLER_DETAILS* out) {
  if (!inst || !out || c >= ControllerCount(inst)) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  *out = DAL_CONTROLLER_DETAILS{};
  out->ulSize = sizeof(DAL_CONTROLLER_DETAILS);
  out->ulController = c;
  out->ulWidth = ctl.LastRequestedMode.ulWidth;
  out->ulHeight = ctl.LastRequestedMode.ulHeight;
  out->ulRefreshRate = ctl.LastRequestedMode.ulRefreshRate;
  out->ulDisplayMask = ctl.ulDisplayMask;
  out->lX = static_cast<LONG>(ctl.aulFirstRect[0]);
  out->lY = static_cast<LONG>(ctl.aulFirstRect[1]);
  if (ctl.ulFlags & DAL_CONTROLLER_SECOND_RECT) {
    out->lLeft = static_cast<LONG>(ctl.aulSecondRect[0]);
    out->lTop = static_cast<LONG>(ctl.aulSecondRect[1]);
    out->lRight = static_cast<LONG>(ctl.aulSecondRect[2]);
    out->lBottom = static_cast<LONG>(ctl.aulSecondRect[3]);
    out->ulStatusFlags |= 0x1;
  }
  // Without both the capability and the function the two display ends stay 0.
  if (gco && (gco->ulCapsS & GCO_S_CRTC_TIMINGS) && gco->GetCrtcTimings) {
    GCO_CRTC_READBACK t{};
    gco->GetCrtcTimings(ctl.pvPrivate, c, &t);
    out->ulHDisplayEnd = t.ulHDisplayEnd;
    out->ulVDisplayEnd = t.ulVDisplayEnd;
  }
  if (ctl.CurrentMode.ulFlags & DALMODE_INTERLACED) out->ulStatusFlags |= 0x2;
}

// Checks in three steps, and the first failure ends it: the assignment of displays, then the
// timings for all controllers of the plan, then the geometry, which needs the sizes those timings
// gave.
ULONG ulDALValidateControllerMapping(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_DETAILS* records,
                                     ULONG count) {
  if (!inst || view >= DAL_MAX_VIEWS || !records) return DAL_RESULT_BAD_PARAMETER;
  const ULONG controllers = ControllerCount(inst);
  if (count == 0 || count > controllers) return DAL_RESULT_BAD_PARAMETER;
  MappingPlan plan;
  PrepareMapping(inst, view, records, count, &plan);

  ULONG oldMasks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < controllers; ++c)
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) oldMasks[c] = inst->aControllers[c].ulDisplayMask;
  const bool overlay = OverlayAllocated(inst);
  const bool activeView = ViewMarkedActive(inst);
  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;
  // A controller may give up its displays only while every other one keeps driving some.
  auto releaseRefused = [&](ULONG c) {
    // For a single record the other controller's mask is its present one if it is active and 0 if
    // not, so the last lit controller cannot be darkened. With just one controller there is no
    // other to ask, and the release is allowed.
    for (ULONG o = 0; o < controllers; ++o)
      if (o != c && !(plan.newMasks[o] & kTypeBits)) return true;
    return false;
  };

  ULONG seen = 0, typesGiven[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_DETAILS& rec = records[r];
    const ULONG c = rec.ulController;
    // A controller named by both records is refused: the second record would override the first, and
    // the display check would see the other controller's displays where its types belong.
    if (c >= controllers || (seen & (1u << c))) return DAL_RESULT_BAD_PARAMETER;
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (bDALHeldByOtherView(inst, c, view)) return DAL_RESULT_BAD_PARAMETER;
    const ULONG mask = plan.newMasks[c];
    // A record that requests no mapping at all is refused, not ignored.
    if ((mask & ~registered) || !(rec.ulRequestFlags & DAL_MAPPING_ANY)) return DAL_RESULT_BAD_PARAMETER;
    const ULONG types = ulDALDisplayTypesOfMask(inst, mask, 0) & kTypeBits;
    if (rec.ulRequestFlags & DAL_MAPPING_VIEW_MODE) {
      if (!(mask & kTypeBits) && releaseRefused(c)) return DAL_RESULT_BAD_PARAMETER;
      // One connected display is enough: mask 0x3 passes when only 0x1 is connected, mask 0x2 does
      // not.
      if ((mask & kTypeBits) && !(mask & inst->ulConnected & kTypeBits)) return DAL_RESULT_BAD_PARAMETER;
    } else {
      if ((rec.ulRequestFlags & DAL_MAPPING_REFRESH) && rec.ulRefreshRate == 0) return DAL_RESULT_BAD_PARAMETER;
      // Without the view's mode the record builds on the mode the controller runs, so the
      // controller must be active.
      if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) return DAL_RESULT_BAD_PARAMETER;
    }
    if (SwitchingForbidden(inst, overlay, activeView) && mask != oldMasks[c]) return DAL_RESULT_TYPE_CONFLICT;
    // The controllers are a pair, 0 and 1, so flipping the lowest bit names the other one.
    const ULONG other = c ^ 1;
    // The first record is checked on its own, and the second against the types the first has
    // already claimed.
    const ULONG earlier = (r > 0 && other < DAL_MAX_CONTROLLERS) ? typesGiven[other] : 0;
    if (!bDALCheckDisplaysOnController(inst, c, earlier, 0, types)) return DAL_RESULT_BAD_PARAMETER;
    typesGiven[c] = types;
    seen |= 1u << c;
  }
  // If nothing changes, no timings are selected and they stay zero. The checks below then judge
  // the position and the rectangle without a size.
  if (AnyChange(plan) && !bDALSelectControllerTimingsCmdTable(inst, plan.requested, plan.timings, plan.named,
                                                               plan.newMasks, 0))
    return DAL_RESULT_BAD_PARAMETER;

  const DAL_MODE& viewMode = inst->aViews[view].ModeInUse;
  const ULONGLONG vw = viewMode.ulWidth, vh = viewMode.ulHeight;
  ULONG order[DAL_MAX_CONTROLLERS] = {}, masks[DAL_MAX_CONTROLLERS] = {};
  DAL_MODE shown[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_DETAILS& rec = records[r];
    const ULONG c = rec.ulController;
    const DAL_TIMING_CANDIDATE& t = plan.timings[c];
    // Unsigned geometry, in 64 bits so no sum wraps; a rectangle must not be inverted.
    const ULONGLONG x = static_cast<ULONG>(rec.lX), y = static_cast<ULONG>(rec.lY);
    // The signed fields are read as unsigned, so -1 turns into 4294967295. As a position or a
    // right or bottom edge it exceeds the desktop; as a left or top edge it makes the rectangle
    // inverted.
    const ULONGLONG left = static_cast<ULONG>(rec.lLeft), right = static_cast<ULONG>(rec.lRight),
                    top = static_cast<ULONG>(rec.lTop), bottom = static_cast<ULONG>(rec.lBottom);
    if (bottom > vh || right > vw || x + t.ulActiveWidth > vw || y + t.ulActiveHeight > vh)
      return DAL_RESULT_BAD_PARAMETER;
    // An optional second rectangle must hold the candidate size at the record's position, whereas
    // the desktop check above uses the active size.
    if (left || right || top || bottom) {
      if (bottom < top || right < left || bottom - top < t.ulCandidateHeight || right - left < t.ulCandidateWidth ||
          x < left || y < top || bottom < y + t.ulCandidateHeight || right < x + t.ulCandidateWidth)
        return DAL_RESULT_BAD_PARAMETER;
    }
    // The selection may settle on another rate than the one asked for. That is refused: a request
    // for 75 is not answered with 60.
    if ((plan.change[c] & kChangeRefresh) && t.ShownMode.ulRefreshRate != rec.ulRefreshRate)
      return DAL_RESULT_BAD_PARAMETER;
    order[r] = c;
    masks[r] = rec.ulDisplayMask;
    // By controller, while order and masks go by record, as OverlayAccepts expects.
    shown[c] = t.ShownMode;
  }
  if (!OverlayAccepts(inst, order, masks, count, shown)) return DAL_RESULT_BAD_PARAMETER;
  return DAL_RESULT_OK;
}

ULONG ulDALSetControllerMapping(DAL_INSTANCE* inst, ULONG view, const DAL_CONTROLLER_DETAILS* records, ULONG count) {
  const ULONG result = ulDALValidateControllerMapping(inst, view, records, count);
  if (result != DAL_RESULT_OK) return result;
  // Validation keeps its plan to itself, so the plan is prepared and the timings selected again.
  // Nothing has been changed in between, and up to the loop below a failure still leaves the
  // controllers as they were.
  MappingPlan plan;
  PrepareMapping(inst, view, records, count, &plan);
  const bool chosen = AnyChange(plan);
  if (chosen &&
      !bDALSelectControllerTimingsCmdTable(inst, plan.requested, plan.timings, plan.named, plan.newMasks, 0))
    return DAL_RESULT_BAD_PARAMETER;
  DAL_VIEW& v = inst->aViews[view];
  bool report = false;
  for (ULONG r = 0; r < count; ++r) {
    const DAL_CONTROLLER_DETAILS& rec = records[r];
    const ULONG c = rec.ulController;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    const DAL_TIMING_CANDIDATE& t = plan.timings[c];
    inst->aulViewControllers[view] |= 1u << c;
    ctl.ulFlags |= DAL_CONTROLLER_ASSIGNED;
    // A mapping record carries no size limit, so an earlier one ends here.
    ctl.ulFlags &= ~DAL_CONTROLLER_SIZE_LIMIT;
    const ULONG x = static_cast<ULONG>(rec.lX), y = static_cast<ULONG>(rec.lY);
    // The left edge is rounded up to a multiple of four: 101 becomes 104.
    const ULONG first[4] = {(x + 3) & ~3u, y, x + t.ShownMode.ulWidth, y + t.ShownMode.ulHeight};
    std::memcpy(ctl.aulFirstRect, first, sizeof first);
    if ((rec.lLeft || rec.lTop || rec.lRight || rec.lBottom) && (rec.ulWidth || rec.ulHeight)) {
      const ULONG second[4] = {static_cast<ULONG>(rec.lLeft), static_cast<ULONG>(rec.lTop),
                               static_cast<ULONG>(rec.lRight), static_cast<ULONG>(rec.lBottom)};
      std::memcpy(ctl.aulSecondRect, second, sizeof second);
      ctl.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
    } else {
      std::memset(ctl.aulSecondRect, 0, sizeof ctl.aulSecondRect);
      ctl.ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
    }
    ctl.ulSourceWidth = v.ModeInUse.ulWidth;
    ctl.ulSourceHeight = v.ModeInUse.ulHeight;
    ctl.ulPitch = v.ulPitch;
    ctl.ulSurfaceOffset = v.ulSurfaceOffset;
    // Controllers without a change get their new placement recorded above but are neither released
    // nor programmed.
    if (plan.change[c]) {
      vDALReleaseController(inst, c);
      ctl.ulFlags |= DAL_CONTROLLER_EVENTS;
      // The command-table path takes the whole timing candidate, the other one just its mode
      // together with the surface's start and pitch.
      if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET)
        vDALProgramControllerCmdTable(inst, &t, c, rec.ulDisplayMask);
      else
        vDALProgramController(inst, c, &t.ShownMode, rec.ulDisplayMask, v.ulSurfaceOffset, v.ulPitch);
      ctl.ulFlags &= ~DAL_CONTROLLER_EVENTS;
    }
    // A refresh of 0, left when no timings were selected, is ignored there.
    NoteRefreshOverride(inst, view, c, t.ShownMode.ulRefreshRate);
    if (rec.ulMappingFlags & DAL_MAPPING_REPORT) report = true;
  }
  // Runs after all records, because a display may have moved from one controller to the other.
  // Only displays that no controller drives any more lose their output.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    bool driven = false;
    for (ULONG c = 0; c < ControllerCount(inst); ++c) driven = driven || (inst->aControllers[c].ulDisplayMask & (1u << i));
    if (!driven && (inst->aDisplays[i].ulFlags & DAL_DISPLAY_F_ACTIVE)) vDALDisplayOutputOff(inst, i);
  }
  // A placeholder for the parameter: with configuration false the call does not write it, and no
  // power message follows from here.
  bool unused = false;
  GiveUpDarkControllers(inst, view, false, &unused);
  ulDALRecordSelection(inst, 0, 0, DAL_RECORD_KEEP_OUTPUTS | DAL_RECORD_NO_SHARED_DAC);
  // The BIOS state is updated only if something was programmed and a record asked for the report.
  if (chosen && report) vDALUpdateBiosDisplayState(inst, FALSE, TRUE);
  return DAL_RESULT_OK;
}

// Checks an assignment and reports the timings it would get; no controller is programmed or
// reassigned here. Once the arguments are accepted, every way out sets the size word and *written.
ULONG ulDALSetControllerDisplaysCmdTable(DAL_INSTANCE* inst, ULONG view, const UCHAR* records, ULONG count,
                                         UCHAR* reply, ULONG replyLength, PULONG written) {
  if (!inst || view >= DAL_MAX_VIEWS || !reply || replyLength < 4 || !written) return DAL_RESULT_BAD_PARAMETER;
  const ULONG controllers = ControllerCount(inst);
  const ULONG room = (replyLength - offsetof(DAL_ASSIGNMENT_REPLY, aEntries)) / sizeof(DAL_ASSIGNMENT_ENTRY);
  // The size word reports the entries written: never more than the reply holds, nor room the request
  // left empty.
  auto sizeWord = [&](ULONG entries) {
    const ULONG size = DAL_ASSIGNMENT_REPLY_BYTES(entries < room ? entries : room);
    std::memcpy(reply, &size, sizeof size);
    *written = size;
  };
  ULONG oldMasks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < controllers; ++c)
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) oldMasks[c] = inst->aControllers[c].ulDisplayMask;
  const bool overlay = OverlayAllocated(inst);
  const bool activeView = ViewMarkedActive(inst);
  vDALRefreshModeValidity(inst);

  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;
  ULONG order[DAL_MAX_CONTROLLERS] = {}, newMasks[DAL_MAX_CONTROLLERS] = {}, typesGiven[DAL_MAX_CONTROLLERS] = {};
  ULONG named = 0, used = 0, allTypes = 0;
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {};
  for (ULONG r = 0; r < count; ++r) {
    const DAL_ASSIGNMENT_RECORD record = AssignmentRecord(records, r);
    const ULONG c = record.ulController, mask = record.ulDisplayMask;
    if (c >= controllers || (mask & ~registered) || (named & (1u << c)) || used >= DAL_MAX_CONTROLLERS) {
      sizeWord(count);
      return DAL_RESULT_BAD_PARAMETER;
    }
    const ULONG types = ulDALDisplayTypesOfMask(inst, mask, 0) & kTypeBits;
    // The types an earlier record gave the other controller; 0 for the first record.
    const ULONG earlier = r > 0 ? typesGiven[c ^ 1] : 0;
    ULONG result = DAL_RESULT_OK;
    if (!bDALCheckDisplaysOnController(inst, c, earlier, 0, types) || !bDALCheckPanelSizeRestriction(inst, mask))
      result = DAL_RESULT_BAD_PARAMETER;
    else if (SwitchingForbidden(inst, overlay, activeView) && mask != oldMasks[c])
      result = DAL_RESULT_TYPE_CONFLICT;
    if (result != DAL_RESULT_OK) {
      sizeWord(count);
      return result;
    }
    newMasks[c] = mask;
    typesGiven[c] = types;
    allTypes |= types;
    named |= 1u << c;
    order[used++] = c;
    const ULONG holder = (inst->aulViewControllers[0] & (1u << c))   ? 0
                         : (inst->aulViewControllers[1] & (1u << c)) ? 1
                                                                     : view;
    // The holding view counts only while the controller is marked assigned; otherwise the
    // request's view supplies the mode.
    requested[c] = inst->aViews[(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ASSIGNED) ? holder : view].ModeInUse;
  }
  // A request that names no display at all is refused, which also covers a count of 0.
  if (!allTypes) {
    sizeWord(count);
    return DAL_RESULT_BAD_PARAMETER;
  }
  DAL_TIMING_CANDIDATE timings[DAL_MAX_CONTROLLERS] = {};
  const bool found =
      bDALSelectControllerTimingsCmdTable(inst, requested, timings, named, newMasks, DAL_SEARCH_NO_PRUNING) != FALSE;
  ULONG entries = 0;
  // The entries keep the order of the records, unlike those of ulDALCheckControllerDisplays, which
  // go by controller index.
  for (ULONG k = 0; k < used && entries < room; ++k, ++entries) {
    const ULONG c = order[k];
    const DAL_TIMING_CANDIDATE& t = timings[c];
    // The size reported is the active area of the timing chosen. Without timings the numbers are 0
    // and the result is NOT_SUPPORTED.
    const DAL_ASSIGNMENT_ENTRY entry{sizeof entry, c, found ? t.ulActiveWidth : 0, found ? t.ulActiveHeight : 0,
                                     found ? t.ShownMode.ulRefreshRate : 0, 0};
    PutAssignmentEntry(reply, entries, entry);
  }
  sizeWord(entries);
  return found ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}

}  // extern "C"
