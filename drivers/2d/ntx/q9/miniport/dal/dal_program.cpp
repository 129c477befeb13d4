// Programming a controller and its displays at a mode set: the fixed order of the controller-object and
// display-object calls, displays moving between controllers, the display programming records, the
// bandwidth the controller holds, the events around the change and the messages to the miniport; the
// release of a controller, its adjustment state at registration, the bandwidth surplus and re-attaching
// displays.
#include <algorithm>
#include <cstring>

#include "dal_adjustments.h"
#include "dal_display.h"
#include "dal_gamma.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

constexpr ULONG kModeFlagViewActive = 0x2000;
constexpr ULONG kModeFlagKeepHardware = 0x80000;
constexpr ULONG kModeFlagMarkDisplays = 0x100000;
constexpr ULONG kPanelFlagTypes = 0x20000000;
constexpr ULONG kEventOrientation = 6;
constexpr ULONG kEventLargeDesktop = 3;
constexpr ULONG kEventSingleDesktop = 4;
constexpr ULONG kEventCmdTableOrientation = 8;
constexpr ULONG kViewRotated = 0x8000;  // the view's surface is turned (event 8 reports 2)
constexpr ULONG kReservationSlot[DAL_MAX_CONTROLLERS] = {7, 4};

using PFN_RESERVED116 = ULONG (*)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Pair);
template <typename F>
F Slot(PFN_GXO_RESERVED slot) {
  return reinterpret_cast<F>(slot);
}

ULONG Registered(const DAL_INSTANCE* inst) { return (1u << inst->ulDisplayCount) - 1; }

bool IsZero(const GCO_FIXED& f) { return f.ulWhole == 0 && f.ulFraction == 0; }

// A display's option bits as the controller object reads its display mask: there 0x1000000 asks to keep
// the aspect ratio and 0x20000000 to expand, so a flat panel's expansion option asks for expansion, and
// expansion means nothing for other displays.
ULONG ControllerModeFlags(DAL_INSTANCE* inst, const DAL_MODE& mode, ULONG index) {
  ULONG flags = ulDALDisplayModeFlags(inst, &mode, index);
  if (!(flags & DAL_MODEFLAG_EXPANSION)) return flags;
  flags &= ~DAL_MODEFLAG_EXPANSION;
  if (ulDALDisplayType(&inst->aDisplays[index]) & DAL_DISPLAY_PANEL_CLASS) flags |= kPanelFlagTypes;
  return flags;
}

// Subtracts what is available of the amount and answers what was actually taken: all of it, or nothing
// when the available value is smaller.
GCO_FIXED Take(GCO_FIXED* available, const GCO_FIXED& amount) {
  if (IsZero(amount) || !bGCOCompareBandwidth(*available, amount)) return GCO_FIXED{};
  vDALSubtractBandwidth(available, &amount);
  return amount;
}

void GiveBack(GCO_FIXED* available, GCO_FIXED* kept) {
  if (!IsZero(*kept)) vDALAddBandwidth(available, kept);
  *kept = GCO_FIXED{};
}

DAL_BANDWIDTH_RESERVATION* Reservations(DAL_INSTANCE* inst) {
  static_assert(sizeof(DAL_INSTANCE::aulBandwidthReservations) == DAL_RESERVATIONS * sizeof(DAL_BANDWIDTH_RESERVATION));
  return reinterpret_cast<DAL_BANDWIDTH_RESERVATION*>(inst->aulBandwidthReservations);
}

// The record words of a display's EDID identification, packed as the EDID holds them.
ULONG EdidWord(const DAL_DISPLAY& d, ULONG offset) {
  return static_cast<ULONG>(d.Edid.aucData[offset]) << 8 | d.Edid.aucData[offset + 1];
}

void FillProgrammingRecord(DAL_INSTANCE* inst, ULONG c, ULONG i, const DAL_MODE& mode, bool nativeFallback = true) {
  DAL_DISPLAY& d = inst->aDisplays[i];
  GCO_DISPLAY_ENTRY rec{};
  rec.ulDisplay = i;
  rec.ulDisplayType = ulDALDisplayType(&d);
  if (d.ulFlags & DAL_DISPLAY_F_EDID_VALID) {
    rec.ulManufacturer = EdidWord(d, 8);
    rec.ulProduct = EdidWord(d, 10);
  }
  ULONG sources = 0;
  if (!bDALGetDisplayModeTiming(inst, i, &mode, &rec.Timing, 0, 0, FALSE, &sources)) {
    rec.Timing = GCO_CRTC_TIMING{};
    if (nativeFallback && (rec.ulDisplayType & DAL_DISPLAY_DFP) && bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING) &&
        !bDALRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES)) {
      DAL_CONTROLLER& c0 = inst->aControllers[0];
      if ((c0.pInterface->ulCapsS & GCO_S_GET_MODE_TIMING) && c0.pInterface->GetModeTiming) {
        DAL_MODE native{0, d.NativeMode.ulWidth, d.NativeMode.ulHeight, mode.ulBitsPerPixel, d.NativeMode.ulRefreshRate};
        c0.pInterface->GetModeTiming(c0.pvPrivate, c, &native, &rec.Timing);
      }
    }
  }
  std::memcpy(d.aulProgramming, &rec, sizeof rec);
}

