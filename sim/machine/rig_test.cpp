// Rig files: what a reader writes, what comes back, and what a bad file is told.
#include "machine/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "hw/chip.h"
#include "hw/edid.h"
#include "hw/registers.h"

namespace sim::machine {
namespace {

// Takes rig descriptions through their forms: ParseRig and LoadRig turn JSON into a hw::RigDesc,
// RigToJson writes one back, ValidateRig checks one built in code and DescribeRig puts it into
// words. Good input is mostly checked by writing, reading and writing again, then comparing the
// two texts. Bad input mostly sits in tables that pair it with a piece of the expected RigError
// message. Some tests carry parsed values on into hw::Chip or hw::EdidForMonitor to see that they
// take effect there. The tests do not depend on each other, and those that need files make their
// own temp directory.
TEST(Rig, DefaultRigSurvivesJsonAndDescribesItsParts) {
  hw::RigDesc r = hw::DefaultRig();
  // A broken rule is reported by throwing RigError, which would end the test here, so getting past
  // this call is the check.
  ValidateRig(r);
  std::string text = RigToJson(r);
  hw::RigDesc back = ParseRig(text);
  // Both sides are text made by the same writer, so a field that the reader dropped or altered
  // would make the second text differ from the first.
  EXPECT_EQ(RigToJson(back), text);
  // ASSERT and not EXPECT, because the next lines index boards 0 and 1 and must not run on a
  // shorter list.
  ASSERT_EQ(back.boards.size(), 2u);
  EXPECT_EQ(back.boards[0].monitors.size(), 2u);
  EXPECT_EQ(back.boards[1].monitors.size(), 1u);
  std::string d = DescribeRig(back);
  // Only these pieces are looked for, one at a time, so their order and the layout around them are
  // free to change. A miss prints the piece and the whole description.
  for (const char* part : {"host bridge 0x8086:0x2570", "zel-d2", "zel-s1", "owns VGA", "crt", "dfp", "1280x1024 at 60 Hz"})
    EXPECT_NE(d.find(part), std::string::npos) << part << "\n" << d;
}

// The input leaves out the board's name, its claim to VGA, the refresh rate and the host bridge,
// so the values expected below are the ones the reader fills in.
TEST(Rig, SmallestRigTakesDefaultsAndGivesVgaToTheFirstBoard) {
  hw::RigDesc r = ParseRig(R"({"boards": [{"chip": "zel-v2", "bus": 1, "monitors": [{"output": "crt", "mode": "800x600"}]}]})");
  ASSERT_EQ(r.boards.size(), 1u);
  // No board asked for VGA, so the one at index 0 gets it. Two boards that both ask are refused,
  // as a row of BadFilesNameTheField shows.
  EXPECT_TRUE(r.boards[0].vga);
  EXPECT_EQ(r.boards[0].name, "board0");
  EXPECT_EQ(r.boards[0].monitors[0].width, 800u);
  // The mode "800x600" has no "@" part, and the rate then becomes 60 Hz; "1280x1024@75" would
  // carry its own.
  EXPECT_EQ(r.boards[0].monitors[0].refresh, 60u);
  EXPECT_EQ(r.host.vendor, 0x8086);
}

// The properties are spread over five monitors because they are tied to kinds of output: the tv
// keys are refused on anything but a tv, lid_closed on anything but an lcd, and DDC settings on a
// tv. The lcd sits on a second board with another chip.
TEST(Rig, ConnectorPropertiesOfMonitorsSurviveJsonAndAreShown) {
  hw::RigDesc r = ParseRig(R"({"boards": [
      {"chip": "zel-d2", "bus": 1, "monitors": [
        {"output": "crt", "ddc_stretch_us": 250}, {"output": "crt2", "ddc": false},
        {"output": "tv", "tv_connector": "svideo", "tv_standard": "pal"}, {"output": "dfp", "ddc_address": "0xA2"}]},
      {"chip": "zel-p2", "bus": 0, "device": 4, "monitors": [{"output": "lcd", "lid_closed": true}]}]})");
  // Monitors keep the order of the JSON list, so here 0 is crt, 1 is crt2, 2 is tv and 3 is dfp.
  const auto& m = r.boards[0].monitors;
  EXPECT_EQ(m[0].ddc_stretch_us, 250u);
  EXPECT_FALSE(m[1].ddc);
  // The words "svideo" and "pal" end up as flags. The other accepted words are "composite" and
  // "ntsc"; a third word is an error, not false.
  EXPECT_TRUE(m[2].svideo);
  EXPECT_TRUE(m[2].pal);
  // Given as a hex string, since JSON has no hex numbers. The only addresses accepted are 0xA0 and
  // 0xA2.
  EXPECT_EQ(m[3].ddc_address, 0xA2);
  EXPECT_TRUE(r.boards[1].monitors[0].lid_closed);
  std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
  std::string d = DescribeRig(r);
  // The pieces hold values from the input, such as 250 us and 0xA2, so they show that the
  // description follows the monitors and is not fixed wording. The blank after "crt2" is part of
  // the match.
  for (const char* part : {"DDC line 1 (GPIO register 26) holding the clock 250 us", "crt2 ", "no DDC", "PAL, S-video", "(GPIO register 25) at 0xA2",
                           "lid closed"})
    EXPECT_NE(d.find(part), std::string::npos) << part << "\n" << d;
}

