// Drawing on a turned screen (controller rotation): every drawing entry draws the upright picture the
// engine's renderer draws, stored where the rotation puts each pixel; a turned source reads back upright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/region.h"
#include "tests/draw_rig.h"
#include "tests/upload_pool.h"
#include "tq_driver.h"
#include "tq_drawcalls.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::Path;
using sim::gdi::Region;
using sim::gdi::String;
using sim::gdi::testing::Bitmap;
using tq_test::DeviceSurface;
using tq_test::DrawRig;

// The screen is 240 x 160 in the controller's orientation.
constexpr LONG kRotScreenX = 240, kRotScreenY = 160;
// Video memory the memory manager hands out (the rotation temporaries, uploaded pictures).
constexpr ULONG kRotPoolAt = 0x1100000, kRotPoolEnd = 0x1800000;

// The primary and the off-screen surface of a draw rig, turned by `rot`: the memory keeps the screen's
// orientation, the records and the engine see the upright size.
struct RotDrawRig {
  RotDrawRig(ULONG rot, ULONG bpp, ULONG caps4 = 0, ULONG caps2 = 0, ULONG caps1 = 0)
      : rot(rot),
        rig({.bpp = bpp, .cx = kRotScreenX, .cy = kRotScreenY, .caps4 = caps4, .caps1 = caps1, .caps2 = caps2}) {
    PDEV* p = rig.pdev();
    p->ulRotation = rot;
    p->flOrientation = ORIENT_CONTROLLER | ORIENT_CONTROLLER_ON | (rot != 2 ? ORIENT_CONTROLLER_QUARTER : 0);
    EXPECT_TRUE(bInstallRotationFuncs(p));
    ux = rot == 2 ? kRotScreenX : kRotScreenY;
    uy = rot == 2 ? kRotScreenY : kRotScreenX;
    for (DeviceSurface* s : {&rig.primary(), &rig.second()}) {
      s->surf.cx = ux;
      s->surf.cy = uy;
      s->so.sizlBitmap = SIZEL{ux, uy};
      s->alloc.flFlags |= ALLOC_ROTATED;
    }
    // The temporaries as the surface table makes them.
    pool.emplace(rig.chip().frame_buffer(), kRotPoolAt, kRotPoolEnd);
    p->cxMode = kRotScreenX;
    p->cyMode = kRotScreenY;
    STEP_CONTEXT ctx{};
    ctx.ppdev = p;
    ctx.bForward = 1;
    EXPECT_TRUE(bAllocRotateTemps(&ctx));
    EXPECT_NE(p->pRotateTempSurf, &p->allocShadowLocal);
    temp = p->pvRotateTemp;
  }
  ~RotDrawRig() {
    PDEV* p = rig.pdev();
    p->pvRotateTemp = temp;
    vReleaseRotateTemps(p);
    pool.reset();
  }
  POINTL screen(LONG x, LONG y) const {
    return rot == 1 ? POINTL{uy - 1 - y, x} : rot == 2 ? POINTL{ux - 1 - x, uy - 1 - y} : POINTL{y, ux - 1 - x};
  }
  ULONG get(DeviceSurface& s, LONG x, LONG y) {
    const POINTL at = screen(x, y);
    ULONG v = 0;
    std::memcpy(&v, s.cpu + at.y * s.pitch + at.x * static_cast<LONG>(rig.bytes_per_pixel()), rig.bytes_per_pixel());
    return v;
  }
  // Random screen memory, and the reference holding its upright picture.
  void scramble(DeviceSurface& s, Bitmap& ref, unsigned seed) {
    Bitmap raw(kRotScreenX, kRotScreenY, rig.format());
    rig.scramble(s, raw, seed);
    for (LONG y = 0; y < uy; ++y)
      for (LONG x = 0; x < ux; ++x) ref.set(x, y, get(s, x, y));
  }
  // Every upright pixel against the reference; the first difference in `why`.
  bool same(DeviceSurface& s, const Bitmap& ref, std::string* why) {
    rig.idle();
    for (LONG y = 0; y < uy; ++y)
      for (LONG x = 0; x < ux; ++x)
        if (get(s, x, y) != ref.get(x, y)) {
          *why = "upright (" + std::to_string(x) + ", " + std::to_string(y) + "): device " +
                 std::to_string(get(s, x, y)) + ", renderer " + std::to_string(ref.get(x, y));
          return false;
        }
    return true;
  }
  ULONG rot;
  DrawRig rig;
  LONG ux = 0, uy = 0;
  std::optional<TqTestUploadPool> pool;
  PVOID temp = nullptr;  // the target's temporary, put back after a test takes it away
};

// One drawing call, made on the device (turned screen) and on the reference (upright) with the same
// objects: dev/ref are the target surfaces, devSrc/refSrc the turned off-screen surface and its reference.
struct RotDrawCase {
  const char* name;
  std::function<BOOL(SURFOBJ* trg, SURFOBJ* src, Bitmap& ref, bool device)> draw;
};

TEST(RotatedDrawing, EveryEntryDrawsTheUprightPictureTurned) {
  std::unique_ptr<Font> font;  // made by each rig's engine
  const std::vector<RotDrawCase> cases = {
      {"solid fill",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00336699);
         RECTL r{10, 20, 100, 70};
         return (dev ? DrvBitBlt : EngBitBlt)(t, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0);
       }},
      {"pattern fill at an odd brush origin under a complex clip",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Bitmap pat(8, 8, ref.so()->iBitmapFormat);
         for (LONG y = 0; y < 8; ++y)
           for (LONG x = 0; x < 8; ++x) pat.set(x, y, static_cast<ULONG>((x * 37 + y * 91) * 0x10203));
         Brush b = Brush::Pattern(ref.so(), pat.so());
         Clip cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{5, 5, 60, 40}, {70, 50, 150, 120}}));
         RECTL r{0, 0, 160, 160};
         POINTL org{3, 5};
         return (dev ? DrvBitBlt : EngBitBlt)(t, nullptr, nullptr, cl.get(), nullptr, &r, nullptr, nullptr, b.get(), &org, 0xF0F0);
       }},
      {"scroll within the screen (overlapping copy)",
       [](SURFOBJ* t, SURFOBJ*, Bitmap&, bool dev) {
         RECTL r{30, 40, 130, 140};
         POINTL from{20, 25};
         return (dev ? DrvCopyBits : EngCopyBits)(t, t, nullptr, nullptr, &r, &from);
       }},
      {"invert through a rectangle clip",
       [](SURFOBJ* t, SURFOBJ*, Bitmap&, bool dev) {
         Clip cl = Clip::FromRegion(Region(RECTL{15, 15, 90, 200}));
         RECTL r{0, 100, 120, 230};
         return (dev ? DrvBitBlt : EngBitBlt)(t, nullptr, nullptr, cl.get(), nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0x5555);
       }},
      {"copy from a turned off-screen bitmap",
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         RECTL r{50, 10, 150, 90};
         POINTL from{3, 7};
         return (dev ? DrvBitBlt : EngBitBlt)(t, s, nullptr, nullptr, nullptr, &r, &from, nullptr, nullptr, nullptr, 0x6666);
       }},
      {"line",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00FF8040);
         RECTL bounds{5, 3, 151, 211};
         return (dev ? DrvLineTo : EngLineTo)(t, nullptr, b.get(), 5, 3, 150, 210, &bounds, 0x0D0D);
       }},
      {"polyline",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x0000A0F0);
         Path path = Path::Polygon({{10, 10}, {140, 30}, {60, 200}, {12, 150}}, false);
         LINEATTRS la{};
         POINTL org{0, 0};
         return (dev ? DrvStrokePath : EngStrokePath)(t, path.get(), nullptr, nullptr, b.get(), &org, &la, 0x0D0D);
       }},
      {"filled polygon",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00C02080);
         Path path = Path::Polygon({{20, 60}, {150, 80}, {90, 230}});
         POINTL org{0, 0};
         return (dev ? DrvFillPath : EngFillPath)(t, path.get(), nullptr, b.get(), &org, 0x0D0D, FP_ALTERNATEMODE);
       }},
      {"paint of a complex clip",
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x0011EE22);
         Clip cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{0, 0, 30, 30}, {100, 180, 160, 240}}));
         POINTL org{0, 0};
         return (dev ? DrvPaint : EngPaint)(t, cl.get(), b.get(), &org, 0x0D0D);
       }},
      {"opaque text",
       [&font](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         String s(*font, u"Turned 123", POINTL{12, 60});
         Brush fore = Brush::Device(ref.so(), 0x00FFFFFF), back = Brush::Device(ref.so(), 0x00102030);
         RECTL box = s.get()->rclBkGround;
         POINTL org{0, 0};
         return (dev ? DrvTextOut : EngTextOut)(t, s.get(), font->object(), nullptr, nullptr, &box, fore.get(), back.get(), &org, 0x0D0D);
       }},
      {"stretch from the turned bitmap",
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         RECTL d{10, 120, 150, 230}, r{0, 0, 40, 30};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, s, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
  };
  for (ULONG bpp : {16u, 32u})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      RotDrawRig r(rot, bpp);
      font = Font::BuiltIn();
      Bitmap ref(r.ux, r.uy, r.rig.format()), refSrc(r.ux, r.uy, r.rig.format());
      r.scramble(r.rig.primary(), ref, rot * 7 + bpp);
      r.scramble(r.rig.second(), refSrc, rot * 11 + bpp);
      for (const RotDrawCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp, rotation " << rot << ": " << c.name);
        ASSERT_TRUE(c.draw(r.rig.screen(), r.rig.offscreen(), ref, true));
        ASSERT_TRUE(c.draw(ref.so(), refSrc.so(), ref, false));
        std::string why;
        ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
        ASSERT_TRUE(r.same(r.rig.second(), refSrc, &why)) << "source changed: " << why;
      }
      EXPECT_EQ(r.rig.faults(), 0u);
      DrvDestroyFont(font->object());
      font.reset();
    }
}

