// Typed handle tables: the module hands its callers 32-bit handles, indices into per-device tables,
// never pointers. Entry 0 is never handed out; a free entry holds null. Insertion scans on from the last
// handle, wraps to the lowest free entry, and doubles the table when it is full.
#pragma once

#include "win/types.h"

// Where the module's records come from: the device heap (or, in tests, a double of it).
class CMM_HEAP_SOURCE {
 public:
  virtual PVOID TakeZeroed(ULONG ulBytes) = 0;  // null when none can be had
  virtual void Give(PVOID pvBlock) = 0;

 protected:
  ~CMM_HEAP_SOURCE() = default;
};

struct CMM_HANDLE_TABLE {
  CMM_HEAP_SOURCE* pHeap;
  PVOID* ppItems;
  ULONG ulCapacity;
  ULONG ulLast;
  ULONG ulGrowCount;
  const char* pszName;
};

// The four handle types and their initial capacities (the surface table's is the module-wide value).
constexpr ULONG CMM_HCLIENT_CAPACITY = 128;
constexpr ULONG QS_HLIST_CAPACITY = 64;
constexpr ULONG QS_HCLIENT_CAPACITY = 32;
constexpr char CMM_HSURF_NAME[] = "CMM_HSURF";
constexpr char QS_HLIST_NAME[] = "QS_HLIST";
constexpr char QS_HCLIENT_NAME[] = "QS_HCLIENT";
constexpr char CMM_HCLIENT_NAME[] = "CMM_HCLIENT";

// Frees an earlier item array, takes a zeroed one of the capacity; TRUE when the capacity is not 0 and
// the array was had.
BOOL CMM_CreateHandleTable(CMM_HEAP_SOURCE* pHeap, CMM_HANDLE_TABLE* pTable, ULONG ulCapacity, const char* pszName);
// The new handle, or 0 when no entry could be had even after growth (the table is then unchanged).
ULONG CMM_InsertHandle(CMM_HANDLE_TABLE* pTable, PVOID pvItem);
// The entry; null for a free entry, handle 0 and handles at or above the capacity.
PVOID CMM_LookupHandle(const CMM_HANDLE_TABLE* pTable, ULONG ulHandle);
void CMM_RemoveHandle(CMM_HANDLE_TABLE* pTable, ULONG ulHandle);
void CMM_FreeHandleTable(CMM_HANDLE_TABLE* pTable);
