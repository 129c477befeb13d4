// The bus-master transfer engines: requests (query, queue, cancel, status), the per-engine queues, the
// ten list slots with their physical and descriptor lists, the start of an engine, and its completion
// taken as an internal interrupt client at DPC time.
//
// Engine 0 moves frame-buffer data to system memory; engines 1-4 move data between system memory and
// the FIFO of their VIP channel. A transfer id is (sequence << 8) | (code << 4) | engine.
#include <algorithm>
#include <cstring>

#include "inc/mm_service_table.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/mm.h"
#include "win/video.h"

namespace mmlib {
namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kGuiSource = 0x20000200;
// Handle indexes: 0 source 8, 1 the time stamp, 2-5 the channels.
constexpr ULONG kHandleSources[6] = {0x8, kGuiSource, 0x20000001, 0x20000002, 0x20000004, 0x20000008};
constexpr ULONG kIdleDelayReads = 1000;
constexpr ULONG kDelayRegister = 960;
constexpr ULONG kUnstarted = MMXFER_STATE_UNSTARTED;

MM_TRANSFER_BLOCK& Block(MM_CONTEXT* mm) { return mm->lib.transfers; }

ULONG EngineOf(ULONG id) { return id & 0xF; }
ULONG CodeOf(ULONG id) { return (id >> 4) & 0xF; }
ULONG SequenceOf(ULONG id) { return id >> 8; }

// Kind -> {engine, code}; false for anything that is not exactly one kind of the table.
bool KindRow(ULONG kind, ULONG* engine, ULONG* code) {
  if (kind == MMXFER_KIND_TO_FB_B || kind == MMXFER_KIND_FB_TO_SYSTEM) {
    *engine = 0;
    *code = kind == MMXFER_KIND_TO_FB_B ? 0 : 1;
    return true;
  }
  for (ULONG c = 0; c < 4; ++c) {
    if (kind == (MMXFER_KIND_FIFO_READ0 << c)) {
      *engine = c + 1;
      *code = 8 + c;
      return true;
    }
    if (kind == (MMXFER_KIND_FIFO_WRITE0 << c)) {
      *engine = c + 1;
      *code = 12 + c;
      return true;
    }
  }
  return false;
}

ULONG HandleIndexOfEngine(MM_CONTEXT* mm, ULONG engine) {
  if (engine == 0) return mm->lib.options.guiForVidDma ? 1 : 0;
  return engine + 1;
}

// The chip address of a frame-buffer operand: an offset below MM_XFER_OFFSET_LIMIT, else a linear address.
// The frame buffer's place in the chip's address space as register 82 decodes it now (the miniport may
// move it after the library started).
ULONG FrameBufferChipBase(MM_CONTEXT* mm) {
  return HasRegisters(mm) ? (Reg(mm, 82) & 0xFFFF) << 16 : mm->cardFrameBufferBase;
}

ULONGLONG FrameBufferChipAddress(MM_CONTEXT* mm, ULONG_PTR value) {
  if (value < MM_XFER_OFFSET_LIMIT) return static_cast<ULONGLONG>(FrameBufferChipBase(mm)) + value;
  return ullMMGetBusAddress(mm, reinterpret_cast<PVOID>(value));
}

// One piece of a physical list, with where it lies in system memory (for the CPU copy).
struct Piece {
  ULONG bus;
  ULONG count;
  UCHAR* linear;
};

struct Geometry {
  ULONG code;
  ULONG mode;
  ULONG lineLength;  // L
  ULONG sysPitch;    // P
  bool sysPitched;
  bool fbPitched;
  ULONG fbPitch;  // Q
  bool lineMode;
};

// Line-mode parameters as the request gives them; false for a line longer than the pitch or a page, or
// a byte count below one line.
bool MakeGeometry(MM_CONTEXT* mm, ULONG code, ULONG mode, ULONG lineLength, ULONG firstPitch, ULONG secondPitch,
                  ULONG byteCount, Geometry* g) {
  *g = Geometry{};
  g->code = code;
  g->mode = mode;
  g->lineMode = (mode & (MMXFER_MODE_FIRST_PITCHED | MMXFER_MODE_SECOND_PITCHED)) != 0;
  if (!g->lineMode) {
    g->lineLength = kPage;
    return true;
  }
  const bool family50 = IsFamily50(mm);
  // The system side: family 50 and code 1 take the second pitch, every other code the first.
  const bool sysSecond = family50 || code == 1;
  g->lineLength = lineLength;
  g->sysPitch = sysSecond ? secondPitch : firstPitch;
  g->sysPitched = (mode & (sysSecond ? MMXFER_MODE_SECOND_PITCHED : MMXFER_MODE_FIRST_PITCHED)) != 0;
  if (code <= 1) {
    const bool fbFirst = family50 || code == 1;
    g->fbPitch = fbFirst ? firstPitch : secondPitch;
    g->fbPitched = (mode & (fbFirst ? MMXFER_MODE_FIRST_PITCHED : MMXFER_MODE_SECOND_PITCHED)) != 0;
  }
  if (lineLength == 0 || lineLength > kPage || g->sysPitch < lineLength) return false;
  return byteCount >= lineLength;
}

ULONGLONG BusOf(MM_CONTEXT* mm, UCHAR* linear, UCHAR* mappedBase, ULONG gartBase) {
  if (gartBase) return static_cast<ULONGLONG>(gartBase) + static_cast<ULONG>(linear - mappedBase);
  return ullMMGetBusAddress(mm, linear);
}

// The physical list of a transfer: pieces of at most a page (or a line) each. False when the list needs
// more than MM_XFER_MAX_PIECES pieces or a position has no bus address; a position above 4 GB ends the
// list there.
bool Walk(MM_CONTEXT* mm, const Geometry& g, UCHAR* system, ULONG byteCount, ULONG gartBase, Piece* out,
          ULONG* count) {
  ULONG n = 0;
  auto add = [&](ULONGLONG bus, ULONG bytes, UCHAR* at) {
    if (n >= MM_XFER_MAX_PIECES) return false;
    out[n++] = Piece{static_cast<ULONG>(bus), bytes, at};
    return true;
  };
  auto busOf = [&](UCHAR* at, ULONGLONG* bus) {
    *bus = BusOf(mm, at, system, gartBase);
    return *bus != 0;
  };
  const bool family50 = IsFamily50(mm);
  // A split piece of exactly 32 bytes goes as four 8-byte pieces on the oldest families.
  auto addSplit = [&](ULONGLONG bus, ULONG bytes, UCHAR* at) {
    if (bytes == 32 && !family50 && mm->familyCode <= 7) {
      for (ULONG k = 0; k < 4; ++k)
        if (!add(bus + 8 * k, 8, at + 8 * k)) return false;
      return true;
    }
    return add(bus, bytes, at);
  };
  ULONGLONG a = 0;
  if (!(g.mode & MMXFER_MODE_PIECES) && !g.sysPitched) {
    if (!busOf(system, &a)) return false;
    if (a >> 32) return false;
    // One piece only where the pages really follow each other on the bus; else page by page.
    bool contiguous = true;
    for (ULONG off = kPage - static_cast<ULONG>(a & (kPage - 1)); contiguous && off < byteCount; off += kPage) {
      ULONGLONG b = 0;
      contiguous = busOf(system + off, &b) && b == a + off;
    }
    if (contiguous) {
      bool ok = add(a, byteCount, system);
      *count = n;
      return ok;
    }
  }
  const ULONG L = g.lineLength;
  UCHAR* pos = system;
  ULONG left = byteCount;
  while (left > 0) {
    if (!busOf(pos, &a)) return false;
    if (a >> 32) break;  // beyond the engines' reach: the list ends here
    const ULONG d = std::min<ULONG>(L, kPage - static_cast<ULONG>(a & (kPage - 1)));
    if (d >= left) {
      if (!add(a, left, pos)) return false;
      break;
    }
    // A line that crosses a page goes as two pieces; with a pitched system side it always does, so
    // that no part of a line is skipped by the pitch.
    if (g.lineMode && d < L && ((g.mode & MMXFER_MODE_FIRST_PITCHED) || g.sysPitched)) {
      ULONGLONG b = 0;
      if (!busOf(pos + d, &b)) return false;
      const ULONG rest = std::min(L - d, left - d);  // the last line may be short: cut it
      if (!addSplit(a, d, pos) || !addSplit(b, rest, pos + d)) return false;
      left -= d + rest;
      pos += g.sysPitched ? g.sysPitch : L;
      continue;
    }
    if (!add(a, d, pos)) return false;
    left -= d;
    pos += g.sysPitched && d == L ? g.sysPitch : d;
  }
  *count = n;
  return true;
}

// Frame-buffer chip address of each piece (codes 0 and 1).
void FrameBufferAddresses(const Geometry& g, ULONGLONG start, const Piece* pieces, ULONG count, ULONGLONG* out) {
  ULONGLONG at = start;
  ULONG t = 0;
  for (ULONG i = 0; i < count; ++i) {
    out[i] = at;
    const ULONG c = pieces[i].count;
    if (g.fbPitched && c == g.lineLength) {
      at += g.fbPitch;
      t = 0;
    } else if (g.fbPitched && t + c == g.lineLength) {
      at += g.fbPitch - t;
      t = 0;
    } else {
      at += c;
      if (g.fbPitched) t += c;
    }
  }
}

struct PendingCall {
  PFN_MM_TRANSFER_ROUTINE routine;
  PVOID context;
  ULONG id;
};
struct Calls {
  PendingCall calls[MM_XFER_LIST_SLOTS * 2 + MM_XFER_ENGINES * 2];
  ULONG count = 0;
  // Transfers that could not start and whose requesters are told: their slots go once they were told.
  ULONG unstarted[MM_XFER_LIST_SLOTS] = {};
  ULONG unstartedCount = 0;
  // Whether the requesters of transfers that cannot start are told through their completion routines
  // now: only where no requester's call is under way (the completion DPC, the engines' DPC, a kick the
  // requester asks for once it holds no lock). A queue request's kick runs inside its requester's call,
  // which may hold that requester's locks: another requester's transfer it could not start is told by
  // the engines' DPC (`deferred`); the request's own transfer (`quietId`) is answered by the request.
  bool tellUnstarted = false;
  ULONG quietId = 0;
  bool deferred = false;
  void Add(PFN_MM_TRANSFER_ROUTINE r, PVOID c, ULONG id) {
    if (r && count < sizeof calls / sizeof calls[0]) calls[count++] = {r, c, id};
  }
  // Routines run outside the engine locks: a completion may queue the next transfer.
  void Run() {
    for (ULONG i = 0; i < count; ++i) {
      ULONG id = calls[i].id;
      calls[i].routine(calls[i].context, &id);
    }
    count = 0;
  }
};

bool WaitEqualRegisters(MM_CONTEXT* mm, ULONG a, ULONG b) {
  constexpr ULONG kPollUs = 10, kLimitUs = 100000;
  for (ULONG waited = 0;; waited += kPollUs) {
    if (Reg(mm, a) == Reg(mm, b)) return true;
    if (waited >= kLimitUs) return false;
    VideoPortStallExecution(kPollUs);
  }
}

// Builds the lists of an entry into its slot and starts the engine. False when nothing was started.
bool BuildAndStart(MM_CONTEXT* mm, MM_TRANSFER_ENGINE& e, MM_TRANSFER_ENTRY& q, MM_TRANSFER_LIST_SLOT& slot,
                   Calls& calls) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  const ULONG code = CodeOf(q.id), engine = EngineOf(q.id);
  Geometry g;
  if (!MakeGeometry(mm, code, q.flags, q.lineLength, q.pitch, q.secondPitch, q.byteCount, &g)) return false;
  auto* system = reinterpret_cast<UCHAR*>(q.systemAddress ? q.systemAddress : reinterpret_cast<ULONG_PTR>(MdlSystemAddress(q.mdl)));
  if (!system || !slot.descriptors || !slot.physicalList) return false;
  // Transfers through the PCI-GART: system memory is entered there for the time of the transfer.
  ULONG gart = 0;
  if (mm->familyClass == 2 && mm->gartTransfers && !bMMIsInFrameBuffer(mm, system)) {
    MP_MM_GART_REQUEST r{};
    r.ulSize = MP_MM_GART_REQUEST_SIZE;
    r.ulFlags = MPMMGART_WINDOW;
    r.pvKernelAddress = system;
    r.ulLength = q.byteCount;
    if (ulMPMmMapGartRange(mm->extension, &r) != 0 || r.ulChipAddress == 0) return false;
    gart = r.ulChipAddress;
    slot.gartAddress = gart;
    slot.gartLength = q.byteCount;
    slot.gartKernel = system;
  }
  static thread_local Piece pieces[MM_XFER_MAX_PIECES];
  ULONG count = 0;
  if (!Walk(mm, g, system, q.byteCount, gart, pieces, &count) || count == 0) return false;
  // Physical list: {bus, count} pairs, a zero count ends a list that is not full.
  auto* phys = static_cast<ULONG*>(slot.physicalList);
  for (ULONG i = 0; i < count; ++i) {
    phys[2 * i] = pieces[i].bus;
    phys[2 * i + 1] = pieces[i].count;
  }
  if (count < MM_XFER_MAX_PIECES) phys[2 * count] = phys[2 * count + 1] = 0;
  // Descriptors.
  static thread_local ULONGLONG fb[MM_XFER_MAX_PIECES];
  if (code <= 1) FrameBufferAddresses(g, FrameBufferChipAddress(mm, q.engineAddress), pieces, count, fb);
  const ULONG dir = code >= 12 ? MM_XFER_DIR_FIFO_WRITE : code >= 8 ? MM_XFER_DIR_FIFO_READ : 0;
  auto* d = static_cast<ULONG*>(slot.descriptors);
  for (ULONG i = 0; i < count; ++i) {
    d[4 * i] = code <= 1 ? static_cast<ULONG>(fb[i]) : pieces[i].bus;
    d[4 * i + 1] = pieces[i].bus;
    d[4 * i + 2] = pieces[i].count | dir | (i + 1 == count ? MM_XFER_LAST_DESCRIPTOR : 0);
    d[4 * i + 3] = 0;
  }
  // The CPU copy: the engine moves a token 64 bytes, the processor the data.
  if (mm->lib.options.memcpyBm && code <= 1 && mm->frameBuffer) {
    d[2] = std::min<ULONG>(d[2] & 0xFFFFF, 64) | MM_XFER_LAST_DESCRIPTOR;
    const ULONG base = FrameBufferChipBase(mm);
    for (ULONG i = 0; i < count; ++i) {
      const ULONGLONG offset = fb[i] - base;
      if (fb[i] < base || offset + pieces[i].count > mm->frameBufferSize) continue;
      std::memcpy(pieces[i].linear, static_cast<UCHAR*>(mm->frameBuffer) + offset, pieces[i].count);
    }
  }
  // Start.
  const bool fix = mm->lib.options.bmFixOverride && engine == 0;
  if (fix) {
    const ULONG busyReg = IsFamily50(mm) ? 1488 : 912;
    if (!WaitEqualRegisters(mm, 452, 453) || !WaitRegister(mm, busyReg, 0x80000000, 0)) {
      b.abandoned++;
      return false;
    }
  }
  e.free = 0;
  e.pending++;
  if (engine == 0)
    SetReg(mm, mm->lib.options.guiForVidDma ? MM_REG_XFER_START_GUI : MM_REG_XFER_START, slot.descriptorBus | 1);
  else
    SetReg(mm, MM_REG_XFER_CHANNEL_START + 4 * (engine - 1), slot.descriptorBus);
  // Start notification.
  if (e.currentId == 0) {
    e.currentId = q.id;
    calls.Add(q.start, q.context, q.id);
  } else if (!(q.flags & MMXFER_MODE_START_WHEN_CURRENT)) {
    calls.Add(q.start, q.context, q.id);
  }
  if (fix) {
    const bool idle = IsFamily50(mm) ? WaitRegister(mm, 484, 0xF, 8)
                                     : WaitRegister(mm, 484, 0x1F, 2) && WaitRegister(mm, 492, 0x1F, 8);
    if (!idle) b.abandoned++;
  }
  return true;
}

