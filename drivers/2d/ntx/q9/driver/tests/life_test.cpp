// The driver's device life cycle in the host, with a miniport double behind EngDeviceIoControl and the
// memory-manager double image: enable and disable at every depth, a failure at each row of the device
// enable table, two heads on one board, the binding's failure paths, and the video-memory records and
// command-stream slice against the double's books.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drv_requests.h"
#include "gdi/engine.h"
#include "mm_double.h"
#include "nt/kernel.h"
#include "tests/sync_block.h"
#include "tests/worker_double.h"
#include "nt/loader.h"
#include "tq_svctable.h"
#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_capture_ogl.h"
#include "tq_modules.h"
#include "tq_module3d.h"
#include "tq_palette.h"
#include "tq_rotate.h"
#include "win/ke.h"

namespace {


// One view of a board: the miniport's answers to what the driver asks, with knobs for failures.
struct MiniportDouble {
  MP_SHARED_ADAPTER* adapter = nullptr;
  ULONG* caps = nullptr;
  MP_SYNC_BLOCK* sync = nullptr;
  ULONG view = 0;
  std::set<ULONG> failing;          // codes answered with an error
  bool short_device_info = false;  // the device information comes back a dword short
  DAL_MODE current{0, 1024, 768, 32, 60};  // what QUERY_VIEW_MODE answers after a refused set
  int pools = 0;                   // outstanding pool blocks
  int display_resets = 0;
  int mode_sets = 0;
  MP_SET_DISPLAY_MODE last_display_mode{};
  int device_resets = 0;
  std::vector<ULONG> view_states;  // IOCTL_MP_SET_VIEW_STATE, the tiling mode of each
  std::vector<ULONG> messages;
  ULONG dal_result = 0;                   // the display layer's answer to a request (0: done)
  std::vector<std::vector<ULONG>> dal;    // the display-layer requests, as dwords
  // The display layer's replies by {code, index} (as far as the output holds them); others are empty.
  std::map<std::pair<ULONG, ULONG>, std::vector<BYTE>> dal_replies;
  std::vector<std::pair<ULONG, std::vector<BYTE>>> colours;  // palette and gamma requests, as sent
  // The mode list: the view's modes, the rotation it holds and how the board turns, the sizes it cannot
  // turn (as the registry keeps them: big-endian BCD pairs).
  std::vector<DAL_MODE> modes;
  ULONG rotation_angle = 0, rotate_clockwise = 0, status_flags = 0, os_version = 0x510;
  ULONG rotation_level = 2;  // 1: the controllers turn the picture; 2: a shadow does
  ULONG array_flags = 0;     // the adapter's array record's flag word
  std::vector<BYTE> unturned;
  // The controllers a mode set gives the view (none set: the view's own), written into the adapter's
  // record as the miniport refreshes it after a display change.
  std::optional<ULONG> controllers;
  tq_test::WorkerIoctls worker;

  sim::gdi::IoctlResult operator()(DWORD code, void* buf, ULONG in, ULONG out) {
    if (failing.count(code)) return {static_cast<DWORD>(ERROR_INVALID_FUNCTION), 0};
    if (auto r = worker(code, buf, in, out)) return *r;
    auto answer = [&](const void* p, ULONG n) -> sim::gdi::IoctlResult {
      if (out < n) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
      std::memcpy(buf, p, n);
      return {NO_ERROR, n};
    };
    switch (code) {
      case IOCTL_MP_GET_ARRAY_CONFIG: {
        MP_ARRAY_CONFIG c{};
        c.ulFlags = array_flags;
        return answer(&c, sizeof c);
      }
      case IOCTL_MP_GET_SYNC_BLOCK: {
        MP_SYNC_BLOCK_REPLY r{sync};
        return answer(&r, sizeof r);
      }
      case IOCTL_MP_GET_DEVICE_INFO: {
        MP_DEVICE_INFO i{};
        std::memcpy(&i, buf, in < sizeof i ? in : sizeof i);
        if (i.ulVersion != MP_DEVICE_INFO_VERSION) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
        i.pSharedAdapter = adapter;
        i.pulCapabilities = caps;
        i.ulDisplayIndex = view;
        std::memcpy(i.acFamilyTag, "TQ9a", 4);
        i.ulRotationSupportLevel = rotation_level;
        i.ulRotationAngle = rotation_angle;
        i.ulRotateClockwise = rotate_clockwise;
        i.ulStatusFlags = status_flags;
        i.ulOsVersion = os_version;
        i.aulProcessorInfo[0] = 0x2;  // MMX, nothing else
        auto r = answer(&i, sizeof i);
        if (short_device_info) r.information -= 4;
        return r;
      }
      case IOCTL_MP_GET_FEATURE_FLAGS: {
        MP_FEATURE_FLAGS f{};
        return answer(&f, sizeof f);
      }
      case IOCTL_MP_ALLOC_POOL: {
        ULONG size = *static_cast<ULONG*>(buf);
        MP_POOL_BLOCK b{std::malloc(size)};
        ++pools;
        return answer(&b, sizeof b);
      }
      case IOCTL_MP_FREE_POOL: {
        std::free(static_cast<MP_POOL_BLOCK*>(buf)->pvBlock);
        --pools;
        return {};
      }
      case IOCTL_MP_SET_VIEW_MODE: {
        std::memcpy(&current, buf, sizeof current);
        return {};
      }
      case IOCTL_MP_QUERY_VIEW_MODE:
        return answer(&current, sizeof current);
      case IOCTL_MP_QUERY_DISPLAY_CONFIG: {
        MP_DISPLAY_LIMITS l{.ulWidth = 340, .ulHeight = 270};
        return answer(&l, sizeof l);
      }
      case IOCTL_MP_POST_MESSAGE:
        messages.push_back(*static_cast<ULONG*>(buf));
        return {};
      case IOCTL_MP_RESET_DISPLAY_STATE:
        ++display_resets;
        return {};
      case IOCTL_MP_SET_DISPLAY_MODE: {
        ++mode_sets;
        std::memcpy(&last_display_mode, buf, sizeof last_display_mode);
        ULONG mask = controllers.value_or(1u << view);
        if (adapter && view < 2) adapter->aulViewControllers[view] = mask;
        return answer(&mask, sizeof mask);
      }
      case IOCTL_MP_DAL_REQUEST: {
        std::vector<ULONG> words(in / 4);
        if (in >= 4) std::memcpy(words.data(), buf, words.size() * 4);
        dal.push_back(words);
        if (!dal_result && words.size() > 2) {
          const auto r = dal_replies.find({words[1], words[2]});
          if (r == dal_replies.end()) return {};
          const ULONG n = std::min<ULONG>(out, static_cast<ULONG>(r->second.size()));
          std::memcpy(buf, r->second.data(), n);
          return {NO_ERROR, n};
        }
        if (!dal_result) return {};
        if (out < 4) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
        std::memcpy(buf, &dal_result, 4);
        return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
      }
      case IOCTL_VIDEO_SET_COLOR_REGISTERS:
      case IOCTL_MP_SET_GAMMA_RAMP: {
        const BYTE* b = static_cast<const BYTE*>(buf);
        colours.emplace_back(code, std::vector<BYTE>(b, b + in));
        return {};
      }
      case IOCTL_MP_QUERY_MODE_COUNT: {
        const ULONG n = static_cast<ULONG>(modes.size());
        return answer(&n, sizeof n);
      }
      case IOCTL_MP_QUERY_MODE_LIST:
        return answer(modes.data(), static_cast<ULONG>(modes.size() * sizeof(DAL_MODE)));
      case IOCTL_MP_QUERY_UNSUPPORTED_ROTATION_MODES:
        if (out < MP_UNSUPPORTED_ROTATION_MODES_BYTES) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
        std::memset(buf, 0, out);
        if (!unturned.empty()) std::memcpy(buf, unturned.data(), unturned.size());
        return {NO_ERROR, static_cast<ULONG>(unturned.size())};
      case IOCTL_VIDEO_RESET_DEVICE:
        ++device_resets;
        return {};
      case IOCTL_MP_SET_VIEW_STATE:
        if (in >= 4) view_states.push_back(*static_cast<ULONG*>(buf));
        return {};
      default:
        return {};
    }
  }
};

class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_test::InitSyncBlock(&sync_, &handoff_, &sleep_);
    auto& loader = sim::nt::Loader::instance();
    saved_dir_ = loader.image_dir();
    loader.set_image_dir(TQ_DOUBLE_IMAGE_DIR);
    image_ = loader.load("Pelmorra.dll");
    ASSERT_NE(image_, nullptr) << loader.why();
    mm_ = reinterpret_cast<PFN_TQ_MM_DOUBLE_STATE>(loader.find(image_, TQ_MM_DOUBLE_STATE_EXPORT))();
    adapter_.ulPageSize = 4096;
    adapter_.ulChipFamily = 0x51;
    adapter_.aulViewControllers[0] = 1;
    adapter_.aulViewControllers[1] = 2;
    for (int v = 0; v < 2; ++v) {
      ResetMiniport(v);
      hdriver_[v] = engine_.add_ioctl_target(std::ref(mp_[v]));
    }
  }
  void TearDown() override {
    g_pSyncBlock = nullptr;
    auto& loader = sim::nt::Loader::instance();
    loader.unload(image_);
    loader.set_image_dir(saved_dir_);
  }

  DEVMODEW Mode(ULONG bpp, ULONG cx = 1024, ULONG cy = 768) {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    dm.dmBitsPerPel = bpp;
    dm.dmPelsWidth = cx;
    dm.dmPelsHeight = cy;
    dm.dmDisplayFrequency = 60;
    dm.dmLogPixels = 96;
    return dm;
  }
  PDEV* Enable(DEVMODEW dm, int view = 0, ULONG cjCaps = sizeof(GDIINFO), ULONG cjDevInfo = sizeof(DEVINFO)) {
    dm_ = dm;
    return reinterpret_cast<PDEV*>(DrvEnablePDEV(&dm_, nullptr, 0, nullptr, cjCaps, &gdi_, cjDevInfo, &devinfo_,
                                                 nullptr, nullptr, hdriver_[view]));
  }
  void ResetMiniport(int v) {
    mp_[v] = MiniportDouble{};
    mp_[v].adapter = &adapter_;
    mp_[v].caps = caps_;
    mp_[v].sync = &sync_;
    mp_[v].view = v;
  }
  void ExpectNothingHeld(const char* where) {
    EXPECT_EQ(mm_->cClients, 0) << where;
    EXPECT_EQ(mm_->cSystemBlocks, 0) << where;
    EXPECT_EQ(mm_->cSurfaces, 0) << where;
    EXPECT_EQ(mp_[0].pools + mp_[1].pools, 0) << where;
    EXPECT_EQ(adapter_.Driver.apvHeadPdev[0], nullptr) << where;
    EXPECT_EQ(adapter_.Driver.apvHeadPdev[1], nullptr) << where;
  }

  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  KEVENT handoff_{}, sleep_{};
  MP_SYNC_BLOCK sync_{};
  std::filesystem::path saved_dir_;
  void* image_ = nullptr;
  TQ_MM_DOUBLE* mm_ = nullptr;
  MP_SHARED_ADAPTER adapter_{};
  ULONG caps_[8] = {};
  MiniportDouble mp_[2];
  HANDLE hdriver_[2] = {};
  DEVMODEW dm_{};
  GDIINFO gdi_{};
  DEVINFO devinfo_{};
};

