// What the chip's connectors carry besides the picture: the DDC wires of registers 24-27 with the
// monitors' EDID EEPROMs on them, the two hardware I2C engines on the same wires, the DAC comparators
// that sense a load, the flat panels' hot-plug sense and its interrupts, and the LCD panel's presence
// and lid as the video BIOS leaves them in its scratch registers.
//
// Registers (dword index):
//   24-27      GPIO DDC lines (see ddc.h): inputs 0x100/0x200 read the wires
//   36-38      I2C engine; 184-186 the second I2C engine (see i2c_engine.h)
//   22         primary DAC: with (value & 0x800B) == 0xA the comparator bit 0x80 reads a CRT's load
//   31         second DAC comparator: enable 0x40 -> output 0x400, enable 0x80 -> output 0x800; bit 0x2
//              selects the second DAC (else the primary DAC) as the one sensed
//   547        TV DAC control (the TV encoder's register 160): with the strobe 0x10 set and the power-down
//              0x40 clear, bit 0x20 reads a load (CRT2, component video or TV), bit 31 a composite TV,
//              bit 30 a TV on the S-video connector
//   161        flat panel: sense 0x100 (read only), polarity 0x200, hot-plug enable 0x1000
//   162        external flat panel port: sense 0x100 (read only)
//   100        second hot-plug detector (external flat panel): sense 0x2000000 (read only), polarity 0x4000000
// A comparator answers once its set-up has been held for kSenseSettleNs. A hot-plug detector raises its
// interrupt status bit (register 17: 0x10 for the flat panel, 0x8000000 for the second detector) when its
// sense comes to equal its polarity bit; the flat panel's only with its enable bit set.
// Panel presence: register 8 bit 2 (legacy ROM) or register 4 bit 18 (command-table ROM) is set while an
// LCD panel is plugged in; the lid: register 10 bit 4 (legacy) or bit 6 (command table) set while closed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hw/config.h"
#include "hw/ddc.h"
#include "hw/i2c_engine.h"
#include "hw/panel_transmitter.h"
#include "hw/hdtv_set.h"
#include "hw/tv_i2c_encoder.h"
#include "hw/voltage_regulator.h"

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class Connectors {
 public:
  static constexpr std::uint64_t kSenseSettleNs = 200'000;

  explicit Connectors(Chip& chip);
  ~Connectors();
  Connectors(const Connectors&) = delete;
  Connectors& operator=(const Connectors&) = delete;

  // ---- called by the chip, under its lock ----
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  // The LCD panel's pad lines, over the GPIO bank's behaviours already installed on their registers.
  void install_pads(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  void power_on();
  void update(std::uint64_t now);  // hot-plug edges from monitors plugged or unplugged meanwhile
  void monitor_attached(Output o);  // takes an LCD's lid from its description
  void monitors_changed();          // a monitor was attached, plugged or unplugged

  // ---- for tests and the machine (take the chip's lock) ----
  // Puts a device on the wires of DDC register 24 + n (a board's capture section on the engine's bus).
  void attach_to_ddc_bus(unsigned n, I2cDevice* device) {
    if (I2cBus* bus = ddc_bus_locked(n)) bus->attach(device);
  }
  // Holds a DDC wire low from outside (a shorted cable, a broken monitor); false lets it go.
  void stick_ddc_lines(std::uint32_t gpio_register, bool clock_low, bool data_low);
  bool lid_closed() const;
  void set_lid_closed(bool closed);
  // An LCD panel lit out of its power sequence (powered again before its off delay ran out, or its
  // backlight switched on less than 25 ms after the data when its ROM record asks for the wait) stays dark
  // until it is switched off and kept off for the delay. The sequence is the legacy ROM's panel record
  // (off delay +46 in ms, 0 meaning 200; flag 0x2 at +61); a board without one is not checked.
  bool panel_sequence_broken() const;
  // Where the legacy ROM's panel record puts the panel: on the second flat-panel port (register 162)
  // instead of the LVDS transmitter, and the GPIO line that powers it (register 0: none; the panel stays
  // dark while the line is not driven high: its bit set in the register and in the one after it).
  bool panel_on_second_port() const { return panel_seq_.second_port; }
  bool panel_power_line_low() const;
  // A flat panel whose legacy ROM powers it by a GPIO sequence (the on record at the clock information
  // table's +23 record) is dark until the GPIO bits the sequence drives (register 103, driven per 104)
  // hold what the on sequence leaves there. One whose on sequence is a register table with I2C entries
  // is switched by its transmitter on the I2C line each entry names (line 2, 3 or 4: the wires of DDC
  // register 25, 24 or 26): dark until every transmitter register the sequence writes holds its last value.
  bool flat_panel_unpowered() const;
  // The transmitter at an 8-bit address that a flat panel's register table switches (null: none).
  const PanelTransmitter* panel_transmitter(std::uint8_t address) const;
  // The transmitter on the external flat-panel port of a command-table board (the ROM's external TMDS
  // data table names it; its command table 8 sets it up over I2C): its control register, or nothing on
  // boards without one. The panel behind it shows a picture only while it is on (rom::kExtTransmitterOn)
  // and, for a pixel clock above 165 MHz, drives both links.
  std::optional<std::uint8_t> external_transmitter_control() const;
  // The internal TMDS transmitter takes its settings (register 170 bits 20-28) at the rising edge of
  // register 169 bit 31. On a chip whose driver sets the transmitter up (nonzero settings) the panel is
  // dark while the settings it runs on are not the ones register 170 holds.
  bool transmitter_unlatched() const;
  // The board's voltage regulator (null: none), on the bus of DDC register 26 (line 4) or 27 (line 256).
  const VoltageRegulator* regulator() const { return regulator_.get(); }
  // The second TV library's external encoder (null: none), on the bus of DDC register 27 (line 256); it
  // senses the rig's television.
  const I2cTvEncoder* tv_i2c_encoder() const { return tv_i2c_encoder_.get(); }
  // The component box in front of a component-video set (null: no set), on the CRT's DDC bus.
  const ComponentBox* component_box() const { return box_.get(); }
  // Writes the panel's presence and the lid into the scratch registers again, as the video BIOS does
  // when asked for the lid.
  void report_panel();

 private:
  struct Comparator {
    bool armed = false;
    std::uint64_t since = 0;
  };
  I2cBus* ddc_bus_locked(unsigned n);
  bool connected(Output o) const;
  bool primary_dac_load() const;
  bool tv_dac_load() const;
  bool settled(const Comparator& c, std::uint64_t now) const { return c.armed && now - c.since >= kSenseSettleNs; }
  void arm(Comparator& c, bool armed, std::uint64_t now);
  void write_panel_scratch();
  void evaluate_hotplug(bool edges);

  Chip& chip_;
  std::array<I2cBus, ddc::kRegisterCount> buses_;
  std::array<std::unique_ptr<EdidEeprom>, ddc::kRegisterCount> eeproms_;
  I2cBus pad_bus_;  // the LCD panel's DDC wires on the pad pins
  std::unique_ptr<EdidEeprom> pad_eeprom_;
  I2cEngine engine184_, engine36_;
  std::unique_ptr<VoltageRegulator> regulator_;
  std::unique_ptr<I2cTvEncoder> tv_i2c_encoder_;
  std::unique_ptr<ComponentBox> box_;
  // The panel's power sequence as its ROM record gives it, and what the panel has seen.
  struct PanelSequence {
    bool known = false;
    std::uint64_t off_delay_ns = 0;
    bool backlight_waits = false;
    std::optional<std::uint64_t> off_since, data_since;
    bool broken = false;
    bool second_port = false;
    std::uint32_t gpio_register = 0, gpio_bit = 0;
    std::uint32_t flat_touched = 0, flat_on = 0;  // GPIO bits the flat panel's on sequence drives, their values
    struct I2cOn {
      PanelTransmitter* device;
      std::uint8_t reg, value;
    };
    std::vector<I2cOn> flat_i2c_on;  // transmitter registers the on sequence leaves, with their values
  } panel_seq_;
  std::vector<std::unique_ptr<PanelTransmitter>> transmitters_;
  std::unique_ptr<PanelTransmitter> external_transmitter_;
  std::uint32_t tmds_latched_ = 0;  // register 170's settings the transmitter took at its last pulse
  void read_panel_sequence();
  void read_flat_panel_power(std::optional<std::uint32_t> header);
  void read_flat_panel_i2c(std::size_t table);
  void lvds_written(std::uint32_t before, std::uint32_t after, std::uint64_t now);
  Comparator dac1_, dac2_low_, dac2_high_, tv_dac_;
  unsigned tv_dac_strobes_ = 0;  // strobes of the TV DAC's comparator since power-on
  bool hotplug1_ = false, hotplug2_ = false;  // detector conditions last seen
  bool lid_closed_ = false;
};

}  // namespace sim::hw
