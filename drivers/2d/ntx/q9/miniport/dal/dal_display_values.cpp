// What the layer keeps and does per display: registry value names, the adjustment kinds with their
// ranges, validation and application through the display object, the permission rules, the timing
// adjustment kind, switching outputs on and their power state, panel refresh, device data and centred
// timing at registration, and the display checks (exclusion, TV and component video, controller
// assignment, the component-video default mode).
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_private.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

using RangeSlot = PFN_GXO_GET_RANGE GDO_INTERFACE::*;
using SetSlot = PFN_GXO_SET_VALUE GDO_INTERFACE::*;

// Range and set slot of each kind by bit number; kinds with special handling have none here.
struct KindSlots {
  // Both fields are pointers to interface members, so there are two kinds of null: a null here
  // means the table gives the kind no entry, while a valid entry can still lead to an empty slot
  // in a given object.
  RangeSlot range;
  SetSlot set;
};
// The index is the bit number, so the row order must follow the kind bits: a row added or dropped
// in the middle sends every later kind to the wrong slot. The TV standard row has no setter
// because ulDALSetDisplayAdjustments calls SetTvStandard itself to keep its answer.
constexpr KindSlots kKindSlots[DAL_ADJUST_KINDS_SET] = {
    {&GDO_INTERFACE::GetBrightnessRange, &GDO_INTERFACE::SetBrightness},              // 0x1
    {&GDO_INTERFACE::GetAdjustment2Range, &GDO_INTERFACE::SetAdjustment2},            // 0x2
    {&GDO_INTERFACE::GetSaturationRange, &GDO_INTERFACE::SetSaturation},              // 0x4
    {&GDO_INTERFACE::GetContrastRange, &GDO_INTERFACE::SetContrast},                  // 0x8
    {&GDO_INTERFACE::GetPositionRange, nullptr},                                      // 0x10, two records
    {nullptr, nullptr},                                                               // 0x20
    {&GDO_INTERFACE::GetSizeRange, nullptr},                                          // 0x40, two records
    {nullptr, nullptr},                                                               // 0x80
    {&GDO_INTERFACE::GetDotCrawlRange, &GDO_INTERFACE::SetDotCrawl},                  // 0x100
    {&GDO_INTERFACE::GetSvideoFilterRange, &GDO_INTERFACE::SetSvideoFilter},          // 0x200
    {&GDO_INTERFACE::GetCompositeFilterRange, &GDO_INTERFACE::SetCompositeFilter},    // 0x400
    {&GDO_INTERFACE::GetAdjustment11Range, &GDO_INTERFACE::SetAdjustment11},          // 0x800
    {&GDO_INTERFACE::GetLumaFlickerRange, &GDO_INTERFACE::SetLumaFlicker},            // 0x1000
    {&GDO_INTERFACE::GetOverscanRange, &GDO_INTERFACE::SetOverscan},                  // 0x2000
    {&GDO_INTERFACE::GetTvStandards, nullptr},                                        // 0x4000
    {&GDO_INTERFACE::GetOutputFormatRange, &GDO_INTERFACE::SetOutputFormat},          // 0x8000
    {nullptr, nullptr},                                                               // 0x10000
    {nullptr, nullptr},                                                               // 0x20000
    {&GDO_INTERFACE::GetHSyncRange, &GDO_INTERFACE::SetHSync},                        // 0x40000
    {&GDO_INTERFACE::GetVSyncRange, &GDO_INTERFACE::SetVSync},                        // 0x80000
    {&GDO_INTERFACE::GetCSyncRange, &GDO_INTERFACE::SetCSync},                        // 0x100000
    {&GDO_INTERFACE::GetFrameModulation, &GDO_INTERFACE::SetFrameModulation},         // 0x200000
    {&GDO_INTERFACE::GetAdjustment22Range, &GDO_INTERFACE::SetAdjustment22},          // 0x400000
    {&GDO_INTERFACE::GetAdjustment23Range, &GDO_INTERFACE::SetAdjustment23},          // 0x800000
    {&GDO_INTERFACE::GetColorTemperatureRange, &GDO_INTERFACE::SetColorTemperature},  // 0x1000000
    {nullptr, nullptr},                                                               // bit 25
};

// n must stay below 32, since a wider shift is undefined. kBit(14) is 0x4000.
constexpr ULONG kBit(ULONG n) { return 1u << n; }

// The common gate of the methods below that take a display index. It answers null for a null
// instance, an index beyond the registered count or the array, and an entry without an interface,
// so a caller that gets a display may use pInterface without a test of its own.
DAL_DISPLAY* ValuesDisplay(DAL_INSTANCE* inst, ULONG index) {
  if (!inst || index >= inst->ulDisplayCount || index >= DAL_MAX_DISPLAYS) return nullptr;
  DAL_DISPLAY* d = &inst->aDisplays[index];
  return d->pInterface ? d : nullptr;
}

// The display's controller when it is a registered one.
DAL_CONTROLLER* ControllerOf(DAL_INSTANCE* inst, const DAL_DISPLAY& d) {
  // A negative number means no controller. The count and the array size are both tested, so the
  // index used below stays inside the array whatever the count holds.
  if (d.lController < 0 || static_cast<ULONG>(d.lController) >= inst->ulControllerCount ||
      static_cast<ULONG>(d.lController) >= DAL_MAX_CONTROLLERS)
    return nullptr;
  return &inst->aControllers[d.lController];
}

// The controller number handed to a display object. Unlike ControllerOf it does not ask whether
// the controller is registered, and an unassigned display gives 0 instead of a failure.
ULONG ValuesControllerArgument(const DAL_DISPLAY& d) {
  return d.lController >= 0 && d.lController < static_cast<LONG>(DAL_MAX_CONTROLLERS) ? d.lController : 0;
}

// When this holds, position, size and overscan bypass their single setters and go out as one
// record through vDALSetCombinedGeometry. The capability bit alone is not enough, because the slot
// is called without a further capability check.
bool CombinedGeometry(const GDO_INTERFACE* gdo) { return gdo->Reserved432 && (gdo->ulCapsB & GDO_B_GEOMETRY); }

// v & (v - 1) clears the lowest set bit, so a remainder means more than one bit: 0x4000 leaves 0
// and passes, 0x6000 leaves 0x4000 and fails. Zero is refused by the first test.
bool SingleBit(ULONG v) { return v && !(v & (v - 1)); }

// The kind must not be 0, for which the count of trailing zeros is undefined.
constexpr ULONG BitOf(ULONG kind) { return static_cast<ULONG>(__builtin_ctz(kind)); }
constexpr ULONG kPosition1 = BitOf(DAL_ADJUST_POSITION_1);
constexpr ULONG kPosition2 = BitOf(DAL_ADJUST_POSITION_2);
constexpr ULONG kSize1 = BitOf(DAL_ADJUST_SIZE_1);
constexpr ULONG kSize2 = BitOf(DAL_ADJUST_SIZE_2);
constexpr ULONG kOverscan = BitOf(DAL_ADJUST_OVERSCAN);
constexpr ULONG kTiming = BitOf(DAL_ADJUST_TIMING);
// The range query writes a pair of values through one record pointer, so the second value of each
// pair must follow the first directly. The TV standard is also reached by its fixed index 14,
// which has to agree with the 0x4000 row of the table.
static_assert(kSize2 == kSize1 + 1 && kPosition2 == kPosition1 + 1 && DAL_ADJUST_TV_STANDARD_BIT == 14);

// An empty name: the builders' answer when a name cannot be built or does not fit.
void NoName(char* buffer, ULONG capacity) {
  // A null buffer or one of zero capacity is left alone, as there is no room even for the
  // terminator.
  if (buffer && capacity) buffer[0] = 0;
}

