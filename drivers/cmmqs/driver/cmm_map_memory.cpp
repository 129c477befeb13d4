// User memory locked for the engine (escapes 0x60040B and 0x60040C): a buffer of a process is locked by
// the miniport through the AGP aperture or through a range of the user-buffer aperture, and recorded as
// a mapping of the target object, which unlocks it when asked, when its stamp has passed, or when the
// object goes.
#include "cmm_escape_records.h"
#include "cmm_device.h"
#include "cmm_gart_ranges.h"
#include "cmm_objects.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surfman.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kLockAgp = 0x1;
constexpr ULONG kLockGart = 0x2;
constexpr ULONG kUnmap = 0x4;
constexpr ULONG kLockGartOther = 0x8;
constexpr ULONG kCacheUswc = 0x10;
constexpr ULONG kCacheCached = 0x20;
constexpr ULONG kUpdateBits = 0x3;
constexpr ULONG kNotAvailable = 116;
constexpr ULONG kNoMapping = 112;
constexpr ULONG kUnlockRefused = 114;
constexpr ULONG kPartial = 115;
constexpr DWORD kMoreData = 234;

// The pool flags that stand for each cache option of a GART lock.
constexpr ULONG kUswcPools = 0x200 | 0x08;
constexpr ULONG kCachedPools = 0x400 | 0x10;

ULONG CheckTarget(CMM_CLIENT* c, const CMM_MAP_REQUEST* r, CMM_CLIENT_OBJECT** ppTarget) {
  if (!c) return CMM_ERR_NULL_CLIENT;
  *ppTarget = CMM_LookupClientObject(c, r->hClient);
  return *ppTarget ? CMM_OK : CMM_ERR_INVALID_HANDLE;
}

// The lock's flags after the capability rules: 0 with the flags to send, else the refusal.
ULONG LockFlags(const CMM_SURFACE_MANAGER* m, ULONG flPools, ULONG* pf) {
  ULONG f = *pf;
  ULONG e = CMM_OK;
  const MP_MEMORY_POOLS& v = m->PoolValues;
  if (f & kLockAgp) {
    if (!v.ulZero && !v.ulHostBridgeGart) e = kNotAvailable;
  } else if (f & (kLockGart | kLockGartOther)) {
    if (!(f & (kCacheUswc | kCacheCached))) f |= kCacheUswc | kCacheCached;
    // Only the user-buffer aperture is kept: bit 3 alone cannot be served, bit 1 stands for both.
    const bool gart = (f & kLockGart) && v.ulTransferPool && (!(f & kCacheUswc) || (flPools & kUswcPools)) &&
                      (!(f & kCacheCached) || (flPools & kCachedPools));
    if (gart) f &= ~kLockGartOther;
    else e = kNotAvailable;
  } else {
    e = CMM_ERR_BAD_REQUEST;
  }
  if (f & kUnmap) e = CMM_ERR_WRONG_TYPE;
  *pf = f;
  return e;
}

