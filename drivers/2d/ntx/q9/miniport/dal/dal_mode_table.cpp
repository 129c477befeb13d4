// The mode table: 640 entries in the row-10 block, strictly descending by (width, height, depth, refresh);
// finding, inserting and deleting entries, the one insertion path with its memory, bandwidth and
// restricted-mode checks, the operating system's mode list, the standard, HDTV and half-size searches,
// the detailed-timing override cache and a display's custom-mode list.
#include <cstring>

#include "dal_modes.h"
#include "dal_private.h"
#include "dal_seams.h"

namespace {

// A 4:3 mode (width x 3 = height x 4), computed without overflow.
bool FourByThree(const DAL_MODE& m) {
  return static_cast<ULONGLONG>(m.ulWidth) * 3 == static_cast<ULONGLONG>(m.ulHeight) * 4;
}

// -1, 0, 1 as a compares with b field by field (width, height, depth, refresh).
int Compare(const DAL_MODE& a, const DAL_MODE& b) {
  const ULONG ka[4] = {a.ulWidth, a.ulHeight, a.ulBitsPerPixel, a.ulRefreshRate};
  const ULONG kb[4] = {b.ulWidth, b.ulHeight, b.ulBitsPerPixel, b.ulRefreshRate};
  for (int i = 0; i < 4; ++i)
    if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
  return 0;
}

ULONG Count(const DAL_INSTANCE* inst) {
  return inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
}

bool DisplayRegistered(const DAL_INSTANCE* inst, ULONG display) {
  return display < inst->ulDisplayCount && display < DAL_MAX_DISPLAYS && inst->aDisplays[display].pInterface;
}

// The display's bit in the entry's mask of its controller, or in both masks without a controller.
bool EntryValidForDisplay(const DAL_INSTANCE* inst, const DAL_MODE_ENTRY& e, ULONG display) {
  const ULONG bit = 1u << display;
  const LONG c = inst->aDisplays[display].lController;
  if (c >= 0 && c < static_cast<LONG>(DAL_MAX_CONTROLLERS)) return (e.aulDisplayMask[c] & bit) != 0;
  return (e.aulDisplayMask[0] & bit) && (e.aulDisplayMask[1] & bit);
}

void FillModeInformation(const DAL_MODE_ENTRY& e, ULONG index, VIDEO_MODE_INFORMATION* out) {
  std::memset(out, 0, sizeof *out);
  const DAL_MODE& m = e.Mode;
  out->Length = sizeof *out;
  out->ModeIndex = index;
  out->VisScreenWidth = m.ulWidth;
  out->VisScreenHeight = m.ulHeight;
  out->ScreenStride = 0;
  out->NumberOfPlanes = 1;
  out->BitsPerPlane = m.ulBitsPerPixel;
  out->Frequency = m.ulRefreshRate;
  out->XMillimeter = 320;
  out->YMillimeter = 240;
  struct Masks {
    ULONG bits[3];
    ULONG masks[3];
  };
  Masks masks{};
  switch (m.ulBitsPerPixel) {
    case 8: masks = {{6, 6, 6}, {0, 0, 0}}; break;
    case 15: masks = {{5, 5, 5}, {0x7C00, 0x03E0, 0x001F}}; break;
    case 16: masks = {{5, 6, 5}, {0xF800, 0x07E0, 0x001F}}; break;
    case 24:
    case 32: masks = {{8, 8, 8}, {0xFF0000, 0x00FF00, 0x0000FF}}; break;
    default: return;  // only the fields up to the physical size describe another depth
  }
  out->NumberRedBits = masks.bits[0];
  out->NumberGreenBits = masks.bits[1];
  out->NumberBlueBits = masks.bits[2];
  out->RedMask = masks.masks[0];
  out->GreenMask = masks.masks[1];
  out->BlueMask = masks.masks[2];
  out->AttributeFlags = VIDEO_MODE_COLOR | VIDEO_MODE_GRAPHICS;
  if (m.ulBitsPerPixel <= 8) out->AttributeFlags |= VIDEO_MODE_PALETTE_DRIVEN | VIDEO_MODE_MANAGED_PALETTE;
  if (m.ulFlags & DALMODE_INTERLACED) out->AttributeFlags |= VIDEO_MODE_INTERLACED;
  out->VideoMemoryBitmapWidth = m.ulWidth;
  out->VideoMemoryBitmapHeight = m.ulHeight;
  out->DriverSpecificAttributeFlags =
      m.ulFlags & (DALMODE_LARGE_DESKTOP | DALMODE_NO_BANDWIDTH_CHECK | DALMODE_DRIVER_ATTRIBUTE_4000);
}

constexpr ULONG kStandardSizes[][2] = {{640, 480},   {800, 600},   {1024, 768}, {1280, 1024},
                                       {1600, 1200}, {1920, 1440}, {2048, 1536}};

// The first registered display of an override kind, or DAL_NO_DISPLAY.
ULONG FirstDisplayOfOverrideKind(DAL_INSTANCE* inst, ULONG kind) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (ulDALTimingOverrideKind(ulDALDisplayType(&inst->aDisplays[i])) == kind) return i;
  return DAL_NO_DISPLAY;
}

