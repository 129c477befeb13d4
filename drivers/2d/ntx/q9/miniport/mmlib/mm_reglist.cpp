// Register-update lists: a client hands the library lists of register writes that must land in step
// with the video fields. Field mode applies one queued list per field interrupt (optionally only on
// fields of one parity) and flips a double-buffered address register; counter mode applies lists on a
// display controller's interrupt once a condition register has reached a value, with a deferred tail.
// The state lives in each adapter's context rather than once for the library: with one state, a start on
// one adapter would reset the ring another adapter's client still feeds, and a list queued through one
// adapter would be written through the registers of whichever adapter's field interrupt came next.
#include <cstring>

#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/mm_vip.h"

namespace mmlib {

namespace {

constexpr ULONG kRefused = MMREQ_REFUSED;
constexpr ULONG kOutputWord = 0x80000000;
constexpr ULONG kBadParameters = 0x01, kRingFull = 0x10, kClientRefused = 0x20, kBadRange = 0x40;
constexpr ULONG kStatusRefused = 0x8FFFFFFF;
constexpr ULONG kParameterBytes = 64;
constexpr ULONG kEntryBytes = sizeof(MM_REGLIST_ENTRY);
constexpr ULONG kRegisterWindowDwords = 0x4000;  // the 64 KB register aperture

// Parameter-block selectors (dword 0) and the field-mode flag word.
constexpr ULONG kCounterModeBit = 0x1;
constexpr ULONG kSetMode = 0x10000, kSetOffset = 0x20000, kSetSpare = 0x40000, kSetFlip = 0x80000,
                kSetWrite = 0x100000, kClearCounters = 0x200000, kKindGiven = 0x400000, kSetRingEnd = 0x800000,
                kSetParityWait = 0x1000000, kClearParityWait = 0x2000000, kSetParity = 0x4000000,
                kSetRingStart = 0x8000000;
constexpr ULONG kFlagFlip = 0x80000, kFlagWrite = 0x100000, kFlagParityWait = 0x1000000;
// Counter-mode configuration (dword 0): bits 2, 4, 8 and 16 by number, as "bit N" names bits everywhere
// in these lists' description (the lock's grant is "bit 3 (0x8)", an entry's alternate flip "bit 2").
constexpr ULONG kConfigureReset = 1u << 2, kConfigureController1 = 1u << 4, kConfigureController2 = 1u << 8,
                kConfigureWaitLimit = 1u << 16;

// Registers (dword indexes).
constexpr ULONG kRegLock = 260, kLockRequest = 0x1, kLockGranted = 0x8;
constexpr ULONG kRegFieldReport = 124, kRegFlipEven = 272, kRegFlipOdd = 275, kRegFlipControl = 284;
constexpr ULONG kRegUpdateSnapshot = 286, kRegFieldParity = 524;
constexpr ULONG kVipFieldParity = 164, kVipDecoderProbe = 12;
constexpr ULONG kTailMarker = 0xFEEDBEEF;
constexpr ULONG kDefaultWaitLimit = 300, kMinimumWaitLimit = 50;
constexpr ULONG kController1Source = 0x8000000, kController2Source = 0x20001000;
constexpr ULONG kFieldSources[] = {0x20001000, 0x20004000, 0x20000800};

MM_REGLIST_STATE& RegListState(MM_CONTEXT* mm) { return mm->lib.regList; }

// The register lock around every list write and flip. The writes go ahead also when the grant never comes.
void Lock(MM_CONTEXT* mm) {
  SetReg(mm, kRegLock, Reg(mm, kRegLock) | kLockRequest);
  for (ULONG round = 0; round < 100; ++round)
    if (Reg(mm, kRegLock) & kLockGranted) break;
}
void Unlock(MM_CONTEXT* mm) { SetReg(mm, kRegLock, Reg(mm, kRegLock) & ~kLockRequest); }

void WritePairs(MM_CONTEXT* mm, const MM_REGLIST_ENTRY& e, ULONG first, ULONG end) {
  for (ULONG i = first; i < end; ++i) SetReg(mm, e.pairs[i][0], e.pairs[i][1]);
}

// A tail starts at the pair after the count when that pair is the marker: (delay << 16) | further pairs.
bool HasTail(const MM_REGLIST_ENTRY& e) { return e.count < MM_REGLIST_PAIRS && e.pairs[e.count][0] == kTailMarker; }
ULONG TailPairs(const MM_REGLIST_ENTRY& e) { return e.pairs[e.count][1] & 0xFFFF; }
ULONG TailDelay(const MM_REGLIST_ENTRY& e) { return e.pairs[e.count][1] >> 16; }

bool InWindow(ULONG index) { return index < kRegisterWindowDwords; }

// An entry may only name registers of the window, at most 16 pairs, and a tail that fits the entry. A
// counter-mode condition reads its first pair's register even when the count leaves that pair out.
bool EntryIsSound(const MM_REGLIST_ENTRY& e, bool counterMode) {
  if (e.count > MM_REGLIST_PAIRS) return false;
  for (ULONG i = 0; i < e.count; ++i)
    if (!InWindow(e.pairs[i][0])) return false;
  if (counterMode && (e.tag & 0xF) && !InWindow(e.pairs[0][0])) return false;
  if (counterMode && HasTail(e)) {
    const ULONG n = TailPairs(e);
    if (n > MM_REGLIST_PAIRS - e.count - 1) return false;
    for (ULONG i = e.count + 1; i < e.count + 1 + n; ++i)
      if (!InWindow(e.pairs[i][0])) return false;
  }
  return true;
}

void ClearRing(MM_REGLIST_STATE& s) {
  std::memset(s.ring, 0, sizeof s.ring);
  s.readPosition = s.writePosition = s.queued = 0;
  s.freeCount = s.length;
}

bool QueueRegList(MM_REGLIST_STATE& s, const MM_REGLIST_ENTRY& e) {
  if (s.length == 0 || s.freeCount == 0 || s.queued >= s.length) return false;
  s.ring[s.writePosition] = e;
  s.writePosition = (s.writePosition + 1) % s.length;
  s.queued++;
  s.freeCount--;
  return true;
}

void Dequeue(MM_REGLIST_STATE& s) {
  s.readPosition = (s.readPosition + 1) % s.length;
  s.queued--;
  s.freeCount++;
}

// ---- field mode ----

void ApplyParameters(MM_CONTEXT* mm, const ULONG* p) {
  MM_REGLIST_STATE& s = RegListState(mm);
  const ULONG select = p[0];
  if (select & kSetMode) s.modeWord = p[2];
  if (select & kSetOffset) s.addressOffset = p[3];
  if (select & kSetSpare) s.spare = p[1];
  if (select & kSetFlip) s.flags |= kFlagFlip;
  if (select & kSetWrite) s.flags |= kFlagWrite;
  if (select & kSetParityWait) s.flags |= kFlagParityWait;
  if (select & kClearParityWait) s.flags &= ~kFlagParityWait;
  if (select & kClearCounters) {
    s.appliedCount = s.fieldCounter = 0;
    SetReg(mm, kRegFieldReport, 0);
  }
  if (select & kSetRingEnd) s.ringEnd = p[5];
  if (select & kSetParity) s.wantedParity = p[6];
  if (select & kSetRingStart) s.ringStart = p[7];
}

ULONG VipDeviceOfHandle(MM_CONTEXT* mm, ULONG handle) {
  for (const MM_VIP_HANDLE& h : mm->lib.vip.vipHandles)
    if (h.handle && h.handle == handle) return h.device;
  return MM_VIP_DEVICES;
}

ULONG CurrentParity(MM_CONTEXT* mm) {
  if (mm->familyCode == 8) {
    const ULONG device = VipDeviceOfHandle(mm, RegListState(mm).vipHandle);
    ULONG value = 0;
    if (device < MM_VIP_DEVICES && ulMMVipRead(mm, device, FALSE, kVipFieldParity, 4, &value) == 1) return value & 1;
    return 0;
  }
  if (mm->familyCode == 44) return Reg(mm, kRegFieldParity) & 1;
  return 0;
}

void Flip(MM_CONTEXT* mm, const MM_REGLIST_ENTRY& e) {
  MM_REGLIST_STATE& s = RegListState(mm);
  const bool alternate = (s.modeWord & 0x200000) && !(s.modeWord & 0x100000) && (e.tag & 0x4);
  const ULONG modeFlags = alternate ? 0x40000 : 0;
  Lock(mm);
  SetReg(mm, s.toggle ? kRegFlipOdd : kRegFlipEven, e.pairs[0][1] + s.addressOffset);
  const ULONG control = Reg(mm, kRegFlipControl);
  SetReg(mm, kRegFlipControl, ((control & ~0xC0007u) | (s.toggle ? 3 : modeFlags)) ^ 0x40);
  Unlock(mm);
  s.toggle ^= 1;
}

void ApplyFieldEntry(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  const MM_REGLIST_ENTRY& e = s.ring[s.readPosition];
  s.beforeLast = s.last;
  s.last = e;
  if (s.flags & kFlagWrite) {
    Lock(mm);
    WritePairs(mm, e, 0, e.count);
    Unlock(mm);
  }
  if (s.flags & kFlagFlip) Flip(mm, e);
  Dequeue(s);
  s.appliedCount++;
  s.anyApplied = 1;
}

// The field interrupt.
void FieldApply(PVOID context, MM_CALLBACK_RECORD*) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  MM_REGLIST_STATE& s = RegListState(mm);
  if (s.counterMode || s.length == 0) return;
  if (s.queued == 0) {
    // Nothing happens, but the fields that pass uncounted leave the tracked parity unknown: the next
    // list waits for the hardware's parity again rather than land on a field of the other one.
    s.synchronized = 0;
    return;
  }
  if (s.flags & kFlagParityWait) {
    if (!s.synchronized) {
      const ULONG parity = CurrentParity(mm);
      if (parity == s.wantedParity) {
        s.synchronized = 1;
        s.expectedParity = parity;
      }
    }
    if (s.synchronized && s.expectedParity == s.wantedParity) ApplyFieldEntry(mm);
  } else {
    ApplyFieldEntry(mm);
  }
  if (s.anyApplied) {
    s.expectedParity ^= 1;
    s.fieldCounter++;
    SetReg(mm, kRegFieldReport, (s.appliedCount << 16) | (s.fieldCounter & 0xFFFF));
  }
}

BOOLEAN SyncFieldApply(PVOID context) {
  FieldApply(context, nullptr);
  return TRUE;
}

// The field client registered for DPC time: the apply runs synchronized with the interrupt, as the
// queueing and the status do, so that neither sees the ring half changed.
void FieldApplyAtDpc(PVOID context, MM_CALLBACK_RECORD*) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  Synchronized(mm, SyncFieldApply, mm);
}

