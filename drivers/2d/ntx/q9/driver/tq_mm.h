// What the driver keeps of the memory manager: the driver-wide binding block that holds the services by
// id, and the few driver-side names for the shared records of cmmqs_services.h.
#pragma once

#include "tq_linkage.h"

#include <cstddef>

#include "cmmqs_services.h"
#include "win/winddi.h"

TQ_BEGIN_NAMES

// The queue-server state as the driver reads it: its shared head.
inline QS_STATE_HEAD* pQueueHead(QS_STATE* pQueue) { return reinterpret_cast<QS_STATE_HEAD*>(pQueue); }

// ---- the driver-wide binding block ----
struct MM_BINDING {
  ULONG cRefs;
  HANDLE hImage;
  PFN_CMMQS_GET_PROC_ADDRESS pfnGetProcAddress;
  PVOID apfn[CMMQS_LAST_SERVICE_ID + 1];  // by service id
};
extern MM_BINDING g_mm;

BOOL bLoadMemoryManagerModule();
void vUnloadMemoryManagerModule();

TQ_END_NAMES

template <class F>
inline F MmService(ULONG id) {
  return reinterpret_cast<F>(g_mm.apfn[id]);
}

// A heap block the memory manager handed over (its answer record, the heap handle in the third word) given
// back: the free service takes a request naming the block by that handle.
inline ULONG ulFreeHeapBlock(CMM_CLIENT* hClient, const CMM_MEMORY_ANSWER& block) {
  CMM_MEMORY_REQUEST r{};
  r.ulSize = CMM_MEMORY_REQUEST_SIZE;
  r.ulHandle = block.ulHandle;
  return MmService<PFN_CMM_FREE_MEMORY>(CMMQS_ID_CMM_FREE_MEMORY)(hClient, &r);
}
