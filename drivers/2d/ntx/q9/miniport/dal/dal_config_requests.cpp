// The display-configuration requests: staging a new arrangement of both views for the next mode set, and
// the displays a controller could take next to a given set on the other controller.
#include <cstring>
#include <utility>

#include "dal_request.h"
#include "dal_display.h"
#include "dal_modes.h"
#include "dal_controller_config.h"
#include "dal_set_mode.h"
#include "dal_display_requests.h"
#include "dal_mode_support.h"

namespace {

ULONG ConfigWord(const UCHAR* p, ULONG offset) {
  ULONG value;
  std::memcpy(&value, p + offset, sizeof value);
  return value;
}
void ConfigPutWord(PVOID reply, ULONG offset, ULONG value) {
  std::memcpy(static_cast<UCHAR*>(reply) + offset, &value, sizeof value);
}
ULONG ConfigControllers(const DAL_INSTANCE* inst) {
  return inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
}
ULONG ConfigRegistered(const DAL_INSTANCE* inst) {
  return inst->ulDisplayCount >= DAL_MAX_DISPLAYS ? (1u << DAL_MAX_DISPLAYS) - 1 : (1u << inst->ulDisplayCount) - 1;
}

// DAL_DISPLAY_CONFIG: the request view's 80-byte record at +48, the other view's at +128; in a record the
// state at +4, the option words at +8 and +12, the controller mask at +48, the display masks at +52 and
// +56, the mode at +60.
constexpr ULONG kConfigBytes = 208, kViewRecord[DAL_MAX_VIEWS] = {48, 128};
constexpr ULONG kKeep = 0x1, kOptionsGiven = 0x4;
constexpr ULONG kChanged = DAL_VIEW_STAGED, kOptionsChanged = DAL_VIEW_STAGED_OPTIONS;
static_assert(kViewRecord[1] + 60 + sizeof(DAL_MODE) <= kConfigBytes);

struct ParsedView {
  UCHAR part[DAL_STAGED_BYTES];
  ULONG options[DAL_MAX_CONTROLLERS];
  DAL_MODE mode;
  ULONG staging;
};

// Each view's part, option words (the present ones unless given) and mode, with its staging word.
void vDALParseDisplayConfig(DAL_INSTANCE* inst, ULONG requestView, const UCHAR* config, ParsedView* views) {
  for (ULONG k = 0; k < DAL_MAX_VIEWS && k < ConfigControllers(inst); ++k) {
    const ULONG view = k == 0 ? requestView : 1 - requestView;
    const UCHAR* rec = config + kViewRecord[k];
    ParsedView& p = views[view];
    const ULONG state = ConfigWord(rec, 4);
    for (ULONG b = 0; b < DAL_STAGED_BYTES; ++b) p.part[b] = static_cast<UCHAR>(ConfigWord(rec, 48 + 4 * b));
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
      p.options[c] = (state & kOptionsGiven) ? ConfigWord(rec, 8 + 4 * c) : ulDALControllerOptionWord(inst, c);
    if (state & kOptionsGiven) p.staging |= kOptionsChanged;
    std::memcpy(&p.mode, rec + 60, sizeof p.mode);
    if (!(state & kKeep) || p.part[0] != inst->aucCurrentMapEntry[3 * view]) p.staging |= kChanged;
  }
}

bool PartIsCurrent(const DAL_INSTANCE* inst, ULONG view, const ParsedView& p) {
  return std::memcmp(p.part, inst->aucCurrentMapEntry + 3 * view, DAL_STAGED_BYTES) == 0;
}
bool bDALControllerOptionState(const DAL_INSTANCE* inst, const ParsedView& p) {
  for (ULONG c = 0; c < ConfigControllers(inst); ++c)
    if (p.options[c] != ulDALControllerOptionWord(inst, c)) return false;
  return true;
}

// The entry the parts make must name existing controllers and registered displays, give each changed view
// a listed mode (one mode across both controllers only on both), leave no enabled view without a
// controller, and validate for the types of every display it names.
bool bDALCheckDisplayConfig(DAL_INSTANCE* inst, const ParsedView* views) {
  const ULONG count = ConfigControllers(inst), controllers = (1u << count) - 1, registered = ConfigRegistered(inst);
  DAL_OBJECT_MAP_ENTRY entry = {};
  ULONG flags[DAL_MAX_VIEWS] = {}, displays = 0;
  for (ULONG v = 0; v < count; ++v) {
    const ParsedView& p = views[v];
    if (p.part[0] & ~controllers) return false;
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
      if (p.part[1 + c] & ~registered) return false;
      if (p.part[0] & (1u << c)) displays |= p.part[1 + c];
    }
    std::memcpy(entry + 3 * v, p.part, DAL_STAGED_BYTES);
    if (p.part[0]) flags[v] = DAL_VIEW_ENABLED;
    if (!(p.staging & kChanged)) continue;
    if (!p.part[0]) {
      if (inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) return false;
      continue;
    }
    ULONG index = 0;
    if (!bDALFindMode(inst, &p.mode, &index)) return false;
    if ((p.mode.ulFlags & DALMODE_LARGE_DESKTOP) && p.part[0] != 0x3) return false;
    if ((p.staging & kOptionsChanged) && !bDALStagedOptionsPossible(inst, p.part, p.options)) return false;
  }
  const ULONG types = ulDALDisplayTypesOfMask(inst, displays, 0) & DAL_DISPLAY_TYPES;
  return bDALValidateObjectMapEntry(inst, entry, types, flags) != FALSE;
}

