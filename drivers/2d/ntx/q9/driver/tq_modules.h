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
constexpr bool bSameEntryName(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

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

// No entry of the 3D layer makes it absent by itself: its binding decides (the init entry and one of the
// two set-calls entries are needed; a missing drawing or query entry only leaves its wrapper doing nothing).
constexpr MODULE_ENTRY kModule3DEntries[] = {
    {"bDD4DISPInitDD", FALSE},          {"bDD4DISPEnableDD", FALSE},        {"vDD4DISPSetDDCallBacks", FALSE},
    {"vDD4DISPDisableDD", FALSE},       {"vDD4DISPExitDD", FALSE},          {"pDD4DISPDeriveSurface", FALSE},
    {"bDD4DISPDescribeSurface", FALSE}, {"vDD4DISPResetDxObj", FALSE},      {"vDdHslVideoMemoryAlloc", FALSE},
    {"bDdHslVideoMemoryFree", FALSE},   {"pDdHslQueryDeviceObject", FALSE}, {"bDdHslQueryCIInfo", FALSE},
    {"bDdHslQueryRegistryValue", FALSE}, {"dDdHslEscape", FALSE},           {"vDVDHSLUpdatePDEV", FALSE},
    {"VPEAccessCallback", FALSE},       {"vGDI3DStretchBlt", FALSE},        {"vGDI3DAlphaBlt", FALSE},
    {"vGDI3DGradientFill", FALSE},      {"vGDI3DAATextOut", FALSE},         {"vD3dHslSetDriverCalls", FALSE},
    {"bD3dHslSetDriverCallsEx", FALSE}, {"pDdHslSharedMemCalloc", FALSE},   {"bDdHslSharedMemFree", FALSE},
};
static_assert(sizeof(kModule3DEntries) / sizeof(kModule3DEntries[0]) == 24);

constexpr const WCHAR kCaptureFile[] = u"Kestovin.dll";
// In the order they are resolved.
constexpr MODULE_ENTRY kCaptureEntries[] = {
    {"VCAMInitEntryPoints", TRUE},     {"ulVCAMEscape", TRUE},          {"bVCAMSetDriverCallsEx", TRUE},
    {"bVCAMInitialize", TRUE},         {"ulVCAMGetHeaderVersion", FALSE}, {"bDisableVCAMByHDevice", TRUE},
    {"bDestroyVCAM", TRUE},
};
static_assert(sizeof(kCaptureEntries) / sizeof(kCaptureEntries[0]) == 7);
enum CAPTURE_ENTRY : ULONG {
  CAPTURE_INIT_ENTRY_POINTS,
  CAPTURE_ESCAPE,
  CAPTURE_SET_DRIVER_CALLS_EX,
  CAPTURE_INITIALIZE,
  CAPTURE_GET_HEADER_VERSION,
  CAPTURE_DISABLE,
  CAPTURE_DESTROY,
  CAPTURE_ENTRIES
};
static_assert(CAPTURE_ENTRIES == sizeof(kCaptureEntries) / sizeof(kCaptureEntries[0]) &&
              bSameEntryName(kCaptureEntries[CAPTURE_GET_HEADER_VERSION].pszName, "ulVCAMGetHeaderVersion") &&
              bSameEntryName(kCaptureEntries[CAPTURE_DISABLE].pszName, "bDisableVCAMByHDevice") &&
              bSameEntryName(kCaptureEntries[CAPTURE_DESTROY].pszName, "bDestroyVCAM"));
constexpr ULONG CAPTURE_BARRED_OPTION2 = 0x8000;

constexpr const WCHAR kOpenGLFile[] = u"Orlapine.dll";
constexpr MODULE_ENTRY kOpenGLEntries[] = {
    {"ulR0OGLEscape", TRUE},    {"bR0OGLSetDriverCallsEx", TRUE}, {"bR0OGLInitialize", TRUE},
    {"bR0OGLCreateWndObj", TRUE}, {"bDisableR0OGL", TRUE},        {"bDestroyR0OGL", TRUE},
};
static_assert(sizeof(kOpenGLEntries) / sizeof(kOpenGLEntries[0]) == 6);
enum OPENGL_ENTRY : ULONG {
  OPENGL_ESCAPE_ENTRY,
  OPENGL_SET_DRIVER_CALLS_EX,
  OPENGL_INITIALIZE,
  OPENGL_CREATE_WNDOBJ,
  OPENGL_DISABLE,
  OPENGL_DESTROY,
  OPENGL_ENTRIES
};
static_assert(OPENGL_ENTRIES == sizeof(kOpenGLEntries) / sizeof(kOpenGLEntries[0]) &&
              bSameEntryName(kOpenGLEntries[OPENGL_CREATE_WNDOBJ].pszName, "bR0OGLCreateWndObj") &&
              bSameEntryName(kOpenGLEntries[OPENGL_DESTROY].pszName, "bDestroyR0OGL"));
constexpr ULONG OPENGL_BARRED_OPTION2 = 0x4000;

// Resolves a loaded module's entries by name, in table order, into apfn (cEntries slots; an optional entry
// the module lacks stays null). FALSE when a required entry is missing: the caller unloads the module.
BOOL bResolveModuleEntries(HANDLE hImage, const MODULE_ENTRY* pEntries, ULONG cEntries, PVOID* apfn);

// Loads a module by file name and resolves its entries (bResolveModuleEntries). A file that cannot be
// loaded, or that lacks a required entry, is unloaded at once and counts as absent: null, every slot null.
HANDLE hLoadOutsideModule(const WCHAR* pwszFile, const MODULE_ENTRY* pEntries, ULONG cEntries, PVOID* apfn);

TQ_END_NAMES
