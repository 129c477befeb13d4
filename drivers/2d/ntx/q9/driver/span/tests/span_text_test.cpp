// Text across boards: the opaque rectangle and the glyphs each board paints, against the engine's own text
// on a desktop-sized bitmap, and the packets of clipped and oversized glyphs.
#include <gtest/gtest.h>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "sp_text.h"
#include "span_rig.h"

namespace {

using span_test::Config;
using span_test::Packets;
using span_test::PaintByPackets;
using span_test::SpanTest;
using span_test::W;
using Paint = std::map<std::pair<LONG, LONG>, ULONG>;

constexpr MIX kTextCopyPen = R2_COPYPEN | R2_COPYPEN << 8;

class SpanText : public SpanTest {
 protected:
  void Boot(ULONG columns, ULONG rows, LONG cx, LONG cy, LONG ox = 0, LONG oy = 0) {
    Adapters(columns * rows);
    std::vector<UCHAR> members;
    for (ULONG i = 0; i < columns * rows; ++i) members.push_back(static_cast<UCHAR>(i));
    W().stored = Config(columns, rows, ox, oy, members);
    ASSERT_NE(Enable(cx * columns - (columns - 1) * ox, cy * rows - (rows - 1) * oy), nullptr);
    ASSERT_TRUE(EnableSurface());
    reference_ = std::make_unique<sim::gdi::testing::Bitmap>(span_->cxDesktop, span_->cyDesktop, BMF_32BPP);
    fore_ = std::make_unique<sim::gdi::Brush>(sim::gdi::Brush::Solid(reference_->so(), 0x00E0F0FF));
    back_ = std::make_unique<sim::gdi::Brush>(sim::gdi::Brush::Solid(reference_->so(), 0x00603010));
  }
  void Clear() {
    for (auto& a : W().adapters) a.commits.clear(), a.commit_brackets.clear();
    reference_->fill(0);
  }
  // Draws the string with the engine on the reference and with the array, then compares every board.
  ::testing::AssertionResult Draw(sim::gdi::String& s, sim::gdi::Font& f, CLIPOBJ* pco, const RECTL* opaque) {
    Clear();
    RECTL op = opaque ? *opaque : RECTL{};
    POINTL org{};
    STROBJ_vEnumStart(s.get());
    if (!EngTextOut(reference_->so(), s.get(), f.object(), pco, nullptr, opaque ? &op : nullptr, fore_->get(),
                    back_->get(), &org, kTextCopyPen))
      return ::testing::AssertionFailure() << "the engine refused the reference";
    STROBJ_vEnumStart(s.get());
    if (!bSpanTextOut(desktop_so_, s.get(), f.object(), pco, nullptr, opaque ? &op : nullptr, fore_->get(),
                      back_->get(), &org, kTextCopyPen))
      return ::testing::AssertionFailure() << "the array refused";
    for (ULONG b = 0; b < span_->cBoards; ++b) {
      for (const std::vector<ULONG>& open : W().adapters[b].commit_brackets)
        if (open != std::vector<ULONG>{BOARD_DRAW_TEXT})
          return ::testing::AssertionFailure() << "board " << b << " drew outside the text's drawing bracket";
      Paint want;
      const RECTL& r = span_->pBoards[b].rcl;
      for (LONG y = std::max<LONG>(r.top, 0); y < std::min(r.bottom, span_->cyDesktop); ++y)
        for (LONG x = std::max<LONG>(r.left, 0); x < std::min(r.right, span_->cxDesktop); ++x)
          if (ULONG v = reference_->get(x, y)) want[{x - r.left, y - r.top}] = v;
      const Paint got = PaintByPackets(W().adapters[b], span_->cxBoard, span_->cyBoard);
      if (got != want) {
        auto f2 = ::testing::AssertionFailure() << "board " << b << ": " << got.size() << " painted, " << want.size()
                                               << " expected";
        int shown = 0;
        for (auto& [p, c] : want) {
          auto it = got.find(p);
          if ((it == got.end() || it->second != c) && shown++ < 8) f2 << " (" << p.first << "," << p.second << ")";
        }
        return f2;
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<sim::gdi::testing::Bitmap> reference_;
  std::unique_ptr<sim::gdi::Brush> fore_, back_;
};

TEST_F(SpanText, TextAcrossTheBoardsMatchesTheEnginesUnderEveryClip) {
  struct Grid {
    ULONG columns, rows;
    LONG cx, cy, ox, oy;
  } grids[] = {{2, 2, 100, 480, 0, 0}, {2, 1, 90, 480, 10, 0}, {2, 2, 80, 480, -4, 3}};
  auto builtin = sim::gdi::Font::BuiltIn();
  std::string why;
  auto sans = sim::gdi::Font::Open("DejaVuSans.ttf", 22, false, &why);
  ASSERT_NE(sans, nullptr) << why;
  for (const Grid& g : grids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g.columns, g.rows, g.cx, g.cy, g.ox, g.oy);
    const LONG mx = span_->pBoards[1].rcl.left, my = g.rows > 1 ? span_->pBoards[2].rcl.top : 240;
    struct Text {
      sim::gdi::Font* font;
      std::u16string s;
      POINTL at;
      ULONG batch;
    } texts[] = {
        {builtin.get(), u"Spanning text 0123", {mx - 50, my - 3}, 64},
        {sans.get(), u"Wgjy|Q", {mx - 40, my + 6}, 64},
        {sans.get(), u"AVAWay", {mx - 30, my - 10}, 2},  // enumerated in batches of two
    };
    const std::vector<RECTL> complex = {{0, 0, mx + 3, my}, {mx - 20, my + 2, mx + 60, my + 40}};
    for (Text& t : texts) {
      sim::gdi::String str(*t.font, t.s, t.at, t.batch);
      const RECTL opaque = str.get()->rclBkGround;
      EXPECT_TRUE(Draw(str, *t.font, nullptr, nullptr)) << "trivial";
      EXPECT_TRUE(Draw(str, *t.font, nullptr, &opaque)) << "opaque";
      auto rect = sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(std::vector<RECTL>{{mx - 7, my - 2, mx + 9, my + 5}}));
      const RECTL before = rect.get()->rclBounds;
      EXPECT_TRUE(Draw(str, *t.font, rect.get(), &opaque)) << "a rectangle cutting glyphs at its top";
      EXPECT_TRUE(rect.get()->rclBounds == before);
      auto cx = sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(complex));
      EXPECT_TRUE(Draw(str, *t.font, cx.get(), &opaque)) << "complex";
    }
    Disable();
    W().adapters.clear();
  }
}

// Glyph packets: a 5 x 3 glyph is three bytes in one dword; above the packet limit a glyph goes row by row;
// a glyph cut at the clip's top starts from its first visible row.
TEST_F(SpanText, GlyphPacketsCarryWholeRowsAndSplitPastTheLimit) {
  Boot(1, 1, 200, 480);
  sim::gdi::GlyphImage small{{0, -3}, {5, 3}, {1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1}, 6};
  sim::gdi::GlyphImage big{{0, -40}, {40, 40}, std::vector<BYTE>(1600, 1), 42};
  for (int i = 0; i < 40; ++i) big.bits[static_cast<std::size_t>(i * 40 + i)] = 0;  // a clear diagonal
  auto font = sim::gdi::Font::FromImages({{u'a', small}, {u'B', big}}, 40, 2, false, false);
  ASSERT_NE(font, nullptr);

  sim::gdi::String a(*font, u"a", POINTL{10, 100});
  ASSERT_TRUE(Draw(a, *font, nullptr, nullptr));
  auto p = Packets(W().adapters[0]);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0][0], 0xC0089400u);
  EXPECT_EQ(p[1], (std::vector<ULONG>{0xC0021900, 97u << 16 | 10, 3u << 16 | 5, 0x00F85088u}));

  sim::gdi::String b(*font, u"B", POINTL{20, 100});
  W().adapters[0].packet_limit = 100;  // 40 rows of 5 bytes: 50 dwords fit
  ASSERT_TRUE(Draw(b, *font, nullptr, nullptr));
  EXPECT_EQ(Packets(W().adapters[0]).size(), 2u);
  W().adapters[0].packet_limit = 40;  // they do not: one packet a row, 2 dwords of data each
  ASSERT_TRUE(Draw(b, *font, nullptr, nullptr));
  p = Packets(W().adapters[0]);
  ASSERT_EQ(p.size(), 41u);
  EXPECT_EQ(p[1][0], 0xC0031900u);
  EXPECT_EQ(p[1][2], 1u << 16 | 40);
  EXPECT_EQ(p[40][1], 99u << 16 | 20) << "the last row";

  W().adapters[0].packet_limit = 1024;
  auto top = sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(std::vector<RECTL>{{0, 75, 200, 480}}));
  ASSERT_TRUE(Draw(b, *font, top.get(), nullptr));
  p = Packets(W().adapters[0]);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1][1], 75u << 16 | 20) << "starts at the clip's top";
  EXPECT_EQ(p[1][2], 25u << 16 | 40) << "with the 25 rows left";
}

