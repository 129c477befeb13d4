// Binding of the 3D/DirectDraw module: the record of its entries per PDEV, the call record the driver
// hands it, the wrappers every caller goes through and the callbacks the module uses.
#include "tq_module3d.h"

#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_mm.h"
#include "tq_modules.h"
#include "tq_placeholders.h"
#include "tq_svctable.h"
#include "win/winddi.h"

// An optional 3D module is loaded per PDEV and tied to the driver in both directions: its entries
// are looked up by name into a record, and it receives a table of driver functions it may call
// back. bInit3DModule binds the image, hands over the table and starts the module; bUnload3DModule
// undoes this. Between the two, the driver calls the module through wrappers that do nothing, or
// return a fixed value, when the record or entry is absent. The table and a few entry pointers are
// shared by the whole driver, while record and context belong to one PDEV.
TQ_BEGIN_NAMES
MODULE3D_SHARED g_module3D{};
TQ_END_NAMES

namespace {

// The module is given this object's address, so it has static lifetime; each bind fills it afresh.
DRIVER_CALLS g_calls{};

// The module's entry names are the one table of the outside modules' names (tq_modules.h); these are
// their places in it.
enum : ULONG {
  // The order must follow kModule3DEntries, because each value is used as an index into it.
  // E3D_ENTRIES counts them.
  E3D_INIT_DD = 0, E3D_ENABLE_DD, E3D_SET_DD_CALLBACKS, E3D_DISABLE_DD, E3D_EXIT_DD, E3D_DERIVE_SURFACE,
  E3D_DESCRIBE_SURFACE, E3D_RESET_DX_OBJ, E3D_VIDEO_MEMORY_ALLOC, E3D_VIDEO_MEMORY_FREE, E3D_QUERY_DEVICE_OBJECT,
  E3D_QUERY_CI_INFO, E3D_QUERY_REGISTRY_VALUE, E3D_ESCAPE, E3D_UPDATE_PDEV, E3D_VPE_ACCESS, E3D_STRETCH_BLT,
  E3D_ALPHA_BLT, E3D_GRADIENT_FILL, E3D_AA_TEXT_OUT, E3D_SET_DRIVER_CALLS, E3D_SET_DRIVER_CALLS_EX,
  E3D_SHARED_MEM_CALLOC, E3D_SHARED_MEM_FREE, E3D_ENTRIES
};
// The count catches an entry added on one side only, and the five names compared below catch a
// shift in the order.
static_assert(E3D_ENTRIES == sizeof(kModule3DEntries) / sizeof(kModule3DEntries[0]));
static_assert(bSameEntryName(kModule3DEntries[E3D_INIT_DD].pszName, "bDD4DISPInitDD") &&
              bSameEntryName(kModule3DEntries[E3D_DESCRIBE_SURFACE].pszName, "bDD4DISPDescribeSurface") &&
              bSameEntryName(kModule3DEntries[E3D_VPE_ACCESS].pszName, "VPEAccessCallback") &&
              bSameEntryName(kModule3DEntries[E3D_SET_DRIVER_CALLS_EX].pszName, "bD3dHslSetDriverCallsEx") &&
              bSameEntryName(kModule3DEntries[E3D_SHARED_MEM_FREE].pszName, "bDdHslSharedMemFree"));
constexpr const char* Name3D(ULONG i) { return kModule3DEntries[i].pszName; }

// The entries of the record after the init entry, by their place in the names' table.
struct RecordEntry {
  // Place of the name in kModule3DEntries.
  ULONG index;
  // Byte offset in MODULE3D_RECORD of the pointer to fill.
  size_t offset;
};
#define TQ_ENTRY(index, field) {index, offsetof(MODULE3D_RECORD, field)}
// Each line carries its own index and offset, so the order here is free: E3D_DESCRIBE_SURFACE
// comes last although it sits early in the names' table.
constexpr RecordEntry kRecordEntries[] = {
    TQ_ENTRY(E3D_ENABLE_DD, pfnEnableDD),
    TQ_ENTRY(E3D_SET_DD_CALLBACKS, pfnSetDDCallBacks),
    TQ_ENTRY(E3D_DISABLE_DD, pfnDisableDD),
    TQ_ENTRY(E3D_EXIT_DD, pfnExitDD),
    TQ_ENTRY(E3D_DERIVE_SURFACE, pfnDeriveSurface),
    TQ_ENTRY(E3D_VIDEO_MEMORY_ALLOC, pfnVideoMemoryAlloc),
    TQ_ENTRY(E3D_VIDEO_MEMORY_FREE, pfnVideoMemoryFree),
    TQ_ENTRY(E3D_QUERY_DEVICE_OBJECT, pfnQueryDeviceObject),
    TQ_ENTRY(E3D_QUERY_CI_INFO, pfnQueryCIInfo),
    TQ_ENTRY(E3D_QUERY_REGISTRY_VALUE, pfnQueryRegistryValue),
    TQ_ENTRY(E3D_ESCAPE, pfnEscape),
    TQ_ENTRY(E3D_UPDATE_PDEV, pfnUpdatePDEV),
    TQ_ENTRY(E3D_VPE_ACCESS, pfnVPEAccess),
    TQ_ENTRY(E3D_RESET_DX_OBJ, pfnResetDxObj),
    TQ_ENTRY(E3D_STRETCH_BLT, pfnStretchBlt),
    TQ_ENTRY(E3D_ALPHA_BLT, pfnAlphaBlt),
    TQ_ENTRY(E3D_GRADIENT_FILL, pfnGradientFill),
    TQ_ENTRY(E3D_AA_TEXT_OUT, pfnAATextOut),
    TQ_ENTRY(E3D_DESCRIBE_SURFACE, pfnDescribeSurface),
};
#undef TQ_ENTRY
// 19 record entries here, the init entry, and the four driver-wide ones: the 24 names of the module.
static_assert(sizeof(kRecordEntries) / sizeof(kRecordEntries[0]) + 1 + 4 == E3D_ENTRIES);

// The engine's prototype wants a non-const string, hence the cast.
PVOID FindModuleEntry(HANDLE h, const char* name) { return EngFindImageProcAddress(h, const_cast<LPSTR>(name)); }

PDEV* ModulePdev(PVOID pv) { return static_cast<PDEV*>(pv); }

// This and the next two fill slots for which the driver has nothing to offer. The results are
// zeroed so that the module does not read uninitialized memory.
void vDrvCallsZero2(PVOID, PVOID, PULONG out) {
  if (out) out[0] = out[1] = 0;
}
ULONG ulDrvCallsZero16(PVOID, PVOID, PVOID, PVOID, PVOID, PVOID, PVOID, PVOID out) {
  if (out) std::memset(out, 0, 16);
  return 0;
}
void vDrvCallsNop(PVOID, PVOID, PVOID) {}
// The module knows a PDEV only as an opaque pointer; this and the next function restore the type
// before passing the call on.
ULONG ulModuleEscapeCall(PVOID pdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulModuleEscape(ModulePdev(pdev), iEsc, cjIn, pvIn, cjOut, pvOut);
}
ULONG ulEscapeDispatchCall(PVOID pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulEscapeDispatch(static_cast<SURFOBJ*>(pso), iEsc, cjIn, pvIn, cjOut, pvOut);
}

void BuildDriverCalls(PDEV* p) {
  DRIVER_CALLS& c = g_calls;
  // Slots not set below stay null, whatever an earlier bind left in them.
  c = DRIVER_CALLS{};
  c.ulSizeWord = DRIVER_CALLS_SIZE_WORD;
  c.pfnGet3DContext = pvGet3DContext;
  c.Escape = ulModuleEscapeCall;
  c.pfnFillServiceTable = ulFillServiceTable;
  c.pfnEngAllocMem = reinterpret_cast<PVOID>(&EngAllocMem);
  c.pfnEngFreeMem = reinterpret_cast<PVOID>(&EngFreeMem);
  c.pfnEngDebugPrint = reinterpret_cast<PVOID>(&EngDebugPrint);
  c.pfnGetPrimarySurface = pvGetPrimarySurface;
  c.pfnZero2 = vDrvCallsZero2;
  c.pfnZero16 = ulDrvCallsZero16;
  c.pfnNop = vDrvCallsNop;
  c.pfnGetObjectFlags = ulGetObjectFlags;
  c.pfnAllocMem = pvDrvCallsAllocMem;
  c.pfnFreeMem = vDrvCallsFreeMem;
  c.pfnGetMiniportHandle = hGetMiniportHandle;
  c.pfnGetModuleData = pvGetModuleData;
  c.pfnSetModuleData = vSetModuleData;
  c.pfnGetPrimarySurface2 = pvGetPrimarySurface;
  c.ServiceEntry = ulEscapeDispatchCall;
  // Copies the service pointers as they stand now, so the memory manager has to be bound
  // beforehand.
  vFillMemoryManagerCalls(&c);
  c.pvSyncBlock = g_pSyncBlock;
  // A driver option can bar the capture entry points; the module then finds a null in that slot.
  c.pfnCaptureInitEntryPoints = (p->aflDriverOptions[1] & CAPTURE_BARRED_OPTION2) ? nullptr : pvCaptureInitEntryPoints();
  c.pfnRetireSurfacesByKey = vRetireSurfacesByKey;
  c.pfnQueryDriverObject = bQueryDriverObject;
}

void ClearShared() { g_module3D = MODULE3D_SHARED{}; }

}  // namespace

