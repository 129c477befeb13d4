// DirectDraw surfaces turned into device bitmaps the driver draws on, on a booted chip: the module
// describes the surface (or derives it for the memory manager's lock), the driver checks what it is told
// and shares the primary's memory or records the surface's own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gdi/engine.h"
#include "tests/draw_rig.h"
#include "tq_devbitmap.h"
#include "tq_module3d.h"

namespace {

// A multiple of 1 KB, as the driver demands of an engine offset. One of the refusal cases adds
// 0x200 to break that.
constexpr ULONG kSecondAt = 0x800000;

// The module's answers, as the test sets them.
struct ModuleAnswer {
  BOOL described = TRUE;
  MODULE_SURFACE_DESC desc{};
  // What ModuleDerive returns as the surface handle; 0 stands for no surface.
  ULONG_PTR handle = 0x77;
  // Anything but 0 makes Lock fail with that code and leave the description unfilled.
  ULONG lock_result = 0;
  CMM_SURFACE_DESC lock{};
};
ModuleAnswer g_answer;
// Show which path ran: a derivation goes through either Describe or ModuleDerive, and the tests
// check that the other count stays 0.
int g_describes = 0, g_derives = 0;
CMM_SURFACE_REQUEST g_locked{};

// Stands in for the module's describe entry. On a refusal the caller's buffer is left untouched,
// so the driver must go by the result and not by the contents.
BOOL Describe(PVOID, PVOID, PVOID pvDescription) {
  ++g_describes;
  if (g_answer.described) std::memcpy(pvDescription, &g_answer.desc, sizeof g_answer.desc);
  return g_answer.described;
}
// Writes a client word into the driver's request and returns the handle. The driver has to carry
// both into the Lock call, where g_locked catches them.
PVOID ModuleDerive(PVOID, PVOID pvRequest, PVOID) {
  ++g_derives;
  static_cast<CMM_SURFACE_REQUEST*>(pvRequest)->hClient = 0x31;
  return reinterpret_cast<PVOID>(g_answer.handle);
}
ULONG Lock(CMM_CLIENT*, CMM_SURFACE_REQUEST* q, CMM_SURFACE_DESC* d) {
  // The request is copied before any failure is returned, so a test can look at it whatever the
  // outcome.
  g_locked = *q;
  if (g_answer.lock_result) return g_answer.lock_result;
  *d = g_answer.lock;
  return 0;
}

// One rig is shared by the whole suite because its chip is booted once. Each test therefore saves
// the device record, plugs in its own module and lock routine, and puts both back at the end.
class Derived : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tq_test::DrawRig>();
    auto& engine = sim::gdi::Engine::current();
    device_ = engine.create_device(nullptr, POINTL{});
    engine.set_device_pdev(device_, reinterpret_cast<DHPDEV>(rig_->pdev()));
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    PDEV* p = pdev();
    // This saves the record itself, not what its pointers lead to. Tests that change pCaps[4] or
    // one of the rig's allocation records must restore those themselves.
    saved_ = *p;
    p->hdev = device_;
    // The module record lives in the fixture. Restoring the saved device record in TearDown takes
    // the pointer to it away before it is destroyed.
    module_ = MODULE3D_RECORD{};
    module_.cjSize = sizeof module_;
    module_.ppdev = p;
    module_.pfnDescribeSurface = &Describe;
    module_.pfnDeriveSurface = &ModuleDerive;
    p->pModule3D = &module_;
    // The memory manager's entry table is global and not part of the device record, so its slot is
    // saved separately.
    saved_lock_ = g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE];
    g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE] = reinterpret_cast<PVOID>(&Lock);
    g_describes = g_derives = 0;
    g_answer = {};
    // By default the module describes the rig's second surface.
    auto& second = rig_->second();
    g_answer.desc.hSurface = 9;
    g_answer.desc.lPitch = static_cast<ULONG>(second.pitch);
    // The pitch in pixels: bytes divided by the 4 bytes of a 32-bit pixel.
    g_answer.desc.cxPitch = static_cast<ULONG>(second.pitch) / 4;
    g_answer.desc.cx = 320;
    g_answer.desc.cy = 240;
    g_answer.desc.cjPixel = 4;
    g_answer.desc.pvCpu = second.cpu;
    g_answer.desc.ulEngineOffset = kSecondAt;
    g_answer.desc.ulDisplayOffset = kSecondAt;
    g_answer.lock.pvKernelAddress = second.cpu;
    g_answer.lock.ulTiling = 1;
    g_answer.lock.ulFormat = 6;
    g_answer.lock.ulWidth = 320;
    g_answer.lock.ulHeight = 240;
    g_answer.lock.ulPitch = static_cast<ULONG>(second.pitch);
    g_answer.lock.ulPoolOffset = kSecondAt;
    g_answer.lock.ulBlockOffset = kSecondAt;
    g_answer.lock.ulAlignedHeight = 240;
    g_answer.lock.flFlags = 1;
    surface_ = DD_SURFACE_GLOBAL{};
    // The surface is 64x32 while both answers describe 320x240, so a test can tell whose size
    // ended up in the driver's records.
    surface_.wWidth = 64;
    surface_.wHeight = 32;
    surface_.lPitch = second.pitch;
    surface_.ddpfSurface.dwSize = sizeof(DDPIXELFORMAT);
    surface_.ddpfSurface.dwFlags = DDPF_RGB;
    surface_.ddpfSurface.dwRGBBitCount = 32;
    local_ = DD_SURFACE_LOCAL{};
    local_.lpGbl = &surface_;
    dd_ = DD_DIRECTDRAW_GLOBAL{};
    dd_.dhpdev = reinterpret_cast<decltype(dd_.dhpdev)>(p);
  }
  void TearDown() override {
    g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE] = saved_lock_;
    PDEV* p = pdev();
    // Checked before the record is restored, because the restore would overwrite the list head and
    // hide an allocation left on it.
    EXPECT_EQ(p->pDerivedList, nullptr);
    *p = saved_;
  }
  static PDEV* pdev() { return rig_->pdev(); }
  HBITMAP Derive() { return DrvDeriveSurface(&dd_, &local_); }
  static void Delete(HBITMAP h) {
    SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
    ASSERT_NE(so, nullptr);
    // Read while the surface still exists, since deleting it in the engine ends the SURFOBJ. The
    // driver's own half is then deleted through this handle.
    DHSURF dhsurf = so->dhsurf;
    ASSERT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(h)));
    DrvDeleteDeviceBitmap(dhsurf);
  }

  static std::unique_ptr<tq_test::DrawRig> rig_;
  static HDEV device_;

 public:
  // These members are public because the refusal table's lambdas reach them through a Derived
  // pointer, which C++ does not allow for protected members from a test class derived from the
  // fixture.
  PDEV saved_{};
  PVOID saved_lock_ = nullptr;
  MODULE3D_RECORD module_{};
  DD_SURFACE_GLOBAL surface_{};
  DD_SURFACE_LOCAL local_{};
  DD_DIRECTDRAW_GLOBAL dd_{};
};
std::unique_ptr<tq_test::DrawRig> Derived::rig_;
HDEV Derived::device_ = nullptr;

