// tessivo: boots a simulated PC with the Tessivo drivers and shows what its monitors show.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_client.h"
#include "desktop_chip.h"
#include "display_list.h"
#include "display_load.h"
#include "driver_boot.h"
#include "host_allocator.h"
#include "tool_run.h"
#include "tool_session.h"
#include "hw/engine/cp.h"
#include "hw/presets.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "machine/rig_library.h"
#include "machine/test_pattern.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/registry.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: tessivo <command> [options]\n"
      "\n"
      "commands:\n"
      "  demo [RIG] [--dir DIR]  boot RIG (default: \"default\"), report what start-up found, load the display\n"
      "                          driver on every view and draw a desktop through it (a test pattern on a\n"
      "                          chip no view lit), save screenshots, shut down; the machine's files\n"
      "                          (registry, screenshots) go to DIR (default: machine/NAME); \"tv\" then\n"
      "                          boots the \"component\" rig too (into DIR/component)\n"
      "  tool [RIG] [SCRIPT] [--dir DIR]\n"
      "                          boot RIG as the demo does, start the configuration tool \"Tilewain.exe\" on the\n"
      "                          displays the driver enabled and run SCRIPT (a file of steps; none: a tour of\n"
      "                          the tool's windows); each \"shot NAME\" step writes a PNG of every window and\n"
      "                          every monitor's screenshot to DIR/tool (default DIR: machine/NAME); when the\n"
      "                          tool asks for a restart (answered Yes unless the script says \"restart no\")\n"
      "                          the machine boots again and the script goes on with the tool started anew\n"
      "  rig show [RIG]          describe RIG\n"
      "  rig json [RIG]          print RIG as JSON (a starting point for a rig file of your own)\n"
      "  --help                  this text\n"
      "\n"
      "RIG is the name of an embedded rig or the path of a rig file (JSON). Embedded rigs:\n",
      out);
  for (const sim::machine::EmbeddedRig& r : sim::machine::EmbeddedRigs())
    std::fprintf(out, "  %-9s %s\n", std::string(r.name).c_str(), std::string(r.summary).c_str());
  std::fputs("\nexit status: 0 done; 1 the machine or its files failed; 2 a bad argument, script or rig (the file\n"
             "and the field are named); 3 the machine stopped\n",
             out);
}

// The demo's own test pattern on the monitors of the chips no display driver lit.
std::string DrawPatterns(sim::machine::Machine& m, const std::vector<bool>& driven) {
  sim::nt::Kernel& k = m.kernel();
  std::string out;
  static const std::uint32_t tints[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040};
  unsigned n = 0;
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    if (driven[i]) continue;
    sim::hw::Chip& chip = m.pc().chip(i);
    if (out.empty())
      out = "\nNo display driver lit these chips, so the demo programs each controller itself, through the\n"
            "registers, starts the chip's command processor on a ring of its own and draws a test pattern with\n"
            "the chip's engines (fills, copies, glyphs, a 3D copy):\n";
    auto tick = [&k] { k.clock().advance(1000); };
    std::unique_ptr<sim::machine::PatternRing> ring = sim::machine::PatternRing::Start(chip, tick);
    unsigned next_controller = 0;
    for (sim::hw::Output o : sim::hw::kAllOutputs) {
      if (!chip.monitor(o)) continue;
      unsigned ctl = std::min(next_controller++, chip.controller_count() - 1);
      sim::machine::PatternResult r;
      char line[256];
      if (!sim::machine::ShowTestPattern(chip, o, ctl, tints[n++ % 4], &r, tick, ring.get())) {
        std::snprintf(line, sizeof line,
                      "  %s %s: not shown (no controller left for it, or its mode does not fit the controller or\n"
                      "    the frame buffer)\n",
                      chip.name().c_str(), std::string(sim::hw::to_string(o)).c_str());
        out += line;
        continue;
      }
      sim::hw::ControllerTiming t = chip.timing(ctl);
      std::snprintf(line, sizeof line, "  %s %-4s controller %u: %ux%u, 32 bpp, pitch %u, start 0x%X, %.2f MHz, %.1f Hz%s\n",
                    chip.name().c_str(), std::string(sim::hw::to_string(o)).c_str(), ctl, r.width, r.height, r.pitch,
                    r.base, t.pixel_clock_hz / 1e6, 1e9 / double(t.frame_ns), r.pll_settled ? "" : " (PLL did not settle)");
      out += line;
    }
  }
  return out;
}

