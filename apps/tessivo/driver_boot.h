// The demo's driver boot: the video port loads "Vandrelk.sys" for the rig's chip functions, finds and
// initializes each adapter, and the report says what a driver engineer looks at afterwards: results,
// event-log entries, "Device" numbers and what the ASIC initialization library made of each chip.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "nt/dispatcher.h"
#include "nt/videoport/video_port.h"
#include "win/types.h"
#include "win/video.h"

namespace tessivo {

// What the multimedia library made of an adapter: its off switches, the ROM's two tables as it keeps
// them, and the child devices it announces (their hardware ids).
struct MultimediaReport {
  ULONG flags = 0;
  std::vector<UCHAR> hardware_table, multimedia_table;
  ULONG hardware_present = 0;
  std::vector<std::string> children;
};

struct AdapterReport {
  ULONG number = 0;  // the port's device number
  std::string board;
  ULONG bus = 0, device = 0, function = 0;
  USHORT vendor_id = 0, device_id = 0;
  VP_STATUS find_status = 0;
  std::optional<BOOLEAN> initialize_result;
  std::optional<ULONG> device_value;                 // the adapter's "Device" registry value
  std::vector<std::pair<VP_STATUS, ULONG>> events;   // (code, unique id) logged for this adapter
  std::optional<ULONG> secondary_of;  // a secondary display: the adapter whose miniport made it (never found)
  // Read from the miniport's device extension after start-up.
  bool second_function = false;  // a chip's second function: it shares the first one's state
  ULONG family = 0;
  UCHAR asic_revision = 0, pci_revision = 0;
  std::array<ULONG, 8> caps{};
  ULONG controllers = 0;
  ULONG memory_size = 0;                         // bytes, from the post (0: not posted)
  ULONG memory_clock = 0, engine_clock = 0;      // 10 kHz units
  bool layer_started = false;                    // the display layer accepted its memory and view
  // The view the adapter serves, the displays the layer gave it (bit n: display n) and the displays the
  // layer registered, once the layer has started.
  ULONG view = 0, view_displays = 0, displays = 0;
  // The display objects the layer built (in its order) with what its detection found, and the power
  // states of the chip's controller object (empty: it offers none), once the layer has started.
  struct DisplayObject {
    std::string name;
    bool connected = false;
  };
  std::vector<DisplayObject> objects;
  bool power_states_offered = false;
  ULONG power_state_current = 0;
  std::vector<std::pair<ULONG, ULONG>> controller_levels;  // {engine, memory} clock of each, 10 kHz units
  // The memory size, and whether it was read from the chip (register 62, on the adapter that owns VGA)
  // or taken from the frame-buffer range.
  ULONG mapped_memory = 0;
  bool memory_from_register = false;
  // The interrupt enable registers (16 and 0x242) as the chip saw them on a first function: the bits
  // start-up ever wrote set, and what they hold once start-up is over. Empty when the chip's access log
  // no longer holds all of start-up.
  std::optional<std::array<ULONG, 2>> sources_enabled;
  std::array<ULONG, 2> sources_after{};
  ULONG layer_instance = 0;                      // bytes of the layer's instance asked for at find
  ULONG layer_blocks = 0;                        // its memory rows at find
  ULONG layer_block_bytes = 0;                   // and their bytes
  std::optional<MultimediaReport> multimedia;    // when the multimedia library started on the adapter
  // What the display control panel reads: the HardwareInformation values the miniport wrote under the
  // adapter's key (name without its prefix, value as text), the modes it lists, the adapter power states
  // it accepts (1 on .. 5 hibernate) and the children it reported (type and id).
  std::vector<std::pair<std::string, std::string>> hardware_information;
  std::optional<ULONG> modes;
  std::vector<ULONG> power_states;
  std::vector<std::pair<LONG, ULONG>> children;
  // The capability strings the miniport reports for the adapter (";"-joined), or the status that refused them.
  std::optional<std::string> capability_strings;
  VP_STATUS capability_status = 0;
  // The AGP state start-up left on a first function: whether the chip and bus offer AGP at all, the rate
  // written, the AGP-write and fast-write switches, and the aperture it keeps (length 0: none kept; the
  // host-bridge window is the aperture's last 16 MB when the bridge's table serves it).
  struct Agp {
    bool chip_without_agp = false;  // capability word 0 bit 0x100
    bool asked = false;             // capability word 0 bit 0x2: the miniport asks the port for AGP services
    bool available = false;         // the bus services answered and the rate was written
    bool in_use = false;
    bool agp_writes = false;
    bool fast_writes = false;
    ULONG rate = 0;                 // 1, 2, 4 or 8 (x)
    std::uint64_t aperture_base = 0, aperture_length = 0;
    ULONG host_window = 0;          // chip address of the host-bridge window (0: none)
    // The AGP command registers of the chip and of the host bridge as start-up left them (0: not read).
    ULONG chip_command = 0, bridge_command = 0;
    // The host-path registers start-up wrote (116, 118-120, 684, 685), each with its last value, from the
    // chip's access log.
    std::vector<std::pair<ULONG, ULONG>> host_path = {};
  };
  std::optional<Agp> agp;
};

struct BootReport {
  NTSTATUS entry_status = 0;
  ULONG init_data_size = 0;  // the initialization layout the port accepted
  std::vector<AdapterReport> adapters;
  std::uint64_t virtual_ns = 0;                  // virtual time start-up took
  std::vector<sim::nt::TimeOutRecord> timeouts;  // waits of start-up that timed out, in order
};

// Boots the drivers on `m` (nothing stays loaded afterwards). `while_up`, when given, runs on the port
// after start-up, before the miniport is let go (its time is not counted as start-up).
BootReport BootDrivers(sim::machine::Machine& m,
                       const std::function<void(sim::nt::vp::VideoPort&)>& while_up = {});
std::string FormatBootReport(const BootReport& r);
// Why each adapter's view has nothing to show a desktop on, by adapter number: the display layer started
// it but gave its view no display.
std::map<ULONG, std::string> ViewsWithoutDisplay(const BootReport& r);
// The index of the rig's chip at a PCI location (bus, device), if there is one.
std::optional<std::size_t> ChipIndexAt(sim::machine::Machine& m, ULONG bus, ULONG device);
// The report's lines on the multimedia library of an adapter.
std::string FormatMultimedia(const MultimediaReport& m);
// The report's lines on an adapter's memory size and its interrupt sources.
std::string FormatMemoryAndInterrupts(const AdapterReport& a);
// The report's line on an adapter's AGP state (empty when not read).
std::string FormatAgp(const AdapterReport& a);
// Whether the command processor of the rig's chip `chip`, a board in the AGP slot, runs its ring from
// the AGP aperture.
bool RingInAgpMemory(sim::machine::Machine& m, std::size_t chip);
// The report's line on the AGP memory the video port has committed.
std::string FormatAgpInUse(const sim::nt::vp::VideoPort::AgpLedger& l);
// How the miniport of adapter `adapter` stores a screen turned 90 degrees when its installation turns
// screens by rotation support level `level` (1: the display controller, 2: a shadow the driver turns):
// 1 (the picture turned clockwise) or 3. None when the adapter is not there or rotates otherwise.
std::optional<unsigned> ControllerQuarterTurn(sim::nt::vp::VideoPort& port, ULONG adapter, ULONG level = 1);

}  // namespace tessivo
