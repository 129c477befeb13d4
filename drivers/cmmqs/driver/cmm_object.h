// The root of the module's objects. Every object starts with its class pointer, the allocation record of
// its own memory (the heap block and its segment), the heap it came from and the device it belongs to.
// Deleting an object runs its destructor and then gives its memory back to that heap; an object without
// a heap (the device) lives in a block of the miniport's memory, which goes back there.
#pragma once

#include <new>
#include <utility>

#include "cmm_heap.h"

struct CMM_POOL_MANAGER;
struct CMM_DEVICE;

struct CMM_OBJECT {
  CMM_OBJECT() = default;
  CMM_OBJECT(const CMM_OBJECT&) = default;
  CMM_OBJECT& operator=(const CMM_OBJECT&) = default;
  virtual ~CMM_OBJECT() = default;
  // The deleting destructor.
  void operator delete(CMM_OBJECT* pObject, std::destroying_delete_t);

  CMM_BLOCK* pOwnBlock = nullptr;
  CMM_SEGMENT* pOwnSegment = nullptr;
  CMM_POOL_MANAGER* pHeap = nullptr;
  CMM_DEVICE* pDevice = nullptr;
};
static_assert(sizeof(CMM_OBJECT) == 5 * sizeof(void*), "class pointer, allocation record, heap, device");

// Zeroed memory for an object from the device heap (the "Pageable" pool), its size rounded up to 16;
// bAligned takes it 16-byte aligned without growing the pool. Null when none can be had.
void* CMM_AllocObjectMemory(CMM_POOL_MANAGER* pHeap, ULONG ulSize, BOOL bAligned, CMM_BLOCK** ppBlock,
                            CMM_SEGMENT** ppSegment);

// A new object of the device heap with its root header filled in; null when no memory could be had.
template <typename T, typename... A>
T* CMM_NewObjectFrom(CMM_POOL_MANAGER* pHeap, CMM_DEVICE* pDevice, BOOL bAligned, A&&... args) {
  static_assert(std::is_base_of_v<CMM_OBJECT, T>);
  CMM_BLOCK* pBlock = nullptr;
  CMM_SEGMENT* pSegment = nullptr;
  void* pv = CMM_AllocObjectMemory(pHeap, sizeof(T), bAligned, &pBlock, &pSegment);
  if (!pv) return nullptr;
  T* p = new (pv) T(std::forward<A>(args)...);
  p->pOwnBlock = pBlock;
  p->pOwnSegment = pSegment;
  p->pHeap = pHeap;
  p->pDevice = pDevice;
  return p;
}
template <typename T, typename... A>
T* CMM_NewObject(CMM_POOL_MANAGER* pHeap, CMM_DEVICE* pDevice, A&&... args) {
  return CMM_NewObjectFrom<T>(pHeap, pDevice, FALSE, std::forward<A>(args)...);
}
