// Tracked windows on a booted chip: the engine stand-in's window objects tell the module where each
// window is; the visible, group and ownership lists follow, keep-contents windows get their vacated pixels
// cleared in the shown, back and depth surfaces, and their contents saved while a sprite overlaps.
#include "qs_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmm_module.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "gdi/engine.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "gdi/window.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/engine/engine2d.h"
#include "machine/testing/chip_rig.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "cmm_escape_records.h"
#include "qs_context.h"
#include "qs_owner.h"
#include "qs_lock.h"
#include "qs_passes.h"
#include "qs_ring.h"
#include "qs_start.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::MiniportDouble;
using sim::gdi::Region;
using sim::machine::testing::ChipRig;

constexpr LONG kWidth = 128, kHeight = 64;
const HWND kWindow = reinterpret_cast<HWND>(0x10020);
const HWND kOther = reinterpret_cast<HWND>(0x10030);

std::vector<RECTL> Rects(const QS_RECT_CHUNK* ch) {
  std::vector<RECTL> v;
  for (; ch; ch = ch->pNext) v.insert(v.end(), ch->arcl, ch->arcl + ch->c);
  return v;
}
Region Of(const std::vector<RECTL>& v) { return Region::FromRects(v); }
std::vector<RECTL> One(const RECTL& r) { return {r}; }
RECTL Rect(LONG l, LONG t, LONG r, LONG b) { return RECTL{l, t, r, b}; }

class Windows : public ::testing::Test {
 protected:
  Windows() {
    CMM_ResetModuleValues();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    if (!CMM_Open(&r)) { why = "open"; return; }
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT sr{};
    if (!QS_StartDevice(&s, &sr)) { why = "start"; return; }
    q = slot->pQueue;
    q->ulRingLocation = CMM_POOL_FB;
    CMM_MODE m{};
    m.pClient = client;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x40000;
    m.ulHead = 1;
    m.ulRevision = CMM_REVISION_510;
    m.EngineStart.ulFlags = QS_ENGINE_START_DIRECT_RENDERING;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    if (!CMM_SetDisplayMode(slot, &m, &mr)) { why = "mode"; return; }
    m_ = slot->pSurfaces;
    shown = Alloc(0x001, 6);
    if (!shown) { why = "shown surface"; return; }
    surf = EngCreateDeviceSurface(nullptr, SIZEL{kWidth, kHeight}, BMF_32BPP);
    EngAssociateSurface(surf, dev, 0);
    pso = EngLockSurface(surf);
    CMM_SetHeadClient(slot, client);
    CMM_SetDisplaySurface(slot, client, shown->hSurface, reinterpret_cast<ULONG_PTR>(pso));
    // The back and depth buffers are shared by the head's clients, as large as its shown surface.
    back = Alloc(0xE01, 6);
    depth = Alloc(0xF01, 4);
    if (!back || !depth) { why = "surfaces"; return; }
    ready = true;
  }
  ~Windows() override {
    if (q) QS_WaitEngineIdle(&handles, q);
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    if (pso) EngUnlockSurface(pso);
    if (surf) EngDeleteSurface(surf);
    CMM_ResetModuleValues();
  }

  CMM_SURFACE* Alloc(ULONG flags, ULONG format) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = client->pHandleObject->hHandle;
    r.ulTiling = 1;
    r.ulFormat = format;
    r.ulWidth = kWidth;
    r.ulHeight = kHeight;
    CMM_SURFACE_DESC d{};
    d.ulSize = CMM_SURFACE_DESC_SIZE;
    d.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    if (ULONG e = CMM_AllocSurface(client, &r, &d); e != CMM_OK) {
      ADD_FAILURE() << "allocation " << std::hex << flags << ": " << std::dec << e;
      return nullptr;
    }
    return CMM_LookupSurface(slot->pSurfaces, d.hSurface);
  }
  // Every pixel of the surface set to a value.
  static void Paint(CMM_SURFACE* s, ULONG value) {
    for (LONG y = 0; y < kHeight; ++y)
      for (LONG x = 0; x < kWidth; ++x) Poke(s, x, y, value);
  }
  static ULONG Peek(const CMM_SURFACE* s, LONG x, LONG y) {
    ULONG v = 0;
    std::memcpy(&v, s->pucKernel + ULONG(y) * s->ulPitch + ULONG(x) * (s->ulBpp / 8), s->ulBpp / 8);
    return v;
  }
  static void Poke(CMM_SURFACE* s, LONG x, LONG y, ULONG v) {
    std::memcpy(s->pucKernel + ULONG(y) * s->ulPitch + ULONG(x) * (s->ulBpp / 8), &v, s->ulBpp / 8);
  }
  void Idle() { QS_WaitEngineIdle(&handles, q); }

  // The engine's side: where the window is and what of it shows; then its notifications arrive.
  void Place(HWND h, const RECTL& client_rect, const Region& visible) {
    engine.windows().set_window(h, client_rect, visible);
    engine.windows().flush_pending();
  }
  QS_WINDOW* Track(HWND h, const RECTL& client_rect, const Region& visible) {
    engine.windows().set_window(h, client_rect, visible);
    QS_WINDOW* w = QS_FindOrCreateWindow(m_, client, h);
    engine.windows().flush_pending();
    return w;
  }
  ULONG N() const { return q->Templates.aulWords[12]; }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  QS_STATE* q = nullptr;
  CMM_SURFACE_MANAGER* m_ = nullptr;
  CMM_SURFACE* shown = nullptr;
  CMM_SURFACE* back = nullptr;
  CMM_SURFACE* depth = nullptr;
  HDEV dev = engine.create_device(nullptr, POINTL{0, 0});
  HSURF surf{};
  SURFOBJ* pso = nullptr;
  bool ready = false;
  const char* why = "";
};

