// The ring: reservation, commit, discard, wrap and the idle wait. No lock and no allocation on the path
// of a drawing call; waits only when the ring is full or the engine must go idle.
#include "qs_ring.h"

#include <atomic>
#include <cstring>

#include "cmm_miniport.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "qs_engine.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_wait.h"
#include "win/mm.h"

namespace {

constexpr ULONG kOwnerKernel = 1;
constexpr ULONG kOwnerTaken = 0x80000001;
constexpr ULONG kDeferredMask = 0xFB;  // every pool kind but 2
constexpr ULONG kPauseRounds = 500;
constexpr ULONG kStatusByteOffset = 0xE40;

// Without a queue, before its ring is set up, for a reservation the ring can never hold, or when a wait
// for ring space ended without it (the engine stopped after a hang), a reservation hands out this scratch
// area and the commit drops it: never a null write position, never a place outside the ring or one the
// chip has not read. Only a reservation larger than the area itself (no memory could be handed out for it)
// stops the machine with a named code rather than let the caller write past it.
constexpr ULONG kScratchDwords = 0x40000;
alignas(64) ULONG g_aulScratch[kScratchDwords];

PULONG Scratch(const QS_STATE* q, ULONG n) {
  if (n > kScratchDwords)
    KeBugCheckEx(QS_BUGCHECK_RING_RESERVATION, ULONG_PTR(q), n, kScratchDwords, 1);
  return g_aulScratch;
}

BOOL HasRing(const QS_STATE* q) { return q && q->RingBase && q->WritePointer && q->RingDwords; }

// A cursor a commit may publish: inside the ring, at or behind where the reservation began.
BOOL InReservation(const QS_STATE* q, const ULONG* p) {
  return p >= q->WriteCursor && p <= q->RingBase + q->RingDwords;
}

volatile ULONG* WbWord(QS_STATE* q, ULONG offset) {
  return reinterpret_cast<volatile ULONG*>(q->pucWriteBack + offset);
}
ULONG StartSkip(QS_STATE* q) { return q->pucWriteBack ? *WbWord(q, QS_WB_START_SKIP) : 0; }
ULONG ReadWritePointer(QS_STATE* q) { return *q->WritePointer; }
ULONG EngineStatus(QS_STATE* q) { return QS_ReadMapRegister(&q->Map, QS_MAP_ENGINE_STATUS); }

void PublishWritePointer(QS_STATE* q) { QS_WriteMapRegister(&q->Map, QS_MAP_WRITE_POINTER, *q->WritePointer); }

void ReleaseRetiredBlocks(QS_STATE* q) {
  if (!q->pDevice || !q->pDevice->pPools || !q->pucWriteBack) return;
  CMM_STAMP a{}, b{};
  std::memcpy(&a, q->pucWriteBack + QS_WB_RETIRED_STAMP_A, sizeof a);
  std::memcpy(&b, q->pucWriteBack + QS_WB_RETIRED_STAMP_B, sizeof b);
  CMM_ReleaseDeferredBlocks(q->pDevice->pPools, kDeferredMask, a, b);
}

ULONG Aligned(QS_STATE* q, ULONG n) { return (n + 2 + q->AlignMask) & ~q->AlignMask; }

// Free space from the read pointer (stored in the state); refreshed first when the chip does not write it
// back, and then each failed look pauses 500 times.
class QS_WAIT_RING_SPACE final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_RING_SPACE(QS_STATE* q, ULONG need) : QS_WAIT_PREDICATE(q), need(need) {}
  BOOL Test() override {
    if (QS_RingFreeDwords(pState) >= LONG(need)) return TRUE;
    if (!pState->Ring.bReadBack)
      for (ULONG i = 0; i < kPauseRounds; ++i) KeYieldProcessor();
    return FALSE;
  }
  ULONG need;
};

// The chip has left the ring's end behind: its read pointer has come round past the ring-start skip and
// is not above the write pointer.
class QS_WAIT_RPTR_PAST final : public QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_RPTR_PAST(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override {
    if (!pState->Ring.bReadBack) QS_RefreshReadPointer(pState);
    const ULONG r = *QS_ReadPointerCopy(pState);
    return r <= ReadWritePointer(pState) && r > StartSkip(pState);
  }
};

// The ring is drained: the read pointer the chip writes back equals the write pointer.
class QS_WAIT_RING_IDLE final : public QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_RING_IDLE(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override { return *QS_ReadPointerCopy(pState) == ReadWritePointer(pState); }
};

