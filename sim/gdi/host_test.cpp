// The DDI host drives the test display driver: the order of calls, what the engine checks of the
// driver's answers, mode changes with hand-over, and that a disable leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gdi/host.h"
#include "gdi/memory.h"
#include "gdi/testdriver/testdriver.h"
#include "gdi/testing.h"
#include "gdi/window.h"
#include "nt/loader.h"
#include "nt/pool.h"
#include "nt/process.h"

namespace {

using sim::gdi::DisplayDevice;
using sim::gdi::DisplayDriver;
using sim::gdi::IoctlResult;
using sim::gdi::Kind;
using sim::gdi::PointerShape;
using sim::gdi::Region;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// Builds a mode request that names depth, size and refresh rate but no orientation in dmFields,
// which the orientation test depends on. Sizes are passed on as given: Mode(0, 0, 16) leaves the
// size to the driver.
DEVMODEW Mode(DWORD w, DWORD h, DWORD bpp) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = w;
  m.dmPelsHeight = h;
  m.dmBitsPerPel = bpp;
  m.dmDisplayFrequency = 60;
  return m;
}

// Fixture for tests that follow one display through the linked-in test driver. The test driver's
// state block serves both ways: tests set its fail_ and refuse_ switches before a call, and read
// its log and counters after it. Tests usually save st->calls as a mark, act, then compare
// Calls(mark) with the expected sequence.
class Host : public EngineTest {
 protected:
  // The state is cleared before the driver is loaded, because loading already writes to it: it
  // records the engine version and logs one call. Clearing it afterwards would lose both and shift
  // every index into the log.
  void SetUp() override {
    *st = TestDriverState{};
    std::string why;
    driver = DisplayDriver::FromEntry(DrvEnableDriver, &why);
    ASSERT_TRUE(driver) << why;
  }

  // The calls logged since `from`, as "name" or "name@pdev".
  std::vector<std::string> Calls(ULONG from = 0) {
    std::vector<std::string> out;
    // st->calls counts the entries logged since the state was cleared, so it is also the index of
    // the next one. Passing an earlier value of it as `from` gives just the calls made in between.
    for (ULONG i = from; i < st->calls; ++i) {
      std::string s = st->log[i].name;
      // A zero pdev means the call was logged without one, so the name stays bare, as for
      // DrvGetModes and DrvEnablePDEV. A call on pdev 3 reads "DrvEnableSurface@3".
      if (st->log[i].pdev) s += "@" + std::to_string(st->log[i].pdev);
      out.push_back(s);
    }
    return out;
  }

  // Compares three ledgers: the engine's live objects, the driver's own pdev count and the kernel
  // pool by tag. Call it once the displays are disabled and any sessions have been cleaned up,
  // since a pdev held back by a session still counts. The driver itself may stay loaded.
  void ExpectNothingLeft() {
    EXPECT_EQ(engine.live(Kind::Surface), 0u);
    EXPECT_EQ(engine.live(Kind::Palette), 0u);
    EXPECT_EQ(engine.live(Kind::Device), 0u);
    EXPECT_EQ(engine.live(Kind::DriverObject), 0u);
    EXPECT_EQ(engine.memory_blocks(), 0u);
    EXPECT_EQ(st->pdevs_live, 0u);
    // The pool agrees: nothing of the driver's, nothing of the engine's bitmaps.
    for (ULONG tag : {kTestPdevTag, kTestSessionTag, kTestBitmapTag, sim::gdi::kBitmapBitsTag})
      EXPECT_EQ(kernel.pool().blocks(tag), 0u) << sim::nt::PoolTagText(tag);
  }

  // The state of the copy of the driver linked into this test program. A driver image brought in
  // by the loader has a separate one.
  TestDriverState* st = TestDriverGetState();
  // Plays the miniport behind the display. It answers a single control code and checks the output
  // size before copying, so a buffer under 4 bytes is refused rather than overrun.
  HANDLE miniport = engine.add_ioctl_target([](DWORD code, void* buf, ULONG, ULONG out) -> IoctlResult {
    if (code != kTestIoctlHello || out < 4) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
    ULONG v = 0x600D;
    std::memcpy(buf, &v, 4);
    return {NO_ERROR, 4};
  });
  // Shared with the displays, which hold the driver too. DrvDisableDriver is logged when the last
  // holder lets go, so a test that looks for it must destroy its displays before resetting this.
  std::shared_ptr<DisplayDriver> driver;
  // Returns a display that is not enabled yet, so that tests can set failure switches or ask for
  // modes before any pdev exists.
  std::unique_ptr<DisplayDevice> Display(POINTL at = {}) {
    return std::make_unique<DisplayDevice>(driver, miniport, u"\\\\.\\DISPLAY1", at);
  }
};

TEST_F(Host, EnableAndDisableRunInTheEnginesOrderAndLeaveNothing) {
  EXPECT_EQ(st->engine_version, sim::gdi::kEngineVersion);
  ULONG serial;
  {
    auto d = Display();
    ASSERT_TRUE(d->enable(Mode(800, 600, 32))) << engine.last_refusal();
    // The last call of a successful enable is DrvEnableSurface on the new pdev, so its log entry
    // gives the serial that the expected names need.
    serial = st->log[st->calls - 1].pdev;
    std::string p = "@" + std::to_string(serial);
    // Starts at 1 to skip the entry logged when SetUp loaded the driver. DrvEnablePDEV has no
    // suffix because the pdev does not exist until it returns.
    EXPECT_EQ(Calls(1), (std::vector<std::string>{"DrvEnablePDEV", "DrvCompletePDEV" + p, "DrvEnableSurface" + p}));
    EXPECT_EQ(d->gdi_info().ulHorzRes, 800u);
    EXPECT_EQ(d->gdi_info().cBitsPixel, 32u);
    SURFOBJ* so = engine.surface(d->primary());
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->hdev, d->hdev());
    EXPECT_EQ(so->dhpdev, d->dhpdev());
    EXPECT_EQ(engine.surface_hooks(d->primary()), HOOK_BITBLT | HOOK_COPYBITS | HOOK_TEXTOUT);
    EXPECT_FALSE(d->enable(Mode(800, 600, 32)));  // once
    // Marked after the refused second enable, so the comparison below holds the calls of the
    // disable alone: the surface first, then the pdev it belongs to.
    ULONG mark = st->calls;
    d->disable();
    EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvDisableSurface" + p, "DrvDisablePDEV" + p}));
    EXPECT_FALSE(d->enabled());
  }
  // Checked outside the block, when the display object is gone as well, but before the driver is
  // unloaded.
  ExpectNothingLeft();
  driver.reset();
  EXPECT_EQ(Calls().back(), "DrvDisableDriver");
}

