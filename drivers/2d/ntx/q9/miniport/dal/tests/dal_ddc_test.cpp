// EDID over DDC: the bit-banged read on a simulated DDC bus (address scan, count shrinking, checksums,
// retries, a stuck or stretched clock, the synchronize service), the same read through the I2C engine,
// the two mended EDID versions, a component-video adapter box, and detection by DDC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dal/dal_request.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kDdcCrt = 0, kDdcLcd = 2;

// An EDID 1.3 announcing one CEA extension with a detailed timing of 1280 x 720.
std::vector<UCHAR> EdidWithExtension() {
  sim::hw::EdidBuilder b;
  b.manufacturer("KIT").product(0x2222).size_cm(50, 30).preferred_timing(true);
  b.detailed(sim::hw::TimingFor(1600, 1200, 60)).name("Kit Extended").range_limits(48, 85, 30, 96, 170);
  b.cea_extension({sim::hw::TimingFor(1280, 720, 60)});
  return b.build();
}

class DalDdc : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // Adds a flat panel (DFP) object on its own DDC line.
  ULONG AddDfp(std::shared_ptr<DdcLine> line, ULONG type = DAL_DISPLAY_DFP) {
    FakeDisplay dfp = MakeDisplay("KITDFP", type);
    AttachDdc(dfp, std::move(line));
    K().displays.push_back(dfp);
    return 4;  // after CRT, second-DAC CRT, LCD and TV
  }
  Layer layer;
};

TEST_F(DalDdc, ACrtReadsItsEdidWithTheFirstExtensionBitByBit) {
  const auto edid = EdidWithExtension();
  ASSERT_EQ(edid.size(), 256u);
  auto line = MakeDdcLine(edid);
  AttachDdc(K().displays[0], line);
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& d = inst->aDisplays[kDdcCrt];
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_EQ(d.Edid.ulLength, 128u);
  EXPECT_EQ(d.Edid.ulVersion, 0x103u);
  EXPECT_EQ(d.Edid.ulFlags, DAL_EDID_FIRST_EXTENSION);
  EXPECT_EQ(ulDALEdidLength(&d.Edid), 256u);
  EXPECT_EQ(std::vector<UCHAR>(d.Edid.aucData, d.Edid.aucData + 256), edid);
  const DAL_MONITOR_INFO info = d.MonitorInfo;
  EXPECT_STREQ(info.szName, "Kit Extended");
  EXPECT_EQ(info.ulFlags & (DAL_MONITOR_RANGE_LIMITS | DAL_MONITOR_EXTENSIONS),
            DAL_MONITOR_RANGE_LIMITS | DAL_MONITOR_EXTENSIONS);
  EXPECT_EQ(info.ulMinVRate, 48u);
  EXPECT_EQ(info.ulMaxHRate, 96u);
  EXPECT_EQ(info.ulMaxPixelClock, 17000u);  // 170 MHz in 10 kHz units
  EXPECT_EQ(info.PreferredMode.ulWidth, 1600u);
  EXPECT_EQ(info.PreferredMode.ulHeight, 1200u);
  EXPECT_EQ(info.PreferredMode.ulRefreshRate, 60u);
  EXPECT_EQ(info.ucExtensions, 1u);
  // Every line access of the read ran under the synchronize service, at low priority.
  EXPECT_GT(line->reads + line->writes, 0u);
  EXPECT_EQ(line->outside_sync, 0u);
  ASSERT_FALSE(K().sync_priorities.empty());
  for (ULONG p : K().sync_priorities) EXPECT_EQ(p, 1u);
  // A CRT is asked at 0xA0 only.
  for (UCHAR a : line->addresses.seen) EXPECT_EQ(a & 0xFE, 0xA0) << int(a);
}

TEST_F(DalDdc, ABadExtensionChecksumIsRefusedAndNothingIsKept) {
  auto edid = EdidWithExtension();
  edid[255] ^= 0x11;
  AttachDdc(K().displays[0], MakeDdcLine(edid));
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& d = inst->aDisplays[kDdcCrt];
  EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_HAS_EDID);
  EXPECT_EQ(d.Edid.ulLength, 0u);
  K().sync_calls = 0;
  DAL_EDID read{};
  EXPECT_FALSE(bDALReadDisplayEdid(inst, kDdcCrt, &read));
  EXPECT_EQ(K().sync_calls, 13u);  // every attempt refused the block
  // Without the first-block rule only the base block is read, and it is good.
  Reset();
  UseCrtLcdTv();
  SetDword("DALRULE_READFIRSTEEDIDBLOCK", 0);
  AttachDdc(K().displays[0], MakeDdcLine(edid));
  Layer l;
  ASSERT_TRUE(l.Initialize());
  EXPECT_TRUE(l.inst()->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_EQ(l.inst()->aDisplays[kDdcCrt].Edid.ulFlags, 0u);
}

