// What the object hands on, through doubles of the routines it calls: the newer legacy
// power table's level conversion, the PLL writes and memory-controller steps of the ROM's lists, and the
// memory-ready wait of the register table.
#include <array>
#include <cstring>

#include "gco_kit.h"

namespace {
unsigned g_conversions = 0;
std::vector<std::vector<ULONG>> g_calls;  // {routine, arguments...}: 1 PLL write, 2 memory-ready wait, 3 MC step
}  // namespace

void vGCOWritePllRegister(PVOID, ULONG index, ULONG value, ULONG keep) { g_calls.push_back({1, index, value, keep}); }
void vGCOWaitMemoryReadyTimed(PVOID, ULONG us) { g_calls.push_back({2, us}); }
void vGCORunRomMemoryControllerStep(PVOID, ULONG id, ULONG first, ULONG second) {
  g_calls.push_back({3, id, first, second});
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
  // Levels {flags, memory clock, engine clock, refresh}.
  std::vector<UCHAR> Rom(std::vector<std::array<ULONG, 4>> levels, UCHAR revision = 5) {
    RomRecipe recipe;
    for (const auto& l : levels)
      recipe.power_levels.push_back(
          {.flags = USHORT(l[0]), .memory_clock = l[1], .engine_clock = l[2], .refresh = UCHAR(l[3])});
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
  EXPECT_EQ(+st->aLevels[2].ulMemoryClock, 15000u);
  EXPECT_EQ(+st->aLevels[3].ulEngineClock, 10000u);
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
  std::vector<std::array<ULONG, 4>> eight(8, {0x80, 20000, 20000, 2});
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

TEST_F(PowerTable2, RomListsHandTheirEntriesOn) {
  using namespace sim::hw::rom::init;
  std::vector<UCHAR> image(4096, 0);
  image[2] = 8;
  auto put = [&](std::size_t at, const std::vector<UCHAR>& b) {
    std::copy(b.begin(), b.end(), image.begin() + long(at));
  };
  // PLL list: {register, keep, value}, 255 ends.
  put(0x200, {7, 0xFF, 0, 0, 0, 0x34, 0x12, 0, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0, 255, 1, 2});
  // Indexed list: {id, two values}, 255 ends.
  put(0x300, {38, 1, 0, 0, 0, 2, 0, 0, 0, 255});
  // Register table: a memory-ready wait (low bits 9) and an entry of type 5 with other low bits.
  put(0x400, Cat({Wait(9), Wait(8), Write(300, 1), End()}));
  GCO_STATE* st = State(image);
  g_calls.clear();
  vGCORunRomPllList(st, 0x200);
  vGCORunRomIndexedList(st, 0x300);
  vGCORunRomRegisterTable(st, 0x400);
  const std::vector<std::vector<ULONG>> want = {{1, 7, 0x1234, 0xFF}, {1, 9, 1, 0}, {3, 38, 1, 2}, {2, 0}};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(UseBoard("zel-d2").chip().peek(300), 1u) << "the type-5 entries are 4 bytes whatever their low bits";
  UseBoard("zel-d2").chip().poke(300, 0);
  // A list running off the image: nothing of the cut entry.
  g_calls.clear();
  put(4096 - 12, {5, 1, 0, 0, 0, 2, 0, 0, 0, 6, 1, 0});
  vGCORunRomPllList(st, 4096 - 12);
  EXPECT_EQ(g_calls, (std::vector<std::vector<ULONG>>{{1, 5, 2, 1}}));
}

}  // namespace
}  // namespace gco_test