// A mode something runs or is about to run: a view's mode in use, previous or default mode, a controller's
// current mode or the mode a video mode took it from. Its entry is never given up for room.
bool ModeInUse(const DAL_INSTANCE* inst, const DAL_MODE& e) {
  auto same = [&e](const DAL_MODE& m) { return m.ulWidth && Compare(m, e) == 0; };
  for (const DAL_VIEW& v : inst->aViews) {
    const bool withDefault = v.ulDefaultModeValid != DAL_DEFAULT_MODE_NONE && same(v.DefaultMode);
    if (same(v.ModeInUse) || same(v.PreviousMode) || withDefault) return true;
  }
  for (const DAL_CONTROLLER& c : inst->aControllers)
    if (same(c.CurrentMode) || ((c.ulFlags & DAL_CONTROLLER_VIDEO_MODE) && same(c.SavedVideoMode))) return true;
  return false;
}

}  // namespace

extern "C" {

DAL_MODE_ENTRY* pDALModeTable(DAL_INSTANCE* inst) {
  return inst ? static_cast<DAL_MODE_ENTRY*>(inst->pvModeTable) : nullptr;
}

BOOL bDALFindMode(DAL_INSTANCE* inst, const DAL_MODE* mode, PULONG index) {
  ULONG i = 0;
  BOOL found = FALSE;
  if (const DAL_MODE_ENTRY* table = pDALModeTable(inst); table && mode) {
    const ULONG count = Count(inst);
    for (; i < count; ++i) {
      const int c = Compare(table[i].Mode, *mode);
      if (c == 0) {
        found = TRUE;
        break;
      }
      if (c < 0) break;  // the first smaller entry is the insertion point
    }
  }
  if (index) *index = i;
  return found;
}

BOOL bDALIsModeInTable(DAL_INSTANCE* inst, const DAL_MODE* mode) { return bDALFindMode(inst, mode, nullptr); }

BOOL bDALInsertModeAt(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG index) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !mode) return FALSE;
  const ULONG count = Count(inst);
  if (count >= DAL_MODE_TABLE_ENTRIES || index > count) return FALSE;
  std::memmove(&table[index + 1], &table[index], (count - index) * sizeof(DAL_MODE_ENTRY));
  table[index] = DAL_MODE_ENTRY{};
  table[index].Mode = *mode;
  inst->ulModeCount = count + 1;
  return TRUE;
}

BOOL bDALDeleteModeAt(DAL_INSTANCE* inst, ULONG index) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table) return FALSE;
  const ULONG count = Count(inst);
  if (index >= count) return FALSE;
  std::memmove(&table[index], &table[index + 1], (count - index - 1) * sizeof(DAL_MODE_ENTRY));
  table[count - 1] = DAL_MODE_ENTRY{};
  inst->ulModeCount = count - 1;
  return TRUE;
}

