// Test doubles for the parts the miniport core calls before they are built (the display layer, the
// multimedia library, the objects, the chip timer, the bus-capability negotiation) and for the HAL's
// bus data. Tests set what they answer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inc/cail.h"
#include "inc/dal.h"
#include "inc/mmlib.h"
#include "mp_core.h"

namespace mp_test {

struct Doubles {
  // Display layer.
  std::map<ULONG, ULONG> view_displays;       // view -> display mask
  std::map<ULONG, ULONG> view_controllers;    // view -> controller mask
  ULONG dal_result = DAL_RESULT_OK;
  unsigned dal_requests = 0;
  ULONG dal_instance_size = 4096;
  std::vector<ULONG> dal_blocks = {9216, 9216, 2048};  // block sizes the layer asks for
  BOOL dal_initialize = TRUE;
  std::deque<ULONG> dal_enable_results;  // answers of ulDALEnableView in turn; then 1
  std::vector<std::pair<ULONG, ULONG>> dal_enabled;  // (instance tag, view), in call order
  std::vector<ULONG> dal_disabled;
  ULONG dal_controllers = 2;
  std::vector<std::pair<ULONG, ULONG>> dal_displays = {{0, 0}, {3, 0}};  // (kind, sub-kind) per display
  ULONG dal_connected = 0x3;
  DAL_MODE dal_view_mode{};
  std::map<ULONG, ULONG> dal_request_results;  // code -> result
  unsigned dal_initializations = 0;
  // When set, answers every request instead of the canned answers above (it may run on any thread).
  std::function<ULONG(PVOID instance, const DAL_REQUEST* request, ULONG input_length, PVOID reply,
                      ULONG reply_length, PULONG written)>
      dal_hook;
  // When set, called on entry (true) and on leaving (false) of every call into the layer that names
  // an instance, on whatever thread makes it: tests watch who is inside the layer at once.
  std::function<void(bool entering)> dal_watch;
  // Display layer: modes, gamma, power. Every call below is logged in order ("name view args").
  std::vector<std::string> dal_calls;
  ULONG dal_mode_count = 3;
  std::vector<DAL_MODE> dal_mode_list = {{0, 640, 480, 32, 60}, {0, 800, 600, 32, 60}, {0, 1024, 768, 32, 60}};
  ULONG dal_set_mode_result = 1;
  std::vector<DAL_MODE> dal_modes_set;             // modes of bDALSetViewMode in turn
  std::map<ULONG, std::vector<UCHAR>> dal_edids;   // display -> EDID bytes
  ULONG dal_power_state = 1;
  ULONG dal_primary_mask = 0x1;
  ULONG dal_dropped_mask = 0x1;
  ULONG dal_enabled_views = 1;
  std::vector<ULONG> dal_palette;                  // entries of the last palette set
  std::vector<USHORT> dal_ramp;                    // the last gamma ramp set
  ULONG dal_video_parameters_result = 1;
  ULONG dal_overlay_result = 1;       // ulDALAllocateOverlay; also whether one is allocated
  BOOL dal_orientation_result = TRUE;
  ULONG dal_limits[2] = {1600, 1200};  // bDALGetViewDisplayLimits
  // Multimedia library.
  ULONG mm_list_result = 0;
  ULONG mm_accept_result = 0;
  std::vector<MM_MEMORY_ENTRY> mm_entries;  // linked in order when listed
  unsigned mm_accepts = 0;
  unsigned mm_setups = 0;
  ULONG mm_context_size = 512;
  ULONG mm_buffer_a = MM_BUFFER_A_BYTES;
  ULONG mm_buffer_b = MM_BUFFER_B_BYTES;
  ULONG mm_init_result = 0;
  bool mm_entries_given = true;
  unsigned mm_initializations = 0;
  unsigned mm_interrupt_inits = 0;
  MP_MM_INIT mm_init{};
  // The interrupt layer: every request as it arrived, what registrations answer, the sources a query
  // reports per group, the handle the next registration gets, and what the service answers.
  std::vector<MM_INTERRUPT_REQUEST> mm_requests;
  ULONG mm_register_result = 0;
  ULONG mm_available[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  ULONG mm_next_handle = 0x5450;
  unsigned mm_services = 0;
  BOOLEAN mm_service_result = FALSE;
};

Doubles& D();
// The logged calls whose text starts with the prefix, in order.
std::vector<std::string> Calls(const std::string& prefix = "");
void ResetDoubles();

}  // namespace mp_test
