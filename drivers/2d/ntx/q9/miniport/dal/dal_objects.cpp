// Controller and display objects: registration from the miniport's enable lists, adjustments removed
// by rule, the per-display option word, the service callback every object receives, and switching or
// blanking a display output.
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_i2c.h"
#include "dal_private.h"
#include "dal_seams.h"
#include "dal_set_mode.h"
#include "dal_gamma.h"

namespace {

constexpr ULONG kRestrictedModeBytes = DAL_RESTRICTED_MODES_PER_DISPLAY * sizeof(DAL_BCD_MODE);
constexpr ULONG kAdjustSize = 0xC0;
constexpr ULONG kAdjustPosition = 0x30;
constexpr ULONG kObjectQuestionType = 4;      // subtype: is a display type available
constexpr ULONG kObjectQuestionFormat = 8;    // subtype: a flat panel's output-format change
constexpr ULONG kObjectGroups[] = {2, 3, 7};  // adjustment groups the layer handles

// The next free record of the pool, or null when the pool has no room for it.
UCHAR* NextRecord(DAL_INSTANCE* inst, ULONG size) {
  UCHAR* const end = inst->aucPool + sizeof inst->aucPool;
  if (inst->pPoolCursor < inst->aucPool || inst->pPoolCursor > end || static_cast<ULONG>(end - inst->pPoolCursor) < size)
    return nullptr;
  return inst->pPoolCursor;
}

template <typename Record>
Record* PrepareRecord(DAL_INSTANCE* inst, UCHAR* at, ULONG size) {
  std::memset(at, 0, size);
  auto* rec = reinterpret_cast<Record*>(at);
  rec->ulSize = size;
  rec->pvOwner = inst;
  rec->pfnService = ulDALObjectService;
  return rec;
}

// The private block of a memory-table row, when the miniport handed one of the expected size.
PVOID RowBlock(DAL_MEMORY_TABLE* table, ULONG row, ULONG size) {
  if (!table || row >= DAL_MEMORY_BLOCKS) return nullptr;
  const DAL_MEMORY_ENTRY& r = table->aEntries[row];
  return r.ulSize == size ? r.pvMemory : nullptr;
}

bool ValidDisplayType(ULONG type) { return type != 0 && (type & ~DAL_DISPLAY_TYPES) == 0 && (type & (type - 1)) == 0; }

// The display's restricted-mode list, in the list form the adapter's own lists take: an entry that is
// empty (all four numbers 0) or not decimal names no mode and is left out, as the adapter's lists leave
// empty entries out. Kept, such an entry would match every mode as a wildcard and the display would show
// none.
void ReadRestrictedModes(DAL_INSTANCE* inst, DAL_DISPLAY& d) {
  DAL_MODE_LIST& list = d.RestrictedModes;
  list = DAL_MODE_LIST{};
  list.ulCapacity = DAL_RESTRICTED_MODES_PER_DISPLAY;
  char name[DAL_VALUE_NAME_CHARS];
  if (!bDALBuildTypeValueName(ulDALDisplayType(&d), name, sizeof name, "RestrictedModes")) return;
  DAL_BCD_MODE modes[DAL_RESTRICTED_MODES_PER_DISPLAY] = {};
  ULONG length = kRestrictedModeBytes;
  if (!bMPReadRegistryValue(inst->pvMiniport, name, modes, &length) || length > kRestrictedModeBytes) return;
  for (ULONG i = 0; i < length / sizeof(DAL_BCD_MODE) && list.ulCount < list.ulCapacity; ++i) {
    DAL_MODE m{};
    vDALDecodeBcdMode(&modes[i], &m);
    if (!m.ulWidth && !m.ulHeight && !m.ulBitsPerPixel && !m.ulRefreshRate) continue;
    list.aModes[list.ulCount++] = DAL_LIST_MODE{static_cast<USHORT>(m.ulWidth), static_cast<USHORT>(m.ulHeight),
                                                static_cast<USHORT>(m.ulBitsPerPixel),
                                                static_cast<USHORT>(m.ulRefreshRate)};
  }
}

// Fills the next display record for an object the entry (or a sibling slot) built.
void AddDisplay(DAL_INSTANCE* inst, GDO_INTERFACE* rec, PVOID block) {
  const ULONG index = inst->ulDisplayCount;
  inst->pPoolCursor += GDO_INTERFACE_SIZE;
  DAL_DISPLAY& d = inst->aDisplays[index];
  d = DAL_DISPLAY{};
  d.lController = DAL_NO_CONTROLLER;
  d.pvPrivate = block;
  d.pInterface = rec;
  d.ulPowerState = 1;
  for (ULONG& r : d.aulRefresh) r = rec->ulPreferredRefresh;
  if (rec->ulActiveAtStart) {
    d.ulFlags &= ~DAL_DISPLAY_F_BOOT_CLEAR;
    d.ulFlags |= DAL_DISPLAY_F_ACTIVE;
  }
  if (bDALRule(inst, DALRULE_DISABLESIZEADJUSTMENT)) {
    rec->ulCapsA &= ~kAdjustSize;
    rec->GetSizeRange = nullptr;
    rec->SetSize = nullptr;
  }
  if (bDALRule(inst, DALRULE_DISABLEPOSITIONADJUSTMENT)) {
    rec->ulCapsA &= ~kAdjustPosition;
    rec->GetPositionRange = nullptr;
    rec->SetPosition = nullptr;
  }
  d.ulIndex = index;
  inst->ulDisplayCount++;
  vDALReadDisplayIdentification(inst, index);
  ReadRestrictedModes(inst, d);
  vDALQueryAdjustmentRanges(inst, index, 0, 0xFFFFFFFF);
  vDALReadDeviceData(inst, index);
  d.ulFlags |= DAL_DISPLAY_F_RELOAD_GEOMETRY;
  vDALReadDisplayOptions(inst, index);
}

DAL_DISPLAY* Display(DAL_INSTANCE* inst, ULONG index) {
  if (!inst || index >= inst->ulDisplayCount || index >= DAL_MAX_DISPLAYS) return nullptr;
  DAL_DISPLAY* d = &inst->aDisplays[index];
  return d->pInterface ? d : nullptr;
}

// The controller a display's switch slots are given: a display that no controller drives is named as
// on controller 0, not as -1, which the objects would take as an index into their controller records.
ULONG ControllerArgument(const DAL_DISPLAY* d) {
  return d->lController >= 0 && d->lController < static_cast<LONG>(DAL_MAX_CONTROLLERS) ? d->lController : 0;
}

}  // namespace

