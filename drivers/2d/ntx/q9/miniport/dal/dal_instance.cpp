// The layer's instance: memory hand-over, initialization, enabling and disabling views, the display-state
// refresh, the miniport's small queries, boot mapping, the controller object's BIOS-state report, event
// records and log messages.
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_i2c.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_private.h"
#include "dal_request.h"
#include "dal_seams.h"
#include "dal_set_mode.h"
#include "dal_gamma.h"

// Runs one display-layer instance from memory sizing to view shutdown. ulDALGetMemoryRequirements
// describes the blocks, and bDALInitialize checks the filled table and registers controllers, then
// the I2C layer, then displays, before the ready bit goes up. Enabling a view counts it, applies
// staged selections, checks it, chooses controllers and, for a second view, a starting mode;
// disabling undoes this. These paths share aulViewControllers (controller bits per view), each
// controller's ulDisplayMask (display index bits) and types, ulEnabledViews and the staged bytes,
// so a refused step must put them back. The remaining functions answer queries from that state or
// report it to the miniport and the controller objects.
const char DAL_BANNER[] = "[ZEL LIB=DAL.LIB,97.2]";

namespace {

// With either of these rules on, a refusal in ulDALCheckViewEnable leaves the other view's staged
// selection in place instead of dropping it.
constexpr DAL_RULE kDropGuard1 = DALRULE_DONOTPRESERVEDISPLAYSINEXTDESKTOP;
constexpr DAL_RULE kDropGuard2 = DALRULE_BOOTUPWITHLCDALWAYSONCRTC1;
constexpr ULONG kStartWidth = 640;
constexpr ULONG kStartHeight = 480;
constexpr ULONG kStartRefresh = 60;

ULONG InstanceBits(ULONG v) { return static_cast<ULONG>(__builtin_popcount(v)); }

// One bit per registered display index: three displays give (1 << 3) - 1 = 7. Used to strip bits
// that belong to no registered display.
ULONG RegisteredMask(const DAL_INSTANCE* inst) { return (1u << inst->ulDisplayCount) - 1; }

// Lowest controller of a mask, or DAL_MAX_CONTROLLERS for none.
ULONG FirstController(const DAL_INSTANCE* inst, ULONG mask) {
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (mask & (1u << c)) return c;
  // DAL_MAX_CONTROLLERS is one past the last valid index, so callers compare against it before
  // indexing aControllers.
  return DAL_MAX_CONTROLLERS;
}

// Calls that concern the whole adapter go through the first controller's object. The result is
// null while no controller is registered, so callers test it.
GCO_INTERFACE* InstanceController0(DAL_INSTANCE* inst) {
  return inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
}

// Turns a mask of display indexes into a mask of display types: mask 5 gives the types of displays
// 0 and 2 ORed together. The two kinds of mask are both ULONG and must not be mixed.
ULONG InstanceTypesOfMask(DAL_INSTANCE* inst, ULONG mask) {
  ULONG types = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (mask & (1u << i)) types |= ulDALDisplayType(&inst->aDisplays[i]);
  return types & DAL_DISPLAY_TYPES;
}

void DropStaged(DAL_INSTANCE* inst, ULONG view) {
  DAL_VIEW& v = inst->aViews[view];
  // The flag and the bytes go together: the flag says whether aucStaged means anything, and zeroed
  // bytes keep an old selection from mixing with a later one.
  v.ulFlags &= ~DAL_VIEW_STAGED;
  std::memset(v.aucStaged, 0, sizeof v.aucStaged);
}

void DropBothStaged(DAL_INSTANCE* inst) {
  DropStaged(inst, 0);
  DropStaged(inst, 1);
}

void UncountView(DAL_INSTANCE* inst, ULONG view) {
  inst->aViews[view].ulFlags &= ~DAL_VIEW_ENABLED;
  // The zero test keeps the unsigned count from wrapping to a huge value, which would make every
  // later enable look as if all views were already on.
  if (inst->ulEnabledViews) inst->ulEnabledViews--;
}

// The rule that keeps the LCD on the primary controller holds: the first LCD is off view 0's first
// controller (two controllers, more than one display connected, the LCD among them) and it is a boot
// display. The enable check and the primary display mask ask the selection's own question; the LCD must
// be connected as well as lit at boot, since forcing a panel detection did not find onto the primary
// would refuse the second view for a display nobody sees.
bool LcdForcedOnPrimary(DAL_INSTANCE* inst, ULONG* lcdIndex) {
  if (!bDALRule(inst, DALRULE_ForceLCDOnPrimaryInExtDesktop) || !bDALLcdOffPrimary(inst)) return false;
  const ULONG lcd = ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD);
  // ulBoot is a mask of display indexes, so the LCD's index must be valid before it is used as a
  // shift count. The output index is written only when the function returns true.
  if (lcd == DAL_NO_DISPLAY || !(inst->ulBoot & (1u << lcd))) return false;
  *lcdIndex = lcd;
  return true;
}

// Decides whether a view may come on, returning DAL_ENABLE_OK or the reason for refusal.
// ulDALEnableView has already counted the view when it calls this, and uncounts it on refusal. A
// refusal can also drop the other view's staged selection, so this is more than a query.
ULONG ulDALCheckViewEnable(DAL_INSTANCE* inst, ULONG view) {
  const ULONG other = ulDALOtherView(view);
  ULONG lcd = 0;
  if (view == 1 && LcdForcedOnPrimary(inst, &lcd)) return DAL_ENABLE_LCD_ON_PRIMARY;
  const bool guarded = bDALRule(inst, kDropGuard1) || bDALRule(inst, kDropGuard2);
  // This test matters only once the other view has its controllers assigned. A controller without
  // the ASSIGNED flag is free, and one is enough to go on.
  if (inst->ulControllerCount > 1 && (inst->aViews[other].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)) {
    bool free = false;
    for (ULONG c = 0; c < inst->ulControllerCount; ++c)
      if (!(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ASSIGNED)) free = true;
    if (!free) {
      if (!guarded) DropStaged(inst, other);
      return DAL_ENABLE_NO_CONTROLLER;
    }
  }
  // Limits the adapter to two driven displays. Displays are matched by type against the active
  // controllers: one active controller whose types cover a connected CRT and LCD already gives
  // driven = 2, and the second view is refused.
  if (bDALRule(inst, DALRULE_RESTRICT2ACTIVEDISPLAYS) && InstanceBits(inst->ulConnected) >= 2) {
    ULONG driven = 0;
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
      const DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
      for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
        if (ulDALDisplayType(&inst->aDisplays[i]) & ctl.ulDisplayTypes) driven++;
    }
    if (driven >= 2) {
      if (!guarded && inst->ulControllerCount > 1) DropStaged(inst, other);
      return DAL_ENABLE_NO_DISPLAY;
    }
  }
  return DAL_ENABLE_OK;
}

