// Instructions per call outside the chip model, for `make bench-instructions`: the benchmark runs under
// callgrind with collection off at start and TESSIVO_CALLGRIND_OUT naming callgrind's output file. Each
// measured call is bracketed (the chip model's own work on the thread left out, hw/instruction_count.h),
// then the counts are dumped and read back from the dump's totals line.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(what) ((void)(what))
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "hw/instruction_count.h"

namespace bench_ic {

// Where callgrind writes its dumps (nothing outside callgrind).
inline std::optional<std::string> DumpFile() {
  const char* out = std::getenv("TESSIVO_CALLGRIND_OUT");
  if (!out || !*out || !sim::hw::InstructionCountAvailable()) return std::nullopt;
  return std::string(out);
}

// Instructions counted since the last dump: dumps them and reads the dump's totals line.
inline std::optional<std::uint64_t> DumpAndRead(const std::string& out, const std::string& what) {
  static unsigned dumps = 0;  // callgrind numbers the dumps of a run from 1
  CALLGRIND_DUMP_STATS_AT(what.c_str());
  std::ifstream in(out + "." + std::to_string(++dumps));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("totals: ", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  return std::nullopt;
}

// Instructions per call of `op`, `n` calls counted one by one (`between` runs uncounted after each);
// nullopt outside callgrind.
template <class Op, class Between>
std::optional<double> PerCall(const std::string& what, int n, Op&& op, Between&& between) {
  const std::optional<std::string> out = DumpFile();
  if (!out || n <= 0) return std::nullopt;
  DumpAndRead(*out, what + " (before)");  // nothing should be counted yet; starts from zero
  for (int i = 0; i < n; ++i) {
    sim::hw::BeginCountingInstructions();
    op();
    sim::hw::EndCountingInstructions();
    between();
  }
  const std::optional<std::uint64_t> total = DumpAndRead(*out, what);
  if (!total) return std::nullopt;
  return double(*total) / n;
}

// `accelerated` / `baseline` when both were counted.
inline std::optional<double> Ratio(std::optional<double> accelerated, std::optional<double> baseline) {
  if (!accelerated || !baseline || *baseline <= 0) return std::nullopt;
  return *accelerated / *baseline;
}

}  // namespace bench_ic
