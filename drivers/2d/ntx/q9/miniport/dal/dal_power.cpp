// The power-state feature, the adapter power state and the display power state.
#include "dal_power.h"

#include <cstring>

#include "dal_display.h"
#include "dal_mode_support.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

constexpr DAL_RULE kDisableFeature{1, 0x80000};
constexpr DAL_RULE kOptionByDefault{1, 0x100000};
constexpr DAL_RULE kDisregardDisplay{2, 0x800};
constexpr DAL_RULE kSuspendSupport{2, 0x100000};
constexpr DAL_RULE kOptionDepthReduction{2, 0x08000000};
constexpr DAL_RULE kOldInterface{3, 0x10};
constexpr DAL_RULE kDisableBoost{4, 0x10};
constexpr DAL_RULE kStateOneAtResume{4, 0x400};

constexpr ULONG kLowThresholdDefault = 25;
constexpr ULONG kEventSetEvent = 11;
constexpr ULONG kEventSuspend = 5;

struct EventRow {
  ULONG id;
  PCSTR value;  // the registry value holding the whole 24-byte row, or null
};
constexpr EventRow kEventRows[5] = {
    {1, "DALEventPowerModeInfoAC"}, {2, "DALEventPowerModeInfoDC"}, {3, "DALEventPowerModeInfoDCLow"},
    {4, nullptr}, {5, nullptr}};

GCO_INTERFACE* Controller0(DAL_INSTANCE* inst) {
  return inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
}
bool HasH(DAL_INSTANCE* inst, ULONG bit) {
  GCO_INTERFACE* gco = Controller0(inst);
  return gco && (gco->ulCapsH & bit);
}
// The controller object's state records, as many as its table holds.
using StateTable = GCO_POWER_STATE_TABLE;
static_assert(sizeof(StateTable) == GCO_POWER_STATE_TABLE_BYTES);
ULONG StateFlags(const DAL_POWER_FEATURE& pf, const StateTable& table, ULONG state) {
  return state >= 1 && state <= pf.ulStateCount ? table[state - 1].ulFlags : 0;
}
constexpr ULONG kRowFieldMask = DAL_POWER_ROW_FIELD_MASK;
ULONG PackRow(ULONG threshold, ULONG state, ULONG state2, ULONG allowed) {
  return (threshold & kRowFieldMask) | (state & kRowFieldMask) << DAL_POWER_ROW_STATE_SHIFT |
         (state2 & kRowFieldMask) << DAL_POWER_ROW_STATE2_SHIFT |
         (allowed & kRowFieldMask) << DAL_POWER_ROW_ALLOWED_SHIFT;
}
// Always false, by decision: the controller objects' state records use bit 0x1000 for thermal data, not for
// a boost (overclock) state, so no state is one; the clock boost stays off on them and every state stays
// allowed. Kept as the one place that answers, should an object mark boost states.
bool IsBoostState(ULONG) { return false; }

bool ReadDword(DAL_INSTANCE* inst, PCSTR name, ULONG* value) { return bDALReadExact(inst, name, value, 4); }

// Blanks the active displays not blanked yet; answers the mask of those it blanked.
ULONG BlankActive(DAL_INSTANCE* inst) {
  ULONG blanked = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    if (!d.pInterface || !(d.ulFlags & DAL_DISPLAY_F_ACTIVE) || (d.ulFlags & DAL_DISPLAY_F_BLANKED)) continue;
    vDALBlankDisplay(inst, i, 0, TRUE);
    blanked |= 1u << i;
  }
  return blanked;
}
void Unblank(DAL_INSTANCE* inst, ULONG blanked) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (blanked & (1u << i)) vDALBlankDisplay(inst, i, 0, FALSE);
}

// The first registered LCD, or null.
DAL_DISPLAY* FirstLcd(DAL_INSTANCE* inst) {
  const ULONG bit = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD);
  return bit ? pDALDisplay(inst, ulDALLowestBitIndex(bit)) : nullptr;
}

