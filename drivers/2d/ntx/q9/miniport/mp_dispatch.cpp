// The start-I/O dispatcher and its own requests: the code table, the redirection to an array's target
// adapter, the device-information handshake, the adapter comparison and the display-layer pass-through.
#include "mp_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "code_tables.h"
#include "mp_diagnostics.h"
#include "mp_interrupts.h"
#include "mp_sync.h"
#include "mp_gart.h"
#include "mp_display.h"
#include "mp_hardware_info.h"
#include "mp_library_requests.h"

namespace {

// Both ends belong to the group. pMPSelectRequestExtension uses this test to leave these requests
// with the adapter they were sent to. Otherwise the requests that read or change an adapter's
// target would themselves be sent on to that target.
bool InArrayGroup(ULONG code) { return code >= IOCTL_MP_ARRAY_GROUP_FIRST && code <= IOCTL_MP_ARRAY_GROUP_LAST; }

// Copies a name field of a request into a terminated string; the field need not be terminated.
template <std::size_t N, std::size_t M>
void TerminatedName(const CHAR (&field)[N], CHAR (&out)[M]) {
  // The strict comparison reserves the byte at out[N]: a field of 32 characters needs an output of
  // at least 33.
  static_assert(M > N);
  // All N bytes are copied, including whatever follows a terminator inside the field. A shorter
  // name therefore ends at its own terminator, and the one added at out[N] matters only when the
  // field is filled to its last byte.
  std::memcpy(out, field, N);
  out[N] = 0;
}

// Takes two row indices of the adapter table and checks neither, so the caller must rule out
// MP_NO_ROW first. The device function is not compared: two functions at the same bus and device
// number count as one chip, and so does a row compared with itself.
bool DispatchSameChip(ULONG a, ULONG b) {
  const MP_ADAPTER_ENTRY& x = g_MPDriver.aAdapters[a];
  const MP_ADAPTER_ENTRY& y = g_MPDriver.aAdapters[b];
  return x.lBus == y.lBus && x.ucDevice == y.ucDevice;
}

}  // namespace

