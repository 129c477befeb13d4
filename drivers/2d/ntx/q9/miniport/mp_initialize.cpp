// The steps after a successful find (post-find), the teardown's frees, and the initialize steps: the
// chip post, the multimedia library's start, the display layer's start and the copy of the core state
// to a chip's second function.
//
// The two heads of a chip share one display-layer instance, and one head may already serve requests
// while the other initializes: every call into the layer here holds the layer's lock (mp_dal_lock.cpp).
#include <atomic>
#include <cstring>

#include "inc/dal.h"
#include "inc/mm_service_table.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_hardware_info.h"

namespace {

constexpr ULONG kViewStateEnabled = MP_VIEW_ENABLED;
constexpr ULONG kConflictAttempts = 16;  // a view conflict that keeps asking for another attempt gives up

// A request of the header alone about an index of a view.
ULONG DalRequest(PHW_DEVICE_EXTENSION ext, ULONG code, ULONG index, ULONG view, PVOID reply, ULONG replyLength) {
  MPDalLock lock{ext};
  if (!lock) return DAL_RESULT_NOT_READY;
  DAL_REQUEST request{sizeof(DAL_REQUEST), code, index, view};
  ULONG written = 0;
  return ulDALRequest(ext->pDalInstance, &request, sizeof request, reply, replyLength, &written);
}

// The status bits the initialize steps set (multimedia library and interrupt layer, time-stamp and
// controller interrupts, tablet rotation); the bus and AGP bits are settled at find.
constexpr ULONG kInitializeStatusBits = MP_STATUS_MM_PRESENT | MP_STATUS_MM_INTERRUPTS |
                                        MP_STATUS_TIMESTAMP_INTERRUPT | MP_STATUS_CONTROLLER_INTERRUPT |
                                        MP_STATUS_TABLET_ROTATION;

// Gives the second head its own view once: view 1 is enabled, both heads' display sets are stored,
// and both views are left disabled for the display drivers to enable; the shared record then says
// the views are assigned. Every call into the layer holds the chip's layer lock.
void AssignViews(PHW_DEVICE_EXTENSION first, PHW_DEVICE_EXTENSION second) {
  if (ulMPEnableView(second, 1) != MP_OK) return;
  MPDalLock lock{first};
  if (!lock) return;
  first->ulViewDisplays = ulDALGetViewDisplays(first->pDalInstance, 0);
  second->ulViewDisplays = ulDALGetViewDisplays(first->pDalInstance, 1);
  vDALDisableView(first->pDalInstance, 1, FALSE);
  vDALDisableView(first->pDalInstance, 0, FALSE);
  first->ulViewState &= ~kViewStateEnabled;
  second->ulViewState &= ~kViewStateEnabled;
  if (first->pShared) first->pShared->ulFlags |= MP_SHARED_VIEWS_ASSIGNED;
}

// A second function that initialized before its first function received the core state as find
// left it. What the first function's initialize worked out since, about the chip they share, is
// brought over here, so that the second head ends as it would with the copy made at the end: the
// memory size and clocks read after the post (the usable frame-buffer length among them, a bound),
// the multimedia library's buffers and entry points (buffers freed by a library that did not start
// must not stay behind), the layer's summary of controllers and displays, and the status bits above.
// The rest stays the second head's own; so does its power state once anything set one (0: not yet).
void RefreshEarlyCopy(PHW_DEVICE_EXTENSION first, PHW_DEVICE_EXTENSION second) {
  second->ulMemorySize = first->ulMemorySize;
  second->ulUsableFrameBufferLength = first->ulUsableFrameBufferLength;
  second->usMemoryClock = first->usMemoryClock;
  second->usEngineClock = first->usEngineClock;
  second->ulLibraryParam12 = first->ulLibraryParam12;

  std::memcpy(second->apvMmBuffers, first->apvMmBuffers, sizeof second->apvMmBuffers);
  std::memcpy(second->apfnMmEntries, first->apfnMmEntries, sizeof second->apfnMmEntries);
  second->pMmInterruptContext = first->pMmInterruptContext;

  second->ulChildCount = first->ulChildCount;
  second->ulControllerCount = first->ulControllerCount;
  std::memcpy(second->aulDisplayKindMasks, first->aulDisplayKindMasks, sizeof second->aulDisplayKindMasks);
  second->ulChildEnumeration = first->ulChildEnumeration;
  std::atomic_ref<ULONG>(second->ulDalStarted).store(first->ulDalStarted);

  if (second->ulPowerState == 0) second->ulPowerState = first->ulPowerState;
  second->ulStatusFlags =
      (second->ulStatusFlags & ~kInitializeStatusBits) | (first->ulStatusFlags & kInitializeStatusBits);
}

}  // namespace

