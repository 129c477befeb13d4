// Until the miniport's interrupt path arrives nothing can interleave with the caller: the routine runs
// at once.
#include "gco/gco.h"

BOOLEAN bMPSynchronizeExecution(PVOID handle, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG priority) {
  if (!handle || !routine || priority < 1 || priority > 3) return FALSE;
  return routine(context);
}
