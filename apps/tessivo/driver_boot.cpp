/*
 * Boots the miniport on the simulated machine through the video port and records what start-up
 * left behind. BootDrivers clears the chips' access logs, loads and starts the driver, then fills
 * one report per adapter from the port, the registry, the device extension, the display layer's
 * instance and the chip itself. The Format functions work from those records alone, so they can
 * run after the port is gone. Functions that take a VideoPort need it alive, which for a boot made
 * here means inside the while_up callback.
 */
#include "driver_boot.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "format.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/pc.h"
#include "hw/registers.h"
#include "inc/mmlib.h"
#include "machine/hw_machine_view.h"
// The report reads the layer's instance as a debugger would: the display objects' names, the connected
// mask and controller 0's interface and private block are layout, not figures, and the image exports no
// entry that would give them, so the layer's own record is read.
#include "dal/dal_private.h"
#include "gco/gco.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/videoport/video_port.h"

namespace tessivo {

namespace {

std::string BoardAt(sim::machine::Machine& m, ULONG bus, ULONG device) {
  // Empty when no chip sits at that place, hence the "?" instead of a name.
  const std::optional<std::size_t> i = ChipIndexAt(m, bus, device);
  return i ? m.pc().chip(*i).name() : "?";
}

// A registry value as text: UTF-16 text (even length, ending in a null character), a dword, else bytes.
std::string ValueText(const std::string& name, const std::vector<UCHAR>& v) {
  // Text: printable UTF-16 characters, with or without a terminating null.
  std::size_t chars = v.size() / 2;
  // The closing null is left out of the count, as it would fail the printable test below: 41 00 42
  // 00 00 00 has three characters, is cut to two and reads "AB".
  if (chars && v[2 * chars - 1] == 0 && v[2 * chars - 2] == 0) --chars;
  // One character is not enough to call a value text. A dword of 65 is stored as 41 00 00 00,
  // loses its null half, leaves one character and so prints as 65 rather than "A". MemorySize is
  // excluded by name, whatever its bytes look like.
  bool text = v.size() % 2 == 0 && chars > 1 && name != "MemorySize";
  // Stops at the first character with a high byte or outside 0x20 to 0x7E, which leaves the value
  // to the dword or byte form.
  for (std::size_t i = 0; text && i < chars; ++i) text = v[2 * i + 1] == 0 && v[2 * i] >= 0x20 && v[2 * i] < 0x7F;
  if (text) {
    std::string t;
    for (std::size_t i = 0; i < chars; ++i) t += char(v[2 * i]);
    return "\"" + t + "\"";
  }
  if (v.size() == 4) {
    ULONG d = 0;
    std::memcpy(&d, v.data(), 4);
    // Bytes to megabytes: 0x04000000 >> 20 gives "64 MB".
    if (name == "MemorySize") return std::to_string(d >> 20) + " MB";
    return std::to_string(d);
  }
  std::string bytes;
  char b[4];
  for (UCHAR c : v) {
    std::snprintf(b, sizeof b, "%02X", c);
    bytes += (bytes.empty() ? "" : " ") + std::string(b);
  }
  return bytes;
}

// The control panel's view of an adapter: its HardwareInformation values, modes, power states, children.
void ReadPanelView(sim::nt::vp::VideoPort& port, sim::nt::vp::Adapter* a, AdapterReport& ar) {
  static const char* const kNames[] = {"ChipType",   "DacType",    "MemorySize",      "AdapterString",
                                       "BiosString", "MemoryType", "CurrentDacSpeed", "RevisionID",
                                       "CurrentChipClockSpeed", "CurrentMemoryClockSpeed"};
  // Read before the started test, so an adapter that did not start still shows the values its
  // registry key holds. A value that is not there is left out.
  for (const char* n : kNames) {
    const std::string name(n);
    std::vector<UCHAR> v;
    // Widening character by character is enough because the names are plain ASCII.
    if (port.registry_get(a, u"HardwareInformation." + std::u16string(name.begin(), name.end()), &v))
      ar.hardware_information.push_back({name, ValueText(name, v)});
  }
  // The device requests below go to a started adapter only; otherwise modes, power states and
  // children stay empty.
  if (!a->started()) return;
  MP_VIDEO_NUM_MODES n{};
  ULONG got = 0;
  // The count is taken only when the whole structure came back, so an unset value means the
  // question was not answered.
  if (port.device_io_control(a, IOCTL_VIDEO_QUERY_NUM_AVAIL_MODES, nullptr, 0, &n, sizeof n, &got) == NO_ERROR &&
      got == sizeof n)
    ar.modes = n.ulNumModes;
  for (ULONG state = VideoPowerOn; state <= VideoPowerHibernate; ++state) {
    // A copy, so that the call, which gets a pointer, cannot change the loop counter.
    ULONG s = state;
    if (port.get_power(a, DISPLAY_ADAPTER_HW_ID, &s) == NO_ERROR) ar.power_states.push_back(state);
  }
  for (const sim::nt::vp::ChildRecord& c : a->children())
    if (c.result == NO_ERROR) ar.children.push_back({c.type, c.uid});
}

// The display objects of the layer's instance and its first controller object's power states.
void ReadLayerObjects(const HW_DEVICE_EXTENSION& e, AdapterReport& ar) {
  const auto* inst = static_cast<const DAL_INSTANCE*>(e.pDalInstance);
  if (!inst) return;
  // The count comes from the layer's own record, so it is also held to the size of the array.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const GDO_INTERFACE* g = inst->aDisplays[i].pInterface;
    if (!g) continue;
    // Bit i of the connected mask belongs to display i: a mask of 0x5 marks objects 0 and 2.
    ar.objects.push_back({g->pszName ? g->pszName : "?", (inst->ulConnected >> i & 1) != 0});
  }
  if (inst->ulControllerCount == 0) return;
  const DAL_CONTROLLER& c = inst->aControllers[0];
  // Returning here leaves power_states_offered false, which the report words as a controller
  // object without power states.
  if (!c.pInterface || !c.pInterface->GetPowerStates || !c.pvPrivate) return;
  // The levels the object keeps (1-based), read from its private block as a debugger would.
  const auto* g = static_cast<const GCO_STATE*>(c.pvPrivate);
  ar.power_states_offered = true;
  ar.power_state_current = g->ucCurrentLevel;
  // Slot 0 is skipped, so level i lands at index i - 1 of the list. FormatBootReport adds the 1
  // back when it numbers the levels and compares them with the current one.
  for (ULONG i = 1; i <= g->ucLevelCount && i < GCO_MAX_POWER_LEVELS + 1; ++i) {
    // The level records are packed: copy the clocks out rather than bind references to them.
    const ULONG engine = g->aLevels[i].ulEngineClock, memory = g->aLevels[i].ulMemoryClock;
    ar.controller_levels.emplace_back(engine, memory);
  }
}

std::string Status(VP_STATUS s) {
  switch (s) {
    case NO_ERROR: return "0 (success)";
    case ERROR_DEV_NOT_EXIST: return "55 (device not usable)";
    case ERROR_NOT_ENOUGH_MEMORY: return "8 (not enough memory)";
    case ERROR_INVALID_PARAMETER: return "87 (invalid parameter)";
    default: {
      // A status is 32 bits: a small code in decimal, a status value with its high bits in hex.
      const ULONG v = static_cast<ULONG>(s);
      // The cast to unsigned matters: a negative status such as -1 becomes 0xFFFFFFFF and takes
      // the hexadecimal form instead of passing as a small number.
      return v < 0x10000 ? Format("%u", unsigned(v)) : Format("0x%08X", unsigned(v));
    }
  }
}

std::string Millis(std::uint64_t ns) {
  // The remainder is padded to six digits, or small fractions would read wrong: 1,000,042 ns is
  // "1.000042 ms".
  return Format("%llu.%06llu ms", static_cast<unsigned long long>(ns / 1'000'000),
                static_cast<unsigned long long>(ns % 1'000'000));
}

// The clock counts units of 10 kHz, so 16650 becomes "166.50 MHz".
std::string Mhz(ULONG clock10khz) { return Format("%lu.%02lu MHz", clock10khz / 100ul, clock10khz % 100ul); }

// The chip of a board (nullptr: none).
sim::hw::Chip* ChipAt(sim::machine::Machine& m, ULONG bus, ULONG device) {
  // The pointer refers to a chip the machine owns; it must not outlive the machine.
  const std::optional<std::size_t> i = ChipIndexAt(m, bus, device);
  return i ? &m.pc().chip(*i) : nullptr;
}

// What the chip's access log says of its interrupt enable registers since it was cleared.
void ReadInterruptSources(sim::hw::Chip& chip, AdapterReport& ar) {
  constexpr std::uint32_t kEnable[2] = {sim::hw::reg::kIntEnable, sim::hw::reg::kIntEnable1};
  // Bits are gathered with OR over all writes, so a source that was enabled and later cleared
  // still counts as enabled during start-up.
  std::array<ULONG, 2> ever{};
  std::size_t entries = 0;
  // Each entry is counted, reads included, because the bound is on the whole log. From a write,
  // only the bits under its mask are taken: value 0xFF with mask 0x0F adds 0x0F. Accesses that
  // faulted are ignored.
  chip.visit_access_log([&](const sim::hw::RegisterAccess& x) {
    ++entries;
    for (unsigned g = 0; g < 2; ++g)
      if (x.write && x.index == kEnable[g] && x.via != sim::hw::RegisterAccess::Fault) ever[g] |= x.value & x.mask;
  });
  // The registers as they stand now, to be set against the bits gathered from the log.
  for (unsigned g = 0; g < 2; ++g) ar.sources_after[g] = chip.peek(kEnable[g]);
  // A log that reached its bound has lost its first entries: say nothing rather than something partial.
  if (entries < sim::hw::Chip::kAccessLogLimit) ar.sources_enabled = ever;
}

}  // namespace

