// Power levels on a booted board: the table built from the running clocks, the ROM and the registry,
// what the layer reads of it, switching, the voltage GPIO, and the regulator's register lists as the
// requests the layer receives.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "gco_kit.h"
#include "gco_sync_double.h"
#include "hw/chip.h"
#include "hw/connectors.h"

namespace gco_test {
namespace {

// Requests the object sent to the layer, and the answer it gets.
std::vector<DAL_SERVICE_REQUEST> g_requests;
ULONG g_answer = DAL_SERVICE_DONE;
ULONG Recorder(PVOID, DAL_SERVICE_REQUEST* r) {
  g_requests.push_back(*r);
  return g_answer;
}

struct Record {  // one 32-byte record of GetPowerStates
  ULONG flags, memory, engine, refresh, voltage;
  USHORT thermal16[2];
  ULONG thermal32[2];
};
static_assert(sizeof(Record) == sizeof(GCO_POWER_STATE_INFO));

// A family of the newer set, whose power slots come on their hook.
constexpr ULONG kPowerFamily = 48;

class Power : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    info = board->Info(kPowerFamily);
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    s = p.state();
    ASSERT_TRUE(p.gco.GetPowerStates && p.gco.SetPowerState && p.gco.GetPowerStateInfo) << "the power hook is on";
    g_requests.clear();
    g_answer = DAL_SERVICE_DONE;
  }
  std::vector<Record> States(ULONG* current = nullptr) {
    GCO_POWER_STATE_TABLE table;
    std::memset(&table, 0xCC, sizeof table);
    ULONG cur = 0, count = 0;
    EXPECT_EQ(p.gco.GetPowerStates(s, &cur, &count, &table), 1u);
    if (current) *current = cur;
    std::vector<Record> out(count);
    std::memcpy(out.data(), &table, count * sizeof(Record));
    const auto* bytes = reinterpret_cast<const UCHAR*>(&table);
    for (ULONG i = count * sizeof(Record); i < sizeof table; ++i) EXPECT_EQ(bytes[i], 0) << "the rest is zeroed";
    return out;
  }
  // Points the object's ROM at `image` (a view of our own bytes) and its layer callback at the recorder.
  void UseRom(std::vector<UCHAR>& image) {
    s->Start.AdapterInfo.pvRomImage = image.data();
    s->Start.AdapterInfo.pvRomData = image.data();
    s->Header.pfnService = Recorder;
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  GCO_STATE* s = nullptr;
};

TEST_F(Power, LevelsFromTheRunningClocksAndTheRom) {
  const sim::hw::ChipPreset& chip = board->preset();
  ULONG current = 0;
  const std::vector<Record> states = States(&current);
  ASSERT_EQ(states.size(), 2u) << "level 1 and the ROM's second level";
  EXPECT_EQ(current, 1u);
  EXPECT_NEAR(double(states[0].memory), chip.memory_clock, chip.memory_clock * 0.01);
  EXPECT_NEAR(double(states[0].engine), chip.engine_clock, chip.engine_clock * 0.01);
  EXPECT_EQ(states[0].flags & 0x40, 0x40u) << "the first level is the default";
  EXPECT_EQ(states[1].memory, chip.memory_clock / 2);
  EXPECT_EQ(states[1].engine, chip.engine_clock / 2);
  EXPECT_EQ(states[1].flags & 0x10, 0x10u) << "ROM level flag 0x80: low power";
  EXPECT_EQ(states[1].flags & 0x40, 0u);
}

TEST_F(Power, RegistryLevelsMustBeExactly17BytesAndNeverPassEight) {
  struct Case {
    std::vector<ULONG> sizes;  // of PowerLevel1, PowerLevel2 (0: absent)
    ULONG count;
  };
  for (const Case& c : {Case{{16, 0}, 2}, Case{{17, 0}, 3}, Case{{17, 18}, 3}, Case{{17, 17}, 4}}) {
    ResetMiniport();
    const char* names[] = {"GCOOPTION_PowerLevel1", "GCOOPTION_PowerLevel2"};
    for (int i = 0; i < 2; ++i) {
      if (!c.sizes[i]) continue;
      std::vector<UCHAR> v(c.sizes[i], 0);
      const ULONG clock = 5000 + 1000 * i;
      std::memcpy(v.data() + 2, &clock, 4);
      std::memcpy(v.data() + 6, &clock, 4);
      SetBytes(names[i], v);
    }
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &info, &q.gco));
    EXPECT_EQ(q.state()->ucLevelCount, c.count) << c.sizes[0] << "/" << c.sizes[1];
    if (c.count >= 3) {
      EXPECT_EQ(+q.state()->aLevels[3].ulMemoryClock, 5000u);
    }
  }
  // Eight levels already: a registry level is dropped, not written past the table.
  ResetMiniport();
  SetBytes("GCOOPTION_PowerLevel1", std::vector<UCHAR>(17, 1));
  s->ucLevelCount = GCO_MAX_POWER_LEVELS;
  s->ucFirstExtraLevel = 0;
  const UCHAR before = s->ucLevelCount;
  std::memset(&s->aLevels[GCO_MAX_POWER_LEVELS], 0, sizeof(GCO_POWER_LEVEL));
  ulGCOBuildPowerLevels(s);
  EXPECT_LE(s->ucLevelCount, before);
}

TEST_F(Power, BadOrCurrentStatesAreRefusedWithoutTouchingTheChip) {
  const auto log = board->chip().access_log().size();
  ULONG result = 0xFFFF;
  for (ULONG level : {0u, 1u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(p.gco.SetPowerState(s, level), 8u);
    if (level != 1) {
      EXPECT_EQ(p.gco.GetPowerStateInfo(s, level, 0, nullptr, nullptr, &result), 8u);
      EXPECT_EQ(result, 0u);
    }
  }
  EXPECT_EQ(board->chip().access_log().size(), log);
  EXPECT_EQ(s->ucCurrentLevel, 1);
}

TEST_F(Power, SwitchingRunsTheLevelsClocksAndBack) {
  s->Header.aulFeature[0] |= 0x3000;  // clock switching and the power-state feature
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr), e0 = ulGCOGetEngineClock(s, nullptr);
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  EXPECT_EQ(s->ucCurrentLevel, 2);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0 / 2.0, m0 * 0.02);
  EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), e0 / 2.0, e0 * 0.02);
  ULONG current = 0;
  States(&current);
  EXPECT_EQ(current, 2u);
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0, m0 * 0.02);
  EXPECT_EQ(s->ucCurrentLevel, 1);
}

// The memory bandwidth the layer reads after a switch is that of the clock the memory runs: the layer
// takes the difference to the record's reference as the surplus that a switch back would restore, so
// the available bandwidth less what the switch took, plus that surplus, is the bandwidth of level 1.
TEST_F(Power, MemoryBandwidthFollowsTheLevelsClock) {
  ASSERT_TRUE(GcoFeature(s, 1, 0x1000) && GcoFeature(s, 1, 0x2000)) << "the family switches clocks and levels";
  auto value = [](const GCO_FIXED& f) { return f.ulWhole + f.ulFraction / 256.0; };
  GCO_FIXED full{};
  p.gco.GetMemoryBandwidth(s, &full);
  const GCO_FIXED before = p.gco.FirstAvailable;
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  GCO_FIXED low{};
  p.gco.GetMemoryBandwidth(s, &low);
  EXPECT_NEAR(value(low), value(full) / 2, value(full) * 0.02) << "level 2 runs half the memory clock";
  const double surplus = value(p.gco.Reference) - value(low);
  EXPECT_NEAR(value(p.gco.FirstAvailable) + surplus, value(before), 0.05);
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  p.gco.GetMemoryBandwidth(s, &low);
  EXPECT_NEAR(value(low), value(full), 0.05);
}

TEST_F(Power, StateInfoChecksTheLevelsMemoryClockAgainstTheMode) {
  ULONG result = 0;
  DAL_MODE small{0, 640, 480, 8, 60}, huge{0, 1280, 1024, 32, 85};
  EXPECT_EQ(p.gco.GetPowerStateInfo(s, 2, 0, nullptr, &small, &result), 1u);
  EXPECT_EQ(result & 0x1, 0x1u) << "the switch needs a mode set";
  s->aLevels[2].ulMemoryClock = 1000;  // 10 MHz cannot feed a large mode
  EXPECT_EQ(p.gco.GetPowerStateInfo(s, 2, 0, nullptr, &huge, &result), 1u) << "a low-power level is not checked";
  s->aLevels[2].usFlags = 0;
  EXPECT_EQ(p.gco.GetPowerStateInfo(s, 2, 0, nullptr, &huge, &result), 7u);
  EXPECT_EQ(result & 0x1, 0x1u) << "the result word is filled all the same";
}

// ---- register lists ----

// A ROM image with lists at 0x10 (good), 0x20 (a bad second item) and 0x30 (empty).
std::vector<UCHAR> ListRom() {
  std::vector<UCHAR> image(0x200, 0);
  image[0] = 0x55, image[1] = 0xAA, image[2] = 1;  // one 512-byte block
  const UCHAR good[] = {0x12, 0xC0, 0x55, 0x34, 0xC0, 0xAA, 0xFF, 0xFF};
  const UCHAR bad[] = {0x12, 0xC0, 0x01, 0x34, 0xA0, 0x02, 0x56, 0xC0, 0x03, 0xFF, 0xFF};
  std::memcpy(image.data() + 0x10, good, sizeof good);
  std::memcpy(image.data() + 0x20, bad, sizeof bad);
  image[0x30] = image[0x31] = 0xFF;
  return image;
}