void FreeSlot(MM_TRANSFER_LIST_SLOT& s) {
  s.flags = 0;
  s.id = 0;
  s.untold = 0;
  s.start = s.completion = nullptr;
  s.context = nullptr;
}

// Frees the slot of the transfer when it could not start (the queue lock held); true when it did.
bool FreeUnstartedLocked(MM_TRANSFER_BLOCK& b, ULONG id) {
  bool freed = false;
  for (MM_TRANSFER_LIST_SLOT& s : b.slots)
    if (s.id == id && (s.flags & kUnstarted) == kUnstarted) {
      FreeSlot(s);
      freed = true;
    }
  return freed;
}

void UnmapGart(MM_CONTEXT* mm, MM_TRANSFER_LIST_SLOT& s) {
  if (!s.gartAddress) return;
  MP_MM_GART_REQUEST r{};
  r.ulSize = MP_MM_GART_REQUEST_SIZE;
  r.ulFlags = MPMMGART_WINDOW;
  r.pvKernelAddress = s.gartKernel;
  r.ulLength = s.gartLength;
  r.ulChipAddress = s.gartAddress;
  ulMPMmUnmapGartRange(mm->extension, &r);
  s.gartAddress = s.gartLength = 0;
  s.gartKernel = nullptr;
}

// A transfer that never ran ends unstarted. Where its requester can be told, its completion routine is
// called like a finished one's and its slot goes after that (ReleaseUnstarted); a requester without a
// completion routine learns it from a status request, and its cancel frees the slot.
void EndUnstartedLocked(MM_CONTEXT* mm, MM_TRANSFER_LIST_SLOT& slot, Calls& calls) {
  UnmapGart(mm, slot);
  slot.flags = (slot.flags & ~MMXFER_STATE_MASK) | kUnstarted;
  if (slot.id == calls.quietId || !slot.completion || !(slot.flags & (MMXFER_MODE_NOTIFY | MMXFER_MODE_NOTIFY2)))
    return;
  if (!calls.tellUnstarted) {
    slot.untold = 1;
    calls.deferred = true;
  } else if (calls.unstartedCount < MM_XFER_LIST_SLOTS) {
    calls.Add(slot.completion, slot.context, slot.id);
    calls.unstarted[calls.unstartedCount++] = slot.id;
  }
}

