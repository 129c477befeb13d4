/*
 * Boots the rig and works through nested callbacks: the port's views are listed, the display
 * drivers are loaded on them, and the enabled displays are searched for one with four members. The
 * caller's function runs inside the innermost callback, while the machine still exists.
 */
#include "array_boot.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"
#include "machine/rig_library.h"

namespace bench_array {

bool RunOnArray(const std::function<void(BootedArray&)>& run) {
  const std::optional<sim::hw::RigDesc> rig = sim::machine::FindEmbeddedRig("array");
  if (!rig) {
    std::fprintf(stderr, "no embedded rig \"array\"\n");
    return false;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessivo-bench-array-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  bool ran = false;
  {
    // The inner block destroys the machine before its directory is deleted.
    sim::machine::Machine m(*rig, dir);
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      const std::vector<tessivo::View> views = tessivo::PortViews(port);
      tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
        for (const tessivo::EnabledDisplay& d : displays) {
          // Once `ran` is set, later matches are skipped, so `run` is called at most once.
          if (d.members.size() != 4 || !d.device || ran) continue;
          std::vector<std::size_t> chips;
          for (ULONG a : d.members) {
            const tessivo::View& v = views.at(a);
            if (const std::optional<std::size_t> c = tessivo::ChipIndexAt(m, v.bus, v.device)) chips.push_back(*c);
          }
          BootedArray a;
          a.display = d.device;
          // `chips` is copied, but `m` is a reference, so `settle` must not outlive the machine.
          a.settle = [&m, chips] {
            bool ok = true;
            // SettleChip stands left of `&&`, so a failed chip doesn't stop the rest from being
            // settled.
            for (std::size_t c : chips) ok = tessivo::SettleChip(m, c) && ok;
            return ok;
          };
          ran = true;
          run(a);
        }
      });
    });
  }
  std::filesystem::remove_all(dir);
  if (!ran) std::fprintf(stderr, "the spanning driver did not enable the array's desktop\n");
  return ran;
}

}  // namespace bench_array
