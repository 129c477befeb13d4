// The array record in the registry: defaults, the map limits, the flag rules and the stored forms.
#include <cstring>
#include <string>
#include <vector>

#include "tests/mp_fixture.h"

namespace {

using mp_test::MiniportTest;

// Splits a DWORD into its four bytes, low byte first, the form the registry holds it in, so stored
// bytes can be compared directly. For example, 0x800000 gives 00 00 80 00.
std::vector<UCHAR> Le(ULONG v) {
  return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16), static_cast<UCHAR>(v >> 24)};
}

// Gives each test an extension from Find() and access to that adapter's registry values. A()
// refers to the live record inside the extension, so what a test puts there is what
// vMPReadArrayConfig starts from and vMPWriteArrayConfig stores.
class ArrayConfig : public MiniportTest {
 protected:
  void SetUp() override { ext = Find(); }
  // A failed ASSERT_TRUE in this helper or in Bytes leaves the helper alone; the calling test runs
  // on, though it is marked as failed.
  void Dword(const char16_t* name, ULONG v) { ASSERT_TRUE(port.registry_set_dword(AdapterOf(ext), name, v)); }
  void Bytes(const char16_t* name, std::vector<UCHAR> v) { ASSERT_TRUE(port.registry_set(AdapterOf(ext), name, v)); }
  bool Stored(const char16_t* name, std::vector<UCHAR>* v) { return port.registry_get(AdapterOf(ext), name, v); }
  MP_ARRAY_CONFIG& A() { return ext->ArrayConfig; }
  PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(ArrayConfig, EmptyKeyGivesOneBoardAndKeepsNumberAndFindBits) {
  // The fill differs from each default checked below, so a field that the read skipped would show
  // up.
  std::memset(&A(), 0x5A, sizeof A());
  A().ulAdapterNumber = 7;
  A().ulFlags = MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN | MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_BOOT_TO_SINGLE_SCREEN |
                MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE | MP_ARRAY_NOT_VGA_COMPATIBLE;
  vMPReadArrayConfig(ext);
  EXPECT_EQ(A().ulColumns, 1u);
  EXPECT_EQ(A().ulRows, 1u);
  EXPECT_EQ(A().lOverlapX, 0);
  EXPECT_EQ(A().lOverlapY, 0);
  EXPECT_EQ(A().ulMemorySize, 0u);
  EXPECT_EQ(A().ulAdapterNumber, 7u);
  EXPECT_EQ(A().ulFlags, MP_ARRAY_REDIRECT | MP_ARRAY_NOT_VGA_COMPATIBLE);
  EXPECT_EQ(A().aucArrayMap[0], 0xFF);
  EXPECT_EQ(A().aucCloneMap[0], 0xFF);
  // The checks stop at the last of the 64 entries. The few bytes of each map after those keep what
  // they held before the read, as the round-trip test shows.
  for (unsigned i = 1; i < MP_ARRAY_MAP_ENTRIES; ++i) {
    ASSERT_EQ(A().aucArrayMap[i], 0) << i;
    ASSERT_EQ(A().aucCloneMap[i], 0) << i;
  }
}

TEST_F(ArrayConfig, ValuesAndFlagRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, std::vector<UCHAR>>> values;
    ULONG flags;  // expected, of the bits the registry decides
  } cases[] = {
      {"multi-screen without a map stays clear", {{u"MultiScreen", Le(1)}}, 0},
      {"multi-screen over an empty map stays clear", {{u"MultiScreen", Le(1)}, {u"ArrayMap", {0xFF, 0}}}, 0},
      {"multi-screen with a map", {{u"MultiScreen", Le(2)}, {u"ArrayMap", {0, 1, 0xFF}}}, MP_ARRAY_MULTI_SCREEN},
      {"multi-screen 0", {{u"MultiScreen", Le(0)}, {u"ArrayMap", {0, 0xFF}}}, 0},
      {"a map alone", {{u"ArrayMap", {0, 0xFF}}}, 0},
      {"a flag value of the wrong size is absent", {{u"MultiScreen", {1, 0}}, {u"ArrayMap", {0, 0xFF}}}, 0},
      {"sync, boot single, single function",
       {{u"SyncDisplays", Le(1)}, {u"BootToSingleScreen", Le(0x100)}, {u"TREATMULTIFUNCTIONASSINGLEFUNCTION", Le(3)}},
       MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_BOOT_TO_SINGLE_SCREEN | MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE},
      {"zeros clear", {{u"SyncDisplays", Le(0)}, {u"BootToSingleScreen", Le(0)}}, 0},
  };
  // Any nonzero DWORD sets its flag: BootToSingleScreen is stored as 0x100, bytes 00 01 00 00, so
  // looking at the low byte alone would miss it.
  for (const Case& c : cases) {
    // All four flags start set, so an expected 0 proves that the read cleared them and not merely
    // that it left them clear.
    A().ulFlags = MP_ARRAY_MULTI_SCREEN | MP_ARRAY_SYNC_DISPLAYS | MP_ARRAY_BOOT_TO_SINGLE_SCREEN |
                  MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE;
    for (auto& [name, v] : c.values) Bytes(name, v);
    vMPReadArrayConfig(ext);
    EXPECT_EQ(A().ulFlags, c.flags) << c.what;
    // Each case must start from an empty key, or a map left by one case would let MultiScreen take
    // effect in the next.
    for (auto& [name, v] : c.values) port.registry_delete(AdapterOf(ext), name);
  }

