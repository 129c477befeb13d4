// Rule words, the rule query, persisted settings, BCD modes, multi-part values, the default mode,
// adapter options and detailed-timing overrides.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include <cstring>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

// Seeds a simulated registry and a simulated set of displays, starts the display layer on them and
// checks which settings it accepts, replaces by a default or writes back. Most tests share one
// path: the fixture resets the kit and registers four displays, a test stores raw bytes under a
// value name, initialization reads them, and the instance or the recorded controller calls are
// compared. Tables that need a clean registry for each row reset the kit themselves and build a
// local layer. Values read only on request, such as timing overrides, are stored after
// initialization instead. The BCD test needs neither fixture nor registry.
class DalRules : public ::testing::Test {
 protected:
  // Reset comes first, as the kit's state is shared between tests. The displays get indexes in
  // order of registration, CRT 0, second-DAC CRT 1, LCD 2 and TV 3, so a display that a test
  // pushes afterwards becomes number 4.
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  // Kept out of SetUp so that a test can store values or add displays before they are read. It
  // uses EXPECT because a fatal ASSERT works only in functions returning void; a failed start
  // therefore still returns the instance pointer. Calling it again initializes the same layer once
  // more, which the priority tests rely on.
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  Layer layer;
};

// Copies words in the machine's own byte order, so Bytes({1}) is four bytes, the form of a stored
// DWORD. A plain {1, 0} in the tables below is two raw bytes instead, which is how they make a
// value of the wrong size.
std::vector<UCHAR> Bytes(std::initializer_list<ULONG> words) {
  std::vector<UCHAR> out(words.size() * 4);
  std::size_t i = 0;
  for (ULONG w : words) std::memcpy(out.data() + 4 * i++, &w, 4);
  return out;
}

// A rule is off by a stored 0 and also by 2 or 0x101, as only a four-byte value equal to 1 counts
// as set. A value of another size says nothing at all and the rule's own default stands: two bytes
// leave the first-EDID-block rule on, while eight bytes leave the 8 bpp rule off.
TEST_F(DalRules, RuleWordsTakeOnlyExactlyOneAsSetAndDefaultsOtherwise) {
  struct Case {
    const char* name;
    std::vector<UCHAR> value;  // empty: missing
    DAL_RULE rule;
    bool set;
  };
  const Case cases[] = {
      {"DALRULE_READFIRSTEEDIDBLOCK", {}, DALRULE_READFIRSTEEDIDBLOCK, true},
      {"DALRULE_READFIRSTEEDIDBLOCK", Bytes({0}), DALRULE_READFIRSTEEDIDBLOCK, false},
      {"DALRULE_READFIRSTEEDIDBLOCK", Bytes({2}), DALRULE_READFIRSTEEDIDBLOCK, false},
      {"DALRULE_READFIRSTEEDIDBLOCK", {1, 0}, DALRULE_READFIRSTEEDIDBLOCK, true},  // short: default
      {"DALRULE_RESTRICT8BPPON2NDDRV", Bytes({1}), DALRULE_RESTRICT8BPPON2NDDRV, true},
      {"DALRULE_RESTRICT8BPPON2NDDRV", Bytes({1, 1}), DALRULE_RESTRICT8BPPON2NDDRV, false},  // long: default
      {"DALRULE_RESTRICT8BPPON2NDDRV", Bytes({0x101}), DALRULE_RESTRICT8BPPON2NDDRV, false},
      {"DALRULE_EnableLog", Bytes({1}), DALRULE_EnableLog, true},
      {"DALRULE_ALLOWMONITORRANGELIMITMODES", Bytes({1}), DALRULE_ALLOWMONITORRANGELIMITMODES, true},
  };
  for (const Case& c : cases) {
    // A row must not see the value an earlier row stored under the same name, so the registry is
    // emptied and a new layer started before the next check.
    Reset();
    UseCrtLcdTv();
    // An empty vector stands for a value that does not exist, so nothing is stored, not even one
    // of zero length.
    if (!c.value.empty()) SetBytes(c.name, c.value);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    EXPECT_EQ(bDALRule(l.inst(), c.rule), c.set) << c.name << " " << c.value.size();
  }
  // Missing values give the defaults of all five words.
  Reset();
  UseCrtLcdTv();
  Layer l;
  ASSERT_TRUE(l.Initialize());
  // The array counts words from 0 while the rule query counts them from 1. Rule 82 below reports
  // word 3, mask 0x00100000 and default 1, which is the bit in the third entry here.
  const ULONG defaults[DAL_RULE_WORDS] = {0x00200000, 0x04000000, 0x00100000, 0x000004E0, 0x00000200};
  for (ULONG w = 0; w < DAL_RULE_WORDS; ++w) EXPECT_EQ(l.inst()->aulRules[w], defaults[w]) << w;
}

// Rule numbers follow the list of rules, not the bit positions, so word and mask cannot be
// computed from a number. Rule 31 already has the top bit of word 1 and rule 32 starts word 2;
// rule 144 is bit 24 of word 5, which plain counting from 1 would make 153. Numbers 0 and 145 lie
// just outside the list.
TEST_F(DalRules, RuleQueryByNumber) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    ULONG number;
    bool found;
    const char* name;
    ULONG word, mask, def;
  };
  const Case cases[] = {
      {1, true, "DALRULE_NOTVANDLCDONCRTC", 1, 0x1, 0},
      {31, true, "DALRULE_ONEDISPLAYBOOTDEFAULT", 1, 0x80000000, 0},
      {32, true, "DALRULE_CRTSUPPORTSALLMODES", 2, 0x1, 0},
      {82, true, "DALRULE_QUELLARSUSPENDSUPPORT", 3, 0x00100000, 1},
      {144, true, "DALRULE_ALTERNATIVECVTVDETECTION", 5, 0x01000000, 0},
      {145, false, "", 0, 0, 0},
      {0, false, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The query takes an untyped buffer, so this layout is the contract: six ULONGs, 24 bytes,
    // then 300 characters, 324 in all. Changing the order or size of a member makes the checks
    // read the wrong bytes. It is zeroed for each row, so an unknown number must leave name, word,
    // mask and default empty, yet still fill in the size.
    struct {
      ULONG size, number, def, state, mask, word;
      char name[300];
    } reply{};
    static_assert(sizeof reply == 324);
    reply.number = c.number;
    EXPECT_EQ(bDALGetRule(inst, &reply) != FALSE, c.found) << c.number;
    EXPECT_EQ(reply.size, 324u);
    EXPECT_STREQ(reply.name, c.name);
    EXPECT_EQ(reply.word, c.word);
    EXPECT_EQ(reply.mask, c.mask);
    EXPECT_EQ(reply.def, c.def);
    if (c.found) {
      EXPECT_EQ(reply.state, c.def) << c.number;  // nothing in the registry: state = default
    }
  }
}

// Four big-endian numbers of four BCD digits; a nibble above 9 is weighed like a digit.
TEST(DalBcd, FourBigEndianBcdNumbers) {
  // Each pair of bytes gives one number, weighed 1000, 100, 10 and 1 from the high nibble down. FF
  // FF is 15000 + 1500 + 150 + 15 = 16665, so an invalid nibble neither fails the decoding nor is
  // clipped to 9.
  struct Case {
    UCHAR bytes[8];
    ULONG width, height, depth, refresh;
  } cases[] = {
      {{0x10, 0x24, 0x07, 0x68, 0x00, 0x32, 0x00, 0x75}, 1024, 768, 32, 75},
      {{0x10, 0x24, 0x07, 0x68, 0x00, 0x32, 0x00, 0x7A}, 1024, 768, 32, 80},  // 7 x 10 + 10
      {{0x1A, 0x24, 0x07, 0x68, 0x00, 0x00, 0x00, 0x60}, 2024, 768, 0, 60},   // 1 x 1000 + 10 x 100 + 24
      {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 16665, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DAL_BCD_MODE bcd{};
    std::memcpy(&bcd, c.bytes, sizeof bcd);
    // The flags start with all bits set, so the zero expected below shows that the decoder clears
    // them itself and does not rely on a zeroed target.
    DAL_MODE back{0xFFFFFFFF, 0, 0, 0, 0};
    vDALDecodeBcdMode(&bcd, &back);
    EXPECT_EQ(back.ulFlags, 0u);
    EXPECT_EQ(back.ulWidth, c.width);
    EXPECT_EQ(back.ulHeight, c.height);
    EXPECT_EQ(back.ulBitsPerPixel, c.depth);
    EXPECT_EQ(back.ulRefreshRate, c.refresh);
  }
}

TEST_F(DalRules, ConnectionStateIsReadAndMissingValuesWritten) {
  DAL_INSTANCE* inst = Init();
  // Bits 0 and 2 are the CRT and the LCD. With nothing stored yet, this mask is what the read
  // should record as last connected.
  inst->ulConnected = 0x5;
  // With writes failing, the read still succeeds and the state in memory is complete; only the
  // save flags stay up, so that a later attempt can store the values. The second call, with writes
  // working again, clears both flags.
  K().fail_writes = true;
  ASSERT_TRUE(bDALReadConnectionState(inst));
  EXPECT_EQ(inst->ulSelected, 0u);
  EXPECT_EQ(inst->ulSaveFlags & (DAL_SAVE_LAST_CONNECTED | DAL_SAVE_LAST_SELECTED),
            DAL_SAVE_LAST_CONNECTED | DAL_SAVE_LAST_SELECTED);  // the writes failed: still marked
  EXPECT_EQ(inst->ulConfirmedConnected, 0x5u);
  K().fail_writes = false;
  ASSERT_TRUE(bDALReadConnectionState(inst));
  EXPECT_EQ(inst->ulSaveFlags & (DAL_SAVE_LAST_CONNECTED | DAL_SAVE_LAST_SELECTED), 0u);
  ULONG value = 0;
  ASSERT_TRUE(GetDword("DALLastConnected", &value));
  EXPECT_EQ(value, 0x5u);
  ASSERT_TRUE(GetDword("DALLastSelected", &value));
  EXPECT_EQ(value, 0u);
  // A stored selection is taken, without bits of displays that do not exist.
  SetDword("DALLastSelected", 0x82);
  // Four displays are registered, so the valid bits are 0xF: 0x82 & 0xF leaves 0x2, the second-DAC
  // CRT.
  ASSERT_TRUE(bDALReadConnectionState(inst));
  EXPECT_EQ(inst->ulSelected, 0x2u);
}

// Only a value of exactly 28 bytes is a sequence; any other length (none, short, long) gives the
// built-in order.
TEST_F(DalRules, PrioritySequenceNeedsTwentyEightBytes) {
  const ULONG fallback[7] = {2, 8, 0x20, 1, 0x10, 4, 0x40};
  const ULONG stored[7] = {1, 2, 4, 8, 0x10, 0x20, 0x40};
  std::vector<UCHAR> exact = Bytes({1, 2, 4, 8, 0x10, 0x20, 0x40});
  struct Case {
    std::vector<UCHAR> value;
    bool used;
  };
  // The lengths tried are 24, 27, 28, 29 and 32 bytes besides the empty one. They catch a check
  // that accepts any whole number of words, or anything of at least 28 bytes.
  std::vector<UCHAR> longer = exact;
  longer.insert(longer.end(), {2, 0, 0, 0});
  std::vector<UCHAR> one_more = exact;
  one_more.push_back(0);
  const Case cases[] = {
      {{}, false},
      {Bytes({1, 2, 4, 8, 0x10, 0x20}), false},
      {std::vector<UCHAR>(exact.begin(), exact.end() - 1), false},
      {exact, true},
      {one_more, false},
      {longer, false},
  };
  // The rows share one registry and one layer, without a reset between them. The accepted sequence
  // comes before the two overlong ones, so these also show that a new start returns to the
  // built-in order and does not keep the sequence loaded before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.size());
    SetBytes("DALDisplayPrioritySequence", c.value);
    DAL_INSTANCE* inst = Init();
    EXPECT_EQ(std::memcmp(inst->aulPrioritySequence, c.used ? stored : fallback, sizeof fallback), 0);
  }
}

