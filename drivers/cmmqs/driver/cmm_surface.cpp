// Surface records, layout, placement, eviction and freeing.
#include "cmm_surface.h"

#include <algorithm>
#include <cstring>

#include "cmm_module.h"
#include "cmm_pools.h"
#include "cmm_views.h"
#include "qs_context.h"
#include "qs_stamp.h"

namespace {

constexpr ULONG kRecordReserve = 0x2000;  // free records kept by a trim

constexpr ULONG kPoolBit(ULONG k) { return 1u << k; }
constexpr ULONG kFb = kPoolBit(CMM_POOL_FB);
constexpr ULONG kInvisibleFb = kPoolBit(CMM_POOL_INVISIBLE_FB);
constexpr ULONG kAgp = kPoolBit(CMM_POOL_AGP);
constexpr ULONG kUswc = kPoolBit(CMM_POOL_GART_USWC);
constexpr ULONG kPciGart = kPoolBit(CMM_POOL_PCI_GART);
constexpr ULONG kCacheable = kPoolBit(CMM_POOL_GART_CACHEABLE);
constexpr ULONG kNonPageable = kPoolBit(CMM_POOL_NON_PAGEABLE);
constexpr ULONG kPageable = kPoolBit(CMM_POOL_PAGEABLE);

// Bits per pixel of the 64 format codes.
constexpr UCHAR kFormatBits[64] = {1,  1,  8,  16, 16, 16, 32, 32, 8,  8,  16, 16, 16, 0,  32, 16,
                                   16, 32, 4,  8,  8,  0,  32, 32, 16, 32, 64, 16, 32, 64, 16, 32,
                                   32, 32, 64, 128, 32, 64, 128, 8, 16, 16, 32, 8,  8,  16, 16, 16,
                                   32, 8,  32, 4,  8,  8,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
static_assert(sizeof kFormatBits == 64);

bool IsPowerOfTwo(ULONG v) { return v && !(v & (v - 1)); }

// Rounds up to a multiple of a (masking for a power of two); 64 bits so that nothing wraps.
ULONGLONG RoundUp(ULONGLONG v, ULONG a) {
  if (a <= 1) return v;
  if (IsPowerOfTwo(a)) return (v + a - 1) & ~ULONGLONG{a - 1};
  return (v + a - 1) / a * a;
}

bool PoolExists(const CMM_POOL_MANAGER* p, ULONG k) { return p && p->aPools[k].ulTotal != 0; }

CMM_SURFACE_MANAGER* ManagerOf(const CMM_SURFACE* s) { return s->pDevice ? s->pDevice->pSurfaces : nullptr; }

bool InFrameBuffer(const CMM_SURFACE* s) {
  return s->pSegment && (s->pSegment->ulKind == CMM_POOL_FB || s->pSegment->ulKind == CMM_POOL_INVISIBLE_FB);
}

// ---- owner lists ----

CMM_SURFACE* FirstOf(const CMM_CLIENT_OBJECT* o) { return static_cast<CMM_SURFACE*>(o->pvAttachedFirst); }

void Attach(CMM_CLIENT_OBJECT* o, CMM_SURFACE* s) {
  s->pOwner = o;
  s->pNext = nullptr;
  s->pPrev = static_cast<CMM_SURFACE*>(o->pvAttachedLast);
  if (s->pPrev) s->pPrev->pNext = s;
  else o->pvAttachedFirst = s;
  o->pvAttachedLast = s;
  ++o->ulAttached;
}

void Detach(CMM_SURFACE* s) {
  CMM_CLIENT_OBJECT* o = s->pOwner;
  if (!o) return;
  if (s->pPrev) s->pPrev->pNext = s->pNext;
  else o->pvAttachedFirst = s->pNext;
  if (s->pNext) s->pNext->pPrev = s->pPrev;
  else o->pvAttachedLast = s->pPrev;
  --o->ulAttached;
  s->pNext = s->pPrev = nullptr;
  s->pOwner = nullptr;
}

// Walks the surfaces of every object of the device in list order; the next one is read before the
// visitor runs, so a visitor may destroy the surface it is given. The visitor answers false to stop.
template <typename F>
bool ForEachSurface(CMM_DEVICE* d, F&& f) {
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
restart:
  for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o;) {
    // An owner that goes with its last surface may go during the walk: its successor is read first.
    CMM_CLIENT_OBJECT* const nextObject = o->pNext;
    for (CMM_SURFACE* s = FirstOf(o); s;) {
      CMM_SURFACE* next = s->pNext;
      const ULONG hNext = next ? next->hSurface : 0;
      if (!f(s)) return false;
      // A visitor that destroyed another surface (a shared base going with its last alias) may have
      // taken the next one: the walk starts again; the visitors pass over what they already did.
      if (next && (CMM_LookupSurface(m, hNext) != next || next->pOwner != o)) goto restart;
      s = next;
    }
    o = nextObject;
  }
  return true;
}

CMM_CLIENT_OBJECT* HeadOwner(CMM_CLIENT* c) { return c ? c->pHandleObject : nullptr; }

// ---- placement helpers ----

// The location code that names the pool a surface landed in.
ULONG LocationOfPool(ULONG ulKind, ULONG ulRequested) {
  switch (ulKind) {
    case CMM_POOL_FB: return 1;
    case CMM_POOL_INVISIBLE_FB: return 6;
    case CMM_POOL_AGP: return (ulRequested & 2) ? 2 : 7;
    case CMM_POOL_GART_USWC: return 7;
    case CMM_POOL_PCI_GART: return (ulRequested & 3) ? 3 : 8;
    case CMM_POOL_GART_CACHEABLE: return (ulRequested & 9) ? 9 : 8;
    case CMM_POOL_NON_PAGEABLE: return 4;
    default: return 5;
  }
}

ULONG FailureCode(ULONG flMask) {
  if (flMask & kFb) return CMM_ERR_NO_FB_MEMORY;
  if (flMask & kInvisibleFb) return CMM_ERR_NO_INVISIBLE_FB_MEMORY;
  if (flMask & kAgp) return CMM_ERR_NO_AGP_MEMORY;
  if (flMask & kPciGart) return CMM_ERR_NO_PCIGART_MEMORY;
  if (flMask & kUswc) return CMM_ERR_NO_USWC_MEMORY;
  if (flMask & kCacheable) return CMM_ERR_NO_CACHEABLE_MEMORY;
  return CMM_ERR_NO_MEMORY;
}

// Flags word of a record placed from a request: type, class and location as the pool decides.
ULONG PlacedFlags(ULONG flRequest, ULONG ulKind, ULONG ulBpp) {
  ULONG cls = CMM_SurfaceClass(flRequest);
  const bool fb = ulKind == CMM_POOL_FB || ulKind == CMM_POOL_INVISIBLE_FB;
  if (fb) {
    if (cls == 0) cls = CMM_CLASS_FRAME_BUFFER;
  } else {
    cls = CMM_CLASS_SYSTEM;
  }
  ULONG fl = CMM_SurfaceType(flRequest) | (cls << CMM_SURF_CLASS_SHIFT) |
             LocationOfPool(ulKind, CMM_SurfaceLocation(flRequest));
  if (CMM_SurfaceType(flRequest) == CMM_SURF_TYPE_DISPLAY) {
    fl |= CMM_SURF_DISPLAY;
    if (ulBpp == 16) fl |= CMM_SURF_DISPLAY_16BPP;
  }
  return fl;
}

CMM_SURFACE* MakeRecord(CMM_SURFACE_MANAGER* m, const CMM_ALLOC& a, const CMM_SURFACE_LAYOUT& l) {
  CMM_SURFACE* s = CMM_GetSurfaceRecord(m);
  if (!s) return nullptr;
  s->flFlags = PlacedFlags(l.flFlags, a.pSegment->ulKind, l.ulBpp);
  s->flState = l.flState;
  s->hBase = l.hBase;
  s->ulSize = l.ulSize;
  s->ulBpp = l.ulBpp;
  s->ulFormat = l.ulFormat & 0x3F;
  s->ulWidth = l.ulWidth;
  s->ulHeight = l.ulHeight;
  s->ulPitch = l.ulPitch;
  s->ulAlignedHeight = l.ulAlignedHeight;
  s->ulAlignment = l.ulAlignment;
  s->ulRemainder = l.ulRemainder;
  s->ulTiling = l.ulTiling;
  s->pSegment = a.pSegment;
  s->pBlock = a.pBlock;
  s->pucKernel = a.pSegment->pucKernelAddress ? a.pSegment->pucKernelAddress + a.pBlock->ulOffset : nullptr;
  return s;
}

// The block's use code: the surface type, and the owner's location code in bits 12-15.
void MarkBlock(CMM_SURFACE* s) {
  if (!s->pBlock || (s->flState & CMM_SS_ALIAS)) return;
  const ULONG owner = s->pOwner ? (s->pOwner->ulLocation & 0xF) : 0;
  s->pBlock->flFlags = (s->pBlock->flFlags & 0x00FF0C00u) | ((CMM_SurfaceType(s->flFlags) >> 8) & 0x7F) | (owner << 12);
}

// The record goes back to the free list blank, keeping its root header (its memory and device).
void PushFree(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s) {
  const CMM_OBJECT root = *s;
  *s = CMM_SURFACE{};
  static_cast<CMM_OBJECT&>(*s) = root;
  s->pNext = m->pFreeSurfaces;
  m->pFreeSurfaces = s;
  ++m->ulFreeSurfaces;
}

// The owner of a new record by the target's kind, and the record's CPU address for it: a kind-1 client's
// surfaces belong to the calling process's owner object of their pool group and are reached through its
// views; a usage-7 target owns its surfaces without an address; a process client's get their surface view
// (an alias shares its base's, counted once more), unless the request asks for none; a kind-2 client's
// get the block's address in its own process; any other target owns them without an address.
CMM_CLIENT_OBJECT* ResolveOwner(CMM_CLIENT_OBJECT* t, CMM_CLIENT* c, CMM_SURFACE* s, ULONG flRequest) {
  if (t->ulKind == 1) {
    CMM_CLIENT_OBJECT* o = CMM_ProcessSurfaceOwner(c, t, s);
    if (o) {
      const CMM_ALLOC a{s->pSegment, s->pBlock};
      s->pvCpu = CMM_ProcessAddressOfBlock(o, &a, s->pucKernel, TRUE);
    }
    return o;
  }
  if (t->ulUsage == 7) return t;
  if (t->ulKind == 4) {
    // An alias that asks for no CPU view gets none and counts no use of its base's view (the request's
    // bit says the process wants no view; a view made anyway would be one it never unmaps).
    if (!(flRequest & CMM_REQ_NO_CPU_VIEW)) {
      const bool alias = (s->flState & CMM_SS_ALIAS) != 0;
      s->pvCpu = CMM_RenewSurfaceView(s, c, t, alias ? 1 : 0);
      s->bBaseViewUse = alias && s->pvCpu;
    }
  } else if (t->ulKind == 2) {
    s->pvCpu = CMM_TargetAddress(s, c, t, 0);
  }
  return t;
}

}  // namespace