// Takes a display away from the controller that drives it, releasing that controller when it is left
// with no display.
void DetachDisplay(DAL_INSTANCE* inst, ULONG i, bool blank) {
  DAL_DISPLAY& d = inst->aDisplays[i];
  const LONG owner = d.lController;
  if (owner < 0 || static_cast<ULONG>(owner) >= inst->ulControllerCount) {
    d.lController = DAL_NO_CONTROLLER;
    return;
  }
  if (blank) vDALBlankDisplay(inst, i, static_cast<ULONG>(owner), TRUE);
  d.lController = DAL_NO_CONTROLLER;
  DAL_CONTROLLER& other = inst->aControllers[owner];
  other.ulDisplayMask &= ~(1u << i);
  other.ulDisplayTypes = ulDALDisplayTypesOfMask(inst, other.ulDisplayMask, 0);
  if (other.ulDisplayMask == 0) vDALReleaseController(inst, static_cast<ULONG>(owner));
}

void ProgramBandwidth(DAL_CONTROLLER& ctl, ULONG c, DAL_MODE& mode) {
  GCO_INTERFACE* gco = ctl.pInterface;
  // A controller programmed again gives back what it held first, so nothing is counted twice.
  GiveBack(&gco->FirstAvailable, &ctl.ModeBandwidth);
  GiveBack(&gco->FirstAvailable, &ctl.ExtraBandwidth);
  GiveBack(&gco->SecondAvailable, &ctl.PeakBandwidth);
  GCO_CRTC_TIMING timing{};
  GCO_CRTC_TIMING* current = nullptr;
  if ((gco->ulCapsH & GCO_H_MODE_BANDWIDTH) && gco->GetCurrentBandwidth &&
      gco->GetCurrentBandwidth(ctl.pvPrivate, c, 0, &timing))
    current = &timing;
  ctl.ModeBandwidth = Take(&gco->FirstAvailable, DALControllerModeBandwidth(&ctl, c, &mode, current, FALSE));
  const GCO_FIXED extra = DALControllerExtraBandwidth(&ctl, ctl.ulDisplayTypes, &mode);
  if (!IsZero(extra)) ctl.ExtraBandwidth = Take(&gco->FirstAvailable, extra);
  if ((gco->ulCapsH & GCO_H_PEAK_BANDWIDTH) || (gco->ulCapsS & GCO_S_PEAK_BANDWIDTH_LEGACY))
    ctl.PeakBandwidth = Take(&gco->SecondAvailable, DALControllerModeBandwidth(&ctl, c, &mode, current, TRUE));
}

void FillReservation(DAL_INSTANCE* inst, DAL_CONTROLLER& ctl, ULONG c, DAL_MODE& mode) {
  GCO_INTERFACE* gco = ctl.pInterface;
  DAL_BANDWIDTH_RESERVATION* table = Reservations(inst);
  const ULONG slot = kReservationSlot[c];
  table[slot] = DAL_BANDWIDTH_RESERVATION{1, c, {}};
  if (gco->Reserved116) Slot<PFN_RESERVED116>(gco->Reserved116)(ctl.pvPrivate, &mode, &table[slot].Pair);
  table[slot + 1] = DAL_BANDWIDTH_RESERVATION{};
  table[slot + 2] = DAL_BANDWIDTH_RESERVATION{};
  if ((ctl.ulDisplayTypes & DAL_DISPLAY_LCD) && (gco->ulCapsS & GCO_S_RESERVED128) && gco->Reserved128) {
    GCO_FIXED extra{};
    if (Slot<PFN_RESERVED116>(gco->Reserved128)(ctl.pvPrivate, &mode, &extra) && !IsZero(extra))
      table[2] = DAL_BANDWIDTH_RESERVATION{1, c, extra};
  }
}

// Switches off every other active display whose type the display's exclusion mask names.
void SwitchOffExcluded(DAL_INSTANCE* inst, ULONG i) {
  const GDO_INTERFACE* gdo = inst->aDisplays[i].pInterface;
  if (!(gdo->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE) || !gdo->ulExclusionMask) return;
  for (ULONG j = 0; j < inst->ulDisplayCount; ++j) {
    DAL_DISPLAY& other = inst->aDisplays[j];
    if (j == i || !(other.ulFlags & DAL_DISPLAY_F_ACTIVE) || !(ulDALDisplayType(&other) & gdo->ulExclusionMask)) continue;
    const LONG owner = other.lController;
    if (owner >= 0 && static_cast<ULONG>(owner) < inst->ulControllerCount) {
      vDALBlankDisplay(inst, j, static_cast<ULONG>(owner), TRUE);
      inst->aControllers[owner].ulDisplayMask &= ~(1u << j);
    }
    vDALDisplayOutputOff(inst, j);
    other.lController = DAL_NO_CONTROLLER;
  }
}

