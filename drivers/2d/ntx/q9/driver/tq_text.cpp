// Text: the monochrome glyph cache of each font (trimmed glyphs packed as one bit stream, in sorted
// buckets ended by a sentinel), and DrvTextOut: the opaque rectangle, the glyph set-up, the three glyph
// routines (cached, cached under a clip, uncached) and the engine fall-back.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tq_aacache.h"
#include "tq_blt.h"
#include "tq_shadow.h"
#include "tq_drawcalls.h"
#include "tq_text.h"
#include "tq_oglclient.h"
#include "tq_rotdraw.h"
#include "tq_rotate.h"

namespace {

constexpr ULONG kTagCache = TAG_CACHE;
constexpr ULONG kBlockData = 8092;
constexpr ULONG kSentinel = 0xFFFFFFFF;
constexpr LONG kCacheMax = 64;
constexpr ULONG kBitPacked = 0x03000000, kBytePadded = 0x04000000;
constexpr ULONG kTextOpFill = 0x9A, kTextOpHostData = 0x94, kOpHostMore = 0x19, kOpScissor = 0x1E;
constexpr ULONG kSetupPayload = 9, kSetupWords = 1 + kSetupPayload, kScissorWords = 3;
constexpr LONG kGlyphLimit = 0x1FFF;
constexpr ULONG kMaxExtraRects = 64;  // underline and strike-out rectangles of one call

ULONG PackText(LONG hi, LONG lo) { return (static_cast<ULONG>(hi) << 16) | (static_cast<ULONG>(lo) & 0xFFFF); }

// A turned target drawn by the engine in the screen's orientation: rectangles go through the transform
// (the surface's upright size), glyph bits are turned into the packets.
struct TextTurn {
  PFN_RECT_TRANSFORM pfnToScreen;
  PFN_ROTATE_MONO pfnMono;
  LONG cx, cy;  // the surface's upright size
  RECTL ToScreen(const RECTL& r) const {
    RECTL t = r;
    pfnToScreen(cx, cy, &t);
    return t;
  }
};

}  // namespace

TQ_BEGIN_NAMES

struct GLYPH_ENTRY {
  GLYPH_ENTRY* pNext;
  ULONG hg;
  LONG x;  // glyph origin + trimmed left
  LONG y;  // glyph origin + trimmed top
  ULONG cx;
  ULONG cy;
  ULONG ulSize;  // height << 16 | width
  ULONG cWords;
  ULONG aul[1];  // the bits, then one spare word
};

struct GLYPH_BLOCK {
  PDEV* ppdev;
  GLYPH_BLOCK* pNext;
  alignas(8) BYTE aj[kBlockData];
};

struct GLYPH_CACHE {
  PDEV* ppdev;
  GLYPH_BLOCK* pBlocks;
  BYTE* pCursor;
  GLYPH_ENTRY* apBucket[256];
  GLYPH_ENTRY sentinel;
  ULONG ulSentinelSpare;
  ULONG cjLeft;
};

GLYPH_CACHE* pAllocGlyphCache(PDEV* ppdev) {
  auto* c = static_cast<GLYPH_CACHE*>(pvAllocDriverMem(ppdev, sizeof(GLYPH_CACHE), kTagCache));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof *c);
  c->ppdev = ppdev;
  c->sentinel.hg = kSentinel;
  for (GLYPH_ENTRY*& b : c->apBucket) b = &c->sentinel;
  vRegisterConsumer(c, sizeof *c);
  return c;
}

void vFreeGlyphCache(GLYPH_CACHE* c) {
  if (!c) return;
  vUnregisterConsumer(c);
  PDEV* p = c->ppdev;
  for (GLYPH_BLOCK* b = c->pBlocks; b;) {
    GLYPH_BLOCK* next = b->pNext;
    vFreeDriverMem(p, b, kTagCache);
    b = next;
  }
  vFreeDriverMem(p, c, kTagCache);
}

// The entry of `hg`, the sentinel when there is none.
GLYPH_ENTRY* pFindMonoGlyph(GLYPH_CACHE* c, HGLYPH hg) {
  GLYPH_ENTRY* e = c->apBucket[hg & 0xFF];
  while (e->hg < hg) e = e->pNext;
  return e->hg == hg ? e : &c->sentinel;
}

