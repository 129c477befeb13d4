// The ROM's tables in both layouts, their registry stand-ins and publication, the clock read-outs, the
// options and their status values, and hardware detection.
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using mmtest::Fake;

// Stores the low 16 bits of v with the low byte first, as the ROM tables hold their words. Higher
// bits are dropped, and at + 1 must lie inside the vector because nothing checks the index.
void Put16(std::vector<UCHAR>& rom, ULONG at, ULONG v) {
  rom[at] = static_cast<UCHAR>(v);
  rom[at + 1] = static_cast<UCHAR>(v >> 8);
}
// Low word first, so 30000 (0x7530) becomes the bytes 30 75 00 00 in hex.
void Put32(std::vector<UCHAR>& rom, ULONG at, ULONG v) {
  Put16(rom, at, v & 0xFFFF);
  Put16(rom, at + 2, v >> 16);
}
// Copies the characters without their terminator, so a four-character signature leaves the byte
// that follows it alone.
void PutText(std::vector<UCHAR>& rom, ULONG at, const char* text) {
  for (; *text; ++text) rom[at++] = static_cast<UCHAR>(*text);
}

// Four bytes, so a legacy length byte of 10 (6 of header and 4 of data) describes the table
// exactly.
const std::vector<UCHAR> kHardware = {0x88, 0x35, 1, 2};
// Twelve bytes, more than the 8-byte buffer of the getter test, which relies on that to see a cut
// copy.
const std::vector<UCHAR> kMultimedia = {0x11, 0x19, 0x06, 0x80, 0x33, 0x66, 0x02, 0x05, 0x06, 0x00, 0x00, 0x07};

// A legacy ROM: header at 0x100 with its hardware table (length byte at +5), multimedia table (length
// byte before the data), reference clock and PLL block.
std::vector<UCHAR> LegacyRom(ULONG hwLengthByte, ULONG hwAt = 0x200) {
  // All zeros to begin with, so a pointer that is not written below reads as 0.
  std::vector<UCHAR> rom(0x800, 0);
  Put16(rom, 0x48, 0x100);
  Put16(rom, 0x100 + 6, 60);
  Put16(rom, 0x100 + 54, hwAt);
  // The pointer above is stored even when the table does not fit. With hwAt 0x7FE the table would
  // end at 0x7FE + 6 + 4 = 0x808, past 0x800, so nothing is written and the ROM keeps a pointer to
  // its last two bytes.
  if (hwAt + 6 + kHardware.size() <= rom.size()) {
    PutText(rom, hwAt, "$ZEL");
    rom[hwAt + 4] = 3;
    // The length counts the signature, the revision and this byte as well as the data. The caller
    // chooses it freely, which is how the bad lengths 41 and 3 get in.
    rom[hwAt + 5] = static_cast<UCHAR>(hwLengthByte);
    for (size_t i = 0; i < kHardware.size(); ++i) rom[hwAt + 6 + i] = kHardware[i];
  }
  // This pointer names the data, not the start of the table: the revision and length bytes lie at
  // 2 and 1 bytes before it.
  Put16(rom, 0x100 + 56, 0x302);
  rom[0x300] = 1;  // revision
  rom[0x301] = static_cast<UCHAR>(kMultimedia.size());
  for (size_t i = 0; i < kMultimedia.size(); ++i) rom[0x302 + i] = kMultimedia[i];
  Put16(rom, 0x100 + 16, 0x180);
  Put16(rom, 0x180 + 8, 2700);
  Put16(rom, 0x100 + 0x30, 0x400);
  // Both pairs hold the same reference 2700 and divider 12, so the two clocks worked out from this
  // block differ by their feedback values alone.
  Put16(rom, 0x400 + 38, 2700);
  Put16(rom, 0x400 + 40, 12);
  Put16(rom, 0x400 + 26, 2700);
  Put16(rom, 0x400 + 28, 12);
  return rom;
}

