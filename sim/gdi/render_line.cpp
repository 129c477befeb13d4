// EngLineTo and EngStrokePath: cosmetic (one-pixel) lines by the grid-intersection rule, styled by the
// LINEATTRS style state, and geometric lines widened into polygons and filled.
#include <algorithm>
#include <cmath>

#include "gdi/render.h"
#include "gdi/scan.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

constexpr LONG kMaxLinePixel = 1 << 23;  // 2^27 in 28.4
constexpr ULONG kMaxStyleEntries = 16;

// Which way a tie goes, by the line's normalised form (index: x and y exchanged 1, y negated 2, slope one 4):
// bit 0x80 a tie on the major axis goes to the lower pixel, 0x8000 a tie on the minor axis does.
constexpr ULONG kTies[8] = {0x8080, 0x8080, 0x0080, 0x8000, 0x8000, 0x8080, 0x0080, 0x8080};

std::int64_t LineFloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -LineFloorDiv(-a, b); }

// The pixels of a cosmetic line, in its normalised form: the line runs to the right (x0 <= x1) no steeper than
// 45 degrees downwards (0 <= dN <= dM). A pixel is lit when the line leaves its diamond
// (|x - 16i| + |y - 16j| <= 8) in the line's own direction.
class Giq {
 public:
  Giq(POINTFIX a, POINTFIX b) {
    std::int64_t x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
    rev_ = x0 > x1;
    if (rev_) std::swap(x0, x1), std::swap(y0, y1);
    neg_ = y1 < y0;
    if (neg_) y0 = -y0, y1 = -y1;
    swp_ = (y1 - y0) > (x1 - x0);
    if (swp_) std::swap(x0, y0), std::swap(x1, y1);
    x0_ = x0, y0_ = y0, x1_ = x1;
    dM_ = x1 - x0;
    dN_ = y1 - y0;
    const ULONG ties = kTies[(swp_ ? 1 : 0) | (neg_ ? 2 : 0) | (dM_ == dN_ ? 4 : 0)];
    major_down_ = ties & 0x80;
    minor_down_ = ties & 0x8000;
  }
  bool empty() const { return dM_ == 0; }

  // The minor position of column i (a tie between two rows goes the table's way).
  std::int64_t row(std::int64_t i) const {
    const std::int64_t ydx = y0_ * dM_ + (16 * i - x0_) * dN_;
    return minor_down_ ? CeilDiv(ydx - 8 * dM_, 16 * dM_) : LineFloorDiv(ydx + 8 * dM_, 16 * dM_);
  }

  bool lit(std::int64_t i) const {
    const std::int64_t X = 16 * i, j = row(i);
    const std::int64_t cdm = y0_ * dM_ + (X - x0_) * dN_ - 16 * j * dM_;  // (line's y at X - 16j) * dM
    const std::int64_t t0 = x0_ - X, t1 = x1_ - X;
    const std::int64_t sum = dM_ + dN_, diff = dM_ - dN_;
    // Fractions num/den (den > 0) compared with t.
    auto ge = [](std::int64_t num, std::int64_t den, std::int64_t t) { return num >= t * den; };
    auto gt = [](std::int64_t num, std::int64_t den, std::int64_t t) { return num > t * den; };
    if (!rev_) {
      // Leaves at X + min(a, b): a = (8dM - cdm) / sum, b = (8dM + cdm) / diff (none when diff is 0).
      const std::int64_t an = 8 * dM_ - cdm, bn = 8 * dM_ + cdm;
      auto exit_ge = [&](std::int64_t t, bool strict) {
        bool a = strict ? gt(an, sum, t) : ge(an, sum, t);
        bool b = diff == 0 || (strict ? gt(bn, diff, t) : ge(bn, diff, t));
        return a && b;
      };
      // major_down: x0 <= exit < x1; otherwise x0 < exit <= x1.
      return major_down_ ? exit_ge(t0, false) && !exit_ge(t1, false) : exit_ge(t0, true) && !exit_ge(t1, true);
    }
    // Right to left: it leaves at the left, X + max(a, b): a = -(8dM + cdm) / sum, b = (cdm - 8dM) / diff.
    const std::int64_t an = -(8 * dM_ + cdm), bn = cdm - 8 * dM_;
    auto entry_ge = [&](std::int64_t t, bool strict) {
      bool a = strict ? gt(an, sum, t) : ge(an, sum, t);
      bool b = diff != 0 && (strict ? gt(bn, diff, t) : ge(bn, diff, t));
      return a || b;
    };
    return major_down_ ? entry_ge(t0, false) && !entry_ge(t1, false) : entry_ge(t0, true) && !entry_ge(t1, true);
  }

