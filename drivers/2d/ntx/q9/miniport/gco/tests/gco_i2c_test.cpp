// The I2C engine object on a booted board: its record, engines and lines, a monitor's EDID read through
// the bit-bang engine and through a hardware engine, clock stretching, a missing device, refused
// lengths and indices, and the engine claim on a command-table ROM.
#include <array>
#include <cstring>

#include "gco_kit.h"
#include "hw/bios.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/rom.h"

namespace gco_test {
namespace {

using sim::hw::Output;

constexpr ULONG kFamily = 46;  // hardware engines, second pin assignment
constexpr ULONG kCrtLine = 4;  // the built-in line of register 26, where the CRT's DDC is wired
constexpr ULONG kSoftware = 0, kHardware2 = 1, kHardware3 = 2;

class I2c : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard(preset);
    Plug(0);
    info = board->Info(kFamily);
    block.assign(I2C_ENGINE_MIN_PRIVATE_SIZE, 0xEE);
    record.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
    ASSERT_TRUE(bI2CEnable(Handle(), block.data(), &info, &record, nullptr));
    o = block.data();
  }
  void Plug(ULONG stretchUs) {
    sim::hw::MonitorDesc d;
    d.ddc_stretch_us = stretchUs;
    edid = sim::hw::EdidForMonitor(d);
    board->chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, edid));
  }
  // 128 bytes from offset 0 of the EEPROM at 0xA0, through the software engine.
  bool ReadSoftware(std::vector<UCHAR>* out, ULONG line = kCrtLine, UCHAR address = 0xA0) {
    UCHAR offset = 0;
    record.ResetEngine(o, kSoftware, line);
    record.SetSpeed(o, kSoftware, line, 100, 0, 0);
    bool ok = record.Transfer(o, kSoftware, line, 1, address, &offset, 1, 1, 1, 0) == 0;
    out->assign(128, 0);
    ok = ok && record.Transfer(o, kSoftware, line, 2, address | 1, nullptr, 128, 1, 1, 0) == 0;
    ok = ok && record.ReadData(o, kSoftware, 0, 0, out->data(), 128) == 0;
    record.StopTransaction(o, kSoftware, line);
    return ok;
  }
  // Waits for a hardware cycle (a bounded number of polls) and answers its status.
  ULONG Wait(ULONG engine) {
    ULONG st = I2C_ENGINE_STATUS_BUSY;
    for (int i = 0; i < 10000 && st == I2C_ENGINE_STATUS_BUSY; ++i) {
      st = record.GetStatus(o, engine, kCrtLine);
      if (st == I2C_ENGINE_STATUS_BUSY) VideoPortStallExecution(50);
    }
    return st;
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  ULONG Read(ULONG i) { return ulGCOReadRegister(info.pvRegisters, i); }

  const char* preset = "zel-d2";
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  std::vector<UCHAR> block;
  I2C_ENGINE_INTERFACE record{};
  PVOID o = nullptr;
  std::vector<std::uint8_t> edid;
};

TEST_F(I2c, ABlockBelow1472BytesIsRefused) {
  I2C_ENGINE_INTERFACE r{};
  std::vector<UCHAR> small(I2C_ENGINE_MIN_PRIVATE_SIZE - 1);
  r.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE - 1;
  EXPECT_FALSE(bI2CEnable(Handle(), small.data(), &info, &r, nullptr));
  EXPECT_EQ(record.ulSize, I2C_ENGINE_INTERFACE_SIZE);
  EXPECT_EQ(record.ulFlags, 0u);
  MP_ADAPTER_INFO other = board->Info(7);
  r.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
  EXPECT_FALSE(bI2CEnable(Handle(), block.data(), &other, &r, nullptr)) << "a family without the engine object";
}

