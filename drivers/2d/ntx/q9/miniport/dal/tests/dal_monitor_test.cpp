// Monitor data from EDID and INF records: the monitor description, detailed, standard and established
// timings, the preferred-mode chain, quirks, installation-file records and the horizontal-rate check,
// EDID 2.0 timing maps, and the large-panel and HDTV lists.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "dal/dal_request.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

DAL_EDID ToEdid(const std::vector<UCHAR>& bytes) {
  DAL_EDID e{};
  std::memcpy(e.aucData, bytes.data(), bytes.size() < 256 ? bytes.size() : 256);
  e.ulLength = ulDALEdidBlockLength(e.aucData);
  e.ulVersion = e.ulLength == 128 ? (e.aucData[18] << 8 | e.aucData[19]) : 0x200;
  return e;
}

void FixSum(std::vector<UCHAR>& e, std::size_t block = 0) {
  unsigned sum = 0;
  for (std::size_t i = block * 128; i < block * 128 + 127; ++i) sum += e[i];
  e[block * 128 + 127] = static_cast<UCHAR>(0x100 - (sum & 0xFF));
}

// A raw 18-byte detailed timing.
std::array<UCHAR, 18> Descriptor(ULONG clock, ULONG h, ULONG hb, ULONG v, ULONG vb, UCHAR byte17 = 0x1E) {
  return {static_cast<UCHAR>(clock),
          static_cast<UCHAR>(clock >> 8),
          static_cast<UCHAR>(h),
          static_cast<UCHAR>(hb),
          static_cast<UCHAR>((h >> 8) << 4 | (hb >> 8)),
          static_cast<UCHAR>(v),
          static_cast<UCHAR>(vb),
          static_cast<UCHAR>((v >> 8) << 4 | (vb >> 8)),
          16,
          32,
          0x13,
          0,
          0,
          0,
          0,
          16,
          2,
          byte17};
}

class DalMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  Layer layer;
};