// The displays of the new mask take the controller's mode (steps 15 of both programmings): other displays
// their exclusion masks name go off, each display gets this controller and its mode (the legacy path
// through the extended slot when the object offers it), a component-video display sends its adapter box's
// pending command, and a change of size or depth marks the per-mode geometry for reloading.
void SetDisplayModes(DAL_INSTANCE* inst, ULONG c, ULONG newMask, DAL_MODE& mode, ULONG types, bool legacy) {
  const DAL_CONTROLLER& ctl = inst->aControllers[c];
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(newMask & (1u << i))) continue;
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    SwitchOffExcluded(inst, i);
    d.ulFlags |= DAL_DISPLAY_F_APPLY_ALL;
    d.lController = static_cast<LONG>(c);
    if (legacy && (gdo->ulCapsB & GDO_B_SET_MODE_EXTENDED) && gdo->SetModeExtended)
      gdo->SetModeExtended(d.pvPrivate, &mode, c, ulDALControllerTimingCallback, inst, types);
    else if (gdo->SetMode)
      gdo->SetMode(d.pvPrivate, &mode, c, ulDALControllerTimingCallback, inst);
    if (ulDALDisplayType(&d) == DAL_DISPLAY_CV) bDALSendDdcDeviceCommand(inst, i);
    if (mode.ulWidth != ctl.PreviousMode.ulWidth || mode.ulHeight != ctl.PreviousMode.ulHeight ||
        mode.ulBitsPerPixel != ctl.PreviousMode.ulBitsPerPixel)
      d.ulFlags |= DAL_DISPLAY_F_RELOAD_GEOMETRY;
  }
}

// Then each display's notice, adjustments, panel refresh and output (steps 16 of both programmings). The
// legacy path also hands the object its EDID, unblanks outside the command-table variant and re-applies
// the DPMS state only when the controller object is not told of displays going on and off; the command-
// table path always re-applies it.
void FinishDisplays(DAL_INSTANCE* inst, ULONG c, ULONG newMask, DAL_MODE& mode, bool legacy) {
  const GCO_INTERFACE* gco = inst->aControllers[c].pInterface;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(newMask & (1u << i))) continue;
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    if ((gdo->ulCapsA & GDO_A_MODE_CHANGE_NOTICES) && gdo->PostModeChange) gdo->PostModeChange(d.pvPrivate, &mode);
    if (legacy && (gdo->ulCapsB & GDO_B_INITIALIZE_DEVICE) && gdo->InitializeDevice &&
        (d.ulFlags & (DAL_DISPLAY_F_EDID_VALID | DAL_DISPLAY_F_EDID_KEPT))) {
      DAL_EDID copy = d.Edid;
      gdo->InitializeDevice(d.pvPrivate, &copy);
    }
    vDALLoadDisplayAdjustments(inst, i, 0, d.alAdjustments);
    if (d.ulFlags & DAL_DISPLAY_F_RELOAD_GEOMETRY) {
      vDALLoadModeGeometry(inst, i, &mode);
      d.ulFlags &= ~DAL_DISPLAY_F_RELOAD_GEOMETRY;
    }
    ulDALSetDisplayAdjustments(inst, i, d.alAdjustments, 0);
    if ((d.ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED) && bDALCanApplyPanelRefresh(inst, newMask, c, i))
      vDALApplyPanelRefresh(inst, i, 1);
    const ULONG power = d.ulPowerState;
    vDALDisplayOutputOn(inst, i);
    if (legacy && !(inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET)) vDALBlankDisplay(inst, i, c, FALSE);
    const bool dpms = !legacy || !(gco->ulCapsP & GCO_P_DISPLAYS_ON_OFF);
    if (dpms && power >= 1 && power <= 4) vDALSetDisplayDpms(inst, i, power);
  }
}

void NotifyEvent(DAL_INSTANCE* inst, DAL_EVENT_RECORD* record, ULONG event) {
  record->ulEvent = event;
  vMPNotifyDisplayEvent(inst->pvMiniport, record);
}

// The ramp a controller shows (its view's, or the identity when no view holds it: an unloaded ramp would be
// black) and the view-active mark of its mode record.
const USHORT* pViewRampAndActiveMark(DAL_INSTANCE* inst, ULONG c, DAL_MODE& mode, USHORT* identity) {
  const ULONG view = ulDALViewOfController(inst, c);
  const USHORT* ramp = view < DAL_MAX_VIEWS ? pDALCurrentGammaRamp(inst, view) : nullptr;
  if (!ramp) {
    vDALIdentityGammaRamp(identity);
    ramp = identity;
  }
  if ((view < DAL_MAX_VIEWS && (inst->aViews[view].ulFlags & DAL_VIEW_ACTIVE)) ||
      (inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE))
    mode.ulFlags |= kModeFlagViewActive;
  else
    mode.ulFlags &= ~kModeFlagViewActive;
  return ramp;
}

}  // namespace

extern "C" {

ULONG ulDALViewOfController(DAL_INSTANCE* inst, ULONG controller) {
  if (!inst) return DAL_MAX_VIEWS;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
    if ((inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) && (inst->aulViewControllers[v] & (1u << controller))) return v;
  return DAL_MAX_VIEWS;
}

ULONG ulDALControllerTimingCallback(PVOID instance, ULONG controller, const GXO_TIMING_ADJUST* timing) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || controller >= inst->ulControllerCount) return 0;
  if (!(inst->aControllers[controller].ulFlags & DAL_CONTROLLER_ACTIVE)) return 0;
  return ulDALControllerSetAdjustmentTimings(inst, controller, timing);
}