TEST_F(I2c, SevenBuiltInLinesAndThreeEngines) {
  struct Line {
    ULONG id, flags;
  };
  const Line want[] = {{0x100, 4}, {0, 3}, {2, 3}, {3, 3}, {4, 3}, {0, 3}, {0, 3}};
  for (ULONG i = 0; i < 7; ++i) {
    ULONG three[3] = {9, 9, 9};
    ASSERT_EQ(record.EnumLine(o, i, three), 0u) << i;
    EXPECT_EQ(three[0], want[i].id) << i;
    EXPECT_EQ(three[1], 0u);
    EXPECT_EQ(three[2], want[i].flags) << i;
  }
  ULONG three[3];
  EXPECT_EQ(record.EnumLine(o, 7, three), 1u) << "no ROM line on this board";
  struct Engine {
    ULONG type, caps, packet;
  };
  const Engine engines[] = {{1, 3, 256}, {2, 16, 15}, {3, 16, 15}};
  for (ULONG i = 0; i < 3; ++i) {
    ULONG four[4] = {};
    ASSERT_EQ(record.EnumEngine(o, i, four), 0u);
    EXPECT_EQ(four[0], engines[i].type);
    EXPECT_EQ(four[1], engines[i].caps);
    EXPECT_EQ(four[3], engines[i].packet) << "the largest packet";
  }
  ULONG four[4];
  ASSERT_EQ(record.EnumEngine(o, 0, four), 0u);
  EXPECT_EQ(four[2], 0x7Eu) << "the software engine drives every line but the first";
  EXPECT_EQ(record.EnumEngine(o, 3, four), 1u);
}

TEST_F(I2c, EdidThroughTheBitBangEngine) {
  std::vector<UCHAR> got;
  ASSERT_TRUE(ReadSoftware(&got));
  EXPECT_EQ(std::vector<UCHAR>(edid.begin(), edid.begin() + 128), got);
  EXPECT_EQ(R(26) & 0x30000, 0u) << "the line is let go at the end";
}

TEST_F(I2c, AMissingDeviceFailsAtItsAddress) {
  std::vector<UCHAR> got;
  EXPECT_FALSE(ReadSoftware(&got, kCrtLine, 0xB0));
  UCHAR buffer[4];
  EXPECT_EQ(record.ReadData(o, kSoftware, 0, 0, buffer, 4), 1u) << "nothing received";
  EXPECT_FALSE(ReadSoftware(&got, 2)) << "nothing on the line of register 25";
}

TEST_F(I2c, StretchingWithinThePollsAndBeyond) {
  Plug(600);  // within 128 polls of 8 us
  std::vector<UCHAR> got;
  ASSERT_TRUE(ReadSoftware(&got));
  EXPECT_EQ(std::vector<UCHAR>(edid.begin(), edid.begin() + 128), got);
  Plug(5000);  // beyond them
  EXPECT_FALSE(ReadSoftware(&got));
  vGCOStallMicroseconds(10000);  // (virtual) time for the device to let the clock go
  Plug(0);
}

// A transfer the device never lets finish (its clock held beyond the polls), then the layer's abort of the
// packet (a start condition and the end of the transaction, ended once more with the transaction): the
// line's registers come back as the first transfer found them, the chip driving neither wire.
TEST_F(I2c, AnAbortedTransferLeavesTheLineAsItFoundIt) {
  Plug(5000);
  const ULONG before = R(26);  // the CRT's DDC register as stored: the chip's pins on the wires
  record.ResetEngine(o, kSoftware, kCrtLine);
  record.SetSpeed(o, kSoftware, kCrtLine, 100, 0, 0);
  UCHAR offset = 0;
  EXPECT_NE(record.Transfer(o, kSoftware, kCrtLine, 1, 0xA0, &offset, 1, 1, 1, 0), 0u);
  EXPECT_NE(R(26) & 0x30000, 0u) << "the failed transfer left a wire driven";
  record.StartTransaction(o, kSoftware, kCrtLine);
  record.StopTransaction(o, kSoftware, kCrtLine);
  record.StopTransaction(o, kSoftware, kCrtLine);
  EXPECT_EQ(R(26), before) << std::hex << R(26);
  EXPECT_EQ(R(26) & 0x30000, 0u) << "neither wire driven";
  vGCOStallMicroseconds(10000);  // (virtual) time for the device to let the clock go
  Plug(0);
  std::vector<UCHAR> got;
  ASSERT_TRUE(ReadSoftware(&got));
  EXPECT_EQ(std::vector<UCHAR>(edid.begin(), edid.begin() + 128), got);
  EXPECT_EQ(R(26), before);
}

