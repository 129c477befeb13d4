// The LCD object on a notebook board: built from the ROM's panel, lit by its power sequence (panel,
// LVDS, then backlight), dark after DisableOutput and while blanked, and switched off at build time
// when found lit.
#include <algorithm>
#include <cstring>
#include <string>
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

constexpr ULONG kLcdBase = 0x100000, kLcdPitch = 4096;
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
  EXPECT_EQ(gdo.ulDisplayFlags & 0x2, 0x2u);
  EXPECT_NE(gdo.ulPreferredRefresh, 0u);
  EXPECT_TRUE(gdo.DetectDisplay(block.data()));
  DAL_MODE fits{0, 800, 600, 32, 60}, big{0, 1600, 1200, 32, 60};
  EXPECT_TRUE(gdo.IsModeSupported(block.data(), &fits, 0));
  EXPECT_FALSE(gdo.IsModeSupported(block.data(), &big, 0));
}

// Detection: the chip's panel-sense bit, and the lid open as the system BIOS reports it.
TEST_F(Lcd, APanelIsThereWhenSensedWithTheLidOpen) {
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &info, &gdo));
  struct Case {
    bool present, lidClosed, detected;
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.present << c.lidClosed);
    board->chip().set_monitor_connected(Output::Lcd, c.present);
    board->chip().connectors().set_lid_closed(c.lidClosed);
    EXPECT_EQ(gdo.DetectDisplay(block.data()), c.detected ? TRUE : FALSE);
  }
}

// Family 59 reads the panel's identification through the layer's I2C layer by default: the record names
// the panel's DDC line; the registry's "Q9GxO_UseI2cLayer" decides otherwise.
TEST_F(Lcd, Family59NamesItsLineForTheI2cLayerUnlessTheRegistrySaysOtherwise) {
  const MP_ADAPTER_INFO f59 = board->Info(59);
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &f59, &gdo));
  EXPECT_NE(gdo.ulDdcLine, 0u);
  EXPECT_EQ(reinterpret_cast<LCD_STATE*>(block.data())->Header.aulFeature[2] & 0x80, 0x80u);
  SetDword("Q9GxO_UseI2cLayer", 0);
  std::vector<std::uint64_t> b(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  GDO_INTERFACE g{};
  g.ulSize = GDO_INTERFACE_SIZE;
  ASSERT_TRUE(bLCDEnable(Handle(), b.data(), &f59, &g));
  EXPECT_EQ(g.ulDdcLine, 0u);
  // Family 55 keeps the hooks alone.
  std::fill(b.begin(), b.end(), 0);
  g = GDO_INTERFACE{};
  g.ulSize = GDO_INTERFACE_SIZE;
  ResetMiniport();
  ASSERT_TRUE(bLCDEnable(Handle(), b.data(), &info, &g));
  EXPECT_EQ(g.ulDdcLine, 0u);
}

TEST_F(Lcd, ThePanelLightsWithItsSequenceAndGoesDarkWhenSwitchedOff) {
  Prepared p;
  MP_ADAPTER_INFO gcoInfo = board->Info();
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &gcoInfo, &p.gco));
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &info, &gdo));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kLcdBase, kLcdPitch, GDO_DISPLAY_LCD, nullptr), 1u);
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

// The command-table ROM's panel data of a 1024x768 panel: its timing, size, rate bits and table-19 key.
std::vector<UCHAR> CmdPanelData(UCHAR rateBits) {
  std::vector<UCHAR> body(40, 0);
  const UCHAR timing[12] = {0x64, 0x19, 0x00, 0x40, 0x41, 0x00, 0x26, 0x30, 24, 136, 0x36, 0};
  std::copy(std::begin(timing), std::end(timing), body.begin());
  body[28] = 0x00, body[29] = 0x04, body[30] = 0x00, body[31] = 0x03;  // 1024 x 768
  body[34] = rateBits;
  body[39] = 1;
  return body;
}

// The LCD object of a family-55 board whose command-table ROM carries `panel` as its panel data.
BOOL EnableOnCmdPanel(const std::vector<UCHAR>& panel, std::vector<std::uint64_t>& blk, GDO_INTERFACE& g,
                      Board** used = nullptr) {
  sim::hw::RomRecipe recipe;
  recipe.kind = sim::hw::RomKind::CommandTable;
  recipe.data_tables[sim::hw::rom::kDataLcd] = sim::hw::CommonTable(1, 1, panel);
  Board& b = UseBoard("zel-p2", &recipe);
  if (used) *used = &b;
  b.Serve();
  const MP_ADAPTER_INFO i = b.Info(kFamily);
  blk.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  g = GDO_INTERFACE{};
  g.ulSize = GDO_INTERFACE_SIZE;
  return bLCDEnable(Handle(), blk.data(), &i, &g);
}

