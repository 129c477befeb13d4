// Text across boards: per board and clip rectangle the opaque rectangle, one set-up packet, then each
// glyph's rows as host data, cut by whole rows at the clip's top and bottom (the engine's scissor cuts the
// sides).
#include <cstring>

#include "sp_text.h"

namespace {

constexpr ULONG PKT_OPAQUE = 0xC0049A00;
constexpr ULONG PKT_GLYPH_SETUP = 0xC0089400;
constexpr ULONG PKT_GLYPH = 0xC0001900;  // | (dwords + 1) << 16

ULONG XY(LONG x, LONG y) { return static_cast<ULONG>(y) << 16 | (static_cast<ULONG>(x) & 0xFFFF); }

// One glyph at (x, y) in board coordinates, its rows cut to the clip's top and bottom. `setup` is called
// before the glyph's first packet (false: draw nothing).
template <class Setup>
void vGlyph(BOARD_PDEV* ppdev, const RECTL& clip, LONG x, LONG y, const GLYPHBITS* pgb, Setup&& setup) {
  const LONG cx = pgb->sizlBitmap.cx, cy = pgb->sizlBitmap.cy;
  if (cx <= 0 || cy <= 0) return;
  if (!(x < clip.right && y < clip.bottom && x + cx >= clip.left && y + cy >= clip.top)) return;
  const ULONG c = static_cast<ULONG>(cx + 7) / 8;
  const BYTE* bits = pgb->aj;
  LONG rows = cy;
  if (y + rows > clip.bottom) rows = clip.bottom - y;
  if (y < clip.top) {
    rows -= clip.top - y;
    if (rows < 1) return;
    bits += static_cast<ULONG>(clip.top - y) * c;
    y = clip.top;
  }
  if (rows < 1 || !setup()) return;
  const ULONG bytes = c * static_cast<ULONG>(rows);
  const ULONG n = (bytes + 3) / 4;
  if (n + 3 <= ulBoardPacketLimit(ppdev)) {
    ULONG* p = pulBoardReserve(ppdev, n + 3);
    if (!p) return;
    p[0] = PKT_GLYPH | (n + 1) << 16;
    p[1] = XY(x, y);
    p[2] = static_cast<ULONG>(rows) << 16 | static_cast<ULONG>(cx);
    p[2 + n] = 0;  // the last dword's unused bytes; never read past the glyph's last byte
    std::memcpy(p + 3, bits, bytes);
    vBoardCommit(ppdev, p + 3 + n);
    return;
  }
  // Past the packet limit: one packet per row, each row zero-padded to whole dwords.
  const ULONG z = (c + 3) / 4;
  for (LONG r = 0; r < rows; ++r) {
    ULONG* p = pulBoardReserve(ppdev, z + 3);
    if (!p) return;
    p[0] = PKT_GLYPH | (z + 1) << 16;
    p[1] = XY(x, y + r);
    p[2] = 1u << 16 | static_cast<ULONG>(cx);
    std::memset(p + 3, 0, z * sizeof(ULONG));
    std::memcpy(p + 3, bits + static_cast<ULONG>(r) * c, c);
    vBoardCommit(ppdev, p + 3 + z);
  }
}

}  // namespace

