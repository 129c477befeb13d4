// Applying with the fifteen-second question: the order of the mode changes, the revert on No or on the
// sixteenth tick, Yes, rotation and array records put back, the all-fail path, undo, and the mode test.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

class ApplyTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    a->array.ulFlags = MP_ARRAY_REDIRECT | MP_ARRAY_MEMBER;
    DisplayDesc da = TorquineDisplay(a, 0, true);
    da.primary = true;
    DisplayDesc db = TorquineDisplay(b, 1, true, {1024, 0});
    for (DisplayDesc* d : {&da, &db}) {
      d->modes.push_back({768, 1024, 32, 60});
      d->modes.push_back({800, 600, 32, 60});
    }
    Devices({da, db});
    Run([] { ScanDisplays(); });
    ASSERT_EQ(DisplayCount, 2);
    log_start = desktop.displays().changes().size();
  }
  // The mode changes since the scan, as "device WxH@x,y flags".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    const auto all = desktop.displays().changes();
    for (std::size_t i = log_start; i < all.size(); ++i) {
      const auto& c = all[i];
      std::string s = c.device.substr(c.device.size() - 1);
      if (c.mode) s += " " + std::to_string(c.mode->dmPelsWidth) + "x" + std::to_string(c.mode->dmPelsHeight) + "@" +
                       std::to_string(c.mode->dmPosition.x) + "," + std::to_string(c.mode->dmPosition.y);
      out.push_back(s + " " + std::to_string(c.flags));
    }
    return out;
  }
  // B becomes the primary at the origin, A moves left of it in 800 x 600.
  static void EditPrimaryAndMode() {
    DISPLAY_ENTRY &da = DisplayTable[0], &db = DisplayTable[1];
    Options.PrimaryChangePending = TRUE;
    PrimaryDisplay = 1;
    db.Device.StateFlags |= DISPLAY_DEVICE_PRIMARY_DEVICE;
    da.Device.StateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;
    db.PendingMode.dmPosition = {0, 0};
    db.PendingMode.dmFields |= DM_POSITION;
    da.PendingMode.dmPosition = {-800, 0};
    da.PendingMode.dmPelsWidth = 800;
    da.PendingMode.dmPelsHeight = 600;
    da.PendingMode.dmFields |= DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT;
  }
  // Whether the system has the display at this table position on the desktop.
  static bool DisplayAttached(int p) {
    DISPLAY_DEVICEA dd{};
    dd.cb = sizeof dd;
    return EnumDisplayDevicesA(nullptr, static_cast<DWORD>(p), &dd, 0) && (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  }
  HWND Countdown() { return GetDlgItem(sim::user::Script::find_dialog(120), 1068); }
  // The edit applied while both displays refuse their change.
  void ApplyWithEveryChangeRefused() {
    desktop.displays().fail_next_change("\\\\.\\display2", DISP_CHANGE_FAILED);
    desktop.displays().fail_next_change("\\\\.\\display1", DISP_CHANGE_FAILED);
    Run([] {
      EditPrimaryAndMode();
      ApplyChanges(nullptr, TRUE);
    });
  }

  std::shared_ptr<FakeDriver> a = std::make_shared<FakeDriver>(), b = std::make_shared<FakeDriver>();
  std::size_t log_start = 0;
  static constexpr DWORD kSaved = CDS_UPDATEREGISTRY | CDS_GLOBAL;
};

