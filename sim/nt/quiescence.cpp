#include "nt/quiescence.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "nt/clock.h"
#include "nt/kernel.h"

namespace sim::nt {

namespace {
std::atomic<std::uint64_t> g_serial{0};
std::atomic<std::uint64_t> g_revoked{0};
std::atomic<Quiescence::FallbackReport> g_fallback_report{nullptr};
thread_local Actor* t_actor = nullptr;
thread_local std::uint64_t t_serial = 0;
const ThreadReset kResetActor([] {
  t_actor = nullptr;
  t_serial = 0;
});

// How long the keeper lets a machine that is kept from moving on (with something due, or an actor holding
// the token, and no sign of progress) go before it names the actors on stderr. Only a diagnostic: time
// never moves because of it.
constexpr auto kStallWarning = std::chrono::seconds(20);

// While actors wait for the token, the keeper looks at its holder this often. A holder that shows no
// progress (no hand-over, no clock movement) and sleeps in the host at kAsleepLooks looks in a row is
// waiting there for something only another actor can do; one that spins through kHostSpinLimit of its
// own processor time without progress spins for one. Neither happens in code that keeps the rules.
constexpr auto kLook = std::chrono::milliseconds(5);
constexpr unsigned kAsleepLooks = 4;
constexpr std::int64_t kHostSpinLimit = 1'000'000'000;

std::int64_t CpuNs(const Actor& a) {
  timespec ts{};
  if (!a.has_cpu_clock || clock_gettime(a.cpu_clock, &ts) != 0) return -1;
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The host thread sleeps interruptibly (a lock, a condition variable, a join): 'S' in its stat line.
bool AsleepInHost(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line(std::istreambuf_iterator<char>(f), {});
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

const char* StateName(Actor::State s) {
  switch (s) {
    case Actor::State::Ready: return "ready";
    case Actor::State::Running: return "running";
    case Actor::State::Blocked: return "blocked";
    case Actor::State::Watching: return "watching";
  }
  return "?";
}
}  // namespace

struct QuiescenceAccess {
  static std::uint64_t serial(const Quiescence& q) { return q.serial_; }
};

Quiescence::Quiescence(Clock& clock) : clock_(clock), serial_(++g_serial) {
  keeper_self_.owner = this;
  keeper_self_.name = "keeper";
  keeper_self_.state = Actor::State::Running;
  keeper_ = HostThread([this] { keeper(); });
}

Quiescence::~Quiescence() { shutdown(); }

void Quiescence::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Actor& a : actors_) a.granted.notify_all();
    for (Actor* a : watchers_) a->granted.notify_all();
  }
  keeper_cv_.notify_all();
  watch_cv_.notify_all();
  handed_cv_.notify_all();
  if (keeper_.joinable() && !keeper_.is_current()) keeper_.join();
}

void Quiescence::count_locked() { others_.store(ready_.size() + watching_, std::memory_order_relaxed); }

// The token is free: the first ready actor gets it; with none, a machine nobody watches is quiet.
void Quiescence::dispatch_locked() {
  if (outside_waiting_) handed_cv_.notify_all();
  if (stopping_) return;
  if (holder_) {
    // Actors wait for a holder: the keeper keeps an eye on it.
    if (!looking_ && holder_ != &keeper_self_ && !ready_.empty()) {
      looking_ = true;
      keeper_cv_.notify_one();
    }
    return;
  }
  if (ready_.empty()) {
    if (watching_ == 0) became_quiet_locked();
    return;
  }
  Actor* a = ready_.front();
  ready_.pop_front();
  count_locked();
  a->state = Actor::State::Running;
  holder_ = a;
  handovers_++;
  changes_++;
  a->granted.notify_one();
}

// The holder (or an actor not yet holding it) leaves the running ones: actors watching for that look again.
void Quiescence::stopped_running_locked() {
  for (Actor* w : watchers_) {
    if (w->state != Actor::State::Watching) continue;
    watching_--;
    w->state = Actor::State::Ready;
    ready_.push_back(w);
  }
  watchers_.clear();
  count_locked();
  watch_cv_.notify_all();
}

