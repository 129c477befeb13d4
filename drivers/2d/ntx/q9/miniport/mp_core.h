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
// Sets or clears the tablet-rotation status bit from the OS version and the feature flags given (null: the
// kept ones).
void vMPRefreshTabletRotation(PHW_DEVICE_EXTENSION Extension, const MP_FEATURE_FLAGS* Flags);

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
// TRUE when every page of [Start, Start + Length) is resident memory of the caller: a buffer a kernel
// caller names by pointer inside a request is written or read only then (FALSE for a null start, a
// zero length or a range that wraps).
BOOL bMPRangeResident(PVOID Start, ULONG Length);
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

// Blocks the memory requests handed to a caller, remembered until the matching free request gives them
// back: a free naming anything else (another address, an inner page, a block of another request) is
// refused and frees nothing.
enum MP_GIVEN_KIND : ULONG {
  MP_GIVEN_POOL,      // IOCTL_MP_ALLOC_POOL
  MP_GIVEN_MEMORY,    // IOCTL_MP_ALLOC_MEMORY
  MP_GIVEN_NONPAGED,  // IOCTL_MP_ALLOC_NONPAGED_BLOCK
  MP_GIVEN_PCIGART,   // IOCTL_MP_ALLOC_VIDEO_MEMORY from the on-chip PCI-GART table
};
struct MP_GIVEN_BLOCK {
  PHW_DEVICE_EXTENSION pOwner;  // the adapter that gave it (its tag, its chip)
  ULONG ulKind;                 // MP_GIVEN_*
  ULONG ulChipAddress;          // a table block's chip address and length, else 0
  ULONG ulLength;
};
void vMPKeepGivenBlock(PVOID Block, const MP_GIVEN_BLOCK* Given);
// TRUE, and the block forgotten, when `Block` was given with the kind, chip address and length named
// (the owner is not compared; *Owner receives it).
BOOL bMPTakeGivenBlock(PVOID Block, const MP_GIVEN_BLOCK* Given, PHW_DEVICE_EXTENSION* Owner);
// Unmaps the register views made for the adapter's callers (teardown).
void vMPReleaseRegisterViews(PHW_DEVICE_EXTENSION Extension);

