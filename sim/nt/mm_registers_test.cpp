// Register accessors: guard mappings of MMIO reach the device's handler with the right offsets and
// sizes, every access is one clock quantum, and direct dereference of a register faults.
#include <gtest/gtest.h>

#include <vector>

#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "win/mm.h"

namespace {

// Checks the register accessors from the driver's side, against a fake device. The fixture builds
// a small simulated kernel, places a 64 KB register region in it and maps two pages of that
// region. Tests access the mapping through the accessors, then compare what the fake device
// logged, what came back and how far the clock moved. Other tests cover plain memory, a moved
// region, a process view and a raw dereference.
struct Access {
  std::uint64_t offset;
  unsigned size;
  bool write;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

// The value read back carries the offset, so a test can tell from the result alone which register
// answered. Narrower reads keep just the low bits of it.
struct RegistersRecorder : sim::nt::MmioHandler {
  std::vector<Access> log;
  std::uint32_t mmio_read(std::uint64_t offset, unsigned size) override {
    log.push_back({offset, size, false, 0});
    return 0xA0000000u | static_cast<std::uint32_t>(offset);
  }
  void mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) override {
    log.push_back({offset, size, true, value});
  }
};

class Registers : public ::testing::Test {
 protected:
  void SetUp() override {
    base = phys.allocate_device_window(0x10000);
    ASSERT_TRUE(phys.add_mmio(base, 0x10000, &regs, "regs"));
    // Map from the second page, so offsets are from the region, not from the mapping.
    kva = static_cast<std::uint8_t*>(phys.map(base + 0x1000, 0x2000, sim::nt::Caching::NonCached));
    ASSERT_NE(kva, nullptr);
  }
  // Declared ahead of phys because members initialise in declaration order and phys binds to a
  // reference taken from k.
  sim::nt::Kernel k{[] {
    sim::nt::Config c;
    c.processors = 1;
    c.ram_below_4g = 16ull << 20;
    return c;
  }()};
  sim::nt::PhysicalMemory& phys = k.phys();
  RegistersRecorder regs;
  std::uint64_t base = 0;
  std::uint8_t* kva = nullptr;
};

// The mapping starts at region offset 0x1000, so kva + 0x10 arrives as 0x1010 and reads
// 0xA0001010. The 16-bit read at 0x1022 is cut to 0x1022, and the byte read at 0x2FFF to 0xFF.
TEST_F(Registers, AccessesReachTheHandlerSizedAndTickTheClock) {
  const std::uint64_t q = k.clock().quantum_ns();
  auto t0 = k.clock().now_ns();
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kva + 0x10)), 0xA0001010u);
  EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(kva + 0x22)), 0x1022u);
  EXPECT_EQ(READ_REGISTER_UCHAR(kva + 0x1FFF), 0xFFu);
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kva + 4), 0x12345678);
  WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(kva + 6), 0xBEEF);
  WRITE_REGISTER_UCHAR(kva + 7, 0x5A);
  ULONG in[3];
  READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(kva + 0x100), in, 3);
  const UCHAR out[2] = {1, 2};
  WRITE_REGISTER_BUFFER_UCHAR(kva + 0x200, out, 2);
  EXPECT_EQ(in[2], 0xA0001108u);
  const std::vector<Access> want = {
      {0x1010, 4, false, 0},      {0x1022, 2, false, 0},      {0x2FFF, 1, false, 0},
      {0x1004, 4, true, 0x12345678}, {0x1006, 2, true, 0xBEEF}, {0x1007, 1, true, 0x5A},
      {0x1100, 4, false, 0},      {0x1104, 4, false, 0},      {0x1108, 4, false, 0},
      {0x1200, 1, true, 1},       {0x1201, 1, true, 2},
  };
  EXPECT_EQ(regs.log, want);
  // Buffer calls tick once per element: six single accesses, three ULONG reads and two UCHAR
  // writes make 11 quanta.
  EXPECT_EQ(k.clock().now_ns() - t0, want.size() * q);
}

// Device memory added with a host buffer is reached directly, yet a 16-byte buffer read still
// costs 16 quanta. The write is checked through rom.host, which shows that the mapping and the
// host buffer are the same storage.
TEST_F(Registers, PlainMemoryOutsideRegisterMappings) {
  const std::uint64_t w = phys.allocate_device_window(0x2000);
  auto rom = phys.add_device_memory(w, 0x2000, 0x2000, "rom");
  ASSERT_NE(rom.host, nullptr);
  for (int i = 0; i < 16; ++i) rom.host[i] = static_cast<std::uint8_t>(0x40 + i);
  auto* mapped = static_cast<std::uint8_t*>(phys.map(w, 0x2000, sim::nt::Caching::Cached));
  UCHAR copy[16];
  auto t0 = k.clock().now_ns();
  READ_REGISTER_BUFFER_UCHAR(mapped, copy, 16);
  EXPECT_EQ(copy[15], 0x4F);
  EXPECT_EQ(k.clock().now_ns() - t0, 16 * k.clock().quantum_ns());
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(mapped + 0x1000), 0xCAFEF00D);
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(rom.host + 0x1000), 0xCAFEF00Du);
  EXPECT_TRUE(regs.log.empty());
}

// The old mapping stays a guard mapping without a handler, so a read gives all ones and a write is
// dropped. At the new address offsets again count from the region's start, hence 3.
TEST_F(Registers, MovedRegistersAnswerAtTheirNewAddressOnly) {
  const std::uint64_t to = phys.allocate_device_window(0x10000);
  ASSERT_TRUE(phys.move_region(base, to));
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kva)), 0xFFFFFFFFu);  // nothing there now
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kva), 1);
  EXPECT_TRUE(regs.log.empty());
  auto* moved = static_cast<std::uint8_t*>(phys.map(to, 0x1000, sim::nt::Caching::NonCached));
  READ_REGISTER_UCHAR(moved + 3);
  ASSERT_EQ(regs.log.size(), 1u);
  EXPECT_EQ(regs.log[0].offset, 3u);
}

TEST_F(Registers, UserViewsOfRegistersUseTheAccessorsToo) {
  auto pid = k.processes().current_pid();
  auto* view = static_cast<std::uint8_t*>(
      phys.user().map_physical(pid, base + 0x3000, 0x1000, true, sim::nt::Caching::NonCached));
  ASSERT_NE(view, nullptr);
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(view + 8), 9);
  ASSERT_EQ(regs.log.size(), 1u);
  // The view begins at region offset 0x3000, so view + 8 is logged as 0x3008.
  EXPECT_EQ(regs.log[0], (Access{0x3008, 4, true, 9}));
  EXPECT_EQ(ProbeForWrite(view, 4, 4), STATUS_SUCCESS);  // the range is the process's
}

TEST_F(Registers, DirectDereferenceOfARegisterFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The volatile cast keeps the compiler from dropping a read whose result is unused. The
  // threadsafe style runs the statement in a re-executed child process, so the fault ends the
  // child and not the test run.
  EXPECT_DEATH({ (void)*reinterpret_cast<volatile ULONG*>(kva + 0x10); }, "");
}

}  // namespace