BOOL bDALPostPanelResolutionMessage(DAL_INSTANCE* inst, ULONG controller, ULONG display, const DAL_MODE* mode) {
  DAL_DISPLAY* d = pDALDisplay(inst, display);
  if (!d || !mode || controller >= inst->ulControllerCount) return FALSE;
  const ULONG type = ulDALDisplayType(d);
  const bool rule = ((type & DAL_DISPLAY_LCD) && bDALRule(inst, DALRULE_LCDSHOWRESOLUTIONCHANGEMESSAGE)) ||
                    ((type & DAL_DISPLAY_DFP) && bDALRule(inst, DALRULE_DFPSHOWRESOLUTIONCHANGEMESSAGE));
  if (!rule) return FALSE;
  const DAL_MODE& native = d->NativeMode.ulWidth ? d->NativeMode : d->MaxMode;
  if (mode->ulWidth >= native.ulWidth && mode->ulHeight >= native.ulHeight) return FALSE;
  const DAL_MODE& now = inst->aControllers[controller].CurrentMode;
  const bool wasNative = now.ulWidth == native.ulWidth && now.ulHeight == native.ulHeight;
  if (!wasNative && d->lController != DAL_NO_CONTROLLER) return FALSE;
  return bMPPostMessage(inst->pvMiniport, 0, DAL_MESSAGE_PANEL_RESOLUTION, 0, nullptr);
}

BOOL bDALCanApplyPanelRefresh(DAL_INSTANCE* inst, ULONG displayMask, ULONG controller, ULONG display) {
  DAL_DISPLAY* d = pDALDisplay(inst, display);
  if (!d || controller >= inst->ulControllerCount) return FALSE;
  constexpr ULONG kBoth = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  if ((d->pInterface->ulCapsB & kBoth) != kBoth) return FALSE;
  if (ulDALDisplayTypesOfMask(inst, displayMask, 0) != ulDALDisplayType(d)) return FALSE;
  return (inst->aControllers[controller].ulOverlayState & DAL_OVERLAY_ALLOCATED) ? FALSE : TRUE;
}

