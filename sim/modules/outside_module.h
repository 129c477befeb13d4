// The state of an outside-module stand-in, one per loaded image, reached through the image's export
// "OutsideModuleState". Tests (and the host) read what the driver handed the module and what it asked
// for, and set the switch that makes one BOOL entry answer FALSE. A switch that removes an entry is a
// build of its own (see CMakeLists.txt): an absent export cannot be faked at run time.
#pragma once

#include "win/types.h"

extern "C" {

constexpr ULONG OUTSIDE_MODULE_MAX_ENTRIES = 24;
constexpr ULONG OUTSIDE_MODULE_REQUEST_BYTES = 128;
constexpr ULONG OUTSIDE_MODULE_MAX_CONTEXTS = 8;

// A drawing request as the module received it (the first bytes of the record, its size word first).
struct OUTSIDE_MODULE_REQUEST {
  ULONG ulEntry;   // index of the entry in the module's table
  ULONG cjCopied;  // bytes copied below (at most OUTSIDE_MODULE_REQUEST_BYTES)
  BYTE ajRecord[OUTSIDE_MODULE_REQUEST_BYTES];
};

struct OUTSIDE_MODULE_STATE {
  // ---- switch ----
  char szFalseEntry[64];  // a BOOL entry of this name answers FALSE (empty: none)
  // ---- what the driver did ----
  ULONG aulCalls[OUTSIDE_MODULE_MAX_ENTRIES];  // by the entry's index in the module's table
  PVOID pvDriverCalls;                          // the driver's service record, kept as handed over
  ULONG ulInterfaceVersion;                     // version given with it (0: the old entry was used)
  PVOID pvAdapterData;                          // second argument of the OpenGL set-driver-calls entry
  ULONG cContexts;                              // per-device contexts started and not destroyed
  PVOID apvDevices[OUTSIDE_MODULE_MAX_CONTEXTS];  // the device (PDEV) of each context, null when free
  ULONG cRequests;                              // drawing requests recorded since load
  OUTSIDE_MODULE_REQUEST lastRequest;
  ULONG ulLastEscape;                           // request code of the last escape
  PVOID pvUpdatedPdev;                          // the device last named by the update-PDEV entry
  ULONG ulBoardWord;                            // what the module keeps in its word of the board record
  ULONG ulDeviceFamily;                         // chip family the driver reported for the device
  ULONG ulLastResult;                           // the last result the module got from the driver
  ULONG cDrawn;                                 // drawing requests run on the chip
  ULONG cRefused;                               // drawing requests refused (nothing drawn)
};

typedef OUTSIDE_MODULE_STATE* (*PFN_OUTSIDE_MODULE_STATE)();
constexpr const char OUTSIDE_MODULE_STATE_EXPORT[] = "OutsideModuleState";

// What every escape of a stand-in answers: the request is not supported.
constexpr ULONG OUTSIDE_MODULE_ESCAPE_UNSUPPORTED = 0xFFFFFFFF;

}  // extern "C"
