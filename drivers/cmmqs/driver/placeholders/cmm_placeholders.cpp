// The services and escape handlers of the module's parts that are not built yet. Each answers its
// part's failure value: result-code services "not supported" (2), BOOL services FALSE, address services
// null, waits 0; routines without a result do nothing. The image links these; tests link doubles.
#include "cmm_services.h"
#include "cmm_surfman.h"

namespace {
constexpr ULONG kNotBuilt = CMM_ERR_NOT_SUPPORTED;
}

extern "C" {

// Queue server requests still to come: the write-back refresh.
ULONG QS_RefreshWriteBack(CMM_CLIENT*, PVOID) { return kNotBuilt; }

}  // extern "C"
