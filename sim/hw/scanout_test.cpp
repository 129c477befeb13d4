// Scan-out pixel checks: the formats, palette and gamma, display start and pitch, the cursor.
#include "hw/scanout.h"

#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

using namespace reg;

class ScanoutTest : public ::testing::Test {
 protected:
  ScanoutTest() : chip(*FindPreset("zel-d2"), Named()) {}
  static ChipConfig Named() {
    ChipConfig c;
    c.name = "c";
    return c;
  }
  // A small mode on controller c: 64x32, pitch 128 pixels' worth of bytes, display start `base`.
  void Mode(unsigned c, std::uint32_t format, std::uint32_t base) {
    std::uint32_t o = c * kControllerStride;
    chip.write_register(kCrtcHTotal0 + o, (64 / 8 - 1) << 16 | (96 / 8 - 1));
    chip.write_register(kCrtcVTotal0 + o, (32 - 1) << 16 | (40 - 1));
    chip.write_register(kCrtcHSync0 + o, 1u << 16 | 72);  // 8 pixels of sync in the blank
    chip.write_register(kCrtcVSync0 + o, 2u << 16 | 33);  // 2 lines from line 34
    chip.write_register(kBase0 + o, base);
    chip.write_register(kPitch0 + o, 128 * pixfmt::bytes_per_pixel(format) / 8);
    chip.write_register(c ? kGenCntl1 : kGenCntl0, kGenDisplayEnable | format << 8);
  }
  void Fb(std::uint32_t off, std::uint32_t v) {
    chip.write_register(kIndex, kIndexFrameBuffer | off);
    chip.write_register(kData, v);
  }
  Chip chip;
};

TEST_F(ScanoutTest, DirectColourFormatsThroughTheRegisters) {
  struct {
    std::uint32_t format, word, expect;  // the first pixel's bytes as a little-endian dword
  } cases[] = {
      {pixfmt::k32, 0x00123456, 0x123456},
      {pixfmt::k565, 0xF800, 0xFF0000},
      {pixfmt::k565, 0x07E0, 0x00FF00},
      {pixfmt::k555, 0x001F, 0x0000FF},
      {pixfmt::k24, 0x00ABCDEF, 0xABCDEF},
  };
  for (const auto& c : cases) {
    Mode(0, c.format, 0x1000);
    Fb(0x1000, c.word);
    Image img = RenderController(chip, 0);
    ASSERT_TRUE(img.signal);
    ASSERT_EQ(img.width, 64u);
    ASSERT_EQ(img.height, 32u);
    EXPECT_EQ(img.at(0, 0), c.expect) << "format " << c.format;
  }
}

// Every format, pixel by pixel, against a plain decoder of the frame buffer's bytes, with a display start
// near the end of memory so that rows run past it and wrap to its start as on the board.
TEST_F(ScanoutTest, EveryFormatMatchesItsBytesIncludingRowsThatWrap) {
  auto fb = chip.frame_buffer();
  std::uint32_t seed = 12345;
  auto next = [&] { return std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
  for (std::size_t i = 0; i < 64 * 1024; ++i) fb[i] = next(), fb[fb.size() - 1 - i] = next();
  auto at = [&](std::uint64_t off) { return std::uint32_t(fb[off & (fb.size() - 1)]); };
  auto pal = [&](unsigned i) {
    std::uint32_t e = chip.palette(0, i);
    return ((e >> 22) & 0xFF) << 16 | ((e >> 12) & 0xFF) << 8 | ((e >> 2) & 0xFF);
  };
  auto x5 = [](std::uint32_t v) { return (v << 3) | (v >> 2); };
  auto x6 = [](std::uint32_t v) { return (v << 2) | (v >> 4); };
  auto expect = [&](std::uint32_t format, std::uint64_t row, std::uint32_t x) -> std::uint32_t {
    switch (format) {
      case pixfmt::k4: return pal((x & 1) ? (at(row + x / 2) & 0xF) : (at(row + x / 2) >> 4));
      case pixfmt::k8: return pal(at(row + x));
      case pixfmt::k555:
      case pixfmt::k555b: {
        std::uint32_t v = at(row + 2 * x) | at(row + 2 * x + 1) << 8;
        return x5((v >> 10) & 31) << 16 | x5((v >> 5) & 31) << 8 | x5(v & 31);
      }
      case pixfmt::k565: {
        std::uint32_t v = at(row + 2 * x) | at(row + 2 * x + 1) << 8;
        return x5((v >> 11) & 31) << 16 | x6((v >> 5) & 63) << 8 | x5(v & 31);
      }
      case pixfmt::k24: return at(row + 3 * x + 2) << 16 | at(row + 3 * x + 1) << 8 | at(row + 3 * x);
      default: return at(row + 4 * x + 2) << 16 | at(row + 4 * x + 1) << 8 | at(row + 4 * x);
    }
  };
  const std::uint32_t start = std::uint32_t(fb.size() - 20);  // the first row of every format crosses the end
  for (std::uint32_t format :
       {pixfmt::k4, pixfmt::k8, pixfmt::k555, pixfmt::k565, pixfmt::k24, pixfmt::k32, pixfmt::k555b}) {
    Mode(0, format, start);
    if (format == pixfmt::k4) chip.write_register(kPitch0, 64 / 8);
    ControllerTiming t = chip.timing(0);
    Image img = RenderController(chip, 0);
    ASSERT_TRUE(img.signal);
    ASSERT_EQ(img.width, 64u);
    unsigned wrong = 0;
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x)
        if (img.at(x, y) != expect(format, start + std::uint64_t(y) * t.pitch, x) && wrong++ < 3)
          ADD_FAILURE() << "format " << format << " pixel " << x << "," << y;
  }
}

