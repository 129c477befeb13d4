// The TV-out object on a booted two-controller board whose ROM carries a TV table: the entry's choice of
// library and its refusals, the header it writes, the encoder register map, the standards with their
// registry, scratch and BIOS writes, load sensing against a plugged TV (registers restored), ranges with
// their registry defaults, clamped adjustments, output format codes, the power paths and the encoder
// information record.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gco_kit.h"
#include "gco/gco_mode.h"
#include "gdo/gdo_tv.h"
#include "hw/scanout.h"
#include "hw/tv_set.h"
#include "hw/monitor.h"
#include "hw/tv_encoder.h"
#include "hw/vip_bus.h"

// The error recorder as the tests see it.
namespace {
std::vector<ULONG> g_logged;
std::vector<ULONG> g_registered;
}  // namespace
extern "C" {
ULONG ulERecRegisterModule(ULONG m) {
  g_registered.push_back(m);
  return 0;
}
ULONG ulERecUnregisterModule(ULONG) { return 0; }
ULONG ulERecLog(ULONG code) {
  g_logged.push_back(code);
  return 0;
}
}

namespace gco_test {
namespace {

using sim::hw::Output;

// A legacy TV table: version, standard lists (+10 second, +11 first), reference clock index.
std::vector<std::uint8_t> TvTable(UCHAR version, UCHAR second, UCHAR first, UCHAR clock = 0, USHORT length = 19) {
  std::vector<std::uint8_t> t(32, 0);  // the declared length may claim more
  t[1] = 0x54, t[2] = 0x56, t[3] = version;
  t[4] = UCHAR(length), t[5] = UCHAR(length >> 8);
  t[9] = UCHAR(clock << 2);
  t[10] = second, t[11] = first;
  t[13] = 0x21, t[14] = 0x12;
  return t;
}

sim::hw::RomRecipe TvRecipe() {
  sim::hw::RomRecipe r;
  r.tv_table = TvTable(2, 0x02, 0x01);  // first list NTSC, second the PAL group
  return r;
}

// A small ROM image of our own: header at 0x100, its +50 word at `table` (0: none).
std::vector<UCHAR> Image(const std::vector<std::uint8_t>& table, USHORT timing = 0) {
  std::vector<UCHAR> rom(0x800, 0);
  rom[0] = 0x55, rom[1] = 0xAA, rom[2] = 4;  // 2 KB
  rom[0x48] = 0x00, rom[0x49] = 0x01;
  if (!table.empty()) {
    rom[0x100 + 50] = 0x00, rom[0x100 + 51] = 0x02;
    std::copy(table.begin(), table.end(), rom.begin() + 0x200);
    if (timing) rom[0x200 + 28] = UCHAR(timing), rom[0x200 + 29] = UCHAR(timing >> 8);
  }
  return rom;
}

class TvTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard(Preset(), &Recipe());
    board->Serve();
    info = board->Info();
    g_logged.clear();
    g_registered.clear();
    block.assign(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    gdo = GDO_INTERFACE{};
    gdo.ulSize = GDO_INTERFACE_SIZE;
    Scratch(36, 0);
    Scratch(42, 0);
  }
  void TearDown() override {
    board->chip().attach_monitor(Output::Tv, nullptr);
    ObjectTest::TearDown();
  }
  virtual const sim::hw::RomRecipe& Recipe() {
    static const sim::hw::RomRecipe recipe = TvRecipe();
    return recipe;
  }
  virtual const char* Preset() { return "zel-d2"; }
  BOOL Enable() { return bTVEnable(Handle(), block.data(), &info, &gdo); }
  TV_STATE* tv() { return reinterpret_cast<TV_STATE*>(block.data()); }
  PVOID obj() { return block.data(); }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  void W(ULONG i, ULONG v) { board->chip().poke(i, v); }
  void Scratch(ULONG byte, UCHAR v) {
    const ULONG shift = byte % 4 * 8;
    W(byte / 4, (R(byte / 4) & ~(0xFFu << shift)) | ULONG(v) << shift);
  }
  UCHAR ScratchByte(ULONG byte) { return UCHAR(R(byte / 4) >> (byte % 4 * 8)); }
  void PlugTv(bool svideo, std::uint8_t settling = 0) {
    sim::hw::MonitorDesc d;
    d.output = Output::Tv;
    d.model = "Television";
    d.svideo = svideo;
    d.sense_settling = settling;
    board->chip().attach_monitor(Output::Tv, std::make_shared<sim::hw::Monitor>(d, std::vector<std::uint8_t>{}));
  }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  std::vector<std::uint64_t> block;
  GDO_INTERFACE gdo{};
};

// A set unplugged, on composite and on S-video: whether detection finds it and the connector kind it names.
struct TvDetectCase {
  const char* name;
  bool plugged, svideo;
  BOOL found;
  UCHAR kind;
};
constexpr TvDetectCase kTvDetectCases[] = {
    {"nothing", false, false, FALSE, 0}, {"composite", true, false, TRUE, 1}, {"S-video", true, true, TRUE, 2}};

TEST_F(TvTest, TheEntryPicksTheLibraryByTheRomTable) {
  struct Case {
    const char* name;
    std::vector<UCHAR> rom;
    BOOL built;
    std::vector<ULONG> logged;
  } cases[] = {
      {"a first-library table", Image(TvTable(2, 0x02, 0x01)), TRUE, {}},
      {"no TV table", Image({}), FALSE, {TVERR_ROM_TV_TABLE}},
      {"a table shorter than 12 bytes", Image(TvTable(2, 0x02, 0x01, 0, 11)), FALSE, {TVERR_ROM_TV_TABLE}},
      {"a table reaching past the image", Image(TvTable(2, 0x02, 0x01, 0, 0x700)), FALSE, {TVERR_ROM_TV_TABLE}},
      {"a reference clock index of 6", Image(TvTable(2, 0x02, 0x01, 6)), FALSE, {TVERR_REFERENCE_CLOCK}},
      {"version 6 without a timing table", Image(TvTable(6, 0x02, 0x01)), FALSE, {TVERR_ROM_TV_TABLE}},
      {"version 6 whose timing table lies outside", Image(TvTable(6, 0x02, 0x01), 0x7FE), FALSE, {TVERR_ROM_TV_TABLE}},
      {"version 6 with a timing table", Image(TvTable(6, 0x02, 0x01), 0x300), TRUE, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_logged.clear();
    g_registered.clear();
    MP_ADAPTER_INFO i = info;
    i.pvRomImage = c.rom.data();
    i.pvRomData = c.rom.data() + 0x100;
    std::vector<std::uint64_t> b(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0);
    GDO_INTERFACE g{};
    g.ulSize = GDO_INTERFACE_SIZE;
    EXPECT_EQ(bTVEnable(Handle(), b.data(), &i, &g), c.built);
    EXPECT_EQ(g_logged, c.logged);
    EXPECT_EQ(g_registered, std::vector<ULONG>{TV_EREC_MODULE});
    EXPECT_EQ(g.ulDisplayType, c.built ? GDO_DISPLAY_TV : 0u);
  }
}

TEST_F(TvTest, ARecordOfAnotherSizeIsRefused) {
  for (ULONG size : {GDO_INTERFACE_SIZE - 1, GDO_INTERFACE_SIZE + 1, 0u}) {
    g_logged.clear();
    gdo = GDO_INTERFACE{};
    gdo.ulSize = size;
    EXPECT_FALSE(Enable());
    EXPECT_EQ(g_logged, std::vector<ULONG>{TVERR_INTERFACE_SIZE});
    EXPECT_EQ(gdo.ulDisplayType, 0u);
    EXPECT_EQ(gdo.Blank, nullptr);
  }
}

TEST_F(TvTest, FamiliesWithoutAnEncoderAreRefused) {
  for (ULONG f : {50u, 60u, 3u}) {
    g_logged.clear();
    info = board->Info(f);
    EXPECT_FALSE(Enable()) << f;
    EXPECT_EQ(g_logged, std::vector<ULONG>{TVERR_NO_ENCODER}) << f;
  }
}

TEST_F(TvTest, AVipFamilyWithoutAnEncoderOnThePortIsRefused) {
  info = board->Info(5);
  board->chip().clear_access_log();
  EXPECT_FALSE(Enable());
  EXPECT_EQ(g_logged, std::vector<ULONG>{TVERR_NO_VIP_ENCODER});
  EXPECT_EQ(tv()->ucEncoderPresent, 0);
  // The probe asked register 0 of every device, reading through the port.
  std::vector<ULONG> devices;
  for (const sim::hw::RegisterAccess& a : board->chip().access_log())
    if (a.write && a.index == 32 && (a.value & 0x2000)) devices.push_back((a.value >> 14) & 3);
  std::vector<ULONG> distinct;
  for (ULONG d : devices)
    if (distinct.empty() || distinct.back() != d) distinct.push_back(d);
  EXPECT_EQ(distinct, (std::vector<ULONG>{0, 1, 2, 3}));
}

TEST_F(TvTest, TheHeaderAndCapabilitiesFollowTheRegistry) {
  ASSERT_TRUE(Enable());
  EXPECT_EQ(gdo.ulVersion, 1u);
  EXPECT_EQ(gdo.ulDisplayType, GDO_DISPLAY_TV);
  EXPECT_STREQ(gdo.pszName, "TV_GDO");
  EXPECT_EQ(gdo.ulDisplayFlags, 0u);  // family 42
  EXPECT_EQ(gdo.ulExclusionMask, 0u);
  EXPECT_EQ(gdo.ulOptionCaps, 0x31u);
  EXPECT_EQ(gdo.ulTvWord, 7u);
  EXPECT_EQ(gdo.ulCapsA, 0x6400D7FCu);
  EXPECT_EQ(gdo.ulCapsB, 0x0004800Au);
  EXPECT_EQ(gdo.ulActiveAtStart, 0u);
  EXPECT_STREQ(tv()->pszBanner, "[ZEL LIB=TV2.LIB,97.1.0.1]");

  SetDword("TVSettings", 0x10000);
  SetDword("TVEnableOverscan", 1);
  SetDword("TVForceDetection", 2);
  ASSERT_TRUE(Enable());
  EXPECT_EQ(gdo.ulCapsA, (0x6400D7FCu | 0x2000) & ~0x4000u);
  EXPECT_EQ(gdo.ulCapsB, 0x2004800Au);
}

TEST_F(TvTest, ATvLitByTheBiosIsSwitchedOffAtBuild) {
  Scratch(36, 0x4);
  W(512, 0x80000000u);
  ASSERT_TRUE(Enable());
  EXPECT_EQ(gdo.ulActiveAtStart, 1u);
  EXPECT_EQ(R(512) & 0xC0000013u, 0x40000013u);  // in reset, DAC held, encoder released
}

TEST_F(TvTest, EncoderRegisterIdsMapIntoTheAperture) {
  const std::pair<ULONG, ULONG> cases[] = {{16, 512}, {18, 513}, {20, 514}, {32, 515}, {33, 516}, {34, 34},
                                           {35, 518}, {44, 527}, {96, 528}, {98, 530}, {112, 531}, {117, 536},
                                           {122, 539}, {133, 545}, {144, 546}, {160, 547}, {182, 554},
                                           {192, 555}, {208, 556}, {222, 570}, {228, 35}, {232, 573},
                                           {233, 574}, {2, 2}, {4, 4}, {45, 45}};
  for (auto [id, index] : cases) EXPECT_EQ(ulTVMapRegister(id), index) << id;
}

TEST_F(TvTest, MasksAndStandardIndices) {
  ASSERT_TRUE(Enable());
  TV_STATE* s = tv();
  const struct {
    ULONG mask, index;
    bool ntscj;
  } cases[] = {{0x0001, 0, false}, {0x0004, 0, false}, {0x0002, 0, true}, {0x0008, 1, false},
               {0x0800, 1, false}, {0x2000, 1, false}, {0x1000, 2, false}, {0x0010, 4, false},
               {0x0400, 5, false}, {0x0003, 0, false}};
  for (const auto& c : cases) {
    s->ulOptions &= ~TVOPT_NTSCJ;
    EXPECT_EQ(ulTVMaskToStandard(s, c.mask), c.index) << c.mask;
    EXPECT_EQ((s->ulOptions & TVOPT_NTSCJ) != 0, c.ntscj) << c.mask;
  }
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(ulTVMaskToStandard(s, ulTVStandardToMask(i, FALSE)), i == 3 || i == 7 ? 1 : i == 6 ? 0 : i);
  EXPECT_EQ(ulTVStandardToMask(9, FALSE), 0x0001u);
  // ROM standard bytes.
  EXPECT_EQ(ulTVRomByteToMask(s, 0x02, FALSE), 0x0BE8u);
  EXPECT_EQ(ulTVRomByteToMask(s, 0xFF, FALSE), 0x0001u | 0x0BE8 | 0x1000 | 0x0400 | 0x0002 | 0x0008 | 0x0010 | 0x2000);
  EXPECT_EQ(ulTVRomByteToMask(s, 0x3F, TRUE), 0x0003u | 0x2BE8 | 0x1000 | 0x0010 | 0x2000);
  s->ulFamily = 8;
  EXPECT_EQ(ulTVRomByteToMask(s, 0x02, FALSE), 0x2BE8u);
}

TEST_F(TvTest, TheStartReadsTheStandardFromTheBiosScratch) {
  const struct {
    UCHAR code;
    ULONG mask, compute;
    bool index3;
  } cases[] = {{0, 0x0001, 0, false}, {2, 0x0008, 1, false}, {8, 0x0008, 1, false}, {3, 0x1000, 2, false},
               {4, 0x0400, 5, false}, {5, 0x0002, 0, false}, {6, 0x0008, 1, true},  {7, 0x0010, 4, false},
               {0xF, 0x0001, 0, false}};
  for (const auto& c : cases) {
    Scratch(42, c.code);
    ASSERT_TRUE(Enable());
    GXO_ADJUST_RANGE r{};
    gdo.GetTvStandards(obj(), &r, 0);
    EXPECT_EQ(ULONG(r.lDefault), c.mask) << int(c.code);
    EXPECT_EQ(tv()->ulComputeStandard, c.compute) << int(c.code);
    EXPECT_EQ((tv()->ulOptions & TVOPT_INDEX3) != 0, c.index3) << int(c.code);
  }
}

TEST_F(TvTest, SettingAStandardWritesRegistryScratchAndBios) {
  ASSERT_TRUE(Enable());
  GXO_ADJUST_RANGE r{};
  gdo.GetTvStandards(obj(), &r, 0);
  EXPECT_EQ(ULONG(r.lMaximum), 0x0001u);  // the first list
  // PAL lies in the second list only: 4. NTSC-J in neither: 2; NTSC in the first: 3.
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0008), 4u);
  EXPECT_EQ(ScratchByte(42), 2);
  ASSERT_EQ(MP().biosCalls.size(), 1u);
  EXPECT_EQ(MP().biosCalls[0].Eax, 0xA08Bu);
  EXPECT_EQ(MP().biosCalls[0].Ebx, 0x8200u);
  EXPECT_EQ(MP().biosCalls[0].Ecx, 1u);
  EXPECT_EQ(MP().registry["TVLastStandardSet"], (std::vector<UCHAR>{1, 0, 0, 0}));
  EXPECT_EQ(MP().registry["TVNTSCJFlagStatus"], (std::vector<UCHAR>{0, 0, 0, 0}));
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 910000u);

  // The same mask again changes nothing.
  MP().writes.clear();
  MP().biosCalls.clear();
  board->chip().clear_access_log();
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0008), 2u);
  EXPECT_TRUE(MP().writes.empty());
  EXPECT_TRUE(MP().biosCalls.empty());
  EXPECT_TRUE(board->chip().access_log().empty());

  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0002), 2u);
  EXPECT_EQ(ScratchByte(42), 5);
  EXPECT_EQ(MP().biosCalls.back().Ecx, 4u);
  EXPECT_EQ(MP().registry["TVNTSCJFlagStatus"], (std::vector<UCHAR>{1, 0, 0, 0}));
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0001), 3u);
  EXPECT_EQ(ScratchByte(42), 1);
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0010), 2u);  // in neither list
  EXPECT_EQ(ScratchByte(42), 7);                     // PAL-N on the chip's encoder
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 910000u);
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x1000), 2u);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 880000u);
}

