// Component video: the format rules by mask bit, height, interlace and refresh; the mode check with its
// 480-line extras and fall-back carriers; custom modes; the adjustment defaults; the colour matrices
// against an independent floating-point evaluation; the device-data items with their length checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cail_fixture.h"
#include "gco_kit.h"
#include "gdo/gdo_cv.h"
#include "hw/chip.h"
#include "hw/connectors.h"
#include "hw/hdtv_set.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

DAL_MODE M(ULONG w, ULONG h, ULONG r, bool interlaced = false, bool centred = false) {
  return DAL_MODE{(interlaced ? CV_MODE_INTERLACED : 0u) | (centred ? CV_MODE_CENTRED : 0u), w, h, 32, r};
}

TEST(CvFormats, RulesByMaskHeightInterlaceAndRefresh) {
  const struct {
    ULONG mask;
    DAL_MODE mode;
    BOOL cumulative, single;
  } cases[] = {
      {CV_480I, M(720, 480, 30, true), TRUE, TRUE},
      {CV_480I, M(720, 480, 60), FALSE, FALSE},
      {CV_480P, M(720, 480, 60), TRUE, TRUE},
      {CV_480P, M(720, 480, 50), TRUE, FALSE},
      {CV_540P, M(960, 540, 60), FALSE, TRUE},
      {CV_540P, M(1920, 1080, 30, true), TRUE, FALSE},
      {CV_720P, M(1280, 720, 60), TRUE, TRUE},
      {CV_720P, M(640, 432, 60), TRUE, FALSE},
      {CV_720P, M(1920, 1080, 30), FALSE, FALSE},
      {CV_1080I, M(1920, 1080, 30, true), FALSE, TRUE},
      {CV_1080I | CV_720P, M(1920, 1080, 30, true), TRUE, TRUE},
      {CV_1080I, M(1280, 720, 60), TRUE, FALSE},
      {CV_480P, M(856, 480, 60), FALSE, FALSE},
      {CV_480P | CV_WIDE856, M(856, 480, 60), TRUE, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mask << " " << c.mode.ulWidth << "x" << c.mode.ulHeight << "@"
                                    << c.mode.ulRefreshRate);
    EXPECT_EQ(bCVIsFormatModeCumulative(c.mask, &c.mode), c.cumulative);
    EXPECT_EQ(bCVIsFormatModeSingle(c.mask, &c.mode), c.single);
  }
}

TEST(CvFormats, TheModeCheckWithExtrasAndCarriers) {
  CV_BLOCK cv{};
  cv.ulFormats = CV_480I;
  cv.ulRules = 0x8;  // interlaced 480-line modes always
  DAL_MODE i480 = M(720, 480, 30, true), p480 = M(720, 480, 60);
  EXPECT_TRUE(bCVIsModeSupported(&cv, &i480));
  EXPECT_FALSE(bCVIsModeSupported(&cv, &p480));
  cv.ulRules |= 0x10;
  EXPECT_TRUE(bCVIsModeSupported(&cv, &p480));
  // Only 480p offered: the 1080-line mode is refused, then taken on a lower carrier with the fall-back.
  cv = CV_BLOCK{};
  cv.ulFormats = CV_480P;
  DAL_MODE hd = M(1920, 1080, 30, true), wide = M(1280, 720, 60), tall = M(1920, 1080, 60, true);
  EXPECT_FALSE(bCVIsModeSupported(&cv, &hd));
  cv.ulFlags |= CVF_FALL_BACK;
  EXPECT_TRUE(bCVIsModeSupported(&cv, &hd));
  EXPECT_TRUE(bCVIsModeSupported(&cv, &wide));
  EXPECT_FALSE(bCVIsModeSupported(&cv, &tall));  // 1080 lines only at 30 Hz
  cv.ulFlags |= CVF_480_ONLY;
  EXPECT_FALSE(bCVIsModeSupported(&cv, &wide));
  // A mode without a CV timing is refused.
  cv = CV_BLOCK{};
  cv.ulFormats = 0x1F;
  DAL_MODE odd = M(1024, 768, 60);
  EXPECT_FALSE(bCVIsModeSupported(&cv, &odd));
  // Centred modes: the single model needs 0xA at 60 Hz and 0x11 at 30 Hz.
  DAL_MODE c60 = M(320, 240, 60, false, true), c30 = M(320, 240, 30, true, true), c50 = M(320, 240, 50, false, true);
  cv.ulFormats = CV_480I;
  EXPECT_FALSE(bCVIsModeSupported(&cv, &c60));
  EXPECT_TRUE(bCVIsModeSupported(&cv, &c30));
  EXPECT_FALSE(bCVIsModeSupported(&cv, &c50));
  cv.ulFlags |= CVF_CUMULATIVE;
  EXPECT_FALSE(bCVIsModeSupported(&cv, &c60));
  cv.ulFormats = CV_480P;
  EXPECT_TRUE(bCVIsModeSupported(&cv, &c60));
}

TEST(CvFormats, TheRomsFormatsAndTheModeList) {
  CV_BLOCK cv{};
  const UCHAR record[CV_VIDEO_OUT_BYTES] = {2, 0, 0x2, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80, 0x00, 0x80, 2};
  ASSERT_TRUE(bCVParseVideoOut(record, &cv.Rom));
  cv.bRomInfo = TRUE;
  cv.ulFlags = CVF_ROM_INFO;
  vCVInitFormats(&cv);
  EXPECT_EQ(cv.ulFormats, CV_480I | CV_720P);
  DAL_MODE i480 = M(720, 480, 30, true), p480 = M(720, 480, 60), p720 = M(1280, 720, 60);
  EXPECT_TRUE(bCVIsRomFormatMode(&cv, &i480));
  EXPECT_FALSE(bCVIsRomFormatMode(&cv, &p480));
  EXPECT_TRUE(bCVIsRomFormatMode(&cv, &p720));
  std::vector<DAL_MODE> list(30);
  const ULONG n = ulCVGetModeListCentred(&cv, list.data(), 30);
  ASSERT_GT(n, 0u);
  for (ULONG i = 0; i < n; ++i) {
    EXPECT_TRUE(list[i].ulFlags & 0x8000);
    EXPECT_TRUE(bCVIsRomFormatMode(&cv, &list[i])) << list[i].ulWidth << "x" << list[i].ulHeight;
  }
  // A record without revision carries nothing; more than five lines are cut at five.
  UCHAR none[CV_VIDEO_OUT_BYTES] = {};
  EXPECT_FALSE(bCVParseVideoOut(none, &cv.Rom));
  UCHAR many[CV_VIDEO_OUT_BYTES] = {2};
  many[14] = 9;
  ASSERT_TRUE(bCVParseVideoOut(many, &cv.Rom));
  EXPECT_EQ(cv.Rom.ucLineCount, CV_MAX_LINES);
}

