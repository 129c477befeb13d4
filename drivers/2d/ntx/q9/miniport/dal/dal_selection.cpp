// Display selection: which displays each view shows and on which controller, the checks a display type
// must pass to join a controller, and the object-map entries that record a selection.
#include <cstring>
#include <initializer_list>

#include "dal_display_requests.h"
#include "dal_edid.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// Default-device order: CRT, second-DAC CRT, DFP, external DFP, LCD, component video, TV.
constexpr ULONG kDefaultOrder[] = {DAL_DISPLAY_CRT,     DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFP, DAL_DISPLAY_DFPEXTTMDS,
                                   DAL_DISPLAY_LCD,     DAL_DISPLAY_CV,        DAL_DISPLAY_TV};
// The table also drives ulDALTypesToDisplayMask, so a type missing here would yield no display bit
// there; the size check ties the row to the number of display slots.
static_assert(sizeof kDefaultOrder / sizeof kDefaultOrder[0] == DAL_MAX_DISPLAYS);

// The index of the first registered display of the type, or DAL_MAX_DISPLAYS.
ULONG FirstOfType(DAL_INSTANCE* inst, ULONG type) {
  // The first display comes back as a bit and is turned into an index: bit 0x04 gives 2. Counting
  // trailing zeros of 0 is undefined, so the empty case is answered separately with an index no
  // display can have.
  const ULONG bit = ulDALFirstDisplayOfType(inst, type);
  return bit ? static_cast<ULONG>(__builtin_ctz(bit)) : DAL_MAX_DISPLAYS;
}

// Display priority sequence default: LCD, DFP, external DFP, CRT, second-DAC CRT, TV, component video.
constexpr ULONG kPriorityDefault[] = {DAL_DISPLAY_LCD, DAL_DISPLAY_DFP,       DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CRT,
                                      DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_TV, DAL_DISPLAY_CV};
// vDALPriorityList indexes this table with the same slot number as the instance's own sequence, so
// both must have DAL_MAX_DISPLAYS slots.
static_assert(sizeof kPriorityDefault / sizeof kPriorityDefault[0] == DAL_MAX_DISPLAYS);
// One stored table is two halves back to back: the one-view entries, then the two-view entries,
// 768 bytes each.
constexpr ULONG kTableBytes = 2 * DAL_OBJECT_MAP_ENTRIES * DAL_OBJECT_MAP_ENTRY_BYTES;
// The loader takes a stored table only at exactly this length, so a change of the entry size or
// count turns every table saved before it stale.
static_assert(kTableBytes == 1536);
// These index the third-level tables of aucObjectMap and the save cursors. The object table is
// looked up by the types that are connected or confirmed, the select table by the types that are
// selected.
constexpr ULONG kSelectionObjectTable = 0, kSelectionSelectTable = 1;

// The clamped count bounds the controller loops and builds the controller masks below: with 2
// controllers (1 << 2) - 1 gives 0x3.
ULONG SelectionCount(const DAL_INSTANCE* inst) {
  return inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
}
// Display i is bit i, so 3 registered displays give 0x7 and none gives 0. Masks read from stored
// entries are cut to this before they reach a controller.
ULONG SelectionRegistered(const DAL_INSTANCE* inst) {
  const ULONG n = inst->ulDisplayCount < DAL_MAX_DISPLAYS ? inst->ulDisplayCount : DAL_MAX_DISPLAYS;
  return (1u << n) - 1;
}
ULONG RegisteredTypes(DAL_INSTANCE* inst) { return ulDALDisplayTypesOfMask(inst, SelectionRegistered(inst), 0) & DAL_DISPLAY_TYPES; }
// Registered displays of the class whose whole type lies in T.
ULONG ClassDisplaysIn(DAL_INSTANCE* inst, ULONG cls, ULONG t) {
  // This counts displays, not types: two registered displays of one type count as two even though
  // they add a single type bit to the set.
  ULONG n = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const ULONG type = ulDALDisplayType(&inst->aDisplays[i]);
    if ((type & cls) && (type & t) == type) n++;
  }
  return n;
}
bool Has(ULONG set, ULONG types) { return (set & types) != 0; }

// The type sequence of a view's candidate list.
void vDALPriorityList(DAL_INSTANCE* inst, ULONG scheme, ULONG types, ULONG* out, ULONG* n) {
  *n = 0;
  // Scheme 3 puts component video ahead of the whole sequence; the loop then passes over it so
  // that it is not listed again.
  if (scheme == 3 && (types & DAL_DISPLAY_CV)) out[(*n)++] = DAL_DISPLAY_CV;
  for (ULONG k = 0; k < DAL_MAX_DISPLAYS; ++k) {
    ULONG t = inst->aulPrioritySequence[k];
    // A slot counts only when it names exactly one type. Zero, or several bits such as 0x06 (0x06
    // & 0x05 leaves 0x04), falls back to the default type of the same slot.
    if (!t || (t & (t - 1))) t = kPriorityDefault[k];
    if (!(types & t) || (scheme == 3 && t == DAL_DISPLAY_CV)) continue;
    // A configured slot and a defaulted one can name the same type. The earlier place wins;
    // without this check the type would be offered to the controllers twice.
    bool seen = false;
    for (ULONG j = 0; j < *n; ++j) seen = seen || out[j] == t;
    if (!seen) out[(*n)++] = t;
  }
}
// Moves the listed types that the set holds to the front, keeping the order of both groups.
void vDALPreferTypes(ULONG* list, ULONG n, ULONG set) {
  // A stable partition through two scratch rows: the list LCD, DFP, CRT with only CRT in the set
  // becomes CRT, LCD, DFP. The list may hold at most DAL_MAX_DISPLAYS types.
  ULONG front[DAL_MAX_DISPLAYS], back[DAL_MAX_DISPLAYS], f = 0, b = 0;
  for (ULONG k = 0; k < n; ++k) (set & list[k] ? front[f++] : back[b++]) = list[k];
  for (ULONG k = 0; k < f; ++k) list[k] = front[k];
  for (ULONG k = 0; k < b; ++k) list[f + k] = back[k];
}

// An entry holds three bytes for each view: a controller mask, then the display mask of controller
// 0 and of controller 1. Both views get the same part here, so a default display of index 1 gives
// 1, 2, 0, 1, 2, 0.
void DefaultEntry(DAL_INSTANCE* inst, UCHAR* e) {
  std::memset(e, 0, DAL_OBJECT_MAP_ENTRY_BYTES);
  e[0] = e[3] = 1;
  e[1] = e[4] = static_cast<UCHAR>(1u << ulDALDefaultDisplay(inst));
}

}  // namespace

extern "C" {

// Answers an index, not a bit. The LCD rule is asked before the component-video rule, and either
// counts only when such a display is registered; otherwise the fixed order decides. With no
// display at all the answer is 0, the same as for display 0.
ULONG ulDALDefaultDisplay(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  if (bDALRule(inst, DALRULE_SETLCDASDEFAULTDEVICE) && FirstOfType(inst, DAL_DISPLAY_LCD) < DAL_MAX_DISPLAYS)
    return FirstOfType(inst, DAL_DISPLAY_LCD);
  if (bDALRule(inst, DALRULE_SETCVASDEFAULTDEVICE) && FirstOfType(inst, DAL_DISPLAY_CV) < DAL_MAX_DISPLAYS)
    return FirstOfType(inst, DAL_DISPLAY_CV);
  for (ULONG type : kDefaultOrder)
    if (FirstOfType(inst, type) < DAL_MAX_DISPLAYS) return FirstOfType(inst, type);
  return 0;
}

// A type contributes only its first registered display, so the mask can name fewer displays than
// the adapter has. DisplaysOfTypeMask is the variant that takes them all.
ULONG ulDALTypesToDisplayMask(DAL_INSTANCE* inst, ULONG types) {
  if (!inst) return 0;
  ULONG mask = 0;
  for (ULONG type : kDefaultOrder)
    if (types & type) mask |= ulDALFirstDisplayOfType(inst, type);
  return mask;
}


// ---- the four combination checks ----
BOOL bDALCheckTypePairing(DAL_INSTANCE* inst, ULONG all, ULONG on, ULONG candidate) {
  // In these checks `all` holds the types already accepted on whichever controller, `on` those on
  // the controller being tried, and `candidate` the one type to add. Here t is what that
  // controller would then show.
  const ULONG t = on | candidate;
  // Unless the rule lifts it, a controller takes at most one CRT-class and one panel-class
  // display. The count is of registered displays, so two displays of one type already exceed it.
  if (!bDALRule(inst, DALRULE_SETCRTANDDFPTYPESONPRIMARYCONTROLLER) &&
      (ClassDisplaysIn(inst, DAL_DISPLAY_CRT_CLASS, t) > 1 || ClassDisplaysIn(inst, DAL_DISPLAY_PANEL_CLASS, t) > 1))
    return FALSE;
  // No rule lifts this one: a panel and a television cannot share a controller.
  if (Has(t, DAL_DISPLAY_PANEL_CLASS) && Has(t, DAL_DISPLAY_TV)) return FALSE;
  // An exclusive display's mask names the outputs that share its DAC or encoder: the pair is refused
  // whichever of the two carries the rule (the television's names the component output, the component
  // output's only the CRT on its DAC), so the order the types are taken in does not decide.
  const ULONG accepted = all;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const GDO_INTERFACE* rec = inst->aDisplays[i].pInterface;
    if (!rec || !(rec->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE)) continue;
    // The accepted types as they stood on entry are used, because `all` grows further down when
    // the candidate's own record is met.
    if ((rec->ulDisplayType & accepted) && (rec->ulExclusionMask & candidate)) return FALSE;
    if (rec->ulDisplayType != candidate) continue;
    // This is the other direction: the candidate carries the exclusion and something already
    // accepted is in its mask.
    if (all & rec->ulExclusionMask) return FALSE;
    // Adding the type here means that a later exclusive record of the same type is also held
    // against it.
    all |= rec->ulDisplayType;
  }
  return TRUE;
}

BOOL bDALCheckRuleRestrictions(DAL_INSTANCE* inst, ULONG controller, ULONG all, ULONG on, ULONG candidate) {
  // The two sets separate the two kinds of rule: t is one controller, e is the whole adapter. With
  // component video on controller 0 and the television tried on controller 1, t holds only the
  // television while e holds both, so only the simultaneous-activity line can refuse the pair.
  const ULONG t = on | candidate, e = all | candidate;
  constexpr ULONG crt = DAL_DISPLAY_CRT_CLASS, dfp = DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS;
  // Each row pairs a rule with the combination it forbids, worked out beforehand. A new
  // restriction is a new row, and it must choose between t and e.
  const struct {
    DAL_RULE rule;
    bool refused;
  } lines[] = {
      {DALRULE_NOCRTANDLCDONSAMECONTROLLER, Has(t, crt) && Has(t, DAL_DISPLAY_PANEL_CLASS)},
      {DALRULE_NOCRTANDDFPONSAMECONTROLLER, Has(t, crt) && Has(t, dfp)},
      {DALRULE_NOTVANDCRTONSAMECONTROLLER, Has(t, crt) && Has(t, DAL_DISPLAY_TV)},
      {DALRULE_SETEXTTMDSONPRIMARYCONTROLLER, controller == 1 && candidate == DAL_DISPLAY_DFPEXTTMDS},
      {DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY, Has(e, crt) && Has(e, dfp)},
      {DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY, Has(e, crt) && Has(e, DAL_DISPLAY_TV)},
      {DALRULE_NOCVANDTVACTIVESIMULTANEOUSLY, Has(e, DAL_DISPLAY_CV) && Has(e, DAL_DISPLAY_TV)},
      {DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY, Has(e, DAL_DISPLAY_TV) && Has(e, dfp)},
      {DALRULE_NOCRTTVANDDVIACTIVESIMULTANEOUSLY, Has(e, crt) && Has(e, DAL_DISPLAY_TV) && Has(e, dfp)},
      {DALRULE_LCDENABLEDONPRIMARYCONTROLLER, controller != 0 && candidate == DAL_DISPLAY_LCD},
      {DALRULE_LCDONPRIMARYCONTROLLERONLY, controller != 0 && candidate == DAL_DISPLAY_LCD},
      {DALRULE_RESTRICT2ACTIVEDISPLAYS, ulDALCountDisplaysOfTypes(inst, e) > 2},
  };
  // A forbidden combination refuses the candidate only while its rule is set, so the rule is
  // looked up only for the rows that matched.
  for (const auto& line : lines)
    if (line.refused && bDALRule(inst, line.rule)) return FALSE;
  return TRUE;
}