// The new state's panel refresh becomes the LCD's normal refresh (a state without one, full power among
// them, gives the panel's default). The panel is retimed only where a mode set would retime it: while a
// controller drives it alone and has no overlay; a deselected panel stays dark and a clone keeps its timing.
void ApplyPanelRefresh(DAL_INSTANCE* inst, const StateTable& table, ULONG state) {
  DAL_DISPLAY* lcd = FirstLcd(inst);
  if (!lcd || !(lcd->pInterface->ulCapsB & GDO_B_SET_REFRESH_RATE)) return;
  // A zero value is read as the panel's default in every state, not only in state 1: 0 Hz is no refresh.
  const ULONG value = table[state - 1].ulRefreshRate;
  const ULONG normal = value ? value : lcd->pInterface->ulPreferredRefresh;
  if (!normal) return;
  lcd->aulRefresh[DAL_REFRESH_NORMAL] = normal;
  const LONG c = lcd->lController;
  if (c < 0 || static_cast<ULONG>(c) >= inst->ulControllerCount) return;
  const DAL_CONTROLLER& ctl = inst->aControllers[c];
  if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE) || !bDALCanApplyPanelRefresh(inst, ctl.ulDisplayMask, c, lcd->ulIndex))
    return;
  vDALApplyPanelRefresh(inst, lcd->ulIndex, (lcd->ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED) ? 1 : 0);
}

// Asks the controller object for the state; TRUE when it switched. The panel follows the new state, on the
// way back to full power too: a panel left at a lower state's refresh would keep it at full power. A state's
// frame-modulation bit (0x800) says that it carries a voltage, not a dithering value for the panel: the
// panel's frame modulation is left alone.
bool SetState(DAL_INSTANCE* inst, ULONG state, ULONG flags) {
  GCO_INTERFACE* gco = Controller0(inst);
  if (!gco || !gco->SetPowerState) return false;
  StateTable table{};
  const bool known = state >= 1 && state <= inst->PowerFeature.ulStateCount && bDALGetPowerStateTable(inst, table);
  if (gco->SetPowerState(inst->aControllers[0].pvPrivate, state) != 1) return false;
  if (known && (flags & DAL_POWER_SWITCH_LCD_REFRESH)) ApplyPanelRefresh(inst, table, state);
  inst->PowerFeature.ulCurrentState = state;
  inst->ulStateFlags |= DAL_STATE_SURPLUS_UPDATE;
  return true;
}

void InitEvents(DAL_INSTANCE* inst, const StateTable& table) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  ULONG threshold = kLowThresholdDefault;
  ULONG value = 0;
  if (ReadDword(inst, "DALDCLowThresholdValue", &value) && value <= 100) threshold = value;
  pf.ulPowerFlags = 3;
  pf.ulCurrentIndex = 1;
  if (bDALRule(inst, kOldInterface)) return;
  ULONG allowed = (1u << pf.ulStateCount) - 1;
  ULONG dc = 0, dcLow = 0, specialState = 1;
  ULONG special = 0, boost = 0;
  for (ULONG i = 0; i < pf.ulStateCount; ++i) {
    const ULONG f = table[i].ulFlags;
    if (f & DAL_PSTATE_DC) dc = i + 1;
    if (f & DAL_PSTATE_DC_LOW) dcLow = i + 1;
    if (f & DAL_PSTATE_SPECIAL) {
      if (pf.ulPowerFlags & DAL_POWER_SPECIAL_SEEN) {
        pf.ulPowerFlags += 0x100;
      } else {
        specialState = i + 1;
        pf.ulPowerFlags += 0xC0;
      }
      if (!(f & DAL_PSTATE_USER)) {
        allowed &= ~(1u << i);
        if (!(f & DAL_PSTATE_END_OF_CHAIN)) ++special;
      }
    }
    if (i > 0 && IsBoostState(f) && !(f & DAL_PSTATE_USER)) {
      allowed &= ~(1u << i);
      ++boost;
    }
  }
  if (!special && bDALRule(inst, kDisableFeature)) pf.ulStateCount = 0;
  if (special + boost == pf.ulStateCount - 1) vDALSetRule(inst, DALRULE_DISABLEQUELLARMESSAGES, true);
  // A table without a battery state keeps full power on battery.
  if (!dc) dc = 1;
  if (!dcLow) dcLow = dc;
  if (ReadDword(inst, "DALDefaultDCPowerState", &value) && value >= 1 && value <= pf.ulStateCount) dc = value;
  if (ReadDword(inst, "DALDefaultDCLOWPowerState", &value) && value >= 1 && value <= pf.ulStateCount) dcLow = value;

  const ULONG defaults[DAL_POWER_EVENT_ROWS][2] = {{0, 1}, {0, dc}, {threshold, dcLow}, {0, specialState}, {0, 1}};
  for (ULONG r = 0; r < DAL_POWER_EVENT_ROWS; ++r) {
    pf.aulEvents[r] = PackRow(defaults[r][0], defaults[r][1], defaults[r][1], allowed);
    DAL_POWER_EVENT_ROW stored{};
    // A stored row replaces the built one only when it reads whole and every field fits.
    if (kEventRows[r].value && bDALReadExact(inst, kEventRows[r].value, &stored, sizeof stored))
      bDALSetPowerEventRow(&pf, r, &stored);
  }
}

