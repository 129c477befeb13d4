/*
 * Models an I2C master behind control, setup and data registers. Setting the go bit makes
 * run_cycle play the whole transfer on the bus at once in virtual time, through Wire, and keep its
 * status and end time. Register accesses pass in the current time, and finish_if_due publishes the
 * status once that end is reached. Setup and outgoing bytes must therefore be in place before go
 * is written. Between cycles, held_ names the bus whose clock is kept low.
 */
#include "hw/i2c_engine.h"

#include <algorithm>

namespace sim::hw {

namespace {

// The engine as a master on one bus, stepping through virtual time half a bit at a time.
class Wire {
 public:
  Wire(I2cBus& bus, I2cBus::Driver as, std::uint64_t t, std::uint64_t half, std::uint64_t limit, bool clock_low)
      : bus_(bus), as_(as), t_(t), half_(half), limit_(limit), scl_low_(clock_low) {}

  std::uint64_t time() const { return t_; }
  bool failed() const { return failed_; }

  // A start is data falling while the clock is high. On success the clock is left low, ready for
  // the first bit.
  bool start() {
    set(scl_low_, false);  // a repeated start lets data go while the clock is still low
    pause();
    if (!clock_high()) return false;
    if (!bus_.sda(t_)) return fail();  // someone holds the data wire
    pause();
    set(false, true);
    pause();
    set(true, true);
    pause();
    return true;
  }

  // A stop is data rising while the clock is high; it fails if a device still holds data low
  // afterwards.
  bool stop() {
    set(true, true);
    pause();
    if (!clock_high()) return false;
    pause();
    set(false, false);
    pause();
    return bus_.sda(t_) || fail();
  }

  // Sends the top bit first. A 0 pulls data low and a 1 lets it go; on the ninth clock the device
  // acknowledges by pulling data low. *ack is set only when the result is true.
  bool send(std::uint8_t b, bool* ack) {
    for (int i = 7; i >= 0; --i) {
      set(true, !((b >> i) & 1));
      pause();
      if (!clock_high()) return false;
      pause();
      set(true, sda_low_);
    }
    set(true, false);
    pause();
    if (!clock_high()) return false;
    *ack = !bus_.sda(t_);
    pause();
    set(true, false);
    return true;
  }

  bool receive(bool ack, std::uint8_t* out) {
    set(true, false);
    std::uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      pause();
      if (!clock_high()) return false;
      v = std::uint8_t(v << 1 | (bus_.sda(t_) ? 1 : 0));
      pause();
      set(true, false);
    }
    set(true, ack);
    pause();
    if (!clock_high()) return false;
    // The clock falls before data is let go, since a data edge while the clock is high would read
    // as a start or stop.
    pause();
    set(true, ack);
    set(true, false);
    *out = v;
    return true;
  }

  void release() { set(false, false); }

 private:
  void set(bool scl_low, bool sda_low) {
    scl_low_ = scl_low, sda_low_ = sda_low;
    bus_.drive(as_, scl_low_, sda_low_, t_);
  }
  void pause() { t_ += half_; }
  bool fail() {
    failed_ = true;
    return false;
  }
  // Lets the clock go and waits while a device stretches it, up to the time limit.
  bool clock_high() {
    set(false, sda_low_);
    if (auto until = bus_.clock_held_until(t_)) {
      // A stretch beyond the limit costs only the limit in virtual time and fails the cycle.
      if (*until - t_ > limit_) {
        t_ += limit_;
        return fail();
      }
      t_ = *until;
    }
    return bus_.scl(t_) || fail();
  }

  I2cBus& bus_;
  I2cBus::Driver as_;
  std::uint64_t t_, half_, limit_;
  bool scl_low_ = false, sda_low_ = false;
  bool failed_ = false;
};

}  // namespace

void I2cEngine::power_on() {
  let_go(bus_time_);
  control_ = setup_ = 0;
  tx_.clear();
  rx_.clear();
  done_at_ = 0;
  pending_status_ = 0;
  running_ = false;
}

void I2cEngine::let_go(std::uint64_t t) {
  // The wires have already been played up to bus_time_, so the release must not be dated earlier.
  if (held_) held_->drive(as_, false, false, std::max(t, bus_time_));
  held_ = nullptr;
}

void I2cEngine::finish_if_due(std::uint64_t now) {
  if (!running_ || now < done_at_) return;
  running_ = false;
  control_ = (control_ & ~kGo) | pending_status_;
}

std::uint32_t I2cEngine::read_control(std::uint64_t now) {
  finish_if_due(now);
  return running_ ? (control_ | kGo) : (control_ & ~kGo);
}

