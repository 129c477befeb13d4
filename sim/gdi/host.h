// The DDI host: calls a display driver the way the graphics engine does. A DisplayDriver is one driver
// image (DrvEnableDriver called once, DrvDisableDriver when the last user lets go); a DisplayDevice is one
// display (a head) driven by it: its PDEV, surface, modes, palette, pointer, escapes, device bitmaps and
// DirectDraw. Every call into the driver for one display is serialised; two displays may be driven from
// two threads at once.
//
// A mode change runs: DrvAssertMode(old, FALSE), DrvEnablePDEV and DrvCompletePDEV of the new mode,
// DrvEnableSurface(new), DrvResetPDEV(old, new), then DrvDisableSurface(old) and DrvDisablePDEV(old); a
// failing step gives the display back to the old PDEV. DrvDisablePDEV of a PDEV that driver objects still
// refer to waits until the last of them is deleted or cleaned up.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gdi/drawobjects.h"
#include "gdi/gray_text.h"
#include "nt/actor.h"
#include "win/ddraw.h"
#include "win/winddi.h"

namespace sim::gdi {

// The engine version the host announces (the engine of the operating system the package targets).
constexpr ULONG kEngineVersion = DDI_DRIVER_VERSION_NT5_01;

class DisplayDriver {
 public:
  // Loads the driver image by file name and enables it; null on failure, with the reason in *why.
  static std::shared_ptr<DisplayDriver> Load(const std::string& file_name, std::string* why = nullptr,
                                             ULONG engine_version = kEngineVersion);
  // A driver linked into this process (unit tests of a driver).
  static std::shared_ptr<DisplayDriver> FromEntry(PFN_DrvEnableDriver entry, std::string* why = nullptr,
                                                  ULONG engine_version = kEngineVersion);
  ~DisplayDriver();  // DrvDisableDriver, then the image is unloaded

  PFN entry(ULONG index) const { return index < INDEX_LAST ? table_[index] : nullptr; }
  template <class F>
  F fn(ULONG index) const {
    return reinterpret_cast<F>(entry(index));
  }
  const std::array<PFN, INDEX_LAST>& table() const { return table_; }
  ULONG driver_version() const { return version_; }
  void* image() const { return image_; }

 private:
  DisplayDriver() = default;
  static std::shared_ptr<DisplayDriver> Enable(std::shared_ptr<DisplayDriver> d, PFN_DrvEnableDriver entry,
                                               ULONG engine_version, std::string* why);
  std::array<PFN, INDEX_LAST> table_{};
  ULONG version_ = 0;
  void* image_ = nullptr;  // the loader's handle, when loaded from a file
};

// A pointer shape as the window manager hands it over: a monochrome AND/XOR mask (1 bit per pixel,
// cx x 2cy, rows of ((cx + 31) / 32) * 4 bytes, the AND half first) and optionally a colour image of
// cx x cy 32-bit pixels.
struct PointerShape {
  LONG cx = 0;
  LONG cy = 0;
  std::vector<BYTE> mask;
  std::vector<ULONG> color;
  LONG x_hot = 0;
  LONG y_hot = 0;
  FLONG flags = SPS_CHANGE;
};

struct DirectDrawInfo {
  DD_HALINFO hal{};
  std::vector<VIDEOMEMORY> heaps;
  std::vector<DWORD> fourcc;
};

struct MapMemoryResult {
  DWORD handled = DDHAL_DRIVER_NOTHANDLED;
  HRESULT ddRVal = DD_OK;
  FLATPTR fpProcess = 0;
};

// What a DirectDraw surface callback answered (the lock: the surface's first byte).
struct SurfaceCallResult {
  DWORD handled = DDHAL_DRIVER_NOTHANDLED;
  HRESULT ddRVal = DD_OK;
  PVOID pvSurface = nullptr;
};

// The reference check: every drawing call on a surface of the display is drawn again by the engine's
// renderer on a copy of the surface as it was before the call, and the call's area is compared.
struct ReferenceCheck {
  // Where the pictures of a difference go (the device's and the renderer's, of the call's area); empty: none.
  std::filesystem::path png_dir;
  // Reads `rect` of a surface of the display into the same place of `into` (an engine bitmap of the surface's
  // size and format). Unset: EngCopyBits (the driver's DrvCopyBits for a surface without bits). A machine
  // reads the frame buffer once the chip is idle.
  std::function<bool(SURFOBJ* surface, const RECTL& rect, SURFOBJ* into)> reader;
  // The parts of the display's surface that monitors show (empty: all of it). Pixels elsewhere (the gaps
  // between the boards of an array) are kept by nothing, so they are not compared.
  std::vector<RECTL> shown{};
  // How the renderer draws 16-level text again: the ramp, or the coverage texels of a display whose driver
  // draws such text through the chip or an outside module.
  GrayTextRule gray_text = GrayTextRule::Ramp;
  // Keep the renderer's own picture of the primary surface: the surface as the first checked call on it
  // found it, with every checked call on it drawn again there by the renderer alone, never read back from
  // the device (DisplayDevice::reference_picture). What the monitors show is judged against it.
  bool keep_picture = false;
};

struct ReferenceMismatch {
  std::string call;      // "DrvBitBlt", "EngTextOut", ...: what drew on the device
  POINTL at{};           // the first pixel that differs (rows top to bottom)
  ULONG device = 0;      // its value on the device
  ULONG reference = 0;   // the renderer's
  std::size_t pixels = 0;  // how many pixels of the call's area differ
  std::filesystem::path device_png, reference_png;
};

class DisplayDevice {
 public:
  // `miniport` is the handle the driver passes to EngDeviceIoControl; `name` the display's device name.
  DisplayDevice(std::shared_ptr<DisplayDriver> driver, HANDLE miniport, std::u16string name, POINTL position = {});
  ~DisplayDevice();  // disables the display
  DisplayDevice(const DisplayDevice&) = delete;
  DisplayDevice& operator=(const DisplayDevice&) = delete;

