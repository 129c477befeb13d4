// The display-state requests of the driver family: theater mode, dirty rectangles, tiled-display mode,
// the display-configuration pass-through and the escape surfaces.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// Theater mode: the miniport's record read and changed, the driver's copy kept, the feature's gates.
TEST_F(EscapeTest, TheaterModeFollowsTheMiniportsRecord) {
  auto Get = [&](ULONG flags, std::vector<BYTE>* out) {
    std::vector<ULONG> in{16, DRVREQ_GET_DISPLAY_STATE, 0, 0, 32, flags, 0, 0, 0, 0, 0, 0};
    return Esc(0x7306, &in, out);
  };
  auto Set = [&](ULONG flags, ULONG mode, ULONG mask, ULONG saved, ULONG word, ULONG cj = 32) {
    std::vector<ULONG> in{16, DRVREQ_SET_DISPLAY_STATE, 0, 0, 32, flags, mode, mask, saved, word, 0, 0};
    return Esc(0x7306, &in, nullptr, TRUE, 16 + cj);
  };
  auto SetsSent = [&] {
    return std::count_if(mp_.sent.begin(), mp_.sent.end(),
                         [](const auto& e) { return e.first == IOCTL_MP_SET_THEATER_MODE; });
  };
  // Without the adapter's feature: the get says "nothing" and both refuse.
  std::vector<BYTE> out(32, 0xAB);
  EXPECT_EQ(Get(0, &out), 2u);
  EXPECT_EQ(D(out, 0), 32u);
  EXPECT_EQ(D(out, 1), 0xABABABABu);
  EXPECT_EQ(D(out, 2), 0u);
  EXPECT_EQ(D(out, 3), 7u);
  EXPECT_EQ(D(out, 4), 0u);
  EXPECT_EQ(D(out, 5), 0u);
  EXPECT_EQ(Set(1, 1, 0, 5, 6), 2u);

  p()->flAdapter = 0x200000;
  p()->aflDriverOptions[3] = 0x800000;  // switched off for the get only
  EXPECT_EQ(Get(0, &out), 2u);
  p()->aflDriverOptions[3] = 0;

  mp_.theater = MP_THEATER_MODE{32, 0, 5, 0, 17, 9, {0, 0}};
  ASSERT_EQ(Get(0, &out), 0u);
  EXPECT_EQ(D(out, 2), 5u);
  EXPECT_EQ(D(out, 4), 17u);
  EXPECT_EQ(D(out, 5), 9u);

  struct Case {
    const char* what;
    ULONG flags, mode, mask, saved, word;
    ULONG cj;
    bool readFails, setFails;
    ULONG result;
    long sets;             // set requests sent to the miniport
    ULONG modeAfter;       // the miniport's mode bits afterwards
    ULONG maskAfter;       // the mask the next get reports (the driver's copy)
  };
  const Case cases[] = {
      {"turned on", 1, 1, 0, 17, 9, 32, false, false, 0, 1, 1, 0},
      {"asked for what is set", 1, 1, 0x4, 17, 9, 32, false, false, 0, 0, 1, 0},
      {"masked bits cleared before the compare", 3, 7, 6, 17, 9, 32, false, false, 0, 0, 1, 0},
      {"turned off with a mask kept", 1, 0, 2, 17, 9, 32, false, false, 0, 1, 0, 2},
      {"the miniport refuses: the copy is restored", 1, 1, 4, 17, 9, 32, false, true, 1, 1, 0, 2},
      {"neither set nor follow", 0, 1, 0, 17, 9, 32, false, false, 1, 0, 0, 2},
      {"follow while theater mode is off", 8, 0, 0, 0, 0, 32, false, false, 1, 0, 0, 2},
      {"follow a failed read", 8, 0, 6, 0, 0, 32, true, false, 0, 0, 0, 6},
      {"one byte short", 1, 1, 0, 17, 9, 31, false, false, 3, 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp_.theater_read_fails = c.readFails;
    mp_.theater_set_fails = c.setFails;
    mp_.sent.clear();
    EXPECT_EQ(Set(c.flags, c.mode, c.mask, c.saved, c.word, c.cj), c.result);
    EXPECT_EQ(SetsSent(), c.sets);
    mp_.theater_read_fails = false;
    mp_.theater_set_fails = false;
    EXPECT_EQ(mp_.theater.ulTheaterMode, c.modeAfter);
    EXPECT_EQ(mp_.theater.ulTheaterWord, 9u) << "the theater word is the miniport's";
    ASSERT_EQ(Get(0, &out), 0u);
    EXPECT_EQ(D(out, 3), c.maskAfter);
  }
  // Following the miniport: theater mode on and values changed behind the driver's back.
  mp_.theater = MP_THEATER_MODE{32, 0, 1, 0, 33, 9, {0, 0}};
  EXPECT_EQ(Set(8, 0, 5, 0, 0), 0u);
  ASSERT_EQ(Get(2, &out), 0u);
  EXPECT_EQ(D(out, 2), 0u) << "bit 0 masked by the kept mask 5";
  EXPECT_EQ(D(out, 3), 5u);
  EXPECT_EQ(D(out, 4), 33u);
  EXPECT_EQ(Set(8, 0, 5, 0, 0), 0u) << "unchanged";
  p()->flAdapter = 0;
}

// A dirty rectangle from a caller is held to the desktop; an empty one marks nothing.
TEST_F(EscapeTest, DirtyRectanglesAreHeldToTheDesktop) {
  primary_.cx = 1024, primary_.cy = 768;
  p()->pPrimary = &primary_;
  p()->cxMode = 1024, p()->cyMode = 768;
  struct Case {
    const char* name;
    RECTL in;
    bool dirty;
    RECTL marked;
  };
  const Case cases[] = {
      {"inside", {10, 20, 30, 40}, true, {10, 20, 30, 40}},
      {"past every edge", {-5, -7, 2000, 900}, true, {0, 0, 1024, 768}},
      {"empty", {30, 20, 30, 40}, false, {}},
      {"inverted", {30, 40, 10, 20}, false, {}},
      {"wholly off the desktop", {1100, 10, 1200, 20}, false, {}},
  };
  for (const Case& c : cases) {
    vClearDirty(p());
    std::vector<ULONG> in{16, DRVREQ_ADD_DIRTY_RECT, 0, 0, 24, 0, ULONG(c.in.left), ULONG(c.in.top), ULONG(c.in.right),
                          ULONG(c.in.bottom)};
    EXPECT_EQ(Esc(0x7306, &in, nullptr), 0u) << c.name;
    EXPECT_EQ(p()->bDirty != FALSE, c.dirty) << c.name;
    if (c.dirty) {
      EXPECT_EQ(p()->rclDirty.left, c.marked.left) << c.name;
      EXPECT_EQ(p()->rclDirty.top, c.marked.top) << c.name;
      EXPECT_EQ(p()->rclDirty.right, c.marked.right) << c.name;
      EXPECT_EQ(p()->rclDirty.bottom, c.marked.bottom) << c.name;
    }
  }
  p()->pPrimary = nullptr;
}

// Tiled-display mode by request: entered and left once each (1 otherwise), the clients told, the memory
// manager's context state reset, theater mode switched off while it lasts; a tiling the board refuses
// changes nothing.
ULONG g_escTilingResets = 0;
void EscTilingReset(CMM_CLIENT*) { ++g_escTilingResets; }

TEST_F(EscapeTest, TilingRequestEntersAndLeavesTiledDisplayMode) {
  ASSERT_EQ(RegisterClient(&EscSignalClient, DEVT_TILING_ON | DEVT_TILING_OFF), 0u);
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE];
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = reinterpret_cast<PVOID>(&EscTilingReset);
  p()->flAdapter = 0x200000;  // theater mode offered
  mp_.theater = MP_THEATER_MODE{32, 0, 1, 0, 17, 9, {0, 0}};
  struct Case {
    const char* what;
    ULONG cjIn, mode;
    ULONG optionWord1;
    ULONG result;
    bool tiledAfter;
    std::vector<ULONG> heard;
    ULONG resets;
    ULONG theaterAfter;  // the miniport's theater mode bits
    long clockGating;    // clock-gating requests sent
  };
  const Case cases[] = {
      {"no payload", 0, 1, 0, 5, false, {}, 0, 1, 0},
      {"9-byte payload", 9, 1, 0, 3, false, {}, 0, 1, 0},
      // At most 8 bytes: the part of the mode dword a shorter payload leaves out reads as zero.
      {"4-byte payload: no mode, nothing to leave", 4, 1, 0, 1, false, {}, 0, 1, 0},
      {"a tiling switched off by option", 8, 0x80000001u, MPF0_DISABLE_TILING, 2, false, {}, 0, 1, 0},
      {"entered by a 5-byte payload (the mode's low byte)", 5, 0x80000001u, 0, 0, true, {0x800}, 1, 0, 1},
      {"entered again", 8, 1, 0, 1, true, {}, 0, 0, 0},
      {"left", 8, 0, 0, 0, false, {0x1000}, 1, 1, 1},
      {"left again", 8, 0, 0, 1, false, {}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_escSignalHeard.clear();
    g_escTilingResets = 0;
    mp_.sent.clear();
    p()->aflDriverOptions[0] = c.optionWord1;
    std::vector<ULONG> in{16, DRVREQ_SET_TILING, 0, 0, 8, c.mode, 0};
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ((p()->flStatus & PDEV_TILED_DISPLAY) != 0, c.tiledAfter);
    EXPECT_EQ(g_escSignalHeard, c.heard);
    EXPECT_EQ(g_escTilingResets, c.resets);
    EXPECT_EQ(mp_.theater.ulTheaterMode, c.theaterAfter);
    EXPECT_EQ(std::count_if(mp_.sent.begin(), mp_.sent.end(),
                            [](const auto& e) { return e.first == IOCTL_MP_SET_CLOCK_GATING; }),
              c.clockGating);
  }
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = saved;
  p()->aflDriverOptions[0] = 0;
  p()->flAdapter = 0;
}

// On the engine generations a tiling the view's controller cannot show (its configuration flags: bit 0, or
// bit 1 for interlaced or special timing) is refused before anything changes; the display layer is asked
// about the controllers the last mode set reported, and a refused question means no flags.
void EscIdleQuietly(CMM_HANDLE_PAIR*, QS_STATE*) {}

TEST_F(EscapeTest, ATilingTheControllersCannotShowIsRefusedBeforeAnythingChanges) {
  PVOID const savedReset = g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE];
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = reinterpret_cast<PVOID>(&EscTilingReset);
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscIdleQuietly);
  constexpr ULONG kConfig = 0x120002;
  struct Case {
    const char* what;
    ULONG caps4;
    BYTE flags;         // the configuration reply's flag byte (+64) for the view's controller
    bool refused_query;
    ULONG result;
    bool asked;  // the display layer was asked about controller 1 of the view
  } cases[] = {
      {"second generation, no flags", CAP4_GEN2, 0, false, 0, true},
      {"second generation, bit 0", CAP4_GEN2, 0x1, false, 2, true},
      {"second generation, interlaced", CAP4_GEN2, 0x2, false, 2, true},
      {"second generation, bit 2 only", CAP4_GEN2, 0x4, false, 0, true},
      {"first generation, interlaced", CAP4_GEN1, 0x2, false, 2, true},
      {"second generation, the question refused", CAP4_GEN2, 0x2, true, 0, true},
      {"no engine generation: not asked", 0, 0x2, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caps_[4] = c.caps4;
    mp_.dal_replies.clear();
    std::vector<BYTE> config(76, 0);
    config[64] = c.flags;
    mp_.dal_replies[{kConfig, 1}] = config;
    mp_.dal_replies[{kConfig, 0}] = std::vector<BYTE>(76, 0xFF);  // not the view's controller
    if (c.refused_query) mp_.dal_refused.insert(kConfig);
    mp_.sent.clear();
    const ULONG before = p()->flStatus;
    std::vector<ULONG> on{16, DRVREQ_SET_TILING, 0, 0, 8, 0x80000001u, 0};  // kind 1
    EXPECT_EQ(Esc(0x7306, &on, nullptr, TRUE, 24), c.result);
    bool asked = false;
    for (const auto& [code, words] : mp_.sent)
      if (code == IOCTL_MP_DAL_REQUEST && words.size() > 3 && words[1] == kConfig) {
        EXPECT_EQ(words[2], 1u) << "the controller of the view's mask";
        EXPECT_EQ(words[3], kView);
        asked = true;
      }
    EXPECT_EQ(asked, c.asked);
    if (c.result) {
      EXPECT_EQ(p()->flStatus, before) << "a refusal changes nothing";
    } else {
      EXPECT_TRUE(p()->flStatus & PDEV_TILED_DISPLAY);
      std::vector<ULONG> off{16, DRVREQ_SET_TILING, 0, 0, 8, 0, 0};
      ASSERT_EQ(Esc(0x7306, &off, nullptr, TRUE, 24), 0u);
    }
    mp_.dal_refused.clear();
  }
  caps_[4] = 0;
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = savedReset;
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
}