// A board whose controllers offer cursor mode 3 says so in registers 856 and 858 (bit 8) from reset.
TEST(Rig, CursorModeThreeSurvivesJsonAndReachesTheRegisters) {
  hw::RigDesc r = ParseRig(R"({"boards": [{"chip": "zel-d2", "bus": 1, "cursor_mode3": true}]})");
  ASSERT_TRUE(r.boards[0].cursor_mode3);
  std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
  // The round trip alone would also pass if the writer left this key out, since both texts would
  // then lack it. Finding the key in the text rules that out.
  EXPECT_NE(text.find("cursor_mode3"), std::string::npos);
  // Both settings are tried, so a chip that reported the mode whatever its config said would fail
  // on the second pass.
  for (bool on : {true, false}) {
    hw::ChipConfig c;
    c.cursor_mode3 = on;
    // The config has to be filled in before this line, because the chip takes it at construction
    // and the registers are read straight afterwards, with nothing written to them.
    hw::Chip chip(*hw::FindPreset("zel-d2"), c);
    // The mask keeps one bit, so the result is either 0x100 or 0 and the register's other bits do
    // not matter. Both registers must agree.
    EXPECT_EQ(chip.peek(hw::reg::kCursorCaps0) & hw::reg::kCursorMode3, on ? hw::reg::kCursorMode3 : 0u);
    EXPECT_EQ(chip.peek(hw::reg::kCursorCaps1) & hw::reg::kCursorMode3, on ? hw::reg::kCursorMode3 : 0u);
  }
}

// Board 0 carries the values and board 1 has none, so the test can tell a value of 0 from a value
// that was not given.
TEST(Rig, InstallationValuesSurviveJson) {
  hw::RigDesc r = ParseRig(
      R"({"boards": [{"chip": "zel-d2", "bus": 1, "RotationSupportLevel": 2, "GSettingControl": 0,
                      "registry": {"GXORule_CvUsesDacx": 1, "CRTRULE_480PALWAYSSUPPORTED": "0x1"}},
                     {"chip": "zel-p2", "device": 9}]})");
  // The expected order is by name, not by place in the file: the input lists GXORule_CvUsesDacx
  // first, but "C" sorts before "G". The string "0x1" and the plain number 1 both arrive as 1.
  const std::vector<std::pair<std::string, std::uint32_t>> values{{"CRTRULE_480PALWAYSSUPPORTED", 1},
                                                                  {"GXORule_CvUsesDacx", 1}};
  EXPECT_EQ(r.boards[0].registry, values);
  EXPECT_TRUE(r.boards[1].registry.empty());
  EXPECT_EQ(r.boards[0].rotation_support_level, std::optional<std::uint32_t>(2));
  // The file says 0, so the optional must hold 0. Board 1 does not mention the key and must stay
  // empty; treating the two alike would lose a setting of zero.
  EXPECT_EQ(r.boards[0].gsetting_control, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(r.boards[1].rotation_support_level.has_value());
  EXPECT_FALSE(r.boards[1].gsetting_control.has_value());
  const std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
  EXPECT_NE(text.find("GSettingControl"), std::string::npos);
  // These four ask only that reading fails: a negative number, a word where a number belongs, a
  // list in place of the registry object, and a negative registry value. Message wording is
  // checked in BadFilesNameTheField.
  EXPECT_THROW(ParseRig(R"({"boards": [{"chip": "zel-d2", "RotationSupportLevel": -1}]})"), std::exception);
  EXPECT_THROW(ParseRig(R"({"boards": [{"chip": "zel-d2", "GSettingControl": "two"}]})"), std::exception);
  EXPECT_THROW(ParseRig(R"({"boards": [{"chip": "zel-d2", "registry": [1]}]})"), std::exception);
  EXPECT_THROW(ParseRig(R"({"boards": [{"chip": "zel-d2", "registry": {"A": -1}}]})"), std::exception);
}

// General VIP devices: read, written and read back the same; the decoder and the devices may share the
// bus of a board whose TV encoder is on chip (no VIP encoder).
TEST(Rig, VipDevicesSurviveJson) {
  // A VIP number from 0 to 3 has one holder: here 3 is the capture decoder, 0 and 2 are the listed
  // devices, and 1 stays free. In 0x10011002 the high half, 0x1001, is the device id, which must
  // not be 0.
  hw::RigDesc r = ParseRig(
      R"({"boards": [{"chip": "zel-d2", "device": 9, "capture": {"vip_device": 3},
                      "vip_devices": [{"number": 0, "ids": "0x10011002", "ids2": 7, "kind": "loopback"},
                                      {"number": 2, "ids": "0x20011002"}]}]})");
  ASSERT_EQ(r.boards[0].vip_devices.size(), 2u);
  EXPECT_EQ(r.boards[0].vip_devices[0].ids2, 7u);
  EXPECT_EQ(r.boards[0].vip_devices[0].kind, "loopback");
  // The second device gives no "kind", so this is the value the reader puts in.
  EXPECT_EQ(r.boards[0].vip_devices[1].kind, "registers") << "the default";
  const std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
  // The ids come back as a quoted hex string, the form used in the input, and not as a decimal
  // number.
  EXPECT_NE(text.find("\"ids\": \"0x20011002\""), std::string::npos) << text;
}

