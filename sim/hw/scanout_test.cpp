// Scan-out pixel checks: the formats, palette and gamma, display start and pitch, the cursor.
#include "hw/scanout.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <functional>
#include <vector>

#include "hw/edid.h"

#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "hw/monitor.h"
#include "hw/panel_scaler.h"
#include "hw/registers.h"
#include "hw/rom.h"

namespace sim::hw {
namespace {

using namespace reg;

class ScanoutTest : public ::testing::Test {
 protected:
  explicit ScanoutTest(const char* preset = "zel-d2") : chip(*FindPreset(preset), Named(*FindPreset(preset))) {}
  static ChipConfig Named(const ChipPreset& p) {
    ChipConfig c;
    c.name = "c";
    c.rom_kind = p.rom;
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

// A frame buffer in a memory file: rows in pages that were never written read zero without being
// fetched (the pages stay holes of the file), and the picture is the one read byte for byte.
TEST_F(ScanoutTest, NeverWrittenPagesOfAMemoryFileShowAsZeroAndStayUntouched) {
  const std::uint64_t bytes = chip.memory_size();
  const int fd = memfd_create("scanout-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(bytes)), 0);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* mem = static_cast<std::uint8_t*>(p);
  chip.attach_frame_buffer(mem, fd);
  // 8 bpp, a row a page: pixels in rows 0, 3 and 31, every other row in a page never written.
  constexpr std::uint32_t kBase = 0x10000, kPitch = 4096;
  Mode(0, pixfmt::k8, kBase);
  chip.write_register(kPitch0, kPitch / 8);
  chip.write_register(kPaletteIndex, 0);
  chip.write_register(kPaletteData, 0x00204060);  // index 0 is not black: a row taken as zero shows it
  chip.write_register(kPaletteIndex, 9);
  chip.write_register(kPaletteData, 0x00FF0000);
  for (std::uint32_t y : {0u, 3u, 31u}) mem[kBase + y * kPitch + y] = 9;
  using Stretch = std::pair<std::uint64_t, std::uint64_t>;
  const std::uint64_t end = kBase + 31 * kPitch + 64;
  EXPECT_EQ(chip.frame_buffer_data(kBase, end - kBase),
            (std::vector<Stretch>{{kBase, kBase + kPitch}, {kBase + 3 * kPitch, kBase + 4 * kPitch},
                                  {kBase + 31 * kPitch, end}}));
  const Image told = RenderController(chip, 0);
  ASSERT_TRUE(told.signal);
  ASSERT_EQ(told.height, 32u);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      ASSERT_EQ(told.at(x, y), (x == y && (y == 0 || y == 3 || y == 31)) ? 0xFF0000u : 0x204060u) << x << "," << y;
  EXPECT_EQ(chip.frame_buffer_data(0, bytes).size(), 3u) << "the scan-out made no page of the file";
  // Memory that cannot say where it holds data (no file) shows the same picture, read whole.
  chip.attach_frame_buffer(mem);
  EXPECT_EQ(chip.frame_buffer_data(kBase, 16), (std::vector<Stretch>{{kBase, kBase + 16}}));
  EXPECT_EQ(RenderController(chip, 0).pixels, told.pixels);
  munmap(p, bytes);
  close(fd);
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

// A colour cursor whose pixel (c, r) is 0x00rrcc: the hot offsets pick the first column and the number
// of rows shown from the image offset; a parked cursor or an offset of 64 shows nothing; mode 3 shows
// like mode 2.
TEST_F(ScanoutTest, CursorHotOffsetsClipTheImage) {
  Mode(0, pixfmt::k32, 0);
  const std::uint32_t cur = 0x20000;
  for (std::uint32_t r = 0; r < 64; ++r)
    for (std::uint32_t c = 0; c < 64; ++c) Fb(cur + r * 256 + c * 4, r << 8 | c);
  struct Case {
    std::uint32_t hot, mode;
    int first_col, rows;  // -1 rows: nothing shows
  } cases[] = {
      {0, 1, 0, 64}, {60 << 16 | 0, 1, 60, 64}, {0 << 16 | 61, 1, 0, 3}, {40 << 16 | 50, 1, 40, 14},
      {64 << 16 | 0, 1, 0, -1}, {0 << 16 | 64, 1, 0, -1}, {kCursorParkedHot, 1, 0, -1}, {10 << 16 | 10, 3, 10, 54},
  };
  for (const Case& k : cases) {
    chip.write_register(kCursorOffset0, cur);
    chip.write_register(kCursorPos0, 0);
    chip.write_register(kCursorHot0, k.hot);
    chip.write_register(kGenCntl0, (chip.peek(kGenCntl0) & ~0x700000u) | kGenCursorEnable | k.mode << 20);
    Image img = RenderController(chip, 0);
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        const bool in = k.rows > 0 && int(y) < k.rows && int(x) < 64 - k.first_col;
        // Mode 3 blends: the image's alpha byte is 0, so an opaque colour adds to the picture (black here).
        const std::uint32_t want = in ? (y << 8 | (x + std::uint32_t(k.first_col))) : 0;
        ASSERT_EQ(img.at(x, y), want) << "hot " << std::hex << k.hot << std::dec << " at " << x << "," << y;
      }
  }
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

// Frames in virtual time: what a vertical blank latches (CRC, second surface) and the frame counter.
class FrameTest : public ScanoutTest {
 protected:
  explicit FrameTest(const char* preset = "zel-d2") : ScanoutTest(preset) { chip.set_clock([this] { return now; }); }
  // Runs n whole frames of controller c.
  void Frames(unsigned c, std::uint64_t n) {
    now += n * chip.timing(c).frame_ns;
    chip.run_until(now);
  }
  // Red in bits 0-9, green in 16-25, blue in 32-41.
  std::uint64_t Crc(unsigned c) {
    const std::uint32_t at = c ? kCrc1 : kCrc0;
    return (chip.read_register(at) & 0x03FF03FFu) | std::uint64_t(chip.read_register(at + 1) & 0x3FF) << 32;
  }
  std::uint64_t now = 1'000'000;
};

TEST_F(FrameTest, CrcLatchesTheScannedFrameWhileCapturing) {
  Mode(0, pixfmt::k32, 0x1000);
  Mode(1, pixfmt::k32, 0x1000);
  for (std::uint32_t i = 0; i < 64; ++i) Fb(0x1000 + 4 * i, 0x00010203 * i);
  Frames(0, 2);
  EXPECT_EQ(Crc(0), 0u) << "nothing latched before capture is asked for";
  chip.write_register(kDacCntl, kCrcCapture);
  Frames(0, 1);
  const std::uint64_t picture = Crc(0);
  EXPECT_NE(picture, 0u);
  EXPECT_EQ(Crc(1), 0u) << "controller 1 does not capture";
  Frames(0, 3);
  EXPECT_EQ(Crc(0), picture) << "the same picture gives the same CRC";

  // One component of one pixel changes exactly that component's field; the old picture gives the old CRC.
  struct {
    std::uint32_t word;   // new value of pixel (5, 0)
    std::uint64_t field;  // the bits of Crc() that must change (red, green, blue)
  } cases[] = {
      {0x00050A0F ^ 0x010000, 0x000003FF},
      {0x00050A0F ^ 0x000100, 0x03FF0000},
      {0x00050A0F ^ 0x000001, 0x3FF00000000},
  };
  for (const auto& c : cases) {
    Fb(0x1000 + 4 * 5, c.word);
    Frames(0, 1);
    const std::uint64_t changed = Crc(0);
    EXPECT_EQ((changed ^ picture) & ~c.field, 0u) << std::hex << c.word;
    EXPECT_NE((changed ^ picture) & c.field, 0u) << std::hex << c.word;
    Fb(0x1000 + 4 * 5, 0x00050A0F);
    Frames(0, 1);
    EXPECT_EQ(Crc(0), picture);
  }

  // Controller 1 scans the same bytes: its own latches get the same CRC.
  chip.write_register(kDacCntl2, kCrcCapture);
  Frames(1, 1);
  EXPECT_EQ(Crc(1), picture);

  // Capture off: the latch keeps the last frame's CRC whatever is drawn next.
  chip.write_register(kDacCntl, 0);
  Fb(0x1000, 0x00FFFFFF);
  Frames(0, 2);
  EXPECT_EQ(Crc(0), picture);
  chip.write_register(kCrc0, 0);
  EXPECT_EQ(Crc(0), picture) << "software cannot write the latch";
}

TEST_F(FrameTest, SecondSurfaceIsShownFromTheNextFrameAndBack) {
  Mode(0, pixfmt::k32, 0x1000);
  Fb(0x1000, 0x00123456);
  Fb(0x8000, 0xF800);  // 565 red
  chip.write_register(kSecondBase0, 0x8000);
  chip.write_register(kSecondFormat0, pixfmt::k565);
  chip.write_register(kOffsetCntl0, 0x20000);  // bit 17 alone selects nothing
  Frames(0, 1);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0x123456u);
  chip.write_register(kOffsetCntl0, 0x1E0000);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0x123456u) << "the frame being scanned is not switched";
  Frames(0, 1);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0xFF0000u);
  EXPECT_EQ(RenderController(chip, 1).at(0, 0), 0u) << "controller 1 has no second surface";
  chip.write_register(kOffsetCntl0, 0);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0xFF0000u);
  Frames(0, 1);
  EXPECT_EQ(RenderController(chip, 0).at(0, 0), 0x123456u);
}

TEST_F(FrameTest, FrameCounterWrapsAt21Bits) {
  Mode(0, pixfmt::k32, 0x1000);
  const std::uint32_t start = chip.read_register(kFrameCount0);
  Frames(0, 0x1FFFFF - start);
  EXPECT_EQ(chip.read_register(kFrameCount0), 0x1FFFFFu);
  Frames(0, 1);
  EXPECT_EQ(chip.read_register(kFrameCount0), 0u);
  Frames(0, 3);
  EXPECT_EQ(chip.read_register(kFrameCount0), 3u);
}

// Tiled surfaces: a picture drawn in one layout shows right only where the fetch is told that layout.
class TiledTest : public FrameTest {
 protected:
  explicit TiledTest(const char* preset = "zel-d2") : FrameTest(preset) {}
  static constexpr std::uint32_t kStaging = 0x40000, kTarget = 0x80000, kBytes = 512;  // Mode()'s pitch at 32 bpp
  static std::uint32_t Pixel(std::uint32_t x, std::uint32_t y) { return (x * 4) << 16 | (y * 8) << 8 | ((x ^ y) * 3 & 0xFF); }
  // The picture, 64x32, written linearly by the CPU at `at`.
  void Write(std::uint32_t at) {
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        const std::uint32_t v = Pixel(x, y);
        std::memcpy(chip.frame_buffer().data() + at + y * kBytes + x * 4, &v, 4);
      }
  }
  // The picture copied by the 2D engine onto the target, whose pitch-offset word names layout `code`
  // (whole rows: the pitch's 128 pixels).
  void DrawThroughTheEngine(std::uint8_t code) {
    Write(kStaging);
    chip.write_register(kDefaultScissor, kFullScissor);
    const std::uint32_t control = 0xFu << packet::ctl::kBrushShift | 6u << packet::ctl::kFormatShift |
                                  0xCCu << packet::ctl::kRopShift | packet::ctl::kSource | packet::ctl::kDestination;
    chip.engine2d().run(packet::op::kCopy,
                        std::vector<std::uint32_t>{control, packet::PitchOffset(kBytes, kStaging),
                                                   packet::PitchOffset(kBytes, kTarget) | std::uint32_t(code) << 30,
                                                   packet::YX(0, 0), packet::YX(0, 0), packet::YX(128, 32)});
  }
  // The target shown as controller 0's second surface, its layout code in 165 bits 12-13.
  Image ShowSecond(std::uint8_t told) {
    Mode(0, pixfmt::k32, 0x1000);
    chip.write_register(kSecondBase0, kTarget);
    chip.write_register(kSecondFormat0, pixfmt::k32 | std::uint32_t(told) << kSecondTilingShift);
    chip.write_register(kOffsetCntl0, 0x1E0000);
    Frames(0, 1);
    return RenderController(chip, 0);
  }
  // Pixels that are not the picture's.
  static unsigned Wrong(const Image& img) {
    unsigned n = 0;
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) n += img.at(x, y) != (Pixel(x, y) & 0xFFFFFF);
    return n;
  }
  static constexpr unsigned kAQuarter = 64 * 32 / 4;
};

