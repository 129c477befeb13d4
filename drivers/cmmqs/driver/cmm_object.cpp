// The module's root object: its memory, taken and given back.
#include "cmm_object.h"

#include "cmm_device.h"
#include "cmm_pools.h"

void* CMM_AllocObjectMemory(CMM_POOL_MANAGER* pHeap, ULONG ulSize, BOOL bAligned, CMM_BLOCK** ppBlock,
                            CMM_SEGMENT** ppSegment) {
  if (!pHeap || ulSize > 0xFFFFFFF0u) return nullptr;
  const ULONG size = (ulSize + 15) & ~15u;
  CMM_ALLOC a{};
  const ULONG_PTR p = bAligned ? CMM_AllocInternalAligned(pHeap, size, &a) : CMM_AllocInternal(pHeap, size, &a);
  if (!p) return nullptr;
  *ppBlock = a.pBlock;
  *ppSegment = a.pSegment;
  return reinterpret_cast<void*>(p);
}

void CMM_OBJECT::operator delete(CMM_OBJECT* p, std::destroying_delete_t) {
  const CMM_ALLOC own{p->pOwnSegment, p->pOwnBlock};
  CMM_POOL_MANAGER* heap = p->pHeap;
  // An object without a heap is the device, in miniport memory given back through its own handles.
  const CMM_DEVICE* d = heap ? nullptr : p->pDevice;
  const CMM_HANDLES handles = d ? d->Handles : CMM_HANDLES{};
  const bool bHandles = d && d->bHandles;
  p->~CMM_OBJECT();
  if (heap) CMM_FreeToPool(&own);
  else CMM_FreeSystemBlock(p, bHandles ? &handles : nullptr);
}