TQ_BEGIN_NAMES

BOOL bLoad3DModuleImage(MODULE3D_RECORD* r) {
  if (!r || !r->ppdev) return FALSE;
  // An image already held by the record is kept, so repeated calls load it once. The file name
  // depends on a driver option and on capability word 4.
  if (!r->hImage) {
    PDEV* p = r->ppdev;
    r->hImage = EngLoadImage(const_cast<LPWSTR>(pwszModule3DFile(p->aflDriverOptions[1], ulCap(p, 4))));
  }
  return r->hImage != nullptr;
}

// On failure the record, and on some paths the image, may remain attached to the PDEV;
// bInit3DModule does the cleaning up. An existing record is reused.
BOOL bBind3DModule(PDEV* p) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (!r) {
    r = static_cast<MODULE3D_RECORD*>(pvAllocDriverMem(p, sizeof(MODULE3D_RECORD), TAG_MODULE_RECORD));
    if (!r) return FALSE;
    r->cjSize = sizeof(MODULE3D_RECORD);
    r->ppdev = p;
    p->pModule3D = r;
  }
  // The table must be complete before the module receives its address further down.
  BuildDriverCalls(p);
  if (!bLoad3DModuleImage(r)) return FALSE;
  r->pfnInitDD = reinterpret_cast<PFN_3D_INIT_DD>(FindModuleEntry(r->hImage, Name3D(E3D_INIT_DD)));
  g_module3D.pfnSetDriverCalls = reinterpret_cast<PFN_3D_SET_DRIVER_CALLS>(FindModuleEntry(r->hImage, Name3D(E3D_SET_DRIVER_CALLS)));
  g_module3D.pfnSetDriverCallsEx =
      reinterpret_cast<PFN_3D_SET_DRIVER_CALLS_EX>(FindModuleEntry(r->hImage, Name3D(E3D_SET_DRIVER_CALLS_EX)));
  if (!r->pfnInitDD) return FALSE;
  // The extended call is preferred because it also passes an interface number and can refuse. The
  // older one is used only if the extended one is not exported; a module with neither is rejected.
  if (g_module3D.pfnSetDriverCallsEx) {
    if (!g_module3D.pfnSetDriverCallsEx(DRIVER_CALLS_INTERFACE, &g_calls)) {
      EngUnloadImage(r->hImage);
      // Nulling the handle keeps bInit3DModule from unloading the image a second time. The other
      // pointers cleared here led into the image just unloaded.
      r->hImage = nullptr;
      g_module3D.pfnSetDriverCalls = nullptr;
      g_module3D.pfnSetDriverCallsEx = nullptr;
      r->pfnInitDD = nullptr;
      return FALSE;
    }
  } else if (g_module3D.pfnSetDriverCalls) {
    g_module3D.pfnSetDriverCalls(&g_calls.pfnGet3DContext);  // the old layout has no size slot
  } else {
    return FALSE;
  }
  // An entry the module does not export is stored as null and does not fail the bind; the wrappers
  // test for it on each call.
  for (const RecordEntry& e : kRecordEntries)
    *reinterpret_cast<PVOID*>(reinterpret_cast<BYTE*>(r) + e.offset) = FindModuleEntry(r->hImage, Name3D(e.index));
  g_module3D.pfnSharedMemCalloc = FindModuleEntry(r->hImage, Name3D(E3D_SHARED_MEM_CALLOC));
  g_module3D.pfnSharedMemFree = FindModuleEntry(r->hImage, Name3D(E3D_SHARED_MEM_FREE));
  return TRUE;
}