// Every entry names one display type, each type once; a stored sequence with any other word, or with a
// type twice (and so another left out), is not used, or the priority questions would answer types their
// caller never asked about, or count one type as two.
TEST_F(DalRules, PrioritySequenceEntriesAreSingleDisplayTypes) {
  const ULONG fallback[7] = {2, 8, 0x20, 1, 0x10, 4, 0x40};
  // The bad words are, in turn, two types in one entry, no type, a single bit outside the seven
  // types, all bits, and a repeated 2 that pushes 0x40 out. All five values have the right length
  // of 28 bytes, so only the check of the entries can refuse them.
  for (auto words : {Bytes({3, 8, 0x20, 1, 0x10, 4, 0x40}), Bytes({2, 8, 0x20, 1, 0x10, 4, 0}),
                     Bytes({2, 8, 0x20, 1, 0x10, 4, 0x80}), Bytes({2, 8, 0x20, 0xFFFFFFFF, 0x10, 4, 0x40}),
                     Bytes({2, 2, 8, 0x20, 1, 0x10, 4})}) {
    SetBytes("DALDisplayPrioritySequence", words);
    DAL_INSTANCE* inst = Init();
    EXPECT_EQ(std::memcmp(inst->aulPrioritySequence, fallback, sizeof fallback), 0);
    EXPECT_EQ(ulDALTopPriorityTypes(inst, DAL_DISPLAY_CRT_CLASS, 1), DAL_DISPLAY_CRT);
    // The two most important of the LCD, the CRT and the TV: the LCD and the CRT.
    EXPECT_EQ(ulDALTopPriorityTypes(inst, DAL_DISPLAY_LCD | DAL_DISPLAY_CRT | DAL_DISPLAY_TV, 2),
              DAL_DISPLAY_LCD | DAL_DISPLAY_CRT);
  }
}

