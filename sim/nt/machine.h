// What a driver can do on a real x86 that a user process here cannot: port I/O, CPUID, control
// registers, cache flushes. Each goes to a table or a handler that tests and device models set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::nt {

class Kernel;

class PortHandler {
 public:
  virtual ~PortHandler() = default;
  virtual std::uint32_t port_read(std::uint16_t port, unsigned size) = 0;   // size 1, 2, 4
  virtual void port_write(std::uint16_t port, unsigned size, std::uint32_t value) = 0;
};

class Machine {
 public:
  explicit Machine(Kernel& k);
  ~Machine();

  // Port I/O: handlers own ranges [first, first+count). Unclaimed reads give all ones.
  void claim_ports(std::uint16_t first, std::uint16_t count, PortHandler* h);
  void release_ports(PortHandler* h);
  std::uint32_t port_read(std::uint16_t port, unsigned size);
  void port_write(std::uint16_t port, unsigned size, std::uint32_t value);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt
