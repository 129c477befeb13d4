// Display detection and identification: which displays are connected (by DDC, by the display objects,
// or by programming a controller for displays that must be driven to be seen), each display's EDID and
// monitor description, the monitor information of the operating system and of the registry, the mode
// table's display masks after a change, re-detection on resume and after a full-screen DOS program, the
// EDID for the operating system's child descriptors and a display's pixel density.
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_seams.h"
#include "dal_set_mode.h"
#include "dal_gamma.h"

namespace {

constexpr ULONG kMessageDeviceChange = 0x11007;
constexpr ULONG kMessageLargeDesktop = 0x12006;
// This mode lights a display only for the length of a DDC read. It also stands in when an active
// controller's current mode has a zero in width, height, depth or refresh.
constexpr ULONG kDetectWidth = 640, kDetectHeight = 480, kDetectRefresh = 60, kDetectDepth = 8;
constexpr ULONG kObjectTable = 0, kSelectTable = 1;
constexpr ULONG kObjectKind = 2, kSelectKind = 8;

ULONG TypesOfMask(DAL_INSTANCE* inst, ULONG mask) { return ulDALDisplayTypesOfMask(inst, mask, 0) & DAL_DISPLAY_TYPES; }

ULONG Bits(ULONG v) { return static_cast<ULONG>(__builtin_popcount(v)); }

// The pitch a lit controller's surface is laid out with: its view's, else the one it was programmed with,
// else the mode's width.
ULONG ShownPitch(DAL_INSTANCE* inst, ULONG c, const DAL_MODE& mode) {
  // A pitch of zero counts as not set at both levels, so the mode's width in pixels is used only
  // when neither the view nor the controller has recorded one.
  const ULONG view = ulDALViewOfController(inst, c);
  if (view < DAL_MAX_VIEWS && inst->aViews[view].ulPitch) return inst->aViews[view].ulPitch;
  if (inst->aControllers[c].ulPitch) return inst->aControllers[c].ulPitch;
  return mode.ulWidth;
}

// Detection of a display that must be driven to be seen and is not lit: a free controller shows it
// 640 x 480 at 60 Hz for the read, or an active one takes it on beside its own displays.
BOOL DetectDriven(DAL_INSTANCE* inst, ULONG index) {
  const ULONG bit = 1u << index;
  ULONG freeController = DAL_MAX_CONTROLLERS, activeController = DAL_MAX_CONTROLLERS;
  // The loop doesn't stop at the first match, so each variable ends on the highest-numbered
  // controller of its kind, and DAL_MAX_CONTROLLERS means none was found. With controller 0 active
  // and controller 1 idle, freeController is 1 and activeController is 0.
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE)
      activeController = c;
    else
      freeController = c;
  }
  // A free controller is preferred because the displays already lit are then left alone; the
  // second way below has to reprogram a controller that is in use.
  if (freeController < DAL_MAX_CONTROLLERS) {
    // The free controller shows the surface of the highest-numbered active one, in its depth and pitch,
    // so what the display shows meanwhile is that picture and not a slice of memory read at another pitch.
    DAL_MODE mode{0, kDetectWidth, kDetectHeight, kDetectDepth, kDetectRefresh};
    // With no active controller, or one without a recorded pitch, the display is driven from
    // offset 0 with a pitch of 640 at 8 bits per pixel.
    ULONG pitch = kDetectWidth, offset = 0;
    if (activeController < DAL_MAX_CONTROLLERS && inst->aControllers[activeController].ulPitch) {
      const DAL_CONTROLLER& lit = inst->aControllers[activeController];
      if (lit.CurrentMode.ulBitsPerPixel) mode.ulBitsPerPixel = lit.CurrentMode.ulBitsPerPixel;
      offset = lit.ulSurfaceOffset;
      pitch = lit.ulPitch;
    }
    DAL_CONTROLLER& ctl = inst->aControllers[freeController];
    // The flag covers both programmings and the switch-off, and is dropped only once the
    // controller is dark again.
    ctl.ulFlags |= DAL_CONTROLLER_NO_PROFILE;
    vDALProgramController(inst, freeController, &mode, bit, offset, pitch);
    const BOOL connected = bDALDetectDisplayByDdc(inst, index);
    // Programming an empty display mask detaches the display first; only then is the bandwidth
    // given back and the controller switched off. The DDC answer is taken before this, while the
    // display is still driven.
    vDALProgramController(inst, freeController, &mode, 0, offset, pitch);
    vDALReleaseControllerBandwidth(inst, freeController);
    vDALSwitchControllerOff(inst, freeController);
    ctl.ulFlags &= ~DAL_CONTROLLER_NO_PROFILE;
    return connected;
  }
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    // The controller keeps its current mode during the read, so one whose mode the display can't
    // take is passed over. The first suitable controller settles the result.
    if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE) || !bDALIsModeSupportedByDisplay(inst, index, &ctl.CurrentMode, c))
      continue;
    // Zero-initialised, so the base stays 0 when the controller has no GetDisplayOffset. The same
    // base goes into both programmings, which keeps the picture at its place in memory.
    GCO_DISPLAY_SURFACE_INFO offset{};
    if (ctl.pInterface->GetDisplayOffset) ctl.pInterface->GetDisplayOffset(ctl.pvPrivate, c, &offset);
    // Only the bandwidth is given back around the two programmings: the controller keeps its view, its
    // rectangles and a video mode set on it.
    vDALReleaseControllerBandwidth(inst, c);
    // One zero field is enough to replace the whole mode, so a half-filled mode is never
    // programmed.
    DAL_MODE mode = ctl.CurrentMode;
    if (!mode.ulWidth || !mode.ulHeight || !mode.ulBitsPerPixel || !mode.ulRefreshRate)
      mode = DAL_MODE{0, kDetectWidth, kDetectHeight, kDetectDepth, kDetectRefresh};
    // The surface keeps the pitch it is laid out with (its view's), which may be wider than the mode.
    const ULONG pitch = ShownPitch(inst, c, mode);
    const ULONG before = ctl.ulDisplayMask;
    // A controller that drives a TV shows the probed display alone for the read; otherwise the
    // display joins the others. With a mask of 0x1 and index 2, the mask programmed is 0x5, or 0x4
    // if display 0 is a TV.
    const bool tv = (TypesOfMask(inst, before) & DAL_DISPLAY_TV) != 0;
    vDALProgramController(inst, c, &mode, tv ? bit : before | bit, offset.ulBase, pitch);
    const BOOL connected = bDALDetectDisplayByDdc(inst, index);
    vDALReleaseControllerBandwidth(inst, c);
    // Puts back the mask saved before the read. The probed display was not lit by this controller
    // for its own sake, so its output is then switched off separately.
    vDALProgramController(inst, c, &mode, before, offset.ulBase, pitch);
    vDALDisplayOutputOff(inst, index);
    return connected;
  }
  // Reached when no controller is free and no active one has a mode the display supports: the DDC
  // read is tried without driving the display.
  return bDALDetectDisplayByDdc(inst, index);
}