void vDALProgramController(DAL_INSTANCE* inst, ULONG c, const DAL_MODE* requested, ULONG newMask, ULONG start,
                           ULONG pitch) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (!gco) return;
  newMask &= Registered(inst);
  DAL_MODE mode = requested ? *requested : DAL_MODE{};
  const bool keepHardware = (mode.ulFlags & kModeFlagKeepHardware) != 0;

  // 1. The change begins.
  DAL_EVENT_RECORD record{};
  const bool events = (ctl.ulFlags & DAL_CONTROLLER_EVENTS) != 0;
  if (events) {
    vDALBuildEventRecord(inst, &mode, c, newMask, &record);
    NotifyEvent(inst, &record, DALEVENT_DISPLAY_CHANGE_BEGIN);
  }
  ctl.ulModeSetChange = 0;

  // 2. The view's ramp; with no enabled view holding the controller it shows the identity.
  const ULONG view = ulDALViewOfController(inst, c);
  USHORT identity[DAL_GAMMA_ENTRIES * 4];
  const USHORT* ramp = pViewRampAndActiveMark(inst, c, mode, identity);

  // 3.
  if ((gco->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && gco->PreModeChange) gco->PreModeChange(ctl.pvPrivate, &mode, c);

  // 4. Displays join and leave.
  ULONG types = 0;
  bool resolutionChecked = false;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    const ULONG bit = 1u << i;
    if (mode.ulFlags & kModeFlagMarkDisplays) d.ulFlags |= DAL_DISPLAY_F_KEEP_BLANK;
    if (newMask & bit) {
      GDO_INTERFACE* gdo = d.pInterface;
      if ((gdo->ulCapsA & GDO_A_MODE_CHANGE_NOTICES) && gdo->PreModeChange) gdo->PreModeChange(d.pvPrivate, &mode);
      if (d.lController != DAL_NO_CONTROLLER && d.lController != static_cast<LONG>(c)) {
        DetachDisplay(inst, i, !keepHardware);
        d.ulFlags |= DAL_DISPLAY_F_RELOAD_GEOMETRY;
      }
      types |= ulDALDisplayType(&d) & DAL_DISPLAY_TYPES;
      if (!resolutionChecked) resolutionChecked = bDALPostPanelResolutionMessage(inst, c, i, &mode) != FALSE;
      if (!keepHardware) vDALBlankDisplay(inst, i, c, TRUE);
    } else if (ctl.ulDisplayMask & bit) {
      if (!keepHardware) {
        vDALBlankDisplay(inst, i, c, TRUE);
        vDALDisplayOutputOff(inst, i);
      }
      d.lController = DAL_NO_CONTROLLER;
      ctl.ulDisplayMask &= ~bit;
    }
  }
  if ((ctl.ulFlags & DAL_CONTROLLER_EXPANSION) && (types & DAL_DISPLAY_PANEL_CLASS)) types |= kPanelFlagTypes;

  // 5. The display programming records.
  UCHAR records[DAL_PROGRAMMING_BLOCK_BYTES] = {};
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(newMask & (1u << i))) continue;
    DAL_DISPLAY& d = inst->aDisplays[i];
    if (!(ctl.ulFlags & DAL_CONTROLLER_KEEP_RECORDS)) {
      d.ulFlags &= ~DAL_DISPLAY_F_REDUCED_REFRESH;
      types |= ControllerModeFlags(inst, mode, i);
      FillProgrammingRecord(inst, c, i, mode);
    }
    std::memcpy(records + i * sizeof(GCO_DISPLAY_ENTRY), d.aulProgramming, sizeof(GCO_DISPLAY_ENTRY));
  }

  // 6. An empty mask releases the controller; it is not programmed and goes on at the closing notice
  // (step 17). It takes no bandwidth or reservation (steps 13 and 14): a released controller holds none,
  // and what it took then would never be given back.
  ctl.ulObjectDisplayTypes = types;
  ctl.ulNewDisplayMask = newMask;
  if (newMask == 0) {
    vDALReleaseController(inst, c);
    ctl.ulDisplayMask = 0;
    ctl.ulDisplayTypes = 0;
  } else {
    // 7. Power state (the feature switches only with states to choose from), from the object's states as
    // they are now.
    if (inst->PowerFeature.ulStateCount > 1) {
      vDALRefreshPowerStates(inst);
      bool otherActive = false;
      for (ULONG k = 0; k < inst->ulControllerCount; ++k)
        if (k != c && (inst->aControllers[k].ulFlags & DAL_CONTROLLER_ACTIVE)) otherActive = true;
      ulDALSwitchPowerState(inst, types, &mode, otherActive || (inst->ulStateFlags & DAL_STATE_MULTI_CONTROLLER_SET),
                            __builtin_popcount(newMask) > 1);
    }

    // 8. The controller's mode set. The layer keeps the pitch in pixels, as the mode set hands it over;
    // the controller object takes it in bytes.
    ctl.PreviousMode = ctl.CurrentMode;
    const ULONG bytesPerPixel = mode.ulBitsPerPixel == 15 ? 2 : mode.ulBitsPerPixel / 8;
    const ULONG pitchBytes = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG{pitch} * bytesPerPixel, 0xFFFFFFFF));
    if ((gco->ulCapsS & GCO_S_SET_MODE_EXTENDED) && gco->SetModeExtended) {
      if (!keepHardware) gco->SetModeExtended(ctl.pvPrivate, &mode, c, start, pitchBytes, types, records);
    } else if ((gco->ulCapsH & GCO_H_SET_MODE_CMD_TABLE) && gco->SetModeCmdTable) {
      const GCO_PLL_SETTING keepPll{};
      GCO_CMD_SURFACE surface{start, pitchBytes, {}};
      gco->SetModeCmdTable(ctl.pvPrivate, &mode, c, types, records, &keepPll, &surface);
    } else if (!keepHardware && gco->SetMode) {
      gco->SetMode(ctl.pvPrivate, &mode, c, start, pitchBytes, types);
    }

    // 9.
    if (inst->ulStateFlags & DAL_STATE_SURPLUS_UPDATE) {
      ulDALPostPowerMessage(inst, view < DAL_MAX_VIEWS ? view : 0, DAL_MESSAGE_POWER_PLAY);
      inst->ulStateFlags &= ~DAL_STATE_SURPLUS_UPDATE;
      vDALUpdateBandwidthSurplus(inst);
    }

    // 10. Offset, orientation and window.
    if (!(mode.ulFlags & kModeFlagViewActive)) {
      const bool oriented = view < DAL_MAX_VIEWS && (inst->aViews[view].ulFlags & DAL_VIEW_ORIENTED);
      if ((gco->ulCapsH & GCO_H_OFFSET_CONTROL) && oriented) {
        if (gco->SetOffsetControl) gco->SetOffsetControl(ctl.pvPrivate, c, ctl.ulOffsetValue);
      } else if ((gco->ulCapsH & GCO_H_SET_EVENT) && !(gco->ulCapsH & GCO_H_SET_MODE_CMD_TABLE) && gco->SetEvent) {
        gco->SetEvent(ctl.pvPrivate, c, kEventOrientation, view < DAL_MAX_VIEWS ? inst->aViews[view].ulOrientation : 0);
      }
      if ((gco->ulCapsH & GCO_H_SET_CRTC_WINDOW) && gco->SetCrtcWindow)
        gco->SetCrtcWindow(ctl.pvPrivate, c, ctl.aulWindow[0], ctl.aulWindow[1]);
    }

    // 11. Gamma.
    vDALLoadControllerGamma(inst, c, ramp);

    // 12. Book-keeping.
    ctl.CurrentMode = mode;
    if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetControllerDynamicMode(inst, &mode, c);
    if (!(ctl.ulFlags & DAL_CONTROLLER_REPROGRAM)) {
      // The view's mode in use, with the size this controller shows (half of a large desktop, a window).
      ctl.LastRequestedMode = view < DAL_MAX_VIEWS ? inst->aViews[view].ModeInUse : mode;
      ctl.LastRequestedMode.ulWidth = mode.ulWidth;
      ctl.LastRequestedMode.ulHeight = mode.ulHeight;
    }
    ctl.ulFlags |= DAL_CONTROLLER_ACTIVE;
    ctl.ulFlags &= ~DAL_CONTROLLER_OFF;
    ctl.ulDisplayTypes = types & DAL_DISPLAY_TYPES;

    // 13, 14. Bandwidth and reservations.
    if (gco->ulCapsS & GCO_S_BANDWIDTH) ProgramBandwidth(ctl, c, mode);
    if (gco->ulCapsS & GCO_S_RESERVED84) FillReservation(inst, ctl, c, mode);

    // 15, 16. The displays take the mode, then their adjustments and outputs.
    SetDisplayModes(inst, c, newMask, mode, types, true);
    FinishDisplays(inst, c, newMask, mode, true);
  }

  // 17. The controller object hears the change end, released controllers included (it heard it begin).
  if ((gco->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && gco->PostModeChange) gco->PostModeChange(ctl.pvPrivate, &mode, c);
  ctl.ulPitch = pitch;
  ctl.ulDisplayMask = newMask;
  ctl.ulProgrammedDisplayMask = newMask;
  vDALApplyOverlayAdjustments(inst, c);

  // 18. The change is done.
  if (events) NotifyEvent(inst, &record, DALEVENT_DISPLAY_CHANGE_DONE);

  // 19. One desktop or a large one across the controllers.
  if (inst->ulEnabledViews == 1 && inst->ulControllerCount) {
    DAL_CONTROLLER& c0 = inst->aControllers[0];
    if ((c0.pInterface->ulCapsH & GCO_H_SET_EVENT) && c0.pInterface->SetEvent) {
      bool large = false;
      if (view < DAL_MAX_VIEWS) {
        const DAL_VIEW& v = inst->aViews[view];
        large = (v.ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP) && __builtin_popcount(inst->aulViewControllers[view]) > 1;
      }
      c0.pInterface->SetEvent(c0.pvPrivate, 0, large ? kEventLargeDesktop : kEventSingleDesktop, 0);
    }
  }

  // 20. A display profile in use is to be updated after the change (the mode set offers its message),
  // unless the programming is one of the layer's own that must not touch the profile. "In use" is the
  // device-profile switch, the word detection reads for the same update; no power-state record holds it.
  if (bDALRule(inst, DALRULE_USERDEVICEPROFILEUPDATE) && (inst->ulDeviceProfile & DAL_DEVICE_PROFILE_IN_USE) &&
      inst->ulControllerCount && !(inst->aControllers[0].ulFlags & DAL_CONTROLLER_NO_PROFILE))
    inst->ulStateFlags |= DAL_STATE_DEVICE_CHANGE;
  if (bDALRule(inst, DALRULE_SENDCONTROLLERCONFIGCHANGEMESSAGE))
    bMPPostMessage(inst->pvMiniport, 0, DAL_MESSAGE_CONTROLLER_CONFIG, 0, nullptr);
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) inst->aDisplays[i].ulFlags &= ~DAL_DISPLAY_F_KEEP_BLANK;
}

