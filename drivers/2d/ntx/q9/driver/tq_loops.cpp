// The CPU blit loops: plain copies and colour translations of rectangles between two bitmaps, their
// 64-bit-move twins (same results), conversions to 1 bpp, and the small conversions of pointer shapes,
// 24-bpp uploads and the mode list.
#include <cstdint>
#include <cstring>

#include "tq_blt.h"

namespace {

// Rectangles are moved row by row between two bitmaps: copied, translated through a colour table,
// or reduced to one bit per pixel. The templates in the unnamed namespace do the work for one
// pixel size each, and thin named functions give them the single signature that a blit slot can
// hold. vRunLoop is the way in for such a slot: it drops empty rectangles and brackets the 64-bit
// twins with a save of the floating-point state. The conversions at the end stand apart from the
// slots and are called directly.
BYTE* Row(PVOID pv, LONG lDelta, LONG y) { return static_cast<BYTE*>(pv) + static_cast<std::ptrdiff_t>(lDelta) * y; }
// The stride is widened before the multiplication, so a negative one (a bottom-up bitmap) steps
// backwards from pv and a large offset does not overflow a LONG.
const BYTE* Row(const VOID* pv, LONG lDelta, LONG y) {
  return static_cast<const BYTE*>(pv) + static_cast<std::ptrdiff_t>(lDelta) * y;
}

// The low byte goes first, and bytes of v beyond bpp are dropped: with bpp 3, 0x00123456 is stored
// as 56 34 12.
void Put(BYTE* p, ULONG v, unsigned bpp) {
  for (unsigned i = 0; i < bpp; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
// The inverse of Put: bytes above bpp read as zero, and since it works by bytes the address needs
// no alignment.
ULONG Get(const BYTE* p, unsigned bpp) {
  ULONG v = 0;
  for (unsigned i = 0; i < bpp; ++i) v |= ULONG{p[i]} << (8 * i);
  return v;
}

// Plain: the row's bytes moved 8, then 4, 2 and 1 at a time through dword and word loads.
template <bool Wide>
void MoveBytes(BYTE* d, const BYTE* s, std::size_t n) {
  if constexpr (Wide) {
    // The loads and stores go through memcpy because neither pointer need be aligned to 8.
    for (; n >= 8; n -= 8, d += 8, s += 8) {
      std::uint64_t q;
      std::memcpy(&q, s, 8);
      std::memcpy(d, &q, 8);
    }
  }
  for (; n >= 4; n -= 4, d += 4, s += 4) {
    std::uint32_t w;
    std::memcpy(&w, s, 4);
    std::memcpy(d, &w, 4);
  }
  // The up to three bytes left over. Bytes move forward throughout, so a destination slightly
  // ahead of its source in the same row would be fed bytes already overwritten.
  for (; n; --n) *d++ = *s++;
}

// The unnamed last parameter is the colour table; a copy has no use for it but must keep the
// common loop signature.
template <unsigned Bpp, bool Wide>
void CopyRect(PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft,
              LONG yTop, LONG xRight, LONG yBottom, const ULONG*) {
  const std::size_t n = static_cast<std::size_t>(xRight - xLeft) * Bpp;
  // The source row keeps pace with the destination: row yTop reads ySrc, and row yTop + 2 reads
  // ySrc + 2.
  for (LONG y = yTop; y < yBottom; ++y)
    MoveBytes<Wide>(Row(pvDst, lDeltaDst, y) + xLeft * Bpp, Row(pvSrc, lDeltaSrc, ySrc + (y - yTop)) + xSrc * Bpp, n);
}

// 8-bpp indices through the table; the twin gathers eight pixels into a 64-bit block before storing.
template <unsigned Bpp, bool Wide>
void Xlate8(PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft, LONG yTop,
            LONG xRight, LONG yBottom, const ULONG* pulXlate) {
  const LONG cx = xRight - xLeft;
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pvDst, lDeltaDst, y) + xLeft * Bpp;
    const BYTE* s = Row(pvSrc, lDeltaSrc, ySrc + (y - yTop)) + xSrc;
    LONG x = 0;
    if constexpr (Wide) {
      constexpr LONG kBlock = 8;
      BYTE block[kBlock * Bpp];
      // Only full blocks are taken here. With cx = 19 this handles pixels 0 to 15, and the loop
      // below does the last three.
      for (; x + kBlock <= cx; x += kBlock) {
        for (LONG i = 0; i < kBlock; ++i) Put(block + i * Bpp, pulXlate[s[x + i]], Bpp);
        MoveBytes<true>(d + x * Bpp, block, sizeof block);
      }
    }
    for (; x < cx; ++x) Put(d + x * Bpp, pulXlate[s[x]], Bpp);
  }
}

// 4-bpp sources: the left pixel of a byte in its high nibble.
template <unsigned Bpp>
void Xlate4(PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft, LONG yTop,
            LONG xRight, LONG yBottom, const ULONG* pulXlate) {
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pvDst, lDeltaDst, y) + xLeft * Bpp;
    const BYTE* s = Row(pvSrc, lDeltaSrc, ySrc + (y - yTop));
    // The parity of the source column, not of x, picks the nibble, so an odd xSrc starts in the
    // middle of a byte. Column 5 is the low nibble of byte 2, column 4 its high nibble.
    for (LONG x = 0; x < xRight - xLeft; ++x) {
      const LONG sx = xSrc + x;
      const BYTE b = s[sx >> 1];
      Put(d + x * Bpp, pulXlate[(sx & 1) ? (b & 0xF) : (b >> 4)], Bpp);
    }
  }
}

