// Anti-aliased text drawn by the CPU renderer on a booted chip, against the engine's renderer pixel for
// pixel; the ramp cache's replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/gray_text.h"
#include "gdi/region.h"
#include "mp_records.h"
#include "tq_aacache.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::GlyphImage;
using sim::gdi::Region;
using sim::gdi::String;
using sim::gdi::testing::Bitmap;
using tq_test::DeviceSurface;
using tq_test::DrawRig;

Region AatextStripes(const RECTL& area, LONG h) {
  std::vector<RECTL> rects;
  for (LONG y = area.top; y < area.bottom; y += 2 * h)
    rects.push_back(RECTL{area.left, y, area.right, std::min(y + h, area.bottom)});
  rects.push_back(RECTL{area.left + 40, area.top, area.left + 55, area.bottom});
  return Region::FromRects(rects);
}

// A string on the device and on the reference. The engine's punt surface is taken away meanwhile, so a
// call that fell back to the engine fails instead of passing unseen.
bool Draw(DrawRig& rig, Bitmap& ref, Font& font, std::u16string_view text, POINTL at, CLIPOBJ* co, bool opaque,
          ULONG fore, ULONG back, std::string* why, DeviceSurface* target = nullptr) {
  DeviceSurface& on = target ? *target : rig.primary();
  String s(font, text, at);
  FONTOBJ* fo = font.object();
  BRUSHOBJ f{}, b{};
  f.iSolidColor = fore;
  b.iSolidColor = back;
  Brush rf = Brush::Device(ref.so(), fore), rb = Brush::Device(ref.so(), back);
  RECTL box = s.get()->rclBkGround, boxRef = box;
  POINTL org{0, 0}, orgRef{0, 0};
  SURFOBJ* punt = rig.pdev()->psoPunt;
  rig.pdev()->psoPunt = nullptr;
  const BOOL ok = DrvTextOut(&on.so, s.get(), fo, co, nullptr, opaque ? &box : nullptr, &f, &b, &org, 0x0D0D);
  rig.pdev()->psoPunt = punt;
  if (!ok) {
    *why = "DrvTextOut failed";
    return false;
  }
  if (!EngTextOut(ref.so(), s.get(), fo, co, nullptr, opaque ? &boxRef : nullptr, rf.get(), rb.get(), &orgRef, 0x0D0D)) {
    *why = "EngTextOut failed";
    return false;
  }
  return rig.same(on, ref, why);
}

// Every coverage value on one row, twice: with an advance of 15 each copy overlaps the one before by a
// pixel; with 16 they stand side by side.
std::unique_ptr<Font> CoverageFont(LONG advance = 15) {
  GlyphImage g;
  g.origin = POINTL{0, -1};
  g.size = SIZEL{16, 2};
  for (BYTE c = 0; c < 16; ++c) g.bits.push_back(c);
  for (BYTE c = 0; c < 16; ++c) g.bits.push_back(BYTE(15 - c));
  g.advance = advance;
  return Font::FromImages({{u'x', g}}, 1, 1, true, false);
}

// The sans font at 13 and 40 pixels.
void OpenSans(std::unique_ptr<Font>* sans, std::unique_ptr<Font>* big) {
  std::string why;
  *sans = Font::Open("DejaVuSans.ttf", 13, true, &why);
  ASSERT_TRUE(*sans) << why;
  *big = Font::Open("DejaVuSans.ttf", 40, true, &why);
  ASSERT_TRUE(*big) << why;
}

// The text functions installed for a board with a shared adapter record whose glyph ring stands at
// `fill`. The installer wants a scratch surface; the rig has none, so it is offered for the installer only.
void InstallTextFuncs(PDEV* p, MP_SHARED_ADAPTER* adapter, ULONG fill) {
  p->pAdapter = adapter;
  adapter->ulGlyphFillOffset = fill;
  const ULONG options = p->aflDriverOptions[0];
  p->aflDriverOptions[0] &= ~OPT1_NO_SCRATCH;
  bInitTextFuncs(p);
  p->aflDriverOptions[0] = options;
}

// The colours the cases draw with, in the rig's pixel format.
struct AatextColours {
  ULONG black, white, blue, cream;
};
AatextColours AatextColoursFor(ULONG bpp) {
  return bpp == 32 ? AatextColours{0, 0xFFFFFF, 0x2040C0, 0xFFF0D0} : AatextColours{0, 0xFFFF, 0x211F, 0xFF9A};
}