void vDALProgramControllerCmdTable(DAL_INSTANCE* inst, const DAL_TIMING_CANDIDATE* candidate, ULONG c,
                                   ULONG newMask) {
  if (!inst || !candidate || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (!gco) return;
  newMask &= Registered(inst);
  DAL_MODE mode = candidate->ShownMode;

  // 1. The change begins.
  DAL_EVENT_RECORD record{};
  const bool events = (ctl.ulFlags & DAL_CONTROLLER_EVENTS) != 0;
  if (events) {
    vDALBuildEventRecord(inst, &mode, c, newMask, &record);
    NotifyEvent(inst, &record, DALEVENT_DISPLAY_CHANGE_BEGIN);
  }
  ctl.ulModeSetChange = 0;
  ctl.ulFlags &= ~DAL_CONTROLLER_REPROGRAM;

  // 2. The view's ramp and the active mark.
  const ULONG view = ulDALViewOfController(inst, c);
  USHORT identity[DAL_GAMMA_ENTRIES * 4];
  const USHORT* ramp = pViewRampAndActiveMark(inst, c, mode, identity);
  if ((gco->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && gco->PreModeChange) gco->PreModeChange(ctl.pvPrivate, &mode, c);

  // 3. Displays join and leave (a leaving display is switched off without blanking first).
  ULONG types = 0;
  bool resolutionChecked = false;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    const ULONG bit = 1u << i;
    if (newMask & bit) {
      GDO_INTERFACE* gdo = d.pInterface;
      if ((gdo->ulCapsA & GDO_A_MODE_CHANGE_NOTICES) && gdo->PreModeChange) gdo->PreModeChange(d.pvPrivate, &mode);
      if (d.lController != DAL_NO_CONTROLLER && d.lController != static_cast<LONG>(c)) {
        DetachDisplay(inst, i, true);
        d.ulFlags |= DAL_DISPLAY_F_RELOAD_GEOMETRY;
      }
      types |= ulDALDisplayType(&d) & DAL_DISPLAY_TYPES;
      if (!resolutionChecked) resolutionChecked = bDALPostPanelResolutionMessage(inst, c, i, &mode) != FALSE;
      vDALBlankDisplay(inst, i, c, TRUE);
    } else if (ctl.ulDisplayMask & bit) {
      d.lController = DAL_NO_CONTROLLER;
      ctl.ulDisplayMask &= ~bit;
      vDALDisplayOutputOff(inst, i);
    }
  }
  if ((ctl.ulFlags & DAL_CONTROLLER_EXPANSION) && (types & DAL_DISPLAY_PANEL_CLASS)) types |= kPanelFlagTypes;

  // 4. The records are always rebuilt; the mode set gets the first complete one of the controller's types.
  const GCO_DISPLAY_ENTRY* chosen = nullptr;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(newMask & (1u << i))) continue;
    DAL_DISPLAY& d = inst->aDisplays[i];
    d.ulFlags &= ~DAL_DISPLAY_F_REDUCED_REFRESH;
    types |= ControllerModeFlags(inst, mode, i);
    FillProgrammingRecord(inst, c, i, mode, false);
  }
  for (ULONG i = 0; i < inst->ulDisplayCount && !chosen; ++i) {
    if (!(newMask & (1u << i))) continue;
    const auto* rec = reinterpret_cast<const GCO_DISPLAY_ENTRY*>(inst->aDisplays[i].aulProgramming);
    if (rec->Timing.usHDisplay && rec->Timing.usVDisplay && rec->Timing.usHTotal && rec->Timing.usVTotal &&
        (rec->ulDisplayType & types & DAL_DISPLAY_TYPES))
      chosen = rec;
  }
  GCO_DISPLAY_ENTRY chosenCopy{};
  if (chosen) chosenCopy = *chosen;
  // No display gave a timing of its own for the mode (a monitor whose identification lists no detailed
  // timing of that size): the controller takes the candidate's, the timing the selection offered the
  // displays and they accepted.
  const GCO_CRTC_TIMING& offered = candidate->Timing;
  if (!chosen && newMask && offered.usHDisplay && offered.usVDisplay && offered.usHTotal && offered.usVTotal) {
    for (ULONG i = 0; i < inst->ulDisplayCount && !chosen; ++i) {
      if (!(newMask & (1u << i))) continue;
      chosenCopy = GCO_DISPLAY_ENTRY{};
      chosenCopy.ulDisplay = i;
      chosenCopy.ulDisplayType = ulDALDisplayType(&inst->aDisplays[i]);
      chosenCopy.Timing = offered;
      chosen = &chosenCopy;
    }
  }

  // 5. An empty mask releases the controller.
  ctl.ulObjectDisplayTypes = types;
  ctl.ulNewDisplayMask = newMask;
  ULONG setResult = 1;
  if (newMask == 0) {
    vDALReleaseController(inst, c);
    ctl.ulDisplayMask = 0;
    ctl.ulDisplayTypes = 0;
  } else {
    // 6. The controller's mode set through the command tables.
    ctl.PreviousMode = ctl.CurrentMode;
    if ((gco->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && gco->SetModeCmdTable) {
      // The view's surface goes with the timing: the ROM's routines set the raster only.
      const GCO_PLL_SETTING keepPll{};
      GCO_CMD_SURFACE surface{};
      if (view < DAL_MAX_VIEWS) {
        const DAL_VIEW& v = inst->aViews[view];
        const ULONG bytesPerPixel = mode.ulBitsPerPixel == 15 ? 2 : mode.ulBitsPerPixel / 8;
        surface.ulStart = v.ulSurfaceOffset;
        surface.ulPitchBytes = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG{v.ulPitch} * bytesPerPixel, 0xFFFFFFFF));
      }
      setResult = gco->SetModeCmdTable(ctl.pvPrivate, &mode, c, types, chosen ? &chosenCopy : nullptr, &keepPll,
                                       &surface);
      if (inst->ulStateFlags & DAL_STATE_SURPLUS_UPDATE) {
        ulDALPostPowerMessage(inst, view < DAL_MAX_VIEWS ? view : 0, DAL_MESSAGE_POWER_PLAY);
        inst->ulStateFlags &= ~DAL_STATE_SURPLUS_UPDATE;
      }
    }

    // 7. Orientation event and gamma.
    if (view < DAL_MAX_VIEWS && (gco->ulCapsH & GCO_H_SET_EVENT) && gco->SetEvent)
      gco->SetEvent(ctl.pvPrivate, c, kEventCmdTableOrientation,
                    (inst->aViews[view].ulFlags & kViewRotated) ? 2 : 0);
    if ((gco->ulCapsS & GCO_S_GAMMA16) && gco->SetGamma16)
      gco->SetGamma16(ctl.pvPrivate, c, pDALControllerRamp16(ramp));

    // 8. Book-keeping and the displays; the controller holds the dynamic mode it shows, as in the legacy
    // programming.
    ctl.CurrentMode = mode;
    if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetControllerDynamicMode(inst, &mode, c);
    ctl.LastRequestedMode.ulWidth = chosen ? chosenCopy.Timing.usHDisplay : mode.ulWidth;
    ctl.LastRequestedMode.ulHeight = chosen ? chosenCopy.Timing.usVDisplay : mode.ulHeight;
    if (!(ctl.ulFlags & DAL_CONTROLLER_REPROGRAM) && view < DAL_MAX_VIEWS) {
      const DAL_MODE& inUse = inst->aViews[view].ModeInUse;
      const ULONG w = ctl.LastRequestedMode.ulWidth, h = ctl.LastRequestedMode.ulHeight;
      ctl.LastRequestedMode = inUse;
      ctl.LastRequestedMode.ulWidth = w;
      ctl.LastRequestedMode.ulHeight = h;
    }
    ctl.ulFlags |= DAL_CONTROLLER_ACTIVE;
    ctl.ulFlags &= ~DAL_CONTROLLER_OFF;
    ctl.ulDisplayTypes = types & DAL_DISPLAY_TYPES;
    SetDisplayModes(inst, c, newMask, mode, types, false);
    FinishDisplays(inst, c, newMask, mode, false);
    ctl.ulPitch = 0;
    ctl.ulDisplayMask = newMask;
    ctl.ulProgrammedDisplayMask = newMask;
    vDALApplyOverlayAdjustments(inst, c);
  }

  // 9. The change is done; a refused command-table mode set falls back on the post-change notice.
  if (events) NotifyEvent(inst, &record, DALEVENT_DISPLAY_CHANGE_DONE);
  if (bDALRule(inst, DALRULE_SENDCONTROLLERCONFIGCHANGEMESSAGE))
    bMPPostMessage(inst->pvMiniport, 0, DAL_MESSAGE_CONTROLLER_CONFIG, 0, nullptr);
  if (!setResult) {
    if ((ctl.ulFlags & DAL_CONTROLLER_ASSIGNED) && (gco->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && gco->PostModeChange)
      gco->PostModeChange(ctl.pvPrivate, &mode, c);
    vDALReattachControllerDisplays(inst, c, FALSE);
  }
}