// Conversion to 1 bpp: exactly the destination bits [xLeft, xRight) of each row change.
template <unsigned Bpp>
void XlateTo1(PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft,
              LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulXlate) {
  // Four bytes are a case apart because shifting a 32-bit value by 32 is undefined.
  const ULONG mask = Bpp == 4 ? 0xFFFFFFFF : (1u << (8 * Bpp)) - 1;
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pvDst, lDeltaDst, y);
    const BYTE* s = Row(pvSrc, lDeltaSrc, ySrc + (y - yTop)) + xSrc * Bpp;
    LONG x = xLeft;
    // Gives the bit for destination column i, whose source pixel lies i - xLeft pixels into the
    // row. An 8-bpp pixel takes the low bit of its table entry; a wider pixel gives 1 only when it
    // equals pulXlate[0] in the bytes it has.
    auto bit = [&](LONG i) -> BYTE {
      const ULONG v = Get(s + (i - xLeft) * Bpp, Bpp);
      return Bpp == 1 ? static_cast<BYTE>(pulXlate[v] & 1) : static_cast<BYTE>((v & mask) == (pulXlate[0] & mask));
    };
    // A partial first byte (and a range inside one byte) keeps the bits outside the range.
    for (; x < xRight && (x & 7); ++x) {
      // The leftmost pixel of a byte is its top bit: x = 10 lies in byte 1 under mask 0x20.
      const BYTE m = static_cast<BYTE>(0x80 >> (x & 7));
      d[x >> 3] = static_cast<BYTE>(bit(x) ? d[x >> 3] | m : d[x >> 3] & ~m);
    }
    // Here x is a multiple of 8 or the range is used up, so whole bytes can be stored without
    // reading them first. For the range 5 to 18, bits 5 to 7 went singly above, 8 to 15 go here,
    // and 16 and 17 follow below.
    for (; x + 8 <= xRight; x += 8) {
      BYTE b = 0;
      // Each shift pushes earlier pixels up, so the first of the eight ends in the top bit.
      for (LONG i = 0; i < 8; ++i) b = static_cast<BYTE>(b << 1 | bit(x + i));
      d[x >> 3] = b;
    }
    for (; x < xRight; ++x) {
      const BYTE m = static_cast<BYTE>(0x80 >> (x & 7));
      d[x >> 3] = static_cast<BYTE>(bit(x) ? d[x >> 3] | m : d[x >> 3] & ~m);
    }
  }
}

}  // namespace