// The operating system's record against the display's EDID: equal unless asked to compare and they differ.
bool OsEdidEqual(DAL_INSTANCE* inst, const DAL_DISPLAY& d) {
  // Without EDID_VALID there is nothing to compare, so the record counts as equal. The callers
  // therefore have to settle the EDID and its flag before they ask.
  if (!bDALRule(inst, DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO) || !(d.ulFlags & DAL_DISPLAY_F_EDID_VALID))
    return true;
  return bDALEdidEqual(&d.Edid, &d.OsMonitor.Edid) != FALSE;
}

void NotifyDetection(DAL_INSTANCE* inst) {
  if (!bDALRule(inst, DALRULE_DONTSHAREMODETABLE))
    bMPNotifyDetection(inst->pvMiniport, pDALModeTable(inst), inst->ulConnected);
}

// The notice is for a large desktop mode that has two controllers to spread over but runs on
// fewer. A controller mask of 0x1 has one bit and posts it; 0x3 has two and doesn't.
void PostLargeDesktopNotice(DAL_INSTANCE* inst) {
  const DAL_VIEW& v0 = inst->aViews[0];
  if (inst->ulEnabledViews == 1 && inst->ulControllerCount >= 2 && (v0.ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP) &&
      Bits(inst->aulViewControllers[0]) < 2)
    bMPPostMessage(inst->pvMiniport, 0, kMessageLargeDesktop, 0, nullptr);
}

// Every display off and without a controller; no controller active or held by a view.
void TakeDisplaysDown(DAL_INSTANCE* inst) {
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    vDALDisplayOutputOff(inst, i);
    inst->aDisplays[i].lController = DAL_NO_CONTROLLER;
  }
  // This walks the whole controller array, not just the first ulControllerCount entries. The
  // view-to-controller masks are left as they are, which lets vDALReselectAfterDos set the
  // ASSIGNED flags again from them.
  for (DAL_CONTROLLER& ctl : inst->aControllers) ctl.ulFlags &= ~(DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_ASSIGNED);
}

// Drops the display's identification after a failed read; TRUE when it had known ids.
bool ForgetIdentification(DAL_DISPLAY& d) {
  // Only the two ids and the EDID flags are cleared; the EDID bytes and the rest of the monitor
  // information stay. The result lets the caller report a change once, since a second failed read
  // finds the ids already zero.
  DAL_MONITOR_INFO info = d.MonitorInfo;
  const bool known = info.ulManufacturerId || info.ulProductCode;
  d.ulFlags &= ~DAL_DISPLAY_F_HAS_EDID;
  info.ulManufacturerId = info.ulProductCode = 0;
  d.MonitorInfo = info;
  return known;
}

}  // namespace

