// Device bitmaps on a booted chip: placed in video memory, drawn by the engine, moved to system memory
// and back with their pixels, deleted with everything they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "gdi/engine.h"
#include "tests/draw_rig.h"
#include "tests/surface_pool.h"
#include "tq_devbitmap.h"
#include "tq_blt.h"
#include "tq_rotate.h"
#include "tq_svctable.h"

namespace {

using sim::gdi::testing::Bitmap;

// The surface service as the rig's layout allows: blocks of a free part of the frame buffer, handed out
// in order; frees are counted.
constexpr ULONG kPoolAt = 0x1100000, kPoolEnd = 0x1800000;
struct Pool : TqTestSurfacePool {
  Pool() : TqTestSurfacePool{{}, kPoolAt, kPoolEnd} {}
  std::set<ULONG> live;
  bool refuse = false;
} g_pool;

ULONG AllocSurface(CMM_CLIENT*, CMM_ALLOC_REQUEST* q, CMM_SURFACE_DESC* d) {
  if (g_pool.refuse || !g_pool.place(q, d)) return 1;
  g_pool.live.insert(d->hSurface);
  return 0;
}
ULONG FreeSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST* q) {
  g_pool.live.erase(q->hSurface);
  return 0;
}

class BitmapRig {
 public:
  explicit BitmapRig(ULONG bpp = 32, ULONG caps4 = 0) : rig_({.bpp = bpp, .cx = 256, .cy = 128, .caps4 = caps4}) {
    PDEV* p = rig_.pdev();
    g_pool = Pool{};
    g_pool.fb = rig_.chip().frame_buffer();
    g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE] = reinterpret_cast<PVOID>(&AllocSurface);
    g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE] = reinterpret_cast<PVOID>(&FreeSurface);
    p->memHeap.ulHandle = 77;
    hdev_ = sim::gdi::Engine::current().create_device(nullptr, POINTL{0, 0});
    sim::gdi::Engine::current().set_device_pdev(hdev_, reinterpret_cast<DHPDEV>(p));
    p->hdev = hdev_;
    p->flHooks = HOOK_BITBLT | HOOK_COPYBITS;
  }
  ~BitmapRig() { vFreeOffscreenAll(rig_.pdev()); }
  PDEV* pdev() { return rig_.pdev(); }
  DHPDEV dhpdev() { return reinterpret_cast<DHPDEV>(rig_.pdev()); }
  tq_test::DrawRig& draw() { return rig_; }

  // A device bitmap with its surface object.
  struct Made {
    HBITMAP h = nullptr;
    SURFOBJ* so = nullptr;
    SURF* surf() const { return so ? reinterpret_cast<SURF*>(so->dhsurf) : nullptr; }
  };
  Made make(LONG cx, LONG cy) {
    Made m;
    m.h = DrvCreateDeviceBitmap(dhpdev(), SIZEL{cx, cy}, pdev()->ulFormat);
    if (m.h) m.so = EngLockSurface(reinterpret_cast<HSURF>(m.h));
    return m;
  }
  void drop(Made& m) {
    if (!m.h) return;
    DrvDeleteDeviceBitmap(m.so->dhsurf);
    EngUnlockSurface(m.so);
    EngDeleteSurface(reinterpret_cast<HSURF>(m.h));
    m = Made{};
  }

 private:
  tq_test::DrawRig rig_;
  HDEV hdev_ = nullptr;
};