// Each view takes its part, option words and mode as its staged selection; one that differs from what it
// has gets its staging flags.
void vDALStageDisplayConfig(DAL_INSTANCE* inst, const ParsedView* views) {
  for (ULONG v = 0; v < ConfigControllers(inst); ++v) {
    const ParsedView& p = views[v];
    DAL_VIEW& view = inst->aViews[v];
    std::memcpy(view.aucStaged, p.part, DAL_STAGED_BYTES);
    std::memcpy(view.aulStagedOptions, p.options, sizeof view.aulStagedOptions);
    view.StagedMode = p.mode;
    if (!PartIsCurrent(inst, v, p) || !bDALControllerOptionState(inst, p))
      view.ulFlags |= p.staging & (kChanged | kOptionsChanged);
  }
}


// ---- selection descriptions ----
constexpr DAL_RULE DALRULE_EDIDPROFILE{3, 0x400}, DALRULE_ADDEXTDESKTOPTOPROFILEKEY{4, 0x2},
    DALRULE_DEVICETYPEBASEDPROFILEKEY{4, 0x4};
constexpr ULONG kSelectionBytes = 416, kKeyAt = 8, kKeyEnd = 263, kDescriptionsAt = 276, kDescriptionBytes = 72;
constexpr ULONG kSlotChars = 18;
// The second view's description ends with a zero word that lies past the 416-byte reply: it is not written.
static_assert(kDescriptionsAt + 2 * kDescriptionBytes - 4 == kSelectionBytes);

PCSTR KeySuffix(ULONG type) {
  switch (type) {
    case DAL_DISPLAY_CRT: return "CRT";
    case DAL_DISPLAY_LCD: return "LCD";
    case DAL_DISPLAY_TV: return "TV";
    case DAL_DISPLAY_DFP: return "DFP";
    case DAL_DISPLAY_CRT2NDDAC: return "CRT2NDDAC";
    case DAL_DISPLAY_DFPEXTTMDS: return "DFPEXTTMDS";
    case DAL_DISPLAY_CV: return "CV";
    default: return "";
  }
}
// A number as the layer writes it (no leading zeros) into a field of `room` characters of a slot: the
// digits beyond the field would be overwritten by the next field, so they are not written.
void SlotNumber(char* at, ULONG value, ULONG radix, ULONG room) {
  char text[33];
  pszDALUnsignedToText(value, text, radix);
  for (ULONG i = 0; i < room && text[i]; ++i) at[i] = text[i];
}