extern "C" {

// Bit i of the result stands for display i, so displays 0 and 2 supporting the mode give 0x5. A
// null instance or mode gives an empty mask.
ULONG ulDALDisplaysForMode(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG controller) {
  if (!inst || !mode) return 0;
  ULONG mask = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (bDALIsModeSupportedByDisplay(inst, i, mode, controller)) mask |= 1u << i;
  return mask;
}

// Rebuilds the mask of each table entry for each controller, then chooses the boot selection and
// notifies the miniport, both of which come after so that they work from the new masks. Without a
// table, or with detection suppressed, nothing is touched and no notice goes out.
void vDALRecomputeModeDisplayMasks(DAL_INSTANCE* inst) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || (inst->ulStateFlags & DAL_STATE_DETECTION_SUPPRESSED)) return;
  const ULONG count = inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
  for (ULONG n = 0; n < count; ++n) {
    DAL_MODE_ENTRY& e = table[n];
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
      // A controller that doesn't exist or can't show the entry gets an explicit zero, so no mask
      // from an earlier configuration survives.
      if (c >= inst->ulControllerCount || !(e.ulControllerMask & (1u << c))) {
        e.aulDisplayMask[c] = 0;
        continue;
      }
      ULONG mask = ulDALDisplaysForMode(inst, &e.Mode, c);
      // Entries with this flag need more than the display's support: the layer must validate the
      // mode for the display type and the controller must then accept the resulting timing. A
      // controller without ValidateMode ends with an empty mask here.
      if (e.ulEntryBits & DAL_ENTRY_VALIDATED) {
        DAL_CONTROLLER& ctl = inst->aControllers[c];
        GCO_INTERFACE* gco = ctl.pInterface;
        for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
          if (!(mask & (1u << i))) continue;
          GCO_CRTC_TIMING timing{};
          ULONG flags = 0;
          // Validation gets a copy that is passed on from the layer to the controller, so neither
          // can alter the table entry itself.
          DAL_MODE mode = e.Mode;
          const bool kept =
              bDALValidateModeForDisplayTypes(inst, ulDALDisplayType(&inst->aDisplays[i]), &mode, &timing, 0, &flags) &&
              (gco->ulCapsH & GCO_H_VALIDATE_MODE) && gco->ValidateMode &&
              gco->ValidateMode(ctl.pvPrivate, c, &mode, &timing);
          if (!kept) mask &= ~(1u << i);
        }
      }
      e.aulDisplayMask[c] = mask;
    }
  }
  vDALChooseBootSelection(inst);
  NotifyDetection(inst);
}

// Does its work only while DISPLAYS_CHANGED is set, and clears the flag at the end, so callers may
// call it after each detection at little cost.
void vDALRefreshModeValidity(DAL_INSTANCE* inst) {
  if (!inst || !(inst->ulStateFlags & DAL_STATE_DISPLAYS_CHANGED)) return;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    // The limits are zeroed before the masks are recomputed so that those of a previous monitor
    // don't carry over. MaxMode is read again only after the recomputation, for the panel size.
    d.MaxMode.ulWidth = d.MaxMode.ulHeight = d.MaxMode.ulRefreshRate = 0;
    DAL_MONITOR_INFO info = d.MonitorInfo;
    info.ulLargestWidth = info.ulLargestHeight = info.ulLargestRefresh = 0;
    d.MonitorInfo = info;
  }
  vDALRecomputeModeDisplayMasks(inst);
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    const ULONG type = ulDALDisplayType(&d);
    if (!(type & DAL_DISPLAY_PANEL_CLASS)) continue;
    // The panel's size is given to each controller that takes one, not just to the one driving the
    // panel at present.
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if ((ctl.pInterface->ulCapsS & GCO_S_DFP_SIZE) && ctl.pInterface->SetDfpSize)
        ctl.pInterface->SetDfpSize(ctl.pvPrivate, d.MaxMode.ulWidth, d.MaxMode.ulHeight, type);
    }
  }
  inst->ulStateFlags &= ~DAL_STATE_DISPLAYS_CHANGED;
}