TEST_F(DalDdc, AFlatPanelIsFoundAtA0AfterA2Failed) {
  auto line = MakeDdcLine(StandardEdid(1280, 1024, 60, true), 0xA0);
  const ULONG dfp = AddDfp(line);
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  ASSERT_GE(line->addresses.seen.size(), 2u);
  EXPECT_EQ(line->addresses.seen[0], 0xA2);
  EXPECT_NE(std::find(line->addresses.seen.begin(), line->addresses.seen.end(), 0xA0), line->addresses.seen.end());
  // A panel that answers at 0xA2 only is found there.
  Reset();
  UseCrtLcdTv();
  auto high = MakeDdcLine(StandardEdid(1280, 1024, 60, true), 0xA2);
  AddDfp(high);
  Layer l;
  ASSERT_TRUE(l.Initialize());
  EXPECT_TRUE(l.inst()->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  // A CRT whose monitor answers at 0xA2 only is never asked there.
  Reset();
  UseCrtLcdTv();
  auto crtLine = MakeDdcLine(StandardEdid(1024, 768, 60), 0xA2);
  AttachDdc(K().displays[0], crtLine);
  Layer c;
  ASSERT_TRUE(c.Initialize());
  EXPECT_FALSE(c.inst()->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  for (UCHAR a : crtLine->addresses.seen) EXPECT_EQ(a & 0xFE, 0xA0);
}

TEST_F(DalDdc, AnEdidOfTheWrongInputKindDoesNotCount) {
  AttachDdc(K().displays[0], MakeDdcLine(StandardEdid(1024, 768, 60, true)));  // digital monitor on a CRT
  DAL_INSTANCE* inst = Init();
  EXPECT_FALSE(inst->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  K().sync_calls = 0;
  DAL_EDID edid{};
  EXPECT_FALSE(bDALReadDisplayEdid(inst, kDdcCrt, &edid));
  EXPECT_EQ(K().sync_calls, 1u);  // the block itself was good: no retry
}

TEST_F(DalDdc, AttemptsAreThirteenOrFourHundredAndOneUnderDdc1) {
  struct Case {
    bool ddc1;
    ULONG type;
    ULONG attempts;
  };
  for (const Case& c :
       {Case{false, DAL_DISPLAY_CRT, 13}, Case{true, DAL_DISPLAY_CRT, 401}, Case{true, DAL_DISPLAY_DFP, 13}}) {
    Reset();
    UseCrtLcdTv();
    K().displays = {MakeDisplay("KITMON", c.type)};
    AttachDdc(K().displays[0], MakeDdcLine({}));  // wires, but nothing answers
    if (c.ddc1) SetDword("DALRULE_DDC1SUPPORT", 1);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    K().sync_calls = 0;
    DAL_EDID edid{};
    const std::uint64_t start = K().now_ns;
    EXPECT_FALSE(bDALReadDisplayEdid(l.inst(), 0, &edid));
    EXPECT_EQ(K().sync_calls, c.attempts) << c.type << c.ddc1;
    // 200 us between attempts at least.
    EXPECT_GE(K().now_ns - start, (c.attempts - 1) * 200'000ull);
  }
}

// "DALOPTION_RETRYDDCWRITETIMES" adds attempts of the offset write at each address; a value near 2^32
// counts as the largest number taken, so it neither leaves no attempt at all nor holds the bus for hours.
TEST_F(DalDdc, TheRegistrysExtraOffsetWritesAreBounded) {
  struct Case {
    ULONG value;
    ULONG writes;  // offset writes at 0xA0 in each read attempt of a silent line
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{15, 16}, Case{16, 16}, Case{0xFFFFFFFF, 16}}) {
    SCOPED_TRACE(c.value);
    Reset();
    UseCrtLcdTv();
    SetDword("DALOPTION_RETRYDDCWRITETIMES", c.value);
    auto silent = MakeDdcLine({});
    AttachDdc(K().displays[0], silent);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    silent->addresses.seen.clear();
    K().sync_calls = 0;
    DAL_EDID edid{};
    EXPECT_FALSE(bDALReadDisplayEdid(l.inst(), kDdcCrt, &edid));
    ASSERT_EQ(K().sync_calls, 13u);
    EXPECT_EQ(std::count(silent->addresses.seen.begin(), silent->addresses.seen.end(), 0xA0), 13 * c.writes);
    // A monitor that answers is read whatever the value.
    Reset();
    UseCrtLcdTv();
    SetDword("DALOPTION_RETRYDDCWRITETIMES", c.value);
    AttachDdc(K().displays[0], MakeDdcLine(StandardEdid(1280, 1024, 60)));
    Layer read;
    ASSERT_TRUE(read.Initialize());
    EXPECT_TRUE(read.inst()->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  }
}

TEST_F(DalDdc, AStuckClockCostsABoundedTimeAndAStretchedOneIsWaitedFor) {
  auto stuck = MakeDdcLine(StandardEdid(1024, 768, 60));
  AttachDdc(K().displays[0], stuck);
  DAL_INSTANCE* inst = Init();
  ASSERT_TRUE(inst->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  stuck->Stick(true, false);
  K().sync_calls = 0;
  DAL_EDID edid{};
  const std::uint64_t start = K().now_ns;
  EXPECT_FALSE(bDALReadDisplayEdid(inst, kDdcCrt, &edid));
  EXPECT_EQ(K().sync_calls, 13u);
  // Each attempt: the bus reset's 3 ms and one clock wait of 128 x 10 us, then 200 us.
  EXPECT_LT(K().now_ns - start, 13 * 6'000'000ull);
  stuck->Stick(false, true);  // a held data wire: every start fails
  K().sync_calls = 0;
  EXPECT_FALSE(bDALReadDisplayEdid(inst, kDdcCrt, &edid));
  EXPECT_EQ(K().sync_calls, 13u);
  stuck->Stick(false, false);
  EXPECT_TRUE(bDALReadDisplayEdid(inst, kDdcCrt, &edid));

  // A monitor that holds the clock 1 ms after each acknowledge is read all the same.
  Reset();
  UseCrtLcdTv();
  const auto slowEdid = StandardEdid(1280, 1024, 75);
  AttachDdc(K().displays[0], MakeDdcLine(slowEdid, 0xA0, 1000));
  Layer l;
  ASSERT_TRUE(l.Initialize());
  EXPECT_EQ(std::vector<UCHAR>(l.inst()->aDisplays[kDdcCrt].Edid.aucData, l.inst()->aDisplays[kDdcCrt].Edid.aucData + 128),
            slowEdid);
}

TEST_F(DalDdc, BlockChecksAndTheTwoMendedVersions) {
  DAL_EDID zero{};
  zero.ulLength = 128;
  EXPECT_FALSE(bDALEdidChecksumOk(&zero));  // sums to 0 but is all zero
  auto good = StandardEdid(1024, 768, 60);
  std::memcpy(zero.aucData, good.data(), 128);
  EXPECT_TRUE(bDALEdidChecksumOk(&zero));
  EXPECT_EQ(ulDALEdidBlockLength(good.data()), 128u);
  UCHAR v2[8] = {0x20};
  EXPECT_EQ(ulDALEdidBlockLength(v2), 256u);
  v2[0] = 0x21;
  EXPECT_EQ(ulDALEdidBlockLength(v2), 0u);

  // The monitor that labels its 1.2 block 2.1, read over the bus.
  sim::hw::EdidBuilder b;
  b.version(2, 1).detailed(sim::hw::TimingFor(1024, 768, 60));
  auto mislabelled = WithIds(b.build(), 0xF022, 0x0486);
  AttachDdc(K().displays[0], MakeDdcLine(mislabelled));
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& d = inst->aDisplays[kDdcCrt];
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_EQ(d.Edid.ulVersion, 0x102u);
  EXPECT_EQ(d.Edid.aucData[127], mislabelled[127]);  // swapping the two bytes keeps the sum
  EXPECT_TRUE(bDALEdidChecksumOk(&d.Edid));
  // Forcing any version 2 or later to 1.1 keeps the block's sum.
  vDALSetRule(inst, DALRULE_FORCEMISLABELEDEDIDTO11, true);
  sim::hw::EdidBuilder three;
  three.version(3, 0);
  auto v3 = three.build();
  bDALFixEdidVersion(v3.data(), inst, 128);
  EXPECT_EQ(v3[18], 1);
  EXPECT_EQ(v3[19], 1);
  EXPECT_TRUE(sim::hw::EdidChecksumsOk(v3));
  // Fewer than 128 bytes, or no header: nothing is touched.
  auto untouched = three.build();
  bDALFixEdidVersion(untouched.data(), inst, 127);
  EXPECT_EQ(untouched[18], 3);
}

TEST_F(DalDdc, WithoutValidationTheFirstAnsweringAddressDecides) {
  auto line = MakeDdcLine(StandardEdid(1280, 1024, 60, true), 0xA0);
  auto garbage = StandardEdid(1280, 1024, 60, true);
  garbage[127] ^= 0xFF;
  line->AddMonitor(garbage, 0xA2);
  const ULONG dfp = AddDfp(line);
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_EDID_VALID);  // 0xA2 refused, 0xA0 taken
  vDALSetRule(inst, DALRULE_DONTVALIDATEEDIDWHENFINDINGADDR, true);
  line->addresses.seen.clear();
  DAL_EDID edid{};
  EXPECT_FALSE(bDALReadDisplayEdid(inst, dfp, &edid));
  for (UCHAR a : line->addresses.seen) EXPECT_EQ(a & 0xFE, 0xA2) << int(a);
}

TEST_F(DalDdc, TheEnginePathReadsTheSameBytes) {
  const auto edid = EdidWithExtension();
  auto line = MakeDdcLine(edid);
  AttachDdc(K().displays[0], line);
  DAL_INSTANCE* bit = Init();
  const DAL_EDID byBits = bit->aDisplays[kDdcCrt].Edid;

  Reset();
  UseCrtLcdTv();
  K().controller.i2c_engine = true;
  K().engine.lines = {{3, 1, line}};
  AttachDdc(K().displays[0], line);
  K().displays[0].i2c_line = 3;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  const DAL_DISPLAY& d = l.inst()->aDisplays[kDdcCrt];
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_EQ(d.Edid.ulLength, byBits.ulLength);
  EXPECT_EQ(d.Edid.ulVersion, byBits.ulVersion);
  EXPECT_EQ(d.Edid.ulFlags, byBits.ulFlags);
  EXPECT_EQ(std::memcmp(d.Edid.aucData, byBits.aucData, 256), 0);
  EXPECT_EQ(K().sync_calls, 0u);  // the engine path needs no synchronized attempt
  // One read: a CRT reads at 25 kHz in packets of up to 256 bytes: first block, the whole block again,
  // extension.
  K().engine.packets.clear();
  K().engine.speeds.clear();
  DAL_EDID again{};
  ASSERT_TRUE(bDALReadDisplayEdid(l.inst(), kDdcCrt, &again));
  ASSERT_FALSE(K().engine.speeds.empty());
  EXPECT_EQ(K().engine.speeds[0][2], 25u);
  std::vector<ULONG> reads;
  for (const auto& p : K().engine.packets)
    if (p.phase == 2) reads.push_back(p.count);
  EXPECT_EQ(reads, (std::vector<ULONG>{128, 128, 128}));
}

// The engine path mends a mislabelled version as the bit-banged path does, whatever the length of its
// first read: the known monitor's 2.1 block reads as 1.2, and under the rule any version 2 or later of a
// 128-byte block reads as 1.1 with its sum kept. The display is identified by the mended block.
TEST_F(DalDdc, TheEnginePathMendsTheVersionAsTheBitBangedPathDoes) {
  struct Case {
    const char* what;
    ULONG type;
    bool first_block;  // DALRULE_READFIRSTEEDIDBLOCK: the first read takes 128 bytes, else 80
    bool force11;      // DALRULE_FORCEMISLABELEDEDIDTO11
    UCHAR major, minor;
    bool known_monitor;
    ULONG version;
  };
  const Case cases[] = {
      {"known CRT, first block", DAL_DISPLAY_CRT, true, false, 2, 1, true, 0x102},
      {"known CRT, 80 bytes first", DAL_DISPLAY_CRT, false, false, 2, 1, true, 0x102},
      {"panel forced to 1.1, 80 bytes first", DAL_DISPLAY_DFP, false, true, 3, 0, false, 0x101},
      {"panel forced to 1.1, first block", DAL_DISPLAY_DFP, true, true, 2, 0, false, 0x101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool crt = c.type == DAL_DISPLAY_CRT;
    sim::hw::EdidBuilder b;
    b.digital(!crt).version(c.major, c.minor).detailed(sim::hw::TimingFor(1024, 768, 60));
    auto edid = b.build();
    if (c.known_monitor) edid = WithIds(edid, 0xF022, 0x0486);
    // Each path, the bus's and the engine's, reads the same monitor the same way.
    DAL_EDID read[2] = {};
    for (bool engine : {false, true}) {
      Reset();
      UseCrtLcdTv();
      SetDword("DALRULE_READFIRSTEEDIDBLOCK", c.first_block ? 1 : 0);
      SetDword("DALRULE_FORCEMISLABELEDEDIDTO11", c.force11 ? 1 : 0);
      auto line = MakeDdcLine(edid);
      ULONG display = kDdcCrt;
      if (crt) {
        AttachDdc(K().displays[0], line);
      } else {
        display = AddDfp(line);
      }
      FakeDisplay& object = crt ? K().displays[0] : K().displays.back();
      if (engine) {
        K().controller.i2c_engine = true;
        K().engine.lines = {{3, 1, line}};
        object.i2c_line = 3;
      }
      Layer l;
      ASSERT_TRUE(l.Initialize());
      const DAL_DISPLAY& d = l.inst()->aDisplays[display];
      EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_EDID_VALID) << (engine ? "engine" : "bus");
      EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_CONNECTED) << (engine ? "engine" : "bus");
      EXPECT_EQ(d.Edid.ulVersion, c.version) << (engine ? "engine" : "bus");
      EXPECT_TRUE(bDALEdidChecksumOk(&d.Edid)) << (engine ? "engine" : "bus");
      read[engine] = d.Edid;
    }
    EXPECT_EQ(std::memcmp(read[0].aucData, read[1].aucData, 128), 0);
  }
}

// A display object with no line hooks that names the engine's line (record word 17), as the
// command-table objects do: the layer reads its identification over that line, and a monitor that answers
// is connected though the object's own detection says no.
TEST_F(DalDdc, AnObjectThatNamesOnlyItsI2cLineIsFoundByItsIdentification) {
  K().controller.i2c_engine = true;
  auto line = MakeDdcLine(StandardEdid(1280, 1024, 60, true), 0xA0);
  K().engine.lines = {{2, 1, line}};
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  K().displays.back().i2c_line = 2;
  const ULONG dfp = 4;
  K().connected = 0xFF & ~(1u << dfp);
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_CONNECTED);
  // Nothing on the line: the object's answer stands.
  K().engine.lines = {{2, 1, MakeDdcLine({}, 0xA0)}};
  EXPECT_FALSE(bDALDetectDisplayByDdc(inst, dfp));
}

TEST_F(DalDdc, APanelOnTheEngineReadsTheRestFasterWithoutTheFirstBlockRule) {
  SetDword("DALRULE_READFIRSTEEDIDBLOCK", 0);
  K().controller.i2c_engine = true;
  auto line = MakeDdcLine(StandardEdid(1280, 1024, 60, true), 0xA0);
  K().engine.lines = {{4, 1, line}};
  const ULONG dfp = AddDfp(line);
  K().displays.back().i2c_line = 4;
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  K().engine.packets.clear();
  K().engine.speeds.clear();
  DAL_EDID edid{};
  ASSERT_TRUE(bDALReadDisplayEdid(inst, dfp, &edid));
  // 0xA2 answers nothing (no read); at 0xA0: 80 bytes in packets of 10 at 50 kHz, then the other 48 from
  // offset 80 at 75 kHz.
  ULONG read = 0;
  std::vector<UCHAR> offsets;
  for (const auto& p : K().engine.packets) {
    if (p.phase == 2) read += p.count;
    if (p.phase == 1 && p.address == 0xA0) offsets.push_back(p.data.at(0));
  }
  EXPECT_EQ(read, 128u);
  EXPECT_EQ(offsets.front(), 0);
  EXPECT_EQ(offsets.back(), 80);
  std::vector<ULONG> speeds;
  for (const auto& s : K().engine.speeds) speeds.push_back(s[2]);
  EXPECT_NE(std::find(speeds.begin(), speeds.end(), 50u), speeds.end());
  EXPECT_EQ(speeds.back(), 75u);
}

// Device data kind 2 (take the monitor's own data) reads the EDID again: a successful read replaces the
// display's cached block, a failed one answers 7 and leaves the cached block whole.
TEST_F(DalDdc, DeviceDataFromTheMonitorReadsTheEdidAgainAndKeepsTheCacheOnFailure) {
  K().displays[0].caps_b |= GDO_B_DEVICE_DATA;
  const auto first = StandardEdid(1280, 1024, 60);
  AttachDdc(K().displays[0], MakeDdcLine(first));
  K().connected = 0x1;
  DAL_INSTANCE* inst = Init();
  DAL_DISPLAY& crt = inst->aDisplays[kDdcCrt];
  ASSERT_TRUE(crt.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  // The wires of the object the layer registered.
  FakeDisplay* object = nullptr;
  for (auto& live : K().live_displays)
    if (live.name == "KITCRT") object = &live;
  ASSERT_NE(object, nullptr);
  RequestExchange x;
  auto cached = [&] {
    EXPECT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{40, 0x13000E, kDdcCrt, 0}, 280, {0, 1}, 0), 0u);
    return std::vector<UCHAR>(x.reply.begin() + 8, x.reply.begin() + 8 + x.ReplyWord(4));
  };
  ASSERT_EQ(cached(), first);
  // Another monitor on the wires: its block replaces the cached one.
  const auto second = WithIds(StandardEdid(1600, 1200, 60), 0x1111, 0x2222);
  object->ddc = MakeDdcLine(second);
  EXPECT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{48, 0x130013, kDdcCrt, 0}, 0, {32, 2, 0}, 0), 0u);
  EXPECT_EQ(cached(), second);
  // Wires that answer nothing: 7, the flags and value change as for a read, and the cache stays whole.
  object->ddc = MakeDdcLine({});
  crt.ulFlags &= ~DAL_DISPLAY_F_DEVICE_DATA_CHANGED;
  EXPECT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{48, 0x130013, kDdcCrt, 0}, 0, {32, 2, 0}, 0), 7u);
  EXPECT_TRUE(crt.ulFlags & DAL_DISPLAY_F_DEVICE_DATA_CHANGED);
  EXPECT_EQ(crt.aulDeviceData[DAL_DEVICE_DATA_VALUE], 0u);
  EXPECT_EQ(cached(), second);
}

