// The machine interface: port routing, the identification tables, control registers, per-processor
// cache flushes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/machine.h"
#include "win/ke.h"
#include "win/machine.h"

namespace {

using sim::nt::CpuVendor;
using sim::nt::Kernel;

// Records accesses; reads answer base + port offset.
class Recorder : public sim::nt::PortHandler {
 public:
  explicit Recorder(std::uint32_t base) : base_(base) {}
  struct Access {
    bool write;
    std::uint16_t port;
    unsigned size;
    std::uint32_t value;
  };
  std::uint32_t port_read(std::uint16_t port, unsigned size) override {
    // A read is logged with value 0, not with the answer it gets.
    log.push_back({false, port, size, 0});
    // The base tells which recorder answered and the low bits tell the port: base 0x22000000 at
    // port 0xCFC gives 0x22000CFC.
    return base_ + port;
  }
  void port_write(std::uint16_t port, unsigned size, std::uint32_t value) override {
    log.push_back({true, port, size, value});
  }
  std::vector<Access> log;

 private:
  std::uint32_t base_;
};

// Forms the pointer that the driver calls expect, with the port number as its address.
PUCHAR Port8(std::uint16_t p) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(p)); }
PUSHORT Port16(std::uint16_t p) { return reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(p)); }
PULONG Port32(std::uint16_t p) { return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(p)); }

class MachineTest : public ::testing::Test {
 protected:
  // The lambda sets the configuration before the kernel boots. Four processors give the cache
  // flush test numbers 1 to 3 to target, with 4 as the first invalid one.
  Kernel k{[] {
    sim::nt::Config c;
    c.processors = 4;
    return c;
  }()};
  // Must follow k, whose machine it refers to.
  sim::nt::Machine& m = k.machine();
};

TEST_F(MachineTest, PortsReachTheirClaimsAndEachAccessTicks) {
  Recorder vga(0x11000000), config(0x22000000);
  m.claim_ports(0x3C0, 0x20, &vga);
  m.claim_ports(0xCF8, 8, &config);

  // The rows probe the edges of both claims, which end before 0x3E0 and 0xD00. Answers are cut to
  // the access size: 0x110003C0 read as a byte is 0xC0, and unclaimed 0x3BF read as a word is
  // 0xFFFF.
  struct Case {
    std::uint16_t port;
    unsigned size;
    std::uint32_t expect;
  } reads[] = {
      {0x3C0, 1, 0xC0},       {0x3C5, 1, 0xC5},       {0x3DF, 2, 0x03DF}, {0x3E0, 1, 0xFF},  // just past the claim
      {0x3BF, 2, 0xFFFF},     {0xCFC, 4, 0x22000CFC}, {0xCF8, 4, 0x22000CF8},
      {0xD00, 4, 0xFFFFFFFF},
  };
  auto t0 = k.clock().now_ns();
  for (const auto& c : reads) EXPECT_EQ(m.port_read(c.port, c.size), c.expect) << std::hex << c.port;
  // Eight reads cost eight quanta, so the ones nobody claimed tick as well.
  EXPECT_EQ(k.clock().now_ns() - t0, std::size(reads) * k.clock().quantum_ns());

  WRITE_PORT_UCHAR(Port8(0x3C4), 0x12);
  WRITE_PORT_ULONG(Port32(0xCF8), 0x80000010);
  WRITE_PORT_USHORT(Port16(0x1234), 0xBEEF);  // nobody listens
  EXPECT_EQ(READ_PORT_UCHAR(Port8(0x3C5)), 0xC5);
  EXPECT_EQ(READ_PORT_USHORT(Port16(0x3C6)), 0x03C6);
  EXPECT_EQ(READ_PORT_ULONG(Port32(0xCFC)), 0x22000CFCu);
  ASSERT_GE(vga.log.size(), 2u);
  // The last three entries are the write to 0x3C4 and the reads of 0x3C5 and 0x3C6, so the write
  // is third from the end. The other recorder saw one write and one read after the table, hence
  // its index of size - 2.
  auto w = vga.log[vga.log.size() - 3];
  EXPECT_TRUE(w.write);
  EXPECT_EQ(w.port, 0x3C4);
  EXPECT_EQ(w.size, 1u);
  EXPECT_EQ(w.value, 0x12u);
  EXPECT_EQ(config.log[config.log.size() - 2].value, 0x80000010u);

  m.release_ports(&vga);
  EXPECT_EQ(READ_PORT_UCHAR(Port8(0x3C5)), 0xFF);
  m.claim_ports(0x3C0, 0x20, &vga);  // the range is free again
}

