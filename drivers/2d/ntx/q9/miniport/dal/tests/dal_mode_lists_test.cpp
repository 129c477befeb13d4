// The mode table's sources: registry mode lists, resolution bounds, the table build from the controller
// and display objects and the registry, the options, refresh requests, the physical size of a view and
// the dynamic modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

std::vector<UCHAR> Plain(std::initializer_list<USHORT> fields) {
  std::vector<UCHAR> out;
  for (USHORT f : fields) out.insert(out.end(), {static_cast<UCHAR>(f), static_cast<UCHAR>(f >> 8)});
  return out;
}

std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> parts) {
  std::vector<UCHAR> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class DalModeLists : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_VALIDATE_MODE;
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  bool Has(const DAL_MODE& m) { return bDALIsModeInTable(layer.inst(), &m) != FALSE; }
  ULONG FlagsOf(const DAL_MODE& m) {
    ULONG at = 0;
    return bDALFindMode(layer.inst(), &m, &at) ? pDALModeTable(layer.inst())[at].Mode.ulFlags : 0xFFFFFFFF;
  }
  ULONG BitsOf(const DAL_MODE& m) {
    ULONG at = 0;
    return bDALFindMode(layer.inst(), &m, &at) ? pDALModeTable(layer.inst())[at].ulEntryBits : 0xFFFFFFFF;
  }
  Layer layer;
};

TEST_F(DalModeLists, RegistryListsInTenPartsBcdBeforePlain) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<UCHAR>> values;
    std::vector<DAL_LIST_MODE> expected;
  };
  const Case cases[] = {
      {"BCD part 0", {{"LBCD", {0x10, 0x24, 0x07, 0x68, 0x00, 0x00, 0x00, 0x75}}}, {{1024, 768, 0, 75}}},
      {"part 1 without part 0", {{"LBCD1", Bcd(800, 600, 16, 60)}}, {{800, 600, 16, 60}}},
      {"plain when the BCD part is missing",
       {{"L", Plain({640, 480, 8, 60})}, {"LBCD2", Bcd(1, 2, 3, 4)}},
       {{640, 480, 8, 60}, {1, 2, 3, 4}}},
      {"BCD wins over plain", {{"L", Plain({640, 480, 8, 60})}, {"LBCD", Bcd(720, 400, 8, 70)}}, {{720, 400, 8, 70}}},
      {"all-zero entries skipped", {{"LBCD", Join({Bcd(0, 0, 0, 0), Bcd(0, 0, 32, 0)})}}, {{0, 0, 32, 0}}},
      {"BCD digit above 9 weighed like a digit",
       {{"LBCD", Join({{0x1A, 0x24, 0x07, 0x68, 0, 0, 0, 0x6A}, Bcd(1280, 1024, 0, 0)})}},
       {{2024, 768, 0, 70}, {1280, 1024, 0, 0}}},
      {"a part over 160 bytes gives nothing", {{"LBCD", std::vector<UCHAR>(168, 0x11)}}, {}},
      {"... unless its other form exists",
       {{"LBCD", std::vector<UCHAR>(168, 0x11)}, {"L", Plain({1, 1, 1, 1})}},
       {{1, 1, 1, 1}}},
      {"a length not a multiple of 8", {{"LBCD", Join({Bcd(640, 480, 0, 0), {0x10, 0x24}})}}, {{640, 480, 0, 0}}},
      {"part 10 is not read", {{"LBCD10", Bcd(640, 480, 0, 0)}}, {}},
  };
  DAL_INSTANCE* inst = Init();
  for (const Case& c : cases) {
    K().registry.clear();
    for (const auto& [name, value] : c.values) SetBytes(name, value);
    DAL_MODE_LIST list;
    std::memset(&list, 0x5A, sizeof list);
    vDALReadModeList(inst, "L", DAL_MODE_LIST_ENTRIES, &list);
    EXPECT_EQ(list.ulCapacity, 60u) << c.what;
    ASSERT_EQ(list.ulCount, c.expected.size()) << c.what;
    for (ULONG i = 0; i < list.ulCount; ++i)
      EXPECT_EQ(std::memcmp(&list.aModes[i], &c.expected[i], sizeof(DAL_LIST_MODE)), 0) << c.what << " " << i;
  }
  // Ten full parts of twenty entries: sixty are kept.
  K().registry.clear();
  for (ULONG part = 0; part < 10; ++part) {
    std::vector<UCHAR> value;
    for (ULONG e = 0; e < 20; ++e) {
      const auto one = Bcd(100 + part, 100 + e, 0, 0);
      value.insert(value.end(), one.begin(), one.end());
    }
    SetBytes(part ? "LBCD" + std::to_string(part) : "LBCD", value);
  }
  DAL_MODE_LIST list;
  vDALReadModeList(inst, "L", DAL_MODE_LIST_ENTRIES, &list);
  EXPECT_EQ(list.ulCount, 60u);
  EXPECT_EQ(list.aModes[59].usWidth, 102u);
  EXPECT_EQ(list.aModes[59].usHeight, 119u);
  // Wildcard matching against the list.
  list.ulCount = 1;
  list.aModes[0] = DAL_LIST_MODE{1024, 0, 32, 0};
  const DAL_MODE yes = Mode(1024, 768, 32, 85), no = Mode(1024, 768, 16, 85), anyDepth = Mode(1024, 600, 0, 60);
  EXPECT_TRUE(bDALModeInList(&yes, &list));
  EXPECT_FALSE(bDALModeInList(&no, &list));
  EXPECT_TRUE(bDALModeInList(&anyDepth, &list));
}

