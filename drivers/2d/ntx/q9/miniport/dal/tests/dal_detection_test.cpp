// Display detection and identification: the connected mask and what a change brings (identification,
// the mode table's display masks, panel sizes, the detection notice), displays that must be driven to
// be seen, monitor information of the operating system and the registry, re-detection on resume and
// after DOS, the EDID for the operating system and the pixel density.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dal/dal_controller_config.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kDetectionCrt = 0, kDetectionCrt2 = 1, kDetectionLcd = 2, kDetectionTv = 3;

class DalDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    for (auto& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)};
  }
  DAL_INSTANCE* Init(ULONG connected = 0xF) {
    K().connected = connected;
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // The display shown by controller 0 at 1600 x 1200, the controller reading its timing back as such.
  DAL_CONTROLLER& ShowAt1600x1200(DAL_INSTANCE* inst, ULONG display) {
    inst->aDisplays[display].lController = 0;
    DAL_CONTROLLER& c = inst->aControllers[0];
    c.ulFlags |= DAL_CONTROLLER_ACTIVE;
    c.LastRequestedMode = Mode(1600, 1200, 32, 60);
    K().controller.readback.ulHDisplayEnd = 1600;
    K().controller.readback.ulVDisplayEnd = 1200;
    return c;
  }
  // A flat panel (display 4) whose object offers customized modes; answers its index.
  static ULONG AddCustomModeDfp() {
    K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
    FakeDisplay& dfp = K().displays.back();
    dfp.option_caps = GDO_OPTCAP_CUSTOM_MODES;
    dfp.caps_b |= GDO_B_CUSTOM_MODE | GDO_B_MODE_TIMING;
    return 4;
  }
  // The panel's customized modes as the user saved them (five u16 a mode).
  static void SaveCustomModes(std::vector<USHORT> modes) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(modes.data());
    SetBytes("DAL_DFPCustomizedModes", std::vector<UCHAR>(bytes, bytes + modes.size() * sizeof(USHORT)));
  }
  // The CRT must be driven to be seen: once `plugged`, its monitor answers while a controller shows it.
  std::shared_ptr<DdcLine> DriveToDetectCrt(const bool* plugged) {
    auto line = MakeDdcLine(StandardEdid(1024, 768, 60));
    line->monitor->set_connected(false);
    AttachDdc(K().displays[0], line);
    K().displays[0].display_flags |= GDO_DISPLAY_FLAG_DRIVE_TO_DETECT;
    K().displays[0].on_set_mode = [line, plugged](PFN_GXO_TIMING_CALLBACK, PVOID, ULONG) {
      if (*plugged) line->monitor->set_connected(true);
    };
    return line;
  }
  Layer layer;
};

TEST_F(DalDetection, TheConnectedMaskAndWhatAChangeBrings) {
  K().controller.s |= GCO_S_DFP_SIZE;
  K().displays[1].hot_pluggable = TRUE;  // the LCD
  K().displays[1].caps_b |= GDO_B_HOT_PLUGGABLE;
  DAL_INSTANCE* inst = Init(0x5);  // CRT and LCD
  EXPECT_EQ(inst->ulConnected, 0x5u);
  EXPECT_EQ(inst->ulHotPlug, 0x4u);
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_LAST_CONNECTED);
  EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_DISPLAYS_CHANGED);  // consumed by the refresh
  // The mode table's masks were computed for every registered display, connected or not.
  const auto table = Table(inst);
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table[0].aulDisplayMask[0] & 0x5, 0x5u);
  // The panel size went to the controller object, and the miniport got the notice.
  auto sizes = CallsTo("SetDfpSize");
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes[0].args[3], DAL_DISPLAY_LCD);
  ASSERT_FALSE(K().detections.empty());
  EXPECT_EQ(K().detections.back(), 0x5u);

  // Nothing changes: no recompute.
  K().calls.clear();
  K().detections.clear();
  EXPECT_EQ(ulDALDetectDisplays(inst), 0x5u);
  EXPECT_TRUE(CallsTo("SetDfpSize").empty());
  ASSERT_EQ(K().detections.size(), 1u);  // the notice only
  // The LCD goes away: recomputed, its identification dropped.
  K().connected = 0x1;
  inst->aDisplays[kDetectionLcd].ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  EXPECT_EQ(ulDALDetectDisplays(inst), 0x1u);
  EXPECT_FALSE(inst->aDisplays[kDetectionLcd].ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_FALSE(CallsTo("SetDfpSize").empty());
  EXPECT_EQ(inst->ulHotPlug, 0u);
  // Suppressed detection answers the last mask.
  inst->ulStateFlags |= DAL_STATE_DETECTION_SUPPRESSED;
  K().connected = 0xF;
  EXPECT_EQ(ulDALDetectDisplays(inst), 0x1u);
}