std::string FormatMemoryAndInterrupts(const AdapterReport& a) {
  std::string out;
  if (a.mapped_memory)
    out += Format("  memory:     %lu MB, %s\n", static_cast<unsigned long>(a.mapped_memory >> 20),
                  a.memory_from_register ? "read from the chip (register 62)"
                                         : "the frame-buffer range (the adapter does not own VGA)");
  // Interrupt sources are not gathered for a second function or after a failed find, so there is
  // nothing to say of them. A second view ends here too, as its find status is not success.
  if (a.second_function || a.find_status != NO_ERROR) return out;
  if (!a.sources_enabled) {
    out += "  interrupts: not known (the chip's access log no longer holds all of start-up)\n";
    return out;
  }
  const auto& on = *a.sources_enabled;
  // Empty optional, all zero and nonzero are three different answers: the log was too full to
  // tell, nothing was enabled, or the bits that were.
  if (!on[0] && !on[1]) {
    out += "  interrupts: no source enabled during start-up (the sources are enabled once the display layer\n"
           "              has started)\n";
    return out;
  }
  out += Format("  interrupts: enabled during start-up: register 16 bits %08lX, register 0x242 bits %08lX\n",
                static_cast<unsigned long>(on[0]), static_cast<unsigned long>(on[1]));
  const auto& after = a.sources_after;
  if (!after[0] && !after[1])
    out += "              after start-up: cleared again (no source outlives a failed initialize)\n";
  else
    out += Format("              after start-up: register 16 %08lX, register 0x242 %08lX\n",
                  static_cast<unsigned long>(after[0]), static_cast<unsigned long>(after[1]));
  return out;
}

