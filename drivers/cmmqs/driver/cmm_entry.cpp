// Module entry: the image's two exports, the service table by numeric id, the interface version check,
// the driver's routines, and the small services that have no other home.
#include <array>
#include <type_traits>

#include "cmm_miniport.h"
#include "cmm_services.h"

// Turns numeric service ids into routine addresses and holds the module's one shared state record.
// A caller passes an id to CMMQS_GetProcAddress, which answers from a table generated out of the
// compile-time rows below; the copy routine's id is the exception and is read from g_CmmModule at
// the moment of the call. Static assertions stop the build when the ids have a gap or a listed
// routine no longer fits the pointer type it is called through. CMMQS_RegisterDriverRoutines
// stores the driver's routines in the same record, and CMM_ResetModuleValues clears them again, so
// a registration has to be repeated after a reset.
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

// Repeats the initializer of g_CmmModule field by field, so a starting value changed in one place
// must be changed in the other. The stores are separate: code running at the same time can see
// some fields reset and others not yet.
void CMM_ResetModuleValues() {
  g_CmmModule.pfnCopyMemory = &CMM_CopyMemory;
  g_CmmModule.ulRevision = CMM_REVISION_510;
  g_CmmModule.ulSurfaceHandleCapacity = CMM_INITIAL_SURFACE_HANDLES;
  g_CmmModule.pfnQueryClientCount = nullptr;
  g_CmmModule.pfnEscapeDispatch = nullptr;
  // Only the pointer is dropped; nothing it pointed to is released here.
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
  // The cast loses the signature, so whoever gets the address must cast it back to the right
  // pointer type before calling. The kCalledAs assertions below compare signatures while the types
  // are still known.
  static PVOID Address() { return reinterpret_cast<PVOID>(Fn); }
};