// Starts the engine's oldest queued transfer when the engine is idle and a list slot is free. Called
// with the queue lock held.
void KickLocked(MM_CONTEXT* mm, ULONG engine, Calls& calls) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  MM_TRANSFER_ENGINE& e = b.engines[engine];
  if (!e.free || !e.kickGuard) return;
  e.kickGuard = 0;
  for (;;) {
    MM_TRANSFER_ENTRY* oldest = nullptr;
    for (MM_TRANSFER_ENTRY& q : e.queue) {
      if (!q.id) continue;
      if (!oldest || ((SequenceOf(q.id) - SequenceOf(oldest->id)) & 0xFFFFFF) >= 0x800000) oldest = &q;
    }
    if (!oldest) {
      e.idleKicks++;
      break;
    }
    MM_TRANSFER_LIST_SLOT* slot = nullptr;
    for (MM_TRANSFER_LIST_SLOT& s : b.slots)
      if (s.flags == 0 && s.id == 0) {
        slot = &s;
        break;
      }
    if (!slot) break;  // stays queued until a slot frees
    slot->id = oldest->id;
    slot->start = oldest->start;
    slot->completion = oldest->completion;
    slot->context = oldest->context;
    slot->flags = (oldest->flags & ~MMXFER_STATE_MASK) | MMXFER_STATE_RUNNING;
    const bool started = BuildAndStart(mm, e, *oldest, *slot, calls);
    *oldest = MM_TRANSFER_ENTRY{};
    if (started) break;
    // Nothing could be started: the transfer ends unstarted, and the next one gets its turn (the queue
    // request that kicked it answers its own refusal, see Queue).
    EndUnstartedLocked(mm, *slot, calls);
  }
  e.kickGuard = 1;
}