TEST(DeviceBitmaps, WhichBitmapsTheDriverTakes) {
  struct Case {
    const char* name;
    ULONG bpp;
    LONG cx, cy;
    bool take;
    std::function<void(PDEV*)> setup;
  } cases[] = {
      {"8 x 8", 32, 8, 8, false, {}},
      {"9 x 1", 32, 9, 1, true, {}},
      {"1 x 9", 32, 1, 9, true, {}},
      {"4080 wide at 4 bytes", 32, 4080, 2, true, {}},
      {"4081 wide at 4 bytes", 32, 4081, 2, false, {}},
      {"8190 wide at 1 byte", 8, 8190, 2, true, {}},
      {"8191 wide at 1 byte", 8, 8191, 2, false, {}},
      {"8191 high", 8, 16, 8191, false, {}},
      {"no width", 32, 0, 20, false, {}},
      {"negative height", 32, 20, -3, false, {}},
      {"tiled-display mode", 32, 64, 64, false, [](PDEV* p) { p->flStatus |= PDEV_TILED_DISPLAY; }},
      {"hardware not usable", 32, 64, 64, false, [](PDEV* p) { p->flStatus &= ~PDEV_HW_USABLE; }},
      {"engine draws all", 32, 64, 64, false, [](PDEV* p) { p->aflDriverOptions[0] |= 0x4000000; }},
      {"session flip", 32, 64, 64, false, [](PDEV* p) { p->psoSessionFlip = p->psoPunt; }},
      {"no video memory", 32, 64, 64, false, [](PDEV*) { g_pool.refuse = true; }},
      {"larger than the turned screen", 32, 300, 120, false,
       [](PDEV* p) { p->flOrientation |= ORIENT_CONTROLLER_ON; }},
  };
  for (const Case& c : cases) {
    BitmapRig r(c.bpp);
    if (c.setup) c.setup(r.pdev());
    auto m = r.make(c.cx, c.cy);
    EXPECT_EQ(m.h != nullptr, c.take) << c.name;
    if (m.h) {
      SURF* s = m.surf();
      EXPECT_EQ(s->flFlags, SURF_DEVICE) << c.name;
      ASSERT_TRUE(s->pAlloc) << c.name;
      EXPECT_EQ(s->pAlloc->pOwner, s) << c.name;
      EXPECT_EQ(m.so->hdev, r.pdev()->hdev) << c.name;
      r.drop(m);
    }
    // Nothing is left behind, taken or not.
    EXPECT_TRUE(g_pool.live.empty()) << c.name;
    EXPECT_EQ(r.pdev()->pOffscreenList, nullptr) << c.name;
  }
  // A format other than the screen's is never taken.
  BitmapRig r;
  EXPECT_EQ(DrvCreateDeviceBitmap(r.dhpdev(), SIZEL{32, 32}, BMF_16BPP), nullptr);
}