TEST_F(Power, RegisterListItemsBecomeExactI2cRequests) {
  std::vector<UCHAR> image = ListRom();
  UseRom(image);
  s->ulVoltageLine = 4, s->ulVoltageAddress = 0x5A;
  ASSERT_TRUE(ulGCORunRomRegisterList(s, 0x10));
  ASSERT_EQ(g_requests.size(), 2u);
  DAL_SERVICE_REQUEST want{};
  want.ulSize = 316, want.ulType = 3, want.ulSubType = 2, want.ulFlags = 296, want.ulLine = 4, want.ulAddress = 0x5A;
  want.ulFirstByte = 0x12, want.ulSpeed = 25, want.ulWriteCount = 1, want.aucData[0] = 0x55;
  EXPECT_EQ(std::memcmp(&g_requests[0], &want, sizeof want), 0);
  EXPECT_EQ(g_requests[1].ulFirstByte, 0x34u);
  EXPECT_EQ(g_requests[1].aucData[0], 0xAA);
  g_requests.clear();
  EXPECT_TRUE(ulGCORunRomRegisterList(s, 0x10)) << "the list run last";
  EXPECT_TRUE(g_requests.empty());
}

TEST_F(Power, ABadItemOrARefusedRequestStopsTheList) {
  std::vector<UCHAR> image = ListRom();
  UseRom(image);
  EXPECT_FALSE(ulGCORunRomRegisterList(s, 0x20));
  EXPECT_EQ(g_requests.size(), 1u) << "not run beyond the item without the 110 pattern";
  g_requests.clear();
  g_answer = DAL_SERVICE_FAILED;
  EXPECT_FALSE(ulGCORunRomRegisterList(s, 0x10));
  EXPECT_EQ(g_requests.size(), 1u);
  g_answer = DAL_SERVICE_DONE;
  EXPECT_FALSE(ulGCORunRomRegisterList(s, 0x1FF)) << "an item running off the image";
  EXPECT_TRUE(ulGCORunRomRegisterList(s, 0x30));
}

TEST_F(Power, SettingAStateRunsItsListOrTheDefaultList) {
  std::vector<UCHAR> image = ListRom();
  UseRom(image);
  s->usDefaultList = 0x30;
  s->ausLevelList[2] = 0x10;
  s->ulPerStateLists = 0x2;
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  EXPECT_EQ(g_requests.size(), 2u) << "the level's own list";
  EXPECT_EQ(s->usLastList, 0x10);
}

// ---- the board's regulator ----

// The layer's I2C service as it runs on a machine: a type-3 transaction goes to the line whose id the
// request names, through the controller object's own I2C engines (bit-bang where the line allows it, else
// the hardware engine that serves it), as one write of the register byte and the data.
struct LayerI2c {
  std::vector<UCHAR> block = std::vector<UCHAR>(I2C_ENGINE_MIN_PRIVATE_SIZE);
  I2C_ENGINE_INTERFACE record{};
  ULONG engineClock = 0;
  unsigned sent = 0;
};
LayerI2c* g_layer = nullptr;

ULONG LayerService(PVOID, DAL_SERVICE_REQUEST* r) {
  if (!g_layer || r->ulType != DAL_SERVICE_I2C || r->ulSubType != DAL_SERVICE_I2C_TRANSACTION)
    return DAL_SERVICE_NOT_SUPPORTED;
  I2C_ENGINE_INTERFACE& e = g_layer->record;
  PVOID o = g_layer->block.data();
  ULONG line = 0, three[3];
  while (e.EnumLine(o, line, three) == 0 && three[0] != r->ulLine) ++line;
  if (e.EnumLine(o, line, three) != 0) return DAL_SERVICE_FAILED;
  ULONG engine = 0, four[4];
  while (e.EnumEngine(o, engine, four) == 0 && !(four[2] & 1u << line)) ++engine;
  if (e.EnumEngine(o, engine, four) != 0) return DAL_SERVICE_FAILED;
  UCHAR bytes[1 + DAL_SERVICE_MAX_DATA];
  bytes[0] = UCHAR(r->ulFirstByte);
  std::memcpy(bytes + 1, r->aucData, std::min<ULONG>(r->ulWriteCount, DAL_SERVICE_MAX_DATA));
  e.ResetEngine(o, engine, line);
  e.SetSpeed(o, engine, line, r->ulSpeed, 0, g_layer->engineClock);
  ULONG st = e.Transfer(o, engine, line, 1, UCHAR(r->ulAddress), bytes, r->ulWriteCount + 1, 1, 1, 0);
  for (int i = 0; st == 0 && i < 10000; ++i) {
    const ULONG now = e.GetStatus(o, engine, line);
    if (now != I2C_ENGINE_STATUS_BUSY) {
      st = now;
      break;
    }
    VideoPortStallExecution(50);
  }
  e.StopTransaction(o, engine, line);
  ++g_layer->sent;
  return st == 0 ? DAL_SERVICE_DONE : DAL_SERVICE_FAILED;
}

// A board whose ROM names a regulator on line 4 (the wires of register 26) or 256 (register 27): the
// lists the power states run reach its registers over the wires, the default list or each level's own.
TEST(PowerRegulator, TheStatesListsReachTheRegulatorOnItsLine) {
  for (const ULONG line : {4u, 256u}) {
    SCOPED_TRACE(testing::Message() << "line " << line);
    ResetMiniport();
    sim::hw::RigDesc rig = cail_test::OneBoard("zel-d2");
    rig.boards[0].regulator = sim::hw::RegulatorDesc{
        .line = std::uint16_t(line), .address = 0x5C, .default_list = {{0x10, 0x21}},
        .level_lists = {{{0x10, 0x30}, {0x11, 0x31}}, {{0x10, 0x40}, {0x11, 0x41}}}};
    Board& board = UseRig(line == 4 ? "regulator4" : "regulator256", rig);
    const sim::hw::VoltageRegulator* regulator = board.chip().connectors().regulator();
    ASSERT_NE(regulator, nullptr);
    // A family with power states and the I2C engine object (with the hardware engine line 256 needs).
    MP_ADAPTER_INFO info = board.Info(46);
    LayerI2c layer;
    layer.engineClock = board.preset().engine_clock;
    layer.record.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
    ASSERT_TRUE(bI2CEnable(Handle(), layer.block.data(), &info, &layer.record, nullptr));
    g_layer = &layer;
    Prepared p;
    p.gco.pfnService = LayerService;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    GCO_STATE* s = p.state();
    ULONG property[5] = {20};
    ASSERT_EQ(p.gco.GetControllerProperty(s, 0, 2, property), 1u);
    EXPECT_EQ(property[1], 2u) << "a regulator on I2C";
    EXPECT_EQ(property[2], line);
    EXPECT_EQ(property[3], 0x5Cu);

    auto regs = [&] { return std::pair{regulator->reg(0x10), regulator->reg(0x11)}; };
    EXPECT_EQ(p.gco.SetEvent(s, 0, 7, 0), 1u);
    EXPECT_EQ(regs(), std::pair(UCHAR(0x21), UCHAR(0))) << "the default list";
    EXPECT_EQ(p.gco.SetEvent(s, 0, 11, 1), 1u);
    EXPECT_EQ(regs(), std::pair(UCHAR(0x30), UCHAR(0x31))) << "level 1's own list";
    ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
    EXPECT_EQ(regs(), std::pair(UCHAR(0x40), UCHAR(0x41))) << "level 2's own list";
    ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
    EXPECT_EQ(regs(), std::pair(UCHAR(0x30), UCHAR(0x31)));
    EXPECT_EQ(p.gco.SetEvent(s, 0, 11, 0), 1u);
    EXPECT_EQ(regs(), std::pair(UCHAR(0x21), UCHAR(0x31))) << "the default list again";
    EXPECT_EQ(regulator->writes(), 8u) << "one write per item, nothing else";
    EXPECT_EQ(layer.sent, 8u);
    g_layer = nullptr;
  }
}

// ---- voltage GPIO ----

TEST_F(Power, GpioOffClearsTheBitInBothNeighbours) {
  GCO_POWER_LEVEL& l = s->aLevels[2];
  l.aucGpio[0] = 25, l.aucGpio[1] = 0, l.aucGpio[2] = 3;
  s->ulRules2 |= 0x400;  // no memory DLL reset in this test
  struct Case {
    USHORT flags;
    BOOL on;
    ULONG r, neighbours;
  };
  for (Case c : {Case{0xC, FALSE, 0xFFFFFFF7, 0xFFFFFFF7}, Case{0x4, FALSE, 0xFFFFFFFF, 0xFFFFFFF7},
                 Case{0xC, TRUE, 0xFFFFFFFF, 0xFFFFFFFF}, Case{0x4, TRUE, 0xFFFFFFF7, 0xFFFFFFFF}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " on " << c.on);
    for (ULONG r : {24u, 25u, 26u}) board->chip().poke(r, c.on ? 0xFFFFFFF7 : 0xFFFFFFFF);
    if (c.on) board->chip().poke(25, c.r == 0xFFFFFFFF ? 0xFFFFFFF7 : 0xFFFFFFFF);
    l.usFlags = c.flags;
    vGCOSetStateVoltage(s, 2, c.on);
    EXPECT_EQ(R(25), c.r);
    EXPECT_EQ(R(24), c.neighbours);
    EXPECT_EQ(R(26), c.neighbours);
  }
}

// ---- registry overrides ----

TEST_F(Power, TmdsPllOverrideTakesWholeBigEndianGroups) {
  struct Case {
    std::vector<UCHAR> bytes;
    ULONG count;
  };
  const std::vector<UCHAR> two = {0, 0, 0x3A, 0x98, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
  for (const Case& c : {Case{std::vector<UCHAR>(7, 1), 9}, Case{two, 2}, Case{std::vector<UCHAR>(33, 1), 9}}) {
    ResetMiniport();
    SetBytes("GCOOPTION_TmdsPllCntl", c.bytes);
    s->aTmdsPairs[2] = {9, {}};
    const BOOL taken = bGCOReadTmdsPllOverride(s);
    EXPECT_EQ(taken, c.count != 9) << c.bytes.size();
    EXPECT_EQ(s->aTmdsPairs[2].ulCount, c.count) << "a wrong size leaves the table";
  }
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[0].ulLimit, 0u);  // last case left it
  ResetMiniport();
  SetBytes("GCOOPTION_TmdsPllCntl", two);
  ASSERT_TRUE(bGCOReadTmdsPllOverride(s));
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[0].ulLimit, 15000u);
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[0].ulValue, 0x12345678u);
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[1].ulValue, 1u);
}

