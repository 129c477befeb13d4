// Messages to the display drivers: the filter every layer message passes, the power poster that skips
// it, and the display on/off notice the controller object hears around a mode set.
#include "dal_private.h"
#include "dal_seams.h"

namespace {

// Profile messages: one pending notice, posted once to view 0 while the layer is not starting up.
constexpr ULONG kProfileDisplays = 0x11006;
constexpr ULONG kProfileDevices = 0x11007;
constexpr ULONG kProfileOffer = 0x1100B;
// Messages that carry their own view and data.
constexpr ULONG kPassed[] = {0x11008, 0x1100C, 0x1100D, 0x1200B};

bool IsProfileMessage(ULONG code) {
  return code == kProfileDisplays || code == kProfileDevices || code == kProfileOffer;
}

bool IsPassed(ULONG code) {
  for (ULONG c : kPassed)
    if (c == code) return true;
  return false;
}

}  // namespace

extern "C" {

ULONG ulDALPostMessage(DAL_INSTANCE* inst, ULONG view, ULONG code, PVOID data, ULONG length) {
  if (!inst) return 1;
  if (IsProfileMessage(code)) {
    const ULONG blocking = DAL_STATE_STARTING | DAL_STATE_RESUME_REDETECT;
    if (!(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE) || (inst->ulStateFlags & blocking)) return 1;
    inst->ulStateFlags &= ~DAL_STATE_DEVICE_CHANGE;
    return bMPPostMessage(inst->pvMiniport, 0, code, 0, nullptr) ? 1 : 0;
  }
  if (!IsPassed(code)) return 1;  // filtered out
  if (length && !data) return 0;  // nothing to post from
  return bMPPostMessage(inst->pvMiniport, view, code, length, data) ? 1 : 0;
}

// No power-state message carries data, so the poster takes none.
ULONG ulDALPostPowerMessage(DAL_INSTANCE* inst, ULONG view, ULONG code) {
  if (!inst) return 0;
  if (bDALRule(inst, DALRULE_DISABLEQUELLARMESSAGES)) return 1;
  return bMPPostMessage(inst->pvMiniport, view, code, 0, nullptr) ? 1 : 0;
}

void vDALNotifyDisplaysOnOff(DAL_INSTANCE* inst, ULONG phase, const ULONG* litNow, const ULONG* litAfter) {
  if (!inst || !litNow || !litAfter || !inst->ulControllerCount) return;
  const DAL_CONTROLLER& c0 = inst->aControllers[0];
  const GCO_INTERFACE* gco = c0.pInterface;
  if (!gco || !gco->NotifyDisplaysOnOff || !(gco->ulCapsP & GCO_P_DISPLAYS_ON_OFF)) return;
  ULONG switchedOn = 0, switchedOff = 0;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    switchedOn |= litAfter[c] & ~litNow[c];
    switchedOff |= litNow[c] & ~litAfter[c];
  }
  if (!switchedOn && !switchedOff) return;
  const ULONG selected = phase == 0 ? switchedOff : switchedOn;
  gco->NotifyDisplaysOnOff(c0.pvPrivate, ulDALDisplayTypesOfMask(inst, selected, 0), phase);
}

}  // extern "C"
