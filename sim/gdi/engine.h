// The graphics engine stand-in: one per process, created after the kernel by a test or the machine and
// destroyed before it. Drivers reach it through the Eng* calls of win/winddi.h; the rest of the
// simulator (the DDI host, the renderer, the user layer, tests) through this class.
//
// Every object check is strict. A service that has a failure result refuses a wrong, stale or foreign
// handle with that result and records why (refusals()); a broken contract the real engine would crash on
// (an unknown record pointer, a buffer too small to hold one answer) stops with sim::nt::Fatal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gdi/handles.h"
#include "win/winddi.h"

namespace sim::gdi {

class WindowManager;

// What a miniport (or its double) answers to EngDeviceIoControl. The request carries one system buffer
// of max(input, output) bytes: the input is copied in before, `information` bytes are copied out after.
struct IoctlResult {
  DWORD status = NO_ERROR;  // a Windows error code, as the video port reports it
  ULONG information = 0;    // bytes of output
};
using IoctlTarget = std::function<IoctlResult(DWORD code, void* buffer, ULONG input_bytes, ULONG output_bytes)>;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine of this process; Fatal when none exists.
  static Engine& current();
  static Engine* get();

  // ---- diagnostics ----
  // Why services refused their callers, oldest first (bounded).
  std::vector<std::string> refusals() const;
  std::string last_refusal() const;
  void clear_refusals();
  // What drivers printed with EngDebugPrint (bounded).
  std::vector<std::string> debug_output() const;

  // ---- census, for tests that prove a teardown freed everything ----
  std::size_t live(Kind kind) const;
  std::size_t live_events() const;
  std::size_t live_windows() const;
  std::size_t live_clips() const;
  // EngAllocMem blocks not yet freed, of one tag or of all.
  std::size_t memory_blocks(std::optional<ULONG> tag = std::nullopt) const;
  std::size_t memory_bytes(std::optional<ULONG> tag = std::nullopt) const;
  // Surfaces associated with a device.
  std::size_t surfaces_of(HDEV hdev) const;
  // Driver objects owned by a process.
  std::size_t driver_objects_of(std::uint32_t pid) const;

  // ---- objects, for the engine's own callers ----
  // The surface record of a live surface (its fields as the driver last wrote them), else null.
  SURFOBJ* surface(HSURF hsurf) const;
  FLONG surface_hooks(HSURF hsurf) const;
  // The palette record and colours of a live palette, else null / nullopt.
  PALOBJ* palette(HPALETTE hpal) const;
  std::optional<std::vector<ULONG>> palette_colors(HPALETTE hpal) const;
  std::optional<ULONG> palette_mode(HPALETTE hpal) const;
  // Replaces colours [first, first + colors.size()) of an indexed palette; false when out of range.
  bool set_palette_colors(HPALETTE hpal, ULONG first, const std::vector<ULONG>& colors);
  // Deletes a surface the engine itself holds (a device bitmap the engine asked for); false when locked.
  bool delete_surface(HSURF hsurf);

  // ---- devices (the DDI host) ----
  HDEV create_device(HANDLE miniport, POINTL origin);
  void set_device_pdev(HDEV hdev, DHPDEV dhpdev);
  void set_device_origin(HDEV hdev, POINTL origin);
  void set_acceleration_level(HDEV hdev, ULONG level);
  // The driver behind a device: its entry table (the engine calls DrvCopyBits, DrvRealizeBrush,
  // DrvDitherColor and DrvDestroyFont itself), its DEVINFO graphics caps, and the device palette.
  void set_device_driver(HDEV hdev, const std::array<PFN, INDEX_LAST>& entries, FLONG graphics_caps);
  void set_device_palette(HDEV hdev, HPALETTE palette);
  // The palette that says what a surface's pixel values mean (null: its device's, else the format's).
  bool set_surface_palette(HSURF hsurf, HPALETTE palette);
  // Ends a device. on_released runs at once when no driver object refers to the device, else when the
  // last one is deleted or cleaned up (on that thread); true when it ran at once.
  bool retire_device(HDEV hdev, std::function<void()> on_released);
  bool device_live(HDEV hdev) const;

  // ---- processes ----
  // Runs the clean-up of every driver object the process owns (the kernel's exit hook calls it).
  void process_ended(std::uint32_t pid);

  // ---- EngDeviceIoControl targets: one per device handle ----
  HANDLE add_ioctl_target(IoctlTarget target);
  void set_ioctl_target(HANDLE device, IoctlTarget target);
  void remove_ioctl_target(HANDLE device);

  // ---- windows ----
  WindowManager& windows();

  struct State;
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
  std::unique_ptr<WindowManager> windows_;
  std::uint64_t exit_hook_ = 0;
};

}  // namespace sim::gdi