void DefaultModeRule(DAL_INSTANCE* inst) {
  // The large-desktop restriction compares several displays, so it is suspended when at most one
  // is connected. The save flag set below records that it was suspended here rather than never on.
  if (InstanceBits(inst->ulConnected) > 1 || !bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP)) return;
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP, false);
  inst->ulSaveFlags |= DAL_SAVE_LARGE_DESKTOP_SUSPENDED;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    DAL_VIEW& view = inst->aViews[v];
    if (!(view.ulFlags & DAL_VIEW_ENABLED)) continue;
    // The default mode is worked out anew from the types on all of the view's controllers, since
    // the mode found under the suspended rule may no longer be the right one.
    ULONG types = 0;
    for (ULONG c = 0; c < inst->ulControllerCount; ++c)
      if (inst->aulViewControllers[v] & (1u << c)) types |= inst->aControllers[c].ulDisplayTypes;
    ulDALGetDefaultMode(inst, types, &view.DefaultMode);
    view.ulDefaultModeValid = DAL_DEFAULT_MODE_PENDING;
  }
  // View 0 is marked pending even when it is not enabled and the loop passed over it.
  inst->aViews[0].ulDefaultModeValid = DAL_DEFAULT_MODE_PENDING;
}

// Choose controllers and displays for the view; DAL_ENABLE_OK when it holds at least one.
ULONG ChooseControllers(DAL_INSTANCE* inst, ULONG view, bool skipChecks) {
  // A reference into the instance: every change to mask below changes the view's controller
  // assignment at once. That is why ulDALEnableView saves the assignment before calling and
  // restores it on refusal.
  ULONG& mask = inst->aulViewControllers[view];
  if (mask) {
    // An assignment made earlier, for example by the reevaluation just before, is kept, but bits
    // for unregistered controllers or controllers without displays are removed. With bits 0 and 1
    // set and controller 1 empty, mask 3 becomes 1 and the view is accepted.
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
      if ((mask & (1u << c)) && (c >= inst->ulControllerCount || inst->aControllers[c].ulDisplayMask == 0))
        mask &= ~(1u << c);
    if (mask) return DAL_ENABLE_OK;
  }
  // The view's part of the two-view entry when it fits the other view's present controllers; the entry
  // is not split from the one-view arrangement here (see vDALSplitEntryForSecondView).
  if (bDALSelectFromObjectMap(inst, view) && mask) return DAL_ENABLE_OK;

  // ulEnabledViews already includes this view, so each view needs a connected display of its own:
  // one connected display and two views is 1 < 2 and is refused.
  if (InstanceBits(inst->ulConnected & RegisteredMask(inst)) < inst->ulEnabledViews) return DAL_ENABLE_TOO_FEW_DISPLAYS;
  // Takes the lowest controller neither view holds: with held = 1 the search stops at c = 1.
  const ULONG held = inst->aulViewControllers[0] | inst->aulViewControllers[1];
  ULONG c = 0;
  while (c < inst->ulControllerCount && (held & (1u << c))) ++c;
  if (c >= inst->ulControllerCount) return DAL_ENABLE_NO_CONTROLLER;  // the other view holds every controller

  // Collected over all controllers, not just the free one: driven keeps a display from being given
  // out twice, and usedTypes lets the conflict test see what the other controllers already show.
  ULONG driven = 0, usedTypes = 0;
  for (ULONG k = 0; k < inst->ulControllerCount; ++k) {
    driven |= inst->aControllers[k].ulDisplayMask;
    usedTypes |= inst->aControllers[k].ulDisplayTypes;
  }
  // The first connected display that nobody drives decides the outcome: it is either assigned or
  // its conflict is returned, and later displays are not tried.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const ULONG bit = 1u << i;
    if (!(inst->ulConnected & bit) || (driven & bit)) continue;
    const ULONG type = ulDALDisplayType(&inst->aDisplays[i]) & DAL_DISPLAY_TYPES;
    const ULONG together = type | usedTypes;
    if (!bDALControllerCanDrive(inst, c, together)) {
      // Without the selection rules no conflict was found: nothing could be given.
      if (!bDALSelectionRulesPresent(inst)) return DAL_ENABLE_NO_DISPLAY;
      // A TV together with a CRT on the second DAC is reported as no display instead of a type
      // conflict. The other view's staged selection goes as well, unless staged selections were in
      // play when the enable began.
      if ((together & DAL_DISPLAY_TV) && (together & DAL_DISPLAY_CRT2NDDAC)) {
        if (!skipChecks) DropStaged(inst, ulDALOtherView(view));
        return DAL_ENABLE_NO_DISPLAY;
      }
      return DAL_ENABLE_TYPE_CONFLICT;
    }
    // A single display is given to the controller, and its mask and type are set along with the
    // view's bit, so that a controller in the view's mask has a display to drive.
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    ctl.ulDisplayMask = bit;
    ctl.ulDisplayTypes = type;
    mask |= 1u << c;
    return DAL_ENABLE_OK;
  }
  return DAL_ENABLE_NO_DISPLAY;
}

