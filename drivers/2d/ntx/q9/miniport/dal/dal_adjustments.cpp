// The overlay adjustments and the controller adjustments: ranges from the controller object, values from
// the registry (per display-type combination for the colour kinds), applied to a controller's overlay,
// served to the requests and handed to the pending-setting service when they change.
#include "dal_adjustments.h"

#include <cstring>

#include "dal_controller_config.h"
#include "dal_overlay_modes.h"
#include "dal_request.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

// The loops here run to DAL_CONTROLLER_ADJUSTMENT_ROWS, as does kRowKinds, so a change to only one
// of the two counts stops the build instead of leaving the tables at different lengths.
static_assert(DAL_CONTROLLER_ADJUSTMENTS == DAL_CONTROLLER_ADJUSTMENT_ROWS);

namespace {

// The seven kinds: id, name, flags, the capability word and bit that announce the separate slots, the
// slots, and the single-slot selector.
enum class Word { S, H, P };
// One row drives loading, naming and setting for a kind. The row number is shared: kKinds[r],
// aKinds[r], alValues[r] and alTypeDefaults[r] all speak of the same kind, so the row order must
// not differ between them.
struct KindRow {
  ULONG ulKind;
  PCSTR pszName;
  ULONG ulFlags;
  Word eWord;
  ULONG ulBit;
  // Pointers to members, not functions: the slot is looked up in the interface of the controller
  // at hand at each call, and may be null there.
  PFN_GCO_GET_RANGE GCO_INTERFACE::*pGet;
  PFN_GXO_SET_VALUE GCO_INTERFACE::*pSet;
  ULONG ulSelector;
};
constexpr ULONG kColour = DAL_OVADJ_PRESENT | DAL_OVADJ_BY_TYPE;
// The alpha kinds hold one value instead of a table, are left out of saving, and are sent again
// together when one of them is set.
constexpr ULONG kAlpha = DAL_OVADJ_PRESENT | DAL_OVADJ_NEVER_SAVED | DAL_OVADJ_LINKED;
constexpr KindRow kKinds[DAL_OVERLAY_ADJUSTMENT_KINDS] = {
    {1, "Brightness", kColour, Word::S, GCO_S_OV_BRIGHTNESS, &GCO_INTERFACE::GetOvBrightnessRange,
     &GCO_INTERFACE::SetOvBrightness, 2},
    {3, "Contrast", kColour, Word::S, GCO_S_OV_CONTRAST, &GCO_INTERFACE::GetOvContrastRange,
     &GCO_INTERFACE::SetOvContrast, 3},
    {4, "Saturation", kColour, Word::S, GCO_S_OV_SATURATION, &GCO_INTERFACE::GetOvSaturationRange,
     &GCO_INTERFACE::SetOvSaturation, 4},
    {5, "Hue", kColour, Word::S, GCO_S_OV_HUE, &GCO_INTERFACE::GetOvHueRange, &GCO_INTERFACE::SetOvHue, 5},
    {2, "Gamma", DAL_OVADJ_PRESENT, Word::S, GCO_S_OV_GAMMA, &GCO_INTERFACE::GetOvGammaRange,
     &GCO_INTERFACE::SetOvGamma, 6},
    {6, "Alpha", kAlpha, Word::H, GCO_H_OV_ALPHA, &GCO_INTERFACE::GetOvAlphaRange, &GCO_INTERFACE::SetOvAlpha, 7},
    {7, "AlphaPerPix", kAlpha, Word::P, GCO_P_OV_ALPHA_PER_PIX, &GCO_INTERFACE::GetOvAlphaPerPixRange,
     &GCO_INTERFACE::SetOvAlphaPerPix, 8},
};
// These two kinds keep their own value on a wide-format overlay, where the other kinds fall back
// to their default.
constexpr ULONG kAlphaKind = 6, kAlphaPerPixelKind = 7;
// Controller 0's per-controller capability bit of the single-slot form.
constexpr ULONG kCapSingleSlot = 0x80000;

// Compares each pair once at compile time. A repeated kind id would make
// lDALOverlayAdjustmentRecord stop at the first row and leave the second unreachable by requests.
constexpr bool KindsDistinct() {
  for (ULONG i = 0; i < DAL_OVERLAY_ADJUSTMENT_KINDS; ++i)
    for (ULONG j = i + 1; j < DAL_OVERLAY_ADJUSTMENT_KINDS; ++j)
      if (kKinds[i].ulKind == kKinds[j].ulKind || kKinds[i].ulSelector == kKinds[j].ulSelector) return false;
  return true;
}
static_assert(KindsDistinct(), "overlay adjustment kinds and selectors must be distinct");

// The controller adjustment rows: kind bit of capability word S.
constexpr ULONG kRowKinds[DAL_CONTROLLER_ADJUSTMENT_ROWS] = {GCO_S_TEXT_CURSOR_BLINK, GCO_S_RMX, 0x80, 0x100};
// Row numbers within kRowKinds. Rows 2 and 3 have no name and are handled by the default branches
// of the switches below.
constexpr ULONG kRowBlink = 0, kRowExpansion = 1;
constexpr ULONG kCapExpansion = 0x1;  // per-controller capability: expansion of a smaller mode
using PFN_RANGE = void (*)(PVOID, GXO_ADJUST_RANGE*);
using PFN_VALUE = void (*)(PVOID, LONG);

ULONG CapsWord(const GCO_INTERFACE* gco, Word w) {
  return w == Word::S ? gco->ulCapsS : w == Word::H ? gco->ulCapsH : gco->ulCapsP;
}

// The common gate for a controller number: null for a null instance, a number outside the count or
// the array, or a controller without an interface. Callers may use pInterface without a further
// check once this returns a controller.
DAL_CONTROLLER* Controller(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return nullptr;
  DAL_CONTROLLER* ctl = &inst->aControllers[c];
  return ctl->pInterface ? ctl : nullptr;
}

// Controller 0 decides for the whole adapter which of the two forms is used, whichever controller
// is being set. Its interface must exist before this is called.
bool SingleSlot(const DAL_INSTANCE* inst) {
  const GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  return (gco->aulControllerCaps[0] & kCapSingleSlot) != 0;
}

// Returns a reference into the stored values, so assigning to the result changes the table. Kinds
// without DAL_OVADJ_BY_TYPE ignore the index and use entry 0. The mask keeps the index inside the
// table as long as the number of combinations is a power of two. The row r is not checked here.
LONG& Entry(DAL_INSTANCE* inst, ULONG r, ULONG index) {
  const bool byType = inst->OverlayAdjustments.aKinds[r].ulFlags & DAL_OVADJ_BY_TYPE;
  return inst->OverlayAdjustments.alValues[r][byType ? index & (DAL_OVERLAY_TYPE_COMBINATIONS - 1) : 0];
}

// The value name is made of the given first part, "OvlYUV" and the kind's name. LoadTable and
// LoadValue read with the same parts that ulDALGetPendingOverlayItem saves with, so a change here
// affects both directions.
bool BuildName(char* name, ULONG capacity, PCSTR first, ULONG r) {
  return bDALBuildName(name, capacity, first, "OvlYUV", kKinds[r].pszName);
}

// Fills the by-type kind's per-type defaults and its table (from the registry, else from the defaults).
void LoadTable(DAL_INSTANCE* inst, ULONG r) {
  DAL_OVERLAY_ADJUSTMENTS& oa = inst->OverlayAdjustments;
  DAL_OVERLAY_ADJUSTMENT& rec = oa.aKinds[r];
  for (ULONG t = 0; t < DAL_OVERLAY_TYPE_BITS; ++t) {
    // The kind's own default stands first; it is replaced only when a display of this type is
    // found, has a name, and the registry holds a valid, different default for it.
    oa.alTypeDefaults[r][t] = rec.lDefault;
    const ULONG display = ulDALFindDisplayByType(inst, 1u << t);
    const DAL_DISPLAY* d = display == DAL_NO_DISPLAY ? nullptr : pDALDisplay(inst, display);
    if (!d || !d->pInterface->pszName) continue;
    char prefix[DAL_VALUE_NAME_CHARS], name[DAL_VALUE_NAME_CHARS];
    LONG value = 0;
    if (bDALBuildName(prefix, sizeof prefix, "DAL", d->pInterface->pszName, "Default") &&
        BuildName(name, sizeof name, prefix, r) && bDALReadExact(inst, name, &value, sizeof value) &&
        value != rec.lDefault && bDALOverlayValueValid(&rec, value))
      oa.alTypeDefaults[r][t] = value;
  }
  char name[DAL_VALUE_NAME_CHARS];
  // The whole table is read as one value of exactly its own size. When that succeeds the function
  // ends here, and the kind is not marked for saving.
  if (BuildName(name, sizeof name, "DAL", r) && bDALReadExact(inst, name, oa.alValues[r], sizeof oa.alValues[r])) return;
  // Each combination of types takes the default of the one type that ulDALDisplayTypeIndex picks
  // for it.
  for (ULONG c = 0; c < DAL_OVERLAY_TYPE_COMBINATIONS; ++c) oa.alValues[r][c] = oa.alTypeDefaults[r][ulDALDisplayTypeIndex(c)];
  // A table built from defaults is marked, so that the pending-setting service writes it out.
  rec.ulFlags |= DAL_OVADJ_CHANGED;
}

void LoadValue(DAL_INSTANCE* inst, ULONG r) {
  DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
  LONG& value = inst->OverlayAdjustments.alValues[r][0];
  // The default and the changed mark are set first and undone only when a valid stored value is
  // read, so a missing or invalid registry value leaves the default in place, waiting to be saved.
  value = rec.lDefault;
  rec.ulFlags |= DAL_OVADJ_CHANGED;
  char name[DAL_VALUE_NAME_CHARS];
  LONG stored = 0;
  if (BuildName(name, sizeof name, "DAL", r) && bDALReadExact(inst, name, &stored, sizeof stored) &&
      bDALOverlayValueValid(&rec, stored)) {
    value = stored;
    rec.ulFlags &= ~DAL_OVADJ_CHANGED;
  }
}

// The value a controller's overlay runs with for a record: the kind's default while the overlay carries a
// wide format (colour kinds), else the stored entry for the driven types.
LONG CurrentValue(DAL_INSTANCE* inst, ULONG c, ULONG r) {
  const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
  const bool alpha = rec.ulKind == kAlphaKind || rec.ulKind == kAlphaPerPixelKind;
  // The stored entry is not touched, so it counts again once the overlay no longer has a wide
  // format.
  if ((inst->aControllers[c].ulOverlayState & DAL_OVERLAY_WIDE_FORMAT) && !alpha) return rec.lDefault;
  return Entry(inst, r, ulDALOverlayAdjustmentIndex(inst, c));
}

// Per-pixel alpha keeps bit 1 and, with bit 2, becomes 4 or 5 by bit 0; without bit 2 it is off (0).
LONG NormalizePerPixelAlpha(LONG value) {
  // Worked values: 7 gives 2 | 5 = 7, 6 gives 2 | 4 = 6, 5 stays 5, and 3 gives 0 because bit 2 is
  // missing. Bits above these three are dropped.
  if (!(value & 0x4)) return 0;
  return (value & 0x2) | ((value & 0x1) ? 5 : 4);
}

}  // namespace