// Entering tiled-display mode while a rotation shadow is in use marks the shadow for rebuilding: the
// worker's next pass turns the whole primary. Leaving the mode drops a rebuild not yet done but keeps what
// was drawn meanwhile; a refused entry marks nothing.
std::vector<RECTL> g_escShadowCopies;
void EscShadowCopy(PDEV*, ALLOC_RECORD*, ALLOC_RECORD*, RECTL* r) { g_escShadowCopies.push_back(*r); }

TEST_F(EscapeTest, TilingRequestRebuildsTheRotationShadow) {
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE];
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = reinterpret_cast<PVOID>(&EscTilingReset);
  primary_.cx = 768, primary_.cy = 1024;
  p()->pPrimary = &primary_;
  p()->cxMode = 768, p()->cyMode = 1024;
  p()->pfnShadowCopy = reinterpret_cast<PVOID>(&EscShadowCopy);
  constexpr RECTL kWhole{0, 0, 768, 1024}, kDrawn{10, 20, 30, 40};
  struct Case {
    const char* what;
    bool shadow, refused, drawn, left;  // before the worker's pass
    ULONG result;
    std::vector<RECTL> copies;  // what the pass turns
  };
  const Case cases[] = {
      {"no shadow", false, false, false, false, 0, {}},
      {"entered", true, false, false, false, 0, {kWhole}},
      {"entered, drawn", true, false, true, false, 0, {kWhole}},
      {"entered, drawn, left", true, false, true, true, 0, {kDrawn}},
      {"entered and left", true, false, false, true, 0, {}},
      {"entry refused", true, true, false, false, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->flOrientation = c.shadow ? ORIENT_SHADOW_ON : 0;
    mp_.clock_gating_fails = c.refused;
    vClearDirty(p());
    g_escShadowCopies.clear();
    std::vector<ULONG> on{16, DRVREQ_SET_TILING, 0, 0, 8, 1, 0};
    ASSERT_EQ(Esc(0x7306, &on, nullptr, TRUE, 24), c.result);
    if (c.drawn) vAddDirtyRect(p(), &kDrawn);
    if (c.left) {
      std::vector<ULONG> off{16, DRVREQ_SET_TILING, 0, 0, 8, 0, 0};
      ASSERT_EQ(Esc(0x7306, &off, nullptr, TRUE, 24), 0u);
    }
    vUpdateShadowPass(p());
    ASSERT_EQ(g_escShadowCopies.size(), c.copies.size());
    for (size_t k = 0; k < c.copies.size(); ++k) {
      const RECTL& got = g_escShadowCopies[k];
      const RECTL& want = c.copies[k];
      EXPECT_TRUE(got.left == want.left && got.top == want.top && got.right == want.right && got.bottom == want.bottom)
          << got.left << "," << got.top << "," << got.right << "," << got.bottom;
    }
    // The rebuild is done once: a second pass turns nothing.
    g_escShadowCopies.clear();
    vUpdateShadowPass(p());
    EXPECT_TRUE(g_escShadowCopies.empty());
    if (p()->flStatus & PDEV_TILED_DISPLAY) {
      std::vector<ULONG> off{16, DRVREQ_SET_TILING, 0, 0, 8, 0, 0};
      ASSERT_EQ(Esc(0x7306, &off, nullptr, TRUE, 24), 0u);
    }
  }
  mp_.clock_gating_fails = false;
  p()->flOrientation = 0;
  p()->pfnShadowCopy = nullptr;
  vClearDirty(p());
  p()->pPrimary = nullptr;
  g_mm.apfn[CMMQS_ID_QS_RESET_CONTEXT_STATE] = saved;
}

