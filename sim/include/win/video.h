// The video port driver as a miniport sees it: the initialization record, the configuration handed to
// find-adapter, request packets, children, interfaces, AGP services and the VideoPort* services.
// Our own declarations, written from what the miniport calls; records keep native pointers, and the
// sizes a caller announces are the named constants below.
#pragma once

#include <cstddef>

#include "win/ke.h"
#include "win/status.h"
#include "win/types.h"

extern "C" {

// ---- basic types ----
enum INTERFACE_TYPE : LONG { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1, Eisa = 2, PCIBus = 5 };
enum KINTERRUPT_MODE : LONG { LevelSensitive = 0, Latched = 1 };
}  // extern "C"

#include "win/hal.h"  // BUS_DATA_TYPE and the HAL's bus data

extern "C" {

// Slot numbers of VideoPortGetBusData: device in bits 0-4, function in bits 5-7.
constexpr ULONG PciSlot(ULONG device, ULONG function) { return (device & 0x1F) | ((function & 7) << 5); }
// Undoes PciSlot for the device half. PciSlot(3, 1) is 3 | (1 << 5) = 0x23, and 0x23 & 0x1F gives
// 3 back.
constexpr ULONG PciSlotDevice(ULONG slot) { return slot & 0x1F; }
// The shift comes before the mask, so bits above the function field are dropped: 0x23 >> 5 is 1,
// and 1 & 7 stays 1. PciSlot masks its inputs the same way, so device 32 wraps to 0 instead of
// spilling into the function bits.
constexpr ULONG PciSlotFunction(ULONG slot) { return (slot >> 5) & 7; }

// One bus range, in bus-relative terms. Services take these as an array plus a separate element
// count, so the count must never exceed what the array holds.
struct VIDEO_ACCESS_RANGE {
  PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  // Tells port ranges from memory ranges. The same distinction has to reach VideoPortGetDeviceBase
  // through its InIoSpace argument, because a start address alone does not say which space it
  // belongs to.
  UCHAR RangeInIoSpace;
  UCHAR RangeVisible;
  UCHAR RangeShareable;
  UCHAR RangePassive;
};
using PVIDEO_ACCESS_RANGE = VIDEO_ACCESS_RANGE*;

// Address-space flags of VideoPortGetDeviceBase / VideoPortMapMemory.
constexpr ULONG VIDEO_MEMORY_SPACE_MEMORY = 0x00;
// The non-zero flags are separate bits and can be combined with OR. Memory space is 0, so it
// cannot be tested with AND; it is recognised by this bit being clear.
constexpr ULONG VIDEO_MEMORY_SPACE_IO = 0x01;
constexpr ULONG VIDEO_MEMORY_SPACE_USER_MODE = 0x02;
constexpr ULONG VIDEO_MEMORY_SPACE_DENSE = 0x04;
// All the flags together make 0x0F, which fits the UCHAR InIoSpace of VideoPortGetDeviceBase as
// well as the ULONG behind VideoPortMapMemory's pointer. A flag above 0x80 would be lost in the
// former.
constexpr ULONG VIDEO_MEMORY_SPACE_P6CACHE = 0x08;  // write-combined

// Declared ahead of its layout because the find-adapter callback type needs the pointer, while the
// full record comes after the initialization record.
struct VIDEO_PORT_CONFIG_INFO;
using PVIDEO_PORT_CONFIG_INFO = VIDEO_PORT_CONFIG_INFO*;

// ---- miniport callbacks ----
using PVIDEO_HW_FIND_ADAPTER = VP_STATUS (*)(PVOID HwDeviceExtension, PVOID HwContext, PWSTR ArgumentString,
                                             PVIDEO_PORT_CONFIG_INFO ConfigInfo, PUCHAR Again);
using PVIDEO_HW_INITIALIZE = BOOLEAN (*)(PVOID HwDeviceExtension);
using PVIDEO_HW_INTERRUPT = BOOLEAN (*)(PVOID HwDeviceExtension);
struct VIDEO_REQUEST_PACKET;
using PVIDEO_HW_START_IO = BOOLEAN (*)(PVOID HwDeviceExtension, VIDEO_REQUEST_PACKET* RequestPacket);
using PVIDEO_HW_RESET_HW = BOOLEAN (*)(PVOID HwDeviceExtension, ULONG Columns, ULONG Rows);
using PVIDEO_HW_TIMER = void (*)(PVOID HwDeviceExtension);

// Shared by the set and get power callbacks. HwId travels beside the record as an argument, so the
// record alone does not say which device is meant.
struct VIDEO_POWER_MANAGEMENT {
  ULONG Length;
  ULONG DPMSVersion;
  ULONG PowerState;  // 1 on, 2 standby, 3 suspend, 4 off, 5 hibernate, 6 shutdown
};
using PVIDEO_POWER_MANAGEMENT = VIDEO_POWER_MANAGEMENT*;
// Names for the numbers carried in VIDEO_POWER_MANAGEMENT::PowerState. That field is a plain
// ULONG, so the compiler does not check that the two stay in step; renumbering here would change
// what a callback sees.
enum VIDEO_POWER_STATE : ULONG {
  VideoPowerUnspecified = 0,
  VideoPowerOn = 1,
  VideoPowerStandBy = 2,
  VideoPowerSuspend = 3,
  VideoPowerOff = 4,
  VideoPowerHibernate = 5,
  VideoPowerShutdown = 6,
};
using PVIDEO_HW_POWER_SET = VP_STATUS (*)(PVOID HwDeviceExtension, ULONG HwId, PVIDEO_POWER_MANAGEMENT VideoPowerControl);
using PVIDEO_HW_POWER_GET = VP_STATUS (*)(PVOID HwDeviceExtension, ULONG HwId, PVIDEO_POWER_MANAGEMENT VideoPowerControl);
// Shares one number space with the children's ids, so a child must not report this value as its
// UId: a power call for it could not be told from one for the adapter.
constexpr ULONG DISPLAY_ADAPTER_HW_ID = 0xFFFFFFFF;  // HwId of the adapter itself in the power calls

enum VIDEO_CHILD_TYPE : LONG { Monitor = 1, NonPrimaryChip = 2, VideoChip = 3, Other = 4 };
using PVIDEO_CHILD_TYPE = VIDEO_CHILD_TYPE*;

// Input to HwGetVideoChildDescriptor, which answers through its other pointer arguments. The
// callback is asked about one child per call.
struct VIDEO_CHILD_ENUM_INFO {
  ULONG Size;
  // Capacity in bytes of the pChildDescriptor buffer; the callback must not write more than this.
  ULONG ChildDescriptorSize;
  ULONG ChildIndex;
  ULONG ACPIHwId;
  // Per-child storage, whose size the miniport requests through HwChildDeviceExtensionSize in the
  // initialization record.
  PVOID ChildHwDeviceExtension;
};
using PVIDEO_CHILD_ENUM_INFO = VIDEO_CHILD_ENUM_INFO*;

// Answers of HwGetVideoChildDescriptor.
constexpr VP_STATUS VIDEO_ENUM_MORE_DEVICES = ERROR_CONTINUE;
// These answers are Win32 error codes used as an enumeration protocol. Even "more devices" is
// non-zero, so a caller has to compare against the names and cannot treat every non-zero result as
// a failure.
constexpr VP_STATUS VIDEO_ENUM_NO_MORE_DEVICES = ERROR_NO_MORE_DEVICES;
constexpr VP_STATUS VIDEO_ENUM_INVALID_DEVICE = ERROR_INVALID_NAME;

using PVIDEO_HW_GET_CHILD_DESCRIPTOR = VP_STATUS (*)(PVOID HwDeviceExtension, PVIDEO_CHILD_ENUM_INFO ChildEnumInfo,
                                                     PVIDEO_CHILD_TYPE VideoChildType, PUCHAR pChildDescriptor,
                                                     PULONG UId, PULONG pUnused);

// Interfaces offered by GUID.
using PINTERFACE_REFERENCE = void (*)(PVOID Context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID Context);
// Common header of the interface records. VIDEO_PORT_AGP_INTERFACE begins with the same five
// fields in the same order, which is what lets it be passed as a PINTERFACE; reordering either
// record breaks that.
struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  // Reference and dereference are called with the record's own Context and have to balance, since
  // the provider counts users through them.
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;

// A request for one interface: the GUID selects it, Size and Version say which layout the
// requester expects, and Interface points at the requester's own storage, which the miniport fills
// in.
struct QUERY_INTERFACE {
  const GUID* InterfaceType;
  // Bytes available at Interface, not the size of this record. It must be checked before filling,
  // or a larger layout would overrun the requester's storage.
  USHORT Size;
  USHORT Version;
  PINTERFACE Interface;
  PVOID InterfaceSpecificData;
};
using PQUERY_INTERFACE = QUERY_INTERFACE*;
// This is the HRESULT E_NOTIMPL carried in a VP_STATUS, unlike the Win32 codes used for the child
// answers above.
constexpr VP_STATUS VIDEO_INTERFACE_NOT_IMPLEMENTED = static_cast<VP_STATUS>(0x80004001);  // no such interface

using PVIDEO_HW_QUERY_INTERFACE = VP_STATUS (*)(PVOID HwDeviceExtension, PQUERY_INTERFACE QueryInterface);

// A miniport image's entry: the port hands it its driver object and its service's registry path.
using PDRIVER_INITIALIZE = NTSTATUS (*)(PVOID DriverObject, PUNICODE_STRING RegistryPath);
constexpr NTSTATUS STATUS_REVISION_MISMATCH = static_cast<NTSTATUS>(0xC0000059);

// ---- initialization record ----
// The Windows 2000 layout ends before the field the XP layout adds; a miniport announces which one it
// filled in HwInitDataSize.
struct VIDEO_HW_INITIALIZATION_DATA {
  // Must be one of the two VIDEO_HW_INIT_DATA_SIZE values below. It is the only sign of where the
  // record ends, so it has to be read before any field that only the longer layout has.
  ULONG HwInitDataSize;
  INTERFACE_TYPE AdapterInterfaceType;
  PVIDEO_HW_FIND_ADAPTER HwFindAdapter;
  PVIDEO_HW_INITIALIZE HwInitialize;
  PVIDEO_HW_INTERRUPT HwInterrupt;
  PVIDEO_HW_START_IO HwStartIO;
  // Bytes of per-adapter state the port allocates. The callbacks receive that block as
  // HwDeviceExtension, and the miniport passes it back to the services to identify the adapter.
  ULONG HwDeviceExtensionSize;
  ULONG StartingDeviceNumber;
  PVIDEO_HW_RESET_HW HwResetHw;
  PVIDEO_HW_TIMER HwTimer;
  PVIDEO_HW_POWER_SET HwSetPowerState;
  PVIDEO_HW_POWER_GET HwGetPowerState;
  PVIDEO_HW_GET_CHILD_DESCRIPTOR HwGetVideoChildDescriptor;
  PVIDEO_HW_QUERY_INTERFACE HwQueryInterface;
  ULONG HwChildDeviceExtensionSize;
  ULONG AllowEarlyChildEnumeration;
  ULONG_PTR ReservedForXp;  // first field of the XP layout that the Windows 2000 layout lacks
};
using PVIDEO_HW_INITIALIZATION_DATA = VIDEO_HW_INITIALIZATION_DATA*;

constexpr ULONG VIDEO_HW_INIT_DATA_SIZE_XP = sizeof(VIDEO_HW_INITIALIZATION_DATA);
// Taken from the field's offset, so it follows the native pointer size. With 8-byte pointers the
// shorter layout is 104 bytes and the longer 112; with 4-byte pointers they are 64 and 68. Any
// field added for XP must go after ReservedForXp, or the shorter size would grow too.
constexpr ULONG VIDEO_HW_INIT_DATA_SIZE_W2K = offsetof(VIDEO_HW_INITIALIZATION_DATA, ReservedForXp);
// If the sizes were equal, HwInitDataSize could no longer tell the two layouts apart.
static_assert(VIDEO_HW_INIT_DATA_SIZE_W2K < VIDEO_HW_INIT_DATA_SIZE_XP);

// ---- configuration handed to find-adapter ----
struct VIDEO_PORT_CONFIG_INFO {
  ULONG Length;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  // Element count of EmulatorAccessEntries; the two have to be set together.
  ULONG NumEmulatorAccessEntries;
  PVIDEO_ACCESS_RANGE EmulatorAccessEntries;
  ULONG_PTR EmulatorAccessEntriesContext;
  PHYSICAL_ADDRESS VdmPhysicalVideoMemoryAddress;
  ULONG VdmPhysicalVideoMemoryLength;
  ULONG HardwareStateSize;
  BOOLEAN InterruptShareable;
  // Looks up a service by name at run time. The result is untyped, so the caller must cast it to
  // the exact signature of the service; a mismatch is not caught by the compiler.
  PVOID (*VideoPortGetProcAddress)(PVOID HwDeviceExtension, PUCHAR FunctionName);
  PWSTR DriverRegistryPath;  // "\Registry\Machine\System\CurrentControlSet\Services\<driver>\Device<N>"
  ULONGLONG SystemMemorySize;
};
// Follows the native pointer size, so Length should be compared with this constant and not with a
// literal number.
constexpr ULONG VIDEO_PORT_CONFIG_INFO_SIZE = sizeof(VIDEO_PORT_CONFIG_INFO);

// ---- requests ----
struct STATUS_BLOCK {
  // Status and Pointer share storage, so only one is meaningful at a time. With 8-byte pointers,
  // writing Status sets just four of the bytes and leaves the rest of Pointer as it was.
  union {
    VP_STATUS Status;
    PVOID Pointer;
  };
  // On success, the number of bytes placed in the output buffer. It is how the requester learns
  // how much of that buffer is valid.
  ULONG_PTR Information;
};
using PSTATUS_BLOCK = STATUS_BLOCK*;

// One request as HwStartIO receives it. The outcome is written through StatusBlock. For
// METHOD_BUFFERED codes the input and output pointers can name the same buffer, so input values
// that are still needed must be read before output is written.
struct VIDEO_REQUEST_PACKET {
  ULONG IoControlCode;
  PSTATUS_BLOCK StatusBlock;
  PVOID InputBuffer;
  ULONG InputBufferLength;
  PVOID OutputBuffer;
  ULONG OutputBufferLength;
};
using PVIDEO_REQUEST_PACKET = VIDEO_REQUEST_PACKET*;

// Control codes: CTL_CODE(FILE_DEVICE_VIDEO, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr ULONG FILE_DEVICE_VIDEO = 0x23;
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
// Packs the device from bit 16, access in bits 14-15, function in bits 2-13 and method in bits
// 0-1. For example, function 0x100 with the video device gives 0x230000 | 0x400 = 0x230400.
// Nothing is masked, so a function above 0xFFF would spill into the access bits.
constexpr ULONG CTL_CODE(ULONG device, ULONG function, ULONG method, ULONG access) {
  return (device << 16) | (access << 14) | (function << 2) | method;
}

// ---- real-mode BIOS calls ----
struct VIDEO_X86_BIOS_ARGUMENTS {
  // The registers go in and come back through this same record, so a caller must set Eax again
  // before reusing it for another VideoPortInt10 call.
  ULONG Eax;
  ULONG Ebx;
  ULONG Ecx;
  ULONG Edx;
  ULONG Esi;
  ULONG Edi;
  ULONG Ebp;
};
using PVIDEO_X86_BIOS_ARGUMENTS = VIDEO_X86_BIOS_ARGUMENTS*;
// Seven 4-byte registers with no padding.
static_assert(sizeof(VIDEO_X86_BIOS_ARGUMENTS) == 28);

// ---- optional services' records ----
struct VPOSVERSIONINFO {
  ULONG Size;  // 20
  ULONG MajorVersion;
  ULONG MinorVersion;
  ULONG BuildNumber;
  USHORT ServicePackMajor;
  USHORT ServicePackMinor;
};
using PVPOSVERSIONINFO = VPOSVERSIONINFO*;
// Four ULONGs and two USHORTs: 16 + 4 = 20 bytes, the value a caller stores in Size before calling
// VideoPortGetVersion.
static_assert(sizeof(VPOSVERSIONINFO) == 20);

// An event the port hands out or the engine creates: the kernel event is reached through the first field.
struct VIDEO_PORT_EVENT {
  // Has to stay the first field, because the kernel event is reached by reading a pointer from the
  // start of the record.
  PKEVENT pKEvent;
  ULONG fFlags;
};
using PVIDEO_PORT_EVENT = VIDEO_PORT_EVENT*;
constexpr ULONG VIDEO_PORT_EVENT_NOTIFICATION = 0x1;  // VideoPortCreateEvent flag: notification, else synchronization
// Independent of the notification bit: 0x3 asks for a notification event that starts signalled,
// and 0 for a synchronization event that starts unsignalled.
constexpr ULONG VIDEO_PORT_EVENT_INITIAL_STATE = 0x2;

// Bit 0 selects paged memory and the value 4 adds cache alignment, so the paged aligned type is 1
// + 4 = 5. Paged types must not be touched at raised IRQL, for instance from the interrupt
// callback.
enum VP_POOL_TYPE : LONG {
  VpNonPagedPool = 0,
  VpPagedPool = 1,
  VpNonPagedPoolCacheAligned = 4,
  VpPagedPoolCacheAligned = 5,
};

enum VP_LOCK_OPERATION : LONG { VpReadAccess = 0, VpWriteAccess = 1, VpModifyAccess = 2 };

struct VP_DEVICE_DESCRIPTION {
  BOOLEAN ScatterGather;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN Dma64BitAddresses;
  ULONG MaximumLength;
};
using PVP_DEVICE_DESCRIPTION = VP_DEVICE_DESCRIPTION*;
// Left incomplete so a miniport can only hold the pointer. It comes from VideoPortGetDmaAdapter,
// is passed to the common-buffer services and goes back through VideoPortPutDmaAdapter.
struct VP_DMA_ADAPTER;  // the port's own; opaque to a miniport
using PVP_DMA_ADAPTER = VP_DMA_ADAPTER*;

using PVIDEO_BUGCHECK_CALLBACK = void (*)(PVOID HwDeviceExtension, ULONG BugcheckCode, PUCHAR Buffer, ULONG BufferSize);

constexpr ULONG VIDEO_DUALVIEW_REMOVABLE = 0x1;
// The dual-view values are single bits far apart, so a role can be combined with the removable
// flag: primary and removable is 0x80000001.
constexpr ULONG VIDEO_DUALVIEW_PRIMARY = 0x80000000;
constexpr ULONG VIDEO_DUALVIEW_SECONDARY = 0x40000000;

// ---- AGP services (VideoPortQueryServices, type VideoPortServicesAGP) ----
enum VIDEO_PORT_SERVICES : LONG { VideoPortServicesAGP = 1, VideoPortServicesI2C = 2, VideoPortServicesHeadless = 3 };
// A separate numbering from the VIDEO_MEMORY_SPACE flags: write-combined is 2 here but 0x08 there,
// so the two cannot be interchanged.
enum VIDEO_PORT_CACHE_TYPE : LONG { VpNonCached = 0, VpCached = 1, VpWriteCombined = 2 };

using PAGP_RESERVE_PHYSICAL = PHYSICAL_ADDRESS (*)(PVOID Context, ULONG Pages, VIDEO_PORT_CACHE_TYPE Caching,
                                                   PVOID* PhysicalReserveContext);
using PAGP_RELEASE_PHYSICAL = void (*)(PVOID Context, PVOID PhysicalReserveContext);
using PAGP_COMMIT_PHYSICAL = BOOLEAN (*)(PVOID Context, PVOID PhysicalReserveContext, ULONG Pages, ULONG Offset);
using PAGP_FREE_PHYSICAL = void (*)(PVOID Context, PVOID PhysicalReserveContext, ULONG Pages, ULONG Offset);
using PAGP_RESERVE_VIRTUAL = PVOID (*)(PVOID Context, HANDLE ProcessHandle, PVOID PhysicalReserveContext,
                                       PVOID* VirtualReserveContext);
using PAGP_RELEASE_VIRTUAL = void (*)(PVOID Context, PVOID VirtualReserveContext);
using PAGP_COMMIT_VIRTUAL = PVOID (*)(PVOID Context, PVOID VirtualReserveContext, ULONG Pages, ULONG Offset);
using PAGP_FREE_VIRTUAL = void (*)(PVOID Context, PVOID VirtualReserveContext, ULONG Pages, ULONG Offset);
using PAGP_SET_RATE = BOOLEAN (*)(PVOID Context, ULONG AgpRate);

// Works in two layers. Reserving physical space returns a context that committing pages and
// reserving virtual space both need; the virtual reservation returns a second context for
// committing and freeing its pages. Teardown runs the other way: free and release the virtual side
// before the physical reservation it depends on.
struct VIDEO_PORT_AGP_INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PAGP_RESERVE_PHYSICAL AgpReservePhysical;
  PAGP_RELEASE_PHYSICAL AgpReleasePhysical;
  // Commits part of a reservation, with both Pages and Offset counted in pages. Pages 4 at Offset
  // 2 covers pages 2 to 5 of the reservation.
  PAGP_COMMIT_PHYSICAL AgpCommitPhysical;
  PAGP_FREE_PHYSICAL AgpFreePhysical;
  // ProcessHandle chooses whose address space is reserved, and PhysicalReserveContext ties the
  // range to an earlier AgpReservePhysical.
  PAGP_RESERVE_VIRTUAL AgpReserveVirtual;
  PAGP_RELEASE_VIRTUAL AgpReleaseVirtual;
  PAGP_COMMIT_VIRTUAL AgpCommitVirtual;
  PAGP_FREE_VIRTUAL AgpFreeVirtual;
  ULONGLONG AgpAllocationLimit;
  PAGP_SET_RATE AgpSetRate;  // version 2 only
};
using PVIDEO_PORT_AGP_INTERFACE = VIDEO_PORT_AGP_INTERFACE*;
constexpr USHORT VIDEO_PORT_AGP_INTERFACE_VERSION_1 = 1;
constexpr USHORT VIDEO_PORT_AGP_INTERFACE_VERSION_2 = 2;
// Ends just before AgpSetRate, so a version 1 record must not have that field read or written.
// With 8-byte pointers the sizes are 104 for version 1 and 112 for version 2.
constexpr USHORT VIDEO_PORT_AGP_INTERFACE_SIZE_1 = offsetof(VIDEO_PORT_AGP_INTERFACE, AgpSetRate);
constexpr USHORT VIDEO_PORT_AGP_INTERFACE_SIZE_2 = sizeof(VIDEO_PORT_AGP_INTERFACE);

