// The capture and kernel OpenGL modules from the driver's side: loading by file name, the records
// handed to them, their per-device start and end, and what the driver does with their answers.
#include "tq_capture_ogl.h"

#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_module3d.h"
#include "tq_mm.h"
#include "tq_modules.h"
#include "tq_svctable.h"
#include "win/winddi.h"

// Binds two outside modules and calls them through untyped entry pointers cast to the signatures
// declared below. Capture has one driver-wide record with a load count, while OpenGL has a record
// and a callback table inside each PDEV. Loading must come first, since it fills the entries; the
// init routine then hands over the callback table and calls the module's initialize entry. Escapes
// are forwarded to a module, and a particular answer to the destroy code makes the driver run that
// module's destroy path. The callbacks get the PDEV back as a bare pointer and answer from it or
// its adapter.
TQ_BEGIN_NAMES
CAPTURE_MODULE_RECORD g_capture{};
TQ_END_NAMES

namespace {

// Ten four-byte fields of CAPTURE_MODULE_RECORD make 40 where pointers are 32 bits wide. It is a
// literal, so it does not follow a change to the record.
constexpr ULONG kModuleRecordSize = 40;

using PfnSetCaptureCalls = BOOL (*)(CAPTURE_CALLS*);
using PfnDeviceCall = BOOL (*)(PVOID pdev, ULONG_PTR hClient, ULONG ulRole, PULONG pulWord);
using PfnModuleEscape = ULONG (*)(PVOID pdev, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
using PfnSetOpenGLCalls = BOOL (*)(DRIVER_CALLS*, ULONG (*)(PVOID));
using PfnOpenGLInitialize = BOOL (*)(PVOID pdev, ULONG_PTR hClient, ULONG ulRole, PULONG pulWord, PVOID pvPosition);
using PfnCreateWndObj = BOOL (*)(PVOID pdev, SURFOBJ* pso, ULONG_PTR ulWindow);

// Static because the module is given its address, which must outlive bInitCapturePDEV. Each PDEV's
// start refills it with the same values, so nothing that differs by PDEV belongs here.
CAPTURE_CALLS g_captureCalls{};

// The records' entry fields in the order of the entry tables.
constexpr PVOID CAPTURE_MODULE_RECORD::*kCaptureSlots[CAPTURE_ENTRIES] = {
    &CAPTURE_MODULE_RECORD::pfnInitEntryPoints, &CAPTURE_MODULE_RECORD::pfnEscape,
    &CAPTURE_MODULE_RECORD::pfnSetDriverCallsEx, &CAPTURE_MODULE_RECORD::pfnInitialize,
    &CAPTURE_MODULE_RECORD::pfnGetHeaderVersion, &CAPTURE_MODULE_RECORD::pfnDisable,
    &CAPTURE_MODULE_RECORD::pfnDestroy};
// Slot i receives apfn[i], and the fields are all PVOID, so a swapped pair would still compile and
// be called with the wrong signature.
constexpr PVOID OGL_MODULE_RECORD::*kOpenGLSlots[OPENGL_ENTRIES] = {
    &OGL_MODULE_RECORD::pfnEscape,       &OGL_MODULE_RECORD::pfnSetDriverCallsEx, &OGL_MODULE_RECORD::pfnInitialize,
    &OGL_MODULE_RECORD::pfnCreateWndObj, &OGL_MODULE_RECORD::pfnDisable,          &OGL_MODULE_RECORD::pfnDestroy};

// What both modules are handed of a PDEV: the device itself, its view's role byte and its memory client.
PDEV* OutsidePdev(PVOID pv) { return static_cast<PDEV*>(pv); }
// A missing role byte reads as 0, the same as a stored role of 0.
ULONG OutsideRole(PDEV* p) {
  UCHAR* role = pucRoleByte(p);
  return role ? *role : 0;
}
ULONG_PTR OutsideClient(PDEV* p) { return reinterpret_cast<ULONG_PTR>(p->hMemClient); }
// Hands out the word's address, not its value; pvGetAdapterCaptureData reads the same word. Null
// without an adapter.
PULONG CaptureWord(PDEV* p) { return p->pAdapter ? &p->pAdapter->ulCaptureWord : nullptr; }
PULONG OpenGLWord(PDEV* p) { return p->pAdapter ? &p->pAdapter->ulOpenGLWord : nullptr; }
// The bar is per PDEV: the module can be loaded and serving others while this one may not use it.
bool CaptureBarred(const PDEV* p) { return (p->aflDriverOptions[1] & CAPTURE_BARRED_OPTION2) != 0; }

ULONG ulOutsideModuleEscapeCall(PVOID pdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulModuleEscape(OutsidePdev(pdev), iEsc, cjIn, pvIn, cjOut, pvOut);
}
// Unlike the escape call above, the first argument here is a surface, not a PDEV.
ULONG ulOutsideEscapeDispatchCall(PVOID pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulRegisteredEscape(static_cast<SURFOBJ*>(pso), iEsc, cjIn, pvIn, cjOut, pvOut);
}

// The table's free slot takes the device as an integer, so this only converts and forwards.
BOOL OpenGLFree(ULONG_PTR pdev, PVOID pv) { return bOpenGLFreeMem(reinterpret_cast<PVOID>(pdev), pv); }

}  // namespace

TQ_BEGIN_NAMES

// ---- capture ----
BOOL bLoadCaptureModule() {
  // Later loads just count. After two loads cRefs is 2; the first unload leaves 1 and the image in
  // place, the second releases it.
  if (g_capture.hImage) {
    g_capture.cRefs++;
    return TRUE;
  }
  g_capture = CAPTURE_MODULE_RECORD{};
  // A file that is not there, or that lacks a required entry, is absent: nothing stays loaded.
  PVOID apfn[CAPTURE_ENTRIES];
  HANDLE h = hLoadOutsideModule(kCaptureFile, kCaptureEntries, CAPTURE_ENTRIES, apfn);
  if (!h) return FALSE;
  g_capture.hImage = h;
  g_capture.cRefs = 1;
  g_capture.cjSize = kModuleRecordSize;
  for (ULONG i = 0; i < CAPTURE_ENTRIES; ++i) g_capture.*kCaptureSlots[i] = apfn[i];
  return TRUE;
}

void vUnloadCaptureModule() {
  // Without this test an unmatched unload would wrap the unsigned count from 0 to its maximum.
  if (g_capture.cRefs == 0) return;
  if (--g_capture.cRefs == 0 && g_capture.hImage) {
    EngUnloadImage(g_capture.hImage);
    // Clearing also nulls the entry pointers, which the disable and escape routines test instead
    // of hImage.
    g_capture = CAPTURE_MODULE_RECORD{};
  }
}

BOOL bCaptureBound() { return g_capture.hImage != nullptr; }
BOOL bCaptureServes(const PDEV* p) { return bCaptureBound() && !CaptureBarred(p); }
// Only the presence of the entry matters; it is not called here.
BOOL bCaptureStartsAtSurfaceEnable() { return bCaptureBound() && g_capture.pfnGetHeaderVersion != nullptr; }
PVOID pvCaptureInitEntryPoints() { return g_capture.pfnInitEntryPoints; }

BOOL bInitCapturePDEV(PDEV* p) {
  if (!bCaptureServes(p)) return FALSE;
  g_captureCalls = CAPTURE_CALLS{};
  g_captureCalls.pfnFillServiceTable = ulFillServiceTable;
  g_captureCalls.pfnEscapeDispatch = ulOutsideEscapeDispatchCall;
  g_captureCalls.pfnEngAllocMem = reinterpret_cast<PVOID>(&EngAllocMem);
  g_captureCalls.pfnEngFreeMem = reinterpret_cast<PVOID>(&EngFreeMem);
  g_captureCalls.pfnAllocMem = pvCaptureAllocMem;
  g_captureCalls.pfnFreeMem = bCaptureFreeMem;
  g_captureCalls.pfnGetAdapterData = pvGetAdapterCaptureData;
  g_captureCalls.pfnQueryCaptureInfo = bQueryCaptureInfo;
  g_captureCalls.ulSizeWord = CAPTURE_CALLS_SIZE_WORD;
  // The module gets its callbacks before initialize runs, and a refusal here ends the start
  // without calling initialize.
  if (!reinterpret_cast<PfnSetCaptureCalls>(g_capture.pfnSetDriverCallsEx)(&g_captureCalls)) return FALSE;
  return reinterpret_cast<PfnDeviceCall>(g_capture.pfnInitialize)(p, OutsideClient(p), OutsideRole(p), CaptureWord(p));
}

// Runs the module's destroy entry for one PDEV. A module without that entry counts as success. The
// image stays loaded, because other PDEVs share it and only the load count decides its release.
BOOL bCallCaptureHook(PDEV* p) {
  if (!bCaptureServes(p)) return FALSE;
  if (!g_capture.pfnDestroy) return TRUE;
  return reinterpret_cast<PfnDeviceCall>(g_capture.pfnDestroy)(p, OutsideClient(p), OutsideRole(p), CaptureWord(p));
}

BOOL bDisableCaptureForPDEV(PDEV* p) {
  // No separate loaded test is needed: an unbound record is all zero, so its entry is null.
  if (CaptureBarred(p) || !g_capture.pfnDisable) return FALSE;
  return reinterpret_cast<PfnDeviceCall>(g_capture.pfnDisable)(p, OutsideClient(p), OutsideRole(p), CaptureWord(p));
}

ULONG ulCaptureEscape(PDEV* p, ULONG code, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (CaptureBarred(p) || !g_capture.pfnEscape) return CAPTURE_ESCAPE_REFUSED;
  const ULONG r = reinterpret_cast<PfnModuleEscape>(g_capture.pfnEscape)(p, code, cjIn, pvIn, cjOut, pvOut);
  // Both the destroy code and this particular answer are needed. The hook's own result is dropped
  // and the caller still sees the module's answer.
  if (code == CAPTURE_ESCAPE_DESTROY && r == CAPTURE_ESCAPE_DESTROY_ME) bCallCaptureHook(p);
  return r;
}

// Returns the word's value, despite the prefix; 0 covers a null device and a missing adapter as
// well as a stored 0.
ULONG pvGetAdapterCaptureData(PVOID pdev) {
  PDEV* p = OutsidePdev(pdev);
  return p && p->pAdapter ? p->pAdapter->ulCaptureWord : 0;
}
ULONG pvGetAdapterOpenGLData(PVOID pdev) {
  PDEV* p = OutsidePdev(pdev);
  return p && p->pAdapter ? p->pAdapter->ulOpenGLWord : 0;
}

BOOL bQueryCaptureInfo(PVOID pdev, CAPTURE_DEVICE_INFO* d) {
  PDEV* p = OutsidePdev(pdev);
  // The caller sets cjSize beforehand. It is a minimum, so a larger structure is accepted.
  if (!p || !d || d->cjSize < CAPTURE_DEVICE_INFO_SIZE) return FALSE;
  d->pulRegisters = p->pulRegisters;
  d->ulStat4 = p->stats[4];
  // Without an adapter these six fields keep whatever the caller left in them, and the query still
  // succeeds.
  if (const MP_SHARED_ADAPTER* a = p->pAdapter) {
    d->ulChipFamily = a->ulChipFamily;
    d->ulAsicValue = a->ulAsicValue;
    d->ulLibraryParam12 = a->ulLibraryParam12;
    d->ullMemorySize = a->ullMemorySize;
    d->ulBusFlags = a->ulBusFlags;
    d->ulBusValue = a->ulBusValue;
  }
  d->flCpu = p->flCpu;
  d->flCpu2 = p->flCpu2;
  static_assert(sizeof d->aulCpuWords == CPU_REPORTED_WORDS * sizeof(ULONG));
  bReportedCpuWords(p, d->aulCpuWords);
  return TRUE;
}

// Allocation and release must use the same tag, so memory from this routine goes back through
// bCaptureFreeMem and not through the OpenGL pair.
PVOID pvCaptureAllocMem(PVOID pdev, ULONG cj) { return pdev ? pvAllocDriverMem(OutsidePdev(pdev), cj, TAG_CAPTURE) : nullptr; }
BOOL bCaptureFreeMem(PVOID pdev, PVOID pv) {
  if (!pdev || !pv) return FALSE;
  vFreeDriverMem(OutsidePdev(pdev), pv, TAG_CAPTURE);
  return TRUE;
}
PVOID pvOpenGLAllocMem(PVOID pdev, ULONG cj) { return pdev ? pvAllocDriverMem(OutsidePdev(pdev), cj, TAG_OPENGL) : nullptr; }
BOOL bOpenGLFreeMem(PVOID pdev, PVOID pv) {
  if (!pdev || !pv) return FALSE;
  vFreeDriverMem(OutsidePdev(pdev), pv, TAG_OPENGL);
  return TRUE;
}

// ---- kernel OpenGL ----
BOOL bLoadOpenGLModule(PDEV* p) {
  if (p->aflDriverOptions[1] & OPENGL_BARRED_OPTION2) return FALSE;
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.hImage) {
    m.hImage = EngLoadImage(const_cast<LPWSTR>(kOpenGLFile));
    if (!m.hImage) return FALSE;
  }
  // An image the PDEV holds already is kept and its entries resolved again.
  m.cjSize = kModuleRecordSize;
  PVOID apfn[OPENGL_ENTRIES];
  // Entries land in a local array first, so the record never holds a partial set. On failure the
  // image is unloaded even if the PDEV held it before this call.
  if (!bResolveModuleEntries(m.hImage, kOpenGLEntries, OPENGL_ENTRIES, apfn)) {
    vUnloadOpenGLModule(p);
    return FALSE;
  }
  for (ULONG i = 0; i < OPENGL_ENTRIES; ++i) m.*kOpenGLSlots[i] = apfn[i];
  return TRUE;
}

