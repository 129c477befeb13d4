// The option table: every row of the shared table is asked of the miniport by its key and stored by
// the key's rule. An option the miniport does not answer, or answers with another type, takes the
// row's default; no failure is reported.
#include <cstring>

#include "cmm_options.h"

namespace {

// The value of one row: the miniport's when it found the value with the row's type, else the default.
ULONG RowValue(const CMM_HANDLES* pHandles, const MP_OPTION_ROW& row, BOOL* pbFound) {
  MP_OPTION_VALUE reply{};
  if (CMM_ReadOption(pHandles, row.ulKey, &reply) && reply.ulFound && reply.ulType == row.ulType) {
    *pbFound = TRUE;
    return reply.ulValue;
  }
  *pbFound = FALSE;
  return row.ulDefault;
}

// A result of 0 means the key is no disable key, and StoreRow then goes on to its own switch. A
// key listed here never gets there, so a key belongs in only one of the two.
ULONG DisableBit(ULONG ulKey) {
  switch (ulKey) {
    case 19: return QS_DISABLE_NEW_AGP_SUPPORT;
    case 23: return QS_DISABLE_INDIRECT_SUBMIT;
    case 25: return QS_DISABLE_MC_REDEFINE;
    case 26: return QS_DISABLE_MULTI_CLIP;
    case 27: return QS_DISABLE_SUBTRACTIVE_CLIPPING;
    case 28: return QS_DISABLE_LOCK_MEMORY;
    case 30: return QS_DISABLE_RPTR_WRITE_BACK;
    case 31: return QS_DISABLE_TIMESTAMP_WRITE_BACK;
    case 32: return QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK;
    case 33: return QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK;
    case 34: return QS_DISABLE_3D_SCRATCH0_WRITE_BACK;
    case 35: return QS_DISABLE_3D_SCRATCH1_WRITE_BACK;
    case 39: return QS_DISABLE_AGP_PM4;
    case 42: return QS_DISABLE_NO_WAIT_SUBMIT;
    case 47: return QS_DISABLE_CP_RESYNC;
    case 48: return QS_DISABLE_PM4_TS_INTERRUPT;
    case 54: return QS_DISABLE_PM4_TS_INLINE_DMA;
    case 55: return QS_DISABLE_FORCE_WAIT_ON_SUBMIT;
    case 59: return QS_DISABLE_DRM;
    case 61: return QS_DISABLE_CONTEXT_SWITCH;
    case 64: return QS_DISABLE_MEM_WRITE;
    case 69: return QS_DISABLE_SMART_SAVE;
    case 73: return QS_IDLE_ON_PCIGART_TLB_FLUSH;
    case 74: return QS_DISABLE_MAP_FB_TO_DUMMY_PAGE;
    default: return 0;
  }
}

// A zero answer keeps what the field holds, which is 0 from the clearing before the walk unless an
// earlier row with the same key has set it.
void StoreIfNonZero(ULONG* pul, ULONG v) {
  if (v) *pul = v;
}
// Values 0 to 8 are stored. A larger one leaves the field at its cleared 0, so a reader cannot
// tell it from an answer of 0.
void StoreLocation(ULONG* pul, ULONG v) {
  if (v < CMM_LOCATION_LIMIT) *pul = v;
}

// The write-back block's pool: 0, 3, 4 or 5, fitted to the apertures the adapter has.
ULONG WriteBackLocation(ULONG v, BOOL bFlagA, BOOL bFlagB) {
  // Unknown values become 4 first, so that the aperture steps below still apply to them: an answer
  // of 7 ends as 5 with flag B and as 4 without it.
  if (v != CMM_POOL_AGP && v != CMM_POOL_GART_USWC && v != CMM_POOL_PCI_GART && v != CMM_POOL_GART_CACHEABLE)
    v = CMM_POOL_PCI_GART;
  if (bFlagB && v == CMM_POOL_PCI_GART) v = CMM_POOL_GART_CACHEABLE;
  else if (!bFlagB && v == CMM_POOL_GART_CACHEABLE) v = CMM_POOL_PCI_GART;
  // The pair 0 and 3 follows flag A alone, as 4 and 5 follow flag B, so a value never crosses from
  // one pair to the other.
  if (bFlagA && v == CMM_POOL_AGP) v = CMM_POOL_GART_USWC;
  else if (!bFlagA && v == CMM_POOL_GART_USWC) v = CMM_POOL_AGP;
  return v;
}

void StoreRow(CMM_OPTION_VALUES* o, ULONG ulKey, ULONG v, BOOL bFlagA, BOOL bFlagB) {
  // Bits are only ever added here: key 69 with value 1 ORs 0x4000000 into word 0, and a value of 0
  // leaves the word alone. It relies on the word having been cleared before the walk.
  if (ULONG bit = DisableBit(ulKey)) {
    if (v) o->aflDisable[0] |= bit;
    return;
  }
  switch (ulKey) {
    case 0: StoreIfNonZero(&o->ulRingSize, v); break;
    case 1: StoreIfNonZero(&o->ulIndirectSize, v); break;
    case 2: o->ulCommandBufferMiB = v; break;
    case 3: o->ulAgpSize = v; break;
    case 4: o->ulInitialPageable = v; break;
    case 5: o->ulInitialPciGart = v; break;
    case 6: o->ulInitialGartCacheable = v; break;
    case 7: o->ulInitialGartUswc = v; break;
    case 8: o->ulInitialSharedPageable = v; break;
    case 9: o->ulInitialNonPageable = v; break;
    case 10: o->ulCommitMultiplier = v; break;
    case 11: o->ulAgpStep = v; break;
    case 12: o->ulStepPageable = v; break;
    case 13: o->ulStepPciGart = v; break;
    case 14: o->ulStepGartCacheable = v; break;
    case 15: o->ulStepGartUswc = v; break;
    case 16: o->ulStepSharedPageable = v; break;
    case 17: o->ulStepNonPageable = v; break;
    case 36: o->ulAsicResponseTimeOutLimit = v; break;
    case 37: StoreLocation(&o->ulRingLocation, v); break;
    case 38: StoreLocation(&o->ulIndirectLocation, v); break;
    case 40: o->ulWptrDelayClocks = v; break;
    case 41: o->ulCpMaxFetchReadRequest = v; break;
    case 49: o->ulStampTimeOut = v; break;
    case 50: o->ulStampPollingCount = v; break;
    case 51: o->ulStampWaitRetryCount = v; break;
    case 52: o->ulStampPollAheadCount = v; break;
    case 53: o->ulStampPriorityBoost = v; break;
    case 56: o->ulDrmBufferCount = v; break;
    case 57: o->ulDrmBufferSize = v; break;
    case 58: o->ulDrmTimeOut = v; break;
    case 62: o->ulInstrMemThresholds = v; break;
    case 63: o->ulCpRbBlksz = v; break;
    case 65: o->ulCsqFifoSizes = v; break;
    case 66: o->ulMeqThreshold = v; break;
    case 67: o->ulSecondRingPages = v; break;
    case 68: o->ulSmartSaveTimeOut = v; break;
    case 70: o->ulStampWaitLogic = v; break;
    case 71: o->ulStampWaitSleepDelay = v; break;
    case 72: o->ulWriteBackLocation = WriteBackLocation(v, bFlagA, bFlagB); break;
    case 75: StoreIfNonZero(&o->ulSecondIndirectSize, v); break;
    case 76: StoreLocation(&o->ulSecondIndirectLocation, v); break;
    default: break;  // "DisableQSAll" is applied after the walk; rows without a destination are dropped
  }
}

constexpr ULONG kDisableAllKey = 18;

}  // namespace

