// Steps of the mode set whose parts are not built yet, each on its absent or failure path: the power
// levels (no level switch, no refresh adjustment), the component-video tables (no row), the engine and
// memory clock switch (nothing switched: a pending clock request stays pending), and the newer display
// FIFO variants and the overlay power option (the watermarks stay as they are).
#include "gco/gco.h"

BOOL bGCOSwitchPowerLevel(GCO_STATE*, ULONG) { return FALSE; }
BOOL bGCOAdjustLcdRefreshForLevel(GCO_STATE*) { return FALSE; }
BOOL bGCOFindComponentVideoTiming(GCO_STATE*, const DAL_MODE*, ULONG, GCO_CRTC_TIMING*) { return FALSE; }
ULONG ulGCOSwitchClocks(GCO_STATE*, const GCO_PLL_SETTING*, const GCO_PLL_SETTING*, ULONG, BOOL) { return 0; }
void vGCOSetDisplayPrioritySingle(GCO_STATE*, ULONG) {}
void vGCOSetDisplayPriorityDual(GCO_STATE*) {}
void vGCOSetDisplayWatermarksSplit(GCO_STATE*, ULONG, ULONG, ULONG, ULONG) {}
void vGCOCheckOverlayPowerOption(GCO_STATE*) {}
