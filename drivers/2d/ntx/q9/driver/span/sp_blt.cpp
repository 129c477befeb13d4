// Blits on the desktop, split into per-board blits in board coordinates. Screen-to-screen copies visit
// the boards in the copy's direction so that every board is read before it is written; the parts that
// cross a board edge go through the staging bitmap.
#include "sp_span.h"

namespace {


// A DC_RECT clip narrowed to each board in turn, its bounds given back when the call ends.
class RectClip {
 public:
  RectClip(SPAN_PDEV* p, CLIPOBJ* pco) : p_(p), pco_(pco && pco->iDComplexity == DC_RECT ? pco : nullptr) {
    if (pco_) saved_ = pco_->rclBounds;
  }
  ~RectClip() {
    if (pco_) pco_->rclBounds = saved_;
  }
  // False when the clip leaves nothing on the board.
  bool narrow(const SPAN_BOARD& b) {
    if (!pco_) return true;
    RECTL r;
    if (!bSpanClipRectToBoard(p_, &b, &saved_, &r)) return false;
    pco_->rclBounds = r;
    return true;
  }

 private:
  SPAN_PDEV* p_;
  CLIPOBJ* pco_;
  RECTL saved_{};
};

// Desktop coordinates are 15-bit: the right and bottom edges of a fill or upload keep their low 15 bits.
RECTL rcl15(const RECTL& r) { return RECTL{r.left, r.top, r.right & 0x7FFF, r.bottom & 0x7FFF}; }


// What is left to read of a copy's source on the desktop. Boards overlap, so a source pixel may lie on
// several of them: each pixel is read from the first board offered that holds it, so that a ROP reading
// the destination (xor and the like) is applied once. Pieces are disjoint and cut along board edges, so
// they number at most (2 columns + 1) x (2 rows + 1) of the grid the source spans; past the capacity a
// piece is kept whole (read again where another board holds it too).
class SourceLeft {
 public:
  explicit SourceLeft(const RECTL& r) {
    if (!bSpanRectEmpty(r)) a_[n_++] = r;
  }
  // Hands every part of what is left that `board` holds to f, then takes those parts away.
  template <class F>
  void take(const RECTL& board, F f) {
    RECTL was[kCapacity];
    const ULONG n = n_;
    for (ULONG i = 0; i < n; ++i) was[i] = a_[i];
    n_ = 0;
    for (ULONG i = 0; i < n; ++i) {
      const RECTL r = was[i];
      const RECTL in = rclSpanAnd(r, board);
      if (bSpanRectEmpty(in)) {
        a_[n_++] = r;
        continue;
      }
      f(in);
      const RECTL rest[4] = {{r.left, r.top, r.right, in.top},
                             {r.left, in.bottom, r.right, r.bottom},
                             {r.left, in.top, in.left, in.bottom},
                             {in.right, in.top, r.right, in.bottom}};
      ULONG c = 0;
      for (const RECTL& x : rest) c += bSpanRectEmpty(x) ? 0 : 1;
      if (n_ + c + (n - i - 1) > kCapacity) {
        a_[n_++] = r;
        continue;
      }
      for (const RECTL& x : rest)
        if (!bSpanRectEmpty(x)) a_[n_++] = x;
    }
  }

 private:
  static constexpr ULONG kCapacity = 64;
  RECTL a_[kCapacity];
  ULONG n_ = 0;
};

// Fills and uploads: each board's part of D, the source and mask points moving with the clipped edges.
BOOL bToBoards(SPAN_PDEV* p, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, const RECTL& D,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  BOOL result = FALSE;
  RectClip clip(p, pco);
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.pso) continue;
    LONG left = D.left - b.rcl.left, top = D.top - b.rcl.top;
    LONG width = D.right - D.left, height = D.bottom - D.top;
    POINTL S = pptlSrc ? *pptlSrc : POINTL{};
    POINTL M = pptlMask ? *pptlMask : POINTL{};
    if (left < 0) {
      width += left;
      S.x -= left;
      M.x -= left;
      left = 0;
    }
    if (top < 0) {
      height += top;
      S.y -= top;
      M.y -= top;
      top = 0;
    }
    if (width <= 0 || height <= 0) continue;
    RECTL r{left, top, left + width < p->cxBoard ? left + width : p->cxBoard,
            top + height < p->cyBoard ? top + height : p->cyBoard};
    if (r.right <= r.left || r.bottom <= r.top || !clip.narrow(b)) continue;
    // The memory manager's requests on the array handle (engine recovery, queue status) reach the board
    // last selected: each board's drawing selects it first.
    ulSpanSelectBoard(p, i);
    // The brush's pattern stays where it is on the desktop.
    POINTL brush = pptlBrush ? POINTL{pptlBrush->x - b.rcl.left, pptlBrush->y - b.rcl.top} : POINTL{};
    result |= bBoardBitBlt(b.pso, psoSrc, psoMask, pco, pxlo, &r, psoSrc ? &S : pptlSrc, pptlMask ? &M : nullptr, pbo,
                           pptlBrush ? &brush : nullptr, rop4);
  }
  return result;
}

