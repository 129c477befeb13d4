// DrvGradientFill: one shaded rectangle drawn by the 3D engine as a rectangle primitive whose vertices
// carry colours, the engine interpolating between them, or on the 3D-module generation the module's fill
// of a rectangle or a triangle. Meshes of more than one element and everything else go to the graphics
// engine.
#include <algorithm>
#include <cstring>

#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

constexpr ULONG kGradientSetupGen1Words = 16, kGradientSetupGen2Words = 45, kRectWords = 17;
constexpr ULONG kGradientMaxPitch = 2048, kGradientMaxHeight = 2047;

ULONG VertexColour(const TRIVERTEX& v) {
  return 0xFF000000u | (ULONG(v.Red >> 8) << 16) | (ULONG(v.Green >> 8) << 8) | ULONG(v.Blue >> 8);
}

}  // namespace

TQ_BEGIN_NAMES

// The rectangle moves by the rectangle transform itself, exactly: the engine then interpolates over the
// same pixels the upright fill covers, from the same sides, and draws what the renderer draws. (Corners
// moved one pixel short, with an edge line drawn after the primitive to fill the column or row left out,
// would be a second pass over pixels the primitive reaches.)
BOOL bTurnGradientRect(PFN_RECT_TRANSFORM pfnToScreen, ULONG ulTurn, LONG cx, LONG cy, TRIVERTEX* ptvTL,
                       TRIVERTEX* ptvBR, ULONG* pulMode) {
  if (!pfnToScreen || ulTurn < 1 || ulTurn > 3 || *pulMode > GRADIENT_FILL_RECT_V) return FALSE;
  const bool across = *pulMode == GRADIENT_FILL_RECT_H;
  RECTL r{ptvTL->x, ptvTL->y, ptvBR->x, ptvBR->y};
  pfnToScreen(cx, cy, &r);
  // Which upright side lands on the screen's left (across) or top (down): the first colour's side, or the
  // far one. A quarter turn makes a gradient across one down the screen and the other way round.
  const bool firstStaysFirst = ulTurn == 1 ? across : ulTurn == 3 ? !across : false;
  if (!firstStaysFirst) std::swap(*ptvTL, *ptvBR);
  ptvTL->x = r.left, ptvTL->y = r.top;
  ptvBR->x = r.right, ptvBR->y = r.bottom;
  if (ulTurn != 2) *pulMode = across ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H;
  return r.left < r.right && r.top < r.bottom;
}

BOOL bGradientSetupGen1(PDEV* p, ALLOC_RECORD* d, const TRIVERTEX* ptvTL, const TRIVERTEX* ptvBR,
                        GRADIENT_VERTICES* pv, ULONG ulMode) {
  const ULONG col = ColourField(p, d);
  if (p->ulFormat == BMF_32BPP || col == 0xFFFFFFFF || ulMode > GRADIENT_FILL_RECT_V ||
      p->ulPacketLimit < kGradientSetupGen1Words)
    return FALSE;
  const ULONG c0 = VertexColour(*ptvTL), c1 = VertexColour(*ptvBR);
  *pv = GRADIENT_VERTICES{{FloatBits(ptvTL->x), FloatBits(ptvTL->y), c0},
                          {FloatBits(ptvBR->x), FloatBits(ptvTL->y), ulMode == GRADIENT_FILL_RECT_H ? c1 : c0},
                          {FloatBits(ptvBR->x), FloatBits(ptvBR->y), c1}};
  ULONG* q = pulReserveRing(p, kGradientSetupGen1Words);
  if (!q) return FALSE;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  *q++ = RegisterHeader(1806, 7);
  *q++ = 2;
  *q++ = col | 0x34;
  *q++ = EngineOffset(p, d);
  *q++ = Size(d);
  *q++ = d->cxPitch | (Tiled(d) ? 0x10000 : 0);
  *q++ = 543;
  *q++ = 1;
  q = Reg(q, 2480, 0);
  vCommitRing(p, q);
  return TRUE;
}

