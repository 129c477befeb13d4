// What a driver can do on a real x86 that a user process here cannot: port I/O, CPUID, control
// registers, cache flushes. Each goes to a table or a handler that tests and device models set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

struct CpuidRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool operator==(const CpuidRegs&) const = default;
};
using CpuidTable = std::map<std::uint32_t, CpuidRegs>;  // by leaf

enum class CpuVendor { GenuineIntel, AuthenticAmd, CyrixInstead };

class Machine {
 public:
  explicit Machine(Kernel& k);
  ~Machine();

  // Port I/O: handlers own ranges [first, first+count). Unclaimed reads give all ones, unclaimed writes
  // go nowhere. A claim that overlaps another, is empty, runs past port 0xFFFF or has no handler is a
  // broken contract (Fatal). Release removes every range of the handler and returns once no access is
  // running in it.
  void claim_ports(std::uint16_t first, std::uint16_t count, PortHandler* h);
  void release_ports(PortHandler* h);
  // One clock tick per access; the value is cut to the access size.
  std::uint32_t port_read(std::uint16_t port, unsigned size);
  void port_write(std::uint16_t port, unsigned size, std::uint32_t value);

  // The identification instruction: a table of leaves (default: the "GenuineIntel" preset). Leaves not in the
  // table read as zero.
  static CpuidTable cpuid_preset(CpuVendor vendor);
  void set_cpuid_table(CpuidTable table);
  void set_cpuid_leaf(std::uint32_t leaf, CpuidRegs regs);
  CpuidRegs cpuid(std::uint32_t leaf) const;
  // Whether bit 21 of the flags register can be toggled (the instruction exists). Default true.
  void set_id_flag_toggles(bool toggles);
  bool id_flag_toggles() const;

  // Control registers 0, 2 and 4 are settable values; 3 reads the current process's page directory.
  // False for any other register (nothing changes).
  bool set_control_register(unsigned n, std::uint32_t value);
  std::optional<std::uint32_t> control_register(unsigned n);
  // A reload of register 3: flushes the translation buffers of the calling processor.
  void reload_cr3();
  std::uint64_t tlb_flushes(unsigned processor) const;

  // Cache write-back and invalidate on the calling processor, counted per processor.
  void wbinvd();
  std::uint64_t wbinvd_count(unsigned processor) const;

  // The pause instruction: the ready actors run first, then one clock tick.
  void pause();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt
