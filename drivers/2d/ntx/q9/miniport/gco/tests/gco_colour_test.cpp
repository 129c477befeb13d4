// Colour and overlay slots of the controller object on a booted board: palette and ramps as the
// monitor shows them, the overlay's colour conversion against an independent evaluation, the overlay
// adjustments from the registry, alpha, the second surface, controller indices, and the test harness.
#include <cmath>
#include <cstring>
#include <string>

#include "gco_kit.h"
#include "hw/edid.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "hw/monitor.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

using sim::hw::Output;

constexpr ULONG kBase = 0x100000, kPitch = 4096;

class Colour : public EnabledTest {
 protected:
  void SetUp() override {
    EnabledTest::SetUp();
    if (HasFatalFailure()) return;
    sim::hw::MonitorDesc d;
    board->chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  }
  void Mode(ULONG bpp, ULONG c = 0) {
    DAL_MODE m{0, 640, 480, bpp, 60};
    ASSERT_EQ(p.gco.SetModeExtended(s, &m, c, kBase, kPitch, c ? 0 : GDO_DISPLAY_CRT, nullptr), 1u);
  }
  // A hardware palette entry as 10-bit channels.
  ULONG Hw(ULONG c, ULONG i) { return board->chip().palette(c, i); }
  static ULONG Wide(ULONG v) { return (v << 2) | (v >> 6); }
};

TEST_F(Colour, PaletteEntriesAreRedGreenBlueAndTheFirstLoadAlsoFillsTheOtherController) {
  Mode(8);
  const GCO_COLOUR_ENTRY entry{0x10, 0x20, 0x30, 0};
  ASSERT_TRUE(s->aulStatus[1] & 0x1) << "controller 1 has not loaded a palette yet";
  p.gco.SetPaletteEntries(s, 0, &entry, 5, 1);
  EXPECT_EQ(Hw(0, 5), Wide(0x10) << 20 | Wide(0x20) << 10 | Wide(0x30)) << "not swapped red and blue";
  EXPECT_EQ(s->aaucPalette[1][5][2], 0x10) << "controller 1's table follows while it has loaded none";
  EXPECT_FALSE(s->aulStatus[0] & 0x1);

  const GCO_COLOUR_ENTRY other{0x40, 0x50, 0x60, 0};
  p.gco.SetPaletteEntries(s, 1, &other, 7, 1);
  p.gco.SetPaletteEntries(s, 0, &entry, 7, 1);
  EXPECT_EQ(s->aaucPalette[1][7][2], 0x40) << "a controller that loaded its own palette keeps it";
}

// A mode set leaves the palette's "not loaded" mark alone: a controller that was given a mode but no palette
// of its own still follows the other controller's loads, and shows them when its ramp is next written.
TEST_F(Colour, AControllersModeSetKeepsItFollowingTheOtherControllersPalette) {
  Mode(8);
  DAL_MODE m{0, 640, 480, 8, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 1, kBase, kPitch, GDO_DISPLAY_CRT2, nullptr), 1u);
  const GCO_COLOUR_ENTRY entry{0x10, 0x20, 0x30, 0};
  p.gco.SetPaletteEntries(s, 0, &entry, 5, 1);
  GCO_GAMMA_RAMP identity;
  vGCOGetDefaultGamma(s, 1, &identity);
  s->ulHooks &= ~GCOHOOK_Gamma16Correction;
  vGCOSetGamma(s, 1, &identity);
  EXPECT_EQ(Hw(1, 5), Wide(0x10) << 20 | Wide(0x20) << 10 | Wide(0x30)) << "controller 0's entry on controller 1";
  EXPECT_EQ(Hw(0, 5), Wide(0x10) << 20 | Wide(0x20) << 10 | Wide(0x30));
  Mode(8, 1);  // controller 1 off again for the tests that share the board
}

TEST_F(Colour, PaletteRangeBeyond256IsRefusedWhole) {
  Mode(8);
  const GCO_COLOUR_ENTRY entries[2] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
  const ULONG before = Hw(0, 255);
  const UCHAR keep = s->aaucPalette[0][255][0];
  struct Case {
    ULONG first, count;
  };
  for (Case c : {Case{255, 2}, Case{257, 0}, Case{0, 0xFFFFFFFF}, Case{0xFFFFFFFF, 2}}) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    p.gco.SetPaletteEntries(s, 0, entries, c.first, c.count);
    EXPECT_EQ(s->aaucPalette[0][255][0], keep);
    EXPECT_EQ(Hw(0, 255), before);
  }
  p.gco.SetPaletteEntries(s, 0, entries, 255, 1);
  EXPECT_EQ(s->aaucPalette[0][255][0], 0xFF) << "the last entry alone is taken";
}