// A brush of the engine for both sides, carrying the driver's realization of its pattern turned the way
// the screen stores it (or left upright when `turned` is off).
struct RotAccBrush {
  Brush ref{Brush::Device(nullptr, 0)};
  std::vector<ULONG> rb;
};
enum class RotAccBrushKind { Solid, Colour, Mono };

std::unique_ptr<RotAccBrush> RotAccMakeBrush(RotDrawRig& r, Bitmap& ref, RotAccBrushKind kind, bool turned) {
  auto b = std::make_unique<RotAccBrush>();
  const ULONG mask = r.rig.bytes_per_pixel() == 4 ? 0xFFFFFF : 0xFFFF;
  if (kind == RotAccBrushKind::Solid) {
    b->ref = Brush::Device(ref.so(), 0x00A5C3E1 & mask);
    return b;
  }
  b->rb.assign((RBRUSH_HEADER + 256) / 4, 0);
  auto* rb = reinterpret_cast<RBRUSH*>(b->rb.data());
  std::mt19937 rnd(kind == RotAccBrushKind::Colour ? 5 : 6);
  tq_test::RealizeTestPattern(r.rig, ref, kind == RotAccBrushKind::Mono, rnd, mask, b->ref, rb);
  if (turned) {
    EXPECT_TRUE(bTurnRealizedBrush(r.rig.pdev(), rb));
  }
  b->ref.get()->pvRbrush = rb;
  return b;
}

// Fills and copies on the turned screen: the engine draws them in the screen's orientation (a fill or
// copy packet in the ring, no trip through the temporaries), pixel for pixel what the renderer draws
// upright. A pattern left upright cannot be used by the engine there: drawn through the temporaries.
TEST(RotatedDrawing, FillsAndCopiesOfTheTurnedScreenGoToTheEngine) {
  struct RotAccCase {
    const char* name;
    ULONG opcode;  // the packet expected in the ring (fill, copy, host data); 0: none (the temporaries)
    RotAccBrushKind brush;
    bool turned;
    int clip;  // 0 none, 1 rectangle, 2 complex
    RECTL rcl;
    bool copy;
    int source;  // 0 the screen, 1 the turned off-screen bitmap, 2 an ordinary bitmap, 3 an 8-bpp bitmap
                 // through a colour table, 4 a 1-bpp bitmap through a two-colour table
    POINTL from;
    ROP4 rop4;
    POINTL org;
  };
  const RotAccCase kRotAccCases[] = {
      {"solid fill", 0x9A, RotAccBrushKind::Solid, true, 0, {10, 20, 100, 70}, false, 0, {}, 0xF0F0, {}},
      {"solid fill at the far edges", 0x9A, RotAccBrushKind::Solid, true, 1, {0, 0, 400, 400}, false, 0, {}, 0xF0F0, {}},
      {"invert under a complex clip", 0x9A, RotAccBrushKind::Solid, true, 2, {0, 0, 160, 240}, false, 0, {}, 0x5555, {}},
      {"colour pattern at an odd origin", 0x9A, RotAccBrushKind::Colour, true, 0, {7, 3, 133, 151}, false, 0, {}, 0xF0F0, {3, 1}},
      {"colour pattern, complex clip, pattern XOR", 0x9A, RotAccBrushKind::Colour, true, 2, {0, 0, 160, 240}, false, 0, {}, 0x5A5A, {-13, 2}},
      {"mono pattern at an odd origin", 0x9A, RotAccBrushKind::Mono, true, 1, {1, 2, 150, 158}, false, 0, {}, 0xF0F0, {6, 1}},
      {"pattern whose origin follows the rectangle", 0, RotAccBrushKind::Colour, true, 0, {10, 20, 100, 70}, false, 0, {}, 0xF0F0, {12, 21}},
      {"pattern realized upright", 0, RotAccBrushKind::Colour, false, 0, {10, 20, 100, 70}, false, 0, {}, 0xF0F0, {2, 2}},
      {"scroll down and right", 0x9B, RotAccBrushKind::Solid, true, 0, {30, 40, 130, 140}, true, 0, {20, 25}, 0xCCCC, {}},
      {"scroll up and left under a complex clip", 0x9B, RotAccBrushKind::Solid, true, 2, {5, 5, 140, 150}, true, 0, {17, 9}, 0xCCCC, {}},
      {"copy from the turned off-screen bitmap", 0x9B, RotAccBrushKind::Solid, true, 1, {50, 10, 150, 90}, true, 1, {3, 7}, 0x6666, {}},
      {"an ordinary bitmap copied in", 0x94, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 2, {5, 3}, 0xCCCC, {}},
      {"an ordinary bitmap under a complex clip", 0x94, RotAccBrushKind::Solid, true, 2, {0, 0, 150, 150}, true, 2, {2, 1}, 0xCCCC, {}},
      {"an ordinary bitmap with another ROP", 0, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 2, {5, 3}, 0x8888, {}},
      {"an 8-bpp bitmap translated in", 0x94, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 3, {5, 3}, 0xCCCC, {}},
      {"an 8-bpp bitmap translated under a complex clip", 0x94, RotAccBrushKind::Solid, true, 2, {0, 0, 150, 150}, true, 3, {2, 1}, 0xCCCC, {}},
      {"an 8-bpp bitmap translated with another ROP", 0, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 3, {5, 3}, 0x6666, {}},
      {"a 1-bpp bitmap expanded", 0x94, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 4, {5, 3}, 0xCCCC, {}},
      {"a 1-bpp bitmap expanded from an odd column, complex clip", 0x94, RotAccBrushKind::Solid, true, 2, {0, 0, 150, 150}, true, 4, {13, 1}, 0xCCCC, {}},
      {"a 1-bpp bitmap XORed past the far edges", 0x94, RotAccBrushKind::Solid, true, 1, {60, 100, 400, 400}, true, 4, {7, 2}, 0x6666, {}},
      {"a 1-bpp bitmap with a pattern ROP", 0, RotAccBrushKind::Solid, true, 0, {9, 14, 131, 117}, true, 4, {5, 3}, 0xB8B8, {}},
  };
  for (ULONG bpp : {16u, 32u})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      RotDrawRig r(rot, bpp);
      Bitmap ref(r.ux, r.uy, r.rig.format()), refSrc(r.ux, r.uy, r.rig.format());
      r.scramble(r.rig.primary(), ref, rot * 3 + bpp);
      r.scramble(r.rig.second(), refSrc, rot * 5 + bpp);
      Bitmap dib(170, 160, r.rig.format());
      std::mt19937 rnd(rot + bpp);
      for (LONG y = 0; y < 160; ++y)
        for (LONG x = 0; x < 170; ++x) dib.set(x, y, rnd() & (bpp == 32 ? 0xFFFFFFu : 0xFFFFu));
      Bitmap dib8(170, 160, BMF_8BPP), dib1(420, 420, BMF_1BPP);
      for (LONG y = 0; y < 160; ++y)
        for (LONG x = 0; x < 170; ++x) dib8.set(x, y, rnd() & 0xFF);
      for (LONG y = 0; y < 420; ++y)
        for (LONG x = 0; x < 420; ++x) dib1.set(x, y, rnd() & 1);
      std::vector<ULONG> table(256);
      for (ULONG& t : table) t = rnd() & (bpp == 32 ? 0xFFFFFFu : 0xFFFFu);
      sim::gdi::Xlate xl8 = sim::gdi::Xlate::Table(table);
      sim::gdi::Xlate xl1 = sim::gdi::Xlate::Table({bpp == 32 ? 0x00C08040u : 0x1234u, bpp == 32 ? 0x0010E0F0u : 0xF81Fu});
      for (const RotAccCase& c : kRotAccCases) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp, rotation " << rot << ": " << c.name);
        auto brush = RotAccMakeBrush(r, ref, c.brush, c.turned);
        std::optional<Clip> cl;
        if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{c.rcl.left + 3, c.rcl.top + 2, r.ux - 1, r.uy - 2}));
        if (c.clip == 2)
          cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{6, 6, 60, 41}, {70, 50, 151, 121}, {9, 130, 90, 229}}));
        CLIPOBJ* pco = cl ? cl->get() : nullptr;
        RECTL rd = c.rcl, rr = c.rcl;
        POINTL fd = c.from, fr = c.from, od = c.org, orf = c.org;
        SURFOBJ* const ordinary = c.source == 2 ? dib.so() : c.source == 3 ? dib8.so() : dib1.so();
        SURFOBJ* devSrc = !c.copy ? nullptr : c.source == 1 ? r.rig.offscreen() : c.source >= 2 ? ordinary : r.rig.screen();
        SURFOBJ* refSrcSo = !c.copy ? nullptr : c.source == 1 ? refSrc.so() : c.source >= 2 ? ordinary : ref.so();
        XLATEOBJ* pxlo = c.source == 3 ? xl8.get() : c.source == 4 ? xl1.get() : nullptr;
        // The renderer draws inside the bitmap only: the reference call is held to it as the engine would.
        if (rr.right > r.ux) rr.right = r.ux;
        if (rr.bottom > r.uy) rr.bottom = r.uy;
        r.rig.clear_stream();
        ASSERT_TRUE(DrvBitBlt(r.rig.screen(), devSrc, nullptr, pco, pxlo, &rd, c.copy ? &fd : nullptr, nullptr,
                              brush->ref.get(), &od, c.rop4));
        ASSERT_TRUE(EngBitBlt(ref.so(), refSrcSo, nullptr, pco, pxlo, &rr, c.copy ? &fr : nullptr, nullptr,
                              brush->ref.get(), &orf, c.rop4));
        bool fill = false, copy = false, host = false;
        for (const auto& pk : r.rig.packets()) {
          if (!pk.command) continue;
          fill |= pk.code == 0x9A;
          copy |= pk.code == 0x9B;
          host |= pk.code == 0x94;
        }
        EXPECT_EQ(fill, c.opcode == 0x9A);
        EXPECT_EQ(copy, c.opcode == 0x9B);
        EXPECT_EQ(host, c.opcode == 0x94);
        std::string why;
        ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
        ASSERT_TRUE(r.same(r.rig.second(), refSrc, &why)) << "source changed: " << why;
      }
      EXPECT_EQ(r.rig.faults(), 0u);
    }
}

