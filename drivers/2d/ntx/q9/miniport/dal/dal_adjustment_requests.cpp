// The display adjustment requests: all ranges and values at once in the 404- and 104-byte records, the
// set of all values, one range, value or set by kind number, the extended range with the timing
// options, and the support mask and permitted range the display and its clients see.
#include <cstring>

#include "dal_display.h"
#include "dal_private.h"

namespace {

// Place of each kind bit number in the values and ranges records; -1 for none.
constexpr LONG kPlaces[DAL_ADJUSTMENT_KINDS] = {
    0,  1,  2,  3,  4,  5,  6,  7, 8, 9, 10, 11, 12,  // 0x1 ... 0x1000
    15, 13, 14,                                       // 0x2000 overscan, 0x4000 standard, 0x8000 format
    -1, -1,                                           // 0x10000, 0x20000 timing
    17, 18, 19, 20, 21, 22, 23,                       // 0x40000 ... 0x1000000
    -1, -1, -1, -1, -1, -1, -1,
};
// A place that no kind may take; PlacesAreDistinct refuses a table that hands it out.
constexpr ULONG kReservedPlace = DAL_ADJUSTMENT_PLACE_RESERVED;
// This is bit 25, which has no place, so the last round stores nothing. The limit also ends the
// loops long before 1u << bit would shift by 32, which is undefined.
constexpr ULONG kLastKind = 0x2000000;  // the request loops walk the bits up to here

// Two kinds sharing a place would overwrite each other in the replies and read the same value from
// a payload. Entries of -1 are skipped, and the range is tested before used[p] is indexed.
constexpr bool PlacesAreDistinct() {
  bool used[DAL_ADJUSTMENT_PLACES] = {};
  for (LONG p : kPlaces) {
    if (p < 0) continue;
    if (p >= static_cast<LONG>(DAL_ADJUSTMENT_PLACES) || p == static_cast<LONG>(kReservedPlace) || used[p])
      return false;
    used[p] = true;
  }
  return true;
}
static_assert(PlacesAreDistinct());
// Pins the layout that clients see: both arrays start at offset 4, after the size, so value place
// 15 lies at 4 + 60 = 64 and range place 17 at 4 + 272 = 276.
static_assert(offsetof(DAL_ADJUSTMENT_VALUES, alValues) + 4 * 15 == 64 &&
              offsetof(DAL_ADJUSTMENT_RANGES, aRanges) + 16 * 17 == 276);

// Gate for the requests below. Both limits are tested before the array is indexed, and a display
// without an interface counts as not registered.
bool AdjustmentDisplayRegistered(const DAL_INSTANCE* inst, ULONG display) {
  return inst && display < inst->ulDisplayCount && display < DAL_MAX_DISPLAYS && inst->aDisplays[display].pInterface;
}

// Follows pInterface without a test, so call it only after AdjustmentDisplayRegistered has passed.
ULONG CapsA(const DAL_INSTANCE* inst, ULONG display) { return inst->aDisplays[display].pInterface->ulCapsA; }

// A client's change starts from the display's stored values: loaded only at the display's first mode set,
// they would replace a change made before it (kept unapplied while no controller drives the display).
void LoadStoredValues(DAL_INSTANCE* inst, ULONG display) {
  vDALLoadDisplayAdjustments(inst, display, 0, inst->aDisplays[display].alAdjustments);
}

}  // namespace

