// The objects of a command-table chip on a booted board: what each builds from the ROM and the layer's
// answers, the outputs switched by the ROM's tables as the monitor sees them, the flat panel's encoder
// set-up and output format, and the emulated identification.
#include <cstring>
#include <map>
#include <vector>

#include "gco_kit.h"
#include "gdo/gdo.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"
#include "machine/test_pattern.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

// The layer as the objects see it: questions of type 1 answered per subtype or adjustment group, the
// controller's timing (type 2 subtype 4) from `timing`.
struct Layer {
  // The key is the group number, which arrives in the request's ulResult. A group that is absent
  // here is refused just like one set to DAL_SERVICE_NOT_SUPPORTED.
  std::map<ULONG, ULONG> groups{{2, DAL_SERVICE_DONE}, {3, DAL_SERVICE_DONE}, {7, DAL_SERVICE_DONE}};
  ULONG typeAnswer = DAL_SERVICE_DONE;
  ULONG formatAnswer = DAL_SERVICE_DONE;
  // LayerService copies this byte for byte into the reply, so a test sets it before the call that
  // reads the timing.
  GCO_CRTC_TIMING timing{};
  // Holds copies taken before an answer is written, so a test sees the fields as the object sent
  // them.
  std::vector<DAL_SERVICE_REQUEST> asked;
};
// LayerService ignores its context argument and reaches the test's answers through this pointer.
// It dereferences the pointer unchecked, so it must be set before an object is built or called.
Layer* g_layer = nullptr;

ULONG LayerService(PVOID, DAL_SERVICE_REQUEST* r) {
  Layer& l = *g_layer;
  // Record first: the timing answer below overwrites the request from ulFlags onward.
  l.asked.push_back(*r);
  if (r->ulType == DAL_SERVICE_CONTROLLER && r->ulSubType == 4) {
    // The reply overlays the request itself, starting at ulFlags. The request must therefore have
    // room for a whole GCO_CRTC_TIMING from that field on.
    std::memcpy(&r->ulFlags, &l.timing, sizeof l.timing);
    return DAL_SERVICE_DONE;
  }
  if (r->ulType != DAL_SERVICE_OBJECT) return DAL_SERVICE_NOT_SUPPORTED;
  if (r->ulSubType == 4) return l.typeAnswer;
  if (r->ulSubType == 8) return l.formatAnswer;
  // Any other subtype of a type 1 question is taken as a question about an adjustment group, with
  // ulResult as input.
  auto it = l.groups.find(r->ulResult);
  return it == l.groups.end() ? DAL_SERVICE_NOT_SUPPORTED : it->second;
}

// Pairs an interface with the private state its methods take as first argument. The constructor
// fills the three fields the caller owns (size, owner, service callback); the entry under test has
// to fill the rest.
struct Object {
  // 64-bit elements keep the block aligned for the state structures laid over it. The division
  // rounds down, so GDO_PRIVATE_BLOCK_SIZE has to be a multiple of 8 for the block to be long
  // enough.
  Object() : block(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0) {
    gdo.ulSize = GDO_INTERFACE_SIZE;
    gdo.pvOwner = &kOwner;
    gdo.pfnService = LayerService;
  }
  PVOID state() { return block.data(); }
  GDO_INTERFACE gdo{};
  std::vector<std::uint64_t> block;
};

class CmdObjects : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    g_layer = &layer;
    board = &UseBoard("zel-v6");
    board->Serve();
    // Family 60 has a command-table row. Family 59 has none, which
    // NoObjectWithoutCommandTablesADeviceEntryOrAFamilyRow relies on.
    info = board->Info(60);
  }
  void TearDown() override {
    // The flat panel's mode-set test installs a hook that captures a local vector by reference.
    // That vector is gone once the test body ends, so the hook is dropped before the base class
    // tears down.
    MP().library = nullptr;
    g_layer = nullptr;
    ObjectTest::TearDown();
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Layer layer;
};

using Entry = BOOL (*)(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*);

