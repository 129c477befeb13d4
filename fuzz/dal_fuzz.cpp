// The display layer's requests through the miniport, on the default rig booted with the whole miniport: a
// request record (size, code, index, view) with a payload, as the display drivers forward them for a
// program. Codes of the layer's four families, indices and views mostly small, payloads random with values
// fields are checked against, size fields true or not, replies of any length. No answer may claim more bytes
// than the output holds or write past it, nothing may crash or stop the machine, and the layer still answers
// its version afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "booted_miniport.h"
#include "fuzz.h"

const fuzz::Program fuzz::kProgram{"dal_fuzz", 20000, "the display layer's requests through the miniport"};

namespace {

constexpr ULONG kLayerVersion = 0x110000;  // the layer's version request: {8, version}

std::vector<std::uint8_t> Record(fuzz::Rng& rng, ULONG* code) {
  static const ULONG kFamilies[] = {0x110000, 0x120000, 0x130000, 0x140000};
  *code = rng.chance(16) ? static_cast<ULONG>(rng.next()) : kFamilies[rng.below(4)] | static_cast<ULONG>(rng.below(0x40));
  ULONG length = 16;
  switch (rng.below(4)) {
    case 0: length = static_cast<ULONG>(rng.below(16)); break;
    case 1: length = 16 + 4 * static_cast<ULONG>(rng.below(16)); break;
    case 2: length = 16 + static_cast<ULONG>(rng.below(600)); break;
    default: length = 16 + static_cast<ULONG>(rng.below(4200)); break;
  }
  std::vector<std::uint8_t> in(length);
  for (auto& b : in) b = rng.chance(2) ? 0 : static_cast<std::uint8_t>(rng.next());
  for (ULONG k = 16; k + 4 <= length && rng.chance(2); k += 4 * (1 + static_cast<ULONG>(rng.below(6)))) {
    const std::uint32_t v = rng.interesting32();
    std::memcpy(in.data() + k, &v, 4);
  }
  const ULONG header[4] = {rng.chance(8) ? rng.interesting32() : length, *code,
                           rng.chance(8) ? rng.interesting32() : static_cast<ULONG>(rng.below(8)),
                           rng.chance(8) ? rng.interesting32() : static_cast<ULONG>(rng.below(2))};
  if (length) std::memcpy(in.data(), header, std::min<std::size_t>(length, sizeof header));
  return in;
}

TEST(DalFuzz, TheLayersRequestsAnswerWithinTheirOutput) {
  fuzz::BootedMiniport rig;
  ASSERT_FALSE(rig.adapters.empty());
  fuzz::Rng rng(fuzz::Opts().seed);
  std::uint64_t answered = 0;
  std::map<VP_STATUS, std::uint64_t> statuses;
  for (std::uint64_t i = 0; i < fuzz::Opts().count; ++i) {
    ULONG code = 0;
    const std::vector<std::uint8_t> in = Record(rng, &code);
    const ULONG outLength = rng.chance(8)   ? 0
                            : rng.chance(2) ? static_cast<ULONG>(rng.below(64))
                                            : 512 + static_cast<ULONG>(rng.below(3600));
    sim::nt::vp::Adapter* adapter = rig.adapters[rng.below(rig.adapters.size())];
    const std::string shown = fuzz::Request(i, code, in.size(), outLength, in);
    if (fuzz::Opts().verbose) std::printf("%s\n", shown.c_str());
    SCOPED_TRACE(shown);
    const VP_STATUS status = rig.Send(adapter, IOCTL_MP_DAL_REQUEST, in, outLength);
    ++statuses[status];
    if (status == NO_ERROR) ++answered;
    if (::testing::Test::HasFailure()) return;
  }
  // The layer still serves every adapter.
  for (sim::nt::vp::Adapter* adapter : rig.adapters) {
    const ULONG version[4] = {16, kLayerVersion, 0, 0};
    std::vector<std::uint8_t> in(sizeof version);
    std::memcpy(in.data(), version, sizeof version);
    EXPECT_EQ(rig.Send(adapter, IOCTL_MP_DAL_REQUEST, in, 8), NO_ERROR);
  }
  const std::uint64_t layer = statuses[NO_ERROR] + statuses[ERROR_MORE_DATA];
  fuzz::Summary(std::to_string(layer) + " answered by the layer (" + std::to_string(answered) + " done), " +
                std::to_string(fuzz::Opts().count - layer) + " refused before it; every answer within its output");
}

}  // namespace
