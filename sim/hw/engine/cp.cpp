/*
 * Runs a stream of command packets from a ring in card memory, and from the indirect buffers it
 * starts, in simulated time. advance carries the processor to a given time: the secondary ring
 * first, then step for each packet due, then quiet packets fetched ahead, then interrupts that
 * have come due, and last the write-back of the read pointer. step takes a header through
 * read_head, gathers the payload, moves the read position and hands the packet to execute, which
 * writes registers or calls an engine. The register handlers set up by install feed the same
 * state, and kick wakes a processor that was waiting.
 */
#include "hw/engine/cp.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "hw/chip.h"
#include "hw/chip_engine_regs.h"
#include "hw/engine/card_space.h"
#include "hw/registers.h"

namespace sim::hw {

using namespace reg;
using packet::Header;
using packet::Kind;

namespace {

constexpr std::uint64_t kModeChangeNs = 1'000;    // 912 bits 0x10200 after a mode write
constexpr std::uint64_t kContextSaveClocks = 64;  // a 480 write until its interrupt
constexpr std::size_t kKeptWrites = 4096, kKeptPackets = 64;
constexpr std::uint32_t kSqMaxSizeCode = 21;  // 2^22 dwords

// Registers the command processor keeps to itself: a packet cannot move the ring, change the mode,
// touch the micro-engine or reset the engine.
bool Refused(std::uint32_t i, bool f50) {
  return (i >= kRingBase && i <= kRingWriteDelay) || i == kCpMode || (i >= kMeControl && i <= 506) ||
         i == kEngineSoftReset || (f50 && (i == kF50Ucode2Address || i == kF50Ucode2Data));
}

// Writes to these registers are also logged with their packet's time in kept_, where kept_writes
// can fetch them.
bool Kept(std::uint32_t i) {
  return i == kStateMarker || i == kEngineSync || i == kSyncMarker1477 || i == kSyncMarker3339 || i == kSyncMarker3223;
}

// The common reflected CRC-32 over the words' bytes, lowest byte first, so the result does not
// depend on the host's byte order.
std::uint32_t Crc32(const std::uint32_t* words, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t w = 0; w < n; ++w)
    for (unsigned b = 0; b < 4; ++b) {
      crc ^= (words[w] >> (8 * b)) & 0xFF;
      // Subtracting the low bit from 0 gives a mask of all ones or all zeros, which applies the
      // polynomial without a branch.
      for (unsigned k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
  return ~crc;
}

// Takes the bits set in m from v and the rest from old: old 0x1234, v 0x00FF and m 0x00FF give
// 0x12FF.
std::uint32_t Merge(std::uint32_t old, std::uint32_t v, std::uint32_t m) { return (old & ~m) | (v & m); }

}  // namespace

std::string_view to_string(CpFault f) {
  switch (f) {
    case CpFault::RingSize: return "ring size";
    case CpFault::RingAddress: return "ring address";
    case CpFault::WritePointer: return "pointer beyond the ring";
    case CpFault::IndirectAddress: return "indirect-buffer address";
    case CpFault::NestedIndirect: return "nested indirect buffer";
    case CpFault::PastEnd: return "packet past its buffer";
    case CpFault::ShortPayload: return "short payload";
    case CpFault::RegisterIndex: return "register index";
    case CpFault::RefusedRegister: return "refused register";
    case CpFault::WriteBackAddress: return "write-back address";
    case CpFault::MemoryAddress: return "memory-write address";
    case CpFault::ReservedHeader: return "reserved header";
    case CpFault::SecondaryAddress: return "secondary-engine address";
    case CpFault::SecondarySize: return "secondary-engine size";
    case CpFault::Count: break;
  }
  return "?";
}

std::uint64_t CpCounters::all_faults() const {
  std::uint64_t n = 0;
  for (auto f : faults) n += f;
  return n;
}

// Families 60 and 61 count as having their microcode from the start, unless family50 is set. The
// two upload tables are allocated only for family50, so code that touches them must test f50_
// first.
CommandProcessor::CommandProcessor(Chip& chip, CardSpace& card, bool family50)
    : chip_(chip), card_(card), f50_(family50),
      resident_microcode_(!family50 && (chip.preset().family == 60 || chip.preset().family == 61)) {
  if (f50_)
    for (unsigned t = 0; t < 2; ++t) {
      f50_ucode_[t].assign(kF50UcodeDwords, 0);
      f50_loaded_[t].assign(kF50UcodeDwords, false);
    }
}

std::uint32_t CommandProcessor::ib_size_register() const { return f50_ ? kF50IndirectSize : kIndirectSize; }
std::uint32_t CommandProcessor::ib_address_register() const { return f50_ ? kF50IndirectAddress : kIndirectAddress; }
std::uint32_t CommandProcessor::status_register() const { return f50_ ? kF50EngineStatus : kEngineStatus; }

// While a packet executes, the time is the packet's own start, which can lie past the chip's
// present when it was fetched ahead.
std::uint64_t CommandProcessor::time() const { return executing_ ? exec_time_ : chip_.now(); }

// Turns clocks into nanoseconds and leaves the remainder in frac for the next call, so rounding
// does not add up. With engine_clock 30000 one clock is 3.33 ns: three calls from frac 0 return 3,
// 3 and 4, ten in total, and leave frac at 0 again.
std::uint64_t CommandProcessor::cost(std::uint64_t clocks, std::uint64_t& frac) const {
  // engine_clock is in 10 kHz units: one clock is 100000 / engine_clock ns.
  const std::uint64_t clock = chip_.preset_.engine_clock ? chip_.preset_.engine_clock : 10'000;
  // A packet's cost fits 64 bits (fewer than 2^30 clocks, slowed by less than 2^16, times 100000 < 2^17):
  // one 64-bit division; the wide form below is for the rest.
  if (clocks < (1ull << 30) && slow_ < (1u << 16) && frac < (1ull << 32)) {
    const std::uint64_t num = clocks * slow_ * 100'000 + frac;
    frac = num % clock;
    return std::min<std::uint64_t>(num / clock, UINT64_MAX / 2);
  }
  const unsigned __int128 num = static_cast<unsigned __int128>(clocks) * slow_ * 100'000 + frac;
  frac = static_cast<std::uint64_t>(num % clock);
  const unsigned __int128 ns = num / clock;
  // The cap leaves room to add the cost to a clock value below the same half without wrapping
  // round.
  return ns > UINT64_MAX / 2 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(ns);
}

// ------------------------------------------------------------------------------------------------
// Register behaviours

void CommandProcessor::install() {
  auto store_only = [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { chip_.store(i, v, m); };
  auto ignore = [](std::uint32_t, std::uint32_t, std::uint32_t) {};

  chip_.on_register(status_register(), {[this](std::uint32_t i) -> std::uint32_t {
                                          const std::uint64_t t = chip_.now();
                                          // The stored busy bit is masked off and worked out at
                                          // the time of the read, so a value written by the driver
                                          // cannot make the engine look busy.
                                          return (chip_.regs_[i] & ~kStatusBusy) |
                                                 (chip_.engine_busy_locked(t) ? kStatusBusy : 0) | status_bits(t);
                                        },
                                        store_only});

  // Ring geometry: a change lets a command processor that gave up on bad pointers look again.
  for (std::uint32_t r : {kRingBase, kRingControl})
    chip_.on_register(r, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                            chip_.store(i, v, m);
                            kick();
                          }});
  // Reads give the live rptr_, because the stored register is refreshed only when write_back_rptr
  // runs at the end of advance.
  chip_.on_register(kRingRead, {[this](std::uint32_t) -> std::uint32_t { return rptr_; },
                                [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                  chip_.store(i, v, m);
                                  // The masked store comes first so that a partial write is merged
                                  // before it becomes the live read pointer.
                                  rptr_ = chip_.regs_[i];
                                  kick();
                                }});
  chip_.on_register(kRingWrite, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                   // Nothing is stored here: write_wptr checks the merged value
                                   // first, and a refused one leaves the old pointer standing.
                                   write_wptr(Merge(chip_.regs_[i], v, m));
                                 }});

  // The indirect buffer's size reads the dwords still to run.
  chip_.on_register(
      ib_size_register(),
      {[this](std::uint32_t i) -> std::uint32_t { return ib_active_ ? ib_left_ : chip_.regs_[i]; }, store_only});

  chip_.on_register(kFetchedDwords, {[this](std::uint32_t) { return std::uint32_t(counters_.dwords); }, ignore});
  chip_.on_register(kPacketsRun, {[this](std::uint32_t) { return std::uint32_t(counters_.packets); }, ignore});

  if (f50_) {
    chip_.on_register(kF50MeControl,
                      {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { write_mode(i, v, m); }});
    for (std::uint32_t r : {kF50UcodeAddress, kF50UcodeData, kF50Ucode2Address, kF50Ucode2Data})
      chip_.on_register(r, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                              write_ucode(i, Merge(chip_.regs_[i], v, m));
                            }});
    chip_.on_register(kF50StampTrigger, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                           chip_.store(i, v, m);
                                           // Testing v & m means that only a bit set by this very
                                           // write triggers the interrupt, not one already stored.
                                           if (v & m & kF50StampTriggerValue) raise(irq::kTimestamp2);
                                         }});
  } else {
    chip_.on_register(kCpMode,
                      {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { write_mode(i, v, m); }});
    // Only the low half has a handler here, since writing it is what commits a pair; the high half
    // must already be in its register.
    chip_.on_register(kUcodeLow, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                    write_ucode(i, Merge(chip_.regs_[i], v, m));
                                  }});
  }

  for (std::uint32_t i = 0; i < kScratchCount; ++i)
    chip_.on_register(kScratch0 + i, {nullptr, [this](std::uint32_t r, std::uint32_t v, std::uint32_t m) {
                                        write_scratch(r - kScratch0, Merge(chip_.regs_[r], v, m));
                                      }});
  chip_.on_register(kScratchData, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                     chip_.store(i, v, m);
                                     write_scratch(chip_.regs_[kScratchSelect] & 7, chip_.regs_[i]);
                                   }});
  chip_.on_register(kContextSave, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                     chip_.store(i, v, m);
                                     write_context_save(chip_.regs_[i]);
                                   }});
  // Changing the target or arming the compare tests it at once, so a stamp that has already
  // reached the target still raises its interrupt.
  for (std::uint32_t r : {kStampCompareHigh, kStampCompareLow, kStampCompareControl})
    chip_.on_register(r, {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                            chip_.store(i, v, m);
                            check_compare();
                          }});

  for (std::uint32_t r : {kSqEnable, kSqControl, kSqRead, kSqWrite, kSqStatus})
    chip_.on_register(r, {[this](std::uint32_t i) { return read_secondary(i); },
                          [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { write_secondary(i, v, m); }});
}

