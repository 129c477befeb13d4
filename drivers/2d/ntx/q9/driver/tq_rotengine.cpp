// Rotation by the engine: the 3D engine turning a bitmap as a textured quad, the 3D module's request for
// its generation, the 2D engine's rotate-copy of upright host data, and the two wrappers the drawing
// fall-backs use to move a rectangle between the rotated screen and an upright temporary.
#include <algorithm>
#include <cstring>

#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_module3d.h"
#include "tq_rotate.h"

namespace {

// Turns rectangles of 16- and 32-bpp pixels through the 3D module, a textured quad written to the
// ring, or a CPU loop. Move converts the upright rectangle to screen coordinates, decides between
// engine and CPU, and calls the PDEV's rotate slot with engine offsets or CPU addresses to match;
// Rotate then picks the path. RotCopy is a separate route that streams CPU pixels through the ring
// as host data. The CPU loop, the quad and the host-data copy all take their mapping from
// SourceCorner, so they agree on which source pixel lands where, while the module receives the
// turn as a request field.
enum class Turn { R90, R180, R270 };

// Ring words each sequence writes, headers included; the quad, for instance, is 3 command words,
// 12 vertex words and two register writes of 2 words. Adding or dropping a write means changing
// the count, because the reservation is made from it.
constexpr ULONG kLoadTextureGen1Words = 26, kLoadTextureGen2Words = 42, kDrawQuadWords = 19;
constexpr ULONG kRightEdge2048 = 0x44FFFCCD;  // 2047.9: the engine's last column as a right edge
constexpr ULONG kTextureLimit = 2048;         // texels and target pixels per side

bool EngineGen(const PDEV* p, bool* gen2) {
  // A board reporting both generation bits is programmed as the first generation. With neither bit
  // the function returns false and *gen2 is false.
  const ULONG c = ulCap(p, 4);
  *gen2 = (c & CAP4_GEN2) && !(c & CAP4_GEN1);
  return (c & (CAP4_GEN1 | CAP4_GEN2)) != 0;
}

// The source extent of a W x H destination: quarter turns swap the sides.
void SourceSize(Turn t, LONG W, LONG H, LONG* sw, LONG* sh) {
  *sw = t == Turn::R180 ? W : H;
  *sh = t == Turn::R180 ? H : W;
}

// The source corner (in pixel edges) that the mapping assigns to destination corner (left + a, top + b).
void SourceCorner(Turn t, LONG W, LONG H, LONG xs, LONG ys, LONG a, LONG b, LONG* u, LONG* v) {
  // Works on pixel edges, not pixel indices, so a reversed axis starts at the far edge. R90 with W
  // = 4, H = 2 and source (10, 20): corner (0, 0) gives (10, 24), corner (4, 0) gives (10, 20) and
  // corner (0, 2) gives (12, 24).
  switch (t) {
    case Turn::R90: *u = xs + b, *v = ys + W - a; break;
    case Turn::R180: *u = xs + W - a, *v = ys + H - b; break;
    case Turn::R270: *u = xs + H - b, *v = ys + a; break;
  }
}

// Points the 3D engine at the source as its texture and at the destination as its colour target.
// It only sets state: vRotateDrawQuad must follow to move pixels. srcRight and srcBottom are far
// edges counted from offSrc, not the rectangle's extent. When the ring gives no room, nothing is
// written.
void vRotateLoadTexture(PDEV* p, bool gen2, LONG srcRight, LONG srcBottom, LONG right, LONG bottom, ULONG offSrc, ULONG offDst,
                 LONG lDeltaSrc, LONG lDeltaDst, ULONG flEngine, ULONG bpp) {
  const bool wide = bpp == 32;
  const ULONG colour = wide ? 0x1800 : 0x1000, texture = wide ? 6 : 4, shift = wide ? 2 : 1;
  const ULONG mask = wide ? 0xFFFFFF : 0xFFFF;
  // The target pitch goes to the engine in pixels, so the shift divides by the pixel size: 4096
  // bytes at 32 bpp become 1024. Bit 2 of flEngine marks a tiled destination, bit 1 a tiled
  // source.
  const ULONG pitchWord = (static_cast<ULONG>(lDeltaDst) >> shift) | ((flEngine & 2) ? 0x10000 : 0);
  const ULONG srcWord = offSrc | ((flEngine & 1) ? 4 : 0);
  // Sizes are sent as the last column and row, hence the minus one here and in the texture size
  // below. An empty rectangle would wrap around; Rotate turns those away first.
  const ULONG dstSize = Pack(bottom - 1, right - 1);
  ULONG* q = pulReserveRing(p, gen2 ? kLoadTextureGen2Words : kLoadTextureGen1Words);
  if (!q) return;
  q = Reg(q, 2492, 0x10000000);
  *q++ = RegisterHeader(1846, 2);
  *q++ = 0;
  *q++ = 0x7FE07FE;
  // The generations take different register runs: ten words from 1806 here, twelve in the other
  // branch. Each header's count must equal its block's length, or the engine reads the following
  // words wrongly.
  if (gen2) {
    q = Reg(q, 2209, 0);
    q = Reg(q, 2080, (ulCap(p, 5) & 0x4000) ? 0x170000 : 0x270000);
    q = Reg(q, 2222, 0);
    const ULONG block[10] = {0x1010,     colour,     offDst,         dstSize, pitchWord,
                             0x1800001E, 0x10000,    0x91000000,     texture | 0xC0, srcWord};
    *q++ = RegisterHeader(1806, 10);
    for (ULONG w : block) *q++ = w;
    q = Reg(q, 2818, 0);
    q = Reg(q, 2092, 0x1100);
    *q++ = RegisterHeader(2082, 2);
    *q++ = 0;
    *q++ = 2;
    *q++ = RegisterHeader(3008, 4);
    *q++ = 0x2800;
    *q++ = 0x11000;
    *q++ = 0x2800;
    *q++ = 0x11000;
  } else {
    const ULONG block[12] = {0x1010,     colour,  offDst,     dstSize,        pitchWord, 0x1800001E,
                             0x20101,    0x91000000, texture | 0xC0, srcWord, 0x2800,    0x500};
    *q++ = RegisterHeader(1806, 12);
    for (ULONG w : block) *q++ = w;
  }
  *q++ = RegisterHeader(1857, 2);
  *q++ = Pack(srcBottom - 1, srcRight - 1);
  *q++ = static_cast<ULONG>(lDeltaSrc) - 32;
  q = Reg(q, 1797, 0x30000);
  *q++ = RegisterHeader(1870, 2);
  *q++ = 0;
  *q++ = mask;
  vCommitRing(p, q);
}

// Draws the target rectangle from three corners, in the order top right, top left, bottom left.
// Each vertex is target x, y and then source u, v, so tex must hold its pairs in that same order,
// as Rotate fills it.
void vRotateDrawQuad(PDEV* p, bool gen2, LONG left, LONG top, LONG right, LONG bottom, const LONG tex[6]) {
  const bool save = p->pvFloatSave && g_cjFloatSave;
  // Kernel code may not disturb the interrupted thread's floating-point registers, so the
  // conversions sit between save and restore. The results are kept as plain ULONG bits, and the
  // ring writes after the restore need no floating point.
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  // Only a right edge of exactly 2048 is replaced; that is the largest edge bRotateEngineReaches
  // lets through.
  const ULONG xr = right == 2048 ? kRightEdge2048 : FloatBits(right);
  const ULONG v[12] = {xr,              FloatBits(top),    FloatBits(tex[0]), FloatBits(tex[1]),
                       FloatBits(left), FloatBits(top),    FloatBits(tex[2]), FloatBits(tex[3]),
                       FloatBits(left), FloatBits(bottom), FloatBits(tex[4]), FloatBits(tex[5])};
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  ULONG* q = pulReserveRing(p, kDrawQuadWords);
  if (!q) return;
  *q++ = 0xC00D2900;
  *q++ = gen2 ? 0 : 0x80;
  *q++ = gen2 ? 0x30038 : (0x30038 | 0x180);
  for (ULONG w : v) *q++ = w;
  q = Reg(q, 3223, 15);
  q = Reg(q, 1480, 0x8000);
  vCommitRing(p, q);
}

// The 3D module's rotation request (its generation draws through the module).
void vRotateVia3DModule(PDEV* p, Turn t, ULONG offDst, ULONG offSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xs, LONG ys,
                 LONG left, LONG top, LONG right, LONG bottom, ULONG flEngine, ULONG cj) {
  const LONG W = right - left, H = bottom - top;
  LONG sw, sh;
  SourceSize(t, W, H, &sw, &sh);
  // A tiled surface's row count is rounded up to a multiple of 8, so 13 rows become 16; a linear
  // one keeps its count. The count reaches only to the rectangle's bottom, not to the surface's
  // full height.
  auto rows = [](LONG b, bool tiled) { return static_cast<ULONG>(tiled ? (b + 7) & ~7 : b); };
  GDI3D_STRETCH_REQUEST r{};
  r.cjSize = GDI3D_STRETCH_REQUEST_SIZE;
  r.src.ulOffset = offSrc;
  // Layout of flEngine as Move packs it: bit 1 source tiled, 2 destination tiled, 4 from the
  // screen, 8 to the screen, then one byte each for the tiled value, the tile mode and the texture
  // format. The tiling bytes describe the screen surface, so they are applied only to the side
  // whose bit is set, and the other side stays linear.
  if (flEngine & 1) {
    r.src.ulTiled = (flEngine >> 8) & 0xFF;
    r.src.ulTileMode = (flEngine >> 16) & 0xFF;
  }
  // The source rectangle takes the swapped sides from SourceSize; a 4 x 2 destination at a quarter
  // turn reads a 2 x 4 source.
  r.src.rcl = RECTL{xs, ys, xs + sw, ys + sh};
  r.src.cxPitch = static_cast<ULONG>(lDeltaSrc) / cj;
  r.src.cyRows = rows(ys + sh, flEngine & 1);
  // Both sides get the one format, that of the screen surface: a turn moves pixels without
  // converting them.
  r.src.ulFormat = flEngine >> 24;
  r.dst.ulOffset = offDst;
  if (flEngine & 2) {
    r.dst.ulTiled = (flEngine >> 8) & 0xFF;
    r.dst.ulTileMode = (flEngine >> 16) & 0xFF;
  }
  r.dst.rcl = RECTL{left, top, right, bottom};
  r.dst.cxPitch = static_cast<ULONG>(lDeltaDst) / cj;
  r.dst.cyRows = rows(bottom, flEngine & 2);
  r.dst.ulFormat = flEngine >> 24;
  r.ulSampling = GDI3D_SAMPLE_NEAREST;
  r.ulVideoBase = ulModuleVideoBase(p);
  // Move sets one of the two direction bits on each engine call; with neither, the request is a
  // plain stretch.
  r.ulDirection = (flEngine & 4) ? GDI3D_DIRECTION_FROM_SCREEN
                  : (flEngine & 8) ? GDI3D_DIRECTION_TO_SCREEN
                                   : GDI3D_DIRECTION_STRETCH;
  r.ulTurn = t == Turn::R90 ? GDI3D_TURN_90 : t == Turn::R180 ? GDI3D_TURN_180 : GDI3D_TURN_270;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  vCall3DStretchBlt(p, &r);
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
}

// Copies pixel by pixel in destination order, so source and destination must not overlap. Pixel
// only fixes the number of bytes moved; the bits are never interpreted. Both pointers are the
// starts of their surfaces, and the rectangles are offsets from them.
template <class Pixel>
void CpuRotate(Turn t, PVOID pvDst, PVOID pvSrc, LONG dDst, LONG dSrc, LONG xs, LONG ys, LONG left, LONG top,
               LONG right, LONG bottom) {
  const LONG W = right - left, H = bottom - top;
  auto* dst = static_cast<BYTE*>(pvDst);
  const auto* src = static_cast<const BYTE*>(pvSrc);
  for (LONG i = 0; i < H; ++i)
    for (LONG j = 0; j < W; ++j) {
      LONG u = 0, v = 0;
      SourceCorner(t, W, H, xs, ys, j, i, &u, &v);  // the pixel's top-left corner maps into its source pixel
      // SourceCorner returns an edge, and on a reversed axis the wanted pixel lies just before
      // that edge. R90 with W = 4 and ys = 0: column 0 gives v = 4 and reads row 3, column 3 gives
      // v = 1 and reads row 0. R90 reverses only v, R270 only u, R180 both.
      const LONG sx = t == Turn::R90 ? u : u - 1, sy = t == Turn::R270 ? v : v - 1;
      std::memcpy(dst + static_cast<ptrdiff_t>(top + i) * dDst + static_cast<ptrdiff_t>(left + j) * sizeof(Pixel),
                  src + static_cast<ptrdiff_t>(sy) * dSrc + static_cast<ptrdiff_t>(sx) * sizeof(Pixel), sizeof(Pixel));
    }
}

// Chooses the path for one turn. With bEngine 0, pvDst and pvSrc are CPU addresses; otherwise they
// carry engine offsets and must never be dereferenced. The module is tried before the register
// path, and a board with neither draws nothing.
template <class Pixel>
void Rotate(Turn t, PDEV* p, PVOID pvDst, PVOID pvSrc, LONG dDst, LONG dSrc, LONG xs, LONG ys, LONG left, LONG top,
            LONG right, LONG bottom, ULONG bEngine, ULONG flEngine) {
  const LONG W = right - left, H = bottom - top;
  if (W <= 0 || H <= 0) return;
  bool gen2 = false;
  if (!bEngine) {
    CpuRotate<Pixel>(t, pvDst, pvSrc, dDst, dSrc, xs, ys, left, top, right, bottom);
    return;
  }
  // Engine offsets: the wrappers hand them over only where an engine path exists.
  const auto offDst = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pvDst));
  const auto offSrc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pvSrc));
  if (ulCap(p, 4) & CAP4_MODULE_3D) {
    vRotateVia3DModule(p, t, offDst, offSrc, dDst, dSrc, xs, ys, left, top, right, bottom, flEngine, sizeof(Pixel));
    return;
  }
  if (!EngineGen(p, &gen2)) return;
  LONG sw, sh;
  SourceSize(t, W, H, &sw, &sh);
  // The texture begins at the source surface's start, so its size runs to the rectangle's far
  // edge: a 30 x 40 source part at (100, 50) needs a 130 x 90 texture. This is why the 2048 limit
  // applies to the edges and not to the extents.
  vRotateLoadTexture(p, gen2, xs + sw, ys + sh, right, bottom, offSrc, offDst, dSrc, dDst, flEngine, 8 * sizeof(Pixel));
  LONG tex[6];
  // Corners in vertex order: top right, top left, bottom left. The turn lies entirely in these
  // coordinates; the target rectangle itself is drawn upright.
  SourceCorner(t, W, H, xs, ys, W, 0, &tex[0], &tex[1]);
  SourceCorner(t, W, H, xs, ys, 0, 0, &tex[2], &tex[3]);
  SourceCorner(t, W, H, xs, ys, 0, H, &tex[4], &tex[5]);
  vRotateDrawQuad(p, gen2, left, top, right, bottom, tex);
}