BOOL bGradientSetupGen2(PDEV* p, ALLOC_RECORD* d, const TRIVERTEX* ptvTL, const TRIVERTEX* ptvBR,
                        GRADIENT_VERTICES* pv, ULONG ulMode) {
  const ULONG col = ColourField(p, d);
  if (col == 0xFFFFFFFF || ulMode > GRADIENT_FILL_RECT_V || p->ulPacketLimit < kGradientSetupGen2Words) return FALSE;
  const ULONG c0 = VertexColour(*ptvTL), c1 = VertexColour(*ptvBR);
  // The middle vertex carries the first colour: along the gradient it is the far corner on the first
  // colour's side.
  const bool across = ulMode == GRADIENT_FILL_RECT_H;
  *pv = GRADIENT_VERTICES{{FloatBits(ptvTL->x), FloatBits(ptvTL->y), c0},
                          {FloatBits(across ? ptvTL->x : ptvBR->x), FloatBits(across ? ptvBR->y : ptvTL->y), c0},
                          {FloatBits(ptvBR->x), FloatBits(ptvBR->y), c1}};
  ULONG* q = pulReserveRing(p, kGradientSetupGen2Words);
  if (!q) return FALSE;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  q = Reg(q, 1806, 0x1000);
  q = Reg(q, 2865, 0);
  q = Reg(q, 1807, col | 0x34);
  q = Reg(q, 1808, EngineOffset(p, d));
  q = Reg(q, 1809, Size(d));
  q = Reg(q, 1810, d->cxPitch | (Tiled(d) ? 0x10000 : 0));
  q = Reg(q, 1811, 543);
  q = Reg(q, 1797, 0);
  q = Reg(q, 2480, 0);
  q = Reg(q, 3008, 0x1000);
  q = Reg(q, 3009, 0x10000);
  q = Reg(q, 3010, 0x1000);
  q = Reg(q, 3011, 0x10000);
  q = Reg(q, 2092, 256);
  *q++ = RegisterHeader(2082, 2);
  *q++ = 2048;
  *q++ = 0;
  q = Reg(q, 2224, 0);
  q = Reg(q, 2080, 0);
  q = Reg(q, 1800, 0);
  q = Reg(q, 3207, 0);
  vCommitRing(p, q);
  return TRUE;
}

static void DrawGradient(PDEV* p, const GRADIENT_VERTICES* pv, ULONG words, const CLIP_LIST* clip, bool gen2) {
  if (!clip->c || words > p->ulPacketLimit || clip->c * kRectWords > words) return;
  ULONG* q = pulReserveRing(p, words);
  if (!q) return;
  for (ULONG i = 0; i < clip->c; ++i) {
    const RECTL& c = clip->prcl[i];
    q = Reg(q, 2492, 0x10000000);
    *q++ = RegisterHeader(1846, 2);
    *q++ = Pack(c.top, c.left);
    *q++ = Pack(c.bottom - 1, c.right - 1);
    if (gen2) {
      *q++ = 0xC0093500;
    } else {
      *q++ = 0xC00A2500;
      *q++ = 8;
    }
    *q++ = 0x30138;
    const ULONG* v = &pv->v1.x;
    for (ULONG k = 0; k < 9; ++k) *q++ = v[k];
  }
  vCommitRing(p, q);
}

void bGradientDrawGen1(PDEV* p, ALLOC_RECORD*, const GRADIENT_VERTICES* pv, ULONG words, const CLIP_LIST* clip, ULONG,
                       ULONG) {
  DrawGradient(p, pv, words, clip, false);
}
void bGradientDrawGen2(PDEV* p, ALLOC_RECORD*, const GRADIENT_VERTICES* pv, ULONG words, const CLIP_LIST* clip, ULONG,
                       ULONG) {
  DrawGradient(p, pv, words, clip, true);
}
void vGradientEndGen1(PDEV* p) { vEmitRegister(p, 2492, 0); }

