/*
 * Brings up DirectDraw on a display, then tests it by drawing and reading back, and returns the
 * outcome as report text. StartDirectDraw fills a DirectDrawHead, which FormatDirectDrawHead turns
 * into a line; its enabling step binds the 3D module that ShowModuleSurface needs, so it comes
 * first. ShowModuleSurface sends one surface through creation, derivation, drawing and a copy to
 * the screen, then compares both ends. ReadDesktopBack takes the other route: a process asks the
 * driver for desktop pixels through an escape, and these are checked against the frame buffer
 * bytes. Failed driver calls end up in the returned text.
 */
#include "directdraw_head.h"
#include "engine_word.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop.h"
#include "gdi/drawobjects.h"
#include "gdi/host.h"
#include "gdi/png.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "drv_escapes.h"
#include "ogl_client.h"
#include "outside_module.h"
#include "win/ddraw.h"

namespace tessivo {

namespace {

// Both the session query in StartDirectDraw and the pixel request in ReadDesktopBack go through
// this escape; the function number in the request header tells them apart.
constexpr ULONG kEscOpenGLCommand = OPENGL_CMD;

// Whether the stand-in module image `file` holds a context for the device `pdev`.
bool ModuleServes(const char16_t* file, DHPDEV pdev) {
  std::u16string name(file);
  // This load only gives access to the export and is paired with the unload below; an image that
  // cannot be loaded counts as not serving the device.
  HANDLE h = EngLoadImage(reinterpret_cast<LPWSTR>(name.data()));
  if (!h) return false;
  auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
      EngFindImageProcAddress(h, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
  bool serves = false;
  // An image without the export, or one that returns no state, leaves the answer false. Empty
  // slots are skipped, so a null pdev matches nothing.
  if (const OUTSIDE_MODULE_STATE* s = fn ? fn() : nullptr)
    for (PVOID d : s->apvDevices) serves = serves || (d && d == pdev);
  EngUnloadImage(h);  // the driver's own load keeps the image
  return serves;
}

// An engine bitmap of the screen's size and format for reading a surface back.
struct ReadBack {
  // If the bitmap cannot be made or locked, so stays null, and users must test it before touching
  // pixels.
  ReadBack(SIZEL size, ULONG format) {
    h = EngCreateBitmap(size, 0, format, BMF_TOPDOWN, nullptr);
    so = h ? EngLockSurface(reinterpret_cast<HSURF>(h)) : nullptr;
  }
  // The lock is released before the bitmap is deleted, because a surface still locked cannot be
  // deleted.
  ~ReadBack() {
    if (so) EngUnlockSurface(so);
    if (h) EngDeleteSurface(reinterpret_cast<HSURF>(h));
  }
  HBITMAP h = nullptr;
  SURFOBJ* so = nullptr;
};

}  // namespace

DirectDrawHead StartDirectDraw(sim::gdi::DisplayDevice& display) {
  DirectDrawHead h;
  const std::optional<sim::gdi::DirectDrawInfo> info = display.directdraw_info();
  // Without a description nothing is enabled or probed, and described stays false, which
  // FormatDirectDrawHead tests first.
  if (!info) return h;
  h.described = true;
  h.primary = info->hal.vmiData.fpPrimary;
  h.pitch = info->hal.vmiData.lDisplayPitch;
  h.width = info->hal.vmiData.dwDisplayWidth;
  h.height = info->hal.vmiData.dwDisplayHeight;
  // Enabling has to precede the module checks below: it is what binds the 3D module, so checking
  // earlier would find no context for this pdev.
  h.enabled = display.enable_directdraw();
  const DHPDEV pdev = display.dhpdev();
  // The search stops at the first image holding a context for this device; with no match
  // module_file stays empty and is reported as "not bound".
  for (const char16_t* file : {u"Druvanta.dll", u"Druvantb.dll", u"Druvantc.dll"})
    if (ModuleServes(file, pdev)) {
      h.module_file = std::string(file, file + std::char_traits<char16_t>::length(file));
      break;
    }
  h.capture = ModuleServes(u"Kestovin.dll", pdev);
  h.opengl = ModuleServes(u"Orlapine.dll", pdev);
  OGL_SESSION_REQUEST in{}, out{};
  in.hdr.ulFunction = OGLCMD_SESSION;
  // The no-operation subcode is sent just for the reply, whose client count is used only if the
  // escape answers 1; otherwise clients stays 0.
  in.ulSubCode = OGL_SESSION_NOP;
  if (display.escape(kEscOpenGLCommand, std::span(reinterpret_cast<const BYTE*>(&in), sizeof in),
                     std::span(reinterpret_cast<BYTE*>(&out), sizeof out)) == 1)
    h.clients = out.cClients;
  return h;
}

std::string ShowModuleSurface(sim::gdi::DisplayDevice& display, POINTL at, LONG cx, LONG cy) {
  // The local part points at this global part, and the address and pitch reported at the end are
  // read from it, so both must live until destroy_surface.
  DD_SURFACE_GLOBAL global{};
  global.wWidth = static_cast<DWORD>(cx);
  global.wHeight = static_cast<DWORD>(cy);
  DD_SURFACE_LOCAL local{};
  local.lpGbl = &global;
  local.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
  DD_SURFACE_LOCAL* list[1] = {&local};
  const std::optional<sim::gdi::SurfaceCallResult> made = display.create_surfaces(list);
  // Three things must hold: the call was made, the driver side says it handled it, and its result
  // is DD_OK. Nothing has been derived or locked yet, so returning here skips no cleanup.
  if (!made || made->handled != DDHAL_DRIVER_HANDLED || made->ddRVal != DD_OK)
    return "  module surface: the 3D module made none\n";
  std::string out;
  char line[400];
  HBITMAP h = display.derive_surface(&local);
  SURFOBJ* so = h ? EngLockSurface(reinterpret_cast<HSURF>(h)) : nullptr;
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  if (!so || !screen) {
    out = "  module surface: made by the module, but the driver derived no bitmap from it\n";
  } else {
    // Drawn through the driver: a frame, four bands and a line of text.
    auto fill = [&](const RECTL& r, ULONG rgb) {
      // The brush is realised for the derived surface, and F0 in both bytes of the raster
      // operation copies the pattern, so no source or mask is needed.
      sim::gdi::Brush b = sim::gdi::Brush::Solid(so, rgb);
      return display.bit_blt(so, nullptr, nullptr, nullptr, nullptr, r, nullptr, nullptr, b.get(), nullptr, 0xF0F0);
    };
    bool ok = fill(RECTL{0, 0, cx, cy}, 0x202830) && fill(RECTL{3, 3, cx - 3, cy - 3}, 0xF4F0EC);
    static const ULONG kBands[] = {0x3030D0, 0x40A030, 0xD04030, 0x30C0E0};  // red in the low byte
    // Multiplying before dividing makes each band start where the last ended, whatever the
    // rounding. With cx 102 the edges are 8, 29, 51, 72 and 94, the last being cx - 8. The fill
    // stands left of &&, so later bands are drawn even after a failure.
    for (LONG i = 0; i < 4; ++i) ok = fill(RECTL{8 + i * (cx - 16) / 4, 8, 8 + (i + 1) * (cx - 16) / 4, cy / 2}, kBands[i]) && ok;
    std::string why;
    // If the font does not open, the text is left out and ok keeps its value.
    if (std::unique_ptr<sim::gdi::Font> font = sim::gdi::Font::Open("DejaVuSans.ttf", 13, false, &why)) {
      sim::gdi::String str(*font, u"made by the 3D module", POINTL{10, cy - 12});
      sim::gdi::Brush fore = sim::gdi::Brush::Solid(so, 0x202020), back = sim::gdi::Brush::Solid(so, 0);
      POINTL org{0, 0};
      ok = display.text_out(so, str, *font, nullptr, nullptr, nullptr, fore.get(), back.get(), &org, 0x0D0D) && ok;
    }
    const RECTL to{at.x, at.y, at.x + cx, at.y + cy};
    const bool copied = display.copy_bits(screen, so, nullptr, nullptr, to, POINTL{0, 0});
    // What the screen shows there against the surface, both read through the driver.
    ReadBack a(so->sizlBitmap, so->iBitmapFormat), b(screen->sizlBitmap, screen->iBitmapFormat);
    std::size_t differ = 0;
    const RECTL all{0, 0, cx, cy};
    RECTL shown = to;
    // The surface is read to the origin of a, but the screen to the same coordinates in b, which
    // is as large as the screen; hence the comparison adds at.x and at.y on the b side only.
    const bool read = a.so && b.so && display.copy_bits(a.so, so, nullptr, nullptr, all, POINTL{0, 0}) &&
                      display.copy_bits(b.so, screen, nullptr, nullptr, shown, POINTL{at.x, at.y});
    const ULONG n = BytesPerPixel(screen->iBitmapFormat);
    for (LONG y = 0; read && y < cy; ++y)
      for (LONG x = 0; x < cx; ++x)
        differ += std::memcmp(static_cast<BYTE*>(a.so->pvScan0) + std::ptrdiff_t{y} * a.so->lDelta + x * LONG(n),
                              static_cast<BYTE*>(b.so->pvScan0) + std::ptrdiff_t{at.y + y} * b.so->lDelta +
                                  (at.x + x) * LONG(n),
                              n) != 0;
    // The outcomes are ranked: a failed copy hides the read-back result, and a failed read-back
    // hides the count, which would be 0 without a comparison. The temporary string behind c_str()
    // lives until the whole call ends.
    std::snprintf(line, sizeof line,
                  "  module surface: %ldx%ld at 0x%llX, pitch %ld, made by the module, derived and drawn by the driver%s,\n"
                  "                  copied to (%ld, %ld)%s\n",
                  static_cast<long>(cx), static_cast<long>(cy), static_cast<unsigned long long>(global.fpVidMem),
                  static_cast<long>(global.lPitch), ok ? "" : " (a call failed)", static_cast<long>(at.x),
                  static_cast<long>(at.y),
                  !copied ? ": the copy failed"
                  : !read ? ": not read back"
                  : differ ? (": " + std::to_string(differ) + " pixels differ from the surface").c_str()
                           : ": the screen shows it pixel for pixel");
    out = line;
  }
  // Teardown runs in reverse: locks first, then the bitmap derived from the surface, and last the
  // module's surface beneath it. The null tests let the partly failed path share this code.
  if (screen) EngUnlockSurface(screen);
  if (so) EngUnlockSurface(so);
  if (h) display.delete_device_bitmap(h);
  display.destroy_surface(&local);
  return out;
}

std::string FormatDirectDrawHead(const DirectDrawHead& h) {
  if (!h.described) return "  DirectDraw: the driver gave no description\n";
  char line[320];
  std::snprintf(line, sizeof line,
                "  DirectDraw: %s; 3D module %s; primary at 0x%llX, pitch %ld (%lux%lu); capture %s, OpenGL %s; "
                "%lu OpenGL clients\n",
                h.enabled ? "enabled" : "described, not enabled",
                h.module_file.empty() ? "not bound" : ("\"" + h.module_file + "\"").c_str(),
                static_cast<unsigned long long>(h.primary), static_cast<long>(h.pitch),
                static_cast<unsigned long>(h.width), static_cast<unsigned long>(h.height),
                h.capture ? "started" : "not started", h.opengl ? "started" : "not started",
                static_cast<unsigned long>(h.clients));
  return line;
}

std::string ReadDesktopBack(sim::nt::Kernel& k, sim::gdi::DisplayDevice& display, const RECTL& rect,
                            std::span<const std::uint8_t> fb, std::uint64_t fb_offset, std::uint64_t pitch,
                            std::uint8_t tiling, std::uint32_t fb_card, const std::filesystem::path& png) {
  const ULONG cx = ULONG(rect.right - rect.left), cy = ULONG(rect.bottom - rect.top);
  const std::uint32_t pid = k.processes().create("GLREAD.EXE", 0);
  std::string out;
  std::vector<std::uint8_t> pixels;
  {
    // The allocation and the escape run inside the new process, as its own request would. The
    // scope closes before the process is ended.
    sim::nt::ProcessScope in(pid);
    auto* user = static_cast<BYTE*>(k.phys().user().allocate(pid, std::size_t{cx} * cy * 4));
    OGL_READ_PIXELS_REQUEST r{};
    r.hdr.ulFunction = OGLCMD_READ_PIXELS;
    r.x = rect.left;
    r.y = rect.top;
    r.cx = cx;
    r.cy = cy;
    r.flFormat = OGL_READ_TOP_DOWN;
    r.pvDest = user;
    r.lDestPitch = cx * 4;
    // What the user-mode driver knows of the chip: a plain source copy of 32-bit pixels into the block,
    // and the primary's pitch-offset word, which names the layout the primary is in.
    r.ulControl = 0x52CC36F3;
    r.ulSrcPitchOffset = EnginePitchOffset(pitch, fb_card + fb_offset, tiling);
    const ULONG answer =
        user ? display.escape(kEscOpenGLCommand, std::span(reinterpret_cast<const BYTE*>(&r), sizeof r), {}) : 0;
    // The pixels are copied out here because the block belongs to the process, which ends before
    // the comparison.
    if (answer == 1) pixels.assign(user, user + std::size_t{cx} * cy * 4);
    else out = "  read-back:  the driver refused the process's read-back (" + std::to_string(answer) + ")\n";
  }
  k.processes().end(pid);
  if (pixels.empty()) return out.empty() ? "  read-back:  no memory for it\n" : out;
  std::size_t differ = 0;
  for (ULONG y = 0; y < cy; ++y)
    for (ULONG x = 0; x < cx; ++x) {
      // With fb_offset 0, pitch 4096 and a rectangle starting at (10, 2), pixel x 1, y 1 is
      // desktop (11, 3), at byte 3 * 4096 + 11 * 4 = 12332.
      const std::uint64_t at = fb_offset + (rect.top + y) * pitch + (rect.left + x) * 4;
      // Three bytes are compared, leaving out the fourth, which carries no colour in a 32-bit
      // desktop pixel. A position past the end of the frame buffer counts as differing and is not
      // read.
      if (at + 4 > fb.size() || std::memcmp(fb.data() + at, pixels.data() + (std::size_t{y} * cx + x) * 4, 3)) ++differ;
    }
  ReadBack picture(SIZEL{LONG(cx), LONG(cy)}, BMF_32BPP);
  std::string why;
  bool written = false;
  if (picture.so) {
    // Rows are copied one at a time because the bitmap advances by its own lDelta, while the
    // pixels read back are packed at cx * 4 bytes a row.
    for (ULONG y = 0; y < cy; ++y)
      std::memcpy(static_cast<BYTE*>(picture.so->pvScan0) + std::ptrdiff_t(y) * picture.so->lDelta,
                  pixels.data() + std::size_t{y} * cx * 4, std::size_t{cx} * 4);
    written = sim::gdi::WriteSurfacePng(png, picture.so, RECTL{0, 0, LONG(cx), LONG(cy)}, &why);
  }
  char line[400];
  // The comparison and the picture are reported independently, so a PNG that could not be written
  // does not hide the pixel result.
  std::snprintf(line, sizeof line, "  read-back:  a process read (%ld, %ld)-(%ld, %ld) back: %s; %s\n",
                static_cast<long>(rect.left), static_cast<long>(rect.top), static_cast<long>(rect.right),
                static_cast<long>(rect.bottom),
                differ ? (std::to_string(differ) + " pixels differ from what the controller shows").c_str()
                       : "what the controller shows there, pixel for pixel",
                written ? png.string().c_str() : ("no picture: " + why).c_str());
  return line;
}

}  // namespace tessivo