// True when nothing but the caller's own three fields is set. Refused builds are checked with it:
// an entry that answers FALSE must leave no slot, capability bit or name behind.
bool BodyClear(const GDO_INTERFACE& g) {
  GDO_INTERFACE expect{};
  expect.ulSize = g.ulSize, expect.pvOwner = g.pvOwner, expect.pfnService = g.pfnService;
  return std::memcmp(&g, &expect, sizeof g) == 0;
}

TEST_F(CmdObjects, EachEntryBuildsItsObjectFromTheRom) {
  struct Case {
    const char* what;
    Entry entry;
    ULONG type;
    const char* name;
    // The names differ from the interface's: properties is compared with ulDisplayFlags and flags
    // with ulOptionCaps. A connectorWord0 of 0 skips the connector record check, as for the LCD.
    ULONG properties, exclusion, flags, line, connectorWord0, connectorKind;
  };
  // The ROM's devices: CRT on connector 0x11 (VGA, DDC register 26 = engine line 4), the flat panel on
  // 0x22 (DVI-I, register 25 = line 2); the board has no LCD, so that object's line is 0.
  const Case cases[] = {
      {"CRT", bCRTEnable, GDO_DISPLAY_CRT, "Q9 CRT", 0, 0, 0x30, 4, 3, 1},
      {"flat panel", bDFPEnable, GDO_DISPLAY_DFP, "Q9 DFP", 0, 0, 0x2, 2, 4, 3},
      {"LCD", bLCDEnable, GDO_DISPLAY_LCD, nullptr, 0x2, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Object o;
    ASSERT_TRUE(c.entry(Handle(), o.state(), &info, &o.gdo)) << c.what;
    const GDO_INTERFACE& g = o.gdo;
    EXPECT_EQ(g.ulVersion, GDO_INTERFACE_VERSION) << c.what;
    EXPECT_EQ(g.ulDisplayType, c.type) << c.what;
    // A null name means the row makes no claim about pszName.
    if (c.name) {
      EXPECT_STREQ(g.pszName, c.name) << c.what;
    }
    EXPECT_EQ(g.ulDisplayFlags, c.properties) << c.what;
    EXPECT_EQ(g.ulExclusionMask, c.exclusion) << c.what;
    EXPECT_EQ(g.ulOptionCaps, c.flags) << c.what;
    EXPECT_EQ(g.ulDdcLine, c.line) << c.what;
    // Every mandatory slot is filled, the output switches included.
    for (const void* slot : {(const void*)g.Release, (const void*)g.Enable, (const void*)g.DetectDisplay,
                             (const void*)g.IsModeSupported, (const void*)g.DisableOutput,
                             (const void*)g.EnableOutput, (const void*)g.SetMode})
      EXPECT_NE(slot, nullptr) << c.what;
    EXPECT_FALSE(g.DetectDisplay(o.state())) << c.what << ": the layer finds the monitor over DDC";
    // Table 34's revision byte is never stored for these chips, so no object offers blanking.
    EXPECT_EQ(g.Blank, nullptr) << c.what;
    EXPECT_FALSE(g.ulCapsA & GDO_A_BLANK) << c.what;
    if (c.connectorWord0) {
      // Filled with 9, a value no row expects, so a field the object fails to write shows up as a
      // mismatch.
      GDO_CONNECTOR_INFO six{9, 9, 9, {9, 9, 9}};
      ASSERT_TRUE(g.ulCapsB & GDO_B_CONNECTOR_INFO) << c.what;
      EXPECT_EQ(g.GetConnectorInfo(o.state(), &six), 1u);
      EXPECT_EQ(six.ulConnector, c.connectorWord0) << c.what;
      EXPECT_EQ(six.ulConnectorKind, c.connectorKind) << c.what;
    }
  }
  // The LCD object offers nothing to set: no modes, no timing.
  Object lcd;
  ASSERT_TRUE(bLCDEnable(Handle(), lcd.state(), &info, &lcd.gdo));
  // There is room for four modes, so the count of 0 below comes from the object and not from a
  // full buffer.
  DAL_MODE modes[4]{};
  GCO_CRTC_TIMING t{};
  EXPECT_EQ(lcd.gdo.GetModeList(lcd.state(), modes, 4), 0u);
  EXPECT_FALSE(lcd.gdo.GetModeTiming(lcd.state(), modes, &t, 0, 0));
}

// The CRT library hands out the second CRT as the sibling; the flat-panel library's external port is not
// driven through the command tables.
TEST_F(CmdObjects, TheSecondCrtExcludesTvAndComponentVideoAndNoExternalPanelIsBuilt) {
  Object first, second;
  ASSERT_TRUE(bCRTEnable(Handle(), first.state(), &info, &first.gdo));
  ASSERT_TRUE(first.gdo.ulCapsB & GDO_B_SIBLING);
  second.gdo.ulSize = GDO_INTERFACE_SIZE;
  // The new object's state goes before the existing object's. Both are plain PVOIDs, so swapping
  // them would still compile.
  ASSERT_TRUE(first.gdo.EnableSibling(Handle(), second.state(), first.state(), &info, &second.gdo));
  EXPECT_EQ(second.gdo.ulDisplayType, GDO_DISPLAY_CRT2);
  EXPECT_STREQ(second.gdo.pszName, "Q9 CRT2");
  EXPECT_EQ(second.gdo.ulDisplayFlags, 0x4u);
  EXPECT_EQ(second.gdo.ulExclusionMask, GDO_DISPLAY_TV | GDO_DISPLAY_CV);
  Object third;
  // The chain ends here: the second CRT has the sibling slot filled too, but it answers FALSE.
  EXPECT_FALSE(second.gdo.EnableSibling(Handle(), third.state(), second.state(), &info, &third.gdo));

  Object dfp, dfpx;
  ASSERT_TRUE(bDFPEnable(Handle(), dfp.state(), &info, &dfp.gdo));
  EXPECT_FALSE(dfp.gdo.EnableSibling(Handle(), dfpx.state(), dfp.state(), &info, &dfpx.gdo));
  EXPECT_TRUE(BodyClear(dfpx.gdo));
}

// Each row varies the layer's answers or the registry and compares ulCapsA exactly, then checks
// that a range slot is filled just when its capability bits are set. The sync and format bits
// appear in every built row, so they do not depend on groups 2, 3 or 7.
TEST_F(CmdObjects, TheLayersAnswersDecideTheObjectAndItsAdjustments) {
  // The masks share no bits, so they add up: with every group accepted and no colour option, the
  // value is 0xDE80F9 plus GDO_A_DPMS.
  constexpr ULONG kSync = 0x100000 | 0x40000 | 0x80000, kFormat = 0x8000 | 0x20000, kPosition = 0x30, kSize = 0xC0,
                  kPicture = 0x1 | 0x8 | 0x400000 | 0x800000, kColour = 0x1000000;
  struct Case {
    const char* what;
    ULONG typeAnswer;
    std::vector<ULONG> refusedGroups;
    bool colourOption;
    BOOL built;
    ULONG capsA;
  };
  const Case cases[] = {
      {"every group", DAL_SERVICE_DONE, {}, false, TRUE, kSync | kFormat | kPosition | kSize | kPicture | GDO_A_DPMS},
      {"picture refused", DAL_SERVICE_DONE, {7}, false, TRUE, kSync | kFormat | kPosition | kSize | GDO_A_DPMS},
      {"position and size refused", DAL_SERVICE_DONE, {2, 3}, false, TRUE, kSync | kFormat | kPicture | GDO_A_DPMS},
      {"colour temperature option", DAL_SERVICE_DONE, {}, true, TRUE,
       kSync | kFormat | kPosition | kSize | kPicture | kColour | GDO_A_DPMS},
      {"colour option without the picture group", DAL_SERVICE_DONE, {7}, true, TRUE,
       kSync | kFormat | kPosition | kSize | GDO_A_DPMS},
      {"type refused", DAL_SERVICE_NOT_SUPPORTED, {}, false, FALSE, 0},
      {"type failed", DAL_SERVICE_FAILED, {}, false, FALSE, 0},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    Layer l;
    // The service callback now reads this row's own layer, so refusals do not carry over into the
    // next row. The pointer dangles once the iteration ends.
    g_layer = &l;
    l.typeAnswer = c.typeAnswer;
    for (ULONG g : c.refusedGroups) l.groups[g] = DAL_SERVICE_NOT_SUPPORTED;
    if (c.colourOption) SetDword("GXOEnableColorTemperature", 1);
    Object o;
    EXPECT_EQ(bCRTEnable(Handle(), o.state(), &info, &o.gdo), c.built) << c.what;
    EXPECT_EQ(o.gdo.ulCapsA, c.capsA) << c.what;
    EXPECT_EQ(o.gdo.GetBrightnessRange != nullptr, (c.capsA & 0x1) != 0) << c.what;
    EXPECT_EQ(o.gdo.GetColorTemperatureRange != nullptr, (c.capsA & kColour) != 0) << c.what;
    EXPECT_EQ(o.gdo.GetSizeRange != nullptr, (c.capsA & kSize) != 0) << c.what;
    if (!c.built) {
      EXPECT_TRUE(BodyClear(o.gdo)) << c.what;
    }
    // The flat panel asks the same type question.
    Object d;
    EXPECT_EQ(bDFPEnable(Handle(), d.state(), &info, &d.gdo), c.built) << c.what;
  }
  // The last row's layer is gone, so point back at the fixture's before another object is built.
  // The loop uses EXPECT and not ASSERT, so a failing row cannot skip this line.
  g_layer = &layer;
  Object o;
  ASSERT_TRUE(bCRTEnable(Handle(), o.state(), &info, &o.gdo));
  // GetSizeRange fills two ranges and needs both elements. The later calls are checked through
  // r[0] alone, which they overwrite.
  GXO_ADJUST_RANGE r[2]{};
  o.gdo.GetSizeRange(o.state(), r, 0);
  EXPECT_EQ(r[0].lMinimum, -10);
  EXPECT_EQ(r[0].lMaximum, 10);
  EXPECT_EQ(r[1].lMinimum, -5);
  EXPECT_EQ(r[1].lMaximum, 5);
  o.gdo.GetAdjustment22Range(o.state(), r, 0);
  EXPECT_EQ(r[0].lMinimum, -45);
  EXPECT_EQ(r[0].lMaximum, 45);
  o.gdo.GetHSyncRange(o.state(), r, 0);
  EXPECT_EQ(r[0].lMaximum, 1);
}

TEST_F(CmdObjects, NoObjectWithoutCommandTablesADeviceEntryOrAFamilyRow) {
  struct Case {
    const char* what;
    const char* preset;
    ULONG family;
    bool withoutDevices;
  };
  const Case cases[] = {
      {"a legacy ROM", "zel-d2", 60, false},
      {"a ROM without its device table", "zel-v6", 60, true},
      {"a family without a command-table row", "zel-v6", 59, false},
  };
  for (const Case& c : cases) {
    sim::hw::RomRecipe recipe;
    recipe.kind = sim::hw::RomKind::CommandTable;
    // An empty entry stands for a table the ROM does not have. The recipe is passed to UseBoard
    // for this row alone; the other rows take the preset's own ROM.
    if (c.withoutDevices) recipe.data_tables[sim::hw::rom::kDataDevices] = {};
    Board& b = c.withoutDevices ? UseBoard(c.preset, &recipe) : UseBoard(c.preset);
    b.Serve();
    const MP_ADAPTER_INFO i = b.Info(c.family);
    // The command-table builders are called directly. bCRTEnable does build a CRT on zel-d2 in
    // gdo_crt_test.cpp, so going through it would not show that these builders refuse.
    for (Entry e : {bCRTInitObjectCmd, bDFPInitObjectCmd}) {
      Object o;
      EXPECT_FALSE(e(Handle(), o.state(), &i, &o.gdo)) << c.what;
      EXPECT_TRUE(BodyClear(o.gdo)) << c.what;
    }
    Object lcd;
    // The LCD builder needs the command tables and the family row but no device entry, so it still
    // succeeds when just the device table is missing.
    EXPECT_EQ(bLCDBuildInterfaceCmd(Handle(), lcd.state(), &i, &lcd.gdo), c.withoutDevices ? TRUE : FALSE) << c.what;
  }
}

TEST_F(CmdObjects, TheCrtRefusesATimingAboveFourHundredMegahertz) {
  Object o;
  ASSERT_TRUE(bCRTEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_TRUE(o.gdo.ulCapsB & GDO_B_MODE_SUPPORTED_EX);
  // The same mode goes with every clock below, so the verdict can come from the timing alone.
  DAL_MODE m{0, 2048, 1536, 32, 85};
  struct Case {
    // Counted in units of 10 kHz: 40000 is 400 MHz and 2517 is 25.17 MHz.
    USHORT clock;
    BOOL ok;
  };
  // The limit is inclusive: 40000 passes and 40001 is the first value refused. 0xFFFF is the
  // largest clock the field can hold.
  for (const Case& c : {Case{40000, TRUE}, Case{40001, FALSE}, Case{0xFFFF, FALSE}, Case{2517, TRUE}}) {
    GCO_CRTC_TIMING t{};
    t.usPixelClock = c.clock;
    EXPECT_EQ(o.gdo.IsModeSupportedEx(o.state(), &m, &t, 0), c.ok) << c.clock;
  }
  // Without a timing there is no clock to judge and the mode passes; without a mode the answer is
  // FALSE.
  EXPECT_TRUE(o.gdo.IsModeSupportedEx(o.state(), &m, nullptr, 0));
  EXPECT_FALSE(o.gdo.IsModeSupportedEx(o.state(), nullptr, nullptr, 0));
  // The flat panel takes what its encoder sends: one link to 165 MHz, both links to 330 MHz. (A constant
  // no would leave the panel without a single mode: the layer checks every mode's timing with it.)
  Object d;
  ASSERT_TRUE(bDFPEnable(Handle(), d.state(), &info, &d.gdo));
  // 20250 (202.5 MHz) is too fast for one link but fits two, so it shows that the limit applied is
  // the one for both links, again inclusive.
  for (const Case& c : {Case{6500, TRUE}, Case{16500, TRUE}, Case{20250, TRUE}, Case{33000, TRUE}, Case{33001, FALSE}}) {
    GCO_CRTC_TIMING t{};
    t.usPixelClock = c.clock;
    EXPECT_EQ(d.gdo.IsModeSupportedEx(d.state(), &m, &t, 0), c.ok) << c.clock;
  }
  EXPECT_TRUE(d.gdo.IsModeSupportedEx(d.state(), &m, nullptr, 0));
}

// The outputs light through the ROM's tables only: the picture goes when the object switches its output
// off or the power state asks for it, and comes back when switched on.
TEST_F(CmdObjects, TheRomsTablesSwitchWhatTheMonitorSees) {
  struct Case {
    const char* what;
    Output output;
    unsigned controller;
    Entry entry;
    bool sibling;
    // Table numbers in the order they must run. A CRT switches off in the reverse order of
    // switching on (24, 68 then 68, 24), while the panel runs table 66 both ways.
    std::vector<ULONG> onTables, offTables;
    bool dpms;
  };
  const Case cases[] = {
      {"CRT", Output::Crt, 0, bCRTEnable, false, {24, 68}, {68, 24}, true},
      {"second CRT", Output::Crt2, 1, bCRTEnable, true, {25, 69}, {69, 25}, true},
      {"flat panel", Output::Dfp, 0, bDFPEnable, false, {66}, {66}, false},
  };
  for (const Case& c : cases) {
    sim::hw::MonitorDesc desc;  // 1024x768 at 60 Hz preferred
    auto monitor = std::make_shared<sim::hw::Monitor>(desc, sim::hw::EdidForMonitor(desc));
    board->chip().attach_monitor(c.output, monitor);
    sim::machine::PatternResult shown;
    // Starts the controller with a picture first. The objects under test just switch the output,
    // so a later loss of signal can be put down to them.
    ASSERT_TRUE(sim::machine::ShowTestPattern(board->chip(), c.output, c.controller, 0x00FF00, &shown)) << c.what;
    auto screen = [&] { return sim::hw::RenderOutput(board->chip(), c.output).judgement; };

    Object o, s;
    ASSERT_TRUE(c.entry(Handle(), o.state(), &info, &o.gdo)) << c.what;
    // For the second CRT the object under test is the sibling; the first CRT is built just to
    // create it.
    Object* obj = &o;
    if (c.sibling) {
      s.gdo.ulSize = GDO_INTERFACE_SIZE;
      ASSERT_TRUE(o.gdo.EnableSibling(Handle(), s.state(), o.state(), &info, &s.gdo)) << c.what;
      obj = &s;
    }
    // Returns the tables run since the last call and empties the log, so each comparison covers
    // one step. It also checks that each table returned 0.
    auto tablesRun = [&] {
      std::vector<ULONG> t;
      for (auto [table, result] : MP().executed) {
        EXPECT_EQ(result, 0u) << c.what << " table " << table;
        t.push_back(table);
      }
      MP().executed.clear();
      return t;
    };
    // Drops whatever ran while the pattern was shown and the object was built, so the first
    // comparison sees EnableOutput alone.
    MP().executed.clear();
    obj->gdo.EnableOutput(obj->state(), c.controller);
    EXPECT_EQ(tablesRun(), c.onTables) << c.what;
    ASSERT_EQ(sim::hw::RenderOutput(board->chip(), c.output).judgement, Judgement::Picture)
        << c.what << ": " << sim::hw::RenderOutput(board->chip(), c.output).reason;
    obj->gdo.DisableOutput(obj->state(), 0);
    EXPECT_EQ(tablesRun(), c.offTables) << c.what;
    EXPECT_EQ(screen(), Judgement::NoSignal) << c.what;
    // The argument is 0 even for the second CRT, which runs on controller 1. The same tables must
    // run and the picture must come back all the same.
    obj->gdo.EnableOutput(obj->state(), 0);
    EXPECT_EQ(tablesRun(), c.onTables) << c.what;
    EXPECT_EQ(screen(), Judgement::Picture) << c.what;
    if (c.dpms) {
      for (ULONG state : {2u, 3u, 4u}) {
        obj->gdo.SetDpmsState(obj->state(), state);
        EXPECT_EQ(screen(), Judgement::NoSignal) << c.what << " state " << state;
        obj->gdo.SetDpmsState(obj->state(), 1);
        EXPECT_EQ(screen(), Judgement::Picture) << c.what << " state " << state;
      }
      // Empties the log of the power-state loop; otherwise its tables would be counted against the
      // invalid state below.
      tablesRun();
      obj->gdo.SetDpmsState(obj->state(), 5);  // no such state: nothing runs
      EXPECT_TRUE(tablesRun().empty()) << c.what;
    }
    board->chip().set_monitor_connected(c.output, false);
  }
}

// The encoder is set up for the controller's timing as the layer reads it back: the clock, the second
// link above 165 MHz, and the panel format from the identification the layer passed.
TEST_F(CmdObjects, TheFlatPanelsModeSetSetsTheEncoderUpForTheControllersTiming) {
  std::vector<std::vector<UCHAR>> blocks;
  // Stands in for the run of a library table. It keeps the first four bytes of table 30's
  // parameter block as a copy, and returns 0, the result the tests take as success.
  MP().library = [&](ULONG table, PVOID block) {
    if (table == 30) blocks.emplace_back(static_cast<UCHAR*>(block), static_cast<UCHAR*>(block) + 4);
    return 0u;
  };
  Object o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_TRUE(o.gdo.ulCapsB & GDO_B_INITIALIZE_DEVICE);
  // A record is a 12-byte header followed by up to 256 bytes of identification data.
  std::vector<UCHAR> edid(12 + 256, 0);  // a version-1 block: 18-bit format
  struct Case {
    USHORT clock;
    bool initialize;
    UCHAR flags;
  };
  // Bit 0x1 appears as soon as the clock passes 16500, and bit 0x2 once InitializeDevice has been
  // given the identification. With both, 16501 gives 0x3; 10800 stays on one link and gives 0x2.
  const Case cases[] = {{6500, false, 0x0}, {16500, false, 0x0}, {16501, false, 0x1}, {16501, true, 0x3}, {10800, true, 0x2}};
  for (const Case& c : cases) {
    // A new object for each row, because what InitializeDevice learns stays in the object's state
    // and would colour the rows after it.
    Object d;
    ASSERT_TRUE(bDFPEnable(Handle(), d.state(), &info, &d.gdo));
    if (c.initialize) d.gdo.InitializeDevice(d.state(), reinterpret_cast<DAL_EDID*>(edid.data()));
    layer.timing = {};
    // The clock reaches the encoder from here and not from the mode, which is the same 1280x1024
    // in every row.
    layer.timing.usPixelClock = c.clock;
    blocks.clear();
    DAL_MODE m{0, 1280, 1024, 32, 60};
    d.gdo.SetMode(d.state(), &m, 1, nullptr, nullptr);
    ASSERT_EQ(blocks.size(), 1u) << c.clock;
    // The clock is stored low byte first: 16501 is 0x4075, so the initialized row expects 0x75,
    // 0x40, 0x3, 1.
    EXPECT_EQ(blocks[0], (std::vector<UCHAR>{UCHAR(c.clock), UCHAR(c.clock >> 8), c.flags, 1})) << c.clock;
    // The timing was asked of controller 1.
    ASSERT_FALSE(layer.asked.empty());
    EXPECT_EQ(layer.asked.back().ulType, DAL_SERVICE_CONTROLLER);
    EXPECT_EQ(layer.asked.back().ulController, 1u);
  }
  // A controller the chip does not have sets nothing up.
  blocks.clear();
  DAL_MODE m{0, 1280, 1024, 32, 60};
  // The controllers are numbered from 0, so 2 is the first one beyond the chip's two.
  o.gdo.SetMode(o.state(), &m, 2, nullptr, nullptr);
  EXPECT_TRUE(blocks.empty());
}

// One object goes through all the rows, so what a refused row must keep is the format left by the
// rows before it. The order of the rows matters.
TEST_F(CmdObjects, TheOutputFormatIsKeptOnlyWhenTheLayerAcceptsIt) {
  Object o;
  ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo));
  ASSERT_TRUE(o.gdo.ulCapsA & 0x8000);
  const DFP_CMD_STATE* s = static_cast<const DFP_CMD_STATE*>(o.state());
  struct Case {
    LONG format;
    ULONG answer;
    ULONG value;  // what the layer is asked
    ULONG kept;
  };
  // Format 2 is put to the layer as 1, and formats 0 and 1 as 0. The first row stores 2, the
  // refused 1 leaves it at 2, the accepted 0 replaces it, and the failed 2 leaves 0.
  const Case cases[] = {{2, DAL_SERVICE_DONE, 1, 2}, {1, DAL_SERVICE_NOT_SUPPORTED, 0, 2}, {0, DAL_SERVICE_DONE, 0, 0},
                        {2, DAL_SERVICE_FAILED, 1, 0}};
  for (const Case& c : cases) {
    layer.formatAnswer = c.answer;
    // Building the object asked questions of its own, and the previous row asked one; without this
    // the count of 1 would not hold.
    layer.asked.clear();
    o.gdo.SetOutputFormat(o.state(), c.format);
    ASSERT_EQ(layer.asked.size(), 1u);
    EXPECT_EQ(layer.asked[0].ulSubType, 8u);
    EXPECT_EQ(layer.asked[0].ulValue, c.value) << c.format;
    EXPECT_EQ(s->ulOutputFormat, c.kept) << c.format;
  }
}