// The entry keeps the trimmed glyph upright (size word height << 16 | width); on a turned screen the glyph
// output turns its bits into the packet as it sends them, so one cache serves a font on every display of the
// device whatever its rotation, also across a rotation change while the font lives.
GLYPH_ENTRY* pCacheMonoGlyph(PDEV* ppdev, GLYPH_CACHE* c, const GLYPHPOS* pgp) {
  const GLYPHBITS* gb = pgp->pgdf->pgb;
  const LONG cx = gb->sizlBitmap.cx, cy = gb->sizlBitmap.cy;
  const LONG rowBytes = (cx + 7) / 8;
  auto bit = [&](LONG x, LONG y) { return (gb->aj[y * rowBytes + x / 8] >> (7 - x % 8)) & 1; };
  LONG top = cy, bottom = 0, left = cx, right = 0;
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x)
      if (bit(x, y)) {
        if (y < top) top = y;
        bottom = y + 1;
        if (x < left) left = x;
        if (x + 1 > right) right = x + 1;
      }
  const LONG w = bottom > top ? right - left : 0, h = bottom > top ? bottom - top : 0;
  const ULONG n = static_cast<ULONG>(w * h + 31) >> 5;
  const ULONG size = static_cast<ULONG>(offsetof(GLYPH_ENTRY, aul)) + 4 * n + 4;
  const ULONG aligned = (size + 7) & ~7u;
  if (aligned > kBlockData) return nullptr;
  if (c->cjLeft < aligned) {
    auto* b = static_cast<GLYPH_BLOCK*>(pvAllocDriverMem(ppdev, sizeof(GLYPH_BLOCK), kTagCache));
    if (!b) return nullptr;
    std::memset(b, 0, sizeof *b);
    b->ppdev = ppdev;
    b->pNext = c->pBlocks;
    c->pBlocks = b;
    c->pCursor = b->aj;
    c->cjLeft = kBlockData;
  }
  auto* e = reinterpret_cast<GLYPH_ENTRY*>(c->pCursor);
  c->pCursor += aligned;
  c->cjLeft -= aligned;
  std::memset(e, 0, size);
  e->hg = static_cast<ULONG>(pgp->hg);
  GLYPH_ENTRY** link = &c->apBucket[pgp->hg & 0xFF];
  while ((*link)->hg < e->hg) link = &(*link)->pNext;
  e->pNext = *link;
  *link = e;
  e->x = gb->ptlOrigin.x + (h ? left : 0);
  e->y = gb->ptlOrigin.y + (h ? top : 0);
  e->cx = static_cast<ULONG>(w);
  e->cy = static_cast<ULONG>(h);
  e->ulSize = (static_cast<ULONG>(h) << 16) | static_cast<ULONG>(w);
  e->cWords = n;
  auto* out = reinterpret_cast<BYTE*>(e->aul);
  ULONG k = 0;
  for (LONG y = top; y < top + h; ++y)
    for (LONG x = left; x < left + w; ++x, ++k)
      if (bit(x, y)) out[k / 8] |= static_cast<BYTE>(0x80 >> (k % 8));
  return e;
}

TQ_END_NAMES

namespace {

// A run of glyph packets sharing reservations. Each reservation opens with the set-up packet and, under a
// clip rectangle, the scissor: the other head may have drawn between two reservations and left its own.
struct GlyphStream {
  PDEV* p;
  ULONG setup[kSetupPayload];
  // A surface in the second tiling mode: its tiling register follows every set-up, ahead of the glyphs.
  const ALLOC_RECORD* tiling = nullptr;
  bool clipped = false;
  RECTL scissor{};
  ULONG* start = nullptr;
  ULONG* cur = nullptr;
  ULONG* end = nullptr;
  bool wrote = false;

