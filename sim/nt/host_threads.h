// Host threads for the machine's own threads (processor dispatchers, the quiescence keeper, system
// threads, actor threads): taken from a process-wide pool of parked threads instead of being created
// each time, since a test program boots hundreds of machines and each starts and ends several threads.
//
//   sim::nt::HostThread t([&] { ... });  // a parked thread runs it, or a new one when none is parked
//   t.join();                            // waits for the function's end (the thread parks for the next)
//
// A use starts as a new thread would: the thread-local state of every module that registered a reset
// (ThreadReset) is put back after each use, and the creator's signal mask applies. The host thread's
// std::thread::id outlives a use, so whatever must tell one thread's use from a later one (lock owners,
// the runner of a routine) keeps ThreadUse() instead. At most a bound of threads stay parked; the others
// end. Threads parked at process exit hold nothing and touch nothing: the pool is never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace sim::nt {

// The calling thread's current use: a number unique in the process, never handed out again (a pooled
// thread's next use, or a new thread that the host gives an ended one's id, gets another).
std::uint64_t ThreadUse();

// Registers a function that puts the calling thread's thread-local state of one module back as a new
// thread has it; the pool runs every registered function on a thread after each use. Made at namespace
// scope of the module: `const sim::nt::ThreadReset kReset([] { t_state = {}; });`
class ThreadReset {
 public:
  explicit ThreadReset(void (*reset)());
};

class HostThread {
 public:
  HostThread() noexcept = default;
  // Runs fn on a parked thread, or a new one; throws std::system_error when no thread can be had. An
  // exception leaving fn ends the process, as from a std::thread.
  explicit HostThread(std::function<void()> fn);
  HostThread(HostThread&&) noexcept;
  HostThread& operator=(HostThread&&) noexcept;  // ends the process when this one is still joinable
  ~HostThread();                                 // the same

  bool joinable() const noexcept { return use_ != nullptr; }
  // Waits for the function to return (and the thread's thread-local state to be reset).
  void join();
  // The use this handle runs (0 when not joinable): equal to ThreadUse() on its thread while it runs.
  std::uint64_t use() const noexcept;
  // Whether the calling thread is this handle's use.
  bool is_current() const noexcept;

  struct Use;

 private:
  std::shared_ptr<Use> use_;
};

struct HostThreadStats {
  std::size_t parked = 0;   // waiting for a use now
  std::size_t created = 0;  // threads made since the process started
  std::size_t ended = 0;    // of those, ended because the pool was at its bound
  std::uint64_t uses = 0;   // uses begun
};
HostThreadStats HostThreadPool();
// How many threads may stay parked (16 unless changed); the previous bound. A lower bound takes effect
// as threads next come back from a use.
std::size_t SetHostThreadPoolBound(std::size_t bound);

}  // namespace sim::nt
