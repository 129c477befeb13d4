// The VIP host port and its devices: availability, the host clock, detection, register reads and writes
// (direct and indirect) with re-detection after a timeout, the device query and the request interface
// (single and block accesses, deferred accesses, the interrupt routine, the flatness check), and the
// second interface (find, ownership hand-over, shared buffer).
#include "mmlib/mm_vip.h"

#include <cstring>

#include "inc/erec.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/mm.h"
#include "win/video.h"

namespace mmlib {
namespace {

// Register numbers here count 32-bit registers, so kData lies at byte offset 4 * 33 = 132. The
// presence bit and the busy bit share the value 0x2000 but are read from different registers, 57
// and 784, so neither constant may stand in for the other.
constexpr ULONG kCommand = 32, kData = 33, kHostPresent = 57, kHostControl = 784, kHostTiming = 785;
constexpr ULONG kHostPresentBit = 0x2000, kHostBusy = 0x2000, kReadGate = 0x1000000;
constexpr ULONG kVipConnection = 2;
constexpr ULONG kMaxCoreOverDivider = 33000;  // kHz: the VIP clock stays at or below 33 MHz

MM_VIP_STATE& Vip(MM_CONTEXT* mm) { return mm->lib.vip; }
ULONG VipWidth(ULONG flags) { return flags & 7; }
// The three width bits of the flags can hold 0 to 7, and 1, 2 and 4 are the values the data port
// can be accessed with. Both access functions test this before they touch the host, so the width
// switches below may treat "neither 1 nor 2" as 4.
bool ValidVipWidth(ULONG w) { return w == 1 || w == 2 || w == 4; }

// The data register accessed with the width of the access.
ULONG ReadVipData(MM_CONTEXT* mm, ULONG width) {
  auto* base = static_cast<volatile UCHAR*>(mm->registers) + 4 * kData;
  if (width == 1) return READ_REGISTER_UCHAR(base);
  if (width == 2) return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base));
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base));
}
void WriteData(MM_CONTEXT* mm, ULONG width, ULONG value) {
  auto* base = static_cast<volatile UCHAR*>(mm->registers) + 4 * kData;
  if (width == 1)
    WRITE_REGISTER_UCHAR(base, static_cast<UCHAR>(value));
  else if (width == 2)
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base), static_cast<USHORT>(value));
  else
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base), value);
}

// 0 busy, 1 ready, 2 timed out (acknowledged).
ULONG ulMMVipHostStatus(MM_CONTEXT* mm) {
  // The timeout bit is acknowledged before the busy bit is looked at. A host that timed out but is
  // still busy answers 0, so WaitHost goes on polling; 2 is the answer once it is no longer busy.
  if (Reg(mm, kRegHostStatus) & kHostTimedOut) {
    ModifyHostStatus(mm, 0xFF, kHostTimedOut);
    return (Reg(mm, kHostControl) & kHostBusy) ? 0 : 2;
  }
  return (Reg(mm, kHostControl) & kHostBusy) ? 0 : 1;
}

// Waits for the host to answer; a host that stays busy for 100 ms of virtual time counts as timed out.
ULONG WaitHost(MM_CONTEXT* mm) {
  constexpr ULONG kPollUs = 10, kLimitUs = 100000;
  // The status is read before the first stall, so a ready host costs no delay. The limit amounts
  // to 100000 / 10 = 10000 stalls, with one last status read after the final one. The result is 1
  // or 2, never 0, and callers rely on that.
  for (ULONG waited = 0;; waited += kPollUs) {
    const ULONG s = ulMMVipHostStatus(mm);
    if (s != 0) return s;
    if (waited >= kLimitUs) return 2;
    VideoPortStallExecution(kPollUs);
  }
}

void vMMVipProgramHost(MM_CONTEXT* mm) {
  // The divider must already be in the state when this runs, which is why bMMVipSetup computes it
  // first.
  SetReg(mm, kHostControl, 0x3F0000 | Vip(mm).vipClockDivider);
  ModifyHostStatus(mm, 0xFF, kReadGate);
  SetReg(mm, kHostTiming, 0x444400FF);
}

bool ChannelsIdle(MM_CONTEXT* mm) {
  // These are the driver's own counts of transfers queued or running on each channel, not the
  // hardware busy bits. A transfer that is queued but not yet started therefore already keeps the
  // bus from counting as idle.
  for (ULONG c : Vip(mm).vipChannelCount)
    if (c) return false;
  return true;
}

void vMMVipDetectDevices(MM_CONTEXT* mm) {
  if (mm->lib.vipConnection != kVipConnection) return;
  // Just the four id fields of an entry are rewritten. Its deferred queue, FIFO slots and flatness
  // check survive, so detection can be repeated while a device is in use.
  for (ULONG d = 0; d < MM_VIP_DEVICES; ++d) {
    ULONG first = 0, second = 0;
    // If either read fails, both values are dropped, so an entry never mixes ids from a good and a
    // failed read. A deviceId of 0 afterwards means that no device is there, and the query, open
    // and find functions test for that.
    if (ulMMVipRead(mm, d, FALSE, 0, 4, &first) != 1 || ulMMVipRead(mm, d, FALSE, 4, 4, &second) != 1)
      first = second = 0;
    MM_VIP_DEVICE& dev = Vip(mm).vipDevices[d];
    // A first word of 0x12345678 gives deviceId 0x1234 and vendorId 0x5678.
    dev.deviceId = static_cast<USHORT>(first >> 16);
    dev.vendorId = static_cast<USHORT>(first);
    dev.id2High = static_cast<USHORT>(second >> 16);
    dev.id2Low = static_cast<USHORT>(second);
  }
}

// The halves are swapped compared with the device's own register: deviceId 0x1234 and vendorId
// 0x5678 become 0x56781234. Clients get their ids in this form and must hand back the same form to
// open, close or find a device.
ULONG IdsOf(const MM_VIP_DEVICE& d) { return static_cast<ULONG>(d.deviceId) | static_cast<ULONG>(d.vendorId) << 16; }

bool HandleInUse(const MM_VIP_STATE& v, ULONG handle) {
  // Both tables are searched because the two interfaces draw their handles from one counter. A
  // handle is thus unique across them, not just within its own table.
  for (const MM_VIP_HANDLE& h : v.vipHandles)
    if (h.handle == handle) return true;
  for (ULONG c : v.vipClients)
    if (c == handle) return true;
  return false;
}

// A new client handle of either interface, from the adapter's one counter: 0x69 to begin with and again
// whenever the count wraps to 0. Made from the caller's previous handle instead, two drivers opening their
// first handle would both get 0x69 and reach each other's device; a value still open is passed over.
// Taken with the request lock held, so that two opens never get one value.
ULONG NextVipHandle(MM_VIP_STATE& v) {
  do {
    // The counter goes 0, 0x69, 0x6A and so on, and from 0xFFFFFFFF back to 0x69. Handle 0 is
    // never given out, since 0 marks a free place in both tables. If 0x6A is still open, the loop
    // steps on to 0x6B.
    v.vipHandleCounter = v.vipHandleCounter + 1 == 0 || v.vipHandleCounter == 0 ? 0x69 : v.vipHandleCounter + 1;
  } while (HandleInUse(v, v.vipHandleCounter));
  return v.vipHandleCounter;
}

// The request lock around a change of the handle tables (the opens and closes of both interfaces).
class HandleTables {
 public:
  explicit HandleTables(MM_VIP_STATE& v) : v_(v) { KeAcquireSpinLock(&v_.vipLock, &old_); }
  ~HandleTables() { KeReleaseSpinLock(&v_.vipLock, old_); }
  // A copy would release the same spin lock a second time when it is destroyed.
  HandleTables(const HandleTables&) = delete;
  HandleTables& operator=(const HandleTables&) = delete;

 private:
  MM_VIP_STATE& v_;
  KIRQL old_{};
};