TEST(CvFormats, EveryTableModeLiesOnItsRaster) {
  for (const auto& variant : CV_MODE_TABLE)
    for (const CV_MODE_ENTRY& e : variant) {
      const GCO_CRTC_TIMING& t = e.Timing;
      SCOPED_TRACE(testing::Message() << e.Mode.ulWidth << "x" << e.Mode.ulHeight);
      EXPECT_EQ(t.usHDisplay, e.Mode.ulWidth);
      EXPECT_GT(t.usHSyncStart, t.usHDisplay + t.usRightBorder - 1);
      EXPECT_LT(t.usHSyncStart + t.usHSyncWidth, t.usHTotal);
      EXPECT_GE(t.usVSyncStart, t.usVDisplay + t.usBottomBorder);
      const ULONG rasterLines = t.usVDisplay + t.usTopBorder + t.usBottomBorder;
      EXPECT_TRUE(rasterLines == 480 || rasterLines == 720 || rasterLines == 1080) << rasterLines;
      // A narrower picture is centred in the raster's width by borders counted in characters.
      const ULONG rasterWidth = rasterLines == 480 ? 720 : rasterLines == 720 ? 1280 : 1920;
      const ULONG bordered = t.usHDisplay + 8u * (t.usLeftBorder + t.usRightBorder);
      EXPECT_EQ(bordered, t.usHDisplay < rasterWidth ? rasterWidth : t.usHDisplay);
      EXPECT_LE(t.usLeftBorder, t.usRightBorder);
      // The line rate of the carrier format within 1 %.
      const double line = t.usPixelClock * 10000.0 / t.usHTotal;
      const double expected = rasterLines == 480 ? ((t.usFlags & GCO_TIMING_INTERLACED) ? 15734 : 31469)
                              : rasterLines == 720 ? 45000 : 33750;
      EXPECT_NEAR(line / expected, 1.0, 0.01);
    }
}

// The mode set's look-up: tables 0 and 1 are the variants (the second starts the vertical sync a line
// later), 2 the centred table of the chip's variant; 59 Hz finds the 59.94 Hz rows, interlaced modes
// the 30 Hz rows of their size.
TEST(CvTables, TheModeSetFindsItsTimingsInTheComponentVideoTable) {
  static GCO_STATE state{};  // only its feature words are read
  const struct {
    const char* name;
    DAL_MODE mode;
    ULONG table, feature3;
    BOOL found;
    USHORT clock, vsync_shift;
    bool interlaced;
  } cases[] = {
      {"480p at 59 Hz", M(720, 480, 59), 0, 0, TRUE, 2700, 0, false},
      {"480i", M(720, 480, 60, true), 0, 0, TRUE, 1350, 0, true},
      {"720p at 59 Hz, second variant", M(1280, 720, 59), 1, 0, TRUE, 7425, 1, false},
      {"1080i", M(1920, 1080, 60, true), 0, 0, TRUE, 7425, 0, true},
      {"centred table, first variant", M(640, 480, 60), 2, 0, TRUE, 2700, 0, false},
      {"centred table, the chip's second variant", M(640, 480, 60), 2, 0x400, TRUE, 2700, 1, false},
      {"1080p is no component-video mode", M(1920, 1080, 60), 0, 0, FALSE, 0, 0, false},
      {"480p at 50 Hz", M(720, 480, 50), 0, 0, FALSE, 0, 0, false},
      {"no fourth table", M(720, 480, 59), 3, 0, FALSE, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.Header.aulFeature[2] = c.feature3;
    GCO_CRTC_TIMING t{};
    ASSERT_EQ(bGCOFindComponentVideoTiming(&state, &c.mode, c.table, &t), c.found);
    if (!c.found) continue;
    const ULONG variant = c.vsync_shift;
    const CV_MODE_ENTRY* row = nullptr;
    for (const CV_MODE_ENTRY& e : CV_MODE_TABLE[variant])
      if (e.Mode.ulWidth == c.mode.ulWidth && e.Mode.ulHeight == c.mode.ulHeight &&
          ((e.Mode.ulFlags & CV_MODE_INTERLACED) != 0) == c.interlaced)
        row = &e;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::memcmp(&t, &row->Timing, sizeof t), 0);
    EXPECT_EQ(t.usPixelClock, c.clock);
    EXPECT_EQ((t.usFlags & GCO_TIMING_INTERLACED) != 0, c.interlaced);
    EXPECT_EQ(t.usVSyncStart - CV_MODE_TABLE[0][row - CV_MODE_TABLE[variant]].Timing.usVSyncStart, c.vsync_shift);
  }
  DAL_MODE m = M(720, 480, 59);
  EXPECT_FALSE(bGCOFindComponentVideoTiming(&state, &m, 0, nullptr));
  EXPECT_FALSE(bGCOFindComponentVideoTiming(&state, nullptr, 0, nullptr));
}

TEST(CvCustom, CustomModesFitTheirCarrier) {
  std::vector<std::uint64_t> block(GDO_PRIVATE_BLOCK_SIZE / 8, 0);
  CRT_STATE* s = reinterpret_cast<CRT_STATE*>(block.data());
  s->ulDisplayType = GDO_DISPLAY_CV;
  const struct {
    ULONG w, h, cw, ch, cr;
    BOOL valid;
  } cases[] = {{1280, 720, 1280, 720, 60, TRUE},  {1280, 480, 1280, 720, 60, FALSE}, {1272, 720, 1280, 720, 60, FALSE},
               {1296, 720, 1280, 720, 60, FALSE}, {1920, 1080, 1920, 1080, 30, TRUE}, {1920, 1082, 1920, 1080, 30, FALSE},
               {720, 480, 720, 480, 60, FALSE},   {1280, 720, 1280, 720, 50, FALSE}};
  for (const auto& c : cases) {
    const GDO_CUSTOM_MODE_RECORD r{0, 0, c.w, c.h, c.cw, c.ch, c.cr, {}};
    EXPECT_EQ(bCVIsCustomModeValid(s, &r), c.valid) << c.w << "x" << c.h << " in " << c.cw << "x" << c.ch;
  }
  s->ulDisplayType = GDO_DISPLAY_CRT;
  const GDO_CUSTOM_MODE_RECORD r{0, 0, 1280, 720, 1280, 720, 60, {}};
  EXPECT_FALSE(bCVIsCustomModeValid(s, &r));
}

// ---- on a board: the matrices in the encoder's registers, adjustments, device data ----

// The CRT library's objects on `info` as the layer builds them, the first and then its siblings: the
// index of the component-video object among them, or -1.
struct CrtObjects {
  std::vector<std::vector<std::uint64_t>> blocks;
  std::vector<GDO_INTERFACE> records;
  int Build(PVOID handle, const MP_ADAPTER_INFO& info) {
    blocks.assign(3, std::vector<std::uint64_t>(GDO_PRIVATE_BLOCK_SIZE / 8, 0));
    records.assign(3, GDO_INTERFACE{});
    for (auto& r : records) r.ulSize = GDO_INTERFACE_SIZE;
    if (!bCRTEnable(handle, blocks[0].data(), &info, &records[0])) return -1;
    int i = 0;
    while (i < 2 && (records[i].ulCapsB & GDO_B_SIBLING) &&
           bCRTEnableSibling(handle, blocks[i + 1].data(), blocks[i].data(), &info, &records[i + 1]))
      ++i;
    for (int k = 0; k <= i; ++k)
      if (records[k].ulDisplayType == GDO_DISPLAY_CV) return k;
    return -1;
  }
};

// A one-board rig of `preset` with a ROM of kind `rom` and an HDTV set on component video, after a
// monitor on the CRT when `crt`.
sim::hw::RigDesc SetRig(const char* preset, sim::hw::RomKind rom, bool crt) {
  sim::hw::RigDesc rig = cail_test::OneBoard(preset);
  rig.boards[0].rom = rom;
  sim::hw::MonitorDesc monitor, set;
  set.output = sim::hw::Output::ComponentVideo;
  set.model = "HDTV set";
  rig.boards[0].monitors = crt ? std::vector<sim::hw::MonitorDesc>{monitor, set} : std::vector<sim::hw::MonitorDesc>{set};
  return rig;
}

