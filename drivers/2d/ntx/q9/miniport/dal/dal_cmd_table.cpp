// Small routines of the alternate search and the command-table mode set: the controllers' size limits
// on requested modes, the acceptance rule of a timing candidate, the class of a display type, the
// displays an object-map entry gives the enabled views, and unsigned numbers as text.
#include <cstring>

#include "dal_display.h"
#include "dal_set_mode.h"

namespace {

// Entries past the table's fixed size do not exist, so the stored mode count is cut to it. Walks
// here use this as their bound, and an index equal to it means that no entry was found.
ULONG CmdTableCount(const DAL_INSTANCE* inst) {
  return inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
}
// Bounds loops over the per-controller arrays, which have DAL_MAX_CONTROLLERS elements whatever
// count the instance holds.
ULONG Controllers(const DAL_INSTANCE* inst) {
  return inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
}
// True when the entry supports every display of the mask on this controller, not just one of them:
// entry mask 0x5 covers 0x4 but not 0x6. An empty mask is covered by any entry.
bool CmdTableCovers(const DAL_MODE_ENTRY& e, ULONG c, ULONG mask) { return (e.aulDisplayMask[c] & mask) == mask; }
// The controller's expansion flag is passed on with the mask, so the types can depend on the
// controller's state as well as on its displays.
ULONG TypesOf(DAL_INSTANCE* inst, ULONG c, ULONG mask) {
  return ulDALDisplayTypesOfMask(inst, mask, inst->aControllers[c].ulFlags & DAL_CONTROLLER_EXPANSION);
}
// The answer of a walk that met an entry no larger than its start: usable when it reaches the floor in
// width, or else in height.
BOOL AtFloor(const DAL_MODE& m, const ULONG* floor) {
  // One dimension is enough. With a floor of 640x480, 720x400 passes by its width, while 512x384
  // fails both tests.
  return m.ulWidth >= floor[0] || m.ulHeight >= floor[1] ? TRUE : FALSE;
}

}  // namespace