// The command-table panel: its timing from the ROM's detailed timing, the rates its data offers below the
// native one, and the mode list with the low-refresh sizes when the native rate is below 60 Hz.
TEST_F(Lcd, TheCommandTablePanelReportsItsTimingRatesAndModes) {
  ASSERT_TRUE(bLCDEnable(Handle(), block.data(), &info, &gdo));
  ASSERT_TRUE(gdo.ulCapsB & GDO_B_MODE_TIMING);
  DAL_MODE native{0, 1024, 768, 32, 60};
  GCO_CRTC_TIMING t{};
  ASSERT_TRUE(gdo.GetModeTiming(block.data(), &native, &t, 0, 0));
  EXPECT_EQ(t.usHTotal, 1344u);
  EXPECT_EQ(t.usHSyncStart, 1048u);
  EXPECT_EQ(t.usHSyncWidth, 136u);
  EXPECT_EQ(t.usVTotal, 806u);
  EXPECT_EQ(t.usVSyncStart, 771u);
  EXPECT_EQ(t.usVSyncWidth, 6u);
  EXPECT_EQ(t.usPixelClock, 6500u);
  // Only 60 Hz: no rate slots, and the list is the native mode and the ROM's own sizes (this board's
  // ROM lists 800x600 and 640x480 after its panel data).
  EXPECT_EQ(gdo.GetRefreshRates, nullptr);
  DAL_MODE modes[32]{};
  ASSERT_EQ(gdo.GetModeList(block.data(), modes, 32), 3u);
  EXPECT_EQ(modes[0].ulWidth, 1024u);
  EXPECT_EQ(modes[0].ulRefreshRate, 60u);
  EXPECT_EQ(modes[1].ulWidth, 800u);
  EXPECT_EQ(modes[1].ulHeight, 600u);
  EXPECT_EQ(modes[1].ulFlags, 0x80u);
  EXPECT_EQ(modes[1].ulRefreshRate, 60u);
  EXPECT_EQ(modes[2].ulWidth, 640u);
  EXPECT_EQ(gdo.GetModeList(block.data(), modes, 2), 2u) << "bounded by the caller's count";

  // Panel data offering other rates: the native rate is the highest, the others are offered below it.
  struct Case {
    USHORT rateBits;
    ULONG native;
    std::vector<ULONG> offered;
    ULONG listed;  // modes listed with room for 32
  };
  const Case cases[] = {
      {0x4 | 0x10 | 0x20, 60, {30, 50}, 1},
      {0x4 | 0x10, 50, {30}, 7},  // 1024x768 and six smaller sizes of the low-refresh list
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> blk;
    GDO_INTERFACE g{};
    ASSERT_TRUE(EnableOnCmdPanel(CmdPanelData(UCHAR(c.rateBits)), blk, g));
    EXPECT_EQ(g.ulPreferredRefresh, c.native);
    ASSERT_TRUE(g.ulCapsB & GDO_B_GET_REFRESH_RATES) << c.native;
    DAL_REFRESH_RECORD zero{};
    EXPECT_EQ(g.GetRefreshRates(blk.data(), &zero, 0), 0) << "count 0";
    DAL_REFRESH_RECORD record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(ULONG(g.GetRefreshRates(blk.data(), &record, 4)), c.offered.size()) << c.native;
    EXPECT_EQ(record.ulNormal, c.native);
    EXPECT_EQ(record.ulCount, c.offered.size());
    for (size_t k = 0; k < c.offered.size(); ++k) EXPECT_EQ(record.aulRates[k], c.offered[k]) << c.native;
    EXPECT_EQ(record.aulRates[c.offered.size()], 0xEEEEEEEEu);
    DAL_MODE list[32]{};
    EXPECT_EQ(g.GetModeList(blk.data(), list, 32), c.listed) << c.native;
    if (c.listed > 1) {
      EXPECT_EQ(list[1].ulWidth, 320u);
      EXPECT_EQ(list[1].ulHeight, 100u);  // 320x200 double-scanned
      EXPECT_EQ(list[1].ulFlags, 0x80u | 0x40u | 0x1000u);
      EXPECT_EQ(list[1].ulRefreshRate, c.native);
      EXPECT_EQ(g.GetModeList(blk.data(), list, 3), 3u);  // bounded by the caller's count
    }
  }
}

// The command-table ROM's own list of the panel's sizes, inside its panel data: bytes other than an
// entry's 1 are skipped, an entry with a zero size is dropped, the list ends at 0xFF or at the table's end
// (an entry cut by the end is not read).
TEST(LcdRomList, TheListIsReadInsideThePanelDataAndCheckedEntryByEntry) {
  ResetMiniport();
  struct Case {
    const char* what;
    std::vector<UCHAR> list;
    std::vector<std::pair<ULONG, ULONG>> sizes;  // after the native mode
  };
  const Case cases[] = {
      {"two sizes", {1, 0x20, 0x03, 0x58, 0x02, 1, 0x80, 0x02, 0xE0, 0x01, 0xFF}, {{800, 600}, {640, 480}}},
      {"a stray byte and a zero height", {7, 1, 0x00, 0x05, 0x00, 0x00, 1, 0x80, 0x02, 0xE0, 0x01, 0xFF}, {{640, 480}}},
      {"no end byte, an entry cut by the table's end", {1, 0x80, 0x02, 0xE0, 0x01, 1, 0x20, 0x03}, {{640, 480}}},
      {"an empty list", {0xFF}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UCHAR> body = CmdPanelData(0x20);  // 60 Hz
    body[36] = 44, body[37] = 0;                    // the list right after the fixed part
    body.insert(body.end(), c.list.begin(), c.list.end());
    std::vector<std::uint64_t> blk;
    GDO_INTERFACE g{};
    ASSERT_TRUE(EnableOnCmdPanel(body, blk, g));
    DAL_MODE list[32]{};
    ASSERT_EQ(g.GetModeList(blk.data(), list, 32), 1 + c.sizes.size());
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      EXPECT_EQ(list[1 + k].ulWidth, c.sizes[k].first);
      EXPECT_EQ(list[1 + k].ulHeight, c.sizes[k].second);
    }
  }
}

// The controller timing the layer reads back for the object (type 2, subtype 4).
ULONG TimingService(PVOID, DAL_SERVICE_REQUEST* r) {
  if (r->ulType != DAL_SERVICE_CONTROLLER || r->ulSubType != 4) return DAL_SERVICE_NOT_SUPPORTED;
  GCO_CRTC_TIMING t{};
  t.usPixelClock = 10000;
  std::memcpy(&r->ulFlags, &t, sizeof t);
  return DAL_SERVICE_DONE;
}
std::vector<GXO_TIMING_ADJUST> g_adjusts;
ULONG LcdRecordAdjust(PVOID, ULONG, const GXO_TIMING_ADJUST* adjust) {
  g_adjusts.push_back(*adjust);
  return 0;
}

