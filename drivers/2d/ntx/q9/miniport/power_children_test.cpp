// Power callbacks, child enumeration, the interface query and the display-switch requests, on the
// miniport's doubles of the display layer and the multimedia library.
#include <cstring>
#include <string>
#include <vector>

#include "inc/mmlib.h"
#include "mp_display.h"
#include "tests/mp_fixture.h"

namespace mp_test {
namespace {

// Logs into the same list as the display layer's double, so one comparison checks the order of
// library notices and layer calls together.
ULONG MmNotice(PVOID, ULONG code) {
  D().dal_calls.push_back("mmnotify " + std::to_string(code));
  return 0;
}

// Sets up two heads that point at each other and share one adapter block and one layer instance.
// Each test starts with both heads powered on and then changes just the fields its case depends
// on. The helpers build the structures the video port would pass and call the miniport's callbacks
// directly.
class PowerChildren : public MiniportTest {
 protected:
  void SetUp() override {
    ext = Find(0);
    partner = Find(1);
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(partner, nullptr);
    for (PHW_DEVICE_EXTENSION e : {ext, partner}) {
      e->pDalInstance = &dal;
      e->pShared = &shared;
      e->ulControllerCount = 2;
      // Three children are displays 0 to 2, so monitor ids ending in 3 or 9 name displays the
      // adapter does not have. In an enumeration they take indices 1 to 3, after the ACPI child at
      // index 0, and index 4 is the end.
      e->ulChildCount = 3;
      // State 1 is "on". State 0 would mean that initialization has not ended, and power requests
      // would then be accepted without doing anything.
      e->ulPowerState = 1;
    }
    ext->pPartner = partner;
    partner->pPartner = ext;
    // This makes the partner the second head. The view-conflict test relies on it when it expects
    // the configuration request to name view 1.
    partner->ulDisplayIndex = 1;
  }

  // The callbacks as the video port calls them.
  VP_STATUS SetPower(PHW_DEVICE_EXTENSION e, ULONG id, ULONG state) {
    VIDEO_POWER_MANAGEMENT pm{sizeof pm, 1, state};
    return MPSetPowerState(e, id, &pm);
  }
  VP_STATUS GetPower(PHW_DEVICE_EXTENSION e, ULONG id, ULONG state) {
    VIDEO_POWER_MANAGEMENT pm{sizeof pm, 1, state};
    // The state is a question here, not an order: the status returned says whether the child
    // supports it.
    return MPGetPowerState(e, id, &pm);
  }
  // Runs the child callback for index 0 .. last and collects the answers and UIds.
  std::vector<std::pair<VP_STATUS, ULONG>> Enumerate(PHW_DEVICE_EXTENSION e, ULONG last, ULONG acpi = 0) {
    std::vector<std::pair<VP_STATUS, ULONG>> out;
    // The bound is inclusive, so the result holds last + 1 answers: Enumerate(ext, 4) asks for
    // indices 0 to 4 and returns five pairs.
    for (ULONG i = 0; i <= last; ++i) {
      VIDEO_CHILD_ENUM_INFO info{sizeof info, 128, i, acpi, nullptr};
      VIDEO_CHILD_TYPE type{};
      UCHAR descriptor[128] = {};
      ULONG uid = 0, unused = 0;
      const VP_STATUS s = MPGetVideoChildDescriptor(e, &info, &type, descriptor, &uid, &unused);
      // The UId is kept just for a reported child. Other answers are stored with 0, so the
      // expected lists can state {status, 0} whatever the callback left in uid.
      out.push_back({s, s == VIDEO_ENUM_MORE_DEVICES ? uid : 0});
    }
    return out;
  }