// After their requesters were told: the slots of transfers that could not start, unless a cancel took
// them meanwhile.
void ReleaseUnstarted(MM_CONTEXT* mm, const Calls& calls) {
  if (!calls.unstartedCount) return;
  MM_TRANSFER_BLOCK& b = Block(mm);
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  for (ULONG i = 0; i < calls.unstartedCount; ++i) FreeUnstartedLocked(b, calls.unstarted[i]);
  KeReleaseSpinLock(&b.queueLock, old);
}

// A kick where no requester's call is under way. A transfer the engine cannot start is told to its
// requester through its completion routine, at DISPATCH_LEVEL as from the completion. A slot freed once
// its requester was told lets the next waiting transfer in, so the kick runs again then.
void KickTelling(MM_CONTEXT* mm, ULONG engine) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  for (ULONG round = 0; round <= MM_XFER_LIST_SLOTS; ++round) {
    Calls calls;
    calls.tellUnstarted = true;
    KIRQL old;
    KeAcquireSpinLock(&b.queueLock, &old);
    KickLocked(mm, engine, calls);
    KeReleaseSpinLock(&b.queueLock, old);
    const bool told = calls.unstartedCount != 0;
    KIRQL level = DISPATCH_LEVEL;
    const bool raise = told && KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &level);
    calls.Run();
    if (raise) KeLowerIrql(level);
    ReleaseUnstarted(mm, calls);
    if (!told) break;
  }
}

// The kick of a queue request: started transfers' start routines are called, and another requester's
// transfer that could not start is left to the engines' DPC to tell.
void KickForQueue(MM_CONTEXT* mm, ULONG engine, ULONG ownId) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  Calls calls;
  calls.quietId = ownId;
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  KickLocked(mm, engine, calls);
  KeReleaseSpinLock(&b.queueLock, old);
  calls.Run();
  if (calls.deferred) KeInsertQueueDpc(&b.tellDpc, mm, nullptr);
}

// The engines' DPC: the requesters of transfers a queue request's kick could not start hear of it, their
// slots go, and the engines take what waited for a slot.
void vMMTransferTellDpc(PKDPC, PVOID, PVOID context, PVOID) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm) return;
  MM_TRANSFER_BLOCK& b = Block(mm);
  Calls calls;
  calls.tellUnstarted = true;
  KeAcquireSpinLockAtDpcLevel(&b.queueLock);
  for (MM_TRANSFER_LIST_SLOT& s : b.slots) {
    if (!s.untold) continue;
    s.untold = 0;
    if ((s.flags & kUnstarted) == kUnstarted && s.completion && calls.unstartedCount < MM_XFER_LIST_SLOTS) {
      calls.Add(s.completion, s.context, s.id);
      calls.unstarted[calls.unstartedCount++] = s.id;
    }
  }
  KeReleaseSpinLockFromDpcLevel(&b.queueLock);
  calls.Run();
  ReleaseUnstarted(mm, calls);
  for (ULONG engine = 0; engine < MM_XFER_ENGINES; ++engine) KickTelling(mm, engine);
  vMMDxTransfersSettle(mm);
}

