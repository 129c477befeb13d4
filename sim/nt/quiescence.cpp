#include "nt/quiescence.h"

#include <atomic>
#include <cstdio>

#include "nt/clock.h"
#include "nt/kernel.h"

namespace sim::nt {

namespace {
std::atomic<std::uint64_t> g_serial{0};
thread_local Actor* t_actor = nullptr;
thread_local std::uint64_t t_serial = 0;
const ThreadReset kResetActor([] {
  t_actor = nullptr;
  t_serial = 0;
});

// How long the keeper lets a machine that is kept from moving on by a running actor (with something due
// and no sign of progress) go before it names the actors on stderr. Only a diagnostic: time never moves
// because of it.
constexpr auto kStallWarning = std::chrono::seconds(20);
}  // namespace

struct QuiescenceAccess {
  static std::uint64_t serial(const Quiescence& q) { return q.serial_; }
};

Quiescence::Quiescence(Clock& clock) : clock_(clock), serial_(++g_serial) {
  keeper_ = HostThread([this] { keeper(); });
}

Quiescence::~Quiescence() { shutdown(); }

void Quiescence::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  keeper_cv_.notify_all();
  watch_cv_.notify_all();
  if (keeper_.joinable() && !keeper_.is_current()) keeper_.join();
}

Actor* Quiescence::enroll(std::string name) {
  std::lock_guard lk(mu_);
  Actor& a = actors_.emplace_back();
  a.owner = this;
  a.name = std::move(name);
  running_now_.store(++running_, std::memory_order_relaxed);
  changes_++;
  return &a;
}

void Quiescence::adopt(Actor* a) {
  t_actor = a;
  t_serial = a ? a->owner->serial_ : 0;
}

void Quiescence::leave(Actor* a) {
  if (!a) return;
  if (t_actor == a) adopt(nullptr);
  std::lock_guard lk(mu_);
  if (!a->blocked && --running_ == 0) became_quiet_locked();
  running_now_.store(running_, std::memory_order_relaxed);
  if (watchers_) watch_cv_.notify_all();
  changes_++;
  actors_.remove_if([a](const Actor& x) { return &x == a; });
}

Actor* Quiescence::current() {
  if (!t_actor) return nullptr;
  Kernel* k = Kernel::get();
  Quiescence* q = k ? k->quiescence_if_booted() : nullptr;
  return q && q->serial_ == t_serial ? t_actor : nullptr;
}

void Quiescence::block(Actor* a) {
  if (!a) return;
  Quiescence& q = *a->owner;
  std::lock_guard lk(q.mu_);
  if (a->blocked) Fatal("actor '" + a->name + "' blocks twice");
  a->blocked = true;
  q.changes_++;
  if (--q.running_ == 0) q.became_quiet_locked();
  q.running_now_.store(q.running_, std::memory_order_relaxed);
  if (q.watchers_) q.watch_cv_.notify_all();
}

void Quiescence::wake(Actor* a) {
  if (!a) return;
  Quiescence& q = *a->owner;
  std::lock_guard lk(q.mu_);
  if (!a->blocked) return;
  a->blocked = false;
  q.changes_++;
  q.running_now_.store(++q.running_, std::memory_order_relaxed);
}

void Quiescence::became_quiet_locked() {
  due_ = true;
  keeper_cv_.notify_one();
}

void Quiescence::poke() {
  std::lock_guard lk(mu_);
  if (running_ == 0) became_quiet_locked();
}

std::size_t Quiescence::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void Quiescence::until_running_at_most(std::size_t n) {
  std::unique_lock lk(mu_);
  ++watchers_;
  watch_cv_.wait(lk, [&] { return stopping_ || running_ <= n; });
  --watchers_;
}

bool Quiescence::settle() {
  Actor* a = current();
  if (!a) return false;
  Quiescence& q = *a->owner;
  std::unique_lock lk(q.mu_);
  // An actor kept from blocking by a host wait (which may be for the caller itself) is not waited for
  // again until some actor blocks, wakes, comes or goes.
  if (q.stuck_ && q.stuck_at_ == q.changes_) return q.running_ == 1;
  ++q.watchers_;
  ++q.settling_;
  q.watch_cv_.notify_all();  // a running actor that settles too may now go on
  const bool settled = q.watch_cv_.wait_for(lk, kSettleLimit, [&] { return q.stopping_ || q.running_ <= q.settling_; });
  --q.settling_;
  --q.watchers_;
  q.stuck_ = !settled;
  q.stuck_at_ = q.changes_;
  return q.running_ == 1;
}

bool Quiescence::alone() {
  Actor* a = current();
  return a && a->owner->running_now_.load(std::memory_order_relaxed) == 1;
}

std::size_t Quiescence::actors() const {
  std::lock_guard lk(mu_);
  return actors_.size();
}

std::uint64_t Quiescence::jumps() const {
  std::lock_guard lk(mu_);
  return jumps_;
}

std::string Quiescence::describe() const {
  std::lock_guard lk(mu_);
  return describe_locked();
}

std::string Quiescence::describe_locked() const {
  std::string out;
  for (const Actor& a : actors_) {
    if (!out.empty()) out += ", ";
    out += "'" + a.name + "' " + (a.blocked ? "blocked" : "running");
  }
  return out;
}

void Quiescence::keeper() {
  std::unique_lock lk(mu_);
  std::uint64_t seen_changes = ~0ull, seen_activity = ~0ull;
  bool warned = false;
  for (;;) {
    while (!stopping_ && !(running_ == 0 && due_)) {
      if (keeper_cv_.wait_for(lk, kStallWarning) != std::cv_status::timeout) continue;
      // Nothing happened for a long while in real time. When a running actor keeps a machine that has
      // something due from moving on, and nothing moves at all, name the actors once.
      const std::uint64_t activity = clock_.activity();
      const bool stalled =
          running_ > 0 && changes_ == seen_changes && activity == seen_activity && clock_.next_alarm() != UINT64_MAX;
      if (stalled && !warned) {
        std::fprintf(stderr,
                     "tessivo: the machine has not moved for %lld s of real time with a wait or timer due at %llu "
                     "ns (now %llu ns): running outside the kernel: %s\n",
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
    if (acted && running_ == 0) due_ = true;  // nobody woke: go on to what is due next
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