extern "C" {

BOOL bDALRegisterControllerObject(DAL_INSTANCE* inst, PFN_GCO_ENABLE entry, DAL_MEMORY_TABLE* table) {
  if (!inst || !entry || inst->ulControllerCount >= DAL_MAX_CONTROLLERS) return FALSE;
  UCHAR* at = NextRecord(inst, GCO_INTERFACE_SIZE);
  PVOID block = RowBlock(table, DAL_ROW_CONTROLLER0 + inst->ulControllerCount, DAL_CONTROLLER_BLOCK_SIZE);
  if (!at || !block) return FALSE;
  auto* rec = PrepareRecord<GCO_INTERFACE>(inst, at, GCO_INTERFACE_SIZE);
  // The whole block is zeroed, not its first word only: an object starts on no bytes an entry that
  // refused before it left behind.
  std::memset(block, 0, DAL_CONTROLLER_BLOCK_SIZE);
  if (!entry(inst->pvMiniport, block, &inst->AdapterInfo, rec)) return FALSE;
  // An object that drives no controller built nothing; more controllers than the instance has left are
  // not taken.
  ULONG count = rec->ulControllerCount;
  if (count == 0) return FALSE;
  const ULONG room = DAL_MAX_CONTROLLERS - inst->ulControllerCount;
  if (count > room) count = room;
  inst->pPoolCursor += GCO_INTERFACE_SIZE;
  for (ULONG c = 0; c < count; ++c) {
    const ULONG index = inst->ulControllerCount;
    DAL_CONTROLLER& ctl = inst->aControllers[index];
    ctl = DAL_CONTROLLER{};
    ctl.ulIndex = index;
    ctl.pvPrivate = block;
    ctl.pInterface = rec;
    if (rec->aulControllerFlags[c]) ctl.ulFlags |= DAL_CONTROLLER_ACTIVE;
    // Counted first: the adjustments' set-up works on registered controllers only.
    inst->ulControllerCount++;
    vDALInitControllerAdjustments(inst, index);
  }
  return TRUE;
}

BOOL bDALRegisterDisplayObject(DAL_INSTANCE* inst, PFN_GDO_ENABLE entry, DAL_MEMORY_TABLE* table) {
  if (!inst || !entry || inst->ulDisplayCount >= DAL_MAX_DISPLAYS) return FALSE;
  UCHAR* at = NextRecord(inst, GDO_INTERFACE_SIZE);
  PVOID block = RowBlock(table, DAL_ROW_DISPLAY0 + inst->ulDisplayCount, DAL_DISPLAY_BLOCK_SIZE);
  if (!at || !block) return FALSE;
  auto* rec = PrepareRecord<GDO_INTERFACE>(inst, at, GDO_INTERFACE_SIZE);
  std::memset(block, 0, DAL_DISPLAY_BLOCK_SIZE);
  if (!entry(inst->pvMiniport, block, &inst->AdapterInfo, rec)) return FALSE;
  // An entry that answers TRUE without building a display of one known type registers nothing.
  if (!ValidDisplayType(rec->ulDisplayType)) return FALSE;
  for (;;) {
    AddDisplay(inst, rec, block);
    if (!(rec->ulCapsB & GDO_B_SIBLING) || !rec->EnableSibling) break;
    if (inst->ulDisplayCount >= DAL_MAX_DISPLAYS) break;
    UCHAR* nextAt = NextRecord(inst, GDO_INTERFACE_SIZE);
    PVOID nextBlock = RowBlock(table, DAL_ROW_DISPLAY0 + inst->ulDisplayCount, DAL_DISPLAY_BLOCK_SIZE);
    if (!nextAt || !nextBlock) break;
    auto* next = PrepareRecord<GDO_INTERFACE>(inst, nextAt, GDO_INTERFACE_SIZE);
    std::memset(nextBlock, 0, DAL_DISPLAY_BLOCK_SIZE);
    if (!rec->EnableSibling(inst->pvMiniport, nextBlock, block, &inst->AdapterInfo, next)) break;
    if (!ValidDisplayType(next->ulDisplayType)) break;
    rec = next;
    block = nextBlock;
  }
  return TRUE;
}

ULONG ulDALObjectService(PVOID instance, DAL_SERVICE_REQUEST* req) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || !req) return DAL_SERVICE_NOT_SUPPORTED;
  switch (req->ulType) {
    case DAL_SERVICE_OBJECT: {
      // The objects' own questions: a display type's availability, a panel's output-format change and the
      // adjustment groups the layer handles are granted; the objects have checked their ROM already.
      if (req->ulSubType == kObjectQuestionType || req->ulSubType == kObjectQuestionFormat) return DAL_SERVICE_DONE;
      for (ULONG group : kObjectGroups)
        if (req->ulResult == group) return DAL_SERVICE_DONE;
      return DAL_SERVICE_NOT_SUPPORTED;
    }
    case DAL_SERVICE_CONTROLLER: {
      if (req->ulController >= inst->ulControllerCount) return DAL_SERVICE_NOT_SUPPORTED;
      DAL_CONTROLLER& ctl = inst->aControllers[req->ulController];
      GCO_INTERFACE* gco = ctl.pInterface;
      if (!gco || !(gco->ulCapsH & GCO_H_SERVICE_REQUEST) || !gco->ServiceRequest) return DAL_SERVICE_NOT_SUPPORTED;
      return gco->ServiceRequest(ctl.pvPrivate, req);
    }
    case DAL_SERVICE_I2C: {
      if (req->ulSubType == DAL_SERVICE_I2C_NOP) return DAL_SERVICE_DONE;
      if (req->ulSubType != DAL_SERVICE_I2C_TRANSACTION) return DAL_SERVICE_NOT_SUPPORTED;
      // Counts beyond the data area are refused before the bus is touched.
      if (req->ulWriteCount > DAL_SERVICE_MAX_DATA || req->ulReadCount > DAL_SERVICE_MAX_DATA)
        return DAL_SERVICE_FAILED;
      DAL_I2C_OPTIONS options{};
      options.ulFlags = DAL_I2C_OPT_TRANSFER_FLAGS;
      options.ulTransferFlags = DAL_I2C_XFER_SEGMENTED | req->ulExtraFlags;
      if (req->ulSpeed) {
        options.ulFlags |= DAL_I2C_OPT_SPEED;
        options.ulSpeed = req->ulSpeed;
      }
      const UCHAR address = static_cast<UCHAR>(req->ulAddress);
      const DAL_I2C_REQUEST i2c{req->ulLine, static_cast<UCHAR>(address | 1), static_cast<UCHAR>(address & ~1u), 0,
                                &options};
      UCHAR write[DAL_SERVICE_MAX_DATA + 1];
      write[0] = static_cast<UCHAR>(req->ulFirstByte);
      std::memcpy(write + 1, req->aucData, req->ulWriteCount);
      ULONG slot = 0;
      if (!inst->pvI2cBlock || ulDALI2cOpenTransaction(inst->pvI2cBlock, &i2c, &slot) != DAL_I2C_OK)
        return DAL_SERVICE_FAILED;
      req->ulResult = ulDALI2cTransfer(inst->pvI2cBlock, slot, 1, write, req->ulWriteCount + 1, req->aucData,
                                       req->ulReadCount, &req->ulReadCount);
      ulDALI2cCloseTransaction(inst->pvI2cBlock, slot);
      return DAL_SERVICE_DONE;
    }
    default: return DAL_SERVICE_NOT_SUPPORTED;
  }
}