BOOL bInit3DModule(PDEV* p, DD_HALINFO* pHalInfo, DWORD* pcFourCC, DWORD* pFourCC) {
  if (!bBind3DModule(p)) {
    // The record is freed even when no image was loaded, and the PDEV's pointer is cleared so that
    // the wrappers see no module.
    if (MODULE3D_RECORD* r = pModule3D(p)) {
      if (r->hImage) EngUnloadImage(r->hImage);
      vFreeDriverMem(p, r, TAG_MODULE_RECORD);
      p->pModule3D = nullptr;
    }
    return FALSE;
  }
  // The address of pContext3D goes to the module, and the wrappers later pass its value back as
  // their first argument. A failure of this call is returned as it is, with record and image still
  // in place.
  return pModule3D(p)->pfnInitDD(p, reinterpret_cast<ULONG_PTR>(p->hMemClient), p->hDriver, &p->pContext3D, pHalInfo,
                                 pcFourCC, pFourCC);
}

BOOL bUnload3DModule(PDEV* p) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (!r) return FALSE;
  if (r->hImage) EngUnloadImage(r->hImage);
  // The shared entries point into the image that has just gone.
  ClearShared();
  vFreeDriverMem(p, r, TAG_MODULE_RECORD);
  p->pModule3D = nullptr;
  return TRUE;
}

