// The outside kernel modules the driver loads by file name: which 3D-layer file a PDEV uses, and the
// entry names of the three modules with the ones each needs.
#pragma once

#include "tq_linkage.h"

#include "win/types.h"

TQ_BEGIN_NAMES

struct MODULE_ENTRY {
  const char* pszName;
  BOOL bRequired;
};

// The 3D/DirectDraw layer: the first matching rule picks the file.
constexpr ULONG MOD3D_OPTION2_FORCE_A = 0x200;       // driver option word 2
constexpr ULONG MOD3D_CAP4_FIRST_GEN = 0x800000;     // capability dword 4
constexpr ULONG MOD3D_CAP4_SECOND_GEN = 0x1000000;
inline const WCHAR* pwszModule3DFile(ULONG flOptions2, ULONG ulCaps4) {
  if (flOptions2 & MOD3D_OPTION2_FORCE_A) return u"Druvanta.dll";
  if (ulCaps4 & MOD3D_CAP4_FIRST_GEN) return u"Druvantb.dll";
  if (ulCaps4 & MOD3D_CAP4_SECOND_GEN) return u"Druvantc.dll";
  return u"Druvanta.dll";
}

constexpr MODULE_ENTRY kModule3DEntries[] = {
    {"bDD4DISPInitDD", TRUE},          {"bDD4DISPEnableDD", TRUE},        {"vDD4DISPSetDDCallBacks", TRUE},
    {"vDD4DISPDisableDD", TRUE},       {"vDD4DISPExitDD", TRUE},          {"pDD4DISPDeriveSurface", TRUE},
    {"bDD4DISPDescribeSurface", TRUE}, {"vDD4DISPResetDxObj", TRUE},      {"vDdHslVideoMemoryAlloc", TRUE},
    {"bDdHslVideoMemoryFree", TRUE},   {"pDdHslQueryDeviceObject", TRUE}, {"bDdHslQueryCIInfo", TRUE},
    {"bDdHslQueryRegistryValue", TRUE}, {"dDdHslEscape", TRUE},           {"vDVDHSLUpdatePDEV", TRUE},
    {"VPEAccessCallback", TRUE},       {"vGDI3DStretchBlt", TRUE},        {"vGDI3DAlphaBlt", TRUE},
    {"vGDI3DGradientFill", TRUE},      {"vGDI3DAATextOut", TRUE},         {"vD3dHslSetDriverCalls", TRUE},
    {"bD3dHslSetDriverCallsEx", TRUE}, {"pDdHslSharedMemCalloc", TRUE},   {"bDdHslSharedMemFree", TRUE},
};
static_assert(sizeof(kModule3DEntries) / sizeof(kModule3DEntries[0]) == 24);

constexpr const WCHAR kCaptureFile[] = u"Kestovin.dll";
constexpr MODULE_ENTRY kCaptureEntries[] = {
    {"VCAMInitEntryPoints", TRUE}, {"ulVCAMEscape", TRUE},         {"bVCAMSetDriverCallsEx", TRUE},
    {"bVCAMInitialize", TRUE},     {"bDisableVCAMByHDevice", TRUE}, {"bDestroyVCAM", TRUE},
    {"ulVCAMGetHeaderVersion", FALSE},
};
static_assert(sizeof(kCaptureEntries) / sizeof(kCaptureEntries[0]) == 7);
constexpr ULONG CAPTURE_BARRED_OPTION2 = 0x8000;

constexpr const WCHAR kOpenGLFile[] = u"Orlapine.dll";
constexpr MODULE_ENTRY kOpenGLEntries[] = {
    {"ulR0OGLEscape", TRUE},    {"bR0OGLSetDriverCallsEx", TRUE}, {"bR0OGLInitialize", TRUE},
    {"bR0OGLCreateWndObj", TRUE}, {"bDisableR0OGL", TRUE},        {"bDestroyR0OGL", TRUE},
};
static_assert(sizeof(kOpenGLEntries) / sizeof(kOpenGLEntries[0]) == 6);
constexpr ULONG OPENGL_BARRED_OPTION2 = 0x4000;

// Loads a module by file name and resolves its entries by name, in table order, into apfn (cEntries
// slots; an optional entry the module lacks stays null). A file that cannot be loaded, or that lacks a
// required entry, is unloaded at once and counts as absent: null, every slot null.
HANDLE hLoadOutsideModule(const WCHAR* pwszFile, const MODULE_ENTRY* pEntries, ULONG cEntries, PVOID* apfn);

TQ_END_NAMES
