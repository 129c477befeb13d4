// The LCD object on a notebook board: built from the ROM's panel, lit by its power sequence (panel,
// LVDS, then backlight), dark after DisableOutput and while blanked, and switched off at build time
// when found lit.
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
constexpr ULONG kFamily = 55;  // the notebook family of this board's chip with an LCD object

class Lcd : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-p2");
    board->Serve();
    info = board->Info(kFamily);
    sim::hw::MonitorDesc d;
    d.output = Output::Lcd;
    d.model = "Generic notebook panel";
    board->chip().attach_monitor(Output::Lcd, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
    board->chip().set_monitor_connected(Output::Lcd, true);
    block.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    gdo.ulSize = GDO_INTERFACE_SIZE;
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  sim::hw::Image Screen() { return sim::hw::RenderOutput(board->chip(), Output::Lcd); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  std::vector<std::uint64_t> block;
  GDO_INTERFACE gdo{};
};

TEST_F(Lcd, OnlyFamiliesWithAnLcdBuildOne) {
  for (ULONG f : {54u, 58u, 27u, 50u}) {
    std::vector<std::uint64_t> b(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    GDO_INTERFACE g{};
    g.ulSize = GDO_INTERFACE_SIZE;
    const MP_ADAPTER_INFO i = board->Info(f);
    EXPECT_FALSE(bLCDEnable(Handle(), b.data(), &i, &g)) << f;
  }
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &info, &gdo));
  EXPECT_EQ(gdo.ulDisplayType, GDO_DISPLAY_LCD);
  EXPECT_STREQ(gdo.pszName, "Q9 LCD");
  EXPECT_EQ(gdo.ulOutputProperties & 0x2, 0x2u);
  EXPECT_NE(gdo.ulPreferredRefresh, 0u);
  EXPECT_TRUE(gdo.DetectDisplay(block.data()));
  DAL_MODE fits{0, 800, 600, 32, 60}, big{0, 1600, 1200, 32, 60};
  EXPECT_TRUE(gdo.IsModeSupported(block.data(), &fits, 0));
  EXPECT_FALSE(gdo.IsModeSupported(block.data(), &big, 0));
}

TEST_F(Lcd, ThePanelLightsWithItsSequenceAndGoesDarkWhenSwitchedOff) {
  Prepared p;
  MP_ADAPTER_INFO gcoInfo = board->Info();
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &gcoInfo, &p.gco));
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &info, &gdo));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kBase, kPitch, GDO_DISPLAY_LCD, nullptr), 1u);
  gdo.SetMode(block.data(), &m, 0, nullptr, nullptr);
  gdo.DisableOutput(block.data(), 0);
  EXPECT_EQ(Screen().judgement, Judgement::NoSignal);

  gdo.EnableOutput(block.data(), 0);
  sim::hw::Image img = Screen();
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(R(180) & 0x80081, 0x80081u);
  ULONG first = 0, second = 9;
  EXPECT_EQ(gdo.GetOutputStatus(block.data(), &first, &second), 1u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);

  gdo.Blank(block.data(), 0, 1);
  img = Screen();
  EXPECT_TRUE(img.signal);
  EXPECT_EQ(img.at(10, 10), 0u);
  gdo.Blank(block.data(), 0, 0);

  // Power states 2-4 switch the panel off, 1 back on.
  gdo.SetDpmsState(block.data(), 4);
  EXPECT_EQ(Screen().judgement, Judgement::NoSignal);
  EXPECT_EQ(R(180) & 0x80001, 0u);
  gdo.SetDpmsState(block.data(), 1);
  EXPECT_EQ(Screen().judgement, Judgement::Picture);

  // A panel found lit when the object is built is switched off and reported active at start.
  std::vector<std::uint64_t> b(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  GDO_INTERFACE again{};
  again.ulSize = GDO_INTERFACE_SIZE;
  ASSERT_TRUE(bLCDEnable(Handle(), b.data(), &info, &again));
  EXPECT_EQ(again.ulActiveAtStart, 1u);
  EXPECT_EQ(Screen().judgement, Judgement::NoSignal);
}

}  // namespace
}  // namespace gco_test