  // DrvEnablePDEV (the mode in, GDIINFO and DEVINFO out), DrvCompletePDEV, DrvEnableSurface; on 8 bits
  // per pixel the default palette goes to DrvSetPalette.
  bool enable(const DEVMODEW& mode);
  // DirectDraw off, device bitmaps deleted, DrvDisableSurface, DrvDisablePDEV.
  void disable();
  // A new PDEV for `mode`, handed over from the current one (DrvResetPDEV), which is then disabled. DirectDraw
  // enabled on the old device is enabled again on the new one, as for a running DirectDraw application.
  // A mode that names no orientation gets the one the driver lists it with (a turned size listed after a
  // rotation request is shown turned): the orientation in effect when it lists the mode in that one too.
  bool change_mode(const DEVMODEW& mode);
  // DrvGetModes: the size first, then the list.
  std::optional<std::vector<DEVMODEW>> modes();
  bool assert_mode(bool enable);
  // DrvEscape on the display's surface; window objects created by the escape hear of their window after it.
  ULONG escape(ULONG code, std::span<const BYTE> in, std::span<BYTE> out);
  // Colours [first, first + n) of the device palette (8 bits per pixel) through DrvSetPalette.
  bool set_palette(ULONG first, std::span<const ULONG> colors);
  bool set_gamma_ramp(const std::array<USHORT, 768>& ramp);
  ULONG set_pointer_shape(const PointerShape& shape, LONG x, LONG y);
  void move_pointer(LONG x, LONG y);  // x = -1 hides it
  HBITMAP create_device_bitmap(SIZEL size, ULONG format);
  bool delete_device_bitmap(HBITMAP bitmap);
  // DirectDraw: the description (sizes first, then lists), enable, map, derived surfaces, disable.
  std::optional<DirectDrawInfo> directdraw_info();
  bool enable_directdraw();
  void disable_directdraw();
  bool directdraw_enabled() const;  // DrvEnableDirectDraw answered TRUE and DirectDraw is not disabled since
  std::optional<MapMemoryResult> map_memory(HANDLE process, bool map, FLATPTR fp_process = 0);
  HBITMAP derive_surface(DD_SURFACE_LOCAL* surface);
  // The surface callbacks DrvEnableDirectDraw installed: make surfaces (all or none), lock one, free one.
  // No answer when DirectDraw is off, the callback is not installed or the call is malformed.
  std::optional<SurfaceCallResult> create_surfaces(std::span<DD_SURFACE_LOCAL* const> surfaces);
  std::optional<SurfaceCallResult> lock_surface(DD_SURFACE_LOCAL* surface);
  std::optional<SurfaceCallResult> destroy_surface(DD_SURFACE_LOCAL* surface);