TEST_F(Colour, EightBitPaletteIsSeenThroughTheGammaRamp) {
  Mode(8);
  GCO_GAMMA_RAMP ramp;
  for (ULONG i = 0; i < 256; ++i) ramp[i] = {UCHAR(255 - i), UCHAR(i / 2), UCHAR(i), 0};
  s->ulHooks &= ~GCOHOOK_Gamma16Correction;  // palette loads through the 8-bit ramp
  vGCOSetGamma(s, 0, &ramp);
  const GCO_COLOUR_ENTRY entry{0x10, 0x80, 0xF0, 0};
  p.gco.SetPaletteEntries(s, 0, &entry, 9, 1);
  EXPECT_EQ(Hw(0, 9), Wide(255 - 0x10) << 20 | Wide(0x40) << 10 | Wide(0xF0));
}

TEST_F(Colour, SixteenBitRampShowsOnA32BitPicture) {
  Mode(32);
  // A pixel of grey 0x80 and a ramp that inverts red only.
  for (ULONG y = 0; y < 32; ++y)
    for (ULONG x = 0; x < 640; ++x) board->chip().fb_write32(kBase + y * kPitch + x * 4, 0x00808080);
  GCO_GAMMA_RAMP16 ramp;
  p.gco.GetDefaultGamma16(s, 0, &ramp);
  for (ULONG i = 0; i < 256; ++i) ramp[i].usRed = USHORT((255 - i) * 257);
  ramp[0x80].usGreen = 0x2000;  // green 0x80 -> 10-bit 0x80 -> 8-bit 0x20
  ASSERT_TRUE(p.gco.SetGamma16);
  p.gco.SetGamma16(s, 0, &ramp);
  const sim::hw::Image img = sim::hw::RenderController(board->chip(), 0);
  ASSERT_TRUE(img.signal);
  EXPECT_EQ(img.at(img.width / 2, 16), 0x7F2080u);
  EXPECT_EQ(img.at(img.width / 2, img.height - 16), 0xFF0000u) << "black through the ramp: red inverted";
  EXPECT_EQ(Hw(0, 0x80) & 0x3FF, 0x80u * 4 + 2) << "top 10 bits of each 16-bit channel";
}

TEST_F(Colour, DefaultSixteenBitRampIsTheIdentityOnceWritten) {
  Mode(32);
  GCO_GAMMA_RAMP16 ramp;
  p.gco.GetDefaultGamma16(s, 0, &ramp);
  p.gco.SetGamma16(s, 0, &ramp);
  for (ULONG i : {0u, 1u, 64u, 200u, 255u}) EXPECT_EQ(Hw(0, i), Wide(i) << 20 | Wide(i) << 10 | Wide(i)) << i;
}

// The overlay conversion registers decoded: the coefficient and luma of 840/842/844, the offset and
// coefficient of 841/843/845.
struct Row {
  double coef, luma, offset, second;
};
double Signed(ULONG v, ULONG bits) { return (v & (1u << (bits - 1))) ? double(LONG(v) - LONG(1u << bits)) : double(v); }
Row Decode(ULONG a, ULONG b) {
  return {Signed((a >> 1) & 0x7FFF, 15) / 2048, Signed(a >> 17, 15) / 2048, Signed(b & 0x1FFF, 13) / 2,
          Signed(b >> 17, 15) / 2048};
}

struct Adjust {
  LONG brightness = 0, contrast = 100, saturation = 100, hue = 0;
};

