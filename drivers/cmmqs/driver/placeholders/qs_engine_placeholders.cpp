// The command processor's and interrupt sources' routines the layout calls, until their parts arrive:
// no engine start record exists, the engine's flags are refused and no interrupt source class exists,
// so waits poll.
#include "cmm_services.h"
#include "cmm_surfman.h"

extern "C" {

BOOL QS_EngineStartRecorded(CMM_CLIENT*) { return FALSE; }
BOOL QS_AcceptEngineFlags(QS_STATE*, ULONG) { return FALSE; }
void QS_RestartEngine(QS_STATE*) {}
PVOID QS_CreateTsiSource(QS_STATE*, ULONG, CMM_CLIENT*, ULONG) { return nullptr; }
void QS_DestroyTsiSource(QS_STATE*, PVOID, CMM_CLIENT*) {}

}  // extern "C"
