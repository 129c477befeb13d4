// Device, client and queue-server routines of the module's parts not built yet: no device can be opened
// and no engine runs, so nothing is set up, moved or freed. A ring reservation behaves as on an engine stopped
// after a hang: it hands out a scratch area that the commit drops, never a null write position. The
// image and the tests both link these.
#include <array>

#include "cmm_services.h"

namespace {

// Room for the largest reservation the default ring (1 MB) could hold. Callers keep reservations well
// below the ring's size; no one reads what is written here.
constexpr ULONG kScratchDwords = 0x40000;
alignas(64) std::array<ULONG, kScratchDwords> g_RingScratch;

void HandOutScratch(PULONG* ppulCursor) {
  if (ppulCursor) *ppulCursor = g_RingScratch.data();
}

}  // namespace

extern "C" {

BOOL CMM_Open(PVOID) { return FALSE; }
PVOID CMM_AllocSystemMemory(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return nullptr; }
BOOL CMM_SetEngineDevice(ULONG_PTR, CMM_CLIENT*, HANDLE) { return FALSE; }
BOOL QS_SetupWindow(ULONG_PTR, CMM_CLIENT*, PVOID) { return FALSE; }
void CMM_DestroyClient(CMM_DEVICE*, CMM_CLIENT*) {}
void CMM_DetachHeadClient(CMM_DEVICE*, CMM_CLIENT*) {}
void CMM_SetHeadClient(CMM_DEVICE*, CMM_CLIENT*) {}
ULONG CMM_Close(CMM_DEVICE*, CMM_CLIENT*) { return 0; }
BOOL CMM_EvictHeadSurfaces(CMM_DEVICE*, CMM_CLIENT*) { return FALSE; }
BOOL CMM_FreeSystemMemory(ULONG_PTR, ULONG_PTR, PVOID, ULONG_PTR) { return FALSE; }
BOOL CMM_SetDisplayMode(CMM_DEVICE*, PVOID, PVOID) { return FALSE; }
void CMM_ProgramDisplaySurface(PVOID) {}
void CMM_TransferClient(CMM_DEVICE*, CMM_CLIENT*, CMM_CLIENT*) {}
void CMM_FreePreserveList(ULONG_PTR, CMM_CLIENT*) {}
void CMM_BuildPreserveList(ULONG_PTR, CMM_CLIENT*) {}
void CMM_SetDisplaySurface(CMM_DEVICE*, CMM_CLIENT*, ULONG, ULONG_PTR) {}
void CMM_SetPendingDisplaySurface(CMM_DEVICE*, CMM_CLIENT*, ULONG, ULONG_PTR) {}
void CMM_SetDisplayParameters(CMM_DEVICE*, CMM_CLIENT*, PVOID) {}
PVOID CMM_MapVideoMemory(CMM_CLIENT*, ULONG_PTR, PVOID, ULONG, HANDLE, ULONG) { return nullptr; }
ULONG CMM_UnmapVideoMemory(CMM_CLIENT*, CMM_DEVICE*, PVOID, HANDLE) { return 0; }
BOOL CMM_CheckSurfacesFit(CMM_DEVICE*, ULONG, PVOID, ULONG) { return FALSE; }
BOOL CMM_TestSurfaceRegisters(CMM_DEVICE*) { return FALSE; }
ULONG CMM_RecordDisplaySize(CMM_DEVICE*, ULONG, ULONG, ULONG, ULONG) { return 0; }


void QS_RestoreEngineState(CMM_DEVICE*, ULONG) {}
void QS_ReconfigureBuffers(PVOID) {}
void QS_QuiesceEngine(CMM_CLIENT*) {}
void QS_AcquireEngine(QS_STATE*, ULONG) {}
void QS_EnableTsInterrupt(CMM_CLIENT*, ULONG) {}
PVOID QS_GetStatusBlock(CMM_DEVICE*) { return nullptr; }
BOOL QS_StartDevice(PVOID, PVOID) { return FALSE; }
void QS_InvalidateContexts(CMM_CLIENT*) {}
void QS_WaitEngineIdle(PVOID, QS_STATE*) {}
void QS_DiscardRingReservation(QS_STATE*) {}
void QS_CommitRing(QS_STATE*, PULONG*) {}
void QS_UpdateContextSwitch(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {}
void QS_CheckDrmSupport(CMM_DEVICE*) {}
void QS_ClientStateControl(CMM_CLIENT*, ULONG) {}
void QS_ResetContextState(CMM_CLIENT*) {}
void QS_ReserveRing(QS_STATE*, ULONG, PULONG* ppulCursor) { HandOutScratch(ppulCursor); }
void QS_ReserveRingRestore(QS_STATE*, ULONG, PULONG* ppulCursor) { HandOutScratch(ppulCursor); }

}  // extern "C"
