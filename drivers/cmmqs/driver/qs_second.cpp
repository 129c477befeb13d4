#include "qs_second.h"

#include <algorithm>
#include <cstring>

#include "cmm_services.h"
#include "qs_context.h"
#include "qs_ring.h"
#include "qs_wait.h"
#include "win/mm.h"

namespace {

// Map positions of the second engine's registers.
enum : ULONG {
  kEnable = 26,       // 2016: bit 31 runs the engine
  kCounterHigh = 27,  // 2017
  kBuffer = 28,       // 2020: the buffer's chip address
  kControl = 29,      // 2021: size code, bit 31 holds the engine
  kRead = 30,         // 2023
  kWrite = 31,        // 2024
  kCounterLow = 32,   // 2026
  kStatus = 33,       // 2029: bit 31 busy
};
constexpr ULONG kOn = 0x80000000, kHold = 0x80000000, kBusy = 0x80000000;
constexpr ULONG kControlBits = 0xA8000000, kKeptControlBits = 0xEFFCC0C0;

QS_SECOND_QUEUE* Of(QS_STATE* q) { return &q->Second; }
ULONG Read(QS_STATE* q, ULONG e) { return QS_ReadMapRegister(&q->Map, e); }
void SecondWrite(QS_STATE* q, ULONG e, ULONG v) { QS_WriteMapRegister(&q->Map, e, v); }
BOOL Stopped(QS_STATE* q) { return (q->StopFlags & QS_STATE_ENGINE_STOPPED) != 0; }
BOOL StampsRetired(QS_STATE* q) { return (q->StopFlags & QS_STATE_STAMPS_RETIRED) != 0; }

// Dwords free in the ring of the queue, one always left between the writer and the reader: a full queue
// and an empty one never look alike, so a write offset that wraps to 0 needs no wait for the read
// pointer to change first (the queue-space wait covers it).
ULONG FreeDwords(const QS_SECOND_QUEUE* s, ULONG ulRead) {
  const ULONG used = (s->ulWrite + s->ulSize - ulRead) % s->ulSize;
  return s->ulSize - used - 1;
}
// What an entry of b dwords needs at the write offset: a tail too short for it is skipped.
ULONG Needed(const QS_SECOND_QUEUE* s, ULONG b) {
  const ULONG tail = s->ulSize - s->ulWrite;
  return tail < b ? tail + b : b;
}

// Room for an entry of b dwords.
class QS_WAIT_QUEUE_SPACE final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_QUEUE_SPACE(QS_STATE* q, ULONG b) : QS_WAIT_PREDICATE(q), b_(b) {}
  BOOL Test() override {
    QS_SECOND_QUEUE* s = Of(pState);
    s->ulFree = FreeDwords(s, Read(pState, kRead));
    return s->ulFree >= Needed(s, b_);
  }

 private:
  ULONG b_;
};

// The queue's retired counter has reached c.
class QS_WAIT_QUEUE_STAMP final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_QUEUE_STAMP(QS_STATE* q, ULONGLONG c) : QS_WAIT_PREDICATE(q), c_(c) {}
  BOOL Test() override { return QS_ReadSecondRetired(pState) >= c_; }

 private:
  ULONGLONG c_;
};

// The queue's read offset equals a target.
class QS_WAIT_VALUE_EQUAL final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_VALUE_EQUAL(QS_STATE* q, ULONG v) : QS_WAIT_PREDICATE(q), v_(v) {}
  BOOL Test() override { return Read(pState, kRead) == v_; }

 private:
  ULONG v_;
};

// Fewer than the most buffers held, after retiring what the queue consumed.
class QS_WAIT_QUEUE_SLOT final : public QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_QUEUE_SLOT(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override {
    QS_RetireHeldBuffers(pState);
    return Of(pState)->ulHeld < QS_SECOND_HELD_MAX;
  }
};

class Idle final : public QS_WAIT_PREDICATE {
 public:
  explicit Idle(QS_STATE* q) : QS_WAIT_PREDICATE(q) {}
  BOOL Test() override { return !(Read(pState, kStatus) & kBusy); }
};

ULONG SizeCode(ULONG dwords) {
  ULONG code = 0;
  while (code < 21 && (2u << (code + 1)) <= dwords) ++code;
  return code;
}

void Release(QS_SECOND_HELD* h) {
  if (h->pHeap && h->pBlock) CMM_HeapFreeUsed(h->pBlock, h->pHeap);
  *h = QS_SECOND_HELD{};
}

}  // namespace

