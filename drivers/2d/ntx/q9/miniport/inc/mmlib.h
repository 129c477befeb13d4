// The multimedia library as the miniport core calls it: memory negotiation records and entries.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// One buffer the library asks for (kept in its context, linked in list order).
struct MM_MEMORY_ENTRY {
  ULONG ulReserved0;
  ULONG ulReserved4;
  MM_MEMORY_ENTRY* pNext;
  ULONG ulBusAddress;    // granted chip address (second address of the region), written by the miniport
  PVOID pvLinear;        // granted address (first address of the region), written by the miniport; null: none
  ULONG ulSize;          // MM_MEMORY_ENTRY_SIZE
  ULONG ulRequestId;
  ULONG ulKind;          // request: 0 lets the preferences decide, else the only candidate; reply: the kind granted
  ULONG ulLength;
  ULONG ulReserved36;
  UCHAR aucPreferences[8];  // candidate kinds in order; 0 ends
};
constexpr ULONG MM_MEMORY_ENTRY_SIZE = sizeof(MM_MEMORY_ENTRY);

// Memory kinds (bits of a candidate).
constexpr ULONG MM_KIND_PCIGART = 0x1;
constexpr ULONG MM_KIND_AGP = 0x2;
constexpr ULONG MM_KIND_FRAME_BUFFER = 0x4;

struct MM_MEMORY_REQUEST {
  ULONG ulSize;  // MM_MEMORY_REQUEST_SIZE
  ULONG ulFunction;
  ULONG ulCount;
  MM_MEMORY_ENTRY* pFirst;
};
constexpr ULONG MM_MEMORY_REQUEST_SIZE = sizeof(MM_MEMORY_REQUEST);
constexpr ULONG MMMEM_LIST_REQUESTS = 1;
constexpr ULONG MMMEM_ACCEPT = 2;
constexpr ULONG MMMEM_NOP = 3;

// Notification codes of the library's notify entry.
constexpr ULONG MMNOTIFY_BEFORE_MODE_SET = 1;
constexpr ULONG MMNOTIFY_AFTER_MODE_SET = 2;
constexpr ULONG MMNOTIFY_DISPLAY_CHANGE_BEGIN = 5;
constexpr ULONG MMNOTIFY_DISPLAY_CHANGE_DONE = 6;
constexpr ULONG MMNOTIFY_BEFORE_POWER_DOWN = 7;
constexpr ULONG MMNOTIFY_AFTER_POWER_UP = 9;

// Entry points the library writes into the extension, in this order.
enum MM_ENTRY : ULONG { MM_ENTRY_QUERY_INTERFACE, MM_ENTRY_INTERRUPT, MM_ENTRY_CHILD_DESCRIPTOR, MM_ENTRY_NOTIFY, MM_ENTRY_PRIVATE_REQUEST };
using PFN_MM_NOTIFY = ULONG (*)(PVOID MmContext, ULONG Code);

ULONG ulMMNegotiateMemory(PVOID Reserved, PVOID MmContext, MM_MEMORY_REQUEST* Request);
void vMMSetupAfterAllocation(PVOID Reserved, PVOID MmContext);

}  // extern "C"