// One string of a table: its font, origin, clip kind, and how it is drawn.
struct AatextCase {
  const char* name;
  Font* font;
  POINTL at;
  int clip;  // 0 none, 1 rectangle, 2 complex
  bool opaque;
  ULONG fore, back;
  bool engine = false;  // second generation: drawn by the engine's blend (else the CPU's ramp)
};

// The clip of a case's kind around a string drawn at `at`: none, a rectangle cutting its glyphs, or
// stripes over its whole area.
std::optional<Clip> AatextClip(int kind, POINTL at) {
  if (kind == 1) return Clip::FromRegion(Region(RECTL{at.x + 13, at.y - 9, at.x + 140, at.y + 2}));
  if (kind == 2) return Clip::FromRegion(AatextStripes(RECTL{at.x, at.y - 45, at.x + 300, at.y + 15}, 3));
  return std::nullopt;
}

// A case's string `text` drawn on the device and the reference under the case's clip.
bool DrawCase(DrawRig& rig, Bitmap& ref, const AatextCase& c, std::u16string_view text, std::string* why) {
  const std::optional<Clip> clip = AatextClip(c.clip, c.at);
  return Draw(rig, ref, *c.font, text, c.at, clip ? clip->get() : nullptr, c.opaque, c.fore, c.back, why);
}

TEST(AAText, StringsMatchTheRendererUnderEveryClip) {
  for (ULONG bpp : {16u, 32u}) {
    DrawRig rig({.bpp = bpp});
    std::string why;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    auto fixed = Font::BuiltIn(true);
    auto cover = CoverageFont();
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 61);
    // A white band: transparent text over white takes the cached ramp.
    {
      RECTL band{0, 150, 320, 200}, bandRef = band;
      BRUSHOBJ w{};
      w.iSolidColor = bpp == 32 ? 0xFFFFFF : 0xFFFF;
      Brush wr = Brush::Device(ref.so(), w.iSolidColor);
      ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &band, nullptr, nullptr, &w, nullptr, 0xF0F0));
      ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, nullptr, nullptr, &bandRef, nullptr, nullptr, wr.get(), nullptr,
                            0xF0F0));
    }
    const auto [black, white, blue, cream] = AatextColoursFor(bpp);
    const AatextCase cases[] = {
        {"sans opaque", sans.get(), {4, 20}, 0, true, blue, cream},
        {"sans transparent", sans.get(), {10, 40}, 0, false, blue, 0},
        {"sans rect clip", sans.get(), {4, 60}, 1, true, white, black},
        {"sans complex", sans.get(), {4, 80}, 2, false, black, 0},
        {"fixed opaque complex", fixed.get(), {4, 110}, 2, true, black, white},
        {"big transparent over white", big.get(), {0, 190}, 0, false, blue, 0},
        {"big complex over white", big.get(), {150, 195}, 2, false, black, 0},
        {"coverage steps", cover.get(), {30, 130}, 0, false, blue, 0},
        {"coverage steps opaque", cover.get(), {30, 140}, 0, true, blue, cream},
        {"coverage steps over white", cover.get(), {80, 160}, 0, false, blue, 0},
    };
    for (const AatextCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bpp: " << c.name);
      const std::u16string text = c.font == cover.get() ? u"xxx" : u"Torquine draws AA text, 0123!";
      EXPECT_TRUE(DrawCase(rig, ref, c, text, &why)) << why;
    }
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_aatext");
    for (Font* f : {sans.get(), big.get(), fixed.get(), cover.get()}) DrvDestroyFont(f->object());
  }
}

