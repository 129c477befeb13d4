// What every drawing routine stands on, and the blits: the command stream's rules (batches of rectangles,
// rows per host-data packet, engine-write tracking and the waits it spares, the tiling bracket), the CPU blit
// loops and their slots, the scratch surface, the clip walk, realized brushes and dithers, and DrvBitBlt and
// DrvCopyBits. Text is in tq_text.h, the other drawing calls in tq_drawcalls.h.
#pragma once

#include "tq_linkage.h"

#include "tq_driver.h"

TQ_BEGIN_NAMES

// ---- command stream ----
// A batch of rectangles for one packet: reservations of min(ulPacketLimit, 1024) dwords; the fixed part
// is written at each (re)open, a packet closed when fewer than 3 dwords remain, the header written last
// from the cursor. A batch with no rectangle commits nothing.
struct RECT_BATCH {
  PDEV* ppdev;
  ULONG ulOpcode;
  const ULONG* pulFixed;  // the payload dwords before the rectangles
  ULONG cFixed;
  ULONG* pulHeader;  // the open packet's header slot, null when none is open
  ULONG* pulCursor;
  ULONG* pulEnd;
  ULONG cRects;  // rectangles in the open packet
  ULONG cPackets;
};
ULONG ulBatchLimit(const PDEV* ppdev);
void vBatchBegin(RECT_BATCH* pb, PDEV* ppdev, ULONG ulOpcode, const ULONG* pulFixed, ULONG cFixed);
// Appends one rectangle's dwords (at most 3).
void vBatchAdd(RECT_BATCH* pb, const ULONG* pul, ULONG c);
void vBatchEnd(RECT_BATCH* pb);

// Rows of ulPerRow dwords that fit one packet of cFixed other dwords; 0: the path cannot be used.
ULONG ulRowsPerPacket(const PDEV* ppdev, ULONG cFixed, ULONG ulPerRow);
// After a commit that wrote the surface: the engine may be writing it.
void vTrackEngineWrite(PDEV* ppdev, ALLOC_RECORD* pAlloc);
// The CPU is about to touch the surface: has the engine written it since the last idle wait?
BOOL bEngineWrotePending(const PDEV* ppdev, const ALLOC_RECORD* pAlloc);
// The idle wait before the CPU only reads the surface: skipped when the engine has written nothing of it since
// the last wait (a surface whose engine writes are not tracked always waits). A CPU write waits in every case
// (vWaitEngineIdle): the engine may still be reading what it would overwrite.
void vWaitEngineForRead(PDEV* ppdev, const ALLOC_RECORD* pAlloc);

// The tiling bracket of one drawing call: each tiled surface (not the primary) the CPU will touch gets a
// request; released in reverse order.
void vTileBracketAdd(PDEV* ppdev, ALLOC_RECORD* pAlloc);
void vTileBracketRelease(PDEV* ppdev);

// ---- CPU blit loops: (pvDst, pvSrc, lDeltaDst, lDeltaSrc, xSrc, ySrc, xLeft, yTop, xRight, yBottom, pulXlate) ----
using PFN_BLT_LOOP = void (*)(PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc,
                              LONG xLeft, LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulXlate);
#define TQ_LOOP(name) void name(PVOID, const VOID*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, const ULONG*)
TQ_LOOP(vXlate8To8);
TQ_LOOP(vXlate8To16);
TQ_LOOP(vXlate8To24);
TQ_LOOP(vXlate8To32);
TQ_LOOP(vXlate8To8Mmx);
TQ_LOOP(vXlate8To16Mmx);
TQ_LOOP(vXlate8To24Mmx);
TQ_LOOP(vXlate8To32Mmx);
TQ_LOOP(vCopyRect8);
TQ_LOOP(vCopyRect16);
TQ_LOOP(vCopyRect24);
TQ_LOOP(vCopyRect32);
TQ_LOOP(vCopyRect8Mmx);
TQ_LOOP(vCopyRect16Mmx);
TQ_LOOP(vCopyRect24Mmx);
TQ_LOOP(vCopyRect32Mmx);
TQ_LOOP(vXlate8To1);
TQ_LOOP(vXlate16To1);
TQ_LOOP(vXlate24To1);
TQ_LOOP(vXlate32To1);
TQ_LOOP(vXlate16To1Mmx);
TQ_LOOP(vXlate4To8);
TQ_LOOP(vXlate4To16);
TQ_LOOP(vXlate4To24);
TQ_LOOP(vXlate4To32);
#undef TQ_LOOP
void vCopy24To32(ULONG* pulDst, const BYTE* pjSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft,
                 LONG yTop, LONG xRight, LONG yBottom);
