// The display scan against the drivers' answers: the table, sorted mode lists, the driver's bits, the
// device key of each display, and the escapes byte for byte.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

// Scans fake displays and checks both what the tool concludes and what it asked the drivers.
// ScanTest prepares three drivers, four enumerated devices and their registry keys, and only then
// calls ScanDisplays, because the scan reads all of these. Its tests then look at DisplayTable and
// at the requests each driver recorded, and some go on to write settings or rebuild a mode list.
// BadAnswerTest repeats the scan with one display and one altered answer, and checks a single
// flag.
class ScanTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    torquine->rotation = 2;
    torquine->tv_index = 3;
    // These give one rule that is on, one that is off and one whose value is not simply 0 or 1: 3
    // has bit 0 set, so it counts as on. The other rules have no value in the key at all.
    torquine->registry = {{"DALRULE_ENABLEDRIVERMODEPRUNNING", 1}, {"PruningMode", 0}, {"OvlTheaterMode", 3}};
    sembrile->sembrile = true;
    sembrile->array.ulFlags = MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER;
    sembrile->array.ulColumns = 2;
    sembrile->array.lOverlapX = 32;
    sembrile->array.aucArrayMap[0] = 1;
    sembrile->array.aucArrayMap[1] = 2;

    DisplayDesc a = TorquineDisplay(torquine, 0, true);
    a.primary = true;
    // Enumerated second but left out of the table, so from here on enumeration indexes run one
    // ahead of table positions.
    DisplayDesc mirror;
    mirror.adapter = "Mirror";
    mirror.driver = "mirrorv";
    mirror.mirroring = true;
    mirror.attached = false;
    mirror.modes = StandardModes();
    DisplayDesc array = TorquineDisplay(sembrile, 1, true, {1024, 0});
    array.driver = "Sembrile";
    array.current = {0, 0, 0, 0};  // the array head reports no mode yet: the default mode is chosen
    DisplayDesc b = TorquineDisplay(detached, 2, false);
    // An empty monitor name must come out as the "No Monitor connected" text.
    b.monitor = "";
    Devices({a, mirror, array, b});
    const DWORD zero = 0, one = 1;
    SetDeviceKey(KeyOf(0), "Device", REG_DWORD, &zero, 4);
    SetDeviceKey(KeyOf(1), "Device", REG_BINARY, &one, 4);  // as the video port writes it
    SetDeviceKey(KeyOf(2), "Device", REG_SZ, "2", 2);  // not a DWORD: unknown
    Run([] { ScanDisplays(); });
  }

  // Each display has its own driver object, so a test can tell which one was asked. The fixture
  // keeps its pointers to change answers and read the recorded requests after the scan.
  std::shared_ptr<FakeDriver> torquine = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeDriver> sembrile = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeDriver> detached = std::make_shared<FakeDriver>();
};

// Turns a mode into text such as 1024x768x32@60, so a failed list comparison is readable. Position
// and dmFields are not part of it and need checks of their own.
std::string ModeText(const DEVMODEA& m) {
  return std::to_string(m.dmPelsWidth) + "x" + std::to_string(m.dmPelsHeight) + "x" + std::to_string(m.dmBitsPerPel) +
         "@" + std::to_string(m.dmDisplayFrequency);
}

TEST_F(ScanTest, TheTableSkipsTheMirrorAndKeepsEachDisplaysOwnDeviceKey) {
  ASSERT_EQ(DisplayCount, 3);
  EXPECT_EQ(PrimaryDisplay, 0);
  // Table entry 1 has enumeration index 2 because the mirror holds index 1. The device numbers
  // come from the registry values instead; the string value of the last display yields kNoDevice.
  const uint32_t enumIndex[] = {0, 2, 3}, device[] = {0, 1, kNoDevice};
  const char* monitors[] = {"Panel 19", "Panel 19", "No Monitor connected"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EnumIndex(DisplayTable[i]), enumIndex[i]);
    EXPECT_EQ(DisplayTable[i].DeviceNumber, device[i]);
    EXPECT_STREQ(DisplayTable[i].MonitorName, monitors[i]);
  }
}