TEST_F(Host, TheDriversAnswerToTheModeIsKept) {
  auto d = Display();
  // A size of 0 x 0 leaves the choice to the driver, which answers 640 x 480. The display must
  // keep that answer, not the request, and the primary surface must have the same size.
  ASSERT_TRUE(d->enable(Mode(0, 0, 16)));
  EXPECT_EQ(d->mode().dmPelsWidth, 640u);
  EXPECT_EQ(d->mode().dmPelsHeight, 480u);
  EXPECT_EQ(engine.surface(d->primary())->sizlBitmap.cx, 640);
}

TEST_F(Host, FailuresOnTheWayUpUndoWhatWasDone) {
  auto d = Display();
  st->fail_enable_pdev = TRUE;
  EXPECT_FALSE(d->enable(Mode(800, 600, 32)));
  EXPECT_TRUE(Refused("DrvEnablePDEV"));
  st->fail_enable_pdev = FALSE;
  st->fail_enable_surface = TRUE;
  // The same display object is enabled again after the first failure, so a failed enable must
  // leave it able to start over.
  ULONG mark = st->calls;
  EXPECT_FALSE(d->enable(Mode(800, 600, 32)));
  std::vector<std::string> calls = Calls(mark);
  // The four calls are DrvEnablePDEV, DrvCompletePDEV, the failing DrvEnableSurface and
  // DrvDisablePDEV. The names are cut to 16 and 14 characters to drop the "@serial" suffix, which
  // this test does not look up.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].substr(0, 16), "DrvEnableSurface");
  EXPECT_EQ(calls[3].substr(0, 14), "DrvDisablePDEV");  // no DrvDisableSurface for a surface never made
  EXPECT_FALSE(d->enabled());
  ExpectNothingLeft();
}

TEST_F(Host, PaletteOfAnIndexedModeGoesToTheDriver) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(640, 480, 8)));
  EXPECT_EQ(st->palette_count, 256u);  // the default palette, at enable
  // The default palette is a grey ramp: entry i has i in all three channels, so entry 200 is
  // 0xC8C8C8.
  EXPECT_EQ(st->palette[200], 200u * 0x010101);
  const ULONG mine[] = {0x0000FF, 0x00FF00, 0xFF0000};
  EXPECT_TRUE(d->set_palette(10, mine));
  EXPECT_EQ(st->palette_first, 10u);
  EXPECT_EQ(st->palette_count, 3u);
  // Entry 12 is the third colour of `mine`, as the range starts at 10.
  EXPECT_EQ(st->palette[12], 0xFF0000u);
  // Three colours from 255 would end at entry 257, past the 256 of the palette, so the whole range
  // is refused rather than cut.
  EXPECT_FALSE(d->set_palette(255, mine));
  EXPECT_TRUE(Refused("do not fit"));
  auto d32 = std::make_unique<DisplayDevice>(driver, miniport, u"\\\\.\\DISPLAY2");
  ASSERT_TRUE(d32->enable(Mode(640, 480, 32)));
  // A 32-bit mode has no palette to set, so the same colours are refused there even from entry 0.
  EXPECT_FALSE(d32->set_palette(0, mine));
}

TEST_F(Host, ModesAreAskedForSizeFirstThenListed) {
  auto d = Display();
  st->mode_count = 5;
  // The display is not enabled here: listing modes needs no pdev, which is also why both calls are
  // logged without a suffix.
  ULONG mark = st->calls;
  auto modes = d->modes();
  ASSERT_TRUE(modes);
  EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvGetModes", "DrvGetModes"}));
  ASSERT_EQ(modes->size(), 5u);
  EXPECT_EQ((*modes)[2].dmPelsWidth, 1024u);
  EXPECT_EQ((*modes)[4].dmDisplayFrequency, 75u);
}

TEST_F(Host, TheTestsModeListIsListedAsGiven) {
  auto d = Display();
  struct Case {
    const char* name;
    std::vector<TestDriverMode> given;
    ULONG count;  // what the test says it gave
    size_t listed;
  };
  // Rates 0 and 1 stand for the hardware's default rate on Windows. They have to come through as
  // they are, not be replaced by a real frequency.
  const std::vector<TestDriverMode> odd = {{640, 480, 8, 0}, {800, 600, 16, 1}, {1280, 1024, 32, 85}};
  // Fills the driver's table to its last row. The third case then claims ten rows more than that,
  // and the list must stop at kTestMaxModes instead of reading on.
  std::vector<TestDriverMode> many(kTestMaxModes, TestDriverMode{1024, 768, 32, 60});
  const Case cases[] = {{"default and interlaced rates", odd, 3, 3},
                        {"one mode", {{1920, 1200, 32, 60}}, 1, 1},
                        {"a count past the table", many, kTestMaxModes + 10, kTestMaxModes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is bounded by the rows given, not by the claimed count, so the overlong claim does
    // not write past the table.
    for (size_t i = 0; i < c.given.size(); ++i) st->listed_modes[i] = c.given[i];
    st->listed_mode_count = c.count;
    auto modes = d->modes();
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->size(), c.listed);
    for (size_t i = 0; i < c.listed; ++i) {
      EXPECT_EQ((*modes)[i].dmPelsWidth, c.given[i].width) << i;
      EXPECT_EQ((*modes)[i].dmPelsHeight, c.given[i].height) << i;
      EXPECT_EQ((*modes)[i].dmBitsPerPel, c.given[i].bpp) << i;
      EXPECT_EQ((*modes)[i].dmDisplayFrequency, c.given[i].hz) << i;
    }
  }
  // A count of zero turns the test's list off, although its rows are still in the table.
  st->listed_mode_count = 0;
  EXPECT_EQ(d->modes()->size(), 3u) << "without a list the driver's own three";
}