// Mode text: width x height x0x refresh, with four, four and three digit positions.
void AppendDigits(char* out, ULONG* n, ULONG value, ULONG positions) {
  // The divisor starts at the highest position: 1000 for four positions, 100 for three.
  ULONG divisor = 1;
  for (ULONG i = 1; i < positions; ++i) divisor *= 10;
  // Digits above the given positions are cut off, which bounds the length of the text: 12345 in
  // four positions becomes 2345.
  value %= divisor * 10;
  bool started = false;
  for (; divisor; divisor /= 10) {
    const ULONG digit = value / divisor % 10;
    // Leading zeros are dropped, but the last position is written in any case, so 0 gives "0" and
    // 60 in three positions gives "60".
    if (digit || started || divisor == 1) {
      out[(*n)++] = static_cast<char>('0' + digit);
      started = true;
    }
  }
}

// The longest text is 4 + 1 + 4 + 3 + 3 = 15 characters and a terminator, which fits the 20 of the
// buffer. 1024 by 768 at 60 gives "1024x768x0x60".
void ModeText(const DAL_MODE& m, char out[20]) {
  ULONG n = 0;
  AppendDigits(out, &n, m.ulWidth, 4);
  out[n++] = 'x';
  AppendDigits(out, &n, m.ulHeight, 4);
  out[n++] = 'x';
  out[n++] = '0';
  out[n++] = 'x';
  AppendDigits(out, &n, m.ulRefreshRate, 3);
  out[n] = 0;
}

// Types of the displays a controller drives.
ULONG DrivenTypes(DAL_INSTANCE* inst, const DAL_CONTROLLER& ctl) {
  return ulDALDisplayTypesOfMask(inst, ctl.ulDisplayMask, 0) & DAL_DISPLAY_TYPES;
}

// The controller's source size, or the view's mode when it has none and the view is assigned.
void SourceSize(DAL_INSTANCE* inst, const DAL_CONTROLLER& ctl, ULONG* w, ULONG* h) {
  *w = ctl.ulSourceWidth;
  *h = ctl.ulSourceHeight;
  // The controller's own index serves as the view index. Both values are replaced even when just
  // one is zero, so a width and a height from different sources are not mixed. Without an assigned
  // view the zeros remain.
  const ULONG view = ctl.ulIndex;
  if ((!*w || !*h) && view < DAL_MAX_VIEWS && (inst->aViews[view].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)) {
    *w = inst->aViews[view].ModeInUse.ulWidth;
    *h = inst->aViews[view].ModeInUse.ulHeight;
  }
}

// The object must offer the kind and the display must be in the selected mask. An unselected
// display keeps the range record it has.
bool TimingKindApplies(DAL_INSTANCE* inst, const DAL_DISPLAY& d) {
  return (d.pInterface->ulCapsB & GDO_B_TIMING_ADJUSTMENT) && (inst->ulSelected & (1u << d.ulIndex));
}

}  // namespace

extern "C" {

// ---- names and masks ----
ULONG ulDALLowestBitIndex(ULONG mask) { return mask ? static_cast<ULONG>(__builtin_ctz(mask)) : 32; }

// Turns a kind number into a bit number, with -1 for no kind. Numbers 1 to 16 are one above their
// bit, so 15 gives bit 14; numbers 18 to 24 equal their bit, so 18 gives bit 18. 0, 17 and
// anything above 24 give -1.
LONG lDALKindNumberToBit(ULONG number) {
  if (number >= 1 && number <= 16) return static_cast<LONG>(number - 1);
  if (number >= 18 && number <= 24) return static_cast<LONG>(number);
  return -1;
}

// The value name of the display's stored adjustments, made from the object's own name. The method
// returns no status: failure shows only as an empty name, so a caller must check the name before
// it reads with it.
void vDALBuildObjectValueName(DAL_INSTANCE* inst, ULONG display, char* buffer, ULONG capacity) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !d->pInterface->pszName || !bDALBuildName(buffer, capacity, "DAL", d->pInterface->pszName, nullptr))
    NoName(buffer, capacity);
}

void vDALBuildModeValueName(DAL_INSTANCE*, PCSTR name, const DAL_MODE* mode, char* buffer, ULONG capacity) {
  // The text stays unset when there is no mode. The test of mode comes first in the condition
  // below, so the unset text is not read.
  char text[20];
  if (mode) ModeText(*mode, text);
  if (!mode || !bDALBuildName(buffer, capacity, "DAL", name, text)) NoName(buffer, capacity);
}

// Same scheme as the adjustments name, with a suffix that keeps the two values of one display
// apart.
void vDALBuildInfoValueName(DAL_INSTANCE* inst, ULONG display, char* buffer, ULONG capacity) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !d->pInterface->pszName || !bDALBuildName(buffer, capacity, "DAL", d->pInterface->pszName, "_Info"))
    NoName(buffer, capacity);
}

// The name under which bDALReadMaxModeInfo looks up the display's stored maximum mode; an empty
// name makes that read fail early.
void vDALBuildMaxModeValueName(DAL_INSTANCE* inst, ULONG display, char* buffer, ULONG capacity) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !d->pInterface->pszName ||
      !bDALBuildName(buffer, capacity, "DAL", d->pInterface->pszName, "_MaxModeInfo"))
    NoName(buffer, capacity);
}

// Unlike the names above, this one comes from the display type and not from the object's name, so
// an object without a name still gets one.
void vDALBuildInfRegValueName(DAL_INSTANCE* inst, ULONG display, char* buffer, ULONG capacity) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return NoName(buffer, capacity);
  const ULONG type = ulDALDisplayType(d);
  // Just these four types have a value of their own. Any other type, or a type word with several
  // bits, falls back to one shared name without a type in it.
  constexpr ULONG kWithSuffix = DAL_DISPLAY_CRT | DAL_DISPLAY_LCD | DAL_DISPLAY_TV | DAL_DISPLAY_DFP;
  const BOOL built = SingleBit(type) && (type & kWithSuffix)
                         ? bDALBuildTypeValueName(type, buffer, capacity, "_INFRegInfo")
                         : bDALBuildName(buffer, capacity, "DAL", "_INFRegInfo", nullptr);
  if (!built) NoName(buffer, capacity);
}

// The limit of 6 matches seven displays and also keeps the shift defined for any index. Mask 0x5
// holds indices 0 and 2; index 7 or above is FALSE for any mask.
BOOL bDALMaskHasIndex(DAL_INSTANCE*, ULONG mask, ULONG index) {
  return index <= 6 && (mask & (1u << index)) ? TRUE : FALSE;
}

// Kept for its name: the layer's callers test the selected display mask directly.
BOOL bDALIsDisplayActive(DAL_INSTANCE* inst, ULONG index) {
  return inst ? bDALMaskHasIndex(inst, inst->ulSelected, index) : FALSE;
}

// Joins the masks of the registered controllers. This is not a plain query: it also replaces the
// selected mask, so calling it just to look changes state.
ULONG ulDALControllersDisplayMask(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  ULONG mask = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    mask |= inst->aControllers[c].ulDisplayMask;
  // The selection now equals what the controllers drive, so a display selected but on no
  // controller drops out. The save flag marks the new selection to be stored.
  inst->ulSelected = mask;
  inst->ulSaveFlags |= DAL_SAVE_LAST_SELECTED;
  return mask;
}

// ---- registry reads ----
BOOL bDALReadMaxModeInfo(DAL_INSTANCE* inst, ULONG display, DAL_MODE* mode) {
  // The mode is cleared before the name is built, so a name that cannot be built leaves zeros and
  // not the caller's old contents.
  if (!mode) return FALSE;
  *mode = DAL_MODE{};
  char name[DAL_VALUE_NAME_CHARS];
  vDALBuildMaxModeValueName(inst, display, name, sizeof name);
  if (!bDALValueNameBuilt(name)) return FALSE;
  return bDALReadExact(inst, name, mode, sizeof *mode);
}

