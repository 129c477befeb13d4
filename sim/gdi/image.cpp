// Kernel images loaded by drivers (EngLoadImage), through the kernel's loader. Each successful load gets
// its own engine handle, so an unload of a handle that was unloaded already is caught; the loader counts
// the references of the file, so several devices loading one module share one image.
#include "gdi/state.h"
#include "nt/kernel.h"
#include "nt/loader.h"
#include "nt/process.h"

namespace sim::gdi {

namespace {
// The image's file name: the last component of the path, ASCII only; empty when unusable.
std::string ImageFileName(LPCWSTR path) {
  std::string name;
  for (const WCHAR* p = path; *p; ++p) {
    if (*p > 0x7E || *p < 0x20 || *p == u'/') return {};
    if (*p == u'\\') {
      name.clear();
      continue;
    }
    name.push_back(static_cast<char>(*p));
    if (name.size() > 255) return {};
  }
  if (name == "." || name == "..") return {};
  return name;
}
}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

HANDLE EngLoadImage(LPWSTR pwszDriver) {
  const char* service = "EngLoadImage";
  if (!pwszDriver) {
    Refuse(service, "no file name");
    return nullptr;
  }
  std::string name = ImageFileName(pwszDriver);
  if (name.empty()) {
    Refuse(service, "not a usable file name");
    return nullptr;
  }
  auto& loader = sim::nt::Loader::instance();
  void* module = loader.load(name);
  if (!module) {
    Refuse(service, "\"" + name + "\": " + loader.why());
    return nullptr;
  }
  auto img = std::make_unique<Image>();
  img->module = module;
  img->name = name;
  img->pid = sim::nt::Kernel::current().processes().current_pid();
  auto& s = S();
  std::lock_guard lk(s.mu);
  return s.handles.add(std::move(img));
}

PVOID EngFindImageProcAddress(HANDLE hModule, LPSTR lpProcName) {
  const char* service = "EngFindImageProcAddress";
  void* module;
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    auto* img = s.handles.find_as<Image>(hModule, Kind::Image);
    if (!img) {
      RefuseLocked(s, service, HandleText(hModule) + " is " + s.handles.diagnose(hModule, Kind::Image));
      return nullptr;
    }
    if (!lpProcName) {
      RefuseLocked(s, service, "no entry name");
      return nullptr;
    }
    module = img->module;
  }
  return sim::nt::Loader::instance().find(module, lpProcName);
}

void EngUnloadImage(HANDLE hModule) {
  std::unique_ptr<Object> gone;
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    if (!s.handles.find_as<Image>(hModule, Kind::Image)) {
      RefuseLocked(s, "EngUnloadImage", HandleText(hModule) + " is " + s.handles.diagnose(hModule, Kind::Image));
      return;
    }
    gone = s.handles.remove(hModule);
  }
  sim::nt::Loader::instance().unload(static_cast<Image*>(gone.get())->module);
}

}  // extern "C"
