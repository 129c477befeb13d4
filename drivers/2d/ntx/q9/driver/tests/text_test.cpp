// Text through the ring on a booted chip: glyph packets from the monochrome cache and from the glyphs'
// own bits, opaque rectangles, clips, against the renderer's EngTextOut pixel for pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "hw/engine/packets.h"
#include "tests/draw_rig.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::GlyphImage;
using sim::gdi::Region;
using sim::gdi::String;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;
namespace pk = sim::hw::packet;

// Draws a string on the device and on the reference and compares.
struct TextPair {
  DrawRig& rig;
  Bitmap& ref;
  bool draw(Font& font, std::u16string_view text, POINTL at, CLIPOBJ* co, bool opaque, ULONG fore, ULONG back,
            std::string* why, ULONG batch = 64) {
    String s(font, text, at, batch);
    FONTOBJ* fo = font.object();
    BRUSHOBJ f{}, b{};
    f.iSolidColor = fore;
    b.iSolidColor = back;
    Brush rf = Brush::Device(ref.so(), fore), rb = Brush::Device(ref.so(), back);
    RECTL box = s.get()->rclBkGround, boxRef = box;
    POINTL org{0, 0}, orgRef{0, 0};
    if (!DrvTextOut(rig.screen(), s.get(), fo, co, nullptr, opaque ? &box : nullptr, &f, &b, &org, 0x0D0D)) {
      *why = "DrvTextOut failed";
      return false;
    }
    if (!EngTextOut(ref.so(), s.get(), fo, co, nullptr, opaque ? &boxRef : nullptr, rf.get(), rb.get(), &orgRef,
                    0x0D0D)) {
      *why = "EngTextOut failed";
      return false;
    }
    const bool same = rig.same(rig.primary(), ref, why);
    if (!same && !saved) {
      saved = true;
      rig.save(rig.primary(), "torquine_text_failed_device");
      ref.save("torquine_text_failed_reference");
    }
    return same;
  }
  bool saved = false;
};

ULONG GlyphPackets(const DrawRig& rig) {
  ULONG n = 0;
  for (const auto& p : rig.packets()) n += p.command && p.code == pk::op::kHostDataMore;
  return n;
}

Region Stripes(const RECTL& area, LONG h) {
  std::vector<RECTL> rects;
  for (LONG y = area.top; y < area.bottom; y += 2 * h)
    rects.push_back(RECTL{area.left, y, area.right, std::min(y + h, area.bottom)});
  rects.push_back(RECTL{area.left + 40, area.top, area.left + 55, area.bottom});
  return Region::FromRects(rects);
}

// The fonts of the tests, opened once an engine runs (after the rig) and released before it stops: each
// font's cache goes back through DrvDestroyFont.
struct TextFonts {
  TextFonts() {
    std::string why;
    sans = Font::Open("DejaVuSans.ttf", 13, false, &why);
    EXPECT_TRUE(sans) << why;
    large = Font::Open("DejaVuSans.ttf", 90, false, &why);
    EXPECT_TRUE(large) << why;
    fixed = Font::BuiltIn();
  }
  ~TextFonts() {
    for (Font* f : {sans.get(), large.get(), fixed.get()})
      if (f) DrvDestroyFont(f->object());
  }
  std::unique_ptr<Font> sans, large, fixed;
};