void vConvert565To8888(ULONG* pulDst, const USHORT* pusSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc,
                       LONG xLeft, LONG yTop, LONG xRight, LONG yBottom);
BOOL bMonoMaskToArgb(ULONG* pulDst, const BYTE* pjAnd, const BYTE* pjXor, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
                     LONG ySrc, LONG xLeft, LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulColors);
BOOL bModeInBcdTable(const BYTE* pjTable, ULONG cjTable, ULONG cx, ULONG cy);
// Whether a slot holds one of the 64-bit-move twins (they run inside a floating-point save).
BOOL bIsMmxLoop(PFN_BLT_LOOP pfn);
// Runs a loop slot; a twin runs inside a save of the floating-point state into this PDEV's own area.
void vRunLoop(PDEV* ppdev, PFN_DRAW pfnSlot, PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
              LONG ySrc, LONG xLeft, LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulXlate);

// ---- slots and scratch surface ----
BOOL bInitBltFuncs(PDEV* ppdev);
void vTermBltFuncs(PDEV* ppdev);
void vTermFeatureFuncs(PDEV* ppdev);
constexpr ULONG OPT1_NO_SCRATCH = 0x40000000;  // no scratch surface at all (also DisableDMACopy)
constexpr ULONG OPT1_SCRATCH_GONE = 0x80000;   // the scratch surface is torn down
constexpr ULONG OPT1_DRIVER_NO_BLT = 0x20000;  // driver bit: no acceleration
// The scratch descriptor (a device bitmap record of system memory).
using SCRATCH_DESC = SURF;

