// Timed events of a device model, driven by virtual time.
#pragma once

#include <cstdint>

namespace sim::nt {

// A device model with timed events of its own (a chip's vertical blank, timer, command-processor work).
// The kernel calls run_until on the thread that moved time past the source's next event (a register
// access tick, a stall, a counter read, or the jump of a quiescent machine), outside the kernel's locks
// and never concurrently for one source. When another thread is already running the source, that thread
// runs it again to the later time before it lets go of it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Virtual ns of the next event; UINT64_MAX for none. Called with no kernel lock held.
  virtual std::uint64_t next_event_ns() = 0;
  // Time has reached now_ns: raise every event due by then (may deliver interrupts, queue DPCs, write
  // memory). Afterwards next_event_ns() is later than now_ns. May be called with nothing due.
  virtual void run_until(std::uint64_t now_ns) = 0;
  // run_until, then next_event_ns: a source may answer both from one look at its state.
  virtual std::uint64_t run_until_next(std::uint64_t now_ns) {
    run_until(now_ns);
    return next_event_ns();
  }
};

}  // namespace sim::nt
