// The layer's switches: rule bits, state bits, the power-state feature's low-battery slider, the device
// profile, the clock boost and the adapter's dual-function mark, read and set by number.
#include <cstring>

#include "dal_modes.h"
#include "dal_power.h"
#include "dal_request.h"

namespace {

// Switch numbers are resolved in two stages. RuleSwitch claims the numbers that stand for a rule,
// and the numbers it declines go to a switch over bits kept in the instance. Reading folds the
// rule or bit to 0 or 1, except for the device profile, whose bits are translated through one
// table in both directions. Setting a rule switch also marks what has to be saved, while the other
// switches change their bits without a save mark.
constexpr ULONG kProfileWord8 = 0x2;
constexpr ULONG kPowerFlagDcLow = 0x4;  // the power-state feature's low-battery slider is shown
// Device profile word bit <-> reply bit.
constexpr ULONG kProfileMap[][2] = {{0x8, 0x2},   {0x4, 0x4},   {0x10, 0x10},  {0x20, 0x40},  {0x40, 0x8},
                                    {0x80, 0x20}, {0x100, 0x80}, {0x200, 0x100}, {0x400, 0x200}, {0x800, 0x400}};

// Writes the two outputs only when it returns true. On false the caller goes on to its own switch
// over the number.
bool RuleSwitch(ULONG number, DAL_RULE* rule, ULONG* saveFlag) {
  switch (number) {
    case 1: *rule = DALRULE_DISPLAYSRESTRICTMODES, *saveFlag = DAL_SAVE_RULE_RESTRICT_MODES; return true;
    case 2: *rule = DALRULE_DISPLAYSRESTRICTMODESLOWEST, *saveFlag = DAL_SAVE_RULE_RESTRICT_LOWEST; return true;
    case 3:
      *rule = DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP, *saveFlag = DAL_SAVE_LARGE_DESKTOP_SUSPENDED;
      return true;
    // This rule has no save flag; with 0 the OR into ulSaveFlags changes nothing.
    case 5: *rule = DALRULE_ENABLEDRIVERMODEPRUNNING, *saveFlag = 0; return true;
    default: return false;
  }
}

void SetBit(ULONG& word, ULONG bit, bool on) {
  if (on)
    word |= bit;
  else
    word &= ~bit;
}

}  // namespace