// The studio-range matrix in double precision.
std::array<Row, 3> Studio(const Adjust& a, bool second) {
  const double kc = a.contrast / 100.0, ks = a.saturation / 100.0, kg = 1.0, kl = a.brightness * 0.0025;
  const double ang = std::abs(a.hue) / 5 * 0.5 * M_PI / 180, sn = (a.hue < 0 ? -1 : 1) * std::sin(ang),
               cs = std::cos(ang);
  const double e = second ? 1.7980 : 1.6007, g1 = second ? -0.5345 : -0.8154, g2 = second ? -0.2139 : -0.3929,
               b = second ? 2.1186 : 2.0232;
  const double m = ks * kc * kg, L = kc * 1.1678 * kg, y0 = kc * 1.1678 * kl * 1023 * kg - 64 * L;
  auto row = [&](double p, double q) { return Row{p * m, L, y0 - 512 * (p + q) * m, q * m}; };
  return {row(-e * sn, e * cs), row(g2 * cs - g1 * sn, g2 * sn + g1 * cs), row(b * cs, b * sn)};
}
std::array<Row, 3> Full(const Adjust& a, bool sd) {
  const double kc = a.contrast / 100.0, ks = a.saturation / 100.0, kl = a.brightness * 0.0025;
  const double ang = std::abs(a.hue) / 5 * 0.5 * M_PI / 180, sn = (a.hue < 0 ? -1 : 1) * std::sin(ang),
               cs = std::cos(ang);
  const double kr = sd ? 1.402 : 1.575, kgb = sd ? 0.3441 : 0.1873, kgr = sd ? 0.7141 : 0.4681, kb = sd ? 1.772 : 1.8556;
  const double m = ks * kc;
  auto row = [&](double p, double q) { return Row{p * m, kc, kl * 1023 - 512 * (p + q) * m, q * m}; };
  return {row(kr * sn, kr * cs), row(-kgb * cs + kgr * sn, -kgb * sn - kgr * cs), row(kb * cs, kb * sn)};
}

class Overlay : public Colour {
 protected:
  std::array<Row, 3> Read() {
    return {Decode(R(840), R(841)), Decode(R(842), R(843)), Decode(R(844), R(845))};
  }
  void Apply(const Adjust& a) {
    p.gco.SetOvBrightness(s, a.brightness);
    p.gco.SetOvContrast(s, a.contrast);
    p.gco.SetOvSaturation(s, a.saturation);
    p.gco.SetOvHue(s, a.hue);
  }
  void Expect(const std::array<Row, 3>& want) {
    const std::array<Row, 3> got = Read();
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE(testing::Message() << "row " << r);
      EXPECT_NEAR(got[r].coef, want[r].coef, 1.0 / 1024);
      EXPECT_NEAR(got[r].luma, want[r].luma, 1.0 / 1024);
      EXPECT_NEAR(got[r].second, want[r].second, 1.0 / 1024);
      EXPECT_NEAR(got[r].offset, want[r].offset, 1.0);
    }
  }
};

TEST_F(Overlay, StudioRangeMatrixMatchesAnIndependentEvaluation) {
  ASSERT_TRUE(p.gco.SetOvHue && p.gco.AllocOverlay);
  ASSERT_EQ(p.gco.AllocOverlay(s, 0, 1440, 480, 1), 1u);
  for (const Adjust& a : {Adjust{}, Adjust{40, 120, 80, 150}, Adjust{-100, 60, 150, -300}}) {
    SCOPED_TRACE(testing::Message() << a.brightness << " " << a.contrast << " " << a.saturation << " " << a.hue);
    Apply(a);
    Expect(Studio(a, false));
  }
  ASSERT_EQ(p.gco.AllocOverlay(s, 0, 2560, 720, 1), 1u) << "720 lines take the second coefficient set";
  Apply(Adjust{});
  Expect(Studio(Adjust{}, true));
}

TEST_F(Overlay, ComponentVideoTakesTheFullRangeMatrixBt601Or709ByLines) {
  ASSERT_EQ(p.gco.AllocOverlay(s, 0, 1440, 480, 1), 1u);
  s->aulDisplayMask[0] = GDO_DISPLAY_CV;
  for (ULONG lines : {525u, 625u, 750u}) {
    SCOPED_TRACE(lines);
    s->aCrtcRegs[0].usVTotal = USHORT(lines - 1);
    const Adjust a{20, 90, 110, 45};
    Apply(a);
    Expect(Full(a, lines <= 525));
  }
}

TEST_F(Overlay, RgbSourcesPassThrough) {
  ASSERT_EQ(p.gco.AllocOverlay(s, 0, 1440, 480, 7), 1u);
  board->chip().poke(840, 0xFFFFFFFF);
  board->chip().poke(841, 0xFFFFFFFF);
  p.gco.SetOvContrast(s, 150);
  EXPECT_EQ(R(840), 0x10001u);
  EXPECT_EQ(R(841), 0x1E000u | 0x10000000u);
}