TEST_F(Power, MalformedThermalInfoIsIgnored) {
  auto info = [](ULONG size, UCHAR header, UCHAR kind, UCHAR bus, UCHAR count) {
    std::vector<UCHAR> v(size, 0);
    v[0] = header, v[1] = kind, v[2] = 0x4C, v[3] = bus, v[4] = count;
    return v;
  };
  const UCHAR levels = s->ucLevelCount;
  for (const std::vector<UCHAR>& v : {info(23, 1, 1, 4, 2), info(73, 1, 1, 4, 2), info(24, 2, 1, 4, 2),
                                      info(24, 1, 4, 4, 2), info(24, 1, 1, 6, 2), info(24, 1, 1, 4, 4),
                                      info(72, 1, 1, 4, 9)}) {
    ResetMiniport();
    SetBytes("GCOOPTION_ODTSTINFO", v);
    EXPECT_FALSE(bGCOReadPowerLevelOverride(s)) << v.size();
    EXPECT_EQ(s->ucLevelCount, levels);
  }
  ResetMiniport();
  std::vector<UCHAR> good = info(24, 1, 2, 5, 2);
  good[8] = 70, good[10] = 90, good[12] = 1, good[13] = 2;
  SetBytes("GCOOPTION_ODTSTINFO", good);
  ASSERT_TRUE(bGCOReadPowerLevelOverride(s));
  EXPECT_EQ(s->ulThermalBus, 256u);
  ULONG current = 0;
  const std::vector<Record> states = States(&current);
  const Record& last = states.back();
  EXPECT_EQ(last.flags & 0x1000, 0x1000u) << "thermal data present";
  EXPECT_EQ(last.thermal16[0], 70);
  EXPECT_EQ(last.thermal16[1], 90);
}

TEST_F(Power, LcdRefreshOfALevelScalesThePixelClock) {
  s->bPanelValid = TRUE;  // a panel whose refresh is 60 Hz
  ULONG panelIndex = 0, lowIndex = 0;
  ASSERT_TRUE(bGCOFindRefreshEntry(60, &panelIndex));
  ASSERT_TRUE(bGCOFindRefreshEntry(50, &lowIndex));
  s->Panel.ucRefreshIndex = UCHAR(panelIndex);
  s->aLevels[2].ucRefresh = UCHAR(lowIndex);
  GCO_CRTC_REGS regs{};
  regs.usPixelClock = 6500;
  EXPECT_FALSE(bGCOAdjustRefreshForState(s, &regs, 2)) << "the level has no refresh of its own";
  s->aLevels[2].usFlags |= 0x10;
  EXPECT_FALSE(bGCOAdjustRefreshForState(s, &regs, 1)) << "level 1 keeps the panel's rate";
  ASSERT_TRUE(bGCOAdjustRefreshForState(s, &regs, 2));
  EXPECT_EQ(+regs.usPixelClock, 6500u * 50 / 60);
  EXPECT_EQ((R(7) >> 24) & 0x1F, lowIndex) << "the level's rate in the BIOS scratch byte";
}

TEST_F(Power, SuspendEventMovesToLevelOneAndCanKeepTheNumbers) {
  s->Header.aulFeature[0] |= 0x3000;
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr);
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 5, 0), 1u);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0, m0 * 0.02) << "the hardware runs level 1";
  EXPECT_EQ(s->ucCurrentLevel, 2) << "value 0: the numbers stay, so the next switch restores level 2";
  EXPECT_EQ(s->ucRequestedLevel, 2);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 5, 1), 1u);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  EXPECT_EQ(s->ucRequestedLevel, 1);
}

// The mode set switches to the requested level also when its number is the current one: a level the
// suspend event left in the numbers runs again; a level the hardware already runs changes no clock.
TEST_F(Power, AModeSetBringsBackTheLevelTheHardwareLeft) {
  // The board's own clocks (200 MHz, as posted; earlier tests may have left it elsewhere) as level 1.
  board->chip().set_pll(13, 0), board->chip().set_pll(18, 0);
  board->chip().set_pll(10, 27 | 100 << 8 | 100 << 16);
  Prepared q;
  ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &info, &q.gco));
  GCO_STATE* s = q.state();
  auto& p = q;
  s->Header.aulFeature[0] |= 0x3000;
  const ULONG m1 = ulGCOGetMemoryClock(s, nullptr);
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  const ULONG m2 = ulGCOGetMemoryClock(s, nullptr);
  ASSERT_LT(m2, m1 * 3 / 4) << "level 2 runs slower memory";
  ASSERT_EQ(ulGCOSetEvent(s, 0, 5, 0), 1u);
  ASSERT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m1, m1 * 0.02) << "suspended at level 1's clocks";
  ASSERT_EQ(s->ucCurrentLevel, 2);
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m2, m2 * 0.02) << "level 2 runs again";
  EXPECT_EQ(s->ucCurrentLevel, 2);
  board->chip().clear_access_log();
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  ULONG pllIndex = 0;
  bool dividersWritten = false;
  for (const sim::hw::RegisterAccess& a : board->chip().access_log()) {
    if (a.write && a.index == 2) pllIndex = a.value & 0x3F;
    if (a.write && a.index == 3 && pllIndex == 10) dividersWritten = true;
  }
  EXPECT_FALSE(dividersWritten) << "the clock dividers (PLL 10) are left alone";
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m2, m2 * 0.02);
}

TEST_F(Power, RegulatorEventsRerunTheLists) {
  std::vector<UCHAR> image = ListRom();
  UseRom(image);
  s->bLegacyPowerTable = TRUE;
  s->usDefaultList = 0x10;
  s->ausLevelList[1] = 0x30;
  // The events come after the regulator lost its registers: each sends its list again, also the list
  // run last.
  EXPECT_EQ(ulGCOSetEvent(s, 0, 7, 0), 1u);
  EXPECT_EQ(g_requests.size(), 2u) << "the default list";
  EXPECT_EQ(ulGCOSetEvent(s, 0, 7, 0), 1u);
  EXPECT_EQ(g_requests.size(), 4u) << "the default list again";
  s->ausLevelList[1] = 0x10;
  EXPECT_EQ(ulGCOSetEvent(s, 0, 11, 1), 1u);
  EXPECT_EQ(s->ulPerStateLists & 0x2, 0x2u);
  EXPECT_EQ(g_requests.size(), 6u) << "the current level's list, the same list as run last";
  EXPECT_EQ(ulGCOSetEvent(s, 0, 7, 0), 1u);
  EXPECT_EQ(g_requests.size(), 8u) << "per-level lists: the current level's list";
}

// ---- the second memory PLL ----

TEST_F(Power, SecondMemoryPllRunsTheAskedClockAndStopsAtLevelOne) {
  const ULONG want = 15000;
  const ULONG reached = ulGCORoundSecondMemoryClock(s, want);
  EXPECT_NEAR(double(reached), want, want * 0.01);
  const std::uint64_t first_hz = board->chip().memory_clock_hz();
  const ULONG failures = s->ulClockFailures;
  vGCOSetSecondMemoryClock(s, want);
  EXPECT_TRUE(ulGCOReadPllRegister(s, 14) & 0x2) << "the second PLL runs";
  ULONG dividers[3] = {};
  EXPECT_EQ(ulGCOGetSecondMemoryClock(s, dividers), reached);
  EXPECT_EQ(dividers[0], 12u) << "the record's reference divider";
  EXPECT_NEAR(double(board->chip().memory_clock_hz()), reached * 10000.0, 5000.0) << "the memory runs at it";
  vGCOSetSecondMemoryClock(s, s->aLevels[1].ulMemoryClock);
  EXPECT_FALSE(ulGCOReadPllRegister(s, 14) & 0x2);
  EXPECT_EQ(ulGCOGetSecondMemoryClock(s, nullptr), s->ulDefaultMemoryClock);
  EXPECT_EQ(board->chip().memory_clock_hz(), first_hz) << "back on the first memory PLL";
  EXPECT_EQ(s->ulClockFailures, failures) << "each relock ended within its wait";
  const ULONG before = ulGCOReadPllRegister(s, 14);
  vGCOSetSecondMemoryClock(s, 0);
  EXPECT_EQ(ulGCOReadPllRegister(s, 14), before) << "clock 0 does nothing";
}

// The memory timings that follow the second PLL's clock go through the 90/91 pair (the chips with the
// second PLL have no memory-controller file behind 126/127).
ULONG Indirect90(sim::hw::Chip& chip, ULONG index) {
  chip.write_register(90, index);
  const ULONG v = chip.read_register(91);
  chip.write_register(90, 0);
  return v;
}

TEST_F(Power, SecondMemoryPllTimingsFollowTheClockBands) {
  struct Case {
    ULONG clock, a, b, c, column;
  };
  for (Case k : {Case{9000, 2, 1, 2, 0}, Case{12000, 0, 0, 2, 1}, Case{16000, 1, 0, 3, 2}, Case{18500, 2, 0, 3, 3},
                 Case{5000, 0, 1, 2, 4}, Case{25000, 2, 0, 4, 4}}) {
    SCOPED_TRACE(k.clock);
    ASSERT_TRUE(bGCOProgramSecondMemoryPll(s, k.clock));
    const ULONG v = Indirect90(board->chip(), 0);
    static constexpr ULONG kKind1[5] = {3, 5, 7, 9, 0xB};  // the record's kind 1, by the five clock limits
    EXPECT_EQ((Indirect90(board->chip(), 38) >> 16) & 0xFF, kKind1[k.column]);
    EXPECT_EQ((v >> 12) & 3, k.a);
    EXPECT_EQ((v >> 14) & 3, k.b);
    for (ULONG n = 16; n < 32; n += 4) EXPECT_EQ((v >> n) & 0xF, k.c) << n;
    EXPECT_EQ((ulGCOReadPllRegister(s, 14) >> 29) & 1, k.clock < 20000 ? 1u : 0u) << "below the record's threshold";
  }
}