  ULONG Prefix() const { return kSetupWords + (clipped ? kScissorWords : 0); }
  ULONG Room() const { return p->ulPacketLimit > Prefix() ? p->ulPacketLimit - Prefix() : 0; }
  void Close() {
    if (!start) return;
    if (wrote)
      vCommitRing(p, cur);
    else
      vDiscardRing(p);
    start = cur = end = nullptr;
    wrote = false;
  }
  void SetScissor(const RECTL* r) {
    Close();
    clipped = r != nullptr;
    if (r) scissor = *r;
  }
  // Room for `words` more (a glyph packet); `toGo` glyphs sizes the reservation.
  ULONG* Need(ULONG words, ULONG toGo) {
    if (start && static_cast<ULONG>(end - cur) >= words) return cur;
    Close();
    ULONG n = 8 * toGo + Prefix();
    if (n < 256) n = 256;
    if (n > p->ulPacketLimit) n = p->ulPacketLimit;
    if (n < Prefix() + words) n = Prefix() + words;  // callers keep words within Room()
    start = cur = pulReserveRing(p, n);
    end = start + n;
    *cur++ = PacketHeader(kTextOpHostData, kSetupPayload);
    for (ULONG w : setup) *cur++ = w;
    if (tiling) {
      // The set-up goes first, then the register (its own reservation), then the scissor and the glyphs in
      // a new one.
      vCommitRing(p, cur);
      vEmitSurfaceTiling(p, tiling);
      n -= kSetupWords;
      start = cur = pulReserveRing(p, n);
      end = start + n;
    }
    if (clipped) {
      *cur++ = PacketHeader(kOpScissor, 2);
      *cur++ = PackText(scissor.top, scissor.left);
      *cur++ = PackText(scissor.bottom, scissor.right);
    }
    return cur;
  }
  void Glyph(LONG x, LONG y, ULONG sizeWord, const void* bits, ULONG cBytes, ULONG toGo) {
    const ULONG n = (cBytes + 3) / 4;
    ULONG* q = Need(n + 3, toGo);
    *q++ = PacketHeader(kOpHostMore, n + 2);
    *q++ = PackText(y, x);
    *q++ = sizeWord;
    if (n) q[n - 1] = 0;
    std::memcpy(q, bits, cBytes);
    cur = q + n;
    wrote = true;
  }
  // A glyph of upright rectangle g on a turned target: its bits (rows of g's width, `srcPitch` bytes
  // apart; 0: one continuous stream) turned into one bit-packed packet at the turned rectangle.
  void Turned(const TextTurn& t, const RECTL& g, const BYTE* bits, LONG srcPitch, ULONG toGo) {
    const RECTL s = t.ToScreen(g);
    const LONG W = s.right - s.left, H = s.bottom - s.top;
    const ULONG n = static_cast<ULONG>((static_cast<ULONGLONG>(W) * static_cast<ULONGLONG>(H) + 7) / 8 + 3) / 4;
    ULONG* q = Need(n + 3, toGo);
    *q++ = PacketHeader(kOpHostMore, n + 2);
    *q++ = PackText(s.top, s.left);
    *q++ = (static_cast<ULONG>(H) << 16) | static_cast<ULONG>(W);
    std::memset(q, 0, 4 * static_cast<size_t>(n));
    t.pfnMono(p, reinterpret_cast<BYTE*>(q), bits, 0, srcPitch, 0, 0, 0, 0, W, H);
    cur = q + n;
    wrote = true;
  }
  // A glyph from its own bits: whole when it fits one packet, else one packet per row.
  void Uncached(LONG x, LONG y, const GLYPHBITS* gb, ULONG toGo) {
    const ULONG cx = static_cast<ULONG>(gb->sizlBitmap.cx), cy = static_cast<ULONG>(gb->sizlBitmap.cy);
    const ULONG rowBytes = (cx + 7) / 8;
    const ULONG n = (rowBytes * cy + 3) / 4;
    if (n + 3 <= Room()) {
      Glyph(x, y, (cy << 16) | ((cx + 7) & 0xFFF8), gb->aj, rowBytes * cy, toGo);
      return;
    }
    for (ULONG row = 0; row < cy; ++row)
      Glyph(x, y + static_cast<LONG>(row), 0x10000 | ((rowBytes & 0x1FFF) << 3), gb->aj + row * rowBytes, rowBytes,
            toGo);
  }
};

struct TextCall;
// A glyph output routine: one batch of glyphs under one clip rectangle (null: the set-up's full scissor).
using GLYPH_OUT = BOOL (*)(TextCall& t, GlyphStream& gs, GLYPHPOS* pgp, ULONG c, const RECTL* clip);

struct TextCall {
  PDEV* p;
  SURF* s;
  STROBJ* pstro;
  CLIPOBJ* pco;
  GLYPH_CACHE* cache;
  GLYPH_OUT routine;
  const TextTurn* turn;  // null: an upright target
};

// Calls f(glyph positions, count) for each batch of the string.
template <class F>
void ForBatches(STROBJ* pstro, F&& f) {
  if (pstro->pgp) {
    if (pstro->cGlyphs) f(pstro->pgp, pstro->cGlyphs);
    return;
  }
  STROBJ_vEnumStart(pstro);
  BOOL more;
  do {
    ULONG c = 0;
    GLYPHPOS* pgp = nullptr;
    more = STROBJ_bEnum(pstro, &c, &pgp);
    if (c && pgp) f(pgp, c);
  } while (more);
}

POINTL Position(const STROBJ* pstro, const GLYPHPOS* pgp, ULONG i) {
  if (!pstro->ulCharInc) return pgp[i].ptl;
  return {pgp[0].ptl.x + static_cast<LONG>(i * pstro->ulCharInc), pgp[0].ptl.y};
}

// A glyph's own bits (byte-padded rows) at (x, y) on a turned target.
void UprightGlyph(TextCall& t, GlyphStream& gs, LONG x, LONG y, const GLYPHBITS* gb, ULONG toGo) {
  const RECTL g{x, y, x + gb->sizlBitmap.cx, y + gb->sizlBitmap.cy};
  gs.Turned(*t.turn, g, gb->aj, (gb->sizlBitmap.cx + 7) / 8, toGo);
}

// A glyph from its own bits (byte-padded rows) at its position, unless it is empty or misses the clip.
void OwnBits(TextCall& t, GlyphStream& gs, POINTL pos, const GLYPHBITS* gb, const RECTL* clip, ULONG toGo) {
  if (gb->sizlBitmap.cx <= 0 || gb->sizlBitmap.cy <= 0) return;
  const RECTL g{pos.x + gb->ptlOrigin.x, pos.y + gb->ptlOrigin.y,
                pos.x + gb->ptlOrigin.x + ((gb->sizlBitmap.cx + 7) & ~7), pos.y + gb->ptlOrigin.y + gb->sizlBitmap.cy};
  if (clip && !bRectsMeet(g, *clip)) return;
  if (t.turn) {
    UprightGlyph(t, gs, g.left, g.top, gb, toGo);
    return;
  }
  gs.Uncached(g.left, g.top, gb, toGo);
}

// Glyph i of the batch through the font's cache, inserted on a miss; its own bits when it cannot be
// cached (no memory, or a handle equal to the buckets' end marker's: it would find the marker and draw
// blank, so it is drawn from its bits instead).
void CachedGlyph(TextCall& t, GlyphStream& gs, GLYPHPOS* pgp, ULONG i, ULONG c, const RECTL* clip) {
  const POINTL pos = Position(t.pstro, pgp, i);
  const GLYPHBITS* gb = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
  if (!gb) return;
  GLYPH_ENTRY* e = pFindMonoGlyph(t.cache, pgp[i].hg);
  if (e == &t.cache->sentinel && pgp[i].hg != kSentinel) {
    e = pCacheMonoGlyph(t.p, t.cache, &pgp[i]);
    if (!e) e = &t.cache->sentinel;
  }
  if (e == &t.cache->sentinel) {
    OwnBits(t, gs, pos, gb, clip, c - i);
    return;
  }
  if (e->cx == 0) return;  // blank
  const RECTL g{pos.x + e->x, pos.y + e->y, pos.x + e->x + static_cast<LONG>(e->cx),
                pos.y + e->y + static_cast<LONG>(e->cy)};
  if (clip && !bRectsMeet(g, *clip)) return;
  if (t.turn) {  // the trimmed bits, one stream of rows e->cx wide
    gs.Turned(*t.turn, g, reinterpret_cast<const BYTE*>(e->aul), 0, c - i);
    return;
  }
  if (e->cWords + 3 > gs.Room()) {
    gs.Uncached(pos.x + gb->ptlOrigin.x, pos.y + gb->ptlOrigin.y, gb, c - i);
    return;
  }
  gs.Glyph(g.left, g.top, e->ulSize, e->aul, e->cWords * 4, c - i);
}

// Cached glyphs under the trivial clip of an upright target: the set-up's full scissor holds them.
BOOL bGlyphOutCached(TextCall& t, GlyphStream& gs, GLYPHPOS* pgp, ULONG c, const RECTL*) {
  for (ULONG i = 0; i < c; ++i) CachedGlyph(t, gs, pgp, i, c, nullptr);
  return TRUE;
}

// Cached glyphs under one clip rectangle: a glyph that misses it is skipped.
BOOL bGlyphOutCachedClipped(TextCall& t, GlyphStream& gs, GLYPHPOS* pgp, ULONG c, const RECTL* clip) {
  for (ULONG i = 0; i < c; ++i) CachedGlyph(t, gs, pgp, i, c, clip);
  return TRUE;
}

// Every glyph from its own bits, under any clip.
BOOL bGlyphOutUncached(TextCall& t, GlyphStream& gs, GLYPHPOS* pgp, ULONG c, const RECTL* clip) {
  for (ULONG i = 0; i < c; ++i) {
    const GLYPHBITS* gb = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
    if (gb) OwnBits(t, gs, Position(t.pstro, pgp, i), gb, clip, c - i);
  }
  return TRUE;
}

// On a turned target each piece is held to the surface and turned.
void OpaqueRect(PDEV* p, SURF* s, const RECTL& r0, CLIPOBJ* pco, ULONG colour, const TextTurn* turn) {
  const ULONG control = (p->ulBltControl & ~0x20u) | 0xF00002;
  const ULONG po = s->pAlloc->ulPitchOffset;
  auto toScreen = [&](RECTL* r) {
    if (!turn) return true;
    const RECTL whole{0, 0, turn->cx, turn->cy};
    RECTL held;
    if (!bIntersectRect(r, &whole, &held)) return false;
    *r = turn->ToScreen(held);
    return true;
  };
  if (!pco || pco->iDComplexity != DC_COMPLEX) {
    RECTL r = r0;
    if (pco && pco->iDComplexity == DC_RECT && !bIntersectRect(&r0, &pco->rclBounds, &r)) return;
    if (r.left >= r.right || r.top >= r.bottom) return;
    if (!toScreen(&r)) return;
    ULONG* q = pulReserveRing(p, 6);
    *q++ = PacketHeader(kTextOpFill, 5);
    *q++ = control;
    *q++ = po;
    *q++ = colour;
    *q++ = PackText(r.left, r.top);
    *q++ = PackText(r.right - r.left, r.bottom - r.top);
    vCommitRing(p, q);
    return;
  }
  const ULONG fixed[3] = {control, po, colour};
  RECT_BATCH b;
  vBatchBegin(&b, p, kTextOpFill, fixed, 3);
  vWalkClip(pco, nullptr, CD_ANY, nullptr, [&](const RECTL& c) {
    RECTL r;
    if (!bIntersectRect(&r0, &c, &r) || !toScreen(&r)) return;
    const ULONG d[2] = {PackText(r.left, r.top), PackText(r.right - r.left, r.bottom - r.top)};
    vBatchAdd(&b, d, 2);
  });
  vBatchEnd(&b);
}

// Every glyph of the string has a size the packets can carry: at worst one row a packet, behind the set-up
// and the scissor, within the packet limit.
bool GlyphsSane(const PDEV* p, STROBJ* pstro, bool turned) {
  bool ok = true;
  ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) {
    for (ULONG i = 0; i < c; ++i) {
      const GLYPHBITS* gb = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
      if (!gb) continue;
      const LONG cx = gb->sizlBitmap.cx, cy = gb->sizlBitmap.cy;
      if (cx < 0 || cy < 0 || cx > kGlyphLimit || cy > kGlyphLimit)
        ok = false;
      else if (kSetupWords + kScissorWords + 3 + static_cast<ULONG>((cx + 7) / 8 + 3) / 4 > p->ulPacketLimit)
        ok = false;
      // A turned glyph cannot go row by row: the whole of it must fit one packet.
      else if (turned && kSetupWords + kScissorWords + 3 +
                                 ((static_cast<ULONGLONG>(cx) * static_cast<ULONGLONG>(cy) + 7) / 8 + 3) / 4 >
                             p->ulPacketLimit)
        ok = false;
      const LONG ox = gb->ptlOrigin.x, oy = gb->ptlOrigin.y;
      if (ox < -COORD_LIMIT || ox > COORD_LIMIT || oy < -COORD_LIMIT || oy > COORD_LIMIT) ok = false;
    }
  });
  return ok;
}