TEST_F(ApplyTest, NoAnswerInSixteenSecondsPutsTheOldPrimaryBackFirst) {
  Run([] {
    EditPrimaryAndMode();
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_FALSE(Finished()) << "the question is open";
  const std::string s = std::to_string(kSaved);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"2 1024x768@0,0 " + s, "1 800x600@-800,0 " + s}));
  script.run_for(1000);
  EXPECT_EQ(sim::user::Script::text(Countdown()), "Previous settings will restore in 15 seconds.");
  HWND question = sim::user::Script::find_dialog(120);
  EXPECT_THAT(sim::user::Script::cut_texts(question), ::testing::IsEmpty()) << "the countdown shows whole";
  EXPECT_TRUE(sim::user::Script::write_png(question, Picture("tilewain_keep_settings")));
  script.run_for(14'000);
  EXPECT_EQ(sim::user::Script::text(Countdown()), "Previous settings will restore in 1 seconds.");
  EXPECT_FALSE(Finished());
  script.run_for(1000);
  ASSERT_TRUE(Finished()) << "the sixteenth tick answers No";
  EXPECT_EQ(Changes(), (std::vector<std::string>{"2 1024x768@0,0 " + s, "1 800x600@-800,0 " + s,
                                                  "1 1024x768@0,0 " + s, "2 1024x768@1024,0 " + s}));
  EXPECT_FALSE(Options.PrimaryChangePending);
  EXPECT_FALSE(Options.ApplyInProgress);
  EXPECT_EQ(DisplayTable[0].ModeInEffect.dmPelsWidth, 1024u);
  EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, 1024);
}

// After No the table shows what the screen shows again: the old primary is the primary, in its old mode and
// place, and nothing of the refused layout stays pending.
TEST_F(ApplyTest, NoLeavesTheTableAsTheScreenIs) {
  Run([] {
    EditPrimaryAndMode();
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(PrimaryDisplay, 0);
  for (int i = 0; i < 2; ++i) {
    const DISPLAY_ENTRY& d = DisplayTable[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.PendingMode.dmPelsWidth, 1024u);
    EXPECT_EQ(d.PendingMode.dmPelsHeight, 768u);
    EXPECT_EQ(d.PendingMode.dmPosition.x, i == 0 ? 0 : 1024);
    EXPECT_EQ(d.PendingMode.dmFields, 0u);
    EXPECT_EQ(d.Device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE, i == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0u);
  }
}

TEST_F(ApplyTest, YesKeepsTheNewSettings) {
  Run([] {
    EditPrimaryAndMode();
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 1));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Changes().size(), 2u) << "nothing reverted";
  EXPECT_EQ(DisplayTable[0].ModeInEffect.dmPelsWidth, 800u);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmFields, 0u) << "the refresh cleared the change mask";
  EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, 0);
}

TEST_F(ApplyTest, WhenEveryChangeFailsNothingIsAskedAndThePrimaryChangeStaysPending) {
  ApplyWithEveryChangeRefused();
  EXPECT_TRUE(Finished());
  EXPECT_EQ(sim::user::Script::find_dialog(120), nullptr);
  EXPECT_TRUE(Options.PrimaryChangePending);
  EXPECT_FALSE(Options.ApplyInProgress);
  EXPECT_NE(DisplayTable[0].PendingMode.dmFields, 0u) << "the pending settings stay";
}

// The apply that follows a wholly failed one moves the new primary to the origin: its change is still pending.
TEST_F(ApplyTest, AfterEveryChangeFailedTheNextApplyStillMakesTheNewPrimary) {
  ApplyWithEveryChangeRefused();
  ASSERT_TRUE(Finished());
  Run([] { ApplyChanges(nullptr, TRUE); });
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 1));
  ASSERT_TRUE(Finished());
  const std::string s = std::to_string(kSaved);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"2 1024x768@0,0 " + s, "1 800x600@-800,0 " + s,
                                                  "2 1024x768@0,0 " + s, "1 800x600@-800,0 " + s}));
  EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, 0);
  EXPECT_TRUE(DisplayTable[1].AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_EQ(DisplayTable[0].ModeInEffect.dmPosition.x, -800);
  EXPECT_FALSE(Options.PrimaryChangePending);
}

