// The option file, layout files (saved from the settings in effect, loaded as pending settings, refused
// whole when they cannot apply, a display with an unknown attachment left as it is), the TV keys, the
// autostart value and the theme switch.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

// The directory part of this path is what DlfDirectory is compared with below, trailing backslash
// included.
constexpr char kLayout[] = "C:\\Program Files\\Tilewain\\desk.dlf";

// Each test starts from a table of three displays: index 0 attached and primary, index 1 attached
// to its right at x = 1024, index 2 detached. Layout sections count from one, so Display1 is index
// 0. The expected flags and positions below depend on this start, so a change here shifts many of
// them.
class FilesTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    a->tv_on_controller = false;  // no TV on the first head
    b->ranges.aRanges[DAL_ADJUSTMENT_PLACE_COLOUR].lStep = 0;  // the second head's TV offers no colour adjustment
    DisplayDesc da = TorquineDisplay(a, 0, true);
    da.primary = true;
    // 800x600 is the size that ALayoutOfTwoDisplaysOnThreeDetachesTheThird loads into this
    // display.
    da.modes.push_back({800, 600, 32, 60});
    DisplayDesc db = TorquineDisplay(b, 1, true, {1024, 0});
    DisplayDesc dc = TorquineDisplay(c, 2, false);
    Devices({da, db, dc});
    Run([] { ScanDisplays(); });
    // A fatal failure in SetUp keeps gtest from running the test body, so the bodies may index
    // DisplayTable from 0 to 2 without checking again.
    ASSERT_EQ(DisplayCount, 3);
  }
  // The tests call this, Read and Keys inside Run, as they do the tool's own functions. The result
  // of the write is dropped, so a failed write shows only in a later expectation.
  static void Write(const char* section, const char* key, const char* value, const char* file = kLayout) {
    WritePrivateProfileStringA(section, key, value, file);
  }
  // The default text tells an absent key from one with an empty value: the first reads as
  // "(none)", the second as "". Values longer than 255 characters come back cut.
  static std::string Read(const char* section, const char* key, const char* file = kLayout) {
    char text[256] = {};
    GetPrivateProfileStringA(section, key, "(none)", text, sizeof text, file);
    return text;
  }
  // The keys of a section, in file order.
  static std::vector<std::string> Keys(const char* section, const char* file = kLayout) {
    // With a null key name the call returns the names of the section's keys, each ended by a zero,
    // with one more zero after the last. An absent section returns 0, so the result is an empty
    // vector.
    char text[2048] = {};
    const DWORD n = GetPrivateProfileStringA(section, nullptr, "", text, sizeof text, file);
    std::vector<std::string> keys;
    for (DWORD at = 0; at < n && text[at];) {
      keys.emplace_back(text + at);
      // Steps over the name and its zero: "PositionX" at 0 has nine characters, so the next name
      // starts at 10.
      at += static_cast<DWORD>(keys.back().size()) + 1;
    }
    return keys;
  }

  // The test keeps its own handles so that it can read what a driver recorded (written, seen,
  // rotation) after the tool has run. gtest builds a new fixture for each test, so these fakes are
  // not carried over from one test to the next.
  std::shared_ptr<FakeDriver> a = std::make_shared<FakeDriver>(), b = std::make_shared<FakeDriver>(),
                              c = std::make_shared<FakeDriver>();
};