// The first display of a board whose installation lets the display controller turn the picture is turned a
// quarter by a program, its desktop drawn and checked on the turned screen and photographed, then set
// upright again; the first display of a board that turns screens by shadow is turned three quarters the
// same way, its update worker's picture checked.
std::string TurnDisplays(sim::machine::Machine& m, sim::nt::vp::VideoPort& port,
                         const std::vector<tessivo::EnabledDisplay>& displays,
                         const std::function<std::optional<std::size_t>(ULONG)>& chip_of,
                         const std::filesystem::path& shots_dir,
                         std::vector<sim::machine::Machine::Screenshot>* shots) {
  std::string out;
  for (ULONG level : {1u, 2u})
    for (const tessivo::EnabledDisplay& d : displays) {
      if (!d.members.empty() || !d.device) continue;
      const std::optional<unsigned> turn = tessivo::ControllerQuarterTurn(port, d.adapter, level);
      const std::optional<std::size_t> chip = chip_of(d.adapter);
      if (!turn || !chip) continue;
      const std::filesystem::path dir = shots_dir / (level == 1 ? "turned" : "shadow-turned");
      const std::string name =
          "Tessivo, adapter " + std::to_string(d.adapter) + " on " + m.pc().chip(*chip).name() + " turned";
      const std::u16string label(name.begin(), name.end());
      auto photograph = [&] {
        const auto more = m.screenshots(dir);
        shots->insert(shots->end(), more.begin(), more.end());
      };
      const std::string who = "\nAdapter " + std::to_string(d.adapter) + " (" + m.pc().chip(*chip).name() + ")";
      if (level == 1)
        out += who + " turned 90 degrees by its display controller:\n" +
               tessivo::DrawDesktopTurned(m, *chip, *d.device, label, dir, *turn, photograph);
      else
        out += who + " turned 270 degrees through a shadow its driver turns:\n" +
               tessivo::DrawDesktopShadowTurned(m, *chip, *d.device, label, dir, 4 - *turn, photograph);
      break;
    }
  return out;
}

// The first display on the rig's first board gets a gamma ramp (its installation lets ramps apply when
// it says GSettingControl 2); the controllers' pictures before and after are compared and photographed.
std::string RampOnFirstBoard(sim::machine::Machine& m, const sim::hw::RigDesc& rig,
                             const std::vector<tessivo::EnabledDisplay>& displays,
                             const std::function<std::optional<std::size_t>(ULONG)>& chip_of,
                             const std::filesystem::path& shots_dir,
                             std::vector<sim::machine::Machine::Screenshot>* shots) {
  if (rig.boards.empty()) return {};
  for (const tessivo::EnabledDisplay& d : displays) {
    const std::optional<std::size_t> chip = chip_of(d.adapter);
    if (!d.members.empty() || !d.device || !chip || m.pc().chip(*chip).name() != rig.boards[0].name) continue;
    const std::filesystem::path dir = shots_dir / "ramp";
    return "\nAdapter " + std::to_string(d.adapter) + " (" + rig.boards[0].name + ", GSettingControl " +
           std::to_string(rig.boards[0].gsetting_control.value_or(0)) + "):\n" +
           tessivo::ShowGammaRamp(m, *chip, *d.device, [&] {
             const auto more = m.screenshots(dir);
             shots->insert(shots->end(), more.begin(), more.end());
           });
  }
  return {};
}