BOOL bDALMakeRoomForMode(DAL_INSTANCE* inst, const DAL_MODE* mode, DAL_MODE_ENTRY* removed) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (removed) *removed = DAL_MODE_ENTRY{};
  if (!table || !mode) return FALSE;
  const ULONG count = Count(inst);
  if (count < DAL_MODE_TABLE_ENTRIES) return TRUE;
  ULONG index = 0;
  if (bDALFindMode(inst, mode, &index)) return TRUE;
  // The controllers' own list is longer than the table: what it filled the table with at rates above
  // the common range gives way, highest rate first (of equal rates the smallest mode), then what it
  // filled it with below that range, lowest rate first, so that a display's own mode still finds its
  // place. A mode in use never gives way: a deleted running mode would leave its view's list and fail
  // the current-mode query.
  ULONG victim = count;
  for (ULONG i = 0; i < count; ++i) {
    const DAL_MODE& e = table[i].Mode;
    if (e.ulFlags & (DALMODE_DISPLAY_LISTED | DALMODE_LARGE_DESKTOP) || e.ulRefreshRate <= kDALSpareRefreshAbove ||
        ModeInUse(inst, e))
      continue;
    if (victim == count || e.ulRefreshRate >= table[victim].Mode.ulRefreshRate) victim = i;
  }
  constexpr ULONG kOwnModes = DALMODE_DISPLAY_LISTED | DALMODE_LARGE_DESKTOP | DALMODE_NON_STANDARD;
  const bool above = victim != count;
  for (ULONG i = 0; i < count && !above; ++i) {
    const DAL_MODE& e = table[i].Mode;
    if ((e.ulFlags & kOwnModes) || e.ulRefreshRate >= kDALCommonRefreshFrom || ModeInUse(inst, e)) continue;
    if (victim == count || e.ulRefreshRate <= table[victim].Mode.ulRefreshRate) victim = i;
  }
  if (victim == count) return FALSE;
  const DAL_MODE_ENTRY gone = table[victim];
  if (!bDALDeleteModeAt(inst, victim)) return FALSE;
  if (removed) *removed = gone;
  return TRUE;
}

BOOL bDALModeFitsMemory(const DAL_MODE* mode, ULONG limit) {
  if (!mode) return FALSE;
  const ULONGLONG bytes = static_cast<ULONGLONG>(mode->ulWidth) * mode->ulHeight * (mode->ulBitsPerPixel / 8);
  return bytes <= limit;
}

BOOL bDALModeMatchesWildcard(const DAL_MODE* a, const DAL_MODE* b) {
  if (!a || !b) return FALSE;
  auto match = [](ULONG x, ULONG y) { return x == y || x == 0 || y == 0; };
  return match(a->ulWidth, b->ulWidth) && match(a->ulHeight, b->ulHeight) &&
                 match(a->ulBitsPerPixel, b->ulBitsPerPixel) && match(a->ulRefreshRate, b->ulRefreshRate)
             ? TRUE
             : FALSE;
}

GCO_FIXED DALControllerExtraBandwidth(const DAL_CONTROLLER* ctl, ULONG types, DAL_MODE* mode) {
  using PFN_EXTRA = ULONG (*)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Pair);
  GCO_FIXED extra{};
  if (!ctl || !ctl->pInterface || !(types & DAL_DISPLAY_LCD)) return extra;
  const GCO_INTERFACE* gco = ctl->pInterface;
  if (!(gco->ulCapsS & GCO_S_RESERVED112) || !gco->Reserved112) return extra;
  if (!reinterpret_cast<PFN_EXTRA>(gco->Reserved112)(ctl->pvPrivate, mode, &extra)) extra = GCO_FIXED{};
  return extra;
}