void vDALDisplayOutputOff(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = Display(inst, index);
  if (!d || !bDALDisplayNotExcluded(inst, index)) return;
  if (d->pInterface->DisableOutput) d->pInterface->DisableOutput(d->pvPrivate, ControllerArgument(d));
  d->ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
}

void vDALBlankDisplay(DAL_INSTANCE* inst, ULONG index, ULONG argument, BOOL blank) {
  DAL_DISPLAY* d = Display(inst, index);
  if (!d || !bDALDisplayNotExcluded(inst, index)) return;
  if (!(d->ulFlags & (DAL_DISPLAY_F_ACTIVE | DAL_DISPLAY_F_BLANK_OFF)) && !blank) return;
  GDO_INTERFACE* rec = d->pInterface;
  if ((rec->ulCapsA & GDO_A_BLANK) && rec->Blank) {
    if (blank) {
      rec->Blank(d->pvPrivate, argument, static_cast<ULONG>(blank));
      if (bDALBlankSwitchesOff(inst, index)) vDALDisplayOutputOff(inst, index);
    } else if (!(d->ulFlags & DAL_DISPLAY_F_KEEP_BLANK)) {
      rec->Blank(d->pvPrivate, argument, 0);
    }
  } else if (blank) {
    d->ulFlags |= DAL_DISPLAY_F_BLANK_OFF;
    vDALDisplayOutputOff(inst, index);
  } else {
    d->ulFlags &= ~DAL_DISPLAY_F_BLANK_OFF;
    vDALDisplayOutputOn(inst, index);
  }
  if (blank)
    d->ulFlags |= DAL_DISPLAY_F_BLANKED;
  else
    d->ulFlags &= ~DAL_DISPLAY_F_BLANKED;
}

