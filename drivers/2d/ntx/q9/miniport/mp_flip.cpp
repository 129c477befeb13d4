// The flip timer: at a requested time a DPC switches the display base registers between their two sets
// (or flips the single flip bit), after the next frame has begun and under the chip's register lock.
// Each adapter has its own timer and DPC, so flips of different adapters never share a queued timer.
// The frame wait and the lock grant are bounded: a controller that stopped or a lock that is never
// granted makes the flip fail instead of holding the processor.
#include <cstring>

#include "mp_core.h"
#include "mp_interrupts.h"
#include "mp_registers.h"

namespace {

constexpr ULONG kRegStatus = 23, kRegFrameCount = 133, kRegLock = 260, kRegMode = 264, kRegSelector = 284;
constexpr ULONG kSet0[4] = {272, 273, 274, 280};
constexpr ULONG kSet1[4] = {275, 276, 277, 281};
constexpr ULONG kBlanking = 0x1, kFlipDoneBit = 0x2;
constexpr ULONG kLockRequest = 0x1, kLockGranted = 0x8;
constexpr ULONG kSingleBitMode = 0x1000;
constexpr ULONG kSelectorMask = 0x7, kSelectSet1 = 3, kSelectorToggle = 0x40, kSelectorFlipBit = 0x10000;
constexpr ULONG kAddressValid = 0x1;
constexpr ULONG kRecordSkip = 1u << 25, kRecordDown = 1u << 28, kRecordUp = 1u << 29;
constexpr ULONG kFrameCountMask = 0x1FFFFF;
constexpr ULONG kPollStallUs = 20;

ULONG FlipRead(PHW_DEVICE_EXTENSION ext, ULONG i) { return ulMPReadRegister(ext, i); }
void FlipWrite(PHW_DEVICE_EXTENSION ext, ULONG i, ULONG v) { vMPWriteRegister(ext, i, v); }

bool Expired(ULONGLONG start) { return KeQueryInterruptTime() - start >= MP_FLIP_WAIT_LIMIT_100NS; }

// Waits until the frame counter moved past the caller's and blanking is over; FALSE on the bound.
bool WaitForNextFrame(PHW_DEVICE_EXTENSION ext, MP_FLIP_RECORD& r) {
  const ULONGLONG start = KeQueryInterruptTime();
  // The scratch count starts from the caller's, so that only a frame counted here ends the wait.
  r.ulFrameCountLatest = r.ulFrameCountSeen;
  bool blanking = (FlipRead(ext, kRegStatus) & kBlanking) != 0;
  for (;;) {
    if (r.ulFrameCountLatest != r.ulFrameCountSeen && !blanking) break;
    if (Expired(start)) return false;
    VideoPortStallExecution(kPollStallUs);
    blanking = (FlipRead(ext, kRegStatus) & kBlanking) != 0;
    const ULONG a = FlipRead(ext, kRegFrameCount), b = FlipRead(ext, kRegFrameCount);
    if (a != b || blanking) continue;
    r.ulFrameCountLatest = a;
  }
  r.ulFrameCountSeen = r.ulFrameCountLatest;
  return true;
}

// FALSE when the lock is taken by someone else or is not granted in time (then it is let go again).
bool TakeLock(PHW_DEVICE_EXTENSION ext) {
  const ULONG v = FlipRead(ext, kRegLock);
  if (v & kLockRequest) return false;
  FlipWrite(ext, kRegLock, v | kLockRequest);
  const ULONGLONG start = KeQueryInterruptTime();
  while (!(FlipRead(ext, kRegLock) & kLockGranted)) {
    if (Expired(start)) {
      FlipWrite(ext, kRegLock, FlipRead(ext, kRegLock) & ~kLockRequest);
      return false;
    }
    VideoPortStallExecution(kPollStallUs);
  }
  return true;
}

void ReleaseLock(PHW_DEVICE_EXTENSION ext) {
  FlipWrite(ext, kRegLock, FlipRead(ext, kRegLock) & ~kLockRequest);
  FlipWrite(ext, kRegStatus, FlipRead(ext, kRegStatus) | kFlipDoneBit);
}

void Finish(PHW_DEVICE_EXTENSION ext, ULONG bit) {
  ext->Flip.ulStatus = (ext->Flip.ulStatus & ~MP_FLIP_PENDING) | bit;
}

void SwapRegisterSets(PHW_DEVICE_EXTENSION ext, const MP_FLIP_RECORD& r) {
  const ULONG selector = FlipRead(ext, kRegSelector);
  if (!(r.ulFlags & (kRecordDown | kRecordUp))) {
    FlipWrite(ext, kRegSelector, selector ^ kSelectorToggle);
    return;
  }
  const bool fromSet0 = (selector & kSelectorMask) == 0;
  const ULONG* from = fromSet0 ? kSet0 : kSet1;
  const ULONG* to = fromSet0 ? kSet1 : kSet0;
  for (ULONG i = 0; i < 3; ++i) {
    ULONG a = FlipRead(ext, from[i]);
    if (!fromSet0) a &= ~kAddressValid;
    if (r.ulFlags & kRecordDown) a -= r.ulDelta;
    if (r.ulFlags & kRecordUp) a += r.ulDelta;
    FlipWrite(ext, to[i], fromSet0 ? a | kAddressValid : a);
  }
  FlipWrite(ext, to[3], FlipRead(ext, from[3]));
  const ULONG select = fromSet0 ? kSelectSet1 : 0;
  FlipWrite(ext, kRegSelector, ((selector & ~kSelectorMask) | select) ^ kSelectorToggle);
}

void FlipDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(context);
  if (!ext) return;
  MP_FLIP_RECORD& r = ext->Flip.Record;
  const bool singleBit = (FlipRead(ext, kRegMode) & kSingleBitMode) != 0;
  if (!singleBit && (r.ulFlags & kRecordSkip)) {
    Finish(ext, MP_FLIP_SKIPPED);
    return;
  }
  if (!WaitForNextFrame(ext, r) || !TakeLock(ext)) {
    Finish(ext, MP_FLIP_FAILED);
    return;
  }
  if (singleBit) {
    ULONG v = FlipRead(ext, kRegSelector) ^ kSelectorToggle;
    v = (r.ulFlags & kRecordDown) ? v | kSelectorFlipBit : v & ~kSelectorFlipBit;
    FlipWrite(ext, kRegSelector, v);
  } else {
    SwapRegisterSets(ext, r);
  }
  ReleaseLock(ext);
  Finish(ext, MP_FLIP_DONE);
}

}  // namespace