TEST_F(DalDetection, WithoutDetectionEverythingButAnAbsentTvIsConnected) {
  SetDword("DALRULE_DONOTPERFORMDISPLAYDETECTION", 1);
  K().displays[1].active_at_start = 1;
  DAL_INSTANCE* inst = Init(0x1);      // only the CRT answers
  EXPECT_EQ(inst->ulConnected, 0x7u);  // CRT, second CRT, LCD; the TV said no
  // Without detection the lit-at-boot word is kept.
  EXPECT_TRUE(inst->aDisplays[kDetectionLcd].ulFlags & DAL_DISPLAY_F_ACTIVE);
  // A display forced connected is so without asking.
  vDALSetRule(inst, DALRULE_DONOTPERFORMDISPLAYDETECTION, false);
  inst->aDisplays[kDetectionTv].ulFlags |= DAL_DISPLAY_F_FORCE_CONNECTED;
  K().calls.clear();
  EXPECT_EQ(ulDALDetectDisplays(inst) & (1u << kDetectionTv), 1u << kDetectionTv);
  EXPECT_TRUE(CallsTo("DetectDisplay", "KITTV").empty());
}

TEST_F(DalDetection, AnInactiveDisplayIsShownOnTheIdleControllerForTheRead) {
  // The CRT must be driven to be seen: its monitor answers only while a controller shows it.
  auto line = MakeDdcLine(StandardEdid(1024, 768, 60));
  line->monitor->set_connected(false);
  AttachDdc(K().displays[0], line);
  K().displays[0].display_flags |= GDO_DISPLAY_FLAG_DRIVE_TO_DETECT;
  K().displays[0].on_set_mode = [&](PFN_GXO_TIMING_CALLBACK, PVOID, ULONG) { line->monitor->set_connected(true); };
  DAL_INSTANCE* inst = Init(0x4);
  EXPECT_TRUE(inst->ulConnected & 0x1);
  // Controller 1 (the highest idle one) showed it at 640 x 480, 60 Hz, then nothing, and was switched off.
  auto programmed = CallsTo("SetMode", "KITGCO");
  ASSERT_GE(programmed.size(), 2u);
  EXPECT_EQ(programmed[0].args[2], 1u);
  EXPECT_EQ(std::vector<ULONG_PTR>(programmed[0].args.begin() + 3, programmed[0].args.begin() + 5),
            (std::vector<ULONG_PTR>{0, 640}));  // start, pitch
  EXPECT_EQ(std::vector<ULONG_PTR>(programmed[0].args.begin() + 6, programmed[0].args.begin() + 10),
            (std::vector<ULONG_PTR>{640, 480, 8, 60}));
  EXPECT_EQ(CallsTo("SetModeOutput", "KITCRT").size(), 1u);
  EXPECT_FALSE(CallsTo("DisableOutput", "KITCRT").empty());  // the display left the controller again
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);  // released
  auto off = CallsTo("SetMode");
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(off.back().args[1], 0u);  // no mode
  EXPECT_EQ(off.back().args[2], 1u);
  EXPECT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_OFF);
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_NO_PROFILE);
  // Switched off as a disabled view's controller is: it keeps no mode.
  EXPECT_EQ(inst->aControllers[1].CurrentMode.ulWidth, 0u);
  EXPECT_EQ(inst->aControllers[1].LastRequestedMode.ulWidth, 0u);

  // With both controllers active, the first whose mode the display can show takes it on beside its own.
  for (DAL_CONTROLLER& c : inst->aControllers) {
    c.ulFlags |= DAL_CONTROLLER_ACTIVE;
    c.CurrentMode = Mode(1024, 768, 32, 60);
  }
  inst->aControllers[0].ulDisplayMask = 1u << kDetectionLcd;
  K().calls.clear();
  vDALDetectDisplay(inst, kDetectionCrt);
  EXPECT_TRUE(inst->aDisplays[kDetectionCrt].ulFlags & DAL_DISPLAY_F_CONNECTED);
  programmed = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(programmed.size(), 2u);
  EXPECT_EQ(programmed[0].args[2], 0u);
  EXPECT_EQ(programmed[0].args[5] & DAL_DISPLAY_TYPES, DAL_DISPLAY_LCD | DAL_DISPLAY_CRT);
  EXPECT_EQ(programmed[0].args[3], 0x100000u);  // the display offset the controller reported
  EXPECT_EQ(programmed[1].args[5] & DAL_DISPLAY_TYPES, DAL_DISPLAY_LCD);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << kDetectionLcd);
  EXPECT_FALSE(CallsTo("DisableOutput", "KITCRT").empty());
}

