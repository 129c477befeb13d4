// The pool manager of a device: ten pools, one per kind of memory, each a list of segments with a heap of
// blocks. Pools that grow take new segments from the miniport and give wholly free ones back when trimmed.
// The manager also keeps the caches of block, bin and segment records the heaps use.
#pragma once

#include "cmm_handles.h"
#include "cmm_heap.h"
#include "cmm_miniport.h"
#include "cmm_options.h"

struct CMM_DEVICE;
struct QS_STATE;

constexpr ULONG CMM_POOL_FB = 1;
constexpr ULONG CMM_POOL_INVISIBLE_FB = 2;
constexpr ULONG CMM_POOL_NON_PAGEABLE = 6;
constexpr ULONG CMM_POOL_PAGEABLE = 7;
constexpr ULONG CMM_POOL_SHARED_PAGEABLE = 8;
constexpr ULONG CMM_POOL_HIZ = 9;
constexpr ULONG CMM_POOL_KINDS = 10;
constexpr ULONG CMM_SEGMENT_RECORDS = 255;

// Pool-kind mask bits beyond the kinds.
constexpr ULONG CMM_MASK_KINDS = 0x1FF;
constexpr ULONG CMM_MASK_ZERO = 0x10000000;
constexpr ULONG CMM_MASK_TOP_DOWN = 0x40000000;
constexpr ULONG CMM_MASK_BOTTOM_UP = 0x80000000;

// Pool enable bits (low 13 bits of the bus flag word).
constexpr ULONG CMM_ENABLE_AGP = 0x2;
constexpr ULONG CMM_ENABLE_PCI_GART = 0x10;
constexpr ULONG CMM_ENABLE_GART_USWC = 0x100;
constexpr ULONG CMM_ENABLE_GART_CACHEABLE = 0x400;
constexpr ULONG CMM_ENABLE_MASK = 0x1FFF;

// Use codes of blocks this part takes.
constexpr ULONG CMM_USE_CARVED_PARENT = 0x81;
constexpr ULONG CMM_USE_QUEUE_STATE = 0xA0;
constexpr ULONG CMM_USE_INTERNAL = 0x80;

struct CMM_POOL_MANAGER;

struct CMM_POOL {
  CMM_POOL_MANAGER* pManager;
  ULONG ulKind;
  const char* pszName;
  CMM_SEGMENT* pFirst;
  CMM_SEGMENT* pLast;
  ULONG ulCount;
  ULONGLONG ullBusAddress;
  PUCHAR pucKernelAddress;
  ULONG ulCardAddress;
  ULONG ulTotal;
  ULONG ulInitial;
  ULONG ulStep;
  ULONG ulGranule;
  BOOLEAN bEnabled;
  CMM_SEGMENT* pReservation;  // kinds 0, 3-5
};

// A (segment, block) pair: where an allocation lives.
struct CMM_ALLOC {
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
};

struct CMM_POOL_MANAGER final : CMM_RECORD_CACHE, CMM_HEAP_SOURCE {
  ULONG flEnable;
  CMM_POOL* apTable[CMM_POOL_KINDS];  // kinds 0-8, then null
  CMM_POOL aPools[CMM_POOL_KINDS];
  // record caches
  PVOID pvChunks;  // each chunk begins with the link to the previous one
  CMM_BLOCK* pFreeBlocks;
  ULONG ulFreeBlocks;
  CMM_FREE_BIN* pFreeBins;
  ULONG ulFreeBins;
  CMM_SEGMENT* pFreeSegments;
  ULONG ulFreeSegments;
  // the device and the open request
  CMM_DEVICE* pDevice;
  PVOID* ppSecondSlot;
  ULONG flOpen;
  ULONG ulGranule;
  BOOLEAN bStarted;
  // from the memory layout
  ULONG ulLayout392;
  ULONG ulLayout396;
  ULONGLONG ullLocalMemory;
  ULONG ulAgpAttribute;

  CMM_BLOCK* TakeBlock() override;
  void GiveBlock(CMM_BLOCK* pBlock) override;
  CMM_FREE_BIN* TakeBin() override;
  void GiveBin(CMM_FREE_BIN* pBin) override;
  // The device heap: zeroed internal records (a header before each keeps its allocation).
  PVOID TakeZeroed(ULONG ulBytes) override;
  void Give(PVOID pvBlock) override;
};

// Creates the manager in miniport memory (zeroed) and fills its table; null when no memory.
CMM_POOL_MANAGER* CMM_CreatePoolManager(CMM_DEVICE* pDevice);
void CMM_DestroyPoolManager(CMM_POOL_MANAGER* pManager);
void CMM_ConstructPoolManager(CMM_POOL_MANAGER* pManager);
BOOL CMM_InitPoolManager(CMM_POOL_MANAGER* pManager, const CMM_OPEN_REQUEST* pRequest);

// A block of ulSize bytes from the admitted pools; its kernel address (0 when none) and the pair.
ULONG_PTR CMM_AllocFromPools(ULONG ulSize, CMM_POOL_MANAGER* pManager, ULONG flMask, const CMM_ALIGNMENT* pAlignment,
                             const CMM_WINDOW* pWindow, CMM_ALLOC* pOut);
void CMM_FreeToPool(const CMM_ALLOC* pAlloc);
ULONG_PTR CMM_AllocInternal(CMM_POOL_MANAGER* pManager, ULONG ulSize, CMM_ALLOC* pOut);
ULONG_PTR CMM_AllocInternalAligned(CMM_POOL_MANAGER* pManager, ULONG ulSize, CMM_ALLOC* pOut);
CMM_SEGMENT* CMM_GrowPool(CMM_POOL* pPool, ULONG ulSize);
BOOL CMM_TrimPool(CMM_POOL* pPool);
BOOL CMM_TrimPools(CMM_POOL_MANAGER* pManager);
BOOL CMM_ReleaseDeferredBlocks(CMM_POOL_MANAGER* pManager, ULONG flMask, CMM_STAMP StampA, CMM_STAMP StampB);
CMM_SEGMENT* CMM_CarveSegment(CMM_POOL* pPool, ULONG ulSize, const CMM_ALIGNMENT* pAlignment);
void CMM_ReleaseCarvedSegment(CMM_SEGMENT* pSegment, CMM_POOL* pPool);
void CMM_SetPoolEnableFlags(CMM_POOL_MANAGER* pManager, ULONG flFlags);
ULONG CMM_RemapGartPools(CMM_POOL_MANAGER* pManager);
QS_STATE* CMM_CreateQueueServerState(CMM_POOL_MANAGER* pManager);
void CMM_DestroyQueueServerState(CMM_POOL_MANAGER* pManager, QS_STATE* pState);
ULONG CMM_TypedBlockBytes(const CMM_POOL* pPool);
void CMM_ShutdownPools(CMM_POOL_MANAGER* pManager);
void CMM_FreePoolRecords(CMM_POOL_MANAGER* pManager);

// Kind-9 segments (the depth memories): carved at address 0 with exact sizes.
CMM_SEGMENT* CMM_CarveDepthSegment(CMM_POOL* pPool, ULONG ulSize);
void CMM_FreeDepthSegment(CMM_SEGMENT* pSegment);

// Free bytes of a segment; the pool's bytes in use.
ULONG CMM_SegmentFreeBytes(const CMM_SEGMENT* pSegment);
ULONG CMM_PoolBytesInUse(const CMM_POOL* pPool);