// Text on the turned screen: monochrome glyphs go to the engine turned (glyph packets, the opaque
// rectangle as fills, each clip rectangle's scissor turned); 16-level glyphs are blended by the CPU in the
// screen's orientation (the opaque rectangle as fills); pixel for pixel what the renderer draws upright.
// Neither touches the temporaries (taken away meanwhile); glyphs too large for one packet go through them.
TEST(RotatedDrawing, TextOfTheTurnedScreenGoesToTheEngine) {
  struct RotTextCase {
    const char* name;
    int font;    // 0 sans 13, 1 sans 90 (past the glyph cache), 2 the built-in fixed font, 3 16-level,
                 // 4 16-level sans 40, 5 serif italic 24, 6 serif italic 70 (past the glyph cache)
    POINTL at;   // the first glyph's baseline point
    int clip;    // 0 none, 1 rectangle, 2 complex, 3 the whole surface (text past its edges), 4 a rectangle
                 // left of the string's box, 5 strips left and right of it (only ink past the box)
    bool opaque;
    bool glyphs;          // glyph packets in the ring
    bool temps;           // drawn through the temporaries
    ULONG packetLimit;    // 0: the rig's
  };
  const RotTextCase kRotTextCases[] = {
      {"transparent", 0, {4, 20}, 0, false, true, false, 0},
      {"opaque", 0, {3, 47}, 0, true, true, false, 0},
      {"opaque under a rectangle clip", 0, {2, 70}, 1, true, true, false, 0},
      {"fixed pitch under a complex clip", 2, {5, 95}, 2, false, true, false, 0},
      {"large glyphs (uncached), opaque, complex clip", 1, {1, 190}, 2, true, true, false, 0},
      {"past the surface's edges", 0, {-7, 6}, 3, true, true, false, 0},
      {"large glyphs past the far edges", 1, {130, 175}, 3, false, true, false, 0},
      {"16-level glyphs, opaque", 3, {6, 120}, 0, true, false, false, 0},
      {"16-level glyphs, transparent, rectangle clip", 4, {2, 70}, 1, false, false, false, 0},
      {"16-level glyphs, transparent, complex clip", 4, {3, 150}, 2, false, false, false, 0},
      {"16-level glyphs past the far edges, opaque", 4, {110, 155}, 3, true, false, false, 0},
      {"16-level glyphs past the near edges, transparent", 4, {-9, 12}, 3, false, false, false, 0},
      {"a glyph larger than one packet", 1, {2, 200}, 0, false, false, true, 120},
      {"italic ink left of the box", 5, {30, 60}, 4, false, true, false, 0},
      {"italic ink either side of the box", 5, {30, 100}, 5, false, true, false, 0},
      {"large italic ink either side of the box (uncached)", 6, {30, 145}, 5, false, true, false, 0},
  };
  for (ULONG bpp : {16u, 32u})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      RotDrawRig r(rot, bpp);
      PDEV* p = r.rig.pdev();
      std::string why;
      std::unique_ptr<Font> fonts[7] = {Font::Open("DejaVuSans.ttf", 13, false, &why),
                                        Font::Open("DejaVuSans.ttf", 90, false, &why), Font::BuiltIn(),
                                        Font::BuiltIn(true), Font::Open("DejaVuSans.ttf", 40, true, &why),
                                        Font::Open("DejaVuSerif-Italic.ttf", 24, false, &why),
                                        Font::Open("DejaVuSerif-Italic.ttf", 70, false, &why)};
      for (const auto& f : fonts) ASSERT_TRUE(f) << why;
      Bitmap ref(r.ux, r.uy, r.rig.format());
      r.scramble(r.rig.primary(), ref, rot * 13 + bpp);
      const ULONG mask = bpp == 32 ? 0xFFFFFF : 0xFFFF;
      for (const RotTextCase& c : kRotTextCases) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp, rotation " << rot << ": " << c.name);
        const ULONG savedLimit = p->ulPacketLimit;
        if (c.packetLimit) p->ulPacketLimit = c.packetLimit;
        Font& font = *fonts[c.font];
        String s(font, c.font == 6 ? u"fjf" : c.font == 5 ? u"fjordf" : u"Turned Wg 0123, quick!", c.at, 5);
        // The italic cases in a colour of their own: their ink lands where earlier cases drew.
        const ULONG ink = c.font >= 5 ? 0x00206040 : 0x00F0E0D0;
        Brush fore = Brush::Device(ref.so(), ink & mask), back = Brush::Device(ref.so(), 0x00183048 & mask);
        std::optional<Clip> cl;
        if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{c.at.x + 11, c.at.y - 9, c.at.x + 97, c.at.y + 3}));
        if (c.clip == 2)
          cl = Clip::FromRegion(Region::FromRects(
              std::vector<RECTL>{{0, 0, r.ux, c.at.y - 6}, {20, c.at.y - 6, 70, c.at.y + 40}, {90, 0, 131, r.uy}}));
        if (c.clip == 3) cl = Clip::FromRegion(Region(RECTL{0, 0, r.ux, r.uy}));
        const RECTL& inkBox = s.get()->rclBkGround;
        const RECTL leftOf{inkBox.left - 25, inkBox.top - 10, inkBox.left, inkBox.bottom + 15};
        const RECTL rightOf{inkBox.right, inkBox.top - 10, inkBox.right + 25, inkBox.bottom + 15};
        if (c.clip == 4) cl = Clip::FromRegion(Region(leftOf));
        if (c.clip == 5) cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{leftOf, rightOf}));
        const std::vector<ULONG> refBefore = ref.pixels();
        CLIPOBJ* pco = cl ? cl->get() : nullptr;
        RECTL box = s.get()->rclBkGround, boxRef = box;
        if (c.clip == 3) {  // the renderer draws inside the bitmap only
          const RECTL& b = s.get()->rclBkGround;
          box = RECTL{std::max(b.left, LONG{0}), std::max(b.top, LONG{0}), std::min(b.right, r.ux), std::min(b.bottom, r.uy)};
          boxRef = box;
        }
        POINTL org{0, 0}, orgRef{0, 0};
        r.rig.clear_stream();
        if (!c.temps) p->pvRotateTemp = nullptr;
        const BOOL drawn = DrvTextOut(r.rig.screen(), s.get(), font.object(), pco, nullptr, c.opaque ? &box : nullptr,
                                      fore.get(), back.get(), &org, 0x0D0D);
        p->ulPacketLimit = savedLimit;
        p->pvRotateTemp = r.temp;
        ASSERT_TRUE(drawn);
        ASSERT_TRUE(EngTextOut(ref.so(), s.get(), font.object(), pco, nullptr, c.opaque ? &boxRef : nullptr,
                               fore.get(), back.get(), &orgRef, 0x0D0D));
        bool glyphs = false, fill = false;
        for (const auto& pk : r.rig.packets()) {
          if (!pk.command) continue;
          glyphs |= pk.code == 0x19;
          fill |= pk.code == 0x9A;
        }
        EXPECT_EQ(glyphs, c.glyphs);
        EXPECT_EQ(fill, !c.temps && c.opaque);
        if (c.clip >= 4) EXPECT_NE(ref.pixels(), refBefore) << "the renderer drew no ink under the clip";
        std::string diff;
        ASSERT_TRUE(r.same(r.rig.primary(), ref, &diff)) << diff;
      }
      EXPECT_EQ(r.rig.faults(), 0u);
      for (const auto& f : fonts) DrvDestroyFont(f->object());
    }
}