// Fills a device bitmap through the engine, evicts it, draws on it in system memory, brings it back:
// the pixels are the ones the renderer draws on a plain bitmap the same way, on the engine-copy path
// through the shared block and on the CPU path.
TEST(DeviceBitmaps, AnEvictedBitmapKeepsItsPixels) {
  for (bool viaEngine : {true, false}) {
    BitmapRig r;
    PDEV* p = r.pdev();
    // The rig runs without a scratch surface, which also says DisableDMACopy; the eviction's engine copy
    // needs only the shared block.
    if (viaEngine) p->aflDriverOptions[0] &= ~MPF0_DISABLE_DMACOPY;
    else p->aflDriverOptions[0] |= MPF0_DISABLE_DMACOPY;
    auto m = r.make(100, 60);
    ASSERT_TRUE(m.h);
    Bitmap ref(100, 60, BMF_32BPP);
    std::mt19937 rnd(3);
    // Random pixels written by the CPU, then a fill and a copy by the engine.
    SURF* s = m.surf();
    for (LONG y = 0; y < 60; ++y)
      for (LONG x = 0; x < 100; ++x) {
        const ULONG v = rnd() & 0xFFFFFF;
        std::memcpy(static_cast<BYTE*>(s->pAlloc->pvCpu) + y * static_cast<LONG>(s->pAlloc->lPitch) + x * 4, &v, 4);
        ref.set(x, y, v);
      }
    BRUSHOBJ solid{};
    solid.iSolidColor = 0x00AA55;
    RECTL fill{10, 5, 70, 40};
    ASSERT_TRUE(DrvBitBlt(m.so, nullptr, nullptr, nullptr, nullptr, &fill, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, nullptr, nullptr, &fill, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    RECTL copy{50, 30, 90, 58};
    POINTL from{0, 0};
    ASSERT_TRUE(DrvBitBlt(m.so, m.so, nullptr, nullptr, nullptr, &copy, &from, nullptr, nullptr, nullptr, 0xCCCC));
    ASSERT_TRUE(EngBitBlt(ref.so(), ref.so(), nullptr, nullptr, nullptr, &copy, &from, nullptr, nullptr, nullptr, 0xCCCC));
    const size_t before = g_pool.live.size();
    ASSERT_TRUE(bEvictOffscreenBitmaps(p)) << viaEngine;
    EXPECT_EQ(g_pool.live.size(), before - 1) << viaEngine;
    ASSERT_FALSE(s->flFlags & SURF_DEVICE);
    EXPECT_TRUE(s->flFlags & SURF_MOVED_OUT);
    ASSERT_TRUE(s->pvBits);
    for (LONG y = 0; y < 60; ++y)
      ASSERT_EQ(std::memcmp(static_cast<BYTE*>(s->pvBits) + y * static_cast<LONG>(s->lDelta), ref.row(y), 400), 0)
          << (viaEngine ? "engine copy" : "CPU copy") << ", row " << y;
    // Drawn in system memory, then back in video memory.
    RECTL more{0, 0, 30, 30};
    solid.iSolidColor = 0x123456;
    ASSERT_TRUE(DrvBitBlt(m.so, nullptr, nullptr, nullptr, nullptr, &more, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, nullptr, nullptr, &more, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    ASSERT_TRUE(bMoveDibToOffscreen(p, s));
    ASSERT_TRUE(s->flFlags & SURF_DEVICE);
    EXPECT_FALSE(s->flFlags & (SURF_MOVED_OUT | SURF_OWNS_BITS));
    r.draw().idle();
    for (LONG y = 0; y < 60; ++y)
      ASSERT_EQ(std::memcmp(static_cast<BYTE*>(s->pAlloc->pvCpu) + y * static_cast<LONG>(s->pAlloc->lPitch), ref.row(y),
                            400),
                0)
          << "back in video memory, row " << y;
    r.drop(m);
    EXPECT_TRUE(g_pool.live.empty());
  }
}

// A bitmap evicted to system memory comes back into video memory when it is blended onto video memory, and the
// engine blends it from there (its 3D primitive in the ring) as the renderer does; with no room for it, it
// stays where it is and the renderer blends it.
TEST(DeviceBitmaps, AnEvictedBitmapComesBackWhenBlendedOntoTheScreen) {
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room in video memory" : "no room");
    BitmapRig r(32, CAP4_GEN2);
    PDEV* p = r.pdev();
    Bitmap screenRef(256, 128, r.draw().format());
    r.draw().scramble(r.draw().primary(), screenRef, 5);
    Bitmap picture(64, 48, r.draw().format());
    std::mt19937 rng(3);
    for (LONG y = 0; y < 48; ++y)
      for (LONG x = 0; x < 64; ++x) picture.set(x, y, rng() & 0xFFFFFF);
    auto m = r.make(64, 48);
    ASSERT_TRUE(m.h);
    SURF* s = m.surf();
    RECTL all{0, 0, 64, 48};
    POINTL origin{0, 0};
    ASSERT_TRUE(DrvCopyBits(m.so, picture.so(), nullptr, nullptr, &all, &origin));
    ASSERT_TRUE(bEvictOffscreenBitmaps(p));
    ASSERT_FALSE(s->flFlags & SURF_DEVICE);
    g_pool.refuse = !room;
    const size_t live = g_pool.live.size();
    BLENDOBJ bo{{AC_SRC_OVER, 0, 0x90, 0}}, bo2 = bo;
    RECTL d{100, 40, 180, 100}, sr{2, 3, 62, 45}, d2 = d, s2 = sr;
    r.draw().clear_stream();
    ASSERT_TRUE(DrvAlphaBlend(r.draw().screen(), m.so, nullptr, nullptr, &d, &sr, &bo));
    ASSERT_TRUE(EngAlphaBlend(screenRef.so(), picture.so(), nullptr, nullptr, &d2, &s2, &bo2));
    EXPECT_EQ((s->flFlags & SURF_DEVICE) != 0, room);
    EXPECT_EQ(g_pool.live.size(), live + (room ? 1 : 0));
    bool primitive = false;
    for (const auto& k : r.draw().packets()) primitive |= k.command && k.code == 0x35;
    EXPECT_EQ(primitive, room);
    std::string why;
    EXPECT_TRUE(r.draw().same(r.draw().primary(), screenRef, &why)) << why;
    g_pool.refuse = false;
    r.drop(m);
  }
}

// The processor reads a device bitmap once the engine is idle only when the engine has written it since
// the last idle wait; a write by the processor (the engine's renderer drawing on the bitmap) always waits,
// since the engine may still be reading what it overwrites. Every read gives the bitmap's pixels.
TEST(DeviceBitmaps, ReadsWaitForTheEngineOnlyAfterItWroteTheBitmap) {
  BitmapRig r;
  PDEV* p = r.pdev();
  auto m = r.make(64, 48);
  ASSERT_TRUE(m.h);
  Bitmap ref(64, 48, r.draw().format());
  ref.fill(0);
  RECTL all{0, 0, 64, 48};
  POINTL origin{0, 0};
  BRUSHOBJ solid{};
  solid.iSolidColor = 0x00336699;
  struct Step {
    const char* what;
    std::function<BOOL(SURFOBJ* bitmap, SURFOBJ* screen)> draw;  // on the bitmap's reference when screen is null
    bool waits;  // the read that follows waits for the engine
  };
  Bitmap out(64, 48, r.draw().format());
  const Step steps[] = {
      {"a fill of the bitmap by the engine",
       [&](SURFOBJ* b, SURFOBJ*) {
         RECTL f{4, 4, 40, 30};
         return (b == m.so ? DrvBitBlt : EngBitBlt)(b, nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr,
                                                    &solid, nullptr, 0xF0F0);
       },
       true},
      {"nothing", [](SURFOBJ*, SURFOBJ*) { return TRUE; }, false},
      {"a fill of the screen",
       [&](SURFOBJ* b, SURFOBJ* screen) {
         if (b != m.so) return TRUE;
         RECTL f{0, 0, 100, 100};
         return DrvBitBlt(screen, nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr, &solid, nullptr, 0xF0F0);
       },
       false},
      {"an inversion of the bitmap by the engine",
       [&](SURFOBJ* b, SURFOBJ*) {
         RECTL f{10, 20, 60, 44};
         return (b == m.so ? DrvBitBlt : EngBitBlt)(b, nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr,
                                                    nullptr, nullptr, 0x5555);
       },
       true},
  };
  // Its first pixels: a clear of the whole bitmap.
  BRUSHOBJ black{};
  black.iSolidColor = 0;
  ASSERT_TRUE(DrvBitBlt(m.so, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, &black, nullptr, 0xF0F0));
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_TRUE(st.draw(m.so, r.draw().screen()));
    ASSERT_TRUE(st.draw(ref.so(), nullptr));
    const ULONG before = p->ulIdleCount;
    ASSERT_TRUE(DrvCopyBits(out.so(), m.so, nullptr, nullptr, &all, &origin));
    EXPECT_EQ(p->ulIdleCount != before, st.waits);
    for (LONG y = 0; y < 48; ++y)
      for (LONG x = 0; x < 64; ++x) ASSERT_EQ(out.get(x, y) & 0xFFFFFF, ref.get(x, y) & 0xFFFFFF) << x << "," << y;
  }
  // The engine's renderer writing the bitmap (a ROP with a mask) waits whatever the engine wrote.
  Bitmap mask(64, 48, BMF_1BPP);
  const ULONG before = p->ulIdleCount;
  RECTL f{0, 0, 64, 48};
  ASSERT_TRUE(DrvBitBlt(m.so, nullptr, mask.so(), nullptr, nullptr, &f, nullptr, &origin, &solid, nullptr, 0xAAF0));
  EXPECT_NE(p->ulIdleCount, before);
  r.drop(m);
}

// Stored turned under controller rotation: the system copy is upright, and back in video memory the
// pixels are turned again.
TEST(DeviceBitmaps, TurnedBitmapsMoveUpright) {
  for (ULONG rot = 1; rot <= 3; ++rot) {
    BitmapRig r;
    PDEV* p = r.pdev();
    p->ulRotation = rot;
    p->flOrientation = ORIENT_CONTROLLER_ON | (rot != 2 ? ORIENT_CONTROLLER_QUARTER : 0);
    ASSERT_TRUE(bInstallRotationFuncs(p));
    auto m = r.make(24, 10);
    ASSERT_TRUE(m.h);
    SURF* s = m.surf();
    ALLOC_RECORD* a = s->pAlloc;
    ASSERT_TRUE(a->flFlags & ALLOC_ROTATED);
    const LONG W = static_cast<LONG>(a->cx), H = static_cast<LONG>(a->cy);
    EXPECT_EQ(W, rot == 2 ? 24 : 10);
    // Screen pixel (X, Y) holds upright (x, y) by the mapping; write upright values through it.
    auto upright = [](LONG x, LONG y) { return static_cast<ULONG>(y * 100 + x + 1); };
    for (LONG y = 0; y < 10; ++y)
      for (LONG x = 0; x < 24; ++x) {
        LONG X = rot == 1 ? 10 - 1 - y : rot == 2 ? 24 - 1 - x : y;
        LONG Y = rot == 1 ? x : rot == 2 ? 10 - 1 - y : 24 - 1 - x;
        ASSERT_LT(X, W);
        ASSERT_LT(Y, H);
        const ULONG v = upright(x, y);
        std::memcpy(static_cast<BYTE*>(a->pvCpu) + Y * static_cast<LONG>(a->lPitch) + X * 4, &v, 4);
      }
    ASSERT_TRUE(bMoveBitmapToSystem(p, s));
    for (LONG y = 0; y < 10; ++y)
      for (LONG x = 0; x < 24; ++x) {
        ULONG v = 0;
        std::memcpy(&v, static_cast<BYTE*>(s->pvBits) + y * static_cast<LONG>(s->lDelta) + x * 4, 4);
        ASSERT_EQ(v, upright(x, y)) << "rotation " << rot << " at " << x << "," << y;
      }
    ASSERT_TRUE(bMoveDibToOffscreen(p, s));
    a = s->pAlloc;
    ASSERT_TRUE(bMoveBitmapToSystem(p, s));
    for (LONG y = 0; y < 10; ++y)
      for (LONG x = 0; x < 24; ++x) {
        ULONG v = 0;
        std::memcpy(&v, static_cast<BYTE*>(s->pvBits) + y * static_cast<LONG>(s->lDelta) + x * 4, 4);
        ASSERT_EQ(v, upright(x, y)) << "round trip, rotation " << rot << " at " << x << "," << y;
      }
    r.drop(m);
  }
}

TEST(DeviceBitmaps, UploadsTakeTheSourceRectangleInEachFormat) {
  struct Case {
    ULONG format;
    ULONG (*expect)(ULONG v);
  } cases[] = {
      {BMF_32BPP, [](ULONG v) { return v; }},
      {BMF_24BPP, [](ULONG v) { return v & 0xFFFFFF; }},
  };
  for (const Case& c : cases) {
    BitmapRig r;
    Bitmap src(50, 40, c.format);
    for (LONG y = 0; y < 40; ++y)
      for (LONG x = 0; x < 50; ++x) src.set(x, y, static_cast<ULONG>(0x010101 * (x + y) + (y << 24)));
    RECTL rc{7, 5, 37, 25};
    SURF copy{};
    ASSERT_TRUE(bUploadBitmapToOffscreen(src.so(), r.draw().screen(), &rc, &copy)) << c.format;
    EXPECT_EQ(rc.left, 0);
    EXPECT_EQ(rc.right, 30);
    EXPECT_EQ(rc.bottom, 20);
    ASSERT_TRUE(copy.pAlloc);
    for (LONG y = 0; y < 20; ++y)
      for (LONG x = 0; x < 30; ++x) {
        ULONG v = 0;
        std::memcpy(&v, static_cast<BYTE*>(copy.pAlloc->pvCpu) + y * static_cast<LONG>(copy.pAlloc->lPitch) + x * 4, 4);
        ASSERT_EQ(v, c.expect(src.get(x + 7, y + 5))) << c.format << " at " << x << "," << y;
      }
    EXPECT_EQ(r.pdev()->cjPixel, 4u);  // restored
    vFreeOffscreen(r.pdev(), &copy.pAlloc);
    // Sources the upload does not take.
    Bitmap mono(50, 40, BMF_1BPP);
    RECTL all{0, 0, 50, 40}, outside{40, 30, 60, 45};
    EXPECT_FALSE(bUploadBitmapToOffscreen(mono.so(), r.draw().screen(), &all, &copy));
    EXPECT_FALSE(bUploadBitmapToOffscreen(src.so(), r.draw().screen(), &outside, &copy));
    EXPECT_TRUE(g_pool.live.empty());
  }
}

TEST(DeviceBitmaps, DerivedSurfacesNeedTheScreensDepthAndAModule) {
  BitmapRig r;
  DD_DIRECTDRAW_GLOBAL dd{};
  dd.dhpdev = r.pdev();
  DD_SURFACE_GLOBAL g{};
  g.wWidth = 64;
  g.wHeight = 64;
  DD_SURFACE_LOCAL l{};
  l.lpGbl = &g;
  for (ULONG depth : {16u, 32u}) {
    g.ddpfSurface.dwRGBBitCount = depth;
    EXPECT_EQ(DrvDeriveSurface(&dd, &l), nullptr) << depth;
  }
  EXPECT_TRUE(g_pool.live.empty());
}

// A module asking for the memory statistics through the service table sees the video memory the
// driver's bitmaps would give up: outside tiled-display mode they are moved out first.
TEST(DeviceBitmaps, TheStatisticsEscapeMovesBitmapsOutUnlessTiled) {
  for (bool tiled : {false, true}) {
    BitmapRig r;
    auto m = r.make(64, 32);
    ASSERT_TRUE(m.h);
    if (tiled) r.pdev()->flStatus |= PDEV_TILED_DISPLAY;
    DRV_SERVICE_TABLE t{};
    t.cjSize = DRV_SERVICE_TABLE_SIZE;
    ASSERT_EQ(ulFillServiceTable(nullptr, &t, DRVSVC_INTERFACE_VERSION), 0u);
    std::vector<BYTE> stats(256);
    *reinterpret_cast<ULONG*>(stats.data()) = 256;
    // Another escape leaves the bitmap where it is.
    ULONG small[4] = {16};
    t.pfnMemoryEscape(r.pdev(), 9, 0, nullptr, sizeof small, small);
    EXPECT_TRUE(m.surf()->flFlags & SURF_DEVICE) << tiled;
    EXPECT_EQ(t.pfnMemoryEscape(r.pdev(), DRVSVC_ESCAPE_STATISTICS, 0, nullptr, 256, stats.data()), 0u);
    EXPECT_EQ((m.surf()->flFlags & SURF_DEVICE) != 0, tiled) << tiled;
    EXPECT_EQ(g_pool.live.empty(), !tiled) << tiled;
    r.pdev()->flStatus &= ~PDEV_TILED_DISPLAY;
    r.drop(m);
  }
}

}  // namespace