extern "C" {

// Describes every view in one object-map entry, then searches modes for the controllers of the
// other views that hold a staged selection. The given view adds only its masks to that entry.
// Controllers of assigned views without a staged selection are reported at once with their current
// mode. Without any staged view the search is skipped and those reports are the whole answer.
void vDALGetStagedControllerModes(DAL_INSTANCE* inst, ULONG view, const ULONG* masks,
                                  DAL_CONTROLLER_MODE_RESULT* results, PVOID scratch, ULONG searchFlags) {
  // Both outputs are cleared before the arguments are checked, so an early return leaves zeros and
  // no result marked valid.
  if (results) std::memset(results, 0, 2 * sizeof(DAL_CONTROLLER_MODE_RESULT));
  if (scratch) std::memset(scratch, 0, DAL_STAGED_SCRATCH_BYTES);
  if (!inst || !masks || !results || view >= DAL_MAX_VIEWS || inst->ulControllerCount < 2) return;
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, given[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  ULONG searchMasks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  DAL_OBJECT_MAP_ENTRY entry = {};
  ULONG allTypes = 0, viewFlags[DAL_MAX_VIEWS] = {}, stagedControllers = 0;
  bool staged = false;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    if (!masks[c]) continue;
    // An entry has three bytes per view: the controller bits, then one display mask for each of
    // the two controllers. View 1 on controller 0 with mask 0x04 gives entry[3] = 1 and entry[4] =
    // 4.
    entry[3 * view] |= static_cast<UCHAR>(1u << c);
    entry[3 * view + 1 + c] = static_cast<UCHAR>(masks[c]);
    allTypes |= ulDALDisplayTypesOfMask(inst, masks[c], 0);
    viewFlags[view] = DAL_VIEW_ENABLED;
  }
  for (ULONG o = 0; o < DAL_MAX_VIEWS; ++o) {
    if (o == view) continue;
    const DAL_VIEW& ov = inst->aViews[o];
    if (ov.ulFlags & DAL_VIEW_STAGED) {
      staged = true;
      viewFlags[o] = DAL_VIEW_ENABLED;
      for (ULONG j = 0; j < DAL_MAX_CONTROLLERS; ++j) {
        if (!(ov.aucStaged[0] & (1u << j))) continue;
        stagedControllers |= 1u << j;
        // A staged controller gets a requested mode while its given mode stays zero; an assigned
        // controller below gets the reverse. This is how the search tells what to look for from
        // what is already set.
        requested[j] = ov.StagedMode;
        searchMasks[j] = ov.aucStaged[1 + j];
        types[j] = TypesOf(inst, j, searchMasks[j]);
        // Identity, mask and types are filled in now, but ulValid stays 0 until the search
        // succeeds. After a failed search the caller still sees which controllers were staged.
        results[j].ulController = j;
        results[j].ulDisplayMask = searchMasks[j];
        results[j].ulDisplayTypes = types[j];
        entry[3 * o] |= static_cast<UCHAR>(1u << j);
        entry[3 * o + 1 + j] = ov.aucStaged[1 + j];
        allTypes |= types[j];
      }
    } else if (ov.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) {
      // A view with a staged selection is described by it alone: its controllers' present modes would
      // stand as given modes and keep the staged mode from being searched.
      viewFlags[o] = DAL_VIEW_ENABLED;
      for (ULONG j = 0; j < DAL_MAX_CONTROLLERS; ++j) {
        if (!(inst->aulViewControllers[o] & (1u << j))) continue;
        const DAL_CONTROLLER& ctl = inst->aControllers[j];
        const ULONG t = TypesOf(inst, j, ctl.ulDisplayMask);
        // The current mode needs no search, so this result is valid immediately and stays so even
        // when the search for the staged controllers fails.
        results[j] = DAL_CONTROLLER_MODE_RESULT{ctl.CurrentMode, 1, j, ctl.ulDisplayMask, t};
        given[j] = ctl.CurrentMode;
        searchMasks[j] = ctl.ulDisplayMask;
        types[j] = t;
        entry[3 * o] |= static_cast<UCHAR>(1u << j);
        entry[3 * o + 1 + j] = static_cast<UCHAR>(ctl.ulDisplayMask);
        allTypes |= t;
      }
    }
  }
  if (!staged) return;
  bDALValidateObjectMapEntry(inst, entry, allTypes, viewFlags);  // the answer is not used
  const BOOL found = bDALFindControllerModesAlt(inst, requested, given, chosen, searchMasks, types, searchFlags);
  if (scratch) {
    // The scratch receives the given modes first and the chosen modes in the remaining bytes,
    // whether or not the search succeeded. DAL_STAGED_SCRATCH_BYTES must therefore be at least the
    // size of the first array and at most that of both.
    std::memcpy(scratch, given, sizeof given);
    std::memcpy(static_cast<UCHAR*>(scratch) + sizeof given, chosen, DAL_STAGED_SCRATCH_BYTES - sizeof given);
  }
  if (!found) return;
  for (ULONG j = 0; j < DAL_MAX_CONTROLLERS; ++j) {
    // Only staged controllers take a chosen mode; the others keep the current mode stored earlier.
    if (!(stagedControllers & (1u << j))) continue;
    results[j].Mode = chosen[j];
    results[j].ulValid = 1;
  }
}

// Decides whether a view may set the requested mode and prepares the request for the search. The
// table index is written as soon as the lookup has run, so it is set even when a later rule
// refuses the request. The view must be enabled.
BOOL bDALCmdTableLookupRequest(DAL_INSTANCE* inst, ULONG view, DAL_MODE* request, ULONG acceptSizeMatch,
                               PULONG flags, PULONG index) {
  if (!inst || !request || !flags || !index || view >= DAL_MAX_VIEWS) return FALSE;
  DAL_VIEW& v = inst->aViews[view];
  if (!(v.ulFlags & DAL_VIEW_ENABLED)) return FALSE;
  ULONG at = 0;
  bool found = bDALFindMode(inst, request, &at) != FALSE;
  *index = at;
  // Without an exact match the entry where the lookup stopped is still accepted if width, height
  // and depth agree, leaving only a difference in refresh rate or flags. The bound check comes
  // first because a failed lookup may leave an index past the last entry.
  if (!found && acceptSizeMatch && at < CmdTableCount(inst)) {
    const DAL_MODE& e = pDALModeTable(inst)[at].Mode;
    found = e.ulWidth == request->ulWidth && e.ulHeight == request->ulHeight &&
            e.ulBitsPerPixel == request->ulBitsPerPixel;
  }
  if (!found) return FALSE;
  // A view that has no controller and can get none still succeeds, but returns before the
  // default-mode, depth and refresh steps, so request and flags stay as they came.
  if (!inst->aulViewControllers[view] && !bDALAssignFreeController(inst, view)) return TRUE;
  // This must come before the pending test: under the rule the default mode is dropped and cannot
  // hold back other requests.
  if (bDALRule(inst, DALRULE_NOFORCEBOOT)) v.ulDefaultModeValid = DAL_DEFAULT_MODE_NONE;
  // While the default mode is pending, only a request equal to it in size, depth and refresh rate
  // passes, and that request marks it taken. Later requests then go through the ordinary checks
  // below. The matching request itself skips the refresh adjustment.
  if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) {
    const DAL_MODE& d = v.DefaultMode;
    if (request->ulWidth != d.ulWidth || request->ulHeight != d.ulHeight ||
        request->ulBitsPerPixel != d.ulBitsPerPixel || request->ulRefreshRate != d.ulRefreshRate)
      return FALSE;
    v.ulDefaultModeValid = DAL_DEFAULT_MODE_TAKEN;
    return TRUE;
  }
  if (bDALRule(inst, DALRULE_RESTRICT8BPPON2NDDRV) && request->ulBitsPerPixel == 8 && view != 0) return FALSE;
  vDALApplyRefreshRequest(inst, view, request, flags);
  // Either dimension below 640x480 sets the flag, so 720x400 does too. bDALCmdTableFloor reads it
  // and lowers the floor to 320x200; otherwise fallback entries would be measured against 640x480.
  if (request->ulWidth < 640 || request->ulHeight < 480) *flags |= DAL_SEARCH_LOW_FLOOR;
  return TRUE;
}