ULONG EngineBitsOf(MM_CONTEXT* mm, ULONG source) {
  switch (source) {
    case 0x8: return mm->lib.options.guiForVidDma ? 0 : 1;
    case kGuiSource: return mm->lib.options.guiForVidDma ? 1 : 0;
    case 0x20000001: return 2;
    case 0x20000002: return 4;
    case 0x20000004: return 8;
    case 0x20000008: return 16;
    default: return 0;
  }
}

// The completion: an internal client of the engines' sources, at DPC time.
void vMMTransferComplete(PVOID context, MM_CALLBACK_RECORD* record) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !record) return;
  MM_TRANSFER_BLOCK& b = Block(mm);
  const ULONG bits = EngineBitsOf(mm, record->ulSourceId);
  Calls calls;
  calls.tellUnstarted = true;
  KeAcquireSpinLockAtDpcLevel(&b.queueLock);
  for (ULONG engine = 0; engine < MM_XFER_ENGINES; ++engine) {
    if (!(bits & (1u << engine))) continue;
    MM_TRANSFER_ENGINE& e = b.engines[engine];
    if (e.pending == 0) continue;
    if (engine == 1 && (Reg(mm, 644) & 0xF) != 3) {
      e.pending--;
      continue;
    }
    e.pending--;
    if (e.currentId) {
      MM_TRANSFER_LIST_SLOT* done = nullptr;
      for (MM_TRANSFER_LIST_SLOT& s : b.slots)
        if (s.id == e.currentId && (s.flags & (MMXFER_STATE_RUNNING | MMXFER_STATE_CANCELLED))) done = &s;
      // The next running transfer of the engine (by sequence, across the wrap) becomes current.
      MM_TRANSFER_LIST_SLOT* next = nullptr;
      ULONG best = 0;
      for (MM_TRANSFER_LIST_SLOT& s : b.slots) {
        if (&s == done || !s.id || EngineOf(s.id) != engine || !(s.flags & MMXFER_STATE_RUNNING)) continue;
        const ULONG ahead = (SequenceOf(s.id) - SequenceOf(e.currentId)) & 0xFFFFFF;
        if (ahead && (!next || ahead < best)) {
          next = &s;
          best = ahead;
        }
      }
      e.currentId = next ? next->id : 0;
      if (next && (next->flags & MMXFER_MODE_START_WHEN_CURRENT) && next->start) {
        for (ULONG i = 0; i < kIdleDelayReads; ++i) Reg(mm, kDelayRegister);
        calls.Add(next->start, next->context, next->id);
      }
      if (done) {
        UnmapGart(mm, *done);
        const bool cancelled = (done->flags & MMXFER_STATE_CANCELLED) != 0;
        done->flags = (done->flags & ~MMXFER_STATE_MASK) | MMXFER_STATE_DONE;
        if (cancelled) {
          FreeSlot(*done);
        } else if (done->completion && (done->flags & (MMXFER_MODE_NOTIFY | MMXFER_MODE_NOTIFY2))) {
          calls.Add(done->completion, done->context, done->id);
          FreeSlot(*done);
        }
      }
    }
    e.free = 1;
    KickLocked(mm, engine, calls);
  }
  KeReleaseSpinLockFromDpcLevel(&b.queueLock);
  calls.Run();
  ReleaseUnstarted(mm, calls);
  // Engine 0 moved on: its DirectDraw transfers see what could not start, and one waiting for room in
  // the queue goes in now.
  if (bits & 1) vMMDxTransfersSettle(mm);
}

bool RegisterHandle(MM_CONTEXT* mm, ULONG index) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  if (b.handles[index]) return true;
  MM_INTERRUPT_SLOT_REQUEST r{};
  r.request = MMINT_REGISTER;
  r.sourceId = kHandleSources[index];
  r.kind = MMINT_KIND_DPC;
  r.callback = vMMTransferComplete;
  r.context = mm;
  if (ulMMSlotControl(mm, &r) != 0 || r.result != MMINT_RESULT_DONE) return false;
  b.handles[index] = r.handle;
  return true;
}

void UnregisterHandle(MM_CONTEXT* mm, ULONG index) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  if (!b.handles[index]) return;
  MM_INTERRUPT_SLOT_REQUEST r{};
  r.request = MMINT_UNREGISTER;
  r.sourceId = kHandleSources[index];
  r.handle = b.handles[index];
  ulMMSlotControl(mm, &r);
  b.handles[index] = 0;
}

