// Drawing on a surface whose pixels are stored turned (controller rotation of the screen, and the device
// bitmaps made while it is on). The graphics engine draws upright: the part of the surface a call may
// touch is turned into an upright temporary of the surface's size, the engine's routine draws there with
// the call's own coordinates, and the target's part is turned back. A turned source is read the same way.
#pragma once

#include "tq_linkage.h"

#include "tq_pdev.h"

TQ_BEGIN_NAMES

struct ROTATED_DRAW {
  PDEV* ppdev;
  SURF* psurfTrg;   // the turned target, null when the target is upright
  PDEV* ppdevTrg;   // the target's own device (its rotation turns it back)
  RECTL rclTrg;     // its part in the temporary (upright coordinates), turned back at the end
  LONG lDeltaTrg;   // the target temporary's pitch for this surface
  ULONG offTrg;     // its engine offset (0: the processor turns the pixels)
  SURFOBJ* psoTrg;  // what the engine draws on
  SURFOBJ* psoSrc;  // what it reads (null when the call has no source)
  BOOL bBracket;    // a tiling bracket is held for the CPU's access
};

// The surface's pixels are stored turned.
BOOL bRotatedSurface(SURFOBJ* pso);
// Bytes of each upright temporary: the upright primary's rows, each rounded up to 256 bytes (0 without
// temporaries).
ULONG cjRotateTemp(const PDEV* ppdev);
// The pitch a surface takes in a temporary: its row rounded up to 256 bytes where that fits, else to 4
// bytes (then only the processor turns it); 0 when it does not fit at all.
LONG lRotateTempPitch(const PDEV* ppdev, const SURF* psurf, bool* pbAligned);
// The call writes every pixel of its target part (an opaque text box with no complex clip): the part is not
// read from the screen before the engine draws.
constexpr ULONG ROTDRAW_TRG_OVERWRITTEN = 1;
// prclTrg: the part of the target the call may touch (upright coordinates), held to the surface and to the
// clip object's bounds; only that part is turned into the temporary and back. prclSrc: the part of the
// source it reads. A missing rectangle is an empty part: nothing of that surface is turned (a caller that
// may touch all of a surface says so with the surface's rectangle). A turned surface is turned by its own
// device's routines (a source may belong to another display of the driver), through this device's
// temporaries. FALSE: nothing can be drawn (no temporary, a surface larger than it, a turned surface
// whose device has no rotation routines or another pixel size); nothing was touched.
BOOL bBeginRotatedDraw(PDEV* ppdev, SURFOBJ* psoTrg, const RECTL* prclTrg, CLIPOBJ* pco, SURFOBJ* psoSrc,
                       const RECTL* prclSrc, ROTATED_DRAW* prd, ULONG flDraw = 0);
// Turns the target's part back (when drawn) and releases the bracket; answers bDrawn.
BOOL bEndRotatedDraw(ROTATED_DRAW* prd, BOOL bDrawn);
// The rectangle with its edges in order.
RECTL rclOrdered(const RECTL& rcl);
// A turned surface of this display that the engine may draw in the screen's orientation: in video memory,
// its upright size its memory's size turned (the engine writes where the transform puts each piece, so a
// record claiming more than its memory is not trusted), and the display turned by the driver.
BOOL bTurnedForEngine(const PDEV* ppdev, const SURF* psurf);
// The upright size of a turned video-memory surface of this display, from its memory's size.
SIZEL sizlUpright(const PDEV* ppdev, const ALLOC_RECORD* pAlloc);
// A stretch of rclSrc onto rclDst (both ordered) samples the same source pixels when the engine draws it
// in the screen's orientation `ulTurn`: on an axis the turn reverses, the engine takes a pixel centre lying
// exactly on a source pixel's edge to the other side of the edge, so no centre may lie on one there.
BOOL bTurnSamplesAlike(ULONG ulTurn, const RECTL& rclSrc, const RECTL& rclDst);
// The engine generations' texel coordinates move such centres back to the upright side (TEXEL_RECT) for
// destinations up to this many pixels on an axis.
constexpr LONG TEXEL_BIAS_REACH = 2048;
BOOL bTexelBiasReaches(const RECTL& rclDst);
// The source rectangle as the 3D engine's texel coordinates (IEEE singles) for a stretch of rclSrc onto
// rclDst, both ordered and in the screen's orientation. Upright (bTurned FALSE) the corners are the source's
// own. Turned, along each axis the turn reverses (and within TEXEL_BIAS_REACH), both source edges move back
// by 1 / (4 x destination extent): a centre lying exactly on a source edge is then taken on the side the
// upright stretch takes it, while every other centre, at least 1 / (2 x extent) from any edge, keeps its
// pixel (singles of coordinates under 2048 are within 1 / 16384 of the value). Call inside the floating-
// point bracket.
struct TEXEL_RECT {
  ULONG left, top, right, bottom;
};
TEXEL_RECT trTexelRect(const PDEV* ppdev, BOOL bTurned, const RECTL& rclSrc, const RECTL& rclDst);

TQ_END_NAMES

// Runs draw(psoTrg, psoSrc) with the engine's routine on upright temporaries holding the parts prclTrg and
// prclSrc of the surfaces (see bBeginRotatedDraw).
template <class F>
BOOL bDrawRotated(PDEV* ppdev, SURFOBJ* psoTrg, const RECTL* prclTrg, CLIPOBJ* pco, SURFOBJ* psoSrc,
                  const RECTL* prclSrc, F&& draw, ULONG flDraw = 0) {
  ROTATED_DRAW rd{};
  if (!bBeginRotatedDraw(ppdev, psoTrg, prclTrg, pco, psoSrc, prclSrc, &rd, flDraw)) return FALSE;
  return bEndRotatedDraw(&rd, draw(rd.psoTrg, rd.psoSrc));
}