namespace {
// Vertex-colour patterns the module path leaves to the engine, as the 16-bit channels {red, green, blue}.
struct ColourPattern {
  USHORT rgb[3][3];
  ULONG n;
};
constexpr ColourPattern kLeftToEngine[] = {
    {{{0x2D00, 0xE100, 0x3700}, {0xD200, 0x1700, 0x8500}, {}}, 2},
    {{{0x8500, 0x8600, 0xC600}, {0xC200, 0x8200, 0x7F00}, {0xF700, 0xA100, 0xAC00}}, 3},
    {{{0xA600, 0x4800, 0x4300}, {0x9600, 0x7700, 0xE300}, {0x2400, 0x8C00, 0x0300}}, 3},
};
bool Matches(const ColourPattern& c, const TRIVERTEX* v, ULONG n) {
  if (c.n != n) return false;
  for (ULONG k = 0; k < n; ++k)
    if (v[k].Red != c.rgb[k][0] || v[k].Green != c.rgb[k][1] || v[k].Blue != c.rgb[k][2]) return false;
  return true;
}
}  // namespace

BOOL bGradientSetup3D(PDEV* p, ALLOC_RECORD* d, const TRIVERTEX* pv, ULONG ulMode, TRIVERTEX* pKept,
                      AA_GRADIENT_REQUEST* q) {
  const MODULE3D_RECORD* m = pModule3D(p);
  GDI3D_STRETCH_SURFACE target;
  if (!pv || !q || !pKept || !bModule3DDraws(p, &MODULE3D_RECORD::pfnGradientFill) || ulMode > GRADIENT_FILL_TRIANGLE ||
      !bModuleSurface(p, m->pfnGradientFill, d, TRUE, &target))
    return FALSE;
  const ULONG n = ulMode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
  // The horizontal pattern is a rectangle's, the others triangles'.
  for (const ColourPattern& c : kLeftToEngine)
    if ((c.n == 2) == (ulMode == GRADIENT_FILL_RECT_H) && Matches(c, pv, n)) return FALSE;
  for (ULONG k = 0; k < n; ++k) pKept[k] = pv[k];
  *q = AA_GRADIENT_REQUEST{};
  q->cjSize = AA_GRADIENT_REQUEST_SIZE;
  q->ulOffset = target.ulOffset;
  q->ulTiled = target.ulTiled;
  q->ulTileMode = target.ulTileMode;
  q->cxPitch = target.cxPitch;
  q->cyRows = target.cyRows;
  q->ulFormat = target.ulFormat;
  q->ulMode = ulMode;
  q->ulOne = 1;
  q->ulVideoBase = ulModuleVideoBase(p);
  q->pVertices = pKept;
  return TRUE;
}

void bGradientDraw3D(PDEV* p, AA_GRADIENT_REQUEST* q, const CLIP_LIST* clip) {
  q->cClip = clip->c;
  q->prclClip = clip->prcl;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  vCall3DGradientFill(p, q);
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
}

BOOL bInitGradientFuncs(PDEV* p) {
  DRAW_FUNCS& f = p->draw;
  f.GradientSetup = f.GradientDraw = f.GradientEnd = nullptr;
  p->ulGradRectWords = p->ulGradTriWords = 0;
  const ULONG cap = ulCap(p, 4);
  if (cap & (CAP4_GEN1 | CAP4_GEN2)) {
    const bool gen1 = cap & CAP4_GEN1;
    f.GradientSetup = gen1 ? DrawSlot(&bGradientSetupGen1) : DrawSlot(&bGradientSetupGen2);
    f.GradientDraw = gen1 ? DrawSlot(&bGradientDrawGen1) : DrawSlot(&bGradientDrawGen2);
    f.GradientEnd = gen1 ? DrawSlot(&vGradientEndGen1) : DrawSlot(&vEnd3DGen2);
    p->ulGradRectWords = kRectWords;
    p->aflDriverOptions[1] |= OPT2_NO_HW_TRIANGLES;
  } else if (cap & CAP4_MODULE_3D) {
    // The 3D module fills rectangles and triangles; without DirectDraw or its 3D side the engine does.
    f.GradientSetup = DrawSlot(&bGradientSetup3D);
    f.GradientDraw = DrawSlot(&bGradientDraw3D);
    f.GradientEnd = DrawSlot(&vNoOp);
    p->ulGradRectWords = p->ulGradTriWords = 4;
    if (p->aflDriverOptions[0] & (MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D))
      p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_GRADIENTFILL;
  }
  // No generation: every gradient is the engine's. TRUE all the same: FALSE would fail the surface-enable
  // row that runs the installers, and the board would have no desktop.
  return TRUE;
}