TEST_F(MachineTest, PortBuffersMoveOneElementPerAccess) {
  Recorder r(0);
  m.claim_ports(0x1F0, 8, &r);
  USHORT in[3] = {};
  READ_PORT_BUFFER_USHORT(Port16(0x1F0), in, 3);
  // With base 0 the recorder answers with the port number. The third element is still 0x1F0, not
  // 0x1F4, because the port does not advance with the buffer.
  EXPECT_EQ(in[2], 0x1F0);
  ULONG out[2] = {0xAABBCCDD, 0x11223344};
  WRITE_PORT_BUFFER_ULONG(Port32(0x1F4), out, 2);
  UCHAR bytes[2] = {};
  READ_PORT_BUFFER_UCHAR(Port8(0x1F7), bytes, 2);
  // Three word reads, two long writes and two byte reads make seven accesses, which puts the
  // second long at index 4.
  ASSERT_EQ(r.log.size(), 7u);
  EXPECT_EQ(r.log[4].value, 0x11223344u);
  // 0x1F7 cut to one byte.
  EXPECT_EQ(bytes[1], 0xF7);
  READ_PORT_BUFFER_UCHAR(Port8(0x1F0), nullptr, 0);  // nothing to move
  EXPECT_EQ(r.log.size(), 7u);
}

TEST_F(MachineTest, DriverFaultsStopTheMachine) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers; they reach the fixture's kernel
    // through Kernel::current().
    void (*fault)();
    ULONG code;
  } cases[] = {
      {"port beyond 0xFFFF", [] { READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x10000)); }, 0x1E},
      {"null buffer", [] { READ_PORT_BUFFER_UCHAR(Port8(0x80), nullptr, 1); }, 0x1E},
      {"no such control register", [] { MachineReadCr(1); }, 0x1E},
      {"null identification output", [] { MachineCpuid(0, nullptr); }, 0x1E},
      {"loading another page directory", [] { MachineWriteCr3(MachineReadCr(3) + 0x1000); },
       0x7F},
  };
  for (const auto& c : cases) {
    // A bug check arrives here as an exception, so the loop can go on to the next fault with the
    // same kernel.
    try {
      c.fault();
      ADD_FAILURE() << c.what << ": no bug check";
    } catch (const sim::nt::BugCheckError& e) {
      EXPECT_EQ(e.record.code, c.code) << c.what;
    }
  }
}

// The vendor string is spread over ebx, edx and ecx in that order, lowest byte first. The
// thirteenth byte stays zero and ends it.
std::string VendorOf(const CPUID_REGS& r) {
  char s[13] = {};
  std::memcpy(s, &r.Ebx, 4);
  std::memcpy(s + 4, &r.Edx, 4);
  std::memcpy(s + 8, &r.Ecx, 4);
  return s;
}

TEST_F(MachineTest, IdentificationPresetsAnswerPerVendor) {
  struct Case {
    CpuVendor vendor;
    const char* name;
    ULONG family;
  } cases[] = {
      {CpuVendor::GenuineIntel, "GenuineIntel", 0xF},
      {CpuVendor::AuthenticAmd, "AuthenticAMD", 0xF},
      {CpuVendor::CyrixInstead, "CyrixInstead", 0x6},
  };
  for (const auto& c : cases) {
    m.set_cpuid_table(sim::nt::Machine::cpuid_preset(c.vendor));
    ASSERT_TRUE(MachineIdFlagToggles());
    CPUID_REGS r;
    MachineCpuid(0, &r);
    EXPECT_EQ(VendorOf(r), c.name);
    EXPECT_GE(r.Eax, 1u) << c.name;
    MachineCpuid(1, &r);
    // The family sits in bits 8 to 11: 0x00000F48 gives 0xF and 0x00000601 gives 6.
    EXPECT_EQ((r.Eax >> 8) & 0xF, c.family) << c.name;
    EXPECT_TRUE(r.Edx & (1u << 23)) << c.name << ": MMX";
    MachineCpuid(0x80000000, &r);
    EXPECT_GE(r.Eax, 0x80000001u) << c.name;
    // None of the presets has this leaf, so all four registers read zero.
    MachineCpuid(0x12345, &r);
    EXPECT_EQ(r.Eax | r.Ebx | r.Ecx | r.Edx, 0u) << c.name;
  }
  // Vendor-specific bits the processor probe keys on.
  auto genuine = sim::nt::Machine::cpuid_preset(CpuVendor::GenuineIntel);
  EXPECT_TRUE(genuine[1].edx & (1u << 28));
  // Bits 16 to 23 of 0x00020800 are 2, more than one logical processor.
  EXPECT_GT((genuine[1].ebx >> 16) & 0xFF, 1u);
  auto authentic = sim::nt::Machine::cpuid_preset(CpuVendor::AuthenticAmd);
  EXPECT_TRUE(authentic[0x80000001].edx & (1u << 31));

  // The fields are eax, ebx, ecx, edx, so the constants spell "Genu", "ntel", "ineI": the vendor
  // name stays while the highest leaf drops to 0.
  m.set_cpuid_leaf(0, {0, 0x756E6547, 0x6C65746E, 0x49656E69});
  CPUID_REGS r;
  MachineCpuid(0, &r);
  EXPECT_EQ(r.Eax, 0u);  // the highest leaf as the test set it
  m.set_id_flag_toggles(false);
  EXPECT_FALSE(MachineIdFlagToggles());
  // The output pointer is valid, so the fault can only come from the flag switched off above.
  EXPECT_THROW(MachineCpuid(0, &r), sim::nt::BugCheckError);  // the instruction does not exist
}