// Strings in each font under the three kinds of clip, opaque and transparent, against the renderer.
TEST(Text, StringsMatchTheRendererUnderEveryClip) {
  for (ULONG bpp : {8u, 16u, 32u}) {
    DrawRig rig({.bpp = bpp});
    TextFonts fonts;
    Font* sans = fonts.sans.get();
    Font* large = fonts.large.get();
    Font* fixed = fonts.fixed.get();
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 21);
    TextPair t{rig, ref};
    const ULONG fore = bpp == 8 ? 0x0F : 0x0000FF, back = bpp == 8 ? 0xF0 : 0xFFFFE0;
    struct Case {
      const char* name;
      Font* font;
      POINTL at;
      int clip;  // 0 none, 1 rectangle, 2 complex
      bool opaque;
    };
    const Case cases[] = {
        {"sans", sans, {4, 20}, 0, true},           {"sans transparent", sans, {10, 40}, 0, false},
        {"sans rect clip", sans, {4, 60}, 1, true}, {"sans complex", sans, {4, 80}, 2, true},
        {"fixed", fixed, {4, 110}, 0, true},        {"fixed complex", fixed, {4, 130}, 2, false},
        {"large", large, {0, 220}, 0, false},       {"large complex", large, {150, 230}, 2, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bpp: " << c.name);
      const RECTL area{c.at.x, c.at.y - 100, c.at.x + 300, c.at.y + 30};
      std::optional<Clip> clip;
      if (c.clip == 1) clip = Clip::FromRegion(Region(RECTL{c.at.x + 13, c.at.y - 9, c.at.x + 140, c.at.y + 2}));
      if (c.clip == 2) clip = Clip::FromRegion(Stripes(area, 3));
      std::string why;
      EXPECT_TRUE(t.draw(*c.font, u"Torquine draws Quality text, 0123!", c.at, clip ? clip->get() : nullptr, c.opaque,
                         fore, back, &why))
          << why;
    }
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_text");
  }
}

// Italic glyphs reach past the string's background box: the first 'f' of "fjordf" hangs left of it, the last
// one right of it. A clip that holds only that ink still gets it, cached and uncached, under a rectangle and a
// complex clip, as the renderer draws it.
TEST(Text, InkPastTheBackgroundBoxIsDrawnUnderClipsThatHoldOnlyIt) {
  DrawRig rig({.bpp = 32});
  std::string why;
  std::unique_ptr<Font> italic = Font::Open("DejaVuSerif-Italic.ttf", 24, false, &why);
  ASSERT_TRUE(italic) << why;
  std::unique_ptr<Font> big = Font::Open("DejaVuSerif-Italic.ttf", 80, false, &why);  // past the cache
  ASSERT_TRUE(big) << why;
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 27);
  TextPair t{rig, ref};
  struct Case {
    const char* name;
    Font* font;
    POINTL at;
  } const cases[] = {{"cached", italic.get(), {60, 60}}, {"uncached", big.get(), {60, 190}}};
  for (const Case& c : cases) {
    const RECTL box = String(*c.font, u"fjordf", c.at).get()->rclBkGround;
    const RECTL left{box.left - 30, box.top - 10, box.left, box.bottom + 20};
    const RECTL right{box.right, box.top - 10, box.right + 30, box.bottom + 20};
    struct Clipping {
      const char* name;
      Region region;
    } const clips[] = {{"left of the box", Region(left)},
                       {"right of the box", Region(right)},
                       {"both sides", Region::FromRects(std::vector<RECTL>{left, right})}};
    ULONG ink = 0x102030;
    for (const Clipping& k : clips) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << k.name);
      Clip clip = Clip::FromRegion(k.region);
      const std::vector<ULONG> before = ref.pixels();
      ink += 0x203040;  // each case in a colour of its own: it draws where the one before did
      EXPECT_TRUE(t.draw(*c.font, u"fjordf", c.at, clip.get(), false, ink, 0, &why)) << why;
      EXPECT_NE(ref.pixels(), before) << "the renderer drew no ink under the clip";
    }
  }
  EXPECT_EQ(rig.faults(), 0u);
  rig.save(rig.primary(), "torquine_text_ink_past_the_box");
  DrvDestroyFont(italic->object());
  DrvDestroyFont(big->object());
}