// While a view shows its surface on controller 0, the idle controller that lights an inactive display for
// the read shows that same surface (its depth, start and pitch), not memory read at 8 bits and 640 bytes.
TEST_F(DalDetection, TheIdleControllerShowsTheActiveControllersSurfaceForTheRead) {
  bool plugged = false;
  auto line = DriveToDetectCrt(&plugged);
  DAL_INSTANCE* inst = Init(0x4);  // the LCD alone; the CRT's monitor is still unplugged
  ASSERT_FALSE(inst->ulConnected & 0x1);
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  constexpr ULONG kSurface = 0x200000, kPitch = 1280;
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, kSurface, kPitch, 1));
  ASSERT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  ASSERT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  plugged = true;
  K().calls.clear();
  EXPECT_TRUE(ulDALDetectDisplays(inst) & 0x1);
  auto programmed = CallsTo("SetMode", "KITGCO");
  ASSERT_GE(programmed.size(), 2u);
  EXPECT_EQ(programmed[0].args[2], 1u);
  EXPECT_EQ(std::vector<ULONG_PTR>(programmed[0].args.begin() + 3, programmed[0].args.begin() + 5),
            (std::vector<ULONG_PTR>{kSurface, kPitch * 4}));  // start, pitch in bytes
  EXPECT_EQ(std::vector<ULONG_PTR>(programmed[0].args.begin() + 6, programmed[0].args.begin() + 10),
            (std::vector<ULONG_PTR>{640, 480, 32, 60}));
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
}

// Both controllers lit, each by its view: a display that must be driven to be seen is taken on by the first
// lit controller beside its own display. That controller's surface keeps its view's pitch (wider than the
// mode) both times it is programmed, and only its bandwidth is given back around them: the size limit a
// configuration request gave it stays.
TEST_F(DalDetection, ADisplayDetectedBesideALitViewKeepsTheViewsPitchAndTheControllersState) {
  bool plugged = false;
  auto line = DriveToDetectCrt(&plugged);
  K().displays[0].siblings[0].caps_b |= GDO_B_MODE_TIMING;  // the second CRT times its modes too
  // The second view's first mode need not be its starting one.
  SetDword("DALRULE_NOFORCEBOOT", 1);
  DAL_INSTANCE* inst = Init((1u << kDetectionCrt2) | (1u << kDetectionLcd));
  ASSERT_FALSE(inst->ulConnected & (1u << kDetectionCrt));
  // View 0 shows the second CRT on controller 0 from a surface 1280 pixels wide, view 1 the LCD.
  constexpr ULONG kSurface = 0x200000, kPitch = 1280;
  for (ULONG view : {0u, 1u}) {
    ASSERT_EQ(ulDALEnableView(inst, view), DAL_ENABLE_OK) << view;
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    ASSERT_NE(bDALSetViewMode(inst, view, &mode, view ? 0 : kSurface, view ? 1024 : kPitch, 1), 0u) << view;
  }
  ASSERT_EQ(inst->aControllers[0].ulDisplayMask, 1u << kDetectionCrt2);
  ASSERT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  // A configuration request limits controller 0 to the mode's size.
  DAL_CONTROLLER_CONFIG config{};
  config.ulSize = sizeof config;
  config.ulWidth = 1024, config.ulHeight = 768, config.ulRefreshRate = 60;
  config.ulDisplayMask = 1u << kDetectionCrt2;
  config.ulSizeLimit = 1;
  config.ulRequestFlags = 0x1;  // programmed again
  ASSERT_EQ(ulDALSetControllerConfig(inst, 0, &config, 1), DAL_RESULT_OK);
  ASSERT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_SIZE_LIMIT);

  plugged = true;
  K().calls.clear();
  EXPECT_TRUE(ulDALDetectDisplays(inst) & (1u << kDetectionCrt));
  auto programmed = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(programmed.size(), 2u);
  for (const Call& c : programmed) {
    EXPECT_EQ(c.args[2], 0u);          // controller 0
    EXPECT_EQ(c.args[4], kPitch * 4);  // the view's pitch, in bytes
    EXPECT_EQ(c.args[6], 1024u);
  }
  EXPECT_EQ(programmed[0].args[5] & DAL_DISPLAY_TYPES, DAL_DISPLAY_CRT2NDDAC | DAL_DISPLAY_CRT);
  EXPECT_EQ(programmed[1].args[5] & DAL_DISPLAY_TYPES, DAL_DISPLAY_CRT2NDDAC);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << kDetectionCrt2);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_SIZE_LIMIT) << "the configuration's limit stays";
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
}