// Shaded rectangles on the turned screen: the 3D engine draws them in the screen's orientation (the
// rectangle and every clip rectangle turned, the colours on their logical sides, across and down swapped
// by a quarter turn), pixel for pixel what the renderer draws upright, without the temporaries (taken
// away meanwhile). What the chip does not take is drawn through them.
TEST(RotatedDrawing, GradientsOfTheTurnedScreenGoToTheEngine) {
  auto V = [](LONG x, LONG y, ULONG rgb) {
    return TRIVERTEX{x, y, USHORT(((rgb >> 16) & 0xFF) << 8 | 0x7F), USHORT(((rgb >> 8) & 0xFF) << 8 | 0x80),
                     USHORT((rgb & 0xFF) << 8 | 0xFF), 0};
  };
  struct RotGradCase {
    const char* name;
    TRIVERTEX a, b;
    ULONG mode;
    int clip;  // 0 none, 1 rectangle, 2 complex
    ULONG nMesh;
    bool engine;  // a shaded primitive in the ring (else the temporaries)
  };
  const RotGradCase kRotGradCases[] = {
      {"across", V(10, 10, 0x0000FF), V(150, 60, 0xFF8000), GRADIENT_FILL_RECT_H, 0, 1, true},
      {"down", V(10, 70, 0x20C040), V(110, 230, 0xF0F0F0), GRADIENT_FILL_RECT_V, 0, 1, true},
      {"across, bottom-right first, rectangle clip", V(155, 200, 0x000000), V(20, 110, 0xFFFFFF),
       GRADIENT_FILL_RECT_H, 1, 1, true},
      {"down, bottom-right first, complex clip", V(140, 230, 0x102030), V(3, 4, 0xE0D0C0), GRADIENT_FILL_RECT_V, 2,
       1, true},
      {"one row across", V(5, 100, 0xFF0000), V(150, 101, 0x0000FF), GRADIENT_FILL_RECT_H, 0, 1, true},
      {"one column down", V(77, 5, 0xFF0000), V(78, 200, 0x0000FF), GRADIENT_FILL_RECT_V, 0, 1, true},
      {"past the far edges", V(100, 140, 0x808080), V(400, 300, 0x00FFFF), GRADIENT_FILL_RECT_V, 0, 1, true},
      {"past the near edges under a complex clip", V(-30, -20, 0x33CC99), V(90, 150, 0xCC3366),
       GRADIENT_FILL_RECT_H, 2, 1, true},
      {"two meshes", V(10, 10, 0xFF0000), V(100, 100, 0x00FF00), GRADIENT_FILL_RECT_H, 0, 2, false},
  };
  for (ULONG gen : {CAP4_GEN1, CAP4_GEN2})
    for (ULONG bpp : {16u, 32u})
      for (ULONG rot = 1; rot <= 3; ++rot) {
        RotDrawRig r(rot, bpp, gen);
        PDEV* p = r.rig.pdev();
        Bitmap ref(r.ux, r.uy, r.rig.format());
        r.scramble(r.rig.primary(), ref, rot * 17 + bpp + gen % 7);
        // The first generation draws no 32-bpp gradient: the temporaries do.
        const bool chip = !(gen == CAP4_GEN1 && bpp == 32);
        for (const RotGradCase& c : kRotGradCases) {
          SCOPED_TRACE(::testing::Message() << (gen == CAP4_GEN1 ? "gen1 " : "gen2 ") << bpp << " bpp, rotation "
                                            << rot << ": " << c.name);
          TRIVERTEX v[4] = {c.a, c.b, V(150, 150, 0x123456), V(200, 20, 0x654321)};
          GRADIENT_RECT mesh[2] = {{0, 1}, {2, 3}};
          RECTL ext{std::min(c.a.x, c.b.x), std::min(c.a.y, c.b.y), std::max(c.a.x, c.b.x), std::max(c.a.y, c.b.y)};
          if (c.nMesh == 2) ext = RECTL{0, 0, r.ux, r.uy};
          RECTL extRef = ext;  // the renderer is held to the bitmap as the engine would
          extRef = RECTL{std::max(extRef.left, LONG{0}), std::max(extRef.top, LONG{0}), std::min(extRef.right, r.ux),
                         std::min(extRef.bottom, r.uy)};
          std::optional<Clip> cl;
          if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{ext.left + 3, ext.top + 2, r.ux - 1, r.uy - 2}));
          if (c.clip == 2)
            cl = Clip::FromRegion(
                Region::FromRects(std::vector<RECTL>{{6, 6, 60, 41}, {70, 50, 151, 121}, {9, 130, 90, 229}}));
          CLIPOBJ* pco = cl ? cl->get() : nullptr;
          POINTL org{0, 0};
          const bool engine = c.engine && chip;
          r.rig.clear_stream();
          if (engine) p->pvRotateTemp = nullptr;
          const ULONG nv = 2 * c.nMesh;
          const BOOL drawn = DrvGradientFill(r.rig.screen(), pco, nullptr, v, nv, mesh, c.nMesh, &extRef, &org, c.mode);
          p->pvRotateTemp = r.temp;
          ASSERT_TRUE(drawn);
          ASSERT_TRUE(EngGradientFill(ref.so(), pco, nullptr, v, nv, mesh, c.nMesh, &extRef, &org, c.mode));
          bool shaded = false;
          for (const auto& pk : r.rig.packets()) shaded |= pk.command && (pk.code == 0x25 || pk.code == 0x35);
          EXPECT_EQ(shaded, engine);
          std::string why;
          ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
        }
        EXPECT_EQ(r.rig.faults(), 0u);
      }
}

// Lines and paths on the turned screen: the engine's polyline draws them in the screen's orientation (points
// and clip turned) whenever its rounding of the turned segments lights the same pixels, pixel for pixel
// what the renderer draws upright without the temporaries (taken away meanwhile); a segment with half steps
// on a minor axis the turn reverses, and what the chip refuses, go through the temporaries.
TEST(RotatedDrawing, LinesAndPathsOfTheTurnedScreenGoToTheEngine) {
  struct RotLineCase {
    const char* name;
    std::vector<POINTL> pts;  // two points: DrvLineTo; more: DrvStrokePath
    bool closed;
    int clip;        // 0 none, 1 rectangle, 2 complex
    ULONG engine;    // bit r - 1: drawn by the engine at rotation r
    ULONG engineAxis;  // the same on a chip that draws horizontal and vertical lines only
  };
  const RotLineCase kRotLineCases[] = {
      {"across", {{5, 3}, {150, 3}}, false, 0, 7, 7},
      {"down, upwards", {{77, 230}, {77, 4}}, false, 1, 7, 7},
      {"diagonal", {{2, 2}, {150, 150}}, false, 0, 7, 0},
      {"steep, no half steps", {{5, 3}, {150, 210}}, false, 1, 7, 0},
      {"shallow with half steps", {{10, 10}, {50, 20}}, false, 0, 4, 0},
      {"steep with half steps, leftwards", {{60, 30}, {50, 70}}, false, 0, 1, 0},
      {"to itself", {{40, 40}, {40, 40}}, false, 0, 7, 7},
      {"past the far edges under a rectangle clip", {{100, 100}, {400, 100}}, false, 1, 7, 7},
      {"complex clip", {{0, 45}, {159, 45}}, false, 2, 0, 0},
      {"polyline", {{10, 10}, {140, 30}, {60, 200}, {12, 150}}, false, 0, 7, 0},
      {"polyline with a repeated point", {{10, 10}, {140, 30}, {140, 30}, {60, 200}}, false, 1, 7, 0},
      {"polyline with half steps", {{10, 10}, {50, 20}, {50, 100}}, false, 0, 4, 0},
      {"closed box", {{20, 20}, {120, 20}, {120, 90}, {20, 90}}, true, 0, 7, 7},
      {"closed L", {{30, 100}, {90, 100}, {90, 130}, {60, 130}, {60, 220}, {30, 220}}, true, 1, 7, 7},
  };
  for (ULONG axis : {0u, 0x1000u})
    for (ULONG bpp : {16u, 32u})
      for (ULONG rot = 1; rot <= 3; ++rot) {
        RotDrawRig r(rot, bpp, 0, axis);
        PDEV* p = r.rig.pdev();
        Bitmap ref(r.ux, r.uy, r.rig.format());
        r.scramble(r.rig.primary(), ref, rot * 19 + bpp + axis);
        const ULONG mask = bpp == 32 ? 0xFFFFFF : 0xFFFF;
        for (const RotLineCase& c : kRotLineCases) {
          SCOPED_TRACE(::testing::Message() << (axis ? "axis-only chip, " : "") << bpp << " bpp, rotation " << rot
                                            << ": " << c.name);
          const bool engine = ((axis ? c.engineAxis : c.engine) >> (rot - 1)) & 1;
          Brush b = Brush::Device(ref.so(), (0x00C08040u + rot * 0x1020u) & mask);
          std::optional<Clip> cl;
          if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{4, 8, r.ux - 3, r.uy - 5}));
          if (c.clip == 2)
            cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{6, 6, 60, 81}, {70, 40, 151, 121}}));
          CLIPOBJ* pco = cl ? cl->get() : nullptr;
          const bool line = c.pts.size() == 2;
          const POINTL a = c.pts[0], z = c.pts.back();
          RECTL bounds{std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x) + 1, std::max(a.y, z.y) + 1};
          Path path = Path::Polygon(c.pts, c.closed);
          LINEATTRS la{};
          POINTL org{0, 0};
          r.rig.clear_stream();
          if (engine) p->pvRotateTemp = nullptr;
          const BOOL drawn = line ? DrvLineTo(r.rig.screen(), pco, b.get(), a.x, a.y, z.x, z.y, &bounds, 0x0D0D)
                                  : DrvStrokePath(r.rig.screen(), path.get(), pco, nullptr, b.get(), &org, &la, 0x0D0D);
          p->pvRotateTemp = r.temp;
          ASSERT_TRUE(drawn);
          // The renderer draws inside the bitmap only.
          bounds = RECTL{bounds.left, bounds.top, std::min(bounds.right, r.ux), std::min(bounds.bottom, r.uy)};
          ASSERT_TRUE(line ? EngLineTo(ref.so(), pco, b.get(), a.x, a.y, z.x, z.y, &bounds, 0x0D0D)
                           : EngStrokePath(ref.so(), path.get(), pco, nullptr, b.get(), &org, &la, 0x0D0D));
          bool poly = false;
          for (const auto& pk : r.rig.packets()) poly |= pk.command && pk.code == 0x95;
          const bool empty = a.x == z.x && a.y == z.y && line;
          EXPECT_EQ(poly, engine && !empty);
          std::string why;
          ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
        }
        EXPECT_EQ(r.rig.faults(), 0u);
      }
}