TEST_F(TiledTest, TheSecondSurfaceShowsRightOnlyInTheLayoutTheEngineDrewIt) {
  struct Case {
    std::uint8_t drawn, told;
    bool right;
  } cases[] = {
      {0, 0, true},  {1, 1, true},  {2, 2, true},  {3, 3, true},  {1, 0, false}, {0, 1, false},
      {1, 2, false}, {3, 1, false}, {2, 3, false}, {0, 3, false}, {0, 0, true},  // a linear redraw forgets the tiling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drawn " << int(c.drawn) << ", told " << int(c.told));
    DrawThroughTheEngine(c.drawn);
    const unsigned wrong = Wrong(ShowSecond(c.told));
    if (c.right) EXPECT_EQ(wrong, 0u);
    else EXPECT_GE(wrong, kAQuarter) << "a mismatch shows a visibly wrong picture";
  }
  EXPECT_EQ(chip.engine2d().counters().all_faults(), 0u);
}

// Controller 0's first surface, its layout in 138 bits 15 (macro) and 13 (micro): right only where told
// the layout it was drawn in, also when the display starts inside the surface (a panned view): the start
// address names the tile, the line within it and the byte within its line, as the driver computes it.
TEST_F(TiledTest, TheFirstSurfaceShowsRightOnlyInTheLayoutTheEngineDrewItFromAnyStart) {
  struct Case {
    std::uint8_t drawn, told;
    std::uint32_t x0, y0;  // where the display starts in the picture
    bool right;
  } cases[] = {
      {1, 1, 0, 0, true},  {1, 0, 0, 0, false}, {0, 1, 0, 0, false}, {3, 3, 0, 0, true}, {2, 2, 0, 0, true},
      {1, 1, 16, 8, true}, {1, 1, 24, 3, true}, {3, 3, 8, 5, true},   {2, 2, 40, 4, true}, {1, 0, 16, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drawn " << int(c.drawn) << ", told " << int(c.told) << ", from " << c.x0 << ","
                                    << c.y0);
    DrawThroughTheEngine(c.drawn);
    const std::uint64_t start = kTarget + layout::Offset(c.told, kBytes, c.x0 * 4, c.y0);
    Mode(0, pixfmt::k32, std::uint32_t(start));
    const std::uint32_t bits = (c.told & 1 ? 0x8000u : 0) | (c.told & 2 ? 0x2000u : 0);
    chip.write_register(kOffsetCntl0, bits | (c.y0 & 0xF));
    Frames(0, 1);
    const Image img = RenderController(chip, 0);
    unsigned wrong = 0;
    for (std::uint32_t y = 0; y + c.y0 < 32; ++y)
      for (std::uint32_t x = 0; x + c.x0 < 64; ++x) wrong += img.at(x, y) != (Pixel(x + c.x0, y + c.y0) & 0xFFFFFF);
    if (c.right) EXPECT_EQ(wrong, 0u);
    else EXPECT_GE(wrong, kAQuarter / 2) << "a mismatch shows a visibly wrong picture";
    // Read in the layout it was written in, the picture is always right.
    const Image drawn = RenderController(chip, 0, Fetch::AsWritten);
    if (c.told == c.drawn) {
      EXPECT_TRUE(drawn.pixels == img.pixels);
    }
  }
  chip.write_register(kOffsetCntl0, 0);
}