// The 2D engine's rotate-copy: the CPU reads the upright pixels in the destination's order and sends
// them as host data into the rotated surface, in the surface's own pixel format.
template <class Pixel>
void RotCopy(Turn t, PDEV* p, ALLOC_RECORD* dst, PVOID pvSrc, LONG dSrc, LONG xs, LONG ys, LONG left, LONG top,
             LONG right, LONG bottom) {
  const LONG W = right - left, H = bottom - top;
  if (W <= 0 || H <= 0 || !dst || !pvSrc) return;
  const ULONG cj = sizeof(Pixel);
  // The host-data copy with ROP 0xCC, in the surface's own format: the base word's format bits are kept
  // (ORing in 0x400 or 0x600 by the depth would make a 5-5-5 surface's format field 0x7).
  const ULONG control = (p->ulBltControl & 0xF4CCFFF2) | 0x4CC3002;
  const auto* src = static_cast<const BYTE*>(pvSrc);
  // Same edge-to-pixel step as in CpuRotate, with i the destination row and j its column.
  auto pixel = [&](LONG i, LONG j) {
    LONG u = 0, v = 0;
    SourceCorner(t, W, H, xs, ys, j, i, &u, &v);
    const LONG sx = t == Turn::R90 ? u : u - 1, sy = t == Turn::R270 ? v : v - 1;
    Pixel px;
    std::memcpy(&px, src + static_cast<ptrdiff_t>(sy) * dSrc + static_cast<ptrdiff_t>(sx) * cj, cj);
    return px;
  };
  // One packet of w x h pixels at (x0, y0) of the destination, counted from (j0, i0) of the rectangle.
  auto send = [&](LONG j0, LONG i0, LONG w, LONG h) {
    // Pixels follow each other across rows without padding, and only the packet's end is rounded
    // up to a whole word. Three 16-bpp pixels are 6 bytes and take 2 words. With the 8 words
    // before the data the packet is d + 8 long, and its header counts the d + 7 after itself.
    const ULONG d = (static_cast<ULONG>(w) * static_cast<ULONG>(h) * cj + 3) / 4;
    ULONG* q = pulReserveRing(p, d + 8);
    if (!q) return;
    *q++ = PacketHeader(0x94, d + 7);
    *q++ = control;
    *q++ = dst->ulPitchOffset;
    *q++ = 0;
    *q++ = 0;
    *q++ = Pack(top + i0, left + j0);
    *q++ = Pack(h, w);
    *q++ = d;
    // Clears the last word before the pixels go in, so that padding bytes hold zero rather than
    // old ring contents.
    q[d - 1] = 0;
    auto* out = reinterpret_cast<BYTE*>(q);
    ULONG n = 0;
    for (LONG i = 0; i < h; ++i)
      for (LONG j = 0; j < w; ++j, ++n) {
        const Pixel px = pixel(i0 + i, j0 + j);
        std::memcpy(out + n * cj, &px, cj);
      }
    vCommitRing(p, q + d);
  };
  const ULONG whole = (static_cast<ULONG>(W) * static_cast<ULONG>(H) * cj + 3) / 4;
  // A packet must stay below ulPacketLimit words, its 8 leading words included.
  if (whole + 8 < p->ulPacketLimit) {
    send(0, 0, W, H);
  } else {
    // Row by row; a row longer than a packet holds is cut into pieces that fit.
    if (p->ulPacketLimit <= 9) return;
    // The largest piece has limit - 9 data words, which makes limit - 1 in all. With a limit of
    // 1024 at 16 bpp that is 1015 words, or 2030 pixels.
    const LONG piece = static_cast<LONG>((p->ulPacketLimit - 9) * 4 / cj);
    for (LONG i = 0; i < H; ++i)
      for (LONG j = 0; j < W; j += piece) send(j, i, std::min(piece, W - j), 1);
  }
  vTrackEngineWrite(p, dst);
}

}  // namespace

