// The flat-panel object: what it builds per family, its maximum TMDS clock and the modes it lets
// through, and on a booted board the panel lit only between EnableOutput and DisableOutput, blanking and
// hot-plug sense.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gco_kit.h"
#include "gdo/gdo.h"
#include "hw/chip.h"
#include "hw/connectors.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/rom.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

constexpr ULONG kDfpBase = 0x100000, kDfpPitch = 4096;

struct DfpObject {
  DfpObject() : block(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0) { gdo.ulSize = GDO_INTERFACE_SIZE; }
  GDO_INTERFACE gdo{};
  std::vector<std::uint64_t> block;
  PVOID state() { return block.data(); }
  DFP_STATE* dfp() { return reinterpret_cast<DFP_STATE*>(block.data()); }
};

class Dfp : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    board->Serve();
    info = board->Info();
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
};

TEST_F(Dfp, BuildsPerFamilyWithItsMaximumClock) {
  struct Case {
    const char* name;
    ULONG family;
    std::vector<std::pair<std::string, ULONG>> registry;
    std::vector<ULONG> types;
    ULONG maxClock;  // of the first object; 0: none known
  };
  // The board's ROM names an internal panel only; "EnableAllDevices" builds every type the chip has.
  const std::pair<std::string, ULONG> all{"EnableAllDevices", 1};
  const std::vector<Case> cases = {
      {"the ROM's internal panel on its single-link connector", 42, {}, {GDO_DISPLAY_DFP}, 16500},
      {"internal and external panel", 42, {all}, {GDO_DISPLAY_DFP, GDO_DISPLAY_DFPX}, 16500},
      {"internal panel only", 5, {}, {GDO_DISPLAY_DFP}, 16500},
      {"external port only, its family's clock", 22, {all}, {GDO_DISPLAY_DFPX}, 13300},
      {"external port only, not on the board", 22, {}, {}, 0},
      {"family clock 165 MHz", 26, {all}, {GDO_DISPLAY_DFPX}, 16500},
      {"the registry's clock", 42, {all, {"DFPOption_MaxFreq", 12000}}, {GDO_DISPLAY_DFP, GDO_DISPLAY_DFPX}, 12000},
      {"a zero clock with a single link", 42, {all, {"DFPOption_MaxFreq", 0}, {"DFPOption_SingleLink", 1}},
       {GDO_DISPLAY_DFP, GDO_DISPLAY_DFPX}, 16500},
      {"no hook for siblings", 42, {all, {"DFPHOOK_EnableSibling", 0}}, {GDO_DISPLAY_DFP}, 16500},
      {"the registry's clock of 0: no limit", 42, {{"DFPOption_MaxFreq", 0}}, {GDO_DISPLAY_DFP}, 0},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    for (auto& [name, value] : c.registry) SetDword(name, value);
    const MP_ADAPTER_INFO i = board->Info(c.family);
    std::vector<DfpObject> objects(3);
    std::vector<ULONG> types;
    if (bDFPEnable(Handle(), objects[0].state(), &i, &objects[0].gdo)) {
      types.push_back(objects[0].gdo.ulDisplayType);
      for (size_t k = 1; k < objects.size() && (objects[k - 1].gdo.ulCapsB & GDO_B_SIBLING); ++k) {
        if (!objects[k - 1].gdo.EnableSibling(Handle(), objects[k].state(), objects[k - 1].state(), &i, &objects[k].gdo))
          break;
        types.push_back(objects[k].gdo.ulDisplayType);
      }
    }
    EXPECT_EQ(types, c.types) << c.name;
    if (types.empty()) continue;
    EXPECT_EQ(objects[0].dfp()->ulMaxClock, c.maxClock) << c.name;
    EXPECT_EQ((objects[0].dfp()->ulFlags & DFP_FLAG_MAX_CLOCK) != 0, c.maxClock != 0) << c.name;
    EXPECT_EQ(objects[0].gdo.ulOptionCaps, 0x2u) << c.name;
    EXPECT_EQ(objects[0].gdo.ulDeviceWord, types[0] == GDO_DISPLAY_DFP ? 0x10000000u : 0x20020000u) << c.name;
  }
}

TEST_F(Dfp, ModesAboveTheMaximumClockAreRefused) {
  SetDword("DFPOption_SingleLink", 1);
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  struct Case {
    ULONG w, h, refresh;
    BOOL supported;
  };
  for (const Case& c : {Case{1600, 1200, 60, TRUE}, Case{1600, 1200, 75, FALSE}, Case{1280, 1024, 60, TRUE},
                        Case{1234, 567, 60, TRUE}}) {
    DAL_MODE m{0, c.w, c.h, 32, c.refresh};
    EXPECT_EQ(o.gdo.IsModeSupported(o.state(), &m, 0), c.supported) << c.w << "x" << c.h << "@" << c.refresh;
  }
  GCO_CRTC_TIMING t{};
  DAL_MODE m{0, 1600, 1200, 32, 60};
  t.usPixelClock = 16500;
  EXPECT_TRUE(o.gdo.IsModeSupportedEx(o.state(), &m, &t, 0));
  t.usPixelClock = 16501;
  EXPECT_FALSE(o.gdo.IsModeSupportedEx(o.state(), &m, &t, 0));
  EXPECT_TRUE(o.gdo.IsModeSupportedEx(o.state(), &m, nullptr, 0));
  // Dual link doubles the limit.
  o.dfp()->ulFlags |= DFP_FLAG_DUAL_LINK;
  EXPECT_TRUE(o.gdo.IsModeSupportedEx(o.state(), &m, &t, 0));
}