// A board whose 3D engine is the module's: the installer puts the module renderer in the slot, and every
// string (opaque or not, under every clip, overlapping glyphs ORed) comes out as the renderer draws it by the
// ramp, drawn by the module from coverage textures in the glyph area's ring.
TEST(AAText, ThroughTheModuleMatchTheRendererByTheRamp) {
  for (ULONG bpp : {16u, 32u}) {
    SCOPED_TRACE(::testing::Message() << bpp << " bpp");
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = bpp, .caps4 = CAP4_MODULE_3D});
    tq_test::ModuleRig module(rig);
    ASSERT_TRUE(module.bound());
    PDEV* p = rig.pdev();
    InstallTextFuncs(p, &adapter, 12345);
    EXPECT_EQ(p->aaText.TextOutGlyphs, DrawSlot(&bTextOutAA3D));
    EXPECT_EQ(adapter.ulGlyphFillOffset, 0u);  // the ring starts over

    std::string why;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    auto cover = CoverageFont();
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 63);
    const auto [black, white, blue, cream] = AatextColoursFor(bpp);
    const AatextCase cases[] = {
        {"opaque", sans.get(), {4, 20}, 0, true, blue, cream},
        {"transparent", sans.get(), {10, 40}, 0, false, blue, 0},
        {"rectangle clip", sans.get(), {4, 60}, 1, true, white, black},
        {"complex clip", sans.get(), {4, 80}, 2, false, black, 0},
        {"large, complex clip", big.get(), {0, 150}, 2, false, white, 0},
        {"large, past the right edge", big.get(), {200, 200}, 0, true, black, white},
        {"overlapping coverage steps", cover.get(), {30, 130}, 0, false, blue, 0},
        {"overlapping coverage steps, opaque", cover.get(), {30, 140}, 0, true, blue, cream},
    };
    for (const AatextCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::u16string text = c.font == cover.get() ? u"xxx" : u"Torquine draws AA text, 0123!";
      const ULONG drawn = module.state()->cDrawn;
      EXPECT_TRUE(DrawCase(rig, ref, c, text, &why)) << why;
      EXPECT_GT(module.state()->cDrawn, drawn) << "not drawn by the module";
    }
    EXPECT_EQ(module.state()->cRefused, 0u);
    EXPECT_LE(adapter.ulGlyphFillOffset, p->cjGlyphArea);
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_aatext_module");

    // Text the module cannot take (past the engine's coordinate range) is refused before anything is
    // drawn, and the CPU renderer draws the whole batch by the ramp.
    p->ulLimitA = 100;
    const ULONG requests = module.state()->cRequests;
    EXPECT_TRUE(Draw(rig, ref, *sans, u"ramp again", POINTL{120, 220}, nullptr, false, blue, 0, &why)) << why;
    EXPECT_EQ(module.state()->cRequests, requests);
    p->ulLimitA = 2048;
    // Without the module's context the CPU renderer draws as well.
    PVOID context = p->pContext3D;
    p->pContext3D = nullptr;
    EXPECT_TRUE(Draw(rig, ref, *sans, u"no module", POINTL{20, 230}, nullptr, true, white, black, &why)) << why;
    p->pContext3D = context;
    EXPECT_EQ(module.state()->cRequests, requests);
    for (Font* f : {sans.get(), big.get(), cover.get()}) DrvDestroyFont(f->object());
  }
}

// First generation (and none): with the module bound, strings go from the glyph cache's pages to the
// module in batches and come out as the renderer draws them by the ramp (glyphs side by side: this path
// blends glyph by glyph, so overlapping glyphs are not ORed); the call's stamp goes to its register.
TEST(AAText, FromTheGlyphCacheThroughTheModuleMatchTheRendererByTheRamp) {
  for (ULONG bpp : {16u, 32u}) {
    SCOPED_TRACE(::testing::Message() << bpp << " bpp");
    DrawRig rig({.bpp = bpp});
    tq_test::ModuleRig module(rig);
    ASSERT_TRUE(module.bound());
    PDEV* p = rig.pdev();
    ASSERT_TRUE(bInitGlyphCache(p));
    bInitTextFuncs(p);
    EXPECT_EQ(p->aaText.TextOutGlyphs, DrawSlot(&bTextOutAAGen1));
    auto fixed = Font::BuiltIn(true);
    auto cover = CoverageFont(16);
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 64);
    const auto [black, white, blue, cream] = AatextColoursFor(bpp);
    const AatextCase cases[] = {
        {"opaque", fixed.get(), {4, 20}, 0, true, blue, cream},
        {"transparent", fixed.get(), {10, 40}, 0, false, white, 0},
        {"rectangle clip", fixed.get(), {4, 60}, 1, true, white, black},
        {"complex clip", fixed.get(), {4, 80}, 2, false, black, 0},
        {"coverage steps", cover.get(), {30, 130}, 0, false, blue, 0},
        {"coverage steps, opaque, complex clip", cover.get(), {30, 150}, 2, true, blue, cream},
        {"starting left of the surface", fixed.get(), {-20, 200}, 0, true, black, white},
    };
    std::string why;
    for (const AatextCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::u16string text = c.font == cover.get() ? u"xxxx" : u"Gen1 text, 0123 and more!";
      const ULONG drawn = module.state()->cDrawn;
      rig.clear_stream();
      EXPECT_TRUE(DrawCase(rig, ref, c, text, &why)) << why;
      EXPECT_GT(module.state()->cDrawn, drawn) << "not drawn by the module";
      bool stamped = false;
      for (const DrawRig::Packet& k : rig.packets()) stamped |= !k.command && k.code == 1404;
      EXPECT_TRUE(stamped) << "no glyph stamp";
    }
    EXPECT_EQ(module.state()->cRefused, 0u);
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_aatext_gen1");
    for (Font* f : {fixed.get(), cover.get()}) DrvDestroyFont(f->object());
  }
}

