// The ring: reservation, commit, discard, wrap and the idle wait. No lock and no allocation on the path
// of a drawing call; waits only when the ring is full or the engine must go idle.
#include "qs_ring.h"

#include <cstring>

#include "cmm_miniport.h"
#include "cmm_pools.h"
#include "cmm_services.h"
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

// Without a queue or before its ring is set up, a reservation hands out this scratch area and the commit drops it, as on an
// engine stopped after a hang: never a null write position. Callers keep reservations below it.
constexpr ULONG kScratchDwords = 0x40000;
alignas(64) ULONG g_aulScratch[kScratchDwords];

BOOL HasRing(const QS_STATE* q) { return q && q->RingBase && q->WritePointer && q->RingDwords; }

volatile ULONG* WbWord(QS_STATE* q, ULONG offset) {
  return reinterpret_cast<volatile ULONG*>(q->pucWriteBack + offset);
}
ULONG StartSkip(QS_STATE* q) { return q->pucWriteBack ? *WbWord(q, QS_WB_START_SKIP) : 0; }
ULONG ReadWritePointer(QS_STATE* q) { return *q->WritePointer; }
ULONG EngineStatus(QS_STATE* q) { return QS_ReadMapRegister(&q->Map, QS_MAP_ENGINE_STATUS); }

void PublishWritePointer(QS_STATE* q) { QS_WriteMapRegister(&q->Map, QS_MAP_WRITE_POINTER, *q->WritePointer); }

// Takes the ownership word for the kernel owner and gives it back at once.
void TouchOwnership(QS_STATE* q) {
  if (!(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP) || !q->OwnershipWord) return;
  auto* w = reinterpret_cast<volatile std::atomic<ULONG>*>(q->OwnershipWord);
  ULONG expected = kOwnerKernel;
  if (!const_cast<std::atomic<ULONG>*>(w)->compare_exchange_strong(expected, kOwnerTaken))
    QS_AcquireEngine(q, kOwnerKernel);
  *q->OwnershipWord = kOwnerKernel;
}

void ReleaseRetiredBlocks(QS_STATE* q) {
  if (!q->pDevice || !q->pDevice->pPools || !q->pucWriteBack) return;
  CMM_STAMP a{}, b{};
  std::memcpy(&a, q->pucWriteBack + QS_WB_RETIRED_STAMP_A, sizeof a);
  std::memcpy(&b, q->pucWriteBack + QS_WB_RETIRED_STAMP_B, sizeof b);
  CMM_ReleaseDeferredBlocks(q->pDevice->pPools, kDeferredMask, a, b);
}

ULONG Aligned(QS_STATE* q, ULONG n) { return (n + 2 + q->AlignMask) & ~q->AlignMask; }

// Free space from the read pointer; refreshed first when the chip does not write it back.
class RingSpace final : public QS_WAIT_PREDICATE {
 public:
  RingSpace(QS_STATE* q, ULONG need) : QS_WAIT_PREDICATE(q), need(need) {}
  BOOL Test() override {
    if (QS_RingFreeDwords(pState) >= LONG(need)) return TRUE;
    if (!pState->Ring.bReadBack)
      for (ULONG i = 0; i < kPauseRounds; ++i) KeYieldProcessor();
    return FALSE;
  }
  ULONG need;
};