void QS_SetupSecondQueueRecord(QS_STATE* q, PULONG pulBuffer, ULONG ulChipAddress, ULONG ulDwords) {
  QS_SECOND_QUEUE* s = Of(q);
  for (QS_SECOND_HELD& h : s->aHeld) Release(&h);
  const ULONGLONG counter = s->ullCounter;  // counters go on across a new buffer, as across a restart
  *s = QS_SECOND_QUEUE{};
  s->pQueue = q;
  s->ullCounter = s->ullRetired = counter;
  if (!pulBuffer || ulDwords < 32 || !QS_MapEntryPresent(&q->Map, kEnable)) return;
  s->ulSizeCode = SizeCode(ulDwords);
  s->ulSize = 2u << s->ulSizeCode;  // the part of the buffer the engine's size code can name
  s->pulBuffer = pulBuffer;
  s->ulChipAddress = ulChipAddress;
  s->flFlags = QS_SECOND_EXISTS;
}

void QS_StartSecondQueue(QS_STATE* q, BOOL bStart) {
  QS_SECOND_QUEUE* s = Of(q);
  if (!(s->flFlags & QS_SECOND_EXISTS)) return;
  if (!(s->flFlags & QS_SECOND_ENABLED)) {
    s->flFlags = bStart ? s->flFlags | QS_SECOND_START_REQUESTED : s->flFlags & ~QS_SECOND_START_REQUESTED;
    return;
  }
  if (bStart && !(s->flFlags & QS_SECOND_RUNNING)) {
    SecondWrite(q, kBuffer, s->ulChipAddress);
    // The counter goes on from where it was, and everything counted before the start counts as consumed
    // (a stop drains the queue; a chip that lost its state lost the entries with it), as time stamps do
    // across an engine start: a client waiting for a counter it was handed earlier is answered at once,
    // where counting from 0 again would tell it to come back until as many new entries had run.
    SecondWrite(q, kCounterHigh, ULONG(s->ullCounter >> 32));
    SecondWrite(q, kCounterLow, ULONG(s->ullCounter));
    s->ullRetired = s->ullCounter;
    const ULONG v = (s->ulSizeCode & 0x3F) | kControlBits | (Read(q, kControl) & kKeptControlBits);
    SecondWrite(q, kControl, v);
    SecondWrite(q, kRead, 0);
    SecondWrite(q, kControl, v & ~kHold);
    SecondWrite(q, kWrite, 0);
    s->ulWrite = 0;
    s->ulFree = 0;
    SecondWrite(q, kEnable, kOn);
    s->flFlags |= QS_SECOND_RUNNING;
  } else if (!bStart && (s->flFlags & QS_SECOND_RUNNING)) {
    QS_DrainSecondQueue(q);
    SecondWrite(q, kEnable, 0);
    s->flFlags &= ~QS_SECOND_RUNNING;
  }
}

void QS_MarkSecondQueueLost(QS_STATE* q) {
  QS_SECOND_QUEUE* s = Of(q);
  if (s->flFlags & QS_SECOND_RUNNING) s->flFlags |= QS_SECOND_REINITIALISE;
}

void QS_ReinitialiseSecondQueue(QS_STATE* q) {
  QS_SECOND_QUEUE* s = Of(q);
  if (!(s->flFlags & QS_SECOND_REINITIALISE)) return;
  s->flFlags &= ~(QS_SECOND_REINITIALISE | QS_SECOND_RUNNING);
  // The entries went with the chip's state: no drain could end, and no held buffer will be read.
  for (QS_SECOND_HELD& h : s->aHeld) Release(&h);
  s->ulHeld = 0;
  QS_StartSecondQueue(q, TRUE);
}

ULONG QS_SecondEntryDwords(ULONG n) {
  const ULONGLONG b = (ULONGLONG(n) + QS_SECOND_COUNTER_DWORDS + QS_SECOND_ENTRY_ALIGN - 1) / QS_SECOND_ENTRY_ALIGN *
                      QS_SECOND_ENTRY_ALIGN;
  return b > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(b);
}