  Dword(u"ArrayWidth", 3);
  Dword(u"ArrayHeight", 2);
  // Stored as 0xFFFFFFF0, which has to come back as the signed value -16.
  Dword(u"xOverlap", static_cast<ULONG>(-16));
  Dword(u"yOverlap", 8);
  Dword(u"MemorySize", 0x2000000);
  Bytes(u"CloneMap", {2, 0xFF});
  vMPReadArrayConfig(ext);
  EXPECT_EQ(A().ulColumns, 3u);
  EXPECT_EQ(A().ulRows, 2u);
  EXPECT_EQ(A().lOverlapX, -16);
  EXPECT_EQ(A().lOverlapY, 8);
  EXPECT_EQ(A().ulMemorySize, 0x2000000u);
  EXPECT_EQ(A().aucCloneMap[0], 2);
  EXPECT_EQ(A().aucCloneMap[1], 0xFF);
  EXPECT_EQ(A().aucArrayMap[0], 0xFF);

  // A width stored with the wrong size is not a DWORD: the default holds.
  Bytes(u"ArrayWidth", {3, 0, 0});
  vMPReadArrayConfig(ext);
  // The previous read left 3 here, so 1 shows that the default is written over the old value.
  EXPECT_EQ(A().ulColumns, 1u);
}

TEST_F(ArrayConfig, LongMapKeepsItsFirst68Bytes) {
  // The values run from 1 to 70, with neither a 0xFF terminator nor a zero, so each byte
  // identifies its own position and the map never ends early.
  std::vector<UCHAR> map(70);
  for (unsigned i = 0; i < map.size(); ++i) map[i] = static_cast<UCHAR>(i + 1);
  Bytes(u"ArrayMap", map);
  Dword(u"MultiScreen", 1);
  std::memset(&A(), 0, sizeof A());
  A().ulAdapterNumber = 0xA5A5A5A5;
  vMPReadArrayConfig(ext);
  for (unsigned i = 0; i < MP_ARRAY_MAP_BYTES; ++i) ASSERT_EQ(A().aucArrayMap[i], i + 1) << i;
  EXPECT_EQ(A().aucCloneMap[0], 0xFF);  // the record after the map is untouched by the long value
  EXPECT_EQ(A().ulAdapterNumber, 0xA5A5A5A5u);
  // The first entry is 1 and not 0xFF, so the map counts as present and MultiScreen is honoured.
  EXPECT_EQ(A().ulFlags, MP_ARRAY_MULTI_SCREEN);

  // Written back, a map without a terminator in its 64 entries stores 65 bytes.
  vMPWriteArrayConfig(ext);
  std::vector<UCHAR> stored;
  ASSERT_TRUE(Stored(u"ArrayMap", &stored));
  // The 65th byte is the record's own byte after the last entry, here 65, and not an added 0xFF.
  EXPECT_EQ(stored, std::vector<UCHAR>(map.begin(), map.begin() + MP_ARRAY_MAP_ENTRIES + 1));
}