// The second drawing of a string finds every glyph cached and sends the same glyph packets; a blank
// glyph sends none; a fixed-pitch string places its glyphs at equal steps.
TEST(Text, CacheHitsBlanksAndCharacterSteps) {
  DrawRig rig({.bpp = 32});
  TextFonts fonts;
  [[maybe_unused]] Font* sans = fonts.sans.get();
  [[maybe_unused]] Font* large = fonts.large.get();
  [[maybe_unused]] Font* fixed = fonts.fixed.get();
  Bitmap ref(320, 240, rig.format());
  TextPair t{rig, ref};
  std::string why;
  rig.clear_stream();
  ASSERT_TRUE(t.draw(*sans, u"cache me", POINTL{10, 30}, nullptr, false, 0xFF0000, 0, &why)) << why;
  const auto first = rig.stream();
  ASSERT_NE(sans->object()->pvConsumer, nullptr);
  rig.clear_stream();
  ASSERT_TRUE(t.draw(*sans, u"cache me", POINTL{10, 30}, nullptr, false, 0xFF0000, 0, &why)) << why;
  EXPECT_EQ(rig.stream(), first);
  rig.clear_stream();
  ASSERT_TRUE(t.draw(*sans, u"   ", POINTL{10, 60}, nullptr, false, 0xFF0000, 0, &why)) << why;
  EXPECT_EQ(GlyphPackets(rig), 0u);
  // The built-in font is fixed pitch: the string carries a character step.
  String s(*fixed, u"ab", POINTL{0, 0});
  EXPECT_NE(s.get()->ulCharInc, 0u);
  ASSERT_TRUE(t.draw(*fixed, u"abcdefghij", POINTL{20, 90}, nullptr, true, 0x00FF00, 0x000040, &why)) << why;
}

// A glyph whose handle is the cache's sentinel value is a miss: drawn from its own bits every time and
// never entered, while the string's other glyphs are cached as usual.
TEST(Text, AGlyphWithTheSentinelsHandleIsDrawnUncached) {
  DrawRig rig({.bpp = 32});
  TextFonts fonts;
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 26);
  Font& sans = *fonts.sans;
  BRUSHOBJ f{}, b{};
  f.iSolidColor = 0x00FF00;
  Brush rf = Brush::Device(ref.so(), 0x00FF00), rb = Brush::Device(ref.so(), 0);
  std::vector<ULONG> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const POINTL at{12, 40 + 30 * round};
    String dev(sans, u"Wide", at), refString(sans, u"Wide", at);
    ASSERT_NE(dev.get()->pgp, nullptr);
    ASSERT_EQ(dev.get()->cGlyphs, 4u);
    dev.get()->pgp[0].hg = 0xFFFFFFFF;  // 'W' under the sentinel's handle
    POINTL org{0, 0};
    rig.clear_stream();
    ASSERT_TRUE(DrvTextOut(rig.screen(), dev.get(), sans.object(), nullptr, nullptr, nullptr, &f, &b, &org, 0x0D0D));
    ASSERT_TRUE(EngTextOut(ref.so(), refString.get(), sans.object(), nullptr, nullptr, nullptr, rf.get(), rb.get(),
                           &org, 0x0D0D));
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    EXPECT_GT(GlyphPackets(rig), 0u);
    // The same glyph packets both times (positions aside): the sentinel's glyph goes from its own bits
    // again, the others from the cache entries made the first time.
    if (round == 0) first = rig.stream();
    else EXPECT_EQ(rig.stream().size(), first.size());
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// Glyphs too large for one packet go one row per packet; the picture is the same.
TEST(Text, LargeGlyphsGoRowByRowBeyondThePacketLimit) {
  DrawRig rig({.bpp = 16, .packet_limit = 256});
  TextFonts fonts;
  [[maybe_unused]] Font* sans = fonts.sans.get();
  [[maybe_unused]] Font* large = fonts.large.get();
  [[maybe_unused]] Font* fixed = fonts.fixed.get();
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 22);
  TextPair t{rig, ref};
  std::string why;
  rig.clear_stream();
  std::unique_ptr<Font> huge = Font::Open("DejaVuSans.ttf", 150, false, &why);
  ASSERT_TRUE(huge) << why;
  ASSERT_TRUE(t.draw(*huge, u"Wg", POINTL{10, 170}, nullptr, false, 0xF800, 0, &why)) << why;
  DrvDestroyFont(huge->object());
  for (const auto& p : rig.packets()) EXPECT_LE(p.words.size(), 256u);
  EXPECT_GT(GlyphPackets(rig), 40u);  // one per row of the tall glyphs
  EXPECT_EQ(rig.faults(), 0u);
}

