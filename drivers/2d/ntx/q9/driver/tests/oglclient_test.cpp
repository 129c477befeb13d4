// The OpenGL client services on a booted chip: sessions and the flip surface the drawing calls mirror
// into, read-back through the shared block, client objects and events, page maps and the register
// client, each driven by a test process playing the user-mode OpenGL driver through OPENGL_CMD, and the
// clean-ups the engine runs when that process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "tests/draw_rig.h"
#include "tq_events.h"
#include "tq_oglclient.h"

// The escape door (its header's names clash with the memory manager's, which the rig brings in).
extern "C" ULONG ulEscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

namespace {

// The service a request wants is picked by ulFunction in the request's header, not by the escape
// code, so every command in these tests travels through this single value.
constexpr ULONG OPENGL_CMD = 0x1100;
using sim::gdi::Clip;
using sim::gdi::Region;
using sim::nt::ProcessScope;

// The reference request answers 87 for this handle before it logs anything, so a test can check
// that a refused event leaves both the log and the driver's table as they were.
const HANDLE kBadEvent = reinterpret_cast<HANDLE>(ULONG_PTR{0x666});
// Locking this region fails before the region is logged, so it does not show up in g_log.locked.
constexpr ULONG kFailingRegion = 7;
constexpr ULONG kUnmappedRegion = 8;  // no page table in the caller's directory: answered {0, 0}
// LockFlip expects the heap value as the client of each lock it describes. The register tests
// therefore store the same value in memHeap.ulHandle, because the flip surface they cause to be
// built is locked through it.
constexpr ULONG kFlipHeap = 0x51, kFlipAllocation = 0x52;
// The pool offset LockFlip reports. The mirroring test finds it again in the low 22 bits of the
// destination word, counted in units of 1024 bytes: 0x800000 >> 10 is 0x2000.
constexpr ULONG kOglSecondAt = 0x800000;

// What the miniport was asked.
struct MiniportLog {
  // These hold the object pointers the test miniport gave out, not the handles: handle 0x20 is
  // logged as 0x1020. An entry in dereferenced or set can so be compared directly with one in
  // referenced.
  std::vector<PVOID> referenced, dereferenced, set;
  // Regions whose lock succeeded, in order. kUnmappedRegion counts as a success and is listed,
  // although its answer holds no lock and no address.
  std::vector<ULONG> locked;
  std::vector<std::vector<PVOID>> unlocked;  // the locks named in each release
};
MiniportLog g_log;

// The memory manager's lock of the flip target: the rig's second surface, as the test describes it.
struct FlipAnswer {
  // Any value but 0 is returned by LockFlip at once and leaves the surface description unfilled,
  // which plays a failed lock.
  ULONG result = 0;
  // The defaults describe a target the driver accepts next to a 320 x 240 primary, so a test that
  // does not care about refusals need not touch g_flip.
  ULONG format = 6;
  ULONG cx = 320, cy = 240;
};
FlipAnswer g_flip;
// LockFlip is a plain function in the memory manager's table and has no fixture to ask, so it
// reaches the rig through this pointer. The fixture's rig_ owns the object; the pointer is set
// only between the suite's set-up and tear-down.
tq_test::DrawRig* g_rig = nullptr;
// SetUp puts this into the CMMQS_ID_CMM_LOCK_SURFACE slot of g_mm. The flip surface the driver
// builds then lies on the rig's second surface, whose pixels a test can read directly.
ULONG LockFlip(CMM_CLIENT*, CMM_SURFACE_REQUEST* q, CMM_SURFACE_DESC* d) {
  if (g_flip.result) return g_flip.result;
  EXPECT_EQ(q->hClient, kFlipHeap);
  d->pvKernelAddress = g_rig->second().cpu;
  d->ulFormat = g_flip.format;
  d->ulWidth = g_flip.cx;
  d->ulHeight = g_flip.cy;
  d->ulPitch = static_cast<ULONG>(g_rig->second().pitch);
  d->ulPoolOffset = kOglSecondAt;
  return 0;
}

// One rig, one engine device and one miniport target serve the whole suite, while the PDEV, the
// logs and the processes are renewed for each test. Whatever a test changes outside the PDEV, such
// as chip registers or the rig's surface records, it must put back itself.
class OglClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<tq_test::DrawRig>();
    g_rig = rig_.get();
    auto& engine = sim::gdi::Engine::current();
    device_ = engine.create_device(nullptr, POINTL{});
    engine.set_device_pdev(device_, reinterpret_cast<DHPDEV>(rig_->pdev()));
    // The test miniport. It logs what the driver asks and answers in the caller's buffer; a first
    // result value other than 0 means the request failed, and then nothing is written to the
    // buffer.
    miniport_ = engine.add_ioctl_target([](DWORD code, void* buffer, ULONG in, ULONG out) {
      sim::gdi::IoctlResult r;
      switch (code) {
        case IOCTL_MP_REFERENCE_OBJECT: {
          MP_OBJECT_REQUEST q;
          std::memcpy(&q, buffer, sizeof q);
          if (in != sizeof q || out != sizeof q || q.pvObject == kBadEvent) return sim::gdi::IoctlResult{87, 0};
          // The object differs from the handle on purpose, so a driver that later set or released
          // the handle instead of the object would not match the log. Handle 0x14 becomes 0x1014.
          q.pvObject = static_cast<BYTE*>(q.pvObject) + 0x1000;
          g_log.referenced.push_back(q.pvObject);
          std::memcpy(buffer, &q, sizeof q);
          r.information = sizeof q;
          break;
        }
        // Both requests carry the same structure and need no answer; only the list that gets the
        // object differs.
        case IOCTL_MP_DEREFERENCE_OBJECT:
        case IOCTL_MP_SET_EVENT: {
          MP_OBJECT_REQUEST q;
          std::memcpy(&q, buffer, sizeof q);
          (code == IOCTL_MP_SET_EVENT ? g_log.set : g_log.dereferenced).push_back(q.pvObject);
          break;
        }
        case IOCTL_MP_LOCK_USER_PAGES: {
          ULONG region;
          std::memcpy(&region, buffer, sizeof region);
          if (region == kFailingRegion) return sim::gdi::IoctlResult{87, 0};
          g_log.locked.push_back(region);
          // Lock and address are both derived from the region, so a test can tell which region an
          // answer belongs to: region 5 gives lock 0x7005 and address 0x40005000.
          MP_USER_PAGE_TABLE t{reinterpret_cast<PVOID>(ULONG_PTR{0x7000} + region),
                               reinterpret_cast<PVOID>(ULONG_PTR{0x40000000} + region * 0x1000)};
          // The request still succeeds, but with both pointers null. The region has been logged by
          // now, which lets a test count how often the driver asked for it.
          if (region == kUnmappedRegion) t = MP_USER_PAGE_TABLE{};
          std::memcpy(buffer, &t, sizeof t);
          r.information = sizeof t;
          break;
        }
        case IOCTL_MP_UNLOCK_USER_PAGES: {
          auto* t = static_cast<MP_USER_PAGE_TABLES*>(buffer);
          // Empty slots of the table are skipped, yet the list is stored even when nothing is
          // left. A release of a map that held no locks therefore still counts as one entry, an
          // empty one.
          std::vector<PVOID> locks;
          for (PVOID l : t->apvLocks)
            if (l) locks.push_back(l);
          g_log.unlocked.push_back(locks);
          break;
        }
        default:
          // A request code the tests do not expect fails, so the driver cannot mistake it for a
          // success.
          return sim::gdi::IoctlResult{1, 0};
      }
      return r;
    });
  }
  static void TearDownTestSuite() {
    sim::gdi::Engine::current().remove_ioctl_target(miniport_);
    g_rig = nullptr;
    rig_.reset();
  }
  // Runs after the suite's set-up has built the device and the miniport. The whole PDEV is copied
  // first, because every assignment that follows, here and in the tests, is undone by writing that
  // copy back in TearDown.
  void SetUp() override {
    PDEV* p = pdev();
    saved_ = *p;
    p->hdev = device_;
    p->hDriver = miniport_;
    // The PDEV and the rig's screen object get the same handle, so that drawing on screen() counts
    // as drawing on the primary.
    p->hsurfPrimary = reinterpret_cast<HSURF>(0x4242);
    rig_->screen()->hsurf = p->hsurfPrimary;
    p->cxMode = 320;
    p->cyMode = 240;
    // The driver reads the view through this pointer, so a test changes the controllers in use by
    // writing view_: 1 is the first controller, 2 the second, 3 both. The pointer leads into the
    // fixture, so the saved PDEV has to be back before the fixture is destroyed.
    p->pulControllerMask = &view_;
    // g_mm is global and outlives the fixture, so the real entry is kept here and put back by
    // TearDown.
    saved_lock_ = g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE];
    g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE] = reinterpret_cast<PVOID>(&LockFlip);
    g_log = {};
    g_flip = {};
    app_ = kernel().processes().create("OGLAPP.EXE", 0);
  }
  // Order matters. Processes end first, while the PDEV still has its device and miniport, so their
  // clean-ups can reach both. The remaining driver state is freed next, and the PDEV copy goes
  // back last, since it overwrites the pointers that lead to that state.
  void TearDown() override {
    PDEV* p = pdev();
    // Some tests have ended this process already, so ending it a second time must be harmless.
    kernel().processes().end(app_);
    for (std::uint32_t pid : others_) kernel().processes().end(pid);
    vFreeOglClients(p);
    vDeleteSessionFlip(p);
    // These checks must come before the saved PDEV is written back: the copy would replace the
    // pointers and hide a session, client or map that a clean-up had left behind.
    EXPECT_EQ(p->pSessions, nullptr);
    EXPECT_EQ(p->pRegisterClients, nullptr);
    EXPECT_EQ(p->pPageMaps, nullptr);
    g_mm.apfn[CMMQS_ID_CMM_LOCK_SURFACE] = saved_lock_;
    rig_->screen()->hsurf = nullptr;
    *p = saved_;
  }

  static sim::nt::Kernel& kernel() { return rig_->chip().kernel(); }
  static PDEV* pdev() { return rig_->pdev(); }
  // Makes a second process for tests that need a stranger or another owner. It is remembered so
  // that TearDown ends it even when a test stops early at a failed assertion.
  std::uint32_t Other() {
    others_.push_back(kernel().processes().create("OTHER.EXE", 0));
    return others_.back();
  }
  // The memory belongs to the given process, but the test may also read and write it through the
  // returned pointer, which is how it prepares records and checks results.
  BYTE* UserMemory(std::uint32_t pid, std::size_t bytes) {
    return static_cast<BYTE*>(kernel().phys().user().allocate(pid, bytes));
  }

  // Sends one request as the user-mode driver would. The same structure is input and output, so
  // after the call r holds the answer; a test that reuses it clears it first. With cjOut 0 the
  // output pointer is null as well. The result is 1 for done and 0 for refused.
  template <class R>
  static ULONG Cmd(ULONG f, R& r, ULONG cjIn = sizeof(R), ULONG cjOut = sizeof(R)) {
    r.hdr.ulFunction = f;
    return ulEscapeDispatch(rig_->screen(), OPENGL_CMD, cjIn, &r, cjOut, cjOut ? &r : nullptr);
  }
  // Wraps the session command. The count is copied out only if asked for, and it comes from the
  // structure after the call, so it shows what the driver wrote there.
  static ULONG Session(ULONG sub, ULONG key = 0, ULONG heap = 0, ULONG alloc = 0, ULONG* clients = nullptr) {
    OGL_SESSION_REQUEST r{};
    r.ulSubCode = sub;
    r.ulKey = key;
    r.hHeap = heap;
    r.hAllocation = alloc;
    const ULONG result = Cmd(OGLCMD_SESSION, r);
    if (clients) *clients = r.cClients;
    return result;
  }
  // New sessions go to the front of the list, so the head is the newest one. It is null when no
  // session runs; tests call this only after a successful create.
  static OGL_SESSION* Newest() { return static_cast<OGL_SESSION*>(pdev()->pSessions); }

  static std::unique_ptr<tq_test::DrawRig> rig_;
  static HDEV device_;
  static HANDLE miniport_;
  PDEV saved_{};
  PVOID saved_lock_ = nullptr;
  ULONG view_ = 1;
  std::uint32_t app_ = 0;
  std::vector<std::uint32_t> others_;
};
std::unique_ptr<tq_test::DrawRig> OglClients::rig_;
HDEV OglClients::device_ = nullptr;
HANDLE OglClients::miniport_ = nullptr;