// Tries the record saved by the layer first and the INF record second. On failure RegistryMonitor
// is left all zero, so a caller never sees the remains of a rejected record.
BOOL bDALReadRegistryMonitorInfo(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return FALSE;
  std::memset(&d->RegistryMonitor, 0, sizeof d->RegistryMonitor);
  char name[DAL_VALUE_NAME_CHARS];
  // The record the layer saved: an override that is on must name its limits, else the record is not one
  // the layer wrote and the monitor's own limits stand.
  vDALBuildInfoValueName(inst, index, name, sizeof name);
  if (bDALValueNameBuilt(name) && bDALReadExact(inst, name, &d->RegistryMonitor, sizeof d->RegistryMonitor)) {
    const DAL_INF_MONITOR& saved = d->RegistryMonitor;
    // A record that isn't required is accepted whatever its limits. A required one with 1600 x
    // 1200 but a refresh of 0 is refused, and the INF value is tried instead.
    if (!saved.ulRequired || (saved.ulMaxWidth && saved.ulMaxHeight && saved.ulMaxRefresh)) return TRUE;
  }
  std::memset(&d->RegistryMonitor, 0, sizeof d->RegistryMonitor);
  vDALBuildInfRegValueName(inst, index, name, sizeof name);
  if (!bDALValueNameBuilt(name)) return FALSE;
  // The value is read into a zeroed local and copied to the display only after validation. A value
  // shorter than the record is let through to the validation with its tail zero; a longer one is
  // refused.
  DAL_INF_MONITOR record{};
  ULONG length = sizeof record;
  if (!bMPReadRegistryValue(inst->pvMiniport, name, &record, &length) || length > sizeof record) return FALSE;
  if (!bDALValidateInfRecord(record)) return FALSE;
  d->RegistryMonitor = record;
  return TRUE;
}

// Gathers the EDID, then the operating system's record, then the registry's. The order matters
// because the second is compared with the first.
void vDALReadDisplayIdentification(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp) return;
  DAL_DISPLAY& d = *dp;
  GDO_INTERFACE* rec = d.pInterface;
  d.ulFlags &= ~(DAL_DISPLAY_F_MONITOR_INFO | DAL_DISPLAY_F_EDID_VALID | DAL_DISPLAY_F_REGISTRY_MONITOR |
                 DAL_DISPLAY_F_OS_EDID_MATCH);
  // EDID_KEPT is not among the flags cleared above, so a display that is identified once keeps its
  // EDID and monitor information on later calls.
  if (!(d.ulFlags & DAL_DISPLAY_F_EDID_KEPT)) {
    std::memset(&d.Edid, 0, sizeof d.Edid);
    std::memset(&d.MonitorInfo, 0, sizeof d.MonitorInfo);
    // A component video display tries the shared DDC first, and its own read is skipped when that
    // succeeds.
    const bool shared = ulDALDisplayType(&d) == DAL_DISPLAY_CV && bDALReadEdidFromSharedDdc(inst, index);
    if (!shared) {
      DAL_MONITOR_INFO info{};
      // Both the read and the parse must succeed before a flag is set. The parsed result goes
      // through a local, so a failed parse leaves MonitorInfo zero.
      if (bDALReadDisplayEdid(inst, index, &d.Edid) && bDALParseMonitorInfo(inst, &d.Edid, &info)) {
        d.MonitorInfo = info;
        d.ulFlags |=
            (rec->ulDisplayFlags & GDO_DISPLAY_FLAG_IDENTIFY_ONCE) ? DAL_DISPLAY_F_EDID_KEPT : DAL_DISPLAY_F_EDID_VALID;
      } else {
        // A block that failed its checks is not kept.
        std::memset(&d.Edid, 0, sizeof d.Edid);
      }
    }
  }
  if ((rec->ulCapsB & GDO_B_MONITOR_INFO) && rec->GetMonitorInfo) {
    std::memset(&d.OsMonitor, 0, sizeof d.OsMonitor);
    if (rec->GetMonitorInfo(d.pvPrivate, &d.OsMonitor)) {
      const bool equal = OsEdidEqual(inst, d);
      // A required record that matches sets both match flags, while one that merely carries all
      // three limits sets the range flag alone. MONITOR_INFO is set in either case, even when the
      // EDIDs differ.
      if (d.OsMonitor.ulRequired) {
        if (equal) d.ulFlags |= DAL_DISPLAY_F_OS_EDID_MATCH | DAL_DISPLAY_F_OS_RANGE_MATCH;
      } else if (d.OsMonitor.ulMaxWidth && d.OsMonitor.ulMaxHeight && d.OsMonitor.ulMaxRefresh) {
        if (equal) d.ulFlags |= DAL_DISPLAY_F_OS_RANGE_MATCH;
      }
      d.ulFlags |= DAL_DISPLAY_F_MONITOR_INFO;
    } else if (!bDALRule(inst, DALRULE_RESTRICTUNKNOWNMONITOR)) {
      d.ulFlags |= DAL_DISPLAY_F_UNKNOWN_MONITOR;
    }
  }
  // A registry record that is not required still counts as monitor information; only a required
  // one sets REGISTRY_MONITOR.
  if (bDALReadRegistryMonitorInfo(inst, index)) {
    if (d.RegistryMonitor.ulRequired) d.ulFlags |= DAL_DISPLAY_F_REGISTRY_MONITOR;
    d.ulFlags |= DAL_DISPLAY_F_MONITOR_INFO;
  }
}

