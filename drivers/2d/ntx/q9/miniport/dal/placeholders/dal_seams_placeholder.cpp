// The layer's parts that are not built yet, each on its "absent" or failure path (see dal_seams.h).
#include "dal/dal_request.h"
#include "dal/dal_seams.h"

extern "C" {

void vDALInitOverlayAdjustments(DAL_INSTANCE*) {}
BOOL bDALBlankSwitchesOff(DAL_INSTANCE*, ULONG) { return FALSE; }
void vDALSetupControllerAdjustments(DAL_INSTANCE*, ULONG) {}
void vDALControllerAdjustmentDefaults(DAL_INSTANCE*, ULONG, LONG*) {}
void vDALApplyControllerAdjustments(DAL_INSTANCE*, ULONG, const LONG*) {}
void vDALSetControllerExpansion(DAL_INSTANCE*, ULONG, ULONG) {}
void vDALApplyOverlayAdjustments(DAL_INSTANCE*, ULONG) {}

}  // extern "C"
