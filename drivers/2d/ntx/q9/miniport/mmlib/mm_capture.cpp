// The capture stream: a capture driver that does not drive the video port itself lets the library run the
// capture. It opens the device, a second level and up to three streams (video or VBI), queues empty
// buffers and starts; the library programs its own video port, and at every video-port field it copies
// the current autoflip surface into the next empty buffer with a DirectDraw capture transfer and calls
// the stream back when the buffer is full.
#include <cstring>

#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/dxapi.h"
#include "win/ke.h"
#include "win/ks.h"
#include "win/ob.h"
#include "win/video.h"

namespace mmlib {

namespace {

constexpr ULONGLONG kNtscFieldPeriod = 166834, kPalFieldPeriod = 200000;  // 100-ns units
constexpr ULONG kFlushWaitUs = 50000;
constexpr ULONG kFlushCancelWaits = 20;  // a second of waits for a transfer that cannot be cancelled yet
constexpr ULONG kBusyPollUs = 10, kBusyLimitUs = 100000;        // the busy flag is given up after 100 ms
// A close waits for a flush that runs elsewhere at most as long as a flush of a full ring of running
// transfers takes (50 ms each), and more.
constexpr ULONG kFlushPollUs = 1000, kFlushLimitUs = 2000000;
constexpr ULONG kVideoTransferFlag = 0x800000;
constexpr ULONG kPositionShift = 24, kStreamShift = 29, kFieldMask = 0xFFFFFF, kPositionMask = 0x1F;

MM_CS_STATE& CaptureState(MM_CONTEXT* mm) { return mm->lib.captureStream; }

class CaptureLocked {
 public:
  explicit CaptureLocked(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
  ~CaptureLocked() {
    if (lock_) KeReleaseSpinLock(lock_, old_);
  }
  void Release() {
    KeReleaseSpinLock(lock_, old_);
    lock_ = nullptr;
  }
  CaptureLocked(const CaptureLocked&) = delete;
  CaptureLocked& operator=(const CaptureLocked&) = delete;

 private:
  KSPIN_LOCK* lock_;
  KIRQL old_{};
};

// The busy flag around the device fields and the notification slots; false when it never came free.
bool TakeBusy(MM_CS_STATE& s) {
  for (ULONG waited = 0; VideoPortInterlockedExchange(&s.busy, 1) != 0; waited += kBusyPollUs) {
    if (waited >= kBusyLimitUs) return false;
    vMMStall(kBusyPollUs);
  }
  return true;
}
void GiveBusy(MM_CS_STATE& s) { VideoPortInterlockedExchange(&s.busy, 0); }

// With the busy flag held: waits until no other thread is calling the event of slot `slot` (every slot
// for MM_CS_EVENT_SLOTS), so that an event taken away is never called once its removal has answered. A
// call the caller's own thread is making (a client leaving from an event's callback) is not waited for.
// False when the busy flag could not be taken back.
bool WaitForEventCall(MM_CS_STATE& s, ULONG slot) {
  const PVOID me = PsGetCurrentThread();
  while (s.callingSlot && s.callingThread != me && (slot == MM_CS_EVENT_SLOTS || s.callingSlot == slot + 1)) {
    GiveBusy(s);
    vMMStall(kBusyPollUs);
    if (!TakeBusy(s)) return false;
  }
  return true;
}

ULONG Next(ULONG position) { return (position + 1) % MM_CS_RING; }

ULONG StreamIndex(MM_CS_STATE& s, ULONG_PTR handle) {
  for (ULONG i = 0; i < MM_CS_STREAMS; ++i)
    if (s.streams[i].used && reinterpret_cast<ULONG_PTR>(&s.streams[i]) == handle) return i;
  return MM_CS_NONE;
}

ULONG_PTR PortHandle(MM_CS_STATE& s) { return reinterpret_cast<ULONG_PTR>(&s.portValues); }

void Complete(const MM_CS_STREAM& st, const MM_CS_BUFFER& b) {
  if (st.completion)
    reinterpret_cast<PFN_MM_CS_COMPLETION>(st.completion)(st.completionContext, 0, b.value, b.statusPair);
}

// Hands back, oldest first, the buffers at the head that are done (the callback runs without the lock).
void DeliverDone(MM_CS_STREAM& st) {
  for (;;) {
    CaptureLocked lock(&st.lock);
    if (st.head == st.tail || st.ring[Next(st.head)].state != MMCS_BUFFER_DONE) return;
    const ULONG i = Next(st.head);
    const MM_CS_BUFFER b = st.ring[i];
    st.ring[i] = MM_CS_BUFFER{};
    st.head = i;
    lock.Release();
    Complete(st, b);
  }
}

// The surface data of one of the port's autoflip surfaces, as a DirectDraw transfer reads it.
bool SurfaceData(MM_CONTEXT* mm, const MM_VP_SURFACE& v, DX_SURFACE_DATA* d) {
  const MM_VP_OBJECT& p = mm->lib.videoPort;
  const auto base = reinterpret_cast<ULONG_PTR>(p.surfaceBase), fb = reinterpret_cast<ULONG_PTR>(mm->frameBuffer);
  if (!p.surfaceBase || base < fb) return false;
  const ULONGLONG offset = static_cast<ULONGLONG>(base - fb) + v.offset;
  if (offset >= MM_XFER_OFFSET_LIMIT) return false;
  *d = DX_SURFACE_DATA{};
  d->surfaceOffset = static_cast<ULONG>(offset);
  d->width = v.width;
  d->height = v.height;
  d->pitch = static_cast<LONG>(v.pitch);
  d->fourCC = v.fourCC;
  d->bitCount = v.bitCount;
  return true;
}

// Starts the transfer of a surface into the oldest queued buffer of the stream. The buffer is marked
// under the ring lock and the transfer is submitted after it is let go: a transfer the engine refuses or
// cannot start is reported at once, on this thread, through vMMCaptureStreamTransferDone, which gives the
// buffer back unused.
void StartTransfer(MM_CONTEXT* mm, ULONG index, const MM_VP_SURFACE& surface, bool video) {
  MM_CS_STATE& s = CaptureState(mm);
  MM_CS_STREAM& st = s.streams[index];
  DX_SURFACE_DATA data{};
  if (!SurfaceData(mm, surface, &data)) return;
  ULONG position = MM_CS_NONE;
  ULONG_PTR id = 0;
  PVOID mdl = nullptr;
  {
    CaptureLocked lock(&st.lock);
    if (st.closing) return;
    for (ULONG i = Next(st.head); st.head != st.tail; i = Next(i)) {
      if (st.ring[i].state == MMCS_BUFFER_QUEUED) {
        position = i;
        break;
      }
      if (i == st.tail) break;
    }
    if (position == MM_CS_NONE) return;
    MM_CS_BUFFER& b = st.ring[position];
    const ULONG field = s.fieldCounter;
    id = (static_cast<ULONG_PTR>(index) << kStreamShift) | (position << kPositionShift) | (field & kFieldMask);
    // Marked before the transfer starts: its completion may come before the submission returns.
    b.transferId = id;
    b.state = MMCS_BUFFER_TRANSFERRING;
    b.statusPair[0] = field;
    b.statusPair[1] = ulMMDxBufferPolarity(mm, &data);
    mdl = b.mdl;
  }
  DDTRANSFERININFO in{&data, st.firstLine, st.lastLine, id, video ? kVideoTransferFlag : 0, mdl};
  DDTRANSFEROUTINFO out{};
  if (ulMMDxTransferFor(mm, &in, &out) == DX_OK) return;
  // Not taken at all: the buffer waits for the next field.
  CaptureLocked lock(&st.lock);
  MM_CS_BUFFER& b = st.ring[position];
  if (b.state == MMCS_BUFFER_TRANSFERRING && b.transferId == id) {
    b.state = MMCS_BUFFER_QUEUED;
    b.transferId = 0;
  }
}

// A buffer queued after the flush began (its serial past the flush's last one).
bool QueuedAfter(const MM_CS_BUFFER& b, ULONG last) { return static_cast<LONG>(b.serial - last) > 0; }

// Returns every buffer the stream held when the flush began, oldest first: queued ones unused, running
// ones after a wait or cancelled. A buffer the client queues again from its completion meanwhile stays
// queued: the flush ends with the entries that were there (from the one after the head to the tail as it
// was), so that a streaming client's re-queuing never keeps it going.
ULONG Flush(MM_CONTEXT* mm, MM_CS_STREAM& st) {
  if (VideoPortInterlockedExchange(reinterpret_cast<LONG volatile*>(&st.flushing), 1) != 0) return MMCS_BUSY;
  ULONG waits = 0;
  ULONG last;
  {
    CaptureLocked lock(&st.lock);
    last = st.queued;
  }
  for (;;) {
    CaptureLocked lock(&st.lock);
    if (st.head == st.tail || QueuedAfter(st.ring[Next(st.head)], last)) break;
    const ULONG i = Next(st.head);
    if (st.ring[i].state == MMCS_BUFFER_TRANSFERRING) {
      const ULONG_PTR id = st.ring[i].transferId;
      lock.Release();
      vMMStall(kFlushWaitUs);
      {
        CaptureLocked again(&st.lock);
        // Finished meanwhile: its completion handed it back.
        if (st.head == st.tail || Next(st.head) != i || st.ring[i].state != MMCS_BUFFER_TRANSFERRING ||
            st.ring[i].transferId != id)
          continue;
      }
      DDTRANSFERININFO cancel{};
      cancel.transferId = id;
      cancel.transferFlags = DDTRANSFER_CANCEL;
      const bool cancelled = ulMMDxTransferFor(mm, &cancel, nullptr) == DX_OK;
      CaptureLocked relock(&st.lock);
      if (st.head == st.tail || Next(st.head) != i || st.ring[i].transferId != id) continue;
      // Not found to cancel: it is being submitted, or its end is on the way here. The engine may still
      // write into the buffer, so it is waited for, and given back unused only after the waits run out.
      if (!cancelled && ++waits < kFlushCancelWaits) continue;
      waits = 0;
      if (st.ring[i].state == MMCS_BUFFER_TRANSFERRING) st.ring[i].statusPair[0] = 0;
      const MM_CS_BUFFER b = st.ring[i];
      st.ring[i] = MM_CS_BUFFER{};
      st.head = i;
      relock.Release();
      Complete(st, b);
      continue;
    }
    if (st.ring[i].state == MMCS_BUFFER_QUEUED && st.ring[i].statusPair) st.ring[i].statusPair[0] = 0;
    const MM_CS_BUFFER b = st.ring[i];
    st.ring[i] = MM_CS_BUFFER{};
    st.head = i;
    lock.Release();
    Complete(st, b);
  }
  VideoPortInterlockedExchange(reinterpret_cast<LONG volatile*>(&st.flushing), 0);
  return MMCS_DONE;
}

ULONG Start(MM_CONTEXT* mm, ULONG index) {
  MM_CS_STATE& s = CaptureState(mm);
  if (s.running) return MMCS_DONE;
  const MM_CS_STREAM& st = s.streams[index];
  s.fieldCounter = 0;
  vMMSelectDxInterrupts(mm, DDIRQ_VPORT0_VSYNC, nullptr, nullptr);
  if (!bMMVideoPortStart(mm, s.lastVideoValid ? &s.lastVideo : nullptr, s.lastVbiValid ? &s.lastVbi : nullptr,
                         st.videoLines, st.vbiLines, st.fieldRate, static_cast<ULONG>(st.callerValue),
                         st.ntsc ? TRUE : FALSE)) {
    vMMSelectDxInterrupts(mm, 0, nullptr, nullptr);
    return MMCS_PORT_NOT_STARTED;
  }
  s.running = 1;
  return MMCS_DONE;
}

void Unrecord(MM_CS_STATE& s, ULONG index) {
  if (s.vbiStream == index) s.vbiStream = MM_CS_NONE;
  for (ULONG& v : s.videoStreams)
    if (v == index) v = MM_CS_NONE;
  s.flags = 0;
  for (ULONG i = 0; i < MM_CS_STREAMS; ++i)
    if (s.streams[i].used && i != index) s.flags |= s.streams[i].flags;
}

bool AnyStream(const MM_CS_STATE& s) {
  for (const MM_CS_STREAM& st : s.streams)
    if (st.used) return true;
  return false;
}

ULONG OpenStream(MM_CONTEXT* mm, const MM_CS_OPEN_STREAM& o, ULONG_PTR* handle) {
  MM_CS_STATE& s = CaptureState(mm);
  const MM_CS_STREAM_HEADER* h = o.header;
  if (!h) return MMCS_NOT_SUPPORTED;
  ULONG index = MM_CS_NONE;
  for (ULONG i = 0; i < MM_CS_STREAMS && index == MM_CS_NONE; ++i)
    if (!s.streams[i].used) index = i;
  if (index == MM_CS_NONE) return MMCS_NO_STREAM_SLOT;
  if (!s.deviceHandle || h->deviceHandle != s.deviceHandle) return MMCS_WRONG_DEVICE;
  if (!s.portHandle || h->portHandle != s.portHandle) return MMCS_WRONG_PORT;
  const ULONG flags = h->flags & ~MMCS_STREAM_NO_START;
  if (!(flags & (MMCS_STREAM_VIDEO | MMCS_STREAM_VBI))) return MMCS_NOT_SUPPORTED;
  const bool vbiStream = flags & MMCS_STREAM_VBI;
  // One VBI stream at a time: a second would take the first one's fields away.
  if (vbiStream && s.vbiStream != MM_CS_NONE) return MMCS_NO_STREAM_SLOT;
  if (h->lastLine < h->firstLine || o.videoLines > 0xFFFF || o.vbiLines > 0xFFFF) return MMCS_NOT_SUPPORTED;

  MM_CS_STREAM& st = s.streams[index];
  st = MM_CS_STREAM{};
  KeInitializeSpinLock(&st.lock);
  // A stream that does not start leaves the parameter copies as they were.
  const KS_VIDEOINFOHEADER lastVideo = s.lastVideo;
  const KS_VBIINFOHEADER lastVbi = s.lastVbi;
  const ULONG lastVideoValid = s.lastVideoValid, lastVbiValid = s.lastVbiValid;
  if (o.video) {
    std::memcpy(&st.video, o.video, sizeof st.video);
    s.lastVideo = st.video;
    s.lastVideoValid = 1;
  }
  if (o.vbi) {
    std::memcpy(&st.vbi, o.vbi, sizeof st.vbi);
    s.lastVbi = st.vbi;
    s.lastVbiValid = 1;
  }
  st.flags = flags;
  st.completion = reinterpret_cast<PVOID>(o.completion);
  st.completionContext = o.completionContext;
  st.firstLine = h->firstLine;
  st.lastLine = h->lastLine;
  st.videoLines = static_cast<ULONG>(o.videoLines);
  st.vbiLines = static_cast<ULONG>(o.vbiLines);
  st.fieldRate = static_cast<ULONG>(o.fieldRate);
  st.ntsc = o.ntsc ? 1 : 0;
  st.callerValue = o.callerValue;
  std::memcpy(st.headerValues, h->values, sizeof st.headerValues);
  if (flags & MMCS_STREAM_VIDEO) {
    st.fieldPeriod = o.ntsc ? kNtscFieldPeriod : kPalFieldPeriod;
    const LONGLONG frame = o.video ? st.video.AvgTimePerFrame : 0;
    st.frameInterval = frame > 0 && static_cast<ULONGLONG>(frame) > st.fieldPeriod ? static_cast<ULONGLONG>(frame)
                                                                                    : st.fieldPeriod;
    st.skip = o.video && static_cast<LONG>(st.videoLines) < st.video.bmiHeader.biHeight ? 1 : 0;
  }
  st.used = 1;
  if (vbiStream) {
    s.vbiStream = index;
  } else {
    for (ULONG& v : s.videoStreams)
      if (v == MM_CS_NONE) {
        v = index;
        break;
      }
  }
  s.flags |= flags;
  if (!(h->flags & MMCS_STREAM_NO_START) && Start(mm, index) != MMCS_DONE) {
    Unrecord(s, index);
    st = MM_CS_STREAM{};
    s.lastVideo = lastVideo;
    s.lastVbi = lastVbi;
    s.lastVideoValid = lastVideoValid;
    s.lastVbiValid = lastVbiValid;
    return MMCS_STREAM_NOT_STARTED;
  }
  *handle = reinterpret_cast<ULONG_PTR>(&st);
  return MMCS_DONE;
}

ULONG QueueBuffer(MM_CS_STATE& s, const ULONG_PTR* in) {
  const ULONG index = StreamIndex(s, in[0]);
  if (index == MM_CS_NONE) return MMCS_NO_STREAM;
  MM_CS_STREAM& st = s.streams[index];
  auto* statusPair = reinterpret_cast<PULONG>(in[4]);
  if (!in[2] || !statusPair) return MMCS_NOT_SUPPORTED;
  CaptureLocked lock(&st.lock);
  if (st.closing) return MMCS_CLOSING;
  if (Next(st.tail) == st.head) return MMCS_RING_FULL;
  st.tail = Next(st.tail);
  st.ring[st.tail] =
      MM_CS_BUFFER{in[1], reinterpret_cast<PVOID>(in[2]), in[3], statusPair, 0, MMCS_BUFFER_QUEUED, ++st.queued};
  return MMCS_DONE;
}

ULONG CloseStream(MM_CONTEXT* mm, ULONG index) {
  MM_CS_STATE& s = CaptureState(mm);
  MM_CS_STREAM& st = s.streams[index];
  {
    CaptureLocked lock(&st.lock);
    st.closing = 1;
  }
  ULONG flushed = Flush(mm, st);
  for (ULONG waited = 0; flushed == MMCS_BUSY && waited < kFlushLimitUs; waited += kFlushPollUs) {
    vMMStall(kFlushPollUs);
    flushed = Flush(mm, st);
  }
  // A flush that still runs (on another thread, or the one whose completion callback asks for this close)
  // keeps using the ring and its lock: the stream stays, closing, and a later close ends it.
  if (flushed == MMCS_BUSY) return MMCS_BUSY;
  Unrecord(s, index);
  const bool vbi = st.flags & MMCS_STREAM_VBI;
  st.used = 0;
  if (!AnyStream(s)) {
    if (s.running) bMMVideoPortStop(mm);
    vMMSelectDxInterrupts(mm, 0, nullptr, nullptr);
    s.running = 0;
    s.fieldCounter = 0;
  }
  if (vbi) {
    s.lastVbi = KS_VBIINFOHEADER{};
    s.lastVbiValid = 0;
  } else {
    s.lastVideo = KS_VIDEOINFOHEADER{};
    s.lastVideoValid = 0;
  }
  st = MM_CS_STREAM{};
  return MMCS_DONE;
}

ULONG Close(MM_CONTEXT* mm, ULONG_PTR handle) {
  MM_CS_STATE& s = CaptureState(mm);
  const ULONG index = StreamIndex(s, handle);
  if (index != MM_CS_NONE) return CloseStream(mm, index);
  if (AnyStream(s)) return MMCS_STREAMS_OPEN;
  if (!TakeBusy(s)) return MMCS_BUSY;
  ULONG result = MMCS_DONE;
  if (s.portHandle) {
    if (handle == s.portHandle) {
      s.portHandle = 0;
      std::memset(s.portValues, 0, sizeof s.portValues);
    } else {
      result = MMCS_WRONG_PORT_ON_CLOSE;
    }
  } else if (!s.deviceHandle || handle != s.deviceHandle) {
    result = MMCS_WRONG_DEVICE_ON_CLOSE;
  } else {
    s.deviceHandle = 0;
    s.openParameter = 0;
    std::memset(s.deviceValues, 0, sizeof s.deviceValues);
    for (MM_CS_EVENT_SLOT& e : s.events) e = MM_CS_EVENT_SLOT{};
    if (!WaitForEventCall(s, MM_CS_EVENT_SLOTS)) return result;
  }
  GiveBusy(s);
  return result;
}

ULONG Event(MM_CS_STATE& s, ULONG request, const ULONG_PTR* in) {
  if (!s.deviceHandle || in[0] != s.deviceHandle) return MMCS_WRONG_DEVICE;
  const auto mask = static_cast<ULONG>(in[1]);
  const auto callback = reinterpret_cast<PVOID>(in[2]);
  const auto context = reinterpret_cast<PVOID>(in[5]);
  if (!TakeBusy(s)) return MMCS_BUSY;
  ULONG result = MMCS_DONE;
  MM_CS_EVENT_SLOT* same = nullptr;
  for (MM_CS_EVENT_SLOT& e : s.events)
    if (e.callback && e.callback == callback && e.context == context) same = &e;
  if (request == MMCS_ADD_EVENT) {
    if (same) {
      same->mask |= mask;
    } else {
      MM_CS_EVENT_SLOT* free = nullptr;
      for (MM_CS_EVENT_SLOT& e : s.events)
        if (!e.callback) free = &e;  // the last free one
      if (free && callback)
        *free = MM_CS_EVENT_SLOT{callback, context, mask};
      else
        result = callback ? MMCS_NO_EVENT_SLOT : MMCS_NOT_SUPPORTED;
    }
  } else if (!same) {
    result = MMCS_NO_EVENT;
  } else if (same->mask == mask) {
    *same = MM_CS_EVENT_SLOT{};
    if (!WaitForEventCall(s, static_cast<ULONG>(same - s.events))) return result;
  } else {
    same->mask &= ~mask;
  }
  GiveBusy(s);
  return result;
}

// Input slots each request reads.
ULONG SlotsOf(ULONG request) {
  switch (request) {
    case MMCS_CLOSE: case MMCS_FLUSH: case MMCS_START: return 1;
    case MMCS_OPEN_DEVICE: case MMCS_SET_FIELD_COUNTER: return 3;
    case MMCS_OPEN_PORT: return 4;
    case MMCS_QUEUE_BUFFER: return 5;
    case MMCS_ADD_EVENT: case MMCS_REMOVE_EVENT: return 6;
    default: return 0;
  }
}

}  // namespace

void vMMCaptureStreamSetup(MM_CONTEXT* mm) {
  MM_CS_STATE& s = CaptureState(mm);
  s = MM_CS_STATE{};
  s.vbiStream = MM_CS_NONE;
  for (ULONG& v : s.videoStreams) v = MM_CS_NONE;
  KeInitializeSpinLock(&s.eventLock);
  for (MM_CS_STREAM& st : s.streams) KeInitializeSpinLock(&st.lock);
}

BOOL bMMCaptureStreamRunning(MM_CONTEXT* mm) { return mm && CaptureState(mm).running ? TRUE : FALSE; }

void vMMCaptureStreamField(MM_CONTEXT* mm, ULONG source, ULONG videoIndex, ULONG vbiIndex) {
  MM_CS_STATE& s = CaptureState(mm);
  const bool videoField = source == 0x100 || source == 0x400;
  const bool vbiField = source == 0x200 || source == 0x800;
  if (!videoField && !vbiField) return;
  const MM_VP_OBJECT& p = mm->lib.videoPort;
  ULONG starts[MM_CS_STREAMS] = {};
  ULONG count = 0;
  {
    CaptureLocked lock(&s.eventLock);
    s.fieldCounter++;
    for (ULONG index : s.videoStreams) {
      if (index == MM_CS_NONE) continue;
      MM_CS_STREAM& st = s.streams[index];
      st.accumulated += st.fieldPeriod;
      if (st.accumulated >= st.frameInterval && (!st.skip || vbiField)) {
        st.accumulated -= st.frameInterval;
        starts[count++] = index;
      }
    }
  }
  for (ULONG i = 0; i < count; ++i)
    if (videoIndex < p.videoCount) StartTransfer(mm, starts[i], p.video[videoIndex], true);
  if (s.vbiStream != MM_CS_NONE && vbiIndex < p.vbiCount) StartTransfer(mm, s.vbiStream, p.vbi[vbiIndex], false);
}

void vMMCaptureStreamTransferDone(MM_CONTEXT* mm, ULONG_PTR id, BOOL moved) {
  MM_CS_STATE& s = CaptureState(mm);
  const auto index = static_cast<ULONG>(id >> kStreamShift);
  const auto position = static_cast<ULONG>((id >> kPositionShift) & kPositionMask);
  if (index >= MM_CS_STREAMS || position >= MM_CS_RING || !s.streams[index].used) return;
  MM_CS_STREAM& st = s.streams[index];
  {
    CaptureLocked lock(&st.lock);
    MM_CS_BUFFER& b = st.ring[position];
    if (b.state != MMCS_BUFFER_TRANSFERRING || b.transferId != id) return;
    if (!moved && b.statusPair) b.statusPair[0] = 0;  // returned unused
    b.state = MMCS_BUFFER_DONE;
  }
  // Buffers go back in ring order: one finishing behind the oldest waits for it.
  DeliverDone(st);
}

ULONG ulMMCaptureStreamNotify(MM_CONTEXT* mm, ULONG type) {
  if (!mm || type < 1 || type > 4) return 0;
  MM_CS_STATE& s = CaptureState(mm);
  if (!s.deviceHandle) return 0;
  const ULONG bit = MMCS_EVENT_BEFORE_MODE_SET << (type - 1);
  // Each slot is read under the busy flag and called after it is given back, so that a client may add or
  // remove events from its callback; a slot emptied meanwhile (by an earlier callback, or by a removal on
  // another thread) is not called, and a removal waits for a call in progress on another thread.
  for (ULONG i = 0; i < MM_CS_EVENT_SLOTS; ++i) {
    if (!TakeBusy(s)) return 0;
    const MM_CS_EVENT_SLOT e = s.events[i];
    const bool call = s.deviceHandle && e.callback && (e.mask & bit);
    if (call) {
      s.callingSlot = i + 1;
      s.callingThread = PsGetCurrentThread();
    }
    GiveBusy(s);
    if (!call) continue;
    reinterpret_cast<PFN_MM_CS_EVENT>(e.callback)(bit, e.context);
    // Only the notifying thread writes the marker: it is cleared also when the flag stays taken.
    const bool held = TakeBusy(s);
    if (s.callingThread == PsGetCurrentThread()) {
      s.callingSlot = 0;
      s.callingThread = nullptr;
    }
    if (!held) return 0;
    GiveBusy(s);
  }
  return 0;
}

}  // namespace mmlib

extern "C" ULONG ulMMCaptureStreamControl(PVOID context, ULONG request, PVOID input, ULONG inputSize, PVOID output,
                                          ULONG outputSize) {
  using namespace mmlib;
  auto* mm = static_cast<MM_CONTEXT*>(context);
  auto* out = static_cast<MM_CS_OUTPUT*>(output);
  if (!mm || !out || outputSize < MM_CS_OUTPUT_SIZE) return 0;
  MM_CS_STATE& s = CaptureState(mm);
  const ULONG needed = request == MMCS_OPEN_STREAM ? sizeof(MM_CS_OPEN_STREAM) : SlotsOf(request) * sizeof(ULONG_PTR);
  if (!needed || !input || inputSize < needed) {
    out->result = MMCS_NOT_SUPPORTED;
    return 0;
  }
  const auto* in = static_cast<const ULONG_PTR*>(input);
  switch (request) {
    case MMCS_OPEN_DEVICE: {
      if (!TakeBusy(s)) {
        out->result = MMCS_BUSY;
        break;
      }
      if (s.deviceHandle) {
        out->result = MMCS_DEVICE_OPEN;
      } else {
        s.openParameter = static_cast<ULONG>(in[0]);
        s.deviceValues[0] = in[1];
        s.deviceValues[1] = in[2];
        s.deviceHandle = reinterpret_cast<ULONG_PTR>(&s);
        out->result = MMCS_DONE;
        out->handle = s.deviceHandle;
      }
      GiveBusy(s);
      break;
    }
    case MMCS_OPEN_PORT:
      if (!s.deviceHandle || in[0] != s.deviceHandle) {
        out->result = MMCS_WRONG_DEVICE;
      } else if (s.portHandle) {
        out->result = MMCS_PORT_OPEN;
      } else {
        s.portValues[0] = in[1];
        s.portValues[1] = in[2];
        s.portValues[2] = in[3];
        s.portHandle = PortHandle(s);
        out->result = MMCS_DONE;
        out->handle = s.portHandle;
      }
      break;
    case MMCS_SET_FIELD_COUNTER:
      if (!s.deviceHandle || in[0] != s.deviceHandle) {
        out->result = MMCS_WRONG_DEVICE;
      } else if (!s.portHandle || in[1] != s.portHandle) {
        out->result = MMCS_WRONG_PORT;
      } else {
        CaptureLocked lock(&s.eventLock);
        s.fieldCounter = static_cast<ULONG>(in[2]);
        out->result = MMCS_DONE;
      }
      break;
    case MMCS_ADD_EVENT:
    case MMCS_REMOVE_EVENT: out->result = Event(s, request, in); break;
    case MMCS_OPEN_STREAM: {
      ULONG_PTR handle = 0;
      out->result = OpenStream(mm, *static_cast<const MM_CS_OPEN_STREAM*>(input), &handle);
      if (out->result == MMCS_DONE) out->handle = handle;
      break;
    }
    case MMCS_QUEUE_BUFFER: out->result = QueueBuffer(s, in); break;
    case MMCS_FLUSH: {
      const ULONG index = StreamIndex(s, in[0]);
      out->result = index == MM_CS_NONE ? MMCS_NO_STREAM : Flush(mm, s.streams[index]);
      break;
    }
    case MMCS_START: {
      // An unknown stream handle is answered "stream not found": an output left as it was would read as
      // done to a caller that cleared it.
      const ULONG index = StreamIndex(s, in[0]);
      out->result = index == MM_CS_NONE ? MMCS_NO_STREAM : Start(mm, index);
      break;
    }
    case MMCS_CLOSE: out->result = Close(mm, in[0]); break;
    default: out->result = MMCS_NOT_SUPPORTED; break;
  }
  return 0;
}
