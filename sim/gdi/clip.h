// Clip objects the engine hands to drivers, and their enumeration (CLIPOBJ_cEnumStart / CLIPOBJ_bEnum):
// trivial (no clipping: the bounds are the area drawn), one rectangle, or a complex region, enumerated
// in the direction the caller asks, in batches that fill the caller's buffer.
#pragma once

#include <memory>

#include "gdi/region.h"
#include "win/winddi.h"

namespace sim::gdi {

class Clip {
 public:
  // No clipping; enumerates `bounds`, the area the call draws.
  static Clip Trivial(const RECTL& bounds);
  // A region: DC_RECT for one rectangle, DC_COMPLEX for more; rclBounds is the region's bounds.
  static Clip FromRegion(const Region& region);
  Clip(Clip&&) noexcept;
  Clip& operator=(Clip&&) noexcept;
  ~Clip();

  CLIPOBJ* get() const;
  // Replaces the region (the record gets a new iUniq).
  void set_region(const Region& region);

  struct Impl;

 private:
  explicit Clip(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::gdi