// Thirty separate squares: the visible list spreads over two linked chunks in right-down order, the
// groups would be longer, and a window alone owns its whole area.
TEST_F(Windows, AComplexRegionSpreadsOverLinkedChunks) {
  ASSERT_TRUE(ready) << why;
  std::vector<RECTL> squares;
  for (LONG j = 0; j < 3; ++j)
    for (LONG i = 0; i < 10; ++i) squares.push_back(RECTL{4 + 12 * i, 4 + 12 * j, 6 + 12 * i, 6 + 12 * j});
  const RECTL client_rect{0, 0, kWidth, kHeight};
  QS_WINDOW* w = Track(kWindow, client_rect, Of(squares));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(QS_FindTrackedWindow(kWindow, m_), w);
  ASSERT_NE(w->pVisible->pNext, nullptr);
  EXPECT_EQ(w->pVisible->c, QS_CHUNK_RECTS);
  EXPECT_EQ(w->pVisible->pNext->c, 6u);
  EXPECT_EQ(w->pVisible->pNext->pNext, nullptr);
  EXPECT_EQ(Rects(w->pVisible), squares);
  EXPECT_TRUE(w->pVisible->bSelected);
  EXPECT_FALSE(w->pGroups->bSelected);
  EXPECT_EQ(Rects(w->pOwnership), One(client_rect));
  EXPECT_EQ(w->rclArea, client_rect);
  // The region shrinks to one rectangle: the extra chunks go.
  Place(kWindow, client_rect, Region(RECTL{1, 1, 9, 9}));
  EXPECT_EQ(Rects(w->pVisible), One(Rect(1, 1, 9, 9)));
  EXPECT_EQ(w->pVisible->pNext, nullptr);
}

// With no room for another chunk the visible list keeps the rectangles gathered so far and links nothing;
// without room for the work buffer every ownership list is empty. With room again everything is there.
TEST_F(Windows, AllocationFailuresKeepWhatWasGathered) {
  ASSERT_TRUE(ready);
  std::vector<RECTL> squares;
  for (LONG j = 0; j < 3; ++j)
    for (LONG i = 0; i < 10; ++i) squares.push_back(RECTL{4 + 12 * i, 4 + 12 * j, 6 + 12 * i, 6 + 12 * j});
  const RECTL client_rect{0, 0, kWidth, kHeight};
  QS_WINDOW* w = Track(kWindow, client_rect, Region(client_rect));
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Rects(w->pOwnership), One(client_rect));
  // Every byte the module's internal records could take is taken.
  std::vector<CMM_ALLOC> hog;
  for (ULONG size : {0x10000u, 0x1000u, 0x100u, 0x10u})
    for (CMM_ALLOC a{}; CMM_AllocInternalAligned(slot->pPools, size, &a); a = CMM_ALLOC{}) hog.push_back(a);
  Place(kWindow, client_rect, Of(squares));
  EXPECT_EQ(Rects(w->pVisible), std::vector<RECTL>(squares.begin(), squares.begin() + QS_CHUNK_RECTS));
  EXPECT_EQ(w->pVisible->pNext, nullptr);
  EXPECT_TRUE(Rects(w->pOwnership).empty());
  for (const CMM_ALLOC& a : hog) CMM_FreeToPool(&a);
  Place(kWindow, client_rect, Region(client_rect));
  Place(kWindow, client_rect, Of(squares));
  EXPECT_EQ(Rects(w->pVisible), squares);
  EXPECT_EQ(Rects(w->pOwnership), One(client_rect));
}

// The group list (a bounding rectangle and N - 1 exclusions per group) is chosen only when it has
// fewer entries than the visible list.
TEST_F(Windows, TheGroupListIsSelectedOnlyWhenShorter) {
  ASSERT_TRUE(ready) << why;
  ASSERT_EQ(N(), 4u);
  const RECTL c{10, 10, 70, 40};
  struct Case {
    const char* name;
    std::vector<RECTL> visible;
    std::vector<RECTL> groups;
    bool group_selected;
  };
  const Case cases[] = {
      // One band of three, from the left edge to the right edge: one group with both gaps excluded.
      {"band of three",
       {{10, 10, 20, 20}, {30, 10, 40, 20}, {50, 10, 70, 20}},
       {{10, 10, 70, 20}, {20, 10, 30, 20}, {40, 10, 50, 20}, {0, 0, 0, 0}},
       false},
      // A frame with two holes in one band: five rectangles, one group.
      {"two holes",
       {{10, 10, 70, 20}, {10, 20, 20, 30}, {30, 20, 40, 30}, {50, 20, 70, 30}, {10, 30, 70, 40}},
       {{10, 10, 70, 40}, {20, 20, 30, 30}, {40, 20, 50, 30}, {0, 0, 0, 0}},
       true},
      // Two bands apart, each inset: the gap and the sides need four exclusions, so two groups.
      {"inset bands",
       {{20, 10, 30, 15}, {20, 25, 30, 30}},
       {{10, 10, 70, 15}, {10, 10, 20, 15}, {30, 10, 70, 15}, {0, 0, 0, 0},
        {10, 25, 70, 30}, {10, 25, 20, 30}, {30, 25, 70, 30}, {0, 0, 0, 0}},
       false},
  };
  QS_WINDOW* w = Track(kWindow, c, Region(c));
  ASSERT_NE(w, nullptr);
  for (const Case& k : cases) {
    Place(kWindow, c, Of(k.visible));
    EXPECT_EQ(Rects(w->pVisible), k.visible) << k.name;
    EXPECT_EQ(Rects(w->pGroups), k.groups) << k.name;
    EXPECT_EQ(bool(w->pGroups->bSelected), k.group_selected) << k.name;
    EXPECT_NE(bool(w->pVisible->bSelected), k.group_selected) << k.name;
  }
  // A region that becomes a single rectangle leaves no stale groups selected.
  Place(kWindow, c, Region(c));
  EXPECT_TRUE(w->pVisible->bSelected);
  EXPECT_FALSE(w->pGroups->bSelected);
  EXPECT_EQ(w->pGroups->c, 0u);
}

