// The pointer across boards, the palette in every board's registers, the array's escapes and the
// desktop mode list, on board doubles behind a routing miniport double.
#include <gtest/gtest.h>

#include "span_rig.h"

namespace {

using span_test::Adapter;
using span_test::Config;
using span_test::Mode;
using span_test::SpanTest;
using span_test::W;

class SpanServices : public SpanTest {
 protected:
  // A 2 x 1 array of 640 x 480 boards without overlap.
  void Boot(ULONG columns = 2, ULONG rows = 1) {
    Adapters(columns * rows);
    std::vector<UCHAR> members;
    for (ULONG i = 0; i < columns * rows; ++i) members.push_back(static_cast<UCHAR>(i));
    W().stored = Config(columns, rows, 0, 0, members);
    ASSERT_NE(Enable(640 * columns, 480 * rows), nullptr);
    ASSERT_TRUE(EnableSurface());
    W().calls.clear();
    W().codes.clear();
  }
  std::vector<std::string> Take() {
    std::vector<std::string> c = std::move(W().calls);
    W().calls.clear();
    return c;
  }
};

TEST_F(SpanServices, ThePointerIsShownOnEveryBoardItsBoxTouchesAndParkedOnceWhenItLeaves) {
  Boot();
  EXPECT_EQ(ulSpanSetPointerShape(desktop_so_, nullptr, nullptr, nullptr, 0, 0, 100, 100, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(Take(), (std::vector<std::string>{"shape(100,100)@0", "shape(704,544)@1"}));
  struct Step {
    LONG x, y;
    std::vector<std::string> calls;
  } steps[] = {
      {600, 100, {"move(600,100)@0", "move(-40,100)@1"}},  // the box straddles the edge
      {700, 100, {"move(704,544)@0", "move(60,100)@1"}},   // left board 0: parked once
      {710, 120, {"move(70,120)@1"}},                      // board 0 is no longer called
      {710, 120, {}},                                      // same place: no call at all
      {-1, 0, {"move(-100,544)@1"}},                       // hidden where it was shown
      {-1, 5, {}},
  };
  for (const Step& s : steps) {
    vSpanMovePointer(desktop_so_, s.x, s.y, nullptr);
    EXPECT_EQ(Take(), s.calls) << "to " << s.x << "," << s.y;
  }
  EXPECT_TRUE(W().codes.empty()) << "the pointer selects no board at the miniport";
}

// The boards' answers are codes: the desktop takes a shape only when every board does, with exclusion when
// one needs it; a board that declines (or fails) declines the desktop, and the boards that took the shape
// hide theirs, since the engine draws the pointer everywhere then.
TEST_F(SpanServices, OneBoardDecliningThePointerDeclinesTheDesktopAndTheOthersHideTheirs) {
  Boot();
  struct Case {
    ULONG left, right, desktop;
    bool hidden;
  } const cases[] = {
      {SPS_ACCEPT_NOEXCLUDE, SPS_ACCEPT_NOEXCLUDE, SPS_ACCEPT_NOEXCLUDE, false},
      {SPS_ACCEPT_NOEXCLUDE, SPS_ACCEPT_EXCLUDE, SPS_ACCEPT_EXCLUDE, false},
      {SPS_DECLINE, SPS_ACCEPT_NOEXCLUDE, SPS_DECLINE, true},
      {SPS_ACCEPT_EXCLUDE, SPS_DECLINE, SPS_DECLINE, true},
      {SPS_ERROR, SPS_ACCEPT_NOEXCLUDE, SPS_DECLINE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " and " << c.right);
    W().adapters[0].pointer_answer = c.left;
    W().adapters[1].pointer_answer = c.right;
    Take();
    EXPECT_EQ(ulSpanSetPointerShape(desktop_so_, nullptr, nullptr, nullptr, 0, 0, 600, 100, nullptr, 0), c.desktop);
    std::vector<std::string> want = {"shape(600,100)@0", "shape(-40,100)@1"};
    if (c.hidden) {
      want.push_back("move(-100,544)@0");
      want.push_back("move(-100,544)@1");
    }
    EXPECT_EQ(Take(), want);
    // A declined shape is shown on no board.
    for (ULONG b = 0; b < 2; ++b)
      EXPECT_EQ((span_->pBoards[b].flPointer & SPAN_POINTER_SHOWN) != 0, !c.hidden) << "board " << b;
  }
}

TEST_F(SpanServices, AHotSpotKeepsThePointerOnTheBoardItsBoxStillOverlaps) {
  Boot();
  ulSpanSetPointerShape(desktop_so_, nullptr, nullptr, nullptr, 31, 31, 660, 200, nullptr, 0);
  EXPECT_EQ(Take(), (std::vector<std::string>{"shape(660,200)@0", "shape(20,200)@1"}));
  ulSpanSetPointerShape(desktop_so_, nullptr, nullptr, nullptr, 31, 31, -1, 0, nullptr, 0);
  EXPECT_EQ(Take(), (std::vector<std::string>{"shape(-100,544)@0", "shape(-100,544)@1"}));
  vSpanMovePointer(desktop_so_, 20, 20, nullptr);
  EXPECT_EQ(Take(), (std::vector<std::string>{"move(20,20)@0"}));
}

TEST_F(SpanServices, ColourServicesAreAnsweredByBoardZero) {
  Boot();
  ULONG pattern[64];
  EXPECT_EQ(ulSpanDitherColor(reinterpret_cast<DHPDEV>(span_), 0, 0x123456, pattern), DCR_SOLID);
  BRUSHOBJ bo{};
  EXPECT_TRUE(bSpanRealizeBrush(&bo, desktop_so_, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(Take(), (std::vector<std::string>{"dither@0", "brush@0"}));
}

TEST_F(SpanServices, ThePaletteGoesToEveryBoardsRegistersAndARangePastTheTableIsRefusedFirst) {
  Boot();
  W().adapters[0].regs.values[0x7C] = 0x21;
  W().adapters[0].regs.values[0xB0] = 0x1200;
  span_->pBoards[1].ppdev->ulView = 1;
  std::vector<ULONG> colours(256);
  for (ULONG i = 0; i < 256; ++i) colours[i] = i | ((i + 1) & 0xFF) << 8 | ((i + 2) & 0xFF) << 16;  // red low
  HPALETTE hpal = EngCreatePalette(PAL_INDEXED, 256, colours.data(), 0, 0, 0);
  ASSERT_NE(hpal, nullptr);
  PALOBJ* palo = engine_.palette(hpal);
  const DHPDEV dh = reinterpret_cast<DHPDEV>(span_);

  struct Refused {
    ULONG first, count;
  } refused[] = {{250, 7}, {256, 1}, {0, 257}, {5, 0}, {0xFFFFFFFF, 2}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(bSpanSetPalette(dh, palo, 0, r.first, r.count)) << r.first << " + " << r.count;
    for (auto& a : W().adapters) EXPECT_TRUE(a.regs.writes.empty()) << r.first << " + " << r.count;
  }

  ASSERT_TRUE(bSpanSetPalette(dh, palo, 0, 250, 6));
  for (ULONG b = 0; b < 2; ++b) {
    std::vector<std::pair<ULONG, ULONG>> want = {{0x7C, b == 0 ? 0x01u : 0x20u}, {0xB0, b == 0 ? 0x12FAu : 250u}};
    for (ULONG i = 250; i < 256; ++i) want.emplace_back(0xB4, i << 16 | ((i + 1) & 0xFF) << 8 | ((i + 2) & 0xFF));
    EXPECT_EQ(W().adapters[b].regs.writes, want) << "board " << b;
    // Every write under the palette's drawing bracket.
    for (const std::vector<ULONG>& open : W().adapters[b].regs.brackets)
      EXPECT_EQ(open, std::vector<ULONG>{BOARD_DRAW_PALETTE}) << "board " << b;
  }
  EngDeletePalette(hpal);
}

TEST_F(SpanServices, ArrayEscapesCheckTheirBuffersBeforeAnyRequest) {
  Boot();
  auto esc = [&](ULONG code, ULONG cjIn, void* in, ULONG cjOut, void* out) {
    return ulSpanEscape(desktop_so_, code, cjIn, in, cjOut, out);
  };
  struct Query {
    ULONG code, answer;
  } queries[] = {{ESC_SPAN_LAYOUT, 1}, {ESC_GET_ARRAY_CONFIG, 1}, {ESC_SET_ARRAY_CONFIG, 1},
                 {ESC_QUERY_SUPPORT, 0}, {0x1100, 0}, {0x7306, 0}};
  for (const Query& q : queries) {
    ULONG in = q.code;
    EXPECT_EQ(esc(ESC_QUERY_SUPPORT, 4, &in, 0, nullptr), q.answer) << std::hex << q.code;
  }
  ULONG half = ESC_SPAN_LAYOUT;
  EXPECT_EQ(esc(ESC_QUERY_SUPPORT, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(esc(ESC_QUERY_SUPPORT, 2, &half, 0, nullptr), 0u);

  std::vector<BYTE> out(200, 0xEE), in(200, 0);
  EXPECT_EQ(esc(ESC_SPAN_LAYOUT, 0, nullptr, 47, out.data()), 0u);
  EXPECT_EQ(esc(ESC_GET_ARRAY_CONFIG, 0, nullptr, 163, out.data()), 0u);
  EXPECT_EQ(esc(ESC_SET_ARRAY_CONFIG, 163, in.data(), 0, nullptr), 0u);
  EXPECT_EQ(esc(ESC_SET_ARRAY_CONFIG, 164, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(esc(0x7306, 0, nullptr, 0, nullptr), 0u);
  EXPECT_TRUE(W().codes.empty());
  EXPECT_EQ(out[0], 0xEE) << "a refused escape wrote its output";

  ASSERT_EQ(esc(ESC_GET_ARRAY_CONFIG, 0, nullptr, 164, out.data()), 1u);
  MP_ARRAY_CONFIG got;
  std::memcpy(&got, out.data(), sizeof got);
  EXPECT_EQ(got.ulColumns, 2u);
  MP_ARRAY_CONFIG next = Config(1, 2, 0, 0, {1, 0});
  ASSERT_EQ(esc(ESC_SET_ARRAY_CONFIG, sizeof next, &next, 0, nullptr), 1u);
  EXPECT_EQ(W().stored.ulRows, 2u);
  EXPECT_EQ(W().stored.aucArrayMap[0], 1);
}

// ---- the desktop mode list ----

class SpanModes : public SpanTest {
 protected:
  void SetUp() override {
    SpanTest::SetUp();
    Adapters(2);
    W().stored = Config(2, 1, 0, 0, {0, 1});
    W().adapters[0].modes = {Mode(1024, 768, 32, 60), Mode(800, 600, 24, 60), Mode(1280, 1024, 32, 60),
                             Mode(640, 480, 8, 60)};
    W().adapters[1].modes = {Mode(1280, 1024, 16, 60), Mode(1024, 768, 32, 60), Mode(800, 600, 24, 60)};
  }
  std::vector<DEVMODEW> List(ULONG room) {
    std::vector<DEVMODEW> dm(room + 1);
    std::memset(dm.data(), 0xCD, dm.size() * sizeof(DEVMODEW));
    const ULONG bytes = ulBoardGetModes(hdriver_, room * 220, dm.data());
    EXPECT_EQ(bytes % 220, 0u);
    EXPECT_EQ(reinterpret_cast<BYTE*>(&dm[room])[0], 0xCD) << "written past the buffer";
    dm.resize(bytes / 220);
    return dm;
  }
};

TEST_F(SpanModes, OnlyModesEveryMemberListsAreOfferedScaledToTheDesktop) {
  EXPECT_EQ(ulBoardGetModes(hdriver_, 0, nullptr), 3u * 220);
  std::vector<DEVMODEW> dm = List(3);
  ASSERT_EQ(dm.size(), 1u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dm[0].dmDeviceName)), u"SEMBRILE");
  EXPECT_EQ(dm[0].dmPelsWidth, 2048u);
  EXPECT_EQ(dm[0].dmPelsHeight, 768u);
  EXPECT_EQ(dm[0].dmBitsPerPel, 32u);
  EXPECT_EQ(dm[0].dmDisplayFrequency, 60u);
  EXPECT_EQ(dm[0].dmSize, 220u);
  EXPECT_EQ(dm[0].dmSpecVersion, 0x401u);
  EXPECT_EQ(dm[0].dmFields, 0x7C0000u);
  EXPECT_EQ(W().target, 0u);
}

TEST_F(SpanModes, OverlapsAndTheChipsCheckShapeTheList) {
  W().adapters[1].modes.push_back(Mode(1280, 1024, 32, 60));
  W().stored.lOverlapX = 64;
  std::vector<DEVMODEW> dm = List(4);
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].dmPelsWidth, 1984u);
  EXPECT_EQ(dm[1].dmPelsWidth, 2496u);
  EXPECT_EQ(dm[1].dmPelsHeight, 1024u);
  // The room the caller gives is never exceeded, whatever the intersection holds.
  EXPECT_EQ(List(1).size(), 1u);
  W().refused_modes.insert({1, 1280});  // the chip of member 1 refuses 1280-wide modes
  EXPECT_EQ(List(4).size(), 1u);
}

// Each member's modes are checked against its own memory: a board with less memory than board 0 takes the
// large desktop out of the list, whichever adapter is selected when the list is asked for.
TEST_F(SpanModes, EachMembersModesAreCheckedAgainstItsOwnMemory) {
  W().adapters[1].modes.push_back(Mode(1280, 1024, 32, 60));
  for (ULONG selected : {0u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "adapter " << selected << " selected");
    W().target = selected;
    ASSERT_EQ(List(4).size(), 2u);
    W().adapters[1].widest = 1024;  // its memory holds no 1280-wide mode
    W().target = selected;
    std::vector<DEVMODEW> dm = List(4);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0].dmPelsWidth, 2048u);
    W().adapters[1].widest = 0;
    W().adapters[0].widest = 1024;  // and the other way round
    W().target = selected;
    EXPECT_EQ(List(4).size(), 1u);
    W().adapters[0].widest = 0;
  }
}

// Only desktops that come up at the size listed: a desktop under 480 lines would be enabled as boards of
// 640 x 480, so it is not offered; two rows of 240-line boards make a 480-line desktop, which is.
TEST_F(SpanModes, DesktopsUnderFourHundredEightyLinesAreNotListed) {
  for (Adapter& a : W().adapters) a.modes = {Mode(320, 200, 32, 60), Mode(640, 240, 32, 60), Mode(640, 480, 32, 60)};
  std::vector<DEVMODEW> dm = List(4);
  ASSERT_EQ(dm.size(), 1u);
  EXPECT_EQ(dm[0].dmPelsWidth, 1280u);
  EXPECT_EQ(dm[0].dmPelsHeight, 480u);
  W().stored = Config(1, 2, 0, 0, {0, 1});
  dm = List(4);
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].dmPelsHeight, 480u);
  EXPECT_EQ(dm[0].dmPelsWidth, 640u);
  EXPECT_EQ(dm[1].dmPelsHeight, 960u);
  // The listed desktop comes up at its own size.
  ASSERT_NE(Enable(640, 480), nullptr);
  EXPECT_EQ(span_->cxBoard, 640);
  EXPECT_EQ(span_->cyBoard, 240);
  EXPECT_EQ(span_->cyDesktop, 480);
}

TEST_F(SpanModes, AMemberWithoutModesOrAnUnusableRecordEmptiesTheList) {
  W().adapters[1].fail_count = true;
  EXPECT_TRUE(List(4).empty());
  EXPECT_EQ(ulBoardGetModes(hdriver_, 0, nullptr), 0u) << "the smallest count is that member's none";
  W().adapters[1].fail_count = false;

  struct Case {
    const char* what;
    MP_ARRAY_CONFIG c;
  } cases[] = {
      {"array off", Config(2, 1, 0, 0, {0, 1}, 0)},
      {"no member", Config(2, 1, 0, 0, {})},
      {"no grid", Config(0, 5, 0, 0, {0, 1})},
      {"adapter not started", Config(2, 1, 0, 0, {0, 7})},
  };
  for (const Case& k : cases) {
    W().stored = k.c;
    EXPECT_EQ(ulBoardGetModes(hdriver_, 0, nullptr), 0u) << k.what;
    EXPECT_TRUE(List(4).empty()) << k.what;
  }
}

}  // namespace