// Second generation: each clip rectangle's coverage image goes to the glyph area as colour-plus-alpha
// texels and the engine's text blend draws it; the result is the renderer's alpha-table rule. Opaque text
// in colours the tables do not cover, and text past the engine's range, is drawn by the CPU by the ramp.
TEST(AAText, SecondGenerationBlendsByTheAlphaTables) {
  for (ULONG bpp : {16u, 32u}) {
    SCOPED_TRACE(::testing::Message() << bpp << " bpp");
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = bpp, .caps4 = CAP4_GEN2});
    PDEV* p = rig.pdev();
    InstallTextFuncs(p, &adapter, 777);
    ASSERT_EQ(p->aaText.TextOutGlyphs, DrawSlot(&bTextOutAAGen2));
    EXPECT_EQ(adapter.ulGlyphFillOffset, 0u);

    std::string why;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    auto cover = CoverageFont();
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 65);
    const auto [black, white, blue, cream] = AatextColoursFor(bpp);
    const AatextCase kGen2Cases[] = {
        {"transparent white", sans.get(), {4, 20}, 0, false, white, 0, true},
        {"transparent black, rectangle clip", sans.get(), {4, 40}, 1, false, black, 0, true},
        {"transparent colour, complex clip", sans.get(), {4, 60}, 2, false, blue, 0, true},
        {"opaque white on black", sans.get(), {4, 80}, 0, true, white, black, true},
        {"opaque colour on white, complex clip", sans.get(), {4, 100}, 2, true, blue, white, true},
        {"opaque colour on colour", sans.get(), {4, 120}, 0, true, blue, cream, false},
        {"overlapping coverage steps", cover.get(), {30, 135}, 0, false, blue, 0, true},
        {"overlapping coverage steps, opaque", cover.get(), {30, 145}, 0, true, black, cream, true},
        {"large, past the right edge", big.get(), {200, 200}, 0, true, black, white, true},
        {"large, complex clip", big.get(), {0, 235}, 2, false, white, 0, true},
    };
    for (const AatextCase& c : kGen2Cases) {
      SCOPED_TRACE(c.name);
      const std::u16string text = c.font == cover.get() ? u"xxx" : u"Torquine draws AA text, 0123!";
      rig.clear_stream();
      {
        const sim::gdi::ScopedGrayTextRule rule(sim::gdi::GrayTextRule::AlphaTables);
        EXPECT_TRUE(DrawCase(rig, ref, c, text, &why)) << why;
      }
      bool drawn = false;
      for (const DrawRig::Packet& k : rig.packets()) drawn |= k.command && k.code == 0x35;
      EXPECT_EQ(drawn, c.engine);
    }
    EXPECT_LE(adapter.ulGlyphFillOffset, p->cjGlyphArea);
    // Past the engine's coordinate range: refused before anything is sent.
    p->ulLimitA = 100;
    rig.clear_stream();
    {
      const sim::gdi::ScopedGrayTextRule rule(sim::gdi::GrayTextRule::Ramp);
      EXPECT_TRUE(Draw(rig, ref, *sans, u"ramp again", POINTL{120, 220}, nullptr, false, white, 0, &why)) << why;
    }
    for (const DrawRig::Packet& k : rig.packets()) EXPECT_FALSE(k.command && k.code == 0x35);
    p->ulLimitA = 2048;
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_aatext_gen2");
    for (Font* f : {sans.get(), big.get(), cover.get()}) DrvDestroyFont(f->object());
  }
}

