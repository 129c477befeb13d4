// The overlay's mode restriction and the display-type index.
#include "dal_overlay_modes.h"

#include <cstring>

#include "dal_seams.h"

namespace {

constexpr DAL_RULE kCvOverlayInterlacedOnly{4, 0x8};
constexpr ULONG kModeInterlaced = 0x1;

bool OverlayLines(ULONG lines) { return lines == 480 || lines == 432; }

// TRUE when the display may show the mode while an overlay is allocated.
bool DisplayAllows(DAL_INSTANCE* inst, const DAL_DISPLAY& d, const DAL_MODE& mode) {
  if ((d.pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_OVERLAY_LINES) && !OverlayLines(mode.ulHeight)) return false;
  // Component video carries the overlay at 480 (or 432) lines only interlaced, or below 59 Hz.
  if (bDALRule(inst, kCvOverlayInterlacedOnly) && ulDALDisplayType(&d) == DAL_DISPLAY_CV &&
      OverlayLines(mode.ulHeight) && !(mode.ulFlags & kModeInterlaced) && mode.ulRefreshRate >= 59)
    return false;
  return true;
}

}  // namespace

extern "C" {

BOOL bDALCheckOverlayModes(DAL_INSTANCE* inst, const UCHAR* record) {
  DAL_MODE modes[DAL_MAX_CONTROLLERS];
  UCHAR masks[DAL_MAX_CONTROLLERS];
  bool overlay = false;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
    std::memcpy(&modes[c], record + DAL_OVERLAY_ENTRY_BYTES * c, sizeof(DAL_MODE));
    masks[c] = record[DAL_OVERLAY_ENTRY_BYTES * c + sizeof(DAL_MODE)];
    if (masks[c] && c < inst->ulControllerCount && (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED))
      overlay = true;
  }
  if (!overlay) return TRUE;
  for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c)
    for (ULONG i = 0; i < 8; ++i) {
      if (!(masks[c] & (1u << i))) continue;
      const DAL_DISPLAY* d = pDALDisplay(inst, i);
      if (d && !DisplayAllows(inst, *d, modes[c])) return FALSE;
    }
  return TRUE;
}

}  // extern "C"
