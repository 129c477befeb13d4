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

// A (segment, block) pair: where an allocation lives.
struct CMM_ALLOC {
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
};

// A pool: the segments of one kind of memory. The base answers for the kinds that cannot grow or give
// memory back (a segment's record alone goes); each kind's class overrides what its memory needs.
struct CMM_POOL {
  CMM_POOL() = default;
  CMM_POOL(const CMM_POOL&) = delete;
  CMM_POOL& operator=(const CMM_POOL&) = delete;

  // The virtual operations, in slot order.
  // Sets the manager, sizes and first segments from the memory layout (null for the depth pool).
  virtual BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout);
  // Empties every segment and frees it.
  virtual void ReleaseAll();
  // A new segment of at least ulSize bytes, or none.
  virtual CMM_SEGMENT* Grow(ULONG ulSize);
  // Frees the wholly free segments it may free; TRUE when one was freed.
  virtual BOOL Trim();
  // Gives a segment's memory back and its record to the cache; FALSE when the memory stays.
  virtual BOOL FreeSegment(CMM_SEGMENT* pSegment);
  // ulSize bytes of this kind turned into a segment of their own (a private heap), or none.
  virtual CMM_SEGMENT* CarveSegment(ULONG ulSize, const CMM_ALIGNMENT* pAlignment);
  // Sizes an aperture pool and takes its reservation segment (the aperture kinds only).
  virtual BOOL SetAperture(ULONG ulTotal, ULONG ulCardAddress);

  CMM_POOL_MANAGER* pManager = nullptr;
  ULONG ulKind = 0;
  const char* pszName = nullptr;
  CMM_SEGMENT* pFirst = nullptr;
  CMM_SEGMENT* pLast = nullptr;
  ULONG ulCount = 0;
  ULONGLONG ullBusAddress = 0;
  PUCHAR pucKernelAddress = nullptr;
  ULONG ulCardAddress = 0;
  ULONG ulTotal = 0;
  ULONG ulInitial = 0;
  ULONG ulStep = 0;
  ULONG ulGranule = 0;
  BOOLEAN bEnabled = FALSE;
  CMM_SEGMENT* pReservation = nullptr;  // the aperture kinds: which ranges of the aperture back a segment

 protected:
  CMM_POOL(ULONG ulPoolKind, const char* pszPoolName) : ulKind(ulPoolKind), pszName(pszPoolName) {}
  // The initial size and grow step rounded to the granule (an initial option of 0: the step).
  void SetSizes(ULONG ulInitialOption, ULONG ulStepOption, ULONG ulPoolGranule);
  // Init of the system-memory kinds: the manager, and the sizes from the kind's two options.
  void InitSizes(CMM_POOL_MANAGER* pManager, ULONG CMM_OPTION_VALUES::*pulInitialOption,
                 ULONG CMM_OPTION_VALUES::*pulStepOption);
  // A new segment goes into the list before the first one with a higher raw address.
  void Link(CMM_SEGMENT* pSegment);
  // The segment leaves the list, its blocks and its record go back to the caches.
  void Drop(CMM_SEGMENT* pSegment);
  // Trim's walk from the last segment to the second: wholly free ones are freed (not while mapped for a
  // process, with bKeepViewed).
  BOOL FreeWholeSegments(BOOL bKeepViewed);
  // The segment's heap: one free block over its size; FALSE when no block record could be had.
  BOOL InitHeap(CMM_SEGMENT* pSegment);
};

// The frame buffer's CPU-visible part: one segment from the layout.
struct CMM_FB_POOL final : CMM_POOL {
  CMM_FB_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  CMM_SEGMENT* CarveSegment(ULONG ulSize, const CMM_ALIGNMENT* pAlignment) override;  // from the top
};

// Local memory beyond the CPU-visible part: one segment, when the miniport reports a length.
struct CMM_INVISIBLE_FB_POOL final : CMM_POOL {
  CMM_INVISIBLE_FB_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
};

// The pools inside an aperture (AGP and the three PCI-GART kinds): a reservation segment spans the
// aperture, and each segment occupies one of its blocks. A segment mapped for a process is never freed.
struct CMM_APERTURE_POOL : CMM_POOL {
  void ReleaseAll() override;
  BOOL Trim() override;