// Second generation, one string under a complex clip: the call's first texture sets the engine up, each
// later one reloads only its own registers. A board whose packets cannot hold the set-up draws every
// rectangle's text by the CPU (by the ramp) instead of dropping it.
TEST(AAText, SecondGenerationReloadsPerTextureAndFallsBackPerRectangle) {
  for (ULONG limit : {0u, 40u}) {
    SCOPED_TRACE(::testing::Message() << "packet limit " << limit);
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = 32, .packet_limit = limit, .caps4 = CAP4_GEN2});
    PDEV* p = rig.pdev();
    InstallTextFuncs(p, &adapter, 0);
    ASSERT_EQ(p->aaText.TextOutGlyphs, DrawSlot(&bTextOutAAGen2));
    std::string why;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 66);
    const AatextCase c{"complex clip", sans.get(), {4, 60}, 2, false, 0xFFFFFF, 0, limit == 0};
    rig.clear_stream();
    {
      const sim::gdi::ScopedGrayTextRule rule(limit ? sim::gdi::GrayTextRule::Ramp
                                                    : sim::gdi::GrayTextRule::AlphaTables);
      EXPECT_TRUE(DrawCase(rig, ref, c, u"Torquine draws AA text, 0123!", &why)) << why;
    }
    ULONG primitives = 0, setups = 0, reloads = 0;
    for (const DrawRig::Packet& k : rig.packets()) {
      primitives += k.command && k.code == 0x35;
      setups += !k.command && k.code == 1814;  // the texture format: written by the set-up only
      reloads += !k.command && k.code == 1808;
    }
    if (limit) {
      EXPECT_EQ(primitives, 0u);
      EXPECT_EQ(setups, 0u);
    } else {
      EXPECT_GT(primitives, 2u);
      EXPECT_EQ(setups, 1u);
      EXPECT_EQ(reloads, primitives - 1);
      // One reservation a texture: the set-up, the first primitive, then a reload with its primitive.
      const std::vector<ULONG>& sizes = rig.commit_sizes();
      EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 71u), 1);
      EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 20u), 1);
      EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 31u), static_cast<long>(primitives - 1));
    }
    EXPECT_EQ(rig.faults(), 0u);
    for (Font* f : {sans.get(), big.get()}) DrvDestroyFont(f->object());
  }
}

