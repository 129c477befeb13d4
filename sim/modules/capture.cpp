// Stand-in of the capture module: it keeps the driver's callback record, answers the BOOL entries TRUE
// (FALSE for the one the switch names), learns its device through the driver's device query at start,
// keeps a word in the board record through the address it is given, answers its device query and the
// destroy request, and every other capture escape as unsupported.
#include <cstring>

#include "module_common.h"
#include "outside_calls.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
enum : ULONG { kInitEntryPoints, kEscape, kSetDriverCallsEx, kInitialize, kDisable, kDestroy, kHeaderVersion };
constexpr ULONG kHeaderVersionAnswer = 1;
constexpr ULONG kQueryDevice = 0x900100;  // output: {chip family, board word}
constexpr ULONG kBoardWordStarted = 0x5A;
CAPTURE_CALLS* Calls() { return static_cast<CAPTURE_CALLS*>(State().pvDriverCalls); }
}  // namespace

extern "C" {

void VCAMInitEntryPoints(PVOID) { Count(kInitEntryPoints); }
ULONG ulVCAMEscape(PVOID, ULONG ulCode, ULONG, PVOID, ULONG cjOut, PVOID pvOut) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  switch (ulCode) {
    case kQueryDevice: {
      if (!pvOut || cjOut < 8) return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
      const ULONG answer[2] = {State().ulDeviceFamily, State().ulBoardWord};
      std::memcpy(pvOut, answer, sizeof answer);
      return 0;
    }
    case CAPTURE_ESCAPE_DESTROY: return CAPTURE_ESCAPE_DESTROY_ME;
    default: return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
  }
}
BOOL bVCAMSetDriverCallsEx(PVOID pvCalls) {
  if (!Answer(kSetDriverCallsEx, "bVCAMSetDriverCallsEx") || !pvCalls) return FALSE;
  State().pvDriverCalls = pvCalls;
  return TRUE;
}
// (PDEV, memory-manager client, role byte, address of the capture word)
BOOL bVCAMInitialize(PVOID pdev, ULONG_PTR, ULONG, PULONG pulBoardWord) {
  if (!Answer(kInitialize, "bVCAMInitialize") || !pdev) return FALSE;
  // The device as the driver describes it; a driver that cannot describe it gets no capture.
  CAPTURE_DEVICE_INFO info{};
  info.cjSize = CAPTURE_DEVICE_INFO_SIZE;
  if (!Calls() || !Calls()->pfnQueryCaptureInfo || !Calls()->pfnQueryCaptureInfo(pdev, &info)) return FALSE;
  State().ulDeviceFamily = info.ulChipFamily;
  if (pulBoardWord) *pulBoardWord = kBoardWordStarted;
  State().ulBoardWord = pulBoardWord ? *pulBoardWord : 0;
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
