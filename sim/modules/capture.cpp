// Stand-in of the capture module: it keeps the driver's callback record, answers the BOOL entries TRUE
// (FALSE for the one the switch names) and every capture escape as unsupported. Its per-board word is
// the address the driver gives it; it writes nothing there.
#include "module_common.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
enum : ULONG { kInitEntryPoints, kEscape, kSetDriverCallsEx, kInitialize, kDisable, kDestroy, kHeaderVersion };
constexpr ULONG kHeaderVersionAnswer = 1;
}  // namespace

extern "C" {

void VCAMInitEntryPoints(PVOID) { Count(kInitEntryPoints); }
ULONG ulVCAMEscape(PVOID, ULONG ulCode, ULONG, PVOID, ULONG, PVOID) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
BOOL bVCAMSetDriverCallsEx(PVOID pvCalls) {
  if (!Answer(kSetDriverCallsEx, "bVCAMSetDriverCallsEx") || !pvCalls) return FALSE;
  State().pvDriverCalls = pvCalls;
  return TRUE;
}
// (PDEV, memory-manager client, role byte, address of the capture word)
BOOL bVCAMInitialize(PVOID pdev, ULONG_PTR, ULONG, PULONG) {
  if (!Answer(kInitialize, "bVCAMInitialize") || !pdev) return FALSE;
  EndContext(pdev);  // a second start of one device keeps one context
  return StartContext(pdev) ? TRUE : FALSE;
}
BOOL bDisableVCAMByHDevice(PVOID, ULONG_PTR, ULONG, PULONG) { return Answer(kDisable, "bDisableVCAMByHDevice"); }
BOOL bDestroyVCAM(PVOID pdev, ULONG_PTR, ULONG, PULONG) {
  if (!Answer(kDestroy, "bDestroyVCAM")) return FALSE;
  return EndContext(pdev) ? TRUE : FALSE;
}
ULONG ulVCAMGetHeaderVersion() {
  Count(kHeaderVersion);
  return kHeaderVersionAnswer;
}

}  // extern "C"
