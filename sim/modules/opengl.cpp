// Stand-in of the kernel OpenGL module: it keeps the driver's service record and the adapter-data
// routine, answers the BOOL entries TRUE (FALSE for the one the switch names), opens no OpenGL window
// (the memory manager tracks windows), answers its memory query through the driver's service table and
// the destroy request with 1, and every other OpenGL escape as unsupported.
#include <cstring>

#include "module_common.h"
#include "outside_calls.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
enum : ULONG { kEscape, kSetDriverCallsEx, kInitialize, kCreateWndObj, kDisable, kDestroy };
constexpr ULONG kQueryMemory = 0x800100;  // output: the memory manager's statistics record
constexpr ULONG kStatisticsIndex = 10;
}  // namespace

extern "C" {

ULONG ulR0OGLEscape(PVOID pdev, ULONG ulCode, ULONG, PVOID, ULONG cjOut, PVOID pvOut) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  if (ulCode == OPENGL_ESCAPE_DESTROY) return 1;
  if (ulCode != kQueryMemory) return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
  auto* calls = static_cast<DRIVER_CALLS*>(State().pvDriverCalls);
  DRV_SERVICE_TABLE table{};
  table.cjSize = DRV_SERVICE_TABLE_SIZE;
  if (!calls || !calls->pfnFillServiceTable ||
      calls->pfnFillServiceTable(nullptr, &table, DRVSVC_INTERFACE_VERSION) != 0)
    return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
  State().ulLastResult = table.pfnMemoryEscape(pdev, kStatisticsIndex, 0, nullptr, cjOut, pvOut);
  return State().ulLastResult;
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