// Fills the caller's values once per display: from the stored record when it can be read,
// otherwise from the range defaults. The ranges must have been queried before, as the defaults
// come from them, and values must have room for DAL_ADJUSTMENT_KINDS entries.
void vDALLoadDisplayAdjustments(DAL_INSTANCE* inst, ULONG display, ULONG, LONG* values) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !values || (d->ulFlags & DAL_DISPLAY_F_ADJUST_LOADED)) return;
  char name[DAL_VALUE_NAME_CHARS];
  // The read goes to a local array, so a failed or partial read does not disturb the caller's
  // values.
  LONG stored[DAL_ADJUSTMENT_KINDS] = {};
  vDALBuildObjectValueName(inst, display, name, sizeof name);
  const bool read = bDALValueNameBuilt(name) && bDALReadExact(inst, name, stored, sizeof stored);
  // Without a stored record the defaults are used only while no adjustment has been changed. After
  // a change the caller's values stand, since defaults would undo it.
  if (read) {
    std::memcpy(values, stored, sizeof stored);
  } else if (!(d->ulFlags & DAL_DISPLAY_F_ADJUST_CHANGED)) {
    for (ULONG i = 0; i < DAL_ADJUSTMENT_KINDS; ++i) values[i] = d->aAdjustRanges[i].lDefault;
  }
  // With this rule the TV standard starts from the range default even when a stored one was just
  // read, so the step has to come after the copy.
  if (bDALRule(inst, DALRULE_GETDEFAULTTVFORMATATBOOT))
    values[DAL_ADJUST_TV_STANDARD_BIT] = d->aAdjustRanges[DAL_ADJUST_TV_STANDARD_BIT].lDefault;
  // Set after a failed read too, so later calls return at the top and do not overwrite the values
  // again until the flag is cleared.
  d->ulFlags |= DAL_DISPLAY_F_ADJUST_LOADED;
}

// Collects the display's device data in three steps: items 5 and 1 from the object, then the
// stored record of the display type, then the centred timing choice. The object is asked first
// because the stored record is judged against its answers.
void vDALReadDeviceData(DAL_INSTANCE* inst, ULONG display) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return;
  GDO_INTERFACE* gdo = d->pInterface;
  const bool deviceData = (gdo->ulCapsB & GDO_B_DEVICE_DATA) && gdo->DeviceData;
  ULONG* data = d->aulDeviceData;
  // Zero stands for no stored value in use, and it stays so unless the record below is accepted.
  data[DAL_DEVICE_DATA_VALUE] = 0;
  if (deviceData) {
    // The byte is cleared before each call, so an object that writes nothing gives 0 and not the
    // answer to the earlier item.
    UCHAR byte = 0;
    gdo->DeviceData(d->pvPrivate, &byte, 1, 5);
    data[DAL_DEVICE_DATA_ITEM5] = byte;
    byte = 0;
    gdo->DeviceData(d->pvPrivate, &byte, 1, 1);
    data[DAL_DEVICE_DATA_ITEM1] = byte;
  }
  const ULONG type = ulDALDisplayType(d);
  char name[DAL_VALUE_NAME_CHARS];
  ULONG record[5] = {};  // item 1 at save time, item 5, device-data value, line mode, flags
  if (bDALBuildTypeValueName(type, name, sizeof name, "DeviceData") &&
      bDALReadExact(inst, name, record, sizeof record)) {
    // For these types only the low two bits of the stored value are kept, so 7 becomes 3. Nothing
    // is sent to the object and the method ends here.
    if (type & (DAL_DISPLAY_CRT_CLASS | DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) {
      data[DAL_DEVICE_DATA_VALUE] = record[2] & 3;
      return;
    }
    const ULONG value = record[2];
    // A stored value is taken only when it is non-zero, differs from what the object reports as
    // item 5, and was saved while item 1 had its present value. The option capability lifts the
    // last condition.
    if (value && value != data[DAL_DEVICE_DATA_ITEM5] &&
        (record[0] == data[DAL_DEVICE_DATA_ITEM1] || (gdo->ulOptionCaps & GDO_OPTCAP_DEVICE_DATA_ANY))) {
      if (deviceData) {
        // The object gets the low byte, while the array keeps the whole word.
        UCHAR byte = static_cast<UCHAR>(value);
        gdo->DeviceData(d->pvPrivate, &byte, 1, 4);
      }
      d->ulFlags |= DAL_DISPLAY_F_DEVICE_DATA_REGISTRY;
      data[DAL_DEVICE_DATA_VALUE] = value;
    }
    // This flag is handled apart from the stored value, so it takes effect even when the value was
    // refused. Bit 0 is added to item 8 and the whole word is sent, which keeps the other bits of
    // the item.
    if (record[4] & 0x1) {
      data[DAL_DEVICE_DATA_ITEM8] |= 0x1;
      if (deviceData) gdo->DeviceData(d->pvPrivate, &data[DAL_DEVICE_DATA_ITEM8], 4, 8);
    }
  }
  if (!(gdo->ulOptionCaps & GDO_OPTCAP_CENTRED_TIMING)) return;
  // Centred timing is on by default for an object that offers it. Only a stored value that was
  // read successfully can change that, which is why the read has a variable of its own.
  ULONG centred = 1;
  ULONG stored = 0;
  if (bDALBuildTypeValueName(type, name, sizeof name, "UseCentredTiming") &&
      bDALReadExact(inst, name, &stored, sizeof stored))
    centred = stored;
  // A stored 0 ends here: the flag is not set and the object is not called.
  if (!centred) return;
  d->ulFlags |= DAL_DISPLAY_F_CENTRED_TIMING;
  if ((gdo->ulCapsB & GDO_B_DISPLAY_OPTION) && gdo->SetDisplayOption)
    gdo->SetDisplayOption(d->pvPrivate, 2, type, &centred);
}

// ---- adjustments ----
ULONG ulDALAdjustableKinds(DAL_INSTANCE* inst, ULONG display) {
  // The capability word itself is the mask of kinds. The same word is tested for GDO_A_DPMS
  // elsewhere, so callers pick out the kind bits they want.
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  return d ? d->pInterface->ulCapsA : 0;
}

// Asks the object for the ranges of the kinds in mask and resets each of these values to its
// default. Stored or changed values must therefore be loaded after this call, as it would
// overwrite them.
void vDALQueryAdjustmentRanges(DAL_INSTANCE* inst, ULONG display, ULONG argument, ULONG mask) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return;
  GDO_INTERFACE* gdo = d->pInterface;
  const ULONG kinds = gdo->ulCapsA & mask;
  for (ULONG bit = 0; kBit(bit) <= DAL_ADJUST_LAST_KIND; ++bit) {
    if (!(kinds & kBit(bit))) continue;
    GXO_ADJUST_RANGE& range = d->aAdjustRanges[bit];
    // This record is not cleared first. When the timing kind does not apply, the range method
    // leaves it as it was, and the default taken below is then the one already there.
    if (kBit(bit) == DAL_ADJUST_TIMING) {
      vDALGetTimingAdjustmentRange(inst, display, &range);
    } else if (kBit(bit) == DAL_ADJUST_POSITION_1 || kBit(bit) == DAL_ADJUST_SIZE_1) {
      // One query fills the records of both values; an object that fills one leaves the second zero.
      d->aAdjustRanges[bit] = GXO_ADJUST_RANGE{};
      d->aAdjustRanges[bit + 1] = GXO_ADJUST_RANGE{};
      if (PFN_GXO_GET_RANGE slot = gdo->*kKindSlots[bit].range) slot(d->pvPrivate, &range, argument);
    } else if (kBit(bit) != DAL_ADJUST_POSITION_2 && kBit(bit) != DAL_ADJUST_SIZE_2) {
      // Cleared first, so a kind whose slot is empty ends with an all-zero range, which the setter
      // later turns into the value 0.
      range = GXO_ADJUST_RANGE{};
      if (kKindSlots[bit].range)
        if (PFN_GXO_GET_RANGE slot = gdo->*kKindSlots[bit].range) slot(d->pvPrivate, &range, argument);
    }
    // The second value of a pair reaches this line without a query of its own. Its record was
    // filled when the lower bit of the pair was handled, provided that bit was in the mask too.
    d->alAdjustments[bit] = range.lDefault;
  }
}