// A starting mode for a second view: 640 x 480 at 60 Hz on its controllers at the deepest depth the
// controllers accept together with the other view's modes.
ULONG ChooseStartingMode(DAL_INSTANCE* inst, ULONG view) {
  const ULONG mask = inst->aulViewControllers[view];
  DAL_MODE modes[DAL_MAX_CONTROLLERS] = {};
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  ULONG last = DAL_MAX_CONTROLLERS;
  // Builds the picture the validation judges: this view's controllers at the starting size, and
  // active controllers outside it at their current modes. Idle controllers stay zero in both
  // arrays.
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (mask & (1u << c)) {
      modes[c] = DAL_MODE{0, kStartWidth, kStartHeight, 0, kStartRefresh};
      masks[c] = inst->aControllers[c].ulDisplayMask;
      last = c;
    } else if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) {
      modes[c] = inst->aControllers[c].CurrentMode;
      masks[c] = inst->aControllers[c].ulDisplayMask;
    }
  }
  const bool no8 = bDALRule(inst, DALRULE_RESTRICT8BPPON2NDDRV);
  // Deepest first, so the first accepted depth is the deepest possible. Because 8 comes last,
  // breaking on it under the rule skips no other depth.
  constexpr ULONG kDepths[] = {32, 24, 16, 8};
  bool accepted = false;
  if (last < DAL_MAX_CONTROLLERS) {
    for (ULONG depth : kDepths) {
      if (depth == 8 && no8) break;
      modes[last].ulBitsPerPixel = depth;
      // A fresh copy for each depth, so that nothing validation may write into the trial carries
      // over to the next attempt.
      DAL_MODE trial[DAL_MAX_CONTROLLERS] = {modes[0], modes[1]};
      ULONG types[DAL_MAX_CONTROLLERS] = {};
      if (bDALValidateModesForControllers(inst, trial, masks, types)) {
        accepted = true;
        break;
      }
    }
  }
  // No depth fitted, so the view's controllers lose their displays and the view loses its
  // controllers. ulDALEnableView then restores what was held before the selection.
  if (!accepted) {
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
      if (!(mask & (1u << c))) continue;
      inst->aControllers[c].ulDisplayMask = 0;
      inst->aControllers[c].ulDisplayTypes = 0;
    }
    inst->aulViewControllers[view] = 0;
    return DAL_ENABLE_NO_MODE;
  }
  DAL_VIEW& v = inst->aViews[view];
  // A default mode already worked out, for instance by DefaultModeRule, is left alone; the
  // starting size serves only a view that has none.
  if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_NONE) {
    v.DefaultMode = DAL_MODE{0, modes[last].ulWidth, modes[last].ulHeight, no8 ? 16u : 8u, modes[last].ulRefreshRate};
    v.ulDefaultModeValid = DAL_DEFAULT_MODE_PENDING;
  }
  return DAL_ENABLE_OK;
}

// Applies this view's staged selection and then the other's. The order matters because the second
// is validated against the state the first left behind. A selection that fails validation discards
// both views' staged bytes, but one already applied stays applied.
void ApplyStagedSelections(DAL_INSTANCE* inst, ULONG view) {
  const ULONG other = ulDALOtherView(view);
  if (!(inst->aViews[view].ulFlags & DAL_VIEW_STAGED)) return;
  if (!bDALStagedSelectionValid(inst, view)) {
    DropBothStaged(inst);
    return;
  }
  vDALApplyStagedSelection(inst, view);
  // Dropped once applied, so that the next enable does not apply the same selection again.
  DropStaged(inst, view);
  if (!(inst->aViews[other].ulFlags & DAL_VIEW_STAGED)) return;
  if (!bDALStagedSelectionValid(inst, other)) {
    DropBothStaged(inst);
    return;
  }
  vDALApplyStagedSelection(inst, other);
  DropStaged(inst, other);
}

void SetEventOnController0(DAL_INSTANCE* inst, ULONG event) {
  GCO_INTERFACE* gco = InstanceController0(inst);
  // The object must both announce the call in its capability bits and supply the pointer;
  // otherwise the event is silently skipped.
  if (gco && (gco->ulCapsH & GCO_H_SET_EVENT) && gco->SetEvent)
    gco->SetEvent(inst->aControllers[0].pvPrivate, 0, event, 0);
}

// Checks the miniport's memory table before anything is written.
bool MemoryTableValid(const DAL_MEMORY_TABLE* table) {
  // The table comes back from the caller, so its size, row count, block sizes and pointers are all
  // checked. The rows must be in the order ulDALGetMemoryRequirements added them: controllers,
  // displays, I2C, mode table.
  if (!table || table->ulSize != DAL_MEMORY_TABLE_SIZE || table->ulCount != DAL_MEMORY_BLOCKS) return false;
  for (ULONG r = 0; r < DAL_MEMORY_BLOCKS; ++r) {
    const DAL_MEMORY_ENTRY& row = table->aEntries[r];
    const ULONG expected = r < DAL_ROW_DISPLAY0     ? DAL_CONTROLLER_BLOCK_SIZE
                           : r < DAL_ROW_I2C        ? DAL_DISPLAY_BLOCK_SIZE
                           : r == DAL_ROW_I2C       ? DAL_I2C_BLOCK_SIZE
                                                    : DAL_MODE_TABLE_BLOCK_SIZE;
    if (row.ulSize != expected || !row.pvMemory) return false;
  }
  return true;
}

void ReleaseControllers(DAL_INSTANCE* inst) {
  // One object can stand behind several neighbouring controller entries. The inner loop removes
  // the whole run sharing an interface so that Release is called once: two entries with the same
  // pInterface take the count from 2 to 0 with one call. The pointers are copied first because the
  // entries leave the count before the call.
  while (inst->ulControllerCount) {
    DAL_CONTROLLER& last = inst->aControllers[inst->ulControllerCount - 1];
    GCO_INTERFACE* gco = last.pInterface;
    PVOID priv = last.pvPrivate;
    while (inst->ulControllerCount && inst->aControllers[inst->ulControllerCount - 1].pInterface == gco)
      inst->ulControllerCount--;
    if (gco && gco->Release) gco->Release(priv);
  }
}

// Cuts each exclusive display's mask down to the types of the other exclusive displays actually
// registered. A mask naming TV and CRT, with TV as the only other exclusive display, becomes TV
// alone. Displays without the exclusive flag keep their masks.
void NarrowExclusionMasks(DAL_INSTANCE* inst) {
  ULONG narrowed[DAL_MAX_DISPLAYS] = {};
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const GDO_INTERFACE* a = inst->aDisplays[i].pInterface;
    if (!(a->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE)) continue;
    for (ULONG j = 0; j < inst->ulDisplayCount; ++j) {
      const GDO_INTERFACE* b = inst->aDisplays[j].pInterface;
      if (j != i && (b->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE) && (b->ulDisplayType & a->ulExclusionMask))
        narrowed[i] |= b->ulDisplayType;
    }
  }
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (inst->aDisplays[i].pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE)
      inst->aDisplays[i].pInterface->ulExclusionMask = narrowed[i];
}

