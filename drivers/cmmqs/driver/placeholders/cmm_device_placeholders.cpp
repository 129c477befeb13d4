// Device and client routines of the module's parts not built yet: no device can be opened, so nothing
// is set up, moved or freed. The image and the tests both link these.
#include "cmm_services.h"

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

}  // extern "C"