TEST_F(TvTest, TheScratchCodeFollowsTheLayout) {
  ASSERT_TRUE(Enable());
  TV_STATE* s = tv();
  s->ulFamily = 8;
  s->ulOptions |= TVOPT_EXTERNAL;  // family 8's encoder: only the scratch is looked at here
  const std::pair<ULONG, UCHAR> family8[] = {{0, 1}, {1, 2}, {2, 3}, {3, 6}, {4, 4}, {5, 4}, {7, 7}};
  for (auto [index, code] : family8) {
    vTVApplyStandard(s, index);
    EXPECT_EQ(ScratchByte(42), code) << index;
  }
  s->ulFamily = 42;
  s->ulOptions = (s->ulOptions & ~TVOPT_EXTERNAL) | TVOPT_NEWER_SCRATCH;
  const std::pair<ULONG, UCHAR> newer[] = {{0, 1}, {1, 3}, {2, 4}, {3, 3}, {4, 5}, {5, 8}, {7, 6}};
  for (auto [index, code] : newer) {
    vTVApplyStandard(s, index);
    EXPECT_EQ(ScratchByte(24), code) << index;
  }
  // Indices above 5 have no parameter set: they compute as NTSC.
  vTVApplyStandard(s, 7);
  EXPECT_EQ(s->ulComputeStandard, 0u);
}

TEST_F(TvTest, ALoadOnTheTvDacIsSensedAndEverythingRestored) {
  ASSERT_TRUE(Enable());
  const ULONG watched[] = {512, 546, 547, 540, 31, 160};
  auto snapshot = [&] {
    std::vector<ULONG> v;
    for (ULONG i : watched) v.push_back(R(i) & (i == 547 ? 0x3FFFFFDFu : ~0u));
    v.push_back(R(8) & ~0x30u);  // the BIOS's connection bits aside
    for (ULONG pll : {8u, 34u, 45u}) v.push_back(tv() ? ulTVReadPll(tv(), pll) : 0);
    return v;
  };
  for (const TvDetectCase& c : kTvDetectCases) {
    SCOPED_TRACE(c.name);
    board->chip().attach_monitor(Output::Tv, nullptr);
    if (c.plugged) PlugTv(c.svideo);
    W(8, R(8) & ~0x30u);
    const std::vector<ULONG> before = snapshot();
    EXPECT_EQ(gdo.DetectDisplay(obj()), c.found);
    EXPECT_EQ(tv()->ucConnection, c.kind);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(R(8) & 0x30, c.kind == 1 ? 0x10u : c.kind == 2 ? 0x20u : 0u);  // reported to the BIOS
  }
}

// Each round of four load samples is voted on its own: a set whose load reads only on every other strobe
// at first ties 2:2 in its first round and is found in the second (composite: the first kind's rounds;
// S-video: the second kind's, after four strobes of the first). A set that never settles within the
// rounds is not found.
TEST_F(TvTest, ATieInTheFirstRoundIsDecidedByTheNextRoundAlone) {
  ASSERT_TRUE(Enable());
  const struct {
    const char* name;
    bool svideo;
    std::uint8_t settling;
    BOOL found;
    UCHAR kind;
  } cases[] = {{"composite, settled after four strobes", false, 4, TRUE, 1},
               {"S-video, settled after eight strobes", true, 8, TRUE, 2},
               {"composite, still wavering after every round", false, 16, FALSE, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlugTv(c.svideo, c.settling);
    W(8, R(8) & ~0x30u);
    EXPECT_EQ(gdo.DetectDisplay(obj()), c.found);
    EXPECT_EQ(tv()->ucConnection, c.kind);
  }
}

TEST_F(TvTest, ForcedAndBiosSensedDetectionTouchNoEncoderRegister) {
  const struct {
    ULONG value;
    UCHAR scratch32;
    BOOL found;
    UCHAR kind;
  } cases[] = {{0x1, 0, TRUE, 2}, {0x10000001, 0, TRUE, 1}, {0x2, 0x00, FALSE, 0}, {0x2, 0x10, TRUE, 1},
               {0x2, 0x20, TRUE, 2}, {0x3, 0x00, TRUE, 2}};
  for (const auto& c : cases) {
    SetDword("TVForceDetection", c.value);
    Scratch(32, c.scratch32);
    ASSERT_TRUE(Enable());
    board->chip().clear_access_log();
    EXPECT_EQ(gdo.DetectDisplay(obj()), c.found) << c.value;
    EXPECT_EQ(tv()->ucConnection, c.kind) << c.value;
    for (const sim::hw::RegisterAccess& a : board->chip().access_log())
      EXPECT_FALSE(a.write && a.index >= 512 && a.index <= 574) << c.value << " wrote " << a.index;
  }
}

TEST_F(TvTest, RangesTakeWholeRegistryValuesAsDefaults) {
  SetDword("TVVerticalPosition", 8);
  SetDword("TVHorizontalSizing", 2);
  SetDword("TVLumaFlicker", 40);
  SetBytes("TVDotCrawl", {1, 0});  // the wrong length: ignored
  SetDword("TVEnableOverscan", 0x80000001u);
  ASSERT_TRUE(Enable());
  GXO_ADJUST_RANGE two[2]{};
  gdo.GetPositionRange(obj(), two, 0);
  EXPECT_EQ(two[0].lDefault, 2);
  EXPECT_EQ(two[0].lMinimum, -6);
  EXPECT_EQ(two[1].lDefault, 0);
  gdo.GetSizeRange(obj(), two, 0);
  EXPECT_EQ(two[0].lDefault, 0);
  EXPECT_EQ(two[0].lMinimum, -10);
  EXPECT_EQ(two[1].lDefault, -4);
  GXO_ADJUST_RANGE r{};
  gdo.GetLumaFlickerRange(obj(), &r, 0);
  EXPECT_EQ(r.lDefault, 40);
  gdo.GetDotCrawlRange(obj(), &r, 0);
  EXPECT_EQ(r.lDefault, 0);
  gdo.GetOverscanRange(obj(), &r, 0);
  EXPECT_EQ(r.lDefault, 1);
  gdo.GetCompositeFilterRange(obj(), &r, 0);
  EXPECT_EQ(r.lMaximum, 4);
}

TEST_F(TvTest, TheContrastDefaultFollowsTheStandard) {
  SetDword("TVContrastDefaultPAL", 70);
  SetDword("TVContrastDefaultNTSC", 60);
  SetDword("TVContrastDefaultNTSCJ", 50);
  const struct {
    const char* name;
    UCHAR scratch;
    std::optional<ULONG> last, ntscj;
    LONG contrast;
  } cases[] = {
      {"NTSC at start", 1, {}, {}, 60},
      {"PAL at start", 2, {}, {}, 70},
      {"PAL-M keeps the fixed default", 3, {}, {}, 100},
      {"the last standard set, offered", 1, 1, {}, 70},
      {"NTSC with the Japanese flag", 2, 0, 1, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP().registry.erase("TVLastStandardSet");
    MP().registry.erase("TVNTSCJFlagStatus");
    if (c.last) SetDword("TVLastStandardSet", *c.last);
    if (c.ntscj) SetDword("TVNTSCJFlagStatus", *c.ntscj);
    Scratch(42, c.scratch);
    ASSERT_TRUE(Enable());
    tv()->ulFirstList = 0x3FFF;  // every standard offered
    GXO_ADJUST_RANGE r{};
    gdo.GetContrastRange(obj(), &r, 0);
    EXPECT_EQ(r.lDefault, c.contrast);
  }
}

TEST_F(TvTest, AdjustmentsAreClampedToTheirRanges) {
  ASSERT_TRUE(Enable());
  gdo.SetContrast(obj(), 60);
  gdo.SetSaturation(obj(), 150);
  EXPECT_EQ(tv()->Settings.lSaturation, 100);
  // Contrast 60 over 50: chroma gain = saturation x 256 / 100, luma gain (60 - 50) x 511 / 50.
  EXPECT_EQ((R(539) >> 16) & 0x1FF, 256u);
  EXPECT_EQ((R(538) >> 16) & 0x1FF, 102u);
  gdo.SetContrast(obj(), 25);
  EXPECT_EQ((R(539) >> 16) & 0x1FF, 100u * (25 * 256 / 50) / 100);  // half the gain at contrast 25
  EXPECT_EQ(R(539) & 0x1FF, 25u * 256 / 50);
  gdo.SetContrast(obj(), -5);
  EXPECT_EQ(tv()->Settings.lContrast, 20);
  gdo.SetSvideoFilter(obj(), 9);
  EXPECT_EQ(tv()->Settings.lSvideoFilter, 3);
  EXPECT_EQ(R(540) & 0x01000000u, 0x01000000u);  // bypass, mode kept
  gdo.SetSvideoFilter(obj(), 0);
  EXPECT_EQ((R(4) >> 8) & 3, 3u);
  EXPECT_EQ(R(540) & 0x01000000u, 0u);
  gdo.SetCompositeFilter(obj(), -1);
  EXPECT_EQ(tv()->Settings.lCompositeFilter, 0);
  EXPECT_EQ(R(540) >> 28, 7u);
  gdo.SetPosition(obj(), -40, 99);
  EXPECT_EQ(tv()->alPosition[0], -6);
  EXPECT_EQ(tv()->alPosition[1], 6);
  // The horizontal size steps the active fraction by 20000 from the range's -6..6, within 820000..1020000.
  gdo.SetSize(obj(), 10, 10);
  EXPECT_EQ(tv()->alSize[0], 10);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 880000u + 6 * 20000);
  gdo.SetSize(obj(), 0, -10);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 820000u);
  gdo.SetTvStandard(obj(), 0x0008);
  gdo.SetSize(obj(), 0, 10);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 1020000u);
}

