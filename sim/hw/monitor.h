// A monitor plugged into one output of a chip: what it is, its EDID, and whether it is connected.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

class Monitor {
 public:
  Monitor(MonitorDesc desc, std::vector<std::uint8_t> edid) : desc_(std::move(desc)), edid_(std::move(edid)) {
    connected_ = desc_.connected;
  }
  const MonitorDesc& desc() const { return desc_; }
  Output output() const { return desc_.output; }
  const std::vector<std::uint8_t>& edid() const { return edid_; }
  bool connected() const { return connected_.load(); }
  void set_connected(bool c) { connected_.store(c); }

 private:
  MonitorDesc desc_;
  std::vector<std::uint8_t> edid_;
  std::atomic<bool> connected_{true};
};

}  // namespace sim::hw