void InitClockBoost(DAL_INSTANCE* inst, const StateTable& table) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  inst->ulClockBoostFlags = 0;
  if (bDALRule(inst, kDisableBoost)) return;
  for (ULONG s = 2; s <= pf.ulStateCount; ++s) {
    const ULONG f = StateFlags(pf, table, s);
    if (!IsBoostState(f)) continue;
    inst->ulClockBoostFlags |= DAL_CLOCK_BOOST_EXISTS;
    if (!(f & DAL_PSTATE_END_OF_CHAIN)) {
      inst->ulClockBoostFlags |= DAL_CLOCK_BOOST_UNCHAINED;
      break;
    }
  }
  if (!(inst->ulClockBoostFlags & DAL_CLOCK_BOOST_EXISTS)) return;
  ULONG on = 0;
  if (ReadDword(inst, "DALZentho", &on) && on == 1) inst->ulClockBoostFlags |= DAL_CLOCK_BOOST_ON;
  GCO_INTERFACE* gco = Controller0(inst);
  if ((gco->ulCapsH & GCO_H_SET_EVENT) && gco->SetEvent) gco->SetEvent(inst->aControllers[0].pvPrivate, 0, kEventSetEvent, 1);
}

}  // namespace

extern "C" {

void vDALInitPowerFeature(DAL_INSTANCE* inst) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  pf.ulStateCount = 0;
  GCO_INTERFACE* gco = Controller0(inst);
  if (!gco || !(gco->ulCapsH & GCO_H_POWER_STATES) || !gco->GetPowerStates) return;
  ULONG current = 0, count = 0;
  StateTable table{};
  // The object writes at most eight records; the table has room for exactly those.
  gco->GetPowerStates(inst->aControllers[0].pvPrivate, &current, &count, &table);
  if (!current || !count) return;
  // A count beyond the table is cut to the table; a current state beyond the count is not a state.
  if (count > DAL_POWER_MAX_STATES) count = DAL_POWER_MAX_STATES;
  if (current > count) return;
  pf.ulStateCount = count;
  pf.ulCurrentState = current;
  pf.ulVersion = bDALRule(inst, kOldInterface) ? 1 : 3;
  if (!bDALRule(inst, kDisableFeature)) {
    ULONG options = 0;
    if (ReadDword(inst, "DALQuellarOptions", &options)) {
      pf.ulOptions = options;
    } else {
      pf.ulOptions = (bDALRule(inst, kOptionByDefault) ? DAL_POWER_OPTION_LEAVE_FULL : 0) |
                     (bDALRule(inst, kOptionDepthReduction) ? DAL_POWER_OPTION_REDUCE_DEPTH : 0);
      bMPWriteRegistryValue(inst->pvMiniport, "DALQuellarOptions", &pf.ulOptions, 4);
    }
  }
  pf.ulRequestedState = current;
  InitEvents(inst, table);
  InitClockBoost(inst, table);
}

