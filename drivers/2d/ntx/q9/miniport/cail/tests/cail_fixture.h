// A booted machine and one adapter's view of it as the library sees it: the services over the machine
// (bus-0 and own configuration, the chip's ROM image, virtual-time stalls, an in-memory registry, a
// counting allocator, I/O-space mapping), the mapped register apertures and a context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cail_context.h"
#include "hw/chip.h"
#include "hw/config.h"
#include "machine/machine.h"

namespace cail_test {

// What the steps of the later parts answer in these tests.
struct LaterSteps {
  ULONG north_bridge = CAIL_OK, rom_data = CAIL_OK, clock_control = CAIL_OK;
  ULONG bus_mode_result = CAIL_ERR_FAILED;
  ULONG bus_mode_byte0 = 0;  // what table 58 leaves in byte 0 of its parameter space
  unsigned north_bridge_calls = 0, rom_data_calls = 0, bus_mode_calls = 0;
};
LaterSteps& Later();

// A rig of one board with the preset `chip` (on bus 1 behind the AGP bridge unless `bus0`), and the
// default host bridge.
sim::hw::RigDesc OneBoard(const std::string& chip, bool bus0 = false);

class Adapter {
 public:
  // The adapter of board `board` of the machine, PCI function `function`.
  Adapter(sim::machine::Machine& m, std::size_t board, unsigned function = 0);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  PVOID context() { return block_.get(); }
  cail::CAIL_CONTEXT& c() { return *reinterpret_cast<cail::CAIL_CONTEXT*>(block_.get()); }
  ULONG EarlyInitialize(CAIL_ASIC_INFO* info = nullptr);
  CAIL_INIT_PARAMS Params(ULONG flags = 0);
  ULONG Initialize(ULONG flags = 0);
  // Early initialization and initialization; fails the test unless both give 0.
  void Start(ULONG flags = 0);

  sim::machine::Machine& machine;
  sim::hw::Chip& chip;
  sim::hw::PciLocation at;
  USHORT device_id = 0;
  volatile ULONG* registers = nullptr;
  volatile ULONG* registers2 = nullptr;
  MP_CAIL_CALLBACKS callbacks{};

  // The registry values the library reads.
  std::map<std::u16string, ULONG> dwords;
  std::map<std::u16string, std::vector<UCHAR>> binaries;
  std::vector<std::u16string> dword_reads;

  // Allocator: outstanding blocks, failure injection.
  std::set<PVOID> blocks;
  bool fail_allocations = false;
  unsigned allocations = 0;
  // ROM reads fail from this offset on (all ones: never).
  ULONG rom_fail_from = 0xFFFFFFFF;
  std::vector<UCHAR> rom;  // the image the read-ROM service serves (the chip's by default)
  std::uint64_t stalled_us = 0;
  // Access-log positions [begin, end) of each routine run through the synchronize service.
  std::vector<std::pair<std::size_t, std::size_t>> sync_windows;
  // Connects the partner-configuration services to the chip's other function.
  void ConnectPartner();

 private:
  struct Free {
    void operator()(UCHAR* p) const;
  };
  std::unique_ptr<UCHAR, Free> block_;
  volatile ULONG* Map(unsigned function);
};

// The register writes of the access log, in order (index, value).
std::vector<std::pair<std::uint32_t, std::uint32_t>> Writes(const sim::hw::Chip& chip);

}  // namespace cail_test
