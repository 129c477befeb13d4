// The CRT object on a booted board: load sense against a plugged and an unplugged monitor (every register
// it touches restored), the DAC switched as the monitor sees it, blanking, power states, and position and
// size sent through the layer's timing callback into the controller object.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gco_kit.h"
#include "gdo/gdo.h"
#include "hw/bios.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

constexpr ULONG kBase = 0x100000, kPitch = 4096;

// The layer's timing-adjust callback: hands the request to the controller object.
struct CrtLayer {
  GCO_INTERFACE* gco = nullptr;
  PVOID state = nullptr;
  std::vector<GXO_TIMING_ADJUST> requests;
};
ULONG TimingCallback(PVOID context, ULONG controller, const GXO_TIMING_ADJUST* adjust) {
  CrtLayer* l = static_cast<CrtLayer*>(context);
  const GXO_TIMING_ADJUST a = *adjust;
  l->requests.push_back(a);
  return l->gco->SetAdjustmentTimings(l->state, controller, &a);
}

class Crt : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    board->Serve();
    info = board->Info();
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    layer.gco = &p.gco;
    layer.state = p.state();
    sim::hw::MonitorDesc d;  // 1024x768 at 60 Hz preferred
    board->chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
    block.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    gdo.ulSize = GDO_INTERFACE_SIZE;
    ASSERT_TRUE(bCRTEnable(Handle(), block.data(), &info, &gdo));
    ASSERT_EQ(gdo.ulDisplayType, GDO_DISPLAY_CRT);
  }
  void TearDown() override {
    board->chip().set_monitor_connected(Output::Crt, true);
    ObjectTest::TearDown();
  }
  PVOID obj() { return block.data(); }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  void SetMode(ULONG w, ULONG h, ULONG refresh) {
    DAL_MODE m{0, w, h, 32, refresh};
    ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kBase, kPitch, GDO_DISPLAY_CRT, nullptr), 1u);
    gdo.SetModeExtended(obj(), &m, 0, TimingCallback, &layer, 0);
  }
  sim::hw::Image Screen() { return sim::hw::RenderOutput(board->chip(), Output::Crt); }
  std::vector<ULONG> Snapshot() {
    std::vector<ULONG> v;
    for (ULONG i : {20u, 21u, 22u, 31u, 160u, 833u, 857u}) v.push_back(R(i));
    return v;
  }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  CrtLayer layer;
  std::vector<std::uint64_t> block;
  GDO_INTERFACE gdo{};
};

// The connector kind and DDC line come from the first record of the ROM's connector entries: the CRT's
// entry (bit 0 clear) names line 1 and kind 2, not the default line 2.
TEST_F(Crt, ConnectorAndLineComeFromTheRomsFirstRecord) {
  const CRT_STATE* s = static_cast<const CRT_STATE*>(obj());
  EXPECT_EQ(s->ulConnectorKind, 2u);
  EXPECT_EQ(s->ulDdcLine, 1u);
}

// The monitor information slot asks the miniport's request with the record the layer handed over.
TEST_F(Crt, MonitorInformationIsAskedWithTheLayersRecord) {
  ASSERT_TRUE(gdo.ulCapsB & GDO_B_MONITOR_INFO);
  alignas(4) UCHAR record[776] = {};  // the layer's monitor record, which the object does not read
  MP().objectRequests.clear();
  EXPECT_EQ(gdo.GetMonitorInfo(obj(), reinterpret_cast<DAL_INF_MONITOR*>(record)), 0u);
  ASSERT_EQ(MP().objectRequests.size(), 1u);
  EXPECT_EQ(MP().objectRequests[0], reinterpret_cast<ULONG_PTR>(record));
}