TEST_F(DalDdc, AComponentVideoBoxHandsItsByteToTheObject) {
  auto line = AddBoxDisplay(0x70, 0x76, 0x74, 0x5A);
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& d = inst->aDisplays[4];
  EXPECT_EQ(d.ulDeviceAddress, 0x74u);
  EXPECT_EQ(d.ulDeviceDataWord, 1u);
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_DEVICE_DATA_CHANGED);
  // Item 3 got the address, 7 and 2 the byte (the box is new).
  std::vector<ULONG> items;
  for (const Call& c : CallsTo("DeviceData", "KITCV")) items.push_back(static_cast<ULONG>(c.args[1]));
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(std::vector<ULONG>(items.begin(), items.begin() + 3), (std::vector<ULONG>{3, 7, 2}));
  // The scan went down from the highest address of the range.
  EXPECT_EQ(line->addresses.seen.front(), 0x76);
}

TEST_F(DalDdc, DetectionByDdcAndItsRules) {
  auto line = MakeDdcLine(StandardEdid(1024, 768, 60));
  AttachDdc(K().displays[0], line);
  K().connected = 0;  // the object itself would say "not connected"
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(bDALDetectDisplayByDdc(inst, kDdcCrt));  // an EDID answers
  EXPECT_TRUE(inst->ulConnected & 0x1);
  // With "detect again" the object confirms.
  inst->aDisplays[kDdcCrt].pInterface->ulDisplayFlags |= GDO_DISPLAY_FLAG_REDETECT;
  EXPECT_FALSE(bDALDetectDisplayByDdc(inst, kDdcCrt));
  inst->aDisplays[kDdcCrt].pInterface->ulDisplayFlags &= ~GDO_DISPLAY_FLAG_REDETECT;
  // A different monitor on the line marks the identification for a new read.
  line->monitor = std::make_unique<sim::hw::Monitor>(sim::hw::MonitorDesc{}, StandardEdid(1280, 1024, 75));
  sim::hw::Monitor* m = line->monitor.get();
  line->eeprom = std::make_unique<sim::hw::EdidEeprom>([m] { return m; });
  line->bus = sim::hw::I2cBus{};
  line->bus.attach(line->eeprom.get());
  EXPECT_TRUE(bDALDetectDisplayByDdc(inst, kDdcCrt));
  EXPECT_TRUE(inst->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_REIDENTIFY);
  // No EDID: the object answers, unless a CRT sees a digital monitor under the mismatch rule.
  line->monitor = std::make_unique<sim::hw::Monitor>(sim::hw::MonitorDesc{}, StandardEdid(1280, 1024, 60, true));
  m = line->monitor.get();
  line->eeprom = std::make_unique<sim::hw::EdidEeprom>([m] { return m; });
  line->bus = sim::hw::I2cBus{};
  line->bus.attach(line->eeprom.get());
  K().connected = 0x1;
  EXPECT_TRUE(bDALDetectDisplayByDdc(inst, kDdcCrt));
  vDALSetRule(inst, DALRULE_RESTRICTCRTANALOGDETECTIONONEDIDMISMATCH, true);
  EXPECT_FALSE(bDALDetectDisplayByDdc(inst, kDdcCrt));
  // A display without DDC wires asks its object.
  EXPECT_EQ(bDALDetectDisplayByDdc(inst, kDdcLcd), FALSE);  // the LCD is display 2, not in the mask
}