Actor* Quiescence::enroll(std::string name) {
  std::lock_guard lk(mu_);
  Actor& a = actors_.emplace_back();
  a.owner = this;
  a.name = std::move(name);
  a.state = Actor::State::Ready;
  ready_.push_back(&a);
  count_locked();
  changes_++;
  dispatch_locked();
  return &a;
}

void Quiescence::adopt(Actor* a) {
  t_actor = a;
  t_serial = a ? a->owner->serial_ : 0;
  if (a) {
    std::lock_guard lk(a->owner->mu_);
    a->tid = static_cast<int>(syscall(SYS_gettid));
    a->has_cpu_clock = pthread_getcpuclockid(pthread_self(), &a->cpu_clock) == 0;
  }
  resume(a);
}

void Quiescence::leave(Actor* a) {
  if (!a) return;
  if (t_actor == a) {
    t_actor = nullptr;
    t_serial = 0;
  }
  std::lock_guard lk(mu_);
  back_in_line_locked(a);
  switch (a->state) {
    case Actor::State::Running:
      if (holder_ == a) holder_ = nullptr;
      break;
    case Actor::State::Ready: std::erase(ready_, a); break;
    case Actor::State::Watching:
      watching_--;
      std::erase(watchers_, a);
      break;
    case Actor::State::Blocked: blocked_--; break;
  }
  if (a->state != Actor::State::Blocked) stopped_running_locked();
  changes_++;
  actors_.remove_if([a](const Actor& x) { return &x == a; });
  count_locked();
  dispatch_locked();
}

Actor* Quiescence::current() {
  if (!t_actor) return nullptr;
  Kernel* k = Kernel::get();
  Quiescence* q = k ? k->quiescence_if_booted() : nullptr;
  return q && q->serial_ == t_serial ? t_actor : nullptr;
}

// An actor the keeper set adrift is back at a hand-over point: it no longer runs beside the holder.
void Quiescence::back_in_line_locked(Actor* a) {
  if (!a->adrift) return;
  a->adrift = false;
  adrift_--;
  if (quiet_locked()) became_quiet_locked();
}

// Gives up the token for a wait: blocked (time may move; actors watching the running ones look again) or
// watching (time may not move).
void Quiescence::give_up_locked(Actor* a, Actor::State to) {
  if (a->state == Actor::State::Blocked || a->state == Actor::State::Watching)
    Fatal("actor '" + a->name + "' blocks twice");
  if (holder_ == a) holder_ = nullptr;
  a->state = to;
  back_in_line_locked(a);
  changes_++;
  if (to == Actor::State::Blocked) {
    blocked_++;
    stopped_running_locked();
  } else {
    watching_++;
    count_locked();
  }
  dispatch_locked();
}

void Quiescence::block(Actor* a) {
  if (!a) return;
  std::lock_guard lk(a->owner->mu_);
  a->owner->give_up_locked(a, Actor::State::Blocked);
}

void Quiescence::watch(Actor* a) {
  if (!a) return;
  std::lock_guard lk(a->owner->mu_);
  a->owner->give_up_locked(a, Actor::State::Watching);
}

void Quiescence::wake(Actor* a) {
  if (!a) return;
  Quiescence& q = *a->owner;
  std::lock_guard lk(q.mu_);
  if (a->state == Actor::State::Blocked) {
    q.blocked_--;
  } else if (a->state == Actor::State::Watching) {
    q.watching_--;
  } else {
    return;
  }
  a->state = Actor::State::Ready;
  q.ready_.push_back(a);
  q.count_locked();
  q.changes_++;
  q.dispatch_locked();
}

void Quiescence::resume(Actor* a) {
  if (!a) return;
  Quiescence& q = *a->owner;
  std::unique_lock lk(q.mu_);
  q.until_holding_locked(lk, a);
}

// The actor's thread sleeps until the token is handed to it (or the keeper stops).
void Quiescence::until_holding_locked(std::unique_lock<std::mutex>& lk, Actor* a) {
  a->granted.wait(lk, [&] { return holder_ == a || stopping_; });
}

