// A television on the on-chip encoder judges what the encoder sends: the encoder out of reset, its DAC
// powered, its clock at 12 x the subcarrier, a vertical program of the set's lines and a feeding
// controller at the set's field rate; then it shows that controller's picture on its raster, in grey
// when the subcarrier is off.
#include "hw/tv_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "machine/test_pattern.h"
#include "nt/clock.h"

namespace sim::machine {
namespace {

using hw::Judgement;

// The encoder's state as a driver leaves it for one standard, written straight into the chip.
struct Encoder {
  std::uint32_t control = 0, dac = 0;
  std::uint32_t pll = 0;                // PLL 33
  std::vector<std::uint32_t> vertical;  // runs in half lines
  bool second_controller = true;        // PLL 45 bit 8
  bool line_counter_second = true;      // TV register 18 bit 9
};

std::uint32_t PllWord(std::uint32_t ref, std::uint32_t fb, std::uint32_t post) {
  return (ref & 0xFF) | (fb & 0x1FF) << 8 | ((ref >> 8) & 7) << 18 | ((fb >> 9) & 3) << 21 | 1u << 23 | post << 24;
}
// 27 MHz x 70 / (22 x 2) = 42.954545 MHz: 12 x the 525-line subcarrier. PAL: 27 MHz x 668 / (113 x 3).
const std::uint32_t kNtscPll = PllWord(22, 70, 2), kPalPll = PllWord(113, 668, 3);

class TvSetTest : public ::testing::Test {
 protected:
  TvSetTest() : m(ParseRig(R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [
                   {"output": "crt"}, {"output": "tv", "mode": "640x480@60"}]}]})")),
                chip(m.pc().chip(0)) {}
  void Pll(unsigned index, std::uint32_t v) {
    chip.write_register(hw::reg::kPllIndex, (index & 0x3F) | hw::reg::kPllWriteEnable);
    chip.write_register(hw::reg::kPllData, v);
  }
  void Coefficient(unsigned index, std::uint32_t v) {
    chip.write_register(529, v);
    chip.write_register(530, index | 0x4000);
    chip.write_register(530, 0);
  }
  // The feeding controller at `refresh` Hz, showing the demo's pattern.
  void Feed(unsigned controller, std::uint32_t refresh) {
    auto& d = const_cast<hw::MonitorDesc&>(chip.monitor(hw::Output::Tv)->desc());
    d.refresh = refresh;
    ASSERT_TRUE(ShowTestPattern(chip, hw::Output::Tv, controller, 0x3060A0, nullptr,
                                [&] { m.kernel().clock().advance(1000); }));
  }
  void Program(const Encoder& e) {
    chip.write_register(512, e.control);
    chip.write_register(547, e.dac);
    chip.write_register(513, e.line_counter_second ? 0x007B0204 : 0x007B0004);
    Pll(33, e.pll);
    const std::uint32_t p45 = chip.pll(45);
    Pll(45, e.second_controller ? p45 | 0x100 : p45 & ~0x100u);
    constexpr unsigned kBoundary = 100;
    chip.write_register(555, kBoundary);
    for (unsigned i = 0; i < 40; ++i) Coefficient(2 * kBoundary + 1 + i, 0);
    for (std::size_t i = 0; i < e.vertical.size(); i += 2) {
      const std::uint32_t second = i + 1 < e.vertical.size() ? (4u << 10 | e.vertical[i + 1]) : 0;
      Coefficient(2 * kBoundary + 1 + unsigned(i / 2), second << 14 | 4u << 10 | e.vertical[i]);
    }
  }
  Machine m;
  hw::Chip& chip;
};

// A frame of `lines` lines as runs of at most 1023 half lines.
std::vector<std::uint32_t> Frame(std::uint32_t lines) {
  std::vector<std::uint32_t> runs;
  for (std::uint32_t left = 2 * lines; left;) {
    const std::uint32_t run = std::min<std::uint32_t>(left, 1000);
    runs.push_back(run);
    left -= run;
  }
  return runs;
}