TEST_F(DalMonitor, DetailedTimingConversion) {
  GCO_CRTC_TIMING t{};
  DAL_MODE m{};
  // 108 MHz, 1280 + 408, 1024 + 42: 60.02 Hz rounds down (the fraction is below 0.55).
  auto sxga = Descriptor(10800, 1280, 408, 1024, 42);
  ASSERT_TRUE(bDALParseDetailedTiming(&t, sxga.data(), nullptr, nullptr, &m));
  EXPECT_EQ(m.ulWidth, 1280u);
  EXPECT_EQ(m.ulHeight, 1024u);
  EXPECT_EQ(m.ulRefreshRate, 60u);
  EXPECT_EQ(t.usHTotal, 1688);
  EXPECT_EQ(t.usVTotal, 1066);
  EXPECT_EQ(t.usHSyncStart, 1280 + 16);
  EXPECT_EQ(t.usHSyncWidth, 32);
  EXPECT_EQ(t.usVSyncStart, 1024 + 1);
  EXPECT_EQ(t.usVSyncWidth, 3);
  EXPECT_EQ(t.usPixelClock, 10800);
  EXPECT_EQ(t.usLeftBorder, 2);  // 16 pixels are two characters
  EXPECT_EQ(t.usTopBorder, 2);
  EXPECT_EQ(t.usFlags, 0);  // digital separate sync, both positive (bits 1 and 2 set)
  // 60.6 Hz rounds up.
  auto up = Descriptor(10910, 1280, 408, 1024, 42);
  ASSERT_TRUE(bDALParseDetailedTiming(&t, up.data(), nullptr, nullptr, &m));
  EXPECT_EQ(m.ulRefreshRate, 61u);
  // Interlaced field timing 1920 x 540 at 74.25 MHz becomes a 1920 x 1080 frame, 2 x 562 + 1 lines, 30 Hz.
  auto field = Descriptor(7425, 1920, 280, 540, 22, 0x80);
  ASSERT_TRUE(bDALParseDetailedTiming(&t, field.data(), nullptr, nullptr, &m));
  EXPECT_EQ(m.ulHeight, 1080u);
  EXPECT_EQ(t.usVTotal, 1125);
  EXPECT_EQ(m.ulRefreshRate, 30u);
  EXPECT_EQ(t.usFlags, GCO_TIMING_INTERLACED | GCO_TIMING_POLARITY_NOT_GIVEN);
  EXPECT_EQ(t.usVSyncWidth, 6);  // doubled
  // Every interlaced descriptor is read in frame units, whatever its field rate.
  struct Interlaced {
    const char* what;
    ULONG clock, width, hblank, field, vblank;
    ULONG height, total, refresh;
  };
  const Interlaced formats[] = {
      {"1080i at 60 fields", 7425, 1920, 280, 540, 22, 1080, 1125, 30},
      {"1080i at 50 fields", 7425, 1920, 720, 540, 22, 1080, 1125, 25},
      {"480i at 60 fields", 1350, 720, 138, 240, 22, 480, 525, 30},
      {"576i at 50 fields", 1350, 720, 144, 288, 24, 576, 625, 25},
  };
  for (const Interlaced& f : formats) {
    SCOPED_TRACE(f.what);
    auto d = Descriptor(f.clock, f.width, f.hblank, f.field, f.vblank, 0x80);
    ASSERT_TRUE(bDALParseDetailedTiming(&t, d.data(), nullptr, nullptr, &m));
    EXPECT_EQ(m.ulWidth, f.width);
    EXPECT_EQ(m.ulHeight, f.height);
    EXPECT_EQ(t.usVDisplay, f.height);
    EXPECT_EQ(t.usVTotal, f.total);
    EXPECT_EQ(m.ulRefreshRate, f.refresh);
  }
  // One monitor's interlaced blanking is counted twice.
  DAL_MONITOR_INFO quirky{};
  quirky.ulManufacturerId = 0x2D4C;
  quirky.ulProductCode = 0x0089;
  ASSERT_TRUE(bDALParseDetailedTiming(&t, field.data(), nullptr, &quirky, &m));
  EXPECT_EQ(t.usVTotal, 1125 + 22);
  // Negative polarities, filters, and descriptors that are no timing.
  auto negative = Descriptor(10800, 1280, 408, 1024, 42, 0x18);
  ASSERT_TRUE(bDALParseDetailedTiming(&t, negative.data(), nullptr, nullptr, nullptr));
  EXPECT_EQ(t.usFlags, GCO_TIMING_HSYNC_NEGATIVE | GCO_TIMING_VSYNC_NEGATIVE);
  const DAL_MODE wrongWidth{0, 1024, 1024, 0, 0}, wrongRefresh{0, 1280, 1024, 0, 75}, right{0, 1280, 1024, 0, 60};
  EXPECT_FALSE(bDALParseDetailedTiming(&t, sxga.data(), &wrongWidth, nullptr, nullptr));
  EXPECT_FALSE(bDALParseDetailedTiming(&t, sxga.data(), &wrongRefresh, nullptr, nullptr));
  EXPECT_TRUE(bDALParseDetailedTiming(&t, sxga.data(), &right, nullptr, nullptr));
  std::array<UCHAR, 18> uniform;
  uniform.fill(0x41);
  EXPECT_FALSE(bDALParseDetailedTiming(&t, uniform.data(), nullptr, nullptr, nullptr));
  auto narrow = Descriptor(2500, 300, 100, 480, 45);
  EXPECT_FALSE(bDALParseDetailedTiming(&t, narrow.data(), nullptr, nullptr, nullptr));
  auto text = Descriptor(0, 0, 0, 0, 0);
  EXPECT_FALSE(bDALParseDetailedTiming(&t, text.data(), nullptr, nullptr, nullptr));
}

TEST_F(DalMonitor, StandardAndEstablishedTimings) {
  sim::hw::EdidBuilder b;
  b.standard_raw(0x81, 0xC0).standard_raw(0x81, 0x80).standard_raw(0x01, 0x01).standard_raw(0x81, 0x00);
  b.established(0x210800);  // byte 35 0x21, byte 36 0x08
  const DAL_EDID e = ToEdid(b.build());
  DAL_MODE modes[DAL_ESTABLISHED_TIMINGS] = {};
  ASSERT_EQ(ulDALEdidStandardTimings(&e, modes), 3u);
  EXPECT_EQ(modes[0].ulWidth, 1280u);
  EXPECT_EQ(modes[0].ulHeight, 720u);
  EXPECT_EQ(modes[0].ulRefreshRate, 60u);
  EXPECT_EQ(modes[1].ulHeight, 1024u);
  EXPECT_EQ(modes[2].ulHeight, 1280u);  // aspect 0 is 1:1 in this list
  DAL_MODE est[DAL_ESTABLISHED_TIMINGS] = {};
  ASSERT_EQ(ulDALEdidEstablishedTimings(&e, est), 3u);
  EXPECT_EQ(est[0].ulWidth, 800u);   // bit 0: 800 x 600 at 60
  EXPECT_EQ(est[1].ulWidth, 640u);   // bit 5: 640 x 480 at 60
  EXPECT_EQ(est[2].ulWidth, 1024u);  // bit 11: 1024 x 768 at 60
  EXPECT_EQ(est[2].ulRefreshRate, 60u);
}