bool Quiescence::yield() {
  Actor* a = current();
  if (!a) {
    Kernel* k = Kernel::get();
    Quiescence* q = k ? k->quiescence_if_booted() : nullptr;
    return q && q->others_.load(std::memory_order_relaxed) != 0 && q->let_ready_run();
  }
  if (a->owner->others_.load(std::memory_order_relaxed) == 0 && !a->adrift.load(std::memory_order_relaxed))
    return false;
  Quiescence& q = *a->owner;
  std::unique_lock lk(q.mu_);
  if (q.stopping_) return false;
  if (a->adrift) {
    q.back_in_line_locked(a);  // it queues for the token again
  } else if (q.holder_ != a || q.ready_.empty()) {
    return false;
  }
  a->state = Actor::State::Ready;
  q.ready_.push_back(a);
  if (q.holder_ == a) q.holder_ = nullptr;
  q.count_locked();
  q.dispatch_locked();
  q.until_holding_locked(lk, a);
  return true;
}

// A thread outside the machine pausing: each actor ready now gets the token once before it goes on (in
// the host, holding none), so a machine's processors answer it as they would a processor of the machine.
bool Quiescence::let_ready_run() {
  if (keeper_.is_current()) return false;  // the keeper holds the token for its phase
  std::unique_lock lk(mu_);
  if (stopping_ || ready_.empty()) return false;
  const std::uint64_t until = handovers_ + ready_.size();
  outside_waiting_++;
  handed_cv_.wait(lk, [&] { return stopping_ || ready_.empty() || handovers_ >= until; });
  outside_waiting_--;
  return true;
}

bool Quiescence::alone() {
  Actor* a = current();
  return a && !a->adrift.load(std::memory_order_relaxed) && a->owner->others_.load(std::memory_order_relaxed) == 0;
}

void Quiescence::became_quiet_locked() {
  due_ = true;
  keeper_cv_.notify_one();
}

void Quiescence::poke() {
  std::lock_guard lk(mu_);
  if (quiet_locked() || holder_ == &keeper_self_) became_quiet_locked();
}

std::size_t Quiescence::running() const {
  std::lock_guard lk(mu_);
  return actors_.size() - blocked_;
}

void Quiescence::until_running_at_most(std::size_t n) {
  Actor* a = current();
  std::unique_lock lk(mu_);
  while (!stopping_ && actors_.size() - blocked_ > n) {
    if (!a) {
      watch_cv_.wait(lk);
      continue;
    }
    // Watching: ready again when an actor stops running.
    watchers_.push_back(a);
    give_up_locked(a, Actor::State::Watching);
    until_holding_locked(lk, a);
  }
}

std::size_t Quiescence::actors() const {
  std::lock_guard lk(mu_);
  return actors_.size();
}

std::uint64_t Quiescence::jumps() const {
  std::lock_guard lk(mu_);
  return jumps_;
}

std::uint64_t Quiescence::revoked() const {
  std::lock_guard lk(mu_);
  return revoked_;
}

std::uint64_t Quiescence::revoked_in_process() { return g_revoked.load(); }

Quiescence::FallbackReport Quiescence::on_fallback(FallbackReport report) { return g_fallback_report.exchange(report); }

std::string Quiescence::describe() const {
  std::lock_guard lk(mu_);
  return describe_locked();
}

std::string Quiescence::describe_locked() const {
  std::string out;
  for (const Actor& a : actors_) {
    if (!out.empty()) out += ", ";
    out += "'" + a.name + "' " + StateName(a.state);
    if (a.adrift) out += " (adrift)";
  }
  return out;
}