TEST_F(TvSetTest, TheSetJudgesTheEncodersSignal) {
  struct Case {
    const char* name;
    bool pal_set;
    Encoder encoder;
    std::uint32_t refresh;
    Judgement judgement;
    const char* reason;  // a part of it
    bool colour;
  } cases[] = {
      {"an NTSC set fed NTSC", false, {.pll = kNtscPll, .vertical = Frame(525)}, 60, Judgement::Picture, "", true},
      {"a PAL set fed PAL", true, {.pll = kPalPll, .vertical = Frame(625)}, 50, Judgement::Picture, "", true},
      {"the encoder in reset", false, {.control = 0x13, .pll = kNtscPll, .vertical = Frame(525)}, 60,
       Judgement::NoSignal, "reset", false},
      {"its timing generator held", false, {.control = 0x10, .pll = kNtscPll, .vertical = Frame(525)}, 60,
       Judgement::NoSignal, "reset", false},
      {"the TV DAC powered down", false, {.dac = 0x40, .pll = kNtscPll, .vertical = Frame(525)}, 60,
       Judgement::NoSignal, "DAC", false},
      {"no encoder clock", false, {.pll = 0, .vertical = Frame(525)}, 60, Judgement::NoSignal, "no encoder clock", false},
      {"a PAL set fed NTSC", true, {.pll = kNtscPll, .vertical = Frame(525)}, 60, Judgement::NoSignal, "no line lock",
       false},
      {"a PAL set fed PAL lines at the NTSC clock", true, {.pll = kNtscPll, .vertical = Frame(625)}, 50,
       Judgement::NoSignal, "no line lock", false},
      {"an NTSC set fed 625 lines", false, {.pll = kNtscPll, .vertical = Frame(625)}, 60, Judgement::NoSignal,
       "rolls: the vertical program spans 625", false},
      {"an NTSC set fed from a 50 Hz controller", false, {.pll = kNtscPll, .vertical = Frame(525)}, 50,
       Judgement::NoSignal, "controller runs at", false},
      {"the line counter on the other controller", false,
       {.pll = kNtscPll, .vertical = Frame(525), .line_counter_second = false}, 60, Judgement::NoSignal,
       "line counter", false},
      // 27 MHz x 71 / (22 x 2): 1.4 % off the subcarrier, near enough to lock, too far for colour.
      {"a clock off the subcarrier", false, {.pll = PllWord(22, 71, 2), .vertical = Frame(525)}, 60,
       Judgement::Picture, "no colour", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = const_cast<hw::MonitorDesc&>(chip.monitor(hw::Output::Tv)->desc());
    d.pal = c.pal_set;
    Feed(1, c.refresh);
    Program(c.encoder);
    const hw::Image img = hw::RenderOutput(chip, hw::Output::Tv);
    EXPECT_EQ(img.judgement, c.judgement) << img.reason;
    EXPECT_NE(img.reason.find(c.reason), std::string::npos) << img.reason;
    const hw::TvStandardSpec& s = hw::TvStandardOf(c.pal_set);
    ASSERT_EQ(img.width, s.width);
    ASSERT_EQ(img.height, s.height);
    if (c.judgement != Judgement::Picture) continue;
    // The controller's picture filtered onto the raster: each pixel, channel by channel, within the source
    // pixels it covers, and equal to them where they agree (grey without colour).
    const hw::Image src = hw::RenderController(chip, 1);
    auto luma = [](std::uint32_t p) {
      return (299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF) + 500) / 1000;
    };
    bool coloured = false;
    for (std::uint32_t y = 0; y < img.height; y += 37)
      for (std::uint32_t x = 0; x < img.width; x += 29) {
        const std::uint32_t q = img.at(x, y);
        std::uint32_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (std::uint32_t sy = y * src.height / img.height; sy * img.height < (y + 1) * src.height; ++sy)
          for (std::uint32_t sx = x * src.width / img.width; sx * img.width < (x + 1) * src.width; ++sx) {
            const std::uint32_t p = src.at(sx, sy);
            const std::uint32_t v[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, c.colour ? p & 0xFF : luma(p)};
            for (unsigned k = c.colour ? 0 : 2; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
          }
        if (c.colour) {
          for (unsigned k = 0; k < 3; ++k) {
            const std::uint32_t v = (q >> (16 - 8 * k)) & 0xFF;
            ASSERT_TRUE(v >= lo[k] && v <= hi[k]) << x << "," << y << " channel " << k;
          }
        } else {
          ASSERT_EQ((q >> 16) & 0xFF, q & 0xFF) << x << "," << y;
          ASSERT_EQ((q >> 8) & 0xFF, q & 0xFF) << x << "," << y;
          ASSERT_TRUE((q & 0xFF) + 1 >= lo[2] && (q & 0xFF) <= hi[2] + 1) << x << "," << y;
        }
        coloured |= ((q >> 16) & 0xFF) != (q & 0xFF);
      }
    EXPECT_EQ(coloured, c.colour);
  }
}

// A set that lost its signal shows NO SIGNAL in its middle.
TEST_F(TvSetTest, WithoutASignalTheSetSaysSo) {
  Feed(1, 60);
  Program({.control = 0x13, .pll = kNtscPll, .vertical = Frame(525)});
  const hw::Image img = hw::RenderOutput(chip, hw::Output::Tv);
  std::uint32_t lit = 0;
  for (std::uint32_t p : img.pixels) lit += p != 0;
  EXPECT_GT(lit, 0u);
  EXPECT_EQ(img.at(0, 0), 0u);
}

// The width and height a PNG file's header gives (0, 0 when it cannot be read).
std::pair<std::uint32_t, std::uint32_t> TvShotPngSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
  auto be32 = [&](int at) {
    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 |
           head[at + 3];
  };
  return {be32(16), be32(20)};
}