ULONG QS_WriteSecondEntry(QS_STATE* q, const ULONG* src, ULONG n) {
  QS_SECOND_QUEUE* s = Of(q);
  if (Stopped(q)) return QS_SECOND_STOPPED;
  const ULONG b = QS_SecondEntryDwords(n);
  // An entry the queue could never hold (one dword always stays free) is refused.
  if (!(s->flFlags & QS_SECOND_RUNNING) || !s->pulBuffer || b >= s->ulSize || (n && !src)) return QS_ERR_BAD_PARAMETER;
  s->ulFree = FreeDwords(s, Read(q, kRead));
  if (s->ulFree < Needed(s, b)) {
    QS_WAIT_QUEUE_SPACE p(q, b);
    if (!QS_Wait(&p)) return QS_SECOND_STOPPED;
  }
  if (s->ulSize - s->ulWrite < b) {
    // The tail is too short: the engine skips it as filler pairs.
    for (ULONG i = s->ulWrite; i + 1 < s->ulSize; i += 2) {
      s->pulBuffer[i] = QS_SECOND_PAIR_FILLER;
      s->pulBuffer[i + 1] = 0;
    }
    s->ulFree -= s->ulSize - s->ulWrite;
    s->ulWrite = 0;
  }
  ++s->ullCounter;
  PULONG p = s->pulBuffer + s->ulWrite;
  if (n) std::memcpy(p, src, n * sizeof(ULONG));
  ULONG i = n;
  p[i++] = QS_SECOND_PAIR_COUNTER_LOW;
  p[i++] = ULONG(s->ullCounter);
  p[i++] = QS_SECOND_PAIR_COUNTER_HIGH;
  p[i++] = ULONG(s->ullCounter >> 32);
  for (; i + 1 < b; i += 2) {
    p[i] = QS_SECOND_PAIR_FILLER;
    p[i + 1] = 0;
  }
  if (i < b) p[i] = 0;  // an odd tail: a lone 0 the engine skips, nothing past the entry
  s->ulWrite = (s->ulWrite + b) % s->ulSize;
  s->ulFree -= b;
  SecondWrite(q, kWrite, s->ulWrite);
  return 0;
}

ULONGLONG QS_ReadSecondRetired(QS_STATE* q) {
  QS_SECOND_QUEUE* s = Of(q);
  ULONG hi, lo;
  do {
    hi = Read(q, kCounterHigh);
    lo = Read(q, kCounterLow);
  } while (hi != Read(q, kCounterHigh));
  s->ullRetired = ULONGLONG(hi) << 32 | lo;
  return s->ullRetired;
}

BOOL QS_RetireHeldBuffers(QS_STATE* q) {
  QS_SECOND_QUEUE* s = Of(q);
  if (Stopped(q) || !s->ulHeld) return FALSE;
  const ULONG before = s->ulHeld;
  const ULONGLONG retired = QS_ReadSecondRetired(q);
  for (QS_SECOND_HELD& h : s->aHeld)
    if (h.pBlock && h.ullCounter <= retired) {
      Release(&h);
      --s->ulHeld;
    }
  return s->ulHeld != before;
}

void QS_HoldSecondBuffer(QS_STATE* q, CMM_SEGMENT* pHeap, CMM_BLOCK* pBlock, ULONGLONG ullCounter) {
  QS_SECOND_QUEUE* s = Of(q);
  if (s->ulHeld >= QS_SECOND_HELD_MAX) {
    QS_WAIT_QUEUE_SLOT p(q);
    if (!QS_Wait(&p)) QS_RetireHeldBuffers(q);
  }
  for (QS_SECOND_HELD& h : s->aHeld)
    if (!h.pBlock) {
      h = QS_SECOND_HELD{pHeap, pBlock, ullCounter};
      ++s->ulHeld;
      return;
    }
  // Still eight held: the engine is stopped or gone; its entries were copies, so the buffer goes now.
  QS_SECOND_HELD h{pHeap, pBlock, ullCounter};
  Release(&h);
}

void QS_DrainSecondQueue(QS_STATE* q) {
  QS_SECOND_QUEUE* s = Of(q);
  if (StampsRetired(q)) return;
  QS_WAIT_QUEUE_STAMP r(q, s->ullCounter);
  if (QS_Wait(&r)) {
    QS_WAIT_VALUE_EQUAL c(q, s->ulWrite);
    QS_Wait(&c);
  }
  QS_RetireHeldBuffers(q);
}

void QS_ReviveSecondQueue(QS_STATE* q, BOOL bRevived) {
  QS_SECOND_QUEUE* s = Of(q);
  if (!(s->flFlags & QS_SECOND_EXISTS)) return;
  if (bRevived) {
    s->ullRetired = s->ullCounter;
    return;
  }
  s->ullRetired = 0x7FFFFFFFFFFFFFFFull;
  for (QS_SECOND_HELD& h : s->aHeld) Release(&h);
  s->ulHeld = 0;
}

