// What a simulated PC is made of: the description a rig file gives (host bridge, memory, boards, the
// monitor on each output). Plain values only; sim/machine parses and prints them, sim/hw builds from them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::hw {

// The outputs of a chip, and so the kind of display plugged into each.
enum class Output : std::uint8_t {
  Crt,             // primary DAC
  Crt2,            // second DAC
  ComponentVideo,  // component video on the TV DAC
  Tv,              // TV encoder
  Dfp,             // flat panel on the internal TMDS transmitter
  DfpExternal,     // flat panel on an external transmitter
  Lcd,             // LCD panel (LVDS)
};
constexpr Output kAllOutputs[] = {Output::Crt, Output::Crt2, Output::ComponentVideo, Output::Tv,
                                  Output::Dfp, Output::DfpExternal, Output::Lcd};
std::string_view to_string(Output o);
std::optional<Output> output_from_string(std::string_view s);
// Display type bit of an output as the drivers count them (1 CRT, 2 LCD, 4 TV, 8 DFP, 0x10 CRT2, 0x20 DFPx, 0x40 CV).
std::uint32_t display_type_bit(Output o);

enum class RomKind : std::uint8_t { Legacy, CommandTable };
std::string_view to_string(RomKind k);
std::optional<RomKind> rom_kind_from_string(std::string_view s);

enum class BusKind : std::uint8_t { Pci, Agp, Pcie };
std::string_view to_string(BusKind k);

struct MonitorDesc {
  Output output = Output::Crt;
  std::string model = "Generic CRT";
  std::uint32_t width = 1024, height = 768, refresh = 60;  // preferred mode
  std::uint32_t width_mm = 320, height_mm = 240;
  std::string edid_file;  // when set, the EDID comes from this file instead of the builder
  bool connected = true;
  bool ddc = true;                  // answers on its DDC lines (an old CRT may not)
  std::uint8_t ddc_address = 0xA0;  // its EDID EEPROM's address byte: 0xA0, or 0xA2 for a version-2 EDID
  std::uint32_t ddc_stretch_us = 0;  // holds the DDC clock low this long after each acknowledge
  bool svideo = false;              // a TV on the S-video connector (else composite)
  bool pal = false;                 // a TV for the 625-line, 50 Hz standard (else 525 lines, 59.94 Hz)
  bool lid_closed = false;          // an LCD panel's lid
  std::uint8_t box_address = 0x42;  // a component-video set's box on the CRT's DDC bus (0x40-0x4E; 0x42 'B')
  // The formats the box passes to the set, in the layer's mask (0x10 480i, 0x8 480p, 0x2 720p, 0x1 1080i).
  std::uint8_t box_formats = 0x1B;
  // A flat panel taking both TMDS links (modes above 165 MHz); its board's ROM describes the connector so.
  bool dual_link = false;
  // A television whose load the TV DAC's comparator reads only intermittently at first: the first n
  // strobes alternate between absent and present (it answers load sense in a later round).
  std::uint8_t sense_settling = 0;
};

// A board's capture section: a tuner (8-bit address 0xC0) and a video decoder (0x88) on an I2C bus that
// the chip's I2C engine drives on the wires of DDC register 24 ("engine") or that a pin pair of the GPIO
// banks drives ("pins7": bank 107-109 bits 22/23, "pins8": bank 103-105 bits 9/10, "pins9": bits 14/15),
// and the ROM's two multimedia tables describing it (empty: the ROM builder's defaults).
struct CaptureDesc {
  std::string bus = "engine";
  bool tuner = true;
  bool decoder = true;
  std::uint8_t decoder_id = 0x70;  // what the decoder's register 0 reads
  std::string standard = "ntsc";   // the decoder's video: "ntsc" or "pal"
  std::string audio = "silence";   // the decoder's sample stream: "silence" or "tone"
  std::uint8_t vip_device = 1;     // the decoder's number on the VIP bus (its FIFO port 0 streams the samples)
  std::vector<std::uint8_t> hardware_table, multimedia_table;
};

// A general device on the board's VIP bus (besides the capture decoder and the external TV encoder): its
// number (0-3), its ids (VIP register 0: device id in the high half, vendor id in the low half; VIP
// register 4) and what its FIFO ports do ("kind"):
//   "registers"  nothing behind them: reads give zeros, writes are dropped
//   "loopback"   bytes written to a port come back, in order, from reads of that port (zeros once it is
//                empty); a channel reset empties the port the channel names
//   "silence"    reads of port 0 stream 16-bit sample pairs of silence, "tone" of a 1 kHz tone (as the
//                capture decoder's)
//   "mute"       the device answers no cycle: every register cycle to it times out
struct VipDeviceDesc {
  std::uint8_t number = 2;
  std::uint32_t ids = 0, ids2 = 0;
  std::string kind = "registers";
};

