// Window objects: creation rules, notifications in device coordinates, re-entrant deletion, sprites.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "gdi/region.h"
#include "gdi/testing.h"
#include "gdi/window.h"

namespace {

using sim::gdi::Region;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// One call of the change procedure, copied out while it runs, because the window object may be
// gone when the test looks. The region and client rectangle are filled in only for WOC_RGN_CLIENT
// and WOC_DELETE; for other calls they stay empty and zero.
struct Heard {
  WNDOBJ* pwo;
  FLONG fl;
  PVOID consumer;
  std::vector<RECTL> rects;  // the client region as enumerated during the call
  RECTL client;
};
// The change procedure is a plain function without a context argument, so it reports through
// globals. Nothing locks this list: the test with a second thread uses SlowChanged, which does not
// touch it.
std::vector<Heard> g_heard;
bool g_delete_again = false;  // the consumer deletes its object from inside WOC_DELETE

// The last chunk arrives together with a FALSE return, so the rectangles are appended before the
// result is tested. Starting the enumeration anew makes each call return the whole region.
std::vector<RECTL> Enumerate(WNDOBJ* pwo) {
  std::vector<RECTL> out;
  WNDOBJ_cEnumStart(pwo, CT_RECTANGLES, CD_RIGHTDOWN, 0);
  // 4 bytes of count and 24 times 16 bytes of RECTL make 388.
  BYTE buf[388];  // a count and 24 rectangles, as the memory manager's chunks hold them
  BOOL more;
  do {
    more = WNDOBJ_bEnum(pwo, sizeof buf, reinterpret_cast<ULONG*>(buf));
    auto* e = reinterpret_cast<ENUMRECTS*>(buf);
    out.insert(out.end(), e->arcl, e->arcl + e->c);
  } while (more);
  return out;
}

// The closing WOC_CHANGED comes with a null object, so each access to pwo is guarded.
void Changed(WNDOBJ* pwo, FLONG fl) {
  Heard h{pwo, fl, pwo ? pwo->pvConsumer : nullptr, {}, {}};
  if (pwo && (fl & (WOC_RGN_CLIENT | WOC_DELETE))) {
    h.rects = Enumerate(pwo);
    h.client = pwo->rclClient;
  }
  g_heard.push_back(h);
  // Deleting comes last, after the object has been read and recorded. If the nested delete
  // notified again, a second WOC_DELETE would show up in the list.
  if (pwo && fl == WOC_DELETE && g_delete_again) EngDeleteWnd(pwo);
}

// The members are initialised in the order they are declared, and each needs the one before: the
// surface is associated with the device, then locked.
class Windows : public EngineTest {
 protected:
  void SetUp() override {
    g_heard.clear();
    g_delete_again = false;
  }
  // A head at desktop (100, 0), 200 x 100.
  HDEV dev = engine.create_device(nullptr, POINTL{100, 0});
  // Without the association, EngCreateWnd refuses the surface for having no live device.
  HSURF surf = [this] {
    HSURF h = EngCreateDeviceSurface(nullptr, SIZEL{200, 100}, BMF_32BPP);
    EngAssociateSurface(h, dev, 0);
    return h;
  }();
  SURFOBJ* pso = EngLockSurface(surf);
  HWND hwnd = reinterpret_cast<HWND>(0x10010);
  sim::gdi::WindowManager& wm = engine.windows();

  std::vector<FLONG> Flags() {
    std::vector<FLONG> f;
    for (auto& h : g_heard) f.push_back(h.fl);
    return f;
  }
};

TEST_F(Windows, FirstNotificationWaitsForTheCreatingCallAndSpeaksDeviceCoordinates) {
  // With the head at (100, 0), the window's (110, 10)-(150, 40) becomes (10, 10)-(50, 40) on the
  // surface.
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT | WO_RGN_SURFACE_DELTA | WO_SPRITE_NOTIFY, 0);
  ASSERT_NE(pwo, nullptr);
  ASSERT_NE(pwo, WNDOBJ_ALREADY_TRACKED);
  EXPECT_EQ(pwo->rclClient, R(10, 10, 50, 40));
  EXPECT_EQ(pwo->psoOwner, pso);
  int consumer = 0;
  // Setting the consumer after creation is early enough only because the first notification is
  // held back; the first call recorded below already carries it.
  WNDOBJ_vSetConsumer(pwo, &consumer);
  EXPECT_TRUE(g_heard.empty());