TEST_F(DalModeLists, ResolutionBoundsAndTheirValueNames) {
  const DAL_MODE lo{0, 800, 600, 0, 0}, none{};
  const DAL_MODE m640 = Mode(640, 480, 32, 60), m1600 = Mode(1600, 1200, 32, 60);
  EXPECT_FALSE(bDALModeWithinBounds(&m640, &lo, &none));
  EXPECT_TRUE(bDALModeWithinBounds(&m1600, &lo, &none));
  const DAL_MODE hi{0, 0, 0, 16, 75};
  const DAL_MODE m32 = Mode(800, 600, 32, 60), m85 = Mode(800, 600, 16, 85), m16 = Mode(800, 600, 16, 75);
  EXPECT_FALSE(bDALModeWithinBounds(&m32, &none, &hi));
  EXPECT_FALSE(bDALModeWithinBounds(&m85, &none, &hi));
  EXPECT_TRUE(bDALModeWithinBounds(&m16, &none, &hi));

  // Each value holds a different width, so the bounds tell which names were read.
  struct Case {
    const char* what;
    bool rule;
    ULONG large_panels;  // display mask of flat panels with large-panel ids
    bool memory256;
    ULONG min_width, max_width;
  };
  const Case cases[] = {
      {"rule clear", false, 0x30, true, 100, 300},     {"no large panel", true, 0, true, 100, 300},
      {"one large panel", true, 0x10, true, 200, 300}, {"two without 256 MB", true, 0x30, false, 200, 300},
      {"two with 256 MB", true, 0x30, true, 200, 400},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
    K().displays.push_back(MakeDisplay("KITDFPX", DAL_DISPLAY_DFPEXTTMDS));
    if (c.memory256) K().adapter.ulFlags |= MP_ADAPTER_INFO_MEMORY_256MB;
    SetBytes("DALOPTION_MinResBCD", Bcd(100, 0, 0, 0));
    SetBytes("DALOPTION_MinRes2BCD", Bcd(200, 0, 0, 0));
    SetBytes("DALOPTION_MaxResBCD", Bcd(300, 0, 0, 0));
    SetBytes("DALOPTION_MaxRes2BCD", Bcd(400, 0, 0, 0));
    if (c.rule) SetDword("DALRULE_LARGEPANELSUPPORT", 1);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    for (ULONG i = 4; i < 6; ++i) {
      const bool large = c.large_panels & (1u << i);
      GiveEdid(l.inst(), i, WithIds(StandardEdid(1920, 1200, 60, true), large ? 0x4D24 : 0x1111, large ? 0x251F : 1));
    }
    DAL_MODE minimum{}, maximum{};
    vDALReadResolutionBounds(l.inst(), &minimum, &maximum);
    EXPECT_EQ(minimum.ulWidth, c.min_width) << c.what;
    EXPECT_EQ(maximum.ulWidth, c.max_width) << c.what;
  }
  // A panel also counts when its EDID holds a timing of at least 1920 x 2400; a bound of another
  // length constrains nothing.
  DAL_INSTANCE* inst = Init();
  GiveEdid(inst, 4, StandardEdid(1920, 2400, 60, true));
  GiveEdid(inst, 5, StandardEdid(1920, 2399, 60, true));
  EXPECT_EQ(ulDALCountLargePanels(inst), 1u);
  inst->aDisplays[4].ulFlags &= ~DAL_DISPLAY_F_EDID_VALID;
  EXPECT_EQ(ulDALCountLargePanels(inst), 0u);
  SetBytes("DALOPTION_MinRes2BCD", std::vector<UCHAR>(7, 0x10));
  inst->aDisplays[4].ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  DAL_MODE minimum{1, 1, 1, 1, 1}, maximum{};
  vDALReadResolutionBounds(inst, &minimum, &maximum);
  EXPECT_EQ(minimum.ulWidth, 0u);
  EXPECT_EQ(minimum.ulFlags, 0u);
}

