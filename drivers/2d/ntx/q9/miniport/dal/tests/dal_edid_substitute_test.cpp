// Substitute EDIDs (TV, LCD, component video), a controller timing as an EDID detailed timing, the DDC
// transaction request on bit-banged wires and on the engine, and an adapter box's pending command.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kEdidSubstituteCrt = 0, kEdidSubstituteLcd = 2, kEdidSubstituteTv = 3;

bool SumsToZero(const DAL_EDID& e) {
  unsigned sum = 0;
  for (int i = 0; i < 128; ++i) sum += e.aucData[i];
  return (sum & 0xFF) == 0;
}

class DalSubstitute : public ::testing::Test {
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

TEST_F(DalSubstitute, AnLcdPanelAtSixtyHertz) {
  K().displays[1].caps_b |= GDO_B_MODE_TIMING;
  K().displays[1].mode_timing = [](const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    *t = GCO_CRTC_TIMING{};
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    t->usHTotal = static_cast<USHORT>(m.ulWidth + 300);
    t->usVDisplay = static_cast<USHORT>(m.ulHeight);
    t->usVTotal = static_cast<USHORT>(m.ulHeight + 40);
    t->usPixelClock = 10800;
    t->usFlags = GCO_TIMING_HSYNC_NEGATIVE;
    return TRUE;
  };
  SetDword("DALRULE_ALLOWINFPANELVENDORID", 1);
  const std::vector<UCHAR> vendor = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  SetBytes("DALPanelVendorID", vendor);
  DAL_INSTANCE* inst = Init();
  DAL_EDID e{};
  const DAL_MODE panel = Mode(1400, 1050, 32, 60);
  ASSERT_TRUE(bDALBuildLcdFakeEdid(inst, &inst->aDisplays[kEdidSubstituteLcd], &panel, &e));
  EXPECT_EQ(e.ulLength, 256u);
  EXPECT_EQ(e.ulVersion, 0x103u);
  EXPECT_EQ(ulDALEdidBlockLength(e.aucData), 128u);
  EXPECT_EQ(std::vector<UCHAR>(e.aucData + 8, e.aucData + 18), vendor);
  EXPECT_TRUE(SumsToZero(e));
  // 640 x 480 up to 1280 x 1024; 1600 x 1200 does not fit.
  const std::vector<UCHAR> standard = {49, 0x40, 69, 0x40, 97, 0x40, 113, 0x40, 129, 0x40, 0, 0};
  EXPECT_EQ(std::vector<UCHAR>(e.aucData + 38, e.aucData + 50), standard);
  EXPECT_EQ(e.aucData[35], 0x21);
  EXPECT_EQ(e.aucData[36], 0x08);
  EXPECT_EQ(e.aucData[20], 1);
  EXPECT_EQ(e.aucData[21], 40);
  EXPECT_EQ(e.aucData[24], 0xF2);  // the detailed timing is preferred
  // The panel's timing as the first detailed timing, read back the same.
  GCO_CRTC_TIMING back{};
  DAL_MODE mode{};
  ASSERT_TRUE(bDALParseDetailedTiming(&back, e.aucData + 54, nullptr, nullptr, &mode));
  EXPECT_EQ(mode.ulWidth, 1400u);
  EXPECT_EQ(back.usHTotal, 1700);
  EXPECT_EQ(back.usFlags, GCO_TIMING_HSYNC_NEGATIVE);
  // The whole block parses as a monitor description.
  DAL_MONITOR_INFO info{};
  EXPECT_TRUE(bDALParseMonitorInfo(inst, &e, &info));

  // At 75 Hz: no standard timings, no established timings, no size number and no vendor id.
  const DAL_MODE fast = Mode(1024, 768, 32, 75);
  ASSERT_TRUE(bDALBuildLcdFakeEdid(inst, &inst->aDisplays[kEdidSubstituteLcd], &fast, &e));
  EXPECT_EQ(e.aucData[8], 0x36);
  EXPECT_EQ(e.aucData[9], 0x7F);
  for (int i = 10; i < 18; ++i) EXPECT_EQ(e.aucData[i], 0) << i;
  for (int i = 35; i < 54; ++i) EXPECT_EQ(e.aucData[i], 0) << i;
  EXPECT_TRUE(SumsToZero(e));
  // A known size at 60 Hz numbers it in byte 10; the overwrite rule then puts the vendor id over it.
  const DAL_MODE xga = Mode(1024, 768, 32, 60);
  ASSERT_TRUE(bDALBuildLcdFakeEdid(inst, &inst->aDisplays[kEdidSubstituteLcd], &xga, &e));
  EXPECT_EQ(e.aucData[10], 3);
  EXPECT_EQ(e.aucData[8], 0x36);
  vDALSetRule(inst, DALRULE_OVERWRITEPANELVENDORID, true);
  ASSERT_TRUE(bDALBuildLcdFakeEdid(inst, &inst->aDisplays[kEdidSubstituteLcd], &xga, &e));
  EXPECT_EQ(e.aucData[10], 0x33);
  // The object's own panel id wins over the registry's.
  inst->aDisplays[kEdidSubstituteLcd].pInterface->ulCapsB |= GDO_B_PANEL_ID;
  for (auto& d : K().live_displays)
    if (d.name == "KITLCD") d.panel_id = [](PUCHAR bytes) { bytes[8] = 0xEE; };
  ASSERT_TRUE(bDALBuildLcdFakeEdid(inst, &inst->aDisplays[kEdidSubstituteLcd], &xga, &e));
  EXPECT_EQ(e.aucData[8], 0xEE);
  EXPECT_EQ(e.aucData[10], 3);
}

TEST_F(DalSubstitute, TvAndComponentVideo) {
  DAL_INSTANCE* inst = Init();
  DAL_EDID e{};
  const DAL_MODE svga = Mode(800, 600, 32, 60), xga = Mode(1024, 768, 32, 60);
  ASSERT_TRUE(bDALBuildTvFakeEdid(&inst->aDisplays[kEdidSubstituteTv], &svga, &e));
  EXPECT_EQ(e.ulLength, 128u);
  EXPECT_EQ(std::vector<UCHAR>(e.aucData + 8, e.aucData + 12), (std::vector<UCHAR>{0x41, 0xD0, 0xFE, 0x09}));
  EXPECT_EQ(e.aucData[35], 0x21);
  EXPECT_EQ(e.aucData[36], 0);
  EXPECT_TRUE(SumsToZero(e));
  EXPECT_TRUE(bDALEdidChecksumOk(&e));
  const UCHAR before = e.aucData[127];
  ASSERT_TRUE(bDALBuildTvFakeEdid(&inst->aDisplays[kEdidSubstituteTv], &xga, &e));
  EXPECT_EQ(e.aucData[36], 0x08);
  EXPECT_EQ(e.aucData[127], static_cast<UCHAR>(before - 8));

  // Component video: refused sizes leave their pair 0; accepted candidates give detailed timings.
  K().displays.push_back(MakeDisplay("KITCV", DAL_DISPLAY_CV));
  K().displays.back().caps_b = GDO_B_MODE_TIMING;
  K().displays.back().supports = [](const DAL_MODE& m) { return m.ulWidth != 800 && m.ulWidth != 865 ? TRUE : FALSE; };
  Layer l;
  ASSERT_TRUE(l.Initialize());
  ASSERT_TRUE(bDALBuildCvFakeEdid(&l.inst()->aDisplays[4], &xga, &e));
  EXPECT_EQ(std::vector<UCHAR>(e.aucData + 38, e.aucData + 44), (std::vector<UCHAR>{49, 0x40, 0, 0, 97, 0x40}));
  EXPECT_EQ(e.aucData[35], 0);
  EXPECT_EQ(e.aucData[10], 0);
  // 1920 x 1080 at 30, 1280 x 720, 640 x 480 at 60 and at 30: four, 865 x 480 refused.
  std::vector<ULONG> widths;
  for (int k = 0; k < 4; ++k) widths.push_back(e.aucData[54 + 18 * k + 2] | (e.aucData[54 + 18 * k + 4] & 0xF0) << 4);
  EXPECT_EQ(widths, (std::vector<ULONG>{1920, 1280, 640, 640}));
  EXPECT_TRUE(SumsToZero(e));
}

TEST_F(DalSubstitute, ATimingAsADetailedTimingAndBack) {
  struct Case {
    USHORT flags;
    UCHAR byte17;
  };
  for (const Case& c :
       {Case{0, 0x1E}, Case{GCO_TIMING_HSYNC_NEGATIVE, 0x1C}, Case{GCO_TIMING_VSYNC_NEGATIVE, 0x1A},
        Case{GCO_TIMING_HSYNC_NEGATIVE | GCO_TIMING_VSYNC_NEGATIVE, 0x18}, Case{GCO_TIMING_POLARITY_NOT_GIVEN, 0x00},
        Case{GCO_TIMING_INTERLACED | GCO_TIMING_POLARITY_NOT_GIVEN, 0x80}}) {
    GCO_CRTC_TIMING t{c.flags, 2200, 1920, 2008, 44, 1125, 1080, 1084, 5, 14850, 2, 2, 4, 4, {0, 0}};
    UCHAR d[18];
    vDALTimingToDetailedTiming(&t, d);
    EXPECT_EQ(d[17], c.byte17) << c.flags;
    EXPECT_EQ(d[15], 16);  // left border: two characters of eight pixels
    EXPECT_EQ(d[16], 4);
    if (c.flags & GCO_TIMING_INTERLACED) continue;
    GCO_CRTC_TIMING back{};
    ASSERT_TRUE(bDALParseDetailedTiming(&back, d, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0) << c.flags;
  }
}

// 1920 x 1080 interlaced at 30 frames a second: the descriptor carries one field (540 active lines, 22 of
// blanking, sync 2 lines after the picture and 5 long), as any EDID reader expects, and reads back as
// the same frame timing.
TEST_F(DalSubstitute, AnInterlacedTimingIsWrittenAsOneField) {
  const GCO_CRTC_TIMING t{GCO_TIMING_INTERLACED, 2200, 1920, 2008, 44, 1125, 1080, 1084, 10, 7425, 0, 0, 0, 0, {0, 0}};
  UCHAR d[18];
  vDALTimingToDetailedTiming(&t, d);
  EXPECT_EQ(d[5] | (d[7] & 0xF0) << 4, 540);  // vertical active
  EXPECT_EQ(d[6] | (d[7] & 0x0F) << 8, 22);   // vertical blanking
  EXPECT_EQ(d[10] >> 4, 2);                   // vertical sync offset
  EXPECT_EQ(d[10] & 0x0F, 5);                 // vertical sync width
  EXPECT_EQ(d[2] | (d[4] & 0xF0) << 4, 1920);
  EXPECT_TRUE(d[17] & 0x80);
  GCO_CRTC_TIMING back{};
  DAL_MODE mode{};
  ASSERT_TRUE(bDALParseDetailedTiming(&back, d, nullptr, nullptr, &mode));
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
  EXPECT_EQ(mode.ulWidth, 1920u);
  EXPECT_EQ(mode.ulHeight, 1080u);
  EXPECT_EQ(mode.ulRefreshRate, 30u);
}

TEST_F(DalSubstitute, TheDdcTransactionOnBitBangedWires) {
  const auto edid = StandardEdid(1024, 768, 60);
  auto line = MakeDdcLine(edid);
  AttachDdc(K().displays[0], line);
  DAL_INSTANCE* inst = Init();
  auto request = [](ULONG type, std::vector<UCHAR> write, ULONG read, ULONG flags = 0) {
    DAL_DDC_TRANSACTION r{};
    r.Header = DAL_REQUEST{sizeof r, DALREQ_DISPLAY_DDC_TRANSACTION, kEdidSubstituteCrt, 0};
    r.ulType = type;
    r.ulFlags = flags;
    r.ulWriteCount = static_cast<ULONG>(write.size());
    if (!write.empty()) std::memcpy(r.aucWrite, write.data(), write.size());
    r.ulReadCount = read;
    return r;
  };
  DAL_DDC_TRANSACTION_REPLY reply{};
  ULONG written = 0;
  // Set the EEPROM's offset, then read from it.
  auto setOffset = request(DAL_DDC_TYPE_BYTES, {0xA0, 0x08}, 0, DAL_DDC_RESET_BUS);
  ASSERT_EQ(ulDALHandleDdcTransactionRequest(inst, &setOffset.Header, sizeof setOffset, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  EXPECT_EQ(written, 288u);
  auto read = request(DAL_DDC_TYPE_BYTES, {0xA1}, 4);
  ASSERT_EQ(ulDALHandleDdcTransactionRequest(inst, &read.Header, sizeof read, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  EXPECT_EQ(reply.ulCount, 4u);
  EXPECT_EQ(std::vector<UCHAR>(reply.aucRead, reply.aucRead + 4),
            std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 12));
  // A device that does not answer: 7.
  auto nobody = request(DAL_DDC_TYPE_BYTES, {0x50}, 1);
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &nobody.Header, sizeof nobody, &reply, sizeof reply, &written), 7u);
  // The lines themselves: reading is served, driving them needs the rule and leaves them alone without.
  auto clock = request(DAL_DDC_TYPE_READ_CLOCK, {}, 0);
  ASSERT_EQ(ulDALHandleDdcTransactionRequest(inst, &clock.Header, sizeof clock, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  EXPECT_EQ(reply.ulCount, 1u);
  EXPECT_EQ(reply.aucRead[0], 1);
  const ULONG writes = line->writes;
  auto low = request(DAL_DDC_TYPE_SET_DATA, {0}, 0);
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &low.Header, sizeof low, &reply, sizeof reply, &written),
            DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(line->writes, writes);
  vDALSetRule(inst, DALRULE_ENABLEDDC2CWRITEI2CLINE, true);
  ASSERT_EQ(ulDALHandleDdcTransactionRequest(inst, &low.Header, sizeof low, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  auto data = request(DAL_DDC_TYPE_READ_DATA, {}, 0);
  ASSERT_EQ(ulDALHandleDdcTransactionRequest(inst, &data.Header, sizeof data, &reply, sizeof reply, &written),
            DAL_RESULT_OK);
  EXPECT_EQ(reply.aucRead[0], 0);  // held low now
  auto release = request(DAL_DDC_TYPE_SET_DATA, {1}, 0);
  ulDALHandleDdcTransactionRequest(inst, &release.Header, sizeof release, &reply, sizeof reply, &written);

  // Bad requests change nothing on the wires.
  const ULONG before = line->writes + line->reads;
  auto tooMany = request(DAL_DDC_TYPE_BYTES, {0xA1}, 257);
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &tooMany.Header, sizeof tooMany, &reply, sizeof reply, &written),
            DAL_RESULT_BAD_PARAMETER);
  auto tooLong = request(DAL_DDC_TYPE_BYTES, {0xA1}, 1);
  tooLong.ulWriteCount = 257;
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &tooLong.Header, sizeof tooLong, &reply, sizeof reply, &written),
            DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &read.Header, sizeof read - 1, &reply, sizeof reply, &written),
            DAL_RESULT_INPUT_TOO_SMALL);
  written = 0;
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &read.Header, sizeof read, &reply, sizeof reply - 1, &written),
            DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, 288u);
  read.Header.ulIndex = inst->ulDisplayCount;
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &read.Header, sizeof read, &reply, sizeof reply, &written),
            DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(line->writes + line->reads, before);
  // A display without DDC wires: count 0, failed.
  read.Header.ulIndex = kEdidSubstituteLcd;
  EXPECT_EQ(ulDALHandleDdcTransactionRequest(inst, &read.Header, sizeof read, &reply, sizeof reply, &written), 7u);
  EXPECT_EQ(reply.ulCount, 0u);
}