// Work that becomes available now must not run at a time already past, so the clock is pulled up
// to the present. A clock ahead of it stays, because an earlier packet is still taking its time.
void CommandProcessor::kick() {
  clock_ = std::max(clock_, chip_.now());
  waiting_ = false;
}

void CommandProcessor::kick_secondary() {
  sq_clock_ = std::max(sq_clock_, chip_.now());
  sq_waiting_ = false;
}

void CommandProcessor::write_wptr(std::uint32_t v) {
  // With an invalid ring size there is no bound to check against; the pointer is then stored, and
  // step reports the size fault when it tries to run.
  if (auto dwords = ring_dwords(); dwords && v >= *dwords) {
    fault(CpFault::WritePointer, kRingWrite, v);  // dropped: the command processor fetches nothing new
    return;
  }
  chip_.regs_[kRingWrite] = v;
  kick();
}

void CommandProcessor::write_mode(std::uint32_t i, std::uint32_t v, std::uint32_t m) {
  chip_.store(i, v, m);
  mode_change_until_ = chip_.now() + kModeChangeNs;
  kick();
}

// Stores one upload write and wakes the processor only when that write completes the microcode.
// For the pair format the write of the low half joins it with the high register and moves the
// address on, wrapping at kUcodePairs.
void CommandProcessor::write_ucode(std::uint32_t i, std::uint32_t v) {
  chip_.regs_[i] = v;
  const bool was = microcode_loaded();
  if (!f50_) {
    const std::uint32_t at = chip_.regs_[kUcodeAddress] % kUcodePairs;
    ucode_[at] = std::uint64_t(chip_.regs_[kUcodeHigh]) << 32 | v;
    ucode_loaded_.set(at);
    chip_.regs_[kUcodeAddress] = (at + 1) % kUcodePairs;
  } else {
    const unsigned t = (i == kF50UcodeAddress || i == kF50UcodeData) ? 0 : 1;
    if (i == kF50UcodeAddress || i == kF50Ucode2Address) {
      f50_addr_[t] = v;
    } else if (f50_addr_[t] < kF50UcodeDwords) {  // writes past the table's end go nowhere
      const std::uint32_t at = f50_addr_[t]++;
      f50_ucode_[t][at] = v;
      // The count covers distinct entries, so writing one entry twice cannot make an incomplete
      // table look loaded.
      if (!f50_loaded_[t][at]) {
        f50_loaded_[t][at] = true;
        ++f50_count_[t];
      }
    }
  }
  if (!was && microcode_loaded()) kick();
}

