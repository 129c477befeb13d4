#include "display_life_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "desktop.h"
#include "desktop_chip.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "hw/bios.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "hw/scanout.h"
#include "hw/engine/cp.h"
#include "drv_escapes.h"
#include "drv_requests.h"
#include "machine/machine.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "win/ke.h"

namespace tessivo_test {

namespace {

DEVMODEW Mode(ULONG width, ULONG height, ULONG bpp = 32) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = bpp;
  m.dmDisplayFrequency = 60;
  return m;
}

// A desktop that the chip drew and the renderer agrees with, on a controller showing `width` x `height`.
void ExpectDesktop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display, ULONG width,
                   ULONG height, const char* step) {
  SCOPED_TRACE(step);
  std::string head;
  const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(m, index, display, u"life", ::testing::TempDir() + "life-mismatches", &head);
  EXPECT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_GT(r.accelerated, r.calls / 2) << tessivo::FormatDesktopReport(r);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(r.settled);
  EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
  const std::string shown = "controller 0 (" + std::to_string(width) + "x" + std::to_string(height) + ", pitch ";
  EXPECT_NE(head.find(shown), std::string::npos) << head;
}

// What a controller (0 unless named) scans: its picture's bytes, read from the frame buffer.
std::vector<std::uint8_t> Shown(sim::machine::Machine& m, std::size_t index, unsigned controller = 0) {
  sim::hw::Chip& chip = m.pc().chip(index);
  const sim::hw::ControllerTiming t = chip.timing(controller);
  const std::span<std::uint8_t> fb = chip.frame_buffer();
  const std::uint64_t bytes = std::uint64_t(t.pitch) * t.height;
  if (!t.enabled || !t.running() || t.base + bytes > fb.size()) return {};
  return {fb.begin() + t.base, fb.begin() + t.base + bytes};
}

// Whether display d's pointer (the arrow, hot spot at its tip) shows on controller c at (x, y): the
// picture the monitor shows under the arrow's body changes when the pointer moves away. The pointer is
// left at (x, y).
bool PointerShows(sim::machine::Machine& m, std::size_t index, unsigned c, sim::gdi::DisplayDevice& d, LONG x,
                  LONG y) {
  sim::hw::Chip& chip = m.pc().chip(index);
  d.move_pointer(x, y);
  const sim::hw::Image at = sim::hw::RenderController(chip, c);
  d.move_pointer(x + 120, y + 120);
  const sim::hw::Image away = sim::hw::RenderController(chip, c);
  d.move_pointer(x, y);
  if (!at.signal || at.width != away.width || at.height != away.height) return false;
  for (LONG v = y; v < y + 24 && v < static_cast<LONG>(at.height); ++v)
    for (LONG u = x; u < x + 12 && u < static_cast<LONG>(at.width); ++u)
      if (at.at(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v)) !=
          away.at(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v)))
        return true;
  return false;
}

DEVMODEW TurnedMode(ULONG width, ULONG height, DWORD orientation) {
  DEVMODEW m = Mode(width, height);
  m.dmFields |= DM_DISPLAYORIENTATION;
  m.dmDisplayOrientation = orientation;
  return m;
}

}  // namespace

void RunTurnedScreens(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display, bool clockwise) {
  struct Turn {
    DWORD orientation;
    unsigned rotation;  // how the stored picture is turned
    ULONG width, height;
  } turns[] = {{DMDO_90, clockwise ? 1u : 3u, 768, 1024},
               {DMDO_180, 2, 1024, 768},
               {DMDO_270, clockwise ? 3u : 1u, 768, 1024}};
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.orientation);
    ASSERT_TRUE(display.change_mode(TurnedMode(t.width, t.height, t.orientation)))
        << sim::gdi::Engine::current().last_refusal();
    std::string head;
    const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(
        m, index, display, u"turned", ::testing::TempDir() + "turned-mismatches", &head, std::nullopt, t.rotation);
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_TRUE(r.settled);
    EXPECT_EQ(r.refused, 0u);
    EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
    // The controller scans a picture of the screen's size in its own orientation.
    const bool quarter = t.rotation != 2;
    const std::string shown = "controller 0 (" + std::to_string(quarter ? t.height : t.width) + "x" +
                              std::to_string(quarter ? t.width : t.height) + ", pitch ";
    EXPECT_NE(head.find(shown), std::string::npos) << head;
    // What the monitors show, for a person to look at.
    const auto shots =
        m.screenshots(std::filesystem::path(::testing::TempDir()) / ("turned-" + std::to_string(t.orientation)));
    EXPECT_TRUE(std::any_of(shots.begin(), shots.end(), [](const auto& s) { return s.signal; }));
  }
  ASSERT_TRUE(display.change_mode(TurnedMode(1024, 768, DMDO_DEFAULT)))
      << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 1024, 768, "upright again");
}

