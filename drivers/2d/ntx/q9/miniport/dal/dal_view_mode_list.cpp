// The mode list of a view: the table entries that suit the view's displays and controllers, the other
// view's use of the adapter and the listing rules, smallest first. The per-entry test also serves the
// display-configuration validation, which fills the listing context itself.
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

constexpr ULONG kHalfWide = 0x40000;  // a large-desktop half that restricts its displays
constexpr ULONG kCustomRefreshFlag = 0x100;
// Both bits are needed at once: the tests that use this compare the masked state with the whole
// constant, so start-up alone or a large desktop alone does not count.
constexpr ULONG kStateLargeDesktopModes = DAL_STATE_STARTING | DAL_STATE_LARGE_DESKTOP;

// Clamped to the table's size, so that a larger count in the instance cannot carry an index or a
// loop past the last entry.
ULONG ViewTableCount(const DAL_INSTANCE* inst) {
  return inst->ulModeCount < DAL_MODE_TABLE_ENTRIES ? inst->ulModeCount : DAL_MODE_TABLE_ENTRIES;
}
ULONG ControllerCount(const DAL_INSTANCE* inst) {
  return inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
}
// One of these rules being on is enough to send each controller of an entry through
// RestrictedValid instead of OpenValid.
bool Restricting(const DAL_INSTANCE* inst) {
  return bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODES) || bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST) ||
         bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING) || bDALRule(inst, DALRULE_ENUMDISPLAYSRESTRICTMODES) ||
         bDALRule(inst, DALRULE_RESTRICTLARGEDESKTOPMODESLOWESTDEV);
}
// Under these two rules an entry must suit all the displays considered; under the other
// restricting rules one suitable display can be enough.
bool Lowest(const DAL_INSTANCE* inst) {
  return bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST) || bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING);
}
// True when need is 0. With have 0x5, need 0x4 is covered, but need 0x6 is not, because bit 0x2 is
// absent.
bool Covers(ULONG have, ULONG need) { return (have & need) == need; }

// The table entry of a mode, or null.
const DAL_MODE_ENTRY* Entry(DAL_INSTANCE* inst, const DAL_MODE& mode) {
  ULONG index = 0;
  return bDALFindMode(inst, &mode, &index) ? &pDALModeTable(inst)[index] : nullptr;
}

// The half of a large-desktop entry when the context allows its split, or null.
const DAL_MODE_ENTRY* AllowedHalf(DAL_INSTANCE* inst, const DAL_LISTING_CONTEXT& ctx, const DAL_MODE& mode) {
  const bool both = bDALViewUsesBothControllers(inst, ctx.ulView, &ctx.ulControllerMask) &&
                    (ctx.ulFlags & (DAL_LIST_SPLIT_WIDTH | DAL_LIST_SPLIT_HEIGHT));
  // Without two controllers and a split flag, a large-desktop entry still gets its half while the
  // layer starts in the large-desktop state.
  if (!both && (inst->ulStateFlags & kStateLargeDesktopModes) != kStateLargeDesktopModes) return nullptr;
  // The search writes the half into the mode it is given, so it works on a copy and the table
  // entry stays whole.
  DAL_MODE half = mode;
  ULONG axis = 0;
  if (!bDALFindHalfMode(inst, &half, &axis)) return nullptr;
  // Axis 0 is a split of the width and any other value a split of the height; the context must
  // allow the very axis this entry is split along.
  if (!(ctx.ulFlags & (axis == 0 ? DAL_LIST_SPLIT_WIDTH : DAL_LIST_SPLIT_HEIGHT))) return nullptr;
  return Entry(inst, half);
}

// kNone lets the controller loop go on, kStop ends it and keeps the answer gathered so far, and
// kInvalidStop ends it and discards an acceptance by an earlier controller.
enum class Verdict { kNone, kInvalidStop, kStop };

