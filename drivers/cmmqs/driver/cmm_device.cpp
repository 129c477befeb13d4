// The device of a chip and its clients: open and close, head clients, display surfaces and parameters,
// the fit check, system-memory blocks and the mode set.
#include "cmm_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmm_external.h"
#include "cmm_objects.h"
#include "cmm_pools.h"
#include "cmm_process.h"
#include "cmm_services.h"
#include "cmm_surfman.h"
#include "qs_lock.h"
#include "qs_start.h"
#include "qs_window.h"

namespace {

constexpr ULONG kHeapSignature1 = 0x31A879FD;
constexpr ULONG kHeapSignature2 = 0xAB6F2C5E;
constexpr ULONG kPoolSignature = 0xABCD1234;

// Chip families 56 and 57 whose engine variant depends on the driver value.
constexpr ULONG kVariantDeviceIds[13] = {0x5E40, 0x5E41, 0x5E42, 0x5E43, 0x5E44, 0x5E45, 0x5E46,
                                         0x5E47, 0x5E48, 0x5E49, 0x5E4A, 0x5E4B, 0x5E4C};

const CMM_HANDLES* HandlesOf(const CMM_DEVICE* d) { return d->bHandles ? &d->Handles : nullptr; }

CMM_CLIENT_LIST* Clients(CMM_DEVICE* d) { return d ? d->pClients : nullptr; }

ULONG HeadIndex(const CMM_CLIENT* c) { return c && (c->ulHead == 1 || c->ulHead == 2) ? c->ulHead - 1 : 2; }

struct SYSTEM_HEADER {
  ULONG ulWord0;
  ULONG ulSignature;
  CMM_SEGMENT* pSegment;  // heap blocks: the allocation record
  CMM_BLOCK* pBlock;
};
constexpr ULONG kSystemHeader = 32;  // the header, rounded so the caller's block stays 16-byte aligned
static_assert(sizeof(SYSTEM_HEADER) <= kSystemHeader);

void DestroyClientRecord(CMM_DEVICE* d, CMM_CLIENT* c) {
  if (!c) return;
  // The overlay's state lives in the client: one that goes with its overlay on gives it back, or no
  // later release of the surface (through another client) would find it, and it stayed shown and claimed.
  CMM_ReleaseClientOverlay(c);
  CMM_CLIENT_LIST* l = d->pClients;
  if (l) {
    for (ULONG h = 0; h < 2; ++h)
      if (l->apPrevious[h] == c) l->apPrevious[h] = nullptr;
    (c->pPrev ? c->pPrev->pNext : l->pFirst) = c->pNext;
    (c->pNext ? c->pNext->pPrev : l->pLast) = c->pPrev;
    --l->ulCount;
  }
  QS_ForgetClient(d->pQueue, c, l ? l->pFirst : nullptr);
  CMM_ReleaseClientLayout(d, c);
  if (c->pHandleObject) CMM_DestroyClientObject(c, c->pHandleObject);
  c->pHandleObject = nullptr;
  delete c;
}

void Teardown(CMM_DEVICE* d) {
  if (d->pSurfaces) {
    QS_ForgetWindows(d->pSurfaces);
    CMM_DestroySurfaceManager(d);
    d->pSurfaces = nullptr;
  }
  if (d->bClientTable) {
    CMM_FreeHandleTable(&d->ClientTable);
    d->bClientTable = FALSE;
  }
  if (d->pClients) {
    delete d->pClients;
    d->pClients = nullptr;
  }
  if (d->pQueue) QS_DestroyState(d);
  if (d->pPools) {
    CMM_DestroyPoolManager(d->pPools);
    d->pPools = nullptr;
  }
  if (d->bOwnLock && d->pLock) {
    if (g_CmmModule.pSyncBlock.load() == d->pLock) g_CmmModule.pSyncBlock = nullptr;
    QS_FreeModuleLockRecord(d->pLock);
    CMM_FreeSystemBlock(d->pLock, HandlesOf(d));
  }
  d->pLock = nullptr;
}

void DestroyDevice(CMM_DEVICE* d) {
  if (d->ppSlot) *d->ppSlot = nullptr;
  delete d;
}

BOOL BuildLock(CMM_DEVICE* d) {
  if (MP_SYNC_BLOCK* p = CMM_QuerySyncBlock(HandlesOf(d))) {
    d->pLock = p;
    return TRUE;
  }
  auto* p = static_cast<MP_SYNC_BLOCK*>(CMM_AllocSystemBlock(HandlesOf(d), sizeof(MP_SYNC_BLOCK), 1));
  if (!p) return FALSE;
  if (!QS_InitModuleLockRecord(p)) {
    CMM_FreeSystemBlock(p, HandlesOf(d));
    return FALSE;
  }
  d->pLock = p;
  d->bOwnLock = TRUE;
  return TRUE;
}

BOOL BuildParts(CMM_DEVICE* d, const CMM_OPEN_REQUEST* r) {
  d->pPools = CMM_CreatePoolManager(d);
  if (!d->pPools || !CMM_InitPoolManager(d->pPools, r)) return FALSE;
  // What a recovery needs of the pools to put the chip's AGP window back.
  const CMM_POOL& agp = d->pPools->aPools[CMM_POOL_AGP];
  d->bAgpPool = agp.ulTotal != 0;
  d->bPciGartPool = d->pPools->aPools[CMM_POOL_PCI_GART].ulTotal != 0;
  d->ulAgpBase = agp.ulCardAddress;
  d->ulAgpSize = agp.ulTotal;
  if (!QS_CreateState(d)) return FALSE;
  d->pClients = CMM_NewObject<CMM_CLIENT_LIST>(d->pPools, d);
  if (!d->pClients) return FALSE;
  if (!CMM_CreateSurfaceManager(d)) return FALSE;
  if (!CMM_CreateHandleTable(d->pPools, &d->ClientTable, CMM_HCLIENT_CAPACITY, CMM_HCLIENT_NAME)) return FALSE;
  d->bClientTable = TRUE;
  return BuildLock(d);
}

ULONG EngineVariant(ULONG ulFamily, ULONG ulDeviceId, ULONG ulDriverValue) {
  if (ulFamily != 56 && ulFamily != 57) return 0;
  for (ULONG id : kVariantDeviceIds)
    if (id == ulDeviceId) return ulDriverValue == 1 ? 1 : 0;
  return 1;
}

// Size of a display surface with a pitch granularity of 256 bytes and 8 lines; 0 when it overflows.
ULONGLONG DisplayBytes(ULONG w, ULONG h, ULONG bpp) {
  const ULONGLONG pitch = ((static_cast<ULONGLONG>(w) * bpp / 8) + 255) & ~255ull;
  const ULONGLONG lines = (static_cast<ULONGLONG>(h) + 7) & ~7ull;
  return pitch * lines;
}

void MakeHeadClient(CMM_DEVICE* d, CMM_CLIENT* c) {
  CMM_CLIENT_LIST* l = Clients(d);
  const ULONG h = HeadIndex(c);
  if (!l || h > 1) return;
  if (l->apCurrent[h] && l->apCurrent[h] != c) l->apPrevious[h] = l->apCurrent[h];
  l->apCurrent[h] = c;
}

// The immediate change resets two words of the client's display parameters: the display rectangle's left
// and top, so that the rectangle starts at the shown surface's origin. The two layout words of the surface
// (its pitch and aligned height) go with the head's slot beside its size; the rectangle's right and bottom
// stay the client's (service 41 and the reprogramming set them in pixels, which those words are not).
void CMM_UpdateHeadDisplaySlot(CMM_CLIENT* c, CMM_SURFACE_MANAGER* m, BOOL bPending, ULONG hSurface,
                               ULONG_PTR ulValue) {
  const ULONG before = m->ulHeadsShowing;
  const ULONG h = HeadIndex(c);
  ULONG size = 0, pitch = 0, lines = 0;
  if (hSurface && h <= 1 && CMM_SurfaceDisplayWords(m, hSurface, &size, &pitch, &lines)) {
    if (bPending) {
      c->hPending = hSurface;
    } else {
      if (m->aHeadDisplays[h].ulShownSize == 0 && size) ++m->ulHeadsShowing;
      m->aHeadDisplays[h].ulShownSize = size;
      c->alDisplayRect[0] = c->alDisplayRect[1] = 0;
      m->aHeadDisplays[h].ulShownPitch = pitch;
      m->aHeadDisplays[h].ulShownLines = lines;
    }
  } else if (!hSurface && h <= 1 && !bPending) {
    // Only the shown surface going empties the head's slot: a pending surface of 0 (a flip that ended or
    // was dropped) leaves the head showing what it shows, and the two-heads count with it.
    if (m->aHeadDisplays[h].ulShownSize) --m->ulHeadsShowing;
    m->aHeadDisplays[h].ulShownSize = 0;
  }
  if (!bPending) {
    // A shown surface of 0 frees nothing by itself: a display surface its client freed while it was
    // shown (the retained one) stays until the client's next display surface replaces it or the client
    // goes, since the controller may scan it out until the display is programmed again.
    c->hShown = hSurface;
    c->ulShownValue = ulValue;
  } else if (!hSurface) {
    c->hPending = 0;
  }
  if (m->bLockPerHead && c->pDevice->pLock) QS_TrackHeadsShowing(c->pDevice->pLock, before, m->ulHeadsShowing);
}

}  // namespace