TEST_F(Overlay, AlphaAndPerPixelAlpha) {
  ASSERT_TRUE(p.gco.SetOvAlpha && p.gco.SetOvAlphaPerPix);
  struct Case {
    LONG value;
    ULONG top, bit1;
  };
  for (Case c : {Case{256, 255, 0}, Case{128, 128, 2}, Case{0, 0, 2}}) {
    p.gco.SetOvAlpha(s, c.value);
    EXPECT_EQ(R(856) >> 24, c.top) << c.value;
    EXPECT_EQ(R(856) & 0x2, c.bit1) << c.value;
  }
  p.gco.SetOvAlpha(s, 300);
  EXPECT_EQ(R(856) >> 24, 0u) << "out of range: nothing written";
  p.gco.SetOvAlphaPerPix(s, 5);
  EXPECT_EQ(R(856) & 0xF, (5u * 4 + 1) & 0xF);
  p.gco.SetOvAlphaPerPix(s, 3);
  EXPECT_EQ(R(856) & 0xF, 0u);
  GXO_ADJUST_RANGE r{};
  p.gco.GetOvAlphaRange(s, &r);
  EXPECT_EQ(r.lDefault, 0);
  EXPECT_EQ(r.lMaximum, 256);
}

// Registry defaults: taken within range and on the step, else the built-in default.
class OverlayRegistry : public ObjectTest {
 protected:
  GXO_ADJUST_RANGE Range(void (*get)(PVOID, GXO_ADJUST_RANGE*)) {
    GXO_ADJUST_RANGE r{};
    get(p.state(), &r);
    return r;
  }
  void Enable() {
    Board& board = UseBoard("zel-d2");
    info = board.Info();
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  }
  MP_ADAPTER_INFO info{};
  Prepared p;
};

TEST_F(OverlayRegistry, ValuesOutsideTheRangeOrOffTheStepAreIgnored) {
  ResetMiniport();
  SetDword("GCOOPTION_DefaultOVlBrightness", 150);
  SetDword("GCOOPTION_DefaultOvlHue", ULONG(-300));
  SetDword("GCOOPTION_DefaultOvlContrast", 150);
  SetDword("GCOOPTION_DefaultOvlSaturation", 201);
  Enable();
  EXPECT_EQ(Range(vGCOGetOvBrightnessRange).lDefault, 0);
  EXPECT_EQ(Range(vGCOGetOvBrightnessRange).lMaximum, 100);
  EXPECT_EQ(Range(vGCOGetOvHueRange).lDefault, -300);
  EXPECT_EQ(p.state()->ulHueIndex, 60u) << "30 degrees";
  EXPECT_TRUE(p.state()->bHueNegative);
  EXPECT_EQ(Range(vGCOGetOvContrastRange).lDefault, 150);
  EXPECT_EQ(Range(vGCOGetOvSaturationRange).lDefault, 100);

  ResetMiniport();
  SetDword("GCORULE_OldOverlayBrightnessRange", 1);
  SetDword("GCOOPTION_DefaultOVlBrightness", 150);
  SetDword("GCOOPTION_DefaultOvlHue", 7);
  Enable();
  EXPECT_EQ(Range(vGCOGetOvBrightnessRange).lDefault, 150) << "the old range reaches 250";
  EXPECT_EQ(Range(vGCOGetOvHueRange).lDefault, 0) << "off the step of 5";
}

TEST_F(Colour, SecondSurfaceIsShownFromTheFrameItReturns) {
  Mode(32);
  const ULONG before = R(133) & 0x1FFFFF;
  const ULONG frame = ulGCOSetPrimarySurface(s, 0x200000, 60, 6, 0, 1);
  EXPECT_GE(frame, before + 3);
  EXPECT_EQ(R(136) & 0x0FFFFFFF, 0x200000u);
  EXPECT_EQ(R(138) & 0x1E0000, 0x1E0000u);
  EXPECT_TRUE(R(20) & 0x2000000) << "controller 0 runs again";
  const ULONG back = ulGCOSetPrimarySurface(s, 0xFFFFFFFF, 60, 6, 0, 1);
  EXPECT_GE(back, frame + 2);
  EXPECT_EQ(R(138) & 0x1E0000, 0u);
}

