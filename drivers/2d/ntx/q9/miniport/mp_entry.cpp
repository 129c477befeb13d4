// Driver entry and the three start-up callbacks, each driven by a fixed table of steps: find-adapter
// (phase 1, phase 2, then post-find or teardown), and initialize.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "mp_core.h"
#include "mp_diagnostics.h"
#include "mp_sync.h"

namespace {



ULONG FreeInterruptClientsStep(PHW_DEVICE_EXTENSION ext) {
  vMPFreeInterruptClients(ext);
  return MP_OK;
}

void TeardownFreeInterruptClients(PHW_DEVICE_EXTENSION ext) { FreeInterruptClientsStep(ext); }

void TeardownReleaseAccessRanges(PHW_DEVICE_EXTENSION ext) { ulMPReleaseAccessRanges(ext); }

// A function other than 0 whose chip already has a found first function is that chip's second
// function, even when it failed before its PCI header said so. Its failure must not tear down the chip.
bool ChipHasFoundFirstFunction(PHW_DEVICE_EXTENSION ext) {
  if (PciSlotFunction(ext->ulPciSlot) == 0) return false;
  ULONG row = 0;
  if (!bMPFindAdapterEntry(ext, MP_ROLE_FIRST, &row)) return false;
  const PHW_DEVICE_EXTENSION first = g_MPDriver.aAdapters[row].pExtension;
  return first && first != ext;
}

}  // namespace