BOOL bBoardTextOut(SPAN_PDEV* p, SPAN_BOARD* b, STROBJ* pstro, const RECTL* prclClip, const RECTL* prclOpaque,
                   BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque) {
  BOARD_PDEV* ppdev = b->ppdev;
  const RECTL& clip = *prclClip;
  const ULONG base = ulBoardBltControl(ppdev);
  if (prclOpaque && pboOpaque) {
    RECTL r;
    vSpanRectToBoard(p, b, prclOpaque, &r);
    r = rclSpanAnd(r, clip);
    if (!bSpanRectEmpty(r)) {
      const ULONG pkt[6] = {PKT_OPAQUE,
                            (base & ~0x20u) | 0xF00002,
                            ulBoardPitchOffset(ppdev),
                            pboOpaque->iSolidColor,
                            static_cast<ULONG>(r.left) << 16 | static_cast<ULONG>(r.top),
                            static_cast<ULONG>(r.right - r.left) << 16 | static_cast<ULONG>(r.bottom - r.top)};
      bSpanPacket(ppdev, pkt, 6);
    }
  }
  if (!pstro || !pboFore) return TRUE;
  // The set-up packet, then (when the primary needs it) the tiling register, once before the glyphs.
  enum { kNone, kSent, kRefused } state = kNone;
  auto setup = [&] {
    if (state == kNone) {
      const ULONG pkt[10] = {PKT_GLYPH_SETUP,     (base & 0xFCFFDFFF) | 0x04CC100A, ulBoardPitchOffset(ppdev),
                             XY(clip.left, clip.top), XY(clip.right, clip.bottom), pboFore->iSolidColor, 0, 0, 0, 0};
      state = bSpanPacket(ppdev, pkt, 10) ? kSent : kRefused;
      if (state == kSent) vBoardTextTiling(ppdev);
    }
    return state == kSent;
  };
  // A string whose background box meets the board is set up at once. Glyph ink can reach past that box
  // (italic overhangs, negative bearings): for a string whose box misses the board, each glyph's own
  // rectangle decides, and the set-up goes out before the first glyph the board shows.
  if (bSpanRectMeetsBoard(b, &pstro->rclBkGround) && !setup()) return TRUE;

  auto batch = [&](ULONG c, GLYPHPOS* pgp) {
    if (!c || !pgp) return;
    const LONG x0 = pgp[0].ptl.x - b->rcl.left, y0 = pgp[0].ptl.y - b->rcl.top;
    for (ULONG k = 0; k < c; ++k) {
      const GLYPHBITS* pgb = pgp[k].pgdf ? pgp[k].pgdf->pgb : nullptr;
      if (!pgb) continue;
      LONG x, y;
      if (pstro->ulCharInc == 0) {
        x = pgp[k].ptl.x + pgb->ptlOrigin.x - b->rcl.left;
        y = pgp[k].ptl.y + pgb->ptlOrigin.y - b->rcl.top;
      } else {
        x = x0 + static_cast<LONG>(k * pstro->ulCharInc) + pgb->ptlOrigin.x;
        y = y0 + pgb->ptlOrigin.y;
      }
      vGlyph(ppdev, clip, x, y, pgb, setup);
    }
  };
  if (pstro->pgp) {
    batch(pstro->cGlyphs, pstro->pgp);
  } else {
    // Every board walks the whole string from its start.
    STROBJ_vEnumStart(pstro);
    BOOL more;
    do {
      ULONG c = 0;
      GLYPHPOS* pgp = nullptr;
      more = STROBJ_bEnum(pstro, &c, &pgp);
      batch(c, pgp);
    } while (more);
  }
  return TRUE;
}

extern "C" BOOL bSpanTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                             RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  SPAN_PDEV* p = pso ? pspdevChecked(reinterpret_cast<DHPDEV>(pso->dhsurf)) : nullptr;
  if (!p) return EngTextOut(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  // The boards copy the foreground colour onto set bits and an opaque rectangle in a solid colour; any
  // other mix or brush, and underline or strike-out rectangles (the boards' packets have none), go back to
  // the engine before a board draws: the entry answers FALSE and the engine draws the call, where drawing
  // the glyphs alone would lose the rest of it.
  const bool extra = prclExtra && (prclExtra->left || prclExtra->top || prclExtra->right || prclExtra->bottom);
  if ((mix & 0xFF) != R2_COPYPEN || !pstro || !pboFore || pboFore->iSolidColor == 0xFFFFFFFF || extra ||
      (prclOpaque && (!pboOpaque || pboOpaque->iSolidColor == 0xFFFFFFFF)))
    return FALSE;
  // The boards draw 1-bpp glyphs only: 16-level glyphs (rows of (cx + 1) / 2 bytes of coverage) go to the
  // engine as well.
  if (pfo && (pfo->flFontType & FO_GRAY16)) return FALSE;
  const BoardDrawing drawing(BOARD_DRAW_TEXT);
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.ppdev) continue;
    // The memory manager's requests on the array handle reach the board last selected.
    ulSpanSelectBoard(p, i);
    vSpanForEachClip(p, &b, pco, CD_RIGHTDOWN,
                     [&](const RECTL& r) { bBoardTextOut(p, &b, pstro, &r, prclOpaque, pboFore, pboOpaque); });
  }
  ulSpanSelectBoard(p, 0);
  return TRUE;
}