void ResetField(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  std::memset(&s.last, 0, sizeof s.last);
  std::memset(&s.beforeLast, 0, sizeof s.beforeLast);
  s.flags = 0;
  s.synchronized = s.expectedParity = s.toggle = 0;
  s.appliedCount = s.fieldCounter = s.anyApplied = 0;
  s.length = 0;
  ClearRing(s);
  SetReg(mm, kRegFieldReport, 0);
}

bool SourceAvailable(MM_CONTEXT* mm, ULONG source) {
  MM_INTERRUPT_REQUEST q{};
  q.size = MM_INTERRUPT_REQUEST_SIZE;
  q.flags = 0x40;
  q.request = MMINT_QUERY_SOURCES + (source >> 29);
  if (ulMMInterruptControl(mm, &q) != 0 || q.result != MMINT_RESULT_DONE) return false;
  return (q.sourceId & source) == source;
}

// Both callbacks are given: the interrupt-time one and the DPC-time one (the same apply, entered through
// the interrupt synchronization where it is not already inside it).
bool RegisterClient(MM_CONTEXT* mm, ULONG source, ULONG kind, PFN_MM_INTERRUPT_CALLBACK callback,
                    PFN_MM_INTERRUPT_CALLBACK dpcCallback, ULONG* handle) {
  MM_INTERRUPT_REQUEST r{};
  r.size = MM_INTERRUPT_REQUEST_SIZE;
  r.flags = 0x40;
  r.request = MMINT_REGISTER;
  r.sourceId = source;
  r.mode = MM_NODE_MODE_EVERY_TIME;
  r.priority = 3;
  r.kind = kind;
  r.interruptCallback = callback;
  r.dpcCallback = dpcCallback;
  r.context = mm;
  if (ulMMInterruptControl(mm, &r) != 0 || r.result != MMINT_RESULT_DONE) return false;
  *handle = r.handle;
  return true;
}

