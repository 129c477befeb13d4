// Memory services: pool, MDLs, page mapping, contiguous and common buffers, physical addresses,
// register accessors, user-memory probes (which return a checked result here: no exceptions), and the
// page-table self-map. Records are our own layouts.
#pragma once

#include "win/status.h"
#include "win/types.h"

extern "C" {

// ---- pool ----
// A fixed underlying type: a caller's out-of-range value is a value to refuse, not undefined behaviour.
enum POOL_TYPE : int {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
};

// Null for size 0, absurd sizes and exhausted memory. Above DISPATCH_LEVEL (or paged pool at it) the
// machine stops with BAD_POOL_CALLER; so do frees of unknown or already freed blocks and a tagged free
// with a tag other than the block's.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// ---- pages ----
constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2, MmMaximumCacheType = 3 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// ---- memory descriptor lists ----
struct MDL {
  MDL* Next;
  SHORT Size;  // bytes of this record and its page array (16 bits, read unsigned: up to 65535)
  SHORT MdlFlags;
  PVOID Process;  // process id (as a pointer) whose pages were locked, for user ranges
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned
  ULONG ByteCount;
  ULONG ByteOffset;
  // followed by PFN_NUMBER[pages]
};
using PMDL = MDL*;

constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr SHORT MDL_PAGES_LOCKED = 0x0002;
constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr SHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr SHORT MDL_PAGES_FROM_ALLOCATOR = 0x0010;  // MmAllocatePagesForMdl owns the pages
constexpr SHORT MDL_IO_SPACE = 0x0800;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PVOID Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Checks and locks the pages of the MDL's range; STATUS_ACCESS_VIOLATION (nothing locked) for a bad
// range, a range of another process or an injected fault.
NTSTATUS MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
// KernelMode: a kernel address; UserMode: a view in the current process (null on failure, never a stop).
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
// Pages in [LowAddress, HighAddress], scattered, zeroed; maybe fewer than asked (check the byte count).
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                           SIZE_T TotalBytes);
// Frees the pages (not the MDL: ExFreePool does).
void MmFreePagesFromMdl(PMDL MemoryDescriptorList);

inline ULONG MmPagesSpanned(const void* va, SIZE_T size) {
  return static_cast<ULONG>(((reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) { return sizeof(MDL) + sizeof(PFN_NUMBER) * MmPagesSpanned(base, length); }
// Sets up an MDL in caller storage of at least MmSizeOfMdl bytes.
inline void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length) {
  mdl->Next = nullptr;
  mdl->Size = static_cast<SHORT>(static_cast<USHORT>(MmSizeOfMdl(base, length)));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(base) & ~ULONG_PTR{PAGE_SIZE - 1});
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->ByteOffset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(base) & (PAGE_SIZE - 1));
}

// ---- mappings and physical addresses ----
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
// 0 for an address that maps nothing.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
BOOLEAN MmIsAddressValid(PVOID VirtualAddress);
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
// Everything here is resident: a non-null handle for a non-null address.
PVOID MmLockPagableDataSection(PVOID AddressWithinSection);
void MmUnlockPagableImageSection(PVOID ImageSectionHandle);
// Points every page of a user range of the current process at the page that holds PageAddress.
NTSTATUS MmMapUserAddressesToPage(PVOID BaseAddress, SIZE_T NumberOfBytes, PVOID PageAddress);

// ---- user memory ----
// STATUS_SUCCESS when the whole range belongs to the current process (writable, for write);
// STATUS_ACCESS_VIOLATION otherwise or on an injected fault; STATUS_DATATYPE_MISALIGNMENT when the
// address is not a multiple of Alignment (1, 2, 4, 8 or 16). Length 0 succeeds.
NTSTATUS ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
NTSTATUS ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

// ---- the page-table self-map of the current process (32-bit paging without PAE) ----
// 0xC0300000 + 4*i reads directory entry i; 0xC0000000 + 4*(va >> 12) reads the table entry of va.
// Entries that are not present (and addresses outside the self-map) read as 0.
ULONG MmReadSelfMap(ULONG Address);
// Changes an entry: flags of a user directory entry, or a table entry of a mapped user page (a new
// frame remaps the page). Anything else is ignored.
void MmWriteSelfMap(ULONG Address, ULONG Value);

// ---- DMA ----
constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;
constexpr ULONG DMA_INTERFACE_ISA = 1;  // values of InterfaceType that set the default address limit
constexpr ULONG DMA_INTERFACE_PCI = 5;

struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  ULONG InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER DmaAdapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                          BOOLEAN CacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                     PVOID VirtualAddress, BOOLEAN CacheEnabled);

struct DMA_OPERATIONS {
  ULONG Size;
  PPUT_DMA_ADAPTER PutDmaAdapter;
  PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
  PFREE_COMMON_BUFFER FreeCommonBuffer;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  PDMA_OPERATIONS DmaOperations;
};
using ADAPTER_OBJECT = DMA_ADAPTER;
using PADAPTER_OBJECT = ADAPTER_OBJECT*;

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

// Common buffers are physically contiguous, below 16 MB for ISA devices without 32-bit addressing,
// below 4 GB for 32-bit masters, anywhere with 64-bit addressing.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);
PADAPTER_OBJECT HalGetAdapter(PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);
PVOID HalAllocateCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                              BOOLEAN CacheEnabled);
void HalFreeCommonBuffer(PADAPTER_OBJECT AdapterObject, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                         PVOID VirtualAddress, BOOLEAN CacheEnabled);

// ---- register accessors ----
// On a register mapping the access goes to the device's handler (sized, at the register's offset);
// elsewhere it is a plain memory access. Each access is one clock quantum. The buffer forms move Count
// elements between the buffer and consecutive registers.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, const UCHAR* Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, const USHORT* Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, const ULONG* Buffer, ULONG Count);

}  // extern "C"
