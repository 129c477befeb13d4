// The rotation shadow on a booted chip: drawing calls note where they drew on the upright primary, and a
// pass of the update worker turns the union of it into the surface the controllers show.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/draw_rig.h"
#include "tq_draw.h"
#include "tq_rotate.h"
#include "tq_shadow.h"

namespace {

using sim::gdi::testing::Bitmap;

constexpr LONG kSide = 200;
std::vector<RECTL> g_copies;
void RecordingCopy(PDEV* p, ALLOC_RECORD* d, ALLOC_RECORD* s, RECTL* r) {
  g_copies.push_back(*r);
  vShadowCopy(p, d, s, r);
}

struct ShadowRig {
  explicit ShadowRig(ULONG rot) : rig({.bpp = 32, .cx = kSide, .cy = kSide}) {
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
};

POINTL Screen(ULONG rot, LONG x, LONG y) {
  return rot == 1 ? POINTL{kSide - 1 - y, x} : rot == 2 ? POINTL{kSide - 1 - x, kSide - 1 - y} : POINTL{y, kSide - 1 - x};
}

TEST(Shadow, APassTurnsTheUnionOfWhatWasDrawnClampedToThePrimary) {
  for (ULONG rot = 1; rot <= 3; ++rot) {
    ShadowRig r(rot);
    PDEV* p = r.rig.pdev();
    Bitmap ref(kSide, kSide, BMF_32BPP);
    r.rig.scramble(r.rig.primary(), ref, rot);
    std::memset(r.rig.second().cpu, 0xEE, static_cast<size_t>(r.rig.second().pitch) * kSide);
    const RECTL a{10, 10, 30, 20}, b{50, 40, 60, 90};
    vAddDirtyRect(p, &a);
    vAddDirtyRect(p, &b);
    vUpdateShadowPass(p);
    ASSERT_EQ(g_copies.size(), 1u) << rot;
    EXPECT_EQ(g_copies[0].left, 10);
    EXPECT_EQ(g_copies[0].top, 10);
    EXPECT_EQ(g_copies[0].right, 60);
    EXPECT_EQ(g_copies[0].bottom, 90);
    for (LONG y = 0; y < kSide; ++y)
      for (LONG x = 0; x < kSide; ++x) {
        const POINTL s = Screen(rot, x, y);
        const bool in = x >= 10 && x < 60 && y >= 10 && y < 90;
        ASSERT_EQ(r.shown(s.x, s.y), in ? r.upright(x, y) : 0xEEEEEEEEu) << "rotation " << rot << " at " << x << "," << y;
      }
    // The pass leaves nothing dirty; the next one copies nothing.
    EXPECT_FALSE(p->bDirty);
    vUpdateShadowPass(p);
    EXPECT_EQ(g_copies.size(), 1u);
    // Beyond the primary: clamped.
    const RECTL wide{-5, 190, 260, 230};
    vAddDirtyRect(p, &wide);
    vUpdateShadowPass(p);
    ASSERT_EQ(g_copies.size(), 2u);
    EXPECT_EQ(g_copies[1].left, 0);
    EXPECT_EQ(g_copies[1].top, 190);
    EXPECT_EQ(g_copies[1].right, kSide);
    EXPECT_EQ(g_copies[1].bottom, kSide);
    for (LONG x = 0; x < kSide; ++x) {
      const POINTL s = Screen(rot, x, 199);
      ASSERT_EQ(r.shown(s.x, s.y), r.upright(x, 199)) << rot;
    }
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

TEST(Shadow, AFailedStartLeavesNothingAndAStopAfterItSucceeds) {
  ShadowRig r(1);
  PDEV* p = r.rig.pdev();
  ULONG none = 0, first = 1;
  p->pulControllerMask = &none;
  EXPECT_FALSE(bStartUpdateWorker(p));  // no controller to wake it
  EXPECT_EQ(p->ahWorkerEvent[0], nullptr);
  EXPECT_EQ(p->ahWorkerEvent[1], nullptr);
  p->pulControllerMask = &first;
  EXPECT_FALSE(bStartUpdateWorker(p));  // no miniport to register with
  EXPECT_EQ(p->ahWorkerEvent[0], nullptr);
  EXPECT_EQ(p->hWorker, nullptr);
  EXPECT_TRUE(vStopUpdateWorker(p));
}

}  // namespace