// The chip has left the ring's end behind: read pointer not above the write pointer and beyond the skip.
class WrapReady final : public QS_WAIT_PREDICATE {
 public:
  explicit WrapReady(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override {
    if (!pState->Ring.bReadBack) QS_RefreshReadPointer(pState);
    const ULONG r = *QS_ReadPointerCopy(pState);
    return r <= ReadWritePointer(pState) && r > StartSkip(pState);
  }
};

class RingDrained final : public QS_WAIT_PREDICATE {
 public:
  explicit RingDrained(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override {
    const ULONG w = ReadWritePointer(pState);
    if (*QS_ReadPointerCopy(pState) == w) return TRUE;
    if (!pState->Ring.bReadBack) QS_RefreshReadPointer(pState);
    return *QS_ReadPointerCopy(pState) == w;
  }
};

// Compares the watched clock registers with the values saved at the last clock adjustment.
void CheckClocks(QS_STATE* q) {
  ULONG w[8];
  std::memcpy(w, q->aucClockInfo, sizeof w);
  const ULONG count = w[0] > 3 ? 3 : w[0];
  for (ULONG k = 0; k < count; ++k) {
    const ULONG word = w[2 + k], i = word & 0xFFFF, high = word >> 16;
    ULONG v;
    if (high) {
      if (w[1] & 0x80000000) {
        w[1] = READ_REGISTER_ULONG(q->RegisterBlock + i) & ~(w[1] & 0x7FFFFFFF);
        std::memcpy(q->aucClockInfo + 4, &w[1], 4);
      }
      WRITE_REGISTER_ULONG(q->RegisterBlock + i, high | w[1]);
      v = READ_REGISTER_ULONG(q->RegisterBlock + i + 1);
    } else {
      v = READ_REGISTER_ULONG(q->RegisterBlock + i);
    }
    if (v != w[5 + k]) {
      q->Flags.fetch_or(QS_FLAG_CLOCKS_CHANGED);
      return;
    }
  }
}

// Fills the ring's end with no-operation packets and restarts at its start (after the skip).
void Wrap(QS_STATE* q, ULONG n) {
  ReleaseRetiredBlocks(q);
  const ULONG a = Aligned(q, n);
  if (a >= q->RingDwords) KeBugCheckEx(QS_BUGCHECK_RING_RESERVATION, ULONG_PTR(q), n, q->RingDwords, 0);
  ULONG wp = ReadWritePointer(q);
  q->WriteCursor = q->RingBase + wp;
  if (wp + a >= q->RingDwords) {
    WrapReady ready(q);
    if (!QS_Wait(&ready)) return;
    if (q->aucClockInfo[0] | q->aucClockInfo[1] | q->aucClockInfo[2] | q->aucClockInfo[3]) CheckClocks(q);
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
  RingSpace space(q, a);
  QS_Wait(&space);
}

}  // namespace

void QS_ApplyWriteBackSettings(QS_STATE* q) {
  if (!q || !q->RegisterBlock) return;
  const ULONG off = q->aflDisable[0];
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
    q->aflDisable[0] |= 0xFE;
    QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_MASK, 0);
  } else {
    QS_WriteMapRegister(&q->Map, QS_MAP_SCRATCH_WRITE_BACK_MASK, q->ulChipFamily == 50 ? m & ~0xFu : m);
  }
}