BOOL EngineText(PDEV* p, SURF* s, SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  SURFOBJ* punt = psoPresent(p, pso, p->psoPunt);
  if (!punt) return FALSE;
  vTileBracketAdd(p, s->pAlloc);
  vWaitEngineIdle(p);
  const BOOL ok = EngTextOut(punt, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  vTileBracketRelease(p);
  return ok;
}

// What a text call may touch: the opaque rectangle, else the string's background box, together with every
// glyph's box (a glyph's ink may reach past the box: past its advance, above its ascent) and the underline
// and strike-out rectangles (at most 64, ended by an empty one).
RECTL TextArea(STROBJ* pstro, const RECTL* prclExtra, const RECTL* prclOpaque) {
  RECTL drawn = prclOpaque ? rclOrdered(*prclOpaque) : pstro->rclBkGround;
  auto add = [&](const RECTL& r) { drawn = rclUnion(drawn, r); };
  const auto far = [](LONG v) { return v < -0x1000000 || v > 0x1000000; };
  ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) {
    for (ULONG i = 0; i < c; ++i) {
      const GLYPHBITS* gb = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
      if (!gb || gb->sizlBitmap.cx <= 0 || gb->sizlBitmap.cy <= 0 || far(gb->sizlBitmap.cx) ||
          far(gb->sizlBitmap.cy) || far(gb->ptlOrigin.x) || far(gb->ptlOrigin.y))
        continue;  // the sums below stay well inside 32 bits
      const POINTL at = Position(pstro, pgp, i);
      if (far(at.x) || far(at.y)) continue;
      const LONG x = at.x + gb->ptlOrigin.x, y = at.y + gb->ptlOrigin.y;
      add(RECTL{x, y, x + gb->sizlBitmap.cx, y + gb->sizlBitmap.cy});
    }
  });
  for (ULONG i = 0; prclExtra && i < kMaxExtraRects; ++i) {
    const RECTL& r = prclExtra[i];
    if (!r.left && !r.top && !r.right && !r.bottom) break;
    add(rclOrdered(r));
  }
  return drawn;
}

