// The mode search (one table entry per controller: exact, same size at a lower refresh, going back,
// fallbacks A and B, an odometer over the controllers' candidates), the combination check against the
// controller object's bandwidth, reserved bandwidth, and the per-display checks the mode lists and the
// selection call: display-type validation, display timing checks, modes announced by an EDID and the
// panel-size restriction.
#include <cstring>
#include <initializer_list>

#include "dal_mode_support.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// A search stops stepping a controller down at the table place of this size; DAL_SEARCH_LOW_FLOOR
// swaps in the smaller pair below.
constexpr ULONG kSearchFloorWidth = 640, kSearchFloorHeight = 480;
constexpr ULONG kLowFloorWidth = 320, kLowFloorHeight = 200;
// Order in which the display-type validation asks the displays.
constexpr ULONG kTypeOrder[] = {DAL_DISPLAY_LCD, DAL_DISPLAY_DFP, DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_TV,
                                DAL_DISPLAY_CV,  DAL_DISPLAY_CRT, DAL_DISPLAY_CRT2NDDAC};

// Slots of the reserved-bandwidth phase (no controller object of this system fills them).
using PFN_RESERVED84 = ULONG (*)(PVOID Handle, GCO_FIXED* Limits, DAL_MODE* Mode, ULONG DisplayTypes);
using PFN_SEARCH_RESERVED116 = ULONG (*)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Pair);
using PFN_RESERVED128 = ULONG (*)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Pair);
using PFN_RESERVED132 = ULONG (*)(PVOID Handle, GCO_FIXED* Limits, GCO_FIXED* Pair, DAL_MODE* Modes, ULONG Kind,
                                  ULONG DisplayTypes);
// The template argument must be the signature the slot was really filled with, because a call
// through any other function type is undefined behaviour. Callers test the slot for null before
// they cast it.
template <typename F>
F SearchSlot(PFN_GXO_RESERVED slot) {
  return reinterpret_cast<F>(slot);
}

// The count is clamped to the array size, so no search loop can index past the table even if
// ulModeCount is larger.
ULONG SearchTableCount(const DAL_INSTANCE* inst) {
  return inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
}

// One controller without the bit turns the whole phase off for all of them. Zero controllers must
// give false: an empty loop would otherwise say true, and the phases read aControllers[0] straight
// away.
bool AllControllersAnnounce(DAL_INSTANCE* inst, ULONG bit) {
  if (inst->ulControllerCount == 0) return false;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (!(inst->aControllers[c].pInterface->ulCapsS & bit)) return false;
  return true;
}

// Both arguments are copies, so the sum gathers in the local `a` and the caller's operands stay as
// they were.
GCO_FIXED Add(GCO_FIXED a, GCO_FIXED b) {
  vDALAddBandwidth(&a, &b);
  return a;
}

// Compares what the new modes need with what is free plus what the active controllers already
// hold, in two separate sums: average figures in the first and peak figures in the second. Free
// amounts come from controller 0's interface alone and stand for all controllers. A controller
// that merely keeps its current mode is credited with its holding and then charged for the same
// mode again, which is why the searches hand over the current modes of untouched controllers too.
bool BandwidthPhase(DAL_INSTANCE* inst, DAL_MODE* modes, const ULONG* types) {
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  // The surplus is added to each of the two sums, so both comparisons may draw on it.
  GCO_FIXED available1 = Add(gco->FirstAvailable, gco->Surplus);
  GCO_FIXED available2 = Add(gco->SecondAvailable, gco->Surplus);
  GCO_FIXED needed1{}, needed2{};
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    GCO_INTERFACE* g = ctl.pInterface;
    if (ctl.ulFlags & DAL_CONTROLLER_ACTIVE) {
      // What the controller's current mode holds is available again to the new modes: the amounts its
      // programming took, which its release gives back. A mode that fitted only with the surplus took
      // nothing, and counting its bandwidth again here would let the other controller have it twice.
      available1 = Add(available1, ctl.ModeBandwidth);
      if (g->ulCapsS & GCO_S_RESERVED112) available1 = Add(available1, ctl.ExtraBandwidth);
      available2 = Add(available2, ctl.PeakBandwidth);
    }
    // A controller without display types needs nothing, yet by this point it has already given
    // back what its current mode holds. That order lets switching one controller off make room for
    // the other.
    if (!(types[c] & DAL_DISPLAY_TYPES)) continue;
    GCO_CRTC_TIMING timing{};
    ULONG flags = 0;
    // When no display of these types yields a timing, the estimate is made from the mode alone,
    // with a null timing, and the controller is still charged.
    GCO_CRTC_TIMING* t =
        bDALValidateModeForDisplayTypes(inst, types[c], &modes[c], &timing, 0, &flags) ? &timing : nullptr;
    needed1 = Add(needed1, DALControllerModeBandwidth(&ctl, c, &modes[c], t, FALSE));
    // An LCD controller takes the extra allocation its programming will hold.
    needed1 = Add(needed1, DALControllerExtraBandwidth(&ctl, types[c], &modes[c]));
    needed2 = Add(needed2, DALControllerModeBandwidth(&ctl, c, &modes[c], t, TRUE));
  }
  // The rule waives only the two sums. The per-controller slot check below still runs and can
  // still refuse the modes.
  if (!bDALRule(inst, DALRULE_DISABLEBANDWIDTH) &&
      !(bGCOCompareBandwidth(available1, needed1) && bGCOCompareBandwidth(available2, needed2)))
    return false;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    GCO_INTERFACE* g = ctl.pInterface;
    // The question is optional: a controller with no mode, without the capability bit or with an
    // empty slot counts as agreeing.
    if (!modes[c].ulWidth || !(g->ulCapsP & GCO_P_BANDWIDTH_SLOTS) || !g->IsModeBandwidthAllowed) continue;
    if (!g->IsModeBandwidthAllowed(ctl.pvPrivate, &modes[c], c)) return false;
  }
  return true;
}