// The maximum TMDS clock from the ROM's TMDS record of the type: its value, its dual-link flag doubling
// it; a record without a value or both links is a single-link connector, limited to one link's 165 MHz
// (1600x1200 at 75 Hz needs 202.5 MHz); the registry's value stands above the ROM's.
TEST_F(Dfp, TheRomsTmdsRecordGivesTheMaximumClockAndTheLinks) {
  struct Case {
    const char* what;
    bool dualLinkRom;
    std::vector<std::pair<std::string, ULONG>> registry;
    ULONG maxClock;
    bool dual;
    BOOL at162, at202, at330;  // 1600x1200 at 60 and 75 Hz, a 330 MHz timing
  };
  const Case cases[] = {
      {"a single-link record: one link's 165 MHz", false, {}, 16500, false, TRUE, FALSE, FALSE},
      {"both links of 165 MHz", true, {}, 16500, true, TRUE, TRUE, TRUE},
      {"the registry's clock above the ROM's", true, {{"DFPOption_MaxFreq", 17000}}, 17000, false, TRUE, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    for (auto& [name, value] : c.registry) SetDword(name, value);
    sim::hw::RomRecipe recipe;
    recipe.dfp_dual_link = c.dualLinkRom;
    Board& b = UseBoard("zel-d2", &recipe);
    b.Serve();
    const MP_ADAPTER_INFO i = b.Info();
    DfpObject o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &i, &o.gdo));
    EXPECT_EQ(o.dfp()->ulMaxClock, c.maxClock);
    EXPECT_EQ((o.dfp()->ulFlags & DFP_FLAG_DUAL_LINK) != 0, c.dual);
    DAL_MODE m60{0, 1600, 1200, 32, 60}, m75{0, 1600, 1200, 32, 75};
    EXPECT_EQ(o.gdo.IsModeSupported(o.state(), &m60, 0), c.at162);
    EXPECT_EQ(o.gdo.IsModeSupported(o.state(), &m75, 0), c.at202);
    GCO_CRTC_TIMING t{};
    t.usPixelClock = 33000;
    EXPECT_EQ(o.gdo.IsModeSupportedEx(o.state(), &m75, &t, 0), c.at330);
  }
}

// Whether the board wires the panel: a legacy ROM without the TMDS table (and without connector entries
// on this family) builds no flat panel unless "EnableAllDevices" says every output is there.
TEST_F(Dfp, ALegacyRomWithoutItsTmdsTableBuildsNoPanel) {
  Board& b = UseBoard("zel-s1");
  b.Serve();
  std::vector<UCHAR> image = b.rom;
  const ULONG header = image[0x48] | image[0x49] << 8;
  image[header + 52] = image[header + 53] = 0;
  MP_ADAPTER_INFO i = b.Info();
  i.pvRomImage = image.data();
  i.pvRomData = image.data() + header;
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    ResetMiniport();
    if (all) SetDword("EnableAllDevices", 1);
    DfpObject o;
    EXPECT_EQ(bDFPEnable(Handle(), o.state(), &i, &o.gdo), all ? TRUE : FALSE);
  }
  // With its table the ROM's board has the panel; family 5 keeps the miniport's display-active flag, which
  // says whether the panel already showed a picture.
  ResetMiniport();
  const MP_ADAPTER_INFO withTable = b.Info();
  for (ULONG active : {0u, 1u}) {
    b.chip().write_register(4, active ? (b.chip().read_register(4) | 0x40000) : (b.chip().read_register(4) & ~0x40000u));
    DfpObject o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &withTable, &o.gdo));
    EXPECT_EQ(o.gdo.ulActiveAtStart, active);
    // Family 5 lets the layer choose the connector; the choice answers that there is no other to try.
    ASSERT_TRUE(o.gdo.ulCapsB & GDO_B_DISPLAY_CONNECTOR);
    ASSERT_NE(o.gdo.SetDisplayConnector, nullptr);
    EXPECT_EQ(o.gdo.SetDisplayConnector(o.state(), 0), 0u);
    EXPECT_EQ(o.dfp()->ulDdcLine, 2u);
  }
}

// The controller's timing the layer reads back for the object (type 2, subtype 4): 1600x1200 at 75 Hz.
ULONG Timing202(PVOID, DAL_SERVICE_REQUEST* r) {
  if (r->ulType != DAL_SERVICE_CONTROLLER || r->ulSubType != 4) return DAL_SERVICE_NOT_SUPPORTED;
  DAL_MODE m{0, 1600, 1200, 32, 75};
  const GCO_TIMING_ENTRY* row = nullptr;
  if (!bGCOFindMode(&m, &row)) return DAL_SERVICE_FAILED;
  std::memcpy(&r->ulFlags, &row->Timing, sizeof row->Timing);
  return DAL_SERVICE_DONE;
}

// A dual-link panel on the external port of a board whose ROM says the connector carries both links:
// 1600x1200 at 75 Hz (202.5 MHz) passes the object's clock test and the ROM's encoder table sets the
// transmitter up with both links, so the panel shows the picture. On a single-link board the object
// refuses the mode, and a transmitter told one link cannot carry it.
TEST_F(Dfp, ADualLinkPanelShowsItsLargeModeOverBothLinks) {
  for (bool dual : {true, false}) {
    SCOPED_TRACE(dual ? "dual-link connector" : "single-link connector");
    ResetMiniport();
    sim::hw::RomRecipe recipe;
    recipe.kind = sim::hw::RomKind::CommandTable;
    recipe.dfpx_dual_link = dual;
    Board& b = UseBoard("zel-v5", &recipe);
    b.Serve();
    const MP_ADAPTER_INFO i = b.Info(56);
    sim::hw::MonitorDesc d;
    d.output = Output::DfpExternal;
    d.model = "Panel 20";
    d.width = 1600, d.height = 1200, d.refresh = 75;
    d.dual_link = true;
    b.chip().attach_monitor(Output::DfpExternal, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
    Prepared p;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &i, &p.gco));
    std::vector<DfpObject> objects(2);
    objects[0].gdo.pfnService = objects[1].gdo.pfnService = Timing202;
    ASSERT_TRUE(bDFPEnable(Handle(), objects[0].state(), &i, &objects[0].gdo));
    ASSERT_TRUE(objects[0].gdo.EnableSibling(Handle(), objects[1].state(), objects[0].state(), &i, &objects[1].gdo));
    DfpObject& o = objects[1];
    ASSERT_EQ(o.gdo.ulDisplayType, GDO_DISPLAY_DFPX);
    DAL_MODE m{0, 1600, 1200, 32, 75};
    EXPECT_EQ(o.gdo.IsModeSupported(o.state(), &m, 1), dual ? TRUE : FALSE);
    ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 1, kDfpBase, 1600 * 4, GDO_DISPLAY_DFPX, nullptr), 1u);
    o.gdo.SetMode(o.state(), &m, 1, nullptr, nullptr);
    o.gdo.EnableOutput(o.state(), 1);
    const sim::hw::Image img = sim::hw::RenderOutput(b.chip(), Output::DfpExternal);
    if (dual) {
      EXPECT_EQ(img.judgement, Judgement::Picture) << img.reason;
      EXPECT_EQ(img.width, 1600u);
    } else {
      EXPECT_EQ(img.judgement, Judgement::NoSignal);
      EXPECT_NE(img.reason.find("one link"), std::string::npos) << img.reason;
    }
  }
}

