// Scan conversion of closed polygons in 28.4: pixel (x, y) is inside when the point (16x, 16y) is, by the
// alternate (odd crossings) or winding (non-zero) rule; an edge's top and left points are inside, its bottom
// and right ones outside.
#pragma once

#include <functional>
#include <vector>

#include "gdi/region.h"
#include "win/winddi.h"

namespace sim::gdi {

// Calls `span` for every run [x0, x1) of inside pixels of row y within `limit`, rows top to bottom.
void ScanPolygons(const std::vector<std::vector<POINTFIX>>& polygons, bool winding, const RECTL& limit,
                  const std::function<void(LONG y, LONG x0, LONG x1)>& span);

// The pixel bounds of the points (the rows and columns their extent can fill).
RECTL PointBounds(const std::vector<std::vector<POINTFIX>>& polygons);

struct Target;
struct Pattern;
// Fills the inside of the polygons within the clip with a pattern: the foreground code, and the background
// code where the brush's own mask is 0.
bool FillPolygons(const char* service, const Target& t, const std::vector<std::vector<POINTFIX>>& polygons,
                  bool winding, CLIPOBJ* pco, const Pattern& pattern, ULONG fg, ULONG bg);

// The inside of a path as a region within `limit` (the engine paints it when a driver's DrvFillPath refuses);
// false for a path the engine cannot read.
bool PathRegion(const char* service, PATHOBJ* ppo, FLONG fl_options, const RECTL& limit, Region* out);

}  // namespace sim::gdi