// The saved picture of a set is its raster at the screen's 4:3 aspect (square pixels), a signal or not;
// the other monitors are saved at their own size.
TEST_F(TvSetTest, TheSavedPictureHasTheSetsScreenAspect) {
  struct Case {
    const char* name;
    bool pal;
    Encoder encoder;
    std::uint32_t refresh, width, height;
    bool signal;
  } cases[] = {
      {"NTSC", false, {.pll = kNtscPll, .vertical = Frame(525)}, 60, 640, 480, true},
      {"PAL", true, {.pll = kPalPll, .vertical = Frame(625)}, 50, 768, 576, true},
      {"NTSC without a signal", false, {.control = 0x13, .pll = kNtscPll, .vertical = Frame(525)}, 60, 640, 480,
       false},
  };
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tv_aspect_shots";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = const_cast<hw::MonitorDesc&>(chip.monitor(hw::Output::Tv)->desc());
    d.pal = c.pal;
    Feed(1, c.refresh);
    Program(c.encoder);
    const hw::Image raster = hw::RenderOutput(chip, hw::Output::Tv);
    const std::vector<Machine::Screenshot> shots = m.screenshots(dir);
    const Machine::Screenshot* tv = nullptr;
    for (const Machine::Screenshot& s : shots)
      if (s.output == hw::Output::Tv && s.board != "desktop") tv = &s;
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->signal, c.signal) << tv->reason;
    EXPECT_EQ(std::pair(tv->width, tv->height), std::pair(c.width, c.height));
    EXPECT_EQ(TvShotPngSize(tv->file), std::pair(c.width, c.height));
    if (!c.signal) continue;
    // The same picture, only wider or narrower: each shown pixel lies, channel by channel, between the two
    // raster pixels around its centre.
    const hw::Image shown = hw::TvAtDisplayAspect(raster);
    ASSERT_EQ(shown.width, c.width);
    for (std::uint32_t y = 0; y < raster.height; y += 53)
      for (std::uint32_t x = 0; x < shown.width; x += 7) {
        const double at = std::clamp((x + 0.5) * raster.width / shown.width - 0.5, 0.0, raster.width - 1.0);
        const std::uint32_t a = raster.at(std::uint32_t(at), y), b = raster.at(std::min(std::uint32_t(at) + 1, raster.width - 1), y);
        for (unsigned shift : {16u, 8u, 0u}) {
          const std::uint32_t v = (shown.at(x, y) >> shift) & 0xFF, lo = std::min((a >> shift) & 0xFF, (b >> shift) & 0xFF),
                              hi = std::max((a >> shift) & 0xFF, (b >> shift) & 0xFF);
          EXPECT_TRUE(v >= lo && v <= hi) << x << "," << y << " channel " << shift;
        }
      }
    // A pixel of a uniform stretch keeps its colour: compare where the raster's neighbours agree.
    const std::uint32_t y = raster.height / 2;
    for (std::uint32_t x = 0; x < shown.width; x += 17) {
      const std::uint32_t sx = std::min(std::uint32_t((x + 0.5) * raster.width / shown.width), raster.width - 2);
      if (sx == 0 || raster.at(sx - 1, y) != raster.at(sx + 1, y) || raster.at(sx, y) != raster.at(sx + 1, y)) continue;
      EXPECT_EQ(shown.at(x, y), raster.at(sx, y)) << x;
    }
  }
  // A CRT is saved at its own raster.
  const hw::Image crt = hw::RenderOutput(chip, hw::Output::Crt);
  for (const Machine::Screenshot& s : m.screenshots(dir)) {
    if (s.output == hw::Output::Crt && s.board != "desktop") {
      EXPECT_EQ(TvShotPngSize(s.file), std::pair(crt.width, crt.height));
    }
  }
}