 protected:
  using CMM_POOL::CMM_POOL;
  ~CMM_APERTURE_POOL() = default;
  // An empty reservation segment; with a total, one free block over the aperture at the card address.
  BOOL TakeReservation(ULONG ulApertureTotal, ULONG ulApertureCardAddress);
  // ulSize bytes of the aperture (first fit, page aligned), or none.
  CMM_BLOCK* Reserve(ULONG ulSize);
};

// AGP memory committed through the miniport inside the AGP aperture; its first segment (the range
// committed at start) belongs to the miniport.
struct CMM_AGP_POOL final : CMM_APERTURE_POOL {
  CMM_AGP_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  CMM_SEGMENT* Grow(ULONG ulSize) override;
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;
  BOOL SetAperture(ULONG ulTotal, ULONG ulCardAddress) override;

 private:
  CMM_AGP_WINDOW Window() const;
};

// A PCI-GART aperture whose segments the miniport allocates at a card address of the reservation.
struct CMM_GART_POOL : CMM_APERTURE_POOL {
  CMM_SEGMENT* Grow(ULONG ulSize) override;
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;

 protected:
  using CMM_APERTURE_POOL::CMM_APERTURE_POOL;
  ~CMM_GART_POOL() = default;
  // What tells the kinds apart: the layout's aperture size and memory block, and the two sizing options.
  struct GART_KIND {
    ULONG MP_MEMORY_LAYOUT::*pulApertureSize;
    ULONG ulBlockKind;
    ULONG CMM_OPTION_VALUES::*pulInitialOption;
    ULONG CMM_OPTION_VALUES::*pulStepOption;
  };
  // Init of every kind: the aperture the layout gives the kind.
  BOOL InitAperture(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout, const GART_KIND& kind);
  // SetAperture of every kind: the aperture's total, the pool's sizes from the kind's two options, and the
  // reservation segment.
  BOOL SizeAperture(ULONG ulTotal, ULONG ulCardAddress, const GART_KIND& kind);
};

struct CMM_GART_USWC_POOL final : CMM_GART_POOL {
  CMM_GART_USWC_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  BOOL SetAperture(ULONG ulTotal, ULONG ulCardAddress) override;

 private:
  static const GART_KIND kGartUswc;
};
struct CMM_PCI_GART_POOL final : CMM_GART_POOL {
  CMM_PCI_GART_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  BOOL SetAperture(ULONG ulTotal, ULONG ulCardAddress) override;

 private:
  static const GART_KIND kPciGart;
};
struct CMM_GART_CACHEABLE_POOL final : CMM_GART_POOL {
  CMM_GART_CACHEABLE_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  BOOL SetAperture(ULONG ulTotal, ULONG ulCardAddress) override;

 private:
  static const GART_KIND kGartCacheable;
};

// Non-paged system memory in blocks from the miniport.
struct CMM_NON_PAGEABLE_POOL final : CMM_POOL {
  CMM_NON_PAGEABLE_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  CMM_SEGMENT* Grow(ULONG ulSize) override;
  BOOL Trim() override;
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;
};

// System memory from the miniport's memory service; the pool starts with one segment.
struct CMM_PAGEABLE_POOL final : CMM_POOL {
  CMM_PAGEABLE_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  CMM_SEGMENT* Grow(ULONG ulSize) override;
  BOOL Trim() override;
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;
};

// Sized from its options, but it never has memory: its growth answers none.
struct CMM_SHARED_PAGEABLE_POOL final : CMM_POOL {
  CMM_SHARED_PAGEABLE_POOL();
  BOOL Init(CMM_POOL_MANAGER* pManager, const MP_MEMORY_LAYOUT* pLayout) override;
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;  // nothing: the segment stays
};

// The chip's on-die depth-compression memories: segments at address 0 with exact sizes, carved and
// freed by the depth layout.
struct CMM_HIZ_POOL final : CMM_POOL {
  CMM_HIZ_POOL();
  BOOL FreeSegment(CMM_SEGMENT* pSegment) override;
  CMM_SEGMENT* CarveSegment(ULONG ulSize, const CMM_ALIGNMENT* pAlignment) override;
};