// The view's share of the frame buffer goes back to the pool, never past the frame buffer itself (a share
// counted twice would overflow it).
void GiveBackFrameBufferShare(DAL_INSTANCE* inst, DAL_VIEW& v) {
  // Added in 64 bits so the sum cannot wrap before the comparison. With a size of 64, 60 available
  // and a share of 10, the sum of 70 is cut to 64. Zeroing the share makes a second call add
  // nothing.
  const ULONGLONG available = static_cast<ULONGLONG>(inst->ulFrameBufferAvailable) + v.ulFrameBufferShare;
  inst->ulFrameBufferAvailable =
      available > inst->ulFrameBufferSize ? inst->ulFrameBufferSize : static_cast<ULONG>(available);
  v.ulFrameBufferShare = 0;
}

}  // namespace

extern "C" {

ULONG ulDALQueryDefault() { return 1; }

// First half of the memory hand-over: the caller sets ulSize, receives the block sizes, fills in
// pvMemory for each row and passes the table to bDALInitialize. A missing pointer or wrong size
// returns 0 and leaves the outputs untouched.
ULONG ulDALGetMemoryRequirements(PULONG instanceSize, DAL_MEMORY_TABLE* table) {
  if (!instanceSize || !table || table->ulSize != DAL_MEMORY_TABLE_SIZE) return 0;
  *instanceSize = DAL_INSTANCE_SIZE;
  table->ulCount = 0;
  std::memset(table->aEntries, 0, sizeof table->aEntries);
  // ulCount doubles as the index of the next row, so the order of the add calls is the row order
  // that MemoryTableValid and the DAL_ROW_* indexes rely on.
  auto add = [&](ULONG size, ULONG flags) {
    table->aEntries[table->ulCount].ulSize = size;
    table->aEntries[table->ulCount].ulFlags = flags;
    table->ulCount++;
  };
  for (ULONG i = 0; i < DAL_MAX_CONTROLLERS; ++i) add(DAL_CONTROLLER_BLOCK_SIZE, 0);
  for (ULONG i = 0; i < DAL_MAX_DISPLAYS; ++i) add(DAL_DISPLAY_BLOCK_SIZE, 0);
  add(DAL_I2C_BLOCK_SIZE, 0);
  add(DAL_MODE_TABLE_BLOCK_SIZE, DAL_MEMORY_ROW_MODE_TABLE);
  return DAL_MEMORY_TOTAL;
}

// Builds the instance in a fixed order, since each stage reads what earlier ones stored. An
// invalid table is refused before the instance is written, and later failures return FALSE with
// the ready bit still clear.
BOOL bDALInitialize(PVOID instance, PVOID miniport, ULONG initialViews, DAL_MEMORY_TABLE* table) {
  if (!instance || !MemoryTableValid(table)) return FALSE;
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  // Everything below counts up from or ORs into zeroed fields, so the clearing must come first.
  // The caller's memory must hold DAL_INSTANCE_SIZE bytes.
  std::memset(instance, 0, DAL_INSTANCE_SIZE);
  inst->ulSize = DAL_INSTANCE_SIZE;
  inst->ulEnabledViews = initialViews;
  inst->pszBanner = DAL_BANNER;
  inst->ulStateFlags = DAL_STATE_STARTING;
  inst->pvModeTable = table->aEntries[DAL_ROW_MODE_TABLE].pvMemory;
  inst->pPoolCursor = inst->aucPool;
  inst->pvMiniport = miniport;
  // A ramp nobody loaded shows the picture unchanged, never black.
  for (DAL_VIEW& v : inst->aViews) {
    vDALIdentityGammaRamp(v.ausGamma);
    vDALIdentityGammaRamp(v.ausGamma3D);
  }

  vMPGetAdapterInfo(miniport, &inst->AdapterInfo);
  // Rules and options are read before the first object is registered, because the later stages
  // test them.
  vDALReadRuleWords(inst);
  vDALReadOptions(inst);
  vDALReadPrioritySequence(inst);
  vDALReadManufacturerFixes(inst);

  ULONG controllerEntries = 0, displayEntries = 0;
  // Both lists are fetched before anything is registered, so a missing list can simply return with
  // no object to release.
  const PFN_GCO_ENABLE* controllers = pMPGetControllerEnableList(miniport, &controllerEntries);
  if (!controllers || controllerEntries == 0) return FALSE;
  const PFN_GDO_ENABLE* displays = pMPGetDisplayEnableList(miniport, &displayEntries);
  if (!displays || displayEntries == 0) return FALSE;

  inst->ulFrameBufferSize = inst->AdapterInfo.ulFrameBufferLength;
  inst->ulFrameBufferAvailable = inst->ulFrameBufferSize;
  if (inst->ulFrameBufferSize == 0) return FALSE;

  // Bounded by the list and by the instance's slots. The count is what ends it early, since one
  // object may fill more than one slot or none.
  for (ULONG i = 0; i < controllerEntries && inst->ulControllerCount < DAL_MAX_CONTROLLERS; ++i)
    bDALRegisterControllerObject(inst, controllers[i], table);
  if (inst->ulControllerCount == 0) return FALSE;

  vDALSetCommandTableStateBits(inst);

  // Done before the displays register, so the I2C block is already in place when their objects
  // come up. Without an EnableI2cEngine entry on controller 0, pvI2cBlock stays null.
  if (GCO_INTERFACE* gco = InstanceController0(inst); gco && gco->EnableI2cEngine) {
    inst->ClockReference = DAL_CLOCK_REFERENCE{inst, 1, ulDALGetClockInfo};
    PVOID block = table->aEntries[DAL_ROW_I2C].pvMemory;
    *static_cast<ULONG*>(block) = 0;
    inst->pvI2cBlock = block;
    // An engine object that cannot be enabled leaves the layer without lines: every user finds none.
    ulDALI2cInitialize(miniport, &inst->AdapterInfo, block, gco->EnableI2cEngine, &inst->ClockReference);
  }

  for (ULONG i = 0; i < displayEntries && inst->ulDisplayCount < DAL_MAX_DISPLAYS; ++i)
    bDALRegisterDisplayObject(inst, displays[i], table);
  // Has to wait until all displays are registered, because it compares every pair of them.
  NarrowExclusionMasks(inst);
  // From here on controller objects exist, so a failure must release them and not just return.
  if (inst->ulDisplayCount == 0) {
    ReleaseControllers(inst);
    return FALSE;
  }

  vDALLoadObjectData(inst);
  vDALBuildAdapterOptions(inst);
  vDALInitPowerFeature(inst);
  vDALInitOverlayAdjustments(inst);
  inst->ulDisplayPowerState = 1;
  vDALBuildModeTable(inst);

  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const GDO_INTERFACE* rec = inst->aDisplays[i].pInterface;
    if (rec->ulActiveAtStart) inst->ulBoot |= 1u << i;
    inst->ulDisplayTypes |= rec->ulDisplayType & DAL_DISPLAY_TYPES;
  }
  // Detection results are cut to registered displays, as later code uses these bits as indexes
  // into aDisplays.
  inst->ulConnected = ulDALDetectDisplays(inst) & RegisteredMask(inst);
  vDALUpdateBiosDisplayState(inst, TRUE, FALSE);

  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const GDO_INTERFACE* rec = inst->aDisplays[i].pInterface;
    // A panel preferring 1 to 59 Hz turns on the rule that keeps a CRT off its controller. Zero
    // falls outside the range and does not trigger it.
    if (rec->ulDisplayType == DAL_DISPLAY_LCD && rec->ulPreferredRefresh >= 1 && rec->ulPreferredRefresh <= 59)
      vDALSetRule(inst, DALRULE_NOCRTANDLCDONSAMECONTROLLER, true);
  }
  if (!bDALRule(inst, DALRULE_OEMBOOTDEVICEMAPPING)) bDALReadBootMapping(inst);
  // With no boot display known, the connected ones stand in, so the boot selection has something
  // to choose from whenever a display is connected.
  if (inst->ulBoot == 0) inst->ulBoot = inst->ulConnected;
  vDALChooseBootSelection(inst);

  for (DAL_CONTROLLER& ctl : inst->aControllers) ctl.ulFlags &= ~DAL_CONTROLLER_ACTIVE;
  for (DAL_VIEW& view : inst->aViews) view.ulDefaultModeValid = DAL_DEFAULT_MODE_NONE;
  inst->ulBandwidthCheck = bDALRule(inst, DALRULE_DISABLEBANDWIDTH) ? 0 : 1;
  inst->ulHTimeCheck = bDALRule(inst, DALRULE_DISABLEHTIME) ? 0 : 1;
  // The count held initialViews during startup. It must be zero now, because ulDALEnableView
  // returns early once the count reaches the controller count: with one controller and a leftover
  // 1, view 0 would never be set up.
  inst->ulEnabledViews = 0;
  inst->ulAdapterPowerState = 1;
  std::memset(inst->aulBandwidthReservations, 0, sizeof inst->aulBandwidthReservations);
  inst->ulStateFlags |= DAL_STATE_REQUESTS_READY;  // last: requests that need a started layer are served
  return TRUE;
}