BOOL bDALCheckControllerCaps(DAL_INSTANCE* inst, ULONG controller, ULONG all, ULONG on, ULONG candidate) {
  if (controller >= SelectionCount(inst)) return TRUE;  // the panel check refuses it
  const DAL_CONTROLLER& ctl = inst->aControllers[controller];
  const GCO_INTERFACE* gco = ctl.pInterface;
  // Without a controller object there are no capabilities to restrict the choice, so the candidate
  // passes.
  if (!gco) return TRUE;
  const ULONG t = on | candidate, e = all | candidate;
  // A controller object that announces device mapping must confirm the full set of types the
  // controller would show. If it announces the capability but gives no function for it, the answer
  // is a refusal.
  if ((gco->ulCapsS & GCO_S_DEVICE_MAPPING) &&
      !(gco->IsDeviceMappingSupported && gco->IsDeviceMappingSupported(ctl.pvPrivate, controller, t)))
    return FALSE;
  const ULONG caps = gco->aulControllerCaps[controller];
  // Capability 0x10000 looks at the whole adapter: the second-DAC CRT and the television may not
  // be lit together even on different controllers.
  if ((caps & 0x10000) && Has(e, DAL_DISPLAY_CRT2NDDAC) && Has(e, DAL_DISPLAY_TV)) return FALSE;
  // Capability 0x20000 looks at this controller alone: component video must be its only type.
  if ((caps & 0x20000) && Has(t, DAL_DISPLAY_CV) && (t & ~DAL_DISPLAY_CV)) return FALSE;
  return TRUE;
}

BOOL bDALCheckPanelResolution(DAL_INSTANCE* inst, ULONG controller, ULONG types) {
  // The controller number is used for nothing but this range test. Asking about controller 1
  // therefore also asks whether a second controller exists.
  if (controller >= SelectionCount(inst)) return FALSE;
  const ULONG mask = ulDALTypesToDisplayMask(inst, types);
  // Types with no registered display give an empty mask and are refused, so a type bit alone
  // cannot pass; there must be a display behind it.
  return mask && bDALCheckPanelSizeRestriction(inst, mask) ? TRUE : FALSE;
}

BOOL bDALCanAddDisplay(DAL_INSTANCE* inst, ULONG controller, ULONG all, ULONG on, ULONG candidate) {
  if (!inst) return FALSE;
  // The candidate must be a single type, since several of the checks compare it for equality. The
  // panel check must stay in the chain: it refuses a controller number out of range, which the
  // capability check lets through.
  return bDALCheckTypePairing(inst, all, on, candidate) &&
                 bDALCheckRuleRestrictions(inst, controller, all, on, candidate) &&
                 bDALCheckControllerCaps(inst, controller, all, on, candidate) &&
                 bDALCheckPanelResolution(inst, controller, on | candidate)
             ? TRUE
             : FALSE;
}

// Judges the displays of the given types one after the other in index order. A refusal does not
// end the loop, and each type joins `all` whether it passed or not, while `on` stays as the caller
// gave it.
BOOL bDALCheckDisplaysOnController(DAL_INSTANCE* inst, ULONG controller, ULONG all, ULONG on, ULONG types) {
  if (!inst) return FALSE;
  BOOL ok = TRUE;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const ULONG type = ulDALDisplayType(&inst->aDisplays[i]);
    if (!(type & types)) continue;
    if (!bDALCanAddDisplay(inst, controller, all, on, type)) ok = FALSE;
    all |= type;
  }
  return ok;
}

namespace {

// The last registered display of the type as a bit, or the bit of its usual index when there is none.
ULONG LastOfType(DAL_INSTANCE* inst, ULONG type, ULONG fallbackIndex) {
  // Later displays overwrite earlier ones, so the highest index wins. The answer is never 0: with
  // fallback index 3 and no such display it is 0x08, a bit that may belong to no registered
  // display, which is why the caller asks separately whether the type exists.
  ULONG bit = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) & type) bit = 1u << i;
  return bit ? bit : 1u << fallbackIndex;
}

// The mobile arrangement of a type combination (schemes 0 and 2 differ; others take neither branch).
void MobileEntry(DAL_INSTANCE* inst, UCHAR* e, ULONG views, ULONG types, ULONG scheme) {
  // The four display bits used throughout: LCD, CRT, TV and DFP, each with the index it usually
  // has when none is registered.
  const ULONG L = LastOfType(inst, DAL_DISPLAY_LCD, 1), R = LastOfType(inst, DAL_DISPLAY_CRT, 0),
              V = LastOfType(inst, DAL_DISPLAY_TV, 2), P = LastOfType(inst, DAL_DISPLAY_DFP, 3);
  // These say which types were asked for; the three flags after them say which types have a
  // registered display. The two can differ, because an entry may be built for a combination the
  // adapter lacks.
  const bool lcd = types & DAL_DISPLAY_LCD, dfp = types & DAL_DISPLAY_DFP, crt = types & DAL_DISPLAY_CRT,
             tv = types & DAL_DISPLAY_TV;
  const bool lcdExists = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD) != 0;
  const bool crtExists = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_CRT) != 0;
  const bool dfpExists = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_DFP) != 0;
  // Asks whether the CRT and the given type fit the panel size restriction together, the condition
  // for showing one picture on both from controller 0.
  auto joint = [&](ULONG x) { return bDALCheckPanelResolution(inst, 0, DAL_DISPLAY_CRT | x) != FALSE; };
  // Adds a display to controller 1 of the first view: the controller bit in byte 0 and the display
  // bit in byte 2 have to be set together, or validation refuses the entry.
  auto second = [&](ULONG d) {
    e[0] |= 2;
    e[2] = static_cast<UCHAR>(e[2] | d);
  };
  auto rule = [&](DAL_RULE r) { return bDALRule(inst, r); };
  // Places the TV beside what is already arranged. If controller 1 has displays it joins them
  // unless the TV and CRT rule forbids it; if controller 1 is empty only scheme 0 opens it.
  // Otherwise the TV is left out.
  auto tvRule = [&](DAL_RULE blocking) {
    if (rule(blocking)) return;
    if (e[2]) {
      if (!rule(DALRULE_NOTVANDCRTONSAMECONTROLLER)) second(V);
    } else if (scheme == 0) {
      e[0] |= 2;
      e[2] = static_cast<UCHAR>(V);
    }
  };
  // No type asked for: the first registered of CRT, DFP, LCD and TV is shown on controller 0.
  if (types == 0) {
    e[0] = 1;
    for (ULONG t : {DAL_DISPLAY_CRT, DAL_DISPLAY_DFP, DAL_DISPLAY_LCD, DAL_DISPLAY_TV}) {
      const ULONG bit = ulDALFirstDisplayOfType(inst, t);
      if (bit) {
        e[1] = static_cast<UCHAR>(bit);
        break;
      }
    }
    // The rule overrides the order just used, but only when an LCD is registered, since L could
    // otherwise be the mere fallback bit.
    if (rule(DALRULE_SETLCDASDEFAULTDEVICE) && lcdExists) e[1] = static_cast<UCHAR>(L);
    return;
  }
  if (!(types & DAL_DISPLAY_TYPES)) return;
  // For two views the first gets controller 0 (bytes 0 and 1) and the second controller 1 (bytes 3
  // and 5), one display each. The scheme plays no part.
  if (views >= 2) {
    const ULONG others = (dfp ? 1 : 0) + (crt ? 1 : 0) + (tv ? 1 : 0);
    if (lcd && others == 0) {
      // A lone display leaves the second view's part zero.
      e[0] = 1, e[1] = static_cast<UCHAR>(L);
    } else if (!lcd && others == 1) {
      e[0] = 1, e[1] = static_cast<UCHAR>(dfp ? P : crt ? R : V);
    } else if (lcd) {
      // The LCD stays with the first view and the second takes one partner, DFP before CRT before
      // TV. With the LCD at index 1 and the CRT at index 0 the entry is 1, 2, 0, 2, 0, 1.
      e[0] = 1, e[1] = static_cast<UCHAR>(L), e[3] = 2, e[5] = static_cast<UCHAR>(dfp ? P : crt ? R : V);
    } else if (dfp && crt) {
      e[0] = 1, e[1] = static_cast<UCHAR>(P);
      // When the CRT may not be lit beside the DFP, the television takes its place if its own rule
      // allows that.
      if (!rule(DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY))
        e[3] = 2, e[5] = static_cast<UCHAR>(R);
      else if (tv && !rule(DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY))
        e[3] = 2, e[5] = static_cast<UCHAR>(V);
    } else if (dfp && tv) {
      e[0] = 1, e[1] = static_cast<UCHAR>(P);
      if (!rule(DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY)) e[3] = 2, e[5] = static_cast<UCHAR>(V);
    } else if (crt && tv) {
      e[0] = 1, e[1] = static_cast<UCHAR>(R);
      if (!rule(DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY)) e[3] = 2, e[5] = static_cast<UCHAR>(V);
    }
    return;
  }
  // One view from here on. Its displays go to controller 0, and to controller 1 only under scheme
  // 0; the second view's three bytes stay zero.
  e[0] = 1;
  if (lcd) {
    e[1] = static_cast<UCHAR>(L);
    if (dfp) {
      // LCD and DFP together: scheme 2 shows the DFP instead of the LCD, scheme 0 shows it beside
      // the LCD on controller 1, and the other schemes keep the LCD alone.
      if (scheme == 2) e[1] = static_cast<UCHAR>(P);
      if (scheme == 0) e[0] = 3, e[2] = static_cast<UCHAR>(e[2] | P);
      // Under scheme 2 a CRT outranks both panels and is shown alone.
      if (crt && scheme == 2) {
        e[1] = static_cast<UCHAR>(R);
        return;
      }
      if (crt) {
        // The CRT and DFP rule matters only in scheme 0, because only there has the DFP just been
        // lit on controller 1.
        if (lcdExists && crtExists && (scheme != 0 || !rule(DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY))) {
          // The CRT first tries to share controller 0 with the LCD. If the sizes do not fit it may
          // join the DFP on controller 1, given that this pair fits as well and no rule keeps the
          // two apart.
          if (joint(DAL_DISPLAY_LCD)) {
            if (!rule(DALRULE_NOCRTANDLCDONSAMECONTROLLER)) e[1] = static_cast<UCHAR>(e[1] | R);
          } else if (!e[2]) {
            if (scheme == 0) e[0] |= 2, e[2] = static_cast<UCHAR>(R);
          } else if (dfpExists && bDALCheckPanelResolution(inst, 1, DAL_DISPLAY_CRT | DAL_DISPLAY_DFP) &&
                     !rule(DALRULE_NOCRTANDDFPONSAMECONTROLLER) && scheme == 0) {
            second(R);
          }
        }
      } else if (tv && !e[2] && scheme == 0) {
        e[0] |= 2;
        e[2] = static_cast<UCHAR>(V);
      }
    } else if (crt) {
      // LCD and CRT without a DFP: scheme 2 replaces the LCD. Otherwise the CRT shares controller
      // 0 when size and rule allow, and in scheme 0 it moves to controller 1 when they do not.
      if (scheme == 2) {
        e[1] = static_cast<UCHAR>(R);
      } else if (lcdExists && crtExists) {
        if (joint(DAL_DISPLAY_LCD) && !rule(DALRULE_NOCRTANDLCDONSAMECONTROLLER))
          e[1] = static_cast<UCHAR>(e[1] | R);
        else if (scheme == 0)
          second(R);
      }
      // A CRT that was asked for may have been left out above. Only one that is really shown
      // brings the CRT and TV rule into play.
      const bool rShown = (e[1] | e[2]) & R;
      if (tv && (!rShown || !rule(DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY))) tvRule(DALRULE_DONOTTURNONTVBYDEFAULT);
    } else if (tv && !rule(DALRULE_DONOTTURNONTVBYDEFAULT) && scheme == 0) {
      e[0] = 3;
      e[2] = static_cast<UCHAR>(e[2] | V);
    }
  } else if (dfp) {
    // No LCD: the DFP leads on controller 0, and the CRT again tries to share it before it goes to
    // controller 1.
    e[1] = static_cast<UCHAR>(P);
    if (crt) {
      if (!rule(DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY) && dfpExists && crtExists) {
        if (joint(DAL_DISPLAY_DFP) && !rule(DALRULE_NOCRTANDDFPONSAMECONTROLLER))
          e[1] = static_cast<UCHAR>(e[1] | R);
        else if (scheme == 0)
          second(R);
      }
      const bool rShown = (e[1] | e[2]) & R;
      // With the CRT shown, the television would be the third kind lit, so both the CRT and TV
      // rule and the rule for all three must be clear. The DFP and TV rule is tested inside
      // tvRule.
      if (tv && (!rShown || (!rule(DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY) &&
                             !rule(DALRULE_NOCRTTVANDDVIACTIVESIMULTANEOUSLY))))
        tvRule(DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY);
    } else if (tv && !rule(DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY) && scheme == 0) {
      e[0] = 3;
      e[2] = static_cast<UCHAR>(e[2] | V);
    }
  } else if (crt) {
    e[1] = static_cast<UCHAR>(R);
    // The TV gets its own controller here and is not tried beside the CRT on controller 0.
    if (tv && !rule(DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY) && scheme == 0) {
      e[0] = 3;
      e[2] = static_cast<UCHAR>(e[2] | V);
    }
  } else {
    // None of LCD, DFP and CRT was asked for: the first of the remaining types is shown alone,
    // even if several were named.
    for (ULONG t : {DAL_DISPLAY_TV, DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CV}) {
      if (!(types & t)) continue;
      // The usual index of the type, which LastOfType needs for the case that no such display is
      // registered.
      const ULONG fallback = t == DAL_DISPLAY_TV ? 2 : t == DAL_DISPLAY_CRT2NDDAC ? 4 : t == DAL_DISPLAY_DFPEXTTMDS ? 5 : 6;
      e[1] = static_cast<UCHAR>(LastOfType(inst, t, fallback));
      break;
    }
  }
}
}  // namespace