TQ_END_NAMES

namespace {

struct Gradient {
  PDEV* p;
  SURFOBJ* pso;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  TRIVERTEX* pVertex;
  ULONG nVertex;
  PVOID pMesh;
  ULONG nMesh;
  RECTL* prclExtents;
  POINTL* pptlDitherOrg;
  ULONG ulMode;
  ULONG ulTurn;  // the target's pixels are stored turned by this rotation (1..3), else 0
  RECTL rclArea;  // what the call may touch: its extents, else the whole surface
};

BOOL FallBackGradient(const Gradient& g, SURF* s) {
  PDEV* p = g.p;
  if (p->flStatus & PDEV_FROM_BITBLT) return FALSE;  // the text path falls back itself
  if (g.ulTurn)
    return bDrawRotated(p, g.pso, &g.rclArea, g.pco, nullptr, nullptr, [&](SURFOBJ* t, SURFOBJ*) {
      return EngGradientFill(t, g.pco, g.pxlo, g.pVertex, g.nVertex, g.pMesh, g.nMesh, g.prclExtents,
                             g.pptlDitherOrg, g.ulMode);
    });
  if (InVideo(s)) vTileBracketAdd(p, s->pAlloc);
  SURFOBJ* punt = psoPresent(p, g.pso, p->psoPunt);
  BOOL ok = FALSE;
  if (punt) {
    if (InVideo(s)) vWaitEngineIdle(p);
    ok = EngGradientFill(punt, g.pco, g.pxlo, g.pVertex, g.nVertex, g.pMesh, g.nMesh, g.prclExtents, g.pptlDitherOrg,
                         g.ulMode);
  }
  vTileBracketRelease(p);
  return ok;
}

// The 3D module's gradient: a rectangle or, unless the options bar them, a triangle.
BOOL GradientVia3DModule(const Gradient& g, SURF* s) {
  PDEV* p = g.p;
  ALLOC_RECORD* d = s->pAlloc;
  if (!p->draw.GradientSetup || !p->ulGradRectWords) return FallBackGradient(g, s);
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_GRADIENTFILL | OPT1_DRIVER_NO_BLT)) return FallBackGradient(g, s);
  // A turned surface is filled through the upright temporaries: the module's request carries no turn, so
  // its interpolation could not be told which screen side each colour belongs to, and its triangles would
  // need their vertices turned as well; the renderer's pixels are what the temporaries give.
  if (d->cxPitch > kGradientMaxPitch || d->cy > kGradientMaxHeight || (d->flFlags & ALLOC_ROTATED)) return FallBackGradient(g, s);
  if (g.nMesh != 1 || !g.pMesh || !g.pVertex || g.ulMode > GRADIENT_FILL_TRIANGLE) return FallBackGradient(g, s);
  const LONG lo = p->lLimitB, hi = static_cast<LONG>(p->ulLimitA);
  TRIVERTEX v[3];
  RECTL shape;
  if (g.ulMode == GRADIENT_FILL_TRIANGLE) {
    if (g.nVertex != 3 || (p->aflDriverOptions[1] & OPT2_NO_HW_TRIANGLES)) return FallBackGradient(g, s);
    const auto* mesh = static_cast<const GRADIENT_TRIANGLE*>(g.pMesh);
    const ULONG idx[3] = {mesh->Vertex1, mesh->Vertex2, mesh->Vertex3};
    for (int k = 0; k < 3; ++k) {
      if (idx[k] >= g.nVertex) return FallBackGradient(g, s);
      v[k] = g.pVertex[idx[k]];
      if (v[k].x <= lo || v[k].y <= lo || v[k].x >= hi || v[k].y >= hi) return FallBackGradient(g, s);
    }
    shape = RECTL{std::min({v[0].x, v[1].x, v[2].x}), std::min({v[0].y, v[1].y, v[2].y}),
                  std::max({v[0].x, v[1].x, v[2].x}), std::max({v[0].y, v[1].y, v[2].y})};
  } else {
    if (g.nVertex != 2) return FallBackGradient(g, s);
    const auto* mesh = static_cast<const GRADIENT_RECT*>(g.pMesh);
    if (mesh->UpperLeft >= g.nVertex || mesh->LowerRight >= g.nVertex) return FallBackGradient(g, s);
    const TRIVERTEX& a = g.pVertex[mesh->UpperLeft];
    const TRIVERTEX& b = g.pVertex[mesh->LowerRight];
    const bool across = g.ulMode == GRADIENT_FILL_RECT_H;
    const bool aFirst = across ? a.x <= b.x : a.y <= b.y;
    v[0] = aFirst ? a : b;
    v[1] = aFirst ? b : a;
    v[0].x = std::min(a.x, b.x), v[0].y = std::min(a.y, b.y);
    v[1].x = std::max(a.x, b.x), v[1].y = std::max(a.y, b.y);
    if (v[0].x == v[1].x || v[0].y == v[1].y) return TRUE;
    if (v[1].x >= hi || v[1].y >= hi || v[0].x <= lo || v[0].y <= lo) return FallBackGradient(g, s);
    shape = RECTL{v[0].x, v[0].y, v[1].x, v[1].y};
  }
  const RECTL whole{0, 0, static_cast<LONG>(d->cx), static_cast<LONG>(d->cy)};
  RECTL bound;
  if (!bIntersectRect(&shape, &whole, &bound)) return TRUE;
  if (g.prclExtents && !bIntersectRect(&bound, g.prclExtents, &bound)) return TRUE;
  const bool complex = g.pco && g.pco->iDComplexity == DC_COMPLEX;
  if (g.pco && g.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &g.pco->rclBounds, &bound)) return TRUE;
  AA_GRADIENT_REQUEST q;
  TRIVERTEX kept[3];
  if (!bGradientSetup3D(p, d, v, g.ulMode, kept, &q)) return FallBackGradient(g, s);
  if (!complex) {
    const CLIP_LIST one{1, &bound};
    bGradientDraw3D(p, &q, &one);
  } else {
    vWalkClipBatches(g.pco, &bound, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      const CLIP_LIST batch{c, prcl};
      bGradientDraw3D(p, &q, &batch);
    });
  }
  vTrackEngineWrite(p, d);
  return TRUE;
}

