/*
 * Ties register writes to what is plugged into the board. The constructor puts EEPROMs,
 * transmitters, the regulator and encoders on the I2C buses and reads panel power rules out of the
 * ROM. install and install_pads then hand the chip a table of read and write handlers. Write
 * handlers store the bits software owns, then drive wires, start comparator timers or note power
 * edges; read handlers work out the sense bits afresh from the wires, the clock and the monitors.
 * The dark-panel queries compare live registers with the rules found at construction. Handlers and
 * queries share the chip's registers, so the queries take its lock, while the private helpers
 * expect it to be held already.
 */
#include "hw/connectors.h"

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/rom.h"

namespace sim::hw {

using namespace reg;

namespace {
// Armed means that bits 1 and 3 are set while bits 0 and 15 are clear, whatever the other bits
// hold: 0x10A & 0x800B gives 0xA and arms, while 0x10B gives 0xB and does not.
constexpr std::uint32_t kDacComparatorArm = 0x800B, kDacComparatorArmed = 0xA, kDacComparator = 0x80;
constexpr std::uint32_t kDac2Select = 0x2, kDac2EnableLow = 0x40, kDac2EnableHigh = 0x80, kDac2OutLow = 0x400,
                        kDac2OutHigh = 0x800;
constexpr std::uint32_t kTvDacStrobe = 0x10, kConnectorTvDacPowerDown = 0x40, kTvDacLoad = 0x20,
                        kTvDacComposite = 0x80000000u, kTvDacSvideo = 0x40000000u;
constexpr std::uint32_t kPanelSense = 0x100, kPanelPolarity = 0x200, kPanelHotplugEnable = 0x1000;
constexpr std::uint32_t kHotplug2Sense = 0x2000000, kHotplug2Polarity = 0x4000000;
// Tells an on sequence kept as a register table from the fixed three-step GPIO record;
// read_flat_panel_power compares the sequence's first byte with it.
constexpr std::uint8_t kRomRegisterTable = 2;
constexpr std::uint32_t kDfpxOutputBit = 0x20;  // the external flat-panel port among a preset's outputs  // first byte of a power sequence that is a register table

// Here reg is a register index and bit is a ready mask, not a bit position.
struct ScratchBit {
  std::uint32_t reg, bit;
};
ScratchBit PanelPresentBit(RomKind k) { return k == RomKind::Legacy ? ScratchBit{8, 0x4} : ScratchBit{4, 0x40000}; }
ScratchBit LidClosedBit(RomKind k) { return k == RomKind::Legacy ? ScratchBit{10, 0x10} : ScratchBit{10, 0x40}; }
}  // namespace

// The engines find their bus through a callback at the time they need it, so they share the very
// bus objects the GPIO pins drive. The callbacks hold this, which is one reason the object must
// not be copied or moved. The clock is widened to 64 bits before it is multiplied.
Connectors::Connectors(Chip& chip)
    : chip_(chip),
      engine184_(I2cBus::Engine184, [this](unsigned n) { return ddc_bus_locked(n); },
                 std::uint64_t(chip.preset().engine_clock) * 10'000),
      engine36_(I2cBus::Engine36, [this](unsigned n) { return ddc_bus_locked(n); },
                std::uint64_t(chip.preset().engine_clock) * 10'000) {
  for (std::uint32_t i = 0; i < ddc::kRegisterCount; ++i) {
    std::uint32_t reg = ddc::kFirstRegister + i;
    // Outputs that share a connector's wires (a second DAC and the external port on one chip) share its
    // DDC lines: the monitor plugged in there answers.
    eeproms_[i] = std::make_unique<EdidEeprom>([this, reg]() -> Monitor* {
      // The search runs whenever the EEPROM asks, so a monitor attached after construction is
      // found without rewiring. When two outputs map to one register, the first in kAllOutputs
      // order that has a monitor object wins.
      for (Output o : kAllOutputs)
        if (ddc::RegisterFor(o, chip_.preset().crt_ddc_register, chip_.preset().dfpx_ddc_register) == reg)
          if (Monitor* m = chip_.monitors_[static_cast<unsigned>(o)].get()) return m;
      return nullptr;
    });
    buses_[i].attach(eeproms_[i].get());
  }
  pad_eeprom_ = std::make_unique<EdidEeprom>([this]() { return chip_.monitors_[static_cast<unsigned>(Output::Lcd)].get(); });
  pad_bus_.attach(pad_eeprom_.get());
  // Besides filling panel_seq_, this may create transmitters and attach them, so the buses must
  // already exist.
  read_panel_sequence();
  if (chip.config().rom_kind != RomKind::Legacy && (chip.preset().outputs & kDfpxOutputBit)) {
    external_transmitter_ = std::make_unique<PanelTransmitter>(rom::kExtTransmitterAddress);
    buses_[rom::kExtTransmitterBus].attach(external_transmitter_.get());
  }
  if (const auto& r = chip.config().regulator) {
    regulator_ = std::make_unique<VoltageRegulator>(r->address);
    buses_[r->line == 256 ? 3 : 2].attach(regulator_.get());
  }
  if (const auto& address = chip.config().tv_i2c_encoder) {
    // The load is worked out at each call, so plugging or unplugging the television shows up
    // without telling the encoder.
    tv_i2c_encoder_ = std::make_unique<I2cTvEncoder>(*address, [this] {
      const auto& m = chip_.monitors_[static_cast<unsigned>(Output::Tv)];
      if (!m || !m->connected()) return I2cTvEncoder::Load::None;
      return m->desc().svideo ? I2cTvEncoder::Load::Svideo : I2cTvEncoder::Load::Composite;
    });
    buses_[3].attach(tv_i2c_encoder_.get());
  }
}

Connectors::~Connectors() = default;

// An index past the last bus gives null instead of a bad reference; attach_to_ddc_bus relies on
// that to ignore such a request.
I2cBus* Connectors::ddc_bus_locked(unsigned n) { return n < buses_.size() ? &buses_[n] : nullptr; }

// A monitor object may exist while unplugged, so both its presence and its plugged state count.
bool Connectors::connected(Output o) const {
  const auto& m = chip_.monitors_[static_cast<unsigned>(o)];
  return m && m->connected();
}

namespace {
constexpr std::uint32_t kTmdsSettingBits = 0x1FF00000;  // register 170's transmitter settings
}  // namespace

bool Connectors::primary_dac_load() const { return connected(Output::Crt); }

bool Connectors::tv_dac_load() const {
  return connected(Output::Crt2) || connected(Output::ComponentVideo) || connected(Output::Tv);
}

// Only the change from unarmed to armed starts the clock. Armed at 1,000,000 ns and written again
// at 1,150,000, a comparator still settles at 1,200,000; restarting on each write would keep
// software that rewrites the register from ever seeing a load.
void Connectors::arm(Comparator& c, bool armed, std::uint64_t now) {
  if (armed && !c.armed) c.since = now;
  c.armed = armed;
}

// Clears what the running hardware has seen, but keeps what was read from the ROM, the attached
// devices and the lid state, none of which depends on power.
void Connectors::power_on() {
  for (auto& b : buses_) b.reset();
  pad_bus_.reset();
  engine184_.power_on();
  engine36_.power_on();
  if (regulator_) regulator_->power_on();
  if (tv_i2c_encoder_) tv_i2c_encoder_->power_on();
  for (auto& t : transmitters_) t->power_on();
  if (external_transmitter_) external_transmitter_->power_on();
  // With no switch-off on record, the first power-up is not measured against the off delay.
  panel_seq_.off_since.reset();
  panel_seq_.data_since.reset();
  panel_seq_.broken = false;
  tmds_latched_ = 0;
  dac1_ = dac2_low_ = dac2_high_ = tv_dac_ = {};
  tv_dac_strobes_ = 0;
  write_panel_scratch();
  // Passing false records the present conditions as the baseline, so a panel already plugged in at
  // power-on raises no interrupt by itself.
  evaluate_hotplug(false);
}

void Connectors::monitor_attached(Output o) {
  const auto& m = chip_.monitors_[static_cast<unsigned>(o)];
  // The description only seeds the lid; set_lid_closed may change it later, and attaching another
  // LCD overwrites it again.
  if (o == Output::Lcd && m) lid_closed_ = m->desc().lid_closed;
  if (o == Output::Tv) tv_dac_strobes_ = 0;  // a set's load settles from when it is plugged in
  // A component-video set hangs behind its box, which answers on the CRT's DDC wires (once per chip).
  if (o == Output::ComponentVideo && m && !box_) {
    box_ = std::make_unique<ComponentBox>(m->desc().box_address, m->desc().box_formats);
    // The CRT's DDC register comes from the preset and may lie outside the simulated range, so it
    // is checked before it becomes a bus index. The box exists even then, but answers on no bus.
    const std::uint32_t reg = ddc::RegisterFor(Output::Crt, chip_.preset().crt_ddc_register);
    if (reg >= ddc::kFirstRegister && reg < ddc::kFirstRegister + ddc::kRegisterCount)
      buses_[reg - ddc::kFirstRegister].attach(box_.get());
  }
  monitors_changed();
}

// Follows the ROM's header pointer to the panel table. A pointer that is zero or runs past the
// image ends the search and leaves known false, which makes lvds_written skip its checks.
void Connectors::read_panel_sequence() {
  const std::vector<std::uint8_t>& rom = chip_.config().rom;
  auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 2 > rom.size()) return std::nullopt;
    return rom[at] | rom[at + 1] << 8;
  };
  if (chip_.config().rom_kind != RomKind::Legacy) return;
  const auto hdr = u16(rom::kHeaderPointer);
  // Done before the LCD table is looked up, because a board may describe flat-panel power without
  // having that table.
  read_flat_panel_power(hdr);
  const auto table = hdr ? u16(*hdr + rom::kHdrPanel) : std::nullopt;
  // This check is what allows the unchecked dereferences below, so kPanelTableSize must cover the
  // highest offset used, +61.
  if (!table || !*table || *table + rom::kPanelTableSize > rom.size()) return;
  const std::uint32_t delay = *u16(*table + 46);
  panel_seq_.known = true;
  // The field is in milliseconds: 100 becomes 100,000,000 ns, and 0 becomes 200,000,000 ns.
  panel_seq_.off_delay_ns = std::uint64_t(delay ? delay : 200) * 1'000'000;
  panel_seq_.backlight_waits = (rom[*table + 61] & 0x2) != 0;
  // The LVDS information: GPIO register +40 and bit +42, link byte +59 (bit 0x1 the second port).
  panel_seq_.second_port = (rom[*table + 59] & 0x1) != 0;
  const std::uint32_t gpio = *u16(*table + 40), bit = rom[*table + 42];
  // panel_power_line_low shifts by the bit and reads the register after this one as well, so the
  // bit must stay under 32 and gpio + 1 must be a valid index. Otherwise gpio_register stays 0 and
  // no power line is checked.
  if (gpio && bit < 32 && gpio + 1 < Chip::kRegisterCount) panel_seq_.gpio_register = gpio, panel_seq_.gpio_bit = bit;
}

