/*
 * Holds the one engine of the process and works on its shared state: the refusal log, the counts
 * of live objects, devices, surface palettes and IOCTL targets. Services reach that state through
 * S(), which is fatal without an engine. Functions ending in Locked expect the caller to hold the
 * state's mutex. A retired device leaves the handle table at once when nothing refers to it, else
 * when ReleaseDeviceLocked drops the last reference. The kernel must exist first, because the
 * constructor registers an exit hook with it.
 */
#include "gdi/engine.h"

#include <atomic>
#include <cstdio>
#include <set>

#include "gdi/memory.h"
#include "gdi/state.h"
#include "gdi/window.h"
#include "nt/kernel.h"
#include "nt/process.h"

namespace sim::gdi {

namespace {
std::atomic<Engine*> g_engine{nullptr};
constexpr std::size_t kLogLimit = 256;
}  // namespace

Engine::State& S() { return Engine::current().state(); }

void RefuseLocked(Engine::State& s, const char* service, const std::string& why) {
  // At 256 entries the oldest goes before the new one is added, so the log keeps the latest 256.
  if (s.refusals.size() >= kLogLimit) s.refusals.pop_front();
  s.refusals.push_back(std::string(service) + ": " + why);
}

// Takes the mutex itself; code that already holds it calls RefuseLocked instead.
void Refuse(const char* service, const std::string& why) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  RefuseLocked(s, service, why);
}

void ContractBreak(const char* service, const std::string& why) { sim::nt::Fatal(std::string(service) + ": " + why); }

std::string HandleText(const void* h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", h);
  return buf;
}

// Drops one reference. Going from 2 to 1 does nothing more, and from 1 to 0 removes the device
// only if it was retired. The on_released action is returned, not run, because the mutex is held
// here; it is null when there is nothing to do.
std::function<void()> ReleaseDeviceLocked(Engine::State& s, Device* d) {
  if (--d->references > 0 || !d->retired) return nullptr;
  // Moved out first, since the removal below destroys the device that holds it.
  auto action = std::move(d->on_released);
  s.handles.remove(d->handle);  // destroys d
  return action;
}

Engine::Engine() : s_(std::make_unique<State>()), windows_(std::make_unique<WindowManager>(*this)) {
  // The exchange succeeds only while g_engine is null, so a second engine stops here.
  Engine* expected = nullptr;
  if (!g_engine.compare_exchange_strong(expected, this)) sim::nt::Fatal("an engine already exists in this process");
  // Driver objects die with their process, whose memory their clean-ups may still read.
  exit_hook_ = sim::nt::Kernel::current().processes().add_exit_hook(
      [this](std::uint32_t pid) { process_ended(pid); }, true);
}

Engine::~Engine() {
  // The hook captures this, so it must go before the engine does. get() is used because the kernel
  // may already be gone.
  if (sim::nt::Kernel* k = sim::nt::Kernel::get()) k->processes().remove_exit_hook(exit_hook_);
  // Shutting down ends every process's hold on the drivers: clean-ups run, and the disables they held
  // back run with them, while the engine still serves the drivers' calls.
  std::set<std::uint32_t> owners;
  {
    std::lock_guard lk(s_->mu);
    // A set, so a process with several driver objects is cleaned up once. The pids are gathered
    // under the lock and process_ended runs after it is released.
    s_->handles.for_each(Kind::DriverObject, [&](Object* o) { owners.insert(o->pid); });
  }
  for (std::uint32_t pid : owners) process_ended(pid);
  // Cleared only now, because the clean-ups above may call services that look the engine up.
  g_engine.store(nullptr);
  if (!sim::nt::Kernel::get()) return;  // the pool went with the kernel
  // Whatever drivers left behind goes with the engine.
  std::vector<std::pair<void*, std::size_t>> bits;
  // The walk only notes the blocks; they are freed once it is over.
  s_->handles.for_each(Kind::Surface, [&](Object* o) {
    auto* sf = static_cast<Surface*>(o);
    if (sf->own_bits) bits.emplace_back(sf->own_bits, sf->own_bytes);
  });
  for (auto& [p, n] : bits) FreeEngineBits(p);
  for (auto& [p, b] : s_->memory) PoolFree(const_cast<void*>(p), b.tag);
  s_->memory.clear();
}

Engine* Engine::get() { return g_engine.load(std::memory_order_acquire); }

Engine& Engine::current() {
  Engine* e = get();
  if (!e) sim::nt::Fatal("an engine service was called with no engine");
  return *e;
}

WindowManager& Engine::windows() { return *windows_; }

std::vector<std::string> Engine::refusals() const {
  std::lock_guard lk(s_->mu);
  return {s_->refusals.begin(), s_->refusals.end()};
}

// An empty string means that nothing has been refused since the start or the last clear.
std::string Engine::last_refusal() const {
  std::lock_guard lk(s_->mu);
  return s_->refusals.empty() ? std::string{} : s_->refusals.back();
}

void Engine::clear_refusals() {
  std::lock_guard lk(s_->mu);
  s_->refusals.clear();
}

std::vector<std::string> Engine::debug_output() const {
  std::lock_guard lk(s_->mu);
  return {s_->debug.begin(), s_->debug.end()};
}

std::size_t Engine::live(Kind kind) const {
  std::lock_guard lk(s_->mu);
  return s_->handles.count(kind);
}

std::size_t Engine::live_events() const {
  std::lock_guard lk(s_->mu);
  return s_->events.size();
}

std::size_t Engine::live_windows() const {
  std::lock_guard lk(s_->mu);
  return s_->wndobjs.size();
}

