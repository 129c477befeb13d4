// The demo's desktop: what a window manager paints on a fresh display, sent through the display's driver
// call by call (a patterned background, a taskbar, framed windows with text, a scroll, an 8-bpp icon, a
// 1-bpp bitmap and a read-back). Every call is drawn again by the engine's renderer and compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gdi/gray_text.h"
#include "gdi/host.h"

namespace tessivo {

// What the demo knows of the chip behind a display.
struct DesktopChip {
  // Runs the chip until what the driver queued is drawn; false when it did not get there.
  std::function<bool()> settle;
  // Dwords the chip's command processor has taken so far.
  std::function<std::uint64_t()> ring_dwords;
  // Reads `rect` of the display's primary surface `screen` from the frame buffer into `into` (the chip
  // settled); unset: the engine reads the surface as it reads any.
  std::function<bool(SURFOBJ* screen, const RECTL& rect, SURFOBJ* into)> read_primary;
  // An array's boards on the desktop, in grid order (empty: one board). The desktop then also draws
  // across the boards' edges: a window with text over the corner where they meet, a scroll across the
  // horizontal edge, a dashed rectangle round the corner, and the pointer on it.
  std::vector<RECTL> boards;
  // The desktop's pictures (on a display of at least 768 x 768, a narrower one than 1024 with the right
  // windows moved left over the first two): a window of stretched, translucent and
  // colour-keyed pictures and an alpha icon, one of controls (anti-aliased text, radio buttons, filled
  // stars, polylines) and a photo stretched from a 320 x 240 bitmap, their title bars gradients.
  bool pictures = false;
  // How the reference check draws anti-aliased text again: the rule of the board's engine generation and
  // of a bound 3D module (the ramp when the processor draws it).
  sim::gdi::GrayTextRule gray_text = sim::gdi::GrayTextRule::Ramp;
};

// Calls by driver entry, counted as the desktop's totals are.
struct EntryCalls {
  unsigned calls = 0, accelerated = 0, processor = 0, fell_back = 0, refused = 0;
};

// The renderer's picture of the screen after the desktop: the screen as the desktop's first call found it,
// with every call drawn again by the renderer alone. 0x00RRGGBB row after row; empty unless the desktop is
// at 32 bits per pixel.
struct DesktopPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};

struct DesktopReport {
  std::string failure;  // why the desktop could not be drawn at all (empty: it was)
  unsigned calls = 0;
  unsigned accelerated = 0;  // calls that put commands in the ring and left the engine's renderer alone
  unsigned processor = 0;    // calls the driver drew on the processor, without the ring or the renderer
  unsigned fell_back = 0;    // calls the engine's renderer drew (some of), for the driver or instead of it
  unsigned refused = 0;      // calls that failed
  std::uint64_t ring_dwords = 0;
  bool settled = true;       // the chip drew everything it was given
  std::map<std::string, EntryCalls> entries;  // by the entry the call went to ("DrvBitBlt", ...)
  std::vector<sim::gdi::ReferenceMismatch> mismatches;
  DesktopPicture picture;  // what the monitors should show
};

// Bytes per pixel of the formats the desktop is drawn in (16, 24 and 32 bits per pixel), else 0.
ULONG BytesPerPixel(ULONG format);

// Draws the desktop on an enabled display, `label` on its taskbar; pictures of reference differences go
// to `mismatch_dir`.
DesktopReport DrawDesktop(sim::gdi::DisplayDevice& display, const DesktopChip& chip, std::u16string_view label,
                          const std::filesystem::path& mismatch_dir);
std::string FormatDesktopReport(const DesktopReport& r);

// The pointer shape the demos move over their desktops.
sim::gdi::PointerShape ArrowPointer();

}  // namespace tessivo
