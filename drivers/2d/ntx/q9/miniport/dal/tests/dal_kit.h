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
  BOOL selection_rules = TRUE;  // the selection rules stand (absent: a refusal is no conflict)
  std::function<BOOL(DAL_INSTANCE*, ULONG view)> select_from_map = [](DAL_INSTANCE*, ULONG) { return FALSE; };
  std::function<BOOL(ULONG view)> staged_valid = [](ULONG) { return FALSE; };
  std::function<BOOL(const UCHAR* entry, ULONG types)> validate_entry = [](const UCHAR*, ULONG) { return TRUE; };
  BOOL mode_in_table = FALSE;
  BOOL excluded = FALSE;          // the exclusion check refuses every display
  BOOL blank_switches_off = FALSE;
  std::function<BOOL(ULONG display, DAL_MODE*)> cv_default;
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

}  // namespace dal_kit