BOOL bScreenCopy(SPAN_PDEV* p, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, const RECTL& D, const POINTL& src,
                 POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  BOOL result = FALSE;
  const LONG w = D.right - D.left, h = D.bottom - D.top;
  if (w <= 0 || h <= 0) return FALSE;
  // Destination minus source.
  const LONG ox = D.left - src.x, oy = D.top - src.y;
  CLIPOBJ* clip_obj = pco ? pco : &p->coBoard;
  RectClip clip(p, pco);
  const ULONG* order = p->apulOrder[(D.top > src.y ? 1 : 0) + (D.left > src.x ? 2 : 0)];
  for (ULONG k = 0; k < p->cBoards; ++k) {
    SPAN_BOARD& b = p->pBoards[order[k]];
    if (!b.pso || !bSpanRectMeetsBoard(&b, &D) || !clip.narrow(b)) continue;
    ulSpanSelectBoard(p, order[k]);
    POINTL brush = pptlBrush ? POINTL{pptlBrush->x - b.rcl.left, pptlBrush->y - b.rcl.top} : POINTL{};
    POINTL* pbrush = pptlBrush ? &brush : nullptr;
    // Where a piece of the source lands on b, and the mask point that moves with the piece.
    auto dest_on_b = [&](const RECTL& in) {
      return RECTL{in.left + ox - b.rcl.left, in.top + oy - b.rcl.top, in.right + ox - b.rcl.left,
                   in.bottom + oy - b.rcl.top};
    };
    auto mask_at = [&](const RECTL& in) {
      return pptlMask ? POINTL{pptlMask->x + in.left - src.x, pptlMask->y + in.top - src.y} : POINTL{};
    };
    // The source of b's part of the destination, in desktop coordinates.
    const RECTL on_b = rclSpanAnd(D, b.rcl);
    SourceLeft left(RECTL{on_b.left - ox, on_b.top - oy, on_b.right - ox, on_b.bottom - oy});
    // The part of the source b holds itself: one copy on b.
    left.take(b.rcl, [&](const RECTL& in) {
      RECTL d = dest_on_b(in);
      POINTL s{in.left - b.rcl.left, in.top - b.rcl.top};
      POINTL mask = mask_at(in);
      result |= bBoardBitBlt(b.pso, b.pso, psoMask, clip_obj, pxlo, &d, &s, pptlMask ? &mask : nullptr, pbo, pbrush,
                             rop4);
    });
    // The rest from the boards not yet written, each part through the staging bitmap.
    for (ULONG m = k; m < p->cBoards; ++m) {
      SPAN_BOARD& c = p->pBoards[order[m]];
      if (&c == &b || !c.pso) continue;
      left.take(c.rcl, [&](const RECTL& in) {
        RECTL d = dest_on_b(in);
        POINTL s{in.left - c.rcl.left, in.top - c.rcl.top};
        RECTL staged{0, 0, in.right - in.left, in.bottom - in.top};
        POINTL origin{0, 0};
        ulSpanSelectBoard(p, order[m]);
        const BOOL read = bBoardBitBlt(p->psoStaging, c.pso, nullptr, nullptr, nullptr, &staged, &s, nullptr, nullptr,
                                       nullptr, 0xCCCC);
        ulSpanSelectBoard(p, order[k]);
        if (!read) return;
        POINTL mask = mask_at(in);
        result |= bBoardBitBlt(b.pso, p->psoStaging, psoMask, clip_obj, pxlo, &d, &origin, pptlMask ? &mask : nullptr,
                               pbo, pbrush, rop4);
        ++b.cStagingCopies;
      });
    }
  }
  return result;
}

BOOL bDownload(SPAN_PDEV* p, SURFOBJ* psoTrg, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, const RECTL& D,
               const POINTL& src, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  BOOL result = FALSE;
  const LONG w = D.right - D.left, h = D.bottom - D.top;
  // Destination minus source.
  const LONG ox = D.left - src.x, oy = D.top - src.y;
  SourceLeft left(RECTL{src.x, src.y, src.x + w, src.y + h});
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.pso) continue;
    left.take(b.rcl, [&](const RECTL& in) {
      RECTL d{in.left + ox, in.top + oy, in.right + ox, in.bottom + oy};
      if (d.right <= 0 || d.bottom <= 0) return;
      POINTL s{in.left - b.rcl.left, in.top - b.rcl.top};
      ulSpanSelectBoard(p, i);
      // The mask moves with the part's place in the copy.
      POINTL mask = pptlMask ? POINTL{pptlMask->x + d.left - D.left, pptlMask->y + d.top - D.top} : POINTL{};
      result |= bBoardBitBlt(psoTrg, b.pso, psoMask, pco, pxlo, &d, &s, pptlMask ? &mask : nullptr, pbo, pptlBrush,
                             rop4);
    });
  }
  return result;
}

}  // namespace

extern "C" {

namespace {

BOOL bSplitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  SPAN_PDEV* trg = pspdevOf(psoTrg);
  SPAN_PDEV* src = pspdevOf(psoSrc);
  SPAN_PDEV* p = trg ? trg : src;
  if (!p || !prclTrg)
    return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  if (!psoSrc && trg)
    return bToBoards(p, nullptr, psoMask, pco, pxlo, rcl15(*prclTrg), pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  if (!pptlSrc) return FALSE;  // a source without a source point is no blit
  if (trg && !src)
    return bToBoards(p, psoSrc, psoMask, pco, pxlo, rcl15(*prclTrg), pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  if (trg && src) return bScreenCopy(p, psoMask, pco, pxlo, *prclTrg, *pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  if (src && psoTrg) return bDownload(p, psoTrg, psoMask, pco, pxlo, *prclTrg, *pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

}  // namespace

BOOL bSpanBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                 POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  if ((rop4 & 0xFFFF) == 0xAAAA) return TRUE;
  const BoardDrawing drawing(BOARD_DRAW_BLT);
  const BOOL r = bSplitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  // Between calls board 0 is the selected one, as after every other entry.
  if (SPAN_PDEV* p = pspdevOf(psoTrg) ? pspdevOf(psoTrg) : pspdevOf(psoSrc)) ulSpanSelectBoard(p, 0);
  return r;
}

BOOL bSpanCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc) {
  return bSpanBitBlt(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr, nullptr, 0xCCCC);
}

}  // extern "C"
