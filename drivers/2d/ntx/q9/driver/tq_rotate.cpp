// Rotation routines: rectangle and point transforms and the CPU pixel moves between the upright desktop
// and the rotated screen (8, 16 and 32 bpp, and 1 bpp for masks).
#include "tq_rotate.h"

#include <cstring>

#include "tq_driver.h"

TQ_BEGIN_NAMES

void vRectRot270(LONG, LONG cy, RECTL* r) { *r = RECTL{cy - r->bottom, r->left, cy - r->top, r->right}; }
void vRectRot180(LONG cx, LONG cy, RECTL* r) { *r = RECTL{cx - r->right, cy - r->bottom, cx - r->left, cy - r->top}; }
void vRectRot90(LONG cx, LONG, RECTL* r) { *r = RECTL{r->top, cx - r->right, r->bottom, cx - r->left}; }

void vPointRot90(LONG, LONG cy, const POINTL* in, POINTL* out) { *out = POINTL{cy - 1 - in->y, in->x}; }
void vPointRot180(LONG cx, LONG cy, const POINTL* in, POINTL* out) { *out = POINTL{cx - 1 - in->x, cy - 1 - in->y}; }
void vPointRot270(LONG cx, LONG, const POINTL* in, POINTL* out) { *out = POINTL{in->y, cx - 1 - in->x}; }

TQ_END_NAMES

namespace {

enum class RotateTurn { R90, R180, R270 };

// The source pixel (column, row) of destination pixel (left + j, top + i) of a W x H rectangle.
inline void SourceOf(RotateTurn t, LONG W, LONG H, LONG i, LONG j, LONG* sx, LONG* sy) {
  switch (t) {
    case RotateTurn::R90: *sx = i, *sy = W - 1 - j; break;
    case RotateTurn::R180: *sx = W - 1 - j, *sy = H - 1 - i; break;
    case RotateTurn::R270: *sx = H - 1 - i, *sy = j; break;
  }
}

template <class Pixel>
void RotatePixels(RotateTurn t, PVOID pvDst, PVOID pvSrc, LONG dDst, LONG dSrc, LONG xSrc, LONG ySrc, LONG left, LONG top,
                  LONG right, LONG bottom) {
  const LONG W = right - left, H = bottom - top;
  if (W <= 0 || H <= 0) return;
  auto* dst = static_cast<BYTE*>(pvDst);
  const auto* src = static_cast<const BYTE*>(pvSrc);
  for (LONG i = 0; i < H; ++i) {
    auto* row = reinterpret_cast<Pixel*>(dst + static_cast<ptrdiff_t>(top + i) * dDst) + left;
    for (LONG j = 0; j < W; ++j) {
      LONG sx, sy;
      SourceOf(t, W, H, i, j, &sx, &sy);
      std::memcpy(&row[j], src + static_cast<ptrdiff_t>(ySrc + sy) * dSrc + static_cast<ptrdiff_t>(xSrc + sx) * sizeof(Pixel),
                  sizeof(Pixel));
    }
  }
}

// Bit n of a 1-bpp plane; pitch 0 reads a continuous stream of rows `width` bits long.
inline bool BitAt(const BYTE* p, LONG delta, LONG width, LONG x, LONG y) {
  const long long bit = delta ? static_cast<long long>(y) * delta * 8 + x : static_cast<long long>(y) * width + x;
  return (p[bit >> 3] >> (7 - (bit & 7))) & 1;
}
inline void SetBit(BYTE* p, long long bit, bool v) {
  const BYTE m = static_cast<BYTE>(0x80 >> (bit & 7));
  if (v) p[bit >> 3] |= m;
  else p[bit >> 3] &= static_cast<BYTE>(~m);
}

void RotateBits(RotateTurn t, BYTE* dst, const BYTE* src, LONG dDst, LONG dSrc, LONG xSrc, LONG ySrc, LONG left, LONG top,
                LONG right, LONG bottom) {
  const LONG W = right - left, H = bottom - top;
  if (W <= 0 || H <= 0) return;
  // A continuous source stream's rows are as long as the rectangle it was rotated from.
  const LONG srcWidth = (t == RotateTurn::R180) ? W : H;
  for (LONG i = 0; i < H; ++i)
    for (LONG j = 0; j < W; ++j) {
      LONG sx, sy;
      SourceOf(t, W, H, i, j, &sx, &sy);
      const bool v = BitAt(src, dDst || dSrc ? dSrc : 0, srcWidth, xSrc + sx, ySrc + sy);
      const long long bit = dDst ? static_cast<long long>(top + i) * dDst * 8 + left + j
                                 : static_cast<long long>(i) * W + j;
      SetBit(dst, bit, v);
    }
}

}  // namespace

TQ_BEGIN_NAMES

