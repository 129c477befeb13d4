// What the whole image shares: the module-wide values (one instance per loaded file, shared by every
// adapter the file serves) and the entry services of the image.
#pragma once

#include <atomic>

#include "cmmqs_services.h"
#include "mp_ioctl.h"
#include "win/winddi.h"

struct CMM_DEVICE;

// Interface revisions a display driver can ask for at mode set.
constexpr ULONG CMM_REVISION_510 = 0x510;
constexpr ULONG CMM_REVISION_500 = 0x500;
constexpr ULONG CMM_INITIAL_SURFACE_HANDLES = 0x2000;

struct CMM_MODULE {
  // The routine the module copies memory blocks with; replaced at every mode set (service 91 answers it).
  std::atomic<PFN_CMM_COPY_MEMORY> pfnCopyMemory;
  // 0x510, lowered once to 0x500 when a driver asks for 0x500 at mode set.
  std::atomic<ULONG> ulRevision;
  ULONG ulSurfaceHandleCapacity;
  // The display driver's two routines (service 17); the latest registration holds for every adapter.
  std::atomic<PFN_CMMQS_QUERY_CLIENT_COUNT> pfnQueryClientCount;
  std::atomic<PFN_CMMQS_ESCAPE_DISPATCH> pfnEscapeDispatch;
  // The lock record of the device opened last.
  std::atomic<MP_SYNC_BLOCK*> pSyncBlock;
  // The location value kept when a recovery finds neither an AGP nor a PCI-GART pool.
  ULONG ulSavedLocationValue;
  // The spin-limited stamp wait's use count (consecutive unretired waits) and its counter sample.
  std::atomic<ULONG> ulSpinLimitUses;
  std::atomic<LONGLONG> llSpinLimitSample;
};
extern CMM_MODULE g_CmmModule;

// Puts the module-wide values back to their state at image load (for a process that loads the module
// more than once; nothing in the module calls it).
void CMM_ResetModuleValues();

// ---- entry services (ids 1, 2, 3, 17 and the reserved ids) ----
extern "C" {
ULONG CMMQS_Initialize();
void CMMQS_Terminate();
ULONG CMMQS_CheckVersion(const CMMQS_VERSION* pVersion);
void CMMQS_RegisterDriverRoutines(const CMMQS_DRIVER_ROUTINES* pRoutines);
ULONG CMMQS_StubReturnZero(ULONG_PTR ulArg1, ULONG_PTR ulArg2);
ULONG QS_StubReturnZero(ULONG_PTR ulArg);
void QS_StubNoOp(ULONG_PTR ulArg);
void QS_StubNoOp2(ULONG_PTR ulArg1, ULONG_PTR ulArg2);
ULONG CMMQS_EscapeNotSupported(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG CMMQS_Escape(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// The image's exports.
__attribute__((visibility("default"))) BOOL DllMain(PVOID pvModule, ULONG ulReason, PVOID pvReserved);
__attribute__((visibility("default"))) PVOID CMMQS_GetProcAddress(ULONG ulServiceId);
}