bool UnregisterClient(MM_CONTEXT* mm, ULONG source, ULONG handle) {
  MM_INTERRUPT_REQUEST r{};
  r.size = MM_INTERRUPT_REQUEST_SIZE;
  r.flags = 0x40;
  r.request = MMINT_UNREGISTER;
  r.sourceId = source;
  r.handle = handle;
  return ulMMInterruptControl(mm, &r) == 0 && r.result == MMINT_RESULT_DONE;
}

// On the VIP family the field parity comes from the video decoder: find it, open it and see that it answers.
bool OpenDecoder(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  for (ULONG device = 0; device < MM_VIP_DEVICES; ++device) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_QUERY;
    q.device = device;
    if (ulMMVipQueryDevice(mm, &q) != 0 || (q.ids & 0xFFFF) != MMVIP_MAKER_DECODER) continue;
    q.function = MMVIP_OPEN;
    q.handle = 0;
    if (ulMMVipQueryDevice(mm, &q) != 0) return false;
    s.vipHandle = q.handle;
    s.vipDevice = q.ids;
    // Through the VIP service's request, as its clients read, so that no other client's access comes
    // between the cycles of this one.
    for (ULONG tries = 0; tries < 30; ++tries) {
      MM_VIP_REQUEST read{};
      read.type = MMVIP_READ;
      read.handle = s.vipHandle;
      read.flags = MMVIP_FLAG_REGISTER | 4;
      read.address = kVipDecoderProbe;
      if (ulMMVipRequest(mm, &read) == 0) return true;
    }
    return false;
  }
  return false;
}