#define TQ_ROTATE(name, Pixel, turn)                                                                             \
  void name(PDEV*, PVOID d, PVOID s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b, ULONG,   \
            ULONG) {                                                                                             \
    RotatePixels<Pixel>(turn, d, s, dd, ds, xs, ys, l, t, r, b);                                                  \
  }
TQ_ROTATE(vRotate8Rot90, BYTE, RotateTurn::R90)
TQ_ROTATE(vRotate8Rot180, BYTE, RotateTurn::R180)
TQ_ROTATE(vRotate8Rot270, BYTE, RotateTurn::R270)
#undef TQ_ROTATE

void vRotate1Rot90(PDEV*, BYTE* d, const BYTE* s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b) {
  RotateBits(RotateTurn::R90, d, s, dd, ds, xs, ys, l, t, r, b);
}
void vRotate1Rot180(PDEV*, BYTE* d, const BYTE* s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b) {
  RotateBits(RotateTurn::R180, d, s, dd, ds, xs, ys, l, t, r, b);
}
void vRotate1Rot270(PDEV*, BYTE* d, const BYTE* s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b) {
  RotateBits(RotateTurn::R270, d, s, dd, ds, xs, ys, l, t, r, b);
}

ULONG ulEffectiveRotation(const PDEV* ppdev) { return (ulCap(ppdev, 2) & 0x800) ? 0 : ppdev->ulRotation; }

// The table follows the mode's rotation, not the effective one: a board whose controllers turn the picture
// themselves (capability word 2 bit 11) still turns the rotation shadow's copies with them; callers that
// draw on turned memory ask the effective rotation themselves.
BOOL bInstallRotationFuncs(PDEV* ppdev) {
  ROTATION_FUNCS& f = ppdev->rotation;
  f = ROTATION_FUNCS{};
  const ULONG rot = ppdev->ulRotation;
  if (rot == 0) return TRUE;
  if (rot > 3) return FALSE;
  auto slot = [](auto pfn) { return reinterpret_cast<PFN_ROT>(pfn); };
  PFN_RECT_TRANSFORM rectTo = rot == 1 ? &vRectRot270 : rot == 2 ? &vRectRot180 : &vRectRot90;
  PFN_RECT_TRANSFORM rectFrom = rot == 1 ? &vRectRot90 : rot == 2 ? &vRectRot180 : &vRectRot270;
  PFN_POINT_TRANSFORM ptTo = rot == 1 ? &vPointRot90 : rot == 2 ? &vPointRot180 : &vPointRot270;
  PFN_POINT_TRANSFORM ptFrom = rot == 1 ? &vPointRot270 : rot == 2 ? &vPointRot180 : &vPointRot90;
  f.RectToScreenA = f.RectToScreenB = slot(rectTo);
  f.RectFromScreenA = f.RectFromScreenB = slot(rectFrom);
  f.PointToScreenA = f.PointToScreenB = slot(ptTo);
  f.PointFromScreenA = f.PointFromScreenB = slot(ptFrom);
  PFN_ROTATE_MONO mono[3] = {&vRotate1Rot90, &vRotate1Rot180, &vRotate1Rot270};
  f.RotateMono = slot(mono[rot - 1]);
  // To the screen: rotation 1 turns by 90, rotation 3 by 270; back the other way.
  const unsigned to = rot == 1 ? 0 : rot == 2 ? 1 : 2, from = 2 - to;
  static constexpr PFN_ROTATE_BITMAP k8[3] = {&vRotate8Rot90, &vRotate8Rot180, &vRotate8Rot270};
  static constexpr PFN_ROTATE_BITMAP k16[3] = {&vRotate16Rot90, &vRotate16Rot180, &vRotate16Rot270};
  static constexpr PFN_ROTATE_BITMAP k32[3] = {&vRotate32Rot90, &vRotate32Rot180, &vRotate32Rot270};
  const PFN_ROTATE_BITMAP* t = ppdev->cjPixel == 1 ? k8 : ppdev->cjPixel == 2 ? k16 : ppdev->cjPixel == 4 ? k32 : nullptr;
  if (t) {
    f.RotateToScreen = slot(t[to]);
    f.RotateFromScreen = slot(t[from]);
  }
  using PFN_COPY = decltype(&vRotCopy16Rot90);
  static constexpr PFN_COPY c16[3] = {&vRotCopy16Rot90, &vRotCopy16Rot180, &vRotCopy16Rot270};
  static constexpr PFN_COPY c32[3] = {&vRotCopy32Rot90, &vRotCopy32Rot180, &vRotCopy32Rot270};
  if (ppdev->cjPixel == 2) f.EngineRotateCopy = slot(c16[to]);
  if (ppdev->cjPixel == 4) f.EngineRotateCopy = slot(c32[to]);
  return TRUE;
}

TQ_END_NAMES