void vDALRefreshPowerStates(DAL_INSTANCE* inst) {
  if (!inst) return;
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  GCO_INTERFACE* gco = Controller0(inst);
  if (!pf.ulStateCount || !gco || !(gco->ulCapsH & GCO_H_POWER_STATES) || !gco->GetPowerStates) return;
  ULONG current = 0, count = 0;
  StateTable table{};
  gco->GetPowerStates(inst->aControllers[0].pvPrivate, &current, &count, &table);
  // The object's own state is the current one, as far as the feature's table holds it.
  if (current >= 1 && current <= pf.ulStateCount) pf.ulCurrentState = current;
}

void vDALGetPowerEventRow(const DAL_POWER_FEATURE* pf, ULONG row, DAL_POWER_EVENT_ROW* out) {
  *out = DAL_POWER_EVENT_ROW{};
  if (row >= DAL_POWER_EVENT_ROWS) return;
  const ULONG w = pf->aulEvents[row];
  *out = DAL_POWER_EVENT_ROW{kEventRows[row].id, 0, w & kRowFieldMask, (w >> DAL_POWER_ROW_STATE_SHIFT) & kRowFieldMask,
                             (w >> DAL_POWER_ROW_STATE2_SHIFT) & kRowFieldMask,
                             (w >> DAL_POWER_ROW_ALLOWED_SHIFT) & kRowFieldMask};
}

BOOL bDALSetPowerEventRow(DAL_POWER_FEATURE* pf, ULONG row, const DAL_POWER_EVENT_ROW* in) {
  if (row >= DAL_POWER_EVENT_ROWS || in->ulEvent != kEventRows[row].id || in->ulReserved || in->ulThreshold > 100)
    return FALSE;
  const ULONG all = (1u << pf->ulStateCount) - 1;
  if (in->ulState < 1 || in->ulState > pf->ulStateCount || in->ulState2 < 1 || in->ulState2 > pf->ulStateCount)
    return FALSE;
  if (in->ulAllowed & ~all) return FALSE;
  pf->aulEvents[row] = PackRow(in->ulThreshold, in->ulState, in->ulState2, in->ulAllowed);
  return TRUE;
}

BOOL bDALGetPowerStateTable(DAL_INSTANCE* inst, GCO_POWER_STATE_INFO* table) {
  GCO_INTERFACE* gco = Controller0(inst);
  if (!inst->PowerFeature.ulStateCount || !gco || !gco->GetPowerStates) return FALSE;
  ULONG current = 0, count = 0;
  StateTable buffer{};
  gco->GetPowerStates(inst->aControllers[0].pvPrivate, &current, &count, &buffer);
  std::memcpy(table, buffer, sizeof buffer);
  return TRUE;
}