// A notebook board with a legacy ROM: its panel table gives the rates, the modes, the off delay and the
// identification string.
class LegacyLcd : public ObjectTest {
 protected:
  Board& Use(const sim::hw::RomPanel& panel) {
    sim::hw::RomRecipe recipe;
    recipe.panel = panel;
    Board& b = UseBoard("zel-d2", &recipe);
    b.Serve();
    b.chip().write_register(8, b.chip().read_register(8) | 0x4);  // the BIOS reports a panel
    return b;
  }
  bool Build(Board& b, std::vector<std::uint64_t>& blk, GDO_INTERFACE& g) {
    blk.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    g = GDO_INTERFACE{};
    g.ulSize = GDO_INTERFACE_SIZE;
    g.pfnService = TimingService;
    const MP_ADAPTER_INFO i = b.Info(43);
    return bLCDEnable(Handle(), blk.data(), &i, &g) != FALSE;
  }
};

sim::hw::RomPanel Panel85() {
  sim::hw::RomPanel p;
  p.refresh_index = 14;     // 160 Hz
  p.refresh_mask = 0x7FFF;  // 50 to 160 Hz: fourteen rates below the native one
  for (int k = 0; k < 22; ++k) p.modes.push_back({640, 480, 0x2, {}, {}, {}});
  p.modes.push_back({800, 600, 0x0, {}, {}, {}});  // not usable
  p.modes.push_back({400, 300, 0x2, {}, {}, {}});
  return p;
}

TEST_F(LegacyLcd, RatesAreBoundedToTheRecordAndOnlyOfferedOnesAreSet) {
  Board& b = Use(Panel85());
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  EXPECT_EQ(g.ulPreferredRefresh, 160u);
  EXPECT_STREQ(reinterpret_cast<const LCD_STATE*>(blk.data())->pszBanner, "[ZEL LIB=Q9LCD.LIB,97.2.0]");
  ASSERT_TRUE(g.ulCapsB & GDO_B_GET_REFRESH_RATES);
  // Fourteen rates lie below 160 Hz: the object writes one more than the caller's count (the layer asks
  // with 4 and gets five), and the record has room for ten whatever count the caller names.
  struct Case {
    ULONG count, expected;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{4, 5}, Case{9, 10}, Case{10, 10}, Case{12, 10}, Case{1000, 10}}) {
    struct {
      DAL_REFRESH_RECORD record;
      ULONG ulGuard;
    } guarded;
    std::memset(&guarded, 0xEE, sizeof guarded);
    EXPECT_EQ(ULONG(g.GetRefreshRates(blk.data(), &guarded.record, c.count)), c.expected) << c.count;
    EXPECT_EQ(guarded.ulGuard, 0xEEEEEEEEu) << c.count << ": written past the record";
    if (c.expected) {
      EXPECT_EQ(guarded.record.ulNormal, 160u);
      EXPECT_EQ(guarded.record.aulRates[0], 50u);
    }
  }
  DAL_MODE m{0, 640, 480, 32, 160};
  g_adjusts.clear();
  g.SetMode(blk.data(), &m, 0, LcdRecordAdjust, nullptr);
  struct Rate {
    ULONG rate;
    bool sent;
    USHORT clock;
    ULONG flags;
  };
  for (const Rate& r : {Rate{75, true, 4687, 0}, Rate{65, false, 0, 0}, Rate{0, false, 0, 0},
                        Rate{160, true, 9998, 0x10}, Rate{170, false, 0, 0}}) {
    g_adjusts.clear();
    g.SetRefreshRate(blk.data(), r.rate);
    ASSERT_EQ(g_adjusts.size(), r.sent ? 1u : 0u) << r.rate;
    if (!r.sent) continue;
    EXPECT_EQ(ULONG{g_adjusts[0].usPixelClock}, ULONG{r.clock}) << r.rate;
    EXPECT_EQ(ULONG{g_adjusts[0].ulFlags}, r.flags) << r.rate;
  }
}

// The layer asks for the panel's refresh at every power-state switch, whatever the panel's state. The
// object changes it only with a current rate, that of a mode set on the panel since it was built or last
// taken down (its controller may drive another display by then), and cycles the LVDS link only while the
// panel is lit: a panel that is off stays off.
TEST_F(LegacyLcd, ARefreshChangeNeverLightsAPanelThatIsOff) {
  Board& b = Use(Panel85());
  b.chip().poke(180, 0);
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  auto lit = [&] { return (b.chip().peek(180) & 0x80001) != 0; };  // the panel or its backlight
  ASSERT_FALSE(lit());
  g_adjusts.clear();
  g.SetRefreshRate(blk.data(), 75);
  EXPECT_TRUE(g_adjusts.empty()) << "no mode set yet";
  EXPECT_FALSE(lit());

  DAL_MODE m{0, 640, 480, 32, 160};
  g.SetMode(blk.data(), &m, 0, LcdRecordAdjust, nullptr);
  g.EnableOutput(blk.data(), 0);
  ASSERT_TRUE(lit());
  b.chip().clear_access_log();
  g.SetRefreshRate(blk.data(), 75);
  EXPECT_EQ(g_adjusts.size(), 1u);
  bool cycled = false;
  for (const sim::hw::RegisterAccess& a : b.chip().access_log())
    cycled = cycled || (a.write && a.index == 180 && !(a.value & 0x1));
  EXPECT_TRUE(cycled) << "the link off around the new clock";
  EXPECT_EQ(b.chip().peek(180) & 0x80001, 0x80001u) << "and on again";

  g.SetDpmsState(blk.data(), 4);
  ASSERT_FALSE(lit());
  g_adjusts.clear();
  g.SetRefreshRate(blk.data(), 160);
  EXPECT_EQ(g_adjusts.size(), 1u) << "its own controller, retimed";
  EXPECT_FALSE(lit());

  g.DisableOutput(blk.data(), 0);
  g_adjusts.clear();
  g.SetRefreshRate(blk.data(), 75);
  EXPECT_TRUE(g_adjusts.empty()) << "taken down";
  EXPECT_FALSE(lit());
}