TEST_F(Host, ScriptedEscapeAnswersMatchCodeAndRequestAndEveryEscapeIsRecorded) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  constexpr ULONG kPrivate = 0x6001;
  // Each answer holds the escape code, the request it matches, a flag for matching any request,
  // the result, the output size and the output bytes. The request is the first four input bytes,
  // low byte first, so {7, 0, 0, 0, 1} is request 7. Request 8 and an empty input miss the first
  // answer and fall to the second, giving 0x55.
  st->escape_answers[0] = TestEscapeAnswer{kPrivate, 7, FALSE, 0x77, 4, {0xA, 0xB, 0xC, 0xD}};
  st->escape_answers[1] = TestEscapeAnswer{kPrivate, 0, TRUE, 0x55, 0, {}};
  st->escape_answers[2] = TestEscapeAnswer{kEscReverse, 0, TRUE, 9, 1, {0xEE}};
  st->escape_answer_count = 3;
  // Request 7 with 3 output bytes shows an edge: the 4-byte answer does not fit, so the result is
  // 0 with nothing written, and the any-request answer does not step in. The scripted kEscReverse
  // replaces the driver's own reversing and writes one byte, leaving the second at 0. The
  // QUERYESCSUPPORT input is 0x6001 in little-endian order, so a scripted code counts as
  // supported.
  struct Case {
    const char* name;
    ULONG escape;
    std::vector<BYTE> in;
    size_t out_size;
    ULONG result;
    std::vector<BYTE> out;
  } cases[] = {
      {"request 7", kPrivate, {7, 0, 0, 0, 1}, 4, 0x77, {0xA, 0xB, 0xC, 0xD}},
      {"request 7, short output", kPrivate, {7, 0, 0, 0}, 3, 0, {0, 0, 0}},
      {"another request", kPrivate, {8, 0, 0, 0}, 4, 0x55, {0, 0, 0, 0}},
      {"no request at all", kPrivate, {}, 0, 0x55, {}},
      {"the driver's own escape scripted", kEscReverse, {1, 2}, 2, 9, {0xEE, 0}},
      {"asked whether supported", QUERYESCSUPPORT, {0x01, 0x60, 0, 0}, 0, 1, {}},
      {"unknown", 0x6002, {7, 0, 0, 0}, 4, 0, {0, 0, 0, 0}},
  };
  // The records are indexed by the running count, so this is where the first case's record will
  // be.
  const ULONG before = st->escape_count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed so that bytes the driver leaves alone can be told from bytes it wrote.
    std::vector<BYTE> out(c.out_size, 0);
    EXPECT_EQ(d->escape(c.escape, c.in, out), c.result);
    EXPECT_EQ(out, c.out);
  }
  // Failed and unknown escapes are recorded too, so the count grows by one for each case, whatever
  // it returned.
  ASSERT_EQ(st->escape_count - before, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TestEscapeRecord& r = st->escapes[before + i];
    EXPECT_EQ(r.escape, cases[i].escape) << i;
    EXPECT_EQ(r.in_size, cases[i].in.size()) << i;
    EXPECT_EQ(r.out_size, cases[i].out_size) << i;
    // Reading in_size bytes from the record works because the inputs here are at most five bytes
    // long. For a longer input in_size can exceed what the record stores.
    EXPECT_EQ(std::vector<BYTE>(r.in, r.in + r.in_size), cases[i].in) << i;
  }
  // A long input keeps its size and its first bytes.
  std::vector<BYTE> big(200);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i);
  d->escape(0x6003, big, {});
  const TestEscapeRecord& r = st->escapes[before + std::size(cases)];
  EXPECT_EQ(r.in_size, 200u);
  EXPECT_EQ(r.in[63], 63);
}

TEST_F(Host, AssertModeDropsAndRestoresTheDisplay) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  EXPECT_TRUE(d->assert_mode(false));
  EXPECT_FALSE(d->shown());
  EXPECT_TRUE(d->assert_mode(true));
  EXPECT_TRUE(d->shown());
  // When the driver refuses to let the display go, shown() has to stay true: it follows the
  // driver's answer, not the request.
  st->refuse_assert_off = TRUE;
  EXPECT_FALSE(d->assert_mode(false));
  EXPECT_TRUE(d->shown());
}