TEST_F(DalModeLists, TheTableIsBuiltFromEverySourceInOrder) {
  FakeController& c = K().controller;
  // Controller modes: restricted, out of bounds, too large, non-standard listed and not.
  c.enum_modes[0] = {Mode(640, 480, 8, 60),
                     Mode(640, 480, 32, 60),
                     Mode(1024, 768, 32, 60),
                     Mode(1024, 768, 32, 85),
                     Mode(1920, 1440, 32, 60),
                     Mode(8192, 8192, 32, 60),
                     Mode(1152, 864, 32, 60, DALMODE_NON_STANDARD),
                     Mode(1360, 768, 32, 60, DALMODE_NON_STANDARD)};
  c.enum_modes[1] = {Mode(800, 600, 16, 60)};
  SetBytes("DALRestrictedModesBCD", Bcd(1024, 768, 0, 85));
  SetBytes("DALOPTION_MinResBCD", Bcd(640, 480, 16, 0));
  SetBytes("DALOPTION_MaxResBCD", Bcd(1600, 1200, 0, 0));
  // "DALNonStandardModesBCD": 1024 x 768, any depth, 75 Hz; and 1360 x 768 at 60.
  SetBytes("DALNonStandardModesBCD", Join({{0x10, 0x24, 0x07, 0x68, 0x00, 0x00, 0x00, 0x75}, Bcd(1360, 768, 0, 60)}));
  const ULONG fields[15] = {1328, 1024, 1048, 136, 800, 768, 771, 6, 7875, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, fields));
  // The LCD lists its modes; the half-height double-scan rows are not taken.
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b = GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  lcd.mode_list = {Mode(1280, 1024, 0, 60, 0x40000 | 0x40 | 0x1), Mode(1280, 800, 0, 75), Mode(400, 150, 0, 60, 0x40),
                   Mode(0, 0, 0, 0), Mode(1600, 1200, 0, 60)};
  SetDword("DALRULE_AUTOGENERATELARGEDESKTOPMODES", 1);
  SetBytes("DALVirtualDesktopModesBCD", Bcd(3000, 1000, 32, 60));
  SetBytes("DALViewOnlyModesBCD", Bcd(1024, 768, 0, 60));
  SetBytes("DALLargeDesktopModes", Plain({3840, 1024, 32, 60}));
  DAL_INSTANCE* inst = Init();

  // Each controller's walk starts at position 0 and goes on with nonzero positions until the end.
  std::vector<std::pair<ULONG_PTR, ULONG_PTR>> walk;
  for (const Call& call : CallsTo("EnumModes")) walk.push_back({call.args[1], call.args[2] != 0});
  // The walks are made once per band of rates.
  ASSERT_EQ(walk.size(), 3 * (8u + 1 + 1 + 1));
  for (size_t band = 0; band < 3; ++band) {
    const size_t b = band * 11;
    EXPECT_EQ(walk[b], std::make_pair(ULONG_PTR{0}, ULONG_PTR{0}));
    EXPECT_EQ(walk[b + 8], std::make_pair(ULONG_PTR{0}, ULONG_PTR{1}));  // the end of controller 0's list
    EXPECT_EQ(walk[b + 9], std::make_pair(ULONG_PTR{1}, ULONG_PTR{0}));
  }
  // Controller modes within the bounds, not restricted, fitting memory, non-standard only when listed.
  EXPECT_FALSE(Has(Mode(640, 480, 8, 60)));
  EXPECT_TRUE(Has(Mode(640, 480, 32, 60)));
  EXPECT_TRUE(Has(Mode(1024, 768, 32, 60)));
  EXPECT_FALSE(Has(Mode(1024, 768, 32, 85)));
  EXPECT_FALSE(Has(Mode(1920, 1440, 32, 60)));
  EXPECT_FALSE(Has(Mode(8192, 8192, 32, 60)));
  EXPECT_FALSE(Has(Mode(1152, 864, 32, 60)));
  EXPECT_TRUE(Has(Mode(1360, 768, 32, 60)));
  ULONG at = 0;
  const DAL_MODE m800 = Mode(800, 600, 16, 60);
  ASSERT_TRUE(bDALFindMode(inst, &m800, &at));
  EXPECT_EQ(pDALModeTable(inst)[at].ulControllerMask, 2u);  // each controller's own modes
  EXPECT_EQ(BitsOf(m800) & DAL_ENTRY_VALIDATED, 0u);

  // The LCD's modes at every depth, with the layer's flags (only the interlace bit of its own kept).
  const ULONG listed = DALMODE_DISPLAY_LISTED | DALMODE_NON_STANDARD;
  EXPECT_EQ(FlagsOf(Mode(1280, 1024, 16, 60)), listed | DALMODE_INTERLACED | DALMODE_KEEP_FALLBACK);
  EXPECT_EQ(FlagsOf(Mode(1280, 800, 8, 75)), listed | DALMODE_KEEP_FALLBACK | DALMODE_DISPLAY_REFRESH);
  EXPECT_EQ(FlagsOf(Mode(1280, 800, 24, 75)) & DALMODE_WIDE_ASPECT, 0u);
  EXPECT_TRUE(BitsOf(Mode(1280, 800, 24, 75)) & DAL_ENTRY_VALIDATED);
  EXPECT_FALSE(Has(Mode(400, 150, 8, 60)));
  EXPECT_FALSE(Has(Mode(1600, 1200, 8, 60)));  // after the first empty mode nothing is read
  // The build alone (detection asks for timings of its own afterwards).
  K().calls.clear();
  vDALBuildModeTable(inst);
  auto timings = CallsTo("GetModeTiming");
  ASSERT_EQ(timings.size(), 2u);

  // Doubles of a listed 1280 x 1024: 2560 x 1024 and 1280 x 2048 at 60, 75 and 85 Hz.
  for (ULONG rate : {60u, 75u, 85u}) {
    EXPECT_EQ(FlagsOf(Mode(2560, 1024, 32, rate)), DALMODE_LARGE_DESKTOP | DALMODE_NOT_FALLBACK) << rate;
    EXPECT_EQ(FlagsOf(Mode(1280, 2048, 32, rate)), DALMODE_LARGE_DESKTOP | DALMODE_NOT_FALLBACK) << rate;
  }
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_LARGE_DESKTOP);

  // Non-standard 1024 x 768 at 75 with the CRT's override, at four depths.
  for (ULONG bpp : {8u, 16u, 24u, 32u})
    EXPECT_EQ(FlagsOf(Mode(1024, 768, bpp, 75)), DALMODE_KEEP_FALLBACK | DALMODE_NON_STANDARD) << bpp;
  auto validated = CallsTo("ValidateMode");
  const bool timed = std::any_of(validated.begin(), validated.end(), [](const Call& call) {
    return call.args[2] == 1024 && call.args[5] == 75 && call.args[6] != 0;
  });
  EXPECT_TRUE(timed);
  // The override is the timing of 1024 x 768 at 75 Hz alone: the non-standard 1360 x 768 entry is not
  // added with it (the controller offers that mode itself, without a timing).
  EXPECT_TRUE(std::none_of(validated.begin(), validated.end(),
                           [](const Call& call) { return call.args[2] == 1360 && call.args[6] != 0; }));

  // Large-desktop list, virtual desktop and view-only marks.
  EXPECT_EQ(FlagsOf(Mode(3840, 1024, 32, 60)), DALMODE_LARGE_DESKTOP | DALMODE_NOT_FALLBACK);
  EXPECT_EQ(FlagsOf(Mode(3000, 1000, 32, 60)), DALMODE_NO_BANDWIDTH_CHECK | DALMODE_NOT_FALLBACK);
  EXPECT_TRUE(BitsOf(Mode(1024, 768, 32, 60)) & DAL_ENTRY_VIEW_ONLY);
  EXPECT_FALSE(BitsOf(Mode(1024, 768, 32, 75)) & DAL_ENTRY_VIEW_ONLY);
  // Automatic doubles of the common sizes at 60 Hz.
  EXPECT_TRUE(Has(Mode(1280, 480, 8, 85)));
  EXPECT_TRUE(Has(Mode(3200, 1200, 16, 60)));

  // The order is strictly descending throughout.
  const auto table = Table(inst);
  for (size_t i = 1; i < table.size(); ++i) {
    const DAL_MODE& a = table[i - 1].Mode;
    const DAL_MODE& b = table[i].Mode;
    EXPECT_GT(std::make_tuple(a.ulWidth, a.ulHeight, a.ulBitsPerPixel, a.ulRefreshRate),
              std::make_tuple(b.ulWidth, b.ulHeight, b.ulBitsPerPixel, b.ulRefreshRate));
  }
}

