// Mode, gamma, rotation and theater requests, and the timing change, on the miniport's doubles of the
// display layer: what the layer is asked, in which order, and what the requests answer.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "mp_display.h"
#include "tests/mp_fixture.h"

namespace mp_test {
namespace {

// Two views of one adapter, linked as partners and sharing one MP_SHARED_ADAPTER. Both structures
// are members, so each test starts with the shared state zeroed.
class Modes : public MiniportTest {
 protected:
  void SetUp() override {
    ext = Find(0);
    // The partner is needed even by tests that send requests to the first view alone, since shared
    // flags and refreshes depend on both.
    partner = Find(1);
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(partner, nullptr);
    for (PHW_DEVICE_EXTENSION e : {ext, partner}) {
      e->pDalInstance = &dal;
      e->pShared = &shared;
      e->ulControllerCount = 2;
      e->ulChildCount = 3;
    }
    ext->pPartner = partner;
    partner->pPartner = ext;
    // The partner's index differs from the first view's 0, so logged calls tell the two apart, as
    // in "refresh 1".
    partner->ulDisplayIndex = 1;
  }

  // Sends the object's own bytes as the input buffer, so T must have exactly the layout and size
  // the request expects. An array binds by reference and keeps its full size: ULONG[2] goes out as
  // 8 bytes.
  template <typename T>
  VP_STATUS Send(PHW_DEVICE_EXTENSION e, ULONG code, const T& in, void* out = nullptr, ULONG out_length = 0,
                 ULONG* returned = nullptr) {
    return Request(e, code, &in, sizeof in, out, out_length, returned);
  }
  // Sets a 32-bit mode on the first view. The surface offset 0x1000 and the pitch, equal to the
  // width, come back in the layer's log as "4096 640" for a width of 640.
  VP_STATUS SetMode(ULONG width, ULONG height, ULONG refresh, ULONG* reply = nullptr) {
    MP_SET_DISPLAY_MODE m{};
    m.Mode = {0, width, height, 32, refresh};
    m.ulSurfaceOffset = 0x1000;
    m.ulPitch = width;
    ULONG r = 0;
    const VP_STATUS s = Send(ext, IOCTL_MP_SET_DISPLAY_MODE, m, &r, sizeof r);
    // Copied whatever the status, so a caller can also look at the answer of a failed request.
    if (reply) *reply = r;
    return s;
  }
  // An ASSERT in a void helper leaves just the helper; the test itself runs on after the failure
  // is recorded.
  void Dword(const char16_t* name, ULONG v) { ASSERT_TRUE(port.registry_set_dword(AdapterOf(ext), name, v)); }
  void Bytes(const char16_t* name, std::vector<UCHAR> v) { ASSERT_TRUE(port.registry_set(AdapterOf(ext), name, v)); }
  // Tells whether the value exists; the scratch vector takes the bytes when the caller wants only
  // that answer.
  bool Stored(const char16_t* name, std::vector<UCHAR>* v = nullptr) {
    std::vector<UCHAR> none;
    return port.registry_get(AdapterOf(ext), name, v ? v : &none);
  }

  int dal = 0;
  MP_SHARED_ADAPTER shared{};
  PHW_DEVICE_EXTENSION ext = nullptr;
  PHW_DEVICE_EXTENSION partner = nullptr;
};

// The release belongs to replacing a mode that is still set. After a reset the view is already
// released, so the next set must not do it again, while the set after that must.
TEST_F(Modes, SecondSetReleasesTheViewFirstButNotAfterAReset) {
  ASSERT_EQ(SetMode(1024, 768, 60), NO_ERROR);
  ASSERT_EQ(SetMode(800, 600, 60), NO_ERROR);
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_RESET_DEVICE, nullptr, 0, nullptr, 0), NO_ERROR);
  // Drops the calls of the preparation, so the checks below see just the mode set that follows the
  // reset.
  D().dal_calls.clear();
  ASSERT_EQ(SetMode(640, 480, 60), NO_ERROR);
  EXPECT_EQ(Calls("release"), std::vector<std::string>{}) << "a reset released the view already";
  EXPECT_EQ(Calls("setmode"), std::vector<std::string>{"setmode 0 640x480x32@60 4096 640 1"});
  D().dal_calls.clear();
  ASSERT_EQ(SetMode(800, 600, 60), NO_ERROR);
  // Compares the whole log, not one kind of call, so it also proves that the release comes before
  // the set and that nothing else is asked.
  EXPECT_EQ(D().dal_calls, (std::vector<std::string>{"release 0", "setmode 0 800x600x32@60 4096 800 1"}));
  EXPECT_EQ(ext->ulModeSet, 1u);
  EXPECT_EQ(ext->LastMode.ulWidth, 800u);
}