  // Only the address matters: it gives both heads a non-null layer instance, and this file never
  // reads the integer.
  int dal = 0;
  MP_SHARED_ADAPTER shared{};
  PHW_DEVICE_EXTENSION ext = nullptr;
  PHW_DEVICE_EXTENSION partner = nullptr;
};

TEST_F(PowerChildren, AdapterGoesDownAndUpInOrder) {
  ext->ulStatusFlags |= MP_STATUS_MM_INTERRUPTS;
  ext->apfnMmEntries[MM_ENTRY_NOTIFY] = reinterpret_cast<PVOID>(MmNotice);
  // The mode and the pending switch start non-zero so that the power-down can be seen to clear
  // them.
  ext->ulModeSet = 1;
  ext->ulSwitchPending = 1;
  // The power-up must find this display again: "outputpower 1 1" below is display 1 put into state
  // 1.
  ext->ulLastMonitorDisplay = 1;
  ASSERT_EQ(SetPower(ext, MP_CHILD_ADAPTER, VideoPowerOff), NO_ERROR);
  // The layer is given 2 for "down" while the extension records the requested state 4, so the two
  // numberings must not be mixed.
  EXPECT_EQ(D().dal_calls, (std::vector<std::string>{"mmnotify 7", "adapterpower 2"}))
      << "the library hears of the power-down before the layer and the chip go down";
  EXPECT_EQ(ext->ulPowerState, 4u);
  EXPECT_EQ(ext->ulModeSet, 0u);
  EXPECT_EQ(ext->ulSwitchPending, 0u);

  D().dal_calls.clear();
  // Non-zero starting values show that the power-up resets both words, the array word to -1 and
  // the single word to 0.
  shared.alPowerUpWords[0] = 5;
  shared.ulPowerUpWord = 5;
  ASSERT_EQ(SetPower(ext, MP_CHILD_ADAPTER, VideoPowerOn), NO_ERROR);
  // The order is the reverse of the power-down: the adapter comes first and the library hears
  // last, once the chip and the display are up again.
  EXPECT_EQ(D().dal_calls, (std::vector<std::string>{"adapterpower 1", "outputpower 1 1", "mmnotify 9"}))
      << "no mode since the power-down: the last monitor is switched on";
  EXPECT_EQ(ext->ulPowerState, 1u);
  EXPECT_TRUE(shared.ulFlags & MP_SHARED_POWER_UP_DONE);
  EXPECT_EQ(shared.alPowerUpWords[0], -1);
  EXPECT_EQ(shared.ulPowerUpWord, 0u);

  EXPECT_EQ(SetPower(ext, MP_CHILD_ADAPTER, VideoPowerOn), ERROR_INVALID_PARAMETER) << "already on";
}

TEST_F(PowerChildren, RequestsBeforeInitializeEndAreAcceptedWithoutAction) {
  ext->ulPowerState = 0;
  EXPECT_EQ(SetPower(ext, MP_CHILD_ADAPTER, VideoPowerOff), NO_ERROR);
  EXPECT_EQ(ext->ulPowerState, 0u);
  EXPECT_TRUE(D().dal_calls.empty());
}

TEST_F(PowerChildren, SecondFunctionLeavesThePowerToTheFirst) {
  partner->aulCaps[1] |= MP_CAP1_SECOND_FUNCTION;
  // The request is answered with success rather than an error, although neither the recorded state
  // nor the layer changes.
  EXPECT_EQ(SetPower(partner, MP_CHILD_ADAPTER, VideoPowerOff), NO_ERROR);
  EXPECT_EQ(partner->ulPowerState, 1u);
  EXPECT_TRUE(D().dal_calls.empty());
}

// The refusal code depends on the child: state 6 gives "invalid function" for the adapter but
// "invalid parameter" for a monitor. The adapter accepts state 5, and a child id such as 0x200 is
// refused for state 0.
TEST_F(PowerChildren, PowerStateQueryMatrix) {
  struct Case {
    ULONG id;
    ULONG state;
    VP_STATUS status;
  } cases[] = {
      {MP_CHILD_ADAPTER, 1, NO_ERROR},          {MP_CHILD_ADAPTER, 5, NO_ERROR},
      {MP_CHILD_ADAPTER, 6, ERROR_INVALID_FUNCTION}, {MP_CHILD_MONITOR | 1, 4, NO_ERROR},
      {MP_CHILD_MONITOR | 1, 6, ERROR_INVALID_PARAMETER}, {0x80000004, 2, NO_ERROR},
      {0x80000006, 2, ERROR_INVALID_PARAMETER},  {0x200, 3, NO_ERROR},
      {0x200, 0, ERROR_INVALID_PARAMETER},       {0x20000000, 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPower(ext, c.id, c.state), c.status) << std::hex << c.id << " state " << c.state;
  }
}

TEST_F(PowerChildren, MonitorPowerSwitchesOneDisplayOrTheWholeView) {
  // Mask 0x5 is displays 0 and 2. Display 1 is left out, so a loop over all three displays would
  // show up as an extra call.
  ext->ulViewDisplays = 0x5;
  ASSERT_EQ(SetPower(ext, MP_CHILD_MONITOR | 2, VideoPowerStandBy), NO_ERROR);
  EXPECT_EQ(D().dal_calls, std::vector<std::string>{"outputpower 2 2"});
  EXPECT_EQ(ext->ulLastMonitorDisplay, 2u);
  // With a mode set and just one monitor reported to the system, that monitor stands for the whole
  // view: a request for monitor 0 must reach display 2 as well. Without these settings the request
  // above switched its own display alone.
  ext->ulModeSet = 1;
  ext->FeatureFlags.ulDisable2 |= MPF2_DISABLE_MULTIMON_ENUM;
  D().dal_calls.clear();
  ASSERT_EQ(SetPower(ext, MP_CHILD_MONITOR | 0, VideoPowerOn), NO_ERROR);
  EXPECT_EQ(D().dal_calls, (std::vector<std::string>{"displaypower 0 1", "displaypower 2 1"}));
  EXPECT_EQ(ext->ulDisplayPowerMask & 0x5, 0x5u);
  EXPECT_EQ(SetPower(ext, MP_CHILD_MONITOR | 0, 7), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPower(ext, MP_CHILD_MONITOR | 9, VideoPowerOn), ERROR_INVALID_PARAMETER)
      << "a monitor the adapter does not have";
}

TEST_F(PowerChildren, EnumerationReportsEveryDisplayOrOnlyTheFirstUnderDisableMultiMonEnum) {
  D().dal_edids = {{0, std::vector<UCHAR>(128, 1)}, {1, std::vector<UCHAR>(128, 2)}, {2, std::vector<UCHAR>(128, 3)}};
  constexpr VP_STATUS kMore = VIDEO_ENUM_MORE_DEVICES, kInvalid = VIDEO_ENUM_INVALID_DEVICE,
                      kEnd = VIDEO_ENUM_NO_MORE_DEVICES;
  // Index 0 is the ACPI child and index n is display n - 1. Index 2 is therefore display 1, whose
  // id 0x10000001 becomes 0x10000081 with the EDID bit.
  auto all = Enumerate(ext, 4);
  EXPECT_EQ(all, (std::vector<std::pair<VP_STATUS, ULONG>>{
                     {kInvalid, 0}, {kMore, 0x10000080}, {kMore, 0x10000081}, {kMore, 0x10000082}, {kEnd, 0}}))
      << "the ACPI child without an id is invalid; each display with an EDID has UId bit 0x80";
  // The enumeration above ran to its end, so this one starts afresh: display 0 is reported again,
  // and displays 1 and 2 are now invalid rather than missing.
  ext->FeatureFlags.ulDisable2 |= MPF2_DISABLE_MULTIMON_ENUM;
  auto first = Enumerate(ext, 4);
  EXPECT_EQ(first, (std::vector<std::pair<VP_STATUS, ULONG>>{
                       {kInvalid, 0}, {kMore, 0x10000080}, {kInvalid, 0}, {kInvalid, 0}, {kEnd, 0}}));
  EXPECT_EQ(ext->ulChildEnumeration, 1u);
  EXPECT_EQ(ext->ulChildReported, 0u) << "the end of an enumeration lets the next one report again";
}

// The system names display 1 as its ACPI child, so index 0 reports it under that id. Index 2,
// where display 1 would normally appear, must then be invalid, while display 0 at index 1 is
// unaffected. The monitor mask ends as 0x2, the bit of display 1.
TEST_F(PowerChildren, DisplayReportedAsTheAcpiChildIsNotReportedTwice) {
  const ULONG acpi = MP_CHILD_MONITOR | 1;
  auto r = Enumerate(ext, 3, acpi);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (std::pair<VP_STATUS, ULONG>{VIDEO_ENUM_MORE_DEVICES, acpi}));
  EXPECT_EQ(r[2].first, VIDEO_ENUM_INVALID_DEVICE) << "display 1 at its own index";
  EXPECT_EQ(r[1].first, VIDEO_ENUM_MORE_DEVICES);
  EXPECT_EQ(ext->ulMonitorOnMask, 0x2u);
}

TEST_F(PowerChildren, DriverInterfaceIsOfferedOnTheFirstHeadOnly) {
  static const GUID kGuid = {0xC93D3530, 0xC847, 0x447F, {0x9B, 0x9E, 0x65, 0x78, 0x41, 0xD5, 0x7E, 0xED}};
  int routine = 0;
  MP_DRIVER_INTERFACE offered{};
  // The query starts out acceptable in type, size and version. Each refusal below comes from one
  // changed condition: no stored routine, the second head, a size one byte short, or another GUID.
  QUERY_INTERFACE q{&kGuid, static_cast<USHORT>(MP_DRIVER_INTERFACE_SIZE), 1, &offered.Header, nullptr};
  EXPECT_EQ(MPQueryInterface(ext, &q), VIDEO_INTERFACE_NOT_IMPLEMENTED) << "no routine stored yet";
  shared.pvQueryInterfaceRoutine = &routine;
  EXPECT_EQ(MPQueryInterface(partner, &q), VIDEO_INTERFACE_NOT_IMPLEMENTED);
  q.Size = static_cast<USHORT>(MP_DRIVER_INTERFACE_SIZE - 1);
  EXPECT_EQ(MPQueryInterface(ext, &q), VIDEO_INTERFACE_NOT_IMPLEMENTED);
  q.Size = static_cast<USHORT>(MP_DRIVER_INTERFACE_SIZE);
  ASSERT_EQ(MPQueryInterface(ext, &q), NO_ERROR);
  EXPECT_EQ(offered.pvRoutine, &routine);
  EXPECT_EQ(offered.Header.Version, 1);
  static const GUID kOther = {1, 2, 3, {4}};
  q.InterfaceType = &kOther;
  EXPECT_EQ(MPQueryInterface(ext, &q), VIDEO_INTERFACE_NOT_IMPLEMENTED);
}

TEST_F(PowerChildren, DualViewStaysOffWhileThePartnerIsRotated) {
  partner->ulRotationAngle = 90;
  partner->FeatureFlags.ulDisable3 |= MPF3_DISABLE_DUALVIEW_IF_ROTATED;
  const ULONG on = 1;
  // The request itself succeeds while the partner is rotated by 90 degrees. The change is recorded
  // as pending, and the view is not enabled.
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_SWITCH_DUALVIEW, &on, 4, nullptr, 0), NO_ERROR);
  EXPECT_EQ(ext->ulDisplayChangePending, 1u);
  EXPECT_TRUE(D().dal_enabled.empty()) << "the view stays disabled";
  DAL_MODE mode{0, 1024, 768, 32, 60};
  // Setting a mode is refused too, so the view cannot be brought up by this other route while the
  // partner is rotated.
  EXPECT_EQ(Request(ext, IOCTL_MP_SET_VIEW_MODE, &mode, sizeof mode, nullptr, 0), ERROR_INVALID_PARAMETER);
  // Unrotated, the switch enables the view and enumerates the children again.
  partner->ulRotationAngle = 0;
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_SWITCH_DUALVIEW, &on, 4, nullptr, 0), NO_ERROR);
  EXPECT_EQ(ext->ulDisplayChangePending, 0u);
  EXPECT_EQ(D().dal_enabled.size(), 1u);
  EXPECT_TRUE(ext->ulViewState & MP_VIEW_ENABLED);
  EXPECT_GE(port.adapter_of(ext)->enumerations(), 1u);
}

