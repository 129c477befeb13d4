// DirectDraw capture transfers: a capture client copies lines of a video-port surface from the frame
// buffer into its own memory with bus-master engine 0. Transfers start one at a time in submission order;
// one that covers more than a field of an interleaved surface waits in a next-field slot for the other
// field; finished transfers are reported through DxGetTransferStatus. With the copy path the engine
// writes into a staging buffer that is copied to the client's memory on completion. A transfer answered
// DX_OK is never lost: while engine 0's queue is full it waits (and the ones behind it with it) until
// the engine moves on; one the engine refuses, or cannot start, ends failed and is reported like a
// finished one (the client's callback, then DxGetTransferStatus with DXERR_TRANSFER_FAILED).
#include <cstring>

#include "inc/mm_service_table.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/dxapi.h"
#include "win/ke.h"
#include "win/mm.h"

namespace mmlib {

namespace {

constexpr ULONG kSequenceWrap = 0x6FFFFFFF, kSequenceRebase = 0x6FF00000;
constexpr ULONG kLimitedLines = 10;
constexpr ULONG kVbiFixMinHeight = 41;
// Window and overlay flags that make a transfer interleaved, or move VBI data by polarity.
constexpr ULONG kWinVbiInverted = 0x10, kWinInterleaved = 0x1000, kTransferVbiByPolarity = 0x400000;
constexpr ULONG kOverlayInterleaved = 0x800000;

MM_DXT_STATE& TransferState(MM_CONTEXT* mm) { return mm->lib.dxTransfers; }

MM_CONTEXT* TransferContextOf(PVOID extension) {
  return static_cast<MM_CONTEXT*>(pMPGetMmObject(static_cast<HW_DEVICE_EXTENSION*>(extension)));
}

class Locked {
 public:
  explicit Locked(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
  ~Locked() { KeReleaseSpinLock(lock_, old_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  KSPIN_LOCK* lock_;
  KIRQL old_{};
};

bool Available(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  if (s.available == MM_DXT_UNKNOWN) {
    MM_TRANSFER_REQUEST q{};
    q.request = MMXFER_QUERY;
    const bool ok = ulMMTransfer(mm, &q) == 0 && q.result == MMXFER_RESULT_DONE &&
                    (q.kind & MMXFER_KIND_FB_TO_SYSTEM) && (q.mode & 0x11);
    s.available = ok ? 1 : 0;
  }
  return s.available == 1;
}

// Moves the completion counter past start-order numbers no running or finished record holds.
void AdvanceCompletionLocked(MM_DXT_STATE& s) {
  while (s.completionCounter < s.startOrder) {
    bool held = false;
    for (const MM_DXT_RECORD& r : s.records)
      if (r.state && r.startOrder == s.completionCounter) held = true;
    if (held) return;
    s.completionCounter++;
  }
}

void TransferDone(PVOID context, PULONG engineId);
void DeliverCompletion(MM_CONTEXT* mm);

// What became of a transfer handed to engine 0.
enum class Submitted { kQueued, kWait, kRefused };

// The bytes the engine writes into the client's memory (or the staging buffer standing for it): its
// lines lie the destination pitch apart, the last one line bytes long.
ULONG DestinationExtent(const MM_DXT_SLOT& slot) {
  const ULONG lines = slot.byteCount / slot.lineBytes;
  return (lines - 1) * slot.destinationPitch + slot.lineBytes;
}

// Submits the slot's transfer on engine 0 with record i.
Submitted Submit(MM_CONTEXT* mm, const MM_DXT_SLOT& slot, ULONG i, ULONG* engineId) {
  MM_DXT_STATE& s = TransferState(mm);
  MM_DXT_RECORD& rec = s.records[i];
  MM_TRANSFER_REQUEST r{};
  r.request = MMXFER_QUEUE;
  r.kind = MMXFER_KIND_FB_TO_SYSTEM;
  r.mode = MMXFER_MODE_DEFAULT;
  if (slot.destinationPitch != slot.lineBytes) r.mode |= MMXFER_MODE_SECOND_PITCHED;
  if (slot.sourcePitch != slot.lineBytes || mm->lib.options.widthAndPitchAlways) r.mode |= MMXFER_MODE_FIRST_PITCHED;
  r.completion = TransferDone;
  r.context = mm;
  r.addressA = slot.sourceOffset;
  // The engine writes the lines at the client's pitch: a transfer whose lines so laid out do not fit a
  // staging buffer goes straight to the client's memory, and a staged one is copied by that extent.
  const ULONG extent = DestinationExtent(slot);
  const bool staged = s.copyPath && rec.copyBuffer && extent <= MM_DXT_COPY_BUFFER_BYTES;
  if (staged)
    r.addressB = reinterpret_cast<ULONG_PTR>(rec.copyBuffer);
  else
    r.mdl = slot.mdl;
  r.byteCount = slot.byteCount;
  r.firstPitch = slot.sourcePitch;
  r.secondPitch = slot.destinationPitch;
  r.lineLength = slot.lineBytes;
  rec.destination = staged ? MdlSystemAddress(slot.mdl) : nullptr;
  rec.copyBytes = staged ? extent : 0;
  if (ulMMTransfer(mm, &r) == 0 && r.result == MMXFER_RESULT_DONE) {
    *engineId = r.id;
    return Submitted::kQueued;
  }
  // A queue full of other transfers frees up as the engine moves on; any other refusal is for good.
  return r.result == MMXFER_RESULT_QUEUE_FULL ? Submitted::kWait : Submitted::kRefused;
}

// Frees a record, keeping the staging buffer it owns.
void Release(MM_DXT_RECORD& r) {
  const PVOID copy = r.copyBuffer;
  r = MM_DXT_RECORD{};
  r.copyBuffer = copy;
}

// Starts queued transfers in sequence order while a running record is free. TRUE when one ended failed.
bool StartQueued(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  Locked start(&s.startLock);
  bool failed = false;
  for (;;) {
    MM_DXT_SLOT slot{};
    MM_DXT_SLOT* chosen = nullptr;
    ULONG record = MM_DXT_RECORDS;
    {
      Locked lock(&s.slotLock);
      if (s.sequence > kSequenceWrap) {
        s.sequence -= kSequenceRebase;
        s.startCounter -= kSequenceRebase;
        for (MM_DXT_SLOT& q : s.queue)
          if (q.state) q.sequence -= kSequenceRebase;
      }
      if (s.startCounter >= s.sequence) {
        s.waiting = 0;
        return failed;
      }
      for (MM_DXT_SLOT& q : s.queue)
        if (q.state == MMXFER_STATE_QUEUED && q.sequence <= s.startCounter) chosen = &q;
      if (!chosen) {
        bool waiting = false;
        for (const MM_DXT_SLOT& n : s.nextField)
          if (n.state) waiting = true;
        if (waiting) return failed;
        // A sequence withdrawn before it started is skipped.
        s.startCounter++;
        s.completionCounter++;
        continue;
      }
      for (ULONG i = 0; i < MM_DXT_RECORDS && record == MM_DXT_RECORDS; ++i)
        if (!s.records[i].state) record = i;
      if (record == MM_DXT_RECORDS) return failed;  // stays queued until a record is freed
      slot = *chosen;
      chosen->state = MMXFER_STATE_RUNNING;  // being started: neither cancelled nor reused meanwhile
    }
    ULONG engineId = 0;
    const Submitted how = Submit(mm, slot, record, &engineId);
    Locked lock(&s.slotLock);
    if (how == Submitted::kWait) {
      // Submission order holds: this one and every later one wait for room in the engine's queue.
      chosen->state = MMXFER_STATE_QUEUED;
      s.waiting = 1;
      return failed;
    }
    s.waiting = 0;
    MM_DXT_RECORD& rec = s.records[record];
    rec.clientId = slot.clientId;
    rec.startOrder = s.startOrder++;
    rec.byteCount = slot.byteCount;
    if (how == Submitted::kQueued) {
      rec.engineId = engineId;
      rec.state = MMXFER_STATE_RUNNING;
    } else {
      rec.engineId = 0;
      rec.state = MMXFER_STATE_DONE;
      rec.failed = 1;
      failed = true;
    }
    s.startCounter++;
    *chosen = MM_DXT_SLOT{};
  }
}

// Transfers the engine took but could not start (their list slot ended done and cancelled) end failed;
// their slots are given back. TRUE when one did.
bool SweepUnstarted(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  ULONG ids[MM_DXT_RECORDS];
  ULONG count = 0;
  {
    Locked lock(&s.slotLock);
    for (const MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_RUNNING) ids[count++] = r.engineId;
  }
  bool failed = false;
  for (ULONG i = 0; i < count; ++i) {
    if (!bMMTransferUnstarted(mm, ids[i])) continue;
    MM_TRANSFER_REQUEST c{};
    c.request = MMXFER_CANCEL;
    c.id = ids[i];
    ulMMTransfer(mm, &c);
    Locked lock(&s.slotLock);
    for (MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_RUNNING && r.engineId == ids[i]) {
        r.state = MMXFER_STATE_DONE;
        r.failed = 1;
        failed = true;
      }
  }
  return failed;
}

// Tells of transfers that ended failed: the library's capture stream gets its buffers back unused (the
// records are released at once); a DirectDraw client hears of them through its callback and collects
// them with DxGetTransferStatus.
void ReportFailed(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  if (!bMMCaptureStreamRunning(mm)) {
    DeliverCompletion(mm);
    return;
  }
  for (;;) {
    ULONG_PTR id = 0;
    bool found = false;
    {
      Locked lock(&s.slotLock);
      for (MM_DXT_RECORD& r : s.records)
        if (!found && r.state == MMXFER_STATE_DONE && r.failed) {
          id = r.clientId;
          Release(r);
          found = true;
        }
      AdvanceCompletionLocked(s);
    }
    if (!found) return;
    vMMCaptureStreamTransferDone(mm, id, FALSE);
  }
}

// Starts what can start, and reports what ended failed on the way.
void StartNext(MM_CONTEXT* mm) {
  bool failed = StartQueued(mm);
  failed = SweepUnstarted(mm) || failed;
  if (failed) ReportFailed(mm);
}

// The transfer service's completion (DPC time): the record finished; staged data goes to the client,
// and the client hears of it through its DirectDraw callback.
void TransferDone(PVOID context, PULONG engineId) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !engineId) return;
  MM_DXT_STATE& s = TransferState(mm);
  MM_DXT_RECORD staged{};
  {
    Locked lock(&s.slotLock);
    for (MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_RUNNING && r.engineId == *engineId) staged = r;
  }
  if (!staged.state) return;
  // A transfer the engine took but could not start is told like a finished one: it ends failed (the sweep
  // cancels it and reports it).
  if (bMMTransferUnstarted(mm, *engineId)) {
    StartNext(mm);
    return;
  }
  // The data reaches the client before anyone can learn that the transfer finished.
  if (staged.destination && staged.copyBuffer) std::memcpy(staged.destination, staged.copyBuffer, staged.copyBytes);
  {
    Locked lock(&s.slotLock);
    bool found = false;
    for (MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_RUNNING && r.engineId == *engineId) {
        r.state = MMXFER_STATE_DONE;
        found = true;
      }
    if (!found) return;  // cancelled meanwhile
  }
  if (bMMCaptureStreamRunning(mm)) {
    // The library's own capture stream takes the buffer; the record is released at once.
    vMMCaptureStreamTransferDone(mm, staged.clientId, TRUE);
    Locked lock(&s.slotLock);
    for (MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_DONE && r.engineId == *engineId) Release(r);
    AdvanceCompletionLocked(s);
  } else {
    DeliverCompletion(mm);
    Locked lock(&s.slotLock);
    AdvanceCompletionLocked(s);
  }
  StartNext(mm);
}

void DeliverCompletion(MM_CONTEXT* mm) {
  MM_DX_STATE& dx = mm->lib.dx;
  if (dx.callback) {
    if (dx.callbackData) {
      ULONG bits;
      std::memcpy(&bits, dx.callbackData, 4);
      bits |= DDIRQ_BUSMASTER;
      std::memcpy(dx.callbackData, &bits, 4);
    }
    reinterpret_cast<PDX_IRQ_CALLBACK>(dx.callback)(dx.callbackData);
  }
}

bool Cancel(MM_CONTEXT* mm, ULONG_PTR id) {
  MM_DXT_STATE& s = TransferState(mm);
  ULONG engineId = 0;
  {
    Locked lock(&s.slotLock);
    for (MM_DXT_SLOT& n : s.nextField)
      if (n.state && n.clientId == id) {
        n = MM_DXT_SLOT{};
        return true;
      }
    for (MM_DXT_SLOT& q : s.queue)
      if (q.state == MMXFER_STATE_QUEUED && q.clientId == id) {
        q = MM_DXT_SLOT{};
        return true;
      }
    for (MM_DXT_RECORD& r : s.records)
      if (r.state == MMXFER_STATE_RUNNING && r.clientId == id) {
        engineId = r.engineId;
        Release(r);
        break;
      }
  }
  if (!engineId) return false;
  MM_TRANSFER_REQUEST c{};
  c.request = MMXFER_CANCEL;
  c.id = engineId;
  ulMMTransfer(mm, &c);
  {
    Locked lock(&s.slotLock);
    AdvanceCompletionLocked(s);
  }
  StartNext(mm);
  return true;
}

}  // namespace

ULONG ulMMDxBufferPolarity(MM_CONTEXT* mm, const DX_SURFACE_DATA* surface) {
  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  const ULONG polarity = w.state;
  // VBI data lands in the other field's half unless the port runs three surfaces without the flag.
  if (surface->fourCC == DX_FOURCC_VBI && ((w.flags & kWinVbiInverted) || w.surfaceCount != 3))
    return polarity ? 0 : 1;
  return polarity;
}

ULONG ulMMDxTransfer(PVOID extension, PVOID input, PVOID output) {
  return ulMMDxTransferFor(TransferContextOf(extension), static_cast<DDTRANSFERININFO*>(input),
                           static_cast<DDTRANSFEROUTINFO*>(output));
}

ULONG ulMMDxTransferFor(MM_CONTEXT* mm, DDTRANSFERININFO* in, DDTRANSFEROUTINFO* out) {
  if (!mm || !in || !Available(mm)) return DXERR_GENERIC;
  if (in->transferFlags & DDTRANSFER_CANCEL) return Cancel(mm, in->transferId) ? DX_OK : DXERR_GENERIC;

  const DX_SURFACE_DATA* surface = in->surfaceData;
  PVOID destination = MdlSystemAddress(in->destinationMdl);
  if (!surface || !destination || !out || in->endLine < in->startLine || surface->videoPortId != 0)
    return DXERR_GENERIC;
  const ULONGLONG lineBytes64 = static_cast<ULONGLONG>(surface->bitCount / 8) * surface->width;
  const ULONG lines = in->endLine - in->startLine + 1;
  const ULONGLONG bytes64 = lineBytes64 * lines;
  const ULONG mdlBytes = static_cast<MDL*>(in->destinationMdl)->ByteCount;
  if (lineBytes64 == 0 || bytes64 > mdlBytes || surface->pitch <= 0) return DXERR_GENERIC;
  const auto lineBytes = static_cast<ULONG>(lineBytes64);
  const auto pitch = static_cast<ULONG>(surface->pitch);
  // The source lines must lie in the frame buffer's offset range of the transfer service.
  const ULONGLONG end64 = surface->surfaceOffset + static_cast<ULONGLONG>(in->endLine + 1) * pitch;
  if (end64 > MM_XFER_OFFSET_LIMIT) return DXERR_GENERIC;
  ULONG byteCount = static_cast<ULONG>(bytes64);

  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  const ULONG polarity = w.state;
  const bool vbi = surface->fourCC == DX_FOURCC_VBI;
  bool interleaved = false;
  out->bufferPolarity = ulMMDxBufferPolarity(mm, surface);
  if (!vbi) {
    interleaved = (w.flags & kWinInterleaved) || (surface->overlayFlags & kOverlayInterleaved);
    if (mm->lib.clientFlag && lines > kLimitedLines) byteCount = lineBytes * kLimitedLines;
  }
  const ULONG half = surface->height / 2;

  // Destination bytes per line: what the client's memory holds per line, at most the pitch.
  ULONG e = mdlBytes / lines;
  if (e > lineBytes && e < pitch) e = lineBytes;
  if (e > pitch) e = pitch;

  MM_DXT_STATE& s = TransferState(mm);
  {
    Locked lock(&s.slotLock);
    const bool nextField = half < lines && interleaved && polarity == 0;
    MM_DXT_SLOT* slots = nextField ? s.nextField : s.queue;
    const ULONG count = nextField ? MM_DXT_NEXT_FIELD_SLOTS : MM_DXT_QUEUE_SLOTS;
    MM_DXT_SLOT* slot = nullptr;
    for (ULONG i = 0; i < count && !slot; ++i)
      if (!slots[i].state) slot = &slots[i];
    if (!slot) return DXERR_GENERIC;
    MM_DXT_SLOT t{};
    t.byteCount = byteCount;
    t.clientId = in->transferId;
    t.mdl = in->destinationMdl;
    // The first line starts start line x pitch into the surface (and the other field of VBI data half
    // the height x pitch further): its lines lie a pitch apart, and a count of line bytes would land
    // inside an earlier line of any surface whose pitch exceeds its width.
    t.sourceOffset = surface->surfaceOffset + in->startLine * pitch;
    if (vbi && !mm->lib.options.disableSwFlipFix && (w.flags & kTransferVbiByPolarity) && polarity &&
        surface->height > kVbiFixMinHeight)
      t.sourceOffset += half * pitch;
    t.sourcePitch = pitch;
    if (half >= lines && interleaved) {
      t.sourcePitch = pitch * 2;
      if (out->bufferPolarity && mm->lib.clientValue == 1) t.sourceOffset += pitch;
    }
    // The lines read must lie inside the surface (a field of it, for an interleaved one).
    const ULONGLONG read = static_cast<ULONGLONG>(t.sourceOffset - surface->surfaceOffset) +
                           static_cast<ULONGLONG>(byteCount / lineBytes - 1) * t.sourcePitch + lineBytes;
    if (read > static_cast<ULONGLONG>(surface->height) * pitch) return DXERR_GENERIC;
    t.lineBytes = lineBytes;
    t.destinationPitch = e;
    t.videoPortId = surface->videoPortId;
    t.state = MMXFER_STATE_QUEUED;
    if (!nextField) t.sequence = s.sequence++;
    *slot = t;
    if (nextField) return DX_OK;
  }
  StartNext(mm);
  return DX_OK;
}

ULONG ulMMDxGetTransferStatus(PVOID extension, PVOID, PVOID output) {
  MM_CONTEXT* mm = TransferContextOf(extension);
  auto* out = static_cast<DDGETTRANSFERSTATUSOUTINFO*>(output);
  if (!mm || !out) return DXERR_GENERIC;
  MM_DXT_STATE& s = TransferState(mm);
  ULONG result = DX_OK;
  {
    Locked lock(&s.slotLock);
    MM_DXT_RECORD* done = nullptr;
    for (MM_DXT_RECORD& r : s.records)
      if (!done && r.state == MMXFER_STATE_DONE) done = &r;
    if (!done) return DXERR_GENERIC;
    out->transferId = done->clientId;
    result = done->failed ? DXERR_TRANSFER_FAILED : DX_OK;
    Release(*done);
    AdvanceCompletionLocked(s);
  }
  StartNext(mm);
  return result;
}

BOOL bMMMoveNextFieldTransfers(MM_CONTEXT* mm) {
  if (!mm) return FALSE;
  MM_DXT_STATE& s = TransferState(mm);
  // Only port 0 exists: its polarity is the window's.
  if (mm->lib.windows[0].state == 0) return FALSE;
  bool moved = false;
  {
    Locked lock(&s.slotLock);
    for (MM_DXT_SLOT& n : s.nextField) {
      if (!n.state) continue;
      MM_DXT_SLOT* q = nullptr;
      for (MM_DXT_SLOT& c : s.queue)
        if (!q && !c.state) q = &c;
      if (!q) break;
      *q = n;
      q->sequence = s.sequence++;
      n = MM_DXT_SLOT{};
      moved = true;
    }
  }
  if (moved) StartNext(mm);
  return moved ? TRUE : FALSE;
}

void vMMDxTransfersSettle(MM_CONTEXT* mm) {
  if (mm && TransferState(mm).available == 1) StartNext(mm);
}

void vMMCaptureQueuesSetup(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  s = MM_DXT_STATE{};
  s.available = MM_DXT_UNKNOWN;
  KeInitializeSpinLock(&s.slotLock);
  KeInitializeSpinLock(&s.startLock);
  mm->lib.clientFlag = 0;
}

// After memory negotiation: the copy buffers in the granted capture copy memory.
void vMMInitCaptureCopy(MM_CONTEXT* mm) {
  MM_DXT_STATE& s = TransferState(mm);
  mm->lib.clientFlag = 0;
  if (StatusValuesOn(mm)) WriteDword(mm, "MMLIB", "ROUsingAGPMemcpyForVidCap", 0);
  const MM_GRANTS& g = mm->lib.grants;
  const bool granted = g.captureCopy && g.captureCopyLength >= MM_DXT_RECORDS * MM_DXT_COPY_BUFFER_BYTES;
  s.copyPath = granted && mm->lib.options.agpCopyForVidCap ? 1 : 0;
  if (granted && StatusValuesOn(mm))
    WriteDword(mm, "MMLIB", "ROUsingAGPMemcpyForVidCap", mm->lib.options.agpCopyForVidCap);
  for (ULONG i = 0; i < MM_DXT_RECORDS; ++i)
    s.records[i].copyBuffer = s.copyPath ? static_cast<UCHAR*>(g.captureCopy) + i * MM_DXT_COPY_BUFFER_BYTES : nullptr;
}

}  // namespace mmlib
