// Test kit for the display layer: scripted controller and display objects that fill the interface
// records and log every slot call, a double of the miniport services (registry values by name with the
// miniport's exact-length rules, the adapter description, the enable lists, the 8-entry message ring and a
// display-event sink that may call back into the layer), doubles of the layer's absent parts, and a
// fixture that hands the layer its memory.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dal/dal_display.h"
#include "dal/dal_edid.h"
#include "dal/dal_i2c.h"
#include "dal/dal_mode_support.h"
#include "dal/dal_modes.h"
#include "dal/dal_private.h"
#include "dal/dal_seams.h"
#include "dal/tests/dal_override_value.h"
#include "hw/ddc.h"
#include "hw/edid.h"
#include "hw/monitor.h"

namespace dal_kit {

// A component-video adapter box on a DDC bus: answers at one address with one byte and takes the
// commands written to it.
class CvBox : public sim::hw::I2cDevice {
 public:
  CvBox(UCHAR address, UCHAR byte) : address_(address), byte_(byte) {}
  bool select(std::uint8_t a) override { return selected_ = (a & 0xFE) == address_; }
  bool write(std::uint8_t b) override {
    if (selected_) written.push_back(b);
    return selected_;
  }
  std::uint8_t read() override { return byte_; }
  void stop() override { selected_ = false; }
  std::vector<UCHAR> written;