// A glyph whose ink begins left of its place (a negative bearing) reaches past the string's box: a string
// whose box begins where board 0 ends still puts that ink on board 0, set up once before the glyph. A string
// whose box and ink stay on board 1 sends board 0 nothing.
TEST_F(SpanText, InkPastTheStringsBoxReachesTheBoardItFallsOn) {
  Boot(2, 1, 100, 480);
  sim::gdi::GlyphImage hang{{-6, -3}, {5, 3}, std::vector<BYTE>(15, 1), 8};
  auto font = sim::gdi::Font::FromImages({{u'h', hang}}, 4, 1, false, false);
  ASSERT_NE(font, nullptr);
  sim::gdi::String s(*font, u"hh", POINTL{span_->pBoards[0].rcl.right, 50});
  ASSERT_EQ(s.get()->rclBkGround.left, span_->pBoards[0].rcl.right);
  ASSERT_TRUE(Draw(s, *font, nullptr, nullptr));
  const auto p = Packets(W().adapters[0]);
  ASSERT_EQ(p.size(), 2u) << "a set-up and the first glyph's ink";
  EXPECT_EQ(p[0][0], 0xC0089400u);
  EXPECT_EQ(p[1][0], 0xC0021900u);

  sim::gdi::String far(*font, u"hh", POINTL{span_->pBoards[0].rcl.right + 30, 50});
  ASSERT_TRUE(Draw(far, *font, nullptr, nullptr));
  EXPECT_TRUE(W().adapters[0].commits.empty());
  EXPECT_FALSE(W().adapters[1].commits.empty());
}