TEST_F(PowerChildren, ChildStateRecordsMustBeWhole) {
  struct Case {
    const char* what;
    std::vector<ULONG> record;  // count, then the entries
    // A record is one count word and two words per entry, so one entry takes 4 + 8 = 12 bytes. The
    // huge count 0x20000001 times 8 wraps to 8 in 32 bits, and adding 4 gives exactly 12: a check
    // that multiplies first would accept it.
    ULONG length;
    VP_STATUS status;
  } cases[] = {
      {"one entry", {1, MP_CHILD_MONITOR | 0, 1}, 12, NO_ERROR},
      {"count beyond the buffer", {2, MP_CHILD_MONITOR | 0, 1}, 12, ERROR_INVALID_PARAMETER},
      {"huge count", {0x20000001, MP_CHILD_MONITOR | 0, 1}, 12, ERROR_INVALID_PARAMETER},
      {"a monitor the adapter does not have", {1, MP_CHILD_MONITOR | 3, 1}, 12, ERROR_INVALID_PARAMETER},
      {"shorter than one entry", {1, 0, 0}, 8, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Display 1 is already staged. An accepted record for display 0 adds its bit, giving 0x3, and
    // a refused one must leave 0x2, even when part of the record was readable.
    ext->ulStagedDisplays = 0x2;
    ext->ulSwitchPending = 0;
    EXPECT_EQ(Request(ext, IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, c.record.data(), c.length, nullptr, 0),
              c.status)
        << c.what;
    EXPECT_EQ(ext->ulStagedDisplays, c.status == NO_ERROR ? 0x3u : 0x2u) << c.what << ": nothing staged";
    // No valid answer is 9, so a value that was never written cannot pass for one.
    ULONG answer = 9;
    EXPECT_EQ(Request(ext, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, c.record.data(), c.length, &answer, 4),
              c.status == NO_ERROR ? ERROR_INVALID_PARAMETER /* no display BIOS here */ : c.status)
        << c.what;
  }
}

TEST_F(PowerChildren, ValidationAfterAModeSetChecksTheConnectedDisplays) {
  ext->ulModeSet = 1;
  shared.ulFlags |= MP_SHARED_DISPLAY_CHECK_PENDING;  // no hand-over to the display driver
  struct Case {
    ULONG connected;
    ULONG display;
    ULONG answer;
  } cases[] = {{0x3, 1, 1}, {0x1, 1, 0}, {0x1, 0, 1}};
  // The answer is 1 when the requested display is among the connected ones: display 1 is bit 0x2,
  // which is in 0x3 but not in 0x1.
  for (const Case& c : cases) {
    D().dal_connected = c.connected;
    const ULONG record[3] = {1, MP_CHILD_MONITOR | c.display, 1};
    ULONG answer = 9, n = 0;
    ASSERT_EQ(Request(ext, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record, 12, &answer, 4, &n), NO_ERROR);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(answer, c.answer) << std::hex << c.connected << " " << c.display;
  }
}

// With the display-switch hot key's switch (7) on, the validation hands the switch to the display driver: the
// requested displays go in the message's third word, where the layer takes them, and the answer is 0 (the
// operating system does not switch). With the switch off nothing is posted and the check goes on.
TEST_F(PowerChildren, ValidationHandsTheSwitchToTheDisplayDriverWhenItsSwitchIsOn) {
  ext->ulModeSet = 1;
  struct Case {
    // Both the top bit and the lowest bit must be set for the switch to count as on. Flags 0x01
    // and 0x80 each have one of them, and the check then goes on to the connected displays.
    UCHAR flags;  // the switch's flag byte
    bool posted;
    ULONG answer;
  } cases[] = {{0x81, true, 0}, {0x01, false, 1}, {0x80, false, 1}};
  for (const Case& c : cases) {
    std::vector<ULONG> payload;
    // Answers the layer's requests in place of the double. The 16-byte header is words 0 to 3, so
    // a request's own data starts at word 4.
    D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG length, PVOID reply, ULONG, PULONG) -> ULONG {
      const auto* in = reinterpret_cast<const ULONG*>(r);
      if (r->ulCode == DALREQ_ADAPTER_GET_SWITCH) {
        EXPECT_EQ(length, 48u);
        EXPECT_EQ(in[6], 7u) << "the switch number";
        static_cast<UCHAR*>(reply)[8] = c.flags;
      } else if (r->ulCode == DALREQ_ADAPTER_POST_MESSAGE) {
        EXPECT_EQ(length, 32u);
        // The posted message is 32 bytes, the header and four words of payload. The first payload
        // word is the payload's own size, 16.
        payload.assign(in + 4, in + 8);
      } else if (r->ulCode == DALREQ_ADAPTER_DETECT_DISPLAYS) {
        const ULONG connected = 0x3;
        // Both displays are reported as connected, so when nothing is posted the check finds them
        // and the answer is 1.
        std::memcpy(static_cast<UCHAR*>(reply) + 4, &connected, 4);
      }
      return DAL_RESULT_OK;
    };
    const ULONG record[5] = {2, MP_CHILD_MONITOR | 0, 1, MP_CHILD_MONITOR | 1, 1};
    ULONG answer = 9;
    ASSERT_EQ(Request(ext, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record, sizeof record, &answer, 4), NO_ERROR);
    EXPECT_EQ(answer, c.answer) << int(c.flags);
    if (c.posted) {
      ASSERT_EQ(payload.size(), 4u);
      EXPECT_EQ(payload[0], 16u);
      EXPECT_EQ(payload[2], 0x3u) << "the requested displays in the third word";
    } else {
      EXPECT_TRUE(payload.empty()) << int(c.flags);
    }
  }
  // The hook holds references to variables of the loop body, which no longer exist here, so it
  // must not stay installed.
  D().dal_hook = nullptr;
}