CMM_SURFACE* CMM_CreateSurfaceRecord(CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller, PUCHAR pucKernel,
                                     const CMM_ALLOC& alloc, const CMM_SURFACE_LAYOUT& layout) {
  CMM_SURFACE_MANAGER* m = pOwner && pOwner->pDevice ? pOwner->pDevice->pSurfaces : nullptr;
  CMM_SURFACE* s = m ? MakeRecord(m, alloc, layout) : nullptr;
  if (!s) return nullptr;
  s->pucKernel = pucKernel;
  CMM_CLIENT_OBJECT* owner = ResolveOwner(pOwner, pCaller, s, layout.flFlags);
  if (!owner) {
    CMM_RemoveHandle(&m->Surfaces, s->hSurface);
    PushFree(m, s);
    return nullptr;
  }
  Attach(owner, s);
  MarkBlock(s);
  return s;
}

// ---- layout ----

ULONG CMM_FormatBits(ULONG ulFormat) { return kFormatBits[ulFormat & 0x3F]; }

BOOL CMM_ComputeLayout(ULONG ulBpp, ULONG ulWidth, ULONG ulHeight, ULONG ulPitchAlign, ULONG ulHeightAlign,
                       ULONG* pulPitch, ULONG* pulAlignedHeight, ULONG* pulSize) {
  const ULONG bits = ulBpp == 15 ? 16 : ulBpp;
  const ULONGLONG line = static_cast<ULONGLONG>(ulWidth) * bits / 8;
  const ULONGLONG pitch = RoundUp(line, ulPitchAlign);
  const ULONGLONG lines = RoundUp(ulHeight, ulHeightAlign);
  const ULONGLONG size = pitch * lines;
  if (pitch > 0xFFFFFFFFull || lines > 0xFFFFFFFFull || size > 0xFFFFFFFFull) return FALSE;
  *pulPitch = static_cast<ULONG>(pitch);
  *pulAlignedHeight = static_cast<ULONG>(lines);
  *pulSize = static_cast<ULONG>(size);
  return TRUE;
}

ULONG CMM_BaseAlignment(ULONG ulGeneration, ULONG ulTiling, ULONG flFlags) {
  if (ulGeneration == 3) return 4096;
  ULONG a = (flFlags & CMM_REQ_LARGE_ALIGNMENT) ? 4096 : 1024;
  if (ulTiling >= 2 && ulTiling <= 6) a = std::max(a, 4096u);
  if (ulTiling == 8) a = std::max(a, 2048u);
  const ULONG type = CMM_SurfaceType(flFlags);
  if (CMM_SurfaceLocation(flFlags) == 2 || type == CMM_SURF_TYPE_DISPLAY || type == CMM_SURF_TYPE_DISPLAY_2)
    a = std::max(a, 4096u);
  return a;
}

ULONG CMM_RoundUpPowerOfTwo(ULONG v) {
  if (v == 0 || IsPowerOfTwo(v)) return v;
  ULONG p = 1;
  while (p && p < v) p <<= 1;
  return p ? p : 0x80000000u;
}

