// Where the mode table's modes come from: the registry mode lists and resolution bounds, the modes the
// controller and display objects offer, the monitors' detailed timings, the large-desktop doubles and
// the desktop, view-only and customized lists; the table build in that order; the layer's options.
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_private.h"
#include "dal_seams.h"
#include "dal_set_mode.h"
#include "dal_gamma.h"

namespace {

constexpr ULONG kMaxEnumSteps = 4096;  // bound on one controller's mode walk
constexpr ULONG kDisplayListModes = 30;
constexpr ULONG kListEdidTimings = 10;
constexpr ULONG kDepths[] = {8, 16, 24, 32};
// The most a stored customized list may occupy; it is both the read buffer's size and the limit on
// the returned length.
constexpr ULONG kCustomBytes = DAL_CUSTOM_MODES * sizeof(DAL_CUSTOM_MODE);

// Cross-multiplied in 64 bits, so there is neither rounding nor overflow. 1920 x 1200 gives 5760
// against 4800 and is wide; 1280 x 1024 gives 3840 against 4096 and is not.
bool WiderThanFourByThree(const DAL_MODE& m) {
  return static_cast<ULONGLONG>(m.ulWidth) * 3 > static_cast<ULONGLONG>(m.ulHeight) * 4;
}
// Needs an exact ratio: 1400 x 1050 passes with 4200 on both sides, while 1280 x 1024 fails
// although it is not wide either.
bool ListFourByThree(const DAL_MODE& m) {
  return static_cast<ULONGLONG>(m.ulWidth) * 3 == static_cast<ULONGLONG>(m.ulHeight) * 4;
}

// Built from single bytes, so the source needs no alignment: the bytes 00 04 give 0x0400, which is
// 1024.
USHORT LittleEndian16(const UCHAR* b) { return static_cast<USHORT>(b[0] | b[1] << 8); }

// One list entry in the part's form.
DAL_LIST_MODE DecodeEntry(const UCHAR* bytes, ULONG form) {
  if (form == DAL_LIST_FORM_BCD) {
    DAL_MODE m{};
    vDALDecodeBcdMode(reinterpret_cast<const DAL_BCD_MODE*>(bytes), &m);
    return DAL_LIST_MODE{static_cast<USHORT>(m.ulWidth), static_cast<USHORT>(m.ulHeight),
                         static_cast<USHORT>(m.ulBitsPerPixel), static_cast<USHORT>(m.ulRefreshRate)};
  }
  // A plain entry is four 16-bit values in the order width, height, depth, refresh.
  return DAL_LIST_MODE{LittleEndian16(bytes), LittleEndian16(bytes + 2), LittleEndian16(bytes + 4),
                       LittleEndian16(bytes + 6)};
}

// Answers true when at least one controller newly took the mode. The per-controller results also
// go back to the caller, which uses them to decide on doubled modes and dynamic records.
bool AddMode(DAL_INSTANCE* inst, const DAL_MODE& mode, GCO_CRTC_TIMING* timing, ULONG results[DAL_MAX_CONTROLLERS]) {
  DAL_MODE copy = mode;
  // A display's own mode (listed by its object, from its EDID) is not crowded out by the controllers' list;
  // an entry given up for a mode that no controller takes comes back.
  DAL_MODE_ENTRY removed{};
  // Room is made only for a mode with a definite depth. What was given up is remembered in
  // removed, whose width stays 0 if nothing was.
  if (mode.ulBitsPerPixel) bDALMakeRoomForMode(inst, &copy, &removed);
  vDALAddModeForValidatingControllers(inst, &copy, timing, results);
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
    if (results[c] == DAL_ADD_ADDED) return true;
  ULONG at = 0;
  // The sacrificed entry returns only if it is not in the table now. The failed search supplies
  // the insertion index, and the whole saved entry is then written over the new one, because
  // inserting takes only the mode and would lose the entry's display masks.
  if (removed.Mode.ulWidth && !bDALFindMode(inst, &removed.Mode, &at) && bDALInsertModeAt(inst, &removed.Mode, at))
    pDALModeTable(inst)[at] = removed;
  return false;
}

// Adds the mode at each depth the iterator gives; answers how many adds were new for some controller.
ULONG AddEachDepth(DAL_INSTANCE* inst, const DAL_MODE& mode, GCO_CRTC_TIMING* timing) {
  // Works on a copy because the depth iterator rewrites the depth. A mode with its own depth is
  // tried once, one with depth 0 at each of the four depths, so the count can reach 4 for one
  // mode.
  DAL_MODE m = mode;
  ULONG cursor = 0, added = 0;
  while (bDALNextModeDepth(&cursor, &m)) {
    ULONG results[DAL_MAX_CONTROLLERS];
    if (AddMode(inst, m, timing, results)) added++;
  }
  return added;
}

// The test for an object pointer matters because callers use pInterface straight after this.
bool RegisteredDisplay(const DAL_INSTANCE* inst, ULONG display) {
  return display < inst->ulDisplayCount && display < DAL_MAX_DISPLAYS && inst->aDisplays[display].pInterface;
}

// Reads a list the table build keeps only while it runs.
void ReadList(DAL_INSTANCE* inst, PCSTR name, DAL_MODE_LIST* list) {
  vDALReadModeList(inst, name, DAL_MODE_LIST_ENTRIES, list);
}

// Adds every entry of a registry list at each depth with the flags; each entry sets the state bits.
ULONG AddListModes(DAL_INSTANCE* inst, PCSTR name, ULONG flags, ULONG state) {
  DAL_MODE_LIST list;
  ReadList(inst, name, &list);
  ULONG cursor = 0, added = 0;
  DAL_MODE m{};
  // The list reader rewrites the whole mode on each pass, flags included, so the flags have to be
  // set inside the loop. The state bits follow from the entry being listed, not from a controller
  // accepting it.
  while (bDALNextListMode(&m, &list, &cursor)) {
    m.ulFlags = flags;
    inst->ulStateFlags |= state;
    added += AddEachDepth(inst, m, nullptr);
  }
  return added;
}

// The dynamic records of a mode, by width, height and refresh.
ULONG FindDynamic(DAL_INSTANCE* inst, const DAL_MODE& m) {
  // The cursor already points past the record just returned, hence the minus one.
  // DAL_DYNAMIC_MODES, one past the last valid index, means not found.
  ULONG cursor = 0;
  while (const DAL_DYNAMIC_MODE* r = pDALNextDynamicMode(inst, &cursor))
    if (r->ulWidth == m.ulWidth && r->ulHeight == m.ulHeight && r->ulRefresh == m.ulRefreshRate) return cursor - 1;
  return DAL_DYNAMIC_MODES;
}

// Gives one holder (view, controller) to the record of the mode and takes it from every other record;
// records left without any holder are deleted.
DAL_DYNAMIC_MODE* SetHolder(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG bit, ULONG held,
                            ULONG DAL_DYNAMIC_MODE::*mask) {
  // A null mode, or one without a record, leaves no target: the holder is then simply released
  // from every record and the answer is null.
  ULONG target = mode ? FindDynamic(inst, *mode) : DAL_DYNAMIC_MODES;
  if (target < DAL_DYNAMIC_MODES) {
    inst->aDynamicModes[target].ulHolders |= held;
    inst->aDynamicModes[target].*mask |= bit;
  }
  for (ULONG i = 0; i < inst->ulDynamicModeCount && i < DAL_DYNAMIC_MODES;) {
    DAL_DYNAMIC_MODE& r = inst->aDynamicModes[i];
    if (i != target) {
      r.*mask &= ~bit;
      // The holder class goes only when its last bit has gone; another view or controller in the
      // same mask keeps the record alive.
      if (!(r.*mask)) r.ulHolders &= ~held;
      if (!r.ulHolders) {
        const ULONG last = inst->ulDynamicModeCount - 1;
        if (bDALDeleteDynamicMode(inst, i)) {
          // Deleting fills the gap with the last record. With five records, the target at 4 and
          // record 1 deleted, the target now sits at 1; without this the function would answer an
          // emptied place and the sweep would strip the real target.
          if (target == last) target = i;  // the last record moved into the freed place
          continue;                        // look at the record that moved here
        }
      }
    }
    ++i;
  }
  return target < DAL_DYNAMIC_MODES ? &inst->aDynamicModes[target] : nullptr;
}

}  // namespace