TEST_F(LifeTest, EachDepthEnablesAndGivesEverythingBackAtDisable) {
  struct Case {
    ULONG bpp;
    ULONG ht_format, dither, dac_green, colors;
  } cases[] = {{8, HT_FORMAT_8BPP, BMF_8BPP, 0, 20},
               {15, 5, BMF_16BPP, 5, 0xFFFFFFFF},
               {16, 5, BMF_16BPP, 6, 0xFFFFFFFF},
               {32, 7, BMF_32BPP, 8, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    mp_[0].current.ulBitsPerPixel = c.bpp;
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded)) << sim::nt::Loader::instance().why();
    EXPECT_TRUE(mm_->bRoutinesRegistered);
    PDEV* p = Enable(Mode(c.bpp));
    ASSERT_NE(p, nullptr) << c.bpp;
    EXPECT_EQ(p->ulSignature, PDEV_SIGNATURE);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % PDEV_ALIGN, 0u);
    EXPECT_EQ(gdi_.cBitsPixel, c.bpp);
    EXPECT_EQ(gdi_.ulHTOutputFormat, c.ht_format) << c.bpp;
    EXPECT_EQ(gdi_.ulDACGreen, c.dac_green) << c.bpp;
    EXPECT_EQ(gdi_.ulNumColors, c.colors) << c.bpp;
    EXPECT_EQ(devinfo_.iDitherFormat, c.dither) << c.bpp;
    EXPECT_NE(devinfo_.hpalDefault, nullptr);
    EXPECT_EQ(mm_->cClients, 1);
    EXPECT_EQ(adapter_.Driver.apvHeadPdev[0], p);
    EXPECT_NE(p->pvFloatSave, nullptr);
    EXPECT_EQ(p->pulRegisters, mm_->aulRegisters);
    EXPECT_EQ(adapter_.pvQueryInterfaceRoutine, reinterpret_cast<PVOID>(&ulFillServiceTable));
    // The 8-bpp palette and, at the other depths, the 16-level text context are engine memory, none of
    // the device's heap.
    EXPECT_EQ(p->pPaletteEntries != nullptr, c.bpp == 8);
    EXPECT_EQ(p->pAATextContext != nullptr, c.bpp != 8);
    EXPECT_EQ(mm_->cEngineBlocks, 1) << c.bpp;
    DrvCompletePDEV(reinterpret_cast<DHPDEV>(p), reinterpret_cast<HDEV>(0x1234));
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_SET_ENGINE_DEVICE], 1u);
    const int resets = mp_[0].display_resets;
    DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
    EXPECT_EQ(mp_[0].display_resets, resets + 1);  // the last client of the board went
    ExpectNothingHeld("after disable");
    EXPECT_EQ(mm_->cEngineBlocks, 0) << c.bpp;
    DrvDisableDriver();
    EXPECT_EQ(g_mm.hImage, nullptr);
    mm_->aulCalls[CMMQS_ID_CMM_SET_ENGINE_DEVICE] = 0;
  }
}

TEST_F(LifeTest, AFailureAtAnyRowOfTheEnableTableLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    DEVMODEW dm;
    ULONG cjDevInfo;
    ULONG opens, starts, closes;
  } cases[] = {
      {"row 0: DEVINFO too small", [] {}, Mode(32), sizeof(DEVINFO) - 1, 0, 0, 0},
      {"row 0: 24 bits per pixel", [] {}, Mode(24), sizeof(DEVINFO), 0, 0, 0},
      {"row 0: short device information", [&] { mp_[0].short_device_info = true; }, Mode(32), sizeof(DEVINFO), 0,
       0, 0},
      {"row 3: feature flags refused", [&] { mp_[0].failing.insert(IOCTL_MP_GET_FEATURE_FLAGS); }, Mode(32),
       sizeof(DEVINFO), 0, 0, 0},
      {"row 4: open refused", [&] { mm_->bFailOpen = TRUE; }, Mode(32), sizeof(DEVINFO), 1, 0, 0},
      {"row 5: start refused", [&] { mm_->bFailStart = TRUE; }, Mode(32), sizeof(DEVINFO), 1, 1, 1},
      {"row 7: the view falls back to 24 bits",
       [&] {
         mp_[0].failing.insert(IOCTL_MP_SET_VIEW_MODE);
         mp_[0].current = DAL_MODE{0, 1024, 768, 24, 60};
       },
       Mode(32), sizeof(DEVINFO), 1, 1, 1},
      {"row 7: the surfaces do not fit", [&] { mm_->bFailFit = TRUE; }, Mode(32), sizeof(DEVINFO), 1, 1, 1},
      {"row 11: no memory for the palette", [&] { mm_->bFailSystemMemory = TRUE; }, Mode(8), sizeof(DEVINFO), 1, 1,
       1},
  };
  DRVENABLEDATA ded{};
  ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
  adapter_.aucRoleBytes[0] = 1;  // the view has been a first head: its modes are checked for fit
  for (Case& c : cases) {
    ResetMiniport(0);
    mp_[0].current.ulBitsPerPixel = c.dm.dmBitsPerPel;
    mm_->bFailOpen = mm_->bFailStart = mm_->bFailFit = mm_->bFailSystemMemory = FALSE;
    const ULONG opens = mm_->aulCalls[CMMQS_ID_CMM_OPEN], starts = mm_->aulCalls[CMMQS_ID_QS_START_DEVICE],
                closes = mm_->aulCalls[CMMQS_ID_CMM_CLOSE];
    c.arrange();
    EXPECT_EQ(Enable(c.dm, 0, sizeof(GDIINFO), c.cjDevInfo), nullptr) << c.what;
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_OPEN] - opens, c.opens) << c.what;
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_QS_START_DEVICE] - starts, c.starts) << c.what;
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_CLOSE] - closes, c.closes) << c.what;
    ExpectNothingHeld(c.what);
  }
  EXPECT_EQ(mp_[0].messages, std::vector<ULONG>{});
  // The refused fit tells the user why.
  ResetMiniport(0);
  mp_[0].current.ulBitsPerPixel = 32;
  mm_->bFailFit = TRUE;
  EXPECT_EQ(Enable(Mode(32)), nullptr);
  EXPECT_EQ(mp_[0].messages, std::vector<ULONG>{0x24005});
  DrvDisableDriver();
}

// The device enable at its edges, as the engine calls it: a board of an array is Sembrile's and gets no
// device (nothing is asked for); GDIINFO of 303 bytes is refused and 304 taken; the orientation the engine
// asks for becomes the rotation by the board's turning direction; 15 bits per pixel are 16 with 5-5-5 masks;
// a mode more than 16,383 pixels wide gets an engine-managed primary and loses tiling, 3D and DirectDraw.
TEST_F(LifeTest, TheDeviceEnableAtItsEdges) {
  DRVENABLEDATA ded{};
  ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
  struct Case {
    const char* what;
    ULONG array_flags = 0, cj_caps = sizeof(GDIINFO), bpp = 32, cx = 1024, orientation = 0, clockwise = 0;
    bool enabled = true;
    ULONG rotation = 0;
    ULONG caps2 = 0;  // 0x800: the board's controllers turn the picture themselves
  } cases[] = {
      {.what = "a multi-screen array's primary", .array_flags = MP_ARRAY_MULTI_SCREEN, .enabled = false},
      {.what = "a member of an array", .array_flags = MP_ARRAY_MEMBER, .enabled = false},
      {.what = "GDIINFO of 303 bytes", .cj_caps = 303, .enabled = false},
      {.what = "GDIINFO of 304 bytes", .cj_caps = 304},
      {.what = "a quarter turn, counter-clockwise board", .orientation = DMDO_90, .rotation = 3},
      {.what = "a quarter turn, clockwise board", .orientation = DMDO_90, .clockwise = 1, .rotation = 1},
      {.what = "a half turn", .orientation = DMDO_180, .rotation = 2},
      {.what = "three quarters, counter-clockwise board", .orientation = DMDO_270, .rotation = 1},
      {.what = "three quarters, clockwise board", .orientation = DMDO_270, .clockwise = 1, .rotation = 3},
      {.what = "a quarter turn, controllers that turn", .orientation = DMDO_90, .clockwise = 1, .rotation = 1,
       .caps2 = 0x800},
      {.what = "a half turn, controllers that turn", .orientation = DMDO_180, .rotation = 2, .caps2 = 0x800},
      {.what = "15 bits per pixel", .bpp = 15},
      {.what = "16,384 pixels wide", .cx = 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport(0);
    MiniportDouble& mp = mp_[0];
    mp.array_flags = c.array_flags;
    mp.rotate_clockwise = c.clockwise;
    mp.current.ulBitsPerPixel = c.bpp;
    caps_[2] = c.caps2;
    const ULONG opens = mm_->aulCalls[CMMQS_ID_CMM_OPEN];
    DEVMODEW dm = Mode(c.bpp, c.cx);
    dm.dmDisplayOrientation = c.orientation;
    PDEV* p = Enable(dm, 0, c.cj_caps);
    ASSERT_EQ(p != nullptr, c.enabled);
    if (!p) {
      EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_OPEN], opens);
      ExpectNothingHeld(c.what);
      continue;
    }
    EXPECT_EQ(p->ulRotation, c.rotation);
    // The rotation routines follow the mode's rotation, also where the controllers turn the picture (the
    // rotation shadow is still turned with them).
    constexpr PFN_RECT_TRANSFORM kToScreen[4] = {nullptr, &vRectRot270, &vRectRot180, &vRectRot90};
    EXPECT_EQ(reinterpret_cast<PFN_RECT_TRANSFORM>(p->rotation.RectToScreenA), kToScreen[c.rotation]);
    EXPECT_EQ(p->rotation.RotateToScreen != nullptr, c.rotation != 0);
    EXPECT_EQ(p->rotation.EngineRotateCopy != nullptr, c.rotation != 0);
    const bool quarter = c.rotation == 1 || c.rotation == 3;
    EXPECT_EQ(p->cxMode, quarter ? 768u : c.cx) << "the mode as the controllers scan it";
    if (c.bpp == 15) {
      EXPECT_EQ(p->ulFormat, static_cast<ULONG>(BMF_16BPP));
      EXPECT_EQ(p->aflMask[0], 0x7C00u);
      EXPECT_EQ(p->aflMask[1], 0x3E0u);
      EXPECT_EQ(p->aflMask[2], 0x1Fu);
      EXPECT_TRUE(p->aflDriverOptions[1] & MPF1_DISABLE_565);
      EXPECT_EQ(gdi_.ulDACRed, 5u);
      EXPECT_EQ(gdi_.ulDACGreen, 5u);
    }
    const bool wide = c.cx > 0x3FFF;
    EXPECT_EQ((p->flStatus & PDEV_DEVICE_PRIMARY) != 0, !wide);
    const ULONG off = MPF0_DISABLE_TILING | MPF0_DISABLE_D3D | MPF0_DISABLE_DIRECTDRAW;
    EXPECT_EQ(p->aflDriverOptions[0] & off, wide ? off : 0u);
    EXPECT_EQ((p->aflDriverOptions[2] & MPF2_DISABLE_PRIMARY_TILING) != 0, wide);
    DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
    ExpectNothingHeld(c.what);
  }
  caps_[2] = 0;
  DrvDisableDriver();
}

TEST_F(LifeTest, TwoHeadsOfOneBoardEachHaveTheirSlotClientAndSaveBuffer) {
  DRVENABLEDATA ded{};
  ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
  adapter_.aucRoleBytes[0] = 1;
  adapter_.aucRoleBytes[1] = 2;
  PDEV* first = Enable(Mode(32), 0);
  ASSERT_NE(first, nullptr);
  PDEV* second = Enable(Mode(16), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(adapter_.Driver.apvHeadPdev[0], first);
  EXPECT_EQ(adapter_.Driver.apvHeadPdev[1], second);
  EXPECT_EQ(mm_->cClients, 2);
  EXPECT_NE(first->hMemClient, second->hMemClient);
  // Light drawing on two heads runs at once: each PDEV saves the processor state in its own buffer.
  ASSERT_NE(first->pvFloatSave, nullptr);
  ASSERT_NE(second->pvFloatSave, nullptr);
  EXPECT_NE(first->pvFloatSave, second->pvFloatSave);
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(first));
  EXPECT_EQ(mp_[0].display_resets, 0);  // the other head still holds the board
  EXPECT_EQ(adapter_.Driver.apvHeadPdev[0], nullptr);
  EXPECT_EQ(adapter_.Driver.apvHeadPdev[1], second);
  EXPECT_NE(second->pvFloatSave, nullptr);
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(second));
  EXPECT_EQ(mp_[1].display_resets, 1);
  ExpectNothingHeld("after both heads");
  DrvDisableDriver();
}