// The override needs three things together: a timing change under way, an asked rate of 60, and a
// stored rate other than 0 and 60. Each row after the first takes one of them away.
TEST_F(Modes, ForcedRateReplacesSixtyHertzOnlyDuringATimingChange) {
  struct Case {
    const char* what;
    bool timing_change;
    bool has_rate;
    ULONG rate;
    ULONG asked;
    ULONG set;
  } cases[] = {
      {"85 during a timing change", true, true, 85, 60, 85},
      {"60 is no override", true, true, 60, 60, 60},
      {"0 is no override", true, true, 0, 60, 60},
      {"absent", true, false, 0, 60, 60},
      {"only 60 Hz is replaced", true, true, 85, 75, 75},
      {"no timing change", false, true, 85, 60, 60},
  };
  for (const Case& c : cases) {
    // Wipes what the previous row stored; without this the "absent" row would still find a rate.
    port.registry_set(AdapterOf(ext), u"OGLForceRate", {});  // empty: not a DWORD
    if (c.has_rate) Dword(u"OGLForceRate", c.rate);
    ext->ulTimingChange = c.timing_change;
    D().dal_modes_set.clear();
    ASSERT_EQ(SetMode(1024, 768, c.asked), NO_ERROR) << c.what;
    // Asserted, not expected, because the next line indexes the first element.
    ASSERT_EQ(D().dal_modes_set.size(), 1u) << c.what;
    EXPECT_EQ(D().dal_modes_set[0].ulRefreshRate, c.set) << c.what;
  }
}

TEST_F(Modes, FailedModeSetAnswersParameterErrorWithTheLayersResult) {
  // A result of 0 is the layer's refusal. The request then fails and ulModeSet stays 0, so the
  // view does not count as having a mode.
  D().dal_set_mode_result = 0;
  ULONG reply = 0xFFFF;
  EXPECT_EQ(SetMode(1024, 768, 60, &reply), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ext->ulModeSet, 0u);
}

// The miniport asks for one item at a time and stores it under the item's own name, until the
// layer answers that the request is not supported.
TEST_F(Modes, PendingRegistryItemsAreWrittenUntilTheLayerHasNoMore) {
  std::vector<std::pair<std::string, ULONG>> items = {{"DALLastMode", 0x11223344}, {"DALSelect", 7}};
  std::size_t next = 0;
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG length, PULONG) -> ULONG {
    // Running out of items gives the same answer as an unknown request; it is what ends the
    // miniport's loop.
    if (r->ulCode != DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM || next == items.size()) return DAL_RESULT_NOT_SUPPORTED;
    EXPECT_EQ(length, sizeof(DAL_REGISTRY_ITEM));
    DAL_REGISTRY_ITEM item{};
    item.ulSize = sizeof item;
    // The added 1 copies the terminating zero along with the name.
    std::memcpy(item.szName, items[next].first.c_str(), items[next].first.size() + 1);
    item.ulLength = 4;
    std::memcpy(item.aucData, &items[next].second, 4);
    std::memcpy(reply, &item, sizeof item);
    ++next;
    return DAL_RESULT_OK;
  };
  vMPSavePendingRegistryItems(ext);
  std::vector<UCHAR> v;
  ASSERT_TRUE(Stored(u"DALLastMode", &v));
  // The item's bytes are stored as they came, so 0x11223344 reads back lowest byte first.
  EXPECT_EQ(v, (std::vector<UCHAR>{0x44, 0x33, 0x22, 0x11}));
  ASSERT_TRUE(Stored(u"DALSelect", &v));
  EXPECT_EQ(v, (std::vector<UCHAR>{7, 0, 0, 0}));
}

