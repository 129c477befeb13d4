// The layer's parts that are not built yet, each on its "absent" or failure path (see dal_seams.h).
#include "dal/dal_seams.h"

extern "C" {

void vDALLoadViewGammaRamps(DAL_INSTANCE*, ULONG) {}
void vDALInitPowerFeature(DAL_INSTANCE*) {}
ULONG ulDALPowerStateRequest(DAL_INSTANCE*, DAL_POWER_STATE_RECORD*) { return DAL_RESULT_NOT_SUPPORTED; }
void vDALInitOverlayAdjustments(DAL_INSTANCE*) {}
void vDALProgramController(DAL_INSTANCE*, ULONG, const DAL_MODE*, ULONG, ULONG, ULONG) {}
void vDALReleaseController(DAL_INSTANCE*, ULONG) {}
void vDALInitControllerAdjustments(DAL_INSTANCE*, ULONG) {}
BOOL bDALBlankSwitchesOff(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALReadSecondDriverMinMode(DAL_INSTANCE*, DAL_MODE*) { return FALSE; }
BOOL bDALFindControllerModesAlt(DAL_INSTANCE*, DAL_MODE*, DAL_MODE*, DAL_MODE*, const ULONG*, PULONG, ULONG) {
  return FALSE;
}
void vDALApplyControllerSizeLimits(DAL_INSTANCE*, DAL_MODE*, const ULONG*) {}
BOOL bDALBuildTimingCandidateBlock(DAL_INSTANCE*, ULONG, ULONG, PVOID) { return FALSE; }
void vDALReadObjectMap(DAL_INSTANCE*) {}
void vDALChooseBootSelection(DAL_INSTANCE*) {}
void vDALReevaluateSelection(DAL_INSTANCE*, ULONG) {}
BOOL bDALSelectFromObjectMap(DAL_INSTANCE*, ULONG) { return FALSE; }
BOOL bDALControllerCanDrive(DAL_INSTANCE*, ULONG, ULONG) { return FALSE; }
BOOL bDALCanAddDisplay(DAL_INSTANCE*, ULONG, ULONG, ULONG, ULONG) { return FALSE; }
BOOL bDALSelectionRulesPresent(DAL_INSTANCE*) { return FALSE; }
BOOL bDALStagedSelectionValid(DAL_INSTANCE*, ULONG) { return FALSE; }
void vDALApplyStagedSelection(DAL_INSTANCE*, ULONG) {}
BOOL bDALValidateMapEntry(DAL_INSTANCE*, UCHAR*, ULONG) { return FALSE; }
void vDALBuildObjectMapEntry(DAL_INSTANCE*, UCHAR*, ULONG, ULONG, ULONG, ULONG) {}
BOOL bDALApplyObjectMapEntry(DAL_INSTANCE*, UCHAR*) { return FALSE; }
void vDALRederiveViewSelections(DAL_INSTANCE*) {}
ULONG ulDALPostMessage(DAL_INSTANCE*, ULONG, ULONG, PVOID, ULONG) { return 0; }

}  // extern "C"