// Visible rectangles are clipped to the head's area; a window wholly off the head shows nothing and owns
// nothing.
TEST_F(Windows, ListsAreClippedToTheHeadsArea) {
  ASSERT_TRUE(ready) << why;
  QS_WINDOW* w = Track(kWindow, RECTL{100, 40, 200, 100}, Region(RECTL{100, 40, 200, 100}));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Rects(w->pVisible), One(Rect(100, 40, kWidth, kHeight)));
  Place(kWindow, RECTL{200, 100, 300, 150}, Region(RECTL{200, 100, 300, 150}));
  EXPECT_TRUE(Rects(w->pVisible).empty());
  EXPECT_TRUE(Rects(w->pOwnership).empty());
}

// A window partly under another tracked window owns what it shows; the part under a window nobody tracks
// stays its own.
TEST_F(Windows, OwnershipLeavesOutWhatOtherTrackedWindowsShow) {
  ASSERT_TRUE(ready) << why;
  const RECTL a{10, 10, 60, 40}, b{40, 20, 80, 50}, untracked{10, 30, 20, 40};
  QS_WINDOW* wa = Track(kWindow, a, Region(a).subtracted(Region(b)).subtracted(Region(untracked)));
  QS_WINDOW* wb = Track(kOther, b, Region(b));
  ASSERT_NE(wa, nullptr);
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(Of(Rects(wa->pOwnership)), Region(a).subtracted(Region(b)));
  EXPECT_EQ(Of(Rects(wb->pOwnership)), Region(b));
}

// The same handle on the same head finds its record; on the other head the old record is replaced.
TEST_F(Windows, AWindowMovingToTheOtherHeadIsTrackedThere) {
  ASSERT_TRUE(ready) << why;
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, 20, 20}, Region(RECTL{0, 0, 20, 20}));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(QS_FindOrCreateWindow(m_, client, kWindow), w);
  EXPECT_TRUE(QS_SetupWindow(0, client, kWindow));
  // A second display client on head 2 with its own surface object.
  CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&r));
  CMM_CLIENT* two = r.pClient;
  two->ulHead = 2;
  CMM_SetHeadClient(slot, two);
  CMM_SetDisplaySurface(slot, two, shown->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  QS_WINDOW* moved = QS_FindOrCreateWindow(m_, two, kWindow);
  engine.windows().flush_pending();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->ulHead, 2u);
  EXPECT_EQ(m_->pWindows, moved);
  EXPECT_EQ(moved->pNext, nullptr) << "the first head's record went";
  EXPECT_EQ(Rects(moved->pVisible), One(Rect(0, 0, 20, 20)));
}

// Requests the engine refuses, and notifications that are not ours, change nothing.
TEST_F(Windows, RefusalsAndForeignNotificationsChangeNothing) {
  ASSERT_TRUE(ready) << why;
  EXPECT_FALSE(QS_SetupWindow(0, nullptr, kWindow));
  EXPECT_FALSE(QS_SetupWindow(0, client, reinterpret_cast<HWND>(0x777))) << "a window the engine does not know";
  EXPECT_EQ(m_->pWindows, nullptr);
  // Tracked by another consumer already: the engine answers 0xFFFFFFFF.
  engine.windows().set_window(kOther, RECTL{0, 0, 10, 10}, Region(RECTL{0, 0, 10, 10}));
  WNDOBJ* foreign = EngCreateWnd(pso, kOther, [](WNDOBJ*, FLONG) {}, WO_RGN_CLIENT, 0);
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(QS_SetupWindow(0, client, kOther));
  EXPECT_EQ(m_->pWindows, nullptr);
  // A window object whose consumer is not one of our records, and none at all.
  int stranger = 0;
  foreign->pvConsumer = &stranger;
  QS_WndObjChange(foreign, WOC_RGN_CLIENT | WOC_DELETE);
  QS_WndObjChange(nullptr, WOC_RGN_CLIENT);
  EXPECT_EQ(stranger, 0);
  foreign->pvConsumer = nullptr;
  // A head without a shown surface object cannot track.
  CMM_SetDisplaySurface(slot, client, 0, 0);
  EXPECT_EQ(QS_FindOrCreateWindow(m_, client, kWindow), nullptr);
}

// EngDeleteWnd calls back into the module on the same thread while a heavy operation holds the lock: the
// lock is stepped out of around the call, the record goes, and the heavy operation holds the lock again.
TEST_F(Windows, DeletingTheWindowObjectUnderAHeavyOperation) {
  ASSERT_TRUE(ready) << why;
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, 20, 20}, Region(RECTL{0, 0, 20, 20}));
  ASSERT_NE(w, nullptr);
  MP_SYNC_BLOCK* lock = g_CmmModule.pSyncBlock.load();
  ASSERT_NE(lock, nullptr);
  QS_BeginHeavyOperation(lock, QS_WEIGHT_MARKED_HEAVY);
  const LONG count = lock->lLockCount;
  QS_DeleteWindowObject(lock, w->pwo);
  EXPECT_EQ(m_->pWindows, nullptr);
  EXPECT_EQ(lock->lLockCount, count);
  EXPECT_EQ(lock->ullActivity, QS_WEIGHT_MARKED_HEAVY) << "the callback's weight is gone again";
  QS_EndHeavyOperation(lock, QS_WEIGHT_MARKED_HEAVY);
  EXPECT_FALSE(engine.windows().has_window(kWindow) && QS_FindTrackedWindow(kWindow, m_));
}