// Walks from the header to the clock information table, to the record at its +23, to the on
// sequence at that record's +2. Any missing link leaves the flat-panel fields empty, and
// flat_panel_unpowered then reports false.
void Connectors::read_flat_panel_power(std::optional<std::uint32_t> hdr) {
  const std::vector<std::uint8_t>& rom = chip_.config().rom;
  auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 2 > rom.size()) return std::nullopt;
    return rom[at] | rom[at + 1] << 8;
  };
  const auto clock = hdr ? u16(*hdr + rom::kHdrClockInfo) : std::nullopt;
  if (!clock || !*clock || *clock >= rom.size() || rom[*clock] <= 5) return;
  const auto record = u16(*clock + 23);
  const auto on = record && *record ? u16(*record + 2) : std::nullopt;
  constexpr std::size_t kGpioRecord = 31;
  if (on && *on && *on < rom.size() && rom[*on] == kRomRegisterTable) return read_flat_panel_i2c(*on);
  // The steps start at +1, +11 and +21, each with a 4-byte mask and a 4-byte value, so the last
  // byte read is +28 and the 31-byte check covers them all.
  if (!on || !*on || *on + kGpioRecord > rom.size()) return;
  auto u32 = [&](std::size_t at) { return *u16(at) | *u16(at + 2) << 16; };
  std::uint32_t value = 0, touched = 0;
  for (std::size_t step : {1u, 11u, 21u}) {
    const std::uint32_t mask = u32(*on + step), v = u32(*on + step + 4);
    // A set mask bit keeps the earlier value and a clear one marks the bit as driven. If step one
    // has mask 0xFFFFFFFE and value 1, bit 0 becomes 1; if step two has the same mask and value 0,
    // it ends as 0 and touched stays 0x1.
    value = (value & mask) | v;
    touched |= ~mask;
  }
  panel_seq_.flat_touched = touched, panel_seq_.flat_on = value & touched;
}

