// EDID images: checksums, fields at their bytes, extension blocks, files.
#include "hw/edid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <unistd.h>

namespace sim::hw {
namespace {

TEST(Edid, MonitorEdidHasHeaderChecksumPreferredTimingAndName) {
  MonitorDesc m;
  m.model = "Varnholt V19";
  m.width = 1280, m.height = 1024, m.refresh = 60;
  // With no file named, this takes the path that builds the image from the description.
  auto e = EdidForMonitor(m);
  ASSERT_EQ(e.size(), 128u);
  EXPECT_TRUE(EdidChecksumsOk(e));
  const std::uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(std::memcmp(e.data(), header, 8), 0);
  EXPECT_EQ(e[18], 1);
  EXPECT_EQ(e[19], 3);
  EXPECT_EQ(e[24] & 0x2, 0x2);
  // The first descriptor starts at byte 54, so its width is in bytes 56 and 58 and its height in
  // 59 and 61, with the high four bits in the upper half of the second byte: 5 << 8 is 1280.
  int w = e[56] | (e[58] >> 4) << 8, h = e[59] | (e[61] >> 4) << 8;
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 1024);
  bool named = false;
  // The name may sit in any of the four slots, so all are searched. Its 12 characters leave room
  // for the line feed, which the comparison includes as the thirteenth byte.
  for (int d = 54; d < 126; d += 18)
    if (e[d] == 0 && e[d + 3] == 0xFC) named = std::memcmp(&e[d + 5], "Varnholt V19\n", 13) == 0;
  EXPECT_TRUE(named);
  // A digital output says so in byte 20.
  m.output = Output::Dfp;
  EXPECT_EQ(EdidForMonitor(m)[20] & 0x80, 0x80);
}

TEST(Edid, TimingThatDoesNotFitItsFieldsIsRefused) {
  // Widths and blanking have 12 bits, sync offsets and widths 10 (horizontal) and 6 (vertical), the clock 16.
  auto big = [](void (*f)(DetailedTiming&)) {
    DetailedTiming t = TimingFor(1024, 768, 60);
    f(t);
    return t;
  };
  DetailedTiming bad[] = {
      big([](DetailedTiming& t) { t.hactive = 4096; }),      big([](DetailedTiming& t) { t.vblank = 4096; }),
      big([](DetailedTiming& t) { t.hsync_offset = 1024; }), big([](DetailedTiming& t) { t.vsync_width = 64; }),
      big([](DetailedTiming& t) { t.pixel_clock_10khz = 65536; }), big([](DetailedTiming& t) { t.width_mm = 4096; }),
  };
  for (const auto& t : bad) {
    // One builder serves both calls, since a refused timing is thrown out before anything is
    // stored.
    EdidBuilder b;
    EXPECT_THROW(b.detailed(t), std::out_of_range);
    EXPECT_THROW(b.cea_extension({t}), std::out_of_range);
  }
  EdidBuilder ok;
  // Close to two limits at once: the width is the largest 12 bits hold, and the clock comes to
  // 65513 of at most 65535.
  EXPECT_NO_THROW(ok.detailed(TimingFor(4095, 2048, 60)));
  MonitorDesc m;
  m.width = 4096, m.height = 2048;
  // One pixel wider than the case above is too much, and the exception passes through
  // EdidForMonitor.
  EXPECT_THROW(EdidForMonitor(m), std::out_of_range);
}

TEST(Edid, TimingsKeepTheirRefresh) {
  struct {
    std::uint32_t w, h, r;
  } cases[] = {{640, 480, 60}, {1024, 768, 75}, {1280, 1024, 60}, {1600, 1200, 85}};
  // The round trip has to survive rounding of the clock to 10 kHz: 1280x1024 gets 102.34 MHz,
  // about 60.002 Hz.
  for (const auto& c : cases) EXPECT_EQ(TimingFor(c.w, c.h, c.r).refresh_hz(), c.r) << c.w << "x" << c.h;
  DetailedTiming spec_example{.pixel_clock_10khz = 10800, .hactive = 1280, .hblank = 408, .hsync_offset = 48,
                              .hsync_width = 112, .vactive = 1024, .vblank = 42, .vsync_offset = 1, .vsync_width = 3,
                              .width_mm = 0, .height_mm = 0, .interlaced = false, .hsync_positive = true,
                              .vsync_positive = true};
  EXPECT_EQ(spec_example.refresh_hz(), 60u);
}

TEST(Edid, StandardTimingCodes) {
  // The three cases cover a 16:9 code, a refresh above 60 stored as the difference 25, and a 10:7
  // mode that has no code.
  EXPECT_EQ(StandardTimingCode(1280, 720, 60), (std::pair<std::uint8_t, std::uint8_t>{0x81, 0xC0}));
  EXPECT_EQ(StandardTimingCode(1024, 768, 85), (std::pair<std::uint8_t, std::uint8_t>{0x61, 0x40 | 25}));
  EXPECT_EQ(StandardTimingCode(1000, 700, 60), (std::pair<std::uint8_t, std::uint8_t>{1, 1}));
}

TEST(Edid, ExtensionsCountAndCarryTheirOwnChecksum) {
  auto e = EdidBuilder().detailed(TimingFor(1920, 1080, 60)).cea_extension({TimingFor(1280, 720, 60)}).build();
  // One base block and one extension, 128 bytes each.
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[126], 1);
  EXPECT_EQ(e[128], 2);
  EXPECT_GE(e[130], 4);
  EXPECT_TRUE(EdidChecksumsOk(e));
  auto bad = EdidBuilder().corrupt_checksum().build();
  EXPECT_FALSE(EdidChecksumsOk(bad));
  // The sum of this block is 0, so only the all-zero rule can refuse it.
  EXPECT_FALSE(EdidChecksumsOk(std::vector<std::uint8_t>(128, 0)));
  EdidBuilder full;
  // Names share the four slots with the other descriptors, so a fifth one throws.
  full.name("a").name("b").name("c").name("d");
  EXPECT_THROW(full.name("e"), std::length_error);
}

TEST(Edid, FilesLoadOrSayWhatIsWrong) {
  auto dir = std::filesystem::temp_directory_path();
  // Names of this run only, so runs of both builds at once do not share files.
  std::string run = std::to_string(::getpid());
  auto good = dir / ("tessivo_edid_good_" + run + ".bin"), bad = dir / ("tessivo_edid_bad_" + run + ".bin");
  auto e = EdidBuilder().build();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before it is loaded.
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(e.data()), std::streamsize(e.size()));
  std::ofstream(bad, std::ios::binary).write("short", 5);
  EXPECT_EQ(LoadEdidFile(good), e);
  MonitorDesc m;
  m.edid_file = good.string();
  // A named file replaces the built image entirely, so the bytes must match exactly.
  EXPECT_EQ(EdidForMonitor(m), e);
  EXPECT_THROW(LoadEdidFile(bad), std::runtime_error);
  EXPECT_THROW(LoadEdidFile(dir / "tessivo_no_such_edid.bin"), std::runtime_error);
  // A rig may name anything: an endless device is refused after the largest EDID, not read forever.
  if (std::filesystem::exists("/dev/zero")) {
    EXPECT_THROW(LoadEdidFile("/dev/zero"), std::runtime_error);
  }
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

}  // namespace
}  // namespace sim::hw