// The client routines a request or a completion owes, in order, and the engines a cancel left to move on.
// They are made once the VIP locks are let go, at DISPATCH_LEVEL as the interface promises: a routine may
// queue its next transfer, ask a status or read a register at once. An engine's kick comes after the
// routines: a transfer it cannot start is told to its requester then, as the completion tells one.
class VipCalls {
 public:
  // The deferred queue asks this before it runs an access, because an access that has run but
  // whose routine found no place here would never be reported to its client.
  bool Room() const { return count_ < kCapacity; }
  void Add(PFN_MM_VIP_ROUTINE routine, ULONG id, ULONG value, ULONG event, ULONG bytes) {
    // The arguments are stored by value, so the slot or queue entry they came from may be freed or
    // refilled before Run makes the call. A null routine takes no place.
    if (routine && Room()) calls_[count_++] = Call{routine, id, value, event, bytes};
  }
  // One bit for each engine, so several kicks of one engine before Run become a single call.
  void Kick(ULONG engine) { kicks_ |= 1u << engine; }
  void Run(MM_CONTEXT* mm) {
    if (!count_ && !kicks_) return;
    KIRQL old = DISPATCH_LEVEL;
    // The IRQL is raised only from below DISPATCH_LEVEL and lowered again only if it was raised
    // here. A completion that already arrives at that level keeps it.
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (ULONG i = 0; i < count_; ++i) calls_[i].routine(calls_[i].id, calls_[i].value, calls_[i].event, calls_[i].bytes);
    count_ = 0;
    for (ULONG e = 0; e < MM_XFER_ENGINES; ++e)
      if (kicks_ & (1u << e)) vMMTransferKick(mm, e);
    kicks_ = 0;
    if (raise) KeLowerIrql(old);
  }

 private:
  struct Call {
    PFN_MM_VIP_ROUTINE routine;
    ULONG id, value, event, bytes;
  };
  // Per device: a full deferred queue, its flatness check and a finished transfer; and a cancel.
  static constexpr ULONG kCapacity = MM_VIP_DEVICES * (MM_VIP_QUEUE_ENTRIES + 2) + 1;
  Call calls_[kCapacity];
  ULONG count_ = 0;
  ULONG kicks_ = 0;
};

ULONG SingleAccess(MM_CONTEXT* mm, ULONG device, MM_VIP_REQUEST* r) {
  if (!(r->flags & (MMVIP_FLAG_FIFO_PORT | MMVIP_FLAG_REGISTER))) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  // The FIFO port wins when both flags are set.
  const BOOL fifo = (r->flags & MMVIP_FLAG_FIFO_PORT) ? TRUE : FALSE;
  ULONG answer;
  if (r->type == MMVIP_READ) {
    ULONG value = 0;
    answer = ulMMVipRead(mm, device, fifo, r->address, VipWidth(r->flags), &value);
    r->value = value;
  } else {
    answer = ulMMVipWrite(mm, device, fifo, r->address, VipWidth(r->flags), r->value);
  }
  r->status = answer;
  // A timeout may mean that the devices have changed places, so they are detected again. A refused
  // width is not a timeout and does not lead here.
  if (answer == MMVIP_TIMED_OUT) vMMVipRedetect(mm);
  // Every failure gives the same result; r->status holds the answer that tells a timeout from a
  // bad width.
  return answer == 1 ? 0 : MMVIP_RESULT_BUSY;
}

ULONG BlockAccess(MM_CONTEXT* mm, ULONG device, MM_VIP_REQUEST* r) {
  if (!(r->flags & (MMVIP_FLAG_FIFO_PORT | MMVIP_FLAG_REGISTER))) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  // For a block access r->data is an MDL, not a buffer address. The caller has already checked
  // that the MDL covers byteCount bytes and that byteCount is not 0.
  auto* buffer = static_cast<UCHAR*>(MdlSystemAddress(reinterpret_cast<PVOID>(r->data)));
  if (!buffer) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  const BOOL fifo = (r->flags & MMVIP_FLAG_FIFO_PORT) ? TRUE : FALSE;
  ULONG done = 0, answer = 1;
  // Every byte goes to or comes from the same device address, one cycle each; only the buffer
  // position advances. The first failure stops the loop and byteCount then returns the bytes done:
  // if the sixth byte of 8 times out, it becomes 5 and the result is MMVIP_RESULT_BUSY.
  for (; done < r->byteCount; ++done) {
    if (r->type == MMVIP_READ) {
      ULONG v = 0;
      answer = ulMMVipRead(mm, device, fifo, r->address, 1, &v);
      if (answer == 1) buffer[done] = static_cast<UCHAR>(v);
    } else {
      answer = ulMMVipWrite(mm, device, fifo, r->address, 1, buffer[done]);
    }
    if (answer != 1) break;
  }
  r->status = answer;
  r->byteCount = done;
  return answer == 1 ? 0 : MMVIP_RESULT_BUSY;
}

// Runs a device's deferred accesses from the head; an access that fails stays at the head. Called with
// the queue lock held; the routines of the entries that ran are owed in `calls`. 1 when the queue ran
// empty (or `calls` is full: the rest runs next time), else the answer of the access that stopped it.
ULONG RunQueueLocked(MM_CONTEXT* mm, MM_VIP_DEVICE& dev, ULONG device, VipCalls& calls) {
  // readPosition is the place of the last entry that ran and writePosition that of the last one
  // filled, so equal positions mean an empty queue and the head is always one place after
  // readPosition.
  while (dev.readPosition != dev.writePosition && calls.Room()) {
    const ULONG next = (dev.readPosition + 1) % MM_VIP_QUEUE_ENTRIES;
    MM_VIP_QUEUE_ENTRY& e = dev.queue[next];
    ULONG answer;
    ULONG value = 0;
    switch (e.type) {
      case MMVIP_READ_FIFO:
        answer = ulMMVipRead(mm, device, FALSE, e.address, VipWidth(e.flags), &value);
        // For a read, data is the address of the client's ULONG, and it is written just on
        // success. For a write, data is the value itself.
        if (answer == 1) *reinterpret_cast<PULONG>(e.data) = value;
        break;
      case MMVIP_WRITE_FIFO:
        answer = ulMMVipWrite(mm, device, FALSE, e.address, VipWidth(e.flags), static_cast<ULONG>(e.data));
        break;
      case MMVIP_READ_INDIRECT:
        answer = ulMMVipReadIndirect(mm, device, e.address, VipWidth(e.flags), &value);
        if (answer == 1) *reinterpret_cast<PULONG>(e.data) = value;
        break;
      default: answer = MMVIP_STATUS_INVALID; break;
    }
    // The re-detection runs under the queue lock. That works because it uses the register cycles
    // and the id and handle tables without taking a VIP spin lock itself.
    if (answer == MMVIP_TIMED_OUT) vMMVipRedetect(mm);
    if (answer != 1) return answer;
    e.pending = 0;
    // The position moves only after success, so a failed access is tried again on the next run and
    // later accesses cannot overtake it.
    dev.readPosition = next;
    calls.Add(e.routine, 0, e.routineValue, 1, 0);
  }
  return 1;
}

ULONG ulMMVipRunQueue(MM_CONTEXT* mm, ULONG device, VipCalls& calls) {
  MM_VIP_STATE& v = Vip(mm);
  KIRQL old;
  // The callers already hold vipLock, so the order is vipLock first, then vipQueueLock. Taking
  // them the other way round anywhere could deadlock.
  KeAcquireSpinLock(&v.vipQueueLock, &old);
  const ULONG answer = RunQueueLocked(mm, v.vipDevices[device], device, calls);
  KeReleaseSpinLock(&v.vipQueueLock, old);
  return answer;
}

ULONG ulMMVipQueueAccess(MM_CONTEXT* mm, ULONG device, MM_VIP_REQUEST* r, VipCalls& calls) {
  MM_VIP_STATE& v = Vip(mm);
  MM_VIP_DEVICE& dev = v.vipDevices[device];
  // A deferred read hands the address of the client's u32; a missing one is refused before anything runs.
  if (r->type != MMVIP_WRITE_FIFO && !r->data) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  if (!ValidVipWidth(VipWidth(r->flags))) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  // With a FIFO transfer outstanding the access is just stored, and a later completion or cancel
  // runs it. With the channels idle the older entries run first, which keeps the order and frees
  // places for this one.
  const bool idle = ChannelsIdle(mm);
  if (idle) ulMMVipRunQueue(mm, device, calls);
  KIRQL old;
  KeAcquireSpinLock(&v.vipQueueLock, &old);
  // One place of the ring always stays empty, because filling it would make the two positions
  // equal and a full queue would look empty. The queue therefore holds at most
  // MM_VIP_QUEUE_ENTRIES - 1 accesses.
  const ULONG next = (dev.writePosition + 1) % MM_VIP_QUEUE_ENTRIES;
  if (next == dev.readPosition) {
    KeReleaseSpinLock(&v.vipQueueLock, old);
    r->status = MMVIP_STATUS_NO_ROOM;
    return MMVIP_RESULT_BUSY;
  }
  // r->value is what the client's routine gets back later, even for a write; the value to be
  // written comes from r->data. The request structure itself is not kept.
  dev.queue[next] = MM_VIP_QUEUE_ENTRY{mm, r->type, r->address, r->data, r->routine, r->value, 1, r->flags};
  dev.writePosition = next;
  KeReleaseSpinLock(&v.vipQueueLock, old);
  if (idle) {
    r->status = 1;
    ulMMVipRunQueue(mm, device, calls);
  } else {
    r->status = MMVIP_STATUS_QUEUED;
  }
  return 0;
}