// ---- rectangles and clips ----
BOOL bIntersectRect(const RECTL* a, const RECTL* b, RECTL* out);
ULONG cIntersectClipRects(RECTL* prcl, const RECTL* prclBound, ULONG c);
#ifdef TQ_BOARD_BUILD
// A board of an array: clip rectangles in desktop coordinates brought into the board's, each cut to the
// board and to *prclBound (board coordinates); the empty ones dropped, the list compacted in place.
// Answers the number kept.
ULONG bBoardClipRectsToBoard(PDEV* ppdev, RECTL* prcl, const RECTL* prclBound, ULONG c);
#endif
TQ_END_NAMES
extern "C++" {
inline bool bRectEmpty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }
// The common part of two rectangles; {0, 0, 0, 0} when they do not meet.
inline RECTL rclIntersect(const RECTL& a, const RECTL& b) {
  const RECTL r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
                a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  return bRectEmpty(r) ? RECTL{0, 0, 0, 0} : r;
}
// The smallest rectangle holding both; an empty one adds nothing.
inline RECTL rclUnion(const RECTL& a, const RECTL& b) {
  if (bRectEmpty(a)) return b;
  if (bRectEmpty(b)) return a;
  return RECTL{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
               a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}
inline LONGLONG llRectArea(const RECTL& r) {
  return bRectEmpty(r) ? 0 : LONGLONG{r.right - r.left} * (r.bottom - r.top);
}
// The two rectangles share a pixel.
inline bool bRectsMeet(const RECTL& a, const RECTL& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
// The rectangle lies inside a bitmap of `size` (the CPU loops read and write exactly it).
inline bool bRectInside(const RECTL& r, SIZEL size) {
  return r.left >= 0 && r.top >= 0 && r.right <= size.cx && r.bottom <= size.cy;
}
}  // extern "C++"
TQ_BEGIN_NAMES
struct CLIP_ENUM_BUFFER {  // 804 bytes: a count and up to 50 rectangles
  ULONG c;
  RECTL arcl[50];
};
extern "C++" {
// The clip walk of every drawing call: the pieces of *prclBound a clip leaves, handed to f(prcl, c) in
// batches of 1 to 50 rectangles (f may change them). No clip or a trivial one gives the bound itself; DC_RECT
// the bound cut to the clip's bounds; a complex clip its rectangles as enumerated in iDirection, each cut to
// the bound. Without a bound a trivial clip gives nothing and the clip's rectangles come uncut (the empty
// ones dropped). ppdevBoard: the target is a board of an array, whose complex clips come in desktop
// coordinates and are brought onto the board first (null everywhere else).
template <class F>
void vWalkClipBatches(CLIPOBJ* pco, const RECTL* prclBound, ULONG iDirection, PDEV* ppdevBoard, F&& f) {
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    if (!prclBound) return;
    RECTL r = *prclBound;
    f(&r, 1u);
    return;
  }
  if (pco->iDComplexity == DC_RECT) {
    RECTL r = pco->rclBounds;
    if (prclBound && !bIntersectRect(prclBound, &pco->rclBounds, &r)) return;
    f(&r, 1u);
    return;
  }
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, iDirection, 0);
  CLIP_ENUM_BUFFER ce;
  BOOL more;
  do {
    more = CLIPOBJ_bEnum(pco, sizeof ce, reinterpret_cast<ULONG*>(&ce));
    ULONG c = ce.c < 50 ? ce.c : 50;
#ifdef TQ_BOARD_BUILD
    if (ppdevBoard && prclBound) {
      c = bBoardClipRectsToBoard(ppdevBoard, ce.arcl, prclBound, c);
    } else
#else
    (void)ppdevBoard;
#endif
    if (prclBound) {
      c = cIntersectClipRects(ce.arcl, prclBound, c);
    } else {
      ULONG kept = 0;
      for (ULONG i = 0; i < c; ++i)
        if (!bRectEmpty(ce.arcl[i])) ce.arcl[kept++] = ce.arcl[i];
      c = kept;
    }
    if (c) f(ce.arcl, c);
  } while (more);
}
// The same, each piece alone.
template <class F>
void vWalkClip(CLIPOBJ* pco, const RECTL* prclBound, ULONG iDirection, PDEV* ppdevBoard, F&& f) {
  vWalkClipBatches(pco, prclBound, iDirection, ppdevBoard, [&f](RECTL* prcl, ULONG c) {
    for (ULONG i = 0; i < c; ++i) f(prcl[i]);
  });
}
}  // extern "C++"
static_assert(sizeof(CLIP_ENUM_BUFFER) == 804);