// Fills a reservation table and the limits through the optional slots, then lets
// bDALValidateReservedBandwidth judge them. Everything starts at zero, so a slot that is absent
// leaves a zero pair or a zero limit behind.
bool ReservedPhase(DAL_INSTANCE* inst, DAL_MODE* modes, const ULONG* types) {
  DAL_BANDWIDTH_RESERVATION table[DAL_RESERVATIONS] = {};
  GCO_FIXED limits[DAL_MAX_CONTROLLERS][2] = {};
  for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    GCO_INTERFACE* g = ctl.pInterface;
    if (!modes[c].ulWidth) continue;
    // The index carries meaning: vDALSumReservedBandwidth charges slot 7 to controller 0 and slots
    // 4 to 6 to controller 1 without looking at ulController. Moving an entry would charge it to
    // the other controller.
    DAL_BANDWIDTH_RESERVATION& r = table[c == 0 ? 7 : 4];
    r.ulInUse = 1;
    r.ulController = c;
    if (g->Reserved116) SearchSlot<PFN_SEARCH_RESERVED116>(g->Reserved116)(ctl.pvPrivate, &modes[c], &r.Pair);
    if ((types[c] & DAL_DISPLAY_LCD) && (g->ulCapsS & GCO_S_RESERVED128) && g->Reserved128) {
      GCO_FIXED extra{};
      if (SearchSlot<PFN_RESERVED128>(g->Reserved128)(ctl.pvPrivate, &modes[c], &extra))
        table[2] = DAL_BANDWIDTH_RESERVATION{1, c, extra};
    }
    if (g->Reserved84) SearchSlot<PFN_RESERVED84>(g->Reserved84)(ctl.pvPrivate, limits[c], &modes[c], types[c]);
  }
  // Only the first limit of each controller's pair goes on to the comparison; the second exists
  // because the slot is handed a two-element array.
  GCO_FIXED flat[DAL_MAX_CONTROLLERS] = {limits[0][0], limits[1][0]};
  return bDALValidateReservedBandwidth(inst, table, flat, modes, types) != FALSE;
}

// A table entry a controller may use: it covers the controller's displays and the SXGA+ rule allows it.
bool Usable(DAL_INSTANCE* inst, const DAL_MODE_ENTRY& e, ULONG c, ULONG displays, const ULONG* types) {
  // Every attached display must be in the entry's mask, not just one. With displays 0x3 and an
  // entry mask of 0x1 the test gives 0x1, which differs from 0x3, so the entry is refused.
  return (e.aulDisplayMask[c] & displays) == displays && bDALAllowSxgaPlusMode(inst, &e.Mode, &types[c]);
}

// The floor of a search that never lowers the mode: the last entry of the requested size and depth at or
// after the request's place, so that the odometer steps another controller once this one has tried every
// refresh rate of its size. `floor` is left as it is when the table holds no such entry there.
void NoLowerFloor(DAL_INSTANCE* inst, const DAL_MODE_ENTRY* table, ULONG count, const DAL_MODE& req, ULONG* floor) {
  // The lookup's return value is ignored on purpose: on a miss, the index it leaves still serves
  // as the place to start from.
  ULONG at = 0;
  bDALFindMode(inst, &req, &at);
  ULONG last = count;
  for (ULONG i = at; i < count; ++i) {
    const DAL_MODE& e = table[i].Mode;
    if (e.ulWidth != req.ulWidth || e.ulHeight != req.ulHeight || e.ulBitsPerPixel != req.ulBitsPerPixel) break;
    last = i;
  }
  // The floor can only move towards the front of the table. With no matching entry `last` is still
  // `count`, which is never below a valid floor, so nothing changes.
  if (last < *floor) *floor = last;
}