extern "C" {

BOOL bDALOverlayValueValid(const DAL_OVERLAY_ADJUSTMENT* rec, LONG value) {
  if (!rec || value < rec->lMinimum || value > rec->lMaximum || rec->lStep == 0) return FALSE;
  // Steps are counted from zero, not from the minimum: with step 10, -20 passes and 15 does not.
  // The 64-bit remainder avoids the overflow that the lowest LONG with a step of -1 would cause in
  // 32 bits.
  return static_cast<LONGLONG>(value) % rec->lStep == 0;
}

ULONG ulDALOverlayAdjustmentIndex(const DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= DAL_MAX_CONTROLLERS) return 0;
  // The set of driven types is itself the index, one bit for each type; a controller driving
  // nothing uses entry 0.
  return inst->aControllers[c].ulDisplayTypes & DAL_DISPLAY_TYPES;
}

// The result is a row number for aKinds, alValues and kKinds. Test it for a negative value before
// casting it to ULONG, since -1 would become a huge index.
LONG lDALOverlayAdjustmentRecord(const DAL_INSTANCE* inst, ULONG kind) {
  if (!inst) return -1;
  for (ULONG r = 0; r < DAL_OVERLAY_ADJUSTMENT_KINDS; ++r) {
    const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
    if ((rec.ulFlags & DAL_OVADJ_PRESENT) && rec.ulKind == kind) return static_cast<LONG>(r);
  }
  return -1;
}