// A holder stuck outside the machine (see kLook) loses the token to the first ready actor.
void Quiescence::look_at_holder_locked() {
  Actor* h = holder_;
  if (!h || h == &keeper_self_ || ready_.empty() || stopping_) {
    look_.holder = nullptr;
    return;
  }
  const std::int64_t cpu = CpuNs(*h);
  const std::uint64_t activity = clock_.activity();
  if (look_.holder != h || look_.changes != changes_ || look_.activity != activity) {
    look_ = {h, changes_, activity, cpu, cpu, 0};
    return;
  }
  const bool asleep = cpu >= 0 && cpu == look_.cpu_ns && AsleepInHost(h->tid);
  look_.asleep = asleep ? look_.asleep + 1 : 0;
  look_.cpu_ns = cpu;
  const bool spun = cpu >= 0 && look_.cpu_at_progress >= 0 && cpu - look_.cpu_at_progress >= kHostSpinLimit;
  if (look_.asleep < kAsleepLooks && !spun) return;
  h->adrift = true;
  adrift_++;
  holder_ = nullptr;
  revoked_++;
  g_revoked++;
  taken_ = "tessivo: the run token was taken from actor '" + h->name + "', " +
           (spun ? "spinning in the host for " + std::to_string((cpu - look_.cpu_at_progress) / 1'000'000) +
                       " ms of its processor time"
                 : std::string("asleep in the host")) +
           " while others waited for it (this run is not repeatable); at " + std::to_string(clock_.now_ns()) +
           " ns its actors: " + describe_locked();
  changes_++;
  look_.holder = nullptr;
  dispatch_locked();
}

void Quiescence::keeper() {
  std::unique_lock lk(mu_);
  std::uint64_t seen_changes = ~0ull, seen_activity = ~0ull;
  bool warned = false;
  auto stall_check = std::chrono::steady_clock::now() + kStallWarning;
  for (;;) {
    while (!stopping_ && !(quiet_locked() && due_)) {
      const bool contended = holder_ && holder_ != &keeper_self_ && !ready_.empty();
      looking_ = contended;
      const auto until = contended ? std::min(stall_check, std::chrono::steady_clock::now() + kLook) : stall_check;
      keeper_cv_.wait_until(lk, until);
      look_at_holder_locked();
      if (!taken_.empty()) {
        const std::string line = std::move(taken_);
        taken_.clear();
        const FallbackReport report = g_fallback_report.load();
        lk.unlock();
        std::fprintf(stderr, "%s\n", line.c_str());
        if (report) report(line.c_str());
        lk.lock();
        continue;
      }
      if (std::chrono::steady_clock::now() < stall_check) continue;
      stall_check = std::chrono::steady_clock::now() + kStallWarning;
      // Nothing happened for a long while in real time. When an actor keeps a machine that has something
      // due (or that it holds the token of) from moving on, and nothing moves at all, name the actors once.
      const std::uint64_t activity = clock_.activity();
      const bool stalled = !quiet_locked() && changes_ == seen_changes && activity == seen_activity &&
                           (holder_ || clock_.next_alarm() != UINT64_MAX);
      if (stalled && !warned) {
        std::fprintf(stderr,
                     "tessivo: the machine has not moved for %lld s of real time (a wait or timer due at %llu ns, "
                     "now %llu ns); its actors: %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallWarning).count()),
                     static_cast<unsigned long long>(clock_.next_alarm()),
                     static_cast<unsigned long long>(clock_.now_ns()), describe_locked().c_str());
        warned = true;
      }
      if (!stalled) warned = false;
      seen_changes = changes_;
      seen_activity = activity;
    }
    if (stopping_) return;
    due_ = false;
    holder_ = &keeper_self_;
    lk.unlock();
    // One phase at a time: what is due now, then (only once the machine is quiet again) the next.
    bool acted = clock_.fire_first_due();
    bool jumped = false;
    if (!acted) {
      const std::uint64_t next = clock_.next_alarm();
      if (next != UINT64_MAX) {
        clock_.jump_to(next);
        jumped = true;
        acted = clock_.fire_first_due();
      }
    }
    lk.lock();
    if (jumped) jumps_++;
    holder_ = nullptr;
    if (!ready_.empty())
      dispatch_locked();  // the actors it woke run first
    else if (acted)
      due_ = true;  // nobody woke: go on to what is due next
  }
}

void WaitList::wake_all() {
  for (Sleeper* s : sleepers_) {
    s->woken = true;
    Quiescence::wake(s->actor);
  }
  sleepers_.clear();
  cv_.notify_all();
}

}  // namespace sim::nt

extern "C" void TessivoOnRunTokenFallback(sim::nt::Quiescence::FallbackReport report) {
  sim::nt::Quiescence::on_fallback(report);
}