// The encoder's scaler filters the controller's picture onto the set's raster: each raster pixel averages
// the source area it covers, so a flat field keeps its level and a one-pixel line shrinks to a dimmer one.
TEST(TvScale, AreaAverageKeepsFlatFieldsAndThinLines) {
  auto field = [](std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    hw::Image img;
    img.width = w, img.height = h;
    img.pixels.assign(std::size_t(w) * h, rgb);
    return img;
  };
  const struct {
    std::uint32_t from_w, from_h, to_w, to_h;
  } sizes[] = {{1024, 768, 720, 480}, {800, 600, 720, 576}, {640, 480, 720, 480}, {720, 480, 640, 480},
               {1920, 1080, 1280, 720}, {7, 5, 3, 2}};
  for (const auto& z : sizes) {
    SCOPED_TRACE(std::to_string(z.from_w) + "x" + std::to_string(z.from_h) + " to " + std::to_string(z.to_w) + "x" +
                 std::to_string(z.to_h));
    const hw::Image flat = hw::ScaleByArea(field(z.from_w, z.from_h, 0x3060A0), z.to_w, z.to_h);
    ASSERT_EQ(flat.pixels.size(), std::size_t(z.to_w) * z.to_h);
    EXPECT_TRUE(std::all_of(flat.pixels.begin(), flat.pixels.end(), [](std::uint32_t p) { return p == 0x3060A0; }));
    // A white line one source pixel wide on black, at every column (and every row): the raster shows it
    // with at least half the share one raster pixel covers, and nothing far from it lights.
    const double share = std::min(1.0, double(z.to_w) / z.from_w), share_y = std::min(1.0, double(z.to_h) / z.from_h);
    // (Columns swept on two-row pictures, rows on two-column ones: the axes are filtered alike and apart.)
    for (std::uint32_t x = 0; x < z.from_w; ++x) {
      hw::Image line = field(z.from_w, 2, 0);
      line.pixels[x] = line.pixels[z.from_w + x] = 0xFFFFFF;
      const hw::Image out = hw::ScaleByArea(line, z.to_w, 2);
      std::uint32_t brightest = 0, lit_far = 0;
      for (std::uint32_t ox = 0; ox < z.to_w; ++ox) {
        const std::uint32_t v = out.at(ox, 1) & 0xFF;
        brightest = std::max(brightest, v);
        const double centre = (x + 0.5) * z.to_w / z.from_w;
        lit_far += v && std::fabs(ox + 0.5 - centre) > 1.5;
      }
      ASSERT_GE(brightest, std::uint32_t(255 * share / 2)) << "column " << x;
      ASSERT_EQ(lit_far, 0u) << "column " << x;
    }
    for (std::uint32_t y = 0; y < z.from_h; ++y) {
      hw::Image line = field(2, z.from_h, 0);
      line.pixels[2 * y] = line.pixels[2 * y + 1] = 0x00FF00;
      const hw::Image out = hw::ScaleByArea(line, 2, z.to_h);
      std::uint32_t brightest = 0;
      for (std::uint32_t oy = 0; oy < z.to_h; ++oy) brightest = std::max(brightest, (out.at(1, oy) >> 8) & 0xFF);
      ASSERT_GE(brightest, std::uint32_t(255 * share_y / 2)) << "row " << y;
    }
  }
  // The same size: the picture itself.
  hw::Image pattern = field(31, 17, 0);
  for (std::size_t i = 0; i < pattern.pixels.size(); ++i) pattern.pixels[i] = std::uint32_t(i * 2654435761u) & 0xFFFFFF;
  EXPECT_EQ(hw::ScaleByArea(pattern, 31, 17).pixels, pattern.pixels);
}