int Demo(const std::string& rig_arg, std::filesystem::path dir) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig(rig_arg);
  // The demo turns displays: unless the rig says how its boards rotate, the first board lets its display
  // controller turn the picture and the second turns it through a shadow, its installation giving it the
  // second engine generation (whose engine turns the shadow's pixels) unless the rig sets its capabilities.
  if (!rig.boards.empty() && std::none_of(rig.boards.begin(), rig.boards.end(),
                                          [](const auto& b) { return b.rotation_support_level.has_value(); })) {
    rig.boards[0].rotation_support_level = 1;
    if (rig.boards.size() > 1) {
      sim::hw::BoardDesc& b = rig.boards[1];
      b.rotation_support_level = 2;
      const auto none = [](const auto& words) { return std::all_of(words.begin(), words.end(), [](auto w) { return !w; }); };
      if (none(b.set_caps) && none(b.unset_caps)) b.set_caps[4] = sim::hw::cap::k4EngineGen2;
    }
  }
  // And the first board takes gamma ramps whatever the desktop (unless the rig says otherwise).
  if (!rig.boards.empty() && !rig.boards[0].gsetting_control) rig.boards[0].gsetting_control = 2;
  if (dir.empty()) dir = std::filesystem::path("machine") / sim::machine::RigShortName(rig_arg);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  sim::machine::Machine m(rig, std::filesystem::absolute(dir));
  sim::nt::Kernel& k = m.kernel();
  std::printf("machine directory: %s\n", k.config().machine_dir.c_str());
  std::printf("processors: %u, memory: %llu MB below 4 GB\n", k.cpu().count(),
              static_cast<unsigned long long>(k.config().ram_below_4g >> 20));
  std::printf("system: version %u.%u build %u\n\n", k.config().os_major, k.config().os_minor, k.config().os_build);
  std::fputs(sim::machine::DescribeRig(rig).c_str(), stdout);
  std::printf("\nBoot of the drivers\n");
  const std::filesystem::path shots_dir = std::filesystem::absolute(dir) / "screenshots";
  std::vector<tessivo::ViewLoadReport> views;
  std::map<ULONG, std::string> while_enabled;  // per adapter
  std::vector<bool> driven(m.pc().chip_count(), false);
  std::string patterns, devices_seen, turned;
  std::vector<sim::machine::Machine::Screenshot> shots;
  bool shown = false;
  std::optional<tessivo::CaptureReport> capture;
  std::optional<sim::nt::vp::VideoPort::AgpLedger> agp_in_use;  // while the desktops showed
  // Chips no display driver lit show the demo's own test pattern; then every monitor is photographed,
  // while the displays are still enabled.
  auto finish = [&] {
    patterns = DrawPatterns(m, driven);
    shots = m.screenshots(shots_dir);
    shown = true;
  };
  const tessivo::BootReport boot = tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> port_views = tessivo::PortViews(port);
    views = tessivo::LoadDisplayDrivers(port_views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      auto chip_of = [&](ULONG adapter) -> std::optional<std::size_t> {
        const auto v = std::find_if(port_views.begin(), port_views.end(),
                                    [&](const tessivo::View& x) { return x.adapter == adapter; });
        return v == port_views.end() ? std::nullopt : tessivo::ChipIndexAt(m, v->bus, v->device);
      };
      for (const tessivo::EnabledDisplay& d : displays) {
        if (!d.members.empty()) {
          // An array: one desktop over its members' boards.
          std::vector<std::size_t> chips;
          for (ULONG a : d.members)
            if (const std::optional<std::size_t> c = chip_of(a)) chips.push_back(*c), driven[*c] = true;
          const std::string name = "Tessivo, " + std::to_string(d.columns) + " x " + std::to_string(d.rows) +
                                   " array on adapter " + std::to_string(d.adapter);
          while_enabled[d.adapter] =
              tessivo::DrawDesktopOnArray(m, chips, d.columns, d.rows, d.x_overlap, d.y_overlap, *d.device,
                                          std::u16string(name.begin(), name.end()), shots_dir);
          continue;
        }
        const std::optional<std::size_t> chip = chip_of(d.adapter);
        if (!chip) continue;
        driven[*chip] = true;
        const std::string name = "Tessivo, adapter " + std::to_string(d.adapter) + " on " + m.pc().chip(*chip).name();
        while_enabled[d.adapter] =
            tessivo::DrawDesktopOn(m, *chip, *d.device, std::u16string(name.begin(), name.end()), shots_dir,
                                   d.scan_offset);
      }
      finish();
      agp_in_use = port.agp_ledger();
      // A board with a capture section: a capture driver takes a few frames while the displays run.
      // Then a kernel client follows the port through the DirectDraw kernel interface, the engine's
      // DirectDraw programming the port's registers for it.
      if (std::any_of(rig.boards.begin(), rig.boards.end(), [](const sim::hw::BoardDesc& b) { return b.capture; })) {
        const std::optional<std::size_t> chip = port_views.empty() ? std::nullopt : chip_of(port_views.front().adapter);
        tessivo::VideoPortRegisters registers;
        if (chip) {
          sim::hw::Chip& c = m.pc().chip(*chip);
          registers.read = [&c](ULONG r) { return static_cast<ULONG>(c.read_register(r)); };
          registers.write = [&c](ULONG r, ULONG v) { c.write_register(r, v); };
        }
        capture = tessivo::CaptureFrames(port, shots_dir / "capture", 3, chip ? &registers : nullptr);
      }
      // While the desktops still show: a gamma ramp on the first board, then the turned displays.
      turned = RampOnFirstBoard(m, rig, displays, chip_of, shots_dir, &shots);
      turned += TurnDisplays(m, port, displays, chip_of, shots_dir, &shots);
      // What a program sees while the drivers run the displays (after the monitors were photographed).
      devices_seen = tessivo::FormatDisplayDevices(&displays);
    });
  });
  if (!shown) finish();
  for (tessivo::ViewLoadReport& v : views)
    if (auto it = while_enabled.find(v.adapter); it != while_enabled.end()) v.while_enabled = it->second;
  std::fputs(tessivo::FormatBootReport(boot).c_str(), stdout);
  std::printf("\nThe display drivers, tried per view in the order of its \"InstalledDisplayDrivers\", draw the desktop\n");
  // A view the display layer gave no display has nothing to show a desktop on: its drivers are refused.
  std::fputs(tessivo::FormatDisplayReport(views, tessivo::ViewsWithoutDisplay(boot)).c_str(), stdout);
  if (capture) std::fputs(tessivo::FormatCaptureReport(*capture).c_str(), stdout);
  std::printf("\nDisplay devices as a program sees them\n");
  std::fputs((devices_seen.empty() ? tessivo::FormatDisplayDevices() : devices_seen).c_str(), stdout);
  std::fputs(patterns.c_str(), stdout);
  std::fputs(turned.c_str(), stdout);
  std::printf("\ncommand processors:\n");
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    sim::hw::Chip& chip = m.pc().chip(i);
    std::printf("  %s: %s%s\n", chip.name().c_str(), chip.cp().describe().c_str(),
                tessivo::RingInAgpMemory(m, i) ? "; the ring lies in AGP memory" : "");
  }
  if (agp_in_use) std::fputs(tessivo::FormatAgpInUse(*agp_in_use).c_str(), stdout);
  std::printf("\nscreenshots (what each monitor shows):\n");
  for (const auto& s : shots) {
    std::string note = s.signal ? "" : "no signal";
    if (!s.reason.empty()) note += (note.empty() ? "" : ": ") + s.reason;
    std::printf("  %s%s\n", s.file.c_str(), note.empty() ? "" : ("  (" + note + ")").c_str());
  }
  std::printf("virtual time at shut-down: %llu ns\n", static_cast<unsigned long long>(k.clock().now_ns()));
  std::string err;
  if (!m.shutdown(&err)) {
    std::fprintf(stderr, "tessivo: the registry was not saved: %s\n", err.c_str());
    return 1;
  }
  std::printf("registry saved: %s\n", m.registry_file().c_str());
  return 0;
}