namespace {

// The desktop drawn on a display its driver turns through a shadow (`rotation` 1-3, the upright desktop
// width x height): the engine's picture matches the renderer's, and once the update worker has run (and
// a program `app` has marked the whole desktop for it) controller 0 shows that picture turned, pixel for
// pixel.
void ExpectWorkerShowsTheDesktopTurned(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                       unsigned rotation, ULONG width, ULONG height, std::uint32_t app,
                                       const std::string& shots) {
  sim::hw::Chip& chip = m.pc().chip(index);
  // No controller scans the upright primary: the reference check reads it through the driver.
  std::string head;
  const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(
      m, index, display, u"shadow", ::testing::TempDir() + "shadow-mismatches", &head, ~std::uint64_t{0});
  EXPECT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
  // The worker's passes (each 50 ms at the latest) turn what was drawn into the shown surface.
  LARGE_INTEGER wait{};
  wait.QuadPart = -2000000;  // 200 ms
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  ASSERT_TRUE(tessivo::SettleChip(m, index));
  // A program marks the desktop for the worker: its pass turns it with this board's engine, whose commands
  // are the only ones in the ring meanwhile.
  {
    const PRIVATE_ESCAPE<DRVREQ_DIRTY_RECT> in{
        {PRIVATE_ESCAPE_HEADER_SIZE, DRVREQ_ADD_DIRTY_RECT, 0, 0},
        {DRVREQ_DIRTY_RECT_MIN, 0, 0, 0, static_cast<LONG>(width), static_cast<LONG>(height)}};
    sim::nt::ProcessScope scope(app);
    ASSERT_EQ(display.escape(ESC_PRIVATE_REQUEST, std::span<const BYTE>(reinterpret_cast<const BYTE*>(&in), sizeof in), {}),
              0u);
  }
  const std::uint64_t before = chip.cp().counters().dwords;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  ASSERT_TRUE(tessivo::SettleChip(m, index));
  EXPECT_GT(chip.cp().counters().dwords, before) << "the update worker turned nothing with the engine";
  SURFOBJ* screen = EngLockSurface(display.primary());
  ASSERT_TRUE(screen);
  const SIZEL size = screen->sizlBitmap;
  ASSERT_EQ(size.cx, LONG(width));
  ASSERT_EQ(size.cy, LONG(height));
  HSURF upright = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
  SURFOBJ* up = EngLockSurface(upright);
  RECTL all{0, 0, size.cx, size.cy};
  POINTL origin{0, 0};
  ASSERT_TRUE(EngCopyBits(up, screen, nullptr, nullptr, &all, &origin));
  EngUnlockSurface(screen);
  const sim::hw::ControllerTiming c = chip.timing(0);
  const bool quarter = rotation != 2;
  ASSERT_EQ(LONG(c.width), quarter ? size.cy : size.cx);
  ASSERT_EQ(LONG(c.height), quarter ? size.cx : size.cy);
  const std::span<std::uint8_t> fb = chip.frame_buffer();
  std::size_t differ = 0;
  POINTL first{-1, -1};
  for (LONG y = 0; y < size.cy; ++y)
    for (LONG x = 0; x < size.cx; ++x) {
      const LONG sx = rotation == 1 ? size.cy - 1 - y : rotation == 2 ? size.cx - 1 - x : y;
      const LONG sy = rotation == 1 ? x : rotation == 2 ? size.cy - 1 - y : size.cx - 1 - x;
      const std::uint64_t at = c.base + std::uint64_t(sy) * c.pitch + std::uint64_t(sx) * 4;
      ASSERT_LE(at + 4, fb.size());
      std::uint32_t shown = 0, want = 0;
      std::memcpy(&shown, fb.data() + at, 4);
      std::memcpy(&want, static_cast<const std::uint8_t*>(up->pvScan0) + std::ptrdiff_t{y} * up->lDelta + x * 4, 4);
      if ((shown & 0xFFFFFF) != (want & 0xFFFFFF) && differ++ == 0) first = {x, y};
    }
  EXPECT_EQ(differ, 0u) << "first at upright (" << first.x << ", " << first.y << ")";
  EngUnlockSurface(up);
  EngDeleteSurface(upright);
  const auto pictures = m.screenshots(std::filesystem::path(::testing::TempDir()) / shots);
  EXPECT_TRUE(std::any_of(pictures.begin(), pictures.end(), [](const auto& s) { return s.signal; }));
}

}  // namespace