TEST_F(TvTest, OutputFormatCodes) {
  ASSERT_TRUE(Enable());
  const struct {
    LONG code;
    ULONG stored, reported;
  } cases[] = {{1, 0, 1}, {2, 1, 2}, {4, 2, 4}, {3, 0, 1}, {7, 0, 1}};
  for (const auto& c : cases) {
    gdo.SetOutputFormat(obj(), c.code);
    EXPECT_EQ(tv()->ulOutputFormat, c.stored) << c.code;
    GXO_ADJUST_RANGE r{};
    gdo.GetOutputFormatRange(obj(), &r, 0);
    EXPECT_EQ(ULONG(r.lDefault), c.reported) << c.code;
  }
  // With PAL the aperture's byte 1161 carries the code in its low nibble, its high nibble kept.
  gdo.SetTvStandard(obj(), 0x0008);
  W(1161 / 4, (R(1161 / 4) & ~0xFF00u) | 0xA000);
  gdo.SetOutputFormat(obj(), 2);
  EXPECT_EQ((R(1161 / 4) >> 8) & 0xFF, 0xA9u);
  gdo.SetOutputFormat(obj(), 4);
  EXPECT_EQ((R(1161 / 4) >> 8) & 0xFF, 0xA0u);
}

TEST_F(TvTest, PowerPathsDriveTheEncoderAndTheBiosScratch) {
  ASSERT_TRUE(Enable());
  gdo.DisableOutput(obj(), 0);
  EXPECT_EQ(R(512) & 0xC0000013u, 0x40000013u);
  EXPECT_EQ(R(9) & 0x04000404u, 0u);
  GDO_CONNECTOR_INFO six{};
  gdo.GetConnectorInfo(obj(), &six);
  EXPECT_EQ(six.ulConnector, 0u);
  gdo.EnableOutput(obj(), 1);
  EXPECT_EQ(R(512) & 0x80000013u, 0x80000000u);
  EXPECT_EQ(R(547) & 0x07000000u, 0u);  // DAC powered
  EXPECT_EQ(R(9) & 0x04000404u, 0x04000404u);
  EXPECT_TRUE(tv()->ulOptions & TVOPT_POWERED);
  gdo.SetDpmsState(obj(), 4);
  EXPECT_EQ(R(547) & 0x07000048u, 0x07000048u);
  EXPECT_EQ(R(512) & 0x13u, 0x13u);
  gdo.SetDpmsState(obj(), 1);
  EXPECT_EQ(R(547) & 0x07000048u, 0u);
  EXPECT_EQ(R(512) & 0x80000013u, 0x80000000u);
  gdo.Blank(obj(), 0, 1);
  EXPECT_EQ(R(547) & 1, 0u);
  gdo.Blank(obj(), 0, 0);
  EXPECT_EQ(R(547) & 1, 1u);
}

TEST_F(TvTest, TheEncoderInformationRecord) {
  ASSERT_TRUE(Enable());
  W(513, 0x1234);
  W(540, 0xCAFE);
  std::vector<ULONG> reply(TV_ENCODER_INFO_SIZE / 4 + 1, 0xDEADBEEF);
  EXPECT_EQ(gdo.GetEncoderInfo(obj(), nullptr, reinterpret_cast<GDO_ENCODER_INFO*>(reply.data())), 0u);
  EXPECT_EQ(reply[0], TV_ENCODER_INFO_SIZE);
  EXPECT_EQ(reply[2], 0x1234u);
  EXPECT_EQ(reply[17], 0xCAFEu);
  EXPECT_EQ(reply[38], 1u);
  EXPECT_EQ(reply[39], 42u);
  EXPECT_EQ(reply[37], 29500000u);
  EXPECT_EQ(reply[41], 0xDEADBEEFu);  // nothing past the record
}

TEST_F(TvTest, ModesNeedAFiftyOrSixtyHertzRate) {
  ASSERT_TRUE(Enable());
  DAL_MODE m{0, 640, 480, 32, 75};
  EXPECT_FALSE(gdo.IsModeSupported(obj(), &m, 0));
  EXPECT_FALSE(gdo.IsModeSupported(obj(), nullptr, 0));
}

TEST_F(TvTest, CoefficientAccessGivesUpWithoutItsDoneBit) {
  ASSERT_TRUE(Enable());
  // The chip's table answers with its done bits: a round trip.
  vTVWriteCoefficient(tv(), 0x12345678, 0x1FF);
  EXPECT_EQ(board->chip().tv_encoder().coefficient(0x1FF), 0x02345678u);
  EXPECT_EQ(ulTVReadCoefficient(tv(), 0x1FF), 0x02345678u);
  EXPECT_EQ(R(530), 0u);
  // Through a port whose device never sets the done bit: a bounded number of polls, then given up.
  tv()->ulOptions |= TVOPT_EXTERNAL;
  W(33, 0);
  board->chip().clear_access_log();
  vTVWriteCoefficient(tv(), 0x12345678, 7);
  ULONG polls = 0;
  for (const sim::hw::RegisterAccess& a : board->chip().access_log())
    if (a.write && a.index == 32 && (a.value & 0x2000) && ((a.value >> 2) & 0x7FF) == 98) ++polls;
  EXPECT_LE(polls, TV_COEFFICIENT_POLL_LIMIT);
  EXPECT_GT(polls, 1u);
}

}  // namespace
}  // namespace gco_test

