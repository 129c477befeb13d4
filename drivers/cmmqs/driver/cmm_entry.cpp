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

// One row of the service table: an id and its routine.
template <ULONG Id, auto Fn>
struct Service {
  static constexpr ULONG kId = Id;
  static PVOID Address() { return reinterpret_cast<PVOID>(Fn); }
};

// The rows in id order. Id 91 has no row: it answers the module-wide copy routine of the moment.
template <typename... Rows>
struct ServiceRows {
  static constexpr std::array<ULONG, sizeof...(Rows)> kIds{Rows::kId...};
  // Every id from the first to the last, 91 apart, once and in order.
  static constexpr bool Complete() {
    ULONG expected = CMMQS_FIRST_SERVICE_ID;
    for (ULONG id : kIds) {
      if (expected == CMMQS_ID_COPY_MEMORY_ROUTINE) ++expected;
      if (id != expected++) return false;
    }
    return expected == CMMQS_LAST_SERVICE_ID + 1;
  }
  static std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1> Table() {
    std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1> t{};
    ((t[Rows::kId] = Rows::Address()), ...);
    return t;
  }
};

using SERVICE_TABLE = ServiceRows<
    Service<CMMQS_ID_INITIALIZE, &CMMQS_Initialize>,
    Service<CMMQS_ID_TERMINATE, &CMMQS_Terminate>,
    Service<CMMQS_ID_CHECK_VERSION, &CMMQS_CheckVersion>,
    Service<CMMQS_ID_CMM_DESCRIBE_SURFACE, &CMM_DescribeSurface>,
    Service<CMMQS_ID_CMM_ALLOC_SURFACE, &CMM_AllocSurface>,
    Service<CMMQS_ID_CMM_ALLOC_HW_SLOTS, &CMM_AllocHwSlots>,
    Service<CMMQS_ID_CMM_DIAGNOSTICS, &CMM_Diagnostics>,
    Service<CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS, &CMM_ReleaseSurfaceRegisters>,
    Service<CMMQS_ID_CMM_RELEASE_SURFACE_BLOCKS, &CMM_ReleaseSurfaceBlocks>,
    Service<CMMQS_ID_CMM_FREE_SURFACE, &CMM_FreeSurface>,
    Service<CMMQS_ID_CMM_QUERY_STATISTICS, &CMM_QueryStatistics>,
    Service<CMMQS_ID_CMM_QUERY_POOL_USAGE, &CMM_QueryPoolUsage>,
    Service<CMMQS_ID_RESERVED_13, &CMMQS_StubReturnZero>,
    Service<CMMQS_ID_RESERVED_14, &QS_StubReturnZero>,
    Service<CMMQS_ID_QS_RESTORE_ENGINE_STATE, &QS_RestoreEngineState>,
    Service<CMMQS_ID_QS_RECONFIGURE_BUFFERS, &QS_ReconfigureBuffers>,
    Service<CMMQS_ID_REGISTER_DRIVER_ROUTINES, &CMMQS_RegisterDriverRoutines>,
    Service<CMMQS_ID_CMM_LOCK_SURFACE, &CMM_LockSurface>,
    Service<CMMQS_ID_CMM_RESTORE_SURFACE, &CMM_RestoreSurface>,
    Service<CMMQS_ID_CMM_ALLOC_MEMORY, &CMM_AllocMemory>,
    Service<CMMQS_ID_CMM_FREE_HW_SLOTS, &CMM_FreeHwSlots>,
    Service<CMMQS_ID_CMM_SET_SURFACE_TILING, &CMM_SetSurfaceTiling>,
    Service<CMMQS_ID_CMM_FREE_MEMORY, &CMM_FreeMemory>,
    Service<CMMQS_ID_CMM_OPEN, &CMM_Open>,
    Service<CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY, &CMM_AllocSystemMemory>,
    Service<CMMQS_ID_CMM_SET_ENGINE_DEVICE, &CMM_SetEngineDevice>,
    Service<CMMQS_ID_QS_SETUP_WINDOW, &QS_SetupWindow>,
    Service<CMMQS_ID_CMM_DESTROY_CLIENT, &CMM_DestroyClient>,
    Service<CMMQS_ID_CMM_DETACH_HEAD_CLIENT, &CMM_DetachHeadClient>,
    Service<CMMQS_ID_CMM_SET_HEAD_CLIENT, &CMM_SetHeadClient>,
    Service<CMMQS_ID_CMM_CLOSE, &CMM_Close>,
    Service<CMMQS_ID_CMM_EVICT_HEAD_SURFACES, &CMM_EvictHeadSurfaces>,
    Service<CMMQS_ID_CMM_FREE_SYSTEM_MEMORY, &CMM_FreeSystemMemory>,
    Service<CMMQS_ID_CMM_SET_DISPLAY_MODE, &CMM_SetDisplayMode>,
    Service<CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE, &CMM_ProgramDisplaySurface>,
    Service<CMMQS_ID_CMM_TRANSFER_CLIENT, &CMM_TransferClient>,
    Service<CMMQS_ID_CMM_FREE_PRESERVE_LIST, &CMM_FreePreserveList>,
    Service<CMMQS_ID_CMM_BUILD_PRESERVE_LIST, &CMM_BuildPreserveList>,
    Service<CMMQS_ID_CMM_SET_DISPLAY_SURFACE, &CMM_SetDisplaySurface>,
    Service<CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE, &CMM_SetPendingDisplaySurface>,
    Service<CMMQS_ID_CMM_SET_DISPLAY_PARAMETERS, &CMM_SetDisplayParameters>,
    Service<CMMQS_ID_CMM_MAP_VIDEO_MEMORY, &CMM_MapVideoMemory>,
    Service<CMMQS_ID_CMM_UNMAP_VIDEO_MEMORY, &CMM_UnmapVideoMemory>,
    Service<CMMQS_ID_CMM_CHECK_SURFACES_FIT, &CMM_CheckSurfacesFit>,
    Service<CMMQS_ID_CMM_TEST_SURFACE_REGISTERS, &CMM_TestSurfaceRegisters>,
    Service<CMMQS_ID_QS_QUIESCE_ENGINE, &QS_QuiesceEngine>,
    Service<CMMQS_ID_QS_ACQUIRE_ENGINE, &QS_AcquireEngine>,
    Service<CMMQS_ID_RESERVED_48, &CMMQS_StubReturnZero>,
    Service<CMMQS_ID_RESERVED_49, &QS_StubNoOp2>,
    Service<CMMQS_ID_RESERVED_50, &CMMQS_StubReturnZero>,
    Service<CMMQS_ID_RESERVED_51, &QS_StubReturnZero>,
    Service<CMMQS_ID_QS_ENABLE_TS_INTERRUPT, &QS_EnableTsInterrupt>,
    Service<CMMQS_ID_QS_GET_STATUS_BLOCK, &QS_GetStatusBlock>,
    Service<CMMQS_ID_QS_START_DEVICE, &QS_StartDevice>,
    Service<CMMQS_ID_QS_INVALIDATE_CONTEXTS, &QS_InvalidateContexts>,
    Service<CMMQS_ID_QS_RESERVE_RING, &QS_ReserveRing>,
    Service<CMMQS_ID_QS_RESERVE_RING_RESTORE, &QS_ReserveRingRestore>,
    Service<CMMQS_ID_QS_WAIT_ENGINE_IDLE, &QS_WaitEngineIdle>,
    Service<CMMQS_ID_QS_DISCARD_RING_RESERVATION, &QS_DiscardRingReservation>,
    Service<CMMQS_ID_QS_COMMIT_RING, &QS_CommitRing>,
    Service<CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH, &QS_UpdateContextSwitch>,
    Service<CMMQS_ID_QS_CHECK_DRM_SUPPORT, &QS_CheckDrmSupport>,
    Service<CMMQS_ID_QS_CLIENT_STATE_CONTROL, &QS_ClientStateControl>,
    Service<CMMQS_ID_QS_WAIT_BITS_SET, &QS_WaitBitsSet>,
    Service<CMMQS_ID_QS_WAIT_BITS_CLEAR, &QS_WaitBitsClear>,
    Service<CMMQS_ID_QS_WAIT_DISPLAY_STATUS, &QS_WaitDisplayStatus>,
    Service<CMMQS_ID_QS_WAIT_SCRATCH, &QS_WaitScratch>,
    Service<CMMQS_ID_ESCAPE, &CMMQS_Escape>,
    Service<CMMQS_ID_RESERVED_69, &CMMQS_EscapeNotSupported>,
    Service<CMMQS_ID_QS_ALLOC_COMMAND_BUFFER, &QS_AllocCommandBuffer>,
    Service<CMMQS_ID_QS_QUEUE_CONTROL, &QS_QueueControl>,
    Service<CMMQS_ID_RESERVED_72, &QS_StubReturnZero>,
    Service<CMMQS_ID_QS_FREE_COMMAND_BUFFER, &QS_FreeCommandBuffer>,
    Service<CMMQS_ID_QS_REFRESH_WRITE_BACK, &QS_RefreshWriteBack>,
    Service<CMMQS_ID_QS_SECOND_RING_CONTROL, &QS_SecondRingControl>,
    Service<CMMQS_ID_QS_QUERY_CAPS, &QS_QueryCaps>,
    Service<CMMQS_ID_QS_CREATE_CONTEXT, &QS_CreateContext>,
    Service<CMMQS_ID_QS_ATTACH_WINDOW, &QS_AttachWindow>,
    Service<CMMQS_ID_QS_SUBMIT_BUFFER, &QS_SubmitBuffer>,
    Service<CMMQS_ID_QS_FLUSH, &QS_Flush>,
    Service<CMMQS_ID_QS_WAIT_TIME_STAMP, &QS_WaitTimeStamp>,
    Service<CMMQS_ID_QS_WAIT_TIME_STAMP_EX, &QS_WaitTimeStampEx>,
    Service<CMMQS_ID_QS_WAIT_ANY_TIME_STAMP, &QS_WaitAnyTimeStamp>,
    Service<CMMQS_ID_QS_DESTROY_CONTEXT, &QS_DestroyContext>,
    Service<CMMQS_ID_QS_DETACH_WINDOW, &QS_DetachWindow>,
    Service<CMMQS_ID_QS_QUERY_CONTEXT_STAMP, &QS_QueryContextStamp>,
    Service<CMMQS_ID_RESERVED_87, &QS_StubReturnZero>,
    Service<CMMQS_ID_RESERVED_88, &QS_StubNoOp>,
    Service<CMMQS_ID_RESERVED_89, &QS_StubNoOp>,
    Service<CMMQS_ID_RESERVED_90, &QS_StubNoOp>,
    Service<CMMQS_ID_CMM_RECORD_DISPLAY_SIZE, &CMM_RecordDisplaySize>,
    Service<CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE, &CMM_CreateExternalSurface>,
    Service<CMMQS_ID_CMM_DESTROY_EXTERNAL_SURFACE, &CMM_DestroyExternalSurface>,
    Service<CMMQS_ID_CMM_SYNC_EXTERNAL_SURFACE, &CMM_SyncExternalSurface>,
    Service<CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE, &CMM_FindExternalSurface>,
    Service<CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE_2, &CMM_FindExternalSurface>,
    Service<CMMQS_ID_RESERVED_98, &CMMQS_StubReturnZero>,
    Service<CMMQS_ID_CMM_DESCRIBE_EXTERNAL_SURFACE, &CMM_DescribeExternalSurface>,
    Service<CMMQS_ID_QS_RESET_CONTEXT_STATE, &QS_ResetContextState>>;
static_assert(SERVICE_TABLE::Complete(), "every service id answers a routine");

// Index = service id; entry 0 is never handed out.
const std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1>& ServiceTable() {
  static const std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1> table = SERVICE_TABLE::Table();
  return table;
}

}  // namespace

extern "C" {

BOOL DllMain(PVOID, ULONG, PVOID) { return 1; }

PVOID CMMQS_GetProcAddress(ULONG ulServiceId) {
  if (ulServiceId < CMMQS_FIRST_SERVICE_ID || ulServiceId > CMMQS_LAST_SERVICE_ID) return nullptr;
  if (ulServiceId == CMMQS_ID_COPY_MEMORY_ROUTINE) return reinterpret_cast<PVOID>(g_CmmModule.pfnCopyMemory.load());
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
void QS_StubNoOp(ULONG_PTR) {}
void QS_StubNoOp2(ULONG_PTR, ULONG_PTR) {}

ULONG CMMQS_EscapeNotSupported(CMM_CLIENT*, ULONG, ULONG, PVOID, ULONG, PVOID) {
  return CMM_ERR_NOT_SUPPORTED ^ CMMQS_ESCAPE_ENCODING;
}

}  // extern "C"