class Cv : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    board->Serve();
    block.assign(GDO_PRIVATE_BLOCK_SIZE / 8, 0);
    s = reinterpret_cast<CRT_STATE*>(block.data());
    s->Start.AdapterInfo = board->Info();
    s->ulDisplayType = GDO_DISPLAY_CV;
    s->Cv.lContrast = 90, s->Cv.lSaturation = 100, s->Cv.lBrightness = 0;
    s->Cv.ulDisplayCaps = 0x1200;
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  std::vector<std::uint64_t> block;
  CRT_STATE* s = nullptr;
};

// Unpacks the twelve values of a matrix from its six registers.
std::vector<ULONG> Unpack(const ULONG r[6]) {
  std::vector<ULONG> v(12);
  for (ULONG j = 0; j < 6; ++j) {
    v[2 * j] = (r[j] >> 19) & 0xFFF;
    v[2 * j + 1] = (j % 2 == 0) ? (r[j] >> 3) & 0xFFF : r[j] & 0x1FFF;
  }
  return v;
}
double FromA(ULONG f) { return (f & 0x7FF) / 2048.0 - ((f & 0x800) ? 1.0 : 0.0); }
double FromB(ULONG f) { return (f & 0xFFF) / 2048.0 - ((f & 0x1000) ? 2.0 : 0.0); }
double FromC(ULONG f) { return (f & 0x7FF) / 2.0 - ((f & 0x800) ? 1024.0 : 0.0); }
double Value(const std::vector<ULONG>& v, ULONG i) {
  if (i == 0 || i == 5 || i == 10) return FromB(v[i]);
  if (i == 3 || i == 7 || i == 11) return FromC(v[i]);
  return FromA(v[i]);
}

TEST_F(Cv, TheAdjustableMatrixFollowsThePictureValues) {
  const struct {
    bool sd;
    LONG contrast, saturation, brightness;
  } cases[] = {{true, 90, 100, 0}, {false, 90, 100, 0}, {true, 150, 60, 40}, {false, 30, 200, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sd << " " << c.contrast << " " << c.saturation << " " << c.brightness);
    s->Cv.Carrier = c.sd ? M(720, 480, 60) : M(1280, 720, 60);
    s->Cv.lContrast = c.contrast, s->Cv.lSaturation = c.saturation, s->Cv.lBrightness = c.brightness;
    vCVProgramMatrices(&s->Cv, s->Start.AdapterInfo.pvRegisters);
    ULONG regs[6];
    for (ULONG j = 0; j < 6; ++j) regs[j] = R(864 + j);
    const std::vector<ULONG> v = Unpack(regs);
    // The formulas, in double precision (group A constants, no black-level offset).
    const double r = 0.6831, f = 0.6987, o = 217.6;
    const double vv = c.contrast * c.saturation * r;
    const double K1 = c.sd ? 0.3667 : 0.3978, K2 = c.sd ? 0.0712 : 0.0402, K4 = c.sd ? 0.2555 : 0.1817,
                 K5 = c.sd ? 0.5016 : 0.6111, K6 = c.sd ? 0.0974 : 0.0617, K8 = c.sd ? 0.1477 : 0.1003,
                 K9 = c.sd ? 0.2902 : 0.3376;
    const double b = c.brightness / 200.0;
    const double expected[12] = {0.4379 * vv / 1e4, -K1 * vv / 1e4, -K2 * vv / 1e4, 512 * r,
                                 K4 * c.contrast * f / 100, K5 * c.contrast * f / 100, K6 * c.contrast * f / 100,
                                 (1023 * b + 64) * f + o, -K8 * vv / 1e4, -K9 * vv / 1e4, 0.4379 * vv / 1e4, 512 * r};
    for (ULONG i = 0; i < 12; ++i) {
      const double tolerance = (i == 3 || i == 7 || i == 11) ? 1.0 : 2.0 / 2048 + 0.002 * std::fabs(expected[i]);
      EXPECT_NEAR(Value(v, i), expected[i], tolerance) << "e" << i;
    }
  }
}

TEST_F(Cv, TheFixedMatrixOfGroupBUsesTheStandardsCoefficients) {
  s->Cv.ulDisplayCaps = 0x1000;
  s->Cv.ulFeature3 = 0x400;
  for (bool sd : {true, false}) {
    s->Cv.Carrier = sd ? M(720, 480, 60) : M(1920, 1080, 30, true);
    vCVProgramMatrices(&s->Cv, s->Start.AdapterInfo.pvRegisters);
    ULONG regs[6];
    for (ULONG j = 0; j < 6; ++j) regs[j] = R(870 + j);
    const std::vector<ULONG> v = Unpack(regs);
    const double r = 0.7265, f = 0.7431, o = 231.438;
    const double pr[3] = {0.5, sd ? -0.4187 : -0.4542, sd ? -0.0813 : -0.0458};
    const double y[3] = {sd ? 0.299 : 0.2126, sd ? 0.587 : 0.7151, sd ? 0.114 : 0.0722};
    const double pb[3] = {sd ? -0.1687 : -0.1146, sd ? -0.3313 : -0.3854, 0.5};
    const double expected[12] = {r * pr[0], r * pr[1], r * pr[2], 512 * r, f * y[0], f * y[1], f * y[2], o,
                                 r * pb[0], r * pb[1], r * pb[2], 512 * r};
    for (ULONG i = 0; i < 12; ++i)
      EXPECT_NEAR(Value(v, i), expected[i], (i == 3 || i == 7 || i == 11) ? 1.0 : 2.0 / 2048) << sd << " e" << i;
  }
}

