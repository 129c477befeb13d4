// The engine's objects as the engine itself keeps them. Every record a driver sees (SURFOBJ, PALOBJ,
// CLIPOBJ, WNDOBJ, DRIVEROBJ, ENG_EVENT) lives inside one of these, at a stable address, and is found
// again only through the engine's registries, never by trusting a pointer the caller hands back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gdi/handles.h"
#include "gdi/region.h"
#include "win/winddi.h"

namespace sim::gdi {

struct Surface : Object {
  Surface() : Object(Kind::Surface) {}
  SURFOBJ so{};
  FLONG hooks = 0;
  int locks = 0;              // EngLockSurface count
  void* own_bits = nullptr;   // bits the engine allocated (the driver may re-point pvBits; these stay ours)
  std::size_t own_bytes = 0;
  HPALETTE palette = nullptr;  // what its pixel values mean, when the engine was told (else its device's)
};

struct Palette : Object {
  Palette() : Object(Kind::Palette) {}
  PALOBJ po{};
  ULONG mode = 0;
  std::vector<ULONG> colors;  // PAL_INDEXED
  FLONG red = 0, green = 0, blue = 0;  // PAL_BITFIELDS
};

struct Device;

struct DriverObject : Object {
  DriverObject() : Object(Kind::DriverObject) {}
  DRIVEROBJ dobj{};
  std::uint64_t locker = 0;  // the ThreadUse() of the thread holding EngLockDriverObj, or 0
  bool locked = false;
  bool busy = false;            // its clean-up routine is running
  bool cleanup_pending = false;  // its process ended while it was locked
};

// The engine's record of one enabled driver device (what HDEV names).
struct Device : Object {
  Device() : Object(Kind::Device) {}
  DHPDEV dhpdev = nullptr;
  HANDLE miniport = nullptr;
  POINTL origin{};  // the device's place on the desktop
  ULONG acceleration_level = 0;
  std::array<PFN, INDEX_LAST> entries{};  // the driver's entry table, for the calls the engine makes itself
  FLONG graphics_caps = 0;                // DEVINFO flGraphicsCaps
  HPALETTE palette = nullptr;             // the device's palette
  int references = 0;  // driver objects created on it
  bool retired = false;
  std::function<void()> on_released;  // runs once retired and unreferenced
};

struct Image : Object {
  Image() : Object(Kind::Image) {}
  void* module = nullptr;  // the loader's handle
  std::string name;
};

struct Event {
  ENG_EVENT ev{};
  KEVENT kev{};
  bool mapped = false;
  void* user_object = nullptr;  // the referenced user event behind a mapped one
  std::uint32_t pid = 0;
  int waiters = 0;
};

// State of one clip object: its region and the enumeration in progress.
struct ClipState {
  CLIPOBJ* co = nullptr;  // where the record lives (inside a Clip or a Window)
  Region region;          // DC_COMPLEX only; DC_RECT and DC_TRIVIAL use rclBounds
  std::vector<RECTL> list;
  std::size_t next = 0;
  bool started = false;
};

// Sets a clip record and its state from a region: one rectangle is DC_RECT, more DC_COMPLEX.
void SetClipRegion(ClipState& cs, const Region& region, ULONG uniq);

struct Window {
  WNDOBJ wo{};
  ClipState clip;
  HWND hwnd = nullptr;
  HSURF surface = nullptr;
  HDEV device = nullptr;
  WNDOBJCHANGEPROC pfn = nullptr;
  FLONG fl = 0;
  int pixel_format = 0;
  int sprites_down = 0;
  int in_calls = 0;  // change-procedure calls on other threads using the object right now
  bool deleting = false;
  bool initial_pending = true;  // the first notification goes out once the creating call has returned
  bool sprite_overlap = false;  // as last told to the consumer
  Region client;                // the client region last told to the consumer (object coordinates)
  Region surface_told;          // the surface region last told (WO_RGN_SURFACE)
  std::uint64_t serial = 0;     // tells a new object from a deleted one at the same address
};

}  // namespace sim::gdi