// Fills one slot per controller: the new request for those in controllerMask, the current mode for
// other active ones, and zeros for the rest. The search thus also sees the modes that must go on
// running beside the new one.
void vDALCmdTableRequestedModes(DAL_INSTANCE* inst, const DAL_MODE* request, PULONG masks, PULONG types,
                                ULONG controllerMask, DAL_MODE* requested) {
  if (!inst || !request || !masks || !types || !requested) return;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    masks[c] = types[c] = 0;
    requested[c] = DAL_MODE{};
    if (c >= Controllers(inst)) continue;
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (controllerMask & (1u << c)) {
      requested[c] = *request;
      if ((request->ulFlags & DALMODE_REQUEST_OPTIMUM_REFRESH) &&
          bDALRule(inst, DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO)) {
        // A request for the optimum refresh is pinned to 60 Hz if any CRT on the controller has no
        // valid EDID. One such display is enough, even when others on the same controller have
        // one.
        for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
          if (!(ctl.ulDisplayMask & (1u << i))) continue;
          const DAL_DISPLAY& d = inst->aDisplays[i];
          const ULONG t = ulDALDisplayType(&d);
          if ((t == DAL_DISPLAY_CRT || t == DAL_DISPLAY_CRT2NDDAC) && !(d.ulFlags & DAL_DISPLAY_F_EDID_VALID))
            requested[c].ulRefreshRate = 60;
        }
      }
    } else if (ctl.ulFlags & DAL_CONTROLLER_ACTIVE) {
      requested[c] = ctl.CurrentMode;
    } else {
      continue;
    }
    masks[c] = ctl.ulDisplayMask;
    types[c] = TypesOf(inst, c, masks[c]);
  }
}

// Fails, with the outputs untouched, unless at least one selected controller has displays.
// minRefresh is handed on to vDALGetControllerMinRefresh, so the caller should fill in its
// defaults beforehand.
BOOL bDALCmdTableFloor(DAL_INSTANCE* inst, const DAL_MODE* requested, ULONG controllerMask, const ULONG* masks,
                       PULONG minRefresh, PULONG floor, ULONG searchFlags) {
  if (!inst || !masks || !minRefresh || !floor) return FALSE;
  bool any = false;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
    if ((controllerMask & (1u << c)) && masks[c]) any = true;
  if (!any) return FALSE;
  const bool low = (searchFlags & DAL_SEARCH_LOW_FLOOR) != 0;
  floor[0] = low ? 320 : 640;
  floor[1] = low ? 200 : 480;
  vDALGetControllerMinRefresh(inst, requested, controllerMask, masks, minRefresh);
  return TRUE;
}

