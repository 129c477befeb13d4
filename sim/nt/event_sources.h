// The kernel's list of event sources: each one's next event (as last asked), an alarm of the clock at
// the earliest of them, and the runs of sources whose events time has reached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "nt/event_source.h"

namespace sim::nt {

class Clock;

class EventSources {
 public:
  explicit EventSources(Clock& clock);
  ~EventSources();

  // A source is asked for its next event when added. Adding one twice is a broken contract.
  void add(EventSource* s);
  // Returns once no run of the source is in progress on another thread (a source may remove itself
  // from inside run_until). The caller must not hold a lock that the source's run_until takes.
  void remove(EventSource* s);
  // The source's next event may have moved earlier: it is run at the next tick (or jump), which asks it
  // again. Never calls the source, so a source may call this under its own lock.
  void changed(EventSource* s);
  std::size_t size() const;

  // The clock's alarm: runs every source whose next event is at or before now.
  void run(std::uint64_t now);
  // Stops running sources (shut-down).
  void shutdown();

 private:
  struct Entry {
    EventSource* source = nullptr;
    std::uint64_t next = UINT64_MAX;  // never later than the source's real next event
    std::uint64_t changes = 0;        // calls of changed(), to tell a stale answer from a fresh one
    bool running = false;
    std::uint64_t runner = 0;  // the ThreadUse() of the thread running it
    std::uint64_t upto = 0;  // the time the runner is asked to reach
    bool removed = false;
  };
  std::list<std::shared_ptr<Entry>>::iterator find_locked(EventSource* s);
  void rearm_locked();
  void run_one(Entry& e, bool taken, std::uint64_t upto, std::uint64_t changes);
  template <class Pred>
  void until_idle(std::unique_lock<std::mutex>& lk, Pred idle);

  Clock& clock_;
  unsigned alarm_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // a run ended
  std::list<std::shared_ptr<Entry>> entries_;  // a run holds its entry while it lasts
  bool stopping_ = false;
};

}  // namespace sim::nt
