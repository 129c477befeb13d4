// EngFillPath and the scan conversion it shares with wide lines and the painting of a path's region.
#include <algorithm>

#include "gdi/render.h"
#include "gdi/scan.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// One non-horizontal side of a polygon, always stored from top to bottom; dir remembers which way
// it was drawn. Coordinates have 16 units to the pixel.
struct Edge {
  std::int64_t xt, yt, dx, dy;  // top point and extent (dy > 0), 28.4
  // The end row is exclusive, so where one edge ends and the next begins, the row is counted once.
  LONG first, end;              // rows [first, end) whose sample point lies on the edge
  int dir;                      // +1 going down, -1 going up
  // The first column at or right of the edge on row y: ceil(X / 16), X = xt + (16y - yt) dx / dy.
  LONG column(LONG y) const {
    std::int64_t num = xt * dy + (16 * std::int64_t{y} - yt) * dx, den = 16 * dy;
    std::int64_t q = num / den;
    // Division drops the fraction towards zero, which already rounds up for negative values; only
    // positive ones need the extra step. An edge from (0, 0) to (32, 64) crosses row 1 at X = 8:
    // num = 512, den = 1024, q = 0, raised to column 1.
    if (num % den != 0 && num > 0) ++q;
    return static_cast<LONG>(q);
  }
};

// Rounds up for either sign: 16 gives 1, 17 gives 2 and -17 gives -1.
std::int64_t CeilDiv16(std::int64_t v) { return v >= 0 ? (v + 15) / 16 : -((-v) / 16); }

std::vector<std::vector<POINTFIX>> Polygons(const std::vector<Polyline>& lines) {
  std::vector<std::vector<POINTFIX>> out;
  for (const Polyline& l : lines) out.push_back(l.points);
  return out;
}

}  // namespace

// Pixel n is inside when its sample 16n is at or past the low edge and before the high one, so
// both edges round up. From 8 to 40 gives 1 to 3, which is pixels 1 and 2.
RECTL PointBounds(const std::vector<std::vector<POINTFIX>>& polygons) {
  bool any = false;
  std::int64_t l = 0, t = 0, r = 0, b = 0;
  for (const auto& poly : polygons)
    for (const POINTFIX& p : poly) {
      if (!any) l = r = p.x, t = b = p.y, any = true;
      l = std::min<std::int64_t>(l, p.x), r = std::max<std::int64_t>(r, p.x);
      t = std::min<std::int64_t>(t, p.y), b = std::max<std::int64_t>(b, p.y);
    }
  if (!any) return RECTL{};
  return RECTL{static_cast<LONG>(CeilDiv16(l)), static_cast<LONG>(CeilDiv16(t)), static_cast<LONG>(CeilDiv16(r)),
               static_cast<LONG>(CeilDiv16(b))};
}

// Walks the rows downwards with a list of the edges that cross the current one, and calls `span`
// for each filled run of columns x0 to x1, x1 excluded. Runs come top to bottom and left to right,
// cut to `limit`.
void ScanPolygons(const std::vector<std::vector<POINTFIX>>& polygons, bool winding, const RECTL& limit,
                  const std::function<void(LONG y, LONG x0, LONG x1)>& span) {
  std::vector<Edge> edges;
  for (const auto& poly : polygons)
    for (std::size_t i = 0; i < poly.size(); ++i) {
      // The last point joins back to the first, so an open polygon is closed.
      const POINTFIX a = poly[i], b = poly[(i + 1) % poly.size()];
      // A horizontal side crosses no sample row, and a zero dy would divide by zero in column().
      if (a.y == b.y) continue;
      const bool down = a.y < b.y;
      const POINTFIX top = down ? a : b, bot = down ? b : a;
      Edge e{top.x, top.y, std::int64_t{bot.x} - top.x, std::int64_t{bot.y} - top.y, 0, 0, down ? 1 : -1};
      // Edges are dropped by row only. One lying left or right of the limit still counts towards
      // the inside test, so columns are cut later, in emit.
      e.first = static_cast<LONG>(std::max<std::int64_t>(CeilDiv16(top.y), limit.top));
      e.end = static_cast<LONG>(std::min<std::int64_t>(CeilDiv16(bot.y), limit.bottom));
      if (e.first < e.end) edges.push_back(e);
    }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.first < b.first; });
  std::vector<const Edge*> active;
  std::vector<std::pair<LONG, int>> xs;
  std::size_t next = 0;
  LONG y = edges.empty() ? limit.bottom : edges.front().first;
  while (y < limit.bottom && (next < edges.size() || !active.empty())) {
    // Skips the empty rows between separate shapes.
    if (active.empty() && next < edges.size()) y = std::max(y, edges[next].first);
    while (next < edges.size() && edges[next].first <= y) active.push_back(&edges[next++]);
    // Edges that end at this row go before columns are taken, as column() is meant for rows before
    // `end`.
    active.erase(std::remove_if(active.begin(), active.end(), [&](const Edge* e) { return e->end <= y; }), active.end());
    xs.clear();
    for (const Edge* e : active) xs.emplace_back(e->column(y), e->dir);
    std::sort(xs.begin(), xs.end());
    auto emit = [&](LONG x0, LONG x1) {
      x0 = std::max(x0, limit.left);
      x1 = std::min(x1, limit.right);
      if (x0 < x1) span(y, x0, x1);
    };
    if (winding) {
      int sum = 0;
      LONG start = 0;
      for (auto& [x, dir] : xs) {
        // A run lasts from where the sum leaves zero until it returns. Crossings at 2, 4, 6 and 8
        // with directions +1, +1, -1, -1 fill 2 to 8; the alternate mode below fills 2 to 4 and 6
        // to 8.
        if (sum == 0) start = x;
        sum += dir;
        if (sum == 0) emit(start, x);
      }
    } else {
      for (std::size_t i = 0; i + 1 < xs.size(); i += 2) emit(xs[i].first, xs[i + 1].first);
    }
    ++y;
  }
}