// A refresh change leaves the panel's new rate where the BIOS keeps it: a legacy ROM's BIOS takes the
// rate's index in the refresh list (register 7 bits 24-28), a command-table ROM's the rate itself
// (register 8 bits 8-15). A rate the panel does not offer leaves the scratch as it was.
ULONG RefreshIndex(ULONG rate) {
  for (ULONG i = 0; i < GCO_REFRESH_RATES; ++i)
    if (ulGCOGetRefreshRate(i) == rate) return i;
  return 0xFF;
}

TEST_F(LegacyLcd, ARefreshChangeLeavesTheRateInTheBiosScratch) {
  Board& b = Use(Panel85());
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  DAL_MODE m{0, 640, 480, 32, 160};
  g.SetMode(blk.data(), &m, 0, LcdRecordAdjust, nullptr);
  for (ULONG rate : {75u, 160u, 50u}) {
    g.SetRefreshRate(blk.data(), rate);
    EXPECT_EQ((b.chip().peek(7) >> 24) & 0x1F, RefreshIndex(rate)) << rate;
  }
  const ULONG before = b.chip().peek(7);
  g.SetRefreshRate(blk.data(), 65);  // not offered
  EXPECT_EQ(b.chip().peek(7), before);
}

TEST_F(Lcd, ACommandTablePanelsRefreshChangeLeavesTheRateInTheBiosScratch) {
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g{};
  Board* b = nullptr;
  ASSERT_TRUE(EnableOnCmdPanel(CmdPanelData(0x4 | 0x10 | 0x20), blk, g, &b));  // 30, 50 and 60 Hz
  DAL_MODE m{0, 1024, 768, 32, 60};
  g.SetMode(blk.data(), &m, 0, LcdRecordAdjust, nullptr);
  for (ULONG rate : {30u, 60u, 50u}) {
    g.SetRefreshRate(blk.data(), rate);
    EXPECT_EQ((b->chip().peek(8) >> 8) & 0xFF, rate);
  }
}

// Where the ASIC feature set hands display power to the BIOS, the panel goes off and on through the
// system BIOS's call with the panel's bit in the legacy ROM's order (0x1), not the CRT's: the BIOS keeps
// the CRT as it was.
TEST_F(LegacyLcd, ThePanelsBiosPowerCallNamesThePanel) {
  Board& b = Use(sim::hw::RomPanel{});
  ResetMiniport();
  b.Serve();
  SetDword("Q9_ENABLEVBIOSANDSBIOSCONTROL", 1);
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  const ULONG crt = b.adapter->machine.pc().bios()->crt_power();
  const struct { ULONG state, call; } steps[] = {{4, 0x82}, {1, 0x81}};
  for (const auto& st : steps) {
    MP().biosCalls.clear();
    g.SetDpmsState(blk.data(), st.state);
    ASSERT_EQ(MP().biosCalls.size(), 1u) << st.state;
    EXPECT_EQ(MP().biosCalls[0].Eax & 0xFFFF, 0xA08Eu);
    EXPECT_EQ(MP().biosCalls[0].Ecx & 0xFFFF, 0x100u | st.call) << st.state;
    EXPECT_EQ(b.adapter->machine.pc().bios()->crt_power(), crt) << st.state;
  }
}

// Blanking waits for the vertical blank only while the wait is asked for and the CRTC is enabled: a
// disabled CRTC has no blank to wait for, and the panel blanks at once.
TEST_F(LegacyLcd, BlankingDoesNotWaitOnADisabledController) {
  Board& b = Use(sim::hw::RomPanel{});
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  const ULONG r20 = b.chip().read_register(20);
  b.chip().write_register(20, (r20 | 0x1000000) & ~0x2000000u);
  const std::uint64_t before = b.chip().now();
  g.Blank(blk.data(), 0, 1);
  EXPECT_LT(b.chip().now() - before, 1'000'000u) << "waited for a blank that never comes";
  EXPECT_EQ(b.chip().read_register(180) & 0x2, 0x2u);
  g.Blank(blk.data(), 0, 0);
  b.chip().write_register(20, r20);
}

// A legacy ROM mode entry's register image (its bytes from +9): the clock, then the totals and display
// ends in characters less one, the horizontal sync in characters, the vertical values in lines less one
// with the vertical sync width in the top five bits of its start word.
std::vector<std::uint8_t> RegisterImage(USHORT clock, ULONG ht, ULONG hd, ULONG hs, ULONG hw, ULONG vt, ULONG vd,
                                        ULONG vs, ULONG vw) {
  std::vector<std::uint8_t> r(22, 0);
  auto put = [&](ULONG at, ULONG v) { r[at - 9] = std::uint8_t(v), r[at - 8] = std::uint8_t(v >> 8); };
  put(9, clock);
  put(12, ht / 8 - 1), put(14, hd / 8 - 1), put(16, hs / 8);
  r[18 - 9] = std::uint8_t(hw / 8);
  put(19, vt - 1), put(21, vd - 1), put(23, (vs - 1) | vw << 11);
  return r;
}

