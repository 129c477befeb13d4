// Pictures of surfaces: a rectangle of a surface with bits, its pixels turned into colours by the surface's
// colour space, written as an RGB PNG.
#pragma once

#include <filesystem>
#include <string>

#include "win/winddi.h"

namespace sim::gdi {

bool WriteSurfacePng(const std::filesystem::path& file, SURFOBJ* so, const RECTL& rect, std::string* why = nullptr);

}  // namespace sim::gdi