// The same without the chip's write-back: the read pointer is read from its register whenever it differs.
class QS_WAIT_RING_IDLE_REFRESH final : public QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_RING_IDLE_REFRESH(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override {
    const ULONG w = ReadWritePointer(pState);
    if (*QS_ReadPointerCopy(pState) == w) return TRUE;
    QS_RefreshReadPointer(pState);
    return *QS_ReadPointerCopy(pState) == w;
  }
};

// The value of watched clock word k of the record: an index register (high 16 bits non-zero) is first
// selected, with the record's mask word replaced once by the register's other bits when its bit 31 asks.
ULONG ReadWatchedClock(QS_STATE* q, MP_CLOCK_INFO& w, ULONG k) {
  const ULONG word = w.aulRegister[k], i = word & 0xFFFF, high = word >> 16;
  if (!high) return READ_REGISTER_ULONG(q->RegisterBlock + i);
  if (w.ulMask & 0x80000000) w.ulMask = READ_REGISTER_ULONG(q->RegisterBlock + i) & ~(w.ulMask & 0x7FFFFFFF);
  WRITE_REGISTER_ULONG(q->RegisterBlock + i, high | w.ulMask);
  return READ_REGISTER_ULONG(q->RegisterBlock + i + 1);
}

ULONG WatchedClocks(const QS_STATE* q) {
  const ULONG count = q->ClockWatch.ulCount;
  return count > 3 ? 3 : count;
}

// Compares the watched clock registers with the values saved at the last clock adjustment; the first
// difference marks the clocks changed.
void CheckClocks(QS_STATE* q) {
  MP_CLOCK_INFO& w = q->ClockWatch;
  for (ULONG k = 0, count = WatchedClocks(q); k < count; ++k) {
    if (ReadWatchedClock(q, w, k) != w.aulValue[k]) {
      q->Flags.fetch_or(QS_FLAG_CLOCKS_CHANGED);
      return;
    }
  }
}

// Fills the ring's end with no-operation packets and restarts at its start (after the skip), then waits
// for the space. FALSE when a wait ended without its condition (the engine is stopped).
BOOL Wrap(QS_STATE* q, ULONG n) {
  ReleaseRetiredBlocks(q);
  const ULONG a = Aligned(q, n);
  // A reservation of the ring's size or more can never fit: rather than wait for a hang recovery that a
  // healthy engine never brings (forever under "DisableSmartSave"), it is refused like one that got no
  // space: the caller writes into the scratch area and its commit publishes nothing.
  if (a >= q->RingDwords) return FALSE;
  ULONG wp = ReadWritePointer(q);
  q->WriteCursor = q->RingBase + wp;
  if (wp + a >= q->RingDwords) {
    QS_WAIT_RPTR_PAST ready(q);
    if (!QS_Wait(&ready)) return FALSE;
    if (WatchedClocks(q)) CheckClocks(q);
    ULONG r = q->RingDwords - wp;
    volatile ULONG* p = q->RingBase + wp;
    while (r > QS_RING_NOP_MAX) {
      *p = QS_RING_NOP_FULL;
      p += QS_RING_NOP_MAX;
      r -= QS_RING_NOP_MAX;
    }
    if (r > 1)
      *p = QS_RING_NOP | ((r - 2) << 16);
    else if (r == 1)
      *p = QS_FILLER_PACKET;
    (void)*p;
    *q->WritePointer = 0;
    q->WriteCursor = q->RingBase;
    q->FreeDwords = 0;
    const ULONG k = StartSkip(q);
    if (k) {
      volatile ULONG* s = q->RingBase;
      *s = k == 1 ? QS_FILLER_PACKET : QS_RING_NOP | ((k - 2) << 16);
      (void)*s;
      *q->WritePointer = k;
      q->WriteCursor = q->RingBase + k;
    }
    PublishWritePointer(q);
  }
  QS_WAIT_RING_SPACE space(q, a);
  return QS_Wait(&space) != 0;
}

// The chip writes the ring's read pointer back while the ring's set-up wants it, "DisableRptrWriteBack"
// is clear and the block can take it (not in pageable memory).
BOOLEAN ReadBackOn(const QS_STATE* q) {
  return q->Ring.bReadBackWanted && q->pucWriteBack && !q->bWriteBackPageable &&
         !(q->QS_DISABLE_FLAGS & QS_DISABLE_RPTR_WRITE_BACK);
}