// A part that does not fit ends the read and leaves none of its bytes in the caller's buffer: the
// manufacturer fixes keep only whole parts.
TEST_F(DalRules, APartThatDoesNotFitLeavesNothingBehind) {
  SetBytes("FIX0", {1, 2, 3});
  SetBytes("FIX1", {4, 5});
  UCHAR small[4] = {};
  // After the first part one byte of room is left and the second part needs two. The result is 3,
  // the bytes of whole parts, and the last byte stays 0 instead of taking the 4 that would have
  // fitted.
  EXPECT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "FIX", small, sizeof small), 3u);
  EXPECT_EQ(small[3], 0);

  // This first part alone is larger than the 120-byte field, so initialization must leave the
  // whole field zero.
  SetBytes("DAL_Display_ManufacturerFix0", std::vector<UCHAR>(200, 0x77));
  DAL_INSTANCE* inst = Init();
  for (UCHAR b : inst->aucManufacturerFixes) ASSERT_EQ(b, 0);
  SetBytes("DAL_Display_ManufacturerFix0", std::vector<UCHAR>(96, 0x11));
  SetBytes("DAL_Display_ManufacturerFix1", std::vector<UCHAR>(48, 0x22));
  // Called directly, so the new parts are read into the running instance without another start. 96
  // bytes fit; 48 more would make 144 of 120, so bytes 96 to 119 must be zero.
  vDALReadManufacturerFixes(inst);
  EXPECT_EQ(inst->aucManufacturerFixes[95], 0x11);
  EXPECT_EQ(inst->aucManufacturerFixes[96], 0) << "the second part does not fit the 24 bytes left";
  EXPECT_EQ(inst->aucManufacturerFixes[119], 0);
}

// A value written shorter than before reads back as written: the older value's higher parts end nothing
// and add nothing, whether the new value ends inside a part or on a part's end.
TEST_F(DalRules, AMultiPartValueRewrittenShorterReadsBackAsWritten) {
  struct Case {
    ULONG before, after;
  };
  // 2500 bytes take three parts, of 1,024, 1,024 and 452 bytes. Rewriting with 1000 or 1024 leaves
  // two old parts above the new one, and 2048 leaves one. A short part does not end a read, as the
  // FIX values in the next test show, so the writer has to see to it that the read stops before
  // the old parts. A length of 0 must read back as empty.
  const Case cases[] = {{2500, 1000}, {2500, 2048}, {2500, 1024}, {3000, 0}, {1000, 2500}, {2048, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " then " << c.after);
    // All rows use the name BIG, so the parts of the row before are removed; ten names are more
    // than the three parts that the longest value, 3000 bytes, needs.
    for (int p = 0; p < 10; ++p) K().registry.erase("BIG" + std::to_string(p));
    std::vector<UCHAR> first(c.before, 0xAA), second(c.after);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<UCHAR>(i * 7);
    ASSERT_EQ(ulDALWriteMultiPartValue(MiniportHandle(), "BIG", first.data(), c.before), c.before);
    ASSERT_EQ(ulDALWriteMultiPartValue(MiniportHandle(), "BIG", second.data(), c.after), c.after);
    // The buffer is filled with 0x55, so the zero expected right after the value can only have
    // been put there by the read. For the row that ends with 0 bytes, this is the very first byte
    // of the buffer.
    std::vector<UCHAR> back(4096, 0x55);
    ASSERT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "BIG", back.data(), 4096), c.after);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), back.begin()));
    EXPECT_EQ(back[c.after], 0) << "nothing of the older value follows";
    // Written back longer, the value is whole again.
    ASSERT_EQ(ulDALWriteMultiPartValue(MiniportHandle(), "BIG", first.data(), c.before), c.before);
    ASSERT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "BIG", back.data(), 4096), c.before);
  }
}

// Parts are joined by number until one is not there: FIX0 and FIX1 give 3 + 2 = 5 bytes, and FIX3
// is never reached because FIX2 does not exist. A part shorter than 1,024 bytes does not end the
// value.
TEST_F(DalRules, MultiPartValuesStopAtTheFirstMissingPart) {
  SetBytes("FIX0", {1, 2, 3});
  SetBytes("FIX1", {4, 5});
  SetBytes("FIX3", {9});
  UCHAR buffer[16] = {};
  EXPECT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "FIX", buffer, sizeof buffer), 5u);
  EXPECT_EQ(buffer[4], 5);
  EXPECT_EQ(buffer[5], 0);
  // A part longer than the room left ends the read.
  UCHAR small[4] = {};
  EXPECT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "FIX", small, sizeof small), 3u);
  // Writing splits into parts of 1,024 bytes named from 0.
  std::vector<UCHAR> data(2500);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i);
  EXPECT_EQ(ulDALWriteMultiPartValue(MiniportHandle(), "BIG", data.data(), 2500), 2500u);
  EXPECT_EQ(K().registry["BIG0"].size(), 1024u);
  EXPECT_EQ(K().registry["BIG1"].size(), 1024u);
  EXPECT_EQ(K().registry["BIG2"].size(), 452u);
  EXPECT_EQ(K().registry["BIG2"][0], static_cast<UCHAR>(2048));
  // The buffer is exactly as large as the value, so the last part ends on the buffer's last byte
  // and must still count as fitting.
  std::vector<UCHAR> back(2500);
  EXPECT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "BIG", back.data(), 2500), 2500u);
  EXPECT_EQ(back, data);
  // The manufacturer fixes are such a value, read at initialization.
  SetBytes("DAL_Display_ManufacturerFix0", {7, 7});
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->aucManufacturerFixes[1], 7);
}