// A linear write narrower than the pitch into a tiled range moves bytes the model does not place: the
// range keeps its layout (a whole-row linear redraw is the case above).
TEST_F(TiledTest, ANarrowLinearWriteLeavesATiledRangeAsItWas) {
  DrawThroughTheEngine(1);
  const std::uint32_t fill = 0xDu << packet::ctl::kBrushShift | 6u << packet::ctl::kFormatShift |
                             0xF0u << packet::ctl::kRopShift | packet::ctl::kDestination;
  const std::uint32_t colour = Pixel(5, 3);  // what is there already: only the layout could change
  chip.engine2d().run(packet::op::kFill, std::vector<std::uint32_t>{fill, packet::PitchOffset(kBytes, kTarget), colour,
                                                                    packet::YX(5, 3), packet::YX(1, 1)});
  EXPECT_EQ(Wrong(ShowSecond(1)), 0u);
}

// The CPU writes through a surface register: its range takes the register's layout when programmed, and
// keeps it after the register is released (the bytes stay where they were put). Generation 2's codes.
class TiledCpuTest : public TiledTest {
 protected:
  explicit TiledCpuTest(const char* preset = "zel-v2") : TiledTest(preset) {}
  void Register(unsigned i, std::uint32_t first, std::uint32_t last, std::uint32_t word) {
    chip.write_register(kSurfaceRegister0 + kSurfaceRegisterStride * i, first);
    chip.write_register(kSurfaceRegister0 + kSurfaceRegisterStride * i + 1, last);
    chip.write_register(kSurfaceRegister0 + kSurfaceRegisterStride * i + 2, word);
  }
};