void CommandProcessor::write_scratch(unsigned i, std::uint32_t v) {
  chip_.regs_[kScratch0 + i] = v;
  // The write-back puts scratch register i at the base plus 4 * i: with base 0x1000, register 3
  // goes to 0x100C. A hung processor still updates the register but not the memory.
  if (!hung_ && (chip_.regs_[kScratchMask] >> i) & 1) {
    const std::uint64_t at = std::uint64_t(chip_.regs_[kScratchAddress] & ~3u) + 4 * i;
    if (card_.write_locked(at, &v, 4))
      ++counters_.scratch_write_backs;
    else
      fault(CpFault::WriteBackAddress, kScratch0 + i, std::uint32_t(at));
  }
  // Scratch registers 0 and 1 are the low and high halves of the stamp that check_compare tests;
  // the others cannot change its outcome.
  if (i < 2) check_compare();
}

void CommandProcessor::write_context_save(std::uint32_t) {
  // The value is the card address of a 32-byte buffer, but nothing defines what would be saved there:
  // the write only raises the interrupt once the work before it ran.
  std::uint64_t frac = 0;
  const std::uint64_t due = time() + cost(kContextSaveClocks, frac);
  // Kept sorted because advance and next_event look only at the front. Due times can arrive out of
  // order: a packet's write counts from its own start, a driver's write from the present.
  context_due_.insert(std::upper_bound(context_due_.begin(), context_due_.end(), due), due);
}

void CommandProcessor::check_compare() {
  const auto& r = chip_.regs_;
  if (!(r[kStampCompareControl] & kStampCompareArmed)) return;
  // Both values are compared as signed 64-bit numbers, and reaching the target is enough: a stamp
  // of 5 meets a target of 5.
  const auto stamp = static_cast<std::int64_t>(std::uint64_t(r[kScratch0 + 1]) << 32 | r[kScratch0]);
  const auto target = static_cast<std::int64_t>(std::uint64_t(r[kStampCompareHigh]) << 32 | r[kStampCompareLow]);
  if (stamp < target) return;
  chip_.regs_[kStampCompareControl] &= ~kStampCompareArmed;  // one interrupt per arming
  raise(irq::kTimestamp3);
}

// A dropped interrupt is counted but leaves the status register unchanged, so a driver polling
// that register misses it as well.
void CommandProcessor::raise(std::uint32_t bit) {
  if (drop_irq_) {
    ++counters_.interrupts_dropped;
    return;
  }
  chip_.regs_[kIntStatus] |= bit;
  ++counters_.interrupts;
}

void CommandProcessor::fault(CpFault f, std::uint32_t index, std::uint32_t value) {
  ++counters_.faults[std::size_t(f)];
  chip_.log(index, value, 0, false, RegisterAccess::Fault, static_cast<std::uint8_t>(f));
}

bool CommandProcessor::secondary_on() const {
  return (chip_.regs_[kSqEnable] & kSqOn) && !(chip_.regs_[kSqControl] & kSqHold);
}

std::optional<std::uint32_t> CommandProcessor::secondary_dwords() const {
  const std::uint32_t code = chip_.regs_[kSqControl] & kSqSizeMask;
  if (code > kSqMaxSizeCode) return std::nullopt;
  // Code 0 means 2 dwords and the largest code, 21, means 4194304.
  return 2u << code;
}

bool CommandProcessor::secondary_pending() const { return secondary_on() && sq_read_ != chip_.regs_[kSqWrite]; }

std::uint32_t CommandProcessor::read_secondary(std::uint32_t i) const {
  switch (i) {
    case kSqRead: return sq_read_;
    // Busy is worked out from the pointers at each read, which is why write_secondary strips that
    // bit before storing.
    case kSqStatus: return (chip_.regs_[i] & ~kSqBusy) | (secondary_pending() ? kSqBusy : 0);
    default: return chip_.regs_[i];
  }
}

void CommandProcessor::write_secondary(std::uint32_t i, std::uint32_t v, std::uint32_t m) {
  const std::uint32_t value = Merge(chip_.regs_[i], v, m);
  const auto size = secondary_dwords();
  switch (i) {
    case kSqRead:
    case kSqWrite:
      // Pointers are checked against the size in force, so the control register has to be written
      // before them. A refused pointer changes nothing and wakes nothing.
      if (!size || value >= *size) {
        fault(CpFault::SecondarySize, i, value);
        return;
      }
      chip_.regs_[i] = value;
      if (i == kSqRead) sq_read_ = value;
      break;
    case kSqStatus: chip_.regs_[i] = value & ~kSqBusy; return;
    default: chip_.regs_[i] = value; break;
  }
  kick_secondary();
}

// ------------------------------------------------------------------------------------------------
// Execution

bool CommandProcessor::commanded() const {
  // Both conditions count: the enable bit must be set and the halt bit clear.
  if (f50_) return (chip_.regs_[kF50MeControl] & (kF50MeEnable | kF50MeHalt)) == kF50MeEnable;
  return (chip_.regs_[kCpMode] >> kModeShift) == kModeRun;
}

bool CommandProcessor::microcode_loaded() const {
  if (f50_) return f50_count_[0] == kF50UcodeDwords && f50_count_[1] == kF50UcodeDwords;
  return resident_microcode_ || ucode_loaded_.all();
}

