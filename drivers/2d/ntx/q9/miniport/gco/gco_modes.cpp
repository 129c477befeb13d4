// The built-in modes as the display layer sees them (enumeration, lookup, timing, validation) and the
// flat-panel fitting routines: reduced-blanking lookup, shrinking the blanking to the transmitter's
// clock, lowering the refresh, and the minimum timing.
#include <algorithm>
#include <cstdint>

#include "gco/gco.h"

namespace {

bool SameMode(const DAL_MODE& a, const DAL_MODE* b) {
  return a.ulWidth == b->ulWidth && a.ulHeight == b->ulHeight && a.ulRefreshRate == b->ulRefreshRate;
}

// The controller count of either object, for the controller check of every slot.
ULONG ControllerCount(PVOID state, bool cmd) {
  return cmd ? static_cast<GCO_CMD_STATE*>(state)->ulControllerCount
             : static_cast<GCO_STATE*>(state)->ulControllerCount;
}

ULONG EnumModes(PVOID state, GCO_MODE_ITERATOR* it, DAL_MODE* mode, ULONG controller, ULONG position, bool cmd) {
  if (!state || !mode || controller >= ControllerCount(state, cmd)) return FALSE;
  if (position == 0 || !it->pRow) vGCOStartModeWalk(it);
  const GCO_TIMING_ENTRY* end = GCO_MODE_TABLE.data() + GCO_MODE_ROWS;
  // Rows above the clock limit, and rows the filter refuses, are skipped.
  while (it->pRow < end) {
    const GCO_TIMING_ENTRY& r = *it->pRow;
    const bool filtered = it->pfnFilter && (r.Timing.usFlags & GCO_TIMING_FILTER) && (r.Mode.ulFlags & 0x80) &&
                          !it->pfnFilter(state, &r.Mode);
    if (r.Timing.usPixelClock <= it->ulMaxClock && !filtered) break;
    ++it->pRow;
    it->ulBitsPerPixel = 8;
  }
  if (it->pRow >= end) return FALSE;
  const DAL_MODE& m = it->pRow->Mode;
  *mode = {m.ulFlags, m.ulWidth, m.ulHeight, it->ulBitsPerPixel, m.ulRefreshRate};
  if (it->ulBitsPerPixel == 32) {
    ++it->pRow;
    it->ulBitsPerPixel = 8;
  } else {
    it->ulBitsPerPixel *= 2;
  }
  return TRUE;
}

}  // namespace