TEST_F(PowerChildren, ChildStateFollowsTheViewAndThePartner) {
  ext->ulViewDisplays = 0x1;
  partner->ulViewDisplays = 0x2;
  // Ids such as 256 and 528 name a display by kind, not by number, and are resolved through these
  // masks. Id 256 finds the CRT, display 0 in this head's view, and gives 1. Id 528 finds the DFP,
  // display 1 in the partner's view, and gives 3.
  for (PHW_DEVICE_EXTENSION e : {ext, partner}) {
    e->aulDisplayKindMasks[0] = 0x1;  // CRT
    e->aulDisplayKindMasks[3] = 0x2;  // DFP
  }
  struct Case {
    ULONG id;
    ULONG os;
    // A display of the partner counts as active, with state 3, just when both views are set and
    // the system is XP. Under Windows 2000, or with one view set, the same id gives 0.
    bool both;
    ULONG state;
  } cases[] = {
      {MP_CHILD_MONITOR | 0, MP_OS_XP, false, 1},  {MP_CHILD_MONITOR | 1, MP_OS_XP, false, 0},
      {MP_CHILD_MONITOR | 1, MP_OS_XP, true, 3},   {MP_CHILD_MONITOR | 1, MP_OS_2000, true, 0},
      {256, MP_OS_XP, false, 1},                   {528, MP_OS_XP, true, 3},
      {0x80000003, MP_OS_XP, true, 0},             {0x30000000, MP_OS_XP, true, 0},
  };
  for (const Case& c : cases) {
    g_MPDriver.ulOsVersion = c.os;
    shared.ulFlags = c.both ? MP_SHARED_BOTH_VIEWS_SET : 0;
    ULONG state = 9, n = 0;
    ASSERT_EQ(Request(ext, IOCTL_VIDEO_GET_CHILD_STATE, &c.id, 4, &state, 4, &n), NO_ERROR);
    EXPECT_EQ(state, c.state) << std::hex << c.id;
  }
  // With this switch the two top bits are added to the ordinary state: display 0 is active, so 1
  // becomes 0xC0000001.
  ext->FeatureFlags.ulDisable3 |= MPF3_DISABLE_OS_MODE_PRUNING;
  const ULONG id = MP_CHILD_MONITOR | 0;
  ULONG state = 0;
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_GET_CHILD_STATE, &id, 4, &state, 4), NO_ERROR);
  EXPECT_EQ(state, 0xC0000001u);
}