TEST_F(Dfp, ThePanelLightsBetweenEnableAndDisableAndSensesHotPlug) {
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  sim::hw::MonitorDesc d;
  d.output = Output::Dfp;
  d.model = "Generic panel";
  board->chip().attach_monitor(Output::Dfp, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_EQ(o.gdo.ulDisplayType, GDO_DISPLAY_DFP);
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kDfpBase, kDfpPitch, GDO_DISPLAY_DFP, nullptr), 1u);
  o.gdo.SetMode(o.state(), &m, 0, nullptr, nullptr);
  auto screen = [&] { return sim::hw::RenderOutput(board->chip(), Output::Dfp); };

  o.gdo.DisableOutput(o.state(), 0);
  EXPECT_EQ(screen().judgement, Judgement::NoSignal);
  o.gdo.EnableOutput(o.state(), 0);
  sim::hw::Image img = screen();
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(img.width, 1024u);
  o.gdo.Blank(o.state(), 0, 1);
  img = screen();
  EXPECT_TRUE(img.signal);
  EXPECT_EQ(img.at(100, 100), 0u);
  o.gdo.Blank(o.state(), 0, 0);
  EXPECT_EQ(screen().judgement, Judgement::Picture);
  o.gdo.DisableOutput(o.state(), 0);
  EXPECT_EQ(screen().judgement, Judgement::NoSignal);

  // Hot-plug: armed while a panel is sensed, disarmed once it goes.
  EXPECT_TRUE(o.gdo.IsHotPluggable(o.state()));
  EXPECT_TRUE(R(161) & 0x1000);
  board->chip().set_monitor_connected(Output::Dfp, false);
  EXPECT_FALSE(o.gdo.IsHotPluggable(o.state()));
  EXPECT_FALSE(R(161) & 0x1000);
  board->chip().set_monitor_connected(Output::Dfp, true);

  // Frame modulation: bits 4-5 of the control register, forced to 0 on a 24-bit panel.
  o.gdo.SetFrameModulation(o.state(), 2);
  EXPECT_EQ((R(161) >> 4) & 3, 2u);
  std::vector<UCHAR> edid(12 + 256, 0);  // a first-version block: the panel is 24-bit
  o.gdo.InitializeDevice(o.state(), reinterpret_cast<DAL_EDID*>(edid.data()));
  EXPECT_TRUE(R(161) & 0x8);
  o.gdo.SetFrameModulation(o.state(), 2);
  EXPECT_EQ((R(161) >> 4) & 3, 0u);
  GXO_ADJUST_RANGE r{1, 1, 1, 1};
  o.gdo.GetFrameModulation(o.state(), &r, 0);
  EXPECT_EQ(r.lMaximum, 0);
}

// Where the family sets the transmitter up (family 46 here), the panel lights only once the transmitter
// took its settings at the pulse of 169 bit 31: settings changed without a pulse leave it dark.
TEST_F(Dfp, ATransmitterSetUpLightsThePanelOnlyAfterItsPulse) {
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  sim::hw::MonitorDesc d;
  d.output = Output::Dfp;
  d.model = "Generic panel";
  board->chip().attach_monitor(Output::Dfp, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kDfpBase, kDfpPitch, GDO_DISPLAY_DFP, nullptr), 1u);
  auto screen = [&] { return sim::hw::RenderOutput(board->chip(), Output::Dfp); };
  for (ULONG family : {46u, 42u}) {
    SCOPED_TRACE(family);
    board->chip().write_register(170, 0);  // as the chip powers on: no transmitter settings
    DfpObject o;
    const MP_ADAPTER_INFO fi = board->Info(family);
    ASSERT_TRUE(bDFPBuildInterface(Handle(), o.state(), &fi, &o.gdo, GDO_DISPLAY_DFP));
    o.gdo.DisableOutput(o.state(), 0);
    o.gdo.EnableOutput(o.state(), 0);
    sim::hw::Image img = screen();
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    const bool setsUp = (R(170) & 0x1FF00000) != 0;
    EXPECT_EQ(setsUp, family == 46);
    if (!setsUp) continue;
    // New settings without the pulse: dark; the object's refresh of a lit panel pulses again.
    board->chip().write_register(170, R(170) ^ 0x00100000);
    img = screen();
    EXPECT_EQ(img.judgement, Judgement::NoSignal);
    EXPECT_EQ(img.reason, "the transmitter's settings were not latched");
    o.gdo.EnableOutput(o.state(), 0);
    EXPECT_EQ(screen().judgement, Judgement::Picture);
    o.gdo.DisableOutput(o.state(), 0);
    EXPECT_EQ(screen().judgement, Judgement::NoSignal);
  }
}

// The panel's DDC wires through the line hooks: the layer reads the identification bit by bit on the
// connector's line (index 0 clock, 1 data; level 0 drives a wire low, 1 releases it).
class DdcWires {
 public:
  explicit DdcWires(GDO_INTERFACE& g, PVOID s) : g_(g), s_(s) {}
  void Set(ULONG line, ULONG level) { g_.WriteLine(s_, level, line); }
  ULONG Get(ULONG line) { return g_.ReadLine(s_, line); }
  void Start() { Set(1, 1), Set(0, 1), Set(1, 0), Set(0, 0); }
  void Stop() { Set(1, 0), Set(0, 1), Set(1, 1); }
  bool Write(UCHAR byte) {
    for (int b = 7; b >= 0; --b) Set(1, (byte >> b) & 1), Set(0, 1), Set(0, 0);
    Set(1, 1), Set(0, 1);
    const bool ack = Get(1) == 0;
    Set(0, 0);
    return ack;
  }
  UCHAR Read(bool last) {
    UCHAR v = 0;
    Set(1, 1);
    for (int b = 0; b < 8; ++b) {
      Set(0, 1);
      v = static_cast<UCHAR>(v << 1 | Get(1));
      Set(0, 0);
    }
    Set(1, last ? 1 : 0), Set(0, 1), Set(0, 0);
    return v;
  }

 private:
  GDO_INTERFACE& g_;
  PVOID s_;
};

