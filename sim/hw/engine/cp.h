// The chip's command processor: it consumes the ring (and the indirect buffers the ring starts) from
// the card address space, runs the packets of packets.h (register writes through the registers'
// behaviours, its own command packets), hands drawing packets to the engines beside it, writes the read
// pointer and the scratch registers back to memory, raises the time-stamp interrupts and runs the
// secondary engine's queue. Work costs virtual time: one engine clock per dword and per pixel, so its
// progress, status bits and write-backs follow the clock lazily (every register access and the chip's
// run as an event source bring it up to date).
//
// Fault modes for recovery tests: hang now, after n more dwords or at an opcode; slow by a factor; drop
// its interrupts; stuck (no reset brings it back). Bad input (a ring size outside 2^9..2^24 bytes, an
// address no window maps, an index above 16383, a packet past its buffer, a short payload, a write
// pointer beyond the ring, a refused register) is counted and traced in the access log; reads give zeros,
// writes are dropped and the rest of the stream or buffer is skipped.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hw/engine/packets.h"

namespace sim::hw {

class CardSpace;
class Chip;

// An engine beside the command processor (2D, 3D) that runs the command packets of its unit.
class PacketEngine {
 public:
  virtual ~PacketEngine() = default;
  // Runs one packet; answers the pixels it touched (each costs one engine clock).
  virtual std::uint64_t run(std::uint8_t opcode, std::span<const std::uint32_t> payload) = 0;
};

enum class CpFault : std::uint8_t {
  RingSize,          // 449 bits 0-5 outside 2^9..2^24 bytes
  RingAddress,       // a ring dword no window maps
  WritePointer,      // 453 beyond the ring
  IndirectAddress,   // an indirect-buffer dword no window maps
  NestedIndirect,    // 463 written from inside an indirect buffer
  PastEnd,           // a packet past the end of its indirect buffer, or longer than the ring
  ShortPayload,      // a command packet shorter than its opcode needs
  RegisterIndex,     // a register write above index 16383
  RefusedRegister,   // a packet write of a register the command processor keeps to itself
  WriteBackAddress,  // read-pointer or scratch write-back to an unmapped card address
  MemoryAddress,     // a memory-write packet to an unmapped card address
  ReservedHeader,    // a header of kind 1
  SecondaryAddress,  // a secondary-engine dword no window maps
  SecondarySize,     // 2021 size code or 2024 beyond the secondary buffer
  Count
};
std::string_view to_string(CpFault f);

struct CpCounters {
  std::uint64_t dwords = 0, packets = 0, register_writes = 0, fillers = 0, nops = 0, syncs = 0, indirect_buffers = 0,
                memory_writes = 0, unknown_opcodes = 0, read_write_backs = 0, scratch_write_backs = 0, interrupts = 0,
                interrupts_dropped = 0, secondary_dwords = 0, secondary_pairs = 0;
  std::array<std::uint64_t, 2> engine_packets{};  // handed to the 2D / 3D engine
  std::array<std::uint64_t, 2> engine_skipped{};  // 2D / 3D packets with no engine attached
  std::array<std::uint64_t, std::size_t(CpFault::Count)> faults{};
  std::uint64_t fault(CpFault f) const { return faults[std::size_t(f)]; }
  std::uint64_t all_faults() const;
};

// A state-marker or synchronisation write made by a packet (5011, 1480, 1477, 3339, 3223).
struct CpKeptWrite {
  std::uint64_t time_ns;
  std::uint32_t index, value;
  bool operator==(const CpKeptWrite&) const = default;
};

struct CpState {
  bool family50 = false;
  bool commanded = false;  // mode 8 (family 50: micro-engine enabled and not halted)
  bool microcode = false;  // the whole image loaded
  bool hung = false, stuck = false;
  unsigned slow = 1;
  bool drop_interrupts = false;
  std::uint32_t ring_base = 0, ring_dwords = 0;  // 0 dwords: the size field is out of range
  std::uint32_t read = 0, write = 0;             // dwords
  bool indirect = false;                         // an indirect buffer runs
  std::uint32_t indirect_left = 0;
  bool secondary_on = false;
  std::uint32_t secondary_read = 0, secondary_write = 0;
};

class CommandProcessor {
 public:
  // The fetch queue: engine and padding packets of at most this many dwords are taken (the read pointer
  // passes them) and drawn ahead of their time, so that one round of the machine's events runs many of
  // them; the engines stay busy until that time has passed. Register writes (stamps, interrupts) and
  // the processor's own commands wait for their time.
  static constexpr std::uint32_t kPrefetchDwords = 256;
  // ... and no further than this much engine time ahead: a long packet (a screen fill) keeps the stream
  // behind it in the ring, so a driver waits on the read pointer rather than on the status register.
  static constexpr std::uint64_t kPrefetchNs = 50'000;