// A controller offering more modes than the table holds, smallest size first and every size at many
// rates (as the built-in list does): every size reaches the table at the common rates (60 to 85 Hz), the
// lower rates fill what is left before the higher ones, and a display's own mode still finds its place.
// A non-standard entry is added with a display's override when the override is that entry's mode. The
// second-DAC CRT reads a value of its own as the mode checks read it; the entry its timing does not show
// is not added with it.
TEST_F(DalModeLists, NonStandardEntriesTakeTheOverrideOfTheirOwnMode) {
  SetBytes("DALNonStandardModesBCD", Join({Bcd(1152, 864, 0, 70), Bcd(1152, 864, 0, 75)}));
  const ULONG fields[15] = {1480, 1152, 1216, 128, 900, 864, 865, 3, 9324, 0, 0, 0, 0, 0, 0};  // 70.0 Hz
  SetBytes("DAL_CRT2NDDACDTMCRTBCD", OverrideValue(0, fields));
  DAL_INSTANCE* inst = Init();
  ASSERT_EQ(ulDALDisplayType(&inst->aDisplays[1]), DAL_DISPLAY_CRT2NDDAC);
  for (ULONG bpp : {8u, 16u, 24u, 32u}) {
    EXPECT_EQ(FlagsOf(Mode(1152, 864, bpp, 70)), DALMODE_KEEP_FALLBACK | DALMODE_NON_STANDARD) << bpp;
    EXPECT_FALSE(Has(Mode(1152, 864, bpp, 75))) << bpp;
  }
  auto validated = CallsTo("ValidateMode");
  EXPECT_TRUE(std::any_of(validated.begin(), validated.end(), [](const Call& call) {
    return call.args[2] == 1152 && call.args[5] == 70 && call.args[6] != 0;
  }));
}