TEST_F(DalRules, ValueNames) {
  char name[DAL_VALUE_NAME_CHARS];
  ASSERT_TRUE(bDALBuildTypeValueName(DAL_DISPLAY_CRT2NDDAC, name, sizeof name, "Options"));
  EXPECT_STREQ(name, "DAL_CRT2NDDACOptions");
  // Bits that are no display type are ignored, so 0x80 beside the LCD does no harm, and a null
  // suffix adds nothing to the name.
  ASSERT_TRUE(bDALBuildTypeValueName(DAL_DISPLAY_LCD | 0x80, name, sizeof name, nullptr));
  EXPECT_STREQ(name, "DAL_LCD");
  // 0x3 names two types, and a name can stand for only one. The call fails but leaves the bare
  // prefix in the buffer, so a caller must look at the result and not at the text.
  EXPECT_FALSE(bDALBuildTypeValueName(0x3, name, sizeof name, "Options"));
  EXPECT_STREQ(name, "DAL");
  ASSERT_TRUE(bDALBuildPartName(name, sizeof name, "X", 0));
  EXPECT_STREQ(name, "X0");
  ASSERT_TRUE(bDALBuildPartName(name, sizeof name, "X", 1203));
  EXPECT_STREQ(name, "X1203");
  // Part numbers may have up to four digits; 10000 is refused instead of being cut to another
  // part's name.
  EXPECT_FALSE(bDALBuildPartName(name, sizeof name, "X", 10000));
  ASSERT_TRUE(bDALBuildGammaValueName(1, "Red", name, sizeof name));
  EXPECT_STREQ(name, "DALDriverGammaData_Index1Red");
  DAL_INSTANCE* inst = Init();
  ASSERT_TRUE(bDALBuildControllerValueName(inst, 1, name, sizeof name));
  EXPECT_STREQ(name, "DALKITGCO_Index1");
  // "DAL_CRT" needs seven characters and a terminator, more than the six bytes here. The builder
  // returns an empty string, not a shortened name that could match some other value.
  char tiny[6];
  EXPECT_FALSE(bDALBuildName(tiny, sizeof tiny, "DAL", "_CRT", nullptr));
  EXPECT_STREQ(tiny, "");
}