TEST_F(Dfp, ThePanelsIdentificationIsReadOverItsDdcWires) {
  sim::hw::MonitorDesc d;
  d.output = Output::Dfp;
  d.model = "Generic panel";
  const std::vector<std::uint8_t> edid = sim::hw::EdidForMonitor(d);
  board->chip().attach_monitor(Output::Dfp, std::make_shared<sim::hw::Monitor>(d, edid));
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  constexpr ULONG kHooks = GDO_B_PRE_DDC | GDO_B_READ_LINE | GDO_B_WRITE_LINE | GDO_B_POST_DDC;
  ASSERT_EQ(o.gdo.ulCapsB & kHooks, kHooks);
  EXPECT_EQ(o.gdo.ulDdcLine, 0u);  // the layer drives the wires itself
  ASSERT_TRUE(o.gdo.PreDDCQuery(o.state()));
  DdcWires w(o.gdo, o.state());
  EXPECT_EQ(w.Get(0), 1u);
  EXPECT_EQ(w.Get(1), 1u);
  w.Start();
  ASSERT_TRUE(w.Write(0xA0));
  ASSERT_TRUE(w.Write(0x00));
  w.Start();
  ASSERT_TRUE(w.Write(0xA1));
  std::vector<UCHAR> got;
  for (int i = 0; i < 8; ++i) got.push_back(w.Read(i == 7));
  w.Stop();
  o.gdo.PostDDCQuery(o.state(), TRUE);
  EXPECT_EQ(got, std::vector<UCHAR>(edid.begin(), edid.begin() + 8));
  EXPECT_EQ(w.Get(0), 1u);  // both wires released again
  EXPECT_EQ(w.Get(1), 1u);
}

// Without wires to drive there are no hooks: an identification from the registry, a hook switched off,
// an external port that is not there.
TEST_F(Dfp, NoLineHooksWithoutWiresToDrive) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, ULONG>> registry;
    ULONG type;  // the object looked at
    ULONG hooks;
  };
  const ULONG all = GDO_B_PRE_DDC | GDO_B_READ_LINE | GDO_B_WRITE_LINE | GDO_B_POST_DDC;
  const std::vector<Case> cases = {
      {"defaults", {}, GDO_DISPLAY_DFP, all},
      {"identification from the registry", {{"DFPRULE_UseEmulatedEdid", 1}}, GDO_DISPLAY_DFP, 0},
      {"read hook off", {{"DFPHOOK_DDC_I2C_ReadLine", 0}}, GDO_DISPLAY_DFP, all & ~GDO_B_READ_LINE},
      {"external port absent", {{"EnableAllDevices", 1}}, GDO_DISPLAY_DFPX, 0},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    for (auto& [name, value] : c.registry) SetDword(name, value);
    std::vector<DfpObject> objects(2);
    ASSERT_TRUE(bDFPEnable(Handle(), objects[0].state(), &info, &objects[0].gdo)) << c.what;
    DfpObject* o = &objects[0];
    if (c.type == GDO_DISPLAY_DFPX) {
      ASSERT_TRUE(objects[0].gdo.EnableSibling(Handle(), objects[1].state(), objects[0].state(), &info, &objects[1].gdo));
      o = &objects[1];
      ASSERT_EQ(o->dfp()->ulExternalPort, 0u) << c.what;
    }
    EXPECT_EQ(o->gdo.ulDisplayType, c.type) << c.what;
    EXPECT_EQ(o->gdo.ulCapsB & all, c.hooks) << c.what;
  }
}

// The panel's connector kind and DDC line come from the ROM's connector entries (the board's ROM names
// the internal panel on line 2, kind 3; it has no entry for an external panel, which keeps the default).
TEST_F(Dfp, ConnectorAndLineComeFromTheRomsEntries) {
  SetDword("EnableAllDevices", 1);
  std::vector<DfpObject> objects(2);
  ASSERT_TRUE(bDFPEnable(Handle(), objects[0].state(), &info, &objects[0].gdo));
  ASSERT_TRUE(objects[0].gdo.EnableSibling(Handle(), objects[1].state(), objects[0].state(), &info, &objects[1].gdo));
  EXPECT_EQ(objects[0].dfp()->ulConnectorKind, 3u);
  EXPECT_EQ(objects[0].dfp()->ulDdcLine, 2u);
  EXPECT_EQ(objects[0].dfp()->ulDdcRegister, 25u);
  EXPECT_EQ(objects[1].gdo.ulDisplayType, GDO_DISPLAY_DFPX);
  EXPECT_EQ(objects[1].dfp()->ulDdcLine, 2u);
  EXPECT_EQ(objects[1].dfp()->ulDdcRegister, 0u);  // no external port on this chip: no wires
}

// A panel whose identification comes from the registry reports it as a whole block: one or two 128-byte
// blocks that start with the header, a first-version-1.1 value counting as one block whatever its length;
// anything else is no identification (version 0).
TEST_F(Dfp, AnEmulatedIdentificationComesFromTheRegistry) {
  auto edid = [](ULONG bytes, UCHAR version, UCHAR revision) {
    std::vector<UCHAR> e(bytes, 0x11);
    const UCHAR header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, 8);
    e[18] = version, e[19] = revision;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<UCHAR> value;  // empty: no value
    BOOL read;
    ULONG size, version;
  } cases[] = {
      {"one block of version 1.3", edid(128, 1, 3), TRUE, 128, 0x103},
      {"two blocks", edid(256, 1, 3), TRUE, 256, 0x103},
      {"version 1.1 counts one block", edid(256, 1, 1), TRUE, 128, 0x101},
      {"no header", std::vector<UCHAR>(128, 0x22), FALSE, 0, 0},
      {"a block of 100 bytes", edid(100, 1, 3), TRUE, 100, 0x103},
      {"a block of 200 bytes", edid(200, 1, 4), TRUE, 200, 0x104},
      {"the header alone", edid(20, 0, 0), TRUE, 20, 0},
      {"version 1.1 shorter than a block", edid(100, 1, 1), TRUE, 100, 0x101},
      {"shorter than the header", std::vector<UCHAR>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, FALSE, 0, 0},
      {"longer than two blocks", edid(257, 1, 3), FALSE, 0, 0},
      {"no value", {}, FALSE, 0, 0},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    SetDword("DFPRULE_UseEmulatedEdid", 1);
    if (!c.value.empty()) SetBytes("DFPOption_EmulatedEdid", c.value);
    DfpObject o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo)) << c.what;
    ASSERT_TRUE(o.gdo.ulCapsA & GDO_A_READ_DDC_BLOCK) << c.what;
    EXPECT_TRUE(o.gdo.DetectDisplay(o.state())) << c.what;  // always there
    std::vector<UCHAR> record(12 + 256, 0xEE);
    auto* block = reinterpret_cast<DAL_EDID*>(record.data());
    EXPECT_EQ(o.gdo.ReadDdcBlock(o.state(), block), c.read) << c.what;
    ULONG size = 0, version = 0;
    std::memcpy(&size, record.data(), 4);
    std::memcpy(&version, record.data() + 4, 4);
    EXPECT_EQ(version, c.version) << c.what;
    if (!c.read) continue;
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_TRUE(std::equal(c.value.begin(), c.value.begin() + c.size, record.begin() + 12)) << c.what;
    // Past the value the data area is cleared, never left as it was.
    for (size_t i = 12 + std::min<size_t>(c.value.size(), 256); i < record.size(); ++i)
      ASSERT_EQ(record[i], 0) << c.what << " byte " << i - 12;
  }
  // Without the rule the panel has its wires and no block.
  ResetMiniport();
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  EXPECT_FALSE(o.gdo.ulCapsA & GDO_A_READ_DDC_BLOCK);
}