// Turns a view on as a small transaction: count it, apply staged selections, check, choose, then
// mark controllers as assigned. A view index must be below the controller count, so a single
// controller allows view 0 only. Enabling an already enabled view returns DAL_ENABLE_OK and
// changes nothing.
ULONG ulDALEnableView(PVOID instance, ULONG view) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= inst->ulControllerCount || view >= DAL_MAX_VIEWS) return DAL_ENABLE_BAD_VIEW;
  DAL_VIEW& v = inst->aViews[view];
  const ULONG other = ulDALOtherView(view);
  if ((v.ulFlags & DAL_VIEW_ENABLED) || inst->ulEnabledViews >= inst->ulControllerCount) return DAL_ENABLE_OK;

  // Must be read before ApplyStagedSelections, which clears the staged flags. A staged selection
  // on either view bypasses ulDALCheckViewEnable.
  const bool skipChecks = (v.ulFlags & DAL_VIEW_STAGED) ||
                          (inst->ulControllerCount >= 2 && (inst->aViews[other].ulFlags & DAL_VIEW_STAGED));
  // Tested before the view is counted, so a refusal has only the staged selections to drop.
  if (bDALRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED)) {
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
      if (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED) {
        DropBothStaged(inst);
        return DAL_ENABLE_OVERLAY;
      }
    }
  }

  // Counted before the selection runs, because ChooseControllers compares the connected displays
  // with this number and the starting mode is chosen when it exceeds one. Every refusal below must
  // therefore go through UncountView.
  inst->ulEnabledViews++;
  v.ulFlags |= DAL_VIEW_ENABLED;
  ApplyStagedSelections(inst, view);

  if (!skipChecks) {
    const ULONG answer = ulDALCheckViewEnable(inst, view);
    if (answer != DAL_ENABLE_OK) {
      UncountView(inst, view);
      return answer;
    }
  }

  // What the selection below may take from the other view; a refused enable gives it back, or a
  // controller would stay marked as held with no view holding it and every later enable would find none.
  DAL_ASSIGNMENT held;
  vDALSaveAssignment(inst, &held);
  ULONG assigned[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    assigned[c] = inst->aControllers[c].ulFlags & DAL_CONTROLLER_ASSIGNED;

  // The selection steps work from the connected displays, so the connection state is read again
  // first.
  bDALReadConnectionState(inst);
  vDALReevaluateSelection(inst, view);
  DefaultModeRule(inst);

  ULONG answer = ChooseControllers(inst, view, skipChecks);
  if (answer == DAL_ENABLE_OK && inst->ulEnabledViews > 1) answer = ChooseStartingMode(inst, view);
  if (answer != DAL_ENABLE_OK) {
    vDALRestoreAssignment(inst, &held);
    // Only the ASSIGNED bit is put back; other flags that changed during the selection keep their
    // new values.
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
      inst->aControllers[c].ulFlags = (inst->aControllers[c].ulFlags & ~DAL_CONTROLLER_ASSIGNED) | assigned[c];
    UncountView(inst, view);
    return answer;
  }

  // Marked only after every refusal point is behind, since this flag is how the other view's
  // enable check tells a taken controller from a free one.
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) inst->aControllers[c].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  vDALLoadViewGammaRamps(inst, view);

  // The other view still has a selection waiting, so it is tried against the new arrangement. Its
  // staged bytes are ORed into a copy of the current entry, starting at byte DAL_STAGED_BYTES for
  // view 1 and byte 0 for view 0. If the merged entry does not validate, the selection is dropped.
  if (!(v.ulFlags & DAL_VIEW_STAGED) && inst->ulControllerCount >= 2 &&
      (inst->aViews[other].ulFlags & DAL_VIEW_STAGED)) {
    DAL_OBJECT_MAP_ENTRY entry;
    std::memcpy(entry, inst->aucCurrentMapEntry, sizeof entry);
    for (ULONG b = 0; b < DAL_STAGED_BYTES; ++b) entry[other * DAL_STAGED_BYTES + b] |= inst->aViews[other].aucStaged[b];
    if (!bDALValidateMapEntry(inst, entry, inst->ulDisplayTypes)) DropStaged(inst, other);
  }

  vDALRaiseViewEvent(inst, view, DALEVENT_VIEW_ENABLE);
  if (inst->ulEnabledViews == 2) SetEventOnController0(inst, 3);
  return DAL_ENABLE_OK;
}

