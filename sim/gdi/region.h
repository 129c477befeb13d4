// A region: a set of pixels kept as non-overlapping rectangles in bands, top to bottom and left to right
// within a band, with equal neighbouring bands merged. Clip objects and window regions are regions.
#pragma once

#include <span>
#include <vector>

#include "win/gditypes.h"

namespace sim::gdi {

bool RectEmpty(const RECTL& r);
RECTL RectIntersect(const RECTL& a, const RECTL& b);
bool RectEqual(const RECTL& a, const RECTL& b);

class Region {
 public:
  Region() = default;
  explicit Region(const RECTL& r);
  // The union of the rectangles (empty ones ignored).
  static Region FromRects(std::span<const RECTL> rects);

  bool empty() const { return rects_.empty(); }
  const std::vector<RECTL>& rects() const { return rects_; }
  RECTL bounds() const;  // all zero when empty

  Region united(const Region& o) const;
  Region intersected(const Region& o) const;
  Region subtracted(const Region& o) const;
  Region intersected(const RECTL& r) const { return intersected(Region(r)); }
  Region offset(LONG dx, LONG dy) const;

  bool operator==(const Region& o) const;

 private:
  enum class Op { Union, Intersect, Subtract };
  static Region combine(const Region& a, const Region& b, Op op);
  std::vector<RECTL> rects_;
};

}  // namespace sim::gdi