extern "C" {

const PFN_MP_FIND_STEP g_MPFindPhase1[] = {
    ulMPCheckConfigInfo, ulMPLayoutExtension, ulMPGetAccessRanges,     ulMPIdentifyAsic,  ulMPInitHooks,
    ulMPReadPciHeader,   ulMPBindOsServices,  ulMPSetFamilyTag,        ulMPReadFindOptionsStep, ulMPSetDriverHints,
    nullptr,
};

const PFN_MP_STEP g_MPFindPhase2[] = {
    ulMPCheckPciHeader,       // 1
    ulMPGetRomImage,          // 2
    ulMPMapRegisters,         // 3
    ulMPMapLegacyRanges,      // 4
    ulMPTrapEmulatorPorts,    // 5
    ulMPInitCail,             // 6
    ulMPCheckMemoryHalved,    // 7
    ulMPMapFrameBuffer,       // 8
    ulMPQueryBusInfo,         // 9
    ulMPQueryAgpServices,     // 10
    ulMPSelectAgpRate,        // 11
    ulMPReserveAgpAperture,   // 12
    ulMPCheckAgpGartDetected, // 13
    ulMPAdjustCapabilities,   // 14
    ulMPApplyBusCaps,         // 15
    ulMPMarkDriverHints,      // 16
    ulMPReleaseUnusedAgp,     // 17
    ulMPEnableFastWrite,      // 18
    ulMPGetDmaAdapter,        // 19
    ulMPAllocDalMemory,       // 20
    ulMPAllocSharedAdapter,   // 21
    ulMPInitSharedMemoryInfo, // 22
    ulMPAllocInterruptClients,// 23
    ulMPAllocMmBuffers,       // 24
    ulMPEnableHostAgp,        // 25
    ulMPRefreshDeviceId,      // 26
    ulMPCheckBusRequirement,  // 27
    nullptr,
};

const PFN_MP_POST_FIND_STEP g_MPPostFind[] = {vMPReportVdmMemory, vMPLinkPartner, vMPSetInterruptInfo, nullptr};

const PFN_MP_TEARDOWN_STEP g_MPTeardown[] = {
    vMPStopInterrupts,             // 1
    vMPFreeMmBuffers,              // 2
    TeardownFreeInterruptClients,  // 3
    vMPFreeSharedAdapter,          // 4
    vMPFreeDalMemory,              // 5
    vMPReleaseAgpAperture,         // 6
    vMPUnmapFrameBuffer,           // 7
    vMPUnmapLegacyRanges,          // 8
    vMPUnmapRegisters,             // 9
    vMPUnmapConfigWindow,          // 10
    vMPUnmapRom,                   // 11
    TeardownReleaseAccessRanges,   // 12
    vMPClearAdapterEntries,        // 13
    nullptr,
};

const PFN_MP_STEP g_MPInitialize[] = {
    ulMPInitAsic,                  // 1
    ulMPSetupApertures,            // 2
    ulMPTuneAsic,                  // 3
    ulMPWriteHardwareInformation,  // 4
    ulMPCheckBoardSignature,       // 5
    ulMPWrite3dDefaults,           // 6
    ulMPStartMmLibrary,            // 7
    ulMPStartMmInterrupts,         // 8
    ulMPRegisterInterruptClients,  // 9
    ulMPStartDal,                  // 10
    ulMPSaveDefaultMode,           // 11
    ulMPEnableHotplug,             // 12
    ulMPSetRotationDefaults,       // 13
    ulMPFillSharedAdapterInfo,     // 14
    ulMPEnableTimestampInterrupt,  // 15
    ulMPCopyToPartner,             // 16
    nullptr,
};

ULONG ulMPDeviceExtensionSize() {
  MM_SIZES sizes{};
  sizes.ulSize = MM_SIZES_SIZE;
  vMMGetSizes(&sizes);
  MP_EXTENSION_LAYOUT layout{};
  if (!bMPExtensionLayout(sizes.ulContextBytes, ulCAILGetContextSize(), &layout)) return 0;
  return layout.ulTotal;
}

NTSTATUS DriverEntry(PVOID driverObject, PUNICODE_STRING registryPath) {
  g_MPDriver.ulAdapterCount = 0;
  vMPSetupSyncBlock();
  g_MPDriver.pvDriverObject = driverObject;
  VIDEO_HW_INITIALIZATION_DATA data{};
  data.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_XP;
  data.AdapterInterfaceType = PCIBus;
  data.HwFindAdapter = HwFindAdapter;
  data.HwInitialize = HwInitialize;
  data.HwInterrupt = MPInterrupt;
  data.HwStartIO = MPStartIO;
  data.HwResetHw = MPResetHw;
  data.HwTimer = MPTimer;
  data.HwSetPowerState = MPSetPowerState;
  data.HwGetPowerState = MPGetPowerState;
  data.HwGetVideoChildDescriptor = MPGetVideoChildDescriptor;
  data.HwQueryInterface = MPQueryInterface;
  data.HwDeviceExtensionSize = ulMPDeviceExtensionSize();
  if (VideoPortInitialize(driverObject, registryPath, &data, nullptr) == NO_ERROR) return STATUS_SUCCESS;
  g_MPDriver.ulOsVersion = MP_OS_2000;
  data.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_W2K;
  if (VideoPortInitialize(driverObject, registryPath, &data, nullptr) == NO_ERROR) return STATUS_SUCCESS;
  g_MPDriver.ulOsVersion = MP_OS_NONE;
  return static_cast<NTSTATUS>(MP_DEVICE_UNUSABLE);
}

ULONG ulMPRunFindPhase1(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  for (const PFN_MP_FIND_STEP* step = g_MPFindPhase1; *step; ++step) {
    if (ULONG status = (*step)(ext, config); status != MP_OK) return status;
    if (IsSecondFunction(ext)) return MP_OK;  // a chip's second function stops here
  }
  return MP_OK;
}

ULONG ulMPRunFindPhase2(PHW_DEVICE_EXTENSION ext) {
  for (const PFN_MP_STEP* step = g_MPFindPhase2; *step; ++step)
    if (ULONG status = (*step)(ext); status != MP_OK) return status;
  return MP_OK;
}

void vMPRunPostFind(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  for (const PFN_MP_POST_FIND_STEP* step = g_MPPostFind; *step; ++step) (*step)(ext, config);
}

void vMPRunTeardown(PHW_DEVICE_EXTENSION ext) {
  for (const PFN_MP_TEARDOWN_STEP* step = g_MPTeardown; *step; ++step) (*step)(ext);
  vMPMarkAdapterEntries(ext, MP_ROLE_TORN_DOWN);
  // A second head that already received the copy (it was initialized first) must not keep what was
  // just freed and unmapped.
  PHW_DEVICE_EXTENSION partner = ext->pPartner;
  if (partner && partner != ext && (partner->ulViewState & MP_VIEW_COPIED)) {
    // The partner may be serving a request meanwhile: it reads these two as the teardown clears them.
    std::atomic_ref<MP_SHARED_ADAPTER*>(partner->pShared).store(nullptr);
    std::atomic_ref<PVOID>(partner->pDalInstance).store(nullptr);
    partner->DalMemory = DAL_MEMORY_TABLE{};
    for (PVOID& block : partner->apvPageBlocks) block = nullptr;
    for (PVOID* mapping : {&partner->pvFrameBuffer, &partner->pvIoRange, &partner->pvRegisters, &partner->pvVgaMemory,
                           &partner->pvPorts3B0, &partner->pvPorts3C0, &partner->pvRomImage, &partner->pvConfigWindow})
      *mapping = nullptr;
    for (PVOID& buffer : partner->apvMmBuffers) buffer = nullptr;
    for (PVOID& entry : partner->apfnMmEntries) entry = nullptr;
    partner->ulStatusFlags &= ~(MP_STATUS_MM_PRESENT | MP_STATUS_MM_INTERRUPTS);
    partner->pPartner = nullptr;
    ext->pPartner = nullptr;
  }
}

ULONG ulMPRunInitialize(PHW_DEVICE_EXTENSION ext) {
  for (const PFN_MP_STEP* step = g_MPInitialize; *step; ++step)
    if (ULONG status = (*step)(ext); status != MP_OK) return status;
  return MP_OK;
}

VP_STATUS HwFindAdapter(PVOID raw, PVOID, PWSTR, PVIDEO_PORT_CONFIG_INFO config, PUCHAR again) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(raw);
  if (again) *again = FALSE;
  if (!ext || !config) return MP_BAD_PARAMETER;
  if (g_MPDriver.ulDebugLevel == 0) g_MPDriver.ulDebugLevel = ulMPReadRegistryDword(ext, u"MiniportDebugLevel", 0);
  g_MPDriver.ullSystemMemorySize = config->SystemMemorySize;
  if (g_MPDriver.aulProcessorInfo[0] == 0) ulMPGetProcessorFeatures();

  ULONG status = ulMPRunFindPhase1(ext, config);
  if (status != MP_OK && ext->pSelf != ext) {
    // Failed before the layout: learn the bus and slot anyway, so that the row names this chip and
    // its second function finds the chip torn down.
    if (config->Length >= offsetof(VIDEO_PORT_CONFIG_INFO, SystemIoBusNumber) + sizeof(ULONG))
      ext->ulBusNumber = config->SystemIoBusNumber;
    ulMPQueryAccessRanges(ext, 1);
  }
  const bool second = IsSecondFunction(ext);
  // Phase 1 builds nothing before the header check but the claim of the access ranges: an
  // unidentified second function gives that back and leaves its chip's rows alone.
  const bool unidentifiedSecond = status != MP_OK && !second && ChipHasFoundFirstFunction(ext);
  if (status == MP_OK && !second) status = ulMPRunFindPhase2(ext);
  // A second function of a torn-down chip fails here; its row then holds no extension either.
  const bool chipTornDown = second && bMPFindAdapterEntry(ext, MP_ROLE_TORN_DOWN, nullptr);
  if (chipTornDown) status = MP_DEVICE_UNUSABLE;
  ulMPAddAdapterEntry(ext, status);
  if (chipTornDown) return status;
  if (status == MP_OK) {
    vMPRunPostFind(ext, config);
    g_MPDriver.ulFindCount++;
  } else if (unidentifiedSecond) {
    ulMPReleaseAccessRanges(ext);
  } else if (OwnsChip(ext)) {
    vMPRunTeardown(ext);
  }
  return status;
}