extern "C" {

// ---- registry mode lists ----
ULONG ulDALReadModeListPart(ULONG part, PVOID miniport, PCSTR name, PVOID buffer, PULONG length, PULONG form) {
  // Tries the BCD-named value first and the plain name second, and reports through form which one
  // was found. On entry length is the buffer's room, on success the bytes read. On failure it is
  // 0, and form is left as it was.
  if (!name || !buffer || !length || part >= DAL_LIST_PARTS) return 0;
  const ULONG room = *length;
  const PCSTR tails[2] = {"BCD", ""};
  const ULONG forms[2] = {DAL_LIST_FORM_BCD, DAL_LIST_FORM_PLAIN};
  for (ULONG f = 0; f < 2; ++f) {
    char base[DAL_VALUE_NAME_CHARS], full[DAL_VALUE_NAME_CHARS];
    if (!bDALBuildName(base, sizeof base, name, tails[f], nullptr)) continue;
    // Part 0 lives under the name itself; later parts get a name made from the part number.
    const bool named = part == 0 ? bDALBuildName(full, sizeof full, base, nullptr, nullptr) != FALSE
                                 : bDALBuildPartName(full, sizeof full, base, part) != FALSE;
    if (!named) continue;
    // Reset for each attempt, since the read overwrites it and a failed first try must not shrink
    // the room for the second.
    ULONG got = room;
    if (bMPReadRegistryValue(miniport, full, buffer, &got) && got <= room) {
      *length = got;
      if (form) *form = forms[f];
      return 1;
    }
  }
  std::memset(buffer, 0, room);  // a value too long for the buffer leaves nothing behind
  *length = 0;
  return 0;
}

void vDALReadModeList(DAL_INSTANCE* inst, PCSTR name, ULONG capacity, DAL_MODE_LIST* list) {
  if (!list) return;
  // Cleared before the other arguments are checked, so a caller that passes a null instance or
  // name still gets a valid empty list.
  std::memset(list, 0, sizeof *list);
  list->ulCapacity = capacity < DAL_MODE_LIST_ENTRIES ? capacity : DAL_MODE_LIST_ENTRIES;
  if (!inst || !name) return;
  for (ULONG part = 0; part < DAL_LIST_PARTS; ++part) {
    UCHAR buffer[DAL_LIST_PART_BYTES];
    ULONG length = sizeof buffer, form = 0;
    // A missing part is skipped rather than taken as the end, so gaps in the numbering lose
    // nothing after them.
    if (!ulDALReadModeListPart(part, inst->pvMiniport, name, buffer, &length, &form)) continue;
    // The division drops an incomplete entry at the end of the value, and entries beyond the
    // capacity are ignored.
    for (ULONG e = 0; e < length / sizeof(DAL_BCD_MODE) && list->ulCount < list->ulCapacity; ++e) {
      const DAL_LIST_MODE m = DecodeEntry(buffer + e * sizeof(DAL_BCD_MODE), form);
      // All-zero entries are padding. An entry with only some zeros is kept, since zero depth or
      // refresh has a meaning to later steps.
      if (!m.usWidth && !m.usHeight && !m.usBitsPerPixel && !m.usRefresh) continue;
      list->aModes[list->ulCount++] = m;
    }
  }
}

// Start with a cursor of 0 and pass the same one each time. On success the whole mode is
// overwritten and its flags are 0; at the end the mode keeps its previous contents.
BOOL bDALNextListMode(DAL_MODE* mode, const DAL_MODE_LIST* list, PULONG cursor) {
  if (!mode || !list || !cursor) return FALSE;
  const ULONG count = list->ulCount < DAL_MODE_LIST_ENTRIES ? list->ulCount : DAL_MODE_LIST_ENTRIES;
  if (*cursor >= count) return FALSE;
  const DAL_LIST_MODE& e = list->aModes[(*cursor)++];
  *mode = DAL_MODE{0, e.usWidth, e.usHeight, e.usBitsPerPixel, e.usRefresh};
  return TRUE;
}

BOOL bDALModeInList(const DAL_MODE* mode, const DAL_MODE_LIST* list) {
  ULONG cursor = 0;
  DAL_MODE entry{};
  // The list entry goes in as the first argument and the mode under test as the second; the two
  // roles are not interchangeable in a wildcard match.
  while (bDALNextListMode(&entry, list, &cursor))
    if (bDALModeMatchesWildcard(&entry, mode)) return TRUE;
  return FALSE;
}

// ---- resolution bounds ----
ULONG ulDALCountLargePanels(DAL_INSTANCE* inst) {
  // Counts flat panels of the two DFP types with a valid EDID that are recognised by their
  // identity or have a detailed timing of at least 1920 x 2400. The result picks the resolution
  // bounds and can admit the large-desktop list.
  if (!inst) return 0;
  ULONG n = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    if (!(ulDALDisplayType(&d) & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) || !(d.ulFlags & DAL_DISPLAY_F_EDID_VALID))
      continue;
    // The identity is checked first, so the timings are read only when it does not settle the
    // matter.
    bool large = bDALDisplayHasLargePanelIds(inst, i) != FALSE;
    DAL_MODE modes[kListEdidTimings] = {};
    if (!large && bDALDisplayEdidDetailedTimings(inst, i, nullptr, modes, kListEdidTimings)) {
      // Unfilled places stay zero and cannot pass the size test, so the whole array can be scanned
      // without a count.
      for (const DAL_MODE& m : modes)
        if (m.ulWidth >= 1920 && m.ulHeight >= 2400) large = true;
    }
    if (large) n++;
  }
  return n;
}