extern "C" {

// ---- post-find ----

void vMPReportVdmMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  config->VdmPhysicalVideoMemoryAddress.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_VGA_MEMORY]);
  config->VdmPhysicalVideoMemoryLength = ext->aulLength[MP_LENGTH_VGA_MEMORY];
  config->NumEmulatorAccessEntries = 0;
  config->EmulatorAccessEntries = nullptr;
  config->EmulatorAccessEntriesContext = 0;
  config->HardwareStateSize = 0;
}

void vMPLinkPartner(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  if (!(ext->aulCaps[0] & MP_CAP0_TWO_HEADS)) return;
  if (ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION) {
    const bool second = (ext->aulCaps[1] & MP_CAP1_SECOND_FUNCTION) != 0;
    ULONG row = 0;
    if (bMPFindAdapterEntry(ext, second ? MP_ROLE_FIRST : MP_ROLE_SECOND, &row)) {
      PHW_DEVICE_EXTENSION other = g_MPDriver.aAdapters[row].pExtension;
      if (other) {
        ext->pPartner = other;
        other->pPartner = ext;
        vMPMarkAdapterEntries(ext, MP_ROLE_LINKED);
      }
    }
    ext->ulStatusFlags |= MP_STATUS_PARTNER_STEP_DONE;
    return;
  }
  if (g_MPDriver.ulOsVersion < MP_OS_XP || (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_DUALVIEW)) {
    ext->ulStatusFlags |= MP_STATUS_PARTNER_STEP_DONE;
    return;
  }
  if (!g_MPDriver.Services.pfnCreateSecondaryDisplay) return;
  PVOID secondary = nullptr;
  if (g_MPDriver.Services.pfnCreateSecondaryDisplay(ext, &secondary, VIDEO_DUALVIEW_REMOVABLE) != NO_ERROR ||
      !secondary)
    return;
  ext->pPartner = static_cast<PHW_DEVICE_EXTENSION>(secondary);
  ext->ulStatusFlags |= MP_STATUS_PARTNER_STEP_DONE;
}

void vMPSetInterruptInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  ext->ulInterruptLevel = config->BusInterruptLevel;
  ext->ulInterruptVector = config->BusInterruptVector;
  vMPPrepareInterrupts(ext);
}

// ---- teardown ----

void vMPFreeSharedAdapter(PHW_DEVICE_EXTENSION ext) {
  vMPFreePciGartTable(ext);
  vMPFreePoolPages(ext);
  if (ext->pShared) vMPFreePool(ext, ext->pShared);
  ext->pShared = nullptr;
}

void vMPFreeDalMemory(PHW_DEVICE_EXTENSION ext) {
  if (PVOID instance = ext->pDalInstance) {
    // The other head of the chip may be inside the layer: the instance is freed once it has left,
    // under the layer's lock, which then dies and refuses everyone. Neither head names the instance
    // after.
    pMPEnterDalLock(ext);
    vMPFreePool(ext, instance);
    PHW_DEVICE_EXTENSION partner = ext->pPartner;
    if (partner && partner != ext && std::atomic_ref<PVOID>(partner->pDalInstance).load() == instance)
      std::atomic_ref<PVOID>(partner->pDalInstance).store(nullptr);
    std::atomic_ref<PVOID>(ext->pDalInstance).store(nullptr);
    vMPRetireDalLock(instance);
  }
  for (DAL_MEMORY_ENTRY& e : ext->DalMemory.aEntries) {
    if (e.pvMemory) vMPFreePool(ext, e.pvMemory);
    e.pvMemory = nullptr;
  }
  for (PVOID& block : ext->apvPageBlocks) {
    if (block) vMPFreePool(ext, block);
    block = nullptr;
  }
}

// ---- initialize ----