void CloseDecoder(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  if (!s.vipHandle) return;
  MM_VIP_QUERY q{};
  q.function = MMVIP_CLOSE;
  q.handle = s.vipHandle;
  q.ids = s.vipDevice;
  ulMMVipQueryDevice(mm, &q);
  s.vipHandle = 0;
}

// ---- counter mode ----

void ResetCounter(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  ClearRing(s);
  std::memset(s.lastTags, 0, sizeof s.lastTags);
  std::memset(&s.tail, 0, sizeof s.tail);
  s.appliedCount = s.anyApplied = 0;
  s.applyPending = 0;
  s.snapshot = 0xDEADBEEF;
  s.waitCount = 0;
  s.tailArmed = s.tailFields = 0;
  s.resets++;
}

// The last apply is still waiting for the chip while register 286 keeps its value.
bool Pending(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  if (s.applyPending && Reg(mm, kRegUpdateSnapshot) == s.snapshot) return true;
  s.applyPending = 0;
  return false;
}

// The history moves on when a list is applied, so that it holds the last three applied tags the status
// reports (shifted on every interrupt, a field that applied nothing would repeat the newest tag there).
void RecordTag(MM_REGLIST_STATE& s, ULONG tag) {
  s.lastTags[2] = s.lastTags[1];
  s.lastTags[1] = s.lastTags[0];
  s.lastTags[0] = tag;
  s.appliedCount++;
  s.anyApplied = 1;
}

// Writes the entry unless its condition register is still below the target: true when the entry is done
// with (written, or dropped by a reset after waiting too long).
bool TryEntry(MM_CONTEXT* mm, const MM_REGLIST_ENTRY& e, bool* reset) {
  MM_REGLIST_STATE& s = RegListState(mm);
  ULONG first = 0;
  if (e.tag & 0xF) {
    const ULONG value = Reg(mm, e.pairs[0][0]), target = e.pairs[0][1];
    if (value < target && target - value < 0x80000000) {
      if (++s.waitCount > s.waitLimit) {
        ResetCounter(mm);
        *reset = true;
        return true;
      }
      return false;
    }
    first = 1;
  }
  s.waitCount = 0;
  Lock(mm);
  WritePairs(mm, e, first, e.count);
  s.snapshot = Reg(mm, kRegUpdateSnapshot);
  Unlock(mm);
  s.applyPending = 1;
  if (HasTail(e)) {
    s.tail = e;
    s.tailArmed = 1;
    s.tailFields = 0;
  }
  return true;
}

// Applies the oldest queued entry if it can go; true when it went.
bool ApplyOldest(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  const MM_REGLIST_ENTRY e = s.ring[s.readPosition];
  bool reset = false;
  if (!TryEntry(mm, e, &reset)) return false;
  if (reset) return true;
  Dequeue(s);
  RecordTag(s, e.tag);
  return true;
}