namespace {

ULONG SubmitRing(CMM_CLIENT* c, QS_SECOND_SUBMIT_REQUEST* r) {
  for (ULONG i = 0; i < 2; ++i) {
    if (!r->aulRingBytes[i]) continue;
    LONGLONG stamp = 0;
    if (ULONG e = QS_SubmitSecondRingBuffer(c, r->flSubmit, r->hContext, r->ahRing[i], r->aulRingBytes[i], &stamp))
      return e;
    r->aulRingStamp[0] = ULONG(stamp);
    r->aulRingStamp[1] = ULONG(ULONGLONG(stamp) >> 32);
  }
  return 0;
}

// An entry checked before anything is written: its source buffer and where its dwords start.
struct CheckedEntry {
  QS_SECOND_SOURCE src;
  const ULONG* pulFrom;
  ULONG ulDwords;
};

// Checks the entry i of a request: 0 (the entry is in *e), QS_SECOND_SOURCE_TOO_SMALL, or
// QS_ERR_BAD_PARAMETER for a buffer the context does not hold or a copy outside it.
ULONG CheckEntry(CMM_CLIENT* c, const QS_SECOND_QUEUE* s, const QS_SECOND_SUBMIT_REQUEST* r, ULONG i,
                 CheckedEntry* e) {
  QS_SECOND_SOURCE src{};
  if (!QS_FindSecondSource(c, r->hContext, r->ahSource[i], &src) || !src.pulKernel || !src.pucClient)
    return QS_ERR_BAD_PARAMETER;
  if (src.ulBytes < r->aulSourceBytes[i]) return QS_SECOND_SOURCE_TOO_SMALL;
  // The entry's address is the client's: it must lie in the buffer, and the copy must end inside it.
  const auto from = reinterpret_cast<ULONG_PTR>(r->apvSource[i]), start = reinterpret_cast<ULONG_PTR>(src.pucClient);
  const ULONG bytes = r->aulEntryBytes[i];
  if (from < start || (from - start) % 4 || bytes % 4) return QS_ERR_BAD_PARAMETER;
  const ULONGLONG offset = from - start;
  if (offset + bytes > src.ulBytes || QS_SecondEntryDwords(bytes / 4) >= s->ulSize) return QS_ERR_BAD_PARAMETER;
  *e = CheckedEntry{src, src.pulKernel + offset / 4, bytes / 4};
  return 0;
}

// A ring submission gives its buffer back at its stamp unless it is kept: a buffer it gives back that the
// request names again (as the other ring buffer or as a source) would be given back twice.
BOOL NamesAGivenBufferTwice(const QS_SECOND_SUBMIT_REQUEST* r) {
  if (r->flSubmit & QS_CMDBUF_KEEP) return FALSE;
  for (ULONG k = 0; k < 2; ++k) {
    if (!r->aulRingBytes[k]) continue;
    if (k == 1 && r->aulRingBytes[0] && r->ahRing[0] == r->ahRing[1]) return TRUE;
    for (ULONG i = 0; i < 2; ++i)
      if (r->apvSource[i] && r->ahSource[i] == r->ahRing[k]) return TRUE;
  }
  return FALSE;
}

ULONG Submit(CMM_CLIENT* c, QS_STATE* q, QS_SECOND_SUBMIT_REQUEST* r) {
  QS_SECOND_QUEUE* s = Of(q);
  const BOOL ringFirst = (r->flOptions & QS_SECOND_RING_FIRST) != 0;
  if (NamesAGivenBufferTwice(r)) return QS_ERR_BAD_PARAMETER;
  // Both entries are checked before either is written: a refused request queues nothing, so a retry
  // never runs an entry twice. A source too small ends the checks and writes no entry.
  CheckedEntry entries[2]{};
  BOOL present[2] = {};
  ULONG answer = 0;
  for (ULONG i = 0; i < 2 && answer == 0; ++i) {
    if (!r->apvSource[i]) continue;
    const ULONG e = CheckEntry(c, s, r, i, &entries[i]);
    if (e == QS_ERR_BAD_PARAMETER) return e;
    answer = e;
    present[i] = e == 0;
  }
  if (answer) present[0] = present[1] = FALSE;
  if (ringFirst)
    if (ULONG e = SubmitRing(c, r)) return e;
  // One hold per block, at the counter of the last entry copied from it.
  struct Hold {
    QS_SECOND_SOURCE src;
    ULONGLONG counter;
    ULONG i;
  } holds[2];
  ULONG nHolds = 0;
  for (ULONG i = 0; i < 2 && answer == 0; ++i) {
    if (!present[i]) continue;
    if (ULONG e = QS_WriteSecondEntry(q, entries[i].pulFrom, entries[i].ulDwords)) {
      answer = e;
      break;
    }
    r->aulCounter[0] = ULONG(s->ullCounter);
    r->aulCounter[1] = ULONG(s->ullCounter >> 32);
    if (ringFirst) continue;
    Hold* h = nHolds && holds[0].src.pBlock == entries[i].src.pBlock ? &holds[0] : &holds[nHolds++];
    *h = Hold{entries[i].src, s->ullCounter, i};
  }
  if (!ringFirst)
    if (ULONG e = SubmitRing(c, r); e && !answer) answer = e;
  // What was queued is held whatever came after it; a block the context no longer names is not its to give.
  for (ULONG k = 0; k < nHolds; ++k)
    if (QS_DetachSecondSource(c, r->hContext, r->ahSource[holds[k].i], holds[k].src.pBlock))
      QS_HoldSecondBuffer(q, holds[k].src.pHeap, holds[k].src.pBlock, holds[k].counter);
  if (nHolds) QS_RetireHeldBuffers(q);
  return answer;
}

ULONG WaitCounter(QS_STATE* q, const QS_SECOND_WAIT_REQUEST* r) {
  QS_SECOND_QUEUE* s = Of(q);
  if (StampsRetired(q)) return 0;
  if (r->flFlags & QS_SECOND_WAIT_ALL) {
    QS_WAIT_QUEUE_STAMP w(q, s->ullCounter);
    QS_Wait(&w);
    return 0;
  }
  if (!Stopped(q)) QS_ReadSecondRetired(q);
  const ULONGLONG want = ULONGLONG(r->aulCounter[1]) << 32 | r->aulCounter[0];
  return s->ullRetired < want ? QS_SECOND_BUSY : 0;
}

}  // namespace