TEST_F(DalMonitor, ThePreferredModeChain) {
  DAL_INSTANCE* inst = Init();
  auto first = Descriptor(10800, 1280, 408, 1024, 42);
  auto second = Descriptor(6500, 1024, 320, 768, 38);
  sim::hw::EdidBuilder b;
  b.preferred_timing(true);
  auto bytes = b.build();
  std::memcpy(&bytes[54], first.data(), 18);
  std::memcpy(&bytes[72], second.data(), 18);
  FixSum(bytes);
  DAL_MONITOR_INFO info{};
  DAL_EDID e = ToEdid(bytes);
  ASSERT_TRUE(bDALGetPreferredMode(inst, &e, &info));
  EXPECT_EQ(info.PreferredMode.ulWidth, 1280u);
  e.aucData[24] &= ~0x2;  // the first detailed timing is not preferred: the second is taken
  ASSERT_TRUE(bDALGetPreferredMode(inst, &e, &info));
  EXPECT_EQ(info.PreferredMode.ulWidth, 1024u);
  // No second timing: a standard timing that a detailed one matches, else the first standard timing.
  std::memset(&e.aucData[72], 0, 18);
  e.aucData[75] = 0x10;
  e.aucData[38] = 0x61;  // 1024 x 768 at 60
  e.aucData[39] = 0x40;
  e.aucData[40] = 0x81;  // 1280 x 1024 at 60
  e.aucData[41] = 0x80;
  ASSERT_TRUE(bDALGetPreferredMode(inst, &e, &info));
  EXPECT_EQ(info.PreferredMode.ulWidth, 1280u);  // matched the second standard timing
  std::memset(&e.aucData[54], 0, 18);
  e.aucData[57] = 0x10;
  ASSERT_TRUE(bDALGetPreferredMode(inst, &e, &info));
  EXPECT_EQ(info.PreferredMode.ulWidth, 1024u);  // the first standard timing
  // Nothing: 800 x 600 at 60 and FALSE.
  for (int i = 38; i < 54; ++i) e.aucData[i] = 1;
  e.aucData[35] = e.aucData[36] = 0;
  EXPECT_FALSE(bDALGetPreferredMode(inst, &e, &info));
  EXPECT_EQ(info.PreferredMode.ulWidth, 800u);
  EXPECT_EQ(info.PreferredMode.ulHeight, 600u);
  EXPECT_EQ(info.PreferredMode.ulRefreshRate, 60u);
}

TEST_F(DalMonitor, TheMonitorDescription) {
  DAL_INSTANCE* inst = Init();
  sim::hw::EdidBuilder b;
  b.product(0x5678).digital(true).size_cm(0, 0).name("ABC").detailed(sim::hw::TimingFor(1024, 768, 60));
  b.range_limits(50, 75, 30, 60, 0);
  auto bytes = WithIds(b.build(), 0x1234, 0x5678);
  DAL_MONITOR_INFO info{};
  DAL_EDID e = ToEdid(bytes);
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_STREQ(info.szName, "ABC");
  EXPECT_EQ(info.ulManufacturerId, 0x1234u);
  EXPECT_EQ(info.ulProductCode, 0x5678u);
  EXPECT_EQ(info.ulEdidVersion, 0x103u);
  EXPECT_EQ(info.ulFlags, DAL_MONITOR_RANGE_LIMITS | DAL_MONITOR_NO_IMAGE_SIZE | DAL_MONITOR_DIGITAL);
  EXPECT_EQ(info.ulMaxHRate, 60u);
  EXPECT_EQ(info.ulMaxPixelClock, 0u);  // the builder's clock byte 0 gives 0 too
  // A 13-character name without 0x0A is cut at 13; no name descriptor gives "DDC Display".
  std::array<UCHAR, 18> name{0, 0, 0, 0xFC, 0};
  std::memcpy(&name[5], "THIRTEENCHARS", 13);
  std::memcpy(&e.aucData[90], name.data(), 18);
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_STREQ(info.szName, "THIRTEENCHARS");
  std::memset(&e.aucData[90], 0, 18);
  e.aucData[93] = 0x10;
  for (ULONG at : {54u, 72u, 90u, 108u})
    if (e.aucData[at + 3] == 0xFC) e.aucData[at + 3] = 0x10;
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_STREQ(info.szName, "DDC Display");
  // Inconsistent range limits are skipped, not clamped.
  for (ULONG at : {54u, 72u, 90u, 108u})
    if (e.aucData[at + 3] == 0xFD) e.aucData[at + 5] = 90;  // minimum above maximum
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_FALSE(info.ulFlags & DAL_MONITOR_RANGE_LIMITS);
  // Other versions: FALSE with the record zeroed.
  e.ulVersion = 0x104;
  info.ulFlags = 0xFF;
  EXPECT_FALSE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_EQ(info.ulFlags, 0u);
  EXPECT_EQ(info.szName[0], 0);
}