// The option file and a layout file number their sections by table position: the mirror enumerated second
// takes none, so the array head behind it stands in "Display2" and the last display in "Display3".
TEST_F(ScanTest, FileSectionsFollowTablePositionsNotEnumeration) {
  constexpr char kLayout[] = "C:\\Program Files\\Tilewain\\sections.dlf";
  // The "(none)" default tells a missing key or section apart from a stored "0".
  auto read = [](const char* section, const char* key, const char* file) {
    char text[64] = {};
    GetPrivateProfileStringA(section, key, "(none)", text, sizeof text, file);
    return std::string(text);
  };
  Run([&] {
    // Clearing the flag on the middle entry alone gives the pattern 1, 0, 1, so a section shifted
    // by one position would show.
    DisplayTable[1].Flags &= ~DF_SHOW_ALL_MODES;
    WriteGlobalOptions(nullptr);
    SaveLayoutFile(kLayout);
    EXPECT_EQ(read("Display1", "ShowAllModes", IniPath), "1");
    EXPECT_EQ(read("Display2", "ShowAllModes", IniPath), "0");
    EXPECT_EQ(read("Display3", "ShowAllModes", IniPath), "1");
    EXPECT_EQ(read("Display4", "ShowAllModes", IniPath), "(none)");
    EXPECT_EQ(read("Global", "DisplayCount", kLayout), "3");
    EXPECT_EQ(read("Display2", "PositionX", kLayout), "1024") << "the array head";
    EXPECT_EQ(read("Display3", "Attachment", kLayout), "0") << "the detached display";
    EXPECT_EQ(read("Display4", "Attachment", kLayout), "(none)");
  });
}

TEST_F(ScanTest, ModeListsAreSortedByDepthGroupWithDuplicatesKeptAndOddModesDropped) {
  const DISPLAY_ENTRY& a = DisplayTable[0];
  std::vector<std::string> got;
  for (int i = 0; i < a.ModeCount; ++i) got.push_back(ModeText(a.ModeList[i]));
  // Order within a depth is by size, then frequency: both 1024x768x32@60 entries stand before the
  // one at 85. The 30-bit mode comes after the 32-bit group, so depth is not compared as a plain
  // number throughout.
  const std::vector<std::string> want = {"640x480x8@60",     "800x600x15@60",    "800x600x16@75",
                                         "640x480x32@60",    "1024x768x32@60",   "1024x768x32@60",
                                         "1024x768x32@85",   "1280x1024x32@60",  "1024x768x30@60"};
  EXPECT_EQ(got, want);
  // The equal modes stand at indexes 4 and 5, counted from zero.
  EXPECT_EQ(a.CurrentModeIndex, 5) << "the last of the equal modes";
  EXPECT_EQ(a.PendingMode.dmFields & ~DM_BITSPERPEL, 0u) << "the system reported every field";
}

TEST_F(ScanTest, TheArrayHeadsDefaultModeCoversTheArrayAndKeepsItsPlace) {
  const DISPLAY_ENTRY& s = DisplayTable[1];
  // 1024 is narrower than the 1248 needed, so the choice moves on to the 1280 mode.
  EXPECT_EQ(ModeText(s.PendingMode), "1280x1024x32@60") << "at least 2 x 640 - 32 = 1248 wide";
  EXPECT_EQ(s.PendingMode.dmFields & kModeBits, kModeBits);
  // The position comes from the display's description, although the mode itself had to be chosen
  // afresh.
  EXPECT_EQ(s.PendingMode.dmPosition.x, 1024);
  EXPECT_EQ(s.PendingMode.dmPosition.y, 0);
}