// The macros below stamp out the routines that fit the PFN_ROTATE_BITMAP and PFN_ROTATE_COPY
// slots. The rotate-copies ignore the destination's CPU address and pitch, because the packet
// names its target through the record's ulPitchOffset.
TQ_BEGIN_NAMES

#define TQ_ROTATE(name, Pixel, turn)                                                                               \
  void name(PDEV* p, PVOID d, PVOID s, LONG dd, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, LONG b,         \
            ULONG bEngine, ULONG flEngine) {                                                                       \
    Rotate<Pixel>(turn, p, d, s, dd, ds, xs, ys, l, t, r, b, bEngine, flEngine);                                   \
  }
TQ_ROTATE(vRotate16Rot90, USHORT, Turn::R90)
TQ_ROTATE(vRotate16Rot180, USHORT, Turn::R180)
TQ_ROTATE(vRotate16Rot270, USHORT, Turn::R270)
TQ_ROTATE(vRotate32Rot90, ULONG, Turn::R90)
TQ_ROTATE(vRotate32Rot180, ULONG, Turn::R180)
TQ_ROTATE(vRotate32Rot270, ULONG, Turn::R270)
#undef TQ_ROTATE

#define TQ_ROTCOPY(name, Pixel, turn)                                                                           \
  void name(PDEV* p, ALLOC_RECORD* dst, PVOID, PVOID s, LONG, LONG ds, LONG xs, LONG ys, LONG l, LONG t, LONG r, \
            LONG b) {                                                                                           \
    RotCopy<Pixel>(turn, p, dst, s, ds, xs, ys, l, t, r, b);                                                     \
  }