TEST_F(I2c, EdidThroughAHardwareEngineIn15ByteChunks) {
  const ULONG engineClock = board->preset().engine_clock;
  record.SetSpeed(o, kHardware2, kCrtLine, 100, 0, engineClock);
  std::vector<UCHAR> got;
  for (ULONG at = 0; at < 128; at += 15) {
    const ULONG n = std::min<ULONG>(15, 128 - at);
    UCHAR offset = UCHAR(at);
    ASSERT_EQ(record.Transfer(o, kHardware2, kCrtLine, 1, 0xA0, &offset, 1, 1, 1, 0), 0u);
    ASSERT_EQ(Wait(kHardware2), I2C_ENGINE_STATUS_DONE) << at;
    ASSERT_EQ(record.Transfer(o, kHardware2, kCrtLine, 2, 0xA1, nullptr, n, 1, 1, 0), 0u);
    ASSERT_EQ(Wait(kHardware2), I2C_ENGINE_STATUS_DONE) << at;
    UCHAR chunk[15];
    ASSERT_EQ(record.ReadData(o, kHardware2, 0, 0, chunk, n), 0u);
    got.insert(got.end(), chunk, chunk + n);
  }
  EXPECT_EQ(std::vector<UCHAR>(edid.begin(), edid.begin() + 128), got);
  record.StopTransaction(o, kHardware2, kCrtLine);
  UCHAR offset = 0;
  ASSERT_EQ(record.Transfer(o, kHardware2, kCrtLine, 1, 0xB0, &offset, 1, 1, 1, 0), 0u);
  EXPECT_EQ(Wait(kHardware2), I2C_ENGINE_STATUS_ERROR) << "not acknowledged";
}

TEST_F(I2c, SpeedZeroIsTheDefault15kHz) {
  const ULONG value = 20000;
  record.SetSpeed(o, kHardware3, kCrtLine, 0, 0, value);
  EXPECT_EQ((Read(36) >> 16) & 0xFF, value * 10 / (15 * 127 * 4));
  EXPECT_EQ(Read(36) >> 24, 127u);
}