// The post divider: the first of 8, 6, 4, 3, 2, 1 that lifts the clock into the VCO range (both ends
// taken), none for a clock no divider brings there; the second PLL refuses such a clock untouched.
TEST_F(Power, PostDividerPickAndAClockThePllCannotMake) {
  struct Pick {
    ULONG clock, maxVco, minVco, want;
  };
  for (const Pick k : {Pick{5000, 40000, 2000, 8}, Pick{11000, 40000, 2000, 3}, Pick{30000, 40000, 2000, 1},
                       Pick{7000, 42000, 40000, 6}, Pick{250, 40000, 2000, 8}, Pick{45000, 40000, 2000, 0},
                       Pick{200, 40000, 2000, 0}, Pick{0, 40000, 2000, 0}})
    EXPECT_EQ(ulGCOPickPostDivider(k.clock, k.maxVco, k.minVco), k.want) << k.clock;
  ASSERT_TRUE(bGCOProgramSecondMemoryPll(s, 12000));
  const ULONG pll16 = ulGCOReadPllRegister(s, 16), timing = Indirect90(board->chip(), 0);
  EXPECT_FALSE(bGCOProgramSecondMemoryPll(s, 45000)) << "no post divider reaches the VCO range";
  EXPECT_EQ(ulGCOReadPllRegister(s, 16), pll16);
  EXPECT_EQ(Indirect90(board->chip(), 0), timing);
  EXPECT_EQ(ulGCORoundSecondMemoryClock(s, 45000), 45000u) << "nothing to round it to";
  vGCOSetSecondMemoryClock(s, 45000);
  EXPECT_FALSE(ulGCOReadPllRegister(s, 14) & 0x2) << "the memory stays on the first PLL";
}

TEST_F(Power, DividerIndexPicksTheNearerTerm) {
  // R = 2700, D = 12: 10 R / D = 2250. E = 1000: a = 10. x = 1: k = 5, q = 2250 / 10 / 20 = 11.25.
  GCO_ROM_CLOCK_RECORD r{13, 20000, 2700, 12, 1, 0, 1000};
  EXPECT_EQ(ulGCOSecondPllDividerIndex(&r, GCO_FLOAT_ONE), 11u) << "2250 / (20 x 11) = 10.2 is nearer than 9.4";
  r.usLast = 1125;  // a = 11.25: q = 10, whole
  EXPECT_EQ(ulGCOSecondPllDividerIndex(&r, GCO_FLOAT_ONE), 10u);
  r.usLast = 50;  // a = 0.5: q = 2250 / 0.5 / 20 = 225, whole
  EXPECT_EQ(ulGCOSecondPllDividerIndex(&r, GCO_FLOAT_ONE), 225u);
  r.usLast = 0;  // no a: no index from it
  EXPECT_EQ(ulGCOSecondPllDividerIndex(&r, GCO_FLOAT_ONE), 1u);
}

// The overlay power option: the clock gating (PLL 53 bit 16, PLL 52 bit 27) goes off for heavy display
// fetches, else follows bit 0 of the current level's flag word; with that bit clear nothing changes.
TEST_F(Power, OverlayPowerOptionGatesClocksByTheFetch) {
  ASSERT_EQ(s->ulControllerCount, 2u);
  constexpr ULONG k53 = 0x10000, k52 = 0x8000000;
  auto gated = [&] {
    const bool a = ulGCOReadPllRegister(s, 53) & k53, b = ulGCOReadPllRegister(s, 52) & k52;
    EXPECT_EQ(a, b) << "both bits move together";
    return a;
  };
  struct Case {
    const char* name;
    DAL_MODE m0, m1;
    bool run0, run1;
    LONG overlay;
    ULONG reg85;
    USHORT panelW, panelH;
    ULONG mask1;
    ULONG level;  // bit 0 of the current level's flag word
    int want;     // 0 off, 1 on, -1 unchanged
  };
  const DAL_MODE huge{0, 1920, 1440, 32, 60}, huge16{0, 1920, 1440, 16, 60}, big{0, 1600, 1200, 32, 60},
      small8{0, 640, 480, 8, 60}, none{};
  const Case cases[] = {
      {"two huge 32-bpp pictures running", huge, huge, true, true, -1, 0, 0, 0, 0, 1, 0},
      {"the second controller stopped", huge, huge, true, false, -1, 0, 0, 0, 0, 1, 1},
      {"16 bpp is not 32", huge16, huge16, true, true, -1, 0, 0, 0, 0, 0, -1},
      {"overlay over a large 32-bpp picture, fast timing", none, big, false, true, 1, 0x3434245, 0, 0, 0, 1, 0},
      {"timing not above the limit", none, big, false, true, 1, 0x3434244, 0, 0, 0, 1, 1},
      {"no overlay", none, big, false, true, -1, 0x3434245, 0, 0, 0, 0, -1},
      {"overlay owner's picture too small", big, small8, true, true, 1, 0x3434245, 0, 0, 0, 1, 1},
      {"8 bpp on both with a large panel lit", small8, small8, true, true, -1, 0, 1024, 768, 0x2, 1, 0},
      {"panel too small", small8, small8, true, true, -1, 0, 800, 600, 0x2, 1, 1},
      {"panel not lit", small8, small8, true, true, -1, 0, 1024, 768, 0x1, 0, -1},
  };
  const GCO_ROM_PANEL_INFO panel = s->Panel;
  const BOOL panelValid = s->bPanelValid;
  s->Header.aulFeature[3] |= 0x20000;
  for (const Case& k : cases) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (before ? ", gated before" : ", ungated before"));
      s->aCurrentMode[0] = k.m0;
      s->aCurrentMode[1] = k.m1;
      board->chip().poke(20, k.run0 ? 0x2000000 : 0);
      board->chip().poke(254, k.run1 ? 0x2000000 : 0);
      board->chip().poke(85, k.reg85);
      s->lOverlayOwner = k.overlay;
      s->bPanelValid = k.panelW != 0;
      s->Panel.usWidth = k.panelW;
      s->Panel.usHeight = k.panelH;
      s->aulDisplayMask[0] = 0x1;
      s->aulDisplayMask[1] = k.mask1;
      s->aulLevelFlags[s->ucCurrentLevel] = (s->aulLevelFlags[s->ucCurrentLevel] & ~1u) | k.level;
      vGCOWritePllRegister(s, 53, before ? k53 : 0, ~k53);
      vGCOWritePllRegister(s, 52, before ? k52 : 0, ~k52);
      vGCOCheckOverlayPowerOption(s);
      EXPECT_EQ(gated(), k.want < 0 ? before : k.want == 1);
    }
  }
  // A chip without the option changes nothing, whatever is shown.
  s->Header.aulFeature[3] &= ~0x20000u;
  s->aCurrentMode[0] = s->aCurrentMode[1] = huge;
  board->chip().poke(20, 0x2000000);
  board->chip().poke(254, 0x2000000);
  vGCOWritePllRegister(s, 53, k53, ~k53);
  vGCOWritePllRegister(s, 52, k52, ~k52);
  vGCOCheckOverlayPowerOption(s);
  EXPECT_TRUE(gated());
  s->Panel = panel;
  s->bPanelValid = panelValid;
  s->lOverlayOwner = -1;
  s->aCurrentMode[0] = s->aCurrentMode[1] = none;
}

// The memory-controller step of the ROM's indexed lists: the value over the kept bits of the old one; an
// id beyond the family's index field (31 here) would alias a register and is skipped.
TEST_F(Power, RomMemoryControllerStepKeepsTheMaskedBits) {
  ASSERT_EQ(ulGCOMcIndexMask(s), 31u);
  vGCOWriteMcRegister(s, 5, 0xAAAA5555, 0);
  vGCOWriteMcRegister(s, 0, 0x12345678, 0);
  vGCOWriteMcRegister(s, 31, 0x0F0F0F0F, 0);
  vGCORunRomMemoryControllerStep(s, 5, 0xFFFF0000, 0x00001234);
  EXPECT_EQ(ulGCOReadMcRegister(s, 5), 0xAAAA1234u);
  vGCORunRomMemoryControllerStep(s, 32, 0, 0xDEAD);
  vGCORunRomMemoryControllerStep(s, 255, 0, 0xBEEF);
  EXPECT_EQ(ulGCOReadMcRegister(s, 0), 0x12345678u) << "32 AND 31 = 0 is not written";
  EXPECT_EQ(ulGCOReadMcRegister(s, 31), 0x0F0F0F0Fu) << "255 AND 31 = 31 is not written";
  vGCORunRomMemoryControllerStep(nullptr, 5, 0, 0);
}


// ---- what a switch between levels does to the clocks, the ratio and the voltage ----

// The object enabled as family `family` on the shared legacy two-controller board, the board's clocks
// back at what it posts (200 MHz memory and engine; earlier tests may have moved them) and its second
// memory PLL off. `adjust` changes the adapter description first.
GCO_STATE* LevelsOn(Prepared& p, ULONG family, void (*adjust)(MP_ADAPTER_INFO&) = nullptr) {
  Board& board = UseBoard("zel-d2");
  board.chip().set_pll(13, 0), board.chip().set_pll(18, 0), board.chip().set_pll(14, 0);
  board.chip().set_pll(10, 27 | 100 << 8 | 100 << 16);
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(family);
  if (adjust) adjust(info);
  p.gco.pfnService = Recorder;
  return bGCOEnable(Handle(), p.block.data(), &info, &p.gco) ? p.state() : nullptr;
}

