// The register map against a booted chip, the header words and the packet templates by family.
#include "qs_regmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "machine/testing/chip_rig.h"

namespace {

using sim::machine::testing::ChipRig;

// Checks register maps, and the words and packet templates built from them, against a simulated
// chip. Each test builds its maps over the rig's register block, one with the family 50 builder
// and one with the builder for other families. The template tests then hand a map and an options
// record to QS_BuildTemplates and compare the result with literal dwords. The tests share one rig,
// so a register written in one test keeps its value for the next, and a new test should set what
// it reads.
class RegisterMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ChipRig({.chip = "zel-v2", .memory_mb = 32}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static ChipRig* rig_;
};
ChipRig* RegisterMap::rig_ = nullptr;

// Copies n dwords so that a comparison covers length as well as content. The caller's n must not
// exceed the array behind body.
std::vector<ULONG> Body(const ULONG* body, ULONG n) { return {body, body + n}; }

TEST_F(RegisterMap, EntriesAddressTheFamilysRegisters) {
  struct Case {
    ULONG family;
    ULONG position;
    ULONG index;  // QS_NO_REGISTER: absent
  } cases[] = {
      {5, QS_MAP_ENGINE_STATUS, 912},     {50, QS_MAP_ENGINE_STATUS, 1488}, {5, QS_MAP_MICROENGINE_CONTROL, 500},
      {50, QS_MAP_MICROENGINE_CONTROL, 502}, {26, 34, QS_NO_REGISTER},     {50, 34, 504},
      {26, 63, QS_NO_REGISTER},           {50, 63, 6990},                  {50, 64, QS_NO_REGISTER},
      {5, 64, 4274},                      {50, QS_MAP_DISPLAY_STATUS, QS_NO_REGISTER},
      {5, QS_MAP_DISPLAY_STATUS, 255},    {50, 160, QS_NO_REGISTER},       {5, 160, 2081},
  };
  volatile ULONG* block = rig_->registers();
  // The family only picks the builder here. Families 5 and 26 go through the same one, so their
  // rows describe one map: position 34 is absent there but register 504 for family 50, while
  // position 64 is 4274 there and absent for family 50.
  for (const Case& c : cases) {
    QS_REGISTER_MAP map{};
    if (c.family == QS_CHIP_FAMILY_50)
      QS_BuildRegisterMapF50(&map, block);
    else
      QS_BuildRegisterMap(&map, block);
    EXPECT_EQ(QS_MapRegisterIndex(&map, c.position), c.index) << c.family << " " << c.position;
    EXPECT_EQ(QS_MapEntryPresent(&map, c.position), c.index != QS_NO_REGISTER);
  }
  QS_REGISTER_MAP map{};
  QS_BuildRegisterMapF50(&map, block);
  // Position 63 (register 6990) is the last one family 50 fills, so everything from 64 up must be
  // absent. QS_MAP_ENTRIES itself is one past the table and must be answered as absent too.
  for (ULONG k = 64; k < QS_MAP_ENTRIES; ++k) EXPECT_FALSE(QS_MapEntryPresent(&map, k)) << k;
  EXPECT_FALSE(QS_MapEntryPresent(&map, QS_MAP_ENTRIES));
}

TEST_F(RegisterMap, TheAccessorReachesPresentRegistersAndSkipsAbsentOnes) {
  QS_REGISTER_MAP other{}, f50{};
  QS_BuildRegisterMap(&other, rig_->registers());
  QS_BuildRegisterMapF50(&f50, rig_->registers());
  // Write through the map and read through the rig, then the reverse with the other map. Registers
  // 1403 and 1402 for offsets 3 and 2 show that both maps place the first scratch register at
  // 1400.
  QS_WriteMapRegister(&other, QS_MAP_SCRATCH_0 + 3, 0x1234ABCD);
  EXPECT_EQ(rig_->read(1403), 0x1234ABCDu);
  rig_->write(1402, 0x600DF00D);
  EXPECT_EQ(QS_ReadMapRegister(&f50, QS_MAP_SCRATCH_0 + 2), 0x600DF00Du);
  // Family 50 has no display-status or AGP-window register: reads give 0, writes go nowhere.
  for (ULONG k : {ULONG{QS_MAP_DISPLAY_STATUS}, ULONG{QS_MAP_DISPLAY_STATUS + 1}, ULONG{QS_MAP_AGP_WINDOW_LOW},
                  ULONG{QS_MAP_AGP_WINDOW_HIGH}, ULONG{QS_MAP_ENTRIES + 5}}) {
    // The last position in the list, QS_MAP_ENTRIES + 5, lies outside the table, so the accessors
    // must handle an out-of-range position like an absent entry.
    QS_WriteMapRegister(&f50, k, 0xFFFFFFFF);
    EXPECT_EQ(QS_ReadMapRegister(&f50, k), 0u) << k;
  }
  EXPECT_EQ(QS_ReadMapRegister(nullptr, QS_MAP_SCRATCH_0), 0u);
}

TEST_F(RegisterMap, HeaderWordsByFamily) {
  QS_REGISTER_MAP other{}, f50{};
  QS_BuildRegisterMap(&other, rig_->registers());
  QS_BuildRegisterMapF50(&f50, rig_->registers());
  struct Case {
    ULONG family;
    const QS_REGISTER_MAP* map;
    std::vector<ULONG> words;  // W0-W18
  } cases[] = {
      {5, &other, {2492, 0x10000000, 0x70000000, 0x76000000, 0, 1846, 0xC000FF00, 0x7FF, 16, 0, 1, 1, 3,
                   0x8000 | 480, 456 | 0x20000, 0xC000FF00, 0x8000 | 17, 1402 | 0x10000, 462 | 0x10000}},
      {26, &other, {4340, 0xFFFE, 0xFFFE, 2, 0xFFFF, 4332, 5011, 0x1FFF, 13, 0xB405A0, 1, 4, 4,
                    0x8000 | 480, 456 | 0x20000, 0xC000FF00, 0x8000 | 17, 1402 | 0x10000, 462 | 0x10000}},
      {50, &f50, {8323, 0xFFFE, 0xFFFE, 2, 0xFFFF, 8324, 0xC000FF00, 0x3FFF, 16, 0, 0, 4, 4, 0xC000FF00,
                  0xC000FF00, 0x8000 | 2573, 0x8000 | 499, 0xC000FF00, 460 | 0x10000}},
      // A family without a group row keeps the absent form, W11 and W12 stay 0.
      {61, &other, {0xC000FF00, 0xC000FF00, 0xC000FF00, 0xC000FF00, 0xC000FF00, 0xC000FF00, 0xC000FF00,
                    0xC000FF00, 0xC000FF00, 0xC000FF00, 0xC000FF00, 0, 0, 0x8000 | 480, 456 | 0x20000,
                    0xC000FF00, 0x8000 | 17, 1402 | 0x10000, 462 | 0x10000}},
      // Words built from absent entries take the absent form of their kind.
      {5, &f50, {0xC000FF00, 0x10000000, 0x70000000, 0x76000000, 0, 0xC000FF00, 0xC000FF00, 0x7FF, 16, 0, 1, 1,
                 3, 0xFF00, 0xC002FF00, 0xC000FF00, 0xFF00, 1402 | 0x10000, 0xC000FF00}},
  };
  // Family and map are chosen separately, which shows where each word comes from. Family 5 on the
  // family 50 map keeps constants such as W1 0x10000000 and W7 0x7FF, but W0 and W5, 2492 and 1846
  // on its own map, turn into 0xC000FF00. W17 survives because both maps have register 1402.
  for (const Case& c : cases) {
    QS_TEMPLATES t{};
    QS_TEMPLATE_OPTIONS o{.ulChipFamily = c.family};
    QS_BuildTemplates(&t, c.map, &o);
    EXPECT_EQ(Body(t.aulWords, QS_HEADER_WORDS), c.words) << c.family;
  }
}

TEST_F(RegisterMap, TimeStampTemplateForms) {
  QS_REGISTER_MAP other{}, f50{};
  QS_BuildRegisterMap(&other, rig_->registers());
  QS_BuildRegisterMapF50(&f50, rig_->registers());
  // Here 0x10000 | 478 heads two dwords, the second of which is a stamp half: the low one at index
  // 4, the high one at index 9. The marker form appends five dwords, giving 17, and leaves those
  // indexes unchanged.
  const std::vector<ULONG> twelve = {5011, 3, 0x10000 | 478, 0, 0, 5011, 19, 0x10000 | 478, 1, 0, 5011, 16};
  std::vector<ULONG> seventeen = twelve;
  for (ULONG w : {0x10000u | 478, 5u, 0xDEADBEAFu, 5011u, 16u}) seventeen.push_back(w);
  struct Case {
    QS_TEMPLATE_OPTIONS options;
    const QS_REGISTER_MAP* map;
    std::vector<ULONG> body;
    ULONG low, high;
  } cases[] = {
      {{.ulChipFamily = 5}, &other, {0xC0002600, 0, 0x10000 | 1400, 0, 0}, 3, 4},
      {{.ulChipFamily = 26, .bCpResyncDisabled = TRUE}, &other, {0xC0002600, 0, 0x10000 | 1400, 0, 0}, 3, 4},
      {{.ulChipFamily = 26}, &other, twelve, 4, 9},
      {{.ulChipFamily = 57, .bResyncMarker = TRUE}, &other, seventeen, 4, 9},
      {{.ulChipFamily = 50, .bStampWriteBackDisabled = TRUE},
       &f50,
       {0xC0004600, 6, 1480, 0x20000, 0x10000 | 1400, 0, 0},
       5,
       6},
      {{.ulChipFamily = 50, .ulWriteBackChipAddress = 0x100040},
       &f50,
       {0xC0024600, 4, 0x100040, 0, 0xC0024600, 4, 0x100044, 0},
       3,
       7},
  };
  for (const Case& c : cases) {
    QS_TEMPLATES t{};
    QS_BuildTemplates(&t, c.map, &c.options);
    EXPECT_EQ(Body(t.TimeStamp.aulBody, t.TimeStamp.ulDwords), c.body) << c.options.ulChipFamily;
    EXPECT_EQ(t.TimeStamp.ulBytes, 4 * c.body.size());
    // The stamp positions are dword indexes into the body, not byte offsets, and the body holds 0
    // there as a placeholder. In the family 50 write-back form, index 3 follows address 0x100040
    // and index 7 follows 0x100044, four bytes on.
    EXPECT_EQ(t.TimeStamp.ulStampLow, c.low);
    EXPECT_EQ(t.TimeStamp.ulStampHigh, c.high);
  }
}

TEST_F(RegisterMap, OtherTemplatesAndTheDiagnosticList) {
  QS_REGISTER_MAP other{}, f50{};
  QS_BuildRegisterMap(&other, rig_->registers());
  QS_BuildRegisterMapF50(&f50, rig_->registers());
  QS_TEMPLATES t{};
  QS_TEMPLATE_OPTIONS o{.ulChipFamily = 8};
  QS_BuildTemplates(&t, &other, &o);
  EXPECT_EQ(Body(t.Resync.aulBody, t.Resync.ulDwords), (std::vector<ULONG>{1477, 15, 1405, 0, 1480, 0x40000}));
  EXPECT_EQ(Body(t.StateRestore.aulBody, t.StateRestore.ulDwords), (std::vector<ULONG>{3339, 15}));
  EXPECT_EQ(Body(t.Template4.aulBody, t.Template4.ulDwords),
            (std::vector<ULONG>{3223, 15, 1480, 0x30000, 198, 0, 1480, 0x80000004}));
  o.ulChipFamily = 50;
  // The same t is built again without being cleared, so the second build must replace lengths as
  // well as words: Resync shrinks from six dwords to four, losing the leading pair 1477, 15.
  QS_BuildTemplates(&t, &f50, &o);
  EXPECT_EQ(Body(t.Resync.aulBody, t.Resync.ulDwords), (std::vector<ULONG>{1405, 0, 1480, 0x40000}));
  EXPECT_EQ(Body(t.Template3.aulBody, t.Template3.ulDwords), (std::vector<ULONG>{1480, 0x20000, 6478, 0, 1480, 4}));
  EXPECT_EQ(t.Template3.aulBody[6], 0u);  // the rest of the capacity stays zero

  QS_DIAG_REGISTER list[QS_DIAG_LIST_MAX];
  // The list starts uninitialised, so the null that ends it has to be written by the builder. It
  // follows three entries for family 50 and five for family 26.
  QS_BuildDiagRegisterList(list, rig_->registers(), 50);
  EXPECT_EQ(list[0].pulRegister, rig_->registers() + 1488);
  EXPECT_EQ(list[2].pulRegister, rig_->registers() + 461);
  EXPECT_EQ(list[3].pulRegister, nullptr);
  QS_BuildDiagRegisterList(list, rig_->registers(), 26);
  EXPECT_EQ(list[4].pulRegister, rig_->registers() + 511);
  EXPECT_EQ(list[5].pulRegister, nullptr);
}

}  // namespace