ULONG QS_SecondRingControl(ULONG_PTR ulClient, ULONG_PTR ulSub, ULONG_PTR ulRequest) {
  auto* c = reinterpret_cast<CMM_CLIENT*>(ulClient);
  QS_STATE* q = c && c->pDevice ? c->pDevice->pQueue : nullptr;
  if (!q || !(q->Second.flFlags & QS_SECOND_EXISTS)) return QS_ERR_BAD_PARAMETER;
  QS_SECOND_QUEUE* s = Of(q);
  if (!(s->flFlags & QS_SECOND_ENABLED)) {
    s->flFlags |= QS_SECOND_ENABLED;
    if (s->flFlags & QS_SECOND_START_REQUESTED) QS_StartSecondQueue(q, TRUE);
  }
  if (!(s->flFlags & QS_SECOND_RUNNING)) return QS_ERR_ENGINE_STOPPED;
  switch (ulSub) {
    case QS_SECOND_SUBMIT: {
      auto* r = reinterpret_cast<QS_SECOND_SUBMIT_REQUEST*>(ulRequest);
      if (!r || r->ulSize != QS_SECOND_SUBMIT_REQUEST_SIZE || !r->hContext) return QS_ERR_BAD_PARAMETER;
      return Submit(c, q, r);
    }
    case QS_SECOND_DRAIN:
      QS_DrainSecondQueue(q);
      return 0;
    case QS_SECOND_WAIT: {
      auto* r = reinterpret_cast<const QS_SECOND_WAIT_REQUEST*>(ulRequest);
      if (!r || r->ulSize != QS_SECOND_WAIT_REQUEST_SIZE || !r->ulValid) return QS_ERR_BAD_PARAMETER;
      return WaitCounter(q, r);
    }
    default:
      return QS_ERR_BAD_PARAMETER;
  }
}

void QS_QuiesceEngine(CMM_CLIENT* c) {
  QS_STATE* q = c && c->pDevice ? c->pDevice->pQueue : nullptr;
  if (!q) return;
  QS_WaitEngineIdle(c->pDevice->bHandles ? &c->pDevice->Handles : nullptr, q);
  if (!(q->Second.flFlags & QS_SECOND_RUNNING)) return;
  QS_DrainSecondQueue(q);
  Idle p(q);
  QS_Wait(&p);
}
