// Routines of the module's parts not built yet that tests have no reason to record: client hand-over,
// mappings and the engine's queue; nothing is set up, moved or freed. The image and the tests both link these.
#include "cmm_objects.h"
#include "cmm_services.h"

extern "C" {

void CMM_TransferClient(CMM_DEVICE*, CMM_CLIENT*, CMM_CLIENT*) {}


void QS_ReconfigureBuffers(PVOID) {}

}  // extern "C"