// The 3D primitive of a stretch or blend (its vertex format), told apart from the quads that turn pixels
// between the screen and the temporaries.
bool RotDrawsPrimitive(const DrawRig::Packet& pk) {
  if (!pk.command || (pk.code != 0x25 && pk.code != 0x29 && pk.code != 0x35)) return false;
  for (std::size_t i = 1; i < 3 && i < pk.words.size(); ++i)
    if (pk.words[i] == 0x30138) return true;
  return false;
}
bool RotTurnsPixels(const DrawRig::Packet& pk) {
  return pk.command && pk.code == 0x29 && pk.words.size() > 2 && (pk.words[2] == 0x30038 || pk.words[2] == 0x301B8);
}

// Stretches, colour-keyed copies, blends, path fills, paints, small circles, fills and text on the turned
// screen: with the temporaries taken away, each call puts its own packets in the ring in the screen's
// orientation (rectangles, clip, points and edges turned) and draws pixel for pixel what the renderer draws
// upright, on both engine generations and at every turn, also where pixel centres fall on source pixel
// edges along an axis the turn reverses.
TEST(RotatedDrawing, TheEngineDrawsEveryEntryInTheScreensOrientation) {
  enum Expect { kPrimitive, kKeyed, kSpans, kFill, kHostData, kGlyphs };
  struct RotEngineCase {
    const char* name;
    Expect expect;
    bool gen1;  // the first generation takes it too
    std::function<BOOL(SURFOBJ* trg, SURFOBJ* src, Bitmap& ref, bool device)> draw;
  };
  auto V = [](LONG x, LONG y) { return POINTL{x, y}; };
  std::unique_ptr<Font> font;  // made by each rig's engine, as the icon
  std::unique_ptr<Bitmap> ball;
  const std::vector<RotEngineCase> cases = {
      {"stretch twice from the screen", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap&, bool dev) {
         RECTL d{90, 130, 150, 230}, r{3, 4, 33, 54};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, t, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
      {"stretch at odd ratios from the turned bitmap under a complex clip", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         Clip cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{10, 10, 60, 70}, {70, 90, 140, 200}}));
         RECTL d{5, 7, 150, 220}, r{11, 9, 60, 80};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, s, nullptr, cl.get(), nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
      {"a halving on every axis, centres on source edges", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         RECTL d{20, 30, 70, 100}, r{40, 20, 140, 160};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, s, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
      {"odd ratios with centres on source edges under a rectangle clip", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         Clip cl = Clip::FromRegion(Region(RECTL{12, 20, 90, 150}));
         RECTL d{9, 14, 109, 134}, r{17, 5, 81, 53};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, s, nullptr, cl.get(), nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
      {"a shrink by a third on one axis, a halving with centres on source edges on the other", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap&, bool dev) {
         RECTL d{100, 150, 140, 195}, r{2, 3, 62, 93};
         return (dev ? DrvStretchBlt : EngStretchBlt)(t, t, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &r, nullptr, COLORONCOLOR);
       }},
      {"colour-keyed copy within the screen", kKeyed, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         const ULONG key = ref.get(7, 9);
         RECTL d{60, 150, 130, 200}, r{5, 8, 75, 58};
         return (dev ? DrvTransparentBlt : EngTransparentBlt)(t, t, nullptr, nullptr, &d, &r, key, 0);
       }},
      {"colour-keyed copy from the turned bitmap under a rectangle clip", kKeyed, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap& ref, bool dev) {
         Clip cl = Clip::FromRegion(Region(RECTL{15, 20, 100, 130}));
         const ULONG key = ref.get(0, 0);
         RECTL d{10, 10, 110, 120}, r{30, 40, 130, 150};
         return (dev ? DrvTransparentBlt : EngTransparentBlt)(t, s, cl.get(), nullptr, &d, &r, key, 0);
       }},
      {"constant alpha from the turned bitmap", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         BLENDOBJ bo{{AC_SRC_OVER, 0, 0x60, 0}};
         RECTL d{12, 30, 112, 110}, r{40, 50, 140, 130};
         return (dev ? DrvAlphaBlend : EngAlphaBlend)(t, s, nullptr, nullptr, &d, &r, &bo);
       }},
      {"constant alpha stretched by four thirds under a complex clip", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         Clip cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{0, 0, 80, 90}, {90, 100, 150, 230}}));
         BLENDOBJ bo{{AC_SRC_OVER, 0, 0xA0, 0}};
         RECTL d{4, 6, 124, 166}, r{10, 20, 100, 140};
         return (dev ? DrvAlphaBlend : EngAlphaBlend)(t, s, cl.get(), nullptr, &d, &r, &bo);
       }},
      {"constant alpha halved, centres on source edges", kPrimitive, true,
       [](SURFOBJ* t, SURFOBJ* s, Bitmap&, bool dev) {
         BLENDOBJ bo{{AC_SRC_OVER, 0, 0x80, 0}};
         RECTL d{20, 140, 70, 175}, r{20, 30, 120, 100};
         return (dev ? DrvAlphaBlend : EngAlphaBlend)(t, s, nullptr, nullptr, &d, &r, &bo);
       }},
      {"an icon with its own alpha, uploaded turned", kPrimitive, false,
       [&ball](SURFOBJ* t, SURFOBJ*, Bitmap&, bool dev) {
         BLENDOBJ bo{{AC_SRC_OVER, 0, 0xFF, AC_SRC_ALPHA}};
         RECTL d{100, 40, 124, 64}, r{0, 0, 24, 24};
         return (dev ? DrvAlphaBlend : EngAlphaBlend)(t, ball->so(), nullptr, nullptr, &d, &r, &bo);
       }},
      {"a pentagram filled by winding", kSpans, true,
       [V](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x003070D0);
         Path path = Path::Polygon({V(80, 20), V(109, 110), V(33, 55), V(127, 55), V(51, 110)});
         return (dev ? DrvFillPath : EngFillPath)(t, path.get(), nullptr, b.get(), nullptr, 0x0D0D, FP_WINDINGMODE);
       }},
      {"a pentagram filled alternately under a rectangle clip", kSpans, true,
       [V](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00D07030);
         Clip cl = Clip::FromRegion(Region(RECTL{40, 30, 150, 100}));
         Path path = Path::Polygon({V(80, 20), V(109, 110), V(33, 55), V(127, 55), V(51, 110)});
         return (dev ? DrvFillPath : EngFillPath)(t, path.get(), cl.get(), b.get(), nullptr, 0x0D0D, FP_ALTERNATEMODE);
       }},
      {"edges through many pixel corners, and sub-pixel points", kSpans, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x0040A040);
         Path path;
         path.move_to(16 * 10, 16 * 12).line_to(16 * 70, 16 * 42).line_to(16 * 130, 16 * 12).line_to(16 * 130, 16 * 200)
             .line_to(16 * 70, 16 * 140).line_to(16 * 10, 16 * 200).close();
         path.move_to(16 * 20 + 7, 16 * 205 + 3).line_to(16 * 90 + 13, 16 * 215 + 9).line_to(16 * 30 + 1, 16 * 238 + 15).close();
         return (dev ? DrvFillPath : EngFillPath)(t, path.get(), nullptr, b.get(), nullptr, 0x0D0D, FP_ALTERNATEMODE);
       }},
      {"a rectangle painted under a rectangle clip", kFill, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00EE2211);
         Clip cl = Clip::FromRegion(Region(RECTL{17, 23, 141, 188}));
         POINTL org{0, 0};
         return (dev ? DrvPaint : EngPaint)(t, cl.get(), b.get(), &org, 0x0D0D);
       }},
      {"small circles", kHostData, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00102030);
         LINEATTRS la{};
         BOOL ok = TRUE;
         for (LONG n = 1; n <= 10; ++n) {
           Path e = Path::Ellipse(RECTFX{16 * (5 + 13 * n), 16 * 7, 16 * (5 + 14 * n), 16 * (7 + n)});
           ok &= (dev ? DrvStrokePath : EngStrokePath)(t, e.get(), nullptr, nullptr, b.get(), nullptr, &la, 0x0D0D);
         }
         return ok;
       }},
      {"a small circle cut by the clip", kHostData, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00F0F000);
         Clip cl = Clip::FromRegion(Region(RECTL{40, 40, 45, 200}));
         LINEATTRS la{};
         Path e = Path::Ellipse(RECTFX{16 * 38, 16 * 60, 16 * 47, 16 * 69});
         return (dev ? DrvStrokePath : EngStrokePath)(t, e.get(), cl.get(), nullptr, b.get(), nullptr, &la, 0x0D0D);
       }},
      {"a fill", kFill, true,
       [](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00336699);
         RECTL r{10, 120, 100, 170};
         return (dev ? DrvBitBlt : EngBitBlt)(t, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0);
       }},
      {"text", kGlyphs, true,
       [&font](SURFOBJ* t, SURFOBJ*, Bitmap& ref, bool dev) {
         String s(*font, u"Turned 123", POINTL{12, 150});
         Brush fore = Brush::Device(ref.so(), 0x00FFFFFF), back = Brush::Device(ref.so(), 0x00102030);
         POINTL org{0, 0};
         return (dev ? DrvTextOut : EngTextOut)(t, s.get(), font->object(), nullptr, nullptr, nullptr, fore.get(), back.get(), &org, 0x0D0D);
       }},
  };
  for (ULONG gen : {CAP4_GEN1, CAP4_GEN2})
    for (ULONG bpp : {16u, 32u})
      for (ULONG rot = 1; rot <= 3; ++rot) {
        RotDrawRig r(rot, bpp, gen, 0, 0x1000);
        PDEV* p = r.rig.pdev();
        // The rig's engine made them: they go before it, whichever way the rig's turn ends.
        const std::shared_ptr<void> made(nullptr, [&](void*) {
          if (font) DrvDestroyFont(font->object());
          font.reset();
          ball.reset();
        });
        font = Font::BuiltIn();
        ball = std::make_unique<Bitmap>(24, 24, BMF_32BPP);
        for (LONG y = 0; y < 24; ++y)
          for (LONG x = 0; x < 24; ++x) {
            const LONG dx = 2 * x - 23, dy = 2 * y - 23, r2 = dx * dx + dy * dy;
            const ULONG a = r2 < 16 * 16 ? 255 : r2 < 23 * 23 ? 255 * (23 * 23 - r2) / (23 * 23 - 16 * 16) : 0;
            ball->set(x, y, a << 24 | (0xC0 * a / 255) << 16 | (0x50 * a / 255) << 8 | (0x20 * a / 255));
          }
        Bitmap ref(r.ux, r.uy, r.rig.format()), refSrc(r.ux, r.uy, r.rig.format());
        r.scramble(r.rig.primary(), ref, rot * 19 + bpp + gen % 5);
        r.scramble(r.rig.second(), refSrc, rot * 23 + bpp);
        for (const RotEngineCase& c : cases) {
          SCOPED_TRACE(::testing::Message() << (gen == CAP4_GEN1 ? "gen1 " : "gen2 ") << bpp << " bpp, rotation " << rot
                                            << ": " << c.name);
          const bool engine = gen == CAP4_GEN2 || c.gen1;
          r.rig.clear_stream();
          // Taken away: a call that needs the upright picture fails.
          PVOID src = p->pvRotateTempSrc;
          if (engine) p->pvRotateTemp = p->pvRotateTempSrc = nullptr;
          const BOOL drawn = c.draw(r.rig.screen(), r.rig.offscreen(), ref, true);
          p->pvRotateTemp = r.temp;
          p->pvRotateTempSrc = src;
          ASSERT_TRUE(drawn);
          ASSERT_TRUE(c.draw(ref.so(), refSrc.so(), ref, false));
          bool primitive = false, turns = false, keyed = false, spans = false, fill = false, host = false, glyphs = false;
          for (const auto& pk : r.rig.packets()) {
            primitive |= RotDrawsPrimitive(pk);
            turns |= RotTurnsPixels(pk);
            keyed |= pk.command && pk.code == 0x9C;
            spans |= pk.command && pk.code == 0x98;
            fill |= pk.command && pk.code == 0x9A;
            host |= pk.command && pk.code == 0x94;
            glyphs |= pk.command && pk.code == 0x19;
          }
          EXPECT_EQ(primitive, engine && c.expect == kPrimitive);
          EXPECT_EQ(keyed, c.expect == kKeyed);
          EXPECT_EQ(spans, c.expect == kSpans);
          if (c.expect != kGlyphs) {  // glyphs come with host data of their own
            EXPECT_EQ(host, c.expect == kHostData);
          }
          EXPECT_EQ(glyphs, c.expect == kGlyphs);
          if (c.expect == kFill) {
            EXPECT_TRUE(fill);
          }
          // The temporaries are filled and emptied by the engine.
          EXPECT_EQ(turns, !engine);
          std::string why;
          ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
          ASSERT_TRUE(r.same(r.rig.second(), refSrc, &why)) << "source changed: " << why;
        }
        EXPECT_EQ(r.rig.faults(), 0u);
      }
}