// One controller's answer for an entry that the restricting rules do not govern.
bool OpenValid(DAL_INSTANCE* inst, const DAL_LISTING_CONTEXT& ctx, const DAL_MODE_ENTRY& e, ULONG c, ULONG d) {
  const DAL_MODE& m = e.Mode;
  // An ordinary entry fails here only when it carries a display's refresh, has neither exempting
  // flag, and the rule against reporting custom refresh rates is on.
  if (!(m.ulFlags & DALMODE_LARGE_DESKTOP))
    return !((m.ulFlags & DALMODE_DISPLAY_REFRESH) && !(m.ulFlags & (DALMODE_NO_BANDWIDTH_CHECK | kCustomRefreshFlag)) &&
             bDALRule(inst, DALRULE_DONOTREPORTCUSTOMREFRESHRATE));
  const DAL_MODE_ENTRY* half = AllowedHalf(inst, ctx, m);
  if (!half) return false;
  // A half without the restricting flag passes whatever the displays; one with it needs at least
  // one of the displays in d on this controller.
  return !(half->Mode.ulFlags & kHalfWide) || (half->aulDisplayMask[c] & d);
}

// One controller's answer under the restricting rules; may ask for the 60 Hz copy.
bool RestrictedValid(DAL_INSTANCE* inst, DAL_LISTING_CONTEXT& ctx, const DAL_MODE_ENTRY& e, ULONG c, ULONG d) {
  const DAL_MODE& m = e.Mode;
  if (m.ulFlags & DALMODE_LARGE_DESKTOP) {
    const DAL_MODE_ENTRY* half = AllowedHalf(inst, ctx, m);
    // The half must also run on one of the view's controllers; the caller has tested that only for
    // the whole entry.
    if (!half || !(half->ulControllerMask & ctx.ulControllerMask)) return false;
    const bool cover = Lowest(inst) || bDALRule(inst, DALRULE_RESTRICTLARGEDESKTOPMODESLOWESTDEV);
    return cover ? Covers(half->aulDisplayMask[c], d) : (half->aulDisplayMask[c] & d) != 0;
  }
  // Here the entry's own mask for this controller decides. The enumeration rule accepts it if the
  // mask names any display at all, otherwise the mask must share a display with d.
  if (!Lowest(inst))
    return bDALRule(inst, DALRULE_ENUMDISPLAYSRESTRICTMODES) ? e.aulDisplayMask[c] != 0 : (e.aulDisplayMask[c] & d) != 0;
  // Which displays show a size, and which show the exact entry, is asked of the table over every
  // controller: a view whose displays sit on two controllers lists what each shows on its own.
  if (!Covers(ulDALModeDisplayMask(inst, &m, FALSE), d)) return false;
  if (!bDALModeOnDisplays(inst, &m, d)) return false;
  const ULONG lcd = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD);
  // Applies when the LCD is the one display among d that the stricter mask query returns and the
  // entry runs below 60 Hz. A 50 Hz entry is then listed as a 60 Hz copy, unless the table already
  // has a 60 Hz entry for the LCD, which would make the copy a duplicate.
  if (lcd && (d & lcd) && (ulDALModeDisplayMask(inst, &m, TRUE) & d) == lcd && m.ulRefreshRate < 60) {
    DAL_MODE at60 = m;
    at60.ulRefreshRate = 60;
    if (bDALModeOnDisplays(inst, &at60, lcd)) return false;  // the 60 Hz entry itself is listed
    ctx.Copy60 = DAL_MODE{m.ulFlags, m.ulWidth, m.ulHeight, m.ulBitsPerPixel, 60};
    ctx.ulUse60 = 1;
  }
  return true;
}

// The fixed-display reporting rule for one controller: no effect, the entry is invalid, or the loop over
// the controllers ends as it stands.
Verdict FixedDisplayRule(DAL_INSTANCE* inst, const DAL_MODE_ENTRY& e, ULONG c, bool here) {
  const DAL_MODE& m = e.Mode;
  // Entries that are neither non-standard nor listed by a display pass untouched, as does every
  // entry when the rule is off.
  if (!bDALRule(inst, DALRULE_DYNAMICFIXEDDISPLAYMODEREPORTING) ||
      !(m.ulFlags & (DALMODE_NON_STANDARD | DALMODE_DISPLAY_LISTED)))
    return Verdict::kNone;
  const ULONG cv = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_CV);
  const bool cvConnected = cv && (inst->ulConnected & cv);
  // The entry was accepted here, but the only display showing it on this controller is a CV
  // display that is not connected. An interlaced mode of 480 lines is then invalid; another mode
  // keeps its acceptance and the loop ends.
  if (here && cv && e.aulDisplayMask[c] == cv && !cvConnected)
    return m.ulHeight == 480 && (m.ulFlags & DALMODE_INTERLACED) ? Verdict::kInvalidStop : Verdict::kStop;
  // A custom-refresh entry needs a connected CV display, and a display-listed entry needs a
  // connected display on this controller.
  if (((m.ulFlags & kCustomRefreshFlag) && !cvConnected) ||
      ((m.ulFlags & DALMODE_DISPLAY_LISTED) && !(e.aulDisplayMask[c] & inst->ulConnected)))
    return Verdict::kInvalidStop;
  return Verdict::kNone;
}