// The encoder's interlace, filter and level registers by chip group, mode and output format; formats 0
// and 2 load the fixed conversion sets instead of the matrices; DisableOutput gives the saved set back.
TEST_F(Cv, TheEncoderRegistersFollowTheModeTheGroupAndTheFormat) {
  struct Case {
    const char* name;
    bool groupB;
    DAL_MODE mode, carrier;
    ULONG format;
    ULONG r882, r883, r884, r885, r886, r887;  // expected, every register starting at all ones
  };
  const DAL_MODE i480 = M(720, 480, 60, true), i1080 = M(1920, 1080, 30, true), i1000 = M(1920, 1000, 30, true);
  const DAL_MODE p720 = M(1280, 720, 60);
  const Case cases[] = {
      {"480i, group A", false, i480, i480, 1, 0xFFFFFF03, 0xFC6FFC64, 0xFC57FC00, 0xFE64FE0C, 0xFD5EFD06,
       0xF800F800 | (500 - 6 - 1) | (500 + 12) << 16},
      {"1080i, group A", false, i1080, i1080, 1, 0xFFFFFF05, 0xFFFFFFC7, 0xFC5AFC00, 0xFE76FE1C, 0xFD68FD0E,
       0xFC47FC45},
      {"480i, group B", true, i480, i480, 1, 0xFFFFFFFF, 0xFC76FC68, 0xFC5EFC00, 0xFE8AFE2F, 0xFD74FD0D,
       0xF800F800 | (500 - 6 + 1) | (500 + 12) << 16},
      {"1000 lines on the 1080i raster, group B", true, i1000, i1080, 1, 0xFFFFFFFF, 0xFC70FC70, 0xFC5EFC00,
       0xFE8AFE2F, 0xFD74FD0D, (0x447u - 0x20) << 16 | (0x445u - 0x20)},
      {"720p, format 0", false, p720, p720, 0, 0xFFFFFF05, 0xFC69FC69, 0xFC57FC00, 0xFE64FE0C, 0xFD5EFD06,
       0xF800F800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ULONG r = 864; r <= 887; ++r)
      if (r < 876 || r >= 882) board->chip().write_register(r, 0xFFFFFFFF);
    board->chip().write_register(142, 0x20);
    s->Cv.ulDisplayCaps = c.groupB ? 0x1000 : 0x1200;
    s->Cv.ulFeature3 = c.groupB ? 0x400 : 0;
    s->Cv.Mode = c.mode, s->Cv.Carrier = c.carrier;
    s->Cv.ulOutputFormat = c.format;
    s->Cv.ulVSyncStart = 500, s->Cv.ulVSyncWidth = 6;
    ulCVProgramEncoder(s, s->Cv.ulOutputFormat);
    EXPECT_EQ(R(882), c.r882);
    EXPECT_EQ(R(883), c.r883);
    EXPECT_EQ(R(884), c.r884);
    EXPECT_EQ(R(885), c.r885);
    EXPECT_EQ(R(886), c.r886);
    EXPECT_EQ(R(887), c.r887);
    if (c.format != 1) {
      EXPECT_EQ(R(864), 0x17406C88u | 0x78007u);
      EXPECT_EQ(R(869), 0x17400400u | 0x7E000u);
      EXPECT_EQ(R(874), 0x80078007u);
      EXPECT_EQ(R(875), 0x28B8022Eu | 0x7E000u);
    } else {
      EXPECT_NE(R(864), 0x17406C88u | 0x78007u) << "format 1 loads the matrices";
    }
  }

  // A sync that would reach outside its 11-bit field is clamped there.
  for (ULONG r = 882; r <= 887; ++r) board->chip().write_register(r, 0);
  s->Cv.ulDisplayCaps = 0x1200, s->Cv.ulFeature3 = 0, s->Cv.ulOutputFormat = 1;
  s->Cv.Mode = s->Cv.Carrier = i480;
  s->Cv.ulVSyncStart = 2, s->Cv.ulVSyncWidth = 6;
  ulCVProgramEncoder(s, s->Cv.ulOutputFormat);
  EXPECT_EQ(R(887), 0u | (2u + 12) << 16);

  // Saved before the first programming, given back (881 and 887 excepted) when the output goes off.
  for (ULONG r = 820; r <= 887; ++r)
    if (r <= 829 || r >= 881) board->chip().write_register(r, 0x100 + r);
  vCVSaveEncoder(s);
  s->Cv.ulOutputFormat = 0;
  ulCVProgramEncoder(s, s->Cv.ulOutputFormat);
  ASSERT_NE(R(884), 0x100u + 884);
  vCVRestoreEncoder(s);
  for (ULONG r : {821u, 829u, 882u, 883u, 884u, 885u, 886u}) EXPECT_EQ(R(r), 0x100 + r) << r;
  EXPECT_EQ(R(820) & 0x80000007u, 0u) << "the encoder left out of reset";
}

TEST_F(Cv, OutOfRangeAdjustmentsTakeTheDefaults) {
  vCRTSetBrightness(s, 101);
  EXPECT_EQ(s->Cv.lBrightness, 0);
  vCRTSetBrightness(s, 50);
  EXPECT_EQ(s->Cv.lBrightness, 50);
  vCRTSetSaturation(s, 201);
  EXPECT_EQ(s->Cv.lSaturation, 100);
  vCRTSetContrast(s, -1);
  EXPECT_EQ(s->Cv.lContrast, 90);
  vCRTSetContrast(s, 120);
  EXPECT_EQ(s->Cv.lContrast, 120);
  s->Cv.ulDisplayCaps = 0;  // contrast needs 0x200 or 0x1000
  vCRTSetContrast(s, 60);
  EXPECT_EQ(s->Cv.lContrast, 120);
}

TEST_F(Cv, DeviceDataItemsCheckTheirLength) {
  UCHAR buf[8] = {};
  s->Cv.Mode = M(1280, 720, 60);
  // A buffer too short for the item answers 0 and changes nothing.
  const struct {
    ULONG type, length;
  } shortOnes[] = {{0, 5}, {6, 3}, {10, 1}, {1, 0}, {12, 8}};
  for (const auto& c : shortOnes) EXPECT_EQ(ulCRTDeviceData(s, buf, c.length, c.type), 0u) << c.type;
  EXPECT_EQ(ulCRTDeviceData(s, nullptr, 1, 3), 0u);
  // Letter 'B': the cumulative model and the shorter format complement.
  buf[0] = 'B';
  ulCRTDeviceData(s, buf, 1, 3);
  EXPECT_TRUE(s->Cv.ulFlags & CVF_CUMULATIVE);
  EXPECT_TRUE(s->Cv.ulFlags & CVF_LETTER_SET);
  buf[0] = 0x0C;
  ulCRTDeviceData(s, buf, 1, 2);
  EXPECT_EQ(s->Cv.ulFormats, ~0x0Cu & 0x1F);
  // Item 9 answers nonzero exactly while a letter is set.
  EXPECT_NE(ulCRTDeviceData(s, buf, 1, 9), 0u);
  s->Cv.ulFlags &= ~CVF_LETTER_SET;
  EXPECT_EQ(ulCRTDeviceData(s, buf, 1, 9), 0u);
  // The connector record of a 720-line mode is three bytes; a 1080-line one six.
  EXPECT_EQ(ulCRTDeviceData(s, buf, 6, 0), 3u);
  EXPECT_EQ(buf[0], 'B');
  EXPECT_EQ(buf[2], 0xFF);
  s->Cv.Mode = M(1920, 1080, 30, true);
  EXPECT_EQ(ulCRTDeviceData(s, buf, 6, 0), 6u);
  EXPECT_EQ(buf[5], 0xE0);
  ULONG all = 0;
  EXPECT_EQ(ulCRTDeviceData(s, &all, 4, 6), 4u);
  EXPECT_EQ(all, 31u);
  ULONG two[2] = {9, 9};
  EXPECT_EQ(ulCRTDeviceData(s, two, 2, 10), 2u);
  EXPECT_EQ(two[0], 0u);
}


// The CRT library builds the CV object when the registry enables it on a ROM that leaves it the choice.
TEST_F(Cv, TheLibraryBuildsTheCvObjectWhenEnabled) {
  std::vector<UCHAR> rom = board->rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  rom[header + 6] = 100, rom[header + 7] = 0;  // an older header: the registry decides
  MP_ADAPTER_INFO info = board->Info(44);  // a family whose CRT library has a CV object
  info.pvRomImage = rom.data();
  info.pvRomData = rom.data() + header;
  CrtObjects objects;
  SetDword("CRTHOOK_EnableSibling", 1);
  EXPECT_EQ(objects.Build(Handle(), info), -1);  // not enabled
  SetDword("HDTVRULE_HDTVGDOENABLE", 1);
  SetDword("CVRULE_CUSTOMIZEDMODESENABLED", 1);
  const int k = objects.Build(Handle(), info);
  ASSERT_GE(k, 0);
  GDO_INTERFACE& g = objects.records[k];
  PVOID obj = objects.blocks[k].data();
  EXPECT_STREQ(g.pszName, "Q9 CV");
  EXPECT_EQ(g.SetPosition, nullptr);
  EXPECT_EQ(g.SetSize, nullptr);
  ASSERT_NE(g.IsCustomModeValid, nullptr);
  ASSERT_NE(g.IsModeSupported, nullptr);
  DAL_MODE i480 = M(720, 480, 30, true), xga = M(1024, 768, 60);
  EXPECT_TRUE(g.IsModeSupported(obj, &i480, 0));
  EXPECT_FALSE(g.IsModeSupported(obj, &xga, 0));
  ASSERT_NE(g.GetModeList, nullptr);
  std::vector<DAL_MODE> list(30);
  EXPECT_GT(g.GetModeList(obj, list.data(), 30), 0u);
  SetDword("HDTVRULE_HDTVCONNECTED", 1);
  EXPECT_TRUE(g.DetectDisplay(obj));
}

