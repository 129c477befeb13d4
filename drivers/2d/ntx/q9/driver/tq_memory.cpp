// Driver memory from the memory manager, video-memory surface records and their placement, freeing and
// revalidation, the memory-type class and the scratch engine bitmaps.
#include <cstring>

#include "tq_driver.h"

// Memory for the driver's own records and surfaces in video memory are both obtained through the
// memory manager's service table, so that table must be bound before these calls are made.
// pOffscreenAlloc settles pitch, height and alignment, pAllocSurfaceMemory turns them into a
// request, and pNewAllocRecord writes the answer into a record, which usually joins the PDEV's
// off-screen list. Freeing and revalidation walk that list and both end in vFreeOffscreen. The
// scratch bitmaps are separate: engine surfaces created with a dummy address instead of memory of
// their own.
TQ_BEGIN_NAMES

PVOID pvAllocDriverMem(PDEV* ppdev, ULONG cj, ULONG tag) {
  PVOID pv = MmService<PFN_CMM_ALLOC_SYSTEM_MEMORY>(CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY)(
      0, reinterpret_cast<ULONG_PTR>(pMmDevice(ppdev)), 0, 0, cj, tag);
  // The device heap does not zero its blocks; records rely on zero.
  if (pv) std::memset(pv, 0, cj);
  return pv;
}

// Passes the same device as pvAllocDriverMem, so it must be paired with that function and not with
// pvAllocEngineMem. Null is ignored.
void vFreeDriverMem(PDEV* ppdev, PVOID pv, ULONG tag) {
  if (pv) MmService<PFN_CMM_FREE_SYSTEM_MEMORY>(CMMQS_ID_CMM_FREE_SYSTEM_MEMORY)(
        0, reinterpret_cast<ULONG_PTR>(pMmDevice(ppdev)), pv, tag);
}

// Unlike pvAllocDriverMem it names no device and passes 1 where that one passes 0; the block is
// zeroed all the same and goes back through vFreeEngineMem.
PVOID pvAllocEngineMem(ULONG cj, ULONG tag) {
  PVOID pv = MmService<PFN_CMM_ALLOC_SYSTEM_MEMORY>(CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY)(0, 0, 0, 1, cj, tag);
  if (pv) std::memset(pv, 0, cj);
  return pv;
}

void vFreeEngineMem(PVOID pv, ULONG tag) {
  if (pv) MmService<PFN_CMM_FREE_SYSTEM_MEMORY>(CMMQS_ID_CMM_FREE_SYSTEM_MEMORY)(0, 0, pv, tag);
}

// The alignment must be a power of two, since a - 1 serves as the mask: 13 to a multiple of 8 is
// 20 & ~7 = 16, and 16 stays 16.
ULONG ulAlignUp(ULONG v, ULONG a) { return (v + a - 1) & ~(a - 1); }

// Sorts the adapter by its four-character code into class 256, 16 or 32. An unlisted code, or no
// adapter record, gives 0.
ULONG ulMemoryTypeClass(const PDEV* ppdev) {
  if (!ppdev->pAdapter) return 0;
  char code[4];
  // The four-character code, as its bytes lie in memory.
  std::memcpy(code, &ppdev->pAdapter->ulAsicValue, 4);
  auto is = [&](const char* s) { return std::memcmp(code, s, 4) == 0; };
  if (is("DGD1") || is("SGD1") || is("DGN1")) return 256;
  if (is("SDS1") || is("SDS2")) return 16;
  if (is("SGS1") || is("SGS2")) return 32;
  return 0;
}

ULONG ulMemoryTypeNone(const PDEV*) { return 0; }

// Yields a locked surface or null. It is associated with no hooks, so the engine does the drawing
// on it itself. If associating or locking fails, the new bitmap is deleted and nothing is left
// behind.
SURFOBJ* psoCreateScratchSurface(PDEV* ppdev, SIZEL sizl, LONG lWidth, ULONG ulFormat, FLONG fl, PVOID pvBits) {
  HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(sizl, lWidth, ulFormat, fl, pvBits));
  if (!h) return nullptr;
  SURFOBJ* so = nullptr;
  if (EngAssociateSurface(h, ppdev->hdev, 0)) so = EngLockSurface(h);
  if (!so) EngDeleteSurface(h);
  return so;
}