// An entry whose refresh is 0 stands for every refresh: a display's override of that size is added at the
// rate its timing shows. An override of another size adds nothing.
TEST_F(DalModeLists, ANonStandardEntryOfAnyRefreshTakesTheOverridesRate) {
  SetBytes("DALNonStandardModesBCD", Join({Bcd(1152, 864, 0, 0), Bcd(1280, 960, 0, 0)}));
  const ULONG fields[15] = {1480, 1152, 1216, 128, 900, 864, 865, 3, 9324, 0, 0, 0, 0, 0, 0};  // 70.0 Hz
  SetBytes("DAL_CRT2NDDACDTMCRTBCD", OverrideValue(0, fields));
  Init();
  for (ULONG bpp : {8u, 16u, 24u, 32u}) {
    EXPECT_EQ(FlagsOf(Mode(1152, 864, bpp, 70)), DALMODE_KEEP_FALLBACK | DALMODE_NON_STANDARD) << bpp;
    EXPECT_FALSE(Has(Mode(1152, 864, bpp, 0))) << bpp;
    EXPECT_FALSE(Has(Mode(1280, 960, bpp, 70))) << bpp;
  }
}

TEST_F(DalModeLists, AControllerListLongerThanTheTableKeepsEverySizeAtTheCommonRates) {
  struct Size {
    ULONG w, h;
  };
  const Size sizes[] = {{320, 200},   {320, 240},   {400, 300},   {512, 384},   {640, 400},   {640, 480},
                        {720, 480},   {720, 576},   {800, 480},   {800, 600},   {848, 480},   {960, 600},
                        {1024, 600},  {1024, 768},  {1152, 864},  {1280, 720},  {1280, 768},  {1280, 800},
                        {1280, 960},  {1280, 1024}, {1360, 768},  {1366, 768},  {1400, 1050}, {1440, 900},
                        {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1536}};
  const ULONG rates[] = {50, 56, 60, 70, 72, 75, 85, 90, 100, 120, 140, 160};
  FakeController& c = K().controller;
  for (const Size& z : sizes)
    for (ULONG r : rates)
      for (ULONG bpp : {8u, 16u, 32u}) c.enum_modes[0].push_back(Mode(z.w, z.h, bpp, r));
  ASSERT_GT(c.enum_modes[0].size(), size_t{DAL_MODE_TABLE_ENTRIES});
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b = GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  lcd.mode_list = {Mode(1400, 1050, 32, 40)};
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES);
  struct Case {
    DAL_MODE mode;
    bool in;
  } cases[] = {
      {Mode(1600, 1200, 32, 60), true},  {Mode(1920, 1080, 32, 60), true}, {Mode(1920, 1200, 32, 85), true},
      {Mode(2048, 1536, 32, 60), true},  {Mode(2048, 1536, 8, 75), true},  {Mode(320, 200, 8, 60), true},
      {Mode(1400, 1050, 32, 40), true},   // the display's own mode
      {Mode(320, 200, 8, 56), true},      // lower rates while there was room
      {Mode(2048, 1536, 32, 90), false},  // the higher rates find none
      {Mode(320, 200, 32, 160), false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Has(k.mode), k.in) << k.mode.ulWidth << "x" << k.mode.ulHeight << "x" << k.mode.ulBitsPerPixel << "@"
                                 << k.mode.ulRefreshRate;
  // Every size at every common rate and depth.
  for (const Size& z : sizes)
    for (ULONG r : {60u, 70u, 72u, 75u, 85u})
      for (ULONG bpp : {8u, 16u, 32u}) EXPECT_TRUE(Has(Mode(z.w, z.h, bpp, r))) << z.w << "x" << z.h << "@" << r;
}

TEST_F(DalModeLists, WideModesAndDoublesFollowTheirRules) {
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b = GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  lcd.mode_list = {Mode(1280, 768, 32, 60), Mode(600, 400, 32, 60)};
  SetDword("DALRULE_WADSUPPORT", 1);
  SetDword("DALRULE_AUTOGENERATELARGEDESKTOPMODES", 1);
  SetDword("DALRULE_DISABLEPSEUDOLARGEDESKTOP", 1);
  SetBytes("DALLargeDesktopModesBCD", Bcd(2048, 768, 32, 60));
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(FlagsOf(Mode(1280, 768, 32, 60)),
            DALMODE_DISPLAY_LISTED | DALMODE_NON_STANDARD | DALMODE_KEEP_FALLBACK | DALMODE_WIDE_ASPECT);
  EXPECT_FALSE(Has(Mode(2560, 768, 32, 60)));  // pseudo large desktops are off
  EXPECT_FALSE(Has(Mode(2048, 768, 32, 60)));  // and so is the list without two large panels
  EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_LARGE_DESKTOP);
  // Mode below 640 x 480 gets no doubles even with the rule.
  vDALSetRule(inst, DALRULE_DISABLEPSEUDOLARGEDESKTOP, false);
  const DAL_MODE small = Mode(600, 400, 32, 60);
  K().calls.clear();
  vDALAddDisplayListedModes(inst);
  EXPECT_FALSE(Has(Mode(1200, 400, 32, 60)));
  EXPECT_TRUE(Has(Mode(2560, 768, 32, 75)));
  EXPECT_TRUE(Has(small));
}