ULONG ulDALChoosePowerState(DAL_INSTANCE* inst, ULONG types, const DAL_MODE* mode, BOOL user, BOOL limit,
                            BOOL changeOnly, PULONG outState, PULONG outFlags) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  *outFlags = 0;
  ULONG result = DAL_POWER_SWITCH;
  StateTable table{};
  bDALGetPowerStateTable(inst, table);
  const bool forced = (inst->ulStateFlags & DAL_STATE_POWER_REQUEST) != 0;
  ULONG candidate = pf.ulRequestedState;
  bool fromForced = false;
  if (forced && !(pf.ulForcedState > pf.ulRequestedState && pf.ulRequestedState != 1)) {
    candidate = pf.ulForcedState;
    fromForced = true;
  }
  if (candidate < 1 || candidate > pf.ulStateCount) candidate = 1;
  if (candidate == pf.ulCurrentState && changeOnly) {
    *outState = candidate;
    return DAL_POWER_ALREADY_CURRENT;
  }

  if (candidate != 1 && !fromForced) {
    const ULONG f = StateFlags(pf, table, candidate);
    const bool lowPower = (f & DAL_PSTATE_END_OF_CHAIN) || IsBoostState(f);
    const bool disregard = bDALRule(inst, kDisregardDisplay);
    if (pf.ulOptions & DAL_POWER_OPTION_LEAVE_FULL) {
      if (!lowPower) {
        if (user)
          result = DAL_POWER_USER_REQUEST;
        else if (limit && !disregard)
          result = DAL_POWER_DISPLAY_LIMIT;
        else if (!(types & DAL_DISPLAY_LCD) && !disregard)
          result = DAL_POWER_NO_LCD;
      }
    } else {
      const ULONG boost = inst->ulClockBoostFlags;
      if (!((boost & DAL_CLOCK_BOOST_ON) && (boost & (DAL_CLOCK_BOOST_OFFERED | DAL_CLOCK_BOOST_UNCHAINED)) &&
            lowPower))
        result = DAL_POWER_NOT_ALLOWED;
    }
    if (result != DAL_POWER_SWITCH) candidate = forced ? pf.ulForcedState : 1;
    if (candidate < 1 || candidate > pf.ulStateCount) candidate = 1;
  }

  GCO_INTERFACE* gco = Controller0(inst);
  if (mode && gco && (gco->ulCapsH & GCO_H_POWER_STATES) && gco->GetPowerStateInfo) {
    GCO_CRTC_TIMING timing{};
    bDALValidateModeForDisplayTypes(inst, types, mode, &timing, 0, nullptr);
    ULONG answer = DAL_POWER_MODE_UNSUPPORTED;
    ULONG state = candidate;
    for (;; ++state) {
      DAL_MODE asked = *mode;
      ULONG slotFlags = 0;
      answer = gco->GetPowerStateInfo(inst->aControllers[0].pvPrivate, state, types, &timing, &asked, &slotFlags);
      if (answer == DAL_POWER_MODE_UNSUPPORTED && mode->ulBitsPerPixel == 32 &&
          (pf.ulOptions & DAL_POWER_OPTION_REDUCE_DEPTH)) {
        asked.ulBitsPerPixel = 16;
        slotFlags = 0;
        answer = gco->GetPowerStateInfo(inst->aControllers[0].pvPrivate, state, types, &timing, &asked, &slotFlags);
        if (answer == DAL_POWER_SWITCH) answer = DAL_POWER_REDUCE_DEPTH;
      }
      if (slotFlags & 0x4) *outFlags |= 0x4;
      if (slotFlags & 0x2) *outFlags |= 0x1;
      if (answer != DAL_POWER_MODE_UNSUPPORTED) break;
      if ((StateFlags(pf, table, state) & DAL_PSTATE_END_OF_CHAIN) || state >= pf.ulStateCount) break;
      *outFlags |= 0x2;
    }
    if (result == DAL_POWER_SWITCH) {
      result = answer;
      candidate = state;
    }
  }

  if (forced && (candidate > pf.ulForcedState || (result != DAL_POWER_SWITCH && result != DAL_POWER_ALREADY_CURRENT &&
                                                  result != DAL_POWER_REDUCE_DEPTH))) {
    candidate = pf.ulForcedState;
    result = DAL_POWER_SWITCH;
  }
  *outState = candidate;
  return result;
}