bool RingInAgpMemory(sim::machine::Machine& m, std::size_t chip) {
  const sim::hw::RigDesc& rig = m.pc().rig();
  // The index must name a board of the rig, and only a board on bus 1 is taken to reach the
  // aperture.
  if (chip >= rig.boards.size() || rig.boards[chip].bus != 1) return false;
  const sim::hw::HostBridge& host = m.pc().host();
  const std::uint64_t base = host.aperture_base(), size = host.aperture_size();
  const sim::hw::CpState s = m.pc().chip(chip).cp().state();
  // The whole ring has to lie inside the aperture. With 64 MB at 0xE0000000, a ring of 0x4000
  // dwords at 0xE3FF0000 takes 0x10000 bytes and ends at 0xE4000000, which just fits. The 64-bit
  // factor keeps the byte length from wrapping, and a size of 0 means there is no aperture to be
  // in.
  return size && s.ring_dwords && s.ring_base >= base && s.ring_base + 4ull * s.ring_dwords <= base + size;
}

std::string FormatAgpInUse(const sim::nt::vp::VideoPort::AgpLedger& l) {
  if (!l.reserved_pages) return "AGP memory: none reserved\n";
  // Pages are 4 KB, so 256 pages print as 1024 KB.
  return Format("AGP memory: %zu KB committed of %zu KB reserved in the aperture while the desktops showed, %zu KB "
                "of it mapped\n",
                l.committed_pages * 4, l.reserved_pages * 4, l.viewed_pages * 4);
}

std::string FormatAgp(const AdapterReport& a) {
  // Unset for second functions, second views and failed finds, since BootDrivers does not read AGP
  // state for them.
  if (!a.agp) return {};
  const AdapterReport::Agp& g = *a.agp;
  // The early returns follow the order in which AGP can fall away: the chip lacks it, it was not
  // asked for, or it was not obtained. The lines after them can assume it is available.
  if (g.chip_without_agp) return "  agp:        none (the chip has no AGP: capability word 0 bit 0x100)\n";
  if (!g.asked) return "  agp:        not asked for (capability word 0 without bit 0x2)\n";
  if (!g.available)
    return "  agp:        not available (the video port gave no AGP services, or the rate could not be written)\n";
  // Without a programmed level the rate is the one the chip's AGP command register already held.
  const std::string rate =
      g.rate ? Format("%lux", static_cast<unsigned long>(g.rate)) : std::string("no rate set (none programmed)");
  std::string out = Format("  agp:        %s, AGP writes %s, fast writes %s%s\n", rate.c_str(), g.agp_writes ? "on" : "off",
                           g.fast_writes ? "on" : "off", g.in_use ? "" : "; not in use (drawing keeps to local memory)");
  // A length of 0 comes from ReadAgp finding no aperture context in the extension.
  if (!g.aperture_length)
    out += "              aperture: none kept after start-up (given back)\n";
  else
    out += Format("              aperture: %llu MB usable at 0x%08llX\n",
                  static_cast<unsigned long long>(g.aperture_length >> 20),
                  static_cast<unsigned long long>(g.aperture_base));
  if (g.host_window)
    out += Format("              host-bridge window: 16 MB at chip address 0x%08lX\n",
                  static_cast<unsigned long>(g.host_window));
  // Both commands start at 0 and are filled by ReadAgpBus, so the line shows up as soon as either
  // register holds something.
  if (g.chip_command || g.bridge_command)
    out += Format("              AGP commands: chip 0x%08lX, host bridge 0x%08lX\n",
                  static_cast<unsigned long>(g.chip_command), static_cast<unsigned long>(g.bridge_command));
  if (!g.host_path.empty()) {
    out += "              host path written:";
    for (std::size_t i = 0; i < g.host_path.size(); ++i)
      out += Format("%s register %lu = 0x%08lX", i ? "," : "", static_cast<unsigned long>(g.host_path[i].first),
                    static_cast<unsigned long>(g.host_path[i].second));
    out += "\n";
  }
  return out;
}

