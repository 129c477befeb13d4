#include "nt/cpu.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/kernel.h"

namespace sim::nt {

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local unsigned t_proc = 0;
const ThreadReset kResetCpu([] {
  t_irql = PASSIVE_LEVEL;
  t_proc = 0;
});

// A DPC's queued mark: changed under the queues' lock, read without it too.
std::atomic_ref<BOOLEAN> Queued(KDPC* dpc) { return std::atomic_ref<BOOLEAN>(dpc->Inserted); }
}  // namespace

Cpu::Cpu(unsigned processors, Clock& clock, Quiescence& quiescence) : clock_(clock) {
  if (processors == 0 || processors > 32) Fatal("processor count must be 1..32");
  for (unsigned i = 0; i < processors; ++i) procs_.push_back(std::make_unique<Proc>());
  for (unsigned i = 0; i < processors; ++i) {
    Actor* actor = quiescence.enroll("DPC " + std::to_string(i));
    procs_[i]->worker = HostThread([this, i, actor] {
      Quiescence::adopt(actor);
      run(i);
      actor->owner->leave(actor);
    });
  }
}

Cpu::~Cpu() { shutdown(); }

void Cpu::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& p : procs_) {
      for (KDPC* d : p->queue) Queued(d).store(FALSE, std::memory_order_relaxed);
      p->queue.clear();
      p->wake.wake_all();
    }
    idle_.wake_all();
  }
  for (auto& p : procs_)
    if (p->worker.joinable()) p->worker.join();
}

KIRQL Cpu::irql() { return t_irql; }
unsigned Cpu::current() { return t_proc; }

void Cpu::set_current(unsigned p) {
  if (p >= count()) Fatal("no processor " + std::to_string(p));
  if (t_irql >= DISPATCH_LEVEL) Fatal("cannot move a thread between processors at dispatch level");
  t_proc = p;
}

void Cpu::hold(unsigned p, int delta) {
  std::lock_guard lk(mu_);
  Proc& proc = *procs_[p];
  proc.held += delta;
  if (proc.held == 0 && !proc.queue.empty()) proc.wake.wake_all();
}

void Cpu::raise(KIRQL level, KIRQL* old) {
  KIRQL was = t_irql;
  if (level < was) KeBugCheckEx(0x9 /*IRQL_NOT_GREATER_OR_EQUAL*/, level, was, 0, 0);
  if (old) *old = was;
  if (was < DISPATCH_LEVEL && level >= DISPATCH_LEVEL) hold(t_proc, +1);
  t_irql = level;
}

void Cpu::lower(KIRQL level) {
  KIRQL was = t_irql;
  if (level > was) KeBugCheckEx(0xA /*IRQL_NOT_LESS_OR_EQUAL*/, level, was, 0, 0);
  t_irql = level;
  if (was >= DISPATCH_LEVEL && level < DISPATCH_LEVEL) hold(t_proc, -1);
}

bool Cpu::insert(KDPC* dpc, void* a1, void* a2) {
  // A DPC still queued is answered without the queues' lock, so a source that queues it again and again
  // does not contend with the processor that drains it.
  if (Queued(dpc).load(std::memory_order_relaxed)) return false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || dpc->Inserted) return false;
    unsigned target = dpc->Number ? dpc->Number - 1u : t_proc;
    if (target >= procs_.size()) target = 0;
    Queued(dpc).store(TRUE, std::memory_order_relaxed);
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    Proc& proc = *procs_[target];
    if (dpc->Importance == HighImportance)
      proc.queue.push_front(dpc);
    else
      proc.queue.push_back(dpc);
    if (proc.held == 0) proc.wake.wake_all();
  }
  return true;
}

bool Cpu::remove(KDPC* dpc) {
  std::lock_guard lk(mu_);
  if (!dpc->Inserted) return false;
  for (auto& p : procs_) {
    for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
      if (*it == dpc) {
        p->queue.erase(it);
        Queued(dpc).store(FALSE, std::memory_order_relaxed);
        idle_.wake_all();
        return true;
      }
    }
  }
  return false;
}

void Cpu::run(unsigned p) {
  t_proc = p;
  Proc& me = *procs_[p];
  std::unique_lock lk(mu_);
  for (;;) {
    me.wake.wait(lk, [&] { return stopping_ || (!me.queue.empty() && me.held == 0); });
    if (stopping_) return;
    KDPC* dpc = me.queue.front();
    me.queue.pop_front();
    // Taken while it is still queued: once it is off the queue it may be queued again (new arguments) or
    // freed by its owner, and this run must still see the insertion that queued it.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    void* ctx = dpc->DeferredContext;
    void* a1 = dpc->SystemArgument1;
    void* a2 = dpc->SystemArgument2;
    Queued(dpc).store(FALSE, std::memory_order_relaxed);
    me.running = true;
    me.held++;
    lk.unlock();
    t_irql = DISPATCH_LEVEL;
    try {
      routine(dpc, ctx, a1, a2);
    } catch (const BugCheckError&) {
      // The machine has stopped; the bug check is on record. This processor runs nothing more.
      t_irql = PASSIVE_LEVEL;
      lk.lock();
      me.held--;
      me.running = false;
      idle_.wake_all();
      me.wake.wait(lk, [&] { return stopping_; });
      return;
    }
    if (t_irql != DISPATCH_LEVEL) Fatal("a DPC returned at another interrupt level");
    t_irql = PASSIVE_LEVEL;
    lk.lock();
    me.held--;
    me.running = false;
    run_count_++;
    idle_.wake_all();
  }
}

void Cpu::wait_idle() {
  if (t_irql >= DISPATCH_LEVEL) Fatal("wait_idle at dispatch level");
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] {
    if (stopping_) return true;
    for (auto& p : procs_)
      if (!p->queue.empty() || p->running) return false;
    return true;
  });
}

std::uint64_t Cpu::dpcs_run() const {
  std::lock_guard lk(mu_);
  return run_count_;
}

// A pause is one quantum, except for the only running actor: nothing else can act on the machine before the
// next alarm, so a thread spinning alone moves time in steps up to that alarm (bounded, see Config) instead
// of a quantum per round. What it reads between pauses is what finer steps would have shown it then. Any
// ready actor goes first (a DPC, a thread it woke, another processor spinning too), so what the pause sees
// afterwards follows from the machine's own order, never from how far the others got in real time.
void PauseProcessor() {
  Kernel& k = Kernel::current();
  Clock& clock = k.clock();
  Quiescence::yield();
  const std::uint64_t step = k.config().lone_pause_ns, quantum = clock.quantum_ns();
  if (step > quantum && Quiescence::alone()) {
    const std::uint64_t now = clock.now_ns();
    const std::uint64_t until = std::min(clock.next_alarm(), now > UINT64_MAX - step ? UINT64_MAX : now + step);
    if (until > now + quantum) {
      clock.advance_to(until);
      return;
    }
  }
  clock.tick();
}

void AssertIrqlAtMost(KIRQL level, const char* where) {
  if (Cpu::irql() > level)
    Fatal(std::string(where) + " called at IRQL " + std::to_string(Cpu::irql()) + ", above " + std::to_string(level));
}

void AssertIrqlIs(KIRQL level, const char* where) {
  if (Cpu::irql() != level)
    Fatal(std::string(where) + " called at IRQL " + std::to_string(Cpu::irql()) + ", expected " + std::to_string(level));
}

}  // namespace sim::nt