// What the monitor shows: the second surface (in 16 bpp) from the frame the switch returns, the first one
// again after switching back.
TEST_F(Colour, SecondSurfaceIsWhatTheMonitorShows) {
  Mode(32);
  auto& chip = board->chip();
  chip.fb_write32(kBase, 0x00123456);
  chip.fb_write32(0x200000, 0x07E0);  // 565 green
  // The picture's first pixel, inside the mode's borders.
  auto first = [&](const sim::hw::Image& img) {
    const auto t = chip.timing(0);
    return img.at(t.border_left, t.border_top);
  };
  ASSERT_EQ(first(sim::hw::RenderController(chip, 0)), 0x123456u);
  ulGCOSetPrimarySurface(s, 0x200000, 60, 4, 0, 1);
  EXPECT_EQ(first(sim::hw::RenderController(chip, 0)), 0x00FF00u);
  EXPECT_EQ(first(sim::hw::RenderOutput(chip, Output::Crt)), 0x00FF00u);
  ulGCOSetPrimarySurface(s, 0xFFFFFFFF, 60, 6, 0, 1);
  EXPECT_EQ(first(sim::hw::RenderController(chip, 0)), 0x123456u);
}

// A second surface the 2D engine drew in macro tiles shows right from the frame the switch returns when
// the switch names that tiling, and visibly wrong when it names another.
TEST_F(Colour, ATiledSecondSurfaceShowsRightOnlyWithItsOwnTiling) {
  Mode(32);
  auto& chip = board->chip();
  constexpr ULONG kSurface = 0x200000, kStaging = 0x600000, kWidth = 640, kHeight = 480;
  auto pixel = [](ULONG x, ULONG y) { return (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x ^ y) & 0xFF); };
  for (ULONG y = 0; y < kHeight; ++y)
    for (ULONG x = 0; x < kWidth; ++x) {
      const ULONG v = pixel(x, y);
      std::memcpy(chip.frame_buffer().data() + kStaging + y * kPitch + x * 4, &v, 4);
    }
  // The engine copies the picture onto the surface in whole rows, its pitch-offset word naming layout `code`.
  namespace pk = sim::hw::packet;
  const ULONG card = (R(82) & 0xFFFF) << 16, scissor = R(sim::hw::reg::kDefaultScissor);
  auto draw = [&](ULONG code) {
    chip.write_register(sim::hw::reg::kDefaultScissor, sim::hw::reg::kFullScissor);
    const ULONG control = 0xFu << pk::ctl::kBrushShift | 6u << pk::ctl::kFormatShift | 0xCCu << pk::ctl::kRopShift |
                          pk::ctl::kSource | pk::ctl::kDestination;
    chip.engine2d().run(pk::op::kCopy, std::vector<std::uint32_t>{control, pk::PitchOffset(kPitch, card + kStaging),
                                                                  pk::PitchOffset(kPitch, card + kSurface) | code << 30,
                                                                  pk::YX(0, 0), pk::YX(0, 0), pk::YX(kPitch / 4, kHeight)});
    chip.write_register(sim::hw::reg::kDefaultScissor, scissor);
  };
  auto wrong = [&](const sim::hw::Image& img) {
    const auto t = chip.timing(0);
    ULONG n = 0;
    for (ULONG y = 0; y < kHeight; ++y)
      for (ULONG x = 0; x < kWidth; ++x) n += img.at(t.border_left + x, t.border_top + y) != pixel(x, y);
    return n;
  };
  draw(1);
  struct Case {
    ULONG tiling;
    bool right;
  } cases[] = {{1, true}, {0, false}, {2, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiling);
    ulGCOSetPrimarySurface(s, kSurface, 60, 6, c.tiling, 1);
    EXPECT_EQ((R(165) >> 12) & 3, c.tiling);
    const ULONG n = wrong(sim::hw::RenderOutput(chip, Output::Crt));
    if (c.right) EXPECT_EQ(n, 0u);
    else EXPECT_GE(n, kWidth * kHeight / 4) << "a picture a person calls wrong";
    ulGCOSetPrimarySurface(s, 0xFFFFFFFF, 60, 6, 0, 1);
  }
  draw(0);  // the shared board's memory linear again
  ulGCOSetPrimarySurface(s, kSurface, 60, 6, 0, 1);
  EXPECT_EQ(wrong(sim::hw::RenderOutput(chip, Output::Crt)), 0u) << "linear as before";
  ulGCOSetPrimarySurface(s, 0xFFFFFFFF, 60, 6, 0, 1);
}