namespace {

// The hardware ids of the multimedia children by their bit of the library's present word, in child
// order (child 1 by the decoder type the library published).
struct ChildName {
  // May hold several bits; the child is reported when at least one of them is present.
  ULONG bits;
  // Null where the name depends on the decoder type, which ReadMultimedia then resolves.
  const char* stem;
};
constexpr ChildName kChildren[] = {{0x2, "NTzelvtu"},   {0x4 | 0x20, nullptr}, {0x40, "NTzelvra"}, {0x100, "NTzelvxs"},
                                   {0x80, "NTzelvmd"},  {0x200, "NTzelvpd"},   {0x400, "NTzelvtt"}};

// Reads the library's context as its start-up left it (a failed initialize gives the library's entries
// back, but the context stays in the extension) and the decoder type it published.
std::optional<MultimediaReport> ReadMultimedia(const HW_DEVICE_EXTENSION& e, sim::nt::vp::VideoPort& port,
                                               sim::nt::vp::Adapter* a) {
  const auto* mm = static_cast<const MM_CONTEXT*>(e.pMmContext);
  // The context must point back to this very extension, or its contents are not taken as this
  // adapter's.
  if (!mm || mm->extension != &e) return std::nullopt;
  MultimediaReport r;
  r.flags = mm->flags;
  // Copies at most 40 bytes, whatever length the context states; the second table is treated the
  // same way.
  r.hardware_table.assign(mm->lib.hardwareTable, mm->lib.hardwareTable + std::min<ULONG>(mm->lib.hardwareTableLength, 40));
  r.multimedia_table.assign(mm->lib.multimediaTable,
                            mm->lib.multimediaTable + std::min<ULONG>(mm->lib.multimediaTableLength, 40));
  r.hardware_present = mm->lib.hardwarePresent;
  std::vector<UCHAR> decoder;
  port.registry_get(a, u"ZEL WDM Configurations\\Decoder Type", &decoder);
  // Stored low byte first, so 07 00 is type 7. A value that is absent or shorter than two bytes
  // counts as type 0, which has no name below.
  const ULONG type = decoder.size() >= 2 ? decoder[0] | decoder[1] << 8 : 0;
  // Follows the table's order, not the order of the bits. A present word of 0x42 gives
  // "NTzelvtuxx" and then "NTzelvraxx".
  for (const ChildName& c : kChildren) {
    if (!(r.hardware_present & c.bits)) continue;
    const char* stem = c.stem;
    // Types 2 and 3 share a name; a type not listed here leaves the stem null and the child out of
    // the list.
    if (!stem) stem = type == 2 || type == 3 ? "NTzelvbt" : type == 6 ? "NTzelvrv" : type == 7 ? "the decoder's own id" : nullptr;
    // The "xx" stands at the end of real ids only; the wording for type 7 is a description and
    // goes without it.
    if (stem) r.children.push_back(std::string(stem) + (c.stem || type != 7 ? "xx" : ""));
  }
  return r;
}

AdapterReport::Agp ReadAgp(const HW_DEVICE_EXTENSION& e) {
  AdapterReport::Agp g;
  g.chip_without_agp = (e.aulCaps[0] & MP_CAP0_NO_AGP) != 0;
  g.asked = (e.aulCaps[0] & MP_CAP0_AGP_QUERY) != 0;
  g.available = (e.ulStatusFlags & MP_STATUS_AGP_AVAILABLE) != 0;
  g.in_use = (e.ulStatusFlags & MP_STATUS_AGP_IN_USE) != 0;
  g.agp_writes = (e.ulStatusFlags & MP_STATUS_AGP_WRITE) != 0;
  g.fast_writes = (e.ulStatusFlags & MP_STATUS_FAST_WRITE) != 0;
  g.rate = e.ucAgpRate;
  // Base and length are copied only while the extension holds the aperture's context; otherwise
  // they stay 0 and FormatAgp says that none was kept.
  if (e.pvAgpPhysicalContext) {
    g.aperture_base = e.ullAgpApertureBase;
    g.aperture_length = e.ullAgpUsableLength;
  }
  if (e.pvHostGartTable) g.host_window = e.ulHostGartWindow;
  return g;
}

// The two AGP command registers (the chip's capability at 0x58, the host bridge's where the rig puts it)
// and the host-path registers start-up wrote, from the chip's access log.
void ReadAgpBus(sim::machine::Machine& m, sim::hw::Chip& chip, AdapterReport::Agp& g) {
  // An AGP capability has its command register 8 bytes in, so the chip's is at 0x60 in
  // configuration space.
  constexpr std::uint32_t kChipAgpCommand = 0x58 + 8;
  g.chip_command = chip.function(0).peek32(kChipAgpCommand);
  const sim::hw::AgpDesc& agp = m.pc().rig().host.agp;
  // Without AGP in the rig, the capability offset is not used and the bridge's command stays as it
  // was.
  if (agp.present) g.bridge_command = m.pc().host().peek32(agp.cap_offset + 8u);
  constexpr std::uint32_t kHostPath[] = {116, 118, 119, 120, 684, 685};
  // Optional entries keep a register that was written with 0 apart from one that was not written
  // at all.
  std::array<std::optional<ULONG>, std::size(kHostPath)> last{};
  chip.visit_access_log([&](const sim::hw::RegisterAccess& x) {
    if (!x.write || x.via == sim::hw::RegisterAccess::Fault) return;
    // A later write replaces an earlier one, so the last value logged is the one reported.
    for (std::size_t i = 0; i < std::size(kHostPath); ++i)
      if (x.index == kHostPath[i]) last[i] = x.value;
  });
  // Listed in the order of the register table, not the order in which they were written.
  for (std::size_t i = 0; i < std::size(kHostPath); ++i)
    if (last[i]) g.host_path.emplace_back(kHostPath[i], *last[i]);
}

std::string Bytes(const std::vector<UCHAR>& b) {
  if (b.empty()) return "none";
  std::string out;
  for (UCHAR c : b) out += Format("%s%02X", out.empty() ? "" : " ", c);
  return out;
}

}  // namespace