void vDeleteScratchSurface(SURFOBJ** ppso) {
  if (!ppso || !*ppso) return;
  // The handle is read first because the SURFOBJ may not be used once it is unlocked.
  HSURF h = (*ppso)->hsurf;
  EngUnlockSurface(*ppso);
  EngDeleteSurface(h);
  *ppso = nullptr;
}

// The engine bitmaps the drawing fall-backs re-point at video memory: the size of the primary, with a
// dummy bits pointer, each tried up to ten times.
constexpr ULONG PUNT_ATTEMPTS = 10;
// EngCreateBitmap allocates pixels itself when given a null pointer; a non-null dummy prevents
// that. Nothing may draw through these surfaces until their bits pointer has been set to real
// memory.
PVOID const PUNT_DUMMY_BITS = reinterpret_cast<PVOID>(0x0BADF00D);

// Both surfaces exist on success and neither on failure, which is why the early test of psoPunt
// alone is enough.
BOOL bCreatePuntSurfaces(PDEV* p) {
  if (p->psoPunt) return TRUE;
  if (!p->pPrimary) return FALSE;
  const SIZEL size{p->pPrimary->cx, p->pPrimary->cy};
  for (ULONG i = 0; i < PUNT_ATTEMPTS && !p->psoPunt; ++i)
    p->psoPunt = psoCreateScratchSurface(p, size, 0, p->ulFormat, BMF_TOPDOWN | BMF_NOZEROINIT, PUNT_DUMMY_BITS);
  if (!p->psoPunt) return FALSE;
  for (ULONG i = 0; i < PUNT_ATTEMPTS && !p->psoPuntSrc; ++i)
    p->psoPuntSrc = psoCreateScratchSurface(p, size, 0, p->ulFormat, BMF_TOPDOWN | BMF_NOZEROINIT, PUNT_DUMMY_BITS);
  if (!p->psoPuntSrc) {
    vDeleteScratchSurface(&p->psoPunt);
    return FALSE;
  }
  return TRUE;
}

void vDeleteScratchSurfaces(PDEV* p) {
  vDeleteScratchSurface(&p->psoPunt);
  vDeleteScratchSurface(&p->psoPuntSrc);
}


namespace {

// The derived heap serves only requests that ask for it without ALLOC_FROM_HEAP; the rest use the
// PDEV's own heap.
ULONG hHeapOf(const PDEV* ppdev, ULONG fl) {
  return ((fl & ALLOC_DERIVED_HEAP) && !(fl & ALLOC_FROM_HEAP)) ? ppdev->hHeapDerived : ppdev->memHeap.ulHandle;
}

// These allocations take their size from the display mode and not from the caller's width and
// height.
bool bScreenSized(ULONG fl) {
  return (fl & (ALLOC_SCREEN_SIZED | ALLOC_FROM_HEAP | ALLOC_TYPE_11)) || ((fl & ALLOC_TYPE_1) && (fl & ALLOC_DISPLAY));
}

// A record without a predecessor changes the list head only if it is the head, so a record that
// was never linked does no harm.
void vUnlink(PDEV* ppdev, ALLOC_RECORD* r) {
  if (r->pPrev) r->pPrev->pNext = r->pNext;
  else if (ppdev->pOffscreenList == r) ppdev->pOffscreenList = r->pNext;
  if (r->pNext) r->pNext->pPrev = r->pPrev;
  r->pPrev = r->pNext = nullptr;
}

}  // namespace