// Hands the image over to the caller, who must now unload it; with the handle nulled,
// bUnload3DModule frees only the record. The entry pointers in the record stay set, so the image
// has to outlive their use.
HANDLE pvDetach3DImage(PDEV* p) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (!r) return nullptr;
  HANDLE h = r->hImage;
  r->hImage = nullptr;
  return h;
}

// ---- wrappers ----
BOOL bCall3DEnableDD(PDEV* p) {
  // The pattern of the wrappers: no record or no entry means the call quietly fails, so callers
  // need not ask whether a module is loaded.
  MODULE3D_RECORD* r = pModule3D(p);
  return r && r->pfnEnableDD ? r->pfnEnableDD(p->pContext3D) : FALSE;
}
void vCall3DSetDDCallBacks(PDEV* p, DD_CALLBACKS* cb, DD_SURFACECALLBACKS* scb) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (r && r->pfnSetDDCallBacks) r->pfnSetDDCallBacks(p->pContext3D, cb, scb);
}
void vCall3DDisableDD(PDEV* p) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (r && r->pfnDisableDD) r->pfnDisableDD(p->pContext3D);
}
void vCall3DExitDD(PDEV* p) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (r && r->pfnExitDD) r->pfnExitDD(p->pContext3D);
}
PVOID pCall3DDeriveSurface(PDEV* p, PVOID dd, PVOID s) {
  MODULE3D_RECORD* r = pModule3D(p);
  return r && r->pfnDeriveSurface ? r->pfnDeriveSurface(p->pContext3D, dd, s) : nullptr;
}
BOOL bCall3DDescribeSurface(PDEV* p, PVOID s, PVOID d) {
  MODULE3D_RECORD* r = pModule3D(p);
  return r && r->pfnDescribeSurface ? r->pfnDescribeSurface(p->pContext3D, s, d) : FALSE;
}
PVOID pCall3DQueryDeviceObject(PDEV* p, ULONG kind) {
  MODULE3D_RECORD* r = pModule3D(p);
  return r && r->pfnQueryDeviceObject ? r->pfnQueryDeviceObject(p->pContext3D, p, kind) : nullptr;
}
ULONG ulCall3DVPEAccess(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  MODULE3D_RECORD* r = pModule3D(p);
  // Without a module the answer is 5 and pvOut is left unwritten.
  return r && r->pfnVPEAccess ? r->pfnVPEAccess(p->pContext3D, cjIn, pvIn, cjOut, pvOut) : 5;
}
void vCall3DUpdatePDEV(PDEV* p, PVOID obj) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (!r || !r->pfnUpdatePDEV) return;
  r->pfnUpdatePDEV(p->pContext3D, obj, p, p->pContext3D);
  // Remembers which head the module was last told about; vUpdatePartnerHead relies on it. It is
  // not reached when there is no entry to call.
  if (p->pAdapter) p->pAdapter->Driver.pv3DCurrentPdev = p;
}
// Before a head leaves the screen: when both views are set and the 3D module was last told about this
// head, it is told about the other one instead (boards whose capability word 1 has 0x400).
void vUpdatePartnerHead(PDEV* p) {
  // A null PDEV or a missing adapter record ends the function without any effect.
  MP_SHARED_ADAPTER* a = p ? p->pAdapter : nullptr;
  if (!a || !(ulCap(p, 1) & 0x400) || !(a->ulFlags & MP_SHARED_BOTH_VIEWS_SET) || a->Driver.pv3DCurrentPdev != p)
    return;
  // The partner is the other of the two head slots. If this PDEV is in neither slot, or the
  // partner's is empty, nothing is sent.
  PVOID other = a->Driver.apvHeadPdev[0] == p   ? a->Driver.apvHeadPdev[1]
                : a->Driver.apvHeadPdev[1] == p ? a->Driver.apvHeadPdev[0]
                                                : nullptr;
  if (!other) return;
  PDEV* q = static_cast<PDEV*>(other);
  // The object is asked of the partner's own module record and context. A successful update also
  // makes the partner the current head in the adapter record.
  if (PVOID object = pCall3DQueryDeviceObject(q, DRVOBJ_3D_CONTEXT)) vCall3DUpdatePDEV(q, object);
}
void vCall3DResetDxObj(PDEV* p, PVOID other) {
  MODULE3D_RECORD* r = pModule3D(p);
  if (r && r->pfnResetDxObj) r->pfnResetDxObj(p->pContext3D, other);
}
ULONG ulModuleVideoBase(PDEV* p) {
  const ALLOC_RECORD* a = p && p->pPrimary ? p->pPrimary->pAlloc : nullptr;
  if (!a) return 0;
  // A controller may bring its own conversion; the common one serves otherwise.
  const ULONG engine = p->controller.PitchOffsetToOffset ? p->controller.PitchOffsetToOffset(a)
                                                         : ulPitchOffsetToOffset(a);
  // The difference between the engine's and the display's address of the same surface is the base:
  // 0x08100000 less 0x00100000 gives 0x08000000. An engine address below the display's yields 0
  // instead of wrapping round.
  return engine >= a->ulDisplayOffset ? engine - a->ulDisplayOffset : 0;
}