TEST_F(I2c, LengthsAndIndicesAreCheckedBeforeTheBusIsTouched) {
  std::vector<UCHAR> data(300);
  const auto log = board->chip().access_log().size();
  struct Case {
    ULONG engine, line, length;
  };
  for (Case c : {Case{kSoftware, kCrtLine, 257}, Case{kHardware2, kCrtLine, 16}, Case{kHardware3, kCrtLine, 300},
                 Case{3, kCrtLine, 1}, Case{kSoftware, 7, 1}, Case{0xFFFFFFFF, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.engine << "/" << c.line << "/" << c.length);
    EXPECT_EQ(record.Transfer(o, c.engine, c.line, 1, 0xA0, data.data(), c.length, 1, 1, 0), 1u);
    EXPECT_EQ(record.ReadData(o, c.engine, 0, 0, data.data(), c.length), 1u);
  }
  EXPECT_EQ(record.StartTransaction(o, 5, 0), 1u);
  EXPECT_EQ(record.ResetEngine(o, 0, 9), 1u);
  record.SetSpeed(o, 4, 0, 100, 0, 0);
  EXPECT_EQ(board->chip().access_log().size(), log);
}

TEST_F(I2c, TheLegacyRomGivesOneMoreLine) {
  // A copy of the board's ROM whose I2C table lists two lines: only the first is taken.
  std::vector<UCHAR> image = board->rom;
  const ULONG header = image[0x48] | image[0x49] << 8;
  const ULONG end = image[2] * 512 - 16;
  const UCHAR table[] = {0, 0, 2, 0x42, 102, 0, 1, 0, 0x43, 106, 0, 1, 0};
  std::memcpy(image.data() + end, table, sizeof table);
  image[header + 112] = UCHAR(end), image[header + 113] = UCHAR(end >> 8);
  MP_ADAPTER_INFO withLine = info;
  withLine.pvRomImage = image.data();
  withLine.pvRomData = image.data() + header;
  std::vector<UCHAR> b(I2C_ENGINE_MIN_PRIVATE_SIZE);
  I2C_ENGINE_INTERFACE r{};
  r.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
  ASSERT_TRUE(bI2CEnable(Handle(), b.data(), &withLine, &r, nullptr));
  ULONG three[3];
  ASSERT_EQ(r.EnumLine(b.data(), 7, three), 0u);
  EXPECT_EQ(three[0], 0x42u);
  EXPECT_EQ(three[2], 1u) << "a software line";
  EXPECT_EQ(r.EnumLine(b.data(), 8, three), 1u);
}

class I2cCommandRom : public I2c {
 protected:
  void SetUp() override {
    preset = "zel-v6";
    I2c::SetUp();
  }
};

// The index of the line whose id is `id` (the lines' order is the ROM's), or the line count.
ULONG LineIndex(I2C_ENGINE_INTERFACE& r, PVOID o, ULONG id) {
  ULONG i = 0, three[3];
  while (r.EnumLine(o, i, three) == 0 && three[0] != id) ++i;
  return i;
}

// A transaction the BIOS's claim refused ends, as the layer ends every transaction, with its stop: the
// claim stays the BIOS's. Only the object's own claim is released, once.
TEST_F(I2cCommandRom, ResetWhileTheBiosHoldsTheEngineAnswers3AndTouchesNothing) {
  sim::hw::VideoBios* bios = board->machine->pc().bios();
  ASSERT_NE(bios, nullptr);
  const ULONG crt = LineIndex(record, o, 4);
  board->chip().poke(10, 0);
  bios->hold_i2c_engine(true);
  board->chip().clear_access_log();
  EXPECT_EQ(record.ResetEngine(o, kHardware2, crt), 3u);
  for (const sim::hw::RegisterAccess& a : board->chip().access_log()) EXPECT_FALSE(a.write) << a.index;
  EXPECT_EQ(R(10), 0x200u);
  record.StopTransaction(o, kHardware2, crt);
  EXPECT_EQ(R(10), 0x200u) << "the BIOS's claim outlives the refused transaction";
  bios->hold_i2c_engine(false);
  EXPECT_EQ(record.ResetEngine(o, kHardware2, crt), 0u);
  EXPECT_EQ(R(10) & 0x200, 0x200u) << "claimed";
  EXPECT_EQ(record.ResetEngine(o, kHardware2, crt), 0u) << "a second packet of the same transaction";
  record.StopTransaction(o, kHardware2, crt);
  EXPECT_EQ(R(10) & 0x200, 0u) << "released";
  board->chip().poke(10, 0x200);
  record.StopTransaction(o, kHardware2, crt);
  EXPECT_EQ(R(10) & 0x200, 0x200u) << "a claim the object no longer holds is not released";
}

// A CRT monitor on `board`'s family-60 chip and the I2C engine object enabled there (into `block` and
// `r`); answers the monitor's identification.
std::vector<std::uint8_t> EnableCmdEngine(Board& board, std::vector<UCHAR>& block, I2C_ENGINE_INTERFACE& r) {
  sim::hw::MonitorDesc d;
  std::vector<std::uint8_t> edid = sim::hw::EdidForMonitor(d);
  board.chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, edid));
  MP_ADAPTER_INFO info = board.Info(60);
  block.assign(I2C_ENGINE_MIN_PRIVATE_SIZE, 0);
  r = I2C_ENGINE_INTERFACE{};
  r.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
  EXPECT_TRUE(bI2CEnable(Handle(), block.data(), &info, &r, nullptr));
  return edid;
}

