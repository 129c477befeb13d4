/*
 * Runs descriptor lists for five transfer engines, each started by a register write. start() moves
 * a list's data at once through access(), then marks the engine busy and only schedules its
 * completion in done_at and done_bits. advance() later clears the busy state and raises those bits
 * when their time has come, while next_event() gives the earliest one pending. The register
 * handlers, start() and advance() take no lock themselves and rely on the chip's; the setters and
 * getters at the end take it.
 */
#include "hw/bus_master.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {
constexpr std::size_t kFifoKept = 1 << 20;  // bytes of FIFO writes kept per channel for inspection
constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kIdleNibble = 3, kBusyNibble = 1;
}  // namespace

BusMaster::BusMaster(Chip& chip) : chip_(chip) {}

void BusMaster::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  b[kStart] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                 chip_.store(i, v, m);
                 // The list address is read back from the register after the store, so a write
                 // with a partial mask starts from the merged register and not from v.
                 start(0, chip_.regs_[i], true);
               }};
  // 480 stays the command processor's: its time-stamp interrupt completes an engine-0 list started here.
  const RegisterBehaviour gui = b.count(kStartGui) ? b[kStartGui] : RegisterBehaviour{};
  // The handler already at 480 is copied here and runs first, so install() has to come after
  // whoever put it there.
  b[kStartGui] = {gui.read, [this, gui](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                    if (gui.write)
                      gui.write(i, v, m);
                    else
                      chip_.store(i, v, m);
                    // With raise false, done_bits stays 0 and the completion only makes engine 0
                    // idle again.
                    if (chip_.regs_[i] & 1) start(0, chip_.regs_[i], false);
                  }};
  for (unsigned c = 0; c < kChannels; ++c)
    b[kChannelStart + 4 * c] = {nullptr, [this, c](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                  chip_.store(i, v, m);
                                  start(1 + c, chip_.regs_[i], true);
                                }};
  b[kChannelReset] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                        chip_.store(i, v, m);
                        for (unsigned c = 0; c < kChannels; ++c) {
                          if (!(chip_.regs_[i] & (8u << c))) continue;
                          // A default Engine has done_at at UINT64_MAX, so advance() never reaches
                          // the dropped completion. Data that start() already moved stays where it
                          // is.
                          engines_[1 + c] = {};
                          set_busy(1 + c, false);
                          chip_.regs_[kChannelRemaining + c] = 0;
                          if (on_reset_) on_reset_(c);
                        }
                      }};
}

void BusMaster::power_on() {
  engines_ = {};
  counters_ = {};
  // Only the FIFO records, counters and engine states are reset; the sources, sinks and reset
  // callback stay installed.
  for (auto& w : written_) w.clear();
  for (unsigned e = 0; e <= kChannels; ++e) set_busy(e, false);
}

void BusMaster::set_busy(unsigned engine, bool busy) {
  auto& r = chip_.regs_;
  if (engine == 0) {
    r[kEngineIdle] = (r[kEngineIdle] & ~0x1Fu) | (busy ? 0u : 8u);
    return;
  }
  const unsigned c = engine - 1;
  const std::uint32_t nibble = 0xFu << (4 * c);
  // Channel 1 going busy turns 0x3333 into 0x3313, and bit 25 is set below.
  r[kChannelStatus] = (r[kChannelStatus] & ~nibble) | ((busy ? kBusyNibble : kIdleNibble) << (4 * c));
  if (busy)
    r[kChannelStatus] |= 1u << (24 + c);
  else
    r[kChannelStatus] &= ~(1u << (24 + c));
}

// One access of the engine, page by page: the card's windows first, then the bus.
bool BusMaster::access(std::uint32_t address, std::uint8_t* buf, std::size_t n, bool write) {
  // 64 bits wide, so a range running past the 4 GB top fails on the next page instead of wrapping
  // to address 0.
  std::uint64_t a = address;
  while (n > 0) {
    if (a > 0xFFFFFFFFull) return false;
    // Neighbouring pages may map to different places, so no chunk crosses a page: 0x40 bytes at
    // 0x1FF0 go as 0x10 and then 0x30.
    const std::size_t chunk = std::min<std::uint64_t>(n, kPage - (a & (kPage - 1)));
    const auto t = chip_.card_space().translate(static_cast<std::uint32_t>(a));
    bool ok;
    if (t.window != CardSpace::Window::None)
      ok = write ? chip_.card_space().write(a, buf, chunk) : chip_.card_space().read(a, buf, chunk);
    else if (chip_.dma_ && chip_.dma_->dma_is_memory(a, chunk))
      ok = write ? chip_.dma_->dma_write(a, buf, chunk) : chip_.dma_->dma_read(a, buf, chunk);
    else
      ok = false;
    if (!ok) return false;
    a += chunk;
    buf += chunk;
    n -= chunk;
  }
  return true;
}