TEST_F(DalMonitor, QuirkTables) {
  DAL_INSTANCE* inst = Init();
  // The instance's fix table: its flags less bit 0x1, after the built-in table.
  const ULONG fixes[3] = {0x3834, 0x0BCC, DAL_MONITOR_RANGE_LIMITS | DAL_MONITOR_SPECIFIC};
  std::memcpy(inst->aucManufacturerFixes, fixes, sizeof fixes);
  DAL_EDID e = ToEdid(WithIds(StandardEdid(1280, 1024, 60), 0x3834, 0x0BCC));
  DAL_MONITOR_INFO info{};
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_TRUE(info.ulFlags & DAL_MONITOR_NO_DETAILED);
  EXPECT_TRUE(info.ulFlags & DAL_MONITOR_SPECIFIC);
  // The monitor contributes no detailed timings at all.
  GCO_CRTC_TIMING t[4];
  EXPECT_FALSE(bDALEdidDetailedTimings(&e, &info, nullptr, t, nullptr, 4));
  struct Case {
    USHORT m, p;
    ULONG flag;
  };
  for (const Case& c :
       {Case{0x4D24, 0x251F, DAL_MONITOR_LARGE_PANEL}, Case{0x293E, 0x5241, DAL_MONITOR_PIXEL_CLOCK_FREE},
        Case{0xC32A, 0x0220, DAL_MONITOR_PIXEL_CLOCK_FREE}, Case{0xA338, 0x6622, DAL_MONITOR_SPECIFIC},
        Case{0xC315, 0x20C1, DAL_MONITOR_SPECIFIC}}) {
    DAL_EDID q = ToEdid(WithIds(StandardEdid(1280, 1024, 60), c.m, c.p));
    ASSERT_TRUE(bDALParseMonitorInfo(inst, &q, &info));
    EXPECT_EQ(info.ulFlags & (DAL_MONITOR_LARGE_PANEL | DAL_MONITOR_PIXEL_CLOCK_FREE | DAL_MONITOR_SPECIFIC), c.flag)
        << std::hex << c.m;
  }
}

// A monitor whose detailed timings are not to be used does not take its preferred mode from them either:
// read over DDC at start-up and reported by the monitor-information request, its preferred mode is the
// standard timing, while the same block under other ids prefers its first detailed timing.
TEST_F(DalMonitor, AMonitorWithoutUsableDetailedTimingsPrefersItsStandardTiming) {
  struct Case {
    USHORT manufacturer, product;
    ULONG width, height;
  } cases[] = {{0x3834, 0x0BCC, 1024, 768}, {0x1234, 0x0BCC, 1280, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manufacturer);
    Reset();
    UseCrtLcdTv();
    sim::hw::EdidBuilder b;
    b.preferred_timing(true).detailed(sim::hw::TimingFor(1280, 1024, 60)).standard(1024, 768, 60);
    AttachDdc(K().displays[0], MakeDdcLine(WithIds(b.build(), c.manufacturer, c.product)));
    K().connected = 0x1;
    Layer rig;
    ASSERT_TRUE(rig.Initialize());
    RequestExchange x;
    ASSERT_EQ(x.SendRequest(rig.raw(), DAL_REQUEST{16, 0x130004, 0, 0}, 296, {}, 0), 0u);
    ASSERT_EQ(x.ReplyWord(4), 1u) << "the EDID was read and parsed";
    EXPECT_EQ(x.ReplyWord(8), ULONG{c.manufacturer});
    EXPECT_EQ(x.ReplyWord(284), c.width);
    EXPECT_EQ(x.ReplyWord(288), c.height);
    EXPECT_EQ(x.ReplyWord(292), 60u);
  }
}