ALLOC_RECORD* pNewAllocRecord(PDEV* ppdev, ULONG, const CMM_SURFACE_DESC* d, ULONG, ULONG, ULONG cjPixel,
                              ULONG fl) {
  auto* r = static_cast<ALLOC_RECORD*>(pvAllocDriverMem(ppdev, sizeof(ALLOC_RECORD), TAG_ALLOC_RECORD));
  if (!r) return nullptr;
  // The low four bits tell where the surface was placed.
  const ULONG where = d->flFlags & 0xF;
  // Every location but the frame buffer's (1, 6) lies outside local video memory.
  r->flFlags = (where != 1 && where != 6) ? (fl | ALLOC_OUTSIDE_LOCAL) : (fl & ~ALLOC_OUTSIDE_LOCAL);
  r->cjPixel = cjPixel;
  // The driver runs in the kernel: the surface's kernel address is the one it draws through.
  r->pvCpu = d->pvKernelAddress;
  r->lPitch = d->ulPitch;
  r->cx = d->ulWidth;
  r->cy = d->ulHeight;
  r->hSurface = d->hSurface;
  r->ulEngineOffset = d->ulPoolOffset;
  // The frame buffer is one pool segment, so the block's offset in it is the display address.
  r->ulDisplayOffset = d->ulBlockOffset;
  // The pitch in pixels; a pixel size of zero gives 0 instead of a division by zero.
  r->cxPitch = cjPixel ? d->ulPitch / cjPixel : 0;
  r->cjSize = d->ulAlignedHeight * d->ulPitch;
  r->ulFormat = ulPdevFormatCode(ppdev);
  r->ulColorField = ulFormatColorField(r->ulFormat);
  r->ulTag = ALLOC_TAG_VALID;
  // It is given nothing but the record, so the fields above are filled first.
  vComputePitchOffset(r);
  return r;
}

// The width w is in bytes, and mask is the base alignment less one. Returns null when the memory
// manager refuses or no record can be allocated.
ALLOC_RECORD* pAllocSurfaceMemory(PDEV* ppdev, ULONG fl, ULONG w, ULONG h, ULONG cjPixel, ULONG mask) {
  CMM_ALLOC_REQUEST q{};
  q.ulSize = CMM_ALLOC_REQUEST_SIZE;
  // ALLOC_KIND_14 wins over ALLOC_KIND_7, and the latter becomes 8 while stats[50] is still zero.
  ULONG kind = (fl & ALLOC_KIND_14) ? 14 : (fl & ALLOC_KIND_7) ? (ppdev->stats[50] == 0 ? 8 : 7) : 1;
  ULONG req = kind;
  if (fl & ALLOC_BITS_4_6) req |= 0x70;
  if (fl & ALLOC_WIDEN_FOR_TILING) {
    req |= 0x300800;
  } else {
    // The first matching flag decides, so the order matters where several are set.
    // ALLOC_DEVICE_BITMAP alone gives type 2, and with kind 1 the request word is 0x201.
    ULONG type = (fl & ALLOC_TYPE_3) ? 3 : (fl & ALLOC_DEVICE_BITMAP) ? 2 : (fl & ALLOC_FROM_HEAP) ? 5
               : (fl & ALLOC_TYPE_11) ? 11 : (fl & ALLOC_TYPE_4) ? 4 : (fl & ALLOC_TYPE_1) ? 1 : 6;
    req |= type << 8;
  }
  if (fl & ALLOC_BIT_16) req |= 0x10000;
  if ((fl & ALLOC_DERIVED_HEAP) && !(fl & ALLOC_FROM_HEAP) && kind == 1) req |= 0x800000;
  q.flFlags = req;
  q.hClient = hHeapOf(ppdev, fl);
  q.ulTiling = (fl & ALLOC_WIDEN_FOR_TILING) ? (cjPixel == 4 ? 6 : 5)
             : (fl & ALLOC_TILED_1) ? 2 : (fl & ALLOC_TILED_2) ? 3 : 1;
  q.ulFormat = cjPixel == 1 ? 2 : cjPixel == 2 ? 4 : cjPixel == 4 ? 6 : 0;
  if (bScreenSized(fl)) {
    // With the shadow turned by a quarter, width and height of the mode change places.
    const bool swap = (fl & ALLOC_SCREEN_SIZED) && (ppdev->flOrientation & ORIENT_SHADOW_QUARTER);
    q.ulWidth = swap ? ppdev->cyMode : ppdev->cxMode;
    q.ulHeight = swap ? ppdev->cxMode : ppdev->cyMode;
    if ((fl & (ALLOC_FROM_HEAP | ALLOC_TYPE_11)) && (ppdev->ulVisualEnhancements & 2)) q.ulHeight = h;
  } else {
    // Bytes become pixels here: 4096 bytes at four per pixel ask for 1024. The alignment follows
    // from the mask, so 0xFFF requests 0x1000.
    q.ulWidth = cjPixel ? w / cjPixel : w;
    q.ulHeight = h;
    q.ulPitchAlignment = q.ulHeightAlignment = 1;
    q.ulBaseAlignment = mask + 1;
  }
  CMM_SURFACE_DESC d{};
  d.ulSize = CMM_SURFACE_DESC_SIZE;
  if (MmService<PFN_CMM_ALLOC_SURFACE>(CMMQS_ID_CMM_ALLOC_SURFACE)(ppdev->hMemClient, &q, &d) != 0) return nullptr;
  ALLOC_RECORD* r = pNewAllocRecord(ppdev, q.hClient, &d, w, h, cjPixel, fl);
  // Without a record nobody would know the surface's handle, so it is given back at once.
  if (!r) {
    CMM_SURFACE_REQUEST f{};
    f.ulSize = CMM_SURFACE_REQUEST_SIZE;
    f.flFlags = 4;
    f.hClient = q.hClient;
    f.hSurface = d.hSurface;
    MmService<PFN_CMM_FREE_SURFACE>(CMMQS_ID_CMM_FREE_SURFACE)(ppdev->hMemClient, &f);
    return nullptr;
  }
  // vFreeOffscreen makes the same test before unlinking; the two must stay in step.
  if (!(fl & (ALLOC_FROM_HEAP | ALLOC_TYPE_4))) {
    r->pNext = ppdev->pOffscreenList;
    if (r->pNext) r->pNext->pPrev = r;
    ppdev->pOffscreenList = r;
  }
  return r;
}