// Follows the flip target through creates, ends and drops. The target belongs to a single session:
// the second create removes the surface and both handles, and ending that session again does not
// bring them back.
TEST_F(OglClients, ASecondSessionDropsTheFlipTargetAndEndingOneLeavesNone) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  // Starts at a value no answer here would give, so the check for 1 shows that the driver really
  // wrote the count.
  ULONG clients = 99;
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 11, 0, 0, &clients), 1u);
  EXPECT_EQ(clients, 1u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  ASSERT_NE(p->psoSessionFlip, nullptr);
  // The surface's bits are the address LockFlip gave, which shows that the driver drew its
  // description from the lock and not from the primary.
  EXPECT_EQ(p->psoSessionFlip->pvScan0, rig_->second().cpu);
  EXPECT_EQ(p->ulFlipOffset, kOglSecondAt);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 12, 0, 0, &clients), 1u);
  EXPECT_EQ(clients, 2u);
  EXPECT_EQ(p->psoSessionFlip, nullptr);
  EXPECT_EQ(p->hFlipHeap, 0u);
  EXPECT_EQ(p->hFlipAllocation, 0u);
  EXPECT_EQ(Newest()->ulKey, 12u);
  ASSERT_EQ(Session(OGL_SESSION_END, 12, 0, 0, &clients), 1u);
  EXPECT_EQ(clients, 1u);
  EXPECT_EQ(p->psoSessionFlip, nullptr);  // one session again, but no target until it names one
  EXPECT_EQ(Session(OGL_SESSION_END, 99), 1u);  // no such key: nothing
  EXPECT_EQ(p->cSessions, 1u);
  EXPECT_EQ(Session(OGL_SESSION_NOP), 1u);
  // An unknown sub-code is refused with 0, unlike the no-operation code before it and the end of
  // an unknown key, which both answer 1 and change nothing.
  EXPECT_EQ(Session(5), 0u);
  EXPECT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, 0), 1u);  // half a target: nothing
  EXPECT_EQ(p->hFlipHeap, 0u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  EXPECT_NE(p->psoSessionFlip, nullptr);
  ASSERT_EQ(Session(OGL_SESSION_DROP_FLIP), 1u);
  EXPECT_EQ(p->psoSessionFlip, nullptr);
  // The client count follows the kind-1 use counter while one session runs and that counter is above 3.
  p->ulUseCount1 = 4;
  EXPECT_EQ(ulQueryClientCount(p), 4u);
  // The counter has to be above 3 to be used. At 4 the answer is 4; at 3 it falls back to the
  // number of sessions, which is 1 here.
  p->ulUseCount1 = 3;
  EXPECT_EQ(ulQueryClientCount(p), 1u);
  // The session's process ending ends the session.
  kernel().processes().end(app_);
  EXPECT_EQ(p->cSessions, 0u);
  EXPECT_EQ(p->pSessions, nullptr);
}

// The size must reach the primary's in both directions and the format must match. A larger target
// is fine, while 319 columns or 239 rows against 320 x 240 are not.
TEST_F(OglClients, AFlipTargetSmallerThanThePrimaryOrOfAnotherDepthIsRefused) {
  struct Case {
    const char* what;
    FlipAnswer answer;
    bool built;
  } cases[] = {
      {"the primary's size and depth", {0, 6, 320, 240}, true},
      {"larger", {0, 6, 320, 480}, true},
      {"one column short", {0, 6, 319, 240}, false},
      {"one row short", {0, 6, 320, 239}, false},
      {"16 bits a pixel", {0, 4, 320, 240}, false},
      {"an unknown format code", {0, 60, 320, 240}, false},
      {"the lock fails", {5, 6, 320, 240}, false},
  };
  PDEV* p = pdev();
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_flip = c.answer;
    // The command answers 1 whether or not the surface was built, so the outcome has to be read
    // from psoSessionFlip.
    EXPECT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
    EXPECT_EQ(p->psoSessionFlip != nullptr, c.built);
    // Drops the target between cases; otherwise a surface built by one case could be taken for the
    // result of the next.
    Session(OGL_SESSION_DROP_FLIP);
  }
}

// The answer is TRUE when the drawing lies wholly within the union of the newest session's
// rectangles, not when it merely touches them. The mirroring relies on this: TRUE means that the
// flip surface needs no copy of the call.
TEST_F(OglClients, TheClipTestAsksWhetherTheDrawingLiesWhollyInsideTheNewestSessionsRegion) {
  PDEV* p = pdev();
  const RECTL inside{10, 10, 20, 20}, half{90, 10, 110, 20}, outside{200, 200, 210, 210};
  Clip trivial = Clip::Trivial(inside);
  Clip rectIn = Clip::FromRegion(Region(RECTL{12, 12, 18, 18}));
  Clip rectHalf = Clip::FromRegion(Region(RECTL{95, 12, 105, 18}));
  const RECTL pieces[] = {{10, 10, 20, 20}, {30, 30, 40, 40}};
  Clip complexIn = Clip::FromRegion(Region::FromRects(pieces));
  const RECTL far[] = {{10, 10, 20, 20}, {150, 150, 160, 160}};
  Clip complexHalf = Clip::FromRegion(Region::FromRects(far));
  Clip empty = Clip::FromRegion(Region::FromRects(std::span<const RECTL>{}));
  empty.get()->iDComplexity = DC_COMPLEX;  // a complex clip that enumerates nothing

  EXPECT_FALSE(bClipMeetsSessionRegions(p, &inside, nullptr));  // no session
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  OGL_SESSION* s = Newest();
  // A rectangle or complex clip is tested in place of the drawing's rectangle. For example, the
  // rectangle 10 to 20 lies inside the region 0 to 100, but with a clip from column 95 to 105 the
  // answer is FALSE. Likewise a complex clip without pieces leaves nothing uncovered, so the
  // answer is TRUE even for a rectangle far outside.
  struct Case {
    const char* what;
    std::vector<RECTL> region;
    const RECTL* rect;
    CLIPOBJ* clip;
    bool inside;
  } cases[] = {
      {"no rectangles", {}, &inside, nullptr, false},
      {"no rectangle and a trivial clip", {{0, 0, 100, 100}}, nullptr, trivial.get(), false},
      {"one region rectangle, inside", {{0, 0, 100, 100}}, &inside, nullptr, true},
      {"one region rectangle, half outside", {{0, 0, 100, 100}}, &half, nullptr, false},
      {"one region rectangle, outside", {{0, 0, 100, 100}}, &outside, nullptr, false},
      {"one region rectangle, clip inside", {{0, 0, 100, 100}}, &half, rectIn.get(), true},
      {"one region rectangle, clip half outside", {{0, 0, 100, 100}}, &inside, rectHalf.get(), false},
      {"two region rectangles covering a half each", {{0, 0, 100, 100}, {100, 0, 200, 100}}, &half, nullptr, true},
      {"two region rectangles, a hole", {{0, 0, 95, 100}, {100, 0, 200, 100}}, &half, nullptr, false},
      {"complex clip, every piece inside", {{0, 0, 25, 25}, {25, 25, 50, 50}}, nullptr, complexIn.get(), true},
      {"complex clip, a piece outside", {{0, 0, 100, 100}}, nullptr, complexHalf.get(), false},
      {"complex clip with no pieces", {{0, 0, 1, 1}}, &outside, empty.get(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The region is written straight into the session record. The count is set for each case, so
    // rectangles left in arcl by an earlier case beyond that count play no part.
    s->cRects = static_cast<ULONG>(c.region.size());
    for (std::size_t i = 0; i < c.region.size(); ++i) s->arcl[i] = c.region[i];
    EXPECT_EQ(bClipMeetsSessionRegions(p, c.rect, c.clip) != FALSE, c.inside);
  }
  // Only the newest session counts.
  s->cRects = 0;
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 2), 1u);
  EXPECT_FALSE(bClipMeetsSessionRegions(p, &inside, nullptr));
}

