// Typed handle tables.
#include "cmm_handles.h"

#include "cmm_module.h"

namespace {

// Callers start at 1 or above, so 0 can only mean that nothing is free.
ULONG FindFree(const CMM_HANDLE_TABLE* pTable, ULONG ulFrom) {
  for (ULONG i = ulFrom; i < pTable->ulCapacity; ++i)
    if (!pTable->ppItems[i]) return i;
  return 0;
}

BOOL Grow(CMM_HANDLE_TABLE* pTable) {
  // Keeps the doubled byte count within 31 bits; with 8-byte pointers the largest capacity that
  // may grow is 0x7FFFFFF.
  if (pTable->ulCapacity > 0x7FFFFFFF / sizeof(PVOID) / 2) return FALSE;
  const ULONG ulOldBytes = pTable->ulCapacity * static_cast<ULONG>(sizeof(PVOID));
  auto** ppNew = static_cast<PVOID*>(pTable->pHeap->TakeZeroed(ulOldBytes * 2));
  if (!ppNew) return FALSE;
  // Entries keep their indices, so handles already given out stay valid, and the zeroed upper half
  // counts as free.
  g_CmmModule.pfnCopyMemory.load()(ppNew, pTable->ppItems, ulOldBytes);
  pTable->pHeap->Give(pTable->ppItems);
  pTable->ppItems = ppNew;
  pTable->ulCapacity *= 2;
  ++pTable->ulGrowCount;
  pTable->ulLast = 0;
  return TRUE;
}

}  // namespace

// The table's old fields are read first, so it must be zeroed or hold an earlier table.
BOOL CMM_CreateHandleTable(CMM_HEAP_SOURCE* pHeap, CMM_HANDLE_TABLE* pTable, ULONG ulCapacity, const char* pszName) {
  if (pTable->ppItems && pTable->pHeap) pTable->pHeap->Give(pTable->ppItems);
  *pTable = CMM_HANDLE_TABLE{.pHeap = pHeap, .ppItems = nullptr, .ulCapacity = 0, .ulLast = 0, .ulGrowCount = 0,
                             .pszName = pszName};
  if (ulCapacity == 0 || ulCapacity > 0x7FFFFFFF / sizeof(PVOID) || !pHeap) return FALSE;
  pTable->ppItems = static_cast<PVOID*>(pHeap->TakeZeroed(ulCapacity * static_cast<ULONG>(sizeof(PVOID))));
  if (!pTable->ppItems) return FALSE;
  pTable->ulCapacity = ulCapacity;
  return TRUE;
}

ULONG CMM_InsertHandle(CMM_HANDLE_TABLE* pTable, PVOID pvItem) {
  if (!pTable->ppItems || !pvItem) return 0;
  // Starting past the last handle delays reuse: after 5 is issued and removed, 6 is tried before 5
  // comes round again.
  ULONG ulHandle = FindFree(pTable, pTable->ulLast + 1);
  if (!ulHandle) ulHandle = FindFree(pTable, 1);
  if (!ulHandle) {
    if (!Grow(pTable)) return 0;
    // The old part was full, so a table of 128 now yields handle 128.
    ulHandle = FindFree(pTable, 1);
    if (!ulHandle) return 0;
  }
  pTable->ppItems[ulHandle] = pvItem;
  pTable->ulLast = ulHandle;
  return ulHandle;
}

PVOID CMM_LookupHandle(const CMM_HANDLE_TABLE* pTable, ULONG ulHandle) {
  if (!pTable || !pTable->ppItems || ulHandle == 0 || ulHandle >= pTable->ulCapacity) return nullptr;
  return pTable->ppItems[ulHandle];
}

// Clears only the entry; the item itself is left to the caller.
void CMM_RemoveHandle(CMM_HANDLE_TABLE* pTable, ULONG ulHandle) {
  if (!pTable || !pTable->ppItems || ulHandle == 0 || ulHandle >= pTable->ulCapacity) return;
  pTable->ppItems[ulHandle] = nullptr;
}

void CMM_FreeHandleTable(CMM_HANDLE_TABLE* pTable) {
  if (pTable->ppItems && pTable->pHeap) pTable->pHeap->Give(pTable->ppItems);
  // With no array and capacity 0, later lookups return null and inserts return 0.
  pTable->ppItems = nullptr;
  pTable->ulCapacity = 0;
  pTable->ulLast = 0;
}