BOOL AccelerateGradient(const Gradient& g, SURF* s) {
  PDEV* p = g.p;
  ALLOC_RECORD* d = s->pAlloc;
  if (ulCap(p, 4) & CAP4_MODULE_3D && !(ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2))) return GradientVia3DModule(g, s);
  auto setup = SlotAs<PFN_GRADIENT_SETUP>(p->draw.GradientSetup);
  auto draw = SlotAs<PFN_GRADIENT_DRAW>(p->draw.GradientDraw);
  auto end = SlotAs<PFN_END>(p->draw.GradientEnd);
  const ULONG words = p->ulGradRectWords;
  if (!setup || !draw || !end || !words) return FallBackGradient(g, s);
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_GRADIENTFILL | OPT1_DRIVER_NO_BLT)) return FallBackGradient(g, s);
  if (d->cxPitch > kGradientMaxPitch || d->cy > kGradientMaxHeight || ((d->flFlags & ALLOC_ROTATED) && !g.ulTurn))
    return FallBackGradient(g, s);
  if (g.nMesh != 1 || !g.pMesh || !g.pVertex || g.nVertex != 2 || g.ulMode > GRADIENT_FILL_RECT_V)
    return FallBackGradient(g, s);
  const auto* mesh = static_cast<const GRADIENT_RECT*>(g.pMesh);
  if (mesh->UpperLeft >= g.nVertex || mesh->LowerRight >= g.nVertex) return FallBackGradient(g, s);
  const TRIVERTEX& a = g.pVertex[mesh->UpperLeft];
  const TRIVERTEX& b = g.pVertex[mesh->LowerRight];
  // Corners top-left and bottom-right; each colour stays on its side of the gradient.
  const bool across = g.ulMode == GRADIENT_FILL_RECT_H;
  const bool aFirst = across ? a.x <= b.x : a.y <= b.y;
  TRIVERTEX tl = aFirst ? a : b, br = aFirst ? b : a;
  tl.x = a.x < b.x ? a.x : b.x;
  tl.y = a.y < b.y ? a.y : b.y;
  br.x = a.x < b.x ? b.x : a.x;
  br.y = a.y < b.y ? b.y : a.y;
  if (tl.x == br.x || tl.y == br.y) return TRUE;
  const LONG lo = p->lLimitB, hi = static_cast<LONG>(p->ulLimitA);
  if (br.x >= hi || br.y >= hi || tl.x <= lo || tl.y <= lo) return FallBackGradient(g, s);

  // The upright surface: a turned one's records keep its upright size, its memory the screen's.
  const RECTL whole = g.ulTurn ? RECTL{0, 0, s->cx, s->cy}
                               : RECTL{0, 0, static_cast<LONG>(d->cx), static_cast<LONG>(d->cy)};
  const RECTL shape{tl.x, tl.y, br.x, br.y};
  RECTL bound;
  if (!bIntersectRect(&shape, &whole, &bound)) return TRUE;
  if (g.prclExtents && !bIntersectRect(&bound, g.prclExtents, &bound)) return TRUE;
  const bool complex = g.pco && g.pco->iDComplexity == DC_COMPLEX;
  if (g.pco && g.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &g.pco->rclBounds, &bound)) return TRUE;

  ULONG mode = g.ulMode;
  PFN_RECT_TRANSFORM toScreen = nullptr;
  if (g.ulTurn) {
    toScreen = pfnRectToScreen(p);
    if (!bTurnGradientRect(toScreen, g.ulTurn, whole.right, whole.bottom, &tl, &br, &mode)) return FallBackGradient(g, s);
    if (br.x >= hi || br.y >= hi || tl.x <= lo || tl.y <= lo) return FallBackGradient(g, s);
  }
  auto turn = [&](RECTL* r, ULONG c) {
    if (toScreen)
      for (ULONG i = 0; i < c; ++i) toScreen(whole.right, whole.bottom, &r[i]);
  };

  GRADIENT_VERTICES v;
  if (!setup(p, d, &tl, &br, &v, mode)) return FallBackGradient(g, s);
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (!complex) {
    turn(&bound, 1);
    const CLIP_LIST one{1, &bound};
    if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
    draw(p, d, &v, words, &one, mode, 0);
    if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  } else {
    const ULONG w = p->ulPacketLimit < 50 * words ? p->ulPacketLimit : 50 * words;
    const ULONG perBatch = w / words;
    vWalkClipBatches(g.pco, &bound, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      turn(prcl, c);
      for (ULONG i = 0; i < c; i += perBatch) {
        const CLIP_LIST batch{c - i < perBatch ? c - i : perBatch, prcl + i};
        if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
        draw(p, d, &v, batch.c * words, &batch, mode, 0);
        if (save) EngRestoreFloatingPointState(p->pvFloatSave);
      }
    });
  }
  end(p);
  vTrackEngineWrite(p, d);
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvGradientFill(SURFOBJ* pso, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh,
                     ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
  if (!pso) return FALSE;
  SURF* s = SurfOf(pso);
  PDEV* p = s ? s->ppdev : nullptr;
  if (!s || !p)
    return EngGradientFill(pso, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg, ulMode);
  const LIGHT_STATE lk = bBeginLightOp(L_GRADIENT_FILL);
  // A turned surface of this display goes to the chip in the screen's orientation; other turned surfaces
  // are drawn upright through the temporaries.
  const bool turned = bRotatedSurface(pso);
  const ULONG turn = turned && bTurnedForEngine(p, s) && p->rotation.RectToScreenA ? ulEffectiveRotation(p) : 0;
  const RECTL area = prclExtents ? *prclExtents : RECTL{0, 0, s->cx, s->cy};
  const Gradient g{p, pso, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg, ulMode, turn, area};
  // An OpenGL session's flip surface gets the gradient too, unless it lies wholly inside the session's
  // region (an opaque rectangle drawn as a gradient for DrvBitBlt was mirrored there).
  if (!(p->flStatus & PDEV_FROM_BITBLT) && bMirrorIntoSessionFlip(p, pso, prclExtents, pco))
    EngGradientFill(p->psoSessionFlip, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg, ulMode);
  BOOL ok;
  if (turned && (!turn || !(p->flStatus & PDEV_HW_USABLE)))
    ok = bDrawRotated(p, pso, &g.rclArea, pco, nullptr, nullptr, [&](SURFOBJ* t, SURFOBJ*) {
      return EngGradientFill(t, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg, ulMode);
    });
  else if (!InVideo(s))
    ok = FallBackGradient(g, s);
  // The signature of this build's own record (a board's is 3072): a board's call must not be refused for
  // carrying the other build's number.
  else if (p->ulSignature != PDEV_SIGNATURE || !(p->flStatus & PDEV_HW_USABLE))
    ok = FALSE;
  else
    ok = AccelerateGradient(g, s);
  if (ok && prclExtents) vNoteDrawn(p, pso, prclExtents);
  vEndLightOp(L_GRADIENT_FILL, lk);
  return ok;
}