// The table is full (640 entries) and the view runs 800x600 at 56 Hz when a flat panel whose user saved a
// customized mode is connected: detection adds the panel's mode, giving up a spare entry below the common
// rates, but never the running mode; with no spare entry left the rest of the panel's depths are refused.
// The running mode stays in the table, in the view's list and as the current mode.
TEST_F(DalDetection, APanelsCustomModesOnAFullTableNeverTakeTheRunningMode) {
  const ULONG kDfp = AddCustomModeDfp();
  K().controller.h |= GCO_H_CENTERED_TIMING | GCO_H_VALIDATE_MODE;
  K().controller.centred = [](const DAL_MODE& m, const DAL_MODE&, GCO_CRTC_TIMING* t) {
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    return TRUE;
  };
  const DAL_MODE running = Mode(800, 600, 32, 56), spare = Mode(640, 400, 32, 50);
  for (auto& modes : K().controller.enum_modes) {
    modes = {running, spare};
    for (ULONG i = 0; modes.size() < DAL_MODE_TABLE_ENTRIES; ++i) modes.push_back(Mode(1000 + i, 700, 32, 60));
  }
  DAL_INSTANCE* inst = Init(1u << kDetectionCrt);
  ASSERT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES);
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE mode = running;
  ASSERT_NE(bDALSetViewMode(inst, 0, &mode, 0, 800, 0), 0u);

  // The user's customized mode was saved; the panel is plugged in.
  SaveCustomModes({1024, 576, 1, 2, 60});
  K().connected |= 1u << kDfp;
  ASSERT_TRUE(ulDALDetectDisplays(inst) & (1u << kDfp));
  EXPECT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES);
  EXPECT_TRUE(bDALIsModeInTable(inst, &running));
  EXPECT_FALSE(bDALIsModeInTable(inst, &spare)) << "the spare entry made room";
  ULONG added = 0;
  for (ULONG depth : {8u, 16u, 24u, 32u}) {
    const DAL_MODE m = Mode(1024, 576, depth, 60);
    if (bDALIsModeInTable(inst, &m)) ++added;
  }
  EXPECT_EQ(added, 1u) << "one place was free for the panel's mode";
  VIDEO_MODE_INFORMATION current{};
  ASSERT_TRUE(bDALGetCurrentVideoMode(inst, &current, 0));
  EXPECT_EQ(current.VisScreenWidth, 800u);
  EXPECT_EQ(current.Frequency, 56u);
}

// A custom mode the user added is pending in memory until the next save: a replug of the panel (two
// detections that see it go and come back) does not read the saved list over it, and the save then writes
// both modes.
TEST_F(DalDetection, AReplugKeepsACustomModeAddedSinceTheLastSave) {
  const ULONG kDfp = AddCustomModeDfp();
  SaveCustomModes({1024, 576, 1, 2, 60});
  DAL_INSTANCE* inst = Init((1u << kDetectionCrt) | (1u << kDfp));
  ASSERT_EQ(inst->aDisplays[kDfp].ulCustomModeCount, 1u);
  RequestExchange x;
  ASSERT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{44, DALREQ_DISPLAY_ADD_CUSTOM_MODE, kDfp, 0}, 0,
                          {0, 0, 1280, 720, 1, 3, 60}, 0),
            DAL_RESULT_OK);
  ASSERT_EQ(inst->aDisplays[kDfp].ulCustomModeCount, 2u);
  K().connected &= ~(1u << kDfp);
  ASSERT_FALSE(ulDALDetectDisplays(inst) & (1u << kDfp));
  K().connected |= 1u << kDfp;
  ASSERT_TRUE(ulDALDetectDisplays(inst) & (1u << kDfp));
  EXPECT_EQ(inst->aDisplays[kDfp].ulCustomModeCount, 2u);
  // The pending-setting service writes the list as it stands in memory.
  std::vector<UCHAR> written;
  for (int n = 0; n < 40; ++n) {
    if (x.SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0}, 1288, {}, 0)) break;
    if (std::string(reinterpret_cast<const char*>(x.reply.data() + 4)) == "DAL_DFPCustomizedModes")
      written.assign(x.reply.begin() + 264, x.reply.begin() + 264 + x.ReplyWord(260));
  }
  ASSERT_GE(written.size(), 20u);
  USHORT modes[10];
  std::memcpy(modes, written.data(), sizeof modes);
  EXPECT_EQ(std::vector<USHORT>(modes, modes + 10), (std::vector<USHORT>{1024, 576, 1, 2, 60, 1280, 720, 1, 3, 60}));
}