// A board's capability overrides: read and written as words by index, followed by the chip model (clear
// first, then set: set wins).
TEST(Rig, CapabilityOverridesSurviveJsonAndTheChipFollowsThem) {
  // The position in a list is the number of the capability word. Word 1 has 0x10 in both lists on
  // purpose, to settle which of them wins; word 2 is only set, word 5 only cleared, and word 0
  // left alone.
  hw::RigDesc r = ParseRig(
      R"({"boards": [{"chip": "zel-p2", "bus": 1, "set_caps": [0, "0x10", "0x4"], "unset_caps": [0, "0x10", 0, 0, 0, "0x8000"]}]})");
  ASSERT_EQ(r.boards.size(), 1u);
  EXPECT_EQ(r.boards[0].set_caps[2], 0x4u);
  EXPECT_EQ(r.boards[0].unset_caps[5], 0x8000u);
  std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
  EXPECT_NE(text.find("set_caps"), std::string::npos);
  // A board without overrides must not gain the key when written, so its text stays free of lists
  // that say nothing.
  EXPECT_EQ(RigToJson(ParseRig(R"({"boards": [{"chip": "zel-p2", "bus": 1}]})")).find("set_caps"), std::string::npos);

  // The expected words are worked out from the preset's own, so the checks hold whatever bits the
  // preset starts with.
  const hw::ChipPreset& preset = *hw::FindPreset("zel-p2");
  hw::ChipConfig c;
  c.set_caps = r.boards[0].set_caps;
  c.unset_caps = r.boards[0].unset_caps;
  hw::Chip chip(preset, c);
  // Word 2 has only a set entry: 0x4 is added and the other bits stay as the preset has them.
  EXPECT_EQ(chip.preset().caps[2], preset.caps[2] | 0x4u);
  // Clearing and then setting gives (word & ~0x10) | 0x10, which has the bit on whatever the
  // preset held. In the other order the bit would end up off.
  EXPECT_EQ(chip.preset().caps[1], preset.caps[1] | 0x10u) << "set wins over clear";
  // Word 5 lies beyond the three entries of set_caps, so only the clearing of 0x8000 applies to
  // it.
  EXPECT_EQ(chip.preset().caps[5], preset.caps[5] & ~0x8000u);
  EXPECT_EQ(chip.preset().caps[0], preset.caps[0]);
}

TEST(Rig, ServicePackSurvivesJson) {
  hw::RigDesc r = ParseRig(R"({"service_pack": 1, "boards": [{"chip": "zel-p2", "bus": 1, "monitors": []}]})");
  EXPECT_EQ(r.service_pack, 1u);
  const std::string text = RigToJson(r);
  EXPECT_EQ(ParseRig(text).service_pack, 1u);
  // A rig that does not mention service_pack reads as 0, with no error for the missing key.
  EXPECT_EQ(ParseRig(R"({"boards": [{"chip": "zel-p2", "bus": 1, "monitors": []}]})").service_pack, 0u);
  EXPECT_THROW(ParseRig(R"({"service_pack": 4, "boards": []})"), std::exception);
}

// Offsets are JSON object keys and so must be strings, while the byte values may be hex strings or
// plain numbers. The offsets used lie in the allowed range of 0x40 to 0xFF and clear of the AGP
// capability.
TEST(Rig, ChipsetBytesAndHubSurviveJson) {
  hw::RigDesc r = ParseRig(R"({"host_bridge": {"vendor": "0x1106", "device": "0x3189", "config": {"0xB2": "0x7D", "0x8C": 1},
      "agp_bridge": {"vendor": "0x10B9", "device": "0x5243", "config": {"0x84": "0xFC"}}, "hub_device": "0x2576"},
      "boards": [{"chip": "zel-d2", "bus": 1}]})");
  // The pairs come out ordered by offset: 0xB2 is first in the file, but 0x8C is first here.
  EXPECT_EQ(r.host.config, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x8C, 0x01}, {0xB2, 0x7D}}));
  // The bridge has its own list, so offset 0x84 must land here and not among the host's bytes
  // checked above.
  EXPECT_EQ(r.host.bridge_config, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x84, 0xFC}}));
  // A hub takes device 6 of bus 0, and a board placed there is refused. The board in this rig is
  // on bus 1, out of its way.
  EXPECT_EQ(r.host.hub_device, 0x2576);
  std::string text = RigToJson(r);
  EXPECT_EQ(RigToJson(ParseRig(text)), text);
}