std::optional<std::uint32_t> CommandProcessor::ring_dwords() const {
  // The field plus 3 is the base-2 logarithm of the ring's size in bytes. A field of 9 means 4096
  // bytes, so 1024 dwords; the result is a power of two, on which the index masks in step rely.
  const unsigned log2 = (chip_.regs_[kRingControl] & kRingSizeMask) + 3;
  if (log2 < kRingMinLog2 || log2 > kRingMaxLog2) return std::nullopt;
  return 1u << (log2 - 2);
}

bool CommandProcessor::ring_pending() const { return chip_.regs_[kRingWrite] != rptr_; }

void CommandProcessor::start_indirect() {
  ib_next_ = chip_.regs_[ib_address_register()] & ~3u;
  ib_left_ = chip_.regs_[ib_size_register()] & kIndirectSizeMask;
  // A size of zero starts nothing, so the ring simply goes on.
  ib_active_ = ib_left_ != 0;
  if (ib_active_) ++counters_.indirect_buffers;
}

void CommandProcessor::end_indirect() {
  ib_active_ = false;
  ib_left_ = 0;
  // Cleared so that a later read of the size register, which falls back to the stored value, shows
  // nothing left to run.
  chip_.regs_[ib_size_register()] = 0;
}

namespace {

// A packet the command processor may run before its time: the engines' drawing and the stream's
// padding change only memory and engine state that a driver looks at after an idle wait. Register
// writes (stamps, interrupts, mode and ring changes) and its own commands wait for their time.
bool RunsAhead(const Header& h) {
  if (h.kind == Kind::Filler) return true;
  if (h.kind != Kind::Command) return false;
  if (h.opcode == packet::op::kNop) return true;
  const packet::Unit u = packet::UnitOf(h.opcode);
  return u == packet::Unit::Engine2d || u == packet::Unit::Engine3d;
}

}  // namespace