void vDALReleaseControllerBandwidth(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) return;
  GCO_INTERFACE* gco = ctl.pInterface;
  // Exactly what the programming took goes back (it is zero when nothing could be taken).
  GiveBack(&gco->FirstAvailable, &ctl.ModeBandwidth);
  GiveBack(&gco->FirstAvailable, &ctl.ExtraBandwidth);
  GiveBack(&gco->SecondAvailable, &ctl.PeakBandwidth);
}

void vDALReleaseController(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) return;
  GCO_INTERFACE* gco = ctl.pInterface;
  vDALReleaseControllerBandwidth(inst, c);
  if (gco->ulCapsS & GCO_S_RESERVED84) {
    DAL_BANDWIDTH_RESERVATION* table = Reservations(inst);
    table[kReservationSlot[c]] = DAL_BANDWIDTH_RESERVATION{};
    if ((gco->ulCapsS & GCO_S_RESERVED128) && table[2].ulController == c) table[2] = DAL_BANDWIDTH_RESERVATION{};
  }
  if (ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE) vDALRestoreControllerState(inst, c);
  ctl.ulFlags &=
      ~(DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_SIZE_LIMIT | DAL_CONTROLLER_SECOND_RECT | DAL_CONTROLLER_VIDEO_MODE);
}

void vDALInitControllerAdjustments(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  vDALQueryControllerAdjustmentRanges(inst, c);
  LONG values[DAL_CONTROLLER_ADJUSTMENTS] = {};
  char name[DAL_VALUE_NAME_CHARS];
  const bool read = bDALBuildControllerValueName(inst, c, name, sizeof name) &&
                    bDALReadExact(inst, name, values, sizeof values);
  if (!read) vDALControllerAdjustmentDefaults(inst, c, values);
  GCO_INTERFACE* gco = ctl.pInterface;
  if (bDALRule(inst, DALRULE_GETVGAEXPANSIONATBOOT) && (gco->ulCapsS & GCO_S_CONTROLLER_STATE) &&
      gco->GetControllerState)
    values[1] = static_cast<LONG>(gco->GetControllerState(ctl.pvPrivate, 0, c));
  const ULONG saved = ctl.ulFlags & DAL_CONTROLLER_APPLYING;
  ctl.ulFlags |= DAL_CONTROLLER_APPLYING;
  vDALSetControllerAdjustments(inst, c, values);
  ctl.ulFlags = (ctl.ulFlags & ~DAL_CONTROLLER_APPLYING) | saved;
}