// Each head hands the OpenGL module a call table of its own, built when the engine asks the head for its
// DirectDraw description: a head barred from the capture module withholds the capture entry from its own
// table only, and the other head leaving (its module destroyed, then the head disabled) changes nothing in
// the first head's table.
TEST_F(LifeTest, EachHeadHandsTheOpenGLModuleATableOfItsOwn) {
  // The outside modules' stand-ins from the image directory; the memory manager stays the double.
  sim::nt::Loader::instance().set_image_dir(saved_dir_);
  DRVENABLEDATA ded{};
  ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
  ASSERT_NE(pvCaptureInitEntryPoints(), nullptr);
  adapter_.aucRoleBytes[0] = 1;
  adapter_.aucRoleBytes[1] = 2;
  PDEV* first = Enable(Mode(32), 0);
  ASSERT_NE(first, nullptr);
  PDEV* second = Enable(Mode(32), 1);
  ASSERT_NE(second, nullptr);
  second->aflDriverOptions[1] |= CAPTURE_BARRED_OPTION2;  // DisableVcamLoader for the second head
  for (PDEV* p : {first, second}) {
    DD_HALINFO hal{};
    DWORD heaps = 0, fourcc = 0;
    DrvGetDirectDrawInfo(reinterpret_cast<DHPDEV>(p), &hal, &heaps, nullptr, &fourcc, nullptr);
    ASSERT_NE(p->oglModule.hImage, nullptr);
  }
  const DRIVER_CALLS* mine = &first->oglCalls;
  const DRIVER_CALLS* other = &second->oglCalls;
  ASSERT_NE(mine, other);
  EXPECT_EQ(mine->ulSizeWord, DRIVER_CALLS_SIZE_WORD);
  EXPECT_EQ(other->ulSizeWord, DRIVER_CALLS_SIZE_WORD);
  EXPECT_EQ(mine->pfnCaptureInitEntryPoints, pvCaptureInitEntryPoints());
  EXPECT_EQ(other->pfnCaptureInitEntryPoints, nullptr);
  const DRIVER_CALLS before = *mine;
  EXPECT_EQ(ulOpenGLEscape(second, OPENGL_ESCAPE_DESTROY, 0, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(second->oglModule.hImage, nullptr);
  EXPECT_EQ(std::memcmp(mine, &before, sizeof before), 0) << "the other head's destroy reached this table";
  ASSERT_NE(first->oglModule.hImage, nullptr);
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(second));
  EXPECT_EQ(std::memcmp(mine, &before, sizeof before), 0) << "the other head's disable reached this table";
  EXPECT_NE(first->oglModule.hImage, nullptr);
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(first));
  DrvDisableDriver();
  ExpectNothingHeld("after both heads");
}

// The mode list: the upright modes while the miniport holds no rotation; after a rotation request only the
// 16- and 32-bpp modes turned by it (a quarter turn lists the size exchanged), in the orientation that the
// enable turns back into the same rotation, less the sizes the board cannot turn; every turn of every mode
// when the display takes orientations in its records. The first system keeps its small modes upright in
// front of the turned ones. An angle that is no count of quarter turns turns nothing.
TEST_F(LifeTest, TheModeListFollowsTheRotationTheMiniportHolds) {
  struct Case {
    const char* name;
    ULONG angle, clockwise, flags, os;
    std::vector<BYTE> unturned;
    std::vector<std::string> listed;  // "WxHxBPP/orientation"
  };
  const std::vector<BYTE> no1024x768 = {0x10, 0x24, 0x07, 0x68};
  const Case cases[] = {
      {"upright", 0, 0, 0, 0x510, {}, {"1024x768x32/0", "800x600x16/0", "640x480x8/0"}},
      {"a quarter, clockwise", 1, 1, 0, 0x510, {}, {"768x1024x32/1", "600x800x16/1"}},
      {"a quarter, the other way", 1, 0, 0, 0x510, {}, {"768x1024x32/3", "600x800x16/3"}},
      {"a half", 2, 0, 0, 0x510, {}, {"1024x768x32/2", "800x600x16/2"}},
      {"three quarters, the other way", 3, 0, 0, 0x510, {}, {"768x1024x32/1", "600x800x16/1"}},
      {"a size the board cannot turn", 1, 1, 0, 0x510, no1024x768, {"600x800x16/1"}},
      {"the first system keeps its small modes", 3, 1, 0, 0x500, {},
       {"800x600x16/0", "768x1024x32/3", "600x800x16/3"}},
      // The miniport reads the angle from the registry; one it hands over that is no count of quarter turns
      // lists the upright modes alone (and the list ends).
      {"an angle past three quarters", 4, 1, 0, 0x510, {}, {"1024x768x32/0", "800x600x16/0", "640x480x8/0"}},
      {"the largest angle", 0xFFFFFFFF, 1, 0, 0x510, {}, {"1024x768x32/0", "800x600x16/0", "640x480x8/0"}},
      {"every turn", 0, 1, 0x1000000, 0x510, {},
       {"1024x768x32/0", "800x600x16/0", "640x480x8/0", "768x1024x32/1", "1024x768x32/2", "768x1024x32/3",
        "600x800x16/1", "800x600x16/2", "600x800x16/3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniportDouble& mp = mp_[0];
    mp.modes = {{0, 1024, 768, 32, 60}, {0, 800, 600, 16, 60}, {0, 640, 480, 8, 60}};
    mp.rotation_angle = c.angle, mp.rotate_clockwise = c.clockwise, mp.status_flags = c.flags, mp.os_version = c.os;
    mp.unturned = c.unturned;
    // The system is the engine's (its version at the driver's enable), which the list follows.
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(c.os == 0x500 ? 0x30000 : 0x30100, sizeof ded, &ded));
    const ULONG need = DrvGetModes(hdriver_[0], 0, nullptr);
    ASSERT_GT(need, 0u);
    std::vector<DEVMODEW> got(need / sizeof(DEVMODEW));
    const ULONG wrote = DrvGetModes(hdriver_[0], need, got.data());
    ASSERT_LE(wrote, need);
    std::vector<std::string> listed;
    for (ULONG i = 0; i < wrote / sizeof(DEVMODEW); ++i)
      listed.push_back(std::to_string(got[i].dmPelsWidth) + "x" + std::to_string(got[i].dmPelsHeight) + "x" +
                       std::to_string(got[i].dmBitsPerPel) + "/" + std::to_string(got[i].dmDisplayOrientation));
    EXPECT_EQ(listed, c.listed);
    DrvDisableDriver();
  }
}

TEST_F(LifeTest, ABindingThatFailsPartWayUnloadsTheModuleAndKeepsNothing) {
  struct Case {
    const char* what;
    ULONG missing;
    BOOL fail_initialize;
    bool initialized;  // the failure comes after a successful initialization
  } cases[] = {{"no copy routine", CMMQS_ID_COPY_MEMORY_ROUTINE, FALSE, true},
               {"no routine registration", CMMQS_ID_REGISTER_DRIVER_ROUTINES, FALSE, true},
               {"no version check", CMMQS_ID_CHECK_VERSION, FALSE, false},
               {"initialization refused", 0, TRUE, false}};
  for (const Case& c : cases) {
    mm_->ulMissingId = c.missing;
    mm_->bFailInitialize = c.fail_initialize;
    const ULONG terminated = mm_->aulCalls[CMMQS_ID_TERMINATE];
    DRVENABLEDATA ded{};
    EXPECT_FALSE(DrvEnableDriver(0x30100, sizeof ded, &ded)) << c.what;
    // A module that was initialized is terminated before it is unloaded.
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_TERMINATE] - terminated, c.initialized ? 1u : 0u) << c.what;
    EXPECT_EQ(g_mm.hImage, nullptr) << c.what;
    EXPECT_EQ(g_mm.cRefs, 0u) << c.what;
    bool any = false;
    for (PVOID f : g_mm.apfn) any = any || f;
    EXPECT_FALSE(any) << c.what;
    EXPECT_EQ(sim::nt::Loader::instance().references("Pelmorra.dll"), 1) << c.what;  // the test's own
  }
}

// ---- video memory and the command stream against the double ----
class MemoryTest : public LifeTest {
 protected:
  void SetUp() override {
    LifeTest::SetUp();
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
    p_ = Enable(Mode(16));
    ASSERT_NE(p_, nullptr);
  }
  void TearDown() override {
    if (p_) {
      vFreeOffscreenAll(p_);
      DrvDisablePDEV(reinterpret_cast<DHPDEV>(p_));
    }
    DrvDisableDriver();
    LifeTest::TearDown();
  }
  PDEV* p_ = nullptr;
};

// Whatever pool the memory manager placed a surface in, only the frame buffer's two locations (1 and 6)
// are local video memory: AGP (2, 7), PCI GART (3, 8), GART Cacheable (9) and the system pools (4, 5)
// mark the record as outside it, so no engine draws there unless the bus allows it.
TEST_F(MemoryTest, EveryLocationButTheFrameBuffersIsOutsideLocalVideoMemory) {
  for (ULONG where = 1; where <= 9; ++where) {
    mm_->ulPlacedLocation = where;
    ALLOC_RECORD* r = pOffscreenAlloc(p_, 64, 64, 4, 0);
    ASSERT_NE(r, nullptr) << where;
    EXPECT_EQ((r->flFlags & ALLOC_OUTSIDE_LOCAL) != 0, where != 1 && where != 6) << "location " << where;
    vFreeOffscreen(p_, &r);
  }
  mm_->ulPlacedLocation = 0;
}

TEST_F(MemoryTest, ADisplaySurfaceIsWidenedForTilingAndItsRecordFollowsTheDescription) {
  p_->ulPitchAlignMask = 255;
  p_->flStatus |= PDEV_TILING_1;
  ALLOC_RECORD* r = pOffscreenAlloc(p_, 1000, 601, 2, ALLOC_DISPLAY);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cx, 512u);  // 1,024 bytes
  EXPECT_EQ(r->cy, 608u);
  EXPECT_TRUE(r->flFlags & ALLOC_TILED_1);
  EXPECT_FALSE(r->flFlags & ALLOC_OUTSIDE_LOCAL);
  EXPECT_EQ(r->ulEngineOffset % 0x1000, 0u);
  EXPECT_EQ(r->pvCpu, mm_->pbFrameBuffer + r->ulDisplayOffset);
  EXPECT_EQ(r->cxPitch, r->lPitch / 2);
  EXPECT_EQ(r->ulTag, ALLOC_TAG_VALID);
  EXPECT_EQ(p_->pOffscreenList, r);
  // Width taken as given is never tiled, even when asked.
  ALLOC_RECORD* exact = pOffscreenAlloc(p_, 1000, 10, 2, ALLOC_EXACT_WIDTH | ALLOC_TILED_1);
  ASSERT_NE(exact, nullptr);
  EXPECT_FALSE(exact->flFlags & ALLOC_TILED_1);
  EXPECT_EQ(mm_->cSurfaces, 2);
}

TEST_F(MemoryTest, FreeingClearsEveryPointerToTheRecordAndTrustsOnlyAValidTag) {
  ALLOC_RECORD* r = pOffscreenAlloc(p_, 256, 16, 2, 0);
  ASSERT_NE(r, nullptr);
  SURF owner{SURF_DEVICE, 128, 16, p_, r, nullptr, 0, 0};
  r->pOwner = &owner;
  ALLOC_RECORD* caller = r;
  vFreeOffscreen(p_, &caller);
  EXPECT_EQ(caller, nullptr);
  EXPECT_EQ(owner.pAlloc, nullptr);
  EXPECT_FALSE(owner.flFlags & SURF_DEVICE);
  EXPECT_EQ(p_->pOffscreenList, nullptr);
  EXPECT_EQ(mm_->cSurfaces, 0);
  EXPECT_EQ(mm_->aulLastFreeFlags[0], 4u);  // free now
  // A record without the valid tag (freed, or never filled) is left alone.
  ALLOC_RECORD stale{};
  stale.hSurface = 77;
  ALLOC_RECORD* pstale = &stale;
  const ULONG frees = mm_->aulCalls[CMMQS_ID_CMM_FREE_SURFACE];
  vFreeOffscreen(p_, &pstale);
  EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_FREE_SURFACE], frees);
  EXPECT_EQ(pstale, &stale);
}

TEST_F(MemoryTest, RevalidationKeepsWhatTheManagerStillHasOrCanRestore) {
  struct Case {
    ULONG lock, restore;
    bool kept;
  } cases[] = {{0, 0, true}, {CMM_ERR_SURFACE_EVICTED, 0, true}, {CMM_ERR_SURFACE_EVICTED, 16, false},
               {CMM_ERR_SURFACE_RELEASED, 0, false}, {CMM_ERR_INVALID_SURFACE, 0, true}};
  for (const Case& c : cases) {
    ALLOC_RECORD* r = pOffscreenAlloc(p_, 256, 16, 2, 0);
    ASSERT_NE(r, nullptr);
    mm_->ulLockAnswer = c.lock;
    mm_->ulRestoreAnswer = c.restore;
    vRevalidateOffscreen(p_);
    EXPECT_EQ(p_->pOffscreenList != nullptr, c.kept) << c.lock << "/" << c.restore;
    EXPECT_EQ(mm_->cSurfaces, c.kept ? 1 : 0) << c.lock << "/" << c.restore;
    mm_->ulLockAnswer = 0;
    if (p_->pOffscreenList) vFreeOffscreen(p_, &p_->pOffscreenList);
  }
}