BOOLEAN HwInitialize(PVOID raw) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(raw);
  if (!ext) return FALSE;
  ULONG number = g_MPDriver.ulAdapterCount++;
  vMPSetAdapterNumber(ext, number);
  VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"Device"), &number, sizeof number);
  vMPReadArrayConfig(ext);

  // A head that received the core state of its chip's first function is ready; an extension that no
  // find laid out has nothing to start.
  if (ext->ulViewState & MP_VIEW_COPIED) return TRUE;
  if (ext->pSelf != ext) return FALSE;

  if (IsSecondFunction(ext)) {
    if (bMPFindAdapterEntry(ext, MP_ROLE_TORN_DOWN, nullptr)) return FALSE;
    if (!bMPFindAdapterEntry(ext, MP_ROLE_LINKED, nullptr)) return FALSE;
    ULONG row = 0;
    if (bMPFindAdapterEntry(ext, MP_ROLE_FIRST, &row)) {
      PHW_DEVICE_EXTENSION first = g_MPDriver.aAdapters[row].pExtension;
      if (!first || !first->pShared) return FALSE;
      if (!(first->pShared->ulFlags & MP_SHARED_COPY_DONE)) ulMPCopyToPartner(first);
    }
    return TRUE;
  }
  if (ulMPRunInitialize(ext) != MP_OK) {
    vMPRunTeardown(ext);
    return FALSE;
  }
  vMPSetWatchdogRecovery(ext);
  return TRUE;
}

}  // extern "C"