TEST_F(DalMonitor, TheExtensionBlockAndItsBounds) {
  DAL_INSTANCE* inst = Init();
  sim::hw::EdidBuilder b;
  b.detailed(sim::hw::TimingFor(1920, 1080, 60));
  b.cea_extension({sim::hw::TimingFor(1280, 720, 60), sim::hw::TimingFor(720, 480, 60)});
  auto bytes = b.build();
  DAL_EDID e = ToEdid(bytes);
  ULONG count = 0;
  ASSERT_NE(pDALGetCeaDetailedTiming(&e, &count), nullptr);
  GCO_CRTC_TIMING t[8] = {};
  DAL_MODE m[8] = {};
  ASSERT_TRUE(bDALEdidDetailedTimings(&e, nullptr, nullptr, t, m, 8));
  EXPECT_EQ(m[0].ulWidth, 1920u);
  EXPECT_EQ(m[1].ulWidth, 1280u);
  EXPECT_EQ(m[2].ulWidth, 720u);
  // The capacity bounds the conversion.
  DAL_MODE one[1] = {};
  ASSERT_TRUE(bDALEdidDetailedTimings(&e, nullptr, nullptr, t, one, 1));
  EXPECT_EQ(one[0].ulWidth, 1920u);
  // An offset whose descriptors would run past the block: only whole ones inside it are read.
  const struct {
    UCHAR offset;
    ULONG count;
  } offsets[] = {{4, 6}, {100, 1}, {110, 0}, {127, 0}, {255, 0}, {3, 0}};
  for (const auto& o : offsets) {
    e.aucData[130] = o.offset;
    const UCHAR* at = pDALGetCeaDetailedTiming(&e, &count);
    EXPECT_EQ(count, o.count) << int(o.offset);
    if (at) {
      EXPECT_LE(static_cast<ULONG>(at - e.aucData) + 18 * count, 255u);
    }
  }
  // Range limits and the name from the extension when the base block has none.
  e.aucData[130] = 4;
  std::array<UCHAR, 18> range{0, 0, 0, 0xFD, 0, 40, 80, 20, 90, 16};
  std::memcpy(&e.aucData[132], range.data(), 18);
  std::array<UCHAR, 18> name{0, 0, 0, 0xFC, 0, 'E', 'X', 'T', 0x0A};
  std::memcpy(&e.aucData[150], name.data(), 18);
  DAL_MONITOR_INFO info{};
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_STREQ(info.szName, "EXT");
  EXPECT_TRUE(info.ulFlags & DAL_MONITOR_RANGE_LIMITS);
  EXPECT_EQ(info.ulMaxPixelClock, 16000u);
}