// The entry is chosen by a pointer to member, so one function answers for each of the drawing
// calls. A context is required too, which the wrappers themselves do not check.
BOOL bModule3DDraws(const PDEV* p, PFN_3D_DRAW MODULE3D_RECORD::*entry) {
  const MODULE3D_RECORD* r = p ? pModule3D(p) : nullptr;
  return r && r->*entry && p->pContext3D;
}

// Describes an allocation in the module's terms. All the tests come before the first write, so out
// is untouched when FALSE is returned.
BOOL bModuleSurface(PDEV* p, PFN_3D_DRAW pfnEntry, const ALLOC_RECORD* a, BOOL bProcessor,
                    GDI3D_STRETCH_SURFACE* out) {
  if (!p || !a || !out || !pfnEntry || !p->pContext3D) return FALSE;
  const ULONG format = p->pfnFormatEngineCode ? p->pfnFormatEngineCode(a->ulFormat) : ulFormatEngineCode(a->ulFormat);
  // 0xFFFFFFFF marks a format the engine has no code for. With bProcessor set, only codes 4 and 6
  // are accepted.
  if (format == 0xFFFFFFFF || (bProcessor && format != 4 && format != 6)) return FALSE;
  *out = GDI3D_STRETCH_SURFACE{};
  out->ulOffset = p->controller.PitchOffsetToOffset ? p->controller.PitchOffsetToOffset(a) : ulPitchOffsetToOffset(a);
  out->ulTiled = bSurfaceTiled(a) ? 1 : 0;
  out->ulTileMode = ulSurfaceTileMode(a);
  out->cxPitch = a->cxPitch;
  out->cyRows = a->cy;
  out->ulFormat = format;
  return TRUE;
}