TQ_ROTCOPY(vRotCopy16Rot90, USHORT, Turn::R90)
TQ_ROTCOPY(vRotCopy16Rot180, USHORT, Turn::R180)
TQ_ROTCOPY(vRotCopy16Rot270, USHORT, Turn::R270)
TQ_ROTCOPY(vRotCopy32Rot90, ULONG, Turn::R90)
TQ_ROTCOPY(vRotCopy32Rot180, ULONG, Turn::R180)
TQ_ROTCOPY(vRotCopy32Rot270, ULONG, Turn::R270)
#undef TQ_ROTCOPY

BOOL bRotateEngineReaches(PDEV* p, LONG lDeltaA, LONG lDeltaB, const RECTL& rclA, const RECTL& rclB) {
  const ULONG c = ulCap(p, 4);
  if (p->cjPixel != 2 && p->cjPixel != 4) return FALSE;  // 8-bpp pixels are turned by the processor
  if (c & CAP4_MODULE_3D) {
    // This option bit rules out only the module path; boards on the register path do not look at
    // it.
    if (p->aflDriverOptions[0] & MPF0_DISABLE_MMX) return FALSE;
    // No module that can draw now (none bound, or bound without a context): the CPU turns the pixels.
    if (!bModule3DDraws(p, &MODULE3D_RECORD::pfnStretchBlt)) return FALSE;
  } else if (!(c & (CAP4_GEN1 | CAP4_GEN2))) {
    return FALSE;
  }
  // 4096 bytes at 16 bpp and 8192 at 32 bpp. A pitch of exactly 2048 pixels is refused, although a
  // rectangle's edge may be exactly 2048.
  const LONG limit = static_cast<LONG>(p->cjPixel) * 2048;
  if (lDeltaA <= 0 || lDeltaB <= 0 || lDeltaA >= limit || lDeltaB >= limit) return FALSE;
  // A texture or target side reaches at most 2048 pixels from the surface's start.
  for (const RECTL* r : {&rclA, &rclB})
    if (r->left < 0 || r->top < 0 || r->right > static_cast<LONG>(kTextureLimit) ||
        r->bottom > static_cast<LONG>(kTextureLimit))
      return FALSE;
  return TRUE;
}

