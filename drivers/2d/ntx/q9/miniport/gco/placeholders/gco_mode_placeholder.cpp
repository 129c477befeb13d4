// A step of the mode set whose part is not built yet, on its absent path: the component-video tables
// (no row; the mode set falls back to the built-in table).
#include "gco/gco.h"

BOOL bGCOFindComponentVideoTiming(GCO_STATE*, const DAL_MODE*, ULONG, GCO_CRTC_TIMING*) { return FALSE; }