// Both limits are inclusive. The step counts from zero and not from the minimum: with 0 to 10 and
// step 2, 4 passes and 5 fails. A step of 0 accepts every value between the limits.
BOOL bDALValueInRange(const GXO_ADJUST_RANGE* range, LONG value) {
  if (!range || value > range->lMaximum || value < range->lMinimum) return FALSE;
  return range->lStep == 0 || value % range->lStep == 0 ? TRUE : FALSE;
}

// Checks a whole set of values against the ranges last queried and changes nothing. The values are
// indexed by bit number and must cover DAL_ADJUST_KINDS_SET entries, including the kinds the
// display does not offer.
BOOL bDALValidateAdjustments(DAL_INSTANCE* inst, ULONG display, const LONG* values) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !values) return FALSE;
  const ULONG kinds = d->pInterface->ulCapsA;
  BOOL ok = TRUE;
  for (ULONG bit = 0; bit < DAL_ADJUST_KINDS_SET; ++bit) {
    const LONG v = values[bit];
    const GXO_ADJUST_RANGE& range = d->aAdjustRanges[bit];
    if (!(kinds & kBit(bit))) {
      // A kind the object does not offer must be 0, so a set made for another display is refused.
      if (v != 0) ok = FALSE;
    } else if (kBit(bit) == DAL_ADJUST_TV_STANDARD || kBit(bit) == DAL_ADJUST_OUTPUT_FORMAT) {
      // These two kinds are bit selections, and the maximum of their range is read as the mask of
      // supported bits. With a maximum of 0x7, 0x2 passes, 0x8 fails on a TV, and 0x3 fails on
      // every display because it names two choices. A selection of 0 is refused on a TV only.
      const ULONG sel = static_cast<ULONG>(v);
      if (!(sel & static_cast<ULONG>(range.lMaximum)) && ulDALDisplayType(d) == DAL_DISPLAY_TV) ok = FALSE;
      if (sel && !SingleBit(sel)) ok = FALSE;
    } else if (kBit(bit) == DAL_ADJUST_TIMING) {
      if (!bDALTimingAdjustmentValid(inst, display, v)) ok = FALSE;
    } else if (!bDALValueInRange(&range, v)) {
      ok = FALSE;
    }
  }
  return ok;
}

// Brings the values into range, records what changed, then sends the changes to the object. The
// caller's array is rewritten with the adjusted values. The result is 1 unless SetTvStandard was
// called, in which case its answer is returned; a missing display gives 1 as well.
ULONG ulDALSetDisplayAdjustments(DAL_INSTANCE* inst, ULONG display, LONG* values, ULONG forceTiming) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !values) return 1;
  GDO_INTERFACE* gdo = d->pInterface;
  const bool combined = CombinedGeometry(gdo);
  // These kinds hold choices and not points on a scale, so clamping or rounding to a step could
  // turn one choice into another. They pass through as given.
  constexpr ULONG kSelections = DAL_ADJUST_TV_STANDARD | DAL_ADJUST_OUTPUT_FORMAT | DAL_ADJUST_TIMING;
  for (ULONG bit = 0; bit < DAL_ADJUST_KINDS_SET; ++bit) {
    if (kSelections & kBit(bit)) continue;
    const GXO_ADJUST_RANGE& range = d->aAdjustRanges[bit];
    LONG v = values[bit];
    // The limits come before the step. With 0 to 100 and step 5, a value of 113 becomes 100, and
    // 13 becomes 10.
    if (v > range.lMaximum) v = range.lMaximum;
    if (v < range.lMinimum) v = range.lMinimum;
    v = range.lStep ? v / range.lStep * range.lStep : 0;  // rounds toward zero; no step forces 0
    values[bit] = v;
  }
  ULONG changed = 0;
  // All new values are stored before any is applied. The position and size setters take both
  // values of their pair, so the second must be up to date when the first is sent.
  for (ULONG bit = 0; bit < DAL_ADJUST_KINDS_SET; ++bit) {
    if (values[bit] == d->alAdjustments[bit]) continue;
    changed |= kBit(bit);
    d->alAdjustments[bit] = values[bit];
  }
  // Returns before BeginAdjust, so the object sees nothing and DAL_DISPLAY_F_APPLY_ALL stays set
  // for a later call.
  if (changed && !ControllerOf(inst, *d)) {
    d->ulFlags |= DAL_DISPLAY_F_ADJUST_CHANGED;  // applied once the display is on a controller
    return 1;
  }
  // Begin and commit enclose the setters, but each depends on its own capability bit, so an object
  // may get one without the other.
  if ((gdo->ulCapsB & GDO_B_BEGIN_ADJUST) && gdo->BeginAdjust) gdo->BeginAdjust(d->pvPrivate);
  const ULONG allowed = ulDALAdjustableKinds(inst, display);
  // Forcing sends the timing kind again even when its value is unchanged, though still only to an
  // object that offers it.
  if (forceTiming) changed |= allowed & DAL_ADJUST_TIMING;
  ULONG result = 1;
  for (ULONG bit = 0; kBit(bit) <= DAL_ADJUST_LAST_KIND; ++bit) {
    const ULONG kind = kBit(bit);
    // A kind is sent when the object offers it and it has changed, or when everything is due to be
    // applied again.
    if (!(allowed & kind) || (!(changed & kind) && !(d->ulFlags & DAL_DISPLAY_F_APPLY_ALL))) continue;
    d->ulFlags |= DAL_DISPLAY_F_ADJUST_CHANGED;
    const LONG v = values[bit];
    d->alAdjustments[bit] = v;
    PVOID h = d->pvPrivate;
    switch (kind) {
      case DAL_ADJUST_POSITION_1:
      case DAL_ADJUST_POSITION_2:
        d->ulFlags |= DAL_DISPLAY_F_GEOMETRY_CHANGED;
        // The setter takes the whole pair, so a change of one value also sends the stored other
        // one. When both change, the same pair is sent twice. An object with combined geometry is
        // left for the step after the loop.
        if (bDALPositionAdjustAllowed(inst, display) && !combined && gdo->SetPosition)
          gdo->SetPosition(h, d->alAdjustments[kPosition1], d->alAdjustments[kPosition2]);
        break;
      case DAL_ADJUST_SIZE_1:
      case DAL_ADJUST_SIZE_2:
        d->ulFlags |= DAL_DISPLAY_F_GEOMETRY_CHANGED;
        // Works like position, but with the stricter permission of bDALSizeAdjustAllowed. A
        // refused value stays stored although it was not sent.
        if (bDALSizeAdjustAllowed(inst, display) && !combined && gdo->SetSize)
          gdo->SetSize(h, d->alAdjustments[kSize1], d->alAdjustments[kSize2]);
        break;
      case DAL_ADJUST_HSYNC:
      case DAL_ADJUST_VSYNC:
      case DAL_ADJUST_CSYNC:
        // The composite sync kind shares the permission check of the other two but does not mark
        // the geometry as changed.
        if (kind != DAL_ADJUST_CSYNC) d->ulFlags |= DAL_DISPLAY_F_GEOMETRY_CHANGED;
        if (bDALSyncAdjustAllowed(inst, display))
          if (PFN_GXO_SET_VALUE slot = gdo->*kKindSlots[bit].set) slot(h, v);
        break;
      case DAL_ADJUST_OVERSCAN:
        if (!combined && gdo->SetOverscan) gdo->SetOverscan(h, v);
        break;
      case DAL_ADJUST_TV_STANDARD:
        // The only setter whose answer reaches the caller.
        if (gdo->SetTvStandard) result = gdo->SetTvStandard(h, static_cast<ULONG>(v));
        break;
      case DAL_ADJUST_TIMING: vDALApplyTimingAdjustment(inst, display, v); break;
      default:
        // A kind without a setter in the table is stored and marked as changed, but nothing is
        // sent for it.
        if (kKindSlots[bit].set)
          if (PFN_GXO_SET_VALUE slot = gdo->*kKindSlots[bit].set) slot(h, v);
        break;
    }
  }
  // The loop skipped position, size and overscan for such an object. They go out here in one
  // record, once all the new values are in place.
  if (combined) vDALSetCombinedGeometry(inst, display, allowed & changed);
  if ((gdo->ulCapsB & GDO_B_COMMIT_ADJUST) && gdo->CommitAdjust) gdo->CommitAdjust(d->pvPrivate);
  // Cleared only after a full pass, so the early return for a display without a controller does
  // not lose the request.
  d->ulFlags &= ~DAL_DISPLAY_F_APPLY_ALL;
  return result;
}