TEST_F(ObjectTest, ACommandTableRomsVideoOutDataBuildsTheCvObject) {
  // Data table 17 of the family-46 board's command-table ROM names the component output's DAC entry:
  // the object is built from it, without a registry rule, and detects the set through that entry.
  Board& b = UseRig("component-set-cmd", SetRig("zel-v2", sim::hw::RomKind::CommandTable, true));
  SetDword("CRTHOOK_EnableSibling", 1);
  CrtObjects objects;
  const int cv = objects.Build(Handle(), b.Info());
  ASSERT_GE(cv, 0);
  auto& blocks = objects.blocks;
  auto& records = objects.records;
  const CRT_STATE* st = reinterpret_cast<const CRT_STATE*>(blocks[cv].data());
  EXPECT_TRUE(st->Cv.ulFlags & CVF_ROM_INFO);
  EXPECT_EQ(st->Cv.Rom.usDacIndex, 108u);
  EXPECT_EQ(st->Cv.Rom.ucDacLine, 0x40 | 0x80 | 0x05);  // a GPIO line, active high, bit 5
  EXPECT_EQ(st->Cv.Rom.ucLineCount, 0u);
  EXPECT_TRUE(records[cv].ulOptionCaps & 0x8);
  EXPECT_TRUE(records[cv].DetectDisplay(blocks[cv].data()));
  // The ROM describes the connector: kind 7 (6 for the D-connector's cumulative formats).
  GDO_CONNECTOR_INFO six{};
  ASSERT_NE(records[cv].GetConnectorInfo, nullptr);
  records[cv].GetConnectorInfo(blocks[cv].data(), &six);
  EXPECT_EQ(six.ulConnector, 3u);
  EXPECT_EQ(six.ulConnectorKind, 7u);
}

// Detection: the ROM's line reads a set, and a load on the DAC confirms it: the TV DAC's load detection
// on family 46, the fixed comparator on family 56 (which marks the set confirmed). A set unplugged from
// its box loads nothing and is not found. Every register the detection touches is given back.
TEST_F(ObjectTest, TheLineSenseIsConfirmedByALoadOnTheDac) {
  const struct {
    const char* name;
    const char* preset;
    sim::hw::RomKind rom;
    bool confirmedFlag;
  } cases[] = {
      {"family 46, command-table ROM", "zel-v2", sim::hw::RomKind::CommandTable, false},
      {"family 46, legacy ROM", "zel-v2", sim::hw::RomKind::Legacy, false},
      {"family 56, legacy ROM: the fixed comparator", "zel-v5", sim::hw::RomKind::Legacy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board& b = UseRig(std::string("cv-detect-") + c.preset + (c.rom == sim::hw::RomKind::Legacy ? "-legacy" : ""),
                      SetRig(c.preset, c.rom, false));
    ResetMiniport();
    SetDword("CRTHOOK_EnableSibling", 1);
    CrtObjects objects;
    const int cv = objects.Build(Handle(), b.Info());
    ASSERT_GE(cv, 0);
    auto& blocks = objects.blocks;
    auto& records = objects.records;
    CRT_STATE* st = reinterpret_cast<CRT_STATE*>(blocks[cv].data());
    ASSERT_TRUE(st->Cv.ulFlags & CVF_ROM_INFO);
    auto snapshot = [&] {
      std::vector<ULONG> r;
      for (ULONG reg : {22u, 31u, 102u, 103u, 104u, 105u, 106u, 107u, 108u, 109u, 110u, 160u, 254u, 547u, 857u})
        r.push_back(b.chip().peek(reg));
      return r;
    };
    for (bool plugged : {true, false, true}) {
      b.chip().monitor(sim::hw::Output::ComponentVideo)->set_connected(plugged);
      st->Cv.ulFlags &= ~CVF_CONFIRMED;
      const std::vector<ULONG> before = snapshot();
      EXPECT_EQ(records[cv].DetectDisplay(blocks[cv].data()), plugged ? TRUE : FALSE) << plugged;
      EXPECT_EQ((st->Cv.ulFlags & CVF_CONFIRMED) != 0, plugged && c.confirmedFlag) << plugged;
      EXPECT_EQ(snapshot(), before) << plugged;
    }
  }
}

// ---- on a set: what the encoder sends, as an HDTV set decodes it ----

// A family-46 board whose legacy ROM describes the component output, an HDTV set behind its box and a
// monitor on the same primary DAC. The CRT library builds the CV object from the ROM's record; the
// controller object sets the mode from the component-video table and the CV object programs the encoder.
class CvPicture : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseRig("component-set", SetRig("zel-v2", sim::hw::RomKind::Legacy, true));
    info = board->Info();
    SetDword("CRTHOOK_EnableSibling", 1);
    Registry();
    cv = objects.Build(Handle(), info);
    ASSERT_GE(cv, 0) << "the ROM's video-out record builds the object";
    MP_ADAPTER_INFO gi = board->Info();
    ASSERT_TRUE(bGCOEnable(Handle(), gco.block.data(), &gi, &gco.gco));
  }
  // Registry values of a case's own, before the objects are built.
  virtual void Registry() {}
  GDO_INTERFACE& g() { return objects.records[cv]; }
  PVOID obj() { return objects.blocks[cv].data(); }
  CRT_STATE* state() { return static_cast<CRT_STATE*>(obj()); }
  static ULONG Adjust(PVOID gcoState, ULONG controller, const GXO_TIMING_ADJUST* timing) {
    return ulGCOSetAdjustmentTimings(gcoState, controller, timing);
  }
  // Sets `m` on controller 0 with four coloured quarters and lights the output in format 1 (the layer's
  // default); answers what the set shows.
  sim::hw::Image Light(DAL_MODE m) {
    const ULONG pitch = m.ulWidth * 4, start = 0x100000;
    EXPECT_EQ(ulGCOSetMode(gco.block.data(), &m, 0, start, pitch, GDO_DISPLAY_CV), 1u);
    g().SetMode(obj(), &m, 0, Adjust, gco.block.data());
    g().EnableOutput(obj(), 0);
    g().SetOutputFormat(obj(), 1);
    auto fb = board->chip().frame_buffer();
    for (ULONG y = 0; y < m.ulHeight; ++y)
      for (ULONG x = 0; x < m.ulWidth; ++x) {
        const std::uint32_t c = Quarter(x * 2 / m.ulWidth, y * 2 / m.ulHeight);
        std::memcpy(fb.data() + start + y * pitch + x * 4, &c, 4);
      }
    return sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo);
  }
  static std::uint32_t Quarter(ULONG qx, ULONG qy) {
    static constexpr std::uint32_t k[2][2] = {{0xC02020, 0x20C020}, {0x2020C0, 0xFFFFFF}};
    return k[qy][qx];
  }
  // Each quarter's centre against the source scaled by `level`, within `tolerance` a component.
  void ExpectQuarters(const sim::hw::Image& img, double level, int tolerance) {
    for (ULONG q = 0; q < 4; ++q) {
      const std::uint32_t want = Quarter(q % 2, q / 2), got = img.at(img.width * (1 + 2 * (q % 2)) / 4,
                                                                      img.height * (1 + 2 * (q / 2)) / 4);
      for (int shift : {16, 8, 0})
        EXPECT_NEAR(int((got >> shift) & 0xFF), std::lround(((want >> shift) & 0xFF) * level), tolerance)
            << "quarter " << q << std::hex << " shows " << got << " for " << want;
    }
  }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  CrtObjects objects;
  int cv = -1;
  Prepared gco;
};