namespace gco_test {
namespace {

// ---- the timing computation ----

TEST(TvPll, TheSearchFindsTheBestCombinationOfItsSpace) {
  const struct {
    ULONG crystal, target;
    LONG sign;
    BOOL restrict;
  } cases[] = {{29498928, 42954540, 0, FALSE}, {28636360, 53203425, 0, FALSE}, {14318181, 42907338, 0, FALSE},
               {27000000, 42984675, 0, TRUE},  {27000000, 53203425, -1, FALSE}, {29498928, 25175000, 1, TRUE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const TV_PLL_REQUEST q{c.crystal, c.target, 400000, 100000000, 250000000, 210000000, 1, 0, 16, c.sign, c.restrict};
    TV_PLL_RESULT r{};
    ASSERT_TRUE(bTVFindPll(&q, &r, TRUE));
    const double vco = double(c.crystal) * r.ulFbDiv / r.ulRefDiv;
    const double out = vco / r.ulPostDiv;
    EXPECT_NEAR(out - c.target, r.lError, 1.0);
    EXPECT_LE(vco, 250e6);
    EXPECT_GE(r.ulRefDiv, 4u);
    EXPECT_LE(r.ulRefDiv, c.crystal / 400000);
    if (c.sign) {
      EXPECT_GE(double(r.lError) * c.sign, 0.0);
    }
    if (c.restrict) {
      EXPECT_TRUE(r.ulPostDiv != 5 && r.ulPostDiv != 7 && r.ulFbDiv < 2048);
    }
    // Every divider pair of the space, with its nearest feedback either side: none is better by more
    // than the search's 100 Hz tolerance.
    const ULONG firstPost = 100000000 / c.target + 1, lastPost = c.restrict ? 12 : std::min<ULONG>(16, 250000000 / c.target);
    for (ULONG p = firstPost; p <= std::max(firstPost, lastPost); ++p) {
      if (c.restrict && (p == 5 || p == 7)) continue;
      for (ULONG n = 4; n <= c.crystal / 400000; ++n) {
        const double ideal = double(c.target) * n * p / c.crystal;
        for (double f : {std::floor(ideal), std::ceil(ideal)}) {
          if (f < 4 || f > double(n) * 250e6 / c.crystal || (c.restrict && f > 2047)) continue;
          const double err = double(c.crystal) * f / (double(p) * n) - c.target;
          if (err * c.sign < 0) continue;
          EXPECT_GE(std::fabs(err), std::fabs(double(r.lError)) - 101) << "p " << p << " n " << n << " f " << f;
        }
      }
    }
  }
}


// Decodes a horizontal program back to its event positions (entries: run - 1 in bits 0-8).
std::vector<LONG> HorizontalPositions(const TV_TIMING_WORK& g, LONG first) {
  std::vector<LONG> pos{first};
  for (ULONG i = 0; i < g.ulHorizontal; ++i) pos.push_back(pos.back() + LONG(g.ausHorizontal[i] & 0x1FF) + 1);
  return pos;
}

TEST_F(TvTest, GeneratorProgramsKeepTheirRunsAndDecodeBack) {
  ASSERT_TRUE(Enable());
  for (UCHAR scratch : {0, 2, 3, 7, 4}) {  // NTSC, PAL, PAL-M, PAL-N, PAL-60
    SCOPED_TRACE(int(scratch));
    Scratch(42, scratch);
    ASSERT_TRUE(Enable());
    DAL_MODE m{0, 800, 600, 32, 60};
    gdo.SetMode(obj(), &m, 0, nullptr, nullptr);
    const LONG* p = tv()->alWorking;
    TV_TIMING_WORK g{};
    vTVComputeTiming(tv(), p, &g);
    ASSERT_EQ(g.lStatus, 0);
    LONG line = 0;
    for (ULONG i = 0; i < g.ulHorizontal; ++i) {
      EXPECT_LE((g.ausHorizontal[i] & 0x1FF) + 1, 511u);
      line += (g.ausHorizontal[i] & 0x1FF) + 1;
    }
    EXPECT_EQ(line, p[0]);  // one line of encoder clocks
    const std::vector<LONG> pos = HorizontalPositions(g, 8);
    for (LONG event : {p[1] - p[2], p[5] + p[1] - p[2], p[0] / 2 - p[2], p[0] - p[2], p[0]})
      EXPECT_NE(std::find(pos.begin(), pos.end(), event), pos.end()) << event;
    LONG frame = 0;
    for (ULONG i = 0; i < g.ulVertical; ++i) {
      const ULONG run = g.ausVertical[i] & 0x3FF;
      EXPECT_GE(run, 1u);
      frame += LONG(run);
    }
    EXPECT_EQ(frame, 2 * p[16]);  // one frame of half lines
    EXPECT_LE(2 * g.ulBoundary + 1 + (g.ulVertical + 1) / 2, 512 - (g.ulHorizontal + 1) / 2);
  }
}

TEST_F(TvTest, LongRunsAreSplitNeverEncodedLonger) {
  ASSERT_TRUE(Enable());
  LONG p[21] = {2730, 200, 28, 37, 108, 200, 2280, 110, 2170, 6, 12, 18, 18, 42, 20, 440, 525, 2, 525, 6, 0};
  p[7] = 1200;  // a 1,200-clock gap: three steps
  p[8] = 900;
  TV_TIMING_WORK g{};
  vTVComputeTiming(tv(), p, &g);
  ASSERT_EQ(g.lStatus, 0);
  LONG line = 0;
  for (ULONG i = 0; i < g.ulHorizontal; ++i) {
    EXPECT_LE((g.ausHorizontal[i] & 0x1FF) + 1, 511u);
    EXPECT_GE((g.ausHorizontal[i] & 0x1FF) + 1, 4u);
    line += (g.ausHorizontal[i] & 0x1FF) + 1;
  }
  EXPECT_EQ(line, p[0]);
  // An event outside the line cannot be programmed.
  p[8] = 5000;
  vTVComputeTiming(tv(), p, &g);
  EXPECT_LT(g.lStatus, 0);
}

TEST_F(TvTest, ModesWithoutTotalsForTheStandardAreRefused) {
  const struct {
    UCHAR scratch;
    ULONG w, h;
    BOOL offered;
  } cases[] = {{0, 720, 576, TRUE},  {3, 720, 576, FALSE}, {3, 768, 576, FALSE}, {4, 768, 576, FALSE},
               {0, 800, 600, TRUE},  {0, 640, 350, FALSE}, {0, 320, 200, TRUE},  {2, 1024, 768, TRUE},
               {0, 1280, 1024, FALSE}};
  for (const auto& c : cases) {
    Scratch(42, c.scratch);
    ASSERT_TRUE(Enable());
    DAL_MODE m{0, c.w, c.h, 32, 60};
    EXPECT_EQ(gdo.IsModeSupported(obj(), &m, 0), c.offered) << int(c.scratch) << " " << c.w << "x" << c.h;
  }
  // Set all the same: nothing is programmed, and the failure is reported.
  Scratch(42, 3);
  ASSERT_TRUE(Enable());
  g_logged.clear();
  board->chip().clear_access_log();
  DAL_MODE m{0, 720, 576, 32, 60};
  gdo.PreModeChange(obj(), &m);
  gdo.SetMode(obj(), &m, 0, nullptr, nullptr);
  gdo.CommitAdjust(obj());
  EXPECT_EQ(g_logged, std::vector<ULONG>{TVERR_PROGRAMMING});
  for (const sim::hw::RegisterAccess& a : board->chip().access_log())
    EXPECT_FALSE(a.write && a.index >= 512 && a.index <= 574 && a.index != 547) << a.index;
}

// The layer's timing callback, recorded.
std::vector<GXO_TIMING_ADJUST> g_adjust;
ULONG RecordAdjust(PVOID, ULONG, const GXO_TIMING_ADJUST* timing) {
  g_adjust.push_back(*timing);
  return 1;
}

TEST_F(TvTest, PalAt1024WithTheFourthCrystalTakesTheFixedDividers) {
  ASSERT_TRUE(Enable());
  tv()->ucReferenceClock = 3;
  gdo.SetTvStandard(obj(), 0x0008);
  g_adjust.clear();
  static char context;
  DAL_MODE m{0, 1024, 768, 32, 50};
  gdo.PreModeChange(obj(), &m);
  gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
  EXPECT_TRUE(g_adjust.empty());  // the chip's encoder is programmed by the commit
  gdo.CommitAdjust(obj());
  ASSERT_EQ(g_adjust.size(), 1u);
  EXPECT_EQ(g_adjust[0].usRefDiv, 133);
  EXPECT_EQ(g_adjust[0].usFbDiv, 916);
  EXPECT_EQ(g_adjust[0].usHTotal, 1290 / 8 - 1);
  EXPECT_EQ(g_adjust[0].usVTotal, 960);
  EXPECT_EQ(tv()->Computed.Encoder.ulRefDiv, 113u);
  EXPECT_EQ(tv()->Computed.Encoder.ulFbDiv, 668u);
  // The encoder's PLL word and its released reset.
  EXPECT_EQ(ulTVReadPll(tv(), 33) & 0x1FFFF, 113u | ((668u << 8) & 0x1FF00));
  EXPECT_EQ(R(512) & 0x13, 0u);
  // The programs sit in the encoder's table: horizontal pairs from the top down, vertical pairs upward
  // from 2 x boundary + 1, the boundary in TV register 192.
  const TV_TIMING_WORK& g = tv()->Programs;
  const sim::hw::TvEncoder& enc = board->chip().tv_encoder();
  EXPECT_EQ(R(555) & 0x1FF, g.ulBoundary);
  for (ULONG i = 0; i < g.ulHorizontal; ++i) {
    const ULONG entry = enc.coefficient(511 - i / 2);
    EXPECT_EQ(i % 2 ? entry & 0x3FFF : entry >> 14, g.ausHorizontal[i]) << "horizontal " << i;
  }
  for (ULONG i = 0; i < g.ulVertical; ++i) {
    const ULONG entry = enc.coefficient(2 * g.ulBoundary + 1 + i / 2);
    EXPECT_EQ(i % 2 ? entry >> 14 : entry & 0x3FFF, g.ausVertical[i]) << "vertical " << i;
  }
}

// The dot-crawl offset p19 over every standard, dot crawl off and on: a mode set loads the table's set of
// the standard and variant (the setting selects the variant), so at factory settings PAL-M and PAL-60 keep
// their 6; the slot then moves the working offset only, to 0 and 6 for the 525-line standards and 9 and 14
// for the 625-line ones, and programs it at once; standard 3 keeps its own 9.
TEST_F(TvTest, TheDotCrawlOffsetFollowsTheStandardAndTheSetting) {
  const struct {
    const char* name;
    UCHAR scratch;             // the BIOS's standard code
    LONG loaded[2], slot[2];   // dot crawl off, on
  } cases[] = {{"NTSC", 0, {0, 6}, {0, 6}},   {"PAL", 2, {9, 9}, {9, 14}},    {"PAL-M", 3, {6, 0}, {0, 6}},
               {"PAL-N", 7, {9, 9}, {9, 14}}, {"PAL-60", 4, {6, 6}, {0, 6}}, {"index 3", 6, {9, 9}, {9, 9}}};
  static char context;
  for (const auto& c : cases) {
    for (LONG crawl : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (crawl ? " with dot crawl" : " without dot crawl"));
      Scratch(42, c.scratch);
      ASSERT_TRUE(Enable());
      gdo.SetDotCrawl(obj(), crawl);
      DAL_MODE m{0, 640, 480, 32, 60};
      gdo.PreModeChange(obj(), &m);
      gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
      gdo.CommitAdjust(obj());
      EXPECT_EQ(tv()->alWorking[19], c.loaded[crawl]);
      EXPECT_EQ(tv()->alBase[19], c.loaded[crawl]);
      // The slot changes the offset of the programmed timing at once; the base copy keeps the table's.
      g_adjust.clear();
      gdo.SetDotCrawl(obj(), 1 - crawl);
      EXPECT_EQ(tv()->alWorking[19], c.slot[1 - crawl]);
      EXPECT_EQ(tv()->alBase[19], c.loaded[crawl]);
      EXPECT_EQ(g_adjust.size(), c.scratch == 6 ? 0u : 1u);
      EXPECT_EQ(tv()->Settings.lDotCrawl, 1 - crawl);
    }
  }
}

// While a commit is pending dot crawl programs nothing; the commit programs the new offset, the timing
// the change programs at once without a pending commit.
TEST_F(TvTest, DotCrawlWaitsForAPendingCommit) {
  static char context;
  Scratch(42, 2);  // PAL
  DAL_MODE m{0, 800, 600, 32, 50};
  auto set = [&] {
    ASSERT_TRUE(Enable());
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
  };
  set();
  const TV_TIMING_WORK before = tv()->Programs;
  gdo.SetDotCrawl(obj(), 1);
  const TV_TIMING_WORK immediate = tv()->Programs;
  const TV_COMPUTED computed = tv()->Computed;
  EXPECT_NE(std::memcmp(&before, &immediate, sizeof before), 0);  // the offset moves the vertical events

  set();
  gdo.PreModeChange(obj(), &m);
  g_adjust.clear();
  board->chip().clear_access_log();
  gdo.SetDotCrawl(obj(), 1);
  EXPECT_TRUE(g_adjust.empty());
  for (const sim::hw::RegisterAccess& a : board->chip().access_log())
    EXPECT_FALSE(a.write && a.index >= 512 && a.index <= 574) << a.index;
  gdo.CommitAdjust(obj());
  EXPECT_EQ(g_adjust.size(), 1u);
  EXPECT_EQ(tv()->alWorking[19], 14);
  EXPECT_EQ(std::memcmp(&immediate, &tv()->Programs, sizeof immediate), 0);
  EXPECT_EQ(std::memcmp(&computed, &tv()->Computed, sizeof computed), 0);
}

// The relation search walks the vertical totals 0, -1, +1, -2, +2 and within each the horizontal ones
// 0, -1, +1, ... -40, +40; a candidate whose frame error is nothing is taken at once, otherwise the one of
// the smallest PLL error (in Hz) is kept, the first of equals in walk order.
TEST(TvRelation, TheSearchKeepsTheCandidateOfTheSmallestPllError) {
  // The encoder's PLL and the TV frame of NTSC (dot crawl on) and PAL as the computation finds them.
  const TV_PLL_RESULT ntsc{31, 361, 8, 0}, pal{113, 668, 3, 0};
  const struct {
    const char* name;
    ULONG vTotal, hTotal, vRange, hRange;
    TV_PLL_RESULT encoder;
    ULONG lineLength, lines;
    LONG dotCrawlStep;
  } cases[] = {
      // Short walks that find no candidate without a frame error: the ranking decides.
      {"NTSC 864 x 625, three columns either side", 625, 864, 0, 3, ntsc, 2730, 525, -6},
      {"NTSC 941 x 740, three columns either side", 740, 941, 0, 3, ntsc, 2730, 525, -6},
      {"NTSC 1053 x 600, three columns either side", 600, 1053, 0, 3, ntsc, 2730, 525, -6},
      // The whole walk, which meets a candidate of no frame error first.
      {"NTSC 800x600", 740, 995, 2, 40, ntsc, 2730, 525, -6},
      {"PAL 640x480", 625, 816, 2, 40, pal, 3405, 625, 0},
  };
  constexpr ULONG crystal = 29498928, selector = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TV_RELATION_REQUEST q{};
    q.ulVTotal = c.vTotal, q.ulHTotal = c.hTotal, q.ulVRange = c.vRange, q.ulHRange = c.hRange;
    q.ulReference = crystal, q.ulStep = 1, q.Encoder = c.encoder;
    q.ulLineLength = c.lineLength, q.ulLines = c.lines, q.ulSelector = selector, q.lDotCrawlStep = c.dotCrawlStep;
    q.ulMinReference = 200000, q.ulVcoMin = 100000000, q.ulVcoMax = 250000000, q.ulVcoTarget = 175000000;
    q.ulMaxPost = 4;
    TV_RELATION_RESULT r{};
    ASSERT_TRUE(bTVFindCrtcRelation(&q, &r, TRUE));
    // Every candidate of the walk, its clock searched as the relation search does (VCO minimum halved, the
    // on-chip divider rule).
    const long long frame = (long long)c.lines * c.lineLength + c.dotCrawlStep;
    auto pllOf = [&](long long v, long long h, TV_PLL_RESULT* pr, unsigned long long* target) {
      *target = (unsigned long long)c.encoder.ulFbDiv * selector * h * v * 2 * crystal /
                ((unsigned long long)frame * c.encoder.ulPostDiv * c.encoder.ulRefDiv);
      TV_PLL_REQUEST pq{crystal, ULONG(*target), 200000, 50000000, 250000000, 175000000, 1, 0, 4, -1, FALSE};
      if (!bTVFindPll(&pq, pr, TRUE)) return false;
      const ULONG ratio = pr->ulPostDiv * selector;
      return ratio != 9 && ratio <= 12;
    };
    long long smallest = -1, bestV = 0, bestH = 0;
    bool exact = false;
    for (ULONG i = 0; i <= 2 * c.vRange && !exact; ++i) {
      const long long dv = i == 0 ? 0 : (i % 2 ? -(long long)((i + 1) / 2) : (long long)(i / 2));
      for (ULONG k = 0; k <= 2 * c.hRange && !exact; ++k) {
        const long long dh = k == 0 ? 0 : (k % 2 ? -(long long)((k + 1) / 2) : (long long)(k / 2));
        TV_PLL_RESULT pr{};
        unsigned long long target = 0;
        if (!pllOf(c.vTotal + dv, c.hTotal + dh, &pr, &target)) continue;
        const long long e = std::llabs(pr.lError);
        exact = (unsigned long long)e * frame / target == 0;
        if (exact || smallest < 0 || e < smallest) smallest = e, bestV = c.vTotal + dv, bestH = c.hTotal + dh;
      }
    }
    ASSERT_GE(smallest, 0);
    EXPECT_EQ(r.ulVTotal, ULONG(bestV));
    EXPECT_EQ(r.ulHTotal, ULONG(bestH));
    TV_PLL_RESULT chosen{};
    unsigned long long target = 0;
    ASSERT_TRUE(pllOf(r.ulVTotal, r.ulHTotal, &chosen, &target));
    EXPECT_EQ(r.ulFrameError, ULONG((unsigned long long)std::llabs(chosen.lError) * frame / target));
  }
}

TEST_F(TvTest, TheCrtcRelationMatchesTheTvFrame) {
  ASSERT_TRUE(Enable());
  for (UCHAR scratch : {0, 2}) {
    Scratch(42, scratch);
    ASSERT_TRUE(Enable());
    g_adjust.clear();
    static char context;
    DAL_MODE m{0, 800, 600, 32, 60};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
    ASSERT_EQ(g_adjust.size(), 1u) << int(scratch);
    const TV_COMPUTED& k = tv()->Computed;
    const LONG* p = tv()->alWorking;
    // The controller's frame (H x V pixels at its clock) lasts one TV frame (p16 lines of p0 encoder clocks) within the error reported.
    const double crystal = scratch == 0 ? 29498928.0 : 29498928.0;
    const double enc = crystal * k.Encoder.ulFbDiv / (k.Encoder.ulRefDiv * double(k.Encoder.ulPostDiv));
    const double crtc = crystal * k.Crtc.ulFbDiv / (k.Crtc.ulRefDiv * double(k.Crtc.ulPostDiv) * 3 * (k.Crtc.bDoubled + 1));
    const double tvFrame = (p[16] * double(p[0]) + (p[19] ? -6 : 0)) / enc;
    const double crtcFrame = 2.0 * k.Crtc.ulHTotal * k.Crtc.ulVTotal / crtc * (k.Crtc.bDoubled + 1) / (k.Crtc.bDoubled + 1);
    EXPECT_NEAR(crtcFrame / tvFrame, 1.0, 0.005) << int(scratch);
    EXPECT_NEAR(enc, scratch == 0 ? 42954540.0 : 53203425.0, 0.001 * enc);
  }
}

// The phase's walk through the vertical scaler: the controller line of the last TV line that stays within
// the end, and the accumulator's fraction there.
TEST(TvPhase, TheWalkThroughTheVerticalScalerFindsTheLastLineAndItsFraction) {
  const struct {
    const char* name;
    ULONG first, end, filter, scale, tvLines;
    ULONG line, fraction;
  } cases[] = {
      // 617 x 16384 + 16 + 43 x 46186 is line 738 and 3550: the 44th step would pass 738.
      {"800x600 on a 740-line frame", 617, 738, 16, 46186, 525, 738, 3550},
      {"two lines a step land on the end", 497, 523, 31, 32768, 525, 523, 31},
      // 100 x 16384 + 63 + 30 x 6000 is line 110 and 16223: short of the end, and the next step passes it.
      {"less than a line a step", 100, 110, 63, 6000, 525, 110, 16223},
      {"a start past the end", 800, 738, 16, 46186, 525, 738, 16},
      {"no scale", 617, 738, 31, 0, 525, 617, 31},
      {"a frame's TV lines at most", 617, 738, 0, 1, 525, 617, 525},
      {"the filter value's low 14 bits", 10, 20, 0x4000 | 5, 16384, 525, 20, 5},
  };
  for (const auto& c : cases) {
    ULONG fraction = 0xFFFFFFFF;
    EXPECT_EQ(ulTVWalkVerticalScaler(c.first, c.end, c.filter, c.scale, c.tvLines, &fraction), c.line) << c.name;
    EXPECT_EQ(fraction, c.fraction) << c.name;
  }
}

// The flicker filter: modes that scale take 16 (mode 0); a mode of one controller line per TV line takes
// 31 (mode 1, bounds 5000..20000), or 63 (mode 2, bounds 0..10000) at the strongest luma flicker; the
// limiter follows the bounds. The value reaches TV 114 and the flicker offset TV 112.
TEST_F(TvTest, TheFlickerFilterFollowsTheScalingAndTheLumaFlicker) {
  const struct {
    const char* name;
    ULONG w, h;
    LONG flicker;
    ULONG mode, value, limiter;
  } cases[] = {
      {"a scaled mode", 640, 480, 100, 0, 16, 4u << 5},
      {"a scaled mode without flicker filtering", 800, 600, 0, 0, 16, 4u << 5},
      {"one line per TV line", 512, 384, 60, 1, 31, 2u << 5},
      {"one line per TV line, strongest flicker", 512, 384, 100, 2, 63, 4u << 5},
  };
  static char context;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Enable());
    DAL_MODE m{0, c.w, c.h, 32, 60};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
    gdo.SetLumaFlicker(obj(), c.flicker);
    const TV_COMPUTED& k = tv()->Computed;
    if (c.mode) {
      ASSERT_EQ(tv()->Settings.ulCrtcVTotal, 525u);  // the 1:1 frame
    }
    EXPECT_EQ(k.ulFlickerMode, c.mode);
    EXPECT_EQ(k.ulFlickerValue, c.value);
    EXPECT_EQ(k.ulLimiter, c.limiter);
    EXPECT_EQ(ulTVReadRegister(tv(), 114) >> 24, c.value);
    EXPECT_EQ((ulTVReadRegister(tv(), 112) >> 16) & 0x7F, c.value);
    // TV 115: the tap count's two switches, the first in bit 17 and the second as the filter's start
    // from bit 24 (by tap count 2-6).
    static constexpr ULONG kFirst[7] = {0, 0, 0, 1, 0, 1, 1}, kSecond[7] = {0, 0, 0, 4, 0, 2, 2};
    ASSERT_GE(k.ulTaps, 2u);
    ASSERT_LE(k.ulTaps, 6u);
    const ULONG r115 = ulTVReadRegister(tv(), 115);
    EXPECT_EQ((r115 >> 17) & 1, kFirst[k.ulTaps]) << k.ulTaps << " taps";
    EXPECT_EQ(r115 >> 24, kSecond[k.ulTaps]) << k.ulTaps << " taps";
    EXPECT_EQ((r115 >> 16) & 1, 1u);
  }
}