// Both bounds start at zero, which means unlimited, and each is read on its own: one missing value
// does not disturb the other.
void vDALReadResolutionBounds(DAL_INSTANCE* inst, DAL_MODE* minimum, DAL_MODE* maximum) {
  if (!inst || !minimum || !maximum) return;
  *minimum = DAL_MODE{};
  *maximum = DAL_MODE{};
  PCSTR minName = "DALOPTION_MinResBCD", maxName = "DALOPTION_MaxResBCD";
  if (bDALRule(inst, DALRULE_LARGEPANELSUPPORT)) {
    const ULONG n = ulDALCountLargePanels(inst);
    const bool large = (inst->AdapterInfo.ulFlags & MP_ADAPTER_INFO_MEMORY_256MB) != 0;
    // One large panel, or two without the 256 MB flag, changes only the minimum. Two with the flag
    // change both bounds. No large panel, or three and more, keeps the ordinary names.
    if (n == 1 || (n == 2 && !large)) {
      minName = "DALOPTION_MinRes2BCD";
    } else if (n == 2) {
      minName = "DALOPTION_MinRes2BCD";
      maxName = "DALOPTION_MaxRes2BCD";
    }
  }
  // A bound whose value is missing or of another length constrains nothing.
  DAL_BCD_MODE bcd{};
  if (bDALReadExact(inst, minName, &bcd, sizeof bcd)) vDALDecodeBcdMode(&bcd, minimum);
  if (bDALReadExact(inst, maxName, &bcd, sizeof bcd)) vDALDecodeBcdMode(&bcd, maximum);
}

BOOL bDALModeWithinBounds(const DAL_MODE* mode, const DAL_MODE* minimum, const DAL_MODE* maximum) {
  if (!mode || !minimum || !maximum) return FALSE;
  const ULONG m[4] = {mode->ulWidth, mode->ulHeight, mode->ulBitsPerPixel, mode->ulRefreshRate};
  const ULONG lo[4] = {minimum->ulWidth, minimum->ulHeight, minimum->ulBitsPerPixel, minimum->ulRefreshRate};
  const ULONG hi[4] = {maximum->ulWidth, maximum->ulHeight, maximum->ulBitsPerPixel, maximum->ulRefreshRate};
  // Each component is checked separately and a zero bound is skipped. With a maximum of 1600 x
  // 1200 and no depth or rate, 1920 x 1080 fails on width alone, while 1280 x 1024 passes at any
  // depth and rate.
  for (int i = 0; i < 4; ++i)
    if ((lo[i] && lo[i] > m[i]) || (hi[i] && hi[i] < m[i])) return FALSE;
  return TRUE;
}

// Iterates over the depths to try for one mode. The cursor must start at 0: it then serves as an
// index into kDepths, or becomes 0x100 once a mode that brought its own depth has been handed out.
BOOL bDALNextModeDepth(PULONG cursor, DAL_MODE* mode) {
  if (!cursor || !mode) return FALSE;
  // The cursor test keeps the two cases apart. After the first step of a depth-0 mode the depth is
  // 8, but the cursor is already 1, so that 8 is not mistaken for a given depth.
  if (*cursor == 0 && mode->ulBitsPerPixel) {
    *cursor = 0x100;  // the given depth, once
    return TRUE;
  }
  // Must come before the end-of-array test, which would also match 0x100 and wipe the caller's own
  // depth.
  if (*cursor >= 0x100) return FALSE;
  if (*cursor >= sizeof kDepths / sizeof kDepths[0]) {
    // After 8, 16, 24 and 32 the depth goes back to 0, so the same mode can be walked again with a
    // fresh cursor.
    mode->ulBitsPerPixel = 0;
    return FALSE;
  }
  mode->ulBitsPerPixel = kDepths[(*cursor)++];
  return TRUE;
}

// ---- sources ----
void vDALAddControllerModes(DAL_INSTANCE* inst, const DAL_MODE* minimum, const DAL_MODE* maximum) {
  if (!inst || !minimum || !maximum) return;
  // A controller offers more modes than the table holds (every size at up to 16 rates and 3 depths), and
  // its walk runs from the smallest size up: walked once, the rates of the small sizes would fill the
  // table before the large sizes came. The walk is made once per band of rates instead, the common
  // rates first, so that every size the controllers offer is in the table at those rates; the rarer
  // rates fill what room is left, the lower before the higher.
  for (const DAL_RATE_BAND& band : kDALControllerWalkBands) {
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      const DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (!ctl.pInterface->EnumModes) continue;
      // A walk that never ends is cut off: an object's list is far shorter.
      for (ULONG step = 0; step < kMaxEnumSteps; ++step) {
        DAL_MODE m{};
        // The last argument is 0 for the first step and 1 for the following ones, so each band
        // starts the object's walk afresh.
        if (!ctl.pInterface->EnumModes(ctl.pvPrivate, &m, c, step == 0 ? 0 : 1)) break;
        // Both ends of a band are inclusive; a mode outside it is passed over, not taken as the
        // end of the walk.
        if (m.ulRefreshRate < band.ulLowest || m.ulRefreshRate > band.ulHighest) continue;
        // A mode the controller marks as non-standard needs an entry in the non-standard list, so
        // that list has to be read before this runs.
        if ((m.ulFlags & DALMODE_NON_STANDARD) && !bDALModeInList(&m, &inst->NonStandardModes)) continue;
        if (!bDALModeWithinBounds(&m, minimum, maximum)) continue;
        ulDALAddModeForController(inst, &m, nullptr, c, nullptr, DAL_ADD_CHECK_RESTRICTED);
      }
    }
  }
}