BOOL bInitOpenGLModule(PDEV* p) {
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.hImage || !m.pfnSetDriverCallsEx || !m.pfnInitialize) return FALSE;
  // Each PDEV's table is its own: what it holds differs by PDEV (the capture entry a barred PDEV withholds).
  DRIVER_CALLS& c = p->oglCalls;
  // Zeroed first so that slots not assigned below read as null instead of keeping values from an
  // earlier start.
  c = DRIVER_CALLS{};
  c.ulSizeWord = DRIVER_CALLS_SIZE_WORD;
  c.Escape = ulOutsideModuleEscapeCall;
  c.pfnFillServiceTable = ulFillServiceTable;
  c.pfnEngAllocMem = reinterpret_cast<PVOID>(&EngAllocMem);
  c.pfnEngFreeMem = reinterpret_cast<PVOID>(&EngFreeMem);
  c.pfnAllocMem = pvOpenGLAllocMem;
  c.pfnFreeMem = OpenGLFree;
  c.ServiceEntry = ulOutsideEscapeDispatchCall;
  vFillMemoryManagerCalls(&c);
  c.pvSyncBlock = g_pSyncBlock;
  // Also null while capture is not loaded, since the cleared record supplies it. Capture must
  // therefore be bound before this point for OpenGL to receive the entry.
  c.pfnCaptureInitEntryPoints = CaptureBarred(p) ? nullptr : pvCaptureInitEntryPoints();
  c.pfnQueryDriverObject = bQueryDriverObject;
  // The second argument lets the module fetch the adapter's OpenGL word itself; initialize below
  // gets that word's address.
  if (!reinterpret_cast<PfnSetOpenGLCalls>(m.pfnSetDriverCallsEx)(&c, pvGetAdapterOpenGLData)) return FALSE;
  return reinterpret_cast<PfnOpenGLInitialize>(m.pfnInitialize)(p, OutsideClient(p), OutsideRole(p), OpenGLWord(p), &p->xDesktop);
}

