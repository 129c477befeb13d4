// EDID images: a builder for base blocks (identity, established/standard/detailed timings, descriptors,
// checksum) and extension blocks, a monitor's default EDID, and loading EDID files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

struct DetailedTiming {
  std::uint32_t pixel_clock_10khz = 0;
  std::uint16_t hactive = 0, hblank = 0, hsync_offset = 0, hsync_width = 0;
  std::uint16_t vactive = 0, vblank = 0, vsync_offset = 0, vsync_width = 0;
  std::uint16_t width_mm = 0, height_mm = 0;
  bool interlaced = false, hsync_positive = true, vsync_positive = true;
  std::uint32_t refresh_hz() const;
};
// A plausible timing for a mode: blanking as CRTs of the time had it, the clock from the refresh.
DetailedTiming TimingFor(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);

class EdidBuilder {
 public:
  EdidBuilder();
  EdidBuilder& manufacturer(const char id[3]);       // three capital letters
  EdidBuilder& product(std::uint16_t code, std::uint32_t serial = 0);
  EdidBuilder& made(std::uint8_t week, std::uint16_t year);
  EdidBuilder& version(std::uint8_t major, std::uint8_t minor);  // bytes 18-19
  EdidBuilder& digital(bool d);
  EdidBuilder& size_cm(std::uint8_t w, std::uint8_t h);
  EdidBuilder& preferred_timing(bool first_detailed_is_preferred);
  EdidBuilder& established(std::uint32_t bits);       // bytes 35, 36, 37 (bit 23 = byte 35 bit 7)
  EdidBuilder& standard(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);  // up to 8
  EdidBuilder& standard_raw(std::uint8_t b0, std::uint8_t b1);
  // Descriptors fill the four 18-byte slots in order; unused slots become dummy descriptors.
  EdidBuilder& detailed(const DetailedTiming& t);
  EdidBuilder& name(const std::string& text);          // 0xFC, at most 13 characters
  EdidBuilder& serial_text(const std::string& text);   // 0xFF
  EdidBuilder& range_limits(std::uint8_t vmin, std::uint8_t vmax, std::uint8_t hmin_khz, std::uint8_t hmax_khz,
                            std::uint16_t max_clock_mhz);
  EdidBuilder& standard_descriptor(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& codes);  // 0xFA, up to 6
  // A CEA-style extension (tag 2) carrying detailed timings; other extensions as raw 128-byte blocks.
  EdidBuilder& cea_extension(const std::vector<DetailedTiming>& timings);
  EdidBuilder& extension(std::vector<std::uint8_t> block);
  // Leave the base block's checksum wrong (fault injection).
  EdidBuilder& corrupt_checksum();

  std::vector<std::uint8_t> build() const;

 private:
  std::vector<std::uint8_t> base_;
  std::vector<std::array<std::uint8_t, 18>> descriptors_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> standard_;
  std::vector<std::vector<std::uint8_t>> extensions_;
  bool corrupt_ = false;
};

// The standard-timing code of a mode (bytes as in the EDID), or {1, 1} when it cannot be expressed.
std::pair<std::uint8_t, std::uint8_t> StandardTimingCode(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t refresh);
// True when every 128-byte block sums to 0 mod 256 and the block is not all zero.
bool EdidChecksumsOk(std::span<const std::uint8_t> edid);
// The EDID of a monitor: from its file when it names one, else built from its description.
std::vector<std::uint8_t> EdidForMonitor(const MonitorDesc& m);
// Reads an EDID file (binary, 128 x n bytes with the fixed header); throws std::runtime_error naming the fault.
std::vector<std::uint8_t> LoadEdidFile(const std::filesystem::path& file);

}  // namespace sim::hw