TEST_F(SpanText, OtherMixesBrushesAndGrayGlyphsGoBackToTheEngineBeforeAnyBoardDraws) {
  Boot(2, 1, 100, 480);
  auto font = sim::gdi::Font::BuiltIn();
  sim::gdi::String s(*font, u"xor", POINTL{90, 50});
  BRUSHOBJ pattern{};
  pattern.iSolidColor = 0xFFFFFFFF;
  RECTL opaque = s.get()->rclBkGround;
  POINTL org{};
  EXPECT_FALSE(bSpanTextOut(desktop_so_, s.get(), font->object(), nullptr, nullptr, nullptr, fore_->get(), nullptr,
                            &org, R2_XORPEN | R2_XORPEN << 8));
  EXPECT_FALSE(bSpanTextOut(desktop_so_, s.get(), font->object(), nullptr, nullptr, nullptr, &pattern, nullptr, &org,
                            kTextCopyPen));
  EXPECT_FALSE(bSpanTextOut(desktop_so_, s.get(), font->object(), nullptr, nullptr, &opaque, fore_->get(), &pattern,
                            &org, kTextCopyPen));
  // An underline: the boards' packets cannot draw it, the engine draws the whole call.
  RECTL underline[2] = {{90, 52, 120, 53}, {0, 0, 0, 0}};
  EXPECT_FALSE(bSpanTextOut(desktop_so_, s.get(), font->object(), nullptr, underline, nullptr, fore_->get(), nullptr,
                            &org, kTextCopyPen));
  // 16-level glyphs: the boards draw 1-bpp rows only.
  auto gray = sim::gdi::Font::BuiltIn(true);
  sim::gdi::String g(*gray, u"gray", POINTL{90, 50});
  EXPECT_FALSE(bSpanTextOut(desktop_so_, g.get(), gray->object(), nullptr, nullptr, nullptr, fore_->get(), nullptr,
                            &org, kTextCopyPen));
  for (auto& a : W().adapters) EXPECT_TRUE(a.commits.empty());
  // No extra rectangle (the list holds only its end): the boards draw.
  EXPECT_TRUE(bSpanTextOut(desktop_so_, s.get(), font->object(), nullptr, underline + 1, nullptr, fore_->get(),
                           nullptr, &org, kTextCopyPen));
}

}  // namespace