TQ_BEGIN_NAMES

#define TQ_DEFINE(name, impl)                                                                           \
  void name(PVOID d, const VOID* s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b, \
            const ULONG* x) {                                                                           \
    impl(d, s, dd, ds, xs, ys, l, t, r, b, x);                                                          \
  }
TQ_DEFINE(vXlate8To8, (Xlate8<1, false>))
TQ_DEFINE(vXlate8To16, (Xlate8<2, false>))
TQ_DEFINE(vXlate8To24, (Xlate8<3, false>))
TQ_DEFINE(vXlate8To32, (Xlate8<4, false>))
TQ_DEFINE(vXlate8To8Mmx, (Xlate8<1, true>))
TQ_DEFINE(vXlate8To16Mmx, (Xlate8<2, true>))
TQ_DEFINE(vXlate8To24Mmx, (Xlate8<3, true>))
TQ_DEFINE(vXlate8To32Mmx, (Xlate8<4, true>))
TQ_DEFINE(vCopyRect8, (CopyRect<1, false>))
TQ_DEFINE(vCopyRect16, (CopyRect<2, false>))
TQ_DEFINE(vCopyRect24, (CopyRect<3, false>))
TQ_DEFINE(vCopyRect32, (CopyRect<4, false>))
TQ_DEFINE(vCopyRect8Mmx, (CopyRect<1, true>))
TQ_DEFINE(vCopyRect16Mmx, (CopyRect<2, true>))
TQ_DEFINE(vCopyRect24Mmx, (CopyRect<3, true>))
TQ_DEFINE(vCopyRect32Mmx, (CopyRect<4, true>))
TQ_DEFINE(vXlate8To1, XlateTo1<1>)
TQ_DEFINE(vXlate16To1, XlateTo1<2>)
TQ_DEFINE(vXlate24To1, XlateTo1<3>)
TQ_DEFINE(vXlate32To1, XlateTo1<4>)
TQ_DEFINE(vXlate16To1Mmx, XlateTo1<2>)
TQ_DEFINE(vXlate4To8, Xlate4<1>)
TQ_DEFINE(vXlate4To16, Xlate4<2>)
TQ_DEFINE(vXlate4To24, Xlate4<3>)
TQ_DEFINE(vXlate4To32, Xlate4<4>)
#undef TQ_DEFINE

BOOL bIsMmxLoop(PFN_BLT_LOOP pfn) {
  // Kept by hand: a twin missing here would run without the floating-point save. vXlate16To1Mmx
  // uses the same template as vXlate16To1 but is a function of its own, so its address still tells
  // the two apart.
  static constexpr PFN_BLT_LOOP kTwins[] = {vXlate8To8Mmx,  vXlate8To16Mmx, vXlate8To24Mmx,
                                            vXlate8To32Mmx, vCopyRect8Mmx,  vCopyRect16Mmx,
                                            vCopyRect24Mmx, vCopyRect32Mmx, vXlate16To1Mmx};
  for (PFN_BLT_LOOP t : kTwins)
    if (t == pfn) return TRUE;
  return FALSE;
}

void vRunLoop(PDEV* ppdev, PFN_DRAW pfnSlot, PVOID pvDst, const VOID* pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
              LONG ySrc, LONG xLeft, LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulXlate) {
  // Slots hold the general drawing type; the cast is valid only for a slot that was filled with a
  // blit loop.
  auto pfn = reinterpret_cast<PFN_BLT_LOOP>(pfnSlot);
  if (!pfn || xRight <= xLeft || yBottom <= yTop) return;
  // Kernel code must preserve the floating-point registers, which MMX shares, for the thread it
  // runs on. The save needs both the PDEV's buffer and a known size.
  const bool save = bIsMmxLoop(pfn) && ppdev && ppdev->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(ppdev->pvFloatSave, g_cjFloatSave);
  pfn(pvDst, pvSrc, lDeltaDst, lDeltaSrc, xSrc, ySrc, xLeft, yTop, xRight, yBottom, pulXlate);
  if (save) EngRestoreFloatingPointState(ppdev->pvFloatSave);
}

