// The display layer's requests through the private-request escape: the mode list filtered by what video
// memory holds, and a controller reconfiguration bracketed for the clients, the engine and the cursors.
#include "tests/escape_rig.h"
#include "tq_pointer.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// The display layer's mode list for a configuration, filtered by what video memory holds: modes that do not
// fit leave the list (the rest move up), each kept one says whether its rotation shadows fit, the second
// controller's surfaces count against every mode, and the walk stays inside the reply's count and the
// output. A request or output too short, or no room for the closing entry: the output's first dword.
struct EscModeFit {
  static inline ULONGLONG limit = 0;
  static inline std::vector<std::vector<CMM_SURFACE_FIT_ENTRY>> asked;
  static BOOL Fit(CMM_DEVICE*, ULONG, const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
    asked.emplace_back(list, list + c);
    ULONGLONG bytes = 0;
    for (ULONG i = 0; i < c; ++i) bytes += ULONGLONG(list[i].ulWidth) * list[i].ulHeight * list[i].ulBitsPerPixel / 8;
    return bytes <= limit;
  }
};

TEST_F(EscapeTest, ModeListKeepsWhatVideoMemoryHolds) {
  struct Mode {
    BYTE flags;
    USHORT w, h, bpp;
  };
  struct Case {
    const char* name;
    ULONGLONG limit;
    std::vector<Mode> modes;  // the layer's list (closed by a zero entry)
    ULONG count;              // the layer's count; 0: the list's size
    ULONG cjOut;              // 0: room for the list and its closing entry
    ULONG cjIn;
    bool second;              // a second controller of 1024 x 768 x 32, turned a quarter
    ULONG result;             // kNone: the output's first dword
    std::vector<std::pair<USHORT, USHORT>> kept;  // height, result word
  };
  const ULONGLONG kMB = 1 << 20;
  const Case cases[] = {
      {"everything fits, shadows too", 64 * kMB, {{0, 1024, 768, 32}, {0, 800, 600, 8}, {1, 640, 480, 16}}, 0, 0, 58, false, 0,
       {{768, 0xF}, {600, 1}, {480, 1}}},
      {"a mode too large leaves, the rest move up", 1024 * 768 * 4 + 400000,
       {{0, 1600, 1200, 32}, {0, 1024, 768, 32}, {0, 640, 480, 32}}, 0, 0, 58, false, 0, {{768, 1}, {480, 5}}},
      {"the second controller's surfaces count against each mode", 1024 * 768 * 4 * 2 + 640 * 480 * 4,
       {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 0, 0, 58, true, 0, {{480, 1}}},
      {"the count bounds the walk", 64 * kMB, {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 1, 0, 58, false, 0, {{768, 1}}},
      {"no room for the closing entry", 64 * kMB, {{1, 1024, 768, 32}, {1, 640, 480, 32}}, 0, 28 + 2 * 16, 58, false,
       kNone, {{768, 1}, {480, 1}}},
      {"an output below 44 bytes", 64 * kMB, {{1, 1024, 768, 32}}, 0, 40, 58, false, kNone, {}},
      {"a request below 58 bytes", 64 * kMB, {{1, 1024, 768, 32}}, 0, 0, 57, false, kNone, {}},
  };
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  static int deviceStandIn = 0;
  adapter->pvMmDevice = &deviceStandIn;
  p()->pAdapter = adapter.get();
  PVOID const saved = g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT];
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = reinterpret_cast<PVOID>(&EscModeFit::Fit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EscModeFit::limit = c.limit;
    EscModeFit::asked.clear();
    const ULONG listed = static_cast<ULONG>(c.modes.size());
    std::vector<BYTE> reply(28 + 16 * (listed + 1), 0);
    const ULONG count = c.count ? c.count : listed, first = 0x2C;
    std::memcpy(reply.data(), &first, 4);
    std::memcpy(reply.data() + 4, &count, 4);
    for (ULONG i = 0; i < listed; ++i) {
      BYTE* e = reply.data() + 28 + 16 * i;
      e[0] = c.modes[i].flags;
      std::memcpy(e + 2, &c.modes[i].w, 2);
      std::memcpy(e + 4, &c.modes[i].h, 2);
      std::memcpy(e + 6, &c.modes[i].bpp, 2);
    }
    mp_.mode_list = reply;
    std::vector<ULONG> in(16, 0);
    in[0] = 16;
    in[1] = 0x110031;
    auto* body = reinterpret_cast<BYTE*>(in.data() + 4);
    if (c.second) {
      const USHORT w = 1024, h = 768, bpp = 32;
      body[19] = 1;
      std::memcpy(body + 24, &w, 2);
      std::memcpy(body + 26, &h, 2);
      std::memcpy(body + 28, &bpp, 2);
      body[32] = 0x2;  // turned 90 degrees
    }
    std::vector<BYTE> out(c.cjOut ? c.cjOut : reply.size(), 0xEE);
    const ULONG r = Esc(0x7306, &in, &out, TRUE, c.cjIn);
    EXPECT_EQ(r, c.result == kNone ? D(out, 0) : c.result);
    if (c.result == kNone) {
      EXPECT_EQ(r, 0x2Cu);
    }
    if (c.cjIn < 58 || out.size() < 44) {
      EXPECT_TRUE(EscModeFit::asked.empty());
      continue;
    }
    EXPECT_EQ(D(out, 1), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      USHORT h, result;
      std::memcpy(&h, out.data() + 28 + 16 * i + 4, 2);
      std::memcpy(&result, out.data() + 28 + 16 * i + 10, 2);
      EXPECT_EQ(h, c.kept[i].first) << i;
      EXPECT_EQ(result, c.kept[i].second) << i;
    }
    if (c.result == 0) {
      const std::vector<BYTE> closing(out.begin() + 28 + 16 * c.kept.size(), out.begin() + 28 + 16 * (c.kept.size() + 1));
      EXPECT_EQ(closing, std::vector<BYTE>(16, 0));
    }
    if (c.second) {
      ASSERT_FALSE(EscModeFit::asked.empty());
      const std::vector<CMM_SURFACE_FIT_ENTRY>& l = EscModeFit::asked.front();
      ASSERT_EQ(l.size(), 3u);  // the mode, the second screen turned, its shadow
      EXPECT_EQ(l[1].ulWidth, 768u);
      EXPECT_EQ(l[1].ulHeight, 1024u);
      EXPECT_EQ(l[2].ulTiled, 0u);
      EXPECT_EQ(l[2].ulWidth, 1024u);
    }
  }
  g_mm.apfn[CMMQS_ID_CMM_CHECK_SURFACES_FIT] = saved;
  p()->pAdapter = nullptr;
}

// A controller reconfiguration: clients hear of it before and after, the engine is idle before the layer
// is asked, and on success the mask the layer reports is kept and the memory manager's client carried
// over; a refusal or a device without its hardware keeps the mask, and the clients hear the end anyway.
std::vector<std::string> g_reconfigLog;
void EscReconfigClient(DRV_EVENT_RECORD* e) {
  g_reconfigLog.push_back((e->flEvents & DEVT_BEFORE_RECONFIG & 0x4) ? "before"
                          : (e->flEvents & DEVT_AFTER_RECONFIG & 0x8) ? "after"
                                                                      : "other");
}
void EscReconfigIdle(CMM_HANDLE_PAIR*, QS_STATE*) { g_reconfigLog.push_back("idle"); }
void EscReconfigProgram(CMM_PROGRAM_DISPLAY_REQUEST*) { g_reconfigLog.push_back("program"); }
void EscReconfigTransfer(CMM_DEVICE*, CMM_CLIENT* from, CMM_CLIENT* to) {
  g_reconfigLog.push_back(from == to ? "transfer" : "transfer elsewhere");
}

TEST_F(EscapeTest, ControllerReconfigurationIsBracketedForClientsAndTheEngine) {
  std::vector<BYTE> timing(DEVT_TIMING_BYTES, 0);
  const ULONG cjTiming = DEVT_TIMING_BYTES;
  std::memcpy(timing.data(), &cjTiming, 4);
  ASSERT_EQ(RegisterClient(&EscReconfigClient, 0x4 | 0x8, timing.data()), 0u);
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  PVOID const savedTransfer = g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT];
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscReconfigIdle);
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = reinterpret_cast<PVOID>(&EscReconfigTransfer);
  PVOID const savedProgram = g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE];
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = reinterpret_cast<PVOID>(&EscReconfigProgram);
  mp_.log = &g_reconfigLog;
  struct Case {
    const char* name;
    bool usable, fails;
    ULONG result;
    ULONG mask;  // ulNewControllerMask after the call (0x5A: unchanged)
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"the layer takes it", true, false, 0, 3, {"before", "idle", "layer", "program", "transfer", "after"}},
      {"the layer refuses: its result", true, true, 0x66, 0x5A, {"before", "idle", "layer", "after"}},
      {"no hardware: the mask stays", false, false, 0, 0x5A, {"before", "idle", "layer", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_reconfigLog.clear();
    p()->flStatus = c.usable ? PDEV_HW_USABLE | PDEV_ENGINE_BUSY : PDEV_ENGINE_BUSY;
    p()->ulNewControllerMask = 0x5A;
    mp_.reconfigured_mask = 3;
    mp_.reconfigure_fails = c.fails;
    std::vector<ULONG> in{16, 0x120003, 0, 0, 0, 0};
    std::vector<BYTE> out(8, 0);
    EXPECT_EQ(Esc(0x7306, &in, &out), c.result);
    EXPECT_EQ(p()->ulNewControllerMask, c.mask);
    EXPECT_EQ(p()->flStatus & PDEV_ENGINE_BUSY, 0u);
    // Steps of the controllers' refresh may wait for the engine again: only the first wait is ordered.
    std::vector<std::string> seen;
    for (const std::string& e : g_reconfigLog)
      if (e != "idle" || std::find(seen.begin(), seen.end(), "idle") == seen.end()) seen.push_back(e);
    EXPECT_EQ(seen, c.log);
  }
  mp_.log = nullptr;
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = savedTransfer;
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = savedProgram;
  p()->flStatus = PDEV_HW_USABLE;
}