ULONG InterruptRoutine(MM_CONTEXT* mm, MM_VIP_HANDLE& h, MM_VIP_REQUEST* r) {
  MM_VIP_STATE& v = Vip(mm);
  ULONG withRoutine = 0;
  // Closing a handle leaves its routine pointer in place, so the handle must be tested as well, or
  // a closed handle would count as a user of the interrupt.
  for (const MM_VIP_HANDLE& e : v.vipHandles)
    if (e.handle && e.routine) withRoutine++;
  ULONG result = MM_STATUS_INVALID_REQUEST;
  if (r->routine) {
    // One registration with the slot service serves all handles. It is made when the first handle
    // sets a routine and undone when the last one clears it: with two routines set, clearing the
    // first only empties that handle and clearing the second unregisters.
    if (withRoutine == 0) {
      MM_INTERRUPT_SLOT_REQUEST s{};
      s.request = MMINT_REGISTER;
      s.sourceId = MMVIP_INTERRUPT_SOURCE;
      s.kind = MMINT_KIND_INTERRUPT;
      s.callback = [](PVOID, MM_CALLBACK_RECORD*) {};
      s.context = &v.vipCapabilities;
      if (ulMMSlotControl(mm, &s) == 0 && s.result == MMINT_RESULT_DONE) {
        v.vipInterruptHandle = s.handle;
        r->status = 0;
        result = 0;
      } else {
        r->status = MMVIP_STATUS_NO_CAPABILITY;
        result = MMVIP_RESULT_REFUSED;
      }
    }
    h.routine = reinterpret_cast<PVOID>(r->routine);
    h.routineValue = r->value;
    return result;
  }
  if (withRoutine == 1 && h.routine) {
    MM_INTERRUPT_SLOT_REQUEST s{};
    s.request = MMINT_UNREGISTER;
    s.sourceId = MMVIP_INTERRUPT_SOURCE;
    s.handle = v.vipInterruptHandle;
    if (ulMMSlotControl(mm, &s) == 0 && s.result == MMINT_RESULT_DONE) {
      v.vipInterruptHandle = 0;
      r->status = 0;
      result = 0;
    } else {
      r->status = MMVIP_STATUS_NO_CAPABILITY;
      result = MMVIP_RESULT_REFUSED;
    }
  }
  h.routine = nullptr;
  h.routineValue = 0;
  return result;
}

ULONG ulMMVipArmSignalCheck(MM_CONTEXT* mm, MM_VIP_DEVICE& dev, MM_VIP_REQUEST* r) {
  MM_VIP_STATE& v = Vip(mm);
  // data is the address that will receive the result, so it is checked now and not when the check
  // runs.
  if (!r->data) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  KIRQL old;
  KeAcquireSpinLock(&v.vipQueueLock, &old);
  // Each device has room for one check. The pending mark is tested and set under the queue lock,
  // so a second request cannot overwrite a check that still waits or is being worked out.
  if (dev.flatness.pending) {
    KeReleaseSpinLock(&v.vipQueueLock, old);
    r->status = MMVIP_STATUS_ARMED;
    return MMVIP_RESULT_BUSY;
  }
  // For this request the address field is a countdown of finished FIFO transfers: with 3, the
  // third transfer to finish is the one examined.
  dev.flatness = MM_VIP_QUEUE_ENTRY{mm, MMVIP_FLATNESS, r->address, r->data, r->routine, r->value, 1, r->flags};
  KeReleaseSpinLock(&v.vipQueueLock, old);
  r->status = MMVIP_STATUS_QUEUED;
  return 0;
}

ULONG BusyMaskOfKind(ULONG kind) {
  // Channel c has its busy bit at 24 + c, so either kind of transfer on channel 2 gives 0x4000000.
  // An unknown kind gives 0, and a caller masking with 0 sees the channel as not busy.
  for (ULONG c = 0; c < MM_VIP_CHANNELS; ++c)
    if (kind == (MMXFER_KIND_FIFO_READ0 << c) || kind == (MMXFER_KIND_FIFO_WRITE0 << c)) return 0x1000000u << c;
  return 0;
}

void FreeFifoSlot(MM_VIP_SLOT& slot) {
  PVOID copy = slot.copyBuffer;  // the copy buffer belongs to the place, not to the transfer
  // Clearing the whole slot also clears its context and id. A start or completion call that still
  // carries the slot's address then returns early, and FindSlot no longer matches it.
  slot = MM_VIP_SLOT{};
  slot.copyBuffer = copy;
}

// Queues a filled FIFO slot on a channel: MMVIP_STATUS_QUEUED, or MMVIP_STATUS_NO_ROOM with the slot freed.
ULONG QueueFifo(MM_CONTEXT* mm, ULONG device, MM_VIP_SLOT& slot) {
  MM_VIP_STATE& v = Vip(mm);
  const bool read = slot.type == MMVIP_READ_FIFO;
  // The channel address word holds the device from bit 6, the direction and the port: reading port
  // 3 of device 2 gives 0x80 | 0x30 | 3 = 0xB3, and writing it gives 0x93.
  const ULONG word = (device << 6) | (read ? 0x30u : 0x10u) | (slot.port & 0xF);
  ULONG channel = MM_VIP_CHANNELS;
  bool programmed = false;
  // A channel already set to this word is preferred even while it has transfers, since they go to
  // the same port in the same direction. Any other channel must be empty: a new address would
  // redirect the transfers still counted on it.
  for (ULONG c = 0; c < MM_VIP_CHANNELS && channel == MM_VIP_CHANNELS; ++c)
    if (Reg(mm, MMVIP_REG_CHANNEL_ADDRESS + c) == word) {
      channel = c;
      programmed = true;
    }
  for (ULONG c = 0; c < MM_VIP_CHANNELS && channel == MM_VIP_CHANNELS; ++c)
    if (v.vipChannelCount[c] == 0) channel = c;
  if (channel == MM_VIP_CHANNELS) {
    FreeFifoSlot(slot);
    return MMVIP_STATUS_NO_ROOM;
  }
  slot.channel = channel;
  MM_TRANSFER_REQUEST q{};
  q.request = MMXFER_QUERY;
  constexpr ULONG kWrites = 0x800 | 0x1000 | 0x2000 | 0x4000;
  // The transfer service is asked before the channel address is written, so a refusal leaves the
  // hardware as it was.
  if (ulMMTransfer(mm, &q) != 0 || q.result != MMXFER_RESULT_DONE || !(q.mode & 0x10) || (q.kind & kWrites) != kWrites) {
    FreeFifoSlot(slot);
    return MMVIP_STATUS_NO_ROOM;
  }
  MM_TRANSFER_REQUEST r{};
  r.request = MMXFER_QUEUE;
  r.mode = slot.mode | MMXFER_MODE_DEFAULT;
  r.kind = (read ? MMXFER_KIND_FIFO_READ0 : MMXFER_KIND_FIFO_WRITE0) << channel;
  if (!programmed) SetReg(mm, MMVIP_REG_CHANNEL_ADDRESS + channel, word);
  r.completion = vMMVipTransferDone;
  r.start = vMMVipTransferStarted;
  // The transfer service gets the slot's address and hands it back to both routines, so a slot
  // must stay where it is while its transfer is outstanding. It lives in the device table for that
  // reason, not on a stack.
  r.context = &slot;
  r.byteCount = slot.byteCount;
  r.mdl = slot.mdl;
  // FIFO writes through the copy buffer when asked for; a count above the buffer goes the MDL way.
  if (!read && mm->lib.options.agpCopyForSpdif && slot.copyBuffer && slot.byteCount <= MMVIP_COPY_BUFFER_BYTES) {
    const PVOID source = MdlSystemAddress(slot.mdl);
    if (source) {
      // The data is copied now, when the transfer is queued, so later changes to the client's
      // buffer do not reach the device. The transfer then gets an address in place of the MDL.
      // Without a system address for the source it keeps the MDL.
      std::memcpy(slot.copyBuffer, source, slot.byteCount);
      r.mdl = nullptr;
      r.addressA = reinterpret_cast<ULONG_PTR>(slot.copyBuffer);
    }
  }
  // Counted first: the start routine may run inside the queue request.
  v.vipChannelCount[channel]++;
  slot.kind = r.kind;
  // A refused transfer gets no completion that could lower the count, so it is taken back here.
  // Otherwise the channel would never look idle again and deferred accesses would keep waiting.
  if (ulMMTransfer(mm, &r) != 0 || r.result != MMXFER_RESULT_DONE) {
    v.vipChannelCount[channel]--;
    FreeFifoSlot(slot);
    return MMVIP_STATUS_NO_ROOM;
  }
  // The start routine may have stored the id already. The completion cannot get at the slot before
  // this line, since it needs vipLock, which the request holds.
  slot.id = r.id;
  return MMVIP_STATUS_QUEUED;
}

