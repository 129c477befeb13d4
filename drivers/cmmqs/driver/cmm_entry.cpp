// Module entry: the image's two exports, the service table by numeric id, the interface version check,
// the driver's routines, and the small services that have no other home.
#include <array>

#include "cmm_miniport.h"
#include "cmm_services.h"

CMM_MODULE g_CmmModule{
    .pfnCopyMemory{&CMM_CopyMemory},
    .ulRevision{CMM_REVISION_510},
    .ulSurfaceHandleCapacity = CMM_INITIAL_SURFACE_HANDLES,
    .pfnQueryClientCount{nullptr},
    .pfnEscapeDispatch{nullptr},
    .pSyncBlock{nullptr},
    .ulSavedLocationValue = 0,
    .ulSpinLimitUses{0},
    .llSpinLimitSample{0},
};

void CMM_ResetModuleValues() {
  g_CmmModule.pfnCopyMemory = &CMM_CopyMemory;
  g_CmmModule.ulRevision = CMM_REVISION_510;
  g_CmmModule.ulSurfaceHandleCapacity = CMM_INITIAL_SURFACE_HANDLES;
  g_CmmModule.pfnQueryClientCount = nullptr;
  g_CmmModule.pfnEscapeDispatch = nullptr;
  g_CmmModule.pSyncBlock = nullptr;
  g_CmmModule.ulSavedLocationValue = 0;
  g_CmmModule.ulSpinLimitUses = 0;
  g_CmmModule.llSpinLimitSample = 0;
}