std::string FormatMultimedia(const MultimediaReport& m) {
  std::string out = Format("  multimedia: off bits %08lX, present word %08lX\n", static_cast<unsigned long>(m.flags),
                           static_cast<unsigned long>(m.hardware_present));
  out += "              hardware table " + Bytes(m.hardware_table) + "\n";
  out += "              multimedia table " + Bytes(m.multimedia_table) + "\n";
  std::string children;
  for (const std::string& c : m.children) children += (children.empty() ? "" : ", ") + c;
  out += "              children " + (children.empty() ? std::string("none") : children) + "\n";
  return out;
}

// The capability strings as a tool asks for them: the size first, then the ";"-joined names.
void ReadCapabilityStrings(sim::nt::vp::VideoPort& port, sim::nt::vp::Adapter* a, AdapterReport& ar) {
  ULONG size = 0, returned = 0;
  ar.capability_status = port.device_io_control(a, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, &size, sizeof size,
                                                &returned);
  // A refused request, an answer of the wrong length or a size above 4096 leaves the strings
  // unset. The limit also keeps size + 1 below from wrapping.
  if (ar.capability_status != NO_ERROR || returned != sizeof size || size > 4096) return;
  // One byte more than the text for a closing null, and at least 8, because this call uses the
  // same code as the size query: a size of 3 would otherwise give a 4-byte buffer, the very length
  // that query sends.
  std::vector<char> text(std::max<ULONG>(size + 1, 8));
  ar.capability_status = port.device_io_control(a, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, text.data(),
                                                static_cast<ULONG>(text.size()), &returned);
  // The scan ends at the buffer's end if no null is found, so an unterminated answer is not read
  // past.
  if (ar.capability_status == NO_ERROR) ar.capability_strings = std::string(text.data(), strnlen(text.data(), text.size()));
}

std::optional<std::size_t> ChipIndexAt(sim::machine::Machine& m, ULONG bus, ULONG device) {
  // The function number plays no part: both functions of a chip lead to the same index, and
  // callers that must treat them differently check second_function themselves.
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    const sim::hw::PciLocation at = m.pc().location(i);
    if (at.bus == bus && at.device == device) return i;
  }
  return std::nullopt;
}