// Another writer of the ring (the other head) takes its turn between two of the driver's reservations,
// leaving its own set-up and scissor: every reservation repeats the set-up and scissor its glyphs
// continue from, so the text is still right.
TEST(Text, AnotherHeadBetweenReservationsChangesNothing) {
  DrawRig rig({.bpp = 32, .packet_limit = 256});
  TextFonts fonts;
  [[maybe_unused]] Font* sans = fonts.sans.get();
  [[maybe_unused]] Font* large = fonts.large.get();
  [[maybe_unused]] Font* fixed = fonts.fixed.get();
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 23);
  PDEV* p = rig.pdev();
  const ULONG other = rig.second().alloc.ulPitchOffset;
  rig.between_reservations = [&] {
    ULONG* q = pulReserveRing(p, 14);
    *q++ = PacketHeader(0x94, 9);
    *q++ = (p->ulBltControl & 0xF8FFDFFF) | 0xCC1002 | 0x03000000 | 8;
    *q++ = other;
    *q++ = 0;
    *q++ = 0x00100010;
    *q++ = 0x00123456;
    for (int i = 0; i < 5; ++i) *q++ = 0;
    *q++ = PacketHeader(0x1E, 2);
    *q++ = 0;
    *q++ = 0x00050005;
    vCommitRing(p, q);
  };
  TextPair t{rig, ref};
  std::string why;
  Clip clip = Clip::FromRegion(Stripes(RECTL{0, 0, 320, 240}, 4));
  const std::u16string many(60, u'M');
  EXPECT_TRUE(t.draw(*sans, many, POINTL{0, 40}, nullptr, false, 0xFFFFFF, 0, &why, 7)) << why;
  EXPECT_TRUE(t.draw(*sans, many, POINTL{0, 80}, clip.get(), true, 0xFFFFFF, 0x202020, &why, 7)) << why;
  EXPECT_TRUE(t.draw(*large, u"MM", POINTL{0, 200}, clip.get(), false, 0xFFFF00, 0, &why)) << why;
  rig.between_reservations = nullptr;
  EXPECT_EQ(rig.faults(), 0u);
}