TEST_F(PowerChildren, ViewConflictMovesThePartnersDisplays) {
  struct Case {
    // The kind selects how the partner gives way. Kind 2 gives controller 0 the layer's reduced
    // mask, so 0x1 becomes 0x4, and it is refused if nothing changes. Kind 3 empties controller 1.
    // Kind 7 has the layer assign displays again. Kind 5 is refused. The flag byte is set on the
    // records that were changed.
    ULONG kind;
    ULONG dropped;
    VP_STATUS result;
    ULONG mask0, mask1;       // display masks (+40) sent for controllers 0 and 1
    UCHAR flags0, flags1;     // request flags (+68)
  } cases[] = {
      {2, 0x1, ERROR_INVALID_PARAMETER, 0, 0, 0, 0},  // the partner's mask stays: nothing to drop
      {2, 0x4, NO_ERROR, 0x4, 0x2, 0x1, 0},
      {3, 0, NO_ERROR, 0x1, 0, 0, 0x1},
      {7, 0, NO_ERROR, 0x1, 0x2, 0x1, 0x1},
      {5, 0, ERROR_INVALID_PARAMETER, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    D().dal_dropped_mask = c.dropped;
    std::vector<UCHAR> sent;
    // The starting value differs from any mask expected here, so the comparison for kind 7 fails
    // if the assignment was never requested.
    ULONG assigned0 = 0xFFFF;  // the display mask asked for controller 0 by the assignment
    D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG length, PVOID reply, ULONG, PULONG) -> ULONG {
      auto* b = static_cast<UCHAR*>(reply);
      if (r->ulCode == DALREQ_CONTROLLER_GET_CONFIG) {
        EXPECT_EQ(r->ulView, 1u) << "the partner's configuration";
        // The partner drives display 0 from controller 0 and display 1 from controller 1.
        const ULONG mask = r->ulIndex == 0 ? 0x1 : 0x2;
        std::memcpy(b + 40, &mask, 4);
        // Fills bytes 16 to 23 with a visible pattern, so that zeros in the record sent later
        // prove they were cleared and not merely empty from the start.
        std::memset(b + 16, 0xEE, 8);
      } else if (r->ulCode == DALREQ_CONTROLLER_SET_DISPLAYS) {
        // One entry per record: {24, controller, width, height, refresh, 0}.
        std::memcpy(&assigned0, reinterpret_cast<const UCHAR*>(r) + 24, 4);
        // The total is 4 + 2 * 24 = 52 bytes. Controller 0 is given 800 x 600 at 75, and
        // controller 1 gets no mode.
        const ULONG entries[13] = {52, 24, 0, 800, 600, 75, 0, 24, 1, 0, 0, 0, 0};
        std::memcpy(b, entries, sizeof entries);
      } else if (r->ulCode == DALREQ_CONTROLLER_SET_CONFIG) {
        sent.assign(reinterpret_cast<const UCHAR*>(r), reinterpret_cast<const UCHAR*>(r) + length);
      }
      return DAL_RESULT_OK;
    };
    EXPECT_EQ(ulMPResolveViewConflict(ext, 0, c.kind), static_cast<ULONG>(c.result)) << c.kind;
    if (c.result != NO_ERROR) {
      EXPECT_TRUE(sent.empty()) << c.kind;
      continue;
    }
    // Both controllers go in one request: the 16-byte header and then two records, even when just
    // one of them changed.
    ASSERT_EQ(sent.size(), 16u + 2 * sizeof(DAL_CONTROLLER_CONFIG)) << c.kind;
    const UCHAR* r0 = sent.data() + 16;
    const UCHAR* r1 = r0 + sizeof(DAL_CONTROLLER_CONFIG);
    ULONG m0, m1, cleared;
    std::memcpy(&m0, r0 + 40, 4);
    std::memcpy(&m1, r1 + 40, 4);
    std::memcpy(&cleared, r0 + 16, 4);
    // For kind 7 the masks come from the assignment, so the table's mask columns do not apply and
    // the block below checks them.
    if (c.kind != 7) {
      EXPECT_EQ(m0, c.mask0) << c.kind;
      EXPECT_EQ(m1, c.mask1) << c.kind;
    }
    EXPECT_EQ(cleared, 0u) << c.kind;
    EXPECT_EQ(r0[68], c.flags0) << c.kind;
    EXPECT_EQ(r1[68], c.flags1) << c.kind;
    EXPECT_EQ(r0[48] | r1[48], 0) << c.kind << ": the expansion value is left as read";
    if (c.kind == 7) {
      // Each record takes the mode the assignment found and the displays it asked for, and keeps its
      // size and controller words.
      ULONG w[12];
      std::memcpy(w, r0, sizeof w);
      EXPECT_EQ(w[0], 0u);
      EXPECT_EQ(w[1], 0u);
      EXPECT_EQ(w[2], 800u);
      EXPECT_EQ(w[3], 600u);
      // Words 4 to 9 are bytes 16 to 39. Words 4 and 5 were read as 0xEE bytes, so they must have
      // been cleared.
      for (int k = 4; k < 10; ++k) EXPECT_EQ(w[k], 0u) << k;
      EXPECT_EQ(m0, assigned0);
      EXPECT_EQ(w[11], 75u);
      ULONG controller1, refresh1;
      std::memcpy(&controller1, r1 + 4, 4);
      std::memcpy(&refresh1, r1 + 44, 4);
      // The reply's second entry names controller 1, but the record keeps the 0 it was read with:
      // the number in the reply is checked, not copied.
      EXPECT_EQ(controller1, 0u) << "the controller word is left as read";
      EXPECT_EQ(m1, 0u) << "the other controllers are emptied";
      EXPECT_EQ(refresh1, 0u);
    }
  }
}

