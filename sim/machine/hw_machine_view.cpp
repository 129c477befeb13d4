/*
 * Adapts the simulated PC to the questions a video port asks of its machine. Nothing is cached
 * here: each call goes back to the PC's configuration space, chips, host bridge or rig
 * description, so answers follow their current state. ROM, BIOS and power requests first turn a
 * PCI location into a chip through one shared lookup and give up when there is none, while
 * installed values are matched against the rig's boards instead. Interrupts run the other way,
 * from a chip to the port, and only between connecting and disconnecting.
 */
#include "machine/hw_machine_view.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "nt/videoport/video_port.h"

namespace sim::machine {

using nt::vp::AgpAperture;
using nt::vp::PciFunction;
using nt::vp::PciLocation;
using nt::vp::VideoPort;

namespace {

constexpr UCHAR kDisplayClass = 0x03;
constexpr ULONG kDefaultInterruptLine = 11;

PciLocation FromHw(const hw::PciLocation& l) { return {l.bus, l.device, l.function}; }

}  // namespace

HwMachineView::~HwMachineView() { disconnect(); }

// The handler keeps a reference to the port and this object's pointer, so disconnect before the
// port is destroyed. A port declared after the view dies first, too early for the view's
// destructor to do it.
void HwMachineView::connect(VideoPort& port) {
  pc_.set_interrupt_handler([this, &port](hw::Chip& chip) {
    // The handler gets only the chip, so its address is matched against the PC's list to recover
    // the location the port needs.
    for (std::size_t i = 0; i < pc_.chip_count(); ++i)
      if (&pc_.chip(i) == &chip) port.interrupt(FromHw(pc_.location(i)));
  });
}

void HwMachineView::disconnect() { pc_.set_interrupt_handler(nullptr); }

std::vector<PciFunction> HwMachineView::display_functions() {
  std::vector<PciFunction> out;
  for (auto& [at, f] : pc_.pci().functions()) {
    if (f->peek8(hw::pcicfg::kClass) != kDisplayClass) continue;
    PciFunction fn;
    fn.location = FromHw(at);
    fn.vendor_id = f->peek16(hw::pcicfg::kVendor);
    fn.device_id = f->peek16(hw::pcicfg::kDevice);
    fn.revision_id = f->peek8(hw::pcicfg::kRevision);
    fn.subsystem_vendor_id = f->peek16(hw::pcicfg::kSubVendor);
    fn.subsystem_id = f->peek16(hw::pcicfg::kSubsystem);
    // The BARs in index order, then the expansion ROM.
    std::vector<hw::PciFunction::Bar> bars = f->bars();
    // The ROM has a negative index, which a plain sort would put first. Mapping it to 99 turns
    // indexes -1, 0, 2 into the order 0, 2, -1.
    std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) {
      return (a.index < 0 ? 99 : a.index) < (b.index < 0 ? 99 : b.index);
    });
    for (const auto& bar : bars)
      fn.resources.push_back({f->bar_base(bar.index), static_cast<ULONG>(bar.size), bar.io});
    const UCHAR line = f->peek8(hw::pcicfg::kIntLine);
    // A line register still at 0 is reported as 11; a register holding 5 stays 5.
    fn.interrupt_line = line ? line : kDefaultInterruptLine;
    fn.agp = pc_.rig().host.agp.present && at.bus != 0;
    out.push_back(fn);
  }
  return out;
}

ULONG HwMachineView::read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) {
  // Without this check the cast would wrap, and bus 256 would reach bus 0.
  if (bus > 255) return 0;
  return pc_.pci().read(static_cast<std::uint8_t>(bus), slot, offset, buffer, length);
}

ULONG HwMachineView::write_config(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) {
  if (bus > 255) return 0;
  return pc_.pci().write(static_cast<std::uint8_t>(bus), slot, offset, buffer, length);
}

// Ignores the function number, so both functions of a two-function chip find the same chip.
// Returns null when no chip sits at that bus and device.
hw::Chip* HwMachineView::chip_at(const PciLocation& l) {
  for (std::size_t i = 0; i < pc_.chip_count(); ++i) {
    const hw::PciLocation at = pc_.location(i);
    if (at.bus == l.bus && at.device == l.device) return &pc_.chip(i);
  }
  return nullptr;
}

std::vector<UCHAR> HwMachineView::rom_image(const PciLocation& l) {
  hw::Chip* chip = chip_at(l);
  if (!chip || !chip->rom_visible()) return {};
  return chip->rom_image();
}