// A display controller's interrupt.
void CounterApply(PVOID context, MM_CALLBACK_RECORD* record) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  MM_REGLIST_STATE& s = RegListState(mm);
  if (!s.counterMode || !record) return;
  const ULONG controller = record->ulSourceId == kController1Source ? 1 : 2;
  if (controller != s.applyOn) return;
  if (Pending(mm)) return;
  if (s.queued > MM_REGLIST_RING) {
    ResetCounter(mm);
    return;
  }
  if (s.queued) {
    ApplyOldest(mm);
    return;
  }
  if (s.tailArmed && ++s.tailFields >= TailDelay(s.tail)) {
    Lock(mm);
    WritePairs(mm, s.tail, s.tail.count + 1, s.tail.count + 1 + TailPairs(s.tail));
    Unlock(mm);
    s.tailArmed = 0;
  }
}

ULONG StartCounter(MM_CONTEXT* mm, ULONG* word) {
  MM_REGLIST_STATE& s = RegListState(mm);
  s.counterMode = 1;
  s.length = 0;
  ResetCounter(mm);
  s.controllers = 0;
  if (SourceAvailable(mm, kController1Source) &&
      RegisterClient(mm, kController1Source, MMINT_KIND_INTERRUPT, CounterApply, CounterApply, &s.controllerHandle[0]))
    s.controllers |= 1;
  if (!SourceAvailable(mm, kController2Source) || !RegisterClient(mm, kController2Source, MMINT_KIND_INTERRUPT,
                                                                  CounterApply, CounterApply, &s.controllerHandle[1])) {
    *word |= kClientRefused;
    return kRefused;
  }
  s.controllers |= 2;
  s.waitLimit = kDefaultWaitLimit;
  s.length = MM_REGLIST_RING;
  s.freeCount = MM_REGLIST_RING;
  s.applyOn = (s.controllers & 1) ? 1 : 2;
  return 0;
}

// Gives back what the last start took: its field client and the decoder it opened, or its controller
// clients. Every start runs it first (a second start, or a switch from field mode to counter mode, would
// else hold a second decoder handle and a second client over the first), and so does the stop. False
// when an unregistration failed.
bool UndoStart(MM_CONTEXT* mm) {
  MM_REGLIST_STATE& s = RegListState(mm);
  bool ok = true;
  if (s.fieldRegistered) {
    ok = UnregisterClient(mm, s.fieldRegistered, s.fieldHandle) && ok;
    s.fieldRegistered = 0;
  }
  CloseDecoder(mm);
  if (s.controllers & 1) ok = UnregisterClient(mm, kController1Source, s.controllerHandle[0]) && ok;
  if (s.controllers & 2) ok = UnregisterClient(mm, kController2Source, s.controllerHandle[1]) && ok;
  s.controllers = 0;
  return ok;
}

// ---- the requests ----

struct Call {
  MM_CONTEXT* mm;
  const MM_REGLIST_ENTRY* entry;
  ULONG* out;
  ULONG outDwords;
  ULONG result;
  ULONG_PTR information;
  const ULONG* parameters;
};

BOOLEAN SyncFieldQueue(PVOID p) {
  auto* c = static_cast<Call*>(p);
  if (!QueueRegList(RegListState(c->mm), *c->entry)) {
    c->out[0] |= kRingFull;
    c->result = kRefused;
  }
  return TRUE;
}

BOOLEAN SyncCounterWrite(PVOID p) {
  auto* c = static_cast<Call*>(p);
  MM_CONTEXT* mm = c->mm;
  MM_REGLIST_STATE& s = RegListState(mm);
  bool queue = false;
  if (Pending(mm) || Reg(mm, kRegUpdateSnapshot) == s.snapshot) {
    queue = true;
  } else if (s.queued) {
    ApplyOldest(mm);
    queue = true;
  } else {
    bool reset = false;
    if (TryEntry(mm, *c->entry, &reset)) {
      if (!reset) RecordTag(s, c->entry->tag);
    } else {
      queue = true;
    }
  }
  if (queue && !QueueRegList(s, *c->entry)) {
    c->out[0] |= kRingFull;
    c->result = kRefused;
  }
  return TRUE;
}