void vDALUpdateBandwidthSurplus(DAL_INSTANCE* inst) {
  if (!inst || !inst->ulControllerCount || inst->PowerFeature.ulStateCount <= 1) return;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  if (!(gco->ulCapsS & GCO_S_BANDWIDTH) || !gco->GetMemoryBandwidth) return;
  GCO_FIXED current{};
  gco->GetMemoryBandwidth(c0.pvPrivate, &current);
  if (bGCOCompareBandwidth(gco->Reference, current)) {
    GCO_FIXED surplus = gco->Reference;
    vDALSubtractBandwidth(&surplus, &current);
    gco->Surplus = surplus;
  } else {
    gco->Surplus = GCO_FIXED{};
  }
}

void vDALReattachControllerDisplays(DAL_INSTANCE* inst, ULONG c, BOOL blank) {
  if (!inst || c >= inst->ulControllerCount) return;
  const ULONG mask = inst->aControllers[c].ulDisplayMask;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(mask & (1u << i))) continue;
    const LONG owner = inst->aDisplays[i].lController;
    vDALBlankDisplay(inst, i, owner >= 0 ? static_cast<ULONG>(owner) : c, blank);
  }
}

void vDALApplyViewDisplayParameters(PVOID instance, ULONG view, PVOID record36) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS || !record36) return;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (!(inst->aulViewControllers[view] & (1u << c))) continue;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if ((ctl.pInterface->ulCapsS & GCO_S_MODE_CHANGE_NOTICES) && ctl.pInterface->PostModeChange)
      ctl.pInterface->PostModeChange(ctl.pvPrivate, record36, c);
  }
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if ((inst->aulViewControllers[view] & (1u << c)) && (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE))
      vDALReattachControllerDisplays(inst, c, FALSE);
}

void vDALSetCommandTableStateBits(DAL_INSTANCE* inst) {
  if (!inst) return;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    const GCO_INTERFACE* gco = inst->aControllers[c].pInterface;
    if (gco->ulCapsH & GCO_H_SET_MODE_CMD_TABLE) inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
    if (gco->ulCapsP & GCO_P_RESERVED452) inst->ulStateFlags |= DAL_STATE_RESERVED452;
  }
}

}  // extern "C"