// A request is dropped without notice when the entry is missing; bModule3DDraws lets a caller find
// out beforehand and draw some other way.
#define TQ_DRAW_WRAPPER(name, field)                       \
  void name(PDEV* p, const void* pvRequest) {              \
    MODULE3D_RECORD* r = pModule3D(p);                     \
    if (r && r->field) r->field(p->pContext3D, pvRequest); \
  }
TQ_DRAW_WRAPPER(vCall3DStretchBlt, pfnStretchBlt)
TQ_DRAW_WRAPPER(vCall3DAlphaBlt, pfnAlphaBlt)
TQ_DRAW_WRAPPER(vCall3DGradientFill, pfnGradientFill)
TQ_DRAW_WRAPPER(vCall3DAATextOut, pfnAATextOut)
#undef TQ_DRAW_WRAPPER

// ---- callbacks ----
PVOID pvGet3DContext(PVOID pdev) { return pdev ? ModulePdev(pdev)->pContext3D : nullptr; }
// Like its neighbours it is called by the module, so a null PDEV gets a harmless answer and not a
// fault.
HANDLE hGetMiniportHandle(PVOID pdev) { return pdev ? ModulePdev(pdev)->hDriver : nullptr; }
PVOID pvGetModuleData(PVOID pdev) { return pdev ? ModulePdev(pdev)->pModuleData : nullptr; }
// A null value is ignored: module data once set can be replaced through this call but not cleared.
void vSetModuleData(PVOID pdev, PVOID v) {
  if (pdev && v) ModulePdev(pdev)->pModuleData = v;
}
// What comes back is the flag word of the primary's allocation record, not an address; 0 stands
// for no primary or no allocation.
ULONG_PTR pvGetPrimarySurface(PVOID pdev) {
  PDEV* p = ModulePdev(pdev);
  return p && p->pPrimary && p->pPrimary->pAlloc ? p->pPrimary->pAlloc->flFlags : 0;
}
// The object must be an allocation record. All ones for null cannot be confused with a record that
// has no flags set.
ULONG ulGetObjectFlags(PVOID obj) { return obj ? static_cast<ALLOC_RECORD*>(obj)->flFlags : 0xFFFFFFFF; }
// The block is zeroed and carries the PDEV's pool tag. It is engine memory, so it is released by
// vDrvCallsFreeMem and not by vFreeDriverMem.
PVOID pvDrvCallsAllocMem(PVOID pdev, ULONG cj) {
  return pdev ? EngAllocMem(FL_ZERO_MEMORY, cj, ModulePdev(pdev)->ulPoolTag) : nullptr;
}
// The first argument is only tested for zero; a zero there leaves the block allocated and returns
// FALSE.
BOOL vDrvCallsFreeMem(ULONG_PTR flag, PVOID pv) {
  if (!flag || !pv) return FALSE;
  EngFreeMem(pv);
  return TRUE;
}

