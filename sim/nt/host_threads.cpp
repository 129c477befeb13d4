#include "nt/host_threads.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace sim::nt {

struct HostThread::Use {
  std::uint64_t number = 0;
  std::function<void()> fn;
  sigset_t mask;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
};

namespace {

// Read on every spin-lock acquisition and lock of the kernel; the library is loaded with the program.
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t t_use = 0;
std::atomic<std::uint64_t> g_uses{0};

std::uint64_t NextUse() { return g_uses.fetch_add(1, std::memory_order_relaxed) + 1; }

sigset_t CallerSignalMask() {
  sigset_t m;
  sigemptyset(&m);
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  return m;
}

// A parked thread, waiting for its next use.
struct ParkedThread {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<HostThread::Use> next;  // handed over by a taker
  sigset_t mask;                          // the one the thread runs with now
};

// Never destroyed: threads still parked at exit wait on their records, and a thread that ends at the
// bound or a use that finishes during static destruction still finds the pool.
struct ThreadPool {
  std::mutex mu;
  std::vector<ParkedThread*> parked;  // most recently parked last
  std::size_t bound = 16;
  std::size_t created = 0;
  std::size_t ended = 0;
  std::uint64_t uses = 0;
  // Registered at static initialisation (appended under mu), read between uses without the lock.
  static constexpr std::size_t kMaxResets = 64;
  std::array<std::atomic<void (*)()>, kMaxResets> resets{};
  std::atomic<std::size_t> reset_count{0};
};

ThreadPool& ThePool();

// A forked child has only the forking thread: the parked threads stayed with the parent, so the child
// forgets them (their records are left, as their threads may be mid-way through them) and makes its own.
void BeforeFork() { ThePool().mu.lock(); }
void AfterForkInParent() { ThePool().mu.unlock(); }
void AfterForkInChild() {
  ThreadPool& pool = ThePool();
  pool.parked.clear();
  pool.mu.unlock();
}

ThreadPool& ThePool() {
  static ThreadPool* pool = [] {
    auto* p = new ThreadPool;
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    return p;
  }();
  return *pool;
}

void RunUse(HostThread::Use& use) noexcept {
  t_use = use.number;
  use.fn();
  use.fn = nullptr;  // what it captured goes now, as a thread's function goes before the thread ends
}

void ResetThreadLocals(ThreadPool& pool) {
  const std::size_t n = pool.reset_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) pool.resets[i].load(std::memory_order_relaxed)();
  t_use = 0;
}

// Notified after the lock is let go, so a woken joiner does not block on it at once; the caller's
// reference keeps the use alive meanwhile.
void FinishUse(HostThread::Use& use) {
  {
    std::lock_guard lk(use.mu);
    use.ended = true;
  }
  use.ended_cv.notify_all();
}

void WorkerMain(std::unique_ptr<ParkedThread> w) {
  ThreadPool& pool = ThePool();
  std::unique_lock lk(w->mu);
  for (;;) {
    w->cv.wait(lk, [&] { return w->next != nullptr; });
    std::shared_ptr<HostThread::Use> use = std::move(w->next);
    lk.unlock();
    if (std::memcmp(&use->mask, &w->mask, sizeof(sigset_t)) != 0) {
      pthread_sigmask(SIG_SETMASK, &use->mask, nullptr);
      w->mask = use->mask;
    }
    RunUse(*use);
    ResetThreadLocals(pool);
    // Parked before the use is reported ended, so a joiner that starts the next use finds this thread.
    bool stay;
    {
      std::lock_guard plk(pool.mu);
      stay = pool.parked.size() < pool.bound;
      if (stay)
        pool.parked.push_back(w.get());
      else
        pool.ended++;
    }
    FinishUse(*use);
    if (!stay) return;
    lk.lock();
  }
}

}  // namespace

std::uint64_t ThreadUse() {
  if (!t_use) t_use = NextUse();
  return t_use;
}

ThreadReset::ThreadReset(void (*reset)()) {
  ThreadPool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  const std::size_t n = pool.reset_count.load(std::memory_order_relaxed);
  if (n == ThreadPool::kMaxResets) {
    std::fprintf(stderr, "tessivo: more than %zu thread-local resets registered\n", ThreadPool::kMaxResets);
    std::abort();
  }
  pool.resets[n].store(reset, std::memory_order_relaxed);
  pool.reset_count.store(n + 1, std::memory_order_release);
}

HostThread::HostThread(std::function<void()> fn) : use_(std::make_shared<Use>()) {
  use_->number = NextUse();
  use_->fn = std::move(fn);
  use_->mask = CallerSignalMask();
  ThreadPool& pool = ThePool();
  ParkedThread* w = nullptr;
  {
    std::lock_guard lk(pool.mu);
    pool.uses++;
    if (!pool.parked.empty()) {
      w = pool.parked.back();
      pool.parked.pop_back();
    }
  }
  if (!w) {
    auto made = std::make_unique<ParkedThread>();
    made->mask = use_->mask;  // a new thread starts with its creator's mask
    made->next = use_;
    try {
      std::thread(WorkerMain, std::move(made)).detach();
    } catch (...) {
      use_.reset();
      throw;
    }
    std::lock_guard lk(pool.mu);
    pool.created++;
    return;
  }
  {
    std::lock_guard lk(w->mu);
    w->next = use_;
  }
  w->cv.notify_one();  // the thread cannot end before it has run this use
}

HostThread::HostThread(HostThread&&) noexcept = default;

HostThread& HostThread::operator=(HostThread&& other) noexcept {
  if (joinable()) std::terminate();
  use_ = std::move(other.use_);
  return *this;
}

HostThread::~HostThread() {
  if (joinable()) std::terminate();
}

void HostThread::join() {
  if (!use_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "HostThread::join");
  if (is_current()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "HostThread::join");
  {
    std::unique_lock lk(use_->mu);
    use_->ended_cv.wait(lk, [&] { return use_->ended; });
  }
  use_.reset();
}

std::uint64_t HostThread::use() const noexcept { return use_ ? use_->number : 0; }

bool HostThread::is_current() const noexcept { return use_ && t_use == use_->number; }

HostThreadStats HostThreadPool() {
  ThreadPool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  return {.parked = pool.parked.size(), .created = pool.created, .ended = pool.ended, .uses = pool.uses};
}

std::size_t SetHostThreadPoolBound(std::size_t bound) {
  ThreadPool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  return std::exchange(pool.bound, bound);
}

}  // namespace sim::nt