ULONG ulMMVipFifoTransfer(MM_CONTEXT* mm, ULONG device, MM_VIP_REQUEST* r) {
  MM_VIP_STATE& v = Vip(mm);
  if (mm->lib.saveDepth > 0) vMMResetCaptureRegister(mm);
  // status is an input as well as an output here: the caller asks for the delayed start through
  // it, so it must be read before the next line overwrites it.
  const bool delayed = r->status == MMVIP_DELAYED_START;
  r->status = MMVIP_STATUS_INVALID;
  auto* mdl = reinterpret_cast<MDL*>(r->data);
  if (!(r->flags & MMVIP_FLAG_FIFO_PORT) || r->address > 16 || !mdl || r->byteCount == 0 ||
      mdl->ByteCount < r->byteCount || !MdlSystemAddress(mdl))
    return MM_STATUS_INVALID_REQUEST;
  MM_VIP_SLOT* slot = nullptr;
  for (MM_VIP_SLOT& s : v.vipDevices[device].slots)
    if (s.state == MMVIP_SLOT_FREE) {
      slot = &s;
      break;
    }
  if (!slot) {
    r->status = MMVIP_STATUS_NO_ROOM;
    return MMVIP_RESULT_BUSY;
  }
  // The assignment below replaces the whole slot, so the buffer that belongs to this place is
  // carried over by hand.
  PVOID copy = slot->copyBuffer;
  *slot = MM_VIP_SLOT{mm,
                      r->type,
                      r->address,
                      mdl,
                      r->byteCount,
                      r->waitLimit,
                      r->routine,
                      r->value,
                      MMVIP_SLOT_QUEUED,
                      0,
                      0,
                      delayed ? MMXFER_MODE_START_WHEN_CURRENT : 0u,
                      copy,
                      0};
  const ULONG answer = QueueFifo(mm, device, *slot);
  r->status = answer;
  if (answer != MMVIP_STATUS_QUEUED) return MMVIP_RESULT_BUSY;
  r->id = slot->id;
  if (r->flags & MMVIP_FLAG_WAIT) {
    const ULONG mask = BusyMaskOfKind(slot->kind);
    // waitLimit is in units of 100 ns: 5000000 gives 500 ms.
    const ULONG deadline = ulMMGetTickMs() + r->waitLimit / 10000;
    for (;;) {
      // The hardware's busy bit is polled, not the slot's state. The completion that would change
      // the state needs vipLock, which the caller holds during the whole wait.
      if ((Reg(mm, MMVIP_REG_CHANNEL_BUSY) & mask) == 0) {
        r->status = 1;
        break;
      }
      // The signed difference keeps the test right when the tick count wraps: with a deadline of 5
      // and a tick of 0xFFFFFFFF it is -6, still before the deadline. On expiry the transfer goes
      // on and the status stays MMVIP_STATUS_QUEUED.
      if (static_cast<LONG>(ulMMGetTickMs() - deadline) >= 0) break;
      vMMStall(10);
    }
  }
  return 0;
}

MM_VIP_SLOT* FindSlot(MM_VIP_DEVICE& dev, ULONG id) {
  // Id 0 belongs to slots whose transfer has not been given an id yet, so it must not match any.
  if (!id) return nullptr;
  for (MM_VIP_SLOT& s : dev.slots)
    if (s.id == id && s.state != MMVIP_SLOT_FREE) return &s;
  return nullptr;
}

ULONG ulMMVipCancel(MM_CONTEXT* mm, MM_VIP_DEVICE& dev, MM_VIP_REQUEST* r, VipCalls& calls) {
  MM_VIP_STATE& v = Vip(mm);
  r->status = MMVIP_STATUS_INVALID;
  r->byteCount = 0;
  MM_VIP_SLOT* slot = FindSlot(dev, r->id);
  if (!slot) return MM_STATUS_INVALID_REQUEST;
  // The routine and its value are taken out first, because freeing the slot would lose them. With
  // the pointer cleared, a completion that still arrives cannot report the transfer a second time.
  const PFN_MM_VIP_ROUTINE routine = slot->routine;
  const ULONG value = slot->routineValue;
  slot->routine = nullptr;
  ULONG bytes = 0;
  bool channelFreed = false;
  switch (slot->state) {
    case MMVIP_SLOT_RUNNING: {
      MM_TRANSFER_REQUEST st{};
      st.request = MMXFER_STATUS;
      st.id = slot->id;
      if (ulMMTransfer(mm, &st) != 0) break;  // unknown: the slot stays running
      const bool started = (st.mode & (MMXFER_STATE_RUNNING | MMXFER_STATE_DONE)) != 0;
      const ULONG remaining = Reg(mm, MMVIP_REG_CHANNEL_REMAINING + slot->channel) & 0xFFFFF;
      // A count above the transfer's own length cannot belong to it, and the subtraction below
      // would wrap. The request then ends with the invalid status and the transfer goes on. With
      // 4096 bytes asked for and 1024 remaining, 3072 were moved.
      if (remaining > slot->byteCount) break;
      bytes = slot->byteCount - remaining;
      MM_TRANSFER_REQUEST c{};
      c.request = MMXFER_CANCEL;
      c.id = slot->id;
      if (ulMMTransfer(mm, &c) != 0) break;
      v.vipChannelCount[slot->channel]--;
      channelFreed = true;
      slot->state = MMVIP_SLOT_CANCELLED;
      r->status = 0;
      if (started) {
        // waitLimit serves as an output here: 1 when the channel had already gone quiet, 0 when it
        // was still busy. It is read before the reset below, which could change the answer.
        r->waitLimit = (Reg(mm, MMVIP_REG_CHANNEL_BUSY) & BusyMaskOfKind(slot->kind)) == 0 ? 1 : 0;
        // The reset bit of channel 1 is 8 << 1 = 0x10. Writing 0 afterwards ends the reset.
        SetReg(mm, MMVIP_REG_CHANNEL_RESET, 8u << slot->channel);
        SetReg(mm, MMVIP_REG_CHANNEL_RESET, 0);
        // The engine moves on once the locks are let go: a next transfer it cannot start is told to its
        // requester then, as the completion would tell it.
        if (bMMVipRetireCancelled(mm, slot->id)) calls.Kick(slot->id & 0xF);
      }
      // The slot is free from here on, so the code after the switch uses the values saved before
      // and r->id, not the slot.
      FreeFifoSlot(*slot);
      break;
    }
    // The transfer has already finished, so there is nothing to withdraw. The slot stays until a
    // status request collects it.
    case MMVIP_SLOT_DONE:
      r->status = 0;
      break;
    case MMVIP_SLOT_QUEUED: {
      // Withdrawn from the transfer service as well, so that its channel is free again.
      MM_TRANSFER_REQUEST c{};
      c.request = MMXFER_CANCEL;
      c.id = slot->id;
      if (slot->id && ulMMTransfer(mm, &c) == 0 && v.vipChannelCount[slot->channel]) {
        v.vipChannelCount[slot->channel]--;
        channelFreed = true;
      }
      // Unlike a running transfer, a withdrawn one keeps its slot, marked as cancelled. A status
      // request then reports 2 and frees it.
      slot->state = MMVIP_SLOT_CANCELLED;
      r->status = 0;
      break;
    }
    default:
      slot->state = MMVIP_SLOT_CANCELLED;
      r->status = 0;
      break;
  }
  r->byteCount = bytes;
  // Event 2 tells the routine of a cancel, where 1 tells of a finished transfer. It is called only
  // if the client asked for that with the flag.
  if (r->status == 0 && (r->flags & MMVIP_FLAG_CANCEL_ROUTINE)) calls.Add(routine, r->id, value, 2, bytes);
  // The cancel left every channel idle: the deferred accesses waiting for that run now, as they would
  // when a transfer finishes.
  if (channelFreed && ChannelsIdle(mm))
    for (ULONG d = 0; d < MM_VIP_DEVICES; ++d) ulMMVipRunQueue(mm, d, calls);
  return MM_STATUS_INVALID_REQUEST;
}