extern "C" {

// Every code the miniport answers, in code order, with the part that answers it.
constexpr MP_DISPATCH_ROW g_MPDispatchTable[] = {
    {IOCTL_VIDEO_HANDLE_VIDEOPARAMETERS, ulMPIoctlVideoHandleVideoParameters, MP_OWNER_MODES},
    {IOCTL_VIDEO_QUERY_AVAIL_MODES, ulMPIoctlVideoQueryAvailModes, MP_OWNER_MODES},
    {IOCTL_VIDEO_QUERY_NUM_AVAIL_MODES, ulMPIoctlVideoQueryNumAvailModes, MP_OWNER_MODES},
    {IOCTL_VIDEO_QUERY_CURRENT_MODE, ulMPIoctlVideoQueryCurrentMode, MP_OWNER_MODES},
    {IOCTL_VIDEO_SET_CURRENT_MODE, ulMPIoctlVideoSetCurrentMode, MP_OWNER_MODES},
    {IOCTL_VIDEO_RESET_DEVICE, ulMPIoctlVideoResetDevice, MP_OWNER_MODES},
    {IOCTL_VIDEO_SET_PALETTE_REGISTERS, ulMPIoctlSetPaletteRegisters, MP_OWNER_DISPATCH},
    {IOCTL_VIDEO_SET_COLOR_REGISTERS, ulMPIoctlVideoSetColorRegisters, MP_OWNER_MODES},
    {IOCTL_VIDEO_MAP_VIDEO_MEMORY, ulMPIoctlMapVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_UNMAP_VIDEO_MEMORY, ulMPIoctlUnmapVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, ulMPIoctlQueryPublicAccessRanges, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES, ulMPIoctlFreePublicAccessRanges, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_SET_POWER_MANAGEMENT, ulMPIoctlVideoSetPowerManagement, MP_OWNER_POWER_CHILDREN},
    {IOCTL_VIDEO_GET_POWER_MANAGEMENT, ulMPIoctlVideoGetPowerManagement, MP_OWNER_POWER_CHILDREN},
    {IOCTL_VIDEO_SHARE_VIDEO_MEMORY, ulMPIoctlShareVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY, ulMPIoctlUnshareVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_VIDEO_GET_CHILD_STATE, ulMPIoctlVideoGetChildState, MP_OWNER_POWER_CHILDREN},
    {IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, ulMPIoctlVideoValidateChildStateConfiguration, MP_OWNER_POWER_CHILDREN},
    {IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, ulMPIoctlVideoSetChildStateConfiguration, MP_OWNER_POWER_CHILDREN},
    {IOCTL_VIDEO_SWITCH_DUALVIEW, ulMPIoctlVideoSwitchDualView, MP_OWNER_POWER_CHILDREN},

    {IOCTL_MP_GET_DEVICE_INFO, ulMPIoctlGetDeviceInfo, MP_OWNER_DISPATCH},
    {IOCTL_MP_GET_FEATURE_FLAGS, ulMPIoctlGetFeatureFlags, MP_OWNER_OPTIONS},
    {IOCTL_MP_REGISTER_EVENT, ulMPIoctlRegisterEvent, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_SET_CLIENT_EVENT, ulMPIoctlSetClientEvent, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_SET_GAMMA_RAMP, ulMPIoctlSetGammaRamp, MP_OWNER_MODES},
    {IOCTL_MP_RESET_DISPLAY_STATE, ulMPIoctlResetDisplayState, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_AGP_APERTURE, ulMPIoctlQueryAgpAperture, MP_OWNER_MEMORY},
    {IOCTL_MP_COMPARE_ADAPTERS, ulMPIoctlCompareAdapters, MP_OWNER_DISPATCH},
    {IOCTL_MP_CALL_VIDEO_BIOS, ulMPIoctlCallVideoBios, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_DAL_REQUEST, ulMPIoctlDalRequest, MP_OWNER_DISPATCH},
    {IOCTL_MP_QUERY_CONTROLLER_TIMING, ulMPIoctlQueryControllerTiming, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_MODE_LIST, ulMPIoctlQueryModeList, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_MODE_COUNT, ulMPIoctlQueryModeCount, MP_OWNER_MODES},
    {IOCTL_MP_SET_DISPLAY_MODE, ulMPIoctlSetDisplayMode, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_VIEW_MODE, ulMPIoctlQueryViewMode, MP_OWNER_MODES},
    {IOCTL_MP_SET_VIEW_MODE, ulMPIoctlSetViewMode, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_VIEW_FLAGS, ulMPIoctlQueryViewFlags, MP_OWNER_MODES},
    {IOCTL_MP_SET_GAME_GAMMA, ulMPIoctlSetGameGamma, MP_OWNER_MODES},
    {IOCTL_MP_ALLOC_OVERLAY, ulMPIoctlAllocOverlay, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_FREE_OVERLAY, ulMPIoctlFreeOverlay, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_QUERY_OVERLAY, ulMPIoctlQueryOverlay, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_REFRESH_VIEW_DISPLAYS, ulMPIoctlRefreshViewDisplays, MP_OWNER_MODES},
    {IOCTL_MP_SET_VIEW_STATE, ulMPIoctlSetViewState, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_CHANGE_TIMING, ulMPIoctlChangeTiming, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_MM_REQUEST, ulMPIoctlMmRequest, MP_OWNER_MULTIMEDIA},
    {IOCTL_MP_QUERY_DISPLAY_EDID_INFO, ulMPIoctlQueryDisplayEdidInfo, MP_OWNER_MODES},
    {IOCTL_MP_REENUMERATE_CHILDREN, ulMPIoctlReenumerateChildren, MP_OWNER_POWER_CHILDREN},
    {IOCTL_MP_QUERY_DISPLAY_CONFIG, ulMPIoctlQueryDisplayConfig, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_START_FLIP_TIMER, ulMPIoctlStartFlipTimer, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_CANCEL_FLIP_TIMER, ulMPIoctlCancelFlipTimer, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_CREATE_WORKER_THREAD, ulMPIoctlCreateWorkerThread, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_WAIT_WORKER_THREAD, ulMPIoctlWaitWorkerThread, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_QUERY_UNSUPPORTED_ROTATION_MODES, ulMPIoctlQueryUnsupportedRotationModes, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_ROTATION_MODES, ulMPIoctlQueryRotationModes, MP_OWNER_MODES},
    {IOCTL_MP_SET_ROTATION_STATE, ulMPIoctlSetRotationState, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_FLIP_STATUS, ulMPIoctlQueryFlipStatus, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_WRITE_REGISTRY_VALUE, ulMPIoctlWriteRegistryValue, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_SET_TRACK_ROTATION, ulMPIoctlSetTrackRotation, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_ROTATION_ANGLE, ulMPIoctlQueryRotationAngle, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_TRACK_ROTATION, ulMPIoctlQueryTrackRotation, MP_OWNER_MODES},
    {IOCTL_MP_REGISTER_INTERRUPT_CLIENT, ulMPIoctlRegisterInterruptClient, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT, ulMPIoctlUnregisterInterruptClient, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_GET_MESSAGE, ulMPIoctlGetMessage, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_QUERY_THEATER_MODE, ulMPIoctlQueryTheaterMode, MP_OWNER_MODES},
    {IOCTL_MP_SET_THEATER_MODE, ulMPIoctlSetTheaterMode, MP_OWNER_MODES},
    {IOCTL_MP_SET_CLOCK_GATING, ulMPIoctlSetClockGating, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_READ_REGISTRY_VALUE, ulMPIoctlReadRegistryValue, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_SET_ROTATION_ANGLE, ulMPIoctlSetRotationAngle, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_BUS_CAPS_REQUEST, ulMPIoctlQueryBusCapsRequest, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_SET_BUS_CAPS, ulMPIoctlSetBusCaps, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_REFERENCE_OBJECT, ulMPIoctlReferenceObject, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_DEREFERENCE_OBJECT, ulMPIoctlDereferenceObject, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_SET_EVENT, ulMPIoctlSetEvent, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_POST_MESSAGE, ulMPIoctlPostMessage, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_ALLOC_POOL, ulMPIoctlAllocPool, MP_OWNER_KERNEL},
    {IOCTL_MP_FREE_POOL, ulMPIoctlFreePool, MP_OWNER_KERNEL},
    {IOCTL_MP_QUERY_MM_INFO, ulMPIoctlQueryMmInfo, MP_OWNER_MULTIMEDIA},
    {IOCTL_MP_SET_MM_SETTINGS, ulMPIoctlSetMmSettings, MP_OWNER_MULTIMEDIA},
    {IOCTL_MP_CAIL_REQUEST, ulMPIoctlCailRequest, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_CAIL_I2C_TRANSFER, ulMPIoctlCailI2cTransfer, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_NOTIFY_DISPLAY_OBJECTS, ulMPIoctlNotifyDisplayObjects, MP_OWNER_MODES},
    {IOCTL_MP_QUERY_PCIGART_INFO, ulMPIoctlQueryPciGartInfo, MP_OWNER_GART},
    {IOCTL_MP_SETUP_PCIGART, ulMPIoctlSetupPciGart, MP_OWNER_GART},
    {IOCTL_MP_LOCK_USER_PAGES, ulMPIoctlLockUserPages, MP_OWNER_KERNEL},
    {IOCTL_MP_UNLOCK_USER_PAGES, ulMPIoctlUnlockUserPages, MP_OWNER_KERNEL},
    {IOCTL_MP_FETCH_BLACK_BOX, ulMPIoctlFetchBlackBox, MP_OWNER_BLACK_BOX},
    {IOCTL_MP_WRITE_3D_DEFAULTS, ulMPIoctlWrite3dDefaults, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, ulMPIoctlSetNorthBridgeOptions, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_QUERY_CAPABILITY_STRINGS, ulMPIoctlQueryCapabilityStrings, MP_OWNER_LIBRARY_REQUESTS},

    {IOCTL_MP_GET_TARGET_ADAPTER, ulMPIoctlGetTargetAdapter, MP_OWNER_ARRAY},
    {IOCTL_MP_SET_TARGET_ADAPTER, ulMPIoctlSetTargetAdapter, MP_OWNER_ARRAY},
    {IOCTL_MP_GET_ARRAY_CONFIG, ulMPIoctlGetArrayConfig, MP_OWNER_ARRAY},
    {IOCTL_MP_SET_ARRAY_CONFIG, ulMPIoctlSetArrayConfig, MP_OWNER_ARRAY},
    {IOCTL_MP_QUERY_ARRAY_CONFIG, ulMPIoctlQueryArrayConfig, MP_OWNER_ARRAY},
    {IOCTL_MP_SET_REDIRECT_FLAG, ulMPIoctlSetRedirectFlag, MP_OWNER_ARRAY},

    {IOCTL_MP_AGP_COMMIT, ulMPIoctlAgpCommit, MP_OWNER_MEMORY},
    {IOCTL_MP_AGP_FREE, ulMPIoctlAgpFree, MP_OWNER_MEMORY},
    {IOCTL_MP_RESERVED_FA6, ulMPIoctlReserved, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_RESERVED_FA7, ulMPIoctlReserved, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_RESERVED_FA8, ulMPIoctlReserved, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_MAP_KERNEL_BUFFER, ulMPIoctlMapKernelBuffer, MP_OWNER_KERNEL},
    {IOCTL_MP_UNMAP_KERNEL_BUFFER, ulMPIoctlUnmapKernelBuffer, MP_OWNER_KERNEL},
    {IOCTL_MP_LOCK_USER_BUFFER, ulMPIoctlLockUserBuffer, MP_OWNER_KERNEL},
    {IOCTL_MP_UNLOCK_USER_BUFFER, ulMPIoctlUnlockUserBuffer, MP_OWNER_KERNEL},
    {IOCTL_MP_AGP_MAP_TO_PROCESS, ulMPIoctlAgpMapToProcess, MP_OWNER_MEMORY},
    {IOCTL_MP_AGP_UNMAP_FROM_PROCESS, ulMPIoctlAgpUnmapFromProcess, MP_OWNER_MEMORY},
    {IOCTL_MP_GET_PROCESS_ID, ulMPIoctlGetProcessId, MP_OWNER_KERNEL},
    {IOCTL_MP_MAP_POOL_TO_PROCESS, ulMPIoctlMapPoolToProcess, MP_OWNER_KERNEL},
    {IOCTL_MP_GET_SYNC_BLOCK, ulMPIoctlGetSyncBlock, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_REFRESH_HOST_PATH, ulMPIoctlRefreshHostPath, MP_OWNER_MEMORY},
    {IOCTL_MP_CHECK_BUFFER_LIST, ulMPIoctlCheckBufferList, MP_OWNER_KERNEL},
    {IOCTL_MP_ALLOC_MEMORY, ulMPIoctlAllocMemory, MP_OWNER_MEMORY},
    {IOCTL_MP_FREE_MEMORY, ulMPIoctlFreeMemory, MP_OWNER_MEMORY},
    {IOCTL_MP_QUERY_SHARED_VALUES, ulMPIoctlQuerySharedValues, MP_OWNER_MEMORY},
    {IOCTL_MP_ACCESS_REGISTERS, ulMPIoctlAccessRegisters, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_ALLOC_VIDEO_MEMORY, ulMPIoctlAllocVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_MP_FREE_VIDEO_MEMORY, ulMPIoctlFreeVideoMemory, MP_OWNER_MEMORY},
    {IOCTL_MP_LOCK_GART_MEMORY, ulMPIoctlLockGartMemory, MP_OWNER_GART},
    {IOCTL_MP_UNLOCK_GART_MEMORY, ulMPIoctlUnlockGartMemory, MP_OWNER_GART},
    {IOCTL_MP_QUERY_MEMORY_POOLS, ulMPIoctlQueryMemoryPools, MP_OWNER_MEMORY},
    {IOCTL_MP_RECOVERY_LOG, ulMPIoctlRecoveryLog, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_SOFT_RESET, ulMPIoctlSoftReset, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_READ_OPTION, ulMPIoctlReadOption, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_REGISTER_TIMESTAMP_WAIT, ulMPIoctlRegisterTimestampWait, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_ADJUST_CLOCKS, ulMPIoctlAdjustClocks, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_QUERY_CLOCK_INFO, ulMPIoctlQueryClockInfo, MP_OWNER_LIBRARY_REQUESTS},
    {IOCTL_MP_MAP_REGISTERS_USER, ulMPIoctlMapRegistersUser, MP_OWNER_KERNEL},
    {IOCTL_MP_PROBE, ulMPIoctlProbe, MP_OWNER_KERNEL},
    {IOCTL_MP_REFERENCE_OBJECT2, ulMPIoctlReferenceObject, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_DEREFERENCE_OBJECT2, ulMPIoctlDereferenceObject, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_WAIT_OBJECT, ulMPIoctlWaitObject, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_SET_EVENT2, ulMPIoctlSetEvent, MP_OWNER_SYNC_MESSAGES},
    {IOCTL_MP_PCIGART_MAP, ulMPIoctlPciGartMap, MP_OWNER_GART},
    {IOCTL_MP_LOCK_PAGEABLE_DATA, ulMPIoctlLockPageableData, MP_OWNER_KERNEL},
    {IOCTL_MP_ENGINE_RECOVERY, ulMPIoctlEngineRecovery, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_POST_RECOVERY_DONE, ulMPIoctlPostRecoveryDone, MP_OWNER_REGISTERS_RECOVERY},
    {IOCTL_MP_ALLOC_NONPAGED_BLOCK, ulMPIoctlAllocNonpagedBlock, MP_OWNER_MEMORY},
    {IOCTL_MP_FREE_NONPAGED_BLOCK, ulMPIoctlFreeNonpagedBlock, MP_OWNER_MEMORY},
    {IOCTL_MP_QUERY_MEMORY_LAYOUT, ulMPIoctlQueryMemoryLayout, MP_OWNER_MEMORY},
    {IOCTL_MP_QUERY_RESERVED_REGIONS, ulMPIoctlQueryReservedRegions, MP_OWNER_MEMORY},
    {IOCTL_MP_RESTORE_AGP_APERTURE, ulMPIoctlRestoreAgpAperture, MP_OWNER_MEMORY},
    {IOCTL_MP_GET_CURRENT_PROCESS, ulMPIoctlGetCurrentProcess, MP_OWNER_KERNEL},
    {IOCTL_MP_MAP_PAGE_TO_PROCESS, ulMPIoctlMapPageToProcess, MP_OWNER_KERNEL},
    {IOCTL_MP_MOVE_MEMORY, ulMPIoctlMoveMemory, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_ZERO_MEMORY, ulMPIoctlZeroMemory, MP_OWNER_INTERRUPTS},
    {IOCTL_MP_STORE_CLIENT_BLOCK, ulMPIoctlStoreClientBlock, MP_OWNER_BLACK_BOX},
};
// Taken from the array itself, so a new row needs no second edit here. The search below uses the
// count as its upper end.
const ULONG g_MPDispatchRowCount = sizeof(g_MPDispatchTable) / sizeof(g_MPDispatchTable[0]);

// pMPFindRequestRow searches the table by halves.
static_assert(CodesAscend(g_MPDispatchTable), "request codes must ascend, each once");
// Every code is a buffered request of the miniport's device type, in one of its four function groups.
static_assert(std::all_of(std::begin(g_MPDispatchTable), std::end(g_MPDispatchTable),
                          [](const MP_DISPATCH_ROW& r) {
                            // The function number is cut out of the code and the code rebuilt from
                            // it. A row whose device type, method or access bits differ from the
                            // miniport's own does not survive that round trip and stops the build.
                            // So does a function number between the groups: 0x898, for example,
                            // lies just past the second one and is refused until its range is
                            // widened.
                            const ULONG f = MP_IOCTL_FUNCTION(r.ulCode);
                            return MP_IOCTL_CODE(f) == r.ulCode &&
                                   (f < 0x800 || (f >= 0x800 && f <= 0x897) || (f >= 0xC00 && f <= 0xC05) ||
                                    (f >= 0xFA0 && f <= 0xFE1));
                          }),
              "a code outside the miniport's request groups");

// Returns the row of exactly this code, or null when the table has none. The result is only right
// while the table ascends, which the assertion above enforces, so a new row must go in at its
// place in code order.
const MP_DISPATCH_ROW* pMPFindRequestRow(ULONG code) {
  const MP_DISPATCH_ROW* end = g_MPDispatchTable + g_MPDispatchRowCount;
  // The search stops at the first row whose code is not below the one asked for. For an unknown
  // code that is the next higher row, or the end of the table when the code is above them all.
  const MP_DISPATCH_ROW* row =
      std::lower_bound(g_MPDispatchTable, end, code, [](const MP_DISPATCH_ROW& r, ULONG c) { return r.ulCode < c; });
  // Hence both tests, in this order: the end must be ruled out before the row is read, and the
  // comparison then rejects the neighbour found for a code that falls in a gap.
  return row != end && row->ulCode == code ? row : nullptr;
}

// Chooses the adapter that serves a request. There are three outcomes: the receiving adapter
// itself, the target's extension, or null when the target cannot be resolved. MPStartIO turns null
// into a refusal, so such a request is not quietly carried out on the wrong adapter.
PHW_DEVICE_EXTENSION pMPSelectRequestExtension(PHW_DEVICE_EXTENSION ext, ULONG code) {
  // A null extension goes back as it came, and the caller tests for it.
  if (!ext || InArrayGroup(code)) return ext;
  // Either flag alone is enough to redirect; with both clear the stored target is ignored.
  if (!(ext->ArrayConfig.ulFlags & (MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN))) return ext;
  // Read once into a local, so the range check and the lookup work with the same number even if
  // the target is changed meanwhile.
  const ULONG target = ext->ulTargetAdapter;
  // A number at or past the adapter count means no redirection, not an error: with two adapters,
  // targets 0 and 1 are looked up and a target of 2 leaves the request here.
  if (target >= g_MPDriver.ulAdapterCount) return ext;
  // The target is an adapter number: the row that holds it, which after a failed find or an
  // initialize order other than the find order is not the row of that number.
  ULONG row = 0;
  // Here, by contrast, the number is in range but no row holds it, and the request is refused.
  if (!bMPFindAdapterByNumber(target, &row)) return nullptr;
  // A row without an extension yields null as well and ends in the same refusal.
  return g_MPDriver.aAdapters[row].pExtension;
}

// Runs each request to its end within the call and returns TRUE in every case; the outcome travels
// in the status block only. The handler sets Information when it has a reply, and its return value
// becomes the status. Handlers are called with a non-null extension and packet and rely on that
// without testing again.
BOOLEAN MPStartIO(PVOID raw, PVIDEO_REQUEST_PACKET vrp) {
  // Without a status block there is nowhere to report a result, so nothing is run.
  if (!vrp || !vrp->StatusBlock) return TRUE;
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  // Cleared before the handler runs, so a handler that fails or has no reply need not touch it and
  // no stale byte count is reported.
  vrp->StatusBlock->Information = 0;
  // The answer that remains when no handler is reached: a null extension, an unknown code, a row
  // without a handler, or a target that cannot be resolved.
  ULONG status = MP_REFUSED;
  const MP_DISPATCH_ROW* row = pMPFindRequestRow(vrp->IoControlCode);
  if (ext && row && row->pfnHandler) {
    if (PHW_DEVICE_EXTENSION chosen = pMPSelectRequestExtension(ext, vrp->IoControlCode)) {
      // A member of another adapter's array shows that array's picture, set through the array's adapter.
      // The reset the port sends when the member's own handle closes (a program listed its modes) would
      // release its view under the array, and on a chip's second function switch its displays off.
      if (vrp->IoControlCode == IOCTL_VIDEO_RESET_DEVICE && chosen == ext && bMPMemberOfOtherArray(ext))
        status = MP_OK;
      else
        status = row->pfnHandler(chosen, vrp);
    }
  }
  // Handlers return ULONG, and this is the one place where their result is converted to the port's
  // status type.
  vrp->StatusBlock->Status = static_cast<VP_STATUS>(status);
  return TRUE;
}

// Reports success without reading the packet or changing anything. Information stays at the 0 that
// MPStartIO stored.
ULONG ulMPIoctlSetPaletteRegisters(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET) { return MP_OK; }

// Shared by the three reserved codes. The caller sees the same status as for a code that has no
// row.
ULONG ulMPIoctlReserved(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET) { return MP_REFUSED; }

// The checks run in the order input, output, version, and only the first that fails is recorded.
// The reply is then built on top of the caller's own record and written out in one piece. After a
// redirection the extension is the target's, so the per-adapter fields describe that adapter.
ULONG ulMPIoctlGetDeviceInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // Zero means that every check passed; otherwise this holds the identifier of the failed check
  // for the log.
  ULONG failed = 0;
  MP_DEVICE_INFO info{};
  // The input may be longer than the record; only the record's bytes are read.
  if (vrp->InputBufferLength < MP_DEVICE_INFO_SIZE || !vrp->InputBuffer) {
    failed = MP_ID_HANDSHAKE_INPUT;
  } else if (vrp->OutputBufferLength < MP_DEVICE_INFO_SIZE || vrp->OutputBufferLength != vrp->InputBufferLength ||
             !vrp->OutputBuffer) {
    // The output must also be exactly as long as the input, so an output that could hold the
    // record still fails when the two lengths differ.
    failed = MP_ID_HANDSHAKE_OUTPUT;
  } else {
    // Work continues on a local copy because a buffered request commonly has one buffer for input
    // and output. The length checks use MP_DEVICE_INFO_SIZE while the copies use sizeof info, so
    // the two must stay equal.
    std::memcpy(&info, vrp->InputBuffer, sizeof info);
    // The version must match exactly, newer or older, and the caller must hand in a status of 0.
    if (info.ulVersion != MP_DEVICE_INFO_VERSION || info.ulStatus != 0) failed = MP_ID_HANDSHAKE_VERSION;
  }
  if (failed) {
    // The three failures return the same status, so the identifier in this log entry is what tells
    // them apart.
    VideoPortLogError(ext, nullptr, MP_EVENT_BUILD_MISMATCH, failed);
    return MP_REFUSED;
  }
  // A head whose chip was torn down (its first function failed after the copy) has no shared record
  // left: the display driver gets no handshake rather than a null record.
  MP_SHARED_ADAPTER* shared = std::atomic_ref<MP_SHARED_ADAPTER*>(ext->pShared).load();
  // The pointer was loaded once, so the value tested here is the value handed out below. This
  // refusal leaves no log entry.
  if (!shared) return MP_REFUSED;
  // The reserved tail goes back as it came.
  info.pSharedAdapter = shared;
  // A pointer into the extension, not a copy: the receiver reads the adapter's live capability
  // dwords and must not use the pointer after the extension is gone.
  info.pulCapabilities = ext->aulCaps;
  info.ulVersion = MP_DEVICE_INFO_VERSION;
  info.ulStatus = 0;
  info.ulOsVersion = g_MPDriver.ulOsVersion;
  info.ulDisplayIndex = ext->ulDisplayIndex;
  info.ulStatusFlags = ext->ulStatusFlags;
  // The angle passes through a bounding call, while the other options in this record are handed on
  // as they stand.
  info.ulRotationAngle = ulMPBoundedRotationAngle(ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE]);
  // The length is that of the record's field, so the extension's tag must be at least as long.
  std::memcpy(info.acFamilyTag, ext->acFamilyTag, sizeof info.acFamilyTag);
  info.ulViewState = ext->ulViewState;
  info.ulGSettingControl = ext->aulFindOptionsA[MP_OPT_GSETTING_CONTROL];
  // The feature flag overrides the option: with it set the reply is 1 whatever the option holds,
  // and with it clear the option's value is passed through.
  info.ulRotateClockwise = (ext->FeatureFlags.ulDisable2 & MPF2_DISABLE_TABLETPC_ROTATION)
                               ? 1
                               : ext->aulFindOptionsA[MP_OPT_TABLET_ROTATE_CLOCKWISE];
  info.ulRotationSupportLevel = ext->aulFindOptionsA[MP_OPT_ROTATION_SUPPORT_LEVEL];
  std::memcpy(info.aulProcessorInfo, g_MPDriver.aulProcessorInfo, sizeof info.aulProcessorInfo);
  std::memcpy(vrp->OutputBuffer, &info, sizeof info);
  // Without this the count would stay at the 0 set by MPStartIO and the reply would be reported as
  // empty.
  vrp->StatusBlock->Information = MP_DEVICE_INFO_SIZE;
  return MP_OK;
}