TEST_F(MemoryTest, DriverMemoryIsZeroedEvenWhenTheDeviceHeapIsNot) {
  auto* block = static_cast<BYTE*>(pvAllocDriverMem(p_, 64, TAG_CACHE));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
  vFreeDriverMem(p_, block, TAG_CACHE);
  mm_->bFailSystemMemory = TRUE;
  EXPECT_EQ(pvAllocDriverMem(p_, 64, TAG_CACHE), nullptr);
  EXPECT_EQ(pOffscreenAlloc(p_, 256, 16, 2, 0), nullptr);  // no record: the surface goes back
  EXPECT_EQ(mm_->cSurfaces, 0);
  mm_->bFailSystemMemory = FALSE;
}

TEST_F(MemoryTest, RegisterPacketsAndTheIdleWait) {
  vEmitRegister(p_, 0x5C0 / 4, 0xABCD);
  ASSERT_EQ(mm_->cCommitted, 2u);
  EXPECT_EQ(mm_->aulCommitted[0], RegisterHeader(0x5C0 / 4, 1));
  EXPECT_EQ(mm_->aulCommitted[1], 0xABCDu);
  p_->flStatus |= PDEV_ENGINE_BUSY;
  const ULONG idle = p_->ulIdleCount;
  vWaitEngineIdle(p_);
  EXPECT_EQ(mm_->pvIdlePair, &p_->hMiniport);  // the handle pair, then the queue
  EXPECT_FALSE(p_->flStatus & PDEV_ENGINE_BUSY);
  EXPECT_EQ(p_->ulIdleCount, idle + 1);
  // The flag word is the shared head's, changed by atomic OR and AND.
  vSetQueueFlags(p_, QS_FLAG_DRIVER_CURSOR_1);
  EXPECT_TRUE(mm_->head.Flags.load() & QS_FLAG_DRIVER_CURSOR_1);
  vClearQueueFlags(p_, QS_FLAG_DRIVER_CURSOR_1);
  EXPECT_FALSE(ulQueueFlags(p_) & QS_FLAG_DRIVER_CURSOR_1);
  EXPECT_TRUE(ulQueueFlags(p_) & QS_FLAG_RUNNING);
}

// ---- the primary surface and the display ----
class SurfaceTest : public LifeTest {
 protected:
  void SetUp() override {
    LifeTest::SetUp();
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x30100, sizeof ded, &ded));
    adapter_.aucRoleBytes[0] = 1;
  }
  void TearDown() override {
    DrvDisableDriver();
    LifeTest::TearDown();
  }
  PDEV* EnableHead(ULONG bpp) {
    ResetMiniport(0);
    mp_[0].current.ulBitsPerPixel = bpp;
    PDEV* p = Enable(Mode(bpp));
    mm_->cHeadClients = 0;
    if (p) DrvCompletePDEV(reinterpret_cast<DHPDEV>(p), engine_.create_device(hdriver_[0], POINTL{0, 0}));
    return p;
  }
  // A head whose desktop the driver turns a quarter through the rotation shadow, its update worker on.
  PDEV* EnableTurnedHead() {
    ResetMiniport(0);
    // The double's video memory is never used twice: a small mode for the rounds of returns.
    mp_[0].current = DAL_MODE{0, 640, 480, 32, 60};
    DEVMODEW dm = Mode(32, 640, 480);
    dm.dmDisplayOrientation = DMDO_90;
    PDEV* p = Enable(dm);
    mm_->cHeadClients = 0;
    if (!p) return nullptr;
    EXPECT_TRUE(p->flOrientation & ORIENT_SHADOW_ON);
    EXPECT_TRUE(p->flOrientation & ORIENT_WORKER);
    DrvCompletePDEV(reinterpret_cast<DHPDEV>(p), engine_.create_device(hdriver_[0], POINTL{0, 0}));
    return p;
  }
  static DHPDEV D(PDEV* p) { return reinterpret_cast<DHPDEV>(p); }
  void ExpectNoSurfaceHeld(PDEV* p, const char* where) {
    EXPECT_EQ(p->pPrimary, nullptr) << where;
    EXPECT_EQ(p->hsurfPrimary, nullptr) << where;
    EXPECT_EQ(p->pOffscreenList, nullptr) << where;
    EXPECT_EQ(mm_->cSurfaces, 0) << where;
    EXPECT_EQ(mm_->cMemoryBlocks, 0) << where;
    EXPECT_EQ(mm_->hDisplaySurface, 0u) << where;
  }
};

TEST_F(SurfaceTest, EachDepthGetsAPrimaryShownTiledWhereItCanAndGivesItAllBack) {
  struct Case {
    ULONG bpp;
    bool tiled;  // kind 1 needs 2 or 4 bytes per pixel on this chip
  } cases[] = {{8, false}, {15, true}, {16, true}, {32, true}};
  for (const Case& c : cases) {
    PDEV* p = EnableHead(c.bpp);
    ASSERT_NE(p, nullptr) << c.bpp;
    HSURF h = DrvEnableSurface(D(p));
    ASSERT_NE(h, nullptr) << c.bpp;
    EXPECT_EQ(h, p->hsurfPrimary);
    EXPECT_TRUE(p->flStatus & PDEV_HW_USABLE);
    ASSERT_NE(p->pPrimary, nullptr);
    ALLOC_RECORD* a = p->pPrimary->pAlloc;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pOwner, p->pPrimary);
    EXPECT_EQ(p->pPrimary->cx, 1024);
    EXPECT_EQ(p->pPrimary->cy, 768);
    EXPECT_EQ(p->cxPrimaryPitch, a->cxPitch);
    EXPECT_EQ(mm_->hDisplaySurface, a->hSurface);  // the memory manager knows what is shown
    EXPECT_EQ(mm_->cHeadClients, 1);
    EXPECT_EQ(mp_[0].mode_sets, 1);
    EXPECT_EQ(p->ulNewControllerMask, 1u);
    EXPECT_NE(p->psoPunt, nullptr);
    EXPECT_NE(p->psoPuntSrc, nullptr);
    EXPECT_EQ(static_cast<bool>(p->flStatus & PDEV_TILING_1), c.tiled) << c.bpp;
    EXPECT_EQ(static_cast<bool>(a->flFlags & ALLOC_TILED_1), c.tiled) << c.bpp;
    EXPECT_EQ(static_cast<bool>(mm_->aulRegisters[0x228 / 4] & 0x8000), c.tiled) << c.bpp;
    EXPECT_EQ(mm_->aulRegisters[0x224 / 4], a->ulDisplayOffset | 0x80000000) << c.bpp;
    EXPECT_EQ(mm_->aulRegisters[0x228 / 4] & 0x80000000, 0u);
    // A device-managed primary is the driver's surface record; otherwise the engine draws on the bits of
    // the primary's video memory.
    SURFOBJ* so = EngLockSurface(h);
    ASSERT_NE(so, nullptr);
    if (p->flStatus & PDEV_DEVICE_PRIMARY) {
      EXPECT_EQ(so->dhsurf, reinterpret_cast<DHSURF>(p->pPrimary));
      EXPECT_TRUE(p->pPrimary->flFlags & SURF_DEVICE);
    } else {
      EXPECT_EQ(so->pvScan0, a->pvCpu);
    }
    EXPECT_EQ(so->sizlBitmap.cx, 1024);
    EngUnlockSurface(so);

    SURFOBJ* punt = p->psoPunt;
    DrvDisableSurface(D(p));
    ExpectNoSurfaceHeld(p, "after DrvDisableSurface");
    EXPECT_EQ(p->psoPunt, punt);  // the punt surfaces stay until the PDEV goes
    EXPECT_EQ(p->memHeap.ulHandle, 0u);
    DrvDisablePDEV(D(p));
    ExpectNothingHeld("after DrvDisablePDEV");
  }
}

// A surface disabled and enabled again on the same device: its tiling ended with the first surface (the
// memory manager and the miniport told), so the second surface's tiling row tells them again.
TEST_F(SurfaceTest, ASurfaceEnabledAgainIsTiledAnewAndEveryoneHearsOfIt) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  for (int surface = 0; surface < 2; ++surface) {
    SCOPED_TRACE(surface);
    const ULONG tilings = mm_->aulCalls[CMMQS_ID_CMM_SET_SURFACE_TILING];
    mp_[0].view_states.clear();
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
    EXPECT_TRUE(p->flStatus & PDEV_TILING_1);
    EXPECT_TRUE(p->pPrimary->pAlloc->flFlags & ALLOC_TILED_1);
    EXPECT_GT(mm_->aulCalls[CMMQS_ID_CMM_SET_SURFACE_TILING], tilings) << "the memory manager tiles the primary";
    ASSERT_FALSE(mp_[0].view_states.empty());
    EXPECT_NE(mp_[0].view_states.back(), 1u) << "the miniport hears of a tiled view";
    mp_[0].view_states.clear();
    DrvDisableSurface(D(p));
    EXPECT_FALSE(p->flStatus & PDEV_TILING);
    ASSERT_FALSE(mp_[0].view_states.empty());
    EXPECT_EQ(mp_[0].view_states.back(), 1u) << "the miniport hears the view is linear again";
  }
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the second surface");
}

TEST_F(SurfaceTest, AFailingRowUndoesTheRowsBeforeIt) {
  struct Case {
    const char* what;
    ULONG bpp;
    std::function<void()> arrange;
  } cases[] = {
      {"row 4: mode refused", 32, [&] { mm_->bFailSetMode = TRUE; }},
      {"row 6: statistics refused", 32, [&] { mm_->bFailStatistics = TRUE; }},
      {"row 7: no heap block", 32, [&] { mm_->bFailAllocMemory = TRUE; }},
      {"row 16: no room for the primary", 16, [&] { mm_->bFailSurfaces = TRUE; }},
      {"row 27: display mode refused", 32, [&] { mp_[0].failing.insert(IOCTL_MP_SET_DISPLAY_MODE); }},
      {"row 29: palette refused", 8, [&] { mp_[0].failing.insert(IOCTL_VIDEO_SET_COLOR_REGISTERS); }},
      {"array member", 32, [&] { mp_[0].failing.insert(IOCTL_MP_GET_ARRAY_CONFIG); }},
  };
  for (const Case& c : cases) {
    mm_->cjFrameBufferUsed = 0;  // the double never reuses freed memory; the last case held nothing
    PDEV* p = EnableHead(c.bpp);
    ASSERT_NE(p, nullptr) << c.what;
    const int resets = mp_[0].device_resets;
    c.arrange();
    EXPECT_EQ(DrvEnableSurface(D(p)), nullptr) << c.what;
    ExpectNoSurfaceHeld(p, c.what);
    EXPECT_EQ(mm_->cHeadClients, 0) << c.what;  // the mode given to the manager is taken back
    EXPECT_FALSE(p->flStatus & PDEV_HW_USABLE) << c.what;
    // Only a run that set the mode resets the device on the way back.
    const bool past_mode_set = std::string(c.what).rfind("row 29", 0) == 0;
    EXPECT_EQ(mp_[0].device_resets - resets, past_mode_set ? 1 : 0) << c.what;
    mm_->bFailSetMode = mm_->bFailStatistics = mm_->bFailAllocMemory = mm_->bFailSurfaces = FALSE;
    mp_[0].failing.clear();
    // The PDEV is still good: a second try succeeds.
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr) << c.what;
    DrvDisableSurface(D(p));
    DrvDisablePDEV(D(p));
    ExpectNothingHeld(c.what);
  }
  EXPECT_EQ(DrvEnableSurface(nullptr), nullptr);
  DrvDisableSurface(nullptr);
}