// A command-table ROM: header {length} at 0x100, directory at 0x180, tables with signatures at +4.
std::vector<UCHAR> CommandTableRom(const char* hwSignature) {
  std::vector<UCHAR> rom(0x800, 0);
  Put16(rom, 0x48, 0x100);
  Put16(rom, 0x100, 40);
  // The directory pointer is the one thing read from the header here. The directory's entries at
  // +6, +8 and +12 lead to the hardware table, the multimedia table and the firmware information.
  Put16(rom, 0x100 + 32, 0x180);
  Put16(rom, 0x180, 50);
  Put16(rom, 0x180 + 6, 0x200);
  Put16(rom, 0x180 + 8, 0x300);
  Put16(rom, 0x180 + 12, 0x400);
  // A table's length includes its 8 bytes of header: 8 + 4 = 12 here and 8 + 12 = 20 for the
  // multimedia table.
  Put16(rom, 0x200, static_cast<ULONG>(8 + kHardware.size()));
  rom[0x202] = 2;
  PutText(rom, 0x204, hwSignature);
  for (size_t i = 0; i < kHardware.size(); ++i) rom[0x208 + i] = kHardware[i];
  Put16(rom, 0x300, static_cast<ULONG>(8 + kMultimedia.size()));
  rom[0x302] = 1;
  PutText(rom, 0x304, "$MMT");
  for (size_t i = 0; i < kMultimedia.size(); ++i) rom[0x308 + i] = kMultimedia[i];
  Put16(rom, 0x400, 90);
  // The core clock at +8 and the memory clock at +20. The library reports them times ten, so 30000
  // is expected as 300000 and 25000 as 250000.
  Put32(rom, 0x408, 30000);
  Put32(rom, 0x414, 25000);
  return rom;
}

constexpr char kHw[] = "ZEL WDM Configurations\\Hardware Info\\";
constexpr char kMm[] = "ZEL WDM Configurations\\Multimedia Table\\";

class MmTables : public mmtest::MmFixture {
 protected:
  // Joins key and value without a separator, so the key has to end in a backslash, as kHw and kMm
  // do.
  std::vector<UCHAR> Published(const char* key, const char* value) { return Fake().Bytes(std::string(key) + value); }
};

