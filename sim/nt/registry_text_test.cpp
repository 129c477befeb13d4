// The registry's REGEDIT4 text: byte-exact round trips, every type and escape, errors that name their line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nt/registry.h"

namespace {

using sim::nt::RegFail;
using sim::nt::Registry;
using sim::nt::RegValue;

// Canonical text: what save_text writes, so loading and saving it again must give the same bytes.
constexpr std::string_view kCanonical = R"(REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE]

[HKEY_LOCAL_MACHINE\SOFTWARE\Tessivo]
@="default text"
"Empty"=""
"Quote \"and\" back\\slash"="C:\\Program Files\\\"x\""
"Dword"=dword:0000002a
"Binary"=hex:00,01,fe,ff
"EmptyBinary"=hex:
"Expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\
  00,25,00,5c,00,78,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Qword"=hex(b):88,77,66,55,44,33,22,11
"None"=hex(0):
"ShortDword"=hex(4):01,02
"Type99"=hex(63):01
"Long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\
  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\
  2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,\
  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59,5a,5b,5c,5d,5e,5f,60,\
  61,62,63
"A very long value name that pushes the first byte past the wrap column"=hex:\
  01,02
"Tabbed"=hex(1):61,00,09,00,62,00,00,00
"Ünïcödé ключ"="значение 😀"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tessivo\a]

[HKEY_LOCAL_MACHINE\SOFTWARE\Tessivo\B]
"x"=dword:ffffffff

[HKEY_LOCAL_MACHINE\SOFTWARE\Tessivo\Ключ]

[HKEY_CURRENT_USER\Software]

[HKEY_CURRENT_USER\Software\Tessivo]
"Tilewain"=hex(1):43,00,3a,00,5c,00,54,00,2e,00,65,00,78,00,65,00

[HKEY_USERS\.DEFAULT]
"Setting"=dword:00000001

)";

// Builds the stored bytes of a string, low byte first: u"a" gives 61 00 and then 00 00. Pass false
// for data that lacks its terminator.
std::vector<std::uint8_t> Utf16(std::u16string_view s, bool terminator = true) {
  std::vector<std::uint8_t> b;
  for (char16_t c : s) b.insert(b.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}

// Works only while kCanonical is exactly in the writer's form: its key order, escapes, lower-case
// digits and line breaks. A change to the wrap rule in WriteHex must be matched there, for example
// the 22 bytes on the first line of "Long" and 25 on each full line after it.
TEST(RegistryText, CanonicalTextRoundTripsByteForByte) {
  Registry r;
  auto res = r.load_text(kCanonical);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(r.save_text(), kCanonical);
}

// A round trip alone would still pass if reader and writer shared a mistake, so this checks the
// stored types and bytes against values written out by hand.
TEST(RegistryText, LoadedValuesHaveTheStoredBytesAndTypes) {
  Registry r;
  ASSERT_TRUE(r.load_text(kCanonical).ok());
  const char* k = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessivo";
  struct Case {
    const char* name;
    ULONG type;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"", REG_SZ, Utf16(u"default text")},
      {"Empty", REG_SZ, {0, 0}},
      {"Quote \"and\" back\\slash", REG_SZ, Utf16(u"C:\\Program Files\\\"x\"")},
      {"Dword", REG_DWORD, {0x2a, 0, 0, 0}},
      {"EmptyBinary", REG_BINARY, {}},
      {"Multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0", 4))},
      {"Qword", REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"None", REG_NONE, {}},
      {"ShortDword", REG_DWORD, {1, 2}},
      {"Type99", 0x63, {1}},
      {"Ünïcödé ключ", REG_SZ, Utf16(u"значение 😀")},
  };
  // The trace adds the value's name to a failure; the default value shows as an empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = r.value(k, c.name);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
  }
  // The list runs from 00 to 63 in hex, which makes 100 bytes over several continuation lines.
  EXPECT_EQ(r.get_binary(k, "Long")->size(), 100u);
  // HKCU and HKEY_CURRENT_USER reach the same key. The data has no terminator, which is why the
  // canonical text holds it as hex(1): and not as a quoted string.
  EXPECT_EQ(r.get_binary("HKCU\\Software\\Tessivo", "Tilewain"), Utf16(u"C:\\T.exe", false));
  EXPECT_EQ(r.get_dword("HKEY_USERS\\.DEFAULT", "Setting"), 1u);
  EXPECT_EQ(r.get_multi_string(k, "Multi"), (std::vector<std::string>{"a", "b"}));
}