// A register table: a 4-byte head whose fourth byte counts the entries; an entry is a register write
// (first word below 0x2000, 6 bytes), a read-modify-write (kind 2 in the word's top bits, 10 bytes), a wait
// (kind 3, 4 bytes) or an I2C byte (kind 6, 5 bytes: line, kind, device address, register, data). The
// table ends at an entry of another kind or one past the image, as the driver reads it.
void Connectors::read_flat_panel_i2c(std::size_t table) {
  const std::vector<std::uint8_t>& rom = chip_.config().rom;
  if (table + 4 > rom.size()) return;
  std::size_t at = table + 4;
  for (unsigned n = 0; n < rom[table + 3]; ++n) {
    if (at + 2 > rom.size()) return;
    // The top three bits of the word give the kind. Bytes 02 C0 read as 0xC002, which is kind 6,
    // and the low byte 02 is the line; 0x4003 is kind 2 and 0x6000 is kind 3.
    const std::uint32_t w = rom[at] | rom[at + 1] << 8, kind = w >> 13;
    const std::size_t length = w < 0x2000 ? 6 : kind == 2 ? 10 : kind == 3 ? 4 : kind == 6 ? 5 : 0;
    if (!length || at + length > rom.size()) return;
    if (kind == 6) {
      // Bit 0 of an 8-bit I2C address is the read/write flag, so it is dropped before addresses
      // are compared.
      const std::uint8_t line = rom[at], address = rom[at + 2] & 0xFE, reg = rom[at + 3], value = rom[at + 4];
      // The I2C engine's line ids 2, 3 and 4 are the wires of DDC registers 25, 24 and 26.
      const int bus = line == 2 ? 1 : line == 3 ? 0 : line == 4 ? 2 : -1;
      // An entry for an unknown line is passed over, and the walk goes on with the next one.
      if (bus >= 0) {
        PanelTransmitter* device = nullptr;
        for (auto& t : transmitters_)
          if (t->address() == address) device = t.get();
        if (!device) {
          // Transmitters are held by unique_ptr, so the raw pointers kept by the bus and in
          // flat_i2c_on stay valid when the vector grows.
          transmitters_.push_back(std::make_unique<PanelTransmitter>(address));
          device = transmitters_.back().get();
          buses_[bus].attach(device);
        }
        auto& on = panel_seq_.flat_i2c_on;
        // Only the last write to a register describes the lit state. If the table writes 0x31 and
        // later 0x37 to the same register, just 0x37 is kept; with both, the panel could never
        // count as powered.
        std::erase_if(on, [&](const PanelSequence::I2cOn& e) { return e.device == device && e.reg == reg; });
        on.push_back({device, reg, value});
      }
    }
    at += length;
  }
}

