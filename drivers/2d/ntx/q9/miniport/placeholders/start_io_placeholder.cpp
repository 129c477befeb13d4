// Placeholder for the request dispatcher until it is built: every request answers "unknown request".
#include "mp_core.h"

extern "C" {

BOOLEAN MPStartIO(PVOID, PVIDEO_REQUEST_PACKET request) {
  if (request && request->StatusBlock) {
    request->StatusBlock->Status = ERROR_INVALID_FUNCTION;
    request->StatusBlock->Information = 0;
  }
  return TRUE;
}

}  // extern "C"
