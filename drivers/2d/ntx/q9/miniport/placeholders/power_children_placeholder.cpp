// Placeholders for power management, child devices and interface queries until they are built:
// power requests are refused, no child is reported and no interface is offered.
#include "mp_core.h"

extern "C" {

VP_STATUS MPSetPowerState(PVOID, ULONG, PVIDEO_POWER_MANAGEMENT) { return ERROR_INVALID_FUNCTION; }
VP_STATUS MPGetPowerState(PVOID, ULONG, PVIDEO_POWER_MANAGEMENT) { return ERROR_INVALID_FUNCTION; }
VP_STATUS MPGetVideoChildDescriptor(PVOID, PVIDEO_CHILD_ENUM_INFO, PVIDEO_CHILD_TYPE, PUCHAR, PULONG, PULONG) {
  return ERROR_NO_MORE_DEVICES;
}
VP_STATUS MPQueryInterface(PVOID, PQUERY_INTERFACE) { return VIDEO_INTERFACE_NOT_IMPLEMENTED; }

}  // extern "C"