// One display's 18-character slot of the profile key: the type's suffix, then the EDID's identity, the
// maximum mode, or zeros, and '-' at the end. Later fields overwrite the tail of a long suffix.
void ProfileSlot(DAL_INSTANCE* inst, ULONG index, char* slot) {
  std::memset(slot, 0, kSlotChars);
  const DAL_DISPLAY& d = inst->aDisplays[index];
  PCSTR suffix = KeySuffix(ulDALDisplayType(&d));
  std::memcpy(slot, suffix, std::strlen(suffix) < kSlotChars ? std::strlen(suffix) : kSlotChars);
  const bool edid = (d.ulFlags & DAL_DISPLAY_F_EDID_VALID) != 0;
  if (bDALRule(inst, DALRULE_DEVICETYPEBASEDPROFILEKEY)) {
    std::memset(slot + 4, '0', 13);
  } else if (!edid || !bDALRule(inst, DALRULE_EDIDPROFILE)) {
    std::memset(slot + 4, 0, 13);
    SlotNumber(slot + 4, d.MaxMode.ulWidth, 10, 4);
    SlotNumber(slot + 8, d.MaxMode.ulHeight, 10, 4);
    SlotNumber(slot + 12, d.MaxMode.ulRefreshRate, 10, 4);
    slot[16] = !edid ? '0' : (d.MonitorInfo.ulFlags & DAL_MONITOR_NO_IMAGE_SIZE) ? '3' : '1';
  } else {
    std::memset(slot + 4, 0, 13);
    slot[4] = '0', slot[5] = 'x';
    SlotNumber(slot + 6, d.MonitorInfo.ulManufacturerId & 0xFFFF, 16, 4);
    slot[10] = '0', slot[11] = 'x';
    SlotNumber(slot + 12, d.MonitorInfo.ulProductCode & 0xFFFF, 16, 4);
    slot[16] = '0';
  }
  slot[17] = '-';
}

// One view's 72-byte description of an entry: its controller mask, display masks, the controllers' present
// refresh rates, the mode in use (the current entry) or the proposed mode, and the proposed mode. The
// displays the view's part names are added to *named.
void vDALDescribeSelection(DAL_INSTANCE* inst, const UCHAR* entry, ULONG v, UCHAR* out, PULONG named) {
  const UCHAR* part = entry + 3 * v;
  ULONG partDisplays = 0;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    const ULONG mask = part[1 + c];
    std::memcpy(out + 4 + 4 * c, &mask, 4);
    const ULONG refresh = inst->aControllers[c].CurrentMode.ulRefreshRate;
    std::memcpy(out + 12 + 4 * c, &refresh, 4);
    if (part[0] & (1u << c)) partDisplays |= part[1 + c];
  }
  const ULONG mask = part[0];
  std::memcpy(out, &mask, 4);
  DAL_MODE proposed{};
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
    if (part[0] & (1u << c)) masks[c] = part[1 + c];
  bDALGetProposedMode(inst, masks, &proposed);
  const bool current = std::memcmp(entry, inst->aucCurrentMapEntry, DAL_OBJECT_MAP_ENTRY_BYTES) == 0;
  const DAL_MODE& inUse =
      current && (inst->aViews[v].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) ? inst->aViews[v].ModeInUse : proposed;
  std::memcpy(out + 20, &inUse, sizeof inUse);
  std::memcpy(out + 40, &proposed, sizeof proposed);
  *named |= partDisplays;
}