TEST_F(DalMonitor, InfRecordsAndTheHorizontalRate) {
  // The CRT gives every mode a timing of height + 25 total lines.
  FakeDisplay& crt = K().displays[0];
  crt.caps_b |= GDO_B_MODE_TIMING;
  crt.mode_timing = [](const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    *t = GCO_CRTC_TIMING{};
    t->usVTotal = static_cast<USHORT>(m.ulHeight + 24);
    return TRUE;
  };
  DAL_INSTANCE* inst = Init();
  DAL_INF_MONITOR r{};
  r.ulMaxWidth = 1600;
  r.ulMaxHeight = 1200;
  r.ulMaxRefresh = 85;
  r.ulMinHRate = 30;
  r.ulMaxHRate = 50;
  r.ulRequired = 1;
  r.ulFlags = DAL_INF_LISTED_ONLY;
  r.aModes[0] = DAL_INF_MODE{0, 800, 600, 75};
  r.aModes[1] = DAL_INF_MODE{1, 1024, 768, 60};
  struct Case {
    DAL_MODE mode;
    bool listedOnly;
    ULONG maxH;
    BOOL answer;
  };
  const Case cases[] = {
      {Mode(800, 600, 0, 75), true, 50, TRUE},      // 625 x 75 = 46,875 Hz
      {Mode(800, 600, 0, 72), true, 50, TRUE},      // at most the entry's refresh
      {Mode(800, 600, 0, 85), true, 50, FALSE},     // above it
      {Mode(1024, 768, 0, 60), true, 50, TRUE},     // exactly the entry's: 793 x 60
      {Mode(1024, 768, 0, 70), true, 50, FALSE},    // not exactly
      {Mode(1280, 1024, 0, 60), true, 80, FALSE},   // not listed, listed modes only
      {Mode(1280, 1024, 0, 60), false, 80, TRUE},   // within the maxima
      {Mode(1280, 1024, 0, 60), false, 50, FALSE},  // 1049 x 60 = 62,940 Hz: above the line rate
      {Mode(1920, 1440, 0, 60), false, 100, FALSE},
  };
  for (const Case& c : cases) {
    r.ulFlags = c.listedOnly ? DAL_INF_LISTED_ONLY : 0;
    r.ulMaxHRate = c.maxH;
    EXPECT_EQ(bDALInfSupportsMode(inst, DAL_DISPLAY_CRT, &r, &c.mode), c.answer)
        << c.mode.ulWidth << "@" << c.mode.ulRefreshRate << " " << c.listedOnly;
  }
  // The tolerance is a 400th of the line rate (here 117 Hz), at most 500 Hz; equal limits accept all.
  const DAL_MODE m = Mode(800, 600, 0, 75);
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 0, 46875 - 117, &m));
  EXPECT_FALSE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 0, 46875 - 118, &m));
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 46875 + 117, 0, &m));
  EXPECT_FALSE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 46875 + 118, 0, &m));
  const DAL_MODE fast = Mode(1600, 1200, 0, 200);  // 245,000 Hz: the tolerance stops at 500
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 0, 245000 - 500, &fast));
  EXPECT_FALSE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 0, 245000 - 501, &fast));
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 0, 0, &m));
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_CRT, 9999, 9999, &m));
  EXPECT_TRUE(bDALHorizontalRateInLimits(inst, DAL_DISPLAY_TV, 1, 2, &m));  // no timing: accepted
}

TEST_F(DalMonitor, InfRecordCheck) {
  DAL_INF_MONITOR good{};
  good.ulMaxWidth = 1600;
  good.ulMaxHeight = 1200;
  good.ulMaxRefresh = 85;
  good.ulRequired = 1;
  good.ulFlags = 1;
  good.aModes[0] = DAL_INF_MODE{0, 800, 600, 75};
  good.aModes[1] = DAL_INF_MODE{0, 1024, 768, 85};
  EXPECT_TRUE(bDALValidateInfRecord(good));
  auto with = [&](auto change) {
    DAL_INF_MONITOR r = good;
    change(r);
    return bDALValidateInfRecord(r);
  };
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.ulMaxRefresh = 0; }));
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.ulRequired = 0; }));
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.ulFlags = 0; }));
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.aModes[0].ulWidth = 0; }));
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.aModes[0].ulRefresh = 0; }));  // ends before the first entry
  EXPECT_TRUE(with([](DAL_INF_MONITOR& r) { r.aModes[1].ulRefresh = 0; }));   // ends after it
  EXPECT_FALSE(with([](DAL_INF_MONITOR& r) { r.aModes[1] = DAL_INF_MODE{0, 2048, 1536, 60}; }));
  EXPECT_TRUE(with([](DAL_INF_MONITOR& r) { r.aModes[1] = DAL_INF_MODE{0, 2048, 1000, 60}; }));
  // Thirty entries, all within: accepted without reading past the list.
  EXPECT_TRUE(with([](DAL_INF_MONITOR& r) {
    for (auto& e : r.aModes) e = DAL_INF_MODE{0, 640, 480, 60};
  }));
}