void vDALAddDisplayListedModes(DAL_INSTANCE* inst) {
  if (!inst) return;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    if (!(gdo->ulCapsB & GDO_B_MODE_LIST) || !gdo->GetModeList) continue;
    DAL_MODE modes[kDisplayListModes] = {};
    ULONG n = gdo->GetModeList(d.pvPrivate, modes, kDisplayListModes);
    // The object may report more modes than were asked for; only the places in the array may be
    // read.
    if (n > kDisplayListModes) n = kDisplayListModes;
    for (ULONG k = 0; k < n; ++k) {
      DAL_MODE m = modes[k];
      // A zero size marks the end of the list, whatever count was reported.
      if (!m.ulWidth || !m.ulHeight) break;
      // The panel's half-height double-scan rows have no meaning here; of the object's own flag bits
      // only interlacing is kept.
      if ((m.ulFlags & 0x40) && (m.ulWidth == 320 || m.ulWidth == 400)) continue;
      m.ulFlags &= DALMODE_INTERLACED;
      if (!(gdo->ulCapsB & GDO_B_MODE_TIMING) || !gdo->GetModeTiming) continue;
      GCO_CRTC_TIMING timing{};
      // Without a timing from the display object the mode is not added: these modes go in with
      // that timing.
      if (!gdo->GetModeTiming(d.pvPrivate, &m, &timing, 0, 0)) continue;
      // Set after the timing call, so the object sees the mode without the layer's own marks.
      m.ulFlags |= DALMODE_DISPLAY_LISTED | DALMODE_NON_STANDARD;
      if (!ListFourByThree(m)) m.ulFlags |= DALMODE_KEEP_FALLBACK;
      if (bDALRule(inst, DALRULE_WADSUPPORT) && WiderThanFourByThree(m)) m.ulFlags |= DALMODE_WIDE_ASPECT;
      if (m.ulRefreshRate != 60) m.ulFlags |= DALMODE_DISPLAY_REFRESH;
      ULONG cursor = 0;
      DAL_MODE depth = m;
      while (bDALNextModeDepth(&cursor, &depth)) {
        ULONG results[DAL_MAX_CONTROLLERS];
        AddMode(inst, depth, &timing, results);
        // Only controller 0's answer decides on doubling: anything but a refusal will do. CV
        // displays and sizes below 640 x 480 get no doubled modes.
        if (!(gdo->ulDisplayType & DAL_DISPLAY_CV) && results[0] != DAL_ADD_REFUSED && depth.ulWidth >= 640 &&
            depth.ulHeight >= 480)
          vDALAddDoubledModes(inst, &depth);
      }
    }
  }
}

// Adds a listed non-standard mode only where some display has a timing override that fits it. The
// answer counts successful adds over displays and depths, so one entry can contribute several.
ULONG ulDALAddNonStandardModes(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  ULONG added = 0, cursor = 0;
  DAL_MODE m{};
  while (bDALNextListMode(&m, &inst->NonStandardModes, &cursor)) {
    if (!ListFourByThree(m)) m.ulFlags |= DALMODE_KEEP_FALLBACK;
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
      // The display's override for this entry: its value, read as the mode checks and timings read it
      // (both CRTs and both flat panels have one), when its timing is this entry's mode.
      const ULONG kind = ulDALTimingOverrideKind(ulDALDisplayType(&inst->aDisplays[i]));
      USHORT parsed[16];
      // A display type without an override kind, or an override that cannot be read, passes to the
      // next display.
      if (!kind || !bDALReadTimingOverride(inst, kind, i, parsed)) continue;
      GCO_CRTC_TIMING timing{};
      // The sixteen parsed words are laid over the timing structure as they stand, so this depends
      // on their order matching its fields and on the structure being no larger than the array.
      std::memcpy(&timing, parsed, sizeof timing);
      // An entry of refresh 0 stands for every refresh: the override serves it at the rate it shows.
      DAL_MODE wanted = m;
      const ULONGLONG frame = ULONGLONG{timing.usHTotal} * timing.usVTotal;
      // The clock is scaled by 10000 and divided by the pixels per frame, with half a frame added
      // to round to nearest. A clock of 10800 with totals of 1688 x 1066 gives 108000000 /
      // 1799408, so 60 Hz. A zero total skips the division and leaves the rate at 0.
      if (!wanted.ulRefreshRate && frame)
        wanted.ulRefreshRate = static_cast<ULONG>((ULONGLONG{timing.usPixelClock} * 10000 + frame / 2) / frame);
      // Tested after the rate is filled in, so an entry without a refresh is compared at the
      // override's own rate.
      if (!bDALTimingOverrideFitsMode(&timing, &wanted)) continue;
      DAL_MODE flagged = wanted;
      flagged.ulFlags |= DALMODE_KEEP_FALLBACK | DALMODE_NON_STANDARD;
      added += AddEachDepth(inst, flagged, &timing);
    }
  }
  return added;
}