// Looks from start onward for an entry of the same size and depth that covers the displays. The
// walk stops at the first other size, so it relies on entries of one size standing together in the
// table.
BOOL bDALCmdTableSameSizeCandidate(DAL_INSTANCE* inst, ULONG c, ULONG mask, ULONG minRefresh, ULONG start,
                                   PULONG index, BOOL preferHigher) {
  if (!inst || !index || c >= DAL_MAX_CONTROLLERS) return FALSE;
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG count = CmdTableCount(inst);
  *index = start;
  if (!table || start >= count) return FALSE;
  const DAL_MODE s = table[start].Mode;
  ULONG remembered = count;
  ULONG i = start;
  for (; i < count; ++i) {
    const DAL_MODE& e = table[i].Mode;
    if (e.ulWidth != s.ulWidth || e.ulHeight != s.ulHeight) break;
    if (e.ulBitsPerPixel != s.ulBitsPerPixel || !CmdTableCovers(table[i], c, mask)) continue;
    if (preferHigher && e.ulRefreshRate > s.ulRefreshRate) {
      // Only the first higher rate is kept, and the walk goes on in case the starting rate or a
      // lower one follows. From a 60 Hz start that lacks the displays, followed by covering
      // entries at 75 and 85 Hz, the 75 Hz entry is the answer.
      if (remembered == count) remembered = i;
      continue;
    }
    if (preferHigher && remembered != count) {
      *index = remembered;
      return TRUE;
    }
    *index = i;
    // The first covering entry settles the search: if its rate is below the minimum the answer is
    // FALSE, and later entries of this size are not tried.
    return e.ulRefreshRate >= minRefresh ? TRUE : FALSE;
  }
  if (remembered != count) {
    *index = remembered;
    return TRUE;
  }
  *index = i;
  return FALSE;
}

// Looks for another size at the start entry's depth and exactly the refresh rate in key. With
// preferLarger it first walks back toward the table's beginning, then forward; otherwise only
// forward, including the start entry itself. An index equal to the count means nothing was met,
// while a FALSE with a smaller index means the entry met was below the floor.
BOOL bDALCmdTableFallbackCandidate(DAL_INSTANCE* inst, ULONG c, ULONG mask, const ULONG* floor, ULONG start,
                                   PULONG index, ULONG key, BOOL preferLarger) {
  if (!inst || !index || !floor || c >= DAL_MAX_CONTROLLERS) return FALSE;
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG count = CmdTableCount(inst);
  *index = count;
  if (!table || start >= count) return FALSE;
  const DAL_MODE s = table[start].Mode;
  auto eligible = [&](ULONG i) {
    const DAL_MODE& e = table[i].Mode;
    return e.ulBitsPerPixel == s.ulBitsPerPixel && !(e.ulFlags & DALMODE_NOT_FALLBACK) && e.ulRefreshRate == key &&
           CmdTableCovers(table[i], c, mask);
  };
  auto notLarger = [&](const DAL_MODE& e) { return e.ulWidth <= s.ulWidth && e.ulHeight <= s.ulHeight; };
  ULONG forward = start;
  if (preferLarger) {
    // Counting from start + 1 with the decrement in the test visits start down to 0 without the
    // unsigned index wrapping: start 2 gives 2, 1, 0.
    for (ULONG j = start + 1; j-- > 0;) {
      if (!eligible(j)) continue;
      const DAL_MODE& e = table[j].Mode;
      // An entry at least as large in both dimensions is taken without a floor test. One that is
      // larger in one dimension and smaller in the other satisfies neither test and is passed
      // over: 1152x864 against 1280x800, for example.
      if (e.ulWidth >= s.ulWidth && e.ulHeight >= s.ulHeight) {
        *index = j;
        return TRUE;
      }
      if (notLarger(e)) {
        *index = j;
        return AtFloor(e, floor);
      }
    }
    // The backward walk has already tried the start entry, so the forward one begins after it.
    forward = start + 1;
  }
  for (ULONG i = forward; i < count; ++i) {
    if (!eligible(i) || !notLarger(table[i].Mode)) continue;
    *index = i;
    return AtFloor(table[i].Mode, floor);
  }
  return FALSE;
}