TEST_F(TvTest, AVerticalSyncWithoutADenominatorKeepsTheRecordedStart) {
  ASSERT_TRUE(Enable());
  TV_STATE* s = tv();
  W(130, 768u << 16 | 805);  // display end 768, total 805
  W(131, 6u << 16 | 771);    // sync at 771, six lines
  W(142, 0);
  s->Settings.ulCrtcVTotal = 10;  // a TV total below the display: no blanking to share
  s->Settings.ulCrtcHTotal = 1000;
  s->Settings.ulWidth = 800;
  GXO_TIMING_ADJUST a;
  vTVComputeCrtcTiming(s, &a);
  EXPECT_EQ(a.usVSyncStart, 771);
  // With blanking to share the sync keeps its place within it.
  s->Settings.ulCrtcVTotal = 840;
  vTVComputeCrtcTiming(s, &a);
  EXPECT_GT(a.usVSyncStart, 768);
  EXPECT_LT(a.usVSyncStart, 840 - 6);
}

// End to end on the simulated set: the controller object sets a mode on controller 1 for the TV, the TV
// object programs the encoder and hands the controller its timing through the layer's adjustment, and the
// set shows the controller's picture; a set of the other standard rolls.
ULONG AdjustController(PVOID gcoState, ULONG controller, const GXO_TIMING_ADJUST* timing) {
  return ulGCOSetAdjustmentTimings(gcoState, controller, timing);
}

class TvPictureTest : public TvTest {
 protected:
  // The board's encoder runs from the 27 MHz crystal, the simulated encoder's own.
  const sim::hw::RomRecipe& Recipe() override {
    static const sim::hw::RomRecipe recipe = [] {
      sim::hw::RomRecipe r;
      r.tv_table = TvTable(2, 0x02, 0x01, 3);
      return r;
    }();
    return recipe;
  }
  // Lights the TV at `w` x `h` on controller 1 with `scratch` as the BIOS's standard byte and a set of
  // the other standard when `pal_set` differs from it; answers what the set shows.
  sim::hw::Image Light(ULONG w, ULONG h, UCHAR scratch, bool pal_set) {
    Scratch(42, scratch);
    PlugTv(true);
    auto& d = const_cast<sim::hw::MonitorDesc&>(board->chip().monitor(Output::Tv)->desc());
    d.pal = pal_set;
    MP_ADAPTER_INFO gi = board->Info();
    EXPECT_TRUE(bGCOEnable(Handle(), gco.block.data(), &gi, &gco.gco));
    EXPECT_TRUE(Enable());
    DAL_MODE m{0, w, h, 32, scratch == 2 ? 50u : 60u};
    const ULONG pitch = w * 4, start = 0x100000, c = Controller();
    EXPECT_EQ(ulGCOSetMode(gco.block.data(), &m, c, start, pitch, GDO_DISPLAY_TV), 1u);
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, c, AdjustController, gco.block.data());
    gdo.CommitAdjust(obj());
    gdo.EnableOutput(obj(), c);
    gdo.SetDpmsState(obj(), 1);
    // A picture: four coloured quarters.
    auto fb = board->chip().frame_buffer();
    for (ULONG y = 0; y < h; ++y)
      for (ULONG x = 0; x < w; ++x) {
        const std::uint32_t c = y < h / 2 ? (x < w / 2 ? 0xC02020 : 0x20C020) : (x < w / 2 ? 0x2020C0 : 0xE0E0E0);
        std::memcpy(fb.data() + start + y * pitch + x * 4, &c, 4);
      }
    return sim::hw::RenderOutput(board->chip(), Output::Tv);
  }
  // The controller that feeds the set.
  virtual ULONG Controller() { return 1; }
  Prepared gco;
};

