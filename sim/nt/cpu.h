// Processors: the interrupt level of each thread, the processor it runs on, and one DPC queue per
// processor drained by that processor's dispatcher thread. A queue does not drain while any thread on
// its processor is at dispatch level or above, as on a real machine, so cross-processor waits can
// deadlock here exactly as they would there. The dispatcher threads are actors of the machine: blocked
// while their queue is empty or held, counted running again the moment a DPC they can run is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "nt/host_threads.h"
#include "nt/quiescence.h"
#include "win/ke.h"

namespace sim::nt {

class Clock;

class Cpu {
 public:
  Cpu(unsigned processors, Clock& clock, Quiescence& quiescence);
  ~Cpu();

  unsigned count() const { return static_cast<unsigned>(procs_.size()); }

  // The calling thread's state.
  static KIRQL irql();
  static unsigned current();
  void raise(KIRQL level, KIRQL* old);
  void lower(KIRQL level);
  // Runs the calling thread on processor p from now on (tests; system threads are spread by the kernel).
  void set_current(unsigned p);

  // DPCs.
  bool insert(KDPC* dpc, void* a1, void* a2);
  bool remove(KDPC* dpc);
  // Blocks until every queue is empty and no DPC runs (a kernel wait). Must not be called at dispatch level.
  void wait_idle();
  std::uint64_t dpcs_run() const;

  // Stops the dispatcher threads; queued DPCs are dropped (the machine is going away).
  void shutdown();

 private:
  struct Proc {
    std::deque<KDPC*> queue;
    unsigned held = 0;  // threads on this processor at dispatch level or above
    bool running = false;
    WaitList wake;  // its dispatcher thread, waiting for a DPC it can run
    HostThread worker;
  };
  void run(unsigned p);
  void hold(unsigned p, int delta);

  Clock& clock_;
  mutable std::mutex mu_;
  WaitList idle_;  // wait_idle's callers
  std::vector<std::unique_ptr<Proc>> procs_;
  bool stopping_ = false;
  std::uint64_t run_count_ = 0;
};

// The processor's pause instruction (KeYieldProcessor): the ready actors run first, then the clock moves a
// quantum, or up to the next alarm for a thread alone on the machine.
void PauseProcessor();

// Asserts on the calling thread's level (for code that relies on running at or below a level).
void AssertIrqlAtMost(KIRQL level, const char* where);
void AssertIrqlIs(KIRQL level, const char* where);

}  // namespace sim::nt
