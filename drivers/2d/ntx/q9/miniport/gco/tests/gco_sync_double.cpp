// The controller object's tests run without the miniport core, so nothing can interleave with a
// synchronized routine: it runs at once, with the checks the miniport makes.
#include "gco/gco.h"

BOOLEAN bMPSynchronizeExecution(PVOID handle, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG priority) {
  if (!handle || !routine || priority < 1 || priority > 3) return FALSE;
  return routine(context);
}