ULONG ulMMVipStatus(MM_VIP_DEVICE& dev, MM_VIP_REQUEST* r) {
  r->status = MMVIP_STATUS_INVALID;
  MM_VIP_SLOT* slot = FindSlot(dev, r->id);
  if (!slot) return MM_STATUS_INVALID_REQUEST;
  r->byteCount = slot->byteCount;
  switch (slot->state) {
    case MMVIP_SLOT_DONE:
      // Reporting a finished or cancelled transfer also frees its slot, so each outcome can be
      // collected once; a second request with the same id finds nothing. Finished transfers with a
      // routine never get here, as the completion frees their slots.
      r->status = 1;
      FreeFifoSlot(*slot);
      break;
    case MMVIP_SLOT_CANCELLED:
      r->status = 2;
      FreeFifoSlot(*slot);
      break;
    case MMVIP_SLOT_RUNNING:
      r->status = MMVIP_STATUS_QUEUED;
      r->byteCount = 0;
      break;
    default: break;
  }
  return 0;
}

// The device and index of a FIFO slot of the context.
bool Locate(MM_CONTEXT* mm, const MM_VIP_SLOT* slot, ULONG* device) {
  MM_VIP_STATE& v = Vip(mm);
  for (ULONG d = 0; d < MM_VIP_DEVICES; ++d)
    for (const MM_VIP_SLOT& s : v.vipDevices[d].slots)
      if (&s == slot) {
        *device = d;
        return true;
      }
  return false;
}

// Type 10: the shared buffer, assigned from the VIP FIFO memory at the caller's length on first use.
ULONG ulMMVipGetSharedBuffer(MM_CONTEXT* mm, MM_VIP_OWNERSHIP* o) {
  MM_VIP_STATE& v = Vip(mm);
  o->status = 6;
  // The length is both input and output, so it is saved before the output fields are cleared.
  const ULONG length = o->sharedLength;
  o->sharedBuffer = nullptr;
  o->sharedLength = 0;
  if (!v.vipSharedBuffer) {
    const MM_GRANTS& g = mm->lib.grants;
    if (!g.vipFifo || g.vipFifoLength < length) return MMVIP_RESULT_REFUSED;
    v.vipSharedBuffer = g.vipFifo;
    // The first successful caller fixes the length for everyone. Later callers get this buffer and
    // this length, whatever they ask for, until vMMVipResetRequest clears both.
    v.vipSharedLength = length;
  }
  o->sharedBuffer = v.vipSharedBuffer;
  o->sharedLength = v.vipSharedLength;
  o->status = 0;
  return 0;
}

// Type 11: the caller's buffer becomes the shared one, copied into the VIP FIFO memory on first use.
ULONG ulMMVipSetSharedBuffer(MM_CONTEXT* mm, MM_VIP_OWNERSHIP* o) {
  MM_VIP_STATE& v = Vip(mm);
  o->status = 6;
  if (!o->sharedBuffer) return MM_STATUS_INVALID_REQUEST;
  if (!v.vipSharedBuffer) {
    const MM_GRANTS& g = mm->lib.grants;
    if (!g.vipFifo || g.vipFifoLength < o->sharedLength) return MMVIP_RESULT_REFUSED;
    // A caller that passes the FIFO memory itself needs no copy, and memcpy must not be given
    // overlapping ranges.
    if (o->sharedBuffer != g.vipFifo) std::memcpy(g.vipFifo, o->sharedBuffer, o->sharedLength);
    v.vipSharedBuffer = g.vipFifo;
    v.vipSharedLength = o->sharedLength;
  } else if (v.vipSharedLength < o->sharedLength) {
    return MMVIP_RESULT_REFUSED;
  }
  o->status = 0;
  return 0;
}

}  // namespace

// ---- availability, setup, accesses ----

BOOL bMMVipAvailable(MM_CONTEXT* mm) {
  // The order matters: the context and its mapped registers are tested before the register read
  // that depends on them. A failed test also sets MMF_CAPTURE on the context, so asking is not
  // free of side effects.
  if (mm && HasRegisters(mm) && mm->lib.vipConnection == kVipConnection && (Reg(mm, kHostPresent) & kHostPresentBit))
    return TRUE;
  if (mm) mm->flags |= MMF_CAPTURE;
  return FALSE;
}

BOOL bMMVipCheckVersion(MM_CONTEXT* mm, USHORT version) {
  return bMMVipAvailable(mm) && version == MMVIP_VERSION ? TRUE : FALSE;
}

ULONG ulMMVipClockDivider(ULONG coreClockKhz) {
  if (coreClockKhz == 0) return 9;
  // The clock is divided by i + 1, so the odd values 3, 5, 7 stand for 4, 6, 8. A core clock of
  // 200000 kHz gives 50000, then 33333, then 25000, and the answer is 7. If even 256 does not
  // suffice, 255 is still returned.
  for (ULONG i = 3; i <= 255; i += 2)
    if (coreClockKhz / (i + 1) <= kMaxCoreOverDivider) return i;
  return 255;
}

BOOL bMMVipSetup(MM_CONTEXT* mm) {
  if (!bMMVipAvailable(mm)) return FALSE;
  MM_VIP_STATE& v = Vip(mm);
  // This clears everything, including open handles, slots and their copy buffers, so
  // vMMVipSetupAudioCopy has to come after it. The spin locks are wiped too and must be
  // initialized again before any use.
  v = MM_VIP_STATE{};
  KeInitializeSpinLock(&v.vipLock);
  KeInitializeSpinLock(&v.vipQueueLock);
  MM_TRANSFER_REQUEST q{};
  q.request = MMXFER_QUERY;
  v.vipCapabilities = ulMMTransfer(mm, &q) == 0 ? MMVIP_CAPABILITIES : 0;
  // The order of these steps matters: the divider is needed to program the host, and the host must
  // be programmed before detection reads the devices. The initialized mark comes last because
  // ulMMVipRequest refuses work until it is set.
  v.vipClockDivider = ulMMVipClockDivider(mm->lib.coreClock);
  vMMVipProgramHost(mm);
  vMMVipDetectDevices(mm);
  v.initialized = 1;
  return TRUE;
}

void vMMVipResetRequest(MM_CONTEXT* mm) {
  MM_VIP_STATE& v = Vip(mm);
  // Only the second interface's clients, ownership and shared buffer are reset. The handles of the
  // first interface and the common handle counter stay, so new clients do not start again from
  // 0x69.
  std::memset(v.vipClients, 0, sizeof v.vipClients);
  v.vipOwnerLock = v.vipOwner = v.vipOwnerState = 0;
  v.vipSharedBuffer = nullptr;
  v.vipSharedLength = 0;
}

namespace {

// One cycle on the VIP bus: the host's command, data and status registers from its first step to its
// last. It runs synchronized with the adapter's interrupt, whose service may read a VIP register itself
// (the register lists' field parity): that read never comes between the steps of a cycle in progress.
struct VipCycle {
  MM_CONTEXT* mm;
  ULONG device;
  BOOL fifo;
  ULONG address;
  ULONG width;
  ULONG value;  // a write's value; a read's result
  ULONG ready;  // the host's last answer (1 ready)
};

BOOLEAN ReadCycle(PVOID p) {
  auto* c = static_cast<VipCycle*>(p);
  MM_CONTEXT* mm = c->mm;
  c->value = 0;
  WaitHost(mm);
  // Bits 14 and 15 select the device, 0x2000 marks a read and 0x1000 the FIFO port: reading
  // register 4 of device 2 gives 0x8000 | 0x2000 | 4 = 0xA004.
  SetReg(mm, kCommand, c->address | (c->device & 3) << 14 | 0x2000 | (c->fifo ? 0x1000 : 0));
  ULONG s = WaitHost(mm);
  if (s == 1) {
    ModifyHostStatus(mm, kReadGate | 0xFF, 0);
    ReadVipData(mm, c->width);  // starts the cycle; the value is the previous one
    s = WaitHost(mm);
    if (s == 1) {
      ModifyHostStatus(mm, 0xFF, kReadGate);
      // The data port is read twice for one value: the read above only sets the cycle going, and
      // this one, after the host is ready and the read gate has been passed again, fetches what
      // the cycle brought. Dropping the first read would return old data.
      c->value = ReadVipData(mm, c->width);
      // The last wait decides too: a host that does not become ready again makes the whole read
      // count as timed out, even though a value was fetched.
      s = WaitHost(mm);
    }
  }
  if (s == 1) ModifyHostStatus(mm, 0xFF, kReadGate);
  c->ready = s;
  return TRUE;
}

BOOLEAN WriteCycle(PVOID p) {
  auto* c = static_cast<VipCycle*>(p);
  MM_CONTEXT* mm = c->mm;
  SetReg(mm, kCommand, c->address | (c->device & 3) << 14 | (c->fifo ? 0x1000 : 0));
  // Only the answer after the data is written is kept, since that is the one that tells whether
  // the write went through.
  WaitHost(mm);
  WriteData(mm, c->width, c->value);
  c->ready = WaitHost(mm);
  return TRUE;
}

}  // namespace

