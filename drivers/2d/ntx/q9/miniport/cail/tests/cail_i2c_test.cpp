// Hardware I2C transactions through the entry point on a booted machine: the EDID EEPROM of a monitor
// on the engine's wires answers; the register log shows the cycles (chunks of 15, start, stop,
// address), and refusals send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cail_chip.h"
#include "cail_fixture.h"
#include "hw/connectors.h"
#include "hw/monitor.h"
#include "hw/pc.h"

namespace cail_test {
namespace {

using sim::machine::Machine;

constexpr std::uint32_t kControl = 36, kSetup = 37, kData = 38;

// zel-d2 with a CRT on its second DAC, whose DDC wires are the ones the engine drives.
sim::hw::RigDesc Rig() {
  sim::hw::RigDesc r = OneBoard("zel-d2");
  sim::hw::MonitorDesc crt2;
  crt2.output = sim::hw::Output::Crt2;
  r.boards[0].monitors = {crt2};
  return r;
}

struct I2c {
  I2c() : m(Rig()), a(m, 0) {
    a.Start();
    ulCAILSetParameter(a.context(), CAIL_PARAM_DEFAULT_MEMORY_CLOCK, 20000);
    edid = m.pc().chip(0).monitor(sim::hw::Output::Crt2)->edid();
    m.pc().chip(0).clear_access_log();
  }
  CAIL_I2C_REQUEST Read(ULONG count, std::vector<UCHAR> write = {0x00}) {
    out.assign(256, 0xEE);
    tx = std::move(write);
    CAIL_I2C_REQUEST r{};
    r.ulSize = CAIL_I2C_REQUEST_SIZE;
    r.ulLine = 1;
    r.ulReadAddress = 0xA1;
    r.ulReadCount = count;
    r.ulWriteAddress = 0xA0;
    r.ulWriteCount = ULONG(tx.size());
    r.ulOperation = CAIL_I2C_READ;
    r.ulSpeedKhz = 100;
    r.pucWriteData = tx.data();
    r.pucReadBuffer = out.data();
    return r;
  }
  // Register writes of the log to one register, in order.
  // (The EEPROM repeats a 128-byte EDID beyond its end.)
  std::vector<std::uint32_t> WritesTo(std::uint32_t index) {
    std::vector<std::uint32_t> v;
    for (auto [i, value] : Writes(m.pc().chip(0)))
      if (i == index) v.push_back(value);
    return v;
  }
  // The register-36 writes that start a cycle, and the setup written just before each.
  struct Cycle {
    std::uint32_t control, setup;
  };
  std::vector<Cycle> Cycles() {
    std::vector<Cycle> v;
    std::uint32_t setup = 0, control = 0;
    for (auto [i, value] : Writes(m.pc().chip(0))) {
      if (i == kSetup) setup = value;
      if (i == kControl) {
        if ((value & 0x1000) && !(control & 0x1000)) v.push_back({value, setup});
        control = value;
      }
    }
    return v;
  }
  Machine m;
  Adapter a;
  std::vector<std::uint8_t> edid;
  std::vector<UCHAR> tx, out;
};

TEST(CailI2c, ReadOf31BytesRunsAsChunksOf15And15And1) {
  I2c t;
  CAIL_I2C_REQUEST r = t.Read(31);
  const std::uint32_t setup37 = t.m.pc().chip(0).peek(kSetup), control36 = t.m.pc().chip(0).peek(kControl);
  ASSERT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_OK);
  EXPECT_TRUE(std::equal(t.out.begin(), t.out.begin() + 31, t.edid.begin()));
  EXPECT_EQ(t.out[31], 0xEE) << "nothing beyond the count";

  // Set-up: 37 := 0xFF020000, 36 := prescale 20 (200 MHz / 100 kHz / 100) with the fixed bits.
  std::vector<std::uint32_t> r37 = t.WritesTo(kSetup), r36 = t.WritesTo(kControl);
  ASSERT_FALSE(r37.empty());
  EXPECT_EQ(r37.front(), 0xFF020000u);
  EXPECT_EQ(r36.front(), (20u << 24) | 0x190027u);

