/*
 * Holds the simulated processor's outside state: claimed port ranges, the CPUID table, control
 * registers and per-processor flush counters. A port access first advances the clock, then finds
 * its claim and runs the handler under a shared lock; claiming and releasing take that lock
 * exclusively and so wait for running accesses. CPUID and register values have a separate mutex,
 * and the counters are atomics indexed by the current processor. Control register 3 is not stored
 * but derived from the current process at each read.
 */
#include "nt/machine.h"

#include <atomic>
#include <shared_mutex>
#include <string>

#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/quiescence.h"

namespace sim::nt {

namespace {
constexpr std::uint32_t kDefaultCr0 = 0x8001003B;  // paging, write protect, numeric error, protected mode
constexpr std::uint32_t kDefaultCr4 = 0x000006D9;  // VME, DE, PSE, MCE, PGE, OSFXSR, OSXMMEXCPT

// Size 4 is a case apart because shifting a 32-bit value by 32 is undefined. Size 2 gives (1 <<
// 16) - 1 = 0xFFFF.
std::uint32_t SizeMask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1; }

void CheckSize(unsigned size, const char* what) {
  if (size != 1 && size != 2 && size != 4) Fatal(std::string(what) + ": access size " + std::to_string(size));
}

// The vendor string of leaf 0 as ebx, edx, ecx.
constexpr std::uint32_t Chars(const char* s) {
  // The first character lands in the lowest byte, so "Genu" becomes 0x756E6547.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}
// The array type admits only names of twelve characters plus the terminator. The fields run eax,
// ebx, ecx, edx, so the middle four characters, name + 4, come last to land in edx.
CpuidRegs Vendor(std::uint32_t max_leaf, const char (&name)[13]) {
  return {max_leaf, Chars(name), Chars(name + 8), Chars(name + 4)};
}
}  // namespace

struct Machine::Impl {
  // The counter arrays are sized from the processor count, so the kernel's Cpu must exist before
  // its Machine. They start at zero.
  explicit Impl(Kernel& kernel)
      : k(kernel),
        wbinvd(std::make_unique<std::atomic<std::uint64_t>[]>(kernel.cpu().count())),
        tlb(std::make_unique<std::atomic<std::uint64_t>[]>(kernel.cpu().count())) {}

  struct Claim {
    // Wider than a port number, because a claim that includes port 0xFFFF ends at 0x10000.
    std::uint32_t end;  // one past the last port
    PortHandler* handler;
  };

  Kernel& k;
  // A handler must not claim or release ports from within an access: the exclusive lock would wait
  // for the shared one its own thread holds.
  mutable std::shared_mutex ports_mu;  // shared while an access runs in a handler
  std::map<std::uint16_t, Claim> claims;  // by first port

  mutable std::mutex mu;
  CpuidTable cpuid = cpuid_preset(CpuVendor::GenuineIntel);
  bool id_toggles = true;
  std::uint32_t cr0 = kDefaultCr0, cr2 = 0, cr4 = kDefaultCr4;

  std::unique_ptr<std::atomic<std::uint64_t>[]> wbinvd;
  std::unique_ptr<std::atomic<std::uint64_t>[]> tlb;