// ---- building entries ----
void vDALBuildEntryForScheme(DAL_INSTANCE* inst, UCHAR* e, ULONG views, ULONG types, ULONG scheme, ULONG one) {
  // Fills one entry for a type combination. Mobile adapters take their fixed arrangement, an empty
  // combination gets the default display, one controller takes what fits, and two controllers
  // share the types by priority. A nonzero `one` ignores the present placement and gives each
  // controller one type before the rest are dealt out.
  if (!inst || !e) return;
  // Bytes are set with OR further down, and validation refuses a display byte whose controller bit
  // is clear, so leftovers of an earlier entry must go first.
  std::memset(e, 0, DAL_OBJECT_MAP_ENTRY_BYTES);
  types &= DAL_DISPLAY_TYPES;
  // The cut to two types comes before every branch, so the mobile arrangement and the priority
  // scheme both work on the reduced set.
  if (bDALRule(inst, DALRULE_RESTRICT2ACTIVEDISPLAYS)) types = ulDALTopPriorityTypes(inst, types, 2);
  if (bDALRule(inst, DALRULE_MOBILEFEATURES)) {
    MobileEntry(inst, e, views, types, scheme);
    return;
  }
  if (types == 0) {
    DefaultEntry(inst, e);
    return;
  }
  ULONG list[DAL_MAX_DISPLAYS], n = 0;
  vDALPriorityList(inst, scheme, types, list, &n);
  const bool oneBoot = bDALRule(inst, DALRULE_ONEDISPLAYBOOTDEFAULT);
  // With a single controller, what is lit on it is also all that is lit, so `accepted` is passed
  // for both sets.
  if (SelectionCount(inst) < 2) {
    e[0] = 1;
    ULONG accepted = 0;
    for (ULONG k = 0; k < n; ++k) {
      const ULONG bit = ulDALFirstDisplayOfType(inst, list[k]);
      // A refused type is skipped and the next one tried, so a lower-priority type can still join.
      if (!bit || !bDALCanAddDisplay(inst, 0, accepted, accepted, list[k])) continue;
      accepted |= list[k];
      e[1] |= static_cast<UCHAR>(bit);
      if (oneBoot) break;
    }
    return;
  }

  // Two controllers: the priority scheme.
  const ULONG shown = ulDALCountDisplaysOfTypes(inst, types);
  ULONG placed[DAL_MAX_CONTROLLERS] = {}, displays[DAL_MAX_CONTROLLERS] = {};
  ULONG all = 0;
  // Tries to give a type to controller c and records it on success. The checks see what both
  // controllers have taken so far, so the order of the calls shapes the result. Only the first
  // display of the type is placed.
  auto accept = [&](ULONG c, ULONG type) {
    const ULONG bit = ulDALFirstDisplayOfType(inst, type);
    if (!bit || !bDALCanAddDisplay(inst, c, all, placed[c], type)) return false;
    placed[c] |= type;
    all |= type;
    displays[c] |= bit;
    return true;
  };
  // A controller's preferred displays: what the current entry gives it for an enabled view.
  auto preferred = [&](ULONG c) {
    // Gathers the types that the current entry gives controller c in an enabled view. Putting them
    // first keeps displays on the controller they already use when an entry is rebuilt.
    ULONG set = 0;
    for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
      if ((inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) && (inst->aucCurrentMapEntry[3 * v] & (1u << c)))
        set |= ulDALDisplayTypesOfMask(inst, inst->aucCurrentMapEntry[3 * v + 1 + c], 0);
    return set;
  };
  // The types still without a controller, in order of priority. What one controller refuses or
  // leaves is carried on to the next controller and then to the second pass.
  ULONG carried[DAL_MAX_DISPLAYS], nc = 0;
  for (ULONG k = 0; k < n; ++k) carried[nc++] = list[k];
  bool done = false;
  // The first pass, for two views only, sees to it that controller 1 is offered something before
  // controller 0 has taken every type.
  if (views >= 2) {
    for (ULONG c = 0; c < 2; ++c) {
      if (!one) vDALPreferTypes(carried, nc, preferred(c));
      ULONG rest[DAL_MAX_DISPLAYS], nr = 0;
      bool stop = false;
      for (ULONG k = 0; k < nc; ++k) {
        if (stop || !accept(c, carried[k])) {
          rest[nr++] = carried[k];
          continue;
        }
        // With two displays each controller stops after its first: for LCD and CRT, controller 0
        // takes the LCD and controller 1 the CRT. With three or more, and `one` zero, neither
        // stops and controller 0 takes all it is allowed.
        stop = c == 0 ? (one || shown < 3) : (one || shown <= 2);
        // One display for each view is what the boot rule wants here, so the second pass is
        // skipped.
        if (c == 1 && one && oneBoot) done = true;
      }
      nc = nr;
      for (ULONG k = 0; k < nr; ++k) carried[k] = rest[k];
    }
  }
  // For one view this is the only pass: controller 0 takes what it can and controller 1 is offered
  // the rest. For two views it deals out what the first pass left over.
  for (ULONG c = 0; c < 2 && !done; ++c) {
    if (!one) vDALPreferTypes(carried, nc, preferred(c));
    ULONG rest[DAL_MAX_DISPLAYS], nr = 0;
    for (ULONG k = 0; k < nc; ++k) {
      if (done || !accept(c, carried[k])) {
        rest[nr++] = carried[k];
        continue;
      }
      // Under the boot rule the first type accepted in this pass ends the dealing for both
      // controllers.
      if (one && oneBoot) done = true;
    }
    nc = nr;
    for (ULONG k = 0; k < nr; ++k) carried[k] = rest[k];
  }

  // An entry must light controller 0. If nothing could be placed there the default display is
  // used, and whatever controller 1 received is dropped.
  if (!displays[0]) {
    DefaultEntry(inst, e);
    return;
  }
  e[0] = 1;
  e[1] = static_cast<UCHAR>(displays[0]);
  if (views < 2) {
    // Scheme 2 shows one display instead of a shared picture with the LCD: the first type of the
    // default order among those on controller 0. With LCD and CRT there, the CRT comes earlier and
    // wins, and controller 1 is emptied.
    if (scheme == 2 && Has(placed[0], DAL_DISPLAY_LCD)) {
      for (ULONG type : kDefaultOrder)
        if (placed[0] & type) {
          e[1] = static_cast<UCHAR>(ulDALFirstDisplayOfType(inst, type));
          break;
        }
      displays[1] = 0;
    }
    if (displays[1]) {
      e[0] |= 2;
      e[2] = static_cast<UCHAR>(displays[1]);
    }
    // A one-view entry repeats its part for the second view, the same form vDALReadPresentEntry
    // gives a captured one.
    std::memcpy(e + 3, e, 3);
  } else if (displays[1]) {
    // Byte 4 stays zero because the second view does not hold controller 0.
    e[3] = 2;
    e[5] = static_cast<UCHAR>(displays[1]);
  }
}

void vDALBuildObjectMapEntry(DAL_INSTANCE* inst, UCHAR* e, ULONG kind, ULONG views, ULONG types, ULONG one) {
  // Picks the scheme, marks the table for saving and builds the entry. `kind` has two uses: it
  // takes part in the choice of scheme, and its two table bits say which table has to be saved.
  // With kind 0 nothing is marked.
  if (!inst || !e || views == 0) return;
  // The conditions are tried in order and the first match wins, so the primary-only rule hides the
  // CRT and component-video schemes.
  ULONG scheme = 0;
  if ((bDALRule(inst, DALRULE_DEFAULTSONPRIMARYONLY) && !(kind & 0x8)) ||
      (bDALRule(inst, DALRULE_MOBILEFEATURES) && SelectionCount(inst) == 1))
    scheme = 1;
  else if (bDALRule(inst, DALRULE_SETCRTOVERLCDASDEFAULT) && kind == 2)
    scheme = 2;
  else if (bDALRule(inst, DALRULE_SETCVASDEFAULTDEVICE))
    scheme = 3;
  inst->ulSaveFlags |= kind & (DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE);
  vDALBuildEntryForScheme(inst, e, views, types, scheme, one);
}