namespace {

template <typename F>
PVOID Routine(F* pfn) {
  return reinterpret_cast<PVOID>(pfn);
}

constexpr std::size_t kTableSize = CMMQS_LAST_SERVICE_ID + 1;

// Index = service id; entry 0 is never handed out. Id 91 is answered from the module-wide value.
std::array<PVOID, kTableSize> BuildServiceTable() {
  std::array<PVOID, kTableSize> t{};
  t[CMMQS_ID_INITIALIZE] = Routine(&CMMQS_Initialize);
  t[CMMQS_ID_TERMINATE] = Routine(&CMMQS_Terminate);
  t[CMMQS_ID_CHECK_VERSION] = Routine(&CMMQS_CheckVersion);
  t[CMMQS_ID_CMM_DESCRIBE_SURFACE] = Routine(&CMM_DescribeSurface);
  t[CMMQS_ID_CMM_ALLOC_SURFACE] = Routine(&CMM_AllocSurface);
  t[CMMQS_ID_CMM_ALLOC_HW_SLOTS] = Routine(&CMM_AllocHwSlots);
  t[CMMQS_ID_CMM_DIAGNOSTICS] = Routine(&CMM_Diagnostics);
  t[CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS] = Routine(&CMM_ReleaseSurfaceRegisters);
  t[CMMQS_ID_CMM_RELEASE_SURFACE_BLOCKS] = Routine(&CMM_ReleaseSurfaceBlocks);
  t[CMMQS_ID_CMM_FREE_SURFACE] = Routine(&CMM_FreeSurface);
  t[CMMQS_ID_CMM_QUERY_STATISTICS] = Routine(&CMM_QueryStatistics);
  t[CMMQS_ID_CMM_QUERY_POOL_USAGE] = Routine(&CMM_QueryPoolUsage);
  t[CMMQS_ID_RESERVED_13] = Routine(&CMMQS_StubReturnZero);
  t[CMMQS_ID_RESERVED_14] = Routine(&QS_StubReturnZero);
  t[CMMQS_ID_QS_RESTORE_ENGINE_STATE] = Routine(&QS_RestoreEngineState);
  t[CMMQS_ID_QS_RECONFIGURE_BUFFERS] = Routine(&QS_ReconfigureBuffers);
  t[CMMQS_ID_REGISTER_DRIVER_ROUTINES] = Routine(&CMMQS_RegisterDriverRoutines);
  t[CMMQS_ID_CMM_LOCK_SURFACE] = Routine(&CMM_LockSurface);
  t[CMMQS_ID_CMM_RESTORE_SURFACE] = Routine(&CMM_RestoreSurface);
  t[CMMQS_ID_CMM_ALLOC_MEMORY] = Routine(&CMM_AllocMemory);
  t[CMMQS_ID_CMM_FREE_HW_SLOTS] = Routine(&CMM_FreeHwSlots);
  t[CMMQS_ID_CMM_SET_SURFACE_TILING] = Routine(&CMM_SetSurfaceTiling);
  t[CMMQS_ID_CMM_FREE_MEMORY] = Routine(&CMM_FreeMemory);
  t[CMMQS_ID_CMM_OPEN] = Routine(&CMM_Open);
  t[CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY] = Routine(&CMM_AllocSystemMemory);
  t[CMMQS_ID_CMM_SET_ENGINE_DEVICE] = Routine(&CMM_SetEngineDevice);
  t[CMMQS_ID_QS_SETUP_WINDOW] = Routine(&QS_SetupWindow);
  t[CMMQS_ID_CMM_DESTROY_CLIENT] = Routine(&CMM_DestroyClient);
  t[CMMQS_ID_CMM_DETACH_HEAD_CLIENT] = Routine(&CMM_DetachHeadClient);
  t[CMMQS_ID_CMM_SET_HEAD_CLIENT] = Routine(&CMM_SetHeadClient);
  t[CMMQS_ID_CMM_CLOSE] = Routine(&CMM_Close);
  t[CMMQS_ID_CMM_EVICT_HEAD_SURFACES] = Routine(&CMM_EvictHeadSurfaces);
  t[CMMQS_ID_CMM_FREE_SYSTEM_MEMORY] = Routine(&CMM_FreeSystemMemory);
  t[CMMQS_ID_CMM_SET_DISPLAY_MODE] = Routine(&CMM_SetDisplayMode);
  t[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = Routine(&CMM_ProgramDisplaySurface);
  t[CMMQS_ID_CMM_TRANSFER_CLIENT] = Routine(&CMM_TransferClient);
  t[CMMQS_ID_CMM_FREE_PRESERVE_LIST] = Routine(&CMM_FreePreserveList);
  t[CMMQS_ID_CMM_BUILD_PRESERVE_LIST] = Routine(&CMM_BuildPreserveList);
  t[CMMQS_ID_CMM_SET_DISPLAY_SURFACE] = Routine(&CMM_SetDisplaySurface);
  t[CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE] = Routine(&CMM_SetPendingDisplaySurface);
  t[CMMQS_ID_CMM_SET_DISPLAY_PARAMETERS] = Routine(&CMM_SetDisplayParameters);
  t[CMMQS_ID_CMM_MAP_VIDEO_MEMORY] = Routine(&CMM_MapVideoMemory);
  t[CMMQS_ID_CMM_UNMAP_VIDEO_MEMORY] = Routine(&CMM_UnmapVideoMemory);
  t[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = Routine(&CMM_CheckSurfacesFit);
  t[CMMQS_ID_CMM_TEST_SURFACE_REGISTERS] = Routine(&CMM_TestSurfaceRegisters);
  t[CMMQS_ID_QS_QUIESCE_ENGINE] = Routine(&QS_QuiesceEngine);
  t[CMMQS_ID_QS_ACQUIRE_ENGINE] = Routine(&QS_AcquireEngine);
  t[CMMQS_ID_RESERVED_48] = Routine(&CMMQS_StubReturnZero);
  t[CMMQS_ID_RESERVED_49] = Routine(&QS_StubNoOp2);
  t[CMMQS_ID_RESERVED_50] = Routine(&CMMQS_StubReturnZero);
  t[CMMQS_ID_RESERVED_51] = Routine(&QS_StubReturnZero);
  t[CMMQS_ID_QS_ENABLE_TS_INTERRUPT] = Routine(&QS_EnableTsInterrupt);
  t[CMMQS_ID_QS_GET_STATUS_BLOCK] = Routine(&QS_GetStatusBlock);
  t[CMMQS_ID_QS_START_DEVICE] = Routine(&QS_StartDevice);
  t[CMMQS_ID_QS_INVALIDATE_CONTEXTS] = Routine(&QS_InvalidateContexts);
  t[CMMQS_ID_QS_RESERVE_RING] = Routine(&QS_ReserveRing);
  t[CMMQS_ID_QS_RESERVE_RING_RESTORE] = Routine(&QS_ReserveRingRestore);
  t[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = Routine(&QS_WaitEngineIdle);
  t[CMMQS_ID_QS_DISCARD_RING_RESERVATION] = Routine(&QS_DiscardRingReservation);
  t[CMMQS_ID_QS_COMMIT_RING] = Routine(&QS_CommitRing);
  t[CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH] = Routine(&QS_UpdateContextSwitch);
  t[CMMQS_ID_QS_CHECK_DRM_SUPPORT] = Routine(&QS_CheckDrmSupport);
  t[CMMQS_ID_QS_CLIENT_STATE_CONTROL] = Routine(&QS_ClientStateControl);
  t[CMMQS_ID_QS_WAIT_BITS_SET] = Routine(&QS_WaitBitsSet);
  t[CMMQS_ID_QS_WAIT_BITS_CLEAR] = Routine(&QS_WaitBitsClear);
  t[CMMQS_ID_QS_WAIT_DISPLAY_STATUS] = Routine(&QS_WaitDisplayStatus);
  t[CMMQS_ID_QS_WAIT_SCRATCH] = Routine(&QS_WaitScratch);
  t[CMMQS_ID_ESCAPE] = Routine(&CMMQS_Escape);
  t[CMMQS_ID_RESERVED_69] = Routine(&CMMQS_EscapeNotSupported);
  t[CMMQS_ID_QS_ALLOC_COMMAND_BUFFER] = Routine(&QS_AllocCommandBuffer);
  t[CMMQS_ID_QS_QUEUE_CONTROL] = Routine(&QS_QueueControl);
  t[CMMQS_ID_RESERVED_72] = Routine(&QS_StubReturnZero);
  t[CMMQS_ID_QS_FREE_COMMAND_BUFFER] = Routine(&QS_FreeCommandBuffer);
  t[CMMQS_ID_QS_REFRESH_WRITE_BACK] = Routine(&QS_RefreshWriteBack);
  t[CMMQS_ID_QS_SECOND_RING_CONTROL] = Routine(&QS_SecondRingControl);
  t[CMMQS_ID_QS_QUERY_CAPS] = Routine(&QS_QueryCaps);
  t[CMMQS_ID_QS_CREATE_CONTEXT] = Routine(&QS_CreateContext);
  t[CMMQS_ID_QS_ATTACH_WINDOW] = Routine(&QS_AttachWindow);
  t[CMMQS_ID_QS_SUBMIT_BUFFER] = Routine(&QS_SubmitBuffer);
  t[CMMQS_ID_QS_FLUSH] = Routine(&QS_Flush);
  t[CMMQS_ID_QS_WAIT_TIME_STAMP] = Routine(&QS_WaitTimeStamp);
  t[CMMQS_ID_QS_WAIT_TIME_STAMP_EX] = Routine(&QS_WaitTimeStampEx);
  t[CMMQS_ID_QS_WAIT_ANY_TIME_STAMP] = Routine(&QS_WaitAnyTimeStamp);
  t[CMMQS_ID_QS_DESTROY_CONTEXT] = Routine(&QS_DestroyContext);
  t[CMMQS_ID_QS_DETACH_WINDOW] = Routine(&QS_DetachWindow);
  t[CMMQS_ID_QS_QUERY_CONTEXT_STAMP] = Routine(&QS_QueryContextStamp);
  t[CMMQS_ID_RESERVED_87] = Routine(&QS_StubReturnZero);
  t[CMMQS_ID_RESERVED_88] = Routine(&QS_StubNoOp);
  t[CMMQS_ID_RESERVED_89] = Routine(&QS_StubNoOp);
  t[CMMQS_ID_RESERVED_90] = Routine(&QS_StubNoOp);
  t[CMMQS_ID_CMM_RECORD_DISPLAY_SIZE] = Routine(&CMM_RecordDisplaySize);
  t[CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE] = Routine(&CMM_CreateExternalSurface);
  t[CMMQS_ID_CMM_DESTROY_EXTERNAL_SURFACE] = Routine(&CMM_DestroyExternalSurface);
  t[CMMQS_ID_CMM_SYNC_EXTERNAL_SURFACE] = Routine(&CMM_SyncExternalSurface);
  t[CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE] = Routine(&CMM_FindExternalSurface);
  t[CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE_2] = Routine(&CMM_FindExternalSurface);
  t[CMMQS_ID_RESERVED_98] = Routine(&CMMQS_StubReturnZero);
  t[CMMQS_ID_CMM_DESCRIBE_EXTERNAL_SURFACE] = Routine(&CMM_DescribeExternalSurface);
  t[CMMQS_ID_QS_RESET_CONTEXT_STATE] = Routine(&QS_ResetContextState);
  return t;
}

const std::array<PVOID, kTableSize>& ServiceTable() {
  static const std::array<PVOID, kTableSize> table = BuildServiceTable();
  return table;
}

}  // namespace

extern "C" {

BOOL DllMain(PVOID, ULONG, PVOID) { return 1; }

PVOID CMMQS_GetProcAddress(ULONG ulServiceId) {
  if (ulServiceId < CMMQS_FIRST_SERVICE_ID || ulServiceId > CMMQS_LAST_SERVICE_ID) return nullptr;
  if (ulServiceId == CMMQS_ID_COPY_MEMORY_ROUTINE) return Routine(g_CmmModule.pfnCopyMemory.load());
  return ServiceTable()[ulServiceId];
}

ULONG CMMQS_Initialize() { return 1; }

void CMMQS_Terminate() {}

ULONG CMMQS_CheckVersion(const CMMQS_VERSION* pVersion) {
  if (!pVersion) return 0;
  if (pVersion->ulSize < sizeof(CMMQS_VERSION) || pVersion->ulMajor != CMMQS_INTERFACE_MAJOR) return 0;
  return (pVersion->flFlags & CMMQS_VERSION_FLAG_ACCEPT) ? 1 : 0;
}

void CMMQS_RegisterDriverRoutines(const CMMQS_DRIVER_ROUTINES* pRoutines) {
  if (!pRoutines) return;
  g_CmmModule.pfnQueryClientCount = pRoutines->QueryClientCount;
  g_CmmModule.pfnEscapeDispatch = pRoutines->EscapeDispatch;
}

ULONG CMMQS_StubReturnZero(ULONG_PTR, ULONG_PTR) { return 0; }
ULONG QS_StubReturnZero(ULONG_PTR) { return 0; }
ULONG QS_StubTrimReturnZero(ULONG_PTR) { return 0; }
void QS_StubNoOp(ULONG_PTR) {}
void QS_StubNoOp2(ULONG_PTR, ULONG_PTR) {}

ULONG CMMQS_EscapeNotSupported(CMM_CLIENT*, ULONG, ULONG, PVOID, ULONG, PVOID) {
  return CMM_ERR_NOT_SUPPORTED ^ CMMQS_ESCAPE_ENCODING;
}

}  // extern "C"
