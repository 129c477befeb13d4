// The selection questions of view enabling, start-up and the display-state refresh, answered by the
// object map and its combination checks. The image links these; the layer's unit tests script them.
#include "dal_seams.h"
#include "dal_set_mode.h"

extern "C" {

// At start-up the initial view count stands in for the views: the tables are loaded or rebuilt and the
// boot entry is chosen, but nothing is applied before a view is enabled.
void vDALChooseBootSelection(DAL_INSTANCE* inst) { ulDALSelectDisplays(inst, 0, 0); }

// A view being enabled takes the arrangement the object map gives for the connected displays.
void vDALReevaluateSelection(DAL_INSTANCE* inst, ULONG view) { ulDALSelectDisplays(inst, view, 1); }

// The view's part of the two-view entry, when it fits beside the other view's present controllers.
BOOL bDALSelectFromObjectMap(DAL_INSTANCE* inst, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS || view >= inst->ulControllerCount) return FALSE;
  ULONG controllers = 0;
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  if (!bDALCheckOtherViewEntry(inst, view, &controllers, masks)) return FALSE;
  inst->aulViewControllers[view] = controllers;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (!(controllers & (1u << c))) continue;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    ctl.ulDisplayMask = masks[c];
    ctl.ulDisplayTypes = ulDALDisplayTypesOfMask(inst, masks[c], 0) & DAL_DISPLAY_TYPES;
  }
  return TRUE;
}

// The display types in `types` that no controller shows yet go onto the controller beside the ones it and
// the others already show; each must pass the four combination checks.
BOOL bDALControllerCanDrive(DAL_INSTANCE* inst, ULONG controller, ULONG types) {
  if (!inst || controller >= inst->ulControllerCount) return FALSE;
  ULONG all = 0;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) all |= inst->aControllers[c].ulDisplayTypes;
  ULONG on = inst->aControllers[controller].ulDisplayTypes;
  ULONG candidates = types & ~all & DAL_DISPLAY_TYPES;
  if (!candidates) candidates = types & DAL_DISPLAY_TYPES;
  if (!candidates) return FALSE;
  for (ULONG bit = 1; bit <= DAL_DISPLAY_TYPES; bit <<= 1) {
    if (!(candidates & bit)) continue;
    if (!bDALCanAddDisplay(inst, controller, all, on, bit)) return FALSE;
    all |= bit;
    on |= bit;
  }
  return TRUE;
}

// Always TRUE in the image: the combination checks are linked, so a refusal above names a real type conflict
// (a view enable answers 9). The question exists for the unit tests' doubles, which may leave the rules out.
BOOL bDALSelectionRulesPresent(DAL_INSTANCE* inst) { return inst ? TRUE : FALSE; }

BOOL bDALStagedSelectionValid(DAL_INSTANCE* inst, ULONG view) {
  if (!inst || view >= inst->ulControllerCount) return FALSE;
  return bDALValidateStagedSelections(inst);
}

BOOL bDALValidateMapEntry(DAL_INSTANCE* inst, UCHAR* entry, ULONG types) {
  return bDALValidateObjectMapEntry(inst, entry, types, nullptr);
}

// With two views enabled, the one-view entry of the displays in use becomes the union of both views'
// parts, so that the arrangement one view falls back to still shows every display.
void vDALRederiveViewSelections(DAL_INSTANCE* inst) {
  if (!inst || inst->ulEnabledViews != 2) return;
  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;
  ULONG shown = inst->ulSelected & registered;
  if (!bDALRule(inst, DALRULE_SELECTION_SCHEME)) shown |= inst->ulConnected & registered;
  vDALMergeDualViewEntry(inst, ulDALDisplayTypesOfMask(inst, shown, 0), 0);
}

}  // extern "C"
