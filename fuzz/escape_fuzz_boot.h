// The single board booted with the images and its display enabled by the display driver, for the escape
// fuzz program (the video port's and the engine's declarations cannot share a source file).
#pragma once

#include <functional>
#include <vector>

#include "user/display_drivers.h"

namespace fuzz {

// Runs `with` while the displays are enabled, on a machine of its own in a directory of its own, then
// `disabled` (when given) once the display drivers let the displays go, before the machine ends; true
// when the machine stopped (a bug check).
bool WithSingleBoardDisplays(const std::function<void(const std::vector<sim::user::EnabledDisplay>&)>& with,
                             const std::function<void()>& disabled = {});

}  // namespace fuzz