GCO_FIXED DALControllerModeBandwidth(const DAL_CONTROLLER* ctl, ULONG controller, DAL_MODE* mode,
                                     GCO_CRTC_TIMING* timing, BOOL peak) {
  GCO_FIXED value{};
  if (!ctl || !ctl->pInterface) return value;
  const GCO_INTERFACE* gco = ctl->pInterface;
  if (!peak) {
    if (gco->ulCapsH & GCO_H_MODE_BANDWIDTH) {
      if (gco->GetModeBandwidth) gco->GetModeBandwidth(ctl->pvPrivate, mode, timing, &value, controller);
    } else if (gco->GetModeBandwidthLegacy) {
      gco->GetModeBandwidthLegacy(ctl->pvPrivate, mode, &value);
    }
  } else if (gco->ulCapsH & GCO_H_PEAK_BANDWIDTH) {
    if (gco->GetModePeakBandwidth) gco->GetModePeakBandwidth(ctl->pvPrivate, mode, timing, &value, controller);
  } else if ((gco->ulCapsS & GCO_S_PEAK_BANDWIDTH_LEGACY) && gco->GetModePeakBandwidthLegacy) {
    gco->GetModePeakBandwidthLegacy(ctl->pvPrivate, mode, &value);
  }
  return value;
}

BOOL bDALModeFitsControllerBandwidth(DAL_INSTANCE* inst, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing) {
  if (!inst || !mode || controller >= inst->ulControllerCount) return FALSE;
  const DAL_CONTROLLER& ctl = inst->aControllers[controller];
  const GCO_INTERFACE* gco = ctl.pInterface;
  if (mode->ulFlags & (DALMODE_LARGE_DESKTOP | DALMODE_NO_BANDWIDTH_CHECK)) return TRUE;
  if (!(gco->aulControllerCaps[controller] & GCO_CONTROLLER_CAP_BANDWIDTH) || !(gco->ulCapsS & GCO_S_BANDWIDTH))
    return TRUE;
  const GCO_FIXED bandwidth = DALControllerModeBandwidth(&ctl, controller, mode, timing, FALSE);
  const GCO_FIXED peak = DALControllerModeBandwidth(&ctl, controller, mode, timing, TRUE);
  return bGCOCompareBandwidth(gco->FirstAvailable, bandwidth) && bGCOCompareBandwidth(gco->SecondAvailable, peak)
             ? TRUE
             : FALSE;
}

ULONG ulDALAddModeForController(DAL_INSTANCE* inst, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG controller,
                                PULONG indexOut, ULONG options) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !mode || controller >= inst->ulControllerCount) return DAL_ADD_REFUSED;
  // A mode without a size or depth describes nothing the operating system could set.
  if (!mode->ulWidth || !mode->ulHeight || !mode->ulBitsPerPixel) return DAL_ADD_REFUSED;
  if (mode->ulBitsPerPixel == 8 && bDALRule(inst, DALRULE_RESTRICTALL8BPPMODES)) return DAL_ADD_REFUSED;
  if (!bDALModeFitsMemory(mode, inst->ulFrameBufferSize)) return DAL_ADD_REFUSED;
  if (!bDALModeFitsControllerBandwidth(inst, controller, mode, timing)) return DAL_ADD_REFUSED;
  if ((options & DAL_ADD_CHECK_RESTRICTED) && bDALModeInList(mode, &inst->RestrictedModes)) return DAL_ADD_REFUSED;

  const ULONG bit = 1u << controller;
  ULONG index = 0;
  ULONG result = DAL_ADD_REFUSED;
  if (bDALFindMode(inst, mode, &index)) {
    if (table[index].ulControllerMask & bit) result = DAL_ADD_PRESENT;
    if (mode->ulFlags & DALMODE_KEEP_FALLBACK) table[index].Mode.ulFlags &= ~DALMODE_NOT_FALLBACK;
  } else {
    ULONG flags = mode->ulFlags;
    if (mode->ulWidth < 640 || mode->ulHeight < 432) flags |= DALMODE_LOW_RESOLUTION;
    flags |= DALMODE_NOT_FALLBACK;
    const bool common = (mode->ulWidth == 1152 && mode->ulHeight == 864) ||
                        (mode->ulWidth == 1280 && mode->ulHeight == 1024) || FourByThree(*mode);
    if ((mode->ulWidth > 1600 && mode->ulHeight > 1200) || common || (flags & DALMODE_KEEP_FALLBACK))
      flags &= ~DALMODE_NOT_FALLBACK;
    mode->ulFlags = flags;
    if (!bDALInsertModeAt(inst, mode, index)) return DAL_ADD_REFUSED;
    table[index].ulControllerMask = 0;
    result = DAL_ADD_ADDED;
  }
  if (indexOut) *indexOut = index;
  DAL_MODE_ENTRY& e = table[index];
  if (e.ulControllerMask & bit) return result;
  if (e.Mode.ulFlags & DALMODE_LARGE_DESKTOP) {
    if (controller != 0) return result;  // a large desktop belongs to controller 0 alone
    e.ulControllerMask |= 1;
    return DAL_ADD_ADDED;
  }
  e.ulControllerMask |= bit;
  return DAL_ADD_ADDED;
}