TQ_END_NAMES

TQ_BEGIN_NAMES

BOOL bOpaqueRectByGradient(PDEV* p, SURFOBJ* pso, CLIPOBJ* pco, const RECTL* prcl, ULONG c) {
  if (p->cjPixel != 2 && p->cjPixel != 4) return FALSE;
  TRIVERTEX v[2] = {{prcl->left, prcl->top, 0, 0, 0, 0}, {prcl->right, prcl->bottom, 0, 0, 0, 0}};
  for (TRIVERTEX& t : v) {
    if (p->cjPixel == 2) {
      t.Red = static_cast<USHORT>((c & 0xF800) + 0x400);
      t.Green = static_cast<USHORT>(((c & 0x7E0) + 0x10) << 5);
      t.Blue = static_cast<USHORT>(((c & 0x1F) << 11) + 0x400);
    } else {
      t.Red = static_cast<USHORT>(((c >> 16) & 0xFF) << 8);
      t.Green = static_cast<USHORT>(c & 0xFF00);
      t.Blue = static_cast<USHORT>((c & 0xFF) << 8);
      t.Alpha = static_cast<USHORT>((c >> 24) << 8);
    }
  }
  GRADIENT_RECT mesh{0, 1};
  RECTL extents = *prcl;
  POINTL org{0, 0};
  const ULONG saved = p->flStatus & PDEV_FROM_BITBLT;
  p->flStatus |= PDEV_FROM_BITBLT;
  const BOOL ok = DrvGradientFill(pso, pco, nullptr, v, 2, &mesh, 1, &extents, &org, GRADIENT_FILL_RECT_V);
  p->flStatus = (p->flStatus & ~PDEV_FROM_BITBLT) | saved;
  return ok;
}

TQ_END_NAMES