// A turned target through upright temporaries and the engine's renderer: only what the call may touch is
// turned into the temporary and back, and an opaque box the engine fills whole (no complex clip, every
// glyph and line inside it) is not read from the screen first.
BOOL RotatedText(PDEV* p, SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                 RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  const RECTL area = TextArea(pstro, prclExtra, prclOpaque);
  const SURF* s = reinterpret_cast<const SURF*>(pso->dhsurf);
  const RECTL whole{0, 0, s ? s->cx : 0, s ? s->cy : 0};
  RECTL held;
  if (!bIntersectRect(&area, &whole, &held)) return TRUE;  // nothing of it lies on the surface
  bool overwritten = false;
  if (prclOpaque && (!pco || pco->iDComplexity != DC_COMPLEX)) {
    const RECTL box = rclOrdered(*prclOpaque);
    overwritten = area.left == box.left && area.top == box.top && area.right == box.right && area.bottom == box.bottom;
  }
  STROBJ_vEnumStart(pstro);
  return bDrawRotated(
      p, pso, &area, pco, nullptr, nullptr,
      [&](SURFOBJ* t, SURFOBJ*) {
        return EngTextOut(t, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
      },
      overwritten ? ROTDRAW_TRG_OVERWRITTEN : 0);
}

BOOL TextOut(PDEV* p, SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
             BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix, const TextTurn* turn) {
  auto* s = reinterpret_cast<SURF*>(pso->dhsurf);
  if (!s) return EngTextOut(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  if (!(s->flFlags & SURF_DEVICE) || !s->pAlloc) {
    SURFOBJ* punt = psoPresent(p, pso, p->psoPunt);
    if (!punt) return FALSE;
    return EngTextOut(punt, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  }
  if (!(p->flStatus & PDEV_HW_USABLE)) return FALSE;
  auto fallBack = [&] {
    if (turn) return RotatedText(p, pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
    return EngineText(p, s, pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  };
  const ULONG opt = p->aflDriverOptions[0];
  const ULONG fl = s->pAlloc->flFlags;
  if ((opt & (MPF0_DISABLE_DRV_TEXTOUT | OPT1_DRIVER_NO_BLT)) || ((fl & ALLOC_ROTATED) && !turn)) return fallBack();
  // On a turned target the opaque rectangle by gradient draws upright, and an OpenGL session's flip surface
  // is the temporaries' matter. 16-level glyphs are blended in the screen's orientation by the CPU renderer
  // (the engine's renderers refuse turned targets).
  if (turn && ((prclOpaque && (fl & ALLOC_TILED_2B)) || bSessionFlipActive(p, pso))) return fallBack();
  if ((fl & ALLOC_OUTSIDE_LOCAL) && !(p->pAdapter && (p->pAdapter->ulBusFlags & 0x100))) return fallBack();
  // An OpenGL session's flip surface gets the text too, unless it lies wholly inside the session's region.
  if (bSessionFlipActive(p, pso) && !bClipMeetsSessionRegions(p, prclOpaque ? prclOpaque : &pstro->rclBkGround, pco)) {
    vWaitEngineIdle(p);
    EngTextOut(p->psoSessionFlip, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
    STROBJ_vEnumStart(pstro);
  }
  // What the packets do not draw: underlines and strike-outs, mixes other than a plain copy, brushes that
  // are not one colour, 16-level glyphs (their renderers are not offered), places past the engine's range.
  if (prclExtra || (mix & 0xFF) != R2_COPYPEN || !pboFore || pboFore->iSolidColor == 0xFFFFFFFF) return fallBack();
  if (prclOpaque && (!pboOpaque || pboOpaque->iSolidColor == 0xFFFFFFFF || !bRectInEngineRange(*prclOpaque)))
    return fallBack();
  if (!pfo || !bRectInEngineRange(pstro->rclBkGround)) return fallBack();
  const bool gray = pfo->flFontType & FO_GRAY16;
  auto aaText = SlotAs<PFN_AA_TEXT_OUT>(p->aaText.TextOutGlyphs);
  if (gray && (!aaText || !p->pAATextContext || (p->cjPixel != 2 && p->cjPixel != 4))) return fallBack();
  if (!GlyphsSane(p, pstro, turn && !gray)) return fallBack();
  if (prclOpaque && pco && pco->iDComplexity == DC_COMPLEX && ulBatchLimit(p) < 1 + 3 + 2 + 3) return fallBack();

  if (prclOpaque && (fl & ALLOC_TILED_2B)) {
    // The 2D engine does not fill this tiling: the opaque rectangle is a one-colour gradient.
    if (!bOpaqueRectByGradient(p, pso, pco, prclOpaque, pboOpaque->iSolidColor)) return fallBack();
  } else if (prclOpaque) {
    OpaqueRect(p, s, *prclOpaque, pco, pboOpaque->iSolidColor, turn);
  }

  if (gray) {
    // 16-level glyphs: the renderer in the slot, the CPU when it refuses.
    const ULONG back = prclOpaque ? pboOpaque->iSolidColor : 0xFFFFFFFF;
    const BOOL transparent = prclOpaque ? FALSE : TRUE;
    ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) {
      if (!aaText(p, s->pAlloc, pgp, pco, pstro, c, back, pboFore->iSolidColor, transparent, pso, pfo))
        bTextOutAACpu(p, s->pAlloc, pgp, pco, pstro, c, back, pboFore->iSolidColor, transparent, pso, pfo);
    });
    // The opaque rectangle, and the renderers that hand their glyphs to the engine or the module, wrote it.
    vTrackEngineWrite(p, s->pAlloc);
    p->bLastBltValid = FALSE;
    return TRUE;
  }

  TextCall t{p, s, pstro, pco, nullptr, &bGlyphOutUncached, turn};
  const bool big = pfo->cxMax > static_cast<ULONG>(kCacheMax) ||
                   pstro->rclBkGround.bottom - pstro->rclBkGround.top > kCacheMax || (opt & MPF0_DISABLE_GLYPHCACHE);
  ULONG format = turn ? kBitPacked : kBytePadded;
  if (!big) {
    auto* cache = static_cast<GLYPH_CACHE*>(pfo->pvConsumer);
    if (cache && !bLiveConsumer(cache)) cache = nullptr;  // gone with its device: not read
    if (!cache || cache->ppdev != p) {
      if (cache) vFreeGlyphCache(cache);  // a cache of another device's record: rebuilt for this one
      pfo->pvConsumer = cache = pAllocGlyphCache(p);
    }
    if (cache) {
      t.cache = cache;
      format = kBitPacked;
      // A turned target holds its glyphs to the surface's rectangle: that is a clip even when the call's
      // is trivial.
      t.routine = (!pco || pco->iDComplexity == DC_TRIVIAL) && !turn ? &bGlyphOutCached : &bGlyphOutCachedClipped;
    }
  }
  GlyphStream gs{p, {}};
  if (s->pAlloc->flFlags & ALLOC_TILED_2B) gs.tiling = s->pAlloc;
  const ULONG clipMax = p->ulClipMax ? p->ulClipMax : 0x1FFF1FFF;
  const ULONG setup[kSetupPayload] = {(p->ulBltControl & 0xF8FFDFFF) | 0xCC1002 | format | 8,
                                      s->pAlloc->ulPitchOffset,
                                      0,
                                      clipMax,
                                      pboFore->iSolidColor,
                                      0,
                                      0,
                                      0,
                                      0};
  std::memcpy(gs.setup, setup, sizeof setup);
  if (turn) {
    // Every rectangle, the whole surface for a trivial clip, held to the surface: the scissor is its turn.
    const RECTL whole{0, 0, turn->cx, turn->cy};
    auto under = [&](const RECTL& r) {
      RECTL held;
      if (!bIntersectRect(&r, &whole, &held)) return;
      const RECTL scissor = turn->ToScreen(held);
      gs.SetScissor(&scissor);
      ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) { t.routine(t, gs, pgp, c, &held); });
    };
    if (!pco || pco->iDComplexity == DC_TRIVIAL)
      under(whole);
    else
      vWalkClip(pco, nullptr, CD_ANY, nullptr, under);
  } else if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    gs.SetScissor(nullptr);
    ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) { t.routine(t, gs, pgp, c, nullptr); });
  } else {
    // Each glyph is tested against each rectangle: a glyph's ink may reach past the string's background box
    // (italic tails, negative bearings), so a rectangle that misses the box can still hold ink.
    vWalkClip(pco, nullptr, CD_ANY, nullptr, [&](const RECTL& r) {
      gs.SetScissor(&r);
      ForBatches(pstro, [&](GLYPHPOS* pgp, ULONG c) { t.routine(t, gs, pgp, c, &r); });
    });
  }
  gs.Close();
  vTrackEngineWrite(p, s->pAlloc);
  p->bLastBltValid = FALSE;
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p || !pstro) return FALSE;
  // The opaque rectangle is the one between its two corners, whichever way they come (the engine's
  // renderer takes it so).
  RECTL opaque;
  if (prclOpaque) {
    opaque = rclOrdered(*prclOpaque);
    prclOpaque = &opaque;
  }
  const LIGHT_STATE st = bBeginLightOp(L_TEXT_OUT);
  BOOL ok;
  if (!bRotatedSurface(pso)) {
    ok = TextOut(p, pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix, nullptr);
  } else if (auto* s = reinterpret_cast<SURF*>(pso->dhsurf); bTurnedForEngine(p, s) && p->rotation.RectToScreenA &&
                                                             p->rotation.RotateMono && (p->flStatus & PDEV_HW_USABLE)) {
    // A turned surface of this display: the engine draws the text in the screen's orientation.
    const TextTurn turn{pfnRectToScreen(p), pfnRotateMono(p), s->cx, s->cy};
    ok = TextOut(p, pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix, &turn);
  } else {
    ok = RotatedText(p, pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
  }
  if (ok && (p->flOrientation & ORIENT_SHADOW_ON)) {
    // The shadow's update takes everything the call may have touched.
    const RECTL drawn = TextArea(pstro, prclExtra, prclOpaque);
    vNoteDrawn(p, pso, &drawn);
  }
  vEndLightOp(L_TEXT_OUT, st);
  return ok;
}

