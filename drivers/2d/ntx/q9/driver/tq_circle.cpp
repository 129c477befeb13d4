// Small circles: an ellipse path whose bounds are a square of at most 10 pixels is stroked as a
// one-pixel outline kept as a 1-bpp bitmap per diameter, drawn with one host-data packet.
#include "tq_drawcalls.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

constexpr ULONG kMaxDiameter = 10;

// Rows of two bytes (pixels 0-7 leftmost in bit 7, then pixels 8-15) packed as the dwords the packet
// carries: row 2k in the low half, row 2k + 1 in the high half, each half byte-ordered as stored.
constexpr ULONG Rows(ULONG a, ULONG b) {
  return (a >> 8) | ((a & 0xFF) << 8) | (((b >> 8) | ((b & 0xFF) << 8)) << 16);
}
constexpr ULONG kCircle1[] = {Rows(0x8000, 0)};
constexpr ULONG kCircle2[] = {Rows(0xC000, 0xC000)};
constexpr ULONG kCircle3[] = {Rows(0x4000, 0xA000), Rows(0x4000, 0)};
constexpr ULONG kCircle4[] = {Rows(0x6000, 0x9000), Rows(0x9000, 0x6000)};
constexpr ULONG kCircle5[] = {Rows(0x7000, 0x8800), Rows(0x8800, 0x8800), Rows(0x7000, 0)};
constexpr ULONG kCircle6[] = {Rows(0x3000, 0x4800), Rows(0x8400, 0x8400), Rows(0x4800, 0x3000)};
constexpr ULONG kCircle7[] = {Rows(0x3800, 0x4400), Rows(0x8200, 0x8200), Rows(0x8200, 0x4400), Rows(0x3800, 0)};
constexpr ULONG kCircle8[] = {Rows(0x1800, 0x6600), Rows(0x4200, 0x8100), Rows(0x8100, 0x4200),
                              Rows(0x6600, 0x1800)};
constexpr ULONG kCircle9[] = {Rows(0x1C00, 0x6300), Rows(0x4100, 0x8080), Rows(0x8080, 0x8080),
                              Rows(0x4100, 0x6300), Rows(0x1C00, 0)};
constexpr ULONG kCircle10[] = {Rows(0x0C00, 0x3300), Rows(0x4080, 0x4080), Rows(0x8040, 0x8040),
                               Rows(0x4080, 0x4080), Rows(0x3300, 0x0C00)};
constexpr const ULONG* kCircles[kMaxDiameter + 1] = {nullptr,  kCircle1, kCircle2, kCircle3, kCircle4, kCircle5,
                                                     kCircle6, kCircle7, kCircle8, kCircle9, kCircle10};
static_assert(sizeof kCircle1 / 4 == 1 && sizeof kCircle2 / 4 == 1 && sizeof kCircle3 / 4 == 2 &&
                  sizeof kCircle4 / 4 == 2 && sizeof kCircle5 / 4 == 3 && sizeof kCircle6 / 4 == 3 &&
                  sizeof kCircle7 / 4 == 4 && sizeof kCircle8 / 4 == 4 && sizeof kCircle9 / 4 == 5 &&
                  sizeof kCircle10 / 4 == 5,
              "each outline is (n + 1) / 2 dwords");

ULONG YX(LONG y, LONG x) { return (static_cast<ULONG>(y) << 16) | (static_cast<ULONG>(x) & 0xFFFF); }

}  // namespace

TQ_BEGIN_NAMES

const ULONG* pulCircleBitmap(ULONG n) { return n >= 1 && n <= kMaxDiameter ? kCircles[n] : nullptr; }

BOOL bStrokeShortPath(PDEV* p, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds, ULONG rop3,
                      ULONG n, ULONG ulColor) {
  if (rop3 != 0xCC && rop3 != 0xF0) return FALSE;
  if (!pDst || !prclClip || !prclBounds) return FALSE;
  const ULONG d = (n + 1) / 2;
  if (n > kMaxDiameter || p->ulPacketLimit < d + 10) return FALSE;
  if (n == 0) return TRUE;
  // On a turned surface the clip and the bounds go to the engine in the screen's orientation; the outline is
  // the same turned.
  RECTL c = *prclClip, b = *prclBounds;
  if (pDst->flFlags & ALLOC_ROTATED) {
    if (!p->rotation.RectToScreenA) return FALSE;
    const SIZEL upright = sizlUpright(p, pDst);
    pfnRectToScreen(p)(upright.cx, upright.cy, &c);
    pfnRectToScreen(p)(upright.cx, upright.cy, &b);
  }
  // No packet from coordinates the engine cannot hold.
  for (LONG v : {c.left, c.top, c.right, c.bottom, b.left, b.top})
    if (v < -COORD_LIMIT || v > COORD_LIMIT) return FALSE;
  if (c.left >= c.right || c.top >= c.bottom) return TRUE;
  ULONG* q = pulReserveRing(p, d + 10);
  if (!q) return FALSE;
  *q++ = 0xC0009400 | ((d + 8) << 16);
  *q++ = ((p->ulBltControl | 0xCC0000) & 0xFBFFDFFF) | 0x300100A;
  *q++ = pDst->ulPitchOffset;
  *q++ = YX(c.top, c.left);
  *q++ = YX(c.bottom, c.right);
  *q++ = ulColor;
  *q++ = 0;
  *q++ = YX(b.top, b.left);
  *q++ = (n << 16) | 16;
  *q++ = d;
  const ULONG* bits = pulCircleBitmap(n);
  for (ULONG i = 0; i < d; ++i) *q++ = bits[i];
  vCommitRing(p, q);
  vTrackEngineWrite(p, pDst);
  return TRUE;
}

BOOL bStrokeShortPathNone(PDEV*, ALLOC_RECORD*, const RECTL*, const RECTL*, ULONG, ULONG, ULONG) { return FALSE; }


TQ_END_NAMES