void vDALAddModeForValidatingControllers(DAL_INSTANCE* inst, DAL_MODE* mode, GCO_CRTC_TIMING* timing, PULONG results) {
  if (!results) return;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) results[c] = DAL_ADD_REFUSED;
  if (!pDALModeTable(inst) || !mode) return;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    const GCO_INTERFACE* gco = ctl.pInterface;
    if (!(gco->ulCapsH & GCO_H_VALIDATE_MODE) || !gco->ValidateMode) continue;
    if (!mode->ulWidth || !mode->ulHeight || !mode->ulRefreshRate) continue;
    if (!gco->ValidateMode(ctl.pvPrivate, c, mode, timing)) continue;
    ULONG index = 0;
    results[c] = ulDALAddModeForController(inst, mode, timing, c, &index, 0);
    if (results[c] == DAL_ADD_ADDED || (results[c] != DAL_ADD_REFUSED && (mode->ulFlags & DALMODE_LARGE_DESKTOP)))
      pDALModeTable(inst)[index].ulEntryBits |= DAL_ENTRY_VALIDATED;
  }
}

void vDALSetModeEntryBits(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG bits, BOOL set) {
  ULONG index = 0;
  if (!bDALFindMode(inst, mode, &index)) return;
  DAL_MODE_ENTRY& e = pDALModeTable(inst)[index];
  if (set)
    e.ulEntryBits |= bits;
  else
    e.ulEntryBits &= ~bits;
}

ULONG ulDALGetVideoModes(PVOID instance, VIDEO_MODE_INFORMATION* modes, ULONG capacity) {
  DAL_INSTANCE* inst = DALInstance(instance);
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !modes) return 0;
  const ULONG count = Count(inst);
  if (capacity < count) return 0;
  for (ULONG n = 0; n < count; ++n) {
    const ULONG index = count - 1 - n;  // smallest first; the mode number is the table index
    FillModeInformation(table[index], index, &modes[n]);
  }
  return count;
}

BOOL bDALGetCurrentVideoMode(PVOID instance, VIDEO_MODE_INFORMATION* mode, ULONG view) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || !mode || view >= DAL_MAX_VIEWS) return FALSE;
  ULONG index = 0;
  if (!bDALFindMode(inst, &inst->aViews[view].ModeInUse, &index)) return FALSE;
  FillModeInformation(pDALModeTable(inst)[index], index, mode);
  return TRUE;
}

BOOL bDALFindStandardModeForDisplay(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG display, DAL_MODE* found) {
  if (!inst || !mode || !found || !pDALModeTable(inst) || !DisplayRegistered(inst, display)) return FALSE;
  for (const auto& size : kStandardSizes) {
    if (size[0] < mode->ulWidth || size[1] < mode->ulHeight) continue;
    const DAL_MODE candidate{0, size[0], size[1], mode->ulBitsPerPixel, mode->ulRefreshRate};
    ULONG index = 0;
    if (!bDALFindMode(inst, &candidate, &index)) continue;
    const DAL_MODE_ENTRY& e = pDALModeTable(inst)[index];
    if (!EntryValidForDisplay(inst, e, display)) continue;
    *found = e.Mode;
    return TRUE;
  }
  return FALSE;
}

