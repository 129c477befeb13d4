// Small questions over the instance that many parts of the layer share: the mode table's display masks,
// displays by type and priority, the 1400 x 1050 rule, the clock information, the restore of a controller
// a video mode used, per-mode geometry and the panel refresh test.
#include <cstring>

#include "dal_display.h"
#include "dal_private.h"

namespace {

// The count is clamped to the table's capacity, and a missing table gives a count of 0 with a null
// pointer, so callers may loop to the count without testing the pointer.
const DAL_MODE_ENTRY* Entries(DAL_INSTANCE* inst, ULONG* count) {
  *count = inst->pvModeTable ? (inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES)
                             : 0;
  return static_cast<const DAL_MODE_ENTRY*>(inst->pvModeTable);
}

// Refresh and flags are left out on purpose: callers that care about the refresh compare it
// themselves.
bool SameSize(const DAL_MODE& a, const DAL_MODE& b) {
  return a.ulWidth == b.ulWidth && a.ulHeight == b.ulHeight && a.ulBitsPerPixel == b.ulBitsPerPixel;
}

// ORs the entry's per-controller masks, so a display counts when at least one existing controller
// can show the mode on it.
ULONG EntryDisplays(DAL_INSTANCE* inst, const DAL_MODE_ENTRY& e) {
  ULONG mask = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) mask |= e.aulDisplayMask[c];
  return mask;
}

}  // namespace

extern "C" {

// Unites the displays of every matching entry rather than stopping at the first. With a size
// listed at 60 Hz for mask 0x1 and at 75 Hz for mask 0x2, the answer is 0x3 without matchRefresh,
// and 0x1 for a 60 Hz mode with it.
ULONG ulDALModeDisplayMask(DAL_INSTANCE* inst, const DAL_MODE* mode, BOOL matchRefresh) {
  if (!inst || !mode) return 0;
  ULONG count = 0, mask = 0;
  const DAL_MODE_ENTRY* e = Entries(inst, &count);
  for (ULONG i = 0; i < count; ++i) {
    if (!SameSize(e[i].Mode, *mode)) continue;
    if (matchRefresh && e[i].Mode.ulRefreshRate != mode->ulRefreshRate) continue;
    mask |= EntryDisplays(inst, e[i]);
  }
  return mask;
}

// One shared display is enough for TRUE; the mode need not be available on all of displayMask.
BOOL bDALModeOnDisplays(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG displayMask) {
  if (!inst || !mode) return FALSE;
  ULONG count = 0;
  const DAL_MODE_ENTRY* e = Entries(inst, &count);
  for (ULONG i = 0; i < count; ++i)
    if (SameSize(e[i].Mode, *mode) && e[i].Mode.ulRefreshRate == mode->ulRefreshRate &&
        (EntryDisplays(inst, e[i]) & displayMask))
      return TRUE;
  return FALSE;
}

// Answers a one-bit display mask, not an index, so 0 can mean that none was found. The type must
// be equal, not merely overlap.
ULONG ulDALFirstDisplayOfType(DAL_INSTANCE* inst, ULONG type) {
  if (!inst) return 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) == type) return 1u << i;
  return 0;
}

ULONG ulDALDisplayTypesOfMask(DAL_INSTANCE* inst, ULONG displayMask, ULONG flag) {
  if (!inst) return 0;
  ULONG types = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (displayMask & (1u << i)) types |= ulDALDisplayType(&inst->aDisplays[i]);
  // The extra bit is added even when no display matched, so with flag set a result of 0 comes only
  // from a null instance.
  return flag ? types | 0x20000000 : types;
}

ULONG ulDALCountDisplaysOfTypes(DAL_INSTANCE* inst, ULONG typeMask) {
  if (!inst) return 0;
  ULONG n = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) & typeMask) n++;
  return n;
}

ULONG ulDALTopPriorityTypes(DAL_INSTANCE* inst, ULONG typeMask, ULONG n) {
  if (!inst) return 0;
  // When n covers every matching display the caller's mask comes back whole, including types that
  // no display has.
  if (n >= ulDALCountDisplaysOfTypes(inst, typeMask)) return typeMask;
  ULONG answer = 0, counted = 0;
  // Walks the priority sequence from its front and takes the first n entries that overlap
  // typeMask. With n = 2 and three matching displays, the third type is dropped. Fewer than n may
  // be taken if the sequence runs out.
  for (ULONG p = 0; p < DAL_MAX_DISPLAYS && counted < n; ++p) {
    const ULONG type = inst->aulPrioritySequence[p];
    if (!(type & typeMask)) continue;
    answer |= type;
    counted++;
  }
  return answer;
}