ULONG ulMPInitAsic(PHW_DEVICE_EXTENSION ext) {
  PVOID cail = ext->pCailContext;
  ulCAILSetParameter(cail, CAIL_PARAM_FB_ADDRESS, ext->ucAgpRate);
  ulCAILSetParameter(cail, CAIL_PARAM_APERTURE_SIZE, ext->aulLength[MP_LENGTH_FRAME_BUFFER]);
  ulCAILSetParameter(cail, CAIL_PARAM_FB_BASE, reinterpret_cast<ULONG_PTR>(ext->pvFrameBuffer));
  ULONG layout[2] = {static_cast<ULONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER]),
                     static_cast<ULONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER] >> 32)};
  if (ulCAILInitializeAsic(cail, ext->pvRegisters, layout) != 0) return MP_DEVICE_UNUSABLE;
  ext->ulLibraryParam12 = static_cast<ULONG>(ulCAILGetParameter(cail, CAIL_PARAM_MEMORY_WIDTH));
  ext->usMemoryClock = static_cast<USHORT>(ulCAILGetParameter(cail, CAIL_PARAM_DEFAULT_MEMORY_CLOCK));
  ext->usEngineClock = static_cast<USHORT>(ulCAILGetParameter(cail, CAIL_PARAM_DEFAULT_ENGINE_CLOCK));
  ULONG memory = static_cast<ULONG>(ulCAILGetParameter(cail, CAIL_PARAM_MEMORY_SIZE));
  // A post that sizes the memory leaves the board's size, within the limit, in the library. A command-table
  // post without the memory-channel set-up sizes nothing: the library still holds what the find assumed,
  // which for an adapter that does not own VGA (found before any post) is its frame-buffer range. That post
  // has programmed the memory controller, which now reads the size the board carries; the limit holds
  // either way.
  if (!ext->ulOwnsVga) {
    const ULONG measured = ulMPReadMemorySize(ext);
    if (measured && measured < memory) memory = measured;
  }
  const ULONG limit = ext->aulFindOptionsB[MP_OPT_WM_VID_MEM_SIZE];
  if (limit && limit < memory) memory = limit;
  if (memory != ulCAILGetParameter(cail, CAIL_PARAM_MEMORY_SIZE)) ulCAILSetParameter(cail, CAIL_PARAM_MEMORY_SIZE, memory);
  ext->ulMemorySize = memory;
  if (ext->ulMemorySize < ext->ulUsableFrameBufferLength) ext->ulUsableFrameBufferLength = ext->ulMemorySize;
  return MP_OK;
}

ULONG ulMPTuneAsic(PHW_DEVICE_EXTENSION ext) {
  if (ulCAILTuneMemoryController(ext->pCailContext) != 0) return MP_DEVICE_UNUSABLE;
  if (ulCAILResetEngine(ext->pCailContext) != 0) return MP_DEVICE_UNUSABLE;
  return MP_OK;
}

ULONG ulMPStartMmLibrary(PHW_DEVICE_EXTENSION ext) {
  if (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_MMLIB) return MP_OK;
  if (ext->pMmContext && ext->apvMmBuffers[0] && ext->apvMmBuffers[1]) {
    MP_MM_INIT init;
    vMPFillMmInit(ext, &init);
    if (ulMMInitialize(&init, ext->pMmContext, ext->FeatureFlags.ulMmDisable, ext->apvMmBuffers[0],
                       ext->apvMmBuffers[1]) == 0) {
      PVOID* e = ext->apfnMmEntries;
      vMMGetEntryPoints(&e[MM_ENTRY_QUERY_INTERFACE], &e[MM_ENTRY_INTERRUPT], &e[MM_ENTRY_CHILD_DESCRIPTOR],
                        &e[MM_ENTRY_NOTIFY], &e[MM_ENTRY_PRIVATE_REQUEST]);
    }
  }
  if (!ext->apfnMmEntries[MM_ENTRY_QUERY_INTERFACE]) {
    vMPFreeMmBuffers(ext);
  } else {
    ext->ulStatusFlags |= MP_STATUS_MM_PRESENT;
  }
  return MP_OK;
}

ULONG ulMPStartMmInterrupts(PHW_DEVICE_EXTENSION ext) {
  if ((ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_IRQMGR) || !ext->pMmContext) {
    ext->pMmInterruptContext = nullptr;
    ext->ulStatusFlags &= ~MP_STATUS_MM_INTERRUPTS;
    return MP_OK;
  }
  ext->pMmInterruptContext = ext->pMmContext;
  if (!(ext->ulStatusFlags & MP_STATUS_MM_PRESENT)) {
    auto* mm = static_cast<MM_CONTEXT*>(ext->pMmContext);
    mm->registers = ext->pvRegisters;
    mm->attached = 1;
    mm->extension = ext;
    mm->flags = 0;
    mm->osVersion = g_MPDriver.ulOsVersion;
  }
  vMMInitInterruptClients(ext->pMmContext);
  ext->ulStatusFlags |= MP_STATUS_MM_INTERRUPTS;
  return MP_OK;
}