// Adds the detailed timings of one display's EDID as modes, provided the rule allows native modes
// and the EDID is valid. With dynamic mode support on, each one may also get a record that ties it
// to this display.
void vDALAddDisplayEdidModes(DAL_INSTANCE* inst, ULONG display) {
  if (!inst || !RegisteredDisplay(inst, display) || !bDALRule(inst, DALRULE_ADDNATIVEMODESTOMODETABLE)) return;
  const DAL_DISPLAY& d = inst->aDisplays[display];
  if (!(d.ulFlags & DAL_DISPLAY_F_EDID_VALID)) return;
  GCO_CRTC_TIMING timings[kListEdidTimings] = {};
  DAL_MODE modes[kListEdidTimings] = {};
  if (!bDALDisplayEdidDetailedTimings(inst, display, timings, modes, kListEdidTimings)) return;
  // The type must be exactly DFP for the filter to run; a failed filter adds nothing from this
  // EDID.
  if (bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING) && ulDALDisplayType(&d) == DAL_DISPLAY_DFP &&
      !bDALFilterModesByDisplayTiming(inst, display, timings, modes, kListEdidTimings))
    return;
  DAL_MODE minimum{}, maximum{};
  const bool bounded = bDALRule(inst, DALRULE_RESTRICTDTMODESWITHMINMAXBCD);
  if (bounded) vDALReadResolutionBounds(inst, &minimum, &maximum);
  // The bounds come into force only with a minimum width; a maximum on its own does not switch
  // them on.
  const bool apply = bounded && minimum.ulWidth != 0;
  for (ULONG k = 0; k < kListEdidTimings; ++k) {
    DAL_MODE m = modes[k];
    if (!m.ulWidth || !m.ulHeight) continue;
    if (apply) {
      // The size and refresh are checked here, the depth during the depth walk.
      DAL_MODE lo = minimum, hi = maximum, size = m;
      // A depth of 0 in the bounds constrains nothing, so clearing it limits this test to size and
      // refresh.
      lo.ulBitsPerPixel = hi.ulBitsPerPixel = size.ulBitsPerPixel = 0;
      if (!bDALModeWithinBounds(&size, &lo, &hi)) continue;
    }
    if (!ListFourByThree(m)) m.ulFlags |= DALMODE_KEEP_FALLBACK;
    if (bDALRule(inst, DALRULE_WADSUPPORT) && WiderThanFourByThree(m))
      m.ulFlags |= DALMODE_WIDE_ASPECT | DALMODE_KEEP_FALLBACK | DALMODE_NON_STANDARD;
    // The interlaced mark comes from the timing itself, and is set before the depth walk so that
    // each depth carries it.
    if (timings[k].usFlags & GCO_TIMING_INTERLACED) m.ulFlags |= DALMODE_INTERLACED;
    ULONG cursor = 0;
    DAL_MODE depth = m;
    while (bDALNextModeDepth(&cursor, &depth)) {
      // Skips one depth and goes on with the next: a minimum of 16 bits drops 8 but keeps 16, 24
      // and 32.
      if (apply && ((minimum.ulBitsPerPixel && depth.ulBitsPerPixel < minimum.ulBitsPerPixel) ||
                    (maximum.ulBitsPerPixel && depth.ulBitsPerPixel > maximum.ulBitsPerPixel)))
        continue;
      ULONG results[DAL_MAX_CONTROLLERS];
      AddMode(inst, depth, &timings[k], results);
      // Has to follow the add, because the results decide whether a new record may be made.
      if (bDALRule(inst, DALRULE_DYNAMICMODESUPPORT)) pDALAddDisplayDynamicMode(inst, &depth, display, results);
      if (results[0] != DAL_ADD_REFUSED && depth.ulWidth > 639 && depth.ulHeight > 479)
        vDALAddDoubledModes(inst, &depth);
    }
  }
}

// Offers a mode's double-width and double-height forms, which span two screens side by side or
// stacked. For 1280 x 1024 these are 2560 x 1024 and 1280 x 2048, each at 60, 75 and 85 Hz
// whatever the source mode's own rate.
void vDALAddDoubledModes(DAL_INSTANCE* inst, const DAL_MODE* mode) {
  if (!inst || !mode || !bDALRule(inst, DALRULE_AUTOGENERATELARGEDESKTOPMODES) ||
      bDALRule(inst, DALRULE_DISABLEPSEUDOLARGEDESKTOP))
    return;
  // Larger values would wrap when doubled in 32 bits; 0x7FFFFFFF still fits, as 0xFFFFFFFE.
  if (mode->ulWidth > 0x7FFFFFFF || mode->ulHeight > 0x7FFFFFFF) return;
  constexpr ULONG kRates[] = {60, 75, 85};
  for (ULONG rate : kRates) {
    const DAL_MODE doubles[2] = {
        {DALMODE_LARGE_DESKTOP, mode->ulWidth * 2, mode->ulHeight, mode->ulBitsPerPixel, rate},
        {DALMODE_LARGE_DESKTOP, mode->ulWidth, mode->ulHeight * 2, mode->ulBitsPerPixel, rate},
    };
    for (const DAL_MODE& m : doubles) {
      ULONG results[DAL_MAX_CONTROLLERS];
      AddMode(inst, m, nullptr, results);
      // The state bit records that controller 0 newly took a doubled mode; a mode merely offered
      // does not set it.
      if (results[0] == DAL_ADD_ADDED) inst->ulStateFlags |= DAL_STATE_LARGE_DESKTOP;
    }
  }
}

void vDALAddLargeDesktopModes(DAL_INSTANCE* inst) {
  if (!inst) return;
  const bool pseudoOff = bDALRule(inst, DALRULE_DISABLEPSEUDOLARGEDESKTOP);
  if (bDALRule(inst, DALRULE_AUTOGENERATELARGEDESKTOPMODES) && !pseudoOff) {
    constexpr ULONG kSizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}, {1600, 1200}};
    for (const auto& size : kSizes) {
      // Depth 0 makes the iterator run through all four depths, so each size leads to 24 attempts:
      // four depths, two shapes and three rates. The 60 here has no effect, as the doubling sets
      // its own rates.
      DAL_MODE m{0, size[0], size[1], 0, 60};
      ULONG cursor = 0;
      while (bDALNextModeDepth(&cursor, &m)) vDALAddDoubledModes(inst, &m);
    }
  }
  // The registry list does not depend on the auto-generate rule. With pseudo large desktops
  // disabled it is still read in one case: large panel support, the 256 MB flag and exactly two
  // large panels.
  const bool listAllowed =
      !pseudoOff || (bDALRule(inst, DALRULE_LARGEPANELSUPPORT) &&
                     (inst->AdapterInfo.ulFlags & MP_ADAPTER_INFO_MEMORY_256MB) && ulDALCountLargePanels(inst) == 2);
  if (!listAllowed) return;
  AddListModes(inst, "DALLargeDesktopModes", DALMODE_LARGE_DESKTOP, DAL_STATE_LARGE_DESKTOP);
}

// These entries carry the flag that turns off the bandwidth check, and set no state bits.
ULONG ulDALAddVirtualDesktopModes(DAL_INSTANCE* inst) {
  return inst ? AddListModes(inst, "DALVirtualDesktopModes", DALMODE_NO_BANDWIDTH_CHECK, 0) : 0;
}

// Marks entries already in the table, so it belongs after the sources whose modes it should cover.
// The answer counts each depth found, so an entry without a depth can count up to four times.
ULONG ulDALMarkViewOnlyModes(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  DAL_MODE_LIST list;
  ReadList(inst, "DALViewOnlyModes", &list);
  ULONG cursor = 0, marked = 0;
  DAL_MODE m{};
  while (bDALNextListMode(&m, &list, &cursor)) {
    ULONG depthCursor = 0;
    DAL_MODE depth = m;
    while (bDALNextModeDepth(&depthCursor, &depth)) {
      if (bDALIsModeInTable(inst, &depth)) marked++;
      vDALSetModeEntryBits(inst, &depth, DAL_ENTRY_VIEW_ONLY, TRUE);
    }
  }
  return marked;
}