// Rebuilds one table in place for every combination of the registered types. With types 0x03
// present the entries 0 to 3 are built and the others keep their content. The two-view half is
// built only when there are two controllers.
void vDALRebuildObjectTable(DAL_INSTANCE* inst, ULONG kind) {
  if (!inst) return;
  const ULONG table = kind & DAL_SAVE_SELECT_TABLE ? kSelectionSelectTable : kSelectionObjectTable;
  const ULONG present = RegisteredTypes(inst);
  for (ULONG n = 1; n <= SelectionCount(inst); ++n)
    for (ULONG t = 0; t < DAL_OBJECT_MAP_ENTRIES; ++t)
      if (!(t & ~present)) vDALBuildObjectMapEntry(inst, inst->aucObjectMap[n - 1][table][t], kind, n, t, 1);
  // The whole table has changed, so its save cursor goes back to the start.
  inst->aulSaveCursors[table] = 0;
}

// ---- validation, application, capture ----
BOOL bDALValidateObjectMapEntry(DAL_INSTANCE* inst, const UCHAR* e, ULONG types, const ULONG* viewFlags) {
  // Decides whether an entry may be used with the present displays and rules. It checks only the
  // parts of enabled views; flags from the caller replace the live ones, which lets an entry be
  // judged for a number of views that is not enabled now.
  if (!inst || !e) return FALSE;
  const ULONG registeredTypes = RegisteredTypes(inst);
  ULONG allowed = types & registeredTypes;
  // When none of the given types is registered, any registered type is accepted rather than
  // refusing every entry.
  if (!allowed) allowed = registeredTypes;
  const ULONG count = SelectionCount(inst);
  ULONG claimed = 0, placed = 0, accepted = 0, enabled = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS && v < count; ++v) {
    const ULONG flags = viewFlags ? viewFlags[v] : inst->aViews[v].ulFlags;
    if (!(flags & DAL_VIEW_ENABLED)) continue;
    enabled++;
    const ULONG controllers = e[3 * v];
    // A controller bit beyond the present count, for example 0x2 on an adapter with one
    // controller, makes the entry unusable.
    if (controllers & ~((1u << count) - 1)) return FALSE;
    for (ULONG c = 0; c < count; ++c) {
      const ULONG display = e[3 * v + 1 + c];
      if (!(controllers & (1u << c))) {
        // A display byte without its controller bit is a contradiction, not something to ignore.
        if (display) return FALSE;
        continue;
      }
      // Each controller may serve one view only. This is why a one-view entry with its repeated
      // part fails when it is judged for two enabled views.
      if (claimed & (1u << c)) return FALSE;
      claimed |= 1u << c;
      if (display & ~SelectionRegistered(inst)) return FALSE;
      const ULONG t = ulDALDisplayTypesOfMask(inst, display, 0) & DAL_DISPLAY_TYPES;
      // The displays must have a type, stay within the allowed types, and not repeat a type that
      // another controller already shows.
      if (!t || (t & ~allowed) || (t & placed)) return FALSE;
      ULONG on = 0;
      // Repeats the building of the arrangement one type at a time in ascending bit order, so that
      // each type is checked against those before it. For 0x05, type 0x01 is checked alone and
      // then 0x04 with 0x01 on the controller.
      for (ULONG bit = 1; bit <= DAL_DISPLAY_TYPES; bit <<= 1) {
        if (!(t & bit)) continue;
        if (!bDALCanAddDisplay(inst, c, placed, on, bit)) return FALSE;
        placed |= bit;
        on |= bit;
      }
      accepted++;
    }
  }
  // A single enabled view without controllers does not spoil the entry, but at least one
  // controller has to show something.
  if (!accepted) return FALSE;
  // This last rule uses the live connection state, not the `types` argument: with two enabled
  // views and several displays connected, a connected LCD has to be in the first view's part.
  if (enabled == 2 && bDALRule(inst, DALRULE_ForceLCDOnPrimaryInExtDesktop) &&
      __builtin_popcount(inst->ulConnected & SelectionRegistered(inst)) > 1) {
    const ULONG connectedTypes = ulDALDisplayTypesOfMask(inst, inst->ulConnected, 0);
    ULONG view0 = 0;
    for (ULONG c = 0; c < count; ++c)
      if (e[0] & (1u << c)) view0 |= e[1 + c];
    if ((connectedTypes & DAL_DISPLAY_LCD) && !(ulDALDisplayTypesOfMask(inst, view0, 0) & DAL_DISPLAY_LCD))
      return FALSE;
  }
  return TRUE;
}

// Turns an entry into the live assignment of views, controllers and displays. It clears everything
// first and stops at the first conflict, so after FALSE the assignment is incomplete and another
// entry has to be applied, as ulDALSelectDisplays does.
BOOL bDALApplyObjectMapEntry(DAL_INSTANCE* inst, UCHAR* e) {
  if (!inst || !e) return FALSE;
  const ULONG count = SelectionCount(inst);
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) inst->aulViewControllers[v] = 0;
  for (DAL_CONTROLLER& ctl : inst->aControllers) {
    ctl.ulDisplayMask = 0;
    ctl.ulDisplayTypes = 0;
  }
  ULONG taken = 0, driven = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    if (!(inst->aViews[v].ulFlags & DAL_VIEW_ENABLED)) continue;
    for (ULONG c = 0; c < count; ++c) {
      if (!(e[3 * v] & (1u << c))) continue;
      // A controller named by two enabled views is refused here too, since the entry need not have
      // passed validation.
      if (taken & (1u << c)) return FALSE;
      taken |= 1u << c;
      inst->aulViewControllers[v] |= 1u << c;
      // Bits of unregistered displays are dropped silently; if nothing is left the controller is
      // taken without a display.
      const ULONG display = e[3 * v + 1 + c] & SelectionRegistered(inst);
      if (display & driven) return FALSE;
      driven |= display;
      inst->aControllers[c].ulDisplayMask = display;
      inst->aControllers[c].ulDisplayTypes = ulDALDisplayTypesOfMask(inst, display, 0) & DAL_DISPLAY_TYPES;
    }
  }
  // Success needs at least one controller and one display; an entry that assigns controllers only
  // is not enough.
  return taken && driven ? TRUE : FALSE;
}

// Stores the live arrangement in the given entry and marks both tables and the current entry for
// saving, whichever of them the entry belongs to.
void vDALCaptureObjectMapEntry(DAL_INSTANCE* inst, UCHAR* e) {
  if (!inst || !e) return;
  vDALReadPresentEntry(inst, e);
  inst->aulSaveCursors[0] = inst->aulSaveCursors[1] = 0;
  inst->ulSaveFlags |= DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE | DAL_SAVE_CURRENT_ENTRY;
}

// The reverse of bDALApplyObjectMapEntry: reads the live assignment back into the six bytes. It
// changes no state besides the given entry.
void vDALReadPresentEntry(const DAL_INSTANCE* inst, UCHAR* e) {
  if (!inst || !e) return;
  std::memset(e, 0, DAL_OBJECT_MAP_ENTRY_BYTES);
  ULONG enabled = 0, last = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    if (!(inst->aViews[v].ulFlags & DAL_VIEW_ENABLED)) continue;
    enabled++;
    last = v;
    for (ULONG c = 0; c < SelectionCount(inst); ++c) {
      if (!(inst->aulViewControllers[v] & (1u << c))) continue;
      const ULONG display = inst->aControllers[c].ulDisplayMask;
      // A controller without a display is left out altogether, because validation refuses a
      // controller bit with an empty display byte.
      if (!display) continue;
      e[3 * v] |= static_cast<UCHAR>(1u << c);
      e[3 * v + 1 + c] = static_cast<UCHAR>(display);
    }
  }
  // With one enabled view both parts hold its arrangement.
  if (enabled == 1) std::memcpy(e + 3 * (1 - last), e + 3 * last, 3);
}

void vDALMergeDualViewEntry(DAL_INSTANCE* inst, ULONG types, ULONG table) {
  // Derives the one-view entry of a combination from its two-view entry, so that going back to one
  // view lights the same displays on the same controllers. It acts only while exactly two views
  // are enabled.
  if (!inst || inst->ulEnabledViews != 2 || table > kSelectionSelectTable) return;
  types &= DAL_DISPLAY_TYPES;
  UCHAR* single = inst->aucObjectMap[0][table][types];
  const UCHAR* dual = inst->aucObjectMap[1][table][types];
  // Each byte is the union of both parts: 1, 2, 0, 2, 0, 1 becomes 3, 2, 1, and the second half
  // repeats it.
  single[0] = static_cast<UCHAR>(dual[0] | dual[3]);
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) single[1 + c] = static_cast<UCHAR>(dual[1 + c] | dual[4 + c]);
  std::memcpy(single + 3, single, 3);
}

// Copies out an entry: kind 1 the current one, kind 2 from the select table, any other value from
// the object table. A view count out of range leaves the caller's buffer untouched.
void vDALGetObjectMapEntry(DAL_INSTANCE* inst, UCHAR* e, ULONG types, ULONG kind, ULONG views) {
  if (!inst || !e || views == 0 || views > DAL_MAX_VIEWS) return;
  if (kind == 1) {
    std::memcpy(e, inst->aucCurrentMapEntry, DAL_OBJECT_MAP_ENTRY_BYTES);
    return;
  }
  // The types are the index into the table, so stray bits have to go before the lookup.
  types &= DAL_DISPLAY_TYPES;
  const bool select = kind == 2;
  UCHAR* entry = inst->aucObjectMap[views - 1][select ? kSelectionSelectTable : kSelectionObjectTable][types];
  // An entry of the table half for `views` views is judged with that many views enabled, whatever the
  // views are now: a one-view entry repeats its part for the second view, which two enabled views would
  // read as a controller claimed twice, and every such entry would be rebuilt over the one stored.
  ULONG flags[DAL_MAX_VIEWS] = {};
  for (ULONG v = 0; v < views; ++v) flags[v] = DAL_VIEW_ENABLED;
  // A table entry that no longer passes is rebuilt where it lies and marked for saving, so the
  // repair lasts beyond this call.
  if (!bDALValidateObjectMapEntry(inst, entry, types, flags))
    vDALBuildObjectMapEntry(inst, entry, select ? DAL_SAVE_SELECT_TABLE : DAL_SAVE_OBJECT_TABLE, views, types, 0);
  std::memcpy(e, entry, DAL_OBJECT_MAP_ENTRY_BYTES);
}