// Two registry values take part: the option decides whether the object offers ReadDdcBlock at all,
// while the stored bytes are judged when the block is read. A bad header therefore still leaves
// the slot filled, and the read answers FALSE.
TEST_F(CmdObjects, AnEmulatedIdentificationReplacesTheDdcLine) {
  std::vector<UCHAR> edid(128, 0);
  const UCHAR header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(edid.data(), header, 8);
  // Bytes 18 and 19 hold the EDID version and revision; the record reports them together as 0x103.
  edid[18] = 1, edid[19] = 3;
  struct Case {
    const char* what;
    bool option;
    std::vector<UCHAR> value;
    bool slot;
    BOOL read;
    ULONG size = 0;
  };
  std::vector<UCHAR> bad = edid;
  bad[0] = 0x01;
  // 100 bytes still contain the whole 8-byte header and the version, so they are accepted with
  // that size. Six bytes end inside the header and are refused.
  std::vector<UCHAR> part(edid.begin(), edid.begin() + 100), truncated(edid.begin(), edid.begin() + 6);
  const Case cases[] = {
      {"option and a block", true, edid, true, TRUE, 128},
      {"option and 100 bytes of a block", true, part, true, TRUE, 100},
      {"option and a bad header", true, bad, true, FALSE},
      {"option and a truncated header", true, truncated, true, FALSE},
      {"no option", false, edid, false, FALSE},
  };
  for (const Case& c : cases) {
    // The last row relies on this reset to remove the option that the rows before it set.
    ResetMiniport();
    if (c.option) SetDword("GXOUseDFPEmulatedEdid", 1);
    // Stored in the row without the option too, which shows that the bytes alone do not turn
    // emulation on.
    SetBytes("DFPOption_EmulatedEdid", c.value);
    Object o;
    ASSERT_TRUE(bDFPEnable(Handle(), o.state(), &info, &o.gdo)) << c.what;
    EXPECT_EQ(o.gdo.ReadDdcBlock != nullptr, c.slot) << c.what;
    EXPECT_EQ((o.gdo.ulCapsA & GDO_A_READ_DDC_BLOCK) != 0, c.slot) << c.what;
    EXPECT_EQ(o.gdo.ulDdcLine, c.slot ? 0u : 2u) << c.what;
    if (!c.slot) continue;
    // The 0xAA fill makes untouched bytes visible. The size is read at offset 0, the version at 4
    // and the data from 12.
    std::vector<UCHAR> record(12 + 256, 0xAA);
    EXPECT_EQ(o.gdo.ReadDdcBlock(o.state(), reinterpret_cast<DAL_EDID*>(record.data())), c.read) << c.what;
    ULONG size = 0, version = 0;
    std::memcpy(&size, record.data(), 4);
    std::memcpy(&version, record.data() + 4, 4);
    if (c.read) {
      EXPECT_EQ(size, c.size) << c.what;
      EXPECT_EQ(version, 0x103u) << c.what;
      EXPECT_EQ(std::memcmp(record.data() + 12, edid.data(), c.size), 0) << c.what;
    } else {
      // A refused read still clears the version, so the fill pattern cannot pass for one, while
      // the data area stays as it was.
      EXPECT_EQ(version, 0u) << c.what;
      EXPECT_EQ(record[12], 0xAA) << c.what << ": nothing copied";
    }
  }
}

TEST_F(CmdObjects, TheCrtIsReportedPresentOnlyInATestEnvironment) {
  // Set before the object is built. Without it the same slot answers FALSE, as
  // EachEntryBuildsItsObjectFromTheRom checks.
  SetDword("DALTestEnvr", 2);
  Object o;
  ASSERT_TRUE(bCRTEnable(Handle(), o.state(), &info, &o.gdo));
  // Building the object may touch the chip; clearing the log here limits the check below to the
  // detection itself.
  board->chip().clear_access_log();
  EXPECT_TRUE(o.gdo.DetectDisplay(o.state()));
  EXPECT_TRUE(board->chip().access_log().empty());
}

}  // namespace
}  // namespace gco_test
