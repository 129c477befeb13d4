// The adapter table: rows by bus and device with their roles, the lookups over it, and the lookup from
// an adapter number to its row once numbers and rows have diverged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mp_core.h"

namespace {

struct Table : ::testing::Test {
  Table() { vMPResetDriverState(); }
  ~Table() override { vMPResetDriverState(); }

  // An extension of the function at bus/device/function; a second function carries its capability bit.
  PHW_DEVICE_EXTENSION Ext(ULONG bus, ULONG device, ULONG function, bool dual = false) {
    exts.push_back(std::make_unique<HW_DEVICE_EXTENSION>());
    PHW_DEVICE_EXTENSION e = exts.back().get();
    e->ulBusNumber = bus;
    e->ulPciSlot = PciSlot(device, function);
    if (dual) e->aulCaps[1] |= MP_CAP1_DUAL_FUNCTION;
    if (dual && function != 0) e->aulCaps[1] |= MP_CAP1_SECOND_FUNCTION;
    return e;
  }
  std::vector<std::unique_ptr<HW_DEVICE_EXTENSION>> exts;
};

TEST_F(Table, RowsRolesAndChipWideMarks) {
  PHW_DEVICE_EXTENSION first = Ext(1, 0, 0, true), second = Ext(1, 0, 1, true), single = Ext(2, 3, 0);
  EXPECT_EQ(ulMPAddAdapterEntry(first, MP_OK), 0u);
  EXPECT_EQ(ulMPAddAdapterEntry(single, MP_OK), 1u);
  EXPECT_EQ(ulMPAddAdapterEntry(second, MP_OK), 2u);
  const auto& rows = g_MPDriver.aAdapters;
  EXPECT_EQ(rows[0].ucRole, MP_ROLE_FIRST);
  EXPECT_EQ(rows[1].ucRole, 0);
  EXPECT_EQ(rows[2].ucRole, MP_ROLE_SECOND);

  struct Case {
    PHW_DEVICE_EXTENSION ext;
    UCHAR mask;
    BOOL found;
    ULONG row;
  } cases[] = {
      {second, 0, TRUE, 0},             // mask 0: any row of the chip, the first one
      {first, MP_ROLE_SECOND, TRUE, 2},
      {single, MP_ROLE_FIRST, FALSE, 0},
      {Ext(3, 0, 0), 0, FALSE, 0},      // a chip not in the table
  };
  for (const Case& c : cases) {
    ULONG row = 77;
    EXPECT_EQ(bMPFindAdapterEntry(c.ext, c.mask, &row), c.found);
    if (c.found) {
      EXPECT_EQ(row, c.row);
    }
  }

  vMPMarkAdapterEntries(second, MP_ROLE_LINKED);
  EXPECT_EQ(rows[0].ucRole, MP_ROLE_FIRST | MP_ROLE_LINKED);
  EXPECT_EQ(rows[2].ucRole, MP_ROLE_SECOND | MP_ROLE_LINKED);
  EXPECT_EQ(rows[1].ucRole, 0);
  vMPClearAdapterEntries(first);
  EXPECT_EQ(rows[0].pExtension, nullptr);
  EXPECT_EQ(rows[2].pExtension, nullptr);
  EXPECT_EQ(rows[1].pExtension, single);
}

TEST_F(Table, FailedFirstFunctionKeepsItsRowForTheTeardownMark) {
  PHW_DEVICE_EXTENSION first = Ext(1, 0, 0, true), second = Ext(1, 0, 1, true);
  ulMPAddAdapterEntry(first, MP_DEVICE_UNUSABLE);
  EXPECT_EQ(g_MPDriver.aAdapters[0].pExtension, nullptr);
  vMPMarkAdapterEntries(first, MP_ROLE_TORN_DOWN);
  EXPECT_TRUE(bMPFindAdapterEntry(second, MP_ROLE_TORN_DOWN, nullptr));
}

TEST_F(Table, SixtyFifthAdapterGetsNoRow) {
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) ASSERT_EQ(ulMPAddAdapterEntry(Ext(i, 0, 0), MP_OK), i);
  PHW_DEVICE_EXTENSION extra = Ext(200, 0, 0);
  EXPECT_EQ(ulMPAddAdapterEntry(extra, MP_OK), MP_NO_ROW);
  EXPECT_FALSE(bMPFindAdapterEntry(extra, 0, nullptr));
}

TEST_F(Table, AdapterNumbersFindTheirRowsAfterRowsAndNumbersDiverge) {
  // Row 0 belongs to a chip whose find failed; the second function of the next chip is initialized
  // before its first, so it takes number 0 while sitting in row 2.
  ulMPAddAdapterEntry(Ext(1, 0, 0), MP_DEVICE_UNUSABLE);
  PHW_DEVICE_EXTENSION first = Ext(2, 0, 0, true), second = Ext(2, 0, 1, true);
  ulMPAddAdapterEntry(first, MP_OK);
  ulMPAddAdapterEntry(second, MP_OK);
  vMPSetAdapterNumber(second, 0);
  vMPSetAdapterNumber(first, 1);
  struct Case {
    ULONG number;
    BOOL found;
    ULONG row;
  } cases[] = {{0, TRUE, 2}, {1, TRUE, 1}, {2, FALSE, 0}};
  for (const Case& c : cases) {
    ULONG row = 77;
    EXPECT_EQ(bMPFindAdapterByNumber(c.number, &row), c.found) << c.number;
    if (c.found) {
      EXPECT_EQ(row, c.row);
    }
  }
  // An adapter not yet numbered is not number 0.
  ulMPAddAdapterEntry(Ext(3, 0, 0), MP_OK);
  vMPClearAdapterEntries(second);
  EXPECT_FALSE(bMPFindAdapterByNumber(0, nullptr));
}