// ---- brushes ----
struct RBRUSH {
  ULONG flMask;  // ANDed into the control word (bit 31 then set)
  ULONG cx;
  ULONG cy;
  ULONG iEnd;   // data dwords
  LONG iStart;  // 0 colour, -2 mono (takes background and foreground along)
  ULONG ulTurn;  // 0: the pattern is upright; 1..3: stored turned for a screen of that rotation
  ULONG ulBack;  // background and foreground right before the data
  ULONG ulFore;
  ULONG aulData[1];
};
constexpr ULONG RBRUSH_HEADER = 32;
static_assert(offsetof(RBRUSH, aulData) == RBRUSH_HEADER);
inline const ULONG* pulBrushDwords(const RBRUSH* prb) {
  return reinterpret_cast<const ULONG*>(reinterpret_cast<const BYTE*>(prb->aulData) + prb->iStart * 4);
}
inline ULONG cBrushDwords(const RBRUSH* prb) { return static_cast<ULONG>(static_cast<LONG>(prb->iEnd) - prb->iStart); }
constexpr ULONG BrushOriginDword(const POINTL* pptl) {
  return pptl ? ((static_cast<ULONG>(-pptl->x) & 7) | ((static_cast<ULONG>(-pptl->y) & 7) << 8)) : 0;
}
// Data bytes of the realized form of a pattern (0: not realizable), and the realization into a record
// of RBRUSH_HEADER + that many bytes.
ULONG cjRealizedBrush(const PDEV* ppdev, const SURFOBJ* psoPattern, ULONG iHatch);
BOOL bRealizeBrushInto(PDEV* ppdev, RBRUSH* prb, SURFOBJ* psoPattern, XLATEOBJ* pxlo, ULONG iHatch);
void vDitherBrush(PDEV* ppdev, RBRUSH* prb, ULONG rgb);
// Turns a realized upright pattern the way the device's rotation stores the screen (the engine then
// fills a turned surface with it); FALSE when the device has no rotation for its depth (left upright).
BOOL bTurnRealizedBrush(PDEV* ppdev, RBRUSH* prb);
// The realized brush is stored in the orientation a surface of rotation `turn` (0 upright) needs.
inline bool bBrushTurnedFor(const RBRUSH* prb, ULONG turn) { return prb->ulTurn == turn; }
// The brush dwords of a packet and the control word they need: a solid colour (control bit 5 cleared), or the
// realized pattern's dwords, the origin dword after them, the pattern's mask in the control word and bit 31
// set. FALSE: the brush cannot be realized, or is not stored in the orientation `turn` (0 upright) needs.
struct BRUSH_DWORDS {
  ULONG c;
  ULONG aul[16 * 4 + 3];
};
BOOL bBrushDwords(BRUSHOBJ* pbo, POINTL* pptlBrush, ULONG* pulControl, BRUSH_DWORDS* pbd, ULONG turn = 0);
void vDitherColor8(ULONG rgb, BYTE* pj64);
void vDitherMono(ULONG rgb, ULONG* pul8);
BOOL bRotateBrushOrigin(PDEV* ppdev, SURF* psurf, const RECTL* prcl, BRUSHOBJ* pbo, CLIPOBJ* pco, POINTL* pptlBrush);
void vNoOp();
ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                     ULONG iHatch);

// ---- blits ----
BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc);
#ifdef TQ_BOARD_BUILD
// A board of an array: the board blit the spanning layer calls, in board coordinates (a complex clip on the
// board's surface comes in desktop coordinates and is brought onto the board).
BOOL bBoardBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
#endif
// The blit the driver's other entries hand a call to (copies, paints, the alpha-blend and OpenGL session
// fall-backs): DrvBitBlt; on a board of an array, the board blit.
inline BOOL bOwnBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                       RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
                       ROP4 rop4) {
#ifdef TQ_BOARD_BUILD
  return bBoardBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
#else
  return DrvBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
#endif
}
BOOL bCopyBitsViaStretch(PDEV* ppdev, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                         POINTL* pptlSrc, ROP4 rop4);
// Presents a surface of the driver to the graphics engine: a device bitmap in system memory, or a
// video-memory surface at its CPU address (the caller has waited for the engine). Null when it cannot.
SURFOBJ* psoPresent(PDEV* ppdev, SURFOBJ* pso, SURFOBJ* psoPunt);

constexpr ULONG ALLOC_ENGINE_TRACKED = 0x400;  // engine writes are tracked for CPU access
constexpr ULONG REG_WAIT_UNTIL = 1480;
constexpr ULONG WAIT_2D_IDLE = 0x10000;
constexpr LONG COORD_LIMIT = 8191;

TQ_END_NAMES

// The rectangle is well ordered (or empty) and its edges lie within the 2D engine's coordinates.
inline bool bRectInEngineRange(const RECTL& r) {
  return r.left >= -COORD_LIMIT && r.top >= -COORD_LIMIT && r.right <= COORD_LIMIT && r.bottom <= COORD_LIMIT &&
         r.left <= r.right && r.top <= r.bottom;
}

// Slot values in DRAW_FUNCS (and the other slot records) under their typed forms.
template <class F>
inline PFN_DRAW DrawSlot(F f) {
  return reinterpret_cast<PFN_DRAW>(f);
}
template <class F>
inline F SlotAs(PFN_DRAW p) {
  return reinterpret_cast<F>(p);
}
// The PDEV's host-data copy (vBltHostData's form), as the blit installer put it in its slot; null before.
inline auto pfnHostDataBlt(const PDEV* ppdev) { return SlotAs<decltype(&vBltHostData)>(ppdev->draw.HostDataBlt); }