ULONG CMM_PoolMaskForLocation(const CMM_POOL_MANAGER* p, ULONG flFlags, BOOL bBuffer) {
  const ULONG loc = CMM_SurfaceLocation(flFlags);
  const bool system = CMM_SurfaceClass(flFlags) == CMM_CLASS_SYSTEM;
  if (bBuffer) {
    const bool uswc = PoolExists(p, CMM_POOL_GART_USWC);
    switch (loc) {
      case 1: return kFb;
      case 2: case 7: return uswc ? kUswc : kAgp;
      case 3: case 8: return uswc ? kCacheable : kPciGart;
      case 4: return kNonPageable;
      case 5: return kPageable;
      case 6: return kInvisibleFb;
      case 9: return uswc ? kCacheable : 0;
      default: return 0;
    }
  }
  switch (loc) {
    case 1: return system ? 0 : kFb;
    case 2: return kAgp;
    case 3: return kPciGart;
    case 4: return kNonPageable;
    case 5: return kPageable;
    case 6: return kInvisibleFb;
    case 7: return PoolExists(p, CMM_POOL_GART_USWC) ? kUswc : kAgp;
    case 8: return PoolExists(p, CMM_POOL_GART_CACHEABLE) ? kCacheable : kPciGart;
    case 9: return PoolExists(p, CMM_POOL_GART_CACHEABLE) ? kCacheable : 0;
    case 14: return system ? 0x39 : 0x3B;
    default: return 0;
  }
}

// ---- records ----

CMM_SURFACE* CMM_GetSurfaceRecord(CMM_SURFACE_MANAGER* m) {
  CMM_SURFACE* s = m->pFreeSurfaces;
  if (s) {
    m->pFreeSurfaces = s->pNext;
    --m->ulFreeSurfaces;
    s->pNext = nullptr;
  } else {
    s = CMM_NewObject<CMM_SURFACE>(m->pDevice->pPools, m->pDevice);
    if (!s) return nullptr;
  }
  s->hSurface = CMM_InsertHandle(&m->Surfaces, s);
  if (!s->hSurface) {
    PushFree(m, s);
    return nullptr;
  }
  return s;
}

void CMM_TrimSurfaceRecords(CMM_SURFACE_MANAGER* m) {
  while (m->ulFreeSurfaces > kRecordReserve) {
    CMM_SURFACE* s = m->pFreeSurfaces;
    m->pFreeSurfaces = s->pNext;
    --m->ulFreeSurfaces;
    delete s;
  }
}

extern "C" void CMM_FillSurfaceRecords(CMM_SURFACE_MANAGER* m) {
  while (m->ulFreeSurfaces < kRecordReserve) {
    auto* s = CMM_NewObject<CMM_SURFACE>(m->pDevice->pPools, m->pDevice);
    if (!s) return;
    s->pNext = m->pFreeSurfaces;
    m->pFreeSurfaces = s;
    ++m->ulFreeSurfaces;
  }
}

extern "C" void CMM_FreeSurfaceRecords(CMM_SURFACE_MANAGER* m) {
  while (CMM_SURFACE* s = m->pFreeSurfaces) {
    m->pFreeSurfaces = s->pNext;
    delete s;
  }
  m->ulFreeSurfaces = 0;
}

CMM_SURFACE* CMM_LookupSurface(CMM_SURFACE_MANAGER* m, ULONG h) {
  return m && m->Surfaces.ppItems ? static_cast<CMM_SURFACE*>(CMM_LookupHandle(&m->Surfaces, h)) : nullptr;
}

ULONG CMM_FrameBufferBase(const CMM_SURFACE_MANAGER* m) {
  return m->pDevice->pPools->aPools[CMM_POOL_FB].ulCardAddress;
}

ULONG CMM_SurfaceCardAddress(const CMM_SURFACE* s) {
  return s->pSegment && s->pBlock ? s->pSegment->ulCardAddress + s->pBlock->ulOffset : 0;
}

// ---- display window ----

void CMM_ComputeDisplayWindow(CMM_SURFACE_MANAGER* m) {
  if (m->bWindowComputed) return;
  m->bWindowComputed = TRUE;
  const LONGLONG base = CMM_FrameBufferBase(m);
  const LONGLONG size = m->pDevice->pPools->aPools[CMM_POOL_FB].ulTotal;
  const LONGLONG d = 2 * static_cast<LONGLONG>(std::max(m->aulDisplaySize[0], m->aulDisplaySize[1]));
  const LONGLONG start1 = m->aHeadAreas[0].ulStart;
  const LONGLONG end2 = m->aHeadAreas[1].ulEnd;
  if (start1 < size - d + base && end2 > base + d && start1 + d <= end2 - d - 1) {
    m->ulWindowStart = static_cast<ULONG>(start1 + d);
    m->ulWindowEnd = static_cast<ULONG>(end2 - d - 1);
  } else {
    m->ulWindowStart = m->ulWindowEnd = 0;
  }
}

void CMM_SetWindowBits(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s) {
  s->flState &= ~(CMM_SS_BELOW_WINDOW | CMM_SS_ABOVE_WINDOW);
  if (!InFrameBuffer(s) || CMM_SurfaceClass(s->flFlags) >= 8) return;
  if (m->ulWindowStart == 0 && m->ulWindowEnd == 0) {
    s->flState |= CMM_SS_BELOW_WINDOW | CMM_SS_ABOVE_WINDOW;
    return;
  }
  const ULONGLONG off = CMM_SurfaceCardAddress(s);
  if (off < m->ulWindowStart) s->flState |= CMM_SS_BELOW_WINDOW;
  if (off + s->ulSize > m->ulWindowEnd) s->flState |= CMM_SS_ABOVE_WINDOW;
}

// ---- reclaiming ----

BOOL CMM_ReclaimLazySurfaces(CMM_SURFACE_MANAGER* m, CMM_CLIENT* pCaller, ULONG ulLocation) {
  if (!m->ulLazySurfaces) return FALSE;
  BOOL freed = FALSE;
  ForEachSurface(m->pDevice, [&](CMM_SURFACE* s) {
    if (CMM_SurfaceClass(s->flFlags) == CMM_CLASS_LAZY &&
        (ulLocation == 14 || CMM_SurfaceLocation(s->flFlags) == ulLocation)) {
      CMM_DestroySurface(pCaller, s);
      freed = TRUE;
    }
    return true;
  });
  return freed;
}

BOOL CMM_ReleaseRetiredBlocks(CMM_SURFACE_MANAGER* m, ULONG flMask) {
  QS_STATE* q = m->pDevice->pQueue;
  CMM_STAMP a = CMM_STAMP_ALL_RETIRED, b = CMM_STAMP_ALL_RETIRED;
  if (q && q->pucWriteBack) QS_RetiredStamps(q, TRUE, &a, &b);
  return CMM_ReleaseDeferredBlocks(m->pDevice->pPools, flMask & CMM_MASK_KINDS, a, b);
}

// ---- placement ----

// ---- walks over a range ----

namespace {

void EnterObject(CMM_SURFACE_ITERATOR* it, CMM_CLIENT_OBJECT* o) {
  it->pObject = o;
  it->pNextObject = o ? o->pNext : nullptr;
  it->pNext = o ? FirstOf(o) : nullptr;
  it->hNext = it->pNext ? it->pNext->hSurface : 0;
}

bool OnObjectList(const CMM_DEVICE* d, const CMM_CLIENT_OBJECT* o) {
  for (const CMM_CLIENT_OBJECT* p = d->pObjectFirst; p; p = p->pNext)
    if (p == o) return true;
  return false;
}

}  // namespace

void CMM_BeginSurfaceWalk(CMM_SURFACE_ITERATOR* it, CMM_DEVICE* d, ULONG ulStart) {
  *it = CMM_SURFACE_ITERATOR{d, ulStart, nullptr, nullptr, nullptr, 0};
  EnterObject(it, d ? d->pObjectFirst : nullptr);
}

