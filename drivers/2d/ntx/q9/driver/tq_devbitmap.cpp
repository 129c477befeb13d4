// Device bitmaps: placed in video memory so that the 2D engine draws into them, moved to system memory
// when video memory is wanted elsewhere (pixels kept) and back when a drawing call wants them; uploads
// of engine bitmaps into temporary off-screen copies; DirectDraw surfaces the engine draws on.
#include "tq_devbitmap.h"

#include <cstring>
#include <utility>

#include "tq_blt.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_rotate.h"

namespace {

// bAllocOffscreenForBitmap picks between these two requests by the MPF0_DISABLE_AGPDFB option.
constexpr ULONG kDeviceBitmapRequest = 0x4008100;
constexpr ULONG kDeviceBitmapRequestNoAgp = 0x5008000;
constexpr ULONG kEngineDrawsAll = 0x4000000;  // option word 1: the graphics engine draws everything
constexpr ULONG kNoEngineCopy = 0x80000;       // option word 1: no engine copies into the shared block

// Holds a light operation open for a scope, so that the many early returns of the entries below
// all end it with the state its begin returned.
struct DevBitmapBracket {
  explicit DevBitmapBracket(ULONGLONG bit) : bit_(bit), st_(bBeginLightOp(bit)) {}
  ~DevBitmapBracket() { vEndLightOp(bit_, st_); }
  ULONGLONG bit_;
  LIGHT_STATE st_;
};

bool Rotated(const ALLOC_RECORD* m) { return m && (m->flFlags & ALLOC_ROTATED); }

// Copies rows with the plain copy loop of the PDEV, or row by row when the slots are not installed.
void CopyDevBitmapRect(PDEV* p, PVOID dst, const VOID* src, LONG dDst, LONG dSrc, LONG xSrc, LONG ySrc, LONG cx, LONG cy,
              ULONG cj) {
  if (p->draw.CopyRectNoMmx) {
    // The loop is given no pixel size, so cj counts in the fallback below only; the installed loop
    // has to suit the pixels being copied.
    vRunLoop(p, p->draw.CopyRectNoMmx, dst, src, dDst, dSrc, xSrc, ySrc, 0, 0, cx, cy, nullptr);
    return;
  }
  // The target starts at its first byte and the source at its rectangle: with ySrc 2, a pitch of
  // 64, xSrc 3 and 4-byte pixels, reading begins at 2 * 64 + 12 = 140. Signed pitches let
  // bottom-up bitmaps work.
  for (LONG y = 0; y < cy; ++y)
    std::memcpy(static_cast<BYTE*>(dst) + static_cast<ptrdiff_t>(y) * dDst,
                static_cast<const BYTE*>(src) + static_cast<ptrdiff_t>(ySrc + y) * dSrc + xSrc * static_cast<LONG>(cj),
                static_cast<size_t>(cx) * cj);
}

bool Kind2Tiled(const ALLOC_RECORD* m) { return m->flFlags & ALLOC_TILED_2; }

}  // namespace

TQ_BEGIN_NAMES

BOOL bAllocOffscreenForBitmap(PDEV* p, SURF* r) {
  ULONG w = static_cast<ULONG>(r->cx), h = static_cast<ULONG>(r->cy);
  // Memory is laid out as the controller scans it, so a 300 by 200 bitmap takes 200 by 300 here.
  // The record keeps the turned size, the SURF the bitmap's own.
  if (p->flOrientation & ORIENT_CONTROLLER_QUARTER) std::swap(w, h);
  const ULONG flags = (p->aflDriverOptions[0] & MPF0_DISABLE_AGPDFB) ? kDeviceBitmapRequestNoAgp : kDeviceBitmapRequest;
  // The engine addresses rows of at most 16,320 bytes (its pitch field): the row the bitmap is given
  // decides (turned under a quarter turn, widened by the pitch alignment), not the width asked for.
  if (static_cast<ULONGLONG>(w) * p->cjPixel > DEVBITMAP_MAX_ROW_BYTES) return FALSE;
  ALLOC_RECORD* m = pOffscreenAlloc(p, w * p->cjPixel, h, p->cjPixel, flags);
  if (!m) return FALSE;
  if (m->ulTag != ALLOC_TAG_VALID) return FALSE;
  // A row that passed the first test can still grow: 4080 pixels of 4 bytes are exactly 16320, but
  // a pitch aligned to 256 would be 16384 and is given back.
  if (m->lPitch > DEVBITMAP_MAX_ROW_BYTES) {
    vFreeOffscreen(p, &m);
    return FALSE;
  }
  // From here the SURF and the record point at each other; bEvictOffscreenBitmaps moves a bitmap
  // only while both links agree. Up to this point the SURF is untouched, so a failed call leaves
  // it as it was.
  r->pAlloc = m;
  r->flFlags = (r->flFlags & ~SURF_MOVED_OUT) | SURF_DEVICE;
  m->pOwner = r;
  m->ulFormat = ulPdevFormatCode(p);
  m->cjPixel = p->cjPixel;
  m->ulColorField = ulFormatColorField(m->ulFormat);
  m->cx = w;
  m->cy = h;
  m->cxPitch = p->cjPixel ? m->lPitch / p->cjPixel : 0;
  // CPU reads of the bitmap wait for the engine's writes into it.
  m->flFlags |= ALLOC_ENGINE_TRACKED;
  // The mark is set for any controller rotation, half turns included, unless the chip keeps the
  // screen's own orientation. The copy routines choose between turning and plain copying by it.
  if ((p->flOrientation & ORIENT_CONTROLLER_ON) && !(ulCap(p, 2) & 0x800)) m->flFlags |= ALLOC_ROTATED;
  return TRUE;
}

