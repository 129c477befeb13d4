// The range cache of the user-buffer aperture: the pages of the GART range through which user buffers
// are locked for the engine, handed out first fit from the lowest address and merged again when they come
// back. One page more than the buffer needs is taken, as the lock request's page list wants.
#pragma once

#include "cmm_handles.h"

struct CMM_GART_RANGE {
  CMM_GART_RANGE* pNext;
  CMM_GART_RANGE* pPrev;
  PVOID pvOwner;     // the client that took it
  ULONG ulAddress;   // aperture address of the first page
  ULONG ulFirstPage;
  PVOID pvUser;      // the locked mapping's user address and flags
  ULONG flFlags;
  ULONG ulPages;
};

struct CMM_GART_RANGES {
  CMM_HEAP_SOURCE* pHeap;
  CMM_GART_RANGE* pFree;  // ascending addresses
  CMM_GART_RANGE* pUsed;
};

// One free range {address, first page 0, pages}; FALSE when its record cannot be had or the range would
// reach past 4 GB (the cache is then empty and nothing can be locked through the GART).
BOOL CMM_InitGartRanges(CMM_GART_RANGES* pCache, CMM_HEAP_SOURCE* pHeap, ULONG ulAddress, ULONG ulPages);
// A range for the bytes, or null (0 bytes, or nothing free that fits).
CMM_GART_RANGE* CMM_TakeGartRange(CMM_GART_RANGES* pCache, ULONG ulBytes, PVOID pvOwner);
void CMM_ReturnGartRange(CMM_GART_RANGES* pCache, CMM_GART_RANGE* pRange);
void CMM_FreeGartRanges(CMM_GART_RANGES* pCache);

// The result code of a miniport error of the map request.
ULONG CMM_MapResultOfError(ULONG ulError);