// Runs the next packet at clock_; false when there is none to run now. `ahead`: the packet starts after
// the present (prefetched): only a quiet packet of at most `*budget` dwords runs, and nothing that would
// fault (a fault is reported at its own time); the budget shrinks by its dwords. A filler in the ring
// runs the fillers fetched behind it too, each as the caller would run it (while the clock is at most
// `limit` and the budget lasts).
bool CommandProcessor::step(std::uint32_t* budget, std::uint64_t limit) {
  const bool ahead = budget != nullptr;
  const auto& r = chip_.regs_;
  exec_time_ = clock_;
  const bool in_ib = ib_active_;
  std::uint32_t header = 0, avail = 0, dwords = 0;
  std::uint64_t base = 0;  // wide: a ring running past the top of the card space does not wrap round to 0
  const std::uint32_t wptr = r[kRingWrite];
  // Returning false ends the caller's loop; the read pointer now equals the write pointer, so the
  // ring counts as empty until the driver publishes more.
  auto skip_ring = [&](CpFault f, std::uint32_t index, std::uint32_t value) {
    fault(f, index, value);
    rptr_ = wptr;  // the rest of the stream is skipped
    rptr_dirty_ = true;
    return false;
  };
  // A bad indirect buffer costs only itself: returning true lets the caller go on with the ring
  // behind it.
  auto skip_ib = [&](CpFault f, std::uint32_t value) {
    fault(f, ib_size_register(), value);
    end_indirect();
    return true;
  };

  if (in_ib) {
    if (ib_left_ == 0) {
      end_indirect();
      return true;
    }
    avail = ib_left_;
    // When fetching ahead, a failed read is left without a fault and with nothing consumed; the
    // same packet is tried again once its time has come.
    if (!read_head(ib_next_, avail, Source::Indirect))
      return ahead ? false : skip_ib(CpFault::IndirectAddress, std::uint32_t(ib_next_));
    header = head()[0];
  } else {
    if (rptr_ == wptr) return false;
    const auto size = ring_dwords();
    if (!size) return ahead ? false : skip_ring(CpFault::RingSize, kRingControl, r[kRingControl]);
    dwords = *size;
    if (rptr_ >= dwords || wptr >= dwords) {
      if (ahead) return false;
      fault(CpFault::WritePointer, rptr_ >= dwords ? kRingRead : kRingWrite, rptr_ >= dwords ? rptr_ : wptr);
      // Without this flag the same fault would be reported on each advance; a kick from a write to
      // the ring registers clears it.
      waiting_ = true;
      return false;
    }
    // In a ring of 1024 dwords, read 1000 and write 8 give (8 + 1024 - 1000) & 1023 = 32 dwords.
    avail = (wptr + dwords - rptr_) & (dwords - 1);  // a power of two
    base = r[kRingBase] & ~3u;
    // The header fetch also stops at the ring's end, since the dword after the last one lies back
    // at the base, not at the next address.
    if (!read_head(base + 4ull * rptr_, std::min(avail, dwords - rptr_), Source::Ring))
      return ahead ? false : skip_ring(CpFault::RingAddress, kRingBase, std::uint32_t(base + 4ull * rptr_));
    header = head()[0];
  }

  const Header h = packet::Decode(header);
  // This test comes before the faults and fault modes below, so a packet turned down here leaves
  // no trace and is met again later.
  if (ahead && (!RunsAhead(h) || h.dwords > avail || h.dwords > *budget)) return false;
  if (h.dwords > avail) {
    if (in_ib) return skip_ib(CpFault::PastEnd, header);
    // Equal pointers mean an empty ring, so at most dwords - 1 can be published at once. A packet
    // as long as the ring could never arrive whole, and waiting for it would not end.
    if (h.dwords >= dwords) return skip_ring(CpFault::PastEnd, kRingRead, header);
    waiting_ = true;  // the rest of the packet is not published yet
    return false;
  }

  // Fault modes take hold at a packet boundary: nothing of this packet is fetched.
  if (hang_opcode_ && h.kind == Kind::Command && h.opcode == *hang_opcode_) {
    // Cleared as it fires, so that a processor brought back later can run this same packet.
    hang_opcode_.reset();
    hung_ = true;
    return false;
  }
  if (hang_after_) {
    // With 5 dwords allowed, a packet of 3 runs and leaves 2, and a following packet of 4 hangs
    // unrun. A packet that uses up the allowance exactly still runs.
    if (*hang_after_ < h.dwords) {
      hang_after_.reset();
      hung_ = true;
      return false;
    }
    *hang_after_ -= h.dwords;
  }

  // The payload; a no-operation packet's is skipped unread (the ring's wrap fill is never written).
  payload_.clear();
  const std::uint32_t n = h.dwords - 1;
  if (n && !(h.kind == Kind::Command && h.opcode == packet::op::kNop)) {
    // The strict comparison allows for the header: n payload dwords need n + 1 in the fetched
    // head.
    if (n < head_dwords_) {
      payload_.assign(head() + 1, head() + 1 + n);
    } else {
      payload_.resize(n);
      if (in_ib) {
        if (!card_.read_locked(ib_next_ + 4, payload_.data(), 4 * std::size_t(n)))
          return ahead ? false : skip_ib(CpFault::IndirectAddress, std::uint32_t(ib_next_));
      } else {
        const std::uint32_t first = (rptr_ + 1) & (dwords - 1);
        // The payload may cross the ring's end. With 1024 dwords, a header at 1020 and 6 payload
        // dwords, three come from 1021 to 1023 and three from the base. A header in the last slot
        // makes first 0.
        const std::uint32_t n1 = std::min(n, dwords - first);
        if (!card_.read_locked(base + 4ull * first, payload_.data(), 4 * std::size_t(n1)) ||
            (n1 < n && !card_.read_locked(base, payload_.data() + n1, 4 * std::size_t(n - n1))))
          return ahead ? false : skip_ring(CpFault::RingAddress, kRingBase, std::uint32_t(base + 4ull * first));
      }
    }
  }

  // The position moves on before the packet runs, so register reads caused by the packet see it as
  // already fetched.
  if (in_ib) {
    ib_next_ += 4 * h.dwords;
    ib_left_ -= h.dwords;
    // The buffer is closed before its last packet runs. That packet may therefore write the size
    // register and start another buffer without counting as nested.
    if (ib_left_ == 0) end_indirect();
  } else {
    rptr_ = (rptr_ + h.dwords) & (dwords - 1);
    rptr_dirty_ = true;
  }
  if (ahead) {
    *budget -= h.dwords;
    // The start time lets advance hand these dwords back to the prefetch budget once the present
    // has reached it.
    prefetched_.push_back({exec_time_, h.dwords});
    prefetched_dwords_ += h.dwords;
  }
  counters_.dwords += h.dwords;
  ++counters_.packets;
  executing_ = true;
  const std::uint64_t pixels = execute(h, header);
  executing_ = false;
  // Register writes and the processor's own commands may move a window or write memory: the next
  // packet is fetched anew. Padding changes nothing; the engines' writes are seen by the card space.
  if (h.kind == Kind::Registers || h.kind == Kind::Reserved ||
      (h.kind == Kind::Command && h.opcode != packet::op::kNop &&
       packet::UnitOf(h.opcode) == packet::Unit::CommandProcessor))
    head_valid_ = false;
  // The packet is charged one clock for each of its dwords plus what the engine returned, counted
  // from its own start whatever its register writes did to clock_.
  clock_ = exec_time_ + cost(h.dwords + pixels, frac_);
  if (ib_pending_) {
    ib_pending_ = false;
    start_indirect();
  }
  // Runs following fillers without going back through read_head. An armed hang_after_ rules this
  // out because its allowance must be counted down at each packet.
  if (h.kind == Kind::Filler && !in_ib && !ib_active_ && !hang_after_) {
    // One clock each: cost(1, frac_) without a division per filler (frac_ stays below the clock).
    const std::uint64_t clock = chip_.preset_.engine_clock ? chip_.preset_.engine_clock : 10'000;
    // At engine_clock 30000 and factor 1, one filler takes 3 whole ns and adds 10000 to the
    // remainder.
    const std::uint64_t one = std::uint64_t(slow_) * 100'000, whole = one / clock, part = one % clock;
    // Published, fetched, unwritten since, and within this lap (a fetch never crosses the ring's end).
    const std::uint32_t* next = head() + 1;
    for (std::uint32_t left = head_dwords_ - 1;
         left && packet::Decode(*next).kind == Kind::Filler && clock_ <= limit && (!ahead || *budget);
         --left, ++next) {
      exec_time_ = clock_;
      rptr_ = (rptr_ + 1) & (dwords - 1);
      if (ahead) {
        --*budget;
        prefetched_.push_back({exec_time_, 1});
        ++prefetched_dwords_;
      }
      ++counters_.dwords;
      ++counters_.packets;
      ++counters_.fillers;
      frac_ += part;
      // Both frac_ and part are below the clock before the addition, so one subtraction is enough
      // to bring the sum back under it.
      const bool carry = frac_ >= clock;
      if (carry) frac_ -= clock;
      clock_ = exec_time_ + whole + carry;
    }
  }
  return true;
}

// The header at `card` with the dwords after it (at most `avail`, within its page), so that a short
// packet's payload comes with its header in one access. A window that ends inside the page is read
// again for the header alone: the header then fails or not exactly as it would on its own.
bool CommandProcessor::read_head(std::uint64_t card, std::uint32_t avail, Source from) {
  avail = std::max<std::uint32_t>(avail, 1);
  // A fetched head serves later packets too, as long as it came from the same source, the change
  // counter has not moved, and the address is a dword inside what was read.
  if (head_valid_ && head_from_ == from && card_.changes() == head_changes_ && card >= head_card_ &&
      !((card - head_card_) & 3) && (card - head_card_) / 4 < head_read_) {
    head_off_ = std::uint32_t((card - head_card_) / 4);
    head_dwords_ = std::min(head_read_ - head_off_, avail);
    return true;
  }
  // Dropped before reading, so a failed fetch cannot leave the old head looking valid.
  head_valid_ = false;
  head_off_ = 0;
  const std::uint64_t to_page_end = (kHeadPage - (card & (kHeadPage - 1))) / 4;
  head_dwords_ = std::uint32_t(std::min<std::uint64_t>({avail, kHeadDwords, to_page_end}));
  bool ok = card_.read_locked(card, head_.data(), 4 * std::size_t(head_dwords_));
  if (!ok) {
    head_dwords_ = 1;
    ok = card_.read_locked(card, head_.data(), 4);
  }
  if (ok) {
    head_read_ = head_dwords_;
    head_card_ = card;
    head_from_ = from;
    // The counter is sampled once the range is watched, under the same lock, so a later write into
    // the fetched dwords shows up as a difference.
    card_.watch_locked(card, 4 * std::size_t(head_read_));
    head_changes_ = card_.changes();
    head_valid_ = true;
    return true;
  }
  head_dwords_ = 0;
  return false;
}