// The profile key of the displays, in registration order, into the reply from +8 (ends by byte 263).
ULONG ulDALBuildProfileKey(DAL_INSTANCE* inst, ULONG displays, bool extended, PVOID reply) {
  char* key = static_cast<char*>(reply) + kKeyAt;
  ULONG n = 0, named = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    if (!(displays & (1u << i)) || !pDALDisplay(inst, i)) continue;
    ++named;
    char slot[kSlotChars];
    ProfileSlot(inst, i, slot);
    for (char ch : slot)
      if (ch && ch != ' ' && kKeyAt + n < kKeyEnd) key[n++] = ch;
  }
  if (extended && named > 1 && inst->ulEnabledViews == 2 && kKeyAt + n < kKeyEnd) key[n++] = '1';
  key[n] = 0;
  return n;
}

}  // namespace

extern "C" {

ULONG ulDALControllerOptionWord(const DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= DAL_MAX_CONTROLLERS) return 0;
  const DAL_CONTROLLER& ctl = inst->aControllers[c];
  const GCO_INTERFACE* gco = ctl.pInterface;
  if (!gco || !(ctl.ulFlags & DAL_CONTROLLER_ACTIVE) || !(ctl.ulFlags & DAL_CONTROLLER_EXPANSION) ||
      !(gco->aulControllerCaps[c] & DAL_CONTROLLER_CAP_EXPANSION))
    return 0;
  // Bit 1: one of the controller's displays that offers expansion has it on. A flat panel offering it counts
  // as a built-in panel does: the settings request and the selection description share this word, and the
  // offer bit itself already limits it to the displays that can expand.
  ULONG word = 0x1;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    if ((ctl.ulDisplayMask & (1u << i)) && d.pInterface && (d.pInterface->ulOptionCaps & GDO_OPTCAP_EXPANSION) &&
        (d.ulOptions & DAL_OPTION_EXPANSION))
      word |= 0x2;
  }
  return word;
}

// Both views' settings (208 bytes): the request's view's 80-byte record at +48, the other's at +128. A
// staged view reports its staged part, option words and mode (state 2); a view with controllers assigned
// its current-entry part, its mode in use and its controllers' option words (state 0); another state 1.
constexpr ULONG kControllerSettingsBytes = 208, kSettingsRecord[DAL_MAX_VIEWS] = {48, 128};
static_assert(sizeof(DAL_MODE) == 20 && kSettingsRecord[1] + 60 + sizeof(DAL_MODE) <= kControllerSettingsBytes);
ULONG ulDALGetControllerSettings(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG,
                                 PULONG) {
  auto* out = static_cast<UCHAR*>(reply);
  std::memset(out, 0, kControllerSettingsBytes);
  ConfigPutWord(reply, 0, kControllerSettingsBytes);
  const ULONG count = ConfigControllers(inst);
  for (ULONG k = 0; k < DAL_MAX_VIEWS; ++k) {
    const ULONG view = k == 0 ? request->ulView : 1 - request->ulView;
    const DAL_VIEW& v = inst->aViews[view];
    const ULONG at = kSettingsRecord[k];
    const UCHAR* part = nullptr;
    const DAL_MODE* mode = nullptr;
    ULONG state = 1, options[DAL_MAX_CONTROLLERS] = {};
    if (v.ulFlags & DAL_VIEW_STAGED) {
      state = 2;
      part = v.aucStaged;
      mode = &v.StagedMode;
      for (ULONG c = 0; c < count; ++c) options[c] = v.aulStagedOptions[c];
    } else if (v.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) {
      state = 0;
      part = inst->aucCurrentMapEntry + 3 * view;
      mode = &v.ModeInUse;
      for (ULONG c = 0; c < count; ++c)
        if (part[0] & (1u << c)) options[c] = ulDALControllerOptionWord(inst, c);
    }
    ConfigPutWord(reply, at + 4, state);
    if (!part) continue;
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) ConfigPutWord(reply, at + 8 + 4 * c, options[c]);
    for (ULONG b = 0; b < 3; ++b) ConfigPutWord(reply, at + 48 + 4 * b, part[b]);
    std::memcpy(out + at + 60, mode, sizeof *mode);
  }
  return DAL_RESULT_OK;
}