// Loads a display type's stored list into the display. On any FALSE the list already in memory
// stays as it was, since it is replaced only after the value has been read and counted.
BOOL bDALReadCustomizedModes(DAL_INSTANCE* inst, ULONG display) {
  if (!inst || !RegisteredDisplay(inst, display)) return FALSE;
  DAL_DISPLAY& d = inst->aDisplays[display];
  if (!(d.pInterface->ulOptionCaps & GDO_OPTCAP_CUSTOM_MODES)) return FALSE;
  char name[DAL_VALUE_NAME_CHARS];
  if (!bDALBuildTypeValueName(ulDALDisplayType(&d), name, sizeof name, "CustomizedModes")) return FALSE;
  DAL_CUSTOM_MODE modes[DAL_CUSTOM_MODES] = {};
  ULONG length = kCustomBytes;
  if (!bMPReadRegistryValue(inst->pvMiniport, name, modes, &length) || length > kCustomBytes) return FALSE;
  ULONG count = 0;
  // Counts whole entries only and stops at the first with a zero size or a zero usA or usB;
  // anything stored behind such an entry is lost to the list.
  while (count < DAL_CUSTOM_MODES && (count + 1) * sizeof(DAL_CUSTOM_MODE) <= length) {
    const DAL_CUSTOM_MODE& e = modes[count];
    if (!e.usWidth || !e.usHeight || !e.usA || !e.usB) break;
    count++;
  }
  // Only the counted entries are kept, so the list's empty places read as empty.
  std::memset(d.aCustomModes, 0, sizeof d.aCustomModes);
  std::memcpy(d.aCustomModes, modes, count * sizeof(DAL_CUSTOM_MODE));
  d.ulCustomModeCount = count;
  return TRUE;
}

void vDALAddCustomizedModes(DAL_INSTANCE* inst) {
  if (!inst) return;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    if (!(gdo->ulOptionCaps & GDO_OPTCAP_CUSTOM_MODES)) continue;
    // A list changed since it was last saved is the one in memory: read again, the registry's older list
    // would replace it, and the next save would write that.
    if (!(d.ulFlags & DAL_DISPLAY_F_CUSTOM_CHANGED) && !bDALReadCustomizedModes(inst, i)) continue;
    for (ULONG k = 0; k < d.ulCustomModeCount && k < DAL_CUSTOM_MODES; ++k) {
      // The object's ability does not change from entry to entry, so this leaves the display
      // instead of trying the next one.
      if (!(gdo->ulCapsB & GDO_B_CUSTOM_MODE) || !gdo->IsCustomModeValid) break;
      const DAL_CUSTOM_MODE e = d.aCustomModes[k];
      GDO_CUSTOM_MODE_RECORD record{};
      record.ulWidth = e.usWidth;
      record.ulHeight = e.usHeight;
      record.ulValueA = e.usA;
      record.ulValueB = e.usB;
      record.ulRefreshRate = e.usRefresh;
      // The display object has the final say on each stored entry; a refusal drops that entry
      // only.
      if (!gdo->IsCustomModeValid(d.pvPrivate, &record)) continue;
      DAL_MODE m{DALMODE_KEEP_FALLBACK, e.usWidth, e.usHeight, 0, e.usRefresh};
      ULONG cursor = 0;
      while (bDALNextModeDepth(&cursor, &m)) {
        GCO_CRTC_TIMING timing{};
        // A copy is passed because the call takes a writable mode, while m must keep its depth and
        // flags for the iterator and the add. No timing at one depth does not stop the others.
        DAL_MODE asked = m;
        if (!bDALGetCenteredDisplayTiming(inst, i, &asked, &timing)) continue;
        ULONG results[DAL_MAX_CONTROLLERS];
        AddMode(inst, m, &timing, results);
      }
    }
  }
}

// Rebuilds the table from nothing. The order matters: earlier sources claim the limited room
// first, and later steps use the lists and entries that earlier ones have left.
void vDALBuildModeTable(DAL_INSTANCE* inst) {
  if (!pDALModeTable(inst)) return;
  inst->ulModeCount = 0;
  DAL_MODE minimum{}, maximum{};
  vDALReadResolutionBounds(inst, &minimum, &maximum);
  // Both lists are read before any mode is added, because the controller walk consults them.
  ReadList(inst, "DALRestrictedModes", &inst->RestrictedModes);
  ReadList(inst, "DALNonStandardModes", &inst->NonStandardModes);
  vDALAddControllerModes(inst, &minimum, &maximum);
  vDALAddDisplayListedModes(inst);
  ulDALAddNonStandardModes(inst);
  // With dynamic mode support on, the build leaves EDID modes out, and they enter only through
  // separate calls to vDALAddDisplayEdidModes.
  if (!bDALRule(inst, DALRULE_DYNAMICMODESUPPORT))
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) vDALAddDisplayEdidModes(inst, i);
  vDALAddLargeDesktopModes(inst);
  ulDALAddVirtualDesktopModes(inst);
  // Runs ahead of the customized modes, so entries that first appear with those are not marked by
  // this pass.
  ulDALMarkViewOnlyModes(inst);
  vDALAddCustomizedModes(inst);
}

// ---- options ----
void vDALReadOptions(DAL_INSTANCE* inst) {
  if (!inst) return;
  DAL_OPTIONS& o = inst->Options;
  // Defaults go in first, so each value that is missing or has the wrong length leaves its own
  // default standing.
  o = DAL_OPTIONS{DAL_DEFAULT_OPTIMUM_REFRESH, DAL_DEFAULT_SCREEN_WIDTH_MM, DAL_DEFAULT_SCREEN_HEIGHT_MM, 0, 0};
  ULONG value = 0;
  if (bDALReadExact(inst, "DALOPTION_OPTIMUMFREQUENCY", &value, sizeof value)) o.ulOptimumRefresh = value;
  DAL_BCD_MODE size{};  // width and height only: the first four bytes
  // The value must be exactly four bytes. The rest of the structure stays zero, and only width and
  // height are taken from the decoded mode.
  if (bDALReadExact(inst, "DALDefaultScreenSizeBCD", &size, 4)) {
    DAL_MODE decoded{};
    vDALDecodeBcdMode(&size, &decoded);
    o.ulScreenWidth = decoded.ulWidth;
    o.ulScreenHeight = decoded.ulHeight;
  }
  if (bDALReadExact(inst, "DALOPTION_RETRYDDCWRITETIMES", &value, sizeof value)) o.ulDdcWriteRetries = value;
  DAL_MODE minimum{};
  // Only the existence of a usable minimum mode is kept; the mode itself is discarded.
  o.ulSecondViewMinMode = bDALReadSecondDriverMinMode(inst, &minimum) ? 1 : 0;
}