  // Call with ports_mu held. The last claim starting at or below the port is the only candidate,
  // as claims never overlap. With 0x3C0 to 0x3DF claimed, 0x3DF is below the end 0x3E0 and
  // matches; 0x3E0 finds the same claim but is not below its end.
  PortHandler* handler_of(std::uint16_t port) const {
    auto it = claims.upper_bound(port);
    if (it == claims.begin()) return nullptr;
    --it;
    return port < it->second.end ? it->second.handler : nullptr;
  }
};

Machine::Machine(Kernel& k) : impl_(std::make_unique<Impl>(k)) {}
Machine::~Machine() = default;

// ---- ports ----

void Machine::claim_ports(std::uint16_t first, std::uint16_t count, PortHandler* h) {
  // Held in 32 bits so that 0xFFF0 + 0x20 gives 0x10010 and fails the range check; 16 bits would
  // wrap to 0x10.
  std::uint32_t end = std::uint32_t{first} + count;
  if (!h || count == 0 || end > 0x10000)
    Fatal("claim_ports: bad claim of " + std::to_string(count) + " ports at " + std::to_string(first));
  std::unique_lock lk(impl_->ports_mu);
  // Existing claims are sorted and disjoint, so only the two neighbours can collide: the next one
  // if it starts before the new end, the previous one if it ends after the new start.
  auto next = impl_->claims.lower_bound(first);
  bool overlaps = next != impl_->claims.end() && next->first < end;
  if (next != impl_->claims.begin() && std::prev(next)->second.end > first) overlaps = true;
  if (overlaps) {
    // Fatal does not return, so the lock is let go first instead of being held while it runs.
    lk.unlock();
    Fatal("claim_ports: ports " + std::to_string(first) + ".." + std::to_string(end - 1) +
          " overlap a claim already made");
  }
  impl_->claims.emplace(first, Impl::Claim{end, h});
}

void Machine::release_ports(PortHandler* h) {
  // The exclusive lock is granted only after running accesses leave their handlers, so the caller
  // may destroy the handler once this returns.
  std::unique_lock lk(impl_->ports_mu);
  std::erase_if(impl_->claims, [h](const auto& c) { return c.second.handler == h; });
}

std::uint32_t Machine::port_read(std::uint16_t port, unsigned size) {
  CheckSize(size, "port_read");
  // The tick comes before the lock: the handler sees the time already advanced, and the clock does
  // not move with ports_mu held.
  impl_->k.clock().tick();
  std::shared_lock lk(impl_->ports_mu);
  PortHandler* h = impl_->handler_of(port);
  // The mask applies to both outcomes: an unclaimed byte read gives 0xFF, and a handler may answer
  // with more bits than were asked for.
  return (h ? h->port_read(port, size) : 0xFFFFFFFFu) & SizeMask(size);
}

void Machine::port_write(std::uint16_t port, unsigned size, std::uint32_t value) {
  CheckSize(size, "port_write");
  impl_->k.clock().tick();
  std::shared_lock lk(impl_->ports_mu);
  if (PortHandler* h = impl_->handler_of(port)) h->port_write(port, size, value & SizeMask(size));
}

// ---- identification ----

CpuidTable Machine::cpuid_preset(CpuVendor vendor) {
  switch (vendor) {
    case CpuVendor::GenuineIntel:  // family 0xF, two logical processors, MMX/SSE/SSE2
      // Leaf 1 carries the family in eax bits 8 to 11, here 0xF, and the logical processor count
      // in ebx bits 16 to 23: 0x00020800 gives 2.
      return {{0x0, Vendor(2, "GenuineIntel")},
              {0x1, {0x00000F29, 0x00020800, 0x00000000, 0xBFEBFBFF}},
              {0x80000000, {0x80000004, 0, 0, 0}},
              {0x80000001, {0, 0, 0, 0}}};
    case CpuVendor::AuthenticAmd:  // family 0xF model 4, long mode, and the extended vendor features
      return {{0x0, Vendor(1, "AuthenticAMD")},
              {0x1, {0x00000F48, 0x00000800, 0x00000000, 0x078BFBFF}},
              {0x80000000, {0x80000018, 0, 0, 0}},
              {0x80000001, {0x00000F48, 0, 0, 0xE1D3FBFF}}};
    case CpuVendor::CyrixInstead:  // family 6, MMX
      return {{0x0, Vendor(1, "CyrixInstead")},
              {0x1, {0x00000601, 0x00000000, 0x00000000, 0x0080A135}},
              {0x80000000, {0x80000005, 0, 0, 0}},
              {0x80000001, {0x00000601, 0, 0, 0x0080A135}}};
  }
  return {};
}

void Machine::set_cpuid_table(CpuidTable table) {
  std::lock_guard lk(impl_->mu);
  impl_->cpuid = std::move(table);
}

void Machine::set_cpuid_leaf(std::uint32_t leaf, CpuidRegs regs) {
  std::lock_guard lk(impl_->mu);
  // Changes this one leaf only; the highest leaf number reported by leaf 0 is not adjusted.
  impl_->cpuid[leaf] = regs;
}

CpuidRegs Machine::cpuid(std::uint32_t leaf) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->cpuid.find(leaf);
  return it == impl_->cpuid.end() ? CpuidRegs{} : it->second;
}

void Machine::set_id_flag_toggles(bool toggles) {
  std::lock_guard lk(impl_->mu);
  impl_->id_toggles = toggles;
}

bool Machine::id_flag_toggles() const {
  std::lock_guard lk(impl_->mu);
  return impl_->id_toggles;
}

// ---- control registers, caches ----

bool Machine::set_control_register(unsigned n, std::uint32_t value) {
  std::lock_guard lk(impl_->mu);
  switch (n) {
    case 0: impl_->cr0 = value; return true;
    case 2: impl_->cr2 = value; return true;
    case 4: impl_->cr4 = value; return true;
    // Register 3 lands here too, since its value comes from the current process and cannot be set.
    default: return false;
  }
}

std::optional<std::uint32_t> Machine::control_register(unsigned n) {
  // Answered before mu is taken, so the process and memory lookups run without it.
  if (n == 3) {
    std::uint64_t pd = impl_->k.phys().page_directory_of(impl_->k.processes().current_pid());
    if (pd > 0xFFFFFFFFu) Fatal("a page directory above 4 GB cannot be loaded into control register 3");
    return static_cast<std::uint32_t>(pd);
  }
  std::lock_guard lk(impl_->mu);
  switch (n) {
    case 0: return impl_->cr0;
    case 2: return impl_->cr2;
    case 4: return impl_->cr4;
    default: return std::nullopt;
  }
}

void Machine::reload_cr3() { impl_->tlb[Cpu::current()]++; }
std::uint64_t Machine::tlb_flushes(unsigned processor) const {
  // A processor number out of range reads as zero instead of indexing past the array.
  return processor < impl_->k.cpu().count() ? impl_->tlb[processor].load() : 0;
}

void Machine::wbinvd() { impl_->wbinvd[Cpu::current()]++; }
std::uint64_t Machine::wbinvd_count(unsigned processor) const {
  return processor < impl_->k.cpu().count() ? impl_->wbinvd[processor].load() : 0;
}

void Machine::pause() {
  Quiescence::yield();  // a processor spinning for another one's work lets it run
  impl_->k.clock().tick();
}

}  // namespace sim::nt
