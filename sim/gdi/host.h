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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
  std::optional<MapMemoryResult> map_memory(HANDLE process, bool map, FLATPTR fp_process = 0);
  HBITMAP derive_surface(DD_SURFACE_LOCAL* surface);

  // State of the enabled PDEV (zero when disabled).
  bool enabled() const;
  bool shown() const;
  HDEV hdev() const;
  DHPDEV dhpdev() const;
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
  bool enable_surface(Pdev& p);
  void disable_surface(Pdev& p);
  void close_pdev(std::unique_ptr<Pdev> p);
  void load_default_palette(Pdev& p);
  bool check_bitmap(Pdev& p, HBITMAP h, SIZEL size, const char* what);

  std::shared_ptr<DisplayDriver> driver_;
  HANDLE miniport_;
  std::vector<WCHAR> name_;  // zero-terminated
  POINTL position_;
  ULONG acceleration_level_ = 0;
  // Serialises calls into the driver for this display; a call may wait in the kernel while it holds it.
  mutable sim::nt::RecursiveMutex mu_;
  std::unique_ptr<Pdev> cur_;
};

}  // namespace sim::gdi
