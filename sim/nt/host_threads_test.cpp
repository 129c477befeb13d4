// Host threads come from a pool of parked threads: a thread's next use, through whichever site takes it
// (an actor thread, a system thread, a processor's dispatcher), sees what a new thread would.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nt/actor.h"
#include "nt/cpu.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/quiescence.h"
#include "win/ke.h"
#include "win/ob.h"
#include "win/zw.h"

namespace host_threads_test {

using sim::nt::ActorThread;
using sim::nt::Cpu;
using sim::nt::HostThreadPool;
using sim::nt::Kernel;

sim::nt::Config Processors(unsigned n) {
  sim::nt::Config c;
  c.processors = n;
  return c;
}

std::uint32_t Id(HANDLE h) { return static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(h)); }

// What one use of a host thread saw of itself.
struct Seen {
  std::thread::id host;
  std::uint64_t use = 0;
  std::uint32_t tid = 0;       // the kernel's current thread
  std::uint32_t expected = 0;  // the id its creator was given (system threads)
  unsigned processor = 99;
  KIRQL irql = 0xFF;
  bool actor = false;
  bool holds_mutex = false;  // a lock an earlier use left held looked like its own
};

// A use either takes a lock and leaves it held as it ends, or asks for one an earlier use left so.
enum class Lock { LeaveHeld, TryTaken };

void UseLock(Seen& s, sim::nt::RecursiveMutex& m, Lock how) {
  if (how == Lock::LeaveHeld)
    m.lock();
  else
    s.holds_mutex = m.try_lock();
}

void SeeSelf(Seen& s) {
  s.host = std::this_thread::get_id();
  s.use = sim::nt::ThreadUse();
  s.tid = Id(PsGetCurrentThreadId());
  s.processor = Cpu::current();
  s.irql = Cpu::irql();
  s.actor = sim::nt::Quiescence::current() != nullptr;
}

struct SystemStep {
  Seen* seen;
  sim::nt::RecursiveMutex* m;
  Lock how;
};

void SystemThreadStep(PVOID ctx) {
  auto* step = static_cast<SystemStep*>(ctx);
  SeeSelf(*step->seen);
  UseLock(*step->seen, *step->m, step->how);
  Kernel::current().cpu().set_current(2);
}

enum class Site { Actor, System };

class HostThreads : public ::testing::Test {
 protected:
  Kernel k{Processors(3)};

  // Runs one use through the site's own entry and waits for its end the way the site's caller does.
  Seen RunOn(Site site, sim::nt::RecursiveMutex& m, Lock how) {
    Seen seen;
    const std::size_t parked_before = HostThreadPool().parked;
    if (site == Site::Actor) {
      ActorThread t([&] {
        SeeSelf(seen);
        UseLock(seen, m, how);
        k.cpu().set_current(1);
      });
      t.join();
      return seen;
    }
    SystemStep step{&seen, &m, how};
    HANDLE h;
    CLIENT_ID id{};
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, &id, SystemThreadStep, &step),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    ZwClose(h);
    seen.expected = Id(id.UniqueThread);
    // The object signals before its host thread is back in the pool; the next step must find it there.
    // The count can only reach its old value again with this thread, the one parked last.
    while (HostThreadPool().parked < std::max<std::size_t>(parked_before, 1)) std::this_thread::yield();
    return seen;
  }
};

TEST_F(HostThreads, EachUseOfAReusedThreadIsANewThreadToTheKernel) {
  const Site sites[] = {Site::Actor, Site::Actor, Site::System, Site::System, Site::Actor};
  std::vector<Seen> seen;
  std::vector<std::unique_ptr<sim::nt::RecursiveMutex>> locks;
  for (Site site : sites) {
    locks.push_back(std::make_unique<sim::nt::RecursiveMutex>());
    sim::nt::RecursiveMutex& m = *locks.back();
    seen.push_back(RunOn(site, m, Lock::LeaveHeld));
    // The lock the use left held is not the next use's, though the host thread is the same.
    Seen probe = RunOn(Site::Actor, m, Lock::TryTaken);
    EXPECT_FALSE(probe.holds_mutex);
    EXPECT_EQ(probe.host, seen.back().host);
  }
  std::set<std::uint32_t> tids;
  std::set<std::uint64_t> uses;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("use " + std::to_string(i));
    const Seen& s = seen[i];
    EXPECT_EQ(s.host, seen[0].host) << "every use ran on the one parked thread";
    EXPECT_TRUE(s.actor);
    EXPECT_EQ(s.irql, PASSIVE_LEVEL);
    tids.insert(s.tid);
    uses.insert(s.use);
    if (sites[i] == Site::System) {
      EXPECT_EQ(s.tid, s.expected) << "a system thread is the thread its creator was told of";
      EXPECT_EQ(s.processor, (i - 2) % 3) << "spread round-robin from processor 0";
    } else {
      EXPECT_EQ(s.processor, 0u) << "the processor a previous use moved to stays with that use";
    }
  }
  EXPECT_EQ(tids.size(), seen.size()) << "no use inherits the kernel's thread of an earlier one";
  EXPECT_EQ(uses.size(), seen.size());
  EXPECT_NE(sim::nt::ThreadUse(), 0u);
  EXPECT_EQ(uses.count(sim::nt::ThreadUse()), 0u);
}