TEST_F(TiledCpuTest, ARangeTheCpuWroteThroughASurfaceRegisterShowsInItsLayout) {
  Register(2, kTarget, kTarget + 32 * kBytes - 1, kBytes / 8 | 1u << 16);
  Write(kTarget);
  EXPECT_EQ(Wrong(ShowSecond(1)), 0u);
  EXPECT_GE(Wrong(ShowSecond(0)), kAQuarter);
  Register(2, 0, 0, 0);
  EXPECT_EQ(Wrong(ShowSecond(1)), 0u) << "releasing the register moves no byte";
  // Layouts the scan-out has no code for record nothing.
  Register(3, kTarget, kTarget + 32 * kBytes - 1, kBytes / 8 | 7u << 16);
  EXPECT_EQ(Wrong(ShowSecond(1)), 0u);
}

// Generation 0's codes (family 42): a register with a pitch and no layout bits gives macro tiles (the
// memory manager's tiling of a displayed surface), layout bit 1 both tilings; the depth layouts and a
// register without a pitch (off) record nothing.
class OlderTiledCpuTest : public TiledCpuTest {
 protected:
  OlderTiledCpuTest() : TiledCpuTest("zel-d2") {}
};

TEST_F(OlderTiledCpuTest, ARangeTheCpuWroteThroughASurfaceRegisterShowsInItsLayout) {
  struct Case {
    std::uint32_t word;
    std::uint8_t shows;  // the layout the picture then shows right in
  } cases[] = {
      {kBytes / 16, 1}, {kBytes / 16 | 1u << 16, 3}, {kBytes / 16 | 2u << 16, 0}, {kBytes / 16 | 3u << 16, 0}, {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word);
    DrawThroughTheEngine(0);  // whole rows, linear: the range forgets its layout
    Register(1, kTarget, kTarget + 32 * kBytes - 1, c.word);
    Write(kTarget);
    EXPECT_EQ(Wrong(ShowSecond(c.shows)), 0u);
    for (std::uint8_t other = 0; other < 4; ++other)
      if (other != c.shows) EXPECT_GE(Wrong(ShowSecond(other)), kAQuarter) << "told layout " << int(other);
    Register(1, 0, 0, 0);
  }
}

// A monitor with range limits, plugged into the CRT output or a panel output, shown the small mode.
class JudgedTest : public ScanoutTest {
 protected:
  explicit JudgedTest(const char* preset = "zel-d2") : ScanoutTest(preset) {}
  void Plug(Output o, std::uint32_t w, std::uint32_t h, bool dual_link = false) {
    MonitorDesc d;
    d.output = o, d.width = w, d.height = h, d.dual_link = dual_link;
    std::vector<std::uint8_t> edid = EdidBuilder().range_limits(50, 75, 30, 100, 100).build();
    chip.attach_monitor(o, std::make_shared<Monitor>(d, edid));
  }
  // The pixel PLL of controller 0 latched at 27 MHz / refdiv x fb / post 2.
  void Clock(std::uint32_t refdiv, std::uint32_t fb) {
    chip.set_pll(7, 1u << 16 | fb);
    chip.set_pll(3, refdiv);
    chip.set_pll(3, refdiv | 0x8000);
  }
  // A 640x480 raster (800 x 525) with its sync in the blank.
  void Vga() {
    chip.write_register(kCrtcHTotal0, (640 / 8 - 1) << 16 | (800 / 8 - 1));
    chip.write_register(kCrtcHSync0, 12u << 16 | 656);
    chip.write_register(kCrtcVTotal0, (480 - 1) << 16 | (525 - 1));
    chip.write_register(kCrtcVSync0, 2u << 16 | 489);
    chip.write_register(kGenCntl0, kGenDisplayEnable | pixfmt::k32 << 8);
    chip.write_register(kPitch0, 640 * 4 / 8);
  }
};