// The command-table engine's lines are the DDC lines the ROM's line table names (the display objects'
// records: a register at +0, a bit at +2, the connector's key at +14), each once and under the id the
// display objects name it by: on the board's ROM the CRT's register 26 (line 4, also the component
// output's), the flat panel's 25 (line 2) and 24 (line 3). The voltage GPIO (102) and the panel's pads
// (106) are no engine lines. The layer's reads on line 4 reach the monitor.
TEST(I2cRomLines, TheCommandTableObjectTakesTheDdcLinesItsRomNames) {
  ResetMiniport();
  Board& board = UseBoard("zel-v6");
  std::vector<UCHAR> block;
  I2C_ENGINE_INTERFACE r{};
  const std::vector<std::uint8_t> edid = EnableCmdEngine(board, block, r);
  ASSERT_NE(r.EnumLine, nullptr);
  PVOID o = block.data();
  ULONG three[3];
  std::vector<ULONG> ids;
  for (ULONG i = 0; r.EnumLine(o, i, three) == 0; ++i) {
    ids.push_back(three[0]);
    EXPECT_EQ(three[2], 3u) << "bit-bang and type-2 engine";
  }
  EXPECT_EQ(ids, (std::vector<ULONG>{4, 2, 3}));
  const ULONG crt = LineIndex(r, o, 4);
  UCHAR offset = 0;
  ASSERT_EQ(r.Transfer(o, kSoftware, crt, 1, 0xA0, &offset, 1, 1, 1, 0), 0u);
  ASSERT_EQ(r.Transfer(o, kSoftware, crt, 2, 0xA1, nullptr, 128, 1, 1, 0), 0u);
  std::vector<UCHAR> got(128);
  ASSERT_EQ(r.ReadData(o, kSoftware, 0, 0, got.data(), 128), 0u);
  r.StopTransaction(o, kSoftware, crt);
  EXPECT_EQ(std::vector<UCHAR>(edid.begin(), edid.begin() + 128), got);
  EXPECT_EQ(r.Transfer(o, kHardware2, crt, 1, 0xA0, &offset, 1, 1, 1, 0), 1u) << "hardware engines do no transfers here";
}

// A line table of the same layout naming one DDC register gives that line alone; one naming none (a GPIO
// only) leaves the engine the chip's built-in lines.
TEST(I2cRomLines, ALineTableGivesItsLinesOrLeavesTheBuiltInOnes) {
  struct Case {
    std::vector<std::array<UCHAR, 3>> records;  // {register, bit, key}
    std::vector<ULONG> ids;
  };
  const Case cases[] = {
      {{{102, 3, 0x40}, {25, 0, 0x22}, {25, 0, 0x23}}, {2}},
      {{{102, 3, 0x40}}, {0x100, 0, 2, 3, 4, 0, 0}},  // lines 1, 5 and 6 carry no id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records.size() << " records");
    ResetMiniport();
    std::vector<UCHAR> body;
    for (const auto& rec : c.records) {
      std::vector<UCHAR> e(27, 0);
      e[0] = rec[0], e[2] = rec[1], e[14] = rec[2];
      body.insert(body.end(), e.begin(), e.end());
    }
    sim::hw::RomRecipe recipe;
    recipe.kind = sim::hw::RomKind::CommandTable;
    recipe.data_tables[sim::hw::rom::kDataLines] = sim::hw::CommonTable(1, 1, body);
    Board& board = UseBoard("zel-v6", &recipe);
    std::vector<UCHAR> block;
    I2C_ENGINE_INTERFACE r{};
    EnableCmdEngine(board, block, r);
    ASSERT_NE(r.EnumLine, nullptr);
    std::vector<ULONG> ids;
    ULONG three[3];
    for (ULONG i = 0; r.EnumLine(block.data(), i, three) == 0; ++i) ids.push_back(three[0]);
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
}  // namespace gco_test