void RunShadowTurnedScreens(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                            bool clockwise) {
  struct Turn {
    DWORD orientation;
    unsigned rotation;
    ULONG width, height;
  } turns[] = {{DMDO_180, 2, 1024, 768}, {DMDO_90, clockwise ? 1u : 3u, 768, 1024}};
  const std::uint32_t app = m.kernel().processes().create("MARK.EXE", 0);
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.orientation);
    ASSERT_TRUE(display.change_mode(TurnedMode(t.width, t.height, t.orientation)))
        << sim::gdi::Engine::current().last_refusal();
    ExpectWorkerShowsTheDesktopTurned(m, index, display, t.rotation, t.width, t.height, app,
                                      "shadow-" + std::to_string(t.orientation));
  }
  ASSERT_TRUE(display.change_mode(TurnedMode(1024, 768, DMDO_DEFAULT)))
      << sim::gdi::Engine::current().last_refusal();
}

void RunProgramEventsThenDrop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                              bool clockwise) {
  const unsigned rotation = clockwise ? 1u : 3u;
  ASSERT_TRUE(display.change_mode(TurnedMode(768, 1024, DMDO_90))) << sim::gdi::Engine::current().last_refusal();
  auto& processes = m.kernel().processes();
  const std::uint32_t app = processes.create("TOOL.EXE", 0);
  HANDLE event = nullptr;
  ASSERT_EQ(processes.create_event(app, SynchronizationEvent, false, u"", &event), STATUS_SUCCESS);
  // The program asks for each controller's vertical blank, the sources the update worker wakes on: refused.
  for (const ULONG source : {0x8000000u, 0x20001000u}) {
    SCOPED_TRACE(source);
    DRVREQ_EVENT_REGISTRATION r{};
    r.cjSize = DRVREQ_EVENT_REGISTRATION_SIZE;
    r.ulKind = 2;
    r.hEvent = event;
    r.ulSourceId = source;
    const PRIVATE_ESCAPE<DRVREQ_EVENT_REGISTRATION> in{{PRIVATE_ESCAPE_HEADER_SIZE, DRVREQ_REGISTER_EVENT, 0, 0}, r};
    sim::nt::ProcessScope scope(app);
    EXPECT_EQ(display.escape(ESC_PRIVATE_REQUEST, std::span<const BYTE>(reinterpret_cast<const BYTE*>(&in), sizeof in), {}),
              2u);
  }
  // The display dropped and restored: the worker stops and starts again, and shows what is drawn.
  ASSERT_TRUE(display.assert_mode(false)) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(display.assert_mode(true)) << sim::gdi::Engine::current().last_refusal();
  ExpectWorkerShowsTheDesktopTurned(m, index, display, rotation, 768, 1024, app, "shadow-restored");
  ASSERT_TRUE(display.change_mode(TurnedMode(1024, 768, DMDO_DEFAULT)))
      << sim::gdi::Engine::current().last_refusal();
}

