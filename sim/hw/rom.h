// Video ROM images built from a readable description: legacy ROMs (expansion-ROM header, size byte,
// strings, the header at 0x48 and its tables) and command-table ROMs (master command and data tables,
// data tables, command tables assembled from readable source).
#pragma once

#include <cstdint>
#include <map>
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

struct RomSpec {
  RomKind kind = RomKind::Legacy;
  std::string version = "020.017.001";   // follows "BK-ZEL VER"
  std::string part_number = "109-Q9A21-00";  // follows "P/N "
  std::string oem_version = "OEM VER. 1.00";
  std::string date = "12/24/02 10:45";   // at offset 80
  std::string id_string = "ZEL Q9 VIDEO BIOS";  // at offset 128 (command-table ROMs)
  std::uint32_t memory_mb = 0;           // installed memory the tables describe
  std::vector<std::uint8_t> panel_edid;  // 256 bytes at header +76 when non-empty (legacy)
  // Command tables by index (command-table ROMs); absent ones get a table that only ends.
  std::map<int, std::vector<std::uint8_t>> command_tables;
  // Data tables by index (command-table ROMs), whole tables with their common header; each replaces the
  // built one of its index, and an empty one leaves that index absent.
  std::map<int, std::vector<std::uint8_t>> data_tables;
};

// Offsets inside the legacy header the drivers read (header = u16 at ROM 0x48).
namespace rom {
constexpr std::size_t kHeaderPointer = 0x48, kDate = 80, kIdString = 128, kHeaderAt = 0x100;
constexpr std::size_t kLegacyHeaderSize = 120;
constexpr std::size_t kHdrRevision = 4, kHdrSize = 6, kHdrRefClockTable = 16, kHdrBoard = 20, kHdrPll = 48,
                      kHdrHardwareTable = 54, kHdrMultimediaTable = 56, kHdrTvSignature = 58, kHdrClockInfo = 66,
                      kHdrEdid = 76, kHdrConnectors = 80, kHdrI2c = 112;
constexpr std::size_t kPllInfoSize = 110, kBoardRecordSize = 12, kClockInfoSize = 30;
// Command-table ROM header.
constexpr std::size_t kCtHdrSize = 36, kCtMasterCommand = 0x1E, kCtMasterData = 0x20;
constexpr unsigned kMasterCommandEntries = 70, kMasterDataEntries = 21;
constexpr unsigned kDataFirmwareInfo = 4, kDataClock = 5, kDataDevices = 12, kDataFbReserved = 11;
constexpr std::size_t kFirmwareInfoSize = 88;
}  // namespace rom

// The ROM of a board with this chip: 0xAA55, the size byte, strings, a valid checksum byte at the end.
std::vector<std::uint8_t> BuildRom(const ChipPreset& chip, const RomSpec& spec);
// Sum of all bytes modulo 256 (0 for a good image).
std::uint8_t RomChecksum(const std::vector<std::uint8_t>& image);

}  // namespace sim::hw
