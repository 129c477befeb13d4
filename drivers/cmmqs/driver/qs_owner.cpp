// Engine ownership: the word's protocol, acquisition with waits on the holder and forced take-over, and
// the owner records of direct-rendering clients.
#include "qs_owner.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cmm_pools.h"
#include "cmm_services.h"
#include "qs_ring.h"
#include "qs_stamp.h"
#include "qs_wait.h"
#include "win/ke.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kFirstCapacity = 2;
constexpr ULONG kEngineBusyEntry = 15;
constexpr ULONG kEngineBusyEntryBit = 0x40000000;

std::atomic<ULONG>* Word(QS_STATE* q) {
  return reinterpret_cast<std::atomic<ULONG>*>(const_cast<ULONG*>(q->OwnershipWord));
}
volatile ULONG* WriteBackWord(QS_STATE* q, ULONG offset) {
  return reinterpret_cast<volatile ULONG*>(q->pucWriteBack + offset);
}
void ClearClientWrote(QS_STATE* q) {
  volatile ULONG* w = WriteBackWord(q, QS_WB_CONTROL);
  *w = *w & ~QS_WB_CONTROL_CLIENT_WROTE;
}
CMM_HEAP_SOURCE* Heap(QS_STATE* q) { return q->pDevice ? q->pDevice->pPools : nullptr; }

// The holder's event, or null when the id names no live record (an id any process can write into the
// shared word is checked before it is used).
PVOID HolderEvent(QS_STATE* q, ULONG holder) {
  if (holder < 2) return nullptr;
  const ULONG i = holder - 2;
  if (i >= q->Owners.ulCount || !q->Owners.ppRecords) return nullptr;
  const QS_OWNER_RECORD* r = q->Owners.ppRecords[i];
  return r ? r->pvEvent : nullptr;
}

// Waits on the holder's event for "DRM_timeout" milliseconds; TRUE when the wait timed out (a request the
// miniport refuses counts as timed out: nothing was heard from the holder).
BOOL HolderSilent(QS_STATE* q, PVOID pvEvent) {
  CMM_DEVICE* d = q->pDevice;
  MP_WAIT_OBJECT_REQUEST w{pvEvent, d ? d->Options.ulDrmTimeOut : 2000, 1};
  if (d && d->bHandles && d->Handles.hMiniport) {
    DWORD cj = 0;
    EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_WAIT_OBJECT, &w, sizeof w, &w, sizeof w, &cj);
  }
  return w.ulTimedOut == 1;
}

// After a forced take-over: the engine idle, the ring restarted where the chip reads, and every stamp
// counted as retired up to the larger retired one.
void Resynchronise(QS_STATE* q) {
  if (q->RegisterBlock) {
    if (q->Map.apEntries[kEngineBusyEntry]) {
      QS_WAIT_BITS_CLEAR busy(q, kEngineBusyEntryBit, q->Map.apEntries[kEngineBusyEntry]);
      QS_Wait(&busy);
    }
    QS_WAIT_BITS_CLEAR idle(q, QS_ENGINE_BUSY, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
    QS_Wait(&idle);
  }
  q->Flags.fetch_or(QS_FLAG_ENGINE_QUIET);
  if (q->pucWriteBack) ClearClientWrote(q);
  if (q->WritePointer && q->RingBase) {
    QS_RefreshReadPointer(q);
    *q->WritePointer = *QS_ReadPointerCopy(q);
    q->WriteCursor = q->RingBase + *q->WritePointer;
  }
  q->FreeDwords = 0;
  q->ReservedDwords = 0;
  PULONG c = nullptr;
  QS_ReserveRing(q, 6, &c);
  std::memcpy(c, q->Ring.ResyncPrefix, sizeof q->Ring.ResyncPrefix);
  c += 6;
  QS_CommitRing(q, &c);
  QS_ReserveRing(q, 2, &c);
  *c++ = q->Templates.aulWords[0];
  *c++ = q->Templates.aulWords[4];
  QS_CommitRing(q, &c);
  const LONGLONG s = std::max(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B));
  for (ULONG o : {QS_WB_CURRENT_STAMP, QS_WB_EMITTED_STAMP_A, QS_WB_EMITTED_STAMP_B, QS_WB_RETIRED_STAMP_A,
                  QS_WB_RETIRED_STAMP_B})
    QS_WriteStamp(q, o, s);
}