TEST_F(Host, ModeChangeHandsOverToTheNewPdevThenDisablesTheOld) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  // Gives the old pdev a driver object, so the test can see the hand-over carry it to the new
  // pdev.
  ASSERT_EQ(d->escape(kEscCreateSession, {}, {}), 1u);
  HDEV old_dev = d->hdev();
  std::string o = "@" + std::to_string(st->log[st->calls - 1].pdev);
  ULONG mark = st->calls;
  ASSERT_TRUE(d->change_mode(Mode(1024, 768, 16))) << engine.last_refusal();
  // The serial of the new pdev is known only after the change, from what the driver noted in
  // DrvResetPDEV.
  std::string n = "@" + std::to_string(st->last_reset_new);
  // The driver's list first (the orientation it lists the mode in), then the hand-over.
  EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvGetModes", "DrvGetModes", "DrvAssertMode(FALSE)" + o,
                                                  "DrvEnablePDEV", "DrvCompletePDEV" + n, "DrvEnableSurface" + n,
                                                  "DrvResetPDEV" + o, "DrvResetPDEV(new)" + n, "DrvDisableSurface" + o,
                                                  "DrvDisablePDEV" + o}));
  // A mode change replaces the device, so a handle fetched before it is dead afterwards. Callers
  // have to ask for hdev() again.
  EXPECT_NE(d->hdev(), old_dev);
  EXPECT_FALSE(engine.device_live(old_dev));
  EXPECT_EQ(d->mode().dmPelsWidth, 1024u);
  EXPECT_TRUE(d->shown());
  EXPECT_EQ(st->sessions_live, 1u);  // moved, not cleaned up
  EXPECT_EQ(st->cleanups, 0u);
  EXPECT_EQ(st->pdevs_live, 1u);
  // The session was made in the current process and now lives on the new pdev, so ending that
  // process must clean it up there, once. It comes before the disable because a remaining session
  // would hold back DrvDisablePDEV.
  engine.process_ended(kernel.processes().current_pid());
  EXPECT_EQ(st->cleanups, 1u);
  d->disable();
  ExpectNothingLeft();
}

// A mode change that names no orientation hands the driver the one it lists the mode in (a turned size is
// listed turned), the one in effect when it lists the mode in that one too; a named orientation stands.
TEST_F(Host, AModeChangeTakesTheOrientationTheDriverListsTheModeIn) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(1024, 768, 32)));
  const std::vector<TestDriverMode> listed = {{1024, 768, 32, 60, DMDO_DEFAULT}, {768, 1024, 32, 60, DMDO_90},
                                              {768, 1024, 32, 60, DMDO_270}, {1024, 768, 32, 60, DMDO_180}};
  for (size_t i = 0; i < listed.size(); ++i) st->listed_modes[i] = listed[i];
  st->listed_mode_count = static_cast<ULONG>(listed.size());
  // The cases run in order on one display, each starting from the orientation the last one left.
  // The first and third ask for the same thing but differ: the second case put DMDO_270 in effect,
  // and 768 x 1024 is listed in it, so it is kept. The fourth finds 1024 x 768 not listed at
  // DMDO_270 and takes the first listing of that size.
  const struct {
    DWORD width, height;
    std::optional<DWORD> named;
    DWORD handed;
  } cases[] = {
      {768, 1024, std::nullopt, DMDO_90},  // the first listing of the size
      {768, 1024, DMDO_270, DMDO_270},     // named
      {768, 1024, std::nullopt, DMDO_270}, // the one in effect is listed too
      {1024, 768, std::nullopt, DMDO_DEFAULT},
      {640, 480, DMDO_90, DMDO_90},        // not listed: handed as asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    DEVMODEW m = Mode(c.width, c.height, 32);
    // The dmFields bit is what makes an orientation named. DMDO_DEFAULT is 0, so the value alone
    // could not be told from one left unset.
    if (c.named) m.dmFields |= DM_DISPLAYORIENTATION, m.dmDisplayOrientation = *c.named;
    ASSERT_TRUE(d->change_mode(m)) << engine.last_refusal();
    EXPECT_EQ(d->mode().dmDisplayOrientation, c.handed);
    EXPECT_EQ(d->mode().dmPelsWidth, c.width);
  }
  st->listed_mode_count = 0;
  d->disable();
}

TEST_F(Host, AFailedHandOverGivesTheDisplayBackToTheOldMode) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  HDEV old_dev = d->hdev();
  // The failure comes late, at the hand-over itself, when the old mode has let the display go and
  // the new pdev is already up. The new pdev must be dropped, which leaves one live, and the old
  // one must be asserted again as the last call.
  st->fail_reset_pdev = TRUE;
  ULONG mark = st->calls;
  EXPECT_FALSE(d->change_mode(Mode(1024, 768, 32)));
  std::vector<std::string> calls = Calls(mark);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back().substr(0, 19), "DrvAssertMode(TRUE)");
  EXPECT_EQ(d->hdev(), old_dev);
  EXPECT_EQ(d->mode().dmPelsWidth, 800u);
  EXPECT_TRUE(d->shown());
  EXPECT_EQ(st->pdevs_live, 1u);

  st->fail_reset_pdev = FALSE;
  st->refuse_assert_off = TRUE;
  mark = st->calls;
  // The three calls counted below are the two DrvGetModes and the refused DrvAssertMode(FALSE). No
  // new pdev is made before the old one has agreed to let go.
  EXPECT_FALSE(d->change_mode(Mode(1024, 768, 32)));
  // The driver's list read, then the old mode kept the display: nothing else was tried.
  EXPECT_EQ(Calls(mark).size(), 3u);
  EXPECT_TRUE(Refused("would not let go"));
}

TEST_F(Host, EscapesWorkOnCopiesOfTheCallersBuffers) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  const BYTE in[] = {1, 2, 3};
  BYTE out[3] = {};
  // The driver reverses {1, 2, 3} into the output, so out[0] is 3, while the caller's input must
  // still begin with 1.
  EXPECT_EQ(d->escape(kEscReverse, in, out), 3u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(in[0], 1);
  ULONG code = kEscReverse;
  // QUERYESCSUPPORT takes the code asked about as its 4-byte input. The answer is 1 for an escape
  // the driver knows and 0 for 0x9999.
  EXPECT_EQ(d->escape(QUERYESCSUPPORT, {reinterpret_cast<BYTE*>(&code), 4}, {}), 1u);
  code = 0x9999;
  EXPECT_EQ(d->escape(QUERYESCSUPPORT, {reinterpret_cast<BYTE*>(&code), 4}, {}), 0u);
}

