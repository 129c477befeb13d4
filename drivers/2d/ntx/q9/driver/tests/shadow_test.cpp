// The rotation shadow on a booted chip: drawing calls note where they drew on the upright primary, and a
// pass of the update worker turns the union of it into the surface the controllers show.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"
#include "tests/sync_block.h"
#include "tests/worker_double.h"
#include "tq_blt.h"
#include "tq_drawcalls.h"
#include "tq_rotate.h"
#include "tq_shadow.h"
#include "win/ke.h"

namespace {

using sim::gdi::testing::Bitmap;

constexpr LONG kSide = 200;
std::vector<RECTL> g_copies;
void RecordingCopy(PDEV* p, ALLOC_RECORD* d, ALLOC_RECORD* s, RECTL* r) {
  g_copies.push_back(*r);
  vShadowCopy(p, d, s, r);
}

struct ShadowRig {
  explicit ShadowRig(ULONG rot, ULONG caps4 = 0, bool bindModule = false)
      : rig({.bpp = 32, .cx = kSide, .cy = kSide, .caps4 = caps4}) {
    if (bindModule) {
      module.emplace(rig);
      EXPECT_TRUE(module->bound());
    }
    PDEV* p = rig.pdev();
    p->ulRotation = rot;
    p->flOrientation = ORIENT_SHADOW | ORIENT_SHADOW_ON | (rot != 2 ? ORIENT_SHADOW_QUARTER : 0);
    EXPECT_TRUE(bInstallRotationFuncs(p));
    p->cxMode = p->cyMode = kSide;
    p->pShadowSurf = &rig.second().alloc;
    p->pfnShadowCopy = reinterpret_cast<PVOID>(&RecordingCopy);
    g_copies.clear();
    vClearDirty(p);
  }
  ULONG shown(LONG X, LONG Y) {
    ULONG v;
    std::memcpy(&v, rig.second().cpu + Y * rig.second().pitch + X * 4, 4);
    return v;
  }
  ULONG upright(LONG x, LONG y) {
    ULONG v;
    std::memcpy(&v, rig.primary().cpu + y * rig.primary().pitch + x * 4, 4);
    return v;
  }
  tq_test::DrawRig rig;
  std::optional<tq_test::ModuleRig> module;  // before the rig goes: it gives the rig's PDEV back
};

POINTL Screen(ULONG rot, LONG x, LONG y) {
  return rot == 1 ? POINTL{kSide - 1 - y, x} : rot == 2 ? POINTL{kSide - 1 - x, kSide - 1 - y} : POINTL{y, kSide - 1 - x};
}

// On the first and second engine generations the pass turns the rectangle with the 3D engine (the texture
// load and the turned quad in the ring); a board of neither has the processor copy it.
TEST(Shadow, APassTurnsTheUnionOfWhatWasDrawnClampedToThePrimary) {
  for (ULONG gen : {0u, CAP4_GEN1, CAP4_GEN2})
    for (ULONG rot = 1; rot <= 3; ++rot) {
      SCOPED_TRACE(::testing::Message() << "generation " << gen << ", rotation " << rot);
      ShadowRig r(rot, gen);
      PDEV* p = r.rig.pdev();
      Bitmap ref(kSide, kSide, BMF_32BPP);
      r.rig.scramble(r.rig.primary(), ref, rot + gen % 7);
      std::memset(r.rig.second().cpu, 0xEE, static_cast<size_t>(r.rig.second().pitch) * kSide);
      // The engine writes a 32-bpp pixel's colour bits.
      const ULONG colour = gen ? 0xFFFFFFu : 0xFFFFFFFFu;
      auto quads = [&] {
        ULONG n = 0;
        for (const auto& pk : r.rig.packets())
          n += pk.command && pk.code == 0x29 && pk.words.size() > 2 && (pk.words[2] == 0x30038 || pk.words[2] == 0x301B8);
        return n;
      };
      const RECTL a{10, 10, 30, 20}, b{50, 40, 60, 90};
      vAddDirtyRect(p, &a);
      vAddDirtyRect(p, &b);
      r.rig.clear_stream();
      vUpdateShadowPass(p);
      r.rig.idle();
      EXPECT_EQ(quads(), gen ? 1u : 0u);
      ASSERT_EQ(g_copies.size(), 1u);
      EXPECT_EQ(g_copies[0].left, 10);
      EXPECT_EQ(g_copies[0].top, 10);
      EXPECT_EQ(g_copies[0].right, 60);
      EXPECT_EQ(g_copies[0].bottom, 90);
      for (LONG y = 0; y < kSide; ++y)
        for (LONG x = 0; x < kSide; ++x) {
          const POINTL sc = Screen(rot, x, y);
          const bool in = x >= 10 && x < 60 && y >= 10 && y < 90;
          ASSERT_EQ(r.shown(sc.x, sc.y) & colour, (in ? r.upright(x, y) : 0xEEEEEEEEu) & colour) << "at " << x << "," << y;
        }
      // The pass leaves nothing dirty; the next one copies nothing.
      EXPECT_FALSE(p->bDirty);
      vUpdateShadowPass(p);
      EXPECT_EQ(g_copies.size(), 1u);
      // Beyond the primary: clamped.
      const RECTL wide{-5, 190, 260, 230};
      vAddDirtyRect(p, &wide);
      vUpdateShadowPass(p);
      r.rig.idle();
      ASSERT_EQ(g_copies.size(), 2u);
      EXPECT_EQ(g_copies[1].left, 0);
      EXPECT_EQ(g_copies[1].top, 190);
      EXPECT_EQ(g_copies[1].right, kSide);
      EXPECT_EQ(g_copies[1].bottom, kSide);
      for (LONG x = 0; x < kSide; ++x) {
        const POINTL sc = Screen(rot, x, 199);
        ASSERT_EQ(r.shown(sc.x, sc.y) & colour, r.upright(x, 199) & colour);
      }
      EXPECT_EQ(r.rig.faults(), 0u);
    }
}

// The 3D-module generation's copy: with the module bound and its context started the shown surface is
// written by the module's turned quad (its command buffer run by the chip); without a module, the CPU
// copies. Either way only the dirty rectangle changes, turned as the mapping says.
TEST(Shadow, TheModuleGenerationsCopyTurnsTheDirtyRectangle) {
  struct Case {
    const char* name;
    bool bind;
  } cases[] = {{"module bound", true}, {"no module", false}};
  for (const Case& c : cases)
    for (ULONG rot = 1; rot <= 3; ++rot) {
      SCOPED_TRACE(std::string(c.name) + ", rotation " + std::to_string(rot));
      ShadowRig r(rot, CAP4_MODULE_3D, c.bind);
      PDEV* p = r.rig.pdev();
      p->pfnShadowCopy = reinterpret_cast<PVOID>(&vShadowCopy3D);
      Bitmap ref(kSide, kSide, BMF_32BPP);
      r.rig.scramble(r.rig.primary(), ref, 40 + rot);
      std::memset(r.rig.second().cpu, 0xEE, static_cast<size_t>(r.rig.second().pitch) * kSide);
      const ULONG before = r.module ? r.module->quads() : 0;
      const RECTL a{12, 9, 70, 33}, b{3, 150, 41, 200};
      vAddDirtyRect(p, &a);
      vAddDirtyRect(p, &b);
      vUpdateShadowPass(p);
      r.rig.idle();
      EXPECT_EQ(r.module ? r.module->quads() - before : 0u, c.bind ? 1u : 0u);
      for (LONG y = 0; y < kSide; ++y)
        for (LONG x = 0; x < kSide; ++x) {
          const POINTL s = Screen(rot, x, y);
          const bool in = x >= 3 && x < 70 && y >= 9 && y < 200;
          ASSERT_EQ(r.shown(s.x, s.y), in ? r.upright(x, y) : 0xEEEEEEEEu) << "at " << x << "," << y;
        }
      EXPECT_EQ(r.rig.faults(), 0u);
    }
}

TEST(Shadow, DrawingOnThePrimaryMarksItDirty) {
  ShadowRig r(1);
  PDEV* p = r.rig.pdev();
  BRUSHOBJ solid{};
  solid.iSolidColor = 0x102030;
  RECTL off{5, 5, 25, 25};
  ASSERT_TRUE(DrvBitBlt(r.rig.offscreen(), nullptr, nullptr, nullptr, nullptr, &off, nullptr, nullptr, &solid, nullptr,
                        0xF0F0));
  EXPECT_FALSE(p->bDirty);  // not the primary
  RECTL on{30, 40, 70, 45};
  ASSERT_TRUE(DrvBitBlt(r.rig.screen(), nullptr, nullptr, nullptr, nullptr, &on, nullptr, nullptr, &solid, nullptr,
                        0xF0F0));
  ASSERT_TRUE(p->bDirty);
  EXPECT_EQ(p->rclDirty.left, 30);
  EXPECT_EQ(p->rclDirty.bottom, 45);
  // Without shadow rotation nothing is noted.
  vClearDirty(p);
  p->flOrientation = 0;
  ASSERT_TRUE(DrvBitBlt(r.rig.screen(), nullptr, nullptr, nullptr, nullptr, &on, nullptr, nullptr, &solid, nullptr,
                        0xF0F0));
  EXPECT_FALSE(p->bDirty);
}

// Each drawing call of the second half notes where it drew on the primary under shadow rotation: the dirty
// rectangle covers the call's area and not much more (a path's pixels may take one more column and row).
TEST(Shadow, EveryDrawingCallNotesTheAreaItDrew) {
  ShadowRig r(1);
  PDEV* p = r.rig.pdev();
  Bitmap source(48, 48, BMF_32BPP);
  source.fill(0x00406080);
  const RECTL area{40, 50, 80, 90};
  struct Call {
    const char* name;
    std::function<BOOL(SURFOBJ*)> draw;
  } calls[] = {
      {"DrvStretchBlt",
       [&](SURFOBJ* so) {
         RECTL d = area, s{0, 0, 20, 30};
         return DrvStretchBlt(so, source.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                              COLORONCOLOR);
       }},
      {"DrvStretchBlt mirrored",
       [&](SURFOBJ* so) {
         RECTL d{area.right, area.top, area.left, area.bottom}, s{0, 0, 20, 30};
         return DrvStretchBlt(so, source.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                              COLORONCOLOR);
       }},
      {"DrvTransparentBlt",
       [&](SURFOBJ* so) {
         RECTL d = area, s{0, 0, 40, 40};
         return DrvTransparentBlt(so, source.so(), nullptr, nullptr, &d, &s, 0x123456, 0);
       }},
      {"DrvAlphaBlend",
       [&](SURFOBJ* so) {
         RECTL d = area, s{0, 0, 40, 40};
         BLENDOBJ bo{};
         bo.BlendFunction = BLENDFUNCTION{AC_SRC_OVER, 0, 0x70, 0};
         return DrvAlphaBlend(so, source.so(), nullptr, nullptr, &d, &s, &bo);
       }},
      {"DrvGradientFill",
       [&](SURFOBJ* so) {
         TRIVERTEX v[2] = {{area.left, area.top, 0xFF00, 0, 0, 0}, {area.right, area.bottom, 0, 0, 0xFF00, 0}};
         GRADIENT_RECT mesh{0, 1};
         RECTL e = area;
         POINTL org{0, 0};
         return DrvGradientFill(so, nullptr, nullptr, v, 2, &mesh, 1, &e, &org, GRADIENT_FILL_RECT_H);
       }},
      {"DrvPaint",
       [&](SURFOBJ* so) {
         sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(area));
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00102030;
         return DrvPaint(so, clip.get(), &brush, nullptr, 0x0D0D);
       }},
      {"DrvFillPath",
       [&](SURFOBJ* so) {
         sim::gdi::Path path;
         path.move_to(area.left * 16, area.top * 16)
             .line_to((area.right - 1) * 16, (area.top + 5) * 16)
             .line_to((area.left + 7) * 16, (area.bottom - 1) * 16)
             .close();
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00102030;
         return DrvFillPath(so, path.get(), nullptr, &brush, nullptr, 0x0D0D, FP_WINDINGMODE);
       }},
      {"DrvLineTo",
       [&](SURFOBJ* so) {
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00102030;
         RECTL b = area;
         return DrvLineTo(so, nullptr, &brush, area.left, area.top, area.right - 1, area.bottom - 1, &b, 0x0D0D);
       }},
      {"DrvStrokePath",
       [&](SURFOBJ* so) {
         sim::gdi::Path path;
         path.move_to(area.left * 16, area.top * 16).line_to((area.right - 1) * 16, (area.bottom - 1) * 16);
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00102030;
         LINEATTRS la{};
         return DrvStrokePath(so, path.get(), nullptr, nullptr, &brush, nullptr, &la, 0x0D0D);
       }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    vClearDirty(p);
    ASSERT_TRUE(c.draw(r.rig.screen()));
    ASSERT_TRUE(p->bDirty);
    const RECTL& d = p->rclDirty;
    EXPECT_LE(d.left, area.left);
    EXPECT_LE(d.top, area.top);
    EXPECT_GE(d.right, area.right);
    EXPECT_GE(d.bottom, area.bottom);
    EXPECT_GE(d.left, area.left - 1);
    EXPECT_GE(d.top, area.top - 1);
    EXPECT_LE(d.right, area.right + 1);
    EXPECT_LE(d.bottom, area.bottom + 1);
    // Off the primary: nothing noted.
    vClearDirty(p);
    ASSERT_TRUE(c.draw(r.rig.offscreen()));
    EXPECT_FALSE(p->bDirty);
  }
}

// Glyphs whose ink reaches past the string's box (left of its start, past the last advance, above the
// ascent, below the descent): the worker's next pass shows every pixel the text drew, one and 16 levels.
TEST(Shadow, TextReachingPastItsBoxIsShownWhole) {
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray ? "16 levels" : "one level");
    ShadowRig r(1);
    PDEV* p = r.rig.pdev();
    sim::gdi::GlyphImage wide;
    wide.origin = POINTL{-3, -11};
    wide.size = SIZEL{12, 15};
    wide.advance = 6;
    wide.bits.assign(12 * 15, 15);
    std::unique_ptr<sim::gdi::Font> font =
        sim::gdi::Font::FromImages({{u'W', wide}}, 8, 2, gray, true);  // goes before the rig's engine
    std::memset(r.rig.primary().cpu, 0, static_cast<size_t>(r.rig.primary().pitch) * kSide);
    std::memset(r.rig.second().cpu, 0, static_cast<size_t>(r.rig.second().pitch) * kSide);
    sim::gdi::String s(*font, u"WW", POINTL{60, 80});
    BRUSHOBJ fore{};
    fore.iSolidColor = 0x00F0E0D0;
    POINTL org{0, 0};
    vClearDirty(p);
    ASSERT_TRUE(DrvTextOut(r.rig.screen(), s.get(), font->object(), nullptr, nullptr, nullptr, &fore, nullptr, &org,
                           0x0D0D));
    r.rig.idle();
    vUpdateShadowPass(p);
    r.rig.idle();
    // The ink covers x 57-74 and y 69-83; the box x 60-71 and y 72-81.
    ULONG inked = 0;
    for (LONG y = 0; y < kSide; ++y)
      for (LONG x = 0; x < kSide; ++x) {
        const POINTL sc = Screen(1, x, y);
        inked += (r.upright(x, y) & 0xFFFFFF) != 0;
        ASSERT_EQ(r.shown(sc.x, sc.y) & 0xFFFFFF, r.upright(x, y) & 0xFFFFFF) << "at " << x << "," << y;
      }
    EXPECT_GT(inked, 0u);
    EXPECT_NE(r.upright(57, 70) & 0xFFFFFF, 0u);  // left of the box
    EXPECT_NE(r.upright(74, 83) & 0xFFFFFF, 0u);  // past the last advance, below the descent
    font.reset();
  }
}