// The CRC of a picture: the same for the same picture, another once one pixel changes; none from a
// controller that does not scan.
TEST_F(Colour, CrcFollowsTheScannedPicture) {
  Mode(32);
  auto& chip = board->chip();
  for (ULONG y = 0; y < 480; y += 7)
    for (ULONG x = 0; x < 640; x += 3) chip.fb_write32(kBase + y * kPitch + x * 4, y * 0x10101 + x);
  const ULONG picture = ulGCOGetCrc(s, 0, 3);
  EXPECT_NE(picture, 0u);
  EXPECT_EQ(picture & ~0x3FFFFFFFu, 0u);
  EXPECT_FALSE(R(22) & 0x80000) << "capture ends with the read";
  EXPECT_EQ(ulGCOGetCrc(s, 0, 3), picture);
  EXPECT_EQ(ulGCOGetCrc(s, 1, 3), 0u) << "controller 1 is not running";
  EXPECT_FALSE(R(31) & 0x80000);

  chip.fb_write32(kBase + 100 * kPitch + 200 * 4, 0x00000001);
  const ULONG changed = ulGCOGetCrc(s, 0, 3);
  EXPECT_NE(changed, picture);

  // Started alone (flag 1), then read (flag 2 without 1): the same value.
  EXPECT_EQ(ulGCOGetCrc(s, 0, 1), 1u);
  EXPECT_EQ(ulGCOGetCrc(s, 0, 2), changed);
  EXPECT_EQ(ulGCOGetCrc(s, 0, 2), 0u) << "nothing is captured once the bit is clear";
}

TEST_F(Colour, BadControllerIndicesTouchNothing) {
  Mode(8);
  const auto log = board->chip().access_log().size();
  const GCO_COLOUR_ENTRY entry{1, 2, 3, 0};
  const GCO_GAMMA_RAMP ramp{};
  const GCO_GAMMA_RAMP16 ramp16{};
  ULONG x = 7, y = 7;
  for (ULONG c : {2u, 3u, 0xFFFFFFFFu}) {
    p.gco.SetPaletteEntries(s, c, &entry, 0, 1);
    vGCOSetGamma(s, c, &ramp);
    vGCOSetGamma16(s, c, &ramp16);
    EXPECT_EQ(ulGCOGetCrc(s, c, 3), 0u);
    EXPECT_EQ(ulGCOAllocOverlay(s, c, 1, 1, 1), 0u);
    if (p.gco.GetCrtcWindow) {
      EXPECT_EQ(p.gco.GetCrtcWindow(s, c, &x, &y), 0u);
      p.gco.SetCrtcWindow(s, c, 1, 1);
    }
    if (p.gco.SetOffsetControl) p.gco.SetOffsetControl(s, c, 1);
  }
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(board->chip().access_log().size(), log);
}

TEST_F(Colour, TextCursorBlinkAndOffsetControl) {
  GXO_ADJUST_RANGE r{};
  p.gco.GetTextCursorBlinkRange(s, &r);
  EXPECT_EQ(r.lMaximum, 3);
  board->chip().poke(21, 0xFFFFFFF9);
  p.gco.SetTextCursorBlink(s, 2);
  EXPECT_EQ(R(21), 0xFFFFFFFDu);
  p.gco.SetTextCursorBlink(s, 4);
  EXPECT_EQ(R(21), 0xFFFFFFFDu) << "out of range";
  // The line within the tile goes into the low nibble; the surface's tiling bits stay, call after call.
  for (const ULONG before : {0x12345670u, 0x1234D670u}) {
    board->chip().poke(138, before);
    p.gco.SetOffsetControl(s, 0, 0x1B);
    EXPECT_EQ(R(138), (before & ~0xFu) | 0xB);
    p.gco.SetOffsetControl(s, 0, 0x25);
    EXPECT_EQ(R(138), (before & ~0xFu) | 0x5);
  }
}

// ---- the test harness ----

TEST_F(Colour, HarnessReadsThePaletteOnlyIntoAWholeReply) {
  Mode(32);
  GCO_GAMMA_RAMP16 ramp;
  p.gco.GetDefaultGamma16(s, 0, &ramp);
  ramp[3].usRed = 0xFFFF;
  p.gco.SetGamma16(s, 0, &ramp);
  const GCO_HARNESS_REQUEST request{0, GCO_HARNESS_PALETTE, {}, {}, 0};
  std::vector<ULONG> reply(GCO_HARNESS_PALETTE_BYTES / 4, 0xAAAAAAAA);
  reply[0] = GCO_HARNESS_PALETTE_BYTES - 1;
  EXPECT_EQ(ulGCOTestHarness(s, &request, reply.data()), 2u);
  EXPECT_EQ(reply[1], 0xAAAAAAAAu);
  reply[0] = GCO_HARNESS_PALETTE_BYTES;
  ASSERT_EQ(ulGCOTestHarness(s, &request, reply.data()), 0u);
  const auto* e = reinterpret_cast<const USHORT*>(reply.data() + 1);
  EXPECT_EQ(e[4 * 3], 0x3FF);
  EXPECT_EQ(e[4 * 3 + 1], 3 * 4);
  EXPECT_EQ(e[4 * 255 + 2], 0x3FF);
  EXPECT_EQ(e[4 * 255 + 3], 0xAAAA) << "the fourth field is left alone";
}