// Builds the records from controller 0 alone; its ranges then hold for the overlays of all
// controllers. A kind that cannot be both queried and set stays without DAL_OVADJ_PRESENT, and the
// other functions pass over it.
void vDALInitOverlayAdjustments(DAL_INSTANCE* inst) {
  if (!inst) return;
  DAL_OVERLAY_ADJUSTMENTS& oa = inst->OverlayAdjustments;
  // Clearing comes before the early return, so without a usable first controller every kind is
  // absent, with no values left from an earlier call.
  oa = DAL_OVERLAY_ADJUSTMENTS{};
  if (!inst->ulControllerCount || !inst->aControllers[0].pInterface) return;
  const DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  const bool single = SingleSlot(inst);
  // The single-slot form needs both the query and the set slot, each announced by its bit and not
  // null. If one is missing, no kind becomes present, and the separate slots are not tried
  // instead.
  const bool singleOffered = (gco->ulCapsH & GCO_H_RESERVED460) && (gco->ulCapsH & GCO_H_RESERVED468) &&
                             gco->Reserved460 && gco->Reserved468;
  for (ULONG r = 0; r < DAL_OVERLAY_ADJUSTMENT_KINDS; ++r) {
    const KindRow& k = kKinds[r];
    DAL_OVERLAY_ADJUSTMENT& rec = oa.aKinds[r];
    rec.ulKind = k.ulKind;
    if (single) {
      if (!singleOffered) continue;
      GCO_SELECTION_REPLY reply{};
      gco->Reserved460(c0.pvPrivate, c0.ulIndex, k.ulSelector, &reply);
      rec.ulSelector = k.ulSelector;
      // The reply's current value serves as the default and its second word as the minimum.
      rec.lDefault = static_cast<LONG>(reply.ulCurrent);
      rec.lMinimum = static_cast<LONG>(reply.ulSecond);
      rec.lMaximum = static_cast<LONG>(reply.ulMaximum);
      rec.lStep = static_cast<LONG>(reply.ulStep);
    } else {
      if (!(CapsWord(gco, k.eWord) & k.ulBit) || !(gco->*k.pGet) || !(gco->*k.pSet)) continue;
      GXO_ADJUST_RANGE range{};
      (gco->*k.pGet)(c0.pvPrivate, &range);
      rec.lDefault = range.lDefault, rec.lMinimum = range.lMinimum;
      rec.lMaximum = range.lMaximum, rec.lStep = range.lStep;
    }
    // The flags must be set before the load: LoadTable and LoadValue add or clear
    // DAL_OVADJ_CHANGED in them, and an assignment afterwards would lose that mark.
    rec.ulFlags = k.ulFlags;
    if (rec.ulFlags & DAL_OVADJ_BY_TYPE)
      LoadTable(inst, r);
    else
      LoadValue(inst, r);
  }
}

