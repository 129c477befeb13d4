// Routines of the module's parts not built yet that tests have no reason to record: the engine's
// buffers placed again; nothing is set up, moved or freed. The image and the tests both link these.
#include "cmm_objects.h"
#include "cmm_services.h"

extern "C" {

void QS_ReconfigureBuffers(PVOID) {}

}  // extern "C"