// ---- callbacks the miniport hands to services ----
using PMINIPORT_GET_REGISTRY_ROUTINE = VP_STATUS (*)(PVOID HwDeviceExtension, PVOID Context, PWSTR ValueName,
                                                     PVOID ValueData, ULONG ValueLength);
using PMINIPORT_SYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID Context);
using PMINIPORT_DPC_ROUTINE = void (*)(PVOID HwDeviceExtension, PVOID Context);
enum VIDEO_SYNCHRONIZE_PRIORITY : LONG { VpLowPriority = 0, VpMediumPriority = 1, VpHighPriority = 2 };

// ---- services ----
ULONG VideoPortInitialize(PVOID Argument1, PVOID Argument2, PVIDEO_HW_INITIALIZATION_DATA HwInitializationData,
                          PVOID HwContext);

// NumAccessRanges is the capacity of AccessRanges, not a request for that many. Slot takes a
// pointer because the slot found is handed back for later bus-data calls.
VP_STATUS VideoPortGetAccessRanges(PVOID HwDeviceExtension, ULONG NumRequestedResources, PVOID RequestedResources,
                                   ULONG NumAccessRanges, PVIDEO_ACCESS_RANGE AccessRanges, PVOID VendorId,
                                   PVOID DeviceId, PULONG Slot);