// Takes the width in bytes and rounds it by the PDEV's pitch mask: with mask 63, 1000 becomes
// 1024. ALLOC_EXACT_WIDTH skips the rounding and rules out ALLOC_TILED_1.
ALLOC_RECORD* pOffscreenAlloc(PDEV* ppdev, ULONG w, ULONG h, ULONG cjPixel, ULONG fl) {
  const ULONG a = ppdev->ulPitchAlignMask;
  const bool no_primary_tiling = ppdev->aflDriverOptions[2] & MPF2_DISABLE_PRIMARY_TILING;
  if (fl & ALLOC_EXACT_WIDTH) {
    fl &= ~ALLOC_TILED_1;
  } else if (fl & ALLOC_DEVICE_BITMAP) {
    w = (w + a) & ~a;
  } else if (fl & ALLOC_DISPLAY) {
    w = (w + a) & ~a;
    if (cjPixel == 2 || cjPixel == 4) h = ulAlignUp(h, 8);
    // Zero means there is no tiled pitch for this width, and the linear one stays.
    ULONG t = ulTiledPitch(w);
    if (t && !no_primary_tiling) w = t;
    if (ppdev->flStatus & PDEV_TILING_1) fl |= ALLOC_TILED_1;
  } else if (no_primary_tiling || !(fl & ALLOC_WIDEN_FOR_TILING)) {
    w = (w + a) & ~a;
  } else {
    w = (w + a) & ~a;
    ULONG t = ulTiledPitch(w);
    // The wider pitch and the tiled flag are set together, and only when tiling is possible for
    // that pitch.
    if (t && bTilingPossible(ppdev, t, fl)) {
      fl |= ALLOC_TILED_1;
      w = t;
    }
  }
  // Tiled surfaces need whole groups of eight rows: 1050 becomes 1056.
  if (fl & ALLOC_TILED_1) h = ulAlignUp(h, 8);
  // Display and tiled surfaces are aligned to 4 KB, ALLOC_TYPE_3 to 8 KB, the others to 1 KB.
  // ALLOC_DISPLAY is tested first and so wins over ALLOC_TYPE_3.
  const ULONG mask = (fl & ALLOC_DISPLAY) ? 0xFFF : (fl & ALLOC_TYPE_3) ? 0x1FFF : (fl & ALLOC_TILED_1) ? 0xFFF : 0x3FF;
  return pAllocSurfaceMemory(ppdev, fl, w, h, cjPixel, mask);
}