TEST_F(Derived, ADescribedSurfaceBecomesABitmapTheChipDrawsOn) {
  PDEV* p = pdev();
  HBITMAP h = Derive();
  ASSERT_NE(h, nullptr);
  // Without the 0x1000000 bit in pCaps[4] the driver asks the module to describe the surface and
  // never calls its derive entry.
  EXPECT_EQ(g_describes, 1);
  EXPECT_EQ(g_derives, 0);
  SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
  ASSERT_NE(so, nullptr);
  auto* s = reinterpret_cast<SURF*>(so->dhsurf);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flFlags, SURF_DEVICE | SURF_DERIVED);
  ALLOC_RECORD* m = s->pAlloc;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(p->pDerivedList, m);
  // Memory that is neither the primary's nor the shadow's gets a record of its own, linked on the
  // derived list. The flags say so, and deleting the bitmap unlinks it again.
  EXPECT_EQ(m->flFlags, ALLOC_DERIVED_HEAP | ALLOC_DERIVED_LIST | ALLOC_DEVICE_BITMAP);
  EXPECT_EQ(m->pOwner, s);
  // The size comes from the DirectDraw surface, not from the 320x240 in the module's description.
  EXPECT_EQ(m->cx, 64u);
  EXPECT_EQ(m->cy, 32u);
  EXPECT_EQ(m->ulFormat, 6u);
  EXPECT_EQ(m->ulTileMode, 1u);
  // Drawn by the chip into the surface's memory.
  so->dhpdev = reinterpret_cast<DHPDEV>(p);
  BRUSHOBJ brush{};
  brush.iSolidColor = 0x00ABCDEF;
  RECTL r{2, 3, 40, 30};
  ASSERT_TRUE(DrvBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &brush, nullptr, 0xF0F0));
  // The chip must have finished the fill before the processor reads the memory.
  rig_->idle();
  ULONG v;
  // The right and bottom edges of the rectangle are exclusive, so the last pixel filled is x 39, y
  // 29. Reading that corner also proves that the pitch and base address were taken over correctly.
  std::memcpy(&v, rig_->second().cpu + 29 * rig_->second().pitch + 4 * 39, 4);
  EXPECT_EQ(v, 0x00ABCDEFu);
  Delete(h);
  EXPECT_EQ(p->pDerivedList, nullptr);
}