// An opaque rectangle whose corners come right to left or bottom to top is the rectangle between them, as
// the renderer takes it, under no clip, a rectangle and a complex clip.
TEST(Text, AnOpaqueRectangleGivenFromItsFarCornerIsFilled) {
  DrawRig rig({.bpp = 16});
  TextFonts fonts;
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 29);
  struct Case {
    const char* name;
    POINTL at;
    int clip;  // 0 none, 1 rectangle, 2 complex
    bool swapX, swapY;
  } const cases[] = {{"right to left", {20, 40}, 0, true, false},
                     {"bottom to top, rectangle clip", {20, 90}, 1, false, true},
                     {"both, complex clip", {20, 140}, 2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    String s(*fonts.sans, u"Opaque", c.at);
    RECTL box = s.get()->rclBkGround;
    box = RECTL{box.left - 6, box.top - 3, box.right + 9, box.bottom + 4};
    if (c.swapX) std::swap(box.left, box.right);
    if (c.swapY) std::swap(box.top, box.bottom);
    RECTL boxRef = box;
    std::optional<Clip> clip;
    if (c.clip == 1) clip = Clip::FromRegion(Region(RECTL{c.at.x + 4, c.at.y - 20, c.at.x + 60, c.at.y + 10}));
    if (c.clip == 2) clip = Clip::FromRegion(Stripes(RECTL{0, c.at.y - 20, 200, c.at.y + 10}, 2));
    BRUSHOBJ f{}, b{};
    f.iSolidColor = 0x001F;
    b.iSolidColor = 0xFFE0;
    Brush rf = Brush::Device(ref.so(), 0x001F), rb = Brush::Device(ref.so(), 0xFFE0);
    POINTL org{0, 0};
    CLIPOBJ* co = clip ? clip->get() : nullptr;
    ASSERT_TRUE(DrvTextOut(rig.screen(), s.get(), fonts.sans->object(), co, nullptr, &box, &f, &b, &org, 0x0D0D));
    ASSERT_TRUE(EngTextOut(ref.so(), s.get(), fonts.sans->object(), co, nullptr, &boxRef, rf.get(), rb.get(), &org,
                           0x0D0D));
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// Calls the packets do not draw go to the engine; a device that is not usable refuses video memory.
TEST(Text, FallBacksAndRefusals) {
  DrawRig rig({.bpp = 32});
  TextFonts fonts;
  [[maybe_unused]] Font* sans = fonts.sans.get();
  [[maybe_unused]] Font* large = fonts.large.get();
  [[maybe_unused]] Font* fixed = fonts.fixed.get();
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 24);
  String s(*sans, u"under", POINTL{30, 30});
  BRUSHOBJ f{};
  f.iSolidColor = 0xFF;
  Brush rf = Brush::Device(ref.so(), 0xFF);
  RECTL extra[2] = {{30, 32, 70, 33}, {0, 0, 0, 0}};
  RECTL extraRef[2] = {extra[0], extra[1]};
  POINTL org{0, 0};
  rig.clear_stream();
  ASSERT_TRUE(DrvTextOut(rig.screen(), s.get(), sans->object(), nullptr, extra, nullptr, &f, &f, &org, 0x0D0D));
  ASSERT_TRUE(
      EngTextOut(ref.so(), s.get(), sans->object(), nullptr, extraRef, nullptr, rf.get(), rf.get(), &org, 0x0D0D));
  EXPECT_TRUE(rig.packets().empty());
  std::string why;
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  rig.pdev()->flStatus &= ~PDEV_HW_USABLE;
  EXPECT_FALSE(DrvTextOut(rig.screen(), s.get(), sans->object(), nullptr, nullptr, nullptr, &f, &f, &org, 0x0D0D));
  rig.pdev()->flStatus |= PDEV_HW_USABLE;
}

// On a surface in the second tiling mode every glyph set-up is followed by the surface's tiling register
// ahead of its glyphs, cached and uncached, under a complex clip too (each clip rectangle's set-up).
TEST(Text, TheSecondTilingModesRegisterFollowsEveryGlyphSetUp) {
  DrawRig rig({.bpp = 32});
  TextFonts fonts;
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 25);
  rig.primary().alloc.flFlags |= ALLOC_TILED_2B;
  TextPair t{rig, ref};
  const Clip stripes = Clip::FromRegion(Stripes(RECTL{0, 0, 320, 240}, 5));
  struct Case {
    const char* name;
    Font* font;
    POINTL at;
    CLIPOBJ* clip;
  } const cases[] = {{"cached", fonts.sans.get(), {4, 30}, nullptr},
                     {"uncached", fonts.large.get(), {4, 150}, nullptr},
                     {"cached, complex clip", fonts.sans.get(), {4, 200}, stripes.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clear_stream();
    std::string why;
    EXPECT_TRUE(t.draw(*c.font, u"Tiled Wg 42", c.at, c.clip, false, 0x00FF00, 0, &why)) << why;
    const auto packets = rig.packets();
    ULONG setups = 0, glyphs = 0;
    bool tiledFirst = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].command && packets[i].code == pk::op::kHostData) {
        ++setups;
        // The next packet is the tiling register, carrying the second mode's 4.
        const std::size_t k = i + 1;
        tiledFirst &= k < packets.size() && !packets[k].command && packets[k].code == 1472 && packets[k].words[1] == 4;
      }
      glyphs += packets[i].command && packets[i].code == pk::op::kHostDataMore;
    }
    EXPECT_GT(setups, 0u);
    EXPECT_GT(glyphs, 0u);
    EXPECT_TRUE(tiledFirst);
  }
  rig.primary().alloc.flFlags &= ~ALLOC_TILED_2B;
}