// The opposite direction: starts from stored values rather than from text, and compares the two
// registries after one trip.
TEST(RegistryText, SaveThenLoadReproducesEveryKeyValueAndByte) {
  Registry a;
  // Values that only the hex forms can hold, names that need escapes, every byte value.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const char* k = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  ASSERT_EQ(a.set_binary(k, "All", all), STATUS_SUCCESS);
  // This value and the next three each break one rule of the quoted form: no terminator, an odd
  // byte count, a zero inside the text, a control character. They must come back through hex(1):
  // with the type still REG_SZ.
  ASSERT_EQ(a.set_binary(k, "NoTerminator", Utf16(u"abc", false), REG_SZ), STATUS_SUCCESS);
  ASSERT_EQ(a.set_binary(k, "OddLength", std::vector<std::uint8_t>{0x41, 0, 0}, REG_SZ), STATUS_SUCCESS);
  ASSERT_EQ(a.set_binary(k, "Embedded", Utf16(std::u16string(u"a\0b", 3)), REG_SZ), STATUS_SUCCESS);
  ASSERT_EQ(a.set_binary(k, "Newline", Utf16(u"a\nb"), REG_SZ), STATUS_SUCCESS);
  // Half of a surrogate pair, 0xD800, stands in the data and, as the bytes ED A0 80, in the name.
  // The data is otherwise a plain string, so both go through the quoted form and the UTF-8
  // conversion has to carry them both ways.
  ASSERT_EQ(a.set_binary(k, "Lone surrogate \xED\xA0\x80", Utf16(std::u16string(1, 0xD800)), REG_SZ), STATUS_SUCCESS);
  // Both characters of this name need escaping; it is written "\"\\".
  ASSERT_EQ(a.set_dword(k, "\"\\", 7), STATUS_SUCCESS);
  // The largest type fills all eight digits that the hex(type): prefix accepts.
  ASSERT_EQ(a.set_binary(k, "BigType", std::vector<std::uint8_t>{9}, 0xFFFFFFFF), STATUS_SUCCESS);
  ASSERT_EQ(a.create_key("HKCU\\Control Panel\\Desktop"), STATUS_SUCCESS);
  // A root gets a section only if it holds values, so this covers the case that kCanonical does
  // not.
  ASSERT_EQ(a.set_string("HKLM", "OnTheRoot", "root value"), STATUS_SUCCESS);

  Registry b;
  auto res = b.load_text(a.save_text());
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(b.values(k), a.values(k));
  EXPECT_EQ(b.get_string("HKLM", "OnTheRoot"), "root value");
  EXPECT_TRUE(b.key_exists("HKCU\\Control Panel\\Desktop"));
  EXPECT_EQ(b.save_text(), a.save_text());
}