CMM_SURFACE* CMM_NextSurfaceInRange(CMM_SURFACE_ITERATOR* it, ULONG ulMatch, ULONG ulMask, ULONG ulEnd) {
  CMM_DEVICE* d = it->pDevice;
  if (!d || it->ulStart >= ulEnd) return nullptr;
  while (it->pObject) {
    CMM_SURFACE* s = it->pNext;
    if (s && (CMM_LookupSurface(d->pSurfaces, it->hNext) != s || s->pOwner != it->pObject)) {
      EnterObject(it, d->pObjectFirst);  // the caller's work took the next surface away
      continue;
    }
    if (!s) {
      // The object after this one may have gone with the caller's work too: the walk then starts again.
      CMM_CLIENT_OBJECT* o = it->pNextObject;
      EnterObject(it, !o || OnObjectList(d, o) ? o : d->pObjectFirst);
      continue;
    }
    it->pNext = s->pNext;
    it->hNext = it->pNext ? it->pNext->hSurface : 0;
    if ((s->flFlags & ulMask) != ulMatch || !s->pBlock || !InFrameBuffer(s)) continue;
    const ULONGLONG first = CMM_SurfaceCardAddress(s), last = first + (s->ulSize ? s->ulSize - 1 : 0);
    if (last < it->ulStart || first > ULONGLONG{ulEnd} - 1) continue;
    return s;
  }
  return nullptr;
}

BOOL CMM_MakeRoom(CMM_SURFACE_MANAGER* m, const CMM_WINDOW* pRange, CMM_CLIENT* pCaller, const CMM_SURFACE_LAYOUT& l) {
  const ULONGLONG b = std::max<ULONG>(CMM_RoundUpPowerOfTwo(l.ulAlignment), 1);
  ULONGLONG low = m->aHeadAreas[0].ulEnd, high = m->aHeadAreas[1].ulStart;
  if (pRange) {
    low = std::max<ULONGLONG>(low, pRange->ulLow);
    high = std::min<ULONGLONG>(high, pRange->ulHigh);
  }
  if (!l.ulSize) return FALSE;
  ULONGLONG f = (low + b - 1) / b * b;
  while (f + l.ulSize <= high) {
    // Surfaces of owners that let them go are stepped over (the eviction takes them); the first other
    // one in the way moves the candidate past it.
    ULONGLONG next = 0;
    CMM_SURFACE_ITERATOR it;
    CMM_BeginSurfaceWalk(&it, m->pDevice, static_cast<ULONG>(f));
    while (CMM_SURFACE* s = CMM_NextSurfaceInRange(&it, 0, 0, static_cast<ULONG>(f + l.ulSize))) {
      const bool yields = (s->pOwner->flFlags & CMM_OBJECT_SWITCHES_CONTEXTS) &&
                          !(s->flState & (CMM_SS_PINNED | CMM_SS_NOT_DISPLACED | CMM_SS_WINDOW_RESTRICTED));
      if (yields) continue;
      next = (CMM_SurfaceCardAddress(s) + ULONGLONG{s->ulSize} + b - 1) / b * b;
      break;
    }
    if (!next) return CMM_EvictRange(m, static_cast<ULONG>(f), static_cast<ULONG>(f + l.ulSize), pCaller);
    f = next;
  }
  return FALSE;
}

CMM_SURFACE* CMM_PlaceSurface(CMM_SURFACE_MANAGER* m, CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller,
                              const CMM_WINDOW* pRange, ULONG flMask, const CMM_SURFACE_LAYOUT& l, ULONG* pulResult) {
  CMM_POOL_MANAGER* pools = m->pDevice->pPools;
  const CMM_ALIGNMENT align{l.ulAlignment, l.ulRemainder};
  CMM_ALLOC a{};
  bool fbRetried = false, roomMade = false;
  for (;;) {
    if (CMM_AllocFromPools(l.ulSize, pools, flMask, l.ulAlignment ? &align : nullptr, pRange, &a)) break;
    if (CMM_ReclaimLazySurfaces(m, pCaller, CMM_SurfaceLocation(l.flFlags))) continue;
    if (CMM_ReleaseRetiredBlocks(m, flMask)) continue;
    if (!fbRetried && (flMask & kFb) && pOwner && pOwner->ulUsage != 4) {
      fbRetried = true;
      continue;
    }
    if (!roomMade && CMM_SurfaceClass(l.flFlags) == CMM_CLASS_MAKE_ROOM) {
      roomMade = true;
      if (CMM_MakeRoom(m, pRange, pCaller, l)) continue;
    }
    *pulResult = FailureCode(flMask);
    return nullptr;
  }
  PUCHAR kernel = a.pSegment->pucKernelAddress ? a.pSegment->pucKernelAddress + a.pBlock->ulOffset : nullptr;
  CMM_SURFACE* s = pOwner ? CMM_CreateSurfaceRecord(pOwner, pCaller, kernel, a, l) : nullptr;
  if (!s) {
    CMM_FreeToPool(&a);
    *pulResult = CMM_ERR_NO_SURFACE_RECORD;
    return nullptr;
  }
  const ULONG cls = CMM_SurfaceClass(s->flFlags);
  if (cls == CMM_CLASS_MOVABLE || cls == CMM_CLASS_MAKE_ROOM) {
    ++m->ulMovableSurfaces;
    s->flState |= CMM_SS_MOVABLE;
  }
  if (ULONG e = CMM_AttachRequestedBuffers(s, l.flFlags & ~0x40000000u, 0, 0, 0)) {
    CMM_DestroySurface(pCaller, s);
    *pulResult = e;
    return nullptr;
  }
  s->flFlags |= l.flFlags & CMM_SURF_UNCOUNTED_REGISTERS;
  if (l.flFlags & CMM_REQ_TAKE_REGISTER) {
    CMM_SURFACE_REGISTER r{l.ulTiling, l.ulPitch, CMM_SurfaceCardAddress(s), l.ulHeight, 0, 0xFFFFFFFF, 0, 0, 0};
    if (ULONG e = CMM_AcquireSurfaceRegister(s, pCaller, 1, &r)) {
      CMM_DestroySurface(pCaller, s);
      *pulResult = e;
      return nullptr;
    }
  }
  CMM_SetWindowBits(m, s);
  *pulResult = CMM_OK;
  return s;
}

namespace {

// A GART USWC or GART Cacheable segment whose heap a surface left empty goes back to the miniport: the
// calling process's views of it are undone first. Views of other processes keep it (their unmapping
// cannot be done from here); it then goes when the pools are trimmed after those views.
void ReleaseEmptiedGartSegment(CMM_SURFACE_MANAGER* m, CMM_SEGMENT* seg) {
  if (!m || !seg || !seg->pPool || (seg->ulKind != CMM_POOL_GART_USWC && seg->ulKind != CMM_POOL_GART_CACHEABLE))
    return;
  if (seg->UsedList.ulCount || seg->BinList.ulCount || seg->FreeList.ulBytes != seg->ulSize) return;
  CMM_UnmapCurrentProcessViewsOf(m->pProcesses, seg);
  if (!seg->ulViewCount) seg->pPool->FreeSegment(seg);
}

}  // namespace

