// The pending-setting service: the settings the layer changed at run time, handed to the miniport one
// registry item at a time in a fixed order until nothing is left.
#include <cstring>

#include "dal_adjustments.h"
#include "dal_display.h"
#include "dal_power.h"
#include "dal_request.h"
#include "dal_seams.h"

namespace {

constexpr ULONG kItemDataBytes = DAL_REGISTRY_DATA_BYTES;

bool Item(PVOID reply, PCSTR name, const void* data, ULONG length) {
  return bDALFillRegistryItem(reply, name, data, length) != FALSE;
}

// The next 1,024-byte part of a table in its registry form (both halves one after the other); false once
// the cursor has passed the end.
bool TablePart(DAL_INSTANCE* inst, ULONG table, PCSTR base, PVOID reply) {
  constexpr ULONG kHalf = DAL_OBJECT_MAP_ENTRIES * DAL_OBJECT_MAP_ENTRY_BYTES, kBytes = 2 * kHalf;
  ULONG& cursor = inst->aulSaveCursors[table];
  const ULONG start = cursor * kItemDataBytes;
  if (start >= kBytes) {
    cursor = 0;
    return false;
  }
  UCHAR form[kBytes];
  for (ULONG half = 0; half < 2; ++half) std::memcpy(form + half * kHalf, inst->aucObjectMap[half][table], kHalf);
  const ULONG length = kBytes - start < kItemDataBytes ? kBytes - start : kItemDataBytes;
  char name[DAL_VALUE_NAME_CHARS];
  if (!bDALBuildPartName(name, sizeof name, base, cursor)) return false;
  ++cursor;
  return Item(reply, name, form + start, length);
}

// The first registered display with a changed value gives its first item: adjustment values, the
// geometry of its controller's mode (only while it is on), its monitor record, its maximum mode, device
// data, options, centred timing, custom modes. Each value is read back under the same name at the next
// start.
bool DisplayItem(DAL_INSTANCE* inst, PVOID reply) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    if (!d.pInterface) continue;
    char name[DAL_VALUE_NAME_CHARS];
    auto take = [&](ULONG flag) {
      if (!(d.ulFlags & flag)) return false;
      d.ulFlags &= ~flag;
      return true;
    };
    if (take(DAL_DISPLAY_F_ADJUST_CHANGED)) {
      vDALBuildObjectValueName(inst, i, name, sizeof name);
      if (bDALValueNameBuilt(name)) return Item(reply, name, d.alAdjustments, sizeof d.alAdjustments);
    }
    if ((d.ulFlags & DAL_DISPLAY_F_ACTIVE) && take(DAL_DISPLAY_F_GEOMETRY_CHANGED)) {
      const DAL_CONTROLLER* on = nullptr;
      for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS && !on; ++c)
        if (inst->aControllers[c].ulDisplayMask & (1u << i)) on = &inst->aControllers[c];
      LONG geometry[DAL_GEOMETRY_VALUES] = {};
      vDALCopyAdjustmentValues(inst, i, DAL_ADJUST_GEOMETRY, geometry, DAL_COPY_TO_LIST);
      if (on) {
        vDALBuildModeValueName(inst, d.pInterface->pszName, &on->CurrentMode, name, sizeof name);
        if (bDALValueNameBuilt(name)) return Item(reply, name, geometry, sizeof geometry);
      }
    }
    if (take(DAL_DISPLAY_F_INF_CHANGED)) {
      vDALBuildInfoValueName(inst, i, name, sizeof name);
      if (bDALValueNameBuilt(name)) return Item(reply, name, &d.RegistryMonitor, sizeof d.RegistryMonitor);
    }
    if (take(DAL_DISPLAY_F_MAX_MODE_CHANGED)) {
      vDALBuildMaxModeValueName(inst, i, name, sizeof name);
      if (bDALValueNameBuilt(name)) return Item(reply, name, &d.MaxMode, sizeof d.MaxMode);
    }
    const ULONG type = ulDALDisplayType(&d);
    if (take(DAL_DISPLAY_F_DEVICE_DATA_CHANGED) && bDALBuildTypeValueName(type, name, sizeof name, "DeviceData"))
      return Item(reply, name, d.aulDeviceData, sizeof d.aulDeviceData);
    if (take(DAL_DISPLAY_F_OPTIONS_CHANGED) && bDALBuildTypeValueName(type, name, sizeof name, "Options"))
      return Item(reply, name, &d.ulOptions, sizeof d.ulOptions);
    if (take(DAL_DISPLAY_F_CENTRED_CHANGED) && bDALBuildTypeValueName(type, name, sizeof name, "UseCentredTiming")) {
      const ULONG centred = (d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING) ? 1 : 0;
      return Item(reply, name, &centred, sizeof centred);
    }
    if (take(DAL_DISPLAY_F_CUSTOM_CHANGED) && bDALBuildTypeValueName(type, name, sizeof name, "CustomizedModes"))
      return Item(reply, name, d.aCustomModes, sizeof d.aCustomModes);
  }
  return false;
}