// The surface enable stops the worker it started when a later row fails (the start row's undo), inside its
// own bracket: the stop steps out with that bracket's weight, so the exiting worker's pass finds nothing
// in the activity word and the stop returns within the worker's wait, not after a five-second drain. No
// row after the worker's start can be made to fail through the engine's calls, so the stop is called here
// inside the bracket as the undo calls it; the drop's and the surface disable's stops are run by their
// callers in the device life tests.
TEST(Shadow, AStopInsideTheSurfaceEnableStepsOutWithItsWeight) {
  ShadowRig r(1);
  PDEV* p = r.rig.pdev();
  KEVENT handoff{}, sleep{};
  MP_SYNC_BLOCK sync{};
  tq_test::InitSyncBlock(&sync, &handoff, &sleep);
  g_pSyncBlock = &sync;
  tq_test::WorkerIoctls mp;
  p->hDriver = sim::gdi::Engine::current().add_ioctl_target([&](DWORD code, void* buf, ULONG in, ULONG out) {
    return mp(code, buf, in, out).value_or(sim::gdi::IoctlResult{});
  });
  ULONG mask = 1;
  p->pulControllerMask = &mask;
  ALLOC_RECORD* const shadow = p->pShadowSurf;
  ASSERT_TRUE(bStartUpdateWorker(p));
  vBeginHeavyOp(W_ENABLE_SURFACE);
  p->pShadowSurf = nullptr;
  LARGE_INTEGER frequency{}, before{}, after{};
  EngQueryPerformanceFrequency(&frequency.QuadPart);
  EngQueryPerformanceCounter(&before.QuadPart);
  EXPECT_TRUE(vStopUpdateWorker(p));
  EngQueryPerformanceCounter(&after.QuadPart);
  vEndHeavyOp(W_ENABLE_SURFACE);
  EXPECT_LT(after.QuadPart - before.QuadPart, frequency.QuadPart) << "the stop waited out a drain";
  EXPECT_EQ(ullMPReadActivity(&sync.ullActivity), 0u);
  EXPECT_EQ(mp.threads, 0);
  EXPECT_TRUE(mp.registered.empty());
  p->pShadowSurf = shadow;
  g_pSyncBlock = nullptr;
}

}  // namespace