void CMM_ReleaseSurfaceMemory(CMM_CLIENT* pCaller, CMM_SURFACE* s) {
  if (s->flFlags & CMM_SURF_RELEASED) return;
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  if (s->flState & CMM_SS_ALIAS) {
    // An alias gives back its share only; the base goes with its last alias.
    CMM_SURFACE* base = s->pBlock ? CMM_LookupSurface(m, s->hBase) : nullptr;
    s->pSegment = nullptr;
    s->pBlock = nullptr;
    s->pucKernel = nullptr;
    s->pvCpu = nullptr;
    s->pAuxFirst = s->pAuxLast = nullptr;  // the base's buffers
    s->ulAuxCount = 0;
    s->ulRegisterHolds = 0;
    s->aflRegisters[0] = s->aflRegisters[1] = 0;
    s->flFlags &= ~CMM_SURF_HOLDS_REGISTERS;
    if (base && base->ulAliasCount && --base->ulAliasCount == 0 && base != m->pKeptBase)
      CMM_DestroySurface(pCaller, base);
    return;
  }
  if (s->pBlock) CMM_StaleSurfaceViews(m, s);
  if ((s->flState & CMM_SS_SHARED_BASE) && s->ulAliasCount) CMM_EvictAliases(m, pCaller, s);
  if ((s->flState & CMM_SS_SHARED_BASE) && CMM_SurfaceType(s->flFlags) == CMM_SURF_TYPE_OVERLAY)
    CMM_ReleaseOverlay(s, pCaller);
  if (s->pBlock && !(s->flState & (CMM_SS_DEFERRED | CMM_SS_ALIAS))) {
    const CMM_ALLOC a{s->pSegment, s->pBlock};
    CMM_FreeToPool(&a);
    ReleaseEmptiedGartSegment(m, s->pSegment);
  }
  s->pSegment = nullptr;
  s->pBlock = nullptr;
  CMM_ClearSurfaceRegisters(s);
  CMM_FreeAuxBuffers(s);
  s->pucKernel = nullptr;
  s->pvCpu = nullptr;
}

void CMM_UpdateHeadSpan(CMM_CLIENT* c, CMM_SURFACE_MANAGER* m) {
  CMM_CLIENT_OBJECT* o = HeadOwner(c);
  if (!o || !m) return;
  ULONGLONG lo = ~0ull, hi = 0;
  for (CMM_SURFACE* s = FirstOf(o); s; s = s->pNext) {
    if (CMM_SurfaceClass(s->flFlags) != CMM_CLASS_HEAD_WINDOW || !s->pBlock) continue;
    lo = std::min<ULONGLONG>(lo, CMM_SurfaceCardAddress(s));
    hi = std::max<ULONGLONG>(hi, ULONGLONG{CMM_SurfaceCardAddress(s)} + s->ulSize);
  }
  if (hi == 0) return;
  CMM_HEAD_AREA& a = m->aHeadAreas[c->ulHead == 2 ? 1 : 0];
  if (a.ucFlags & 1) a.ulEnd = static_cast<ULONG>(std::min<ULONGLONG>(hi, 0xFFFFFFFF));
  else a.ulStart = static_cast<ULONG>(lo);
}

namespace {

void ForgetRetained(CMM_DEVICE* d, const CMM_SURFACE* s) {
  if (!d->pClients) return;
  for (CMM_CLIENT* c = d->pClients->pFirst; c; c = c->pNext)
    if (c->pRetainedDisplay == s) c->pRetainedDisplay = nullptr;
}

void DropCounts(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s) {
  if (CMM_SurfaceClass(s->flFlags) == CMM_CLASS_LAZY && m->ulLazySurfaces) --m->ulLazySurfaces;
  if ((s->flState & CMM_SS_MOVABLE) && m->ulMovableSurfaces) --m->ulMovableSurfaces;
  s->flState &= ~CMM_SS_MOVABLE;
}

}  // namespace

namespace {

// A process client's view of a surface that goes: an alias gives back the use it holds of its base's
// view; the view of any other surface goes when nothing maps it any more. A view still mapped stays, and
// goes stale with the memory (pointed at the dummy page); so does a view of another process, which cannot
// be undone from here: both go with their process.
void DropOwnerView(CMM_SURFACE* s, CMM_CLIENT_OBJECT* o) {
  CMM_PROCESS* r = o->pProcess;
  CMM_SURFACE_VIEW* v = r ? CMM_FindSurfaceViewOf(s, o) : nullptr;
  if (!v) return;
  if (s->flState & CMM_SS_ALIAS) {
    if (!s->bBaseViewUse) return;
    s->bBaseViewUse = FALSE;
    if (v->ulUses) --v->ulUses;
  }
  if (!v->ulUses && CMM_IsCurrentProcess(r->ulProcessId)) CMM_FreeSurfaceView(v, r);
}

}  // namespace

void CMM_DestroySurface(CMM_CLIENT* pCaller, CMM_SURFACE* s) {
  if (!s || !s->pOwner) return;
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  CMM_CLIENT_OBJECT* owner = s->pOwner;
  if (owner->ulKind == 4) DropOwnerView(s, owner);
  Detach(s);
  ForgetRetained(s->pDevice, s);
  const bool headWindow = CMM_SurfaceClass(s->flFlags) == CMM_CLASS_HEAD_WINDOW;
  DropCounts(m, s);
  CMM_ReleaseSurfaceMemory(pCaller, s);
  if (headWindow) CMM_UpdateHeadSpan(pCaller, m);
  CMM_RemoveHandle(&m->Surfaces, s->hSurface);
  PushFree(m, s);
  // A process's owner made for a kind-1 client's surfaces goes with its last one (its own process's
  // views go only from that process).
  if (owner->bGoesWithLastSurface && !owner->ulAttached) CMM_DestroyClientObject(pCaller, owner);
}

BOOL CMM_MoveSurface(CMM_SURFACE* s, ULONG flMask, CMM_CLIENT* pCaller, const CMM_WINDOW* pRange, ULONG ulLocation) {
  if ((flMask & CMM_MASK_KINDS) == kInvisibleFb || !s->pBlock) return FALSE;
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  const CMM_ALIGNMENT align{s->ulAlignment, s->ulRemainder};
  CMM_ALLOC a{};
  if (!CMM_AllocFromPools(s->ulSize, m->pDevice->pPools, flMask, s->ulAlignment ? &align : nullptr, pRange, &a))
    return FALSE;
  PUCHAR to = a.pSegment->pucKernelAddress ? a.pSegment->pucKernelAddress + a.pBlock->ulOffset : nullptr;
  if (to && s->pucKernel) g_CmmModule.pfnCopyMemory.load()(to, s->pucKernel, s->ulSize);
  const ULONG state = s->flState, flags = s->flFlags;
  CMM_ReleaseSurfaceMemory(pCaller, s);
  s->flState = state;
  s->flFlags = (flags & ~CMM_SURF_LOCATION_MASK & ~CMM_SURF_HOLDS_REGISTERS) | LocationOfPool(a.pSegment->ulKind, ulLocation);
  s->pSegment = a.pSegment;
  s->pBlock = a.pBlock;
  s->pucKernel = to;
  s->pvCpu = nullptr;
  MarkBlock(s);
  CMM_SetWindowBits(m, s);
  return TRUE;
}