  // The lit columns [first, last]; false when none.
  bool range(std::int64_t* first, std::int64_t* last) const {
    if (empty()) return false;
    std::int64_t lo = LineFloorDiv(x0_, 16) - 1, hi = CeilDiv(x1_, 16) + 1;
    while (lo <= hi && !lit(lo)) ++lo;
    while (hi >= lo && !lit(hi)) --hi;
    *first = lo;
    *last = hi;
    return lo <= hi;
  }

  // The real pixel of column i.
  POINTL pixel(std::int64_t i) const {
    std::int64_t u = i, v = row(i);
    if (swp_) std::swap(u, v);
    if (neg_) v = -v;
    return POINTL{static_cast<LONG>(u), static_cast<LONG>(v)};
  }
  bool reversed() const { return rev_; }
  // The columns whose pixels can lie within `r`.
  void limit(const RECTL& r, std::int64_t* lo, std::int64_t* hi) const {
    if (!swp_) {
      *lo = std::max<std::int64_t>(*lo, r.left), *hi = std::min<std::int64_t>(*hi, r.right - 1);
    } else if (!neg_) {
      *lo = std::max<std::int64_t>(*lo, r.top), *hi = std::min<std::int64_t>(*hi, r.bottom - 1);
    } else {
      *lo = std::max<std::int64_t>(*lo, -std::int64_t{r.bottom - 1}), *hi = std::min<std::int64_t>(*hi, -std::int64_t{r.top});
    }
  }

 private:
  bool rev_, neg_, swp_;
  bool major_down_, minor_down_;
  std::int64_t x0_, y0_, x1_, dM_, dN_;
};

// The style of a cosmetic line: a pattern of dashes and gaps counted in units, one unit a pixel. A style
// array entry of n is 3n units; the alternate style is {1}. The state is a position s within twice the
// pattern's length (an odd entry count swaps dashes and gaps on the second pass), kept in elStyleState as
// s / density in the high word and s mod density in the low word.
struct Style {
  bool on = false;
  std::vector<std::int64_t> entries;
  std::int64_t total = 1, density = 1, s = 0;
  bool start_gap = false;

  static bool From(const char* service, const LINEATTRS* la, Style* out) {
    *out = Style{};
    if (!la) return true;
    const ULONG state = static_cast<ULONG>(la->elStyleState.l);
    if (la->fl & LA_ALTERNATE) {
      out->on = true;
      out->entries = {1};
      out->s = state >> 16;
    } else if (la->pstyle && la->cstyle) {
      if (la->cstyle > kMaxStyleEntries) {
        Refuse(service, std::to_string(la->cstyle) + " style entries (16 at most)");
        return false;
      }
      out->on = true;
      out->density = 3;
      for (ULONG i = 0; i < la->cstyle; ++i) {
        if (la->pstyle[i].l <= 0 || la->pstyle[i].l > 0xFFFF) {
          Refuse(service, "style entry " + std::to_string(la->pstyle[i].l));
          return false;
        }
        out->entries.push_back(3 * std::int64_t{la->pstyle[i].l});
      }
      out->s = (state & 0xFFFF) + 3 * std::int64_t{state >> 16};
      out->start_gap = la->fl & LA_STARTGAP;
    }
    out->total = 0;
    for (auto e : out->entries) out->total += e;
    if (!out->on) out->total = 1;
    out->s %= 2 * out->total;
    return true;
  }
  // Whether the pixel `k` after the current position falls in a dash.
  bool dash(std::int64_t k) const {
    if (!on) return true;
    std::int64_t p = (s + k) % (2 * total);
    bool gap = start_gap;
    if (p >= total) {
      p -= total;
      if (entries.size() % 2) gap = !gap;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (p < entries[i]) return (i % 2 ? !gap : gap) == false;
      p -= entries[i];
    }
    return true;
  }
  void advance(std::int64_t n) {
    if (on) s = (s + n) % (2 * total);
  }
  void write(LINEATTRS* la) const {
    if (!on || !la) return;
    la->elStyleState.l = static_cast<LONG>((static_cast<ULONG>(s / density) << 16) | static_cast<ULONG>(s % density));
  }
};

struct LineDraw {
  const View* d = nullptr;
  const std::vector<RECTL>* clip = nullptr;
  RECTL bounds{};
  const Pattern* pattern = nullptr;
  Rop3 fg{0xF0}, bg{0xAA};
  bool bg_draws = false;