// The switch takes two steps: the child-state request just records the wanted displays, and the
// next mode set carries them to the layer. The hook plays the layer and records what it is asked.
TEST_F(Modes, StagedDisplaySwitchIsAppliedByTheNextModeSetAndItsResultIsTheReply) {
  ext->ulViewState |= MP_VIEW_ENABLED;
  ASSERT_EQ(SetMode(1024, 768, 60), NO_ERROR);  // a mode was set: the switch is staged
  struct {
    ULONG count;
    // Each entry is a child's id and its new state. Child 0 goes off and child 2 on, so the staged
    // mask turns from 0x1 into 1 << 2 = 0x4.
    ULONG entries[2][2];
  } config{2, {{MP_CHILD_MONITOR | 0, 0}, {MP_CHILD_MONITOR | 2, 1}}};
  ext->ulViewDisplays = 0x1;
  ext->ulStagedDisplays = 0x1;
  ASSERT_EQ(Send(ext, IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, config), NO_ERROR);
  // Still pending after the request has succeeded: nothing is applied until the mode set below.
  EXPECT_EQ(ext->ulSwitchPending, 1u);
  EXPECT_EQ(ext->ulStagedDisplays, 0x4u);
  EXPECT_EQ(shared.ulSwitchWaiting, 1u);

  // The layer's side, reading each request as the layer lays it out: the object-map request names the
  // controller in the header's index (+8) and the displays at +20; the assignment's records {12,
  // controller, displays} follow the header; a configuration's display mask is at +40, its expansion
  // word at +48 and its request flags (bit 0: apply) at +68.
  std::vector<ULONG> codes;
  // Filled by the hook while the mode set runs and checked once it has returned.
  std::vector<ULONG> asked, assigned;
  std::vector<UCHAR> applied;
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG length, PVOID reply, ULONG replyLength, PULONG) -> ULONG {
    codes.push_back(r->ulCode);
    auto* b = static_cast<UCHAR*>(reply);
    const auto* in = reinterpret_cast<const UCHAR*>(r);
    auto word = [&](ULONG at) {
      ULONG v = 0;
      std::memcpy(&v, in + at, 4);
      return v;
    };
    if (r->ulCode == DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY) {
      EXPECT_EQ(length, 24u);
      asked.push_back(word(20));
      // Controller 0 gets 0x4 & 0x4 = 0x4 and controller 1 gets 0, which is where the assignment
      // {0x4, 0x0} expected below comes from.
      const ULONG mask = r->ulIndex == 0 ? (word(20) & 0x4) : 0;  // the staged displays all on controller 0
      std::memcpy(b + 4, &mask, 4);
    } else if (r->ulCode == DALREQ_CONTROLLER_SET_DISPLAYS) {
      // The header takes 16 bytes and each record 12, so the records start at 16 and 28; (28 - 16)
      // / 12 = 1 is the second one's controller.
      for (ULONG at = 16; at + 12 <= length; at += 12) {
        EXPECT_EQ(word(at), 12u);
        EXPECT_EQ(word(at + 4), (at - 16) / 12) << "the record's controller";
        assigned.push_back(word(at + 8));
      }
      // The reply has a 4-byte head and 24 bytes for each assigned record, 52 bytes for the two
      // controllers.
      EXPECT_EQ(replyLength, 4 + 24 * assigned.size());
    } else if (r->ulCode == DALREQ_CONTROLLER_GET_CONFIG) {
      std::memset(b, 0, 76);
      // Controller 0 starts on the old display and controller 1 on none, so the switch changes
      // controller 0 alone.
      const ULONG old = r->ulIndex == 0 ? 0x1 : 0x0, expansion = 0;
      std::memcpy(b + 40, &old, 4);
      std::memcpy(b + 48, &expansion, 4);
    } else if (r->ulCode == DALREQ_CONTROLLER_SET_CONFIG) {
      EXPECT_EQ(replyLength, 8u);
      // Keeps the configuration records without the 16-byte header; field() below counts its
      // offsets from there.
      applied.assign(in + 16, in + length);
      // A value unlike the mode set's own result, so the reply shows which of the two was
      // returned.
      const ULONG result = 0x77;
      std::memcpy(b + 4, &result, 4);
    } else if (r->ulCode == DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM) {
      // Ends the search for pending registry items; the OK at the end of the hook would instead
      // announce another item.
      return DAL_RESULT_NOT_SUPPORTED;
    }
    return DAL_RESULT_OK;
  };
  ULONG reply = 0;
  ASSERT_EQ(SetMode(1024, 768, 60, &reply), NO_ERROR);
  EXPECT_EQ(reply, 0x77u) << "the switch's result replaces the mode set's";
  EXPECT_EQ(asked, (std::vector<ULONG>{0x4, 0x4})) << "the staged displays, for each controller";
  EXPECT_EQ(assigned, (std::vector<ULONG>{0x4, 0x0}));
  // Two records of 76 bytes must be there before field() reads into them.
  ASSERT_EQ(applied.size(), 2u * 76);
  // Reads one word of one record: field(1, 40) takes the 4 bytes at 76 + 40 = 116.
  auto field = [&](ULONG record, ULONG at) {
    ULONG v = 0;
    std::memcpy(&v, applied.data() + 76 * record + at, 4);
    return v;
  };
  EXPECT_EQ(field(0, 40), 0x4u) << "controller 0 takes the new displays";
  EXPECT_EQ(field(0, 68), 0x1u) << "and is marked to be applied";
  EXPECT_EQ(field(1, 40), 0x0u);
  EXPECT_EQ(field(1, 68), 0x0u) << "controller 1 keeps what it had";
  EXPECT_EQ(field(0, 48) | field(1, 48), 0u) << "expansion stays as read";
  EXPECT_EQ(ext->ulSwitchPending, 0u);
  // The order matters: displays are mapped for each controller, assigned once, then the
  // configurations are read, changed and written back in a single request.
  EXPECT_EQ(codes, (std::vector<ULONG>{DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY, DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY,
                                       DALREQ_CONTROLLER_SET_DISPLAYS, DALREQ_CONTROLLER_GET_CONFIG, DALREQ_CONTROLLER_GET_CONFIG,
                                       DALREQ_CONTROLLER_SET_CONFIG, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM}));
}

