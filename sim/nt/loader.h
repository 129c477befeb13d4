// The image loader: deliverables and outside modules are shared objects loaded by file name from the
// image directory, each file once (reference-counted), with its own globals.
//
// File names compare without regard to case, as on the system they stand for; a name is a plain file
// name (no directory). Unloading the last reference closes the image, so loading it again starts with
// fresh globals. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sim::nt {

class Loader {
 public:
  static Loader& instance();

  // Where images are found: set_image_dir's, else $TESSIVO_IMAGE_DIR, else the build's image directory.
  std::filesystem::path image_dir() const;
  void set_image_dir(std::filesystem::path dir);

  // Loads (or references again) the image of that file name; null on failure (why() says).
  void* load(const std::string& file_name);
  // An export of a loaded image; null when the image is unknown or has no such export (why() says).
  void* find(void* image, const char* export_name);
  // Drops one reference; the image is unloaded at zero. False for an unknown handle.
  bool unload(void* image);
  int references(const std::string& file_name) const;
  // What the last failed call of this thread failed on.
  std::string why() const;

 private:
  Loader() = default;

  struct Image {
    std::string file;  // as found in the directory
    int refs = 0;
  };

  mutable std::recursive_mutex mu_;  // recursive: an image's initializers may load another image
  std::optional<std::filesystem::path> dir_;
  std::map<void*, Image> images_;          // by handle
  std::map<std::string, void*> by_name_;   // lower-case file name -> handle
};

}  // namespace sim::nt