bool ValidateQueue(MM_CONTEXT* mm, const MM_TRANSFER_REQUEST* r, ULONG* engine, ULONG* code,
                   ULONG_PTR* engineSide, ULONG_PTR* systemSide) {
  const MM_TRANSFER_BLOCK& b = Block(mm);
  if (!KindRow(r->kind, engine, code) || !(r->kind & b.kinds)) return false;
  for (ULONG mask : {0xFu, 0xF0u, 0xF0000u})
    if (!(r->mode & b.capability & mask)) return false;
  if (r->byteCount == 0) return false;
  // The addresses of the kind's row: exactly one of a system address and an MDL.
  ULONG_PTR fbAddress = 0, sysAddress = 0;
  if (*code == 0) {
    fbAddress = r->addressB;
    sysAddress = r->addressA;
  } else if (*code == 1) {
    fbAddress = r->addressA;
    sysAddress = r->addressB;
  } else {
    sysAddress = r->addressA;
  }
  if (*code <= 1 && !fbAddress) return false;
  if ((sysAddress != 0) == (r->mdl != nullptr)) return false;
  if (r->mdl) {
    if (!MdlSystemAddress(r->mdl) || static_cast<const MDL*>(r->mdl)->ByteCount < r->byteCount) return false;
  }
  // A frame-buffer operand given as an offset must lie inside the frame buffer.
  if (*code <= 1 && fbAddress < MM_XFER_OFFSET_LIMIT && mm->frameBufferSize &&
      (fbAddress > mm->frameBufferSize || r->byteCount > mm->frameBufferSize - fbAddress) &&
      !(r->mode & (MMXFER_MODE_FIRST_PITCHED | MMXFER_MODE_SECOND_PITCHED)))
    return false;
  // Line mode and the list bounds are checked now, so that a refused transfer is never queued.
  Geometry g;
  if (!MakeGeometry(mm, *code, r->mode, r->lineLength, r->firstPitch, r->secondPitch, r->byteCount, &g))
    return false;
  auto* system = reinterpret_cast<UCHAR*>(sysAddress ? sysAddress : reinterpret_cast<ULONG_PTR>(MdlSystemAddress(r->mdl)));
  static thread_local Piece pieces[MM_XFER_MAX_PIECES];
  ULONG count = 0;
  if (!Walk(mm, g, system, r->byteCount, 0, pieces, &count) || count == 0) return false;
  *engineSide = fbAddress;
  *systemSide = sysAddress;
  return true;
}

ULONG Queue(MM_CONTEXT* mm, MM_TRANSFER_REQUEST* r) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  ULONG engine = 0, code = 0;
  ULONG_PTR engineSide = 0, systemSide = 0;
  if (!ValidateQueue(mm, r, &engine, &code, &engineSide, &systemSide)) {
    r->result = MMXFER_RESULT_INVALID;
    return MM_STATUS_INVALID_REQUEST;
  }
  if (!RegisterHandle(mm, HandleIndexOfEngine(mm, engine))) {
    r->result = MMXFER_RESULT_NO_CLIENT;
    return 0;
  }
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  MM_TRANSFER_ENGINE& e = b.engines[engine];
  MM_TRANSFER_ENTRY* entry = nullptr;
  for (MM_TRANSFER_ENTRY& q : e.queue)
    if (q.id == 0 && q.flags == 0) {
      entry = &q;
      break;
    }
  if (!entry) {
    KeReleaseSpinLock(&b.queueLock, old);
    r->result = MMXFER_RESULT_QUEUE_FULL;
    r->id = 0;
    return MM_STATUS_INVALID_REQUEST;
  }
  b.sequence = (b.sequence + 1) & 0xFFFFFF;
  if (b.sequence == 0) b.sequence = MM_XFER_FIRST_SEQUENCE;
  const ULONG id = (b.sequence << 8) | (code << 4) | engine;
  *entry = MM_TRANSFER_ENTRY{id,
                             engineSide,
                             systemSide,
                             r->mdl,
                             r->byteCount,
                             r->start,
                             r->completion,
                             r->context,
                             (r->mode & ~MMXFER_STATE_MASK) | MMXFER_STATE_QUEUED,
                             r->firstPitch,
                             r->lineLength,
                             r->secondPitch,
                             e.nextSequence++};
  KeReleaseSpinLock(&b.queueLock, old);
  r->id = id;
  r->mode = MMXFER_STATE_QUEUED;
  r->result = MMXFER_RESULT_DONE;
  KickForQueue(mm, engine, id);
  // Taken by an idle engine that could not start it: the requester hears so now, and nothing of the
  // transfer stays (no completion comes for it, so the record is not written by one meanwhile).
  KeAcquireSpinLock(&b.queueLock, &old);
  const bool unstarted = FreeUnstartedLocked(b, id);
  KeReleaseSpinLock(&b.queueLock, old);
  if (unstarted) {
    r->result = MMXFER_RESULT_INVALID;
    r->id = 0;
    return MM_STATUS_INVALID_REQUEST;
  }
  return 0;
}

ULONG CancelOrStatus(MM_CONTEXT* mm, MM_TRANSFER_REQUEST* r, bool cancel) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  const ULONG engine = EngineOf(r->id);
  bool found = false;
  if (r->id && engine < MM_XFER_ENGINES) {
    KIRQL old;
    KeAcquireSpinLock(&b.queueLock, &old);
    for (MM_TRANSFER_ENTRY& q : b.engines[engine].queue) {
      if (q.id != r->id) continue;
      found = true;
      if (cancel)
        q = MM_TRANSFER_ENTRY{};  // withdrawn before it started: nothing of it stays
      else
        r->mode = MMXFER_STATE_QUEUED;
      break;
    }
    for (ULONG i = 0; !found && i < MM_XFER_LIST_SLOTS; ++i) {
      MM_TRANSFER_LIST_SLOT& s = b.slots[i];
      if (s.id != r->id) continue;
      found = true;
      if (!cancel) {
        r->mode = s.flags & MMXFER_STATE_MASK;
      } else if ((s.flags & MMXFER_STATE_DONE) || (s.flags & kUnstarted) == kUnstarted) {
        FreeSlot(s);  // finished, or never ran: nothing of it stays (and no one is told of it after)
      } else {
        s.flags |= MMXFER_STATE_CANCELLED;  // it finishes, and its slot is freed silently
      }
    }
    KeReleaseSpinLock(&b.queueLock, old);
  }
  if (!found) {
    r->result = MMXFER_RESULT_INVALID;
    return MM_STATUS_NOT_FOUND;
  }
  r->result = MMXFER_RESULT_DONE;
  return 0;
}

}  // namespace

