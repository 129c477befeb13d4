// Private request codes of the miniport and the records they carry. Every code is buffered: input and
// output share one system buffer. Fields that hold addresses are pointer-sized; a sender uses sizeof of
// the record as the buffer length.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// ---- feature flags ----
constexpr ULONG IOCTL_MP_GET_FEATURE_FLAGS = 0x232060;
struct MP_FEATURE_FLAGS_REQUEST {
  ULONG ulDriverOptions;  // bit 0x4: the driver may use MMX
  ULONG ulDriverValue;    // nonzero: the driver's view is rotated
};
static_assert(sizeof(MP_FEATURE_FLAGS_REQUEST) == 8);
constexpr ULONG MP_DRIVER_OPTION_MMX = 0x4;

// ---- kernel services for the display drivers and the memory manager ----
constexpr ULONG IOCTL_MP_ALLOC_POOL = 0x232210;
constexpr ULONG IOCTL_MP_FREE_POOL = 0x232214;
constexpr ULONG IOCTL_MP_LOCK_USER_PAGES = 0x232240;
constexpr ULONG IOCTL_MP_UNLOCK_USER_PAGES = 0x232244;
constexpr ULONG IOCTL_MP_MAP_KERNEL_BUFFER = 0x233EA4;
constexpr ULONG IOCTL_MP_UNMAP_KERNEL_BUFFER = 0x233EA8;
constexpr ULONG IOCTL_MP_LOCK_USER_BUFFER = 0x233EAC;
constexpr ULONG IOCTL_MP_UNLOCK_USER_BUFFER = 0x233EB0;
constexpr ULONG IOCTL_MP_GET_PROCESS_ID = 0x233EBC;
constexpr ULONG IOCTL_MP_MAP_POOL_TO_PROCESS = 0x233EC0;
constexpr ULONG IOCTL_MP_CHECK_BUFFER_LIST = 0x233ED4;
constexpr ULONG IOCTL_MP_MAP_REGISTERS_USER = 0x233F20;
constexpr ULONG IOCTL_MP_PROBE = 0x233F24;
constexpr ULONG IOCTL_MP_LOCK_PAGEABLE_DATA = 0x233F44;
constexpr ULONG IOCTL_MP_GET_CURRENT_PROCESS = 0x233F74;
constexpr ULONG IOCTL_MP_MAP_PAGE_TO_PROCESS = 0x233F78;

// IOCTL_MP_ALLOC_POOL: in ULONG size, out the block's address. IOCTL_MP_FREE_POOL: in the address.
struct MP_POOL_BLOCK {
  PVOID pvBlock;
};

// IOCTL_MP_GET_PROCESS_ID: one record in and out.
constexpr ULONG_PTR MP_CURRENT_PROCESS = 0xFFFFFFFF;
struct MP_PROCESS_ID_REQUEST {
  HANDLE hProcess;        // MP_CURRENT_PROCESS: the caller
  ULONG_PTR ulProcessId;  // out
  ULONG ulValue;          // copied through
};

// IOCTL_MP_GET_CURRENT_PROCESS: out exactly one process object.
struct MP_PROCESS_OBJECT {
  PVOID pvProcess;
};

// IOCTL_MP_MAP_PAGE_TO_PROCESS: in exactly this record, out exactly one ULONG (1 mapped, 0 not).
struct MP_MAP_PAGE_REQUEST {
  PVOID pvProcess;
  PVOID pvUserAddress;
  ULONG ulLength;
};

// IOCTL_MP_MAP_POOL_TO_PROCESS, IOCTL_MP_MAP_KERNEL_BUFFER, IOCTL_MP_UNMAP_KERNEL_BUFFER: in this record
// (the address is the kernel address to map, or the user address to unmap), out the reply (mapping only).
struct MP_PROCESS_MAPPING {
  HANDLE hProcess;  // MP_CURRENT_PROCESS: the caller
  ULONG_PTR ulValue;
  ULONG ulLength;
  PVOID pvAddress;
  ULONG_PTR ulReserved;
};
struct MP_PROCESS_MAPPING_REPLY {
  ULONG_PTR ulValue;
  ULONG ulLength;
  PVOID pvUserAddress;
  ULONG_PTR ulZero;
};

// IOCTL_MP_LOCK_USER_BUFFER / IOCTL_MP_UNLOCK_USER_BUFFER.
struct MP_USER_BUFFER_LOCK {
  PVOID pvAddress;
  ULONG ulLength;
  PULONG pulPageList;  // one ULONG physical address (low dword) per page
};

// IOCTL_MP_LOCK_USER_PAGES: in ULONG page-directory index (0-1023), out this record.
struct MP_USER_PAGE_TABLE {
  PVOID pvLock;
  PVOID pvUserAddress;
};
constexpr ULONG MP_PAGE_DIRECTORY_ENTRIES = 1024;
// IOCTL_MP_UNLOCK_USER_PAGES: in this record.
struct MP_USER_PAGE_TABLES {
  PVOID apvLocks[MP_PAGE_DIRECTORY_ENTRIES];
  PVOID apvUserAddresses[MP_PAGE_DIRECTORY_ENTRIES];
};

// IOCTL_MP_MAP_REGISTERS_USER: out this record.
struct MP_REGISTERS_USER {
  ULONG_PTR ulReserved;
  PVOID pvRegisters;  // the register aperture in the calling process, or null
};

// IOCTL_MP_PROBE: in at least this many bytes; no action.
constexpr ULONG MP_PROBE_INPUT_BYTES = 8;

// IOCTL_MP_LOCK_PAGEABLE_DATA: in exactly one address, out the section handle.
struct MP_PAGEABLE_SECTION {
  PVOID pvAddress;
};

// IOCTL_MP_CHECK_BUFFER_LIST.
struct MP_BUFFER_LIST_CHECK {
  PVOID pvStart;
  ULONG ulReserved4;
  ULONG ulStride;
  ULONG ulReserved12;
  ULONG ulCount;
};

}  // extern "C"