TEST_F(DalDetection, OperatingSystemAndRegistryMonitorInformation) {
  K().displays[0].caps_b |= GDO_B_MONITOR_INFO;
  K().displays[0].monitor_info_result = 1;
  DAL_INF_MONITOR& os = K().displays[0].os_monitor;
  os.ulMaxWidth = 1280;
  os.ulMaxHeight = 1024;
  os.ulMaxRefresh = 75;
  os.ulRequired = 1;
  // A registry record for the LCD in the older form.
  DAL_INF_MONITOR reg{};
  reg.ulMaxWidth = 1400;
  reg.ulMaxHeight = 1050;
  reg.ulMaxRefresh = 60;
  reg.ulRequired = 1;
  reg.ulFlags = 1;
  reg.aModes[0] = DAL_INF_MODE{0, 1400, 1050, 60};
  std::vector<UCHAR> bytes(reinterpret_cast<UCHAR*>(&reg), reinterpret_cast<UCHAR*>(&reg) + 600);
  SetBytes("DAL_LCD_INFRegInfo", bytes);
  DAL_INSTANCE* inst = Init(0x5);
  const DAL_DISPLAY& crt = inst->aDisplays[kDetectionCrt];
  EXPECT_EQ(crt.ulFlags & (DAL_DISPLAY_F_MONITOR_INFO | DAL_DISPLAY_F_OS_EDID_MATCH | DAL_DISPLAY_F_OS_RANGE_MATCH),
            DAL_DISPLAY_F_MONITOR_INFO | DAL_DISPLAY_F_OS_EDID_MATCH | DAL_DISPLAY_F_OS_RANGE_MATCH);
  const DAL_DISPLAY& lcd = inst->aDisplays[kDetectionLcd];
  EXPECT_TRUE(lcd.ulFlags & DAL_DISPLAY_F_REGISTRY_MONITOR);
  EXPECT_EQ(lcd.RegistryMonitor.ulMaxWidth, 1400u);
  // The newer value, exactly 776 bytes, comes first; a record that fails its check is not taken.
  reg.ulMaxWidth = 1600;
  SetBytes("DALKITLCD_Info", std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&reg), reinterpret_cast<UCHAR*>(&reg) + 776));
  EXPECT_TRUE(bDALReadRegistryMonitorInfo(inst, kDetectionLcd));
  EXPECT_EQ(inst->aDisplays[kDetectionLcd].RegistryMonitor.ulMaxWidth, 1600u);
  K().registry.erase("DALKITLCD_Info");
  reg.aModes[0].ulRefresh = 0;
  SetBytes("DAL_LCD_INFRegInfo",
           std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&reg), reinterpret_cast<UCHAR*>(&reg) + 600));
  EXPECT_FALSE(bDALReadRegistryMonitorInfo(inst, kDetectionLcd));
  EXPECT_EQ(inst->aDisplays[kDetectionLcd].RegistryMonitor.ulMaxWidth, 0u);

  // The CRT's record disappears: it is an unknown monitor now and the table is recomputed.
  for (auto& d : K().live_displays)
    if (d.name == "KITCRT") d.monitor_info_result = 0;
  K().calls.clear();
  K().detections.clear();
  ulDALDetectDisplays(inst);
  EXPECT_TRUE(inst->aDisplays[kDetectionCrt].ulFlags & DAL_DISPLAY_F_UNKNOWN_MONITOR);
  EXPECT_FALSE(inst->aDisplays[kDetectionCrt].ulFlags & DAL_DISPLAY_F_MONITOR_INFO);
  EXPECT_EQ(K().detections.size(), 2u);  // the recompute's notice and detection's own
  // And once more: nothing new.
  EXPECT_FALSE(bDALCheckOsMonitorInfo(inst, kDetectionCrt));
}