// Checks both the pixels and the command stream: a mirrored fill shows up on the second surface
// and switches the destination there and back, an unmirrored one leaves the surface and the
// destination alone.
TEST_F(OglClients, DrawingOnThePrimaryIsMirroredIntoTheFlipSurfaceOutsideTheSessionsRegion) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  ASSERT_NE(p->psoSessionFlip, nullptr);
  Newest()->cRects = 1;
  Newest()->arcl[0] = RECTL{0, 0, 100, 100};
  auto& second = rig_->second();
  auto& primary = rig_->primary();
  // The flip surface starts at 0 and the colours used are not 0, so a pixel that reads 0 has not
  // been drawn on.
  std::memset(second.cpu, 0, static_cast<std::size_t>(second.pitch) * 240);
  // Rows are found by the surface's pitch and pixels are four bytes wide, so this works only for
  // 32-bit surfaces. The caller must have let the engine go idle, or it may read pixels not drawn
  // yet.
  auto pixel = [](tq_test::DeviceSurface& s, LONG x, LONG y) {
    ULONG v;
    std::memcpy(&v, s.cpu + y * s.pitch + 4 * x, sizeof v);
    return v;
  };
  struct Case {
    const char* what;
    RECTL rect;
    ULONG color;
    bool mirrored;
  } cases[] = {
      {"inside the session's region", {10, 10, 50, 50}, 0x00112233, false},
      {"half inside: mirrored whole", {90, 90, 150, 150}, 0x00445566, true},
      {"outside", {200, 200, 260, 230}, 0x00778899, true},
  };
  const ULONG base = ulReadRegister(p, 1464 * 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BRUSHOBJ brush{};
    brush.iSolidColor = c.color;
    RECTL r = c.rect;
    // Empties the recorded stream so that packets() later shows only what this one fill sent.
    rig_->clear_stream();
    // 0xF0F0 is the plain pattern copy, so the brush colour alone decides the pixels and they can
    // be compared with it directly.
    ASSERT_TRUE(DrvBitBlt(rig_->screen(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &brush, nullptr,
                          0xF0F0));
    rig_->idle();
    EXPECT_EQ(pixel(primary, c.rect.left, c.rect.top), c.color);
    EXPECT_EQ(pixel(primary, c.rect.right - 1, c.rect.bottom - 1), c.color);
    EXPECT_EQ(pixel(second, c.rect.left, c.rect.top), c.mirrored ? c.color : 0u);
    EXPECT_EQ(pixel(second, c.rect.right - 1, c.rect.bottom - 1), c.mirrored ? c.color : 0u);
    // Right and bottom are exclusive: the fill from 90 to 150 ends with pixel 149, and pixel (150,
    // 150) must still be 0.
    EXPECT_EQ(pixel(second, c.rect.right, c.rect.bottom), 0u);
    // The caller's rectangle has to come back unchanged, although a mirrored call uses it for two
    // surfaces.
    EXPECT_EQ(r.left, c.rect.left);
    // The flip surface's destination word, then the primary's own again.
    std::vector<ULONG> words;
    // Gathers the destination words in stream order. The order is part of the check, because a
    // mirror that left the flip surface as the destination would send later drawing there.
    for (const auto& pk : rig_->packets())
      if (!pk.command && pk.code == 1464) words.push_back(pk.words[1]);
    if (c.mirrored) {
      ASSERT_EQ(words.size(), 2u);
      // The low 22 bits hold the surface's offset in units of 1024 bytes: 0x2000 for the flip
      // surface at 0x800000, then 0x800 for the primary at 0x200000.
      EXPECT_EQ(words[0] & 0x3FFFFF, kOglSecondAt >> 10);
      EXPECT_EQ(words[1] & 0x3FFFFF, 0x200000u >> 10);
    } else {
      EXPECT_TRUE(words.empty());
    }
  }
  // The primary's record is the primary's again.
  EXPECT_EQ(primary.alloc.pvCpu, primary.cpu);
  EXPECT_EQ(primary.alloc.ulEngineOffset, 0x200000u);
  EXPECT_NE(p->psoSessionFlip, nullptr);
  (void)base;
}

// The caller names the screen in all three reads; which surface supplies the pixels depends on
// whether a flip surface exists and whether the primary is displayed.
TEST_F(OglClients, ReadingTheScreenWhileASessionShowsItsFlipSurfaceReadsThatSurface) {
  PDEV* p = pdev();
  auto& primary = rig_->primary();
  auto& second = rig_->second();
  // The processor writes the pixels below directly, so earlier engine work must be finished first
  // or it could overwrite them.
  rig_->idle();
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 4; ++x) {
      // The high part marks the surface, A for the primary and B for the second, and the low part
      // numbers the pixel from 0 to 15. A single value therefore tells both where it came from and
      // whether it landed in the right place.
      const ULONG a = 0x00A00000 + static_cast<ULONG>(y * 4 + x), b = 0x00B00000 + static_cast<ULONG>(y * 4 + x);
      std::memcpy(primary.cpu + y * primary.pitch + 4 * x, &a, 4);
      std::memcpy(second.cpu + y * second.pitch + 4 * x, &b, 4);
    }
  sim::gdi::testing::Bitmap out(4, 4, BMF_32BPP);
  auto read = [&] {
    RECTL r{0, 0, 4, 4};
    POINTL from{0, 0};
    EXPECT_TRUE(DrvCopyBits(out.so(), rig_->screen(), nullptr, nullptr, &r, &from));
    ULONG v;
    // Reads the last pixel of the 4 x 4 copy, row 3 and byte 12, which is column 3. Its number is
    // 3 * 4 + 3 = 15, hence the 0F in the expected values.
    std::memcpy(&v, static_cast<BYTE*>(out.so()->pvScan0) + 3 * out.so()->lDelta + 12, 4);
    return v;
  };
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  EXPECT_EQ(read(), 0x00A0000Fu);  // no flip surface
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  ASSERT_FALSE(bPrimaryIsDisplayed(p));  // a chip without the address masks: the primary is taken as hidden
  EXPECT_EQ(read(), 0x00B0000Fu);
  Session(OGL_SESSION_DROP_FLIP);
  EXPECT_EQ(read(), 0x00A0000Fu);
}