const PanelTransmitter* Connectors::panel_transmitter(std::uint8_t address) const {
  for (const auto& t : transmitters_)
    if (t->address() == (address & 0xFE)) return t.get();
  return nullptr;
}

// The I2C rule takes precedence over the GPIO rule, and with neither the panel counts as powered.
// The lists are filled only during construction, so they are tested before the lock is taken; the
// registers change at run time and need it.
bool Connectors::flat_panel_unpowered() const {
  if (!panel_seq_.flat_i2c_on.empty()) {
    std::lock_guard g(chip_.mu_);
    for (const auto& e : panel_seq_.flat_i2c_on)
      if (e.device->reg(e.reg) != e.value) return true;
    return false;
  }
  if (!panel_seq_.flat_touched) return false;
  std::lock_guard g(chip_.mu_);
  const auto& regs = chip_.regs_;
  const std::uint32_t t = panel_seq_.flat_touched;
  // With touched 0x3 and flat_on 0x1, register 103 holding 0x5 passes because bit 2 is ignored,
  // but register 104 must have both low bits set, since an undriven pin does not count as on.
  return (regs[103] & t) != panel_seq_.flat_on || (regs[104] & t) != t;
}

std::optional<std::uint8_t> Connectors::external_transmitter_control() const {
  if (!external_transmitter_) return std::nullopt;
  std::lock_guard g(chip_.mu_);
  return external_transmitter_->reg(rom::kExtTransmitterControl);
}