BOOL bGCOFindMode(const DAL_MODE* mode, const GCO_TIMING_ENTRY** row) {
  if (!mode || !row) return FALSE;
  const GCO_TIMING_ENTRY* r = *row ? *row : GCO_MODE_TABLE.data();
  for (; r->Mode.ulWidth; ++r) {
    if (SameMode(r->Mode, mode)) {
      *row = r;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL bGCOIsTimingSane(const GCO_CRTC_TIMING* t) {
  if (!t) return FALSE;
  return t->usHTotal && t->usVTotal && t->usHDisplay && t->usVDisplay && t->usHSyncWidth > 7 && t->usVSyncWidth &&
                 LONG(t->usHSyncStart) - t->usRightBorder - t->usHDisplay > 7 &&
                 LONG(t->usVSyncStart) - t->usBottomBorder - t->usVDisplay > 0
             ? TRUE
             : FALSE;
}

BOOL bGCOIsTimingComplete(const GCO_CRTC_TIMING* t) {
  return t && t->usHDisplay && t->usHSyncStart && t->usVTotal ? TRUE : FALSE;
}

void vGCOStartModeWalk(GCO_MODE_ITERATOR* it) {
  it->pRow = GCO_MODE_TABLE.data();
  it->ulBitsPerPixel = 8;
}

ULONG ulGCOEnumModes(PVOID state, DAL_MODE* mode, ULONG controller, ULONG position) {
  auto* s = static_cast<GCO_STATE*>(state);
  return s ? EnumModes(state, &s->Modes, mode, controller, position, false) : FALSE;
}

ULONG ulGCOEnumModesCmd(PVOID state, DAL_MODE* mode, ULONG controller, ULONG position) {
  auto* s = static_cast<GCO_CMD_STATE*>(state);
  return s ? EnumModes(state, &s->Modes, mode, controller, position, true) : FALSE;
}

BOOL bGCOIsModeInModeTable(PVOID, DAL_MODE* mode) {
  if (!mode || mode->ulBitsPerPixel == 24) return FALSE;
  const GCO_TIMING_ENTRY* row = nullptr;
  return bGCOFindMode(mode, &row);
}

namespace {
BOOL ModeTiming(PVOID state, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing, bool cmd) {
  if (!state || !mode || !timing || controller >= ControllerCount(state, cmd)) return FALSE;
  const GCO_TIMING_ENTRY* row = nullptr;
  if (!bGCOFindMode(mode, &row)) return FALSE;
  *timing = row->Timing;
  return TRUE;
}
}  // namespace

BOOL bGCOGetModeTiming(PVOID state, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing) {
  return ModeTiming(state, controller, mode, timing, false);
}

BOOL bGCOGetModeTimingCmd(PVOID state, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing) {
  return ModeTiming(state, controller, mode, timing, true);
}

// The pixel clock a timed mode may use: the ROM's largest pixel PLL output (or "GCOOPTION_MaxDACFreq")
// when the ROM's pixel PLL reference is the adapter's, else the default of the adapter's reference.
ULONG ulGCOPixelClockLimit(const GCO_STATE* s) {
  const ULONG reference = s->Start.AdapterInfo.ulReferenceClock;
  if (s->RomPll.usReference1 && s->RomPll.usReference1 == reference)
    return s->ulMaxDacFrequency ? s->ulMaxDacFrequency : s->RomPll.ulMaximum1;
  switch (reference) {
    case 1432: return 23500;
    case 2863: return 23180;
    case 2950: return 23600;
    default: return 0;
  }
}

BOOL bGCOValidateMode(PVOID state, ULONG controller, PVOID modeArgument, GCO_CRTC_TIMING* t) {
  auto* s = static_cast<GCO_STATE*>(state);
  const auto* mode = static_cast<const DAL_MODE*>(modeArgument);
  if (!s || !mode || controller >= s->ulControllerCount) return FALSE;
  const ULONG bpp = mode->ulBitsPerPixel;
  if (bpp != 8 && bpp != 16 && bpp != 32) return FALSE;
  const bool narrow = (s->Header.aulFeature[3] & 0x8000) != 0;
  if (narrow && mode->ulWidth > 2048) return FALSE;
  if (!t) return TRUE;
  if (!bGCOIsTimingSane(t)) return FALSE;
  if (t->usHTotal / 8 - 1 > 1023) return FALSE;  // htotal 8199 is the largest
  if (narrow && t->usHDisplay > 2048) return FALSE;
  if (t->usVTotal - 1 > 4095) return FALSE;
  return t->usPixelClock <= ulGCOPixelClockLimit(s) ? TRUE : FALSE;
}

// ---- flat-panel fitting ----

BOOL bGCOFindTableTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG limit, BOOL walk) {
  if (!mode || !timing || timing->usPixelClock <= limit) return FALSE;
  const GCO_TIMING_ENTRY* rows = GCO_RB_TIMING_TABLE;
  const GCO_TIMING_ENTRY* hit = nullptr;
  for (const GCO_TIMING_ENTRY* r = rows; r->Mode.ulWidth; ++r)
    if (SameMode(r->Mode, mode)) hit = r;
  if (!hit) return FALSE;
  BOOL replaced = FALSE;
  for (const GCO_TIMING_ENTRY* r = hit;; --r) {
    if (r->Timing.usPixelClock <= timing->usPixelClock) {
      *timing = r->Timing;
      replaced = TRUE;
    }
    if (!walk || r == rows || r[-1].Mode.ulWidth != hit->Mode.ulWidth || r[-1].Mode.ulHeight != hit->Mode.ulHeight)
      break;
  }
  return replaced;
}

namespace {

// Refresh in 0.1 Hz of a timing, and the clock (10 kHz) that keeps it at other totals.
ULONG Refresh10(const GCO_CRTC_TIMING* t) {
  const std::uint64_t area = std::uint64_t(t->usHTotal) * t->usVTotal;
  return area ? ULONG(std::uint64_t(t->usPixelClock) * 100000 / area) : 0;
}
USHORT ClockFor(ULONG refresh10, ULONG ht, ULONG vt) {
  return USHORT(std::min<std::uint64_t>(std::uint64_t(ht) * vt * refresh10 / 100000, 0xFFFF));
}

// One step of the horizontal (step 8) or vertical (step 1) blank: the width comes from the sync while it
// stays above its minimum, else from the front porch; the back porch is kept at its minimum.
bool ShrinkBlank(USHORT& total, USHORT display, USHORT& syncStart, USHORT& syncWidth, USHORT minBlank, USHORT minFront,
                 USHORT minBack, USHORT minSync, USHORT step) {
  auto back = [&] { return LONG(total) - syncStart - syncWidth; };
  while (back() < minBack) {
    if (syncWidth >= minSync + step)
      syncWidth = USHORT(syncWidth - step);
    else if (LONG(syncStart) - display >= minFront + step)
      syncStart = USHORT(syncStart - step);
    else
      break;
  }
  if (LONG(total) - display - step < minBlank) return false;
  if (syncWidth >= minSync + step)
    syncWidth = USHORT(syncWidth - step);
  else if (LONG(syncStart) - display >= minFront + step)
    syncStart = USHORT(syncStart - step);
  else
    return false;
  total = USHORT(total - step);
  return true;
}

}  // namespace

// Shrinks the blanking at constant refresh until the clock fits the transmitter (at most 1024 rounds).
BOOL bGCOFitTimingToClock(GCO_CRTC_TIMING* t, const GCO_TMDS_LIMITS* l) {
  if (!t || !l || !t->usHTotal || !t->usVTotal) return FALSE;
  if (t->usPixelClock <= l->usMaxClock) return TRUE;
  const ULONG refresh = Refresh10(t);
  for (ULONG round = 0; round < GCO_FIT_ROUNDS; ++round) {
    const bool h = ShrinkBlank(t->usHTotal, t->usHDisplay, t->usHSyncStart, t->usHSyncWidth, l->usMinHBlank,
                               l->usMinHFrontPorch, l->usMinHBackPorch, l->usMinHSyncWidth, 8);
    const bool v = ShrinkBlank(t->usVTotal, t->usVDisplay, t->usVSyncStart, t->usVSyncWidth, l->usMinVBlank,
                               l->usMinVFrontPorch, l->usMinVBackPorch, l->usMinVSyncWidth, 1);
    t->usPixelClock = ClockFor(refresh, t->usHTotal, t->usVTotal);
    if (t->usPixelClock <= l->usMaxClock) return TRUE;
    if (!h && !v) break;
  }
  return FALSE;
}

void vGCOReduceRefreshToClock(GCO_CRTC_TIMING* t, const GCO_TMDS_LIMITS* l) {
  if (!t || !l || !t->usHTotal || !t->usVTotal) return;
  const std::uint64_t area = std::uint64_t(t->usHTotal) * t->usVTotal;
  const ULONG highest = ULONG(std::uint64_t(l->usMaxClock) * 100000 / area);
  if (highest >= Refresh10(t)) return;
  const ULONG refresh = std::max<ULONG>(highest, l->usMinVRefresh);
  t->usPixelClock = ClockFor(refresh, t->usHTotal, t->usVTotal);
}

// The clock always follows the refresh kept or lowered: the minimum totals with the old clock would
// raise the refresh above what the display was asked for.
void vGCOUseMinimumTiming(GCO_CRTC_TIMING* t, const GCO_TMDS_LIMITS* l, BOOL minimum, BOOL reduceRefresh) {
  if (!t || !l || !t->usHTotal || !t->usVTotal) return;
  ULONG refresh = Refresh10(t);
  if (minimum) {
    t->usHSyncStart = USHORT(t->usHDisplay + l->usMinHFrontPorch);
    t->usHSyncWidth = l->usMinHSyncWidth;
    t->usHTotal = USHORT(t->usHDisplay + l->usMinHBlank);
    t->usVSyncStart = USHORT(t->usVDisplay + l->usMinVFrontPorch);
    t->usVSyncWidth = l->usMinVSyncWidth;
    t->usVTotal = USHORT(t->usVDisplay + l->usMinVBlank);
    if (reduceRefresh && l->usMinVRefresh < refresh) refresh = l->usMinVRefresh;
  } else if (l->usMinVRefresh < refresh) {
    refresh = l->usMinVRefresh;
  }
  t->usPixelClock = ClockFor(refresh, t->usHTotal, t->usVTotal);
}