  void plot(LONG x, LONG y, bool dash) const {
    if (!dash && !bg_draws) return;
    if (x < bounds.left || x >= bounds.right || y < bounds.top || y >= bounds.bottom) return;
    bool in = false;
    for (const RECTL& r : *clip)
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
        in = true;
        break;
      }
    if (!in) return;
    d->put(x, y, (dash ? fg : bg)(pattern->at(x, y), 0, d->get(x, y)) & d->ops->mask);
  }

  // One segment, its last pixel left out; the style advances by its pixel count.
  void segment(POINTFIX a, POINTFIX b, Style* style) const {
    Giq g(a, b);
    std::int64_t first, last;
    if (!g.range(&first, &last)) return;
    std::int64_t lo = first, hi = last;
    g.limit(bounds, &lo, &hi);
    for (std::int64_t i = lo; i <= hi; ++i) {
      const std::int64_t k = g.reversed() ? last - i : i - first;
      const POINTL p = g.pixel(i);
      plot(p.x, p.y, style->dash(k));
    }
    style->advance(last - first + 1);
  }
};

// ---- geometric lines ----

struct DP {
  double x, y;
};

void AddPolygon(std::vector<std::vector<POINTFIX>>* out, const std::vector<DP>& pts) {
  double area = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const DP a = pts[i], b = pts[(i + 1) % pts.size()];
    area += a.x * b.y - b.x * a.y;
  }
  if (area == 0) return;
  std::vector<POINTFIX> poly;
  for (const DP& p : pts) poly.push_back(POINTFIX{static_cast<FIX>(std::lround(p.x)), static_cast<FIX>(std::lround(p.y))});
  if (area < 0) std::reverse(poly.begin(), poly.end());  // one orientation: overlaps add up (winding fill)
  out->push_back(std::move(poly));
}

void AddDisc(std::vector<std::vector<POINTFIX>>* out, DP c, double r) {
  const int n = std::clamp(static_cast<int>(std::ceil(r * 3.14159265358979 / 16)), 8, 256);
  std::vector<DP> pts;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * 3.14159265358979 * i / n;
    pts.push_back(DP{c.x + r * std::cos(t), c.y + r * std::sin(t)});
  }
  AddPolygon(out, pts);
}

// The outline of one polyline (28.4 points as doubles) of width w: a quadrilateral per segment, the joins and
// the end caps.
void Widen(const std::vector<DP>& pts, bool closed, double w, ULONG join, ULONG cap, double miter_limit,
           std::vector<std::vector<POINTFIX>>* out) {
  const double h = w / 2;
  std::vector<DP> p;
  for (const DP& q : pts)
    if (p.empty() || q.x != p.back().x || q.y != p.back().y) p.push_back(q);
  if (closed && p.size() > 1 && p.front().x == p.back().x && p.front().y == p.back().y) p.pop_back();
  if (p.size() == 1) {
    if (cap == ENDCAP_ROUND) AddDisc(out, p[0], h);
    if (cap == ENDCAP_SQUARE) AddPolygon(out, {{p[0].x - h, p[0].y - h}, {p[0].x + h, p[0].y - h}, {p[0].x + h, p[0].y + h}, {p[0].x - h, p[0].y + h}});
    return;
  }
  const std::size_t segs = closed ? p.size() : p.size() - 1;
  auto normal = [&](std::size_t i) {
    const DP a = p[i], b = p[(i + 1) % p.size()];
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    return DP{-(b.y - a.y) / len * h, (b.x - a.x) / len * h};
  };
  for (std::size_t i = 0; i < segs; ++i) {
    DP a = p[i], b = p[(i + 1) % p.size()];
    const DP n = normal(i);
    if (!closed && cap == ENDCAP_SQUARE) {
      const DP u{n.y, -n.x};  // along the segment, half a width long
      if (i == 0) a = DP{a.x - u.x, a.y - u.y};
      if (i == segs - 1) b = DP{b.x + u.x, b.y + u.y};
    }
    AddPolygon(out, {{a.x + n.x, a.y + n.y}, {b.x + n.x, b.y + n.y}, {b.x - n.x, b.y - n.y}, {a.x - n.x, a.y - n.y}});
  }
  // Joins at every vertex between two segments.
  for (std::size_t v = closed ? 0 : 1; v < (closed ? p.size() : p.size() - 1); ++v) {
    const std::size_t in = (v + p.size() - 1) % p.size();
    const DP c = p[v], n1 = normal(in), n2 = normal(v);
    if (join == JOIN_ROUND) {
      AddDisc(out, c, h);
      continue;
    }
    for (double side : {1.0, -1.0}) {
      const DP a{c.x + side * n1.x, c.y + side * n1.y}, b{c.x + side * n2.x, c.y + side * n2.y};
      if (join == JOIN_MITER) {
        // Where the two offset edges meet, unless that lies beyond the miter limit.
        const double dot = (n1.x * n2.x + n1.y * n2.y) / (h * h);
        const double k = 1 + dot;
        if (k > 1e-9) {
          const DP m{c.x + side * (n1.x + n2.x) / k, c.y + side * (n1.y + n2.y) / k};
          if (std::hypot(m.x - c.x, m.y - c.y) <= std::max(miter_limit, 1.0) * h) {
            AddPolygon(out, {c, a, m, b});
            continue;
          }
        }
      }
      AddPolygon(out, {c, a, b});
    }
  }
  if (!closed && cap == ENDCAP_ROUND) {
    AddDisc(out, p.front(), h);
    AddDisc(out, p.back(), h);
  }
}