VP_STATUS VideoPortVerifyAccessRanges(PVOID HwDeviceExtension, ULONG NumAccessRanges, PVIDEO_ACCESS_RANGE AccessRanges);
// Turns a bus address into one the register and port services accept. The returned value, not the
// bus address, is what VideoPortFreeDeviceBase needs, so it has to be kept.
PVOID VideoPortGetDeviceBase(PVOID HwDeviceExtension, PHYSICAL_ADDRESS IoAddress, ULONG NumberOfUchars,
                             UCHAR InIoSpace);
void VideoPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
PVOID VideoPortGetRomImage(PVOID HwDeviceExtension, PVOID Unused1, ULONG Unused2, ULONG Length);
VP_STATUS VideoPortSetTrappedEmulatorPorts(PVOID HwDeviceExtension, ULONG NumAccessRanges,
                                           PVIDEO_ACCESS_RANGE AccessRange);
// Returns a byte count, not a VP_STATUS: here 0 means nothing was read, whereas 0 from the
// status-returning services means success.
ULONG VideoPortGetBusData(PVOID HwDeviceExtension, BUS_DATA_TYPE BusDataType, ULONG SlotNumber, PVOID Buffer,
                          ULONG Offset, ULONG Length);
ULONG VideoPortSetBusData(PVOID HwDeviceExtension, BUS_DATA_TYPE BusDataType, ULONG SlotNumber, PVOID Buffer,
                          ULONG Offset, ULONG Length);

