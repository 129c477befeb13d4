// Placeholder for the client-event table until it is built: no client has registered, so every id
// answers 87 (no slot) and nothing is signalled.
#include "mp_core.h"

extern "C" {

ULONG ulMPSignalClientEvent(PHW_DEVICE_EXTENSION, ULONG, ULONG) { return MP_BAD_PARAMETER; }

}  // extern "C"