// A voltage regulator on the board: an I2C device on the wires of DDC register 26 (line 4) or 27 (line
// 256) at an 8-bit address, and the ROM's power table naming it with its register lists: 3-byte items
// {register | 0xC000 (16-bit), value}, the default list and one per power level (level 1 first; an
// empty list leaves that level without one).
struct RegulatorDesc {
  std::uint16_t line = 4;         // 4 or 256
  std::uint8_t address = 0x5C;    // 8-bit address byte (write form)
  std::vector<std::pair<std::uint8_t, std::uint8_t>> default_list;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>> level_lists;
};

struct RomRecipe;

struct BoardDesc {
  std::string name;             // how tests and the demo refer to the board ("board0")
  std::string chip;             // preset name
  std::uint32_t memory_mb = 0;  // 0: the preset's default
  std::optional<RomKind> rom;   // absent: the preset's kind
  std::uint8_t bus = 0;         // PCI bus (1: behind the AGP bridge)
  std::uint8_t device = 0;      // PCI device number
  std::uint8_t rom_page = 0;    // 0: ROM always visible; else visible only while register 112 selects this page
  bool vga = false;             // owns the legacy VGA ranges (at most one board)
  bool halved_memory = false;   // the memory configuration register says half the frame-buffer range is usable
  bool cursor_mode3 = false;    // registers 856/858 bit 8: the controllers offer cursor mode 3
  // The AGP rate (1, 2, 4 or 8) the firmware sets for a board in the AGP slot (bus 1); 0: the fastest
  // that the chip and the host bridge both offer.
  std::uint8_t agp_rate = 0;
  // DWORD values the board's installation wrote under its primary adapter's device key ("RotationSupportLevel",
  // "GSettingControl"); absent: not written, the miniport takes its default.
  std::optional<std::uint32_t> rotation_support_level;
  std::optional<std::uint32_t> gsetting_control;
  // Further DWORD values under that key, by name (the objects' rules, such as "GXORule_CvUsesDacx").
  std::vector<std::pair<std::string, std::uint32_t>> registry;
  std::vector<MonitorDesc> monitors;
  std::optional<CaptureDesc> capture;  // a capture section on the board
  std::vector<VipDeviceDesc> vip_devices;  // general devices on its VIP bus (at most four)
  std::optional<RegulatorDesc> regulator;  // a voltage regulator the ROM's power table names (a test option)
  // The second TV library's external encoder at this 8-bit I2C address on line 256; a legacy ROM then gets
  // a version-6 TV table naming it (a test option, no rig-file key).
  std::optional<std::uint8_t> tv_i2c_encoder;
  bool family50_cp = false;  // the family-50 command processor (a test option; no rig-file key)
  // Capability words the installer clears and sets for this board ("AsicUnSetCaps", "AsicSetCaps" in its
  // device keys, read by the chip library); the chip model follows them (set wins over clear).
  std::array<std::uint32_t, 8> unset_caps{}, set_caps{};
  // The ROM's recipe (a test option, no rig-file key; null: the defaults). The board's kind, memory size,
  // capture tables, regulator and monitors still fill their fields.
  std::shared_ptr<const RomRecipe> rom_recipe;
};

struct AgpDesc {
  bool present = true;
  std::uint8_t version = 2;        // 2 or 3 (AGP 3.0 signalling)
  std::uint8_t rates = 0x7;        // supported rate bits (status bits 0-2)
  bool fast_write = true;
  bool sideband = true;
  std::uint8_t request_depth = 32;
  std::uint8_t cap_offset = 0xA0;  // offset of the capability in the bridge's configuration space
  std::uint32_t aperture_mb = 64;  // size of the aperture behind the bridge's GART
};

struct HostBridgeDesc {
  std::uint16_t vendor = 0x8086, device = 0x2570;
  std::uint8_t revision = 2;
  AgpDesc agp;
  bool agp_bridge = true;  // a PCI-to-PCI bridge at 0:1.0 leading to bus 1
  std::uint16_t bridge_vendor = 0x8086, bridge_device = 0x2571;
  // Configuration bytes of the host bridge (offset 0x40 and up) and of the PCI-to-PCI bridge as the
  // firmware left them: chipset options the drivers test and tune.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> config, bridge_config;
  // Nonzero: a device of the host's chipset with this device id (vendor of the host) at 0:6.0, whose
  // first BAR is a 4 KB window of chipset registers.
  std::uint16_t hub_device = 0;
};

// Boards shown as one desktop: the primary's device key gets the array record at the first boot
// (columns x rows, overlaps, the members' adapter numbers in grid order).
struct ArrayDesc {
  std::string primary;               // board name
  unsigned columns = 1, rows = 1;
  int x_overlap = 0, y_overlap = 0;  // pixels; negative: a gap
  std::vector<std::string> members;  // board names in grid order (row by row), the primary among them
};

struct RigDesc {
  std::string name = "default";
  unsigned processors = 2;
  unsigned service_pack = 0;  // of the installed system (1: the first service pack, OS-version code 0x511)
  std::uint64_t ram_below_4g_mb = 256, ram_above_4g_mb = 0;
  HostBridgeDesc host;
  std::vector<BoardDesc> boards;
  std::vector<ArrayDesc> arrays;
};

// One two-controller chip with a CRT and a flat panel, and a second chip with one CRT.
RigDesc DefaultRig();

}  // namespace sim::hw