// Read-pointer write-back on: control bit 0, the address of write-back offset 0x80 and ring control bit 27
// clear; off: bit 27 set and control bit 0 clear (the read pointer is then read from its register).
void ApplyReadPointerWriteBack(QS_STATE* q) {
  q->Ring.bReadBack = ReadBackOn(q);
  const ULONG control = QS_ReadMapRegister(&q->Map, QS_MAP_RING_CONTROL);
  if (q->Ring.bReadBack) {
    *WbWord(q, QS_WB_CONTROL) = *WbWord(q, QS_WB_CONTROL) | QS_WB_CONTROL_READ_BACK;
    QS_WriteMapRegister(&q->Map, QS_MAP_READ_POINTER_ADDRESS, q->ulWriteBackChipAddress + QS_WB_READ_POINTER);
    QS_WriteMapRegister(&q->Map, QS_MAP_RING_CONTROL, control & ~QS_RING_NO_READ_BACK);
  } else {
    QS_WriteMapRegister(&q->Map, QS_MAP_RING_CONTROL, control | QS_RING_NO_READ_BACK);
    if (q->pucWriteBack) *WbWord(q, QS_WB_CONTROL) = *WbWord(q, QS_WB_CONTROL) & ~QS_WB_CONTROL_READ_BACK;
  }
}

// Commit steps 2 and 3: pads from the cursor to 64 bytes with filler dwords and moves the write pointer
// behind it. FALSE (and nothing published) on an engine stopped after a hang, and for a cursor that is
// not in the reservation (the scratch area of a reservation that got no ring space).
BOOL PadAndAdvance(QS_STATE* q, PULONG* c) {
  if (!HasRing(q) || QS_EngineStopped(q) || !InReservation(q, *c)) {
    if (q) q->ReservedDwords = 0;
    return FALSE;
  }
  PUCHAR p = reinterpret_cast<PUCHAR>(*c);
  const ULONG pad = ULONG(-ULONG_PTR(p)) & 63;
  std::memcpy(p, q->Ring.PadBlock, pad);
  PULONG e = reinterpret_cast<PULONG>(p + pad);
  *q->WritePointer = ULONG((e - q->RingBase) & (q->RingDwords - 1));
  q->FreeDwords -= LONG(e - q->WriteCursor);
  q->WriteCursor = e;
  *c = e;
  q->Flags.fetch_and(~QS_FLAG_RESYNC_PENDING);
  q->ReservedDwords = 0;
  return TRUE;
}

}  // namespace

void QS_TouchEngine(QS_STATE* q) {
  if (!(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP) || !q->OwnershipWord) return;
  auto* w = reinterpret_cast<std::atomic<ULONG>*>(const_cast<ULONG*>(q->OwnershipWord));
  ULONG expected = kOwnerKernel;
  if (!w->compare_exchange_strong(expected, kOwnerTaken)) QS_AcquireEngine(q, kOwnerKernel);
  w->store(kOwnerKernel);
}

void QS_UpdateGartFlushIdle(QS_STATE* q) {
  CMM_POOL_MANAGER* m = q && q->pDevice ? q->pDevice->pPools : nullptr;
  if (!m) return;
  // The option set keeps the idle on (its name and default ask for it; the flag starts clear).
  if (q->QS_DISABLE_FLAGS & QS_IDLE_ON_PCIGART_TLB_FLUSH) {
    m->bIdleBeforeGartFlush = TRUE;
    return;
  }
  const BOOL inPciGart = q->pucWriteBack && q->pWriteBackPoolSegment &&
                         q->pWriteBackPoolSegment->ulKind == CMM_POOL_PCI_GART;
  m->bIdleBeforeGartFlush = inPciGart && !(q->QS_DISABLE_FLAGS & QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK);
}

ULONG QS_GartFlushResult(const QS_STATE* q) {
  const CMM_POOL_MANAGER* m = q && q->pDevice ? q->pDevice->pPools : nullptr;
  return m && !m->bIdleBeforeGartFlush ? QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH : 0;
}