// One run of every coverage level, transparent, drawn through each renderer a board may use: the
// processor (upright, and into a screen turned half round), the 3D module's coverage textures and the
// second generation's textured blend. The same call looks the same on each: pixels at coverage 0, 1, 7, 8
// and 15 against values worked out by hand from the ramp's weights (per 8-bit channel, towards a larger
// value b + ((f - b) up[c] >> 16), towards a smaller one b - (((b - f) down[c] + 0xFFFF) >> 16)), for a
// dark colour and for white, over a light and a dark ground. The engine's alpha tables for white (and black)
// text are those weights as alphas: white text through them lies within 2 of the ramp per channel. Text of
// another colour goes through the chip's middle table, an approximation the chip draws on purpose: there
// only the ends are exact and every level lies between ground and text. Three rigs are booted (about a
// second).
TEST(AAText, OneRunLooksTheSameThroughEveryRenderer) {
  struct Expected {
    ULONG fore, ground;
    ULONG at[5];  // coverage 0, 1, 7, 8, 15
  };
  static constexpr int kLevels[5] = {0, 1, 7, 8, 15};
  static constexpr Expected kExpected[] = {
      {0x402010, 0xECF0F4, {0xECF0F4, 0xE2E4E7, 0xBFBAB9, 0xB8B1AF, 0x402010}},
      {0x402010, 0x203050, {0x203050, 0x2D2F4C, 0x372B3F, 0x382B3C, 0x402010}},
      {0xFFFFFF, 0xECF0F4, {0xECF0F4, 0xF3F6F8, 0xFAFBFC, 0xFAFBFC, 0xFFFFFF}},
      {0xFFFFFF, 0x203050, {0x203050, 0x7B8497, 0xC5C9D1, 0xCED1D8, 0xFFFFFF}},
  };
  enum Path { kCpu, kCpuTurned, kModule, kEngine };
  static constexpr const char* kPathNames[] = {"processor", "processor, turned screen", "3D module", "engine"};
  constexpr POINTL kAt{40, 60};  // the run's baseline point: coverage c stands at (40 + c, 59)

  // Draws the run over `ground` and reads the 16 levels back, upright (through the half turn on a turned
  // screen, whose memory holds pixel (x, y) at (cx - 1 - x, cy - 1 - y)).
  auto run = [&](DrawRig& rig, ULONG fore, ULONG ground, bool turned, std::array<ULONG, 16>* out) {
    DeviceSurface& s = rig.primary();
    for (LONG y = 0; y < s.surf.cy; ++y)
      for (LONG x = 0; x < s.surf.cx; ++x) std::memcpy(s.cpu + y * s.pitch + x * 4, &ground, 4);
    auto font = CoverageFont();  // made by the rig's engine
    String str(*font, u"x", kAt);
    BRUSHOBJ f{};
    f.iSolidColor = fore;
    POINTL org{0, 0};
    const BOOL ok =
        DrvTextOut(rig.screen(), str.get(), font->object(), nullptr, nullptr, nullptr, &f, nullptr, &org, 0x0D0D);
    DrvDestroyFont(font->object());
    if (!ok) return false;
    rig.idle();
    for (LONG c = 0; c < 16; ++c) {
      const LONG x = kAt.x + c, y = kAt.y - 1;
      const LONG mx = turned ? s.surf.cx - 1 - x : x, my = turned ? s.surf.cy - 1 - y : y;
      std::memcpy(&(*out)[c], s.cpu + my * s.pitch + mx * 4, 4);
      (*out)[c] &= 0xFFFFFF;
    }
    return true;
  };
  // Each path's 16 levels for each case.
  std::array<ULONG, 16> got[4][std::size(kExpected)];
  bool engineDrew[std::size(kExpected)] = {};
  {
    DrawRig rig({.bpp = 32});
    for (std::size_t i = 0; i < std::size(kExpected); ++i)
      ASSERT_TRUE(run(rig, kExpected[i].fore, kExpected[i].ground, false, &got[kCpu][i]));
    // The same rig's screen turned half round: the processor blends into the turned memory.
    PDEV* p = rig.pdev();
    p->ulRotation = 2;
    p->flOrientation = ORIENT_CONTROLLER | ORIENT_CONTROLLER_ON;
    ASSERT_TRUE(bInstallRotationFuncs(p));
    rig.primary().alloc.flFlags |= ALLOC_ROTATED;
    std::vector<BYTE> temp(cjRotateTemp(p));
    p->pvRotateTemp = temp.data();
    for (std::size_t i = 0; i < std::size(kExpected); ++i)
      ASSERT_TRUE(run(rig, kExpected[i].fore, kExpected[i].ground, true, &got[kCpuTurned][i]));
    p->pvRotateTemp = nullptr;
  }
  {
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = 32, .caps4 = CAP4_MODULE_3D});
    tq_test::ModuleRig module(rig);
    ASSERT_TRUE(module.bound());
    InstallTextFuncs(rig.pdev(), &adapter, 0);
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
      const ULONG drawn = module.state()->cDrawn;
      ASSERT_TRUE(run(rig, kExpected[i].fore, kExpected[i].ground, false, &got[kModule][i]));
      EXPECT_GT(module.state()->cDrawn, drawn) << "not drawn by the module";
    }
  }
  {
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = 32, .caps4 = CAP4_GEN2});
    InstallTextFuncs(rig.pdev(), &adapter, 0);
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
      rig.clear_stream();
      ASSERT_TRUE(run(rig, kExpected[i].fore, kExpected[i].ground, false, &got[kEngine][i]));
      for (const DrawRig::Packet& k : rig.packets()) engineDrew[i] |= k.command && k.code == 0x35;
    }
  }

  auto near = [](ULONG a, ULONG b, ULONG within) {
    for (int sh = 0; sh < 24; sh += 8) {
      const LONG d = LONG(a >> sh & 0xFF) - LONG(b >> sh & 0xFF);
      if (d > LONG(within) || -d > LONG(within)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const Expected& e = kExpected[i];
    const bool white = e.fore == 0xFFFFFF;
    EXPECT_TRUE(engineDrew[i]) << std::hex << "text 0x" << e.fore << " by the engine";
    if (!white) {
      SCOPED_TRACE(::testing::Message() << "engine, middle table" << std::hex << ", text 0x" << e.fore);
      EXPECT_EQ(got[kEngine][i][0], e.ground);
      EXPECT_EQ(got[kEngine][i][15], e.fore);
      for (int c = 0; c < 16; ++c)
        for (int sh = 0; sh < 24; sh += 8) {
          const ULONG v = got[kEngine][i][c] >> sh & 0xFF, g = e.ground >> sh & 0xFF, f = e.fore >> sh & 0xFF;
          EXPECT_TRUE(v >= std::min(g, f) && v <= std::max(g, f)) << "coverage " << std::dec << c;
        }
    }
    for (int path : {kCpu, kCpuTurned, kModule, kEngine}) {
      if (path == kEngine && !white) continue;
      SCOPED_TRACE(::testing::Message() << kPathNames[path] << std::hex << ", text 0x" << e.fore << " over 0x"
                                        << e.ground);
      const ULONG within = path == kEngine && engineDrew[i] ? 2 : 0;
      for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(near(got[path][i][kLevels[k]], e.at[k], within))
            << "coverage " << std::dec << kLevels[k] << ": 0x" << std::hex << got[path][i][kLevels[k]] << ", want 0x"
            << e.at[k];
      // Every level, each renderer against the upright processor's.
      for (int c = 0; c < 16; ++c)
        EXPECT_TRUE(near(got[path][i][c], got[kCpu][i][c], within))
            << "coverage " << std::dec << c << ": 0x" << std::hex << got[path][i][c] << ", processor 0x"
            << got[kCpu][i][c];
    }
  }
}

// A device bitmap larger than the screen (the driver takes them up to 8190 a side): 16-level text past the
// screen's width and height lands on it through every renderer, with a trivial clip and with a clip whose
// bounds reach past the screen, as the renderer draws it.
TEST(AAText, TextReachesPastTheScreenOnALargerBitmapThroughEveryRenderer) {
  enum Renderer { kCpu, kModule, kGen2 };
  struct Case {
    const char* name;
    Renderer renderer;
    ULONG caps4;
  } const kRenderers[] = {{"processor", kCpu, 0}, {"3D module", kModule, CAP4_MODULE_3D}, {"second generation", kGen2, CAP4_GEN2}};
  for (const Case& k : kRenderers) {
    SCOPED_TRACE(k.name);
    MP_SHARED_ADAPTER adapter{};  // outlives the rig, whose teardown frees through it
    DrawRig rig({.bpp = 32, .caps4 = k.caps4});
    std::optional<tq_test::ModuleRig> module;
    if (k.renderer == kModule) {
      module.emplace(rig);
      ASSERT_TRUE(module->bound());
    }
    PDEV* p = rig.pdev();
    if (k.renderer == kCpu) {
      p->aflDriverOptions[3] |= MPF3_DISABLE_HW_AAFONTS;  // the processor's renderer only
      bInitTextFuncs(p);
    } else {
      InstallTextFuncs(p, &adapter, 0);
    }
    const PFN_DRAW want = k.renderer == kCpu      ? DrawSlot(&bTextOutAACpu)
                          : k.renderer == kModule ? DrawSlot(&bTextOutAA3D)
                                                  : DrawSlot(&bTextOutAAGen2);
    ASSERT_EQ(p->aaText.TextOutGlyphs, want);
    // The screen is a quarter of the bitmap drawn on (the off-screen surface, 320 x 240).
    p->cxScreen = 160;
    p->cyScreen = 120;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.second(), ref, 71);
    const Clip wide = Clip::FromRegion(Region(RECTL{100, 100, 310, 230}));
    std::string why;
    const sim::gdi::ScopedGrayTextRule rule(k.renderer == kGen2 ? sim::gdi::GrayTextRule::AlphaTables
                                                                : sim::gdi::GrayTextRule::Ramp);
    const ULONG before = module ? module->state()->cDrawn : 0;
    rig.clear_stream();
    EXPECT_TRUE(Draw(rig, ref, *sans, u"far past the screen", POINTL{170, 150}, nullptr, false, 0xFFFFFF, 0, &why,
                     &rig.second()))
        << why;
    EXPECT_TRUE(Draw(rig, ref, *big, u"Big", POINTL{200, 225}, wide.get(), true, 0, 0xFFFFFF, &why, &rig.second()))
        << why;
    // Drawn by the renderer under test, not left to another.
    if (module) EXPECT_GT(module->state()->cDrawn, before);
    bool engine = false;
    for (const DrawRig::Packet& pk : rig.packets()) engine |= pk.command && pk.code == 0x35;
    EXPECT_EQ(engine, k.renderer == kGen2);
    EXPECT_EQ(rig.faults(), 0u);
    for (Font* f : {sans.get(), big.get()}) DrvDestroyFont(f->object());
  }
}