// A display-configuration pass-through: barred by option first, sizes, the kind; the mode validated, the
// surfaces' room asked of the memory manager, then set with the engine kept off the display; the clients
// get the caller's record.
std::vector<CMM_SURFACE_FIT_ENTRY> g_escFitAsked;
BOOL g_escFitAnswer = TRUE;
BOOL EscFitService(CMM_DEVICE*, ULONG, const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
  g_escFitAsked.assign(list, list + c);
  return g_escFitAnswer;
}
std::vector<BYTE> g_escPassThroughSeen;

TEST_F(EscapeTest, PassThroughValidatesFitsAndSetsTheControllerMode) {
  std::vector<BYTE> record(DEVT_PASS_THROUGH_BYTES, 0);
  const ULONG cjRecord = DEVT_PASS_THROUGH_BYTES;
  std::memcpy(record.data(), &cjRecord, 4);
  auto* const client = +[](DRV_EVENT_RECORD* e) {
    if (e->flEvents & DEVT_PASS_THROUGH) g_escPassThroughSeen.assign(64, 1);
  };
  ASSERT_EQ(RegisterClient(client, DEVT_PASS_THROUGH, record.data()), 0u);
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  int deviceStandIn = 0;
  adapter->pvMmDevice = &deviceStandIn;
  p()->pAdapter = adapter.get();
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT];
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = reinterpret_cast<PVOID>(&EscFitService);
  struct Case {
    const char* what;
    ULONG option2;
    ULONG cjIn, kind, sub;
    bool validateFails, fits;
    ULONG result;
    std::vector<ULONG> dalCodes;  // display-layer requests sent, in order
    bool told;
  };
  const Case cases[] = {
      {"barred, before the sizes", DRVREQ_PASS_THROUGH_BARRED, 0, 15, 1, false, true, 1, {}, false},
      {"no payload", 0, 0, 15, 1, false, true, 5, {}, false},
      {"60 bytes", 0, 60, 15, 1, false, true, 3, {}, false},
      {"another sub-code", 0, 64, 15, 2, false, true, 0, {}, false},
      {"sub-code 1 of another kind", 0, 64, 14, 1, false, true, 5, {}, false},
      {"the mode is not valid", 0, 64, 15, 1, true, true, 1, {0x140017}, false},
      {"the surfaces do not fit", 0, 64, 15, 1, false, false, 1, {0x140017}, false},
      {"the controller set to the mode", 0, 64, 15, 1, false, true, 0, {0x140017, 0x140018}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->aflDriverOptions[1] = c.option2;
    p()->flStatus = PDEV_HW_USABLE;
    mp_.sent.clear();
    mp_.block_code = c.validateFails ? IOCTL_MP_DAL_REQUEST : 0;
    mp_.block_fails = c.validateFails;
    g_escFitAsked.clear();
    g_escFitAnswer = c.fits;
    g_escPassThroughSeen.clear();
    std::fill(record.begin(), record.end(), BYTE{0});
    std::vector<ULONG> in{16, DRVREQ_PASS_THROUGH, 0, 0};
    in.resize(4 + 16);
    const ULONG body[8] = {64, c.kind, c.sub, 800, 600, 32, 60, 1};
    std::memcpy(in.data() + 4, body, sizeof body);
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    std::vector<ULONG> dal;
    for (const auto& e : mp_.sent)
      if (e.first == IOCTL_MP_DAL_REQUEST && e.second.size() > 1) dal.push_back(e.second[1]);
    EXPECT_EQ(dal, c.dalCodes);
    if (!c.dalCodes.empty()) {
      const std::vector<ULONG>& w = mp_.sent.front().second;
      ASSERT_GE(w.size(), 10u);
      EXPECT_EQ(w[0], 56u);
      EXPECT_EQ(w[2], 1u) << "controller index";
      EXPECT_EQ(w[6], 800u);
      EXPECT_EQ(w[7], 600u);
      EXPECT_EQ(w[8], 32u);
      EXPECT_EQ(w[9], 60u);
    }
    if (c.dalCodes.size() == 2 || !c.fits) {
      ASSERT_EQ(g_escFitAsked.size(), 2u);
      EXPECT_EQ(g_escFitAsked[0].ulWidth, 800u);
      EXPECT_EQ(g_escFitAsked[0].ulHeight, 600u);
      EXPECT_EQ(g_escFitAsked[1].ulWidth, p()->cxScreen);
      EXPECT_EQ(g_escFitAsked[1].ulHeight, p()->cyScreen);
    }
    EXPECT_EQ(!g_escPassThroughSeen.empty(), c.told);
    if (c.told) {
      EXPECT_EQ(std::memcmp(record.data(), body, sizeof body), 0) << "the clients get the caller's record";
      EXPECT_TRUE(p()->flStatus & PDEV_PASS_THROUGH);
      EXPECT_EQ(p()->ulDalValue, 1u);
    }
    EXPECT_EQ(p()->pPassThrough, nullptr) << "no address of the caller's record is kept";
  }
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = saved;
  mp_.block_code = 0;
  mp_.block_fails = false;
  p()->aflDriverOptions[1] = 0;
  p()->pAdapter = nullptr;
}