TEST_F(SurfaceTest, AssertModeDropsAndRestoresTheDisplay) {
  PDEV* p = EnableHead(16);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ASSERT_TRUE(p->flStatus & PDEV_TILING_1);
  const ULONG handle = p->pPrimary->pAlloc->hSurface;

  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  EXPECT_FALSE(p->flStatus & PDEV_HW_USABLE);
  EXPECT_FALSE(p->flStatus & PDEV_TILING);  // tiling off before the memory went
  EXPECT_EQ(p->pPrimary->pAlloc, nullptr);
  EXPECT_EQ(mm_->cSurfaces, 0);
  EXPECT_EQ(mm_->hDisplaySurface, 0u);
  EXPECT_EQ(mm_->cHeadClients, 0);
  EXPECT_EQ(adapter_.aulViewControllers[0], 0u);
  EXPECT_EQ(mp_[0].device_resets, 1);
  EXPECT_EQ(mm_->ulLastTiling, 1u);  // the primary told the manager it is linear again
  // A second drop finds no hardware to drop.
  EXPECT_FALSE(DrvAssertMode(D(p), FALSE));

  EXPECT_TRUE(DrvAssertMode(D(p), TRUE));
  EXPECT_TRUE(p->flStatus & PDEV_HW_USABLE);
  EXPECT_TRUE(p->flStatus & PDEV_TILING_1);
  ASSERT_NE(p->pPrimary->pAlloc, nullptr);
  EXPECT_EQ(mm_->hDisplaySurface, p->pPrimary->pAlloc->hSurface);
  EXPECT_NE(p->pPrimary->pAlloc->hSurface, handle);  // new memory
  EXPECT_EQ(mm_->cHeadClients, 1);
  EXPECT_EQ(adapter_.Driver.apvHeadPdev[0], p);
  EXPECT_EQ(mp_[0].mode_sets, 2);

  // A drop the memory manager cannot complete puts the display straight back.
  mm_->bFailEvictHead = TRUE;
  EXPECT_FALSE(DrvAssertMode(D(p), FALSE));
  EXPECT_TRUE(p->flStatus & PDEV_HW_USABLE);
  EXPECT_NE(p->pPrimary->pAlloc, nullptr);
  EXPECT_EQ(mm_->cHeadClients, 1);
  EXPECT_FALSE(adapter_.ulFlags & 0x80);  // no saved mode left behind
  mm_->bFailEvictHead = FALSE;

  // A re-enable whose mode set the miniport refuses leaves the display without hardware: the engine
  // draws, and the next drop has nothing to take down.
  // What the re-enable table made goes back with it (the primary's memory, the shown surface), so returns
  // the miniport refuses one after another hold nothing, and the next good one holds one screen.
  const int surfaces_shown = mm_->cSurfaces;
  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  mp_[0].failing.insert(IOCTL_MP_SET_DISPLAY_MODE);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(DrvAssertMode(D(p), TRUE));
    EXPECT_FALSE(p->flStatus & PDEV_HW_USABLE);
    EXPECT_EQ(p->ulNewControllerMask, 0u);
    EXPECT_EQ(p->pPrimary->pAlloc, nullptr);
    EXPECT_EQ(mm_->cSurfaces, 0);
    EXPECT_EQ(mm_->hDisplaySurface, 0u);
    EXPECT_FALSE(DrvAssertMode(D(p), FALSE));
  }
  mp_[0].failing.clear();
  EXPECT_TRUE(DrvAssertMode(D(p), TRUE));
  EXPECT_TRUE(p->flStatus & PDEV_HW_USABLE);
  EXPECT_EQ(mm_->cSurfaces, surfaces_shown);
  ASSERT_NE(p->pPrimary->pAlloc, nullptr);
  EXPECT_EQ(mm_->hDisplaySurface, p->pPrimary->pAlloc->hSurface);

  DrvDisableSurface(D(p));
  ExpectNoSurfaceHeld(p, "after the drops");
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the drops");
  EXPECT_FALSE(DrvAssertMode(nullptr, TRUE));
}

// The mode set asks the display layer about the view's controllers: the first one's information flag and
// each controller's configuration flags (interlaced or special timing, which the pointer shows at double
// scan). A mode set after the display layer stopped reporting them leaves none behind.
TEST_F(SurfaceTest, TheModeSetTakesTheControllersFlagsFromTheDisplayLayer) {
  constexpr ULONG kInfo = 0x120001, kConfig = 0x120002;
  auto flags = [](ULONG size, ULONG at, BYTE value) {
    std::vector<BYTE> r(size, 0);
    r[at] = value;
    return r;
  };
  struct Case {
    const char* what;
    BYTE info;                   // the first controller's information flags (+68)
    BYTE config[2];              // each controller's configuration flags (+64)
    ULONG mask;                  // the view's controllers
    ULONG want;                  // flStatus bits of the display-layer queries
  } cases[] = {
      {"nothing reported", 0, {0, 0}, 1, 0},
      {"the information flag", 4, {0, 0}, 1, PDEV_QUERY_1},
      {"the first controller interlaced and queried", 0, {6, 0}, 1, PDEV_QUERY_2 | PDEV_INTERLACED_1},
      {"the second controller is not the view's", 0, {0, 2}, 1, 0},
      {"both controllers interlaced", 4, {2, 2}, 3, PDEV_QUERY_1 | PDEV_INTERLACED_1 | PDEV_INTERLACED_2},
      {"the second controller's query bit is not read", 0, {0, 4}, 3, 0},
  };
  constexpr ULONG kBits = PDEV_QUERY_1 | PDEV_QUERY_2 | PDEV_INTERLACED_1 | PDEV_INTERLACED_2;
  PDEV* p = EnableHead(8);  // the double's video memory is never used twice: small primaries
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  EXPECT_EQ(p->flStatus & kBits, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp_[0].dal_replies = {{{kInfo, 0}, flags(72, 68, c.info)},
                          {{kConfig, 0}, flags(76, 64, c.config[0])},
                          {{kConfig, 1}, flags(76, 64, c.config[1])}};
    ASSERT_TRUE(DrvAssertMode(D(p), FALSE));
    mp_[0].controllers = c.mask;
    ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
    ASSERT_TRUE(p->flStatus & PDEV_HW_USABLE);
    EXPECT_EQ(p->flStatus & kBits, c.want);
  }
  // A display layer that refuses the queries reports no flags.
  mp_[0].dal_replies.clear();
  mp_[0].dal_result = 5;
  ASSERT_TRUE(DrvAssertMode(D(p), FALSE));
  mp_[0].controllers = 1;
  ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
  EXPECT_EQ(p->flStatus & kBits, 0u);
  mp_[0].dal_result = 0;
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the mode sets");
}

// The second DMA block is asked for, whole, only by a board that reads back in tiles (capability word 3
// bit 3), and only such a board takes the block the memory manager gives.
TEST_F(SurfaceTest, OnlyABoardThatReadsBackInTilesAsksForTheSecondDmaBlock) {
  adapter_.ulWmDmaCopyBufferSize = 0x10000;
  for (bool tiles : {false, true}) {
    SCOPED_TRACE(tiles ? "reads back in tiles" : "reads back whole");
    caps_[3] = tiles ? 0x8 : 0;
    mm_->cjFrameBufferUsed = 0;
    PDEV* p = EnableHead(32);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
    const CMM_BUFFER_REQUEST_ENTRY& e = mm_->lastMode.aBuffers[6];
    EXPECT_EQ(e.ulSize, tiles ? 0x10000u : 0u);
    EXPECT_EQ(e.ulValue, tiles ? 0x40000u : 0u);
    EXPECT_EQ(e.ulAlignment, tiles ? 1024u : 0u);
    EXPECT_EQ(e.ulLocation, tiles ? 1u : 0u);
    EXPECT_EQ(p->aulSharedBlock2.pvAddress != nullptr, tiles);
    DrvDisableSurface(D(p));
    DrvDisablePDEV(D(p));
    ExpectNothingHeld("after the second block");
  }
  caps_[3] = 0;
  adapter_.ulWmDmaCopyBufferSize = 0;
}

// The DMA copy block's size is the registry's "WmDmaCopyBufferSize", which the miniport hands on as it
// reads it: the driver asks the memory manager for at most 16 MB, whatever the value.
TEST_F(SurfaceTest, TheDmaCopyBlockIsAskedForWithinItsBound) {
  adapter_.ulBusFlags = 0x600;  // the block is asked for in AGP memory
  for (ULONG value : {0x80000u, 0x1000000u, 0x1000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    adapter_.ulWmDmaCopyBufferSize = value;
    mm_->cjFrameBufferUsed = 0;
    PDEV* p = EnableHead(32);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
    EXPECT_EQ(mm_->lastMode.aBuffers[0].ulSize, std::min(value, 0x1000000u));
    DrvDisableSurface(D(p));
    DrvDisablePDEV(D(p));
    ExpectNothingHeld("after the block");
  }
  adapter_.ulBusFlags = 0;
  adapter_.ulWmDmaCopyBufferSize = 0;
}

// Under shadow rotation the controllers show the rotation shadow, which the processor writes line by line:
// it stays linear and the controllers are told so, while the upright primary is tiled.
TEST_F(SurfaceTest, TheRotationShadowIsShownLinearWhileThePrimaryIsTiled) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ASSERT_TRUE(p->flStatus & PDEV_TILING_1);
  vSetPrimaryTiling(p, 0, 0);
  p->ulRotation = 1;
  p->flOrientation |= ORIENT_SHADOW | ORIENT_SHADOW_ON | ORIENT_SHADOW_QUARTER;
  p->pShadowSurf = pOffscreenAlloc(p, (4 * 768 + 255) & 0xFFFF00, 1024, 4, 0x1008040);
  ASSERT_NE(p->pShadowSurf, nullptr);
  vSetPrimaryTiling(p, PDEV_TILING_1, 0);
  EXPECT_TRUE(p->flStatus & PDEV_TILING_1);
  EXPECT_TRUE(p->pPrimary->pAlloc->flFlags & ALLOC_TILED_1);
  EXPECT_FALSE(p->pShadowSurf->flFlags & (ALLOC_TILED_1 | ALLOC_TILED_2));
  EXPECT_EQ(mm_->aulRegisters[0x224 / 4], p->pShadowSurf->ulDisplayOffset | 0x80000000);
  EXPECT_EQ(mm_->aulRegisters[0x228 / 4] & 0xF000, 0u) << "the shadow is shown linear";
  vFreeOffscreen(p, &p->pShadowSurf);
  p->ulRotation = 0;
  p->flOrientation &= ~(ORIENT_SHADOW | ORIENT_SHADOW_ON | ORIENT_SHADOW_QUARTER);
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the shadow");
}

// The update worker of a shadow-turned screen, started by the surface enable and the display's return and
// stopped by the drop and the surface disable. Its wake event goes back with the record it was registered
// with, also after the display layer moved the view to its other controller; an unregistration the
// miniport refuses keeps the event (the miniport may still signal it), and the next start gives the old
// registration back before it deletes anything, or starts nothing while the miniport still refuses.
TEST_F(SurfaceTest, TheUpdateWorkersWakeGoesBackWithTheRecordItWasRegisteredWith) {
  PDEV* p = EnableTurnedHead();
  ASSERT_NE(p, nullptr);
  tq_test::WorkerIoctls& w = mp_[0].worker;
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ASSERT_NE(p->hWorker, nullptr);
  ASSERT_EQ(w.registered.size(), 1u);
  EXPECT_EQ(w.registered[WORKER_IRQ_CONTROLLER_1], p->ahWorkerEvent[0]);

  // The display layer moves the view to the second controller: the drop gives the first one's back.
  adapter_.aulViewControllers[0] = 2;
  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  EXPECT_TRUE(w.registered.empty()) << "the first controller's registration was given back";
  EXPECT_EQ(p->ahWorkerEvent[0], nullptr);
  EXPECT_EQ(p->hWorker, nullptr);
  EXPECT_EQ(w.threads, 0);

  // Back on the second controller; the miniport refuses the next drop's unregistration.
  mp_[0].controllers = 2;
  ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
  ASSERT_EQ(w.registered.size(), 1u);
  ASSERT_EQ(w.registered.count(WORKER_IRQ_CONTROLLER_2), 1u);
  PVOID const wake = p->ahWorkerEvent[0];
  EXPECT_EQ(w.registered[WORKER_IRQ_CONTROLLER_2], wake);
  w.refuse_unregistration = true;
  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  EXPECT_EQ(p->hWorker, nullptr) << "the worker ended";
  EXPECT_EQ(p->ahWorkerEvent[0], wake) << "an event the miniport still signals is kept";
  EXPECT_EQ(w.registered[WORKER_IRQ_CONTROLLER_2], wake);

  // While the miniport still refuses, the return starts no worker and keeps the event.
  ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
  EXPECT_TRUE(p->flStatus & PDEV_HW_USABLE);
  EXPECT_EQ(p->hWorker, nullptr);
  EXPECT_EQ(p->ahWorkerEvent[0], wake);
  EXPECT_EQ(w.threads, 0);
  EXPECT_EQ(w.registered.size(), 1u);

  // The next return (the view on the first controller again) gives the old registration back first.
  w.refuse_unregistration = false;
  mp_[0].controllers = 1;
  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
  ASSERT_EQ(w.registered.size(), 1u);
  ASSERT_EQ(w.registered.count(WORKER_IRQ_CONTROLLER_1), 1u);
  EXPECT_EQ(w.registered[WORKER_IRQ_CONTROLLER_1], p->ahWorkerEvent[0]);
  EXPECT_NE(p->hWorker, nullptr);

  DrvDisableSurface(D(p));
  EXPECT_TRUE(w.registered.empty());
  EXPECT_EQ(w.threads, 0);
  EXPECT_EQ(p->ahWorkerEvent[0], nullptr);
  EXPECT_EQ(p->ahWorkerEvent[1], nullptr);
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the worker's rounds");
}