TEST_F(Host, APdevWithDriverObjectsIsDisabledWhenTheirProcessEnds) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  std::uint32_t app = kernel.processes().create("APP.EXE", 0);
  {
    sim::nt::ProcessScope in(app);  // the sessions belong to the application that asked for them
    ASSERT_EQ(d->escape(kEscCreateSession, {}, {}), 1u);
    ASSERT_EQ(d->escape(kEscCreateSession, {}, {}), 1u);
  }
  EXPECT_EQ(engine.driver_objects_of(app), 2u);
  std::string p = "@" + std::to_string(st->log[st->calls - 1].pdev);
  ULONG mark = st->calls;
  // The two sessions still refer to the pdev, so disabling takes down the surface and puts off
  // DrvDisablePDEV. It runs when the owning process ends and the second session has been cleaned
  // up.
  d->disable();
  EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvDisableSurface" + p}));
  EXPECT_EQ(st->pdevs_live, 1u);
  ASSERT_TRUE(kernel.processes().end(app));
  EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvDisableSurface" + p, "SessionCleanUp" + p, "SessionCleanUp" + p,
                                                  "DrvDisablePDEV" + p}));
  ExpectNothingLeft();
}

TEST_F(Host, AWindowTrackedThroughAnEscapeHearsOfItAfterTheEscape) {
  // The display starts at x = 1000 on the desktop, so the window below, from 1010 to 1110, lies
  // within it.
  auto d = Display(POINTL{1000, 0});
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  auto hwnd = reinterpret_cast<HWND>(0x20020);
  // The engine must know the window and its visible region before the escape, as the driver is
  // given nothing but the handle.
  engine.windows().set_window(hwnd, R(1010, 10, 1110, 60), Region(R(1010, 10, 1110, 60)));
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hwnd);
  EXPECT_EQ(d->escape(kEscTrackWindow, {reinterpret_cast<BYTE*>(&value), sizeof value}, {}), 1u);
  // Tracking brings two events at once, the client region and then the end of the change, both
  // delivered by the time escape() returns.
  ASSERT_EQ(st->window_event_count, 2u);
  EXPECT_EQ(st->window_events[0], WOC_RGN_CLIENT);
  EXPECT_EQ(st->window_events[1], WOC_CHANGED);
  d->disable();  // the driver deletes its window object on the way down
  EXPECT_EQ(st->window_events[2], WOC_DELETE);
  EXPECT_EQ(engine.live_windows(), 0u);
}

TEST_F(Host, PointerShapesArriveAsEngineBitmapsAndBadShapesDoNot) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  PointerShape mono;
  mono.cx = mono.cy = 32;
  // A monochrome shape stacks two 32-row masks, the AND mask over the XOR mask. Each row is 32
  // bits, or 4 bytes, so 64 rows take 256 bytes and the driver sees a bitmap 64 high.
  mono.mask.assign(4 * 64, 0xFF);
  EXPECT_EQ(d->set_pointer_shape(mono, 5, 6), SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(st->pointer_mask.cx, 32);
  EXPECT_EQ(st->pointer_mask.cy, 64);
  EXPECT_FALSE(st->pointer_color);
  PointerShape color = mono;
  color.color.assign(32 * 32, 0x00FF0000);
  EXPECT_EQ(d->set_pointer_shape(color, 5, 6), SPS_ACCEPT_NOEXCLUDE);
  EXPECT_TRUE(st->pointer_color);
  // One pixel short of 32 x 32: the host must refuse the shape instead of building a bitmap from
  // too few pixels.
  color.color.pop_back();
  EXPECT_EQ(d->set_pointer_shape(color, 5, 6), SPS_ERROR);
  d->move_pointer(100, 200);
  EXPECT_EQ(st->pointer_at.x, 100);
  EXPECT_EQ(engine.live(Kind::Surface), 2u);  // the primary and the punt surface: the shapes are gone
}

TEST_F(Host, PointerShapeWithoutMemoryForItsBitmapsIsAnErrorAndLeavesNothing) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  PointerShape shape;
  shape.cx = shape.cy = 32;
  shape.mask.assign(4 * 64, 0xFF);
  shape.color.assign(32 * 32, 0x00FF0000);
  const std::size_t surfaces = engine.live(Kind::Surface);
  const ULONG calls = st->calls;
  // The allocation to fail is picked by its size: 256 bytes for the mask, 4096 for the colour
  // image. In the second round the mask bitmap has been made before the colour one fails, so the
  // surface count also shows that the mask was freed.
  for (std::size_t bytes : {std::size_t{4 * 64}, std::size_t{32 * 32 * 4}}) {  // the mask, then the colour image
    SCOPED_TRACE(bytes);
    kernel.pool().fail_next(1, sim::gdi::kBitmapBitsTag, bytes);
    EXPECT_EQ(d->set_pointer_shape(shape, 5, 6), SPS_ERROR);
    // Nothing pending means the planned failure was really used. Otherwise the error could have
    // come from elsewhere.
    EXPECT_EQ(kernel.pool().failures_pending(), 0u);
    EXPECT_EQ(engine.live(Kind::Surface), surfaces);
    EXPECT_EQ(st->calls, calls);  // the driver never saw a half-made shape
  }
  d->disable();
  ExpectNothingLeft();
}

TEST_F(Host, DeviceBitmapsAreCheckedTrackedAndDeleted) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  EXPECT_EQ(d->create_device_bitmap(SIZEL{8, 8}, BMF_32BPP), nullptr);  // the driver leaves small ones to the engine
  // One side over 8 is enough for the driver to take the bitmap, even at 9 x 1, which has fewer
  // pixels than the 8 x 8 it turns down.
  HBITMAP a = d->create_device_bitmap(SIZEL{9, 1}, BMF_32BPP);
  HBITMAP b = d->create_device_bitmap(SIZEL{100, 50}, BMF_32BPP);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(engine.surface(reinterpret_cast<HSURF>(a))->hdev, d->hdev());
  EXPECT_TRUE(d->delete_device_bitmap(a));
  // The first delete removed the handle from the display's records, so a second is refused there.
  EXPECT_FALSE(d->delete_device_bitmap(a));
  EXPECT_TRUE(Refused("not a device bitmap of this display"));
  d->disable();  // b goes with the surface
  ExpectNothingLeft();
}