// Zero settings mean that no driver has set the transmitter up, so nothing is demanded. Writing
// 0x0AB00000 to register 170 makes this true until a rising pulse in register 169 copies the same
// bits into tmds_latched_.
bool Connectors::transmitter_unlatched() const {
  std::lock_guard g(chip_.mu_);
  const std::uint32_t now = chip_.regs_[170] & kTmdsSettingBits;
  return now != 0 && now != tmds_latched_;
}

// A line counts as high only when its bit is set in both registers; gpio_register 0 stands for a
// board without such a line.
bool Connectors::panel_power_line_low() const {
  if (!panel_seq_.gpio_register) return false;
  const std::uint32_t bit = 1u << panel_seq_.gpio_bit;
  std::lock_guard g(chip_.mu_);
  const auto& regs = chip_.regs_;
  return !(regs[panel_seq_.gpio_register] & bit) || !(regs[panel_seq_.gpio_register + 1] & bit);
}

bool Connectors::panel_sequence_broken() const {
  std::lock_guard g(chip_.mu_);
  return panel_seq_.broken;
}

// Register 180: 0x1 panel power, 0x80 LVDS data, 0x80000 backlight.
void Connectors::lvds_written(std::uint32_t before, std::uint32_t after, std::uint64_t now) {
  // Works on edges between the register's old and new contents, so rewriting an unchanged value
  // neither restarts a timer nor breaks the sequence.
  PanelSequence& p = panel_seq_;
  if (!p.known) return;
  // kData includes the power bit, so data switched on without panel power does not start the
  // backlight wait.
  constexpr std::uint32_t kPower = 0x1, kData = 0x81, kBacklight = 0x80000;
  constexpr std::uint64_t kBacklightWaitNs = 25'000'000;
  // Handled first, so a switch-off clears an earlier fault yet also starts a new off period,
  // against which the next switch-on is judged.
  if ((before & kPower) && !(after & kPower)) {
    p.off_since = now;
    p.data_since.reset();
    p.broken = false;  // switched off: judged again when it next lights
  }
  // With a 200 ms delay, power removed at 1,000 ms and restored at 1,150 ms breaks the sequence;
  // restored at 1,200 ms it does not.
  if (!(before & kPower) && (after & kPower) && p.off_since && now - *p.off_since < p.off_delay_ns) p.broken = true;
  // Must come before the backlight test: when one write turns on both, the elapsed time is then 0
  // and the sequence breaks. Data at 100 ms allows the backlight from 125 ms on.
  if ((after & kData) == kData && (before & kData) != kData) p.data_since = now;
  if (!(before & kBacklight) && (after & kBacklight) && p.backlight_waits &&
      (!p.data_since || now - *p.data_since < kBacklightWaitNs))
    p.broken = true;
}

void Connectors::monitors_changed() {
  write_panel_scratch();
  evaluate_hotplug(true);
}

void Connectors::update(std::uint64_t) { evaluate_hotplug(true); }

// The video BIOS leaves the panel's presence and the lid in its scratch registers.
void Connectors::write_panel_scratch() {
  auto& regs = chip_.regs_;
  RomKind k = chip_.config().rom_kind;
  // Only these two bits are changed, because software may keep its own data in the rest of the
  // scratch registers.
  ScratchBit p = PanelPresentBit(k), l = LidClosedBit(k);
  if (connected(Output::Lcd))
    regs[p.reg] |= p.bit;
  else
    regs[p.reg] &= ~p.bit;
  if (lid_closed_)
    regs[l.reg] |= l.bit;
  else
    regs[l.reg] &= ~l.bit;
}

