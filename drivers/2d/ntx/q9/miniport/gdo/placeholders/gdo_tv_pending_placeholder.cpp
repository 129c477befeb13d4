// The second TV library (encoder behind the layer's I2C service) is not built yet: its builder fails, so
// a ROM that names it gets no TV object.
#include "gdo/gdo_tv.h"

BOOL bTVBuildInterfaceV2(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
