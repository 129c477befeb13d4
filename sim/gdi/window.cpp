/*
 * Keeps track of windows and the objects drivers attach to them, and tells each object's change
 * procedure when its window's geometry changes. Window changes are recorded in the engine state
 * under its lock, then deliver recomputes every affected object, queues notes and calls the
 * procedures with that lock released. An object made by EngCreateWnd hears nothing until
 * flush_pending gives it its first delivery; later changes reach it through set_window,
 * set_sprite_overlap and destroy_window. Deletion marks the object, sends WOC_DELETE, and only
 * then takes it out of the live maps.
 */
#include "gdi/window.h"

#include <algorithm>
#include <set>

#include "gdi/state.h"

namespace sim::gdi {

namespace {

// EngCreateWnd refuses a request with any bit outside this mask.
constexpr FLONG kKnownFlags = WO_RGN_CLIENT_DELTA | WO_RGN_CLIENT | WO_RGN_SURFACE_DELTA | WO_RGN_SURFACE |
                              WO_RGN_UPDATE_ALL | WO_RGN_WINDOW | WO_DRAW_NOTIFY | WO_SPRITE_NOTIFY |
                              WO_RGN_DESKTOP_COORD;

struct Geometry {
  RECTL client{};
  Region region;   // visible client region
  Region surface;  // the surface's part no window covers
  bool overlap = false;
};

// Where a window object's window is, in the object's coordinates. Lock held.
Geometry Compute(const Engine::State& s, const Window& w) {
  Geometry g;
  auto* sf = s.handles.find_as<Surface>(w.surface, Kind::Surface);
  auto* d = s.handles.find_as<Device>(w.device, Kind::Device);
  auto info = s.windows.find(w.hwnd);
  // A stale surface or an unknown window gives empty regions, so callers need no separate failure
  // path.
  if (!sf || info == s.windows.end()) return g;
  // Without WO_RGN_DESKTOP_COORD everything is shifted to surface coordinates; with it, the
  // surface's area is moved to the device's place instead. For a device at (1024, 0) with a
  // surface 800 wide, a client left edge of 1100 becomes 76 against an area of 0 to 800, or stays
  // 1100 against 1024 to 1824.
  POINTL origin = (d && !(w.fl & WO_RGN_DESKTOP_COORD)) ? d->origin : POINTL{0, 0};
  POINTL at = (w.fl & WO_RGN_DESKTOP_COORD) && d ? d->origin : POINTL{0, 0};
  RECTL area{at.x, at.y, at.x + sf->so.sizlBitmap.cx, at.y + sf->so.sizlBitmap.cy};
  const RECTL& c = info->second.client;
  g.client = RECTL{c.left - origin.x, c.top - origin.y, c.right - origin.x, c.bottom - origin.y};
  g.region = info->second.visible.offset(-origin.x, -origin.y).intersected(area);
  g.overlap = info->second.sprite_overlap;
  // The union takes in every known window, tracked or not, and the object's own as well.
  Region covered;
  for (const auto& [h, wi] : s.windows) covered = covered.united(wi.visible);
  g.surface = Region(area).subtracted(covered.offset(-origin.x, -origin.y));
  return g;
}

// The iterator is dereferenced right after the check, so this relies on ContractBreak not
// returning. The lock must be held.
Window* LiveWindow(Engine::State& s, const WNDOBJ* pwo, const char* service) {
  auto it = s.wndobjs.find(pwo);
  if (it == s.wndobjs.end()) ContractBreak(service, HandleText(pwo) + " is not a live window object");
  return it->second.get();
}

}  // namespace

// Takes the object out of both maps, so its address no longer passes for a live object. The caller
// holds the lock, and w must still be in wndobjs because the lookup is not checked. The result is
// null on either path, as the memory goes to one of the state's lists.
std::unique_ptr<Window> RetireWindowLocked(Engine::State& s, Window* w) {
  s.clips.erase(&w->wo.coClient);
  auto it = s.wndobjs.find(&w->wo);
  std::unique_ptr<Window> gone = std::move(it->second);
  s.wndobjs.erase(it);
  // A change procedure is still running on this object, so it is parked here; deliver moves it to
  // the quarantine when the last such call returns.
  if (gone->in_calls > 0) {
    s.retired_windows.push_back(std::move(gone));
    return nullptr;
  }
  s.Keep(s.quarantined_windows, std::move(gone));
  return nullptr;
}

WindowManager::WindowManager(Engine& engine) : engine_(engine) {}

// Reads the live map without locking, so the caller must hold the state's lock. Objects already
// being deleted are left out.
std::vector<Window*> WindowManager::objects_of(HWND hwnd) const {
  std::vector<Window*> out;
  for (auto& [p, w] : engine_.state().wndobjs)
    if (w->hwnd == hwnd && !w->deleting) out.push_back(w.get());
  return out;
}

void WindowManager::set_window(HWND hwnd, const RECTL& client, const Region& visible) {
  std::lock_guard batch(delivery_);
  {
    auto& s = engine_.state();
    std::lock_guard lk(s.mu);
    // The sprite flag is carried over, since this call replaces only the rectangle and the visible
    // region.
    s.windows[hwnd] = WindowInfo{client, visible, s.windows[hwnd].sprite_overlap};
  }
  deliver(false);
}

void WindowManager::set_sprite_overlap(HWND hwnd, bool overlap) {
  std::lock_guard batch(delivery_);
  {
    auto& s = engine_.state();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return;
    it->second.sprite_overlap = overlap;
  }
  deliver(false);
}

bool WindowManager::has_window(HWND hwnd) const {
  auto& s = engine_.state();
  std::lock_guard lk(s.mu);
  return s.windows.count(hwnd) != 0;
}

void WindowManager::destroy_window(HWND hwnd) {
  std::lock_guard batch(delivery_);
  std::vector<Window*> doomed;
  {
    auto& s = engine_.state();
    std::lock_guard lk(s.mu);
    s.windows.erase(hwnd);
    doomed = objects_of(hwnd);
    // Marked under the same lock that found them, so a concurrent EngDeleteWnd returns early and
    // deliver passes them by.
    for (Window* w : doomed) w->deleting = true;
  }
  // Collected before the deletion, and as a set: two objects sharing a procedure lead to one
  // closing WOC_CHANGED.
  std::set<WNDOBJCHANGEPROC> procs;
  for (Window* w : doomed) {
    procs.insert(w->pfn);
    delete_object(w);
  }
  for (auto pfn : procs) pfn(nullptr, WOC_CHANGED);
  deliver(false);  // the windows left uncovered may have changed their surface region
}

void WindowManager::flush_pending() {
  std::lock_guard batch(delivery_);
  deliver(true);
}

// Marks every object on the surface in one locked pass, then deletes them unlocked, because each
// WOC_DELETE may call back in and change the map being walked.
void WindowManager::delete_windows_of(HSURF hsurf) {
  std::vector<Window*> doomed;
  {
    auto& s = engine_.state();
    std::lock_guard lk(s.mu);
    for (auto& [p, w] : s.wndobjs)
      if (w->surface == hsurf && !w->deleting) {
        w->deleting = true;
        doomed.push_back(w.get());
      }
  }
  for (Window* w : doomed) delete_object(w);
}

// Tells the consumer, then forgets the object. The caller has marked it deleting, so nobody else
// delivers to it or deletes it meanwhile.
void WindowManager::delete_object(Window* w) {
  w->pfn(&w->wo, WOC_DELETE);
  auto& s = engine_.state();
  std::unique_ptr<Window> gone;
  std::lock_guard lk(s.mu);
  gone = RetireWindowLocked(s, w);
}

// Works in two passes: the first, under the lock, compares old and new geometry, queues notes and
// stores the new state; the second makes the calls. With initial set it serves only objects
// awaiting their first delivery, otherwise only those that have had it.
void WindowManager::deliver(bool initial) {
  auto& s = engine_.state();
  std::vector<Note> notes;
  {
    std::lock_guard lk(s.mu);
    for (auto& [p, wp] : s.wndobjs) {
      Window& w = *wp;
      if (w.deleting || w.initial_pending != initial) continue;
      w.initial_pending = false;
      Geometry g = Compute(s, w);
      bool first = initial;
      if (first || !(g.region == w.client) || !RectEqual(g.client, w.wo.rclClient)) {
        // A delta holds only what was gained: going from columns 0-10 to 5-20 reports 10-20. A
        // window that merely shrinks still gets the note, with an empty region.
        if (w.fl & WO_RGN_CLIENT_DELTA) notes.push_back({&w, w.serial, WOC_RGN_CLIENT_DELTA, g.region.subtracted(w.client)});
        if (w.fl & WO_RGN_CLIENT) notes.push_back({&w, w.serial, WOC_RGN_CLIENT, g.region});
      }
      if ((w.fl & (WO_RGN_SURFACE | WO_RGN_SURFACE_DELTA)) && (first || !(g.surface == w.surface_told))) {
        if (w.fl & WO_RGN_SURFACE_DELTA) notes.push_back({&w, w.serial, WOC_RGN_SURFACE_DELTA, g.surface.subtracted(w.surface_told)});
        if (w.fl & WO_RGN_SURFACE) notes.push_back({&w, w.serial, WOC_RGN_SURFACE, g.surface});
      }
      // On a first delivery an overlap is announced whatever the stored flag says.
      if ((w.fl & WO_SPRITE_NOTIFY) && (g.overlap != w.sprite_overlap || (first && g.overlap)))
        notes.push_back({&w, w.serial, g.overlap ? WOC_SPRITE_OVERLAP : WOC_SPRITE_NO_OVERLAP, g.region});
      // The object shows the new state from now on.
      w.client = g.region;
      w.surface_told = g.surface;
      w.sprite_overlap = g.overlap;
      w.wo.rclClient = g.client;
      SetClipRegion(w.clip, g.region, s.next_uniq());
    }
  }
  std::set<WNDOBJCHANGEPROC> procs;
  for (Note& n : notes) {
    WNDOBJCHANGEPROC pfn;
    {
      std::lock_guard lk(s.mu);
      // An earlier callback may have deleted the object. The serial also guards against a
      // different object living at the same address.
      auto it = s.wndobjs.find(&n.w->wo);
      if (it == s.wndobjs.end() || it->second->serial != n.serial || n.w->deleting) continue;  // deleted meanwhile
      // During the call the object's clip shows the note's own region, such as a delta, so that
      // enumerating it yields what the event is about.
      if (!(n.region == n.w->client)) SetClipRegion(n.w->clip, n.region, s.next_uniq());
      pfn = n.w->pfn;
      ++n.w->in_calls;  // a deletion on another thread now leaves the memory to us
    }
    pfn(&n.w->wo, n.what);
    procs.insert(pfn);
    std::unique_ptr<Window> gone;
    std::lock_guard lk(s.mu);
    if (--n.w->in_calls == 0) {
      auto r = std::find_if(s.retired_windows.begin(), s.retired_windows.end(),
                            [&](const auto& p) { return p.get() == n.w; });
      if (r != s.retired_windows.end()) {
        s.Keep(s.quarantined_windows, std::move(*r));
        s.retired_windows.erase(r);
        continue;
      }
    }
    // Puts the full client region back after a delta or surface note. An object being deleted is
    // left alone.
    if (!n.w->deleting && !(n.region == n.w->client)) SetClipRegion(n.w->clip, n.w->client, s.next_uniq());
  }
  for (auto pfn : procs) pfn(nullptr, WOC_CHANGED);
}

// Sums the outstanding teardowns over all objects of the window, which can be one for each device.
int WindowManager::sprites_down(HWND hwnd) const {
  auto& s = engine_.state();
  std::lock_guard lk(s.mu);
  int n = 0;
  for (Window* w : objects_of(hwnd)) n += w->sprites_down;
  return n;
}

std::vector<SpriteCall> WindowManager::sprite_calls() const {
  auto& s = engine_.state();
  std::lock_guard lk(s.mu);
  return s.sprite_calls;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

WNDOBJ* EngCreateWnd(SURFOBJ* pso, HWND hwnd, WNDOBJCHANGEPROC pfn, FLONG fl, int iPixelFormat) {
  const char* service = "EngCreateWnd";
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (!pso) {
    RefuseLocked(s, service, "no surface");
    return nullptr;
  }
  auto sit = s.surfobjs.find(pso);
  if (sit == s.surfobjs.end()) ContractBreak(service, HandleText(pso) + " is not a live surface object");
  HDEV hdev = pso->hdev;
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  if (!d || d->retired) {
    RefuseLocked(s, service, "the surface belongs to no live device");
    return nullptr;
  }
  if (!pfn) {
    RefuseLocked(s, service, "no change procedure");
    return nullptr;
  }
  if (fl & ~kKnownFlags) {
    RefuseLocked(s, service, "unknown flags " + std::to_string(fl & ~kKnownFlags));
    return nullptr;
  }
  if (!s.windows.count(hwnd)) {
    RefuseLocked(s, service, "window " + HandleText(hwnd) + " does not exist");
    return nullptr;
  }
  // Uniqueness is per window and device, so another device may track the same window. The answer
  // here differs from the null of the other refusals.
  for (auto& [p, w] : s.wndobjs)
    if (w->hwnd == hwnd && w->device == hdev && !w->deleting) {
      RefuseLocked(s, service, "window " + HandleText(hwnd) + " is already tracked on this device");
      return WNDOBJ_ALREADY_TRACKED;
    }
  auto w = std::make_unique<Window>();
  w->hwnd = hwnd;
  w->surface = pso->hsurf;
  w->device = hdev;
  w->pfn = pfn;
  w->fl = fl;
  w->pixel_format = iPixelFormat;
  w->wo.psoOwner = pso;
  w->clip.co = &w->wo.coClient;
  w->serial = s.next_window_serial++;
  Geometry g = Compute(s, *w);
  w->wo.rclClient = g.client;
  SetClipRegion(w->clip, g.region, s.next_uniq());
  // What the consumer has been told: nothing yet (its first notification comes with flush_pending).
  w->client = Region{};
  // Taken before the move below empties w. The object stays at the same heap address, so both map
  // keys remain valid until RetireWindowLocked erases them.
  WNDOBJ* pwo = &w->wo;
  s.clips[&w->wo.coClient] = &w->clip;
  s.wndobjs[pwo] = std::move(w);
  return pwo;
}

void EngDeleteWnd(WNDOBJ* pwo) {
  if (!pwo) return;
  auto& s = S();
  Window* w;
  {
    std::lock_guard lk(s.mu);
    w = LiveWindow(s, pwo, "EngDeleteWnd");
    // The nested call does nothing; the outer one finishes the removal.
    if (w->deleting) return;  // a consumer deleting its object from inside WOC_DELETE
    w->deleting = true;
  }
  // The consumer hears WOC_DELETE on this thread and may call back in.
  w->pfn(pwo, WOC_DELETE);
  std::unique_ptr<Window> gone;
  std::lock_guard lk(s.mu);
  gone = RetireWindowLocked(s, w);
}

void WNDOBJ_vSetConsumer(WNDOBJ* pwo, PVOID pvConsumer) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  LiveWindow(s, pwo, "WNDOBJ_vSetConsumer")->wo.pvConsumer = pvConsumer;
}

ULONG WNDOBJ_cEnumStart(WNDOBJ* pwo, ULONG iType, ULONG iDirection, ULONG cLimit) {
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    LiveWindow(s, pwo, "WNDOBJ_cEnumStart");
  }
  return EnumStart(&pwo->coClient, TRUE, iType, iDirection, cLimit, "WNDOBJ_cEnumStart");
}

BOOL WNDOBJ_bEnum(WNDOBJ* pwo, ULONG cj, ULONG* pul) {
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    LiveWindow(s, pwo, "WNDOBJ_bEnum");
  }
  return EnumNext(&pwo->coClient, cj, pul, "WNDOBJ_bEnum");
}

// Teardowns nest: after two of them, one redraw leaves the count at 1. Refused requests change no
// count and are not recorded in sprite_calls.
BOOL EngControlSprites(WNDOBJ* pwo, FLONG fl) {
  const char* service = "EngControlSprites";
  auto& s = S();
  std::lock_guard lk(s.mu);
  Window* w = LiveWindow(s, pwo, service);
  if (fl == ECS_TEARDOWN) {
    ++w->sprites_down;
  } else if (fl == ECS_REDRAW) {
    if (w->sprites_down == 0) {
      RefuseLocked(s, service, "a redraw without a teardown");
      return FALSE;
    }
    --w->sprites_down;
  } else {
    RefuseLocked(s, service, "unknown request " + std::to_string(fl));
    return FALSE;
  }
  s.sprite_calls.push_back(SpriteCall{w->hwnd, fl});
  return TRUE;
}

}  // extern "C"
