// The capture module (bound once for the driver, started per PDEV) and the kernel OpenGL module
// (bound per PDEV): their binding, start, disable and destroy, and the callbacks they use.
#pragma once

#include "tq_linkage.h"
#include "outside_calls.h"
#include "tq_pdev.h"

TQ_BEGIN_NAMES

// The driver-wide capture binding.
struct CAPTURE_MODULE_RECORD {
  ULONG cjSize;
  ULONG cRefs;  // loads not yet matched by an unload
  PVOID pfnInitEntryPoints;
  PVOID pfnEscape;
  PVOID pfnSetDriverCallsEx;
  PVOID pfnInitialize;
  PVOID pfnGetHeaderVersion;  // optional: present, the per-device start runs at surface enable
  PVOID pfnDisable;
  PVOID pfnDestroy;
  HANDLE hImage;
};
extern CAPTURE_MODULE_RECORD g_capture;

constexpr ULONG TAG_CAPTURE = 24;
constexpr ULONG TAG_OPENGL = 25;

BOOL bLoadCaptureModule();
void vUnloadCaptureModule();
BOOL bCaptureBound();
// TRUE when the capture module is loaded and the PDEV may use it.
BOOL bCaptureServes(const PDEV* ppdev);
// Where the per-device start runs: at surface enable when the module reports its header version, else at
// DrvGetDirectDrawInfo.
BOOL bCaptureStartsAtSurfaceEnable();
BOOL bInitCapturePDEV(PDEV* ppdev);
BOOL bCallCaptureHook(PDEV* ppdev);
BOOL bDisableCaptureForPDEV(PDEV* ppdev);
PVOID pvCaptureInitEntryPoints();
ULONG ulCaptureEscape(PDEV* ppdev, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

BOOL bLoadOpenGLModule(PDEV* ppdev);
BOOL bInitOpenGLModule(PDEV* ppdev);
BOOL bDestroyOpenGLModule(PDEV* ppdev);
BOOL bDisableOpenGLForPDEV(PDEV* ppdev);
void vUnloadOpenGLModule(PDEV* ppdev);
ULONG ulOpenGLEscape(PDEV* ppdev, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// The module's window entry: TRUE when it took the window.
BOOL bOpenGLCreateWndObj(PDEV* ppdev, SURFOBJ* pso, ULONG_PTR ulWindow);

// Callbacks.
ULONG pvGetAdapterCaptureData(PVOID pdev);
ULONG pvGetAdapterOpenGLData(PVOID pdev);
BOOL bQueryCaptureInfo(PVOID pdev, CAPTURE_DEVICE_INFO* pInfo);
PVOID pvCaptureAllocMem(PVOID pdev, ULONG cj);
BOOL bCaptureFreeMem(PVOID pdev, PVOID pv);
PVOID pvOpenGLAllocMem(PVOID pdev, ULONG cj);
BOOL bOpenGLFreeMem(PVOID pdev, PVOID pv);

TQ_END_NAMES