// A worker start that cannot be made (no controller to wake it, the miniport refusing the wake event's
// registration or the thread) fails the surface enable, which gives everything back. The stops of a worker
// leave the activity word empty and return within the worker's wait, stepping out of the display drop's
// and the surface disable's brackets with their weights. A thread whose release the miniport refused is
// released by the next start, which then starts a new worker, or by the device's disable.
TEST_F(SurfaceTest, TheUpdateWorkersStartsAndStopsAsTheSurfaceAndTheDisplayRunThem) {
  PDEV* p = EnableTurnedHead();
  ASSERT_NE(p, nullptr);
  tq_test::WorkerIoctls& w = mp_[0].worker;
  const struct {
    const char* what;
    bool* refusal;  // none: the mode set gives the view no controller
  } starts[] = {{"no controller", nullptr}, {"no registration", &w.refuse_registration}, {"no thread", &w.refuse_thread}};
  for (const auto& c : starts) {
    SCOPED_TRACE(c.what);
    if (c.refusal) *c.refusal = true;
    else mp_[0].controllers = 0;
    EXPECT_EQ(DrvEnableSurface(D(p)), nullptr);
    if (c.refusal) *c.refusal = false;
    mp_[0].controllers.reset();
    ExpectNoSurfaceHeld(p, c.what);
    EXPECT_TRUE(w.registered.empty());
    EXPECT_EQ(w.threads, 0);
    EXPECT_EQ(p->ahWorkerEvent[0], nullptr);
    EXPECT_EQ(p->ahWorkerEvent[1], nullptr);
  }

  auto virtual_now = [] {
    LONGLONG t = 0;
    EngQueryPerformanceCounter(&t);
    return t;
  };
  LONGLONG frequency = 0;
  EngQueryPerformanceFrequency(&frequency);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ASSERT_NE(p->hWorker, nullptr);
  LONGLONG before = virtual_now();
  EXPECT_TRUE(DrvAssertMode(D(p), FALSE));
  EXPECT_LT(virtual_now() - before, frequency) << "the drop's stop waited out a drain";
  EXPECT_EQ(ullMPReadActivity(&sync_.ullActivity), 0u);
  EXPECT_EQ(w.threads, 0);
  ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
  ASSERT_NE(p->hWorker, nullptr);

  w.refuse_release = true;
  before = virtual_now();
  DrvDisableSurface(D(p));
  EXPECT_LT(virtual_now() - before, frequency) << "the disable's stop waited out a drain";
  EXPECT_EQ(ullMPReadActivity(&sync_.ullActivity), 0u);
  EXPECT_NE(p->hWorker, nullptr) << "the handle stays for the next stop";
  EXPECT_EQ(w.threads, 1);
  w.refuse_release = false;
  // The surface enabled again releases the ended worker's thread and starts a new worker.
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  EXPECT_NE(p->hWorker, nullptr);
  EXPECT_NE(p->ahWorkerEvent[1], nullptr) << "a worker that runs";
  EXPECT_EQ(w.threads, 1);
  EXPECT_EQ(w.registered.size(), 1u);
  // Refused again at the next disable: the device's disable gives the thread back.
  w.refuse_release = true;
  DrvDisableSurface(D(p));
  EXPECT_EQ(w.threads, 1);
  w.refuse_release = false;
  DrvDisablePDEV(D(p));
  EXPECT_EQ(w.threads, 0) << "the next stop released the thread";
  EXPECT_TRUE(w.registered.empty());
  ExpectNothingHeld("after the worker's stops");
}

// A screen its controllers turn, enabled as the engine does: the surface table takes the upright
// temporaries (the target's in video memory, where the chip turns pixels into and out of it; the source's in
// driver memory), the second temporary in video memory and the rotation scratch, and the request for the
// shown surface describes the second temporary. Without video memory for the first temporary it lives in
// driver memory; without room for the second the surface is refused with nothing held. A turn at 8 or 24
// bits per pixel is refused by the device enable.
TEST_F(SurfaceTest, AScreenItsControllersTurnHasItsTemporariesInVideoMemory) {
  auto enableTurned = [&](ULONG bpp, DWORD orientation, ULONG cx, ULONG cy) -> PDEV* {
    ResetMiniport(0);
    mp_[0].rotation_level = 1;
    mp_[0].rotate_clockwise = 1;
    mp_[0].current.ulBitsPerPixel = bpp;
    DEVMODEW dm = Mode(bpp, cx, cy);
    dm.dmFields |= DM_DISPLAYORIENTATION;
    dm.dmDisplayOrientation = orientation;
    PDEV* p = Enable(dm);
    mm_->cHeadClients = 0;
    if (p) DrvCompletePDEV(D(p), engine_.create_device(hdriver_[0], POINTL{0, 0}));
    return p;
  };
  auto shown = [&](PDEV* p, DRVREQ_PRIMARY_SURFACE* s) {
    SURFOBJ so{};
    so.dhpdev = D(p);
    ULONG in[4] = {16, DRVREQ_GET_PRIMARY_SURFACE, 0, 0};
    std::memset(s, 0xAB, sizeof *s);
    return DrvEscape(&so, ESC_PRIVATE_REQUEST, sizeof in, in, sizeof *s, s);
  };
  struct Case {
    const char* name;
    ULONG bpp;
    DWORD orientation;
    LONG cx, cy;          // the upright desktop
    ULONG failType, failTiling;  // the memory manager has no room for these requests
    bool localTemp;       // the first temporary in driver memory
    bool enabled;
  } cases[] = {
      {"a quarter turn at 32 bpp", 32, DMDO_90, 480, 640, 0, 0, false, true},
      {"a half turn at 16 bpp", 16, DMDO_180, 800, 600, 0, 0, false, true},
      {"three quarters at 16 bpp", 16, DMDO_270, 600, 800, 0, 0, false, true},
      {"no video memory for the first temporary", 32, DMDO_90, 480, 640, 1, 2, true, true},
      {"no video memory for the second temporary", 32, DMDO_90, 480, 640, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mm_->cjFrameBufferUsed = 0;
    PDEV* p = enableTurned(c.bpp, c.orientation, c.cx, c.cy);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->flOrientation & ORIENT_CONTROLLER_ON);
    const LONG blocks = mm_->cSystemBlocks;
    mm_->ulFailType = c.failType;
    mm_->ulFailTiling = c.failTiling;
    const HSURF h = DrvEnableSurface(D(p));
    mm_->ulFailType = mm_->ulFailTiling = 0;
    if (!c.enabled) {
      EXPECT_EQ(h, nullptr);
      ExpectNoSurfaceHeld(p, c.name);
      EXPECT_EQ(p->pvRotateTemp, nullptr);
      EXPECT_EQ(p->pvRotateTempSrc, nullptr);
      EXPECT_EQ(p->pRotateTempSurf, nullptr);
      EXPECT_EQ(p->pRotateTempSurf2, nullptr);
      EXPECT_EQ(p->pvRotateScratch, nullptr);
      EXPECT_EQ(mm_->cSystemBlocks, blocks);
      DrvDisablePDEV(D(p));
      ExpectNothingHeld(c.name);
      continue;
    }
    ASSERT_NE(h, nullptr);
    const ULONG cj = c.bpp / 8;
    ASSERT_NE(p->pPrimary, nullptr);
    EXPECT_EQ(p->pPrimary->cx, c.cx);
    EXPECT_EQ(p->pPrimary->cy, c.cy);
    ASSERT_NE(p->pPrimary->pAlloc, nullptr);
    EXPECT_TRUE(p->pPrimary->pAlloc->flFlags & ALLOC_ROTATED);
    // The target's temporary: upright rows of the screen's pixels rounded to 256 bytes, linear.
    const ALLOC_RECORD* t = p->pRotateTempSurf;
    ASSERT_NE(t, nullptr);
    ASSERT_NE(p->pvRotateTemp, nullptr);
    EXPECT_EQ(t == &p->allocShadowLocal, c.localTemp);
    EXPECT_EQ(t->pvCpu, p->pvRotateTemp);
    EXPECT_EQ(t->cx, ULONG(c.cx));
    EXPECT_EQ(t->cy, ULONG(c.cy));
    EXPECT_GE(t->lPitch, (cj * ULONG(c.cx) + 255) & ~255u);
    EXPECT_FALSE(t->flFlags & ALLOC_TILED_1);
    if (!c.localTemp) {
      EXPECT_EQ(t->ulTag, ALLOC_TAG_VALID);
      EXPECT_EQ(t->flFlags & 0x1088000u, 0x1088000u);
    } else {
      EXPECT_EQ(t->ulEngineOffset, 0u);
    }
    ASSERT_NE(p->pvRotateTempSrc, nullptr);
    const ALLOC_RECORD* t2 = p->pRotateTempSurf2;
    ASSERT_NE(t2, nullptr);
    EXPECT_NE(t2, t);
    EXPECT_EQ(t2->ulTag, ALLOC_TAG_VALID);
    EXPECT_EQ(t2->flFlags & 0x3088000u, 0x1088000u);
    ASSERT_NE(t2->pvCpu, nullptr);
    ASSERT_NE(p->pvRotateScratch, nullptr);
    EXPECT_EQ(p->pvRotateScratch1, static_cast<BYTE*>(p->pvRotateScratch) + 512);
    EXPECT_EQ(p->pvRotateScratch2, static_cast<BYTE*>(p->pvRotateScratch) + 1024);
    DRVREQ_PRIMARY_SURFACE s;
    ASSERT_EQ(shown(p, &s), 0u);
    EXPECT_EQ(s.cjSize, 96u);
    EXPECT_EQ(s.flPresent, 15u);
    EXPECT_EQ(s.ulOffset, t2->ulDisplayOffset);
    EXPECT_NE(s.ulOffset, 0u);
    EXPECT_EQ(s.pvCpu, nullptr) << "a program gets no kernel address";
    EXPECT_EQ(s.hSurface, t2->hSurface);
    EXPECT_EQ(s.lPitch, t2->lPitch);
    EXPECT_EQ(s.ulTiling, 0u);

    // Taken down and brought back by the display's drop and return.
    ASSERT_TRUE(DrvAssertMode(D(p), FALSE));
    EXPECT_EQ(p->pRotateTempSurf2, nullptr);
    EXPECT_EQ(shown(p, &s), 1u);
    ASSERT_TRUE(DrvAssertMode(D(p), TRUE));
    ASSERT_TRUE(p->flStatus & PDEV_HW_USABLE);
    ASSERT_NE(p->pRotateTempSurf2, nullptr);
    EXPECT_EQ(shown(p, &s), 0u);
    EXPECT_EQ(p->pPrimary->cx, c.cx);

    DrvDisableSurface(D(p));
    ExpectNoSurfaceHeld(p, c.name);
    EXPECT_EQ(p->pRotateTempSurf, nullptr);
    EXPECT_EQ(p->pRotateTempSurf2, nullptr);
    EXPECT_EQ(mm_->cSystemBlocks, blocks);
    DrvDisablePDEV(D(p));
    ExpectNothingHeld(c.name);
  }
  for (ULONG bpp : {8u, 24u}) {
    SCOPED_TRACE(bpp);
    EXPECT_EQ(enableTurned(bpp, DMDO_90, 768, 1024), nullptr);
    ExpectNothingHeld("a turn the depth cannot take");
  }
}

