// Video ROM images built from a readable description: legacy ROMs (expansion-ROM header, size byte,
// strings, the header at 0x48 and its tables) and command-table ROMs (master command and data tables,
// data tables, command tables assembled from readable source).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hw/presets.h"

namespace sim::hw {

// Byte layout of a ROM image: place blocks, patch little-endian fields.
class RomImage {
 public:
  explicit RomImage(std::size_t size = 0) : bytes_(size, 0) {}
  // Appends `data` at the next offset aligned to `align` (at least `min_offset`); returns its offset.
  std::uint16_t place(const std::vector<std::uint8_t>& data, unsigned align = 2);
  void put8(std::size_t off, std::uint8_t v);
  void put16(std::size_t off, std::uint16_t v);
  void put32(std::size_t off, std::uint32_t v);
  void put_text(std::size_t off, std::string_view s);
  std::uint8_t get8(std::size_t off) const { return bytes_.at(off); }
  std::uint16_t get16(std::size_t off) const { return std::uint16_t(get8(off) | get8(off + 1) << 8); }
  std::uint32_t get32(std::size_t off) const { return get16(off) | std::uint32_t(get16(off + 2)) << 16; }
  std::size_t size() const { return bytes_.size(); }
  void set_cursor(std::size_t off) { cursor_ = off; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  void grow(std::size_t end);
  std::vector<std::uint8_t> bytes_;
  std::size_t cursor_ = 0;
};

// A table with the common header {u16 size, u8 format revision, u8 content revision} in front of `body`.
std::vector<std::uint8_t> CommonTable(std::uint8_t format_rev, std::uint8_t content_rev,
                                      const std::vector<std::uint8_t>& body);

// Assembles command-table source into a table (common header, work-space units, parameter bytes, code).
// One instruction per line; ';' starts a comment; "name:" defines a jump target. Operands are
// location:value with an optional field suffix: reg:20, param:0, work:1, fb:2, data:0x10, imm:0x1234,
// pll:7, mc:12; .d (32 bits, default), .w0/.w8/.w16 (16 bits), .b0/.b8/.b16/.b24 (8 bits). On a
// destination the suffix places the source's field. Examples:
//   move reg:20, imm:0x02000000        or reg:20.b24, imm:0x02.b0       delay_us 10
//   compare param:0.b0, imm:3.b0       jump_equal done                  call 58
//   set_port 0                         mask reg:62, imm:0xFF00, imm:0x0100 (16-bit mask and value)
//   switch param:0.b0 {1: one, 2: two}  end
//   shl reg:20.w8, imm:4.w0 (a shift count is one byte)   byte 0x5C, 0x01 (raw bytes)
//   repeat, post_code, beep, save_reg, restore_reg (bare opcodes the interpreter refuses)
class AsmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::vector<std::uint8_t> AssembleCommandTable(std::string_view source, std::uint8_t work_units = 0,
                                               std::uint8_t param_bytes = 0);

// One transfer of a legacy ROM's I2C init list.
struct RomI2cTransfer {
  std::uint8_t engine = 5;          // I2C engine kind
  std::uint8_t device = 0;          // first byte sent (the device address)
  std::uint8_t flag_byte = 1;       // both flags must be nonzero for engine kind 6
  std::uint32_t flag_dword = 1;
  std::vector<std::uint8_t> data;
};

// The init tables of a legacy ROM (each placed behind its revision byte and pointed to from the
// header only when given). Entries are built with the helpers in rom::init.
struct LegacyInitTables {
  std::vector<std::uint8_t> register_table1, register_table2, pll_table, second_aperture_table;
  std::uint8_t register_table1_revision = 1, register_table2_revision = 1, pll_table_revision = 1;
  std::vector<std::uint8_t> extended_blocks;  // list header {revision, 0, 0, count} and its blocks
  std::vector<std::uint8_t> extended_table;   // header {0, 0, device, engine} and its entries
  std::vector<RomI2cTransfer> i2c_transfers;  // the I2C init record's list (revision 2)
};

// Tables of a legacy ROM that the controller and display objects read.
struct RomPanelMode {
  std::uint16_t width = 0, height = 0;
  std::uint8_t flags = 0x2;                      // bit 1: usable
  std::vector<std::uint8_t> timing_a, timing_b;  // detailed timings (up to 32 bytes; empty: none)
  std::vector<std::uint8_t> record;              // bytes +9 to +30 of the mode record (the register image)
};
struct RomPanel {
  std::uint16_t width = 1024, height = 768;
  std::uint16_t value = 6500;      // +29
  std::uint8_t type = 0;           // +35 (bit 0x10: no panel scaling on some families)
  std::uint8_t flags = 0;          // +61
  std::uint8_t refresh_index = 2;  // +48: 60 Hz
  std::uint16_t refresh_mask = 1u << 2;
  std::vector<std::uint8_t> power_sequence{1, 0x20, 0x20};  // +38's record
  std::vector<RomPanelMode> modes;
  std::uint16_t off_delay_ms = 0;  // +46: how long the panel stays unpowered before it may light again (0: 200)
  std::string id;                  // +0 its length (at most 24), +1 the panel's identification string
  // The LVDS information: the panel's power GPIO line (+40 its register, 0 for none; +42 its bit),
  // spread spectrum (+54 flags: 0x1 down-spread, 0x80 program the LVDS PLL; +55 the amount in 0.01 %,
  // 0 for none; +57 step; +58 delay) and the link (+59: 0x1 the panel hangs on the second flat-panel
  // port instead of the LVDS transmitter, 0x2 dual-channel LVDS).
  std::uint16_t gpio_register = 0;
  std::uint8_t gpio_bit = 0;
  std::uint8_t spread_flags = 0;
  std::uint16_t spread_amount = 0;
  std::uint8_t spread_step = 0, spread_delay = 0;
  std::uint8_t link = 0;
  // The panel's own pixel PLL dividers (legacy ROMs): +37 its reference divider (0: none, the driver
  // searches them), +62 its feedback divider (bits 0-10) and post-divider code (bits 12-14: 0 for 1,
  // 1 for 2, 2 for 4, 3 for 8, 4 for 3, 5 for 16, 6 for 6, 7 for 12).
  std::uint8_t ref_div = 0;
  std::uint16_t fb_div = 0;
  std::uint8_t post_div_code = 0;
};
struct RomMemoryRange {
  std::uint16_t lower = 0, upper = 0;                                     // memory clock, 10 kHz
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> kinds;  // kind 2-9 and its table
};
struct RomPatch {
  std::uint16_t byte_offset = 0;
  std::uint32_t and_mask = 0, or_bits = 0;
};
// A power level as the ROM gives it (17 bytes: u16 flags, u32 memory and engine clocks, refresh, three
// GPIO bytes, voltage, u16 thermal value). The GPIO bytes are a register (u16) and a bit, or, on the
// chips that keep GPIO lists, the ROM offset (u16) and entry count of a list of {u16 register, u8 bit}
// entries: a non-empty `gpio_list` is placed in the ROM and named there.
struct RomPowerLevel {
  std::uint16_t flags = 0;
  std::uint32_t memory_clock = 0, engine_clock = 0;
  std::uint8_t refresh = 0;
  std::uint16_t gpio_register = 0;
  std::uint8_t gpio_bit = 0;
  std::uint8_t voltage = 0;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> gpio_list;
};
struct RomTmdsPair {
  std::uint16_t frequency = 0;  // 10 kHz
  std::uint32_t control = 0;
};

struct RomRecipe {
  RomKind kind = RomKind::Legacy;
  std::string version = "020.017.001";   // follows "BK-ZEL VER"
  std::string part_number = "109-Q9A21-00";  // follows "P/N "
  std::string oem_version = "OEM VER. 01.000";  // the version d.dd sits at bytes 10, 13 and 14
  std::string company = "ZEL DISPLAY WORKS LTD ";  // the maker's 22-character company string
  // Strings a board's ROM may leave out (a board without them shows no BIOS identification).
  bool with_part_number = true;
  bool with_company = true;
  bool with_oem_version = true;
  std::string date = "12/24/02 10:45";   // at offset 80
  std::string id_string = "ZEL Q9 VIDEO BIOS";  // at offset 128 (command-table ROMs)
  // The firmware revision: the legacy header's revision bytes (+4 the high half's low byte, +5 the low
  // byte), or the u32 at +4 of a command-table ROM's firmware information table.
  std::uint32_t firmware_revision = 0x00010002;
  std::uint32_t memory_mb = 0;           // installed memory the tables describe
  std::vector<std::uint8_t> panel_edid;  // the attached panel's EDID: 256 bytes at header +76 (legacy); its first
                                         // detailed timing and size in the LCD data table (command-table)
  LegacyInitTables init;  // legacy ROMs
  // Memory description of a legacy ROM. The size list holds {count, strap code} entries (count x the
  // multiplier in MB per channel); empty: one entry per channel size the chip can carry, largest first,
  // with the straps the chip model wires. The timing block follows the list's end entry: its format byte
  // and entries (empty: format 1 with a memory-controller wait and its end).
  std::vector<std::pair<std::uint8_t, std::uint8_t>> memory_sizes;
  std::uint8_t memory_multiplier = 1;
  std::uint8_t memory_list_revision = 0;
  std::vector<std::uint8_t> timing_block;
  bool no_memory_list = false;
  std::vector<std::uint8_t> memory_config;  // the memory configuration record (header +94) when non-empty
  // Reserved frame-buffer regions {distance from the top of visible memory, size}, both in KB.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> reserved_regions;
  // Legacy tables of the objects (defaults: see BuildRom). An empty list leaves its header field 0.
  std::vector<RomTmdsPair> tmds;              // header +52; default on boards with a flat-panel output
  // The flat-panel connectors carry both TMDS links (internal, external): the TMDS records say so, with
  // one link's 165 MHz as the maximum.
  bool dfp_dual_link = false, dfpx_dual_link = false;
  std::optional<RomPanel> panel;              // header +64; default on boards with an LCD
  // A command-table ROM's LCD refresh word (data table 4 +38): bits 2-5 offer 30, 40, 50 and 60 Hz.
  std::uint16_t lcd_refresh_word = 0x20;
  std::vector<RomPatch> patches;              // the clock information table's register patch list
  // The flat panel's power sequences (legacy ROMs): each a 31-byte GPIO record (kind byte, then three
  // steps {mask, value, delay in ms} on registers 102-104) or a register table (first byte 2). When either
  // is given, the clock information table (header +66) gets revision 6 or above and, at its +23, a 6-byte
  // record {0, on offset, off offset}.
  std::vector<std::uint8_t> flat_panel_on, flat_panel_off;
  std::uint8_t clock_info_revision = 4;       // revision byte of the clock information table (8 with I2C transfers)
  std::vector<RomMemoryRange> memory_timing;  // header +90; default one range around the memory clock
  bool no_memory_timing = false;
  std::uint8_t rom_flags = 0;  // second byte of the flag record (header +94; bit 0x10 ROM flag 0)
  std::vector<std::uint8_t> dac{2, 8, 7, 6, 6, 7, 6, 6};  // header +96: form byte, length, six values
  bool clock_record = true;                               // header +98: the second memory PLL's 13-byte record
  std::vector<RomPowerLevel> power_levels;                // header +104; default two levels from the chip's clocks
  std::uint8_t power_revision = 3;
  std::uint8_t power_entry_size = 8;  // header byte 9: the stride of the power table's entries (at least 8)
  // A voltage regulator on I2C (legacy ROMs): the power table names its kind (2), line and address, and
  // carries its register lists. Absent: voltage through a GPIO, no lists.
  std::optional<RegulatorDesc> regulator;
  std::uint8_t value5 = 2;  // header +106: third byte of its table (0: no table)
  // The TV table (header +50, legacy ROMs) when non-empty: +1 "TV" mark 0x5654, +3 version, +4 length,
  // +9 reference clock index in bits 2-4, +10/+11 standard lists, DAC and switch data from +13.
  std::vector<std::uint8_t> tv_table;
  // The second TV library's external encoder (legacy ROMs): the TV table is made version 6 and its +28
  // names a timing record whose +7 is this I2C address.
  std::optional<std::uint8_t> tv_i2c_encoder;
  // The component-video output's record (header +100, legacy ROMs) when non-empty: 30 bytes, revision,
  // flags, sense line, DAC entry, format bytes for 480i/480p/720p/1080i, aspect byte, line count and lines.
  std::vector<std::uint8_t> video_out;
  // Command tables by index (command-table ROMs); absent ones get a table that only ends.
  std::map<int, std::vector<std::uint8_t>> command_tables;
  // Data tables by index (command-table ROMs), whole tables with their common header; each replaces the
  // built one of its index, and an empty one leaves that index absent.
  std::map<int, std::vector<std::uint8_t>> data_tables;
  // The multimedia library's tables (the board's capture hardware): data bytes, at most 34 (hardware) and
  // 40 (multimedia) on a legacy ROM, 32 each on a command-table ROM. Empty: the defaults (a hardware table
  // without data, a multimedia table of eight zero bytes on a legacy ROM; none on a command-table ROM).
  std::vector<std::uint8_t> hardware_table, multimedia_table;
  std::uint8_t hardware_table_revision = 1, multimedia_table_revision = 1;
};

// Offsets inside the legacy header the drivers read (header = u16 at ROM 0x48).
namespace rom {
constexpr std::size_t kHeaderPointer = 0x48, kDate = 80, kIdString = 128, kHeaderAt = 0x100;
constexpr std::size_t kLegacyHeaderSize = 120;
constexpr std::size_t kHdrVideoOut = 100, kVideoOutSize = 30;
constexpr std::size_t kHdrRevision = 4, kHdrSize = 6, kHdrRefClockTable = 16, kHdrBoard = 20, kHdrPll = 48, kHdrTv = 50,
                      kHdrHardwareTable = 54, kHdrMultimediaTable = 56, kHdrTvSignature = 58, kHdrClockInfo = 66,
                      kHdrEdid = 76, kHdrConnectors = 80, kHdrI2c = 112;
// Init tables of the legacy header (kHdrClockInfo doubles as the I2C init record).
constexpr std::size_t kHdrMemoryList = 72, kHdrReservedRegions = 84, kHdrMemoryConfig = 94;
// Tables of the controller and display objects (+94 doubles as their flag record).
constexpr std::size_t kHdrTmds = 52, kHdrPanel = 64, kHdrMemoryTiming = 90, kHdrFlagRecord = 94, kHdrDac = 96,
                      kHdrClockRecord = 98, kHdrPowerTable = 104, kHdrValue5 = 106;
constexpr std::size_t kPanelTableSize = 114, kPanelModeSize = 31, kPowerHeaderLong = 83;
constexpr std::size_t kHdrRegisterTable1 = 12, kHdrPllTable = 70, kHdrRegisterTable2 = 78,
                      kHdrSecondApertureTable = 86, kHdrExtendedBlocks = 88, kHdrExtendedTable = 102;
constexpr std::size_t kPllInfoSize = 110, kBoardRecordSize = 12, kClockInfoSize = 30;
// Command-table ROM header.
constexpr std::size_t kCtHdrSize = 36, kCtMasterCommand = 0x1E, kCtMasterData = 0x20;
constexpr unsigned kMasterCommandEntries = 70, kMasterDataEntries = 21;
constexpr unsigned kDataFirmwareInfo = 4, kDataClock = 5, kDataFbReserved = 11;
// Data tables of the objects (index = master field of their id less 4, halved): BIOS information 1, BIOS
// data 2, LCD 6, TMDS 7, devices 9, lines 10, video out 14, power 15, table 13 at 16, table 19 at 18,
// table 16 at 19, external TMDS 20.
constexpr unsigned kDataBiosInfo = 1, kDataBiosData = 2, kDataLcd = 6, kDataTmds = 7, kDataDevices = 9, kDataLines = 10,
                   kDataVideoOut = 14, kDataPower = 15, kDataTable13 = 16, kDataTable19 = 18, kDataTable16 = 19,
                   kDataExtTmds = 20;
// The transmitter on the external flat-panel port of a command-table board: an I2C device at
// kExtTransmitterAddress on the DDC wires of register 24 + kExtTransmitterBus, named by the external TMDS
// data table (+8 its address, +9 its bus). Command table 8 writes its control register
// kExtTransmitterControl: kExtTransmitterOn, kExtTransmitterDualLink, kExtTransmitter24Bit.
constexpr std::uint8_t kExtTransmitterAddress = 0x70, kExtTransmitterBus = 0, kExtTransmitterControl = 0x08;
constexpr std::uint8_t kExtTransmitterOn = 0x1, kExtTransmitterDualLink = 0x2, kExtTransmitter24Bit = 0x4;
// The TV standards a chip with a TV encoder offers (master field +20): the first and second list bytes
// at +4 and +5 (bit 0x1 the 525-line standard, 0x4 the 625-line family).
constexpr unsigned kDataTvStandards = 8;
constexpr std::size_t kTvStandardsSize = 72;
// Device bits of the device table: CRT 1, LCD 2, TV 4, DFP 8, CRT2 16, DFPx 128, CV 256.
constexpr std::size_t kFirmwareInfoSize = 88;

// Entries of the legacy init tables, little-endian.
namespace init {
using Bytes = std::vector<std::uint8_t>;
// Register tables (and revision-2 PLL tables): opcode word with the register index in bits 2-12.
Bytes Write(std::uint32_t index, std::uint32_t value);
Bytes Modify(std::uint32_t index, std::uint32_t and_mask, std::uint32_t or_bits);
Bytes Delay(std::uint16_t microseconds);
Bytes Wait(std::uint32_t index);  // 8: memory controller, 9: memory ready
Bytes End();
// PLL tables of revisions 0 and 1.
Bytes PllWrite(std::uint8_t index, std::uint32_t value);
Bytes PllByte(std::uint8_t index, std::uint8_t byte, std::uint8_t mask, std::uint8_t value);
Bytes PllOp(std::uint8_t op);  // 0x81-0x85, 0 ends
// Extended tables: kind in bits 13-15.
Bytes ExtWrite(std::uint32_t index, std::uint32_t value);
Bytes ExtModify(std::uint32_t index, std::uint32_t and_mask, std::uint32_t or_bits);
Bytes ExtDelay(std::uint16_t microseconds);
Bytes ExtPllModify(std::uint8_t pll, std::uint32_t and_mask, std::uint32_t or_bits);
Bytes ExtI2c(std::uint8_t first, std::uint8_t second);
Bytes ExtEnd();
// Second-aperture table.
Bytes Aperture2Write(std::uint32_t index, std::uint32_t value);
Bytes Aperture2Modify(std::uint32_t index, std::uint32_t and_mask, std::uint32_t or_bits);
// Concatenation.
Bytes Cat(std::initializer_list<Bytes> parts);
}  // namespace init
}  // namespace rom

// The ROM of a board with this chip: 0xAA55, the size byte, strings, a valid checksum byte at the end.
std::vector<std::uint8_t> BuildRom(const ChipPreset& chip, const RomRecipe& recipe);
// The TV table of a board with a TV plugged in: version 2 (the on-chip encoder's library), NTSC in the
// first standard list and the PAL group in the second, the 27 MHz crystal (reference index 3).
std::vector<std::uint8_t> DefaultTvTable();
// The video-out record of a board with a component-video set: revision 2, every format offered, the
// DAC entry answering present, five D-connector lines on GPIO register 108 bits 24-28 (line 1: 1080 lines,
// 2: progressive, 3: 720 lines, 4 and 5: aspect), 16:9 for 720p and 1080i, aspect value 1 16:9, 2 4:3.
std::vector<std::uint8_t> DefaultVideoOut();
// A legacy ROM's LCD panel table for a board whose panel has the identification `edid` (empty: a 1024x768
// panel): its size, and its own size and the smaller common sizes, each mode record carrying the panel's
// timing.
RomPanel DefaultRomPanel(const std::vector<std::uint8_t>& edid);
// Sum of all bytes modulo 256 (0 for a good image).
std::uint8_t RomChecksum(const std::vector<std::uint8_t>& image);

}  // namespace sim::hw