// The panel's timings come from the ROM's mode entries: the layer asks for each mode it lists, and the
// mode set takes its clock. An entry whose image no controller can run, or a size the ROM does not list,
// has none.
TEST_F(LegacyLcd, TheTimingsComeFromTheRomsModeEntries) {
  sim::hw::RomPanel p;
  p.modes = {{1024, 768, 0x2, {}, {}, RegisterImage(6500, 1344, 1024, 1048, 136, 806, 768, 771, 6)},
             {800, 600, 0x2, {}, {}, RegisterImage(4000, 1056, 800, 840, 128, 628, 600, 601, 4)},
             {640, 480, 0x2, {}, {}, RegisterImage(0, 800, 640, 656, 96, 525, 480, 490, 2)},
             {400, 300, 0x2, {}, {}, RegisterImage(2517, 528, 400, 416, 64, 628, 600, 601, 4)}};
  Board& b = Use(p);
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  ASSERT_TRUE(g.ulCapsB & GDO_B_MODE_TIMING);
  struct Case {
    ULONG w, h;
    BOOL found;
    USHORT ht, hd, hs, hw, vt, vd, vs, vw, clock;
  };
  const Case cases[] = {
      {1024, 768, TRUE, 1344, 1024, 1048, 136, 806, 768, 771, 6, 6500},
      {800, 600, TRUE, 1056, 800, 840, 128, 628, 600, 601, 4, 4000},
      {640, 480, FALSE, 0, 0, 0, 0, 0, 0, 0, 0, 0},                           // an image without a clock
      {400, 150, TRUE, 528, 400, 416, 64, 628, 600, 601, 4, 2517},          // double-scanned: the 300-line entry
      {1280, 1024, FALSE, 0, 0, 0, 0, 0, 0, 0, 0, 0},                        // not in the ROM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    DAL_MODE m{0, c.w, c.h, 32, 60};
    GCO_CRTC_TIMING t{};
    ASSERT_EQ(g.GetModeTiming(blk.data(), &m, &t, 0, 0), c.found);
    if (!c.found) continue;
    EXPECT_EQ(t.usHTotal, c.ht);
    EXPECT_EQ(t.usHDisplay, c.hd);
    EXPECT_EQ(t.usHSyncStart, c.hs);
    EXPECT_EQ(t.usHSyncWidth, c.hw);
    EXPECT_EQ(t.usVTotal, c.vt);
    EXPECT_EQ(t.usVDisplay, c.vd);
    EXPECT_EQ(t.usVSyncStart, c.vs);
    EXPECT_EQ(t.usVSyncWidth, c.vw);
    EXPECT_EQ(t.usPixelClock, c.clock);
  }
  // The mode set takes the entry's clock: a change to the native rate sends it back unchanged.
  DAL_MODE m{0, 800, 600, 32, 60};
  g.SetMode(blk.data(), &m, 0, LcdRecordAdjust, nullptr);
  g_adjusts.clear();
  if (g.SetRefreshRate) {
    g.SetRefreshRate(blk.data(), 60);
    ASSERT_EQ(g_adjusts.size(), 1u);
    EXPECT_EQ(ULONG{g_adjusts[0].usPixelClock}, 4000u);
  }
}

// The panel state is offered where the table's flags byte has 0x80 and an entry has timing records, unless
// the rule takes it away; it answers the panel signal the BIOS keeps.
TEST_F(LegacyLcd, ThePanelStateIsOfferedForAPanelWithTimingsOfItsOwn) {
  struct Case {
    const char* what;
    UCHAR flags;
    bool timing;
    ULONG rule;
    bool offered;
  };
  const std::vector<std::uint8_t> timing(32, 1);
  for (const Case& c : {Case{"flag and timing", 0x80, true, 0, true}, Case{"no flag", 0x00, true, 0, false},
                        Case{"no timing record", 0x80, false, 0, false}, Case{"the rule", 0x80, true, 1, false}}) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    if (c.rule) SetDword("Q9LCD_DISABLEMULTIPLERMXSUPPORT", 1);
    sim::hw::RomPanel p;
    p.flags = c.flags;
    p.modes = {{1024, 768, 0x2, c.timing ? timing : std::vector<std::uint8_t>{}, {}, {}}};
    Board& b = Use(p);
    std::vector<std::uint64_t> blk;
    GDO_INTERFACE g;
    ASSERT_TRUE(Build(b, blk, g));
    EXPECT_EQ((g.ulOptionCaps & 0x40) != 0, c.offered);
    EXPECT_EQ(g.GetPanelState != nullptr, c.offered);
    if (!c.offered) continue;
    b.chip().write_register(8, b.chip().read_register(8) | 0x10000);
    EXPECT_EQ(g.GetPanelState(blk.data()), 1u);
    b.chip().write_register(8, b.chip().read_register(8) & ~0x10000u);
    EXPECT_EQ(g.GetPanelState(blk.data()), 0u);
  }
}

TEST_F(LegacyLcd, TheModeListTakesTheUsableRomEntriesUpToTheCallersCount) {
  Board& b = Use(Panel85());
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  DAL_MODE modes[40];
  std::fill(std::begin(modes), std::end(modes), DAL_MODE{9, 9, 9, 9, 9});
  // The native mode, 22 usable 640x480 entries and 400x300 (the unusable entry is left out).
  ASSERT_EQ(g.GetModeList(blk.data(), modes, 40), 24u);
  EXPECT_EQ(modes[0].ulWidth, 1024u);
  EXPECT_EQ(modes[0].ulFlags, 0u);
  EXPECT_EQ(modes[1].ulFlags, 0x80u);
  EXPECT_EQ(modes[23].ulWidth, 400u);
  EXPECT_EQ(modes[23].ulHeight, 150u);
  EXPECT_EQ(modes[23].ulFlags, 0x80u | 0x40u);
  EXPECT_EQ(modes[24].ulWidth, 9u);
  EXPECT_EQ(g.GetModeList(blk.data(), modes, 5), 5u);
  EXPECT_EQ(g.GetModeList(blk.data(), modes, 1), 1u);
  EXPECT_EQ(g.GetModeList(blk.data(), modes, 0), 0u);
  // Supported: a listed size at an offered rate.
  struct Case {
    ULONG w, h, rate;
    BOOL ok;
  };
  for (const Case& c : {Case{640, 480, 60, TRUE}, Case{640, 480, 85, TRUE}, Case{800, 600, 60, FALSE},
                        Case{400, 150, 60, TRUE}, Case{640, 480, 65, FALSE}, Case{1280, 1024, 60, FALSE}}) {
    DAL_MODE m{0, c.w, c.h, 32, c.rate};
    EXPECT_EQ(g.IsModeSupported(blk.data(), &m, 0), c.ok) << c.w << "x" << c.h << "@" << c.rate;
  }
}