// ---- persistence ----
void vDALLoadObjectData(DAL_INSTANCE* inst) {
  // Reads both tables from the registry or marks them stale. The rebuilding itself is left to
  // ulDALSelectDisplays, which looks at the stale flags.
  if (!inst) return;
  constexpr ULONG stale = DAL_STATE_OBJECT_TABLE_STALE | DAL_STATE_SELECT_TABLE_STALE;
  ULONG computed = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    computed |= ulDALDisplayType(&inst->aDisplays[i]);
  ULONG last = 0;
  // A missing or wrongly sized value counts as 0, which differs from the types of an adapter with
  // displays and so leads to a rebuild.
  if (!bDALReadExact(inst, "DALLastTypes", &last, sizeof last)) last = 0;
  ULONG marker = 0, markerLength = sizeof marker;
  // Entries are indexed by type and hold display index bits, so a different set of types makes the
  // saved tables unfit. The install marker is asked for only under the registry rule.
  if (last != computed || (bDALRule(inst, DALRULE_REGISTRYACCESS) &&
                           !bMPReadRegistryValue(inst->pvMiniport, "DALInstallFlag", &marker, &markerLength))) {
    inst->ulStateFlags |= stale;
    return;
  }
  // A table counts only when it reads whole; a short one is rebuilt, never loaded in part.
  UCHAR buffer[kTableBytes];
  const struct {
    PCSTR name;
    ULONG table, flag;
  } tables[] = {{"DALSelectObjectData", kSelectionSelectTable, DAL_STATE_SELECT_TABLE_STALE},
                {"DALObjectData", kSelectionObjectTable, DAL_STATE_OBJECT_TABLE_STALE}};
  for (const auto& t : tables) {
    std::memset(buffer, 0, sizeof buffer);
    // The tables are judged separately: one that is damaged is marked stale while the other is
    // still loaded.
    if (ulDALReadMultiPartValue(inst->pvMiniport, t.name, buffer, sizeof buffer) != sizeof buffer) {
      inst->ulStateFlags |= t.flag;
      continue;
    }
    // The one-view half lies at byte 0 of the value and the two-view half at byte 768. WriteTable
    // must keep the same layout.
    for (ULONG half = 0; half < 2; ++half)
      std::memcpy(inst->aucObjectMap[half][t.table], buffer + half * (kTableBytes / 2), kTableBytes / 2);
  }
}

static void WriteTable(DAL_INSTANCE* inst, PCSTR name, ULONG table) {
  UCHAR buffer[kTableBytes];
  // In memory the halves are not adjacent, because the table index lies below the view index; they
  // are gathered into one block for the registry.
  for (ULONG half = 0; half < 2; ++half)
    std::memcpy(buffer + half * (kTableBytes / 2), inst->aucObjectMap[half][table], kTableBytes / 2);
  ulDALWriteMultiPartValue(inst->pvMiniport, name, buffer, sizeof buffer);
}

// Writes the tables that are marked. With `final` 1 it also captures the live arrangement and
// writes the current entry and the selected displays, so the arrangement must have been applied
// before the call.
void vDALSaveObjectData(DAL_INSTANCE* inst, ULONG types, ULONG final) {
  if (!inst) return;
  if (inst->ulSaveFlags & DAL_SAVE_OBJECT_TABLE) {
    // The types go out together with the object table, because vDALLoadObjectData compares them
    // with the adapter's displays before it accepts the tables.
    bMPWriteRegistryValue(inst->pvMiniport, "DALLastTypes", &types, sizeof types);
    WriteTable(inst, "DALObjectData", kSelectionObjectTable);
  }
  if (inst->ulSaveFlags & DAL_SAVE_SELECT_TABLE) WriteTable(inst, "DALSelectObjectData", kSelectionSelectTable);
  inst->ulSaveFlags &= ~(DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE);
  // The other values ulDALSelectDisplays passes on, 0 and 2, end here: the current entry and the
  // selection in the registry then stay as they were.
  if (final != 1) return;
  // The capture marks both tables again after their flags were cleared above, so the next call
  // writes them once more.
  vDALCaptureObjectMapEntry(inst, inst->aucCurrentMapEntry);
  ULONG selected = 0;
  for (ULONG c = 0; c < SelectionCount(inst); ++c) selected |= inst->aControllers[c].ulDisplayMask;
  // The selection is taken from what the controllers drive, not from what was asked for.
  inst->ulSelected = selected;
  inst->ulSaveFlags |= DAL_SAVE_LAST_SELECTED;
  if (inst->ulSaveFlags & DAL_SAVE_CURRENT_ENTRY)
    bMPWriteRegistryValue(inst->pvMiniport, "DALCurrentObjectData", inst->aucCurrentMapEntry, DAL_OBJECT_MAP_ENTRY_BYTES);
  bMPWriteRegistryValue(inst->pvMiniport, "DALLastSelected", &inst->ulSelected, sizeof inst->ulSelected);
  inst->ulSaveFlags &= ~(DAL_SAVE_CURRENT_ENTRY | DAL_SAVE_LAST_SELECTED);
}

// Writes the largest mode of each display flagged as changed. These values are what the next
// selection and LastSelected compare the displays with.
void vDALSaveMaxModeInfo(DAL_INSTANCE* inst) {
  if (!inst) return;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    if (!(d.ulFlags & DAL_DISPLAY_F_MAX_MODE_CHANGED) || !d.pInterface || !d.pInterface->pszName) continue;
    char name[DAL_VALUE_NAME_CHARS];
    vDALBuildMaxModeValueName(inst, i, name, sizeof name);
    if (bDALValueNameBuilt(name)) bMPWriteRegistryValue(inst->pvMiniport, name, &d.MaxMode, sizeof d.MaxMode);
    d.ulFlags &= ~DAL_DISPLAY_F_MAX_MODE_CHANGED;
  }
}

// ---- staged selections ----
void vDALDropStagedSelection(DAL_INSTANCE* inst, ULONG view) {
  // Forgets a view's staged selection together with its options. vDALApplyStagedOptions reads
  // both, so this must come after the staged selection has been applied.
  if (!inst || view >= DAL_MAX_VIEWS) return;
  DAL_VIEW& v = inst->aViews[view];
  v.ulFlags &= ~(DAL_VIEW_STAGED | DAL_VIEW_STAGED_OPTIONS);
  std::memset(v.aucStaged, 0, sizeof v.aucStaged);
  std::memset(v.aulStagedOptions, 0, sizeof v.aulStagedOptions);
}

void vDALDropStagedSelections(DAL_INSTANCE* inst) {
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) vDALDropStagedSelection(inst, v);
}

// Judges the staged selections of all views as one arrangement, the one that would result if they
// all took effect, since each part could be valid by itself and still claim the same controller as
// another.
BOOL bDALValidateStagedSelections(DAL_INSTANCE* inst) {
  if (!inst) return FALSE;
  bool any = false;
  for (const DAL_VIEW& v : inst->aViews) any = any || (v.ulFlags & DAL_VIEW_STAGED);
  // With nothing staged there is nothing to refuse.
  if (!any) return TRUE;
  const ULONG count = SelectionCount(inst);
  DAL_OBJECT_MAP_ENTRY entry = {};
  ULONG flags[DAL_MAX_VIEWS] = {}, stagedDisplays = 0;  // displays named by the entry
  for (ULONG v = 0; v < DAL_MAX_VIEWS && v < count; ++v) {
    const DAL_VIEW& view = inst->aViews[v];
    if (view.ulFlags & DAL_VIEW_STAGED) {
      std::memcpy(entry + 3 * v, view.aucStaged, 3);
      // An empty staged controller mask means the view gives up its displays, so it is not checked
      // as an enabled view.
      if (view.aucStaged[0]) flags[v] = DAL_VIEW_ENABLED;
    } else if (view.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) {
      // A view with nothing staged that already has controllers keeps its part of the current
      // entry, and a staged view must not collide with it.
      std::memcpy(entry + 3 * v, inst->aucCurrentMapEntry + 3 * v, 3);
      flags[v] = DAL_VIEW_ENABLED;
    }
  }
  // The types of every display the entry names: a view kept as it is brings its own displays.
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
    if (flags[v])
      for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
        if (entry[3 * v] & (1u << c)) stagedDisplays |= entry[3 * v + 1 + c];
  const ULONG types = ulDALDisplayTypesOfMask(inst, stagedDisplays, 0) & DAL_DISPLAY_TYPES;
  if (!bDALValidateObjectMapEntry(inst, entry, types, flags)) return FALSE;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    const DAL_VIEW& view = inst->aViews[v];
    if (!(view.ulFlags & DAL_VIEW_STAGED) || !view.aucStaged[0]) continue;
    // bDALValidateObjectMapEntry stops at the number of controllers, so a staged view beyond that
    // has not been looked at and is refused here.
    if (v >= count) return FALSE;
    if (!bDALStagedOptionsPossible(inst, view.aucStaged, view.aulStagedOptions)) return FALSE;
  }
  return TRUE;
}

BOOL bDALStagedOptionsPossible(DAL_INSTANCE* inst, const UCHAR* part, const ULONG* options) {
  // Checks the option bits of each staged controller. Bit 0 needs the controller's own capability;
  // bit 1 counts only together with bit 0 and needs a display that offers expansion.
  if (!inst || !part || !options) return FALSE;
  for (ULONG c = 0; c < SelectionCount(inst); ++c) {
    if (!(part[0] & (1u << c))) continue;
    const GCO_INTERFACE* gco = inst->aControllers[c].pInterface;
    if ((options[c] & 0x1) && !(gco && (gco->aulControllerCaps[c] & 0x1))) return FALSE;
    // Options 0x0, 0x1 and 0x2 ask nothing of the displays; only 0x3 goes on to look for a capable
    // one.
    if ((options[c] & 0x3) != 0x3) continue;
    bool capable = false;
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
      const GDO_INTERFACE* rec = inst->aDisplays[i].pInterface;
      // One capable display among those staged on the controller is enough; the others are passed
      // over when the option is applied.
      if ((part[1 + c] & (1u << i)) && rec && (rec->ulOptionCaps & GDO_OPTCAP_EXPANSION)) capable = true;
    }
    if (!capable) return FALSE;
  }
  return TRUE;
}

// ---- a staged selection taking effect ----
namespace {
// True when a registered second-DAC CRT excludes exactly the TV.
bool SecondDacExcludesTvOnly(const DAL_INSTANCE* inst) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const GDO_INTERFACE* gdo = inst->aDisplays[i].pInterface;
    if (gdo && gdo->ulDisplayType == DAL_DISPLAY_CRT2NDDAC && gdo->ulExclusionMask == DAL_DISPLAY_TV) return true;
  }
  return false;
}
}  // namespace

