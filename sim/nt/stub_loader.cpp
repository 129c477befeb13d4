// Placeholder until the image loader lands.
#include "nt/loader.h"

namespace sim::nt {
// The one instance is built on the first call, even when several threads arrive together.
Loader& Loader::instance() {
  static Loader l;
  return l;
}
std::filesystem::path Loader::image_dir() const { return {}; }
void Loader::set_image_dir(std::filesystem::path) {}
// Fails for whatever name is given; why() supplies the fixed reason.
void* Loader::load(const std::string&) { return nullptr; }
void* Loader::find(void*, const char*) { return nullptr; }
bool Loader::unload(void*) { return false; }
int Loader::references(const std::string&) const { return 0; }
std::string Loader::why() const { return "the loader is not built yet"; }
}  // namespace sim::nt