TEST_F(DalRules, DefaultModeByDisplayType) {
  struct Case {
    const char* what;
    ULONG types;
    std::function<void(DAL_INSTANCE*)> setup;
    DAL_MODE expected;
  };
  // In BCD this is 1280 x 1024, 32 bits, 85 Hz, the same mode as the one inserted into the table
  // below.
  const DAL_BCD_MODE stored{{0x12, 0x80}, {0x10, 0x24}, {0x00, 0x32}, {0x00, 0x85}};
  // Makes a setup step that stores the mode and, if asked, also puts it into the mode table. The
  // two variants show that a stored mode counts only when the table holds it. The step runs after
  // initialization, so the default-mode query must read the value at the time of the call.
  auto registryMode = [&](BOOL inTable) {
    return [&stored, inTable](DAL_INSTANCE* inst) {
      SetBytes("DALDefaultModeBCD", std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(&stored),
                                                       reinterpret_cast<const UCHAR*>(&stored) + 8));
      const DAL_MODE m{0, 1280, 1024, 32, 85};
      ULONG at = 0;
      // The search also yields the position for a mode it does not find, and the insertion uses
      // that position. The mode is added only if it is absent, so the table gets no duplicate.
      if (inTable && !bDALFindMode(inst, &m, &at)) {
        ASSERT_TRUE(bDALInsertModeAt(inst, &m, at));
      }
    };
  };
  auto nothing = [](DAL_INSTANCE*) {};
  // A stored mode in the table wins for the CRT and the LCD but not for the TV alone, which stays
  // at 640 x 480. An LCD gives only its size and refresh rate: its native mode has 32 bits, yet
  // the result keeps the base depth of 16 unless the 32 bpp rule is set.
  const Case cases[] = {
      {"TV alone", DAL_DISPLAY_TV, nothing, {0, 640, 480, 16, 60}},
      {"TV alone with a stored mode", DAL_DISPLAY_TV, registryMode(TRUE), {0, 640, 480, 16, 60}},
      {"no type, both base rules",
       0,
       [](DAL_INSTANCE* inst) {
         vDALSetRule(inst, DALRULE_SETDEFAULTMODETO800x600, true);
         vDALSetRule(inst, DALRULE_SETDEFAULTMODETO32BPP, true);
       },
       {0, 800, 600, 32, 60}},
      {"CRT without EDID", DAL_DISPLAY_CRT, nothing, {0, 640, 480, 16, 60}},
      {"CRT with EDID",
       DAL_DISPLAY_CRT | DAL_DISPLAY_TV,
       [](DAL_INSTANCE* inst) { inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_EDID_VALID; },
       {0, 1024, 768, 16, 60}},
      {"CRT with a stored mode in the table", DAL_DISPLAY_CRT, registryMode(TRUE), {0, 1280, 1024, 32, 85}},
      {"CRT with a stored mode not in the table", DAL_DISPLAY_CRT, registryMode(FALSE), {0, 640, 480, 16, 60}},
      {"LCD native size, preferred refresh",
       DAL_DISPLAY_LCD | DAL_DISPLAY_CRT,
       [](DAL_INSTANCE* inst) { inst->aDisplays[2].NativeMode = DAL_MODE{0, 1400, 1050, 32, 60}; },
       {0, 1400, 1050, 16, 60}},
      {"LCD below 60 Hz is raised",
       DAL_DISPLAY_LCD,
       [](DAL_INSTANCE* inst) {
         // Both the native and the preferred rate are set to 50, so the expected 60 cannot come
         // from either and must be the lower limit at work.
         inst->aDisplays[2].NativeMode = DAL_MODE{0, 1024, 768, 32, 50};
         inst->aDisplays[2].pInterface->ulPreferredRefresh = 50;
       },
       {0, 1024, 768, 16, 60}},
      {"LCD with a stored mode in the table", DAL_DISPLAY_LCD, registryMode(TRUE), {0, 1280, 1024, 32, 85}},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    Layer l;
    ASSERT_TRUE(l.Initialize());
    c.setup(l.inst());
    DAL_MODE mode{};
    ulDALGetDefaultMode(l.inst(), c.types, &mode);
    EXPECT_EQ(mode.ulWidth, c.expected.ulWidth) << c.what;
    EXPECT_EQ(mode.ulHeight, c.expected.ulHeight) << c.what;
    EXPECT_EQ(mode.ulBitsPerPixel, c.expected.ulBitsPerPixel) << c.what;
    EXPECT_EQ(mode.ulRefreshRate, c.expected.ulRefreshRate) << c.what;
  }
}

TEST_F(DalRules, DefaultModeOfFlatPanelsFromPreferredSizeOrComponentVideo) {
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  // Differs from the native mode's 60 Hz below, so the 75 Hz result shows that the preferred rate
  // wins over the native one.
  K().displays.back().preferred_refresh = 75;
  K().displays.push_back(MakeDisplay("KITCV", DAL_DISPLAY_CV));
  // Refuses anything but 30 Hz, which makes the first attempt for component video fail and forces
  // the interlaced one.
  K().displays.back().supports = [](const DAL_MODE& m) { return m.ulRefreshRate == 30 ? TRUE : FALSE; };
  DAL_INSTANCE* inst = Init();
  // The four displays of the fixture hold indexes 0 to 3, so the first one pushed here is number
  // 4.
  DAL_DISPLAY& dfp = inst->aDisplays[4];
  dfp.NativeMode = DAL_MODE{0, 1280, 1024, 32, 60};
  dfp.ulPreferredWidth = 1600;
  dfp.ulPreferredHeight = 1200;
  DAL_MODE mode{};
  ulDALGetDefaultMode(inst, DAL_DISPLAY_DFP, &mode);
  EXPECT_EQ(mode.ulWidth, 1280u);
  EXPECT_EQ(mode.ulRefreshRate, 75u);
  // Until this rule is set the preferred size of 1600 x 1200 is ignored and the native 1280 x 1024
  // used. The same call afterwards returns the preferred size, so the rule is looked up on each
  // query.
  vDALSetRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES, true);
  ulDALGetDefaultMode(inst, DAL_DISPLAY_DFP, &mode);
  EXPECT_EQ(mode.ulWidth, 1600u);
  EXPECT_EQ(mode.ulHeight, 1200u);
  // The component-video display accepts the interlaced 640 x 480 at 30 Hz, its second attempt.
  ulDALGetDefaultMode(inst, DAL_DISPLAY_CV | DAL_DISPLAY_CRT, &mode);
  EXPECT_EQ(mode.ulFlags, DALMODE_INTERLACED);
  EXPECT_EQ(mode.ulWidth, 640u);
  EXPECT_EQ(mode.ulBitsPerPixel, 16u);
  EXPECT_EQ(mode.ulRefreshRate, 30u);
}