// Finishes pending engine work on the derived surface with this handle; nothing is freed. Only the
// first match is handled, and an unknown key has no effect.
void vRetireSurfacesByKey(PVOID pdev, ULONG_PTR key) {
  PDEV* p = ModulePdev(pdev);
  if (!p) return;
  for (ALLOC_RECORD* m = p->pDerivedList; m; m = m->pNext) {
    if (m->hSurface != key) continue;
    // Waiting is costly, so it is done only if the surface is marked, the engine is busy and the
    // record's stamp equals the present idle count. With a stamp of 7 and a count of 8 there is no
    // wait.
    if ((m->flFlags & (ALLOC_ENGINE_WRITTEN | ALLOC_DERIVED_LIST)) && (p->flStatus & PDEV_ENGINE_BUSY) &&
        m->ulIdleStamp == p->ulIdleCount)
      vWaitEngineIdle(p);
    // Cleared after the wait, since the mark is one of the conditions for waiting.
    m->flFlags &= ~ALLOC_ENGINE_WRITTEN;
    return;
  }
}

// Returns DRVOBJ_ANSWERED and stores the value, or returns 0 and leaves out untouched. An answered
// value may itself be zero, so the return code has to be checked and not the value.
ULONG bQueryDriverObject(PVOID pdev, ULONG kind, ULONG_PTR* out) {
  PDEV* p = ModulePdev(pdev);
  if (!p || !out) return 0;
  ULONG_PTR v;
  switch (kind) {
    case DRVOBJ_3D_CONTEXT: v = reinterpret_cast<ULONG_PTR>(p->pContext3D); break;
    case DRVOBJ_ENGINE_DEVICE: v = reinterpret_cast<ULONG_PTR>(p->hdev); break;
    case DRVOBJ_MINIPORT: v = reinterpret_cast<ULONG_PTR>(p->hDriver); break;
    case DRVOBJ_MODULE_DATA: v = reinterpret_cast<ULONG_PTR>(p->pModuleData); break;
    case DRVOBJ_STATUS: v = p->flStatus; break;
    case DRVOBJ_OTHER_HEAD: {
      MP_SHARED_ADAPTER* a = p->pAdapter;
      if (!a) return 0;
      // The slot opposite this PDEV is reported even if it is empty. A PDEV found in neither slot
      // gets no answer.
      if (a->Driver.apvHeadPdev[0] == p) v = reinterpret_cast<ULONG_PTR>(a->Driver.apvHeadPdev[1]);
      else if (a->Driver.apvHeadPdev[1] == p) v = reinterpret_cast<ULONG_PTR>(a->Driver.apvHeadPdev[0]);
      else return 0;
      break;
    }
    default: return 0;
  }
  *out = v;
  return DRVOBJ_ANSWERED;
}