// One controller's pick in a pass: `taken` when the exact lookup already found a usable entry, otherwise the
// first usable entry of the requested size, depth and no higher refresh from `cursor` on, then (when going back
// is allowed) the entries of that size and depth behind `cursor` that `backOk` accepts, then a lower mode of the
// same depth down to `floorEntry`. Returns `count` when the search must fail. The last fallback raises `req`'s
// refresh to 60, and the caller keeps that change.
template <class UsableFn, class BackFn>
ULONG PickEntry(const DAL_MODE_ENTRY* table, ULONG count, ULONG taken, ULONG cursor, ULONG floorEntry, DAL_MODE& req,
                ULONG searchFlags, bool pruning, bool goBack, UsableFn usable, BackFn backOk) {
  // `stop` is where the fallbacks will begin. It moves to the first entry that is no larger than
  // the request in both directions, so the fallbacks do not walk the larger sizes again.
  ULONG stop = count;
  if (taken == count) {
    const ULONG start = cursor;
    bool stopped = false;
    for (ULONG i = start; i < count; ++i) {
      const DAL_MODE& e = table[i].Mode;
      if (e.ulWidth == req.ulWidth && e.ulHeight == req.ulHeight) {
        // The rate test is an upper bound, not equality. For a request of 1024x768 at 75, entries
        // at 85 are passed over and one at 70 is taken if it is usable.
        if (e.ulBitsPerPixel == req.ulBitsPerPixel && e.ulRefreshRate <= req.ulRefreshRate && usable(i)) {
          taken = i;
          break;
        }
        continue;
      }
      // Both dimensions must fit before the scan stops. An entry that is narrower but taller than
      // the request is skipped, since a fitting mode may still follow it.
      if (e.ulWidth <= req.ulWidth && e.ulHeight <= req.ulHeight) {
        stop = i;
        stopped = true;
        break;
      }
    }
    if (taken == count && stopped) {
      // With pruning on, running out of entries of the requested size fails the whole search
      // instead of silently choosing a smaller mode.
      if (pruning) return count;
      if (start != 0 && goBack) {
        // Walks from the entry just before the cursor towards the front and leaves at the first
        // one of another size or depth. No rate is compared here, so a rate above the requested
        // one can be picked. The post-decrement in the condition lets the unsigned index reach 0
        // and still end the loop.
        for (ULONG j = start; j-- > 0;) {
          const DAL_MODE& e = table[j].Mode;
          if (e.ulWidth != req.ulWidth || e.ulHeight != req.ulHeight || e.ulBitsPerPixel != req.ulBitsPerPixel)
            break;
          if (backOk(j)) {
            taken = j;
            break;
          }
        }
      }
    }
    // The scan met no smaller entry before the end of the table, so the fallbacks look from the
    // cursor onwards.
    if (taken == count && !stopped) stop = start;
  }
  // These flags bar only the fallbacks. An entry of the same size and depth at a lower rate may
  // already have been taken above, so DAL_SEARCH_EXACT does not by itself guarantee the requested
  // rate.
  if (taken == count && (searchFlags & (DAL_SEARCH_EXACT | DAL_SEARCH_NO_LOWER))) return count;
  // Both fallbacks share this scan, and the first entry that fits wins, so table order decides
  // which lower mode is preferred. Entries marked DALMODE_NOT_FALLBACK are never offered here,
  // though the same-size scan above can still take them.
  auto fallback = [&](ULONG end, bool exactRefresh) {
    for (ULONG i = stop; i < end && i < count; ++i) {
      const DAL_MODE& e = table[i].Mode;
      if (e.ulBitsPerPixel != req.ulBitsPerPixel || (e.ulFlags & DALMODE_NOT_FALLBACK)) continue;
      if (exactRefresh ? e.ulRefreshRate != req.ulRefreshRate : e.ulRefreshRate > req.ulRefreshRate) continue;
      if (e.ulWidth > req.ulWidth || e.ulHeight > req.ulHeight || !usable(i)) continue;
      return i;
    }
    return count;
  };
  // The first fallback insists on the exact rate and includes the floor entry itself, hence the
  // +1. If the floor is `count`, the extra `i < count` test in the scan keeps it inside the table.
  if (taken == count) taken = fallback(floorEntry + 1, true);
  if (taken == count) {
    // The second fallback accepts any rate up to the request and runs to the end of the table, not
    // just to the floor. A request at 50 would shut out the 60 Hz entries, so it is raised first;
    // a request at 75 stays at 75.
    if (req.ulRefreshRate < 60) req.ulRefreshRate = 60;
    taken = fallback(count, false);
  }
  return taken;
}

}  // namespace

extern "C" {

// Gives each controller the lowest rate its search steps may rest on: 60 unless a display
// justifies less. `minimum` must have room for two values, and both are set before the other
// pointers are tested, so a caller gets usable numbers even when those are null.
void vDALGetControllerMinRefresh(DAL_INSTANCE* inst, const DAL_MODE*, ULONG mask, const ULONG* masks, PULONG minimum) {
  if (!minimum) return;
  minimum[0] = minimum[1] = 60;
  if (!inst || !masks) return;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    if (!(mask & (1u << c))) continue;
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
      if (!(masks[c] & (1u << i))) continue;
      const DAL_DISPLAY& d = inst->aDisplays[i];
      const ULONG type = ulDALDisplayType(&d);
      const ULONG panelRate = d.pInterface->ulPreferredRefresh;
      // Displays are asked in index order and the first one that lowers the minimum ends the loop.
      // A 50 Hz panel gives 50; a panel reporting 0 or at least 60 decides nothing, and the next
      // display is looked at.
      if (type == DAL_DISPLAY_LCD && panelRate && panelRate < 60) {
        minimum[c] = panelRate;
        break;
      }
      if (type == DAL_DISPLAY_CV) {
        minimum[c] = 29;
        break;
      }
    }
  }
}