// Splits a polyline into its dashes by the geometric style (entries in device units).
std::vector<std::vector<DP>> Dashes(const std::vector<DP>& pts, const std::vector<double>& style, bool start_gap,
                                    double* phase) {
  std::vector<std::vector<DP>> out;
  double total = 0;
  for (double e : style) total += e;
  if (style.empty() || total <= 0) return {pts};
  auto in_dash = [&](double pos, double* left) {
    double p = std::fmod(pos, 2 * total);
    bool gap = start_gap;
    if (p >= total) {
      p -= total;
      if (style.size() % 2) gap = !gap;
    }
    for (std::size_t i = 0; i < style.size(); ++i) {
      if (p < style[i]) {
        *left = style[i] - p;
        return !(i % 2 ? !gap : gap);
      }
      p -= style[i];
    }
    *left = total;
    return true;
  };
  double pos = *phase;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    DP a = pts[i];
    const DP b = pts[i + 1];
    double len = std::hypot(b.x - a.x, b.y - a.y);
    const double ux = len ? (b.x - a.x) / len : 0, uy = len ? (b.y - a.y) / len : 0;
    while (len > 1e-9) {
      double left;
      const bool dash = in_dash(pos, &left);
      const double step = std::min(left, len);
      const DP e{a.x + ux * step, a.y + uy * step};
      if (dash) {
        if (out.empty() || out.back().empty() || out.back().back().x != a.x || out.back().back().y != a.y)
          out.push_back({a});
        out.back().push_back(e);
      }
      pos += step;
      len -= step;
      a = e;
    }
  }
  *phase = pos;
  return out;
}

bool Stroke(const char* service, SURFOBJ* pso, const std::vector<Polyline>& lines, CLIPOBJ* pco, BRUSHOBJ* pbo,
            POINTL* org, LINEATTRS* la, MIX mix) {
  ULONG fg, bg;
  Target t;
  if (!MixRops(service, mix, &fg, &bg) || !Resolve(service, pso, &t)) return false;
  Pattern pattern;
  if ((RopUsesPattern(fg) || RopUsesPattern(bg)) && !MakePattern(service, pbo, org, t.space, t.ops->mask, &pattern))
    return false;

  if (la && (la->fl & LA_GEOMETRIC)) {
    const double w = la->elWidth.e * 16;
    if (!(w > 0) || w > 2.0 * (1 << 27)) {
      Refuse(service, "a geometric line of width " + std::to_string(la->elWidth.e));
      return false;
    }
    std::vector<double> style;
    for (ULONG i = 0; la->pstyle && i < std::min(la->cstyle, kMaxStyleEntries); ++i) style.push_back(la->pstyle[i].e * 16);
    double phase = la->elStyleState.e * 16;
    std::vector<std::vector<POINTFIX>> polys;
    for (const Polyline& l : lines) {
      std::vector<DP> pts;
      for (const POINTFIX& q : l.points) pts.push_back(DP{double(q.x), double(q.y)});
      if (l.reset_style) phase = 0;
      if (style.empty()) {
        Widen(pts, l.closed, w, la->iJoin, la->iEndCap, la->eMiterLimit, &polys);
        continue;
      }
      if (l.closed && !pts.empty()) pts.push_back(pts.front());
      for (const auto& dash : Dashes(pts, style, la->fl & LA_STARTGAP, &phase))
        Widen(dash, false, w, la->iJoin, la->iEndCap, la->eMiterLimit, &polys);
    }
    if (!style.empty()) la->elStyleState.e = static_cast<FLOATL>(phase / 16);
    return FillPolygons(service, t, polys, true, pco, pattern, fg, bg);
  }

  Style style;
  if (!Style::From(service, la, &style)) return false;
  // Every pixel a segment can light lies within a pixel of the points' bounds.
  std::vector<std::vector<POINTFIX>> all;
  for (const Polyline& l : lines) all.push_back(l.points);
  RECTL ext = PointBounds(all);
  ext = RECTL{ext.left - 1, ext.top - 1, ext.right + 1, ext.bottom + 1};
  std::vector<RECTL> clip;
  if (!ClipRects(service, pco, RectIntersect(ext, t.rect), &clip)) return false;
  Lend dl;
  const RECTL bounds = BoundsOf(clip);
  if (!clip.empty() && !dl.open(service, t, bounds)) return false;
  LineDraw draw;
  draw.d = &dl.view();
  draw.clip = &clip;
  draw.bounds = clip.empty() ? RECTL{} : bounds;
  draw.pattern = &pattern;
  draw.fg = Rop3(fg);
  draw.bg = Rop3(bg);
  draw.bg_draws = style.on && bg != 0xAA;
  for (const Polyline& l : lines) {
    if (l.reset_style) style.s = 0;
    for (std::size_t i = 0; i + 1 < l.points.size(); ++i) draw.segment(l.points[i], l.points[i + 1], &style);
    if (l.closed && l.points.size() > 1) draw.segment(l.points.back(), l.points.front(), &style);
  }
  style.write(la);
  return clip.empty() ? true : dl.close(service, true);
}

}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