// The start address of each controller in the view is masked and compared with the primary's
// display offset; one controller that differs is enough for FALSE. Without a flip surface the
// answer is TRUE whatever the registers hold.
TEST_F(OglClients, ThePrimaryIsDisplayedWhenEveryControllerOfTheViewStartsOnIt) {
  PDEV* p = pdev();
  EXPECT_TRUE(bPrimaryIsDisplayed(p));  // no flip surface
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  const ULONG shown = 0x200000;
  rig_->primary().alloc.ulDisplayOffset = shown;
  // Registers belong to the chip, not to the PDEV copy that TearDown writes back, so this test has
  // to keep and restore them itself.
  const ULONG saved[2] = {ulReadRegister(p, 0x224), ulReadRegister(p, 0x324)}, caps4 = p->pCaps[4];
  // The capability word decides which high bits of the start are ignored. With 0x1000000, bit 27
  // is dropped, so 0x8200000 matches 0x200000; with 0x8, bit 27 still counts and makes a
  // difference, while bit 28 is dropped. A controller outside the view is not looked at, which is
  // why its start may be 0.
  struct Case {
    const char* what;
    ULONG caps4, view, start1, start2;
    bool displayed;
  } cases[] = {
      {"no address mask on this chip", 0, 1, shown, shown, false},
      {"second generation, high bits masked", 0x1000000, 1, shown | 0x8000000, 0, true},
      {"second generation, another start", 0x1000000, 1, shown + 0x1000, shown, false},
      {"3D-module generation, bit 27 kept", 0x8, 1, shown | 0x8000000, 0, false},
      {"3D-module generation, bit 28 masked", 0x8, 1, shown | 0x10000000, 0, true},
      {"both controllers, the second elsewhere", 0x8, 3, shown, shown + 0x1000, false},
      {"both controllers on the primary", 0x8, 3, shown, shown, true},
      {"the second controller only", 0x8, 2, 0, shown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p->pCaps[4] = c.caps4;
    // The driver sees this through pulControllerMask, so the next call already works with the new
    // set of controllers.
    view_ = c.view;
    vWriteRegister(p, 0x224, c.start1);
    vWriteRegister(p, 0x324, c.start2);
    EXPECT_EQ(bPrimaryIsDisplayed(p) != FALSE, c.displayed);
  }
  p->pCaps[4] = caps4;
  vWriteRegister(p, 0x224, saved[0]);
  vWriteRegister(p, 0x324, saved[1]);
  // The record belongs to the rig, which the following tests share, so the offset is cleared by
  // hand.
  rig_->primary().alloc.ulDisplayOffset = 0;
}

TEST_F(OglClients, TextOnThePrimaryIsMirroredIntoTheFlipSurfaceOutsideTheSessionsRegion) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  ASSERT_NE(p->psoSessionFlip, nullptr);
  Newest()->cRects = 1;
  Newest()->arcl[0] = RECTL{0, 0, 100, 100};
  auto& second = rig_->second();
  auto& primary = rig_->primary();
  rig_->idle();
  std::memset(second.cpu, 0, static_cast<std::size_t>(second.pitch) * 240);
  auto font = sim::gdi::Font::BuiltIn();
  struct Case {
    const char* what;
    POINTL at;
    bool mirrored;
  } cases[] = {{"inside the session's region", {10, 20}, false}, {"outside it", {150, 150}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::gdi::String text(*font, u"Mirror", c.at, 64);
    BRUSHOBJ fore{}, back{};
    fore.iSolidColor = 0x00FFFF00;
    back.iSolidColor = 0x00204060;
    // The box is the string's whole background, so the opaque rectangle and the glyphs together
    // paint every pixel compared below.
    RECTL box = text.get()->rclBkGround;
    POINTL org{0, 0};
    // 0x0D in both bytes is the copy-pen mix, so the two brushes replace the old pixels and what
    // was there before does not show through.
    ASSERT_TRUE(DrvTextOut(rig_->screen(), text.get(), font->object(), nullptr, nullptr, &box, &fore, &back, &org,
                           0x0D0D));
    rig_->idle();
    // The flip surface shows what the primary shows inside the string's box, or nothing.
    bool same = true, untouched = true;
    for (LONG y = box.top; y < box.bottom; ++y)
      for (LONG x = box.left; x < box.right; ++x) {
        // Both surfaces are read at the same position. As both brush colours differ from 0, a
        // surface the text did not reach cannot look like the primary by chance.
        ULONG a, b;
        std::memcpy(&a, primary.cpu + y * primary.pitch + 4 * x, 4);
        std::memcpy(&b, second.cpu + y * second.pitch + 4 * x, 4);
        same = same && a == b;
        untouched = untouched && b == 0;
      }
    // The two flags together exclude a half-done mirror: a copy lacking some pixels would be
    // neither the same as the primary nor untouched, and would fail in either case.
    EXPECT_EQ(same, c.mirrored);
    EXPECT_EQ(untouched, !c.mirrored);
  }
}

// Every drawing call of the second half mirrors too: the flip surface gets the same call where it reaches
// outside the newest session's region, and nothing where it lies wholly inside it. Primary and flip
// surface start alike, so a mirrored call leaves them alike.
TEST_F(OglClients, EveryDrawingCallOnThePrimaryIsMirroredOutsideTheSessionsRegion) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
  ASSERT_EQ(Session(OGL_SESSION_SET_FLIP, 0, kFlipHeap, kFlipAllocation), 1u);
  ASSERT_NE(p->psoSessionFlip, nullptr);
  Newest()->cRects = 1;
  Newest()->arcl[0] = RECTL{0, 0, 100, 100};
  auto& second = rig_->second();
  auto& primary = rig_->primary();
  sim::gdi::testing::Bitmap source(64, 64, BMF_32BPP);
  // The colour changes with both x and y, so a copy taken from a shifted or wrongly scaled source
  // differs visibly between the surfaces.
  for (LONG y = 0; y < 64; ++y)
    for (LONG x = 0; x < 64; ++x) source.set(x, y, (x * 0x0B0305u + y * 0x010711u) & 0xFFFFFF);
  // Each call draws into the 40 x 40 square at `at` (its bounds stay inside the square).
  using OglMirDraw = std::function<BOOL(SURFOBJ* screen, POINTL at)>;
  // Each entry is called with the screen and a corner, so one piece of drawing code runs at all
  // three places. The lambdas refer to the source bitmap above and must not outlive this test.
  struct Call {
    const char* name;
    OglMirDraw draw;
  } calls[] = {
      {"DrvStretchBlt",
       [&](SURFOBJ* so, POINTL at) {
         // 24 columns become 40 and 56 rows become 40, so one call has to stretch one way and
         // shrink the other.
         RECTL d{at.x, at.y, at.x + 40, at.y + 40}, s{0, 0, 24, 56};
         return DrvStretchBlt(so, source.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                              COLORONCOLOR);
       }},
      {"DrvTransparentBlt",
       [&](SURFOBJ* so, POINTL at) {
         RECTL d{at.x, at.y, at.x + 40, at.y + 40}, s{3, 3, 43, 43};
         // The transparent colour is taken from the source itself, at (5, 5). As the copy starts
         // at (3, 3), at least the pixel two right and two down from the corner is left out and
         // must keep the background on both surfaces.
         return DrvTransparentBlt(so, source.so(), nullptr, nullptr, &d, &s, source.get(5, 5), 0);
       }},
      {"DrvAlphaBlend",
       [&](SURFOBJ* so, POINTL at) {
         RECTL d{at.x, at.y, at.x + 40, at.y + 40}, s{0, 0, 40, 40};
         BLENDOBJ bo{};
         // A constant alpha of 0x90 mixes the source with what is already there. The surfaces can
         // end alike only because they begin with the same fill, which is why both are reset
         // before each call.
         bo.BlendFunction = BLENDFUNCTION{AC_SRC_OVER, 0, 0x90, 0};
         return DrvAlphaBlend(so, source.so(), nullptr, nullptr, &d, &s, &bo);
       }},
      {"DrvGradientFill",
       [&](SURFOBJ* so, POINTL at) {
         // Colour parts are 16-bit values here. The two vertices span the square, and the vertical
         // mode changes the colour from the top row to the bottom row.
         TRIVERTEX v[2] = {{at.x, at.y, 0xFF00, 0, 0x2000, 0}, {at.x + 40, at.y + 40, 0, 0xFF00, 0x8000, 0}};
         GRADIENT_RECT mesh{0, 1};
         RECTL e{at.x, at.y, at.x + 40, at.y + 40};
         POINTL org{0, 0};
         return DrvGradientFill(so, nullptr, nullptr, v, 2, &mesh, 1, &e, &org, GRADIENT_FILL_RECT_V);
       }},
      {"DrvPaint",
       [&](SURFOBJ* so, POINTL at) {
         // This call takes no rectangle, so the clip alone says where to paint; it is also the
         // only thing the test against the session's region can go by.
         Clip clip = Clip::FromRegion(Region(RECTL{at.x, at.y, at.x + 40, at.y + 40}));
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00A0B0C0;
         return DrvPaint(so, clip.get(), &brush, nullptr, 0x0D0D);
       }},
      {"DrvFillPath",
       [&](SURFOBJ* so, POINTL at) {
         sim::gdi::Path path;
         // Path points are fixed-point numbers with four fraction bits, hence the factor 16. The
         // triangle keeps one or two pixels away from the edge of the square, so nothing falls
         // outside the area compared.
         path.move_to((at.x + 2) * 16, (at.y + 1) * 16)
             .line_to((at.x + 38) * 16, (at.y + 20) * 16)
             .line_to((at.x + 5) * 16, (at.y + 38) * 16)
             .close();
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00305070;
         return DrvFillPath(so, path.get(), nullptr, &brush, nullptr, 0x0D0D, FP_ALTERNATEMODE);
       }},
      {"DrvLineTo",
       [&](SURFOBJ* so, POINTL at) {
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x00FF8040;
         // The bounds end one past the last point in both directions, as right and bottom are
         // exclusive: the line ends at (35, 30) and the bounds at (36, 31).
         RECTL b{at.x + 1, at.y + 2, at.x + 36, at.y + 31};
         return DrvLineTo(so, nullptr, &brush, at.x + 1, at.y + 2, at.x + 35, at.y + 30, &b, 0x0D0D);
       }},
      {"DrvStrokePath",
       [&](SURFOBJ* so, POINTL at) {
         sim::gdi::Path path;
         // Two connected segments that are left open, unlike the filled triangle, so the stroke
         // has both a corner and free ends.
         path.move_to((at.x + 3) * 16, (at.y + 3) * 16).line_to((at.x + 33) * 16, (at.y + 9) * 16).line_to(
             (at.x + 12) * 16, (at.y + 35) * 16);
         BRUSHOBJ brush{};
         brush.iSolidColor = 0x0040FF80;
         LINEATTRS la{};
         return DrvStrokePath(so, path.get(), nullptr, nullptr, &brush, nullptr, &la, 0x0D0D);
       }},
  };
  // With the region ending at 100, the square at (30, 30) ends at 70 and is inside, while the one
  // at (80, 70) reaches 120 and 110 and crosses both edges. The latter must be mirrored as a
  // whole, not just the part outside.
  struct Where {
    const char* what;
    POINTL at;
    bool mirrored;
  } places[] = {{"inside the session's region", {30, 30}, false},
                {"half inside", {80, 70}, true},
                {"outside it", {200, 150}, true}};
  // Eight calls at three places make 24 runs, and each starts from freshly filled surfaces, so one
  // failing run does not spoil the next.
  for (const Call& c : calls)
    for (const Where& w : places) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.what);
      rig_->idle();
      for (LONG y = 0; y < 240; ++y) {
        // Only the 320 visible pixels of a row are filled, whatever the pitch. The byte 0x21 gives
        // 0x21212121 for each pixel, the value that marks a pixel as not drawn.
        std::memset(primary.cpu + y * primary.pitch, 0x21, 320 * 4);
        std::memset(second.cpu + y * second.pitch, 0x21, 320 * 4);
      }
      ASSERT_TRUE(c.draw(rig_->screen(), w.at));
      rig_->idle();
      bool same = true, untouched = true, drawn = false;
      for (LONG y = w.at.y; y < w.at.y + 40; ++y)
        for (LONG x = w.at.x; x < w.at.x + 40; ++x) {
          ULONG a, b;
          std::memcpy(&a, primary.cpu + y * primary.pitch + 4 * x, 4);
          std::memcpy(&b, second.cpu + y * second.pitch + 4 * x, 4);
          same = same && a == b;
          untouched = untouched && b == 0x21212121u;
          drawn = drawn || a != 0x21212121u;
        }
      // Without this, a call that drew nothing on the primary could pass the inside case
      // unnoticed, because its flip surface would be untouched as well.
      EXPECT_TRUE(drawn);
      EXPECT_EQ(same, w.mirrored);
      EXPECT_EQ(untouched, !w.mirrored);
    }
  // The primary's record is the primary's again.
  EXPECT_EQ(primary.alloc.pvCpu, primary.cpu);
  EXPECT_NE(p->psoSessionFlip, nullptr);
}

