// The entries and the type-list walk: which families each entry serves, the size word, and how the CRT
// library hands out its siblings.
#include <cstring>
#include <vector>

#include "gco_kit.h"
#include "gdo/gdo.h"

namespace gco_test {
namespace {

// Runs the enable entries on blank interface records and checks what they return, what they write
// and what they leave alone. A Record pairs the interface structure a caller hands in with the
// zeroed private block where the library keeps its state. BuildAll chains the calls: while the
// object just built has GDO_B_SIBLING set, its EnableSibling fills the next Record. The chain
// shares one type list inside the first Record's block, so that Record has to outlive the siblings
// that point to it.
struct Record {
  // The block is counted in 64-bit words so that it is aligned for the CRT_STATE cast. The
  // division drops a remainder, so the byte size has to be a multiple of 8.
  Record() : block(GDO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0) {
    std::memset(&gdo, 0, sizeof(gdo));  // padding too: Untouched compares bytes
    gdo.ulSize = GDO_INTERFACE_SIZE;
    gdo.pvOwner = &kOwner;
    gdo.pfnService = OwnerService;
  }
  GDO_INTERFACE gdo{};
  std::vector<std::uint64_t> block;
  PVOID state() { return block.data(); }
  CRT_STATE* crt() { return reinterpret_cast<CRT_STATE*>(block.data()); }
};

// Rebuilds what Record's constructor leaves and compares whole structures, so a field added to
// that constructor has to be added here too. The size is a parameter because some cases plant a
// wrong one.
bool Untouched(const GDO_INTERFACE& g, ULONG size) {
  GDO_INTERFACE expect;
  std::memset(&expect, 0, sizeof(expect));  // padding too: the comparison is of bytes
  expect.ulSize = size;
  expect.pvOwner = &kOwner;
  expect.pfnService = OwnerService;
  return std::memcmp(&g, &expect, sizeof(g)) == 0;
}

class Frame : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    board->Serve();
  }
  Board* board = nullptr;
};

using Entry = BOOL (*)(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*);

TEST_F(Frame, EntriesRouteByFamilyAndRefuseABadSizeWord) {
  struct Case {
    const char* name;
    Entry entry;
    ULONG family;
    BOOL result;
    // Kept apart from the result because TRUE does not prove that an object was built: CRT on
    // family 50 succeeds and writes nothing.
    bool untouched;
  };
  const Case cases[] = {
      {"CRT on family 50 needs no object", bCRTEnable, 50, TRUE, true},
      {"DFP on family 50 needs no object", bDFPEnable, 50, TRUE, true},
      {"LCD on family 50", bLCDEnable, 50, FALSE, true},
      {"LCD on family 27", bLCDEnable, 27, FALSE, true},
      {"LCD on family 58", bLCDEnable, 58, FALSE, true},
      {"CRT on an unknown family", bCRTEnable, 99, FALSE, true},
      {"DFP on family 4", bDFPEnable, 4, FALSE, true},
      {"CRT on family 42 builds", bCRTEnable, 42, TRUE, false},
  };
  for (const Case& c : cases) {
    Record r;
    const MP_ADAPTER_INFO info = board->Info(c.family);
    EXPECT_EQ(c.entry(Handle(), r.state(), &info, &r.gdo), c.result) << c.name;
    EXPECT_EQ(Untouched(r.gdo, GDO_INTERFACE_SIZE), c.untouched) << c.name;
  }
  const MP_ADAPTER_INFO info = board->Info();
  for (Entry e : {bCRTEnable, bDFPEnable, bLCDEnable})
    for (ULONG size : {0u, GDO_INTERFACE_SIZE - 1, GDO_INTERFACE_SIZE + 1, 444u}) {
      // 444 is listed by value, so where the structure has exactly that size it would be a valid
      // word and is passed over.
      if (size == GDO_INTERFACE_SIZE) continue;
      Record r;
      r.gdo.ulSize = size;
      EXPECT_FALSE(e(Handle(), r.state(), &info, &r.gdo)) << size;
      // Expecting the bad size back shows that a refusal does not correct the word either.
      EXPECT_TRUE(Untouched(r.gdo, size)) << size;
    }
  Record r;
  EXPECT_FALSE(bCRTEnable(Handle(), r.state(), nullptr, &r.gdo));
  EXPECT_FALSE(bCRTEnable(Handle(), r.state(), &info, nullptr));
}

// The layer's loop: the entry, then siblings while the object just built announces them.
std::vector<ULONG> BuildAll(Entry entry, const MP_ADAPTER_INFO& info, std::vector<Record>& records) {
  std::vector<ULONG> types;
  records.clear();
  // prev is held across the next emplace_back, so the vector must not reallocate. The loop stops
  // at seven records, within the eight reserved.
  records.reserve(8);
  records.emplace_back();
  if (!entry(Handle(), records.back().state(), &info, &records.back().gdo)) return types;
  types.push_back(records.back().gdo.ulDisplayType);
  while (records.size() < 7 && (records.back().gdo.ulCapsB & GDO_B_SIBLING)) {
    Record& prev = records.back();
    records.emplace_back();
    Record& next = records.back();
    // A refused call ends the walk but leaves its Record at the back, so records can be one longer
    // than types.
    if (!prev.gdo.EnableSibling(Handle(), next.state(), prev.state(), &info, &next.gdo)) break;
    types.push_back(next.gdo.ulDisplayType);
  }
  return types;
}

