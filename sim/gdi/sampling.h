// Mapping destination pixels of a stretched copy to source pixels, one axis at a time.
#pragma once

#include <cstdint>

#include "win/winddi.h"

namespace sim::gdi {

struct Axis {
  LONG dst0 = 0, dn = 1;  // destination start and length (ordered)
  LONG src0 = 0, sn = 1;  // source start and length (ordered)
  bool mirror = false;    // the two rectangles run in opposite directions on this axis

  // From a rectangle's two edges on this axis (either order).
  static Axis Of(LONG d_from, LONG d_to, LONG s_from, LONG s_to) {
    Axis a;
    a.dst0 = d_from < d_to ? d_from : d_to;
    a.dn = d_from < d_to ? d_to - d_from : d_from - d_to;
    a.src0 = s_from < s_to ? s_from : s_to;
    a.sn = s_from < s_to ? s_to - s_from : s_from - s_to;
    a.mirror = (d_from < d_to) != (s_from < s_to);
    return a;
  }
  LONG flip(LONG k) const { return mirror ? src0 + sn - 1 - k : src0 + k; }
  // The source pixel under the centre of destination pixel d: index ((2i + 1) sn) / (2 dn).
  LONG sample(LONG d) const {
    std::int64_t i = d - dst0;
    return flip(static_cast<LONG>(((2 * i + 1) * sn) / (2 * std::int64_t{dn})));
  }
  // Every source pixel the destination pixel's area touches: [first, last] as indices from src0.
  void box(LONG d, LONG* first, LONG* last) const {
    std::int64_t i = d - dst0;
    *first = static_cast<LONG>((i * sn) / dn);
    *last = static_cast<LONG>(((i + 1) * sn + dn - 1) / dn) - 1;
  }
  // The source pixels that shrinking folds into destination pixel d (a partition of the source), when
  // shrinking; the sampled pixel otherwise.
  void fold(LONG d, LONG* first, LONG* last) const {
    std::int64_t i = d - dst0;
    if (sn > dn) {
      *first = static_cast<LONG>((i * sn) / dn);
      *last = static_cast<LONG>(((i + 1) * sn) / dn) - 1;
    } else {
      *first = *last = static_cast<LONG>(((2 * i + 1) * sn) / (2 * std::int64_t{dn}));
    }
  }
};

}  // namespace sim::gdi