TEST_F(Modes, BootInLandscapeAnswersItsDefaultOnceThenTheViewsMode) {
  ext->ulViewState |= MP_VIEW_ENABLED;
  // Differs from the default and from the stored modes in width, height and depth, so an answer
  // shows where it came from.
  D().dal_view_mode = {0, 1280, 1024, 16, 75};
  struct Case {
    const char* what;
    // Eight BCD bytes, two for each of width, height, depth and rate: 0x16 0x00 is 1600 and 0x00
    // 0x85 is 85. Each field is judged by itself, so the digit A in 0x16 0x0A costs just the
    // width.
    std::vector<UCHAR> bcd;  // empty: no value
    DAL_MODE first;
  } cases[] = {
      {"no value", {}, {0, 1024, 768, 32, 60}},
      {"1600 x 1200 x 32 at 85", {0x16, 0x00, 0x12, 0x00, 0x00, 0x32, 0x00, 0x85}, {0, 1600, 1200, 32, 85}},
      {"a digit above 9 keeps that field's default", {0x16, 0x0A, 0x12, 0x00, 0x00, 0x32, 0x00, 0x85},
       {0, 1024, 1200, 32, 85}},
      {"a value of the wrong length is not read", {0x16, 0x00, 0x12, 0x00}, {0, 1024, 768, 32, 60}},
  };
  for (const Case& c : cases) {
    port.registry_set(AdapterOf(ext), u"BootInLandscapeDefaultModeBCD", c.bcd);
    // Armed anew for each row, because the default is given for one query and then used up.
    ext->aulFindOptionsA[MP_OPT_BOOT_IN_LANDSCAPE] = 1;
    DAL_MODE mode{};
    // This refused set does not use up the default: the query after it still answers it.
    EXPECT_EQ(Send(ext, IOCTL_MP_SET_VIEW_MODE, mode), ERROR_INVALID_PARAMETER) << c.what;
    ULONG n = 0;
    ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_VIEW_MODE, nullptr, 0, &mode, sizeof mode, &n), NO_ERROR) << c.what;
    EXPECT_EQ(n, sizeof mode);
    // Compares the whole structure, its first word included, which is why the message prints the
    // fields for reading.
    EXPECT_EQ(std::memcmp(&mode, &c.first, sizeof mode), 0)
        << c.what << ": " << mode.ulWidth << "x" << mode.ulHeight << "x" << mode.ulBitsPerPixel << "@"
        << mode.ulRefreshRate;
    ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_VIEW_MODE, nullptr, 0, &mode, sizeof mode, &n), NO_ERROR) << c.what;
    // The width is enough to tell the answers apart, since no row expects a first mode 1280 wide.
    EXPECT_EQ(mode.ulWidth, 1280u) << c.what << ": the default is answered once";
  }
  // Without the enabled view the query is refused and does not fall back to a default.
  ext->ulViewState &= ~MP_VIEW_ENABLED;
  DAL_MODE mode{};
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_VIEW_MODE, nullptr, 0, &mode, sizeof mode), ERROR_INVALID_PARAMETER);
}

namespace {

// 65 entries (260 bytes): 1600 x 1200 first, 1280 x 1024 as the 64th, 640 x 480 as the 65th, fillers of
// 0 x 0 between.
std::vector<UCHAR> LongList() {
  std::vector<UCHAR> list(65 * 4, 0);
  const UCHAR first[] = {0x16, 0x00, 0x12, 0x00}, last[] = {0x12, 0x80, 0x10, 0x24}, past[] = {0x06, 0x40, 0x04, 0x80};
  std::copy(std::begin(first), std::end(first), list.begin());
  // Entry 63 fills bytes 252 to 255, the end of what is read; the next one starts at byte 256 and
  // must have no effect.
  std::copy(std::begin(last), std::end(last), list.begin() + 63 * 4);
  std::copy(std::begin(past), std::end(past), list.begin() + 64 * 4);
  return list;
}

}  // namespace