// ---- formats ----
ULONG ulDDFormatCode(const DDPIXELFORMAT* f) {
  constexpr ULONG kUnknown = 0xFFFFFFFF;
  if (!f) return kUnknown;
  const DWORD fl = f->dwFlags;
  if (fl & DDPF_RGB) {
    switch (f->dwRGBBitCount) {
      // Eight bits without the palette flag are not taken as indices and get code 7.
      case 8: return (fl & DDPF_PALETTEINDEXED8) ? 2 : 7;
      case 15:
      // The red mask separates the two 16-bit layouts: 0x7C00 is 5-5-5 and gives 3. Any other mask
      // gives 4, also for a bit count of 15.
      case 16: return f->dwRBitMask == 0x7C00 ? 3 : 4;
      case 24: return 5;
      case 32: return 6;
      default: return kUnknown;
    }
  }
  if (fl & DDPF_FOURCC) {
    struct Code {
      DWORD fourcc;
      ULONG code;
    };
    // Several FourCCs share a code, such as the five that map to 0x11, so a code cannot be turned
    // back into its FourCC.
    static constexpr Code kCodes[] = {
        {MakeFourCC('D', 'X', 'T', '1'), 0x24}, {MakeFourCC('D', 'X', 'T', '2'), 0x25},
        {MakeFourCC('D', 'X', 'T', '3'), 0x26}, {MakeFourCC('D', 'X', 'T', '4'), 0x27},
        {MakeFourCC('D', 'X', 'T', '5'), 0x28}, {MakeFourCC('Y', 'V', '1', '2'), 0x11},
        {MakeFourCC('I', 'M', 'C', '4'), 0x11}, {MakeFourCC('M', '2', 'R', '4'), 0x11},
        {MakeFourCC('M', '2', 'I', 'A'), 0x11}, {MakeFourCC('M', '2', 'A', 'M'), 0x11},
        {MakeFourCC('Y', 'U', 'Y', '2'), 0xB},  {MakeFourCC('U', 'Y', 'V', 'Y'), 0xC},
        {MakeFourCC('I', 'F', '0', '9'), 0x10}, {MakeFourCC('Y', 'V', 'U', '9'), 0x10},
        {MakeFourCC('V', 'B', 'I', 'D'), 7},
    };
    for (const Code& c : kCodes)
      if (c.fourcc == f->dwFourCC) return c.code;
    return kUnknown;
  }
  if (fl & DDPF_BUMPDUDV) {
    const DWORD r = f->dwRBitMask, g = f->dwGBitMask, b = f->dwBBitMask;
    if (fl & DDPF_BUMPLUMINANCE) {
      if (r == 0x1F && g == 0x3E0 && b == 0xFC) return 0x32;
      if (r == 0xFF && g == 0xFF00 && b == 0xFF0000) return 0x33;
      return kUnknown;
    }
    // Without luminance only the layout with one byte for each of the two components is known.
    return r == 0xFF && g == 0xFF00 ? 0x31 : kUnknown;
  }
  if (fl & DDPF_ZBUFFER) {
    switch (f->dwZBufferBitDepth) {
      case 16: return 0x12;
      case 24: return 0x14;
      case 32: return 0x15;
      default: return kUnknown;
    }
  }
  return kUnknown;
}

// The memory manager's routines every outside module is handed, in the record's order.
void vFillMemoryManagerCalls(DRIVER_CALLS* c) {
  // The position in this list is the slot in the module's record, so entries may not be reordered.
  // A list shorter than DRIVER_CALLS_MM_SERVICES would still compile, with zeros as the remaining
  // ids.
  constexpr ULONG kServices[DRIVER_CALLS_MM_SERVICES] = {
      CMMQS_ID_CMM_ALLOC_MEMORY,      CMMQS_ID_CMM_FREE_MEMORY,        CMMQS_ID_CMM_ALLOC_SURFACE,
      CMMQS_ID_CMM_FREE_SURFACE,      CMMQS_ID_CMM_LOCK_SURFACE,       CMMQS_ID_CMM_DESCRIBE_SURFACE,
      CMMQS_ID_CMM_RELEASE_SURFACE_BLOCKS, CMMQS_ID_CMM_RESTORE_SURFACE, CMMQS_ID_CMM_SET_SURFACE_TILING,
      CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS, CMMQS_ID_CMM_QUERY_STATISTICS, CMMQS_ID_CMM_DIAGNOSTICS,
  };
  // Pointers are copied, not looked up on each call: a table filled before the memory manager was
  // bound would keep its nulls.
  for (ULONG i = 0; i < DRIVER_CALLS_MM_SERVICES; ++i) c->apfnMemoryManager[i] = g_mm.apfn[kServices[i]];
}

TQ_END_NAMES