// demo [RIG] [--dir DIR], in any order.
int DemoCommand(const std::vector<std::string>& args) {
  std::string rig = "default";
  std::filesystem::path dir;
  bool have_rig = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir") {
      if (i + 1 == args.size()) {
        std::fputs("tessivo: --dir needs a directory\n", stderr);
        return 2;
      }
      dir = args[++i];
    } else if (!have_rig && (args[i].empty() || args[i][0] != '-')) {
      rig = args[i], have_rig = true;
    } else {
      std::fprintf(stderr, "tessivo: demo: unexpected '%s' (usage: tessivo demo [RIG] [--dir DIR])\n", args[i].c_str());
      return 2;
    }
  }
  const int rc = Demo(rig, dir);
  if (rig != "tv" || rc != 0) return rc;
  // The televisions: after the TV encoder's set, a component-video set on a board of its own (its own
  // machine directory, beside the first one's or under --dir).
  std::printf("\n\nThe component-video rig\n\n");
  return Demo("component", dir.empty() ? dir : dir / "component");
}

// tool [RIG] [SCRIPT] [--dir DIR], in any order (the first plain argument is the rig).
int ToolCommand(const std::vector<std::string>& args) {
  std::string rig = "default", script_file;
  std::filesystem::path dir;
  int plain = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir") {
      if (i + 1 == args.size()) {
        std::fputs("tessivo: --dir needs a directory\n", stderr);
        return 2;
      }
      dir = args[++i];
    } else if (plain < 2 && (args[i].empty() || args[i][0] != '-')) {
      (plain++ ? script_file : rig) = args[i];
    } else {
      std::fprintf(stderr, "tessivo: tool: unexpected '%s' (usage: tessivo tool [RIG] [SCRIPT] [--dir DIR])\n",
                   args[i].c_str());
      return 2;
    }
  }
  std::string script;
  if (!script_file.empty()) {
    FILE* f = std::fopen(script_file.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "tessivo: tool: cannot read the script '%s'\n", script_file.c_str());
      return 2;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) script.append(buf, n);
    std::fclose(f);
  }
  sim::hw::RigDesc desc = sim::machine::ResolveRig(rig);
  if (dir.empty()) dir = std::filesystem::path("machine") / sim::machine::RigShortName(rig);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  dir = std::filesystem::absolute(dir);
  std::printf("machine directory: %s\n", dir.c_str());
  // The tool's restart prompt answered Yes restarts the machine; the script goes on after the boot.
  const tessivo::ToolSession session = tessivo::RunToolSession(desc, dir, script);
  std::fputs(tessivo::FormatToolSession(session).c_str(), stdout);
  const tessivo::ToolBoot& last = session.boots.back();
  if (!last.ran) {
    std::fputs("tessivo: tool: the drivers did not come up far enough to run the tool\n", stderr);
    return 1;
  }
  if (!last.shutdown_error.empty()) {
    std::fprintf(stderr, "tessivo: the registry was not saved: %s\n", last.shutdown_error.c_str());
    return 1;
  }
  std::printf("registry saved: %s\n", (dir / sim::nt::kRegistryFileName).c_str());
  bool ok = true;
  for (const tessivo::ToolBoot& b : session.boots) ok = ok && b.run.started && b.run.failure.empty();
  return ok ? 0 : 1;
}