// The external port on a command-table ROM: built only where the ROM gives its encoder table a revision
// (families 56, 58, 59), switched by output table 26 and set up by table 8 at each mode set.
TEST_F(Dfp, TheExternalPortOfACommandTableRomRunsItsTables) {
  Board& b = UseBoard("zel-v2");
  b.Serve();
  auto externalPort = [&](ULONG family, DfpObject& first, DfpObject& second) {
    const MP_ADAPTER_INFO i = b.Info(family);
    if (!bDFPEnable(Handle(), first.state(), &i, &first.gdo) || !first.gdo.EnableSibling) return false;
    return first.gdo.EnableSibling(Handle(), second.state(), first.state(), &i, &second.gdo) &&
           second.gdo.ulDisplayType == GDO_DISPLAY_DFPX;
  };
  {
    DfpObject first, second;
    EXPECT_FALSE(externalPort(46, first, second)) << "no encoder table revision on this family";
  }
  std::vector<std::pair<ULONG, std::vector<UCHAR>>> runs;
  MP().library = [&](ULONG table, PVOID block) {
    const UCHAR* p = static_cast<const UCHAR*>(block);
    runs.emplace_back(table, std::vector<UCHAR>(p, p + (table == 8 ? 12 : 4)));
    return 0u;
  };
  for (ULONG family : {56u, 58u, 59u}) {
    DfpObject first, second;
    ASSERT_TRUE(externalPort(family, first, second)) << family;
    runs.clear();
    second.gdo.EnableOutput(second.state(), 1);
    second.gdo.DisableOutput(second.state(), 1);
    DAL_MODE m{0, 1280, 1024, 32, 60};
    second.gdo.SetMode(second.state(), &m, 1, nullptr, nullptr);
    ASSERT_EQ(runs.size(), 3u) << family;
    EXPECT_EQ(runs[0], (std::pair<ULONG, std::vector<UCHAR>>{26, {1, 7, 0, 0}})) << family;
    EXPECT_EQ(runs[1], (std::pair<ULONG, std::vector<UCHAR>>{26, {0, 7, 0, 0}})) << family;
    EXPECT_EQ(runs[2].first, 8u);
    EXPECT_EQ(runs[2].second[0], 1u);
    EXPECT_EQ(runs[2].second[1] & 0x1, 0u) << "a single-link port";
  }
  MP().library = nullptr;
  // Run by the ROM, the output table switches the port the monitor hangs on.
  DfpObject first, second;
  ASSERT_TRUE(externalPort(56, first, second));
  second.gdo.EnableOutput(second.state(), 0);
  EXPECT_EQ(b.chip().peek(162) & 0x4, 0x4u);
  second.gdo.DisableOutput(second.state(), 0);
  EXPECT_EQ(b.chip().peek(162) & 0x4, 0u);
  // The encoder table sets the port's transmitter up over I2C at each mode set: on, one link, and the
  // 24-bit data of a panel whose identification says so.
  using sim::hw::rom::kExtTransmitterOn, sim::hw::rom::kExtTransmitter24Bit;
  EXPECT_EQ(b.chip().connectors().external_transmitter_control(), std::optional<std::uint8_t>(0));
  DAL_MODE m{0, 1280, 1024, 32, 60};
  second.gdo.SetMode(second.state(), &m, 0, nullptr, nullptr);
  EXPECT_EQ(b.chip().connectors().external_transmitter_control(), std::optional<std::uint8_t>(kExtTransmitterOn));
  ASSERT_TRUE(second.gdo.InitializeDevice);
  std::vector<UCHAR> block(12 + 256, 0);  // a first-version block: the panel is 24-bit
  second.gdo.InitializeDevice(second.state(), reinterpret_cast<DAL_EDID*>(block.data()));
  second.gdo.SetMode(second.state(), &m, 0, nullptr, nullptr);
  EXPECT_EQ(b.chip().connectors().external_transmitter_control(),
            std::optional<std::uint8_t>(kExtTransmitterOn | kExtTransmitter24Bit));
}


// ---- the panel's power sequences from the ROM ----

struct DfpSeqStep {
  ULONG mask, value;
  USHORT delayMs;
};
// A 31-byte GPIO sequence record: kind byte 1, then three steps.
std::vector<std::uint8_t> DfpGpioRecord(const DfpSeqStep (&steps)[3]) {
  std::vector<std::uint8_t> r(31, 0);
  r[0] = 1;
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) r[1 + 10 * i + b] = std::uint8_t(steps[i].mask >> 8 * b);
    for (int b = 0; b < 4; ++b) r[5 + 10 * i + b] = std::uint8_t(steps[i].value >> 8 * b);
    r[9 + 10 * i] = std::uint8_t(steps[i].delayMs), r[10 + 10 * i] = std::uint8_t(steps[i].delayMs >> 8);
  }
  return r;
}

std::vector<DAL_SERVICE_REQUEST> g_dfpI2c;
// When set, the recorded bytes also go onto the board's wires through an I2C engine object's software
// engine (as the layer sends them), so a device on the line receives them.
struct DfpI2cWires {
  std::vector<UCHAR> block;
  I2C_ENGINE_INTERFACE record{};
};
DfpI2cWires* g_dfpWires = nullptr;
ULONG DfpRecordI2c(PVOID, DAL_SERVICE_REQUEST* r) {
  if (r->ulType != DAL_SERVICE_I2C) return DAL_SERVICE_NOT_SUPPORTED;
  g_dfpI2c.push_back(*r);
  if (g_dfpWires && r->ulWriteCount < DAL_SERVICE_MAX_DATA) {
    I2C_ENGINE_INTERFACE& e = g_dfpWires->record;
    PVOID o = g_dfpWires->block.data();
    UCHAR bytes[DAL_SERVICE_MAX_DATA + 1];
    bytes[0] = UCHAR(r->ulFirstByte);
    std::memcpy(bytes + 1, r->aucData, r->ulWriteCount);
    e.ResetEngine(o, 0, r->ulLine);
    e.SetSpeed(o, 0, r->ulLine, 100, 0, 0);
    r->ulResult = e.Transfer(o, 0, r->ulLine, 1, r->ulAddress & ~1u, bytes, r->ulWriteCount + 1, 1, 1, 0);
    e.StopTransaction(o, 0, r->ulLine);
  }
  return DAL_SERVICE_DONE;
}