// Each format is compared with the primary's own bytes, read through the processor, so the
// expected values do not pass through the code under test.
TEST_F(OglClients, ReadBackConvertsEachFormatAgainstTheScreen) {
  PDEV* p = pdev();
  auto& primary = rig_->primary();
  sim::gdi::testing::Bitmap ref(320, 240, BMF_32BPP);
  rig_->scramble(primary, ref, 7);
  rig_->idle();
  constexpr ULONG cx = 37, cy = 21;
  constexpr LONG x0 = 5, y0 = 9;
  auto src = [&](ULONG x, ULONG y, int byte) { return primary.cpu[(y0 + y) * primary.pitch + 4 * (x0 + x) + byte]; };
  ProcessScope in(app_);
  // A row of 37 pixels takes 148 bytes and the pitch is 160. The 12 spare bytes are where a write
  // past the end of a row would show.
  constexpr ULONG pitch = 4 * cx + 12;
  BYTE* user = UserMemory(app_, pitch * cy);
  ASSERT_NE(user, nullptr);
  // A shared block that holds four rows at a time, so the copy runs in passes.
  const SHARED_BLOCK block = p->aulSharedBlock;
  // At 192 bytes a row, 768 bytes hold four rows, so 21 rows take six passes and the last one
  // carries a single row. This also tests that the destination moves on correctly between passes.
  p->aulSharedBlock.cjSize = 4 * 192;
  p->aflDriverOptions[0] &= ~0x40000000u;  // the rig's switch: read-back needs the shared block
  struct Case {
    ULONG format;
    bool bottomUp;
    int bytes;     // written per pixel
    int order[4];  // source byte of each written byte
  } cases[] = {
      {OGL_READ_SWAP_RB, true, 4, {2, 1, 0, 3}}, {OGL_READ_BGR24, true, 3, {2, 1, 0, 0}},
      {OGL_READ_COPY32, true, 4, {0, 1, 2, 3}},  {OGL_READ_RGB24, true, 3, {0, 1, 2, 0}},
      {OGL_READ_BYTES, true, 1, {0, 0, 0, 0}},   {OGL_READ_TOP_DOWN, false, 4, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::memset(user, 0xAB, pitch * cy);
    OGL_READ_PIXELS_REQUEST r{};
    r.x = x0;
    r.y = y0;
    // The byte format counts its width in bytes, not pixels, so the same 37 pixels are asked for
    // as 148.
    r.cx = c.format == OGL_READ_BYTES ? cx * 4 : cx;
    r.cy = cy;
    r.flFormat = c.format;
    r.pvDest = user;
    r.lDestPitch = pitch;
    r.ulControl = p->ulBltControl | 0xCC0003;
    r.ulSrcPitchOffset = primary.alloc.ulPitchOffset;
    ASSERT_EQ(Cmd(OGLCMD_READ_PIXELS, r, sizeof r, 0), 1u);
    bool same = true;
    // The loops stop at the first wrong byte, so a broken format gives one message with its
    // position and not thousands.
    for (ULONG y = 0; y < cy && same; ++y) {
      // In the bottom-up formats source row 0 lands in the last destination row, number 20, and
      // source row 20 in row 0.
      const BYTE* row = user + (c.bottomUp ? cy - 1 - y : y) * pitch;
      for (ULONG x = 0; x < cx && same; ++x)
        for (int k = 0; k < (c.bytes == 1 ? 4 : c.bytes); ++k) {
          const BYTE want = c.bytes == 1 ? src(x, y, k) : src(x, y, c.order[k]);
          const BYTE got = c.bytes == 1 ? row[4 * x + k] : row[c.bytes * x + k];
          if (want != got) {
            ADD_FAILURE() << "row " << y << " pixel " << x << " byte " << k;
            same = false;
            break;
          }
        }
      const ULONG written = c.bytes == 1 ? 4 * cx : c.bytes * cx;
      // The byte after the row must still hold the fill: byte 148 for four bytes a pixel, byte 111
      // for three.
      EXPECT_EQ(row[written], 0xAB);  // nothing past the row
    }
  }
  // A format word with none of the six bits copies nothing.
  std::memset(user, 0xAB, pitch * cy);
  OGL_READ_PIXELS_REQUEST r{};
  r.cx = cx;
  r.cy = cy;
  r.flFormat = 0x4000;
  r.pvDest = user;
  r.lDestPitch = pitch;
  r.ulSrcPitchOffset = primary.alloc.ulPitchOffset;
  // The command still reports success, so only the untouched buffer tells that nothing was copied.
  EXPECT_EQ(Cmd(OGLCMD_READ_PIXELS, r, sizeof r, 0), 1u);
  EXPECT_EQ(user[0], 0xAB);
  p->aulSharedBlock = block;
}

TEST_F(OglClients, ReadBackRefusesWhatItCannotDoAndWritesNothing) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  BYTE* user = UserMemory(app_, 4096);
  std::memset(user, 0xAB, 4096);
  // The block's size is needed to build a row that is just one pixel too long for it: block / 4 +
  // 1 pixels of four bytes each.
  const ULONG block = p->aulSharedBlock.cjSize;
  p->aflDriverOptions[0] &= ~0x40000000u;  // the rig's switch: each case must fail on its own
  // The values sit close to a limit. 65 rows of 64 bytes need 4160 bytes and the caller has 4096.
  // With a pitch of 0x80000000, two rows come to 0 in 32-bit arithmetic, so a check on the wrapped
  // product would pass. Four rows from 0x7FFFFFFE run beyond the largest signed coordinate.
  struct Case {
    const char* what;
    ULONG cx, cy, pitch;
    PVOID dest;
    ULONG option1;
    LONG y = 0;
  } cases[] = {
      {"no width", 0, 4, 64, user, 0},
      {"no height", 4, 0, 64, user, 0},
      {"a row longer than the shared block", block / 4 + 1, 1, 4 * (block / 4 + 1), user, 0},
      {"rows past the caller's memory", 16, 65, 64, user, 0},
      {"a pitch that wraps", 16, 3, 0x80000000, user, 0},
      {"the largest height and pitch", 16, 0xFFFFFFFF, 0xFFFFFFFF, user, 0},
      {"memory the caller does not have", 4, 4, 64, reinterpret_cast<PVOID>(ULONG_PTR{0x10000}), 0},
      {"the shared block switched off", 4, 4, 64, user, 0x40000000},
      {"a negative source row", 4, 4, 64, user, 0, -1},
      {"rows past the coordinate range", 4, 4, 64, user, 0, 0x7FFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for this case only and removed at the end of the pass, so that the later cases do not
    // fail merely because of the switch.
    p->aflDriverOptions[0] |= c.option1;
    OGL_READ_PIXELS_REQUEST r{};
    r.cx = c.cx;
    r.cy = c.cy;
    r.y = c.y;
    r.flFormat = OGL_READ_COPY32;
    r.pvDest = c.dest;
    r.lDestPitch = c.pitch;
    r.ulSrcPitchOffset = rig_->primary().alloc.ulPitchOffset;
    rig_->clear_stream();
    EXPECT_EQ(Cmd(OGLCMD_READ_PIXELS, r, sizeof r, 0), 0u);
    // An empty stream shows that the refusal came before any command went to the engine, not after
    // a copy had already started.
    EXPECT_TRUE(rig_->stream().empty());
    p->aflDriverOptions[0] &= ~c.option1;
  }
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(user[i], 0xAB) << i;
}

// A request must match its expected input and output sizes exactly, longer ones included. The
// structures hold pointers, so the 32-bit layouts are shorter and are turned away by the same
// comparison.
TEST_F(OglClients, RequestsOfAnyOtherSizeAreRefused) {
  ProcessScope in(app_);
  struct Case {
    const char* what;
    ULONG f, cjIn, cjOut;
  } cases[] = {
      {"session, input one short", OGLCMD_SESSION, OGL_SESSION_REQUEST_SIZE - 1, OGL_SESSION_REQUEST_SIZE},
      {"session, output one long", OGLCMD_SESSION, OGL_SESSION_REQUEST_SIZE, OGL_SESSION_REQUEST_SIZE + 1},
      {"read-back, one long", OGLCMD_READ_PIXELS, OGL_READ_PIXELS_REQUEST_SIZE + 1, 0},
      {"client object, no output", OGLCMD_CLIENT_OBJECT, OGL_CLIENT_OBJECT_REQUEST_SIZE, 0},
      {"map, the 32-bit layout", OGLCMD_MAP_OBJECT, 24, 24},
      {"unmap, the 32-bit layout", OGLCMD_UNMAP_OBJECT, 20, 0},
      {"register, output short", OGLCMD_REGISTER, OGL_REGISTER_REQUEST_SIZE, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> in(64, 0), out(64, 0xEE);
    // The function number is the first word of a request. The rest stays 0, since the size alone
    // must decide and nothing else should be read.
    std::memcpy(in.data(), &c.f, 4);
    EXPECT_EQ(ulEscapeDispatch(rig_->screen(), OPENGL_CMD, c.cjIn, in.data(), c.cjOut, out.data()), 0u);
    // The output was filled with 0xEE beforehand, so an answer written in spite of the refusal
    // would be seen.
    EXPECT_EQ(out[0], 0xEE);
  }
  EXPECT_EQ(pdev()->cSessions, 0u);
  EXPECT_EQ(pdev()->oglClients.aulCounts[2], 0u);
}

// In aulCounts, entry 0 is the number of events held, entry 1 the capacity of the event table and
// entry 2 the number of client objects. Indexes handed to the program start at 1.
TEST_F(OglClients, EventAndClientTablesGrowBySixteenAndRefuseIndexesOutside) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  auto event = [](HANDLE h, ULONG* index) {
    OGL_CLIENT_OBJECT_REQUEST r{};
    r.ulSubCode = OGL_CLIENT_ADD_EVENT;
    r.hEvent = h;
    const ULONG result = Cmd(OGLCMD_CLIENT_OBJECT, r);
    *index = r.ulIndex;
    return result;
  };
  auto remove = [](ULONG sub, ULONG index) {
    OGL_CLIENT_OBJECT_REQUEST r{};
    r.ulSubCode = sub;
    r.ulIndex = index;
    return Cmd(OGLCMD_CLIENT_OBJECT, r);
  };
  // The handles are 4, 8 and so on up to 68. The first sixteen events fill the first table; the
  // seventeenth makes it grow to 32 without changing the indexes given out earlier.
  for (ULONG i = 1; i <= 17; ++i) {
    ULONG index = 0;
    ASSERT_EQ(event(reinterpret_cast<HANDLE>(ULONG_PTR{4} * i), &index), 1u);
    EXPECT_EQ(index, i);
    EXPECT_EQ(p->oglClients.aulCounts[1], i <= 16 ? 16u : 32u);
  }
  ULONG index = 0;
  EXPECT_EQ(event(kBadEvent, &index), 0u);  // the miniport refuses the handle: nothing kept
  EXPECT_EQ(p->oglClients.aulCounts[0], 17u);
  // The limit is the capacity, not the number in use: with 32 slots, index 32 is accepted though
  // empty, while 0 and 33 are refused. Deleting slot 5 twice answers 1 both times. Object index 0
  // is accepted here only because no object table exists yet.
  struct Case {
    ULONG sub, index, result;
  } cases[] = {
      {OGL_CLIENT_DELETE_EVENT, 0, 0},  {OGL_CLIENT_DELETE_EVENT, 33, 0}, {OGL_CLIENT_DELETE_EVENT, 32, 1},
      {OGL_CLIENT_DELETE_EVENT, 5, 1},  {OGL_CLIENT_DELETE_EVENT, 5, 1},  {OGL_CLIENT_DELETE_OBJECT, 0, 1},
      {OGL_CLIENT_DELETE_OBJECT, 1, 1}, {9, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(remove(c.sub, c.index), c.result);
  }
  EXPECT_EQ(p->oglClients.aulCounts[0], 16u);
  ASSERT_EQ(g_log.dereferenced.size(), 1u);  // slot 5 once; the empty ones call nothing
  // Slot 5 holds the fifth event referenced, which is entry 4 of the log.
  EXPECT_EQ(g_log.dereferenced[0], g_log.referenced[4]);
  ASSERT_EQ(event(reinterpret_cast<HANDLE>(0x400), &index), 1u);
  EXPECT_EQ(index, 5u);  // the first empty slot
  // Client objects: index 0 and one past the capacity are refused once the table exists.
  OGL_CLIENT_OBJECT_REQUEST r{};
  r.ulSubCode = OGL_CLIENT_ADD_OBJECT;
  r.pvShared = UserMemory(app_, 4096);
  ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
  EXPECT_EQ(r.ulIndex, 1u);
  // The same call answered 1 earlier in this test; now that the table exists, index 0 is checked
  // and refused.
  EXPECT_EQ(remove(OGL_CLIENT_DELETE_OBJECT, 0), 0u);
  EXPECT_EQ(remove(OGL_CLIENT_DELETE_OBJECT, 17), 0u);
  EXPECT_EQ(remove(OGL_CLIENT_DELETE_OBJECT, 1), 1u);
  // Seventeen events are still in the table at this point, so it is the client object and not the
  // event that has a driver object with the engine.
  EXPECT_EQ(sim::gdi::Engine::current().driver_objects_of(app_), 0u);
}

TEST_F(OglClients, AProcessEndSetsTheEventItAskedForClearsItsRecordAndFreesItsObjects) {
  PDEV* p = pdev();
  const std::uint32_t other = Other();
  BYTE* shared = nullptr;
  ULONG mine = 0;
  {
    ProcessScope in(other);  // another process's event survives
    OGL_CLIENT_OBJECT_REQUEST r{};
    r.ulSubCode = OGL_CLIENT_ADD_EVENT;
    r.hEvent = reinterpret_cast<HANDLE>(0x10);
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
  }
  {
    ProcessScope in(app_);
    OGL_CLIENT_OBJECT_REQUEST r{};
    r.ulSubCode = OGL_CLIENT_ADD_EVENT;
    r.hEvent = reinterpret_cast<HANDLE>(0x20);
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
    // The other process took the first slot, so the index is kept from the answer and not assumed
    // to be 1.
    mine = r.ulIndex;
    r.hEvent = reinterpret_cast<HANDLE>(0x24);  // not named by the record: dereferenced, not set
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
    shared = UserMemory(app_, 4096);
    // The first word of the shared record names the event by its index and carries the flag asking
    // for it to be set. The second value goes to byte 64, which is word 16, to show that the
    // clean-up clears that word too.
    const ULONG w0 = mine | OGL_SHARED_SET_EVENT, w16 = 0x1234;
    std::memcpy(shared, &w0, 4);
    std::memcpy(shared + 64, &w16, 4);
    // The structure still holds the answer to the last event request, so it is cleared before it
    // serves as another kind of request.
    r = {};
    r.ulSubCode = OGL_CLIENT_ADD_OBJECT;
    r.pvShared = shared;
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
    EXPECT_EQ(r.pvShared, shared);
    // The record is read while the process still has its memory (the engine's clean-ups run first).
    ULONG after[2] = {1, 1};
    // Both words start at 1 in the test's own array, so reading 0 afterwards shows that the hook
    // ran and that the driver had cleared the record by then.
    const auto hook = kernel().processes().add_exit_hook([&](std::uint32_t pid) {
      if (pid != app_) return;
      std::memcpy(&after[0], shared, 4);
      std::memcpy(&after[1], shared + 64, 4);
    }, true);
    kernel().processes().end(app_);
    kernel().processes().remove_exit_hook(hook);
    EXPECT_EQ(after[0], 0u);
    EXPECT_EQ(after[1], 0u);
  }
  ASSERT_EQ(g_log.set.size(), 1u);
  // This process's first event was the second one referenced overall, so it is entry 1 of the log.
  // Its other event is only released.
  EXPECT_EQ(g_log.set[0], g_log.referenced[1]);
  EXPECT_EQ(g_log.dereferenced.size(), 2u);
  EXPECT_EQ(p->oglClients.aulCounts[0], 1u);  // the other process's event
  EXPECT_EQ(p->oglClients.aulCounts[2], 0u);
  EXPECT_EQ(sim::gdi::Engine::current().driver_objects_of(app_), 0u);
}

TEST_F(OglClients, AFaultOnTheSharedRecordStillDeletesTheEvent) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  OGL_CLIENT_OBJECT_REQUEST r{};
  r.ulSubCode = OGL_CLIENT_ADD_EVENT;
  r.hEvent = reinterpret_cast<HANDLE>(0x20);
  ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
  r = {};
  r.ulSubCode = OGL_CLIENT_ADD_OBJECT;
  // Adding the object succeeds with this address, so the bad record comes to light only at the
  // process's end, where the driver must survive the fault.
  r.pvShared = reinterpret_cast<PVOID>(ULONG_PTR{0x10000});  // nothing there
  ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
  kernel().processes().end(app_);
  // The index of the event to set stands in the record that could not be read, so nothing is set,
  // but the event's reference is still given back.
  EXPECT_TRUE(g_log.set.empty());
  EXPECT_EQ(g_log.dereferenced.size(), 1u);
  EXPECT_EQ(p->oglClients.aulCounts[0], 0u);
  EXPECT_EQ(p->oglClients.aulCounts[2], 0u);
}

TEST_F(OglClients, PageMapsServeOnlyTheirOwnProcessAndTheirRegions) {
  PDEV* p = pdev();
  const std::uint32_t other = Other();
  // The whole answer is copied out, refused or not, because the refusals below also check that the
  // reference and address come back as 0.
  auto map = [](ULONG_PTR ref, ULONG region, OGL_MAP_REQUEST* out) {
    OGL_MAP_REQUEST r{};
    r.ulReference = ref;
    r.ulRegion = region;
    const ULONG result = Cmd(OGLCMD_MAP_OBJECT, r);
    *out = r;
    return result;
  };
  auto unmap = [](ULONG_PTR ref) {
    OGL_UNMAP_REQUEST r{};
    r.ulReference = ref;
    return Cmd(OGLCMD_UNMAP_OBJECT, r, sizeof r, 0);
  };
  OGL_MAP_REQUEST out{};
  ULONG_PTR ref = 0;
  {
    ProcessScope in(app_);
    // A reference of 0 asks for a new map. The answer carries the reference to use from then on.
    ASSERT_EQ(map(0, 5, &out), 1u);
    ref = out.ulReference;
    EXPECT_NE(ref, 0u);
    EXPECT_EQ(out.pvMapped, reinterpret_cast<PVOID>(ULONG_PTR{0x40005000}));
    ASSERT_EQ(map(ref, 5, &out), 1u);  // mapped already: the kept address, no reference
    EXPECT_EQ(out.ulReference, 0u);
    EXPECT_EQ(out.pvMapped, reinterpret_cast<PVOID>(ULONG_PTR{0x40005000}));
    // The second request for region 5 was answered from the map, so the miniport has still seen
    // just one lock.
    EXPECT_EQ(g_log.locked.size(), 1u);
    // 1023 is the highest region a map takes; 1024 is refused below, for an existing map and for a
    // new one.
    ASSERT_EQ(map(ref, 1023, &out), 1u);
    EXPECT_EQ(out.ulReference, ref);
    struct Case {
      const char* what;
      ULONG_PTR ref;
      ULONG region;
    } refused[] = {
        {"region 1024", ref, 1024},
        {"region 1024, new object", 0, 1024},
        {"a reference never handed out", ref + 8, 6},
        {"the miniport refuses", ref, kFailingRegion},
        {"the miniport refuses a new object", 0, kFailingRegion},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(map(c.ref, c.region, &out), 0u);
      // The reference sent in must not be left in the answer, or a program could take a refused
      // request for a mapped one.
      EXPECT_EQ(out.ulReference, 0u);
      EXPECT_EQ(out.pvMapped, nullptr);
    }
    EXPECT_EQ(unmap(ref + 8), 0u);
    EXPECT_EQ(unmap(0), 1u);
    // A region the caller has no page table for: done, address 0, and asked again next time.
    ASSERT_EQ(map(ref, kUnmappedRegion, &out), 1u);
    EXPECT_EQ(out.ulReference, ref);
    EXPECT_EQ(out.pvMapped, nullptr);
    ASSERT_EQ(map(ref, kUnmappedRegion, &out), 1u);
    // A null address is not remembered as a mapping, so the second request went to the miniport
    // again. A region with an address is asked for once.
    EXPECT_EQ(std::count(g_log.locked.begin(), g_log.locked.end(), kUnmappedRegion), 2);
    OGL_MAP_REQUEST empty{};
    ASSERT_EQ(map(0, kUnmappedRegion, &empty), 1u);  // a new object holding nothing yet
    EXPECT_NE(empty.ulReference, 0u);
    EXPECT_EQ(empty.pvMapped, nullptr);
    EXPECT_EQ(unmap(empty.ulReference), 1u);
    ASSERT_EQ(g_log.unlocked.size(), 1u);
    EXPECT_TRUE(g_log.unlocked[0].empty());  // nothing was locked for it
    // Emptied so that the next block can count its own release from one.
    g_log.unlocked.clear();
  }
  {
    ProcessScope in(other);  // another process's reference
    // The reference is valid, but only for the process that made the map, so both adding a region
    // to it and releasing it are refused here.
    EXPECT_EQ(map(ref, 6, &out), 0u);
    EXPECT_EQ(unmap(ref), 0u);
    ASSERT_EQ(map(0, 9, &out), 1u);
    EXPECT_EQ(unmap(out.ulReference), 1u);
    ASSERT_EQ(g_log.unlocked.size(), 1u);
    EXPECT_EQ(g_log.unlocked[0], std::vector<PVOID>{reinterpret_cast<PVOID>(ULONG_PTR{0x7000 + 9})});
  }
  // The process end releases the map with both of its locks.
  kernel().processes().end(app_);
  // The other process's release comes first and the map of the ended process second. There is no
  // third entry, so the request for a new map that the miniport refused left no map behind.
  ASSERT_EQ(g_log.unlocked.size(), 2u);
  // These are the locks of regions 5 and 1023. The region without a page table gave no lock, and
  // the failing one was never added.
  EXPECT_EQ(g_log.unlocked[1].size(), 2u);
  EXPECT_EQ(p->pPageMaps, nullptr);
}

// A program's reference to its page map is a number of the driver's, never the map's kernel address; that
// address handed back as a reference is refused.
TEST_F(OglClients, APageMapReferenceIsNoKernelAddress) {
  PDEV* p = pdev();
  ProcessScope in(app_);
  OGL_MAP_REQUEST first{};
  first.ulRegion = 5;
  ASSERT_EQ(Cmd(OGLCMD_MAP_OBJECT, first), 1u);
  OGL_MAP_REQUEST second{};
  second.ulRegion = 6;
  ASSERT_EQ(Cmd(OGLCMD_MAP_OBJECT, second), 1u);
  ASSERT_NE(p->pPageMaps, nullptr);
  // Maps are linked with the newest first, so the head belongs to the second request and the one
  // after it to the first.
  const auto* newest = static_cast<const OGL_PAGE_MAP*>(p->pPageMaps);
  const auto* oldest = newest->pNext;
  ASSERT_NE(oldest, nullptr);
  EXPECT_NE(first.ulReference, reinterpret_cast<ULONG_PTR>(oldest));
  EXPECT_NE(second.ulReference, reinterpret_cast<ULONG_PTR>(newest));
  EXPECT_NE(first.ulReference, second.ulReference);
  OGL_MAP_REQUEST forged{};
  forged.ulReference = reinterpret_cast<ULONG_PTR>(newest);
  forged.ulRegion = 7;
  EXPECT_EQ(Cmd(OGLCMD_MAP_OBJECT, forged), 0u);
  OGL_UNMAP_REQUEST unmap{};
  unmap.ulReference = reinterpret_cast<ULONG_PTR>(oldest);
  EXPECT_EQ(Cmd(OGLCMD_UNMAP_OBJECT, unmap, sizeof unmap, 0), 0u);
  // The real references still work after the refused attempts, which shows that those attempts
  // neither released nor changed a map.
  for (ULONG_PTR ref : {first.ulReference, second.ulReference}) {
    unmap.ulReference = ref;
    EXPECT_EQ(Cmd(OGLCMD_UNMAP_OBJECT, unmap, sizeof unmap, 0), 1u);
  }
  EXPECT_EQ(p->pPageMaps, nullptr);
}

// The rig's primary and second surface given the size the surface table gives them when the visual
// enhancements ask for marker lines (the mode's rows and one more), for the scope.
struct SizedWithExtraLine {
  // The size is the pitch times one row more than the surface's height, which makes room for a
  // marker line directly below the picture.
  SizedWithExtraLine() {
    for (tq_test::DeviceSurface* s : surfaces()) s->alloc.cjSize = static_cast<ULONG>(s->pitch) * (s->alloc.cy + 1);
  }
  // The surfaces belong to the rig shared by the suite, so the size goes back to 0 when the scope
  // ends, also after a failed assertion.
  ~SizedWithExtraLine() {
    for (tq_test::DeviceSurface* s : surfaces()) s->alloc.cjSize = 0;
  }
  static std::vector<tq_test::DeviceSurface*> surfaces() { return {&g_rig->primary(), &g_rig->second()}; }
};

// The registers change when the first client arrives and change back when the last one leaves. The
// clients between only move the counter, or each of them would add another line to the timing.
TEST_F(OglClients, TheRegisterClientChangesTheControllersOnceAndTheLastEndPutsThemBack) {
  PDEV* p = pdev();
  auto reg = [&](ULONG off) { return ulReadRegister(p, off); };
  OGL_REGISTER_REQUEST r{};
  {
    ProcessScope in(app_);
    // pSecond is not set yet. The request is refused, and no client may be counted for it.
    EXPECT_EQ(Cmd(OGLCMD_REGISTER, r), 0u);  // no second surface
  }
  p->pSecond = &rig_->second().surf;
  p->memHeap.ulHandle = kFlipHeap;
  p->ulVisualEnhancements = 2;
  // Both controllers are in the view, so the registers at 0x3xx must follow those at 0x2xx.
  view_ = 3;
  // Both allocations as the surface table makes them with this option: one line below the mode's.
  SizedWithExtraLine extra;
  const ULONG before[5] = {reg(0x228), reg(0x208), reg(0x20C), reg(0x328), reg(0x308)};
  const std::uint32_t other = Other();
  // One process registers twice and another once. Each request counts as a user of its own, which
  // gives three.
  for (std::uint32_t pid : {app_, app_, other}) {
    ProcessScope in(pid);
    r = {};
    ASSERT_EQ(Cmd(OGLCMD_REGISTER, r), 1u);
    EXPECT_EQ(r.ulSecond, 1u);
  }
  EXPECT_EQ(p->cRegisterUsers, 3u);
  ASSERT_NE(p->psoSessionFlip, nullptr);
  EXPECT_EQ(reinterpret_cast<SURF*>(p->psoSessionFlip->dhsurf), p->pSecond);
  EXPECT_EQ(reg(0x228), before[0] | 0x20000);
  // Adding 0x10001 raises the upper and the lower half of the register by one each. One added
  // line, and not three, shows that only the first client changed it.
  EXPECT_EQ(reg(0x208), before[1] + 0x10001);
  EXPECT_EQ(reg(0x20C), before[2] + 1);
  EXPECT_EQ(reg(0x328), before[3] | 0x20000);
  EXPECT_EQ(reg(0x308), before[4] + 0x10001);
  // Marker lines below the last mode line: a quarter on the primary, three quarters on the second surface.
  auto marker = [](tq_test::DeviceSurface& s, LONG x) {
    // Row 240 is the first one below the 240 rows of the mode. A quarter of 320 columns ends with
    // column 79, three quarters with column 239.
    ULONG v;
    std::memcpy(&v, s.cpu + 240 * s.pitch + 4 * x, 4);
    return v;
  };
  EXPECT_EQ(marker(rig_->primary(), 79), 0xFFu);
  EXPECT_EQ(marker(rig_->primary(), 80), 0u);
  EXPECT_EQ(marker(rig_->second(), 239), 0xFFu);
  EXPECT_EQ(marker(rig_->second(), 240), 0u);
  kernel().processes().end(app_);
  // The end of the first process takes both of its registrations away. One client is left, so the
  // registers stay as they are.
  EXPECT_EQ(p->cRegisterUsers, 1u);
  EXPECT_EQ(reg(0x228), before[0] | 0x20000);
  kernel().processes().end(other);
  EXPECT_EQ(p->cRegisterUsers, 0u);
  // The mask clears bits 17 to 20 on the first controller, while on the second only bit 17 goes,
  // so the two checks are different on purpose.
  EXPECT_EQ(reg(0x228), before[0] & 0xFFE1FFFF);
  EXPECT_EQ(reg(0x208), before[1]);
  EXPECT_EQ(reg(0x20C), before[2]);
  EXPECT_EQ(reg(0x328), before[3] & ~0x20000u);
  EXPECT_EQ(reg(0x308), before[4]);
  EXPECT_EQ(p->psoSessionFlip, nullptr);
  EXPECT_EQ(p->hFlipHeap, kFlipHeap);  // the target stays
}

// On a screen turned by a quarter the allocations are the mode turned: the marker lines' row lies past
// their end and is not written, while the controllers still change.
TEST_F(OglClients, MarkerLinesAreNeverWrittenPastTheirAllocation) {
  PDEV* p = pdev();
  p->pSecond = &rig_->second().surf;
  p->memHeap.ulHandle = kFlipHeap;
  p->ulVisualEnhancements = 2;
  p->cxMode = 240;  // the 320 x 240 desktop scanned out upright as 240 x 320
  p->cyMode = 320;
  SizedWithExtraLine extra;
  std::vector<std::vector<BYTE>> kept;
  for (tq_test::DeviceSurface* s : SizedWithExtraLine::surfaces()) {
    // Row 320 is where the marker line of a 320-row mode would go. The rig's surface does not own
    // that memory, so its content is kept, and put back once the check is done.
    BYTE* row = s->cpu + 320 * s->pitch;
    kept.emplace_back(row, row + 4 * 240);
    std::memset(row, 0xAB, 4 * 240);
  }
  const ULONG before = ulReadRegister(p, 0x228);
  {
    ProcessScope in(app_);
    OGL_REGISTER_REQUEST r{};
    ASSERT_EQ(Cmd(OGLCMD_REGISTER, r), 1u);
  }
  EXPECT_EQ(ulReadRegister(p, 0x228), before | 0x20000);
  for (tq_test::DeviceSurface* s : SizedWithExtraLine::surfaces()) {
    const BYTE* row = s->cpu + 320 * s->pitch;
    EXPECT_TRUE(std::all_of(row, row + 4 * 240, [](BYTE b) { return b == 0xAB; }));
  }
  kernel().processes().end(app_);
  // Leaving must undo the controllers' change even though no marker line was ever written.
  EXPECT_EQ(ulReadRegister(p, 0x228), before & 0xFFE1FFFF);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    tq_test::DeviceSurface* s = SizedWithExtraLine::surfaces()[i];
    std::memcpy(s->cpu + 320 * s->pitch, kept[i].data(), kept[i].size());
  }
  // Leaving clears more bits than registering set, so the register may differ from its old value
  // and is written back.
  vWriteRegister(p, 0x228, before);
}

