/*
 * Threads enter the machine's set of actors here and leave it again, and their waits on one
 * another go through a WaitList. ActorThread enrolls its actor on the creator's side, adopts it in
 * the new thread, and shares a heap-held State with that thread for completion and error.
 */
#include "nt/actor.h"

#include "nt/kernel.h"

namespace sim::nt {

ActorGuard::ActorGuard(std::string name) {
  if (Quiescence::current()) return;
  actor_ = Kernel::current().quiescence().enroll(std::move(name));
  Quiescence::adopt(actor_);
}

ActorGuard::~ActorGuard() {
  if (actor_) actor_->owner->leave(actor_);
}

ActorThread::ActorThread(std::function<void()> fn, std::string name) : state_(std::make_unique<State>()) {
  Actor* actor = Kernel::current().quiescence().enroll(std::move(name));
  // This raw pointer stays good when the ActorThread is moved, since only the unique_ptr changes
  // hands.
  State* s = state_.get();
  s->host = HostThread([s, actor, fn = std::move(fn)] {
    Quiescence::adopt(actor);
    try {
      fn();
    } catch (...) {
      s->error = std::current_exception();
    }
    {
      std::lock_guard lk(s->mu);
      s->done = true;
      s->joiners.wake_all();
    }
    actor->owner->leave(actor);
  });
}

ActorThread::ActorThread(ActorThread&&) noexcept = default;

ActorThread& ActorThread::operator=(ActorThread&& other) noexcept {
  if (this != &other) {
    // The function is noexcept, so an error that join() rethrows here terminates the process.
    if (state_) join();
    state_ = std::move(other.state_);
  }
  return *this;
}

ActorThread::~ActorThread() {
  if (!state_) return;
  try {
    join();
  } catch (...) {
    std::terminate();  // an error nobody asked for
  }
}

void ActorThread::join() {
  if (!state_) return;
  // Taken out first, so a second join() returns at once even when this one rethrows.
  std::unique_ptr<State> s = std::move(state_);
  {
    std::unique_lock lk(s->mu);
    s->joiners.wait(lk, [&] { return s->done; });
  }
  s->host.join();
  if (s->error) std::rethrow_exception(s->error);
}

void Mutex::lock() {
  std::unique_lock lk(mu_);
  const auto me = ThreadUse();
  if (depth_ && owner_ == me) {
    if (!recursive_) Fatal("a thread locks a sim::nt::Mutex it holds");
    depth_++;
    return;
  }
  waiters_.wait(lk, [&] { return depth_ == 0; });
  owner_ = me;
  depth_ = 1;
}

bool Mutex::try_lock() {
  std::lock_guard lk(mu_);
  const auto me = ThreadUse();
  if (depth_ && owner_ == me && recursive_) {
    depth_++;
    return true;
  }
  if (depth_) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

std::size_t Mutex::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void Mutex::unlock() {
  std::lock_guard lk(mu_);
  if (!depth_ || owner_ != ThreadUse()) Fatal("a thread unlocks a sim::nt::Mutex it does not hold");
  // After two locks by a recursive holder, the first unlock takes depth_ from 2 to 1 and wakes
  // nobody.
  if (--depth_) return;
  owner_ = 0;
  waiters_.wake_all();
}

}  // namespace sim::nt
