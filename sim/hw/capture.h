// A board's capture section and the GPIO banks it hangs on.
//
// Registers (dword index):
//   103-105    GPIO bank A: output levels, output enables, input levels (reads the pins)
//   107-109    GPIO bank B: the same
// A pin whose enable bit is set drives its output level; a released pin reads what the board holds on it
// (the input register's stored value: straps).
// The capture I2C bus is driven by one pin pair (see CaptureDesc): an enabled pin at 0 pulls its wire low,
// and the input register reads the wires. Bank A's bit 0x20000 (pin 3) is the tuner's standby line:
// driven low, the tuner sleeps and answers nothing.
// The devices: a tuner at 0xC0 (takes any bytes; reads give its status byte 0x46) and a video decoder at
// 0x88 (a register file: the first byte written sets the register pointer, further bytes fill registers
// from there; reads go on from the pointer; register 0 reads the decoder's id).
// At rest the transfer engines read idle: register 484 bits 0-4 read 2, register 492 bits 0-4 read 8, and
// the low half of register 644 reads 0x3333.
// On a chip with the VIP host port (hw/vip_bus.h) the decoder is also a device on the VIP bus at its
// number: VIP 0 reads the maker's vendor id (low half) and the decoder's device id 0x0E30, VIP 4 its
// revision 0x00010000, VIP 164 bit 0 the parity of the field it is sending, and an indirect file behind
// VIP 792. It streams 16-bit sample pairs (left, right, little-endian) from its VIP FIFO port 0: a FIFO
// read of a bus-master channel whose address register (772 + c) names that port, (device << 6) | 0x30,
// delivers them: silence (zeros) or a 1 kHz tone at 48,000 pairs a second with amplitude 8,192.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hw/capture_source.h"
#include "hw/config.h"
#include "hw/ddc.h"
#include "hw/i2c_register_device.h"
#include "hw/vip_bus.h"

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class CaptureTuner : public I2cDevice {
 public:
  static constexpr std::uint8_t kAddress = 0xC0, kStatus = 0x46;
  explicit CaptureTuner(std::function<bool()> awake) : awake_(std::move(awake)) {}
  bool select(std::uint8_t address_byte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override { return kStatus; }
  std::uint32_t bytes_written() const { return written_; }

 private:
  std::function<bool()> awake_;
  std::uint32_t written_ = 0;
};

class CaptureDecoder : public I2cRegisterDevice {
 public:
  static constexpr std::uint8_t kAddress = 0x88;
  explicit CaptureDecoder(std::uint8_t id) : I2cRegisterDevice(kAddress) { set_reg(0, id); }
};

class CaptureSection {
 public:
  static constexpr std::uint32_t kBankAOut = 103, kBankAEnable = 104, kBankAIn = 105;
  static constexpr std::uint32_t kBankBOut = 107, kBankBEnable = 108, kBankBIn = 109;
  static constexpr std::uint32_t kTunerStandby = 0x20000;

  // `desc` null: a board without a capture section (the GPIO banks still work).
  CaptureSection(Chip& chip, const CaptureDesc* desc);
  ~CaptureSection();
  CaptureSection(const CaptureSection&) = delete;
  CaptureSection& operator=(const CaptureSection&) = delete;

  // ---- called by the chip, under its lock ----
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  void power_on();
  // The decoder's picture into the video-port capture (hw/capture_source.h), on a board with a decoder.
  void advance(std::uint64_t now) {
    if (source_) source_->advance(now);
  }
  std::uint64_t next_event() const { return source_ ? source_->next_event() : UINT64_MAX; }

  // ---- for tests ----
  CaptureTuner* tuner() { return tuner_.get(); }
  CaptureDecoder* decoder() { return decoder_.get(); }
  CaptureSource* source() { return source_.get(); }
  static constexpr std::uint32_t kVipIds = 0x0E30u << 16 | 0x7E55u, kVipIds2 = 0x00010000u;
  VipRegisterDevice* vip_decoder() { return vip_decoder_.get(); }
  static constexpr std::uint32_t kChannelAddress = 772, kSampleRate = 48000, kToneHz = 1000, kToneAmplitude = 8192;
  // The decoder's sample stream from byte `index` of the stream on (for tests).
  static void Samples(bool tone, std::uint64_t index, std::uint8_t* out, std::size_t n);
  bool tuner_awake() const;
  // What the decoder's FIFO port 0 streams from now on (the rig's "audio": a tone or silence).
  void set_tone(bool tone) { tone_ = tone; }

 private:
  struct Pins {
    std::uint32_t out = 0, enable = 0, in = 0, data = 0, clock = 0;
  };
  void drive_pins();

  Chip& chip_;
  bool present_ = false;
  bool on_pins_ = false;
  Pins pins_;
  I2cBus pin_bus_;
  std::unique_ptr<CaptureTuner> tuner_;
  std::unique_ptr<CaptureDecoder> decoder_;
  std::unique_ptr<CaptureSource> source_;
  std::atomic<bool> tone_{false};
  std::uint32_t vip_device_ = 1;
  std::unique_ptr<VipRegisterDevice> vip_decoder_;
  std::uint64_t sample_bytes_ = 0;  // bytes of the sample stream read so far
};

}  // namespace sim::hw