TEST_F(DalModeLists, AnObjectClaimingMoreThanThirtyModesIsReadForThirty) {
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b = GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  for (ULONG i = 0; i < 40; ++i) lcd.mode_list.push_back(Mode(1000 + i, 700, 32, 60));
  DAL_INSTANCE* inst = Init();
  K().calls.clear();
  vDALBuildModeTable(inst);
  EXPECT_EQ(CallsTo("GetModeTiming").size(), 30u);
  EXPECT_EQ(inst->ulModeCount, 30u);
  EXPECT_FALSE(Has(Mode(1030, 700, 32, 60)));
}

TEST_F(DalModeLists, CustomizedModesNeedTheObjectAndACentredTiming) {
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  FakeDisplay& dfp = K().displays.back();
  dfp.option_caps = GDO_OPTCAP_CUSTOM_MODES;
  dfp.caps_b = GDO_B_CUSTOM_MODE;
  dfp.custom_valid = [](const GDO_CUSTOM_MODE_RECORD& r) { return r.ulWidth != 720 ? TRUE : FALSE; };
  // Three entries, then one with a zero value that ends the list.
  const USHORT list[] = {640, 480, 1, 2, 60, 720, 480, 1, 3, 60, 1024, 576, 2, 4, 50, 800, 600, 0, 5, 60};
  SetBytes("DAL_DFPCustomizedModes", std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(list),
                                                        reinterpret_cast<const UCHAR*>(list) + sizeof list));
  // The controller object centres every depth but 24 bits.
  K().controller.h |= GCO_H_CENTERED_TIMING;
  K().controller.centred = [](const DAL_MODE& m, const DAL_MODE&, GCO_CRTC_TIMING* t) {
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    return m.ulBitsPerPixel != 24 ? TRUE : FALSE;
  };
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& d = inst->aDisplays[4];
  EXPECT_EQ(d.ulCustomModeCount, 3u);
  EXPECT_EQ(d.aCustomModes[3].usWidth, 0u);
  // Detection of the display read the list again; the list alone:
  K().calls.clear();
  vDALAddCustomizedModes(inst);
  auto asked = CallsTo("IsCustomModeValid");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].args, (std::vector<ULONG_PTR>{asked[1].args[0], 0, 0, 720, 480, 1, 3, 60}));
  EXPECT_EQ(FlagsOf(Mode(640, 480, 32, 60)), DALMODE_KEEP_FALLBACK);
  EXPECT_FALSE(Has(Mode(640, 480, 24, 60)));  // no centred timing at that depth
  EXPECT_FALSE(Has(Mode(720, 480, 32, 60)));  // refused by the object
  EXPECT_TRUE(Has(Mode(1024, 576, 8, 50)));
  // Without the custom-mode slot the list is still read, but nothing is added.
  inst->aDisplays[4].pInterface->ulCapsB = 0;
  inst->ulModeCount = 0;
  vDALAddCustomizedModes(inst);
  EXPECT_EQ(inst->ulModeCount, 0u);
}

TEST_F(DalModeLists, OptionsAndTheInstallMarker) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<UCHAR>> values;
    BOOL second;
    DAL_OPTIONS expected;
  };
  auto dword = [](ULONG v) { return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; };
  const Case cases[] = {
      {"defaults", {}, FALSE, {250, 320, 240, 0, 0}},
      {"values",
       {{"DALOPTION_OPTIMUMFREQUENCY", dword(85)},
        {"DALDefaultScreenSizeBCD", {0x03, 0x40, 0x02, 0x70}},
        {"DALOPTION_RETRYDDCWRITETIMES", dword(3)}},
       TRUE,
       {85, 340, 270, 3, 1}},
      {"wrong lengths",
       {{"DALOPTION_OPTIMUMFREQUENCY", {85, 0}},
        {"DALDefaultScreenSizeBCD", Bcd(340, 270, 0, 0)},
        {"DALOPTION_RETRYDDCWRITETIMES", {3, 0, 0, 0, 0}}},
       FALSE,
       {250, 320, 240, 0, 0}},
      {"screen size with a nibble above 9, weighed like a digit",
       {{"DALDefaultScreenSizeBCD", {0x03, 0x4A, 0x02, 0x70}}},
       FALSE,
       {250, 350, 270, 0, 0}},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    for (const auto& [name, value] : c.values) SetBytes(name, value);
    if (c.second) SetBytes("DAL2ndDrvMin1stMode", Bcd(1024, 768, 16, 0));
    Layer l;
    ASSERT_TRUE(l.Initialize());
    EXPECT_EQ(std::memcmp(&l.inst()->Options, &c.expected, sizeof c.expected), 0) << c.what;
  }
  DAL_INSTANCE* inst = Init();
  vDALMarkInstalled(inst);
  EXPECT_TRUE(K().registry_writes.empty());  // only with registry access
  vDALSetRule(inst, DALRULE_REGISTRYACCESS, true);
  SetBytes("DALInstallFlag", {1, 0});
  vDALMarkInstalled(inst);
  ULONG flag = 0;
  ASSERT_TRUE(GetDword("DALInstallFlag", &flag));
  EXPECT_EQ(flag, 1u);
  K().registry_writes.clear();
  vDALMarkInstalled(inst);
  EXPECT_TRUE(K().registry_writes.empty());  // present: not written again
}

