// The CRT object on a booted board: load sense against a plugged and an unplugged monitor (every register
// it touches restored), the DAC switched as the monitor sees it, blanking, power states, and position and
// size sent through the layer's timing callback into the controller object.
#include <cstring>
#include <vector>

#include "gco_kit.h"
#include "gdo/gdo.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

constexpr ULONG kBase = 0x100000, kPitch = 4096;

// The layer's timing-adjust callback: hands the request to the controller object.
struct Layer {
  GCO_INTERFACE* gco = nullptr;
  PVOID state = nullptr;
  std::vector<GXO_TIMING_ADJUST> requests;
};
ULONG TimingCallback(PVOID context, ULONG controller, PVOID adjust) {
  Layer* l = static_cast<Layer*>(context);
  GXO_TIMING_ADJUST a;
  std::memcpy(&a, adjust, sizeof(a));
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
  Layer layer;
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

}  // namespace
}  // namespace gco_test