// The assignment's reply is checked before any record takes it: too few entries, or an entry of another
// controller or size, sends no configuration.
TEST_F(PowerChildren, ViewConflictRefusesAMalformedAssignmentReply) {
  struct Case {
    const char* name;
    // The first word is the reply's size in bytes. In the "short" case it is 28 = 4 + 24, room for
    // one entry, so the second must not be used although its words are present in the buffer.
    ULONG words[13];
  } cases[] = {
      {"short", {28, 24, 0, 800, 600, 75, 0, 24, 1, 0, 0, 0, 0}},
      {"controllers swapped", {52, 24, 1, 800, 600, 75, 0, 24, 0, 0, 0, 0, 0}},
      {"entry size", {52, 20, 0, 800, 600, 75, 0, 24, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    bool configured = false;
    D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) -> ULONG {
      if (r->ulCode == DALREQ_CONTROLLER_SET_DISPLAYS) std::memcpy(reply, c.words, sizeof c.words);
      if (r->ulCode == DALREQ_CONTROLLER_SET_CONFIG) configured = true;
      return DAL_RESULT_OK;
    };
    // Kind 7 is used because its records take their modes from the assignment's reply. The layer
    // answers OK each time, so the refusal has to come from the reply's content.
    EXPECT_EQ(ulMPResolveViewConflict(ext, 0, 7), static_cast<ULONG>(ERROR_INVALID_PARAMETER)) << c.name;
    EXPECT_FALSE(configured) << c.name;
  }
}

}  // namespace
}  // namespace mp_test