BootReport BootDrivers(sim::machine::Machine& m, const std::function<void(sim::nt::vp::VideoPort&)>& while_up) {
  BootReport r;
  sim::nt::Kernel& k = m.kernel();
  const std::uint64_t start = k.clock().now_ns();
  // The dispatcher's count may already include waits from before this boot; the difference taken
  // at the end leaves those out.
  const std::uint64_t timeouts_before = k.dispatcher().timeout_count();
  // The view is built first because the port takes it, and it is connected once the port exists.
  // At return the port is destroyed before the view.
  sim::machine::HwMachineView view(m.pc());
  sim::nt::vp::PortOptions options;
  options.service_pack_major = static_cast<USHORT>(m.pc().rig().service_pack);
  sim::nt::vp::VideoPort port{view, options};
  view.connect(port);
  // Cleared just before loading, so that the interrupt and host-path readings further down see the
  // accesses of this start-up and nothing earlier.
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) m.pc().chip(i).clear_access_log();
  r.entry_status = port.load("Vandrelk.sys", "Vandrelk");
  r.init_data_size = port.accepted_init_data_size();
  // Adapters are started only after a successful driver entry. The collecting below runs either
  // way, over whatever adapters the port lists.
  if (r.entry_status == STATUS_SUCCESS) port.start_all();
  const auto log = port.error_log();
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    AdapterReport ar;
    ar.number = a->number();
    const sim::nt::vp::PciFunction& f = a->function();
    ar.bus = f.location.bus, ar.device = f.location.device, ar.function = f.location.function;
    ar.vendor_id = f.vendor_id, ar.device_id = f.device_id;
    ar.board = BoardAt(m, ar.bus, ar.device);
    // An adapter without a find result is recorded as ERROR_DEV_NOT_EXIST, which keeps it out of
    // the branch for found adapters below.
    ar.find_status = a->find_status().value_or(ERROR_DEV_NOT_EXIST);
    if (a->secondary()) ar.secondary_of = a->parent()->number();
    ar.initialize_result = a->initialize_result();
    std::vector<UCHAR> v;
    // Taken only as a four-byte value; any other size leaves device_value unset and its line out
    // of the report.
    if (port.registry_get(a, u"Device", &v) && v.size() == 4) {
      ULONG d = 0;
      std::memcpy(&d, v.data(), 4);
      ar.device_value = d;
    }
    // The port has one log for all adapters, so entries are picked out by adapter number.
    for (const auto& e : log)
      if (e.adapter_number == a->number()) ar.events.push_back({e.error_code, e.unique_id});
    // Three outcomes: a second view fills just its view fields, a found adapter fills everything,
    // and one with no extension or a failed find keeps the defaults.
    if (const auto* e = static_cast<const HW_DEVICE_EXTENSION*>(a->extension()); e && ar.secondary_of) {
      // A secondary display shares its parent's chip: only its view is its own.
      ar.layer_started = e->ulDalStarted != 0;
      ar.view = e->ulDisplayIndex;
      ar.view_displays = e->ulViewDisplays;
      ar.displays = e->ulChildCount;
    } else if (e && ar.find_status == NO_ERROR) {
      ar.second_function = (e->aulCaps[1] & MP_CAP1_SECOND_FUNCTION) != 0;
      ar.family = e->ulChipFamily;
      ar.asic_revision = e->ucAsicRevision;
      ar.pci_revision = e->ucPciRevision;
      // The length is that of the extension's array, so caps in the report must be at least as
      // large.
      std::memcpy(ar.caps.data(), e->aulCaps, sizeof e->aulCaps);
      ar.controllers = e->ulControllerCount;
      ar.memory_size = e->ulMemorySize;
      ar.memory_clock = e->usMemoryClock;
      ar.engine_clock = e->usEngineClock;
      ar.layer_started = e->ulDalStarted != 0;
      // The view number, its displays and the layer's objects are read only when the layer
      // started; until then the report keeps its defaults.
      if (ar.layer_started) {
        ar.view = e->ulDisplayIndex;
        ar.view_displays = e->ulViewDisplays;
        ar.displays = e->ulChildCount;
        ReadLayerObjects(*e, ar);
      }
      ar.mapped_memory = e->ulMemorySize;
      ar.memory_from_register = e->ulOwnsVga != 0;
      // The access log belongs to the chip, not to a function, so it is read for the first
      // function alone and not reported twice.
      if (sim::hw::Chip* chip = ChipAt(m, ar.bus, ar.device); chip && !ar.second_function)
        ReadInterruptSources(*chip, ar);
      if (!ar.second_function) {
        // Must come before ReadAgpBus, which adds to this record and is called only when it says
        // AGP is available.
        ar.agp = ReadAgp(*e);
        if (sim::hw::Chip* chip = ChipAt(m, ar.bus, ar.device); chip && ar.agp->available)
          ReadAgpBus(m, *chip, *ar.agp);
      }
      ar.multimedia = ReadMultimedia(*e, port, a);
      ReadCapabilityStrings(port, a, ar);
      ar.layer_instance = e->ulDalInstanceSize;
      // Entries of size 0 are unused slots: they add neither to the block count nor to the byte
      // total.
      for (ULONG i = 0; i < e->DalMemory.ulCount && i < DAL_MEMORY_BLOCKS; ++i)
        if (e->DalMemory.aEntries[i].ulSize) ++ar.layer_blocks, ar.layer_block_bytes += e->DalMemory.aEntries[i].ulSize;
    }
    // Runs for each adapter, failed ones included; the function itself decides what an adapter
    // that did not start can be asked.
    ReadPanelView(port, a, ar);
    r.adapters.push_back(ar);
  }
  // Measured before while_up runs, so time the callback spends does not count as start-up.
  r.virtual_ns = k.clock().now_ns() - start;
  const std::vector<sim::nt::TimeOutRecord> all = k.dispatcher().timeouts();
  const std::uint64_t mine = k.dispatcher().timeout_count() - timeouts_before;
  // The new records are the last ones in the list. With 100 kept and 3 new, the last 3 are copied;
  // if 120 are new but 100 are kept, the smaller number stops the iterator from going before the
  // beginning.
  r.timeouts.assign(all.end() - static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(mine, all.size())), all.end());
  // The one point where a caller gets the running port, which ends with this function. The report
  // is already complete, so nothing done here changes it.
  if (while_up) while_up(port);
  // Undoes the connect above while both the port and the view still exist.
  view.disconnect();
  return r;
}