TEST_F(CvPicture, TheSetShowsTheDesktopInTrueColourOnEveryFormat) {
  const struct {
    const char* name;
    DAL_MODE mode;
    std::uint32_t width, height;  // the set's raster
  } cases[] = {
      {"720p", M(1280, 720, 60), 1280, 720},
      {"480p", M(720, 480, 60), 640, 480},
      {"480i", M(720, 480, 30, true), 640, 480},
      {"1080i", M(1920, 1080, 30, true), 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::hw::Image img = Light(c.mode);
    ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    // The driver's default contrast (90) shows every colour at 90 % of its level, hues true.
    ExpectQuarters(img, 0.9, 3);
  }
  // At contrast 100 the set shows the colours the controller scans.
  g().SetContrast(obj(), 100);
  ExpectQuarters(Light(M(1280, 720, 60)), 1.0, 3);
  // Lines 2 % longer: no format of the set's, the picture rolls.
  sim::hw::Chip& chip = board->chip();
  chip.poke(128, chip.peek(128) + 4);
  const sim::hw::Image rolled = sim::hw::RenderOutput(chip, sim::hw::Output::ComponentVideo);
  EXPECT_EQ(rolled.judgement, sim::hw::Judgement::NoSignal);
  EXPECT_NE(rolled.reason.find("rolls"), std::string::npos) << rolled.reason;
}

TEST_F(CvPicture, AWrongMatrixShowsWrongColours) {
  g().SetContrast(obj(), 100);
  ASSERT_EQ(Light(M(1280, 720, 60)).judgement, sim::hw::Judgement::Picture);
  // The standard-definition matrix on the 720-line raster: the green quarter loses a sixth of its level.
  state()->Cv.Carrier = M(720, 480, 60);
  vCVProgramMatrices(&state()->Cv, info.pvRegisters);
  sim::hw::Image img = sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo);
  const std::uint32_t green = img.at(3 * img.width / 4, img.height / 4);
  EXPECT_LT(int((green >> 8) & 0xFF), 0xC0 - 16) << std::hex << green;
  // Format 0 loads the encoder's RGB pass-through, which no set decodes as YPbPr.
  g().SetOutputFormat(obj(), 0);
  img = sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo);
  ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture);
  int off = 0;
  for (ULONG q = 0; q < 4; ++q) {
    const std::uint32_t want = Quarter(q % 2, q / 2),
                        got = img.at(img.width * (1 + 2 * (q % 2)) / 4, img.height * (1 + 2 * (q / 2)) / 4);
    for (int shift : {16, 8, 0}) off = std::max(off, std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)));
  }
  EXPECT_GT(off, 40);
}

// The 480-line raster spreads over a 4:3 screen, 720 samples onto 640 pixels: a white line one sample wide
// at each ninth sample (the ones dropped by sampling) still shows, dimmed, and the white field keeps its level.
TEST_F(CvPicture, OneSampleLinesSurviveTheScreensAspect) {
  g().SetContrast(obj(), 100);
  ASSERT_EQ(Light(M(720, 480, 60)).judgement, sim::hw::Judgement::Picture);
  const ULONG w = 720, h = 480, pitch = w * 4, start = 0x100000;
  auto fb = board->chip().frame_buffer();
  for (ULONG y = 0; y < h; ++y)
    for (ULONG x = 0; x < w; ++x) {
      const std::uint32_t c = y < h / 2 ? 0xFFFFFF : (x % 9 == 8 ? 0xFFFFFF : 0);
      std::memcpy(fb.data() + start + y * pitch + x * 4, &c, 4);
    }
  const sim::hw::Image img = sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo);
  ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
  ASSERT_EQ(img.width, 640u);
  EXPECT_NEAR(int(img.at(320, h / 4) & 0xFF), 0xFF, 3) << "the white field";
  for (ULONG x = 8; x < w; x += 9) {
    const ULONG at = x * img.width / w;
    int brightest = 0;
    for (ULONG ox = at ? at - 1 : 0; ox <= std::min<ULONG>(at + 1, img.width - 1); ++ox)
      brightest = std::max(brightest, int(img.at(ox, 3 * h / 4) & 0xFF));
    EXPECT_GE(brightest, 0x60) << "the line at sample " << x;
  }
}

// One DAC drives one signal: the component encoder on the primary DAC leaves the monitor there dark,
// and the monitor has its picture back once the component output is off.
TEST_F(CvPicture, TheMonitorOnTheSameDacShowsNoSignalWhileTheEncoderDrivesIt) {
  ASSERT_EQ(Light(M(1280, 720, 60)).judgement, sim::hw::Judgement::Picture);
  sim::hw::Image crt = sim::hw::RenderOutput(board->chip(), sim::hw::Output::Crt);
  EXPECT_EQ(crt.judgement, sim::hw::Judgement::NoSignal);
  EXPECT_EQ(crt.reason, "the DAC carries the component encoder");
  g().DisableOutput(obj(), 0);
  const sim::hw::Image set = sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo);
  EXPECT_EQ(set.judgement, sim::hw::Judgement::NoSignal);
}

// The box answers its device byte on the CRT's DDC wires and takes the format command the object
// encodes for the carrier (DeviceData 0).
TEST_F(CvPicture, TheBoxTakesTheObjectsFormatCommand) {
  const sim::hw::ComponentBox* box = board->chip().connectors().component_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->address(), 0x42);
  EXPECT_EQ(box->device_byte(), UCHAR(~0x1B));
  ASSERT_EQ(Light(M(1920, 1080, 30, true)).judgement, sim::hw::Judgement::Picture);
  UCHAR letter = box->address();
  ASSERT_EQ(g().DeviceData(obj(), &letter, 1, 3), 0u);
  UCHAR command[6] = {};
  const ULONG n = g().DeviceData(obj(), command, sizeof command, 0);
  ASSERT_EQ(n, 6u);
  auto& b = const_cast<sim::hw::ComponentBox&>(*box);
  ASSERT_TRUE(b.select(command[0]));
  for (ULONG i = 1; i < n; ++i) EXPECT_TRUE(b.write(command[i]));
  b.stop();
  EXPECT_EQ(box->commanded_lines(), 1080u);
  EXPECT_FALSE(b.select(0x44)) << "one address";
}

// Setting the output format saves the encoder registers it programmed: the output going off gives back
// that format's set, not what the encoder held before.
TEST_F(CvPicture, TheOutputGoingOffGivesBackTheSetFormatsRegisters) {
  auto encoder = [&] {
    std::vector<ULONG> r;
    for (ULONG reg = 821; reg <= 829; ++reg) r.push_back(board->chip().peek(reg));
    for (ULONG reg = 882; reg <= 886; ++reg) r.push_back(board->chip().peek(reg));
    return r;
  };
  // What the encoder holds before the object first drives it.
  for (ULONG reg = 821; reg <= 886; ++reg)
    if (reg <= 829 || reg >= 882) board->chip().write_register(reg, 0x100 + reg);
  const std::vector<ULONG> before = encoder();
  ASSERT_EQ(Light(M(1280, 720, 60)).judgement, sim::hw::Judgement::Picture);  // on, then format 1
  const std::vector<ULONG> programmed = encoder();
  ASSERT_NE(programmed, before);
  g().DisableOutput(obj(), 0);
  EXPECT_EQ(encoder(), programmed);
}

