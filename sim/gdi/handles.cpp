/*
 * Turns objects into opaque handle values and back. add stores an object in a slot, raises that
 * slot's generation and packs kind, slot and generation into the handle; find and remove unpack a
 * handle and accept it only while the slot still holds an object of the same generation. Freed
 * slots queue in free_, and remove hands ownership back to its caller. The table takes no lock
 * itself.
 */
#include "gdi/handles.h"

#include "nt/kernel.h"

namespace sim::gdi {

namespace {
// Layout of a handle value: bits 28-31 a marker, 24-27 the kind, 8-23 the slot index + 1, 0-7 the generation.
constexpr std::uintptr_t kMarker = 0xE;
constexpr std::uint32_t kMaxSlots = 0xFFFF;
constexpr std::uint8_t kLastGeneration = 0xFF;

void* Encode(Kind k, std::uint32_t index, std::uint8_t gen) {
  // A surface in slot 0 at generation 1 becomes 0xE1000101. The index is stored plus one, so a
  // slot field of 0 never comes from here and decode can reject it.
  std::uintptr_t v = (kMarker << 28) | (static_cast<std::uintptr_t>(k) << 24) |
                     (static_cast<std::uintptr_t>(index + 1) << 8) | gen;
  return reinterpret_cast<void*>(v);
}
}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Surface: return "surface";
    case Kind::Palette: return "palette";
    case Kind::DriverObject: return "driver object";
    case Kind::Device: return "device";
    case Kind::Image: return "image";
  }
  return "object";
}

HandleTable::Decoded HandleTable::decode(const void* handle) {
  auto v = reinterpret_cast<std::uintptr_t>(handle);
  Decoded d{static_cast<Kind>((v >> 24) & 0xF), 0, static_cast<std::uint8_t>(v & 0xFF), false};
  std::uintptr_t slot = (v >> 8) & 0xFFFF;
  // Shifting by 28 without a mask also rejects a value with bits set above bit 31. For slot 0 the
  // index below wraps, so callers test well_formed first.
  d.well_formed = (v >> 28) == kMarker && slot != 0;
  d.index = static_cast<std::uint32_t>(slot - 1);
  return d;
}

void* HandleTable::add(std::unique_ptr<Object> obj) {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.pop_front();
  } else {
    // Retired slots still count here, as slots_ never shrinks.
    if (slots_.size() >= kMaxSlots) sim::nt::Fatal("the engine's handle table is full");
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[index];
  s.gen = static_cast<std::uint8_t>(s.gen + 1);  // 0 is never a live generation: slots start there
  void* h = Encode(obj->kind, index, s.gen);
  obj->handle = h;
  s.obj = std::move(obj);
  return h;
}

Object* HandleTable::find(const void* handle, Kind kind) const {
  Decoded d = decode(handle);
  if (!d.well_formed || d.kind != kind || d.index >= slots_.size()) return nullptr;
  const Slot& s = slots_[d.index];
  if (!s.obj || s.gen != d.gen || s.obj->kind != kind) return nullptr;
  return s.obj.get();
}

const char* HandleTable::diagnose(const void* handle, Kind kind) const {
  if (!handle) return "a null handle";
  Decoded d = decode(handle);
  if (!d.well_formed || d.index >= slots_.size()) return "not an engine handle";
  if (d.kind != kind) return "a handle of another kind";
  const Slot& s = slots_[d.index];
  if (!s.obj || s.gen != d.gen) return "a handle whose object was deleted";
  return "a live handle";
}

std::unique_ptr<Object> HandleTable::remove(const void* handle) {
  Decoded d = decode(handle);
  if (!d.well_formed || d.index >= slots_.size()) return nullptr;
  Slot& s = slots_[d.index];
  // Unlike find, this does not compare the kind, so a live handle is removed whatever its object
  // is.
  if (!s.obj || s.gen != d.gen) return nullptr;
  // A slot whose generations are used up is retired rather than reused: a wrapped generation would let
  // a long-deleted handle name a new object.
  if (s.gen != kLastGeneration) free_.push_back(d.index);
  return std::move(s.obj);
}

std::size_t HandleTable::count(Kind kind) const {
  std::size_t n = 0;
  for (const auto& s : slots_)
    if (s.obj && s.obj->kind == kind) ++n;
  return n;
}

}  // namespace sim::gdi