TEST_F(LegacyLcd, ThePanelIdAndTheOffDelayComeFromTheRom) {
  struct Case {
    std::string id;
    USHORT delay;
    bool slot;
    std::uint64_t waitMs;
  };
  for (const Case& c : {Case{"ZEL XGA 15", 500, true, 500}, Case{"", 0, false, 200}}) {
    sim::hw::RomPanel panel;
    panel.id = c.id;
    panel.off_delay_ms = c.delay;
    Board& b = Use(panel);
    std::vector<std::uint64_t> blk;
    GDO_INTERFACE g;
    ASSERT_TRUE(Build(b, blk, g));
    EXPECT_EQ(g.GetPanelId != nullptr, c.slot) << c.id;
    EXPECT_EQ((g.ulCapsB & GDO_B_PANEL_ID) != 0, c.slot) << c.id;
    if (c.slot) {
      UCHAR buffer[40] = {};
      g.GetPanelId(blk.data(), buffer);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 8)), c.id);
      EXPECT_EQ(buffer[7], 0);
    }
    g.EnableOutput(blk.data(), 0);
    const std::uint64_t before = b.chip().now();
    g.DisableOutput(blk.data(), 0);
    const std::uint64_t waited = (b.chip().now() - before) / 1'000'000;  // ns of virtual time
    EXPECT_GE(waited, c.waitMs) << c.id;
    EXPECT_LT(waited, c.waitMs + 100) << c.id;
  }
}

// Blanking waits for the vertical blank of a running raster, and no longer than 50 ms when none comes.
TEST_F(LegacyLcd, BlankingWaitsForTheVerticalBlankAtMostFiftyMilliseconds) {
  Board& b = Use(sim::hw::RomPanel{});
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g;
  ASSERT_TRUE(Build(b, blk, g));
  b.chip().write_register(20, b.chip().read_register(20) | 0x1000000);  // the CRTC counts as enabled
  const std::uint64_t before = b.chip().now();
  g.Blank(blk.data(), 0, 1);
  const std::uint64_t waited = (b.chip().now() - before) / 1'000'000;
  EXPECT_LE(waited, 51u);
  EXPECT_EQ(b.chip().read_register(180) & 0x2, 0x2u);
  g.Blank(blk.data(), 0, 0);
  EXPECT_EQ(b.chip().read_register(180) & 0x2, 0u);
}