// The work is done once per value block. A second walk would clear the block and lose what
// CMM_RereadSmartSave has changed in word 0 since.
void CMM_ReadOptionTable(CMM_OPTION_VALUES* pValues, const CMM_HANDLES* pHandles, BOOL bFlagA, BOOL bFlagB) {
  if (!pValues || pValues->bRead) return;
  // This has to come before the walk, because disable bits are ORed in and rejected sizes and
  // locations are not stored at all.
  std::memset(pValues, 0, sizeof *pValues);
  BOOL bDisableAll = FALSE;
  for (const MP_OPTION_ROW& row : MP_OPTION_TABLE) {
    // The end row is a marker and is never asked of the miniport.
    if (row.ulKey == MP_OPTION_END_KEY) break;
    BOOL bFound;
    ULONG v = RowValue(pHandles, row, &bFound);
    // This key has no field of its own; only whether its value is non-zero counts, wherever its
    // row stands in the table.
    if (row.ulKey == kDisableAllKey) {
      bDisableAll = v != 0;
      continue;
    }
    StoreRow(pValues, row.ulKey, v, bFlagA, bFlagB);
  }
  if (bDisableAll) {
    // Every bit is set, also those without an option row and QS_IDLE_ON_PCIGART_TLB_FLUSH, which
    // asks for an action instead of disabling one. Sizes, locations and time-outs keep the values
    // just read.
    pValues->aflDisable[0] = 0xFFFFFFFF;
    pValues->aflDisable[1] = 0xFFFFFFFF;
  }
  pValues->bRead = TRUE;
}

// Works on the single smart-save bit and ignores bRead, so it can run any number of times after
// the table walk. The other bits of word 0 stay: an answer of 0 turns 0xFFFFFFFF into 0xFBFFFFFF.
ULONG CMM_RereadSmartSave(CMM_OPTION_VALUES* pValues, const CMM_HANDLES* pHandles) {
  // The bit is set before asking, so a failed read, an absent value or one of another type leaves
  // smart save disabled. The table walk differs: it takes the row's default in those cases.
  pValues->aflDisable[0] |= QS_DISABLE_SMART_SAVE;
  MP_OPTION_VALUE reply{};
  if (CMM_ReadOption(pHandles, CMM_OPTION_KEY_DISABLE_SMART_SAVE, &reply) && reply.ulFound &&
      reply.ulType == MP_OPTION_TYPE_DWORD) {
    if (reply.ulValue) pValues->aflDisable[0] |= QS_DISABLE_SMART_SAVE;
    else pValues->aflDisable[0] &= ~QS_DISABLE_SMART_SAVE;
  }
  return pValues->aflDisable[0];
}
