// EDIDs through the display layer: built monitors' EDIDs (with and without an extension block) changed byte
// by byte, their checksums mostly made right again so the changes get past them, then read bit by bit over
// the CRT's DDC wires while the layer starts, parsed, put into the mode table and handed back to the system.
// The same bytes go through the rig's EDID file reader. Nothing may read or write past what it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "dal/dal_request.h"
#include "dal/tests/dal_kit.h"
#include "fuzz.h"
#include "hw/edid.h"

const fuzz::Program fuzz::kProgram{"edid_fuzz", 4000, "EDIDs through the display layer and the EDID file reader"};

namespace {

using namespace dal_kit;

std::vector<std::vector<std::uint8_t>> Seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  seeds.push_back(StandardEdid(1280, 1024, 60));
  seeds.push_back(StandardEdid(1920, 1200, 60, true));
  sim::hw::EdidBuilder b;
  b.manufacturer("KIT").product(0x2222).size_cm(50, 30).preferred_timing(true);
  b.detailed(sim::hw::TimingFor(1600, 1200, 60)).name("Kit Extended").range_limits(48, 85, 30, 96, 170);
  b.standard(1024, 768, 85).standard(1280, 1024, 75);
  b.cea_extension({sim::hw::TimingFor(1280, 720, 60), sim::hw::TimingFor(1920, 1080, 30)});
  seeds.push_back(b.build());
  sim::hw::EdidBuilder two;
  two.version(2, 0).detailed(sim::hw::TimingFor(1024, 768, 75));
  seeds.push_back(two.build());
  return seeds;
}

// Every whole 128-byte block's sum made 0 again (the changes then reach what the checksum guards).
void FixChecksums(std::vector<std::uint8_t>& e) {
  for (std::size_t block = 0; block + 128 <= e.size(); block += 128) {
    unsigned sum = 0;
    for (std::size_t i = block; i < block + 127; ++i) sum += e[i];
    e[block + 127] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  }
}

TEST(EdidFuzz, TheLayerReadsParsesAndHandsBackAnyEdid) {
  const auto seeds = Seeds();
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("edid_fuzz." + std::to_string(getpid()) + ".bin");
  fuzz::Rng rng(fuzz::Opts().seed);
  std::uint64_t valid = 0, files = 0;
  for (std::uint64_t i = 0; i < fuzz::Opts().count; ++i) {
    std::vector<std::uint8_t> edid = fuzz::Mutated(rng, seeds[rng.below(seeds.size())], 512);
    if (rng.below(4) && edid.size() >= 8) {
      static const std::uint8_t kHeader[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
      if (rng.below(3)) std::copy(std::begin(kHeader), std::end(kHeader), edid.begin());
      if (edid.size() > 126 && rng.chance(2)) edid[126] = static_cast<std::uint8_t>(rng.below(4));  // extensions
      FixChecksums(edid);
    }
    if (fuzz::Opts().verbose) std::printf("%llu: %s\n", static_cast<unsigned long long>(i), fuzz::Hex(edid, 512).c_str());
    SCOPED_TRACE("input " + std::to_string(i) + ": " + fuzz::Hex(edid, 512));

    Reset();
    UseCrtLcdTv();
    AttachDdc(K().displays[0], MakeDdcLine(edid));
    Layer layer;
    ASSERT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    if (inst->aDisplays[0].ulFlags & DAL_DISPLAY_F_EDID_VALID) ++valid;
    // The EDID as the system asks for it: the request's reply, and a child descriptor's buffer of any size.
    std::vector<UCHAR> request(16, 0), reply(280 + 64, 0xA5);
    const DAL_REQUEST header{16, DALREQ_DISPLAY_GET_EDID, 0, 0};
    std::memcpy(request.data(), &header, sizeof header);
    ULONG written = 0;
    ulDALRequest(layer.raw(), reinterpret_cast<const DAL_REQUEST*>(request.data()), 16, reply.data(), 280, &written);
    ASSERT_LE(written, 280u);
    for (std::size_t k = 280; k < reply.size(); ++k) ASSERT_EQ(reply[k], 0xA5) << "written past the reply";
    const ULONG length = static_cast<ULONG>(rng.below(300));
    std::vector<UCHAR> child(length + 64, 0xA5);
    bDALGetDisplayEdid(layer.raw(), 0, 0, child.data(), length);
    for (std::size_t k = length; k < child.size(); ++k) ASSERT_EQ(child[k], 0xA5) << "written past the buffer";
    // The modes it brought, as the system lists them.
    std::vector<VIDEO_MODE_INFORMATION> modes(DAL_MODE_TABLE_ENTRIES + 1);
    ASSERT_LE(ulDALGetVideoModes(layer.raw(), modes.data(), DAL_MODE_TABLE_ENTRIES), DAL_MODE_TABLE_ENTRIES);

    // The same bytes as a rig's EDID file: read whole, or refused with what is wrong.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(edid.data()),
                                                static_cast<std::streamsize>(edid.size()));
    try {
      const std::vector<std::uint8_t> back = sim::hw::LoadEdidFile(file);
      ASSERT_EQ(back, edid);
      ++files;
    } catch (const std::runtime_error& e) {
      ASSERT_EQ(std::string(e.what()).rfind(file.string() + ": ", 0), 0u) << e.what();
    }
  }
  std::filesystem::remove(file);
  fuzz::Summary(std::to_string(valid) + " taken as the monitor's EDID, " + std::to_string(files) +
                " read as EDID files");
}

}  // namespace