// Frees the surface, the list link and the record, and nulls the caller's pointer. A null or a
// record without the valid tag is left alone, pointer included.
void vFreeOffscreen(PDEV* ppdev, ALLOC_RECORD** pp) {
  ALLOC_RECORD* r = pp ? *pp : nullptr;
  if (!r || r->ulTag != ALLOC_TAG_VALID) return;
  if (r->hSurface) {
    CMM_SURFACE_REQUEST f{};
    f.ulSize = CMM_SURFACE_REQUEST_SIZE;
    // Free now, or once the engine is past the stamp when the record carries one.
    f.flFlags = (r->aulFreeParams[0] | r->aulFreeParams[1]) ? 1 : 4;
    f.hClient = ((r->flFlags & ALLOC_DERIVED_HEAP) && !(r->flFlags & ALLOC_DISPLAY)) ? ppdev->hHeapDerived
                                                                                     : ppdev->memHeap.ulHandle;
    f.hSurface = r->hSurface;
    f.ulValue16 = r->aulFreeParams[0];
    f.ulValue20 = r->aulFreeParams[1];
    MmService<PFN_CMM_FREE_SURFACE>(CMMQS_ID_CMM_FREE_SURFACE)(ppdev->hMemClient, &f);
  }
  if (!(r->flFlags & (ALLOC_FROM_HEAP | ALLOC_TYPE_4))) vUnlink(ppdev, r);
  // The owner no longer points at freed memory, and neither does the caller.
  if (r->pOwner && r->pOwner->pAlloc == r) {
    r->pOwner->pAlloc = nullptr;
    r->pOwner->flFlags &= ~SURF_DEVICE;
  }
  r->ulTag = 0;
  *pp = nullptr;
  vFreeDriverMem(ppdev, r, TAG_ALLOC_RECORD);
}

ULONG vFreeOffscreenAll(PDEV* ppdev) {
  for (ALLOC_RECORD* r = ppdev->pOffscreenList; r;) {
    // The successor is read before the record is freed. The free then nulls only the local copy,
    // victim.
    ALLOC_RECORD* next = r->pNext;
    ALLOC_RECORD* victim = r;
    vFreeOffscreen(ppdev, &victim);
    r = next;
  }
  if (!ppdev->memHeap.ulHandle) return 0;
  // The heap goes after the surfaces in it. Its handle is cleared only on success, so a failed
  // release can be tried again.
  ULONG result = ulFreeHeapBlock(ppdev->hMemClient, ppdev->memHeap);
  if (result == 0) ppdev->memHeap.ulHandle = 0;
  return result;
}

void vRevalidateOffscreen(PDEV* ppdev) {
  for (ALLOC_RECORD* r = ppdev->pOffscreenList; r;) {
    ALLOC_RECORD* next = r->pNext;
    CMM_SURFACE_REQUEST q{};
    q.ulSize = CMM_SURFACE_REQUEST_SIZE;
    q.hClient = (r->flFlags & ALLOC_DERIVED_HEAP) ? ppdev->hHeapDerived : ppdev->memHeap.ulHandle;
    q.hSurface = r->hSurface;
    CMM_SURFACE_DESC d{};
    d.ulSize = CMM_SURFACE_DESC_SIZE;
    ULONG result = MmService<PFN_CMM_SURFACE_SERVICE>(CMMQS_ID_CMM_LOCK_SURFACE)(ppdev->hMemClient, &q, &d);
    bool drop = result == CMM_ERR_SURFACE_RELEASED;
    // An evicted surface gets one chance to be restored and is dropped if that fails. A released
    // one is dropped outright, and other results leave the record as it was.
    if (result == CMM_ERR_SURFACE_EVICTED)
      drop = MmService<PFN_CMM_SURFACE_SERVICE>(CMMQS_ID_CMM_RESTORE_SURFACE)(ppdev->hMemClient, &q, &d) != 0;
    if (drop) {
      ALLOC_RECORD* victim = r;
      vFreeOffscreen(ppdev, &victim);
    }
    r = next;
  }
}


TQ_END_NAMES
