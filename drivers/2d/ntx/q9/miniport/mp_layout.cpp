// The extension's layout: the core state, then the libraries' blocks at 64-byte boundaries.
#include "mp_core.h"

extern "C" {

BOOL bMPExtensionLayout(ULONG mmContextSize, ULONG cailContextSize, MP_EXTENSION_LAYOUT* layout) {
  if (!layout) return FALSE;
  // Each part follows the running total rounded up to 64 bytes; a total past 32 bits fails.
  ULONG at = ulMPRound64(MP_CORE_STATE_SIZE);
  auto add = [&](ULONG size) {
    if (!at || size > 0xFFFFFFFFu - at) return false;
    at = ulMPRound64(at + size);
    return at != 0;
  };
  MP_EXTENSION_LAYOUT l{};
  if (mmContextSize) {
    l.ulMmContext = at;
    if (!add(mmContextSize)) return FALSE;
  }
  l.ulCailContext = at;
  if (!add(cailContextSize)) return FALSE;
  l.ulMmServices = at;
  if (!add(MP_MM_SERVICES_SIZE)) return FALSE;
  l.ulTotal = at;
  *layout = l;
  return TRUE;
}

}  // extern "C"