TEST_F(HostThreads, JoinReturnsOnceTheFunctionHasEndedAndLetGoOfWhatItHeld) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool finished = false;
  ActorThread t([&finished, held] {
    LARGE_INTEGER second;
    second.QuadPart = -10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    finished = true;
  });
  held.reset();
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_GE(k.clock().now_ns(), 1'000'000'000u);
  EXPECT_TRUE(watch.expired()) << "what the function captured is gone once join returns";
}

TEST_F(HostThreads, AUseRunsWithItsCreatorsSignalMask) {
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  auto blocked_in_use = [](std::thread::id* host) {
    bool blocked = false;
    ActorThread([&] {
      sigset_t now;
      sigemptyset(&now);
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      blocked = sigismember(&now, SIGUSR2) == 1;
      *host = std::this_thread::get_id();
    }).join();
    return blocked;
  };
  std::thread::id first, second;
  EXPECT_TRUE(blocked_in_use(&first));
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  EXPECT_FALSE(blocked_in_use(&second));
  EXPECT_EQ(first, second);
}

// A processor's DPC: where it ran.
struct DpcSeen {
  std::thread::id host;
  unsigned processor = 99;
  KIRQL irql = 0;
  KEVENT done;
};

void RecordDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* s = static_cast<DpcSeen*>(ctx);
  s->host = std::this_thread::get_id();
  s->processor = Cpu::current();
  s->irql = Cpu::irql();
  KeSetEvent(&s->done, 0, FALSE);
}

// Runs a DPC on each processor of the booted kernel; the host threads they ran on.
std::set<std::thread::id> DpcsOnEachProcessor(unsigned processors) {
  std::set<std::thread::id> hosts;
  for (unsigned p = 0; p < processors; ++p) {
    DpcSeen s;
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &s);
    KeSetTargetProcessorDpc(&dpc, static_cast<CHAR>(p));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr);
    Kernel::current().cpu().wait_idle();
    EXPECT_EQ(s.processor, p);
    EXPECT_EQ(s.irql, DISPATCH_LEVEL);
    hosts.insert(s.host);
  }
  return hosts;
}

TEST(HostThreadPool, ANewBootsProcessorsRunOnTheThreadsAnEndedBootParked) {
  std::set<std::thread::id> first;
  {
    Kernel k{Processors(3)};
    first = DpcsOnEachProcessor(3);
  }
  const auto before = HostThreadPool();
  std::set<std::thread::id> second;
  {
    Kernel k{Processors(3)};
    second = DpcsOnEachProcessor(3);
  }
  const auto after = HostThreadPool();
  EXPECT_EQ(after.created, before.created) << "the second boot made no thread";
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(after.parked, before.parked);
}

TEST(HostThreadPool, AtItsBoundThePoolEndsTheThreadsThatComeBack) {
  const std::size_t old_bound = sim::nt::SetHostThreadPoolBound(2);
  const auto before = HostThreadPool();
  { Kernel k{Processors(8)}; }
  const auto after = HostThreadPool();
  sim::nt::SetHostThreadPoolBound(old_bound);
  const std::size_t had = before.parked + (after.created - before.created);
  ASSERT_GE(had, 9u) << "eight dispatchers and the keeper";
  EXPECT_EQ(after.parked, 2u);
  EXPECT_EQ(after.ended - before.ended, had - 2);
  // The pool goes on serving: a boot after it takes the two and makes the rest.
  { Kernel k{Processors(2)}; EXPECT_EQ(DpcsOnEachProcessor(2).size(), 2u); }
  EXPECT_EQ(HostThreadPool().created, after.created + 1);
}

TEST(HostThreadPool, AForkedChildBootsOnThreadsOfItsOwn) {
  { Kernel k{Processors(2)}; }  // threads parked in the parent
  ASSERT_GT(HostThreadPool().parked, 0u);
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");  // a fork of this process, parked threads and all
  EXPECT_EXIT(
      {
        alarm(30);  // a child left waiting for a thread that stayed with its parent ends instead of hanging
        const std::size_t made = HostThreadPool().created;
        {
          Kernel k{Processors(2)};
          ActorThread([] {}).join();
        }
        std::_Exit(HostThreadPool().created >= made + 3 ? 7 : 1);  // two processors and the keeper at least
      },
      ::testing::ExitedWithCode(7), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace host_threads_test