TEST_F(TvPictureTest, TheSetShowsTheControllersPictureOnItsStandard) {
  const struct {
    const char* name;
    ULONG w, h;
    UCHAR scratch;  // the BIOS's standard: 0 NTSC, 2 PAL
    bool pal_set;
    sim::hw::Judgement judgement;
  } cases[] = {
      {"NTSC at 640x480", 640, 480, 0, false, sim::hw::Judgement::Picture},
      {"NTSC at 800x600", 800, 600, 0, false, sim::hw::Judgement::Picture},
      {"PAL at 800x600", 800, 600, 2, true, sim::hw::Judgement::Picture},
      {"a PAL set fed NTSC", 640, 480, 0, true, sim::hw::Judgement::NoSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::hw::Image img = Light(c.w, c.h, c.scratch, c.pal_set);
    ASSERT_EQ(img.judgement, c.judgement) << img.reason;
    if (c.judgement != sim::hw::Judgement::Picture) continue;
    EXPECT_EQ(img.reason, "");  // in colour
    const sim::hw::TvStandardSpec& s = sim::hw::TvStandardOf(c.pal_set);
    ASSERT_EQ(img.width, s.width);
    // The quarters where they belong (the controller's picture may sit inside borders).
    EXPECT_EQ(img.at(s.width / 4, s.height / 4), 0xC02020u);
    EXPECT_EQ(img.at(3 * s.width / 4, s.height / 4), 0x20C020u);
    EXPECT_EQ(img.at(s.width / 4, 3 * s.height / 4), 0x2020C0u);
    EXPECT_EQ(img.at(3 * s.width / 4, 3 * s.height / 4), 0xE0E0E0u);
  }
}

// A command-table chip: the TV object takes its standards and crystal from the ROM's TV data tables
// (the device table, the firmware information's reference clock and the standards table), and the set
// shows the picture the same way.
class TvCmdRomPictureTest : public TvPictureTest {
 protected:
  const sim::hw::RomRecipe& Recipe() override {
    static const sim::hw::RomRecipe recipe = [] {
      sim::hw::RomRecipe r;
      r.kind = sim::hw::RomKind::CommandTable;
      return r;
    }();
    return recipe;
  }
  const char* Preset() override { return "zel-v2"; }
};

TEST_F(TvCmdRomPictureTest, TheSetShowsThePictureFromTheRomsTvTables) {
  ASSERT_EQ(board->chip().config().rom_kind, sim::hw::RomKind::CommandTable);
  const sim::hw::Image img = Light(640, 480, 0, false);
  EXPECT_TRUE(g_logged.empty()) << std::hex << (g_logged.empty() ? 0 : g_logged.front());
  EXPECT_TRUE(tv()->ulOptions & TVOPT_NEWER_SCRATCH) << "the command-table ROM's data were read";
  EXPECT_EQ(tv()->ucReferenceClock, 3) << "27 MHz, from the firmware information";
  ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
  EXPECT_EQ(img.reason, "");
  const sim::hw::TvStandardSpec& s = sim::hw::TvStandardOf(false);
  EXPECT_EQ(img.at(s.width / 4, s.height / 4), 0xC02020u);
  EXPECT_EQ(img.at(3 * s.width / 4, 3 * s.height / 4), 0xE0E0E0u);
}

// A family-5 chip: the external encoder behind the VIP host port takes the coefficient table through its
// registers 96-98 and clocks the only controller (PLL 8 select 2) from its relation; the set judges the
// external encoder's registers and shows the controller's picture.
class TvVipPictureTest : public TvPictureTest {
 protected:
  const char* Preset() override { return "zel-s1"; }
  ULONG Controller() override { return 0; }
};

TEST_F(TvVipPictureTest, TheSetShowsThePictureTheExternalEncoderSends) {
  const struct {
    const char* name;
    ULONG w, h;
    UCHAR scratch;
    bool pal_set;
    sim::hw::Judgement judgement;
  } cases[] = {
      {"NTSC at 640x480", 640, 480, 0, false, sim::hw::Judgement::Picture},
      {"PAL at 800x600", 800, 600, 2, true, sim::hw::Judgement::Picture},
      {"a PAL set fed NTSC", 640, 480, 0, true, sim::hw::Judgement::NoSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch(19, UCHAR(c.scratch << 2));  // family 5 keeps the BIOS's standard in byte 19 bits 2-3
    const sim::hw::Image img = Light(c.w, c.h, c.scratch, c.pal_set);
    EXPECT_TRUE(tv()->ulOptions & TVOPT_EXTERNAL);
    ASSERT_EQ(img.judgement, c.judgement) << img.reason;
    if (c.judgement != sim::hw::Judgement::Picture) continue;
    EXPECT_EQ(img.reason, "");
    const sim::hw::TvStandardSpec& s = sim::hw::TvStandardOf(c.pal_set);
    EXPECT_EQ(img.at(s.width / 4, s.height / 4), 0xC02020u);
    EXPECT_EQ(img.at(3 * s.width / 4, s.height / 4), 0x20C020u);
    EXPECT_EQ(img.at(s.width / 4, 3 * s.height / 4), 0x2020C0u);
    EXPECT_EQ(img.at(3 * s.width / 4, 3 * s.height / 4), 0xE0E0E0u);
    // The controller scans at the field rate from the encoder's clock, which the set needs.
    sim::hw::Chip& chip = board->chip();
    EXPECT_EQ(chip.pll(8) & 3, 2u);
    const sim::hw::ControllerTiming t = chip.timing(0);
    ASSERT_TRUE(t.running());
    EXPECT_NEAR(double(t.pixel_clock_hz) / (double(t.htotal) * t.vtotal), s.field_hz, s.field_hz * 0.005);
    // Back on its own PLL the controller no longer follows the encoder: the picture rolls.
    const ULONG p8 = chip.pll(8);
    chip.write_register(2, 8 | 0x80 | (chip.read_register(2) & 0x300));
    chip.write_register(3, (p8 & ~3u) | 3);
    const sim::hw::Image rolled = sim::hw::RenderOutput(chip, Output::Tv);
    EXPECT_EQ(rolled.judgement, sim::hw::Judgement::NoSignal);
    EXPECT_NE(rolled.reason.find("encoder's clock"), std::string::npos) << rolled.reason;
  }
}

// The external encoder senses the set's load through its own register 160; the registers the detection
// borrows (160, 144, 128, 16 and the two coefficients it writes) hold their values again afterwards.
TEST_F(TvVipPictureTest, ALoadOnTheExternalEncodersDacIsSensedAndRestored) {
  ASSERT_TRUE(Enable());
  const sim::hw::TvEncoder& enc = board->chip().tv_encoder();
  auto snapshot = [&] {
    std::vector<ULONG> v;
    for (ULONG id : {160u, 144u, 128u, 16u}) v.push_back(enc.vip_register(id));
    const ULONG first = (enc.vip_register(192) & 0xFF) * 2 + 1;
    v.push_back(enc.external_coefficient(first));
    v.push_back(enc.external_coefficient(399));
    return v;
  };
  for (const TvDetectCase& c : kTvDetectCases) {
    SCOPED_TRACE(c.name);
    board->chip().attach_monitor(Output::Tv, nullptr);
    if (c.plugged) PlugTv(c.svideo);
    const std::vector<ULONG> before = snapshot();
    EXPECT_EQ(gdo.DetectDisplay(obj()), c.found);
    EXPECT_EQ(tv()->ucConnection, c.kind);
    EXPECT_EQ(snapshot(), before);
  }
}

// ---- the second library ----

// The encoder on I2C as the layer's service reaches it: 109 image registers and more, power in 14,
// sense in 15 after register 2 is written 42 and then 0.
struct I2cEncoder {
  UCHAR regs[256] = {};
  enum { None, Composite, Svideo } tv = Composite;
  bool secondLayout = false;
  std::vector<DAL_SERVICE_REQUEST> requests;
  std::vector<std::pair<ULONG, ULONG>> writes;
  UCHAR Sense() const {
    if (regs[2] == 42) return secondLayout ? 0x00 : 0x01;
    switch (tv) {
      case Composite: return 0x06;
      case Svideo: return 0x08;
      default: return 0x0E;
    }
  }
};
I2cEncoder g_encoder;
ULONG EncoderService(PVOID, DAL_SERVICE_REQUEST* q) {
  g_encoder.requests.push_back(*q);
  if (q->ulType != DAL_SERVICE_I2C || q->ulSubType != DAL_SERVICE_I2C_TRANSACTION || q->ulAddress != 0x8A) return 1;
  const ULONG reg = q->ulFirstByte & 0xFF;
  if (q->ulWriteCount) {
    g_encoder.regs[reg] = q->aucData[0];
    g_encoder.writes.emplace_back(reg, q->aucData[0]);
  } else {
    q->aucData[0] = reg == 15 ? g_encoder.Sense() : g_encoder.regs[reg];
  }
  return 0;
}

class TvV2Test : public TvTest {
 protected:
  void SetUp() override {
    TvTest::SetUp();
    g_encoder = I2cEncoder{};
    rom = Image(TvTable(6, 0x02, 0x01), 0x300);
    rom[0x300 + 7] = 0x8A;
    info.pvRomImage = rom.data();
    info.pvRomData = rom.data() + 0x100;
    gdo.pvOwner = &owner;
    gdo.pfnService = EncoderService;
  }
  BOOL Build() {
    g_encoder.writes.clear();
    return Enable();
  }
  void SetMode(ULONG w, ULONG h) {
    DAL_MODE m{0, w, h, 32, 60};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &owner);
  }
  std::vector<UCHAR> rom;
  char owner = 0;
};

TEST_F(TvV2Test, TheBuilderFillsTheSecondLibrarysRecord) {
  ASSERT_TRUE(Build());
  EXPECT_EQ(gdo.ulDisplayType, GDO_DISPLAY_TV);
  EXPECT_EQ(gdo.ulDisplayFlags, 4u);
  EXPECT_EQ(gdo.ulExclusionMask, 96u);
  EXPECT_EQ(gdo.ulCapsA, 0x4400F008u);
  EXPECT_EQ(gdo.ulCapsB, 0x8003u);
  EXPECT_EQ(gdo.GetPositionRange, nullptr);
  EXPECT_EQ(tv()->Rom.ucI2cAddress, 0x8A);
  gdo.EnableOutput(obj(), 0);
  ASSERT_FALSE(g_encoder.requests.empty());
  const DAL_SERVICE_REQUEST& q = g_encoder.requests.back();
  EXPECT_EQ(q.ulSize, DAL_SERVICE_REQUEST_SIZE);
  EXPECT_EQ(q.ulLine, 256u);
  EXPECT_EQ(q.ulSpeed, 30u);
  EXPECT_EQ(q.ulFirstByte, 14u);
  DAL_MODE wide{0, 848, 480, 32, 60}, ok{0, 720, 576, 32, 50};
  EXPECT_FALSE(gdo.IsModeSupported(obj(), &wide, 0));
  EXPECT_TRUE(gdo.IsModeSupported(obj(), &ok, 0));
  // A truncated timing table: no object.
  rom[0x200 + 28] = 0xFE, rom[0x200 + 29] = 0x07;
  g_logged.clear();
  EXPECT_FALSE(Build());
  EXPECT_EQ(g_logged, std::vector<ULONG>{TVERR_ROM_TV_TABLE});
}

TEST_F(TvV2Test, EachOverscanModeLoadsItsImageRow) {
  const struct {
    UCHAR scratch;
    ULONG w, h;
    LONG rows[3];  // overscan 0, 1, 2
  } cases[] = {{2, 720, 480, {27, 28, 26}}, {2, 640, 480, {12, 13, 14}}, {0, 1024, 768, {9, 10, 11}},
               {0, 720, 480, {3, 4, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    Scratch(42, c.scratch);
    ASSERT_TRUE(Build());
    SetMode(c.w, c.h);
    EXPECT_EQ(g_encoder.regs[104], c.rows[1]);  // the first load
    for (LONG o : {0, 2, 1}) {
      gdo.SetOverscan(obj(), o);
      EXPECT_EQ(g_encoder.regs[104], c.rows[o]) << o;
      EXPECT_EQ(tv()->Settings.ulOverscan, ULONG(o));
    }
  }
  // The known openings of rows 0 and 28.
  Scratch(42, 0);
  ASSERT_TRUE(Build());
  SetMode(640, 480);
  gdo.SetOverscan(obj(), 0);
  const UCHAR row0[16] = {0x04, 0x00, 0x2A, 0x04, 0x03, 0x08, 0x00, 0x1A, 0x99, 0x08, 0x5B, 0x14, 0x4C, 0x40, 0x00, 0x80};
  // Registers 2, 3 and 12 are put back or cleared after the load.
  for (ULONG i : {0u, 1u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 13u, 15u}) EXPECT_EQ(g_encoder.regs[i], row0[i]) << i;
}

TEST_F(TvV2Test, TheFirstLoadHandsTheControllerItsTiming) {
  Scratch(42, 0);
  ASSERT_TRUE(Build());
  g_adjust.clear();
  SetMode(800, 600);
  ASSERT_EQ(g_adjust.size(), 1u);
  EXPECT_EQ(g_adjust[0].usHTotal, 146);
  EXPECT_EQ(g_adjust[0].usVTotal, 724);
  EXPECT_EQ(g_adjust[0].usRefDiv, 45);
  EXPECT_EQ(g_adjust[0].usFbDiv, 511);
  EXPECT_EQ(g_adjust[0].ucPostDiv, 6);
  EXPECT_EQ(R(129), 0x000C0338u);
  EXPECT_EQ(R(131), 0x00040270u);
  EXPECT_EQ(R(162) & 0x02000400u, 0x02000000u);
}

TEST_F(TvV2Test, AdjustmentsWriteTheirRegisters) {
  Scratch(42, 2);  // PAL
  ASSERT_TRUE(Build());
  SetMode(640, 480);
  g_encoder.writes.clear();
  gdo.SetSize(obj(), 0, 2);  // overscan 1 fixes the size
  EXPECT_TRUE(g_encoder.writes.empty());
  gdo.SetOverscan(obj(), 0);
  gdo.SetSize(obj(), 0, 2);
  EXPECT_EQ(g_encoder.regs[8], 149);
  EXPECT_EQ(g_encoder.regs[86], 84);
  EXPECT_EQ(g_encoder.regs[95], 75);
  gdo.SetSaturation(obj(), 12);  // clamped to 9
  EXPECT_EQ(g_encoder.regs[10], 124);
  EXPECT_EQ(g_encoder.regs[13], 101);
  gdo.SetContrast(obj(), 3);
  EXPECT_EQ(g_encoder.regs[12], 32);
  g_encoder.regs[3] = 0xF3;
  gdo.SetLumaFlicker(obj(), 2);
  EXPECT_EQ(g_encoder.regs[3], 0xF2);
  gdo.SetLumaFlicker(obj(), 3);
  EXPECT_EQ(g_encoder.regs[3], 0xF2);
  // The second register layout: contrast at least 5, in registers 101-103; saturation not adjustable.
  tv()->ucConnection = 5;
  g_encoder.writes.clear();
  gdo.SetContrast(obj(), 3);
  EXPECT_EQ(g_encoder.regs[102], 80);
  EXPECT_EQ(g_encoder.regs[101], 82);
  EXPECT_EQ(g_encoder.regs[103], 81);
  gdo.SetSaturation(obj(), 1);
  EXPECT_EQ(g_encoder.writes.size(), 3u);
}

TEST_F(TvV2Test, DetectionReadsTheEncodersSense) {
  const struct {
    int tv;
    bool second;
    BOOL found;
    UCHAR kind;
  } cases[] = {{I2cEncoder::Composite, false, TRUE, 1}, {I2cEncoder::Svideo, false, TRUE, 2},
               {I2cEncoder::None, false, FALSE, 0},     {I2cEncoder::None, true, TRUE, 5}};
  ASSERT_TRUE(Build());
  for (const auto& c : cases) {
    g_encoder.tv = decltype(g_encoder.tv)(c.tv);
    g_encoder.secondLayout = c.second;
    g_encoder.regs[14] = 0x9F;  // powered down
    EXPECT_EQ(gdo.DetectDisplay(obj()), c.found) << c.tv;
    EXPECT_EQ(tv()->ucConnection, c.kind) << c.tv;
    EXPECT_EQ(g_encoder.regs[14], 0x9F);  // put back
  }
  gdo.EnableOutput(obj(), 0);
  EXPECT_EQ(g_encoder.regs[14], 0x80);
  gdo.SetDpmsState(obj(), 3);
  EXPECT_EQ(g_encoder.regs[14], 0x9F);
  gdo.DisableOutput(obj(), 0);
  EXPECT_EQ(g_encoder.regs[14], 0x9F);
}

TEST_F(TvV2Test, TheStandardGoesToTheScratchAndTheRegistry) {
  ASSERT_TRUE(Build());
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0008), 4u);  // in the second list
  EXPECT_EQ(ScratchByte(42), 2);
  EXPECT_TRUE(tv()->ulOptions & TVOPT_PENDING_COMMIT);
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0008), 2u);
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0002), 2u);
  EXPECT_EQ(ScratchByte(42), 5);
  EXPECT_EQ(gdo.SetTvStandard(obj(), 0x0001), 3u);
  EXPECT_EQ(ScratchByte(42), 1);
  EXPECT_EQ(MP().registry["TVLastStandardSet"], (std::vector<UCHAR>{0, 0, 0, 0}));
}