// Works in passes: every controller named in `mask` picks one table entry, the picks are tested
// together, and on refusal one cursor moves on and the next pass picks again. `chosen` and `types`
// are written during each pass, so after FALSE they hold leftovers of the last attempt and must
// not be used.
BOOL bDALFindControllerModes(DAL_INSTANCE* inst, DAL_MODE* requested, DAL_MODE* chosen, ULONG mask, PULONG types,
                             const ULONG* masks, ULONG searchFlags) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !requested || !chosen || !types || !masks) return FALSE;
  const ULONG count = SearchTableCount(inst);
  const ULONG controllers =
      inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
  bool anyDisplays = false;
  for (ULONG c = 0; c < controllers; ++c)
    if ((mask & (1u << c)) && masks[c]) anyDisplays = true;
  if (!anyDisplays) return FALSE;
  ULONG minRefresh[DAL_MAX_CONTROLLERS] = {};
  vDALGetControllerMinRefresh(inst, requested, mask, masks, minRefresh);
  const ULONG floorW = (searchFlags & DAL_SEARCH_LOW_FLOOR) ? kLowFloorWidth : kSearchFloorWidth;
  const ULONG floorH = (searchFlags & DAL_SEARCH_LOW_FLOOR) ? kLowFloorHeight : kSearchFloorHeight;
  // Pruning needs the rule and can be switched off for a single call by DAL_SEARCH_NO_PRUNING.
  const bool pruning = !(searchFlags & DAL_SEARCH_NO_PRUNING) && bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING);
  const bool goBack = bDALRule(inst, DALRULE_ALLOWFINDMODEGOINGBACKWARD);

  ULONG cursor[DAL_MAX_CONTROLLERS] = {};
  ULONG floorEntry[DAL_MAX_CONTROLLERS] = {count, count};
  bool firstFailure = true;
  ULONG saved = 0;
  // Each further pass moves a cursor forward, so the passes are bounded by the table.
  const ULONG maxPasses = (count + 2) * (count + 2);
  for (ULONG pass = 0; pass < maxPasses; ++pass) {
    const bool firstPass = pass == 0;
    bool morePasses = true;
    for (ULONG c = 0; c < controllers; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (!(mask & (1u << c)) || masks[c] == 0) {
        // A controller outside the search keeps its current mode in `chosen`, because the
        // combination check must weigh its bandwidth against the new modes of the others.
        if ((ctl.ulFlags & DAL_CONTROLLER_ACTIVE) && ctl.ulDisplayMask) {
          chosen[c] = ctl.CurrentMode;
          types[c] = ulDALDisplayTypesOfMask(inst, ctl.ulDisplayMask, 0);
        } else {
          chosen[c] = DAL_MODE{};
          types[c] = 0;
        }
        continue;
      }
      types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
      DAL_MODE limited = requested[c];
      const bool sizeLimited = (ctl.ulFlags & DAL_CONTROLLER_SIZE_LIMIT) != 0;
      if (sizeLimited) {
        if (ctl.ulSizeLimitWidth < limited.ulWidth) limited.ulWidth = ctl.ulSizeLimitWidth;
        if (ctl.ulSizeLimitHeight < limited.ulHeight) limited.ulHeight = ctl.ulSizeLimitHeight;
      }
      // Without a size limit this refers to the caller's own entry, so a raise to 60 in PickEntry
      // lasts into later passes and is visible after return. With a limit, the copy is rebuilt in
      // every pass and the caller's request stays unchanged.
      DAL_MODE& req = sizeLimited ? limited : requested[c];
      if (firstPass) {
        // The floor is a place in the table, found by looking up the floor size at the request's
        // depth and the controller's minimum rate. It is computed once, since neither the table
        // nor those values change between passes.
        const DAL_MODE floor{0, floorW, floorH, req.ulBitsPerPixel, minRefresh[c]};
        bDALFindMode(inst, &floor, &floorEntry[c]);
        if (searchFlags & DAL_SEARCH_NO_LOWER) NoLowerFloor(inst, table, count, req, &floorEntry[c]);
      }
      auto usable = [&](ULONG i) { return Usable(inst, table[i], c, masks[c], types); };
      ULONG taken = count;
      if (firstPass) {
        ULONG index = 0;
        // Only the first pass looks the request up. Later passes must start from the stepped
        // cursor, or they would pick the combination that was just refused again. The index is
        // kept even on a miss, as the starting place.
        const bool exact = bDALFindMode(inst, &req, &index) != FALSE;
        cursor[c] = index;
        if (exact && usable(index)) taken = index;
      }
      taken = PickEntry(table, count, taken, cursor[c], floorEntry[c], req, searchFlags, pruning, goBack, usable,
                        usable);
      if (taken == count) return FALSE;  // nothing down to the floor: no pass can succeed
      chosen[c] = table[taken].Mode;
      // The cursor follows the entry actually picked, which may lie well past where the scan
      // began, so the next step leaves from there.
      cursor[c] = taken;
      if (cursor[c] >= count) morePasses = false;
    }

    if (bDALCheckControllerCombination(inst, chosen, types)) return TRUE;

    // The odometer: the highest controller that can still go lower steps first.
    bool stepped = false;
    // With cursors 3 and 5 and both floors at 9, controller 1 steps first, and controller 0 moves
    // to 4 only once controller 1 has reached 9. A controller at its floor is passed over.
    for (ULONG c = controllers; c-- > 0;) {
      if (!(mask & (1u << c)) || masks[c] == 0 || cursor[c] >= floorEntry[c]) continue;
      if (firstFailure && c > 0) saved = cursor[c];
      cursor[c]++;
      while (cursor[c] < count && table[cursor[c]].Mode.ulRefreshRate < minRefresh[c]) cursor[c]++;
      // Controller 1 goes back to its saved entry only once one was saved: a first failure that steps
      // controller 0 at once (controller 1 at its floor) has saved nothing, and controller 1 stays.
      if (c == 0 && controllers == 2 && !firstFailure) cursor[1] = saved;
      stepped = true;
      break;
    }
    firstFailure = false;
    // Nothing stepped means that every searched controller stands at its floor, so no combination
    // is left to try.
    if (!stepped || !morePasses) return FALSE;
  }
  return FALSE;
}

