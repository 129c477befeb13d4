// Object libraries not built yet: each builder fails, so the entry reports no object of that library.
#include "gdo/gdo.h"

BOOL bCRTInitObjectCmd(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bDFPInitObjectCmd(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bLCDBuildInterfaceCmd(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