void DrvDestroyFont(FONTOBJ* pfo) {
  if (!pfo || !pfo->pvConsumer) return;
  PVOID consumer = pfo->pvConsumer;
  pfo->pvConsumer = nullptr;
  // Both records start with the PDEV they belong to; a record gone with its device or cache is not read.
  if (!bLiveConsumer(consumer)) return;
  PDEV* p = ppdevChecked(reinterpret_cast<DHPDEV>(*static_cast<PDEV**>(consumer)));
  if (!p) return;  // names no live device: cleared only
  const bool light = p->flStatus & PDEV_HW_USABLE;
  LIGHT_STATE st{};
  if (light)
    st = bBeginLightOp(L_DESTROY_FONT);
  else
    vBeginHeavyOp(W_DESTROY_FONT);
  if (pfo->flFontType & FO_GRAY16) {
    auto* f = static_cast<AA_FONT_ENTRY*>(consumer);
    if (f->ulKey == pfo->iUniq) vReleaseAAFont(p, f);  // else the entry already serves another font
  } else {
    vFreeGlyphCache(static_cast<GLYPH_CACHE*>(consumer));
  }
  if (light)
    vEndLightOp(L_DESTROY_FONT, st);
  else
    vEndHeavyOp(W_DESTROY_FONT);
}