  wm.flush_pending();
  // The sprite flag adds nothing here, as no overlap has changed. The order is client region,
  // surface delta, then the closing call.
  ASSERT_EQ(Flags(), (std::vector<FLONG>{WOC_RGN_CLIENT, WOC_RGN_SURFACE_DELTA, WOC_CHANGED}));
  EXPECT_EQ(g_heard[0].consumer, &consumer);
  EXPECT_EQ(g_heard[0].rects, (std::vector<RECTL>{R(10, 10, 50, 40)}));
  EXPECT_EQ(g_heard[2].pwo, nullptr);
  g_heard.clear();
  wm.flush_pending();
  EXPECT_TRUE(g_heard.empty());  // nothing twice
  EngDeleteWnd(pwo);
}

TEST_F(Windows, MovesAndCoveringAreToldAsRegionsClippedToTheSurface) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  wm.flush_pending();
  g_heard.clear();

  // Partly covered by another window, and hanging off the right edge of the head.
  Region visible = Region(R(250, 50, 320, 90)).subtracted(Region(R(260, 60, 270, 70)));
  // Subtracting 100 gives a client of 150 to 220, but the surface ends at 200. The client
  // rectangle keeps its full width while the region is cut. The hole at 160 to 170 splits the rest
  // into a top band, two side pieces and a bottom band.
  wm.set_window(hwnd, R(250, 50, 320, 90), visible);
  ASSERT_EQ(Flags(), (std::vector<FLONG>{WOC_RGN_CLIENT, WOC_CHANGED}));
  EXPECT_EQ(g_heard[0].client, R(150, 50, 220, 90));
  EXPECT_EQ(g_heard[0].rects,
            (std::vector<RECTL>{R(150, 50, 200, 60), R(150, 60, 160, 70), R(170, 60, 200, 70), R(150, 70, 200, 90)}));
  EXPECT_EQ(pwo->coClient.iDComplexity, DC_COMPLEX);

  g_heard.clear();
  // On the surface this is x -100 to -50, so nothing remains after clipping. The consumer is still
  // told once, with no rectangles and zero bounds.
  wm.set_window(hwnd, R(0, 0, 50, 50), Region(R(0, 0, 50, 50)));  // on another head entirely
  ASSERT_EQ(Flags(), (std::vector<FLONG>{WOC_RGN_CLIENT, WOC_CHANGED}));
  EXPECT_TRUE(g_heard[0].rects.empty());
  EXPECT_EQ(pwo->coClient.rclBounds, R(0, 0, 0, 0));

  g_heard.clear();
  wm.set_window(hwnd, R(0, 0, 50, 50), Region(R(0, 0, 50, 50)));  // no change, no news
  EXPECT_TRUE(g_heard.empty());
  EngDeleteWnd(pwo);
}

TEST_F(Windows, ComplexRegionsComeInChunksOfTheCallersSize) {
  std::vector<RECTL> stripes;
  // The one-pixel gaps keep neighbouring columns from merging, so the region really holds 30
  // rectangles.
  for (LONG i = 0; i < 30; ++i) stripes.push_back(R(100 + 2 * i, 0, 101 + 2 * i, 10));  // 30 one-pixel columns
  wm.set_window(hwnd, R(100, 0, 160, 10), Region::FromRects(stripes));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  EXPECT_EQ(WNDOBJ_cEnumStart(pwo, CT_RECTANGLES, CD_RIGHTDOWN, 0), 30u);
  BYTE buf[388];
  EXPECT_TRUE(WNDOBJ_bEnum(pwo, sizeof buf, reinterpret_cast<ULONG*>(buf)));
  EXPECT_EQ(reinterpret_cast<ENUMRECTS*>(buf)->c, 24u);
  // FALSE means that nothing is left after this chunk, not that the chunk is empty: 24 and then 6
  // make the 30.
  EXPECT_FALSE(WNDOBJ_bEnum(pwo, sizeof buf, reinterpret_cast<ULONG*>(buf)));
  EXPECT_EQ(reinterpret_cast<ENUMRECTS*>(buf)->c, 6u);
  EngDeleteWnd(pwo);
}

