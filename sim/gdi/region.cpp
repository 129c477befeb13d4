/*
 * Keeps a set of pixels as a list of rectangles and computes unions, intersections and differences
 * of such sets. The list is sorted by bands from top to bottom and by x within a band, its
 * rectangles do not overlap, and bands are merged where possible. All set operations, and the
 * building of a region from loose rectangles, go through combine, which restores that form.
 */
#include "gdi/region.h"

#include <algorithm>
#include <utility>

namespace sim::gdi {

bool RectEmpty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }

RECTL RectIntersect(const RECTL& a, const RECTL& b) {
  RECTL r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Every empty result becomes the same zero rectangle, never one with its edges reversed.
  if (RectEmpty(r)) return RECTL{0, 0, 0, 0};
  return r;
}

bool RectEqual(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

Region::Region(const RECTL& r) {
  if (!RectEmpty(r)) rects_.push_back(r);
}

Region Region::FromRects(std::span<const RECTL> rects) {
  Region acc;
  std::vector<RECTL> valid;
  for (const RECTL& r : rects)
    if (!RectEmpty(r)) valid.push_back(r);
  // For a moment acc may hold overlapping, unsorted rectangles; combine accepts that because
  // SpansOf sorts and merges them.
  acc.rects_ = std::move(valid);
  // Normalise: the union of an arbitrary list is its combination with nothing.
  return combine(acc, Region{}, Op::Union);
}

RECTL Region::bounds() const {
  if (rects_.empty()) return RECTL{0, 0, 0, 0};
  RECTL b = rects_.front();
  for (const RECTL& r : rects_) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

Region Region::united(const Region& o) const { return combine(*this, o, Op::Union); }
Region Region::intersected(const Region& o) const { return combine(*this, o, Op::Intersect); }
Region Region::subtracted(const Region& o) const { return combine(*this, o, Op::Subtract); }

// Moving all rectangles by the same amount keeps their order and gaps, so no new combine is
// needed.
Region Region::offset(LONG dx, LONG dy) const {
  Region r = *this;
  for (RECTL& x : r.rects_) {
    x.left += dx;
    x.right += dx;
    x.top += dy;
    x.bottom += dy;
  }
  return r;
}

// Comparing the lists in order is enough, because equal areas are always stored as the same list.
bool Region::operator==(const Region& o) const {
  if (rects_.size() != o.rects_.size()) return false;
  for (std::size_t i = 0; i < rects_.size(); ++i)
    if (!RectEqual(rects_[i], o.rects_[i])) return false;
  return true;
}

namespace {
using Spans = std::vector<std::pair<LONG, LONG>>;

// The x-spans of the rectangles that cover the whole band [top, bottom), merged.
Spans SpansOf(const std::vector<RECTL>& rects, LONG top, LONG bottom) {
  Spans s;
  // The band must lie between neighbouring y edges, as combine passes it, so a rectangle either
  // covers it fully or misses it.
  for (const RECTL& r : rects)
    if (r.top <= top && r.bottom >= bottom) s.emplace_back(r.left, r.right);
  std::sort(s.begin(), s.end());
  Spans merged;
  for (auto& [l, r] : s) {
    // The <= also joins spans that merely touch: [0, 4) and [4, 9) become [0, 9).
    if (!merged.empty() && l <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r);
    else
      merged.emplace_back(l, r);
  }
  return merged;
}

bool Inside(const Spans& s, LONG x) {
  for (auto& [l, r] : s)
    if (x >= l && x < r) return true;
  return false;
}
}  // namespace

// Cuts the plane at every top and bottom edge and solves each band in one dimension. The union of
// (0,0)-(4,4) and (2,2)-(6,6) has cuts 0, 2, 4, 6 and gives the spans 0-4, 0-6 and 2-6.
Region Region::combine(const Region& a, const Region& b, Op op) {
  std::vector<LONG> ys;
  for (const auto* list : {&a.rects_, &b.rects_})
    for (const RECTL& r : *list) {
      ys.push_back(r.top);
      ys.push_back(r.bottom);
    }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  Region out;
  Spans prev;
  std::size_t prev_first = 0;  // first rectangle of the previous band in out
  LONG prev_bottom = 0;
  bool have_prev = false;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    LONG top = ys[i], bottom = ys[i + 1];
    Spans sa = SpansOf(a.rects_, top, bottom), sb = SpansOf(b.rects_, top, bottom);
    // Every x where membership can change, then the result's spans by sampling each interval.
    std::vector<LONG> xs;
    for (auto* s : {&sa, &sb})
      for (auto& [l, r] : *s) {
        xs.push_back(l);
        xs.push_back(r);
      }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    Spans res;
    for (std::size_t j = 0; j + 1 < xs.size(); ++j) {
      // Testing the left end is enough: xs holds every span edge, so membership cannot change
      // before xs[j + 1].
      bool ina = Inside(sa, xs[j]), inb = Inside(sb, xs[j]);
      bool in = op == Op::Union ? (ina || inb) : op == Op::Intersect ? (ina && inb) : (ina && !inb);
      if (!in) continue;
      // Neighbouring intervals that are both in grow into one span, which keeps the result free of
      // needless cuts.
      if (!res.empty() && res.back().second == xs[j])
        res.back().second = xs[j + 1];
      else
        res.emplace_back(xs[j], xs[j + 1]);
    }
    if (res.empty()) {
      // An empty band breaks the chain, so the next one starts new rectangles.
      have_prev = false;
      continue;
    }
    if (have_prev && prev_bottom == top && res == prev) {
      // Same spans as the band just above: extend it downwards.
      for (std::size_t k = prev_first; k < out.rects_.size(); ++k) out.rects_[k].bottom = bottom;
    } else {
      // Marks where this band's rectangles begin, so that a later extension moves only their
      // bottoms and leaves earlier bands alone.
      prev_first = out.rects_.size();
      for (auto& [l, r] : res) out.rects_.push_back(RECTL{l, top, r, bottom});
      prev = res;
    }
    prev_bottom = bottom;
    have_prev = true;
  }
  return out;
}

}  // namespace sim::gdi