// Five visible rectangles drawn with four clip-rectangle registers per pass take two passes on the chip.
TEST_F(Windows, FiveVisibleRectanglesTakeTwoPasses) {
  ASSERT_TRUE(ready) << why;
  ASSERT_EQ(q->Templates.aulWords[11], 4u);
  std::vector<RECTL> five;
  for (LONG i = 0; i < 5; ++i) five.push_back(RECTL{4 + 20 * i, 4, 14 + 20 * i, 14});
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, kWidth, kHeight}, Of(five));
  ASSERT_NE(w, nullptr);
  const std::vector<RECTL> visible = Rects(w->pVisible);
  ASSERT_EQ(visible.size(), 5u);
  // A buffer of filler packets runs once per pass.
  const ULONG card = CMM_SurfaceCardAddress(back);
  for (int i = 0; i < 4; ++i) reinterpret_cast<PULONG>(back->pucKernel)[i] = 0x80000000;
  const auto before = rig.chip().cp().counters().indirect_buffers;
  QS_PASS_LIST list{visible.data(), ULONG(visible.size()), TRUE, FALSE};
  EXPECT_EQ(QS_DrawWindowPasses(q, card, 4, &list), 2u);
  Idle();
  EXPECT_EQ(rig.chip().cp().counters().indirect_buffers - before, 2u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A keep-contents window shrinking to its left half has its right half cleared in the shown surface,
// the back buffer and the depth buffer; what still shows and what lies outside stays.
TEST_F(Windows, AShrinkingWindowHasItsVacatedHalfCleared) {
  ASSERT_TRUE(ready) << why;
  const RECTL whole{16, 8, 80, 40}, left{16, 8, 48, 40};
  QS_WINDOW* w = Track(kWindow, whole, Region(whole));
  ASSERT_NE(w, nullptr);
  w->flFlags |= QS_WND_KEEP_CONTENTS;
  Place(kWindow, whole, Region(whole));
  Idle();
  Paint(shown, 0x00112233);
  Paint(back, 0x00445566);
  Paint(depth, 0x7777);
  Place(kWindow, left, Region(left));
  Idle();
  for (CMM_SURFACE* s : {shown, back, depth}) {
    const ULONG kept = Peek(s, 0, 0);
    EXPECT_EQ(Peek(s, 20, 20), kept) << "still shown";
    EXPECT_EQ(Peek(s, 48, 8), 0u) << "vacated, first pixel";
    EXPECT_EQ(Peek(s, 79, 39), 0u) << "vacated, last pixel";
    EXPECT_EQ(Peek(s, 80, 20), kept) << "right of the old window";
    EXPECT_EQ(Peek(s, 60, 40), kept) << "below the old window";
  }
  EXPECT_EQ(rig.chip().engine2d().counters().all_faults(), 0u);
}

// On a 15-bit desktop (format 3) a keep-contents window that a direct context attached has its vacated
// pixels cleared in the shown surface, the back buffer and the depth buffer alike, when it shrinks and
// when it goes away.
TEST_F(Windows, A15BitDesktopHasItsVacatedPixelsCleared) {
  ASSERT_TRUE(ready) << why;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  // The head's surfaces become 15-bit ones.
  CMM_SURFACE* shown15 = Alloc(0x001, 3);
  ASSERT_NE(shown15, nullptr);
  CMM_SetDisplaySurface(slot, client, shown15->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  for (CMM_SURFACE* old : {shown, back, depth}) {
    CMM_SURFACE_REQUEST f{};
    f.ulSize = CMM_SURFACE_REQUEST_SIZE;
    f.flFlags = 4;  // now
    f.hClient = client->pHandleObject->hHandle;
    f.hSurface = old->hSurface;
    ASSERT_EQ(CMM_FreeSurface(client, &f), CMM_OK);
  }
  CMM_SURFACE* back15 = Alloc(0xE01, 3);
  CMM_SURFACE* depth15 = Alloc(0xF01, 3);
  ASSERT_TRUE(back15 && depth15);
  const RECTL whole{16, 8, 80, 40}, left{16, 8, 48, 40};
  QS_WINDOW* w = Track(kWindow, whole, Region(whole));
  ASSERT_NE(w, nullptr);
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0x8000000 | 0x100000, h, ULONG(reinterpret_cast<ULONG_PTR>(kWindow))};
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);
  ASSERT_TRUE(w->flFlags & QS_WND_KEEP_CONTENTS);
  Idle();
  for (CMM_SURFACE* s : {shown15, back15, depth15}) Paint(s, 0x7C00);  // red
  Place(kWindow, left, Region(left));
  Idle();
  for (CMM_SURFACE* s : {shown15, back15, depth15}) {
    EXPECT_EQ(Peek(s, 20, 20), 0x7C00u) << "still shown";
    EXPECT_EQ(Peek(s, 48, 8), 0u) << "vacated, first pixel";
    EXPECT_EQ(Peek(s, 79, 39), 0u) << "vacated, last pixel";
    EXPECT_EQ(Peek(s, 80, 20), 0x7C00u) << "right of the old window";
  }
  engine.windows().destroy_window(kWindow);
  Idle();
  for (CMM_SURFACE* s : {shown15, back15, depth15}) EXPECT_EQ(Peek(s, 20, 20), 0u) << "the window went";
  EXPECT_EQ(rig.chip().engine2d().counters().all_faults(), 0u);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// While a sprite overlaps a keep-contents window its pixels are kept and copied back where they show
// again; two updates without the sprite keep the copy, the third drops it.
TEST_F(Windows, ContentsAreSavedUnderASpriteAndDroppedAtTheThirdUpdate) {
  ASSERT_TRUE(ready) << why;
  const RECTL c{16, 8, 80, 40}, cover{40, 16, 60, 30};
  QS_WINDOW* w = Track(kWindow, c, Region(c));
  ASSERT_NE(w, nullptr);
  w->flFlags |= QS_WND_KEEP_CONTENTS;
  Place(kWindow, c, Region(c));
  Idle();
  for (LONG y = 0; y < kHeight; ++y)
    for (LONG x = 0; x < kWidth; ++x) Poke(shown, x, y, ULONG(y << 8 | x));
  engine.windows().set_sprite_overlap(kWindow, true);
  EXPECT_TRUE(w->flFlags & QS_WND_SPRITE);
  // Covered: the copy is taken.
  Place(kWindow, c, Region(c).subtracted(Region(cover)));
  Idle();
  ASSERT_NE(w->pucSavedBits, nullptr);
  EXPECT_TRUE(w->bSaveArmed);
  EXPECT_EQ(w->rclBits, c);
  for (LONG y = cover.top; y < cover.bottom; ++y)
    for (LONG x = cover.left; x < cover.right; ++x) Poke(shown, x, y, 0xDEAD);
  engine.windows().set_sprite_overlap(kWindow, false);
  EXPECT_FALSE(w->flFlags & QS_WND_SPRITE);
  // Uncovered: the covered part comes back from the copy (first update without the sprite).
  Place(kWindow, c, Region(c));
  Idle();
  EXPECT_EQ(Peek(shown, 45, 20), ULONG(20 << 8 | 45));
  EXPECT_EQ(Peek(shown, 59, 29), ULONG(29 << 8 | 59));
  EXPECT_NE(w->pucSavedBits, nullptr);
  Place(kWindow, c, Region(c).subtracted(Region(RECTL{16, 8, 20, 12})));
  EXPECT_NE(w->pucSavedBits, nullptr) << "second update";
  Place(kWindow, c, Region(c));
  EXPECT_EQ(w->pucSavedBits, nullptr) << "third update";
  EXPECT_FALSE(w->bSaveArmed);
  EXPECT_EQ(w->ulRepeat, 3u);
}

// A window partly off the head keeps only the part on the surface: nothing is read or written outside it.
TEST_F(Windows, TheSavedCopyStaysOnTheSurface) {
  ASSERT_TRUE(ready) << why;
  const RECTL c{-20, -10, 40, 30};
  QS_WINDOW* w = Track(kWindow, c, Region(c));
  ASSERT_NE(w, nullptr);
  w->flFlags |= QS_WND_KEEP_CONTENTS;
  engine.windows().set_sprite_overlap(kWindow, true);
  Place(kWindow, c, Region(c).subtracted(Region(RECTL{0, 0, 10, 10})));
  ASSERT_NE(w->pucSavedBits, nullptr);
  EXPECT_EQ(w->rclBits, Rect(0, 0, 40, 30));
}

// A copy belongs to the surface it was taken from: when the head shows another surface (a new mode of
// another depth) nothing of the old copy is written into the new surface, whose rows are laid out
// otherwise; the window's next update takes a copy of the surface it now shows.
TEST_F(Windows, ACopyOfAnotherShownSurfaceIsNotWrittenBack) {
  ASSERT_TRUE(ready) << why;
  CMM_SURFACE* shown16 = Alloc(0x001, 4);
  ASSERT_NE(shown16, nullptr);
  CMM_SetDisplaySurface(slot, client, shown16->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  const RECTL c{16, 8, 80, 40}, cover{40, 16, 60, 30};
  QS_WINDOW* w = Track(kWindow, c, Region(c));
  ASSERT_NE(w, nullptr);
  w->flFlags |= QS_WND_KEEP_CONTENTS;
  Place(kWindow, c, Region(c));
  Idle();
  Paint(shown16, 0x1234);
  engine.windows().set_sprite_overlap(kWindow, true);
  Place(kWindow, c, Region(c).subtracted(Region(cover)));
  Idle();
  ASSERT_NE(w->pucSavedBits, nullptr) << "a copy of the 16-bit surface";
  // The head now shows the 32-bit surface; the window keeps its place and is uncovered.
  CMM_SetDisplaySurface(slot, client, shown->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  Paint(shown, 0x00ABCDEF);
  for (LONG y = cover.top; y < cover.bottom; ++y)
    for (LONG x = cover.left; x < cover.right; ++x) Poke(shown, x, y, 0xDEAD);
  Place(kWindow, c, Region(c));
  Idle();
  EXPECT_EQ(Peek(shown, 45, 20), 0xDEADu) << "nothing of the 16-bit copy";
  EXPECT_EQ(Peek(shown, 59, 29), 0xDEADu);
  EXPECT_EQ(Peek(shown, 20, 10), 0x00ABCDEFu) << "never covered";
  ASSERT_NE(w->pucSavedBits, nullptr) << "a copy of the surface shown now";
  EXPECT_EQ(std::memcmp(w->pucSavedBits, shown->pucKernel + c.top * shown->ulPitch + c.left * 4, 4), 0);
}

// The rectangle routines behind the lists.
TEST(WindowRects, SplitSubtractAndSubtractList) {
  RECTL out[4];
  // The pieces of R outside Q, in order: left, above, right, below.
  ASSERT_EQ(QS_SplitRect(RECTL{0, 0, 10, 10}, RECTL{3, 3, 6, 6}, out), 4u);
  EXPECT_EQ(out[0], Rect(0, 0, 3, 10));
  EXPECT_EQ(out[1], Rect(3, 0, 6, 3));
  EXPECT_EQ(out[2], Rect(6, 0, 10, 10));
  EXPECT_EQ(out[3], Rect(3, 6, 6, 10));
  EXPECT_EQ(QS_SplitRect(RECTL{0, 0, 10, 10}, RECTL{10, 0, 20, 10}, out), 0u) << "touching is not meeting";
  EXPECT_EQ(QS_SplitRect(RECTL{2, 2, 4, 4}, RECTL{0, 0, 10, 10}, out), 0u) << "inside";

  RECTL list[3] = {{0, 0, 10, 10}};
  ULONG n = 1;
  EXPECT_EQ(QS_SubtractRect(&n, list, 3, RECTL{20, 20, 30, 30}), QS_SUBTRACT_MISSED);
  EXPECT_EQ(QS_SubtractRect(&n, list, 3, RECTL{3, 3, 6, 6}), QS_SUBTRACT_NO_ROOM) << "four pieces, room for three";
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(list[0], Rect(0, 0, 10, 10));
  EXPECT_EQ(QS_SubtractRect(&n, list, 3, RECTL{0, 0, 10, 5}), QS_SUBTRACT_CHANGED);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(list[0], Rect(0, 5, 10, 10));
  EXPECT_EQ(QS_SubtractRect(&n, list, 3, RECTL{-1, -1, 11, 11}), QS_SUBTRACT_CHANGED);
  EXPECT_EQ(n, 0u);

  // A minus B covers exactly the difference.
  const RECTL a[] = {{0, 0, 40, 40}};
  const RECTL b[] = {{10, 10, 20, 20}, {0, 30, 40, 40}};
  RECTL diff[QS_VACATED_RECTS];
  const ULONG c = QS_SubtractRectList(1, a, b, 2, diff);
  EXPECT_EQ(Of(std::vector<RECTL>(diff, diff + c)), Region(a[0]).subtracted(Region(b[0])).subtracted(Region(b[1])));
  // A comb of 30 teeth cut out of one rectangle needs more than 20 pieces: only what fits is answered,
  // and none of it lies under the cutters.
  std::vector<RECTL> teeth;
  for (LONG i = 0; i < 30; ++i) teeth.push_back(RECTL{2 * i, 0, 2 * i + 1, 5});
  const ULONG k = QS_SubtractRectList(1, a, teeth.data(), ULONG(teeth.size()), diff);
  EXPECT_LE(k, QS_VACATED_RECTS);
  EXPECT_TRUE(Of(std::vector<RECTL>(diff, diff + k)).intersected(Of(teeth)).empty());
}

// A direct context attaches to a tracked window by its id (keep-contents asked for with the attach), a
// kernel context or an unknown id cannot; when the engine deletes the window the context loses it and
// its next submission is told the window is gone.
TEST_F(Windows, ContextsAttachToTrackedWindowsAndLoseThemWithTheWindow) {
  ASSERT_TRUE(ready) << why;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, 20, 20}, Region(RECTL{0, 0, 20, 20}));
  ASSERT_NE(w, nullptr);
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG direct = 0, kernel = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &direct, 1), CMM_OK);
  }
  ASSERT_EQ(QS_CreateContext(client, &kernel, 0), CMM_OK);
  const ULONG id = ULONG(reinterpret_cast<ULONG_PTR>(kWindow));
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, kernel, id};
  EXPECT_EQ(QS_AttachWindow(client, attach), 1u) << "a kernel context";
  attach[2] = direct;
  attach[3] = 0x777;
  EXPECT_EQ(QS_AttachWindow(client, attach), 1u) << "no such window";
  attach[1] = 0x8000000 | 0x100000;
  attach[3] = id;
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);
  QS_CONTEXT* x = QS_LookupContext(q, direct);
  EXPECT_EQ(x->pWindow, w);
  EXPECT_EQ(x->ucFlags1 & (QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION), QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION);
  EXPECT_TRUE(w->flFlags & QS_WND_KEEP_CONTENTS);
  EXPECT_EQ(QS_AttachWindow(client, attach), 1u) << "already attached";
  EXPECT_EQ(QS_DetachWindow(client, direct), CMM_OK);
  EXPECT_EQ(x->pWindow, nullptr);
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);

  MP_SYNC_BLOCK* lock = g_CmmModule.pSyncBlock.load();
  ASSERT_NE(lock, nullptr);
  QS_DeleteWindowObject(lock, w->pwo);
  EXPECT_EQ(m_->pWindows, nullptr);
  EXPECT_EQ(x->pWindow, nullptr) << "no pointer to the freed record";
  EXPECT_TRUE(x->ucFlags3 & QS_CTX_WINDOW_GONE);
  EXPECT_EQ(QS_DestroyContext(client, kernel), CMM_OK);
  EXPECT_EQ(QS_DestroyContext(client, direct), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// A direct context attached to a window with five visible rectangles: a submission asking for several
// rectangles per pass runs in two passes with four clip registers (reported as several), one asking for
// one rectangle per pass in five; the sprite over the window is taken down around the passes and put
// back after them. (The chip's 2D fills keep to the default scissor, so the passes are counted, not
// seen in pixels.)
TEST_F(Windows, ASubmissionRunsOncePerClipPassWithTheSpritesDown) {
  ASSERT_TRUE(ready) << why;
  ASSERT_EQ(q->Templates.aulWords[11], 4u);
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  std::vector<RECTL> five;
  for (LONG i = 0; i < 5; ++i) five.push_back(RECTL{4 + 20 * i, 4, 14 + 20 * i, 14});
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, kWidth, kHeight}, Of(five));
  ASSERT_NE(w, nullptr);
  engine.windows().set_sprite_overlap(kWindow, true);
  engine.windows().flush_pending();
  ASSERT_TRUE(w->flFlags & QS_WND_SPRITE);
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, h, ULONG(reinterpret_cast<ULONG_PTR>(kWindow))};
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);
  CMM_SEGMENT* heap = q->pHeapSegment;
  const struct {
    ULONG flags;
    ULONG answer;
    std::uint64_t passes;
  } cases[] = {{0x1000000 | 0x80000000, 0x8000000, 2}, {0x80000000, 0x8000000, 5}, {0x1000000, 0, 2}};
  for (const auto& c : cases) {
    QS_CMDBUF_REQUEST a{};
    a.ulSize = QS_CMDBUF_REQUEST_SIZE;
    a.hContext = h;
    a.ulBytes = 4096;
    ASSERT_EQ(QS_AllocCommandBuffer(client, &a), CMM_OK);
    auto* buffer = reinterpret_cast<PULONG>(heap->pucKernelAddress + (a.ulChipAddress - heap->ulCardAddress));
    for (int i = 0; i < 4; ++i) buffer[i] = 0x80000000;
    QS_CMDBUF_REQUEST sub{};
    sub.ulSize = QS_CMDBUF_REQUEST_SIZE;
    sub.hContext = h;
    sub.hBuffer = a.hNewBuffer;
    sub.ulBytes = 16;
    sub.flFlags = c.flags;
    const auto before = rig.chip().cp().counters().indirect_buffers;
    const std::size_t calls = engine.windows().sprite_calls().size();
    EXPECT_EQ(QS_SubmitBuffer(client, &sub), c.answer) << std::hex << c.flags;
    Idle();
    EXPECT_EQ(rig.chip().cp().counters().indirect_buffers - before, c.passes) << std::hex << c.flags;
    const auto after = engine.windows().sprite_calls();
    ASSERT_EQ(after.size(), calls + 2);
    EXPECT_EQ(after[calls].fl, ECS_TEARDOWN);
    EXPECT_EQ(after[calls + 1].fl, ECS_REDRAW);
    EXPECT_EQ(engine.windows().sprites_down(kWindow), 0);
  }
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// A submission that asks (condition 0x4) is refused with 7 while a tracked window's set-up is not
// finished (its head's area not read yet, the head showing nothing), unless the driver's flag 0x20 is
// set or the client's display value is not 0; once the head shows its surface again and the window's
// next change reads the area, it runs. A reported window change answers 3 while the head shows a
// surface of type 3, 4 or 6, else 5.
TEST_F(Windows, SubmissionsAnswerAWindowInSetUpAndAChangedWindow) {
  ASSERT_TRUE(ready) << why;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  CMM_DISPLAY_PARAMETERS p{};
  p.ulSize = CMM_DISPLAY_PARAMETERS_SIZE;
  p.ulDisplayValue = 0;
  CMM_SetDisplayParameters(slot, client, &p);
  CMM_SetDisplaySurface(slot, client, 0, reinterpret_cast<ULONG_PTR>(pso));
  const RECTL rect{0, 0, 20, 20};
  QS_WINDOW* w = Track(kWindow, rect, Region(rect));
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->flFlags & QS_WND_AREA_STALE);
  ULONG h = 0;
  ASSERT_EQ(QS_CreateContext(client, &h, 0), CMM_OK);
  QS_CMDBUF_REQUEST a{};
  a.ulSize = QS_CMDBUF_REQUEST_SIZE;
  a.hContext = h;
  a.ulBytes = 4096;
  ASSERT_EQ(QS_AllocCommandBuffer(client, &a), CMM_OK);
  auto* buffer = static_cast<PULONG>(a.pvClientAddress);
  buffer[0] = buffer[1] = 0x80000000;
  auto submit = [&](ULONG flags, ULONG conditions) {
    QS_CMDBUF_REQUEST sub{};
    sub.ulSize = QS_CMDBUF_REQUEST_SIZE;
    sub.hContext = h;
    sub.hBuffer = a.hNewBuffer;
    sub.ulBytes = 8;
    sub.flFlags = QS_CMDBUF_KEEP | flags;
    sub.flConditions = conditions;
    return QS_SubmitBuffer(client, &sub);
  };
  EXPECT_EQ(submit(0, QS_SUBMIT_NO_WINDOW_SETUP), QS_ERR_WINDOW_SETUP);
  EXPECT_EQ(submit(0, 0), CMM_OK) << "not asked";
  q->Flags.fetch_or(QS_FLAG_DRIVER_POINTER);
  EXPECT_EQ(submit(0, QS_SUBMIT_NO_WINDOW_SETUP), CMM_OK) << "the driver's flag";
  q->Flags.fetch_and(~QS_FLAG_DRIVER_POINTER);
  p.ulDisplayValue = 1;
  CMM_SetDisplayParameters(slot, client, &p);
  EXPECT_EQ(submit(0, QS_SUBMIT_NO_WINDOW_SETUP), CMM_OK) << "a display value";
  p.ulDisplayValue = 0;
  CMM_SetDisplayParameters(slot, client, &p);
  EXPECT_EQ(submit(0, QS_SUBMIT_NO_WINDOW_SETUP), QS_ERR_WINDOW_SETUP);
  CMM_SetDisplaySurface(slot, client, shown->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  const RECTL moved{4, 4, 24, 24};
  Place(kWindow, moved, Region(moved));
  EXPECT_FALSE(w->flFlags & QS_WND_AREA_STALE);
  EXPECT_EQ(submit(0, QS_SUBMIT_NO_WINDOW_SETUP), CMM_OK);

  // The head handed over (to the same client): its contexts' window changed.
  CMM_TransferClient(slot, client, client);
  EXPECT_EQ(submit(QS_CMDBUF_REPORT_WINDOW_CHANGE, 0), QS_ERR_WINDOW_CHANGED) << "a shown surface of type 0";
  CMM_SURFACE* typed = Alloc(0x301, 6);
  ASSERT_NE(typed, nullptr);
  CMM_SetDisplaySurface(slot, client, typed->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  EXPECT_EQ(submit(QS_CMDBUF_REPORT_WINDOW_CHANGE, 0), QS_ERR_WINDOW_CHANGED_SHOWN) << "type 3";
  EXPECT_EQ(submit(QS_CMDBUF_REPORT_WINDOW_CHANGE | QS_CMDBUF_ACCEPT_WINDOW_CHANGE, 0), CMM_OK) << "accepted";
  EXPECT_EQ(submit(QS_CMDBUF_REPORT_WINDOW_CHANGE, 0), CMM_OK) << "told once";
  Idle();
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
}

// A direct context opened for direct rendering and attached to a window of five rectangles takes the
// engine with the lock and clip escapes, which hand it the window's lists; a clip request whose room is
// too small answers 0x9000000, and one without a window answers no lists.
TEST_F(Windows, DirectRenderingLocksTakeTheEngineWithTheWindowsLists) {
  ASSERT_TRUE(ready) << why;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  std::vector<RECTL> five;
  for (LONG i = 0; i < 5; ++i) five.push_back(RECTL{4 + 20 * i, 4, 14 + 20 * i, 14});
  QS_WINDOW* w = Track(kWindow, RECTL{0, 0, kWidth, kHeight}, Of(five));
  ASSERT_NE(w, nullptr);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // this rig's defaults rule it out (no stamp write-back)
  slot->Options.ulDrmBufferCount = 2;
  slot->Options.ulDrmBufferSize = 0x1000;
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  QS_DRM_OPEN_REQUEST open{};
  open.ulSize = QS_DRM_OPEN_SIZE;
  open.hContext = h;
  open.hEvent = reinterpret_cast<HANDLE>(0x344);
  std::vector<ULONG> lock(QS_DRM_LOCK_SIZE / 4);
  lock[0] = QS_DRM_LOCK_SIZE;
  lock[1] = h;
  EXPECT_EQ(QS_DrmLock(client, lock.data()), QS_ERR_DRM_UNAVAILABLE) << "not open";
  ASSERT_EQ(QS_DrmOpen(client, &open), CMM_OK);
  auto release = [&] { *q->OwnershipWord = 1; };  // what the client does when it is done

  // No window yet: both lists answered as none; the engine is the owner's.
  ASSERT_EQ(QS_DrmLock(client, lock.data()), CMM_OK);
  EXPECT_EQ(lock[5], 0xFFFFFFFFu);
  EXPECT_EQ(lock[836 / 4], 0xFFFFFFFFu);
  EXPECT_EQ(lock[3], q->RingDwords);
  EXPECT_EQ(*q->OwnershipWord & QS_OWNER_ID_MASK, open.ulOwnerId);
  release();

  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, h, ULONG(reinterpret_cast<ULONG_PTR>(kWindow))};
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);
  ASSERT_EQ(QS_DrmLock(client, lock.data()), CMM_OK);
  ASSERT_EQ(lock[5], 5u);
  for (ULONG i = 0; i < 5; ++i) {
    RECTL r{};
    std::memcpy(&r, reinterpret_cast<PUCHAR>(lock.data()) + 24 + 16 * i, sizeof r);
    EXPECT_EQ(r.left, five[i].left);
    EXPECT_EQ(r.bottom, five[i].bottom);
  }
  EXPECT_EQ(lock[836 / 4], QS_ListCount(w->pGroups));
  release();

  // The clip form: room for 3 of the 5 visible rectangles is too little; room for all of them is enough.
  std::vector<ULONG> clip((QS_DRM_CLIP_SIZE + 64 * QS_DRM_CLIP_RECT_SIZE) / 4);
  clip[0] = QS_DRM_CLIP_SIZE;
  clip[1] = h;
  clip[3] = 3;
  EXPECT_EQ(QS_DrmGetClipRects(client, clip.data()), QS_ERR_CLIP_ROOM);
  clip[3] = 64;
  ASSERT_EQ(QS_DrmGetClipRects(client, clip.data()), CMM_OK);
  EXPECT_EQ(clip[7], 5u);
  EXPECT_EQ(clip[8], QS_ListCount(w->pGroups));
  RECTL first{};
  std::memcpy(&first, reinterpret_cast<PUCHAR>(clip.data()) + QS_DRM_CLIP_SIZE, sizeof first);
  EXPECT_EQ(first.left, five[0].left);
  release();
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// A lock or clip request on a window whose set-up is not finished (its head showing nothing, so its area
// is not read yet) answers 4 and leaves the engine alone; once the window's next change reads the area,
// the lock takes the engine with the window's lists.
TEST_F(Windows, DirectRenderingLocksOnAWindowBeingSetUpComeBackLater) {
  ASSERT_TRUE(ready) << why;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, dev));
  CMM_SetDisplaySurface(slot, client, 0, reinterpret_cast<ULONG_PTR>(pso));
  const RECTL rect{0, 0, 20, 20};
  QS_WINDOW* w = Track(kWindow, rect, Region(rect));
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->flFlags & QS_WND_AREA_STALE);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // this rig's defaults rule it out (no stamp write-back)
  slot->Options.ulDrmBufferCount = 2;
  slot->Options.ulDrmBufferSize = 0x1000;
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  QS_DRM_OPEN_REQUEST open{};
  open.ulSize = QS_DRM_OPEN_SIZE;
  open.hContext = h;
  open.hEvent = reinterpret_cast<HANDLE>(0x344);
  ASSERT_EQ(QS_DrmOpen(client, &open), CMM_OK);
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, h, ULONG(reinterpret_cast<ULONG_PTR>(kWindow))};
  ASSERT_EQ(QS_AttachWindow(client, attach), CMM_OK);
  std::vector<ULONG> lock(QS_DRM_LOCK_SIZE / 4);
  lock[0] = QS_DRM_LOCK_SIZE;
  lock[1] = h;
  lock[2] = 0x400000;
  std::vector<ULONG> clip((QS_DRM_CLIP_SIZE + 64 * QS_DRM_CLIP_RECT_SIZE) / 4);
  clip[0] = QS_DRM_CLIP_SIZE;
  clip[1] = h;
  clip[2] = 0x400000;
  clip[3] = 64;
  EXPECT_EQ(QS_DrmLock(client, lock.data()), QS_ERR_DRM_WINDOW_SETUP);
  EXPECT_EQ(QS_DrmGetClipRects(client, clip.data()), QS_ERR_DRM_WINDOW_SETUP);
  EXPECT_EQ(*q->OwnershipWord, QS_OWNER_FREE) << "the engine stays free";
  EXPECT_EQ(lock[3], 0u) << "no answer filled";

  CMM_SetDisplaySurface(slot, client, shown->hSurface, reinterpret_cast<ULONG_PTR>(pso));
  const RECTL moved{4, 4, 24, 24};
  Place(kWindow, moved, Region(moved));
  ASSERT_FALSE(w->flFlags & QS_WND_AREA_STALE);
  ASSERT_EQ(QS_DrmLock(client, lock.data()), CMM_OK);
  EXPECT_EQ(lock[5], 1u);
  EXPECT_EQ(*q->OwnershipWord & QS_OWNER_ID_MASK, open.ulOwnerId);
  *q->OwnershipWord = QS_OWNER_FREE;
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

}  // namespace