// The rows in id order. Id 91 has no row: it answers the module-wide copy routine of the moment.
template <typename... Rows>
struct ServiceRows {
  // Keeps the ids in the order the rows are written, which is the order Complete() walks them in.
  static constexpr std::array<ULONG, sizeof...(Rows)> kIds{Rows::kId...};
  // Every id from the first to the last, 91 apart, once and in order.
  static constexpr bool Complete() {
    ULONG expected = CMMQS_FIRST_SERVICE_ID;
    for (ULONG id : kIds) {
      // Steps over the id without a row before comparing. After row 90 the expected id is 91; it
      // is raised to 92 here, so the next row must be 92, and a row for 91 would fail.
      if (expected == CMMQS_ID_COPY_MEMORY_ROUTINE) ++expected;
      // A repeated, skipped or misplaced id differs from the expected one and ends the check at
      // once. The expected id moves on only after the comparison.
      if (id != expected++) return false;
    }
    // Catches rows left off the end: the loop alone would accept a list that stops early. The id
    // without a row is skipped only when another row follows it, so it cannot be the last id.
    return expected == CMMQS_LAST_SERVICE_ID + 1;
  }
  // One entry more than the last id, so that an id is its own index with no offset to subtract.
  static std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1> Table() {
    // Starts as all null pointers, so the entries that no row fills, 0 and the copy routine's id,
    // stay null.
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
// A new service at the end needs both its row and a higher CMMQS_LAST_SERVICE_ID; either change
// alone stops the build. Only the ids are checked, not whether a row names the intended routine.
static_assert(SERVICE_TABLE::Complete(), "every service id answers a routine");

// The display driver calls these services through the shapes of the shared header. A routine that also
// serves the escape family takes its records untyped, so the check compares the shapes with every pointer
// taken as untyped: the count of arguments, the result and the width of every value argument must agree.
template <class T>
struct ErasedArg {
  using type = T;
};
// Only the outermost pointer is erased, together with the constness of what it points to.
// CMM_CLIENT* and PVOID become the same type, while a ULONG passes through the general template
// unchanged and must match exactly.
template <class T>
struct ErasedArg<T*> {
  using type = const volatile void*;
};
// Declared without a body, so a type that is not a plain function pointer fails to compile instead
// of passing unexamined.
template <class F>
struct ErasedShape;
// Rebuilds the signature with the result and each argument erased in place. ULONG (*)(const
// CMMQS_VERSION*) becomes ULONG (*)(const volatile void*), so the number and order of the
// arguments still count.
template <class R, class... A>
struct ErasedShape<R (*)(A...)> {
  using type = typename ErasedArg<R>::type (*)(typename ErasedArg<A>::type...);
};
// Both sides go through the same erasure and must then be identical. Two pointer arguments that
// trade places still compare equal, so such a change has to be caught by reading the callers.
template <auto Routine, class Pfn>
constexpr bool kCalledAs = std::is_same_v<typename ErasedShape<decltype(Routine)>::type, typename ErasedShape<Pfn>::type>;
static_assert(kCalledAs<&CMMQS_Initialize, PFN_CMMQS_INITIALIZE> && kCalledAs<&CMMQS_Terminate, PFN_CMMQS_TERMINATE> &&
              kCalledAs<&CMMQS_CheckVersion, PFN_CMMQS_CHECK_VERSION> &&
              kCalledAs<&CMMQS_RegisterDriverRoutines, PFN_CMMQS_REGISTER_DRIVER_ROUTINES> &&
              kCalledAs<&CMMQS_Escape, PFN_CMMQS_ESCAPE>);
// Several services share one pointer type here, for example the three that take
// PFN_CMM_HEAD_CLIENT. Changing the signature of one means changing the others too, or giving it a
// type of its own.
static_assert(kCalledAs<&CMM_Open, PFN_CMM_OPEN> && kCalledAs<&CMM_Close, PFN_CMM_CLOSE> &&
              kCalledAs<&CMM_SetDisplayMode, PFN_CMM_SET_DISPLAY_MODE> &&
              kCalledAs<&CMM_ProgramDisplaySurface, PFN_CMM_PROGRAM_DISPLAY_SURFACE> &&
              kCalledAs<&CMM_SetDisplaySurface, PFN_CMM_SET_DISPLAY_SURFACE> &&
              kCalledAs<&CMM_SetPendingDisplaySurface, PFN_CMM_SET_DISPLAY_SURFACE> &&
              kCalledAs<&CMM_SetDisplayParameters, PFN_CMM_SET_DISPLAY_PARAMETERS> &&
              kCalledAs<&CMM_CheckSurfacesFit, PFN_CMM_CHECK_SURFACES_FIT> &&
              kCalledAs<&CMM_DestroyClient, PFN_CMM_HEAD_CLIENT> && kCalledAs<&CMM_DetachHeadClient, PFN_CMM_HEAD_CLIENT> &&
              kCalledAs<&CMM_SetHeadClient, PFN_CMM_HEAD_CLIENT> && kCalledAs<&CMM_RecordDisplaySize, PFN_CMM_RECORD_DISPLAY_SIZE>);
// The surface routines that the escape table passes to SizedAnswer or InputOnly must keep PVOID
// records, because those templates accept just that signature. The erased comparison lets the
// shared header's types name the records even so.
static_assert(kCalledAs<&CMM_AllocSurface, PFN_CMM_ALLOC_SURFACE> &&
              kCalledAs<&CMM_DescribeSurface, PFN_CMM_SURFACE_SERVICE> &&
              kCalledAs<&CMM_LockSurface, PFN_CMM_SURFACE_SERVICE> &&
              kCalledAs<&CMM_RestoreSurface, PFN_CMM_SURFACE_SERVICE> &&
              kCalledAs<&CMM_ReleaseSurfaceBlocks, PFN_CMM_FREE_SURFACE> &&
              kCalledAs<&CMM_FreeSurface, PFN_CMM_FREE_SURFACE> &&
              kCalledAs<&CMM_ReleaseSurfaceRegisters, PFN_CMM_TILING_SERVICE> &&
              kCalledAs<&CMM_SetSurfaceTiling, PFN_CMM_TILING_SERVICE> &&
              kCalledAs<&CMM_AllocMemory, PFN_CMM_ALLOC_MEMORY> && kCalledAs<&CMM_FreeMemory, PFN_CMM_FREE_MEMORY> &&
              kCalledAs<&CMM_QueryStatistics, PFN_CMM_QUERY_STATISTICS> &&
              kCalledAs<&CMM_MapVideoMemory, PFN_CMM_MAP_VIDEO_MEMORY> &&
              kCalledAs<&CMM_UnmapVideoMemory, PFN_CMM_UNMAP_VIDEO_MEMORY>);
static_assert(kCalledAs<&CMM_AllocSystemMemory, PFN_CMM_ALLOC_SYSTEM_MEMORY> &&
              kCalledAs<&CMM_FreeSystemMemory, PFN_CMM_FREE_SYSTEM_MEMORY> &&
              kCalledAs<&CMM_SetEngineDevice, PFN_CMM_SET_ENGINE_DEVICE> &&
              kCalledAs<&CMM_FreePreserveList, PFN_CMM_DEVICE_CLIENT> &&
              kCalledAs<&CMM_BuildPreserveList, PFN_CMM_DEVICE_CLIENT> &&
              kCalledAs<&CMM_EvictHeadSurfaces, PFN_CMM_EVICT_HEAD_SURFACES> &&
              kCalledAs<&CMM_TransferClient, PFN_CMM_TRANSFER_CLIENT> &&
              kCalledAs<&CMM_TestSurfaceRegisters, PFN_CMM_TEST_SURFACE_REGISTERS>);
static_assert(kCalledAs<&QS_StartDevice, PFN_QS_START_DEVICE> && kCalledAs<&QS_GetStatusBlock, PFN_QS_GET_STATUS_BLOCK> &&
              kCalledAs<&QS_ReconfigureBuffers, PFN_QS_RECONFIGURE_BUFFERS> &&
              kCalledAs<&QS_ReserveRing, PFN_QS_RESERVE_RING> && kCalledAs<&QS_ReserveRingRestore, PFN_QS_RESERVE_RING> &&
              kCalledAs<&QS_CommitRing, PFN_QS_COMMIT_RING> &&
              kCalledAs<&QS_DiscardRingReservation, PFN_QS_DISCARD_RING_RESERVATION> &&
              kCalledAs<&QS_WaitEngineIdle, PFN_QS_WAIT_ENGINE_IDLE> && kCalledAs<&QS_WaitBitsSet, PFN_QS_WAIT_BITS> &&
              kCalledAs<&QS_WaitBitsClear, PFN_QS_WAIT_BITS> &&
              kCalledAs<&QS_WaitDisplayStatus, PFN_QS_WAIT_DISPLAY_STATUS> &&
              kCalledAs<&QS_WaitScratch, PFN_QS_WAIT_SCRATCH> &&
              kCalledAs<&QS_RestoreEngineState, PFN_QS_RESTORE_ENGINE_STATE> &&
              kCalledAs<&QS_QuiesceEngine, PFN_QS_CLIENT_ONLY> && kCalledAs<&QS_InvalidateContexts, PFN_QS_CLIENT_ONLY> &&
              kCalledAs<&QS_ResetContextState, PFN_QS_CLIENT_ONLY> &&
              kCalledAs<&QS_EnableTsInterrupt, PFN_QS_CLIENT_FLAGS> &&
              kCalledAs<&QS_ClientStateControl, PFN_QS_CLIENT_FLAGS> &&
              kCalledAs<&QS_CheckDrmSupport, PFN_QS_CHECK_DRM_SUPPORT> &&
              kCalledAs<&QS_SetupWindow, PFN_QS_SETUP_WINDOW> &&
              kCalledAs<&QS_UpdateContextSwitch, PFN_QS_UPDATE_CONTEXT_SWITCH>);
// CMMQS_Escape reaches many of these routines through InPlace, which fixes their form as a client
// and one untyped record. QS_CreateContext takes a further argument and so has its own pointer
// type.
static_assert(kCalledAs<&QS_AllocCommandBuffer, PFN_QS_CLIENT_RECORD> &&
              kCalledAs<&QS_FreeCommandBuffer, PFN_QS_CLIENT_RECORD> && kCalledAs<&QS_QueryCaps, PFN_QS_CLIENT_RECORD> &&
              kCalledAs<&QS_AttachWindow, PFN_QS_CLIENT_RECORD> && kCalledAs<&QS_SubmitBuffer, PFN_QS_CLIENT_RECORD> &&
              kCalledAs<&QS_QueueControl, PFN_QS_CLIENT_RECORD> &&
              kCalledAs<&QS_RefreshWriteBack, PFN_QS_CLIENT_RECORD> && kCalledAs<&QS_Flush, PFN_QS_CLIENT> &&
              kCalledAs<&QS_DestroyContext, PFN_QS_CLIENT_CONTEXT> &&
              kCalledAs<&QS_DetachWindow, PFN_QS_CLIENT_CONTEXT> &&
              kCalledAs<&QS_CreateContext, PFN_QS_CREATE_CONTEXT> &&
              kCalledAs<&QS_WaitTimeStamp, PFN_QS_WAIT_TIME_STAMP> &&
              kCalledAs<&QS_WaitAnyTimeStamp, PFN_QS_WAIT_TIME_STAMPS> &&
              kCalledAs<&QS_WaitTimeStampEx, PFN_QS_WAIT_TIME_STAMPS> &&
              kCalledAs<&QS_QueryContextStamp, PFN_QS_QUERY_CONTEXT_STAMP> &&
              kCalledAs<&QS_StubReturnZero, PFN_QS_ONE_ARGUMENT> &&
              kCalledAs<&QS_SecondRingControl, PFN_QS_SECOND_RING_CONTROL> &&
              kCalledAs<&QS_AcquireEngine, PFN_QS_ACQUIRE_ENGINE>);

// Index = service id; entry 0 is never handed out.
const std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1>& ServiceTable() {
  // Built on the first call and kept from then on; should several threads arrive together, the
  // language lets one build it while the others wait. It cannot be a constexpr object, because
  // Address() uses reinterpret_cast, which constant expressions do not allow.
  static const std::array<PVOID, CMMQS_LAST_SERVICE_ID + 1> table = SERVICE_TABLE::Table();
  return table;
}

}  // namespace

extern "C" {

// Needs no set-up work: g_CmmModule has its initializer and the service table is built at the
// first lookup. The nonzero answer lets the load go on.
BOOL DllMain(PVOID, ULONG, PVOID) { return 1; }

// Answers null for an id outside the range, so a caller must test the result before calling it. A
// reserved id inside the range answers a stub, not null.
PVOID CMMQS_GetProcAddress(ULONG ulServiceId) {
  // Keeps the index inside the table. The id is unsigned, so a negative number passed by mistake
  // arrives as a very large one and fails the upper bound.
  if (ulServiceId < CMMQS_FIRST_SERVICE_ID || ulServiceId > CMMQS_LAST_SERVICE_ID) return nullptr;
  // Must come before the table lookup, where this id's entry is null. The caller gets the routine
  // set at this moment; an address it keeps does not follow later changes of pfnCopyMemory.
  if (ulServiceId == CMMQS_ID_COPY_MEMORY_ROUTINE) return reinterpret_cast<PVOID>(g_CmmModule.pfnCopyMemory.load());
  return ServiceTable()[ulServiceId];
}

// Reports success without touching any state; in particular it does not restore the starting
// values.
ULONG CMMQS_Initialize() { return 1; }

// Leaves g_CmmModule as it is, registered routines included; CMM_ResetModuleValues is what clears
// them.
void CMMQS_Terminate() {}

// Answers 1 only when the record is present and large enough, its major version matches and its
// accept flag is set; every other case answers 0.
ULONG CMMQS_CheckVersion(const CMMQS_VERSION* pVersion) {
  if (!pVersion) return 0;
  // The size is tested first, so the later fields are read only from a record that claims to hold
  // them. A larger record passes, while the major version must be equal, not just high enough.
  if (pVersion->ulSize < sizeof(CMMQS_VERSION) || pVersion->ulMajor != CMMQS_INTERFACE_MAJOR) return 0;
  // Turns the masked bit into exactly 1, whatever bit position the flag has.
  return (pVersion->flFlags & CMMQS_VERSION_FLAG_ACCEPT) ? 1 : 0;
}

// A null record leaves the earlier registration in place. A null member inside a record is stored
// as it is and so removes that routine; both pointers also start out null, so code that calls them
// must expect that.
void CMMQS_RegisterDriverRoutines(const CMMQS_DRIVER_ROUTINES* pRoutines) {
  if (!pRoutines) return;
  g_CmmModule.pfnQueryClientCount = pRoutines->QueryClientCount;
  g_CmmModule.pfnEscapeDispatch = pRoutines->EscapeDispatch;
}

// Stands behind several reserved ids, so that the id sequence stays complete and a lookup there
// still yields something callable.
ULONG CMMQS_StubReturnZero(ULONG_PTR, ULONG_PTR) { return 0; }
// Takes one argument where the stub above takes two; the assertion against PFN_QS_ONE_ARGUMENT
// holds it to that form.
ULONG QS_StubReturnZero(ULONG_PTR) { return 0; }
// Gives no result, so a caller must not read one from it or from the two-argument form below.
void QS_StubNoOp(ULONG_PTR) {}
void QS_StubNoOp2(ULONG_PTR, ULONG_PTR) {}

// Has the same six parameters as CMMQS_Escape and encodes its answer the same way. Applying the
// exclusive-or with CMMQS_ESCAPE_ENCODING a second time gives back the plain error code, so a
// caller can decode both services alike.
ULONG CMMQS_EscapeNotSupported(CMM_CLIENT*, ULONG, ULONG, PVOID, ULONG, PVOID) {
  return CMM_ERR_NOT_SUPPORTED ^ CMMQS_ESCAPE_ENCODING;
}

}  // extern "C"