// Entries are width and height in BCD, two bytes each, as the unturned screen has them. For
// orientations 1 and 3 the asked size is swapped before the comparison, so 1200 x 1600 turned a
// quarter matches 1600 x 1200. Listed answers 2, unlisted 0.
TEST_F(Modes, RotationOfferFollowsTheUnsupportedList) {
  struct Case {
    const char* what;
    std::vector<UCHAR> list;
    ULONG width, height, orientation;
    ULONG answer;
  } cases[] = {
      {"listed", {0x16, 0x00, 0x12, 0x00}, 1600, 1200, 0, 2},
      {"listed, turned a quarter", {0x16, 0x00, 0x12, 0x00}, 1200, 1600, 1, 2},
      {"listed, turned three quarters", {0x16, 0x00, 0x12, 0x00}, 1200, 1600, 3, 2},
      {"not turned", {0x16, 0x00, 0x12, 0x00}, 1200, 1600, 0, 0},
      {"second entry", {0x08, 0x00, 0x06, 0x00, 0x10, 0x24, 0x07, 0x68}, 1024, 768, 0, 2},
      {"no list", {}, 1600, 1200, 0, 0},
      {"an entry cut short is not read", {0x16, 0x00, 0x12}, 1600, 1200, 0, 0},
      {"a digit above 9 matches nothing", {0x16, 0x0F, 0x12, 0x00}, 1600, 1200, 0, 0},
      {"a list longer than 256 bytes: its first 64 entries count", LongList(), 1600, 1200, 0, 2},
      {"a list longer than 256 bytes: the last entry read", LongList(), 1280, 1024, 0, 2},
      {"a list longer than 256 bytes: past the 256th byte", LongList(), 640, 480, 0, 0},
  };
  for (const Case& c : cases) {
    // Replaces the list of the row before; an empty one means there is no list.
    port.registry_set(AdapterOf(ext), u"NotSupportedRotationModes", c.list);
    MP_ROTATION_QUERY q{};
    q.ulWidth = c.width;
    q.ulHeight = c.height;
    q.ulOrientation = c.orientation;
    // Starts at 9 so that an answer of 0 must have been written by the request.
    MP_ROTATION_REPLY r{9, 9};
    ULONG n = 0;
    ASSERT_EQ(Send(ext, IOCTL_MP_QUERY_ROTATION_MODES, q, &r, sizeof r, &n), NO_ERROR) << c.what;
    EXPECT_EQ(n, sizeof r);
    EXPECT_EQ(r.ulAnswer, c.answer) << c.what;
  }
  // Rotation switched off by feature flag or by device id answers 6, distinct from the 0 and 2
  // that the list gives.
  ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_ROTATION;
  MP_ROTATION_QUERY q{};
  MP_ROTATION_REPLY r{};
  ASSERT_EQ(Send(ext, IOCTL_MP_QUERY_ROTATION_MODES, q, &r, sizeof r), NO_ERROR);
  EXPECT_EQ(r.ulAnswer, 6u);
  // Cleared so that the device id alone causes the answer 6 below.
  ext->FeatureFlags.ulDisable0 = 0;
  for (USHORT id : {MP_NO_ROTATION_DEVICE_A, MP_NO_ROTATION_DEVICE_B}) {
    ext->usDeviceId = id;
    ASSERT_EQ(Send(ext, IOCTL_MP_QUERY_ROTATION_MODES, q, &r, sizeof r), NO_ERROR);
    EXPECT_EQ(r.ulAnswer, 6u);
  }
}

TEST_F(Modes, RotationAngleIsKeptInTheRegistryOnlyWhenAsked) {
  // The second field asks for the angle to be stored: with 0 it changes just the extension, with 1
  // it also reaches the registry.
  MP_ROTATION_ANGLE a{1, 0};
  ASSERT_EQ(Send(ext, IOCTL_MP_SET_ROTATION_ANGLE, a), NO_ERROR);
  EXPECT_EQ(ext->ulRotationAngle, 1u);
  EXPECT_FALSE(Stored(u"RotationAngle"));
  // Both views enabled and the partner unrotated: a mismatch, and a common refresh.
  shared.ulFlags |= MP_SHARED_BOTH_VIEWS_SET;
  a = {2, 1};
  ASSERT_EQ(Send(ext, IOCTL_MP_SET_ROTATION_ANGLE, a), NO_ERROR);
  std::vector<UCHAR> v;
  ASSERT_TRUE(Stored(u"RotationAngle", &v));
  EXPECT_EQ(v, (std::vector<UCHAR>{2, 0, 0, 0}));
  // This view is at 2 and the partner at 0; the two are compared because the flag says both views
  // are set.
  EXPECT_EQ(shared.ulRotationMismatch, 1u);
  EXPECT_EQ(shared.ulCommonRefresh, 1u);
  ULONG angle = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_ROTATION_ANGLE, nullptr, 0, &angle, sizeof angle), NO_ERROR);
  EXPECT_EQ(angle, 2u);
}

// The angle is a count of quarter turns: any other number asked for is taken as no rotation, kept and
// answered as 0.
TEST_F(Modes, ARotationAngleOutsideZeroToThreeIsTakenAsZero) {
  // 4 is the first number out of range, 90 is an angle given in degrees, and 0xFFFFFFFF would pass
  // a signed upper-bound check as -1.
  for (ULONG asked : {4u, 90u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(asked);
    // Starts from a valid angle, so the 0 checked below was written and not left over.
    ext->ulRotationAngle = 3;
    const MP_ROTATION_ANGLE a{asked, 1};
    ASSERT_EQ(Send(ext, IOCTL_MP_SET_ROTATION_ANGLE, a), NO_ERROR);
    EXPECT_EQ(ext->ulRotationAngle, 0u);
    // The option word is a second copy of the angle and has to follow it.
    EXPECT_EQ(ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE], 0u);
    std::vector<UCHAR> v;
    ASSERT_TRUE(Stored(u"RotationAngle", &v));
    EXPECT_EQ(v, (std::vector<UCHAR>{0, 0, 0, 0}));
    ULONG angle = 7;
    ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_ROTATION_ANGLE, nullptr, 0, &angle, sizeof angle), NO_ERROR);
    EXPECT_EQ(angle, 0u);
  }
}