// The controllers' modes for a full search: the entry on the context's controllers, the other mode on a
// controller outside them that has displays.
void RequestedModes(DAL_INSTANCE* inst, const DAL_LISTING_CONTEXT& ctx, const DAL_MODE& m, DAL_MODE* requested,
                    ULONG* masks, ULONG* types) {
  for (ULONG c = 0; c < ControllerCount(inst); ++c) {
    // The mask is provisional: a controller that gets neither mode has it cleared below, so that
    // displays are not passed on without a mode. The types are derived last, from the mask that
    // remains.
    masks[c] = ctx.aulDisplayMasks[c];
    if (ctx.ulControllerMask & (1u << c))
      requested[c] = m;
    else if ((ctx.ulFlags & DAL_LIST_OTHER_IN_USE) && masks[c])
      requested[c] = ctx.OtherMode;
    else
      masks[c] = 0;
    types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
  }
}

// The mode is taken by value because a large-desktop entry is replaced by its half before the
// search.
bool FullSearch(DAL_INSTANCE* inst, const DAL_LISTING_CONTEXT& ctx, DAL_MODE m) {
  ULONG flags;
  // Only two controllers can be asked to agree. With mask 0x3 the same-rate flag wins over the
  // same-mode flag and gives 0x400; with mask 0x1 both are ignored, and the result is 0x200, or 0
  // if the context asks for no search.
  const bool two = __builtin_popcount(ctx.ulControllerMask & 0x3) >= 2;
  const ULONG single = (ctx.ulFlags & DAL_LIST_SEARCH_NONE) ? 0 : 0x200;
  if (!two)
    flags = single;
  else if (ctx.ulFlags & DAL_LIST_SEARCH_SAME_RATE)
    flags = 0x400;
  else if (ctx.ulFlags & DAL_LIST_SEARCH_SAME_MODE)
    flags = 0x100;
  else
    flags = single;
  // Each of the view's controllers is then requested with the half; an entry without a half cannot
  // be validated and is refused.
  if ((m.ulFlags & DALMODE_LARGE_DESKTOP) && !bDALFindHalfMode(inst, &m, nullptr)) return false;
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  RequestedModes(inst, ctx, m, requested, masks, types);
  return bDALValidateDisplayConfigModes(inst, requested, chosen, masks, types, TRUE, flags) != FALSE;
}

bool AdapterBandwidthValid(DAL_INSTANCE* inst, const DAL_LISTING_CONTEXT& ctx, const DAL_MODE& m) {
  const DAL_VIEW& v = inst->aViews[ctx.ulView];
  // A staged view is compared by the mode it is about to take, not the one it still runs.
  const DAL_MODE& mine = (v.ulFlags & DAL_VIEW_STAGED) ? v.StagedMode : v.ModeInUse;
  // The view's own mode is accepted without the combination check. Other entries first need a mode
  // found for each requested controller, and then the chosen modes must be possible together.
  if (bDALModeMatchesWildcard(&m, &mine)) return true;
  DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, given[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
  ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
  RequestedModes(inst, ctx, m, requested, masks, types);
  if (!bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, 0)) return false;
  return bDALCheckControllerCombination(inst, chosen, types) != FALSE;
}

}  // namespace