// A condition holds when the sense equals the polarity bit: plugged in with polarity 1, or
// unplugged with polarity 0. Only a change from false to true sets the status bit, and nothing
// here clears it again. Software can therefore also cause an edge by flipping the polarity or, for
// the flat panel, by setting the enable bit.
void Connectors::evaluate_hotplug(bool edges) {
  auto& regs = chip_.regs_;
  std::uint32_t r161 = regs[kHotplug1], r100 = regs[kHotplug2];
  bool c1 = (r161 & kPanelHotplugEnable) && connected(Output::Dfp) == bool(r161 & kPanelPolarity);
  bool c2 = connected(Output::DfpExternal) == bool(r100 & kHotplug2Polarity);
  if (edges && c1 && !hotplug1_) regs[kIntStatus] |= irq::kHotplug1;
  if (edges && c2 && !hotplug2_) regs[kIntStatus] |= irq::kHotplug2;
  // Stored even when edges is false; this is how power_on sets the baseline.
  hotplug1_ = c1, hotplug2_ = c2;
}

// Must run after the GPIO bank's handlers are in the table, because it copies each one and calls
// it from the wrapper. Installed the other way round, the bank's handlers would replace these and
// cut off the pads.
void Connectors::install_pads(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  auto& chip = chip_;
  // The LCD panel's DDC wires on pad pins of the GPIO bank that registers 106-109 serve (other pins of the
  // bank keep what the behaviours installed before answer): the selected pins drive the wires; the input
  // register reads them there.
  auto drive = [&chip, bus = &pad_bus_] {
    const auto& r = chip.regs_;
    // A wire is pulled low only by a pin that is selected, enabled and has output 0. A 1 releases
    // the wire instead of driving it high, as I2C needs so that the other side can pull it low.
    const std::uint32_t low = r[ddc::kPadSelect] & r[ddc::kPadEnable] & ~r[ddc::kPadOutput];
    bus->drive(I2cBus::Gpio, low & ddc::kPadClock, low & ddc::kPadData, chip.now());
  };
  for (std::uint32_t r : {ddc::kPadSelect, ddc::kPadOutput, ddc::kPadEnable}) {
    const RegisterBehaviour before = b.count(r) ? b[r] : RegisterBehaviour{};
    b[r] = {before.read, [&chip, before, drive](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
              if (before.write)
                before.write(reg, v, m);
              else
                chip.store(reg, v, m);
              // Comes after the store because drive works from the registers' new contents.
              drive();
            }};
  }
  const RegisterBehaviour before = b.count(ddc::kPadInput) ? b[ddc::kPadInput] : RegisterBehaviour{};
  b[ddc::kPadInput] = {[&chip, before, bus = &pad_bus_](std::uint32_t reg) -> std::uint32_t {
                         std::uint32_t v = before.read ? before.read(reg) : chip.regs_[reg];
                         const std::uint32_t pads = chip.regs_[ddc::kPadSelect] & (ddc::kPadClock | ddc::kPadData);
                         const std::uint64_t t = chip.now();
                         const std::uint32_t wires = (bus->scl(t) ? ddc::kPadClock : 0) | (bus->sda(t) ? ddc::kPadData : 0);
                         // Only the selected clock and data pins show the wires; every other bit
                         // keeps what the earlier handler returned.
                         return (v & ~pads) | (wires & pads);
                       },
                       before.write};
}