TEST_F(Crt, LoadSenseFindsThePluggedMonitorAndRestoresEveryRegister) {
  SetMode(1024, 768, 60);
  for (bool plugged : {true, false, true}) {
    board->chip().set_monitor_connected(Output::Crt, plugged);
    const std::vector<ULONG> before = Snapshot();
    EXPECT_EQ(gdo.DetectDisplay(obj()), plugged ? TRUE : FALSE);
    EXPECT_EQ(Snapshot(), before) << plugged;
  }
  // The rule that forces detection, and the test environment, answer without touching the chip.
  for (const char* rule : {"CRTRULE_FORCECRTDAC1DETECTED", "DALTestEnvr"}) {
    ResetMiniport();
    SetDword(rule, std::string(rule) == "DALTestEnvr" ? 2 : 1);
    std::vector<std::uint64_t> b(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    GDO_INTERFACE g{};
    g.ulSize = GDO_INTERFACE_SIZE;
    ASSERT_TRUE(bCRTEnable(Handle(), b.data(), &info, &g));
    board->chip().set_monitor_connected(Output::Crt, false);
    board->chip().clear_access_log();
    EXPECT_TRUE(g.DetectDisplay(b.data())) << rule;
    EXPECT_TRUE(board->chip().access_log().empty()) << rule;
  }
}

TEST_F(Crt, TheMonitorShowsAPictureOnlyWhileTheOutputIsOnAndUnblanked) {
  SetMode(1024, 768, 60);
  gdo.EnableOutput(obj(), 0);
  sim::hw::Image img = Screen();
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(img.width, 1024u);
  EXPECT_EQ(img.height, 768u);
  ULONG first = 0, second = 0;
  EXPECT_EQ(gdo.GetOutputStatus(obj(), &first, &second), 1u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);

  gdo.DisableOutput(obj(), 0);
  EXPECT_EQ(Screen().judgement, Judgement::NoSignal);
  EXPECT_EQ(R(22) & 0x8000, 0x8000u);
  EXPECT_EQ(gdo.GetOutputStatus(obj(), &first, &second), 1u);
  EXPECT_EQ(first, 0u);

  gdo.EnableOutput(obj(), 0);
  ASSERT_EQ(Screen().judgement, Judgement::Picture);
  gdo.Blank(obj(), 0, 1);
  img = Screen();
  EXPECT_TRUE(img.signal);
  EXPECT_EQ(img.at(512, 384), 0u);
  gdo.Blank(obj(), 0, 0);
  EXPECT_FALSE(R(160) & 0x20);

  // Power states: on, then standby, suspend and off all take the signal away.
  for (ULONG state : {2u, 3u, 4u}) {
    gdo.SetDpmsState(obj(), 1);
    EXPECT_EQ(Screen().judgement, Judgement::Picture) << state;
    gdo.SetDpmsState(obj(), state);
    EXPECT_EQ(Screen().judgement, Judgement::NoSignal) << state;
  }
  gdo.SetDpmsState(obj(), 1);
}

TEST_F(Crt, AModeTheMonitorCannotTakeIsOutOfRangeWhateverTheObjectDoes) {
  SetMode(1280, 1024, 85);
  gdo.EnableOutput(obj(), 0);
  EXPECT_EQ(Screen().judgement, Judgement::OutOfRange);
  SetMode(1024, 768, 60);
  EXPECT_EQ(Screen().judgement, Judgement::Picture);
}

TEST_F(Crt, PositionAndSizeGoThroughTheLayerAndStayInTheirRanges) {
  SetMode(1024, 768, 60);
  gdo.EnableOutput(obj(), 0);
  GXO_ADJUST_RANGE pos[2], size[2];
  gdo.GetPositionRange(obj(), pos, 0);
  gdo.GetSizeRange(obj(), size, 0);
  EXPECT_EQ(pos[0].lMinimum, -7);
  EXPECT_EQ(pos[1].lMaximum, 25);
  EXPECT_EQ(size[0].lMaximum, 10);
  EXPECT_EQ(size[1].lMinimum, -5);

  const ULONG hsync = R(129) & 0x1FFF, vsync = R(131) & 0xFFF;
  gdo.SetPosition(obj(), 0, 3);
  ASSERT_EQ(layer.requests.size(), 1u);
  EXPECT_EQ(ULONG{layer.requests[0].ulFlags}, 0x8u);  // the first value is 0 (a packed field: copied)
  EXPECT_NE(R(129) & 0x1FFF, hsync);
  EXPECT_EQ(Screen().judgement, Judgement::Picture);
  // The same values again: no request.
  gdo.SetPosition(obj(), 0, 3);
  EXPECT_EQ(layer.requests.size(), 1u);
  // Out of range values are clamped to the offered bounds.
  gdo.SetPosition(obj(), 100, -100);
  ASSERT_EQ(layer.requests.size(), 2u);
  const LONG step = (LONG(layer.requests[0].usHSyncStart) - LONG(hsync)) / 24;
  ASSERT_GT(step, 0);
  EXPECT_EQ(LONG(layer.requests[1].usVSyncStart), LONG(vsync) + 7 * step);
  EXPECT_EQ(LONG(layer.requests[1].usHSyncStart), LONG(hsync) - 25 * step * 8);

  SetMode(1024, 768, 60);
  layer.requests.clear();
  const ULONG vtotal = R(130) & 0xFFF;
  gdo.SetSize(obj(), 4, 0);
  ASSERT_EQ(layer.requests.size(), 1u);
  EXPECT_LT(layer.requests[0].usVTotal, vtotal);
  EXPECT_EQ(ULONG{layer.requests[0].ulFlags}, 0x1u);
  gdo.SetSize(obj(), 4, 0);
  EXPECT_EQ(layer.requests.size(), 1u);
  // A correction divisor (-8 x vertical / horizontal total) that comes out 0: no request at all.
  const ULONG vtotalRegister = R(130);
  board->chip().write_register(130, (vtotalRegister & ~0xFFFu) | 10);
  gdo.SetSize(obj(), 2, 0);
  EXPECT_EQ(layer.requests.size(), 1u);
  board->chip().write_register(130, vtotalRegister);
  // Sync polarity follows the mode and is set in the controller's sync register.
  GXO_ADJUST_RANGE h{};
  gdo.GetHSyncRange(obj(), &h, 0);
  gdo.SetHSync(obj(), 1 - h.lDefault);
  EXPECT_EQ((R(129) >> 23) & 1, ULONG(1 - h.lDefault));
}

// The second CRT on the TV DAC, built as the CRT object's sibling and driven by controller 1.
TEST_F(Crt, TheSecondCrtSensesItsLoadAndLightsOnlyWhileItsDacIsOn) {
  sim::hw::MonitorDesc d;
  d.output = Output::Crt2;
  board->chip().attach_monitor(Output::Crt2, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  std::vector<std::uint64_t> b2(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  GDO_INTERFACE crt2{};
  crt2.ulSize = GDO_INTERFACE_SIZE;
  ASSERT_TRUE(gdo.ulCapsB & GDO_B_SIBLING);
  ASSERT_TRUE(gdo.EnableSibling(Handle(), b2.data(), obj(), &info, &crt2));
  ASSERT_EQ(crt2.ulDisplayType, GDO_DISPLAY_CRT2);
  EXPECT_STREQ(crt2.pszName, "Q9 CRT2");

  for (bool plugged : {true, false}) {
    board->chip().set_monitor_connected(Output::Crt2, plugged);
    std::vector<ULONG> before;
    for (ULONG i : {31u, 512u, 546u, 547u}) before.push_back(R(i));
    EXPECT_EQ(crt2.DetectDisplay(b2.data()), plugged ? TRUE : FALSE);
    std::vector<ULONG> after;
    for (ULONG i : {31u, 512u, 546u, 547u}) after.push_back(R(i));
    EXPECT_EQ(after, before) << plugged;
  }
  board->chip().set_monitor_connected(Output::Crt2, true);
  // The rule that switches the second CRT's detection off.
  SetDword("CRTRULE_2ndCRTNOANALOGDETECTION", 1);
  {
    std::vector<std::uint64_t> first(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0), second = first;
    GDO_INTERFACE a{}, b{};
    a.ulSize = b.ulSize = GDO_INTERFACE_SIZE;
    ASSERT_TRUE(bCRTEnable(Handle(), first.data(), &info, &a));
    ASSERT_TRUE(a.EnableSibling(Handle(), second.data(), first.data(), &info, &b));
    ASSERT_EQ(b.ulDisplayType, GDO_DISPLAY_CRT2);
    EXPECT_FALSE(b.DetectDisplay(second.data()));
  }

  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 1, kBase, kPitch, GDO_DISPLAY_CRT2, nullptr), 1u);
  crt2.SetModeExtended(b2.data(), &m, 1, TimingCallback, &layer, 0);
  auto screen = [&] { return sim::hw::RenderOutput(board->chip(), Output::Crt2); };
  crt2.DisableOutput(b2.data(), 1);
  EXPECT_EQ(screen().judgement, Judgement::NoSignal);
  crt2.EnableOutput(b2.data(), 1);
  sim::hw::Image img = screen();
  EXPECT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(img.width, 1024u);
  crt2.DisableOutput(b2.data(), 1);
  EXPECT_EQ(screen().judgement, Judgement::NoSignal);
}

// One object of the CRT library built for `family` over this board (a sibling when `second`).
struct Built {
  std::vector<std::uint64_t> first = std::vector<std::uint64_t>(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  std::vector<std::uint64_t> block = first;
  GDO_INTERFACE a{}, gdo{};
  PVOID obj() { return block.data(); }
  CRT_STATE* state() { return reinterpret_cast<CRT_STATE*>(block.data()); }
  bool Build(const MP_ADAPTER_INFO& info, bool second) {
    a.ulSize = gdo.ulSize = GDO_INTERFACE_SIZE;
    if (!second) {
      if (!bCRTEnable(Handle(), block.data(), &info, &gdo)) return false;
      return gdo.ulDisplayType == GDO_DISPLAY_CRT;
    }
    if (!bCRTEnable(Handle(), first.data(), &info, &a) || !a.EnableSibling) return false;
    return a.EnableSibling(Handle(), block.data(), first.data(), &info, &gdo) && gdo.ulDisplayType == GDO_DISPLAY_CRT2;
  }
};

// Every detection leaves the chip as it found it; the ones the simulated DACs answer find the monitor.
TEST_F(Crt, EachDetectionRestoresWhatItChangedAndTheTvDacOnesSenseTheLoad) {
  struct Case {
    const char* what;
    ULONG family;
    bool second;
    Output output;
    bool senses;       // the simulated chip answers this detection
    const char* rule;  // a forcing rule: detected without a chip access
  };
  const Case cases[] = {
      {"second CRT, TV-DAC load sense", 42, true, Output::Crt2, true, nullptr},
      {"second CRT, the longer TV-DAC detection", 46, true, Output::Crt2, true, nullptr},
      {"CRT through the second DAC's comparator", 25, false, Output::Crt, false, nullptr},
      {"second CRT on the second flat-panel path", 8, true, Output::Crt2, false, nullptr},
      {"second CRT forced", 46, true, Output::Crt2, true, "CRTRULE_FORCECRTDACTYPESDETECTED"},
      {"CRT forced on the comparator family", 25, false, Output::Crt, true, "CRTRULE_FORCECRTDACTYPESDETECTED"},
  };
  std::vector<ULONG> regs = {20,  21,  22,  24,  25,  26,  31,  102, 103, 104, 105, 106, 107, 108, 109,
                             160, 162, 192, 193, 194, 195, 254, 512, 546, 547, 833, 837, 857};
  for (ULONG r = 864; r <= 869; ++r) regs.push_back(r);
  sim::hw::MonitorDesc d;
  d.output = Output::Crt2;
  board->chip().attach_monitor(Output::Crt2, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  for (const Case& c : cases) {
    ResetMiniport();
    if (c.rule) SetDword(c.rule, 1);
    Built b;
    ASSERT_TRUE(b.Build(board->Info(c.family), c.second)) << c.what;
    for (bool plugged : {true, false}) {
      board->chip().set_monitor_connected(c.output, plugged);
      auto snapshot = [&] {
        std::vector<ULONG> v;
        for (ULONG r : regs) v.push_back(R(r));
        for (ULONG pll : {8u, 34u, 45u}) v.push_back(ulGCOReadPllRegister(b.obj(), pll));
        return v;
      };
      const std::vector<ULONG> before = snapshot();
      board->chip().clear_access_log();
      const BOOL found = b.gdo.DetectDisplay(b.obj());
      if (c.rule) {
        EXPECT_TRUE(found) << c.what;
        EXPECT_TRUE(board->chip().access_log().empty()) << c.what;
      } else if (c.senses) {
        EXPECT_EQ(found, plugged ? TRUE : FALSE) << c.what;
      }
      EXPECT_EQ(snapshot(), before) << c.what << (plugged ? " (plugged)" : " (unplugged)");
    }
    board->chip().set_monitor_connected(c.output, true);
  }
  // The second CRT's switch-off rule answers "nothing" on every path without touching the chip.
  for (ULONG family : {42u, 8u, 46u}) {
    ResetMiniport();
    SetDword("CRTRULE_2ndCRTNOANALOGDETECTION", 1);
    Built b;
    ASSERT_TRUE(b.Build(board->Info(family), true)) << family;
    board->chip().clear_access_log();
    EXPECT_FALSE(b.gdo.DetectDisplay(b.obj())) << family;
    EXPECT_TRUE(board->chip().access_log().empty()) << family;
  }
}

// A television shares the TV DAC with the second CRT: its load (on the composite line or the S-video
// lines alone) is the set's, so neither TV-DAC detection of the second CRT reports a monitor for it.
TEST_F(Crt, ATelevisionOnTheTvDacIsNoSecondCrt) {
  struct Case {
    const char* what;
    bool crt2, tv, svideo;
    BOOL expected;
  };
  const Case cases[] = {
      {"nothing on the TV DAC", false, false, false, FALSE},
      {"a composite TV alone", false, true, false, FALSE},
      {"an S-video TV alone", false, true, true, FALSE},
      {"a monitor alone", true, false, false, TRUE},
  };
  sim::hw::MonitorDesc crt2;
  crt2.output = Output::Crt2;
  board->chip().attach_monitor(Output::Crt2, std::make_shared<sim::hw::Monitor>(crt2, sim::hw::EdidForMonitor(crt2)));
  for (const Case& c : cases) {
    sim::hw::MonitorDesc tv;
    tv.output = Output::Tv;
    tv.svideo = c.svideo;
    board->chip().attach_monitor(Output::Tv, std::make_shared<sim::hw::Monitor>(tv, std::vector<std::uint8_t>{}));
    board->chip().set_monitor_connected(Output::Tv, c.tv);
    board->chip().set_monitor_connected(Output::Crt2, c.crt2);
    for (ULONG family : {42u, 46u}) {  // the short load sense and the longer detection
      ResetMiniport();
      Built b;
      ASSERT_TRUE(b.Build(board->Info(family), true)) << c.what;
      EXPECT_EQ(b.gdo.DetectDisplay(b.obj()), c.expected) << c.what << ", family " << family;
    }
  }
  board->chip().set_monitor_connected(Output::Tv, false);
  board->chip().set_monitor_connected(Output::Crt2, true);
}

// The second DAC behind the second flat-panel path takes no built-in timing faster than its maximum.
TEST_F(Crt, TheSecondCrtOnThePanelPathRefusesTimingsAboveItsMaximumClock) {
  struct Case {
    ULONG family;
    ULONG option;  // CRTOPTION_MaxDac2Freq, 0: absent
    ULONG refresh;
    BOOL ok;
  };
  const Case cases[] = {
      {8, 0, 60, TRUE},       // 234 MHz under the default 240 MHz
      {8, 0, 75, FALSE},      // 297 MHz
      {8, 23000, 60, FALSE},  // under a lower maximum
      {8, 30000, 75, TRUE},
      {42, 0, 75, TRUE},  // the TV-DAC path has no such limit
  };
  for (const Case& c : cases) {
    ResetMiniport();
    if (c.option) SetDword("CRTOPTION_MaxDac2Freq", c.option);
    Built b;
    ASSERT_TRUE(b.Build(board->Info(c.family), true)) << c.family;
    DAL_MODE m{0, 1920, 1440, 32, c.refresh};
    EXPECT_EQ(b.gdo.IsModeSupported(b.obj(), &m, 1), c.ok) << c.family << " " << c.option << " @" << c.refresh;
  }
}

// The ROM's connector entries say which analog outputs the board wires, and with which DDC line.
TEST_F(Crt, TheRomsConnectorEntriesDecideAvailabilityAndTheDdcLine) {
  // A copy of the ROM whose second-CRT entry names another connector kind.
  std::vector<UCHAR> rom = board->rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  const ULONG table = rom[header + 80] | rom[header + 81] << 8;
  ASSERT_NE(table, 0u);
  bool patched = false;
  for (ULONG at = table + 2; at + 1 < table + 2 + 2 * (rom[table + 1] & 0xF); at += 2)
    if ((rom[at] & 0x1) && (rom[at + 1] >> 4) == 2) rom[at + 1] = UCHAR((rom[at + 1] & 0x0F) | 0x10), patched = true;
  ASSERT_TRUE(patched);
  MP_ADAPTER_INFO without = info;
  without.pvRomImage = rom.data();
  without.pvRomData = rom.data() + header;
  struct Case {
    const char* what;
    const MP_ADAPTER_INFO* info;
    const char* option;
    bool crt2;
  };
  const Case cases[] = {
      {"both entries", &info, nullptr, true},
      {"no second-CRT entry", &without, nullptr, false},
      {"no entry, every device enabled", &without, "EnableAllDevices", true},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    if (c.option) SetDword(c.option, 1);
    Built b;
    EXPECT_EQ(b.Build(*c.info, true), c.crt2) << c.what;
  }
  // With the I2C layer rule the record names the engine line of the entry's DDC line: the CRT's line 1 is
  // register 26 (engine line 4), the second CRT's line 3 register 24 (engine line 3).
  for (bool i2c : {false, true}) {
    ResetMiniport();
    if (i2c) SetDword("Q9GxO_UseI2cLayer", 1);
    Built crt, crt2;
    ASSERT_TRUE(crt.Build(info, false));
    ASSERT_TRUE(crt2.Build(info, true));
    EXPECT_EQ(crt.gdo.ulDdcLine, i2c ? 4u : 0u);
    EXPECT_EQ(crt2.gdo.ulDdcLine, i2c ? 3u : 0u);
    EXPECT_EQ(crt.state()->ulDdcLine, 1u);
    EXPECT_EQ(crt2.state()->ulDdcLine, 3u);
    EXPECT_EQ(crt.gdo.SetDisplayConnector, nullptr);
  }
  // Without connector entries (family 5) the connector slot chooses the line.
  ResetMiniport();
  Built b;
  ASSERT_TRUE(b.Build(board->Info(5), false));
  ASSERT_TRUE(b.gdo.ulCapsB & GDO_B_DISPLAY_CONNECTOR);
  struct Choice {
    ULONG connector, result, line;
  };
  for (const Choice& c : {Choice{1, FALSE, 3}, Choice{0, TRUE, 2}, Choice{7, FALSE, 2}}) {
    EXPECT_EQ(b.gdo.SetDisplayConnector(b.obj(), c.connector), c.result) << c.connector;
    EXPECT_EQ(b.state()->ulDdcLine, c.line) << c.connector;
    EXPECT_EQ(b.state()->ulConnectorKind, c.connector) << c.connector;
  }
}

// The layer reads the monitor over the CRT's own DDC line through the object's four hooks: the wires are
// released first, a wire written low reads low, and the monitor on the line acknowledges its address.
TEST_F(Crt, TheDdcHooksDriveTheCrtsOwnLineAndTheMonitorAnswers) {
  constexpr ULONG kCrtDdcRegister = 26;  // line 1, as the ROM's connector entry names it
  constexpr ULONG kHooks = GDO_B_PRE_DDC | GDO_B_READ_LINE | GDO_B_WRITE_LINE | GDO_B_POST_DDC;
  ASSERT_EQ(gdo.ulCapsB & kHooks, kHooks);
  board->chip().write_register(kCrtDdcRegister, board->chip().read_register(kCrtDdcRegister) | 0x30000);
  ASSERT_TRUE(gdo.PreDDCQuery(obj()));
  EXPECT_EQ(R(kCrtDdcRegister) & 0x30000, 0u) << "both wires released";
  auto line = [&](ULONG l) { return gdo.ReadLine(obj(), l); };
  EXPECT_EQ(line(0), 1u);
  EXPECT_EQ(line(1), 1u);
  // A start condition and the monitor's write address 0xA0, bit by bit; the ninth clock reads its ack.
  gdo.WriteLine(obj(), 0, 1);
  EXPECT_EQ(line(1), 0u);
  gdo.WriteLine(obj(), 0, 0);
  EXPECT_EQ(line(0), 0u);
  for (int bit = 7; bit >= 0; --bit) {
    gdo.WriteLine(obj(), (0xA0 >> bit) & 1, 1);
    gdo.WriteLine(obj(), 1, 0);
    gdo.WriteLine(obj(), 0, 0);
  }
  gdo.WriteLine(obj(), 1, 1);
  gdo.WriteLine(obj(), 1, 0);
  EXPECT_EQ(line(1), 0u) << "the monitor acknowledges its address";
  gdo.WriteLine(obj(), 0, 0);
  gdo.WriteLine(obj(), 0, 1);
  gdo.WriteLine(obj(), 1, 0);
  gdo.WriteLine(obj(), 1, 1);  // stop
  gdo.PostDDCQuery(obj(), TRUE);
  // Without the hooks' registry values the slots stay empty.
  for (const char* hook : {"CRTHOOK_DDC_I2C_ReadLine", "CRTHOOK_DDC_I2C_WriteLine"}) {
    ResetMiniport();
    SetDword(hook, 0);
    Built b;
    ASSERT_TRUE(b.Build(info, false)) << hook;
    EXPECT_NE(b.gdo.ulCapsB & kHooks, kHooks) << hook;
  }
}

// A monitor that needs DDC1 talks only while it sees a sync: with the rule, a query on an idle controller
// forces that controller to the fixed 1024x768 raster and routes the CRT to it, and the end of the query
// puts every register back; a running output, an unplugged monitor or a TV DAC taken by the TV change
// nothing.
TEST_F(Crt, ADdc1QueryForcesAnIdleControllersSyncAndPutsEverythingBack) {
  struct Case {
    const char* what;
    bool second;       // the second CRT (controller 1), else the CRT (controller 0)
    bool running;      // the output is on already
    bool plugged;
    bool tvDacTaken;   // register 512 bit 31
    bool answers;      // the hook lets the query run
    ULONG firstTiming;  // 128 or 192 while the query runs (0: unchanged)
  };
  const Case cases[] = {
      {"CRT, idle first controller", false, false, true, false, true, 128},
      {"CRT, output running", false, true, true, false, true, 0},
      {"CRT, no monitor", false, false, false, false, false, 0},
      {"second CRT, idle second controller", true, false, true, false, true, 192},
      {"second CRT, TV DAC taken", true, false, true, true, false, 0},
  };
  constexpr ULONG kRaster[4] = {0x007F00A7, 0x00910418, 0x02FF0325, 0x00860302};
  sim::hw::MonitorDesc d;
  d.output = Output::Crt2;
  board->chip().attach_monitor(Output::Crt2, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  // Register 2 is left out: the PLL reads of the snapshot move its index.
  const std::vector<ULONG> regs = {20, 21, 31, 128, 129, 130, 131, 192, 193, 194, 195, 254, 512, 837, 857};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    SetDword("DALRULE_DDC1SUPPORT", 1);
    Built b;
    ASSERT_TRUE(b.Build(info, c.second));
    b.state()->ulController = c.second ? 1 : 0;
    const Output out = c.second ? Output::Crt2 : Output::Crt;
    board->chip().set_monitor_connected(out, c.plugged);
    // The controller idle (its enable bit clear) and the output off, or on as the case says.
    const ULONG onReg = c.second ? 254 : 21, onBit = c.second ? 0x80 : 0x8000;
    board->chip().write_register(c.second ? 254 : 20, board->chip().read_register(c.second ? 254 : 20) & ~0x2000000u);
    const ULONG on = board->chip().read_register(onReg);
    board->chip().write_register(onReg, c.running ? (on | onBit) : (on & ~onBit));
    const ULONG r512 = board->chip().read_register(512);
    board->chip().write_register(512, c.tvDacTaken ? (r512 | 0x80000000u) : (r512 & ~0x80000000u));
    auto snapshot = [&] {
      std::vector<ULONG> v;
      for (ULONG r : regs) v.push_back(R(r));
      for (ULONG pll : {7u, 8u, 44u, 45u}) v.push_back(ulGCOReadPllRegister(b.obj(), pll));
      return v;
    };
    const std::vector<ULONG> before = snapshot();
    EXPECT_EQ(b.gdo.PreDDCQuery(b.obj()), c.answers ? TRUE : FALSE);
    if (c.firstTiming) {
      for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(R(c.firstTiming + i), kRaster[i]) << i;
      EXPECT_TRUE(R(onReg) & onBit) << "the output is routed on for the query";
    } else {
      EXPECT_EQ(snapshot(), before) << "nothing forced";
    }
    b.gdo.PostDDCQuery(b.obj(), TRUE);
    EXPECT_EQ(snapshot(), before);
    board->chip().set_monitor_connected(out, true);
    board->chip().write_register(512, r512);
  }
}

// Where the chip's CRT capability asks for it (family 5), the miniport's display-active flag follows the
// CRT's output.
class CrtFamilies : public ObjectTest {};

TEST_F(CrtFamilies, TheDisplayActiveFlagFollowsTheOutputWhereTheChipKeepsIt) {
  struct Case {
    const char* preset;
    bool kept;
  };
  for (const Case& c : {Case{"zel-d2", false}, Case{"zel-s1", true}}) {
    Board& b = UseBoard(c.preset);
    b.Serve();
    const MP_ADAPTER_INFO i = b.Info();
    Built crt;
    ASSERT_TRUE(crt.Build(i, false)) << c.preset;
    b.chip().write_register(4, b.chip().read_register(4) & ~0x10000u);
    crt.gdo.EnableOutput(crt.obj(), 0);
    EXPECT_EQ((b.chip().read_register(4) & 0x10000) != 0, c.kept) << c.preset;
    crt.gdo.DisableOutput(crt.obj(), 0);
    EXPECT_EQ(b.chip().read_register(4) & 0x10000, 0u) << c.preset;
  }
}

// Where the ASIC feature set hands display power to the BIOS, the CRT's power states reach the system
// BIOS's display power call with the CRT's bit in the ROM's own order (0x2 on a legacy ROM, 0x1 on a
// command-table ROM): the BIOS then keeps the CRT's VESA state (0 on; 4 off, which every power state
// that switches the output off asks for).
TEST_F(CrtFamilies, TheBiosPowerCallNamesTheCrtInTheRomsOrder) {
  // Chips that make system-BIOS calls (feature word 1 bit 0x40): the legacy board as family 43.
  const struct {
    const char* preset;
    sim::hw::RomKind rom;
    ULONG crtBit, family;
  } cases[] = {{"zel-d2", sim::hw::RomKind::Legacy, 0x2, 43}, {"zel-v2", sim::hw::RomKind::CommandTable, 0x1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    sim::hw::RomRecipe recipe;
    recipe.kind = c.rom;
    Board& b = UseBoard(c.preset, &recipe);
    b.Serve();
    ResetMiniport();
    SetDword("Q9_ENABLEVBIOSANDSBIOSCONTROL", 1);
    SetDword("CRTHOOK_DPMS", 1);
    Built crt;
    ASSERT_TRUE(crt.Build(b.Info(c.family), false));
    sim::hw::VideoBios* bios = b.adapter->machine.pc().bios();
    ASSERT_NE(bios, nullptr);
    const struct { ULONG state, vesa, call; } steps[] = {{2, 4, 0x80}, {1, 0, 0x81}, {3, 4, 0x80}, {1, 0, 0x81}};
    for (const auto& st : steps) {
      MP().biosCalls.clear();
      crt.gdo.SetDpmsState(crt.obj(), st.state);
      ASSERT_EQ(MP().biosCalls.size(), 1u) << st.state;
      EXPECT_EQ(MP().biosCalls[0].Eax & 0xFFFF, 0xA08Eu);
      EXPECT_EQ(MP().biosCalls[0].Ecx & 0xFFFF, c.crtBit << 8 | st.call) << st.state;
      EXPECT_EQ(bios->crt_power(), st.vesa) << st.state;
    }
    crt.gdo.EnableOutput(crt.obj(), 0);
    EXPECT_EQ(bios->crt_power(), 0u);
  }
}

// With the video BIOS asked to take part (feature-set bit 0x1), the CRT's output switched off and on, and
// its power states, reach the CRT through the BIOS's display power call: the BIOS holds back and gives back
// the CRT's syncs (register 21 bits 0x100 and 0x200). The call names the CRT as the BIOS of the ROM's kind
// counts its displays (on a legacy ROM bit 0x2, where bit 0x1 is the panel).
TEST_F(CrtFamilies, TheBiosDisplayPowerCallReachesTheCrt) {
  Board& b = UseBoard("zel-d2");
  ResetMiniport();
  b.Serve();
  SetDword("Q9_ENABLEVBIOSANDSBIOSCONTROL", 1);
  const MP_ADAPTER_INFO i = b.Info(43);  // a family that makes system-BIOS calls (feature word 1 bit 0x40)
  Built crt;
  ASSERT_TRUE(crt.Build(i, false));
  crt.gdo.EnableOutput(crt.obj(), 0);
  EXPECT_EQ(b.chip().read_register(21) & 0x300, 0u);
  MP().biosCalls.clear();
  crt.gdo.DisableOutput(crt.obj(), 0);
  ASSERT_EQ(MP().biosCalls.size(), 1u);
  EXPECT_EQ(MP().biosCalls[0].Eax & 0xFFFF, 0xA08Eu);
  EXPECT_EQ((MP().biosCalls[0].Ecx >> 8) & 0xFF, 0x2u) << "the CRT's bit of a legacy ROM's BIOS";
  EXPECT_EQ(b.chip().read_register(21) & 0x300, 0x300u) << "both syncs held back";
  crt.gdo.EnableOutput(crt.obj(), 0);
  EXPECT_EQ(b.chip().read_register(21) & 0x300, 0u) << "the syncs back";
  ASSERT_TRUE(crt.gdo.SetDpmsState);
  crt.gdo.SetDpmsState(crt.obj(), 4);
  EXPECT_EQ(b.chip().read_register(21) & 0x300, 0x300u) << "the power state off";
  crt.gdo.SetDpmsState(crt.obj(), 1);
  EXPECT_EQ(b.chip().read_register(21) & 0x300, 0u);
  ResetMiniport();
}

// The DAC band-gap bytes come from the registry when its first four bytes are all set, else from the
// ROM's DAC information, else from the capability row: the CRT's DAC macro (register 833 bits 0xF0F)
// shows which. The board's ROM says 3, 9 for the CRT where the row says 7, 6.
TEST_F(CrtFamilies, TheBandGapBytesComeFromTheRegistryTheRomOrTheRow) {
  sim::hw::RomRecipe recipe;
  recipe.dac = {2, 8, 3, 9, 4, 5, 1, 2};
  const struct {
    const char* name;
    std::vector<UCHAR> option;  // GXOOPTION_DacBgAdjValue, empty: absent
    bool romTable;
    ULONG bits;
  } cases[] = {
      {"the ROM's", {}, true, 0x309},
      {"a registry value with a zero among its first four bytes is ignored", {1, 2, 0, 4, 5, 6}, true, 0x309},
      {"the registry's", {1, 2, 3, 4, 5, 6}, true, 0x102},
      {"the row's without ROM information", {}, false, 0x706},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::hw::RomRecipe r = recipe;
    if (!c.romTable) r.dac.clear();
    Board& b = UseBoard("zel-v5", &r);
    b.Serve();
    ResetMiniport();
    if (!c.option.empty()) MP().registry["GXOOPTION_DacBgAdjValue"] = c.option;
    Built crt;
    ASSERT_TRUE(crt.Build(b.Info(), false));
    crt.gdo.EnableOutput(crt.obj(), 0);
    EXPECT_EQ(b.chip().read_register(833) & 0xF0F, c.bits);
  }
}

// The one family-8 chip whose second CRT sits on the second flat-panel path senses it on GPIO 102-105
// with 128 MB and has no sense line with less: detection then answers no display without touching the
// chip. Other chips of the family keep the path's own sense.
TEST_F(CrtFamilies, TheSecondCrtOnThePanelPathSensesByItsDeviceId) {
  Board& b = UseBoard("zel-d2");
  b.Serve();
  const struct {
    const char* name;
    ULONG device, memory;
    ULONG feature3;
  } cases[] = {
      {"128 MB", CRT2_PANEL_PATH_DEVICE_ID, 0x8000000, 0x8},
      {"64 MB", CRT2_PANEL_PATH_DEVICE_ID, 0x4000000, 0x10},
      {"another chip", 0x5A82, 0x8000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ADAPTER_INFO i = b.Info(8);
    i.ulDeviceId = c.device;
    i.ulFrameBufferLength = c.memory;
    Built crt2;
    ASSERT_TRUE(crt2.Build(i, true));
    EXPECT_EQ(crt2.state()->Header.aulFeature[2] & 0x18, c.feature3);
    b.chip().clear_access_log();
    const BOOL found = crt2.gdo.DetectDisplay(crt2.obj());
    bool touched102 = false;
    for (const sim::hw::RegisterAccess& a : b.chip().access_log()) touched102 |= a.write && a.index == 102;
    if (c.feature3 == 0x10) {
      EXPECT_FALSE(found);
      EXPECT_TRUE(b.chip().access_log().empty());
    } else {
      EXPECT_EQ(touched102, c.feature3 == 0x8) << "the sense line's enable";
    }
  }
}

// On the later families whose row has feature word 3 bit 0x100000, a second CRT that the ROM puts on the
// TV DAC (bit 5 of its connector entry) gets feature word 3 bit 0x80000: its load detection then saves
// and gives back the DAC registers the ROM names (its video-out record's DAC entry, register 108 on this
// board, with 109, 107 and 110) instead of register 547 alone.
TEST_F(CrtFamilies, ASecondCrtOnTheTvDacSavesTheDacRegistersTheRomNames) {
  sim::hw::RigDesc rig = cail_test::OneBoard("zel-v2");
  rig.boards[0].rom = sim::hw::RomKind::Legacy;
  sim::hw::MonitorDesc set;
  set.output = sim::hw::Output::ComponentVideo;
  rig.boards[0].monitors = {sim::hw::MonitorDesc{}, set};
  Board& b = UseRig("crt2-on-tv-dac", rig);
  std::vector<UCHAR> rom = b.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  const ULONG table = rom[header + 80] | rom[header + 81] << 8;
  ASSERT_NE(table, 0u);
  bool patched = false;
  for (ULONG at = table + 2; at + 1 < table + 2 + 2 * (rom[table + 1] & 0xF); at += 2)
    if ((rom[at] & 0x1) && ((rom[at + 1] >> 4) == 2 || (rom[at + 1] >> 4) == 3)) rom[at] |= 0x20, patched = true;
  ASSERT_TRUE(patched);
  for (const ULONG family : {59u, 56u}) {
    SCOPED_TRACE(family);
    MP_ADAPTER_INFO i = b.Info(family);
    i.pvRomImage = rom.data();
    i.pvRomData = rom.data() + header;
    Built crt2;
    ASSERT_TRUE(crt2.Build(i, true));
    const bool romSet = family == 59;  // family 56's row lacks feature word 3 bit 0x100000
    EXPECT_EQ((crt2.state()->Header.aulFeature[2] & 0x80000) != 0, romSet);
    for (ULONG r = 107; r <= 110; ++r) b.chip().write_register(r, 0x1000 + r);
    b.chip().clear_access_log();
    crt2.gdo.DetectDisplay(crt2.obj());
    std::vector<ULONG> restored;
    for (const sim::hw::RegisterAccess& a : b.chip().access_log())
      if (a.write && a.index >= 107 && a.index <= 110) restored.push_back(a.index);
    EXPECT_EQ(std::find(restored.begin(), restored.end(), 108u) != restored.end(), romSet);
    EXPECT_EQ(std::find(restored.begin(), restored.end(), 110u) != restored.end(), romSet);
    for (ULONG r : {107u, 108u, 110u}) EXPECT_EQ(b.chip().read_register(r), 0x1000 + r) << r;
  }
}

// Where the chip's feature set asks for the VESA form of the BIOS's display power call, standby, suspend and
// off each switch the CRT off there too (BH 4): the object powers its DAC down for all three, and the
// call's form carries only on and off, so suspend (3) passed as it is would read as on.
TEST_F(CrtFamilies, EveryPowerStateThatSwitchesTheCrtOffTellsTheBiosOff) {
  Board& b = UseBoard("zel-d2");
  b.Serve();
  ResetMiniport();
  SetDword("Q9_ENABLEVBIOSANDSBIOSCONTROL", 1);
  SetDword("Q9_ENABLEEXTVBIOSANDSBIOSCONTROL", 1);
  Built crt;
  ASSERT_TRUE(crt.Build(b.Info(43), false));  // a family that makes system-BIOS calls
  ASSERT_TRUE(crt.gdo.ulCapsA & GDO_A_DPMS);
  sim::hw::VideoBios* bios = b.adapter->machine.pc().bios();
  ASSERT_NE(bios, nullptr);
  const struct { ULONG state, ebx, vesa; } steps[] = {{2, 0x0481, 4}, {1, 0x0081, 0}, {3, 0x0481, 4},
                                                       {1, 0x0081, 0}, {4, 0x0481, 4}, {1, 0x0081, 0}};
  for (const auto& st : steps) {
    MP().biosCalls.clear();
    crt.gdo.SetDpmsState(crt.obj(), st.state);
    ASSERT_EQ(MP().biosCalls.size(), 1u) << st.state;
    EXPECT_EQ(MP().biosCalls[0].Eax & 0xFFFF, 0x4F10u) << st.state;
    EXPECT_EQ(MP().biosCalls[0].Ebx & 0xFFFF, st.ebx) << st.state;
    EXPECT_EQ(bios->crt_power(), st.vesa) << st.state;
    EXPECT_EQ((b.chip().read_register(22) & 0x8000) != 0, st.state != 1) << "the DAC, state " << st.state;
  }
  ResetMiniport();
}

// Without connector entries (family 5) the layer names the connector through the slot; the connector
// record carries its kind as the layer numbers connectors: the DDC type the controller object accepts
// (1-4), then a VGA connector (2) as 1 and DVI-I (3) as 3; any other kind as 0.
TEST_F(CrtFamilies, TheConnectorRecordCarriesTheMappedKindTheLayerChose) {
  Board& b = UseBoard("zel-d2");
  b.Serve();
  ResetMiniport();
  Built crt;
  ASSERT_TRUE(crt.Build(b.Info(5), false));
  ASSERT_TRUE(crt.gdo.ulCapsB & GDO_B_DISPLAY_CONNECTOR);
  ASSERT_TRUE(crt.gdo.ulCapsB & GDO_B_CONNECTOR_INFO);
  const struct { ULONG connector, kind; } cases[] = {{2, 1}, {3, 3}, {0, 0}, {1, 0}, {4, 0}, {5, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    crt.gdo.SetDisplayConnector(crt.obj(), c.connector);
    GDO_CONNECTOR_INFO six{9, 9, 9, {9, 9, 9}};
    EXPECT_EQ(crt.gdo.GetConnectorInfo(crt.obj(), &six), 1u) << c.connector;
    EXPECT_EQ(six.ulConnector, 3u);
    EXPECT_EQ(six.ulConnectorKind, c.kind) << c.connector;
    EXPECT_EQ(six.ulReserved4 | six.aulReserved[0] | six.aulReserved[1] | six.aulReserved[2], 0u);
  }
}

// On a command-table ROM both CRTs keep the ROM table revisions their family takes, as the controller object
// does; on a legacy ROM none.
TEST_F(CrtFamilies, OnACommandTableRomTheBuilderReadsTheRomsTableRevisions) {
  for (const sim::hw::RomKind kind : {sim::hw::RomKind::CommandTable, sim::hw::RomKind::Legacy}) {
    const bool table = kind == sim::hw::RomKind::CommandTable;
    SCOPED_TRACE(table ? "command table" : "legacy");
    sim::hw::RomRecipe recipe;
    recipe.kind = kind;
    Board& b = UseBoard("zel-p2", &recipe);
    b.Serve();
    const MP_ADAPTER_INFO i = b.Info(59);
    Prepared p;
    MP_ADAPTER_INFO gi = i;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &gi, &p.gco));
    const auto& gco = p.state()->Start.aucRomRevisions;
    EXPECT_EQ(std::any_of(std::begin(gco), std::end(gco), [](UCHAR r) { return r != 0; }), table);
    for (bool second : {false, true}) {
      Built crt;
      ASSERT_TRUE(crt.Build(i, second)) << second;
      const auto& own = crt.state()->Start.aucRomRevisions;
      EXPECT_TRUE(std::equal(std::begin(own), std::end(own), std::begin(gco))) << second;
    }
  }
}
}  // namespace
}  // namespace gco_test