TEST_F(DalModeLists, RefreshRequestFlags) {
  DAL_INSTANCE* inst = Init();
  inst->Options.ulOptimumRefresh = 85;
  struct Case {
    ULONG flags;
    ULONG refresh;
    ULONG expected;
    ULONG word;
  };
  const Case cases[] = {
      {DALMODE_REQUEST_60HZ | DALMODE_REQUEST_OPTIMUM_REFRESH, 75, 60, 0},
      {DALMODE_REQUEST_OPTIMUM_REFRESH, 75, 85, 0},
      {DALMODE_REQUEST_OPTIMUM_IF_ZERO, 0, 85, 0},
      {DALMODE_REQUEST_OPTIMUM_IF_ZERO, 72, 72, 0},
      {0, 72, 72, DAL_REFRESH_REQUEST_NONE},
  };
  for (const Case& c : cases) {
    DAL_MODE m = Mode(1024, 768, 32, c.refresh, c.flags);
    ULONG word = 0;
    vDALApplyRefreshRequest(inst, 0, &m, &word);
    EXPECT_EQ(m.ulRefreshRate, c.expected) << c.flags;
    EXPECT_EQ(word, c.word) << c.flags;
  }
  // Keeping the previous refresh: one controller, still driving its displays, at a lower refresh.
  vDALSetRule(inst, DALRULE_APPLYPREVIOUSREFRESHRATE, true);
  inst->aulViewControllers[0] = 0x2;
  DAL_CONTROLLER& c1 = inst->aControllers[1];
  c1.ulDisplayMask = 0x1;
  c1.ulProgrammedDisplayMask = 0x1;
  c1.CurrentMode = Mode(1024, 768, 32, 60);
  DAL_MODE m = Mode(1024, 768, 32, 75);
  vDALApplyRefreshRequest(inst, 0, &m, nullptr);
  EXPECT_EQ(m.ulRefreshRate, 75u);  // only after a resume or with a display check pending
  inst->ulStateFlags |= DAL_STATE_DISPLAY_CHECK;
  vDALApplyRefreshRequest(inst, 0, &m, nullptr);
  EXPECT_EQ(m.ulRefreshRate, 60u);
  m.ulRefreshRate = 75;
  c1.ulFlags |= DAL_CONTROLLER_OFF;
  vDALApplyRefreshRequest(inst, 0, &m, nullptr);
  EXPECT_EQ(m.ulRefreshRate, 75u);
}

TEST_F(DalModeLists, PhysicalSizeOfAView) {
  DAL_INSTANCE* inst = Init();
  inst->Options.ulScreenWidth = 300;
  inst->Options.ulScreenHeight = 200;
  auto sized = [&](ULONG display, ULONG w, ULONG h) {
    DAL_MONITOR_INFO info{};
    info.ulMaxImageWidth = w;
    info.ulMaxImageHeight = h;
    inst->aDisplays[display].MonitorInfo = info;
    inst->aDisplays[display].ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  };
  sized(0, 340, 270);
  sized(2, 380, 300);
  sized(3, 500, 250);
  DAL_MODE large = Mode(2560, 1024, 32, 60, DALMODE_LARGE_DESKTOP);
  DAL_MODE tall = Mode(1280, 2048, 32, 60, DALMODE_LARGE_DESKTOP);
  ASSERT_EQ(ulDALAddModeForController(inst, &large, nullptr, 0, nullptr, 0), DAL_ADD_ADDED);
  ASSERT_EQ(ulDALAddModeForController(inst, &tall, nullptr, 0, nullptr, 0), DAL_ADD_ADDED);
  struct Case {
    const char* what;
    ULONG controllers;
    ULONG masks[2];
    DAL_MODE mode;
    ULONG w, h;
  };
  const Case cases[] = {
      {"no controller", 0, {0, 0}, large, 300, 200},
      {"one controller, smallest of its displays", 1, {0x5, 0}, large, 340, 270},
      {"a display without monitor data", 1, {0x2, 0}, large, 300, 200},
      {"two, wide large desktop", 3, {0x1, 0x4}, large, 720, 270},
      {"two, tall large desktop", 3, {0x1, 0x4}, tall, 340, 570},
      {"two, ordinary mode", 3, {0x1, 0x8}, Mode(1024, 768, 32, 60), 340, 250},
  };
  for (const Case& c : cases) {
    inst->aulViewControllers[0] = c.controllers;
    inst->aControllers[0].ulDisplayMask = c.masks[0];
    inst->aControllers[1].ulDisplayMask = c.masks[1];
    ULONG w = 0, h = 0;
    ASSERT_TRUE(bDALGetViewDisplayLimits(inst, 0, &c.mode, &w, &h));
    EXPECT_EQ(w, c.w) << c.what;
    EXPECT_EQ(h, c.h) << c.what;
  }
}

