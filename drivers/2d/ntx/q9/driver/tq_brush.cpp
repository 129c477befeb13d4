// Brushes: the realized 8 x 8 pattern that fill and copy packets carry, the ordered dither of a colour
// over the sixteen vertex colours of the default palette, and the brush origin on the rotated screen.
#include <cstring>

#include "tq_blt.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

// Realizing a brush means asking how many data bytes the pattern needs, filling a record of that
// size and turning it when the target surface is rotated; bBrushDwords later copies the finished
// dwords into a packet. ulTurn links the two halves: it is set when the data is turned, and a
// brush whose ulTurn differs from the requested turn is refused. Colour dithers come out as 64
// palette indices, monochrome ones as eight rows of bits, both taking pixels in the same order.
// Patterns that need colour conversion borrow the PDEV's psoPunt for one EngCopyBits call.
TQ_BEGIN_NAMES

namespace {

// vDitherColor8 works on components sorted by size; the row for its permutation maps a vertex
// number back to real components, with bits 0, 1 and 2 meaning red, green and blue and bit 3 kept.
// With blue largest and red smallest (row 4), vertex 1 becomes 4.
constexpr BYTE kVertexOrder[8][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15},
    {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}, {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15},
    {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15}, {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15},
    {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}, {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15},
};
constexpr BYTE kVertexIndex[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF8,
                                   0x07, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
// Pixel positions (y * 8 + x) in the order they are handed out. The first 32 entries form one
// checkerboard and the last 32 the other, so partial counts stay evenly spread.
constexpr BYTE kDitherOrder[64] = {0, 36, 4,  32, 18, 54, 22, 50, 2,  38, 6,  34, 16, 52, 20, 48,
                                   9, 45, 13, 41, 27, 63, 31, 59, 11, 47, 15, 43, 25, 61, 29, 57,
                                   1, 37, 5,  33, 19, 55, 23, 51, 3,  39, 7,  35, 17, 53, 21, 49,
                                   8, 44, 12, 40, 26, 62, 30, 58, 10, 46, 14, 42, 24, 60, 28, 56};
// Read in parallel with kMonoBits: entry k gives the row and the bit of the k-th pixel, in the
// same order as kDitherOrder (entry 1 is row 4, bit 0x08, which is position 36).
constexpr BYTE kMonoRows[64] = {0, 4, 0, 4, 2, 6, 2, 6, 0, 4, 0, 4, 2, 6, 2, 6, 1, 5, 1, 5, 3, 7,
                                3, 7, 1, 5, 1, 5, 3, 7, 3, 7, 0, 4, 0, 4, 2, 6, 2, 6, 0, 4, 0, 4,
                                2, 6, 2, 6, 1, 5, 1, 5, 3, 7, 3, 7, 1, 5, 1, 5, 3, 7, 3, 7};
constexpr BYTE kMonoBits[64] = {0x80, 0x08, 0x08, 0x80, 0x20, 0x02, 0x02, 0x20, 0x20, 0x02, 0x02, 0x20, 0x80,
                                0x08, 0x08, 0x80, 0x40, 0x04, 0x04, 0x40, 0x10, 0x01, 0x01, 0x10, 0x10, 0x01,
                                0x01, 0x10, 0x40, 0x04, 0x04, 0x40, 0x40, 0x04, 0x04, 0x40, 0x10, 0x01, 0x01,
                                0x10, 0x10, 0x01, 0x01, 0x10, 0x40, 0x04, 0x04, 0x40, 0x80, 0x08, 0x08, 0x80,
                                0x20, 0x02, 0x02, 0x20, 0x20, 0x02, 0x02, 0x20, 0x80, 0x08, 0x08, 0x80};

// The colour mask clears control bits 4 and 6, the mono mask bits 4 to 7; the remaining bits pass
// through.
constexpr ULONG kMaskColour = 0xFFFFFFAF;
constexpr ULONG kMaskMono = 0xFFFFFF0F;

BYTE Reverse(BYTE b) {
  BYTE r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<BYTE>(r << 1 | ((b >> i) & 1));
  return r;
}

// Zeroing also leaves iStart and ulTurn at 0, that is a colour pattern stored upright; the mono
// path overrides what differs. The record must hold RBRUSH_HEADER + cjData bytes.
void Init(RBRUSH* rb, ULONG cjData) {
  std::memset(rb, 0, RBRUSH_HEADER + cjData);
  rb->cx = rb->cy = 8;
  rb->iEnd = cjData / 4;
  rb->flMask = kMaskColour;
}

constexpr ULONG kBpp[] = {0, 0, 1, 1, 2, 3, 4};  // bytes per pixel by BMF_ format (4 bpp: converted)

}  // namespace