// Expands each three-byte pixel to four with a zero top byte; the byte order of the colours is
// unchanged.
void vCopy24To32(ULONG* pulDst, const BYTE* pjSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG xLeft,
                 LONG yTop, LONG xRight, LONG yBottom) {
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pulDst, lDeltaDst, y) + xLeft * 4;
    const BYTE* s = Row(pjSrc, lDeltaSrc, ySrc + (y - yTop)) + xSrc * 3;
    for (LONG x = 0; x < xRight - xLeft; ++x) Put(d + x * 4, Get(s + x * 3, 3), 4);
  }
}

void vConvert565To8888(ULONG* pulDst, const USHORT* pusSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc, LONG ySrc,
                       LONG xLeft, LONG yTop, LONG xRight, LONG yBottom) {
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pulDst, lDeltaDst, y) + xLeft * 4;
    const BYTE* s = Row(pusSrc, lDeltaSrc, ySrc + (y - yTop)) + xSrc * 2;
    for (LONG x = 0; x < xRight - xLeft; ++x) {
      const ULONG v = Get(s + x * 2, 2);
      const ULONG r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
      // The top bits of each channel are repeated in its low bits so that full scale maps to 255:
      // 31 becomes 248 | 7. The pixel 0x8410 has r 16, g 32 and b 16 and comes out as 0x00848284,
      // with the top byte zero.
      Put(d + x * 4, ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2), 4);
    }
  }
}

// Builds a colour pointer from the two masks: AND set alone gives a transparent zero pixel, AND
// clear gives pulColors[0] or [1] made opaque. pulColors needs two entries.
BOOL bMonoMaskToArgb(ULONG* pulDst, const BYTE* pjAnd, const BYTE* pjXor, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
                     LONG ySrc, LONG xLeft, LONG yTop, LONG xRight, LONG yBottom, const ULONG* pulColors) {
  for (LONG y = yTop; y < yBottom; ++y) {
    BYTE* d = Row(pulDst, lDeltaDst, y) + xLeft * 4;
    const BYTE* a = Row(pjAnd, lDeltaSrc, ySrc + (y - yTop));
    const BYTE* x = Row(pjXor, lDeltaSrc, ySrc + (y - yTop));
    for (LONG i = 0; i < xRight - xLeft; ++i) {
      const LONG sx = xSrc + i;
      const bool andBit = (a[sx >> 3] >> (7 - (sx & 7))) & 1, xorBit = (x[sx >> 3] >> (7 - (sx & 7))) & 1;
      // Both bits set means inverting the screen, which no ARGB pixel can express. The caller gets
      // FALSE, with the pixels before this one already written.
      if (andBit && xorBit) return FALSE;
      Put(d + i * 4, andBit ? 0 : (pulColors[xorBit] | 0xFF000000), 4);
    }
  }
  return TRUE;
}

// Looks for a mode in a table of four-byte entries, width then height, each as four decimal digits
// with the high byte first. The bytes 10 24 07 68 stand for 1024 by 768. A missing table matches
// nothing.
BOOL bModeInBcdTable(const BYTE* pjTable, ULONG cjTable, ULONG cx, ULONG cy) {
  auto bcd = [](const BYTE* p) -> ULONG {
    const ULONG v = (ULONG{p[0]} << 8) | p[1];
    return ((v >> 12) & 0xF) * 1000 + ((v >> 8) & 0xF) * 100 + ((v >> 4) & 0xF) * 10 + (v & 0xF);
  };
  if (!pjTable) return FALSE;
  // An incomplete entry at the end is not read.
  for (ULONG i = 0; i + 4 <= cjTable; i += 4)
    if (bcd(pjTable + i) == cx && bcd(pjTable + i + 2) == cy) return TRUE;
  return FALSE;
}

TQ_END_NAMES