TEST_F(Modes, RotationStateOutsideZeroToThreeKeepsTheAngle) {
  ext->ulRotationAngle = 2;
  // In contrast to the angle request, a bad state does not become 0. The option word is 0 after
  // the second pair, yet state 4 makes it 2: it is refilled from ulRotationAngle, which these
  // requests leave at 2.
  for (auto [state, kept] : {std::pair<ULONG, ULONG>{3, 3}, {0, 0}, {4, 2}, {0xFFFFFFFF, 2}}) {
    const ULONG in[2] = {state, 0};
    ASSERT_EQ(Send(ext, IOCTL_MP_SET_ROTATION_STATE, in), NO_ERROR);
    EXPECT_EQ(ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE], kept) << state;
  }
}

TEST_F(Modes, TrackRotationNeedsTheDisplayDriversEvent) {
  ULONG v = 1;
  // SetUp registers no event of the display driver, so the query and the set are both refused.
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_TRACK_ROTATION, nullptr, 0, &v, sizeof v), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Send(ext, IOCTL_MP_SET_TRACK_ROTATION, v), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Stored(u"TrackRotation")) << "nothing is kept for a refused request";
}

TEST_F(Modes, GammaRampMustBeWhole) {
  std::vector<UCHAR> ramp(MP_GAMMA_RAMP_BYTES, 0x11);
  // The buffer itself is full-sized and just the stated length is short, so the refusal rests on
  // the length alone.
  EXPECT_EQ(Request(ext, IOCTL_MP_SET_GAMMA_RAMP, ramp.data(), 1024, nullptr, 0), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(Calls("ramp").empty());
  EXPECT_EQ(Request(ext, IOCTL_MP_SET_GAMMA_RAMP, ramp.data(), MP_GAMMA_RAMP_BYTES, nullptr, 0), NO_ERROR);
  ASSERT_EQ(D().dal_ramp.size(), 1024u);
  // Two bytes of 0x11 make one 16-bit entry; looking at the last of the 1024 shows that the ramp
  // was taken to its end.
  EXPECT_EQ(D().dal_ramp[1023], 0x1111);
}

// The input is a 4-byte header, count then first index, followed by 4 bytes for each entry. Three
// entries need 4 + 12 = 16 bytes and fail at 12; two from index 255 would end at 257, beyond the
// 256 of the palette.
TEST_F(Modes, PaletteEntriesMustLieInTheBufferAndThePalette) {
  struct Case {
    const char* what;
    USHORT count, first;
    ULONG length;
    VP_STATUS status;
  } cases[] = {
      {"one entry", 1, 0, 8, NO_ERROR},
      {"whole palette", 256, 0, 4 + 4 * 256, NO_ERROR},
      {"count beyond the buffer", 3, 0, 12, ERROR_INVALID_PARAMETER},
      {"huge count", 0xFFFF, 0, 12, ERROR_INVALID_PARAMETER},
      {"past the last entry", 2, 255, 12, ERROR_INVALID_PARAMETER},
      {"last entry", 1, 255, 8, NO_ERROR},
      {"no entries", 0, 0, 8, ERROR_INVALID_PARAMETER},
      {"header only", 1, 0, 4, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    // Allocated at full size whatever length is stated, so a row with a false count cannot make
    // the test itself read outside its memory.
    std::vector<UCHAR> b(4 + 4 * 256, 0xAB);
    std::memcpy(b.data(), &c.count, 2);
    std::memcpy(b.data() + 2, &c.first, 2);
    D().dal_calls.clear();
    EXPECT_EQ(Request(ext, IOCTL_VIDEO_SET_COLOR_REGISTERS, b.data(), c.length, nullptr, 0), c.status) << c.what;
    EXPECT_EQ(Calls("palette").size(), c.status == NO_ERROR ? 1u : 0u) << c.what << ": the palette is unchanged";
  }
}

// A mode takes 20 bytes of output, so 60 bytes hold three. The count 0x40000000 times 20 is 0 in
// 32 bits, and a check on that product would let it through; it must be refused like 4.
TEST_F(Modes, ModeListCountIsCheckedAgainstTheOutput) {
  struct Case {
    const char* what;
    ULONG asked;
    ULONG out_length;
    VP_STATUS status;
    ULONG returned;
  } cases[] = {
      {"all three", 3, 60, NO_ERROR, 60},
      {"two asked", 2, 60, NO_ERROR, 40},
      {"more than the output holds", 4, 60, ERROR_INSUFFICIENT_BUFFER, 0},
      {"a count whose size wraps", 0x40000000, 60, ERROR_INSUFFICIENT_BUFFER, 0},
      {"none asked", 0, 60, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> out(c.out_length);
    ULONG n = 0;
    EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_MODE_LIST, &c.asked, 4, out.data(), c.out_length, &n), c.status) << c.what;
    EXPECT_EQ(n, c.returned) << c.what;
  }
  // The published list takes the kept count of the last list.
  std::vector<UCHAR> modes(3 * MP_VIDEO_MODE_INFORMATION_BYTES);
  ULONG n = 0;
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_QUERY_AVAIL_MODES, nullptr, 0, modes.data(), modes.size(), &n), NO_ERROR);
  // Two, not three: the last list that succeeded asked for two, and the refused rows after it left
  // the kept count alone.
  EXPECT_EQ(n, 2 * MP_VIDEO_MODE_INFORMATION_BYTES);
  // A count of 0 is answered 122, and kept: the published list then has nothing to give.
  ULONG count = 9;
  D().dal_mode_count = 0;
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_MODE_COUNT, nullptr, 0, &count, 4, &n), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Request(ext, IOCTL_VIDEO_QUERY_AVAIL_MODES, nullptr, 0, modes.data(), modes.size(), &n),
            ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Modes, NotifyAndDensityTakeExactLengths) {
  std::vector<UCHAR> record(40);
  // The 40-byte record covers the longest length tried, 37, so both wrong lengths stay inside it.
  // One byte short and one byte over are refused alike, before the layer is called.
  EXPECT_EQ(Request(ext, IOCTL_MP_NOTIFY_DISPLAY_OBJECTS, record.data(), 35, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_NOTIFY_DISPLAY_OBJECTS, record.data(), 37, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Calls("displayparameters").empty());
  EXPECT_EQ(Request(ext, IOCTL_MP_NOTIFY_DISPLAY_OBJECTS, record.data(), 36, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Calls("displayparameters").size(), 1u);
  const ULONG display[2] = {2, 0};  // room for the 8-byte input the length check refuses
  MP_DISPLAY_EDID_INFO info{};
  // Input and output are made wrong one at a time: first a short output with the right input, then
  // a long input with the right output.
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_DISPLAY_EDID_INFO, display, 4, &info, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_DISPLAY_EDID_INFO, display, 8, &info, 8), ERROR_INVALID_PARAMETER);
  ULONG n = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_DISPLAY_EDID_INFO, display, 4, &info, 8, &n), NO_ERROR);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(info.ulHorizontalDensity, 98u);
}