// The extension is unused because the answer comes from the driver-wide adapter table, whichever
// adapter receives the request. An unknown name is an answer and not an error: the call still
// succeeds and the relation says which name was not found.
ULONG ulMPIoctlCompareAdapters(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(MP_COMPARE_ADAPTERS) || !vrp->OutputBuffer ||
      vrp->OutputBufferLength < sizeof(MP_COMPARE_ADAPTERS_REPLY))
    return MP_BAD_PARAMETER;
  MP_COMPARE_ADAPTERS in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  // The buffer may be larger than the record, but the size the caller wrote into it must be exact.
  if (in.ulSize != MP_COMPARE_ADAPTERS_BYTES) return MP_BAD_PARAMETER;
  // A name ends at its terminator or at the end of its field, never beyond the record.
  CHAR first[sizeof in.acFirstName + 1];
  CHAR second[sizeof in.acSecondName + 1];
  TerminatedName(in.acFirstName, first);
  TerminatedName(in.acSecondName, second);
  const ULONG a = ulMPFindAdapterByName(first);
  const ULONG b = ulMPFindAdapterByName(second);
  // The reply starts with its own size. The 0 is a placeholder that each branch below replaces.
  MP_COMPARE_ADAPTERS_REPLY out{sizeof(MP_COMPARE_ADAPTERS_REPLY), 0};
  // Tested first, so that the next two branches each mean exactly one missing name.
  // DispatchSameChip is reached only when both rows exist, as it requires.
  if (a == MP_NO_ROW && b == MP_NO_ROW)
    out.ulRelation = MP_ADAPTERS_BOTH_UNKNOWN;
  else if (a == MP_NO_ROW)
    out.ulRelation = MP_ADAPTERS_FIRST_UNKNOWN;
  else if (b == MP_NO_ROW)
    out.ulRelation = MP_ADAPTERS_SECOND_UNKNOWN;
  else
    out.ulRelation = DispatchSameChip(a, b) ? MP_ADAPTERS_SAME_CHIP : MP_ADAPTERS_OTHER_CHIPS;
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = sizeof out;
  return MP_OK;
}