// The same pass-and-step search, with three differences: modes in `given` are fixed and only take
// part in the combination check, controllers without displays are cleared rather than kept at
// their current mode, and the result can be held against the first request at the end.
BOOL bDALFindControllerModesAlt(DAL_INSTANCE* inst, DAL_MODE* requested, DAL_MODE* given, DAL_MODE* chosen,
                                const ULONG* masks, PULONG types, ULONG searchFlags) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !requested || !given || !chosen || !types || !masks) return FALSE;
  const ULONG count = SearchTableCount(inst);
  const ULONG controllers =
      inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
  bool fixed[DAL_MAX_CONTROLLERS] = {};
  bool anyWork = false;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    // Every element of `chosen` is cleared, including those beyond the controller count, so the
    // caller never reads stale modes there.
    chosen[c] = DAL_MODE{};
    if (c >= controllers) continue;
    if (given[c].ulWidth) {
      chosen[c] = given[c];
      fixed[c] = true;
    }
    if (requested[c].ulWidth || given[c].ulWidth || masks[c]) anyWork = true;
  }
  if (!anyWork) return FALSE;
  ULONG minRefresh[DAL_MAX_CONTROLLERS] = {};
  vDALGetControllerMinRefresh(inst, requested, (1u << controllers) - 1, masks, minRefresh);
  const ULONG floorW = (searchFlags & DAL_SEARCH_LOW_FLOOR) ? kLowFloorWidth : kSearchFloorWidth;
  const ULONG floorH = (searchFlags & DAL_SEARCH_LOW_FLOOR) ? kLowFloorHeight : kSearchFloorHeight;
  const bool pruning = !(searchFlags & DAL_SEARCH_NO_PRUNING) && bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING);
  const bool goBack = bDALRule(inst, DALRULE_ALLOWFINDMODEGOINGBACKWARD);
  // Controllers the search chooses for (the odometer steps only these).
  auto searched = [&](ULONG c) { return masks[c] && !fixed[c] && requested[c].ulWidth; };

  ULONG cursor[DAL_MAX_CONTROLLERS] = {};
  ULONG floorEntry[DAL_MAX_CONTROLLERS] = {count, count};
  bool firstFailure = true;
  ULONG saved = 0;
  bool found = false;
  const ULONG maxPasses = (count + 2) * (count + 2);
  for (ULONG pass = 0; pass < maxPasses && !found; ++pass) {
    const bool firstPass = pass == 0;
    bool anyFound = false;
    for (ULONG c = 0; c < controllers; ++c) {
      // No displays outweighs a given mode: the mode copied into `chosen` earlier is wiped again
      // here.
      if (!masks[c]) {
        chosen[c] = DAL_MODE{};
        types[c] = 0;
        continue;
      }
      types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
      if (fixed[c]) {
        anyFound = true;
        continue;
      }
      // A controller with displays but no request keeps an empty mode. It does not count as found,
      // so a pass made up only of such controllers ends in FALSE.
      if (!requested[c].ulWidth) continue;
      // Each pass starts from the caller's request: the last fallback's raise to 60 Hz stays in this copy,
      // so the result checks of flags 0x100 and 0x400 compare with the rate the caller asked for, and a
      // request below 60 that could only be met at 60 is not reported as met.
      DAL_MODE req = requested[c];
      if (firstPass) {
        const DAL_MODE floor{0, floorW, floorH, req.ulBitsPerPixel, minRefresh[c]};
        bDALFindMode(inst, &floor, &floorEntry[c]);
        if (searchFlags & DAL_SEARCH_NO_LOWER) NoLowerFloor(inst, table, count, req, &floorEntry[c]);
      }
      auto usable = [&](ULONG i) { return Usable(inst, table[i], c, masks[c], types); };
      // Weaker than `usable`: when going back, only display coverage is tested, and
      // bDALAllowSxgaPlusMode is not asked. The main search uses the full test in both directions.
      auto covers = [&](ULONG i) { return (table[i].aulDisplayMask[c] & masks[c]) == masks[c]; };
      ULONG taken = count;
      if (firstPass) {
        ULONG index = 0;
        const bool exact = bDALFindMode(inst, &req, &index) != FALSE;
        cursor[c] = index;
        if (exact && usable(index)) taken = index;
      }
      // `taken` is set beforehand only in the first pass. With DAL_SEARCH_NO_MISS the search
      // therefore gets one pass: each searched controller needs a usable exact entry, and the
      // combination must be accepted at once.
      if (taken == count && (cursor[c] >= count || (searchFlags & DAL_SEARCH_NO_MISS))) return FALSE;
      taken = PickEntry(table, count, taken, cursor[c], floorEntry[c], req, searchFlags, pruning, goBack, usable,
                        covers);
      if (taken == count) return FALSE;  // nothing down to the floor: no pass can succeed
      chosen[c] = table[taken].Mode;
      cursor[c] = taken;
      anyFound = true;
    }
    // A searched controller either finds or ends the search, so an empty pass had nothing to search.
    if (!anyFound) return FALSE;
    if (bDALCheckControllerCombination(inst, chosen, types)) {
      found = true;
      break;
    }
    bool stepped = false;
    for (ULONG c = controllers; c-- > 0;) {
      if (!searched(c) || cursor[c] >= floorEntry[c]) continue;
      if (firstFailure && c > 0) saved = cursor[c];
      cursor[c]++;
      while (cursor[c] < count && table[cursor[c]].Mode.ulRefreshRate < minRefresh[c]) cursor[c]++;
      // As in the main search: controller 1 goes back only to an entry that was saved.
      if (c == 0 && controllers == 2 && !firstFailure && searched(1)) cursor[1] = saved;
      stepped = true;
      break;
    }
    firstFailure = false;
    if (!stepped) return FALSE;
  }
  if (!found) return FALSE;
  const DAL_MODE& first = requested[0];
  // One controller with displays that got requested[0]'s size and rate is enough; depth is not
  // compared. This block returns either way, so DAL_SEARCH_SAME_MODE has no effect when both flags
  // are set.
  if (searchFlags & DAL_SEARCH_SAME_RATE) {
    for (ULONG c = 0; c < controllers; ++c)
      if (masks[c] && chosen[c].ulWidth == first.ulWidth && chosen[c].ulHeight == first.ulHeight &&
          chosen[c].ulRefreshRate == first.ulRefreshRate)
        return TRUE;
    return FALSE;
  }
  if (searchFlags & DAL_SEARCH_SAME_MODE) {
    // Size and depth must match on every controller with displays, but the rate on only one. For a
    // request of 1024x768 at 75, results of 75 and 60 at that size and depth pass, while 60 and 60
    // fail.
    bool rate = false;
    for (ULONG c = 0; c < controllers; ++c) {
      if (!masks[c]) continue;  // a controller without displays has no mode to compare
      const DAL_MODE& m = chosen[c];
      if (m.ulWidth != first.ulWidth || m.ulHeight != first.ulHeight || m.ulBitsPerPixel != first.ulBitsPerPixel)
        return FALSE;
      if (m.ulRefreshRate == first.ulRefreshRate) rate = true;
    }
    return rate ? TRUE : FALSE;
  }
  return TRUE;
}