ULONG ulDALSetDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  const auto* config = reinterpret_cast<const UCHAR*>(request + 1);
  ParsedView views[DAL_MAX_VIEWS] = {};
  vDALParseDisplayConfig(inst, request->ulView, config, views);
  bool staged = false, same = true;
  for (ULONG v = 0; v < ConfigControllers(inst); ++v) {
    staged = staged || (inst->aViews[v].ulFlags & DAL_VIEW_STAGED);
    same = same && PartIsCurrent(inst, v, views[v]) && bDALControllerOptionState(inst, views[v]);
  }
  if (!staged && same) return DAL_RESULT_OK;
  if (!bDALCheckDisplayConfig(inst, views)) return DAL_RESULT_BAD_PARAMETER;
  vDALDropStagedSelections(inst);
  vDALStageDisplayConfig(inst, views);
  DAL_EVENT_RECORD record{};
  record.ulEvent = DALEVENT_DISPLAY_CHANGE_DONE;
  vMPNotifyDisplayEvent(inst->pvMiniport, &record);
  return DAL_RESULT_OK;
}

// Reply (100): +8 the displays the indexed controller would take next to D (+16) on the other controller;
// from +12 the display masks of every combination of the other connected types it could drive, at most 22.
constexpr ULONG kDisplayConfigBytes = 100, kDisplayConfigMasks = (kDisplayConfigBytes - 12) / 4;
ULONG ulDALGetDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG replyLength,
                            PULONG) {
  const ULONG c = request->ulIndex, count = ConfigControllers(inst);
  if (c >= count) return DAL_RESULT_BAD_INDEX;
  if (!reply || replyLength < kDisplayConfigBytes) return DAL_RESULT_OUTPUT_TOO_SMALL;
  const ULONG given = ulDALPayloadWord(request, 0);
  const ULONG other = count > 1 ? 1 - c : DAL_MAX_CONTROLLERS;
  std::memset(reply, 0, kDisplayConfigBytes);
  ConfigPutWord(reply, 0, kDisplayConfigBytes);
  const ULONG registered = ConfigRegistered(inst);
  if (given & ~registered) return DAL_RESULT_BAD_PARAMETER;
  const ULONG givenTypes = ulDALDisplayTypesOfMask(inst, given, 0) & DAL_DISPLAY_TYPES;
  const ULONG connected = inst->ulConnected & registered;

  ULONG onOther = 0, onThis = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    const UCHAR* part = inst->aucCurrentMapEntry + 3 * v;
    if (other < DAL_MAX_CONTROLLERS && (part[0] & (1u << other))) onOther |= part[1 + other];
    if (part[0] & (1u << c)) onThis |= part[1 + c];
  }
  ULONG next = 0;
  if (given == onOther) {
    next = onThis;
  } else {
    for (ULONG p = 0; p < DAL_MAX_DISPLAYS && !next; ++p) {
      const ULONG type = inst->aulPrioritySequence[p];
      if (!type) continue;
      const ULONG index = ulDALFindDisplayByType(inst, type);
      if (index == DAL_NO_DISPLAY || index >= DAL_MAX_DISPLAYS) continue;
      const ULONG bit = 1u << index;
      if ((connected & bit) && !(given & bit) && bDALCheckDisplaysOnController(inst, c, givenTypes, 0, type))
        next = bit;
    }
  }
  ConfigPutWord(reply, 8, next);

  // The candidate types in priority order; each non-empty subset that the pair accepts.
  const ULONG candidates = (ulDALDisplayTypesOfMask(inst, connected, 0) & DAL_DISPLAY_TYPES) & ~givenTypes;
  ULONG listed[7], n = 0;
  for (ULONG p = 0; p < DAL_MAX_DISPLAYS && n < 7; ++p) {
    const ULONG type = inst->aulPrioritySequence[p];
    if ((type & candidates) && type && !(type & (type - 1))) {
      bool seen = false;
      for (ULONG i = 0; i < n; ++i) seen = seen || listed[i] == type;
      if (!seen) listed[n++] = type;
    }
  }
  ULONG written = 0;
  for (ULONG counter = 1; counter < (1u << n) && written < kDisplayConfigMasks; ++counter) {
    ULONG subset = 0;
    for (ULONG i = 0; i < n; ++i)
      if (counter & (1u << i)) subset |= listed[i];
    const ULONG mask = ulDALTypesToDisplayMask(inst, subset);
    if (!mask) continue;
    ULONG masks[DAL_MAX_CONTROLLERS] = {};
    masks[c] = mask;
    if (other < DAL_MAX_CONTROLLERS) masks[other] = given;
    else if (given) continue;
    if (bDALValidateControllerDisplays(inst, masks)) ConfigPutWord(reply, 12 + 4 * written++, mask);
  }
  return DAL_RESULT_OK;
}