TEST_F(DalRules, AdapterOptionsFromTheControllerAndTheRegistry) {
  struct Case {
    const char* what;
    std::vector<UCHAR> value;  // "DALKITGCOTMDSiReducedBlanking"
    ULONG applied;
    bool from_default;
  };
  const Case cases[] = {
      {"missing", {}, 2, true},
      {"in range on the step", Bytes({4}), 4, false},
      {"above the maximum", Bytes({8}), 2, true},
      {"off the step", Bytes({3}), 2, true},
      {"wrong size", {4, 0}, 2, true},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
    K().controller.h |= GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION;
    // The controller reports a range from 0 to 6 in steps of 2, with 2 as the current value. A
    // stored 4 is therefore taken, 3 lies between two steps and 8 is above 6; both fall back to 2.
    const ULONG four[4] = {2, 0, 6, 2};
    std::memcpy(K().controller.tmds, four, sizeof four);
    if (!c.value.empty()) SetBytes("DALKITGCOTMDSiReducedBlanking", c.value);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    const DAL_ADAPTER_OPTION& o = l.inst()->aOptions[0];
    // The default flag depends on the row and is checked separately below, so it is masked out
    // here.
    EXPECT_EQ(o.ulFlags & ~DAL_OPTION_DEFAULT, DAL_OPTION_KIND_BLANKING) << c.what;
    EXPECT_EQ(o.ulId, 1u);
    EXPECT_EQ(o.ulCurrent, 2u);
    EXPECT_EQ(o.ulMaximum, 6u);
    EXPECT_EQ(o.ulApply, c.applied) << c.what;
    EXPECT_EQ((o.ulFlags & DAL_OPTION_DEFAULT) != 0, c.from_default) << c.what;
    auto set = CallsTo("SetTmdsOption");
    // The controller is called exactly once in each row, also when the value is the default, so it
    // is told the value in force whether or not anything valid was stored.
    ASSERT_EQ(set.size(), 1u) << c.what;
    EXPECT_EQ(set[0].args[1], c.applied);
    EXPECT_EQ(set[0].args[2], DAL_DISPLAY_DFP);
    EXPECT_EQ(l.inst()->aOptions[3].ulFlags, 0u);  // no external transmitter panel
  }
}

// A stored 3 has two bits and is refused; 1 and 8 have one bit each but are refused as well. Both
// 2 and 4 are accepted and reach the controller as 2, so the stored number is not passed on as it
// stands.
TEST_F(DalRules, ControllerSynchronizationTakesASingleBit) {
  struct Case {
    std::vector<UCHAR> value;
    bool set;
    ULONG mapped;
  };
  const Case cases[] = {{Bytes({3}), false, 0}, {Bytes({4}), true, 2}, {Bytes({1}), false, 0}, {Bytes({8}), false, 0},
                        {Bytes({2}), true, 2}};
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_RESERVED460 | GCO_H_RESERVED464 | GCO_H_RESERVED468;
    K().controller.sync_query = 0;
    K().controller.sync_reply[2] = 1;
    K().controller.sync_reply[3] = 1;  // current selection
    K().controller.sync_reply[6] = 1;
    K().controller.sync_reply[7] = 7;
    SetBytes("DALKITGCOSyncControllers", c.value);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    const DAL_ADAPTER_OPTION& o = l.inst()->aOptions[2];
    EXPECT_EQ(o.ulFlags & ~DAL_OPTION_DEFAULT, DAL_OPTION_KIND_SYNC);
    EXPECT_EQ(o.ulSelector, 1u);
    auto set = CallsTo("Reserved468");
    // Unlike the blanking option, a refused value leads to no call at all here, not to a call with
    // the default.
    ASSERT_EQ(set.size(), c.set ? 1u : 0u) << c.value[0];
    if (c.set) {
      // The first argument is compared with itself, which leaves it open; only the other four are
      // checked.
      EXPECT_EQ(set[0].args, (std::vector<ULONG_PTR>{set[0].args[0], 0, 0, 1, c.mapped}));
      EXPECT_EQ(o.ulMinimum, c.mapped);
      EXPECT_TRUE(o.ulFlags & DAL_OPTION_DEFAULT);
    }
  }
}

