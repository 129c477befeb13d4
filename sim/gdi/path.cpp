// Paths (PATHOBJ): figures of lines and Béziers in 28.4, enumerated in batches (PD_* flags), and flattened
// for the renderer.
#include <algorithm>
#include <cmath>

#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 27;  // 28.4: 2^23 pixels
// Bounds the recursion, so one curve yields at most 2^16 line pieces.
constexpr int kMaxDepth = 16;
constexpr std::int64_t kFlat = 4;  // a quarter pixel

// The 64-bit absolute value also handles the most negative FIX, whose magnitude does not fit in 32
// bits.
bool InRange(const POINTFIX& p) {
  return std::llabs(p.x) <= kMaxCoordinate && std::llabs(p.y) <= kMaxCoordinate;
}

struct P64 {
  std::int64_t x, y;
};
// The shift rounds towards the smaller value on both sides of zero (-3 >> 1 is -2), where a
// division would round towards zero.
P64 Mid(P64 a, P64 b) { return P64{(a.x + b.x) >> 1, (a.y + b.y) >> 1}; }

// Splits at the middle until each control point lies within a quarter pixel of the chord's thirds.
void Flatten(P64 p0, P64 p1, P64 p2, P64 p3, int depth, std::vector<POINTFIX>* out) {
  // Compares three times the control point with the weighted sum of the ends, which avoids
  // dividing by 3; the limit is tripled to match. On a chord from 0 to 96 the first third is 32: a
  // control at 36 gives 108 - 96 = 12 and passes, one at 37 gives 15 and splits.
  auto off = [](P64 c, P64 a, P64 b, int wa, int wb) {
    std::int64_t ex = (wa * a.x + wb * b.x), ey = (wa * a.y + wb * b.y);
    return std::max(std::llabs(3 * c.x - ex), std::llabs(3 * c.y - ey));
  };
  if (depth >= kMaxDepth || (off(p1, p0, p3, 2, 1) <= 3 * kFlat && off(p2, p0, p3, 1, 2) <= 3 * kFlat)) {
    // Only the end is added; the caller has already stored the curve's start.
    out->push_back(POINTFIX{static_cast<FIX>(p3.x), static_cast<FIX>(p3.y)});
    return;
  }
  // De Casteljau's halving: m lies on the curve, ending the first half and starting the second.
  // The first half must be flattened first to keep the points in path order.
  P64 a = Mid(p0, p1), b = Mid(p1, p2), c = Mid(p2, p3), ab = Mid(a, b), bc = Mid(b, c), m = Mid(ab, bc);
  Flatten(p0, a, ab, m, depth + 1, out);
  Flatten(m, bc, c, p3, depth + 1, out);
}

}  // namespace

// Each builder call ends here after its edit. It marks the batches stale, rewinds the enumeration
// and refreshes the public record. A Bézier counts as one curve and a closing line as another, so
// a closed triangle made of two line_to calls has 3.
void Path::State::changed() {
  built = false;
  started = false;
  next = 0;
  ULONG curves = 0;
  bool beziers = false;
  for (const Figure& f : figures) {
    curves += static_cast<ULONG>(f.segments.size()) + (f.closed ? 1 : 0);
    for (const Segment& s : f.segments) beziers |= s.bezier;
  }
  po.cCurves = curves;
  po.fl = (beziers ? PO_BEZIERS : 0) | (ellipse ? PO_ELLIPSE : 0);
}

// Cuts each figure into batches holding either lines or Béziers. The start point counts towards
// the limit: with a limit of 4, a start and five lines give batches of 4 and 2 points. A figure
// that opens with a Bézier gets a first batch with its start point alone.
void Path::State::build() {
  batches.clear();
  const std::size_t lim = std::max<ULONG>(limit, 1);
  for (const Figure& f : figures) {
    Batch cur{PD_BEGINSUBPATH | (f.reset_style ? PD_RESETSTYLE : 0), {f.start}};
    for (const Segment& s : f.segments) {
      const bool cur_bezier = cur.flags & PD_BEZIERS;
      if (!s.bezier) {
        if (cur_bezier || cur.points.size() >= lim) {
          batches.push_back(std::move(cur));
          cur = Batch{};
        }
        cur.points.push_back(s.p[0]);
      } else {
        // A curve's three points stay together even under a limit of 1 or 2. With a limit of 7 a
        // batch takes two curves, 6 points, since a third would make 9.
        if (!cur_bezier || cur.points.size() + 3 > std::max<std::size_t>(lim, 3)) {
          batches.push_back(std::move(cur));
          cur = Batch{PD_BEZIERS, {}};
        }
        cur.points.insert(cur.points.end(), s.p, s.p + 3);
      }
    }
    cur.flags |= PD_ENDSUBPATH | (f.closed ? PD_CLOSEFIGURE : 0);
    batches.push_back(std::move(cur));
  }
  built = true;
}