// Asks the operating system for its record again and returns TRUE only when the answer differs
// from the one held, which the detection pass takes as a reason to rebuild the mode masks.
BOOL bDALCheckOsMonitorInfo(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp) return FALSE;
  DAL_DISPLAY& d = *dp;
  GDO_INTERFACE* rec = d.pInterface;
  if (!(rec->ulCapsB & GDO_B_MONITOR_INFO) || !rec->GetMonitorInfo) return FALSE;
  DAL_INF_MONITOR record{};
  if (rec->GetMonitorInfo(d.pvPrivate, &record)) {
    // The whole record is compared byte by byte, so a change in one field is enough. An identical
    // record leaves the flags untouched.
    if (std::memcmp(&record, &d.OsMonitor, sizeof record) == 0) return FALSE;
    d.OsMonitor = record;
    const bool equal = OsEdidEqual(inst, d);
    if (record.ulRequired) {
      if (equal)
        d.ulFlags |= DAL_DISPLAY_F_OS_EDID_MATCH;
      else
        d.ulFlags &= ~DAL_DISPLAY_F_OS_EDID_MATCH;
    } else {
      if (record.ulMaxWidth && record.ulMaxHeight && record.ulMaxRefresh) {
        if (equal)
          d.ulFlags |= DAL_DISPLAY_F_OS_RANGE_MATCH;
        else
          d.ulFlags &= ~DAL_DISPLAY_F_OS_RANGE_MATCH;
      }
      d.ulFlags &= ~DAL_DISPLAY_F_OS_EDID_MATCH;
    }
    d.ulFlags |= DAL_DISPLAY_F_MONITOR_INFO;
    d.ulFlags &= ~DAL_DISPLAY_F_UNKNOWN_MONITOR;
    return TRUE;
  }
  // The loss of the record is reported once: the first failure sets UNKNOWN_MONITOR, and later
  // ones return here until a record is read again.
  if (d.ulFlags & DAL_DISPLAY_F_UNKNOWN_MONITOR) return FALSE;
  d.OsMonitor = record;
  d.ulFlags &= ~(DAL_DISPLAY_F_MONITOR_INFO | DAL_DISPLAY_F_OS_RANGE_MATCH);
  d.ulFlags |= DAL_DISPLAY_F_UNKNOWN_MONITOR;
  return TRUE;
}

// Settles the CONNECTED flag of one display; identification is left to the caller.
void vDALDetectDisplay(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp) return;
  DAL_DISPLAY& d = *dp;
  GDO_INTERFACE* rec = d.pInterface;
  // The earlier state of the flag is kept and put back at the end, so a call made while detection
  // is already under way doesn't end it for the outer caller.
  const ULONG detecting = inst->ulStateFlags & DAL_STATE_DETECTING;
  inst->ulStateFlags |= DAL_STATE_DETECTING;
  BOOL connected = TRUE;
  bool consumeBoot = true;
  // Under this rule a display counts as connected without a DDC read, except that a TV whose own
  // DetectDisplay says no is taken as absent. The start-up flags are left alone too.
  if (bDALRule(inst, DALRULE_DONOTPERFORMDISPLAYDETECTION)) {
    if (ulDALDisplayType(&d) == DAL_DISPLAY_TV && rec->DetectDisplay && !rec->DetectDisplay(d.pvPrivate))
      connected = FALSE;
    consumeBoot = false;
  } else if (d.ulFlags & DAL_DISPLAY_F_FORCE_CONNECTED) {
    connected = TRUE;
  } else if (rec->ulDisplayFlags & GDO_DISPLAY_FLAG_DRIVE_TO_DETECT) {
    // A lit display needs no controller borrowed. If it is in low power it is raised to state 1
    // for the read and returned to its recorded state, which is saved first because the power call
    // may change it.
    if (d.ulFlags & DAL_DISPLAY_F_ACTIVE) {
      const ULONG state = d.ulPowerState;
      const bool lowered = (d.ulFlags & DAL_DISPLAY_F_LOW_POWER) != 0;
      if (lowered) vDALSetDisplayOutputPower(inst, 0, 1, index);
      connected = bDALDetectDisplayByDdc(inst, index);
      if (lowered) vDALSetDisplayOutputPower(inst, 0, state, index);
    } else {
      connected = DetectDriven(inst, index);
    }
  } else {
    connected = bDALDetectDisplayByDdc(inst, index);
  }
  if (connected)
    d.ulFlags |= DAL_DISPLAY_F_CONNECTED;
  else
    d.ulFlags &= ~DAL_DISPLAY_F_CONNECTED;
  // The mark left from start-up is used up by the first real detection. It is handled after the
  // read so that the branches above still see ACTIVE for a display that was lit at start.
  if (consumeBoot && rec->ulActiveAtStart) {
    d.ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
    rec->ulActiveAtStart = 0;
  }
  inst->ulStateFlags = (inst->ulStateFlags & ~DAL_STATE_DETECTING) | detecting;
}

