// PNG files of what the monitors show.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "hw/scanout.h"

namespace sim::machine {

// Writes an RGB PNG; false with a message in *error when the file cannot be written.
bool WritePng(const std::filesystem::path& file, const hw::Image& image, std::string* error);
// Several pictures side by side, top-aligned, on a dark background with a gap between them: its size, and
// the PNG of it (false with a message in *error as WritePng).
struct MontageSize {
  std::uint32_t width = 0, height = 0;
};
MontageSize MeasureMontage(const std::vector<hw::Image>& images, std::uint32_t gap = 16);
bool WriteMontagePng(const std::filesystem::path& file, const std::vector<hw::Image>& images, std::uint32_t gap,
                     std::string* error);

}  // namespace sim::machine