  const auto cycles = t.Cycles();
  ASSERT_EQ(cycles.size(), 4u);
  struct Expect {
    std::uint32_t count;
    bool address, start, stop, read;
  } expect[] = {{1, true, true, false, false},  // the offset byte to 0xA0
                {15, true, true, false, true},
                {15, false, false, false, true},
                {1, false, false, true, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cycles[i].setup & 0xF, expect[i].count);
    EXPECT_EQ(bool(cycles[i].setup & 0x10) || bool(cycles[i].setup & 0x100), expect[i].address);
    EXPECT_EQ(bool(cycles[i].control & 0x100), expect[i].start);
    EXPECT_EQ(bool(cycles[i].control & 0x200), expect[i].stop);
    EXPECT_EQ(bool(cycles[i].control & 0x400), expect[i].read);
  }
  // Address bytes went through the data register: 0xA0 then the offset, 0xA1 once.
  std::vector<std::uint32_t> data = t.WritesTo(kData);
  EXPECT_EQ(data, (std::vector<std::uint32_t>{0xA0, 0x00, 0xA1}));
  // Status bit 0 is written back (cleared) after the write phase and after each chunk but the last.
  unsigned acks = 0;
  for (std::uint32_t v : r36)
    if ((v & 1) && !(v & 0x1000) && v != r36.front()) acks++;
  EXPECT_GE(acks, 3u);
  // The registers are given back.
  EXPECT_EQ(r37.back(), setup37);
  EXPECT_EQ(r36.back(), control36);
}

TEST(CailI2c, ReadCountsAndWriteCounts) {
  struct Row {
    ULONG read, write;
    ULONG op;
    ULONG result;
    std::size_t cycles;
  } rows[] = {
      {15, 1, CAIL_I2C_READ, CAIL_OK, 2},    // one read cycle of 15
      {16, 1, CAIL_I2C_READ, CAIL_OK, 3},    // 15 + 1
      {30, 1, CAIL_I2C_READ, CAIL_OK, 3},    // 15 + 15
      {176, 1, CAIL_I2C_READ, CAIL_OK, 13},  // 11 full chunks and 11
      {1, 0, CAIL_I2C_READ, CAIL_OK, 1},     // no write phase
      {177, 1, CAIL_I2C_READ, CAIL_ERR_INVALID_SIZE, 0},
      {4, 16, CAIL_I2C_READ, CAIL_ERR_INVALID_SIZE, 0},
      {0, 15, CAIL_I2C_WRITE, CAIL_OK, 1},
      {0, 16, CAIL_I2C_WRITE, CAIL_ERR_INVALID_SIZE, 0},
      {4, 1, 3, CAIL_OK, 0},  // another operation sends nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "read " << row.read << " write " << row.write << " op " << row.op);
    I2c t;
    CAIL_I2C_REQUEST r = t.Read(row.read, std::vector<UCHAR>(row.write, 0));
    r.ulOperation = row.op;
    EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), row.result);
    EXPECT_EQ(t.Cycles().size(), row.cycles);
    if (row.result != CAIL_OK) {
      EXPECT_TRUE(t.m.pc().chip(0).access_log().empty()) << "a refusal touches no register";
    }
    if (row.op == CAIL_I2C_READ && row.result == CAIL_OK) {
      for (ULONG i = 0; i < row.read; ++i) ASSERT_EQ(t.out[i], t.edid[i % t.edid.size()]) << "byte " << i;
    }
  }
}

TEST(CailI2c, LinesAndReservedAddressesAreRefusedBeforeAnyRegister) {
  struct Row {
    ULONG line, op, read_address, write_address;
    ULONG result;
  } rows[] = {
      {1, CAIL_I2C_READ, 0xC3, 0xA0, CAIL_ERR_I2C_RESERVED_ADDRESS},
      {1, CAIL_I2C_WRITE, 0xA1, 0xC6, CAIL_ERR_I2C_RESERVED_ADDRESS},
      {1, CAIL_I2C_READ, 0xC2, 0xA0, CAIL_OK},               // an even address is no read address of the list
      {4, CAIL_I2C_READ, 0xC1, 0xA0, CAIL_ERR_I2C_STATUS1},  // line 4 checks nothing; no device answers
      {2, CAIL_I2C_READ, 0xA1, 0xA0, CAIL_ERR_I2C_LINE},
      {0, CAIL_I2C_READ, 0xA1, 0xA0, CAIL_ERR_I2C_LINE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "line " << row.line << " op " << row.op);
    I2c t;
    CAIL_I2C_REQUEST r = t.Read(2, {});
    r.ulLine = row.line;
    r.ulOperation = row.op;
    r.ulReadAddress = row.read_address;
    r.ulWriteAddress = row.write_address;
    const ULONG got = ulCAILI2cTransaction(t.a.context(), &r);
    if (row.result == CAIL_OK) {
      EXPECT_NE(got, CAIL_ERR_I2C_RESERVED_ADDRESS);
    } else {
      EXPECT_EQ(got, row.result);
    }
    if (row.result == CAIL_ERR_I2C_RESERVED_ADDRESS || row.result == CAIL_ERR_I2C_LINE) {
      EXPECT_TRUE(t.m.pc().chip(0).access_log().empty());
    }
  }
}

TEST(CailI2c, StatusOfAFailedCycleAndBadRequests) {
  I2c t;
  // Nobody acknowledges 0x50: the write phase ends with status bit 1, and the registers are restored.
  CAIL_I2C_REQUEST r = t.Read(4);
  r.ulWriteAddress = 0x50;
  const std::uint32_t before36 = t.m.pc().chip(0).peek(kControl);
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_ERR_I2C_STATUS1);
  EXPECT_EQ(t.Cycles().size(), 1u);
  EXPECT_EQ(t.WritesTo(kControl).back(), before36);

  // Wires held low: the engine reports the failure bit.
  t.m.pc().chip(0).connectors().stick_ddc_lines(24, true, true);
  r = t.Read(4);
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_ERR_I2C_STATUS2);
  t.m.pc().chip(0).connectors().stick_ddc_lines(24, false, false);

  r = t.Read(4);
  r.ulSize = CAIL_I2C_REQUEST_SIZE - 1;
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_ERR_INVALID_SIZE);
  r.ulSize = CAIL_I2C_REQUEST_SIZE;
  r.pucReadBuffer = nullptr;
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), nullptr), CAIL_ERR_INVALID_CONTEXT);

  // Speed 0: prescale 1.
  t.m.pc().chip(0).clear_access_log();
  r = t.Read(1);
  r.ulSpeedKhz = 0;
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_OK);
  EXPECT_EQ(t.WritesTo(kControl).front(), (1u << 24) | 0x190027u);

  // Without a register aperture: 1.
  ulCAILSetParameter(t.a.context(), CAIL_PARAM_REGISTER_BASE, 0);
  EXPECT_EQ(ulCAILI2cTransaction(t.a.context(), &r), CAIL_ERR_FAILED);
}

}  // namespace
}  // namespace cail_test