// Takes a view down, with its controllers and displays. With keepOutputs the hardware stays lit
// and keeps its resources, but the bookkeeping is cleared all the same. A view that is not enabled
// is left alone, so a repeated call does not lower the count twice.
void vDALDisableView(PVOID instance, ULONG view, BOOL keepOutputs) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return;
  DAL_VIEW& v = inst->aViews[view];
  if (!(v.ulFlags & DAL_VIEW_ENABLED)) return;

  // Raised while the view still has its flags, controllers and modes.
  vDALRaiseViewEvent(inst, view, DALEVENT_VIEW_DISABLE);
  v.ulFlags &= ~(DAL_VIEW_ENABLED | DAL_VIEW_CONTROLLERS_ASSIGNED);
  GCO_INTERFACE* gco0 = InstanceController0(inst);
  // keepOutputs is overruled when the first controller capability word carries KEEP_OFF; the
  // outputs are then switched off anyway.
  const bool off = !keepOutputs || (gco0 && (gco0->aulControllerCaps[0] & GCO_CONTROLLER_CAP_KEEP_OFF));

  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (!(inst->aulViewControllers[view] & (1u << c))) continue;
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    // The displays are handled before the controller because ctl.ulDisplayMask, which finds them,
    // is cleared at the end of this pass.
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
      if (!(ctl.ulDisplayMask & (1u << i))) continue;
      DAL_DISPLAY& d = inst->aDisplays[i];
      if ((d.ulFlags & DAL_DISPLAY_F_ACTIVE) && off) vDALDisplayOutputOff(inst, i);
      d.ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
      d.lController = DAL_NO_CONTROLLER;
    }
    if (off) {
      // A head switched off gives back what it held (bandwidth, reservations, a video mode's state); a
      // head kept lit for the VGA owner keeps it.
      vDALReleaseController(inst, c);
      vDALSwitchControllerOff(inst, c);
    }
    ctl.ulFlags &= ~(DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_ASSIGNED);
    ctl.ulDisplayMask = 0;
    ctl.ulDisplayTypes = 0;
  }
  v.ModeInUse = DAL_MODE{};
  v.PreviousMode = DAL_MODE{};
  if (off) GiveBackFrameBufferShare(inst, v);  // ... and its share of the frame buffer
  if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetViewDynamicMode(inst, nullptr, view);
  // Cleared only after the loop, which uses this mask to find the view's controllers.
  inst->aulViewControllers[view] = 0;

  UncountView(inst, view);
  // The rest adapts the adapter to a single remaining view. Going from two views to one continues;
  // going from one to none stops here.
  if (inst->ulEnabledViews != 1) return;
  vDALUpdateBiosDisplayState(inst, FALSE, FALSE);
  SetEventOnController0(inst, 4);
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  // Asks for the current power state again now that one view is left, but only when there is more
  // than one state to choose from and neither flag holds the request back.
  if (pf.ulStateCount > 1 && !(inst->ulClockBoostFlags & DAL_CLOCK_BOOST_KEEP) &&
      !(inst->ulStateFlags & DAL_STATE_POWER_REQUEST)) {
    DAL_POWER_STATE_RECORD record = DALCurrentPowerRecord(&pf);
    ulDALPowerStateRequest(inst, &record);
  }
}

void vDALSwitchControllerOff(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  // The OFF flag keeps SetMode from being called twice for a controller already off; a null mode
  // is what tells the object to switch off. The recorded modes below are cleared in both cases.
  if (!(ctl.ulFlags & DAL_CONTROLLER_OFF)) {
    if (ctl.pInterface && ctl.pInterface->SetMode) ctl.pInterface->SetMode(ctl.pvPrivate, nullptr, c, 0, 0, 0);
    ctl.ulFlags |= DAL_CONTROLLER_OFF;
  }
  ctl.CurrentMode = DAL_MODE{};
  if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALSetControllerDynamicMode(inst, nullptr, c);
  ctl.LastRequestedMode = DAL_MODE{};
}

void vDALRefreshDisplayState(PVOID instance, ULONG) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return;
  ulDALControllersDisplayMask(inst);
  ULONG selectedTypes = 0, connectedTypes = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    const ULONG bit = 1u << i;
    const ULONG type = ulDALDisplayType(&d) & DAL_DISPLAY_TYPES;
    if (inst->ulSelected & bit) selectedTypes |= type;
    // Only displays flagged for redetection are probed here; the others keep the connected bit
    // they had.
    if (d.pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_REDETECT) {
      vDALDetectDisplay(inst, i);
      if (d.ulFlags & DAL_DISPLAY_F_CONNECTED)
        inst->ulConnected |= bit;
      else
        inst->ulConnected &= ~bit;
    }
    if (inst->ulConnected & bit) connectedTypes |= type;
  }
  // The key is a mask of types that indexes the object map. With an LCD selected and a CRT also
  // connected it is LCD | CRT, but under the selection scheme rule it is the LCD alone.
  const ULONG key = bDALRule(inst, DALRULE_SELECTION_SCHEME) ? selectedTypes : selectedTypes | connectedTypes;
  const ULONG pair = inst->ulEnabledViews >= 2 ? 1 : 0;
  // A pointer into the map itself, not a copy, so the entry's later changes are seen through it.
  // The first index is 1 for two enabled views and 0 otherwise.
  inst->pCurrentMapEntry = inst->aucObjectMap[pair][0][key & DAL_DISPLAY_TYPES];
  if (!bDALRule(inst, DALRULE_BOOTUPWITHLCDALWAYSONCRTC1)) {
    bDALValidateMapEntry(inst, inst->pCurrentMapEntry, key);
    if (inst->ulEnabledViews == 2) vDALRederiveViewSelections(inst);
  }
  bDALValidateMapEntry(inst, inst->aucObjectMap[pair][1][selectedTypes], selectedTypes);
  // The current entry is rebuilt from what the views' controllers drive: zeroed, it would lose the
  // arrangement in force, which the configuration requests report and compare against.
  vDALReadPresentEntry(inst, inst->aucCurrentMapEntry);
  bDALValidateMapEntry(inst, inst->aucCurrentMapEntry, key);
}

