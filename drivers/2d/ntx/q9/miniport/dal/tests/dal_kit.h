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
#include "dal/dal_modes.h"
#include "dal/dal_private.h"
#include "dal/dal_seams.h"

namespace dal_kit {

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
  bool i2c_engine = false;  // fill EnableI2cEngine
  // Answers.
  ULONG bios_info_result = 0;
  ULONG bios_info[7] = {};
  ULONG service_answer = 0;
  ULONG tmds[4] = {};       // GetTmdsOption, internal transmitter
  ULONG tmds_ext[4] = {};   // GetTmdsOption, external transmitter
  ULONG coherent[4] = {};   // GetTmdsCoherentMode
  ULONG sync_query = 1;     // Reserved460 answer
  ULONG sync_reply[10] = {};
  ULONG sync_set = 0;       // Reserved468 answer
  ULONG clock_words[19] = {};  // what GetClockInfo writes after the size word
  // Modes: EnumModes walks the list of its controller; ValidateMode accepts all when empty.
  std::vector<DAL_MODE> enum_modes[2];
  std::function<BOOL(ULONG controller, const DAL_MODE&, const GCO_CRTC_TIMING*)> validate;
  // Bandwidth: the two available values of the record and the answers of the bandwidth slots.
  GCO_FIXED available[2] = {};
  std::function<GCO_FIXED(const DAL_MODE&)> bandwidth;
  std::function<GCO_FIXED(const DAL_MODE&)> peak;
  ULONG property_values[8] = {};  // GetControllerProperty: the record's second word, by property
  ULONG adjust_timings_result = 0;
};

struct FakeDisplay {
  std::string name;
  ULONG type = DAL_DISPLAY_CRT;
  BOOL enable_result = TRUE;
  ULONG active_at_start = 0;
  ULONG properties = 0;     // header word 7
  ULONG exclusion = 0;
  ULONG display_flags = 0;  // header word 9 (option capabilities)
  ULONG caps_a = 0;
  ULONG caps_b = 0;
  ULONG preferred_refresh = 0;
  // Siblings built one by one through EnableSibling; the kit announces B 0x200 while one follows.
  std::vector<FakeDisplay> siblings;
  bool endless_siblings = false;  // every EnableSibling succeeds with a copy of this object
  // Answers.
  ULONG panel_state = 0;
  ULONG connector[6] = {};
  BOOL refresh_result = TRUE;
  DAL_REFRESH_RECORD refresh{};
  ULONG tv_standard_result = 1;
  GXO_ADJUST_RANGE ranges[DAL_ADJUSTMENT_KINDS] = {};  // what the range slots answer, by kind bit number
  bool one_geometry_record = false;  // the position and size queries fill their first record only
  std::vector<DAL_MODE> mode_list;   // GetModeList
  std::function<BOOL(const DAL_MODE&, GCO_CRTC_TIMING*)> mode_timing;  // GetModeTiming; every mode when empty
  std::function<BOOL(const DAL_MODE&)> supports;                      // IsModeSupported; all when empty
  std::function<BOOL(const ULONG* record68)> custom_valid;           // IsCustomModeValid; all when empty
  UCHAR items[12] = {};  // DeviceData answers by item
  BOOL display_option_result = TRUE;
  ULONG timing_state_answer = 1;    // Reserved428
  ULONG timing_options[3] = {};     // what Reserved420 writes
  ULONG timing_source[2] = {};      // the source size SetTimingAdjustment writes back
};

inline FakeDisplay MakeDisplay(const std::string& name, ULONG type) {
  FakeDisplay d;
  d.name = name;
  d.type = type;
  return d;
}

// Doubles of the layer's parts that are not built yet. The defaults let a bring-up run through.
struct Seams {
  ULONG connected = 0xFF;  // mask answered by detection (kept to registered displays by the layer)
  std::function<BOOL(const DAL_MODE*)> validate_modes = [](const DAL_MODE*) { return TRUE; };
  std::function<BOOL(ULONG controller, ULONG types)> can_drive = [](ULONG, ULONG) { return TRUE; };
  std::function<BOOL(DAL_INSTANCE*, ULONG view)> select_from_map = [](DAL_INSTANCE*, ULONG) { return FALSE; };
  std::function<BOOL(ULONG view)> staged_valid = [](ULONG) { return FALSE; };
  std::function<BOOL(const UCHAR* entry, ULONG types)> validate_entry = [](const UCHAR*, ULONG) { return TRUE; };
  BOOL blank_switches_off = FALSE;
  BOOL second_min_mode = FALSE;  // "DAL2ndDrvMin1stMode" holds a mode
  // Monitor data: detailed timings per display (mode and timing), large-panel ids, EDID mode data and
  // image sizes (width, height in mm; none when zero).
  std::map<ULONG, std::vector<std::pair<DAL_MODE, GCO_CRTC_TIMING>>> edid_timings;
  ULONG large_panel_ids = 0;  // display mask
  ULONG edid_mode_data = 0;   // display mask
  std::map<ULONG, std::pair<ULONG, ULONG>> image_sizes;
  std::function<BOOL(ULONG display, const DAL_MODE&, GCO_CRTC_TIMING*)> centred;  // none when empty
  std::function<bool(const DAL_MODE&)> filter_keeps;  // the display-timing filter; keeps all when empty
  BOOL candidate_block = FALSE;
  std::function<BOOL(ULONG controller, ULONG all, ULONG on, ULONG type)> can_add;  // accepts all when empty
  std::function<void(ULONG display)> detect_one;  // re-detection of one display
  ULONG power_request_result = DAL_RESULT_NOT_SUPPORTED;
  BOOL i2c_start = TRUE;
  bool i2c_open = true;
  ULONG i2c_result = 0;
  ULONG i2c_read_done = 0;  // read count the transaction reports
  std::vector<UCHAR> i2c_write;  // bytes of the last transaction's write phase
  DAL_I2C_REQUEST i2c_request{};
  DAL_I2C_SETTINGS i2c_settings{};
};

struct Message {
  ULONG display;
  ULONG code;
  std::vector<UCHAR> payload;
};

struct Kit {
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
PVOID MiniportHandle();

// Registry helpers.
void SetDword(const std::string& name, ULONG value);
void SetBytes(const std::string& name, const std::vector<UCHAR>& bytes);
bool GetDword(const std::string& name, ULONG* value);

// Calls made to one slot (by any object when who is empty).
std::vector<Call> CallsTo(const std::string& slot, const std::string& who = "");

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

// Mode of the table by index, and the whole table.
std::vector<DAL_MODE_ENTRY> Table(DAL_INSTANCE* inst);
inline DAL_MODE Mode(ULONG w, ULONG h, ULONG bpp, ULONG r, ULONG flags = 0) { return DAL_MODE{flags, w, h, bpp, r}; }
// A detailed-timing override value with the given header and fields, its checksum made right (or off
// by the delta).
std::vector<UCHAR> OverrideValue(USHORT header, const ULONG (&fields)[15], int checksum_delta = 0);
// A registry mode-list entry in its BCD form.
std::vector<UCHAR> Bcd(ULONG w, ULONG h, ULONG bpp, ULONG r);

}  // namespace dal_kit