// Validates without searching: each named mode must be in the table exactly and be usable, and one
// miss refuses the set. If `mask` names an inactive controller whose display mask is zero, its
// mode and types are left untouched, so the caller must have filled them in.
BOOL bDALValidateControllerModes(DAL_INSTANCE* inst, DAL_MODE* modes, ULONG mask, PULONG types, const ULONG* masks) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  if (!table || !modes || !types || !masks) return FALSE;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!(mask & (1u << c)) || masks[c] == 0) {
      if ((ctl.ulFlags & DAL_CONTROLLER_ACTIVE) && ctl.ulDisplayMask) {
        modes[c] = ctl.CurrentMode;
        types[c] = ulDALDisplayTypesOfMask(inst, ctl.ulDisplayMask, 0);
      } else if (!(mask & (1u << c))) {
        modes[c] = DAL_MODE{};
        types[c] = 0;
      }
      continue;
    }
    types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
    ULONG index = 0;
    if (!bDALFindMode(inst, &modes[c], &index) || !Usable(inst, table[index], c, masks[c], types)) return FALSE;
    // The table's own entry replaces the caller's mode, so the combination check and the caller
    // see the fields stored in the table.
    modes[c] = table[index].Mode;
  }
  return bDALCheckControllerCombination(inst, modes, types);
}

BOOL bDALValidateModesForControllers(DAL_INSTANCE* inst, DAL_MODE* modes, const ULONG* masks, PULONG types) {
  if (!inst || !masks) return FALSE;
  // The mask is built from the controllers that have displays, so an inactive controller without
  // any is cleared by the call below rather than left as passed in.
  ULONG mask = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (masks[c]) mask |= 1u << c;
  return bDALValidateControllerModes(inst, modes, mask, types, masks);
}

// Each phase runs only if all controllers announce it. Where they do not, it is skipped and counts
// as passed. The reserved phase comes second and is not reached after a bandwidth failure.
BOOL bDALCheckControllerCombination(DAL_INSTANCE* inst, DAL_MODE* modes, const ULONG* types) {
  if (!inst || !modes || !types || inst->ulControllerCount == 0) return FALSE;
  bool passed = true;
  if (AllControllersAnnounce(inst, GCO_S_BANDWIDTH)) passed = BandwidthPhase(inst, modes, types);
  if (passed && AllControllersAnnounce(inst, GCO_S_RESERVED84) && !bDALRule(inst, DALRULE_DISABLEHTIME))
    passed = ReservedPhase(inst, modes, types);
  return passed ? TRUE : FALSE;
}

// Pairs are added by the layer's one bandwidth sum (fractions added, the carry above 255 to the whole part),
// which the controller object shares; there is no second routine for a reservation's pair.
void vDALSumReservedBandwidth(const DAL_BANDWIDTH_RESERVATION* table, GCO_FIXED* totals) {
  if (!table || !totals) return;
  totals[0] = totals[1] = GCO_FIXED{};
  bool seen0 = false, seen1 = false;
  // In the first four slots the order matters: once a controller has been seen, later entries of
  // the other one are charged to it too. Slot 0 with 10 for controller 0 and slot 1 with 20 for
  // controller 1 give totals of 30 and 20.
  for (ULONG r = 0; r < 4; ++r) {
    const DAL_BANDWIDTH_RESERVATION& e = table[r];
    if (!e.ulInUse || e.ulController > 1) continue;
    if (e.ulController == 0) {
      vDALAddBandwidth(&totals[0], &e.Pair);
      if (seen1) vDALAddBandwidth(&totals[1], &e.Pair);
      seen0 = true;
    } else {
      vDALAddBandwidth(&totals[1], &e.Pair);
      if (seen0) vDALAddBandwidth(&totals[0], &e.Pair);
      seen1 = true;
    }
  }
  // From here on the slot number alone picks the total: 4 to 6 go to controller 1, and 7 and above
  // go to controller 0.
  for (ULONG r = 4; r < DAL_RESERVATIONS; ++r)
    if (table[r].ulInUse) vDALAddBandwidth(&totals[r < 7 ? 1 : 0], &table[r].Pair);
}

BOOL bDALValidateReservedBandwidth(DAL_INSTANCE* inst, DAL_BANDWIDTH_RESERVATION* table, const GCO_FIXED* limits,
                                   DAL_MODE* modes, const ULONG* types) {
  if (!inst || !table || !limits) return FALSE;
  // Slot 4 stands for controller 1 and slot 7 for controller 0. If neither is in use the answer is
  // TRUE without comparing anything, even if lower slots are filled.
  const bool first = table[4].ulInUse != 0, second = table[7].ulInUse != 0;
  if (!first && !second) return TRUE;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  if ((gco->ulCapsS & 0x80000) && gco->Reserved132) {
    // Indexed by call, not by controller. With both slots in use, the first call (slot 7) passes 2
    // and the second passes 0; with only one in use, that call passes 1 if the interface reports
    // two controllers and 0 otherwise.
    ULONG kinds[2] = {0, 0};
    if (first && second)
      kinds[0] = 2;
    else if (gco->ulControllerCount == 2)
      kinds[0] = 1;
    ULONG call = 0;
    for (ULONG r : {7u, 4u}) {
      if (!table[r].ulInUse) continue;
      // The limit is a local copy, so anything written to it is dropped. The pair is passed by its
      // address in the table, so a change to it would count in the totals below.
      GCO_FIXED limit[2] = {limits[table[r].ulController & 1], {}};
      SearchSlot<PFN_RESERVED132>(gco->Reserved132)(c0.pvPrivate, limit, &table[r].Pair, modes, kinds[call < 2 ? call : 1],
                                              types ? types[table[r].ulController & 1] : 0);
      call++;
    }
  }
  GCO_FIXED totals[2];
  vDALSumReservedBandwidth(table, totals);
  return bGCOCompareBandwidth(limits[0], totals[0]) && bGCOCompareBandwidth(limits[1], totals[1]) ? TRUE : FALSE;
}