// The modes a proposed arrangement allows the request's view. Payload (42 bytes from +16): +4 flags, two
// 7-byte view parts at +8 and +15 (+4 controller mask, +5 and +6 the controllers' display masks), the
// other view's mode at +24 (u16 width, height, bits per pixel, refresh). Reply: +4 the number of modes,
// +12 the view's mode (in use, or the default for the part's displays), modes of 16 bytes from +28.
constexpr ULONG kValidatePayload = 42, kValidatePart[2] = {8, 15}, kValidateOtherMode = 24;
constexpr ULONG kValidateHead = 28, kValidateEntry = 16;
constexpr ULONG kValidateTurnedA = 0x4, kValidateTurnedB = 0x8;
static_assert(kValidateTurnedA << 5 == DAL_LIST_SEARCH_SAME_MODE && kValidateTurnedB << 5 == DAL_LIST_SEARCH_NONE);

// The other view's mode on its part's controllers, searched exactly with its displays and passed by the
// combination check with both controllers' bandwidth: FALSE when it does not fit, else the mode a
// controller of that view takes.
bool bDALOtherViewModeFits(DAL_INSTANCE* inst, const UCHAR* part, const DAL_MODE& mode, DAL_MODE* taken) {
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, given[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  ULONG first = DAL_MAX_CONTROLLERS;
  for (ULONG c = 0; c < ConfigControllers(inst); ++c) {
    if (!(part[4] & (1u << c)) || !part[5 + c]) continue;
    requested[c] = mode;
    masks[c] = part[5 + c];
    types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
    if (first == DAL_MAX_CONTROLLERS) first = c;
  }
  if (first == DAL_MAX_CONTROLLERS || !mode.ulWidth || !mode.ulHeight) return false;
  if (!bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, DAL_SEARCH_EXACT)) return false;
  *taken = chosen[first];
  return true;
}
void PutShort(PVOID reply, ULONG offset, ULONG value) {
  const auto v = static_cast<USHORT>(value);
  std::memcpy(static_cast<UCHAR*>(reply) + offset, &v, sizeof v);
}
ULONG Short(const UCHAR* p, ULONG offset) {
  USHORT v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
void PutModeShorts(PVOID reply, ULONG at, const DAL_MODE& m, ULONG first) {
  const ULONG words[6] = {first, m.ulWidth, m.ulHeight, m.ulBitsPerPixel, m.ulRefreshRate, 0};
  for (ULONG i = 0; i < 6; ++i) PutShort(reply, at + 2 * i, words[i]);
}

ULONG ulDALValidateDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                                 ULONG replyLength, PULONG) {
  if (inputLength < sizeof(DAL_REQUEST) + kValidatePayload) return DAL_RESULT_INPUT_TOO_SMALL;
  UCHAR payload[kValidatePayload];
  std::memcpy(payload, request + 1, sizeof payload);
  const ULONG count = ConfigControllers(inst), view = request->ulView, registered = ConfigRegistered(inst);
  const UCHAR* parts[2] = {payload + kValidatePart[0], payload + kValidatePart[1]};
  if (count == 2 && view == 1) std::swap(parts[0], parts[1]);
  const UCHAR* mine = parts[0];
  const UCHAR* other = parts[1];
  ULONG displays = 0, otherDisplays = 0;
  for (ULONG c = 0; c < count; ++c) {
    if (mine[4] & (1u << c)) displays |= mine[5 + c];
    if (other[4] & (1u << c)) otherDisplays |= other[5 + c];
  }
  if (!displays || (displays & ~registered) || (otherDisplays & ~registered)) return DAL_RESULT_BAD_PARAMETER;
  const ULONG types = ulDALDisplayTypesOfMask(inst, displays, 0) & DAL_DISPLAY_TYPES;

  std::memset(reply, 0, kValidateHead);
  const DAL_VIEW& v = inst->aViews[view];
  DAL_MODE shown = v.ModeInUse;
  if (!(v.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)) ulDALGetDefaultMode(inst, types, &shown);
  PutModeShorts(reply, 12, shown, 0);

  const ULONG flags = ConfigWord(payload, 4);
  DAL_LISTING_CONTEXT ctx{};
  ctx.ulView = view;
  ctx.ulControllerMask = mine[4] & ((1u << count) - 1);
  // Both parts' displays, as a view's list holds both views' (the other's count only with its mode).
  for (ULONG c = 0; c < count; ++c) {
    if (ctx.ulControllerMask & (1u << c)) ctx.aulDisplayMasks[c] = mine[5 + c];
    if (other[4] & (1u << c)) ctx.aulDisplayMasks[c] |= other[5 + c];
  }
  // The parts describe a proposed arrangement: the mode the view runs in the present one is judged like
  // any other entry, or the tool would be offered a mode the proposal cannot show.
  ctx.ulFlags = DAL_LIST_FULL_SEARCH | DAL_LIST_NOT_IN_USE | (types ? DAL_LIST_HAS_DISPLAYS : 0) |
                ((flags & 0x1) ? DAL_LIST_SPLIT_WIDTH : 0) | ((flags & 0x2) ? DAL_LIST_SPLIT_HEIGHT : 0);
  // A turned view (flags 0x4, 0x8) chooses the full search's flags by its pair of bits (0x4: the same
  // size and depth on every controller; 0x8: the search may fall back); an upright one keeps to the
  // table's entries, and on two controllers to the requested size and refresh.
  if (flags & (kValidateTurnedA | kValidateTurnedB))
    ctx.ulFlags |= ((flags & kValidateTurnedA) ? DAL_LIST_SEARCH_SAME_MODE : 0) |
                   ((flags & kValidateTurnedB) ? DAL_LIST_SEARCH_NONE : 0);
  else
    ctx.ulFlags |= DAL_LIST_SEARCH_SAME_RATE;
  if (otherDisplays) {
    const DAL_MODE otherMode{0, Short(payload, kValidateOtherMode), Short(payload, kValidateOtherMode + 2),
                             Short(payload, kValidateOtherMode + 4), Short(payload, kValidateOtherMode + 6)};
    if (bDALOtherViewModeFits(inst, other, otherMode, &ctx.OtherMode)) ctx.ulFlags |= DAL_LIST_OTHER_IN_USE;
  }
  const ULONG room = (replyLength - kValidateHead) / kValidateEntry;
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  ULONG written = 0;
  for (ULONG n = inst->ulModeCount; n-- > 0 && written < room;) {
    ctx.ulEntry = n;
    if (!bDALIsEntryListedForView(inst, &ctx)) continue;
    const DAL_MODE& m = table[n].Mode;
    PutModeShorts(reply, kValidateHead + kValidateEntry * written++, m, (m.ulFlags & DALMODE_LARGE_DESKTOP) ? 1 : 0);
  }
  if (written < room) std::memset(static_cast<UCHAR*>(reply) + kValidateHead + kValidateEntry * written, 0, kValidateEntry);
  ConfigPutWord(reply, 4, written);
  return DAL_RESULT_OK;
}