TEST_F(ScanoutTest, StartAndPitchPlaceRowsAndPaletteMapsIndexes) {
  Mode(1, pixfmt::k8, 0x2000);
  Fb(0x2000 + 128 * 5 + 8, 0x00000007);  // row 5, pixel 8 = index 7
  chip.write_register(kDacCntl2, 0x20);  // palette of controller 1
  chip.write_register(kPaletteIndex, 7);
  chip.write_register(kPaletteData, 0x00FF8000);
  Image img = RenderController(chip, 1);
  EXPECT_EQ(img.at(8, 5), 0xFF8000u);
  EXPECT_EQ(img.at(9, 5), 0u);  // index 0 of the power-on ramp is black
}

TEST_F(ScanoutTest, GammaRampAppliesToDirectColourWhenEnabled) {
  Mode(0, pixfmt::k32, 0);
  Fb(0, 0x00808080);
  chip.write_register(kPaletteIndex, 0x80);
  chip.write_register(kPaletteData10, 1023u << 20);  // entry 0x80: red full, green and blue 0
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0x808080u);
  chip.write_register(kDacCntl, 0x100);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0xFF0000u);
}

TEST_F(ScanoutTest, MonochromeCursorOverThePicture) {
  Mode(0, pixfmt::k32, 0);
  std::uint32_t cur = 0x10000;
  // Row 0: AND 0 on pixel 0 (opaque) with XOR 1 -> colour 1; pixel 1 AND 1 XOR 1 -> inverted; the rest transparent.
  Fb(cur, 0xFFFFFF7F);       // AND bytes 0-3: pixel 0 clear
  Fb(cur + 4, 0xFFFFFFFF);
  Fb(cur + 8, 0x000000C0);   // XOR: pixels 0 and 1
  Fb(cur + 12, 0);
  for (std::uint32_t r = 1; r < 64; ++r) {
    Fb(cur + 16 * r, 0xFFFFFFFF), Fb(cur + 16 * r + 4, 0xFFFFFFFF);
    Fb(cur + 16 * r + 8, 0), Fb(cur + 16 * r + 12, 0);
  }
  chip.write_register(kCursorOffset0, cur);
  chip.write_register(kCursorPos0, 10u << 16 | 3);
  chip.write_register(kCursorHot0, 0);
  chip.write_register(kCursorColor0, 0);
  chip.write_register(kCursorColor0 + 1, 0x00FFFFFF);
  chip.write_register(kGenCntl0, chip.peek(kGenCntl0) | kGenCursorEnable);
  Image img = RenderController(chip, 0);
  EXPECT_EQ(img.at(10, 3), 0xFFFFFFu);
  EXPECT_EQ(img.at(11, 3), 0xFFFFFFu);  // black inverted
  EXPECT_EQ(img.at(12, 3), 0u);
}

TEST_F(ScanoutTest, BordersStayInsideTheRaster) {
  // 64x32 active in a 96x40 raster: borders can take the blanking, no more.
  Mode(0, pixfmt::k32, 0);
  Fb(0, 0x00ABCDEF);
  chip.write_register(kBorderH0, 2u << 16 | 1);  // 16 pixels left, 8 right
  chip.write_register(kBorderV0, 3u << 16 | 2);  // 3 lines top, 2 bottom
  Image img = RenderController(chip, 0);
  EXPECT_EQ(img.width, 64u + 24);
  EXPECT_EQ(img.height, 32u + 5);
  EXPECT_EQ(img.at(16, 3), 0xABCDEFu);
  // Nonsense borders are cut at the raster instead of growing the picture without bound.
  chip.write_register(kBorderH0, 0xFFu << 16 | 0xFF);
  chip.write_register(kBorderV0, 0x0FFFu << 16 | 0x0FFF);
  img = RenderController(chip, 0);
  ASSERT_TRUE(img.signal);
  EXPECT_LE(img.width, 96u);
  EXPECT_LE(img.height, 40u);
  EXPECT_EQ(img.pixels.size(), std::size_t(img.width) * img.height);
  ControllerTiming t = chip.timing(0);
  EXPECT_EQ(img.at(t.border_left, t.border_top), 0xABCDEFu);
}

TEST_F(ScanoutTest, NoSignalWhenTheControllerIsOffOrNothingIsPlugged) {
  EXPECT_TRUE(RenderOutput(chip, Output::Crt).pixels.empty());
  MonitorDesc d;
  chip.attach_monitor(Output::Crt, std::make_shared<Monitor>(d, std::vector<std::uint8_t>{}));
  Image off = RenderOutput(chip, Output::Crt);
  EXPECT_FALSE(off.signal);
  EXPECT_EQ(off.width, d.width);
  Mode(0, pixfmt::k32, 0);
  EXPECT_TRUE(RenderOutput(chip, Output::Crt).signal);
  chip.monitor(Output::Crt)->set_connected(false);
  EXPECT_TRUE(RenderOutput(chip, Output::Crt).pixels.empty());
}

}  // namespace
}  // namespace sim::hw