std::string FormatPanelView(const AdapterReport& a) {
  std::string out;
  for (std::size_t i = 0; i < a.hardware_information.size(); ++i)
    out += (i ? "              " : "  hardware:   ") + a.hardware_information[i].first + " " +
           a.hardware_information[i].second + "\n";
  if (a.modes) out += Format("  modes:      %lu listed\n", static_cast<unsigned long>(*a.modes));
  // Indexed directly by power state, with slot 0 unused. There is no range test because
  // ReadPanelView stores only the states from on (1) to hibernate (5).
  static const char* const kPower[] = {"", "on", "standby", "suspend", "off", "hibernate"};
  if (!a.power_states.empty()) {
    out += "  power:      the adapter accepts";
    for (ULONG s : a.power_states) out += std::string(" ") + kPower[s];
    out += "\n";
  }
  if (!a.children.empty()) {
    static const char* const kType[] = {"", "monitor", "non-primary chip", "video chip", "other"};
    out += "  children:  ";
    // The bindings are references into the vector, so comparing addresses finds the last child,
    // and the comma is left off there. The type is range-checked, since it comes from the child
    // records; an unknown one prints "?".
    for (const auto& [type, uid] : a.children)
      out += Format(" %s 0x%lX", type >= 1 && type <= 4 ? kType[type] : "?", static_cast<unsigned long>(uid)) +
             (&uid == &a.children.back().second ? "" : ",");
    out += "\n";
  }
  return out;
}

std::string FormatBootReport(const BootReport& r) {
  std::string out = Format("The video port loads \"Vandrelk.sys\": driver entry %s, initialization layout of "
                           "%lu bytes\n",
                           r.entry_status == STATUS_SUCCESS ? "succeeded" : "failed",
                           static_cast<unsigned long>(r.init_data_size));
  for (const AdapterReport& a : r.adapters) {
    out += Format("\nadapter %lu: %s, PCI %lu:%lu.%lu, id %04X:%04X\n", static_cast<unsigned long>(a.number),
                  a.board.c_str(), static_cast<unsigned long>(a.bus), static_cast<unsigned long>(a.device),
                  static_cast<unsigned long>(a.function), a.vendor_id, a.device_id);
    // A second view has no find of its own, so its placeholder status is not printed as if it were
    // a failure.
    if (a.secondary_of)
      out += Format("  find:       none: a second view of adapter %lu, made by its miniport on the same function\n",
                    static_cast<unsigned long>(*a.secondary_of));
    else
      out += "  find:       " + Status(a.find_status) + "\n";
    // These fields were filled only after a successful find; for other adapters they are defaults
    // and would mislead.
    if (a.find_status == NO_ERROR) {
      if (a.second_function)
        out += Format("  library:    family %lu, the second function of its chip (find stops after its header)\n",
                      static_cast<unsigned long>(a.family));
      else
        out += Format("  library:    family %lu, ASIC revision %u, PCI revision %u, %lu controller%s\n",
                      static_cast<unsigned long>(a.family), a.asic_revision, a.pci_revision,
                      static_cast<unsigned long>(a.controllers), a.controllers == 1 ? "" : "s");
      out += "  capability words:";
      for (ULONG w : a.caps) out += Format(" %08lX", static_cast<unsigned long>(w));
      out += "\n";
      if (!a.second_function)
        out += "  clocks:     memory " + Mhz(a.memory_clock) + ", engine " + Mhz(a.engine_clock) + " (ROM defaults)\n";
      if (a.layer_instance)
        out += Format("  layer:      instance of %lu bytes and %lu blocks of %lu bytes, allocated at find\n",
                      static_cast<unsigned long>(a.layer_instance), static_cast<unsigned long>(a.layer_blocks),
                      static_cast<unsigned long>(a.layer_block_bytes));
    }
    // Unset means initialize was not called, which is reported apart from a call that failed.
    if (a.initialize_result) {
      out += std::string("  initialize: ") + (*a.initialize_result ? "succeeded" : "failed") + "\n";
      if (a.memory_size)
        out += Format("  post:       %lu MB of memory found\n", static_cast<unsigned long>(a.memory_size >> 20));
      out += FormatMemoryAndInterrupts(a);
      out += FormatAgp(a);
      // An unset optional is a refusal and prints the status, while an empty string is a valid
      // answer that reads "none reported".
      if (a.capability_strings)
        out += "  abilities:  " + (a.capability_strings->empty() ? std::string("none reported") : *a.capability_strings) +
               " (capability strings)\n";
      else if (a.find_status == NO_ERROR)
        out += "  abilities:  the capability strings were refused: " + Status(a.capability_status) + "\n";
      if (*a.initialize_result && a.layer_started)
        out += Format("  layer:      started; view %lu was given display mask 0x%02lX of the %lu display%s it registered\n",
                      static_cast<unsigned long>(a.view), static_cast<unsigned long>(a.view_displays),
                      static_cast<unsigned long>(a.displays), a.displays == 1 ? "" : "s");
      // Objects and levels belong to the layer's one instance, so they are shown with the chip's
      // first view and not repeated for a second one.
      if (*a.initialize_result && a.layer_started && !a.second_function && !a.secondary_of) {
        std::string list;
        for (const AdapterReport::DisplayObject& o : a.objects)
          list += (list.empty() ? "" : ", ") + o.name + (o.connected ? " (connected)" : "");
        out += "  objects:    " + (list.empty() ? std::string("none built") : list) + "\n";
        if (!a.power_states_offered) {
          out += Format("  levels:     the controller object offers no power states (family %lu)\n",
                        static_cast<unsigned long>(a.family));
        } else {
          out += Format("  levels:     the controller object offers %zu power state%s:", a.controller_levels.size(),
                        a.controller_levels.size() == 1 ? "" : "s");
          for (std::size_t i = 0; i < a.controller_levels.size(); ++i)
            out += Format(" %zu) engine %s, memory %s%s;", i + 1, Mhz(a.controller_levels[i].first).c_str(),
                          Mhz(a.controller_levels[i].second).c_str(), i + 1 == a.power_state_current ? " (current)" : "");
          // Replaces the last ";" with the newline, or the ":" when the list of levels is empty.
          out.back() = '\n';
        }
      }
      if (a.multimedia) out += FormatMultimedia(*a.multimedia);
      // A cause is given for two recognised cases; another failure shows just the "failed" above.
      if (!*a.initialize_result) {
        if (a.second_function)
          out += "  stops:      its chip's first function did not start, so this head has no state to share\n";
        else if (a.memory_size && !a.layer_started)
          out += "  stops:      where the display layer starts: it did not start (55), and initialize gives\n"
                 "              back everything it built\n";
      }
    } else {
      out += "  initialize: not called\n";
    }
    if (a.device_value) out += Format("  \"Device\":   %lu\n", static_cast<unsigned long>(*a.device_value));
    out += FormatPanelView(a);
    if (a.events.empty()) out += "  event log:  empty\n";
    // Error codes can be negative as signed numbers; the cast makes them print as eight
    // hexadecimal digits.
    for (const auto& [code, id] : a.events)
      out += Format("  event log:  0x%08X, unique id %lu\n", static_cast<unsigned>(static_cast<ULONG>(code)),
                    static_cast<unsigned long>(id));
  }
  // With no timeouts the sentence ends in "none"; otherwise it ends at the colon and the waits
  // follow on their own lines.
  out += Format("\nStart-up took %s of virtual time; waits that timed out: %s\n", Millis(r.virtual_ns).c_str(),
                r.timeouts.empty() ? "none" : "");
  for (const sim::nt::TimeOutRecord& t : r.timeouts)
    out += Format("  at %s: thread '%s', after %s\n", Millis(t.at_ns).c_str(), t.thread.c_str(),
                  Millis(t.waited_ns).c_str());
  return out;
}