BOOLEAN SyncStatus(PVOID p) {
  auto* c = static_cast<Call*>(p);
  MM_REGLIST_STATE& s = RegListState(c->mm);
  if (!s.anyApplied) {
    c->out[0] = 0;
    c->information = 1;
    return TRUE;
  }
  if (s.counterMode && s.queued > MM_REGLIST_RING) ResetCounter(c->mm);
  // The queued entries that fit the reply after its count and history (the request checked that those fit,
  // for the mode it saw; a start that changed the mode since leaves nothing to report).
  const ULONG history = s.counterMode ? 3 : 2;
  if (c->outDwords < 1 + history) {
    c->out[0] = 0;
    c->information = 1;
    return TRUE;
  }
  const ULONG room = c->outDwords - 1 - history;
  const ULONG n = s.queued < room ? s.queued : room;
  if (s.counterMode) {
    for (ULONG i = 0; i < 3; ++i) c->out[1 + i] = s.lastTags[i];
    for (ULONG i = 0; i < n; ++i) c->out[4 + i] = s.ring[(s.readPosition + i) % s.length].tag;
  } else {
    c->out[1] = s.beforeLast.pairs[0][1];
    c->out[2] = s.last.pairs[0][1];
    for (ULONG i = 0; i < n; ++i) c->out[3 + i] = s.ring[(s.readPosition + i) % s.length].pairs[0][1];
  }
  c->out[0] = n + history;
  c->information = (n + history + 1) * 4;
  return TRUE;
}

BOOLEAN SyncCounterConfigure(PVOID p) {
  auto* c = static_cast<Call*>(p);
  MM_REGLIST_STATE& s = RegListState(c->mm);
  const ULONG select = c->parameters[0];
  if (select & kConfigureReset) ResetCounter(c->mm);
  if ((select & kConfigureController1) && (s.controllers & 1)) s.applyOn = 1;
  if ((select & kConfigureController2) && (s.controllers & 2)) s.applyOn = 2;
  if ((select & kConfigureWaitLimit) && c->parameters[8] >= kMinimumWaitLimit) s.waitLimit = c->parameters[8];
  return TRUE;
}

BOOLEAN SyncFieldConfigure(PVOID p) {
  auto* c = static_cast<Call*>(p);
  ApplyParameters(c->mm, c->parameters);
  return TRUE;
}

// Reads an entry from a request's input: the count and its pairs must be there; the rest is zero.
bool ReadEntry(const MM_PRIVATE_REQUEST& r, ULONG required, bool counterMode, MM_REGLIST_ENTRY* e) {
  std::memset(e, 0, sizeof *e);
  if (r.ulInputSize < 8) return false;
  std::memcpy(e, r.pvInput, r.ulInputSize < kEntryBytes ? r.ulInputSize : kEntryBytes);
  if (e->count > MM_REGLIST_PAIRS || r.ulInputSize < 8 + 8 * e->count || r.ulInputSize < required) return false;
  // A tail must lie inside what the client gave.
  if (counterMode && HasTail(*e) && r.ulInputSize < 8 + 8 * (e->count + 1 + TailPairs(*e))) return false;
  return EntryIsSound(*e, counterMode);
}

ULONG StartRegList(MM_CONTEXT* mm, const MM_PRIVATE_REQUEST& r, ULONG* word, ULONG_PTR* information) {
  MM_REGLIST_STATE& s = RegListState(mm);
  *information = kParameterBytes;
  if (r.ulInputSize != kParameterBytes) {
    *word |= kBadParameters;
    return kRefused;
  }
  ULONG p[16];
  std::memcpy(p, r.pvInput, sizeof p);
  UndoStart(mm);
  if ((p[0] & kCounterModeBit) || s.counterMode) return StartCounter(mm, word);

  ResetField(mm);
  ApplyParameters(mm, p);
  if (s.ringStart + 16 >= s.ringEnd) {
    s.length = s.ringStart < s.ringEnd ? s.ringEnd - s.ringStart : 1;
  } else {
    *word |= kBadRange;
    return kRefused;
  }
  ClearRing(s);

  ULONG source = 0;
  for (ULONG candidate : kFieldSources)
    if (SourceAvailable(mm, candidate)) {
      source = candidate;
      break;
    }
  if (!source) return kRefused;
  const ULONG kind = (p[0] & kKindGiven) ? p[4] : MMINT_KIND_INTERRUPT;
  // A refused registration answers -1 with its error bit, as every request of these lists answers 0 or -1.
  if (!RegisterClient(mm, source, kind, FieldApply, FieldApplyAtDpc, &s.fieldHandle)) {
    *word |= kClientRefused;
    return kRefused;
  }
  s.fieldRegistered = source;

  if (mm->familyCode == 8) return OpenDecoder(mm) ? 0 : kRefused;
  if (mm->familyCode == 44) return 0;
  return kRefused;
}

}  // namespace