TEST_F(JudgedTest, WhatTheMonitorMakesOfItsInput) {
  Plug(Output::Crt, 640, 480);
  Vga();
  struct Case {
    const char* what;
    std::function<void()> change;
    Judgement judgement;
  } cases[] = {
      {"25.2 MHz: 31.5 kHz, 60 Hz", [&] { Clock(15, 28); }, Judgement::Picture},
      {"dividers written but not latched", [&] { chip.set_pll(7, 1u << 16 | 60); chip.set_pll(3, 15); },
       Judgement::Picture},
      {"a clock from the latch: 54 MHz, 128 Hz", [&] { Clock(15, 60); }, Judgement::OutOfRange},
      {"10 MHz: 12.5 kHz", [&] { Clock(27, 20); }, Judgement::OutOfRange},
      {"25.2 MHz again", [&] { Clock(15, 28); }, Judgement::Picture},
      {"PLL in reset", [&] { chip.set_pll(2, 0x1); }, Judgement::NoSignal},
      {"out of reset again", [&] { chip.set_pll(2, 0); }, Judgement::Picture},
      {"the clock source is not the PLL", [&] { chip.set_pll(8, 0); }, Judgement::NoSignal},
      {"selected again", [&] { chip.set_pll(8, 3); }, Judgement::Picture},
      {"controller 0's select in register 2", [&] { chip.write_register(kPllIndex, 0); }, Judgement::NoSignal},
      {"register 2 selects it again", [&] { chip.write_register(kPllIndex, 0x300); }, Judgement::Picture},
      {"no horizontal sync", [&] { chip.write_register(kCrtcHSync0, 656); }, Judgement::NoSignal},
      {"horizontal sync inside the picture", [&] { chip.write_register(kCrtcHSync0, 12u << 16 | 600); },
       Judgement::NoSignal},
      {"horizontal sync past the total", [&] { chip.write_register(kCrtcHSync0, 20u << 16 | 760); },
       Judgement::NoSignal},
      {"back in the blank", [&] { chip.write_register(kCrtcHSync0, 12u << 16 | 656); }, Judgement::Picture},
      {"vertical sync inside the picture", [&] { chip.write_register(kCrtcVSync0, 2u << 16 | 400); },
       Judgement::NoSignal},
      {"back in the blank", [&] { chip.write_register(kCrtcVSync0, 2u << 16 | 489); }, Judgement::Picture},
      {"controller off", [&] { chip.write_register(kGenCntl0, pixfmt::k32 << 8); }, Judgement::NoSignal},
  };
  for (const Case& c : cases) {
    c.change();
    Image img = RenderOutput(chip, Output::Crt);
    EXPECT_EQ(img.judgement, c.judgement) << c.what << ": " << img.reason;
    EXPECT_EQ(img.signal, c.judgement == Judgement::Picture) << c.what;
    if (c.judgement != Judgement::Picture) {
      EXPECT_EQ(img.width, 640u) << "the monitor's own screen";
      EXPECT_FALSE(img.reason.empty());
      // The message box is drawn in the middle of a black screen.
      bool lit = false;
      for (std::uint32_t x = 0; x < img.width; ++x) lit = lit || img.at(x, img.height / 2) != 0;
      EXPECT_TRUE(lit) << c.what;
      EXPECT_EQ(img.at(0, 0), 0u);
    }
  }
}

// The external flat-panel port of a command-table board sends only what its registers route: nothing after
// power-on; once switched on with both its pad enables, the controller its source select names (0x2000,
// or 0x400 without 0x800), blanked by bit 0x2; and only while the transmitter that command table 8 sets up
// over I2C is on, with both links for a clock one link cannot carry.
class ExternalPortTest : public JudgedTest {
 protected:
  ExternalPortTest() : JudgedTest("zel-v5") { chip.set_clock([this] { return now; }); }
  void Port(std::uint32_t and_mask, std::uint32_t or_bits) {
    chip.write_register(kExtTmds, (chip.read_register(kExtTmds) & and_mask) | or_bits);
  }
  // One write cycle of I2C engine 184 on the transmitter's bus: {address, control register, value}.
  void Transmitter(std::uint8_t value) {
    chip.write_register(184, 0x7);
    chip.write_register(185, 0x12);
    for (std::uint32_t b : {std::uint32_t(rom::kExtTransmitterAddress), std::uint32_t(rom::kExtTransmitterControl),
                            std::uint32_t(value)})
      chip.write_register(186, b);
    chip.write_register(184, 0x04C81300 | std::uint32_t(rom::kExtTransmitterBus) << 3);
    now += 2'000'000;
    EXPECT_EQ(chip.read_register(184) & 0x1007, 0x1u) << "the cycle done, every byte acknowledged";
  }
  std::uint64_t now = 1'000'000;
};

TEST_F(ExternalPortTest, ItShowsOnlyWhatItsRegistersAndItsTransmitterRoute) {
  Plug(Output::DfpExternal, 640, 480);
  Vga();
  Clock(15, 28);
  const std::uint32_t red = 0xFF0000;
  chip.write_register(kIndex, kIndexFrameBuffer | 0);
  chip.write_register(kData, red);
  struct Case {
    const char* what;
    std::function<void()> change;
    Judgement judgement;
    const char* reason;
  } cases[] = {
      {"power-on: nothing routed to the port", [] {}, Judgement::NoSignal, "the external port is off"},
      {"on without its pad enables", [&] { Port(~0u, 0x4); }, Judgement::NoSignal, "the external port is off"},
      {"on with one pad enable", [&] { Port(~0u, 0x2000000); }, Judgement::NoSignal, "the external port is off"},
      {"on with both", [&] { Port(~0u, 0x8000000); }, Judgement::NoSignal, "the external transmitter is off"},
      {"the transmitter on", [&] { Transmitter(rom::kExtTransmitterOn); }, Judgement::Picture, ""},
      {"the second controller selected", [&] { Port(~0u, 0x400); }, Judgement::NoSignal, "the controller is off"},
      {"0x800 with it: the first again", [&] { Port(~0u, 0x800); }, Judgement::Picture, ""},
      {"0x2000: the second", [&] { Port(~0xC00u, 0x2000); }, Judgement::NoSignal, "the controller is off"},
      {"the first again", [&] { Port(~0x2000u, 0); }, Judgement::Picture, ""},
      {"189 MHz on one link", [&] { Clock(1, 14); }, Judgement::NoSignal, "one link cannot carry 189 MHz"},
      {"on both links: the monitor's own limit", [&] { Transmitter(rom::kExtTransmitterOn | rom::kExtTransmitterDualLink); },
       Judgement::OutOfRange, "line rate 236 kHz"},
      {"25.2 MHz", [&] { Clock(15, 28); }, Judgement::Picture, ""},
      {"the transmitter off", [&] { Transmitter(0); }, Judgement::NoSignal, "the external transmitter is off"},
      {"on again, the port switched off", [&] { Transmitter(rom::kExtTransmitterOn), Port(~0x4u, 0); },
       Judgement::NoSignal, "the external port is off"},
  };
  for (const Case& c : cases) {
    c.change();
    const Image img = RenderOutput(chip, Output::DfpExternal);
    EXPECT_EQ(img.judgement, c.judgement) << c.what << ": " << img.reason;
    EXPECT_EQ(img.reason, c.reason) << c.what;
    if (img.judgement == Judgement::Picture) {
      EXPECT_EQ(img.at(0, 0), red) << c.what;
    }
  }
  // Blanked, the port keeps its syncs and sends black.
  Port(~0u, 0x4);
  EXPECT_EQ(RenderOutput(chip, Output::DfpExternal).at(0, 0), red);
  Port(~0u, 0x2);
  const Image blank = RenderOutput(chip, Output::DfpExternal);
  EXPECT_EQ(blank.judgement, Judgement::Picture);
  EXPECT_EQ(blank.at(0, 0), 0u);
}