// Only the stored values are reset. Nothing is sent to a controller here;
// vDALApplyOverlayAdjustments does that from the same entries.
void vDALReloadOverlayAdjustments(DAL_INSTANCE* inst) {
  if (!inst) return;
  DAL_OVERLAY_ADJUSTMENTS& oa = inst->OverlayAdjustments;
  for (ULONG r = 0; r < DAL_OVERLAY_ADJUSTMENT_KINDS; ++r) {
    const DAL_OVERLAY_ADJUSTMENT& rec = oa.aKinds[r];
    // Both bits have to be set, hence the comparison with the full mask and not with zero.
    if ((rec.ulFlags & (DAL_OVADJ_PRESENT | DAL_OVADJ_NEVER_SAVED)) != (DAL_OVADJ_PRESENT | DAL_OVADJ_NEVER_SAVED))
      continue;
    if (rec.ulFlags & DAL_OVADJ_BY_TYPE) {
      for (ULONG c = 0; c < DAL_OVERLAY_TYPE_COMBINATIONS; ++c)
        oa.alValues[r][c] = oa.alTypeDefaults[r][ulDALDisplayTypeIndex(c)];
    } else {
      oa.alValues[r][0] = rec.lDefault;
    }
  }
}

// Sends one value to the controller object and then records it. Without an allocated overlay it
// does neither. The value is not checked here; ulDALSetOverlayAdjustment does that before calling.
void vDALApplyOverlayAdjustment(DAL_INSTANCE* inst, ULONG c, ULONG r, LONG value) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || r >= DAL_OVERLAY_ADJUSTMENT_KINDS || !(ctl->ulOverlayState & DAL_OVERLAY_ALLOCATED)) return;
  DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
  if (!(rec.ulFlags & DAL_OVADJ_PRESENT)) return;
  GCO_INTERFACE* gco = ctl->pInterface;
  const bool alpha = rec.ulKind == kAlphaKind || rec.ulKind == kAlphaPerPixelKind;
  bool store = true;
  if (SingleSlot(inst)) {
    const GCO_SELECTION_RECORD record{0, rec.ulSelector, static_cast<ULONG>(value)};
    if (gco->Reserved468) gco->Reserved468(ctl->pvPrivate, ctl->ulIndex, &record);
  } else {
    LONG sent = value;
    // With separate slots, a colour or gamma value for a wide-format overlay is replaced by the
    // default and not stored, so the entry for the driven types keeps what was set earlier.
    if ((ctl->ulOverlayState & DAL_OVERLAY_WIDE_FORMAT) && !alpha) sent = rec.lDefault, store = false;
    if (gco->*kKinds[r].pSet) (gco->*kKinds[r].pSet)(ctl->pvPrivate, sent);
  }
  if (!store) return;
  LONG& entry = Entry(inst, r, ulDALOverlayAdjustmentIndex(inst, c));
  // An equal value is sent but not marked, so sending the stored values again causes no registry
  // write.
  if (entry == value) return;
  entry = value;
  // Alpha values are kept for the session only, so they get no mark.
  if (!alpha) rec.ulFlags |= DAL_OVADJ_CHANGED;
}

