// The chip's five bus-master transfer engines beside the command processor.
//
// Engine 0 moves frame-buffer data to system memory; engines 1-4 move data between system memory and the
// FIFO of VIP channels 0-3. An engine runs a list of 16-byte descriptors
//   {u32 first address, u32 second address, u32 count | direction | bit 31 last, u32 0}
// fetched at the card address its start register was given. For engine 0 the first address is a frame
// buffer card address and the second the system side; for engines 1-4 the second address is the system
// side, and the direction bit says which way the FIFO goes (0x4000000 FIFO to memory, 0x8000000 memory
// to FIFO). Addresses are decoded as the chip does (hw/engine/card_space.h: frame buffer, AGP window,
// GARTs); an address outside the card's windows goes out on the bus as it is. A descriptor whose
// addresses lead nowhere ends its list there (counted).
//
// Registers (dword index):
//   488        engine 0 start: the list's card address (low 4 bits ignored)
//   480        with bit 0 set, engine 0 start as well (the command processor's time-stamp interrupt of
//              the same write is its completion)
//   648..660   engines 1-4 start (648 + 4 x channel)
//   644        bits 24-27: engines 1-4 busy; nibble c of the low half reads 3 while channel c is idle
//   492        bits 0-4 read 8 while engine 0 is idle
//   674        bit 8 << c resets channel c (its transfer is dropped, no completion, and the FIFO port it
//              names is emptied)
//   776 + c    bytes of channel c's last list; 780 + c bytes it still has to move (20 bits)
// The data moves when the engine starts; the completion follows after the time the bytes take:
// group-0 status 0x80000000 for engine 0 (started at 488), 0x1000 << c for channel c.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class BusMaster {
 public:
  static constexpr std::uint32_t kStart = 488, kStartGui = 480, kChannelStart = 648, kChannelStatus = 644,
                                 kEngineIdle = 492, kChannelReset = 674, kChannelCount = 776,
                                 kChannelRemaining = 780;
  static constexpr std::uint32_t kLast = 0x80000000, kFifoRead = 0x4000000, kFifoWrite = 0x8000000,
                                 kCountMask = 0x3FFFFFF;
  static constexpr std::uint32_t kEngine0Done = 0x80000000, kChannel0Done = 0x1000;
  static constexpr unsigned kChannels = 4;
  static constexpr std::uint32_t kMaxDescriptors = 4096;  // a list without its last bit ends here
  static constexpr std::uint64_t kBytesPerUs = 256;       // engine throughput
  static constexpr std::uint64_t kStartNs = 1000;         // fetch of the first descriptor

  struct Counters {
    std::uint64_t lists = 0;        // started
    std::uint64_t descriptors = 0;  // run
    std::uint64_t bytes = 0;        // moved
    std::uint64_t unmapped = 0;     // lists ended at a descriptor that leads nowhere
  };

  explicit BusMaster(Chip& chip);
  BusMaster(const BusMaster&) = delete;
  BusMaster& operator=(const BusMaster&) = delete;

  // ---- called by the chip, under its lock ----
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  void power_on();
  void advance(std::uint64_t now);  // raises the completions due by then
  std::uint64_t next_event() const;

  // ---- model (take the chip's lock) ----
  // What a FIFO read of channel c delivers (default: zeros); where a FIFO write of channel c goes (besides
  // the record below); what a reset of channel c also does.
  void set_fifo_source(unsigned channel, std::function<void(std::uint8_t*, std::size_t)> fill);
  void set_fifo_sink(unsigned channel, std::function<void(const std::uint8_t*, std::size_t)> take);
  void set_channel_reset(std::function<void(unsigned channel)> reset);
  // What FIFO writes of channel c received (the last MB).
  std::vector<std::uint8_t> fifo_written(unsigned channel) const;
  Counters counters() const;

 private:
  struct Engine {
    std::uint64_t done_at = UINT64_MAX;
    std::uint32_t done_bits = 0;  // status bits raised at done_at (0: the completion is someone else's)
    std::uint32_t bytes = 0;
  };
  void start(unsigned engine, std::uint32_t list, bool raise);
  bool access(std::uint32_t address, std::uint8_t* buf, std::size_t n, bool write);
  void set_busy(unsigned engine, bool busy);

  Chip& chip_;
  std::array<Engine, 1 + kChannels> engines_{};
  std::array<std::function<void(std::uint8_t*, std::size_t)>, kChannels> sources_{};
  std::array<std::function<void(const std::uint8_t*, std::size_t)>, kChannels> sinks_{};
  std::function<void(unsigned)> on_reset_;
  std::array<std::vector<std::uint8_t>, kChannels> written_{};
  Counters counters_{};
};

}  // namespace sim::hw