TEST_F(Table, NameLookupNarrowsEachAdapterName) {
  PHW_DEVICE_EXTENSION a = Ext(1, 0, 0), b = Ext(2, 0, 0);
  const char16_t na[] = u"System\\Vandrelk\\Device0", nb[] = u"System\\Vandrelk\\Device1";
  std::memcpy(a->awcAdapterName, na, sizeof na);
  std::memcpy(b->awcAdapterName, nb, sizeof nb);
  ulMPAddAdapterEntry(a, MP_OK);
  ulMPAddAdapterEntry(b, MP_OK);
  EXPECT_EQ(ulMPFindAdapterByName("System\\Vandrelk\\Device1"), 1u);
  EXPECT_EQ(ulMPFindAdapterByName("System\\Vandrelk\\Device1\\Extra"), 1u);  // the adapter's name starts it
  EXPECT_EQ(ulMPFindAdapterByName("System\\Vandrelk\\Dev"), MP_NO_ROW);
  EXPECT_EQ(ulMPFindAdapterByName(nullptr), MP_NO_ROW);
}

TEST_F(Table, NameLookupDoesNotRunIntoALongerDeviceNumber) {
  // Device1 sits in the row before Device10, so a bare prefix comparison would answer its row for both.
  PHW_DEVICE_EXTENSION one = Ext(1, 0, 0), ten = Ext(2, 0, 0);
  const char16_t n1[] = u"System\\Vandrelk\\Device1", n10[] = u"System\\Vandrelk\\Device10";
  std::memcpy(one->awcAdapterName, n1, sizeof n1);
  std::memcpy(ten->awcAdapterName, n10, sizeof n10);
  ulMPAddAdapterEntry(one, MP_OK);
  ulMPAddAdapterEntry(ten, MP_OK);
  struct Case {
    const char* name;
    ULONG row;
  } cases[] = {
      {"System\\Vandrelk\\Device1", 0},
      {"System\\Vandrelk\\Device10", 1},
      {"System\\Vandrelk\\Device10\\Extra", 1},
      {"System\\Vandrelk\\Device1\\Extra", 0},
      {"System\\Vandrelk\\Device100", MP_NO_ROW},
      {"System\\Vandrelk\\Device17", MP_NO_ROW},
      {"System\\Vandrelk\\Device", MP_NO_ROW},
      {"", MP_NO_ROW},
  };
  for (const Case& c : cases) EXPECT_EQ(ulMPFindAdapterByName(c.name), c.row) << c.name;

  // The name may fill the longest adapter name exactly, and a digit after it is still refused.
  PHW_DEVICE_EXTENSION longest = Ext(3, 0, 0);
  std::string full(MP_ADAPTER_NAME_CHARS - 1, 'L');
  for (std::size_t i = 0; i < full.size(); ++i) longest->awcAdapterName[i] = u'L';
  ulMPAddAdapterEntry(longest, MP_OK);
  EXPECT_EQ(ulMPFindAdapterByName(full.c_str()), 2u);
  EXPECT_EQ(ulMPFindAdapterByName((full + "7").c_str()), MP_NO_ROW);
}

TEST_F(Table, VgaDisplayLayerInstance) {
  PHW_DEVICE_EXTENSION vga = Ext(1, 0, 0), other = Ext(2, 0, 0);
  int dal_vga = 0, dal_other = 0;
  vga->ulOwnsVga = 1;
  vga->pDalInstance = &dal_vga;
  other->pDalInstance = &dal_other;
  ulMPAddAdapterEntry(vga, MP_OK);
  ulMPAddAdapterEntry(other, MP_OK);
  vMPSetAdapterNumber(vga, 0);
  vMPSetAdapterNumber(other, 1);
  EXPECT_EQ(pMPFindVgaDalInstance(vga), &dal_vga);
  EXPECT_EQ(pMPFindVgaDalInstance(other), &dal_vga);
  // The VGA owner as a member of another adapter's array hands over to the next owner there is: none.
  other->ArrayConfig.ulFlags = MP_ARRAY_MULTI_SCREEN;
  other->ArrayConfig.aucArrayMap[0] = 1;
  other->ArrayConfig.aucArrayMap[1] = 0;
  other->ArrayConfig.aucArrayMap[2] = 0xFF;
  EXPECT_EQ(pMPFindVgaDalInstance(vga), nullptr);
}

}  // namespace

namespace {

TEST(ExtensionLayout, LibraryBlocksFollowTheCoreStateAt64ByteBoundaries) {
  struct Case {
    ULONG mm, cail;
  } cases[] = {{0, CAIL_CONTEXT_SIZE}, {75664, CAIL_CONTEXT_SIZE}, {1, 1}};
  for (const Case& c : cases) {
    MP_EXTENSION_LAYOUT l;
    ASSERT_TRUE(bMPExtensionLayout(c.mm, c.cail, &l));
    EXPECT_EQ(l.ulMmContext, c.mm ? MP_CORE_STATE_SIZE : 0u);
    for (ULONG offset : {l.ulMmContext, l.ulCailContext, l.ulMmServices, l.ulTotal}) EXPECT_EQ(offset % 64, 0u);
    EXPECT_GE(l.ulCailContext, MP_CORE_STATE_SIZE + c.mm);
    EXPECT_GE(l.ulMmServices, l.ulCailContext + c.cail);
    EXPECT_GE(l.ulTotal, l.ulMmServices + MP_MM_SERVICES_SIZE);
  }
  MP_EXTENSION_LAYOUT l;
  EXPECT_FALSE(bMPExtensionLayout(0xFFFFFF00, CAIL_CONTEXT_SIZE, &l));
}

}  // namespace