// Tries three sources in order: the exact entry if it covers the displays, then another rate of
// the same size, then another size. Each step runs only when the one before gave nothing usable.
// The candidate is written only on success, but the index may change on failure too.
BOOL bDALCmdTableFirstCandidate(DAL_INSTANCE* inst, ULONG c, ULONG mask, const DAL_MODE* requested,
                                const ULONG* floor, ULONG minRefresh, DAL_MODE* candidate, PULONG index,
                                BOOL preferLarger, BOOL preferHigher) {
  if (!inst || !requested || !floor || !candidate || !index || c >= DAL_MAX_CONTROLLERS) return FALSE;
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table) return FALSE;
  ULONG at = 0;
  const bool found = bDALFindMode(inst, requested, &at) != FALSE;
  *index = at;
  if (found && CmdTableCovers(table[at], c, mask)) {
    *candidate = table[at].Mode;
    return TRUE;
  }
  const ULONG optimum = inst->Options.ulOptimumRefresh;
  // A request missing from the table goes on only if its rate is the optimum value from the
  // options; a miss at any specific rate ends here.
  if (!found && requested->ulRefreshRate != optimum) return FALSE;
  ULONG key = requested->ulRefreshRate;
  // The fallback compares rates for equality, so the optimum value is replaced by the real rate of
  // the entry where the lookup stopped.
  if (key == optimum && at < CmdTableCount(inst)) key = table[at].Mode.ulRefreshRate;
  ULONG next = at;
  BOOL ok = bDALCmdTableSameSizeCandidate(inst, c, mask, minRefresh, at, &next, preferHigher);
  if (!ok) ok = bDALCmdTableFallbackCandidate(inst, c, mask, floor, at, &next, key, preferLarger);
  *index = next;
  if (ok && next < CmdTableCount(inst)) *candidate = table[next].Mode;
  return ok && next < CmdTableCount(inst) ? TRUE : FALSE;
}

// Fills a record with the candidate's size, the size shown and the active size, which may all
// differ. A zero width or height in shown means that the candidate itself is shown.
void vDALBuildTimingCandidate(DAL_INSTANCE* inst, ULONG type, ULONG level, const DAL_MODE* candidate,
                              DAL_MODE* shown, DAL_TIMING_CANDIDATE* record, BOOL useControllerTiming) {
  if (!inst || !candidate || !shown || !record) return;
  record->ulDisplayClass = ulDALDisplayClassOfType(inst, type);
  record->ulLevel = level;
  record->ulCandidateWidth = candidate->ulWidth;
  record->ulCandidateHeight = candidate->ulHeight;
  if (!shown->ulWidth || !shown->ulHeight) *shown = *candidate;
  ULONG sources = 0;
  if (useControllerTiming) {
    if (inst->ulControllerCount) {
      DAL_CONTROLLER& c0 = inst->aControllers[0];
      GCO_INTERFACE* gco = c0.pInterface;
      // The object is asked for its current timing: no mode is given.
      if ((gco->ulCapsS & GCO_S_GET_MODE_TIMING) && gco->GetModeTiming)
        gco->GetModeTiming(c0.pvPrivate, c0.ulIndex, nullptr, &record->Timing);
    }
  } else if (bDALValidateModeForDisplayTypesOrController(inst, type, shown, &record->Timing, 0, &sources) &&
             (sources & DAL_TIMING_NATIVE)) {
    // A native timing replaces the shown size, while the candidate size recorded above stays. A
    // 1024x768 candidate answered with a native 1280x1024 timing is shown at 1280x1024.
    shown->ulWidth = record->Timing.usHDisplay;
    shown->ulHeight = record->Timing.usVDisplay;
  }
  // With useControllerTiming the sources stay 0, so the active size comes from the shown mode even
  // though the timing was read from the controller.
  if (sources & DAL_TIMING_OBJECT) {
    record->ulActiveWidth = record->Timing.usHDisplay;
    record->ulActiveHeight = record->Timing.usVDisplay;
  } else {
    record->ulActiveWidth = shown->ulWidth;
    record->ulActiveHeight = shown->ulHeight;
  }
  record->ShownMode = *shown;
}