extern "C" {

BOOL bDALIsEntryListedForView(DAL_INSTANCE* inst, DAL_LISTING_CONTEXT* ctx) {
  if (!inst || !ctx) return FALSE;
  // Cleared before the range checks, so that a caller reusing one context for many entries does
  // not read the previous entry's answers.
  ctx->ulReport = 0;
  ctx->ulUse60 = 0;
  if (ctx->ulEntry >= ViewTableCount(inst) || ctx->ulView >= DAL_MAX_VIEWS) return FALSE;
  const DAL_MODE_ENTRY& e = pDALModeTable(inst)[ctx->ulEntry];
  const DAL_MODE& m = e.Mode;
  if (!(e.ulControllerMask & ctx->ulControllerMask)) return FALSE;
  ctx->ulReport = 1;
  // The mode the view runs while its controllers are assigned stays listed whatever the rules and
  // checks below say (a view-only entry excepted), unless the caller asks otherwise.
  const DAL_VIEW& v = inst->aViews[ctx->ulView];
  const bool inUse = !(ctx->ulFlags & DAL_LIST_NOT_IN_USE) && bDALIsViewModeInUse(inst, ctx->ulView, &m);
  // The common exit for a refused entry. The 60 Hz copy is dropped in either case, so a mode in
  // use is listed exactly as the table has it.
  auto invalid = [&] {
    ctx->ulUse60 = 0;
    if (inUse) return TRUE;
    ctx->ulReport = 0;
    return FALSE;
  };

  const bool pruning = bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING);
  // With pruning on, only the view's own controllers count; otherwise the other view's displays
  // join d as well. For controller mask 0x1 and display masks 0x1 and 0x8, d is 0x1 with pruning
  // and 0x9 without.
  auto considered = [&](ULONG c) { return !pruning || (ctx->ulControllerMask & (1u << c)); };
  ULONG d = 0;
  for (ULONG c = 0; c < ControllerCount(inst); ++c)
    if (considered(c)) d |= ctx->aulDisplayMasks[c];

  bool valid = false;
  const bool restricting = Restricting(inst);
  for (ULONG c = 0; c < ControllerCount(inst); ++c) {
    if (!considered(c)) continue;
    const bool here = restricting ? RestrictedValid(inst, *ctx, e, c, d) : OpenValid(inst, *ctx, e, c, d);
    // One accepting controller is enough, and a later refusal does not undo it; only a
    // kInvalidStop verdict does.
    if (here) valid = true;
    const Verdict verdict = FixedDisplayRule(inst, e, c, here);
    if (verdict == Verdict::kInvalidStop) valid = false;
    if (verdict != Verdict::kNone) break;
  }
  // Tested ahead of the shared refusal exit, which would keep a mode in use listed; hence both
  // outputs are cleared by hand here.
  if (e.ulEntryBits & DAL_ENTRY_VIEW_ONLY) {
    ctx->ulReport = ctx->ulUse60 = 0;
    return FALSE;
  }
  if (!valid) return invalid();

  if (ctx->ulFlags & DAL_LIST_SECOND_VIEW) {
    if (m.ulBitsPerPixel == 8 && bDALRule(inst, DALRULE_RESTRICT8BPPON2NDDRV)) return invalid();
    if (m.ulWidth == 640 && m.ulHeight == 480 && bDALRule(inst, DALRULE_RESTRICT640x480MODE)) return invalid();
  }
  const bool enabled = (v.ulFlags & DAL_VIEW_ENABLED) != 0;
  // The costly check runs only for an enabled view that has displays, and only when a rule or the
  // caller asks for it. Large-desktop entries skip it during start-up.
  if (enabled && (ctx->ulFlags & DAL_LIST_HAS_DISPLAYS) &&
      (pruning || bDALRule(inst, DALRULE_BANDWIDTHMODEENUM) || (ctx->ulFlags & DAL_LIST_FULL_SEARCH)) &&
      !((m.ulFlags & DALMODE_LARGE_DESKTOP) && (inst->ulStateFlags & DAL_STATE_STARTING))) {
    bool ok;
    if (ctx->ulFlags & DAL_LIST_FULL_SEARCH) {
      ok = FullSearch(inst, *ctx, m);
    } else {
      // The check judges the entry as any other request; the starting mode it would record for a refused
      // 8 bits-per-pixel request on the second view is not kept: a listing only asks.
      DAL_VIEW& writable = inst->aViews[ctx->ulView];
      const ULONG keep = writable.ulDefaultModeValid;
      const DAL_MODE keepMode = writable.DefaultMode;
      // The old value and mode are put back right after the call, before the refusal can return,
      // so both outcomes leave the view's starting mode as it was.
      writable.ulDefaultModeValid = DAL_DEFAULT_MODE_NONE;
      DAL_MODE trial = m;
      ok = bDALSetViewModeByRecord(inst, ctx->ulView, &trial, 1) != 0;
      writable.ulDefaultModeValid = keep;
      writable.DefaultMode = keepMode;
    }
    if (!ok) return invalid();
  }
  if (bDALRule(inst, DALRULE_ADAPTERBANDWIDTHMODEENUM) && !(m.ulFlags & DALMODE_LARGE_DESKTOP) &&
      !AdapterBandwidthValid(inst, *ctx, m))
    return invalid();
  if ((ctx->ulFlags & DAL_LIST_SECOND_VIEW) && inst->Options.ulSecondViewMinMode) {
    // Falling short in one respect is enough: against a minimum of 800x600 at 16 bpp, 1024x768 at
    // 8 bpp is refused. A minimum left at zero refuses nothing.
    const DAL_MODE& min = ctx->MinimumMode;
    if (m.ulWidth < min.ulWidth || m.ulHeight < min.ulHeight || m.ulBitsPerPixel < min.ulBitsPerPixel)
      return invalid();
  }
  return TRUE;
}