TEST_F(Windows, OneObjectPerWindowAndDeviceAndCreationChecks) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  // A second object for the same window and surface yields the special marker, not null, so
  // callers have to test for both.
  EXPECT_EQ(EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0), WNDOBJ_ALREADY_TRACKED);
  EXPECT_EQ(EngCreateWnd(pso, reinterpret_cast<HWND>(0x777), Changed, WO_RGN_CLIENT, 0), nullptr);
  EXPECT_TRUE(Refused("does not exist"));
  EXPECT_EQ(EngCreateWnd(pso, hwnd, nullptr, WO_RGN_CLIENT, 0), nullptr);
  EXPECT_EQ(EngCreateWnd(pso, hwnd, Changed, 0x8000, 0), nullptr);
  HSURF loose = EngCreateDeviceSurface(nullptr, SIZEL{8, 8}, BMF_32BPP);
  SURFOBJ* lso = EngLockSurface(loose);
  EXPECT_EQ(EngCreateWnd(lso, hwnd, Changed, WO_RGN_CLIENT, 0), nullptr);
  EXPECT_TRUE(Refused("no live device"));
  // A surface object the engine never handed out ends the process, whereas the bad arguments above
  // only make the call return null.
  SURFOBJ fake{};
  EXPECT_DEATH(EngCreateWnd(&fake, hwnd, Changed, WO_RGN_CLIENT, 0), "not a live surface object");
  EngUnlockSurface(lso);
  EngDeleteSurface(loose);
  EngDeleteWnd(pwo);
  // None of the refused creations left an object behind.
  EXPECT_EQ(engine.live_windows(), 0u);
}

TEST_F(Windows, DeletionTellsTheConsumerWhoMayDeleteAgainFromInside) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  g_delete_again = true;
  // The first notification was never flushed, and deletion does not send it: the consumer hears
  // WOC_DELETE alone.
  EngDeleteWnd(pwo);
  ASSERT_EQ(Flags(), (std::vector<FLONG>{WOC_DELETE}));
  EXPECT_EQ(g_heard[0].rects, (std::vector<RECTL>{R(10, 10, 50, 40)}));  // still enumerable while deleting
  EXPECT_EQ(engine.live_windows(), 0u);
  EXPECT_DEATH(EngDeleteWnd(pwo), "not a live window object");
  EXPECT_DEATH(WNDOBJ_vSetConsumer(pwo, nullptr), "not a live window object");
}

// A consumer still inside a notification when another thread deletes the object may go on reading it.
std::promise<void>* g_inside;
// Completed by the test once EngDeleteWnd has returned; the slow consumer waits on it.
std::shared_future<void> g_deleted;
RECTL g_read_after;

// Blocks in WOC_RGN_CLIENT only. The WOC_DELETE sent from the deleting thread must pass straight
// through, or that thread would never reach the point where it releases this one.
void SlowChanged(WNDOBJ* pwo, FLONG fl) {
  if (pwo && fl == WOC_RGN_CLIENT) {
    g_inside->set_value();
    g_deleted.wait();
    g_read_after = pwo->rclClient;
  }
}

TEST_F(Windows, AnObjectDeletedDuringANotificationOnAnotherThreadLivesUntilThatCallReturns) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, SlowChanged, WO_RGN_CLIENT, 0);
  std::promise<void> inside, deleted;
  g_inside = &inside;
  g_deleted = deleted.get_future().share();
  std::thread gdi([&] { wm.flush_pending(); });
  // From here on the other thread is known to be inside the consumer, so the deletion truly
  // overlaps the call.
  inside.get_future().wait();
  EngDeleteWnd(pwo);  // the consumer hears WOC_DELETE here, while its other call is still running
  // The object no longer counts as live, although the other call is still holding its pointer.
  EXPECT_EQ(engine.live_windows(), 0u);
  deleted.set_value();
  // Joining first makes the read of g_read_after free of a race and keeps the local promises alive
  // while the consumer uses them.
  gdi.join();
  EXPECT_EQ(g_read_after, R(10, 10, 50, 40));
}

