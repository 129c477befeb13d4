// The overlay's mode restriction and the display-type index.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_overlay_modes.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

TEST(DalOverlayTypeIndex, MostImportantTypeOfACombination) {
  const struct {
    ULONG types, index;
  } cases[] = {{0x11, 0}, {0x10, 4}, {0x00, 0}, {0x2A, 1}, {0x01, 0}, {0x41, 6}, {0x44, 6},
               {0x0C, 2}, {0x28, 3}, {0x30, 5}, {0x7F, 1}};
  for (const auto& c : cases) EXPECT_EQ(ulDALDisplayTypeIndex(c.types), c.index) << std::hex << c.types;
}

// Displays: 0 CRT, 1 component video, 2 a TV that carries the overlay at 480 or 432 lines only.
class DalOverlayModes : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeDisplay tv = MakeDisplay("KITTV", DAL_DISPLAY_TV);
    tv.display_flags = GDO_DISPLAY_FLAG_OVERLAY_LINES;
    // The CRT offers device-data kind 5 in its option word (bits 0x10 and 0x20), which says nothing of
    // the overlay's lines.
    FakeDisplay crt = MakeDisplay("KITCRT", DAL_DISPLAY_CRT);
    crt.option_caps = GDO_OPTCAP_KIND5_DIRECT | GDO_OPTCAP_KIND5;
    K().displays = {crt, MakeDisplay("KITCV", DAL_DISPLAY_CV), tv};
    ASSERT_TRUE(layer.Initialize());
    ASSERT_EQ(layer.inst()->ulDisplayCount, 3u);
  }
  Layer layer;
};

TEST_F(DalOverlayModes, RestrictionAppliesOnlyWhileAnOverlayIsAllocated) {
  struct Case {
    const char* name;
    ULONG overlay;  // controllers whose overlay is allocated
    bool cv_rule;
    DAL_MODE modes[2];
    UCHAR masks[2];
    BOOL allowed;
  } cases[] = {
      {"no overlay", 0, true, {Mode(720, 480, 32, 60), {}}, {0x2, 0}, TRUE},
      {"component video 480p60", 0x1, true, {Mode(720, 480, 32, 60), {}}, {0x2, 0}, FALSE},
      {"432 lines progressive", 0x1, true, {Mode(640, 432, 32, 60), {}}, {0x2, 0}, FALSE},
      {"without the rule", 0x1, false, {Mode(720, 480, 32, 60), {}}, {0x2, 0}, TRUE},
      {"interlaced", 0x1, true, {Mode(720, 480, 32, 60, 0x1), {}}, {0x2, 0}, TRUE},
      {"below 59 Hz", 0x1, true, {Mode(720, 480, 32, 50), {}}, {0x2, 0}, TRUE},
      {"other lines", 0x1, true, {Mode(1280, 720, 32, 60), {}}, {0x2, 0}, TRUE},
      {"TV at 600 lines", 0x1, false, {Mode(800, 600, 32, 60), {}}, {0x4, 0}, FALSE},
      {"TV at 480 lines", 0x1, false, {Mode(640, 480, 32, 60), {}}, {0x4, 0}, TRUE},
      {"TV at 432 lines", 0x1, false, {Mode(640, 432, 32, 60), {}}, {0x4, 0}, TRUE},
      {"CRT at any size", 0x1, true, {Mode(1024, 768, 32, 85), {}}, {0x1, 0}, TRUE},
      // Every entry is checked once any entry's controller has the overlay.
      {"other controller's TV", 0x1, false, {Mode(1024, 768, 32, 85), Mode(800, 600, 32, 60)}, {0x1, 0x4}, FALSE},
      // An overlay on a controller the change leaves alone restricts nothing.
      {"overlay on an idle controller", 0x2, true, {Mode(720, 480, 32, 60), {}}, {0x2, 0}, TRUE},
  };
  DAL_INSTANCE* inst = layer.inst();
  for (const Case& c : cases) {
    for (ULONG k = 0; k < 2; ++k)
      inst->aControllers[k].ulOverlayState = (c.overlay >> k) & 1 ? DAL_OVERLAY_ALLOCATED : 0;
    vDALSetRule(inst, DAL_RULE{4, 0x8}, c.cv_rule);
    UCHAR record[2 * DAL_OVERLAY_ENTRY_BYTES] = {};
    for (ULONG k = 0; k < 2; ++k) {
      std::memcpy(record + DAL_OVERLAY_ENTRY_BYTES * k, &c.modes[k], sizeof(DAL_MODE));
      record[DAL_OVERLAY_ENTRY_BYTES * k + 20] = c.masks[k];
    }
    EXPECT_EQ(bDALCheckOverlayModes(inst, record), c.allowed) << c.name;
  }
}

}  // namespace