TEST_F(Host, RefusedDeviceBitmapGoesBackToTheDriver) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  st->bitmap_size_off = TRUE;
  // The driver does create a bitmap here, but of a size other than the one asked for. The host
  // refuses it and must hand it back to the driver, or it would be left over at the disable.
  EXPECT_EQ(d->create_device_bitmap(SIZEL{100, 50}, BMF_32BPP), nullptr);
  EXPECT_TRUE(Refused("of another size"));
  EXPECT_EQ(Calls(st->calls - 1), (std::vector<std::string>{"DrvDeleteDeviceBitmap"}));
  d->disable();
  ExpectNothingLeft();
}

TEST_F(Host, DirectDrawDescriptionMappingAndDerivedSurfaces) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  EXPECT_FALSE(d->enable_directdraw());  // the description comes first
  auto info = d->directdraw_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hal.vmiData.dwDisplayWidth, 800u);
  EXPECT_EQ(info->fourcc, (std::vector<DWORD>{MakeFourCC('Y', 'U', 'Y', '2'), MakeFourCC('U', 'Y', 'V', 'Y')}));
  ASSERT_TRUE(d->enable_directdraw());
  auto map = d->map_memory(reinterpret_cast<HANDLE>(0x44), true);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->handled, DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(map->fpProcess, 0x40000000u);
  EXPECT_EQ(map->ddRVal, DD_OK);

  DD_SURFACE_GLOBAL g{};
  g.wWidth = 64;
  g.wHeight = 32;
  g.ddpfSurface.dwSize = sizeof g.ddpfSurface;
  g.ddpfSurface.dwFlags = DDPF_RGB;
  g.ddpfSurface.dwRGBBitCount = 32;
  DD_SURFACE_LOCAL l{};
  l.lpGbl = &g;
  HBITMAP h = d->derive_surface(&l);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(engine.surface(reinterpret_cast<HSURF>(h))->sizlBitmap.cx, 64);
  // `l` points at `g`, so this changes the surface being derived. At 16 bits it no longer matches
  // the 32-bit display, and no bitmap is made.
  g.ddpfSurface.dwRGBBitCount = 16;
  EXPECT_EQ(d->derive_surface(&l), nullptr);
  ULONG mark = st->calls;
  // DirectDraw must go before the surface and pdev it was enabled on. The derived bitmap is not
  // deleted by the test, so the disable has to take it along for nothing to be left.
  d->disable();
  EXPECT_EQ(Calls(mark).front().substr(0, 20), "DrvDisableDirectDraw");
  ExpectNothingLeft();
}

// A DirectDraw application lives through a mode change: DirectDraw goes with the old device and is described
// and enabled on the new one, whose callbacks then answer.
TEST_F(Host, DirectDrawEnabledBeforeAModeChangeIsEnabledAgainOnTheNewDevice) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  ASSERT_TRUE(d->directdraw_info());
  ASSERT_TRUE(d->enable_directdraw());
  std::string o = "@" + std::to_string(st->log[st->calls - 1].pdev);
  ULONG mark = st->calls;
  ASSERT_TRUE(d->change_mode(Mode(1024, 768, 32))) << engine.last_refusal();
  std::string n = "@" + std::to_string(st->last_reset_new);
  // DirectDraw stays on at the old pdev until both DrvResetPDEV calls are done, and is switched
  // off before that pdev's surface goes. The new pdev is described, in two calls, and enabled only
  // after the old one is gone.
  EXPECT_EQ(Calls(mark), (std::vector<std::string>{"DrvGetModes", "DrvGetModes", "DrvAssertMode(FALSE)" + o, "DrvEnablePDEV", "DrvCompletePDEV" + n,
                                                  "DrvEnableSurface" + n, "DrvResetPDEV" + o, "DrvResetPDEV(new)" + n,
                                                  "DrvDisableDirectDraw" + o, "DrvDisableSurface" + o,
                                                  "DrvDisablePDEV" + o, "DrvGetDirectDrawInfo" + n,
                                                  "DrvGetDirectDrawInfo" + n, "DrvEnableDirectDraw" + n}));
  auto map = d->map_memory(reinterpret_cast<HANDLE>(0x44), true);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->handled, DDHAL_DRIVER_HANDLED);
  // Turned off by the application, it stays off across the next change.
  d->disable_directdraw();
  mark = st->calls;
  ASSERT_TRUE(d->change_mode(Mode(800, 600, 32))) << engine.last_refusal();
  EXPECT_FALSE(d->map_memory(reinterpret_cast<HANDLE>(0x44), true));
  // Covers the mode change and the map_memory call above: neither may reach a DirectDraw entry of
  // the driver.
  for (const std::string& c : Calls(mark)) EXPECT_EQ(c.find("DirectDraw"), std::string::npos) << c;
  d->disable();
  ExpectNothingLeft();
}

