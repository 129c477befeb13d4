/*
 * Turns a file name, compared without case, into a dlopen handle and keeps one counted entry per
 * open image. A load asks the name map first and searches the directory only on a miss; the name
 * map and the handle map change under one mutex, and a name leaves together with its handle. A
 * failing call stores its reason in a per-thread string that why() reads back, and a successful
 * call leaves the old reason standing.
 */
#include "nt/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "nt/host_threads.h"

#ifndef TESSIVO_DEFAULT_IMAGE_DIR
#define TESSIVO_DEFAULT_IMAGE_DIR ""
#endif

namespace sim::nt {

namespace {
thread_local std::string t_why;
const ThreadReset kResetWhy([] { t_why.clear(); });

bool Fail(const std::string& why) {
  t_why = why;
  return false;
}

void* FailNull(const std::string& why) {
  t_why = why;
  return nullptr;
}

std::string Lower(std::string s) {
  // The character goes in as unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Both kinds of separator are refused, so the name joined to the directory is an entry directly in
// it. An embedded NUL would cut the path short at c_str().
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The directory entry whose name matches without regard to case (the exact name first).
std::optional<std::filesystem::path> Locate(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir / name, ec)) return dir / name;
  std::string want = Lower(name);
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (Lower(it->path().filename().string()) == want && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}
}  // namespace

Loader& Loader::instance() {
  static Loader l;
  return l;
}

std::filesystem::path Loader::image_dir() const {
  // load() calls this with mu_ already held, which only a recursive mutex permits.
  std::lock_guard lk(mu_);
  if (dir_) return *dir_;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TESSIVO_IMAGE_DIR"); env && *env) return env;
  return TESSIVO_DEFAULT_IMAGE_DIR;
}

void Loader::set_image_dir(std::filesystem::path dir) {
  std::lock_guard lk(mu_);
  if (dir.empty())
    dir_.reset();
  else
    dir_ = std::move(dir);
}

void* Loader::load(const std::string& file_name) {
  if (!PlainFileName(file_name)) return FailNull("\"" + file_name + "\" is not a plain file name");
  std::lock_guard lk(mu_);
  std::string key = Lower(file_name);
  if (auto it = by_name_.find(key); it != by_name_.end()) {
    // A known name is answered without looking at the directory, so a changed image directory has
    // no effect on an image until its last reference is gone.
    images_.at(it->second).refs++;
    return it->second;
  }
  std::filesystem::path dir = image_dir();
  auto path = Locate(dir, file_name);
  if (!path) return FailNull("no image \"" + file_name + "\" in " + dir.string());
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // one image's symbols from satisfying another's. The image's initializers run inside this call,
  // with mu_ held.
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    return FailNull("cannot load " + path->string() + ": " + (err ? err : "unknown error"));
  }
  // The repeated dlopen took a reference of its own; giving it back keeps one dlopen for the one
  // dlclose in unload().
  if (images_.count(handle)) {
    // The same file under another name (a link): the dynamic loader hands back the one object.
    dlclose(handle);
    return FailNull(path->string() + " is already loaded under another name");
  }
  images_.emplace(handle, Image{path->filename().string(), 1});
  by_name_.emplace(key, handle);
  return handle;
}

void* Loader::find(void* image, const char* export_name) {
  if (!export_name || !*export_name) return FailNull("no export name");
  std::lock_guard lk(mu_);
  auto it = images_.find(image);
  if (it == images_.end()) return FailNull("not a loaded image");
  dlerror();
  void* sym = dlsym(image, export_name);
  if (!sym) return FailNull(it->second.file + " has no export " + export_name);
  return sym;
}

bool Loader::unload(void* image) {
  std::lock_guard lk(mu_);
  auto it = images_.find(image);
  if (it == images_.end()) return Fail("not a loaded image");
  if (--it->second.refs > 0) return true;
  // The map is keyed by name, so the handle has to be searched for. load() refuses a second name
  // for a handle, so the first match is the only one.
  for (auto n = by_name_.begin(); n != by_name_.end(); ++n) {
    if (n->second == image) {
      by_name_.erase(n);
      break;
    }
  }
  // Both entries go before dlclose, so the loader forgets the image even when closing it reports
  // an error.
  images_.erase(it);
  if (dlclose(image) != 0) {
    const char* err = dlerror();
    return Fail(std::string("unloading failed: ") + (err ? err : "unknown error"));
  }
  return true;
}

int Loader::references(const std::string& file_name) const {
  std::lock_guard lk(mu_);
  auto it = by_name_.find(Lower(file_name));
  return it == by_name_.end() ? 0 : images_.at(it->second).refs;
}

std::string Loader::why() const { return t_why; }

}  // namespace sim::nt