BOOL CMM_EvictAliases(CMM_SURFACE_MANAGER* m, CMM_CLIENT* pCaller, CMM_SURFACE* pBase) {
  CMM_SURFACE* kept = m->pKeptBase;
  m->pKeptBase = pBase;
  BOOL all = TRUE;
  ForEachSurface(m->pDevice, [&](CMM_SURFACE* s) {
    if ((s->flState & CMM_SS_ALIAS) && s->hBase == pBase->hSurface && !(s->flFlags & CMM_SURF_RELEASED))
      all = CMM_EvictSurface(s, pCaller, s->pOwner, nullptr) && all;
    return true;
  });
  m->pKeptBase = kept;
  return all;
}

BOOL CMM_EvictSurface(CMM_SURFACE* s, CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pOwner, const CMM_WINDOW* pRange) {
  if (s->flState & CMM_SS_PINNED) return FALSE;
  if ((s->flState & CMM_SS_SHARED_BASE) && s->ulAliasCount && !CMM_EvictAliases(ManagerOf(s), pCaller, s))
    return FALSE;
  if (!pOwner) return TRUE;
  // A surface already released or evicted has nothing left in its place: evicting it again would move
  // an evicted surface a second time (another copy) for nothing.
  if (s->flFlags & (CMM_SURF_RELEASED | CMM_SURF_EVICTED)) return TRUE;
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  const ULONG cls = CMM_SurfaceClass(s->flFlags);
  const bool moved = (cls == CMM_CLASS_MOVABLE || cls == CMM_CLASS_MAKE_ROOM) && !(s->flState & CMM_SS_ALIAS) &&
                     ((pRange && CMM_MoveSurface(s, kFb, pCaller, pRange, 1)) ||
                      CMM_MoveSurface(s, CMM_MASK_SYSTEM_POOLS, pCaller, nullptr, 0));
  if (moved) {
    s->flFlags |= CMM_SURF_EVICTED;
  } else {
    DropCounts(m, s);
    CMM_ReleaseSurfaceMemory(pCaller, s);
    s->flFlags = (s->flFlags & ~CMM_SURF_CLASS_MASK) | CMM_SURF_RELEASED;
  }
  // An owner whose contexts switch their state: each switchable context loads its whole state again.
  if ((pOwner->flFlags & CMM_OBJECT_SWITCHES_CONTEXTS) && s->pDevice->pQueue) QS_MarkContextsForReload(s->pDevice->pQueue);
  return TRUE;
}

BOOL CMM_EvictRange(CMM_SURFACE_MANAGER* m, ULONG ulStart, ULONG ulEnd, CMM_CLIENT* pCaller) {
  if (ulStart >= ulEnd) return TRUE;
  const CMM_POOL& fb = m->pDevice->pPools->aPools[CMM_POOL_FB];
  const ULONGLONG top = ULONGLONG{fb.ulCardAddress} + fb.ulTotal;
  const CMM_WINDOW relocation{ulEnd, static_cast<ULONG>(std::min<ULONGLONG>(top, 0xFFFFFFFFull))};
  // Only frame-buffer memory is walked: the other pools' card addresses are spaces of their own.
  CMM_SURFACE_ITERATOR it;
  CMM_BeginSurfaceWalk(&it, m->pDevice, ulStart);
  while (CMM_SURFACE* s = CMM_NextSurfaceInRange(&it, 0, 0, ulEnd)) {
    CMM_CLIENT_OBJECT* owner = s->pOwner;
    if (!owner && (s->flState & CMM_SS_HEAD_OWNED)) owner = HeadOwner(pCaller);
    if (!CMM_EvictSurface(s, pCaller, owner, relocation.ulLow < relocation.ulHigh ? &relocation : nullptr))
      return FALSE;
  }
  return TRUE;
}

BOOL CMM_RestoreSurfaceMemory(CMM_SURFACE* s, CMM_CLIENT_OBJECT* pTarget, CMM_CLIENT* pCaller, ULONG flRequest) {
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  ULONG c = flRequest & CMM_SURF_LOCATION_MASK;
  if (c == 0) c = 1;
  const ULONG cls = CMM_SurfaceClass(s->flFlags) << CMM_SURF_CLASS_SHIFT;
  const ULONG want = CMM_PoolMaskForLocation(m->pDevice->pPools, c | cls, FALSE);
  const ULONG have = CMM_PoolMaskForLocation(m->pDevice->pPools, CMM_SurfaceLocation(s->flFlags) | cls, FALSE);
  if (c != CMM_SurfaceLocation(s->flFlags) && want != have &&
      !CMM_MoveSurface(s, want ? want : kFb, pCaller, nullptr, c))
    return FALSE;
  s->flFlags &= ~CMM_SURF_EVICTED;
  // The CPU address follows the memory: a process client's view is made again (keeping its count) unless
  // the request asks for none; then the old view's range goes all the same, and its count waits in the
  // record for the next map. Other targets get the block's address in their process.
  if (pTarget && pTarget->ulKind == 4 && (flRequest & CMM_REQ_NO_CPU_VIEW)) {
    CMM_DropSurfaceViewRange(CMM_FindSurfaceViewOf(s, pTarget), pTarget->pProcess);
    s->pvCpu = nullptr;
    return TRUE;
  }
  s->pvCpu = CMM_TargetAddress(s, pCaller, pTarget, 0);
  return TRUE;
}

ULONG CMM_EvictOwnerSurfaces(CMM_CLIENT* pCaller) {
  if (!pCaller) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = HeadOwner(pCaller);
  if (!o) return CMM_ERR_NO_OWNER;
  for (CMM_SURFACE* s = FirstOf(o); s;) {
    CMM_SURFACE* next = s->pNext;
    if (s->flState & CMM_SS_FREE_ON_EVICT) {
      CMM_DestroySurface(pCaller, s);
    } else {
      s->flState &= ~CMM_SS_PINNED;
      CMM_EvictSurface(s, pCaller, o, nullptr);
    }
    s = next;
  }
  return CMM_OK;
}

void CMM_EvictHeadBoundSurfaces(CMM_CLIENT* pCaller) {
  if (!pCaller || !pCaller->pDevice) return;
  ForEachSurface(pCaller->pDevice, [&](CMM_SURFACE* s) {
    if (CMM_SurfaceClass(s->flFlags) == CMM_CLASS_HEAD_BOUND && s->pOwner->ulHead == pCaller->ulHead)
      CMM_EvictSurface(s, pCaller, s->pOwner, nullptr);
    return true;
  });
}

// The frame-buffer surfaces of every object on the caller's head; stops at the first that cannot go.
BOOL CMM_EvictHeadFrameBufferSurfaces(CMM_CLIENT* pCaller) {
  if (!pCaller || !pCaller->pDevice || !pCaller->pDevice->pSurfaces) return FALSE;
  // A retained display surface stays where it is (the monitor may still show it) until the next display
  // surface of its client replaces it; it does not stop the head's eviction.
  return ForEachSurface(pCaller->pDevice, [&](CMM_SURFACE* s) {
    if (!s->pBlock || !InFrameBuffer(s) || s->pOwner->ulHead != pCaller->ulHead) return true;
    if (s->flState & CMM_SS_RETAINED) return true;
    return CMM_EvictSurface(s, pCaller, s->pOwner, nullptr) != FALSE;
  });
}

extern "C" void CMM_DestroyObjectSurfaces(CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* o) {
  while (CMM_SURFACE* s = FirstOf(o)) CMM_DestroySurface(pCaller, s);
  if (CMM_SURFACE_MANAGER* m = o->pDevice ? o->pDevice->pSurfaces : nullptr) CMM_TrimSurfaceRecords(m);
}

