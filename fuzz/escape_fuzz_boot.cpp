/*
 * Boots a temporary machine on the "single" rig, lends its enabled displays to the caller's
 * callback, and carries the bug check state out past the machine's end.
 */
#include "escape_fuzz_boot.h"

#include <filesystem>
#include <string>

#include <unistd.h>

#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "nt/bugcheck.h"
#include "nt/kernel.h"

namespace fuzz {

bool WithSingleBoardDisplays(const std::function<void(const std::vector<sim::user::EnabledDisplay>&)>& with,
                             const std::function<void()>& disabled) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("escape_fuzz." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bool stopped = false;
  {
    sim::machine::Machine m(sim::machine::ResolveRig("single"), dir);
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      tessivo::LoadDisplayDrivers(tessivo::PortViews(port), with);
      if (disabled) disabled();
      // Read while the machine still exists; the flag lives outside the block so it can be
      // returned afterwards.
      stopped = m.kernel().bugchecks().stopped().has_value();
    });
  }
  // The inner block has ended the machine before its directory goes.
  std::filesystem::remove_all(dir);
  return stopped;
}

}  // namespace fuzz