BOOL bDALFindHdtvModeForDisplay(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG display, DAL_MODE* found) {
  if (!inst || !mode || !found || !DisplayRegistered(inst, display)) return FALSE;
  if (mode->ulHeight <= 480) {
    *found = *mode;
    return TRUE;
  }
  DAL_DISPLAY& d = inst->aDisplays[display];
  GDO_INTERFACE* gdo = d.pInterface;
  constexpr ULONG kSizes[][2] = {{1280, 720}, {1920, 1080}};
  constexpr ULONG kRates[][2] = {{60, 0}, {30, DALMODE_INTERLACED}};
  for (const auto& size : kSizes) {
    if (size[0] < mode->ulWidth || size[1] < mode->ulHeight) continue;
    for (const auto& rate : kRates) {
      DAL_MODE candidate{rate[1], size[0], size[1], mode->ulBitsPerPixel, rate[0]};
      if (!bDALIsModeInTable(inst, &candidate)) continue;
      if (!(gdo->ulCapsB & GDO_B_DISPLAY_OPTION) || !gdo->SetDisplayOption) return FALSE;
      if (gdo->SetDisplayOption(d.pvPrivate, GDO_OPTION_MODE, 0, &candidate)) {
        // The candidate the object accepted is given out, not the entry's record: an entry of that size and
        // rate made progressive by another list would give the timing lookup the other scan.
        *found = candidate;
        return TRUE;
      }
    }
  }
  return FALSE;
}

BOOL bDALFindHalfMode(DAL_INSTANCE* inst, DAL_MODE* mode, PULONG axis) {
  if (!mode) return FALSE;
  ULONG a = 0;
  if (mode->ulWidth < mode->ulHeight) {
    mode->ulHeight /= 2;
    a = 1;
  } else {
    mode->ulWidth /= 2;
  }
  if (axis) *axis = a;
  return bDALIsModeInTable(inst, mode);
}

ULONG ulDALTimingOverrideKind(ULONG type) {
  if (type & DAL_DISPLAY_CRT_CLASS) return DAL_DISPLAY_CRT;
  if (type & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) return DAL_DISPLAY_DFP;
  return 0;
}

