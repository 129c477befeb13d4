// How a thread outside the kernel takes part in the machine (see nt/quiescence.h for why it must).
//
//   sim::nt::ActorThread setter([&] { ...; KeSetEvent(&e, 0, FALSE); }, "setter");  // known before it starts
//   setter.join();                      // a kernel wait: the machine may move on meanwhile
//   sim::nt::ActorGuard actor("ui");    // the calling thread, for the guard's life
//   sim::nt::Mutex m;                   // a simulator lock that may be held across a kernel wait
//
// The thread that boots a kernel is an actor already, for the kernel's life. Only one actor acts at a time
// (it holds the machine's run token): a thread that spins on a flag another actor sets pauses as it spins
// (KeYieldProcessor), which lets the others run; time does not move while it spins.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nt/host_threads.h"
#include "nt/quiescence.h"

namespace sim::nt {

// Makes the calling thread an actor of the booted kernel for the guard's life (nothing when it already is
// one). Aborts with no kernel booted.
class ActorGuard {
 public:
  explicit ActorGuard(std::string name = "thread");
  ~ActorGuard();
  ActorGuard(const ActorGuard&) = delete;
  ActorGuard& operator=(const ActorGuard&) = delete;

 private:
  Actor* actor_ = nullptr;  // null when the thread already was an actor
};

// A host thread that acts on the machine: enrolled by its creator before it starts, so there is no
// instant at which it runs unknown; it leaves when its function returns. An exception its function throws
// (a bug check, a failed test assertion's exception) comes out of join().
class ActorThread {
 public:
  ActorThread() = default;
  explicit ActorThread(std::function<void()> fn, std::string name = "thread");
  ActorThread(ActorThread&&) noexcept;
  ActorThread& operator=(ActorThread&&) noexcept;
  ~ActorThread();  // joins

  // Waits for the function to return, as a kernel wait of the caller.
  void join();
  bool joinable() const { return state_ != nullptr; }

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    WaitList joiners;
    std::exception_ptr error;
    HostThread host;
  };
  std::unique_ptr<State> state_;
};

// A lock of the simulator that a holder may keep across a kernel wait. A thread waiting for it counts as
// blocked; the release counts its waiters running again at that moment (the one that gets it runs on,
// the others block again), so the machine never looks quiet while the next holder has yet to run.
// Recursive when constructed so.
class Mutex {
 public:
  explicit Mutex(bool recursive = false) : recursive_(recursive) {}
  void lock();
  bool try_lock();
  void unlock();
  // Threads waiting for it now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  WaitList waiters_;
  std::uint64_t owner_ = 0;  // the holder's ThreadUse()
  unsigned depth_ = 0;
  const bool recursive_;
};

class RecursiveMutex : public Mutex {
 public:
  RecursiveMutex() : Mutex(true) {}
};

}  // namespace sim::nt