// Sends every present kind again from its stored entry for the types now driven. As each value
// equals its entry, this leaves the changed marks alone.
void vDALApplyOverlayAdjustments(DAL_INSTANCE* inst, ULONG c) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || !(ctl->ulOverlayState & DAL_OVERLAY_ALLOCATED)) return;
  const ULONG index = ulDALOverlayAdjustmentIndex(inst, c);
  for (ULONG r = 0; r < DAL_OVERLAY_ADJUSTMENT_KINDS; ++r)
    if (inst->OverlayAdjustments.aKinds[r].ulFlags & DAL_OVADJ_PRESENT)
      vDALApplyOverlayAdjustment(inst, c, r, Entry(inst, r, index));
}

// Checks the kind and controller, then the value, and only then sends anything. With no overlay
// allocated on the controller the result is still DAL_RESULT_OK, but nothing is sent or stored.
ULONG ulDALSetOverlayAdjustment(DAL_INSTANCE* inst, ULONG c, ULONG kind, LONG value) {
  const LONG r = lDALOverlayAdjustmentRecord(inst, kind);
  if (r < 0 || !Controller(inst, c)) return DAL_RESULT_NOT_SUPPORTED;
  const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
  if (!bDALOverlayValueValid(&rec, value)) return DAL_RESULT_BAD_PARAMETER;
  // Range and step are tested on the caller's value; the reduced form is what gets sent and
  // stored.
  if (kind == kAlphaPerPixelKind) value = NormalizePerPixelAlpha(value);
  // The other linked kinds go out first with their stored values, so the kind being set is the
  // last one the object receives. Setting kind 6, for example, sends 7 and then 6. Entry 0 is
  // right for them because linked kinds have no table by type.
  if (rec.ulFlags & DAL_OVADJ_LINKED) {
    for (ULONG o = 0; o < DAL_OVERLAY_ADJUSTMENT_KINDS; ++o) {
      const ULONG flags = inst->OverlayAdjustments.aKinds[o].ulFlags;
      if (o != static_cast<ULONG>(r) && (flags & DAL_OVADJ_PRESENT) && (flags & DAL_OVADJ_LINKED))
        vDALApplyOverlayAdjustment(inst, c, o, inst->OverlayAdjustments.alValues[o][0]);
    }
  }
  vDALApplyOverlayAdjustment(inst, c, static_cast<ULONG>(r), value);
  return DAL_RESULT_OK;
}