TEST_F(Colour, HarnessCodesWithShortOrMissingReplies) {
  GCO_HARNESS_REQUEST request{};
  struct Case {
    ULONG code, size;
    bool nullReply;
    ULONG result;
  };
  for (Case c : {Case{2, 7, false, 2}, Case{2, 0, true, 2}, Case{2, 8, false, 0}, Case{4, 39, false, 2},
                 Case{4, 0, true, 2}, Case{4, 40, false, 0}, Case{9, 100, false, 2}, Case{0, 100, false, 2}}) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " size " << c.size);
    request.ulCode = c.code;
    std::vector<ULONG> reply(16, 0xAAAAAAAA);
    reply[0] = c.size;
    EXPECT_EQ(ulGCOTestHarness(s, &request, c.nullReply ? nullptr : reply.data()), c.result);
    if (c.result) {
      EXPECT_EQ(reply[1], 0xAAAAAAAAu);
    }
  }
}

TEST_F(Colour, HarnessFactorsAndEfficiency) {
  const GCO_HARNESS_REQUEST request{0, GCO_HARNESS_GET_FACTORS, {}, {}, 0};
  GCO_HARNESS_FACTORS_REPLY reply{40, {}, 0};
  ASSERT_EQ(ulGCOTestHarness(s, &request, &reply), 0u);
  EXPECT_EQ(reply.ulSize, 40u);
  EXPECT_EQ(reply.ulEfficiency, 80u) << "the default efficiency";
  for (ULONG i = 0; i < GCO_BW_OPTIONS; ++i) EXPECT_EQ(reply.aulFactors[i], s->aulBwFactors[i]);

  // The tool's factors are stored as given, beyond the registry's bounds too, and read back as stored.
  const GCO_HARNESS_REQUEST set{0, GCO_HARNESS_SET_FACTORS, {}, {0, 2, 3, 4, 5, 6, 81, 1000}, 0};
  ASSERT_EQ(ulGCOTestHarness(s, &set, nullptr), 0u);
  ASSERT_EQ(ulGCOTestHarness(s, &request, &reply), 0u);
  for (ULONG i = 0; i < GCO_BW_OPTIONS; ++i) EXPECT_EQ(reply.aulFactors[i], set.aulFactors[i]) << i;

  // So is the efficiency: code 4 reads back the percentage code 5 set, below and above the registry's
  // bounds (0.3984375 to 1).
  GCO_HARNESS_REQUEST eff{0, GCO_HARNESS_SET_EFFICIENCY, {}, {}, 90};
  EXPECT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u) << "code 5 without a reply";
  GCO_FIXED at90{};
  p.gco.GetMemoryBandwidth(s, &at90);
  eff.ulEfficiency = 80;
  ASSERT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u);
  GCO_FIXED at80{};
  p.gco.GetMemoryBandwidth(s, &at80);
  EXPECT_NEAR(double(at90.ulWhole) / at80.ulWhole, 90.0 / 80, 0.01);
  for (ULONG percent : {10u, 101u, 0u}) {
    eff.ulEfficiency = percent;
    ASSERT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u) << percent;
    ASSERT_EQ(ulGCOTestHarness(s, &request, &reply), 0u);
    EXPECT_EQ(reply.ulEfficiency, percent);
  }
}


// Factors read back with code 4 can be written again with code 3 unchanged.
TEST_F(Colour, HarnessWritesBackTheFactorsItReads) {
  const GCO_HARNESS_REQUEST read{0, GCO_HARNESS_GET_FACTORS, {}, {}, 0};
  GCO_HARNESS_FACTORS_REPLY reply{40, {}, 0};
  ASSERT_EQ(ulGCOTestHarness(s, &read, &reply), 0u);
  GCO_HARNESS_REQUEST write{0, GCO_HARNESS_SET_FACTORS, {}, {}, 0};
  std::memcpy(write.aulFactors, reply.aulFactors, sizeof write.aulFactors);
  const std::vector<ULONG> before(s->aulBwFactors, s->aulBwFactors + GCO_BW_OPTIONS);
  EXPECT_EQ(ulGCOTestHarness(s, &write, nullptr), 0u) << "the factors as read";
  EXPECT_EQ(std::vector<ULONG>(s->aulBwFactors, s->aulBwFactors + GCO_BW_OPTIONS), before);
}