int Rig(const std::vector<std::string>& args) {
  std::string sub = args.empty() ? "show" : args[0];
  if (sub != "show" && sub != "json") {
    std::fprintf(stderr, "tessivo: unknown rig command '%s' (show or json)\n", sub.c_str());
    return 2;
  }
  if (args.size() > 2) {
    std::fprintf(stderr, "tessivo: rig %s takes one rig at most\n", sub.c_str());
    return 2;
  }
  sim::hw::RigDesc rig = sim::machine::ResolveRig(args.size() > 1 ? args[1] : "default");
  std::fputs(sub == "show" ? sim::machine::DescribeRig(rig).c_str() : sim::machine::RigToJson(rig).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessivo::KeepFreedHostMemory();
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (cmd == "demo") return DemoCommand(args);
    if (cmd == "rig") return Rig(args);
    if (cmd == "tool") return ToolCommand(args);
  } catch (const sim::machine::RigError& e) {
    // A rig that cannot be read is an input error, as a bad argument is.
    std::fprintf(stderr, "tessivo: %s\n", e.what());
    return 2;
  } catch (const sim::nt::BugCheckError& e) {
    std::fprintf(stderr, "tessivo: the machine stopped: %s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    // A machine directory whose registry cannot be read, a screenshot that cannot be written.
    std::fprintf(stderr, "tessivo: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "tessivo: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return 2;
}