 private:
  UCHAR address_, byte_;
  bool selected_ = false;
};

// The DDC wires of an output: a sim/hw I2C bus with the monitor's EDID EEPROM (and optionally an adapter
// box). The display objects drive it bit by bit through their line hooks, the kit's engine packet by
// packet; the fault driver holds a wire low.
// Records every address byte on a bus (it acknowledges none).
class AddressLog : public sim::hw::I2cDevice {
 public:
  bool select(std::uint8_t a) override {
    seen.push_back(a);
    return false;
  }
  bool write(std::uint8_t) override { return false; }
  std::uint8_t read() override { return 0xFF; }
  std::vector<UCHAR> seen;
};

struct DdcLine {
  sim::hw::I2cBus bus;
  AddressLog addresses;  // first on the bus: sees every address byte
  std::unique_ptr<sim::hw::Monitor> monitor;
  std::unique_ptr<sim::hw::EdidEeprom> eeprom;
  std::unique_ptr<CvBox> box;
  std::vector<std::unique_ptr<sim::hw::Monitor>> more_monitors;
  std::vector<std::unique_ptr<sim::hw::EdidEeprom>> more_eeproms;
  // A second EEPROM on the same wires.
  void AddMonitor(const std::vector<UCHAR>& edid, UCHAR address);
  bool scl_low = false, sda_low = false;  // what the display's hooks pull
  ULONG reads = 0, writes = 0, outside_sync = 0;
  void Stick(bool clock, bool data);
};
// A line carrying a monitor whose EEPROM answers at the address (0xA0 or 0xA2) with the EDID; an empty
// EDID is a monitor without DDC.
std::shared_ptr<DdcLine> MakeDdcLine(const std::vector<UCHAR>& edid, UCHAR address = 0xA0, ULONG stretch_us = 0);
// A line with an adapter box at the address answering the byte.
std::shared_ptr<DdcLine> MakeBoxLine(UCHAR address, UCHAR byte);

// The I2C engine object the kit's controller offers: engines and lines as scripted, packets run on the
// lines' buses; its answers can be scripted to be busy, to fail or to be held by another agent.
struct FakeEngine {
  struct Engine {
    ULONG kind, flags, line_mask, largest;
  };
  struct Line {
    ULONG id;
    ULONG flags;
    std::shared_ptr<DdcLine> ddc;
  };
  struct Packet {
    ULONG engine, line, phase, address, count, start, stop, flags;
    std::vector<UCHAR> data;  // bytes written, or read
  };
  BOOL enable = TRUE;
  std::vector<Engine> engines{{1, 0, 0xFF, 256}};
  std::vector<Line> lines;
  ULONG busy_polls = 0;          // GetStatus answers 7 this many times after each packet
  std::deque<ULONG> statuses;    // overrides the status of the next packets (0xFFFFFFFF: as on the bus)
  ULONG transfer_result = 0;     // what Transfer answers
  ULONG held = 0;                // ResetEngine answers 3 this many times
  ULONG read_data_result = 0;
  bool clock = false;            // announce the engine's clock (GetTime/GetElapsedTime)
  ULONG time_step = 1;           // what each GetTime call adds
  // Record.
  std::vector<Packet> packets;
  std::vector<std::vector<ULONG>> speeds;  // SetSpeed arguments
  ULONG resets = 0, starts = 0, stops = 0, status_polls = 0;
  // State.
  ULONG pending = 0, busy_left = 0, time = 0;
  std::vector<UCHAR> received;
};

// One slot call: who (object name or "seam"), which slot, and its integer arguments.
struct Call {
  std::string who;
  std::string slot;
  std::vector<ULONG_PTR> args;
};

struct FakeController {
  std::string name = "KITGCO";
  BOOL enable_result = TRUE;
  ULONG controllers = 2;
  ULONG running[2] = {0, 0};
  ULONG caps[2] = {0, 0};
  ULONG s = 0, h = 0, p = 0;
  // Overlays: what AllocOverlay answers, the bandwidth GetCurrentModeBandwidth reports, GetCrc's answer.
  ULONG alloc_overlay_result = 1;
  GCO_FIXED overlay_bandwidth{};
  ULONG crc = 0;
  // Video family: the video BIOS tables (empty: the slot answers 0), what AccessRegister answers,
  // ReprogramDisplayFifo's and SetOverlayFormat's answers.
  std::vector<UCHAR> video_bios_info, video_bios_data;
  ULONG register_value = 0;
  ULONG fifo_result = 1;
  ULONG overlay_format_result = 1;
  bool i2c_engine = false;  // fill EnableI2cEngine
  // Answers.
  ULONG bios_info_result = 0;
  ULONG bios_info[7] = {};
  ULONG service_answer = 0;
  ULONG tmds[4] = {};       // GetTmdsOption, internal transmitter
  ULONG tmds_ext[4] = {};   // GetTmdsOption, external transmitter
  ULONG coherent[4] = {};   // GetTmdsCoherentMode
  // Overlay adjustments in the separate-slot form, by record (brightness, contrast, saturation, hue,
  // gamma, alpha, per-pixel alpha): what the range slots report; no_ov_set leaves a set slot empty. The
  // text-cursor blink range.
  GXO_ADJUST_RANGE ov_ranges[7] = {};
  bool no_ov_set[7] = {};
  GXO_ADJUST_RANGE blink_range{};
  // What GetExtraBandwidth and GetExtraBandwidth2 report for a video stream.
  GCO_FIXED stream_bandwidth[2] = {};
  ULONG sync_query = 1;     // Reserved460 answer
  ULONG sync_reply[10] = {};
  ULONG sync_set = 0;       // Reserved468 answer
  ULONG clock_words[19] = {};  // what GetClockInfo writes after the size word
  ULONG set_clocks_result = 2;  // SetClocks answer
  // Modes: EnumModes walks the list of its controller; ValidateMode accepts all when empty.
  std::vector<DAL_MODE> enum_modes[2];
  std::function<BOOL(ULONG controller, const DAL_MODE&, const GCO_CRTC_TIMING*)> validate;
  // Bandwidth: the two available values of the record and the answers of the bandwidth slots.
  GCO_FIXED available[2] = {};
  std::function<GCO_FIXED(const DAL_MODE&)> bandwidth;
  std::function<GCO_FIXED(const DAL_MODE&)> peak;
  // Reserved112 (offered with S 0x100000): the extra allocation an LCD controller takes for the mode; 0
  // answers none.
  std::function<GCO_FIXED(const DAL_MODE&)> lcd_extra;
  ULONG property_values[8] = {};  // GetControllerProperty: the record's second word, by property
  ULONG property_values2[8] = {};  // ... and its third word
  std::function<BOOL(ULONG controller, const DAL_MODE&, GCO_CRTC_TIMING*)> mode_timing;  // GetModeTiming
  std::function<BOOL(const DAL_MODE&, const DAL_MODE&, GCO_CRTC_TIMING*)> centred;      // GetCenteredTiming
  GCO_CRTC_READBACK readback{};  // GetCrtcTimings
  std::vector<UCHAR> readback_given;  // GetCrtcTimings: the record as the caller handed it
  std::function<BOOL(const DAL_MODE&, ULONG controller)> bandwidth_allowed;  // IsModeBandwidthAllowed
  ULONG adjust_timings_result = 0;
  // Mode set: what SetModeCmdTable answers, the GetDisplayOffset record's words 1-8 (word 5 the layout,
  // 6 and 7 the tile size), GetMemoryBandwidth's answer, and what a controller mode set does besides
  // logging (a monitor may light up, for instance).
  ULONG cmd_table_result = 1;
  ULONG display_offset[9] = {};
  ULONG scan_start = 0x100000;  // GetDisplayOffset's word 0: where the controller scans from
  GCO_FIXED memory_bandwidth{};
  GCO_FIXED reference{};  // the record's reference bandwidth (the surplus is reckoned from it)
  std::function<void(ULONG controller, const DAL_MODE*)> on_set_mode;
  // Power states: what GetPowerStates reports (the count as given; it writes at most eight records of
  // the table), what SetPowerState answers, and GetPowerStateInfo's answer (1 for every state when empty).
  ULONG power_current = 0;
  ULONG power_count = 0;
  GCO_POWER_STATE_INFO power_table[GCO_POWER_STATE_TABLE_ENTRIES] = {};
  ULONG set_power_result = 1;
  std::function<ULONG(ULONG state, const DAL_MODE&, PULONG flags)> power_info;
  // Reserved452 (offered with P 0x8): adjusts a timing candidate; writes the 8-byte answer.
  std::function<ULONG(ULONG controller, ULONG types, const UCHAR* candidate76, PULONG answer, ULONG word_a,
                      ULONG level)>
      candidate_adjust;
};

struct FakeDisplay {
  std::string name;
  ULONG type = DAL_DISPLAY_CRT;
  BOOL enable_result = TRUE;
  ULONG active_at_start = 0;
  ULONG display_flags = 0;  // the display flags word (GDO_DISPLAY_FLAG_*)
  ULONG exclusion = 0;
  ULONG option_caps = 0;    // the option capability word (GDO_OPTCAP_*)
  ULONG caps_a = 0;
  ULONG caps_b = 0;
  ULONG preferred_refresh = 0;
  // Siblings built one by one through EnableSibling; the kit announces B 0x200 while one follows.
  std::vector<FakeDisplay> siblings;
  bool endless_siblings = false;  // every EnableSibling succeeds with a copy of this object
  // Answers.
  ULONG panel_state = 0;
  GDO_CONNECTOR_INFO connector{};
  std::function<ULONG(PUCHAR reply)> encoder_info;  // GetEncoderInfo (offered with B 0x8): its result
  BOOL refresh_result = TRUE;
  DAL_REFRESH_RECORD refresh{};
  ULONG tv_standard_result = 1;
  GXO_ADJUST_RANGE ranges[DAL_ADJUSTMENT_KINDS] = {};  // what the range slots answer, by kind bit number
  bool one_geometry_record = false;  // the position and size queries fill their first record only
  std::vector<DAL_MODE> mode_list;   // GetModeList
  std::function<BOOL(const DAL_MODE&, GCO_CRTC_TIMING*)> mode_timing;  // GetModeTiming; every mode when empty
  std::function<BOOL(const DAL_MODE&)> supports;                      // IsModeSupported; all when empty
  std::function<BOOL(const GDO_CUSTOM_MODE_RECORD&)> custom_valid;  // IsCustomModeValid; all when empty
  UCHAR items[12] = {};  // DeviceData answers by item
  BOOL display_option_result = TRUE;
  ULONG timing_state_answer = 1;    // Reserved428, unless timing_offer answers
  std::function<ULONG(ULONG controller, const UCHAR* block260, ULONG retry)> timing_offer;
  std::vector<std::vector<UCHAR>> offered_blocks;  // every block handed to Reserved428
  DAL_TIMING_OPTIONS timing_options{};  // what Reserved420 writes
  ULONG timing_source[2] = {};      // the source size SetTimingAdjustment writes back
  // Identification: DDC wires driven bit by bit (the hooks and B 0x40/0x80 are offered with them), an I2C
  // line id for the engine path, an adapter box's address range, the DDC connector options, the
  // operating system's monitor information, and the pending adapter-box command.
  std::shared_ptr<DdcLine> ddc;
  ULONG i2c_line = 0;
  USHORT dongle[2] = {0, 0};
  ULONG connector_options = 0;  // SetDisplayConnector answers "more" for options below this
  BOOL pre_ddc = TRUE;
  ULONG monitor_info_result = 0;
  DAL_INF_MONITOR os_monitor{};
  BOOL hot_pluggable = FALSE;
  std::vector<UCHAR> device_command;
  std::function<BOOL(DAL_EDID*)> read_block;  // ReadDdcBlock
  std::function<BOOL(const DAL_MODE&, const GCO_CRTC_TIMING&)> supports_ex;  // IsModeSupportedEx; all when empty
  std::function<void(PUCHAR)> panel_id;      // GetPanelId
  // GetOutputStatus (the output as the switch-on and switch-off slots left it); what the display's SetMode
  // does besides logging (it may call the timing callback).
  bool lit = false;
  ULONG lit_controller = 0;
  std::function<void(PFN_GXO_TIMING_CALLBACK, PVOID, ULONG controller)> on_set_mode;
};

inline FakeDisplay MakeDisplay(const std::string& name, ULONG type) {
  FakeDisplay d;
  d.name = name;
  d.type = type;
  return d;
}

// Doubles of the layer's parts that are not built yet. The defaults let a bring-up run through.
struct Seams {
  std::function<BOOL(ULONG controller, ULONG types)> can_drive = [](ULONG, ULONG) { return TRUE; };
  BOOL selection_rules = TRUE;  // the selection rules stand (absent: a refusal is no conflict)
  std::function<BOOL(DAL_INSTANCE*, ULONG view)> select_from_map = [](DAL_INSTANCE*, ULONG) { return FALSE; };
  std::function<BOOL(ULONG view)> staged_valid = [](ULONG) { return FALSE; };
  std::function<BOOL(const UCHAR* entry, ULONG types)> validate_entry = [](const UCHAR*, ULONG) { return TRUE; };
  BOOL blank_switches_off = FALSE;
  ULONG power_request_result = DAL_RESULT_NOT_SUPPORTED;
  BOOL overlay_ok = TRUE;             // the overlay check of a mode set
  LONG controller_defaults[4] = {};  // the controller objects' adjustment defaults
};

struct Message {
  ULONG display;
  ULONG code;
  std::vector<UCHAR> payload;
};

struct Kit {
  // What the objects answer to DetectDisplay, by display index.
  ULONG connected = 0xFF;
  // Virtual time the stalls advance and the buses read; the synchronize double's state.
  std::uint64_t now_ns = 0;
  bool inside_sync = false;
  ULONG sync_calls = 0;
  std::vector<ULONG> sync_priorities;
  ULONG engine_idle_waits = 0;
  std::vector<ULONG> detections;  // connected masks handed to the detection notice
  FakeEngine engine;
  DAL_INSTANCE* instance = nullptr;  // the layer the objects answer for
  // Miniport services.
  std::map<std::string, std::vector<UCHAR>> registry;
  std::vector<std::string> registry_writes;
  bool fail_writes = false;
  MP_ADAPTER_INFO adapter{};
  bool no_controller_list = false;
  bool no_display_list = false;
  std::deque<Message> ring;  // at most 8 messages, 256 payload bytes
  ULONG ring_bytes = 0;
  unsigned ring_refusals = 0;
  std::vector<DAL_EVENT_RECORD> events;
  std::function<void(const DAL_EVENT_RECORD&)> on_event;  // may call back into the layer
  // Objects.
  FakeController controller;
  std::vector<FakeDisplay> displays;  // the display enable list, in order
  // Record of everything called.
  std::vector<Call> calls;
  Seams seams;
  // Storage behind the objects' private blocks.
  std::deque<FakeDisplay> live_displays;
  std::size_t enum_cursor[2] = {};
};

Kit& K();
void Reset();
// The kit's I2C engine object (the controller's EnableI2cEngine slot).
BOOL KitEnableI2cEngine(PVOID MiniportContext, PVOID PrivateArea, const MP_ADAPTER_INFO* AdapterInfo,
                        I2C_ENGINE_INTERFACE* Interface, PVOID ClockReference);
PVOID MiniportHandle();

// Registry helpers.
void SetDword(const std::string& name, ULONG value);
void SetBytes(const std::string& name, const std::vector<UCHAR>& bytes);
bool GetDword(const std::string& name, ULONG* value);

// Calls made to one slot (by any object when who is empty).
std::vector<Call> CallsTo(const std::string& slot, const std::string& who = "");

// The codes of the messages in the miniport's ring, in order; emptying the ring.
inline std::vector<ULONG> RingCodes() {
  std::vector<ULONG> codes;
  for (const Message& m : K().ring) codes.push_back(m.code);
  return codes;
}
inline void ClearRing() {
  K().ring.clear();
  K().ring_bytes = 0;
}

// Owns the instance and the blocks the miniport would allocate.
class Layer {
 public:
  Layer();
  BOOL Initialize(ULONG views = 1);
  DAL_INSTANCE* inst() { return reinterpret_cast<DAL_INSTANCE*>(instance_.data()); }
  PVOID raw() { return instance_.data(); }
  DAL_MEMORY_TABLE& table() { return table_; }