ULONG ulDALSwitchPowerStateEx(DAL_INSTANCE* inst, ULONG types, DAL_MODE* mode, BOOL user, BOOL limit, ULONG flags) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  if (!pf.ulStateCount) return DAL_POWER_ALREADY_CURRENT;
  inst->ulStateFlags &= ~DAL_STATE_POWER_CHANGED;
  ULONG chosen = 1, outFlags = 0;
  const ULONG result = ulDALChoosePowerState(inst, types, mode, user, limit, FALSE, &chosen, &outFlags);
  ULONG blanked = 0;
  switch (result) {
    case DAL_POWER_SWITCH:
      if (chosen != pf.ulCurrentState && HasH(inst, GCO_H_POWER_STATES)) {
        if (flags & DAL_POWER_SWITCH_BLANK) blanked = BlankActive(inst);
        if (SetState(inst, chosen, flags) && (flags & DAL_POWER_SWITCH_MARK)) inst->ulStateFlags |= DAL_STATE_POWER_EVENT;
      }
      break;
    case DAL_POWER_USER_REQUEST:
    case DAL_POWER_DISPLAY_LIMIT:
    case DAL_POWER_NO_LCD:
    case DAL_POWER_NOT_ALLOWED:
    case DAL_POWER_MODE_UNSUPPORTED:
      if (pf.ulCurrentState != 1) {
        if (flags & DAL_POWER_SWITCH_BLANK) blanked = BlankActive(inst);
        SetState(inst, 1, flags);
      }
      if (result != DAL_POWER_NOT_ALLOWED) inst->ulStateFlags |= DAL_STATE_POWER_CHANGED;
      break;
    case DAL_POWER_REDUCE_DEPTH:
      // Power-state messages, so the power poster's rule holds them back as it does the others.
      ulDALPostPowerMessage(inst, 0, pf.ulVersion < 3 ? DAL_MESSAGE_DEPTH_REDUCTION_V1 : DAL_MESSAGE_DEPTH_REDUCTION);
      ulDALPostPowerMessage(inst, 0, DAL_MESSAGE_DEPTH_REDUCTION_NOTICE);
      break;
    default:
      break;
  }
  Unblank(inst, blanked);
  return result;
}

// The mode set switches with the displays blanked, and the panel takes the new state's refresh.
ULONG ulDALSwitchPowerState(DAL_INSTANCE* inst, ULONG types, DAL_MODE* mode, BOOL user, BOOL limit) {
  return ulDALSwitchPowerStateEx(inst, types, mode, user, limit, DAL_POWER_SWITCH_BLANK | DAL_POWER_SWITCH_LCD_REFRESH);
}

ULONG ulDALGetPowerState(PVOID instance) {
  DAL_INSTANCE* inst = DALInstance(instance);
  return inst ? inst->ulDisplayPowerState : 0;
}

void vDALSetPowerState(PVOID instance, ULONG state) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || state < 1 || state > 4) return;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
      if (ctl.ulDisplayMask & (1u << i)) vDALSetDisplayDpms(inst, i, state);
  }
  inst->ulDisplayPowerState = state;
}

void vDALSetDisplayPowerState(PVOID instance, ULONG, ULONG state, ULONG display) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || !pDALDisplay(inst, display)) return;
  vDALSetDisplayDpms(inst, display, state);
}

void vDALSetAdapterPowerState(PVOID instance, ULONG state) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return;
  auto gpio = [&](ULONG value) {
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (ctl.pInterface && (ctl.pInterface->ulCapsH & GCO_H_GPIO_STATE) && ctl.pInterface->SetGPIOState)
        ctl.pInterface->SetGPIOState(ctl.pvPrivate, ctl.ulIndex, value);
    }
  };
  if (state == 1) gpio(1);
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY* d = pDALDisplay(inst, i);
    if (d && (d->pInterface->ulCapsB & GDO_B_NOTIFY_POWER_STATE) && d->pInterface->NotifyPowerState)
      d->pInterface->NotifyPowerState(d->pvPrivate, state);
  }
  if (state != 1) {
    DAL_POWER_FEATURE& pf = inst->PowerFeature;
    if (bDALRule(inst, kSuspendSupport) && pf.ulStateCount && pf.ulCurrentState != 1 &&
        HasH(inst, GCO_H_SET_EVENT) && HasH(inst, GCO_H_POWER_STATES) && Controller0(inst)->SetEvent) {
      ULONG value = 0;
      if (bDALRule(inst, kStateOneAtResume)) {
        pf.ulCurrentState = 1;
        pf.ulRequestedState = 1;
        value = 1;
      }
      Controller0(inst)->SetEvent(inst->aControllers[0].pvPrivate, inst->aControllers[0].ulIndex, kEventSuspend, value);
    }
    gpio(state);
  }
  inst->ulAdapterPowerState = state;
}

}  // extern "C"
