// The controller object's tests run without the miniport core, so nothing can interleave with a
// synchronized routine: it runs at once, with the checks the miniport makes, between its watcher's
// Enter and Leave.
#include "gco_sync_double.h"

namespace gco_test {
namespace {
SyncWatch* g_watch = nullptr;
}  // namespace
void WatchSync(SyncWatch* watch) { g_watch = watch; }
}  // namespace gco_test

BOOLEAN bMPSynchronizeExecution(PVOID handle, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG priority) {
  if (!handle || !routine || priority < 1 || priority > 3) return FALSE;
  gco_test::SyncWatch* watch = gco_test::g_watch;
  if (watch) watch->Enter(priority);
  const BOOLEAN result = routine(context);
  if (watch) watch->Leave();
  return result;
}