// A level of the registry value GCOOPTION_PowerLevel1/2: 17 bytes in the ROM's layout.
std::vector<UCHAR> RegistryLevel(USHORT flags, ULONG memory, ULONG engine, std::array<UCHAR, 3> gpio = {},
                                 UCHAR ratio = 0) {
  GCO_POWER_LEVEL l{};
  l.usFlags = flags, l.ulMemoryClock = memory, l.ulEngineClock = engine;
  std::memcpy(l.aucGpio, gpio.data(), 3);
  l.ucMemoryRatio = ratio;
  std::vector<UCHAR> v(sizeof l);
  std::memcpy(v.data(), &l, sizeof l);
  return v;
}

// The families whose memory runs from the second memory PLL (feature word 2 bit 0x40000000) move it with
// the level: no memory setting of the first PLL is made for them, so the switch hands the level's clock to
// the second PLL, and level 1's clock turns it off again.
TEST(PowerClocks, TheSecondMemoryPllFollowsTheLevel) {
  for (const ULONG family : {25u, 26u, 27u}) {
    SCOPED_TRACE(testing::Message() << "family " << family);
    ResetMiniport();
    Prepared p;
    GCO_STATE* s = LevelsOn(p, family);
    ASSERT_TRUE(s);
    sim::hw::Chip& chip = UseBoard("zel-d2").chip();
    ASSERT_TRUE(s->Header.aulFeature[1] & 0x40000000);
    ASSERT_EQ(s->ucLevelCount, 2);
    const ULONG low = s->aLevels[2].ulMemoryClock;
    ASSERT_EQ(low, 10000u) << "the ROM's second level runs half the memory clock";
    EXPECT_EQ(chip.memory_clock_hz(), 200'000'000u);
    ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
    EXPECT_NEAR(double(chip.memory_clock_hz()), 100e6, 100e6 * 0.005) << "the memory runs level 2's clock";
    EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), double(low), low * 0.005) << "and reads back so";
    ULONG current = 0;
    GCO_POWER_STATE_TABLE table;
    ULONG count = 0;
    ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table), 1u);
    EXPECT_EQ(current, 2u);
    ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
    EXPECT_FALSE(chip.pll(14) & 0x2) << "level 1's clock: the second PLL is off";
    EXPECT_EQ(chip.memory_clock_hz(), 200'000'000u);
    ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table), 1u);
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(s->ulClockFailures, 0u);
  }
}

// The same families with the levels switched without force (rule GCORULE_SetQUELLARWithoutSetMode, the
// memory clock changed gradually): the walk of the first memory PLL has no setting to walk to on these
// chips, so the second memory PLL takes the level's clock here too.
TEST(PowerClocks, TheSecondMemoryPllFollowsALevelSwitchedWithoutForce) {
  for (const ULONG family : {25u, 26u, 27u}) {
    SCOPED_TRACE(testing::Message() << "family " << family);
    ResetMiniport();
    SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
    SetDword("GCORULE_MemoryClockGraduallyChange", 1);
    Prepared p;
    GCO_STATE* s = LevelsOn(p, family);
    ASSERT_TRUE(s);
    sim::hw::Chip& chip = UseBoard("zel-d2").chip();
    ASSERT_EQ(s->ucLevelCount, 2);
    ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, 2));
    const ULONG low = s->aLevels[2].ulMemoryClock;
    ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
    EXPECT_NEAR(double(chip.memory_clock_hz()), low * 1e4, low * 1e4 * 0.005) << "the memory runs level 2's clock";
    ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
    EXPECT_EQ(chip.memory_clock_hz(), 200'000'000u);
  }
}

// The clock limits of the second-PLL families start from the clock that PLL reports (the ROM's default
// while it is off).
TEST(PowerClocks, SecondPllFamiliesTakeTheirMemoryLimitsFromIt) {
  ResetMiniport();
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 26);
  ASSERT_TRUE(s);
  GCO_CLOCK_INFO info{};
  info.ulSize = sizeof info;
  p.gco.GetClockInfo(s, &info, sizeof info);
  EXPECT_EQ(info.ulDefaultMemoryClock, 20000u) << "default memory clock";
  EXPECT_EQ(info.ulCurrentMemoryClock, 20000u) << "current: the ROM's default, not a rounding of the first PLL";
  EXPECT_EQ(info.ulMaxMemoryClock, 20000u);
  EXPECT_EQ(info.ulMinMemoryClock, 20000u);
}

// The level's memory clock ratio is written under the synchronize call before a falling engine clock
// and after a rising one (register 12 = 162, register 13 bits 0-2 the ratio's code with bit 8); a level
// without a ratio keeps the running one.
TEST(PowerClocks, TheLevelsMemoryRatioGoesOnTheRightSideOfTheEngineChange) {
  ResetMiniport();
  // Level 3 slows the engine with ratio 4 (code 3), level 4 speeds it up with ratio 2 (code 2).
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0, 20000, 10000, {}, 4));
  SetBytes("GCOOPTION_PowerLevel2", RegistryLevel(0, 20000, 30000, {}, 2));
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 55);  // feature word 3 bit 0x1
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Header.aulFeature[2] & 0x1);
  ASSERT_EQ(s->ucLevelCount, 4);
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  // Where in the log the ratio went (its register 13 write) and where the engine feedback divider did.
  auto order = [&](ULONG* code) {
    long ratioAt = -1, engineAt = -1, i = 0;
    ULONG pllIndex = 0;
    bool ratioSelected = false;
    for (const sim::hw::RegisterAccess& a : chip.access_log()) {
      if (a.write && a.index == 12) ratioSelected = a.value == 162;
      if (a.write && a.index == 13 && ratioSelected && ratioAt < 0) ratioAt = i, *code = a.value & 0x107;
      if (a.write && a.index == 2) pllIndex = a.value & 0x3F;
      if (a.write && a.index == 3 && pllIndex == 10 && engineAt < 0) engineAt = i;
      ++i;
    }
    return std::pair{ratioAt, engineAt};
  };
  ULONG code = 0;
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 3), 1u);
  auto [down, downEngine] = order(&code);
  ASSERT_GE(down, 0) << "the ratio was written";
  ASSERT_GE(downEngine, 0);
  EXPECT_LT(down, downEngine) << "before the engine slows";
  EXPECT_EQ(code, 0x103u);
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 4), 1u);
  auto [up, upEngine] = order(&code);
  ASSERT_GE(up, 0);
  EXPECT_GT(up, upEngine) << "after the engine speeds up";
  EXPECT_EQ(code, 0x102u);
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  EXPECT_LT(order(&code).first, 0) << "level 1 keeps the running ratio";
}

// A level whose engine clock follows the memory clock (flag 0x2: one memory setting for both) slows the
// engine with the memory: its ratio is written as for any falling engine clock.
TEST(PowerClocks, ATiedLevelsFallingEngineTakesItsMemoryRatio) {
  ResetMiniport();
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0x2, 10000, 10000, {}, 4));
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 55);  // feature word 3 bit 0x1
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ucLevelCount, 3);
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  const ULONG e0 = ulGCOGetEngineClock(s, nullptr);
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 3), 1u);
  EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), e0 / 2.0, e0 * 0.03) << "the engine went down";
  bool ratioSelected = false;
  ULONG code = 0;
  for (const sim::hw::RegisterAccess& a : chip.access_log()) {
    if (a.write && a.index == 12) ratioSelected = a.value == 162;
    if (a.write && a.index == 13 && ratioSelected) code = a.value & 0x107;
  }
  EXPECT_EQ(code, 0x103u) << "ratio 4";
}

// A switch turns the voltage GPIO of the level it leaves off (the memory-controller sequence) and the
// GPIO of the level it reaches on; bit b of the register and of both neighbours follows.
TEST(PowerClocks, TheSwitchSetsTheVoltageOfTheLevelsItLeavesAndReaches) {
  ResetMiniport();
  // Level 3: a GPIO on register 25 bit 3, active high (flags 0x4 | 0x8), slower memory.
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0xC, 15000, 15000, {25, 0, 3}));
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 55);
  ASSERT_TRUE(s);
  s->ulRules2 |= GCORULE_NoSyncForVoltageChange;
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  for (ULONG r : {24u, 25u, 26u}) chip.poke(r, 0);
  ASSERT_EQ(p.gco.SetPowerState(s, 3), 1u);
  EXPECT_EQ(chip.peek(25) & 0x8, 0x8u) << "active high";
  EXPECT_EQ(chip.peek(24) & 0x8, 0x8u);
  EXPECT_EQ(chip.peek(26) & 0x8, 0x8u);
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  EXPECT_EQ(chip.peek(25) & 0x8, 0u) << "level 3's GPIO goes off with it";
  EXPECT_EQ(chip.peek(24) & 0x8, 0u);
  EXPECT_EQ(chip.peek(26) & 0x8, 0u);
}

// A legacy ROM level's record: entry bytes 0 and 1 and the two level references (0: level 1, at or
// beyond the count: none) are what GetPowerStates reports as the level's thermal data.
TEST(PowerClocks, LegacyLevelRecordsAreReportedAsTheirThermalData) {
  ResetMiniport();
  sim::hw::RomRecipe recipe;
  auto level = [](USHORT flags, ULONG clock) {
    return sim::hw::RomPowerLevel{.flags = flags, .memory_clock = clock, .engine_clock = clock, .refresh = 2};
  };
  recipe.power_levels = {level(0x800, 20000), level(0x80, 10000), level(0x80, 8000)};
  Board& board = UseBoard("zel-d2", &recipe);
  // Entry 1 names level 2 and the table's end, entry 2 level 1 twice.
  std::vector<UCHAR> image = board.rom;
  const ULONG h = image[0x48] | image[0x49] << 8;
  const ULONG table = image[h + 104] | image[h + 105] << 8;
  UCHAR* entries = image.data() + table + image[table];
  entries[8 + 1] = 7, entries[8 + 2] = 1, entries[8 + 3] = 3;
  entries[16 + 2] = 0, entries[16 + 3] = 0;
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(48);
  UseRomImage(info, image);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_EQ(s->ucLevelCount, 3);
  GCO_POWER_STATE_TABLE table32;
  ULONG current = 0, count = 0;
  ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table32), 1u);
  ASSERT_EQ(count, 3u);
  std::array<Record, 3> r;
  std::memcpy(r.data(), &table32, sizeof r);
  struct Want {
    USHORT b0, b1;
    ULONG ref0, ref1;
  } want[] = {{0, 0, 1, 1}, {1, 7, 2, 0}, {2, 0, 1, 1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(r[i].flags & 0x1000, 0x1000u) << "thermal data present";
    EXPECT_EQ(r[i].thermal16[0], want[i].b0);
    EXPECT_EQ(r[i].thermal16[1], want[i].b1);
    EXPECT_EQ(r[i].thermal32[0], want[i].ref0);
    EXPECT_EQ(r[i].thermal32[1], want[i].ref1);
  }
}