CMM_CLIENT* CMM_DiagnosticClient(const CMM_DEVICE* pDevice) {
  if (!pDevice || !pDevice->pClients) return nullptr;
  const CMM_CLIENT_LIST* l = pDevice->pClients;
  if (l->apCurrent[0]) return l->apCurrent[0];
  if (l->apCurrent[1]) return l->apCurrent[1];
  return l->apPrevious[0];
}

extern "C" {

BOOL CMM_Open(CMM_OPEN_REQUEST* r) {
  if (!r || r->ulSize != CMM_OPEN_REQUEST_SIZE || !r->ppDeviceSlot) return FALSE;
  CMM_DEVICE* d = *r->ppDeviceSlot;
  // A chip whose device another memory-manager image made (the other display driver's, on the chip's
  // other head) is not this image's to join: a client of it would live on that image's heaps and run
  // its code, which goes when that driver unloads.
  if (d && d->pModule != &g_CmmModule) return FALSE;
  if (!d) {
    const CMM_HANDLES* h = r->pHandles;
    PVOID pv = CMM_AllocSystemBlock(h, sizeof(CMM_DEVICE), 1);
    if (!pv) return FALSE;
    d = new (pv) CMM_DEVICE();
    d->pDevice = d;
    d->pModule = &g_CmmModule;
    d->ppSlot = r->ppDeviceSlot;
    if (h) {
      d->Handles = *h;
      d->bHandles = TRUE;
    }
    d->ppSecondSlot = r->ppSecondSlot;
    d->ulGranule = r->ulGranule;
    d->flOpen = r->flFlags;
    d->ulChipFamily = r->ulChipFamily;
    d->ulDeviceId = r->ulDeviceId;
    d->ulDriverValue = r->ulDriverValue;
    d->ucEngineVariant = static_cast<UCHAR>(EngineVariant(r->ulChipFamily, r->ulDeviceId, r->ulDriverValue));
    *r->ppDeviceSlot = d;
    if (!BuildParts(d, r)) {
      Teardown(d);
      DestroyDevice(d);
      return FALSE;
    }
  }
  auto* c = CMM_NewObject<CMM_CLIENT>(d->pPools, d);
  if (!c) {
    if (d->pClients->ulCount == 0) {
      Teardown(d);
      DestroyDevice(d);
    }
    return FALSE;
  }
  c->ulHeadSelector = 0;
  c->ulRotation = CMM_DISPLAY_VALUE_KEEP;
  CMM_CLIENT_LIST* l = d->pClients;
  c->pPrev = l->pLast;
  (l->pLast ? l->pLast->pNext : l->pFirst) = c;
  l->pLast = c;
  ++l->ulCount;
  r->pClient = c;
  g_CmmModule.pSyncBlock = d->pLock;
  return TRUE;
}

ULONG CMM_Close(CMM_DEVICE* d, CMM_CLIENT* c) {
  if (!d) return 0;
  CMM_CLIENT_LIST* l = d->pClients;
  if (l && l->ulCount > 1) {
    CMM_DestroyClient(d, c);
    return 0;
  }
  if (d->pSurfaces) d->pSurfaces->bLaidOut = FALSE;
  // The interrupt source goes quiet before the layout (and the source with it) is released.
  if (QS_STATE* q = d->pQueue; q && q->Tsi.pSource) QS_DisableTsiSource(q, q->Tsi.pSource);
  CMM_ReleaseLayout(d);
  if (c) CMM_DestroyClient(d, c);
  Teardown(d);
  DestroyDevice(d);
  return 1;
}

BOOL CMM_SetEngineDevice(ULONG_PTR, CMM_CLIENT* c, HANDLE hEngineDevice) {
  if (!c) return FALSE;
  c->hdevEngine = static_cast<HDEV>(hEngineDevice);
  ULONG level = 0;
  const BOOL b = EngQueryDeviceAttribute(c->hdevEngine, QDA_ACCELERATION_LEVEL, nullptr, 0, &level, sizeof level);
  if (b) c->ulAccelerationLevel = level;
  return b;
}

void CMM_DestroyClient(CMM_DEVICE* d, CMM_CLIENT* c) {
  if (!d || !c) return;
  CMM_CLIENT_LIST* l = d->pClients;
  if (l && (l->apCurrent[0] == c || l->apCurrent[1] == c)) CMM_DetachHeadClient(d, c);
  DestroyClientRecord(d, c);
}

void CMM_DetachHeadClient(CMM_DEVICE* d, CMM_CLIENT* c) {
  CMM_CLIENT_LIST* l = Clients(d);
  if (!l || !c) return;
  for (ULONG h = 0; h < 2; ++h) {
    if (l->apCurrent[h] != c) continue;
    l->apCurrent[h] = nullptr;
    l->apPrevious[h] = c;
  }
  // The frame-buffer mappings made for the head's processes stay with the processes, apart from what the
  // head's next client maps.
  if (d->pSurfaces) CMM_RehomeHeadObjects(d->pSurfaces, c);
}

void CMM_SetHeadClient(CMM_DEVICE* d, CMM_CLIENT* c) { MakeHeadClient(d, c); }

BOOL CMM_EvictHeadSurfaces(CMM_DEVICE* d, CMM_CLIENT* c) {
  if (!d || !d->pSurfaces || !c) return FALSE;
  return CMM_EvictClientHeadSurfaces(d->pSurfaces, c);
}

void CMM_SetDisplaySurface(CMM_DEVICE* d, CMM_CLIENT* c, ULONG hSurface, ULONG_PTR ulValue) {
  if (!d || !c || !d->pSurfaces) return;
  CMM_UpdateHeadDisplaySlot(c, d->pSurfaces, FALSE, hSurface, ulValue);
}

void CMM_SetPendingDisplaySurface(CMM_DEVICE* d, CMM_CLIENT* c, ULONG hSurface, ULONG_PTR ulValue) {
  if (!d || !c || !d->pSurfaces) return;
  CMM_UpdateHeadDisplaySlot(c, d->pSurfaces, TRUE, hSurface, ulValue);
  CMM_NoteExternalPending(d, hSurface);
}

void CMM_SetDisplayParameters(CMM_DEVICE* d, CMM_CLIENT* c, PVOID pv) {
  if (!d || !c || !pv) return;
  const auto* p = static_cast<const CMM_DISPLAY_PARAMETERS*>(pv);
  if (p->ulSize != CMM_DISPLAY_PARAMETERS_SIZE) return;
  c->alDisplayRect[0] = p->lLeft;
  c->alDisplayRect[1] = p->lTop;
  c->alDisplayRect[2] = p->lRight;
  c->alDisplayRect[3] = p->lBottom;
  if (p->ulOverlayHead) c->ulHeadSelector = p->ulOverlayHead;
  if (p->ulDisplayValue != CMM_DISPLAY_VALUE_KEEP) c->ulRotation = p->ulDisplayValue;
  // A shown overlay follows at once: a new rectangle or a new head alike.
  CMM_ReprogramOverlay(c);
}

void CMM_FreePreserveList(ULONG_PTR, CMM_CLIENT* c) {
  CMM_DEVICE* d = c ? c->pDevice : nullptr;
  if (!d || !d->ppSecondSlot || !*d->ppSecondSlot) return;
  auto* list = static_cast<MP_REGION_SAVE_LIST*>(*d->ppSecondSlot);
  *d->ppSecondSlot = nullptr;
  CMM_FreeRecordArray(list, d->pPools);
}

void CMM_BuildPreserveList(ULONG_PTR ulIgnored, CMM_CLIENT* c) {
  CMM_DEVICE* d = c ? c->pDevice : nullptr;
  if (!d || !d->ppSecondSlot) return;
  CMM_FreePreserveList(ulIgnored, c);
  // The entries name the movable frame-buffer surfaces to keep; those saved through the GART (invisible
  // frame buffer) and the others are totalled apart.
  const ULONG count = d->pSurfaces ? CMM_BuildPreserveEntries(d->pSurfaces, nullptr, 0) : 0;
  MP_REGION_SAVE_LIST* list = CMM_AllocRecordArray(d->pPools, count);
  if (!list) return;
  *d->ppSecondSlot = list;
  if (!count) return;
  list->ulCount = std::min(CMM_BuildPreserveEntries(d->pSurfaces, list->pEntries, count), count);
  for (ULONG i = 0; i < list->ulCount; ++i) {
    const MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (e.ulFlags & MP_REGION_SAVE_BY_ENGINE) list->ulGartTotal += e.ulLength;
    else list->ulPoolTotal += e.ulLength;
  }
}

BOOL CMM_CheckSurfacesFit(CMM_DEVICE* d, ULONG ulHead, PVOID pvList, ULONG ulCount) {
  if (!d || !d->pSurfaces || !pvList || ulCount == 0) return TRUE;
  const auto* e = static_cast<const CMM_SURFACE_FIT_ENTRY*>(pvList);
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  ULONGLONG sum = 0;
  for (ULONG i = 0; i < ulCount; ++i) {
    ULONGLONG size = DisplayBytes(e[i].ulWidth, e[i].ulHeight, e[i].ulBitsPerPixel);
    if (e[i].ulTiled) {
      const ULONGLONG pitch = ((static_cast<ULONGLONG>(e[i].ulWidth) * e[i].ulBitsPerPixel / 8) + 255) & ~255ull;
      if (pitch >= 16321) return FALSE;
      size = (size + m->ulPageSize - 1) / (m->ulPageSize ? m->ulPageSize : CMM_PAGE_SIZE) *
             (m->ulPageSize ? m->ulPageSize : CMM_PAGE_SIZE);
    }
    sum += size;
  }
  ULONGLONG room = d->pPools->aPools[CMM_POOL_FB].ulTotal;
  room -= std::min<ULONGLONG>(room, m->aulBytesInUseAtLayout[CMM_POOL_FB]);
  if (ulHead != 2) room -= std::min<ULONGLONG>(room, m->aHeadDisplays[1].ulShownSize);
  if (ulHead != 1) room -= std::min<ULONGLONG>(room, m->aHeadDisplays[0].ulShownSize);
  return sum <= room;
}

BOOL CMM_TestSurfaceRegisters(CMM_DEVICE* d) {
  if (!d || !d->pSurfaces) return FALSE;
  const CMM_SURFACE_MANAGER* m = d->pSurfaces;
  return ((m->aflRegistersInUse[0] | m->aflRegistersInUse[1]) & m->flMissingRegisters) != 0;
}

ULONG CMM_RecordDisplaySize(CMM_DEVICE* d, ULONG w, ULONG h, ULONG bpp, ULONG ulLocation) {
  if (!d) return 0;
  const ULONGLONG bytes = (DisplayBytes(w, h, bpp) + CMM_PAGE_SIZE - 1) & ~ULONGLONG{CMM_PAGE_SIZE - 1};
  if (bytes > 0xFFFFFFFFull) return 0;
  const ULONG size = static_cast<ULONG>(bytes);
  if (CMM_SURFACE_MANAGER* m = d->pSurfaces) {
    ULONG& slot = m->aulDisplaySize[ulLocation == 1 ? 0 : 1];
    if (slot != size) m->ulDisplaySizeCheck = 0;
    slot = size;
  }
  return size;
}

PVOID CMM_AllocSystemMemory(ULONG_PTR, ULONG_PTR ulOwner, ULONG_PTR, ULONG_PTR ulZero, ULONG_PTR ulSize, ULONG_PTR) {
  // The header must fit with the size in 32 bits.
  if (ulSize > 0xFFFFFFFFull - kSystemHeader) return nullptr;
  const ULONG total = static_cast<ULONG>(ulSize) + kSystemHeader;
  auto* d = reinterpret_cast<CMM_DEVICE*>(ulOwner);
  if (d && d->pPools) {
    CMM_ALLOC a{};
    auto* p = reinterpret_cast<PUCHAR>(CMM_AllocInternal(d->pPools, total, &a));
    if (!p) return nullptr;
    auto* hdr = reinterpret_cast<SYSTEM_HEADER*>(p);
    *hdr = SYSTEM_HEADER{kHeapSignature1, kHeapSignature2, a.pSegment, a.pBlock};
    return p + kSystemHeader;
  }
  auto* p = static_cast<PUCHAR>(EngAllocMem(ulZero == 1 ? FL_ZERO_MEMORY : 0, total, CMM_ENGINE_POOL_TAG));
  if (!p) return nullptr;
  *reinterpret_cast<SYSTEM_HEADER*>(p) = SYSTEM_HEADER{0, kPoolSignature, nullptr, nullptr};
  return p + kSystemHeader;
}

BOOL CMM_FreeSystemMemory(ULONG_PTR, ULONG_PTR, PVOID pvBlock, ULONG_PTR) {
  if (!pvBlock) return TRUE;
  PUCHAR p = static_cast<PUCHAR>(pvBlock) - kSystemHeader;
  auto* hdr = reinterpret_cast<SYSTEM_HEADER*>(p);
  if (hdr->ulSignature == kHeapSignature2 && hdr->ulWord0 == kHeapSignature1) {
    const CMM_ALLOC a{hdr->pSegment, hdr->pBlock};
    hdr->ulSignature = 0;
    CMM_FreeToPool(&a);
    return TRUE;
  }
  if (hdr->ulSignature == kPoolSignature) {
    hdr->ulSignature = 0;
    EngFreeMem(p);
    return TRUE;
  }
  return FALSE;
}

BOOL CMM_SetDisplayMode(CMM_DEVICE* d, PVOID pvMode, PVOID pvResult) {
  auto* mode = static_cast<CMM_MODE*>(pvMode);
  auto* result = static_cast<CMM_MODE_RESULT*>(pvResult);
  if (!d || !d->pQueue || !mode || !result || mode->ulSize != CMM_MODE_SIZE || result->ulSize != CMM_MODE_RESULT_SIZE)
    return FALSE;
  if (mode->ulRevision != g_CmmModule.ulRevision.load() && mode->ulRevision == CMM_REVISION_500 &&
      g_CmmModule.ulRevision.load() == CMM_REVISION_510)
    g_CmmModule.ulRevision = CMM_REVISION_500;
  QS_STATE* q = d->pQueue;
  const ULONG flPools = mode->flAdapter & CMM_ENABLE_MASK;
  CMM_SetPoolEnableFlags(d->pPools, flPools);
  if (!(flPools & CMM_ENABLE_GART_CACHEABLE)) {
    q->QS_DISABLE_FLAGS |= 0xFE;
    QS_ApplyWriteBackSettings(q);
    q->QS_DISABLE_FLAGS |= QS_DISABLE_PM4_TS_INTERRUPT;
  }
  CMM_SURFACE_MANAGER* m = d->pSurfaces;
  if (!m) return FALSE;
  if (!m->bLaidOut) {
    if (g_CmmModule.ulRevision.load() < CMM_REVISION_510) q->QS_DISABLE_FLAGS |= QS_DISABLE_PM4_TS_INTERRUPT;
    if (!CMM_FirstLayout(d, mode)) return FALSE;
  } else if (!CMM_Relayout(d, mode)) {
    return FALSE;
  }
  CMM_FillModeResult(d, result);
  const ULONG fl = CMM_RereadSmartSave(&d->Options, HandlesOf(d));
  q->QS_DISABLE_FLAGS = (q->QS_DISABLE_FLAGS & ~QS_DISABLE_SMART_SAVE) | (fl & QS_DISABLE_SMART_SAVE);
  return TRUE;
}

}  // extern "C"