// A board whose legacy ROM carries the panel's power sequences; the simulated panel knows them too.
class DfpRomPower : public ObjectTest {
 protected:
  Board& Use(const std::string& key, std::vector<std::uint8_t> on, std::vector<std::uint8_t> off) {
    sim::hw::RigDesc rig = cail_test::OneBoard("zel-d2");
    auto recipe = std::make_shared<sim::hw::RomRecipe>();
    recipe->flat_panel_on = std::move(on), recipe->flat_panel_off = std::move(off);
    rig.boards[0].rom_recipe = recipe;
    sim::hw::MonitorDesc d;
    d.output = Output::Dfp;
    d.model = "Generic panel";
    rig.boards[0].monitors.push_back(d);
    Board& b = UseRig(key, rig);
    info = b.Info();
    return b;
  }
  void RunController() {
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    DAL_MODE m{0, 1024, 768, 32, 60};
    ASSERT_EQ(p.gco.SetModeExtended(p.state(), &m, 0, kDfpBase, kDfpPitch, GDO_DISPLAY_DFP, nullptr), 1u);
  }
  sim::hw::Image Screen(Board& b) { return sim::hw::RenderOutput(b.chip(), Output::Dfp); }
  // Virtual milliseconds `run` took.
  template <typename F>
  std::uint64_t Took(Board& b, F run) {
    const std::uint64_t before = b.chip().now();
    run();
    return (b.chip().now() - before) / 1'000'000;
  }
  Prepared p;
  MP_ADAPTER_INFO info{};
};

TEST_F(DfpRomPower, AGpioSequencedPanelLightsOnlyThroughItsSequence) {
  g_dfpI2c.clear();
  const DfpSeqStep on[3] = {{~0x10u, 0x10, 5}, {~0x20u, 0x20, 10}, {~0x40u, 0x40, 20}};
  const DfpSeqStep off[3] = {{~0x40u, 0, 4}, {~0x20u, 0, 6}, {~0x10u, 0, 8}};
  Board& b = Use("dfp-gpio-power", DfpGpioRecord(on), DfpGpioRecord(off));
  RunController();
  DfpObject o;
  o.gdo.pfnService = DfpRecordI2c;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_EQ(o.gdo.ulDisplayType, GDO_DISPLAY_DFP);
  sim::hw::Chip& chip = b.chip();
  chip.write_register(102, 0x1), chip.write_register(103, 0), chip.write_register(104, 0);
  o.gdo.DisableOutput(o.state(), 0);
  EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);

  // The transmitter alone does not light a panel whose power lines are low.
  chip.write_register(161, chip.read_register(161) | 0x4);
  sim::hw::Image img = Screen(b);
  EXPECT_EQ(img.judgement, Judgement::NoSignal);
  EXPECT_EQ(img.reason, "the panel's power sequence has not run");
  chip.write_register(161, chip.read_register(161) & ~0x4u);

  // On: steps 1 and 2 with their delays, the transmitter, the last delay and step 3.
  EXPECT_GE(Took(b, [&] { o.gdo.EnableOutput(o.state(), 0); }), 35u);
  img = Screen(b);
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(chip.read_register(103) & 0x70, 0x70u);
  EXPECT_EQ(chip.read_register(104) & 0x70, 0x70u);
  EXPECT_EQ(chip.read_register(102), 0x1u) << "the prepared bits are given back";

  // Off: step 1, 25 ms, steps 2 and 3 with their delays.
  const std::uint64_t offMs = Took(b, [&] { o.gdo.DisableOutput(o.state(), 0); });
  EXPECT_GE(offMs, 4u + 25 + 6 + 8);
  EXPECT_EQ(chip.read_register(103) & 0x70, 0u);
  EXPECT_EQ(chip.read_register(102), 0x1u);
  EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
  EXPECT_TRUE(g_dfpI2c.empty());
}