extern "C" {

// Bits and places differ from bit 13 on: bit 13 goes to place 15 and bit 18 to place 17. Callers
// must test for a negative result before indexing a record.
LONG lDALAdjustmentPlace(ULONG bit) { return bit < DAL_ADJUSTMENT_KINDS ? kPlaces[bit] : -1; }

// Kinds 25 and 26 are refused here although ulDALDisplayGetAdjustmentRangeEx accepts them.
ULONG ulDALCheckDisplayAdjustmentKind(ULONG kind) {
  return kind >= 1 && kind <= 24 ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}

ULONG ulDALCheckOverlayAdjustmentKind(ULONG kind) {
  return kind >= 1 && kind <= 6 ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}

ULONG ulDALAdjustmentSupportMask(DAL_INSTANCE* inst, ULONG display) {
  if (!AdjustmentDisplayRegistered(inst, display)) return 0;
  const GDO_INTERFACE* gdo = inst->aDisplays[display].pInterface;
  const ULONG a = gdo->ulCapsA;
  // Bits 0 to 12 and 18 to 24 pass through unchanged. The three kinds between them are renumbered
  // below, so a bit of this mask must not be handed to lDALAdjustmentPlace: overscan, for one, is
  // reported as 0x10000.
  ULONG mask = a & (0x1FFF | 0x1FC0000);
  if (a & DAL_ADJUST_OVERSCAN) mask |= 0x10000;
  if (a & DAL_ADJUST_TV_STANDARD) mask |= 0x2000;
  if (a & DAL_ADJUST_OUTPUT_FORMAT) mask |= 0x4000;
  // The capability alone is not enough: each timing bit also needs its own option check to
  // succeed.
  if (gdo->ulCapsB & GDO_B_TIMING_ADJUSTMENT) {
    if (bDALTimingOptionCheckB(inst, display, 6, 0x2)) mask |= 0x2000000;
    if (bDALTimingOptionCheckA(inst, display, 6, 0x2)) mask |= 0x4000000;
  }
  return mask;
}

void vDALGetPermittedRange(DAL_INSTANCE* inst, ULONG display, ULONG kind, GXO_ADJUST_RANGE* range) {
  if (!range) return;
  *range = GXO_ADJUST_RANGE{};
  // Exactly one bit is accepted: for 0x6, 0x6 & 0x5 is 4, so it is refused. The range was zeroed
  // before this, so each early return leaves an empty range instead of stale data.
  if (!AdjustmentDisplayRegistered(inst, display) || !kind || (kind & (kind - 1))) return;
  if (!(ulDALAdjustableKinds(inst, display) & kind)) return;
  const ULONG bit = ulDALLowestBitIndex(kind);
  // Keeps bit inside the stored ranges before the last line indexes them.
  if (bit >= DAL_ADJUST_KINDS_SET || kind == DAL_ADJUST_TIMING || lDALAdjustmentPlace(bit) < 0) return;
  // A kind the display supports can still be barred for the moment; the caller then sees an empty
  // range, not an error.
  if ((kind & (DAL_ADJUST_POSITION_1 | DAL_ADJUST_POSITION_2)) && !bDALPositionAdjustAllowed(inst, display)) return;
  if ((kind & (DAL_ADJUST_SIZE_1 | DAL_ADJUST_SIZE_2)) && !bDALSizeAdjustAllowed(inst, display)) return;
  if ((kind & (DAL_ADJUST_HSYNC | DAL_ADJUST_VSYNC | DAL_ADJUST_CSYNC)) && !bDALSyncAdjustAllowed(inst, display))
    return;
  *range = inst->aDisplays[display].aAdjustRanges[bit];
}

ULONG ulDALDisplayGetAdjustmentRanges(DAL_INSTANCE* inst, ULONG display, DAL_ADJUSTMENT_RANGES* reply) {
  if (!AdjustmentDisplayRegistered(inst, display) || !reply) return DAL_RESULT_BAD_PARAMETER;
  std::memset(reply, 0, sizeof *reply);
  reply->ulSize = sizeof *reply;
  // Ranges go by the adjustable kinds, whereas ulDALDisplayGetAdjustments goes by the
  // capabilities, so the two replies need not cover the same kinds.
  const ULONG kinds = ulDALAdjustableKinds(inst, display);
  for (ULONG bit = 0; (1u << bit) <= kLastKind; ++bit) {
    const LONG place = lDALAdjustmentPlace(bit);
    if (!(kinds & (1u << bit)) || place < 0) continue;
    vDALGetPermittedRange(inst, display, 1u << bit, &reply->aRanges[place]);
  }
  return DAL_RESULT_OK;
}

ULONG ulDALDisplayGetAdjustments(DAL_INSTANCE* inst, ULONG display, DAL_ADJUSTMENT_VALUES* reply) {
  if (!AdjustmentDisplayRegistered(inst, display) || !reply) return DAL_RESULT_BAD_PARAMETER;
  // Places of kinds the display lacks stay 0, which a client cannot tell from a real value of 0
  // without the support mask.
  std::memset(reply, 0, sizeof *reply);
  reply->ulSize = sizeof *reply;
  const ULONG kinds = CapsA(inst, display);
  for (ULONG bit = 0; (1u << bit) <= kLastKind; ++bit) {
    const LONG place = lDALAdjustmentPlace(bit);
    if ((kinds & (1u << bit)) && place >= 0) reply->alValues[place] = inst->aDisplays[display].alAdjustments[bit];
  }
  return DAL_RESULT_OK;
}

ULONG ulDALDisplaySetAdjustments(DAL_INSTANCE* inst, ULONG display, const DAL_ADJUSTMENT_VALUES* payload) {
  // The size must match exactly, and is tested before another field of the payload is read.
  if (!payload || payload->ulSize != sizeof *payload) return DAL_RESULT_INPUT_TOO_SMALL;
  if (!AdjustmentDisplayRegistered(inst, display)) return DAL_RESULT_BAD_PARAMETER;
  LONG values[DAL_ADJUSTMENT_KINDS] = {};
  // Turns places back into bit order, the order of the stored values. Kinds without a place stay
  // 0.
  for (ULONG bit = 0; bit < DAL_ADJUSTMENT_KINDS; ++bit)
    if (const LONG place = lDALAdjustmentPlace(bit); place >= 0) values[bit] = payload->alValues[place];
  // Checked before the stored values are loaded, so a refused payload changes nothing here.
  if (!bDALValidateAdjustments(inst, display, values)) return DAL_RESULT_BAD_PARAMETER;
  LoadStoredValues(inst, display);
  // Only the two TV standard results are reported as errors; ulDALDisplaySetAdjustment is stricter
  // and refuses results it does not know.
  switch (ulDALSetDisplayAdjustments(inst, display, values, 0)) {
    case 3: return DAL_RESULT_TV_STANDARD_1;
    case 4: return DAL_RESULT_TV_STANDARD_10;
    default: return DAL_RESULT_OK;
  }
}

ULONG ulDALDisplayGetAdjustmentRange(DAL_INSTANCE* inst, ULONG display, ULONG kind, DAL_ADJUSTMENT_RANGE_REPLY* reply) {
  const LONG bit = lDALKindNumberToBit(kind);
  // The kind number is judged first, so a bad one gives "not supported" even for an unknown
  // display. A valid kind that is barred returns OK with an empty range.
  if (bit < 0) return DAL_RESULT_NOT_SUPPORTED;
  if (!AdjustmentDisplayRegistered(inst, display) || !reply) return DAL_RESULT_BAD_PARAMETER;
  reply->ulSize = sizeof *reply;
  vDALGetPermittedRange(inst, display, 1u << bit, &reply->Range);
  return DAL_RESULT_OK;
}

ULONG ulDALDisplayGetAdjustment(DAL_INSTANCE* inst, ULONG display, ULONG kind, DAL_ADJUSTMENT_VALUE_REPLY* reply) {
  if (!AdjustmentDisplayRegistered(inst, display) || !reply) return DAL_RESULT_BAD_PARAMETER;
  const LONG bit = lDALKindNumberToBit(kind);
  // The display must be checked before this, since CapsA reads its interface. The stored value is
  // then indexed by bit, not by place.
  if (bit < 0 || !(CapsA(inst, display) & (1u << bit))) return DAL_RESULT_NOT_SUPPORTED;
  reply->ulSize = sizeof *reply;
  reply->lValue = inst->aDisplays[display].alAdjustments[bit];
  return DAL_RESULT_OK;
}

ULONG ulDALDisplaySetAdjustment(DAL_INSTANCE* inst, ULONG display, ULONG kind, LONG value) {
  if (!AdjustmentDisplayRegistered(inst, display)) return DAL_RESULT_BAD_PARAMETER;
  const LONG bit = lDALKindNumberToBit(kind);
  if (bit < 0 || !(CapsA(inst, display) & (1u << bit))) return DAL_RESULT_NOT_SUPPORTED;
  // Must come before the copy below, which would otherwise carry unloaded values for the other
  // kinds. Unlike in the set of all values, the load has already happened if validation then
  // fails.
  LoadStoredValues(inst, display);
  LONG values[DAL_ADJUSTMENT_KINDS];
  std::memcpy(values, inst->aDisplays[display].alAdjustments, sizeof values);
  // The whole set is validated and applied with one entry replaced, so the new value is judged
  // together with the others.
  values[bit] = value;
  if (!bDALValidateAdjustments(inst, display, values)) return DAL_RESULT_BAD_PARAMETER;
  switch (ulDALSetDisplayAdjustments(inst, display, values, 0)) {
    case 1:
    case 2: return DAL_RESULT_OK;  // 2: the standard was already set, or set without a list match
    case 3: return DAL_RESULT_TV_STANDARD_1;
    case 4: return DAL_RESULT_TV_STANDARD_10;
    default: return DAL_RESULT_BAD_PARAMETER;
  }
}

ULONG ulDALDisplayGetAdjustmentRangeEx(DAL_INSTANCE* inst, ULONG display, ULONG kind,
                                       DAL_ADJUSTMENT_RANGE_EX_REPLY* reply) {
  if (kind == 0 || kind > 26) return DAL_RESULT_BAD_PARAMETER;
  if (!AdjustmentDisplayRegistered(inst, display) || !reply) return DAL_RESULT_BAD_PARAMETER;
  // Kinds 25 and 26 are timing options and fill Timing; the lower ones fill Range. ulForm, 2 or 1,
  // tells the client which of them to read, and is set here even if the option lookup then returns
  // an error.
  if (kind >= 25) {
    reply->ulSize = sizeof *reply;
    reply->ulForm = 2;
    return ulDALGetTimingOptionRange(inst, display, kind, &reply->Timing);
  }
  const LONG bit = lDALKindNumberToBit(kind);
  if (bit < 0) return DAL_RESULT_NOT_SUPPORTED;
  reply->ulSize = sizeof *reply;
  reply->ulForm = 1;
  vDALGetPermittedRange(inst, display, 1u << bit, &reply->Range);
  return DAL_RESULT_OK;
}

}  // extern "C"