// Detects each display in turn, identifies those whose state changed, and returns the new
// connected mask. With detection suppressed the previous mask is returned unchanged.
ULONG ulDALDetectDisplays(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  if (inst->ulStateFlags & DAL_STATE_DETECTION_SUPPRESSED) return inst->ulConnected;
  const ULONG before = inst->ulConnected;
  inst->ulHotPlug = 0;
  ULONG result = 0;
  ULONG lastCrt = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* rec = d.pInterface;
    if (!rec) continue;
    if (ulDALDisplayType(&d) == DAL_DISPLAY_CRT) lastCrt = i;
    const ULONG was = d.ulFlags & DAL_DISPLAY_F_CONNECTED;
    vDALDetectDisplay(inst, i);
    const ULONG now = d.ulFlags & DAL_DISPLAY_F_CONNECTED;
    // Identification is repeated only when the connection changed or was asked for through
    // REIDENTIFY, so a steady display costs just its detection.
    if (was != now || (d.ulFlags & DAL_DISPLAY_F_REIDENTIFY)) {
      d.ulFlags &= ~DAL_DISPLAY_F_REIDENTIFY;
      inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
      inst->ulSaveFlags |= DAL_SAVE_LAST_CONNECTED;
      const bool dynamic = bDALRule(inst, DALRULE_DYNAMICMODESUPPORT);
      // The old monitor's dynamic modes are dropped before the identification is replaced, and
      // those of the new one are added after it. For a display that went away, HAS_EDID is cleared
      // in between.
      if (dynamic) vDALDropDisplayDynamicModes(inst, i);
      if (now)
        vDALReadDisplayIdentification(inst, i);
      else
        d.ulFlags &= ~DAL_DISPLAY_F_HAS_EDID;
      if (dynamic) vDALAddDisplayEdidModes(inst, i);
      if ((rec->ulCapsB & GDO_B_INITIALIZE_DEVICE) && rec->InitializeDevice && (d.ulFlags & DAL_DISPLAY_F_HAS_EDID)) {
        // The display object gets a copy, so it can't change the cached EDID.
        DAL_EDID copy = d.Edid;
        rec->InitializeDevice(d.pvPrivate, &copy);
      }
      if (rec->ulOptionCaps & GDO_OPTCAP_CUSTOM_MODES) vDALAddCustomizedModes(inst);
    }
    if (now) {
      result |= 1u << i;
      if ((rec->ulCapsB & GDO_B_HOT_PLUGGABLE) && rec->IsHotPluggable && rec->IsHotPluggable(d.pvPrivate))
        inst->ulHotPlug |= 1u << i;
    }
  }
  // The conflict is resolved on the local mask before it is stored, so ulConnected never holds the
  // unresolved combination.
  vDALResolveTvCvConflict(inst, &result);
  inst->ulConnected = result;
  // Only the highest-numbered CRT is checked. Its record can change while the display stays
  // connected, which the loop above would not notice.
  if (lastCrt != DAL_NO_DISPLAY && bDALCheckOsMonitorInfo(inst, lastCrt))
    inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
  // At start with nothing found, no display has changed state, so the flag is forced to have the
  // masks built at least once.
  if (result == 0 && (inst->ulStateFlags & DAL_STATE_STARTING)) inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
  vDALRefreshModeValidity(inst);
  // Sent even when the refresh above had nothing to do, so the miniport hears of each detection
  // pass.
  NotifyDetection(inst);
  if (result != before && bDALRule(inst, DALRULE_USERDEVICEPROFILEUPDATE) &&
      bDALRule(inst, DALRULE_NOTIFYDEVICECHANGE) && (inst->ulDeviceProfile & DAL_DEVICE_PROFILE_IN_USE)) {
    inst->ulStateFlags |= DAL_STATE_DEVICE_CHANGE;
    ulDALPostMessage(inst, 0, kMessageDeviceChange, nullptr, 0);
  }
  return result;
}

// Builds the selection afresh: everything is taken down, displays are detected, and the boot set
// is read back. With no controller active, displays that must be driven are detected on a free
// one.
void vDALReselectAfterDos(DAL_INSTANCE* inst) {
  if (!inst) return;
  inst->ulBoot = 0;
  inst->ulConfirmedConnected = 0;
  TakeDisplaysDown(inst);
  ulDALDetectDisplays(inst);
  vDALUpdateBiosDisplayState(inst, TRUE, FALSE);
  // A boot mapping that can't be read, or that names no display, is replaced by the displays just
  // detected.
  if (!bDALReadBootMapping(inst) || inst->ulBoot == 0) inst->ulBoot = inst->ulConnected;
  bDALReadConnectionState(inst);
  vDALReevaluateSelection(inst, 0);
  // The default mode of each view is invalidated, and ASSIGNED, cleared by the take-down, is set
  // again for the controllers the views hold after the new selection.
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    inst->aViews[v].ulDefaultModeValid = DAL_DEFAULT_MODE_NONE;
    for (ULONG c = 0; c < inst->ulControllerCount; ++c)
      if (inst->aulViewControllers[v] & (1u << c)) inst->aControllers[c].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  }
  PostLargeDesktopNotice(inst);
}