// The value is delivered by calling CallbackRoutine with Context passed through unchanged; the
// return value is only a status. The callback should copy what it needs, bounded by ValueLength.
VP_STATUS VideoPortGetRegistryParameters(PVOID HwDeviceExtension, PWSTR ParameterName, UCHAR IsParameterFileName,
                                         PMINIPORT_GET_REGISTRY_ROUTINE CallbackRoutine, PVOID Context);
VP_STATUS VideoPortSetRegistryParameters(PVOID HwDeviceExtension, PWSTR ValueName, PVOID ValueData, ULONG ValueLength);
VP_STATUS VideoPortFlushRegistry(PVOID HwDeviceExtension);

void VideoPortLogError(PVOID HwDeviceExtension, PVIDEO_REQUEST_PACKET Vrp, VP_STATUS ErrorCode, ULONG UniqueId);
VP_STATUS VideoPortInt10(PVOID HwDeviceExtension, PVIDEO_X86_BIOS_ARGUMENTS BiosArguments);

VP_STATUS VideoPortEnumerateChildren(PVOID HwDeviceExtension, PVOID Reserved);
VP_STATUS VideoPortCreateSecondaryDisplay(PVOID HwDeviceExtension, PVOID* SecondaryDeviceExtension, ULONG ulFlag);
PVOID VideoPortGetAssociatedDeviceExtension(PVOID DeviceObject);