  CommandProcessor(Chip& chip, CardSpace& card, bool family50);
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // ---- called by the chip with its lock held ----
  void install();                                      // the register behaviours it owns
  void power_on(std::uint64_t now);                    // everything but the fault configuration back to reset
  void advance(std::uint64_t now);                     // runs what is due by then
  std::uint64_t next_event() const;                    // UINT64_MAX: nothing
  std::uint32_t status_bits(std::uint64_t now) const;  // its bits of the engine status register
  bool context_busy(std::uint64_t now) const;          // 484 bit 21
  // The engine soft reset (60 bit 0): mode 0 with the read pointer kept, the indirect buffer and
  // pending interrupts dropped, the hang cleared unless stuck (or `stuck` says the reset fails).
  void soft_reset(bool stuck = false);

  // ---- fault modes (take the chip's lock) ----
  void hang_now();
  void hang_after(std::uint64_t dwords);     // hangs at the packet that would take it past `dwords` more
  void hang_at_opcode(std::uint8_t opcode);  // hangs when it meets a command packet with this opcode
  void set_hung(bool hung);                  // hang now, or come back (unless stuck)
  void set_slow(unsigned factor);            // every cost times `factor` (1: normal)
  void set_drop_interrupts(bool drop);
  void set_stuck(bool stuck);

  // ---- engines beside it (the 2D and 3D engines attach here) ----
  void attach_engine(packet::Unit unit, PacketEngine* engine);

  // ---- model accessors (take the chip's lock) ----
  CpState state() const;
  CpCounters counters() const;
  std::vector<CpKeptWrite> kept_writes() const;
  std::vector<std::vector<std::uint32_t>> kept_packets() const;  // op::kEngineInit packets, header included
  // One line for reports: running or not, microcode, ring, progress, faults, hang.
  std::string describe() const;
  // CRC-32 of a loaded microcode image (table 0: the pairs, high dword then low dword; family 50: table 0
  // or 1 of 6144 dwords).
  std::uint32_t microcode_crc(unsigned table = 0) const;

 private:
  enum class Source : std::uint8_t { Ring, Indirect };

  // Register behaviours.
  void write_wptr(std::uint32_t v);
  void write_mode(std::uint32_t i, std::uint32_t v, std::uint32_t m);
  void write_ucode(std::uint32_t i, std::uint32_t v);
  void write_scratch(unsigned i, std::uint32_t v);
  void write_context_save(std::uint32_t v);
  void write_secondary(std::uint32_t i, std::uint32_t v, std::uint32_t m);
  std::uint32_t read_secondary(std::uint32_t i) const;

  // Execution.
  bool commanded() const;
  bool microcode_loaded() const;
  bool can_run() const { return commanded() && microcode_loaded() && !hung_; }
  std::optional<std::uint32_t> ring_dwords() const;
  bool ring_pending() const;
  bool step(std::uint32_t* budget, std::uint64_t limit);
  bool read_head(std::uint64_t card, std::uint32_t avail, Source from);
  std::uint64_t execute(const packet::Header& h, std::uint32_t header);
  void packet_write(std::uint32_t index, std::uint32_t value);
  std::uint64_t command(std::uint8_t opcode, std::uint32_t header);
  void run_secondary(std::uint64_t t);
  void write_back_rptr();
  void start_indirect();
  void end_indirect();
  bool secondary_on() const;
  std::optional<std::uint32_t> secondary_dwords() const;
  bool secondary_pending() const;
  void check_compare();
  void raise(std::uint32_t bit);
  void fault(CpFault f, std::uint32_t index, std::uint32_t value);
  void kick();
  void kick_secondary();
  std::uint64_t cost(std::uint64_t clocks, std::uint64_t& frac) const;
  std::uint64_t time() const;
  std::uint32_t ib_size_register() const;
  std::uint32_t ib_address_register() const;
  std::uint32_t status_register() const;