// Returns the extra clocks to charge beyond the packet's dwords, which is zero unless an engine
// drew something.
std::uint64_t CommandProcessor::execute(const Header& h, std::uint32_t header) {
  switch (h.kind) {
    case Kind::Filler: ++counters_.fillers; return 0;
    case Kind::Reserved: fault(CpFault::ReservedHeader, 0, header); return 0;
    case Kind::Registers: {
      bool reported = false;
      for (std::uint32_t k = 0; k < payload_.size(); ++k) {
        // With index 100 and three payload dwords, a one-register packet writes register 100 three
        // times; otherwise registers 100, 101 and 102 are written.
        const std::uint32_t index = h.one_register ? h.index : h.index + k;
        if (index > packet::kLastRegister) {
          // Reported once for the packet, since the indices rise and the rest of its payload would
          // repeat the fault.
          if (!reported) fault(CpFault::RegisterIndex, index, payload_[k]);
          reported = true;
          continue;
        }
        packet_write(index, payload_[k]);
      }
      return 0;
    }
    case Kind::Command: return command(h.opcode, header);
  }
  return 0;
}

// Checks refusal and nesting before counting or logging, so a rejected write appears only as a
// fault. What passes goes through the chip's own register write and so reaches the handlers from
// install.
void CommandProcessor::packet_write(std::uint32_t index, std::uint32_t value) {
  if (Refused(index, f50_)) {
    fault(CpFault::RefusedRegister, index, value);
    return;
  }
  const bool indirect = index == ib_size_register();
  if (indirect && ib_active_) {
    fault(CpFault::NestedIndirect, index, value);
    return;
  }
  ++counters_.register_writes;
  if (Kept(index)) {
    if (kept_.size() >= kKeptWrites) kept_.pop_front();
    kept_.push_back({exec_time_, index, value});
  }
  chip_.reg_write(index, value, 0xFFFFFFFFu, RegisterAccess::CommandProcessor);
  if (indirect) ib_pending_ = true;  // runs once the rest of this packet has
}

std::uint64_t CommandProcessor::command(std::uint8_t opcode, std::uint32_t header) {
  namespace op = packet::op;
  switch (packet::UnitOf(opcode)) {
    case packet::Unit::CommandProcessor:
      switch (opcode) {
        case op::kNop:
        case op::kAbsent: ++counters_.nops; return 0;
        case op::kWaitIdle:
        case op::kSync:
          ++counters_.syncs;  // the engines run in order with the stream: nothing to wait for
          return 0;
        case op::kMemoryWrite:
          // Leaving the inner switch with break leads to the short-payload fault below it; cases
          // that are finished return instead.
          if (payload_.empty()) break;
          if (payload_[0] == packet::kMemoryFlush) {
            ++counters_.syncs;
            return 0;
          }
          if (payload_[0] == packet::kMemoryWriteDword) {
            if (payload_.size() < 3) break;
            const std::uint32_t at = payload_[1] & ~3u, value = payload_[2];
            if (card_.write_locked(at, &value, 4))
              ++counters_.memory_writes;
            else
              fault(CpFault::MemoryAddress, 0, at);
            return 0;
          }
          // A first payload dword that is neither of the two known forms is counted as unknown and
          // writes nothing.
          ++counters_.unknown_opcodes;
          return 0;
        case op::kEngineInit: {
          if (kept_packets_.size() >= kKeptPackets) kept_packets_.pop_front();
          // The header is stored in front of the payload, so the kept copy is the whole packet;
          // the oldest copy goes once 64 are held.
          std::vector<std::uint32_t> p{header};
          p.insert(p.end(), payload_.begin(), payload_.end());
          kept_packets_.push_back(std::move(p));
          return 0;
        }
        default: return 0;
      }
      fault(CpFault::ShortPayload, 0, header);
      return 0;
    case packet::Unit::Engine2d:
    case packet::Unit::Engine3d: {
      const std::size_t u = packet::UnitOf(opcode) == packet::Unit::Engine2d ? 0 : 1;
      // With no engine attached the packet is still consumed and costs its dwords, but it draws
      // nothing.
      if (!engines_[u]) {
        ++counters_.engine_skipped[u];
        return 0;
      }
      ++counters_.engine_packets[u];
      return engines_[u]->run(opcode, payload_);
    }
    case packet::Unit::Unknown: break;
  }
  ++counters_.unknown_opcodes;
  return 0;
}

// Publishes the read pointer once for a whole advance instead of after each packet. The register
// is updated even when the ring control turns the copy in memory off.
void CommandProcessor::write_back_rptr() {
  if (!rptr_dirty_) return;
  rptr_dirty_ = false;
  chip_.regs_[kRingRead] = rptr_;
  if (chip_.regs_[kRingControl] & kRingNoReadBack) return;
  const std::uint32_t at = chip_.regs_[kRingReadAddress] & ~3u;
  if (card_.write_locked(at, &rptr_, 4))
    ++counters_.read_write_backs;
  else
    fault(CpFault::WriteBackAddress, kRingReadAddress, at);
}

