// Device bitmaps (off-screen bitmaps the driver keeps in video memory), their moves to system memory and
// back, temporary uploads of engine bitmaps, and surfaces derived from DirectDraw surfaces.
#pragma once

#include "tq_linkage.h"

#include "outside_calls.h"
#include "tq_pdev.h"
#include "win/ddraw.h"

TQ_BEGIN_NAMES

// Surface-record flags beyond SURF_DEVICE and SURF_SCREEN.
constexpr ULONG SURF_MOVED_OUT = 0x10;      // the bitmap was moved out of video memory
constexpr ULONG SURF_DERIVED = 0x20;        // derived from a DirectDraw surface
constexpr ULONG SURF_OWNS_BITS = 0x80;      // owns a system-memory copy
constexpr ULONG SURF_DERIVED_TILED = 0x100; // derived surface of the primary's size made in tiled-display mode

// Limits of a device bitmap.
constexpr ULONG DEVBITMAP_MAX_ROW_BYTES = 16320;
constexpr LONG DEVBITMAP_MAX_SIDE = 8191;  // exclusive

HBITMAP DrvCreateDeviceBitmap(DHPDEV dhpdev, SIZEL sizl, ULONG iFormat);
void DrvDeleteDeviceBitmap(DHSURF dhsurf);
HBITMAP DrvDeriveSurface(DD_DIRECTDRAW_GLOBAL* pDirectDraw, DD_SURFACE_LOCAL* pSurface);
// A video-memory record (tag 2) for a surface the 3D module described.
ALLOC_RECORD* pNewAllocRecordFromDesc(PDEV* ppdev, const MODULE_SURFACE_DESC* pDesc);

BOOL bAllocOffscreenForBitmap(PDEV* ppdev, SURF* psurf);
BOOL bAllocSystemCopy(PDEV* ppdev, SURF* psurf);
BOOL bMoveBitmapToSystem(PDEV* ppdev, SURF* psurf);
BOOL bMoveDibToOffscreen(PDEV* ppdev, SURF* psurf);
// Copies prclSrc of an engine bitmap into a new off-screen surface placed like psoDst's memory (turned
// when that is stored rotated); psurf describes the copy, prclSrc becomes its rectangle. The caller frees
// psurf->pAlloc after an idle wait.
BOOL bUploadBitmapToOffscreen(SURFOBJ* psoSrc, SURFOBJ* psoDst, RECTL* prclSrc, SURF* psurf);

// An engine bitmap's rectangle uploaded for one drawing call, freed after an idle wait when the holder
// goes (on every path, the call's fall-backs included).
class TempUpload {
 public:
  TempUpload() = default;
  ~TempUpload();
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  // Uploads rclSrc of psoSrc for drawing onto psoDst; false, nothing kept, when it cannot.
  bool upload(SURFOBJ* psoSrc, SURFOBJ* psoDst, const RECTL& rclSrc);
  SURF* surf() { return surf_.pAlloc ? &surf_ : nullptr; }
  const RECTL& rect() const { return rcl_; }  // the source rectangle in the upload

 private:
  PDEV* p_ = nullptr;
  SURF surf_{};
  RECTL rcl_{};
};

TQ_END_NAMES
