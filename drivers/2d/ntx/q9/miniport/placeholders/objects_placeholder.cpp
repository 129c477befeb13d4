// Placeholder for the display objects until they are built: no entry builds an object.
#include "inc/mp_libraries.h"

extern "C" {

BOOL bCRTEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bLCDEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bTVEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bDFPEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }

}  // extern "C"
