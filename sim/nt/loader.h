// The image loader: deliverables and outside modules are shared objects loaded by file name from the
// image directory, each file once (reference-counted), with its own globals.
#pragma once

#include <filesystem>
#include <string>

namespace sim::nt {

class Loader {
 public:
  static Loader& instance();

  // Where images are found: $TESSIVO_IMAGE_DIR, else the build's image directory.
  std::filesystem::path image_dir() const;
  void set_image_dir(std::filesystem::path dir);

  // Loads (or references again) the image of that file name; null on failure (why() says).
  void* load(const std::string& file_name);
  void* find(void* image, const char* export_name);
  // Drops one reference; the image is unloaded at zero. False for an unknown handle.
  bool unload(void* image);
  int references(const std::string& file_name) const;
  std::string why() const;
};

}  // namespace sim::nt