// The miniport sets a mode (a mode change, a restore, a power-up or a recovery) while a register client
// holds the controllers: the new mode's timing has no extra line, so the last client's end takes none from
// it, and only the display-control bits go.
TEST_F(OglClients, TheLastRegisterClientsEndLeavesATimingAModeSetReplaced) {
  PDEV* p = pdev();
  p->pSecond = &rig_->second().surf;
  p->memHeap.ulHandle = kFlipHeap;
  p->ulVisualEnhancements = 2;
  view_ = 3;
  SizedWithExtraLine extra;
  const ULONG control[2] = {ulReadRegister(p, 0x228), ulReadRegister(p, 0x328)};
  {
    ProcessScope in(app_);
    OGL_REGISTER_REQUEST r{};
    ASSERT_EQ(Cmd(OGLCMD_REGISTER, r), 1u);
  }
  // The miniport programs the first controller for a new mode; the second keeps the timing with the line.
  const ULONG fresh[2] = {0x02FF03FFu, 0x0320u};
  // Only the first controller gets a new timing. The test thus has one controller whose line must
  // stay and one whose line must still be removed.
  vWriteRegister(p, 0x208, fresh[0]);
  vWriteRegister(p, 0x20C, fresh[1]);
  // Read after the client registered, so these values contain the extra line; the expected values
  // after the end are one lower in each field.
  const ULONG second[2] = {ulReadRegister(p, 0x308), ulReadRegister(p, 0x30C)};
  kernel().processes().end(app_);
  EXPECT_EQ(ulReadRegister(p, 0x208), fresh[0]);
  EXPECT_EQ(ulReadRegister(p, 0x20C), fresh[1]);
  EXPECT_EQ(ulReadRegister(p, 0x308), second[0] - 0x10001);
  EXPECT_EQ(ulReadRegister(p, 0x30C), second[1] - 1);
  EXPECT_EQ(ulReadRegister(p, 0x228), control[0] & 0xFFE1FFFF);
  EXPECT_EQ(ulReadRegister(p, 0x328), control[1] & ~0x20000u);
}