TEST_F(DalDetection, ANewMonitorIsIdentifiedAndTheObjectInitialized) {
  auto line = MakeDdcLine(StandardEdid(1024, 768, 60));
  AttachDdc(K().displays[0], line);
  K().displays[0].caps_b |= GDO_B_INITIALIZE_DEVICE;
  DAL_INSTANCE* inst = Init(0x0);
  auto init = CallsTo("InitializeDevice", "KITCRT");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init[0].args[1], 128u);
  EXPECT_EQ(init[0].args[2], 0x103u);
  // Another monitor on the same output: identified again though the connection did not change.
  const auto other = StandardEdid(1600, 1200, 75);
  line->AddMonitor(other, 0xA0);
  line->monitor->set_connected(false);
  ulDALDetectDisplays(inst);
  const DAL_MONITOR_INFO info = inst->aDisplays[kDetectionCrt].MonitorInfo;
  EXPECT_EQ(info.PreferredMode.ulWidth, 1600u);
  EXPECT_EQ(std::vector<UCHAR>(inst->aDisplays[kDetectionCrt].Edid.aucData, inst->aDisplays[kDetectionCrt].Edid.aucData + 128), other);
}

TEST_F(DalDetection, TheEdidForTheOperatingSystem) {
  const auto edid = StandardEdid(1024, 768, 60);
  AttachDdc(K().displays[0], MakeDdcLine(edid));
  DAL_INSTANCE* inst = Init(0x1);
  UCHAR buffer[300];
  std::memset(buffer, 0xCC, sizeof buffer);
  ASSERT_TRUE(bDALGetDisplayEdid(inst, 0, kDetectionCrt, buffer, sizeof buffer));
  EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 128), edid);
  EXPECT_EQ(buffer[128], 0xCC);  // no more than the EDID holds
  std::memset(buffer, 0xCC, sizeof buffer);
  ASSERT_TRUE(bDALGetDisplayEdid(inst, 0, kDetectionCrt, buffer, 16));
  EXPECT_EQ(buffer[16], 0xCC);
  EXPECT_FALSE(bDALGetDisplayEdid(inst, 0, inst->ulDisplayCount, buffer, 16));
  EXPECT_FALSE(bDALGetDisplayEdid(inst, 0, 99, buffer, 16));
  EXPECT_FALSE(bDALGetDisplayEdid(inst, 0, kDetectionLcd, buffer, 16));  // no EDID, no substitute
  vDALSetRule(inst, DALRULE_NOEDIDTOOS, true);
  EXPECT_FALSE(bDALGetDisplayEdid(inst, 0, kDetectionCrt, buffer, 16));
  vDALSetRule(inst, DALRULE_NOEDIDTOOS, false);
  // Before the layer is ready the EDID is read again; a changed monitor marks the table for recompute.
  inst->ulStateFlags &= ~DAL_STATE_STARTING;
  ASSERT_TRUE(bDALGetDisplayEdid(inst, 0, kDetectionCrt, buffer, 128));
  EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_DISPLAYS_CHANGED);
}