// Writes one controller's part of the block and leaves the other controller's candidate alone, so
// the block can be built up one controller at a time. A record with a zero dimension changes
// nothing.
void vDALAddCandidateToBlock(DAL_INSTANCE* inst, ULONG c, ULONG types, const DAL_TIMING_CANDIDATE* record,
                             DAL_CMD_PROGRAMMING_BLOCK* block, ULONG noMark) {
  if (!inst || !record || !block || c >= DAL_MAX_CONTROLLERS) return;
  if (!record->ulCandidateWidth || !record->ulCandidateHeight) return;
  block->ulFlags |= c == 0 ? DAL_BLOCK_CONTROLLER0 : DAL_BLOCK_CONTROLLER1;
  if (!noMark) block->ulFlags |= DAL_BLOCK_MARKED;
  if (inst->ulControllerCount) {
    // The clocks are read through controller 0 whichever controller is being added, since the
    // block has one pair of clock words for both. Only the clock record is stored per controller.
    DAL_CONTROLLER& c0 = inst->aControllers[0];
    GCO_INTERFACE* gco = c0.pInterface;
    if ((gco->ulCapsH & GCO_H_CLOCK_INFO) && gco->GetClockInfo) {
      GCO_CLOCK_INFO clocks{};
      clocks.ulSize = sizeof clocks;
      gco->GetClockInfo(c0.pvPrivate, &clocks, sizeof clocks);
      block->ulClockWord8 = clocks.ulDefaultMemoryClock;
      block->ulClockWord40 = clocks.ulDefaultEngineClock;
      static constexpr ULONG kClockRecord[4] = {320, 200, 1, 3};
      std::memcpy(block->aulClockRecords[c], kClockRecord, sizeof kClockRecord);
      block->ulFlags |= DAL_BLOCK_CLOCKS;
    }
  }
  std::memset(block->aucReserved[c], 0, sizeof block->aucReserved[c]);
  block->aCandidates[c] = *record;
  block->aulDisplayTypes[c] = types;
}

// Lets the controller object replace the candidate size. Without that entry point the answer is
// TRUE and the record stays as it is; a zero result gives FALSE, also without changing the record.
BOOL bDALAdjustCandidateByController(DAL_INSTANCE* inst, ULONG c, ULONG types, DAL_TIMING_CANDIDATE* record,
                                     const DAL_TIMING_OPTIONS* options, ULONG level) {
  if (!inst || !record || !options || c >= Controllers(inst)) return FALSE;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (!(gco->ulCapsP & GCO_P_RESERVED452) || !gco->Reserved452) return TRUE;
  ULONG answer[2] = {};
  const ULONG result = gco->Reserved452(ctl.pvPrivate, c, types, record, answer, options->ulWordA, level);
  if (result) {
    record->ulCandidateWidth = answer[0];
    record->ulCandidateHeight = answer[1];
  }
  return result ? TRUE : FALSE;
}

// Limits only ever lower a request, and width and height are cut separately: 1600x1200 under a
// limit of 1280x1300 becomes 1280x1200. Controllers without displays or without the limit flag are
// skipped.
void vDALApplyControllerSizeLimits(DAL_INSTANCE* inst, DAL_MODE* requested, const ULONG* masks) {
  if (!inst || !requested || !masks) return;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!masks[c] || !(ctl.ulFlags & DAL_CONTROLLER_SIZE_LIMIT)) continue;
    if (ctl.ulSizeLimitWidth < requested[c].ulWidth) requested[c].ulWidth = ctl.ulSizeLimitWidth;
    if (ctl.ulSizeLimitHeight < requested[c].ulHeight) requested[c].ulHeight = ctl.ulSizeLimitHeight;
  }
}

// The requested size is accepted whatever the options say; the option word matters only for
// another size. The order of the tests counts: 0x2000 alone accepts, 0x2080 refuses, but 0x2280
// accepts because 0x200 is tested before 0x80.
BOOL bDALCmdTableCandidateAcceptable(DAL_INSTANCE*, const DAL_MODE* requested, const DAL_MODE* candidate,
                                     const DAL_TIMING_OPTIONS* options) {
  if (!requested || !candidate || !options) return FALSE;
  if (candidate->ulWidth == requested->ulWidth && candidate->ulHeight == requested->ulHeight) return TRUE;
  const ULONG a = options->ulWordA;
  if (a & 0x100) return FALSE;  // no other size, whatever else the word says
  if (a & 0x1) return FALSE;
  // With no option bits, another size is allowed only when there is a single level, that is, no
  // range to lower the candidate through.
  if (a == 0) return options->ulLowestLevel == options->ulHighestLevel ? TRUE : FALSE;
  if (a & (0x200 | 0x400 | 0x800 | 0x1000)) return TRUE;
  return (a & 0x2000) && !(a & 0x80) ? TRUE : FALSE;
}

// Class 2 needs both a TV or CV type and a display of that type on the instance; everything else,
// a null instance included, is class 1.
ULONG ulDALDisplayClassOfType(DAL_INSTANCE* inst, ULONG type) {
  if (!inst || (type != DAL_DISPLAY_TV && type != DAL_DISPLAY_CV)) return 1;
  return ulDALFirstDisplayOfType(inst, type) ? 2 : 1;
}