extern "C" {

// The lengths are not looked at here, so the caller must pass a full request and a full reply
// buffer. An unknown number returns before the reply is touched.
ULONG ulDALGetSwitch(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  DAL_SWITCH_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG number = in.ulSwitch;
  ULONG value = 0;
  DAL_RULE rule{};
  ULONG save = 0;
  if (RuleSwitch(number, &rule, &save)) {
    value = bDALRule(inst, rule) ? 1 : 0;
  } else {
    switch (number) {
      case 4: value = (inst->ulStateFlags & DAL_STATE_LARGE_DESKTOP) ? 1 : 0; break;
      case 6: value = (inst->PowerFeature.ulPowerFlags & kPowerFlagDcLow) ? 1 : 0; break;
      // Reads as 0 unless the rule is on and the profile is in use. A profile word with the in-use
      // bit, 0x8 and 0x20 gives DAL_PROFILE_IN_USE | 0x2 | 0x40.
      case DAL_SWITCH_DEVICE_PROFILE:
        if (bDALRule(inst, DALRULE_USERDEVICEPROFILEUPDATE) && (inst->ulDeviceProfile & DAL_DEVICE_PROFILE_IN_USE)) {
          value = DAL_PROFILE_IN_USE;
          for (const auto& m : kProfileMap)
            if (inst->ulDeviceProfile & m[0]) value |= m[1];
        }
        break;
      case 8: value = (inst->ulDeviceProfile & kProfileWord8) ? 1 : 0; break;
      case 10: value = (inst->ulClockBoostFlags & DAL_CLOCK_BOOST_ON) ? 1 : 0; break;
      case 11: value = (inst->AdapterInfo.ulFlags & MP_ADAPTER_INFO_DUAL_FUNCTION) ? 1 : 0; break;
      case 12: value = (inst->ulStateFlags & DAL_STATE_DISPLAY_OPTION4) ? 1 : 0; break;
      default: return DAL_RESULT_BAD_PARAMETER;  // 9 and unknown switches
    }
  }
  DAL_SWITCH_REPLY reply;
  // The buffer is copied in first so that whatever the three assignments don't cover goes back as
  // the caller left it.
  std::memcpy(&reply, replyBuffer, sizeof reply);
  reply.ulSize = sizeof reply;
  reply.ulSwitch = number;
  reply.ulValue = value;
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

ULONG ulDALSetSwitch(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  DAL_SWITCH_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG number = in.ulSwitch;
  const ULONG value = in.ulValue;
  DAL_RULE rule{};
  ULONG save = 0;
  if (RuleSwitch(number, &rule, &save)) {
    vDALSetRule(inst, rule, value != 0);
    // Only switching number 3 on adds this second mark; switching it off marks just the flag from
    // RuleSwitch.
    if (number == 3 && value) inst->ulSaveFlags |= DAL_SAVE_RESTRICT_RESUME;
    inst->ulSaveFlags |= save;
    return DAL_RESULT_OK;
  }
  switch (number) {
    case 6:
      // The slider is offered only while the rule allows it; anything else takes it away.
      SetBit(inst->PowerFeature.ulPowerFlags, kPowerFlagDcLow, value && bDALRule(inst, DALRULE_ENABLESHOWDCLOWSLIDER));
      // The result is OK even when the rule kept the slider away; reading switch 6 shows what took
      // effect.
      return DAL_RESULT_OK;
    case 7:
      if (value && bDALRule(inst, DALRULE_USERDEVICEPROFILEUPDATE)) {
        inst->ulDeviceProfile |= DAL_DEVICE_PROFILE_IN_USE;
        // The value describes the whole profile, so a mapped bit missing from it is cleared. 0x6
        // sets 0x8 and 0x4 and clears the other eight; kProfileWord8 is not in the table and stays
        // as it was.
        for (const auto& m : kProfileMap) SetBit(inst->ulDeviceProfile, m[0], (value & m[1]) != 0);
        GCO_INTERFACE* gco = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
        if (gco && (gco->ulCapsH & GCO_H_CONTROLLER_PROPERTY) && gco->GetControllerProperty)
          gco->GetControllerProperty(inst->aControllers[0].pvPrivate, 0, GCO_PROPERTY_PROFILE_NOTICE, nullptr);
      } else {
        // Only the in-use bit goes. The mapped bits stay in the word, but reading the profile
        // gives 0 until it is in use again.
        inst->ulDeviceProfile &= ~DAL_DEVICE_PROFILE_IN_USE;
      }
      return DAL_RESULT_OK;
    case 8:
      SetBit(inst->ulDeviceProfile, kProfileWord8, value != 0);
      return DAL_RESULT_OK;
    case 9:
      SetBit(inst->ulStateFlags, DAL_STATE_HALF_SPLIT, value != 0);
      return DAL_RESULT_OK;
    case 10:
      // Only the lowest bit counts here, so a value of 2 switches the boost off. Switching off
      // succeeds even where no clock boost exists; switching on does not.
      if (!(value & 0x1)) {
        inst->ulClockBoostFlags &= ~DAL_CLOCK_BOOST_ON;
        return DAL_RESULT_OK;
      }
      if (!(inst->ulClockBoostFlags & DAL_CLOCK_BOOST_EXISTS)) return DAL_RESULT_BAD_PARAMETER;
      inst->ulClockBoostFlags |= DAL_CLOCK_BOOST_ON;
      return DAL_RESULT_OK;
    case 12:
      // The display objects that offer option 4 follow the switch.
      SetBit(inst->ulStateFlags, DAL_STATE_DISPLAY_OPTION4, value != 0);
      vDALBroadcastDisplayOption4(inst, value ? 1 : 0);
      return DAL_RESULT_OK;
    default: return DAL_RESULT_BAD_PARAMETER;  // 4, 11 and unknown switches
  }
}

}  // extern "C"
