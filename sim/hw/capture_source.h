// The capture decoder's picture as the chip's video-port capture takes it in.
//
// Registers (dword index):
//   584, 586, 585, 587   video buffers 0-3 (card addresses); field n goes to buffer n % count, where
//                        count is register 598 bits 7-8 plus 1
//   588                  bytes from one line of a field to the next in its buffer (bits 0-11)
//   589, 590             video window: first and last line of the field (bits 0-11, 16-27); start byte and
//                        bytes per line (bits 0-15, 16-31)
//   591, 592             VBI buffers 0 and 1 (field n goes to buffer n % 2); 593, 594 the VBI window as above,
//                        its lines one after the other (bytes per line apart)
//   596                  bit 0x10: capture on
//   598                  bit 0x1: video capture, bit 0x2000: VBI capture
//   604                  the field last captured: 0x20 the first field of a frame, 0x10 the second
// While capture is on, at the end of every field (NTSC 1001/60000 s, PAL 1/50 s) the field lands in its
// buffer and group-1 status bit 1 << buffer rises (VBI: 0x10 << buffer).
//
// The picture (YUY2, 720 pixels a line, 480 lines for NTSC, 576 for PAL): eight vertical bars (white,
// yellow, cyan, green, magenta, red, blue, black) and a white box of 64 x 48 pixels from frame line 200
// whose left edge is at 4 x (n mod 160) in field n. Field n carries the frame lines of parity n % 2:
// its line r is frame line 2r + n % 2. Outside the picture the lines are black. A VBI line r of field n
// holds bytes (n + 3r + i) & 0xFF.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class CaptureSource {
 public:
  static constexpr std::uint32_t kVideoBuffer[4] = {584, 586, 585, 587};
  static constexpr std::uint32_t kPitch = 588, kVideoLines = 589, kVideoColumns = 590, kVbiBuffer0 = 591,
                                 kVbiBuffer1 = 592, kVbiLines = 593, kVbiColumns = 594, kEnable = 596,
                                 kControl = 598, kFieldStatus = 604;
  static constexpr std::uint32_t kEnableCapture = 0x10, kControlVideo = 0x1, kControlVbi = 0x2000;
  static constexpr std::uint32_t kFirstField = 0x20, kSecondField = 0x10;
  static constexpr std::uint64_t kNtscFieldNs = 16'683'333, kPalFieldNs = 20'000'000;
  static constexpr std::uint32_t kWidth = 720, kNtscLines = 480, kPalLines = 576;
  static constexpr std::uint32_t kBoxWidth = 64, kBoxHeight = 48, kBoxTop = 200, kBoxStep = 4, kBoxPositions = 160;
  static constexpr unsigned kRenderedBehind = 4;  // after a jump in time only the last fields are drawn

  CaptureSource(Chip& chip, bool pal) : chip_(chip), pal_(pal) {}

  // ---- called by the chip, under its lock ----
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  void power_on();
  void advance(std::uint64_t now);
  std::uint64_t next_event() const;

  // ---- the picture, for tests: bytes [start, start + n) of field line `row` of field `field` ----
  static void VideoLine(bool pal, std::uint64_t field, std::uint32_t row, std::uint32_t start, std::uint32_t n,
                        std::uint8_t* out);
  static void VbiLine(std::uint64_t field, std::uint32_t row, std::uint32_t n, std::uint8_t* out);
  bool pal() const { return pal_; }
  std::uint64_t fields() const { return fields_; }  // fields captured since capture went on

 private:
  bool on() const;
  void changed();  // after a write of 596 or 598
  void capture_field(std::uint64_t n);

  Chip& chip_;
  bool pal_;
  bool running_ = false;
  std::uint64_t epoch_ = 0;   // when capture went on
  std::uint64_t fields_ = 0;  // fields finished since then
};

}  // namespace sim::hw