// The driver's surface callbacks through the host: made all or none, locked, freed; none without DirectDraw,
// and a malformed creation is refused before the driver sees it.
TEST_F(Host, DirectDrawSurfacesThroughTheDriversCallbacks) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(640, 480, 32)));
  DD_SURFACE_GLOBAL g[2]{};
  DD_SURFACE_LOCAL l[2]{};
  for (int i = 0; i < 2; ++i) {
    g[i].wWidth = 16;
    g[i].wHeight = 8;
    l[i].lpGbl = &g[i];
  }
  DD_SURFACE_LOCAL* both[2] = {&l[0], &l[1]};
  EXPECT_FALSE(d->create_surfaces(both));  // DirectDraw is off
  ASSERT_TRUE(d->directdraw_info());
  ASSERT_TRUE(d->enable_directdraw());
  // A surface of height 0 refuses the whole list.
  g[1].wHeight = 0;
  // A result comes back because the driver was called and answered with an error. An empty result,
  // as before DirectDraw was on, means the host did not pass the call on. The first surface is
  // valid, yet none may remain live.
  auto made = d->create_surfaces(both);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->handled, DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(made->ddRVal, DDERR_INVALIDPARAMS);
  EXPECT_EQ(st->dd_surfaces_live, 0u);
  g[1].wHeight = 8;
  made = d->create_surfaces(both);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ddRVal, DD_OK);
  EXPECT_EQ(st->dd_surfaces_live, 2u);
  auto locked = d->lock_surface(&l[1]);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->ddRVal, DD_OK);
  // The driver keeps the address of a surface's memory in dwReserved1 of its global record, and
  // the lock must return that address.
  EXPECT_EQ(locked->pvSurface, reinterpret_cast<PVOID>(g[1].dwReserved1));
  for (DD_SURFACE_LOCAL& s : l) {
    auto gone = d->destroy_surface(&s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->ddRVal, DD_OK);
  }
  EXPECT_EQ(st->dd_surfaces_live, 0u);
  auto again = d->destroy_surface(&l[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handled, DDHAL_DRIVER_NOTHANDLED);  // not one of the driver's any more
  // Malformed calls never reach the driver.
  const ULONG mark = st->calls;
  // Its lpGbl is null, so there is no global record to read a size from. The host has to notice
  // this itself, since the call count below must not move.
  DD_SURFACE_LOCAL bare{};
  DD_SURFACE_LOCAL* none[1] = {&bare};
  EXPECT_FALSE(d->create_surfaces(none));
  EXPECT_TRUE(Refused("without its record"));
  EXPECT_FALSE(d->create_surfaces(std::span<DD_SURFACE_LOCAL* const>{}));
  EXPECT_FALSE(d->lock_surface(nullptr));
  EXPECT_FALSE(d->destroy_surface(&bare));
  EXPECT_EQ(st->calls, mark);
  d->disable();
  ExpectNothingLeft();
}

// Uses no fixture because the engine has to be destroyed inside the test, with the driver's state
// read afterwards.
TEST(HostShutdown, DisablesHeldBackByDriverObjectsRunWhenTheEngineGoes) {
  *TestDriverGetState() = TestDriverState{};
  // Declared outside the engine's block so that it outlives the engine.
  sim::nt::Kernel kernel;
  {
    sim::gdi::Engine engine;
    HANDLE mp = engine.add_ioctl_target([](DWORD, void* buf, ULONG, ULONG) -> IoctlResult {
      ULONG v = 0x600D;
      std::memcpy(buf, &v, 4);
      return {NO_ERROR, 4};
    });
    {
      // The display is the sole holder of the driver here. Its destructor disables it, but the
      // open session keeps the pdev alive, and the driver must stay loaded for the cleanup still
      // to come.
      DisplayDevice d(DisplayDriver::FromEntry(DrvEnableDriver), mp, u"\\\\.\\DISPLAY1");
      ASSERT_TRUE(d.enable(Mode(800, 600, 32)));
      ASSERT_EQ(d.escape(kEscCreateSession, {}, {}), 1u);
    }
    EXPECT_EQ(TestDriverGetState()->pdevs_live, 1u);
  }
  // With no process end to trigger it, the engine's destruction runs the delayed work: the session
  // cleanup, then the pdev, and DrvDisableDriver last.
  EXPECT_EQ(TestDriverGetState()->pdevs_live, 0u);
  EXPECT_EQ(TestDriverGetState()->cleanups, 1u);
  EXPECT_STREQ(TestDriverGetState()->log[TestDriverGetState()->calls - 1].name, "DrvDisableDriver");
}

TEST_F(Host, TheDriverImageLoadsByFileNameWithItsOwnGlobals) {
  std::string why;
  auto image = DisplayDriver::Load("Testdisp.dll", &why);
  ASSERT_TRUE(image) << why;
  // The export is looked up in the loaded image, as calling TestDriverGetState directly would
  // return the linked-in copy's state.
  auto* get = reinterpret_cast<TestDriverState* (*)()>(
      sim::nt::Loader::instance().find(image->image(), "TestDriverGetState"));
  ASSERT_NE(get, nullptr);
  TestDriverState* theirs = get();
  EXPECT_NE(theirs, st);
  {
    DisplayDevice d(image, miniport, u"\\\\.\\DISPLAY3");
    ASSERT_TRUE(d.enable(Mode(800, 600, 32)));
    // The live pdev shows up in the image's state alone, so the display really runs on the loaded
    // copy.
    EXPECT_EQ(theirs->pdevs_live, 1u);
    EXPECT_EQ(st->pdevs_live, 0u);
  }
  EXPECT_EQ(theirs->pdevs_live, 0u);
  // The display above is gone by now, so this is the last reference and the loader's count must
  // fall to 0.
  image.reset();
  EXPECT_EQ(sim::nt::Loader::instance().references("Testdisp.dll"), 0);
  EXPECT_FALSE(DisplayDriver::Load("Missing.dll", &why));
  EXPECT_NE(why.find("does not load"), std::string::npos);
}

TEST_F(Host, GammaRampReachesTheDriver) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  // Three ramps of 256 entries, with red first, so entry 0 is the first red value that the driver
  // notes.
  std::array<USHORT, 768> ramp{};
  ramp[0] = 0x1234;
  EXPECT_TRUE(d->set_gamma_ramp(ramp));
  EXPECT_EQ(st->gamma_first_red, 0x1234);
}

