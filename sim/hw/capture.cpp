/*
 * Builds a board's capture devices and connects them to the chip. Writes to the GPIO output and
 * enable registers pass through drive_pins(), which turns them into wire levels on a private I2C
 * bus, and reads of the input registers merge driven pins, stored levels and those wires. A board
 * whose description names no known pin pair has its tuner and decoder on DDC bus 0 instead. The
 * decoder also sits on the VIP bus, where its sample stream advances with the bytes read and not
 * with time.
 */
#include "hw/capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "hw/bus_master.h"
#include "hw/chip.h"
#include "hw/connectors.h"

namespace sim::hw {

// Bit 0, the I2C read/write flag, is masked off, so 0xC0 and 0xC1 both select the tuner.
bool CaptureTuner::select(std::uint8_t address_byte) { return (address_byte & 0xFE) == kAddress && awake_(); }

bool CaptureTuner::write(std::uint8_t) {
  ++written_;
  return awake_();
}

namespace {
// The decoder's face on the VIP bus: its register file and the sample stream of FIFO port 0.
class VipDecoder : public VipRegisterDevice {
 public:
  // Both references point at CaptureSection members, so set_tone() acts from the next read on.
  VipDecoder(const std::atomic<bool>& tone, std::uint64_t& streamed)
      : VipRegisterDevice(CaptureSection::kVipIds, CaptureSection::kVipIds2), tone_(tone), streamed_(streamed) {}
  bool fifo_read(unsigned port, std::uint8_t* out, std::size_t n) override {
    if (port != 0) return false;
    CaptureSection::Samples(tone_, streamed_, out, n);
    // Counted in bytes, so a read that ends inside a sample pair is continued exactly there by the
    // next one.
    streamed_ += n;
    return true;
  }