TEST_F(DalSubstitute, TheDdcTransactionOnTheEngineIsOnePacket) {
  K().controller.i2c_engine = true;
  const auto edid = StandardEdid(1024, 768, 60);
  auto line = MakeDdcLine(edid);
  K().engine.lines = {{6, 1, line}};
  AttachDdc(K().displays[0], line);
  K().displays[0].i2c_line = 6;
  DAL_INSTANCE* inst = Init();
  K().engine.packets.clear();
  UCHAR write[2] = {0xA0, 0x10};
  UCHAR read[12] = {};
  ULONG count = 0;
  ASSERT_TRUE(bDALDdcTransaction(inst, kEdidSubstituteCrt, DAL_DDC_TYPE_BYTES, 0, 2, write, 12, &count, read));
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(std::vector<UCHAR>(read, read + 12), std::vector<UCHAR>(edid.begin() + 16, edid.begin() + 28));
  ASSERT_EQ(K().engine.packets.size(), 2u);
  EXPECT_EQ(K().engine.packets[0].address, 0xA0u);
  EXPECT_EQ(K().engine.packets[0].data, std::vector<UCHAR>{0x10});
  EXPECT_EQ(K().engine.packets[1].count, 12u);  // one packet
  // Only byte transactions go over the engine.
  EXPECT_FALSE(bDALDdcTransaction(inst, kEdidSubstituteCrt, DAL_DDC_TYPE_READ_CLOCK, 0, 0, nullptr, 1, &count, read));
}