void Connectors::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  // The handlers outlive this call. They may capture chip by reference because it refers to the
  // Chip itself, not to a local object.
  auto& chip = chip_;

  // DDC lines: the stored pins drive the wires; the input bits read them.
  for (std::uint32_t i = 0; i < ddc::kRegisterCount; ++i) {
    std::uint32_t r = ddc::kFirstRegister + i;
    I2cBus* bus = &buses_[i];
    b[r] = {[&chip, bus](std::uint32_t reg) -> std::uint32_t {
              std::uint64_t t = chip.now();
              std::uint32_t v = chip.regs_[reg] & ~(ddc::kClockIn | ddc::kDataIn);
              if (bus->scl(t)) v |= ddc::kClockIn;
              if (bus->sda(t)) v |= ddc::kDataIn;
              return v;
            },
            [&chip, bus](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
              // The input bits are taken out of the mask, so software cannot store a wire level;
              // reads always take it from the bus.
              chip.store(reg, v, m & ~(ddc::kClockIn | ddc::kDataIn));
              std::uint32_t s = chip.regs_[reg];
              // Enable set with output 0 pulls the wire low. Enable clear, or output 1, lets it
              // go, and the input bit may still read 0 if a device on the bus holds the wire.
              bool scl_low = (s & ddc::kClockEnable) && !(s & ddc::kClockOut);
              bool sda_low = (s & ddc::kDataEnable) && !(s & ddc::kDataOut);
              bus->drive(I2cBus::Gpio, scl_low, sda_low, chip.now());
            }};
  }

  // The LCD panel's power sequence.
  b[kLvds] = {nullptr, [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                // The old value has to be saved before the store. The new one is read back rather
                // than taken from v, since the mask may let only part of v through.
                const std::uint32_t before = chip.regs_[reg];
                chip.store(reg, v, m);
                lvds_written(before, chip.regs_[reg], chip.now());
              }};

  // The internal TMDS transmitter: 169 bit 31 rising latches 170's settings.
  constexpr std::uint32_t kTmdsControl = 169, kTmdsSettings = 170, kTmdsPulse = 0x80000000u;
  b[kTmdsControl] = {nullptr, [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                       const std::uint32_t before = chip.regs_[reg];
                       chip.store(reg, v, m);
                       // Only the rising edge latches, so settings written after the pulse wait
                       // until bit 31 has been cleared and set again.
                       if (!(before & kTmdsPulse) && (chip.regs_[reg] & kTmdsPulse))
                         tmds_latched_ = chip.regs_[kTmdsSettings] & kTmdsSettingBits;
                     }};

  // The two I2C engines.
  struct EngineRegs {
    I2cEngine* e;
    std::uint32_t control, setup, data;
  };
  for (EngineRegs er : {EngineRegs{&engine36_, kI2cCntl, kI2cCntl1, kI2cData},
                        EngineRegs{&engine184_, kI2c2Cntl, kI2c2Cntl1, kI2c2Data}}) {
    // The handlers capture this pointer and not er, which is gone at the end of each pass.
    I2cEngine* e = er.e;
    b[er.control] = {[&chip, e](std::uint32_t) { return e->read_control(chip.now()); },
                     [&chip, e](std::uint32_t, std::uint32_t v, std::uint32_t m) { e->write_control(v, m, chip.now()); }};
    b[er.setup] = {[e](std::uint32_t) { return e->read_setup(); },
                   [e](std::uint32_t, std::uint32_t v, std::uint32_t m) { e->write_setup(v, m); }};
    b[er.data] = {[&chip, e](std::uint32_t) { return e->read_data(chip.now()); },
                  [e](std::uint32_t, std::uint32_t v, std::uint32_t m) { e->write_data(v, m); }};
  }

  // Primary DAC comparator.
  b[kDacCntl] = {[this, &chip](std::uint32_t reg) -> std::uint32_t {
                   std::uint32_t v = chip.regs_[reg] & ~kDacComparator;
                   // Worked out on each read, so a CRT plugged in after the comparator was armed
                   // is seen at once if the settle time has passed.
                   if (settled(dac1_, chip.now()) && primary_dac_load()) v |= kDacComparator;
                   return v;
                 },
                 [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                   chip.store(reg, v, m & ~kDacComparator);
                   arm(dac1_, (chip.regs_[reg] & kDacComparatorArm) == kDacComparatorArmed, chip.now());
                 }};

  // Second DAC comparator (register 31): the DAC selected by bit 1.
  b[kDacCntl2] = {[this, &chip](std::uint32_t reg) -> std::uint32_t {
                    std::uint32_t v = chip.regs_[reg] & ~(kDac2OutLow | kDac2OutHigh);
                    // The selection is applied when the register is read. Changing it alone
                    // restarts no timer, since those follow the two enable bits.
                    bool load = (v & kDac2Select) ? tv_dac_load() : primary_dac_load();
                    std::uint64_t now = chip.now();
                    if (load && settled(dac2_low_, now)) v |= kDac2OutLow;
                    if (load && settled(dac2_high_, now)) v |= kDac2OutHigh;
                    return v;
                  },
                  [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                    chip.store(reg, v, m & ~(kDac2OutLow | kDac2OutHigh));
                    std::uint32_t s = chip.regs_[reg];
                    // Each enable has its own timer, so one output may answer while the other is
                    // still settling.
                    arm(dac2_low_, s & kDac2EnableLow, chip.now());
                    arm(dac2_high_, s & kDac2EnableHigh, chip.now());
                  }};

  // TV DAC (register 547, the encoder's register 160).
  constexpr std::uint32_t kTvDacOutputs = kTvDacLoad | kTvDacComposite | kTvDacSvideo;
  b[kTvDacCntl] = {[this, &chip](std::uint32_t reg) -> std::uint32_t {
                     std::uint32_t v = chip.regs_[reg] & ~kTvDacOutputs;
                     // Until the strobe has settled, or with nothing on the DAC, all three output
                     // bits read 0.
                     if (!settled(tv_dac_, chip.now()) || !tv_dac_load()) return v;
                     const auto& tv = chip.monitors_[static_cast<unsigned>(Output::Tv)];
                     const bool set = tv && tv->connected();
                     // A set whose load settles late reads absent on every other strobe at first.
                     const bool wavering = set && tv_dac_strobes_ <= tv->desc().sense_settling && (tv_dac_strobes_ & 1);
                     // Another load on the same DAC still sets the load bit during a missed
                     // strobe; only the bit that tells the television's type is then held back.
                     if (wavering && !connected(Output::Crt2) && !connected(Output::ComponentVideo)) return v;
                     v |= kTvDacLoad;
                     if (set && !wavering) v |= tv->desc().svideo ? kTvDacSvideo : kTvDacComposite;
                     return v;
                   },
                   [this, &chip](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                     chip.store(reg, v, m & ~kTvDacOutputs);
                     const bool was = tv_dac_.armed;
                     arm(tv_dac_, (chip.regs_[reg] & (kTvDacStrobe | kConnectorTvDacPowerDown)) == kTvDacStrobe, chip.now());
                     // Counts only fresh strobes: rewriting the register while armed must not use
                     // up the settling count or change its parity.
                     if (tv_dac_.armed && !was) ++tv_dac_strobes_;
                   }};

  // Hot-plug sense and polarity.
  auto sensed = [this, &chip](std::uint32_t bit, Output o) {
    return [this, &chip, bit, o](std::uint32_t reg) -> std::uint32_t {
      return (chip.regs_[reg] & ~bit) | (connected(o) ? bit : 0);
    };
  };
  auto sense_write = [this, &chip](std::uint32_t bit) {
    return [this, &chip, bit](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
      chip.store(reg, v, m & ~bit);
      // The write may have changed a polarity or enable bit, so the conditions are checked again
      // after the store, and the write itself can raise the interrupt.
      evaluate_hotplug(true);
    };
  };
  b[kHotplug1] = {sensed(kPanelSense, Output::Dfp), sense_write(kPanelSense)};
  b[kExtTmds] = {sensed(kPanelSense, Output::DfpExternal), sense_write(kPanelSense)};
  b[kHotplug2] = {sensed(kHotplug2Sense, Output::DfpExternal), sense_write(kHotplug2Sense)};
}

void Connectors::stick_ddc_lines(std::uint32_t gpio_register, bool clock_low, bool data_low) {
  std::lock_guard g(chip_.mu_);
  if (gpio_register < ddc::kFirstRegister || gpio_register >= ddc::kFirstRegister + ddc::kRegisterCount) return;
  // Fault is a separate driver from Gpio, so software releasing its pins does not undo the short.
  // A register outside the DDC range has been ignored above.
  buses_[gpio_register - ddc::kFirstRegister].drive(I2cBus::Fault, clock_low, data_low, chip_.now());
}

bool Connectors::lid_closed() const {
  std::lock_guard g(chip_.mu_);
  return lid_closed_;
}

// Puts the two bits back if software has overwritten them since the last change; it raises no
// hot-plug interrupt.
void Connectors::report_panel() {
  std::lock_guard g(chip_.mu_);
  write_panel_scratch();
}

void Connectors::set_lid_closed(bool closed) {
  std::lock_guard g(chip_.mu_);
  // Set before the scratch registers are written, since write_panel_scratch reads it; both happen
  // under one lock, so other lock holders see them agree.
  lid_closed_ = closed;
  write_panel_scratch();
}

}  // namespace sim::hw