ULONG ulDALRecordSelection(DAL_INSTANCE* inst, ULONG now, ULONG before, ULONG variant) {
  // Brings the selected mask, the outputs, the tables and the current entry into line with what
  // the controllers now drive. The controllers' display masks must be final before the call,
  // because every capture below reads them.
  if (!inst) return 0;
  const ULONG registered = SelectionRegistered(inst);
  // Displays that were shown and no longer are: before 0x3 and now 0x1 leave 0x2.
  const ULONG dropped = before & ~now;
  ULONG driven = 0;  // displays some controller is given to drive
  for (ULONG c = 0; c < SelectionCount(inst); ++c) driven |= inst->aControllers[c].ulDisplayMask;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    DAL_DISPLAY& d = inst->aDisplays[i];
    const ULONG bit = 1u << i;
    // A display switched off here leaves the selected mask as well: kept in it, it would count among the
    // selected types below, and the arrangement just made would be captured into the entry of a
    // combination that also names the display now dark.
    if ((driven & bit) && !(dropped & bit)) {
      inst->ulSelected |= bit;
    } else {
      inst->ulSelected &= ~bit;
      // Only an active output is switched off, and the caller can keep the outputs through the
      // variant.
      if ((d.ulFlags & DAL_DISPLAY_F_ACTIVE) && !(variant & DAL_RECORD_KEEP_OUTPUTS)) vDALDisplayOutputOff(inst, i);
    }
    // Such displays are detected again after a possible switch-off and before the connected mask
    // is used for the table lookup below.
    if (d.pInterface && (d.pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_REDETECT)) {
      vDALDetectDisplay(inst, i);
      if (d.ulFlags & DAL_DISPLAY_F_CONNECTED)
        inst->ulConnected |= bit;
      else
        inst->ulConnected &= ~bit;
    }
  }
  inst->ulSelected &= registered;
  inst->ulSaveFlags |= DAL_SAVE_LAST_SELECTED;
  const ULONG selectedTypes = ulDALDisplayTypesOfMask(inst, inst->ulSelected, 0) & DAL_DISPLAY_TYPES;
  // The object table is keyed by the selected types plus, unless the selection-scheme rule is set,
  // the connected ones. The arrangement is thus found again when the same displays are connected.
  ULONG k = selectedTypes;
  if (!bDALRule(inst, DALRULE_SELECTION_SCHEME))
    k |= ulDALDisplayTypesOfMask(inst, inst->ulConnected & registered, 0) & DAL_DISPLAY_TYPES;
  const ULONG views = inst->ulEnabledViews >= 2 ? 2 : 1;
  UCHAR* chosen = inst->aucObjectMap[views - 1][kSelectionObjectTable][k];
  inst->pCurrentMapEntry = chosen;
  // Under the boot rule for the LCD the object table keeps its entry; only the select table and
  // the current entry are updated.
  if (!bDALRule(inst, DALRULE_BOOTUPWITHLCDALWAYSONCRTC1)) {
    vDALCaptureObjectMapEntry(inst, chosen);
    const ULONG tv = ulDALDisplayTypesOfMask(inst, inst->ulConnected & registered, 0);
    const bool sharedDac = !(variant & DAL_RECORD_NO_SHARED_DAC) &&
                           (!(variant & DAL_RECORD_SHARED_DAC_EXCLUSIVE) || SecondDacExcludesTvOnly(inst));
    if (sharedDac && bDALRule(inst, DALRULE_SHAREDDACDETECTIONWA) && (tv & DAL_DISPLAY_TV) &&
        (tv & DAL_DISPLAY_CRT2NDDAC)) {
      // With the TV and the second-DAC CRT both reported as connected, the arrangement is also
      // stored under the key without the unselected one. It is then found as well when detection
      // reports only the other.
      if (!(selectedTypes & DAL_DISPLAY_CRT2NDDAC))
        vDALCaptureObjectMapEntry(inst, inst->aucObjectMap[views - 1][kSelectionObjectTable][k & ~DAL_DISPLAY_CRT2NDDAC]);
      if (!(selectedTypes & DAL_DISPLAY_TV))
        vDALCaptureObjectMapEntry(inst, inst->aucObjectMap[views - 1][kSelectionObjectTable][k & ~DAL_DISPLAY_TV]);
    }
    // Keeps the one-view entry of the same key in step with the extended arrangement just
    // captured.
    if (views == 2) vDALMergeDualViewEntry(inst, k, kSelectionObjectTable);
  }
  // The select table is keyed by the selected types alone, whatever else is connected.
  vDALCaptureObjectMapEntry(inst, inst->aucObjectMap[views - 1][kSelectionSelectTable][selectedTypes]);
  if (views == 2 && __builtin_popcount(inst->ulSelected) > 1) vDALMergeDualViewEntry(inst, selectedTypes, kSelectionSelectTable);
  std::memset(inst->aucCurrentMapEntry, 0, sizeof inst->aucCurrentMapEntry);
  vDALCaptureObjectMapEntry(inst, inst->aucCurrentMapEntry);
  ULONG selected = 0;
  // The answer is computed again from the controllers, so it names only displays that are really
  // driven and registered.
  for (ULONG c = 0; c < SelectionCount(inst); ++c) selected |= inst->aControllers[c].ulDisplayMask;
  inst->ulSelected = selected & registered;
  return inst->ulSelected;
}

void vDALApplyStagedSelection(DAL_INSTANCE* inst, ULONG view) {
  // Puts a view's staged selection into effect in the order release, assign, record, options. It
  // does not validate; bDALValidateStagedSelections is the check that belongs before it.
  if (!inst || view >= DAL_MAX_VIEWS) return;
  DAL_VIEW& v = inst->aViews[view];
  const ULONG count = SelectionCount(inst);
  const ULONG stagedControllers = v.aucStaged[0] & ((1u << count) - 1);
  // 1. What view v drives now.
  ULONG before = 0;
  // This has to be read before the releases below, since they clear the masks it comes from.
  for (ULONG c = 0; c < count; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) before |= inst->aControllers[c].ulDisplayMask;
  ULONG named = 0;
  for (ULONG c = 0; c < count; ++c)
    if (stagedControllers & (1u << c)) named |= v.aucStaged[1 + c];
  named &= SelectionRegistered(inst);
  // 2. Those displays leave their controllers, switched off.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    // Besides the view's own displays, the staged ones leave as well, because another view's
    // controller may be driving them at present.
    if (!((before | named) & (1u << i))) continue;
    DAL_DISPLAY& d = inst->aDisplays[i];
    // The owner is a signed number and negative when there is none, so the sign is tested before
    // the value is compared as unsigned.
    if (d.lController >= 0 && static_cast<ULONG>(d.lController) < count) {
      DAL_CONTROLLER& owner = inst->aControllers[d.lController];
      owner.ulDisplayMask &= ~(1u << i);
      // The types are worked out again from the remaining mask, because another display of the
      // same type may still be on the controller.
      owner.ulDisplayTypes = ulDALDisplayTypesOfMask(inst, owner.ulDisplayMask, 0) & DAL_DISPLAY_TYPES;
      vDALDisplayOutputOff(inst, i);
    }
    d.lController = DAL_NO_CONTROLLER;
  }
  // 3. The staged controllers leave their views and view v gives up its own; each is released.
  const ULONG leaving = stagedControllers | inst->aulViewControllers[view];
  for (ULONG c = 0; c < count; ++c) {
    if (!(leaving & (1u << c))) continue;
    // A staged controller may belong to the other view, so its bit is removed from every view and
    // not from this one alone.
    for (ULONG o = 0; o < DAL_MAX_VIEWS; ++o) inst->aulViewControllers[o] &= ~(1u << c);
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    ctl.ulFlags &= ~DAL_CONTROLLER_ASSIGNED;
    // The masks are emptied before the release, so a controller taken from another view does not
    // keep that view's remaining displays.
    ctl.ulDisplayMask = 0;
    ctl.ulDisplayTypes = 0;
    vDALReleaseController(inst, c);
  }
  // 4. View v takes the staged arrangement.
  inst->aulViewControllers[view] = stagedControllers;
  std::memcpy(inst->aucCurrentMapEntry + 3 * view, v.aucStaged, 3);
  for (ULONG c = 0; c < count; ++c) {
    if (!(stagedControllers & (1u << c))) continue;
    // The controller starts from the empty state left by the release step and gets exactly the
    // staged displays that are registered.
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    ctl.ulFlags |= DAL_CONTROLLER_ASSIGNED;
    ctl.ulDisplayMask = v.aucStaged[1 + c] & SelectionRegistered(inst);
    ctl.ulDisplayTypes = ulDALDisplayTypesOfMask(inst, ctl.ulDisplayMask, 0) & DAL_DISPLAY_TYPES;
  }
  // 5.
  ulDALRecordSelection(inst, named, before);
  // 6.
  vDALApplyStagedOptions(inst, view);
}

void vDALApplyStagedOptions(DAL_INSTANCE* inst, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS) return;
  DAL_VIEW& v = inst->aViews[view];
  // Needs the staged bytes as well as the options, so it has to run before the staged selection is
  // dropped. Without the options flag the controllers' expansion stays as it is.
  if (!(v.ulFlags & DAL_VIEW_STAGED_OPTIONS)) return;
  const ULONG count = SelectionCount(inst);
  const ULONG stagedControllers = v.aucStaged[0] & ((1u << count) - 1);
  for (ULONG c = 0; c < count; ++c) {
    if (!(stagedControllers & (1u << c))) continue;
    const ULONG options = v.aulStagedOptions[c];
    // The call is made for every staged controller, so a clear bit 0 switches the expansion off
    // instead of leaving an earlier setting in place.
    vDALSetControllerExpansion(inst, c, options & 0x1);
    if (!(options & 0x1)) continue;
    // The staged displays that offer the expansion option take bit 1 through the option request's own
    // set, so the option is kept, reported and saved as one a client set.
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
      const DAL_DISPLAY* d = pDALDisplay(inst, i);
      if (!(v.aucStaged[1 + c] & (1u << i)) || !d || !(d->pInterface->ulOptionCaps & GDO_OPTCAP_EXPANSION)) continue;
      // Bit 1 becomes the option's value: options 0x3 set it to 1 and options 0x1 set it to 0.
      ulDALDisplaySetOption(inst, i, DAL_DISPLAY_OPTION_EXPANSION, (options >> 1) & 0x1);
    }
  }
}

// ---- the second view's share of a one-view arrangement ----
BOOL bDALCheckOtherViewEntry(DAL_INSTANCE* inst, ULONG view, PULONG controllerMask, PULONG displayMasks) {
  // Finds out whether a view can take its part of the stored two-view entry without disturbing the
  // others. The outputs are optional and are written only on success, so a caller's values survive
  // a refusal.
  if (!inst || view >= DAL_MAX_VIEWS) return FALSE;
  const ULONG count = SelectionCount(inst);
  const ULONG types = ulDALDisplayTypesOfMask(inst, inst->ulConnected & SelectionRegistered(inst), 0) & DAL_DISPLAY_TYPES;
  const UCHAR* e = inst->aucObjectMap[1][kSelectionObjectTable][types];
  ULONG usedControllers = 0, usedDisplays = 0;
  for (ULONG o = 0; o < DAL_MAX_VIEWS; ++o) {
    if (o == view || !(inst->aViews[o].ulFlags & DAL_VIEW_ENABLED)) continue;
    // Another enabled view must hold exactly the controllers and displays the entry gives it; any
    // difference means that the entry describes some other arrangement.
    if (e[3 * o] != inst->aulViewControllers[o]) return FALSE;
    for (ULONG c = 0; c < count; ++c) {
      if (!(e[3 * o] & (1u << c))) continue;
      if (e[3 * o + 1 + c] != inst->aControllers[c].ulDisplayMask) return FALSE;
      usedControllers |= 1u << c;
      usedDisplays |= e[3 * o + 1 + c];
    }
  }
  const ULONG mine = e[3 * view] & ((1u << count) - 1);
  // The view needs at least one controller, and none that another enabled view is using.
  if (!mine || (mine & usedControllers)) return FALSE;
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  ULONG displays = 0;
  for (ULONG c = 0; c < count; ++c) {
    if (!(mine & (1u << c))) continue;
    masks[c] = e[3 * view + 1 + c];
    displays |= masks[c];
  }
  // A stored entry naming a display that is not registered is refused, not handed to a view.
  if (!displays || (displays & usedDisplays) || (displays & ~SelectionRegistered(inst))) return FALSE;
  if (controllerMask) *controllerMask = mine;
  if (displayMasks) std::memcpy(displayMasks, masks, sizeof masks);
  return TRUE;
}