// Reading the turned screen into an ordinary bitmap gives the upright picture, also for a part at the edge.
TEST(RotatedDrawing, ReadingTheScreenGivesItUpright) {
  for (ULONG rot = 1; rot <= 3; ++rot) {
    RotDrawRig r(rot, 32);
    Bitmap ref(r.ux, r.uy, r.rig.format());
    r.scramble(r.rig.primary(), ref, rot);
    Bitmap dib(64, 48, r.rig.format());
    dib.fill(0x00EEEEEE);
    const LONG left = r.ux - 40, top = r.uy - 30;
    RECTL d{0, 0, 40, 30};
    POINTL from{left, top};
    ASSERT_TRUE(DrvCopyBits(dib.so(), r.rig.screen(), nullptr, nullptr, &d, &from));
    for (LONG y = 0; y < 48; ++y)
      for (LONG x = 0; x < 64; ++x) {
        const ULONG want = (x < 40 && y < 30) ? ref.get(left + x, top + y) : 0x00EEEEEEu;
        ASSERT_EQ(dib.get(x, y), want) << "rotation " << rot << " at " << x << "," << y;
      }
  }
}

// Reading the turned screen into an ordinary bitmap with the scratch surface: the engine copies the area as
// the screen stores it into the scratch (one copy packet from the screen), the processor turns it from there
// (no temporaries: taken away meanwhile); a tiny area, or no scratch, is turned straight from the screen.
// Every read gives the upright picture, under every clip.
TEST(RotatedDrawing, ReadingTheScreenCopiesItIntoTheScratchFirst) {
  struct ReadCase {
    const char* name;
    RECTL into;    // in the 64 x 48 bitmap
    POINTL from;   // upright, on the screen
    int clip;      // 0 none, 1 rectangle, 2 complex
    ULONG options; // option bits set for the call
    bool copy;     // the engine copies the area into the scratch
  };
  const ReadCase kReadCases[] = {
      {"a block", {0, 0, 40, 30}, {17, 23}, 0, 0, true},
      {"a block at the far corner", {3, 5, 63, 45}, {-1, -1}, 0, 0, true},
      {"a block under a rectangle clip", {0, 0, 64, 48}, {30, 40}, 1, 0, true},
      {"a block under a complex clip", {0, 0, 64, 48}, {5, 90}, 2, 0, true},
      {"a few pixels", {10, 10, 14, 13}, {50, 60}, 0, 0, false},
      {"no scratch", {0, 0, 40, 30}, {17, 23}, 0, OPT1_NO_SCRATCH, false},
      {"no engine copies", {0, 0, 40, 30}, {17, 23}, 0, OPT1_SCRATCH_GONE, false},
  };
  for (ULONG bpp : {16u, 32u})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      RotDrawRig r(rot, bpp);
      PDEV* p = r.rig.pdev();
      r.rig.attach_scratch();
      ASSERT_NE(p->psoScratch, nullptr);
      Bitmap ref(r.ux, r.uy, r.rig.format());
      r.scramble(r.rig.primary(), ref, rot * 31 + bpp);
      for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp, rotation " << rot << ": " << c.name);
        const POINTL from = c.from.x < 0 ? POINTL{r.ux - (c.into.right - c.into.left), r.uy - (c.into.bottom - c.into.top)}
                                         : c.from;
        std::optional<Clip> cl;
        if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{7, 4, 50, 41}));
        if (c.clip == 2) cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{0, 0, 20, 48}, {30, 10, 64, 20}, {40, 30, 60, 44}}));
        Bitmap dib(64, 48, r.rig.format()), want(64, 48, r.rig.format());
        dib.fill(0x00EEEEEE & (bpp == 32 ? 0xFFFFFF : 0xFFFF));
        want.fill(0x00EEEEEE & (bpp == 32 ? 0xFFFFFF : 0xFFFF));
        RECTL d = c.into, dRef = c.into;
        POINTL at = from, atRef = from;
        const ULONG options = p->aflDriverOptions[0];
        p->aflDriverOptions[0] |= c.options;
        PVOID tempSrc = p->pvRotateTempSrc;
        p->pvRotateTemp = p->pvRotateTempSrc = nullptr;
        r.rig.clear_stream();
        const BOOL read = DrvCopyBits(dib.so(), r.rig.screen(), cl ? cl->get() : nullptr, nullptr, &d, &at);
        p->pvRotateTemp = r.temp;
        p->pvRotateTempSrc = tempSrc;
        p->aflDriverOptions[0] = options;
        ASSERT_TRUE(read);
        ASSERT_TRUE(EngCopyBits(want.so(), ref.so(), cl ? cl->get() : nullptr, nullptr, &dRef, &atRef));
        ULONG copies = 0;
        const ULONG screen = r.rig.primary().alloc.ulPitchOffset;
        for (const DrawRig::Packet& k : r.rig.packets()) {
          EXPECT_FALSE(RotTurnsPixels(k));
          if (k.command && k.code == 0x9B && k.words.size() == 7 && k.words[2] == screen && k.words[3] != screen) ++copies;
        }
        EXPECT_EQ(copies, c.copy ? 1u : 0u);
        for (LONG y = 0; y < 48; ++y)
          for (LONG x = 0; x < 64; ++x) ASSERT_EQ(dib.get(x, y), want.get(x, y)) << "at " << x << "," << y;
      }
      vTermBltFuncs(p);
      EXPECT_EQ(r.rig.faults(), 0u);
    }
}