// Joins the display masks of the controllers named in each enabled view's three bytes. With two
// enabled views, the bytes {1, 4, 0, 2, 0, 8} give 0x4 | 0x8 = 0xC. A mask whose controller bit is
// clear is ignored.
ULONG ulDALEntryDisplaysForEnabledViews(DAL_INSTANCE* inst, const UCHAR* entry) {
  if (!inst || !entry) return 0;
  ULONG displays = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    if (!(inst->aViews[v].ulFlags & DAL_VIEW_ENABLED)) continue;
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
      if (entry[3 * v] & (1u << c)) displays |= entry[3 * v + 1 + c];
  }
  return displays;
}

// The caller's buffer must hold all digits and the terminator, which is 33 characters for a full
// 32-bit value in radix 2. A radix outside 2 to 36 gives an empty text.
char* pszDALUnsignedToText(ULONG value, char* buffer, ULONG radix) {
  if (!buffer) return buffer;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return buffer;
  }
  char digits[33];
  ULONG n = 0;
  // Digits come out lowest first and are reversed below: 6 in radix 2 yields 0, 1, 1 and becomes
  // "110". Testing after the division makes zero produce one digit.
  do {
    const ULONG d = value % radix;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= radix;
  } while (value);
  for (ULONG i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = 0;
  return buffer;
}

}  // extern "C"

// ---- timing selection of the command-table mode set ----
namespace {

constexpr ULONG kOfferAccepted = 1;
constexpr ULONG kOfferLower = 3;
constexpr ULONG kOfferRetry = 0x80;
constexpr ULONG kOptionsPreferLarger = 0x4;
constexpr ULONG kOptionsControllerAdjusts = 0x10 | 0x40;
// The level range comes from a display object: a candidate is lowered at most this many levels.
constexpr ULONG kMaxLevelSteps = 32;

// The first display of the mask, in display order, and its type.
ULONG FirstTypeOf(DAL_INSTANCE* inst, ULONG mask) {
  // Display order decides when a mask holds several types; a mask without a known display gives 0.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (mask & (1u << i)) return ulDALDisplayType(&inst->aDisplays[i]) & DAL_DISPLAY_TYPES;
  return 0;
}

// Offers the block for the controller to every registered display that takes offers and has the
// controller's display types; the first answer other than accepted is the verdict.
ULONG OfferBlock(DAL_INSTANCE* inst, ULONG c, DAL_CMD_PROGRAMMING_BLOCK* block, ULONG retry) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    GDO_INTERFACE* gdo = d.pInterface;
    if (!gdo || !(gdo->ulCapsB & GDO_B_TIMING_ADJUSTMENT) || !gdo->Reserved428) continue;
    // The types must be equal, not merely overlap, so a controller driving two types is not
    // matched by an object registered for one of them. If no display takes the offer, it counts as
    // accepted.
    if (gdo->ulDisplayType != block->aulDisplayTypes[c]) continue;
    const ULONG answer = gdo->Reserved428(d.pvPrivate, c, block, retry);
    if (answer != kOfferAccepted) return answer;
  }
  return kOfferAccepted;
}

