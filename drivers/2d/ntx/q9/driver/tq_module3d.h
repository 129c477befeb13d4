// The 3D/DirectDraw module: its per-PDEV record, the binding that hands it DRIVER_CALLS, the call
// wrappers the driver's drawing and DirectDraw paths use, and the callbacks the module calls back.
#pragma once

#include "tq_linkage.h"
#include "outside_calls.h"
#include "tq_pdev.h"
#include "win/ddraw.h"

TQ_BEGIN_NAMES

using PFN_3D_INIT_DD = BOOL (*)(PVOID pdev, ULONG_PTR hClient, HANDLE hMiniport, PVOID* ppContext,
                                DD_HALINFO* pHalInfo, DWORD* pcFourCC, DWORD* pFourCC);
using PFN_3D_CONTEXT_BOOL = BOOL (*)(PVOID pContext);
using PFN_3D_CONTEXT_VOID = void (*)(PVOID pContext);
using PFN_3D_SET_DD_CALLBACKS = void (*)(PVOID pContext, DD_CALLBACKS* pCallBacks,
                                         DD_SURFACECALLBACKS* pSurfaceCallBacks);
using PFN_3D_DERIVE = PVOID (*)(PVOID pContext, PVOID pvDirectDraw, PVOID pvSurface);
using PFN_3D_DESCRIBE = BOOL (*)(PVOID pContext, PVOID pvSurface, PVOID pvDescription);
using PFN_3D_RESET_DX = void (*)(PVOID pContext, PVOID pOtherContext);
using PFN_3D_QUERY_DEVICE_OBJECT = PVOID (*)(PVOID pContext, PVOID pdev, ULONG ulKind);
using PFN_3D_UPDATE_PDEV = void (*)(PVOID pContext, PVOID pvDeviceObject, PVOID pdev, PVOID pContext2);
using PFN_3D_VPE_ACCESS = ULONG (*)(PVOID pContext, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
using PFN_3D_DRAW = void (*)(PVOID pContext, const void* pvRequest);
using PFN_3D_SET_DRIVER_CALLS = void (*)(PVOID pvCallsFromSecondSlot);
using PFN_3D_SET_DRIVER_CALLS_EX = BOOL (*)(ULONG ulVersion, DRIVER_CALLS* pCalls);

// The per-PDEV record (driver memory, tag TAG_MODULE_RECORD), entries in the module's order.
struct MODULE3D_RECORD {
  ULONG cjSize;  // sizeof(MODULE3D_RECORD)
  PDEV* ppdev;
  HANDLE hImage;
  PFN_3D_INIT_DD pfnInitDD;
  PFN_3D_CONTEXT_BOOL pfnEnableDD;
  PFN_3D_SET_DD_CALLBACKS pfnSetDDCallBacks;
  PFN_3D_CONTEXT_VOID pfnDisableDD;
  PFN_3D_CONTEXT_VOID pfnExitDD;
  PFN_3D_DERIVE pfnDeriveSurface;
  PVOID pfnVideoMemoryAlloc;
  PVOID pfnVideoMemoryFree;
  PFN_3D_QUERY_DEVICE_OBJECT pfnQueryDeviceObject;
  PVOID pfnQueryCIInfo;
  PVOID pfnQueryRegistryValue;
  PVOID pfnEscape;
  PFN_3D_UPDATE_PDEV pfnUpdatePDEV;
  PFN_3D_VPE_ACCESS pfnVPEAccess;
  PFN_3D_RESET_DX pfnResetDxObj;
  PFN_3D_DRAW pfnStretchBlt;
  PFN_3D_DRAW pfnAlphaBlt;
  PFN_3D_DRAW pfnGradientFill;
  PFN_3D_DRAW pfnAATextOut;
  PFN_3D_DESCRIBE pfnDescribeSurface;
};
constexpr ULONG TAG_MODULE_RECORD = 15;

// Driver-wide entries of the last binding.
struct MODULE3D_SHARED {
  PFN_3D_SET_DRIVER_CALLS pfnSetDriverCalls;
  PFN_3D_SET_DRIVER_CALLS_EX pfnSetDriverCallsEx;
  PVOID pfnSharedMemCalloc;
  PVOID pfnSharedMemFree;
};
extern MODULE3D_SHARED g_module3D;

inline MODULE3D_RECORD* pModule3D(const PDEV* ppdev) { return static_cast<MODULE3D_RECORD*>(ppdev->pModule3D); }
// The engine offset of video memory's first byte, as the module's drawing requests carry it: the
// primary's engine offset less its offset in video memory (0 without a primary).
ULONG ulModuleVideoBase(PDEV* ppdev);
// A surface as the module's drawing requests name it: engine offset, tiling, pitch in pixels, its height in
// rows, its engine format code (the rectangle left empty). FALSE (the engine draws) when the entry is not
// bound, the module's context has not started, or the entry does not draw the format: the entries drawing on
// the processor (`bProcessor`) take 5-6-5 and 8-8-8 only.
// Whether the 3D module can draw now through its record's drawing entry `entry`: bound, with that entry,
// and with the context its drawing entries take (a module bound again by the escape has none until
// DirectDraw starts it). Every drawing path asks this before it hands the module a request.
BOOL bModule3DDraws(const PDEV* ppdev, PFN_3D_DRAW MODULE3D_RECORD::*entry);
BOOL bModuleSurface(PDEV* ppdev, PFN_3D_DRAW pfnEntry, const ALLOC_RECORD* pAlloc, BOOL bProcessor,
                    GDI3D_STRETCH_SURFACE* pOut);

BOOL bLoad3DModuleImage(MODULE3D_RECORD* pRecord);
BOOL bBind3DModule(PDEV* ppdev);
BOOL bInit3DModule(PDEV* ppdev, DD_HALINFO* pHalInfo, DWORD* pcFourCC, DWORD* pFourCC);
BOOL bUnload3DModule(PDEV* ppdev);
HANDLE pvDetach3DImage(PDEV* ppdev);

// Wrappers: no record or entry: nothing done, 0.
BOOL bCall3DEnableDD(PDEV* ppdev);
void vCall3DSetDDCallBacks(PDEV* ppdev, DD_CALLBACKS* pCallBacks, DD_SURFACECALLBACKS* pSurfaceCallBacks);
void vCall3DDisableDD(PDEV* ppdev);
void vCall3DExitDD(PDEV* ppdev);
PVOID pCall3DDeriveSurface(PDEV* ppdev, PVOID pvDirectDraw, PVOID pvSurface);
BOOL bCall3DDescribeSurface(PDEV* ppdev, PVOID pvSurface, PVOID pvDescription);
PVOID pCall3DQueryDeviceObject(PDEV* ppdev, ULONG ulKind);
ULONG ulCall3DVPEAccess(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);  // 5 without the entry
void vCall3DUpdatePDEV(PDEV* ppdev, PVOID pvDeviceObject);
void vCall3DResetDxObj(PDEV* ppdev, PVOID pOtherContext);
// A head leaving the screen hands the 3D module's current head over to its partner.
void vUpdatePartnerHead(PDEV* ppdev);
// The module's drawing entries with a request record (nothing done without the module or the entry).
void vCall3DStretchBlt(PDEV* ppdev, const void* pvRequest);
void vCall3DAlphaBlt(PDEV* ppdev, const void* pvRequest);
void vCall3DGradientFill(PDEV* ppdev, const void* pvRequest);
void vCall3DAATextOut(PDEV* ppdev, const void* pvRequest);

// Callbacks of DRIVER_CALLS.
PVOID pvGet3DContext(PVOID pdev);
HANDLE hGetMiniportHandle(PVOID pdev);
PVOID pvGetModuleData(PVOID pdev);
void vSetModuleData(PVOID pdev, PVOID pvValue);
ULONG_PTR pvGetPrimarySurface(PVOID pdev);
ULONG ulGetObjectFlags(PVOID pvObject);
PVOID pvDrvCallsAllocMem(PVOID pdev, ULONG cj);
BOOL vDrvCallsFreeMem(ULONG_PTR ulFlag, PVOID pv);
void vRetireSurfacesByKey(PVOID pdev, ULONG_PTR ulKey);
ULONG bQueryDriverObject(PVOID pdev, ULONG ulKind, ULONG_PTR* pulOut);

// DirectDraw pixel format -> driver format code, -1 for a format the driver does not know.
ULONG ulDDFormatCode(const DDPIXELFORMAT* pFormat);
DWORD ulDdMapMemory(PDD_MAPMEMORYDATA pData);
// The memory manager's routines every outside module is handed, in the record's order.
void vFillMemoryManagerCalls(DRIVER_CALLS* c);

TQ_END_NAMES

TQ_BEGIN_NAMES
BOOL DrvGetDirectDrawInfo(DHPDEV dhpdev, DD_HALINFO* pHalInfo, DWORD* pdwNumHeaps, VIDEOMEMORY* pvmList,
                          DWORD* pdwNumFourCC, DWORD* pdwFourCC);
BOOL DrvEnableDirectDraw(DHPDEV dhpdev, DD_CALLBACKS* pCallBacks, DD_SURFACECALLBACKS* pSurfaceCallBacks,
                         DD_PALETTECALLBACKS* pPaletteCallBacks);
void DrvDisableDirectDraw(DHPDEV dhpdev);
TQ_END_NAMES
