// Routines of the module's parts not built yet that tests have no reason to record: client hand-over,
// mappings and the engine's queue; nothing is set up, moved or freed. The image and the tests both link these.
#include "cmm_objects.h"
#include "cmm_services.h"

extern "C" {

// Objects are tied to their process by the process part; until then kinds 2 and 4 cannot be made, and
// the process clean-up has nothing of its own to free.
BOOL CMM_TieObjectToProcess(CMM_CLIENT_OBJECT*, CMM_PROCESS*) { return FALSE; }
BOOL CMM_FreeProcessObjects(DRIVEROBJ*) { return TRUE; }

void CMM_TransferClient(CMM_DEVICE*, CMM_CLIENT*, CMM_CLIENT*) {}
PVOID CMM_MapVideoMemory(CMM_CLIENT*, ULONG_PTR, PVOID, ULONG, HANDLE, ULONG) { return nullptr; }
ULONG CMM_UnmapVideoMemory(CMM_CLIENT*, CMM_DEVICE*, PVOID, HANDLE) { return 0; }


void QS_RestoreEngineState(CMM_DEVICE*, ULONG) {}
void QS_ReconfigureBuffers(PVOID) {}
void QS_AcquireEngine(QS_STATE*, ULONG) {}
void QS_EnableTsInterrupt(CMM_CLIENT*, ULONG) {}
void QS_UpdateContextSwitch(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {}
void QS_ClientStateControl(CMM_CLIENT*, ULONG) {}

}  // extern "C"
