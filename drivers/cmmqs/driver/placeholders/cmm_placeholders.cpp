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
ULONG CMM_DescribeSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_AllocSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_AllocHwSlots(CMM_CLIENT*, CMM_SLOT_REQUEST*) { return kNotBuilt; }
ULONG CMM_Diagnostics(CMM_CLIENT*, CMM_DIAG_REQUEST*, CMM_DIAG_ANSWER*) { return kNotBuilt; }
ULONG CMM_ReleaseSurfaceRegisters(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_ReleaseSurfaceBlocks(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_FreeSurface(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_QueryStatistics(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_QueryPoolUsage(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_LockSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_RestoreSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_AllocMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST*, PVOID) { return kNotBuilt; }
ULONG CMM_FreeHwSlots(CMM_CLIENT*, CMM_SLOT_REQUEST*) { return kNotBuilt; }
ULONG CMM_SetSurfaceTiling(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_FreeMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST*) { return kNotBuilt; }
ULONG CMM_MapMemory(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_UnmapMemory(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_AllocBufferSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_MapSurfaceToProcess(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_UnmapSurfaceFromProcess(CMM_CLIENT*, PVOID) { return kNotBuilt; }

// External surfaces.
ULONG CMM_CreateExternalSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_DestroyExternalSurface(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_SyncExternalSurface(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG CMM_FindExternalSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }
ULONG CMM_DescribeExternalSurface(CMM_CLIENT*, PVOID, PVOID) { return kNotBuilt; }

// Queue server requests: no engine runs.
ULONG QS_AllocCommandBuffer(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_QueueControl(CMM_CLIENT*, QS_QUEUE_CONTROL_REQUEST*) { return kNotBuilt; }
ULONG QS_FreeCommandBuffer(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_RefreshWriteBack(CMM_CLIENT*, PVOID) { return kNotBuilt; }
ULONG QS_SecondRingControl(ULONG_PTR, ULONG_PTR, ULONG_PTR) { return kNotBuilt; }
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

// No engine has been started, so no start record exists.
BOOL QS_EngineStartRecorded(CMM_CLIENT*) { return FALSE; }

// Surface placement is the surface part's: no surface can be placed, so a first layout (and the mode
// set) fails until it arrives. The command processor's part refuses the engine's flags; no interrupt
// source class exists, so waits poll.
BOOL CMM_PlaceLayoutSurface(CMM_SURFACE_MANAGER*, CMM_CLIENT_OBJECT*, ULONG, ULONG, ULONG, ULONG, ULONG,
                            CMM_LAYOUT_SURFACE*) {
  return FALSE;
}
void CMM_ReleaseLayoutSurface(CMM_SURFACE_MANAGER*, CMM_LAYOUT_SURFACE*) {}
BOOL CMM_SurfaceDisplayWords(CMM_SURFACE_MANAGER*, ULONG, ULONG*, ULONG*, ULONG*) { return FALSE; }
void CMM_EvictClientHeadSurfaces(CMM_SURFACE_MANAGER*, CMM_CLIENT*) {}
BOOL QS_AcceptEngineFlags(QS_STATE*, ULONG) { return FALSE; }
void QS_RestartEngine(QS_STATE*) {}
PVOID QS_CreateTsiSource(QS_STATE*, ULONG, CMM_CLIENT*, ULONG) { return nullptr; }
void QS_DestroyTsiSource(QS_STATE*, PVOID, CMM_CLIENT*) {}

}  // extern "C"