TEST_F(Derived, ThePrimarysMemoryIsSharedAndItsRecordStandsForTheSurface) {
  PDEV* p = pdev();
  auto& primary = rig_->primary();
  // The primary belongs to the shared rig, so this flag change is undone by hand at the end of the
  // test.
  primary.surf.flFlags = SURF_DEVICE | SURF_SCREEN;
  g_answer.desc.pvCpu = primary.cpu;
  g_answer.desc.ulEngineOffset = 0x200000;
  local_.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  surface_.wWidth = 320;
  surface_.wHeight = 240;
  HBITMAP h = Derive();
  ASSERT_NE(h, nullptr);
  SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
  // The bitmap's handle is the primary's own SURF, not a new one, so deleting the bitmap must
  // leave that SURF and its record alive and clear only the bitmap flag.
  EXPECT_EQ(reinterpret_cast<SURF*>(so->dhsurf), p->pPrimary);
  EXPECT_EQ(p->pDerivedList, nullptr);  // the primary's own record: nothing new
  EXPECT_EQ(primary.alloc.pOwner, p->pPrimary);
  Delete(h);
  EXPECT_EQ(primary.alloc.flFlags & ALLOC_DEVICE_BITMAP, 0u);
  primary.surf.flFlags = SURF_DEVICE;
}

// Under shadow rotation a surface derived on the shadow shares its record; the eviction that runs when
// the second head starts, the mode changes or DirectDraw is enabled leaves that memory where it is, since
// the driver keeps drawing into it and the controllers show it.
TEST_F(Derived, AnEvictionLeavesTheShadowASurfaceWasDerivedOn) {
  PDEV* p = pdev();
  auto& shadow = rig_->second();
  p->flOrientation |= ORIENT_SHADOW_ON;
  p->pShadowSurf = &shadow.alloc;
  // Makes the shadow the only record on the offscreen list, so the eviction below is certain to
  // come across it.
  shadow.alloc.pNext = shadow.alloc.pPrev = nullptr;
  p->pOffscreenList = &shadow.alloc;
  const ALLOC_RECORD before = shadow.alloc;
  HBITMAP h = Derive();
  ASSERT_NE(h, nullptr);
  SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
  auto* derived = reinterpret_cast<SURF*>(so->dhsurf);
  // The surface gets a SURF of its own but borrows the shadow's record. That differs from the
  // primary, where the SURF is shared as well.
  ASSERT_EQ(derived->pAlloc, &shadow.alloc);  // shared, not a record of its own
  EXPECT_EQ(p->pDerivedList, nullptr);
  // The eviction reports success while skipping this record: its address, its place on the list
  // and its tag stay as they were, and the derived surface still counts as a device surface.
  EXPECT_TRUE(bEvictOffscreenBitmaps(p));
  EXPECT_EQ(p->pShadowSurf, &shadow.alloc);
  EXPECT_EQ(p->pOffscreenList, &shadow.alloc);
  EXPECT_EQ(shadow.alloc.pvCpu, before.pvCpu);
  EXPECT_EQ(shadow.alloc.ulTag, ALLOC_TAG_VALID);
  EXPECT_TRUE(derived->flFlags & SURF_DEVICE);
  EXPECT_EQ(derived->pAlloc, &shadow.alloc);
  Delete(h);
  EXPECT_EQ(shadow.alloc.flFlags & ALLOC_DEVICE_BITMAP, 0u);
  EXPECT_EQ(shadow.alloc.ulTag, ALLOC_TAG_VALID);
  // The record is part of the rig and outside the saved device record, so it is put back here for
  // the tests that follow.
  shadow.alloc = before;
}

