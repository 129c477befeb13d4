/*
 * Builds and checks 128-byte EDID blocks and reads them from files. An EdidBuilder writes its
 * fixed fields straight into a base block but keeps standard timings, descriptors and extensions
 * in lists, and build() lays these out, counts the extensions and computes the checksums last.
 * EdidForMonitor ties the parts together: it returns the bytes of a named file, or derives a
 * timing with TimingFor and feeds it with the monitor's description through a builder. Values too
 * wide for a detailed timing and lists that are too long throw instead of being cut.
 */
#include "hw/edid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace sim::hw {

namespace {
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// A detailed timing's fields have 16 (clock), 12 (active, blanking, size), 10 (horizontal sync) and
// 6 (vertical sync) bits; a wider value would be cut to a different timing.
void CheckTiming(const DetailedTiming& t) {
  // The limit itself is already too wide: 12 bits take 4095 and refuse 4096.
  auto fits = [](std::uint32_t v, unsigned bits) { return v < (1u << bits); };
  if (!fits(t.pixel_clock_10khz, 16) || !fits(t.hactive, 12) || !fits(t.hblank, 12) || !fits(t.vactive, 12) ||
      !fits(t.vblank, 12) || !fits(t.hsync_offset, 10) || !fits(t.hsync_width, 10) || !fits(t.vsync_offset, 6) ||
      !fits(t.vsync_width, 6) || !fits(t.width_mm, 12) || !fits(t.height_mm, 12))
    throw std::out_of_range("an EDID detailed timing cannot carry " + std::to_string(t.hactive) + "x" +
                            std::to_string(t.vactive) + " at a clock of " + std::to_string(t.pixel_clock_10khz) +
                            "0 kHz with these blanking, sync and size fields");
}

// Packs a timing into 18 bytes at d, which the caller must provide. Low bytes stand alone and the
// high bits share bytes: an active width of 1280 (0x500) with a blanking of 320 (0x140) gives d[2]
// = 0x00, d[3] = 0x40 and d[4] = 0x51. The range check comes first, so a refused timing writes
// nothing.
void PutTiming(std::uint8_t* d, const DetailedTiming& t) {
  CheckTiming(t);
  d[0] = std::uint8_t(t.pixel_clock_10khz);
  d[1] = std::uint8_t(t.pixel_clock_10khz >> 8);
  d[2] = std::uint8_t(t.hactive);
  d[3] = std::uint8_t(t.hblank);
  d[4] = std::uint8_t((t.hactive >> 8) << 4 | ((t.hblank >> 8) & 0xF));
  d[5] = std::uint8_t(t.vactive);
  d[6] = std::uint8_t(t.vblank);
  d[7] = std::uint8_t((t.vactive >> 8) << 4 | ((t.vblank >> 8) & 0xF));
  d[8] = std::uint8_t(t.hsync_offset);
  d[9] = std::uint8_t(t.hsync_width);
  d[10] = std::uint8_t((t.vsync_offset & 0xF) << 4 | (t.vsync_width & 0xF));
  // The top two bits of all four sync fields share this byte, horizontal offset highest and
  // vertical width lowest.
  d[11] = std::uint8_t(((t.hsync_offset >> 8) & 3) << 6 | ((t.hsync_width >> 8) & 3) << 4 |
                       ((t.vsync_offset >> 4) & 3) << 2 | ((t.vsync_width >> 4) & 3));
  d[12] = std::uint8_t(t.width_mm);
  d[13] = std::uint8_t(t.height_mm);
  d[14] = std::uint8_t((t.width_mm >> 8) << 4 | ((t.height_mm >> 8) & 0xF));
  d[15] = d[16] = 0;
  d[17] = std::uint8_t((t.interlaced ? 0x80 : 0) | 0x18 | (t.vsync_positive ? 0x4 : 0) | (t.hsync_positive ? 0x2 : 0));
}

// The first three bytes stay zero, which tells a descriptor from a detailed timing, whose first
// two bytes hold its clock. Text is cut at 13 characters; a shorter one ends in a line feed and is
// padded with spaces, while one of exactly 13 has no line feed.
std::array<std::uint8_t, 18> TextDescriptor(std::uint8_t tag, const std::string& text) {
  std::array<std::uint8_t, 18> d{};
  d[3] = tag;
  std::size_t n = std::min<std::size_t>(text.size(), 13);
  for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < n ? std::uint8_t(text[i]) : (i == n ? 0x0A : 0x20);
  return d;
}

// Sets byte 127 so that the whole block sums to 0 mod 256, so it has to run after the last change
// to the other 127 bytes. The outer mask turns 256 into 0 when the sum is already a multiple of
// 256. Flipping bits with a nonzero constant always yields a different, hence wrong, checksum.
void Checksum(std::uint8_t* block, bool corrupt) {
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += block[i];
  block[127] = std::uint8_t((256 - (sum & 0xFF)) & 0xFF);
  if (corrupt) block[127] ^= 0x5A;
}
}  // namespace