// The new primary moved while the other display refused its change: the screen changed, so the user is
// asked, and No puts the old primary back.
TEST_F(ApplyTest, WhenOnlyThePrimaryChangesTheUserIsStillAsked) {
  desktop.displays().fail_next_change("\\\\.\\display1", DISP_CHANGE_FAILED);
  Run([] {
    EditPrimaryAndMode();
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_FALSE(Finished()) << "the question is open";
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(Options.PrimaryChangePending);
  EXPECT_EQ(DisplayTable[0].ModeInEffect.dmPosition.x, 0);
  EXPECT_TRUE(DisplayTable[0].AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, 1024);
  EXPECT_EQ(DisplayTable[1].PendingMode.dmFields, 0u) << "read again after the revert";
}

// Undo drops the new primary; an apply with nothing left to change asks nothing.
TEST_F(ApplyTest, AnApplyAfterUndoAsksNothing) {
  Run([] {
    EditPrimaryAndMode();
    UndoPendingChanges();
    ApplyChanges(nullptr, TRUE);
  });
  EXPECT_TRUE(Finished()) << "no question";
  EXPECT_EQ(sim::user::Script::find_dialog(120), nullptr);
  EXPECT_EQ(PrimaryDisplay, 0);
  EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, 1024);
}

TEST_F(ApplyTest, NoSendsTheOldRotationAgainWithTheOldMode) {
  Run([] {
    DISPLAY_ENTRY& d = DisplayTable[0];
    d.PendingRotation = 1;  // the settings page sends a new rotation at once
    SetRotation(&d, TRUE);
    d.PendingMode.dmPelsWidth = 768;
    d.PendingMode.dmPelsHeight = 1024;
    d.PendingMode.dmFields |= DM_PELSWIDTH | DM_PELSHEIGHT;
    ApplyChanges(nullptr, TRUE);
  });
  EXPECT_EQ(a->rotation, 1u);
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(a->rotation, 0u);
  const SeenEscape* last = nullptr;
  for (const SeenEscape& e : a->seen)
    if (e.request() == DRVREQ_SET_ROTATION) last = &e;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Dword(20), 1024u);
  EXPECT_EQ(last->Dword(24), 768u);
  EXPECT_EQ(last->Dword(32), 0u);
  EXPECT_EQ(Changes().back(), "1 1024x768@0,0 " + std::to_string(kSaved));
}