 private:
  std::vector<std::uint64_t> instance_;
  std::vector<std::vector<std::uint64_t>> blocks_;
  DAL_MEMORY_TABLE table_{};
};

// A typical two-controller adapter with a CRT, an LCD and a TV.
void UseCrtLcdTv();
// An object whose DDC wires carry the line (hooks offered).
void AttachDdc(FakeDisplay& d, std::shared_ptr<DdcLine> line);
// Adds a component-video output (with device data) whose wires carry an adapter box at the address
// answering the byte; the object looks for it between the two addresses. Answers the box's line.
std::shared_ptr<DdcLine> AddBoxDisplay(UCHAR lowest, UCHAR highest, UCHAR address, UCHAR byte);
// A standard EDID 1.3 of a monitor with the preferred mode (EdidBuilder), digital or not.
std::vector<UCHAR> StandardEdid(ULONG w, ULONG h, ULONG refresh, bool digital = false);
// The EDID with other manufacturer and product words (bytes 8-11), its checksum made right.
std::vector<UCHAR> WithIds(std::vector<UCHAR> edid, USHORT manufacturer, USHORT product);
// Puts the EDID into a registered display's cache, parses its monitor description and marks it valid,
// as an identification read would.
void GiveEdid(DAL_INSTANCE* inst, ULONG display, const std::vector<UCHAR>& edid);

// Mode of the table by index, and the whole table.
std::vector<DAL_MODE_ENTRY> Table(DAL_INSTANCE* inst);
inline DAL_MODE Mode(ULONG w, ULONG h, ULONG bpp, ULONG r, ULONG flags = 0) { return DAL_MODE{flags, w, h, bpp, r}; }
// Adds the mode for both controllers and opens its entry to every display; false when either controller
// refuses it or the table does not hold it afterwards.
inline bool AddModeForEveryDisplay(DAL_INSTANCE* inst, DAL_MODE m) {
  ULONG at = 0;
  for (ULONG c = 0; c < 2; ++c)
    if (ulDALAddModeForController(inst, &m, nullptr, c, &at, 0) == DAL_ADD_REFUSED) return false;
  if (!bDALFindMode(inst, &m, &at)) return false;
  pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = 0x7F;
  return true;
}
// A registry mode-list entry in its BCD form.
std::vector<UCHAR> Bcd(ULONG w, ULONG h, ULONG bpp, ULONG r);

}  // namespace dal_kit
