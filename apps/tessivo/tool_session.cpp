/*
 * Runs a tool script on a simulated machine, booting it again whenever the tool asks for a
 * restart, and turns the outcome into text. Control passes through nested callbacks: the driver
 * boot hands over the video port, loading the display drivers hands over the enabled displays, and
 * the tool runs inside that innermost call. Boots share the directory and the part of the script
 * not yet run.
 */
#include "tool_session.h"

#include <optional>

#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"

namespace tessivo {

bool BootForTool(sim::machine::Machine& m, ToolBoot& b, const WithDisplays& with_displays) {
  const BootReport report = BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<View> views = PortViews(port);
    const std::vector<ViewLoadReport> loaded =
        tessivo::LoadDisplayDrivers(views, [&](const std::vector<EnabledDisplay>& displays) {
          auto chip_of = [&](unsigned long adapter) -> std::optional<std::size_t> {
            for (const View& v : views)
              if (v.adapter == adapter) return ChipIndexAt(m, v.bus, v.device);
            return std::nullopt;
          };
          with_displays(displays, chip_of);
          // Stays false when the loader never makes this call, which is how the caller learns that
          // the tool had no displays to run on.
          b.ran = true;
        });
    // Adds to the count, so `b` must come in freshly made.
    for (const ViewLoadReport& v : loaded) b.enabled += v.enabled;
  });
  b.adapters = report.adapters.size();
  return b.ran;
}

ToolSession RunToolSession(const sim::hw::RigDesc& rig, const std::filesystem::path& dir, const std::string& script,
                           const MachineShot& on_shot) {
  ToolSession s;
  std::string left = script;
  for (bool boot = true; boot && s.boots.size() < kMaxToolBoots;) {
    // The reference holds only until the next emplace_back, which may move the vector's elements;
    // each pass takes its own.
    ToolBoot& b = s.boots.emplace_back();
    {
      // The inner block destroys this machine before the next pass builds another on the same
      // directory.
      sim::machine::Machine m(rig, dir);
      BootForTool(m, b, [&](const std::vector<EnabledDisplay>& displays, const ChipOf& chip_of) {
        ShotSeen seen;
        if (on_shot) seen = [&](const std::string& shot) { on_shot(m, shot); };
        b.run = RunTool(m, displays, chip_of, left, dir / "tool", seen);
      });
      if (!m.shutdown(&b.shutdown_error) && b.shutdown_error.empty()) b.shutdown_error = "the registry was not saved";
    }
    // A failed save ends the session even if a restart was asked for, since the next boot starts
    // from what this one saved.
    boot = b.ran && b.run.restart && b.shutdown_error.empty();
    // After the restart the tool starts again; a script with nothing left only lets it start (an empty
    // script would be the tour).
    left = b.run.rest.empty() ? std::string("\n") : b.run.rest;
  }
  return s;
}

std::string FormatToolSession(const ToolSession& s) {
  std::string out;
  for (std::size_t i = 0; i < s.boots.size(); ++i) {
    const ToolBoot& b = s.boots[i];
    if (i) out += "\nthe machine restarted (boot " + std::to_string(i + 1) + ")\n";
    // Once the tool runs, the displays its desktop started with (a display kept detached is off again).
    out += "adapters started: " + std::to_string(b.adapters) + ", displays the driver enabled: " +
           std::to_string(b.ran ? b.run.enabled : b.enabled) + "\n";
    if (!b.ran) {
      out += "the drivers did not come up far enough to run the tool\n";
      continue;
    }
    out += FormatToolRun(b.run);
    if (!b.shutdown_error.empty()) out += "the registry was not saved: " + b.shutdown_error + "\n";
  }
  // The size test tells the limit from a failed save: a restart asked for at boot 3 whose save
  // failed leaves three boots and no such line.
  if (!s.boots.empty() && s.boots.back().run.restart && s.boots.size() == kMaxToolBoots)
    out += "the script asked for more than " + std::to_string(kMaxToolBoots) + " boots; it ends here\n";
  return out;
}

}  // namespace tessivo