// Families 7, 22 and 23 keep the TV DAC quiet while the panel starts, then give it back its state.
TEST_F(LegacyLcd, TheTvDacIsGivenBackItsStateAfterThePanelStarts) {
  Board& b = Use(sim::hw::RomPanel{});
  for (ULONG family : {22u, 43u}) {
    for (bool second : {false, true}) {
      std::vector<std::uint64_t> blk(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
      GDO_INTERFACE g{};
      g.ulSize = GDO_INTERFACE_SIZE;
      const MP_ADAPTER_INFO i = b.Info(family);
      ASSERT_TRUE(bLCDEnable(Handle(), blk.data(), &i, &g)) << family;
      g.DisableOutput(blk.data(), 0);
      b.chip().write_register(31, second ? 0x2 : 0x0);
      b.chip().write_register(547, 0x07000040);
      const ULONG r254 = b.chip().read_register(254), r512 = b.chip().read_register(512);
      b.chip().clear_access_log();
      g.EnableOutput(blk.data(), 0);
      EXPECT_EQ(b.chip().read_register(547), 0x07000040u) << family;
      EXPECT_EQ(b.chip().read_register(254), r254) << family;
      EXPECT_EQ(b.chip().read_register(512), r512) << family;
      EXPECT_EQ(b.chip().read_register(180) & 0x80081, 0x80081u) << family;
      // Only the quieted families touch the TV DAC at all.
      bool touched = false;
      for (const auto& a : b.chip().access_log()) touched |= a.write && a.index == 547;
      EXPECT_EQ(touched, family == 22) << family << (second ? " through the second CRTC" : "");
    }
  }
}


// Spread spectrum and the link settings: programmed when the panel lights, taken off when it goes dark,
// with the display fetch parked meanwhile and given back whole.
TEST_F(LegacyLcd, SpreadSpectrumAndTheLinkFollowTheRomsPanelRecord) {
  constexpr ULONG kLcdSpreadRegs[] = {163, 164, 20, 254};
  struct Case {
    const char* name;
    UCHAR flags;
    USHORT amount;
    UCHAR link;
    bool jitterRule;
    ULONG controller;
    ULONG set187, clear187;  // bits of register 187 after the panel lit
    ULONG set181, clear181;
    ULONG pll48, pll51;  // PLL 48 bits 8-19 and PLL 51 bits 0-1 after the panel lit
  };
  const Case cases[] = {
      {"no spread", 0x00, 0, 0, true, 0, 0, 0x2, 0, 0, 0, 0},
      {"centre, controller 0", 0x00, 40, 0, false, 0, 0xBFA, 0x404, 0, 0, 0, 0},
      {"down-spread, controller 0", 0x01, 40, 0, false, 0, 0xFDA, 0x24, 0, 0, 0, 0},
      {"centre, controller 1", 0x00, 40, 0, false, 1, 0xBFE, 0, 0, 0, 0, 0},
      {"LVDS PLL, down-spread", 0x81, 50, 0, false, 0, 0x2, 0, 0, 0, 100, 0x3},
      {"LVDS PLL, centre", 0x80, 50, 0, false, 0, 0x2, 0, 0, 0, 50, 0x1},
      {"dual link under the jitter rule", 0x00, 40, GCO_PANEL_LINK_DUAL, true, 0, 0xBF2, 0x40C, 0x2000, 0, 0, 0},
      {"single link under the jitter rule", 0x00, 40, 0, true, 0, 0xBFA | 0x8, 0x404, 0, 0x2000, 0, 0},
      {"dual link without the rule", 0x00, 40, GCO_PANEL_LINK_DUAL, false, 0, 0xBFA, 0x404, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMiniport();
    if (c.jitterRule) SetDword("Q9LCD_ENABLESSJITTERDISPLAYPATH", 1);
    sim::hw::RomPanel panel;
    panel.spread_flags = c.flags, panel.spread_amount = c.amount, panel.link = c.link;
    panel.spread_step = 3, panel.spread_delay = 7;
    Board& b = Use(panel);
    std::vector<std::uint64_t> blk;
    GDO_INTERFACE g;
    ASSERT_TRUE(Build(b, blk, g));
    g.DisableOutput(blk.data(), c.controller);
    sim::hw::Chip& chip = b.chip();
    // Known starting values: the opposite of what the spread should leave, a pixel format on both CRTCs.
    chip.write_register(187, c.clear187);
    chip.write_register(181, c.clear181);
    chip.write_register(20, (chip.read_register(20) & ~0xF00u) | 0x600);
    chip.write_register(254, (chip.read_register(254) & ~0xF00u) | 0x600);
    chip.write_register(163, 0x2000000), chip.write_register(164, 0x2000001);
    ULONG before[4];
    for (int k = 0; k < 4; ++k) before[k] = chip.read_register(kLcdSpreadRegs[k]);
    const ULONG pll8 = chip.pll(8), r187 = chip.read_register(187), r181 = chip.read_register(181);
    const ULONG p48 = chip.pll(48), p49 = chip.pll(49), p50 = chip.pll(50), p51 = chip.pll(51);

    g.EnableOutput(blk.data(), c.controller);
    EXPECT_EQ(chip.read_register(180) & 0x81, 0x81u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(chip.read_register(kLcdSpreadRegs[k]), before[k]) << kLcdSpreadRegs[k];
    EXPECT_EQ(chip.pll(8), pll8);
    if (!c.amount) {
      EXPECT_EQ(chip.read_register(187), r187);
      EXPECT_EQ(chip.read_register(181), r181);
      EXPECT_EQ(chip.pll(51), p51);
      continue;
    }
    EXPECT_EQ(chip.read_register(187) & c.set187, c.set187);
    EXPECT_EQ(chip.read_register(187) & c.clear187, 0u);
    EXPECT_EQ(chip.read_register(181) & c.set181, c.set181);
    EXPECT_EQ(chip.read_register(181) & c.clear181, 0u);
    if (c.flags & 0x80) {
      EXPECT_EQ((chip.pll(48) >> 8) & 0xFFF, c.pll48);
      EXPECT_EQ(chip.pll(49) & 0xFF, 3u);
      EXPECT_EQ(chip.pll(50) & 0xFF, 7u);
      EXPECT_EQ(chip.pll(51) & 0x3, c.pll51);
    } else {
      EXPECT_EQ(chip.pll(48), p48);
      EXPECT_EQ(chip.pll(49), p49);
      EXPECT_EQ(chip.pll(50), p50);
    }

    // Dark again: the spread is off (the PLL's defaults, or 187 bit 0x2 clear), the fetch given back.
    g.DisableOutput(blk.data(), c.controller);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(chip.read_register(kLcdSpreadRegs[k]), before[k]) << kLcdSpreadRegs[k];
    EXPECT_EQ(chip.read_register(181) & 0x2000, 0u);
    if (c.flags & 0x80) {
      EXPECT_EQ(chip.pll(51) & 0x1, 0u);
      EXPECT_EQ(chip.pll(48) & 0x3, 0x3u);
    } else {
      EXPECT_EQ(chip.read_register(187) & 0x2, 0u);
    }
  }
}

// The LCD on a rig whose ROM places the panel: on the second flat-panel port, or powered through a GPIO
// line; the simulated panel shows a picture only when the object switched it the way its ROM says.
class LcdPlacedPanel : public ObjectTest {
 protected:
  Board& Use(const std::string& key, const sim::hw::RomPanel& panel) {
    sim::hw::RigDesc rig = cail_test::OneBoard("zel-d2");
    auto recipe = std::make_shared<sim::hw::RomRecipe>();
    recipe->panel = panel;
    rig.boards[0].rom_recipe = recipe;
    Board& b = UseRig(key, rig);
    sim::hw::MonitorDesc d;
    d.output = Output::Lcd;
    d.model = "Generic notebook panel";
    b.chip().attach_monitor(Output::Lcd, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
    b.chip().set_monitor_connected(Output::Lcd, true);
    b.chip().write_register(8, b.chip().read_register(8) | 0x4);  // the BIOS reports a panel
    return b;
  }
  // The controller object runs 1024x768 at 60 Hz on `controller` for the panel (the board's own family
  // has no LCD, so the controller runs the CRT timing of the panel's size).
  void RunController(Board& b, ULONG controller) {
    p = Prepared{};
    gcoInfo = b.Info();
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &gcoInfo, &p.gco));
    DAL_MODE m{0, 1024, 768, 32, 60};
    ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, controller, kLcdBase, kLcdPitch, GDO_DISPLAY_CRT, nullptr), 1u);
  }
  bool Build(Board& b, ULONG family) {
    blk.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    g = GDO_INTERFACE{};
    g.ulSize = GDO_INTERFACE_SIZE;
    info = b.Info(family);
    return bLCDEnable(Handle(), blk.data(), &info, &g) != FALSE;
  }
  sim::hw::Image Screen(Board& b) { return sim::hw::RenderOutput(b.chip(), Output::Lcd); }
  Prepared p;
  MP_ADAPTER_INFO gcoInfo{}, info{};
  std::vector<std::uint64_t> blk;
  GDO_INTERFACE g{};
};

