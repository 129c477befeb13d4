// Time-stamp interrupt sources are not built yet: no source to test the engine's interrupt with.
#include "qs_revival.h"

BOOL QS_TsiArmForTest(QS_STATE*) { return FALSE; }
PULONG QS_TsiAppendInterrupt(QS_STATE*, PULONG p) { return p; }
void QS_TsiDisarmAfterTest(QS_STATE*) {}