// An offset of 0 means the engine has no way to address the temporary, and a null record means the
// surface is not in video memory; both leave the work to the CPU.
BOOL bRotateEngineUsable(PDEV* p, ALLOC_RECORD* screen, LONG lDeltaTemp, ULONG offTemp, const RECTL& rclScreen,
                         const RECTL& rclTemp) {
  if (!screen || !offTemp) return FALSE;
  return bRotateEngineReaches(p, static_cast<LONG>(screen->lPitch), lDeltaTemp, rclScreen, rclTemp);
}

namespace {
// Shared body of both directions. prcl is the destination's upright rectangle and pptl the
// source's upright start: to the screen, prcl lies on the surface and pptl in the temporary; from
// the screen it is the other way round. Unusable arguments or an empty slot move nothing, and the
// caller is not told.
void Move(PDEV* p, bool toScreen, const POINTL* pptl, const RECTL* prcl, SURF* ps, LONG lDeltaTemp, PVOID pvTemp,
          ULONG offTemp, BOOL bEngine) {
  if (!p || !pptl || !prcl || !ps || !Ordered(*prcl) || !p->rotation.RectToScreenA) return;
  const PFN_ROTATE_BITMAP turn = toScreen ? pfnRotateToScreen(p) : pfnRotateFromScreen(p);
  if (!turn) return;
  // The upright rectangle of the surface, in screen coordinates.
  RECTL screenRect = toScreen ? *prcl
                              : RECTL{pptl->x, pptl->y, pptl->x + (prcl->right - prcl->left),
                                      pptl->y + (prcl->bottom - prcl->top)};
  // Needs the surface's full upright size, because reversed axes count from the far edge. At
  // rotation 1 on an 800 x 600 surface, the upright rectangle (0, 0)-(10, 20) becomes (580,
  // 0)-(600, 10).
  pfnRectToScreen(p)(ps->cx, ps->cy, &screenRect);
  // A surface without a video-memory record is read through its own pvBits and lDelta and cannot
  // take the engine path.
  const bool video = (ps->flFlags & SURF_DEVICE) && ps->pAlloc;
  ALLOC_RECORD* a = video ? ps->pAlloc : nullptr;
  // The temporary's rectangle as the routine reads or writes it.
  const RECTL tempRect = toScreen ? RECTL{pptl->x, pptl->y, pptl->x + (prcl->right - prcl->left),
                                          pptl->y + (prcl->bottom - prcl->top)}
                                  : *prcl;
  const LONG screenPitch = a ? static_cast<LONG>(a->lPitch) : static_cast<LONG>(ps->lDelta);
  if (bEngine && a && bRotateEngineUsable(p, a, lDeltaTemp, offTemp, screenRect, tempRect)) {
    // The tiling bit follows the screen surface's role: destination (2) when writing to it, source
    // (1) when reading from it. The temporary is passed as linear.
    ULONG fl = (a->flFlags & ALLOC_TILED_1) ? (toScreen ? 2u : 1u) : 0u;
    fl |= toScreen ? 8u : 4u;
    if (ulCap(p, 4) & CAP4_MODULE_3D)
      fl |= (bSurfaceTiled(a) ? 1u : 0u) << 8 | ulSurfaceTileMode(a) << 16 | (TextureFormat(p, a) & 0xFF) << 24;
    // Offsets travel in the routine's pointer parameters; the bEngine argument of 1 tells it not
    // to treat them as addresses.
    const auto screenOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(EngineOffset(p, a)));
    const auto tempOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(offTemp));
    if (toScreen) {
      turn(p, screenOff, tempOff, screenPitch, lDeltaTemp, pptl->x, pptl->y, screenRect.left, screenRect.top,
           screenRect.right, screenRect.bottom, 1, fl);
      // The written side is tracked: the surface here, the temporary in the other branch.
      vTrackEngineWrite(p, a);
    } else {
      turn(p, tempOff, screenOff, lDeltaTemp, screenPitch, screenRect.left, screenRect.top, prcl->left, prcl->top,
           prcl->right, prcl->bottom, 1, fl);
      if (p->pRotateTempSurf) vTrackEngineWrite(p, p->pRotateTempSurf);
    }
    // The engine path does not wait for completion. A caller that goes on to touch the temporary
    // with the CPU must idle the engine first, as FromScreen does.
    return;
  }
  PVOID screen = a ? a->pvCpu : ps->pvBits;
  if (!screen || !pvTemp) return;
  // Earlier engine commands may still be writing this video memory, so the CPU waits before it
  // reads or writes there.
  if (a) vWaitEngineIdle(p);
  if (toScreen)
    turn(p, screen, pvTemp, screenPitch, lDeltaTemp, pptl->x, pptl->y, screenRect.left, screenRect.top,
         screenRect.right, screenRect.bottom, 0, 0);
  else
    turn(p, pvTemp, screen, lDeltaTemp, screenPitch, screenRect.left, screenRect.top, prcl->left, prcl->top,
         prcl->right, prcl->bottom, 0, 0);
}
}  // namespace

// The temporary's pixels outside prclUpright are left as they were.
void vRotateRectFromScreen(PDEV* p, const POINTL* pptlScreen, const RECTL* prclUpright, SURF* psurf, LONG lDeltaTemp,
                           PVOID pvTemp, ULONG offTemp, BOOL bEngine) {
  Move(p, false, pptlScreen, prclUpright, psurf, lDeltaTemp, pvTemp, offTemp, bEngine);
}

void vRotateRectToScreen(PDEV* p, const POINTL* pptlTemp, const RECTL* prclUpright, SURF* psurf, LONG lDeltaTemp,
                         PVOID pvTemp, ULONG offTemp, BOOL bEngine) {
  Move(p, true, pptlTemp, prclUpright, psurf, lDeltaTemp, pvTemp, offTemp, bEngine);
}

TQ_END_NAMES