// The ten pool objects of a manager, embedded, reached by kind.
struct CMM_POOL_SET {
  CMM_AGP_POOL Agp;
  CMM_FB_POOL FrameBuffer;
  CMM_INVISIBLE_FB_POOL InvisibleFrameBuffer;
  CMM_GART_USWC_POOL GartUswc;
  CMM_PCI_GART_POOL PciGart;
  CMM_GART_CACHEABLE_POOL GartCacheable;
  CMM_NON_PAGEABLE_POOL NonPageable;
  CMM_PAGEABLE_POOL Pageable;
  CMM_SHARED_PAGEABLE_POOL SharedPageable;
  CMM_HIZ_POOL HiZ;
  // The pool of a kind (0-9).
  CMM_POOL& operator[](ULONG ulKind);
  const CMM_POOL& operator[](ULONG ulKind) const;
};

struct CMM_POOL_MANAGER final : CMM_RECORD_CACHE, CMM_HEAP_SOURCE {
  ULONG flEnable;
  CMM_POOL* apTable[CMM_POOL_KINDS];  // kinds 0-8, then null
  CMM_POOL_SET aPools;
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
  // from the memory layout: the two words kept for other parts (the reserved regions to ask the miniport
  // for; the memory size the fixed slots are counted in)
  ULONG ulReservedRegionCount;
  ULONG ulMemorySize;
  ULONGLONG ullLocalMemory;
  ULONG ulAgpAttribute;
  // The engine must be idle before the PCI-GART table is flushed (set by the queue server's write-back
  // settings).
  BOOLEAN bIdleBeforeGartFlush;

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
// The growth policy: the pool's step (its initial size while it has no segment) or the request, whichever
// is larger, then after a trim once more, then exactly the request rounded to the granule.
CMM_SEGMENT* CMM_GrowPool(CMM_POOL* pPool, ULONG ulSize);
// Every pool gives back its wholly free segments; TRUE when one did.
BOOL CMM_TrimPools(CMM_POOL_MANAGER* pManager);
BOOL CMM_ReleaseDeferredBlocks(CMM_POOL_MANAGER* pManager, ULONG flMask, CMM_STAMP StampA, CMM_STAMP StampB);
void CMM_ReleaseCarvedSegment(CMM_SEGMENT* pSegment, CMM_POOL* pPool);
void CMM_SetPoolEnableFlags(CMM_POOL_MANAGER* pManager, ULONG flFlags);
ULONG CMM_RemapGartPools(CMM_POOL_MANAGER* pManager);
QS_STATE* CMM_CreateQueueServerState(CMM_POOL_MANAGER* pManager);
void CMM_DestroyQueueServerState(CMM_POOL_MANAGER* pManager, QS_STATE* pState);
// The bytes of the pool's blocks of use code 2.
ULONG CMM_TypedBlockBytes(const CMM_POOL* pPool);
// A record array from the miniport's memory service: the header (its size and count filled) with a
// zeroed array of count entries behind its entry pointer; a count of 0 gives the header alone. Null when
// the memory cannot be had or the array would not fit 32 bits. The preserve list is one.
MP_REGION_SAVE_LIST* CMM_AllocRecordArray(CMM_POOL_MANAGER* pManager, ULONG ulCount);
void CMM_FreeRecordArray(MP_REGION_SAVE_LIST* pHeader, CMM_POOL_MANAGER* pManager);
void CMM_ShutdownPools(CMM_POOL_MANAGER* pManager);
void CMM_FreePoolRecords(CMM_POOL_MANAGER* pManager);

// Free bytes of a segment; the bytes the pool's segments have in use, and the bytes they hold (free and
// in use: what the pool has committed).
ULONG CMM_SegmentFreeBytes(const CMM_SEGMENT* pSegment);
ULONG CMM_PoolBytesInUse(const CMM_POOL* pPool);
ULONG CMM_PoolCommittedBytes(const CMM_POOL* pPool);
