// The layer's parts that are not built yet, each on its "absent" or failure path (see dal_seams.h).
#include "dal/dal_seams.h"

extern "C" {

void vDALLoadViewGammaRamps(DAL_INSTANCE*, ULONG) {}
void vDALInitPowerFeature(DAL_INSTANCE*) {}
ULONG ulDALPowerStateRequest(DAL_INSTANCE*, DAL_POWER_STATE_RECORD*) { return DAL_RESULT_NOT_SUPPORTED; }
ULONG ulDALDetectDisplays(DAL_INSTANCE*) { return 0; }
BOOL bDALDetectDisplay(DAL_INSTANCE*, ULONG) { return FALSE; }
void vDALReadDisplayIdentification(DAL_INSTANCE*, ULONG) {}
void vDALInitOverlayAdjustments(DAL_INSTANCE*) {}
BOOL bDALValidateControllerModes(DAL_INSTANCE*, const DAL_MODE*) { return FALSE; }
void vDALReleaseController(DAL_INSTANCE*, ULONG) {}
void vDALInitControllerAdjustments(DAL_INSTANCE*, ULONG) {}
BOOL bDALBlankSwitchesOff(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALReadSecondDriverMinMode(DAL_INSTANCE*, DAL_MODE*) { return FALSE; }
BOOL bDALDisplayEdidDetailedTimings(DAL_INSTANCE*, ULONG, GCO_CRTC_TIMING*, DAL_MODE*, ULONG) { return FALSE; }
BOOL bDALDisplayHasLargePanelIds(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALEdidHasModeData(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALGetDisplayImageSize(DAL_INSTANCE*, ULONG, PULONG, PULONG) { return FALSE; }
BOOL bDALGetCenteredDisplayTiming(DAL_INSTANCE*, ULONG, DAL_MODE*, GCO_CRTC_TIMING*) { return FALSE; }
BOOL bDALFilterModesByDisplayTiming(DAL_INSTANCE*, ULONG, GCO_CRTC_TIMING*, DAL_MODE*, ULONG) { return FALSE; }
BOOL bDALBuildTimingCandidateBlock(DAL_INSTANCE*, ULONG, ULONG, PVOID) { return FALSE; }
void vDALReadObjectMap(DAL_INSTANCE*) {}
void vDALChooseBootSelection(DAL_INSTANCE*) {}
void vDALReevaluateSelection(DAL_INSTANCE*, ULONG) {}
BOOL bDALSelectFromObjectMap(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALControllerCanDrive(DAL_INSTANCE*, ULONG, ULONG) { return FALSE; }
BOOL bDALCanAddDisplay(DAL_INSTANCE*, ULONG, ULONG, ULONG, ULONG) { return FALSE; }
BOOL bDALStagedSelectionValid(DAL_INSTANCE*, ULONG) { return FALSE; }
void vDALApplyStagedSelection(DAL_INSTANCE*, ULONG) {}
BOOL bDALValidateMapEntry(DAL_INSTANCE*, UCHAR*, ULONG) { return FALSE; }
void vDALRederiveViewSelections(DAL_INSTANCE*) {}
BOOL bDALStartI2cLayer(DAL_INSTANCE*, PVOID, PFN_I2C_ENABLE, DAL_CLOCK_REFERENCE*) { return FALSE; }
PVOID pDALOpenI2cTransaction(DAL_INSTANCE*, DAL_I2C_REQUEST*) { return nullptr; }
ULONG ulDALRunI2cTransaction(DAL_INSTANCE*, PVOID, ULONG, PUCHAR, ULONG, PUCHAR, ULONG, PULONG) { return 1; }
void vDALCloseI2cTransaction(DAL_INSTANCE*, PVOID) {}

}  // extern "C"