// A row passes only if ParseRig throws RigError and the text contains the row's message. Most
// messages start with the path of the field, such as boards[0].monitors[1].mode, so that the user
// can find the entry.
TEST(Rig, BadFilesNameTheField) {
  // Several numbers are chosen so that keeping only 32 bits would hide the fault. 4294967396 is
  // 2^32 + 100 and would become 100, 4294967297 would become rate 1, 4294967356 would become 60
  // Hz, and -4294966016 would become a width of 1280. 18446744073709551616 is 2^64, one more than
  // an unsigned 64-bit number holds.
  struct {
    // A row should hold one fault, or rely on a known order of checks: the row with five empty VIP
    // devices also lacks their ids, yet must be told about the length of the list. The window rows
    // depend on order too. Three zel-v2 boards of 256 MB fit and the fourth is named, while a 512
    // MB aperture leaves no room for the second.
    const char* json;
    // A piece of the message, not the whole. A "|" separates alternatives of which one is enough.
    // The two boards on device 4 need this, as either the name or the device may be reported.
    const char* message;
  } cases[] = {
      {"{", "not valid JSON at line 1, column 2 (the text ends there)"},
      {"{\n  \"name\": \"x\",\n  oops\n}", "not valid JSON at line 3, column 3 (near \"oops }\")"},
      {"[1]", "a rig is one JSON object"},
      // One bound a field, the same for the reader and for the check of a description built in code.
      {R"({"processors": 0})", "processors: 0 is below the smallest allowed value 1"},
      {R"({"processors": 33})", "processors: 33 is above the largest allowed value 32"},
      {R"({"processors": true})", "processors: expected a number"},
      {R"({"processors": "many"})", "processors: \"many\" is not a number"},
      {R"({"memory": {"below_4g_mb": 8}})", "memory.below_4g_mb: 8 is below the smallest allowed value 16"},
      {R"({"memory": {"above_4g_mb": 65537}})", "memory.above_4g_mb: 65537 is above the largest allowed value 65536"},
      {R"({"host_bridge": {"agp": {"version": 1}}})", "host_bridge.agp.version: 1 is below the smallest allowed value 2"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 2}]})", "boards[0].bus: 2 is above the largest allowed value 1"},
      // A number beyond what the parser holds names its field, not the parser's own words.
      {R"({"processors": 1e500})", "processors: a number too large for any field"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "size_mm": [300, -1e400]}]}]})",
       "boards[0].monitors[0].size_mm[1]: a number too large for any field"},
      {R"({"bords": []})", "bords: unknown field"},
      {R"({"boards": [{"bus": 1}]})", "boards[0].chip: missing"},
      {R"({"boards": [{"chip": "zx81", "bus": 1}]})", "boards[0].chip: unknown chip \"zx81\""},
      {R"({"boards": [{"chip": "zel-p2", "bus": 1, "set_caps": [0, 0, 0, 0, 0, 0, 0, 0, 1]}]})",
       "boards[0].set_caps: more than 8 capability words"},
      {R"({"boards": [{"chip": "zel-p2", "bus": 1, "unset_caps": [-1]}]})", "boards[0].unset_caps[0]"},
      {R"({"boards": [{"chip": "zel-p2", "bus": 1, "set_caps": "0x4"}]})", "boards[0].set_caps: expected a list"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4, "memory_mb": 48}]})", "boards[0].memory_mb: 48 MB"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4, "monitors": [{"output": "hdmi"}]}]})",
       "boards[0].monitors[0].output: unknown output \"hdmi\""},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4, "monitors": [{"output": "lcd"}]}]})",
       "boards[0].monitors[0].output: zel-s1 has no lcd output"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4, "monitors": [{"output": "crt"}, {"output": "crt"}]}]})",
       "boards[0].monitors[1].output: crt is used twice"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4, "monitors": [{"output": "crt", "mode": "big"}]}]})",
       "boards[0].monitors[0].mode: \"big\" is not a mode"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 4}, {"chip": "zel-s1", "bus": 0, "device": 4}]})",
       "boards[1].name: \"board0\"|boards[1].device"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 1}]})", "boards[0].device: devices 0 and 1"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": 40}]})", "boards[0].device: 40 is above"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 0, "device": "0xZ"}]})", "boards[0].device: \"0xZ\" is not a number"},
      {R"({"host_bridge": {"agp": {"version": 3, "rates": [1]}}})", "host_bridge.agp.rates: AGP 3.0 rates"},
      {R"({"host_bridge": {"agp": {"aperture_mb": 48}}})", "host_bridge.agp.aperture_mb"},
      {R"({"host_bridge": {"agp": {"aperture_mb": 1024}}})", "host_bridge.agp.aperture_mb: 1024 MB does not fit"},
      {R"({"host_bridge": {"config": {"0x10": 1}}})", "host_bridge.config.0x10: offsets are 0x40 to 0xFF"},
      {R"({"host_bridge": {"config": {"0x80": 256}}})",
       "host_bridge.config.0x80: 256 is above the largest allowed value 255"},
      {R"({"host_bridge": {"config": [1]}})", "host_bridge.config: expected an object"},
      {R"({"host_bridge": {"config": {"0xA1": "0xA0"}}})", "host_bridge.config.0xA1: inside the AGP capability"},
      {R"({"host_bridge": {"agp": {"cap_offset": "0xC0"}, "config": {"0xCB": 0}}})",
       "host_bridge.config.0xCB: inside the AGP capability"},
      {R"({"host_bridge": {"hub_device": "0x2576"}, "boards": [{"chip": "zel-s1", "bus": 0, "device": 6}]})",
       "boards[0].device: device 6 of bus 0 is the chipset hub"},
      {R"({"host_bridge": {"agp_bridge": false}, "boards": [{"chip": "zel-d2", "bus": 1}]})",
       "boards[0].bus: bus 1 needs"},
      {R"({"boards": [{"chip": "zel-s1", "device": 4, "vga": true}, {"chip": "zel-s1", "device": 5, "vga": true}]})",
       "boards: more than one"},
      {R"({"memory": {"below_4g_mb": -1}})", "memory.below_4g_mb: -1 must not be negative"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "ddc": 1}]}]})",
       "boards[0].monitors[0].ddc: expected true or false"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "ddc_stretch_us": 200000}]}]})",
       "boards[0].monitors[0].ddc_stretch_us: 200000 is above"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "dfp", "ddc_address": 160.5}]}]})",
       "boards[0].monitors[0].ddc_address: 160.5 is not a whole number"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "dfp", "ddc_address": "0xA4"}]}]})",
       "boards[0].monitors[0].ddc_address: must be 0xA0 or 0xA2"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "tv", "ddc_stretch_us": 5}]}]})",
       "boards[0].monitors[0].ddc_stretch_us: a tv output has no DDC lines"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "tv", "edid_file": "tv.bin"}]}]})",
       "boards[0].monitors[0].edid_file: a tv output has no DDC lines"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "tv_connector": "svideo"}]}]})",
       "boards[0].monitors[0].tv_connector: only a tv output"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "tv", "tv_connector": "scart"}]}]})",
       "boards[0].monitors[0].tv_connector: \"scart\" is not composite or svideo"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "tv", "tv_standard": "secam"}]}]})",
       "boards[0].monitors[0].tv_standard: \"secam\" is not ntsc or pal"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt2", "tv_standard": "pal"}]}]})",
       "boards[0].monitors[0].tv_standard: only a tv output"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "dfp", "lid_closed": true}]}]})",
       "boards[0].monitors[0].lid_closed: only an lcd panel"},
      // Numbers too wide for their field are refused, not cut down to something that fits.
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "size_mm": [4294967396, 300]}]}]})",
       "boards[0].monitors[0].size_mm[0]: 4294967396 is above the largest allowed value 2550"},
      {R"({"host_bridge": {"agp": {"version": 2, "rates": [4294967297]}}})", "host_bridge.agp.rates: AGP 2.0 rates"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "mode": "-4294966016x1024@60"}]}]})",
       "boards[0].monitors[0].mode: \"-4294966016x1024@60\" is not a mode"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "mode": "1280x1024@4294967356"}]}]})",
       "boards[0].monitors[0].mode"},
      // Board names become screenshot file names and memory-region names.
      {R"({"boards": [{"name": "../../outside", "chip": "zel-d2", "bus": 1}]})", "boards[0].name: \"../../outside\""},
      {R"({"boards": [{"name": "a/b", "chip": "zel-d2", "bus": 1}]})", "boards[0].name: \"a/b\""},
      {R"({"boards": [{"name": "", "chip": "zel-d2", "bus": 1}]})", "boards[0].name: \"\""},
      {R"({"boards": [{"name": ".hidden", "chip": "zel-d2", "bus": 1}]})", "boards[0].name: \".hidden\""},
      {R"({"boards": [{"name": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "chip": "zel-d2", "bus": 1}]})", "boards[0].name:"},
      // Numbers: what is wrong with them, not a wrapped or rounded value.
      {R"({"memory": {"below_4g_mb": "-1"}})", "memory.below_4g_mb: \"-1\" must not be negative"},
      {R"({"processors": 2.5})", "processors: 2.5 is not a whole number"},
      {R"({"processors": 4.0})", "processors: 4: write whole numbers without a decimal point or exponent"},
      {R"({"processors": 18446744073709551616})",
       "processors: 18446744073709551616 is above the largest allowed value 32"},
      {R"({"processors": "18446744073709551616"})",
       "processors: \"18446744073709551616\" is above the largest allowed value 32"},
      {R"({"processors": "0x10000000000000000"})", "processors: \"0x10000000000000000\" is above"},
      {R"({"boards": [{"chip": "zel-s1", "device": " 4"}]})", "boards[0].device: \" 4\" has spaces around the number"},
      {R"({"boards": [{"chip": "zel-s1", "device": "4 "}]})", "boards[0].device: \"4 \" has spaces around the number"},
      {R"({"boards": [{"chip": "zel-s1", "device": "0x"}]})", "boards[0].device: \"0x\" is not a number"},
      {R"({"boards": [{"chip": "zel-s1", "device": "+4"}]})", "boards[0].device: \"+4\" is not a number"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "size_mm": [-3, 300]}]}]})",
       "boards[0].monitors[0].size_mm[0]: -3 must not be negative"},
      // A key given twice is not silently the last one.
      {R"({"name": "a", "name": "b"})", "name: given twice"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt"},
          {"output": "dfp", "mode": "800x600", "mode": "1024x768"}]}]})",
       "boards[0].monitors[1].mode: given twice"},
      {R"({"host_bridge": {"config": {"0x80": 1, "0x80": 2}}})", "host_bridge.config.0x80: given twice"},
      {R"({"host_bridge": {"config": {"0x80": 1, "128": 2}}})", "host_bridge.config.128: offset 0x80 is given twice"},
      // What would otherwise fail only at boot.
      {R"({"boards": [{"chip": "zel-v2", "bus": 0, "device": 2}, {"chip": "zel-v2", "bus": 0, "device": 3},
          {"chip": "zel-v2", "bus": 0, "device": 4}, {"chip": "zel-v2", "bus": 0, "device": 5}]})",
       "boards[3]: no room below 4 GB for its 256 MB frame-buffer window"},
      {R"({"host_bridge": {"agp": {"aperture_mb": 512}}, "boards": [{"chip": "zel-v2", "bus": 1},
          {"chip": "zel-v2", "bus": 0, "device": 3}]})",
       "boards[1]: no room below 4 GB for its 256 MB frame-buffer window"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt"},
          {"output": "dfp", "edid_file": "/nonexistent/panel.bin"}]}]})",
       "boards[0].monitors[1].edid_file: /nonexistent/panel.bin: cannot be read"},
      // Modes the monitor's own EDID could not describe.
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "mode": "4096x2048@60"}]}]})",
       "boards[0].monitors[0].mode: 4096x2048 is wider or taller than an EDID timing"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "monitors": [{"output": "crt", "mode": "3200x2400@120"}]}]})",
       "boards[0].monitors[0].mode: 3200x2400 at 120 Hz needs a pixel clock"},
      // VIP devices: one device a number, whoever holds it.
      {R"({"boards": [{"chip": "zel-s1", "device": 9, "vip_devices": [{"number": 0, "ids": "0x10001234"}]}]})",
       "boards[0].vip_devices[0].number: VIP number 0 is taken by the TV encoder of zel-s1"},
      {R"({"boards": [{"chip": "zel-s1", "device": 9, "capture": {"vip_device": 0}}]})",
       "boards[0].capture.vip_device: VIP number 0 is taken by the TV encoder of zel-s1"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "capture": {},
                       "vip_devices": [{"number": 1, "ids": "0x10001234"}]}]})",
       "boards[0].vip_devices[0].number: VIP number 1 is taken by the capture decoder"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{"number": 3, "ids": "0x10001234"},
                                                                       {"number": 3, "ids": "0x20001234"}]}]})",
       "boards[0].vip_devices[1].number: VIP number 3 is taken by vip_devices[0]"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{"number": 4, "ids": "0x10001234"}]}]})",
       "boards[0].vip_devices[0].number: 4 is above the largest allowed value 3"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{"number": 2, "ids": "0x1234"}]}]})",
       "boards[0].vip_devices[0].ids: the device id (high half) is 0"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{"number": 2}]}]})",
       "boards[0].vip_devices[0].ids: missing"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{"number": 2, "ids": "0x10001234",
                                                                        "kind": "echo"}]}]})",
       "boards[0].vip_devices[0].kind: unknown kind \"echo\""},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "vip_devices": [{}, {}, {}, {}, {}]}]})",
       "boards[0].vip_devices: expected a list of at most four devices"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "agp_rate": 8}]})",
       "boards[0].agp_rate: 8x: the host bridge offers 1x 2x 4x"},
      {R"({"host_bridge": {"agp": {"rates": [1, 2]}}, "boards": [{"chip": "zel-d2", "bus": 1, "agp_rate": 4}]})",
       "boards[0].agp_rate: 4x: the host bridge offers 1x 2x"},
      {R"({"host_bridge": {"agp": {"version": 3}}, "boards": [{"chip": "zel-d2", "bus": 1, "agp_rate": 4}]})",
       "boards[0].agp_rate: zel-d2 signals AGP 2.0, the host bridge AGP 3.0"},
      {R"({"boards": [{"chip": "zel-d2", "device": 9, "agp_rate": 4}]})",
       "boards[0].agp_rate: only a board in the AGP slot (bus 1)"},
      {R"({"boards": [{"chip": "zel-s1", "bus": 1, "agp_rate": 4}]})", "boards[0].agp_rate: zel-s1 has no AGP"},
      {R"({"boards": [{"chip": "zel-d2", "bus": 1, "agp_rate": 3}]})", "boards[0].agp_rate: must be 1, 2, 4 or 8"},
  };
  // The rows are independent: a wrongly accepted file or a wrong message is recorded and the loop
  // goes on, so one run shows the failures together.
  for (const auto& c : cases) {
    try {
      ParseRig(c.json);
      // Reached only when ParseRig returned normally, which for these inputs is the failure.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const RigError& e) {
      std::string msg = e.what(), want = c.message;
      bool ok = false;
      // Splits the wanted text at "|". For the row with boards[1].name and boards[1].device, the
      // bar is at index 24, so the first pass tries characters 0 to 23 and the second starts at
      // 25. The "<=" lets start equal the length, where substr still gives an empty string.
      for (std::size_t start = 0; start <= want.size();) {
        std::size_t bar = want.find('|', start);
        // The second argument of substr is a length, hence bar - start; npos there means the rest
        // of the text.
        std::string alt = want.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        // The "|=" keeps an earlier hit when a later alternative is not found. An empty
        // alternative is found in every message, so a row must not be empty or end in a bar.
        ok |= msg.find(alt) != std::string::npos;
        // Without this break, npos + 1 would wrap to 0 and the loop would start again from the
        // front without end.
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      EXPECT_TRUE(ok) << "for " << c.json << "\n got: " << msg;
    }
  }
}

