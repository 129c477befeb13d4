// Placeholders for the interrupt path until it is built: no interrupt is claimed, no client table is
// kept, no client is registered, no source reads active and the time-stamp interrupt stays off; the
// reset callback does not reset the chip.
#include "mp_core.h"

extern "C" {

BOOLEAN MPInterrupt(PVOID) { return FALSE; }
void MPTimer(PVOID) {}
BOOLEAN MPResetHw(PVOID, ULONG, ULONG) { return FALSE; }
ULONG ulMPAllocInterruptClients(PHW_DEVICE_EXTENSION) { return MP_OK; }
void vMPFreeInterruptClients(PHW_DEVICE_EXTENSION ext) {
  if (ext) ext->pInterruptClients = nullptr;
}
void vMPPrepareInterrupts(PHW_DEVICE_EXTENSION) {}
void vMPStopInterrupts(PHW_DEVICE_EXTENSION) {}
ULONG ulMPRegisterInterruptClients(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPEnableTimestampInterrupt(PHW_DEVICE_EXTENSION) { return MP_OK; }
BOOL bMPIsHotplugSourceActive(PHW_DEVICE_EXTENSION) { return FALSE; }

}  // extern "C"
