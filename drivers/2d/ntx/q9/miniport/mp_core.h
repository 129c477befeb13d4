// Routines of the miniport core: the adapter table and adapter description, the registry option tables
// and feature flags, the services for the in-house libraries, and the kernel service layer with its
// requests. Request handlers take the extension and the request packet and return a status.
#pragma once

#include "inc/cail.h"
#include "inc/mmlib.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "mp_option_table.h"

extern "C" {

// Status values of the request and step routines.
constexpr ULONG MP_OK = NO_ERROR;
constexpr ULONG MP_REFUSED = ERROR_INVALID_FUNCTION;
constexpr ULONG MP_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;
constexpr ULONG MP_DEVICE_UNUSABLE = ERROR_DEV_NOT_EXIST;
constexpr ULONG MP_BAD_PARAMETER = ERROR_INVALID_PARAMETER;
constexpr ULONG MP_BUFFER_TOO_SMALL = ERROR_INSUFFICIENT_BUFFER;
constexpr ULONG MP_MORE_DATA = ERROR_MORE_DATA;

using PFN_MP_REQUEST = ULONG (*)(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// ---- adapter table and adapter description ----
// The row taken, or MP_NO_ROW when all 64 are in use.
ULONG ulMPAddAdapterEntry(PHW_DEVICE_EXTENSION Extension, ULONG FindResult);
BOOL bMPFindAdapterEntry(PHW_DEVICE_EXTENSION Extension, UCHAR RoleMask, PULONG Row);
void vMPMarkAdapterEntries(PHW_DEVICE_EXTENSION Extension, UCHAR Bits);
void vMPClearAdapterEntries(PHW_DEVICE_EXTENSION Extension);
// Gives the adapter its number ("Device"); lookups by number find it from then on.
void vMPSetAdapterNumber(PHW_DEVICE_EXTENSION Extension, ULONG AdapterNumber);
// The row whose extension carries that adapter number; FALSE when none does. Numbers and rows differ
// after a failed find, or when a chip's second function is initialized before its first.
BOOL bMPFindAdapterByNumber(ULONG AdapterNumber, PULONG Row);
// TRUE when an adapter other than this one has the multi-screen flag and lists this one in its array map.
BOOL bMPIsMemberOfOtherArray(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPFindAdapterByName(PCSTR Name);
PVOID pMPFindVgaDalInstance(PHW_DEVICE_EXTENSION Extension);

// ---- registry option tables and feature flags ----
VP_STATUS ulMPRegistryDwordCallback(PVOID Extension, PVOID Context, PWSTR ValueName, PVOID ValueData, ULONG ValueLength);
struct MP_REGISTRY_BUFFER {
  ULONG ulCapacity;  // in: capacity; out: the value's length
  PVOID pvBuffer;
};
VP_STATUS ulMPRegistryBufferCallback(PVOID Extension, PVOID Context, PWSTR ValueName, PVOID ValueData,
                                     ULONG ValueLength);
ULONG ulMPReadRegistryDword(PHW_DEVICE_EXTENSION Extension, PCWSTR ValueName, ULONG Default);
// TRUE when the value exists as a DWORD (and *Value holds it).
BOOL bMPQueryRegistryDword(PHW_DEVICE_EXTENSION Extension, PCWSTR ValueName, PULONG Value);
void vMPReadRegistryBits(PHW_DEVICE_EXTENSION Extension, PCWSTR ValueName, PULONG Word, ULONG BitsWhenNonzero,
                         ULONG BitsWhenAbsent);
void vMPReadFeatureFlags(PHW_DEVICE_EXTENSION Extension, MP_FEATURE_FLAGS* Flags);
ULONG ulMPReadFindOptions(PHW_DEVICE_EXTENSION Extension);
const MP_OPTION_ROW* pMPFindOption(ULONG Key);
ULONG ulMPReadOptionDword(PHW_DEVICE_EXTENSION Extension, ULONG Key);
void vMPReadOptionValue(PHW_DEVICE_EXTENSION Extension, ULONG Key, MP_OPTION_VALUE* Value);
ULONG ulMPIoctlGetFeatureFlags(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Sets or clears the tablet-rotation status bit from the OS version and the kept feature flags.
void vMPRefreshTabletRotation(PHW_DEVICE_EXTENSION Extension);

// ---- array record ----
// Fills the record from the adapter's registry key (initialize, once the adapter has its number).
void vMPReadArrayConfig(PHW_DEVICE_EXTENSION Extension);
// Writes the record to the registry; the redirect bit and the adapter number are never stored.
void vMPWriteArrayConfig(PHW_DEVICE_EXTENSION Extension);

// ---- services for the in-house libraries ----
BOOL bMPInitCailLibrary(PHW_DEVICE_EXTENSION Extension, ULONG DeviceId);
void vMPFillCailCallbacks(PHW_DEVICE_EXTENSION Extension, ULONG DeviceId, MP_CAIL_CALLBACKS* Callbacks);
void pMPInitAsicHooks(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCopyRom(PHW_DEVICE_EXTENSION Extension, PVOID Buffer, ULONG RomOffset, ULONG Length);
ULONG ulMPCailReadBusConfig(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
ULONG ulMPCailWriteBusConfig(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
ULONG ulMPCailReadPciConfig(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
ULONG ulMPCailWritePciConfig(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
ULONG ulMPCailReadPartnerConfig(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
ULONG ulMPCailWritePartnerConfig(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
ULONG ulMPCailReadRom(PVOID Context, PVOID Buffer, ULONG RomOffset, ULONG Length);
ULONG ulMPCailStall(PVOID Context, ULONG Microseconds);
ULONG ulMPCailReadRegistryDword(PVOID Context, PCWSTR ValueName, ULONG Default, PULONG Value);
ULONG ulMPCailWriteRegistryDword(PVOID Context, PCWSTR ValueName, ULONG Value);
ULONG ulMPCailReadRegistryBinary(PVOID Context, PCWSTR ValueName, PVOID Buffer, ULONG Capacity);
ULONG ulMPCailSynchronize(PVOID Extension, ULONG Priority, BOOLEAN (*Routine)(PVOID), PVOID Context);
ULONG ulMPCailAllocMemory(PVOID Context, ULONG Size, PVOID* Memory, ULONG Kind);
ULONG ulMPCailFreeMemory(PVOID Context, PVOID Memory);
ULONG ulMPCailMapIoSpace(ULONG PhysicalLow, ULONG PhysicalHigh, ULONG Length, PVOID* Mapped);
ULONG ulMPCailUnmapIoSpace(PVOID Mapped, ULONG Length);

void vMPRefreshControllerMasks(PHW_DEVICE_EXTENSION Extension);

// The 48-byte multimedia memory record: the three regions (AGP, PCI-GART, frame buffer).
struct MP_MM_REGION {
  ULONG ulTotal;
  ULONG ulSize;
  ULONG ulSecond;  // chip address
};
struct MP_MM_MEMORY {
  PVOID apvFirst[3];  // addresses: AGP, PCI-GART, frame buffer
  MP_MM_REGION aRegions[3];
};
enum MP_MM_REGION_INDEX : ULONG { MP_MM_AGP = 0, MP_MM_PCIGART = 1, MP_MM_FRAME_BUFFER = 2 };
void vMPSumMmMemory(PHW_DEVICE_EXTENSION Extension, MP_MM_MEMORY* Memory);
void vMPAssignMmMemory(PHW_DEVICE_EXTENSION Extension, const MP_MM_MEMORY* Memory);

// ---- kernel service layer ----
constexpr ULONG MP_POOL_NONPAGED = 0;
constexpr ULONG MP_POOL_PAGED = 1;
constexpr ULONG MP_POOL_NONPAGED_CACHE_ALIGNED = 2;
constexpr ULONG MP_POOL_PAGED_CACHE_ALIGNED = 3;
ULONG ulMPPoolTag(PHW_DEVICE_EXTENSION Extension);
PVOID pMPAllocPool(PHW_DEVICE_EXTENSION Extension, ULONG Kind, SIZE_T Size);
void vMPFreePool(PHW_DEVICE_EXTENSION Extension, PVOID Block);
PVOID pMPAllocCommonBuffer(PHW_DEVICE_EXTENSION Extension, ULONG Length, PHYSICAL_ADDRESS* Physical, BOOLEAN Cached);
void vMPFreeCommonBuffer(PHW_DEVICE_EXTENSION Extension, ULONG Length, PHYSICAL_ADDRESS Physical, PVOID Virtual,
                         BOOLEAN Cached);
void vMPReferenceEvent(PVOID Value, PVOID* Object);
void vMPDereferenceEvent(PVOID Object);
void vMPSetEventObject(PHW_DEVICE_EXTENSION Extension, PVOID Object);
void vMPClearEventObject(PHW_DEVICE_EXTENSION Extension, PVOID Object);
PVOID pMPAllocDmaBuffer(PHW_DEVICE_EXTENSION Extension, ULONG Length, PHYSICAL_ADDRESS* Physical);
void vMPFreeDmaBuffer(PHW_DEVICE_EXTENSION Extension, PVOID Buffer);
PVOID pMPMapIoSpace(ULONG PhysicalLow, ULONG PhysicalHigh, ULONG Length);
ULONGLONG ullMPGetPhysicalAddress(PHW_DEVICE_EXTENSION Extension, PVOID Virtual);
ULONG ulMPGetBusData(ULONG Bus, ULONG Slot, PVOID Buffer, ULONG Offset, ULONG Length);
ULONG ulMPSetBusData(ULONG Bus, ULONG Slot, PVOID Buffer, ULONG Offset, ULONG Length);
ULONG ulMPConfigPort(PHW_DEVICE_EXTENSION Extension, ULONG Offset, ULONG OrValue, ULONG KeepMask);
void vMPFlushCachesAllProcessors();
BOOL bMPCompareIds(const void* A, const void* B);
ULONG ulMPRound64(ULONG Size);
ULONG ulMPGetPageSize();
ULONG ulMPGetProcessorFeatures();
// Looks up the optional services through the configuration (XP and later).
void vMPBindOptionalServices(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);

// Forgets what the requests handed out (driver entry; tests between cases).
void vMPResetKernelRequests();
// Unmaps the register views made for the adapter's callers (teardown).
void vMPReleaseRegisterViews(PHW_DEVICE_EXTENSION Extension);

ULONG ulMPIoctlGetProcessId(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlGetCurrentProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapPageToProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapPoolToProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapKernelBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnmapKernelBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockUserBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnlockUserBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockUserPages(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnlockUserPages(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapRegistersUser(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlProbe(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockPageableData(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAllocPool(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFreePool(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlCheckBufferList(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// The requests of the kernel service layer and their handlers, for the dispatcher.
struct MP_REQUEST_ROW {
  ULONG ulCode;
  PFN_MP_REQUEST pfnHandler;
};
extern const MP_REQUEST_ROW g_MPKernelRequests[];
extern const ULONG g_MPKernelRequestCount;

// ---- routines of parts built later (placeholders until then; see the placeholder sources) ----
ULONG ulMPSignalClientEvent(PHW_DEVICE_EXTENSION Extension, ULONG ClientId, ULONG Operation);
void vMPSyncBusCaps(PHW_DEVICE_EXTENSION Extension);
void vMPArmTimerInterrupt(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPHookInt10(PHW_DEVICE_EXTENSION Extension, PVIDEO_X86_BIOS_ARGUMENTS Arguments);
void vMPHookInitHotplugSense(PHW_DEVICE_EXTENSION Extension);
BOOL bMPHookIsMemoryHalved(PHW_DEVICE_EXTENSION Extension);
void vMPHookSelectRomPage(PHW_DEVICE_EXTENSION Extension, ULONG Page);
void vMPHookEnableHotplugInterrupt(PHW_DEVICE_EXTENSION Extension);
void vMPHookAckSource20000400(PHW_DEVICE_EXTENSION Extension);
void vMPHookToggleHotplug2Polarity(PHW_DEVICE_EXTENSION Extension);
void vMPHookToggleHotplugPolarity(PHW_DEVICE_EXTENSION Extension);
void vMPHookPowerDownMask(PHW_DEVICE_EXTENSION Extension);
BOOL bMPHookAckInterrupt(PHW_DEVICE_EXTENSION Extension);
BOOL bMPHookEnableInterrupt(PHW_DEVICE_EXTENSION Extension, ULONG Source);
BOOL bMPHookDisableInterrupt(PHW_DEVICE_EXTENSION Extension, ULONG Source);
BOOL bMPHookTestAndClearStatus(PHW_DEVICE_EXTENSION Extension);

}  // extern "C"