// Hands a request to the display layer with the layer's lock held. The order matters: lengths
// first, then the started flag, then the lock, and only under the lock the copy, the clearing of
// the output and the call itself.
ULONG ulMPIoctlDalRequest(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // The common header must be there in full. It takes 16 bytes, as the 24-byte object-map request
  // with its two further dwords shows; the rest of a request is judged by the layer from the
  // length passed on.
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(DAL_REQUEST)) return MP_BUFFER_TOO_SMALL;
  // A request without output is allowed. A length without a buffer is not, since the clearing and
  // the result dword below write by that length.
  if (vrp->OutputBufferLength && !vrp->OutputBuffer) return MP_BAD_PARAMETER;
  // The layer is asked only once it was initialized (a second head can serve requests before its
  // first function has started the layer).
  if (!std::atomic_ref<ULONG>(ext->ulDalStarted).load()) return MP_REFUSED;
  // The page block is the adapter's own, and a redirected request may use it from another head's
  // thread: the layer's lock covers the copy as well.
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;  // no layer to ask
  // Points at the caller's buffer unless the copy below replaces it.
  const void* request = vrp->InputBuffer;
  PVOID page = ext->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST];
  if (vrp->InputBuffer == vrp->OutputBuffer && page) {
    // The reply would overwrite the request while the layer reads it: the layer gets a copy.
    if (vrp->InputBufferLength > MP_DAL_REQUEST_MAX_BYTES) return MP_BUFFER_TOO_SMALL;
    // The limit checked just above keeps the copy inside the page block. Bytes past the request's
    // length may be left from an earlier one, so the layer must go by the length it is given.
    std::memcpy(page, vrp->InputBuffer, vrp->InputBufferLength);
    request = page;
  }
  // Clears the full output, so that bytes the layer leaves unwritten do not return old contents.
  // With a shared buffer and a copied request this also wipes the request out of the reply. It is
  // skipped when the output still is the request, because clearing would destroy the request
  // before the layer reads it.
  if (vrp->OutputBuffer && vrp->OutputBuffer != request) std::memset(vrp->OutputBuffer, 0, vrp->OutputBufferLength);
  // Starts at 0, so a call that reports no length yields an empty reply.
  ULONG written = 0;
  const ULONG result = ulDALRequest(ext->pDalInstance, static_cast<const DAL_REQUEST*>(request),
                                    vrp->InputBufferLength, vrp->OutputBuffer, vrp->OutputBufferLength, &written);
  if (result != DAL_RESULT_OK) {
    // The layer's result is the first output dword, when the output holds one.
    if (vrp->OutputBufferLength >= sizeof(ULONG)) {
      // Replaces whatever the layer may have put in the first dword. With an output shorter than
      // four bytes the result is dropped, and the caller learns only that the request failed.
      std::memcpy(vrp->OutputBuffer, &result, sizeof result);
      vrp->StatusBlock->Information = sizeof result;
    }
    // The same status stands for each result other than DAL_RESULT_OK; the output dword carries
    // the difference.
    return MP_MORE_DATA;
  }
  // The reported length never exceeds the caller's buffer: if the layer reports 32 bytes for an
  // 8-byte output, Information becomes 8.
  vrp->StatusBlock->Information = std::min(vrp->OutputBufferLength, written);
  return MP_OK;
}

}  // extern "C"