// 32 colour pairs stay cached; the 33rd replaces the oldest, and the others keep their ramps.
TEST(AAText, TheThirtyThirdRampReplacesTheOldest) {
  DrawRig rig({.bpp = 32});
  PDEV* p = rig.pdev();
  std::vector<const ULONG*> ramps;
  for (ULONG i = 0; i < 32; ++i) ramps.push_back(pGetAARamp(p, i, 0xFFFFFF));
  for (ULONG i = 0; i < 32; ++i) EXPECT_EQ(pGetAARamp(p, i, 0xFFFFFF), ramps[i]) << i;
  const ULONG* r33 = pGetAARamp(p, 0x123456, 0);
  EXPECT_EQ(r33, ramps[0]);  // the oldest entry's place
  EXPECT_EQ(r33[0], 0u);
  EXPECT_EQ(r33[15], 0x123456u);
  EXPECT_EQ(pGetAARamp(p, 1, 0xFFFFFF), ramps[1]);
  EXPECT_EQ(pGetAARamp(p, 0x123456, 0), r33);
  // Pair 0 comes back in the next place in turn.
  EXPECT_EQ(pGetAARamp(p, 0, 0xFFFFFF), ramps[1]);
  EXPECT_EQ(pGetAARamp(p, 0, 0xFFFFFF)[15], 0u);
}