BOOL bAllocSystemCopy(PDEV* p, SURF* r) {
  // Rows are rounded up to 4 bytes: 5 pixels of 2 bytes make 10, stored as 12. The width is the
  // bitmap's own, not the turned one of the video memory.
  const ULONG pitch = (p->cjPixel * static_cast<ULONG>(r->cx) + 3) & ~3u;
  auto* bits = static_cast<BYTE*>(pvAllocDriverMem(p, pitch * static_cast<ULONG>(r->cy), TAG_DEVICE_BITMAP));
  if (!bits) return FALSE;
  r->pvBits = bits;
  r->lDelta = pitch;
  // SURF_OWNS_BITS makes DrvDeleteDeviceBitmap and bMoveDibToOffscreen free this block. The video
  // memory record is not released here; that stays with the caller.
  r->flFlags = (r->flFlags & ~SURF_DEVICE) | SURF_MOVED_OUT | SURF_OWNS_BITS;
  return TRUE;
}

// Moves the pixels to a new system copy and then frees the video memory. The checks and
// allocations that can fail come before any pixel is copied, so on FALSE the bitmap still lives in
// video memory.
BOOL bMoveBitmapToSystem(PDEV* p, SURF* r) {
  ALLOC_RECORD* m = r->pAlloc;
  if (!m || !m->pvCpu) return FALSE;
  if (!bCreatePuntSurfaces(p)) return FALSE;  // the surfaces the engine draws on the bitmap with
  if (!bAllocSystemCopy(p, r)) return FALSE;
  // The record now names system memory; the pixels are still to come.
  r->pAlloc = m;
  if (Rotated(m) && p->rotation.RotateFromScreen) {
    // The CPU is about to read the bitmap, so drawing still queued into it has to finish first.
    vWaitEngineIdle(p);
    pfnRotateFromScreen(p)(p, r->pvBits, m->pvCpu, static_cast<LONG>(r->lDelta), static_cast<LONG>(m->lPitch), 0, 0, 0,
                           0, r->cx, r->cy, 0, 0);
  } else {
    const VOID* src = m->pvCpu;
    LONG srcPitch = static_cast<LONG>(m->lPitch);
    const ULONG bytes = m->lPitch * m->cy;
    // The engine's copy is the PDEV's host-data routine; without one installed the CPU reads the bitmap.
    auto hostData = pfnHostDataBlt(p);
    // The engine copies only while its queue runs and when the whole bitmap is at least 256 bytes,
    // smaller than the shared block and not of the second tiled kind. Otherwise the CPU reads
    // video memory directly.
    const bool engine = !(p->aflDriverOptions[0] & (kNoEngineCopy | MPF0_DISABLE_DMACOPY)) &&
                        (ulQueueFlags(p) & QS_FLAG_RUNNING) && bytes < p->aulSharedBlock.cjSize && bytes >= 256 &&
                        !Kind2Tiled(m) && p->aulSharedBlock.pvAddress && hostData;
    if (engine) {
      // The copy in the shared block keeps the bitmap's pitch, so srcPitch holds for either
      // source.
      if (auto* desc = static_cast<SCRATCH_DESC*>(p->pScratchDesc)) desc->lDelta = m->lPitch;
      const RECTL band{0, 0, static_cast<LONG>(m->cx), static_cast<LONG>(m->cy)};
      hostData(p, m->ulPitchOffset, POINTL{0, 0}, &band, m->lPitch, m->cjPixel, p->ulBltControl | 0xCC0003);
      src = p->aulSharedBlock.pvAddress;
    }
    // One wait serves both sources: the engine's copy must have arrived in the shared block, or
    // its drawing in video memory, before the CPU reads.
    vWaitEngineIdle(p);
    vTileBracketAdd(p, m);
    CopyDevBitmapRect(p, r->pvBits, src, static_cast<LONG>(r->lDelta), srcPitch, 0, 0, static_cast<LONG>(m->cx),
             static_cast<LONG>(m->cy), m->cjPixel);
    vTileBracketRelease(p);
  }
  // Freed last, since until here the video memory was the source of the pixels.
  vFreeOffscreen(p, &r->pAlloc);
  r->flFlags &= ~SURF_DEVICE;
  return TRUE;
}