// If the module refuses to be destroyed, the image and record stay as they were and FALSE is
// returned. With no destroy entry the image is unloaded at once.
BOOL bDestroyOpenGLModule(PDEV* p) {
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.hImage) return FALSE;
  BOOL r = TRUE;
  if (m.pfnDestroy) {
    r = reinterpret_cast<PfnDeviceCall>(m.pfnDestroy)(p, OutsideClient(p), OutsideRole(p), OpenGLWord(p));
    if (!r) return FALSE;
  }
  vUnloadOpenGLModule(p);
  return r;
}

BOOL bDisableOpenGLForPDEV(PDEV* p) {
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.hImage || !m.pfnDisable) return FALSE;
  return reinterpret_cast<PfnDeviceCall>(m.pfnDisable)(p, OutsideClient(p), OutsideRole(p), OpenGLWord(p));
}

void vUnloadOpenGLModule(PDEV* p) {
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.hImage) return;
  EngUnloadImage(m.hImage);
  // With the record cleared, later calls into the module stop at their null tests, and a second
  // unload returns early.
  m = OGL_MODULE_RECORD{};
}

ULONG ulOpenGLEscape(PDEV* p, ULONG code, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  OGL_MODULE_RECORD& m = p->oglModule;
  if (!m.pfnEscape) return OPENGL_ESCAPE_NONE;
  const ULONG r = reinterpret_cast<PfnModuleEscape>(m.pfnEscape)(p, code, cjIn, pvIn, cjOut, pvOut);
  // An answer of 1 to the destroy code unloads the module and clears m, so nothing after this may
  // call through it; r was saved beforehand.
  if (code == OPENGL_ESCAPE_DESTROY && r == 1) bDestroyOpenGLModule(p);
  return r;
}

BOOL bOpenGLCreateWndObj(PDEV* p, SURFOBJ* pso, ULONG_PTR ulWindow) {
  OGL_MODULE_RECORD& m = p->oglModule;
  // The bar is tested again here, so a held image alone does not let a barred PDEV offer windows.
  if (!m.hImage || !m.pfnCreateWndObj || (p->aflDriverOptions[1] & OPENGL_BARRED_OPTION2)) return FALSE;
  return reinterpret_cast<PfnCreateWndObj>(m.pfnCreateWndObj)(p, pso, ulWindow);
}

TQ_END_NAMES