namespace {
// The small-circle outlines by diameter ('#' lit), rows top first.
const char* const kSmallCircles[11][10] = {
    {},
    {"#"},
    {"##", "##"},
    {".#.", "#.#", ".#."},
    {".##.", "#..#", "#..#", ".##."},
    {".###.", "#...#", "#...#", "#...#", ".###."},
    {"..##..", ".#..#.", "#....#", "#....#", ".#..#.", "..##.."},
    {"..###..", ".#...#.", "#.....#", "#.....#", "#.....#", ".#...#.", "..###.."},
    {"...##...", ".##..##.", ".#....#.", "#......#", "#......#", ".#....#.", ".##..##.", "...##..."},
    {"...###...", ".##...##.", ".#.....#.", "#.......#", "#.......#", "#.......#", ".#.....#.", ".##...##.",
     "...###..."},
    {"....##....", "..##..##..", ".#......#.", ".#......#.", "#........#", "#........#", ".#......#.",
     ".#......#.", "..##..##..", "....##...."},
};
}  // namespace

extern "C" {

BOOL EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix) {
  CountRendererDraw();
  (void)prclBounds;
  const char* service = "EngLineTo";
  for (LONG v : {x1, y1, x2, y2})
    if (v > kMaxLinePixel || v < -kMaxLinePixel) {
      Refuse(service, "a line end beyond 2^23 pixels");
      return FALSE;
    }
  Polyline line;
  line.points = {POINTFIX{x1 * 16, y1 * 16}, POINTFIX{x2 * 16, y2 * 16}};
  return Stroke(service, pso, {line}, pco, pbo, nullptr, nullptr, mix) ? TRUE : FALSE;
}

BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix) {
  CountRendererDraw();
  (void)pxo;
  const char* service = "EngStrokePath";
  if (!plineattrs) {
    Refuse(service, "no line attributes");
    return FALSE;
  }
  std::vector<Polyline> lines;
  if (!FlattenPath(service, ppo, &lines)) return FALSE;
  // A one-pixel solid ellipse whose bounds are a square of 1 to 10 pixels lights the small-circle outline.
  if ((ppo->fl & PO_ELLIPSE) && !(plineattrs->fl & (LA_GEOMETRIC | LA_ALTERNATE)) && !plineattrs->pstyle) {
    RECTFX b;
    PATHOBJ_vGetBounds(ppo, &b);
    const LONG x0 = b.xLeft >> 4, y0 = b.yTop >> 4, n = ((b.xRight + 15) >> 4) - x0;
    if (n >= 1 && n <= 10 && ((b.yBottom + 15) >> 4) - y0 == n) {
      lines.clear();
      for (LONG y = 0; y < n; ++y)
        for (LONG x = 0; x < n; ++x)
          if (kSmallCircles[n][y][x] == '#') {
            Polyline dot;  // one pixel: a unit segment lights its first point only
            dot.points = {POINTFIX{(x0 + x) * 16, (y0 + y) * 16}, POINTFIX{(x0 + x + 1) * 16, (y0 + y) * 16}};
            lines.push_back(dot);
          }
    }
  }
  return Stroke(service, pso, lines, pco, pbo, pptlBrushOrg, plineattrs, mix) ? TRUE : FALSE;
}

}  // extern "C"