// The way back from bMoveBitmapToSystem. If no video memory can be had, the SURF still holds its
// system bits and the bitmap stays usable there.
BOOL bMoveDibToOffscreen(PDEV* p, SURF* r) {
  if ((r->flFlags & SURF_DEVICE) || !r->pvBits) return FALSE;
  PVOID bits = r->pvBits;
  const LONG pitch = static_cast<LONG>(r->lDelta);
  if (!bAllocOffscreenForBitmap(p, r)) return FALSE;
  ALLOC_RECORD* m = r->pAlloc;
  vWaitEngineIdle(p);
  vTileBracketAdd(p, m);
  if (Rotated(m) && p->rotation.RotateToScreen) {
    // The extents are those of the target. A half turn keeps them, a quarter turn swaps them: a
    // 100 by 40 bitmap is written 40 wide and 100 high.
    const bool half = p->ulRotation == 2;
    pfnRotateToScreen(p)(p, m->pvCpu, bits, static_cast<LONG>(m->lPitch), pitch, 0, 0, 0, 0, half ? r->cx : r->cy,
                         half ? r->cy : r->cx, 0, 0);
  } else {
    CopyDevBitmapRect(p, m->pvCpu, bits, static_cast<LONG>(m->lPitch), pitch, 0, 0, static_cast<LONG>(m->cx),
             static_cast<LONG>(m->cy), m->cjPixel);
  }
  vTileBracketRelease(p);
  // Bits the SURF does not own are left to their holder; the pointer is dropped in either case,
  // because video memory now has the pixels.
  if (r->flFlags & SURF_OWNS_BITS) {
    vFreeDriverMem(p, bits, TAG_DEVICE_BITMAP);
    r->flFlags &= ~SURF_OWNS_BITS;
  }
  r->pvBits = nullptr;
  r->lDelta = 0;
  return TRUE;
}

