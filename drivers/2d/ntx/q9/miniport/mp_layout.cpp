// The extension's layout: the core state, then the libraries' blocks at 64-byte boundaries.
#include "mp_core.h"

extern "C" {

BOOL bMPExtensionLayout(ULONG mmContextSize, ULONG cailContextSize, MP_EXTENSION_LAYOUT* layout) {
  if (!layout) return FALSE;
  auto next = [](ULONGLONG offset) { return (offset + 63) & ~63ull; };
  ULONGLONG at = next(MP_CORE_STATE_SIZE);
  MP_EXTENSION_LAYOUT l{};
  if (mmContextSize) {
    l.ulMmContext = static_cast<ULONG>(at);
    at = next(at + mmContextSize);
  }
  l.ulCailContext = static_cast<ULONG>(at);
  at = next(at + cailContextSize);
  l.ulMmServices = static_cast<ULONG>(at);
  at = next(at + MP_MM_SERVICES_SIZE);
  if (at > 0xFFFFFFFFull) return FALSE;
  l.ulTotal = static_cast<ULONG>(at);
  *layout = l;
  return TRUE;
}

}  // extern "C"
