// Placeholders for the hardware information values, the board signature and the 3D defaults until
// they are built: nothing is written to the registry.
#include "mp_core.h"

extern "C" {

ULONG ulMPWriteHardwareInformation(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPCheckBoardSignature(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPWrite3dDefaults(PHW_DEVICE_EXTENSION) { return MP_OK; }

}  // extern "C"