ULONG ulMPGetDisplayKindMasks(PHW_DEVICE_EXTENSION ext) {
  for (ULONG& mask : ext->aulDisplayKindMasks) mask = 0;
  const ULONG count = ext->ulChildCount < 32 ? ext->ulChildCount : 32;
  for (ULONG i = 0; i < count; ++i) {
    DAL_DISPLAY_INFO_REPLY reply{};
    if (DalRequest(ext, DALREQ_DISPLAY_GET_INFO, i, ext->ulDisplayIndex, &reply, sizeof reply) != DAL_RESULT_OK) break;
    // Masks: kind 0, kind 2, kind 1, kind 3, kind 0 sub-kind 2, kind 3 sub-kind 2, kind 4.
    constexpr ULONG kSecond = 2;  // the second DAC, the external transmitter
    int slot = -1;
    switch (reply.ulKind) {
      case DAL_DISPLAY_KIND_CRT: slot = reply.ulSubKind == kSecond ? 4 : 0; break;
      case DAL_DISPLAY_KIND_TV: slot = 2; break;
      case DAL_DISPLAY_KIND_LCD: slot = 1; break;
      case DAL_DISPLAY_KIND_DFP: slot = reply.ulSubKind == kSecond ? 5 : 3; break;
      case DAL_DISPLAY_KIND_CV: slot = 6; break;
      default: break;
    }
    if (slot >= 0) ext->aulDisplayKindMasks[slot] |= 1u << i;
  }
  return MP_OK;
}

ULONG ulMPStartDal(PHW_DEVICE_EXTENSION ext) {
  ext->ulChildCount = 0;
  ext->ulDisplayConnections = 0;
  ext->ulDisplayIndex = 0;
  ext->ulChildEnumeration = 1;
  // The layer never starts on partial memory (its instance is allocated with all of its blocks).
  if (!ext->pDalInstance) return MP_DEVICE_UNUSABLE;
  // The start is one step for the other head: it never sees a layer initialized without its view.
  MPDalLock lock{ext};
  if (!lock) return MP_DEVICE_UNUSABLE;
  // Only TRUE itself starts the layer.
  if (bDALInitialize(ext->pDalInstance, MPHandleOf(ext), 1, &ext->DalMemory) != TRUE) return MP_DEVICE_UNUSABLE;
  if (ulDALEnableView(ext->pDalInstance, ext->ulDisplayIndex) != DAL_ENABLE_OK) return MP_DEVICE_UNUSABLE;
  ext->ulViewState |= kViewStateEnabled;
  std::atomic_ref<ULONG>(ext->ulDalStarted).store(1);
  DAL_ADAPTER_INFO_REPLY reply{};
  if (DalRequest(ext, DALREQ_ADAPTER_GET_INFO, 0, ext->ulDisplayIndex, &reply, sizeof reply) != DAL_RESULT_OK)
    return MP_DEVICE_UNUSABLE;
  ext->ulControllerCount = reply.ulControllerCount;
  ext->ulChildCount = reply.ulDisplayCount;
  ulMPGetDisplayKindMasks(ext);
  ext->ulViewDisplays = ulDALGetViewDisplays(ext->pDalInstance, ext->ulDisplayIndex);
  return MP_OK;
}

ULONG ulMPSaveDefaultMode(PHW_DEVICE_EXTENSION ext) {
  DAL_MODE mode{};
  {
    MPDalLock lock{ext};
    if (!lock || !bDALGetViewMode(ext->pDalInstance, ext->ulDisplayIndex, &mode)) return MP_OK;
  }
  if (mode.ulWidth || mode.ulHeight || mode.ulBitsPerPixel || mode.ulRefreshRate)
    VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"DefaultMode"), &mode, sizeof mode);
  return MP_OK;
}

