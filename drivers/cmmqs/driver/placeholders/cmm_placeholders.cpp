// The services and escape handlers of the module's parts that are not built yet. Each answers its
// part's failure value: result-code services "not supported" (2), BOOL services FALSE, address services
// null, waits 0; routines without a result do nothing. The image links these; tests link doubles.
#include "cmm_services.h"
#include "cmm_surfman.h"

namespace {
constexpr ULONG kNotBuilt = CMM_ERR_NOT_SUPPORTED;
}

extern "C" {

// Surface services, memory objects, statistics and slots.
ULONG CMM_MapMemory(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_UnmapMemory(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_MapSurfaceToProcess(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_UnmapSurfaceFromProcess(CMM_CLIENT*, PVOID) { return kNotBuilt; }


// Queue server requests: no engine runs.
ULONG QS_AllocCommandBuffer(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_QueueControl(CMM_CLIENT*, QS_QUEUE_CONTROL_REQUEST*) { return kNotBuilt; }
ULONG QS_FreeCommandBuffer(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_RefreshWriteBack(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_QueryCaps(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_CreateContext(CMM_CLIENT*, PVOID, ULONG) { return kNotBuilt; }
ULONG QS_AttachWindow(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_SubmitBuffer(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_Flush(CMM_CLIENT*) { return kNotBuilt; }
ULONG QS_WaitTimeStamp(CMM_CLIENT*, ULONG, ULONG, ULONG) { return kNotBuilt; }
ULONG QS_WaitTimeStampEx(CMM_CLIENT*, ULONG, ULONG, ULONG, ULONG) { return kNotBuilt; }
ULONG QS_WaitAnyTimeStamp(CMM_CLIENT*, ULONG, ULONG, ULONG, ULONG) { return kNotBuilt; }
ULONG QS_DestroyContext(CMM_CLIENT*, ULONG) { return kNotBuilt; }
ULONG QS_DetachWindow(CMM_CLIENT*, ULONG) { return kNotBuilt; }
ULONG QS_QueryContextStamp(CMM_CLIENT*, QS_CONTEXT_STAMP_REQUEST*, QS_CONTEXT_STAMP_ANSWER*) { return kNotBuilt; }

// Direct rendering.
ULONG QS_DrmOpen(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_DrmLock(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_DrmGetClipRects(CMM_CLIENT*, PVOID) { return kNotBuilt; }

}  // extern "C"
