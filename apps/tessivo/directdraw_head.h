// DirectDraw on a display as the graphics engine starts it for an application: the driver's description
// read (sizes, then lists) and DirectDraw enabled, which binds the 3D module; a surface the module makes,
// derived by the driver, drawn by it and copied to the screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "win/ddraw.h"
#include "win/winddi.h"

namespace sim::gdi {
class DisplayDevice;
}
namespace sim::nt {
class Kernel;
}

namespace tessivo {

struct DirectDrawHead {
  bool described = false;   // DrvGetDirectDrawInfo answered
  bool enabled = false;     // DrvEnableDirectDraw answered TRUE
  std::string module_file;  // the 3D module image holding a context for the display (empty: none)
  FLATPTR primary = 0;      // DD_HALINFO's primary offset and pitch
  LONG pitch = 0;
  DWORD width = 0, height = 0;
  bool capture = false;     // the capture module started for the display
  bool opengl = false;      // and the OpenGL module
  ULONG clients = 0;        // OpenGL clients, as the driver counts them (its session escape)
};

// Reads the description and enables DirectDraw on `display`.
DirectDrawHead StartDirectDraw(sim::gdi::DisplayDevice& display);

// A surface the 3D module makes (`cx` x `cy`, the screen's format), derived by the driver, drawn on through
// it (a frame, bands of colour, a line of text) and copied to `at` on the primary; the copy on the screen is
// read back and compared with the surface. The report's line.
std::string ShowModuleSurface(sim::gdi::DisplayDevice& display, POINTL at, LONG cx, LONG cy);

std::string FormatDirectDrawHead(const DirectDrawHead& h);

// A process playing the user-mode OpenGL driver reads `rect` of a 32-bpp desktop back through the
// driver's OPENGL_CMD read-back (32-bit pixels, top-down) into its own memory; its pixels go to `png` and
// are compared with what the controller shows there (`fb`: the frame buffer, the primary at `fb_offset`
// with `pitch` bytes a row, laid out in `tiling` (the frame buffer's layout code); `fb_card`: the frame
// buffer's card address). The report's line.
std::string ReadDesktopBack(sim::nt::Kernel& k, sim::gdi::DisplayDevice& display, const RECTL& rect,
                            std::span<const std::uint8_t> fb, std::uint64_t fb_offset, std::uint64_t pitch,
                            std::uint8_t tiling, std::uint32_t fb_card, const std::filesystem::path& png);

}  // namespace tessivo