// A surface derived on the shadow's memory, described by either path as another size, tiling or format,
// stands for its own size; the shadow's record keeps the description the worker turns and the
// controllers show it by.
TEST_F(Derived, ASurfaceDerivedOnTheShadowLeavesTheShadowsDescriptionAlone) {
  PDEV* p = pdev();
  auto& shadow = rig_->second();
  for (const bool lock_path : {false, true}) {
    SCOPED_TRACE(lock_path ? "lock path" : "describe path");
    p->flOrientation |= ORIENT_SHADOW_ON;
    p->pShadowSurf = &shadow.alloc;
    // This capability bit selects the path: set, the driver goes through ModuleDerive and Lock;
    // clear, through Describe.
    p->pCaps[4] = lock_path ? 0x1000000 : 0;
    shadow.alloc.ulTileMode = 1;
    shadow.alloc.aulTileParams[0] = shadow.alloc.aulTileParams[1] = 0;
    // Taken after the tile fields are set, so the comparisons run against known values that differ
    // from what the module and the lock report.
    const ALLOC_RECORD before = shadow.alloc;
    g_answer.desc.flFlags = 2;  // display-tiled, as the module sees it
    g_answer.lock.ulTiling = 3;
    // 256 bytes is 64 pixels of 4 bytes, so the surface claims a tighter pitch than the memory it
    // lies on. The red mask on the next line changes its format as well.
    surface_.lPitch = 256;
    surface_.ddpfSurface.dwRBitMask = 0x7C00;
    HBITMAP h = Derive();
    ASSERT_NE(h, nullptr);
    SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
    auto* derived = reinterpret_cast<SURF*>(so->dhsurf);
    ASSERT_EQ(derived->pAlloc, &shadow.alloc);
    // The surface's own size goes into its SURF. Writing it to the shared record would make the
    // shadow look 64x32 to its other users.
    EXPECT_EQ(derived->cx, 64);
    EXPECT_EQ(derived->cy, 32);
    EXPECT_EQ(shadow.alloc.cx, before.cx);
    EXPECT_EQ(shadow.alloc.cy, before.cy);
    EXPECT_EQ(shadow.alloc.cxPitch, before.cxPitch);
    EXPECT_EQ(shadow.alloc.cjPixel, before.cjPixel);
    EXPECT_EQ(shadow.alloc.ulFormat, before.ulFormat);
    EXPECT_EQ(shadow.alloc.ulColorField, before.ulColorField);
    EXPECT_EQ(shadow.alloc.ulTileMode, before.ulTileMode);
    EXPECT_EQ(shadow.alloc.aulTileParams[0], before.aulTileParams[0]);
    EXPECT_EQ(shadow.alloc.aulTileParams[1], before.aulTileParams[1]);
    Delete(h);
    EXPECT_EQ(shadow.alloc.ulTag, ALLOC_TAG_VALID);
    // The second pass must start from an unchanged record, whatever the first one did to it.
    shadow.alloc = before;
    p->pCaps[4] = 0;
  }
}

