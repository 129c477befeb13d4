#include "hw/ddc.h"

#include "hw/monitor.h"

namespace sim::hw {

// ------------------------------------------------------------------------------------------------
// EDID EEPROM

const Monitor* EdidEeprom::present() const {
  const Monitor* m = monitor_ ? monitor_() : nullptr;
  if (!m || !m->connected() || !m->desc().ddc || m->edid().empty()) return nullptr;
  return m;
}

bool EdidEeprom::select(std::uint8_t address_byte) {
  const Monitor* m = present();
  target_ = Target::None;
  if (!m) return false;
  std::uint8_t a = address_byte & 0xFE;
  if (a == (m->desc().ddc_address & 0xFE)) {
    target_ = Target::Offset;
    offset_expected_ = !(address_byte & 1);
    return true;
  }
  // The segment pointer exists only on monitors whose EDID goes past the first segment.
  if (a == kSegmentAddress && !(address_byte & 1) && m->edid().size() > 256) {
    target_ = Target::Segment;
    return true;
  }
  return false;
}

bool EdidEeprom::write(std::uint8_t byte) {
  switch (target_) {
    case Target::Segment:
      segment_ = byte & 0x7F;
      target_ = Target::None;  // one byte only
      return true;
    case Target::Offset:
      // The first byte sets the offset; an EEPROM that cannot be written acknowledges and drops the rest.
      if (offset_expected_) offset_ = byte, offset_expected_ = false;
      return true;
    case Target::None: break;
  }
  return false;
}

std::uint8_t EdidEeprom::read() {
  const Monitor* m = present();
  if (!m || target_ != Target::Offset) return 0xFF;
  const auto& e = m->edid();
  std::size_t index = std::size_t(segment_) * 256 + offset_;
  offset_ = std::uint8_t(offset_ + 1);
  return e[index % e.size()];
}

void EdidEeprom::stop() {
  target_ = Target::None;
  segment_ = 0;
}

std::uint64_t EdidEeprom::stretch_ns() const {
  const Monitor* m = present();
  return m ? std::uint64_t(m->desc().ddc_stretch_us) * 1000 : 0;
}

// ------------------------------------------------------------------------------------------------
// The bus

bool I2cBus::pulled_scl() const {
  for (bool b : scl_low_)
    if (b) return true;
  return false;
}

bool I2cBus::pulled_sda() const {
  if (device_sda_low_) return true;
  for (bool b : sda_low_)
    if (b) return true;
  return false;
}

void I2cBus::drive(Driver who, bool scl_low, bool sda_low, std::uint64_t t) {
  if (who >= kDrivers) return;
  // Changes under a high clock are the master's start and stop; data set up together with a rising
  // clock counts before the edge, data changed together with a falling clock after it.
  bool scl_falls = scl_low && !scl_low_[who];
  if (scl_falls) {
    scl_low_[who] = true;
    settle(t);
  }
  sda_low_[who] = sda_low;
  settle(t);
  scl_low_[who] = scl_low;
  settle(t);
}

bool I2cBus::scl(std::uint64_t t) {
  settle(t);
  return line_scl_;
}

bool I2cBus::sda(std::uint64_t t) {
  settle(t);
  return line_sda_;
}

std::optional<std::uint64_t> I2cBus::clock_held_until(std::uint64_t t) const {
  if (t < stretch_until_) return stretch_until_;
  return std::nullopt;
}

void I2cBus::settle(std::uint64_t t) {
  bool scl = !pulled_scl() && t >= stretch_until_;
  if (!scl && line_scl_) {
    line_scl_ = false;
    on_scl_fall(t);
  }
  bool sda = !pulled_sda();
  if (sda != line_sda_) {
    line_sda_ = sda;
    if (line_scl_) sda ? on_stop() : on_start();
  }
  if (scl && !line_scl_) {
    line_scl_ = true;
    on_scl_rise();
  }
  // A device letting go of the data wire at a start or stop is not a new condition.
  line_sda_ = !pulled_sda();
}

void I2cBus::reset() {
  scl_low_.fill(false);
  sda_low_.fill(false);
  line_scl_ = line_sda_ = true;
  stretch_until_ = 0;
  phase_ = Phase::Idle;
  bit_ = 0;
  shift_ = 0;
  address_byte_ = reading_ = master_ack_ = device_sda_low_ = false;
  selected_ = nullptr;
  for (I2cDevice* d : devices_) d->stop();
}

void I2cBus::on_start() {
  phase_ = Phase::Receive;
  bit_ = 0;
  shift_ = 0;
  address_byte_ = true;
  reading_ = false;
  device_sda_low_ = false;
  selected_ = nullptr;
}

void I2cBus::on_stop() {
  phase_ = Phase::Idle;
  device_sda_low_ = false;
  selected_ = nullptr;
  for (I2cDevice* d : devices_) d->stop();
}

// Bits are counted on rising clock edges: 1-8 the data bits, 9 the acknowledge clock. Whoever sends
// changes the data wire after a falling edge.
void I2cBus::on_scl_rise() {
  switch (phase_) {
    case Phase::Receive:
      if (bit_ < 8) shift_ = std::uint8_t(shift_ << 1 | (line_sda_ ? 1 : 0));
      if (bit_ < 9) ++bit_;
      return;
    case Phase::Send:
      if (bit_ == 8) master_ack_ = !line_sda_;
      if (bit_ < 9) ++bit_;
      return;
    case Phase::Idle:
    case Phase::Ignore: return;
  }
}

void I2cBus::on_scl_fall(std::uint64_t t) {
  switch (phase_) {
    case Phase::Receive:
      if (bit_ == 8) {  // a whole byte: acknowledge it or not
        bool ack = false;
        if (address_byte_) {
          for (I2cDevice* d : devices_)
            if (d->select(shift_)) {
              selected_ = d;
              reading_ = shift_ & 1;
              ack = true;
              break;
            }
        } else {
          ack = selected_ && selected_->write(shift_);
        }
        device_sda_low_ = ack;
        if (!ack) phase_ = Phase::Ignore;
      } else if (bit_ == 9) {
        // End of the acknowledge clock: the device may hold the clock, then sends or receives on.
        device_sda_low_ = false;
        bit_ = 0;
        shift_ = 0;
        if (selected_) stretch_until_ = t + selected_->stretch_ns();
        if (address_byte_ && reading_) {
          phase_ = Phase::Send;
          shift_ = selected_->read();
          device_sda_low_ = !(shift_ & 0x80);
        }
        address_byte_ = false;
      }
      return;
    case Phase::Send:
      if (bit_ >= 1 && bit_ < 8) {
        device_sda_low_ = !((shift_ >> (7 - bit_)) & 1);
      } else if (bit_ == 8) {
        device_sda_low_ = false;  // the master acknowledges
      } else if (bit_ == 9) {
        if (!master_ack_) {  // the master wants no more
          phase_ = Phase::Ignore;
          device_sda_low_ = false;
          return;
        }
        bit_ = 0;
        stretch_until_ = t + selected_->stretch_ns();
        shift_ = selected_->read();
        device_sda_low_ = !(shift_ & 0x80);
      }
      return;
    case Phase::Idle:
    case Phase::Ignore: return;
  }
}

// ------------------------------------------------------------------------------------------------
// Wiring

namespace ddc {

std::uint32_t RegisterFor(Output o) {
  switch (o) {
    case Output::Crt: return 26;
    case Output::Dfp: return 25;
    case Output::Crt2: return 24;
    case Output::DfpExternal: return 27;
    default: return 0;
  }
}

std::uint32_t RegisterFor(Output o, std::uint32_t crt_register, std::uint32_t dfpx_register) {
  if (o == Output::DfpExternal && dfpx_register) return dfpx_register;
  return o == Output::Crt && crt_register ? crt_register : RegisterFor(o);
}

std::uint32_t LineForRegister(std::uint32_t reg) {
  switch (reg) {
    case 26: return 1;
    case 25: return 2;
    case 24: return 3;
    case 27: return 4;
    default: return 0;
  }
}

}  // namespace ddc

}  // namespace sim::hw