// Chooses copy and turn routines by the source format, allocates video memory in the format of the
// copy, and lets the CPU write the pixels. Apart from widened 24-bit sources, the copy keeps the
// source's format even where the target's differs.
BOOL bUploadBitmapToOffscreen(SURFOBJ* psoSrc, SURFOBJ* psoDst, RECTL* prclSrc, SURF* r) {
  PDEV* p = psoDst ? ppdevChecked(psoDst->dhpdev) : nullptr;
  auto* dsurf = psoDst ? reinterpret_cast<SURF*>(psoDst->dhsurf) : nullptr;
  if (!p || !psoSrc || !prclSrc || !r || !psoSrc->pvScan0) return FALSE;
  ALLOC_RECORD* d = dsurf ? dsurf->pAlloc : nullptr;
  const LONG w = prclSrc->right - prclSrc->left, h = prclSrc->bottom - prclSrc->top;
  // The rectangle has to lie wholly inside the source and be non-empty; nothing is clipped here.
  if (w <= 0 || h <= 0 || prclSrc->left < 0 || prclSrc->top < 0 || prclSrc->right > psoSrc->sizlBitmap.cx ||
      prclSrc->bottom > psoSrc->sizlBitmap.cy)
    return FALSE;
  const ULONG rot = ulEffectiveRotation(p);
  PFN_DRAW copy = nullptr;
  PFN_ROTATE_BITMAP turn = nullptr;
  bool widen24 = false;
  ULONG cj = p->cjPixel, fmt = p->ulFormat;
  const bool mmx = !(p->aflDriverOptions[0] & MPF0_DISABLE_MMX);
  if (psoSrc->iBitmapFormat == psoDst->iBitmapFormat) {
    copy = p->draw.CopyRectNoMmx;
    turn = pfnRotateToScreen(p);
  } else if (psoSrc->iBitmapFormat == BMF_32BPP) {
    cj = 4, fmt = BMF_32BPP;
    copy = reinterpret_cast<PFN_DRAW>(mmx ? &vCopyRect32Mmx : &vCopyRect32);
    // Indexed by rotation less one, so 1 picks the 90 degree routine and 3 the 270 degree one.
    // Rotation 0 gives no routine, which matters only if the target is stored rotated.
    static constexpr PFN_ROTATE_BITMAP k[3] = {&vRotate32Rot90, &vRotate32Rot180, &vRotate32Rot270};
    turn = rot >= 1 && rot <= 3 ? k[rot - 1] : nullptr;
  } else if (psoSrc->iBitmapFormat == BMF_16BPP) {
    cj = 2, fmt = BMF_16BPP;
    copy = reinterpret_cast<PFN_DRAW>(mmx ? &vCopyRect16Mmx : &vCopyRect16);
    static constexpr PFN_ROTATE_BITMAP k[3] = {&vRotate16Rot90, &vRotate16Rot180, &vRotate16Rot270};
    turn = rot >= 1 && rot <= 3 ? k[rot - 1] : nullptr;
  } else if (psoSrc->iBitmapFormat == BMF_24BPP && !Rotated(d)) {
    cj = 4, fmt = BMF_32BPP;
    widen24 = true;
  } else {
    return FALSE;
  }
  *r = SURF{0, w, h, p, nullptr, nullptr, 0, 0};
  // bAllocOffscreenForBitmap takes pixel size and format from the PDEV, so the copy's are lent to
  // it for the call. On a 16-bit display, 100 pixels of a 32-bit source then ask for 400 bytes,
  // not 200. Both are put back before the result is tested, so the failing return cannot leave
  // them changed.
  const ULONG savedCj = p->cjPixel, savedFmt = p->ulFormat;
  p->cjPixel = cj;
  p->ulFormat = fmt;
  const BOOL placed = bAllocOffscreenForBitmap(p, r);
  p->cjPixel = savedCj;
  p->ulFormat = savedFmt;
  if (!placed) return FALSE;
  ALLOC_RECORD* m = r->pAlloc;
  vWaitEngineIdle(p);
  vTileBracketAdd(p, m);
  const LONG mPitch = static_cast<LONG>(m->lPitch);
  if (Rotated(d)) {
    // The memory is already placed and the tile bracket open, so both are undone before giving up.
    if (!turn) {
      vTileBracketRelease(p);
      vFreeOffscreen(p, &r->pAlloc);
      return FALSE;
    }
    const bool half = p->ulRotation == 2;
    turn(p, m->pvCpu, psoSrc->pvScan0, mPitch, psoSrc->lDelta, prclSrc->left, prclSrc->top, 0, 0, half ? w : h,
         half ? h : w, 0, 0);
  } else if (widen24) {
    vCopy24To32(static_cast<ULONG*>(m->pvCpu), static_cast<const BYTE*>(psoSrc->pvScan0), mPitch, psoSrc->lDelta,
                prclSrc->left, prclSrc->top, 0, 0, w, h);
  } else if (copy) {
    vRunLoop(p, copy, m->pvCpu, psoSrc->pvScan0, mPitch, psoSrc->lDelta, prclSrc->left, prclSrc->top, 0, 0, w, h,
             nullptr);
  } else {
    // Reached when the formats match but the PDEV has no copy loop installed.
    CopyDevBitmapRect(p, m->pvCpu, psoSrc->pvScan0, mPitch, psoSrc->lDelta, prclSrc->left, prclSrc->top, w, h, cj);
  }
  vTileBracketRelease(p);
  *prclSrc = RECTL{0, 0, w, h};
  return TRUE;
}

