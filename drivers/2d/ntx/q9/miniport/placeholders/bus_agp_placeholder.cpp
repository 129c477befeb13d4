// Placeholders for the AGP, bus-capability and aperture steps until they are built: no adapter owns
// the AGP services, so every AGP step keeps the adapter without AGP, no bus capability is negotiated,
// and no library range or on-chip GART table is set up.
#include "mp_core.h"

extern "C" {

ULONG ulMPQueryAgpServices(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPSelectAgpRate(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPReserveAgpAperture(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPCheckAgpGartDetected(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPAdjustCapabilities(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPApplyBusCaps(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPReleaseUnusedAgp(PHW_DEVICE_EXTENSION) { return MP_OK; }
void vMPReleaseAgpAperture(PHW_DEVICE_EXTENSION) {}
ULONG ulMPEnableFastWrite(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPEnableHostAgp(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPSetupApertures(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPComputeBusFlags(PHW_DEVICE_EXTENSION) { return 0; }
void vMPFreePciGartTable(PHW_DEVICE_EXTENSION) {}

}  // extern "C"
