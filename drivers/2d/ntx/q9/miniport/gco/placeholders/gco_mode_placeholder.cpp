// Steps of the mode set whose parts are not built yet, each on its absent or failure path: the
// component-video tables (no row) and the overlay power option (nothing changed).
#include "gco/gco.h"

BOOL bGCOFindComponentVideoTiming(GCO_STATE*, const DAL_MODE*, ULONG, GCO_CRTC_TIMING*) { return FALSE; }
void vGCOCheckOverlayPowerOption(GCO_STATE*) {}