// A small packet limit: opaque rectangles under a complex clip and glyph reservations stay within it,
// and the picture is the renderer's.
TEST(Text, SmallPacketLimitsHoldForEveryPacket) {
  DrawRig rig({.bpp = 32});
  TextFonts fonts;
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 25);
  TextPair t{rig, ref};
  std::string why;
  Clip clip = Clip::FromRegion(Stripes(RECTL{0, 0, 320, 240}, 2));
  for (ULONG limit : {40u, 100u}) {
    SCOPED_TRACE(limit);
    rig.pdev()->ulPacketLimit = limit;
    rig.clear_stream();
    EXPECT_TRUE(
        t.draw(*fonts.sans, u"Small packets, same text", POINTL{5, 60}, clip.get(), true, 0xFFFFFF, 0x400000, &why))
        << why;
    EXPECT_TRUE(
        t.draw(*fonts.sans, u"Small packets, same text", POINTL{5, 90}, nullptr, true, 0xFFFF00, 0x004000, &why))
        << why;
    for (const auto& p : rig.packets()) EXPECT_LE(p.words.size(), limit);
    EXPECT_GT(GlyphPackets(rig), 0u);
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// The cache's buckets: sorted by handle, the sentinel ends every walk and its handle is never a hit.
TEST(GlyphCache, SortedBucketsAndTheSentinel) {
  DrawRig rig({.bpp = 32});  // driver memory comes from the memory manager
  PDEV* p = rig.pdev();
  GLYPH_CACHE* c = pAllocGlyphCache(p);
  ASSERT_NE(c, nullptr);
  std::vector<ULONG> store(1 + (sizeof(GLYPHBITS) + 64 * 8) / 4);
  auto* gb = reinterpret_cast<GLYPHBITS*>(store.data());
  BYTE* aj = reinterpret_cast<BYTE*>(store.data()) + offsetof(GLYPHBITS, aj);
  gb->sizlBitmap = SIZEL{8, 3};
  gb->ptlOrigin = POINTL{1, -5};
  aj[1] = 0x3C;
  GLYPHDEF def{gb};
  GLYPH_ENTRY* sentinel = pFindMonoGlyph(c, 0xFFFFFFFF);
  EXPECT_EQ(pFindMonoGlyph(c, 0x105), sentinel);  // empty: every walk ends at the sentinel
  for (HGLYPH h : {HGLYPH{0x305}, HGLYPH{0x105}, HGLYPH{0x205}, HGLYPH{0x06}}) {
    GLYPHPOS gp{h, &def, {0, 0}};
    ASSERT_NE(pCacheMonoGlyph(p, c, &gp), nullptr);
  }
  for (HGLYPH h : {HGLYPH{0x305}, HGLYPH{0x105}, HGLYPH{0x205}, HGLYPH{0x06}})
    EXPECT_NE(pFindMonoGlyph(c, h), sentinel) << h;
  EXPECT_EQ(pFindMonoGlyph(c, 0x405), sentinel);
  EXPECT_EQ(pFindMonoGlyph(c, 0x005), sentinel);
  // The trimmed glyph: one row of four pixels, 2 columns in, 1 row down.
  struct View {
    GLYPH_ENTRY* pNext;
    ULONG hg;
    LONG x, y;
    ULONG cx, cy, size, words;
    ULONG bits;
  };
  const auto* v = reinterpret_cast<const View*>(pFindMonoGlyph(c, 0x105));
  EXPECT_EQ(v->x, 3);
  EXPECT_EQ(v->y, -4);
  EXPECT_EQ(v->cx, 4u);
  EXPECT_EQ(v->cy, 1u);
  EXPECT_EQ(v->size, 0x10004u);
  EXPECT_EQ(v->words, 1u);
  EXPECT_EQ(v->bits & 0xFF, 0xF0u);
  // A blank glyph has width 0.
  aj[1] = 0;
  GLYPHPOS blank{0x77, &def, {0, 0}};
  const auto* b = reinterpret_cast<const View*>(pCacheMonoGlyph(p, c, &blank));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cx, 0u);
  // Many glyphs take more than one block; all stay findable.
  gb->sizlBitmap = SIZEL{64, 64};
  for (HGLYPH h = 1000; h < 1100; ++h) {
    GLYPHPOS gp{h, &def, {0, 0}};
    ASSERT_NE(pCacheMonoGlyph(p, c, &gp), nullptr);
  }
  for (HGLYPH h = 1000; h < 1100; ++h) EXPECT_NE(pFindMonoGlyph(c, h), sentinel);
  // A font whose cache names no live device is only cleared.
  FONTOBJ fo{};
  fo.pvConsumer = c;
  p->ulSignature = 0;
  DrvDestroyFont(&fo);
  EXPECT_EQ(fo.pvConsumer, nullptr);
  p->ulSignature = PDEV_SIGNATURE;
  vFreeGlyphCache(c);
}

}  // namespace
