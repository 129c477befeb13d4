// Test doubles for the parts the miniport core calls before they are built (the ASIC initialization
// library, the display layer, the multimedia library, the objects, client events, the chip timer, the
// bus-capability negotiation, the chip hooks) and for the HAL's bus data. Tests set what they answer.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "inc/cail.h"
#include "inc/dal.h"
#include "inc/mmlib.h"
#include "mp_core.h"

namespace mp_test {

struct Doubles {
  // ASIC initialization library.
  ULONG cail_result = 0;
  CAIL_ASIC_INFO cail_info{};
  MP_CAIL_CALLBACKS cail_callbacks{};  // the record the core handed over
  unsigned cail_calls = 0;
  // Display layer.
  std::map<ULONG, ULONG> view_displays;       // view -> display mask
  std::map<ULONG, ULONG> view_controllers;    // view -> controller mask
  ULONG dal_result = DAL_RESULT_OK;
  unsigned dal_requests = 0;
  // When set, answers every request instead of the canned answers above (it may run on any thread).
  std::function<ULONG(PVOID instance, const DAL_REQUEST* request, ULONG input_length, PVOID reply,
                      ULONG reply_length, PULONG written)>
      dal_hook;
  // Multimedia library.
  ULONG mm_list_result = 0;
  ULONG mm_accept_result = 0;
  std::vector<MM_MEMORY_ENTRY> mm_entries;  // linked in order when listed
  unsigned mm_accepts = 0;
  unsigned mm_setups = 0;
  // Client events and the timer.
  std::vector<std::pair<ULONG, ULONG>> client_events;  // (id, operation)
  unsigned timer_arms = 0;
};

Doubles& D();
void ResetDoubles();

}  // namespace mp_test