TEST_F(Frame, TheCrtLibraryBuildsEachTypeOfItsListOnce) {
  struct Case {
    ULONG family;
    std::vector<ULONG> types;
    // Status 2 marks an entry that gave an object and 1 one that did not: family 5 has {2, 1, 1}
    // and one type, family 42 has {2, 2, 1} and two.
    std::vector<ULONG> status;  // of the list's entries once the walk ended
  };
  const Case cases[] = {
      {42, {GDO_DISPLAY_CRT, GDO_DISPLAY_CRT2}, {2, 2, 1}},
      {5, {GDO_DISPLAY_CRT}, {2, 1, 1}},
      {22, {GDO_DISPLAY_CRT}, {2, 1, 1}},
      {47, {GDO_DISPLAY_CRT, GDO_DISPLAY_CRT2}, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    const MP_ADAPTER_INFO info = board->Info(c.family);
    EXPECT_EQ(BuildAll(bCRTEnable, info, records), c.types) << c.family;
    const GXO_TYPE_LIST& list = records.front().crt()->List;
    ASSERT_EQ(list.ulCount, 3u);
    EXPECT_EQ(list.ulCursor, 3u) << c.family;
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(list.pEntries[i].ulStatus, c.status[i]) << c.family << " entry " << i;
    // Every sibling walks the first object's list, which stays in the first block.
    for (Record& r : records) {
      // Type 0 is the record of a refused sibling call, which holds no object to check.
      if (!r.gdo.ulDisplayType) continue;
      EXPECT_EQ(r.crt()->pList, &records.front().crt()->List);
    }
  }
}

TEST_F(Frame, AFailedBuilderAttemptKeepsNothingOfTheObjectBefore) {
  Record r;
  CRT_STATE* s = r.crt();
  const MP_ADAPTER_INFO info = board->Info();
  ASSERT_TRUE(bCRTEnable(Handle(), r.state(), &info, &r.gdo));
  // Without a filled slot here, the null expected after the failed attempt would prove nothing.
  ASSERT_NE(r.gdo.Blank, nullptr);
  EXPECT_FALSE(bCRTBuildInterface(Handle(), s, &info, &r.gdo, GDO_DISPLAY_TV));
  EXPECT_EQ(r.gdo.Blank, nullptr);
  EXPECT_EQ(r.gdo.ulCapsA, 0u);
  EXPECT_EQ(r.gdo.ulSize, GDO_INTERFACE_SIZE);
  EXPECT_EQ(r.gdo.pvOwner, &kOwner);
  EXPECT_EQ(s->ulHooks, 0u);
  // The list survives the attempt.
  EXPECT_EQ(s->pList, &s->List);
  EXPECT_EQ(s->List.ulCount, 3u);
}

TEST_F(Frame, TheCrtRecordHeaderAndSlots) {
  Record r;
  const MP_ADAPTER_INFO info = board->Info();
  ASSERT_TRUE(bCRTEnable(Handle(), r.state(), &info, &r.gdo));
  const GDO_INTERFACE& g = r.gdo;
  EXPECT_EQ(g.ulVersion, GDO_INTERFACE_VERSION);
  EXPECT_STREQ(g.pszName, "Q9 CRT");
  EXPECT_EQ(g.ulOptionCaps, 0x30u);
  EXPECT_EQ(g.ulCapsA, GDO_A_BLANK | GDO_A_DPMS | 0x30u | 0xC0u | 0x40000u | 0x80000u | 0x100000u);
  EXPECT_EQ(g.ulCapsB,
            GDO_B_SIBLING | GDO_B_CONNECTOR_INFO | GDO_B_OUTPUT_STATUS | GDO_B_SET_MODE_EXTENDED | GDO_B_MONITOR_INFO |
                GDO_B_PRE_DDC | GDO_B_READ_LINE | GDO_B_WRITE_LINE | GDO_B_POST_DDC);
  EXPECT_EQ(g.GetMonitorInfo(r.state(), nullptr), 0u);  // the miniport keeps no monitor information
  for (auto* slot : {(void*)g.Release, (void*)g.Enable, (void*)g.DetectDisplay, (void*)g.IsModeSupported,
                     (void*)g.DisableOutput, (void*)g.EnableOutput, (void*)g.SetMode})
    EXPECT_NE(slot, nullptr);
  EXPECT_EQ(g.Enable, &bCRTEnable);
  // The nines make the zero expected in ulReserved4 evidence that the call wrote it.
  GDO_CONNECTOR_INFO six{9, 9, 9, {9, 9, 9}};
  EXPECT_EQ(g.GetConnectorInfo(r.state(), &six), 1u);
  EXPECT_EQ(six.ulConnector, 3u);
  EXPECT_EQ(six.ulReserved4, 0u);
  EXPECT_EQ(six.ulConnectorKind, 1u);  // a VGA connector
  // Hooks switched off in the registry take their slots and bits away.
  SetDword("CRTHOOK_Blank", 0);
  SetDword("CRTHOOK_EnableSibling", 0);
  Record off;
  ASSERT_TRUE(bCRTEnable(Handle(), off.state(), &info, &off.gdo));
  EXPECT_EQ(off.gdo.Blank, nullptr);
  EXPECT_EQ(off.gdo.EnableSibling, nullptr);
  EXPECT_EQ(off.gdo.ulCapsA & GDO_A_BLANK, 0u);
  // Bit and slot have to go together: BuildAll tests only the bit before it calls through
  // EnableSibling.
  EXPECT_EQ(off.gdo.ulCapsB & GDO_B_SIBLING, 0u);
}

}  // namespace
}  // namespace gco_test