TEST_F(ArrayConfig, WrittenFormsAndByteExactRoundTrip) {
  MP_ARRAY_CONFIG& a = A();
  std::memset(&a, 0, sizeof a);
  a.ulColumns = 2;
  a.ulRows = 1;
  a.lOverlapX = -32;
  a.lOverlapY = 0;
  a.ulAdapterNumber = 5;
  a.ulMemorySize = 0x800000;
  a.ulFlags = MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN | MP_ARRAY_BOOT_TO_SINGLE_SCREEN | MP_ARRAY_MEMBER |
              MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE | MP_ARRAY_NOT_VGA_COMPATIBLE;
  const UCHAR array_map[] = {0, 1, 0xFF};
  std::memcpy(a.aucArrayMap, array_map, sizeof array_map);
  a.aucArrayMap[10] = 0x33;  // past the terminator: not stored
  std::memset(a.aucCloneMap, 0, sizeof a.aucCloneMap);
  a.aucCloneMap[0] = 0xFF;
  vMPWriteArrayConfig(ext);

  struct Value {
    const char16_t* name;
    std::vector<UCHAR> bytes;
  } expected[] = {
      {u"ArrayWidth", Le(2)},     {u"ArrayHeight", Le(1)},           {u"ArrayMap", {0, 1, 0xFF}},
      {u"CloneMap", {0xFF}},      {u"xOverlap", Le(0xFFFFFFE0)},      {u"yOverlap", Le(0)},
      {u"MemorySize", Le(0x800000)}, {u"MultiScreen", Le(1)},        {u"SyncDisplays", Le(0)},
      {u"BootToSingleScreen", Le(1)},
  };
  // The comparison covers length as well as content: ArrayMap ends with its terminator after three
  // bytes, an empty CloneMap is the single byte 0xFF, and a clear flag is stored as DWORD 0
  // instead of being left out.
  for (const Value& v : expected) {
    std::vector<UCHAR> stored;
    ASSERT_TRUE(Stored(v.name, &stored)) << std::string(v.name, v.name + std::char_traits<char16_t>::length(v.name));
    EXPECT_EQ(stored, v.bytes);
  }
  // Neither the redirect bit, the number, the member bit nor the read-only flag is stored.
  for (const char16_t* name : {u"Redirect", u"Device", u"TREATMULTIFUNCTIONASSINGLEFUNCTION", u"Member"}) {
    std::vector<UCHAR> stored;
    EXPECT_FALSE(Stored(name, &stored));
  }

  // Read back over a fresh record: the same bytes wherever the registry decides them.
  const MP_ARRAY_CONFIG written = a;
  std::memset(&a, 0xEE, sizeof a);
  // The number and these two flags do not come from the registry and the read preserves them, so
  // they must be put back before it.
  a.ulAdapterNumber = written.ulAdapterNumber;
  a.ulFlags = written.ulFlags & (MP_ARRAY_REDIRECT | MP_ARRAY_NOT_VGA_COMPATIBLE);
  vMPReadArrayConfig(ext);
  MP_ARRAY_CONFIG expect = written;
  // The member bit was not put back above, and the single-function flag is cleared by the read
  // because its value was never stored.
  expect.ulFlags &= ~(MP_ARRAY_MEMBER | MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE);
  expect.aucArrayMap[10] = 0;  // the map is cleared before the stored entries are read
  // The read leaves the bytes past entry 64 alone, so they still hold the 0xEE fill.
  std::memset(expect.aucArrayMap + MP_ARRAY_MAP_ENTRIES, 0xEE, MP_ARRAY_MAP_BYTES - MP_ARRAY_MAP_ENTRIES);
  std::memset(expect.aucCloneMap + MP_ARRAY_MAP_ENTRIES, 0xEE, MP_ARRAY_MAP_BYTES - MP_ARRAY_MAP_ENTRIES);
  // The whole record is compared, so a field added to it that the read does not set would keep
  // 0xEE and fail here.
  EXPECT_EQ(std::memcmp(&a, &expect, sizeof a), 0);

  // Writing what was read stores the same bytes again.
  std::vector<UCHAR> before, after;
  ASSERT_TRUE(Stored(u"ArrayMap", &before));
  // Entry 10 is now 0 where it was 0x33 at the first write; the stored bytes still match because
  // both writes stop at the terminator in entry 2.
  vMPWriteArrayConfig(ext);
  ASSERT_TRUE(Stored(u"ArrayMap", &after));
  EXPECT_EQ(before, after);
}

}  // namespace