// After a reconfiguration the cursors are shown again, and emptied first (the shapes converted anew) when
// the shared record marks controller 1's cursor parked; controller 2's parked bit alone keeps the cache.
TEST_F(EscapeTest, AReconfigurationResetsTheCursorsWhenControllerOnesIsParked) {
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  PVOID const savedTransfer = g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT];
  PVOID const savedProgram = g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE];
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscReconfigIdle);
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = reinterpret_cast<PVOID>(&EscReconfigTransfer);
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = reinterpret_cast<PVOID>(&EscReconfigProgram);
  vInstallCursorFuncs(p());
  struct Case {
    const char* what;
    ULONG parked;  // the shared record's parked bits before
    bool emptied;
  } cases[] = {
      {"nothing parked", 0, false},
      {"controller 1 parked", SHARED_CURSOR_PARKED_1, true},
      {"controller 2 parked", SHARED_CURSOR_PARKED_2, false},
  };
  static BYTE shape;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (CURSOR_CACHE_ENTRY& e : mp_.adapter.Driver.aCursorCache) e.pvKey = &shape, e.iUniq = 7;
    mp_.adapter.ulFlags = (mp_.adapter.ulFlags & ~(SHARED_CURSOR_PARKED_1 | SHARED_CURSOR_PARKED_2)) | c.parked;
    mp_.reconfigured_mask = kViewControllers;
    std::vector<ULONG> in{16, 0x120003, 0, 0, 0, 0};
    std::vector<BYTE> out(8, 0);
    ASSERT_EQ(Esc(0x7306, &in, &out), 0u);
    for (const CURSOR_CACHE_ENTRY& e : mp_.adapter.Driver.aCursorCache) {
      EXPECT_EQ(e.pvKey == nullptr, c.emptied);
      EXPECT_EQ(e.iUniq == 0, c.emptied);
    }
    EXPECT_TRUE(ulQueueFlags(p()) & QS_FLAG_DRIVER_CURSOR_2) << "the view's controller shows its cursor";
    vClearQueueFlags(p(), QS_FLAG_DRIVER_CURSOR_1 | QS_FLAG_DRIVER_CURSOR_2);
  }
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
  g_mm.apfn[CMMQS_ID_CMM_TRANSFER_CLIENT] = savedTransfer;
  g_mm.apfn[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE] = savedProgram;
}

}  // namespace
