// Memory services: pool, MDLs, page mapping, contiguous and common buffers, physical addresses,
// register accessors, user-memory probes (which return a checked result here: no exceptions).
#pragma once

#include "win/status.h"
#include "win/types.h"

extern "C" {

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

}  // extern "C"
