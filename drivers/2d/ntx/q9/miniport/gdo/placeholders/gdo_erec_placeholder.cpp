// The multimedia library's error recorder until it is built: the recorder is off, every call answers 0.
#include "gdo/gdo_tv.h"

extern "C" {
ULONG ulERecRegisterModule(ULONG) { return 0; }
ULONG ulERecUnregisterModule(ULONG) { return 0; }
ULONG ulERecLog(ULONG) { return 0; }
}
