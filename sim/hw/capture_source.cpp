/*
 * Draws a test picture of colour bars with a moving box, plus a simple VBI pattern, and writes
 * them field by field into the buffers the chip's registers name. Writes to the enable and control
 * registers end in changed(), which starts or stops the field clock. next_event() tells when the
 * current field ends, and advance() then passes finished fields to capture_field(). epoch_ is the
 * start of field 0 and fields_ the number of fields already dealt with.
 */
#include "hw/capture_source.h"

#include <algorithm>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {

struct Yuv {
  std::uint8_t y, u, v;
};
// 75 % bars, left to right.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr Yuv kBox = {235, 128, 128}, kBlack = {16, 128, 128};

Yuv PixelAt(bool pal, std::uint64_t field, std::uint32_t x, std::uint32_t line) {
  const std::uint32_t lines = pal ? CaptureSource::kPalLines : CaptureSource::kNtscLines;
  if (x >= CaptureSource::kWidth || line >= lines) return kBlack;
  // The box moves kBoxStep pixels a field and is back at the left edge after kBoxPositions fields.
  const std::uint32_t left = CaptureSource::kBoxStep * std::uint32_t(field % CaptureSource::kBoxPositions);
  if (x >= left && x < left + CaptureSource::kBoxWidth && line >= CaptureSource::kBoxTop &&
      line < CaptureSource::kBoxTop + CaptureSource::kBoxHeight)
    return kBox;
  // x is below kWidth here, so the index stays within 0 to 7.
  return kBars[x * 8 / CaptureSource::kWidth];
}

}  // namespace

void CaptureSource::VideoLine(bool pal, std::uint64_t field, std::uint32_t row, std::uint32_t start, std::uint32_t n,
                              std::uint8_t* out) {
  const std::uint32_t line = 2 * row + std::uint32_t(field & 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t byte = start + i;
    const std::uint32_t x = byte / 2;  // the pixel whose Y this is, or the pair's first for U and V
    // Four bytes (Y, U, Y, V) hold two pixels. Byte 6 is the Y of pixel 3, while byte 5 is the U
    // that pixels 2 and 3 share, taken from pixel 2.
    const std::uint32_t pair = (byte / 4) * 2;
    switch (byte % 4) {
      case 0: out[i] = PixelAt(pal, field, x, line).y; break;
      case 1: out[i] = PixelAt(pal, field, pair, line).u; break;
      case 2: out[i] = PixelAt(pal, field, x, line).y; break;
      default: out[i] = PixelAt(pal, field, pair, line).v; break;
    }
  }
}

void CaptureSource::VbiLine(std::uint64_t field, std::uint32_t row, std::uint32_t n, std::uint8_t* out) {
  // Wraps at 256; field 1, row 2, byte 3 gives 1 + 6 + 3 = 10.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = std::uint8_t(field + 3 * row + i);
}

void CaptureSource::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  for (std::uint32_t reg : {kEnable, kControl}) {
    const RegisterBehaviour before = b.count(reg) ? b[reg] : RegisterBehaviour{};
    b[reg] = {before.read, [this, before](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                if (before.write)
                  before.write(i, v, m);
                else
                  chip_.store(i, v, m);
                // Has to follow the store, since on() reads the registers.
                changed();
              }};
  }
}

void CaptureSource::power_on() {
  running_ = false;
  fields_ = 0;
}

bool CaptureSource::on() const {
  const auto& r = chip_.regs_;
  return (r[kEnable] & kEnableCapture) && (r[kControl] & (kControlVideo | kControlVbi));
}

void CaptureSource::changed() {
  const bool now_on = on();
  // Only a change from off to on restarts the clock. Writes while capture runs keep the field
  // count, and so the parity and the buffer order.
  if (now_on && !running_) {
    epoch_ = chip_.now();
    fields_ = 0;
  }
  running_ = now_on;
}

std::uint64_t CaptureSource::next_event() const {
  if (!running_) return UINT64_MAX;
  // Counted from epoch_ each time, so late calls to advance() do not shift later fields.
  return epoch_ + (fields_ + 1) * (pal_ ? kPalFieldNs : kNtscFieldNs);
}

void CaptureSource::advance(std::uint64_t now) {
  if (!running_) return;
  const std::uint64_t period = pal_ ? kPalFieldNs : kNtscFieldNs;
  if (now < epoch_ + period) return;
  const std::uint64_t due = (now - epoch_) / period;  // fields finished by now
  // After a long jump only the last kRenderedBehind fields are drawn; older ones are skipped and
  // raise nothing. The first comparison keeps the unsigned subtraction from wrapping.
  for (std::uint64_t n = due > kRenderedBehind && due - kRenderedBehind > fields_ ? due - kRenderedBehind : fields_;
       n < due; ++n)
    capture_field(n);
  fields_ = due;
}

void CaptureSource::capture_field(std::uint64_t n) {
  auto& r = chip_.regs_;
  std::uint32_t raised = 0;
  std::vector<std::uint8_t> line;
  if (r[kControl] & kControlVideo) {
    // Bits 7-8 hold the buffer count less one: 2 means three buffers, and field 5 then goes to
    // buffer 2.
    const unsigned count = ((r[kControl] >> 7) & 3) + 1;
    const unsigned buffer = unsigned(n % count);
    const std::uint32_t base = r[kVideoBuffer[buffer]], pitch = r[kPitch] & 0xFFF;
    const std::uint32_t first = r[kVideoLines] & 0xFFF, last = (r[kVideoLines] >> 16) & 0xFFF;
    const std::uint32_t start = r[kVideoColumns] & 0xFFFF, bytes = r[kVideoColumns] >> 16;
    // Both line limits are inclusive, so 10 to 12 is three rows. An empty window writes nothing
    // but still raises its buffer's bit.
    if (last >= first && bytes) {
      line.resize(bytes);
      for (std::uint32_t row = 0; row <= last - first; ++row) {
        VideoLine(pal_, n, row, start, bytes, line.data());
        chip_.card_space().write(std::uint64_t(base) + std::uint64_t(row) * pitch, line.data(), bytes);
      }
    }
    raised |= 1u << buffer;
  }
  if (r[kControl] & kControlVbi) {
    const unsigned buffer = unsigned(n % 2);
    const std::uint32_t base = r[buffer ? kVbiBuffer1 : kVbiBuffer0];
    const std::uint32_t first = r[kVbiLines] & 0xFFF, last = (r[kVbiLines] >> 16) & 0xFFF;
    const std::uint32_t bytes = r[kVbiColumns] >> 16;
    if (last >= first && bytes) {
      line.resize(bytes);
      for (std::uint32_t row = 0; row <= last - first; ++row) {
        VbiLine(n, row, bytes, line.data());
        // VBI rows are packed with no pitch, each starting right after the one before.
        chip_.card_space().write(std::uint64_t(base) + std::uint64_t(row) * bytes, line.data(), bytes);
      }
    }
    raised |= 0x10u << buffer;
  }
  r[kFieldStatus] = (r[kFieldStatus] & ~(kFirstField | kSecondField)) | ((n & 1) ? kSecondField : kFirstField);
  // Raised last, when the field's data and parity are already in place.
  r[reg::kIntStatus1] |= raised;
}

}  // namespace sim::hw
