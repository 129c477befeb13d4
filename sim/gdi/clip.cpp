/*
 * Keeps clip records for drivers and enumerates their rectangles. Each record is registered by
 * address in the engine state, which leads from the CLIPOBJ a driver passes back to its private
 * ClipState. Starting an enumeration builds the full ordered list from the region and the record's
 * current bounds; each following call copies out the next batch, so a start must come first.
 * Lookups and enumeration run under the state lock.
 */
#include "gdi/clip.h"

#include <algorithm>
#include <cstring>

#include "gdi/state.h"

namespace sim::gdi {

// Also drops any enumeration in progress, so a new start is needed afterwards. With at most one
// rectangle the bounds say everything and no region is kept; an empty region becomes DC_RECT with
// the region's bounds.
void SetClipRegion(ClipState& cs, const Region& region, ULONG uniq) {
  CLIPOBJ& co = *cs.co;
  const auto& r = region.rects();
  co.iUniq = uniq;
  co.iMode = TC_RECTANGLES;
  co.rclBounds = region.bounds();
  if (r.size() <= 1) {
    co.iDComplexity = DC_RECT;
    co.iFComplexity = FC_RECT;
    cs.region = Region{};
  } else {
    co.iDComplexity = DC_COMPLEX;
    // Two to four rectangles give FC_RECT4, five or more FC_COMPLEX.
    co.iFComplexity = r.size() <= 4 ? FC_RECT4 : FC_COMPLEX;
    cs.region = region;
  }
  cs.list.clear();
  cs.next = 0;
  cs.started = false;
}

// Held on the heap, so the record's address, which is the key in the clips map, survives a move of
// the Clip.
struct Clip::Impl {
  CLIPOBJ co{};
  ClipState state;
};

Clip::Clip(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  auto& s = S();
  impl_->state.co = &impl_->co;
  std::lock_guard lk(s.mu);
  s.clips[&impl_->co] = &impl_->state;
}

Clip::Clip(Clip&&) noexcept = default;
Clip& Clip::operator=(Clip&& o) noexcept {
  if (this != &o) {
    Clip gone(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Clip::~Clip() {
  if (!impl_) return;
  if (Engine* e = Engine::get()) {
    auto& s = e->state();
    std::lock_guard lk(s.mu);
    s.clips.erase(&impl_->co);
  }
}

Clip Clip::Trivial(const RECTL& bounds) {
  auto impl = std::make_unique<Impl>();
  impl->co.iUniq = S().next_uniq();
  impl->co.rclBounds = bounds;
  impl->co.iDComplexity = DC_TRIVIAL;
  impl->co.iFComplexity = FC_RECT;
  impl->co.iMode = TC_RECTANGLES;
  return Clip(std::move(impl));
}

Clip Clip::FromRegion(const Region& region) {
  auto impl = std::make_unique<Impl>();
  // SetClipRegion writes through state.co, and the constructor that normally sets it has not run
  // yet.
  impl->state.co = &impl->co;
  SetClipRegion(impl->state, region, S().next_uniq());
  return Clip(std::move(impl));
}

CLIPOBJ* Clip::get() const { return impl_ ? &impl_->co : nullptr; }

void Clip::set_region(const Region& region) {
  auto& s = S();
  ULONG uniq = s.next_uniq();
  std::lock_guard lk(s.mu);
  SetClipRegion(impl_->state, region, uniq);
}

namespace {

// The caller must hold the state lock. An unregistered record stops the program instead of
// returning.
ClipState* FindClip(Engine::State& s, const CLIPOBJ* pco, const char* service) {
  auto it = s.clips.find(pco);
  if (it == s.clips.end()) ContractBreak(service, HandleText(pco) + " is not a clip object of the engine");
  return it->second;
}

// Bands in the region's order (top to bottom, left to right), rearranged for a direction.
void Order(std::vector<RECTL>& rects, ULONG direction) {
  bool leftward = direction == CD_LEFTDOWN || direction == CD_LEFTUP;
  bool upward = direction == CD_RIGHTUP || direction == CD_LEFTUP;
  if (!leftward && !upward) return;
  std::vector<std::vector<RECTL>> bands;
  for (const RECTL& r : rects) {
    // A new band starts whenever `top` changes, so the rectangles of one band must be adjacent in
    // the input.
    if (bands.empty() || bands.back().front().top != r.top) bands.emplace_back();
    bands.back().push_back(r);
  }
  if (upward) std::reverse(bands.begin(), bands.end());
  rects.clear();
  for (auto& b : bands) {
    if (leftward) std::reverse(b.begin(), b.end());
    rects.insert(rects.end(), b.begin(), b.end());
  }
}

}  // namespace

// Returns the number of rectangles, or 0 when refused. `started` is set before the arguments are
// checked, so after a refusal CLIPOBJ_bEnum yields an empty batch, not a second refusal.
ULONG EnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit, const char* service) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  ClipState* cs = FindClip(s, pco, service);
  cs->list.clear();
  cs->next = 0;
  cs->started = true;
  if (iType != CT_RECTANGLES) {
    RefuseLocked(s, service, "enumeration type " + std::to_string(iType) + " (only rectangles are enumerated)");
    return 0;
  }
  if (iDirection > CD_ANY) {
    RefuseLocked(s, service, "unknown direction " + std::to_string(iDirection));
    return 0;
  }
  const RECTL bounds = pco->rclBounds;  // read now: a driver may have narrowed it for this call
  if (pco->iDComplexity == DC_COMPLEX) {
    for (const RECTL& r : cs->region.rects()) {
      // With bAll the region's rectangles come whole, even where the driver has narrowed
      // rclBounds.
      RECTL c = bAll ? r : RectIntersect(r, bounds);
      if (!RectEmpty(c)) cs->list.push_back(c);
    }
  } else if (!RectEmpty(bounds)) {
    cs->list.push_back(bounds);
  }
  Order(cs->list, iDirection);
  ULONG n = static_cast<ULONG>(cs->list.size());
  // 0 means no limit. Five rectangles with a limit of 4 give 0xFFFFFFFF, yet the list remains and
  // can be enumerated.
  return (cLimit && n > cLimit) ? 0xFFFFFFFF : n;
}

BOOL EnumNext(CLIPOBJ* pco, ULONG cj, ULONG* pul, const char* service) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  ClipState* cs = FindClip(s, pco, service);
  if (!pul) ContractBreak(service, "no buffer");
  if (cj < sizeof(ULONG) + sizeof(RECTL))
    ContractBreak(service, "a buffer of " + std::to_string(cj) + " bytes holds no rectangle");
  if (!cs->started) {
    RefuseLocked(s, service, "no enumeration was started");
    // A zero count protects a caller that reads the buffer without looking at the result.
    ULONG zero = 0;
    std::memcpy(pul, &zero, sizeof zero);
    return FALSE;
  }
  // Whole rectangles after the 4-byte count: 36 bytes hold (36 - 4) / 16 = 2.
  std::size_t room = (cj - sizeof(ULONG)) / sizeof(RECTL);
  std::size_t n = std::min(room, cs->list.size() - cs->next);
  ULONG c = static_cast<ULONG>(n);
  auto* out = reinterpret_cast<BYTE*>(pul);
  std::memcpy(out, &c, sizeof c);
  if (n) std::memcpy(out + sizeof(ULONG), cs->list.data() + cs->next, n * sizeof(RECTL));
  cs->next += n;
  // FALSE can accompany a batch that holds rectangles; it says only that none remain.
  return cs->next < cs->list.size() ? TRUE : FALSE;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit) {
  return EnumStart(pco, bAll, iType, iDirection, cLimit, "CLIPOBJ_cEnumStart");
}

BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul) { return EnumNext(pco, cj, pul, "CLIPOBJ_bEnum"); }

}  // extern "C"