// The external encoder behind the VIP host port of a family-5 board.
TEST(TvVip, TheProbeFindsTheEncoderAndTransfersReachIt) {
  static const sim::hw::RomRecipe recipe = TvRecipe();
  Board& b = UseBoard("zel-s1", &recipe);
  b.Serve();
  ResetMiniport();
  g_logged.clear();
  MP_ADAPTER_INFO info = b.Info();
  ASSERT_EQ(info.ulChipFamily, 5u);
  std::vector<std::uint64_t> block(GDO_PRIVATE_BLOCK_SIZE / 8, 0);
  GDO_INTERFACE gdo{};
  gdo.ulSize = GDO_INTERFACE_SIZE;
  ASSERT_TRUE(bTVEnable(Handle(), block.data(), &info, &gdo));
  EXPECT_TRUE(g_logged.empty());
  TV_STATE* s = reinterpret_cast<TV_STATE*>(block.data());
  EXPECT_EQ(s->ucEncoderPresent, 84);
  EXPECT_EQ(s->ucGeneration, 0);
  EXPECT_EQ(s->usCoefficients, 424);
  EXPECT_TRUE(b.chip().peek(22) & 0x1000);
  const sim::hw::TvEncoder& enc = b.chip().tv_encoder();
  gdo.SetContrast(block.data(), 75);
  EXPECT_EQ((enc.vip_register(121) >> 16) & 0x1FF, (75u - 50) * 511 / 50);
  // A read through the port gives the register, not the stale first word.
  EXPECT_EQ(ulTVReadRegister(s, 121), enc.vip_register(121));
  EXPECT_EQ(ulTVReadRegister(s, 0), sim::hw::TvEncoder::kIdentification);
  gdo.EnableOutput(block.data(), 0);
  EXPECT_EQ(enc.vip_register(16) & 0x13, 0u);
  EXPECT_EQ(enc.vip_register(144) & 7, 7u);

  // A cycle the encoder does not answer times out on the port: the transfer fails and reads nothing, and
  // the next one goes through.
  sim::hw::VipHostPort& port = b.chip().vip_port();
  port.inject_timeouts(enc.vip_device(), 1);
  EXPECT_EQ(ulTVReadVipRegister(s, 121), 0u);
  EXPECT_TRUE(s->bVipFailed);
  EXPECT_EQ(ulTVReadVipRegister(s, 121), enc.vip_register(121));
  EXPECT_FALSE(s->bVipFailed);
  const ULONG before = enc.vip_register(122);
  port.inject_timeouts(enc.vip_device(), 1);
  vTVWriteVipRegister(s, 122, before ^ 0x5A);
  EXPECT_TRUE(s->bVipFailed);
  EXPECT_EQ(enc.vip_register(122), before);
  EXPECT_EQ(b.chip().read_register(788) & 0x10, 0u) << "the timeout was acknowledged";
}

// ---- picture values and per-register adjustments ----

// The aperture indices written since the log was cleared (the encoder's registers and the PLL pair).
std::vector<ULONG> Written(sim::hw::Chip& chip) {
  std::vector<ULONG> w;
  for (const sim::hw::RegisterAccess& a : chip.access_log())
    if (a.write && std::find(w.begin(), w.end(), a.index) == w.end()) w.push_back(a.index);
  std::sort(w.begin(), w.end());
  return w;
}

// The TV set a mode as the layer sets one: the object enabled with `scratch` as the BIOS's standard code,
// then `w` x `h` set and committed on controller 0 (the controller's timing recorded).
class TvAdjustTest : public TvTest {
 protected:
  void EnableWith(UCHAR scratch) {
    Scratch(42, scratch);
    ASSERT_TRUE(Enable());
  }
  void SetAndCommit(ULONG w, ULONG h, ULONG refresh = 60) {
    static char context;
    DAL_MODE m{0, w, h, 32, refresh};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
  }
};

// The picture values follow the standard: colour level, burst, set-up in TV 128 from bit 6, the chroma
// shift and the offset in TV 129; the filters' switches follow their settings.
TEST_F(TvAdjustTest, EveryProgrammingWritesThePictureValuesOfTheStandard) {
  const struct {
    const char* name;
    UCHAR scratch;  // the BIOS's standard code on the chip's encoder
    ULONG level, burst, setup;
    ULONG chroma;
    LONG offset;
  } cases[] = {
      {"NTSC", 1, 70, 0, 1, 0, 0},     {"NTSC-J", 5, 59, 0, 1, 0, 0},    {"PAL", 2, 59, 1, 0, 62, -78},
      {"PAL-N", 7, 59, 1, 0, 62, -78}, {"PAL-M", 3, 70, 1, 0, 62, 416}, {"PAL-60", 4, 70, 1, 0, 62, 440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnableWith(c.scratch);
    SetAndCommit(640, 480);
    const ULONG r128 = ulTVReadRegister(tv(), 128), r129 = ulTVReadRegister(tv(), 129);
    EXPECT_EQ((r128 >> TVPIC_LEVEL_SHIFT) & TVPIC_LEVEL_MASK, c.level);
    EXPECT_EQ((r128 & TVPIC_BURST) != 0, c.burst != 0);
    EXPECT_EQ((r128 & TVPIC_SETUP1) != 0, c.setup != 0);
    EXPECT_EQ((r128 & TVPIC_SETUP2) != 0, c.setup != 0);
    EXPECT_NE(r128 & TVPIC_LUMA_DELAY, 0u);
    EXPECT_EQ(r128 & 0x2, 0x2u) << "the chip's encoder";
    EXPECT_EQ(r129, (c.chroma << 16) | (ULONG(c.offset) & 0x1FF));
  }
  // The filters: S-video 0 switches the luma, composite 3 the notch and the trap; the next programming
  // carries them.
  EnableWith(1);
  gdo.SetSvideoFilter(obj(), 0);
  gdo.SetCompositeFilter(obj(), 3);
  SetAndCommit(640, 480);
  const ULONG r128 = ulTVReadRegister(tv(), 128);
  EXPECT_EQ(r128 & (TVPIC_LUMA | TVPIC_CHROMA | TVPIC_NOTCH | TVPIC_TRAP | TVPIC_PEAK | TVPIC_BYPASS),
            TVPIC_LUMA | TVPIC_NOTCH | TVPIC_TRAP);
  EXPECT_EQ(r128 >> 28, 4u) << "notch code of filter 3";
}

// A position moves the picture by rewriting the line counts, the phase and the generator programs only:
// no clock, no controller timing. A clamped position is kept but not programmed.
TEST_F(TvAdjustTest, APositionRewritesItsRegistersAndAClampedOneNone) {
  EnableWith(1);
  SetAndCommit(1024, 480);  // p14 far from its base: any upward step clamps
  sim::hw::Chip& chip = board->chip();
  const LONG p14 = tv()->alWorking[14];
  ASSERT_GE(p14, 45);

  g_adjust.clear();
  chip.clear_access_log();
  gdo.SetPosition(obj(), -1, 0);
  EXPECT_EQ(tv()->alPosition[0], -1) << "stored";
  EXPECT_TRUE(Written(chip).empty()) << "clamped: nothing programmed";
  EXPECT_TRUE(g_adjust.empty());

  gdo.SetPosition(obj(), 2, 1);
  EXPECT_EQ(tv()->alWorking[14], tv()->alBase[14] + 4);
  EXPECT_EQ(tv()->alWorking[7], tv()->alBase[7] + 10);
  const std::vector<ULONG> w = Written(chip);
  EXPECT_TRUE(g_adjust.empty()) << "the controller's timing stays";
  EXPECT_NE(std::find(w.begin(), w.end(), ulTVMapRegister(43)), w.end()) << "the phase";
  EXPECT_NE(std::find(w.begin(), w.end(), ulTVMapRegister(37)), w.end()) << "the line counts";
  EXPECT_NE(std::find(w.begin(), w.end(), 530u), w.end()) << "the generator programs";
  EXPECT_EQ(std::find(w.begin(), w.end(), ulTVMapRegister(112)), w.end()) << "no scaler";
  EXPECT_EQ(std::find(w.begin(), w.end(), ulTVMapRegister(16)) == w.end() ? 0 : 1, 1) << "the generator load";
  EXPECT_EQ(ulTVReadRegister(tv(), 43), tv()->Computed.ulPhaseLine & 0x7FF);
}

// The horizontal size on the chip's encoder rewrites only the scale in TV 113; a clamped fraction is kept
// but not programmed; the vertical size programs the mode again with the controller's timing.
TEST_F(TvAdjustTest, TheSizeRewritesOnlyWhatItChanges) {
  EnableWith(2);  // PAL: 910000, so +6 steps clamp at 1020000
  SetAndCommit(800, 600, 50);
  sim::hw::Chip& chip = board->chip();

  g_adjust.clear();
  chip.clear_access_log();
  gdo.SetSize(obj(), 0, 2);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 950000u);
  EXPECT_EQ(Written(chip), std::vector<ULONG>{ulTVMapRegister(113)});
  EXPECT_EQ(ulTVReadRegister(tv(), 113) & 0xFFF, ulTVHorizontalScale(tv()) & 0xFFF);
  EXPECT_TRUE(g_adjust.empty());

  const ULONG r113 = ulTVReadRegister(tv(), 113);
  chip.clear_access_log();
  gdo.SetSize(obj(), 0, 6);
  EXPECT_EQ(tv()->alSize[1], 6);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 1020000u) << "stored, clamped";
  EXPECT_TRUE(Written(chip).empty()) << "clamped: nothing programmed";
  EXPECT_EQ(ulTVReadRegister(tv(), 113), r113);

  // Vertical -2: the base total plus 4, programmed with the controller's timing.
  gdo.SetSize(obj(), -2, 6);
  ASSERT_EQ(g_adjust.size(), 1u);
  EXPECT_EQ(tv()->ulVTotal, tv()->ulBaseVTotal + 4);
  gdo.SetSize(obj(), -1, 6);
  EXPECT_EQ(tv()->ulVTotal, tv()->ulBaseVTotal);
}

