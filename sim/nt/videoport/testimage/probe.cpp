// "VpProbe.sys": the smallest miniport image, for the port's loading tests. Its driver entry registers
// with the XP layout and its find-adapter takes every function.
#include "win/video.h"

namespace {
VP_STATUS Find(PVOID, PVOID, PWSTR, PVIDEO_PORT_CONFIG_INFO, PUCHAR again) {
  *again = FALSE;
  return NO_ERROR;
}
BOOLEAN Initialize(PVOID) { return TRUE; }
BOOLEAN StartIo(PVOID, PVIDEO_REQUEST_PACKET vrp) {
  vrp->StatusBlock->Status = ERROR_INVALID_FUNCTION;
  return TRUE;
}
}  // namespace

TESSIVO_EXPORT NTSTATUS DriverEntry(PVOID driver, PUNICODE_STRING path) {
  VIDEO_HW_INITIALIZATION_DATA d{};
  d.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_XP;
  d.AdapterInterfaceType = PCIBus;
  d.HwFindAdapter = Find;
  d.HwInitialize = Initialize;
  d.HwStartIO = StartIo;
  d.HwDeviceExtensionSize = 64;
  return static_cast<NTSTATUS>(VideoPortInitialize(driver, path, &d, nullptr));
}