void QS_ApplyWriteBackSettings(QS_STATE* q) {
  QS_UpdateGartFlushIdle(q);
  if (!q || !q->RegisterBlock) return;
  // The read pointer follows "DisableRptrWriteBack" as it is now (a reconfiguration may have changed it).
  if (HasRing(q)) ApplyReadPointerWriteBack(q);
  QS_CheckCpResync(q);
  const ULONG off = q->QS_DISABLE_FLAGS;
  ULONG m = (off & QS_DISABLE_TIMESTAMP_WRITE_BACK) ? 0 : 0x0F;
  if (!(off & QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK)) m |= 0x10;
  if (!(off & QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK)) m |= 0x20;
  if (!(off & QS_DISABLE_3D_SCRATCH0_WRITE_BACK)) m |= 0x40;
  if (!(off & QS_DISABLE_3D_SCRATCH1_WRITE_BACK)) m |= 0x80;
  if (!m) {
    QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_MASK, 0);
    return;
  }
  if (q->pucWriteBack) QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_ADDRESS, q->ulWriteBackChipAddress);
  if (q->bWriteBackPageable || !q->pucWriteBack) {
    q->QS_DISABLE_FLAGS |= 0xFE;
    QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_MASK, 0);
  } else {
    QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_MASK, q->ulChipFamily == 50 ? m & ~0xFu : m);
  }
}

void QS_RebuildTemplates(QS_STATE* q) {
  if (!q) return;
  QS_TEMPLATE_OPTIONS t;
  t.ulChipFamily = q->ulChipFamily;
  t.bCpResyncDisabled = (q->QS_DISABLE_FLAGS & QS_DISABLE_CP_RESYNC) != 0;
  t.bResyncMarker = q->pDevice && q->pDevice->ucEngineVariant;
  t.bStampWriteBackDisabled = (q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK) != 0;
  t.ulWriteBackChipAddress = q->ulWriteBackChipAddress;
  QS_BuildTemplates(&q->Templates, &q->Map, &t);
  std::memcpy(q->Ring.ResyncPrefix, q->Templates.Resync.aulBody, sizeof q->Ring.ResyncPrefix);
}

volatile ULONG* QS_ReadPointerCopy(QS_STATE* q) { return WbWord(q, QS_WB_READ_POINTER); }

void QS_RefreshReadPointer(QS_STATE* q) {
  const ULONG m0 = QS_ReadMapRegister(&q->Map, QS_MAP_READ_POINTER);
  const ULONG m2 = QS_ReadMapRegister(&q->Map, QS_MAP_READ_POINTER);
  ULONG m = m0;
  if (const ULONG diff = m0 ^ m2) {
    ULONG top = 31;
    while (!(diff & (1u << top))) --top;
    m &= top == 31 ? 0 : ~((2u << top) - 1);
  }
  volatile ULONG* stored = QS_ReadPointerCopy(q);
  const ULONG w = ReadWritePointer(q);
  if (*stored <= w) {
    *stored = m;
  } else if (m > w) {
    *stored = m;
  } else if (m == w) {
    if (!(EngineStatus(q) & QS_ENGINE_STATUS_PENDING)) *stored = m;
  } else if (!((q->Flags.load() & QS_FLAG_RUNNING) && (EngineStatus(q) & QS_ENGINE_STATUS_PENDING))) {
    *stored = m2;
  }
}

LONG QS_RingFreeDwords(QS_STATE* q) {
  if (!q->Ring.bReadBack) QS_RefreshReadPointer(q);
  const ULONG r = *QS_ReadPointerCopy(q), w = ReadWritePointer(q);
  q->FreeDwords = r <= w ? LONG(q->RingDwords + r - w - 1) : LONG(r - w - 1);
  return q->FreeDwords;
}