// Keyed by adapter number, the form FormatDisplayReport takes as why_failed. An adapter gets an
// entry when its initialize succeeded and the layer started, yet its display mask is 0; other
// failures are left to the report's own reasoning.
std::map<ULONG, std::string> ViewsWithoutDisplay(const BootReport& r) {
  std::map<ULONG, std::string> out;
  for (const AdapterReport& a : r.adapters)
    if (a.initialize_result.value_or(FALSE) && a.layer_started && !a.view_displays)
      out[a.number] = "the display layer gave view " + std::to_string(a.view) +
                      " no display (mask 0x00: the displays it found connected are on\n" +
                      "              the other view), so there is nothing to show it on and its display drivers\n" +
                      "              are refused, as they should be";
  return out;
}

std::optional<unsigned> ControllerQuarterTurn(sim::nt::vp::VideoPort& port, ULONG adapter, ULONG level) {
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    if (a->number() != adapter) continue;
    const auto* e = static_cast<const HW_DEVICE_EXTENSION*>(a->extension());
    // No answer for an adapter that was not found, or whose rotation support level is not the one
    // asked about.
    if (!e || a->find_status().value_or(ERROR_DEV_NOT_EXIST) != NO_ERROR ||
        e->aulFindOptionsA[MP_OPT_ROTATION_SUPPORT_LEVEL] != level)
      return std::nullopt;
    // Either the feature flag or the find option is enough to choose clockwise.
    const bool clockwise = (e->FeatureFlags.ulDisable2 & MPF2_DISABLE_TABLETPC_ROTATION) ||
                           e->aulFindOptionsA[MP_OPT_TABLET_ROTATE_CLOCKWISE];
    // Counted in quarter turns: 1 is a turn of 90 degrees and 3 of 270, which equals one quarter
    // the other way.
    return clockwise ? 1u : 3u;
  }
  // Reached when the port has no adapter with that number.
  return std::nullopt;
}

}  // namespace tessivo
