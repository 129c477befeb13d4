// Rigs built into the simulator, by name: what `tessivo demo NAME` boots, and what `tessivo rig json
// NAME` prints as a starting point for a rig file of one's own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hw/config.h"

namespace sim::machine {

struct EmbeddedRig {
  std::string_view name;
  std::string_view summary;  // one line, for a listing
};
std::span<const EmbeddedRig> EmbeddedRigs();
// The embedded rig of that name, checked like a rig file; nullopt for a name that is not one.
std::optional<hw::RigDesc> FindEmbeddedRig(std::string_view name);

// A rig named on the command line: an embedded rig's name, or else the path of a rig file. Throws
// RigError; for an argument that is neither, the message lists the embedded rigs.
hw::RigDesc ResolveRig(const std::string& name_or_file);
// A short name for what ResolveRig read: the embedded rig's name, or the rig file's stem.
std::string RigShortName(const std::string& name_or_file);

}  // namespace sim::machine
