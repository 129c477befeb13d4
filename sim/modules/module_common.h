// Helpers shared by the stand-in modules' sources (each image has its own copy of the state).
#pragma once

#include <cstring>

#include "outside_module.h"

namespace sim::modules {

OUTSIDE_MODULE_STATE& State();

// Counts a call of the entry and answers the BOOL it should give: FALSE when the switch names it.
inline BOOL Answer(ULONG index, const char* name) {
  OUTSIDE_MODULE_STATE& s = State();
  if (index < OUTSIDE_MODULE_MAX_ENTRIES) s.aulCalls[index]++;
  return std::strncmp(s.szFalseEntry, name, sizeof(s.szFalseEntry)) == 0 ? FALSE : TRUE;
}
inline void Count(ULONG index) {
  if (index < OUTSIDE_MODULE_MAX_ENTRIES) State().aulCalls[index]++;
}

// Keeps the device of a new context; the context handle is the slot's address (null when full).
inline PVOID StartContext(PVOID pdev) {
  OUTSIDE_MODULE_STATE& s = State();
  for (ULONG i = 0; i < OUTSIDE_MODULE_MAX_CONTEXTS; ++i) {
    if (!s.apvDevices[i]) {
      s.apvDevices[i] = pdev;
      s.cContexts++;
      return &s.apvDevices[i];
    }
  }
  return nullptr;
}
inline bool EndContext(PVOID pdev) {
  OUTSIDE_MODULE_STATE& s = State();
  for (ULONG i = 0; i < OUTSIDE_MODULE_MAX_CONTEXTS; ++i) {
    if (pdev && s.apvDevices[i] == pdev) {
      s.apvDevices[i] = nullptr;
      s.cContexts--;
      return true;
    }
  }
  return false;
}

// Records a drawing request: its first word is its size; a null or zero-sized record is recorded empty.
inline void Record(ULONG index, const void* pvRequest) {
  OUTSIDE_MODULE_STATE& s = State();
  Count(index);
  s.cRequests++;
  s.lastRequest = {};
  s.lastRequest.ulEntry = index;
  if (!pvRequest) return;
  ULONG cj;
  std::memcpy(&cj, pvRequest, sizeof(cj));
  if (cj > OUTSIDE_MODULE_REQUEST_BYTES) cj = OUTSIDE_MODULE_REQUEST_BYTES;
  std::memcpy(s.lastRequest.ajRecord, pvRequest, cj);
  s.lastRequest.cjCopied = cj;
}

}  // namespace sim::modules

#define OUTSIDE_MODULE_STATE_DEFINITION                                          \
  namespace sim::modules {                                                       \
  OUTSIDE_MODULE_STATE& State() {                                                \
    static OUTSIDE_MODULE_STATE s{};                                             \
    return s;                                                                    \
  }                                                                              \
  }                                                                              \
  extern "C" OUTSIDE_MODULE_STATE* OutsideModuleState() { return &sim::modules::State(); }