void vMMInitTransferEngines(MM_CONTEXT* mm) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  b = MM_TRANSFER_BLOCK{};
  // The queue lock also guards the kicks (with each engine's kick guard against a nested one): a kick
  // only ever runs under it, so the engines need no lock of their own for it.
  KeInitializeSpinLock(&b.queueLock);
  for (ULONG i = 0; i < MM_XFER_LIST_SLOTS; ++i) {
    MM_TRANSFER_LIST_SLOT& s = b.slots[i];
    if (mm->bufferA && mm->bufferALength >= (i + 1) * MM_XFER_DESCRIPTOR_BYTES) {
      s.descriptors = static_cast<UCHAR*>(mm->bufferA) + i * MM_XFER_DESCRIPTOR_BYTES;
      s.descriptorBus = static_cast<ULONG>(ullMMGetBusAddress(mm, s.descriptors));
    }
    if (mm->bufferB && mm->bufferBLength >= (i + 1) * MM_XFER_PHYSICAL_BYTES)
      s.physicalList = static_cast<UCHAR*>(mm->bufferB) + i * MM_XFER_PHYSICAL_BYTES;
  }
  for (MM_TRANSFER_ENGINE& e : b.engines) {
    e.free = 1;
    e.kickGuard = 1;
  }
  b.sequence = MM_XFER_FIRST_SEQUENCE;
  b.capability = MMXFER_CAPABILITY;
  // Kinds 1 and 2 run on engine 0, which has no start register on family 50.
  constexpr ULONG kEngineZeroKinds = MMXFER_KIND_TO_FB_B | MMXFER_KIND_FB_TO_SYSTEM;
  b.kinds = (mm->flags & MMF_TRANSFER_KINDS) ? kEngineZeroKinds : MMXFER_ALL_KINDS;
  if (IsFamily50(mm)) b.kinds &= ~kEngineZeroKinds;
  KeInitializeDpc(&b.tellDpc, vMMTransferTellDpc, nullptr);
  b.initialized = 1;
  if (HasRegisters(mm)) vMMResetCaptureRegister(mm);
}

void vMMPlaceTransferMemory(MM_CONTEXT* mm) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  if (!b.initialized) return;
  const MM_GRANTS& g = mm->lib.grants;
  const MM_OPTIONS& o = mm->lib.options;
  enum { kSystem, kAgp, kVideo } descriptors = kSystem;
  if (g.descriptorAgp && o.agpForDescriptor)
    descriptors = kAgp;
  else if (g.descriptorVideo && o.vidMemForDescriptor)
    descriptors = kVideo;
  const bool agpPhysical = g.physicalLists && o.agpForPhysicalList;
  for (ULONG i = 0; i < MM_XFER_LIST_SLOTS; ++i) {
    MM_TRANSFER_LIST_SLOT& s = b.slots[i];
    if (descriptors == kAgp) {
      s.descriptors = static_cast<UCHAR*>(g.descriptorAgp) + i * MM_XFER_DESCRIPTOR_BYTES;
      s.descriptorBus = g.descriptorAgpBus + i * MM_XFER_DESCRIPTOR_BYTES;
    } else if (descriptors == kVideo) {
      // The ten lists sit below the granted block's end, the first at the top.
      s.descriptors =
          static_cast<UCHAR*>(g.descriptorVideo) + (MM_XFER_LIST_SLOTS - 1 - i) * MM_XFER_DESCRIPTOR_BYTES;
      s.descriptorBus = static_cast<ULONG>(ullMMGetBusAddress(mm, s.descriptors));
    }
    if (agpPhysical) s.physicalList = static_cast<UCHAR*>(g.physicalLists) + i * MM_XFER_PHYSICAL_BYTES;
  }
  if (StatusValuesOn(mm)) {
    for (const char* name : {"ROUsingAGPMemForDescriptor", "ROUsingSysMemForDescriptor",
                             "ROUsingAGPMemForPhysicalList", "ROUsingSysMemForPhysicalList"})
      WriteDword(mm, "MMLIB", name, 0);
    WriteDword(mm, "MMLIB",
               descriptors == kAgp     ? "ROUsingAGPMemForDescriptor"
               : descriptors == kVideo ? "ROUsingVidMemForDescriptor"
                                       : "ROUsingSysMemForDescriptor",
               1);
    WriteDword(mm, "MMLIB", agpPhysical ? "ROUsingAGPMemForPhysicalList" : "ROUsingSysMemForPhysicalList", 1);
  }
}

void vMMTransferUnregisterClients(MM_CONTEXT* mm) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  if (!b.initialized) return;
  // Engine 0 (either source) and engine 1.
  for (ULONG index : {0u, 1u, 2u}) {
    if (!b.handles[index]) continue;
    UnregisterHandle(mm, index);
    b.released |= 1u << index;
  }
}

void vMMTransferRegisterClients(MM_CONTEXT* mm) {
  MM_TRANSFER_BLOCK& b = Block(mm);
  if (!b.initialized) return;
  for (ULONG index = 0; index < 6; ++index)
    if (b.released & (1u << index)) RegisterHandle(mm, index);
  b.released = 0;
}

ULONG ulMMTransfer(MM_CONTEXT* mm, PVOID raw) {
  auto* r = static_cast<MM_TRANSFER_REQUEST*>(raw);
  if (!mm || !r) return MM_STATUS_INVALID_REQUEST;
  if (FeatureOff(mm, MMF_BUS_MASTER) || !Block(mm).initialized) {
    r->result = MMXFER_RESULT_ENGINES_OFF;
    return 0;
  }
  MM_TRANSFER_BLOCK& b = Block(mm);
  switch (r->request) {
    case MMXFER_QUERY: {
      r->result = MMXFER_RESULT_NO_CLIENT;
      MM_INTERRUPT_SLOT_REQUEST q0{}, q1{};
      q0.request = MMSLOT_QUERY_GROUP0;
      q1.request = MMSLOT_QUERY_GROUP1;
      ulMMSlotControl(mm, &q0);
      ulMMSlotControl(mm, &q1);
      constexpr ULONG kChannels = 0x2000000F;
      if (!(q0.sourceId & 0x8) || (q1.sourceId & kChannels) != kChannels) return 0;
      r->result = MMXFER_RESULT_DONE;
      if (b.kinds) {
        r->mode = b.capability;
        r->kind = b.kinds;
      }
      return 0;
    }
    case MMXFER_QUEUE: return Queue(mm, r);
    case MMXFER_CANCEL: return CancelOrStatus(mm, r, true);
    case MMXFER_STATUS: return CancelOrStatus(mm, r, false);
    default:
      r->result = MMXFER_RESULT_INVALID;
      return MM_STATUS_INVALID_REQUEST;
  }
}