void vDALMarkInstalled(DAL_INSTANCE* inst) {
  if (!inst || !bDALRule(inst, DALRULE_REGISTRYACCESS)) return;
  ULONG value = 0;
  // An existing flag of the right size is left alone whatever its value, so the write happens only
  // when there is none.
  if (bDALReadExact(inst, "DALInstallFlag", &value, sizeof value)) return;
  value = 1;
  bMPWriteRegistryValue(inst->pvMiniport, "DALInstallFlag", &value, sizeof value);
}

void vDALBroadcastDisplayOption4(DAL_INSTANCE* inst, ULONG on) {
  if (!inst) return;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    if (!(gdo->ulCapsB & GDO_B_DISPLAY_OPTION) || !gdo->SetDisplayOption || !(gdo->ulOptionCaps & GDO_OPTCAP_OPTION4))
      continue;
    // Any nonzero request is sent as 1, so the object sees only 0 or 1.
    gdo->SetDisplayOption(d.pvPrivate, 4, on ? 1 : 0, nullptr);
  }
}

// Settles the refresh of a request in two stages: first the request flags, in the order of the
// tests, then a possible reduction to the rate the controller is already running.
// DAL_REFRESH_REQUEST_NONE is reported only when no request flag is set.
void vDALApplyRefreshRequest(DAL_INSTANCE* inst, ULONG view, DAL_MODE* mode, PULONG flags) {
  if (!inst || !mode) return;
  if (mode->ulFlags & DALMODE_REQUEST_60HZ) {
    mode->ulRefreshRate = 60;
  } else if (mode->ulFlags & DALMODE_REQUEST_OPTIMUM_REFRESH) {
    mode->ulRefreshRate = inst->Options.ulOptimumRefresh;
  } else if (mode->ulFlags & DALMODE_REQUEST_OPTIMUM_IF_ZERO) {
    if (mode->ulRefreshRate == 0) mode->ulRefreshRate = inst->Options.ulOptimumRefresh;
  } else if (flags) {
    *flags |= DAL_REFRESH_REQUEST_NONE;
  }
  if (!bDALRule(inst, DALRULE_APPLYPREVIOUSREFRESHRATE) || view >= DAL_MAX_VIEWS ||
      !(inst->ulStateFlags & (DAL_STATE_RESUME_REDETECT | DAL_STATE_DISPLAY_CHECK)))
    return;
  const ULONG mask = inst->aulViewControllers[view];
  // The running rate is well defined only for a view on exactly one controller; with none or
  // several the request stands.
  if (__builtin_popcount(mask) != 1) return;
  const ULONG c = static_cast<ULONG>(__builtin_ctz(mask));
  if (c >= inst->ulControllerCount) return;
  const DAL_CONTROLLER& ctl = inst->aControllers[c];
  // The rate is only ever lowered, and only for a controller that is on with a programmed display.
  // A request for 85 with 60 running becomes 60; a request for 60 with 75 running stays 60.
  if ((ctl.ulDisplayMask & ctl.ulProgrammedDisplayMask) && !(ctl.ulFlags & DAL_CONTROLLER_OFF) &&
      ctl.CurrentMode.ulRefreshRate < mode->ulRefreshRate)
    mode->ulRefreshRate = ctl.CurrentMode.ulRefreshRate;
}

BOOL bDALIsLargeDesktopEntry(DAL_INSTANCE* inst, const DAL_MODE* mode, PULONG orientation) {
  ULONG index = 0;
  if (!bDALFindMode(inst, mode, &index)) return FALSE;
  // The large-desktop flag is read from the table's entry, not from the caller's mode, which may
  // not carry it.
  const DAL_MODE& m = pDALModeTable(inst)[index].Mode;
  if (!(m.ulFlags & DALMODE_LARGE_DESKTOP)) return FALSE;
  // 1 means stacked, 0 side by side: 1280 x 2048 gives 1 and 2560 x 1024 gives 0.
  if (orientation) *orientation = m.ulHeight > m.ulWidth ? 1 : 0;
  return TRUE;
}

// Finds the physical size a view can count on: the smallest display on each controller, then a
// combination over the view's controllers. The configured default size replaces every size that
// cannot be learned.
BOOL bDALGetViewDisplayLimits(PVOID instance, ULONG view, const DAL_MODE* mode, PULONG width, PULONG height) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || !width || !height) return FALSE;
  const ULONG defaultW = inst->Options.ulScreenWidth, defaultH = inst->Options.ulScreenHeight;
  ULONG sizes[DAL_MAX_CONTROLLERS][2] = {};
  ULONG n = 0;
  const ULONG mask = view < DAL_MAX_VIEWS ? inst->aulViewControllers[view] : 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    if (!(mask & (1u << c))) continue;
    ULONG w = 0, h = 0;
    bool any = false;
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
      if (!(inst->aControllers[c].ulDisplayMask & (1u << i))) continue;
      ULONG dw = 0, dh = 0;
      if (!bDALGetDisplayImageSize(inst, i, &dw, &dh)) {
        dw = defaultW;
        dh = defaultH;
      }
      // Width and height are minimised separately, so the result may belong to no single display:
      // 340 x 270 and 320 x 300 give 320 x 270. The first display is taken as it is, since w and h
      // start at 0.
      w = any && w < dw ? w : dw;
      h = any && h < dh ? h : dh;
      any = true;
    }
    if (!any) {
      w = defaultW;
      h = defaultH;
    }
    sizes[n][0] = w;
    sizes[n][1] = h;
    n++;
  }
  if (n == 0) {
    *width = defaultW;
    *height = defaultH;
  } else if (n == 1) {
    *width = sizes[0][0];
    *height = sizes[0][1];
  } else {
    // From here two controllers are combined; only the first two sizes collected are used.
    const ULONG minW = sizes[0][0] < sizes[1][0] ? sizes[0][0] : sizes[1][0];
    const ULONG minH = sizes[0][1] < sizes[1][1] ? sizes[0][1] : sizes[1][1];
    ULONG tall = 0;
    // A large desktop adds the sizes along the direction it spans. For 340 x 270 and 400 x 300,
    // side by side gives 740 x 270 and stacked 340 x 570. Any other mode, or none, gives 340 x
    // 270.
    if (mode && bDALIsLargeDesktopEntry(inst, mode, &tall)) {
      *width = tall ? minW : sizes[0][0] + sizes[1][0];
      *height = tall ? sizes[0][1] + sizes[1][1] : minH;
    } else {
      *width = minW;
      *height = minH;
    }
  }
  return TRUE;
}