ULONG CMM_ReclaimableBytes(CMM_SURFACE_MANAGER* m, ULONG ulKind) {
  ULONGLONG n = 0;
  ForEachSurface(m->pDevice, [&](CMM_SURFACE* s) {
    const ULONG cls = CMM_SurfaceClass(s->flFlags);
    if ((cls == CMM_CLASS_HEAD_BOUND || cls == CMM_CLASS_LAZY) && s->pBlock && s->pSegment->ulKind == ulKind &&
        !(s->flState & CMM_SS_ALIAS))
      n += s->ulSize;
    return true;
  });
  return static_cast<ULONG>(std::min<ULONGLONG>(n, 0xFFFFFFFF));
}

void CMM_WriteSurfaceDesc(CMM_SURFACE_MANAGER* m, const CMM_SURFACE* s, CMM_SURFACE_DESC* p) {
  p->ulSize = CMM_SURFACE_DESC_SIZE;
  p->flFlags = s->flFlags;
  p->hSurface = s->hSurface;
  p->pvCpuAddress = s->pvCpu;
  p->pvKernelAddress = s->pucKernel;
  p->ulTiling = s->ulTiling;
  p->ulFormat = s->ulFormat;
  p->ulWidth = s->ulWidth;
  p->ulHeight = s->ulHeight;
  p->ulPitch = s->ulPitch;
  p->ulAlignedHeight = s->ulAlignedHeight;
  p->ulPoolOffset = CMM_SurfaceCardAddress(s);
  p->ulBytes = s->ulSize;
  const CMM_SURFACE* base = (s->flState & CMM_SS_ALIAS) ? CMM_LookupSurface(m, s->hBase) : s;
  p->ulBlockOffset = base && base->pBlock ? base->pBlock->ulOffset : 0;
  p->flWindow = (p->flWindow & ~3u) | ((s->flState & CMM_SS_BELOW_WINDOW) ? 1 : 0) |
                ((s->flState & CMM_SS_ABOVE_WINDOW) ? 2 : 0);
  if (CMM_SurfaceLocation(s->flFlags) == 4) p->ulPoolOffset = 0;
  auto triple = [&](ULONG kind, ULONG* out) {
    const CMM_AUX_BUFFER* a = CMM_FindAuxBuffer(s, kind);
    out[0] = a ? a->ulOffset : 0;
    out[1] = a ? a->ulUnits4 : 0;
    out[2] = a ? a->ulSize : 0;
  };
  triple(CMM_AUX_CMASK, p->aulCmask);
  triple(CMM_AUX_ZMASK, p->aulZmask);
  triple(CMM_AUX_HIZ, p->aulHiZ);
}

// ---- the layout's surfaces ----

extern "C" {

BOOL CMM_PlaceLayoutSurface(CMM_SURFACE_MANAGER* m, CMM_CLIENT_OBJECT*, ULONG ulType, ULONG ulSize, ULONG ulAlignment,
                            ULONG ulLocation, ULONG ulFixedOffset, CMM_LAYOUT_SURFACE* pOut) {
  CMM_POOL_MANAGER* pools = m->pDevice->pPools;
  ULONG mask = CMM_PoolMaskForLocation(pools, ulLocation, TRUE);
  // The type's direction: 1 from the bottom, 2 or 3 from the top (none: the pools' default).
  const ULONG direction = (ulType >> CMM_REQ_DIRECTION_SHIFT) & 3;
  if (mask && direction) mask |= direction == 1 ? CMM_MASK_BOTTOM_UP : CMM_MASK_TOP_DOWN;
  CMM_WINDOW w{};
  const CMM_WINDOW* pw = nullptr;
  if (ulFixedOffset != 0xFFFFFFFF) {
    // A fixed offset lies in the frame buffer, visible or not.
    const ULONGLONG low = ULONGLONG{CMM_FrameBufferBase(m)} + ulFixedOffset, high = low + ulSize;
    if (high > 0xFFFFFFFFull) return FALSE;
    mask = kFb | kInvisibleFb;
    w = {static_cast<ULONG>(low), static_cast<ULONG>(high)};
    pw = &w;
  }
  if (!mask || !ulSize) return FALSE;
  const CMM_ALIGNMENT a{ulAlignment, 0};
  CMM_ALLOC alloc{};
  if (!CMM_AllocFromPools(ulSize, pools, mask, ulAlignment ? &a : nullptr, pw, &alloc)) return FALSE;
  CMM_SURFACE_LAYOUT l{};
  l.flFlags = (ulType & (CMM_SURF_TYPE_MASK | CMM_SURF_CLASS_MASK)) | (ulLocation & CMM_SURF_LOCATION_MASK);
  l.flState = CMM_SS_PINNED | CMM_SS_NOT_DISPLACED;
  l.ulSize = l.ulWidth = l.ulPitch = ulSize;
  l.ulHeight = l.ulAlignedHeight = 1;
  l.ulBpp = 8;
  l.ulFormat = 8;
  l.ulTiling = 1;
  l.ulAlignment = ulAlignment;
  CMM_SURFACE* s = MakeRecord(m, alloc, l);
  if (!s) {
    CMM_FreeToPool(&alloc);
    return FALSE;
  }
  CMM_SetWindowBits(m, s);
  *pOut = CMM_LAYOUT_SURFACE{alloc, s, 0};
  return TRUE;
}

void CMM_ReleaseLayoutSurface(CMM_SURFACE_MANAGER* m, CMM_LAYOUT_SURFACE* p) {
  if (auto* s = static_cast<CMM_SURFACE*>(p->pvRecord)) {
    if (m->Surfaces.ppItems) CMM_RemoveHandle(&m->Surfaces, s->hSurface);
    PushFree(m, s);
  }
  if (p->Alloc.pBlock) CMM_FreeToPool(&p->Alloc);
  *p = CMM_LAYOUT_SURFACE{};
}

BOOL CMM_SurfaceDisplayWords(CMM_SURFACE_MANAGER* m, ULONG h, ULONG* pulSize, ULONG* pulWord1, ULONG* pulWord2) {
  const CMM_SURFACE* s = CMM_LookupSurface(m, h);
  if (!s) return FALSE;
  *pulSize = s->ulSize;
  *pulWord1 = s->ulPitch;
  *pulWord2 = s->ulAlignedHeight;
  return TRUE;
}

// A head's surfaces go: its head-bound ones wherever they lie, then what it has in the frame buffer.
BOOL CMM_EvictClientHeadSurfaces(CMM_SURFACE_MANAGER*, CMM_CLIENT* c) {
  CMM_EvictHeadBoundSurfaces(c);
  return CMM_EvictHeadFrameBufferSurfaces(c);
}

ULONG CMM_BuildPreserveEntries(CMM_SURFACE_MANAGER* m, MP_REGION_SAVE_ENTRY* pEntries, ULONG ulCapacity) {
  ULONG n = 0;
  const ULONG base = CMM_FrameBufferBase(m);
  ForEachSurface(m->pDevice, [&](CMM_SURFACE* s) {
    if (!(s->flState & CMM_SS_MOVABLE) || (s->flFlags & CMM_SURF_RELEASED) || !s->pBlock || !InFrameBuffer(s))
      return true;
    if (pEntries && n < ulCapacity) {
      MP_REGION_SAVE_ENTRY& e = pEntries[n];
      e = MP_REGION_SAVE_ENTRY{};
      e.ulSize = MP_REGION_SAVE_ENTRY_SIZE;
      e.ulOffset = CMM_SurfaceCardAddress(s) - base;
      e.ulLength = s->ulSize;
      e.ulFlags = CMM_SurfaceLocation(s->flFlags) == 6 ? MP_REGION_SAVE_BY_ENGINE : 0;
    }
    ++n;
    return true;
  });
  return n;
}

}  // extern "C"

