// PNG files of what the monitors show.
#pragma once

#include <filesystem>
#include <string>

#include "hw/scanout.h"

namespace sim::machine {

// Writes an RGB PNG; false with a message in *error when the file cannot be written.
bool WritePng(const std::filesystem::path& file, const hw::Image& image, std::string* error);
// Several pictures side by side, top-aligned, on a dark background with a gap between them.
hw::Image Montage(const std::vector<hw::Image>& images, std::uint32_t gap = 16);

}  // namespace sim::machine