BOOL bMMTransferUnstarted(MM_CONTEXT* mm, ULONG id) {
  MM_TRANSFER_REQUEST q{};
  q.request = MMXFER_STATUS;
  q.id = id;
  return ulMMTransfer(mm, &q) == 0 && (q.mode & kUnstarted) == kUnstarted;
}

// The kick a requester asks for once it holds no lock (the VIP cancel, after it let go of its own): a
// transfer the engine cannot start is told to its requester through its completion routine, as the
// completion tells one.
void vMMTransferKick(MM_CONTEXT* mm, ULONG engine) {
  if (!mm || engine >= MM_XFER_ENGINES || !Block(mm).initialized) return;
  KickTelling(mm, engine);
  if (engine == 0) vMMDxTransfersSettle(mm);
}

// A running transfer cancelled and its channel reset: no completion will come for it, so its pending
// interrupt is taken back. TRUE when it was: the caller then kicks the engine (vMMTransferKick) once it
// holds no lock.
BOOL bMMVipRetireCancelled(MM_CONTEXT* mm, ULONG id) {
  const ULONG engine = EngineOf(id);
  if (!mm || engine >= MM_XFER_ENGINES || !Block(mm).initialized) return FALSE;
  MM_TRANSFER_BLOCK& b = Block(mm);
  MM_TRANSFER_ENGINE& e = b.engines[engine];
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  if (e.pending == 0) {
    KeReleaseSpinLock(&b.queueLock, old);
    return FALSE;
  }
  e.pending--;
  if (e.currentId == id) {
    MM_TRANSFER_LIST_SLOT* slot = nullptr;
    for (MM_TRANSFER_LIST_SLOT& s : b.slots)
      if (s.id == id) slot = &s;
    if (slot && (slot->flags & MMXFER_STATE_CANCELLED)) {
      MM_TRANSFER_LIST_SLOT* next = nullptr;
      ULONG best = 0;
      for (MM_TRANSFER_LIST_SLOT& s : b.slots) {
        if (&s == slot || !s.id || EngineOf(s.id) != engine || !(s.flags & MMXFER_STATE_RUNNING)) continue;
        const ULONG ahead = (SequenceOf(s.id) - SequenceOf(id)) & 0xFFFFFF;
        if (ahead && (!next || ahead < best)) {
          next = &s;
          best = ahead;
        }
      }
      e.currentId = next ? next->id : 0;
      UnmapGart(mm, *slot);
      FreeSlot(*slot);
    }
    if (!slot || (slot->flags & MMXFER_STATE_CANCELLED) || slot->id == 0) e.free = 1;
  }
  KeReleaseSpinLock(&b.queueLock, old);
  return TRUE;
}

ULONG ulMMTransfersDroppedByReset(MM_CONTEXT* mm, ULONG owedStatusBits) {
  if (!mm || !Block(mm).initialized || !HasRegisters(mm)) return 0;
  MM_TRANSFER_BLOCK& b = Block(mm);
  ULONG finished = 0;
  for (ULONG source : kHandleSources) {
    ULONG group = 0, bit = 0;
    if (bMMSourcePhysical(source, &group, &bit) && group == 0 && (owedStatusBits & bit))
      finished |= EngineBitsOf(mm, source);
  }
  ULONG dropped = 0;
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  for (ULONG engine = 0; engine < MM_XFER_ENGINES; ++engine)
    if (b.engines[engine].pending && !(finished & (1u << engine)) && bMMTransferEngineIdle(mm, engine))
      dropped |= 1u << engine;
  KeReleaseSpinLock(&b.queueLock, old);
  return dropped;
}

void vMMTransfersEndDropped(MM_CONTEXT* mm, ULONG engines) {
  if (!mm || !engines || !Block(mm).initialized) return;
  MM_TRANSFER_BLOCK& b = Block(mm);
  Calls calls;
  calls.tellUnstarted = true;
  // The requesters hear of it at DISPATCH_LEVEL, as from the completion DPC.
  KIRQL level = DISPATCH_LEVEL;
  const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &level);
  KIRQL old;
  KeAcquireSpinLock(&b.queueLock, &old);
  for (ULONG engine = 0; engine < MM_XFER_ENGINES; ++engine) {
    if (!(engines & (1u << engine))) continue;
    for (MM_TRANSFER_LIST_SLOT& s : b.slots) {
      if (!s.id || EngineOf(s.id) != engine || !(s.flags & MMXFER_STATE_RUNNING)) continue;
      if (s.flags & MMXFER_STATE_CANCELLED) {  // its requester let it go: freed silently, as at a completion
        UnmapGart(mm, s);
        FreeSlot(s);
        continue;
      }
      EndUnstartedLocked(mm, s, calls);
    }
    MM_TRANSFER_ENGINE& e = b.engines[engine];
    e.pending = 0;
    e.currentId = 0;
    e.free = 1;
    KickLocked(mm, engine, calls);
  }
  KeReleaseSpinLock(&b.queueLock, old);
  calls.Run();
  ReleaseUnstarted(mm, calls);
  if (engines & 1) vMMDxTransfersSettle(mm);
  if (raise) KeLowerIrql(level);
}

}  // namespace mmlib