// A display turned and detached in one edit comes back on No: turned back, attached, at its old place.
TEST_F(ApplyTest, NoBringsBackATurnedDisplayThatWasDetached) {
  Run([] {
    DISPLAY_ENTRY& d = DisplayTable[1];
    d.PendingRotation = 1;  // the settings page sends a new rotation at once
    SetRotation(&d, TRUE);
    d.Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    d.PendingMode.dmFields |= kModeBits;
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_FALSE(Finished()) << "the question is open";
  ASSERT_FALSE(DisplayAttached(1)) << "the apply detached it";
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(b->rotation, 0u);
  EXPECT_TRUE(DisplayAttached(1));
  const DISPLAY_ENTRY& d = DisplayTable[1];
  EXPECT_TRUE(d.AppliedStateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(d.ModeInEffect.dmPelsWidth, 1024u);
  EXPECT_EQ(d.ModeInEffect.dmPosition.x, 1024);
}

// A display the apply takes off the desktop loses the bits its driver's answers gave it: the refresh
// cannot open it, so no page offers rotation, TV or rules for it, and no request is sent to its driver.
TEST_F(ApplyTest, ADisplayTakenOffTheDesktopKeepsNoDriverBits) {
  constexpr uint32_t kDriverBits = DF_ROTATE | DF_TV | DF_RULES;
  ASSERT_EQ(DisplayTable[1].Flags & kDriverBits, kDriverBits) << "the scan asked the attached display's driver";
  ASSERT_NE(DisplayTable[1].TvRanges[0].Step, 0) << "and read its TV ranges";
  Run([] {
    DISPLAY_ENTRY& d = DisplayTable[1];
    d.Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    d.PendingMode.dmFields |= kModeBits;
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_FALSE(DisplayAttached(1)) << "the apply detached it";
  const std::size_t asked = b->seen.size();
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 1));  // Yes: kept
  ASSERT_TRUE(Finished());
  const DISPLAY_ENTRY& d = DisplayTable[1];
  EXPECT_FALSE(d.AppliedStateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(d.Flags & (kDriverBits | DF_ARRAY_CONFIG), 0u);
  for (const TV_ADJUSTMENT& r : d.TvRanges) EXPECT_EQ(r.Step, 0) << "the TV Out page offers no adjustment";
  EXPECT_EQ(b->seen.size(), asked) << "nothing was asked of the detached display's driver";
}

TEST_F(ApplyTest, NoWritesTheArrayRecordInEffectBackAndRelabelsTheTile) {
  Run([] {
    DISPLAY_ENTRY& d = DisplayTable[0];
    d.ArrayConfig->lOverlapX = 48;
    d.PendingMode.dmFields |= DM_POSITION;
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  ASSERT_EQ(a->arrays_set.size(), 1u);
  EXPECT_EQ(a->arrays_set[0].lOverlapX, 0);
  EXPECT_EQ(a->arrays_set[0].ulFlags, 0u) << "the redirect and member bits are not sent back";
  EXPECT_EQ(DisplayTable[0].ArrayConfig->ulFlags, MP_ARRAY_REDIRECT | MP_ARRAY_MEMBER) << "the tool's copy keeps them";
  EXPECT_TRUE(DisplayTable[0].Flags & DF_RELABEL);
}

// The old primary's array record goes back on No as every other display's does, although its change mask
// is cleared when it is put back first.
TEST_F(ApplyTest, NoPutsTheOldPrimarysArrayRecordBackToo) {
  Run([] {
    DisplayTable[0].ArrayConfig->lOverlapX = 48;
    EditPrimaryAndMode();
    ApplyChanges(nullptr, TRUE);
  });
  ASSERT_TRUE(script.click_item(sim::user::Script::find_dialog(120), 2));
  ASSERT_TRUE(Finished());
  const std::string s = std::to_string(kSaved);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"2 1024x768@0,0 " + s, "1 800x600@-800,0 " + s,
                                                  "1 1024x768@0,0 " + s, "2 1024x768@1024,0 " + s}));
  ASSERT_EQ(a->arrays_set.size(), 1u) << "the record in effect written back";
  EXPECT_EQ(a->arrays_set[0].lOverlapX, 0);
  EXPECT_EQ(DisplayTable[0].ArrayConfig->lOverlapX, 0);
  EXPECT_TRUE(DisplayTable[0].Flags & DF_RELABEL);
  EXPECT_TRUE(b->arrays_set.empty()) << "the other display's record did not change";
}

TEST_F(ApplyTest, UndoDropsEveryPendingChange) {
  Run([] {
    EditPrimaryAndMode();
    UndoPendingChanges();
  });
  EXPECT_EQ(PrimaryDisplay, 0);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 1024u);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmFields, 0u);
  EXPECT_EQ(DisplayTable[1].Device.StateFlags, DisplayTable[1].AppliedStateFlags);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ApplyTest, TheModeTestShowsThePendingModeForFiveSecondsAndPutsTheDisplayBack) {
  std::vector<DWORD> sleeps;
  desktop.hooks.sleep = [&](DWORD ms) { sleeps.push_back(ms); };
  BOOL drawn = FALSE;
  Run([&drawn] {
    DISPLAY_ENTRY& d = DisplayTable[1];
    d.PendingMode.dmPelsWidth = 800;
    d.PendingMode.dmPelsHeight = 600;
    drawn = TestMode(&d);
  });
  script.run_for(6000);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(drawn);
  EXPECT_EQ(sleeps, std::vector<DWORD>{5000});
  EXPECT_EQ(Changes(), (std::vector<std::string>{"2 0x0@1024,0 1", "2 800x600@1024,0 0", "2 1024x768@1024,0 1"}))
      << "detached, shown with the pending mode on its own DC, attached again";
  EXPECT_FALSE(Options.ApplyInProgress);
}

}  // namespace
}  // namespace tilewain_test