// Each bandwidth factor, set alone through the harness, adds to the figure the option table names: the
// mode factor to the average of its controller, the peak factor to the peak, the total factors their
// share of the memory bandwidth to the same; and code 5 moves the memory shares of the first working copy
// (the total factors) and of the second (the total peak factors) to the new efficiency.
TEST_F(Colour, EachBandwidthFactorAddsToTheFigureItNames) {
  s->ulRules2 |= GCORULE_ModeBW_Efficiency;
  DAL_MODE mode{0, 1024, 768, 32, 60};
  struct Figures {
    GCO_FIXED v[4];  // average C1, average C2, peak C1, peak C2
  };
  auto figures = [&] {
    Figures f{};
    p.gco.GetModeBandwidth(s, &mode, nullptr, &f.v[0], 0);
    p.gco.GetModeBandwidth(s, &mode, nullptr, &f.v[1], 1);
    p.gco.GetModePeakBandwidth(s, &mode, nullptr, &f.v[2], 0);
    p.gco.GetModePeakBandwidth(s, &mode, nullptr, &f.v[3], 1);
    return f;
  };
  auto setOnly = [&](int index) {
    GCO_HARNESS_REQUEST set{0, GCO_HARNESS_SET_FACTORS, {}, {}, 0};
    if (index >= 0) set.aulFactors[index] = 20;
    ASSERT_EQ(ulGCOTestHarness(s, &set, nullptr), 0u);
  };
  setOnly(-1);
  const Figures base = figures();
  GCO_FIXED memory{};
  p.gco.GetMemoryBandwidth(s, &memory);
  const double mem = memory.ulWhole + memory.ulFraction / 256.0;
  auto value = [](const GCO_FIXED& f) { return f.ulWhole + f.ulFraction / 256.0; };
  struct Case {
    const char* name;
    int figure;     // the one figure that grows
    bool ofMemory;  // by 20 % of the memory bandwidth, else of the figure itself
  } cases[] = {{"ModeBWFactorC1", 0, false},      {"ModePkBWFactorC1", 2, false}, {"ModeTotalBWFactorC1", 0, true},
               {"ModeTotalPkBWFactorC1", 2, true}, {"ModeBWFactorC2", 1, false},  {"ModePkBWFactorC2", 3, false},
               {"ModeTotalBWFactorC2", 1, true},  {"ModeTotalPkBWFactorC2", 3, true}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(std::string(GCO_BW_OPTION_TABLE[i].pszName), std::string("GCOOPTION_") + cases[i].name);
    setOnly(i);
    const Figures now = figures();
    for (int f = 0; f < 4; ++f) {
      const double grew = value(now.v[f]) - value(base.v[f]);
      const double want = f != cases[i].figure ? 0 : 0.2 * (cases[i].ofMemory ? mem : value(base.v[f]));
      EXPECT_NEAR(grew, want, 0.05) << "figure " << f;
    }
  }
  // Code 5: the memory shares of the working copies follow the new efficiency.
  for (const auto& [index, copy] : {std::pair{2, 0}, {6, 0}, {3, 1}, {7, 1}}) {
    SCOPED_TRACE(GCO_BW_OPTION_TABLE[index].pszName);
    setOnly(index);
    GCO_HARNESS_REQUEST eff{0, GCO_HARNESS_SET_EFFICIENCY, {}, {}, 80};
    ASSERT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u);
    const GCO_FIXED first = p.gco.FirstAvailable, second = p.gco.SecondAvailable;
    eff.ulEfficiency = 90;
    ASSERT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u);
    GCO_FIXED at90{};
    p.gco.GetMemoryBandwidth(s, &at90);
    const double shift = 0.2 * (value(at90) - mem);  // the share at 90 % less the share at 80 %
    EXPECT_NEAR(value(p.gco.FirstAvailable) - value(first), copy == 0 ? -shift : 0.0, 0.05);
    EXPECT_NEAR(value(p.gco.SecondAvailable) - value(second), copy == 1 ? -shift : 0.0, 0.05);
    eff.ulEfficiency = 80;
    ASSERT_EQ(ulGCOTestHarness(s, &eff, nullptr), 0u);
  }
  setOnly(-1);
  s->ulRules2 &= ~GCORULE_ModeBW_Efficiency;
}

}  // namespace
}  // namespace gco_test
