// The power table of the newer legacy form, with a double of the power-level part's entry conversion.
#include <cstring>

#include "gco_kit.h"

namespace {
unsigned g_conversions = 0;
}

// The conversion of a ROM level (the power-level part is not built yet): flags, memory and engine clocks.
BOOL bGCOConvertRomPowerEntry(PVOID, ULONG, const UCHAR* e, GCO_POWER_LEVEL* level, PULONG flags) {
  ++g_conversions;
  std::memset(level, 0, sizeof *level);
  level->usFlags = USHORT(e[0] | e[1] << 8);
  std::memcpy(&level->ulMemoryClock, e + 2, 4);
  std::memcpy(&level->ulEngineClock, e + 6, 4);
  *flags = 0x800;
  return level->ulMemoryClock != 0xDEAD;
}

namespace gco_test {
namespace {

using sim::hw::RomPowerLevel;
using sim::hw::RomRecipe;

class PowerTable2 : public ObjectTest {
 protected:
  // A state reading `image` on the shared legacy board, with `levels` levels known before.
  GCO_STATE* State(std::vector<UCHAR>& image, UCHAR levels = 0) {
    Board& board = UseBoard("zel-d2");
    s = std::make_unique<GCO_STATE>();
    s->Start.AdapterInfo = board.Info();
    s->Start.AdapterInfo.pvRomImage = image.data();
    s->Start.AdapterInfo.pvRomData = image.data() + 1;
    s->ucLevelCount = levels;
    g_conversions = 0;
    return s.get();
  }
  std::vector<UCHAR> Rom(std::vector<RomPowerLevel> levels, UCHAR revision = 5) {
    RomRecipe recipe;
    recipe.power_levels = std::move(levels);
    recipe.power_revision = revision;
    return sim::hw::BuildRom(UseBoard("zel-d2").preset(), recipe);
  }
  // The table's header bytes in the image.
  UCHAR* Header(std::vector<UCHAR>& image) {
    const ULONG h = image[0x48] | image[0x49] << 8;
    return image.data() + (image[h + 104] | image[h + 105] << 8);
  }
  std::unique_ptr<GCO_STATE> s;
};

TEST_F(PowerTable2, LevelsTheModeRegisterListAndRegister180) {
  std::vector<UCHAR> image = Rom({{0x800, 20000, 20000, 2}, {0x80, 15000, 12000, 2}, {0x80, 15000, 10000, 2}});
  UseBoard("zel-d2").chip().poke(180, 0x20);
  GCO_STATE* st = State(image);
  ULONG out[GCO_POWER_TABLE2_WORDS];
  ASSERT_TRUE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(st->ucLevelCount, 3);
  EXPECT_EQ(st->aLevels[2].ulMemoryClock, 15000u);
  EXPECT_EQ(st->aLevels[3].ulEngineClock, 10000u);
  EXPECT_EQ(st->aulLevelFlags[1], 0x800u | 0x10u) << "the first level's flag word gets 0x10 from revision 5 on";
  EXPECT_EQ(out[23], 2u) << "bits 4-5 of register 180";
  EXPECT_EQ(st->ulModeRegisterCount, 2u);
  EXPECT_EQ(st->ausModeRegisterValues[0], 0x0132);
  EXPECT_EQ(st->ausModeRegisterValues[1], 0x0133);
  UseBoard("zel-d2").chip().poke(180, 0x28);
  st = State(image);
  ASSERT_TRUE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(out[23], 0u) << "register 180 bit 3 set";
  UseBoard("zel-d2").chip().poke(180, 0);
}

TEST_F(PowerTable2, CountsAndClocksTheRomRefuses) {
  ULONG out[GCO_POWER_TABLE2_WORDS];
  // A count of 0 is refused before any division.
  std::vector<UCHAR> zero = Rom({{0x800, 20000, 20000, 2}});
  Header(zero)[82] = 0;
  GCO_STATE* st = State(zero);
  EXPECT_FALSE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(g_conversions, 0u);
  // An entry size that does not divide the state data is refused.
  std::vector<UCHAR> odd = Rom({{0x800, 20000, 20000, 2}, {0x80, 15000, 12000, 2}});
  Header(odd)[81] += 1;
  EXPECT_FALSE(bGCOReadLegacyPowerTable2(State(odd), out, GCO_POWER_TABLE2_WORDS));
  // Revision 2 is the older table.
  std::vector<UCHAR> old = Rom({{0x800, 20000, 20000, 2}}, 2);
  EXPECT_FALSE(bGCOReadLegacyPowerTable2(State(old), out, GCO_POWER_TABLE2_WORDS));
  // Nine entries: at most 8 levels are kept (with two known before, 6 more).
  std::vector<RomPowerLevel> eight(8, {0x80, 20000, 20000, 2});
  std::vector<UCHAR> nine = Rom(eight);
  Header(nine)[82] = 9;
  Header(nine)[81] = 5 + 9 * 17;
  st = State(nine);
  ASSERT_TRUE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(st->ucLevelCount, 8);
  st = State(nine, 2);
  ASSERT_TRUE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(st->ucLevelCount, 8);
  EXPECT_EQ(g_conversions, 6u);
  // A changed memory clock outside the ROM's memory-timing ranges resets the count to 1 and stops.
  std::vector<UCHAR> refused = Rom({{0x800, 20000, 20000, 2}, {0x80, 60000, 12000, 2}, {0x80, 20000, 12000, 2}});
  st = State(refused);
  bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS);
  EXPECT_EQ(st->ucLevelCount, 1);
  EXPECT_EQ(g_conversions, 2u);
  // A failed conversion restores the count.
  std::vector<UCHAR> bad = Rom({{0x800, 20000, 20000, 2}, {0x80, 0xDEAD, 12000, 2}});
  st = State(bad, 1);
  EXPECT_FALSE(bGCOReadLegacyPowerTable2(st, out, GCO_POWER_TABLE2_WORDS));
  EXPECT_EQ(st->ucLevelCount, 1);
  // A short output record is refused.
  EXPECT_FALSE(bGCOReadLegacyPowerTable2(State(refused), out, GCO_POWER_TABLE2_WORDS - 1));
}

}  // namespace
}  // namespace gco_test