TEST_F(FilesTest, ALayoutRecordsTheSettingsInEffectAndItsTvKeys) {
  Run([] {
    DisplayTable[0].PendingMode.dmPelsWidth = 800;  // pending only: not saved
    SaveLayoutFile(kLayout);
  });
  Run([] {
    EXPECT_EQ(Read("Global", "DisplayCount"), "3");
    EXPECT_EQ(Read("Display1", "PelsWidth"), "1024");
    // Attachment holds 2 for the primary, 1 for another attached display and 0 for a detached one.
    EXPECT_EQ(Read("Display1", "Attachment"), "2");
    EXPECT_EQ(Read("Display2", "PositionX"), "1024");
    EXPECT_EQ(Read("Display2", "Attachment"), "1");
    EXPECT_EQ(Read("Display3", "Attachment"), "0");
    EXPECT_EQ(Read("Display1", "Rotation"), "0");
    // The comparison covers the order as well as the names: eight display keys first, then the
    // seven TV keys. A key added to the saved layout has to be added here, and to the count of
    // eight for Display1 below.
    EXPECT_EQ(Keys("Display2"), (std::vector<std::string>{"PositionX", "PositionY", "PelsWidth", "PelsHeight", "BitsPerPel",
                                                          "DisplayFrequency", "Rotation", "Attachment", "Brightness",
                                                          "Contrast", "ScreenPosVertical", "ScreenPosHorizontal",
                                                          "ScreenSizeVertical", "ScreenSizeHorizontal", "VideoFormat"}))
        << "seven TV keys: no colour, nothing for the kept and the pass-through values";
    EXPECT_EQ(Read("Display2", "ScreenPosVertical"), "106") << "kind 0x20, the sixth value";
    EXPECT_EQ(Read("Display2", "ScreenPosHorizontal"), "105") << "kind 0x10, the fifth value";
    EXPECT_EQ(Keys("Display1").size(), 8u) << "no TV output, no TV keys";
  });
  EXPECT_STREQ(DlfDirectory, "C:\\Program Files\\Tilewain\\");
}