// A null return leaves the bitmap to GDI. The tests run from cheap refusals to allocation, and the
// new SURF becomes the bitmap's DHSURF, which DrvDeleteDeviceBitmap later receives.
HBITMAP DrvCreateDeviceBitmap(DHPDEV dhpdev, SIZEL sizl, ULONG iFormat) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p) return nullptr;
  DevBitmapBracket lock(L_CREATE_DEVICE_BITMAP);
  if (!(p->flStatus & PDEV_HW_USABLE) || (p->aflDriverOptions[0] & kEngineDrawsAll) ||
      (p->flStatus & PDEV_TILED_DISPLAY))
    return nullptr;
  if (sizl.cx <= 0 || sizl.cy <= 0) return nullptr;
  if (static_cast<ULONGLONG>(sizl.cx) * p->cjPixel > DEVBITMAP_MAX_ROW_BYTES) return nullptr;
  // Both sides must be small for this refusal: 8 by 8 is turned away, 9 by 2 goes on.
  if (sizl.cx <= 8 && sizl.cy <= 8) return nullptr;
  if (sizl.cx >= DEVBITMAP_MAX_SIDE || sizl.cy >= DEVBITMAP_MAX_SIDE) return nullptr;
  // When the controller rotates and the chip does not keep the screen's orientation, a bitmap may
  // cover at most the primary's area. The product is taken in 64 bits so that it cannot wrap.
  if ((p->flOrientation & ORIENT_CONTROLLER_ON) && !(ulCap(p, 2) & 0x800) && p->pPrimary &&
      static_cast<ULONGLONG>(sizl.cx) * static_cast<ULONGLONG>(sizl.cy) >
          static_cast<ULONGLONG>(p->pPrimary->cx) * static_cast<ULONGLONG>(p->pPrimary->cy))
    return nullptr;
  if (iFormat != p->ulFormat || p->psoSessionFlip) return nullptr;
  auto* r = static_cast<SURF*>(pvAllocDriverMem(p, sizeof(SURF), TAG_DEVICE_BITMAP));
  if (!r) return nullptr;
  *r = SURF{0, sizl.cx, sizl.cy, p, nullptr, nullptr, 0, 0};
  if (bAllocOffscreenForBitmap(p, r)) {
    HBITMAP hbm = EngCreateDeviceBitmap(reinterpret_cast<DHSURF>(r), sizl, p->ulFormat);
    if (hbm) {
      if (EngAssociateSurface(reinterpret_cast<HSURF>(hbm), p->hdev, p->flHooks)) return hbm;
      EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
    }
    // Failures unwind in reverse order: the bitmap, then its video memory, then the SURF.
    vFreeOffscreen(p, &r->pAlloc);
  }
  vFreeDriverMem(p, r, TAG_DEVICE_BITMAP);
  return nullptr;
}

// Releases what the bitmap really holds: shared display memory is only unmarked, a derived surface
// loses its record but not its memory, an ordinary bitmap frees its video memory, and a moved-out
// one frees its system copy.
void DrvDeleteDeviceBitmap(DHSURF dhsurf) {
  auto* r = reinterpret_cast<SURF*>(dhsurf);
  PDEV* p = r ? ppdevChecked(reinterpret_cast<DHPDEV>(r->ppdev)) : nullptr;
  if (!p) return;
  DevBitmapBracket lock(L_DELETE_DEVICE_BITMAP);
  ALLOC_RECORD* m = r->pAlloc;
  if ((r->flFlags & SURF_DEVICE) && m) {
    const bool shown = bShownMemory(p, m);
    if ((r->flFlags & SURF_SCREEN) || (m->flFlags & ALLOC_FROM_HEAP) || shown) {
      // Display memory shared with a surface still shown is never freed here.
      m->flFlags &= ~ALLOC_DEVICE_BITMAP;
      // DrvDeriveSurface makes the derived SURF the owner of shared memory. That SURF is about to
      // go, so the primary gets its memory back and other memory is left without an owner.
      if (m->pOwner == r) m->pOwner = shown && p->pPrimary && m == p->pPrimary->pAlloc ? p->pPrimary : nullptr;
    } else if (m->flFlags & ALLOC_DERIVED_HEAP) {
      if (m->flFlags & ALLOC_DERIVED_LIST) {
        // Walking the links rather than the records lets the first entry be removed like any
        // other.
        for (ALLOC_RECORD** pp = &p->pDerivedList; *pp; pp = &(*pp)->pNext)
          if (*pp == m) {
            *pp = m->pNext;
            break;
          }
      }
      m->ulTag = 0;
      vFreeDriverMem(p, m, TAG_ALLOC_RECORD);
    } else {
      vFreeOffscreen(p, &r->pAlloc);
    }
    r->pAlloc = nullptr;
  } else if (r->flFlags & SURF_OWNS_BITS) {
    vFreeDriverMem(p, r->pvBits, TAG_DEVICE_BITMAP);
    r->pvBits = nullptr;
  }
  // A screen SURF is kept, since it serves the display beyond the life of this bitmap.
  if (!(r->flFlags & SURF_SCREEN)) vFreeDriverMem(p, r, TAG_DEVICE_BITMAP);
}