void vDALGiveBackViewDisplays(PVOID instance) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return;
  // Only the first enabled view is reevaluated; the loop returns right after it.
  for (ULONG view = 0; view < DAL_MAX_VIEWS; ++view)
    if (inst->aViews[view].ulFlags & DAL_VIEW_ENABLED) {
      vDALReevaluateSelection(inst, view);
      return;
    }
}

ULONG ulDALGetEnabledViewCount(PVOID instance) {
  DAL_INSTANCE* inst = DALInstance(instance);
  return inst ? inst->ulEnabledViews : 0;
}

// A valid staged selection is reported ahead of the arrangement in force. An invalid one is
// dropped for both views and the present controllers answer instead, so this query can change
// state.
ULONG ulDALGetViewDisplays(PVOID instance, ULONG view) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return 0;
  DAL_VIEW& v = inst->aViews[view];
  if (v.ulFlags & DAL_VIEW_STAGED) {
    if (bDALStagedSelectionValid(inst, view)) {
      ULONG mask = 0;
      // Staged byte 0 is a mask of controllers and byte 1 + c holds the displays of controller c.
      // Bytes 2, 0, 4 name controller 1 with display mask 4, that is display 2.
      for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
        if (v.aucStaged[0] & (1u << c)) mask |= v.aucStaged[1 + c];
      return mask & RegisteredMask(inst);
    }
    DropBothStaged(inst);
  }
  ULONG mask = 0;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) mask |= inst->aControllers[c].ulDisplayMask;
  return mask;
}

ULONG ulDALGetPrimaryDisplayMask(PVOID instance) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return 0;
  ULONG lcd = 0;
  // The forced LCD is reported even though view 0's controller is not driving it. Otherwise the
  // answer is what view 0's lowest controller drives, or 0 when it has none.
  if (LcdForcedOnPrimary(inst, &lcd)) return 1u << lcd;
  const ULONG c = FirstController(inst, inst->aulViewControllers[0]);
  return c < DAL_MAX_CONTROLLERS ? inst->aControllers[c].ulDisplayMask : 0;
}

// Returns the controller's display mask with one display taken out; the instance itself is not
// changed, so the caller has to act on the result.
ULONG ulDALDropLowestPriorityDisplay(PVOID instance, ULONG, ULONG controller) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || controller >= inst->ulControllerCount) return 0;
  ULONG mask = inst->aControllers[controller].ulDisplayMask;
  // A single display is never dropped, so a controller that drives something does not end up with
  // an empty mask.
  if (InstanceBits(mask) <= 1) return mask;
  // The sequence runs from highest to lowest priority, so it is searched from its end. The
  // decrement inside the test lets the unsigned index reach 0 without wrapping.
  for (ULONG p = DAL_MAX_DISPLAYS; p-- > 0;) {
    const ULONG type = inst->aulPrioritySequence[p];
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
      if ((mask & (1u << i)) && ulDALDisplayType(&inst->aDisplays[i]) == type) return mask & ~(1u << i);
    }
  }
  return mask;
}

// Frees what the controllers hold ahead of a mode set. Unlike vDALDisableView, the view stays
// enabled and keeps its controller mask and displays; only the resources, the frame buffer share
// and the view's assigned flag go.
void vDALReleaseViewControllers(PVOID instance, ULONG view) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return;
  DAL_VIEW& v = inst->aViews[view];
  if (!(v.ulFlags & DAL_VIEW_ENABLED)) return;
  vDALRaiseViewEvent(inst, view, DALEVENT_MODE_SET_BEGIN);
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) vDALReleaseController(inst, c);
  GiveBackFrameBufferShare(inst, v);
  v.ulFlags &= ~DAL_VIEW_CONTROLLERS_ASSIGNED;
}

BOOL bDALGetViewMode(PVOID instance, ULONG view, DAL_MODE* mode) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || !mode || view >= DAL_MAX_VIEWS) return FALSE;
  const DAL_MODE& d = inst->aViews[view].DefaultMode;
  *mode = DAL_MODE{0, d.ulWidth, d.ulHeight, d.ulBitsPerPixel, d.ulRefreshRate};
  return TRUE;
}

ULONG ulDALGetModeCount(PVOID instance, ULONG) {
  DAL_INSTANCE* inst = DALInstance(instance);
  return inst ? inst->ulModeCount : 0;
}

BOOL bDALGetControllerTiming(PVOID instance, DAL_MODE* mode, PULONG first, PULONG second, ULONG controller) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || !mode || controller >= inst->ulControllerCount) return FALSE;
  const DAL_CONTROLLER& ctl = inst->aControllers[controller];
  if (!(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) return FALSE;
  *mode = ctl.CurrentMode;
  // Both rectangles are optional. A caller that passes a buffer must provide room for the whole
  // array, four ULONGs in the case of second.
  if (first) std::memcpy(first, ctl.aulFirstRect, sizeof ctl.aulFirstRect);
  if (second) {
    if (ctl.ulFlags & DAL_CONTROLLER_SECOND_RECT) {
      std::memcpy(second, ctl.aulSecondRect, sizeof ctl.aulSecondRect);
    } else {
      // Without a second rectangle the whole source is reported: a 1024 x 768 source gives 0, 0,
      // 1024, 768.
      const ULONG whole[4] = {0, 0, ctl.ulSourceWidth, ctl.ulSourceHeight};
      std::memcpy(second, whole, sizeof whole);
    }
  }
  return TRUE;
}

void vDALAssertViewControllers(PVOID instance, ULONG view) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= DAL_MAX_VIEWS) return;
  const ULONG mask = inst->aulViewControllers[view];
  const ULONG c = FirstController(inst, mask);
  if (c >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  // One call on the lowest controller's object covers the view, since the whole controller mask is
  // passed along.
  if ((ctl.pInterface->ulCapsH & GCO_H_RESERVED456) && ctl.pInterface->Reserved456)
    ctl.pInterface->Reserved456(ctl.pvPrivate, mask, 0);
}