ULONG cjRealizedBrush(const PDEV* p, const SURFOBJ* pat, ULONG iHatch) {
  // The dither is of palette indices: a pattern of the device format only at 8 bpp. At other depths (where
  // its 64 bytes would be read as cjPixel x 16 dwords of pixels) the engine realizes the colour itself.
  if (iHatch & RB_DITHERCOLOR) return p->cjPixel == 1 ? 64 : 0;
  if (!pat || pat->sizlBitmap.cx != 8 || pat->sizlBitmap.cy != 8 || !pat->pvScan0) return 0;
  if (pat->iBitmapFormat == BMF_1BPP) return 8;
  if (pat->iBitmapFormat < BMF_4BPP || pat->iBitmapFormat > BMF_32BPP || p->cjPixel < 1 || p->cjPixel > 4) return 0;
  return p->cjPixel * 64;
}

// Fails without touching the record when the size is 0; a later failure leaves it cleared or
// partly filled, so the result must be checked before the record is used.
BOOL bRealizeBrushInto(PDEV* p, RBRUSH* rb, SURFOBJ* pat, XLATEOBJ* pxlo, ULONG iHatch) {
  const ULONG cj = cjRealizedBrush(p, pat, iHatch);
  if (!cj || !rb) return FALSE;
  Init(rb, cj);
  if (iHatch & RB_DITHERCOLOR) {
    vDitherBrush(p, rb, iHatch & 0xFFFFFF);
    return TRUE;
  }
  const BYTE* bits = static_cast<const BYTE*>(pat->pvScan0);
  if (pat->iBitmapFormat == BMF_1BPP) {
    if (!pxlo || !pxlo->pulXlate) return FALSE;
    rb->flMask = kMaskMono;
    // Starting two dwords early makes ulBack and ulFore part of the brush data: pulBrushDwords
    // points at ulBack, and cBrushDwords gives 2 + 2 = 4 dwords.
    rb->iStart = -2;
    rb->ulBack = pxlo->pulXlate[0];
    rb->ulFore = pxlo->pulXlate[1];
    // This capability bit decides the bit order of mono rows; bTurnRealizedBrush tests the same
    // bit to undo it, so the two must agree.
    const bool reversed = ulCap(p, 2) & 0x8;
    auto* rows = reinterpret_cast<BYTE*>(rb->aulData);
    for (LONG y = 0; y < 8; ++y) {
      const BYTE b = bits[static_cast<std::ptrdiff_t>(pat->lDelta) * y];
      rows[y] = reversed ? Reverse(b) : b;
    }
    return TRUE;
  }
  const ULONG rowBytes = p->cjPixel * 8;
  // Raw rows may be copied only when no colour translation applies and the formats are identical.
  const bool direct = (!pxlo || (pxlo->flXlate & XO_TRIVIAL)) && pat->iBitmapFormat == p->ulFormat &&
                      kBpp[pat->iBitmapFormat] == p->cjPixel;
  if (direct) {
    for (LONG y = 0; y < 8; ++y)
      std::memcpy(reinterpret_cast<BYTE*>(rb->aulData) + y * rowBytes,
                  bits + static_cast<std::ptrdiff_t>(pat->lDelta) * y, rowBytes);
    return TRUE;
  }
  // Through the graphics engine: the data area presented as an 8 x 8 bitmap of the device format.
  SURFOBJ* punt = p->psoPunt;
  if (!punt) return FALSE;
  // psoPunt is shared by the PDEV, so its fields are put back whether or not the copy succeeds.
  const SURFOBJ saved = *punt;
  punt->sizlBitmap = SIZEL{8, 8};
  punt->pvBits = punt->pvScan0 = rb->aulData;
  punt->lDelta = static_cast<LONG>(rowBytes);
  punt->cjBits = rowBytes * 8;
  RECTL r{0, 0, 8, 8};
  POINTL o{0, 0};
  const BOOL ok = EngCopyBits(punt, pat, nullptr, pxlo, &r, &o);
  *punt = saved;
  return ok;
}