// The registry keeps the address of the record inside the heap-allocated state, so moving a Path
// leaves that address valid.
Path::Path() : s_(std::make_unique<State>()) {
  Register(&Engine::State::paths, &s_->po, s_.get());
}
Path::Path(Path&&) noexcept = default;
Path& Path::operator=(Path&& o) noexcept {
  if (this != &o) {
    // The old state moves into a temporary whose destructor removes it from the registry.
    // Assigning over s_ directly would free it while still registered.
    Path gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
Path::~Path() {
  // A moved-from path has no state, and its registration now belongs to the new owner.
  if (s_) Forget(&Engine::State::paths, &s_->po);
}
PATHOBJ* Path::get() const { return s_ ? &s_->po : nullptr; }

Path& Path::move_to(FIX x, FIX y, bool reset_style) {
  State::Figure f;
  f.start = POINTFIX{x, y};
  f.reset_style = reset_style;
  // A figure with only a start point is replaced, so of several moves in a row just the last one
  // counts.
  if (!s_->figures.empty() && s_->figures.back().segments.empty() && !s_->figures.back().closed)
    s_->figures.back() = f;
  else
    s_->figures.push_back(f);
  s_->changed();
  return *this;
}

namespace {
// Finds the figure that takes the next segment. An empty path starts at the given point, so a
// first line_to has zero length; after a closed figure a new one starts at that figure's start.
// The reference holds only until another figure is added.
Path::State::Figure& Open(Path::State& s, POINTFIX at) {
  if (s.figures.empty()) {
    s.figures.push_back({});
    s.figures.back().start = at;
  } else if (s.figures.back().closed) {
    Path::State::Figure f;
    f.start = s.figures.back().start;
    s.figures.push_back(f);
  }
  return s.figures.back();
}
}  // namespace

Path& Path::line_to(FIX x, FIX y) {
  State::Figure& f = Open(*s_, POINTFIX{x, y});
  State::Segment seg;
  seg.p[0] = POINTFIX{x, y};
  f.segments.push_back(seg);
  s_->changed();
  return *this;
}

Path& Path::bezier_to(POINTFIX c1, POINTFIX c2, POINTFIX end) {
  State::Figure& f = Open(*s_, c1);
  State::Segment seg;
  seg.bezier = true;
  seg.p[0] = c1;
  seg.p[1] = c2;
  seg.p[2] = end;
  f.segments.push_back(seg);
  s_->changed();
  return *this;
}

Path& Path::close() {
  if (!s_->figures.empty()) s_->figures.back().closed = true;
  s_->changed();
  return *this;
}

Path& Path::set_batch_limit(ULONG points) {
  s_->limit = std::max<ULONG>(points, 1);
  s_->changed();
  return *this;
}

Path Path::Polygon(const std::vector<POINTL>& points, bool closed) {
  Path p;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Whole pixels become 28.4 by a factor of 16, so x = 20 is stored as 320.
    FIX x = points[i].x * 16, y = points[i].y * 16;
    if (i == 0)
      p.move_to(x, y);
    else
      p.line_to(x, y);
  }
  if (closed) p.close();
  return p;
}

// Four quarter curves run from the rightmost point through the largest y, the left and the
// smallest y. For a box of 48, 64, 128, 144 the centre is (88, 104) and the radius 40, so the
// first control point is (128, 126), from 104 + 22.09 rounded.
Path Path::Ellipse(const RECTFX& box) {
  Path p;
  const double cx = (box.xLeft + box.xRight) / 2.0, cy = (box.yTop + box.yBottom) / 2.0;
  const double rx = (box.xRight - box.xLeft) / 2.0, ry = (box.yBottom - box.yTop) / 2.0;
  const double k = 0.5522847498307936;  // control distance of a quarter circle, as a fraction of the radius
  auto P = [](double x, double y) { return POINTFIX{static_cast<FIX>(std::lround(x)), static_cast<FIX>(std::lround(y))}; };
  p.move_to(P(cx + rx, cy).x, P(cx + rx, cy).y);
  p.bezier_to(P(cx + rx, cy + k * ry), P(cx + k * rx, cy + ry), P(cx, cy + ry));
  p.bezier_to(P(cx - k * rx, cy + ry), P(cx - rx, cy + k * ry), P(cx - rx, cy));
  p.bezier_to(P(cx - rx, cy - k * ry), P(cx - k * rx, cy - ry), P(cx, cy - ry));
  p.bezier_to(P(cx + k * rx, cy - ry), P(cx + rx, cy - k * ry), P(cx + rx, cy));
  p.close();
  p.s_->ellipse = true;
  // The flag was set after the last builder call, so the record needs another refresh to show
  // PO_ELLIPSE.
  p.s_->changed();
  return p;
}

// The lock covers only the lookup, so the path must stay alive and unchanged while the caller uses
// the result.
Path::State* FindPath(const PATHOBJ* po) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.paths.find(po);
  return it == s.paths.end() ? nullptr : it->second;
}