void vDALReadDisplayOptions(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = Display(inst, index);
  if (!d) return;
  GDO_INTERFACE* rec = d->pInterface;
  const ULONG caps = rec->ulOptionCaps;
  if (bDALRule(inst, DALRULE_GETEXPANSIONMODEFROMBIOS)) {
    if ((caps & GDO_OPTCAP_EXPANSION) && rec->GetPanelState && rec->GetPanelState(d->pvPrivate) == 1)
      d->ulOptions |= DAL_OPTION_EXPANSION;
    return;
  }
  if (bDALRule(inst, DALRULE_OTHEREXPANSIONMODEDEFAULT) && (caps & GDO_OPTCAP_EXPANSION))
    d->ulOptions |= DAL_OPTION_EXPANSION;
  char name[DAL_VALUE_NAME_CHARS];
  ULONG value = 0;
  if (!bDALBuildTypeValueName(rec->ulDisplayType, name, sizeof name, "Options") ||
      !bDALReadExact(inst, name, &value, sizeof value))
    return;
  // Only the two option bits exist; a bit the object does not support is cleared and the word marked for
  // saving. Option bit 1 is panel refresh switching, which an object offers either through its option
  // capability word or through its display flags word (the bit that also marks its exclusion mask), as the
  // panel objects do: the user's choice stored for such a panel is kept, on or off. For an object that
  // offers neither, the bit is cleared, not set when clear as a literal reading has it: set, it would
  // hold a panel at the user's refresh through every power state that asks for another.
  value &= DAL_OPTION_EXPANSION | DAL_OPTION_SECOND;
  const bool switching = (caps & GDO_OPTCAP_SECOND) || (rec->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE);
  bool corrected = false;
  if ((value & DAL_OPTION_EXPANSION) && !(caps & GDO_OPTCAP_EXPANSION)) {
    value &= ~DAL_OPTION_EXPANSION;
    corrected = true;
  }
  if ((value & DAL_OPTION_SECOND) && !switching) {
    value &= ~DAL_OPTION_SECOND;
    corrected = true;
  }
  if (corrected) d->ulFlags |= DAL_DISPLAY_F_OPTIONS_CHANGED;
  d->ulOptions = value;
}

ULONG ulDALGetDisplayDdcLine(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = Display(inst, index);
  if (!d || !(d->pInterface->ulCapsB & GDO_B_CONNECTOR_INFO) || !d->pInterface->GetConnectorInfo) return 0;
  GDO_CONNECTOR_INFO record{};
  d->pInterface->GetConnectorInfo(d->pvPrivate, &record);
  return record.ulConnectorKind;
}

}  // extern "C"