// Runs the secondary ring up to time t on a clock of its own. It works independently of hung_, so
// a hang of the main processor does not stop it.
void CommandProcessor::run_secondary(std::uint64_t t) {
  if (!secondary_on() || sq_waiting_) return;
  const std::uint32_t wptr = chip_.regs_[kSqWrite];
  if (sq_read_ == wptr) return;
  const auto size = secondary_dwords();
  if (!size || sq_read_ >= *size || wptr >= *size) {
    fault(CpFault::SecondarySize, kSqControl, chip_.regs_[kSqControl]);
    // Stops the fault from being reported again on each call; a write to the secondary engine's
    // registers, other than status, clears it.
    sq_waiting_ = true;
    return;
  }
  const std::uint64_t base = chip_.regs_[kSqBuffer] & ~3u;  // wide: no wrap round the card space
  while (sq_read_ != wptr && sq_clock_ <= t) {
    std::uint32_t d = 0;
    if (!card_.read_locked(base + 4ull * sq_read_, &d, 4)) {
      fault(CpFault::SecondaryAddress, kSqBuffer, std::uint32_t(base + 4ull * sq_read_));
      // Gives up on everything published so far and treats the ring as empty.
      sq_read_ = wptr;
      break;
    }
    std::uint32_t used = 1;
    const std::uint32_t offset = d & ~kSqPair;
    // Only these three offsets take the following dword as a value. Other dwords are stepped over
    // one at a time, each costing a clock.
    if ((d & kSqPair) && (offset == kSqPairCounterLow || offset == kSqPairCounterHigh || offset == kSqPairStatus)) {
      const std::uint32_t next = (sq_read_ + 1) % *size;
      if (next == wptr) {
        // The read pointer stays on the first dword, so once the write pointer moves the pair is
        // read again from its start.
        sq_waiting_ = true;  // its value is not written yet
        break;
      }
      std::uint32_t value = 0;
      if (!card_.read_locked(base + 4ull * next, &value, 4)) {
        fault(CpFault::SecondaryAddress, kSqBuffer, std::uint32_t(base + 4ull * next));
        sq_read_ = wptr;
        break;
      }
      // The pair gives a byte offset, while registers are numbered in dwords: offset 0x100 is
      // register 64.
      chip_.reg_write(offset / 4, value, 0xFFFFFFFFu, RegisterAccess::CommandProcessor);
      ++counters_.secondary_pairs;
      used = 2;
    }
    sq_read_ = (sq_read_ + used) % *size;
    counters_.secondary_dwords += used;
    sq_clock_ += cost(used, sq_frac_);
  }
  chip_.regs_[kSqRead] = sq_read_;
}

void CommandProcessor::advance(std::uint64_t t) {
  if (advancing_) return;  // a register write made by a packet reached the chip again
  advancing_ = true;
  run_secondary(t);
  head_valid_ = false;  // the driver and the secondary engine had their turn: what was fetched is fetched again
  if (!hung_) {
    // A packet starts if its time is not later than t, even if it finishes after it; the clock
    // then lies ahead and the next packet waits.
    while (can_run() && !waiting_ && clock_ <= t && !hung_)
      if (!step(nullptr, t)) break;
    // What follows in the stream is fetched now and drawn in its own time: the read pointer moves on as
    // a prefetching processor's does, the engines stay busy until the last packet's time has passed.
    while (!prefetched_.empty() && prefetched_.front().start <= t) {
      prefetched_dwords_ -= prefetched_.front().dwords;
      prefetched_.pop_front();
    }
    // An armed hang turns prefetching off, so that it takes hold at its packet's own time and not
    // early.
    if (!hang_after_ && !hang_opcode_) {
      // Dwords fetched ahead whose start still lies in the future use up the allowance, and
      // std::min keeps the subtraction from wrapping.
      std::uint32_t budget = kPrefetchDwords - std::min(kPrefetchDwords, prefetched_dwords_);
      const std::uint64_t horizon = t + kPrefetchNs;
      while (can_run() && !waiting_ && !hung_ && budget && clock_ <= horizon && (ib_active_ || ring_pending()))
        if (!step(&budget, horizon)) break;
    }
    // Due interrupts come after the packets, and a hung processor holds them back until it
    // recovers or is reset.
    while (!hung_ && !context_due_.empty() && context_due_.front() <= t) {
      context_due_.pop_front();
      raise(irq::kTimestamp);
    }
  }
  write_back_rptr();
  advancing_ = false;
}

// Gives the earliest time at which advance would have work, or UINT64_MAX if there is none. Its
// conditions mirror those in advance, so a change to one needs the same change in the other.
std::uint64_t CommandProcessor::next_event() const {
  std::uint64_t t = UINT64_MAX;
  if (!hung_) {
    if (!context_due_.empty()) t = context_due_.front();
    if (can_run() && !waiting_ && (ib_active_ || ring_pending())) t = std::min(t, clock_);
  }
  if (!sq_waiting_ && secondary_pending()) t = std::min(t, sq_clock_);
  return t;
}

std::uint32_t CommandProcessor::status_bits(std::uint64_t now) const {
  std::uint32_t bits = 0;
  if (now < mode_change_until_) bits |= kStatusModeChange;
  const bool cmd = commanded();
  // A processor told to run without its microcode reads as busy, just like a hung one, even with
  // an empty ring.
  if (hung_ || (cmd && !microcode_loaded())) bits |= kStatusBusy;
  if (cmd && (ib_active_ || ring_pending())) bits |= kStatusBusy | kStatusFetched;
  // The clock lies past the present while the last packet started, prefetched ones included, has
  // not had its full time.
  if (now < clock_) bits |= kStatusBusy | kStatusPacket;
  return bits;
}

bool CommandProcessor::context_busy(std::uint64_t now) const {
  // In a hang an overdue interrupt still counts as busy, since advance will not deliver it.
  return !context_due_.empty() && (hung_ || context_due_.front() > now);
}

// Stops the processor and drops the work in flight, but keeps the ring pointers and the uploaded
// microcode, so the driver has to command it to run again. The hang itself stays if the caller
// passes stuck or set_stuck was used.
void CommandProcessor::soft_reset(bool stuck) {
  std::lock_guard g(chip_.mu_);
  if (f50_)
    chip_.regs_[kF50MeControl] |= kF50MeHalt;
  else
    chip_.regs_[kCpMode] &= ~(0xFu << kModeShift);
  ib_pending_ = false;
  end_indirect();
  context_due_.clear();
  if (!stuck && !stuck_) {
    hung_ = false;
    hang_after_.reset();
    hang_opcode_.reset();
  }
  clock_ = chip_.now();  // the packet in flight is abandoned, and what was fetched behind it
  prefetched_.clear();
  prefetched_dwords_ = 0;
  waiting_ = false;
  head_valid_ = false;
}