VP_STATUS HwMachineView::int10(const PciLocation& l, VIDEO_X86_BIOS_ARGUMENTS& a) {
  hw::Chip* chip = chip_at(l);
  hw::VideoBios* bios = pc_.bios();
  // Only the chip that owns VGA can be reached through the BIOS; a second board gets the error
  // with its arguments untouched.
  if (!chip || !bios || pc_.vga_owner() != chip) return ERROR_INVALID_FUNCTION;
  hw::BiosRegisters r{a.Eax, a.Ebx, a.Ecx, a.Edx, a.Esi, a.Edi, a.Ebp};
  const bool known = bios->int10(r);
  // Registers are copied back even when the BIOS did not know the call. Both initializers are
  // positional, so their order must match the structures' members.
  a = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp};
  return known ? NO_ERROR : ERROR_INVALID_FUNCTION;
}

std::vector<std::pair<std::u16string, ULONG>> HwMachineView::installed_values(const PciLocation& l) {
  std::vector<std::pair<std::u16string, ULONG>> out;
  if (l.function != 0) return out;
  for (const hw::BoardDesc& b : pc_.rig().boards) {
    if (b.bus != l.bus || b.device != l.device) continue;
    // Tests presence, not value: a setting of 0 is still installed.
    if (b.rotation_support_level) out.emplace_back(u"RotationSupportLevel", *b.rotation_support_level);
    if (b.gsetting_control) out.emplace_back(u"GSettingControl", *b.gsetting_control);
    // Widens the name one char at a time without decoding, which suits ASCII names only.
    for (const auto& [name, value] : b.registry) out.emplace_back(std::u16string(name.begin(), name.end()), value);
  }
  return out;
}

// The board's capability overrides ("AsicUnSetCaps", "AsicSetCaps": eight words each) under the key of each
// of its functions, as the rig gives them now: a rig file edited since the last boot reaches the driver as
// it reaches the chip model. A board with either override gets both values (an empty one as zeros, so an
// override moved from one list to the other leaves nothing behind); a board with none leaves the values
// alone.
std::vector<HwMachineView::InstalledBinary> HwMachineView::installed_binary_values(const PciLocation& l) {
  std::vector<InstalledBinary> out;
  const auto none = [](const std::array<std::uint32_t, 8>& w) {
    return std::all_of(w.begin(), w.end(), [](std::uint32_t v) { return v == 0; });
  };
  const auto bytes = [](const std::array<std::uint32_t, 8>& w) {
    // The array is taken by reference, so sizeof gives its full 32 bytes; the words keep the
    // host's byte order.
    std::vector<UCHAR> b(sizeof w);
    std::memcpy(b.data(), w.data(), sizeof w);
    return b;
  };
  for (const hw::BoardDesc& b : pc_.rig().boards) {
    if (b.bus != l.bus || b.device != l.device || (none(b.unset_caps) && none(b.set_caps))) continue;
    out.push_back({u"AsicUnSetCaps", bytes(b.unset_caps)});
    out.push_back({u"AsicSetCaps", bytes(b.set_caps)});
  }
  return out;
}

ULONGLONG HwMachineView::system_memory_size() {
  // Megabytes to bytes: 512 becomes 536870912.
  return (pc_.rig().ram_below_4g_mb + pc_.rig().ram_above_4g_mb) << 20;
}

void HwMachineView::set_device_power(const PciLocation& l, ULONG d_state, bool memory_lost) {
  hw::Chip* chip = chip_at(l);
  if (!chip || l.function != 0) return;
  // The power-management control word of the chip's power capability.
  constexpr ULONG kPowerControl = hw::ChipFunction::kPowerCap + 4;
  // The power state occupies the low two bits; the 16-bit write below sends the word's other bits
  // as zero.
  const USHORT control = static_cast<USHORT>(d_state & 3);
  pc_.pci().write(static_cast<std::uint8_t>(l.bus), l.slot(), kPowerControl, &control, sizeof control);
  if (memory_lost && d_state == 3) chip->lose_memory();
}

AgpAperture HwMachineView::agp_aperture() {
  hw::HostBridge& host = pc_.host();
  // A disabled GART is reported as table address 0, whatever the bridge still holds.
  return {host.aperture_base(), host.aperture_size(), host.gart_enabled() ? host.gart_table() : 0};
}

}  // namespace sim::machine