ULONG ulMPEnableHotplug(PHW_DEVICE_EXTENSION ext) {
  if (ext->FeatureFlags.ulDisable1 & MPF1_DISABLE_DFP) return MP_OK;
  if (ext->FeatureFlags.ulDisable2 & MPF2_DISABLE_HOTPLUG_DFP) return MP_OK;
  if (ext->Hooks.pfnEnableHotplugInterrupt) ext->Hooks.pfnEnableHotplugInterrupt(ext);
  // The first detector's polarity is flipped while it reads active (newer systems only).
  if (g_MPDriver.ulOsVersion >= MP_OS_6 && bMPIsHotplugSourceActive(ext) && ext->Hooks.pfnToggleHotplugPolarity)
    ext->Hooks.pfnToggleHotplugPolarity(ext);
  return MP_OK;
}

// Booting in landscape once: a rotated start comes up unrotated; an unrotated one drops the request.
void vMPApplyBootInLandscape(PHW_DEVICE_EXTENSION ext) {
  if (ulMPReadRegistryDword(ext, u"BootInLandscape", 0) != 1) return;
  if (ext->ulRotationAngle != 0) {
    ext->ulRotationAngle = 0;
  } else {
    ULONG zero = 0;
    VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"BootInLandscape"), &zero, sizeof zero);
    ext->aulFindOptionsA[MP_OPT_BOOT_IN_LANDSCAPE] = 0;
  }
}

ULONG ulMPSetRotationDefaults(PHW_DEVICE_EXTENSION ext) {
  ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE] = ulMPBoundedRotationAngle(ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE]);
  ext->ulRotationAngle = ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE];
  vMPApplyBootInLandscape(ext);
  if (ext->FeatureFlags.ulDisable0 & MPF0_DISABLE_ROTATION) ext->ulRotationAngle = 0;
  vMPRefreshTabletRotation(ext, nullptr);
  ext->ulPowerState = 1;
  return MP_OK;
}

ULONG ulMPFillSharedAdapterInfo(PHW_DEVICE_EXTENSION ext) {
  MP_SHARED_ADAPTER* s = ext->pShared;
  if (!s) return MP_OK;
  s->ullMemorySize = g_MPDriver.ullSystemMemorySize;
  s->ulChipFamily = ext->ulChipFamily;
  s->ulDeviceId = ext->usDeviceId;
  s->ulAsicRevision = ext->ucAsicRevision;
  s->ulDriverHint = ext->ulDriverHint;
  s->ulAsicValue = ext->ulAsicValue08;
  s->ulLibraryParam12 = ext->ulLibraryParam12;
  s->ulTestEnv = ext->aulFindOptionsA[MP_OPT_TEST_ENV];
  s->ulBusFlags = ulMPComputeBusFlags(ext);
  s->ulBusValue = ext->usBusValue4;
  s->usHostBridgeVendorId = ext->usHostBridgeVendorId;
  s->usHostBridgeDeviceId = ext->usHostBridgeDeviceId;
  s->ausBusInfo[0] = ext->ausBusValue16[0];
  s->ausBusInfo[1] = ext->ausBusValue16[1];
  s->usSubsystemId = ext->usSubsystemId;
  s->usSubsystemVendorId = ext->usSubsystemVendorId;
  s->usMemoryClock = ext->usMemoryClock;
  s->usEngineClock = ext->usEngineClock;
  s->ulAgpRate = ext->ucAgpRate;
  s->ulCursorMagThresh = ext->aulFindOptionsA[MP_OPT_CURSOR_MAG_THRESH];
  s->ulPageSize = ext->ulPageSize;
  s->ulWmDmaCopyBufferSize = ext->aulFindOptionsB[MP_OPT_WM_DMA_COPY_BUFFER_SIZE];
  s->ulTrellinDmaWidth = ext->aulFindOptionsB[MP_OPT_TRELLIN_DMA_WIDTH];
  s->ulTrellinDmaHeight = ext->aulFindOptionsB[MP_OPT_TRELLIN_DMA_HEIGHT];
  s->ulTrellinDma2FbLoop = ext->aulFindOptionsB[MP_OPT_TRELLIN_DMA_2FB_LOOP];
  vMPFillSharedRomStrings(ext);
  return MP_OK;
}