// The output going off sets the encoder's format 2 but keeps the format the layer chose: a set switched
// off and on again (the layer sends only changed values, so no new format) shows true colours.
TEST_F(CvPicture, OffAndOnAgainKeepsTheLayersFormat) {
  ExpectQuarters(Light(M(1280, 720, 60)), 0.9, 3);
  g().DisableOutput(obj(), 0);
  EXPECT_EQ(state()->Cv.ulOutputFormat, 1u);
  EXPECT_EQ(board->chip().peek(864) & ~0x78007u, 0x17406C88u)
      << "the encoder holds format 2's set while off";
  g().EnableOutput(obj(), 0);
  ExpectQuarters(sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo), 0.9, 3);
  // Power states 2-4 leave the encoder and the format alone.
  g().SetDpmsState(obj(), 4);
  g().SetDpmsState(obj(), 1);
  ExpectQuarters(sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo), 0.9, 3);
}

// An interlaced carrier's vertical sync lines in register 887 come from the sync the controller runs,
// as the mode set read it back.
TEST_F(CvPicture, TheInterlacedSyncLinesFollowTheControllersSync) {
  ASSERT_EQ(Light(M(720, 480, 30, true)).judgement, sim::hw::Judgement::Picture);
  const ULONG r131 = board->chip().peek(131), vs = r131 & 0xFFF, vw = (r131 >> 16) & 0x1F;
  ASSERT_GT(vs, vw);
  const bool b400 = (state()->Cv.ulFeature3 & 0x400) != 0;
  const ULONG first = b400 ? vs - vw + 1 : vs - vw - 1;
  EXPECT_EQ(board->chip().peek(887) & ~0xF800F800u, first | (vs + 2 * vw) << 16);
}

// A picture value set while the encoder runs format 0 (or the output is off, in format 2) is kept, not
// written over the format's own set: the set's picture stays as the format makes it, and the value shows
// once the layer brings format 1 back.
TEST_F(CvPicture, APictureValueWaitsForTheFormatThatUsesIt) {
  ExpectQuarters(Light(M(1280, 720, 60)), 0.9, 3);
  auto matrices = [&] {
    std::vector<ULONG> r;
    for (ULONG reg = 864; reg <= 875; ++reg) r.push_back(board->chip().peek(reg));
    return r;
  };
  g().SetOutputFormat(obj(), 0);
  const std::vector<ULONG> format0 = matrices();
  g().SetContrast(obj(), 100);
  g().SetBrightness(obj(), 0);
  g().SetSaturation(obj(), 100);
  EXPECT_EQ(matrices(), format0) << "a picture value overwrote format 0's set";
  g().SetOutputFormat(obj(), 1);
  ExpectQuarters(sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo), 1.0, 3);
  // Off, the encoder holds format 2's set; a value set then shows when the output comes back.
  g().DisableOutput(obj(), 0);
  const std::vector<ULONG> off = matrices();
  g().SetContrast(obj(), 90);
  EXPECT_EQ(matrices(), off);
  g().EnableOutput(obj(), 0);
  ExpectQuarters(sim::hw::RenderOutput(board->chip(), sim::hw::Output::ComponentVideo), 0.9, 3);
}

// The encoder's line register takes the fixed 720-line words for the 720-line modes and the 1152x648
// picture centred in them; 864x648 is timed as a mode of its own width.
TEST_F(CvPicture, OnlyTheSevenTwentyLineModesTakeTheFixedLineWords) {
  const struct {
    DAL_MODE mode;
    bool fixed;
  } cases[] = {{M(1280, 720, 60), true}, {M(1152, 648, 60), true}, {M(864, 648, 60), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.ulWidth);
    Light(c.mode);
    const ULONG r881 = board->chip().peek(881);
    const bool b400 = (state()->Cv.ulFeature3 & 0x400) != 0;
    if (c.fixed)
      EXPECT_EQ(r881, b400 ? 0x062C012Cu : 0x06040104u);
    else
      EXPECT_EQ(r881 & ~0xF000F000u, b400 ? 0x031B0000u : c.mode.ulWidth << 16);
  }
}

// Component video on the TV DAC of a chip that waits for that DAC (feature word 4 bit 0x80000) powers the
// DAC down whatever it was routed to when the output goes off or the set sleeps.
class CvOnTheTvDac : public CvPicture {
 protected:
  void Registry() override { SetDword("GXORule_CvUsesDacx", 1); }
};
TEST_F(CvOnTheTvDac, TheOutputGoingOffPowersTheTvDacDown) {
  ASSERT_TRUE(state()->Header.aulFeature[0] & 0x4000000) << "on the TV DAC";
  ASSERT_TRUE(state()->Header.aulFeature[3] & 0x80000);
  sim::hw::Chip& chip = board->chip();
  for (const ULONG dpms : {0u, 4u}) {
    SCOPED_TRACE(dpms ? "power state 4" : "output off");
    g().EnableOutput(obj(), 0);
    EXPECT_EQ(chip.read_register(547) & 0x7000000, 0u);
    chip.write_register(547, chip.read_register(547) & ~0x300u);  // routed elsewhere: the DAC's own rule keeps it
    if (dpms)
      g().SetDpmsState(obj(), dpms);
    else
      g().DisableOutput(obj(), 0);
    EXPECT_EQ(chip.read_register(547) & 0x7000000, 0x7000000u);
  }
}

// DeviceData item 8 turns to the controller's built-in component-video table for the modes that are not
// centred: its HDTV formats are timed from it, and a mode it lacks is not.
TEST_F(CvPicture, DeviceDataEightTimesModesFromTheControllersBuiltInTable) {
  const DAL_MODE hd = M(1280, 720, 60), wide = M(960, 720, 60);
  GCO_CRTC_TIMING t{}, builtIn{};
  ASSERT_TRUE(bGCOFindStaticTiming(&hd, &builtIn));
  EXPECT_TRUE(g().GetModeTiming(obj(), const_cast<DAL_MODE*>(&wide), &t, 0, 0)) << "the CV table's";
  UCHAR on = 1;
  g().DeviceData(obj(), &on, 1, 8);
  EXPECT_FALSE(g().GetModeTiming(obj(), const_cast<DAL_MODE*>(&wide), &t, 0, 0));
  ASSERT_TRUE(g().GetModeTiming(obj(), const_cast<DAL_MODE*>(&hd), &t, 0, 0));
  EXPECT_EQ(std::memcmp(&t, &builtIn, sizeof t), 0);
  UCHAR off = 0;
  g().DeviceData(obj(), &off, 1, 8);
  EXPECT_TRUE(g().GetModeTiming(obj(), const_cast<DAL_MODE*>(&wide), &t, 0, 0));
}

// With `GXORULE_UseCVCentredTimings` present (whatever its value) the object lists the controller's
// built-in modes (flag 0x80) and times them from that table alone; without it, the CV table's modes.
class CvBuiltInTable : public CvPicture {
 protected:
  void Registry() override { SetDword("GXORULE_UseCVCentredTimings", 0); }
};

TEST_F(CvBuiltInTable, TheListAndTimingsAreTheControllersBuiltInOnes) {
  std::vector<DAL_MODE> list(30);
  const ULONG n = g().GetModeList(obj(), list.data(), 30);
  DAL_MODE builtIn[30];
  ASSERT_EQ(n, ulGCOCopyStaticModes(builtIn, 30));
  ASSERT_GT(n, 0u);
  for (ULONG i = 0; i < n; ++i) {
    EXPECT_EQ(list[i].ulFlags, builtIn[i].ulFlags | 0x80) << i;
    EXPECT_EQ(list[i].ulWidth, builtIn[i].ulWidth) << i;
    GCO_CRTC_TIMING t{}, want{};
    ASSERT_TRUE(g().GetModeTiming(obj(), &list[i], &t, 0, 0)) << i;
    ASSERT_TRUE(bGCOFindStaticTiming(&builtIn[i], &want));
    EXPECT_EQ(std::memcmp(&t, &want, sizeof t), 0) << i;
  }
  DAL_MODE wide = M(960, 720, 60);
  GCO_CRTC_TIMING t{};
  EXPECT_FALSE(g().GetModeTiming(obj(), &wide, &t, 0, 0)) << "a CV-table mode the built-in table lacks";
  EXPECT_EQ(g().GetModeList(obj(), list.data(), 2), 2u) << "no more than asked for";
}