// ---- head-shared surfaces ----

CMM_SURFACE* CMM_FindSharedBase(CMM_CLIENT_OBJECT* o, ULONG ulType) {
  if (!o) return nullptr;
  for (CMM_SURFACE* s = FirstOf(o); s; s = s->pNext)
    if ((s->flState & CMM_SS_SHARED_BASE) && CMM_SurfaceType(s->flFlags) == ulType &&
        !(s->flFlags & CMM_SURF_RELEASED))
      return s;
  return nullptr;
}

CMM_SURFACE* CMM_CreateAlias(CMM_SURFACE* b, CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller,
                             const CMM_SURFACE_LAYOUT& l, ULONG* pulResult) {
  *pulResult = CMM_OK;
  if (!pOwner) *pulResult = CMM_ERR_INVALID_HANDLE;
  else if ((l.ulFormat & 0x3F) != b->ulFormat) *pulResult = CMM_ERR_UNSUPPORTED_LAYOUT;
  else if (l.ulTiling != b->ulTiling) *pulResult = CMM_ERR_UNSUPPORTED_TILING;
  else if ((l.flFlags & 0x100000) && !CMM_FindAuxBuffer(b, CMM_AUX_ZMASK)) *pulResult = CMM_ERR_NO_ZMASK;
  else if ((l.flFlags & 0x200000) && !CMM_FindAuxBuffer(b, CMM_AUX_HIZ)) *pulResult = CMM_ERR_NO_HIZ;
  else if ((l.flFlags & 0x80000) && !CMM_FindAuxBuffer(b, CMM_AUX_CMASK)) *pulResult = CMM_ERR_NO_CMASK;
  else if ((l.flFlags & CMM_REQ_TAKE_REGISTER) && !b->ulRegisterHolds) *pulResult = CMM_ERR_NO_SURFACE_REGISTER;
  if (*pulResult) return nullptr;
  CMM_SURFACE_MANAGER* m = ManagerOf(b);
  CMM_SURFACE_LAYOUT alias = l;
  alias.hBase = b->hSurface;
  alias.flState |= CMM_SS_ALIAS;
  CMM_SURFACE* s = CMM_CreateSurfaceRecord(pOwner, pCaller, b->pucKernel, CMM_ALLOC{b->pSegment, b->pBlock}, alias);
  if (!s) {
    *pulResult = CMM_ERR_NO_SURFACE_RECORD;
    return nullptr;
  }
  s->pAuxFirst = b->pAuxFirst;
  s->pAuxLast = b->pAuxLast;
  s->ulAuxCount = b->ulAuxCount;
  ++b->ulAliasCount;
  s->ulRegisterHolds = b->ulRegisterHolds;
  s->aflRegisters[0] = b->aflRegisters[0];
  if (s->ulRegisterHolds) s->flFlags |= CMM_SURF_HOLDS_REGISTERS;
  CMM_SetWindowBits(m, s);
  return s;
}

// ---- auxiliary buffers ----

const CMM_AUX_BUFFER* CMM_FindAuxBuffer(const CMM_SURFACE* s, ULONG ulKind) {
  for (const CMM_AUX_BUFFER* a = s->pAuxFirst; a; a = a->pNext)
    if (a->ulKind == ulKind) return a;
  return nullptr;
}

BOOL CMM_AttachAuxBuffer(ULONG flMode, CMM_SURFACE* s, ULONG ulBpp, ULONG ulPitch, ULONG ulHeight, ULONG ulKind) {
  if (CMM_FindAuxBuffer(s, ulKind)) return TRUE;
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  if (!m || !m->bDepthBuilt) return FALSE;
  const ULONG entry = ulKind == CMM_AUX_ZMASK ? 0 : ulKind == CMM_AUX_HIZ ? 1 : 2;
  ULONG bpp = (flMode & 1) ? ulBpp : s->ulBpp;
  if (bpp == 15) bpp = 16;
  const ULONG pitch = (flMode & 1) ? ulPitch : s->ulPitch;
  const ULONG height = (flMode & 1) ? ulHeight : s->ulHeight;
  if (!bpp || !pitch || !height) return FALSE;
  const ULONGLONG width = ULONGLONG{pitch} * 8 / bpp;
  if (width > 0xFFFFFFFF) return FALSE;
  const ULONG_PTR area =
      CMM_AllocDepthArea(&m->Depth, entry, static_cast<ULONG>(width), height, (flMode & 2) ? TRUE : FALSE);
  if (!area || area == CMM_NO_DEPTH_AREA) return FALSE;
  auto* a = CMM_NewObject<CMM_AUX_BUFFER>(m->pDevice->pPools, m->pDevice);
  if (!a) {
    CMM_FreeDepthArea(&m->Depth, area);
    return FALSE;
  }
  a->hArea = area;
  a->ulKind = ulKind;
  a->ulSize = CMM_DepthAreaSize(area, &m->Depth, entry);
  a->ulUnits4 = CMM_DepthAreaUnits(&m->Depth, area, entry) * 4;
  a->ulOffset = CMM_DepthAreaOffset(area, &m->Depth, entry);
  a->pPrev = s->pAuxLast;
  if (a->pPrev) a->pPrev->pNext = a;
  else s->pAuxFirst = a;
  s->pAuxLast = a;
  ++s->ulAuxCount;
  return TRUE;
}

void CMM_FreeAuxBuffers(CMM_SURFACE* s) {
  CMM_SURFACE_MANAGER* m = ManagerOf(s);
  for (CMM_AUX_BUFFER* a = s->pAuxFirst; a;) {
    CMM_AUX_BUFFER* next = a->pNext;
    if (m && m->bDepthBuilt) CMM_FreeDepthArea(&m->Depth, a->hArea);
    delete a;
    a = next;
  }
  s->pAuxFirst = s->pAuxLast = nullptr;
  s->ulAuxCount = 0;
}

ULONG CMM_AttachRequestedBuffers(CMM_SURFACE* s, ULONG fl, ULONG ulBpp, ULONG ulPitch, ULONG ulHeight) {
  const ULONG mode = ((fl & 0x40000000) ? 1 : 0) | ((fl & 0x40000) ? 2 : 0);
  if ((fl & 0x100000) && !CMM_AttachAuxBuffer(mode, s, ulBpp, ulPitch, ulHeight, CMM_AUX_ZMASK)) return CMM_ERR_NO_ZMASK;
  if ((fl & 0x80000) && !CMM_AttachAuxBuffer(mode, s, ulBpp, ulPitch, ulHeight, CMM_AUX_CMASK)) return CMM_ERR_NO_CMASK;
  if ((fl & 0x200000) && !CMM_AttachAuxBuffer(mode, s, ulBpp, ulPitch, ulHeight, CMM_AUX_HIZ)) return CMM_ERR_NO_HIZ;
  return CMM_OK;
}
