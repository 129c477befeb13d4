// Layout files through the tool's layout load, on three displays whose drivers are doubles: every key of
// every section written with a value of its kind, one it must refuse, text, or nothing. A load leaves
// exactly one display primary (attached, and the tool's primary), or it is refused and the display table
// is as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.h"
#include "nt/files.h"
#include "tool_fixture.h"

const fuzz::Program fuzz::kProgram{"layout_fuzz", 5000, "layout files (.dlf) through the tool's layout load"};

namespace {

using tilewain_test::FakeDriver;
using tilewain_test::TorquineDisplay;

constexpr char kFile[] = "C:\\Program Files\\Tilewain\\fuzz.dlf";
constexpr int kDisplays = 3;

const char* const kKeys[] = {"PositionX", "PositionY", "PelsWidth", "PelsHeight", "BitsPerPel", "DisplayFrequency",
                             "Rotation", "Attachment", "Brightness", "Color", "Contrast", "ScreenPosVertical",
                             "ScreenPosHorizontal", "ScreenSizeVertical", "ScreenSizeHorizontal", "VideoFormat"};
const char* const kValues[] = {"0", "1", "2", "3", "4", "-1", "-2", "640", "1024", "768", "32", "8", "60", "85",
                               "65535", "2147483647", "2147483648", "4294967295", "4294967296", "99999999999",
                               "-2147483648", "", " 2", "2x", "abc", "0x10", "1e3", "+1"};

class LayoutFuzz : public tilewain_test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::vector<tilewain_test::DisplayDesc> devices;
    for (int i = 0; i < kDisplays; ++i) {
      devices.push_back(TorquineDisplay(drivers[i], i, i < 2, {LONG(1024 * i), 0}));
      devices.back().modes.push_back({800, 600, 32, 60});
    }
    devices[0].primary = true;
    Devices(devices);
    Run([] { ScanDisplays(); });
    ASSERT_EQ(DisplayCount, kDisplays);
  }

  // The file written afresh: each key of each section given a value, or left out; now and then the
  // text itself changed (a line cut, a bracket lost, bytes of any kind).
  std::string WriteFile(fuzz::Rng& rng) {
    auto pick = [&]() -> std::string {
      if (rng.chance(3)) return {};  // the key left out
      return kValues[rng.below(std::size(kValues))];
    };
    std::string text = "[Global]\r\n";
    if (!rng.chance(8))
      text += "DisplayCount=" + (rng.chance(4) ? pick() : std::to_string(1 + rng.below(kDisplays + 1))) + "\r\n";
    for (int s = 1; s <= kDisplays + 1; ++s) {
      text += "[Display" + std::to_string(s) + "]\r\n";
      for (const char* key : kKeys) {
        // Attachment mostly takes its own values, so that loads get far.
        std::string value = !std::strcmp(key, "Attachment") && rng.chance(2) ? std::to_string(rng.below(3)) : pick();
        if (!value.empty() || rng.chance(8)) text += std::string(key) + "=" + value + "\r\n";
      }
    }
    if (rng.chance(8)) {
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      bytes = fuzz::Mutated(rng, std::move(bytes), 1 << 16);
      text.assign(bytes.begin(), bytes.end());
    }
    std::ofstream(kernel.files().drive_c() / "Program Files" / "Tilewain" / "fuzz.dlf", std::ios::binary) << text;
    return text;
  }

  std::shared_ptr<FakeDriver> drivers[kDisplays] = {std::make_shared<FakeDriver>(), std::make_shared<FakeDriver>(),
                                                    std::make_shared<FakeDriver>()};
};

TEST_F(LayoutFuzz, ALoadLeavesOnePrimaryOrChangesNothing) {
  fuzz::Rng rng(fuzz::Opts().seed);
  std::uint64_t loaded = 0, refused = 0;
  for (std::uint64_t i = 0; i < fuzz::Opts().count; ++i) {
    const std::string shown = WriteFile(rng);
    if (fuzz::Opts().verbose) std::printf("%llu: %s\n", static_cast<unsigned long long>(i), shown.c_str());
    SCOPED_TRACE("input " + std::to_string(i) + ": " + shown);
    const std::vector<BYTE> before(reinterpret_cast<const BYTE*>(DisplayTable),
                                   reinterpret_cast<const BYTE*>(DisplayTable + DisplayCount));
    const int primaryBefore = PrimaryDisplay;
    BOOL result = FALSE;
    Run([&result] { result = LoadLayoutFile(kFile); });
    ASSERT_TRUE(Finished());
    if (!result) {
      ++refused;
      ASSERT_EQ(std::memcmp(before.data(), DisplayTable, before.size()), 0) << "a refused load changed the table";
      ASSERT_EQ(PrimaryDisplay, primaryBefore);
      continue;
    }
    ++loaded;
    int primaries = 0, attached = 0;
    for (int d = 0; d < DisplayCount; ++d) {
      const DWORD flags = DisplayTable[d].Device.StateFlags;
      if (flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ++attached;
      if (!(flags & DISPLAY_DEVICE_PRIMARY_DEVICE)) continue;
      ++primaries;
      ASSERT_EQ(PrimaryDisplay, d) << "the tool's primary is another display than the one flagged";
      ASSERT_TRUE(flags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) << "a primary that is not attached";
    }
    ASSERT_EQ(primaries, 1);
    ASSERT_GE(attached, 1);
    for (int d = 0; d < DisplayCount; ++d) ASSERT_LE(DisplayTable[d].PendingRotation, 3u);
  }
  fuzz::Summary(std::to_string(loaded) + " loaded with one primary, " + std::to_string(refused) +
                " refused with the table unchanged");
}

}  // namespace