void RunLifeCycle(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                  const std::function<bool()>& power_cycle) {
  ExpectDesktop(m, index, display, 1024, 768, "first mode");
  ASSERT_TRUE(display.change_mode(Mode(800, 600))) << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 800, 600, "after a mode change");
  ASSERT_TRUE(display.change_mode(Mode(1024, 768, 16))) << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 1024, 768, "at 16 bits per pixel");
  display.disable();
  EXPECT_FALSE(display.enabled());
  ASSERT_TRUE(display.enable(Mode(1024, 768)));
  ExpectDesktop(m, index, display, 1024, 768, "enabled again");

  // Off and on again: the engine lets go of the display, the port powers the adapter down (the chip loses
  // its registers and memory) and up, the display comes back at its mode and the window manager paints
  // the desktop again, which comes out as before.
  const std::vector<std::uint8_t> before = Shown(m, index);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(display.assert_mode(false)) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(power_cycle());
  ASSERT_TRUE(display.assert_mode(true)) << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 1024, 768, "after power-up");
  EXPECT_TRUE(Shown(m, index) == before) << "the desktop after power-up differs from the one before";
}

void RunTwoViewDropRounds(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice* const (&displays)[2],
                          int rounds, const std::function<unsigned(unsigned)>& controller,
                          const std::function<bool()>& both_views_set) {
  sim::hw::VideoBios* bios = m.pc().bios();
  ASSERT_NE(bios, nullptr);
  ASSERT_TRUE(both_views_set()) << "both views came up";
  const unsigned ctl[2] = {controller(0), controller(1)};
  ASSERT_NE(ctl[0], ctl[1]);
  for (sim::gdi::DisplayDevice* d : displays) ASSERT_EQ(d->set_pointer_shape(tessivo::ArrowPointer(), 200, 150), 2u);
  // Each view's pointer shows on its own controller: the chip's two cursors belong to the two views.
  for (unsigned v = 0; v < 2; ++v) EXPECT_TRUE(PointerShows(m, index, ctl[v], *displays[v], 200, 150)) << "view " << v;
  for (int round = 0; round < rounds; ++round) {
    for (unsigned v = 0; v < 2; ++v) {
      SCOPED_TRACE("round " + std::to_string(round) + ", view " + std::to_string(v));
      const unsigned other = ctl[1 - v];
      const std::vector<std::uint8_t> other_before = Shown(m, index, other);
      ASSERT_FALSE(other_before.empty());
      const unsigned bios_calls = bios->calls();
      ASSERT_TRUE(displays[v]->assert_mode(false)) << sim::gdi::Engine::current().last_refusal();
      EXPECT_EQ(bios->calls(), bios_calls) << "the BIOS was asked for something while the other view shows";
      EXPECT_TRUE(Shown(m, index, other) == other_before) << "the other view's picture changed";
      EXPECT_TRUE(PointerShows(m, index, other, *displays[1 - v], 200, 150)) << "the other view's pointer went";
      ASSERT_TRUE(displays[v]->assert_mode(true)) << sim::gdi::Engine::current().last_refusal();
      EXPECT_TRUE(both_views_set()) << "the miniport's both-views bit went";
      EXPECT_FALSE(Shown(m, index, ctl[v]).empty()) << "the returned view's controller shows nothing";
      EXPECT_TRUE(Shown(m, index, other) == other_before);
      EXPECT_TRUE(PointerShows(m, index, ctl[v], *displays[v], 200, 150)) << "the returned view's pointer is missing";
      EXPECT_TRUE(PointerShows(m, index, other, *displays[1 - v], 200, 150)) << "the other view's pointer went";
    }
  }
}

void RunTwoViewModeChange(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice* const (&displays)[2],
                          const std::function<unsigned(unsigned)>& controller) {
  const unsigned ctl[2] = {controller(0), controller(1)};
  ASSERT_NE(ctl[0], ctl[1]);
  // The chip's eight cursor images are shared by the two views; new shapes take them in turn. The second
  // view's seventh shape lands in the first image, which view 0's new surface must leave as it is.
  ASSERT_EQ(displays[0]->set_pointer_shape(tessivo::ArrowPointer(), 200, 150), 2u);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(displays[1]->set_pointer_shape(tessivo::ArrowPointer(), 200, 150), 2u);
  ASSERT_TRUE(PointerShows(m, index, ctl[1], *displays[1], 200, 150));
  ASSERT_TRUE(displays[0]->change_mode(Mode(800, 600))) << sim::gdi::Engine::current().last_refusal();
  // The system gives the new mode its pointer again.
  ASSERT_EQ(displays[0]->set_pointer_shape(tessivo::ArrowPointer(), 200, 150), 2u);
  EXPECT_TRUE(PointerShows(m, index, ctl[0], *displays[0], 200, 150)) << "the changed view's pointer";
  EXPECT_TRUE(PointerShows(m, index, ctl[1], *displays[1], 200, 150)) << "the other view's pointer went";
}

