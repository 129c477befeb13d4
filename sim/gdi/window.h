// Windows as the engine tracks them for drivers (EngCreateWnd): the window manager side tells the engine
// where each window is, and the engine tells every window object's consumer what changed through its
// change procedure, on the thread that made the change, with the engine's lock released (a consumer may
// call back into the engine, EngDeleteWnd included).
//
// Geometry is given in desktop coordinates; a window object sees it in the coordinates of its surface
// (the desktop position of the surface's device subtracted) unless it asked for WO_RGN_DESKTOP_COORD,
// clipped to the surface.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "gdi/region.h"
#include "nt/actor.h"
#include "win/winddi.h"

namespace sim::gdi {

class Engine;
struct Window;

// One EngControlSprites call: the window and ECS_TEARDOWN or ECS_REDRAW.
struct SpriteCall {
  HWND hwnd;
  FLONG fl;
};

class WindowManager {
 public:
  explicit WindowManager(Engine& engine);

  // Creates or changes a window. Window objects tracking it hear WOC_RGN_CLIENT (and the other kinds they
  // asked for), then one WOC_CHANGED per change procedure.
  void set_window(HWND hwnd, const RECTL& client, const Region& visible);
  // A sprite (the pointer, say) starts or stops overlapping the window: WOC_SPRITE_OVERLAP / _NO_OVERLAP.
  void set_sprite_overlap(HWND hwnd, bool overlap);
  // The window goes away: its window objects hear WOC_DELETE and are deleted.
  void destroy_window(HWND hwnd);
  bool has_window(HWND hwnd) const;

  // Sends the first notification of window objects created since the last call. The engine holds it back
  // until the call that created the object (an escape, typically) has returned; the DDI host calls this
  // after every escape.
  void flush_pending();

  // Sprites taken down over a window (EngControlSprites) and not yet redrawn, over all its window objects.
  int sprites_down(HWND hwnd) const;
  std::vector<SpriteCall> sprite_calls() const;

  // Deletes the window objects on a surface (the surface is going away).
  void delete_windows_of(HSURF hsurf);

 private:
  struct Note {
    Window* w;
    std::uint64_t serial;
    FLONG what;
    Region region;  // what coClient holds during the call
  };
  void deliver(bool initial);
  void delete_object(Window* w);
  std::vector<Window*> objects_of(HWND hwnd) const;

  Engine& engine_;
  // One batch of notifications at a time; a driver callback may wait in the kernel meanwhile.
  sim::nt::RecursiveMutex delivery_;
};

}  // namespace sim::gdi