TEST_F(ScanTest, TheDriversAnswersSetTheFlagsAndFields) {
  const DISPLAY_ENTRY& a = DisplayTable[0];
  EXPECT_EQ(a.Flags & (DF_ARRAY_CONFIG | DF_ROTATE | DF_TV | DF_RULES | DF_SHOW_ALL_MODES),
            DF_ARRAY_CONFIG | DF_ROTATE | DF_TV | DF_RULES | DF_SHOW_ALL_MODES);
  EXPECT_TRUE(a.Flags & DF_RULE_DRIVER_PRUNING);
  EXPECT_FALSE(a.Flags & DF_RULE_OS_PRUNING);
  EXPECT_TRUE(a.Flags & DF_RULE_THEATER) << "bit 0 of the value read";
  EXPECT_FALSE(a.Flags & DF_RULE_CRT_1600) << "a value the key lacks keeps the bit";
  EXPECT_EQ(a.PendingRotation, 2u);
  EXPECT_EQ(a.RotationInEffect, 2u);
  EXPECT_EQ(std::memcmp(a.TvSettings, &torquine->values, sizeof a.TvSettings), 0);
  // The layer's kinds: 0x10 and 0x40 horizontal, 0x20 and 0x80 vertical.
  const int rangeIndex[kTvAdjustments] = {0, 2, 3, 5, 4, 7, 6, 8, 13, 16};
  for (int k = 0; k < kTvAdjustments; ++k) EXPECT_EQ(a.TvRanges[k].Default, rangeIndex[k]) << k;
  EXPECT_TRUE(Options.TvPresent);
  EXPECT_EQ(TvDisplayIndex[0], 3u);

  const DISPLAY_ENTRY& s = DisplayTable[1];
  EXPECT_EQ(s.Flags & (DF_ARRAY_CONFIG | DF_ROTATE | DF_TV | DF_RULES), DF_ARRAY_CONFIG);
  ASSERT_NE(s.ArrayConfig, nullptr);
  EXPECT_EQ(std::memcmp(s.ArrayConfig, &sembrile->array, sizeof(MP_ARRAY_CONFIG)), 0);
  EXPECT_EQ(std::memcmp(s.ArrayConfigInEffect, &sembrile->array, sizeof(MP_ARRAY_CONFIG)), 0);
  // The second pointer lies inside the block ArrayConfig points to, so it is not an allocation
  // that can be freed by itself.
  EXPECT_EQ(s.ArrayConfigInEffect, s.ArrayConfig + 1) << "one block, the copy in effect behind";
  // This driver gets no private request at all, which fits the rotation, TV and rule flags staying
  // clear above.
  for (const SeenEscape& e : sembrile->seen) EXPECT_NE(e.code, static_cast<ULONG>(ESC_PRIVATE_REQUEST));

  EXPECT_EQ(DisplayTable[2].Flags & (DF_ARRAY_CONFIG | DF_ROTATE | DF_TV | DF_RULES), 0u);
  EXPECT_TRUE(detached->seen.empty()) << "a display that is not attached is never asked";
}

