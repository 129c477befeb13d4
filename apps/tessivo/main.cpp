// tessivo: boots a simulated PC with the Tessivo drivers and shows what its monitors show.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver_boot.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "machine/test_pattern.h"
#include "hw/engine/cp.h"
#include "hw/scanout.h"
#include <algorithm>

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: tessivo <command> [options]\n"
      "\n"
      "commands:\n"
      "  demo [DIR]     boot the default machine in DIR (default: ./machine), report, shut down\n"
      "  rig show [FILE]  describe the rig in FILE (default: the built-in rig)\n"
      "  rig json [FILE]  print the rig as JSON (a starting point for a rig file of your own)\n"
      "  --help         this text\n",
      out);
}

int Demo(const std::filesystem::path& dir) {
  sim::hw::RigDesc rig = sim::hw::DefaultRig();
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
  std::fputs(tessivo::FormatBootReport(tessivo::BootDrivers(m)).c_str(), stdout);
  std::printf("\nStart-up ends there, and the display drivers are not built yet, so the demo programs each\n"
              "controller itself, through the registers, and draws a test pattern into each frame buffer:\n");
  static const std::uint32_t tints[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040};
  unsigned n = 0;
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    sim::hw::Chip& chip = m.pc().chip(i);
    unsigned next_controller = 0;
    for (sim::hw::Output o : sim::hw::kAllOutputs) {
      if (!chip.monitor(o)) continue;
      unsigned ctl = std::min(next_controller++, chip.controller_count() - 1);
      sim::machine::PatternResult r;
      if (!sim::machine::ShowTestPattern(chip, o, ctl, tints[n++ % 4], &r, [&k] { k.clock().advance(1000); })) {
        std::printf("  %s %s: not shown (no controller left for it, or its mode does not fit the controller or\n"
                    "    the frame buffer)\n",
                    chip.name().c_str(), std::string(sim::hw::to_string(o)).c_str());
        continue;
      }
      sim::hw::ControllerTiming t = chip.timing(ctl);
      std::printf("  %s %-4s controller %u: %ux%u, 32 bpp, pitch %u, start 0x%X, %.2f MHz, %.1f Hz%s\n",
                  chip.name().c_str(), std::string(sim::hw::to_string(o)).c_str(), ctl, r.width, r.height, r.pitch,
                  r.base, t.pixel_clock_hz / 1e6, 1e9 / double(t.frame_ns), r.pll_settled ? "" : " (PLL did not settle)");
    }
  }
  std::printf("\ncommand processors (no driver feeds them yet):\n");
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    sim::hw::Chip& chip = m.pc().chip(i);
    std::printf("  %s: %s\n", chip.name().c_str(), chip.cp().describe().c_str());
  }
  auto shots = m.screenshots(std::filesystem::absolute(dir) / "screenshots");
  std::printf("\nscreenshots (what each monitor shows):\n");
  for (const auto& s : shots)
    std::printf("  %s%s\n", s.file.c_str(), s.signal ? "" : "  (no signal)");
  std::printf("virtual time at shut-down: %llu ns\n", static_cast<unsigned long long>(k.clock().now_ns()));
  std::string err;
  if (!m.shutdown(&err)) {
    std::fprintf(stderr, "tessivo: the registry was not saved: %s\n", err.c_str());
    return 1;
  }
  std::printf("registry saved: %s\n", m.registry_file().c_str());
  return 0;
}

int Rig(int argc, char** argv) {
  std::string sub = argc > 2 ? argv[2] : "show";
  if (sub != "show" && sub != "json") {
    std::fprintf(stderr, "tessivo: unknown rig command '%s' (show or json)\n", sub.c_str());
    return 2;
  }
  sim::hw::RigDesc rig;
  try {
    rig = argc > 3 ? sim::machine::LoadRig(argv[3]) : sim::hw::DefaultRig();
  } catch (const sim::machine::RigError& e) {
    std::fprintf(stderr, "tessivo: %s\n", e.what());
    return 1;
  }
  std::fputs(sub == "show" ? sim::machine::DescribeRig(rig).c_str() : sim::machine::RigToJson(rig).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  try {
    if (cmd == "demo") return Demo(argc > 2 ? argv[2] : "machine");
    if (cmd == "rig") return Rig(argc, argv);
  } catch (const sim::nt::BugCheckError& e) {
    std::fprintf(stderr, "tessivo: the machine stopped: %s\n", e.what());
    return 3;
  }
  std::fprintf(stderr, "tessivo: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return 2;
}
