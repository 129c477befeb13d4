// The interrupt sources of the time stamps, until their part arrives: none is made, so waits poll.
#include "cmm_services.h"
#include "cmm_surfman.h"

extern "C" {

PVOID QS_CreateTsiSource(QS_STATE*, ULONG, CMM_CLIENT*, ULONG) { return nullptr; }
void QS_DestroyTsiSource(QS_STATE*, PVOID, CMM_CLIENT*) {}

}  // extern "C"