ULONG ulMPEnableView(PHW_DEVICE_EXTENSION ext, ULONG view) {
  PHW_DEVICE_EXTENSION first = ext->pPartner ? ext->pPartner : ext;
  DAL_DETECT_REPLY reply{};
  if (DalRequest(ext, DALREQ_ADAPTER_DETECT_DISPLAYS, 0, view, &reply, sizeof reply) == DAL_RESULT_OK) {
    ext->ulDisplayConnections = reply.ulConnected;
    first->ulDisplayConnections = ext->ulDisplayConnections;
  }
  // Each attempt holds the lock for its own call only: the conflict routine asks the layer itself.
  for (ULONG attempt = 0; attempt < kConflictAttempts; ++attempt) {
    ULONG result;
    {
      MPDalLock lock{ext};
      if (!lock) return MP_REFUSED;
      result = ulDALEnableView(ext->pDalInstance, view);
    }
    switch (result) {
      case DAL_ENABLE_OK:
        return MP_OK;
      case DAL_ENABLE_NO_MODE:
      case DAL_ENABLE_TOO_FEW_DISPLAYS:
      case DAL_ENABLE_TYPE_CONFLICT:
        return MP_BAD_PARAMETER;
      case DAL_ENABLE_OVERLAY:
        ext->ulDisplayChangePending = 1;
        return MP_BAD_PARAMETER;
      default:
        if (ulMPResolveViewConflict(ext, view, result) != 0) return MP_REFUSED;
    }
  }
  return MP_REFUSED;
}

ULONG ulMPCopyToPartner(PHW_DEVICE_EXTENSION first) {
  PHW_DEVICE_EXTENSION second = first->pPartner;
  if (!second) return MP_OK;
  const bool dual = (first->aulCaps[1] & MP_CAP1_DUAL_FUNCTION) != 0;
  // The copy is made once per chip, by whichever function initializes first. When the second one
  // did, this function's layer was not running then: its views are assigned now.
  if (dual && first->pShared && (first->pShared->ulFlags & MP_SHARED_COPY_DONE)) {
    if (second->pPartner != first || !(second->ulViewState & MP_VIEW_COPIED)) return MP_OK;
    RefreshEarlyCopy(first, second);
    if (first->ulDalStarted && !(first->pShared->ulFlags & MP_SHARED_VIEWS_ASSIGNED)) AssignViews(first, second);
    return MP_OK;
  }
  first->ulPartnerSlot = second->ulPciSlot;

  WCHAR name[MP_ADAPTER_NAME_CHARS];
  std::memcpy(name, second->awcAdapterName, sizeof name);
  const MP_ARRAY_CONFIG array = second->ArrayConfig;
  const ULONG numbered = second->ulNumbered;
  const PVOID blackBox = second->pvBlackBox, clientBlock = second->pvClientBlock;
  const ULONG clientLength = second->ulClientBlockLength;
  std::memcpy(static_cast<void*>(second), static_cast<const void*>(first), MP_CORE_STATE_BYTES);
  // The adapter's own number, array record and diagnostic blocks stay its own.
  second->ArrayConfig = array;
  second->ulNumbered = numbered;
  second->pvBlackBox = blackBox;
  second->pvClientBlock = clientBlock;
  second->ulClientBlockLength = clientLength;
  second->ulViewDisplays = 0;
  second->ulOwnsVga = 0;
  second->pPartner = first;
  second->ulDisplayIndex = 1;
  second->ulViewState = MP_VIEW_COPIED;

  if (dual) {
    second->ulStatusFlags &= ~MP_STATUS_AGP_AVAILABLE;
    second->aulCaps[1] |= MP_CAP1_SECOND_FUNCTION;
    if (first->pShared) first->pShared->ulFlags |= MP_SHARED_COPY_DONE;
    std::memcpy(second->awcAdapterName, name, sizeof name);
    // Views are assigned once the display layer runs; before that the first function does it at its
    // own initialize.
    if (first->ulDalStarted) AssignViews(first, second);
  }

  second->ulRotationAngle = 0;
  if (!(second->FeatureFlags.ulDisable0 & MPF0_DISABLE_ROTATION))
    second->ulRotationAngle = ulMPBoundedRotationAngle(ulMPReadRegistryDword(second, u"RotationAngle", 0));
  // The option the device information reports is the second head's own kept angle, not the first
  // head's that came with the copy (the rotation request keeps the two together).
  second->aulFindOptionsA[MP_OPT_ROTATION_ANGLE] = second->ulRotationAngle;
  vMPApplyBootInLandscape(second);
  second->aulFindOptionsA[MP_OPT_TRACK_ROTATION] = ulMPReadRegistryDword(second, u"TrackRotation", 1);
  return MP_OK;
}

}  // extern "C"