// ---- dynamic modes ----
DAL_DYNAMIC_MODE* pDALNextDynamicMode(DAL_INSTANCE* inst, PULONG cursor) {
  // Hands out a pointer into the array itself. Removing a record moves the last one, so such a
  // pointer should not be kept across a removal.
  if (!inst || !cursor || *cursor >= inst->ulDynamicModeCount || *cursor >= DAL_DYNAMIC_MODES) return nullptr;
  return &inst->aDynamicModes[(*cursor)++];
}

void vDALRemoveDynamicRecord(DAL_INSTANCE* inst, ULONG index) {
  if (!inst || index >= inst->ulDynamicModeCount || index >= DAL_DYNAMIC_MODES) return;
  const ULONG last = inst->ulDynamicModeCount - 1;
  // Keeps the array dense by moving the last record into the gap, which changes the order. When
  // index is the last record it is copied onto itself and then cleared.
  inst->aDynamicModes[index] = inst->aDynamicModes[last];
  inst->aDynamicModes[last] = DAL_DYNAMIC_MODE{};
  inst->ulDynamicModeCount = last;
}

BOOL bDALDeleteDynamicMode(DAL_INSTANCE* inst, ULONG index) {
  if (!inst || index >= inst->ulDynamicModeCount || index >= DAL_DYNAMIC_MODES) return FALSE;
  const DAL_DYNAMIC_MODE r = inst->aDynamicModes[index];
  // A record that still has a holder is refused, so callers drop their holder bits first.
  if (r.ulHolders) return FALSE;
  if (DAL_MODE_ENTRY* table = pDALModeTable(inst)) {
    for (ULONG i = 0; i < inst->ulModeCount;) {
      const DAL_MODE& m = table[i].Mode;
      // Descending order: past the record's size every entry is smaller.
      if (m.ulWidth < r.ulWidth || (m.ulWidth == r.ulWidth && m.ulHeight < r.ulHeight)) break;
      // Depth is not compared, so every depth of the mode leaves the table. After a deletion the
      // next entry has moved to index i, so i stays put.
      if (m.ulWidth == r.ulWidth && m.ulHeight == r.ulHeight && m.ulRefreshRate == r.ulRefresh &&
          bDALDeleteModeAt(inst, i))
        continue;
      ++i;
    }
  }
  vDALRemoveDynamicRecord(inst, index);
  return TRUE;
}

DAL_DYNAMIC_MODE* pDALFindOrAddDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* mode, const ULONG* results) {
  if (!inst || !mode || !results) return nullptr;
  const ULONG found = FindDynamic(inst, *mode);
  // An existing record is returned whatever the results say; they matter only for making a new
  // one.
  if (found < DAL_DYNAMIC_MODES) return &inst->aDynamicModes[found];
  // A new record requires that every controller newly added the mode. If one reports anything
  // else, for instance because the mode was there before, it stays an ordinary entry that dynamic
  // deletion cannot touch.
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (results[c] != DAL_ADD_ADDED) return nullptr;
  if (inst->ulDynamicModeCount >= DAL_DYNAMIC_MODES || !bDALRule(inst, DALRULE_DYNAMICMODESUPPORT) ||
      !bDALRule(inst, DALRULE_DELETEDYNAMICMODES))
    return nullptr;
  DAL_DYNAMIC_MODE& r = inst->aDynamicModes[inst->ulDynamicModeCount++];
  // The record starts without holders, so the caller has to set one: the next sweep in SetHolder
  // or vDALDropDisplayDynamicModes deletes records that have none.
  r = DAL_DYNAMIC_MODE{mode->ulWidth, mode->ulHeight, mode->ulRefreshRate, 0, 0, 0, 0};
  return &r;
}

DAL_DYNAMIC_MODE* pDALAddDisplayDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG display,
                                            const ULONG* results) {
  if (!inst || display >= DAL_MAX_DISPLAYS) return nullptr;
  DAL_DYNAMIC_MODE* r = pDALFindOrAddDynamicMode(inst, mode, results);
  if (!r) return nullptr;
  // Class bit and display bit are set together, since deletion looks only at ulHolders and the
  // display mask decides when the class bit is dropped.
  r->ulHolders |= DAL_DYNAMIC_HELD_BY_DISPLAYS;
  r->ulDisplayMask |= 1u << display;
  return r;
}

// Moves the controller's hold to the record of this mode. Modes that only this controller was
// holding leave the table on the way; a null mode just releases the hold.
DAL_DYNAMIC_MODE* pDALSetControllerDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG controller) {
  if (!inst || controller >= DAL_MAX_CONTROLLERS) return nullptr;
  return SetHolder(inst, mode, 1u << controller, DAL_DYNAMIC_HELD_BY_CONTROLLERS, &DAL_DYNAMIC_MODE::ulControllerMask);
}

// The same move for a view, which works on its own mask, so view and controller holds on one
// record do not disturb each other.
DAL_DYNAMIC_MODE* pDALSetViewDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* mode, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS) return nullptr;
  return SetHolder(inst, mode, 1u << view, DAL_DYNAMIC_HELD_BY_VIEWS, &DAL_DYNAMIC_MODE::ulViewMask);
}

// Releases the display's hold on every record. Modes with no other display, controller or view
// behind them are deleted from the table too, while one still in use by a view survives.
void vDALDropDisplayDynamicModes(DAL_INSTANCE* inst, ULONG display) {
  if (!inst || display >= DAL_MAX_DISPLAYS) return;
  const ULONG bit = 1u << display;
  for (ULONG i = 0; i < inst->ulDynamicModeCount && i < DAL_DYNAMIC_MODES;) {
    DAL_DYNAMIC_MODE& r = inst->aDynamicModes[i];
    r.ulDisplayMask &= ~bit;
    if (!r.ulDisplayMask) r.ulHolders &= ~DAL_DYNAMIC_HELD_BY_DISPLAYS;
    // After a deletion another record may occupy index i, so it is examined before moving on.
    if (!r.ulHolders && bDALDeleteDynamicMode(inst, i)) continue;
    ++i;
  }
}

}  // extern "C"
