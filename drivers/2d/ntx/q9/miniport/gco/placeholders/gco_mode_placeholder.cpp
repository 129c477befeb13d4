// Steps of the mode set whose parts are not built yet, each on its absent or failure path: the power
// levels (no level switch, no refresh adjustment), the component-video tables (no row) and the overlay
// power option (nothing changed).
#include "gco/gco.h"

BOOL bGCOSwitchPowerLevel(GCO_STATE*, ULONG) { return FALSE; }
BOOL bGCOAdjustLcdRefreshForLevel(GCO_STATE*) { return FALSE; }
BOOL bGCOFindComponentVideoTiming(GCO_STATE*, const DAL_MODE*, ULONG, GCO_CRTC_TIMING*) { return FALSE; }
void vGCOCheckOverlayPowerOption(GCO_STATE*) {}
