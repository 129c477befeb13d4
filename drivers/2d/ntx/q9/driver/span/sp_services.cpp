// The pointer spread over the boards, colour services answered by board 0, the palette written into
// every board's colour table, and the array's escapes.
#include <cstring>

#include "sp_span.h"
#include "win/mm.h"

namespace {


// The pointer's 64 x 64 box, top-left at (x - hot x, y - hot y), overlaps the board.
bool bPointerOnBoard(const SPAN_PDEV* p, const SPAN_BOARD& b, LONG x, LONG y) {
  if (x == -1) return false;
  const LONG left = x - p->ptlPointerHot.x, top = y - p->ptlPointerHot.y;
  return left < b.rcl.right && top < b.rcl.bottom && left + SPAN_POINTER_BOX - 1 >= b.rcl.left &&
         top + SPAN_POINTER_BOX - 1 >= b.rcl.top;
}

// Board register indexes of the colour table: the controller switch (bit 5), the index and the data.
constexpr ULONG REG_PALETTE_SELECT = 0x7C / 4;
constexpr ULONG REG_PALETTE_INDEX = 0xB0 / 4;
constexpr ULONG REG_PALETTE_DATA = 0xB4 / 4;
constexpr ULONG PALETTE_SELECT_SECOND = 0x20;
constexpr ULONG PALETTE_ENTRIES = 256;

}  // namespace

extern "C" {

ULONG ulSpanSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                            LONG x, LONG y, RECTL*, FLONG fl) {
  SPAN_PDEV* p = pspdevOf(pso);
  if (!p) return 0;
  p->ptlPointerHot = {xHot, yHot};
  // The boards' answers are codes, not bits: the desktop takes the shape only when every board does (with
  // exclusion when any board needs it). One board declining declines the desktop: the engine then draws the
  // pointer itself everywhere, so the boards that took the shape hide theirs.
  ULONG accepted = SPS_ACCEPT_NOEXCLUDE;
  bool declined = false;
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    POINTL at{p->cxBoard + SPAN_POINTER_BOX, p->cyBoard + SPAN_POINTER_BOX};
    b.flPointer &= ~SPAN_POINTER_SHOWN;
    if (x == -1) {
      at = {SPAN_POINTER_HIDE_X, p->cyBoard + SPAN_POINTER_BOX};
    } else if (bPointerOnBoard(p, b, x, y)) {
      at = {x - b.rcl.left, y - b.rcl.top};
      b.flPointer |= SPAN_POINTER_SHOWN;
    }
    if (!b.pso) continue;
    const ULONG r = ulSetBoardPointerShape(b.pso, psoMask, psoColor, pxlo, xHot, yHot, at.x, at.y, nullptr, fl);
    if (r < SPS_ACCEPT_NOEXCLUDE)
      declined = true;
    else if (r > accepted)
      accepted = r;
  }
  if (declined) {
    for (ULONG i = 0; i < p->cBoards; ++i) {
      SPAN_BOARD& b = p->pBoards[i];
      b.flPointer &= ~SPAN_POINTER_SHOWN;
      if (b.pso) vMovePointerBoard(b.pso, SPAN_POINTER_HIDE_X, p->cyBoard + SPAN_POINTER_BOX, nullptr);
    }
    p->ptlLastPointer = {-1, -1};
    return SPS_DECLINE;
  }
  p->ptlLastPointer = {x, y};
  return accepted;
}

void vSpanMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL*) {
  SPAN_PDEV* p = pspdevOf(pso);
  if (!p || (x == p->ptlLastPointer.x && y == p->ptlLastPointer.y)) return;
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.pso) continue;
    if (bPointerOnBoard(p, b, x, y)) {
      b.flPointer |= SPAN_POINTER_SHOWN;
      vMovePointerBoard(b.pso, x - b.rcl.left, y - b.rcl.top, nullptr);
    } else if (b.flPointer & SPAN_POINTER_SHOWN) {
      b.flPointer &= ~SPAN_POINTER_SHOWN;
      vMovePointerBoard(b.pso, x == -1 ? SPAN_POINTER_HIDE_X : p->cxBoard + SPAN_POINTER_BOX,
                        p->cyBoard + SPAN_POINTER_BOX, nullptr);
    }
  }
  p->ptlLastPointer = {x, y};
}

ULONG ulSpanDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  const SPAN_BOARD* b = p ? pSpanFirstBoard(p) : nullptr;
  if (!b) return DCR_SOLID;
  return ulDitherBoardColor(b->ppdev, iMode, rgb, pul);
}