// The controllers' four adjustment values.
bool ControllerItem(DAL_INSTANCE* inst, PVOID reply) {
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!(ctl.ulFlags & DAL_CONTROLLER_ADJUSTMENTS_CHANGED)) continue;
    ctl.ulFlags &= ~DAL_CONTROLLER_ADJUSTMENTS_CHANGED;
    char name[DAL_VALUE_NAME_CHARS];
    if (!bDALBuildControllerValueName(inst, c, name, sizeof name)) continue;
    return Item(reply, name, ctl.alAdjustValues, sizeof ctl.alAdjustValues);
  }
  return false;
}

// The request view's gamma channels marked by a gamma set, each as its 256 16-bit values.
bool GammaItem(DAL_INSTANCE* inst, ULONG view, PVOID reply) {
  const struct {
    ULONG flag;
    bool game;
    ULONG channel;
    PCSTR colour;
  } channels[] = {{0x2, false, 0, "Red"},    {0x4, false, 1, "Green"},    {0x8, false, 2, "Blue"},
                  {0x1000, true, 0, "FS3DRed"}, {0x2000, true, 1, "FS3DGreen"}, {0x4000, true, 2, "FS3DBlue"}};
  DAL_VIEW& v = inst->aViews[view];
  for (const auto& ch : channels) {
    if (!(v.ulFlags & ch.flag)) continue;
    v.ulFlags &= ~ch.flag;
    char name[DAL_VALUE_NAME_CHARS];
    if (!bDALBuildGammaValueName(view, ch.colour, name, sizeof name)) continue;
    const USHORT* ramp = ch.game ? v.ausGamma3D : v.ausGamma;
    USHORT values[DAL_GAMMA_ENTRIES];
    for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i) values[i] = ramp[4 * i + ch.channel];
    return Item(reply, name, values, sizeof values);
  }
  return false;
}

// The refresh rates of the request view's large-desktop mode.
bool RefreshOverrideItem(DAL_INSTANCE* inst, ULONG view, PVOID reply) {
  ULONG& save = inst->ulSaveFlags;
  if (!(save & DAL_SAVE_REFRESH_OVERRIDES)) return false;
  save &= ~DAL_SAVE_REFRESH_OVERRIDES;
  char name[DAL_VALUE_NAME_CHARS];
  const DAL_MODE mode = inst->aViews[view].ModeInUse;
  vDALBuildModeValueName(inst, "RefrRate", &mode, name, sizeof name);
  return bDALValueNameBuilt(name) && Item(reply, name, inst->aulRefreshOverrides, sizeof inst->aulRefreshOverrides);
}

// The three restrict-mode rules the switches change, the power options and the power event rows.
bool RuleAndPowerItem(DAL_INSTANCE* inst, PVOID reply) {
  ULONG& save = inst->ulSaveFlags;
  const struct {
    ULONG flag;
    DAL_RULE rule;
    PCSTR name;
  } rules[] = {
      {DAL_SAVE_RULE_RESTRICT_MODES, DALRULE_DISPLAYSRESTRICTMODES, "DALRULE_DISPLAYSRESTRICTMODES"},
      {DAL_SAVE_RULE_RESTRICT_LOWEST, DALRULE_DISPLAYSRESTRICTMODESLOWEST, "DALRULE_DISPLAYSRESTRICTMODESLOWEST"},
      {DAL_SAVE_LARGE_DESKTOP_SUSPENDED, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP,
       "DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP"}};
  for (const auto& r : rules) {
    if (!(save & r.flag)) continue;
    save &= ~r.flag;
    const ULONG value = bDALRule(inst, r.rule) ? 1 : 0;
    return Item(reply, r.name, &value, 4);
  }
  if (save & DAL_SAVE_POWER_OPTIONS) {
    save &= ~DAL_SAVE_POWER_OPTIONS;
    return Item(reply, "DALQuellarOptions", &inst->PowerFeature.ulOptions, 4);
  }
  return ulDALGetPendingPowerEventItem(inst, reply) == DAL_RESULT_OK;
}

}  // namespace