namespace {

BOOL Realize(PDEV* p, BRUSHOBJ* pbo, SURFOBJ* target, SURFOBJ* pat, XLATEOBJ* pxlo, ULONG iHatch) {
  // The size has to be known before the allocation. The record belongs to the graphics engine once
  // allocated, so the failure paths free nothing.
  const ULONG cj = cjRealizedBrush(p, pat, iHatch);
  if (!cj) return FALSE;
  auto* rb = static_cast<RBRUSH*>(BRUSHOBJ_pvAllocRbrush(pbo, RBRUSH_HEADER + cj));
  if (!rb || !bRealizeBrushInto(p, rb, pat, pxlo, iHatch)) return FALSE;
  // A brush for a turned surface is kept turned: the engine fills the screen in its own orientation. A
  // depth without rotation routines keeps it upright, and turned targets then draw it through the engine.
  if (target && bRotatedSurface(target)) bTurnRealizedBrush(p, rb);
  return TRUE;
}

}  // namespace

// The ulTurn test keeps a pattern from being turned twice. Every FALSE return comes before the
// first write, so the brush is still usable upright.
BOOL bTurnRealizedBrush(PDEV* p, RBRUSH* rb) {
  if (!p || !rb || rb->ulTurn != 0 || rb->cx != 8 || rb->cy != 8) return FALSE;
  const ULONG rot = ulEffectiveRotation(p);
  if (rot < 1 || rot > 3 || !p->rotation.RectToScreenA) return FALSE;
  if (rb->iStart == -2) {  // 1 bpp: eight rows of one byte, maybe stored bit-reversed
    const PFN_ROTATE_MONO turn = pfnRotateMono(p);
    if (!turn) return FALSE;
    const bool reversed = ulCap(p, 2) & 0x8;
    auto* rows = reinterpret_cast<BYTE*>(rb->aulData);
    BYTE upright[8], turned[8] = {};
    // The rotation routine gets rows in plain bit order, so a stored reversal is undone first and
    // applied again afterwards.
    for (int y = 0; y < 8; ++y) upright[y] = reversed ? Reverse(rows[y]) : rows[y];
    turn(p, turned, upright, 1, 1, 0, 0, 0, 0, 8, 8);
    for (int y = 0; y < 8; ++y) rows[y] = reversed ? Reverse(turned[y]) : turned[y];
  } else {
    const PFN_ROTATE_BITMAP turn = pfnRotateToScreen(p);
    const ULONG row = p->cjPixel * 8;
    // The staging buffer holds 256 bytes, exactly an 8 x 8 pattern at 4 bytes per pixel (row 32,
    // times 8).
    if (!turn || row * 8 > sizeof(ULONG) * 64 || rb->iStart != 0 || rb->iEnd * 4 < row * 8) return FALSE;
    BYTE upright[sizeof(ULONG) * 64];
    std::memcpy(upright, rb->aulData, row * 8);
    turn(p, rb->aulData, upright, static_cast<LONG>(row), static_cast<LONG>(row), 0, 0, 0, 0, 8, 8, 0, 0);
  }
  rb->ulTurn = rot;
  return TRUE;
}