// Moves values between the display and a packed list, or resets them to their defaults. The list
// has one entry per set mask bit, lowest first: with mask 0x50, entry 0 belongs to bit 4 and entry
// 1 to bit 6. Nothing is sent to the object.
void vDALCopyAdjustmentValues(DAL_INSTANCE* inst, ULONG display, ULONG mask, PVOID list, ULONG direction) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return;
  auto* values = static_cast<LONG*>(list);
  ULONG n = 0;
  // Stops after DAL_GEOMETRY_VALUES entries, which bounds the access to the list; higher bits of a
  // longer mask are ignored.
  for (ULONG bit = 0; bit < DAL_ADJUSTMENT_KINDS && n < DAL_GEOMETRY_VALUES; ++bit) {
    if (!(mask & kBit(bit))) continue;
    switch (direction) {
      case DAL_COPY_TO_DISPLAY:
        if (!values) return;
        d->alAdjustments[bit] = values[n];
        break;
      case DAL_COPY_TO_LIST:
        if (!values) return;
        values[n] = d->alAdjustments[bit];
        break;
      // The defaults come from the range records, so this direction works with a null list.
      case DAL_COPY_DEFAULTS: d->alAdjustments[bit] = d->aAdjustRanges[bit].lDefault; break;
      default: return;
    }
    n++;
  }
}

// Finds the adapter option named SyncControllers and queries it through controller 0. A missing
// option, a missing query function or a non-zero answer all count as not synchronized, so the
// adjustments that depend on this stay allowed.
BOOL bDALControllersSynchronized(DAL_INSTANCE* inst) {
  if (!inst || inst->ulControllerCount == 0) return FALSE;
  const DAL_ADAPTER_OPTION* sync = nullptr;
  for (const DAL_ADAPTER_OPTION& o : inst->aOptions)
    if ((o.ulFlags & DAL_OPTION_PRESENT) && o.pszName && std::strcmp(o.pszName, "SyncControllers") == 0) sync = &o;
  if (!sync || !sync->pfnQuery) return FALSE;
  // The stored pointer is cast to this signature, so the option's function must really have it;
  // the compiler cannot check the match.
  const auto query = reinterpret_cast<ULONG (*)(PVOID, ULONG, ULONG, PULONG)>(sync->pfnQuery);
  ULONG reply[10] = {};
  if (query(inst->aControllers[0].pvPrivate, 0, sync->ulSelector, reply) != 0) return FALSE;
  // Word 6 begins at byte 24 of the reply, and the cast keeps its low byte. Either of bits 0x2 and
  // 0x4 counts as synchronized.
  const UCHAR byte24 = static_cast<UCHAR>(reply[6]);
  return byte24 & 0x6 ? TRUE : FALSE;
}

// The display argument is unused: the answer holds for the whole adapter.
BOOL bDALSyncAdjustAllowed(DAL_INSTANCE* inst, ULONG) { return bDALControllersSynchronized(inst) ? FALSE : TRUE; }

// Position may be adjusted only on a display with a registered controller, and the answer depends
// on everything that controller drives, not just on this display. Adding another display to the
// controller can therefore withdraw the permission.
BOOL bDALPositionAdjustAllowed(DAL_INSTANCE* inst, ULONG display) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  DAL_CONTROLLER* c = d ? ControllerOf(inst, *d) : nullptr;
  if (!c) return FALSE;
  const ULONG types = DrivenTypes(inst, *c);
  const ULONG own = ulDALDisplayType(d);
  // A panel and a CRT on one controller block the adjustment for both, unless the controller has
  // the mixed-position capability and its expansion flag is set.
  if ((types & DAL_DISPLAY_PANEL_CLASS) && (types & DAL_DISPLAY_CRT_CLASS) &&
      !((c->pInterface->aulControllerCaps[c->ulIndex] & GCO_CONTROLLER_CAP_MIXED_POSITION) &&
        (c->ulFlags & DAL_CONTROLLER_EXPANSION)))
    return FALSE;
  // Under this rule a TV on the same controller blocks the CRT only; the TV itself may still be
  // moved.
  if (bDALRule(inst, DALRULE_DISABLECRTPOSADJUSTIFTVACTIVE) && (types & DAL_DISPLAY_TV) &&
      (own & DAL_DISPLAY_CRT_CLASS))
    return FALSE;
  // Matches vDALSetCombinedGeometry, which holds position and size back while overscan is not 0.
  if (CombinedGeometry(d->pInterface) && d->alAdjustments[kOverscan] != 0) return FALSE;
  return bDALControllersSynchronized(inst) ? FALSE : TRUE;
}

// Stricter than the position check: a panel on the controller refuses the size outright, and a TV
// beside a CRT refuses it for the CRT without any rule being set.
BOOL bDALSizeAdjustAllowed(DAL_INSTANCE* inst, ULONG display) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  DAL_CONTROLLER* c = d ? ControllerOf(inst, *d) : nullptr;
  if (!c) return FALSE;
  const ULONG types = DrivenTypes(inst, *c);
  if (types & DAL_DISPLAY_PANEL_CLASS) return FALSE;
  if ((types & DAL_DISPLAY_TV) && (ulDALDisplayType(d) & DAL_DISPLAY_CRT_CLASS)) return FALSE;
  if (CombinedGeometry(d->pInterface) && d->alAdjustments[kOverscan] != 0) return FALSE;
  return bDALControllersSynchronized(inst) ? FALSE : TRUE;
}

// Sends the kinds in mask as one record whose flags tell the object which fields to use. The
// values are taken from the display, so they must be stored there before the call.
void vDALSetCombinedGeometry(DAL_INSTANCE* inst, ULONG display, ULONG mask) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !d->pInterface->Reserved432) return;
  DAL_COMBINED_GEOMETRY record{};
  const LONG overscan = d->alAdjustments[kOverscan];
  ULONG geometry = 0;
  // Overscan is sent even when it is 0, so switching it off reaches the object, and position or
  // size changes in the same mask go along in that record. With overscan at 5 the record would
  // hold overscan alone.
  if (mask & DAL_ADJUST_OVERSCAN) {
    record.ulFlags |= DAL_GEOMETRY_OVERSCAN;
    record.lOverscan = overscan;
  }
  // Geometry waits while overscan is on.
  if (overscan == 0)
    geometry = mask & (DAL_ADJUST_POSITION_1 | DAL_ADJUST_POSITION_2 | DAL_ADJUST_SIZE_1 | DAL_ADJUST_SIZE_2);
  // Each row joins a kind bit, the record flag, the index of the stored value and the field it
  // goes to. A new geometry kind needs a row here and a place in the mask above.
  const struct {
    ULONG kind, flag, bit;
    LONG DAL_COMBINED_GEOMETRY::*field;
  } kFields[] = {
      {DAL_ADJUST_POSITION_1, DAL_GEOMETRY_POSITION_1, kPosition1, &DAL_COMBINED_GEOMETRY::lPosition1},
      {DAL_ADJUST_POSITION_2, DAL_GEOMETRY_POSITION_2, kPosition2, &DAL_COMBINED_GEOMETRY::lPosition2},
      {DAL_ADJUST_SIZE_1, DAL_GEOMETRY_SIZE_1, kSize1, &DAL_COMBINED_GEOMETRY::lSize1},
      {DAL_ADJUST_SIZE_2, DAL_GEOMETRY_SIZE_2, kSize2, &DAL_COMBINED_GEOMETRY::lSize2},
  };
  for (const auto& f : kFields) {
    if (!(geometry & f.kind)) continue;
    record.ulFlags |= f.flag;
    record.*f.field = d->alAdjustments[f.bit];
  }
  // With nothing to send, for example a position change while overscan is on, the object is not
  // called.
  if (record.ulFlags) d->pInterface->Reserved432(d->pvPrivate, &record);
}