void RunTextModeDrop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display) {
  sim::hw::VideoBios* bios = m.pc().bios();
  ASSERT_NE(bios, nullptr);
  // The arrow shown on the screen: the drop keeps the mode and hands the controller back to the BIOS's
  // text screen. With the pointer hidden (its cursor parked) the drop keeps no mode and asks the BIOS for
  // nothing.
  const struct {
    const char* what;
    LONG x;
    unsigned text_calls;
  } cases[] = {{"pointer shown", 200, 1}, {"pointer hidden", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(display.set_pointer_shape(tessivo::ArrowPointer(), 200, 150), 2u);
    display.move_pointer(c.x, 150);
    ASSERT_FALSE(Shown(m, index).empty());
    const unsigned bios_calls = bios->calls();
    ASSERT_TRUE(display.assert_mode(false)) << sim::gdi::Engine::current().last_refusal();
    EXPECT_EQ(bios->calls(), bios_calls + c.text_calls);
    m.screenshots(std::filesystem::path(::testing::TempDir()) / ("drop-" + std::string(c.what)));
    ASSERT_TRUE(display.assert_mode(true)) << sim::gdi::Engine::current().last_refusal();
    ExpectDesktop(m, index, display, 1024, 768, "returned");
  }
}

void RunTallBitmapsOnTurnedScreen(sim::gdi::DisplayDevice& display) {
  ASSERT_TRUE(display.change_mode(TurnedMode(768, 1024, DMDO_90))) << sim::gdi::Engine::current().last_refusal();
  sim::gdi::Engine& engine = sim::gdi::Engine::current();
  SURFOBJ* screen = engine.surface(display.primary());
  ASSERT_NE(screen, nullptr);
  display.set_reference_check(sim::gdi::ReferenceCheck{});
  // A quarter turn stores a bitmap's height as its rows. The engine addresses rows of at most 16,320
  // bytes; this chip widens rows to 256 bytes, so at 4 bytes per pixel 4,032 pixels (16,128 bytes) is the
  // longest row it is given.
  const struct {
    LONG cy;
    bool taken;
  } cases[] = {{2000, true}, {4032, true}, {4064, false}, {4100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cy);
    HBITMAP h = display.create_device_bitmap(SIZEL{7, c.cy}, BMF_32BPP);
    EXPECT_EQ(h != nullptr, c.taken);
    if (!h) continue;
    SURFOBJ* bitmap = engine.surface(reinterpret_cast<HSURF>(h));
    ASSERT_NE(bitmap, nullptr);
    sim::gdi::Brush red = sim::gdi::Brush::Solid(bitmap, 0x0000FF), blue = sim::gdi::Brush::Solid(bitmap, 0xFF0000);
    EXPECT_TRUE(display.bit_blt(bitmap, nullptr, nullptr, nullptr, nullptr, RECTL{0, 0, 7, c.cy}, nullptr, nullptr,
                                red.get(), nullptr, 0xF0F0));
    EXPECT_TRUE(display.bit_blt(bitmap, nullptr, nullptr, nullptr, nullptr, RECTL{2, 100, 5, c.cy - 100}, nullptr,
                                nullptr, blue.get(), nullptr, 0xF0F0));
    EXPECT_TRUE(display.copy_bits(screen, bitmap, nullptr, nullptr, RECTL{40, 0, 47, 900}, POINTL{0, c.cy - 900}));
    for (const sim::gdi::ReferenceMismatch& mm : display.reference_mismatches())
      ADD_FAILURE() << mm.call << ": " << mm.pixels << " pixels differ from the renderer's, first at (" << mm.at.x
                    << ", " << mm.at.y << ")";
    display.clear_reference_mismatches();
    EXPECT_TRUE(display.delete_device_bitmap(h));
  }
  display.set_reference_check(std::nullopt);
}

bool ChangeMode(sim::gdi::DisplayDevice& display, ULONG width, ULONG height) {
  return display.change_mode(Mode(width, height));
}

}  // namespace tessivo_test