TEST_F(OglClients, ARegisterClientWhoseFlipFailedPutsNothingBack) {
  PDEV* p = pdev();
  p->pSecond = &rig_->second().surf;
  p->memHeap.ulHandle = kFlipHeap;
  p->ulVisualEnhancements = 2;
  // The lock fails, so no flip surface is built, but the command still answers 1 and the client is
  // registered. Its end must therefore know that it had changed nothing.
  g_flip.result = 5;
  // The first value already includes bit 17, the bit a working client would set. If the end
  // cleared it anyway, the comparison below would fail.
  const ULONG before[3] = {ulReadRegister(p, 0x228) | 0x20000, ulReadRegister(p, 0x208), ulReadRegister(p, 0x20C)};
  vWriteRegister(p, 0x228, before[0]);  // set by someone else: must survive
  {
    ProcessScope in(app_);
    OGL_REGISTER_REQUEST r{};
    ASSERT_EQ(Cmd(OGLCMD_REGISTER, r), 1u);
  }
  EXPECT_EQ(p->psoSessionFlip, nullptr);
  kernel().processes().end(app_);
  EXPECT_EQ(ulReadRegister(p, 0x228), before[0]);
  EXPECT_EQ(ulReadRegister(p, 0x208), before[1]);
  EXPECT_EQ(ulReadRegister(p, 0x20C), before[2]);
  vWriteRegister(p, 0x228, before[0] & ~0x20000u);
}

