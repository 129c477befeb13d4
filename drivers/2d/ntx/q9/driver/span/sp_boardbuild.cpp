// The board build's side of the spanning layer: the board-level entries of sp_board.h over Torquine's device code compiled for a board (TQ_BOARD_BUILD, namespace tq_board).
// A BOARD_PDEV is a board PDEV; the layer never looks inside it.
#include <algorithm>

#include "sp_board.h"
#include "sp_span.h"
#include "tq_blt.h"
#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_palette.h"
#include "tq_pointer.h"

namespace {

// Forwards the board-level calls to the device code in tq_board, casting the opaque BOARD_PDEV to
// the real PDEV or to the DHPDEV its Drv entries take. Life cycle, pointer, colour and blit calls
// pass straight through, while mode listing, drawing brackets and command packets add locking or
// checks on the way. Nothing here selects a board; callers do that before calling. Clipping runs
// the other way: the board blit calls back here, and the links stored by vSetBoardLinks lead it to
// the spanning layer's geometry.
tq_board::PDEV* Board(BOARD_PDEV* p) { return reinterpret_cast<tq_board::PDEV*>(p); }
const tq_board::PDEV* Board(const BOARD_PDEV* p) { return reinterpret_cast<const tq_board::PDEV*>(p); }
DHPDEV Dhpdev(BOARD_PDEV* p) { return reinterpret_cast<DHPDEV>(p); }

}  // namespace

// The escape body of a board: the entry the board build registers with the memory-manager module and the
// capture module (a board PDEV only; any other answers -1).
ULONG tq_board::ulBoardEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulEscapeDispatch(pso, iEsc, cjIn, pvIn, cjOut, pvOut);
}

// ---- life cycle ----
BOARD_PDEV* bEnableBoardPDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                             GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                             HANDLE hDriver) {
  return reinterpret_cast<BOARD_PDEV*>(tq_board::bEnableBoardPDEV(pdm, pwszLogAddress, cPat, phsurfPatterns, cjCaps,
                                                                  pdevcaps, cjDevInfo, pdi, hdev, pwszDeviceName,
                                                                  hDriver));
}
void vCompleteBoardPDEV(BOARD_PDEV* ppdev, HDEV hdev) { tq_board::DrvCompletePDEV(Dhpdev(ppdev), hdev); }
void vDisableBoardPDEV(BOARD_PDEV* ppdev) { tq_board::DrvDisablePDEV(Dhpdev(ppdev)); }
HSURF bEnableBoardSurface(BOARD_PDEV* ppdev) { return tq_board::bEnableBoardSurface(Dhpdev(ppdev)); }
void vDisableBoardSurface(BOARD_PDEV* ppdev) { tq_board::DrvDisableSurface(Dhpdev(ppdev)); }
BOOL bAssertBoardMode(BOARD_PDEV* ppdev, BOOL bEnable) { return tq_board::DrvAssertMode(Dhpdev(ppdev), bEnable); }
// Takes no PDEV because it ends the driver as a whole, unlike the entries above, which act on one
// board.
void vDisableBoardDriver() { tq_board::DrvDisableDriver(); }

// ---- pointer and colour ----
void vMovePointerBoard(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl) { tq_board::DrvMovePointer(pso, x, y, prcl); }
ULONG ulSetBoardPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                             LONG x, LONG y, RECTL* prcl, FLONG fl) {
  return tq_board::DrvSetPointerShape(pso, psoMask, psoColor, pxlo, xHot, yHot, x, y, prcl, fl);
}
ULONG ulDitherBoardColor(BOARD_PDEV* ppdev, ULONG iMode, ULONG rgb, ULONG* pul) {
  return tq_board::DrvDitherColor(Dhpdev(ppdev), iMode, rgb, pul);
}
BOOL bRealizeBoardBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                        ULONG iHatch) {
  return tq_board::DrvRealizeBrush(pbo, psoTarget, psoPattern, psoMask, pxlo, iHatch);
}

// ---- modes ----
ULONG ulBoardGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) {
  // Without a sync block the list is built unbracketed; otherwise the heavy operation surrounds
  // it, and the same operation code must go to both halves.
  if (!tq_board::g_pSyncBlock) return ulSpanGetModes(hDriver, cjSize, pdm);
  tq_board::vBeginHeavyOp(tq_board::W_GET_MODES);
  const ULONG r = ulSpanGetModes(hDriver, cjSize, pdm);
  tq_board::vEndHeavyOp(tq_board::W_GET_MODES);
  return r;
}

BOOL bBoardCheckModeSupported(const MP_DEVICE_INFO* pInfo, const MP_SHARED_VALUES* pShared, const DAL_MODE* pMode,
                              ULONG ulRotation, ULONG ulFilter) {
  if (!pInfo || !pShared || !pMode) return FALSE;
  // Without a shared adapter there is no slot to read, and the check receives a null device.
  CMM_DEVICE* device = pInfo->pSharedAdapter ? *tq_board::ppMmDeviceSlot(pInfo->pSharedAdapter) : nullptr;
  return tq_board::bCheckModeSupported(device, pShared->ulDriverSlot, pMode, ulRotation, ulFilter);
}