// ---- the timing adjustment kind ----
void vDALQueryTimingOptions(DAL_INSTANCE* inst, ULONG controller, ULONG type, ULONG flags,
                            DAL_TIMING_OPTIONS* options) {
  if (!inst || !options) return;
  *options = DAL_TIMING_OPTIONS{};
  // The options come from the first display whose type equals the given one and which offers the
  // timing kind. The comparison is exact, so a type word with several bits finds an object only if
  // it reports the same word.
  ULONG found = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const GDO_INTERFACE* gdo = inst->aDisplays[i].pInterface;
    if (gdo && gdo->ulDisplayType == type && (gdo->ulCapsB & GDO_B_TIMING_ADJUSTMENT)) {
      found = i;
      break;
    }
  }
  if (found != DAL_NO_DISPLAY) {
    DAL_DISPLAY& d = inst->aDisplays[found];
    if (d.pInterface->Reserved420)
      d.pInterface->Reserved420(d.pvPrivate, controller, options, 0);
  }
  // The bits below are added even when no display was found and the options are otherwise zero.
  // Flags of 0x11 set 0x100 and keep the pruning rule from adding 0x1.
  if (flags & 0x1) options->ulWordA |= 0x100;
  if (!(flags & 0x10) && bDALRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING)) options->ulWordA |= 0x1;
  if (found != DAL_NO_DISPLAY && (inst->aDisplays[found].ulFlags & DAL_DISPLAY_F_EDID_VALID) &&
      bDALEdidHasModeData(inst, found) && !(options->ulWordA & 0x80))
    options->ulWordA |= 0x2000;
}

// Classifies how the source size relates to the controller's current mode: 4 for equal, 1 when
// either side is larger, 2 otherwise. Against a current mode of 1024 by 768, a source of 1280 by
// 600 gives 1 and 800 by 600 gives 2.
BOOL bDALGetTimingAdjustmentState(DAL_INSTANCE* inst, ULONG display, ULONG value, PULONG state) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  DAL_CONTROLLER* c = d ? ControllerOf(inst, *d) : nullptr;
  if (!c || !state) return FALSE;
  ULONG w = 0, h = 0;
  SourceSize(inst, *c, &w, &h);
  // With equal sizes the object is not asked, so any value is accepted, even for an object without
  // the timing kind.
  if (c->CurrentMode.ulWidth == w && c->CurrentMode.ulHeight == h) {
    *state = 4;
    return TRUE;
  }
  // One candidate: the source size shown in the current mode, timed as the controller runs it now.
  DAL_CMD_PROGRAMMING_BLOCK block{};
  DAL_TIMING_CANDIDATE candidate{};
  // Both modes start from the current one and only the source size is replaced, so refresh and the
  // other fields agree between them.
  DAL_MODE source = c->CurrentMode;
  source.ulWidth = w;
  source.ulHeight = h;
  DAL_MODE shown = c->CurrentMode;
  const ULONG type = ulDALDisplayType(d);
  vDALBuildTimingCandidate(inst, type, c->ulProgrammingWord, &source, &shown, &candidate, TRUE);
  vDALAddCandidateToBlock(inst, c->ulIndex, type, &candidate, &block, 1);
  GDO_INTERFACE* gdo = d->pInterface;
  if (!(gdo->ulCapsB & GDO_B_TIMING_ADJUSTMENT) || !gdo->Reserved428) return FALSE;
  // Only an answer of 1 accepts the value. The state is written even when the object refuses, so
  // callers must test the return value before they use the state.
  const ULONG answer = gdo->Reserved428(d->pvPrivate, c->ulIndex, &block, value);
  *state = (w > c->CurrentMode.ulWidth || h > c->CurrentMode.ulHeight) ? 1 : 2;
  return answer == 1 ? TRUE : FALSE;
}

BOOL bDALTimingOptionCheckA(DAL_INSTANCE* inst, ULONG display, ULONG value, ULONG flags) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return FALSE;
  DAL_TIMING_OPTIONS options{};
  vDALQueryTimingOptions(inst, (d->ulFlags & DAL_DISPLAY_F_ACTIVE) ? ValuesControllerArgument(*d) : 0, ulDALDisplayType(d),
                         flags, &options);
  // With flag 0x2 the option bits alone decide; the value and the timing state play no part.
  if (flags & 0x2) return options.ulWordA & 0x1440 ? TRUE : FALSE;
  // Only odd values are checked, as the routine is defined: the range query asks with 4, so check A never
  // widens a range (kept; the offers themselves go through the timing state as they are).
  if (!(value & 1)) return FALSE;
  ULONG state = 0;
  return bDALGetTimingAdjustmentState(inst, display, value, &state);
}

// The counterpart of check A for a source no larger than the current mode. It has no test for odd
// values.
BOOL bDALTimingOptionCheckB(DAL_INSTANCE* inst, ULONG display, ULONG value, ULONG flags) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return FALSE;
  DAL_TIMING_OPTIONS options{};
  vDALQueryTimingOptions(inst, (d->ulFlags & DAL_DISPLAY_F_ACTIVE) ? ValuesControllerArgument(*d) : 0, ulDALDisplayType(d),
                         flags, &options);
  // As in check A, flag 0x2 answers from the option bits alone, here from a different set of bits.
  if (flags & 0x2) return options.ulWordA & 0xA10 ? TRUE : FALSE;
  ULONG state = 0;
  // Only state 2 passes. Equal sizes give state 4, which lacks the 0x2 bit, so the check is FALSE
  // although the state call succeeds.
  return bDALGetTimingAdjustmentState(inst, display, value, &state) && (state & 0x2) ? TRUE : FALSE;
}

void vDALGetTimingAdjustmentRange(DAL_INSTANCE* inst, ULONG display, GXO_ADJUST_RANGE* range) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !range || !TimingKindApplies(inst, *d)) return;
  ULONG state = 0;
  if (!bDALGetTimingAdjustmentState(inst, display, 0, &state)) return;
  // State 4 matches neither branch and leaves the caller's record untouched, as do the early
  // returns above.
  if (state == 1)
    *range = GXO_ADJUST_RANGE{2, 1, bDALTimingOptionCheckA(inst, display, 4, 0) ? 4 : 2, 0};
  else if (state == 2)
    *range = GXO_ADJUST_RANGE{2, 1, bDALTimingOptionCheckB(inst, display, 4, 0) ? 4 : 2, 0};
}

// Only the three named points of the range are valid, not the values between them: with minimum 1,
// default 2 and maximum 4, a value of 3 is refused.
BOOL bDALTimingAdjustmentValid(DAL_INSTANCE* inst, ULONG display, LONG v) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return FALSE;
  const GXO_ADJUST_RANGE& r = d->aAdjustRanges[kTiming];
  return v == r.lDefault || v == r.lMinimum || v == r.lMaximum ? TRUE : FALSE;
}