// The rectangle a quad that turns pixels writes (its first three vertices: top right, top left, bottom left).
RECTL RotQuadRect(const DrawRig::Packet& pk) {
  auto f = [&](std::size_t i) {
    float v;
    std::memcpy(&v, &pk.words[i], 4);
    return static_cast<LONG>(std::lround(v));
  };
  return RECTL{f(7), f(4), f(3), f(12)};
}

// Calls the engine's renderer draws on the turned screen through the upright temporaries turn only the part
// they may touch into the temporary and back: a dashed polyline its path's pixels, text its box with every
// glyph; an opaque box the renderer fills whole is not read from the screen first. Pixel for pixel what the
// renderer draws upright.
TEST(RotatedDrawing, TheTemporariesHoldOnlyWhatAFallBackTouches) {
  struct FallBackCase {
    const char* name;
    RECTL area;      // upright: what the call may touch
    ULONG turns;     // quads turning pixels: from the screen and back, or back only
    std::function<BOOL(SURFOBJ* trg, Bitmap& ref, bool device)> draw;
  };
  std::unique_ptr<Font> font;  // made by each rig's engine
  static FLOAT_LONG dashes[2];
  dashes[0].l = 3;
  dashes[1].l = 2;
  const std::vector<FallBackCase> cases = {
      {"a dashed polyline 31 x 31", {100, 100, 132, 132}, 2,
       [](SURFOBJ* t, Bitmap& ref, bool dev) {
         Brush b = Brush::Device(ref.so(), 0x00A0F0);
         Path path = Path::Polygon({{100, 100}, {130, 110}, {110, 130}, {131, 131}}, false);
         LINEATTRS la{};
         la.cstyle = 2;
         la.pstyle = dashes;
         POINTL org{0, 0};
         return (dev ? DrvStrokePath : EngStrokePath)(t, path.get(), nullptr, nullptr, b.get(), &org, &la, 0x0D0D);
       }},
      {"text drawn in xor", {}, 2,
       [&font](SURFOBJ* t, Bitmap& ref, bool dev) {
         String s(*font, u"xor 42", POINTL{20, 90});
         Brush fore = Brush::Device(ref.so(), 0x00FFFFFF);
         POINTL org{0, 0};
         return (dev ? DrvTextOut : EngTextOut)(t, s.get(), font->object(), nullptr, nullptr, nullptr, fore.get(),
                                                nullptr, &org, 0x0707);
       }},
      {"text drawn in xor over an opaque box", {}, 1,
       [&font](SURFOBJ* t, Bitmap& ref, bool dev) {
         String s(*font, u"boxed 7", POINTL{30, 150});
         Brush fore = Brush::Device(ref.so(), 0x00FFFFFF), back = Brush::Device(ref.so(), 0x00204060);
         RECTL box = s.get()->rclBkGround;
         box.left -= 3, box.top -= 2, box.right += 5, box.bottom += 4;
         POINTL org{0, 0};
         return (dev ? DrvTextOut : EngTextOut)(t, s.get(), font->object(), nullptr, nullptr, &box, fore.get(),
                                                back.get(), &org, 0x0707);
       }},
  };
  for (ULONG rot = 1; rot <= 3; ++rot) {
    RotDrawRig r(rot, 32, CAP4_GEN2);
    font = Font::BuiltIn();
    Bitmap ref(r.ux, r.uy, r.rig.format());
    r.scramble(r.rig.primary(), ref, rot * 29);
    for (const FallBackCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "rotation " << rot << ": " << c.name);
      r.rig.clear_stream();
      ASSERT_TRUE(c.draw(r.rig.screen(), ref, true));
      ASSERT_TRUE(c.draw(ref.so(), ref, false));
      ULONG turns = 0, turned = 0;
      for (const auto& pk : r.rig.packets()) {
        if (!RotTurnsPixels(pk)) continue;
        ++turns;
        const RECTL q = RotQuadRect(pk);
        turned = std::max<ULONG>(turned, static_cast<ULONG>((q.right - q.left) * (q.bottom - q.top)));
      }
      EXPECT_EQ(turns, c.turns);
      // Text: its box and glyphs, a few dozen pixels high; never the whole screen.
      const ULONG most = c.area.right ? ULONG((c.area.right - c.area.left) * (c.area.bottom - c.area.top)) : 80 * 20;
      EXPECT_LE(turned, most);
      EXPECT_GT(turned, 0u);
      std::string why;
      ASSERT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
    }
    EXPECT_EQ(r.rig.faults(), 0u);
    DrvDestroyFont(font->object());
    font.reset();
  }
}

// A temporary too small for the surface, or none: the call draws nothing and says so.
TEST(RotatedDrawing, WithoutRoomForTheUprightPictureNothingIsDrawn) {
  RotDrawRig r(1, 32);
  Bitmap ref(r.ux, r.uy, r.rig.format());
  r.scramble(r.rig.primary(), ref, 3);
  PDEV* p = r.rig.pdev();
  // A pattern the engine cannot use on the turned screen (its realization is not the driver's): the call
  // needs the upright picture.
  Bitmap pat(8, 8, r.rig.format());
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pat.set(x, y, static_cast<ULONG>(x * 0x1111 + y));
  Brush pb = Brush::Pattern(ref.so(), pat.so());
  Brush b = Brush::Device(ref.so(), 0x00123456);
  RECTL rect{0, 0, 50, 50};
  p->pvRotateTemp = nullptr;
  EXPECT_FALSE(DrvBitBlt(r.rig.screen(), nullptr, nullptr, nullptr, nullptr, &rect, nullptr, nullptr, pb.get(), nullptr,
                         0xF0F0));
  p->pvRotateTemp = r.temp;
  // A turned bitmap claiming more pixels than the temporary (and its memory) holds: neither the engine nor
  // the temporaries draw it.
  Bitmap refSecond(r.ux, r.uy, r.rig.format());
  r.scramble(r.rig.second(), refSecond, 4);
  r.rig.second().surf.cy = 20000;
  r.rig.second().so.sizlBitmap.cy = 20000;
  EXPECT_FALSE(DrvBitBlt(r.rig.offscreen(), nullptr, nullptr, nullptr, nullptr, &rect, nullptr, nullptr, b.get(),
                         nullptr, 0xF0F0));
  r.rig.second().surf.cy = r.uy;
  r.rig.second().so.sizlBitmap.cy = r.uy;
  std::string why;
  EXPECT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
  EXPECT_TRUE(r.same(r.rig.second(), refSecond, &why)) << why;
}

// Where rotation `rot` stores upright pixel (x, y) of a surface of upright size ux x uy.
POINTL RotStoredAt(ULONG rot, LONG ux, LONG uy, LONG x, LONG y) {
  return rot == 1 ? POINTL{uy - 1 - y, x} : rot == 2 ? POINTL{ux - 1 - x, uy - 1 - y} : POINTL{y, ux - 1 - x};
}

// The off-screen surface of a rotated draw rig handed to another display of the driver (a copy of the
// drawing device turned by `srcRot`): its memory follows that display's rotation.
struct RotOtherHead {
  RotOtherHead(RotDrawRig& r, ULONG srcRot) : r(r), other(std::make_unique<PDEV>(*r.rig.pdev())) {
    other->ulRotation = srcRot;
    other->flOrientation =
        ORIENT_CONTROLLER | ORIENT_CONTROLLER_ON | (srcRot != 2 ? ORIENT_CONTROLLER_QUARTER : 0);
    EXPECT_TRUE(bInstallRotationFuncs(other.get()));
    ux = srcRot == 2 ? kRotScreenX : kRotScreenY;
    uy = srcRot == 2 ? kRotScreenY : kRotScreenX;
    DeviceSurface& s = r.rig.second();
    s.surf.ppdev = other.get();
    s.surf.cx = ux;
    s.surf.cy = uy;
    s.so.sizlBitmap = SIZEL{ux, uy};
    s.so.dhpdev = reinterpret_cast<DHPDEV>(other.get());
    rot = srcRot;
  }
  ULONG get(LONG x, LONG y) const {
    const DeviceSurface& s = r.rig.second();
    const POINTL at = RotStoredAt(rot, ux, uy, x, y);
    ULONG v = 0;
    std::memcpy(&v, s.cpu + at.y * s.pitch + at.x * static_cast<LONG>(r.rig.bytes_per_pixel()),
                r.rig.bytes_per_pixel());
    return v;
  }
  RotDrawRig& r;
  std::unique_ptr<PDEV> other;
  ULONG rot = 0;
  LONG ux = 0, uy = 0;
};