// The job gets no source or translator, so fg and bg must be codes that use none.
bool FillPolygons(const char* service, const Target& t, const std::vector<std::vector<POINTFIX>>& polygons,
                  bool winding, CLIPOBJ* pco, const Pattern& pattern, ULONG fg, ULONG bg) {
  std::vector<RECTL> clip;
  if (!ClipRects(service, pco, RectIntersect(PointBounds(polygons), t.rect), &clip)) return false;
  if (clip.empty()) return true;
  const RECTL bounds = BoundsOf(clip);
  std::vector<RECTL> rects;
  // Each run is cut against every clip rectangle and becomes rectangles one row high. As the
  // clip's rectangles do not overlap, no pixel is drawn twice.
  ScanPolygons(polygons, winding, bounds, [&](LONG y, LONG x0, LONG x1) {
    for (const RECTL& c : clip)
      if (c.top <= y && y < c.bottom && std::max(x0, c.left) < std::min(x1, c.right))
        rects.push_back(RECTL{std::max(x0, c.left), y, std::min(x1, c.right), y + 1});
  });
  // Returns before lending, so a device surface is not copied out and back for nothing.
  if (rects.empty()) return true;
  Lend dl;
  if (!dl.open(service, t, bounds)) return false;
  BltJob job;
  job.dst = &dl.view();
  job.pattern = &pattern;
  job.rop4 = pattern.mask.empty() ? fg | fg << 8 : fg | bg << 8;  // the background code only where a brush masks
  RunBlt(job, rects);
  return dl.close(service, true);
}

// `limit` bounds the result. `out` is left alone when the path cannot be flattened.
bool PathRegion(const char* service, PATHOBJ* ppo, FLONG fl_options, const RECTL& limit, Region* out) {
  std::vector<Polyline> lines;
  if (!FlattenPath(service, ppo, &lines)) return false;
  std::vector<RECTL> rects;
  ScanPolygons(Polygons(lines), fl_options & FP_WINDINGMODE, limit,
               [&](LONG y, LONG x0, LONG x1) { rects.push_back(RECTL{x0, y, x1, y + 1}); });
  *out = Region::FromRects(rects);
  return true;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                            FLONG flOptions) {
  CountRendererDraw();
  const char* service = "EngFillPath";
  ULONG fg, bg;
  Target t;
  if (!MixRops(service, mix, &fg, &bg) || !Resolve(service, pso, &t)) return FALSE;
  // Exactly one of the two modes must be given; a combination is refused.
  if (flOptions != FP_ALTERNATEMODE && flOptions != FP_WINDINGMODE) {
    Refuse(service, "fill mode " + std::to_string(flOptions));
    return FALSE;
  }
  std::vector<Polyline> lines;
  if (!FlattenPath(service, ppo, &lines)) return FALSE;
  Pattern pattern;
  // If neither code uses the pattern, the brush is not looked at. The default pattern has no mask,
  // so the foreground code then applies everywhere.
  if ((RopUsesPattern(fg) || RopUsesPattern(bg)) && !MakePattern(service, pbo, pptlBrushOrg, t.space, t.ops->mask, &pattern))
    return FALSE;
  return FillPolygons(service, t, Polygons(lines), flOptions == FP_WINDINGMODE, pco, pattern, fg, bg) ? TRUE : FALSE;
}