ALLOC_RECORD* pNewAllocRecordFromDesc(PDEV* p, const MODULE_SURFACE_DESC* d) {
  auto* m = static_cast<ALLOC_RECORD*>(pvAllocDriverMem(p, sizeof(ALLOC_RECORD), TAG_ALLOC_RECORD));
  if (!m) return nullptr;
  // The tiling bits add up: 0x1 with 0x4 gives ALLOC_TILED_1, ALLOC_TILED_2 and ALLOC_TILED_2B.
  // The derived mark is set in either case and sends deletion down the path that frees the record
  // alone.
  ULONG fl = (d->flFlags & 0x1) ? ALLOC_TILED_1 | ALLOC_DERIVED_HEAP : ALLOC_DERIVED_HEAP;
  if (d->flFlags & 0x2) fl |= ALLOC_TILED_2;
  if (d->flFlags & 0x4) fl |= ALLOC_TILED_2 | ALLOC_TILED_2B;
  if ((d->flFlags & 0x20) && !(d->flFlags & 0x40)) fl |= ALLOC_OUTSIDE_LOCAL;
  m->flFlags = fl;
  m->cjPixel = d->cjPixel;
  m->pvCpu = d->pvCpu;
  m->lPitch = d->lPitch;
  m->cx = d->cx;
  m->cy = d->cy;
  m->cxPitch = d->cxPitch;
  m->hSurface = d->hSurface;
  m->ulEngineOffset = d->ulEngineOffset;
  m->ulDisplayOffset = d->ulDisplayOffset;
  m->cjSize = d->cjSize;
  m->ulFormat = ulPdevFormatCode(p);
  m->ulColorField = ulFormatColorField(m->ulFormat);
  m->ulTag = ALLOC_TAG_VALID;
  // Works from the record alone, so it has to follow the fields filled above. The record leaves
  // here without owner or list; the caller links it or frees it.
  vComputePitchOffset(m);
  return m;
}