// Replaces the boot mask with what the system BIOS reports. If the call is not offered or fails,
// FALSE is returned and ulBoot keeps the value gathered from the display objects.
BOOL bDALReadBootMapping(DAL_INSTANCE* inst) {
  GCO_INTERFACE* gco = InstanceController0(inst);
  if (!gco || !(gco->ulCapsH & GCO_H_SYSTEM_BIOS_INFO) || !gco->GetSystemBiosInfo) return FALSE;
  GCO_SYSTEM_BIOS_INFO record{};
  const ULONG connectedTypes = InstanceTypesOfMask(inst, inst->ulConnected);
  if (!gco->GetSystemBiosInfo(inst->aControllers[0].pvPrivate, connectedTypes, &record)) return FALSE;
  // Cleared only once the report has succeeded. The report speaks in types, so it is translated
  // into display index bits here; a type found in both fields sets both masks.
  inst->ulBoot = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    const ULONG type = ulDALDisplayType(&inst->aDisplays[i]);
    if (type & record.ulBootDisplays) inst->ulBoot |= 1u << i;
    if (type & record.ulSecondDisplays) inst->ulSecondaryBoot |= 1u << i;
  }
  return TRUE;
}

void vDALUpdateBiosDisplayState(DAL_INSTANCE* inst, BOOL withConnected, BOOL flag) {
  // aulTypes is indexed by controller number below, so its length must match the controller limit.
  static_assert(std::size(GCO_DRIVEN_TYPES{}.aulTypes) == DAL_MAX_CONTROLLERS);
  GCO_DRIVEN_TYPES driven{};
  // One call reports all active controllers, made through the object of the highest active one.
  // With none active there is nothing to report and the function returns.
  ULONG last = DAL_MAX_CONTROLLERS;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    if (!(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    driven.aulTypes[c] = inst->aControllers[c].ulDisplayTypes;
    last = c;
  }
  if (last >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& ctl = inst->aControllers[last];
  if (!(ctl.pInterface->ulCapsS & GCO_S_UPDATE_BIOS_STATE) || !ctl.pInterface->UpdateBiosState) return;
  ctl.pInterface->UpdateBiosState(ctl.pvPrivate, &driven, inst->ulControllerCount,
                                  withConnected ? InstanceTypesOfMask(inst, inst->ulConnected) : 0, flag ? 1 : 0);
}

void vDALBuildEventRecord(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG controller, ULONG displayMask,
                          DAL_EVENT_RECORD* record) {
  if (!record) return;
  // Cleared and sized before the arguments are checked, so a caller passing a bad controller or no
  // mode still gets a well-formed, empty record.
  std::memset(record, 0, sizeof *record);
  record->ulSize = sizeof *record;
  if (!inst || !mode || controller >= inst->ulControllerCount) return;
  const DAL_CONTROLLER& ctl = inst->aControllers[controller];
  record->ulSourceWidth = ctl.ulSourceWidth;
  record->ulSourceHeight = ctl.ulSourceHeight;
  if (displayMask) record->Mode = *mode;
  record->ulController = controller;
  // View 0 is the answer when no enabled view holds the controller.
  ULONG view = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    if ((inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) && (inst->aulViewControllers[v] & (1u << controller))) {
      view = v;
      break;
    }
  }
  record->ulView = view;
  const DAL_VIEW& v = inst->aViews[view];
  // Compares size and depth only: a change of refresh rate alone does not set this flag.
  if (v.ModeInUse.ulWidth != v.PreviousMode.ulWidth || v.ModeInUse.ulHeight != v.PreviousMode.ulHeight ||
      v.ModeInUse.ulBitsPerPixel != v.PreviousMode.ulBitsPerPixel)
    record->ulViewFlags |= 0x1;
  if (ctl.CurrentMode.ulWidth != mode->ulWidth || ctl.CurrentMode.ulHeight != mode->ulHeight)
    record->ulChangeFlags |= 0x2;
  // With expansion on, flag 0x1 says that a panel in displayMask is larger than the mode in at
  // least one direction: a 1400 x 1050 panel with a 1024 x 768 mode sets it.
  if (ctl.ulFlags & DAL_CONTROLLER_EXPANSION) {
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
      const DAL_DISPLAY& d = inst->aDisplays[i];
      if (!(displayMask & (1u << i)) || !(ulDALDisplayType(&d) & DAL_DISPLAY_PANEL_CLASS)) continue;
      if (d.MaxMode.ulWidth > mode->ulWidth || d.MaxMode.ulHeight > mode->ulHeight) record->ulChangeFlags |= 0x1;
    }
  }
  if (ctl.ulModeSetChange) record->ulChangeFlags |= 0x4;
}

// Fills in only the size, view and event code; the mode and change fields stay zero, unlike a
// record from vDALBuildEventRecord.
void vDALRaiseViewEvent(DAL_INSTANCE* inst, ULONG view, ULONG event) {
  DAL_EVENT_RECORD record{};
  record.ulSize = sizeof record;
  record.ulView = view;
  record.ulEvent = event;
  vMPNotifyDisplayEvent(inst->pvMiniport, &record);
}

// The values after count must be passed as ULONG, because va_arg reads them as that type and a
// different width would misread the list. Nothing is sent unless the logging rule is on.
void vDALPostLogMessage(DAL_INSTANCE* inst, ULONG display, ULONG code, ULONG count, ...) {
  if (!inst || !bDALRule(inst, DALRULE_EnableLog)) return;
  // Cut to the payload's room, so surplus values are dropped and not written past the array. The
  // count goes first and is included in the length: three values make 4 * 3 + 4 = 16 bytes.
  if (count > DAL_LOG_MAX_VALUES) count = DAL_LOG_MAX_VALUES;
  ULONG payload[DAL_LOG_MAX_VALUES + 1] = {};
  payload[0] = count;
  va_list args;
  va_start(args, count);
  for (ULONG i = 0; i < count; ++i) payload[1 + i] = va_arg(args, ULONG);
  va_end(args);
  bMPPostMessage(inst->pvMiniport, display, code, 4 * count + 4, payload);
}

}  // extern "C"