// A quarter turn the view refuses: it keeps the mode it has, which the controllers scan 640 x 480. The
// engine's desktop is that mode turned (480 x 640), and the mode size, the primary and the mode set the
// miniport is asked for are the controllers' own, so GDIINFO, the primary and the scan-out agree.
TEST_F(SurfaceTest, AQuarterTurnTheViewRefusesKeepsTheViewsModeTurned) {
  for (DWORD orientation : {DWORD(DMDO_90), DWORD(DMDO_270)}) {
    SCOPED_TRACE(orientation);
    ResetMiniport(0);
    mp_[0].rotation_level = 1;
    mp_[0].rotate_clockwise = 1;
    mp_[0].failing.insert(IOCTL_MP_SET_VIEW_MODE);
    mp_[0].current = DAL_MODE{0, 640, 480, 32, 60};
    DEVMODEW dm = Mode(32, 600, 800);
    dm.dmFields |= DM_DISPLAYORIENTATION;
    dm.dmDisplayOrientation = orientation;
    PDEV* p = Enable(dm);
    ASSERT_NE(p, nullptr);
    DrvCompletePDEV(D(p), engine_.create_device(hdriver_[0], POINTL{0, 0}));
    EXPECT_EQ(dm_.dmPelsWidth, 480u);
    EXPECT_EQ(dm_.dmPelsHeight, 640u);
    EXPECT_EQ(gdi_.ulHorzRes, 480u);
    EXPECT_EQ(gdi_.ulVertRes, 640u);
    EXPECT_EQ(p->cxMode, 640u);
    EXPECT_EQ(p->cyMode, 480u);
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
    EXPECT_EQ(p->pPrimary->cx, 480);
    EXPECT_EQ(p->pPrimary->cy, 640);
    EXPECT_EQ(mp_[0].last_display_mode.Mode.ulWidth, 640u);
    EXPECT_EQ(mp_[0].last_display_mode.Mode.ulHeight, 480u);
    DrvDisableSurface(D(p));
    DrvDisablePDEV(D(p));
    ExpectNothingHeld("after the turned enable");
  }
}

TEST_F(SurfaceTest, TilingIsLeftAloneWhenSwitchedOffOrImpossible) {
  struct Case {
    const char* what;
    std::function<void(PDEV*)> arrange;
  } cases[] = {
      {"no surface registers", [&](PDEV*) { mm_->bNoTilingRegisters = TRUE; }},
      {"tiling switched off", [&](PDEV* p) { p->aflDriverOptions[0] |= MPF0_DISABLE_TILING; }},
  };
  for (const Case& c : cases) {
    PDEV* p = EnableHead(32);
    ASSERT_NE(p, nullptr);
    c.arrange(p);
    const ULONG tilings = mm_->aulCalls[CMMQS_ID_CMM_SET_SURFACE_TILING];
    ASSERT_NE(DrvEnableSurface(D(p)), nullptr) << c.what;
    EXPECT_FALSE(p->flStatus & PDEV_TILING) << c.what;
    EXPECT_FALSE(p->pPrimary->pAlloc->flFlags & (ALLOC_TILED_1 | ALLOC_TILED_2)) << c.what;
    EXPECT_FALSE(mm_->aulRegisters[0x228 / 4] & 0xA000) << c.what;
    // Asking again for what is in force does nothing at all.
    const ULONG idle = mm_->cIdleWaits;
    vSetPrimaryTiling(p, p->flStatus & PDEV_TILING, 0);
    EXPECT_EQ(mm_->cIdleWaits, idle) << c.what;
    EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_SET_SURFACE_TILING], tilings + (c.what[0] == 't' ? 1u : 0u)) << c.what;
    mm_->bNoTilingRegisters = FALSE;
    DrvDisableSurface(D(p));
    DrvDisablePDEV(D(p));
    ExpectNothingHeld(c.what);
  }
}

TEST_F(SurfaceTest, SurfaceIdleEmitsOneFillPacketWhenTheBusAsksForIt) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ALLOC_RECORD* a = p->pPrimary->pAlloc;
  const ULONG committed = mm_->cCommitted, idle = p->ulIdleCount;
  adapter_.ulBusFlags = 0;
  vWaitSurfaceIdle(p, a);
  EXPECT_EQ(mm_->cCommitted, committed);  // the controller's default-state routine instead
  EXPECT_EQ(p->ulIdleCount, idle + 1);
  adapter_.ulBusFlags = 0x80;
  vWaitSurfaceIdle(p, a);
  ASSERT_EQ(mm_->cCommitted, committed + 8);
  const ULONG* q = &mm_->aulCommitted[committed];
  EXPECT_EQ(q[0], 0xC0069A00u);
  EXPECT_EQ(q[1] & 0x20, 0u);
  EXPECT_EQ(q[1] & 0xF0000A, 0xF0000Au);
  EXPECT_EQ(q[2], a->ulPitchOffset);
  EXPECT_EQ(q[4], 0x1FFF1FFFu);
  EXPECT_EQ(q[7], a->cx << 16 | a->cjSize / a->lPitch);
  EXPECT_EQ(p->ulIdleCount, idle + 2);
  adapter_.ulBusFlags = 0;
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the idle waits");
}


TEST_F(SurfaceTest, HostDataCopiesIntoTheSharedBlockAndCompletesBeforeReturning) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  p->aulSharedBlock.ulCardOffset = 0x40000;
  mm_->aulWriteBack[4] = 41;  // word 4 of the write-back block: the stamp register's copy, which the wait watches
  const ULONG kControl = 0x12CC0003, kSource = 0x00400123;
  const ULONG block = ulMakePitchOffset(256, 0x40000);
  struct Case {
    const char* name;
    ULONG status;      // first status byte: bit 7 means completion by idle wait
    ULONG dwords;
  } cases[] = {{"scratch stamp", 0x00, 20}, {"idle wait", 0x80, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG status_block = c.status;
    p->pStatusBlock = &status_block;
    p->flStatus |= PDEV_ENGINE_BUSY;
    const ULONG committed = mm_->cCommitted, idle = p->ulIdleCount, waits = mm_->cIdleWaits;
    const ULONG scratch = mm_->aulCalls[CMMQS_ID_QS_WAIT_SCRATCH];
    RECTL r{8, 2, 72, 18};  // 64 x 16 at (8, 2) of the block
    vBltHostData(p, kSource, POINTL{100, 200}, &r, 256, 4, kControl);
    ASSERT_EQ(mm_->cCommitted, committed + c.dwords);
    const ULONG* q = &mm_->aulCommitted[committed];
    const ULONG expect[] = {0xC0059B00, kControl, kSource, block, 100u << 16 | 200, 8u << 16 | 2, 64u << 16 | 16,
                            0xC0059B00, kControl, block, kSource, 8u << 16 | 2, 100u << 16 | 200, 0x10001,
                            RegisterHeader(0xD0B, 1), 0xF, RegisterHeader(1480, 1), 0x10000};
    for (ULONG i = 0; i < 18; ++i) EXPECT_EQ(q[i], expect[i]) << "dword " << i;
    if (c.dwords == 20) {
      EXPECT_EQ(q[18], RegisterHeader(0x57C, 1));
      EXPECT_EQ(q[19], 42u);  // the current stamp + 1
      EXPECT_EQ(mm_->aulCalls[CMMQS_ID_QS_WAIT_SCRATCH], scratch + 1);
      EXPECT_EQ(mm_->aulLastScratchWait[0], 0x10u);
      EXPECT_EQ(mm_->aulLastScratchWait[1], 42u);
      EXPECT_EQ(mm_->cIdleWaits, waits);
    } else {
      EXPECT_EQ(mm_->aulCalls[CMMQS_ID_QS_WAIT_SCRATCH], scratch);
      EXPECT_EQ(mm_->cIdleWaits, waits + 1);
    }
    EXPECT_FALSE(p->flStatus & PDEV_ENGINE_BUSY);
    EXPECT_EQ(p->ulIdleCount, idle + 1);
  }
  // An empty rectangle copies nothing and waits for nothing.
  const ULONG committed = mm_->cCommitted, idle = p->ulIdleCount;
  RECTL empty{8, 2, 8, 18};
  vBltHostData(p, kSource, POINTL{0, 0}, &empty, 256, 4, kControl);
  EXPECT_EQ(mm_->cCommitted, committed);
  EXPECT_EQ(p->ulIdleCount, idle);
  p->pStatusBlock = nullptr;
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the host-data copies");
}

TEST_F(SurfaceTest, AnEscapeSurfaceTakesTheControllerUntilTheFlushGivesEverythingBack) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  ALLOC_RECORD* primary = p->pPrimary->pAlloc;
  ASSERT_TRUE(primary->flFlags & ALLOC_TILED_1);
  // The escape heap, as the private request allocates it.
  CMM_MEMORY_REQUEST heap_request{};
  ASSERT_EQ(MmService<PFN_CMM_ALLOC_MEMORY>(CMMQS_ID_CMM_ALLOC_MEMORY)(p->hMemClient, &heap_request, &p->escHeader), 0u);
  const LONG surfaces = mm_->cSurfaces, blocks = mm_->cMemoryBlocks;
  mm_->aulRegisters[0x224 / 4] = 0x30000000 | 0x80000000 | primary->ulDisplayOffset;
  const ULONG committed = mm_->cCommitted, idle = p->ulIdleCount;

  ASSERT_EQ(bAllocEscapeSurface(p, 0), 0u);
  EXPECT_EQ(mm_->lastAlloc.flFlags, 0x10721u);
  EXPECT_EQ(mm_->lastAlloc.hClient, p->escHeader.ulHandle);
  EXPECT_EQ(mm_->lastAlloc.ulTiling, 2u);  // the primary is tiled (kind 1)
  EXPECT_EQ(mm_->lastAlloc.ulFormat, 6u);  // 4 bytes per pixel
  EXPECT_EQ(mm_->lastAlloc.ulWidth, 1024u);
  EXPECT_EQ(mm_->lastAlloc.ulHeight, 768u);
  EXPECT_EQ(mm_->cSurfaces, surfaces + 1);
  const CMM_SURFACE_DESC& d = p->escDesc[0];
  EXPECT_EQ(p->escPerController[0], d.ulBlockOffset);
  const ULONG po = ((d.ulPitch & 0x3FC0) << 16 | d.ulPoolOffset >> 10) | 0x40000000;
  EXPECT_EQ(p->escPerController[4], po);
  // The copy, then after the idle wait a register write that shows the queue still publishes.
  ASSERT_EQ(mm_->cCommitted, committed + 7 + 2);
  const ULONG* q = &mm_->aulCommitted[committed];
  EXPECT_EQ(q[0], 0xC0059B00u);
  EXPECT_EQ(q[1], p->ulBltControl | 0xCC0003);
  EXPECT_EQ(q[2], primary->ulPitchOffset);
  EXPECT_EQ(q[3], po);
  EXPECT_EQ(q[6], 1024u << 16 | 768);
  EXPECT_EQ(q[7], 1480u);
  EXPECT_EQ(q[8], 0x10000u);
  EXPECT_EQ(p->ulIdleCount, idle + 1);
  // The controller shows the copy: update bit clear, bits 28-30 kept.
  EXPECT_EQ(mm_->aulRegisters[0x224 / 4], 0x30000000 | d.ulBlockOffset);
  EXPECT_TRUE(mm_->head.Flags.load() & QS_ESCAPE_SURFACES_SHOWN);

  // Refusals leave everything as it is.
  struct Refusal {
    const char* name;
    ULONG c;
    ULONG cj_pixel;
    BOOL fail_surfaces;
    BOOL fail_ring;  // the surface is placed, but the ring has no room for the copy
  } refusals[] = {{"controller 0 holds one", 0, 4, FALSE, FALSE},
                  {"no such controller", 2, 4, FALSE, FALSE},
                  {"3 bytes per pixel", 1, 3, FALSE, FALSE},
                  {"no room", 1, 4, TRUE, FALSE},
                  {"no room in the ring", 1, 4, FALSE, TRUE}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const ULONG pixel = p->cjPixel, reg = mm_->aulRegisters[0x324 / 4], commits = mm_->cCommitted;
    const LONG held = mm_->cSurfaces;
    p->cjPixel = r.cj_pixel;
    mm_->bFailSurfaces = r.fail_surfaces;
    mm_->bFailRing = r.fail_ring;
    EXPECT_EQ(bAllocEscapeSurface(p, r.c), 2u);
    p->cjPixel = pixel;
    mm_->bFailSurfaces = FALSE;
    mm_->bFailRing = FALSE;
    EXPECT_EQ(p->escPerController[1], 0u);
    EXPECT_EQ(p->escPerController[5], 0u);
    EXPECT_EQ(p->escDesc[1].hSurface, 0u);
    EXPECT_EQ(mm_->aulRegisters[0x324 / 4], reg);
    EXPECT_EQ(mm_->cCommitted, commits);
    EXPECT_EQ(mm_->cSurfaces, held);
  }

  vFlushEscapeSurfaces(p);
  EXPECT_EQ(mm_->aulRegisters[0x224 / 4], 0x30000000 | primary->ulDisplayOffset);
  EXPECT_FALSE(mm_->head.Flags.load() & QS_ESCAPE_SURFACES_SHOWN);
  EXPECT_EQ(p->escPerController[0], 0u);
  EXPECT_EQ(p->escDesc[0].hSurface, 0u);
  EXPECT_EQ(p->escHeader.ulHandle, 0u);
  EXPECT_EQ(mm_->cSurfaces, surfaces);
  EXPECT_EQ(mm_->cMemoryBlocks, blocks - 1);
  // A second flush finds nothing to free.
  const ULONG frees = mm_->aulCalls[CMMQS_ID_CMM_FREE_SURFACE] + mm_->aulCalls[CMMQS_ID_CMM_FREE_MEMORY];
  vFlushEscapeSurfaces(p);
  EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_FREE_SURFACE] + mm_->aulCalls[CMMQS_ID_CMM_FREE_MEMORY], frees);
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the escape surfaces");
}

