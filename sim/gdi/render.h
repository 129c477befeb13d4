// The software renderer's shared parts: a surface resolved for one call (its fields read at the time of the
// call, so a driver may re-point a punt surface right before), the view a call draws through (a device
// surface without bits lends the area through its driver's DrvCopyBits), clip rectangles, colour
// translation and brush patterns. Every Eng* drawing call is built from these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gdi/pixels.h"
#include "gdi/rop.h"
#include "win/winddi.h"

namespace sim::gdi {

// A surface as one call sees it.
struct Target {
  SURFOBJ* so = nullptr;
  const FormatOps* ops = nullptr;
  ColorSpace space;
  RECTL rect{};  // {0, 0, cx, cy}
  bool device_managed = false;  // no bits of its own: lent through the driver's DrvCopyBits
  PFN_DrvCopyBits copy_bits = nullptr;
};

// Checks a surface and reads its fields; false (refusal recorded for `service`) for a dead or unusable one.
bool Resolve(const char* service, SURFOBJ* so, Target* out);

// The pixels of `area` of a target for the length of a call. A device surface lends the area through
// DrvCopyBits into an engine bitmap, and takes it back the same way when the call wrote to it.
class Lend {
 public:
  Lend() = default;
  ~Lend();
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;
  bool open(const char* service, const Target& t, const RECTL& area);
  const View& view() const { return view_; }
  // Gives a lent area back (written when `changed`); false when the device refused it.
  bool close(const char* service, bool changed);

 private:
  View view_{};
  const Target* target_ = nullptr;
  HSURF temp_ = nullptr;
  SURFOBJ* temp_so_ = nullptr;
  RECTL area_{};
};

// Drawing services of the renderer (EngBitBlt, EngStretchBlt, EngTextOut, ...) called on this thread, those
// a driver makes while it realizes a brush for the engine left out: compared around a driver's call, the
// count tells whether the renderer drew any of it.
std::uint64_t RendererDrawsOnThread();
void CountRendererDraw();
// Draws on this thread are not counted while one lives.
class UncountedDraws {
 public:
  UncountedDraws();
  ~UncountedDraws();
  UncountedDraws(const UncountedDraws&) = delete;
  UncountedDraws& operator=(const UncountedDraws&) = delete;
};

// While a driver's DrvCopyBits for `so` runs on this thread, the engine does not lend `so` again: that would
// re-enter the driver's call.
class CopyBitsScope {
 public:
  explicit CopyBitsScope(const SURFOBJ* so);
  ~CopyBitsScope();
  CopyBitsScope(const CopyBitsScope&) = delete;
  CopyBitsScope& operator=(const CopyBitsScope&) = delete;
  static bool active(const SURFOBJ* so);
};

// The rectangles of `area` a clip object lets a call draw in (none: nothing to draw); false for a clip the
// engine cannot read.
bool ClipRects(const char* service, CLIPOBJ* pco, const RECTL& area, std::vector<RECTL>* out);
// The clip's bounds within `area` (for calls that only need the extent).
bool ClipBounds(const char* service, CLIPOBJ* pco, const RECTL& area, RECTL* out);

// Source pixel values to destination pixel values, as an XLATEOBJ says (null: unchanged).
class Translator {
 public:
  static bool Make(const char* service, XLATEOBJ* pxlo, const ColorSpace& src, const ColorSpace& dst,
                   const FormatOps& src_ops, const FormatOps& dst_ops, Translator* out);
  ULONG operator()(ULONG v) const {
    switch (kind_) {
      case Kind::Identity: return v & dst_mask_;
      case Kind::Table: return v < table_.size() ? table_[v] : 0;
      case Kind::ToMono: return v == mono_ ? 1 : 0;
      default: return spaces(v);
    }
  }
  bool identity() const { return kind_ == Kind::Identity; }

 private:
  enum class Kind { Identity, Table, ToMono, Spaces };
  ULONG spaces(ULONG v) const;
  Kind kind_ = Kind::Identity;
  std::vector<ULONG> table_;
  ULONG mono_ = 0;
  ULONG dst_mask_ = 0xFFFFFFFF;
  std::shared_ptr<const ColorSpace> src_, dst_;
};

// A brush as the renderer draws it, in the destination's pixel values.
struct Pattern {
  bool solid = true;
  ULONG color = 0;
  LONG w = 0, h = 0;
  std::vector<ULONG> pixels;  // w x h, row by row
  std::vector<BYTE> mask;     // w x h of 0/1 (the brush's own mask); empty: all 1
  POINTL org{};
  static LONG Mod(LONG a, LONG m) { return ((a % m) + m) % m; }
  ULONG at(LONG x, LONG y) const {
    return solid ? color : pixels[static_cast<std::size_t>(Mod(y - org.y, h)) * w + Mod(x - org.x, w)];
  }
  bool mask_at(LONG x, LONG y) const {
    return mask.empty() || mask[static_cast<std::size_t>(Mod(y - org.y, h)) * w + Mod(x - org.x, w)];
  }
};

// The pattern of a brush for a destination; false (refused) for a brush the engine cannot draw with.
bool MakePattern(const char* service, BRUSHOBJ* pbo, const POINTL* org, const ColorSpace& dst, ULONG dst_mask,
                 Pattern* out);

// A ROP4 drawn over a set of rectangles of a target: source (through a translator), pattern and mask as the
// two ROP3 codes use them. The blit, paint, text and fill calls all end here.
struct BltJob {
  const View* dst = nullptr;
  const View* src = nullptr;  // null when the ROP uses no source
  POINTL src_delta{};         // source pixel of destination (x, y) is (x + dx, y + dy)
  const Translator* xlate = nullptr;
  const View* mask = nullptr;  // 1 bpp; null: the brush's own mask, else all 1
  POINTL mask_delta{};
  const Pattern* pattern = nullptr;
  ULONG rop4 = 0xCCCC;
};
void RunBlt(const BltJob& job, const std::vector<RECTL>& rects);

// A copy of the pixels of `r` of a view, as a view of the same format (for a source that overlaps its target).
class Snapshot {
 public:
  Snapshot(const View& from, const RECTL& r);
  const View& view() const { return view_; }

 private:
  std::vector<BYTE> bits_;
  View view_{};
};

// True when drawing into `dst` over `dr` could change pixels read from `src` over `sr`.
bool Overlaps(const View& dst, const RECTL& dr, const View& src, const RECTL& sr);

// The area a text or path call can change, before clipping (whole pixels).
RECTL TextBounds(STROBJ* pstro, const RECTL* prclExtra, const RECTL* prclOpaque);
RECTL PathBounds(PATHOBJ* ppo, LONG margin);

// Helpers for rectangles given by callers.
RECTL Ordered(const RECTL& r);
// The smallest rectangle holding every non-empty one (all zero when none).
RECTL BoundsOf(const std::vector<RECTL>& rects);
bool CheckRect(const char* service, const RECTL* r, const char* what);
// The ROP3 codes of a mix's two R2 codes (1-16; 0 takes the table's first entry, as 16 does).
bool MixRops(const char* service, MIX mix, ULONG* fg_rop3, ULONG* bg_rop3);

}  // namespace sim::gdi