extern "C" {

BOOL bMPStartFlipTimer(PHW_DEVICE_EXTENSION ext, const MP_FLIP_TIMER_REQUEST* request, PULONG result) {
  *result = 0;
  if (ext->Flip.ulStatus & MP_FLIP_PENDING) return TRUE;
  std::memcpy(&ext->Flip.Record, request->pFlipRecord, sizeof ext->Flip.Record);
  KeInitializeTimer(&ext->Flip.Timer);
  KeInitializeDpc(&ext->Flip.Dpc, FlipDpc, ext);
  ext->Flip.ulStatus = (ext->Flip.ulStatus & ~(MP_FLIP_DONE | MP_FLIP_FAILED | MP_FLIP_SKIPPED)) | MP_FLIP_PENDING;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(request->ulDelayMs) * 10000;
  KeSetTimer(&ext->Flip.Timer, due, &ext->Flip.Dpc);
  *result = 1;
  return TRUE;
}

void vMPCancelFlipTimer(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->Flip.ulStatus & MP_FLIP_PENDING)) return;
  KeCancelTimer(&ext->Flip.Timer);
  ext->Flip.ulStatus &= ~MP_FLIP_PENDING;
}

void vMPGetFlipStatus(PHW_DEVICE_EXTENSION ext, PULONG status) {
  *status = (ext->Flip.Record.ulFrameCountSeen & kFrameCountMask) | ext->Flip.ulStatus;
}

ULONG ulMPIoctlStartFlipTimer(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  if (!rp->InputBuffer || rp->InputBufferLength < MP_FLIP_TIMER_REQUEST_SIZE || !rp->OutputBuffer ||
      rp->OutputBufferLength < MP_FLIP_TIMER_REPLY_BYTES)
    return MP_BUFFER_TOO_SMALL;
  MP_FLIP_TIMER_REQUEST request;
  std::memcpy(&request, rp->InputBuffer, sizeof request);
  ULONG result = 0;
  // The record is named by pointer: it is copied only from resident memory.
  if (!bMPRangeResident(request.pFlipRecord, sizeof(MP_FLIP_RECORD))) {
    std::memcpy(rp->OutputBuffer, &result, sizeof result);
    rp->StatusBlock->Information = MP_FLIP_TIMER_REPLY_BYTES;
    return MP_BAD_PARAMETER;
  }
  bMPStartFlipTimer(ext, &request, &result);
  std::memcpy(rp->OutputBuffer, &result, sizeof result);
  rp->StatusBlock->Information = MP_FLIP_TIMER_REPLY_BYTES;
  return MP_OK;
}

ULONG ulMPIoctlCancelFlipTimer(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  vMPCancelFlipTimer(ext);
  return MP_OK;
}

ULONG ulMPIoctlQueryFlipStatus(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  if (!rp->OutputBuffer || rp->OutputBufferLength != sizeof(ULONG)) return MP_BUFFER_TOO_SMALL;
  ULONG status = 0;
  vMPGetFlipStatus(ext, &status);
  std::memcpy(rp->OutputBuffer, &status, sizeof status);
  rp->StatusBlock->Information = sizeof status;
  return MP_OK;
}

}  // extern "C"