// Kept without a caller. The routine table names view enabling as its caller, but enabling's own steps
// name no such call: its object-map step takes the view's part of the two-view entry as it stands
// (bDALCheckOtherViewEntry), and a split made there could not fit it at once, since the first view still
// holds the controller the split takes from it; its fallback gives the new view a free controller and an
// undriven display. When no controller is free, or no display is left, the miniport reconfigures the
// first view through the configuration requests (its lowest-priority display dropped, or its second
// controller emptied) and enables again, so the second view gets the other controller with a display the
// first view gave up, as the split would hand it (the split would hand it every display the one-view
// entry had on that controller; the fallback takes one, and the user adds the others). Called from
// enabling, the split would also overwrite the stored two-view arrangement (the user's extended desktop,
// which the selection requests record there) with one derived from the clone, and write the object table
// to the registry on each such enable.
void vDALSplitEntryForSecondView(DAL_INSTANCE* inst, ULONG view) {
  if (!inst || view >= DAL_MAX_VIEWS || SelectionCount(inst) < 2) return;
  const ULONG registered = SelectionRegistered(inst);
  // The source key is formed as in ulDALRecordSelection, so that the one-view entry stored there
  // is the one split here. The two-view entry is written under the connected types only.
  ULONG source = inst->ulSelected & registered;
  if (!bDALRule(inst, DALRULE_SELECTION_SCHEME)) source |= inst->ulConnected & registered;
  const ULONG sourceTypes = ulDALDisplayTypesOfMask(inst, source, 0) & DAL_DISPLAY_TYPES;
  const ULONG types = ulDALDisplayTypesOfMask(inst, inst->ulConnected & registered, 0) & DAL_DISPLAY_TYPES;
  const UCHAR* single = inst->aucObjectMap[0][kSelectionObjectTable][sourceTypes];
  UCHAR* dual = inst->aucObjectMap[1][kSelectionObjectTable][types];
  // A view without controllers of its own goes by the controllers of the stored one-view entry.
  const ULONG mask = inst->aulViewControllers[view] ? inst->aulViewControllers[view] : single[0];
  // The view keeps controller 0 when it has it, even if it has both; the other view gets the
  // remaining one.
  const ULONG kept = mask & 0x1 ? 0 : 1;
  const ULONG other = 1 - kept;
  const ULONG otherView = 1 - view;
  std::memset(dual, 0, DAL_OBJECT_MAP_ENTRY_BYTES);
  dual[3 * view] = static_cast<UCHAR>(1u << kept);
  dual[3 * otherView] = static_cast<UCHAR>(1u << other);
  ULONG keptDisplays = single[1 + kept] & registered, otherDisplays = single[1 + other] & registered;
  // Only when the other controller would stay dark is a display taken away, and only if the view
  // keeps at least one. With LCD 0x2 and CRT 0x1 on controller 0 of view 0 and the default
  // priority, the CRT moves and the entry becomes 1, 2, 0, 2, 0, 1.
  if (__builtin_popcount(keptDisplays) > 1 && !otherDisplays) {
    // The display whose type comes last in the view's candidate list moves to the other view.
    ULONG list[DAL_MAX_DISPLAYS] = {}, n = 0;
    const ULONG scheme = bDALRule(inst, DALRULE_SETCVASDEFAULTDEVICE) ? 3 : 0;
    vDALPriorityList(inst, scheme, ulDALDisplayTypesOfMask(inst, keptDisplays, 0) & DAL_DISPLAY_TYPES, list, &n);
    // Walks the list from its lowest priority upwards; the test before the decrement ends the loop
    // at 0 without wrapping the unsigned counter.
    for (ULONG k = n; k-- > 0;) {
      ULONG moving = 0;
      for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
        if ((keptDisplays & (1u << i)) && (ulDALDisplayType(&inst->aDisplays[i]) & list[k])) moving |= 1u << i;
      if (!moving) continue;
      // Isolates the lowest set bit, so only one display moves when a type has several: 0x6 gives
      // 0x2.
      const ULONG one = moving & (~moving + 1);
      keptDisplays &= ~one;
      otherDisplays = one;
      break;
    }
  }
  dual[3 * view + 1 + kept] = static_cast<UCHAR>(keptDisplays);
  dual[3 * otherView + 1 + other] = static_cast<UCHAR>(otherDisplays);
  inst->ulSaveFlags |= DAL_SAVE_OBJECT_TABLE;
  inst->aulSaveCursors[kSelectionObjectTable] = 0;
  // A `final` of 0 writes the table at once without capturing the live arrangement, which still
  // shows one view.
  vDALSaveObjectData(inst, RegisteredTypes(inst), 0);
}

BOOL bDALLcdOffPrimary(DAL_INSTANCE* inst) {
  // TRUE when a connected LCD is not on the first view's lowest-numbered controller. With fewer
  // than two controllers or connected displays there is no other placement to speak of, so the
  // answer is FALSE.
  if (!inst || SelectionCount(inst) < 2 || __builtin_popcount(inst->ulConnected & SelectionRegistered(inst)) < 2) return FALSE;
  const ULONG lcd = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD);
  if (!lcd || !(inst->ulConnected & lcd) || !inst->aulViewControllers[0]) return FALSE;
  // The mask was tested for zero above, which counting the trailing zeros requires.
  const ULONG first = static_cast<ULONG>(__builtin_ctz(inst->aulViewControllers[0]));
  return first < SelectionCount(inst) && !(inst->aControllers[first].ulDisplayMask & lcd) ? TRUE : FALSE;
}

}  // extern "C"

// ---- boot and re-selection ----
namespace {

ULONG SelectionTypesOf(DAL_INSTANCE* inst, ULONG mask) { return ulDALDisplayTypesOfMask(inst, mask, 0) & DAL_DISPLAY_TYPES; }

// Takes every registered display of the types, where ulDALTypesToDisplayMask takes only the first
// of each.
ULONG DisplaysOfTypeMask(DAL_INSTANCE* inst, ULONG types) {
  ULONG mask = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) & types) mask |= 1u << i;
  return mask;
}

// The displays shown at boot: with one view the connected boot displays, else the first connected one in
// priority order.
ULONG EnabledAtBoot(DAL_INSTANCE* inst) {
  const ULONG connected = inst->ulConnected & SelectionRegistered(inst);
  // For two views all connected displays count. The exception is start-up under the boot mapping
  // rule, which takes the boot displays as given, connected or not.
  if (inst->ulEnabledViews >= 2)
    return (inst->ulStateFlags & DAL_STATE_STARTING) && bDALRule(inst, DALRULE_OEMBOOTDEVICEMAPPING) ? inst->ulBoot
                                                                                                    : connected;
  if (bDALRule(inst, DALRULE_USECMOSDISPLAYSETTINGS)) return connected;
  // A boot display that is no longer connected must not be chosen; if none is left the priority
  // order decides.
  const ULONG boot = inst->ulBoot & connected;
  if (boot) return boot;
  ULONG list[DAL_MAX_DISPLAYS] = {}, n = 0;
  vDALPriorityList(inst, 0, SelectionTypesOf(inst, connected), list, &n);
  for (ULONG k = 0; k < n; ++k) {
    const ULONG of = connected & DisplaysOfTypeMask(inst, list[k]);
    // Lowest bit only: a single display is wanted even if several of the type are connected.
    if (of) return of & (~of + 1);
  }
  return 0;
}

// The arrangement used last, kept where its displays still are; FALSE when it cannot be used. It goes to
// `out`: with apply 1 the current entry, which it is applied from; with apply 0 (the choice at start-up)
// the current entry, not applied; with apply 2 (a question) the caller's proposal, so nothing changes.
// *kept receives the displays it keeps.
bool LastSelected(DAL_INSTANCE* inst, ULONG apply, UCHAR* out, PULONG keptOut) {
  // Works on a local copy of the stored entry: it removes displays that are gone, fills or drops
  // emptied controllers, validates, and rebuilds if needed. The result is copied out only after
  // the last test, so a refusal leaves `out` unchanged.
  const ULONG count = SelectionCount(inst);
  const ULONG connected = inst->ulConnected & SelectionRegistered(inst);
  ULONG kept = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const ULONG bit = 1u << i;
    if (!(inst->ulSelected & connected & bit)) continue;
    // With two controllers it is enough that a display was selected and is still connected.
    if (count >= 2) {
      kept |= bit;
      continue;
    }
    DAL_MODE saved{};
    const DAL_MODE& now = inst->aDisplays[i].MaxMode;
    // With one controller the display must still reach its saved largest mode. A saved 1600 by
    // 1200 against 1280 by 1024 now drops it from the kept set.
    if (bDALReadMaxModeInfo(inst, i, &saved) && now.ulWidth >= saved.ulWidth && now.ulHeight >= saved.ulHeight &&
        now.ulRefreshRate >= saved.ulRefreshRate)
      kept |= bit;
  }
  DAL_OBJECT_MAP_ENTRY e = {};
  if (!bDALReadExact(inst, "DALCurrentObjectData", e, sizeof e)) return false;
  ULONG enabledViews = 0, only = 0;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
    if (inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) enabledViews++, only = v;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    if (!(inst->aViews[v].ulFlags & DAL_VIEW_ENABLED)) continue;
    for (ULONG c = 0; c < count; ++c) {
      if (!(e[3 * v] & (1u << c))) continue;
      // Displays that are disconnected or were dropped above leave the stored arrangement here.
      e[3 * v + 1 + c] &= static_cast<UCHAR>(kept);
      if (!e[3 * v + 1 + c] && enabledViews == 1) {
        // An emptied controller takes the kept displays another controller has in the other part.
        const ULONG o = 1 - v;
        // Only with one enabled view can the other part be borrowed from, since with two it
        // belongs to a live view.
        for (ULONG k = 0; k < count && !e[3 * v + 1 + c]; ++k)
          if (k != c && (e[3 * o] & (1u << k))) e[3 * v + 1 + c] = static_cast<UCHAR>(e[3 * o + 1 + k] & kept);
        if (e[3 * v + 1 + c]) std::memcpy(e + 3 * o, e + 3 * v, 3);
      }
      // A controller that stayed empty loses its bit, because validation would otherwise refuse
      // the whole entry.
      if (!e[3 * v + 1 + c]) e[3 * v] &= static_cast<UCHAR>(~(1u << c));
    }
  }
  if (!kept) return false;
  // A lone view stored on controller 1 only, and holding no controllers yet, moves to controller
  // 0: the part 2, 0, 4 becomes 1, 4, 0.
  if (enabledViews == 1 && e[3 * only] == 0x2 && !inst->aulViewControllers[only]) {
    e[3 * only] = 0x1;
    e[3 * only + 1] = e[3 * only + 2];
    e[3 * only + 2] = 0;
    std::memcpy(e + 3 * (1 - only), e + 3 * only, 3);
  }
  const ULONG keptTypes = SelectionTypesOf(inst, kept);
  // Kind 0 keeps this rebuild out of the tables' save flags, as the entry is a local copy and not
  // part of a table.
  if (!bDALValidateObjectMapEntry(inst, e, keptTypes, nullptr))
    vDALBuildObjectMapEntry(inst, e, 0, enabledViews, keptTypes, 0);
  // Every enabled view must have come out with a controller, and there must be at least one kept
  // display for each of them.
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
    if ((inst->aViews[v].ulFlags & DAL_VIEW_ENABLED) && !e[3 * v]) return false;
  if (static_cast<ULONG>(__builtin_popcount(kept)) < enabledViews) return false;
  if (out) std::memcpy(out, e, sizeof e);
  *keptOut = kept;
  return apply != 1 || bDALApplyObjectMapEntry(inst, out);
}

}  // namespace