// A legacy power table of the newer form gives the builder its mode-register list (the memory's mode
// words a clock switch sends when the ROM has none) and, from revision 5 on, marks level 1's voltage as
// present; its state data repeats the levels of its entries, which are taken once.
TEST(PowerClocks, TheNewerLegacyTableGivesItsModeRegisterListAndVoltage) {
  for (const UCHAR revision : {2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "revision " << int(revision));
    sim::hw::RomRecipe recipe;
    recipe.power_revision = revision;
    Board& board = UseBoard("zel-d2", &recipe);
    ResetMiniport();
    board.Serve();
    MP_ADAPTER_INFO info = board.Info(48);
    Prepared p;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    GCO_STATE* s = p.state();
    EXPECT_EQ(s->ucLevelCount, 2) << "the table's two levels, once";
    if (revision > 2) {
      ASSERT_EQ(s->ulModeRegisterCount, 2u);
      EXPECT_EQ(s->ausModeRegisterValues[0], 0x0132);
      EXPECT_EQ(s->ausModeRegisterValues[1], 0x0133);
    } else {
      EXPECT_EQ(s->ulModeRegisterCount, 0u) << "the older form has no list";
    }
    GCO_POWER_STATE_TABLE table;
    ULONG current = 0, count = 0;
    ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table), 1u);
    Record first;
    std::memcpy(&first, &table, sizeof first);
    EXPECT_EQ(first.flags & 0x800, revision > 4 ? 0x800u : 0u) << "voltage present";
  }
}


// Level 1's flag word takes the clock generator's voltage-control bits: on a chip with feature word 2 bit
// 0x200000 a running dynamic clock (PLL 53 bit 16) is the dynamic-clock selection 0x20, with the choice of
// PLL 30 (bit 16: 0x80, else 0x40; bits 17-18: 2 gives 0x200, 0 gives 0x100).
TEST(PowerClocks, LevelOneTakesTheDynamicClockSelectionItRunsWith) {
  struct Case {
    ULONG pll30, want;
  } cases[] = {{0x10000, 0x20 | 0x80 | 0x100}, {0x40000, 0x20 | 0x40 | 0x200}, {0x20000, 0x20 | 0x40}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "PLL 30 " << k.pll30);
    ResetMiniport();
    Board& board = UseBoard("zel-d2");
    board.chip().set_pll(53, 0x10000 | 0x400), board.chip().set_pll(30, k.pll30);
    Prepared p;
    GCO_STATE* s = LevelsOn(p, 26);  // feature word 1 bit 0x80000000, feature word 2 bit 0x200000
    ASSERT_TRUE(s);
    EXPECT_EQ(s->aulLevelFlags[1] & 0x3E1, k.want);
  }
  UseBoard("zel-d2").chip().set_pll(53, 0), UseBoard("zel-d2").chip().set_pll(30, 0);
}

// A memory-controller switch (family 26) turns the clock gating of the level it leaves off before the
// memory moves; one the memory refuses (a level whose engine follows the memory clock, the memory never
// ready) leaves that level's gating on again: the dynamic clock (PLL 53 bit 16, PLL 52 bit 27) runs.
TEST(PowerClocks, AMemoryControllerSwitchTheMemoryRefusesLeavesTheGatingOn) {
  ResetMiniport();
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0x2, 10000, 10000));
  Board& board = UseBoard("zel-d2");
  sim::hw::Chip& chip = board.chip();
  chip.set_pll(53, 0x10000 | 0x400), chip.set_pll(52, 0x8000000), chip.set_pll(30, 0x10000);
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 26);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->aulLevelFlags[1] & 0x20, 0x20u) << "level 1 runs the dynamic clock";
  const ULONG level = s->ucLevelCount;
  chip.set_memory_never_ready(true);
  EXPECT_EQ(p.gco.SetPowerState(s, level), 8u);
  chip.set_memory_never_ready(false);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  EXPECT_EQ(chip.pll(53) & 0x10000, 0x10000u);
  EXPECT_EQ(chip.pll(52) & 0x8000000, 0x8000000u);
  chip.set_pll(53, 0), chip.set_pll(52, 0), chip.set_pll(30, 0);
}


// A switch resets the memory DLLs through the memory controller's indirect registers (12 and 14 here):
// each goes through reset (bits 24-25 clear, then bit 24) and comes back; the PLL file's register 14
// (the second memory PLL's control) is left alone.
TEST(PowerClocks, TheMemoryDllResetGoesThroughTheMemoryController) {
  ResetMiniport();
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);  // feature word 1 bit 0x4000
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Header.aulFeature[0] & 0x4000);
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  vGCOWriteMcRegister(s, 12, 0x03001234, 0);
  vGCOWriteMcRegister(s, 14, 0x02005678, 0);
  chip.set_pll(14, 0x03C00000);
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  std::vector<ULONG> seen12, seen14;
  ULONG index = 0;
  for (const sim::hw::RegisterAccess& a : chip.access_log()) {
    if (a.write && a.index == 126) index = a.value & 31;
    if (a.write && a.index == 127) (index == 12 ? seen12 : index == 14 ? seen14 : seen12).push_back(a.value);
  }
  auto went = [](const std::vector<ULONG>& v, ULONG bits) {
    for (ULONG x : v)
      if ((x & 0x3000000) == bits) return true;
    return false;
  };
  EXPECT_TRUE(went(seen12, 0)) << "through reset";
  EXPECT_TRUE(went(seen12, 0x1000000));
  EXPECT_TRUE(went(seen14, 0));
  EXPECT_EQ(ulGCOReadMcRegister(s, 12), 0x03001234u) << "back as it was";
  EXPECT_EQ(ulGCOReadMcRegister(s, 14), 0x02005678u);
  EXPECT_EQ(chip.pll(14), 0x03C00000u) << "the second memory PLL's control untouched";
  chip.set_pll(14, 0);
}

// ---- the switches serialised with the interrupt path (family 48: the engine-first chips) ----

// Where each synchronized routine ran in the chip's access log, and at which priority.
struct SyncSpans : SyncWatch {
  explicit SyncSpans(sim::hw::Chip& c) : chip(c) { WatchSync(this); }
  ~SyncSpans() override { WatchSync(nullptr); }
  void Enter(ULONG priority) override {
    priorities.push_back(priority);
    open = chip.access_log().size();
  }
  void Leave() override { spans.emplace_back(open, chip.access_log().size()); }
  bool Inside(std::size_t i) const {
    return std::any_of(spans.begin(), spans.end(), [&](auto s) { return i >= s.first && i < s.second; });
  }
  sim::hw::Chip& chip;
  std::size_t open = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<ULONG> priorities;
};

// The writes to the clock PLLs that change a divider or a source: the memory feedback divider (PLL 10
// bits 8-15), the engine's source and post code (PLL 13 bits 0-2) and the memory's (PLL 18 bits 0-14), by
// their place in the access log.
std::vector<std::pair<std::size_t, ULONG>> ClockDividerWrites(sim::hw::Chip& chip, std::array<ULONG, 64> pll) {
  std::vector<std::pair<std::size_t, ULONG>> out;
  ULONG index = 0;
  std::size_t i = 0;
  for (const sim::hw::RegisterAccess& a : chip.access_log()) {
    if (a.write && a.index == 2) index = a.value & 0x3F;
    if (a.index == 3) {
      const ULONG changed = a.write ? (pll[index] ^ a.value) : 0;
      const ULONG watched = index == 10 ? 0xFF00 : index == 13 ? 0x7 : index == 18 ? 0x7FFF : 0;
      if (changed & watched) out.emplace_back(i, index);
      pll[index] = a.value;
    }
    ++i;
  }
  return out;
}

std::array<ULONG, 64> PllFile(sim::hw::Chip& chip) {
  std::array<ULONG, 64> pll{};
  for (ULONG i = 0; i < 64; ++i) pll[i] = chip.pll(i);
  return pll;
}

// A switch without force (rule GCORULE_SetQUELLARWithoutSetMode with the memory clock changed gradually)
// walks the memory clock and steps the engine clock: every change of a memory divider or source, and
// every engine post-divider change, is made inside the video port's synchronize call at medium priority.
TEST(PowerClocks, TheGradualSwitchChangesTheDividersInsideTheSynchronizeCall) {
  ResetMiniport();
  SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
  SetDword("GCORULE_MemoryClockGraduallyChange", 1);
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ucLevelCount, 2);
  ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, 2)) << "the switch runs without force";
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr), e0 = ulGCOGetEngineClock(s, nullptr);
  for (const ULONG level : {2u, 1u}) {
    SCOPED_TRACE(testing::Message() << "to level " << level);
    const std::array<ULONG, 64> before = PllFile(chip);
    chip.clear_access_log();
    SyncSpans sync(chip);
    ASSERT_EQ(p.gco.SetPowerState(s, level), 1u);
    EXPECT_EQ(s->ucCurrentLevel, level);
    const double want = level == 2 ? 0.5 : 1.0;
    EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0 * want, m0 * 0.03);
    EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), e0 * want, e0 * 0.03);
    EXPECT_FALSE(sync.spans.empty()) << "the memory walk ran synchronized";
    for (ULONG priority : sync.priorities) EXPECT_EQ(priority, 2u);
    const auto writes = ClockDividerWrites(chip, before);
    EXPECT_FALSE(writes.empty());
    for (auto [at, pll] : writes) EXPECT_TRUE(sync.Inside(at)) << "PLL " << pll << " written at " << at;
  }
}

