// The hardware pointer. Shapes are converted into 64 x 64 images of the cursor cache that both heads of
// a chip share (found again by surface and uniqueness), placed right- and top-aligned in the image and
// rotated first on a rotated screen. Each controller overlays the image of its entry at a position that
// the hot offset and image offset registers clip at the viewport's top and left edges.
#include "tq_pointer.h"

#include <algorithm>
#include <cstring>

#include "tq_blt.h"
#include "tq_driver.h"
#include "tq_events.h"
#include "tq_rotate.h"

namespace {

// The entry a controller shows (-1: none), in the shared record.
LONG& lShownEntry(MP_SHARED_ADAPTER* a, ULONG c) { return a->alPowerUpWords[c & 1]; }

// Register byte offsets by controller.
constexpr ULONG kGenControl[2] = {0x50, 0x3F8};      // bit 16 cursor on, bits 20-22 mode, bit 25 display on
constexpr ULONG kCursorOffset[2] = {0x260, 0x360};   // then position, hot offset, colour 0, colour 1
constexpr ULONG kCursorCaps[2] = {0xD60, 0xD68};     // bit 8: cursor mode 3 offered
constexpr ULONG kStatusRegister = 23;                // controller 1's status dword: bit 0 vertical blank
constexpr ULONG kBlankStatus[2] = {kStatusRegister * 4, 0x3FC};  // bit 0: the scan is in the vertical blank
// Refresh rate whose frame outlasts a frame of the slowest mode a controller runs (interlaced
// television, 25 frames a second): a controller that shows no vertical blank for this long has no
// pixel clock.
constexpr LONGLONG kBlankGiveUpHz = 20;
constexpr ULONG kRegEvents = 0x28;                   // bit 27: positions are not taken
constexpr ULONG kGenCursorOn = 0x10000;
constexpr ULONG kGenDisplayOn = 0x2000000;
constexpr ULONG kUpdateLock = 0x80000000;
constexpr ULONG kParkedHot = 0x3F003F;
constexpr ULONG kShown[2] = {QS_FLAG_DRIVER_CURSOR_1, QS_FLAG_DRIVER_CURSOR_2};
constexpr ULONG kParked[2] = {SHARED_CURSOR_PARKED_1, SHARED_CURSOR_PARKED_2};
constexpr ULONG kDoubleScan[2] = {PDEV_INTERLACED_1, PDEV_INTERLACED_2};
constexpr ULONG kQueryBits = PDEV_QUERY_1 | PDEV_QUERY_2;
constexpr ULONG kSplit = PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS;

// The 20 static colours of the default palette: indices 0-9 and 246-255.
constexpr BYTE kStatic[20][3] = {{0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
                                 {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
                                 {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
                                 {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
static_assert(sizeof kStatic / sizeof kStatic[0] == 20);

ULONG PointerMask(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask & 3 : 0; }
bool Active(const PDEV* p, ULONG c) { return (PointerMask(p) >> c) & 1; }
ULONG& Option(PDEV* p, unsigned n) { return p->aflDriverOptions[n - 1]; }
bool ArgbMode(const PDEV* p) { return (p->flAdapter & ADAPTER_ARGB_CURSOR) != 0; }
bool Wide(const PDEV* p) { return ArgbMode(p) || (p->flStatus & PDEV_POINTER_COLOR); }
bool InsidePointer(const RECTL& r, LONG x, LONG y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// The queue server's cursor bits this head reads: those of its own controllers. Both heads of a chip share
// the queue server, so the other view's shown cursor says nothing of this one's (a view without a controller
// reads both).
ULONG OwnShownBits(const PDEV* p) {
  const ULONG own = (Active(p, 0) ? kShown[0] : 0) | (Active(p, 1) ? kShown[1] : 0);
  return own ? own : kShown[0] | kShown[1];
}
bool CursorShown(PDEV* p) { return (ulQueueFlags(p) & OwnShownBits(p)) != 0; }

CURSOR_CACHE_ENTRY* Entries(PDEV* p) { return p->pAdapter ? p->pAdapter->Driver.aCursorCache : nullptr; }
CURSOR_CACHE_ENTRY* ShownEntry(PDEV* p, ULONG c) {
  if (!p->pAdapter) return nullptr;
  const LONG e = lShownEntry(p->pAdapter, c);
  return (e >= 0 && e < static_cast<LONG>(CURSOR_CACHE_ENTRIES)) ? &Entries(p)[e] : nullptr;
}

#ifdef TQ_BOARD_BUILD
// Whether any pixel of controller c's shown image, its hot spot at pt, falls inside the controller's
// timing rectangle.
bool ImageTouches(PDEV* p, ULONG c, POINTL pt) {
  const CURSOR_CACHE_ENTRY* e = ShownEntry(p, c);
  const RECTL& r = p->arclTiming[c];
  if (!e) return InsidePointer(r, pt.x, pt.y);
  const LONG left = pt.x - e->xHot, top = pt.y - e->yHot;
  return left < r.right && top < r.bottom && left + static_cast<LONG>(e->cx) > r.left &&
         top + static_cast<LONG>(e->cy) > r.top;
}
#endif

// Whether controller c reaches its vertical blank within a frame of the slowest mode. The queue server's
// display waits end only on the blank itself, so a controller that is on without a pixel clock would
// hold them for ever.
bool BlankComes(PDEV* p, ULONG c) {
  LONGLONG frequency = 0, start = 0, now = 0;
  EngQueryPerformanceFrequency(&frequency);
  const LONGLONG limit = std::max<LONGLONG>(frequency / kBlankGiveUpHz, 1);
  EngQueryPerformanceCounter(&start);
  do {
    if (ulReadRegister(p, kBlankStatus[c]) & 1) return true;
    EngQueryPerformanceCounter(&now);
  } while (now - start < limit);
  return false;
}

void ShowCursor(PDEV* p, ULONG c, BOOL reset) {
  vWriteRegister(p, kCursorOffset[c] + 12, 0);
  vWriteRegister(p, kCursorOffset[c] + 16, 0xFFFFFFFF);
  if (reset) vParkCursor(p, c);
  vWaitVerticalBlank(p, c);
  vWriteRegister(p, kGenControl[c], ulReadRegister(p, kGenControl[c]) | kGenCursorOn);
}

void HideCursor(PDEV* p, ULONG c) {
  vWaitVerticalBlank(p, c);
  vWriteRegister(p, kGenControl[c], ulReadRegister(p, kGenControl[c]) & ~kGenCursorOn);
}

bool Mode3(PDEV* p, ULONG c) {
  return (ulCap(p, 4) & 0x40000000) && (ulReadRegister(p, kCursorCaps[c]) & 0x100);
}

void WriteMode(PDEV* p, ULONG c, ULONG mode) {
  vWriteRegister(p, kGenControl[c], (ulReadRegister(p, kGenControl[c]) & ~0x700000u) | mode << 20);
}

// The point tested against controller c's timing rectangle. On a workstation board's split desktop a
// pointer near the seam shows on both halves: for the first controller the point moves back by the hot
// spot of its shown image (never below 0) on the split axis, for the second, within 64 pixels before its
// rectangle, it becomes (image size - hot spot + coordinate - 1) on that axis. Elsewhere the point itself.
POINTL SeamTestPoint(PDEV* p, ULONG c, POINTL pt) {
  if (!(ulCap(p, 1) & CAP1_WORKSTATION) || !(p->flStatus & kSplit)) return pt;
  const bool columns = (p->flStatus & PDEV_SPLIT_COLUMNS) != 0;
  const CURSOR_CACHE_ENTRY* e = ShownEntry(p, c);
  LONG& coord = columns ? pt.x : pt.y;
  const LONG hot = e ? (columns ? e->xHot : e->yHot) : 0;
  const LONG size = e ? static_cast<LONG>(columns ? e->cx : e->cy) : 0;
  const LONG start = columns ? p->arclTiming[c].left : p->arclTiming[c].top;
  if (c == 0) coord = std::max<LONG>(coord - hot, 0);
  else if (coord < start && coord >= start - 64) coord = size - hot + coord - 1;
  return pt;
}

ULONG ParkedBits(const PDEV* p) { return p->pAdapter ? p->pAdapter->ulFlags & (kParked[0] | kParked[1]) : 0; }

// Rows below a cached colour image kept blank when the display query asks for it.
void ClearRowsBelowImages(PDEV* p) {
  if ((p->flStatus & kQueryBits) != kQueryBits || !(p->flStatus & PDEV_POINTER_COLOR) || !Entries(p)) return;
  for (ULONG i = 0; i < CURSOR_CACHE_ENTRIES; ++i) {
    CURSOR_CACHE_ENTRY& e = Entries(p)[i];
    if (e.pvKey && e.pvImage && e.cy < 64) std::memset(static_cast<BYTE*>(e.pvImage) + e.cy * 256, 0, 256);
  }
}

void ReleaseEngineOwnership(PDEV* p) {
  if (!p->hQueue) return;
  volatile ULONG* w = pQueueHead(p->hQueue)->OwnershipWord;
  if (!w) return;
  ULONG expected = 1;
  if (!__atomic_compare_exchange_n(const_cast<ULONG*>(w), &expected, 0x80000001u, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    if (auto acquire = MmService<PFN_QS_ACQUIRE_ENGINE>(CMMQS_ID_QS_ACQUIRE_ENGINE)) acquire(p->hQueue, 1);
  }
  __atomic_store_n(const_cast<ULONG*>(w), 1u, __ATOMIC_SEQ_CST);
}

// ---- shape conversion ----

enum class Kind { Mono, Colour, Alpha };

// A shape as read from the engine: pixels as 0x00RRGGBB (alpha: 0xAARRGGBB), the AND plane and, for
// monochrome shapes, the XOR plane; one byte per pixel, at most 64 x 64.
struct Shape {
  Kind kind = Kind::Mono;
  LONG cx = 0, cy = 0;
  LONG xHot = 0, yHot = 0;
  ULONG px[64 * 64] = {};
  BYTE andBit[64 * 64] = {};
  BYTE xorBit[64 * 64] = {};
};

// The bits of a surface the engine hands over: an engine bitmap, or one of the driver's own surfaces (in
// video memory after the engine went idle).
bool PointerSurfaceBits(PDEV* p, SURFOBJ* pso, const BYTE** bits, LONG* delta) {
  if (pso->iType == STYPE_DEVICE && pso->dhsurf) {
    auto* s = reinterpret_cast<SURF*>(pso->dhsurf);
    if (s->pAlloc && s->pAlloc->pvCpu) {
      vWaitEngineIdle(p);
      *bits = static_cast<const BYTE*>(s->pAlloc->pvCpu);
      *delta = static_cast<LONG>(s->pAlloc->lPitch);
      return true;
    }
    if (!s->pvBits) return false;
    *bits = static_cast<const BYTE*>(s->pvBits);
    *delta = static_cast<LONG>(s->lDelta);
    return true;
  }
  if (!pso->pvScan0) return false;
  *bits = static_cast<const BYTE*>(pso->pvScan0);
  *delta = pso->lDelta;
  return true;
}

bool MaskBit(const BYTE* bits, LONG delta, LONG x, LONG y) {
  return (bits[static_cast<ptrdiff_t>(y) * delta + x / 8] >> (7 - x % 8)) & 1;
}

// A 5-5-5 pixel widened to 8-8-8 with the bits replicated (5-6-5 shapes go through vConvert565To8888).
ULONG Widen555(ULONG v) {
  auto x5 = [](ULONG c) { return (c << 3) | (c >> 2); };
  return x5((v >> 10) & 31) << 16 | x5((v >> 5) & 31) << 8 | x5(v & 31);
}

ULONG Palette8(const PDEV* p, ULONG i) {
  if (p->pPaletteEntries) {
    const PALETTEENTRY& e = p->pPaletteEntries[i];
    return ULONG(e.peRed) << 16 | ULONG(e.peGreen) << 8 | e.peBlue;
  }
  const BYTE* c = i < 10 ? kStatic[i] : i >= 246 ? kStatic[i - 236] : nullptr;
  return c ? ULONG(c[0]) << 16 | ULONG(c[1]) << 8 | c[2] : 0;
}

// Reads a colour or alpha shape; an oversized one is taken only when what lies past 64 is all zero.
bool ReadColourShape(PDEV* p, SURFOBJ* psoColor, SURFOBJ* psoMask, Shape* s) {
  const LONG cx = psoColor->sizlBitmap.cx, cy = psoColor->sizlBitmap.cy;
  if (cx <= 0 || cy <= 0) return false;
  const ULONG fmt = psoColor->iBitmapFormat;
  const LONG cj = fmt == BMF_8BPP ? 1 : fmt == BMF_16BPP ? 2 : fmt == BMF_32BPP ? 4 : 0;
  if (!cj) return false;
  const BYTE* bits;
  LONG delta;
  if (!PointerSurfaceBits(p, psoColor, &bits, &delta)) return false;
  if (delta < 0 ? -delta < cx * cj : delta < cx * cj) return false;
  auto pixel = [&](LONG x, LONG y) -> ULONG {
    const BYTE* at = bits + static_cast<ptrdiff_t>(y) * delta + x * cj;
    ULONG v = 0;
    std::memcpy(&v, at, static_cast<size_t>(cj));
    return v;
  };
  if (cx > 64 || cy > 64) {
    if (cx >= 74 || cy >= 74 || cj == 1) return false;
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = (y < 64 ? 64 : 0); x < cx; ++x)
        if (pixel(x, y)) return false;
  }
  s->cx = std::min<LONG>(cx, 64);
  s->cy = std::min<LONG>(cy, 64);
  const BYTE* mbits = nullptr;
  LONG mdelta = 0;
  if (s->kind == Kind::Colour && psoMask) {
    // The AND mask: its top rows, one bit per pixel.
    if (psoMask->iBitmapFormat != BMF_1BPP || psoMask->sizlBitmap.cx < s->cx || psoMask->sizlBitmap.cy < s->cy ||
        !PointerSurfaceBits(p, psoMask, &mbits, &mdelta) || (mdelta < 0 ? -mdelta : mdelta) < (s->cx + 7) / 8)
      return false;
  }
  const bool rgb565 = cj == 2 && p->aflMask[0] != 0x7C00;
  if (rgb565)
    vConvert565To8888(s->px, reinterpret_cast<const USHORT*>(bits), 64 * 4, delta, 0, 0, 0, 0, s->cx, s->cy);
  for (LONG y = 0; y < s->cy; ++y)
    for (LONG x = 0; x < s->cx; ++x) {
      const ULONG v = pixel(x, y);
      ULONG rgb = rgb565 ? s->px[y * 64 + x] : cj == 1 ? Palette8(p, v & 0xFF) : cj == 2 ? Widen555(v & 0xFFFF) : v;
      if (s->kind == Kind::Colour) rgb &= 0xFFFFFF;
      s->px[y * 64 + x] = rgb;
      s->andBit[y * 64 + x] = mbits ? MaskBit(mbits, mdelta, x, y) : 0;
    }
  return true;
}

bool ReadMonoShape(PDEV* p, SURFOBJ* psoMask, Shape* s) {
  const BYTE* bits;
  LONG delta;
  if (psoMask->iBitmapFormat != BMF_1BPP || !PointerSurfaceBits(p, psoMask, &bits, &delta)) return false;
  if ((delta < 0 ? -delta : delta) < (s->cx + 7) / 8) return false;
  for (LONG y = 0; y < s->cy; ++y)
    for (LONG x = 0; x < s->cx; ++x) {
      s->andBit[y * 64 + x] = MaskBit(bits, delta, x, y);
      s->xorBit[y * 64 + x] = MaskBit(bits, delta, x, y + s->cy);
    }
  return true;
}

// The hot spot and size of a shape on the rotated screen.
void TurnHotSpot(PDEV* p, Shape* s) {
  const ULONG rot = ulEffectiveRotation(p);
  if (rot == 0 || rot > 3) return;
  const LONG w = s->cx, h = s->cy, xh = s->xHot, yh = s->yHot;
  if (rot == 1) s->xHot = h - yh - 1, s->yHot = xh;
  else if (rot == 2) s->xHot = w - xh - 1, s->yHot = h - yh - 1;
  else s->xHot = yh, s->yHot = w - xh - 1;
  if (rot != 2) s->cx = h, s->cy = w;
}

// Turns the shape for the screen with the rotation routines: pixels at 32 bits, the planes at 1 bit.
void RotateShape(PDEV* p, Shape* s) {
  const ULONG rot = ulEffectiveRotation(p);
  if (rot == 0 || rot > 3) return;
  static constexpr PFN_ROTATE_BITMAP k32[3] = {&vRotate32Rot90, &vRotate32Rot180, &vRotate32Rot270};
  static constexpr PFN_ROTATE_MONO k1[3] = {&vRotate1Rot90, &vRotate1Rot180, &vRotate1Rot270};
  const LONG w = s->cx, h = s->cy;
  const bool quarter = rot != 2;
  const LONG W = quarter ? h : w, H = quarter ? w : h;
  // Planes packed to 1 bit, 8 bytes a row.
  BYTE andIn[512] = {}, xorIn[512] = {}, andOut[512] = {}, xorOut[512] = {};
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      if (s->andBit[y * 64 + x]) andIn[y * 8 + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
      if (s->xorBit[y * 64 + x]) xorIn[y * 8 + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    }
  ULONG local[64 * 64];
  k32[rot - 1](p, local, s->px, 256, 256, 0, 0, 0, 0, W, H, 0, 0);
  k1[rot - 1](p, andOut, andIn, 8, 8, 0, 0, 0, 0, W, H);
  k1[rot - 1](p, xorOut, xorIn, 8, 8, 0, 0, 0, 0, W, H);
  std::memset(s->andBit, 0, sizeof s->andBit);
  std::memset(s->xorBit, 0, sizeof s->xorBit);
  std::memset(s->px, 0, sizeof s->px);
  for (LONG y = 0; y < H; ++y)
    for (LONG x = 0; x < W; ++x) {
      s->px[y * 64 + x] = local[y * 64 + x];
      s->andBit[y * 64 + x] = (andOut[y * 8 + x / 8] >> (7 - x % 8)) & 1;
      s->xorBit[y * 64 + x] = (xorOut[y * 8 + x / 8] >> (7 - x % 8)) & 1;
    }
  TurnHotSpot(p, s);
}

// Builds the 16 KB image; false when the hardware cannot show the shape.
bool BuildImage(PDEV* p, const Shape& s, BYTE* image) {
  const bool argb = ArgbMode(p);
  const bool query = (p->flStatus & kQueryBits) == kQueryBits && s.cy < 64;
  const LONG x0 = 64 - s.cx;
  if (s.kind == Kind::Mono && !argb) {
    for (int r = 0; r < 64; ++r) std::memset(image + r * 16, 0xFF, 8), std::memset(image + r * 16 + 8, 0, 8);
    // The entry is copied whole: past the planes it holds nothing of a shape converted before.
    std::memset(image + 64 * 16, 0, CURSOR_IMAGE_BYTES - 64 * 16);
    for (LONG y = 0; y < s.cy; ++y)
      for (LONG x = 0; x < s.cx; ++x) {
        const LONG col = x0 + x;
        const BYTE bit = static_cast<BYTE>(0x80 >> (col % 8));
        if (!s.andBit[y * 64 + x]) image[y * 16 + col / 8] &= static_cast<BYTE>(~bit);
        if (s.xorBit[y * 64 + x]) image[y * 16 + 8 + col / 8] |= bit;
      }
    return true;  // the row below stays transparent: every row outside the shape is
  }
  auto* out = reinterpret_cast<ULONG*>(image);
  const ULONG transparent = (s.kind == Kind::Colour && !argb) ? 0x80000000u : 0u;
  std::fill(out, out + 64 * 64, (s.kind == Kind::Mono) ? 0u : transparent);
  if (s.kind == Kind::Mono) {
    // ARGB mode: black and white opaque, clear transparent; an inverting pixel has no ARGB form.
    BYTE andPlane[64 * 8] = {}, xorPlane[64 * 8] = {};
    for (LONG y = 0; y < s.cy; ++y)
      for (LONG x = 0; x < s.cx; ++x) {
        const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
        if (s.andBit[y * 64 + x]) andPlane[y * 8 + x / 8] |= bit;
        if (s.xorBit[y * 64 + x]) xorPlane[y * 8 + x / 8] |= bit;
      }
    static constexpr ULONG kBlackWhite[2] = {0x000000, 0xFFFFFF};
    return bMonoMaskToArgb(out, andPlane, xorPlane, 64 * 4, 8, 0, 0, x0, 0, 64, s.cy, kBlackWhite);
  }
  for (LONG y = 0; y < s.cy; ++y)
    for (LONG x = 0; x < s.cx; ++x) {
      const ULONG c = s.px[y * 64 + x];
      const bool a = s.andBit[y * 64 + x];
      ULONG v = 0;
      switch (s.kind) {
        case Kind::Alpha: v = c; break;
        case Kind::Mono:
          break;  // above
        case Kind::Colour:
          if (!a) v = argb ? (c | 0xFF000000u) : c;
          else if (c == 0) v = transparent;
          else if (argb) return false;  // an inverting pixel has no ARGB form
          else v = 0x80FFFFFFu;
          break;
      }
      out[y * 64 + x0 + x] = v;
    }
  if (query) std::fill(out + s.cy * 64, out + s.cy * 64 + 64, 0u);
  return true;
}

LONG Sign(LONG v) { return v < 0 ? -v : v; }

struct Bracket {
  explicit Bracket(ULONGLONG bit) : bit_(bit), st_(bBeginLightOp(bit)) {}
  ~Bracket() { vEndLightOp(bit_, st_); }
  ULONGLONG bit_;
  LIGHT_STATE st_;
};

}  // namespace

TQ_BEGIN_NAMES

void vWaitVerticalBlank(PDEV* p, ULONG c) {
  c &= 1;
  if (!(ulReadRegister(p, kGenControl[c]) & kGenDisplayOn) || !BlankComes(p, c)) return;
  if (c == 0) {
    if (auto wait = MmService<PFN_QS_WAIT_BITS>(CMMQS_ID_QS_WAIT_BITS_SET))
      wait(p->hMemClient, 1, &p->pulRegisters[kStatusRegister]);
  } else if (auto wait = MmService<PFN_QS_WAIT_DISPLAY_STATUS>(CMMQS_ID_QS_WAIT_DISPLAY_STATUS)) {
    wait(p->hMemClient, 1);
  }
}

void vShowCursor1(PDEV* p, BOOL bReset) { ShowCursor(p, 0, bReset); }
void vShowCursor2(PDEV* p, BOOL bReset) { ShowCursor(p, 1, bReset); }
void vHideCursor1(PDEV* p) { HideCursor(p, 0); }
void vHideCursor2(PDEV* p) { HideCursor(p, 1); }

void vSetCursorMode(PDEV* p) {
  for (ULONG c = 0; c < 2; ++c) {
    if (!Active(p, c)) continue;
    ULONG mode = 0;
    if (p->flStatus & PDEV_POINTER_ALPHA) mode = Mode3(p, c) ? 3 : 2;
    else if (p->flStatus & PDEV_POINTER_COLOR) mode = 1;
    WriteMode(p, c, mode);
  }
}

void vSetCursorModeAlt(PDEV* p) {
  for (ULONG c = 0; c < 2; ++c)
    if (Active(p, c)) WriteMode(p, c, Mode3(p, c) ? 3 : 2);
}

void vParkCursor(PDEV* p, ULONG c) {
  if (c > 1 || (!(p->flStatus & kSplit) && !Active(p, c))) return;
  vWriteRegister(p, kCursorOffset[c] + 4, 0x80000000);
  vWriteRegister(p, kCursorOffset[c] + 8, kParkedHot);
  if (p->pAdapter) p->pAdapter->ulFlags |= kParked[c];
}

void vSetCursorPosition(PDEV* p, LONG x, LONG y, ULONG c) {
  if (c > 1 || (ulReadRegister(p, kRegEvents) & 0x8000000)) return;
  const CURSOR_CACHE_ENTRY* e = ShownEntry(p, c);
  if (!e) return;
#ifdef TQ_BOARD_BUILD
  // Every position is shown where it is, past any edge of the board: a pointer straddling the board's
  // left or top edge has negative coordinates (the image is cut there below), one straddling its right
  // or bottom edge has coordinates past the board's size, and its hot spot may lie anywhere in the image
  // (an I-beam's middle, a resize arrow's centre), so clamping the position would move the image against
  // the part the neighbouring board shows. An image wholly off the board is parked.
  const LONG imageX = x - e->xHot - p->arclVisible[c].left, imageY = y - e->yHot - p->arclVisible[c].top;
  if (imageX <= -static_cast<LONG>(e->cx) || imageY <= -static_cast<LONG>(e->cy) ||
      imageX >= static_cast<LONG>(p->cxMode) || imageY >= static_cast<LONG>(p->cyMode)) {
    vParkCursor(p, c);
    return;
  }
#else
  x = std::clamp<LONG>(x, 0, static_cast<LONG>(p->cxMode));
  y = std::clamp<LONG>(y, 0, static_cast<LONG>(p->cyMode));
#endif
  const RECTL& v = p->arclVisible[c];
  const LONG dy = y - e->yHot - v.top;
  const LONG dx = x - v.left - e->xHot;
  const LONG rowBytes = Wide(p) ? 256 : 16;
  const LONG up = std::min<LONG>(dy, 0), left = std::min<LONG>(dx, 0);
  const bool twice = (p->flStatus & kDoubleScan[c]) != 0;
  vWriteRegister(p, kCursorOffset[c], (e->ulImageOffset - static_cast<ULONG>(up * rowBytes)) | kUpdateLock);
  const ULONG hy = twice ? static_cast<ULONG>(32 - static_cast<LONG>(e->cy) - up) * 2
                         : static_cast<ULONG>(64 - static_cast<LONG>(e->cy) - up);
  const ULONG hx = static_cast<ULONG>(64 - static_cast<LONG>(e->cx) - left);
  vWriteRegister(p, kCursorOffset[c] + 8, ((hx & 0x7FFF) << 16 | (hy & 0xFFFF)) & 0x7FFFFFFF);
  const ULONG py = static_cast<ULONG>(std::max<LONG>(dy, 0)) * (twice ? 2 : 1);
  vWriteRegister(p, kCursorOffset[c] + 4, (0x8000 | static_cast<ULONG>(std::max<LONG>(dx, 0))) << 16 | (py & 0xFFFF));
  if (p->pAdapter) p->pAdapter->ulFlags &= ~kParked[c];
  // The other half of a split desktop keeps the pointer only while it holds the point (after the seam
  // shift of a workstation board, as the move tested it).
  if (p->flStatus & kSplit)
    for (ULONG o = 0; o < 2; ++o) {
      const POINTL t = SeamTestPoint(p, o, POINTL{x, y});
      if (((p->ulNewControllerMask >> o) & 1) && !InsidePointer(p->arclTiming[o], t.x, t.y)) vParkCursor(p, o);
    }
}

void vPanViewport(RECTL* v, const RECTL* d, const RECTL* b, POINTL* pt) {
  if (!b) b = d;
  pt->x = std::max<LONG>(std::min<LONG>(pt->x, b->right & ~7), (b->left + 7) & ~7);
  pt->y = std::max<LONG>(std::min<LONG>(pt->y, b->bottom & ~7), (b->top + 7) & ~7);
  const LONG w = v->right - v->left, h = v->bottom - v->top;
  if (pt->x < v->left) v->left = pt->x & ~7, v->right = v->left + w;
  // Right and bottom are exclusive: a point on them is outside as well.
  if (pt->x >= v->right) v->right = (pt->x + 8) & ~7, v->left = v->right - w;
  if (pt->y < v->top) v->top = pt->y & ~7, v->bottom = v->top + h;
  if (pt->y >= v->bottom) v->bottom = (pt->y + 8) & ~7, v->top = v->bottom - h;
  // The viewport never leaves the desktop.
  if (v->right > d->right) v->right = d->right, v->left = d->right - w;
  if (v->bottom > d->bottom) v->bottom = d->bottom, v->top = d->bottom - h;
  if (v->left < d->left) v->left = d->left, v->right = d->left + w;
  if (v->top < d->top) v->top = d->top, v->bottom = d->top + h;
}

ULONG bSetDisplayStart(PDEV* p, LONG x, LONG y, ULONG c) {
  if (c > 1) return 0;
  if (y < 0 && p->pPrimary) y += p->pPrimary->cy;
  POINTL pt{x, y};
  if (ulEffectiveRotation(p) && p->rotation.PointToScreenA) {
    const bool quarter = p->ulRotation != 2;
    const LONG cx = static_cast<LONG>(quarter ? p->cyMode : p->cxMode);
    const LONG cy = static_cast<LONG>(quarter ? p->cxMode : p->cyMode);
    POINTL in = pt;
    pfnPointToScreen(p)(cx, cy, &in, &pt);
  }
  const RECTL mode{0, 0, static_cast<LONG>(p->cxMode), static_cast<LONG>(p->cyMode)};
  vPanViewport(&p->arclVisible[c], &mode, nullptr, &pt);
  return ulApplyDisplayStart(p, c);
}

ULONG ulApplyDisplayStart(PDEV* p, ULONG c) {
  if (c > 1) return 0;
  CMM_DISPLAY_PARAMETERS params{};
  params.ulSize = CMM_DISPLAY_PARAMETERS_SIZE;
  params.lLeft = p->arclVisible[c].left;
  params.lTop = p->arclVisible[c].top;
  params.lRight = p->arclVisible[c].right;
  params.lBottom = p->arclVisible[c].bottom;
  params.ulDisplayValue = CMM_DISPLAY_VALUE_KEEP;
  auto set = MmService<PFN_CMM_SET_DISPLAY_PARAMETERS>(CMMQS_ID_CMM_SET_DISPLAY_PARAMETERS);
  if (set && pMmDevice(p)) set(pMmDevice(p), p->hMemClient, &params);
  ALLOC_RECORD* shown = pShownSurface(p);
  ULONG start = 0, control = 0, position = 0;
  vComputeDisplayStart(p, shown ? shown->ulDisplayOffset : 0, &start, &control, &position, c);
  const bool third = (ulCap(p, 3) & 0x8000) != 0;
  if (!(c == 1 && (p->flStatus & PDEV_PASS_THROUGH))) {
    const ULONG o = c ? 0x100 : 0;
    vWriteRegister(p, 0x224 + o, start | 0x80000000);
    if (third) vWriteRegister(p, 0x350 + 8 * c, position);
    vWriteRegister(p, 0x228 + o, control & 0x7FFFFFFF);
  }
  const bool changed =
      start != p->aulDisplayStart[c] || ((ulCap(p, 4) & 0x8) && third && position != p->aulDisplayStartEx[c]);
  p->aulDisplayStart[c] = start;
  p->aulDisplayStartEx[c] = position;
  if (changed) vNotifyDisplayEvent(p, 0x40, 1u << c);
  return start;
}

ULONG ulClearCursorCache(PDEV* p) {
  CURSOR_CACHE_ENTRY* e = Entries(p);
  if (!e) return 0;
  for (ULONG i = 0; i < CURSOR_CACHE_ENTRIES; ++i) e[i].pvKey = nullptr, e[i].iUniq = 0;
  return 1;
}

void vCursorUpdateAll(PDEV* p, ULONG bOn, ULONG bReset) {
  if (!p->pulRegisters) return;
  MP_SHARED_ADAPTER* a = p->pAdapter;
  const bool keep = a && (a->ulFlags & SHARED_CURSOR_KEEP_POSITION);
  if (bOn) {
    if (bReset) ulClearCursorCache(p);
    if (p->controller.SetCursorMode) p->controller.SetCursorMode(p);
    for (ULONG c = 0; c < 2; ++c) {
      if (!Active(p, c)) continue;
      if (!(ulQueueFlags(p) & kShown[c])) {
        ShowCursor(p, c, bReset);
        vSetQueueFlags(p, kShown[c]);
      }
      if (!bReset && !keep && !(p->flStatus & kSplit)) {
        if (InsidePointer(p->arclVisible[c], p->ptlPointer.x, p->ptlPointer.y))
          vSetCursorPosition(p, p->ptlPointer.x, p->ptlPointer.y, c);
        else
          vParkCursor(p, c);
      }
    }
    ClearRowsBelowImages(p);
    if (!Active(p, 1) && !keep) vClearQueueFlags(p, kShown[1]);
    return;
  }
  // Only this view's cursors: the other view's controller keeps its own.
  for (ULONG c = 0; c < 2; ++c) {
    if (!(ulQueueFlags(p) & kShown[c] & OwnShownBits(p))) continue;
    HideCursor(p, c);
    if (ulQueueFlags(p) & QS_FLAG_SHARED_OWNERSHIP) ReleaseEngineOwnership(p);
    vClearQueueFlags(p, kShown[c]);
  }
}

void vResetCursorState(PDEV* p) {
  MP_SHARED_ADAPTER* a = p->pAdapter;
  auto* area = a ? static_cast<BYTE*>(a->Driver.pvDriverValue) : nullptr;
  if (!area) {
    Option(p, 1) |= MPF0_DISABLE_CURSOR;
    return;
  }
  // Entries a controller of the other view shows keep their place and image; the area's first image is
  // cleared unless it is one of them (the other view's pointer would vanish).
  const ULONG mine = PointerMask(p);
  auto live = [&](ULONG i) {
    for (ULONG c = 0; c < 2; ++c)
      if (!((mine >> c) & 1) && lShownEntry(a, c) == static_cast<LONG>(i)) return true;
    return false;
  };
  if (!live(0)) std::memset(area, 0, CURSOR_IMAGE_BYTES);
  for (ULONG i = 0; i < CURSOR_CACHE_ENTRIES; ++i) {
    if (live(i)) continue;
    CURSOR_CACHE_ENTRY& e = a->Driver.aCursorCache[i];
    e = CURSOR_CACHE_ENTRY{};
    e.ulImageOffset = a->aulAdapterValues[0] + i * CURSOR_IMAGE_BYTES;
    e.pvImage = e.pvImage2 = area + i * CURSOR_IMAGE_BYTES;
  }
  for (ULONG c = 0; c < 2; ++c)
    if ((mine >> c) & 1) lShownEntry(a, c) = -1;
}

void vPointerCleanUp(PDEV* p) {
  ulClearCursorCache(p);
  if (!p->pAdapter) return;
  for (ULONG c = 0; c < 2; ++c)
    if (Active(p, c)) lShownEntry(p->pAdapter, c) = -1;
}

void vInstallCursorFuncs(PDEV* p) {
  CONTROLLER_FUNCS& c = p->controller;
  c.ShowCursor1 = &vShowCursor1;
  c.ShowCursor2 = &vShowCursor2;
  c.HideCursor1 = &vHideCursor1;
  c.HideCursor2 = &vHideCursor2;
  c.SetCursorPosition = &vSetCursorPosition;
  c.SetCursorMode = ArgbMode(p) ? &vSetCursorModeAlt : &vSetCursorMode;
  c.ParkCursor = &vParkCursor;
  c.SetDisplayStart = &bSetDisplayStart;
}

void DrvMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL*) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p || !(p->flStatus & PDEV_HW_USABLE) || !p->pulRegisters) return;
  const ULONG parkedBefore = ParkedBits(p);
#ifdef TQ_BOARD_BUILD
  // A board of an array hides its pointer only at -100: a pointer straddling the board's left or top
  // edge has negative board coordinates and is shown.
  if (x == -100) {
#else
  if (x == -1) {
#endif
    for (ULONG c = 0; c < 2; ++c)
      if (Active(p, c)) vParkCursor(p, c);
  } else {
    if ((p->flStatus & PDEV_PARTIAL_VIEW) && !(p->flStatus & PDEV_TILED_PARTIAL))
      for (ULONG c = 0; c < 2; ++c)
        if (Active(p, c) && (ulQueueFlags(p) & kShown[c])) bSetDisplayStart(p, x, y, c);
#ifndef TQ_BOARD_BUILD
    if (y < 0) return;
#endif
    POINTL pt{x, y};
    if (ulEffectiveRotation(p) && p->rotation.PointToScreenA) {
      const bool quarter = p->ulRotation != 2;
      const LONG cx = static_cast<LONG>(quarter ? p->cyMode : p->cxMode);
      const LONG cy = static_cast<LONG>(quarter ? p->cxMode : p->cyMode);
      const POINTL in = pt;
      pfnPointToScreen(p)(cx, cy, &in, &pt);
    }
    if (!CursorShown(p)) {
      vCursorUpdateAll(p, 1, 1);
      return;
    }
    p->ptlPointer = pt;
    if (ulQueueFlags(p) & QS_FLAG_DRIVER_ESCAPE_SURFACES) {
      const POINTL ref = p->bLegacyFlip == 0 ? p->ptlEscapePointer
                                             : POINTL{static_cast<LONG>(p->cxScreen / 2), static_cast<LONG>(p->cyScreen / 2)};
      if (Sign(pt.x - ref.x) > 50 || Sign(pt.y - ref.y) > 50) vFlushEscapeSurfaces(p);
    }
    for (ULONG c = 0; c < 2; ++c) {
      if (!Active(p, c)) continue;
      const POINTL t = SeamTestPoint(p, c, pt);
#ifdef TQ_BOARD_BUILD
      // On a board of an array the image counts, not its hot spot: a pointer straddling the board's left
      // or top edge has negative coordinates and its visible part shows (the position routine cuts it).
      if (ImageTouches(p, c, t)) vSetCursorPosition(p, pt.x, pt.y, c);
#else
      if (InsidePointer(p->arclTiming[c], t.x, t.y)) vSetCursorPosition(p, pt.x, pt.y, c);
#endif
      else vParkCursor(p, c);
    }
  }
  if (p->pAdapter && p->pAdapter->ulCommonRefresh && ParkedBits(p) != parkedBefore) vSetMiniportState(p, 1, 1);
}

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ*, LONG xHot, LONG yHot, LONG x,
                         LONG y, RECTL*, FLONG fl) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return SPS_DECLINE;
  Bracket lock(L_SET_POINTER_SHAPE);
  auto decline = [&]() -> ULONG {
    vSetQueueFlags(p, QS_FLAG_DRIVER_POINTER);
    if (p->pulRegisters)
      for (ULONG c = 0; c < 2; ++c)
        if (Active(p, c)) vParkCursor(p, c);
    return SPS_DECLINE;
  };
  if (!(p->flStatus & PDEV_HW_USABLE) || (Option(p, 1) & MPF0_DISABLE_CURSOR) || !p->pulRegisters || !p->pAdapter)
    return decline();
  if (!psoMask && !(fl & SPS_ALPHA)) {
    for (ULONG c = 0; c < 2; ++c)
      if (Active(p, c)) vParkCursor(p, c);
    vClearQueueFlags(p, QS_FLAG_DRIVER_POINTER);
    return SPS_ACCEPT_NOEXCLUDE;
  }
  static thread_local Shape s;
  s = Shape{};
  ULONG flShape;
  SURFOBJ* key;
  if (!psoColor) {
    if (!psoMask) return decline();
    const LONG cx = psoMask->sizlBitmap.cx, cy = psoMask->sizlBitmap.cy;
    if (cx <= 0 || cy <= 1 || cx > 64 || cy > 128 || (cx != 32 && cx != 64)) return decline();
    s.kind = Kind::Mono;
    s.cx = cx;
    s.cy = cy / 2;
    flShape = 0;
    key = psoMask;
  } else {
    s.kind = (fl & SPS_ALPHA) ? Kind::Alpha : Kind::Colour;
    if (s.kind == Kind::Colour && (Option(p, 2) & MPF1_DISABLE_COLOR_CURSOR)) return decline();
    if (s.kind == Kind::Alpha && (Option(p, 2) & MPF1_DISABLE_ALPHA_CURSOR)) return decline();
    flShape = PDEV_POINTER_COLOR | (s.kind == Kind::Alpha ? PDEV_POINTER_ALPHA : 0);
    key = psoColor;
  }
  const LONG sx = psoColor ? std::min<LONG>(psoColor->sizlBitmap.cx, 64) : s.cx;
  const LONG sy = psoColor ? std::min<LONG>(psoColor->sizlBitmap.cy, 64) : s.cy;
  // Double scan shows 32 rows at most: the rows the controller shows, which a quarter turn takes from the
  // shape's width.
  const ULONG turn = ulEffectiveRotation(p);
  const LONG shownRows = (turn == 1 || turn == 3) ? sx : sy;
  for (ULONG c = 0; c < 2; ++c)
    if (Active(p, c) && (p->flStatus & kDoubleScan[c]) && shownRows > 32) return decline();
  if (xHot < 0 || yHot < 0 || xHot >= sx || yHot >= sy) return decline();
  s.xHot = xHot;
  s.yHot = yHot;

  MP_SHARED_ADAPTER* a = p->pAdapter;
  CURSOR_CACHE_ENTRY* entries = a->Driver.aCursorCache;
  LONG found = -1;
  if (!(Option(p, 2) & MPF1_DISABLE_CURSOR_CACHING))
    for (ULONG i = 0; i < CURSOR_CACHE_ENTRIES && found < 0; ++i)
      if (entries[i].pvKey == key && entries[i].iUniq == key->iUniq &&
          (!a->ulRotationMismatch || entries[i].ulView == p->ulView))
        found = static_cast<LONG>(i);

  if (found >= 0) {
    // A hit: the image stands; hot spot and size are the caller's, turned for the screen.
    s.cx = sx;
    s.cy = sy;
    TurnHotSpot(p, &s);
    CURSOR_CACHE_ENTRY& e = entries[found];
    e.xHot = s.xHot;
    e.yHot = s.yHot;
    e.cx = static_cast<ULONG>(s.cx);
    e.cy = static_cast<ULONG>(s.cy);
    p->flStatus = (p->flStatus & ~(PDEV_POINTER_COLOR | PDEV_POINTER_ALPHA)) | flShape;
  } else {
    // A new entry, round-robin, never one this head's controllers show.
    LONG pick = -1;
    for (ULONG n = 1; n <= CURSOR_CACHE_ENTRIES && pick < 0; ++n) {
      const LONG i = static_cast<LONG>((a->ulPowerUpWord + n) % CURSOR_CACHE_ENTRIES);
      if (!(Active(p, 0) && lShownEntry(a, 0) == i) && !(Active(p, 1) && lShownEntry(a, 1) == i)) pick = i;
    }
    if (pick < 0 || !entries[pick].pvImage) return decline();
    const bool ok = s.kind == Kind::Mono ? ReadMonoShape(p, psoMask, &s) : ReadColourShape(p, psoColor, psoMask, &s);
    if (!ok) return decline();
    RotateShape(p, &s);
    const ULONG saved = p->flStatus;
    p->flStatus = (p->flStatus & ~(PDEV_POINTER_COLOR | PDEV_POINTER_ALPHA)) | flShape;
    static thread_local BYTE image[CURSOR_IMAGE_BYTES];
    if (!BuildImage(p, s, image)) {
      p->flStatus = saved;
      return decline();
    }
    CURSOR_CACHE_ENTRY& e = entries[pick];
    std::memcpy(e.pvImage, image, CURSOR_IMAGE_BYTES);
    e.pvKey = key;
    e.iUniq = key->iUniq;
    e.ulView = p->ulView;
    e.xHot = s.xHot;
    e.yHot = s.yHot;
    e.cx = static_cast<ULONG>(s.cx);
    e.cy = static_cast<ULONG>(s.cy);
    a->ulPowerUpWord = static_cast<ULONG>(pick);
    found = pick;
  }
  for (ULONG c = 0; c < 2; ++c)
    if (Active(p, c)) lShownEntry(a, c) = found;

  if (!CursorShown(p)) {
    // Showing the cursors afresh empties the cache; the shape just converted keeps its entry.
    CURSOR_CACHE_ENTRY& e = entries[found];
    PVOID keep = e.pvKey;
    const ULONG uniq = e.iUniq;
    vCursorUpdateAll(p, 1, 1);
    e.pvKey = keep;
    e.iUniq = uniq;
    if (!CursorShown(p)) return decline();
  } else if (!ArgbMode(p) && p->controller.SetCursorMode) {
    p->controller.SetCursorMode(p);
  }
  DrvMovePointer(pso, x, y, nullptr);
  vClearQueueFlags(p, QS_FLAG_DRIVER_POINTER);
  return SPS_ACCEPT_NOEXCLUDE;
}

TQ_END_NAMES