// A description of the displays a selection kind would drive (+20 flags, +24 kind, +28 display mask):
// each view's controllers, displays, refresh rates and modes, the profile key, the option words.
ULONG ulDALQuerySelection(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG flags = ulDALPayloadWord(request, 1), kind = ulDALPayloadWord(request, 2);
  const ULONG count = ConfigControllers(inst);
  DAL_OBJECT_MAP_ENTRY entry = {};
  ULONG displays = 0;
  if (kind == 1) {
    displays = (flags & 0x1) ? ulDALDetectDisplays(inst) : inst->ulConnected;
    if (!(flags & 0x4)) displays |= inst->ulSelected;
    std::memcpy(entry, inst->aucCurrentMapEntry, sizeof entry);
  } else if (kind == 2) {
    displays = inst->ulSelected;
    std::memcpy(entry, inst->aucCurrentMapEntry, sizeof entry);
  } else if (kind == 3) {
    displays = ulDALPayloadWord(request, 3);
    if (bDALDisplayMaskValid(inst, displays)) {
      const ULONG types = ulDALDisplayTypesOfMask(inst, displays, 0) & DAL_DISPLAY_TYPES;
      vDALGetObjectMapEntry(inst, entry, types, 2, (flags & 0x2) ? 1 : inst->ulEnabledViews);
    }
  } else {
    return DAL_RESULT_BAD_PARAMETER;
  }
  const bool marker = (kind != 3 || !(flags & 0x2)) && bDALRule(inst, DALRULE_ADDEXTDESKTOPTOPROFILEKEY);
  if (!bDALDisplayMaskValid(inst, displays)) return DAL_RESULT_NOT_READY;

  UCHAR description[DAL_MAX_VIEWS][kDescriptionBytes] = {};
  ULONG named = 0;
  for (ULONG v = 0; v < count; ++v) vDALDescribeSelection(inst, entry, v, description[v], &named);
  if (!(flags & 0x4) && (named & ~displays)) return DAL_RESULT_NOT_READY;

  std::memset(reply, 0, kSelectionBytes);
  ConfigPutWord(reply, 0, kSelectionBytes);
  ConfigPutWord(reply, 264, 152);
  auto* out = static_cast<UCHAR*>(reply);
  for (ULONG v = 0; v < count; ++v) {
    const ULONG at = kDescriptionsAt + kDescriptionBytes * v;
    std::memcpy(out + at, description[v], at + kDescriptionBytes <= kSelectionBytes ? kDescriptionBytes : kSelectionBytes - at);
  }
  for (ULONG v = 0; v < count; ++v) {
    if ((inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) && !entry[3 * v] && kind != 3) {
      ConfigPutWord(reply, 4, 1);
      return DAL_RESULT_OK;
    }
  }
  if (!ulDALBuildProfileKey(inst, kind == 1 ? displays : named, marker, reply))
    return kind == 3 ? DAL_RESULT_BAD_PARAMETER : DAL_RESULT_NOT_READY;
  for (ULONG c = 0; c < count; ++c) {
    const ULONG word = ulDALControllerOptionWord(inst, c);
    if (!word) continue;
    for (ULONG v = 0; v < count; ++v)
      if (entry[3 * v] & (1u << c)) ConfigPutWord(reply, kDescriptionsAt + kDescriptionBytes * v + 60 + 4 * c, word);
  }
  return DAL_RESULT_OK;
}

}  // extern "C"
