/*
 * Supplies the random values, input mutations and report text that the fuzz programs share.
 * Mutated draws its choices, positions and bytes from the caller's Rng and takes its dwords from
 * interesting32, so the order of draws is part of what a seed reproduces: adding or moving one
 * changes the inputs that follow. Hex and Summary only format results.
 */
#include "fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fuzz {

std::uint32_t Rng::interesting32() {
  switch (below(8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 0xFFFFFFFFu;
    case 3: {
      const std::uint32_t p = 1u << below(32);
      // With p = 1 the three outcomes are 0, 1 and 2; with p = 0x80000000 they are 0x7FFFFFFF,
      // 0x80000000 and 0x80000001, so nothing wraps.
      return p + static_cast<std::uint32_t>(below(3)) - 1;  // a power of two, or a neighbour
    }
    case 4: return 0x80000000u;
    case 5: return static_cast<std::uint32_t>(below(64));
    case 6: return static_cast<std::uint32_t>(below(0x1000));
    default: return static_cast<std::uint32_t>(next());
  }
}

std::vector<std::uint8_t> Mutated(Rng& rng, std::vector<std::uint8_t> data, std::size_t most) {
  const unsigned steps = 1 + static_cast<unsigned>(rng.below(4));
  for (unsigned s = 0; s < steps; ++s) {
    const std::size_t n = data.size();
    // Empty data can only take case 0, since the other cases index existing bytes or draw a
    // position below n.
    switch (rng.below(n ? 7 : 1)) {
      case 0: {  // insert a few random bytes
        const std::size_t at = rng.below(n + 1), count = 1 + rng.below(8);
        std::vector<std::uint8_t> bytes(count);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.next());
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 1:  // flip a bit
        data[rng.below(n)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 2:  // a random byte
        data[rng.below(n)] = static_cast<std::uint8_t>(rng.next());
        break;
      case 3: {  // a dword a field may be checked against
        // Too short for a dword: the step is spent without a change. Otherwise offsets run from 0
        // to n - 4.
        if (n < 4) break;
        const std::uint32_t v = rng.interesting32();
        std::memcpy(data.data() + rng.below(n - 3), &v, 4);
        break;
      }
      case 4: {  // cut a range
        const std::size_t at = rng.below(n), count = 1 + rng.below(std::min<std::size_t>(n - at, 16));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 5: {  // copy a range over another place
        const std::size_t from = rng.below(n), to = rng.below(n);
        // The later of the two positions limits the count: n = 10, from = 2, to = 7 allows at most
        // 3 bytes. The ranges may overlap, hence memmove.
        const std::size_t count = 1 + rng.below(std::min<std::size_t>(n - std::max(from, to), 16));
        std::memmove(data.data() + to, data.data() + from, count);
        break;
      }
      default:  // cut the end
        // The new length is below n, so at least one byte goes and the data may become empty.
        data.resize(rng.below(n));
        break;
    }
  }
  // Applied once after the steps, as insertions can add up to 32 bytes in total.
  if (data.size() > most) data.resize(most);
  return data;
}

std::string Hex(std::span<const std::uint8_t> bytes, std::size_t most) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    out += (i ? " " : "") + std::string(b);
  }
  if (bytes.size() > most) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

void Summary(const std::string& outcome) {
  std::printf("%s: %llu inputs (seed %llu): %s\n", kProgram.name, static_cast<unsigned long long>(Opts().count),
              static_cast<unsigned long long>(Opts().seed), outcome.c_str());
  std::fflush(stdout);
}

}  // namespace fuzz