// Gets the surface's memory described by one of two routes, reuses a record the driver already has
// for that memory or makes a fresh one, and wraps it in an engine bitmap. Ownership and list links
// are set only after the bitmap is associated, so the failure paths need not unlink anything.
HBITMAP DrvDeriveSurface(DD_DIRECTDRAW_GLOBAL* pDirectDraw, DD_SURFACE_LOCAL* pSurface) {
  PDEV* p = pDirectDraw ? ppdevChecked(reinterpret_cast<DHPDEV>(pDirectDraw->dhpdev)) : nullptr;
  if (!p || !pSurface || !pSurface->lpGbl) return nullptr;
  DevBitmapBracket lock(L_DERIVE_SURFACE);
  DD_SURFACE_GLOBAL* g = pSurface->lpGbl;
  if ((p->aflDriverOptions[1] & MPF1_DISABLE_DRV_DERIVESURFACE) || !(p->flStatus & PDEV_HW_USABLE) ||
      g->ddpfSurface.dwRGBBitCount != p->cjPixel * 8)
    return nullptr;
  // The engine's surface must be one a bitmap can stand for.
  if (g->wWidth == 0 || g->wHeight == 0 || g->wWidth >= DEVBITMAP_MAX_SIDE || g->wHeight >= DEVBITMAP_MAX_SIDE)
    return nullptr;
  const bool primaryCaps = (pSurface->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) != 0;
  // The primary's memory (or the shadow's under shadow rotation) is shared, never a new record.
  auto sharedRecord = [&](PVOID cpu) -> ALLOC_RECORD* {
    // Memory is recognised by its CPU address, so two records for the same display memory are
    // avoided.
    if (p->pPrimary && p->pPrimary->pAlloc && p->pPrimary->pAlloc->pvCpu == cpu) return p->pPrimary->pAlloc;
    if ((p->flOrientation & ORIENT_SHADOW_ON) && p->pShadowSurf && p->pShadowSurf->pvCpu == cpu)
      return p->pShadowSurf;
    return nullptr;
  };
  ALLOC_RECORD* m = nullptr;
  bool fresh = false;
  const bool describe = (p->aflDriverOptions[1] & MPF1_DISABLE_DIRECTPATH) || !(ulCap(p, 4) & 0x1800000);
  ULONG mode = 0, tileA = 0, tileB = 0;
  if (describe) {
    MODULE_SURFACE_DESC d{};
    if (!bCall3DDescribeSurface(p, pSurface, &d)) return nullptr;
    const ULONG f = d.flFlags, pitch = d.lPitch;
    // The offset must be a multiple of 1024. Pitches need at least 64 bytes, and multiples of 64
    // when no tiling bit is set or of 128 when bits 0x1 and 0x2 are set without 0x4.
    if (d.ulEngineOffset & 0x3FF) return nullptr;
    if ((f & 3) == 3 && !(f & 4) && pitch % 128) return nullptr;
    if (pitch < 64) return nullptr;
    if (!(f & 7) && pitch % 64) return nullptr;
    // Indexed by the three tiling bits. Bit 0x4 overrides 0x2, so 4 and 6 both give mode 7, while
    // bit 0x1 moves on to the next mode.
    static constexpr ULONG kMode[8] = {1, 2, 3, 4, 7, 8, 7, 8};
    mode = kMode[f & 7];
    tileA = pitch;
    tileB = d.cy;
    m = sharedRecord(d.pvCpu);
    if (!m) {
      if (!d.pvCpu) return nullptr;
      m = pNewAllocRecordFromDesc(p, &d);
      fresh = m != nullptr;
    }
  } else {
    // The module makes the surface known to the memory manager: it fills the request's client word and
    // answers the surface handle, which the lock then describes.
    CMM_SURFACE_REQUEST q{};
    q.ulSize = CMM_SURFACE_REQUEST_SIZE;
    const auto handle = reinterpret_cast<ULONG_PTR>(pCall3DDeriveSurface(p, &q, pSurface));
    // The request holds the handle in 32 bits, so a larger one is refused rather than cut.
    if (!handle || handle > 0xFFFFFFFF) return nullptr;
    q.hSurface = static_cast<ULONG>(handle);
    CMM_SURFACE_DESC e{};
    e.ulSize = CMM_SURFACE_DESC_SIZE;
    if (MmService<PFN_CMM_SURFACE_SERVICE>(CMMQS_ID_CMM_LOCK_SURFACE)(p->hMemClient, &q, &e) != 0) return nullptr;
    const ULONG t = e.ulTiling, pitch = e.ulPitch;
    // Tiling 1 needs a pitch in multiples of 64, the others in multiples of 256: 320 passes for
    // tiling 1 and fails for tiling 2.
    if ((t != 1 && pitch % 256) || pitch < 64 || (t == 1 && pitch % 64)) return nullptr;
    m = sharedRecord(e.pvKernelAddress);
    if (!m) {
      const ULONG bits = ulMmFormatBits(e.ulFormat);
      if (bits < 8 || !e.pvKernelAddress) return nullptr;
      ULONG fl;
      switch (t) {
        case 2: fl = 0x2010000; break;
        case 3: fl = 0x40010000; break;
        case 4: fl = 0x42010000; break;
        case 7: fl = 0xC0010000; break;
        case 8: fl = 0xC2010000; break;
        default: fl = 0x10000; break;
      }
      m = pNewAllocRecord(p, p->hHeapDerived, &e, pitch, e.ulHeight, bits / 8, fl);
      // The flags chosen here replace those of the new record, except ALLOC_OUTSIDE_LOCAL, which
      // is carried over.
      if (m) m->flFlags = fl | (m->flFlags & ALLOC_OUTSIDE_LOCAL);
      fresh = m != nullptr;
    }
  }
  if (!m) return nullptr;
  // Frees the record only if it was made in this call; a shared one still belongs to the display.
  // It is not in the derived list yet, so there is nothing to unlink.
  auto dropFresh = [&] {
    if (fresh) {
      m->ulTag = 0;
      vFreeDriverMem(p, m, TAG_ALLOC_RECORD);
    }
  };
  SURF* s = nullptr;
  bool newSurf = false;
  // Display memory is drawn through the primary's own SURF, so no new one is made and none is
  // freed on failure.
  if ((m->flFlags & ALLOC_FROM_HEAP) || primaryCaps) {
    s = p->pPrimary;
  } else {
    const ULONG format = ulDDFormatCode(&g->ddpfSurface);
    if (format == 0xFFFFFFFF) {  // a pixel format the driver cannot draw
      dropFresh();
      return nullptr;
    }
    s = static_cast<SURF*>(pvAllocDriverMem(p, sizeof(SURF), TAG_DEVICE_BITMAP));
    newSurf = s != nullptr;
    // Only a record of the surface's own takes the surface's description: memory shared with a shown
    // surface (the rotation shadow) keeps the one the driver draws, turns and shows it by.
    if (s && fresh) {
      // At least 1, so the division of the pitch below cannot be by zero. With 32 bits cj is 4,
      // and a pitch of 4096 gives 1024 pixels.
      const ULONG cj = g->ddpfSurface.dwRGBBitCount / 8 ? g->ddpfSurface.dwRGBBitCount / 8 : 1;
      m->cjPixel = cj;
      m->cx = g->wWidth;
      m->cy = g->wHeight;
      m->cxPitch = static_cast<ULONG>(g->lPitch) / cj;
      m->ulFormat = format;
      m->ulColorField = ulFormatColorField(format);
    }
  }
  if (!s) {
    dropFresh();
    return nullptr;
  }
  if (describe && fresh) {
    m->ulTileMode = mode;
    m->aulTileParams[0] = tileA;
    m->aulTileParams[1] = tileB;
  }
  const SIZEL size{static_cast<LONG>(g->wWidth), static_cast<LONG>(g->wHeight)};
  vWaitEngineIdle(p);
  vTileBracketAdd(p, m);
  HBITMAP bitmap = EngCreateDeviceBitmap(reinterpret_cast<DHSURF>(s), size, p->ulFormat);
  vTileBracketRelease(p);
  if (bitmap && EngAssociateSurface(reinterpret_cast<HSURF>(bitmap), p->hdev, p->flHooks)) {
    if (newSurf) {
      *s = SURF{SURF_DEVICE | SURF_DERIVED, size.cx, size.cy, p, m, nullptr, 0, 0};
      if ((p->flStatus & PDEV_TILED_DISPLAY) && p->pPrimary && size.cx == p->pPrimary->cx &&
          size.cy == p->pPrimary->cy)
        s->flFlags |= SURF_DERIVED_TILED;
    }
    // For shared memory this takes over the ownership, which DrvDeleteDeviceBitmap hands back.
    m->pOwner = s;
    m->flFlags |= ALLOC_DEVICE_BITMAP;
    // The list holds records made here; the flag tells DrvDeleteDeviceBitmap to take the record
    // out again before freeing it.
    if (fresh) {
      m->pNext = p->pDerivedList;
      p->pDerivedList = m;
      m->flFlags |= ALLOC_DERIVED_LIST;
    }
    return bitmap;
  }
  // Nothing is kept: the bitmap (also one the engine would not associate) and what was made for it.
  if (bitmap) EngDeleteSurface(reinterpret_cast<HSURF>(bitmap));
  if (newSurf) vFreeDriverMem(p, s, TAG_DEVICE_BITMAP);
  dropFresh();
  return nullptr;
}