ULONG ulMMVipRead(MM_CONTEXT* mm, ULONG device, BOOL fifo, ULONG address, ULONG width, PULONG value) {
  if (!ValidVipWidth(width)) return MMVIP_STATUS_INVALID;
  VipCycle c{mm, device, fifo, address, width, 0, 0};
  // The error is logged after the synchronized part has ended, which keeps the time spent there
  // down to the cycle itself. The caller's value is written on a timeout as well, so callers must
  // go by the returned answer.
  Synchronized(mm, ReadCycle, &c);
  *value = c.value;
  if (c.ready == 1) return 1;
  ulERecLogError(MMVIP_ERROR_READ);
  return MMVIP_TIMED_OUT;
}

ULONG ulMMVipWrite(MM_CONTEXT* mm, ULONG device, BOOL fifo, ULONG address, ULONG width, ULONG value) {
  if (!ValidVipWidth(width)) return MMVIP_STATUS_INVALID;
  VipCycle c{mm, device, fifo, address, width, value, 0};
  Synchronized(mm, WriteCycle, &c);
  if (c.ready == 1) return 1;
  ulERecLogError(MMVIP_ERROR_WRITE);
  return MMVIP_TIMED_OUT;
}

ULONG ulMMVipReadIndirect(MM_CONTEXT* mm, ULONG device, ULONG index, ULONG width, PULONG value) {
  // One register serves both ways: it takes the index now and yields the value at the end. The
  // write of 128 to the control register comes between the two, and any step that fails ends the
  // sequence with its own answer.
  ULONG answer = ulMMVipWrite(mm, device, FALSE, MMVIP_REG_INDIRECT, width, index);
  if (answer != 1) return answer;
  answer = ulMMVipWrite(mm, device, FALSE, MMVIP_REG_INDIRECT_CONTROL, width, 128);
  if (answer != 1) return answer;
  bool ready = false;
  for (ULONG poll = 0; poll < 100 && !ready; ++poll) {
    ULONG v = 0;
    answer = ulMMVipRead(mm, device, FALSE, MMVIP_REG_INDIRECT_READY, width, &v);
    if (answer != 1) return answer;
    if (v & MMVIP_INDIRECT_READY) {
      // The value read is written back to acknowledge the ready bit.
      answer = ulMMVipWrite(mm, device, FALSE, MMVIP_REG_INDIRECT_READY, width, v);
      if (answer != 1) return answer;
      ready = true;
    } else {
      vMMStall(20);
    }
  }
  vMMStall(400);
  // Without the ready bit after 100 polls the data register is not read, because it could still
  // hold something other than the result.
  if (!ready) return MMVIP_TIMED_OUT;
  return ulMMVipRead(mm, device, FALSE, MMVIP_REG_INDIRECT, width, value);
}

void vMMVipRedetect(MM_CONTEXT* mm) {
  MM_VIP_STATE& v = Vip(mm);
  MM_VIP_DEVICE old[MM_VIP_DEVICES];
  // The old ids are needed after detection has overwritten the table, to find out where each
  // device went.
  std::memcpy(old, v.vipDevices, sizeof old);
  vMMVipDetectDevices(mm);
  bool same = true;
  for (ULONG d = 0; d < MM_VIP_DEVICES; ++d) same &= IdsOf(old[d]) == IdsOf(v.vipDevices[d]);
  if (same) return;
  // MM_VIP_DEVICES is one past the last index and means "not found". If the device at 1 now
  // answers at 2, map[1] becomes 2 and the open handles on 1 move to 2. Handles whose device is
  // not found keep their index.
  ULONG map[MM_VIP_DEVICES] = {MM_VIP_DEVICES, MM_VIP_DEVICES, MM_VIP_DEVICES, MM_VIP_DEVICES};
  for (ULONG n = 0; n < MM_VIP_DEVICES; ++n) {
    if (!v.vipDevices[n].deviceId) continue;
    for (ULONG o = 0; o < MM_VIP_DEVICES; ++o)
      if (IdsOf(old[o]) == IdsOf(v.vipDevices[n])) map[o] = n;
  }
  for (MM_VIP_HANDLE& h : v.vipHandles)
    if (h.handle && h.device < MM_VIP_DEVICES && map[h.device] < MM_VIP_DEVICES) h.device = map[h.device];
}

BOOL bMMVipSignalIsFlat(const SHORT* samples, ULONG count) {
  const ULONG pairs = count / 2;
  if (pairs == 0) return TRUE;
  LONG sum[2] = {0, 0};
  // The samples alternate between two channels, each with its own mean, so a constant offset still
  // counts as flat. A last unpaired sample is ignored.
  for (ULONG i = 0; i < pairs; ++i) {
    sum[0] += samples[2 * i];
    sum[1] += samples[2 * i + 1];
  }
  const LONG mean[2] = {sum[0] / static_cast<LONG>(pairs), sum[1] / static_cast<LONG>(pairs)};
  ULONG off[2] = {0, 0};
  for (ULONG i = 0; i < pairs; ++i)
    for (ULONG c = 0; c < 2; ++c) {
      const auto d = static_cast<SHORT>(samples[2 * i + c] - mean[c]);
      // With a mean of 100, values from 84 to 116 pass and 117 counts as off. Up to nine such
      // samples in a channel are tolerated; the tenth makes the signal not flat.
      if (d > 16 || d < -16) off[c]++;
    }
  return off[0] >= 10 || off[1] >= 10 ? FALSE : TRUE;
}

namespace {

// The flatness step of one finished FIFO transfer of a device (before the transfer's own routine); the
// check's routine, once its result is stored, is owed in `calls`.
void vMMVipSignalCheck(MM_CONTEXT* mm, ULONG device, PVOID mdlRaw, VipCalls& calls) {
  MM_VIP_STATE& v = Vip(mm);
  MM_VIP_DEVICE& dev = v.vipDevices[device];
  KIRQL old;
  KeAcquireSpinLock(&v.vipQueueLock, &old);
  // The decrement is the last test, so it happens only for a check that is really pending, and a
  // count of 0 does not wrap around. With a count of 2, the first finished transfer leaves 1 and
  // returns, and the second goes on.
  if (!dev.flatness.pending || dev.flatness.type != MMVIP_FLATNESS || dev.flatness.address == 0 ||
      --dev.flatness.address != 0) {
    KeReleaseSpinLock(&v.vipQueueLock, old);
    return;
  }
  // The samples are examined without the queue lock, which keeps the time under it short. The
  // pending mark stays set meanwhile, so no new check can replace this one.
  KeReleaseSpinLock(&v.vipQueueLock, old);
  const auto* buffer = static_cast<const UCHAR*>(MdlSystemAddress(mdlRaw));
  const ULONG n = mdlRaw ? (static_cast<MDL*>(mdlRaw)->ByteCount + 1) >> 1 : 0;
  ULONG result = 0;
  // Only the second half of the buffer is examined: 4096 bytes are n = 2048 samples, so it starts
  // at byte 2048 and takes 1024 samples.
  if (buffer && n) result = bMMVipSignalIsFlat(reinterpret_cast<const SHORT*>(buffer + 2 * (n >> 1)), n >> 1);
  KeAcquireSpinLock(&v.vipQueueLock, &old);
  dev.flatness.pending = 0;
  *reinterpret_cast<PULONG>(dev.flatness.data) = result;
  calls.Add(dev.flatness.routine, 0, dev.flatness.routineValue, 0, 0);
  KeReleaseSpinLock(&v.vipQueueLock, old);
}

}  // namespace

// ---- MM_VIP_INTERFACE ----