// The set shows a 1024 x 768 desktop's one-pixel strokes, dimmed, on its 720 x 480 raster (dropping source
// columns and rows lost a third of them), a flat desktop at its own level, and in grey without colour.
TEST_F(TvSetTest, ThinStrokesOfALargerDesktopStayOnTheRaster) {
  auto& d = const_cast<hw::MonitorDesc&>(chip.monitor(hw::Output::Tv)->desc());
  d.width = 1024, d.height = 768;
  Feed(1, 60);
  const hw::ControllerTiming t = chip.timing(1);
  ASSERT_EQ(t.width, 1024u);
  ASSERT_EQ(t.height, 768u);
  const std::span<std::uint8_t> fb = chip.frame_buffer();
  auto paint = [&](auto colour_of) {
    for (std::uint32_t y = 0; y < t.height; ++y)
      for (std::uint32_t x = 0; x < t.width; ++x) {
        const std::uint32_t c = colour_of(x, y);
        std::memcpy(fb.data() + t.base + std::uint64_t(y) * t.pitch + 4 * x, &c, 4);
      }
  };
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "in colour" : "without colour");
    Program({.pll = colour ? kNtscPll : PllWord(22, 71, 2), .vertical = Frame(525)});
    paint([](std::uint32_t, std::uint32_t) { return 0x808080u; });
    hw::Image img = hw::RenderOutput(chip, hw::Output::Tv);
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    EXPECT_EQ(img.reason.empty(), colour) << img.reason;
    EXPECT_TRUE(std::all_of(img.pixels.begin(), img.pixels.end(), [](std::uint32_t p) { return p == 0x808080; }));
    // White lines one pixel wide on black, every seventh column and every fifth row.
    paint([](std::uint32_t x, std::uint32_t y) { return x % 7 == 3 || y % 5 == 2 ? 0xFFFFFFu : 0u; });
    img = hw::RenderOutput(chip, hw::Output::Tv);
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    // Every column line shows along a row with no row line near it; every row line along such a column.
    const std::uint32_t quiet_y = std::uint32_t((4.5 + 10) * img.height / t.height);  // source rows 14-15
    for (std::uint32_t x = 3; x < t.width; x += 7) {
      const std::uint32_t at = x * img.width / t.width;
      std::uint32_t v = 0;
      for (std::uint32_t ox = at ? at - 1 : 0; ox <= std::min(at + 1, img.width - 1); ++ox)
        v = std::max(v, img.at(ox, quiet_y) & 0xFF);
      ASSERT_GE(v, 0x40u) << "the line at column " << x;
    }
    const std::uint32_t quiet_x = std::uint32_t(5.5 * img.width / t.width);  // source columns 5-6
    for (std::uint32_t y = 2; y < t.height; y += 5) {
      const std::uint32_t at = y * img.height / t.height;
      std::uint32_t v = 0;
      for (std::uint32_t oy = at ? at - 1 : 0; oy <= std::min(at + 1, img.height - 1); ++oy)
        v = std::max(v, (img.at(quiet_x, oy) >> 8) & 0xFF);
      ASSERT_GE(v, 0x40u) << "the line at row " << y;
    }
  }
}

}  // namespace
}  // namespace sim::machine
