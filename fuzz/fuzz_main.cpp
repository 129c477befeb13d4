// The main of every fuzz program: its own options, then the test framework for the rest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"

namespace fuzz {
namespace {

Options g_options;

// Accepts decimal digits only, so signs, spaces and hex are refused, and *out keeps its old value
// on failure.
bool Number(std::string_view text, std::uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the conversion
  // cannot overflow; any longer text is refused, even if leading zeros make it long.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *out = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: %s [--seed=N] [--count=N] [--verbose] [test framework options]\n"
               "  %s\n"
               "  --seed=N   the random source's seed (default 1): the same seed and count run the same inputs\n"
               "  --count=N  inputs to run (default %llu)\n"
               "  --verbose  a line for every input\n",
               kProgram.name, kProgram.what, static_cast<unsigned long long>(kProgram.default_count));
}

}  // namespace

const Options& Opts() { return g_options; }

}  // namespace fuzz

int main(int argc, char** argv) {
  using fuzz::g_options;
  // Set before the arguments are read, so --count replaces it, and an explicit --count=0 stays 0.
  g_options.count = fuzz::kProgram.default_count;
  // The framework expects the program name first, as in argv.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments are taken in order: help ends the run with 0 unless an earlier argument was
    // already refused with 2.
    if (arg == "--help" || arg == "-h") {
      fuzz::Usage(stdout);
      return 0;
    }
    if (arg.starts_with("--seed=")) {
      if (!fuzz::Number(arg.substr(7), &g_options.seed)) {
        std::fprintf(stderr, "%s: --seed takes a whole number\n", fuzz::kProgram.name);
        return 2;
      }
    } else if (arg.starts_with("--count=")) {
      if (!fuzz::Number(arg.substr(8), &g_options.count)) {
        std::fprintf(stderr, "%s: --count takes a whole number\n", fuzz::kProgram.name);
        return 2;
      }
    } else if (arg == "--verbose") {
      g_options.verbose = true;
    } else if (arg.starts_with("--gtest_")) {
      rest.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: unknown argument '%s'\n", fuzz::kProgram.name, argv[i]);
      fuzz::Usage(stderr);
      return 2;
    }
  }
  // Counted before the closing null is added, so n matches argc's convention and rest[n] is null.
  int n = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  testing::InitGoogleTest(&n, rest.data());
  return RUN_ALL_TESTS();
}
