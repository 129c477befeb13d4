// The command processor's and interrupt sources' seams as the tests steer them.
#include "cmm_doubles.h"
#include "cmm_surfman.h"

extern "C" {

// Answers the engine-start, engine-flag and interrupt-source calls from the shared handler log
// instead of doing any work. A test sets the log's switches first to choose success or failure,
// then reads the recorded calls; the two engine checks and QS_ReleaseEngine leave no record.
BOOL QS_EngineStartRecorded(CMM_CLIENT*) { return halvicor_test::Handlers().engine_started; }
BOOL QS_AcceptEngineFlags(QS_STATE*, ULONG, const QS_ENGINE_START_RECORD*) { return halvicor_test::Handlers().accept_engine; }
void QS_ReleaseEngine(QS_STATE*) {}
void QS_RestoreEngineState(CMM_DEVICE*, ULONG) { halvicor_test::Record("QS_RestoreEngineState", nullptr); }
void QS_RestartEngine(QS_STATE*) { halvicor_test::Record("QS_RestartEngine", nullptr); }
PVOID QS_CreateTsiSource(QS_STATE*, ULONG ulSource, CMM_CLIENT*, ULONG) {
  halvicor_test::Record("QS_CreateTsiSource", nullptr, nullptr, nullptr, {}, {ulSource});
  // A made source is a bare non-null token with no memory behind it, so it can be passed around
  // but not dereferenced.
  return halvicor_test::Handlers().make_source ? reinterpret_cast<PVOID>(0x5005) : nullptr;
}
BOOL QS_AttachTsiSource(QS_STATE*, PVOID, CMM_CLIENT*, ULONG ulKind) {
  halvicor_test::Record("QS_AttachTsiSource", nullptr, nullptr, nullptr, {}, {ulKind});
  return halvicor_test::Handlers().attach_source;
}
void QS_DestroyTsiSource(QS_STATE*, PVOID, CMM_CLIENT*) { halvicor_test::Record("QS_DestroyTsiSource", nullptr); }
void QS_DisableTsiSource(QS_STATE*, PVOID) { halvicor_test::Record("QS_DisableTsiSource", nullptr); }

}  // extern "C"