TEST_F(Windows, DestroyedWindowsAndDeletedSurfacesTakeTheirObjects) {
  HWND other = reinterpret_cast<HWND>(0x10020);
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  wm.set_window(other, R(100, 50, 120, 60), Region(R(100, 50, 120, 60)));
  EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  EngCreateWnd(pso, other, Changed, WO_RGN_CLIENT, 0);
  // Gets the first notifications out of the way so that only the deletions are recorded below.
  wm.flush_pending();
  g_heard.clear();
  wm.destroy_window(hwnd);
  // Destroying the window closes with a WOC_CHANGED; deleting the surface, further down, sends
  // WOC_DELETE alone.
  EXPECT_EQ(Flags(), (std::vector<FLONG>{WOC_DELETE, WOC_CHANGED}));
  EXPECT_FALSE(wm.has_window(hwnd));
  EXPECT_EQ(engine.live_windows(), 1u);

  g_heard.clear();
  // The fixture's lock is given back before the surface is deleted.
  EngUnlockSurface(pso);
  EXPECT_TRUE(EngDeleteSurface(surf));
  EXPECT_EQ(Flags(), (std::vector<FLONG>{WOC_DELETE}));
  EXPECT_EQ(engine.live_windows(), 0u);
  pso = nullptr;
}

TEST_F(Windows, SpriteOverlapIsToldAndTeardownsBalance) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT | WO_SPRITE_NOTIFY, 0);
  wm.flush_pending();
  g_heard.clear();
  // Each change is a batch of its own, so each ends with its own WOC_CHANGED.
  wm.set_sprite_overlap(hwnd, true);
  wm.set_sprite_overlap(hwnd, false);
  EXPECT_EQ(Flags(), (std::vector<FLONG>{WOC_SPRITE_OVERLAP, WOC_CHANGED, WOC_SPRITE_NO_OVERLAP, WOC_CHANGED}));

  EXPECT_TRUE(EngControlSprites(pwo, ECS_TEARDOWN));
  EXPECT_EQ(wm.sprites_down(hwnd), 1);
  EXPECT_TRUE(EngControlSprites(pwo, ECS_REDRAW));
  // The one teardown is already matched, so a second redraw is refused and the count stays at 0
  // instead of going negative.
  EXPECT_FALSE(EngControlSprites(pwo, ECS_REDRAW));
  EXPECT_TRUE(Refused("without a teardown"));
  EXPECT_FALSE(EngControlSprites(pwo, 4));
  EXPECT_EQ(wm.sprites_down(hwnd), 0);
  // Only the two accepted calls are recorded, not the refused ones.
  EXPECT_EQ(wm.sprite_calls().size(), 2u);
  EngDeleteWnd(pwo);
}

}  // namespace

namespace {

// A consumer may keep the address of an object it deleted; a new object must not take that address over.
TEST_F(Windows, ADeletedObjectsAddressIsNotHandedOutAgainAtOnce) {
  wm.set_window(hwnd, R(110, 10, 150, 40), Region(R(110, 10, 150, 40)));
  WNDOBJ* stale = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  ASSERT_NE(stale, nullptr);
  EngDeleteWnd(stale);
  WNDOBJ* pwo = EngCreateWnd(pso, hwnd, Changed, WO_RGN_CLIENT, 0);
  ASSERT_NE(pwo, nullptr);
  // Were the address reused, the stale pointer would pass for the new object and the check below
  // could not catch it.
  EXPECT_NE(pwo, stale);
  EXPECT_DEATH(WNDOBJ_vSetConsumer(stale, nullptr), "not a live window object");
  EngDeleteWnd(pwo);
}

}  // namespace