// Follows the display types reported by controller 0. It does nothing with more than one view
// enabled, with a large desktop that spans controllers, or when the reported types already match
// the selection.
void vDALApplyBiosSelection(DAL_INSTANCE* inst) {
  if (!inst || inst->ulEnabledViews > 1) return;
  const DAL_VIEW& v0 = inst->aViews[0];
  if ((v0.ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP) && Bits(inst->aulViewControllers[0]) > 1) return;
  ULONG biosTypes = 0;
  GCO_INTERFACE* gco = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
  if (gco && (gco->ulCapsH & GCO_H_CONTROLLER_PROPERTY) && gco->GetControllerProperty) {
    GCO_PROPERTY_VALUE record{sizeof record, 0};
    gco->GetControllerProperty(inst->aControllers[0].pvPrivate, 0, GCO_PROPERTY_DISPLAY_TYPES, &record);
    biosTypes = record.ulValue & DAL_DISPLAY_TYPES;
    if (biosTypes == TypesOfMask(inst, inst->ulSelected)) return;
  }
  // Detection runs before the take-down, while the active controllers are still marked and can be
  // borrowed properly.
  ulDALDetectDisplays(inst);
  ULONG selected = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) & biosTypes) selected |= 1u << i;
  TakeDisplaysDown(inst);
  // When no types were reported, the connected displays supply the key. The selection falls back
  // to the connected set as well if no display has a reported type.
  const ULONG key = biosTypes ? biosTypes : TypesOfMask(inst, inst->ulConnected);
  inst->ulSelected = selected ? selected : inst->ulConnected;
  const ULONG pair = inst->ulEnabledViews >= 2 ? 1 : 0;
  const ULONG views = inst->ulEnabledViews ? inst->ulEnabledViews : 1;
  UCHAR* select = inst->aucObjectMap[pair][kSelectTable][key & DAL_DISPLAY_TYPES];
  // A map entry that fails validation is rebuilt in place before use. If applying the select entry
  // fails, the object table's entry for the same key is tried in the same way.
  if (!bDALValidateMapEntry(inst, select, key)) vDALBuildObjectMapEntry(inst, select, kSelectKind, views, key, 0);
  if (!bDALApplyObjectMapEntry(inst, select)) {
    UCHAR* object = inst->aucObjectMap[pair][kObjectTable][key & DAL_DISPLAY_TYPES];
    if (!bDALValidateMapEntry(inst, object, key)) vDALBuildObjectMapEntry(inst, object, kObjectKind, views, key, 0);
    bDALApplyObjectMapEntry(inst, object);
  }
  PostLargeDesktopNotice(inst);
}

// Under the resume rule the selection is redone with the caller's view count standing in for the
// enabled one, which is put back afterwards. RESUME_REDETECT stays set on return and makes
// ulDALCheckDisplayChange leave the selection alone.
ULONG ulDALRedetectDisplays(PVOID instance, ULONG viewCount, ULONG) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return 0;
  const bool resume = bDALRule(inst, DALRULE_ENABLEDALRESUMESUPPORT);
  const ULONG views = inst->ulEnabledViews;
  if (resume) {
    inst->ulStateFlags |= DAL_STATE_RESUME_REDETECT;
    inst->ulEnabledViews = viewCount;
  }
  GCO_INTERFACE* gco = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
  if (gco && (gco->ulCapsH & GCO_H_SET_EVENT) && gco->SetEvent) gco->SetEvent(inst->aControllers[0].pvPrivate, 0, 7, 0);
  if (resume) {
    vDALReselectAfterDos(inst);
    inst->ulEnabledViews = views;
  }
  // Only the recorded power state is reset, without a call to the displays. vDALDetectDisplay
  // later uses this record as the state to return to.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) inst->aDisplays[i].ulPowerState = 1;
  return 0;
}

ULONG ulDALCheckDisplayChange(PVOID instance, ULONG) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return 0;
  inst->ulStateFlags |= DAL_STATE_DISPLAY_CHECK;
  if (inst->ulStateFlags & DAL_STATE_RESUME_REDETECT) return 0;
  // The first rule wins when both are set; with neither, only the DISPLAY_CHECK flag is left
  // behind.
  if (bDALRule(inst, DALRULE_ENABLEDALFSDOSTOWINDOWSSELECTION))
    vDALReselectAfterDos(inst);
  else if (bDALRule(inst, DALRULE_USEFSDOSDISPLAYSELECTION))
    vDALApplyBiosSelection(inst);
  return 0;
}