TEST_F(ScanTest, TheEscapesGoOutByteForByte) {
  // The 8 entries are QUERYESCSUPPORT, which asks whether an escape exists before it is used. The
  // four DALREQ_DISPLAY_GET_INFO requests are the walk over display indexes 0 to 3, which ends at
  // the TV at index 3.
  const std::vector<ULONG> want = {
      8, 8, 0xCE0,                                                        // array record
      8, DRVREQ_QUERY_SUPPORT, DRVREQ_GET_ROTATION,                       // rotation
      8, DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, DALREQ_CONTROLLER_GET_CONFIG,  // TV output
      DALREQ_DISPLAY_GET_INFO, DALREQ_DISPLAY_GET_INFO, DALREQ_DISPLAY_GET_INFO, DALREQ_DISPLAY_GET_INFO,
      DALREQ_DISPLAY_GET_ADJUSTMENTS, DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES,
      8, DRVREQ_QUERY_SUPPORT};  // rules, then ten reads and the adapter key's "Device"
  std::vector<ULONG> got = torquine->Requests();
  // 17 listed requests and 11 registry reads make 28. The assertion also protects the iterator
  // range and the fixed indexes used below.
  ASSERT_EQ(got.size(), want.size() + 11);
  EXPECT_EQ(std::vector<ULONG>(got.begin(), got.begin() + want.size()), want);
  const auto& s = torquine->seen;
  // Copies the input into whole 32-bit words, which avoids reading the byte buffer through a
  // misaligned pointer. A tail shorter than four bytes is dropped.
  auto dwords = [](const SeenEscape& e) {
    std::vector<ULONG> v(e.in.size() / 4);
    std::memcpy(v.data(), e.in.data(), v.size() * 4);
    return v;
  };
  EXPECT_EQ(dwords(s[0]), std::vector<ULONG>{0xCE0});
  EXPECT_EQ(dwords(s[3]), std::vector<ULONG>{0x7306});
  // A private request opens with a 16-byte header of size, code, index and a zero. The word behind
  // it is the body, here the code whose support is asked about.
  EXPECT_EQ(dwords(s[4]), (std::vector<ULONG>{16, DRVREQ_QUERY_SUPPORT, 0, 0, DRVREQ_GET_ROTATION}));
  EXPECT_EQ(dwords(s[5]), (std::vector<ULONG>{16, DRVREQ_GET_ROTATION, 0, 0}));
  EXPECT_EQ(s[5].out, 64u);
  EXPECT_EQ(dwords(s[8]), (std::vector<ULONG>{16, DALREQ_CONTROLLER_GET_CONFIG, 0, 0})) << "view mask 1 >> 1";
  EXPECT_EQ(s[8].out, 76u);
  EXPECT_EQ(dwords(s[12]), (std::vector<ULONG>{16, DALREQ_DISPLAY_GET_INFO, 3, 0}));
  EXPECT_EQ(dwords(s[13]), (std::vector<ULONG>{16, DALREQ_DISPLAY_GET_ADJUSTMENTS, 3, 0})) << "the TV's own index";
  EXPECT_EQ(s[13].out, 104u);
  EXPECT_EQ(s[14].out, 404u);
  // The rule values in their order, each body naming the value's name and its four bytes behind it, inside
  // the request: no address of the tool's memory goes to the driver.
  for (int r = 0; r < 11; ++r) {
    const SeenEscape& e = s[want.size() + r];
    // Must hold before the memcpy below, which reads the fixed part of the body from behind the
    // 16-byte header.
    ASSERT_GE(e.in.size(), 16 + DRVREQ_REGISTRY_VALUE_SIZE);
    EXPECT_EQ(e.Dword(0), 16u);
    EXPECT_EQ(e.Dword(4), DRVREQ_READ_REGISTRY_VALUE);
    DRVREQ_REGISTRY_VALUE body;
    std::memcpy(&body, e.in.data() + 16, sizeof body);
    EXPECT_EQ(body.cjSize, DRVREQ_REGISTRY_VALUE_SIZE);
    EXPECT_EQ(body.ulReserved4, 4u);
    EXPECT_EQ(body.ulLength, 4u);
    EXPECT_EQ(body.ulNameOffset, DRVREQ_REGISTRY_VALUE_SIZE);
    // The name has 64 bytes between the end of the fixed part and the value.
    EXPECT_EQ(body.ulValueOffset, DRVREQ_REGISTRY_VALUE_SIZE + 64);
    // Offsets count from the start of the body, so the request needs 16 more bytes for its header.
    // The reply check below adds none.
    EXPECT_GE(e.in.size(), 16 + body.ulValueOffset + 4);
    EXPECT_GE(e.out, body.ulValueOffset + 4) << "the reply has room for the value at its offset";
    EXPECT_STREQ(reinterpret_cast<const char*>(e.in.data() + 16 + body.ulNameOffset), r < 10 ? RuleValues[r].name : "Device");
  }
}