void vDALApplyTimingAdjustment(DAL_INSTANCE* inst, ULONG display, LONG v) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  DAL_CONTROLLER* c = d ? ControllerOf(inst, *d) : nullptr;
  if (!c) return;
  // Any value other than 1, 2 or 4 is passed to the object as 0.
  const ULONG state = (v == 1 || v == 2 || v == 4) ? static_cast<ULONG>(v) : 0;
  GDO_INTERFACE* gdo = d->pInterface;
  // The object gets writable copies of the sizes, so what it writes does not reach the controller
  // by itself. Only the first pair is copied back, and only for states 2 and 4.
  ULONG source[2] = {c->ulSourceWidth, c->ulSourceHeight};
  ULONG second[2] = {c->aulSecondSize[0], c->aulSecondSize[1]};
  if ((gdo->ulCapsB & GDO_B_TIMING_ADJUSTMENT) && gdo->SetTimingAdjustment)
    gdo->SetTimingAdjustment(d->pvPrivate, c->ulProgrammingWord, source, second, state);
  // For these states the source size is taken over, the second rectangle is dropped and the
  // controller is marked for reprogramming.
  if (state == 2 || state == 4) {
    c->ulSourceWidth = source[0];
    c->ulSourceHeight = source[1];
    c->ulFlags &= ~DAL_CONTROLLER_SECOND_RECT;
    c->ulFlags |= DAL_CONTROLLER_REPROGRAM;
    std::memset(c->aulSecondRect, 0, sizeof c->aulSecondRect);
  } else {
    // Any other state withdraws a pending reprogram request and leaves the controller's source
    // size and second rectangle as they were.
    c->ulFlags &= ~DAL_CONTROLLER_REPROGRAM;
  }
}

ULONG ulDALGetTimingOptionRange(DAL_INSTANCE* inst, ULONG display, ULONG kind, DAL_TIMING_OPTION_RANGE* reply) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !(d->pInterface->ulCapsB & GDO_B_TIMING_ADJUSTMENT)) return DAL_RESULT_NOT_SUPPORTED;
  // Kind 25 is answered through check B and kind 26 through check A. A display without the timing
  // kind is reported first, so a bad kind on such a display still gives the not-supported result.
  if ((kind != 25 && kind != 26) || !reply) return DAL_RESULT_BAD_PARAMETER;
  *reply = DAL_TIMING_OPTION_RANGE{};
  DAL_TIMING_OPTIONS options{};
  vDALQueryTimingOptions(inst, (d->ulFlags & DAL_DISPLAY_F_ACTIVE) ? ValuesControllerArgument(*d) : 0, ulDALDisplayType(d), 0,
                         &options);
  const bool b = kind == 25;
  // These flags reflect the option bits alone. For kind 25, an option word of 0x210 gives 0x3 from
  // bit 0x200 and 0x4 from bit 0x10, so 0x7 in all.
  if (options.ulWordA & (b ? 0xA00u : 0x1400u)) reply->ulFlags |= 0x3;
  if (options.ulWordA & (b ? 0x10u : 0x40u)) reply->ulFlags |= 0x4;
  auto check = [&](ULONG value) {
    return b ? bDALTimingOptionCheckB(inst, display, value, 0) : bDALTimingOptionCheckA(inst, display, value, 0);
  };
  // The range flags depend on the timing state as well. Value 4 is tried only after 2 was
  // accepted, so 0x4 does not appear without 0x3. For kind 26 both values are even, which check A
  // refuses, so these fields stay 0.
  if (check(2)) {
    reply->ulRangeFlags |= 0x3;
    reply->ulValue = 2;
    if (check(4)) reply->ulRangeFlags |= 0x4;
  }
  return DAL_RESULT_OK;
}

// ---- outputs and power ----
void vDALDisplayOutputOn(DAL_INSTANCE* inst, ULONG display) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return;
  // A display that is held off is still recorded as active and powered below; only the call that
  // would light it is left out.
  if (!(d->ulFlags & DAL_DISPLAY_F_HELD_OFF) && d->pInterface->EnableOutput)
    d->pInterface->EnableOutput(d->pvPrivate, ValuesControllerArgument(*d));
  d->ulFlags |= DAL_DISPLAY_F_ACTIVE;
  d->ulPowerState = 1;
}

void vDALSetDisplayDpms(DAL_INSTANCE* inst, ULONG display, ULONG state) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || state < 1 || state > 4) return;  // the display power states are 1 on to 4 off
  GDO_INTERFACE* gdo = d->pInterface;
  // An inactive display is not touched, but its requested state is recorded below all the same.
  if (d->ulFlags & DAL_DISPLAY_F_ACTIVE) {
    // An object with DPMS support gets the exact state. Any other can only be switched on or off,
    // so states 2, 3 and 4 all disable its output.
    if ((gdo->ulCapsA & GDO_A_DPMS) && gdo->SetDpmsState)
      gdo->SetDpmsState(d->pvPrivate, state);
    else if (state == 1 && gdo->EnableOutput)
      gdo->EnableOutput(d->pvPrivate, ValuesControllerArgument(*d));
    else if (state != 1 && gdo->DisableOutput)
      gdo->DisableOutput(d->pvPrivate, ValuesControllerArgument(*d));
  }
  d->ulPowerState = state;
  if (state == 1)
    d->ulFlags &= ~DAL_DISPLAY_F_LOW_POWER;
  else
    d->ulFlags |= DAL_DISPLAY_F_LOW_POWER;
}

// Changes the output power whether or not the display is marked active, and uses controller 0
// throughout. Unlike vDALSetDisplayDpms it does not record the state in ulPowerState.
void vDALSetDisplayOutputPower(PVOID instance, ULONG, ULONG state, ULONG display) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || state < 1 || state > 4) return;
  GDO_INTERFACE* gdo = d->pInterface;
  // Only switching on is checked against the controller; the lower power states go straight to the
  // display object.
  if (state == 1 && inst->ulControllerCount) {
    DAL_CONTROLLER& c0 = inst->aControllers[0];
    GCO_INTERFACE* gco = c0.pInterface;
    if ((gco->ulCapsH & GCO_H_CONTROLLER_PROPERTY) && gco->GetControllerProperty) {
      // The first member carries the record's size and the second starts at 0, so a property the
      // controller does not fill in reads as no types here and as off below.
      GCO_PROPERTY_VALUE types{sizeof types, 0};
      gco->GetControllerProperty(c0.pvPrivate, 0, GCO_PROPERTY_DISPLAY_TYPES, &types);
      if (!(types.ulValue & ulDALDisplayType(d))) return;
      GCO_PROPERTY_VALUE on{sizeof on, 0};
      gco->GetControllerProperty(c0.pvPrivate, 0, GCO_PROPERTY_CONTROLLER_ON, &on);
      // With the controller off the output is not enabled. Only the low-power mark is removed.
      if (on.ulValue == 0) {
        d->ulFlags &= ~DAL_DISPLAY_F_LOW_POWER;
        return;
      }
    }
  }
  // On this path the low-power flag is left as it is; the two branches below change it because
  // they switch the output themselves.
  if ((gdo->ulCapsA & GDO_A_DPMS) && gdo->SetDpmsState) {
    gdo->SetDpmsState(d->pvPrivate, state);
  } else if (state == 1) {
    d->ulFlags &= ~DAL_DISPLAY_F_LOW_POWER;
    if (gdo->EnableOutput) gdo->EnableOutput(d->pvPrivate, 0);
  } else {
    d->ulFlags |= DAL_DISPLAY_F_LOW_POWER;
    if (gdo->DisableOutput) gdo->DisableOutput(d->pvPrivate, 0);
  }
}