ULONG ulDALGetOverlayAdjustmentRange(DAL_INSTANCE* inst, ULONG c, ULONG kind, GXO_ADJUST_RANGE* range) {
  const LONG r = lDALOverlayAdjustmentRecord(inst, kind);
  if (r < 0 || !range || !Controller(inst, c)) return DAL_RESULT_NOT_SUPPORTED;
  const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
  *range = {rec.lDefault, rec.lMinimum, rec.lMaximum, rec.lStep};
  // The default reported follows the driven types, except on a wide-format overlay, where the
  // kind's own default is the value in force.
  if ((rec.ulFlags & DAL_OVADJ_BY_TYPE) && !(inst->aControllers[c].ulOverlayState & DAL_OVERLAY_WIDE_FORMAT))
    range->lDefault =
        inst->OverlayAdjustments.alTypeDefaults[r][ulDALDisplayTypeIndex(ulDALOverlayAdjustmentIndex(inst, c))];
  return DAL_RESULT_OK;
}

ULONG ulDALGetOverlayAdjustment(DAL_INSTANCE* inst, ULONG c, ULONG kind, LONG* value) {
  const LONG r = lDALOverlayAdjustmentRecord(inst, kind);
  if (r < 0 || !value || !Controller(inst, c)) return DAL_RESULT_NOT_SUPPORTED;
  *value = CurrentValue(inst, c, static_cast<ULONG>(r));
  return DAL_RESULT_OK;
}

// Answers for the first controller of the view that has an overlay allocated. State 0 means none
// was found, 1 an adjustable overlay, 2 one with a wide format. A null instance or a view out of
// range also gives state 0, with the full reply still written.
ULONG ulDALGetOverlayState(DAL_INSTANCE* inst, ULONG view, PVOID reply) {
  ULONG out[DAL_OVERLAY_STATE_BYTES / 4] = {DAL_OVERLAY_STATE_BYTES};
  if (inst && view < DAL_MAX_VIEWS) {
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      if (!(inst->aulViewControllers[view] & (1u << c))) continue;
      const ULONG state = inst->aControllers[c].ulOverlayState;
      if (!(state & DAL_OVERLAY_ALLOCATED)) continue;
      out[2] = c;
      if (state & DAL_OVERLAY_WIDE_FORMAT) {
        out[1] = 2;
      } else {
        out[1] = 1;
        for (const DAL_OVERLAY_ADJUSTMENT& rec : inst->OverlayAdjustments.aKinds)
          if (rec.ulFlags & DAL_OVADJ_PRESENT) out[3] |= 1u << rec.ulKind;
      }
      break;
    }
  }
  std::memcpy(reply, out, sizeof out);
  return DAL_RESULT_OK;
}

// DAL_REGISTRY_ITEM: +0 size 1288, +4 the value name (256 bytes), +260 the data length, +264 the data.
ULONG ulDALGetPendingOverlayItem(DAL_INSTANCE* inst, ULONG, PVOID item) {
  if (!inst || !item) return DAL_RESULT_BAD_INDEX;
  for (ULONG r = 0; r < DAL_OVERLAY_ADJUSTMENT_KINDS; ++r) {
    DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
    if (!(rec.ulFlags & DAL_OVADJ_CHANGED) || (rec.ulFlags & DAL_OVADJ_NEVER_SAVED)) continue;
    char name[DAL_VALUE_NAME_CHARS];
    // A kind by type is saved as its whole table, the others as a single LONG; these are the
    // lengths that LoadTable and LoadValue ask for.
    const ULONG length = (rec.ulFlags & DAL_OVADJ_BY_TYPE) ? sizeof inst->OverlayAdjustments.alValues[r] : 4;
    if (!BuildName(name, sizeof name, "DAL", r) ||
        !bDALFillRegistryItem(item, name, inst->OverlayAdjustments.alValues[r], length))
      continue;
    // The mark goes only after the item is filled. A kind whose name or item could not be built
    // keeps it and is tried again at the next call.
    rec.ulFlags &= ~DAL_OVADJ_CHANGED;
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_INDEX;
}

// ---- controller adjustments ----

BOOL bDALControllerAdjustmentPresent(const DAL_INSTANCE* inst, ULONG c, ULONG row) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS || row >= DAL_CONTROLLER_ADJUSTMENT_ROWS)
    return FALSE;
  const GCO_INTERFACE* gco = inst->aControllers[c].pInterface;
  // Presence comes from the controller's own interface; a controller without one has no rows.
  return gco && (gco->ulCapsS & kRowKinds[row]) != 0;
}