  // ---- drawing ----
  // A call goes to the driver's entry when the surface it draws on (for copies, either surface) is the
  // display's and hooks the call, else to the engine's Eng* routine. When the driver answers FALSE the
  // engine tries again as GDI does: a line as a stroked path, a path fill as a paint of the path's region
  // (DrvPaint, else EngPaint), a stretch by EngStretchBlt.
  bool bit_blt(SURFOBJ* trg, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect,
               const POINTL* src_at, const POINTL* mask_at, BRUSHOBJ* brush, const POINTL* brush_org, ROP4 rop4);
  bool copy_bits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect, POINTL src_at);
  bool stretch_blt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& dst_rect,
                   const RECTL& src_rect, const POINTL* mask_at, ULONG mode);
  bool transparent_blt(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& dst_rect,
                       const RECTL& src_rect, ULONG key);
  bool alpha_blend(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& dst_rect,
                   const RECTL& src_rect, BLENDFUNCTION blend);
  bool gradient_fill(SURFOBJ* dst, CLIPOBJ* clip, XLATEOBJ* xlate, std::span<const TRIVERTEX> vertices,
                     const void* mesh, ULONG meshes, const RECTL& extents, ULONG mode);
  bool text_out(SURFOBJ* dst, String& text, Font& font, CLIPOBJ* clip, const RECTL* extra, const RECTL* opaque,
                BRUSHOBJ* fore, BRUSHOBJ* opaque_brush, const POINTL* brush_org, MIX mix);
  bool stroke_path(SURFOBJ* dst, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org,
                   LINEATTRS* attrs, MIX mix);
  bool fill_path(SURFOBJ* dst, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org, MIX mix,
                 FLONG options);
  bool line_to(SURFOBJ* dst, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2, const RECTL* bounds,
               MIX mix);
  bool paint(SURFOBJ* dst, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org, MIX mix);

  // Whether the engine's renderer drew any of the last drawing call (the driver's fall-back, or the engine
  // itself for a call the driver does not take).
  bool last_call_rendered() const;
  // The reference check (off: nullopt), and the differences it found.
  void set_reference_check(std::optional<ReferenceCheck> check);
  std::vector<ReferenceMismatch> reference_mismatches() const;
  void clear_reference_mismatches();
  // `rect` of the renderer's picture of the primary (ReferenceCheck::keep_picture) into the same place of
  // `into`, an engine bitmap of the primary's size and format; false when the check keeps none (yet).
  bool reference_picture(const RECTL& rect, SURFOBJ* into) const;

  // State of the enabled PDEV (zero when disabled).
  bool enabled() const;
  bool shown() const;
  HDEV hdev() const;
  DHPDEV dhpdev() const;
  // Threads waiting for the call inside the display's driver to return (without its lock).
  std::size_t callers_waiting() const;
  HSURF primary() const;
  GDIINFO gdi_info() const;
  DEVINFO dev_info() const;
  DEVMODEW mode() const;
  const DD_CALLBACKS& dd_callbacks() const;

  void set_position(POINTL position);
  void set_acceleration_level(ULONG level);

  struct Pdev;

 private:
  std::unique_ptr<Pdev> open_pdev(const DEVMODEW& mode);
  // DrvGetModes; *why says what was wrong with an answer that gives no list.
  std::optional<std::vector<DEVMODEW>> read_modes(std::string* why);
  // `mode` with the orientation the driver lists it in, when it names none.
  DEVMODEW with_listed_orientation(const DEVMODEW& mode);
  bool enable_surface(Pdev& p);
  void disable_surface(Pdev& p);
  void close_pdev(std::unique_ptr<Pdev> p);
  void load_default_palette(Pdev& p);
  bool check_bitmap(Pdev& p, HBITMAP h, SIZEL size, const char* what);
  // The driver's entry for a drawing call on `so` when `so` is the display's and hooks it, else null.
  PFN hooked(SURFOBJ* so, FLONG hook, ULONG index) const;
  // Runs a drawing call on `dst`; with the reference check on and `dst` the display's, replays it with
  // `replay` on a copy of `dst` made before the call and compares `area` (clipped to the surface).
  // `call` names the routine that drew (set by `run`).
  // `shift`: for a copy within the surface, the source pixel's offset from the destination's (a pixel whose
  // source no monitor shows is not compared either).
  bool checked(const std::string* call, SURFOBJ* dst, SURFOBJ* src, const RECTL& area,
               const std::function<bool()>& run, const std::function<bool(SURFOBJ* dst, SURFOBJ* src)>& replay,
               std::optional<POINTL> shift = std::nullopt);
  HPALETTE device_palette() const;

  std::shared_ptr<DisplayDriver> driver_;
  HANDLE miniport_;
  std::vector<WCHAR> name_;  // zero-terminated
  POINTL position_;
  ULONG acceleration_level_ = 0;
  // Serialises calls into the driver for this display; a call may wait in the kernel while it holds it.
  mutable sim::nt::RecursiveMutex mu_;
  std::unique_ptr<Pdev> cur_;
  std::optional<ReferenceCheck> check_;
  // The check's two copies of the surface, kept from call to call while the surface keeps its shape.
  struct CheckScratch;
  std::unique_ptr<CheckScratch> scratch_;
  // The renderer's picture of the primary, while the check keeps one.
  struct CheckPicture;
  std::unique_ptr<CheckPicture> picture_;
  std::vector<ReferenceMismatch> mismatches_;
  bool last_rendered_ = false;
  std::size_t checks_ = 0;  // numbers the pictures
};

}  // namespace sim::gdi