TEST_F(Derived, TheLockPathTakesTheMemoryManagersDescription) {
  PDEV* p = pdev();
  p->pCaps[4] = 0x1000000;
  HBITMAP h = Derive();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(g_derives, 1);
  EXPECT_EQ(g_describes, 0);
  // The word ModuleDerive put into the request and the handle it returned must both reach the
  // lock; otherwise the memory manager would be asked about another surface.
  EXPECT_EQ(g_locked.hClient, 0x31u);  // the module's word
  EXPECT_EQ(g_locked.hSurface, 0x77u);  // its answer
  SURFOBJ* so = sim::gdi::Engine::current().surface(reinterpret_cast<HSURF>(h));
  ALLOC_RECORD* m = reinterpret_cast<SURF*>(so->dhsurf)->pAlloc;
  // Address and offset come from the description Lock filled in, as Describe never ran.
  EXPECT_EQ(m->pvCpu, rig_->second().cpu);
  EXPECT_EQ(m->ulEngineOffset, kSecondAt);
  EXPECT_EQ(m->flFlags, ALLOC_DERIVED_HEAP | ALLOC_DERIVED_LIST | ALLOC_DEVICE_BITMAP);
  Delete(h);
  p->pCaps[4] = 0;
}

TEST_F(Derived, WhatTheDriverCannotDrawOnIsRefusedAndNothingIsKept) {
  PDEV* p = pdev();
  struct Case {
    const char* what;
    bool lock_path;
    // A plain function pointer takes only lambdas without captures, so the fixture is passed in as
    // an argument.
    void (*change)(Derived*);
  } cases[] = {
      {"switched off", false, [](Derived*) { pdev()->aflDriverOptions[1] |= MPF1_DISABLE_DRV_DERIVESURFACE; }},
      {"another depth", false, [](Derived* t) { t->surface_.ddpfSurface.dwRGBBitCount = 16; }},
      {"no width", false, [](Derived* t) { t->surface_.wWidth = 0; }},
      {"an unknown pixel format", false, [](Derived* t) { t->surface_.ddpfSurface.dwFlags = 0; }},
      {"the module refuses", false, [](Derived*) { g_answer.described = FALSE; }},
      {"an engine offset off 1 KB", false, [](Derived*) { g_answer.desc.ulEngineOffset += 0x200; }},
      {"a pitch below 64", false, [](Derived*) { g_answer.desc.lPitch = 32; }},
      {"linear, pitch not of 64", false, [](Derived*) { g_answer.desc.lPitch = 1300; }},
      {"engine-tiled, pitch not of 128", false,
       [](Derived*) {
         g_answer.desc.flFlags = 3;
         // 1344 is 21 * 64 but not a multiple of 128, so it would pass the linear rule and fails
         // only because of the tiling flags.
         g_answer.desc.lPitch = 1344;
       }},
      {"no address", false, [](Derived*) { g_answer.desc.pvCpu = nullptr; }},
      {"no surface from the module", true, [](Derived*) { g_answer.handle = 0; }},
      {"the lock fails", true, [](Derived*) { g_answer.lock_result = 5; }},
      {"tiled, pitch not of 256", true,
       [](Derived*) {
         g_answer.lock.ulTiling = 2;
         // 1344 again meets the rule of 64 but not the rule of 256 for tiled memory. The linear
         // cases use 1300, which is no multiple of 64.
         g_answer.lock.ulPitch = 1280 + 64;
       }},
      {"linear, pitch not of 64", true, [](Derived*) { g_answer.lock.ulPitch = 1300; }},
  };
  const ULONG options = p->aflDriverOptions[1];
  const ModuleAnswer answer = g_answer;
  const DD_SURFACE_GLOBAL surface = surface_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers and surface start afresh each round, so a refusal can only come from the one change
    // the case makes.
    g_answer = answer;
    surface_ = surface;
    p->pCaps[4] = c.lock_path ? 0x1000000 : 0;
    c.change(this);
    // Counted just before the call. A refusal late in the derivation must free what it had already
    // allocated, or the count afterwards would be higher.
    const std::size_t blocks = sim::gdi::Engine::current().memory_blocks();
    EXPECT_EQ(Derive(), nullptr);
    EXPECT_EQ(p->pDerivedList, nullptr);
    EXPECT_EQ(sim::gdi::Engine::current().memory_blocks(), blocks);
    // Left in place, the disable bit from the first case would make every later one refuse for the
    // wrong reason.
    p->aflDriverOptions[1] = options;
    p->pCaps[4] = 0;
  }
}

}  // namespace