void vDALQueryControllerAdjustmentRanges(DAL_INSTANCE* inst, ULONG c) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl) return;
  GCO_INTERFACE* gco = ctl->pInterface;
  // Absent rows must end up all zero, also when an earlier query had filled them.
  for (GXO_ADJUST_RANGE& r : ctl->aAdjustRanges) r = GXO_ADJUST_RANGE{};
  for (ULONG row = 0; row < DAL_CONTROLLER_ADJUSTMENT_ROWS; ++row) {
    if (!bDALControllerAdjustmentPresent(inst, c, row)) continue;
    GXO_ADJUST_RANGE& range = ctl->aAdjustRanges[row];
    switch (row) {
      case kRowBlink:
        if (gco->GetTextCursorBlinkRange) gco->GetTextCursorBlinkRange(ctl->pvPrivate, &range);
        break;
      case kRowExpansion: {
        // With the capability the range is 0 to 1 in steps of 1 with default 1; without it all
        // four numbers are 0, which forces any requested value to 0 later.
        const LONG d = (gco->aulControllerCaps[c] & kCapExpansion) ? 1 : 0;
        range = {d, 0, d, d};
        break;
      }
      default: {
        // These slots are declared with a general type, so they are cast to the range signature
        // before the call. Row 2 and row 3 each have their own pair, and the set function must use
        // the matching one.
        const PFN_GXO_RESERVED slot = row == 2 ? gco->Reserved296 : gco->Reserved304;
        if (slot) reinterpret_cast<PFN_RANGE>(slot)(ctl->pvPrivate, &range);
        break;
      }
    }
  }
}

// Takes one value for each row. The ranges must have been queried first, because each value is
// fitted to them; on a zeroed range every value becomes 0.
void vDALSetControllerAdjustments(DAL_INSTANCE* inst, ULONG c, const LONG* values) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || !values) return;
  GCO_INTERFACE* gco = ctl->pInterface;
  for (ULONG row = 0; row < DAL_CONTROLLER_ADJUSTMENT_ROWS; ++row) {
    if (!bDALControllerAdjustmentPresent(inst, c, row)) continue;
    // An unchanged value is skipped, except while DAL_CONTROLLER_APPLYING is set, when all present
    // rows are sent again.
    if (values[row] == ctl->alAdjustValues[row] && !(ctl->ulFlags & DAL_CONTROLLER_APPLYING)) continue;
    ctl->ulFlags |= DAL_CONTROLLER_ADJUSTMENTS_CHANGED;
    const GXO_ADJUST_RANGE& range = ctl->aAdjustRanges[row];
    // A value beyond the range is taken to its nearer end before it goes to the step, so the object never
    // receives a value outside the range it reported.
    LONG v = values[row];
    // The limits are used only if they are in order. With a range of 0 to 255 and step 10, a
    // request for 300 becomes 255 here and 250 on the next line.
    if (range.lMaximum >= range.lMinimum) v = v > range.lMaximum ? range.lMaximum : v < range.lMinimum ? range.lMinimum : v;
    // The division drops the remainder towards zero. A step of 0 would divide by zero, so such a
    // row takes its default instead.
    v = range.lStep ? static_cast<LONG>(static_cast<LONGLONG>(v) / range.lStep * range.lStep) : range.lDefault;
    // The fitted value is stored, not the requested one, so later comparisons are made against
    // what the object received.
    ctl->alAdjustValues[row] = v;
    switch (row) {
      case kRowBlink:
        if (gco->SetTextCursorBlink) gco->SetTextCursorBlink(ctl->pvPrivate, v);
        break;
      case kRowExpansion:
        // Expansion has no slot to call: the result is a controller flag, left alone on a
        // controller without the capability.
        if (gco->aulControllerCaps[c] & kCapExpansion) {
          if (v)
            ctl->ulFlags |= DAL_CONTROLLER_EXPANSION;
          else
            ctl->ulFlags &= ~DAL_CONTROLLER_EXPANSION;
        }
        break;
      default: {
        const PFN_GXO_RESERVED slot = row == 2 ? gco->Reserved300 : gco->Reserved308;
        if (slot) reinterpret_cast<PFN_VALUE>(slot)(ctl->pvPrivate, v);
        break;
      }
    }
  }
}