BOOL QS_SetupRing(QS_STATE* q, const QS_RING_SETUP* s) {
  if (!q || !s || !s->pulRing || !q->pucWriteBack) return FALSE;
  if (s->ulBytes < 512 || s->ulBytes > (16u << 20) || (s->ulBytes & (s->ulBytes - 1)) ||
      (ULONG_PTR(s->pulRing) & 63) || (s->ulChipAddress & 63))
    return FALSE;
  ULONG log2 = 0;
  while ((1u << log2) < s->ulBytes) ++log2;
  q->RingBase = s->pulRing;
  q->RingDwords = s->ulBytes / 4;
  q->RingSizeField = s->ulBytes / 16 - 1 > 0x3FFF ? 0x3FFF : s->ulBytes / 16 - 1;
  q->AlignMask = QS_RING_ALIGN_DWORDS - 1;
  q->Ring.ulChipAddress = s->ulChipAddress;
  q->Ring.bReadBackWanted = s->bReadPointerWriteBack;
  q->Ring.bReadBack = ReadBackOn(q);
  for (ULONG& d : q->Ring.PadBlock) d = QS_FILLER_PACKET;
  QS_CheckCpResync(q);  // the time-stamp template depends on it
  QS_RebuildTemplates(q);
  if (s->bOutsideFrameBuffer)
    q->Flags.fetch_or(QS_FLAG_RING_READBACK);
  else
    q->Flags.fetch_and(~QS_FLAG_RING_READBACK);
  *WbWord(q, QS_WB_COMMIT_ALIGN) = QS_RING_ALIGN_DWORDS;
  const ULONG f = q->ulChipFamily;
  const BOOL skipFamily = (f >= 5 && f <= 7) || (f >= 22 && f <= 24) || f == 42 || f == 43;
  *WbWord(q, QS_WB_START_SKIP) = skipFamily ? 2 : 0;

  QS_StopRing(q);
  QS_WriteMapRegister(&q->Map, QS_MAP_RING_BASE, s->ulChipAddress);
  const ULONG control = QS_ReadMapRegister(&q->Map, QS_MAP_RING_CONTROL) & 0xFFFFC0C0;
  QS_WriteMapRegister(&q->Map, QS_MAP_RING_CONTROL, control | (log2 - 3));
  ApplyReadPointerWriteBack(q);
  QS_WriteMapRegister(&q->Map, QS_MAP_READ_POINTER, 0);
  QS_WriteMapRegister(&q->Map, QS_MAP_WRITE_POINTER, 0);
  *QS_ReadPointerCopy(q) = 0;
  *q->WritePointer = 0;
  q->WriteCursor = q->RingBase;
  q->ReservedDwords = 0;
  q->FreeDwords = 0;
  QS_ApplyWriteBackSettings(q);
  q->Ring.IdleRestoreIndex = QS_MapRegisterIndex(&q->Map, QS_MAP_IDLE_RESTORE);
  q->Ring.IdleRestoreValue =
      q->Ring.IdleRestoreIndex == QS_NO_REGISTER ? 0 : QS_ReadMapRegister(&q->Map, QS_MAP_IDLE_RESTORE);
  return TRUE;
}

void QS_StartRing(QS_STATE* q) {
  QS_RefreshReadPointer(q);
  *q->WritePointer = *QS_ReadPointerCopy(q);
  q->WriteCursor = q->RingBase + *q->WritePointer;
  PublishWritePointer(q);
  const ULONG mode = QS_ReadMapRegister(&q->Map, QS_MAP_CP_MODE);
  QS_WriteMapRegister(&q->Map, QS_MAP_CP_MODE, (mode & 0x0FFFFFFF) | QS_CP_MODE_RUN << 28);
  q->Flags.fetch_or(QS_FLAG_RUNNING);
  QS_RingFreeDwords(q);
  QS_ResetStamps(q);
}

void QS_StopRing(QS_STATE* q) {
  const ULONG mode = QS_ReadMapRegister(&q->Map, QS_MAP_CP_MODE);
  QS_WriteMapRegister(&q->Map, QS_MAP_CP_MODE, mode & 0x0FFFFFFF);
  q->Flags.fetch_and(~QS_FLAG_RUNNING);
  if (q->RingBase && q->WritePointer) {
    QS_RefreshReadPointer(q);
    *q->WritePointer = *QS_ReadPointerCopy(q);
    q->WriteCursor = q->RingBase + *q->WritePointer;
  }
  q->FreeDwords = 0;
}