TEST_F(JudgedTest, APanelRefusesMoreThanItsNativeSize) {
  Plug(Output::Dfp, 640, 480);
  Vga();
  Clock(15, 28);
  EXPECT_EQ(RenderOutput(chip, Output::Dfp).judgement, Judgement::NoSignal);  // its transmitter still off
  chip.write_register(kHotplug1, chip.read_register(kHotplug1) | 0x4);
  EXPECT_EQ(RenderOutput(chip, Output::Dfp).judgement, Judgement::Picture);
  Plug(Output::Dfp, 320, 480);
  Image img = RenderOutput(chip, Output::Dfp);
  EXPECT_EQ(img.judgement, Judgement::OutOfRange);
  EXPECT_EQ(img.width, 320u);
}

// A panel of one TMDS link on the internal transmitter shows nothing at a clock above 165 MHz; a panel of
// two links takes it (and judges the raster by its own limits).
TEST_F(JudgedTest, AnInternalPanelOfOneLinkGetsNothingAboveWhatTheLinkCarries) {
  struct Case {
    bool dual;
    std::uint32_t refdiv, fb;
    Judgement judgement;
    const char* reason;
  } cases[] = {
      {false, 15, 28, Judgement::Picture, ""},
      {false, 1, 14, Judgement::NoSignal, "the panel's one link cannot carry 189 MHz"},
      {true, 15, 28, Judgement::Picture, ""},
      {true, 1, 14, Judgement::OutOfRange, "line rate 236 kHz"},
  };
  Vga();
  chip.write_register(kHotplug1, chip.read_register(kHotplug1) | 0x4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dual ? "two links, " : "one link, ") + std::to_string(c.fb));
    Plug(Output::Dfp, 640, 480, c.dual);
    Clock(c.refdiv, c.fb);
    const Image img = RenderOutput(chip, Output::Dfp);
    EXPECT_EQ(img.judgement, c.judgement) << img.reason;
    EXPECT_EQ(img.reason, c.reason);
  }
}

// An LCD panel lights only with its power and LVDS bits (180 bits 0x1, 0x80) and shows only a picture of
// its native size: a smaller or a larger one is out of its range.
TEST_F(JudgedTest, AnLcdPanelShowsOnlyItsNativeSize) {
  Vga();
  Clock(15, 28);
  struct Case {
    std::uint32_t w, h, lvds;
    Judgement judgement;
  } cases[] = {
      {640, 480, 0x81, Judgement::Picture},     {640, 480, 0x1, Judgement::NoSignal},
      {800, 600, 0x81, Judgement::OutOfRange},  {640, 400, 0x81, Judgement::OutOfRange},
      {320, 480, 0x81, Judgement::OutOfRange},  {640, 480, 0x80081, Judgement::Picture},
  };
  for (const Case& k : cases) {
    Plug(Output::Lcd, k.w, k.h);
    chip.write_register(kLvds, k.lvds);
    Image img = RenderOutput(chip, Output::Lcd);
    EXPECT_EQ(img.judgement, k.judgement) << k.w << "x" << k.h << " lvds " << k.lvds << ": " << img.reason;
  }
}

// 32 x 32 blocks, each its own colour, in a 640 x 480 picture of 32 bpp at the frame buffer's start.
std::uint32_t BlockColour(std::uint32_t x, std::uint32_t y) {
  return (x / 32 * 37 & 0xFF) << 16 | (y / 32 * 53 & 0xFF) << 8 | 0x40;
}
void FillBlocks(Chip& chip) {
  auto fb = chip.frame_buffer();
  for (std::uint32_t y = 0; y < 480; ++y)
    for (std::uint32_t x = 0; x < 640; ++x)
      for (unsigned b = 0; b < 4; ++b) fb[(std::size_t(y) * 640 + x) * 4 + b] = std::uint8_t(BlockColour(x, y) >> (8 * b));
}