TEST_F(MmTables, BothRomLayoutsArePublishedAndABadTableFallsBackToTheDefault) {
  // What is published when the ROM's hardware table is missing or refused; the cases pair it with
  // revision 2, whereas a good legacy table brings its own revision 3.
  const std::vector<UCHAR> kDefault = {15, 0, 0, 0};
  // One ROM and what must be published from it. A bad hardware table costs only itself: with
  // legacy length 41 or 3, or a table outside the image, the multimedia table and the clock 2700
  // still come from the ROM. The clock is 15000 where the ROM has no header or uses command
  // tables. Of these cases just the wrong command-table signature is expected to record an error.
  struct Case {
    const char* what;
    std::vector<UCHAR> rom;
    ULONG family, legacy;
    std::vector<UCHAR> hardware;
    ULONG hwRevision;
    bool multimedia;
    ULONG clock;
    bool romError;
  } cases[] = {
      {"no ROM header", std::vector<UCHAR>(0x800, 0), 44, 1, kDefault, 2, false, 15000, false},
      {"legacy tables", LegacyRom(6 + 4), 44, 1, kHardware, 3, true, 2700, false},
      {"legacy length 41", LegacyRom(41), 44, 1, kDefault, 2, true, 2700, false},
      {"legacy length 3", LegacyRom(3), 44, 1, kDefault, 2, true, 2700, false},
      {"legacy table outside the image", LegacyRom(10, 0x7FE), 44, 1, kDefault, 2, true, 2700, false},
      {"command tables", CommandTableRom("$ZEL"), 50, 0, kHardware, 2, true, 15000, false},
      {"command tables on another family (no legacy ROM)", CommandTableRom("$ZEL"), 44, 0, kHardware, 2, true, 15000,
       false},
      {"command tables, bad signature", CommandTableRom("$ZEX"), 50, 0, kDefault, 2, true, 15000, true},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the fake, the error record and the context are put back
    // first, and the extension is tied to its context again before Initialize.
    mmtest::ResetFake();
    vERecReset();
    Fake().devices[&extension] = mm.get();
    Fake().SetConfig(0x5A11);
    // Error recording is on in each case, so that the check of romError also shows that the other
    // cases leave no such record.
    Fake().SetDword("\\eRecordEnable", 1);
    Fake().rom = c.rom;
    // Without this a flag such as MMF_NO_MM_TABLE could survive from the case before and decide
    // the check below.
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    init.ulChipFamily = c.family;
    init.ulLegacyRom = c.legacy;
    ASSERT_EQ(Initialize(), 0u) << c.what;
    EXPECT_EQ(Published(kHw, "Hardware Table Data"), c.hardware) << c.what;
    EXPECT_EQ(Fake().Dword(std::string(kHw) + "Hardware Table Length"), c.hardware.size()) << c.what;
    EXPECT_EQ(Fake().Dword(std::string(kHw) + "Hardware Table Revision"), c.hwRevision) << c.what;
    // A missing multimedia table is still published, as length 0, and the context carries
    // MMF_NO_MM_TABLE.
    EXPECT_EQ(Fake().Dword(std::string(kMm) + "Multimedia Table Length"), c.multimedia ? kMultimedia.size() : 0u)
        << c.what;
    EXPECT_EQ(Published(kMm, "Multimedia Table Data"), c.multimedia ? kMultimedia : std::vector<UCHAR>{}) << c.what;
    EXPECT_EQ((mm->flags & MMF_NO_MM_TABLE) != 0, !c.multimedia) << c.what;
    EXPECT_EQ(Fake().Dword("ZEL WDM Configurations\\Frequency Table\\Reference Clock"), c.clock) << c.what;
    // Compares two truth values: a case without romError fails only if this very code was
    // recorded.
    EXPECT_EQ(Fake().Dword("ZELeRecord\\eRecord_01\\Error_0X00000000") == 0x01251000u, c.romError) << c.what;
  }
}