void QS_IdleWait(QS_STATE* q, ULONG ulIdle) {
  QS_TouchEngine(q);
  if (ulIdle != 1 && !(q->StopFlags & QS_STATE_STAMPS_RETIRED)) {
    if (ReadWritePointer(q) != *QS_ReadPointerCopy(q)) QS_DrainByStamp(q);
  } else {
    QS_WAIT_RING_IDLE drained(q);
    QS_WAIT_RING_IDLE_REFRESH refreshed(q);
    if (!QS_Wait(q->Ring.bReadBack ? static_cast<QS_WAIT_PREDICATE*>(&drained) : &refreshed)) return;
  }
  ReleaseRetiredBlocks(q);
  QS_WAIT_BITS_CLEAR quiet(q, QS_ENGINE_BUSY, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
  if (!QS_Wait(&quiet)) return;
  if (q->Ring.IdleRestoreIndex != QS_NO_REGISTER)
    WRITE_REGISTER_ULONG(q->RegisterBlock + q->Ring.IdleRestoreIndex, q->Ring.IdleRestoreValue);
  q->FreeDwords = LONG(q->RingDwords);
}

void QS_WakeEngine(QS_STATE* q, const CMM_HANDLES* h, ULONG ulIdle) {
  if (!q) return;
  if ((q->Flags.load() & QS_FLAG_RUNNING) && HasRing(q)) {
    QS_TouchEngine(q);
    if (!(q->Flags.load() & QS_FLAG_ENGINE_QUIET)) {
      q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET | QS_FLAG_RESYNC_PENDING);
      QS_IdleWait(q, ulIdle);
    }
    return;
  }
  if (q->Flags.load() & QS_FLAG_ENGINE_QUIET) return;
  // The miniport reads the status until the busy bit clears. The poll has no limit of its own; a chip
  // that never clears the bit would hold the caller for ever, so it ends after the wait loop's time-out
  // ("SmartSaveTimeout") and the engine is then not taken as quiet: the next wake asks again.
  const LONGLONG deadline = QS_ReadCounter() + q->llWaitTimeOutTicks;
  while (h && (CMM_ReadRegisterByMiniport(h, kStatusByteOffset) & QS_ENGINE_BUSY)) {
    if (QS_ReadCounter() > deadline) return;
    KeYieldProcessor();
  }
  q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET);
}

void QS_SaveClockWatch(QS_STATE* q) {
  if (!q->RegisterBlock) return;
  MP_CLOCK_INFO& w = q->ClockWatch;
  for (ULONG k = 0, count = WatchedClocks(q); k < count; ++k) w.aulValue[k] = ReadWatchedClock(q, w, k);
}

extern "C" {

void QS_ReserveRing(QS_STATE* q, ULONG n, PULONG* c) {
  if (!HasRing(q)) {
    *c = Scratch(q, n);
    return;
  }
  QS_TouchEngine(q);
  const BOOL resync = (q->Flags.load() & QS_FLAG_RESYNC_PENDING) != 0;
  if (resync) n += 6;
  // Family 50's wait for a free ring slot compares with a table of stamps nothing fills: it ends at once,
  // and the ring-space test below is the only wait.
  const ULONG a = (q->ReservedDwords + n + 2 + q->AlignMask) & ~q->AlignMask;
  const ULONG wp = ReadWritePointer(q);
  if (wp + a < q->RingDwords && q->FreeDwords >= LONG(a)) {
    q->WriteCursor = q->RingBase + wp + q->ReservedDwords;
  } else if (Wrap(q, n)) {
    q->ReservedDwords = 0;
  } else {
    // No space came (the engine stopped after a hang): the caller writes into the scratch area and its
    // commit publishes nothing.
    q->ReservedDwords = 0;
    *c = Scratch(q, n);
    return;
  }
  if (resync) {
    std::memcpy(q->WriteCursor, q->Ring.ResyncPrefix, sizeof q->Ring.ResyncPrefix);
    q->WriteCursor += 6;
  }
  *c = q->WriteCursor;
  q->ReservedDwords += n;
}

void QS_CommitRing(QS_STATE* q, PULONG* c) {
  if (!PadAndAdvance(q, c)) return;
  if (q->Flags.load() & QS_FLAG_RING_READBACK) (void)*reinterpret_cast<volatile ULONG*>(*c - 1);
  PublishWritePointer(q);
  q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
}

void QS_DiscardRingReservation(QS_STATE* q) {
  if (q) q->ReservedDwords = 0;
}

void QS_ReserveRingRestore(QS_STATE* q, ULONG n, PULONG* c) {
  if (HasRing(q) && (q->Flags.load() & QS_FLAG_START_CLEARED)) {
    if (q->ulChipFamily == 50) {
      // The saved state goes in front, padded; the caller's commit publishes it with its packets.
      PULONG p = nullptr;
      QS_ReserveRing(q, 4, &p);
      std::memcpy(p, q->Templates.StateRestore.aulBody, 4 * sizeof(ULONG));
      p += 4;
      PadAndAdvance(q, &p);
    }
    q->Flags.fetch_and(~QS_FLAG_START_CLEARED);
    q->Flags.fetch_or(QS_FLAG_STARTED);
  }
  QS_ReserveRing(q, n, c);
}

void QS_WaitEngineIdle(PVOID pHandles, QS_STATE* q) { QS_WakeEngine(q, static_cast<const CMM_HANDLES*>(pHandles), 1); }

}  // extern "C"