TEST_F(DalModeLists, DynamicModesLeaveWithTheirLastHolder) {
  SetDword("DALRULE_ADDNATIVEMODESTOMODETABLE", 1);
  SetDword("DALRULE_DYNAMICMODESUPPORT", 1);
  SetDword("DALRULE_DELETEDYNAMICMODES", 1);
  DAL_INSTANCE* inst = Init();
  EXPECT_FALSE(Has(Mode(1680, 1050, 32, 60)));  // not at build time under the dynamic rule
  GiveEdid(inst, 0, StandardEdid(1680, 1050, 60));
  vDALAddDisplayEdidModes(inst, 0);
  for (ULONG bpp : {8u, 16u, 24u, 32u}) EXPECT_TRUE(Has(Mode(1680, 1050, bpp, 60))) << bpp;
  ASSERT_EQ(inst->ulDynamicModeCount, 1u);
  EXPECT_EQ(inst->aDynamicModes[0].ulDisplayMask, 0x1u);
  EXPECT_EQ(inst->aDynamicModes[0].ulHolders, DAL_DYNAMIC_HELD_BY_DISPLAYS);

  // A controller and a view take it; the display goes; the mode stays while they hold it.
  const DAL_MODE used = Mode(1680, 1050, 32, 60);
  ASSERT_NE(pDALSetControllerDynamicMode(inst, &used, 1), nullptr);
  ASSERT_NE(pDALSetViewDynamicMode(inst, &used, 0), nullptr);
  vDALDropDisplayDynamicModes(inst, 0);
  EXPECT_TRUE(Has(used));
  EXPECT_EQ(inst->aDynamicModes[0].ulHolders, DAL_DYNAMIC_HELD_BY_CONTROLLERS | DAL_DYNAMIC_HELD_BY_VIEWS);
  pDALSetControllerDynamicMode(inst, nullptr, 1);
  EXPECT_TRUE(Has(used));
  vDALDisableView(inst, 0, FALSE);  // not enabled: nothing happens
  pDALSetViewDynamicMode(inst, nullptr, 0);
  EXPECT_EQ(inst->ulDynamicModeCount, 0u);
  for (ULONG bpp : {8u, 16u, 24u, 32u}) EXPECT_FALSE(Has(Mode(1680, 1050, bpp, 60))) << bpp;

  // The same mode from another source is kept without bookkeeping.
  ULONG results[2];
  for (ULONG bpp : {8u, 16u, 24u, 32u}) {
    DAL_MODE other = Mode(1680, 1050, bpp, 60);
    vDALAddModeForValidatingControllers(inst, &other, nullptr, results);
  }
  vDALAddDisplayEdidModes(inst, 0);
  EXPECT_EQ(inst->ulDynamicModeCount, 0u);
  // Only DALRULE_DELETEDYNAMICMODES creates records; twenty at most.
  inst->ulModeCount = 0;
  for (ULONG i = 0; i < 21; ++i) {
    DAL_MODE m = Mode(1000 + i, 700, 16, 60);
    vDALAddModeForValidatingControllers(inst, &m, nullptr, results);
    pDALAddDisplayDynamicMode(inst, &m, 2, results);
  }
  EXPECT_EQ(inst->ulDynamicModeCount, DAL_DYNAMIC_MODES);
  // A display leaving drops every record it alone held; the deletion walk sees each one.
  vDALDropDisplayDynamicModes(inst, 2);
  EXPECT_EQ(inst->ulDynamicModeCount, 0u);
  EXPECT_EQ(inst->ulModeCount, 1u);  // the 21st mode, never recorded
}

TEST_F(DalModeLists, DisplayOptionFourReachesOnlyAnnouncingObjects) {
  K().displays[0].caps_b = GDO_B_DISPLAY_OPTION;
  K().displays[0].option_caps = GDO_OPTCAP_OPTION4;
  K().displays[1].caps_b = GDO_B_DISPLAY_OPTION;  // without the option capability
  DAL_INSTANCE* inst = Init();
  vDALBroadcastDisplayOption4(inst, 7);
  vDALBroadcastDisplayOption4(inst, 0);
  auto set = CallsTo("SetDisplayOption");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].who, "KITCRT");
  EXPECT_EQ(set[0].args[1], 4u);
  EXPECT_EQ(set[0].args[2], 1u);
  EXPECT_EQ(set[1].args[2], 0u);
}

}  // namespace
