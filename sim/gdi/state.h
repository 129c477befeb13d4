// The engine's state, shared by the files that implement its services. One mutex guards all of it;
// nothing calls into a driver (change procedures, clean-up routines, DDI entries) while holding it.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gdi/drawstate.h"
#include "gdi/engine.h"
#include "gdi/objects.h"
#include "gdi/window.h"

namespace sim::gdi {

struct MemoryBlock {
  std::size_t bytes;
  ULONG tag;
  bool paged;
};

struct WindowInfo {
  RECTL client{};  // desktop coordinates
  Region visible;  // desktop coordinates
  bool sprite_overlap = false;
};

struct Engine::State {
  mutable std::mutex mu;
  HandleTable handles;
  std::unordered_map<const SURFOBJ*, Surface*> surfobjs;
  std::unordered_map<const PALOBJ*, Palette*> palobjs;
  std::unordered_map<const ENG_EVENT*, std::unique_ptr<Event>> events;
  std::unordered_map<const CLIPOBJ*, ClipState*> clips;
  std::unordered_map<const XLATEOBJ*, Xlate::State*> xlates;
  std::unordered_map<const BRUSHOBJ*, Brush::State*> brushes;
  std::unordered_map<const PATHOBJ*, Path::State*> paths;
  std::unordered_map<const STROBJ*, String::State*> strings;
  std::unordered_map<const FONTOBJ*, Font::State*> fonts;
  std::unordered_map<const WNDOBJ*, std::unique_ptr<Window>> wndobjs;
  std::vector<std::unique_ptr<Window>> retired_windows;  // deleted, freed once no call uses them
  std::map<HWND, WindowInfo> windows;
  std::vector<SpriteCall> sprite_calls;
  std::unordered_map<const void*, MemoryBlock> memory;
  std::unordered_map<HANDLE, IoctlTarget> ioctl_targets;
  std::uintptr_t next_ioctl_handle = 0xD0000010;
  std::uint64_t next_window_serial = 1;
  std::deque<std::string> refusals;
  std::deque<std::string> debug;
  std::atomic<ULONG> uniq{0};
  // Records of deleted objects (surfaces, palettes, events, window objects), kept a while before their memory goes back:
  // a driver still holding such a record's address then meets "not live" rather than a new object that
  // took the address over.
  static constexpr std::size_t kQuarantine = 64;
  std::deque<std::unique_ptr<Object>> quarantine;
  std::deque<std::unique_ptr<Event>> quarantined_events;
  std::deque<std::unique_ptr<Window>> quarantined_windows;
  template <class T>
  static void Keep(std::deque<std::unique_ptr<T>>& q, std::unique_ptr<T> gone) {
    q.push_back(std::move(gone));
    if (q.size() > kQuarantine) q.pop_front();
  }

  ULONG next_uniq() {
    ULONG u = uniq.fetch_add(1, std::memory_order_relaxed) + 1;
    return u ? u : uniq.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 means "do not cache"
  }
};

// The current engine's state; Fatal when there is no engine.
Engine::State& S();

// A drawing record made known by its address (Register), and forgotten when its object goes (Forget: also
// after the engine has gone).
template <class Record, class Value>
void Register(std::unordered_map<const Record*, Value*> Engine::State::*map, const Record* record, Value* value) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  (s.*map)[record] = value;
}
template <class Record, class Value>
void Forget(std::unordered_map<const Record*, Value*> Engine::State::*map, const Record* record);

// Records why a service refused its caller: RefuseLocked with the engine's lock held, Refuse without.
void RefuseLocked(Engine::State& s, const char* service, const std::string& why);
void Refuse(const char* service, const std::string& why);
// A contract the real engine would crash on: stop with a clear message.
[[noreturn]] void ContractBreak(const char* service, const std::string& why);

std::string HandleText(const void* h);

// Forgets a deleted window object; it goes to the quarantine at once unless a change-procedure call still
// uses it. Returns null (the type stays for callers that release outside the lock).
std::unique_ptr<Window> RetireWindowLocked(Engine::State& s, Window* w);

// Releases one driver-object reference of a device; the caller runs the returned action (if any) after
// dropping the lock.
std::function<void()> ReleaseDeviceLocked(Engine::State& s, Device* d);

}  // namespace sim::gdi

namespace sim::gdi {
template <class Record, class Value>
void Forget(std::unordered_map<const Record*, Value*> Engine::State::*map, const Record* record) {
  Engine* e = Engine::get();
  if (!e) return;
  std::lock_guard lk(e->state().mu);
  (e->state().*map).erase(record);
}

// Clip enumeration shared by CLIPOBJ_* and WNDOBJ_*.
ULONG EnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit, const char* service);
BOOL EnumNext(CLIPOBJ* pco, ULONG cj, ULONG* pul, const char* service);
}  // namespace sim::gdi