void BusMaster::start(unsigned engine, std::uint32_t list, bool raise) {
  Engine& e = engines_[engine];
  const std::uint64_t now = chip_.now();
  counters_.lists++;
  std::uint32_t at = list & ~0xFu;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> data;
  // The completion is scheduled however the loop ends: last bit, unmapped address or descriptor
  // limit.
  for (std::uint32_t k = 0; k < kMaxDescriptors; ++k, at += 16) {
    std::uint32_t d[4] = {};
    if (!access(at, reinterpret_cast<std::uint8_t*>(d), sizeof d, false)) {
      counters_.unmapped++;
      break;
    }
    const std::uint32_t count = d[2] & kCountMask;
    // Zeroed for each descriptor, which is what a channel without a source delivers. A count of 0
    // moves nothing but still counts as a descriptor.
    data.assign(count, 0);
    bool ok = true;
    if (engine == 0) {
      ok = access(d[0], data.data(), count, false) && access(d[1], data.data(), count, true);
    } else if (d[2] & kFifoWrite) {
      ok = access(d[1], data.data(), count, false);
      if (ok) {
        if (sinks_[engine - 1]) sinks_[engine - 1](data.data(), count);
        auto& w = written_[engine - 1];
        w.insert(w.end(), data.begin(), data.end());
        // Drops the oldest bytes, so the record keeps the newest kFifoKept.
        if (w.size() > kFifoKept) w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(w.size() - kFifoKept));
      }
    } else {
      if (sources_[engine - 1]) sources_[engine - 1](data.data(), count);
      ok = access(d[1], data.data(), count, true);
    }
    // A failing descriptor adds nothing to bytes, yet pages it wrote before the failure stay
    // written.
    if (!ok) {
      counters_.unmapped++;
      break;
    }
    counters_.descriptors++;
    bytes += count;
    if (d[2] & kLast) break;
  }
  counters_.bytes += bytes;
  e.bytes = static_cast<std::uint32_t>(bytes);
  // 64 bytes take 1000 + 64 * 1000 / 256 = 1250 ns.
  e.done_at = now + kStartNs + bytes * 1000 / kBytesPerUs;
  // Engine 3 is channel 2 and gets 0x1000 << 2 = 0x4000.
  e.done_bits = raise ? (engine == 0 ? kEngine0Done : kChannel0Done << (engine - 1)) : 0;
  if (engine > 0) {
    chip_.regs_[kChannelCount + engine - 1] = static_cast<std::uint32_t>(bytes) & 0xFFFFF;
    chip_.regs_[kChannelRemaining + engine - 1] = static_cast<std::uint32_t>(bytes) & 0xFFFFF;
  }
  set_busy(engine, true);
}

void BusMaster::advance(std::uint64_t now) {
  for (unsigned engine = 0; engine <= kChannels; ++engine) {
    Engine& e = engines_[engine];
    if (e.done_at > now) continue;
    // Makes the completion fire once; an idle engine rests at this value and is skipped above.
    e.done_at = UINT64_MAX;
    set_busy(engine, false);
    if (engine > 0) chip_.regs_[kChannelRemaining + engine - 1] = 0;
    chip_.regs_[reg::kIntStatus] |= e.done_bits;
  }
}

std::uint64_t BusMaster::next_event() const {
  std::uint64_t next = UINT64_MAX;
  for (const Engine& e : engines_) next = std::min(next, e.done_at);
  return next;
}

void BusMaster::set_fifo_source(unsigned channel, std::function<void(std::uint8_t*, std::size_t)> fill) {
  std::lock_guard g(chip_.mu_);
  if (channel < kChannels) sources_[channel] = std::move(fill);
}

void BusMaster::set_fifo_sink(unsigned channel, std::function<void(const std::uint8_t*, std::size_t)> take) {
  std::lock_guard g(chip_.mu_);
  if (channel < kChannels) sinks_[channel] = std::move(take);
}

void BusMaster::set_channel_reset(std::function<void(unsigned)> reset) {
  std::lock_guard g(chip_.mu_);
  on_reset_ = std::move(reset);
}

std::vector<std::uint8_t> BusMaster::fifo_written(unsigned channel) const {
  std::lock_guard g(chip_.mu_);
  return channel < kChannels ? written_[channel] : std::vector<std::uint8_t>{};
}

BusMaster::Counters BusMaster::counters() const {
  std::lock_guard g(chip_.mu_);
  return counters_;
}

}  // namespace sim::hw
