// Routines of the module's parts not built yet that tests have no reason to record: window tracking,
// display programming, client hand-over, mappings and the engine's queue; nothing is set up, moved or
// freed. The image and the tests both link these.
#include "cmm_objects.h"
#include "cmm_services.h"

extern "C" {

BOOL QS_SetupWindow(ULONG_PTR, CMM_CLIENT*, PVOID) { return FALSE; }
void CMM_ProgramDisplaySurface(PVOID) {}
void CMM_TransferClient(CMM_DEVICE*, CMM_CLIENT*, CMM_CLIENT*) {}
PVOID CMM_MapVideoMemory(CMM_CLIENT*, ULONG_PTR, PVOID, ULONG, HANDLE, ULONG) { return nullptr; }
ULONG CMM_UnmapVideoMemory(CMM_CLIENT*, CMM_DEVICE*, PVOID, HANDLE) { return 0; }


void QS_ReconfigureBuffers(PVOID) {}
void QS_QuiesceEngine(CMM_CLIENT*) {}
void QS_EnableTsInterrupt(CMM_CLIENT*, ULONG) {}
void QS_UpdateContextSwitch(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {}
void QS_ClientStateControl(CMM_CLIENT*, ULONG) {}

}  // extern "C"