// The lock of a user buffer for the target o, recorded as one of its mappings.
ULONG CMM_MapMemoryWorker(CMM_CLIENT* c, CMM_CLIENT_OBJECT* o, const CMM_MAP_REQUEST* r, CMM_MAP_ANSWER* a) {
  CMM_DEVICE* d = c->pDevice;
  CMM_SURFACE_MANAGER* m = d ? d->pSurfaces : nullptr;
  if (!m || !m->bLaidOut || !d->pPools || !d->bHandles) return CMM_ERR_NO_MEMORY;
  a->ulForm = a->ulId = a->ulAddress = 0;
  ULONG f = r->flFlags;
  if (ULONG e = LockFlags(m, d->pPools->flEnable, &f)) return e;
  CMM_RANGE_RECORD* again = nullptr;
  if (r->ulValue16 && !(again = CMM_FindLockedRange(o, r->ulValue16))) return CMM_ERR_BAD_INPUT;
  const ULONG bytes = r->ulValue20;

  MP_LOCK_GART_REQUEST in{reinterpret_cast<PVOID>(r->ulUser), again ? again->pvLock : nullptr,
                          again ? again->ulLockWord : 0, bytes, f, 0, 0};
  CMM_GART_RANGE* range = nullptr;
  if (!(f & kLockAgp)) {
    range = CMM_TakeGartRange(&m->GartRanges, bytes, c);
    if (!range) return CMM_MapResultOfError(ERROR_NOT_ENOUGH_MEMORY);
    range->pvUser = in.pvUserAddress;
    range->flFlags = f;
    in.ulEntryIndex = range->ulFirstPage;
    in.ulChipAddress = range->ulAddress;
  }
  MP_LOCK_GART_REPLY out{};
  out.ulStatus = ERROR_INVALID_PARAMETER;
  DWORD cj = 0;
  const DWORD status =
      EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, &out, sizeof out, &cj);
  if (status != NO_ERROR && status != kMoreData) {
    if (range) CMM_ReturnGartRange(&m->GartRanges, range);
    return CMM_MapResultOfError(status);
  }
  // The lock is recorded as a mapping of the target (the one locked again keeps its record); one that
  // cannot be recorded is undone.
  ULONG id = 0;
  if (again) {
    if (again->pvView) CMM_ReturnGartRange(&m->GartRanges, static_cast<CMM_GART_RANGE*>(again->pvView));
    again->pvLock = out.pvMdl;
    again->ulLockWord = out.ulPages;
    again->ulSize = bytes;
    again->flFlags = (again->flFlags & (CMM_RANGE_UNLOCK_AT_A | CMM_RANGE_UNLOCK_AT_B)) | f;
    again->pvView = range;
    id = again->ulId;
  } else if ((id = CMM_AddLockedRange(o, out.pvMdl, out.ulPages, bytes, f, CMM_STAMP{0, 0})) != 0) {
    CMM_FindLockedRange(o, id)->pvView = range;
  } else {
    MP_UNLOCK_GART_REQUEST undo{out.pvMdl, 0};
    EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_UNLOCK_GART_MEMORY, &undo, sizeof undo, nullptr, 0, &cj);
    if (range) CMM_ReturnGartRange(&m->GartRanges, range);
    return CMM_ERR_NO_SURFACE_RECORD;
  }
  o->bLocked = TRUE;
  a->ulForm = out.ulForm;
  a->ulId = id;
  a->ulAddress = static_cast<ULONG>(out.ullAddress);
  a->ulMapped = out.ulLength;
  return out.ulLength == bytes ? CMM_OK : kPartial;
}

// The identifier travels in the address's place.
CMM_RANGE_RECORD* MappingOf(CMM_CLIENT_OBJECT* o, ULONG_PTR ulId) {
  return ulId <= 0xFFFFFFFF ? CMM_FindLockedRange(o, static_cast<ULONG>(ulId)) : nullptr;
}

ULONG CMM_UnmapMemoryWorker(CMM_CLIENT_OBJECT* o, ULONG_PTR ulId) {
  CMM_RANGE_RECORD* x = MappingOf(o, ulId);
  if (!x) return kNoMapping;
  return CMM_UnlockRange(o, x) ? CMM_OK : kUnlockRefused;
}

// Unlocked once the engine's retired stamp of the chosen kind has passed the values given.
ULONG CMM_UpdateMemoryMapping(CMM_CLIENT_OBJECT* o, const CMM_MAP_REQUEST* r) {
  CMM_RANGE_RECORD* x = MappingOf(o, r->ulUser);
  if (!x) return kNoMapping;
  x->Stamp = CMM_STAMP{r->ulValue16, static_cast<LONG>(r->ulValue20)};
  x->flFlags = (x->flFlags & ~(CMM_RANGE_UNLOCK_AT_A | CMM_RANGE_UNLOCK_AT_B)) | ((r->flFlags & kUpdateBits) << 8);
  o->bLocked = TRUE;
  return CMM_OK;
}

}  // namespace

extern "C" {

ULONG CMM_MapMemory(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  const auto* r = static_cast<const CMM_MAP_REQUEST*>(pvRequest);
  auto* a = static_cast<CMM_MAP_ANSWER*>(pvAnswer);
  if (!r || r->ulSize < CMM_MAP_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  if (!a || a->ulSize < CMM_MAP_ANSWER_SIZE) return CMM_ERR_BAD_OUTPUT;
  CMM_CLIENT_OBJECT* o = nullptr;
  if (ULONG e = CheckTarget(c, r, &o)) return e;
  return CMM_MapMemoryWorker(c, o, r, a);
}

ULONG CMM_UnmapMemory(CMM_CLIENT* c, PVOID pvRequest) {
  const auto* r = static_cast<const CMM_MAP_REQUEST*>(pvRequest);
  if (!r || r->ulSize < CMM_MAP_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  CMM_CLIENT_OBJECT* o = nullptr;
  if (ULONG e = CheckTarget(c, r, &o)) return e;
  const ULONG f = r->flFlags;
  if (!(f & kUnmap) && !(f & kUpdateBits)) return CMM_ERR_BAD_REQUEST;
  return (f & kUnmap) ? CMM_UnmapMemoryWorker(o, r->ulUser) : CMM_UpdateMemoryMapping(o, r);
}

}  // extern "C"