PVP_DMA_ADAPTER VideoPortGetDmaAdapter(PVOID HwDeviceExtension, PVP_DEVICE_DESCRIPTION VpDeviceDescription);
void VideoPortPutDmaAdapter(PVOID HwDeviceExtension, PVP_DMA_ADAPTER VpDmaAdapter);
// Yields two addresses for one buffer: the returned pointer for the processor and LogicalAddress
// for the device. Both must be kept, because VideoPortReleaseCommonBuffer takes them back together
// with the same length and cache setting.
PVOID VideoPortAllocateCommonBuffer(PVOID HwDeviceExtension, PVP_DMA_ADAPTER VpDmaAdapter, ULONG DesiredLength,
                                    PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled, PVOID Reserved);
void VideoPortReleaseCommonBuffer(PVOID HwDeviceExtension, PVP_DMA_ADAPTER VpDmaAdapter, ULONG Length,
                                  PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress, BOOLEAN CacheEnabled);
PVOID VideoPortAllocatePool(PVOID HwDeviceExtension, VP_POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void VideoPortFreePool(PVOID HwDeviceExtension, PVOID Ptr);
// The result is a handle for the locked pages, to be given to VideoPortUnlockBuffer as Mdl. It is
// not an address at which the buffer can be read.
PVOID VideoPortLockBuffer(PVOID HwDeviceExtension, PVOID BaseAddress, ULONG Length, VP_LOCK_OPERATION Operation);
void VideoPortUnlockBuffer(PVOID HwDeviceExtension, PVOID Mdl);

LONG VideoPortSetEvent(PVOID HwDeviceExtension, PVIDEO_PORT_EVENT pEvent);
void VideoPortClearEvent(PVOID HwDeviceExtension, PVIDEO_PORT_EVENT pEvent);
// The port allocates the event and returns it through ppEvent; it is given back with
// VideoPortDeleteEvent, not VideoPortFreePool.
VP_STATUS VideoPortCreateEvent(PVOID HwDeviceExtension, ULONG EventFlag, PVOID Unused, PVIDEO_PORT_EVENT* ppEvent);
VP_STATUS VideoPortDeleteEvent(PVOID HwDeviceExtension, PVIDEO_PORT_EVENT pEvent);
// Timeout follows the kernel convention of 100-nanosecond units, negative for a relative wait:
// -10000 is one millisecond. A null pointer waits without limit.
VP_STATUS VideoPortWaitForSingleObject(PVOID HwDeviceExtension, PVOID Object, PLARGE_INTEGER Timeout);
BOOLEAN VideoPortCheckForDeviceExistence(PVOID HwDeviceExtension, USHORT VendorId, USHORT DeviceId, UCHAR RevisionId,
                                         USHORT SubVendorId, USHORT SubSystemId, ULONG Flags);
VP_STATUS VideoPortRegisterBugcheckCallback(PVOID HwDeviceExtension, ULONG BugcheckCode,
                                            PVIDEO_BUGCHECK_CALLBACK Callback, ULONG BugcheckDataSize);
VP_STATUS VideoPortGetVersion(PVOID HwDeviceExtension, PVPOSVERSIONINFO pVpOsVersionInfo);

// The caller supplies the storage and sets Size and Version first, since they tell the port which
// layout to fill. For AGP that means a matching pair of the VIDEO_PORT_AGP_INTERFACE constants.
VP_STATUS VideoPortQueryServices(PVOID HwDeviceExtension, VIDEO_PORT_SERVICES ServicesType, PINTERFACE Interface);

// Runs SynchronizeRoutine before returning and passes its BOOLEAN back. VpHighPriority keeps it
// from interleaving with the interrupt callback, so state shared with that callback should be
// changed this way.
BOOLEAN VideoPortSynchronizeExecution(PVOID HwDeviceExtension, VIDEO_SYNCHRONIZE_PRIORITY Priority,
                                      PMINIPORT_SYNCHRONIZE_ROUTINE SynchronizeRoutine, PVOID Context);
// Defers work out of the interrupt callback. The routine runs later, so Context must stay valid
// until then and must not point at the caller's stack.
BOOLEAN VideoPortQueueDpc(PVOID HwDeviceExtension, PMINIPORT_DPC_ROUTINE CallbackRoutine, PVOID Context);
VP_STATUS VideoPortEnableInterrupt(PVOID HwDeviceExtension);
VP_STATUS VideoPortDisableInterrupt(PVOID HwDeviceExtension);
// Starts the periodic calls to HwTimer, so that callback must have been supplied in the
// initialization record.
void VideoPortStartTimer(PVOID HwDeviceExtension);
void VideoPortStopTimer(PVOID HwDeviceExtension);
// Spins on the processor instead of sleeping, so it suits only short hardware delays.
void VideoPortStallExecution(ULONG Microseconds);
KIRQL VideoPortGetCurrentIrql();
LONG VideoPortInterlockedExchange(LONG volatile* Target, LONG Value);

// Length, InIoSpace and VirtualAddress are all in-out. With the user-mode flag set, VirtualAddress
// carries the target process handle on entry and the mapped address on return, so it must be
// initialized before the call.
VP_STATUS VideoPortMapMemory(PVOID HwDeviceExtension, PHYSICAL_ADDRESS PhysicalAddress, PULONG Length,
                             PULONG InIoSpace, PVOID* VirtualAddress);
VP_STATUS VideoPortUnmapMemory(PVOID HwDeviceExtension, PVOID VirtualAddress, HANDLE ProcessHandle);

// Registers (memory-mapped) and ports. A port "address" is the value VideoPortGetDeviceBase returned for
// an I/O range: the port number carried in a pointer.
UCHAR VideoPortReadRegisterUchar(volatile UCHAR* Register);
// The pointer type fixes the width of the bus access. Replacing one 16-bit read with two 8-bit
// reads is not equivalent for a device register.
USHORT VideoPortReadRegisterUshort(volatile USHORT* Register);
ULONG VideoPortReadRegisterUlong(volatile ULONG* Register);
void VideoPortWriteRegisterUchar(volatile UCHAR* Register, UCHAR Value);
void VideoPortWriteRegisterUshort(volatile USHORT* Register, USHORT Value);
void VideoPortWriteRegisterUlong(volatile ULONG* Register, ULONG Value);
void VideoPortReadRegisterBufferUchar(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
// Count is in elements, not bytes: a Count of 4 here moves 16 bytes, while the Uchar form would
// move 4.
void VideoPortReadRegisterBufferUlong(volatile ULONG* Register, PULONG Buffer, ULONG Count);
void VideoPortWriteRegisterBufferUchar(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void VideoPortWriteRegisterBufferUlong(volatile ULONG* Register, PULONG Buffer, ULONG Count);
// Port is a number in pointer form and must not be dereferenced: port 0x3C0 is passed as the
// pointer value 0x3C0.
UCHAR VideoPortReadPortUchar(PUCHAR Port);
USHORT VideoPortReadPortUshort(PUSHORT Port);
ULONG VideoPortReadPortUlong(PULONG Port);
void VideoPortWritePortUchar(PUCHAR Port, UCHAR Value);
void VideoPortWritePortUshort(PUSHORT Port, USHORT Value);
void VideoPortWritePortUlong(PULONG Port, ULONG Value);

void VideoPortZeroMemory(PVOID Destination, ULONG Length);
// Destination comes first and Length is in bytes. The ranges may overlap, as with memmove.
void VideoPortMoveMemory(PVOID Destination, PVOID Source, ULONG Length);

}  // extern "C"
