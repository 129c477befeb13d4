// Requests about the driver's clients: display-event client registration, the use counters the memory
// manager raises and lowers, and the request timer.
#include <cstring>

#include "tq_driver.h"
#include "tq_events.h"
#include "tq_request.h"

namespace {

// The PDEV's use counter of a kind (1, 2, 4); null for any other kind.
ULONG* UseCounter(PDEV* p, ULONG kind) {
  switch (kind) {
    case 1: return &p->ulUseCount1;
    case 2: return &p->ulUseCount2;
    case 4: return &p->ulUseCount4;
    default: return nullptr;
  }
}

// The request timer's words: stored result, two counters, remaining count, flags, then the 64-bit stamps
// of arming and of firing.
enum : ULONG {
  kTimerResult = 0,
  kTimerCounterA,
  kTimerCounterB,
  kTimerCount,
  kTimerFlags,
  kTimerArmedAt,
  kTimerFiredAt = 7
};
static_assert(kTimerFiredAt + 2 <= sizeof(PDEV::requestTimer) / sizeof(ULONG));

void TimerStamp(PDEV* p, ULONG at) {
  LONGLONG now = 0;
  EngQueryPerformanceCounter(&now);
  std::memcpy(&p->requestTimer[at], &now, sizeof now);
}

LONGLONG TimerStampOf(const PDEV* p, ULONG at) {
  LONGLONG v;
  std::memcpy(&v, &p->requestTimer[at], sizeof v);
  return v;
}

void TimerFired(PDEV* p) {
  p->requestTimer[kTimerFlags] |= DRVREQ_TIMER_FIRED;
  TimerStamp(p, kTimerFiredAt);
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulReqRegisterClient(PDEV* p, const DRVREQ_CALL& rq) { return ulRegisterClient(p, rq.cjIn, rq.pvIn); }
ULONG ulReqUnregisterClient(PDEV* p, const DRVREQ_CALL& rq) { return ulUnregisterClient(p, rq.cjIn, rq.pvIn); }
ULONG ulReqSignalClients(PDEV* p, const DRVREQ_CALL& rq) {
  return ulSignalClients(p, rq.cjIn, rq.pvIn, rq.cjOut, rq.pvOut);
}

// DRVREQ_ACQUIRE_COUNT raises, DRVREQ_RELEASE_COUNT lowers the counter of the payload's kind; kind 2 holds
// the timing override while it is above 0.
ULONG ulReqUseCount(PDEV* p, const DRVREQ_CALL& rq) {
  const bool acquire = rq.ulCode == DRVREQ_ACQUIRE_COUNT;
  DRVREQ_COUNT_REQUEST in;
  std::memcpy(&in, rq.pvIn, sizeof in);  // the table checked at least its size
  const ULONG kind = in.ulKind;
  ULONG* count = UseCounter(p, kind);
  if (!count) return 5;
  if (acquire) {
    if (*count == 0xFFFFFFFF) return 1;  // a counter that cannot go higher is left as it is
    ++*count;
  } else {
    if (*count == 0) return 0;
    --*count;
  }
  if (kind == 2) vChangeTiming(p, acquire ? (*count | DRVREQ_TIMING_HELD) : *count);
  return 0;
}

ULONG ulReqTimerControl(PDEV* p, const DRVREQ_CALL& rq) {
  const ULONG cjOut = rq.cjOut;
  PVOID pvIn = rq.pvIn, pvOut = rq.pvOut;
  ULONG* t = p->requestTimer;
  const ULONG control = ReqDword(pvIn, 3);
  if (control & DRVREQ_TIMER_READ) {
    if (!pvOut) return 6;
    if (cjOut != DRVREQ_TIMER_SIZE) return 4;
    LONGLONG freq = 0;
    EngQueryPerformanceFrequency(&freq);
    const LONGLONG diff = TimerStampOf(p, kTimerFiredAt) - TimerStampOf(p, kTimerArmedAt);
    ULONGLONG ms = 0;
    if (freq > 0 && diff > 0) {
      const auto d = static_cast<ULONGLONG>(diff), f = static_cast<ULONGLONG>(freq);
      ms = d / f * 1000 + d % f * 1000 / f;  // no overflow for long spans
    }
    ReqSetDword(pvOut, 2, ms > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(ms));
    if (t[kTimerCount] == 0 && !(t[kTimerFlags] & DRVREQ_TIMER_FIRED)) return 1;
    return t[kTimerCount];
  }
  if (control & DRVREQ_TIMER_ADD_FLAGS) {
    t[kTimerFlags] |= control;
  } else {
    if (control & DRVREQ_TIMER_CLEAR) t[kTimerCounterA] = t[kTimerCounterB] = 0;
    t[kTimerCount] = ReqDword(pvIn, 1);
    t[kTimerFlags] = control | DRVREQ_TIMER_ARMED;
    TimerStamp(p, kTimerArmedAt);
    std::memcpy(&t[kTimerFiredAt], &t[kTimerArmedAt], sizeof(LONGLONG));  // not fired: no time passed yet
  }
  t[kTimerResult] = ReqDword(pvIn, 2);
  vNotifyDisplayEvent(p, DEVT_REQUEST_TIMER, 0);
  t[kTimerFlags] &= ~DRVREQ_TIMER_ADD_FLAGS;
  return 0;
}

ULONG ulReqTimerPoll(PDEV* p, const DRVREQ_CALL&) {
  ULONG* t = p->requestTimer;
  if (t[kTimerCount] == 0) return 0;
  if (!(t[kTimerFlags] & DRVREQ_TIMER_COUNTDOWN)) {
    t[kTimerCount] = 0;
    TimerFired(p);
    return 0;
  }
  if (--t[kTimerCount] != 0) return 0;
  TimerFired(p);
  return t[kTimerResult];
}

TQ_END_NAMES
