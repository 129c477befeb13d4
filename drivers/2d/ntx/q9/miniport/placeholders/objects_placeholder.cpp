// Placeholder for the TV-out object until it is built: its entry builds no object.
#include "inc/mp_libraries.h"

extern "C" {

BOOL bTVEnable(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }

}  // extern "C"