// Controller 0's panel scaler takes a 640x480 picture to an 800x600 LCD: the controller scans the small
// raster with the panel's blanking at the panel's clock, and the panel shows it stretched when both ratios
// are set right, or centred in whole characters of border; any other programming is out of its range.
TEST_F(JudgedTest, ThePanelScalerStretchesOrCentresASmallerPictureOnTheLcd) {
  Plug(Output::Lcd, 800, 600);
  Vga();
  Clock(27, 80);  // 40 MHz, the panel's own clock
  chip.write_register(kLvds, 0x80081);
  auto source = BlockColour;
  FillBlocks(chip);
  // The raster: 640 + 256 by 480 + 28 (the panel's 1056 x 628 blanking).
  auto raster = [&](std::uint32_t border_l, std::uint32_t border_r, std::uint32_t border_v) {
    const std::uint32_t w = 640 + border_l + border_r, h = 480 + 2 * border_v;
    chip.write_register(kCrtcHTotal0, (640 / 8 - 1) << 16 | ((w + 256) / 8 - 1));
    chip.write_register(kCrtcHSync0, 16u << 16 | (640 + border_r + 40));
    chip.write_register(kCrtcVTotal0, (480 - 1) << 16 | (h + 28 - 1));
    chip.write_register(kCrtcVSync0, 4u << 16 | (480 + border_v));
    chip.write_register(kBorderH0, (border_l / 8) << 16 | (border_r / 8));
    chip.write_register(kBorderV0, border_v << 16 | border_v);
  };
  struct Case {
    const char* what;
    std::uint32_t border_l, border_r, border_v, h163, v164;
    Judgement judgement;
  } cases[] = {
      {"no scaler", 0, 0, 0, 0, 0, Judgement::OutOfRange},
      {"stretched", 0, 0, 0, 0x6000000 | 3277, 0x6000000 | 3277, Judgement::Picture},
      {"only across", 0, 0, 0, 0x6000000 | 3277, 0, Judgement::OutOfRange},
      {"a ratio too large", 0, 0, 0, 0x6000000 | 4095, 0x6000000 | 3277, Judgement::OutOfRange},
      {"ratios without the stretch on", 0, 0, 0, 3277, 3277, Judgement::OutOfRange},
      {"centred", 80, 80, 60, 0, 0, Judgement::Picture},
      {"centred, one character short", 80, 72, 60, 0, 0, Judgement::Picture},
      {"centred, two characters short", 72, 72, 60, 0, 0, Judgement::OutOfRange},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    raster(k.border_l, k.border_r, k.border_v);
    chip.write_register(kHorzStretch, k.h163);
    chip.write_register(kVertStretch, k.v164);
    const Image img = RenderOutput(chip, Output::Lcd);
    ASSERT_EQ(img.judgement, k.judgement) << img.reason;
    ASSERT_EQ(img.width, 800u);
    ASSERT_EQ(img.height, 600u);
    if (k.judgement != Judgement::Picture) continue;
    if (k.h163) {
      // Block centres land where the 5:4 stretch puts them; the corners show the source's corners.
      for (std::uint32_t sy : {16u, 240u, 464u})
        for (std::uint32_t sx : {16u, 336u, 624u})
          EXPECT_EQ(img.at(sx * 5 / 4, sy * 5 / 4), source(sx, sy)) << sx << "," << sy;
      EXPECT_EQ(img.at(0, 0), source(0, 0));
      EXPECT_EQ(img.at(799, 599), source(639, 479));
    } else {
      EXPECT_EQ(img.at(k.border_l - 1, 300), 0u) << "the left border is black";
      EXPECT_EQ(img.at(400, k.border_v - 1), 0u) << "the top border is black";
      for (std::uint32_t sy : {0u, 240u, 479u})
        for (std::uint32_t sx : {0u, 320u, 639u})
          EXPECT_EQ(img.at(k.border_l + sx, k.border_v + sy), source(sx, sy)) << sx << "," << sy;
      EXPECT_EQ(img.at(799, 300), 0u) << "the panel blanks what the raster leaves out";
    }
  }
}