TEST_F(FilesTest, ALayoutOfTwoDisplaysOnThreeDetachesTheThird) {
  Run([] {
    Write("Global", "DisplayCount", "2");
    Write("Display1", "PelsWidth", "800");
    Write("Display1", "PelsHeight", "600");
    Write("Display1", "Attachment", "1");
    Write("Display2", "PositionX", "0");
    Write("Display2", "Attachment", "2");
    Write("Display2", "Brightness", "55");
    Write("Display2", "Color", "77");  // not offered: not read
  });
  BOOL loaded = FALSE;
  Run([&loaded] { loaded = LoadLayoutFile(kLayout); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 800u);
  // The mask 5 is the attached bit (1) plus the primary bit (4). Display1 was the primary and its
  // section now says 1, so only the attached bit is left; Display2 says 2 and ends with both.
  EXPECT_EQ(DisplayTable[0].Device.StateFlags & 5, 1u);
  EXPECT_EQ(DisplayTable[1].Device.StateFlags & 5, 5u);
  EXPECT_EQ(PrimaryDisplay, 1);
  EXPECT_EQ(DisplayTable[2].Device.StateFlags & 5, 0u) << "no section: not attached";
  // Holds for the third display too, although the file has no section for it: its pending mode
  // must still have all of kModeBits set.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DisplayTable[i].PendingMode.dmFields & kModeBits, kModeBits) << i;
  ASSERT_EQ(b->written.size(), 1u) << "the TV settings go to the driver after the load";
  EXPECT_EQ(b->written[0].alValues[DAL_ADJUSTMENT_PLACE_BRIGHTNESS], 55);
  // The driver gets the whole set of values, not just those in the file, so the colour slot is
  // filled with the current 103 and not with the file's 77.
  EXPECT_EQ(b->written[0].alValues[DAL_ADJUSTMENT_PLACE_COLOUR], 103);
}

// A TV value outside its adjustment's range keeps the value in effect; the file's other values still go
// to the driver (the layer refuses a set that holds one value out of range).
TEST_F(FilesTest, ATvValueOutOfItsRangeKeepsTheCurrentOneAndTheOthersApply) {
  Run([] {
    Write("Global", "DisplayCount", "2");
    Write("Display1", "Attachment", "2");
    Write("Display2", "PositionX", "1024");
    Write("Display2", "Attachment", "1");
    Write("Display2", "Brightness", "5000");         // range 0..200
    Write("Display2", "ScreenPosVertical", "-1000");  // range -50..250
    Write("Display2", "Contrast", "60");
  });
  BOOL loaded = FALSE;
  Run([&loaded] { loaded = LoadLayoutFile(kLayout); });
  ASSERT_TRUE(loaded);
  // Three TV keys in the file make one write that carries the full set. The assertion is fatal
  // because the lines below index written[0].
  ASSERT_EQ(b->written.size(), 1u);
  EXPECT_EQ(b->written[0].alValues[DAL_ADJUSTMENT_PLACE_BRIGHTNESS], 101) << "brightness as it was";
  EXPECT_EQ(b->written[0].alValues[DAL_ADJUSTMENT_PLACE_V_POSITION], 106) << "vertical position as it was";
  EXPECT_EQ(b->written[0].alValues[DAL_ADJUSTMENT_PLACE_CONTRAST], 60) << "contrast from the file";
}

// Saving over a layout file replaces it: a section of a display the table no longer holds does not stay
// behind to attach that display when the file is loaded with it present again.
TEST_F(FilesTest, SavingOverALayoutLeavesNothingOfTheOldFile) {
  // Leftovers of an older layout: a colour key for a display that offers no colour, and a section
  // that would attach a third display.
  Run([] {
    Write("Global", "DisplayCount", "3");
    Write("Display2", "Color", "77");
    Write("Display3", "PositionX", "2048");
    Write("Display3", "Attachment", "1");
  });
  DisplayDesc da = TorquineDisplay(a, 0, true);
  da.primary = true;
  const DisplayDesc db = TorquineDisplay(b, 1, true, {1024, 0}), dc = TorquineDisplay(c, 2, false);
  // Only two devices are present while the file is saved. The table is freed and scanned again so
  // that it follows the new device list.
  Devices({da, db});
  Run([] {
    FreeDisplayTable();
    ScanDisplays();
    SaveLayoutFile(kLayout);
  });
  ASSERT_EQ(DisplayCount, 2);
  Run([] {
    EXPECT_EQ(Read("Global", "DisplayCount"), "2");
    EXPECT_EQ(Keys("Display3"), std::vector<std::string>{});
    EXPECT_EQ(Read("Display2", "Color"), "(none)") << "no colour adjustment: no key";
  });
  // The third display comes back, still detached. If the attached bit is set on it after the load,
  // it can only have come from a leftover Display3 section.
  Devices({da, db, dc});
  BOOL loaded = FALSE;
  Run([&loaded] {
    FreeDisplayTable();
    ScanDisplays();
    loaded = LoadLayoutFile(kLayout);
  });
  ASSERT_EQ(DisplayCount, 3);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(DisplayTable[2].Device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u) << "the file holds two displays";
}

// One layout that must be rejected. The lines are written to the file before the load; an empty
// list writes nothing, which is the case of the missing file.
struct Refused {
  const char* name;
  std::vector<std::array<const char*, 3>> lines;  // section, key, value
};

class RefusedLayoutTest : public FilesTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedLayoutTest, ChangesNothing) {
  const Refused& r = GetParam();
  Run([&r] {
    for (const auto& l : r.lines) Write(l[0], l[1], l[2]);
  });
  // A byte copy of the whole table, so that a load which changes one pending field or flag before
  // it refuses is caught, whichever field it is.
  std::vector<BYTE> before(reinterpret_cast<const BYTE*>(DisplayTable),
                           reinterpret_cast<const BYTE*>(DisplayTable + DisplayCount));
  // Starts as TRUE so that the FALSE expected below has to come from the call.
  BOOL loaded = TRUE;
  Run([&loaded] { loaded = LoadLayoutFile(kLayout); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(std::memcmp(before.data(), DisplayTable, before.size()), 0);
  // PrimaryDisplay is kept outside the table, so the byte comparison does not cover it.
  EXPECT_EQ(PrimaryDisplay, 0);
}

// The count of 4 is refused because the table holds three displays. In NoPrimary both sections say
// 1, which takes the mark from Display1 and gives it to nobody. The lambda turns the name member
// into the test's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedLayoutTest,
    ::testing::Values(Refused{"Missing", {}},
                      Refused{"MoreDisplaysThanTheTable", {{"Global", "DisplayCount", "4"}, {"Display1", "Attachment", "2"}}},
                      Refused{"NoDisplayStaysAttached",
                              {{"Global", "DisplayCount", "2"}, {"Display1", "Attachment", "0"}, {"Display2", "PelsWidth", "800"}}},
                      Refused{"NoPrimary", {{"Global", "DisplayCount", "2"}, {"Display1", "Attachment", "1"},
                                            {"Display2", "Attachment", "1"}}},
                      // The second display, left as it is, stays attached but is not the primary.
                      Refused{"NoPrimaryBesideADisplayLeftAsItIs", {{"Global", "DisplayCount", "2"},
                                                                    {"Display1", "Attachment", "0"},
                                                                    {"Display2", "Attachment", "9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An attachment other than 0, 1 or 2 leaves that display attached or not as it was; it gives up only the
// primary mark when the file names another primary. Without one named, it stays the primary.
struct LeftAsItIs {
  const char* name;
  std::vector<std::array<const char*, 3>> lines;  // section, key, value
  DWORD state[3];                                  // attached and primary bits after the load
  // Index in DisplayTable, counted from zero: Display2 is 1.
  int primary;
};

class LeftAsItIsTest : public FilesTest, public ::testing::WithParamInterface<LeftAsItIs> {};

TEST_P(LeftAsItIsTest, LoadsTheRest) {
  const LeftAsItIs& c = GetParam();
  Run([&c] {
    for (const auto& l : c.lines) Write(l[0], l[1], l[2]);
  });
  BOOL loaded = FALSE;
  Run([&loaded] { loaded = LoadLayoutFile(kLayout); });
  ASSERT_TRUE(loaded);
  const DWORD kBits = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DisplayTable[i].Device.StateFlags & kBits, c.state[i]) << "display " << i + 1;
  EXPECT_EQ(PrimaryDisplay, c.primary);
  // Each case has to set PelsWidth to 800 for Display2, or this line fails. It also holds in the
  // case that detaches Display2: the pending mode is filled in regardless of the attachment.
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPelsWidth, 800u) << "the file's other keys are taken";
}

// Short names for the state columns below: kOn is attached, kFirst is attached and primary.
constexpr DWORD kOn = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, kFirst = kOn | DISPLAY_DEVICE_PRIMARY_DEVICE;
// In the first case Display1 keeps its attached bit despite the 3 but gives the primary mark to
// Display2, which says 2; Display3 lies beyond the count of 2 and is detached. In the second, -1
// leaves Display3 detached as it was. In the third no section says 2, so Display1 stays the
// primary while Display2 is detached and Display3 attached.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LeftAsItIsTest,
    ::testing::Values(LeftAsItIs{"PrimarysAttachmentThree",
                                 {{"Global", "DisplayCount", "2"}, {"Display1", "Attachment", "3"},
                                  {"Display2", "Attachment", "2"}, {"Display2", "PelsWidth", "800"}},
                                 {kOn, kFirst, 0},
                                 1},
                      LeftAsItIs{"NegativeAttachmentOfADetachedDisplay",
                                 {{"Global", "DisplayCount", "3"}, {"Display1", "Attachment", "2"},
                                  {"Display2", "Attachment", "1"}, {"Display2", "PelsWidth", "800"},
                                  {"Display3", "Attachment", "-1"}},
                                 {kFirst, kOn, 0},
                                 0},
                      LeftAsItIs{"ThePrimaryLeftAsItIs",
                                 {{"Global", "DisplayCount", "3"}, {"Display1", "Attachment", "7"},
                                  {"Display2", "Attachment", "0"}, {"Display2", "PelsWidth", "800"},
                                  {"Display3", "Attachment", "1"}},
                                 {kFirst, 0, kOn},
                                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Two sections saying 2: the last one is the primary, the other stays attached; exactly one display is
// primary after the load.
TEST_F(FilesTest, OfTwoPrimariesInALayoutTheLastOneIs) {
  Run([] {
    Write("Global", "DisplayCount", "3");
    Write("Display1", "Attachment", "2");
    Write("Display2", "Attachment", "1");
    Write("Display3", "Attachment", "2");
  });
  BOOL loaded = FALSE;
  Run([&loaded] { loaded = LoadLayoutFile(kLayout); });
  ASSERT_TRUE(loaded);
  // Index 2 is Display3, detached at the start, so its 2 both attaches it and moves the primary
  // mark there.
  EXPECT_EQ(PrimaryDisplay, 2);
  const DWORD kAttachedPrimary = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
  EXPECT_EQ(DisplayTable[0].Device.StateFlags & kAttachedPrimary, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(DisplayTable[1].Device.StateFlags & kAttachedPrimary, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(DisplayTable[2].Device.StateFlags & kAttachedPrimary, kAttachedPrimary);
}

TEST_F(FilesTest, ALayoutRotationOutsideTheFourKeepsThePendingOne) {
  DisplayTable[0].PendingRotation = 0;
  Run([] {
    Write("Global", "DisplayCount", "1");
    Write("Display1", "Attachment", "2");
    Write("Display1", "Rotation", "7");
  });
  Run([] { LoadLayoutFile(kLayout); });
  EXPECT_EQ(DisplayTable[0].PendingRotation, 0u);
  // The refused value must not reach the driver either: no request to set a rotation may have been
  // recorded.
  for (const SeenEscape& e : a->seen) EXPECT_NE(e.request(), DRVREQ_SET_ROTATION);
  Run([] {
    // Replaces only this key; the count and the attachment written above are still in the file. 3
    // is accepted where 7 was not.
    Write("Display1", "Rotation", "3");
    LoadLayoutFile(kLayout);
  });
  EXPECT_EQ(DisplayTable[0].PendingRotation, 3u);
  EXPECT_EQ(a->rotation, 3u) << "a new rotation goes to the driver at once";
}

TEST_F(FilesTest, OptionsGoRoundTheFile) {
  Run([] {
    Options.ShowInSystemTray = FALSE;
    Options.SnapToEdge = FALSE;
    Options.ApplyLayoutAfterLoad = TRUE;
    Options.NoPreferences = TRUE;  // read, never written
    DisplayTable[1].Flags &= ~DF_SHOW_ALL_MODES;
    WriteGlobalOptions(nullptr);
    // Back to the defaults between writing and reading, so that the FALSE values and
    // ApplyLayoutAfterLoad expected below have to come from the file.
    Options = GLOBAL_OPTIONS{};
    ReadGlobalOptions(nullptr);
  });
  EXPECT_FALSE(Options.ShowInSystemTray);
  EXPECT_FALSE(Options.SnapToEdge);
  EXPECT_TRUE(Options.ApplyLayoutAfterLoad);
  // It was TRUE when the options were written, but no key was stored for it, so the default stands
  // after the read.
  EXPECT_FALSE(Options.NoPreferences);
  EXPECT_TRUE(Options.HideResBelow640);
  Run([] {
    // The show-all-modes flag is stored per display, in that display's own section, and only the
    // second display had it cleared above.
    EXPECT_EQ(Read("Display1", "ShowAllModes", IniPath), "1");
    EXPECT_EQ(Read("Display2", "ShowAllModes", IniPath), "0");
    EXPECT_EQ(Read("GlobalOptions", "NoPreferences", IniPath), "(none)");
    EXPECT_EQ(Read("GlobalOptions", "DLFDirectory", IniPath), "(none)") << "no layout file used in this run";
  });
  EXPECT_STREQ(DlfDirectory, "C:\\Program Files\\Tilewain\\") << "the default is the tool's directory";
}

TEST_F(FilesTest, TheWindowsPlacementIsStoredAndAppliedWithoutResizing) {
  RECT r{};
  Run([&r] {
    HWND w = CreateWindowExA(0, "ToolHarness", "", WS_POPUP, 10, 20, 300, 200, nullptr, nullptr, nullptr, nullptr);
    WriteGlobalOptions(w);
    // Replaces the position just stored for the window at 10,20, so that a move to 30,-40 can only
    // come from the file. The negative number checks that the sign is read as well.
    WritePrivateProfileStringA("GlobalOptions", "Placement", "30,-40", IniPath);
    ReadGlobalOptions(w);
    GetWindowRect(w, &r);
    WritePrivateProfileStringA("GlobalOptions", "Placement", "junk", IniPath);
    ReadGlobalOptions(w);  // not two numbers: the window stays
    RECT again{};
    GetWindowRect(w, &again);
    // Still 30: the unreadable value neither moves the window to zero nor back to where it was
    // created.
    EXPECT_EQ(again.left, 30);
    // Windows lets only the thread that created a window destroy it, so both happen within the
    // same Run call.
    DestroyWindow(w);
  });
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.top, -40);
  // The window was created 300 by 200; the placement holds a position only and must leave that
  // size alone.
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 200);
}

TEST_F(FilesTest, AutostartMovesBetweenTheHives) {
  const char* run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Tells a missing key from a missing value. The string is built from the stored size, so a
  // terminating zero stored with the value would count as a character and make the comparison with
  // ExePath fail.
  auto has = [run](HKEY root) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, run, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::string("(no key)");
    char data[512] = {};
    DWORD size = sizeof data, type = 0;
    const bool ok = RegQueryValueExA(k, "Tilewain", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok ? std::string(data, size) : std::string("(none)");
  };
  // An old value in both hives makes the first write prove two things: it overwrites the value in
  // the chosen hive and removes the one in the other.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, run, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegSetValueExA(k, "Tilewain", 0, REG_SZ, reinterpret_cast<const BYTE*>("old"), 3);
    RegCloseKey(k);
  }
  BOOL found = FALSE;
  Run([&found] {
    Options.LoadAtStartup = TRUE;
    Options.SaveSettingsAsGlobal = TRUE;
    WriteAutostart();
    found = ReadAutostart();
  });
  EXPECT_TRUE(found);
  EXPECT_EQ(has(HKEY_LOCAL_MACHINE), std::string(ExePath)) << "the path, stored without its terminating zero";
  EXPECT_EQ(has(HKEY_CURRENT_USER), "(none)");
  // Only the hive choice changes; LoadAtStartup is still TRUE, so the value has to move from the
  // machine's hive to the user's.
  Run([] {
    Options.SaveSettingsAsGlobal = FALSE;
    WriteAutostart();
  });
  EXPECT_EQ(has(HKEY_LOCAL_MACHINE), "(none)");
  EXPECT_EQ(has(HKEY_CURRENT_USER), std::string(ExePath));
  // With the option off the value left in the user's hive must go too, and ReadAutostart then
  // finds none.
  Run([&found] {
    Options.LoadAtStartup = FALSE;
    WriteAutostart();
    found = ReadAutostart();
  });
  EXPECT_FALSE(found);
}

TEST_F(FilesTest, TheThemeSwitchIsReadFromTheUsersKey) {
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
  // Starts as TRUE so that the FALSE for the absent key has to come from the call.
  BOOL active = TRUE;
  Run([&active] { active = IsThemeActive(); });
  EXPECT_FALSE(active) << "no key";
  // "10" must give FALSE: the value counts as on only when the whole text is "1", so neither its
  // first character nor a nonzero number is enough.
  for (auto [value, want] : {std::pair{"1", TRUE}, std::pair{"0", FALSE}, std::pair{"10", FALSE}}) {
    HKEY k = nullptr;
    // Creates the key on the first pass and opens the existing one on the later passes, where the
    // value is overwritten.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegSetValueExA(k, "ThemeActive", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(k);
    Run([&active] { active = IsThemeActive(); });
    EXPECT_EQ(active, want) << value;
  }
}

}  // namespace
}  // namespace tilewain_test