// The word names owner o as the holder, keeping the mark of a waiter.
void QS_HandOverEngine(std::atomic<ULONG>* word, ULONG o) {
  ULONG cur = word->load();
  while (!word->compare_exchange_weak(cur, o | ((cur & QS_OWNER_WAITING) ? 0xC0000000 : QS_OWNER_HELD))) {
  }
}

}  // namespace

QS_OWNER_RECORD* QS_AllocOwnerRecord(QS_STATE* q) {
  CMM_HEAP_SOURCE* h = Heap(q);
  if (!h) return nullptr;
  QS_OWNER_TABLE& t = q->Owners;
  // The highest free entry wherever it lies, else a new one at the end: a program that replaces one of
  // its contexts again and again keeps reusing the same entry and id.
  ULONG index = t.ulCount;
  for (ULONG k = t.ulCount; k > 0; --k)
    if (!t.ppRecords[k - 1]) {
      index = k - 1;
      break;
    }
  if (index + 2 > QS_OWNER_ID_MASK) return nullptr;
  if (index == t.ulCount && t.ulCount == t.ulCapacity) {
    const ULONG capacity = t.ulCapacity ? t.ulCapacity * 2 : kFirstCapacity;
    auto** grown = static_cast<QS_OWNER_RECORD**>(h->TakeZeroed(capacity * sizeof(QS_OWNER_RECORD*)));
    if (!grown) return nullptr;
    if (t.ppRecords) {
      std::memcpy(grown, t.ppRecords, t.ulCount * sizeof(QS_OWNER_RECORD*));
      h->Give(t.ppRecords);
    }
    t.ppRecords = grown;
    t.ulCapacity = capacity;
  }
  auto* r = static_cast<QS_OWNER_RECORD*>(h->TakeZeroed(sizeof(QS_OWNER_RECORD)));
  if (!r) return nullptr;
  r->pvAllocation = r;
  r->ulIndex = index;
  r->ulOwnerId = index + 2;
  t.ppRecords[index] = r;
  if (index == t.ulCount) ++t.ulCount;
  return r;
}

void QS_FreeOwnerRecord(QS_STATE* q, QS_OWNER_RECORD* r) {
  if (!r || r->ulIndex >= q->Owners.ulCount || q->Owners.ppRecords[r->ulIndex] != r) return;
  q->Owners.ppRecords[r->ulIndex] = nullptr;
  Heap(q)->Give(r);
}

void QS_FreeOwnerTable(QS_STATE* q) {
  if (!q->Owners.ppRecords) return;
  for (ULONG i = 0; i < q->Owners.ulCount; ++i)
    if (q->Owners.ppRecords[i]) Heap(q)->Give(q->Owners.ppRecords[i]);
  Heap(q)->Give(q->Owners.ppRecords);
  q->Owners = QS_OWNER_TABLE{};
}

extern "C" void QS_AcquireEngine(QS_STATE* q, ULONG o) {
  if (!q || (q->QS_DISABLE_FLAGS & QS_DISABLE_DRM) || !q->OwnershipWord || !q->pucWriteBack) return;
  std::atomic<ULONG>* word = Word(q);
  volatile ULONG* counter = WriteBackWord(q, QS_WB_ACQUISITIONS);
  BOOL forced = FALSE;
  for (;;) {
    const ULONG seen = *counter;
    ULONG w = word->load();
    ULONG n;
    do {
      n = (w & QS_OWNER_HELD) ? (w | QS_OWNER_WAITING) : (o | QS_OWNER_HELD);
    } while (!word->compare_exchange_weak(w, n));
    const ULONG holder = n & QS_OWNER_ID_MASK;
    if (holder == o) {
      *counter = *counter + 1;
      break;
    }
    if (holder == QS_OWNER_KERNEL) {
      KeYieldProcessor();  // another kernel path holds it for an instant
      continue;
    }
    PVOID ev = HolderEvent(q, holder);
    if (!ev || (HolderSilent(q, ev) && *counter == seen)) {
      forced = TRUE;
      break;
    }
  }
  word->store(QS_OWNER_FREE);
  if (forced) {
    Resynchronise(q);
  } else {
    q->FreeDwords = 0;
    PULONG c = nullptr;
    QS_ReserveRing(q, 0, &c);
    q->ReservedDwords = 0;
  }
  if (*WriteBackWord(q, QS_WB_CONTROL) & QS_WB_CONTROL_CLIENT_WROTE) {
    q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
    ClearClientWrote(q);
  }
  if (o != QS_OWNER_KERNEL) q->WriteCursor = nullptr;
  QS_HandOverEngine(word, o);
}