TEST_F(SurfaceTest, PassThroughsQuiesceTheSecondControllerAndRestoreIt) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(DrvEnableSurface(D(p)), nullptr);
  *p->pulControllerMask |= 2;  // the second controller takes part
  ULONG request[6] = {24, 0x140018, 1, 0, 0xAA, 0xBB};
  ULONG reply[2] = {};
  struct Case {
    const char* name;
    ULONG flStatus;  // extra PDEV status bits
    ULONG dal_result;
    ULONG busy;      // register 0x3F8 bit 25: the display is on, wait for its blank
    ULONG blank;     // register 0x3FC bit 0: the blank shows (never, without a pixel clock)
    ULONG expect;
    bool sent;
  } cases[] = {
      {"tiled-display mode", PDEV_TILED_DISPLAY, 0, 0, 1, 1, false},
      {"refused by the layer", 0, 7, 0, 1, static_cast<ULONG>(ERROR_MORE_DATA), true},
      {"done", 0, 0, 1u << 25, 1, 0, true},
      {"done, the display on without a blank", 0, 0, 1u << 25, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG saved = p->flStatus;
    p->flStatus |= c.flStatus;
    mp_[0].dal_result = c.dal_result;
    mp_[0].dal.clear();
    mm_->aulRegisters[0x3F8 / 4] = (1u << 16) | c.busy;
    mm_->aulRegisters[0x3FC / 4] = c.blank;
    mm_->head.Flags.fetch_or(0x10);
    const ULONG waits = mm_->cDisplayStatusWaits;
    EXPECT_EQ(bPassThroughQuiesced(p, sizeof request, request, sizeof reply, reply), c.expect);
    EXPECT_EQ(mp_[0].dal.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(mp_[0].dal[0][1], 0x140018u);
    }
    if (c.dal_result) {
      EXPECT_EQ(reply[0], c.dal_result);
    }
    const bool done = c.expect == 0;
    EXPECT_EQ(static_cast<bool>(p->flStatus & PDEV_PASS_THROUGH), done);
    // Quiesced after success, given back after a refusal, untouched when not sent.
    EXPECT_EQ(static_cast<bool>(mm_->aulRegisters[0x3F8 / 4] & (1u << 16)), !done);
    EXPECT_EQ(static_cast<bool>(mm_->head.Flags.load() & 0x10), !done);
    EXPECT_EQ(mm_->cDisplayStatusWaits, waits + (c.busy && c.blank ? 1 : 0));
    if (done) {
      EXPECT_EQ(p->ulDalValue, 1u);
    }
    p->flStatus = saved | (p->flStatus & PDEV_PASS_THROUGH);
  }
  // The normal mode back: the request, the controller refresh, the display given back.
  mp_[0].dal_result = 0;
  mp_[0].dal.clear();
  mm_->aulRegisters[0x3F8 / 4] = 0;
  const ULONG programs = mm_->aulCalls[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE];
  request[1] = 0x140019;
  EXPECT_EQ(bPassThroughModeSet(p, sizeof request, request, 0, nullptr), 0u);  // no output: a spare one
  // The restore, then the refresh's word from the display layer on both controllers of the view.
  std::vector<ULONG> sent;
  for (const auto& d : mp_[0].dal) sent.push_back(d.size() > 2 ? d[1] << 4 | d[2] : 0);
  EXPECT_EQ(sent, (std::vector<ULONG>{0x140019u << 4 | 1, 0x120001u << 4, 0x120002u << 4, 0x120002u << 4 | 1}));
  EXPECT_FALSE(p->flStatus & PDEV_PASS_THROUGH);
  EXPECT_EQ(mm_->aulCalls[CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE], programs + 1);
  EXPECT_TRUE(mm_->aulRegisters[0x3F8 / 4] & (1u << 16));
  EXPECT_TRUE(mm_->head.Flags.load() & 0x10);
  // A refused restore keeps the pass-through on record.
  p->flStatus |= PDEV_PASS_THROUGH;
  mp_[0].dal_result = 3;
  EXPECT_EQ(bPassThroughModeSet(p, sizeof request, request, sizeof reply, reply),
            static_cast<ULONG>(ERROR_MORE_DATA));
  EXPECT_TRUE(p->flStatus & PDEV_PASS_THROUGH);
  p->flStatus &= ~PDEV_PASS_THROUGH;
  *p->pulControllerMask &= ~2u;
  DrvDisableSurface(D(p));
  DrvDisablePDEV(D(p));
  ExpectNothingHeld("after the pass-throughs");
}

}  // namespace

// ---- palette and gamma ramp ----

TEST_F(SurfaceTest, PaletteSendsExactlyTheColoursTheEngineDeliversAndRefusesRangesPastTheTable) {
  PDEV* p = EnableHead(8);
  ASSERT_NE(p, nullptr);
  std::vector<ULONG> full(256), small(16);
  for (ULONG i = 0; i < 256; ++i) full[i] = 0xAB000000 | i << 16 | (255 - i) << 8 | i;  // high byte set on purpose
  for (ULONG i = 0; i < 16; ++i) small[i] = 0x00010101 * i;
  HPALETTE hFull = EngCreatePalette(PAL_INDEXED, 256, full.data(), 0, 0, 0);
  HPALETTE hSmall = EngCreatePalette(PAL_INDEXED, 16, small.data(), 0, 0, 0);
  struct Case {
    const char* name;
    HPALETTE pal;
    ULONG iStart, cColors;
    bool fail_request;
    BOOL result;
    bool sent;
  };
  const Case cases[] = {
      {"whole table", hFull, 0, 256, false, TRUE, true},
      {"a run in the middle", hFull, 10, 5, false, TRUE, true},
      {"no colours: an empty record is still sent", hFull, 0, 0, false, TRUE, true},
      {"last entry", hFull, 255, 1, false, TRUE, true},
      {"runs past the table", hFull, 250, 10, false, FALSE, false},
      {"start past the table", hFull, 257, 0, false, FALSE, false},
      {"count wraps around", hFull, 2, 0xFFFFFFFF, false, FALSE, false},
      {"engine delivers fewer colours", hSmall, 8, 16, false, FALSE, false},
      {"miniport refuses", hFull, 0, 16, true, FALSE, true},
  };
  for (const Case& c : cases) {
    mp_[0].colours.clear();
    mp_[0].failing.clear();
    if (c.fail_request) mp_[0].failing.insert(IOCTL_VIDEO_SET_COLOR_REGISTERS);
    EXPECT_EQ(DrvSetPalette(reinterpret_cast<DHPDEV>(p), engine_.palette(c.pal), 0, c.iStart, c.cColors), c.result)
        << c.name;
    if (!c.sent || c.fail_request) {
      EXPECT_TRUE(mp_[0].colours.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(mp_[0].colours.size(), 1u) << c.name;
    const auto& [code, bytes] = mp_[0].colours[0];
    EXPECT_EQ(code, IOCTL_VIDEO_SET_COLOR_REGISTERS) << c.name;
    ASSERT_EQ(bytes.size(), 1032u) << c.name;  // always the whole record
    VIDEO_CLUT clut;
    std::memcpy(&clut, bytes.data(), sizeof clut);
    EXPECT_EQ(clut.NumEntries, c.cColors) << c.name;
    EXPECT_EQ(clut.FirstEntry, c.iStart) << c.name;
    auto packed = [](const VIDEO_CLUT_ENTRY& e) {
      return ULONG(e.Red) | ULONG(e.Green) << 8 | ULONG(e.Blue) << 16 | ULONG(e.Unused) << 24;
    };
    for (ULONG i = 0; i < c.cColors; ++i)
      ASSERT_EQ(packed(clut.aEntries[i]), full[c.iStart + i] & 0xFFFFFF) << c.name << " entry " << i;
    for (ULONG i = c.cColors; i < 256; ++i) ASSERT_EQ(packed(clut.aEntries[i]), 0u) << c.name << " entry " << i;
  }
  EXPECT_FALSE(DrvSetPalette(nullptr, engine_.palette(hFull), 0, 0, 1));
  EXPECT_FALSE(DrvSetPalette(reinterpret_cast<DHPDEV>(p), nullptr, 0, 0, 1));
  EngDeletePalette(hFull);
  EngDeletePalette(hSmall);
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
}

TEST_F(SurfaceTest, GammaRampFollowsTheSettingAndTiledDisplayMode) {
  PDEV* p = EnableHead(32);
  ASSERT_NE(p, nullptr);
  std::vector<USHORT> ramp(768);
  for (ULONG i = 0; i < 768; ++i) ramp[i] = static_cast<USHORT>(i * 85);
  struct Case {
    ULONG mode;
    bool tiled;
    bool sent;
  };
  const Case cases[] = {
      {0, false, false}, {0, true, true}, {1, false, true}, {1, true, false}, {2, false, true}, {2, true, true},
      {7, false, true},
  };
  for (const Case& c : cases) {
    mp_[0].colours.clear();
    p->ulGammaMode = c.mode;
    p->flStatus = c.tiled ? (p->flStatus | PDEV_TILED_DISPLAY) : (p->flStatus & ~PDEV_TILED_DISPLAY);
    EXPECT_TRUE(DrvIcmSetDeviceGammaRamp(reinterpret_cast<DHPDEV>(p), 0, ramp.data()))
        << "mode " << c.mode << " tiled " << c.tiled;
    ASSERT_EQ(mp_[0].colours.size(), c.sent ? 1u : 0u) << "mode " << c.mode << " tiled " << c.tiled;
    if (!c.sent) continue;
    const auto& [code, bytes] = mp_[0].colours[0];
    EXPECT_EQ(code, IOCTL_MP_SET_GAMMA_RAMP);
    ASSERT_EQ(bytes.size(), MP_GAMMA_RAMP_BYTES);
    MP_GAMMA_RAMP sent;
    std::memcpy(&sent, bytes.data(), sizeof sent);
    for (ULONG i = 0; i < 256; i += 51) {
      EXPECT_EQ(sent.aEntries[i].usRed, ramp[i]);
      EXPECT_EQ(sent.aEntries[i].usGreen, ramp[256 + i]);
      EXPECT_EQ(sent.aEntries[i].usBlue, ramp[512 + i]);
      EXPECT_EQ(sent.aEntries[i].usReserved, 0u);
    }
  }
  p->ulGammaMode = 2;
  mp_[0].failing.insert(IOCTL_MP_SET_GAMMA_RAMP);
  EXPECT_FALSE(DrvIcmSetDeviceGammaRamp(reinterpret_cast<DHPDEV>(p), 0, ramp.data()));
  mp_[0].failing.clear();
  EXPECT_FALSE(DrvIcmSetDeviceGammaRamp(reinterpret_cast<DHPDEV>(p), 0, nullptr));
  EXPECT_FALSE(DrvIcmSetDeviceGammaRamp(nullptr, 0, ramp.data()));
  p->flStatus &= ~PDEV_TILED_DISPLAY;
  DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
}