std::size_t Engine::live_clips() const {
  std::lock_guard lk(s_->mu);
  // With 5 clips and 2 windows, 3 clips are counted.
  return s_->clips.size() - s_->wndobjs.size();  // a window's client clip is part of the window
}

std::size_t Engine::memory_blocks(std::optional<ULONG> tag) const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  for (auto& [p, b] : s_->memory)
    if (!tag || b.tag == *tag) ++n;
  return n;
}

std::size_t Engine::memory_bytes(std::optional<ULONG> tag) const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  for (auto& [p, b] : s_->memory)
    if (!tag || b.tag == *tag) n += b.bytes;
  return n;
}

std::size_t Engine::surfaces_of(HDEV hdev) const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  s_->handles.for_each(Kind::Surface, [&](Object* o) {
    if (static_cast<Surface*>(o)->so.hdev == hdev) ++n;
  });
  return n;
}

std::size_t Engine::driver_objects_of(std::uint32_t pid) const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  s_->handles.for_each(Kind::DriverObject, [&](Object* o) {
    if (o->pid == pid) ++n;
  });
  return n;
}

// ---- devices ----

HDEV Engine::create_device(HANDLE miniport, POINTL origin) {
  // The record is filled in before it enters the table, so no other thread can find it half set.
  auto d = std::make_unique<Device>();
  d->miniport = miniport;
  d->origin = origin;
  d->pid = sim::nt::Kernel::current().processes().current_pid();
  std::lock_guard lk(s_->mu);
  return static_cast<HDEV>(s_->handles.add(std::move(d)));
}

namespace {
// Finds a device that may still be changed. A retired one can remain in the table while driver
// objects refer to it, but it is fatal here just like an unknown handle. The caller holds the
// mutex, and what names the calling method in the message.
Device* LiveDevice(Engine::State& s, HDEV hdev, const char* what) {
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  if (!d || d->retired) sim::nt::Fatal(std::string(what) + ": " + HandleText(hdev) + " is not a live device");
  return d;
}
}  // namespace

void Engine::set_device_pdev(HDEV hdev, DHPDEV dhpdev) {
  std::lock_guard lk(s_->mu);
  LiveDevice(*s_, hdev, "set_device_pdev")->dhpdev = dhpdev;
}

void Engine::set_device_origin(HDEV hdev, POINTL origin) {
  std::lock_guard lk(s_->mu);
  LiveDevice(*s_, hdev, "set_device_origin")->origin = origin;
}

void Engine::set_acceleration_level(HDEV hdev, ULONG level) {
  std::lock_guard lk(s_->mu);
  LiveDevice(*s_, hdev, "set_acceleration_level")->acceleration_level = level;
}

void Engine::set_device_driver(HDEV hdev, const std::array<PFN, INDEX_LAST>& entries, FLONG graphics_caps) {
  std::lock_guard lk(s_->mu);
  Device* d = LiveDevice(*s_, hdev, "set_device_driver");
  d->entries = entries;
  d->graphics_caps = graphics_caps;
}

void Engine::set_device_palette(HDEV hdev, HPALETTE palette) {
  std::lock_guard lk(s_->mu);
  LiveDevice(*s_, hdev, "set_device_palette")->palette = palette;
}

bool Engine::set_surface_palette(HSURF hsurf, HPALETTE palette) {
  std::lock_guard lk(s_->mu);
  auto* sf = s_->handles.find_as<Surface>(hsurf, Kind::Surface);
  // A null palette is accepted and clears the surface's own; any other must be live in the table.
  if (!sf || (palette && !s_->handles.find(palette, Kind::Palette))) return false;
  sf->palette = palette;
  return true;
}

bool Engine::device_live(HDEV hdev) const {
  std::lock_guard lk(s_->mu);
  auto* d = s_->handles.find_as<Device>(hdev, Kind::Device);
  // A retired device counts as gone even while references keep its record.
  return d && !d->retired;
}

bool Engine::retire_device(HDEV hdev, std::function<void()> on_released) {
  std::unique_lock lk(s_->mu);
  // Retiring the same device twice is fatal, because LiveDevice does not accept a retired one.
  Device* d = LiveDevice(*s_, hdev, "retire_device");
  d->retired = true;
  if (d->references > 0) {
    // Kept with the device until ReleaseDeviceLocked hands it back on the last release.
    d->on_released = std::move(on_released);
    return false;
  }
  s_->handles.remove(hdev);
  // The action runs without the lock, so it may itself call engine methods that take it.
  lk.unlock();
  if (on_released) on_released();
  return true;
}

// ---- IOCTL targets ----

HANDLE Engine::add_ioctl_target(IoctlTarget target) {
  std::lock_guard lk(s_->mu);
  // Each new target gets a handle 0x10 above the last one; handles of removed targets are not
  // reused by this counter.
  HANDLE h = reinterpret_cast<HANDLE>(s_->next_ioctl_handle);
  s_->next_ioctl_handle += 0x10;
  s_->ioctl_targets[h] = std::move(target);
  return h;
}

void Engine::set_ioctl_target(HANDLE device, IoctlTarget target) {
  if (!device) sim::nt::Fatal("set_ioctl_target: null device handle");
  std::lock_guard lk(s_->mu);
  // Replaces the target already set for this handle, or adds one for a handle that came from
  // elsewhere.
  s_->ioctl_targets[device] = std::move(target);
}

void Engine::remove_ioctl_target(HANDLE device) {
  std::lock_guard lk(s_->mu);
  // An unknown handle is simply ignored.
  s_->ioctl_targets.erase(device);
}

}  // namespace sim::gdi
