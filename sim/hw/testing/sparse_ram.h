// Bus memory for tests of the chip's engines: every byte readable and writable, zero until written,
// kept only where written. Below `end` it is memory; past it, a hole the engines must not reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "hw/chip.h"

namespace sim::hw {

class TestSparseRam : public DmaSpace {
 public:
  explicit TestSparseRam(std::uint64_t end = UINT64_MAX) : end_(end) {}
  bool dma_read(std::uint64_t pa, void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buf)[i] = mem[pa + i];
    return true;
  }
  bool dma_write(std::uint64_t pa, const void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) mem[pa + i] = static_cast<const std::uint8_t*>(buf)[i];
    return true;
  }
  bool dma_is_memory(std::uint64_t pa, std::size_t n) override { return pa + n <= end_; }

  std::map<std::uint64_t, std::uint8_t> mem;

 private:
  std::uint64_t end_;
};

}  // namespace sim::hw