TEST_F(Host, ADriverThatLeavesItsSurfaceIsNoticed) {
  auto d = Display();
  ASSERT_TRUE(d->enable(Mode(800, 600, 32)));
  // Fetched before the disable because the driver is about to leave this surface behind, and the
  // test deletes it itself at the end. That the deletion succeeds shows the surface was still
  // live.
  HSURF primary = d->primary();
  st->leak_primary = TRUE;
  d->disable();
  EXPECT_TRUE(Refused("left its surface"));
  EXPECT_TRUE(EngDeleteSurface(primary));
}

TEST_F(Host, TwoHeadsOnTwoThreadsAreEachServedOneCallAtATime) {
  auto a = Display(POINTL{0, 0});
  auto b = std::make_unique<DisplayDevice>(driver, miniport, u"\\\\.\\DISPLAY2", POINTL{800, 0});
  auto work = [](DisplayDevice& d, int rounds) {
    const BYTE in[] = {1, 2, 3, 4};
    BYTE out[4];
    for (int i = 0; i < rounds; ++i) {
      d.escape(kEscReverse, in, out);
      d.move_pointer(i, i);
      // In 100 rounds this drops and restores the display four times, at rounds 0, 25, 50 and 75,
      // between the escapes and pointer moves.
      if (i % 25 == 0) d.assert_mode(false), d.assert_mode(true);
    }
  };
  // Each display is enabled on its own thread, so the two bring-ups can overlap in the one driver.
  // A failed ASSERT_TRUE leaves just the lambda, skipping that thread's work.
  std::thread ta([&] {
    ASSERT_TRUE(a->enable(Mode(800, 600, 32)));
    work(*a, 100);
  });
  std::thread tb([&] {
    ASSERT_TRUE(b->enable(Mode(1024, 768, 16)));
    work(*b, 100);
  });
  ta.join();
  tb.join();
  // Two more threads on each display at once. A call stays in the driver until the other thread of its
  // display has come too (it waits for the call to return, or got in beside it).
  struct Racing {
    HDEV hdev[2];
    DisplayDevice* display[2];
  } racing{{a->hdev(), b->hdev()}, {a.get(), b.get()}};
  // Set only after the first two threads have ended: with one caller per display, no second call
  // would come for the driver to wait for. The driver keeps a plain pointer, so `racing` has to
  // outlive the four threads below.
  st->racer_context = &racing;
  // A plain function pointer cannot capture, so the displays arrive through the context. The
  // driver asks from inside a call, and the answer is TRUE once another caller is waiting on the
  // display with that hdev. The lookup relies on the handles staying the same, which holds as no
  // mode change runs here.
  st->racer_waiting = [](void* context, HDEV hdev) -> BOOL {
    auto* r = static_cast<Racing*>(context);
    for (int i = 0; i < 2; ++i)
      if (r->hdev[i] == hdev) return r->display[i]->callers_waiting() != 0;
    return FALSE;
  };
  std::thread t1([&] { work(*a, 100); }), t2([&] { work(*a, 100); }), t3([&] { work(*b, 100); }),
      t4([&] { work(*b, 100); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  // Cleared before the disables, which run on this thread alone with no second caller to wait for.
  st->racer_waiting = nullptr;
  EXPECT_EQ(st->overlaps, 0u);
  a->disable();
  b->disable();
  ExpectNothingLeft();
}

// Drivers whose answers to DrvEnableDriver the engine refuses.
BOOL RefusingDriver(ULONG, ULONG, DRVENABLEDATA*) { return FALSE; }
// Gives the table rows a non-null address to carry.
void Nop() {}
// The table and its count are globals because DrvEnableDriver's signature has no parameter through
// which a test could pass them.
DRVFN g_rows[8];
ULONG g_count;
BOOL TableDriver(ULONG, ULONG, DRVENABLEDATA* ded) {
  ded->iDriverVersion = DDI_DRIVER_VERSION_NT5;
  ded->c = g_count;
  ded->pdrvfn = g_rows;
  return TRUE;
}

TEST_F(Host, DriverTablesAreChecked) {
  std::string why;
  EXPECT_FALSE(DisplayDriver::FromEntry(RefusingDriver, &why));
  EXPECT_NE(why.find("refused engine version"), std::string::npos);
  auto nop = reinterpret_cast<PFN>(Nop);
  // Restores a complete table, rows 0 to 4 holding indexes 0 to 4, so each case below differs from
  // an accepted table in one respect.
  auto full = [&] {
    g_count = 5;
    for (ULONG i = 0; i < 5; ++i) g_rows[i] = DRVFN{i, nop};  // the five required entries
  };
  full();
  EXPECT_TRUE(DisplayDriver::FromEntry(TableDriver, &why)) << why;
  struct Case {
    const char* name;
    DRVFN row;
    const char* why;
  };
  // Each case spoils the last row: a null function, an index past the last valid one, and index 0,
  // which row 0 already holds. The message must name that row.
  for (Case c : {Case{"missing", DRVFN{INDEX_DrvDisableSurface, nullptr}, "table row 4"},
                 Case{"out_of_range", DRVFN{INDEX_LAST, nop}, "table row 4"},
                 Case{"duplicate", DRVFN{INDEX_DrvEnablePDEV, nop}, "table row 4"}}) {
    full();
    g_rows[4] = c.row;
    EXPECT_FALSE(DisplayDriver::FromEntry(TableDriver, &why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
  full();
  // All the rows present are valid now, but index 4 is absent. The message therefore names the
  // missing entry instead of a table row.
  g_count = 4;
  EXPECT_FALSE(DisplayDriver::FromEntry(TableDriver, &why));
  EXPECT_NE(why.find("no entry 4"), std::string::npos);
}

}  // namespace