// The internal flat panel takes controller 0's smaller mode through the same scaler, programmed in its
// expansion form (the panel's width and height fields, with the ratios or without them): stretched to the
// panel's size, its lines and frames at the panel's own rates. Without the scaler the panel gets the short
// raster, and a size smaller than the picture asks the scaler to shrink: both out of its range.
TEST_F(JudgedTest, AFlatPanelsSmallerModeIsExpandedByControllerZerosScaler) {
  Plug(Output::Dfp, 800, 600);
  Vga();
  Clock(27, 80);
  chip.write_register(kHotplug1, chip.read_register(kHotplug1) | 0x4);
  auto source = BlockColour;
  FillBlocks(chip);
  // 640 x 480 in the panel's 1056 x 628 blanking, less the panel's extra width and height.
  chip.write_register(kCrtcHTotal0, (640 / 8 - 1) << 16 | ((640 + 256) / 8 - 1));
  chip.write_register(kCrtcHSync0, 16u << 16 | (640 + 40));
  chip.write_register(kCrtcVTotal0, (480 - 1) << 16 | (480 + 28 - 1));
  chip.write_register(kCrtcVSync0, 4u << 16 | 481);
  const std::uint32_t h163 = (800 / 8 - 1) << 16 | 0x8E000000, v164 = (600 - 1) << 12 | 0x8E000000;
  struct Case {
    const char* what;
    std::uint32_t h163, v164;
    bool stretched;
    const char* reason;
  } cases[] = {
      {"expanded", h163 | 3277, v164 | 3277, true, ""},
      {"the sizes without ratios", h163, v164, true, ""},
      {"no scaler", 0, 0, false, "refresh 88 Hz"},
      {"a width smaller than the picture", (600 / 8 - 1) << 16 | 0x8E000000, v164, false,
       "the panel scaler cannot shrink 640x480 to 600x600"},
      {"a height smaller than the picture", h163, (400 - 1) << 12 | 0x8E000000, false,
       "the panel scaler cannot shrink 640x480 to 800x400"},
      {"expanded again", h163 | 3277, v164 | 3277, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    chip.write_register(kHorzStretch, k.h163);
    chip.write_register(kVertStretch, k.v164);
    const Image img = RenderOutput(chip, Output::Dfp);
    ASSERT_EQ(img.judgement, k.stretched ? Judgement::Picture : Judgement::OutOfRange) << img.reason;
    if (k.stretched) {
      ASSERT_EQ(img.width, 800u);
      ASSERT_EQ(img.height, 600u);
      for (std::uint32_t sy : {16u, 240u, 464u})
        for (std::uint32_t sx : {16u, 336u, 624u})
          EXPECT_EQ(img.at(sx * 5 / 4, sy * 5 / 4), source(sx, sy)) << sx << "," << sy;
      EXPECT_EQ(img.at(799, 599), source(639, 479)) << "the picture reaches the panel's far corner";
    } else {
      EXPECT_EQ(img.reason, k.reason);
    }
  }
  // Controller 1 has no scaler: the panel fed from it sees the controller's own raster.
  EXPECT_EQ(PanelScalerOf(chip, 1).stretches(), false);
}

// A notebook's panel with the power sequence of its ROM record: off for 500 ms before it may light again,
// the backlight 25 ms after the data. Lit out of that order it stays dark until switched off properly.
class PanelSequenceTest : public ::testing::Test {
 protected:
  PanelSequenceTest() : chip(*FindPreset("zel-d2"), WithPanel()) {
    chip.set_clock([this] { return now; });
    MonitorDesc d;
    d.output = Output::Lcd, d.width = 640, d.height = 480;
    chip.attach_monitor(Output::Lcd, std::make_shared<Monitor>(d, EdidForMonitor(d)));
    chip.write_register(kCrtcHTotal0, (640 / 8 - 1) << 16 | (800 / 8 - 1));
    chip.write_register(kCrtcHSync0, 12u << 16 | 656);
    chip.write_register(kCrtcVTotal0, (480 - 1) << 16 | (525 - 1));
    chip.write_register(kCrtcVSync0, 2u << 16 | 489);
    chip.write_register(kGenCntl0, kGenDisplayEnable | pixfmt::k32 << 8);
    chip.write_register(kPitch0, 640 * 4 / 8);
    chip.set_pll(7, 1u << 16 | 28);
    chip.set_pll(3, 15);
    chip.set_pll(3, 15 | 0x8000);
  }
  static ChipConfig WithPanel() {
    ChipConfig c;
    c.name = "notebook";
    RomRecipe r;
    r.panel = RomPanel{};
    r.panel->width = 640, r.panel->height = 480, r.panel->flags = 0x2, r.panel->off_delay_ms = 500;
    c.rom = BuildRom(*FindPreset("zel-d2"), r);
    return c;
  }
  std::uint64_t now = 1'000'000'000;
  Chip chip;
};

TEST_F(PanelSequenceTest, APanelLitOutOfItsSequenceStaysDarkUntilSwitchedOffProperly) {
  struct Step {
    const char* what;
    std::uint64_t after_ms;
    std::uint32_t lvds;
    Judgement judgement;
  };
  const Step steps[] = {
      {"power and data", 0, 0x81, Judgement::Picture},
      {"backlight 25 ms later", 25, 0x80081, Judgement::Picture},
      {"switched off", 10, 0, Judgement::NoSignal},
      {"powered again after 100 ms", 100, 0x81, Judgement::NoSignal},
      {"its backlight", 30, 0x80081, Judgement::NoSignal},
      {"switched off", 10, 0, Judgement::NoSignal},
      {"powered after its 500 ms", 500, 0x81, Judgement::Picture},
      {"backlight 24 ms later", 24, 0x80081, Judgement::NoSignal},
      {"switched off", 10, 0, Judgement::NoSignal},
      {"powered after 600 ms", 600, 0x81, Judgement::Picture},
      {"backlight 30 ms later", 30, 0x80081, Judgement::Picture},
      {"blanked and back", 5, 0x80083, Judgement::Picture},
  };
  for (const Step& k : steps) {
    now += k.after_ms * 1'000'000;
    chip.write_register(kLvds, k.lvds);
    Image img = RenderOutput(chip, Output::Lcd);
    EXPECT_EQ(img.judgement, k.judgement) << k.what << ": " << img.reason;
  }
}

TEST_F(JudgedTest, AFetchBeyondTheMemoryBandwidthCutsRows) {
  Plug(Output::Crt, 640, 480);
  Vga();
  Clock(15, 28);
  for (std::uint32_t x = 0; x < 640; ++x) Fb(x * 4, 0xFFFFFF);
  Image full = RenderOutput(chip, Output::Crt);
  ASSERT_EQ(full.judgement, Judgement::Picture);
  EXPECT_EQ(full.cut_rows, 0u);
  EXPECT_EQ(full.at(639, 0), 0xFFFFFFu);
  // The memory clock slowed until the fetch of 25.2 MHz x 4 bytes x 640/800 no longer fits.
  const std::uint32_t p10 = chip.pll(10);
  chip.set_pll(10, (p10 & ~0xFF00u) | 1u << 8 | 0xFF);  // 2 x 27 MHz x 1 / 255: about 0.2 MHz
  Image cut = RenderOutput(chip, Output::Crt);
  EXPECT_EQ(cut.judgement, Judgement::Picture);
  EXPECT_EQ(cut.cut_rows, 480u);
  EXPECT_EQ(cut.at(0, 0), 0xFFFFFFu) << "the start of the row is fetched";
  EXPECT_EQ(cut.at(639, 0), 0u) << "its end is missing";
  chip.set_pll(10, p10);
}

}  // namespace
}  // namespace sim::hw