TEST_F(DalMonitor, Edid20TimingMaps) {
  DAL_INSTANCE* inst = Init();
  std::vector<UCHAR> bytes(256, 0);
  bytes[0] = 0x20;
  bytes[118] = 0x00;  // 1280 x 1024
  bytes[119] = 0x05;
  bytes[120] = 0x00;
  bytes[121] = 0x04;
  // One frequency range 56-75 Hz, no luminance table.
  bytes[126] = 1 << 2;
  bytes[127] = 0;
  bytes[128] = 56 >> 2;
  bytes[129] = 75 >> 2;
  bytes[132] = (56 & 3) | (75 & 3) << 2;
  DAL_EDID e = ToEdid(bytes);
  const DAL_MODE at60 = Mode(1280, 1024, 0, 60), at80 = Mode(1280, 1024, 0, 80), other = Mode(1024, 768, 0, 60);
  const DAL_MODE at45 = Mode(1280, 1024, 0, 45);
  EXPECT_TRUE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at60));
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at80));
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &other));
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at45));
  // No ranges: one detailed timing decides by its refresh (108 MHz, 408 + 42 blank: 60 Hz).
  std::vector<UCHAR> detailed(256, 0);
  std::memcpy(detailed.data(), bytes.data(), 128);
  detailed[126] = 0;
  detailed[127] = 1;  // one detailed timing
  auto d = Descriptor(10800, 1280, 408, 1024, 42);
  std::memcpy(&detailed[128], d.data(), 18);
  e = ToEdid(detailed);
  EXPECT_TRUE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at60));
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at80));
  // A map whose sections run past byte 255 is refused, not read outside the block.
  detailed[127] = 0xF8 | 7;  // 31 timing codes and 7 detailed timings: far beyond
  e = ToEdid(detailed);
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at60));
  detailed[127] = 0;
  detailed[126] = 0x20;  // a luminance table of 31 x 3 + 1 bytes, then nothing
  detailed[128] = 0x9F;
  e = ToEdid(detailed);
  EXPECT_FALSE(bDALEdid20SupportsMode(inst, &e, nullptr, 0, &at60));
  // The 2.0 description: ids from bytes 1-4, image size from 114-117, analog by byte 65.
  std::vector<UCHAR> v2 = bytes;
  v2[1] = 0x34;
  v2[2] = 0x12;
  v2[114] = 0x90;
  v2[115] = 0x01;
  v2[116] = 0x2C;
  v2[117] = 0x01;
  v2[65] = 0x10;
  e = ToEdid(v2);
  DAL_MONITOR_INFO info{};
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_EQ(info.ulManufacturerId, 0x1234u);
  EXPECT_EQ(info.ulMaxImageWidth, 400u);
  EXPECT_EQ(info.ulMaxImageHeight, 300u);
  EXPECT_FALSE(info.ulFlags & DAL_MONITOR_DIGITAL);
  EXPECT_STREQ(info.szName, "DDC Display");
  v2[65] = 0x4F;
  e = ToEdid(v2);
  ASSERT_TRUE(bDALParseMonitorInfo(inst, &e, &info));
  EXPECT_TRUE(info.ulFlags & DAL_MONITOR_DIGITAL);
}

TEST_F(DalMonitor, LargePanelAndHdtvLists) {
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  DAL_INSTANCE* inst = Init();
  GiveEdid(inst, 4, WithIds(StandardEdid(1920, 1200, 60, true), 0x635A, 0x2F0C));
  const DAL_MODE large = Mode(1920, 2400, 0, 25), notListed = Mode(1920, 2400, 0, 60);
  EXPECT_FALSE(bDALIsLargePanelMode(inst, 4, &large));  // rule clear
  vDALSetRule(inst, DALRULE_LARGEPANELSUPPORT, true);
  EXPECT_FALSE(bDALIsLargePanelMode(inst, 4, &large));  // below 256 MB
  inst->AdapterInfo.ulFlags |= MP_ADAPTER_INFO_MEMORY_256MB;
  EXPECT_TRUE(bDALIsLargePanelMode(inst, 4, &large));
  EXPECT_FALSE(bDALIsLargePanelMode(inst, 4, &notListed));
  EXPECT_FALSE(bDALIsLargePanelMode(inst, 0, &large));  // not a flat panel
  for (const DAL_MODE& m :
       {Mode(1920, 1080, 0, 30), Mode(1920, 1080, 0, 29), Mode(1280, 464, 0, 59), Mode(1280, 464, 0, 60)})
    EXPECT_TRUE(bDALIsHdtvMode(&m)) << m.ulHeight << "@" << m.ulRefreshRate;
  const DAL_MODE hd720 = Mode(1280, 720, 0, 60);
  EXPECT_FALSE(bDALIsHdtvMode(&hd720));  // the list says 464 lines
}

}  // namespace