void vDALControllerAdjustmentDefaults(DAL_INSTANCE* inst, ULONG c, LONG* values) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || !values) return;
  // Reads the ranges found by vDALQueryControllerAdjustmentRanges; absent rows give 0.
  for (ULONG row = 0; row < DAL_CONTROLLER_ADJUSTMENT_ROWS; ++row) values[row] = ctl->aAdjustRanges[row].lDefault;
}

void vDALSetControllerExpansion(DAL_INSTANCE* inst, ULONG c, ULONG on) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl) return;
  LONG values[DAL_CONTROLLER_ADJUSTMENT_ROWS];
  // The other rows are passed with their present values, so vDALSetControllerAdjustments skips
  // them unless the controller is being applied. Without the expansion capability, the 1 set below
  // is brought back to 0 there.
  std::memcpy(values, ctl->alAdjustValues, sizeof values);
  values[kRowExpansion] = on ? 1 : 0;
  vDALSetControllerAdjustments(inst, c, values);
}

// No display object of this system keeps a stored item asking for its output to go off with a blank, so
// a blank leaves the output as it is.
BOOL bDALBlankSwitchesOff(DAL_INSTANCE*, ULONG) { return FALSE; }

// The overlay adjustment requests and the overlay state, after the dispatcher's checks: the controller in
// the index, the kind in payload word 1 and the value in payload word 2.
ULONG ulDALOverlayAdjustmentRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG,
                                    PULONG) {
  // Both words are read before the code is known; the overlay state request uses neither and goes
  // by the view instead.
  const ULONG c = request->ulIndex, kind = ulDALPayloadWord(request, 1);
  switch (request->ulCode) {
    case DALREQ_ADAPTER_GET_OVERLAY_STATE:
      return ulDALGetOverlayState(inst, request->ulView, reply);
    case DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT_RANGE: {
      GXO_ADJUST_RANGE range{};
      const ULONG result = ulDALGetOverlayAdjustmentRange(inst, c, kind, &range);
      if (result != DAL_RESULT_OK) return result;
      // The reply is eight words: its size of 32 bytes, default, minimum, maximum, step, and three
      // zeros.
      ULONG out[8] = {32, static_cast<ULONG>(range.lDefault), static_cast<ULONG>(range.lMinimum),
                      static_cast<ULONG>(range.lMaximum), static_cast<ULONG>(range.lStep)};
      std::memcpy(reply, out, sizeof out);
      return DAL_RESULT_OK;
    }
    case DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT: {
      LONG value = 0;
      const ULONG result = ulDALGetOverlayAdjustment(inst, c, kind, &value);
      // On failure the reply buffer is left unwritten.
      if (result != DAL_RESULT_OK) return result;
      const ULONG out[2] = {8, static_cast<ULONG>(value)};
      std::memcpy(reply, out, sizeof out);
      return DAL_RESULT_OK;
    }
    case DALREQ_CONTROLLER_SET_OVERLAY_ADJUSTMENT:
      return ulDALSetOverlayAdjustment(inst, c, kind, static_cast<LONG>(ulDALPayloadWord(request, 2)));
    default:
      return DAL_RESULT_NOT_SUPPORTED;
  }
}

}  // extern "C"