TEST_F(MmTables, GettersCopyWhatFitsAndCheckTheirArguments) {
  Fake().rom = LegacyRom(10);
  ASSERT_EQ(Initialize(), 0u);
  UCHAR buffer[8] = {};
  // The size goes both ways: the room in the buffer on entry, the bytes copied on return. Here 2
  // of the table's 4 bytes fit.
  ULONG size = 2;
  EXPECT_EQ(ulMMGetHardwareTable(mm.get(), buffer, &size), 0u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 0x88);
  EXPECT_EQ(buffer[2], 0);  // nothing past the size given
  // With no buffer the call succeeds and reports the full length, 4, whatever the size said
  // before.
  EXPECT_EQ(ulMMGetHardwareTable(mm.get(), nullptr, &size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ulMMGetHardwareTable(mm.get(), buffer, nullptr), MM_STATUS_INVALID_REQUEST);
  MM_CONTEXT stranger{};  // not the context its extension holds
  EXPECT_EQ(ulMMGetMultimediaTable(&stranger, buffer, &size), MM_STATUS_INVALID_REQUEST);
  ULONG revision = 0;
  // Type 1 is the multimedia table: its revision is 1 in this ROM, while the hardware table's is
  // 3, so a mix-up would show.
  EXPECT_EQ(ulMMGetTableRevision(mm.get(), 1, &revision), 0u);
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(ulMMGetTableRevision(mm.get(), 3, &revision), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(ulMMGetTableByType(mm.get(), 9, buffer, &size), MM_STATUS_INVALID_REQUEST);
  // The size still holds an earlier result, so it is set again. The 12-byte table is then cut to
  // the 8 bytes of room.
  size = sizeof buffer;
  EXPECT_EQ(ulMMGetMultimediaTableByDevice(&child, buffer, &size), 0u);
  EXPECT_EQ(size, 8u);
  // A device the library does not know gives INVALID_PARAMETER, a different status from the
  // INVALID_REQUEST of a wrong context or type.
  int nobody = 0;
  EXPECT_EQ(ulMMGetMultimediaTableByDevice(&nobody, buffer, &size), MM_STATUS_INVALID_PARAMETER);
}

// Three initializations run over one registry without a reset between them, so each sees what the
// one before wrote.
TEST_F(MmTables, RegistryTablesReplaceTheRomAndTheTemplateIsWrittenOnce) {
  Fake().rom = LegacyRom(10);
  ASSERT_EQ(Initialize(), 0u);
  // Absent switch: the template is written, with the switch off, and the ROM's tables stay in use.
  EXPECT_EQ(Fake().Dword("ZEL WDM Configurations\\EnableVirtualTables"), 0u);
  // The template's table differs from the ROM's in its first byte, 2 against 0x88, which lets the
  // later checks tell which of the two was published.
  EXPECT_EQ(Fake().Bytes(std::string(kHw) + "Virtual Hardware Table Data"), (std::vector<UCHAR>{2, 0x35, 1, 2}));
  EXPECT_EQ(Fake().Dword("ZEL WDM Configurations\\Frequency Table\\Virtual Reference Clock"), 11826u);
  EXPECT_EQ(Published(kHw, "Hardware Table Data"), kHardware);
  // Switched on: the registry's tables and clock stand in for the ROM's.
  Fake().SetDword("ZEL WDM Configurations\\EnableVirtualTables", 1);
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(Published(kHw, "Hardware Table Data"), (std::vector<UCHAR>{2, 0x35, 1, 2}));
  EXPECT_EQ(Fake().Dword(std::string(kHw) + "Hardware Table Revision"), 2u);
  EXPECT_EQ(Fake().Dword("ZEL WDM Configurations\\Frequency Table\\Reference Clock"), 11826u);
  EXPECT_EQ(mm->lib.vipConnection, 2u);
  // A replacement above 40 bytes is not taken: the ROM's table stays.
  Fake().SetBytes(std::string(kHw) + "Virtual Hardware Table Data", std::vector<UCHAR>(41, 0x77));
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(Published(kHw, "Hardware Table Data"), kHardware);
}

TEST_F(MmTables, ClockReadOuts) {
  // Set before Initialize, since the clock sources checked below are read back from the library's
  // debug values.
  Fake().SetDword("MMLIB\\OutDebugRegistry", 1);
  Fake().rom = LegacyRom(10);
  R(2) = 0x40;                 // the index register's other bits
  R(3) = 0x00203002;           // feedback 0x30 and 0x20; both selects 2: post divider 2
  ASSERT_EQ(Initialize(), 0u);
  // Memory takes feedback 0x30 = 48, doubled to 96, over divider 12 times post divider 2: 2700 *
  // 96 * 10 / 24 = 108000. Core takes 0x20 = 32, doubled to 64, which gives 72000.
  EXPECT_EQ(mm->lib.memoryClock, 2700u * 96 * 10 / 24);
  EXPECT_EQ(mm->lib.coreClock, 2700u * 64 * 10 / 24);
  EXPECT_EQ(Fake().Dword("MMLIB\\Mem Clk Source"), 2u);
  EXPECT_EQ(Fake().Dword("MMLIB\\Core Clk Source"), 1u);
  EXPECT_EQ(R(2), 0x40u);  // the index register gets its value back
  // The second half needs a fresh fake and registration, because family, ROM layout and registry
  // all change.
  mmtest::ResetFake();
  vERecReset();
  Fake().devices[&extension] = mm.get();
  Fake().SetConfig(0x5A11);
  Fake().rom = CommandTableRom("$ZEL");
  init.ulChipFamily = 50;
  init.ulLegacyRom = 0;
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(mm->lib.coreClock, 300000u);
  EXPECT_EQ(mm->lib.memoryClock, 250000u);  // firmware information +20
  // The block starts at 0x400, so the core clock at 0x408 is still inside the image and the memory
  // clock at 0x414 is not. Both clocks fall back together; the readable one is not kept.
  Fake().rom.resize(0x410);                 // the block's memory clock is outside the image: defaults
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(mm->lib.coreClock, 398250u);
  EXPECT_EQ(mm->lib.memoryClock, 324000u);
}

class MmOptions : public mmtest::MmFixture {};

TEST_F(MmOptions, DefaultsRulesAndStatusValues) {
  // Registry values and chip facts, then the options they must lead to. Numbers are not passed
  // through: 5 for the capture copy becomes 0x80000001, and 7 for video memory becomes 1. A first
  // value that is present as 0 still shuts out the second. Family 56 without an asic word moves
  // descriptors from AGP and system memory to video memory; an asic word undoes that.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, ULONG>> values;
    ULONG family, asic, gart;
    ULONG agp, vid, sys, vidCap;
  } cases[] = {
      {"no values", {}, 44, 0, 0, 1, 0, 1, 0},
      {"family 56, no asic word, PCI-GART", {}, 56, 0, 1, 0, 1, 0, 0},
      {"family 56 with an asic word", {}, 56, 0x10, 1, 1, 0, 1, 0},
      {"video capture copy", {{"EnableUseAGPMemcpyForVidCap", 5}}, 44, 0, 0, 1, 0, 1, 0x80000001},
      {"the fix value counts only without the first", {{"EnableUseAGPMemcpyForVidCapVIAFix", 1}}, 44, 0, 0, 1, 0, 1,
       0x110001},
      {"first present as 0", {{"EnableUseAGPMemcpyForVidCap", 0}, {"EnableUseAGPMemcpyForVidCapVIAFix", 1}}, 44, 0, 0,
       1, 0, 1, 0},
      {"descriptors in video memory", {{"EnableUseAGPMemForDescriptor", 0}, {"EnableUseVidMemForDescriptor", 7}}, 44, 0,
       0, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    mmtest::ResetFake();
    vERecReset();
    Fake().devices[&extension] = mm.get();
    Fake().SetConfig(0x5A11);
    Fake().SetDword("MMLIB\\OutDebugRegistry", 1);
    // Written after the reset, which would lose them, and before Initialize, which reads the
    // options.
    for (auto& [name, value] : c.values) Fake().SetDword(std::string("MMLIB\\") + name, value);
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    init.ulChipFamily = c.family;
    init.ulAsicDword = c.asic;
    init.ulNoAgp = c.gart;
    ASSERT_EQ(Initialize(), 0u) << c.what;
    const MM_OPTIONS& o = mm->lib.options;
    EXPECT_EQ(o.agpForDescriptor, c.agp) << c.what;
    EXPECT_EQ(o.vidMemForDescriptor, c.vid) << c.what;
    EXPECT_EQ(o.sysMemForDescriptor, c.sys) << c.what;
    EXPECT_EQ(o.agpCopyForVidCap, c.vidCap) << c.what;
    // This and the last three checks do not depend on the case: none of the values tried may
    // disturb these options.
    EXPECT_EQ(o.useMemHandler, 1u) << c.what;
    // The published read-out shows the option as resolved, 0x80000001 for example, and not the
    // number found in the registry.
    EXPECT_EQ(Fake().Dword("MMLIB\\ROUseAGPMemcpyForVidCapEnabled"), c.vidCap) << c.what;
    EXPECT_EQ(Fake().Dword("MMLIB\\ROQ9WriteCombineFixDisabled"), 1u) << c.what;
    EXPECT_EQ(Fake().Dword("MMLIB\\ROUseNonInterruptDrivenBMEnabled"), 0u) << c.what;
    EXPECT_EQ(Fake().Dword("MMLIB\\ROLocalVideoSize"), 32u << 20) << c.what;
  }
}

TEST_F(MmOptions, DecoderTextInstallSwitchAndRequestValues) {
  Fake().SetString("MMLIB\\PhilipsEnumID", "decoder-with-a-very-long-name");
  Fake().SetDword("MMLIB\\ForceOneField", 3);
  Fake().SetDword("MMLIB\\MMLibDuringInstall", 1);
  Fake().SetDword("DisableMMSnifferCode", 1);
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(std::u16string(mm->lib.decoderIdText), u"decoder-with-a-");  // 15 characters and the terminator
  EXPECT_EQ(mm->lib.requestValues[0], 3u);
  EXPECT_NE(mm->flags & MMF_I2C, 0u);                               // I2C off during installation
  EXPECT_EQ(Fake().Dword("MMLIB\\MMLibDuringInstall"), 0u);          // it acts once
  // The reset removes the PhilipsEnumID set above; otherwise the default text could not show.
  mmtest::ResetFake();
  vERecReset();
  Fake().devices[&extension] = mm.get();
  Fake().SetConfig(0x5A11);
  // With this system version and no PhilipsEnumID in the registry, the decoder text is the
  // default.
  init.ulOsVersion = 0x500;
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(std::u16string(mm->lib.decoderIdText), u"phildec");
}

TEST_F(MmOptions, TheOptionsAreReadInTheirOrder) {
  ASSERT_EQ(Initialize(), 0u);
  std::vector<std::string> read;
  // Keeps the reads under MMLIB and strips the 6 characters of that prefix, so table and detection
  // values do not matter here.
  for (const std::string& name : Fake().readNames)
    if (name.rfind("MMLIB\\", 0) == 0) read.push_back(name.substr(6));
  // The whole list is compared, so a missing, repeated or additional read fails as well as a
  // swapped one. A new option has to be entered at the place where it is read.
  const std::vector<std::string> expected = {"OutDebugRegistry",
                                             "EnableBMFixOverride",
                                             "EnableUseFrameForDescriptor",
                                             "EnableUseMMLibMemHandler",
                                             "EnableUseAGPMemForDescriptor",
                                             "EnableUseVidMemForDescriptor",
                                             "EnableUseSysMemForDescriptor",
                                             "EnableUseAGPMemForPhysicalList",
                                             "EnableMemcpyBM",
                                             "EnableUseAGPMemcpyForSPDIF",
                                             "EnableUseAGPMemcpyForVidCap",
                                             "EnableUseAGPMemcpyForVidCapVIAFix",
                                             "EnableUseGUIForVIDDMA",
                                             "EnableQ9WriteCombine",
                                             "EnableUseWidthAndPitchAlways",
                                             "EnableNoVIPDuringModeChange",
                                             "MMLibDuringInstall",
                                             "EnablebNoBusMasterOnSourceDestInVidMem",
                                             "ForceOneField",
                                             "HorMirror",
                                             "PhilipsEnumID",
                                             "DisableSWFlipFix"};
  EXPECT_EQ(read, expected);
}

// The detection parameter record: +4 table bytes, +24 length, +28 revision, +32 probe, +33 second probe.
std::vector<UCHAR> Record(std::vector<UCHAR> table, ULONG revision, UCHAR probe = 0xFF, UCHAR second = 0) {
  std::vector<UCHAR> r(mmlib::kDetectParameterBytes, 0);
  // Stops at 20 bytes, because the table's field ends where the length begins: 4 + 20 = 24.
  for (size_t i = 0; i < table.size() && i < 20; ++i) r[4 + i] = table[i];
  // The length is that of the table passed in, even if the copy above was cut short.
  const ULONG length = static_cast<ULONG>(table.size());
  std::memcpy(&r[24], &length, 4);
  std::memcpy(&r[28], &revision, 4);
  r[32] = probe;
  r[33] = second;
  return r;
}

TEST_F(MmOptions, DetectionFromTheTableOrTheProbe) {
  ASSERT_EQ(Initialize(), 0u);
  // A detection record and the mask it must give. In the revision 0 records byte 0 is the first
  // code, byte 2 the decoder type and byte 3 the second code: {31, 0, 2, 9} gives 0x184 and {31,
  // 0, 2, 3} gives 0x84, so code 9 adds 0x100. Found and present are separate answers: decoder
  // type 4 is found with an empty mask. An unknown probe byte fails even beside a good table.
  struct Case {
    const char* what;
    std::vector<UCHAR> record;
    bool unified;
    BOOL found;
    ULONG present;
  } cases[] = {
      {"template", Record(kMultimedia, 1), false, TRUE, 0x3E2},
      {"template, unified capture driver", Record(kMultimedia, 1), true, TRUE, 0x20},
      {"revision 0, decoder type 4: found, no children", Record({0x11, 0, 4, 9}, 0), false, TRUE, 0},
      {"first code 31 counts as 0; second code 9", Record({31, 0, 2, 9}, 0), false, TRUE, 0x4 | 0x100 | 0x80},
      {"first code 31, second code 3", Record({31, 0, 2, 3}, 0), false, TRUE, 0x4 | 0x80},
      {"unlisted first code", Record({5, 0, 3, 15}, 0), false, TRUE, 0x4 | 0x2 | 0x400 | 0x80},
      {"decoder type 7: no M", Record({1, 0, 7, 1}, 0), false, TRUE, 0x4 | 0x2 | 0x100},
      {"probe 0x70", Record({}, 0, 0x70, 0x13), false, TRUE, 0x4 | 0x2 | 0x400 | 0x100 | 0x80},
      {"revision 2", Record(kMultimedia, 2), false, FALSE, 0},
      {"unknown probe byte", Record(kMultimedia, 1, 0x42), false, FALSE, 0},
  };
  for (const Case& c : cases) {
    // Written for each case, 0 included, because the registry is not reset in this loop and a 1
    // would carry over.
    Fake().SetDword("AVSTreamUnified", c.unified ? 1 : 0);
    // A value no case expects, so the failing cases prove that the mask is set to 0 and not just
    // left alone.
    ULONG present = 0xDEAD;
    EXPECT_EQ(mmlib::bMMDetectHardware(mm.get(), &present, nullptr, nullptr, nullptr, nullptr, c.record.data()),
              c.found)
        << c.what;
    EXPECT_EQ(present, c.present) << c.what;
  }
}

TEST_F(MmOptions, InitializationPublishesTheDecoderTypeOrThatNothingWasFound) {
  // The multimedia table comes from the registry here, so no ROM is needed for detection to find
  // something.
  Fake().SetDword("ZEL WDM Configurations\\EnableVirtualTables", 1);
  Fake().SetDword("ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Revision", 1);
  Fake().SetBytes("ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Data", kMultimedia);
  ASSERT_EQ(Initialize(), 0u);
  // The type is published as two bytes, low byte first: 6.
  EXPECT_EQ(Fake().Bytes("ZEL WDM Configurations\\Decoder Type"), (std::vector<UCHAR>{6, 0}));
  // The same mask that the direct call gives for this table in the detection test.
  EXPECT_EQ(mm->lib.hardwarePresent, 0x3E2u);
  Fake().SetDword("DisableMMSnifferCode", 1);
  // The fake keeps its names in lower case, so a direct erase has to spell the key that way.
  // Without the erase the value from the first run would still be there and the last check would
  // fail.
  Fake().values.erase("zel wdm configurations\\decoder type");
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_EQ(mm->lib.hardwarePresent, 0u);
  // Nothing found is published as four zero bytes under another name, and no decoder type is
  // written.
  EXPECT_EQ(Fake().Bytes("ZEL WDM Configurations\\Hardware Detection"), std::vector<UCHAR>(4, 0));
  EXPECT_FALSE(Fake().Has("ZEL WDM Configurations\\Decoder Type"));
}

}  // namespace