 private:
  const std::atomic<bool>& tone_;
  std::uint64_t& streamed_;
};
}  // namespace

CaptureSection::CaptureSection(Chip& chip, const CaptureDesc* desc) : chip_(chip) {
  if (!desc) return;
  present_ = true;
  // The last two values are the data and the clock bit, in that order.
  if (desc->bus == "pins7") pins_ = {kBankBOut, kBankBEnable, kBankBIn, 0x400000, 0x800000};
  if (desc->bus == "pins8") pins_ = {kBankAOut, kBankAEnable, kBankAIn, 0x200, 0x400};
  if (desc->bus == "pins9") pins_ = {kBankAOut, kBankAEnable, kBankAIn, 0x4000, 0x8000};
  // 0 can mean "no pins" because the banks' registers start at 103.
  on_pins_ = pins_.out != 0;
  if (desc->tuner) tuner_ = std::make_unique<CaptureTuner>([this] { return tuner_awake(); });
  if (desc->decoder) {
    decoder_ = std::make_unique<CaptureDecoder>(desc->decoder_id);
    source_ = std::make_unique<CaptureSource>(chip_, desc->standard == "pal");
    tone_ = desc->audio == "tone";
    vip_device_ = desc->vip_device & 3;
    auto d = std::make_unique<VipDecoder>(tone_, sample_bytes_);
    const bool pal = desc->standard == "pal";
    // The field being sent: NTSC 1001/60000 s, PAL 1/50 s a field.
    d->set_parity([this, pal]() -> std::uint32_t {
      const std::uint64_t t = chip_.now();
      // Multiplying before dividing avoids rounding the NTSC period to whole nanoseconds: t =
      // 16,683,333 is still field 0 and 16,683,334 is field 1.
      return std::uint32_t((pal ? t / 20'000'000ull : t * 60000ull / 1'001'000'000'000ull) & 1);
    });
    // A few registers of the decoder's indirect file (its status and revision words).
    d->set_indirect(0, 0x0E30);
    d->set_indirect(1, 0x0001);
    // The port is given the raw pointer; moving d into vip_decoder_ below does not move the
    // device, so the pointer stays valid.
    if (!chip_.vip_port().attach(vip_device_, d.get(), "the capture decoder"))
      throw std::invalid_argument("the capture decoder's VIP number " + std::to_string(vip_device_) + " is taken by " +
                                  chip_.vip_port().holder(vip_device_));
    vip_decoder_ = std::move(d);
  }
  for (I2cDevice* d : {static_cast<I2cDevice*>(tuner_.get()), static_cast<I2cDevice*>(decoder_.get())}) {
    if (!d) continue;
    if (on_pins_)
      pin_bus_.attach(d);
    else
      chip_.connectors().attach_to_ddc_bus(0, d);
  }
}

CaptureSection::~CaptureSection() = default;

bool CaptureSection::tuner_awake() const {
  const auto& r = chip_.regs_;
  // Sleep needs the pin both enabled and at 0; a released pin leaves the tuner awake.
  const bool driven_low = (r[kBankAEnable] & kTunerStandby) && !(r[kBankAOut] & kTunerStandby);
  return !driven_low;
}

void CaptureSection::drive_pins() {
  if (!on_pins_) return;
  const auto& r = chip_.regs_;
  const std::uint32_t en = r[pins_.enable], out = r[pins_.out];
  const bool scl_low = (en & pins_.clock) && !(out & pins_.clock);
  const bool sda_low = (en & pins_.data) && !(out & pins_.data);
  pin_bus_.drive(I2cBus::Gpio, scl_low, sda_low, chip_.now());
}

void CaptureSection::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  Chip& chip = chip_;
  if (source_) source_->install(b);
  for (std::uint32_t bank : {kBankAOut, kBankBOut}) {
    const std::uint32_t out = bank, enable = bank + 1, in = bank + 2;
    // The store comes first because drive_pins() works from the registers, not from v.
    auto write = [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
      chip.store(reg, v, m);
      drive_pins();
    };
    b[out] = {nullptr, write};
    b[enable] = {nullptr, write};
    // The input register reads the pins: a driven pin its level, a released one what the board holds there
    // (the stored value), and the capture bus's two pins the wires. Bits another behaviour of the register answers (register 105's bus-mode
    // strap sense, bit 8) keep that answer.
    const RegisterBehaviour before = b.count(in) ? b[in] : RegisterBehaviour{};
    const std::uint32_t kept = before.read ? 0x100u : 0u;
    b[in] = {[this, &chip, out, enable, before, kept](std::uint32_t i) -> std::uint32_t {
               const std::uint32_t en = chip.regs_[enable];
               // With enables 0x0F, outputs 0x05 and a stored 0xA0 this gives 0x05 | 0xA0 = 0xA5.
               std::uint32_t v = (chip.regs_[out] & en) | (chip.regs_[i] & ~en);
               // Only the bank that carries the capture bus takes these two bits from the wires,
               // whatever the output register says.
               if (on_pins_ && pins_.in == out + 2) {
                 const std::uint64_t t = chip.now();
                 v &= ~(pins_.data | pins_.clock);
                 if (pin_bus_.scl(t)) v |= pins_.clock;
                 if (pin_bus_.sda(t)) v |= pins_.data;
               }
               // kept is nonzero only if before.read exists, so an empty function is never called.
               if (kept) v = (v & ~kept) | (before.read(i) & kept);
               return v;
             },
             [&chip, before](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
               if (before.write)
                 before.write(reg, v, m);
               else
                 chip.store(reg, v, m);
             }};
  }
}

void CaptureSection::power_on() {
  auto& r = chip_.regs_;
  r[484] = (r[484] & ~0x1Fu) | 2;
  r[492] = (r[492] & ~0x1Fu) | 8;
  r[644] = (r[644] & 0xFFFF0000u) | 0x3333;
  drive_pins();
  if (source_) source_->power_on();
}

void CaptureSection::Samples(bool tone, std::uint64_t index, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++index) {
    std::int16_t v = 0;
    if (tone) {
      // Four bytes make a pair, so left and right carry the same value. At 48 pairs a cycle, pair
      // 12 is the peak: t = 0.25 gives 8192, or 0x2000.
      const double t = double(index / 4) * kToneHz / kSampleRate;
      v = std::int16_t(std::lround(kToneAmplitude * std::sin(2 * 3.14159265358979323846 * t)));
    }
    const auto u = std::uint16_t(v);
    // Odd indexes are high bytes, so a read may start in the middle of a sample.
    out[i] = std::uint8_t(index % 2 ? u >> 8 : u & 0xFF);
  }
}

}  // namespace sim::hw