void QS_RebuildTemplates(QS_STATE* q) {
  if (!q) return;
  QS_TEMPLATE_OPTIONS t;
  t.ulChipFamily = q->ulChipFamily;
  t.bCpResyncDisabled = (q->aflDisable[0] & QS_DISABLE_CP_RESYNC) != 0;
  t.bResyncMarker = q->pDevice && q->pDevice->ucEngineVariant;
  t.bStampWriteBackDisabled = (q->aflDisable[0] & QS_DISABLE_TIMESTAMP_WRITE_BACK) != 0;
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
  q->Ring.bReadBack = s->bReadPointerWriteBack && !q->bWriteBackPageable &&
                      !(q->aflDisable[0] & QS_DISABLE_RPTR_WRITE_BACK);
  for (ULONG& d : q->Ring.PadBlock) d = QS_FILLER_PACKET;
  QS_RebuildTemplates(q);
  if (s->bOutsideFrameBuffer)
    q->Flags.fetch_or(QS_FLAG_RING_READBACK);
  else
    q->Flags.fetch_and(~QS_FLAG_RING_READBACK);
  *WbWord(q, QS_WB_COMMIT_ALIGN) = QS_RING_ALIGN_DWORDS;
  const ULONG f = q->ulChipFamily;
  const BOOL skipFamily = (f >= 5 && f <= 7) || (f >= 22 && f <= 24) || f == 42 || f == 43;
  *WbWord(q, QS_WB_START_SKIP) = skipFamily ? 2 : 0;
  if (q->Ring.bReadBack)
    *WbWord(q, QS_WB_CONTROL) = *WbWord(q, QS_WB_CONTROL) | QS_WB_CONTROL_READ_BACK;
  else
    *WbWord(q, QS_WB_CONTROL) = *WbWord(q, QS_WB_CONTROL) & ~QS_WB_CONTROL_READ_BACK;

  QS_StopRing(q);
  QS_WriteMapRegister(&q->Map, QS_MAP_RING_BASE, s->ulChipAddress);
  const ULONG control = QS_ReadMapRegister(&q->Map, QS_MAP_RING_CONTROL) & 0xFFFFC0C0 & ~QS_RING_NO_READ_BACK;
  QS_WriteMapRegister(&q->Map, QS_MAP_RING_CONTROL,
                      control | (log2 - 3) | (q->Ring.bReadBack ? 0 : QS_RING_NO_READ_BACK));
  QS_WriteMapRegister(&q->Map, QS_MAP_READ_POINTER_ADDRESS, q->ulWriteBackChipAddress + QS_WB_READ_POINTER);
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
  TouchOwnership(q);
  if (ulIdle != 1 && !(q->flQueueState & QS_STATE_STAMPS_RETIRED)) {
    if (ReadWritePointer(q) != *QS_ReadPointerCopy(q)) QS_DrainByStamp(q);
  } else {
    RingDrained drained(q);
    if (!QS_Wait(&drained)) return;
  }
  ReleaseRetiredBlocks(q);
  QS_WAIT_BITS_CLEAR quiet(q, QS_ENGINE_BUSY, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
  if (!QS_Wait(&quiet)) return;
  if (q->Ring.IdleRestoreIndex != QS_NO_REGISTER)
    WRITE_REGISTER_ULONG(q->RegisterBlock + q->Ring.IdleRestoreIndex, q->Ring.IdleRestoreValue);
  q->FreeDwords = LONG(q->RingDwords);
}

extern "C" {

void QS_ReserveRing(QS_STATE* q, ULONG n, PULONG* c) {
  if (!HasRing(q)) {
    *c = g_aulScratch;
    return;
  }
  TouchOwnership(q);
  const BOOL resync = (q->Flags.load() & QS_FLAG_RESYNC_PENDING) != 0;
  if (resync) n += 6;
  const ULONG a = (q->ReservedDwords + n + 2 + q->AlignMask) & ~q->AlignMask;
  const ULONG wp = ReadWritePointer(q);
  if (wp + a < q->RingDwords && q->FreeDwords >= LONG(a)) {
    q->WriteCursor = q->RingBase + wp + q->ReservedDwords;
  } else {
    Wrap(q, n);
    q->ReservedDwords = 0;
  }
  if (resync) {
    std::memcpy(q->WriteCursor, q->Ring.ResyncPrefix, sizeof q->Ring.ResyncPrefix);
    q->WriteCursor += 6;
  }
  *c = q->WriteCursor;
  q->ReservedDwords += n;
}

void QS_CommitRing(QS_STATE* q, PULONG* c) {
  if (!HasRing(q) || QS_EngineStopped(q)) {
    if (q) q->ReservedDwords = 0;
    return;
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
  if (q->Flags.load() & QS_FLAG_RING_READBACK) (void)*reinterpret_cast<volatile ULONG*>(e - 1);
  PublishWritePointer(q);
  q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
}

void QS_DiscardRingReservation(QS_STATE* q) {
  if (q) q->ReservedDwords = 0;
}

void QS_ReserveRingRestore(QS_STATE* q, ULONG n, PULONG* c) {
  if (HasRing(q) && (q->Flags.load() & QS_FLAG_START_CLEARED)) {
    if (q->ulChipFamily == 50) {
      PULONG p = nullptr;
      QS_ReserveRing(q, 4, &p);
      std::memcpy(p, q->Templates.StateRestore.aulBody, 4 * sizeof(ULONG));
      p += 4;
      const ULONG pad = ULONG(-ULONG_PTR(p)) & 63;
      std::memcpy(p, q->Ring.PadBlock, pad);
      PULONG e = reinterpret_cast<PULONG>(reinterpret_cast<PUCHAR>(p) + pad);
      *q->WritePointer = ULONG((e - q->RingBase) & (q->RingDwords - 1));
      q->FreeDwords -= LONG(e - q->WriteCursor);
      q->WriteCursor = e;
      q->Flags.fetch_and(~QS_FLAG_RESYNC_PENDING);
      q->ReservedDwords = 0;
    }
    q->Flags.fetch_and(~QS_FLAG_START_CLEARED);
    q->Flags.fetch_or(QS_FLAG_STARTED);
  }
  QS_ReserveRing(q, n, c);
}

void QS_WaitEngineIdle(PVOID pHandles, QS_STATE* q) {
  if (!q) return;
  if ((q->Flags.load() & QS_FLAG_RUNNING) && HasRing(q)) {
    TouchOwnership(q);
    if (!(q->Flags.load() & QS_FLAG_ENGINE_QUIET)) {
      q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET | QS_FLAG_RESYNC_PENDING);
      QS_IdleWait(q, 1);
    }
    return;
  }
  if (q->Flags.load() & QS_FLAG_ENGINE_QUIET) return;
  const auto* h = static_cast<const CMM_HANDLES*>(pHandles);
  while (h && (CMM_ReadRegisterByMiniport(h, kStatusByteOffset) & QS_ENGINE_BUSY)) KeYieldProcessor();
  q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET);
}

}  // extern "C"