TEST_F(Modes, TheaterSettingsGoToTheRegistry) {
  MP_THEATER_MODE t{};
  ULONG n = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_THEATER_MODE, nullptr, 0, &t, sizeof t, &n), NO_ERROR);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(t.ulSize, 32u);
  EXPECT_EQ(t.ulTheaterMode, 0u);
  EXPECT_EQ(t.ulSavedSettings, 17u);
  // The mode, the saved settings and the theater word get different values, so fields mixed up on
  // the way to the registry or back would show.
  t = MP_THEATER_MODE{32, 0, 2, 0, 5, 0x99, {}};
  EXPECT_EQ(Request(ext, IOCTL_MP_SET_THEATER_MODE, nullptr, 0, nullptr, 0), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Send(ext, IOCTL_MP_SET_THEATER_MODE, t), NO_ERROR);
  // A fresh structure, so what is compared below comes from the query and not from the values
  // sent.
  MP_THEATER_MODE back{};
  ASSERT_EQ(Request(ext, IOCTL_MP_QUERY_THEATER_MODE, nullptr, 0, &back, sizeof back), NO_ERROR);
  EXPECT_EQ(back.ulTheaterMode, 2u);
  EXPECT_EQ(back.ulSavedSettings, 5u);
  EXPECT_EQ(back.ulTheaterWord, 0x99u);
}

