#include "nt/event_sources.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "nt/clock.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/quiescence.h"

namespace sim::nt {

namespace {
// Runs of one source that leave its next event where it was before a source is taken to be broken.
constexpr int kStuckRuns = 3;
}  // namespace

EventSources::EventSources(Clock& clock) : clock_(clock) {
  alarm_ = clock_.add_alarm([this](std::uint64_t now) { run(now); });
}

EventSources::~EventSources() { shutdown(); }

void EventSources::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  clock_.set_alarm(alarm_, UINT64_MAX);
  until_idle(lk, [&] {
    for (auto& e : entries_)
      if (e->running && e->runner != ThreadUse()) return false;
    return true;
  });
}

// A run on another thread ends before the caller goes on. Its runner may be an actor that paused inside it
// (an interrupt service polling the chip): the ready actors run meanwhile instead of a host wait with the
// token.
template <class Pred>
void EventSources::until_idle(std::unique_lock<std::mutex>& lk, Pred idle) {
  while (!idle()) {
    lk.unlock();
    const bool others_ran = Quiescence::yield();
    lk.lock();
    if (!others_ran && !idle()) idle_cv_.wait(lk);
  }
}

std::list<std::shared_ptr<EventSources::Entry>>::iterator EventSources::find_locked(EventSource* s) {
  return std::find_if(entries_.begin(), entries_.end(), [s](const auto& e) { return e->source == s; });
}

void EventSources::add(EventSource* s) {
  if (!s) Fatal("add_event_source: null source");
  const std::uint64_t next = s->next_event_ns();
  {
    std::lock_guard lk(mu_);
    if (find_locked(s) != entries_.end()) Fatal("add_event_source: the source is already added");
    auto e = std::make_shared<Entry>();
    e->source = s;
    e->next = next;
    entries_.push_back(std::move(e));
    rearm_locked();
  }
  clock_.check();
}

void EventSources::remove(EventSource* s) {
  std::unique_lock lk(mu_);
  auto it = find_locked(s);
  if (it == entries_.end()) Fatal("remove_event_source: not an added source");
  std::shared_ptr<Entry> e = *it;
  e->removed = true;
  entries_.erase(it);
  rearm_locked();
  // A source removing itself from its own run does not wait for that run.
  until_idle(lk, [&] { return !e->running || e->runner == ThreadUse(); });
}

void EventSources::changed(EventSource* s) {
  std::lock_guard lk(mu_);
  auto it = find_locked(s);
  if (it == entries_.end()) Fatal("event_source_changed: not an added source");
  Entry& e = **it;
  // From inside its own run: the runner asks for the next event once the run returns.
  if (e.running && e.runner == ThreadUse()) return;
  e.next = 0;  // asked again at the next tick
  e.changes++;
  rearm_locked();
}

std::size_t EventSources::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void EventSources::rearm_locked() {
  std::uint64_t next = UINT64_MAX;
  if (!stopping_)
    for (auto& e : entries_) next = std::min(next, e->next);
  clock_.set_alarm(alarm_, next);
}

void EventSources::run(std::uint64_t now) {
  // Held in place for the few sources a machine has (a run is on every path that moves time).
  constexpr std::size_t kInline = 8;
  struct Mine {
    std::shared_ptr<Entry> e;
    std::uint64_t changes = 0;
  };
  std::array<Mine, kInline> first;
  std::size_t count = 0;
  std::vector<Mine> more;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (auto& e : entries_) {
      if (e->next > now) continue;
      if (e->running) {
        e->upto = std::max(e->upto, now);  // its runner goes on to this time before it lets go
        continue;
      }
      e->running = true;
      e->runner = ThreadUse();
      e->upto = now;
      if (count < kInline)
        first[count++] = {e, e->changes};
      else
        more.push_back({e, e->changes});
    }
  }
  // The first runs as taken; the others look again, since a run before theirs may have removed them.
  for (std::size_t i = 0; i < count; ++i) run_one(*first[i].e, i == 0, now, first[i].changes);
  for (auto& m : more) run_one(*m.e, false, now, m.changes);
}

// `taken`: `upto` and `changes` are as the entry was taken for this run just now, on this thread (a
// removal or shut-down from another thread meanwhile waits for the run, as for one in progress); a
// later time or change is seen after the first round.
void EventSources::run_one(Entry& e, bool taken, std::uint64_t upto, std::uint64_t changes) {
  int stuck = 0;
  for (;; taken = false) {
    if (!taken) {
      std::lock_guard lk(mu_);
      upto = e.upto;
      changes = e.changes;
      if (e.removed || stopping_) break;
    }
    const std::uint64_t next = e.source->run_until_next(upto);
    std::lock_guard lk(mu_);
    // A change reported meanwhile may make the answer stale: keep whichever is earlier.
    e.next = e.changes == changes ? next : std::min(e.next, next);
    if (e.removed || stopping_) break;
    if (e.upto > upto) continue;  // another thread moved time further meanwhile
    if (e.changes == changes && e.next <= upto) {
      if (++stuck < kStuckRuns) continue;
      char msg[160];
      std::snprintf(msg, sizeof msg,
                    "an event source keeps its next event at %" PRIu64 " ns after running to %" PRIu64 " ns", e.next,
                    upto);
      Fatal(msg);
    }
    e.running = false;
    rearm_locked();
    idle_cv_.notify_all();
    return;
  }
  std::lock_guard lk(mu_);
  e.running = false;
  rearm_locked();
  idle_cv_.notify_all();
}

}  // namespace sim::nt