TEST_F(MachineTest, ControlRegisters) {
  EXPECT_EQ(MachineReadCr(0) & 0x80000001u, 0x80000001u);  // paging, protected mode
  EXPECT_TRUE(m.set_control_register(2, 0xDEAD0000));
  EXPECT_EQ(MachineReadCr(2), 0xDEAD0000u);
  EXPECT_FALSE(m.set_control_register(3, 0));
  EXPECT_FALSE(m.set_control_register(5, 0));
  EXPECT_EQ(MachineReadCr(3), m.control_register(3).value());
  // Writing back the value just read is the one accepted write, and each counts as a flush. The
  // test's thread runs as processor 0, so both land there and processor 1 stays at zero.
  MachineWriteCr3(MachineReadCr(3));
  MachineWriteCr3(MachineReadCr(3));
  EXPECT_EQ(m.tlb_flushes(0), 2u);
  EXPECT_EQ(m.tlb_flushes(1), 0u);
  auto t0 = k.clock().now_ns();
  MachinePause();
  EXPECT_EQ(k.clock().now_ns() - t0, k.clock().quantum_ns());
}

// The flush comes before the increment, so a count of 4 means that all four flushes were made.
void FlushDpc(PKDPC, PVOID done, PVOID, PVOID) {
  MachineWbinvd();
  static_cast<std::atomic<int>*>(done)->fetch_add(1);
}

TEST_F(MachineTest, CacheFlushIsCountedOnTheProcessorThatRanIt) {
  // Processors 1 and 3 flush once, processor 2 twice, from DPCs targeted at them.
  const CHAR targets[] = {1, 2, 2, 3};
  std::atomic<int> done{0};
  for (CHAR p : targets) {
    KDPC dpc;
    KeInitializeDpc(&dpc, FlushDpc, &done);
    KeSetTargetProcessorDpc(&dpc, p);
    KeSetImportanceDpc(&dpc, HighImportance);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // The DPC object lives on this iteration's stack, so it has to finish before the loop goes
    // round. Waiting also keeps the two runs on processor 2 apart.
    k.cpu().wait_idle();
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(m.wbinvd_count(0), 0u);
  EXPECT_EQ(m.wbinvd_count(1), 1u);
  EXPECT_EQ(m.wbinvd_count(2), 2u);
  EXPECT_EQ(m.wbinvd_count(3), 1u);
  EXPECT_EQ(m.wbinvd_count(4), 0u);  // no such processor
}

using MachineDeathTest = MachineTest;

TEST_F(MachineDeathTest, OverlappingClaimsAreRefused) {
  // This style runs each death test in a freshly started copy of the program instead of a bare
  // fork, which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Recorder a(0), b(0);
  m.claim_ports(0x3C0, 0x10, &a);
  // Port 0x3CF is the last one of the first claim, so the check against the preceding claim
  // catches this.
  EXPECT_DEATH(m.claim_ports(0x3CF, 2, &b), "overlap");
  // 0x3B0 + 0x11 ends at 0x3C1, one port into the claim that follows, so the check against the
  // next claim catches it.
  EXPECT_DEATH(m.claim_ports(0x3B0, 0x11, &b), "overlap");
  EXPECT_DEATH(m.claim_ports(0xFFF0, 0x20, &b), "bad claim");
  EXPECT_DEATH(m.claim_ports(0x100, 0, &b), "bad claim");
  // The dying claims ran in child processes and left nothing behind here. This one starts at
  // 0x3D0, exactly where the first claim ends.
  m.claim_ports(0x3D0, 0x10, &b);  // adjacent is fine
  // Ends at 0x3C0, where the first claim starts; one handler may hold several separate ranges.
  m.claim_ports(0x3B0, 0x10, &b);
}

}  // namespace