// Guards display memory in both deletion and eviction: a record counts as shown if it is the shown
// surface, the primary's memory or the rotation shadow. Null is not shown.
BOOL bShownMemory(PDEV* p, const ALLOC_RECORD* m) {
  return m && (m == pShownSurface(p) || (p->pPrimary && m == p->pPrimary->pAlloc) || m == p->pShadowSurf);
}

BOOL bEvictOffscreenBitmaps(PDEV* p) {
  for (ALLOC_RECORD* m = p->pOffscreenList; m;) {
    // Read before the move, because moving the bitmap frees the record.
    ALLOC_RECORD* next = m->pNext;
    // Display memory stays, also when a surface derived on it made it a device bitmap's.
    if ((m->flFlags & ALLOC_DEVICE_BITMAP) && !(m->flFlags & (ALLOC_DERIVED_HEAP | ALLOC_FROM_HEAP)) &&
        !bShownMemory(p, m) && m->pOwner && m->pOwner->pAlloc == m && !(m->pOwner->flFlags & SURF_SCREEN)) {
      // Stops at the first bitmap that cannot be moved; those moved before it stay in system
      // memory.
      if (!bMoveBitmapToSystem(p, m->pOwner)) return FALSE;
    }
    m = next;
  }
  return TRUE;
}

TempUpload::~TempUpload() {
  if (!surf_.pAlloc) return;
  // The drawing call may have queued work that still reads the copy, so its memory must not be
  // reused before the engine is idle.
  vWaitEngineIdle(p_);
  vFreeOffscreen(p_, &surf_.pAlloc);
}

bool TempUpload::upload(SURFOBJ* psoSrc, SURFOBJ* psoDst, const RECTL& rclSrc) {
  // A holder takes one upload: a second would overwrite the record of the first and leave its
  // memory with nobody to free it.
  if (surf_.pAlloc || !psoDst) return false;
  PDEV* p = ppdevChecked(psoDst->dhpdev);
  // The upload rewrites the rectangle to start at 0,0, so it works on a copy and the caller's
  // stays as it was.
  RECTL r = rclSrc;
  if (!p || !bUploadBitmapToOffscreen(psoSrc, psoDst, &r, &surf_) || !surf_.pAlloc) return false;
  p_ = p;
  rcl_ = r;
  return true;
}

TQ_END_NAMES