// A description built in code meets the same bounds, told in the same words, as a file.
TEST(Rig, DescriptionsBuiltInCodeMeetTheFilesBounds) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work
    // only on the description passed in.
    void (*change)(hw::RigDesc&);
    // Here the whole message is given. The width row reads size_mm without an index, where the
    // same fault in a file is reported as size_mm[0].
    const char* message;
  } cases[] = {
      {"processors", [](hw::RigDesc& r) { r.processors = 64; }, "processors: 64 is above the largest allowed value 32"},
      {"memory", [](hw::RigDesc& r) { r.ram_below_4g_mb = 8; },
       "memory.below_4g_mb: 8 is below the smallest allowed value 16"},
      {"bus", [](hw::RigDesc& r) { r.boards[0].bus = 2; }, "boards[0].bus: 2 is above the largest allowed value 1"},
      {"size", [](hw::RigDesc& r) { r.boards[0].monitors[0].width_mm = 3000; },
       "boards[0].monitors[0].size_mm: 3000 is above the largest allowed value 2550"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh default rig. Reusing one would leave the earlier faults in
    // place, and the first of them could be reported again in place of the new one.
    hw::RigDesc r = hw::DefaultRig();
    c.change(r);
    try {
      // No JSON is involved on this path: the changed struct goes straight to the checker.
      ValidateRig(r);
      ADD_FAILURE() << "accepted";
    } catch (const RigError& e) {
      // Compared in full, unlike the table of files, so extra words before or after the message
      // would fail too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Rig, DescriptionsBuiltInCodeHaveTheirModesChecked) {
  hw::RigDesc r = hw::DefaultRig();
  // Only the width is spoiled, yet the error must name "mode", because that is the field of the
  // file which the width is read from. Someone who builds rigs in code sees the file's names in
  // messages.
  r.boards[0].monitors[0].width = 0;
  try {
    ValidateRig(r);
    ADD_FAILURE() << "a monitor 0 pixels wide was accepted";
  } catch (const RigError& e) {
    EXPECT_NE(std::string(e.what()).find("boards[0].monitors[0].mode"), std::string::npos) << e.what();
  }
}

// The rig and the EDID file are put in a fresh directory, and the rig names the EDID by a relative
// path. A lookup from the working directory of the test would not normally find it.
TEST(Rig, AnEdidFileNamedRelativeToTheRigIsFoundBesideIt) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivo_rig_" + std::to_string(::getpid()));
  // Makes the parent directory as well, so the rig file written below has its place.
  std::filesystem::create_directories(dir / "monitors");
  auto edid = hw::EdidBuilder().name("BESIDE").build();
  // Binary mode keeps the bytes as they are. The unnamed stream is closed at the end of the
  // statement, so LoadRig finds the full file.
  std::ofstream(dir / "monitors" / "crt.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(edid.data()), std::streamsize(edid.size()));
  std::ofstream(dir / "rig.json")
      << R"({"boards": [{"chip": "zel-s1", "device": 9, "monitors": [{"output": "crt", "edid_file": "monitors/crt.bin"}]}]})";
  auto rig = LoadRig(dir / "rig.json");
  ASSERT_EQ(rig.boards.size(), 1u);
  ASSERT_EQ(rig.boards[0].monitors.size(), 1u);
  // Equality with the built bytes, which carry the name BESIDE, shows that the monitor uses the
  // file and not an EDID made up from its mode.
  EXPECT_EQ(hw::EdidForMonitor(rig.boards[0].monitors[0]), edid);
  std::filesystem::remove_all(dir);
}

// A rig file is read with a size cap, and what it names beside it is checked as it is read.
TEST(Rig, RigFilesAreCheckedAsTheyAreRead) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivo_rigfile_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // These 11 bytes are fewer than the 128 of one EDID block, so the file can be read but its
  // content has to be refused.
  std::ofstream(dir / "short.bin", std::ios::binary) << "not an EDID";
  // The text is a std::string because the first row builds its own: kMaxRigFileSize + 1 blanks,
  // one byte over the cap. Blanks are not valid JSON either, so the expected message also shows
  // that the size is checked before the text is parsed. The last row names absent.bin, which is
  // not created.
  struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"huge.json", std::string(kMaxRigFileSize + 1, ' '),
       "huge.json: longer than the largest rig file (1048576 bytes)"},
      {"short.json",
       R"({"boards": [{"chip": "zel-s1", "device": 9, "monitors": [{"output": "crt", "edid_file": "short.bin"}]}]})",
       "short.json: boards[0].monitors[0].edid_file: "},
      {"absent.json",
       R"({"boards": [{"chip": "zel-s1", "device": 9, "monitors": [{"output": "crt", "edid_file": "absent.bin"}]}]})",
       "absent.bin: cannot be read"},
  };
  for (const auto& c : cases) {
    // Writes the row's file and closes it within the statement. LoadRig must see it in full, above
    // all the one that is over the cap by a single byte.
    std::ofstream(dir / c.name) << c.text;
    try {
      LoadRig(dir / c.name);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const RigError& e) {
      // The row for short.bin expects the rig file's name and then the path of the field, so a
      // fault beside the rig can be traced back to the entry that named it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // No none.json was written, so this is a missing rig file; it must be reported as RigError like
  // a bad one.
  EXPECT_THROW(LoadRig(dir / "none.json"), RigError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::machine

namespace sim::machine {
namespace {
// Four single-view boards (board0..board3) and an "arrays" entry.
std::string ArrayRigText(const std::string& arrays, const char* chip3 = "zel-s1") {
  // The first piece is made a std::string so that "+" joins text and does not add pointers. The
  // arrays argument is pasted in as it stands and must be a complete JSON value. Through chip3 a
  // caller can change the chip of board3 and nothing else.
  return std::string(R"({"boards": [{"name": "board0", "chip": "zel-s1", "device": 2},
      {"name": "board1", "chip": "zel-s1", "device": 3}, {"name": "board2", "chip": "zel-s1", "device": 4},
      {"name": "board3", "chip": ")") + chip3 + R"(", "device": 5}], "arrays": )" + arrays + "}";
}
}  // namespace

// Covers the good case first, read back from its own text, and then a table of faults in the style
// of BadFilesNameTheField.
TEST(Rig, ArraysSurviveJsonAndBadOnesNameTheField) {
  // A valid array by the rules tested below: the primary is among the members, 2 x 1 cells are
  // matched by two boards, and the overlap of -40 lies within -4096 to 4096, where negative values
  // are allowed.
  const hw::RigDesc r = ParseRig(ArrayRigText(
      R"([{"primary": "board1", "columns": 2, "rows": 1, "x_overlap": -40, "members": ["board1", "board3"]}])"));
  ASSERT_EQ(r.arrays.size(), 1u);
  // Checked field by field after one round trip, so a value that the writer left out would be
  // missed here at once.
  const hw::RigDesc back = ParseRig(RigToJson(r));
  ASSERT_EQ(back.arrays.size(), 1u);
  EXPECT_EQ(back.arrays[0].primary, "board1");
  EXPECT_EQ(back.arrays[0].x_overlap, -40);
  EXPECT_EQ(back.arrays[0].members, (std::vector<std::string>{"board1", "board3"}));
  EXPECT_NE(DescribeRig(r).find("array on board1: 2 x 1 boards (board1, board3), overlap x -40"), std::string::npos);

  // Some limits shown by the rows: a 2 x 2 grid has four cells, more than its three members can
  // fill, and a board may appear once only. In the last row the zel-d2 is board3, which is not in
  // the array at all; the chip rule covers the whole rig.
  struct {
    std::string text;
    const char* error;
  } bad[] = {
      {ArrayRigText(R"([{"primary": "board9", "members": ["board0"]}])"), "arrays[0].primary: \"board9\" is not a board"},
      {ArrayRigText(R"([{"primary": "board0", "members": ["board0", "board7"]}])"),
       "arrays[0].members[1]: \"board7\" is not a board"},
      {ArrayRigText(R"([{"primary": "board0", "members": ["board0", "board0"]}])"),
       "arrays[0].members[1]: \"board0\" is in an array already"},
      {ArrayRigText(R"([{"primary": "board0", "columns": 2, "rows": 2, "members": ["board0", "board1", "board2"]}])"),
       "arrays[0]: a grid of 2 x 2 needs 1 to 3 cells"},
      {ArrayRigText(R"([{"primary": "board0", "members": ["board1"]}])"),
       "arrays[0].primary: \"board0\" is not among the members"},
      {ArrayRigText(R"([{"primary": "board0", "members": []}])"), "arrays[0].members: must name 1 to 64 boards"},
      {ArrayRigText(R"([{"primary": "board0", "x_overlap": 5000, "members": ["board0"]}])"),
       "arrays[0].x_overlap: must be -4096 to 4096 pixels"},
      {ArrayRigText(R"([{"primary": "board0", "members": ["board0"]}])", "zel-d2"),
       "boards[3].chip: a rig with arrays takes boards of one view"},
  };
  for (const auto& b : bad) {
    // Prints the rig text with a failure, since the rows have no names of their own.
    SCOPED_TRACE(b.text);
    try {
      ParseRig(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const RigError& e) {
      // A partial match, so the error text may go on after the expected words.
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace sim::machine