// Puts the processor's own state back to its start, counters and logs included. The slow factor,
// the dropped-interrupt setting and the attached engines stay as they were.
void CommandProcessor::power_on(std::uint64_t now) {
  rptr_ = 0;
  head_valid_ = false;
  rptr_dirty_ = waiting_ = false;
  ib_active_ = ib_pending_ = false;
  ib_next_ = ib_left_ = 0;
  clock_ = sq_clock_ = now;
  frac_ = sq_frac_ = 0;
  prefetched_.clear();
  prefetched_dwords_ = 0;
  mode_change_until_ = 0;
  context_due_.clear();
  ucode_.fill(0);
  ucode_loaded_.reset();
  // The f50_ test in the loop condition keeps other families away from tables that were never
  // sized.
  for (unsigned t = 0; t < 2 && f50_; ++t) {
    std::fill(f50_ucode_[t].begin(), f50_ucode_[t].end(), 0);
    std::fill(f50_loaded_[t].begin(), f50_loaded_[t].end(), false);
  }
  f50_addr_ = {};
  f50_count_ = {};
  if (!stuck_) {
    hung_ = false;
    hang_after_.reset();
    hang_opcode_.reset();
  }
  sq_read_ = 0;
  sq_waiting_ = false;
  counters_ = {};
  kept_.clear();
  kept_packets_.clear();
}

// ------------------------------------------------------------------------------------------------
// Fault modes and accessors

void CommandProcessor::hang_now() { set_hung(true); }

void CommandProcessor::set_hung(bool hung) {
  // Coming back brings its next packet forward: the chip reports it as an access would.
  chip_.change_model([&] {
    if (hung) {
      hung_ = true;
      return;
    }
    // A stuck processor ignores the request to recover until set_stuck(false).
    if (stuck_) return;
    hung_ = false;
    hang_after_.reset();
    hang_opcode_.reset();
    // Moves the clock up to the present, so the time spent hung is not made up with packets run in
    // the past.
    kick();
  });
}

// The allowance is counted in whole packets' dwords; 0 hangs the processor before its next packet.
void CommandProcessor::hang_after(std::uint64_t dwords) {
  std::lock_guard g(chip_.mu_);
  hang_after_ = dwords;
}

void CommandProcessor::hang_at_opcode(std::uint8_t opcode) {
  std::lock_guard g(chip_.mu_);
  hang_opcode_ = opcode;
}

void CommandProcessor::set_slow(unsigned factor) {
  std::lock_guard g(chip_.mu_);
  // A factor of 0 becomes 1, because cost multiplies by it and packets would otherwise take no
  // time.
  slow_ = std::max(1u, factor);
}

void CommandProcessor::set_drop_interrupts(bool drop) {
  std::lock_guard g(chip_.mu_);
  drop_irq_ = drop;
}

// Does not hang the processor by itself; it only keeps an existing or later hang from being
// cleared.
void CommandProcessor::set_stuck(bool stuck) {
  std::lock_guard g(chip_.mu_);
  stuck_ = stuck;
}

// Keeps a plain pointer, so the engine must outlive its use here. Passing null detaches it, and
// units other than the two engines are ignored.
void CommandProcessor::attach_engine(packet::Unit unit, PacketEngine* engine) {
  std::lock_guard g(chip_.mu_);
  if (unit == packet::Unit::Engine2d) engines_[0] = engine;
  if (unit == packet::Unit::Engine3d) engines_[1] = engine;
}

CpState CommandProcessor::state() const {
  std::lock_guard g(chip_.mu_);
  CpState s;
  s.family50 = f50_;
  s.commanded = commanded();
  s.microcode = microcode_loaded();
  s.hung = hung_;
  s.stuck = stuck_;
  s.slow = slow_;
  s.drop_interrupts = drop_irq_;
  s.ring_base = chip_.regs_[kRingBase];
  // An invalid size field is reported as 0, which describe uses to tell a usable ring from a bad
  // one.
  s.ring_dwords = ring_dwords().value_or(0);
  s.read = rptr_;
  s.write = chip_.regs_[kRingWrite];
  s.indirect = ib_active_;
  s.indirect_left = ib_left_;
  s.secondary_on = secondary_on();
  s.secondary_read = sq_read_;
  s.secondary_write = chip_.regs_[kSqWrite];
  return s;
}

CpCounters CommandProcessor::counters() const {
  std::lock_guard g(chip_.mu_);
  return counters_;
}

std::vector<CpKeptWrite> CommandProcessor::kept_writes() const {
  std::lock_guard g(chip_.mu_);
  return {kept_.begin(), kept_.end()};
}

std::vector<std::vector<std::uint32_t>> CommandProcessor::kept_packets() const {
  std::lock_guard g(chip_.mu_);
  return {kept_packets_.begin(), kept_packets_.end()};
}

std::string CommandProcessor::describe() const {
  // The two snapshots take the lock separately, so the counters may be slightly newer than the
  // state beside them.
  const CpState s = state();
  const CpCounters c = counters();
  std::string out = s.commanded ? (s.microcode ? "running" : "told to run without its microcode") : "stopped";
  if (s.hung) out += s.stuck ? ", hung (stuck)" : ", hung";
  out += s.microcode ? ", microcode loaded" : ", no microcode";
  char buf[160];
  if (s.ring_dwords)
    std::snprintf(buf, sizeof buf, ", ring at 0x%08X of %u dwords, read %u, write %u", s.ring_base, s.ring_dwords,
                  s.read, s.write);
  else
    std::snprintf(buf, sizeof buf, s.ring_base ? ", ring size field out of range" : ", no ring set up");
  out += buf;
  std::snprintf(buf, sizeof buf, "; %llu packets, %llu dwords, %llu faults", static_cast<unsigned long long>(c.packets),
                static_cast<unsigned long long>(c.dwords), static_cast<unsigned long long>(c.all_faults()));
  out += buf;
  return out;
}

// Covers the whole table, with entries not yet uploaded counted as zeros; a table number that does
// not exist gives 0.
std::uint32_t CommandProcessor::microcode_crc(unsigned table) const {
  std::lock_guard g(chip_.mu_);
  if (f50_) return table < 2 ? Crc32(f50_ucode_[table].data(), f50_ucode_[table].size()) : 0;
  if (table != 0) return 0;
  std::array<std::uint32_t, 2 * kUcodePairs> words{};
  for (std::uint32_t i = 0; i < kUcodePairs; ++i) {
    // The high half goes first, so the pair 0x1111111122222222 is hashed as 0x11111111 and then
    // 0x22222222.
    words[2 * i] = std::uint32_t(ucode_[i] >> 32);
    words[2 * i + 1] = std::uint32_t(ucode_[i]);
  }
  return Crc32(words.data(), words.size());
}

}  // namespace sim::hw