// The expected text lacks Hardware itself too, so the parent made on the way to a volatile key
// must not be saved either.
TEST(RegistryText, VolatileKeysAreNotSaved) {
  Registry r;
  ASSERT_EQ(r.create_key("HKLM\\Hardware\\DeviceMap", true), STATUS_SUCCESS);
  ASSERT_EQ(r.set_dword("HKLM\\Hardware\\DeviceMap\\Video", "x", 1), STATUS_SUCCESS);  // inherits volatile
  ASSERT_EQ(r.set_dword("HKLM\\Software", "kept", 1), STATUS_SUCCESS);
  EXPECT_EQ(r.save_text(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"kept\"=dword:00000001\n\n");
}

// Covers forms that save_text does not write: a byte order mark, CRLF, comments, blanks around
// tokens, short and upper-case hex, a trailing comma, short root names and deletions. The list for
// "y" joins to "1,AB, 02 ,03," and gives four bytes.
TEST(RegistryText, NonCanonicalInputIsAccepted) {
  Registry r;
  auto res = r.load_text(
      "\xEF\xBB\xBFREGEDIT4\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\A\\B]   \r\n"
      "  \"x\" = dword:1F\r\n"
      "\"y\"=hex:1,AB, 02 ,\\\r\n"
      "    03,\r\n"
      "\"\"=\"default\"\r\n"
      "[HKLM\\A]\r\n"
      "\"gone\"=dword:1\r\n"
      "\"gone\"=-\r\n"
      "[HKEY_LOCAL_MACHINE\\Doomed\\Child]\r\n"
      "[-HKEY_LOCAL_MACHINE\\Doomed]\r\n");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(r.get_dword("HKLM\\A\\B", "x"), 0x1Fu);
  EXPECT_EQ(r.get_binary("HKLM\\A\\B", "y"), (std::vector<std::uint8_t>{1, 0xAB, 2, 3}));
  EXPECT_EQ(r.get_string("HKLM\\A\\B", ""), "default");
  // The value is set and then deleted in the same text, and Doomed is created and then deleted
  // with its child, so both checks depend on ops being applied in text order.
  EXPECT_FALSE(r.value("HKLM\\A", "gone"));
  EXPECT_FALSE(r.key_exists("HKLM\\Doomed"));
}

TEST(RegistryText, MalformedTextNamesTheLineAndLoadsNothing) {
  struct Case {
    const char* what;
    std::string text;
    // Expected line, counted from 1. For a continued list it is the line of the continuation, as
    // in the case that expects 4.
    unsigned line;
  } cases[] = {
      {"no header", "[HKEY_LOCAL_MACHINE\\A]\n", 1},
      {"other header", "Windows Registry Editor Version 5.00\n", 1},
      {"empty text", "", 1},
      {"value before a key", "REGEDIT4\n\n\"x\"=dword:1\n", 3},
      {"unclosed section", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", 2},
      {"unknown root", "REGEDIT4\n[HKEY_NOWHERE\\A]\n", 2},
      {"empty component", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 2},
      {"root deleted", "REGEDIT4\n[-HKEY_CURRENT_USER]\n", 2},
      {"unterminated name", "REGEDIT4\n[HKLM\\A]\n\"x=dword:1\n", 3},
      {"missing =", "REGEDIT4\n[HKLM\\A]\n\"x\" dword:1\n", 3},
      {"bad escape", "REGEDIT4\n[HKLM\\A]\n\"x\"=\"a\\nb\"\n", 3},
      {"text after string", "REGEDIT4\n[HKLM\\A]\n\"x\"=\"a\" junk\n", 3},
      {"dword too long", "REGEDIT4\n[HKLM\\A]\n\"x\"=dword:123456789\n", 3},
      {"dword not hex", "REGEDIT4\n[HKLM\\A]\n\"x\"=dword:12g4\n", 3},
      {"bad byte", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex:01,zz\n", 3},
      {"byte too wide", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex:100\n", 3},
      {"bad byte on continuation", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex:01,\\\n  02,q\n", 4},
      {"continuation at end", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex:01,\\\n", 3},
      {"bad type", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex(z):01\n", 3},
      {"type beyond 32 bits", "REGEDIT4\n[HKLM\\A]\n\"x\"=hex(100000000):01\n", 3},
      {"unknown data", "REGEDIT4\n[HKLM\\A]\n\"x\"=word:1\n", 3},
      {"invalid UTF-8", "REGEDIT4\n[HKLM\\A]\n\"x\"=\"\xC3\x28\"\n", 3},
      {"stray text", "REGEDIT4\n[HKLM\\A]\nhello\n", 3},
      {"value in deleted section", "REGEDIT4\n[-HKLM\\A]\n\"x\"=dword:1\n", 3},
      {"key nested too deep", [] {
         // The first three lines are valid; the fourth names a key 200,000 levels below A. It has
         // to be refused during parsing, before any of those keys is made.
         std::string t = "REGEDIT4\n[HKLM\\A]\n\"x\"=dword:1\n[HKLM\\A";
         for (int i = 0; i < 200'000; ++i) t += "\\d";
         return t + "]\n\"y\"=dword:2\n";
       }(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    ASSERT_EQ(r.set_dword("HKLM\\Keep", "v", 5), STATUS_SUCCESS);
    // Everything before the error is valid, and still nothing of it may land.
    auto res = r.load_text(c.text, Registry::LoadMode::Replace);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.line, c.line) << res.error;
    EXPECT_NE(res.error.find("line " + std::to_string(c.line) + ":"), std::string::npos) << res.error;
    // The mode is Replace, so this value survives only if the parse fails before the tree is
    // cleared.
    EXPECT_EQ(r.get_dword("HKLM\\Keep", "v"), 5u);
    EXPECT_FALSE(r.key_exists("HKLM\\A"));
  }
}

// Merge adds to what is there. The second load gives no mode and empties the tree, which pins
// Replace as the default.
TEST(RegistryText, ReplaceEmptiesTheTreeAndMergeKeepsIt) {
  Registry r;
  ASSERT_EQ(r.set_dword("HKLM\\Old", "v", 1), STATUS_SUCCESS);
  HANDLE h;
  // Opened before the replacement to see what becomes of a handle whose key goes away.
  ASSERT_EQ(r.open_key(nullptr, "HKLM\\Old", KEY_READ, &h), STATUS_SUCCESS);
  ASSERT_TRUE(r.load_text("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\New]\n\n", Registry::LoadMode::Merge).ok());
  EXPECT_TRUE(r.key_exists("HKLM\\Old"));
  EXPECT_TRUE(r.key_exists("HKLM\\New"));
  ASSERT_TRUE(r.load_text("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Newer]\n\n").ok());
  EXPECT_FALSE(r.key_exists("HKLM\\Old"));
  EXPECT_FALSE(r.key_exists("HKLM\\New"));
  EXPECT_TRUE(r.key_exists("HKLM\\Newer"));
  RegValue v;
  EXPECT_EQ(r.query_value(h, "v", &v), STATUS_KEY_DELETED);  // a handle to a replaced key
  // The handle outlives its key and still has to be closed.
  EXPECT_TRUE(r.close_handle(h));
}

TEST(RegistryText, FilesRoundTripAndMissingFilesAreReported) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tessivo-regtext-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / sim::nt::kRegistryFileName;
  {
    Registry r;
    ASSERT_TRUE(r.load_text(kCanonical).ok());
    std::string error;
    ASSERT_TRUE(r.save_file(file, &error)) << error;
  }
  Registry r;
  ASSERT_TRUE(r.load_file(file).ok());
  EXPECT_EQ(r.save_text(), kCanonical);
  // A successful save must leave no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.reg.tmp"));

  auto missing = r.load_file(dir / "absent.reg");
  EXPECT_FALSE(missing.ok());
  // No text was read, so there is no line to name, and the check below shows the registry was not
  // emptied.
  EXPECT_EQ(missing.line, 0u);
  EXPECT_EQ(r.save_text(), kCanonical);

  // The unnamed stream is destroyed at the end of the statement, which closes the file before it
  // is loaded.
  std::ofstream(dir / "bad.reg") << "REGEDIT4\n[HKLM\\A]\nnonsense\n";
  auto bad = r.load_file(dir / "bad.reg");
  EXPECT_NE(bad.error.find("bad.reg: line 3:"), std::string::npos) << bad.error;

  std::string error;
  // The temporary file goes into the same missing directory, so the save already fails on opening
  // it.
  EXPECT_FALSE(r.save_file(dir / "no-such-dir" / "x.reg", &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