// A gradual memory walk whose engine never idles is refused before the memory moves: the dividers stay,
// and so do the memory's refresh count and the drain bracket, which must go on matching the clock the
// memory still runs; the level it left stays the current one.
TEST(PowerClocks, AMemoryWalkWhoseEngineNeverIdlesLeavesTheMemoryTimedForItsClock) {
  ResetMiniport();
  SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
  SetDword("GCORULE_MemoryClockGraduallyChange", 1);
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ucLevelCount, 2);
  ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, 2));
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr);
  const std::array<ULONG, 64> before = PllFile(chip);
  const ULONG r81 = chip.peek(81), r94 = chip.peek(94);
  chip.set_engine_busy_for(10'000'000'000ull);
  EXPECT_EQ(p.gco.SetPowerState(s, 2), 8u);
  chip.set_engine_busy_for(0);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  EXPECT_EQ(ulGCOGetMemoryClock(s, nullptr), m0);
  EXPECT_EQ(chip.pll(10) & 0xFF00, before[10] & 0xFF00);
  EXPECT_EQ(chip.pll(18) & 0x7777, before[18] & 0x7777);
  EXPECT_EQ(chip.peek(81) & 0xFF000000, r81 & 0xFF000000) << "refresh count of the running clock";
  EXPECT_EQ(chip.peek(94) & 0x1FF, r94 & 0x1FF) << "refresh count of the running clock, drain bracket";
}

// A feedback-only walk (feature word 3 bit 0x400: family 56) moves the memory's feedback divider one step
// at a time, also while controller 0 does not scan (no mode set yet: no frame edge to start at). One the
// memory stops answering partway ends at the divider it reached, and the refresh count is that clock's:
// the count of the slower clock it did not reach would refresh the memory too seldom.
TEST(PowerClocks, AFeedbackWalkTheMemoryStopsAnsweringIsRefreshedForTheClockItReached) {
  ResetMiniport();
  SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
  SetDword("GCORULE_MemoryClockGraduallyChange", 1);
  sim::hw::RomRecipe recipe;  // a board of its own: its memory status is replaced below
  Board& board = UseBoard("zel-d2", &recipe);
  sim::hw::Chip& chip = board.chip();
  // 200 MHz memory and engine on post divider 2 (feedback 200 over reference divider 27).
  chip.set_pll(13, 2), chip.set_pll(18, 0x22), chip.set_pll(10, 27 | 200 << 8 | 200 << 16);
  board.Serve();
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0, 15000, 20000));
  MP_ADAPTER_INFO info = board.Info(56);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  const ULONG level = s->ucLevelCount;  // the registry's level follows the ROM's
  ASSERT_EQ(s->aLevels[level].ulMemoryClock, 15000u);
  ASSERT_EQ(ulGCOGetMemoryClock(s, nullptr), 20000u);
  ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, level));
  // The memory answers while its feedback divider is above 175 (a clock above 175 MHz).
  auto answers = [&chip](std::uint32_t) -> std::uint32_t { return ((chip.pll(10) >> 8) & 0xFF) > 175 ? 0x1Fu : 0u; };
  chip.on_register(84, {answers, [](std::uint32_t, std::uint32_t, std::uint32_t) {}});
  ASSERT_EQ(chip.peek(20) & 0x2000000, 0u) << "controller 0 does not scan";
  EXPECT_EQ(p.gco.SetPowerState(s, level), 8u);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  ASSERT_EQ((chip.pll(18) & 7), 2u) << "a feedback-only walk: the post divider stays";
  EXPECT_EQ((chip.pll(10) >> 8) & 0xFF, 175u) << "the walk stopped where the memory stopped answering";
  const ULONG reached = ulGCOGetMemoryClock(s, nullptr);
  EXPECT_EQ(reached, 17500u);
  const ULONG count = reached * 1562 / (bGCOIsHalfRateMemoryDivider(s) ? 1280000 : 640000);
  const ULONG field = GcoFeature(s, 1, 0xC000) ? chip.peek(94) & 0xFF : chip.peek(81) >> 24;
  EXPECT_EQ(field, count);
}

// Level 1's memory and engine clocks of a fresh family-48 object on the shared board (its clocks as posted).
std::pair<ULONG, ULONG> LevelOneClocks48() {
  ResetMiniport();
  Prepared probe;
  GCO_STATE* s = LevelsOn(probe, 48);
  EXPECT_TRUE(s);
  if (!s) return {0, 0};
  const ULONG memory = s->aLevels[1].ulMemoryClock, engine = s->aLevels[1].ulEngineClock;  // packed fields
  return {memory, engine};
}

// An engine-first switch carries the memory clock on the engine PLL while the memory PLL moves: a level
// that lowers only the memory clock (its engine clock the running one, so no engine setting is passed)
// leaves the engine PLL back at the engine clock, not at the memory clock.
TEST(PowerClocks, AnEngineFirstSwitchPutsTheEngineBackAtItsClock) {
  const auto [m0, e0] = LevelOneClocks48();
  ResetMiniport();
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0, m0 / 2, e0));
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  ASSERT_TRUE(GcoFeature(s, 2, 0x400000) && !GcoFeature(s, 2, 0x10000000)) << "the engine-first sequence";
  ASSERT_EQ(s->ucLevelCount, 3);
  ASSERT_EQ(p.gco.SetPowerState(s, 3), 1u);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0 / 2.0, m0 * 0.03);
  EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), double(e0), e0 * 0.03) << "the engine at its own clock";
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), double(m0), m0 * 0.03);
  EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), double(e0), e0 * 0.03);
}

// A switch without force that the hardware refuses (the engine never idles, so the memory walk does not
// start) leaves the voltage of the level it stays at: the GPIO of the level it did not reach stays off.
TEST(PowerClocks, ASwitchWithoutForceTheHardwareRefusesLeavesTheVoltageAlone) {
  const auto [m0, e0] = LevelOneClocks48();
  ResetMiniport();
  SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
  SetDword("GCORULE_MemoryClockGraduallyChange", 1);
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0xC, m0 / 2, e0, {25, 0, 3}));  // active high
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  const ULONG level = s->ucLevelCount;
  ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, level));
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  for (ULONG r : {24u, 25u, 26u}) chip.poke(r, 0);
  chip.set_engine_busy_for(10'000'000'000ull);
  EXPECT_EQ(p.gco.SetPowerState(s, level), 8u);
  chip.set_engine_busy_for(0);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  for (ULONG r : {24u, 25u, 26u}) EXPECT_EQ(chip.peek(r) & 0x8, 0u) << "register " << r;
  ASSERT_EQ(p.gco.SetPowerState(s, level), 1u) << "asked again with the engine idle";
  EXPECT_EQ(chip.peek(25) & 0x8, 0x8u);
}

// A switch whose hardware wait gives up (the memory never reports ready) changes no level: the object
// keeps the level it left as the current one, reports it so, and answers 8 as the layer reads a refusal;
// the same switch goes through once the memory answers.
TEST(PowerClocks, ASwitchTheHardwareRefusedKeepsTheLevelItLeft) {
  ResetMiniport();
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr);
  chip.set_memory_never_ready(true);
  EXPECT_EQ(p.gco.SetPowerState(s, 2), 8u);
  chip.set_memory_never_ready(false);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  EXPECT_EQ(s->ucRequestedLevel, 1) << "the next mode set does not try it again";
  EXPECT_EQ(ulGCOGetMemoryClock(s, nullptr), m0);
  GCO_POWER_STATE_TABLE table;
  ULONG current = 0, count = 0;
  ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table), 1u);
  EXPECT_EQ(current, 1u);
  EXPECT_EQ(p.gco.SetPowerState(s, 2), 1u) << "asked again, the switch runs";
  EXPECT_EQ(s->ucCurrentLevel, 2);
  EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), m0 / 2.0, m0 * 0.03);
}

// A wait that gives up inside the engine-first memory core, after the memory's source was moved onto the
// engine PLL (PLL 18 source 7) and PLLs 12 and 31 prepared, puts everything back: the PLLs as they were,
// the engine at its clock, register 86 bit 28 set and register 94 bit 8 clear, and the memory's refresh
// (register 81 or 94 and PLL 15), which the sequence set for the new clock first, as it was.
TEST(PowerClocks, AWaitGivingUpInsideTheMemoryCorePutsTheClocksBack) {
  ResetMiniport();
  sim::hw::RomRecipe recipe;  // a board of its own: its memory status is replaced below
  Board& board = UseBoard("zel-d2", &recipe);
  sim::hw::Chip& chip = board.chip();
  chip.set_pll(13, 0), chip.set_pll(18, 0), chip.set_pll(10, 27 | 100 << 8 | 100 << 16);
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(48);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  // The memory reports ready except while it runs from the engine PLL.
  chip.on_register(84, {[&chip](std::uint32_t) -> std::uint32_t { return (chip.pll(18) & 7) == 7 ? 0u : 0x1Fu; },
                        [](std::uint32_t, std::uint32_t, std::uint32_t) {}});
  const ULONG e0 = ulGCOGetEngineClock(s, nullptr), m0 = ulGCOGetMemoryClock(s, nullptr);
  const std::array<ULONG, 64> before = PllFile(chip);
  chip.poke(86, chip.peek(86) | 0x10000000);
  chip.poke(81, (chip.peek(81) & 0xFFFFFF) | 48u << 24), chip.poke(94, (chip.peek(94) & ~0xFFu) | 48);
  const ULONG r81 = chip.peek(81), r94 = chip.peek(94), p15 = chip.pll(15);
  EXPECT_EQ(p.gco.SetPowerState(s, 2), 8u);
  EXPECT_EQ(chip.peek(81) & 0xFF000000, r81 & 0xFF000000);
  EXPECT_EQ(chip.peek(94) & 0xFF, r94 & 0xFF);
  EXPECT_EQ(chip.pll(15), p15);
  EXPECT_EQ(s->ucCurrentLevel, 1);
  for (ULONG i : {12u, 18u, 31u}) EXPECT_EQ(chip.pll(i), before[i]) << "PLL " << i;
  EXPECT_EQ(chip.pll(10) & 0xFFFF00, before[10] & 0xFFFF00) << "both feedback dividers as they were";
  EXPECT_EQ(ulGCOGetEngineClock(s, nullptr), e0);
  EXPECT_EQ(ulGCOGetMemoryClock(s, nullptr), m0);
  EXPECT_EQ(chip.peek(86) & 0x10000000, 0x10000000u);
  EXPECT_EQ(chip.peek(94) & 0x100, 0u);
}