ULONG ulMMVipQueryDevice(MM_CONTEXT* mm, MM_VIP_QUERY* q) {
  if (!mm || !q) return MM_STATUS_INVALID_REQUEST;
  q->status = MMVIP_STATUS_INVALID;
  if (!bMMVipAvailable(mm)) {
    q->status = MMVIP_STATUS_OFF;
    return MM_STATUS_INVALID_REQUEST;
  }
  MM_VIP_STATE& v = Vip(mm);
  switch (q->function) {
    case MMVIP_QUERY: {
      if (q->device >= MM_VIP_DEVICES) return MM_STATUS_INVALID_REQUEST;
      const MM_VIP_DEVICE& d = v.vipDevices[q->device];
      if (d.deviceId) {
        q->ids = IdsOf(d);
        q->secondIds = static_cast<ULONG>(d.id2High) | static_cast<ULONG>(d.id2Low) << 16;
        q->status = 0;
        return 0;
      }
      break;
    }
    case MMVIP_OPEN: {
      if (q->device >= MM_VIP_DEVICES) return MM_STATUS_INVALID_REQUEST;
      const MM_VIP_DEVICE& d = v.vipDevices[q->device];
      // The client must pass the ids as the query gave them. This refuses an open when another
      // device has since appeared at that index.
      if (d.deviceId && IdsOf(d) == q->ids) {
        {
          // The inner block ends the lock before the host is programmed. Finding the place,
          // choosing the handle and storing it happen under one hold, so two opens cannot take the
          // same place.
          HandleTables tables(v);
          MM_VIP_HANDLE* free = nullptr;
          for (MM_VIP_HANDLE& h : v.vipHandles)
            if (!h.handle) {
              free = &h;
              break;
            }
          if (!free) {
            q->status = MMVIP_STATUS_ARMED;
            return MMVIP_RESULT_BUSY;
          }
          q->handle = NextVipHandle(v);
          free->handle = q->handle;
          free->device = q->device;
        }
        q->capabilities = v.vipCapabilities;
        q->status = 0;
        vMMVipProgramHost(mm);
        return 0;
      }
      break;
    }
    case MMVIP_CLOSE: {
      HandleTables tables(v);
      for (MM_VIP_HANDLE& h : v.vipHandles) {
        // The free-place test comes first, so closing handle 0 cannot match an empty entry. The
        // ids must match as well as the handle.
        if (!h.handle || h.handle != q->handle || h.device >= MM_VIP_DEVICES) continue;
        if (IdsOf(v.vipDevices[h.device]) != q->ids) continue;
        h.handle = 0;  // its routine and value stay
        q->status = 0;
        return 0;
      }
      break;
    }
    default: return MM_STATUS_INVALID_REQUEST;
  }
  q->status = MMVIP_STATUS_OFF;
  return MMVIP_RESULT_NO_DEVICE;
}