BOOL bDALValidateModeForDisplayTypes(DAL_INSTANCE* inst, ULONG typeMask, const DAL_MODE* mode, GCO_CRTC_TIMING* timing,
                                     ULONG options, PULONG sources) {
  if (!inst || !mode || !timing || !mode->ulWidth || !mode->ulHeight) return FALSE;
  // The first type in the fixed order that has a display gives the final answer. If that display
  // refuses the mode, displays of later types are not asked.
  for (ULONG type : kTypeOrder) {
    if (!(typeMask & type)) continue;
    const ULONG first = ulDALFirstDisplayOfType(inst, type);  // a display mask
    if (!first) continue;
    // Turns the display mask into an index, for example 0x4 into 2. The builtin is undefined for
    // zero, which is why an empty mask is skipped just above.
    const ULONG display = static_cast<ULONG>(__builtin_ctz(first));
    return bDALGetDisplayModeTiming(inst, display, mode, timing, 0, 0, options & 1 ? TRUE : FALSE, sources);
  }
  return FALSE;
}

// Falls back to controller 0's own timing for the mode when no display supplies one. The null and
// zero tests are repeated because the first call also returns FALSE for those inputs.
BOOL bDALValidateModeForDisplayTypesOrController(DAL_INSTANCE* inst, ULONG typeMask, const DAL_MODE* mode,
                                                 GCO_CRTC_TIMING* timing, ULONG options, PULONG flags) {
  if (bDALValidateModeForDisplayTypes(inst, typeMask, mode, timing, options, flags)) return TRUE;
  if (!inst || !mode || !timing || inst->ulControllerCount == 0 || !mode->ulWidth || !mode->ulHeight) return FALSE;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  if (!(gco->ulCapsS & GCO_S_GET_MODE_TIMING) || !gco->GetModeTiming) return FALSE;
  DAL_MODE asked = *mode;
  if (!gco->GetModeTiming(c0.pvPrivate, 0, &asked, timing)) return FALSE;
  // The bit is ORed in, so a caller can tell where the timing came from without losing bits
  // already present.
  if (flags) *flags |= DAL_VALIDATED_BY_CONTROLLER;
  return TRUE;
}

// Only an explicit refusal by the display gives FALSE. An unknown display, a missing slot or a
// controller that has no timing for the mode all count as no objection.
BOOL bDALCheckDisplayModeTiming(DAL_INSTANCE* inst, ULONG index, const DAL_MODE* mode) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !mode || inst->ulControllerCount == 0) return TRUE;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  GDO_INTERFACE* rec = d->pInterface;
  if (!(gco->ulCapsS & GCO_S_GET_MODE_TIMING) || !gco->GetModeTiming || !(rec->ulCapsB & GDO_B_MODE_SUPPORTED_EX) ||
      !rec->IsModeSupportedEx)
    return TRUE;
  DAL_MODE asked = *mode;
  GCO_CRTC_TIMING timing{};
  if (!gco->GetModeTiming(c0.pvPrivate, 0, &asked, &timing)) return TRUE;
  return rec->IsModeSupportedEx(d->pvPrivate, &asked, &timing, 0) ? TRUE : FALSE;
}

BOOL bDALFilterModesByDisplayTiming(DAL_INSTANCE* inst, ULONG index, GCO_CRTC_TIMING* timings, DAL_MODE* modes,
                                    ULONG count) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !timings) return FALSE;
  GDO_INTERFACE* rec = d->pInterface;
  // Without the slot the lists are left exactly as they are, entries with a zero pixel clock
  // included, and the result is TRUE even for a count of zero.
  if (!(rec->ulCapsB & GDO_B_MODE_SUPPORTED_EX) || !rec->IsModeSupportedEx) return TRUE;
  const ULONG controller = d->lController >= 0 ? static_cast<ULONG>(d->lController) : 0;
  ULONG kept = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (timings[i].usPixelClock == 0) continue;
    DAL_MODE mode = modes ? modes[i] : DAL_MODE{0, timings[i].usHDisplay, timings[i].usVDisplay, 0, 0};
    if (!rec->IsModeSupportedEx(d->pvPrivate, &mode, &timings[i], controller)) continue;
    // Compacts in place. `kept` never runs ahead of `i`, so no unread entry is overwritten and
    // order is preserved. If entry 1 of four is refused, entries 0, 2 and 3 end up in places 0 to
    // 2 and place 3 is cleared below.
    timings[kept] = timings[i];
    if (modes) modes[kept] = modes[i];
    kept++;
  }
  for (ULONG i = kept; i < count; ++i) {
    timings[i] = GCO_CRTC_TIMING{};
    if (modes) modes[i] = DAL_MODE{};
  }
  return kept ? TRUE : FALSE;
}