ULONG ulMPIoctlGetProcessId(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlGetCurrentProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapPageToProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapPoolToProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapKernelBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Nonpaged kernel memory mapped cached into the calling process (null on failure), and such a view
// undone by its user address and length (FALSE: the caller holds no such view).
PVOID pvMPMapKernelBufferToCaller(PVOID KernelAddress, ULONG Length);
BOOL bMPUnmapKernelBufferOfCaller(PVOID UserAddress, ULONG Length);
ULONG ulMPIoctlUnmapKernelBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockUserBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnlockUserBuffer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockUserPages(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// The register aperture mapped for the caller (the second record's space and address) and given back.
ULONG ulMPIoctlQueryPublicAccessRanges(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFreePublicAccessRanges(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMapVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnmapVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlShareVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnshareVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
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

// ---- start-up: driver entry, find-adapter, initialize and teardown ----
// Event-log messages of the start-up; the unique id of the failing place goes with each.
constexpr VP_STATUS MP_EVENT_BUFFER_TOO_SMALL = static_cast<VP_STATUS>(0xC1010001);
constexpr VP_STATUS MP_EVENT_MAP_FAILED = static_cast<VP_STATUS>(0xC1010002);
constexpr VP_STATUS MP_EVENT_NO_CONFIGURATION = static_cast<VP_STATUS>(0xC1010003);
constexpr VP_STATUS MP_EVENT_BUILD_MISMATCH = static_cast<VP_STATUS>(0xC1010004);
// The configuration record must be whole (its 32-bit form is 0x70 bytes; ours holds native pointers).
constexpr USHORT MP_CHIP_VENDOR_ID = 0x7E55;  // the chip maker's PCI vendor id (the library's too)
constexpr ULONG MP_CONFIG_INFO_MIN_LENGTH = VIDEO_PORT_CONFIG_INFO_SIZE;
constexpr ULONG MP_PCI_HEADER_BYTES = 104;
constexpr ULONG MP_ROM_IMAGE_BYTES = 0x10000;
constexpr ULONG MP_CORE_STATE_BYTES = MP_CORE_STATE_SIZE;  // the block the copy to the second function takes

using PFN_MP_FIND_STEP = ULONG (*)(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
using PFN_MP_STEP = ULONG (*)(PHW_DEVICE_EXTENSION Extension);
using PFN_MP_POST_FIND_STEP = void (*)(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
using PFN_MP_TEARDOWN_STEP = void (*)(PHW_DEVICE_EXTENSION Extension);

TESSIVO_EXPORT NTSTATUS DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath);
VP_STATUS HwFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PWSTR ArgumentString,
                        PVIDEO_PORT_CONFIG_INFO ConfigInfo, PUCHAR Again);
BOOLEAN HwInitialize(PVOID HwDeviceExtension);
// The extension size announced to the video port (core state and library blocks).
ULONG ulMPDeviceExtensionSize();

// The runners and their tables (null-terminated).
ULONG ulMPRunFindPhase1(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPRunFindPhase2(PHW_DEVICE_EXTENSION Extension);
void vMPRunPostFind(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
void vMPRunTeardown(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPRunInitialize(PHW_DEVICE_EXTENSION Extension);
extern const PFN_MP_FIND_STEP g_MPFindPhase1[];
extern const PFN_MP_STEP g_MPFindPhase2[];
extern const PFN_MP_POST_FIND_STEP g_MPPostFind[];
extern const PFN_MP_TEARDOWN_STEP g_MPTeardown[];
extern const PFN_MP_STEP g_MPInitialize[];

// Phase 1.
ULONG ulMPCheckConfigInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPLayoutExtension(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPGetAccessRanges(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPIdentifyAsic(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPInitHooks(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPReadPciHeader(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPBindOsServices(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPSetFamilyTag(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPReadFindOptionsStep(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPSetDriverHints(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
ULONG ulMPQueryAccessRanges(PHW_DEVICE_EXTENSION Extension, ULONG Layout);
ULONG ulMPQueryOsVersion(PHW_DEVICE_EXTENSION Extension);

// Phase 2 (the steps of the bus and aperture set-up are declared with it below).
ULONG ulMPCheckPciHeader(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPGetRomImage(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPMapRegisters(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPTrapEmulatorPorts(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPInitCail(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCheckMemoryHalved(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPQueryBusInfo(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPMarkDriverHints(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPGetDmaAdapter(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPAllocDalMemory(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPAllocSharedAdapter(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPInitSharedMemoryInfo(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCheckBusRequirement(PHW_DEVICE_EXTENSION Extension);
BOOL bMPMapRomImage(PHW_DEVICE_EXTENSION Extension);
BOOL bMPMapRomImageVga(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnablePciDecode(PHW_DEVICE_EXTENSION Extension, USHORT Value);
ULONG ulMPCailInitialize(PHW_DEVICE_EXTENSION Extension);
BOOL bMPGetAsicInfo(PHW_DEVICE_EXTENSION Extension);
BOOL bMPGetBusInfo(PHW_DEVICE_EXTENSION Extension);
void vMPApplyChipsetFixes(PHW_DEVICE_EXTENSION Extension);

// Post-find.
void vMPReportVdmMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
void vMPLinkPartner(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);
void vMPSetInterruptInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_PORT_CONFIG_INFO Config);

// Teardown.
void vMPFreeMmBuffers(PHW_DEVICE_EXTENSION Extension);
void vMPFreeSharedAdapter(PHW_DEVICE_EXTENSION Extension);
void vMPFreeDalMemory(PHW_DEVICE_EXTENSION Extension);
void vMPUnmapFrameBuffer(PHW_DEVICE_EXTENSION Extension);
void vMPUnmapLegacyRanges(PHW_DEVICE_EXTENSION Extension);
void vMPUnmapRegisters(PHW_DEVICE_EXTENSION Extension);
void vMPUnmapConfigWindow(PHW_DEVICE_EXTENSION Extension);
void vMPUnmapRom(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPReleaseAccessRanges(PHW_DEVICE_EXTENSION Extension);

// Initialize.
ULONG ulMPInitAsic(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPTuneAsic(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPStartMmLibrary(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPStartMmInterrupts(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPStartDal(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPSaveDefaultMode(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableHotplug(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPSetRotationDefaults(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPFillSharedAdapterInfo(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCopyToPartner(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableView(PHW_DEVICE_EXTENSION Extension, ULONG View);
ULONG ulMPGetDisplayKindMasks(PHW_DEVICE_EXTENSION Extension);
void vMPApplyBootInLandscape(PHW_DEVICE_EXTENSION Extension);

// ---- bus and aperture set-up: mappings, multimedia buffers, device id ----
ULONG ulMPMapLegacyRanges(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPMapFrameBuffer(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPAllocMmBuffers(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPRefreshDeviceId(PHW_DEVICE_EXTENSION Extension);
// The device id the chip reports (register 960, bits 16-31).
ULONG ulMPReadChipDeviceId(PHW_DEVICE_EXTENSION Extension);
// Family 52 device ids at or below this one are treated as family 44.
constexpr USHORT MP_FAMILY52_AS_44_MAX_DEVICE_ID = 0x5A3F;
constexpr ULONG MP_FAMILY_44 = 44;
constexpr ULONG MP_FAMILY_52 = 52;

// ---- requests of the video port (the dispatcher; mp_dispatch.h has its table and handlers) ----
BOOLEAN MPStartIO(PVOID HwDeviceExtension, PVIDEO_REQUEST_PACKET RequestPacket);

// ---- the interrupt, power, child and interface callbacks and their start-up and teardown steps ----
// Interrupts, timer and reset.
BOOLEAN MPInterrupt(PVOID HwDeviceExtension);
void MPTimer(PVOID HwDeviceExtension);
BOOLEAN MPResetHw(PVOID HwDeviceExtension, ULONG Columns, ULONG Rows);
ULONG ulMPAllocInterruptClients(PHW_DEVICE_EXTENSION Extension);
void vMPFreeInterruptClients(PHW_DEVICE_EXTENSION Extension);
void vMPPrepareInterrupts(PHW_DEVICE_EXTENSION Extension);
void vMPStopInterrupts(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPRegisterInterruptClients(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableTimestampInterrupt(PHW_DEVICE_EXTENSION Extension);
// TRUE while the first hot-plug detector's interrupt source reads active.
BOOL bMPIsHotplugSourceActive(PHW_DEVICE_EXTENSION Extension);
// Power, children and interfaces.
VP_STATUS MPSetPowerState(PVOID HwDeviceExtension, ULONG HwId, PVIDEO_POWER_MANAGEMENT VideoPowerControl);
VP_STATUS MPGetPowerState(PVOID HwDeviceExtension, ULONG HwId, PVIDEO_POWER_MANAGEMENT VideoPowerControl);
VP_STATUS MPGetVideoChildDescriptor(PVOID HwDeviceExtension, PVIDEO_CHILD_ENUM_INFO ChildEnumInfo,
                                    PVIDEO_CHILD_TYPE VideoChildType, PUCHAR ChildDescriptor, PULONG UId,
                                    PULONG Unused);
VP_STATUS MPQueryInterface(PVOID HwDeviceExtension, PQUERY_INTERFACE QueryInterface);
// Black box.
void vMPBugcheckCallback(PVOID HwDeviceExtension, ULONG BugcheckCode, PUCHAR Buffer, ULONG BufferSize);
constexpr ULONG MP_BUGCHECK_DATA_BYTES = 2728;
// Multimedia service table.
ULONG ulMPInitMmServices(PHW_DEVICE_EXTENSION Extension, PVOID Table);
// Register access.
ULONG ulMPReadMemorySize(PHW_DEVICE_EXTENSION Extension);
// Hardware information, signature and 3D defaults.
ULONG ulMPWriteHardwareInformation(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCheckBoardSignature(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPWrite3dDefaults(PHW_DEVICE_EXTENSION Extension);
// View conflicts.
ULONG ulMPResolveViewConflict(PHW_DEVICE_EXTENSION Extension, ULONG View, ULONG Result);
// Bus, AGP and apertures.
ULONG ulMPQueryAgpServices(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPSelectAgpRate(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPReserveAgpAperture(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPCheckAgpGartDetected(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPAdjustCapabilities(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPApplyBusCaps(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPReleaseUnusedAgp(PHW_DEVICE_EXTENSION Extension);
void vMPReleaseAgpAperture(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableFastWrite(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableHostAgp(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPSetupApertures(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPComputeBusFlags(PHW_DEVICE_EXTENSION Extension);
void vMPFreePciGartTable(PHW_DEVICE_EXTENSION Extension);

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
