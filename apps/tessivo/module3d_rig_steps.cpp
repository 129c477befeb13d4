// The 3D-module rig's drawing, on the engine host's side (its header and the video port's cannot share a
// source file): see module3d_rig_test.cpp.
#include "module3d_rig_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "desktop.h"
#include "desktop_chip.h"
#include "drv_escapes.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "machine/machine.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "outside_module.h"
#include "win/ke.h"

namespace tessivo_test {

namespace {
// The stand-in's state, through the image the driver loaded (the loader shares one image per file).
OUTSIDE_MODULE_STATE* M3rModuleState() {
  // The first file that loads and reports at least one context wins. A name that does not load is
  // skipped, and null means that no module has a context, which M3rTurnedDesktop accepts as
  // "DirectDraw off".
  for (const char16_t* name : {u"Druvanta.dll", u"Druvantb.dll", u"Druvantc.dll"}) {
    std::u16string file(name);
    HANDLE h = EngLoadImage(reinterpret_cast<LPWSTR>(file.data()));
    if (!h) continue;
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(h, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    // A missing export leaves this null, and the loop still reaches the unload, so each successful
    // load here is paired with one unload.
    OUTSIDE_MODULE_STATE* s = fn ? fn() : nullptr;
    // Read before the unload: without the driver's own load the image goes with it.
    const bool bound = s && s->cContexts;
    EngUnloadImage(h);
    // The pointer outlives the unload only through the driver's own load of the image. Look it up
    // again after anything that may unbind the module.
    if (bound) return s;
  }
  return nullptr;
}

// One stretch from the primary to itself. A mirrored case is written with dst.left greater than
// dst.right.
struct M3rStretch {
  const char* name;
  RECTL dst, src;
  bool module;  // the driver hands it to the module (a mirrored stretch is the engine's)
};
struct M3rBlend {
  const char* name;
  RECTL dst, src;
  BYTE constant;
  BYTE format;  // AC_SRC_ALPHA or 0
};

// The size is that of the turned screen: a quarter turn asks for 768 x 1024, a half turn for 1024
// x 768. A field left out of dmFields would not count as part of the request.
DEVMODEW M3rTurnedMode(ULONG width, ULONG height, DWORD orientation) {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmSpecVersion = DM_SPECVERSION;
  dm.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY | DM_DISPLAYORIENTATION;
  dm.dmPelsWidth = width;
  dm.dmPelsHeight = height;
  dm.dmBitsPerPel = 32;
  dm.dmDisplayFrequency = 60;
  dm.dmDisplayOrientation = orientation;
  return dm;
}

// What controller 0 of chip 0 scans, read from the frame buffer once the chip is idle.
std::vector<std::uint8_t> M3rShown(sim::machine::Machine& m) {
  // An empty result stands for any failure: a chip that does not settle, a controller that is off,
  // or a surface outside video memory. A caller must check for it, as two empty pictures would
  // compare equal.
  if (!tessivo::SettleChip(m, 0)) return {};
  sim::hw::Chip& chip = m.pc().chip(0);
  const sim::hw::ControllerTiming t = chip.timing(0);
  const std::span<std::uint8_t> fb = chip.frame_buffer();
  // Whole rows are taken, padding included. The product is widened to 64 bits before the
  // multiplication so that it cannot wrap in 32.
  const std::uint64_t bytes = std::uint64_t(t.pitch) * t.height;
  if (!t.enabled || t.base + bytes > fb.size()) return {};
  return {fb.begin() + t.base, fb.begin() + t.base + bytes};
}

// The upright desktop on a turned screen under the reference check (no controller scans the upright
// primary: the check reads it through the driver), then the update worker's passes (each 50 ms at the
// latest) turn it into the shown surface. The module's drawing count before and after.
void M3rTurnedDesktop(sim::machine::Machine& m, sim::gdi::DisplayDevice& d, ULONG* drawn_before, ULONG* drawn_after) {
  // Without a bound module both counts are 0, so the caller can still compare them to show that
  // the module drew nothing.
  OUTSIDE_MODULE_STATE* st = M3rModuleState();
  *drawn_before = st ? st->cDrawn : 0;
  std::string head;
  const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(
      m, 0, d, u"module3d", ::testing::TempDir() + "module3d-turned-mismatches", &head, ~std::uint64_t{0});
  EXPECT_TRUE(r.failure.empty()) << r.failure;
  // With the module bound the update worker's copies feed the chip from the worker's thread while the
  // desktop is drawn, so a call's settle may end with the worker's newest copy still queued: the chip must
  // have settled once the worker is done (below).
  if (!st) {
    EXPECT_TRUE(r.settled);
  }
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
  LARGE_INTEGER wait{};
  // A negative value is a relative wait in units of 100 ns: 2000000 of them are 200 ms, room for
  // four of the worker's 50 ms passes. The settle has to follow the wait, or it could miss a copy
  // the worker had yet to queue.
  wait.QuadPart = -2000000;  // 200 ms
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_TRUE(tessivo::SettleChip(m, 0));
  // The state is looked up afresh, not carried over from before the desktop was drawn.
  st = M3rModuleState();
  *drawn_after = st ? st->cDrawn : 0;
  if (st) {
    EXPECT_EQ(st->cRefused, 0u);
  }
}

// Whether controller 0 shows the upright primary turned by `rotation` (1-3, as the desktop's rotation),
// pixel for pixel (colour bits); the first difference in `why`.
bool M3rShowsTurned(sim::machine::Machine& m, sim::gdi::DisplayDevice& d, unsigned rotation, std::string* why) {
  SURFOBJ* screen = EngLockSurface(d.primary());
  if (!screen) return *why = "no primary", false;
  const SIZEL size = screen->sizlBitmap;
  // The primary is copied to a plain top-down bitmap, so the comparison can walk its rows through
  // pvScan0 and lDelta whatever the layout of the primary itself.
  HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
  SURFOBJ* up = EngLockSurface(h);
  RECTL all{0, 0, size.cx, size.cy};
  POINTL origin{0, 0};
  // A failed copy skips both loops and goes straight to the clean-up and the false result.
  bool ok = EngCopyBits(up, screen, nullptr, nullptr, &all, &origin) != FALSE;
  EngUnlockSurface(screen);
  sim::hw::Chip& chip = m.pc().chip(0);
  const sim::hw::ControllerTiming c = chip.timing(0);
  const std::span<std::uint8_t> fb = chip.frame_buffer();
  for (LONG y = 0; ok && y < size.cy; ++y)
    for (LONG x = 0; ok && x < size.cx; ++x) {
      // Where the upright pixel (x, y) lands on the shown surface. For an upright 1024 x 768
      // primary, (0, 0) goes to (767, 0) at rotation 1, to (1023, 767) at rotation 2 and to (0,
      // 1023) at rotation 3. The shown width is therefore size.cy for the odd rotations.
      const LONG sx = rotation == 1 ? size.cy - 1 - y : rotation == 2 ? size.cx - 1 - x : y;
      const LONG sy = rotation == 1 ? x : rotation == 2 ? size.cy - 1 - y : size.cx - 1 - x;
      const std::uint64_t at = c.base + std::uint64_t(sy) * c.pitch + std::uint64_t(sx) * 4;
      std::uint32_t shown = 0, want = 0;
      // Checked for each pixel before the read. The break leaves only the inner loop; the cleared
      // flag ends the outer one.
      if (at + 4 > fb.size()) {
        *why = "the shown surface lies outside video memory";
        ok = false;
        break;
      }
      std::memcpy(&shown, fb.data() + at, 4);
      std::memcpy(&want, static_cast<const std::uint8_t*>(up->pvScan0) + std::ptrdiff_t{y} * up->lDelta + x * 4, 4);
      // The top byte is masked off because it holds no colour, and the two paths may leave
      // different values there.
      if ((shown & 0xFFFFFF) != (want & 0xFFFFFF)) {
        *why = "upright (" + std::to_string(x) + ", " + std::to_string(y) + ") shows " + std::to_string(shown) +
               ", drawn " + std::to_string(want);
        ok = false;
      }
    }
  EngUnlockSurface(up);
  EngDeleteSurface(h);
  return ok;
}

}  // namespace

void RunModule3DTurnedDesktop(sim::machine::Machine& m, sim::gdi::DisplayDevice& d, bool clockwise) {
  ULONG before = 0, after = 0;
  std::string why;
  {
    SCOPED_TRACE("a quarter turn, processor then module");
    // DirectDraw goes off before the mode change, so the first picture is turned without the
    // module and can serve as the reference for the second.
    d.disable_directdraw();
    ASSERT_TRUE(d.change_mode(M3rTurnedMode(768, 1024, DMDO_90))) << sim::gdi::Engine::current().last_refusal();
    // DMDO_90 is rotation 1 on a board that turns clockwise and rotation 3 on one that does not.
    // The table below gives DMDO_270 the opposite value.
    const unsigned rotation = clockwise ? 1 : 3;
    M3rTurnedDesktop(m, d, &before, &after);
    EXPECT_EQ(after, before) << "the module drew with DirectDraw off";
    EXPECT_TRUE(M3rShowsTurned(m, d, rotation, &why)) << why;
    // Kept now because the module's pass below draws the same desktop onto the screen again.
    const std::vector<std::uint8_t> by_cpu = M3rShown(m);
    ASSERT_FALSE(by_cpu.empty());
    // Enabled on this device, the module is bound and turns what the desktop marks dirty.
    ASSERT_TRUE(d.directdraw_info()) << sim::gdi::Engine::current().last_refusal();
    ASSERT_TRUE(d.enable_directdraw()) << sim::gdi::Engine::current().last_refusal();
    M3rTurnedDesktop(m, d, &before, &after);
    EXPECT_GT(after, before) << "the module turned nothing";
    const std::vector<std::uint8_t> by_module = M3rShown(m);
    // Equal sizes are required, not just expected: the loop below indexes both pictures up to the
    // size of the first.
    ASSERT_EQ(by_module.size(), by_cpu.size());
    std::size_t first = 0;
    while (first < by_cpu.size() && by_cpu[first] == by_module[first]) ++first;
    EXPECT_EQ(first, by_cpu.size()) << "the pictures differ first at byte " << first;
    const auto shots = m.screenshots(std::filesystem::path(::testing::TempDir()) / "module3d-turned-90");
    EXPECT_FALSE(shots.empty());
  }
  // A half turn is the same in either direction and keeps the landscape size, so only the
  // three-quarter entry depends on the board's direction.
  const struct {
    DWORD orientation;
    unsigned rotation;
    ULONG width, height;
  } turns[] = {{DMDO_180, 2, 1024, 768}, {DMDO_270, clockwise ? 3u : 1u, 768, 1024}};
  for (const auto& t : turns) {
    SCOPED_TRACE(t.orientation);
    // DirectDraw lives through the change, so the module is bound on the new device.
    ASSERT_TRUE(d.change_mode(M3rTurnedMode(t.width, t.height, t.orientation)))
        << sim::gdi::Engine::current().last_refusal();
    M3rTurnedDesktop(m, d, &before, &after);
    EXPECT_GT(after, before) << "the module turned nothing";
    EXPECT_TRUE(M3rShowsTurned(m, d, t.rotation, &why)) << why;
  }
  // Back to the upright mode first, then DirectDraw off, so the display is left with neither a
  // turn nor an enabled module.
  ASSERT_TRUE(d.change_mode(M3rTurnedMode(1024, 768, DMDO_DEFAULT))) << sim::gdi::Engine::current().last_refusal();
  d.disable_directdraw();
}

void RunModule3DDrawing(sim::machine::Machine& m, sim::gdi::DisplayDevice& d) {
  ASSERT_TRUE(d.directdraw_info()) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(d.enable_directdraw()) << sim::gdi::Engine::current().last_refusal();
  // This pointer is used to the end of the function, which holds because DirectDraw stays enabled
  // until the last line.
  OUTSIDE_MODULE_STATE* st = M3rModuleState();
  ASSERT_NE(st, nullptr) << "no 3D module context was started";

  SURFOBJ* screen = EngLockSurface(d.primary());
  ASSERT_TRUE(screen);
  // The pixel arithmetic below, in the random fill and in the check's reader, assumes four bytes a
  // pixel.
  ASSERT_EQ(screen->iBitmapFormat, ULONG(BMF_32BPP));
  const SIZEL size = screen->sizlBitmap;
  sim::hw::Chip& chip = m.pc().chip(0);
  ASSERT_TRUE(tessivo::SettleChip(m, 0));
  const sim::hw::ControllerTiming t = chip.timing(0);
  ASSERT_TRUE(t.enabled);
  // Equal widths support reading the primary's coordinates straight from the scanned surface, as
  // the reader below does without any turning.
  ASSERT_EQ(LONG(t.width), size.cx);

  // Random pixels (alpha bytes included) on the whole primary, drawn by the driver.
  {
    HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
    SURFOBJ* so = EngLockSurface(h);
    // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
    // Neighbouring pixels differ, which makes a source read one pixel off show up.
    std::mt19937 rng(7);
    for (LONG y = 0; y < size.cy; ++y) {
      auto* row = reinterpret_cast<ULONG*>(static_cast<BYTE*>(so->pvScan0) + std::ptrdiff_t{y} * so->lDelta);
      for (LONG x = 0; x < size.cx; ++x) row[x] = rng();
    }
    const RECTL all{0, 0, size.cx, size.cy};
    // This fill comes before the reference check is installed, so it only supplies the source
    // pixels for the calls that follow.
    EXPECT_TRUE(d.copy_bits(screen, so, nullptr, nullptr, all, POINTL{0, 0}));
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }

  sim::gdi::ReferenceCheck check;
  check.png_dir = ::testing::TempDir() + "module3d-mismatches";
  const std::uint64_t base = t.base, pitch = t.pitch;
  // The reader gives the check the device's side of the comparison. Base and pitch are captured by
  // value from the timing read above, so they hold only while the mode stays the same.
  check.reader = [&m, &chip, base, pitch](SURFOBJ*, const RECTL& r, SURFOBJ* into) {
    if (!tessivo::SettleChip(m, 0)) return false;
    const std::span<std::uint8_t> fb = chip.frame_buffer();
    for (LONG y = r.top; y < r.bottom; ++y) {
      // The rectangle is half open and keeps its coordinates in the target bitmap. For left 400,
      // top 40, right 528, each row copies 128 * 4 = 512 bytes, the first from base + 40 * pitch +
      // 1600.
      const std::uint64_t at = base + std::uint64_t(y) * pitch + std::uint64_t(r.left) * 4;
      const std::size_t bytes = std::size_t(r.right - r.left) * 4;
      if (at + bytes > fb.size()) return false;
      std::memcpy(static_cast<BYTE*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + r.left * 4,
                  fb.data() + at, bytes);
    }
    return true;
  };
  d.set_reference_check(check);

  // The sizes cover distinct ratios: 64 x 48 to 128 x 96 doubles, 100 x 80 to 50 x 40 halves, and
  // 71 x 29 to 213 x 31 is three times across but 31/29 down. The last target is 100 wide with 50
  // pixels beyond the screen.
  const M3rStretch stretches[] = {
      {"double both ways", {400, 40, 528, 136}, {10, 10, 74, 58}, true},
      {"halve", {40, 400, 90, 440}, {600, 300, 700, 380}, true},
      {"mirror in x", {300, 500, 200, 560}, {20, 600, 120, 660}, false},
      {"odd factors", {700, 500, 913, 531}, {100, 100, 171, 129}, true},
      {"reaching past the right edge", {size.cx - 50, 200, size.cx + 50, 260}, {0, 200, 50, 230}, true},
  };
  for (const M3rStretch& c : stretches) {
    SCOPED_TRACE(c.name);
    const ULONG before = st->cDrawn;
    EXPECT_TRUE(d.stretch_blt(screen, screen, nullptr, nullptr, nullptr, c.dst, c.src, nullptr, COLORONCOLOR));
    // The test works both ways: the count must rise for the module's stretches and must stay put
    // for the mirrored one.
    EXPECT_EQ(st->cDrawn > before, c.module) << "drawn by the module";
  }
  // The constants 0x80 and 0x40 weigh the source at about a half and a quarter. 0xFF leaves the
  // weight to each pixel's own alpha, which the random fill made vary.
  const M3rBlend blends[] = {
      {"constant alpha, same size", {500, 600, 600, 700}, {0, 0, 100, 100}, 0x80, 0},
      {"constant alpha, stretched", {100, 300, 260, 380}, {800, 100, 880, 140}, 0x40, 0},
      {"per-pixel alpha", {650, 150, 730, 230}, {300, 0, 380, 80}, 0xFF, AC_SRC_ALPHA},
  };
  for (const M3rBlend& c : blends) {
    SCOPED_TRACE(c.name);
    const ULONG before = st->cDrawn;
    BLENDFUNCTION bf{AC_SRC_OVER, 0, c.constant, c.format};
    EXPECT_TRUE(d.alpha_blend(screen, screen, nullptr, nullptr, c.dst, c.src, bf));
    EXPECT_GT(st->cDrawn, before) << "the blend did not go through the module";
  }
  {
    SCOPED_TRACE("gradient rectangle and triangle");
    // Colour channels are 16 bits wide, with 0xFF00 as the full 8-bit value. The rectangle uses
    // the first two vertices as opposite corners and the triangle uses all three, so each bounding
    // rectangle below spans exactly its vertices.
    const TRIVERTEX v[] = {{200, 200, 0xFF00, 0x1000, 0x0000, 0},
                           {420, 330, 0x0000, 0x8000, 0xFF00, 0},
                           {860, 420, 0x4000, 0xFF00, 0x2000, 0}};
    const GRADIENT_RECT rect{0, 1};
    const GRADIENT_TRIANGLE tri{0, 1, 2};
    ULONG before = st->cDrawn;
    EXPECT_TRUE(d.gradient_fill(screen, nullptr, nullptr, std::span(v, 2), &rect, 1, RECTL{200, 200, 420, 330},
                                GRADIENT_FILL_RECT_H));
    EXPECT_GT(st->cDrawn, before);
    // The count is taken again so that the triangle has to raise it by itself.
    before = st->cDrawn;
    EXPECT_TRUE(d.gradient_fill(screen, nullptr, nullptr, std::span(v, 3), &tri, 1, RECTL{200, 200, 860, 420},
                                GRADIENT_FILL_TRIANGLE));
    EXPECT_GT(st->cDrawn, before);
  }
  {
    // 16-level text through the module, checked by the ramp as the processor draws it: opaque, and
    // transparent over the random pixels.
    SCOPED_TRACE("anti-aliased text");
    std::string why;
    std::unique_ptr<sim::gdi::Font> font = sim::gdi::Font::Open("DejaVuSans.ttf", 15, true, &why);
    ASSERT_TRUE(font) << why;
    sim::gdi::Brush fore = sim::gdi::Brush::Solid(screen, 0x1030C0), back = sim::gdi::Brush::Solid(screen, 0xF0E8D0);
    POINTL org{0, 0};
    for (const bool opaque : {true, false}) {
      sim::gdi::String str(*font, u"Torquine's text through the 3D module", POINTL{120, opaque ? 720 : 750});
      RECTL box = str.get()->rclBkGround;
      const ULONG before = st->cDrawn;
      // A background box makes the text opaque, and a null one leaves the pixels between the
      // glyphs alone. The mix 0x0D0D is R2_COPYPEN for both foreground and background.
      EXPECT_TRUE(d.text_out(screen, str, *font, nullptr, nullptr, opaque ? &box : nullptr, fore.get(), back.get(),
                             &org, 0x0D0D));
      EXPECT_GT(st->cDrawn, before) << (opaque ? "opaque" : "transparent") << " text did not go through the module";
    }
  }
  EXPECT_EQ(st->cRefused, 0u);
  // The check collects differences instead of failing at the call, so each becomes a test failure
  // here with its call, first point and pixel count.
  for (const sim::gdi::ReferenceMismatch& mm : d.reference_mismatches())
    ADD_FAILURE() << mm.call << " differs at (" << mm.at.x << ", " << mm.at.y << "): device " << std::hex
                  << mm.device << ", renderer " << mm.reference << std::dec << " (" << mm.pixels << " pixels)";
  // The check comes off before the function returns, since a later mode change could make the base
  // and pitch in its reader stale.
  d.set_reference_check(std::nullopt);
  EngUnlockSurface(screen);
  d.disable_directdraw();
}

void RunModule3DEscapes(sim::machine::Machine& m, sim::gdi::DisplayDevice& d, bool clockwise) {
  constexpr ULONG kUnload = ESC_UNLOAD_3D_MODULE, kLoad = ESC_LOAD_3D_MODULE;
  ASSERT_TRUE(d.change_mode(M3rTurnedMode(768, 1024, DMDO_90))) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(d.directdraw_info()) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(d.enable_directdraw()) << sim::gdi::Engine::current().last_refusal();
  const std::uint32_t app = m.kernel().processes().create("TOOL.EXE", 0);
  // The scope makes the escape run as the program's process, and ends with the call so that later
  // drawing does not.
  auto escape = [&](ULONG code) {
    sim::nt::ProcessScope scope(app);
    return d.escape(code, {}, {});
  };
  // The escape answers 0 for a refusal and 1 for success, so this must come while DirectDraw is
  // still enabled.
  EXPECT_EQ(escape(kUnload), 0u) << "unloaded while the engine holds its DirectDraw callbacks";
  {
    DD_SURFACE_GLOBAL global{};
    global.wWidth = 64;
    global.wHeight = 32;
    DD_SURFACE_LOCAL local{};
    local.lpGbl = &global;
    local.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    DD_SURFACE_LOCAL* list[1] = {&local};
    // Creating a surface after the refused unload shows that the callbacks still work: the driver
    // must both claim the call and return DD_OK.
    const std::optional<sim::gdi::SurfaceCallResult> made = d.create_surfaces(list);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->handled, DWORD(DDHAL_DRIVER_HANDLED));
    EXPECT_EQ(made->ddRVal, DD_OK);
    // Destroyed while DirectDraw is on and before the stack records it was described by go out of
    // scope.
    d.destroy_surface(&local);
  }
  // Dropping DirectDraw releases the engine's hold on the callbacks, so the same unload that was
  // refused above now succeeds.
  d.disable_directdraw();
  EXPECT_EQ(escape(kUnload), 1u);
  EXPECT_EQ(escape(kLoad), 1u);
  std::string head;
  // The last argument is the board's direction for DMDO_90, 1 or 3 as in RunModule3DTurnedDesktop.
  const tessivo::DesktopReport r =
      tessivo::DrawDesktopOnChip(m, 0, d, u"module3d", ::testing::TempDir() + "module3d-rebound-mismatches", &head,
                                 std::nullopt, clockwise ? 1u : 3u);
  EXPECT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
  const auto shots = m.screenshots(std::filesystem::path(::testing::TempDir()) / "module3d-rebound");
  EXPECT_FALSE(shots.empty());
  // Only the mode needs restoring, as DirectDraw was already turned off before the unload.
  ASSERT_TRUE(d.change_mode(M3rTurnedMode(1024, 768, DMDO_DEFAULT))) << sim::gdi::Engine::current().last_refusal();
}

}  // namespace tessivo_test