// The next entry down the table a refused candidate falls back to: the candidate's depth, covering the
// displays, offered as a fallback, not below the floor and at least the minimum refresh.
bool NextTableMode(DAL_INSTANCE* inst, ULONG c, ULONG mask, const ULONG* floor, ULONG minRefresh, ULONG* index) {
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG count = CmdTableCount(inst);
  if (*index >= count) return false;
  const ULONG depth = table[*index].Mode.ulBitsPerPixel;
  // Starting after the current index makes every call move forward, which ends the caller's loop
  // at the table's end at the latest. Size is not compared with the request here; the acceptance
  // rule does that on the next pass.
  for (ULONG i = *index + 1; i < count; ++i) {
    const DAL_MODE& e = table[i].Mode;
    if (e.ulBitsPerPixel != depth || (e.ulFlags & DALMODE_NOT_FALLBACK) || !CmdTableCovers(table[i], c, mask)) continue;
    if (e.ulRefreshRate < minRefresh || !AtFloor(e, floor)) continue;
    *index = i;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

// Picks a table mode and timing for each selected controller in turn. For each mode the level is
// lowered while the displays ask for it, and a mode that is refused gives way to the next table
// entry. One controller without an acceptable mode fails the whole call, though records of earlier
// controllers stay filled.
BOOL bDALSelectControllerTimingsCmdTable(DAL_INSTANCE* inst, const DAL_MODE* requested, DAL_TIMING_CANDIDATE* records,
                                         ULONG controllerMask, const ULONG* masks, ULONG searchFlags) {
  if (!inst || !requested || !records || !masks || !pDALModeTable(inst)) return FALSE;
  ULONG minRefresh[DAL_MAX_CONTROLLERS] = {60, 60};
  ULONG floor[2] = {};
  if (!bDALCmdTableFloor(inst, requested, controllerMask, masks, minRefresh, floor, searchFlags)) return FALSE;
  // Holds the accepted candidates so far, so the offer for controller 1 also shows the displays
  // what was settled for controller 0.
  DAL_CMD_PROGRAMMING_BLOCK block{};
  for (ULONG c = 0; c < Controllers(inst); ++c) {
    records[c] = DAL_TIMING_CANDIDATE{};
    if (!(controllerMask & (1u << c)) || !masks[c]) continue;
    const ULONG types = ulDALDisplayTypesOfMask(inst, masks[c], 0) & DAL_DISPLAY_TYPES;
    const ULONG type = FirstTypeOf(inst, masks[c]);
    DAL_TIMING_OPTIONS options{};
    vDALQueryTimingOptions(inst, c, type, searchFlags, &options);
    const bool preferHigher = (requested[c].ulFlags & DALMODE_REQUEST_OPTIMUM_REFRESH) != 0;
    DAL_MODE candidate{};
    ULONG index = 0;
    if (!bDALCmdTableFirstCandidate(inst, c, masks[c], &requested[c], floor, minRefresh[c], &candidate, &index,
                                    (options.ulWordA & kOptionsPreferLarger) ? TRUE : FALSE, preferHigher ? TRUE : FALSE))
      return FALSE;
    // Under this rule the displays are not asked, and the first acceptable candidate is taken at
    // the highest level.
    const bool offerAll = bDALRule(inst, DALRULE_DISABLEBANDWIDTH);
    bool accepted = false;
    while (!accepted) {
      const DAL_MODE_ENTRY& entry = pDALModeTable(inst)[index];
      candidate = entry.Mode;
      // Levels from the highest down to the lowest, then one retry at the lowest.
      ULONG level = options.ulHighestLevel;
      // A lowest level above the highest leaves a single level, and testing that first keeps the
      // unsigned subtraction from wrapping. Levels 100 down to 10 span 90, more than 32, so the
      // lowest becomes 68.
      const ULONG lowest = options.ulLowestLevel > level ? level
                           : level - options.ulLowestLevel > kMaxLevelSteps ? level - kMaxLevelSteps
                                                                             : options.ulLowestLevel;
      ULONG retry = 0;
      // If the displays keep answering lower with levels 3 to 1, the offers are made at 3, 2 and
      // 1, then once more at 1 with the retry value. An unacceptable size makes no offer at all
      // and goes straight to the next table entry.
      while (bDALCmdTableCandidateAcceptable(inst, &requested[c], &candidate, &options)) {
        DAL_TIMING_CANDIDATE record{};
        DAL_MODE shown{};
        vDALBuildTimingCandidate(inst, type, level, &candidate, &shown, &record, FALSE);
        if (options.ulWordA & kOptionsControllerAdjusts)
          bDALAdjustCandidateByController(inst, c, types, &record, &options, level);
        // The offer is a copy, so a refused candidate leaves no trace in the block that later
        // attempts start from.
        DAL_CMD_PROGRAMMING_BLOCK offer = block;
        vDALAddCandidateToBlock(inst, c, types, &record, &offer, 0);
        const ULONG verdict = offerAll ? kOfferAccepted : OfferBlock(inst, c, &offer, retry);
        if (verdict == kOfferAccepted) {
          records[c] = record;
          block = offer;
          accepted = true;
          break;
        }
        // Any answer other than accepted or lower gives up this table mode at once, without trying
        // its remaining levels.
        if (verdict != kOfferLower) break;
        if (level > lowest) {
          --level;
        } else if (!retry) {
          retry = kOfferRetry;
        } else {
          break;
        }
      }
      if (!accepted && !NextTableMode(inst, c, masks[c], floor, minRefresh[c], &index)) return FALSE;
    }
  }
  return TRUE;
}

}  // extern "C"