BOOL bDALIsViewModeInUse(DAL_INSTANCE* inst, ULONG view, const DAL_MODE* mode) {
  if (!inst || !mode || view >= DAL_MAX_VIEWS) return FALSE;
  const DAL_VIEW& v = inst->aViews[view];
  // ModeInUse counts only while the view has controllers assigned; without that flag the mode left
  // there is ignored.
  return (v.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) && SameSize(v.ModeInUse, *mode) &&
                 v.ModeInUse.ulRefreshRate == mode->ulRefreshRate
             ? TRUE
             : FALSE;
}

BOOL bDALAllowSxgaPlusMode(DAL_INSTANCE* inst, const DAL_MODE* mode, const ULONG* controllerTypes) {
  if (!inst || !mode || !controllerTypes) return TRUE;
  const bool sxgaPlus = mode->ulWidth == 1400 && mode->ulHeight == 1050;
  const bool crtAndLcd = (*controllerTypes & DAL_DISPLAY_CRT) && (*controllerTypes & DAL_DISPLAY_LCD);
  // Refusal needs all three: exactly 1400 x 1050, a CRT and an LCD together in the type mask, and
  // the rule set. Everything else, null arguments included, is allowed.
  return sxgaPlus && crtAndLcd && bDALRule(inst, DALRULE_UNRESTRICTSXGAPCRTONOWNCRTC) ? FALSE : TRUE;
}

// The return value is 0 on every path, so a caller learns the outcome only from the record. The
// record is cleared and given its size before the instance is tested, so it is defined even
// without a controller.
ULONG ulDALGetClockInfo(PVOID instance, GCO_CLOCK_INFO* record) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!record) return 0;
  *record = GCO_CLOCK_INFO{};
  record->ulSize = sizeof *record;
  if (!inst || inst->ulControllerCount == 0) return 0;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  if ((c0.pInterface->ulCapsH & GCO_H_CLOCK_INFO) && c0.pInterface->GetClockInfo)
    c0.pInterface->GetClockInfo(c0.pvPrivate, record, sizeof *record);
  return 0;
}

void vDALRestoreControllerState(DAL_INSTANCE* inst, ULONG controller) {
  if (!inst || controller >= inst->ulControllerCount) return;
  DAL_CONTROLLER& ctl = inst->aControllers[controller];
  // The limit flag is only ever set here; a controller with no source size keeps whatever flag it
  // had.
  if (ctl.ulSourceWidth || ctl.ulSourceHeight) ctl.ulFlags |= DAL_CONTROLLER_SIZE_LIMIT;
  const DAL_MODE& requested = ctl.LastRequestedMode;
  // The rectangle is stored as left, top, right, bottom: a saved position of (100, 50) with a 1024
  // x 768 request gives 100, 50, 1124, 818.
  ctl.aulFirstRect[0] = ctl.ulSavedX;
  ctl.aulFirstRect[1] = ctl.ulSavedY;
  ctl.aulFirstRect[2] = ctl.ulSavedX + requested.ulWidth;
  ctl.aulFirstRect[3] = ctl.ulSavedY + requested.ulHeight;
  const ULONG* saved = ctl.aulSavedSecondRect;
  // Four zeros mean that no second rectangle was saved; the controller then gets the whole area of
  // its view's mode, with the flag cleared.
  if (saved[0] || saved[1] || saved[2] || saved[3]) {
    std::memcpy(ctl.aulSecondRect, saved, sizeof ctl.aulSecondRect);
    ctl.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  } else {
    ctl.ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
    // View 0 serves as the fallback when no view lists this controller.
    ULONG view = 0;
    for (ULONG v = 0; v < inst->ulControllerCount && v < DAL_MAX_VIEWS; ++v) {
      if (inst->aulViewControllers[v] & (1u << controller)) {
        view = v;
        break;
      }
    }
    const DAL_MODE& inUse = inst->aViews[view].ModeInUse;
    const ULONG whole[4] = {0, 0, inUse.ulWidth, inUse.ulHeight};
    std::memcpy(ctl.aulSecondRect, whole, sizeof whole);
  }
  ctl.CurrentMode = requested;
  // Only the first TV display is restored, its stored adjustment along with the hardware. The flag
  // is cleared even if no TV is found, so a later restore does not apply the old standard again.
  if (ctl.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD) {
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
      DAL_DISPLAY& d = inst->aDisplays[i];
      if (!(ulDALDisplayType(&d) & DAL_DISPLAY_TV)) continue;
      d.alAdjustments[DAL_ADJUST_TV_STANDARD_BIT] = static_cast<LONG>(ctl.ulSavedTvStandard);
      if (d.pInterface->SetTvStandard) d.pInterface->SetTvStandard(d.pvPrivate, ctl.ulSavedTvStandard);
      break;
    }
    ctl.ulFlags &= ~DAL_CONTROLLER_VIDEO_TV_STANDARD;
  }
}