// The rows run in order on one view and the timing-change state carries over: the first turns it
// on, the second finds it on, the third ends it and the fourth must not start it again.
TEST_F(Modes, TimingChangeForcesTheRateAndReportsNothing) {
  Dword(u"OGLForceRate", 85);
  struct Case {
    const char* what;
    ULONG request;
    ULONG refresh;
    bool set;
    ULONG timing_change_after;
  } cases[] = {
      {"forced refresh at 60", 0x80000001, 60, true, 1},
      {"forced refresh at 75 changes nothing", 0x80000001, 75, false, 1},
      {"end of the timing change", 0, 60, false, 0},
      {"without bit 31", 0x1, 60, false, 0},
  };
  for (const Case& c : cases) {
    MP_CHANGE_TIMING t{};
    t.Mode = {0, 1024, 768, 32, c.refresh};
    t.ulRequest = c.request;
    // The output and the returned length start with nonzero values, so the 0 expected for the
    // length must come from the request.
    ULONG out = 0xAAAA;
    ULONG n = 7;
    D().dal_modes_set.clear();
    ASSERT_EQ(Send(ext, IOCTL_MP_CHANGE_TIMING, t, &out, sizeof out, &n), NO_ERROR) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
    EXPECT_EQ(D().dal_modes_set.size(), c.set ? 1u : 0u) << c.what;
    if (c.set) {
      // 60 was asked but 85 reaches the layer, so the timing change is already marked when the
      // mode is set; otherwise the stored rate would be ignored.
      EXPECT_EQ(D().dal_modes_set[0].ulRefreshRate, 85u) << c.what;
    }
    EXPECT_EQ(ext->ulTimingChange, c.timing_change_after) << c.what;
  }
  std::vector<UCHAR> shorter(35);
  EXPECT_EQ(Request(ext, IOCTL_MP_CHANGE_TIMING, shorter.data(), 35, nullptr, 0), ERROR_INVALID_PARAMETER);
  // A forced mode the layer refuses answers 87; the view is marked re-applied and its displays get the record
  // all the same.
  D().dal_set_mode_result = 0;
  ext->ulReappliedViews = 0;
  // Counts the earlier calls, so the check at the end measures what this one request adds.
  const std::size_t applied = Calls("displayparameters").size();
  MP_CHANGE_TIMING t{};
  t.Mode = {0, 1024, 768, 32, 60};
  t.ulRequest = 0x80000001;
  ULONG out = 0xAAAA, n = 7;
  EXPECT_EQ(Send(ext, IOCTL_MP_CHANGE_TIMING, t, &out, sizeof out, &n), ERROR_INVALID_PARAMETER);
  // The view has index 0, so its bit in the mask is 1 << 0 = 1.
  EXPECT_EQ(ext->ulReappliedViews, 1u << ext->ulDisplayIndex);
  EXPECT_EQ(Calls("displayparameters").size(), applied + 1);
}

TEST_F(Modes, ResetDeviceOfASwitchedOffViewDisablesIt) {
  // Both views have to be enabled before the mode set, as that is what raises the shared
  // both-views flag this test later sees dropped.
  ext->ulViewState |= MP_VIEW_ENABLED;
  partner->ulViewState |= MP_VIEW_ENABLED;
  ASSERT_EQ(SetMode(1024, 768, 60), NO_ERROR);
  EXPECT_TRUE(shared.ulFlags & MP_SHARED_BOTH_VIEWS_SET);
  const ULONG off = 0;
  // Switching off just marks the view; it remains enabled until the reset that follows carries it
  // out.
  ASSERT_EQ(Send(ext, IOCTL_VIDEO_SWITCH_DUALVIEW, off), NO_ERROR);
  EXPECT_TRUE(ext->ulViewState & MP_VIEW_DISABLE_AT_RESET);
  ASSERT_EQ(Request(ext, IOCTL_VIDEO_RESET_DEVICE, nullptr, 0, nullptr, 0), NO_ERROR);
  EXPECT_EQ(D().dal_disabled, std::vector<ULONG>{0});
  // The mark goes together with the enabled bit, so a later reset does not disable the view a
  // second time.
  EXPECT_EQ(ext->ulViewState & (MP_VIEW_ENABLED | MP_VIEW_DISABLE_AT_RESET), 0u);
  EXPECT_FALSE(shared.ulFlags & MP_SHARED_BOTH_VIEWS_SET);
  EXPECT_TRUE(shared.ulFlags & MP_SHARED_DISPLAY_SET_CHANGED);
  EXPECT_EQ(Calls("refresh"), std::vector<std::string>{"refresh 1"}) << "the partner's view is refreshed";
}

TEST_F(Modes, ResetDisplayStateClearsTheSharedState) {
  // Raises the three flags that must go and one that must stay, so clearing the whole word would
  // fail the test as well.
  shared.ulFlags = MP_SHARED_DISPLAY_STATE_RESET | MP_SHARED_DISPLAY_SET_CHANGED | MP_SHARED_POWER_DOWN_CLEARED |
                   MP_SHARED_BOTH_VIEWS_SET;
  shared.aucRoleBytes[0] = 1;
  ext->ulMmWord = 1;
  std::vector<ULONG> request;
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG length, PVOID, ULONG, PULONG) -> ULONG {
    const ULONG* d = reinterpret_cast<const ULONG*>(r);
    // Copies the request as 32-bit words to be checked by index after the call; twelve words are
    // 48 bytes, and word 1 is the request code.
    request.assign(d, d + length / 4);
    return DAL_RESULT_OK;
  };
  ASSERT_EQ(Request(ext, IOCTL_MP_RESET_DISPLAY_STATE, nullptr, 0, nullptr, 0), NO_ERROR);
  ASSERT_EQ(request.size(), 12u);
  EXPECT_EQ(request[1], DALREQ_ADAPTER_SET_POWER_STATE);
  EXPECT_EQ(request[5], 1u);
  EXPECT_EQ(request[7], 8u);
  EXPECT_EQ(shared.ulFlags, MP_SHARED_BOTH_VIEWS_SET);
  // The role byte is reset to 0xFF, not 0; it starts at 1 so that the change can be seen.
  EXPECT_EQ(shared.aucRoleBytes[0], 0xFF);
  EXPECT_EQ(ext->ulMmWord, 0u);
}

}  // namespace
}  // namespace mp_test
