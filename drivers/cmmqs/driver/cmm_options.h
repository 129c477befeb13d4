// The module's options: asked of the miniport key by key (it reads the adapter's registry key and
// answers the row's default for an absent value), once per device, into the device's option values.
#pragma once

#include "cmm_miniport.h"

// Disable-flag word 0 (the queue server's disable flags).
constexpr ULONG QS_DISABLE_MEM_WRITE = 0x2;
constexpr ULONG QS_DISABLE_TIMESTAMP_WRITE_BACK = 0x4;
constexpr ULONG QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK = 0x8;
constexpr ULONG QS_DISABLE_RPTR_WRITE_BACK = 0x10;
constexpr ULONG QS_DISABLE_3D_SCRATCH0_WRITE_BACK = 0x20;
constexpr ULONG QS_DISABLE_3D_SCRATCH1_WRITE_BACK = 0x40;
constexpr ULONG QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK = 0x80;
constexpr ULONG QS_DISABLE_NEW_AGP_SUPPORT = 0x100;
constexpr ULONG QS_DISABLE_INDIRECT_SUBMIT = 0x1000;
constexpr ULONG QS_DISABLE_MC_REDEFINE = 0x2000;
constexpr ULONG QS_DISABLE_NO_WAIT_SUBMIT = 0x4000;
constexpr ULONG QS_DISABLE_AGP_PM4 = 0x8000;
constexpr ULONG QS_DISABLE_CP_RESYNC = 0x10000;
constexpr ULONG QS_DISABLE_MULTI_CLIP = 0x40000;
constexpr ULONG QS_DISABLE_SUBTRACTIVE_CLIPPING = 0x80000;
constexpr ULONG QS_DISABLE_LOCK_MEMORY = 0x100000;
constexpr ULONG QS_DISABLE_PM4_TS_INTERRUPT = 0x200000;
constexpr ULONG QS_DISABLE_PM4_TS_INLINE_DMA = 0x400000;
constexpr ULONG QS_DISABLE_CONTEXT_SWITCH = 0x800000;
constexpr ULONG QS_DISABLE_FORCE_WAIT_ON_SUBMIT = 0x1000000;
constexpr ULONG QS_DISABLE_DRM = 0x2000000;
constexpr ULONG QS_DISABLE_SMART_SAVE = 0x4000000;
constexpr ULONG QS_IDLE_ON_PCIGART_TLB_FLUSH = 0x8000000;
constexpr ULONG QS_DISABLE_MAP_FB_TO_DUMMY_PAGE = 0x10000000;

constexpr ULONG CMM_OPTION_KEY_DISABLE_SMART_SAVE = 69;
constexpr ULONG CMM_LOCATION_LIMIT = 9;  // location options of 9 or more are not stored

// Pool kinds the write-back block may live in.
constexpr ULONG CMM_POOL_AGP = 0;
constexpr ULONG CMM_POOL_GART_USWC = 3;
constexpr ULONG CMM_POOL_PCI_GART = 4;
constexpr ULONG CMM_POOL_GART_CACHEABLE = 5;

// The device's option values, in the device's order; all zero before the table is read.
struct CMM_OPTION_VALUES {
  ULONG aflDisable[2];
  ULONG ulCommitMultiplier;
  ULONG ulAgpSize;
  ULONG aulUnset1[2];
  // Initial pool sizes: GART USWC, PCI GART, GART Cacheable, Non-Pageable, Pageable, Shared Pageable.
  ULONG ulInitialGartUswc;
  ULONG ulInitialPciGart;
  ULONG ulInitialGartCacheable;
  ULONG ulInitialNonPageable;
  ULONG ulInitialPageable;
  ULONG ulInitialSharedPageable;
  ULONG ulAgpStep;
  ULONG aulUnset2[2];
  // Pool size steps, same order.
  ULONG ulStepGartUswc;
  ULONG ulStepPciGart;
  ULONG ulStepGartCacheable;
  ULONG ulStepNonPageable;
  ULONG ulStepPageable;
  ULONG ulStepSharedPageable;
  ULONG ulCommandBufferMiB;  // "WmAgpPM4BufferSize"
  ULONG ulWptrDelayClocks;
  ULONG ulCpMaxFetchReadRequest;
  ULONG ulRingLocation;
  ULONG ulIndirectLocation;
  ULONG ulSecondIndirectLocation;
  ULONG ulRingSize;
  ULONG ulIndirectSize;
  ULONG ulSecondIndirectSize;
  ULONG ulStampTimeOut;
  ULONG ulStampPollingCount;
  ULONG ulStampWaitRetryCount;
  ULONG ulStampPollAheadCount;
  ULONG ulStampPriorityBoost;
  ULONG ulInstrMemThresholds;
  ULONG ulCpRbBlksz;
  ULONG ulCsqFifoSizes;
  ULONG ulMeqThreshold;
  ULONG ulDrmBufferCount;
  ULONG ulDrmBufferSize;
  ULONG ulDrmTimeOut;
  ULONG aulUnset3[42];
  ULONG ulSecondRingPages;
  ULONG ulSmartSaveTimeOut;
  ULONG ulStampWaitLogic;
  ULONG ulStampWaitSleepDelay;
  ULONG ulWriteBackLocation;
  ULONG ulAsicResponseTimeOutLimit;
  BOOL bRead;  // the table has been read for this device
};

// Reads the whole table once (a second call returns at once). Flag A: the memory layout has a GART USWC
// aperture; flag B: it has a GART Cacheable aperture.
void CMM_ReadOptionTable(CMM_OPTION_VALUES* pValues, const CMM_HANDLES* pHandles, BOOL bFlagA, BOOL bFlagB);
// Reads "DisableSmartSave" again (every mode set) and answers disable-flag word 0 for the queue server.
ULONG CMM_RereadSmartSave(CMM_OPTION_VALUES* pValues, const CMM_HANDLES* pHandles);