void vDALLoadModeGeometry(DAL_INSTANCE* inst, ULONG display, const DAL_MODE* mode) {
  if (!inst || !mode || display >= inst->ulDisplayCount) return;
  DAL_DISPLAY& d = inst->aDisplays[display];
  char name[DAL_VALUE_NAME_CHARS];
  vDALBuildModeValueName(inst, d.pInterface->pszName, mode, name, sizeof name);
  if (!bDALValueNameBuilt(name)) return;
  vDALQueryAdjustmentRanges(inst, display, 0, DAL_ADJUST_GEOMETRY);
  LONG buffer[DAL_GEOMETRY_VALUES] = {};
  // Only a value of exactly the geometry's size is used; a missing or differently sized one
  // selects the defaults instead.
  const bool whole = bDALReadExact(inst, name, buffer, sizeof buffer) != FALSE;
  vDALCopyAdjustmentValues(inst, display, DAL_ADJUST_GEOMETRY, buffer, whole ? DAL_COPY_TO_DISPLAY : DAL_COPY_DEFAULTS);
}

BOOL bDALPanelOffersRefresh(DAL_INSTANCE* inst, ULONG display, ULONG refresh) {
  if (!inst || display >= inst->ulDisplayCount) return FALSE;
  DAL_DISPLAY& d = inst->aDisplays[display];
  GDO_INTERFACE* rec = d.pInterface;
  // A rate counts as offered only if the object can both report rates and set one.
  constexpr ULONG kBoth = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  if ((rec->ulCapsB & kBoth) != kBoth || !rec->GetRefreshRates || !rec->SetRefreshRate) return FALSE;
  // Asked directly rather than through bDALGetPanelRefreshRates, which answers TRUE whatever the object
  // answers: a record the object says it did not fill offers no rate.
  DAL_REFRESH_RECORD record{};
  record.ulSize = sizeof record;
  if (!rec->GetRefreshRates(d.pvPrivate, &record, 4)) return FALSE;
  // The normal rate is accepted even when the object's list is empty or leaves it out.
  if (refresh == record.ulNormal) return TRUE;
  // The record holds ten rates whatever count the object reports.
  const ULONG count = record.ulCount < DAL_REFRESH_RECORD_RATES ? record.ulCount : DAL_REFRESH_RECORD_RATES;
  for (ULONG i = 0; i < count; ++i)
    if (record.aulRates[i] == refresh) return TRUE;
  return FALSE;
}

// The most important display type of a combination, as its bit number (the overlay adjustments' index).
ULONG ulDALDisplayTypeIndex(ULONG types) {
  // The array order is the ranking, so a combination of CRT and LCD answers the LCD's bit number.
  // A mask with none of these types falls back to the CRT's.
  constexpr ULONG kOrder[] = {DAL_DISPLAY_LCD, DAL_DISPLAY_CV, DAL_DISPLAY_TV, DAL_DISPLAY_DFP,
                              DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CRT, DAL_DISPLAY_CRT2NDDAC};
  for (ULONG type : kOrder)
    if (types & type) return static_cast<ULONG>(__builtin_ctz(type));
  return static_cast<ULONG>(__builtin_ctz(DAL_DISPLAY_CRT));
}

}  // extern "C"