TEST_F(ScanTest, WritesCarryTheWholeRecordsAndTheRotationsSize) {
  // Drops the scan's requests, so s[0] is the first write.
  torquine->seen.clear();
  Run([] {
    DISPLAY_ENTRY& a = DisplayTable[0];
    a.TvSettings[5] = -7;
    WriteTvSettings(&a);
    a.PendingRotation = 1;  // from 180 degrees (landscape) to 90 (portrait): width and height exchange
    SetRotation(&a, TRUE);
    // One rule is switched on and another off, so both directions can be checked in the driver's
    // registry.
    a.Flags |= DF_RULE_CRT_1600;
    a.Flags &= ~DF_RULE_DRIVER_PRUNING;
    WriteDriverRules(&a);
  });
  const auto& s = torquine->seen;
  // One TV write, one rotation and ten rule values: s[0], s[1] and s[2] to s[11].
  ASSERT_EQ(s.size(), 12u);
  ASSERT_EQ(s[0].in.size(), sizeof(DAL_ADJUSTMENT_SET_REQUEST));
  DAL_ADJUSTMENT_SET_REQUEST set;
  std::memcpy(&set, s[0].in.data(), sizeof set);
  EXPECT_EQ(set.Header.ulSize, sizeof set);
  EXPECT_EQ(set.Header.ulCode, DALREQ_DISPLAY_SET_ADJUSTMENTS);
  EXPECT_EQ(set.Header.ulIndex, 3u);
  ASSERT_EQ(torquine->written.size(), 1u);
  EXPECT_EQ(torquine->written[0].ulSize, sizeof(DAL_ADJUSTMENT_VALUES));
  // Only the horizontal position was changed, and the other places must still hold 101 + p. That
  // shows the whole record goes out, and that a negative value survives.
  for (LONG p = 0; p < static_cast<LONG>(DAL_ADJUSTMENT_PLACES); ++p)
    EXPECT_EQ(torquine->written[0].alValues[p], p == DAL_ADJUSTMENT_PLACE_H_POSITION ? -7 : 101 + p) << p;
  // 16 bytes of header and 64 of body. The body holds its own size, width, height, depth and
  // rotation, and the eleven words from offset 36 on must be zero. 1024x768 goes out as 768 by
  // 1024.
  ASSERT_EQ(s[1].in.size(), 80u);
  EXPECT_EQ(s[1].Dword(16), 64u);
  EXPECT_EQ(s[1].Dword(20), 768u);
  EXPECT_EQ(s[1].Dword(24), 1024u);
  EXPECT_EQ(s[1].Dword(28), 32u);
  EXPECT_EQ(s[1].Dword(32), 1u);
  for (std::size_t at = 36; at < 80; at += 4) EXPECT_EQ(s[1].Dword(at), 0u);
  EXPECT_EQ(torquine->rotation, 1u);
  // All ten values are written, in order, without a support query first.
  for (int r = 0; r < 10; ++r) EXPECT_EQ(s[2 + r].request(), DRVREQ_WRITE_REGISTRY_VALUE);
  EXPECT_EQ(torquine->registry["DALRULE_ENABLEDRIVERMODEPRUNNING"], 0u);
  EXPECT_EQ(torquine->registry["DALRULE_ALLOWNONDDCCRTALLMODESUPTO1600x1200"], 1u);
  // SetUp gave three values; writing fills in the rest, and no name outside the ten may appear.
  EXPECT_EQ(torquine->registry.size(), 10u);
}

