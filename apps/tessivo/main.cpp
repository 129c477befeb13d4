// tessivo: boots a simulated PC with the Tessivo drivers and shows what its monitors show.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "machine/rig.h"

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
  sim::nt::Config cfg;
  cfg.machine_dir = std::filesystem::absolute(dir);
  sim::nt::Kernel k(cfg);
  std::printf("machine directory: %s\n", k.config().machine_dir.c_str());
  std::printf("processors: %u\n", k.cpu().count());
  std::printf("memory: %llu MB below 4 GB, %llu MB above\n",
              static_cast<unsigned long long>(k.config().ram_below_4g >> 20),
              static_cast<unsigned long long>(k.config().ram_above_4g >> 20));
  std::printf("system: version %u.%u build %u\n", k.config().os_major, k.config().os_minor, k.config().os_build);
  std::printf("virtual time at shut-down: %llu ns\n", static_cast<unsigned long long>(k.clock().now_ns()));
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