std::uint32_t DetailedTiming::refresh_hz() const {
  std::uint64_t total = std::uint64_t(hactive + hblank) * (vactive + vblank);
  if (!total) return 0;
  // Adding half the total rounds to the nearest hertz: 108 MHz over 1688 x 1066 is 60.02 and gives
  // 60. Without it, a clock rounded down to 10 kHz steps could read as one hertz less.
  return std::uint32_t((std::uint64_t(pixel_clock_10khz) * 10'000 + total / 2) / total);
}

// Derives the blanking from the active size, then the clock from the full frame. For 1280x1024 at
// 60: hblank 320, sync offset 56, sync width 104, vblank 42, so 1600 x 1066 x 60 = 102,336,000 Hz,
// rounded to 10234 units of 10 kHz. The horizontal values are kept to multiples of 8 pixels.
DetailedTiming TimingFor(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
  DetailedTiming t;
  t.hactive = std::uint16_t(w);
  t.vactive = std::uint16_t(h);
  t.hblank = std::uint16_t(((w / 4) + 7) / 8 * 8);  // about 20% of the total
  t.hsync_offset = std::uint16_t(t.hblank / 6 / 8 * 8 + 8);
  t.hsync_width = std::uint16_t(t.hblank / 3 / 8 * 8);
  t.vblank = std::uint16_t(std::max<std::uint32_t>(h / 24, 20));
  t.vsync_offset = 1;
  t.vsync_width = 3;
  std::uint64_t total = std::uint64_t(w + t.hblank) * (h + t.vblank);
  t.pixel_clock_10khz = std::uint32_t((total * refresh + 5'000) / 10'000);
  return t;
}

std::pair<std::uint8_t, std::uint8_t> StandardTimingCode(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
  // The width byte holds w / 8 - 31, so 256 gives 1 and 2288 gives 255; the refresh has six bits
  // above 60, hence 123 at most.
  if (w < 256 || w > 2288 || w % 8 || refresh < 60 || refresh > 123) return {1, 1};
  std::uint8_t aspect;
  // Cross-multiplying compares the aspect ratios exactly in integers. The height is not stored,
  // only implied by the ratio, so a mode with another ratio has no code.
  if (h * 16 == w * 10) aspect = 0;
  else if (h * 4 == w * 3) aspect = 1;
  else if (h * 5 == w * 4) aspect = 2;
  else if (h * 16 == w * 9) aspect = 3;
  else return {1, 1};
  // 1280x720 at 60 gives 160 - 31 = 0x81 and 3 << 6 = 0xC0.
  return {std::uint8_t(w / 8 - 31), std::uint8_t(aspect << 6 | (refresh - 60))};
}

EdidBuilder::EdidBuilder() : base_(128, 0) {
  std::memcpy(base_.data(), kHeader, 8);
  manufacturer("ZEL");
  product(0x0001);
  made(1, 2002);
  version(1, 3);
  base_[20] = 0x0E;  // analogue, separate and composite sync
  base_[21] = 32, base_[22] = 24;
  base_[23] = 120;   // gamma 2.2
  base_[24] = 0x0A;  // RGB colour, first detailed timing preferred
}

EdidBuilder& EdidBuilder::manufacturer(const char id[3]) {
  // Packs three letters at five bits each, A being 1, first letter highest: "ZEL" is 26, 5, 12 and
  // becomes 0x68AC. The high byte is stored first, unlike the product code and serial below.
  std::uint16_t v = std::uint16_t(((id[0] - '@') & 0x1F) << 10 | ((id[1] - '@') & 0x1F) << 5 | ((id[2] - '@') & 0x1F));
  base_[8] = std::uint8_t(v >> 8), base_[9] = std::uint8_t(v);
  return *this;
}
EdidBuilder& EdidBuilder::product(std::uint16_t code, std::uint32_t serial) {
  base_[10] = std::uint8_t(code), base_[11] = std::uint8_t(code >> 8);
  for (int i = 0; i < 4; ++i) base_[12 + i] = std::uint8_t(serial >> (8 * i));
  return *this;
}
EdidBuilder& EdidBuilder::made(std::uint8_t week, std::uint16_t year) {
  // The year is stored as an offset from 1990, so 2002 becomes 12.
  base_[16] = week, base_[17] = std::uint8_t(year - 1990);
  return *this;
}
EdidBuilder& EdidBuilder::version(std::uint8_t major, std::uint8_t minor) {
  base_[18] = major, base_[19] = minor;
  return *this;
}
EdidBuilder& EdidBuilder::digital(bool d) {
  base_[20] = d ? 0x80 : 0x0E;
  return *this;
}
EdidBuilder& EdidBuilder::size_cm(std::uint8_t w, std::uint8_t h) {
  base_[21] = w, base_[22] = h;
  return *this;
}
EdidBuilder& EdidBuilder::preferred_timing(bool on) {
  // Changes only bit 1 and keeps the other feature bits as the constructor set them.
  base_[24] = std::uint8_t(on ? base_[24] | 0x2 : base_[24] & ~0x2);
  return *this;
}
EdidBuilder& EdidBuilder::established(std::uint32_t bits) {
  base_[35] = std::uint8_t(bits >> 16), base_[36] = std::uint8_t(bits >> 8), base_[37] = std::uint8_t(bits);
  return *this;
}
EdidBuilder& EdidBuilder::standard(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
  auto c = StandardTimingCode(w, h, refresh);
  return standard_raw(c.first, c.second);
}
EdidBuilder& EdidBuilder::standard_raw(std::uint8_t b0, std::uint8_t b1) {
  if (standard_.size() >= 8) throw std::length_error("an EDID holds at most 8 standard timings");
  standard_.push_back({b0, b1});
  return *this;
}
EdidBuilder& EdidBuilder::detailed(const DetailedTiming& t) {
  if (descriptors_.size() >= 4) throw std::length_error("an EDID holds at most 4 descriptors");
  std::array<std::uint8_t, 18> d{};
  // Packing comes before the push, so a timing that throws leaves the builder's slots as they
  // were.
  PutTiming(d.data(), t);
  descriptors_.push_back(d);
  return *this;
}
EdidBuilder& EdidBuilder::name(const std::string& text) {
  if (descriptors_.size() >= 4) throw std::length_error("an EDID holds at most 4 descriptors");
  descriptors_.push_back(TextDescriptor(0xFC, text));
  return *this;
}
EdidBuilder& EdidBuilder::serial_text(const std::string& text) {
  if (descriptors_.size() >= 4) throw std::length_error("an EDID holds at most 4 descriptors");
  descriptors_.push_back(TextDescriptor(0xFF, text));
  return *this;
}
EdidBuilder& EdidBuilder::range_limits(std::uint8_t vmin, std::uint8_t vmax, std::uint8_t hmin, std::uint8_t hmax,
                                       std::uint16_t max_clock_mhz) {
  if (descriptors_.size() >= 4) throw std::length_error("an EDID holds at most 4 descriptors");
  std::array<std::uint8_t, 18> d{};
  d[3] = 0xFD;
  // The clock is stored in steps of 10 MHz and rounded up, so the limit never falls below the one
  // asked for: 112 MHz becomes 12, meaning 120.
  d[5] = vmin, d[6] = vmax, d[7] = hmin, d[8] = hmax, d[9] = std::uint8_t((max_clock_mhz + 9) / 10);
  d[10] = 0x00, d[11] = 0x0A;
  for (int i = 12; i < 18; ++i) d[i] = 0x20;
  descriptors_.push_back(d);
  return *this;
}
EdidBuilder& EdidBuilder::standard_descriptor(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& codes) {
  if (descriptors_.size() >= 4) throw std::length_error("an EDID holds at most 4 descriptors");
  if (codes.size() > 6) throw std::length_error("a standard-timing descriptor holds at most 6 timings");
  std::array<std::uint8_t, 18> d{};
  d[3] = 0xFA;
  for (std::size_t i = 0; i < 6; ++i) {
    // Unused places take {1, 1}, the same filler build() puts in the base block's standard
    // timings.
    auto c = i < codes.size() ? codes[i] : std::pair<std::uint8_t, std::uint8_t>{1, 1};
    d[5 + 2 * i] = c.first, d[6 + 2 * i] = c.second;
  }
  d[17] = 0x0A;
  descriptors_.push_back(d);
  return *this;
}
EdidBuilder& EdidBuilder::cea_extension(const std::vector<DetailedTiming>& timings) {
  if (timings.size() > 6) throw std::length_error("a CEA extension block holds at most 6 detailed timings here");
  std::vector<std::uint8_t> b(128, 0);
  // Byte 2 is the offset at which the detailed timings start; 4 puts them right after this header.
  // Six of them end at byte 111, while a seventh would reach byte 129, past the block.
  b[0] = 0x02, b[1] = 0x03, b[2] = 4, b[3] = 0;
  for (std::size_t i = 0; i < timings.size(); ++i) PutTiming(&b[4 + 18 * i], timings[i]);
  return extension(std::move(b));
}
// Byte 127 of the block passed in does not matter, as build() recomputes it.
EdidBuilder& EdidBuilder::extension(std::vector<std::uint8_t> block) {
  if (block.size() != 128) throw std::invalid_argument("an EDID extension block is 128 bytes");
  if (extensions_.size() >= 254) throw std::length_error("too many EDID extension blocks");
  extensions_.push_back(std::move(block));
  return *this;
}
EdidBuilder& EdidBuilder::corrupt_checksum() {
  corrupt_ = true;
  return *this;
}

// Assembles the image from a copy of the base block, so the builder is unchanged and can be built
// again. The standard timings take bytes 38-53, the descriptors 54-125 and the extension count
// 126; the checksum covers all of these and so comes after them.
std::vector<std::uint8_t> EdidBuilder::build() const {
  std::vector<std::uint8_t> e = base_;
  for (int i = 0; i < 8; ++i) {
    auto c = i < int(standard_.size()) ? standard_[i] : std::pair<std::uint8_t, std::uint8_t>{1, 1};
    e[38 + 2 * i] = c.first, e[39 + 2 * i] = c.second;
  }
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* d = &e[54 + 18 * i];
    if (i < int(descriptors_.size())) {
      std::memcpy(d, descriptors_[i].data(), 18);
    } else {
      std::memset(d, 0, 18);
      d[3] = 0x10;  // dummy descriptor
    }
  }
  e[126] = std::uint8_t(extensions_.size());
  Checksum(e.data(), corrupt_);
  // Each block is taken by value, so its checksum goes into the copy and not into the stored
  // extension. Only the base block can be given a wrong checksum.
  for (auto blk : extensions_) {
    Checksum(blk.data(), false);
    e.insert(e.end(), blk.begin(), blk.end());
  }
  return e;
}

bool EdidChecksumsOk(std::span<const std::uint8_t> edid) {
  if (edid.empty() || edid.size() % 128) return false;
  for (std::size_t b = 0; b < edid.size(); b += 128) {
    unsigned sum = 0, any = 0;
    // An all-zero block also sums to 0, so the OR of its bytes is needed to reject it.
    for (std::size_t i = 0; i < 128; ++i) sum += edid[b + i], any |= edid[b + i];
    if ((sum & 0xFF) || !any) return false;
  }
  return true;
}

std::vector<std::uint8_t> EdidForMonitor(const MonitorDesc& m) {
  if (!m.edid_file.empty()) return LoadEdidFile(m.edid_file);
  bool digital = m.output == Output::Dfp || m.output == Output::DfpExternal || m.output == Output::Lcd;
  DetailedTiming pref = TimingFor(m.width, m.height, m.refresh);
  pref.width_mm = std::uint16_t(m.width_mm), pref.height_mm = std::uint16_t(m.height_mm);
  std::uint32_t serial = 0;
  // Hashes the model name, wrapping at 32 bits, so the same name gives the same serial on each
  // run.
  for (char c : m.model) serial = serial * 31 + std::uint8_t(c);
  EdidBuilder b;
  // The timing is added before the other descriptors because byte 24 declares the first detailed
  // timing preferred. Three of the four slots are used here. Sizes are rounded from millimetres to
  // centimetres and capped at 255 to fit their bytes.
  b.product(std::uint16_t(0x1000 + m.width / 8), serial)
      .digital(digital)
      .size_cm(std::uint8_t(std::min<std::uint32_t>(255, (m.width_mm + 5) / 10)),
               std::uint8_t(std::min<std::uint32_t>(255, (m.height_mm + 5) / 10)))
      .established(0x21'08'00)  // 640x480@60, 800x600@60, 1024x768@60
      .detailed(pref)
      .range_limits(50, std::uint8_t(std::max<std::uint32_t>(m.refresh, 75)), 30, 100,
                    // a panel taking both TMDS links takes what they carry (2 x 165 MHz)
                    std::uint16_t(std::max<std::uint32_t>(pref.pixel_clock_10khz / 100 + 10, m.dual_link ? 330 : 0)))
      .name(m.model);
  // Offers only modes no larger than the monitor's own in both directions: 1280x1024 gets the
  // first three.
  for (auto [w, h] : {std::pair{800u, 600u}, {1024u, 768u}, {1280u, 1024u}, {1600u, 1200u}})
    if (w <= m.width && h <= m.height) b.standard(w, h, 60);
  return b.build();
}

std::vector<std::uint8_t> LoadEdidFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot be read");
  // Read one byte past the largest EDID at most: a device or a huge file is refused, not read to its end.
  constexpr std::size_t kLargest = 256 * 128;
  std::vector<std::uint8_t> e(kLargest + 1);
  in.read(reinterpret_cast<char*>(e.data()), std::streamsize(e.size()));
  // A short read sets the stream's fail state, so the byte count and not the state tells how much
  // arrived.
  e.resize(std::size_t(in.gcount()));
  if (e.size() > kLargest)
    throw std::runtime_error(file.string() + ": longer than the largest EDID (" + std::to_string(kLargest) +
                             " bytes)");
  if (e.empty() || e.size() % 128)
    throw std::runtime_error(file.string() + ": an EDID is 128 bytes per block, this file has " +
                             std::to_string(e.size()));
  // The size check above guarantees at least 128 bytes, so both header tests stay in bounds. The
  // second form is recognised by its first byte and needs two blocks. Checksums are not examined
  // here.
  bool v1 = std::memcmp(e.data(), kHeader, 8) == 0;
  bool v2 = e[0] == 0x20 && e.size() >= 256;
  if (!v1 && !v2) throw std::runtime_error(file.string() + ": no EDID header");
  return e;
}

}  // namespace sim::hw