// ---- what the layer reads and sets ----
ULONG ulBoardBitmapFormat(const BOARD_PDEV* ppdev) { return Board(ppdev)->ulFormat; }
ULONG cjBoardPixel(const BOARD_PDEV* ppdev) { return Board(ppdev)->cjPixel; }
ULONG ulBoardView(const BOARD_PDEV* ppdev) { return Board(ppdev)->ulView; }
volatile ULONG* pulBoardRegisters(const BOARD_PDEV* ppdev) { return Board(ppdev)->pulRegisters; }
FLONG flBoardHooks(const BOARD_PDEV* ppdev) { return Board(ppdev)->flHooks; }
void vSetBoardScreenSize(BOARD_PDEV* ppdev, LONG cx, LONG cy) {
  // The sizes are stored unsigned, so a negative value would turn into a huge one. If either is
  // not positive, both old values stay.
  if (cx <= 0 || cy <= 0) return;
  Board(ppdev)->cxMode = static_cast<ULONG>(cx);
  Board(ppdev)->cyMode = static_cast<ULONG>(cy);
}
// Both links must be in place before a blit needs its clip rectangles moved, because
// bBoardClipRectsToBoard uses them without a null test.
void vSetBoardLinks(BOARD_PDEV* ppdev, SPAN_PDEV* pspdev, SPAN_BOARD* pboard) {
  Board(ppdev)->pSpanPdev = pspdev;
  Board(ppdev)->pSpanBoard = pboard;
}
void vSetBoardIndex(BOARD_PDEV* ppdev, ULONG iBoard) { Board(ppdev)->iBoard = iBoard; }

// ---- the drawing bracket ----
static_assert(BOARD_DRAW_TEXT == tq_board::L_TEXT_OUT && BOARD_DRAW_PALETTE == tq_board::L_SET_PALETTE &&
              BOARD_DRAW_LINE == tq_board::L_LINE_TO && BOARD_DRAW_PATH == tq_board::L_STROKE_PATH &&
              BOARD_DRAW_BLT == tq_board::L_BITBLT);
BOARD_DRAWING bBoardBeginDrawing(ULONG ulBit) {
  const tq_board::LIGHT_STATE st = tq_board::bBeginLightOp(ulBit);
  // The bit travels with the lock state, so the end half can undo exactly what this half did
  // without being told the kind again.
  return BOARD_DRAWING{ulBit, st.bLocked, st.bOwnBit};
}
void vBoardEndDrawing(BOARD_DRAWING d) { tq_board::vEndLightOp(d.ulBit, tq_board::LIGHT_STATE{d.bLocked, d.bOwnBit}); }

// ---- the board's command stream ----
ULONG* pulBoardReserve(BOARD_PDEV* ppdev, ULONG c) {
  tq_board::PDEV* p = Board(ppdev);
  // Refuses before touching the ring when the hardware is not usable, when nothing is asked for,
  // or when the request exceeds one packet. bSpanPacket passes that refusal on as FALSE, so larger
  // data has to be split by the caller.
  if (!(p->flStatus & tq_board::PDEV_HW_USABLE) || c == 0 || c > ulBoardPacketLimit(ppdev)) return nullptr;
  return tq_board::pulReserveRing(p, c);
}
void vBoardCommit(BOARD_PDEV* ppdev, ULONG* pulEnd) { tq_board::vCommitRing(Board(ppdev), pulEnd); }
// Capped at 1024 dwords even when the device's own limit is higher; a limit of 512 stays 512.
ULONG ulBoardPacketLimit(const BOARD_PDEV* ppdev) { return std::min<ULONG>(Board(ppdev)->ulPacketLimit, 1024); }
ULONG ulBoardBltControl(const BOARD_PDEV* ppdev) { return Board(ppdev)->ulBltControl; }
ULONG ulBoardPitchOffset(const BOARD_PDEV* ppdev) {
  const tq_board::PDEV* p = Board(ppdev);
  // Answers 0 while the primary surface or its allocation does not exist.
  return p->pPrimary && p->pPrimary->pAlloc ? p->pPrimary->pAlloc->ulPitchOffset : 0;
}
void vBoardTextTiling(BOARD_PDEV* ppdev) {
  tq_board::PDEV* p = Board(ppdev);
  const tq_board::ALLOC_RECORD* a = p->pPrimary ? p->pPrimary->pAlloc : nullptr;
  // In any other tiling mode, or without a primary allocation, nothing is emitted.
  if (a && (a->flFlags & tq_board::ALLOC_TILED_2B)) tq_board::vEmitSurfaceTiling(p, a);
}

// ---- the board blit ----
// Torquine's blit built for a board (tq_blt.cpp): the spanning layer's calls in board coordinates.
BOOL bBoardBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  return tq_board::bBoardBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

// Moves desktop clip rectangles onto the board, cuts them to prclBound, which is in board
// coordinates, and packs the survivors at the front of the same array. On a board starting at 960,
// a rectangle from 1000 to 1100 becomes 40 to 140, and a bound of 50 to 200 leaves 50 to 140. The
// answer is the number kept, possibly 0; entries beyond it are leftovers.
ULONG tq_board::bBoardClipRectsToBoard(tq_board::PDEV* ppdev, RECTL* prcl, const RECTL* prclBound, ULONG c) {
  const SPAN_PDEV* p = ppdev->pSpanPdev;
  const SPAN_BOARD* b = ppdev->pSpanBoard;
  ULONG kept = 0;
  for (ULONG i = 0; i < c; ++i) {
    RECTL r;
    vSpanRectToBoard(p, b, &prcl[i], &r);
    r.left = std::max(r.left, prclBound->left);
    r.top = std::max(r.top, prclBound->top);
    r.right = std::min(r.right, prclBound->right);
    r.bottom = std::min(r.bottom, prclBound->bottom);
    // Drops the inverted rectangles vSpanRectToBoard gives for those off the board. Since kept
    // never exceeds i, a write cannot overwrite a rectangle not yet read.
    if (r.right > r.left && r.bottom > r.top) prcl[kept++] = r;
  }
  return kept;
}