BOOL bSpanRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                       ULONG iHatch) {
  SPAN_PDEV* p = pspdevOf(psoTarget);
  const SPAN_BOARD* b = p ? pSpanFirstBoard(p) : nullptr;
  if (!b || !b->pso) return FALSE;
  return bRealizeBoardBrush(pbo, b->pso, psoPattern, psoMask, pxlo, iHatch);
}

BOOL bSpanSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG, ULONG iStart, ULONG cColors) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p || !ppalo) return FALSE;
  // The range is checked before anything is read: the table holds 256 entries.
  if (cColors == 0 || iStart >= PALETTE_ENTRIES || cColors > PALETTE_ENTRIES - iStart) return FALSE;
  ULONG colours[PALETTE_ENTRIES];
  if (PALOBJ_cGetColors(ppalo, iStart, cColors, colours) != cColors) return FALSE;
  const BoardDrawing drawing(BOARD_DRAW_PALETTE);
  // Straight to each board's registers: a miniport request would reach only the selected board.
  for (ULONG i = 0; i < p->cBoards; ++i) {
    BOARD_PDEV* board = p->pBoards[i].ppdev;
    if (!board) continue;
    volatile ULONG* regs = pulBoardRegisters(board);
    if (!regs) continue;
    ULONG select = READ_REGISTER_ULONG(regs + REG_PALETTE_SELECT) & ~PALETTE_SELECT_SECOND;
    if (ulBoardView(board) & 1) select |= PALETTE_SELECT_SECOND;
    WRITE_REGISTER_ULONG(regs + REG_PALETTE_SELECT, select);
    WRITE_REGISTER_ULONG(regs + REG_PALETTE_INDEX, (READ_REGISTER_ULONG(regs + REG_PALETTE_INDEX) & ~0xFFu) | iStart);
    for (ULONG k = 0; k < cColors; ++k) {
      const ULONG c = colours[k];  // red in the low byte, as the engine delivers it
      WRITE_REGISTER_ULONG(regs + REG_PALETTE_DATA, (c & 0xFF) << 16 | (c & 0xFF00) | ((c >> 16) & 0xFF));
    }
  }
  return TRUE;
}

ULONG ulSpanEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  // A surface that is not the desktop knows none of the array's escapes.
  SPAN_PDEV* p = pspdevOf(pso);
  if (!p) return 0;
  switch (iEsc) {
    case ESC_QUERY_SUPPORT: {
      if (!pvIn || cjIn < ESC_QUERY_SUPPORT_INPUT_SIZE) return 0;
      ULONG code;
      std::memcpy(&code, pvIn, sizeof code);
      return code == ESC_SPAN_LAYOUT || code == ESC_GET_ARRAY_CONFIG || code == ESC_SET_ARRAY_CONFIG;
    }
    case ESC_SPAN_LAYOUT: {
      if (!pvOut || cjOut < sizeof(SPAN_LAYOUT)) return 0;
      const MP_ARRAY_CONFIG& c = p->ArrayConfig;
      const SPAN_LAYOUT r{
          .cxDesktop = static_cast<ULONG>(p->cxDesktop),
          .cyDesktop = static_cast<ULONG>(p->cyDesktop),
          .cxTile = static_cast<ULONG>(p->cxBoard),
          .cyTile = static_cast<ULONG>(p->cyBoard),
          .cxOverlap = static_cast<ULONG>(c.lOverlapX),
          .cyOverlap = static_cast<ULONG>(c.lOverlapY),
          .cjPixel = pSpanFirstBoard(p) ? cjBoardPixel(pSpanFirstBoard(p)->ppdev) : 0,
          .cColumns = c.ulColumns,
          .cRows = c.ulRows,
          .ulZero = 0,
          .ulOne = 1,
          .ulRefresh = p->ulRefresh,
      };
      std::memcpy(pvOut, &r, sizeof r);
      return 1;
    }
    case ESC_GET_ARRAY_CONFIG:
      if (!pvOut || cjOut < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bSpanRequest(p->hDriver, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, pvOut, cjOut) ? 1 : 0;
    case ESC_SET_ARRAY_CONFIG:
      if (!pvIn || cjIn < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bSpanRequest(p->hDriver, IOCTL_MP_SET_ARRAY_CONFIG, pvIn, cjIn, nullptr, 0) ? 1 : 0;
    default:
      return 0;
  }
}

}  // extern "C"
