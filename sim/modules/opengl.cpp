// Stand-in of the kernel OpenGL module: it keeps the driver's service record and the adapter-data
// routine, answers the BOOL entries TRUE (FALSE for the one the switch names), opens no OpenGL window
// and answers every OpenGL escape as unsupported.
#include "module_common.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
enum : ULONG { kEscape, kSetDriverCallsEx, kInitialize, kCreateWndObj, kDisable, kDestroy };
}  // namespace

extern "C" {

ULONG ulR0OGLEscape(PVOID, ULONG ulCode, ULONG, PVOID, ULONG, PVOID) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
BOOL bR0OGLSetDriverCallsEx(PVOID pvCalls, PVOID pvAdapterData) {
  if (!Answer(kSetDriverCallsEx, "bR0OGLSetDriverCallsEx") || !pvCalls) return FALSE;
  State().pvDriverCalls = pvCalls;
  State().pvAdapterData = pvAdapterData;
  return TRUE;
}
// (PDEV, memory-manager client, role byte, address of the OpenGL word, desktop position)
BOOL bR0OGLInitialize(PVOID pdev, ULONG_PTR, ULONG, PULONG, PVOID) {
  if (!Answer(kInitialize, "bR0OGLInitialize") || !pdev) return FALSE;
  EndContext(pdev);
  return StartContext(pdev) ? TRUE : FALSE;
}
// No OpenGL windows: the escape that asks for one is not done here.
BOOL bR0OGLCreateWndObj(PVOID, PVOID, ULONG) {
  Count(kCreateWndObj);
  return FALSE;
}
// TRUE: nothing of the device is kept, so the driver may unload the module with the device.
BOOL bDisableR0OGL(PVOID pdev, ULONG_PTR, ULONG, PULONG) {
  if (!Answer(kDisable, "bDisableR0OGL")) return FALSE;
  EndContext(pdev);
  return TRUE;
}
BOOL bDestroyR0OGL(PVOID pdev, ULONG_PTR, ULONG, PULONG) {
  if (!Answer(kDestroy, "bDestroyR0OGL")) return FALSE;
  EndContext(pdev);
  return TRUE;
}

}  // extern "C"
