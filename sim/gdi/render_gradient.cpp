// EngGradientFill: rectangles shaded across or down, and triangles, colours interpolated at pixel centres.
#include <algorithm>

#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

constexpr ULONG kMaxVertices = 1u << 16;
constexpr ULONG kMaxMeshes = 1u << 16;
constexpr LONG kGradientMaxCoordinate = 1 << 23;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The 8-bit channels of a vertex (its 16-bit channels' high bytes).
void Channels(const TRIVERTEX& v, std::int64_t c[3]) {
  c[0] = v.Red >> 8;
  c[1] = v.Green >> 8;
  c[2] = v.Blue >> 8;
}

// Colour i of n between two ends, at the pixel's centre: e1 + (e2 - e1)(2i + 1) / 2n, halves rounded up.
ULONG Across(const std::int64_t e1[3], const std::int64_t e2[3], std::int64_t i, std::int64_t n) {
  std::int64_t c[3];
  for (int k = 0; k < 3; ++k) c[k] = e1[k] + FloorDiv((e2[k] - e1[k]) * (2 * i + 1) + n, 2 * n);
  return Rgb(static_cast<ULONG>(c[0]), static_cast<ULONG>(c[1]), static_cast<ULONG>(c[2]));
}

struct P {
  std::int64_t x, y;
};
// Twice the signed area of (a, b, p): which side of a->b the point p lies on.
std::int64_t GradientEdge(P a, P b, P p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" BOOL EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                                PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
  CountRendererDraw();
  (void)pxlo;
  (void)pptlDitherOrg;
  const char* service = "EngGradientFill";
  Target t;
  if (!Resolve(service, psoDest, &t) || !CheckRect(service, prclExtents, "extent")) return FALSE;
  if (!pVertex || !pMesh || nVertex == 0 || nVertex > kMaxVertices || nMesh == 0 || nMesh > kMaxMeshes) {
    Refuse(service, std::to_string(nVertex) + " vertices and " + std::to_string(nMesh) + " meshes");
    return FALSE;
  }
  if (ulMode > GRADIENT_FILL_TRIANGLE) {
    Refuse(service, "mode " + std::to_string(ulMode));
    return FALSE;
  }
  for (ULONG i = 0; i < nVertex; ++i)
    if (std::abs(pVertex[i].x) > kGradientMaxCoordinate || std::abs(pVertex[i].y) > kGradientMaxCoordinate) {
      Refuse(service, "vertex " + std::to_string(i) + " lies beyond 2^23 pixels");
      return FALSE;
    }
  const ULONG per = ulMode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
  const auto* idx = static_cast<const ULONG*>(pMesh);
  for (ULONG i = 0; i < nMesh * per; ++i)
    if (idx[i] >= nVertex) {
      Refuse(service, "mesh index " + std::to_string(idx[i]) + " is past the " + std::to_string(nVertex) + " vertices");
      return FALSE;
    }
  std::vector<RECTL> rects;
  if (!ClipRects(service, pco, RectIntersect(Ordered(*prclExtents), t.rect), &rects)) return FALSE;
  if (rects.empty()) return TRUE;
  Lend dl;
  if (!dl.open(service, t, BoundsOf(rects))) return FALSE;
  const View& d = dl.view();
  const ColorSpace& space = t.space;
  for (ULONG m = 0; m < nMesh; ++m) {
    const ULONG* mi = idx + m * per;
    if (per == 2) {
      const TRIVERTEX& a = pVertex[mi[0]];
      const TRIVERTEX& b = pVertex[mi[1]];
      const RECTL box = Ordered(RECTL{a.x, a.y, b.x, b.y});
      const bool across = ulMode == GRADIENT_FILL_RECT_H;
      // The colours stay with their sides whichever corner comes first.
      const bool a_first = across ? a.x <= b.x : a.y <= b.y;
      std::int64_t e1[3], e2[3];
      Channels(a_first ? a : b, e1);
      Channels(a_first ? b : a, e2);
      const std::int64_t n = across ? box.right - box.left : box.bottom - box.top;
      for (const RECTL& r : rects) {
        const RECTL c = RectIntersect(r, box);
        for (LONG y = c.top; y < c.bottom; ++y)
          for (LONG x = c.left; x < c.right; ++x) {
            const std::int64_t i = across ? x - box.left : y - box.top;
            d.put(x, y, space.pixel(Across(e1, e2, i, n)));
          }
      }
      continue;
    }
    // A triangle: pixel centres inside it (on an edge: when the edge is a top or left one), by area weights.
    const TRIVERTEX* v[3] = {&pVertex[mi[0]], &pVertex[mi[1]], &pVertex[mi[2]]};
    P p[3];
    for (int k = 0; k < 3; ++k) p[k] = P{2 * std::int64_t{v[k]->x}, 2 * std::int64_t{v[k]->y}};
    std::int64_t area = GradientEdge(p[0], p[1], p[2]);
    if (area == 0) continue;
    if (area < 0) {
      std::swap(p[1], p[2]);
      std::swap(v[1], v[2]);
      area = -area;
    }
    std::int64_t ch[3][3];
    for (int k = 0; k < 3; ++k) Channels(*v[k], ch[k]);
    // On an edge a->b (third vertex inside on the positive side) a pixel counts when the inside lies to its
    // right, or below a horizontal edge.
    bool take_edge[3];
    for (int k = 0; k < 3; ++k) {
      const P a = p[(k + 1) % 3], b = p[(k + 2) % 3];
      take_edge[k] = b.y != a.y ? a.y > b.y : b.x > a.x;
    }
    const RECTL tri = RECTL{static_cast<LONG>(std::min({v[0]->x, v[1]->x, v[2]->x})),
                            static_cast<LONG>(std::min({v[0]->y, v[1]->y, v[2]->y})),
                            static_cast<LONG>(std::max({v[0]->x, v[1]->x, v[2]->x})),
                            static_cast<LONG>(std::max({v[0]->y, v[1]->y, v[2]->y}))};
    for (const RECTL& r : rects) {
      const RECTL c = RectIntersect(r, tri);
      for (LONG y = c.top; y < c.bottom; ++y)
        for (LONG x = c.left; x < c.right; ++x) {
          const P q{2 * std::int64_t{x} + 1, 2 * std::int64_t{y} + 1};
          std::int64_t w[3];
          bool inside = true;
          for (int k = 0; k < 3 && inside; ++k) {
            w[k] = GradientEdge(p[(k + 1) % 3], p[(k + 2) % 3], q);  // weight of vertex k
            inside = w[k] > 0 || (w[k] == 0 && take_edge[k]);
          }
          if (!inside) continue;
          ULONG c8[3];
          for (int j = 0; j < 3; ++j) {
            const std::int64_t num = w[0] * ch[0][j] + w[1] * ch[1][j] + w[2] * ch[2][j];
            c8[j] = static_cast<ULONG>((2 * num + area) / (2 * area));
          }
          d.put(x, y, space.pixel(Rgb(c8[0], c8[1], c8[2])));
        }
    }
  }
  return dl.close(service, true) ? TRUE : FALSE;
}
