// The hook table of a chip family, and the routines of it that are pure layout rules.
#include "qs_family_hooks.h"

#include <algorithm>

#include "cmm_surface.h"
#include "qs_pitch.h"
#include "qs_regmap.h"
#include "qs_stamp.h"

namespace {

// An all-ones format means the request names none, so the validators that look at formats judge it
// by tiling alone.
constexpr ULONG kNoFormat = 0xFFFFFFFF;

// Families whose display surface is laid out in whole pages and whole 16-line groups per half.
bool AdjustsDisplaySize(ULONG f) {
  // Family 50 falls in the gap between the last two ranges; both selectors at the end of the file
  // test for it before asking here.
  return f == 8 || (f >= 25 && f <= 27) || (f >= 44 && f <= 49) || (f >= 51 && f <= 59);
}

// Family 50 validates both requests alike: tiling modes 0-2, any format but 16, 32 and 63 (unmasked).
ULONG ValidateF50(ULONG ulTiling, ULONG ulFormat) {
  // Tiling is tested first, so a request wrong in both respects reports the tiling error.
  if (ulTiling > 2) return CMM_ERR_UNSUPPORTED_TILING;
  if (ulFormat == kNoFormat) return CMM_OK;
  return ulFormat == 16 || ulFormat == 32 || ulFormat == 63 ? CMM_ERR_UNSUPPORTED_LAYOUT : CMM_OK;
}

// Family 50 aligns pitch and height alike: a line of 64 pixels for the display layout type, 32 otherwise.
ULONG AlignmentF50(ULONG flFlags, ULONG ulBpp) { return ulBpp / 8 * (CMM_SurfaceType(flFlags) == 0x400 ? 64 : 32); }

// Every slot is named in each table: the build refuses a table that leaves one out.
constexpr QS_FAMILY_HOOKS kFamily50 = {
    .EmitTimeStamp = &QS_EmitTimeStampF50,
    .ValidateAllocRequest = &CMM_ValidateAllocRequestF50,
    .ValidateTilingRequest = &CMM_ValidateTilingRequestF50,
    .ProgramSurfaceRegister = &CMM_ProgramSurfaceRegisterF50,
    .RestoreRegisters = &CMM_RestoreRegistersF50,
    .PitchAlignment = &CMM_PitchAlignmentF50,
    .HeightAlignment = &CMM_HeightAlignmentF50,
    .SetDefaultTarget = &QS_SetDefaultTargetF50,
    .BuildRegisterMap = &QS_BuildRegisterMapF50,
    .AdjustDisplaySize = &CMM_KeepDisplaySize,
};
constexpr QS_FAMILY_HOOKS kOtherFamilies = {
    .EmitTimeStamp = &QS_EmitTimeStamp,
    .ValidateAllocRequest = &CMM_ValidateAllocRequest,
    .ValidateTilingRequest = &CMM_ValidateTilingRequest,
    .ProgramSurfaceRegister = &CMM_ProgramSurfaceRegister,
    .RestoreRegisters = &CMM_RestoreRegisters,
    .PitchAlignment = &CMM_PitchAlignment,
    .HeightAlignment = &CMM_HeightAlignment,
    .SetDefaultTarget = &QS_SetDefaultTarget,
    .BuildRegisterMap = &QS_BuildRegisterMap,
    .AdjustDisplaySize = &CMM_KeepDisplaySize,
};
// The table comes in by value, so kOtherFamilies keeps its own slot while the copy differs in this
// one alone.
constexpr QS_FAMILY_HOOKS WithAdjustedDisplaySize(QS_FAMILY_HOOKS h) {
  h.AdjustDisplaySize = &CMM_AdjustDisplaySize;
  return h;
}
constexpr QS_FAMILY_HOOKS kAdjustingFamilies = WithAdjustedDisplaySize(kOtherFamilies);

}  // namespace

ULONG CMM_ValidateAllocRequest(const CMM_ALLOC_REQUEST* r) {
  if (r->ulTiling > 8) return CMM_ERR_UNSUPPORTED_TILING;
  // This must come before the mask: 0xFFFFFFFF & 0x3F is 63, which the switch refuses.
  if (r->ulFormat == kNoFormat) return CMM_OK;
  // Only the low six bits choose the format, so 0x42 passes as 2; family 50 compares the whole
  // value instead.
  switch (r->ulFormat & 0x3F) {
    case 2: case 3: case 4: case 6: case 7: case 8: case 15: case 16: case 26: case 32: case 35: return CMM_OK;
    default: return CMM_ERR_UNSUPPORTED_LAYOUT;
  }
}

ULONG CMM_ValidateAllocRequestF50(const CMM_ALLOC_REQUEST* r) { return ValidateF50(r->ulTiling, r->ulFormat); }

