// The queue contexts' side of a window that goes: contexts are not built yet, so no context can hold
// the window.
#include "qs_window.h"

void QS_DetachWindowFromContexts(QS_STATE*, QS_WINDOW*) {}