  Chip& chip_;
  CardSpace& card_;
  const bool f50_;
  // Families 60 and 61 carry their microengine's image on the chip: no driver loads one there.
  const bool resident_microcode_;

  // What every round reads comes first, on few cache lines; the large tables last.

  // Ring and indirect buffer.
  std::uint32_t rptr_ = 0;
  bool rptr_dirty_ = false;
  bool waiting_ = false;  // an incomplete packet waits for its dwords, or the pointers are out of range
  bool ib_active_ = false, ib_pending_ = false;
  std::uint64_t ib_next_ = 0;  // wide: a buffer running past the top of the card space does not wrap round
  std::uint32_t ib_left_ = 0;

  // Time: when it is free for its next packet; the remainder of the clock conversion.
  std::uint64_t clock_ = 0, frac_ = 0;
  bool executing_ = false, advancing_ = false;
  std::uint64_t exec_time_ = 0;
  std::uint64_t mode_change_until_ = 0;

  // The packet header last read and the dwords that came with it (head_dwords_ of them, from head()).
  // The dwords fetched at head_card_ (head_read_ of them) serve the packets behind the first as well,
  // while the fetch stands (head_valid_): within one round, through packets that leave the windows
  // and the fetched memory as they were (padding, drawing that wrote none of it).
  static constexpr std::uint64_t kHeadDwords = 64, kHeadPage = 4096;
  std::uint32_t head_off_ = 0, head_dwords_ = 0, head_read_ = 0;
  std::uint64_t head_card_ = 0, head_changes_ = 0;
  Source head_from_ = Source::Ring;
  bool head_valid_ = false;
  const std::uint32_t* head() const { return head_.data() + head_off_; }

  // Fault modes.
  bool hung_ = false, stuck_ = false, drop_irq_ = false;
  unsigned slow_ = 1;
  std::optional<std::uint64_t> hang_after_;
  std::optional<std::uint8_t> hang_opcode_;

  // Secondary engine.
  std::uint32_t sq_read_ = 0;
  bool sq_waiting_ = false;  // a pair waits for its value dword
  std::uint64_t sq_clock_ = 0, sq_frac_ = 0;

  std::array<PacketEngine*, 2> engines_{};
  std::bitset<reg::kUcodePairs> ucode_loaded_;
  std::uint32_t prefetched_dwords_ = 0;
  CpCounters counters_;

  std::array<std::uint32_t, kHeadDwords> head_{};
  std::vector<std::uint32_t> payload_;
  std::deque<std::uint64_t> context_due_;
  // Packets run ahead of their time (fetched): when each starts and its dwords.
  struct Prefetched {
    std::uint64_t start;
    std::uint32_t dwords;
  };
  // Each holds a dword at least and they hold kPrefetchDwords at most together: a fixed ring, oldest first.
  struct PrefetchQueue {
    std::uint32_t first = 0, count = 0;
    std::array<Prefetched, kPrefetchDwords> at{};
    bool empty() const { return count == 0; }
    const Prefetched& front() const { return at[first]; }
    void pop_front() { first = (first + 1) % kPrefetchDwords, --count; }
    void push_back(const Prefetched& p) { at[(first + count++) % kPrefetchDwords] = p; }
    void clear() { first = count = 0; }
  };
  PrefetchQueue prefetched_;

  // Microcode.
  std::array<std::uint64_t, reg::kUcodePairs> ucode_{};
  std::array<std::vector<std::uint32_t>, 2> f50_ucode_;
  std::array<std::vector<bool>, 2> f50_loaded_;
  std::array<std::uint32_t, 2> f50_addr_{}, f50_count_{};

  std::deque<CpKeptWrite> kept_;
  std::deque<std::vector<std::uint32_t>> kept_packets_;
};

}  // namespace sim::hw
