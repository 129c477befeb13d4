// The controller object's tables and registry values: bit tables, options and limits, the common
// start of every object, the ROM table revisions it records, refresh lists and the small ROM queries.
#include <cstring>

#include "gco_kit.h"

namespace gco_test {
namespace {

// Drives the controller object's table, registry and ROM lookups one at a time and compares each
// result with literal expected values. A test first stages its input as registry values in the
// miniport double, registers poked into the simulated chip, or bytes patched into a copied ROM
// image, and then calls the routine. Registry values stay until replaced, so the loops that stage
// them reset the miniport before every case. The fixture selects one legacy board for each test,
// and the ROM revision test switches to another. Most tests are tables of cases whose rows sit on
// or just beside a limit.
class Tables : public ObjectTest {
 protected:
  // The base set-up runs first and the board is chosen after it. The board is kept as a pointer
  // because the fixture exists before there is a board to refer to.
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
  }
  Board* board = nullptr;
};

TEST_F(Tables, ABitTableValueOfOneSetsAnyOtherClearsAbsentTakesTheDefault) {
  // A row is a value name, a bit mask and a default. RowOffKept differs from RowOff only in its
  // bit, which some cases already set in the initial word: absent, it keeps 0x4, but a stored 2
  // clears it.
  static constexpr GXO_HOOK_ROW rows[] = {{"RowOn", 0x1, 1}, {"RowOff", 0x2, 0}, {"RowOffKept", 0x4, 0}};
  struct Case {
    const char* what;
    std::map<std::string, std::vector<UCHAR>> values;
    ULONG initial, expect;
  } cases[] = {
      {"absent: defaults, an off default leaves the bit", {}, 0x4, 0x1 | 0x4},
      {"1 sets", {{"RowOff", {1, 0, 0, 0}}}, 0, 0x1 | 0x2},
      {"2 clears", {{"RowOn", {2, 0, 0, 0}}, {"RowOffKept", {2, 0, 0, 0}}}, 0x4, 0},
      {"0 clears", {{"RowOn", {0, 0, 0, 0}}}, 0, 0},
      {"a value of another size counts as absent", {{"RowOn", {0, 0}}, {"RowOff", {1, 0, 0, 0, 0}}}, 0, 0x1},
  };
  for (const Case& c : cases) {
    ResetMiniport();
    // The map is assigned whole instead of through SetDword, because some cases need values of two
    // or five bytes.
    MP().registry = c.values;
    EXPECT_EQ(ulGCOReadRegistryBitTable(Handle(), rows, 3, c.initial), c.expect) << c.what;
  }
  EXPECT_EQ(ulGCOReadRegistryBitTable(Handle(), rows, 0, 0x55), 0x55u) << "no rows: the initial word";
  // The rule-bit form takes bit numbers.
  static constexpr GXO_HOOK_ROW numbered[] = {{"UpdateAllActiveDisplays", 1, 0}, {"Other", 5, 1}};
  ResetMiniport();
  SetDword("UpdateAllActiveDisplays", 1);
  // UpdateAllActiveDisplays is stored as 1 and gives 1 << 1 = 0x2. Other is absent with default 1
  // and gives 1 << 5 = 0x20.
  EXPECT_EQ(ulGCOReadRuleBits(Handle(), numbered, 2, 0), 0x2u | 0x20u);
}

TEST_F(Tables, NumericOptionsAndTmdsLimitsKeepTheirBounds) {
  // The upper bound of 80 is inclusive. A value above it is not clamped: 81 reads as 0, the same
  // as an absent value.
  struct Case {
    ULONG value;
    bool present;
    ULONG expect;
  } factors[] = {{80, true, 80}, {81, true, 0}, {0, true, 0}, {1, true, 1}, {0, false, 0}};
  for (const Case& c : factors) {
    ResetMiniport();
    if (c.present) SetDword("GCOOPTION_ModeBWFactorC1", c.value);
    ULONG values[GCO_BW_OPTIONS];
    // Filled with ones so that an expected 0 proves the routine wrote the slot, including slot 7,
    // for which no value is stored.
    std::memset(values, 0xFF, sizeof values);
    vGCOReadOptionRows(Handle(), GCO_BW_OPTION_TABLE, GCO_BW_OPTIONS, values);
    EXPECT_EQ(values[0], c.expect) << c.value;
    EXPECT_EQ(values[7], 0u);
  }
  // Both bounds are exclusive: 2501 and 16499 are kept, while 2500 and 16500 give the default of
  // 14000 instead of the nearest bound.
  struct Limit {
    ULONG value;
    USHORT expect;
  } limits[] = {{16500, 14000}, {16499, 16499}, {2500, 14000}, {2501, 2501}};
  for (const Limit& l : limits) {
    ResetMiniport();
    SetDword("GCOOPTION_IntTMDSMaxTMDSClockSpeed", l.value);
    SetDword("GCOOPTION_IntTMDSMinVerRefreshRate", 700);
    GCO_TMDS_LIMITS t;
    // The result counts the values accepted from the registry, not the words filled in. The
    // refresh rate of 700 always counts, so a clock of 16499 gives 2 and a refused 16500 gives 1.
    EXPECT_EQ(ulGCOReadRegistryWordList(Handle(), GCO_TMDS_LIMIT_TABLE[0], reinterpret_cast<PUSHORT>(&t)),
              l.expect == 14000 ? 1u : 2u);
    EXPECT_EQ(t.usMaxClock, l.expect) << l.value;
    EXPECT_EQ(t.usMinVRefresh, 700);
    EXPECT_EQ(t.usMinVBackPorch, 28) << "defaults for the rest";
  }
  // The external and the incoherent-low tables have their own names and defaults.
  ResetMiniport();
  GCO_TMDS_LIMITS t;
  ulGCOReadRegistryWordList(Handle(), GCO_TMDS_LIMIT_TABLE[1], reinterpret_cast<PUSHORT>(&t));
  EXPECT_EQ(t.usMaxClock, 16500);
  // The same record is used again, so 11450 also shows that a default overwrites what the previous
  // table left there.
  ulGCOReadRegistryWordList(Handle(), GCO_TMDS_LIMIT_TABLE[2], reinterpret_cast<PUSHORT>(&t));
  EXPECT_EQ(t.usMaxClock, 11450);
  EXPECT_TRUE(WasRead("GCOOPTION_IntTMDSMinVerRefreshRateIncoherentLow"));
}

TEST_F(Tables, CapabilityRowsAndFamilyLookups) {
  // For a family without a row the remaining columns are placeholders; the loop moves on before
  // comparing them.
  struct Case {
    ULONG family;
    bool row;
    ULONG controllers, crt, crtCaps, fp, ecp;
    USHORT width;
  } cases[] = {
      {5, true, 1, 0x1, 0x1A9, 0x8, 17500, 1280},
      {7, true, 2, 0x11, 0x4, 0x28, 16600, 1280},
      {8, true, 2, 0x51, 0xFFC, 0x28, 20000, 1280},
      {27, true, 2, 0x1, 0xC04, 0x20, 17500, 1280},
      {54, true, 2, 0x51, 0x1DFC, 0x28, 23000, 1920},
      {59, true, 2, 0x51, 0x1DFC, 0x28, 23000, 1920},
      {24, false, 0, 0, 0, 0, 0, 0},
      {50, false, 0, 0, 0, 0, 0, 0},
      {60, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family);
    const GCO_ASIC_CAPS* r = pGCOFindAsicCaps(c.family);
    ASSERT_EQ(r != nullptr, c.row);
    if (!r) continue;
    EXPECT_EQ(r->ulControllers, c.controllers);
    EXPECT_EQ(r->ulCrtDisplays, c.crt);
    EXPECT_EQ(r->ulCrtCaps, c.crtCaps);
    EXPECT_EQ(r->ulFlatPanelDisplays, c.fp);
    EXPECT_EQ(r->ulMaxEcpFrequency, c.ecp);
    EXPECT_EQ(r->usWidthLimit, c.width);
    EXPECT_EQ(r->ulRuleBits, c.family == 5 ? 0u : GCORULE_RMXSupport);
  }
  const GCO_ASIC_CAPS* f56 = pGCOFindAsicCaps(56);
  EXPECT_EQ(f56->aOutputs[0].aucBandGap[0], 7);
  EXPECT_EQ(f56->aOutputs[1].ulDacForce, 0x180u);
  EXPECT_EQ(f56->aPairs[0][0].ulLimit, 0xFFFFFFFFu);
  EXPECT_EQ(f56->aPairs[0][0].ulValue, 721180u);
  // The two lookups cover different families: 59 has a capability row but no command-table entry,
  // and 60 the reverse.
  EXPECT_EQ(pGCOFindCmdTableFamily(61)->ulConstant, 0x8801Fu);
  EXPECT_STREQ(pGCOFindCmdTableFamily(60)->pName->pszName, "GCO");
  EXPECT_EQ(pGCOFindCmdTableFamily(59), nullptr);
}

TEST_F(Tables, CommonStartTestEnvironmentAndDisplayObjectBits) {
  struct Case {
    const char* what;
    ULONG flags2;
    std::map<std::string, ULONG> values;
    ULONG objectFlags, optionBits;
  } cases[] = {
      {"nothing", 0, {}, 0, 0},
      {"the adapter's test-environment flag", MP_ADAPTER_INFO_TEST_ENV, {}, GXO_FLAG_TEST_ENVIRONMENT, 0},
      {"DALTestEnvr 2", 0, {{"DALTestEnvr", 2}}, GXO_FLAG_TEST_ENVIRONMENT, 0},
      {"DALTestEnvr 1 leaves it clear", 0, {{"DALTestEnvr", 1}}, 0, 0},
      {"adapter flag bit 1 becomes object flag bit 2", 0x2, {}, GXO_FLAG_ADAPTER_BIT1, 0},
      {"display-object bits: nonzero sets, zero leaves clear",
       0,
       {{"GXOUseLBAdrMode", 5}, {"GXOEnableColorTemperature", 1}, {"GXONoLineReplication", 0}},
       0,
       0x8 | 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    for (const auto& [name, value] : c.values) SetDword(name, value);
    // A copy, so the flags set for one case do not reach the board or the next case.
    MP_ADAPTER_INFO info = board->Info();
    info.ulFlags2 = c.flags2;
    Prepared p;
    vGXOInitDisplayObject(p.state(), Handle(), &info);
    EXPECT_EQ(p.state()->Start.pvMiniport, Handle());
    EXPECT_EQ(p.state()->Start.AdapterInfo.ulDeviceId, info.ulDeviceId);
    EXPECT_EQ(p.state()->Start.ulObjectFlags, c.objectFlags);
    // Here any nonzero value sets its bit, so the stored 5 counts just like the 1. In the bit
    // tables tested above, a 5 would clear it.
    EXPECT_EQ(p.state()->Start.ulOptionBits, c.optionBits);
  }
}

TEST_F(Tables, BaseAddressMaskFollowsFeatureWordOne) {
  GXO_COMMON_HEADER h{};
  h.aulFeature[0] = 0x2000;
  vGXOSetBaseAddressMask(&h);
  // The two masks are the same ten-bit field in two places: 1023 << 18 is 0xFFC0000.
  EXPECT_EQ(h.ulBaseMask, 0xFFC0000u);
  EXPECT_EQ(h.ulBaseShift, 18u);
  // All thirteen bits below 0x2000 are set, so none of them selects the high field. Reusing the
  // header shows that the mask and shift are written in this case too.
  h.aulFeature[0] = 0x1FFF;
  vGXOSetBaseAddressMask(&h);
  EXPECT_EQ(h.ulBaseMask, 1023u);
  EXPECT_EQ(h.ulBaseShift, 0u);
}

TEST_F(Tables, RefreshListsAndSmallQueries) {
  // A value no lookup here returns, so an untouched index can be told from a written one.
  ULONG index = 99;
  EXPECT_EQ(bGCOFindRefreshEntry(30, &index), 1u << 17);
  EXPECT_EQ(index, 17u);
  index = 99;
  EXPECT_EQ(bGCOFindRefreshEntry(59, &index), 0u);
  EXPECT_EQ(index, 99u) << "left as it was";
  EXPECT_EQ(bGCOFindRefreshEntry(60, &index), 0x4u);
  // In the low list the bit returned and the index are separate numbers: 50 Hz gives bit 4 but
  // index 2. In the main list 30 Hz gave 17 for both.
  EXPECT_EQ(bGCOFindLowRefreshEntry(50, &index), 1u << 4);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(bGCOFindLowRefreshEntry(75, &index), 0u);
  // The number passed here is one above the index found for the same rate: 30 Hz was at index 17
  // and is number 18.
  EXPECT_EQ(ulGCOGetRefreshRate(18), 30u);
  EXPECT_EQ(ulGCOGetRefreshRate(19), 0u);

  SetDword("GXORule_CvUsesDacx", 2);
  EXPECT_TRUE(bGCOCvUsesDacx(Handle(), TRUE)) << "2 falls back to the default";
  // The default passed stays TRUE, so a FALSE result can only come from the stored 0.
  SetDword("GXORule_CvUsesDacx", 0);
  EXPECT_FALSE(bGCOCvUsesDacx(Handle(), TRUE));
  UCHAR six[6] = {};
  SetBytes("GXOOPTION_DacBgAdjValue", {1, 2, 0, 4, 5, 6});
  EXPECT_FALSE(bGCOReadDacAdjustOption(Handle(), six)) << "a zero among the first four";
  // Zeros are accepted in the last two bytes; the value must still be six bytes long, as the
  // five-byte case shows.
  SetBytes("GXOOPTION_DacBgAdjValue", {1, 2, 3, 4, 0, 0});
  EXPECT_TRUE(bGCOReadDacAdjustOption(Handle(), six));
  EXPECT_EQ(six[3], 4);
  SetBytes("GXOOPTION_DacBgAdjValue", {1, 2, 3, 4, 5});
  EXPECT_FALSE(bGCOReadDacAdjustOption(Handle(), six)) << "5 bytes";
  SetDword("Q9LCD_USEPANELBLANKDELAY", 1);
  SetDword("Q9_ENABLEVBIOSANDSBIOSCONTROL", 3);
  EXPECT_EQ(ulGCOReadAsicFeatureSet(Handle()), 0x2u);

  // The digital-CRT list: big-endian pairs, at most 15 (60 bytes).
  SetBytes("GCOOPTION_DigitalCrtInfo", {0x68, 0xAC, 0x12, 0x34, 0x10, 0xAC, 0x00, 0x01});
  ULONG pairs[GCO_DIGITAL_CRT_PAIRS] = {};
  ASSERT_EQ(ulGCOReadRegistryWordList2(Handle(), "GCOOPTION_DigitalCrtInfo", pairs, GCO_DIGITAL_CRT_PAIRS), 2u);
  EXPECT_EQ(pairs[0], 0x68AC1234u);
  EXPECT_EQ(pairs[1], 0x10AC0001u);
  // 64 bytes would be sixteen pairs, one more than fit. The list is refused whole, not cut to
  // fifteen.
  SetBytes("GCOOPTION_DigitalCrtInfo", std::vector<UCHAR>(64, 1));
  EXPECT_EQ(ulGCOReadRegistryWordList2(Handle(), "GCOOPTION_DigitalCrtInfo", pairs, GCO_DIGITAL_CRT_PAIRS), 0u)
      << "a longer value counts as absent";

  // Memory channels of register 80.
  GCO_STATE s{};
  s.Start.AdapterInfo = board->Info();
  // Only the low two bits are replaced; the rest of the register keeps what the board had.
  board->chip().poke(80, (board->chip().peek(80) & ~3u) | 2);
  EXPECT_EQ(ulGCOReadMemoryChannels(&s), 2u);
  EXPECT_EQ(s.Header.aulFeature[0], 0x8000u);
  board->chip().poke(80, (board->chip().peek(80) & ~3u) | 1);
  EXPECT_EQ(ulGCOReadMemoryChannels(&s), 1u);
  // One channel gives 0x4000 in addition to the 0x8000 seen with two.
  EXPECT_EQ(s.Header.aulFeature[0], 0xC000u);
  // An LCD of a legacy ROM is bit 2 of BIOS scratch register 8.
  board->chip().poke(8, 0x4);
  EXPECT_TRUE(bGCOIsLcdInRom(&s.Start));
  board->chip().poke(8, 0);
  EXPECT_FALSE(bGCOIsLcdInRom(&s.Start));
  EXPECT_FALSE(bGCOHasRomVideoTable(&s.Start)) << "the legacy BIOS data table announces no video service";
  // The built-in component-video table: the four HDTV formats, each on its own raster.
  EXPECT_EQ(ulGCOCopyStaticModes(nullptr, 4), 0u);
  DAL_MODE modes[8];
  ASSERT_EQ(ulGCOCopyStaticModes(modes, 8), 4u);
  EXPECT_EQ(ulGCOCopyStaticModes(modes, 2), 2u) << "no more than asked for";
  // The loop below reads all four entries, so the full copy is repeated after the short one.
  ASSERT_EQ(ulGCOCopyStaticModes(modes, 8), 4u);
  // Clocks are in 10 kHz and an interlaced format's rate counts whole frames: 2200 * 1125 * 30 is
  // 74.25 MHz, or 7425. The 480-line clocks are nominal: 858 * 525 * 60 is 27.027 MHz, listed as
  // 2700.
  const struct {
    ULONG w, h, refresh, flags, htotal, vtotal, clock;
  } formats[] = {{720, 480, 30, 1, 858, 525, 1350},
                 {720, 480, 60, 0, 858, 525, 2700},
                 {1280, 720, 60, 0, 1650, 750, 7425},
                 {1920, 1080, 30, 1, 2200, 1125, 7425}};
  for (ULONG i = 0; i < 4; ++i) {
    const auto& f = formats[i];
    EXPECT_EQ(modes[i].ulWidth, f.w) << i;
    EXPECT_EQ(modes[i].ulHeight, f.h) << i;
    EXPECT_EQ(modes[i].ulRefreshRate, f.refresh) << i;
    EXPECT_EQ(modes[i].ulFlags, f.flags) << i;
    GCO_CRTC_TIMING t;
    ASSERT_TRUE(bGCOFindStaticTiming(&modes[i], &t)) << i;
    EXPECT_EQ(t.usHDisplay, f.w) << i;
    EXPECT_EQ(t.usVDisplay, f.h) << i;
    EXPECT_EQ(t.usHTotal, f.htotal) << i;
    EXPECT_EQ(t.usVTotal, f.vtotal) << i;
    EXPECT_EQ(t.usPixelClock, f.clock) << i;
    EXPECT_EQ((t.usFlags & GCO_TIMING_INTERLACED) != 0, f.flags == 1) << i;
  }
  // Height and rate agree with the second format and only the width differs, so a match on those
  // two is not enough.
  DAL_MODE cv{0, 640, 480, 32, 60};
  GCO_CRTC_TIMING t;
  EXPECT_FALSE(bGCOFindStaticTiming(&cv, &t)) << "a mode of no format";
  EXPECT_FALSE(bGCOFindStaticTiming(nullptr, &t));
}

// The revisions recorded for a family-60 chip: the format revision of each command table the library
// answers for, when the row allows it and the chip's family is in the row's set.
// The legacy ROM's video table behind header word +56: {revision, length, data}, the word pointing at the
// data. The display objects' builders ask whether bits 0-4 of its first data byte announce a video
// service; a table at the very end of the image is read as far as it goes.
TEST_F(Tables, TheLegacyVideoTableIsReadAsFarAsItGoes) {
  std::vector<UCHAR> rom = board->rom;
  // Byte 2 of the image gives its length in units of 512 bytes, and the word at 0x48 is the
  // header's offset, low byte first.
  const ULONG length = ULONG(rom[2]) * 512, header = rom[0x48] | rom[0x49] << 8;
  ASSERT_GE(rom.size(), length);
  struct Case {
    const char* what;
    std::vector<UCHAR> table;  // revision, length, data
    bool announced;
  };
  const Case cases[] = {
      {"three bytes at the image's end", {1, 3, 0x11, 0, 0}, true},
      {"one byte at the image's end", {1, 1, 0x04}, true},
      {"bit 5 alone is no service", {1, 1, 0x20}, false},
      {"no service", {1, 8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"a length of 0 holds no data byte", {1, 0, 0x1F}, false},
      {"a length above 40 is no such table", {1, 41, 0x1F}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<UCHAR> image = rom;
    // The table's last byte is the last byte of the declared length, so reading further would
    // leave the image.
    const ULONG at = length - ULONG(k.table.size());
    std::copy(k.table.begin(), k.table.end(), image.begin() + at);
    // The header word skips the revision and length bytes. A five-byte table starts at length - 5
    // and the word holds length - 3, so the length has to be read from the byte just before the
    // target.
    image[header + 56] = UCHAR((at + 2) & 0xFF), image[header + 57] = UCHAR((at + 2) >> 8);
    GXO_STATE_START start{};
    start.AdapterInfo = board->Info();
    // Must follow the assignment of the adapter record, which would otherwise put the board's own
    // image back.
    UseRomImage(start.AdapterInfo, image);
    EXPECT_EQ(bGCOHasRomVideoTable(&start), k.announced ? TRUE : FALSE);
  }
}

TEST_F(Tables, RomTableRevisionsByFamily) {
  Board& v6 = UseBoard("zel-v6");
  struct Case {
    ULONG family;
    std::vector<std::pair<ULONG, UCHAR>> bytes;  // revision byte index and value
  } cases[] = {
      // Table 36 (highest revision 1) has format revision 1; tables 47 and 48 have 1 above their highest 0.
      {60, {{24, 1}, {13, 0}, {14, 0}, {0, 0}}},
      {59, {{24, 0}, {13, 0}}},  // 36's row is for family 60 only
      {46, {{24, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family);
    Prepared p;
    // The same board and ROM serve every case and only the family number changes, so a difference
    // in the bytes comes from the family sets of the rows.
    p.state()->Start.AdapterInfo = v6.Info(c.family);
    p.state()->Start.pvMiniport = Handle();
    // Cleared first, so that an expected 0 means no revision was recorded for that byte.
    std::memset(p.state()->Start.aucRomRevisions, 0, GCO_REVISION_BYTES);
    vGCOReadBiosOverrides(p.state());
    for (auto [byte, value] : c.bytes) EXPECT_EQ(p.state()->Start.aucRomRevisions[byte], value) << "byte " << byte;
  }
  // The revision is the format revision (bits 0-15 of the library's word), whatever the content revision.
  USHORT revision = 0;
  // Asked directly, without the family rows, table 36 reports the same revision 1 that family 60
  // recorded in byte 24.
  ASSERT_TRUE(bMPGetRomTableRevision(Handle(), 36, &revision));
  EXPECT_EQ(revision, 1);
  EXPECT_FALSE(bMPGetRomTableRevision(Handle(), 21, &revision)) << "a table the ROM lacks";
}

}  // namespace
}  // namespace gco_test