// The format is not looked at here, unlike in family 50's counterpart.
ULONG CMM_ValidateTilingRequest(const CMM_TILING_REQUEST* r) {
  return r->ulTiling > 8 ? CMM_ERR_UNSUPPORTED_TILING : CMM_OK;
}

ULONG CMM_ValidateTilingRequestF50(const CMM_TILING_REQUEST* r) { return ValidateF50(r->ulTiling, r->ulFormat); }

// Surface type and tiling each ask for an alignment and the larger wins. All the values are powers
// of two, so the larger is also a multiple of the smaller: type 0x300 (16) with tiling 5 (128)
// gives 128.
ULONG CMM_PitchAlignment(ULONG flFlags, ULONG ulTiling, ULONG) {
  const ULONG type = CMM_SurfaceType(flFlags);
  ULONG a = 1;
  switch (type) {
    case 0x100: case 0x200: case 0x600: case 0xC00: a = 64; break;
    case 0x300: a = 16; break;
    case 0x700: a = 32; break;
    case 0x400: case 0x500: case 0x800: case 0x900: case 0xA00: case 0xB00: a = 256; break;
    default: if (type >= 0xD00 && type <= 0x1300) a = 256; break;
  }
  if (flFlags & CMM_REQ_LARGE_ALIGNMENT) a = std::max(a, 256u);
  ULONG t = 1;
  switch (ulTiling) {
    case 2: case 3: case 4: case 6: t = 256; break;
    case 5: t = 128; break;
    case 7: t = 8; break;
    case 8: t = 64; break;
    default: break;
  }
  return std::max(a, t);
}

ULONG CMM_PitchAlignmentF50(ULONG flFlags, ULONG, ULONG ulBpp) { return AlignmentF50(flFlags, ulBpp); }

ULONG CMM_HeightAlignment(ULONG flFlags, ULONG ulTiling, ULONG ulBpp, ULONG ulGeneration) {
  // A display surface ignores the caller's tiling. In generation 2 it counts as tiling 4, giving
  // 16 lines at 32 bits per pixel and 32 lines at 8; in other generations it counts as tiling 2,
  // giving 8.
  if (CMM_SurfaceType(flFlags) == CMM_SURF_TYPE_DISPLAY) ulTiling = ulGeneration == 2 ? 4 : 2;
  switch (ulTiling) {
    case 2: case 3: return 8;
    case 4: return ulGeneration == 2 ? (ulBpp <= 8 ? 32 : 16) : 8;
    case 5: case 6: return 16;
    case 7: return 4;
    case 8: return 32;
    default: return 1;
  }
}

ULONG CMM_HeightAlignmentF50(ULONG flFlags, ULONG, ULONG ulBpp, ULONG) { return AlignmentF50(flFlags, ulBpp); }

ULONG CMM_AdjustDisplaySize(ULONG p, ULONG s) {
  // A zero pitch would divide by zero below, so the size goes back unchanged.
  if (p == 0) return s;
  const ULONG h = s / 2;
  // The gap is worked out for one half and added twice. With pitch 1024 and size 10240, a half is
  // 5120, the gap to 8192 is 3072, and the size becomes 16384.
  if (h % 4096) {
    ULONG g = (h / 4096 + 1) * 4096 - h;
    if (g % p) g += p;
    s += 2 * g;
  }
  const ULONG n = (s / 2) / p;
  if (n % 16) s += (16 - n % 16) * p;
  return s;
}

ULONG CMM_KeepDisplaySize(ULONG, ULONG s) { return s; }

// Hands out a copy for the caller to keep. The choice of table must stay in step with QS_HooksOf,
// which makes it again for devices whose hooks are not filled yet.
QS_FAMILY_HOOKS QS_FamilyHooksFor(ULONG f) {
  if (f == QS_CHIP_FAMILY_50) return kFamily50;
  return AdjustsDisplaySize(f) ? kAdjustingFamilies : kOtherFamilies;
}

// Never answers null: without a device the family counts as 0, which selects kOtherFamilies. The
// family tables are static, so pointers to them stay valid, while a pointer to the state's own
// table lasts only as long as that state.
const QS_FAMILY_HOOKS* QS_HooksOf(const CMM_DEVICE* d) {
  const QS_STATE* q = d ? d->pQueue : nullptr;
  if (q && q->bHooksFilled) return &q->Hooks;
  const ULONG f = q ? q->ulChipFamily : d ? d->ulChipFamily : 0;
  if (f == QS_CHIP_FAMILY_50) return &kFamily50;
  return AdjustsDisplaySize(f) ? &kAdjustingFamilies : &kOtherFamilies;
}
