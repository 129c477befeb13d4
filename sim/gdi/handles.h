// The engine's handle table. A handle encodes its object kind, a slot index and the slot's generation,
// so a handle of the wrong kind, a made-up value and a handle used after its object was deleted are all
// told apart from a live one without touching freed memory.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim::gdi {

enum class Kind : std::uint8_t { Surface = 1, Palette = 2, DriverObject = 3, Device = 4, Image = 5 };

const char* KindName(Kind k);

struct Object {
  virtual ~Object() = default;
  Kind kind;
  void* handle = nullptr;
  std::uint32_t pid = 0;  // the process that created it
 protected:
  explicit Object(Kind k) : kind(k) {}
};

class HandleTable {
 public:
  // Takes ownership; returns the new handle.
  void* add(std::unique_ptr<Object> obj);
  // The live object of that kind, else null.
  Object* find(const void* handle, Kind kind) const;
  template <class T>
  T* find_as(const void* handle, Kind kind) const {
    return static_cast<T*>(find(handle, kind));
  }
  // Why a handle does not resolve (for refusal messages): "stale", "of another kind", "unknown".
  const char* diagnose(const void* handle, Kind kind) const;
  // Removes and returns the object (the caller destroys it, possibly outside a lock).
  std::unique_ptr<Object> remove(const void* handle);
  std::size_t count(Kind kind) const;
  template <class F>
  void for_each(Kind kind, F&& f) const {
    for (const auto& s : slots_)
      if (s.obj && s.obj->kind == kind) f(s.obj.get());
  }

 private:
  struct Slot {
    std::unique_ptr<Object> obj;
    std::uint8_t gen = 0;
  };
  struct Decoded {
    Kind kind;
    std::uint32_t index;
    std::uint8_t gen;
    bool well_formed;
  };
  static Decoded decode(const void* handle);
  std::vector<Slot> slots_;
  std::deque<std::uint32_t> free_;  // oldest first, so a slot is reused as late as possible
};

}  // namespace sim::gdi