TEST_F(DalDdc, DisplaysSharingALineAndConnectorOptions) {
  // A CRT and a DFP on one connector (same DDC line number, same I2C line id 0): a CV output that
  // shares the CRT's line reads through it.
  auto line = MakeDdcLine(StandardEdid(1024, 768, 60));
  AttachDdc(K().displays[0], line);
  K().displays[0].caps_b |= GDO_B_CONNECTOR_INFO;
  K().displays[0].connector.ulConnectorKind = 3;
  K().displays[0].exclusion = DAL_DISPLAY_CV;
  FakeDisplay cv = MakeDisplay("KITCV", DAL_DISPLAY_CV);
  cv.exclusion = DAL_DISPLAY_CRT;
  K().displays.push_back(cv);
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(bDALReadEdidFromSharedDdc(inst, 4));
  // The CV output's own identification is skipped: its line serves the CRT.
  EXPECT_FALSE(inst->aDisplays[4].ulFlags & DAL_DISPLAY_F_HAS_EDID);

  // An object with two DDC connector options tries them until one reads.
  Reset();
  UseCrtLcdTv();
  AttachDdc(K().displays[0], MakeDdcLine(StandardEdid(1024, 768, 60)));
  K().displays[0].caps_b |= GDO_B_DISPLAY_CONNECTOR;
  K().displays[0].connector_options = 2;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  auto options = CallsTo("SetDisplayConnector");
  ASSERT_FALSE(options.empty());
  EXPECT_EQ(options[0].args[1], 0u);
  EXPECT_TRUE(l.inst()->aDisplays[kDdcCrt].ulFlags & DAL_DISPLAY_F_EDID_READ);
}

TEST_F(DalDdc, PreAndPostQueriesFrameTheRead) {
  AttachDdc(K().displays[0], MakeDdcLine(StandardEdid(1024, 768, 60)));
  K().displays[0].caps_b |= GDO_B_PRE_DDC | GDO_B_POST_DDC;
  DAL_INSTANCE* inst = Init();
  auto post = CallsTo("PostDDCQuery");
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(post.back().args[1], 1u);
  // A refusing pre-query fails the read without touching the bus.
  for (auto& d : K().live_displays)
    if (d.name == "KITCRT") d.pre_ddc = FALSE;
  K().sync_calls = 0;
  DAL_EDID edid{};
  EXPECT_FALSE(bDALReadDisplayEdid(inst, kDdcCrt, &edid));
  EXPECT_EQ(K().sync_calls, 0u);
}

}  // namespace