// A register-table sequence replaces the object's own programming: writes, read-modify-writes, waits and
// I2C bytes through the layer, in order; an entry of an unknown kind ends the table.
TEST_F(DfpRomPower, ARegisterTableSequenceRunsAloneAndSendsItsI2cBytes) {
  auto entryWrite = [](std::vector<std::uint8_t>& t, ULONG reg, ULONG v) {
    t.insert(t.end(), {std::uint8_t(reg), std::uint8_t(reg >> 8), std::uint8_t(v), std::uint8_t(v >> 8),
                       std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  auto entryRmw = [](std::vector<std::uint8_t>& t, ULONG reg, ULONG andMask, ULONG orBits) {
    const ULONG w = 0x4000 | reg;
    t.insert(t.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
    for (ULONG v : {andMask, orBits})
      t.insert(t.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  std::vector<std::uint8_t> on{2, 0, 0, 6};
  entryWrite(on, 103, 0x70);
  on.insert(on.end(), {0x00, 0x60, 12, 0});               // wait 12 ms
  entryRmw(on, 161, ~0x2u, 0x4);                           // the transmitter, as the ROM does it
  on.insert(on.end(), {0x04, 0xC0, 0x70, 0x08, 0x01});     // I2C: line 4, device 0x70, register 8, data 1
  on.insert(on.end(), {0x00, 0xA0});                       // unknown kind: the table ends here
  entryWrite(on, 103, 0);                                  // never reached
  std::vector<std::uint8_t> off{2, 0, 0, 1};
  entryRmw(off, 161, ~0x4u, 0x2);
  Board& b = Use("dfp-table-power", on, off);
  RunController();
  sim::hw::Chip& chip = b.chip();
  // The bytes reach the panel's transmitter over the wires of DDC register 26 (line 4), through the
  // engine object of a family that has one.
  DfpI2cWires wires;
  wires.block.assign(I2C_ENGINE_MIN_PRIVATE_SIZE, 0);
  wires.record.ulSize = I2C_ENGINE_MIN_PRIVATE_SIZE;
  const MP_ADAPTER_INFO engineInfo = b.Info(46);
  ASSERT_TRUE(bI2CEnable(Handle(), wires.block.data(), &engineInfo, &wires.record, nullptr));
  g_dfpWires = &wires;
  struct Unset {
    ~Unset() { g_dfpWires = nullptr; }
  } unset;

  // The off table may carry I2C bytes: without the layer's service the panel gets no object.
  {
    DfpObject none;
    EXPECT_FALSE(bDFPBuildInterface(Handle(), none.state(), &info, &none.gdo, GDO_DISPLAY_DFP));
  }
  DfpObject o;
  o.gdo.pfnService = DfpRecordI2c;
  ASSERT_TRUE(bDFPBuildInterface(Handle(), o.state(), &info, &o.gdo, GDO_DISPLAY_DFP));
  o.gdo.DisableOutput(o.state(), 0);
  ASSERT_EQ(chip.read_register(161) & 0x6, 0x2u);
  const ULONG r169 = chip.read_register(169), r857 = chip.read_register(857);
  g_dfpI2c.clear();
  EXPECT_GE(Took(b, [&] { o.gdo.EnableOutput(o.state(), 0); }), 12u);
  EXPECT_EQ(chip.read_register(103), 0x70u);
  EXPECT_EQ(chip.read_register(161) & 0x6, 0x4u);
  EXPECT_EQ(chip.read_register(169), r169) << "the object's own programming did not run";
  EXPECT_EQ(chip.read_register(857), r857);
  ASSERT_EQ(g_dfpI2c.size(), 1u);
  EXPECT_EQ(g_dfpI2c[0].ulSubType, 2u);
  EXPECT_EQ(g_dfpI2c[0].ulFlags, 296u) << "the flags word of the objects' I2C writes";
  EXPECT_EQ(g_dfpI2c[0].ulLine, 4u);
  EXPECT_EQ(g_dfpI2c[0].ulAddress, 0x70u);
  EXPECT_EQ(g_dfpI2c[0].ulFirstByte, 0x08u);
  EXPECT_EQ(g_dfpI2c[0].ulWriteCount, 1u);
  EXPECT_EQ(g_dfpI2c[0].aucData[0], 0x01u);
  EXPECT_EQ(g_dfpI2c[0].ulResult, 0u) << "the transmitter acknowledged";
  const sim::hw::PanelTransmitter* transmitter = chip.connectors().panel_transmitter(0x70);
  ASSERT_NE(transmitter, nullptr);
  EXPECT_EQ(transmitter->reg(0x08), 0x01);
  EXPECT_EQ(Screen(b).judgement, Judgement::Picture);
  o.gdo.DisableOutput(o.state(), 0);
  EXPECT_EQ(chip.read_register(161) & 0x6, 0x2u);
  EXPECT_EQ(Screen(b).judgement, Judgement::NoSignal);
}


// On family 5 the miniport's display-active flag follows the panel: an object built while the panel is on
// reports it active at start, one built after it went off does not.
TEST_F(Dfp, TheDisplayActiveFlagFollowsThePanelOnFamily5) {
  Board& b = UseBoard("zel-s1");
  b.Serve();
  const MP_ADAPTER_INFO i = b.Info();
  DfpObject panel;
  ASSERT_TRUE(bDFPEnable(Handle(), panel.state(), &i, &panel.gdo));
  ASSERT_EQ(panel.gdo.ulDisplayType, GDO_DISPLAY_DFP);
  EXPECT_EQ(panel.gdo.ulActiveAtStart, 0u);
  panel.gdo.EnableOutput(panel.state(), 0);
  DfpObject later;
  ASSERT_TRUE(bDFPEnable(Handle(), later.state(), &i, &later.gdo));
  EXPECT_EQ(later.gdo.ulActiveAtStart, 1u) << "the panel is on";
  panel.gdo.DisableOutput(panel.state(), 0);
  DfpObject after;
  ASSERT_TRUE(bDFPEnable(Handle(), after.state(), &i, &after.gdo));
  EXPECT_EQ(after.gdo.ulActiveAtStart, 0u) << "the panel went off";
}

// A command-table ROM names the connector kind itself: the connector record carries it unmapped.
TEST_F(Dfp, ACommandTableRomsConnectorKindIsReportedAsItSays) {
  Board& b = UseBoard("zel-v2");
  b.Serve();
  ASSERT_EQ(b.chip().config().rom_kind, sim::hw::RomKind::CommandTable);
  const MP_ADAPTER_INFO i = b.Info(56);
  DfpObject first, second;
  ASSERT_TRUE(bDFPEnable(Handle(), first.state(), &i, &first.gdo));
  ASSERT_TRUE(first.gdo.EnableSibling);
  ASSERT_TRUE(first.gdo.EnableSibling(Handle(), second.state(), first.state(), &i, &second.gdo));
  for (DfpObject* o : {&first, &second}) {
    const GCO_ROM_VIEW rom = GcoRom(&o->dfp()->Start);
    const ULONG kind = ulGCOGetRomDeviceType(rom, o->gdo.ulDisplayType);
    SCOPED_TRACE(o->gdo.ulDisplayType);
    ASSERT_NE(kind, 0u);
    GDO_CONNECTOR_INFO six{9, 9, 9, {9, 9, 9}};
    EXPECT_EQ(o->gdo.GetConnectorInfo(o->state(), &six), 1u);
    EXPECT_EQ(six.ulConnector, 4u);
    EXPECT_EQ(six.ulConnectorKind, kind);
    EXPECT_EQ(six.ulReserved4 | six.aulReserved[0] | six.aulReserved[1] | six.aulReserved[2], 0u);
  }
}

// The board's ROM with the internal panel's connector entry (bit 4 clear, kind 3) rewritten to `entry`.
std::vector<UCHAR> WithDfpConnectorEntry(const std::vector<UCHAR>& rom, USHORT entry) {
  std::vector<UCHAR> image = rom;
  const ULONG header = image[0x48] | image[0x49] << 8;
  const ULONG table = image[header + 80] | image[header + 81] << 8;
  const ULONG count = image[table + 1] & 0xF;
  for (ULONG at = table + 2; at < table + 2 + 2 * count; at += 2) {
    const ULONG e = image[at] | image[at + 1] << 8;
    if ((e >> 12) == 3 && !(e & 0x10)) image[at] = UCHAR(entry), image[at + 1] = UCHAR(entry >> 8);
  }
  return image;
}
MP_ADAPTER_INFO WithRom(MP_ADAPTER_INFO i, std::vector<UCHAR>& image) {
  i.pvRomImage = image.data();
  i.pvRomData = image.data() + (image[0x48] | image[0x49] << 8);
  return i;
}

// A 480-line interlaced mode (the layer's mode flag 0x1) goes to the panel only on an interlaced timing
// (timing flag 0x2) of its own width; the layer's low-resolution flag (0x2) says nothing about interlace.
TEST_F(Dfp, A480LineInterlacedModeNeedsAnInterlacedTimingOfItsWidth) {
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_TRUE(o.gdo.ulCapsB & GDO_B_MODE_SUPPORTED_EX);
  const struct {
    const char* what;
    ULONG modeFlags, width, timingWidth, timingFlags;
    BOOL supported;
  } cases[] = {
      {"interlaced on an interlaced timing of its width", 0x1, 720, 720, 0x2, TRUE},
      {"interlaced on a progressive timing", 0x1, 720, 720, 0x0, FALSE},
      {"interlaced on an interlaced timing of another width", 0x1, 720, 704, 0x2, FALSE},
      {"a low-resolution progressive mode", 0x2, 512, 512, 0x0, TRUE},
      {"progressive", 0x0, 640, 640, 0x0, TRUE},
  };
  for (const auto& c : cases) {
    DAL_MODE m{c.modeFlags, c.width, 480, 32, c.modeFlags & 0x1 ? 30u : 60u};
    GCO_CRTC_TIMING t{};
    t.usFlags = USHORT(c.timingFlags);
    t.usHDisplay = USHORT(c.timingWidth);
    t.usVDisplay = 480;
    t.usPixelClock = 2700;
    EXPECT_EQ(o.gdo.IsModeSupportedEx(o.state(), &m, &t, 0), c.supported) << c.what;
  }
}

// Under the rule that hands the panel's DDC line to the layer's I2C layer, record word 17 names the
// engine line of the GPIO register the line uses (register 26: 4, 25: 2, 24: 3), 0 where the engine has
// none (the hooks then serve); it stays 0 on family 5, whose layer picks the connector through the slot,
// and without the connector hook.
TEST_F(Dfp, TheI2cLayerGetsTheEngineLineOfThePanelsWires) {
  const struct {
    const char* what;
    ULONG family;
    USHORT entry;  // the internal panel's connector entry
    std::vector<std::pair<std::string, ULONG>> registry;
    ULONG register_, word17;
  } cases[] = {
      {"line 2", 42, 0x3200, {}, 25, 2},
      {"line 3", 42, 0x3300, {}, 24, 3},
      {"line 1 on register 26", 42, 0x3100, {}, 26, 4},
      {"line 4 on register 27, which the engine lacks", 42, 0x3400, {}, 27, 0},
      {"family 5 chooses through the slot", 5, 0x3100, {}, 25, 0},
      {"no connector hook", 42, 0x3300, {{"DFPHOOK_SetDisplayConnector", 0}}, 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    SetDword("Q9GxO_UseI2cLayer", 1);
    for (auto& [name, value] : c.registry) SetDword(name, value);
    std::vector<UCHAR> image = WithDfpConnectorEntry(board->rom, c.entry);
    const MP_ADAPTER_INFO i = WithRom(board->Info(c.family), image);
    DfpObject o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &i, &o.gdo));
    ASSERT_EQ(o.gdo.ulDisplayType, GDO_DISPLAY_DFP);
    EXPECT_EQ(o.dfp()->ulDdcRegister, c.register_);
    EXPECT_EQ(o.gdo.ulDdcLine, c.word17);
    EXPECT_TRUE(o.gdo.ulCapsB & GDO_B_READ_LINE) << "the hooks stay for the layer's own reads";
  }
}

// The connector record of a legacy ROM's panel: the kind of its connector entry as the layer numbers
// connectors (DVI-I 3 stays 3, DVI-D 4 becomes 2), the object's kind 4 in the first word.
TEST_F(Dfp, TheConnectorRecordCarriesTheMappedKindOfTheRomsEntry) {
  for (const auto& [entry, kind] : {std::pair<USHORT, ULONG>{0x3200, 3}, {0x4200, 2}}) {
    ResetMiniport();
    std::vector<UCHAR> image = WithDfpConnectorEntry(board->rom, entry);
    const MP_ADAPTER_INFO i = WithRom(info, image);
    DfpObject o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &i, &o.gdo));
    ASSERT_TRUE(o.gdo.ulCapsB & GDO_B_CONNECTOR_INFO);
    GDO_CONNECTOR_INFO six{9, 9, 9, {9, 9, 9}};
    EXPECT_EQ(o.gdo.GetConnectorInfo(o.state(), &six), 1u) << entry;
    EXPECT_EQ(six.ulConnector, 4u);
    EXPECT_EQ(six.ulConnectorKind, kind) << entry;
    EXPECT_EQ(six.ulReserved4 | six.aulReserved[0] | six.aulReserved[1] | six.aulReserved[2], 0u);
  }
}

// With "DFPRULE_HotplugSupported" 0 the panel's hot-plug sense is never armed, whether the object is
// built, asked or switched on while the sense line is high, and the record announces no hot-plug.
TEST_F(Dfp, WithoutTheHotPlugRuleTheSenseIsNeverArmed) {
  SetDword("DFPRULE_HotplugSupported", 0);
  sim::hw::Chip& chip = board->chip();
  sim::hw::MonitorDesc d;
  d.output = Output::Dfp;
  d.model = "Generic panel";
  chip.attach_monitor(Output::Dfp, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  chip.write_register(161, chip.read_register(161) | 0x1000);
  DfpObject o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  EXPECT_EQ(o.gdo.ulOptionCaps, 0u);
  EXPECT_EQ(o.gdo.ulDeviceWord, 0u);
  EXPECT_EQ(chip.read_register(161) & 0x1000, 0u) << "built";
  const bool sensed = (chip.read_register(161) & 0x100) != 0;
  ASSERT_TRUE(o.gdo.IsHotPluggable);
  EXPECT_FALSE(o.gdo.IsHotPluggable(o.state()));
  EXPECT_EQ(chip.read_register(161) & 0x1000, 0u) << "asked";
  o.gdo.EnableOutput(o.state(), 0);
  EXPECT_EQ(chip.read_register(161) & 0x1000, 0u) << "switched on";
  EXPECT_TRUE(sensed) << "the panel's sense line was high throughout";
}
}  // namespace
}  // namespace gco_test
