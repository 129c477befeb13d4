// Rig files: the JSON description of a simulated PC (host bridge, memory, boards, monitors), read into
// sim::hw::RigDesc with a clear message naming the field for anything wrong, written back, and shown.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "hw/config.h"

namespace sim::machine {

class RigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest rig file LoadRig reads.
constexpr std::size_t kMaxRigFileSize = 1 << 20;

// Parses and checks a rig; throws RigError ("boards[1].monitors[0].output: ...") on the first fault,
// including what would otherwise fail only at boot (windows that do not fit below 4 GB, an EDID file
// that cannot be read). EDID files named relative are found in `base` when it is given.
hw::RigDesc ParseRig(const std::string& json_text, const std::filesystem::path& base = {});
// Reads and parses a rig file; EDID files named relative to it are found beside it.
hw::RigDesc LoadRig(const std::filesystem::path& file);
// The rig as JSON that ParseRig reads back to the same description.
std::string RigToJson(const hw::RigDesc& rig);
// A reader's description: what is where, which chip, which monitor on which output.
std::string DescribeRig(const hw::RigDesc& rig);
// Checks a description built in code (the same rules as ParseRig; EDID files as named).
void ValidateRig(const hw::RigDesc& rig);

}  // namespace sim::machine