ULONG ulMMVipRequest(MM_CONTEXT* mm, MM_VIP_REQUEST* r) {
  if (!r) return MM_STATUS_INVALID_REQUEST;
  if (!mm) {
    r->status = MMVIP_STATUS_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  if (!bMMVipAvailable(mm) || !Vip(mm).initialized) {
    r->status = MMVIP_STATUS_OFF;
    return MM_STATUS_INVALID_REQUEST;
  }
  MM_VIP_STATE& v = Vip(mm);
  VipCalls calls;
  KIRQL old;
  KeAcquireSpinLock(&v.vipLock, &old);
  ULONG result = MM_STATUS_INVALID_REQUEST;
  MM_VIP_HANDLE* h = nullptr;
  bool chipGone = false;
  // While a mode change is in progress, the chip is checked before it is used: the vendor id from
  // PCI configuration space must equal the low half of register 960. If the configuration read
  // fails, the chip counts as gone.
  if (mm->lib.options.noVipDuringModeChange && mm->lib.saveDepth > 0) {
    USHORT vendor = 0;
    chipGone = !bMMReadPciConfig(mm, &vendor, 0, 2) || (Reg(mm, 960) & 0xFFFF) != vendor;
  }
  if (chipGone || r->handle == 0) {
    r->status = MMVIP_STATUS_INVALID;
  } else {
    for (MM_VIP_HANDLE& e : v.vipHandles)
      if (e.handle && e.handle == r->handle) h = &e;
    if (!h) r->status = MMVIP_STATUS_OFF;
  }
  if (h) {
    // The host is programmed again before a request only while no transfer is outstanding, so that
    // its clock and timing do not change under a transfer.
    if (ChannelsIdle(mm)) vMMVipProgramHost(mm);
    const ULONG device = h->device & 3;
    const ULONG caps = v.vipCapabilities;
    auto invalid = [&] {
      r->status = MMVIP_STATUS_INVALID;
      return MM_STATUS_INVALID_REQUEST;
    };
    switch (r->type) {
      case MMVIP_READ:
      case MMVIP_WRITE:
        if ((r->flags & MMVIP_FLAG_FIFO_PORT) && r->address > 16) {
          result = invalid();
        } else if (r->flags & MMVIP_FLAG_BLOCK) {
          auto* mdl = reinterpret_cast<MDL*>(r->data);
          if (!mdl || r->byteCount == 0 || mdl->ByteCount < r->byteCount)
            result = invalid();
          else
            result = BlockAccess(mm, device, r);
        } else if (r->type == MMVIP_WRITE && (r->flags & MMVIP_FLAG_NO_SINGLE_WRITE)) {
          result = MM_STATUS_INVALID_REQUEST;  // status as the caller left it
        } else {
          result = SingleAccess(mm, device, r);
        }
        break;
      case MMVIP_READ_FIFO:
      case MMVIP_READ_INDIRECT:
      case MMVIP_WRITE_FIFO: {
        // Writes need capability bit 0 alone, reads need bits 0 and 1. Cancel and status below are
        // content with either bit.
        const ULONG need = r->type == MMVIP_WRITE_FIFO ? 1u : 3u;
        if ((caps & need) != need) {
          r->status = MMVIP_STATUS_NO_CAPABILITY;
        } else if (r->flags & MMVIP_FLAG_NO_DEFERRED) {
          result = invalid();
        } else if (r->flags & MMVIP_FLAG_REGISTER) {
          result = ulMMVipQueueAccess(mm, device, r, calls);
        } else if (r->type == MMVIP_READ_INDIRECT) {
          result = invalid();
        } else {
          result = ulMMVipFifoTransfer(mm, device, r);
        }
        break;
      }
      case MMVIP_CANCEL:
      case MMVIP_STATUS:
        if (!(caps & 3)) {
          r->status = MMVIP_STATUS_NO_CAPABILITY;
        } else {
          MM_VIP_DEVICE& dev = v.vipDevices[device];
          result = r->type == MMVIP_CANCEL ? ulMMVipCancel(mm, dev, r, calls) : ulMMVipStatus(dev, r);
        }
        break;
      case MMVIP_INTERRUPT_ROUTINE: result = InterruptRoutine(mm, *h, r); break;
      case MMVIP_FLATNESS: result = ulMMVipArmSignalCheck(mm, v.vipDevices[device], r); break;
      default: result = invalid(); break;
    }
  }
  KeReleaseSpinLock(&v.vipLock, old);
  // This must follow the release of vipLock: a routine may make a new request, which takes the
  // same lock and would otherwise wait for itself.
  calls.Run(mm);
  return result;
}

// ---- the transfer service's routines for FIFO transfers ----

void vMMVipTransferStarted(PVOID context, PULONG id) {
  auto* slot = static_cast<MM_VIP_SLOT*>(context);
  if (!slot || !id || !slot->context) return;
  auto* mm = static_cast<MM_CONTEXT*>(slot->context);
  // No VIP lock is taken here, because the start may come from inside the queue request, whose
  // caller already holds vipLock.
  slot->id = *id;
  // A slot that was cancelled in the meantime must not be programmed or marked as running again.
  if (slot->state != MMVIP_SLOT_QUEUED && slot->state != MMVIP_SLOT_RUNNING) return;
  WaitHost(mm);
  // The channel gets its byte count only once the host is ready, and before the slot is marked as
  // running, since a cancel works out the moved bytes of a running slot from the channel's
  // remaining count.
  SetReg(mm, MMVIP_REG_CHANNEL_COUNT + slot->channel, slot->byteCount);
  slot->state = MMVIP_SLOT_RUNNING;
}

void vMMVipTransferDone(PVOID context, PULONG id) {
  auto* slot = static_cast<MM_VIP_SLOT*>(context);
  if (!slot || !id || !slot->context) return;
  auto* mm = static_cast<MM_CONTEXT*>(slot->context);
  ULONG unused = 0;
  // Only membership in the table matters here. The device found is not used, because the loop
  // below looks at every device: their deferred queues all run after a completion.
  if (!Locate(mm, slot, &unused)) return;
  MM_VIP_STATE& v = Vip(mm);
  VipCalls calls;
  // A transfer the engine could not start is told as one cancelled before it moved anything.
  const bool unstarted = bMMTransferUnstarted(mm, *id);
  // The deferred queues run under the request lock too, so that no request's access comes between; the
  // client routines are called once both locks are let go.
  KIRQL old;
  KeAcquireSpinLock(&v.vipLock, &old);
  for (ULONG d = 0; d < MM_VIP_DEVICES; ++d) {
    MM_VIP_SLOT* s = FindSlot(v.vipDevices[d], *id);
    if (s && unstarted && (s->state == MMVIP_SLOT_QUEUED || s->state == MMVIP_SLOT_RUNNING)) {
      // The test keeps an unsigned count from wrapping below 0, which would make the channel look
      // busy for good.
      if (v.vipChannelCount[s->channel]) v.vipChannelCount[s->channel]--;
      s->state = MMVIP_SLOT_CANCELLED;
      if (s->routine) {
        // The call is recorded before the slot is freed, as freeing clears the id and routine it
        // copies. Without a routine the slot stays, marked as cancelled, until a status request
        // collects it.
        calls.Add(s->routine, s->id, s->routineValue, 2, 0);
        FreeFifoSlot(*s);
      }
    } else if (s && s->state == MMVIP_SLOT_RUNNING) {
      if (v.vipChannelCount[s->channel]) v.vipChannelCount[s->channel]--;
      s->state = MMVIP_SLOT_DONE;
      // The flatness check comes first, so its routine is called before the transfer's own and its
      // result is stored by then.
      vMMVipSignalCheck(mm, d, s->mdl, calls);
      if (s->routine) {
        calls.Add(s->routine, s->id, s->routineValue, 1, s->byteCount);
        FreeFifoSlot(*s);
      }
    }
    ulMMVipRunQueue(mm, d, calls);
  }
  KeReleaseSpinLock(&v.vipLock, old);
  calls.Run(mm);
}

ULONG bMMVipNeedsFifoMemory(MM_CONTEXT* mm, PULONG needed) {
  if (!mm || !needed) return MM_STATUS_INVALID_REQUEST;
  *needed = 0;
  // A port that is absent or not set up is no error: the answer is success with a need of 0.
  if (!Vip(mm).initialized || !bMMVipAvailable(mm)) return 0;
  for (const MM_VIP_DEVICE& d : Vip(mm).vipDevices)
    if (d.vendorId == MMVIP_MAKER_VENDOR && d.deviceId == MMVIP_MAKER_DECODER) *needed = 1;
  return 0;
}

void vMMVipSetupAudioCopy(MM_CONTEXT* mm) {
  const MM_GRANTS& g = mm->lib.grants;
  const bool on = g.audioCopy && mm->lib.options.agpCopyForSpdif;
  if (StatusValuesOn(mm)) {
    // The value is first written as 0 and then, if the copy is really used, as the option's value.
    // An option set without granted memory therefore shows as 0.
    WriteDword(mm, "MMLIB", "ROUsingAGPMemcpyForSPDIF", 0);
    if (on) WriteDword(mm, "MMLIB", "ROUsingAGPMemcpyForSPDIF", mm->lib.options.agpCopyForSpdif);
  }
  if (!on) return;
  for (ULONG d = 0; d < MM_VIP_DEVICES; ++d)
    for (ULONG j = 0; j < MM_VIP_FIFO_SLOTS; ++j) {
      // The granted memory is cut into equal pieces, device by device: the first slot of device 1
      // follows the last slot of device 0.
      const ULONG offset = d * MM_VIP_FIFO_SLOTS * MMVIP_COPY_BUFFER_BYTES + j * MMVIP_COPY_BUFFER_BYTES;
      // A slot whose piece would reach past the granted length gets no buffer, and its writes then
      // use the client's MDL.
      if (offset + MMVIP_COPY_BUFFER_BYTES <= g.audioCopyLength)
        Vip(mm).vipDevices[d].slots[j].copyBuffer = static_cast<UCHAR*>(g.audioCopy) + offset;
    }
}

// ---- MM_VIP_INTERFACE2 ----

ULONG ulMMVipFindDevice(MM_CONTEXT* mm, MM_VIP_FIND* f) {
  if (!mm || !f) return MM_STATUS_INVALID_REQUEST;
  f->status = 3;
  if (!bMMVipAvailable(mm)) {
    f->status = 1;
    return MM_STATUS_INVALID_REQUEST;
  }
  MM_VIP_STATE& v = Vip(mm);
  auto known = [&](ULONG ids) {
    for (const MM_VIP_DEVICE& d : v.vipDevices)
      if (d.deviceId && IdsOf(d) == ids) return &d;
    return static_cast<const MM_VIP_DEVICE*>(nullptr);
  };
  switch (f->function) {
    case 0: {
      f->status = 1;
      const MM_VIP_DEVICE* d = known(f->ids);
      if (!d) return MMVIP_RESULT_NO_DEVICE;
      f->secondIdHigh = d->id2High;
      f->reserved36 = 0;
      f->status = 0;
      return 0;
    }
    case 1: {
      f->status = 1;
      if (!known(f->ids)) return MMVIP_RESULT_NO_DEVICE;
      HandleTables tables(v);
      for (ULONG& c : v.vipClients)
        if (!c) {
          // The new handle is stored in the table while the lock is still held, so the next open
          // sees it as taken.
          f->handle = NextVipHandle(v);
          f->reserved12 = 0;
          f->status = 0;
          c = f->handle;
          return 0;
        }
      f->status = 2;
      return MMVIP_RESULT_BUSY;
    }
    case 2: {
      f->status = 1;
      if (!known(f->ids)) return MMVIP_RESULT_NO_DEVICE;
      HandleTables tables(v);
      for (ULONG& c : v.vipClients)
        if (f->handle && c == f->handle) {
          // A client leaving while it holds the device gives it up as its own release would (an owner
          // as type 4, a borrower as type 8): no handle could ever release it afterwards.
          if (v.vipOwnerLock && v.vipOwner == f->handle && (v.vipOwnerState == 1 || v.vipOwnerState == 2)) {
            if (v.vipOwnerState == 1) v.vipOwnerState = 3;
            VideoPortInterlockedExchange(reinterpret_cast<PLONG>(&v.vipOwnerLock), 0);
          }
          c = 0;
          f->status = 0;
          return 0;
        }
      return MMVIP_RESULT_NO_DEVICE;
    }
    default: return MM_STATUS_INVALID_REQUEST;
  }
}

ULONG ulMMVipTransfer(MM_CONTEXT* mm, MM_VIP_OWNERSHIP* o) {
  if (!mm || !o) return MM_STATUS_INVALID_REQUEST;
  o->status = 3;
  if (!bMMVipAvailable(mm)) {
    o->status = 1;
    return MM_STATUS_INVALID_REQUEST;
  }
  MM_VIP_STATE& v = Vip(mm);
  // Free client places hold 0, so a handle of 0 would pass the client test below if it were not
  // refused here.
  if (o->handle == 0) return MM_STATUS_INVALID_REQUEST;
  bool client = false;
  for (ULONG c : v.vipClients) client |= c == o->handle;
  if (!client) {
    o->status = 1;
    return MM_STATUS_INVALID_REQUEST;
  }
  // This is the state before the request acts, so a caller that changes it has to work out the new
  // one from the type it asked for.
  o->ownerState = v.vipOwnerState;
  // The exchange sets the lock and returns its old value in one step, so of two callers at the
  // same moment only one sees it free.
  auto take = [&] { return VideoPortInterlockedExchange(reinterpret_cast<PLONG>(&v.vipOwnerLock), 1) != 1; };
  auto drop = [&] { VideoPortInterlockedExchange(reinterpret_cast<PLONG>(&v.vipOwnerLock), 0); };
  switch (o->type) {
    case 3:
      if (!take()) {
        o->status = 5;
      } else if (v.vipOwnerState == 0 || v.vipOwnerState == 3) {
        v.vipOwner = o->handle;
        v.vipOwnerState = 1;
        o->status = 0;
      } else {
        drop();
        o->status = 5;
      }
      return 0;
    case 4:
    case 5:
      if (v.vipOwnerLock && v.vipOwnerState == 1 && v.vipOwner == o->handle) {
        // The state is changed before the lock is dropped, so whoever takes the lock next already
        // sees the new state. Type 5 leaves the device to borrowers, type 4 gives it up
        // altogether.
        v.vipOwnerState = o->type == 4 ? 3 : 2;
        drop();
        o->status = 0;
      }
      return 0;
    case 6:
      if (!v.vipOwnerLock) {
        v.vipOwnerState = 0;
        o->status = 0;
      }
      return 0;
    case 7:
      if (!take()) {
        o->status = 5;
      } else if (v.vipOwnerState == 2) {
        v.vipOwner = o->handle;
        o->status = 0;
      } else {
        drop();
        o->status = 5;
      }
      return 0;
    case 8:
      // Only the client that holds the loan can return it. Otherwise the status keeps the 3 set at
      // the start, although the result is 0; callers must look at both.
      if (v.vipOwnerLock && v.vipOwnerState == 2 && v.vipOwner == o->handle) {
        drop();
        o->status = 0;
      }
      return 0;
    case 9:
      o->lockOut = v.vipOwnerLock;
      o->status = 0;
      return 0;
    case 10: return ulMMVipGetSharedBuffer(mm, o);
    case 11: return ulMMVipSetSharedBuffer(mm, o);
    case 12:
      o->sharedBuffer = v.vipSharedBuffer;
      o->sharedLength = v.vipSharedLength;
      o->status = 0;
      return 0;
    default: return MM_STATUS_INVALID_REQUEST;
  }
}

}  // namespace mmlib