// A turned source belonging to another display of the driver is read with that display's rotation,
// not the drawing display's.
TEST(RotatedDrawing, ATurnedSourceOfAnotherDisplayIsReadWithItsOwnRotation) {
  const struct {
    ULONG drawRot, srcRot;
  } kRotOtherCases[] = {{1, 3}, {3, 1}, {1, 2}, {2, 3}};
  for (const auto& c : kRotOtherCases) {
    SCOPED_TRACE(::testing::Message() << "screen rotation " << c.drawRot << ", source rotation " << c.srcRot);
    RotDrawRig r(c.drawRot, 32);
    Bitmap ref(r.ux, r.uy, r.rig.format());
    r.scramble(r.rig.primary(), ref, c.drawRot * 5 + c.srcRot);
    RotOtherHead head(r, c.srcRot);
    Bitmap refSrc(head.ux, head.uy, r.rig.format());
    Bitmap raw(kRotScreenX, kRotScreenY, r.rig.format());
    r.rig.scramble(r.rig.second(), raw, c.srcRot * 13 + 1);
    for (LONG y = 0; y < head.uy; ++y)
      for (LONG x = 0; x < head.ux; ++x) refSrc.set(x, y, head.get(x, y));
    RECTL rect{5, 9, 130, 150};
    POINTL from{7, 3};
    ASSERT_TRUE(DrvBitBlt(r.rig.screen(), r.rig.offscreen(), nullptr, nullptr, nullptr, &rect, &from, nullptr, nullptr,
                          nullptr, 0xCCCC));
    ASSERT_TRUE(EngBitBlt(ref.so(), refSrc.so(), nullptr, nullptr, nullptr, &rect, &from, nullptr, nullptr, nullptr,
                          0xCCCC));
    std::string why;
    EXPECT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
    // Read into an ordinary bitmap (through its own display): the fixture stores what the reference holds.
    Bitmap dib(40, 30, r.rig.format());
    RECTL d{0, 0, 40, 30};
    POINTL at{head.ux - 40, head.uy - 30};
    ASSERT_TRUE(DrvCopyBits(dib.so(), r.rig.offscreen(), nullptr, nullptr, &d, &at));
    for (LONG y = 0; y < 30; ++y)
      for (LONG x = 0; x < 40; ++x) ASSERT_EQ(dib.get(x, y), refSrc.get(at.x + x, at.y + y)) << x << "," << y;
    EXPECT_EQ(r.rig.faults(), 0u);
  }
}

// A turned surface whose display cannot turn it into the drawing display's temporaries (no rotation
// routines, another pixel size): refused, nothing drawn.
TEST(RotatedDrawing, ATurnedSourceItsDisplayCannotTurnIsRefused) {
  const struct {
    const char* name;
    void (*spoil)(PDEV*);
  } kRotRefuseCases[] = {
      {"no rotation routines", [](PDEV* o) { o->rotation = ROTATION_FUNCS{}; }},
      {"another pixel size", [](PDEV* o) { o->cjPixel = 2; }},
  };
  for (const auto& c : kRotRefuseCases) {
    SCOPED_TRACE(c.name);
    RotDrawRig r(1, 32);
    Bitmap ref(r.ux, r.uy, r.rig.format());
    r.scramble(r.rig.primary(), ref, 21);
    RotOtherHead head(r, 3);
    c.spoil(head.other.get());
    RECTL rect{0, 0, 60, 60};
    POINTL from{0, 0};
    EXPECT_FALSE(DrvBitBlt(r.rig.screen(), r.rig.offscreen(), nullptr, nullptr, nullptr, &rect, &from, nullptr,
                           nullptr, nullptr, 0xCCCC));
    std::string why;
    EXPECT_TRUE(r.same(r.rig.primary(), ref, &why)) << why;
  }
}


// The 16-level glyph writers and coverage OR of a turned screen put each glyph pixel where the rotation
// stores the upright one: the upright writer's picture (a transparent blend reading what lies there) and
// the upright coverage image, turned.
TEST(RotatedDrawing, TurnedGlyphWritersAndCoverageAreTheUprightOnesTurned) {
  constexpr LONG kW = 13, kH = 9, kGw = 7, kGh = 5;  // the upright surface; the glyph
  std::mt19937 rnd(17);
  std::vector<ULONG> store((sizeof(GLYPHBITS) + ((kGw + 1) / 2) * kGh + 3) / 4 + 1, 0);
  auto* gb = reinterpret_cast<GLYPHBITS*>(store.data());
  gb->sizlBitmap = SIZEL{kGw, kGh};
  for (LONG i = 0; i < ((kGw + 1) / 2) * kGh; ++i) gb->aj[i] = static_cast<BYTE>(rnd());
  const RECTL glyph{4, 3, 4 + kGw, 3 + kGh}, part{5, 3, 4 + kGw, 7}, image{2, 1, 12, 9};
  for (ULONG bytes : {2u, 4u})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      SCOPED_TRACE(::testing::Message() << bytes * 8 << " bpp, rotation " << rot);
      PFN_RECT_TRANSFORM toScreen = rot == 1 ? &vRectRot270 : rot == 2 ? &vRectRot180 : &vRectRot90;
      auto screen = [&](RECTL r) {
        toScreen(kW, kH, &r);
        return r;
      };
      const LONG sw = rot == 2 ? kW : kH, sh = rot == 2 ? kH : kW;
      std::vector<BYTE> up(kW * kH * bytes), turned(sw * sh * bytes);
      for (BYTE& b : up) b = static_cast<BYTE>(rnd());
      for (LONG i = 0; i < 6; ++i) std::memset(&up[(i * 7) * bytes], 0xFF, bytes);  // white reads the ramp
      auto at = [&](std::vector<BYTE>& v, LONG pitch, POINTL pt) { return &v[(pt.y * pitch + pt.x) * bytes]; };
      for (LONG y = 0; y < kH; ++y)
        for (LONG x = 0; x < kW; ++x)
          std::memcpy(at(turned, sw, RotStoredAt(rot, kW, kH, x, y)), at(up, kW, POINTL{x, y}), bytes);
      ULONG ramp[16];
      const ULONG fore = bytes == 4 ? 0x3080C0 : 0x2A5C;
      (bytes == 4 ? vAARamp32 : vAARamp16)(bytes == 4 ? 0xFFFFFF : 0xFFFF, fore, ramp);
      ALLOC_RECORD aUp{}, aTurned{};
      aUp.pvCpu = up.data();
      aUp.lPitch = kW * bytes;
      aTurned.pvCpu = turned.data();
      aTurned.lPitch = sw * bytes;
      const RECTL inGlyph{part.left - glyph.left, part.top - glyph.top, part.right - glyph.left, part.bottom - glyph.top};
      pfnAABlendGlyph(bytes, 0)(ramp, &aUp, glyph.left, glyph.top, gb, &inGlyph, TRUE, fore, up.data(),
                                static_cast<LONG>(aUp.lPitch), POINTL{0, 0});
      const RECTL box = screen(glyph), partS = screen(part);
      const RECTL inBox{partS.left - box.left, partS.top - box.top, partS.right - box.left, partS.bottom - box.top};
      pfnAABlendGlyph(bytes, rot)(ramp, &aTurned, box.left, box.top, gb, &inBox, TRUE, fore, turned.data(),
                                  static_cast<LONG>(aTurned.lPitch), POINTL{0, 0});
      for (LONG y = 0; y < kH; ++y)
        for (LONG x = 0; x < kW; ++x)
          ASSERT_EQ(0, std::memcmp(at(turned, sw, RotStoredAt(rot, kW, kH, x, y)), at(up, kW, POINTL{x, y}), bytes))
              << "upright (" << x << ", " << y << ")";

      const RECTL imageS = screen(image);
      std::vector<BYTE> covUp((image.right - image.left) * (image.bottom - image.top), 1),
          covTurned((imageS.right - imageS.left) * (imageS.bottom - imageS.top), 1);
      vOrCoverage(covUp.data(), &image, gb, &glyph);
      vOrCoverageRotated(covTurned.data(), &imageS, gb, &box, rot);
      for (LONG y = image.top; y < image.bottom; ++y)
        for (LONG x = image.left; x < image.right; ++x) {
          const POINTL s = RotStoredAt(rot, kW, kH, x, y);
          ASSERT_EQ(covTurned[(s.y - imageS.top) * (imageS.right - imageS.left) + (s.x - imageS.left)],
                    covUp[(y - image.top) * (image.right - image.left) + (x - image.left)])
              << "upright (" << x << ", " << y << ")";
        }
    }
}

}  // namespace