TEST_F(ScanTest, ARebuildThatFindsNoModesKeepsThePreviousList) {
  // Kept to compare the address itself: after a failed rebuild the entry must still point to the
  // same list, not to an equal copy.
  const DEVMODEA* before = DisplayTable[0].ModeList;
  // Copies all four devices as they stand, mirror included, so that only the modes of the first
  // one change.
  auto descs = std::vector<DisplayDesc>{desktop.displays().device(0), desktop.displays().device(1),
                                        desktop.displays().device(2), desktop.displays().device(3)};
  descs[0].modes.clear();
  Devices(descs);
  BOOL rebuilt = TRUE;
  Run([&rebuilt] {
    DisplayTable[0].PendingMode.dmPelsWidth = 640;
    rebuilt = RebuildModeList(&DisplayTable[0], TRUE);
  });
  EXPECT_FALSE(rebuilt);
  EXPECT_EQ(DisplayTable[0].ModeList, before);
  EXPECT_EQ(DisplayTable[0].ModeCount, 9);
  descs[0].modes = {{800, 600, 32, 60}};
  Devices(descs);
  Run([&rebuilt] {
    // 640 is not the width of the one mode now offered, so finding it afterwards shows that the
    // rebuild did not replace the pending mode.
    DisplayTable[0].PendingMode.dmPelsWidth = 640;
    rebuilt = RebuildModeList(&DisplayTable[0], TRUE);
  });
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(DisplayTable[0].ModeCount, 1);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 640u) << "the pending mode survives when asked";
}

// Answers that mean failure leave the display's flags clear and its fields as they were.
struct BadAnswer {
  // Becomes part of the generated test's name, so it must be unique and made of letters and
  // digits.
  const char* name;
  // Runs on a fresh driver before the scan, so each case changes only the answers it names.
  std::function<void(FakeDriver&)> setup;
  uint32_t flag;
  // Whether the flag is expected after the scan. It is true where another route still gives an
  // answer, such as the walk that finds the TV when the configuration is refused.
  bool set;
};

class BadAnswerTest : public ToolTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswerTest, FlagFollowsTheAnswer) {
  auto driver = std::make_shared<FakeDriver>();
  GetParam().setup(*driver);
  DisplayDesc a = TorquineDisplay(driver, 0, true);
  a.primary = true;
  Devices({a});
  Run([] { ScanDisplays(); });
  ASSERT_EQ(DisplayCount, 1);
  EXPECT_EQ((DisplayTable[0].Flags & GetParam().flag) != 0, GetParam().set);
}

// Display n is bit 1 << n in the controller's mask, so 0x4 names display 2 and a TV at index 3
// needs 0x8. With displays = 2 the walk is refused before it reaches index 3, and the TV stays
// unfound.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswerTest,
    ::testing::Values(
        BadAnswer{"RotationAboveThree", [](FakeDriver& d) { d.rotation = 5; }, DF_ROTATE, false},
        BadAnswer{"ConfigRefusedTheWalkFindsTheTv", [](FakeDriver& d) { d.config_refused = true, d.tv_index = 1; }, DF_TV, true},
        BadAnswer{"NoTvOnTheController", [](FakeDriver& d) { d.tv_on_controller = false; }, DF_TV, false},
        // The configuration's mask names displays by index: the TV's own bit counts, not bit 2.
        BadAnswer{"TheTvOnTheControllerAtIndexThree", [](FakeDriver& d) { d.tv_index = 3, d.controller_displays = 0; }, DF_TV, true},
        BadAnswer{"DisplayTwoOnTheControllerIsNotTheTv",
                  [](FakeDriver& d) { d.tv_index = 3, d.tv_on_controller = false, d.controller_displays = 0x4; }, DF_TV, false},
        BadAnswer{"TheWalkEndsAtTheFirstRefusal", [](FakeDriver& d) { d.displays = 2, d.tv_index = 3; }, DF_TV, false},
        BadAnswer{"NoControllerInTheView", [](FakeDriver& d) { d.view_mask = 0; }, DF_TV, false},
        BadAnswer{"NoArrayRecord", [](FakeDriver& d) { d.has_array = false; }, DF_ARRAY_CONFIG, false},
        BadAnswer{"RulesWithAnEmptyKeyStillRead", [](FakeDriver& d) { d.registry.clear(); }, DF_RULES, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tilewain_test