BOOL bDALGetTimingOverride(DAL_INSTANCE* inst, ULONG kind, ULONG display, const DAL_MODE* mode,
                           GCO_CRTC_TIMING* timing) {
  if (!inst || !mode || !timing) return FALSE;
  const DAL_DISPLAY* d = pDALDisplay(inst, display);
  if (!d || ulDALTimingOverrideKind(ulDALDisplayType(d)) != kind) return FALSE;
  ULONG lookedUp = 0, foundBit = 0;
  UCHAR cacheKind = 0;
  if (kind == DAL_DISPLAY_CRT) {
    lookedUp = DAL_ENTRY_CRT_LOOKED_UP;
    foundBit = DAL_ENTRY_CRT_FOUND;
    cacheKind = DAL_OVERRIDE_CRT;
  } else if (kind == DAL_DISPLAY_DFP) {
    lookedUp = DAL_ENTRY_PANEL_LOOKED_UP;
    foundBit = DAL_ENTRY_PANEL_FOUND;
    cacheKind = DAL_OVERRIDE_PANEL;
  } else {
    return FALSE;
  }
  // Two displays of one kind (a CRT and a second-DAC CRT, a DFP and an external DFP) read values of their
  // own. The cache keeps each override with its display; the entry's two bits, one pair per kind, speak
  // for the first display of the kind only, and another display of the kind looks its own value up.
  const bool bits = display == FirstDisplayOfOverrideKind(inst, kind);
  ULONG index = 0;
  if (!bDALFindMode(inst, mode, &index)) return FALSE;
  DAL_MODE_ENTRY& e = pDALModeTable(inst)[index];
  if (bits) {
    if ((e.ulEntryBits & lookedUp) && !(e.ulEntryBits & foundBit)) return FALSE;  // known to have none
    e.ulEntryBits = (e.ulEntryBits | lookedUp) & ~foundBit;
  }
  const ULONG hit = ulDALFindTimingOverride(inst, kind, display, mode);
  if (hit < DAL_TIMING_OVERRIDES) {
    std::memcpy(timing, inst->aTimingOverrides[hit].ausTiming, sizeof *timing);
    if (bits) e.ulEntryBits |= foundBit;
    return TRUE;
  }
  USHORT parsed[16];
  if (!bDALReadTimingOverride(inst, kind, display, parsed)) return FALSE;
  // The value names no mode: it is the override of the mode its timing shows, and of no other, or every
  // mode asked about would be accepted for the display and set with that one timing.
  GCO_CRTC_TIMING read;
  std::memcpy(&read, parsed, sizeof read);
  if (!bDALTimingOverrideFitsMode(&read, mode)) return FALSE;
  *timing = read;
  if (bDALRule(inst, DALRULE_READDETAILEDTIMINGPERMODE)) return FALSE;
  const ULONG slot = inst->ulTimingOverrideCursor % DAL_TIMING_OVERRIDES;
  inst->ulTimingOverrideCursor = (slot + 1) % DAL_TIMING_OVERRIDES;
  DAL_TIMING_OVERRIDE& o = inst->aTimingOverrides[slot];
  o.ucFlags = cacheKind;
  o.ucDisplay = static_cast<UCHAR>(display);
  o.usWidth = static_cast<USHORT>(mode->ulWidth);
  o.usHeight = static_cast<USHORT>(mode->ulHeight);
  o.usRefresh = static_cast<USHORT>(mode->ulRefreshRate);
  std::memcpy(o.ausTiming, parsed, sizeof o.ausTiming);
  if (bits) e.ulEntryBits |= foundBit;
  return TRUE;
}

BOOL bDALAddDisplayCustomMode(DAL_INSTANCE* inst, const ULONG* values, ULONG display) {
  if (!inst || !values || !DisplayRegistered(inst, display)) return FALSE;
  DAL_DISPLAY& d = inst->aDisplays[display];
  if (!(d.pInterface->ulOptionCaps & GDO_OPTCAP_CUSTOM_MODES) || d.ulCustomModeCount >= DAL_CUSTOM_MODES)
    return FALSE;
  // The list keeps u16 fields and ends at an entry whose first four fields hold a zero: such a mode would
  // be cut down or lost, so it is refused.
  for (ULONG i = 0; i < 5; ++i)
    if (values[i] > 0xFFFF || (i < 4 && values[i] == 0)) return FALSE;
  const DAL_CUSTOM_MODE added{static_cast<USHORT>(values[0]), static_cast<USHORT>(values[1]),
                              static_cast<USHORT>(values[2]), static_cast<USHORT>(values[3]),
                              static_cast<USHORT>(values[4])};
  ULONG at = 0;
  for (; at < DAL_CUSTOM_MODES; ++at) {
    const DAL_CUSTOM_MODE& e = d.aCustomModes[at];
    if (e.usB == 0 || e.usB > added.usB) break;
    if (e.usB == added.usB && e.usWidth >= added.usWidth && e.usHeight >= added.usHeight) break;
  }
  if (at >= DAL_CUSTOM_MODES) return FALSE;
  const DAL_CUSTOM_MODE& there = d.aCustomModes[at];
  if (std::memcmp(&there, &added, sizeof added) == 0) return FALSE;  // duplicate
  std::memmove(&d.aCustomModes[at + 1], &d.aCustomModes[at], (DAL_CUSTOM_MODES - 1 - at) * sizeof(DAL_CUSTOM_MODE));
  d.aCustomModes[at] = added;
  d.ulCustomModeCount++;
  return TRUE;
}

}  // extern "C"