// A level without a voltage GPIO still ends its switch with the voltage step's tail, the memory DLL
// reset: here a level that only slows the engine, switched without force (the memory clock stays).
TEST(PowerClocks, ALevelWithoutAGpioStillResetsTheMemoryDlls) {
  const auto [m0, e0] = LevelOneClocks48();
  ResetMiniport();
  SetDword("GCORULE_SetQUELLARWithoutSetMode", 1);
  SetBytes("GCOOPTION_PowerLevel1", RegistryLevel(0x4, m0, e0 / 2));  // sets a voltage, names no GPIO
  Prepared p;
  GCO_STATE* s = LevelsOn(p, 48);
  ASSERT_TRUE(s);
  ASSERT_FALSE(bGCOPowerSwitchForce(s, 1, 3));
  sim::hw::Chip& chip = UseBoard("zel-d2").chip();
  chip.clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 3), 1u);
  EXPECT_NEAR(double(ulGCOGetEngineClock(s, nullptr)), e0 / 2.0, e0 * 0.03);
  ULONG index = 0, resets = 0;
  for (const sim::hw::RegisterAccess& a : chip.access_log()) {
    if (a.write && a.index == 126) index = a.value & 31;
    if (a.write && a.index == 127 && index == 12 && !(a.value & 0x3000000)) ++resets;
  }
  EXPECT_GT(resets, 0u) << "the DLL of memory-controller register 12 went through reset";
}

// A legacy power table whose header gives 10-byte entries: the builder finds each entry at that stride.
TEST(PowerClocks, TheLegacyTableStepsItsEntriesByTheHeadersEntrySize) {
  ResetMiniport();
  sim::hw::RomRecipe recipe;
  recipe.power_entry_size = 10;
  Board& board = UseBoard("zel-d2", &recipe);
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(48);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_EQ(s->ucLevelCount, 2) << "level 1 and the table's second entry";
  EXPECT_EQ(+s->aLevels[2].ulMemoryClock, board.preset().memory_clock / 2);
  EXPECT_EQ(+s->aLevels[2].ulEngineClock, board.preset().engine_clock / 2);
}

// The ROM memory tables an engine-first switch runs by the state it reaches (family 48): without rule
// GCORULE_QuellarUseOldId kind 8 before the core and kinds 3, 3 and 4 in it; with the rule kind 4 (and a
// DLL reset) before the core unless state 1 is reached, kind 7 in place of the core's first kind 3, and
// then kinds 3 and 4, or 4 alone on the way to state 1. Each kind's table here writes its own mark.
TEST(PowerClocks, TheEngineFirstSwitchRunsTheMemoryTablesOfTheStateItReaches) {
  // Marks: kinds 4 and 8 write registers 1000 and 1001 (register lists), kinds 3 and 7 PLLs 60 and 61.
  auto mmio = [](USHORT reg) {
    return std::vector<std::uint8_t>{UCHAR(reg), UCHAR(reg >> 8), 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
  };
  auto pll = [](UCHAR index) { return std::vector<std::uint8_t>{index, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 255}; };
  sim::hw::RomRecipe recipe;
  recipe.memory_timing = {{5000, 50000, {{3, pll(60)}, {7, pll(61)}, {4, mmio(1000)}, {8, mmio(1001)}}}};
  struct Runs {
    ULONG k3, k4, k7, k8;
    bool operator==(const Runs&) const = default;
  };
  struct Case {
    bool oldId;
    ULONG to;
    Runs runs;
  };
  const Case cases[] = {
      {false, 2, {2, 1, 0, 1}},
      {false, 1, {2, 1, 0, 1}},
      {true, 2, {1, 2, 1, 0}},
      {true, 1, {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.oldId ? "with" : "without") << " the rule, to state " << c.to);
    ResetMiniport();
    Board& board = UseBoard("zel-d2", &recipe);
    sim::hw::Chip& chip = board.chip();
    board.Serve();
    if (c.oldId) SetDword("GCORULE_QuellarUseOldId", 1);
    MP_ADAPTER_INFO info = board.Info(48);
    Prepared p;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    GCO_STATE* s = p.state();
    ASSERT_EQ((s->ulRules2 & GCORULE_QuellarUseOldId) != 0, c.oldId);
    if (c.to == 1) ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
    chip.clear_access_log();
    ASSERT_EQ(p.gco.SetPowerState(s, c.to), 1u);
    Runs got{};
    ULONG index = 0;
    for (const sim::hw::RegisterAccess& a : chip.access_log()) {
      if (a.write && a.index == 2) index = a.value & 0x3F;
      if (a.write && a.index == 3) got.k3 += index == 60, got.k7 += index == 61;
      if (a.write) got.k4 += a.index == 1000, got.k8 += a.index == 1001;
    }
    EXPECT_EQ(got.k3, c.runs.k3);
    EXPECT_EQ(got.k4, c.runs.k4);
    EXPECT_EQ(got.k7, c.runs.k7);
    EXPECT_EQ(got.k8, c.runs.k8);
  }
}

// ---- GPIO lists (family 26: feature word 2 bit 0x80000000) ----

// A family-26 board whose ROM gives level 2 a GPIO list (two adjacent bits of register 121, then an empty
// entry): switching to the level sets its code in bits 4-5 of register 121 and both bits in the
// neighbours 120 and 122; leaving it clears them. The level's GPIO bytes are the list's ROM offset and
// count, never a register and a bit: nothing is written near the offset.
TEST(PowerGpioList, ALevelsGpioListSetsItsBitsAndNothingAtTheListsOffset) {
  ResetMiniport();
  sim::hw::RomRecipe recipe;
  const sim::hw::ChipPreset& chip = *sim::hw::FindPreset("zel-d2");
  recipe.power_levels = {
      {.flags = 0x800, .memory_clock = chip.memory_clock, .engine_clock = chip.engine_clock, .refresh = 2},
      {.flags = 0x84, .memory_clock = chip.memory_clock / 2, .engine_clock = chip.engine_clock / 2, .refresh = 2,
       .gpio_list = {{121, 4}, {121, 5}, {0, 0}}}};
  Board& board = UseBoard("zel-d2", &recipe);
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(26);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_TRUE(GcoFeature(s, 2, 0x80000000) && GcoFeature(s, 1, 0x2000));
  ASSERT_EQ(s->ucLevelCount, 2);
  const ULONG offset = s->aLevels[2].aucGpio[0] | s->aLevels[2].aucGpio[1] << 8;
  ASSERT_EQ(s->aLevels[2].aucGpio[2], 3) << "the list's entry count";
  ASSERT_TRUE(offset < 119 || offset > 123) << "the offset names no register the list writes";
  auto wroteNearOffset = [&] {
    for (const sim::hw::RegisterAccess& a : board.chip().access_log())
      if (a.write && a.index + 1 >= offset && a.index <= offset + 1) return true;
    return false;
  };
  for (ULONG r : {120u, 121u, 122u}) board.chip().poke(r, 0);
  board.chip().clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
  EXPECT_EQ(board.chip().peek(121), 0x30u) << "code 3 in bits 4-5";
  EXPECT_EQ(board.chip().peek(120), 0x30u);
  EXPECT_EQ(board.chip().peek(122), 0x30u);
  EXPECT_FALSE(wroteNearOffset());
  board.chip().clear_access_log();
  ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  for (ULONG r : {120u, 121u, 122u}) EXPECT_EQ(board.chip().peek(r), 0u) << r;
  EXPECT_FALSE(wroteNearOffset());
}

// ---- thermal levels (GCOOPTION_ODTSTINFO) through the builder ----

// The value's entries add levels after the first extra level only while that level plus the entry count
// stays below 8: on the board's two levels a count of 5 adds levels 3 to 6, a count of 6 (2 + 6 = 8)
// adds none, and the builder reports the levels it kept.
TEST(PowerThermal, TheBuilderKeepsThermalLevelsOnlyBelowEight) {
  struct Case {
    UCHAR count;
    ULONG levels;
  };
  for (const Case c : {Case{5, 6}, Case{6, 2}, Case{2, 3}}) {
    SCOPED_TRACE(testing::Message() << "count " << int(c.count));
    ResetMiniport();
    std::vector<UCHAR> v(std::max<size_t>(24, 8 * c.count), 0);
    v[0] = 1, v[1] = 1, v[2] = 0x4C, v[3] = 4, v[4] = c.count;
    for (ULONG i = 1; i < c.count; ++i) v[8 * i] = UCHAR(60 + i);
    SetBytes("GCOOPTION_ODTSTINFO", v);
    Prepared p;
    GCO_STATE* s = LevelsOn(p, 48);
    ASSERT_TRUE(s);
    GCO_POWER_STATE_TABLE table;
    ULONG current = 0, count = 0;
    ASSERT_EQ(p.gco.GetPowerStates(s, &current, &count, &table), 1u);
    ASSERT_EQ(count, c.levels);
    GCO_POWER_STATE_INFO last;
    std::memcpy(&last, &table[count - 1], sizeof last);
    if (c.levels > 2) EXPECT_EQ(last.ausThermal[0], 60 + c.count - 1) << "the last entry's first limit";
  }
}

}  // namespace
}  // namespace gco_test