// A mode change is refused for a PDEV that is not one (either side), and from tiled display mode unless the
// board has both views set, or the fourth option word allows it (with no kind-2 user, or always); a refused
// reset moves nothing.
TEST_F(OglClients, AResetIsRefusedForABadPdevAndFromTiledModeUnlessAllowed) {
  PDEV* p = pdev();
  auto fresh = std::make_unique<PDEV>();
  std::memset(fresh.get(), 0, sizeof(PDEV));
  PDEV* q = fresh.get();
  q->ulSignature = PDEV_SIGNATURE;
  q->hDriver = p->hDriver;
  MP_SHARED_ADAPTER adapter{};
  MP_SHARED_ADAPTER* const savedAdapter = p->pAdapter;
  const ULONG savedStatus = p->flStatus, savedF4 = p->aflDriverOptions[3];
  p->pAdapter = &adapter;
  const auto dh = [](PDEV* d) { return reinterpret_cast<DHPDEV>(d); };
  p->ulUseCount2 = 1;
  // p has a count of 1 to hand over, so the 0 found in q after both attempts shows that neither
  // bad signature let anything through.
  q->ulSignature = 0;
  EXPECT_FALSE(DrvResetPDEV(dh(p), dh(q)));
  q->ulSignature = PDEV_SIGNATURE;
  p->ulSignature = 0;
  EXPECT_FALSE(DrvResetPDEV(dh(p), dh(q)));
  p->ulSignature = PDEV_SIGNATURE;
  EXPECT_EQ(q->ulUseCount2, 0u);
  // Bit 28 of the fourth option word allows the change while there is no kind-2 user. Bit 29 lifts
  // that condition, but only together with bit 28; alone it allows nothing.
  struct Case {
    const char* name;
    ULONG adapterFlags, f4, useCount2;
    BOOL result;
  } cases[] = {
      {"tiled", 0, 0, 1, FALSE},
      {"tiled, both views set", MP_SHARED_BOTH_VIEWS_SET, 0, 1, TRUE},
      {"tiled, allowed without a user", 0, 0x10000000, 0, TRUE},
      {"tiled, allowed without a user, one there", 0, 0x10000000, 1, FALSE},
      {"tiled, allowed always", 0, 0x30000000, 1, TRUE},
      {"tiled, the second bit alone", 0, 0x20000000, 1, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->flStatus = savedStatus | PDEV_TILED_DISPLAY;
    adapter.ulFlags = c.adapterFlags;
    p->aflDriverOptions[3] = savedF4 | c.f4;
    p->ulUseCount2 = c.useCount2 + 5;  // the count handed over tells whether anything moved
    if (!c.useCount2) p->ulUseCount2 = 0;
    // A value the old PDEV does not hold. It survives a refusal and is overwritten by a success,
    // even when the count handed over is 0.
    q->ulUseCount2 = 0xDEAD;
    EXPECT_EQ(DrvResetPDEV(dh(p), dh(q)), c.result);
    EXPECT_EQ(q->ulUseCount2, c.result ? p->ulUseCount2 : 0xDEADu);
  }
  p->flStatus = savedStatus;
  p->aflDriverOptions[3] = savedF4;
  p->ulUseCount2 = 0;
  p->pAdapter = savedAdapter;
}

TEST_F(OglClients, AModeChangeMovesSessionsAndTablesAndTheOldPdevStillCleansUpItsOwn) {
  PDEV* p = pdev();
  auto fresh = std::make_unique<PDEV>();
  std::memset(fresh.get(), 0, sizeof(PDEV));
  PDEV* q = fresh.get();
  q->ulSignature = PDEV_SIGNATURE;
  // The successor gets an engine device of its own, which the end of the test retires. It must be
  // linked to q first, as the old device is linked to p.
  q->hdev = sim::gdi::Engine::current().create_device(nullptr, POINTL{});
  sim::gdi::Engine::current().set_device_pdev(q->hdev, reinterpret_cast<DHPDEV>(q));
  q->hDriver = p->hDriver;
  p->pSecond = &rig_->second().surf;
  p->memHeap.ulHandle = kFlipHeap;
  BYTE* shared = nullptr;
  {
    ProcessScope in(app_);
    ASSERT_EQ(Session(OGL_SESSION_CREATE, 1), 1u);
    ASSERT_EQ(Session(OGL_SESSION_CREATE, 2), 1u);
    // The newest session gets a rectangle here so that its absence after the move means something.
    Newest()->cRects = 1;
    Newest()->arcl[0] = RECTL{0, 0, 10, 10};
    OGL_CLIENT_OBJECT_REQUEST r{};
    r.ulSubCode = OGL_CLIENT_ADD_EVENT;
    r.hEvent = reinterpret_cast<HANDLE>(0x20);
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
    shared = UserMemory(app_, 4096);
    const ULONG w0 = r.ulIndex | OGL_SHARED_SET_EVENT;
    std::memcpy(shared, &w0, 4);
    r = {};
    r.ulSubCode = OGL_CLIENT_ADD_OBJECT;
    r.pvShared = shared;
    ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
    OGL_REGISTER_REQUEST reg{};
    ASSERT_EQ(Cmd(OGLCMD_REGISTER, reg), 1u);
    OGL_MAP_REQUEST m{};
    ASSERT_EQ(Cmd(OGLCMD_MAP_OBJECT, m), 1u);
  }
  // The engine's mode change: the live state of the old PDEV goes to its successor.
  p->ulUseCount2 = 3;
  p->escHeader.ulHandle = 0x55;
  p->escPerController[0] = 0x1000;
  p->escPerController[4] = 0x2000;
  p->escDesc[1].hSurface = 9;
  p->requestTimer[0] = 32;
  p->requestTimer[13] = 0x77;
  ASSERT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(p), reinterpret_cast<DHPDEV>(q)));
  EXPECT_EQ(q->ulUseCount2, 3u);
  EXPECT_EQ(q->escHeader.ulHandle, 0x55u);
  EXPECT_EQ(q->escPerController[0], 0x1000u);
  EXPECT_EQ(q->escPerController[4], 0x2000u);
  EXPECT_EQ(q->escDesc[1].hSurface, 9u);
  EXPECT_EQ(q->requestTimer[0], 32u);
  EXPECT_EQ(q->requestTimer[13], 0x77u);
  // The hand-set values are taken out of the old PDEV again, because it stays in use for the
  // clean-ups below and for TearDown.
  p->ulUseCount2 = 0;
  p->escHeader.ulHandle = 0;
  std::memset(p->escPerController, 0, sizeof p->escPerController);
  p->escDesc[1].hSurface = 0;
  std::memset(p->requestTimer, 0, sizeof p->requestTimer);
  EXPECT_EQ(p->cSessions, 0u);
  EXPECT_EQ(p->pSessions, nullptr);
  EXPECT_EQ(q->cSessions, 2u);
  ASSERT_NE(q->pSessions, nullptr);
  EXPECT_EQ(static_cast<OGL_SESSION*>(q->pSessions)->ulKey, 2u);  // the newest stays first
  EXPECT_EQ(static_cast<OGL_SESSION*>(q->pSessions)->cRects, 0u);  // and starts without rectangles
  EXPECT_EQ(q->oglClients.aulCounts[0], 1u);
  EXPECT_EQ(q->oglClients.aulCounts[2], 1u);
  // The tables were moved, not copied. If both PDEVs kept the pointer, freeing the clients of each
  // would free the same memory twice.
  EXPECT_EQ(p->oglClients.apTable[0], nullptr);
  {
    ProcessScope in(app_);
    kernel().processes().end(app_);
  }
  // Sessions and clients end on the new PDEV, the register client and page map on the old one.
  EXPECT_EQ(q->cSessions, 0u);
  EXPECT_EQ(q->oglClients.aulCounts[0], 0u);
  EXPECT_EQ(q->oglClients.aulCounts[2], 0u);
  EXPECT_EQ(g_log.set.size(), 1u);
  EXPECT_EQ(p->cRegisterUsers, 0u);
  EXPECT_EQ(p->pRegisterClients, nullptr);
  EXPECT_EQ(p->pPageMaps, nullptr);
  EXPECT_EQ(g_log.unlocked.size(), 1u);
  // No driver object of the process is left: the engine may now run the old PDEV's disable.
  EXPECT_EQ(sim::gdi::Engine::current().driver_objects_of(app_), 0u);
  // Frees what is left of the moved tables while q still exists; TearDown only knows the old PDEV.
  vFreeOglClients(q);
  bool released = false;
  // With no driver object left on the device the engine lets it go at once and runs the callback
  // before returning. This has to happen before q's memory is released at the end of the test.
  EXPECT_TRUE(sim::gdi::Engine::current().retire_device(q->hdev, [&] { released = true; }));
  EXPECT_TRUE(released);
}

// The successor of a mode change, once the engine completes it, tells its event clients of the request
// timer when OpenGL client objects came with it; event entries alone are no clients.
std::vector<ULONG> g_successorEvents;
// Keeps the event flags in order of arrival. It is a plain function because the registration takes
// a function pointer, so the list has to be a global too.
void HeardSuccessorEvent(DRV_EVENT_RECORD* e) { g_successorEvents.push_back(e->flEvents); }

TEST_F(OglClients, ACompletedSuccessorTellsItsEventClientsOfTheTimerOnlyWhenClientObjectsCameWithIt) {
  PDEV* p = pdev();
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "with a client object" : "events only");
    auto fresh = std::make_unique<PDEV>();
    std::memset(fresh.get(), 0, sizeof(PDEV));
    PDEV* q = fresh.get();
    q->ulSignature = PDEV_SIGNATURE;
    q->hDriver = p->hDriver;
    // The buffer's first word states its size, and the other words start at 0. The buffer is
    // registered with q, and both exist for just one pass of the loop.
    ULONG timer[8] = {DEVT_TIMER_BYTES};
    DRV_CLIENT_REGISTRATION reg{};
    reg.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
    reg.flFlags = DRV_CLIENT_FLAG_REQUIRED;
    reg.pfnCallback = &HeardSuccessorEvent;
    reg.pvBuffer = timer;
    reg.flEventMask = DEVT_REQUEST_TIMER;
    ASSERT_EQ(ulRegisterClient(q, sizeof reg, &reg), 0u);
    {
      ProcessScope in(app_);
      OGL_CLIENT_OBJECT_REQUEST r{};
      r.ulSubCode = OGL_CLIENT_ADD_EVENT;
      r.hEvent = reinterpret_cast<HANDLE>(0x20);
      ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
      if (objects) {
        r = {};
        r.ulSubCode = OGL_CLIENT_ADD_OBJECT;
        r.pvShared = UserMemory(app_, 4096);
        ASSERT_EQ(Cmd(OGLCMD_CLIENT_OBJECT, r), 1u);
      }
    }
    ASSERT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(p), reinterpret_cast<DHPDEV>(q)));
    // Cleared after the reset, so that only events sent by the completion count.
    g_successorEvents.clear();
    DrvCompletePDEV(reinterpret_cast<DHPDEV>(q), sim::gdi::Engine::current().create_device(nullptr, POINTL{}));
    EXPECT_EQ(g_successorEvents, objects ? std::vector<ULONG>{DEVT_REQUEST_TIMER} : std::vector<ULONG>{});
    // Order matters: the client tables that came with the reset are freed first, then the
    // remaining state goes back to p. The next pass needs a working p, and q is destroyed at the
    // end of this one.
    vFreeOglClients(q);
    bMoveSessions(q, p);
  }
}

}  // namespace
