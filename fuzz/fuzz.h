// What the fuzz programs share: their options (a seed and a count of inputs), a seeded random source, byte
// mutations of a seed input, and the report of a failing input. Each program is one test of the test
// framework run by fuzz_main.cpp, so a fixture sets up the machine and a failure names the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t count = 0;  // inputs to run
  bool verbose = false;     // one line an input
};
// The options the command line gave (--seed=N, --count=N, --verbose).
const Options& Opts();

// What a program is: its name, the inputs a run takes when --count is not given, and what it fuzzes.
struct Program {
  const char* name;
  std::uint64_t default_count;
  const char* what;
};
// Defined once by every fuzz program.
extern const Program kProgram;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t next() { return engine_(); }
  // 0 <= n < bound (0 when bound is 0).
  std::uint64_t below(std::uint64_t bound) { return bound ? engine_() % bound : 0; }
  bool chance(unsigned in) { return below(in) == 0; }  // one chance in `in`
  template <typename T>
  const T& pick(std::span<const T> from) { return from[below(from.size())]; }
  // A value a field may well be checked against: 0, 1, all ones, powers of two and their neighbours,
  // small numbers, or anything.
  std::uint32_t interesting32();

 private:
  std::mt19937_64 engine_;
};

// The seed input changed a few times: bits flipped, bytes and dwords set to values fields are checked
// against, ranges copied, inserted or cut; the result keeps to at most `most` bytes.
std::vector<std::uint8_t> Mutated(Rng& rng, std::vector<std::uint8_t> data, std::size_t most);

// The first bytes of an input in hex, for a report.
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t most = 96);

// The summary line a program prints at its end: "<name>: N inputs (seed S): <what they came to>".
void Summary(const std::string& outcome);

}  // namespace fuzz