// Luma flicker rewrites the filter registers and nothing else.
TEST_F(TvAdjustTest, LumaFlickerRewritesOnlyTheFilter) {
  EnableWith(1);
  SetAndCommit(640, 480);
  sim::hw::Chip& chip = board->chip();
  g_adjust.clear();
  chip.clear_access_log();
  gdo.SetLumaFlicker(obj(), 10);
  std::vector<ULONG> want;
  for (ULONG id : {112u, 114u, 115u, 116u, 117u}) want.push_back(ulTVMapRegister(id));
  EXPECT_EQ(Written(chip), want);
  EXPECT_TRUE(g_adjust.empty());
}

// A new standard keeps the stored horizontal size over its own fraction and the stored position, and is
// programmed at once: the picture's width does not jump back while the layer still holds the size.
TEST_F(TvAdjustTest, ANewStandardKeepsTheStoredSizeAndPosition) {
  EnableWith(1);
  SetAndCommit(640, 480);
  gdo.SetSize(obj(), 0, 3);
  gdo.SetPosition(obj(), 2, -1);
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 880000u + 60000);
  g_adjust.clear();
  gdo.SetTvStandard(obj(), 0x0008);  // PAL
  EXPECT_EQ(tv()->Settings.ulActiveFraction, 910000u + 60000);
  EXPECT_EQ(tv()->alWorking[14], tv()->alBase[14] + 4);
  EXPECT_EQ(tv()->alWorking[7], tv()->alBase[7] - 10);
  EXPECT_EQ(g_adjust.size(), 1u) << "programmed with the controller's timing";
  EXPECT_EQ(ulTVReadRegister(tv(), 113) & 0xFFF, ulTVHorizontalScale(tv()) & 0xFFF);
  EXPECT_EQ(ulTVReadRegister(tv(), 129), (62u << 16) | (ULONG(-78) & 0x1FF)) << "PAL's picture values";
}

// The output format the layer chose on the external encoder (component: DAC mode 2) stays through every
// later programming; the set on its composite input then shows no colour.
TEST_F(TvVipPictureTest, TheOutputFormatSurvivesReprogramming) {
  Scratch(19, 0);
  sim::hw::Image img = Light(640, 480, 0, false);
  ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
  EXPECT_EQ(img.reason, "");
  sim::hw::Chip& chip = board->chip();
  gdo.SetOutputFormat(obj(), 2);
  EXPECT_EQ(sim::hw::DecodeTvSignal(chip).dac_mode, 2u);
  gdo.SetSize(obj(), 1, 0);  // the vertical size programs the mode again
  gdo.SetDotCrawl(obj(), 1);
  EXPECT_EQ(sim::hw::DecodeTvSignal(chip).dac_mode, 2u) << "kept by the programming";
  EXPECT_EQ(sim::hw::DecodeTvSignal(chip).chroma_shift, 0u) << "format 1 clears the picture values";
  img = sim::hw::RenderOutput(chip, Output::Tv);
  ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
  EXPECT_EQ(img.reason, "no colour: the DAC sends component signals");
  gdo.SetOutputFormat(obj(), 1);
  gdo.SetSize(obj(), 0, 0);
  const sim::hw::TvSignal sig = sim::hw::DecodeTvSignal(chip);
  EXPECT_EQ(sig.dac_mode, 0u);
  EXPECT_EQ(sig.offset, 0) << "NTSC";
  img = sim::hw::RenderOutput(chip, Output::Tv);
  EXPECT_EQ(img.reason, "") << "in colour again";
}

// ---- what the ROM's TV table tells the encoder: the connector switch bit, the DAC levels ----

// A legacy ROM on the family-46 board with a TV table of `version`; `extra` bytes from +13 on.
sim::hw::RomRecipe LegacyTvRecipe(UCHAR version, std::initializer_list<std::uint8_t> extra) {
  sim::hw::RomRecipe r;
  r.kind = sim::hw::RomKind::Legacy;
  r.tv_table = TvTable(version, 0x02, 0x01);
  std::size_t at = 13;
  for (std::uint8_t b : extra) r.tv_table[at++] = b;
  return r;
}

// Version 3 names the switch bit at +16, without a GPIO index: the family drives MMIO 106 (enable), 108
// (direction) and 107 (level) with it at every power change. A bit of 0xFF says the board has no switch.
class TvNoSwitch : public TvTest {
 protected:
  const char* Preset() override { return "zel-v2"; }
  const sim::hw::RomRecipe& Recipe() override {
    static const sim::hw::RomRecipe r = LegacyTvRecipe(3, {0x21, 0x12, 0, 0xFF});
    return r;
  }
};
class TvSwitchBit5 : public TvNoSwitch {
 protected:
  const sim::hw::RomRecipe& Recipe() override {
    static const sim::hw::RomRecipe r = LegacyTvRecipe(3, {0x21, 0x12, 0, 5});
    return r;
  }
};

// The power paths and a detection as the layer runs them; answers the bits of MMIO 106-108 they touched.
ULONG SwitchBitsDriven(TvTest& t, GDO_INTERFACE& g, PVOID object, Board& b) {
  for (ULONG r : {106u, 107u, 108u}) b.chip().poke(r, 0);
  g.EnableOutput(object, 1);
  g.SetDpmsState(object, 1);
  g.SetDpmsState(object, 4);
  g.SetDpmsState(object, 1);
  g.DetectDisplay(object);
  g.DisableOutput(object, 1);
  ULONG touched = 0;
  for (const sim::hw::RegisterAccess& a : b.chip().access_log())
    if (a.write && a.index >= 106 && a.index <= 108) touched |= a.value;
  (void)t;
  return touched;
}

TEST_F(TvNoSwitch, ASwitchBitOf0xFFDrivesNoGpio) {
  ASSERT_EQ(info.ulChipFamily, 46u);
  ASSERT_TRUE(Enable());
  ASSERT_TRUE(tv()->ulOptions & TVOPT_SWITCH_DATA);
  ASSERT_TRUE(tv()->ulOptions & TVOPT_CONNECTOR_SWITCH);
  board->chip().clear_access_log();
  EXPECT_EQ(SwitchBitsDriven(*this, gdo, obj(), *board), 0u);
}

TEST_F(TvSwitchBit5, TheRomsSwitchBitIsDriven) {
  ASSERT_TRUE(Enable());
  board->chip().clear_access_log();
  EXPECT_EQ(SwitchBitsDriven(*this, gdo, obj(), *board), 0x20u);
  EXPECT_EQ(R(106) & 0x20, 0x20u) << "enabled";
  EXPECT_EQ(R(108) & 0x20, 0x20u) << "an output";
}

// Version 5 carries two DAC level pairs: +14 and +16 for the families 56 and up (PAL, NTSC), +15 and +17
// for the older ones. Each family programs its own pair's level into TV register 160 bits 16-23.
class TvDacLevels : public TvNoSwitch {
 protected:
  const sim::hw::RomRecipe& Recipe() override {
    static const sim::hw::RomRecipe r = LegacyTvRecipe(5, {0, 0xA1, 0xB2, 0xC3, 0xD4});
    return r;
  }
};

TEST_F(TvDacLevels, EachFamilyTakesItsOwnPairForTheStandard) {
  const struct {
    ULONG family;
    UCHAR scratch;  // the BIOS's standard: 0 NTSC, 2 PAL
    ULONG level;
  } cases[] = {{46, 0, 0xD4}, {46, 2, 0xB2}, {56, 0, 0xC3}, {56, 2, 0xA1}};
  static char context;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " standard " << int(c.scratch));
    info = board->Info(c.family);
    Scratch(42, c.scratch);
    ASSERT_TRUE(Enable());
    ASSERT_TRUE(tv()->ulOptions & TVOPT_DAC_LEVELS);
    DAL_MODE m{0, 640, 480, 32, c.scratch ? 50u : 60u};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
    EXPECT_EQ((R(547) >> 16) & 0xFF, c.level);
  }
}

// ---- modes ----

// Family 8 offers 1024x768 (with "TVVKLBFlag") as its 512x768 mode, and the mode set programs it as that
// mode: the external encoder takes 512 pixels on the 512x768 totals and hands the controller its timing.
TEST_F(TvVipPictureTest, FamilyEightSetsTheXgaModeItOffers) {
  static char context;
  SetDword("TVVKLBFlag", 1);
  info = board->Info(8);
  Scratch(42, 0);
  ASSERT_TRUE(Enable());
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_TRUE(gdo.IsModeSupported(obj(), &m, 0));
  g_adjust.clear();
  g_logged.clear();
  gdo.PreModeChange(obj(), &m);
  gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
  gdo.CommitAdjust(obj());
  EXPECT_TRUE(g_logged.empty()) << std::hex << g_logged.front();
  ASSERT_FALSE(g_adjust.empty()) << "the mode was programmed";
  EXPECT_EQ(ULONG{g_adjust.back().usVTotal}, 960u - 1);
  EXPECT_EQ(ulTVReadRegister(tv(), 33), 511u);
  EXPECT_EQ(ulTVReadRegister(tv(), 34), 512u);
}

// A mode of at most 400 lines takes its vertical position correction on the chip's encoder, 320x240 too,
// which the encoder programs on 480 lines: two lines a unit, so 4 units move p14 down by 8 (PAL, whose
// 240-line correction is 0, stays).
TEST_F(TvTest, ThreeTwentyByTwoFortyKeepsItsPositionCorrection) {
  const struct {
    const char* name;
    UCHAR scratch;
    ULONG h;
    LONG moved;
  } cases[] = {{"NTSC 320x240", 0, 240, 8}, {"PAL-M 320x240", 3, 240, 8}, {"PAL-N 320x240", 7, 240, 8},
               {"PAL-60 320x240", 4, 240, 8}, {"PAL 320x240", 2, 240, 0}, {"NTSC 320x200", 0, 200, 10}};
  static char context;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch(42, c.scratch);
    ASSERT_TRUE(Enable());
    DAL_MODE m{0, 320, c.h, 32, 60};
    gdo.PreModeChange(obj(), &m);
    gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
    gdo.CommitAdjust(obj());
    EXPECT_EQ(tv()->alWorking[14] - tv()->alBase[14], c.moved);
    EXPECT_EQ(tv()->alBase[15] - tv()->alWorking[15], c.moved);
  }
}

// On the external encoder a horizontal size alone programs the mode again without the controller's timing
// (the fraction does not change it); a vertical size hands the controller its new totals.
TEST_F(TvVipPictureTest, AHorizontalSizeLeavesTheControllersTimingAlone) {
  static char context;
  Scratch(19, 0);
  ASSERT_EQ(Light(640, 480, 0, false).judgement, sim::hw::Judgement::Picture);
  DAL_MODE m{0, 640, 480, 32, 60};
  gdo.PreModeChange(obj(), &m);
  gdo.SetMode(obj(), &m, 0, RecordAdjust, &context);
  gdo.CommitAdjust(obj());
  const ULONG scale = ulTVReadRegister(tv(), 113) & 0xFFF;
  g_adjust.clear();
  gdo.SetSize(obj(), 0, 2);
  EXPECT_TRUE(g_adjust.empty());
  EXPECT_NE(ulTVReadRegister(tv(), 113) & 0xFFF, scale) << "programmed with the new fraction";
  gdo.SetSize(obj(), 2, 2);
  EXPECT_EQ(g_adjust.size(), 1u);
}

// The second library's PAL 640x480 with the overscan-2 image takes both of its own sync words.
TEST_F(TvV2Test, PalOverscanTwoTakesItsOwnSyncWords) {
  Scratch(42, 2);
  ASSERT_TRUE(Build());
  SetMode(640, 480);
  const struct {
    LONG overscan;
    ULONG a, b;
  } cases[] = {{2, 0x000C0334, 0x000201EA}, {1, 0x000C0290, 0x00020216}, {0, 0x000C0290, 0x00020216}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overscan);
    gdo.SetOverscan(obj(), c.overscan);
    EXPECT_EQ(R(129), c.a);
    EXPECT_EQ(R(131), c.b);
    EXPECT_EQ(R(177), c.a & 0xFF7FFFFF);
    EXPECT_EQ(R(178), c.b & 0xFF7FFFFF);
  }
}
}  // namespace
}  // namespace gco_test