extern "C" {

// The views an entry of the selection is checked for: the enabled ones; while none is enabled yet (the
// selection at initialization, before any display driver enabled a view) the first `views`, as the count
// says. Checked against no view at all, no entry would pass and the saved arrangement of the connected
// displays would be rebuilt, and so lost, at every start.
void SelectionViewFlags(const DAL_INSTANCE* inst, ULONG views, ULONG* flags) {
  bool any = false;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    flags[v] = inst->aViews[v].ulFlags;
    any = any || (flags[v] & DAL_VIEW_ENABLED);
  }
  if (!any)
    for (ULONG v = 0; v < DAL_MAX_VIEWS && v < views; ++v) flags[v] |= DAL_VIEW_ENABLED;
}

// Chooses the entry for the present displays and, with apply 1, puts it into effect. It finds the
// confirmed displays, looks up their object-table entry, lets boot settings or the last
// arrangement replace it, and rebuilds a table if nothing fits. The pointer returned leads into
// the instance's tables or current entry, or to the caller's proposal, so it must not be freed; it
// is null when no view is enabled.
UCHAR* ulDALSelectDisplays(DAL_INSTANCE* inst, ULONG view, ULONG apply, UCHAR* proposal) {
  (void)view;
  if (!inst || !inst->ulEnabledViews) return nullptr;
  const ULONG views = inst->ulEnabledViews >= 2 ? 2 : 1;
  const ULONG registered = SelectionRegistered(inst);
  // 1.
  bool rebuildObject = (inst->ulStateFlags & DAL_STATE_OBJECT_TABLE_STALE) != 0;
  const bool rebuildSelect = (inst->ulStateFlags & DAL_STATE_SELECT_TABLE_STALE) != 0;
  // Set when the displays or their placement may differ from before; it makes the default modes be
  // worked out again near the end.
  bool changed = rebuildObject;
  // 2. The boot schemes.
  ULONG confirmed = inst->ulConnected & registered;
  bool failed = false, lastSelected = false;
  // With a stale object table the boot scheme also rules out using the last arrangement further
  // down.
  if (bDALRule(inst, DALRULE_USEENABLEDATBOOTSCHEME)) {
    confirmed = EnabledAtBoot(inst);
    if (rebuildObject) failed = true;
  }
  // The last arrangement goes to the current entry, or (apply 2) to the caller's proposal.
  UCHAR* const last = apply == 2 ? proposal : inst->aucCurrentMapEntry;
  if (bDALRule(inst, DALRULE_USELASTSELECTEDSCHEME) && views == 1) {
    ULONG kept = 0;
    lastSelected = LastSelected(inst, apply, last, &kept);
    // On success only the displays that were kept count as confirmed, so the lookup below does not
    // use a display that was connected since.
    confirmed = lastSelected ? kept : inst->ulConnected & registered;
    failed = failed || !lastSelected;
    // This replaces the stale state read at the start: a usable last arrangement puts the rebuild
    // off, and an unusable one forces it even if the table was loaded whole. The stale flag itself
    // stays set until a rebuild.
    rebuildObject = !lastSelected;
  }
  if (bDALRule(inst, DALRULE_BOOTUPWITHLCDALWAYSONCRTC1))
    confirmed = views == 1 ? ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD)
                           : DisplaysOfTypeMask(inst, DAL_DISPLAY_CRT_CLASS | DAL_DISPLAY_LCD) & registered;
  inst->ulConfirmedConnected = confirmed;
  // 3. Displays whose largest mode changed since it was saved.
  const ULONG allTypes = RegisteredTypes(inst);
  const ULONG confirmedTypes = SelectionTypesOf(inst, confirmed);
  if (!bDALRule(inst, DALRULE_DISABLEDYNAMICOBJECTMAPUPDATE)) {
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
      if (!(inst->ulConnected & (1u << i))) continue;
      DAL_DISPLAY& d = inst->aDisplays[i];
      DAL_MODE saved{};
      // Width and height decide and the refresh rate does not. A display without a readable saved
      // mode counts as changed.
      if (bDALReadMaxModeInfo(inst, i, &saved) && saved.ulWidth == d.MaxMode.ulWidth &&
          saved.ulHeight == d.MaxMode.ulHeight)
        continue;
      d.ulFlags |= DAL_DISPLAY_F_MAX_MODE_CHANGED;
      // Only a changed LCD leads to new default modes; for other types the new size is merely
      // saved.
      if (ulDALDisplayType(&d) & DAL_DISPLAY_LCD) changed = true;
    }
  }
  // 4. The object-table entry of the confirmed types.
  const bool oem = bDALRule(inst, DALRULE_OEMBOOTDEVICEMAPPING);
  // This points into the table itself, so the boot mapping below edits the stored entry and not a
  // copy.
  UCHAR* entry = inst->aucObjectMap[views - 1][kSelectionObjectTable][oem ? allTypes : confirmedTypes];
  if (oem) {
    const ULONG boot = inst->ulBoot & registered;
    const ULONG lcd = ulDALFirstDisplayOfType(inst, DAL_DISPLAY_LCD);
    if (views == 1) {
      // Splits the boot displays only if the entry already used controller 1: with LCD 0x2 and
      // boot 0x3 the part becomes 3, 2, 1. Otherwise all boot displays share controller 0.
      if (entry[2] && (boot & lcd)) {
        entry[0] = 0x3;
        entry[1] = static_cast<UCHAR>(lcd);
        entry[2] = static_cast<UCHAR>(boot & ~lcd);
      } else {
        entry[0] = 0x1;
        entry[1] = static_cast<UCHAR>(boot);
        entry[2] = 0;
      }
      std::memcpy(entry + 3, entry, 3);
    } else if (inst->ulStateFlags & DAL_STATE_STARTING) {
      // At start-up with two views the second one gets controller 1 and the first CRT, whatever
      // the entry held there.
      entry[3] |= 0x2;
      entry[5] = static_cast<UCHAR>(ulDALFirstDisplayOfType(inst, DAL_DISPLAY_CRT));
    }
  }
  ULONG viewFlags[DAL_MAX_VIEWS];
  SelectionViewFlags(inst, views, viewFlags);
  // An entry about to be rebuilt with its whole table is not checked. Otherwise only this one is
  // replaced, and the rest of the table keeps what was stored.
  if (!rebuildObject && !bDALValidateObjectMapEntry(inst, entry, confirmedTypes, viewFlags))
    vDALBuildObjectMapEntry(inst, entry, DAL_SAVE_OBJECT_TABLE, views, confirmedTypes, 0);
  // 5. The displays the system setup names.
  if (bDALRule(inst, DALRULE_USECMOSDISPLAYSETTINGS) &&
      !(views == 2 && __builtin_popcount(inst->ulConnected & registered) >= 2)) {
    const ULONG secondary = inst->ulSecondaryBoot & registered;
    // Without a secondary boot display the type bits 0x3 are used for the comparison.
    const ULONG b = secondary ? SelectionTypesOf(inst, secondary) : 0x3;
    const ULONG d = SelectionTypesOf(inst, ulDALEntryDisplaysForEnabledViews(inst, entry));
    if (d & b) {
      ULONG meeting = 0;
      for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
        if (ulDALDisplayType(&inst->aDisplays[i]) & b) meeting |= ulDALDisplayType(&inst->aDisplays[i]);
      // The entry's types that meet b give way to the boot displays' types. With d 0x05, b 0x01
      // and boot types 0x08, 0x04 remains and the key is 0x0C.
      const ULONG k = ((d & ~meeting) | SelectionTypesOf(inst, inst->ulBoot & registered)) & DAL_DISPLAY_TYPES;
      // The key names displays to be shown rather than displays connected, so the lookup goes to
      // the select table.
      entry = inst->aucObjectMap[views - 1][kSelectionSelectTable][k];
      if (!bDALValidateObjectMapEntry(inst, entry, k, viewFlags))
        vDALBuildObjectMapEntry(inst, entry, DAL_SAVE_SELECT_TABLE, views, k, 0);
    }
  }
  // 6.
  if (rebuildSelect) {
    // The rebuild fills the table in place, so an `entry` that already points into it stays valid
    // and shows the new content.
    inst->ulStateFlags &= ~DAL_STATE_SELECT_TABLE_STALE;
    vDALRebuildObjectTable(inst, DAL_SAVE_SELECT_TABLE);
  }
  // 7, 8.
  bool rebuild = rebuildObject;
  // LastSelected has already applied this arrangement when apply is 1, so it is only taken over
  // here.
  if (!failed && lastSelected && bDALRule(inst, DALRULE_USELASTSELECTEDSCHEME) && views <= 1 && !rebuildObject) {
    entry = last;
  } else if (!rebuild) {
    bool fits = true;
    bool assignedOne = false;
    for (const DAL_VIEW& v : inst->aViews) assignedOne = assignedOne || (v.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED);
    // A view that already has controllers must not be rearranged while the second one is being
    // enabled. The entry is applied only if the stored part of the unassigned view fits beside it,
    // or not at all when both views have controllers.
    if (views == 2 && assignedOne) {
      ULONG unassigned = 0;
      while (unassigned < DAL_MAX_VIEWS && (inst->aViews[unassigned].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)) ++unassigned;
      fits = unassigned < DAL_MAX_VIEWS && bDALCheckOtherViewEntry(inst, unassigned, nullptr, nullptr);
    }
    // When the entry cannot be applied the assignment is left incomplete, so the whole object
    // table is rebuilt and applied again below.
    if (apply == 1 && fits && !bDALApplyObjectMapEntry(inst, entry)) {
      rebuild = true;
      changed = true;
    }
  }
  if (rebuild) {
    inst->ulStateFlags &= ~DAL_STATE_OBJECT_TABLE_STALE;
    vDALRebuildObjectTable(inst, DAL_SAVE_OBJECT_TABLE);
    // The pointer is looked up afresh, because until now it may have led to a select-table entry.
    entry = inst->aucObjectMap[views - 1][kSelectionObjectTable][oem ? allTypes : confirmedTypes];
    if (apply == 1) bDALApplyObjectMapEntry(inst, entry);
  }
  // 9.
  if (changed) {
    // The enabled views' default modes follow the displays they now hold.
    for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
      DAL_VIEW& dv = inst->aViews[v];
      if (!(dv.ulFlags & DAL_VIEW_ENABLED)) continue;
      ULONG types = 0;
      for (ULONG c = 0; c < SelectionCount(inst); ++c)
        if (inst->aulViewControllers[v] & (1u << c)) types |= inst->aControllers[c].ulDisplayTypes;
      // This must follow the application above, since the types come from the controllers the view
      // now holds.
      ulDALGetDefaultMode(inst, types, &dv.DefaultMode);
    }
  }
  // `apply` doubles as the `final` argument: only an applied selection is captured and saved as
  // current, while marked tables are written in every case.
  vDALSaveObjectData(inst, allTypes, apply);
  vDALSaveMaxModeInfo(inst);
  // Only an applied entry becomes the current one; a question or the choice at start-up leaves the
  // pointer as it was.
  if (apply == 1) inst->pCurrentMapEntry = entry;
  return entry;
}

}  // extern "C"
