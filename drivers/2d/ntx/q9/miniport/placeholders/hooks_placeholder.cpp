// Placeholder bodies of the chip hooks and the ROM-table services until register access, the chip hooks
// and the library services are built: the video BIOS call fails, nothing is written, every test answers
// FALSE, no table revision is known and no command table runs.
#include "mp_core.h"

extern "C" {

ULONG ulMPHookInt10(PHW_DEVICE_EXTENSION, PVIDEO_X86_BIOS_ARGUMENTS) { return ERROR_INVALID_FUNCTION; }
void vMPHookInitHotplugSense(PHW_DEVICE_EXTENSION) {}
BOOL bMPHookIsMemoryHalved(PHW_DEVICE_EXTENSION) { return FALSE; }
void vMPHookSelectRomPage(PHW_DEVICE_EXTENSION, ULONG) {}
void vMPHookEnableHotplugInterrupt(PHW_DEVICE_EXTENSION) {}
void vMPHookAckSource20000400(PHW_DEVICE_EXTENSION) {}
void vMPHookToggleHotplug2Polarity(PHW_DEVICE_EXTENSION) {}
void vMPHookToggleHotplugPolarity(PHW_DEVICE_EXTENSION) {}
void vMPHookPowerDownMask(PHW_DEVICE_EXTENSION) {}
BOOL bMPHookAckInterrupt(PHW_DEVICE_EXTENSION) { return FALSE; }
BOOL bMPHookEnableInterrupt(PHW_DEVICE_EXTENSION, ULONG) { return FALSE; }
BOOL bMPHookDisableInterrupt(PHW_DEVICE_EXTENSION, ULONG) { return FALSE; }
BOOL bMPHookTestAndClearStatus(PHW_DEVICE_EXTENSION) { return FALSE; }
BOOL bMPGetRomTableRevision(PVOID, ULONG, PUSHORT) { return FALSE; }
ULONG ulMPExecuteRomTable(PVOID, PVOID, ULONG) { return 1; }

}  // extern "C"