void I2cEngine::write_control(std::uint32_t value, std::uint32_t mask, std::uint64_t now) {
  finish_if_due(now);
  // The go bit reads 1 while a cycle runs, so a read-modify-write during a cycle starts nothing.
  bool was_running = running_;
  std::uint32_t old = control_;
  // Status bits are cleared by writing 1 to them. They and the go bit are left out of the plain
  // store below.
  control_ &= ~(value & mask & kStatus);
  std::uint32_t kept = mask & ~(kStatus | kGo);
  control_ = (control_ & ~kept) | (value & kept);
  if ((control_ & kStrobe) && !(old & kStrobe)) tx_.clear(), rx_.clear();
  if ((control_ & kReset) && !(old & kReset)) {
    let_go(now);
    tx_.clear();
    rx_.clear();
    running_ = false;
    pending_status_ = 0;
    done_at_ = 0;
  }
  // The transfer was already played when it started, so an abort lets a held bus go and ends the
  // wait now with kFailed.
  if ((control_ & kAbort) && !(old & kAbort) && running_) {
    let_go(now);
    pending_status_ = kFailed;
    done_at_ = now;
    finish_if_due(now);
  }
  // Testing was_running as well means a write that resets or aborts a running cycle does not also
  // start a new one.
  if ((value & mask & kGo) && !was_running && !running_) run_cycle(now);
}

void I2cEngine::write_setup(std::uint32_t value, std::uint32_t mask) { setup_ = (setup_ & ~mask) | (value & mask); }

std::uint32_t I2cEngine::read_data(std::uint64_t now) {
  finish_if_due(now);
  if (running_ || rx_.empty()) return 0;
  std::uint8_t b = rx_.front();
  rx_.pop_front();
  return b;
}

void I2cEngine::write_data(std::uint32_t value, std::uint32_t mask) {
  if (!(mask & 0xFF) || tx_.size() >= kQueueDepth) return;
  tx_.push_back(std::uint8_t(value));
}

void I2cEngine::run_cycle(std::uint64_t now) {
  rx_.clear();
  // After an abort or reset, bus_time_ can lie ahead of now; the new cycle then waits for it.
  std::uint64_t t = std::max(now, bus_time_);
  I2cBus* bus = bus_((control_ & kBusSelectMask) >> kBusSelectShift);
  if (held_ && held_ != bus) let_go(t);
  running_ = true;
  if (!bus) {  // nothing on that select: no clock comes back
    tx_.clear();
    pending_status_ = kFailed;
    done_at_ = t + 1'000'000;
    bus_time_ = done_at_;
    return;
  }

  // Bit rate = engine clock / (4 x prescale x divider), kept between 1 kHz and 1 MHz.
  std::uint64_t m = std::max<std::uint32_t>(1, control_ >> 24), d = std::max<std::uint32_t>(1, (control_ >> 16) & 0xFF);
  // A zero field counts as 1, so the divisor is never 0. At 200 MHz with 10 and 50, the rate is
  // 200,000,000 / 2000 = 100 kHz, and half a bit is 5000 ns.
  std::uint64_t rate = std::clamp<std::uint64_t>(engine_hz_ / (4 * m * d), 1'000, 1'000'000);
  std::uint64_t half = 500'000'000 / rate;
  // The stretch limit is at least 100 units of 20,000 ns, or 2 ms; a top byte of 200 gives 4 ms.
  std::uint64_t limit_units = std::max<std::uint32_t>(100, setup_ >> 24);
  Wire w(*bus, as_, t, half, limit_units * 20'000, held_ == bus);

  unsigned count = setup_ & kCountMask;
  bool with_address = setup_ & (kAddressFlag | kAddressFlagAlt);
  bool read = control_ & kRead, stop = control_ & kStop;
  auto next_tx = [this] {
    // An empty queue supplies 0xFF, which leaves the data wire released.
    std::uint8_t b = tx_.empty() ? 0xFF : tx_.front();
    if (!tx_.empty()) tx_.pop_front();
    return b;
  };

  bool ok = true, nack = false;
  if (control_ & kStart) ok = w.start();
  // The address is simply the first queued byte and is not included in count.
  if (ok && with_address) {
    bool ack = false;
    ok = w.send(next_tx(), &ack);
    nack = ok && !ack;
  }
  for (unsigned i = 0; ok && !nack && i < count; ++i) {
    if (read) {
      // Every byte is acknowledged except the last one of a cycle that ends the transfer.
      std::uint8_t b = 0;
      ok = w.receive(!(stop && i + 1 == count), &b);
      if (ok) rx_.push_back(b);
    } else {
      bool ack = false;
      ok = w.send(next_tx(), &ack);
      nack = ok && !ack;
    }
  }
  tx_.clear();

  // A wire failure lets both wires go without a stop. A refused byte still ends with a stop, even
  // when kStop is clear.
  if (!ok || w.failed()) {
    w.release();
    held_ = nullptr;
    pending_status_ = kFailed;
  } else if (nack || stop) {
    bool stopped = w.stop();
    held_ = nullptr;
    pending_status_ = nack ? kNack : (stopped ? kDone : kFailed);
  } else {
    held_ = bus;  // the clock stays low until the next cycle or a stop
    pending_status_ = kDone;
  }
  // Bytes received before a failure are dropped, so software reads data only from a complete
  // cycle.
  if (pending_status_ != kDone) rx_.clear();
  // Ends at least 1 ns after t, so even a cycle that moves nothing is seen running at first.
  done_at_ = std::max(w.time(), t + 1);
  bus_time_ = done_at_;
}

}  // namespace sim::hw