BOOL bInitTextFuncs(PDEV* ppdev) {
  // 16-level text is drawn by the CPU renderer; without the text context it stays the engine's.
  ppdev->aaText.TextOutGlyphs = ppdev->pAATextContext ? DrawSlot(&bTextOutAACpu) : nullptr;
  if (!ppdev->pAATextContext || (ppdev->aflDriverOptions[3] & MPF3_DISABLE_HW_AAFONTS)) return TRUE;
  // Boards whose 3D engine is the module's compose the glyphs into coverage textures for it, on an
  // upright screen with a scratch surface and a glyph area; the ring of textures starts over.
  const bool upright = (ulCap(ppdev, 2) & 0x800) || ppdev->ulRotation == 0;
  const bool scratch = !(ppdev->aflDriverOptions[0] & (OPT1_NO_SCRATCH | OPT1_SCRATCH_GONE));
  if ((ulCap(ppdev, 4) & CAP4_GEN2) && upright && scratch && ppdev->pvGlyphArea) {
    // Second generation: the same coverage textures, blended by the engine's own text blend.
    ppdev->aaText.TextOutGlyphs = DrawSlot(&bTextOutAAGen2);
    if (ppdev->pAdapter) ppdev->pAdapter->ulGlyphFillOffset = 0;
  } else if (!(ulCap(ppdev, 4) & CAP4_GEN2) && (ulCap(ppdev, 4) & CAP4_MODULE_3D) && upright && scratch &&
             ppdev->pvGlyphArea) {
    ppdev->aaText.TextOutGlyphs = DrawSlot(&bTextOutAA3D);
    if (ppdev->pAdapter) ppdev->pAdapter->ulGlyphFillOffset = 0;
  } else if (!(ulCap(ppdev, 4) & (CAP4_GEN2 | CAP4_MODULE_3D)) &&
             !(ppdev->aflDriverOptions[3] & MPF3_DISABLE_AAFONT_CACHE)) {
    // First generation or none: the glyph cache's pages, drawn by the module once DirectDraw binds it.
    ppdev->aaText.TextOutGlyphs = DrawSlot(&bTextOutAAGen1);
  }
  return TRUE;
}

TQ_END_NAMES