ULONG ulMMRegisterListRequest(MM_CONTEXT* mm, ULONG code, PVOID packet) {
  auto* p = static_cast<VIDEO_REQUEST_PACKET*>(packet);
  if (!mm || !p || !p->StatusBlock || !HasRegisters(mm)) return kRefused;
  MM_PRIVATE_REQUEST r;
  std::memcpy(&r, p->InputBuffer, sizeof r);
  if (!r.pvOutput || r.ulOutputSize < 4) return kRefused;
  if (r.ulInputSize && !r.pvInput) return kRefused;
  MM_REGLIST_STATE& s = RegListState(mm);
  ULONG_PTR& information = p->StatusBlock->Information;
  auto* out = static_cast<ULONG*>(r.pvOutput);
  ULONG word = kOutputWord;
  ULONG result = 0;
  switch (code) {
    case MMREQ_REGLIST_START: {
      result = StartRegList(mm, r, &word, &information);
      out[0] = word;
      return result;
    }
    case MMREQ_REGLIST_STOP: {
      out[0] = word;
      information = 4;
      if (s.counterMode) ResetCounter(mm);
      return UndoStart(mm) ? 0 : kRefused;
    }
    case MMREQ_REGLIST_WRITE:
    case MMREQ_REGLIST_WRITE_SYNC: {
      out[0] = word;
      information = 4;
      const bool sync = code == MMREQ_REGLIST_WRITE_SYNC;
      // The list is checked first: a malformed one is refused also where a sound one would change nothing
      // (field mode with neither the write nor the flip configured).
      MM_REGLIST_ENTRY e;
      if (!ReadEntry(r, sync ? kEntryBytes : 8, s.counterMode != 0, &e)) return kRefused;
      Call c{mm, &e, out, r.ulOutputSize / 4, 0, 0, nullptr};
      if (s.counterMode) {
        Synchronized(mm, SyncCounterWrite, &c);
        return c.result;
      }
      if (!(s.flags & (kFlagWrite | kFlagFlip))) return 0;
      if (!sync) {
        Lock(mm);
        WritePairs(mm, e, 0, e.count);
        Unlock(mm);
        return 0;
      }
      Synchronized(mm, SyncFieldQueue, &c);
      return c.result;
    }
    case MMREQ_REGLIST_STATUS: {
      // The reply is the count, the history (two buffer addresses, or three tags) and one dword per queued
      // entry. A client sizes it as one dword per ring entry and one more, which a full ring outgrows by
      // the history: the reply then lists the entries that fit (its count says how many), and an output
      // too small for the count and history alone is refused.
      const ULONG history = s.counterMode ? 3 : 2;
      const ULONG needed = (s.length + 1 > 1 + history ? s.length + 1 : 1 + history) * 4;
      ULONG first = 1;
      if (!s.counterMode && r.ulInputSize >= 4) std::memcpy(&first, r.pvInput, 4);
      if ((!s.counterMode && first != 0) || r.ulOutputSize < needed) {
        out[0] = kStatusRefused;
        return kRefused;
      }
      out[0] = word;
      information = 4;
      Call c{mm, nullptr, out, r.ulOutputSize / 4, 0, 0, nullptr};
      Synchronized(mm, SyncStatus, &c);
      information = c.information;
      return 0;
    }
    case MMREQ_REGLIST_CONFIGURE: {
      out[0] = word;
      information = 4;
      if (r.ulInputSize != kParameterBytes) {
        out[0] |= kBadParameters;
        return kRefused;
      }
      ULONG parameters[16];
      std::memcpy(parameters, r.pvInput, sizeof parameters);
      // Synchronized in either mode: the field apply reads the flags and counters this changes.
      Call c{mm, nullptr, out, 0, 0, 0, parameters};
      Synchronized(mm, s.counterMode ? SyncCounterConfigure : SyncFieldConfigure, &c);
      return 0;
    }
    default: return kRefused;
  }
}

}  // namespace mmlib
