// The command-buffer side of the second engine's submissions: command buffers and queue contexts are
// not built yet, so no context has a source buffer and no ring buffer can be submitted.
#include "qs_second.h"

BOOL QS_FindSecondSource(CMM_CLIENT*, ULONG, ULONG, QS_SECOND_SOURCE*) { return FALSE; }
void QS_DetachSecondSource(CMM_CLIENT*, ULONG, ULONG, ULONG) {}
ULONG QS_SubmitSecondRingBuffer(CMM_CLIENT*, ULONG, ULONG, ULONG, ULONG, LONGLONG*) { return QS_ERR_BAD_PARAMETER; }