// During start the cached EDID is used, or a substitute if there is none. Later the display is
// read again, so a monitor exchanged since the last detection is noticed here and flagged for the
// next refresh.
BOOL bDALGetDisplayEdid(PVOID instance, ULONG, ULONG index, PVOID buffer, ULONG length) {
  DAL_INSTANCE* inst = DALInstance(instance);
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp) return FALSE;
  DAL_DISPLAY& d = *dp;
  const bool once = (d.pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_IDENTIFY_ONCE) != 0;
  DAL_EDID substitute{};
  const DAL_EDID* source = nullptr;
  if (inst->ulStateFlags & DAL_STATE_STARTING) {
    if (d.ulFlags & DAL_DISPLAY_F_HAS_EDID)
      source = &d.Edid;
    else if (bDALBuildSubstituteEdid(inst, index, &substitute))
      source = &substitute;
  } else {
    const DAL_MONITOR_INFO before = d.MonitorInfo;
    const bool shared = ulDALDisplayType(&d) == DAL_DISPLAY_CV && bDALReadEdidFromSharedDdc(inst, index);
    DAL_EDID read{};
    if (shared || !bDALReadDisplayEdid(inst, index, &read)) {
      if (ForgetIdentification(d) && !once) inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
      if (bDALBuildSubstituteEdid(inst, index, &substitute)) source = &substitute;
    } else {
      DAL_MONITOR_INFO parsed{};
      // A block that was read but can't be parsed leaves no source, so the call fails without a
      // substitute.
      if (!bDALParseMonitorInfo(inst, &read, &parsed)) {
        if (ForgetIdentification(d) && !once) inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
      } else {
        d.Edid = read;
        d.ulFlags |= once ? DAL_DISPLAY_F_EDID_KEPT : DAL_DISPLAY_F_EDID_VALID;
        // Manufacturer and product code decide whether this is another monitor. When both match,
        // the monitor information held is kept.
        if (parsed.ulManufacturerId != before.ulManufacturerId || parsed.ulProductCode != before.ulProductCode) {
          if (!once) inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
          d.MonitorInfo = parsed;
        }
        source = &d.Edid;
      }
    }
  }
  // A substitute is kept in the display's EDID cache (its identification flags stay clear).
  if (source == &substitute) d.Edid = substitute;
  // Tested only here, so the cache and the change flag are brought up to date even when the
  // operating system is given nothing.
  if (bDALRule(inst, DALRULE_NOEDIDTOOS) || !source || !buffer) return FALSE;
  // Never more than the EDID holds.
  const ULONG held = ulDALEdidLength(source);
  // With 128 bytes held and 256 asked for, 128 are copied and the rest of the buffer is left as it
  // was.
  std::memcpy(buffer, source->aucData, length < held ? length : held);
  return TRUE;
}

BOOL bDALGetDisplayPixelDensity(PVOID instance, ULONG index, PULONG horizontal, PULONG vertical) {
  DAL_INSTANCE* inst = DALInstance(instance);
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp || !horizontal || !vertical || !(dp->ulFlags & DAL_DISPLAY_F_EDID_VALID)) return FALSE;
  DAL_DISPLAY& d = *dp;
  ULONG w = 0, depth = 0;
  vDALGetEdidImageSize(d.Edid.aucData, &w, &depth);
  // The sign is tested before the cast, since DAL_NO_CONTROLLER or another negative value must not
  // be used as an index.
  if (!w || !depth || d.lController < 0 || static_cast<ULONG>(d.lController) >= inst->ulControllerCount) return FALSE;
  const ULONG c = static_cast<ULONG>(d.lController);
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE) || !(gco->ulCapsS & GCO_S_CRTC_TIMINGS) || !gco->GetCrtcTimings)
    return FALSE;
  GCO_CRTC_READBACK rb{};
  gco->GetCrtcTimings(ctl.pvPrivate, c, &rb);
  // Both are divisors below, so a readback that left them zero ends the call. The 64-bit type is
  // needed for the products: 4200 * 4200 * 254 is 4,480,560,000, which no longer fits 32 bits.
  const ULONGLONG h = rb.ulHDisplayEnd, v = rb.ulVDisplayEnd;
  if (h == 0 || v == 0) return FALSE;
  // The requested size is scaled by the share the borders add, and 254 / 10 is the 25.4
  // millimetres of an inch. With 1600 requested, 1600 displayed, no borders and an image 400 wide,
  // the density is 101 after truncation; borders of 8 on each side make it 102.
  const ULONGLONG reqW = ctl.LastRequestedMode.ulWidth, reqH = ctl.LastRequestedMode.ulHeight;
  *horizontal = static_cast<ULONG>((h + rb.usLeftBorder + rb.usRightBorder) * reqW * 254 / (h * w * 10));
  *vertical = static_cast<ULONG>((v + rb.usTopBorder + rb.usBottomBorder) * reqH * 254 / (v * depth * 10));
  return TRUE;
}

}  // extern "C"