void vDitherColor8(ULONG rgb, BYTE* pj) {
  ULONG R = rgb & 0xFF, G = (rgb >> 8) & 0xFF, B = (rgb >> 16) & 0xFF;
  ULONG perm = 0, hi = R, lo = B;
  // Sorts the components so that A >= Bv >= L, noting the swaps in perm: 4 when blue exceeds red,
  // 2 when green is the smallest, 1 when green is the largest.
  if (R < B) perm = 4, hi = B, lo = R;
  ULONG mid = G;
  if (G < lo) perm |= 2, mid = lo, lo = G;
  if (hi < mid) perm |= 1;
  const LONG A = static_cast<LONG>(hi > mid ? hi : mid), Bv = static_cast<LONG>(hi > mid ? mid : hi);
  const LONG L = static_cast<LONG>(lo);
  // Scales 0..255 to 0..64; the added 1 lets 255 reach the full 64.
  const LONG f = (A + 1) >> 2, g = (Bv + 1) >> 2, h = (L + 1) >> 2;
  struct Pair {
    LONG c;
    ULONG v;
  } all[4];
  // Each branch picks four vertices whose counts are never negative and sum to 64. Red 64 alone
  // gives f = 16, hence 32 pixels of vertex 0 and 32 of vertex 1; red 255 alone gives f = 64 and
  // the second branch, hence 64 pixels of vertex 9.
  if (A + Bv <= 256 && A <= 128)
    all[0] = {64 - 2 * f, 0}, all[1] = {2 * f - 2 * g, 1}, all[2] = {2 * g - 2 * h, 3}, all[3] = {2 * h, 7};
  else if (A + Bv <= 256)
    all[0] = {128 - 2 * f - 2 * g, 1}, all[1] = {2 * g - 2 * h, 3}, all[2] = {2 * h, 7}, all[3] = {2 * f - 64, 9};
  else if (L + A <= 256)
    all[0] = {128 - 2 * f - 2 * h, 3}, all[1] = {2 * h, 7}, all[2] = {f - g, 9}, all[3] = {g + f - 64, 11};
  else
    all[0] = {128 - 2 * f, 7}, all[1] = {f - g, 9}, all[2] = {g - h, 11}, all[3] = {h + f - 64, 15};
  Pair pr[4];
  int n = 0;
  for (const Pair& a : all)
    if (a.c > 0) pr[n++] = a;
  auto index = [&](const Pair& a) { return kVertexIndex[kVertexOrder[perm][a.v]]; };
  if (n == 0) {  // cannot happen for byte components; black for safety
    std::memset(pj, 0, 64);
    return;
  }
  // The most frequent vertex is laid down with one memset and the others are written over it. The
  // choice only saves stores: the pattern is the same whichever vertex is main.
  int main = 0;
  if (n == 2) {
    main = pr[1].c > pr[0].c ? 1 : 0;
  } else if (n >= 3) {
    auto largerThanFrom = [&](int i, int from) {
      for (int k = from; k < n; ++k)
        if (k != i && pr[i].c <= pr[k].c) return false;
      return true;
    };
    if (largerThanFrom(0, 1))
      main = 0;
    else if (largerThanFrom(1, n - 2 > 1 ? n - 2 : 2))
      main = 1;
    else
      main = pr[n - 1].c > pr[n - 2].c ? n - 1 : n - 2;
  }
  std::memset(pj, index(pr[main]), 64);
  LONG at = 0;
  for (int i = 0; i < n; ++i) {
    if (i != main)
      for (LONG k = 0; k < pr[i].c && at + k < 64; ++k) pj[kDitherOrder[at + k]] = index(pr[i]);
    // Advances past the main vertex too, so its stretch of kDitherOrder keeps the fill value and
    // no two vertices share a pixel.
    at += pr[i].c;
  }
}

void vDitherMono(ULONG rgb, ULONG* pul) {
  const ULONG R = rgb & 0xFF, G = (rgb >> 8) & 0xFF, B = (rgb >> 16) & 0xFF;
  std::memset(pul, 0, 8 * sizeof(ULONG));
  // The weights sum to 256, so white gives 255 and then 64 lit pixels, grey 128 gives 32, and
  // black gives 0 and skips the loop.
  const ULONG n = (((77 * R + 151 * G + 28 * B) >> 8) + 1) >> 2;
  for (ULONG k = n; k >= 1; --k) pul[kMonoRows[k - 1]] |= kMonoBits[k - 1];
}

// Needs room for 64 data bytes. ulTurn is not written here; bRealizeBrushInto has already cleared
// it.
void vDitherBrush(PDEV* ppdev, RBRUSH* prb, ULONG rgb) {
  BYTE pattern[64];
  vDitherColor8(rgb, pattern);
  prb->cx = prb->cy = 8;
  prb->iStart = 0;
  prb->flMask = kMaskColour;
  prb->iEnd = ppdev->cjPixel * 16;
  std::memcpy(prb->aulData, pattern, 64);
}

ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul) {
  if (!pul) return DCR_SOLID;
  (void)dhpdev;
  if (iMode == DM_MONOCHROME) {
    vDitherMono(rgb, pul);
    return DCR_DRIVER;
  }
  BYTE pattern[64];
  vDitherColor8(rgb, pattern);
  // The caller's buffer takes one ULONG per pixel here, 64 in all, against eight for the
  // monochrome form.
  for (int i = 0; i < 64; ++i) pul[i] = pattern[i];
  return DCR_DRIVER;
}

BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ*, XLATEOBJ* pxlo, ULONG iHatch) {
  PDEV* p = psoTarget ? ppdevChecked(psoTarget->dhpdev) : nullptr;
  if (!p || !pbo) return FALSE;
  const LIGHT_STATE st = bBeginLightOp(L_REALIZE_BRUSH);
  const BOOL ok = Realize(p, pbo, psoTarget, psoPattern, pxlo, iHatch);
  vEndLightOp(L_REALIZE_BRUSH, st);
  return ok;
}

BOOL bBrushDwords(BRUSHOBJ* pbo, POINTL* pptlBrush, ULONG* pulControl, BRUSH_DWORDS* pbd, ULONG turn) {
  pbd->c = 0;
  if (!pbo) return FALSE;
  // A solid colour travels as a single dword with no origin after it, so the packet is shorter
  // than with a pattern.
  if (pbo->iSolidColor != 0xFFFFFFFF) {
    *pulControl &= ~0x20u;
    pbd->aul[pbd->c++] = pbo->iSolidColor;
    return TRUE;
  }
  // BRUSHOBJ_pvGetRbrush may call back into DrvRealizeBrush when the brush has no realization yet.
  auto* rb = static_cast<RBRUSH*>(pbo->pvRbrush ? pbo->pvRbrush : BRUSHOBJ_pvGetRbrush(pbo));
  if (!rb || !bBrushTurnedFor(rb, turn)) return FALSE;
  const ULONG n = cBrushDwords(rb);
  // The largest realization is 64 data dwords; two more allow for the colours, and the array's
  // last slot is left for the origin.
  if (n > 16 * 4 + 2) return FALSE;
  std::memcpy(pbd->aul, pulBrushDwords(rb), n * 4);
  pbd->c = n;
  // Only the phase modulo 8 is sent, negated: origin (3, -2) gives 5 and 2, packed as 0x205.
  pbd->aul[pbd->c++] = BrushOriginDword(pptlBrush);
  *pulControl = (rb->flMask & *pulControl) | 0x80000000u;
  return TRUE;
}

BOOL bRotateBrushOrigin(PDEV* ppdev, SURF* psurf, const RECTL* prcl, BRUSHOBJ* pbo, CLIPOBJ* pco, POINTL* pptlBrush) {
  if (!prcl || !pptlBrush) return FALSE;
  // Compares in reading order, row first: origin (20, 10) precedes a rectangle at (5, 11) but not
  // one at (5, 10).
  auto precedes = [&](const RECTL& r) {
    return pptlBrush->y < r.top || (pptlBrush->y == r.top && pptlBrush->x <= r.left);
  };
  if (!precedes(*prcl)) {
    if (!pco || pco->iDComplexity == DC_TRIVIAL) return FALSE;
    bool all = true;
    // Without a bound the clip pieces arrive uncut, and each of them must start at or after the
    // origin.
    vWalkClip(pco, nullptr, CD_ANY, nullptr, [&](const RECTL& r) { all = all && precedes(r); });
    if (!all) return FALSE;
  }
  if (pbo && pbo->iSolidColor != 0xFFFFFFFF) {
    *pptlBrush = POINTL{0, 0};
    return TRUE;
  }
  // Upright drawing keeps the origin. On a turned surface the pattern is stored turned, so the 8 x 8
  // square at the origin is turned the same way: its turned top-left is where the pattern starts on the
  // screen (any origin of the same phase modulo 8 would do).
  if (ulEffectiveRotation(ppdev) == 0) return TRUE;
  if (!psurf || !ppdev->rotation.RectToScreenA) return FALSE;
  RECTL square{pptlBrush->x, pptlBrush->y, pptlBrush->x + 8, pptlBrush->y + 8};
  pfnRectToScreen(ppdev)(psurf->cx, psurf->cy, &square);
  *pptlBrush = POINTL{square.left, square.top};
  return TRUE;
}

void vNoOp() {}

TQ_END_NAMES