TEST_F(LcdPlacedPanel, APanelOnTheSecondPortLightsThroughThatPort) {
  sim::hw::RomPanel panel;
  panel.link = GCO_PANEL_LINK_SECOND_PORT;
  Board& b = Use("lcd-second-port", panel);
  for (ULONG controller : {0u, 1u}) {
    SCOPED_TRACE(controller);
    RunController(b, controller);
    ASSERT_TRUE(Build(b, 43));
    b.chip().write_register(180, 0);
    g.DisableOutput(blk.data(), controller);
    EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
    g.EnableOutput(blk.data(), controller);
    sim::hw::Image img = Screen(b);
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    const ULONG r162 = b.chip().read_register(162);
    EXPECT_EQ(r162 & 0x2006, controller == 1 ? 0x2004u : 0x4u);
    EXPECT_EQ(b.chip().read_register(180), 0u) << "the LVDS transmitter stays off";
    g.Blank(blk.data(), controller, 1);
    img = Screen(b);
    EXPECT_TRUE(img.signal);
    EXPECT_EQ(img.at(10, 10), 0u);
    g.Blank(blk.data(), controller, 0);
    EXPECT_EQ(Screen(b).judgement, Judgement::Picture);
    g.SetDpmsState(blk.data(), 3);
    EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
    EXPECT_EQ(b.chip().read_register(162) & 0x6, 0x2u);
    // Lit at build time on its port: switched off and reported active at start.
    g.SetDpmsState(blk.data(), 1);
    ASSERT_EQ(Screen(b).judgement, Judgement::Picture);
    ASSERT_TRUE(Build(b, 43));
    EXPECT_EQ(g.ulActiveAtStart, 1u);
    EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
  }
}

// The power GPIO line is the object's on the families that switch the panel through it (family 46 at
// revision 2); elsewhere the line is never driven and such a panel stays dark.
TEST_F(LcdPlacedPanel, APanelPoweredThroughItsGpioLineLightsOnlyWhenTheLineIsDriven) {
  constexpr ULONG kLcdGpio = 108, kLcdGpioBit = 1u << 3;
  sim::hw::RomPanel panel;
  panel.gpio_register = kLcdGpio, panel.gpio_bit = 3;
  Board& b = Use("lcd-gpio", panel);
  RunController(b, 0);
  struct Case {
    ULONG family;
    bool lit;
  };
  for (const Case& c : {Case{46, true}, Case{43, false}}) {
    SCOPED_TRACE(c.family);
    b.chip().write_register(kLcdGpio - 1, 0), b.chip().write_register(kLcdGpio, 0);
    b.chip().write_register(kLcdGpio + 1, 0);
    ASSERT_TRUE(Build(b, c.family));
    g.EnableOutput(blk.data(), 0);
    sim::hw::Image img = Screen(b);
    EXPECT_EQ(b.chip().read_register(180) & 0x81, 0x81u);
    if (!c.lit) {
      EXPECT_EQ(img.judgement, Judgement::NoSignal);
      EXPECT_EQ(img.reason, "the panel's power line is low");
      g.DisableOutput(blk.data(), 0);
      continue;
    }
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    for (ULONG r : {kLcdGpio - 1, kLcdGpio, kLcdGpio + 1}) EXPECT_EQ(b.chip().read_register(r) & kLcdGpioBit, kLcdGpioBit) << r;
    g.DisableOutput(blk.data(), 0);
    EXPECT_EQ(b.chip().read_register(kLcdGpio) & kLcdGpioBit, 0u);
    EXPECT_EQ(b.chip().read_register(kLcdGpio + 1) & kLcdGpioBit, kLcdGpioBit);
    EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
  }
}

// The panel checks its power sequence against its ROM record: lit again before its off delay has passed
// (as a writer of the LVDS register that does not wait would light it) it stays dark until switched off
// properly; the object's own off and on keep the delays, and the panel lights.
TEST_F(LcdPlacedPanel, APanelLitBeforeItsOffDelayStaysDarkUntilTheObjectSwitchesItAgain) {
  sim::hw::RomPanel panel;
  panel.off_delay_ms = 300;
  panel.flags = 0x2;  // the backlight 25 ms after the data
  Board& b = Use("lcd-sequence", panel);
  RunController(b, 0);
  ASSERT_TRUE(Build(b, 43));
  g.DisableOutput(blk.data(), 0);
  g.EnableOutput(blk.data(), 0);
  sim::hw::Image img = Screen(b);
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  const ULONG lit = b.chip().read_register(180);
  ASSERT_EQ(lit & 0x80081, 0x80081u);

  g.DisableOutput(blk.data(), 0);
  EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
  b.chip().write_register(180, lit);
  img = Screen(b);
  EXPECT_EQ(img.judgement, Judgement::NoSignal) << "lit at once, before its 300 ms";
  EXPECT_NE(img.reason.find("power sequence"), std::string::npos) << img.reason;

  g.DisableOutput(blk.data(), 0);
  g.EnableOutput(blk.data(), 0);
  img = Screen(b);
  EXPECT_EQ(img.judgement, Judgement::Picture) << img.reason;
}


// On a command-table ROM the LCD keeps the ROM table revisions its family takes, as the controller object
// does.
TEST_F(Lcd, OnACommandTableRomTheBuilderReadsTheRomsTableRevisions) {
  sim::hw::RomRecipe recipe;
  recipe.kind = sim::hw::RomKind::CommandTable;
  recipe.data_tables[sim::hw::rom::kDataLcd] = sim::hw::CommonTable(1, 1, CmdPanelData(0x3C));
  Board& b = UseBoard("zel-p2", &recipe);
  b.Serve();
  const MP_ADAPTER_INFO i = b.Info(59);
  std::vector<std::uint64_t> blk(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
  GDO_INTERFACE g{};
  g.ulSize = GDO_INTERFACE_SIZE;
  ASSERT_TRUE(bLCDEnable(Handle(), blk.data(), &i, &g));
  Prepared p;
  MP_ADAPTER_INFO gi = i;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &gi, &p.gco));
  const auto& lcd = reinterpret_cast<const LCD_STATE*>(blk.data())->Start.aucRomRevisions;
  const auto& gco = p.state()->Start.aucRomRevisions;
  EXPECT_TRUE(std::any_of(std::begin(gco), std::end(gco), [](UCHAR r) { return r != 0; }));
  EXPECT_TRUE(std::equal(std::begin(lcd), std::end(lcd), std::begin(gco)));
}
}  // namespace
}  // namespace gco_test
