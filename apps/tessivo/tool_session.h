// `tessivo tool` across restarts: the rig's machine booted from its directory and the tool run with the
// script; when the tool's restart prompt is answered Yes, the machine is shut down (its registry saved),
// booted again from the same directory, the tool started again, and the rest of the script runs there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tool_run.h"

namespace sim::hw {
struct RigDesc;
}

namespace tessivo {

// One boot of the machine and the tool's run on it.
struct ToolBoot {
  std::size_t adapters = 0;          // adapters the video port started
  std::size_t enabled = 0;           // displays a driver enabled at load
  bool ran = false;                  // the drivers came up far enough to run the tool
  ToolRun run;
  std::string shutdown_error;        // the registry could not be saved at the shutdown
};

struct ToolSession {
  std::vector<ToolBoot> boots;  // in order; a boot after each restart
};

// The machine's monitors are taken at each shot: called after the shot, with the machine.
using MachineShot = std::function<void(sim::machine::Machine& m, const std::string& shot)>;

// Boots `m`'s drivers and, while the display drivers have their displays enabled, calls `with_displays`
// with them and with the chip behind each adapter (what RunTool needs). Fills `b`'s counts (not its run)
// and says whether the call was made.
using WithDisplays = std::function<void(const std::vector<EnabledDisplay>& displays, const ChipOf& chip_of)>;
bool BootForTool(sim::machine::Machine& m, ToolBoot& b, const WithDisplays& with_displays);

// At most this many boots in one session (a script that keeps restarting ends there).
constexpr std::size_t kMaxToolBoots = 8;

ToolSession RunToolSession(const sim::hw::RigDesc& rig, const std::filesystem::path& dir, const std::string& script,
                           const MachineShot& on_shot = {});
std::string FormatToolSession(const ToolSession& s);

}  // namespace tessivo