extern "C" {

BOOL bDALFillRegistryItem(PVOID reply, PCSTR name, const void* data, ULONG length) {
  if (!reply || !name) return FALSE;
  // The reply is the caller's buffer: the item is built here and copied whole.
  DAL_REGISTRY_ITEM item{};
  item.ulSize = sizeof item;
  const std::size_t n = std::strlen(name);
  const bool fits = n < sizeof item.szName && length <= sizeof item.aucData && (!length || data);
  if (fits) {
    std::memcpy(item.szName, name, n);
    item.ulLength = length;
    if (length) std::memcpy(item.aucData, data, length);
  }
  std::memcpy(reply, &item, sizeof item);
  return fits ? TRUE : FALSE;
}

ULONG ulDALGetPendingOptionItem(DAL_INSTANCE* inst, PVOID reply) {
  if (!inst || !reply) return DAL_RESULT_BAD_INDEX;
  // An adapter option a caller set: its selection or its value to apply, under the name read at the start.
  for (DAL_ADAPTER_OPTION& o : inst->aOptions) {
    if (!(o.ulFlags & DAL_OPTION_TO_SAVE)) continue;
    o.ulFlags &= ~DAL_OPTION_TO_SAVE;
    const GCO_INTERFACE* gco = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
    char name[DAL_VALUE_NAME_CHARS];
    if (!gco || !bDALBuildName(name, sizeof name, "DAL", gco->pszName, o.pszName)) continue;
    const ULONG value = (o.ulFlags & DAL_OPTION_REGISTRY_AT_INIT) ? o.ulMinimum : o.ulApply;
    if (Item(reply, name, &value, 4)) return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_INDEX;
}

ULONG ulDALGetPendingRegistryItem(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG,
                                  PULONG) {
  const ULONG view = request->ulView;
  ULONG& save = inst->ulSaveFlags;
  if (save & DAL_SAVE_LAST_CONNECTED) {
    save &= ~DAL_SAVE_LAST_CONNECTED;
    Item(reply, "DALLastConnected", &inst->ulConnected, 4);
    return DAL_RESULT_OK;
  }
  if (save & DAL_SAVE_LAST_SELECTED) {
    save &= ~DAL_SAVE_LAST_SELECTED;
    Item(reply, "DALLastSelected", &inst->ulSelected, 4);
    return DAL_RESULT_OK;
  }
  const struct {
    ULONG flag, table;
    PCSTR base;
  } tables[] = {{DAL_SAVE_OBJECT_TABLE, 0, "DALObjectData"}, {DAL_SAVE_SELECT_TABLE, 1, "DALSelectObjectData"}};
  for (const auto& t : tables) {
    if (!(save & t.flag)) continue;
    if (TablePart(inst, t.table, t.base, reply)) return DAL_RESULT_OK;
    save &= ~t.flag;
  }
  if (save & DAL_SAVE_CURRENT_ENTRY) {
    save &= ~DAL_SAVE_CURRENT_ENTRY;
    Item(reply, "DALCurrentObjectData", inst->aucCurrentMapEntry, DAL_OBJECT_MAP_ENTRY_BYTES);
    return DAL_RESULT_OK;
  }
  if (DisplayItem(inst, reply) || ControllerItem(inst, reply) || GammaItem(inst, view, reply) ||
      RefreshOverrideItem(inst, view, reply) || RuleAndPowerItem(inst, reply))
    return DAL_RESULT_OK;
  if (ulDALGetPendingOverlayItem(inst, 0, reply) == DAL_RESULT_OK) return DAL_RESULT_OK;
  if (ulDALGetPendingOptionItem(inst, reply) == DAL_RESULT_OK) return DAL_RESULT_OK;
  if (inst->ulClockBoostFlags & DAL_CLOCK_BOOST_SAVE) {
    inst->ulClockBoostFlags &= ~DAL_CLOCK_BOOST_SAVE;
    const ULONG on = (inst->ulClockBoostFlags & DAL_CLOCK_BOOST_ON) ? 1 : 0;
    Item(reply, "DALZentho", &on, 4);
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_INDEX;  // nothing pending
}

}  // extern "C"