// The escape-side surfaces by request: the checks, the escape block taken once and given back.
ULONG g_escBlockAllocs = 0, g_escBlockFrees = 0;
ULONG g_escBlockAnswer = 0;
ULONG EscBlockAlloc(CMM_CLIENT*, CMM_MEMORY_REQUEST* q, CMM_MEMORY_ANSWER* a) {
  ++g_escBlockAllocs;
  EXPECT_EQ(q->flFlags, 0x50300u);
  EXPECT_EQ(q->ulUsage, 4u);
  if (g_escBlockAnswer) return g_escBlockAnswer;
  a->ulHandle = 0x77;
  return 0;
}
ULONG EscBlockFree(CMM_CLIENT*, CMM_MEMORY_ANSWER* a) {
  ++g_escBlockFrees;
  EXPECT_EQ(a->ulHandle, 0x77u);
  return 0;
}

TEST_F(EscapeTest, EscapeSurfaceRequestTakesAndGivesBackTheBlock) {
  PVOID const savedAlloc = g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY];
  PVOID const savedFree = g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY];
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY] = reinterpret_cast<PVOID>(&EscBlockAlloc);
  g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY] = reinterpret_cast<PVOID>(&EscBlockFree);
  p()->pCaps = caps_;
  // The block alone: a view whose controllers are all away takes no surface in it (the surfaces and the
  // engine's copy are the life test's and the drawing rig's).
  *p()->pulControllerMask = 0;
  struct Case {
    const char* what;
    ULONG cjIn, sub;
    ULONG option2, caps4, allocAnswer;
    ULONG result;
    ULONG allocs, frees;
    bool held;  // the escape block afterwards
  };
  const Case cases[] = {
      {"63 bytes", 63, 1, 0, 0, 0, 3, 0, 0, false},
      {"65 bytes", 65, 1, 0, 0, 0, 3, 0, 0, false},
      {"no payload", 0, 1, 0, 0, 0, 5, 0, 0, false},
      {"switched off", 64, 1, DRVREQ_ESCAPE_SURFACE_OFF, 0, 0, 2, 0, 0, false},
      {"a first-generation chip", 64, 1, 0, 0x800000, 0, 2, 0, 0, false},
      {"another sub-code", 64, 3, 0, 0, 0, 1, 0, 0, false},
      {"the memory manager has no block", 64, 1, 0, 0, 5, 2, 1, 0, false},
      {"taken", 64, 1, 0, 0, 0, 0, 1, 0, true},
      {"taken again", 64, 1, 0, 0, 0, 2, 0, 0, true},
      {"given back", 64, 2, 0, 0, 0, 0, 0, 1, false},
      {"given back again", 64, 2, 0, 0, 0, 0, 0, 0, false},
  };
  // Taking the surfaces starts the pointer's distance from where it is; nothing else touches it.
  p()->ptlEscapePointer = POINTL{-1, -1};
  p()->bLegacyFlip = p()->ulModeSetFlag = 1;
  LONG y = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p()->aflDriverOptions[1] = c.option2;
    caps_[4] = c.caps4;
    g_escBlockAnswer = c.allocAnswer;
    g_escBlockAllocs = g_escBlockFrees = 0;
    p()->ptlPointer = POINTL{300, ++y};
    const POINTL escapeBefore = p()->ptlEscapePointer;
    const ULONG flipBefore = p()->bLegacyFlip, modeSetBefore = p()->ulModeSetFlag;
    std::vector<ULONG> in{16, DRVREQ_ESCAPE_SURFACE, 0, 0};
    in.resize(4 + 17);  // room for the longest payload asked
    in[4] = 64;
    in[5] = c.sub;
    EXPECT_EQ(Esc(0x7306, &in, nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ(g_escBlockAllocs, c.allocs);
    EXPECT_EQ(g_escBlockFrees, c.frees);
    EXPECT_EQ(p()->escHeader.ulHandle != 0, c.held);
    const bool placed = c.result == 0 && c.sub == 1;
    EXPECT_EQ(p()->ptlEscapePointer.x, placed ? 300 : escapeBefore.x);
    EXPECT_EQ(p()->ptlEscapePointer.y, placed ? y : escapeBefore.y);
    EXPECT_EQ(p()->bLegacyFlip, placed ? 0u : flipBefore);
    EXPECT_EQ(p()->ulModeSetFlag, placed ? 0u : modeSetBefore);
  }
  p()->bLegacyFlip = p()->ulModeSetFlag = 0;
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_MEMORY] = savedAlloc;
  g_mm.apfn[CMMQS_ID_CMM_FREE_MEMORY] = savedFree;
  p()->aflDriverOptions[1] = 0;
  p()->pCaps = nullptr;
}

}  // namespace