BOOL bDALIsModeInEstablishedTimings(DAL_INSTANCE* inst, ULONG typeMask, ULONG index, UCHAR byte23, UCHAR byte24,
                                    const DAL_MODE* mode, ULONG options) {
  static constexpr ULONG kEstablished[16][3] = {{800, 600, 60},   {800, 600, 56},  {640, 480, 75},  {640, 480, 72},
                                                {640, 480, 67},   {640, 480, 60},  {720, 400, 88},  {720, 400, 70},
                                                {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60},
                                                {1024, 768, 43},  {832, 624, 75},  {800, 600, 75},  {800, 600, 72}};
  if (!mode) return FALSE;
  // Byte 0x23 fills bits 0 to 7 and byte 0x24 bits 8 to 15, and the bit number is the row in the
  // table. A byte24 of 0x08 sets bit 11, which is 1024x768 at 60. Reordering the rows would break
  // this link.
  const ULONG word = byte23 | byte24 << 8;
  DAL_MONITOR_INFO info{};
  if (const DAL_DISPLAY* d = pDALDisplay(inst, index)) info = d->MonitorInfo;
  for (ULONG bit = 0; bit < 16; ++bit) {
    if (!(word & (1u << bit)) || kEstablished[bit][0] != mode->ulWidth || kEstablished[bit][1] != mode->ulHeight)
      continue;
    const ULONG refresh = kEstablished[bit][2];
    if (mode->ulRefreshRate == refresh || (options & DAL_STD_ANY_REFRESH)) return TRUE;
    if (!(options & DAL_STD_RANGE_FALLBACK)) continue;
    const ULONG range = ulDALCheckMonitorRange(inst, typeMask, &info, mode);
    if (range == DAL_RANGE_INSIDE) return TRUE;
    // With no range known, a CRT-class display is trusted with lower rates than the announced one.
    // If 1024x768 at 75 is announced, 60 is accepted, while 42 and 85 are not.
    if (range == DAL_RANGE_NONE && (typeMask & DAL_DISPLAY_CRT_CLASS) && mode->ulRefreshRate < refresh &&
        mode->ulRefreshRate > 42)
      return TRUE;
  }
  return FALSE;
}

BOOL bDALIsModeInEdid(DAL_INSTANCE* inst, const DAL_EDID* edid, ULONG index, ULONG typeMask, const DAL_MODE* mode,
                      ULONG options) {
  if (!inst || !edid || !mode) return FALSE;
  // Normalisation writes into the bytes, so it works on a copy and the caller's EDID stays
  // unchanged.
  DAL_EDID normal = *edid;
  bDALFixEdidVersion(normal.aucData, inst, ulDALEdidLength(&normal));
  if (bDALIsModeInEstablishedTimings(inst, typeMask, index, normal.aucData[0x23], normal.aucData[0x24], mode, options))
    return TRUE;
  DAL_MONITOR_INFO info{};
  if (const DAL_DISPLAY* d = pDALDisplay(inst, index)) info = d->MonitorInfo;
  // The eight standard timings are two bytes each from offset 0x26.
  for (ULONG i = 0; i < 8; ++i)
    if (bDALStandardTimingMatches(inst, &normal, normal.aucData + 0x26 + 2 * i, &info, typeMask, mode, options))
      return TRUE;
  for (ULONG k = 0; k < 4; ++k) {
    const UCHAR* d = normal.aucData + 0x36 + 18 * k;
    // A descriptor starting with zero bytes is not a detailed timing, and tag 0xFA marks one that
    // holds six more standard timings from its byte 5. Detailed timings themselves are not
    // compared here.
    if (d[0] || d[1] || d[2] || d[3] != 0xFA) continue;
    for (ULONG i = 0; i < 6; ++i)
      if (bDALStandardTimingMatches(inst, &normal, d + 5 + 2 * i, &info, typeMask, mode, options)) return TRUE;
  }
  return FALSE;
}

// Tests whether every other display in the mask can show at least the panel's size. Only the first
// panel found sets that size; a second panel is compared like any other display. With both rules
// off, or no panel in the mask, there is no restriction.
BOOL bDALCheckPanelSizeRestriction(DAL_INSTANCE* inst, ULONG displayMask) {
  if (!inst) return FALSE;
  const bool byPanel = bDALRule(inst, DALRULE_RESTRICTDISPLAYSBASEDONPANELRES);
  const bool sxgaPlus = bDALRule(inst, DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL);
  if (!byPanel && !sxgaPlus) return TRUE;
  ULONG panel = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if ((displayMask & (1u << i)) && (ulDALDisplayType(&inst->aDisplays[i]) & DAL_DISPLAY_PANEL_CLASS)) {
      panel = i;
      break;
    }
  if (panel == DAL_NO_DISPLAY) return TRUE;
  // A display's native size is the size of its maximum mode: a panel's own size, the largest mode any other
  // display accepts (only panels fill the native mode).
  ULONG w = inst->aDisplays[panel].MaxMode.ulWidth, h = inst->aDisplays[panel].MaxMode.ulHeight;
  // With the panel rule alone, a 1400x1050 panel is measured as 1280x1024, so a display with a
  // maximum of 1280x1024 passes beside it. With the other rule on, the full size counts and the
  // same display fails, since 1280 is below 1400.
  if (byPanel && !sxgaPlus && w == 1400 && h == 1050) {
    w = 1280;
    h = 1024;
  }
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (i == panel || !(displayMask & (1u << i))) continue;
    const DAL_MODE& n = inst->aDisplays[i].MaxMode;
    if (n.ulWidth < w || n.ulHeight < h) return FALSE;
  }
  return TRUE;
}

BOOL bDALValidateDisplayConfigModes(DAL_INSTANCE* inst, DAL_MODE* requested, DAL_MODE* chosen, const ULONG* masks,
                                    PULONG types, ULONG search, ULONG searchFlags) {
  if (!inst || !requested || !chosen || !masks || !types) return FALSE;
  // Size limits are applied before either path because bDALFindControllerModesAlt, unlike the main
  // search, does not look at DAL_CONTROLLER_SIZE_LIMIT itself.
  vDALApplyControllerSizeLimits(inst, requested, masks);
  if (!search) {
    // Validation overwrites its modes with table entries, so it is given `chosen` rather than the
    // request.
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) chosen[c] = requested[c];
    return bDALValidateModesForControllers(inst, chosen, masks, types);
  }
  // An all-zero list fixes no controller, which leaves every controller that has displays and a
  // request open to the search.
  DAL_MODE given[DAL_MAX_CONTROLLERS] = {};
  return bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, searchFlags);
}

}  // extern "C"