// Without the text context (16-level text switched off) 16-level strings are the engine's.
TEST(AAText, WithoutTheContextTheEngineDraws) {
  DrawRig rig({.bpp = 32});
  vFreeAATextContext(rig.pdev());
  bInitTextFuncs(rig.pdev());
  EXPECT_EQ(rig.pdev()->aaText.TextOutGlyphs, nullptr);
  auto fixed = Font::BuiltIn(true);
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 62);
  String s(*fixed, u"engine", POINTL{10, 20});
  BRUSHOBJ f{};
  f.iSolidColor = 0x336699;
  Brush rf = Brush::Device(ref.so(), f.iSolidColor);
  POINTL org{0, 0};
  rig.clear_stream();
  ASSERT_TRUE(DrvTextOut(rig.screen(), s.get(), fixed->object(), nullptr, nullptr, nullptr, &f, nullptr, &org, 0x0D0D));
  ASSERT_TRUE(EngTextOut(ref.so(), s.get(), fixed->object(), nullptr, nullptr, nullptr, rf.get(), nullptr, &org, 0x0D0D));
  std::string why;
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  DrvDestroyFont(fixed->object());
}

// Transparent text on video memory reads the background back with one engine copy of each clip
// rectangle's text area into the scratch surface; opaque text, the no-scratch option bits, a scratch too
// small for the copy and a tiny area read the screen itself. Every picture is the renderer's.
TEST(AAText, TransparentTextReadsTheBackgroundBackOnce) {
  for (ULONG bpp : {16u, 32u}) {
    DrawRig rig({.bpp = bpp});
    PDEV* p = rig.pdev();
    rig.attach_scratch();
    ASSERT_NE(p->psoScratch, nullptr);
    const ULONG block = p->cjScratch;
    std::string why;
    std::unique_ptr<Font> sans, big;
    ASSERT_NO_FATAL_FAILURE(OpenSans(&sans, &big));
    auto cover = CoverageFont(16);
    const std::u16string_view words = u"Torquine draws AA text, 0123!";
    // Ten coverage glyphs side by side: 160 x 2 pixels, a copy of 2 rows of the aligned pitch and an
    // image of 3 x 161 bytes; the scratch holds the copy only.
    const ULONG copyOnly = bpp == 32 ? 1500 : 1000;
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 63);
    const auto [black, white, blue, cream] = AatextColoursFor(bpp);
    struct ReadBackCase {
      AatextCase c;
      ULONG options;     // option bits set for the call
      ULONG cjScratch;   // 0: the whole block
      std::u16string_view text;
      ULONG copies;
    };
    const ReadBackCase cases[] = {
        {{"transparent", sans.get(), {4, 20}, 0, false, blue, 0}, 0, 0, words, 1},
        {{"transparent, rectangle clip", sans.get(), {4, 40}, 1, false, black, 0}, 0, 0, words, 1},
        {{"big transparent", big.get(), {0, 90}, 0, false, white, 0}, 0, 0, words, 1},
        {{"opaque", sans.get(), {4, 110}, 0, true, blue, cream}, 0, 0, words, 0},
        {{"scratch torn down", sans.get(), {4, 130}, 0, false, blue, 0}, OPT1_SCRATCH_GONE, 0, words, 0},
        {{"no scratch", sans.get(), {4, 150}, 0, false, blue, 0}, OPT1_NO_SCRATCH, 0, words, 0},
        {{"copy larger than the scratch", big.get(), {0, 200}, 0, false, blue, 0}, 0, 4096, words, 0},
        {{"copy fits, image does not", cover.get(), {4, 220}, 0, false, black, 0}, 0, copyOnly, u"xxxxxxxxxx", 1},
        {{"tiny area", cover.get(), {200, 225}, 0, false, blue, 0}, 0, 0, u"x", 0},
    };
    for (const ReadBackCase& rc : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bpp: " << rc.c.name);
      const ULONG options = p->aflDriverOptions[0];
      p->aflDriverOptions[0] |= rc.options;
      p->cjScratch = rc.cjScratch ? rc.cjScratch : block;
      rig.clear_stream();
      EXPECT_TRUE(DrawCase(rig, ref, rc.c, rc.text, &why)) << why;
      p->aflDriverOptions[0] = options;
      p->cjScratch = block;
      ULONG copies = 0;
      const ULONG screen = rig.primary().alloc.ulPitchOffset;
      for (const DrawRig::Packet& k : rig.packets())
        if (k.command && k.code == 0x9B && k.words.size() == 7 && k.words[2] == screen && k.words[3] != screen)
          ++copies;
      EXPECT_EQ(copies, rc.copies);
    }
    EXPECT_EQ(rig.faults(), 0u);
    for (Font* f : {sans.get(), big.get(), cover.get()}) DrvDestroyFont(f->object());
    vTermBltFuncs(p);
  }
}

}  // namespace