TEST_F(DalRules, DetailedTimingOverridesNeedTheirChecksum) {
  DAL_INSTANCE* inst = Init();
  const ULONG fields[15] = {1344, 1024, 1048, 136, 806, 768, 771, 6, 6500, 0, 0, 0, 0, 12345678, 99};
  struct Case {
    const char* what;
    std::vector<UCHAR> value;
    ULONG type;
    bool ok;
  };
  auto shortValue = OverrideValue(1, fields);
  // Cuts the record to 64 bytes, to show that the length is checked as well as the sum.
  shortValue.resize(64);
  // Field 9 (0) written as 00 00 00 0A: its nibble above 9 is weighed like a digit, as in every BCD value
  // (10), and the checksum of that reading holds.
  ULONG tenth[15];
  std::copy(std::begin(fields), std::end(fields), tenth);
  tenth[9] = 10;
  auto weighed = OverrideValue(1, tenth);
  // Fields are four BCD bytes each after a four-byte start, so these are the last two bytes of
  // field 9, offsets 42 and 43. The 10 was stored as 00 10 and becomes 00 0A, which also reads as
  // 0 x 10 + 10 = 10, so the checksum made for 10 still agrees.
  weighed[4 + 4 * 9 + 2] = 0x00;
  weighed[4 + 4 * 9 + 3] = 0x0A;
  const Case cases[] = {
      {"good", OverrideValue(1, fields), DAL_DISPLAY_CRT, true},
      {"a nibble above 9", weighed, DAL_DISPLAY_CRT, true},
      {"bad checksum", OverrideValue(1, fields, 1), DAL_DISPLAY_CRT, false},
      {"short", shortValue, DAL_DISPLAY_CRT, false},
      {"not a CRT or flat panel", OverrideValue(1, fields), DAL_DISPLAY_TV, false},
  };
  for (const Case& c : cases) {
    K().registry.erase("DAL_CRTDTMCRTBCD");
    SetBytes("DAL_CRTDTMCRTBCD", c.value);
    USHORT parsed[16] = {};
    // An accepted row sets this flag, so it is cleared to make the next accepted row prove it
    // anew.
    inst->aDisplays[0].ulTimingOverrideFlags = 0;
    const ULONG flagsBefore = inst->aDisplays[0].ulFlags;
    EXPECT_EQ(bDALReadTimingOverride(inst, c.type, 0, parsed) != FALSE, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(parsed[0], 1u);
      EXPECT_EQ(parsed[1], 1344u);
      // Parsed values are 16 bits wide and sit one place after their field, as the record's number
      // comes first. Field 13 is therefore cut to its low word: 12345678 - 188 x 65536 = 24910.
      EXPECT_EQ(parsed[14], 12345678u % 65536);
      EXPECT_TRUE(inst->aDisplays[0].ulTimingOverrideFlags & DAL_TIMING_OVERRIDE_OWN_FLAG);
      // The override's own flag has a word of its own: the display's flags (the monitor record to be
      // saved among them) stay as they were.
      EXPECT_EQ(inst->aDisplays[0].ulFlags, flagsBefore);
    } else {
      EXPECT_EQ(parsed[1], 0u);
    }
  }
  USHORT parsed[16];
  // The last row left a good record in the registry under the CRT's name, so it is the 7 alone
  // that makes this read fail.
  EXPECT_FALSE(bDALReadTimingOverride(inst, DAL_DISPLAY_CRT, 7, parsed));
}

TEST_F(DalRules, TimingOverrideLookupByKindAndMode) {
  DAL_INSTANCE* inst = Init();
  // The slots used are 3, 5 and 6, with empty ones before and between them, so the search must not
  // stop at an empty slot. Its result is the slot number; DAL_TIMING_OVERRIDES, one past the last
  // slot, means that nothing matched.
  inst->aTimingOverrides[3] = DAL_TIMING_OVERRIDE{DAL_OVERRIDE_CRT, 0, 1024, 768, 60, {}};
  inst->aTimingOverrides[5] = DAL_TIMING_OVERRIDE{DAL_OVERRIDE_PANEL, 4, 1024, 768, 60, {}};
  inst->aTimingOverrides[6] = DAL_TIMING_OVERRIDE{DAL_OVERRIDE_CRT, 1, 1024, 768, 60, {}};
  const DAL_MODE mode{0, 1024, 768, 32, 60};
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_CRT, 0, &mode), 3u);
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_CRT, 1, &mode), 6u);  // the second-DAC CRT's own
  // A flat panel matches the panel kind and only under its own display index: 4 finds slot 5,
  // while 0 finds nothing although the mode is the same. The color depth of the mode plays no
  // part, since an override holds only size and refresh rate.
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_DFP, 4, &mode), 5u);
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_DFP, 0, &mode), DAL_TIMING_OVERRIDES);
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_TV, 0, &mode), DAL_TIMING_OVERRIDES);
  const DAL_MODE other{0, 1024, 768, 32, 75};
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_CRT, 0, &other), DAL_TIMING_OVERRIDES);
  // With this rule on, the lookup that found slot 3 above finds nothing, though the table is
  // unchanged.
  vDALSetRule(inst, DALRULE_READDETAILEDTIMINGPERMODE, true);
  EXPECT_EQ(ulDALFindTimingOverride(inst, DAL_DISPLAY_CRT, 0, &mode), DAL_TIMING_OVERRIDES);
}

}  // namespace