ULONG ulDALControllerSetAdjustmentTimings(DAL_INSTANCE* inst, ULONG controller, const GXO_TIMING_ADJUST* timing) {
  // Returns 0 for an unknown controller or one without the slot, which a caller cannot tell from
  // an object that answers 0.
  if (!inst || controller >= inst->ulControllerCount || controller >= DAL_MAX_CONTROLLERS) return 0;
  DAL_CONTROLLER& c = inst->aControllers[controller];
  if (!c.pInterface || !c.pInterface->SetAdjustmentTimings) return 0;
  return c.pInterface->SetAdjustmentTimings(c.pvPrivate, controller, timing);  // the record passes unchanged
}

void vDALApplyPanelRefresh(DAL_INSTANCE* inst, ULONG display, ULONG reduce) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d) return;
  GDO_INTERFACE* gdo = d->pInterface;
  // Both the read and the set capability are required, although only the set slot is called here.
  constexpr ULONG kBoth = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  if ((gdo->ulCapsB & kBoth) != kBoth || !gdo->GetRefreshRates || !gdo->SetRefreshRate) return;
  // Reduced refresh needs the request and the display's option. With the option off, a reduce
  // request falls through and sets the normal rate.
  if (reduce && (d->ulOptions & DAL_OPTION_SECOND)) {
    // The option is on but no reduced rate was requested, so the panel keeps its present rate.
    if (!(d->ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED)) return;
    gdo->SetRefreshRate(d->pvPrivate, d->aulRefresh[DAL_REFRESH_REDUCED]);
    d->ulFlags |= DAL_DISPLAY_F_REDUCED_REFRESH;
    d->aulRefresh[DAL_REFRESH_CURRENT] = d->aulRefresh[DAL_REFRESH_REDUCED];
    return;
  }
  // The flag and the current rate are updated together with the call, so the record matches what
  // was last sent to the panel.
  gdo->SetRefreshRate(d->pvPrivate, d->aulRefresh[DAL_REFRESH_NORMAL]);
  d->ulFlags &= ~DAL_DISPLAY_F_REDUCED_REFRESH;
  d->aulRefresh[DAL_REFRESH_CURRENT] = d->aulRefresh[DAL_REFRESH_NORMAL];
}

BOOL bDALGetPanelRefreshRates(DAL_INSTANCE* inst, ULONG display, DAL_REFRESH_RECORD* record) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !record) return FALSE;
  GDO_INTERFACE* gdo = d->pInterface;
  // Either capability bit is enough here, unlike in vDALApplyPanelRefresh, but the read slot must
  // exist. On FALSE the record is untouched.
  if (!(gdo->ulCapsB & (GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE)) || !gdo->GetRefreshRates) return FALSE;
  // The size word is filled in before the call, so the object receives it with the record.
  record->ulSize = sizeof *record;
  gdo->GetRefreshRates(d->pvPrivate, record, 4);
  return TRUE;
}

// ---- checks ----
BOOL bDALDisplayNotExcluded(DAL_INSTANCE* inst, ULONG display) {
  const DAL_DISPLAY* d = ValuesDisplay(inst, display);
  // A display that is not registered counts as not excluded, so TRUE does not prove that it
  // exists.
  if (!d) return TRUE;
  const GDO_INTERFACE* gdo = d->pInterface;
  // The display's own mask is tested only for being non-empty. What blocks it is an active display
  // whose mask names this display's type.
  if (!(gdo->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE) || !gdo->ulExclusionMask) return TRUE;
  const ULONG type = ulDALDisplayType(d);
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY& other = inst->aDisplays[i];
    if (other.pInterface && (other.ulFlags & DAL_DISPLAY_F_ACTIVE) && (other.pInterface->ulExclusionMask & type))
      return FALSE;
  }
  return TRUE;
}

BOOL bDALValidateControllerDisplays(DAL_INSTANCE* inst, const ULONG* masks) {
  // A display in both masks would be driven by two controllers, so overlapping masks are refused
  // at once.
  if (!inst || !masks || (masks[0] & masks[1])) return FALSE;
  // One bit per registered display: three displays give 0x7, so a mask of 0x8 is refused below.
  const ULONG registered = (1u << inst->ulDisplayCount) - 1;
  ULONG all = 0, accepted = 0;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    // A mask naming a display or a controller that does not exist cannot be assigned.
    if ((masks[c] & ~registered) || (masks[c] && c >= inst->ulControllerCount)) return FALSE;
    const ULONG types = ulDALDisplayTypesOfMask(inst, masks[c], 0) & DAL_DISPLAY_TYPES;
    // on gathers the types accepted for this controller and all those accepted for any controller
    // so far. Both go to bDALCanAddDisplay, so each type is judged against the ones before it.
    ULONG on = 0;
    // Types are tried one bit at a time in rising order, and controller 0 comes before controller
    // 1, so the order can matter when two types exclude each other.
    for (ULONG type = DAL_DISPLAY_CRT; type <= DAL_DISPLAY_CV; type <<= 1) {
      if (!(types & type)) continue;
      if (!bDALCanAddDisplay(inst, c, all, on, type)) return FALSE;
      on |= type;
      all |= type;
      accepted++;
    }
  }
  // Two empty masks assign nothing and count as invalid.
  return accepted ? TRUE : FALSE;
}

void vDALResolveTvCvConflict(DAL_INSTANCE* inst, PULONG mask) {
  if (!inst || !mask || !bDALRule(inst, DALRULE_ALTERNATIVECVTVDETECTION)) return;
  const ULONG tv = ulDALFindDisplayByType(inst, DAL_DISPLAY_TV);
  const ULONG cv = ulDALFindDisplayByType(inst, DAL_DISPLAY_CV);
  if (tv == DAL_NO_DISPLAY || cv == DAL_NO_DISPLAY) return;
  const ULONG tvBit = 1u << tv, cvBit = 1u << cv;
  // The mask changes only when it holds both displays. Component video stays if it is already
  // selected; otherwise the TV stays.
  if (!(*mask & tvBit) || !(*mask & cvBit)) return;
  *mask &= (inst->ulSelected & cvBit) ? ~tvBit : ~cvBit;
}

// Kept for its name: the selection's change check marks only the displays whose saved maximum mode differs.
void vDALMarkConnectedDisplays(DAL_INSTANCE* inst) {
  if (!inst) return;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (inst->ulConnected & (1u << i)) inst->aDisplays[i].ulFlags |= DAL_DISPLAY_F_MAX_MODE_CHANGED;
}

// Finds a first mode the component-video object accepts and returns the object's non-zero answer,
// with the mode left in the caller's record. 0 means the display does not qualify or every attempt
// was refused.
ULONG ulDALComponentVideoDefaultMode(DAL_INSTANCE* inst, ULONG display, DAL_MODE* mode) {
  DAL_DISPLAY* d = ValuesDisplay(inst, display);
  if (!d || !mode || ulDALDisplayType(d) != DAL_DISPLAY_CV || !d->pInterface->IsModeSupported) return 0;
  // The attempts are built before the loop because the first one takes its flags from the caller's
  // mode, which the loop overwrites. After 640 by 480 the display's maximum size is tried,
  // interlaced, at 60 and then 30.
  const DAL_MODE attempts[4] = {
      {mode->ulFlags, 640, 480, 16, 60},
      {DALMODE_INTERLACED, 640, 480, 16, 30},
      {DALMODE_INTERLACED, d->MaxMode.ulWidth, d->MaxMode.ulHeight, 16, 60},
      {DALMODE_INTERLACED, d->MaxMode.ulWidth, d->MaxMode.ulHeight, 16, 30},
  };
  for (const DAL_MODE& attempt : attempts) {
    *mode = attempt;
    // The object gets the caller's record itself and not the table entry. The record is set afresh
    // for each attempt, so nothing carries over from a refused one. After a final 0 it still holds
    // the last attempt.
    if (const ULONG answer = d->pInterface->IsModeSupported(d->pvPrivate, mode, 0)) return answer;
  }
  return 0;
}

}  // extern "C"