ULONG ulDALGetViewModeList(PVOID instance, ULONG view, DAL_MODE* out, ULONG capacity) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst || view >= DAL_MAX_VIEWS || !out) return 0;
  const ULONG count = ViewTableCount(inst);
  // The buffer must have room for the whole table, even if few entries end up listed. That makes
  // the writes below need no bounds check, but a result of 0 can also mean that the buffer was too
  // small.
  if (capacity < count) return 0;
  // Monitor information the operating system gave the first CRT since the table's masks were made
  // changes what that CRT shows: the masks are made again (every entry's, a superset of the entries the
  // controller check added).
  const ULONG crt = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_CRT);
  if (crt && bDALCheckOsMonitorInfo(inst, ulDALLowestBitIndex(crt))) vDALRecomputeModeDisplayMasks(inst);
  vDALRefreshModeValidity(inst);

  DAL_LISTING_CONTEXT ctx{};
  ctx.ulView = view;
  DAL_VIEW& v = inst->aViews[view];
  const bool largeRule = bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP);
  const DAL_MODE* reference = nullptr;
  // The first staged byte is the controller mask, and the bytes after it are the display masks,
  // one per controller. A staged arrangement takes precedence over the running one; a staged view
  // without controllers falls through to the defaults below.
  if ((v.ulFlags & DAL_VIEW_STAGED) && v.aucStaged[0]) {
    ctx.ulControllerMask = v.aucStaged[0];
    reference = &v.StagedMode;
  } else if (!(v.ulFlags & DAL_VIEW_STAGED) && (v.ulFlags & DAL_VIEW_ENABLED) && inst->aulViewControllers[view]) {
    ctx.ulControllerMask = inst->aulViewControllers[view];
    reference = &v.ModeInUse;
  }
  if (reference) {
    if (largeRule) ctx.ulFlags |= DAL_LIST_SPLIT_WIDTH | DAL_LIST_SPLIT_HEIGHT;
    // A view already on a large desktop keeps only the axis it is split along: a mode split in
    // width (axis 0) loses the height flag.
    if ((reference->ulFlags & DALMODE_LARGE_DESKTOP) && !(inst->ulStateFlags & DAL_STATE_HALF_SPLIT)) {
      DAL_MODE half = *reference;
      ULONG axis = 0;
      if (bDALFindHalfMode(inst, &half, &axis)) ctx.ulFlags &= ~(axis == 0 ? DAL_LIST_SPLIT_HEIGHT : DAL_LIST_SPLIT_WIDTH);
    }
  } else if (view == 0) {
    ctx.ulControllerMask = 1;
  } else {
    // The second-view flag is set only on this path, so the limits on 8 bpp, 640x480 and the
    // minimum mode do not touch a second view that has a staged or running mode.
    ctx.ulControllerMask = 2;
    ctx.ulFlags |= DAL_LIST_SECOND_VIEW;
    if (inst->Options.ulSecondViewMinMode) bDALReadSecondDriverMinMode(inst, &ctx.MinimumMode);
  }

  bool hasDisplays[DAL_MAX_VIEWS] = {};
  // Both views' displays are gathered per controller, staged masks taking the place of current
  // ones. The listed view counts the controllers it holds as they are; the other view counts only
  // once its controllers are marked as assigned.
  for (ULONG w = 0; w < DAL_MAX_VIEWS; ++w) {
    const DAL_VIEW& wv = inst->aViews[w];
    ULONG contribution = 0;
    for (ULONG c = 0; c < ControllerCount(inst); ++c) {
      ULONG add = 0;
      if (wv.ulFlags & DAL_VIEW_STAGED)
        add = wv.aucStaged[1 + c];
      else if ((inst->aulViewControllers[w] & (1u << c)) && (w == view || (wv.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)))
        add = inst->aControllers[c].ulDisplayMask;
      ctx.aulDisplayMasks[c] |= add;
      contribution |= add;
    }
    hasDisplays[w] = contribution != 0;
  }
  if (hasDisplays[view]) ctx.ulFlags |= DAL_LIST_HAS_DISPLAYS;

  const ULONG other = ulDALOtherView(view);
  if (hasDisplays[0] && hasDisplays[1]) {
    const DAL_VIEW& ov = inst->aViews[other];
    bool found = false;
    // A staged view does not run its new mode yet, so the modes its arrangement would get are
    // worked out, and the one for its first controller stands for the view.
    if (ov.ulFlags & DAL_VIEW_STAGED) {
      DAL_MODE requested[DAL_MAX_CONTROLLERS] = {}, given[DAL_MAX_CONTROLLERS] = {}, chosen[DAL_MAX_CONTROLLERS] = {};
      ULONG masks[DAL_MAX_CONTROLLERS] = {}, types[DAL_MAX_CONTROLLERS] = {};
      for (ULONG c = 0; c < ControllerCount(inst); ++c) {
        if (!(ov.aucStaged[0] & (1u << c))) continue;
        requested[c] = ov.StagedMode;
        masks[c] = ov.aucStaged[1 + c];
        types[c] = ulDALDisplayTypesOfMask(inst, masks[c], 0);
      }
      if (bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, 0)) {
        for (ULONG c = 0; c < ControllerCount(inst) && !found; ++c) {
          if (!(ov.aucStaged[0] & (1u << c))) continue;
          ctx.OtherMode = chosen[c];
          found = true;
        }
      }
    } else {
      for (ULONG c = 0; c < ControllerCount(inst) && !found; ++c) {
        if (!(inst->aulViewControllers[other] & (1u << c))) continue;
        ctx.OtherMode = inst->aControllers[c].CurrentMode;
        found = true;
      }
    }
    // Without this flag RequestedModes leaves the other view's controllers out of the request, so
    // a failed search above means that the entries are judged alone.
    if (found) ctx.ulFlags |= DAL_LIST_OTHER_IN_USE;
  }

  bool anyDisplays = false;
  for (ULONG c = 0; c < ControllerCount(inst); ++c) anyDisplays = anyDisplays || ctx.aulDisplayMasks[c];
  // With no displays on either view, the connected ones are placed on the view's highest
  // controller (mask 0x3 gives controller 1), or the default display if none is connected. The
  // has-displays flag stays off, so the mode-set check is not run for such a list.
  if (!anyDisplays) {
    ULONG top = 0;
    for (ULONG c = 0; c < ControllerCount(inst); ++c)
      if (ctx.ulControllerMask & (1u << c)) top = c;
    const ULONG connected = inst->ulConnected & ((1u << inst->ulDisplayCount) - 1);
    ctx.aulDisplayMasks[top] = connected ? connected : 1u << ulDALDefaultDisplay(inst);
  }
  // Comes after the narrowing to one axis above and deliberately overrides it: both splits are
  // open in this state.
  if ((inst->ulStateFlags & kStateLargeDesktopModes) == kStateLargeDesktopModes)
    ctx.ulFlags |= DAL_LIST_SPLIT_WIDTH | DAL_LIST_SPLIT_HEIGHT;

  const bool enabled = (v.ulFlags & DAL_VIEW_ENABLED) != 0;
  const bool otherEnabled = (inst->aViews[other].ulFlags & DAL_VIEW_ENABLED) != 0;
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  ULONG written = 0;
  // Walked from the last entry to the first, which gives the smallest-first order. The test before
  // the decrement suits the unsigned counter: a count of 3 visits 2, 1, 0, and a count of 0 visits
  // nothing.
  for (ULONG n = count; n-- > 0;) {
    ctx.ulEntry = n;
    const bool listed = bDALIsEntryListedForView(inst, &ctx) != FALSE;
    if (!listed && !(ctx.ulReport && !enabled)) continue;
    // A large desktop is not offered while the other view is enabled, even when the entry itself
    // passed.
    if ((table[n].Mode.ulFlags & DALMODE_LARGE_DESKTOP) && otherEnabled) continue;
    out[written++] = ctx.ulUse60 ? ctx.Copy60 : table[n].Mode;
  }
  return written;
}

}  // extern "C"