// Every mode the object lists and accepts reaches the set as one of its formats: a picture smaller than
// its raster (1152x648 in 720p, 640x432 in 480p) goes out between borders, on the raster's active lines.
TEST_F(CvPicture, EveryListedModeTheObjectTakesShowsAPicture) {
  std::vector<DAL_MODE> list(30);
  const ULONG n = g().GetModeList(obj(), list.data(), 30);
  ASSERT_GT(n, 4u);
  ULONG shown = 0, bordered = 0;
  for (ULONG i = 0; i < n; ++i) {
    DAL_MODE m = list[i];
    m.ulFlags &= ~0x8000u;
    SCOPED_TRACE(std::to_string(m.ulWidth) + "x" + std::to_string(m.ulHeight) + "@" + std::to_string(m.ulRefreshRate));
    GCO_CRTC_TIMING t{};
    if (!g().IsModeSupported(obj(), &m, 0) || !g().GetModeTiming(obj(), &m, &t, 0, 0)) continue;
    const sim::hw::Image img = Light(m);
    ASSERT_EQ(img.judgement, sim::hw::Judgement::Picture) << img.reason;
    ++shown;
    if (!t.usTopBorder) continue;
    ++bordered;
    // Black above the picture; the picture's first quarter (red) where the borders put it.
    const ULONG rasterW = m.ulWidth + 8 * (t.usLeftBorder + t.usRightBorder),
                rasterH = m.ulHeight + t.usTopBorder + t.usBottomBorder;
    EXPECT_EQ(img.at(img.width / 2, t.usTopBorder * img.height / rasterH / 2) & 0xFFFFFF, 0u);
    const std::uint32_t red = img.at((8 * t.usLeftBorder + m.ulWidth / 4) * img.width / rasterW,
                                     (t.usTopBorder + m.ulHeight / 4) * img.height / rasterH);
    EXPECT_NEAR(int((red >> 16) & 0xFF), std::lround(0xC0 * 0.9), 4) << std::hex << red;
    EXPECT_LT(int((red >> 8) & 0xFF), 0x30) << std::hex << red;
  }
  EXPECT_GT(shown, 4u);
  EXPECT_GT(bordered, 0u) << "a mode smaller than its raster among them";
}

TEST_F(CvPicture, WithoutTheRuleTheListIsTheCvTables) {
  std::vector<DAL_MODE> list(30);
  const ULONG n = g().GetModeList(obj(), list.data(), 30);
  EXPECT_GT(n, 4u);
  for (ULONG i = 0; i < n; ++i) EXPECT_TRUE(list[i].ulFlags & 0x8000) << i;
}

// On the later families component video reads no identification before its device information (option
// word bit 0x8) whether or not the ROM describes the output; sharing the second DAC (the DACx rule) it
// excludes the CRT2 and the TV (exclusion mask 0x14). The ROM here is too old to describe the output (the
// registry enables the object), so only the family step can give the bit: family 8, which has component
// video but no such step, goes without it.
TEST_F(ObjectTest, ComponentVideoTakesItsFamilyFlags) {
  Board& b = UseRig("component-set", SetRig("zel-v2", sim::hw::RomKind::Legacy, true));
  std::vector<UCHAR> rom = b.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  rom[header + 6] = 100, rom[header + 7] = 0;  // an older header: no video-out record is read
  const struct {
    ULONG family;
    bool dacx, optionBit;
  } cases[] = {{46, false, true}, {46, true, true}, {56, false, true}, {8, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << (c.dacx ? ", on the second DAC" : ""));
    ResetMiniport();
    b.Serve();
    SetDword("CRTHOOK_EnableSibling", 1);
    SetDword("HDTVRULE_HDTVGDOENABLE", 1);
    SetDword("GXORule_CvUsesDacx", c.dacx ? 1 : 0);
    MP_ADAPTER_INFO info = b.Info(c.family);
    UseRomImage(info, rom);
    CrtObjects objects;
    const int cv = objects.Build(Handle(), info);
    ASSERT_GE(cv, 0);
    const GDO_INTERFACE& r = objects.records[cv];
    EXPECT_FALSE(reinterpret_cast<const CRT_STATE*>(objects.blocks[cv].data())->Cv.ulFlags & CVF_ROM_INFO);
    EXPECT_EQ((r.ulOptionCaps & 0x8) != 0, c.optionBit);
    if (c.dacx)
      EXPECT_EQ(r.ulExclusionMask, 0x14u);
    else EXPECT_NE(r.ulExclusionMask, 0x14u);
  }
}

// Where the ROM cannot describe the output the availability check decides before the enable rule:
// "EnableAllDevices" makes every output available, component video too; a command-table ROM's device
// entry does, whether or not its data table 17 describes the output. Only a legacy ROM's own description
// (or, where its header is too old to give one, the registry's rule) enables the object otherwise. Each
// object the library builds is component video's kind, not a monitor's: no 0x30 in its flags word.
TEST_F(ObjectTest, TheAvailabilityCheckDecidesBeforeTheComponentEnableRule) {
  Board& b = UseBoard("zel-d2");
  std::vector<UCHAR> rom = b.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  rom[header + 6] = 101, rom[header + 7] = 0;      // a header that describes the outputs
  rom[header + 100] = 0, rom[header + 101] = 0;    // and names no video-out record
  const struct {
    const char* name;
    std::vector<std::pair<std::string, ULONG>> registry;
    bool built;
  } cases[] = {
      {"no registry value", {}, false},
      {"the registry rule, which only a header too old to say may take", {{"HDTVRULE_HDTVGDOENABLE", 1}}, false},
      {"EnableAllDevices", {{"EnableAllDevices", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMiniport();
    b.Serve();
    SetDword("CRTHOOK_EnableSibling", 1);
    for (const auto& [name, value] : c.registry) SetDword(name, value);
    MP_ADAPTER_INFO info = b.Info(44);
    UseRomImage(info, rom);
    CrtObjects objects;
    const int cv = objects.Build(Handle(), info);
    ASSERT_EQ(cv >= 0, c.built);
    if (cv < 0) continue;
    EXPECT_EQ(objects.records[cv].ulOptionCaps & 0x30, 0u);
    EXPECT_EQ(objects.records[0].ulOptionCaps & 0x30, 0x30u) << "the CRT's";
  }

  // A command-table ROM without data table 17: its device entry makes the output available.
  sim::hw::RigDesc rig = SetRig("zel-v2", sim::hw::RomKind::CommandTable, true);
  auto recipe = std::make_shared<sim::hw::RomRecipe>();
  recipe->data_tables[sim::hw::rom::kDataVideoOut] = {};
  rig.boards[0].rom_recipe = recipe;
  Board& cmd = UseRig("component-set-cmd-no-video-out", rig);
  ResetMiniport();
  cmd.Serve();
  SetDword("CRTHOOK_EnableSibling", 1);
  CrtObjects objects;
  const int cv = objects.Build(Handle(), cmd.Info());
  ASSERT_GE(cv, 0) << "the device entry names the output";
  const CRT_STATE* st = reinterpret_cast<const CRT_STATE*>(objects.blocks[cv].data());
  EXPECT_FALSE(st->Cv.ulFlags & CVF_ROM_INFO);
  EXPECT_STREQ(objects.records[cv].pszName, "Q9 CV");
}
}  // namespace
}  // namespace gco_test