TEST_F(DalSubstitute, AnAdapterBoxGetsItsPendingCommand) {
  auto line = AddBoxDisplay(0x74, 0x74, 0x74, 0x5A);
  DAL_INSTANCE* inst = Init();
  line->box->written.clear();                      // what detection's address scan wrote
  EXPECT_TRUE(bDALSendDdcDeviceCommand(inst, 4));  // nothing pending
  EXPECT_TRUE(line->box->written.empty());
  for (auto& d : K().live_displays)
    if (d.name == "KITCV") d.device_command = {0x74, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  EXPECT_TRUE(bDALSendDdcDeviceCommand(inst, 4));
  // Six bytes at most: the address and five; then the one byte read back.
  ASSERT_GE(line->box->written.size(), 5u);
  EXPECT_EQ(std::vector<UCHAR>(line->box->written.begin(), line->box->written.begin() + 5),
            (std::vector<UCHAR>{0x01, 0x02, 0x03, 0x04, 0x05}));
  if (line->box->written.size() > 5) {
    EXPECT_NE(line->box->written[5], 0x06);
  }
}

// The operating system asks for a selected panel's EDID while the panel shows a 1024x768 desktop: the
// substitute describes the panel's own 1400x1050 (standard timings up to 1280x1024, no size number), not
// the desktop's mode, and it is kept in the panel's EDID cache, which still holds no EDID of its own.
TEST_F(DalSubstitute, TheOperatingSystemGetsThePanelsOwnSubstituteForASelectedPanel) {
  SetDword("DALRULE_GetLCDFakeEDID", 1);
  SetDword("DALLastSelected", 1u << kEdidSubstituteLcd);
  for (std::vector<DAL_MODE>& modes : K().controller.enum_modes)
    for (const auto& [w, h] : {std::pair{1600, 1200}, {1400, 1050}, {1280, 1024}, {1024, 768}, {800, 600}, {640, 480}})
      modes.push_back(Mode(w, h, 32, 60));
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  K().displays[1].supports = [](const DAL_MODE& m) { return m.ulWidth <= 1400 && m.ulHeight <= 1050 ? TRUE : FALSE; };
  K().connected = 1u << kEdidSubstituteLcd;  // the panel alone: the view's first controller drives it
  DAL_INSTANCE* inst = Init();
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE desktop = Mode(1024, 768, 32, 60);
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &desktop, 0, 1024, 1));
  const DAL_DISPLAY& lcd = inst->aDisplays[kEdidSubstituteLcd];
  ASSERT_EQ(lcd.lController, 0);
  ASSERT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1024u);
  ASSERT_TRUE(inst->ulSelected & (1u << kEdidSubstituteLcd));

  RequestExchange x;
  ASSERT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_DISPLAY_GET_EDID, kEdidSubstituteLcd, 0}, 280, {}, 0),
            DAL_RESULT_OK);
  const UCHAR* e = x.reply.data() + 8;
  EXPECT_EQ(x.ReplyWord(4), 256u);
  // 640 x 480 up to 1280 x 1024; 1600 x 1200 does not fit the panel, and 1400 wide has no size number.
  const std::vector<UCHAR> standard = {49, 0x40, 69, 0x40, 97, 0x40, 113, 0x40, 129, 0x40, 0, 0};
  EXPECT_EQ(std::vector<UCHAR>(e + 38, e + 50), standard);
  EXPECT_EQ(e[10], 0);
  EXPECT_EQ(e[36], 0x08);
  // Kept in the cache; the panel still has no EDID of its own, so the cached copy is not offered.
  EXPECT_EQ(std::memcmp(lcd.Edid.aucData, e, 256), 0);
  EXPECT_FALSE(lcd.ulFlags & DAL_DISPLAY_F_HAS_EDID);
  EXPECT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{40, DALREQ_DISPLAY_GET_EDID, kEdidSubstituteLcd, 0}, 280,
                          {0, 1, 0, 0, 0, 0}, 0),
            DAL_RESULT_NOT_READY);

  // The TV, neither selected nor with its rule set, gets none.
  EXPECT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_DISPLAY_GET_EDID, kEdidSubstituteTv, 0}, 280, {}, 0),
            DAL_RESULT_NOT_READY);
  EXPECT_EQ(x.ReplyWord(4), 0u);
}

}  // namespace