TEST_F(DalDetection, PixelDensity) {
  K().controller.s |= GCO_S_CRTC_TIMINGS;
  sim::hw::EdidBuilder b;
  b.size_cm(40, 30);
  AttachDdc(K().displays[0], MakeDdcLine(b.build()));
  DAL_INSTANCE* inst = Init(0x1);
  DAL_DISPLAY& crt = inst->aDisplays[kDetectionCrt];
  ASSERT_TRUE(crt.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  DAL_CONTROLLER& c = ShowAt1600x1200(inst, kDetectionCrt);
  ULONG h = 0, v = 0;
  ASSERT_TRUE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  EXPECT_EQ(h, 101u);
  EXPECT_EQ(v, 101u);
  // The controller is handed a zeroed record to fill.
  EXPECT_EQ(K().controller.readback_given, std::vector<UCHAR>(sizeof(GCO_CRTC_READBACK), 0));
  // Borders count with the display end.
  K().controller.readback.usLeftBorder = 160;
  K().controller.readback.usRightBorder = 160;
  ASSERT_TRUE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  EXPECT_EQ(h, 121u);  // 1920 x 1600 x 254 / (1600 x 400 x 10)
  // A zero display end, no controller, no EDID size or no read-back slot: no density.
  K().controller.readback.ulHDisplayEnd = 0;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  K().controller.readback.ulHDisplayEnd = 1600;
  c.ulFlags &= ~DAL_CONTROLLER_ACTIVE;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  c.ulFlags |= DAL_CONTROLLER_ACTIVE;
  c.pInterface->ulCapsS &= ~GCO_S_CRTC_TIMINGS;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  c.pInterface->ulCapsS |= GCO_S_CRTC_TIMINGS;
  // Either display end or either image size at 0: no density, and no division by it.
  K().controller.readback.ulVDisplayEnd = 0;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  K().controller.readback.ulVDisplayEnd = 1200;
  crt.Edid.aucData[22] = 0;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  crt.Edid.aucData[22] = 30;
  ASSERT_TRUE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  crt.Edid.aucData[21] = 0;
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  EXPECT_FALSE(bDALGetDisplayPixelDensity(inst, 9, &h, &v));
}

// An EDID 2.0 monitor gives its image size in millimetres at bytes 114-117, as its monitor information
// reads it; the block's section map at bytes 126-127 is no size.
TEST_F(DalDetection, PixelDensityOfAnEdid20Monitor) {
  K().controller.s |= GCO_S_CRTC_TIMINGS;
  DAL_INSTANCE* inst = Init(0x1);
  std::vector<UCHAR> v2(256, 0);
  v2[0] = 0x20;
  v2[114] = 400 & 0xFF, v2[115] = 400 >> 8;  // 400 x 300 mm
  v2[116] = 300 & 0xFF, v2[117] = 300 >> 8;
  v2[118] = 1600 & 0xFF, v2[119] = 1600 >> 8;
  v2[120] = 1200 & 0xFF, v2[121] = 1200 >> 8;
  v2[126] = 0x04, v2[127] = 0x01;  // one frequency range and one detailed timing follow byte 128
  GiveEdid(inst, kDetectionCrt, v2);
  DAL_DISPLAY& crt = inst->aDisplays[kDetectionCrt];
  ASSERT_TRUE(crt.ulFlags & DAL_DISPLAY_F_EDID_VALID);
  EXPECT_EQ(crt.MonitorInfo.ulMaxImageWidth, 400u);
  ShowAt1600x1200(inst, kDetectionCrt);
  ULONG h = 0, v = 0;
  ASSERT_TRUE(bDALGetDisplayPixelDensity(inst, kDetectionCrt, &h, &v));
  EXPECT_EQ(h, 101u);  // 1600 x 254 / (400 x 10)
  EXPECT_EQ(v, 101u);
}

TEST_F(DalDetection, ResumeAndTheReturnFromDos) {
  K().controller.h |= GCO_H_SET_EVENT | GCO_H_CONTROLLER_PROPERTY;
  DAL_INSTANCE* inst = Init(0x5);
  inst->aDisplays[kDetectionCrt].ulPowerState = 3;
  K().calls.clear();
  // Without the resume rule: only the event and the power states.
  EXPECT_EQ(ulDALRedetectDisplays(inst, 2, 0), 0u);
  auto events = CallsTo("SetEvent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[2], 7u);
  EXPECT_EQ(inst->aDisplays[kDetectionCrt].ulPowerState, 1u);
  EXPECT_TRUE(CallsTo("ReevaluateSelection").empty());
  // With it: re-detect and reselect with the given view count, restored afterwards.
  vDALSetRule(inst, DALRULE_ENABLEDALRESUMESUPPORT, true);
  inst->ulEnabledViews = 1;
  inst->aDisplays[kDetectionCrt].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  K().calls.clear();
  ulDALRedetectDisplays(inst, 2, 0);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_RESUME_REDETECT);
  EXPECT_EQ(inst->ulEnabledViews, 1u);
  EXPECT_FALSE(CallsTo("ReevaluateSelection").empty());
  EXPECT_FALSE(CallsTo("DisableOutput", "KITCRT").empty());  // every output off first
  EXPECT_EQ(inst->aDisplays[kDetectionCrt].lController, DAL_NO_CONTROLLER);
  EXPECT_EQ(inst->ulBoot, inst->ulConnected);
  // The DOS check does nothing while the resume re-detection runs.
  K().calls.clear();
  vDALSetRule(inst, DALRULE_ENABLEDALFSDOSTOWINDOWSSELECTION, true);
  ulDALCheckDisplayChange(inst, 0);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_DISPLAY_CHECK);
  EXPECT_TRUE(CallsTo("ReevaluateSelection").empty());
  inst->ulStateFlags &= ~DAL_STATE_RESUME_REDETECT;
  ulDALCheckDisplayChange(inst, 0);
  EXPECT_FALSE(CallsTo("ReevaluateSelection").empty());
  // The BIOS selection: the object map's select entry for the BIOS types, then the object entry.
  vDALSetRule(inst, DALRULE_ENABLEDALFSDOSTOWINDOWSSELECTION, false);
  vDALSetRule(inst, DALRULE_USEFSDOSDISPLAYSELECTION, true);
  K().controller.property_values[1] = DAL_DISPLAY_LCD;
  K().seams.validate_entry = [](const UCHAR*, ULONG) { return FALSE; };
  K().calls.clear();
  ulDALCheckDisplayChange(inst, 0);
  EXPECT_EQ(inst->ulSelected, 1u << kDetectionLcd);
  // The select entry of the LCD was built (the seam refused the stored one): the LCD alone on controller
  // 0. No view is enabled, so it cannot be applied and the object entry is built as well.
  const UCHAR lcdBit = static_cast<UCHAR>(1u << kDetectionLcd);
  for (ULONG table : {1u, 0u}) {
    const UCHAR* entry = inst->aucObjectMap[0][table][DAL_DISPLAY_LCD];
    EXPECT_EQ(std::vector<UCHAR>(entry, entry + 6), (std::vector<UCHAR>{1, lcdBit, 0, 1, lcdBit, 0})) << table;
  }
  EXPECT_EQ(inst->ulSaveFlags & (DAL_SAVE_SELECT_TABLE | DAL_SAVE_OBJECT_TABLE),
            DAL_SAVE_SELECT_TABLE | DAL_SAVE_OBJECT_TABLE);
  EXPECT_EQ(inst->aulViewControllers[0], 0u);
  // Already the BIOS's selection: nothing changes.
  inst->ulSaveFlags = 0;
  K().calls.clear();
  ulDALCheckDisplayChange(inst, 0);
  EXPECT_EQ(inst->ulSaveFlags, 0u);
  EXPECT_TRUE(CallsTo("ValidateMapEntry").empty());
}

