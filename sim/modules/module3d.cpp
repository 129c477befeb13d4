// Stand-in of the 3D/DirectDraw hardware layer (one build, installed under the three file names of the
// layer's generations). It keeps what the driver hands it and offers nothing beyond the primary: no
// DirectDraw heaps or FOURCC formats, no derived surfaces, no video or shared memory, escapes
// unsupported. The drawing entries record their request record and draw nothing yet.
#include "module_common.h"
#include "win/ddraw.h"

using namespace sim::modules;

OUTSIDE_MODULE_STATE_DEFINITION

namespace {
// Indices in the order of the driver's table of this module's entries.
enum : ULONG {
  kInitDD, kEnableDD, kSetDDCallBacks, kDisableDD, kExitDD, kDeriveSurface, kDescribeSurface, kResetDxObj,
  kVideoMemoryAlloc, kVideoMemoryFree, kQueryDeviceObject, kQueryCIInfo, kQueryRegistryValue, kEscape,
  kUpdatePDEV, kVPEAccess, kStretchBlt, kAlphaBlt, kGradientFill, kAATextOut, kSetDriverCalls,
  kSetDriverCallsEx, kSharedMemCalloc, kSharedMemFree,
};
constexpr DWORD kCapsBlt = 0x40;
}  // namespace

extern "C" {

// (PDEV, memory-manager client, miniport, where the context goes, DirectDraw description, FOURCC count, list)
BOOL bDD4DISPInitDD(PVOID pdev, ULONG_PTR, HANDLE, PVOID* ppContext, DD_HALINFO* pHalInfo, DWORD* pcFourCC,
                    DWORD*) {
  if (!Answer(kInitDD, "bDD4DISPInitDD") || !pdev || !ppContext) return FALSE;
  // A context the module already runs for this device is described again, not started twice.
  PVOID context = *ppContext && *static_cast<PVOID*>(*ppContext) == pdev ? *ppContext : StartContext(pdev);
  if (!context) return FALSE;
  *ppContext = context;
  // The driver has described the display; the module adds what it serves: blits, no FOURCC formats.
  if (pHalInfo) {
    pHalInfo->ddCaps.dwSize = sizeof(DDCORECAPS);
    pHalInfo->ddCaps.dwCaps |= kCapsBlt;
  }
  if (pcFourCC) *pcFourCC = 0;
  return TRUE;
}
BOOL bDD4DISPEnableDD(PVOID) { return Answer(kEnableDD, "bDD4DISPEnableDD"); }
void vDD4DISPSetDDCallBacks(PVOID, PVOID, PVOID) { Count(kSetDDCallBacks); }  // installs no callback
void vDD4DISPDisableDD(PVOID) { Count(kDisableDD); }
void vDD4DISPExitDD(PVOID context) {
  Count(kExitDD);
  if (context) EndContext(*static_cast<PVOID*>(context));
}
PVOID pDD4DISPDeriveSurface(PVOID, PVOID, PVOID) {
  Count(kDeriveSurface);
  return nullptr;
}
BOOL bDD4DISPDescribeSurface(PVOID, PVOID, PVOID) {
  Count(kDescribeSurface);
  return FALSE;
}
void vDD4DISPResetDxObj(PVOID, PVOID) { Count(kResetDxObj); }
void vDdHslVideoMemoryAlloc(PVOID, PVOID) { Count(kVideoMemoryAlloc); }
BOOL bDdHslVideoMemoryFree(PVOID, PVOID) {
  Count(kVideoMemoryFree);
  return FALSE;
}
// The device object of kind 1 is the module's context for the device.
PVOID pDdHslQueryDeviceObject(PVOID context, PVOID, ULONG ulKind) {
  Count(kQueryDeviceObject);
  return ulKind == 1 ? context : nullptr;
}
BOOL bDdHslQueryCIInfo(PVOID, PVOID) {
  Count(kQueryCIInfo);
  return FALSE;
}
BOOL bDdHslQueryRegistryValue(PVOID, PVOID, PVOID) {
  Count(kQueryRegistryValue);
  return FALSE;
}
ULONG dDdHslEscape(PVOID, ULONG ulCode, ULONG, PVOID, ULONG, PVOID) {
  Count(kEscape);
  State().ulLastEscape = ulCode;
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
void vDVDHSLUpdatePDEV(PVOID, PVOID, PVOID pdev, PVOID) {
  Count(kUpdatePDEV);
  State().pvUpdatedPdev = pdev;
}
ULONG VPEAccessCallback(PVOID, ULONG, PVOID, ULONG, PVOID) {
  Count(kVPEAccess);
  return OUTSIDE_MODULE_ESCAPE_UNSUPPORTED;
}
void vGDI3DStretchBlt(PVOID, const void* pvRequest) { Record(kStretchBlt, pvRequest); }
void vGDI3DAlphaBlt(PVOID, const void* pvRequest) { Record(kAlphaBlt, pvRequest); }
void vGDI3DGradientFill(PVOID, const void* pvRequest) { Record(kGradientFill, pvRequest); }
void vGDI3DAATextOut(PVOID, const void* pvRequest) { Record(kAATextOut, pvRequest); }
// The old form gets the service record without its size word.
void vD3dHslSetDriverCalls(PVOID pvCalls) {
  Count(kSetDriverCalls);
  State().pvDriverCalls = pvCalls;
  State().ulInterfaceVersion = 0;
}
BOOL bD3dHslSetDriverCallsEx(ULONG ulVersion, PVOID pvCalls) {
  if (!Answer(kSetDriverCallsEx, "bD3dHslSetDriverCallsEx") || !pvCalls) return FALSE;
  State().pvDriverCalls = pvCalls;
  State().ulInterfaceVersion = ulVersion;
  return TRUE;
}
PVOID pDdHslSharedMemCalloc(PVOID, ULONG) {
  Count(kSharedMemCalloc);
  return nullptr;
}
BOOL bDdHslSharedMemFree(PVOID, PVOID) {
  Count(kSharedMemFree);
  return FALSE;
}

}  // extern "C"
