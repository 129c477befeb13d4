// Small routines of the alternate search and the command-table mode set: the controllers' size limits
// on requested modes, the acceptance rule of a timing candidate, the class of a display type, the
// displays an object-map entry gives the enabled views, and unsigned numbers as text.
#include "dal_display.h"
#include "dal_set_mode.h"

extern "C" {

void vDALApplyControllerSizeLimits(DAL_INSTANCE* inst, DAL_MODE* requested, const ULONG* masks) {
  if (!inst || !requested || !masks) return;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!masks[c] || !(ctl.ulFlags & DAL_CONTROLLER_SIZE_LIMIT)) continue;
    if (ctl.ulSizeLimitWidth < requested[c].ulWidth) requested[c].ulWidth = ctl.ulSizeLimitWidth;
    if (ctl.ulSizeLimitHeight < requested[c].ulHeight) requested[c].ulHeight = ctl.ulSizeLimitHeight;
  }
}

BOOL bDALCmdTableCandidateAcceptable(DAL_INSTANCE*, const DAL_MODE* requested, const DAL_MODE* candidate,
                                     const DAL_TIMING_OPTIONS* options) {
  if (!requested || !candidate || !options) return FALSE;
  if (candidate->ulWidth == requested->ulWidth && candidate->ulHeight == requested->ulHeight) return TRUE;
  const ULONG a = options->ulWordA;
  if (a & 0x100) return FALSE;  // no other size, whatever else the word says
  if (a & 0x1) return FALSE;
  if (a == 0) return options->ulLowestLevel == options->ulHighestLevel ? TRUE : FALSE;
  if (a & (0x200 | 0x400 | 0x800 | 0x1000)) return TRUE;
  return (a & 0x2000) && !(a & 0x80) ? TRUE : FALSE;
}

ULONG ulDALDisplayClassOfType(DAL_INSTANCE* inst, ULONG type) {
  if (!inst || (type != DAL_DISPLAY_TV && type != DAL_DISPLAY_CV)) return 1;
  return ulDALFirstDisplayOfType(inst, type) ? 2 : 1;
}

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

char* pszDALUnsignedToText(ULONG value, char* buffer, ULONG radix) {
  if (!buffer) return buffer;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return buffer;
  }
  char digits[33];
  ULONG n = 0;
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