TEST_F(DalDetection, AChangedSetIsReportedToTheDriverUnderItsRules) {
  SetDword("DALRULE_USERDEVICEPROFILEUPDATE", 1);
  SetDword("DALRULE_NOTIFYDEVICECHANGE", 1);
  DAL_INSTANCE* inst = Init(0x5);
  inst->ulDeviceProfile = 0x1;
  K().calls.clear();
  K().connected = 0x1;
  ulDALDetectDisplays(inst);
  auto posted = CallsTo("PostMessage");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].args[1], 0x11007u);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE);
  K().calls.clear();
  ulDALDetectDisplays(inst);  // unchanged
  EXPECT_TRUE(CallsTo("PostMessage").empty());
}

TEST_F(DalDetection, EntriesAddedThroughTheControllerCheckAreValidatedAgain) {
  K().controller.h |= GCO_H_VALIDATE_MODE;
  DAL_INSTANCE* inst = Init(0x5);
  DAL_MODE m = Mode(800, 600, 32, 60);
  ULONG results[2];
  vDALAddModeForValidatingControllers(inst, &m, nullptr, results);
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &m, &at));
  ASSERT_TRUE(pDALModeTable(inst)[at].ulEntryBits & DAL_ENTRY_VALIDATED);
  // The controller object now refuses the mode for controller 1.
  K().controller.validate = [](ULONG c, const DAL_MODE&, const GCO_CRTC_TIMING*) { return c == 0 ? TRUE : FALSE; };
  vDALRecomputeModeDisplayMasks(inst);
  const DAL_MODE_ENTRY& e = pDALModeTable(inst)[at];
  EXPECT_EQ(e.aulDisplayMask[0] & 0x5, 0x5u);
  EXPECT_EQ(e.aulDisplayMask[1], 0u);
  EXPECT_EQ(ulDALDisplaysForMode(inst, &m, 0) & 0x5, 0x5u);
  (void)kDetectionCrt2;
}

}  // namespace