// On failure the output may already hold the figures before the bad one, so callers must go by the
// return value. Checking a segment's points before flattening is enough, because midpoints never
// leave the range of their ends.
bool FlattenPath(const char* service, PATHOBJ* ppo, std::vector<Polyline>* out) {
  out->clear();
  const Path::State* p = FindPath(ppo);
  if (!p) {
    Refuse(service, HandleText(ppo) + " is not a path of the engine");
    return false;
  }
  for (const Path::State::Figure& f : p->figures) {
    Polyline line;
    line.closed = f.closed;
    line.reset_style = f.reset_style;
    line.points.push_back(f.start);
    bool ok = InRange(f.start);
    for (const Path::State::Segment& s : f.segments) {
      for (int i = 0; i < (s.bezier ? 3 : 1); ++i) ok = ok && InRange(s.p[i]);
      if (!ok) break;
      if (!s.bezier) {
        line.points.push_back(s.p[0]);
        continue;
      }
      const POINTFIX& a = line.points.back();
      // The start is copied into a P64 before the call, so it survives when the growing vector
      // moves its storage and leaves the reference dangling.
      Flatten(P64{a.x, a.y}, P64{s.p[0].x, s.p[0].y}, P64{s.p[1].x, s.p[1].y}, P64{s.p[2].x, s.p[2].y}, 0, &line.points);
    }
    if (!ok) {
      Refuse(service, "a path point lies beyond 2^27 (28.4)");
      return false;
    }
    out->push_back(std::move(line));
  }
  return true;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

void PATHOBJ_vEnumStart(PATHOBJ* ppo) {
  Path::State* p = FindPath(ppo);
  if (!p) {
    Refuse("PATHOBJ_vEnumStart", HandleText(ppo) + " is not a path of the engine");
    return;
  }
  if (!p->built) p->build();
  p->next = 0;
  p->started = true;
}

// TRUE means more batches follow, so the last batch is filled in but returns FALSE: two batches
// give TRUE, then FALSE, and a third call is refused. An empty path gives FALSE and a count of 0
// without a refusal. The points stay in the path's own batches, so the pointer lasts only until
// these are rebuilt.
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd) {
  const char* service = "PATHOBJ_bEnum";
  if (!ppd) ContractBreak(service, "no PATHDATA to fill");
  *ppd = PATHDATA{};
  Path::State* p = FindPath(ppo);
  if (!p) {
    Refuse(service, HandleText(ppo) + " is not a path of the engine");
    return FALSE;
  }
  if (!p->built) p->build();
  if (p->next >= p->batches.size()) {
    if (!p->batches.empty()) Refuse(service, "the enumeration is past the path's end");
    return FALSE;
  }
  Path::State::Batch& b = p->batches[p->next++];
  ppd->flags = b.flags;
  ppd->count = static_cast<ULONG>(b.points.size());
  ppd->pptfx = b.points.data();
  return p->next < p->batches.size() ? TRUE : FALSE;
}

void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx) {
  if (!prectfx) ContractBreak("PATHOBJ_vGetBounds", "no rectangle to fill");
  *prectfx = RECTFX{};
  const Path::State* p = FindPath(ppo);
  if (!p) {
    Refuse("PATHOBJ_vGetBounds", HandleText(ppo) + " is not a path of the engine");
    return;
  }
  // The first point seeds the box; starting from the zeroed rectangle would pull the origin in. A
  // path without figures keeps the zeros.
  bool first = true;
  auto take = [&](const POINTFIX& q) {
    if (first) {
      *prectfx = RECTFX{q.x, q.y, q.x, q.y};
      first = false;
      return;
    }
    prectfx->xLeft = std::min(prectfx->xLeft, q.x);
    prectfx->yTop = std::min(prectfx->yTop, q.y);
    prectfx->xRight = std::max(prectfx->xRight, q.x);
    prectfx->yBottom = std::max(prectfx->yBottom, q.y);
  };
  // Bézier control points count too, so the box encloses the curve but can be larger than it.
  for (const auto& f : p->figures) {
    take(f.start);
    for (const auto& s : f.segments)
      for (int i = 0; i < (s.bezier ? 3 : 1); ++i) take(s.p[i]);
  }
}

}  // extern "C"
