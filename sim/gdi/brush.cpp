// Brushes (BRUSHOBJ): solid colours in the target's pixel values, hatches, patterns and device dithers; the
// engine's own pattern of each, and the driver's realization, made once per brush and freed with it.
#include <cstring>

#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// Upper bound for one BRUSHOBJ_pvAllocRbrush request: 64 * 1024 = 65536 bytes, itself still
// allowed.
constexpr ULONG kMaxRealization = 64 * 1024;
constexpr LONG kMaxPattern = 256;
// Marks iSolidColor as holding no pixel value. MakePattern reads it to tell a solid record from
// one that needs a pattern.
constexpr ULONG kNotSolid = 0xFFFFFFFF;

// The hatches, 8 rows of 8 pixels, leftmost pixel in bit 7; a set bit is a hatch line.
constexpr BYTE kHatches[HS_DDI_MAX][8] = {
    {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // horizontal
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // top-left to bottom-right
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // bottom-left to top-right
    {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

// A copy of what a driver call needs, taken under the state lock so that the driver can be called
// after the lock is released.
struct DeviceOfSurface {
  DHPDEV dhpdev = nullptr;
  std::array<PFN, INDEX_LAST> entries{};
  FLONG caps = 0;
};

// Gives empty entries for a null or unregistered surface, one without a device, or a retired
// device, so callers need only test the entry they want. The surfobjs lookup comes before so->hdev
// is read, which keeps an unregistered pointer from being dereferenced.
DeviceOfSurface DeviceOf(SURFOBJ* so) {
  DeviceOfSurface out;
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (!so || !s.surfobjs.count(so) || !so->hdev) return out;
  if (auto* d = s.handles.find_as<Device>(so->hdev, Kind::Device); d && !d->retired) {
    out.dhpdev = d->dhpdev;
    out.entries = d->entries;
    out.caps = d->graphics_caps;
  }
  return out;
}

// An engine bitmap holding a copy of `rows` (h rows of `row_bytes` each) in `format`.
HSURF BitmapOf(SIZEL size, ULONG format, const std::vector<BYTE>& bits, std::size_t row_bytes) {
  auto h = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, format, BMF_TOPDOWN, nullptr));
  if (!h) return nullptr;
  SURFOBJ* so = Engine::current().surface(h);
  // Rows are copied one by one because the bitmap's lDelta need not equal row_bytes: a hatch
  // passes rows of 1 byte, while bitmap rows are padded.
  for (LONG y = 0; y < size.cy; ++y)
    std::memcpy(static_cast<BYTE*>(so->pvScan0) + y * so->lDelta, bits.data() + y * row_bytes, row_bytes);
  return h;
}

// Copies a surface's pixels (rows as stored) so a realization can read them after the caller's surface changed.
HSURF CopyOf(const Target& t) {
  std::size_t row = static_cast<std::size_t>(RowBytes(*t.ops, t.rect.right));
  std::vector<BYTE> bits(row * t.rect.bottom);
  for (LONG y = 0; y < t.rect.bottom; ++y)
    std::memcpy(bits.data() + y * row, static_cast<BYTE*>(t.so->pvScan0) + std::ptrdiff_t{y} * t.so->lDelta, row);
  return BitmapOf(SIZEL{t.rect.right, t.rect.bottom}, t.ops->format, bits, row);
}

// Common start of the brush factories. It resolves the target into `t`, keeps the target's handle
// for a later realization and its colour space for MakePattern's comparison, and leaves
// iSolidColor at kNotSolid until a factory sets a pixel. Null means the target did not resolve.
std::unique_ptr<Brush::State> NewBrush(const char* service, SURFOBJ* target, Target* t) {
  if (!Resolve(service, target, t)) return nullptr;
  auto b = std::make_unique<Brush::State>();
  b->target = target->hsurf;
  b->target_space = t->space;
  b->bo.iSolidColor = kNotSolid;
  return b;
}

}  // namespace

// The pattern bitmaps belong to the brush, but they can be deleted only while an engine exists; a
// brush may outlive it.
Brush::State::~State() {
  if (!Engine::get()) return;
  if (pattern) EngDeleteSurface(pattern);
  if (pattern_mask) EngDeleteSurface(pattern_mask);
}

// Registers the record's address so that FindBrush can get from a BRUSHOBJ back to its State. The
// State lives on the heap, so moving a Brush leaves that address valid. A null state makes an
// empty brush, whose get() returns null.
Brush::Brush(std::unique_ptr<State> s) : s_(std::move(s)) {
  if (s_) Register(&Engine::State::brushes, &s_->bo, s_.get());
}
Brush::Brush(Brush&&) noexcept = default;
Brush& Brush::operator=(Brush&& o) noexcept {
  if (this != &o) {
    // `gone` takes the old state and unregisters and frees it at the end of the block. Without the
    // self test, assigning a brush to itself would destroy its state here.
    Brush gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
Brush::~Brush() {
  // Unregister before s_ is freed, so that no lookup finds a dead State. A moved-from brush has
  // nothing to forget.
  if (s_) Forget(&Engine::State::brushes, &s_->bo);
}
BRUSHOBJ* Brush::get() const { return s_ ? &s_->bo : nullptr; }

Brush Brush::Device(SURFOBJ* target, ULONG pixel) {
  Target t;
  auto b = NewBrush("Brush::Device", target, &t);
  if (!b) return Brush(nullptr);
  b->bo.iSolidColor = pixel & t.ops->mask;
  b->rgb = t.space.rgb(b->bo.iSolidColor);
  return Brush(std::move(b));
}

// Settles on a form in steps: the nearest pixel if it will do, then the driver's dither, then a
// dither left to DrvRealizeBrush, and the nearest palette entry when the device offers neither.
Brush Brush::Solid(SURFOBJ* target, ULONG rgb) {
  const char* service = "Brush::Solid";
  Target t;
  auto b = NewBrush(service, target, &t);
  if (!b) return Brush(nullptr);
  rgb &= 0x00FFFFFF;
  b->rgb = rgb;
  const ULONG nearest = t.space.pixel(rgb);
  // Kept even when iSolidColor stays kNotSolid: MakePattern draws pixels[0] for a brush whose
  // dither only the driver's realization knows.
  b->pixels = {nearest};
  // Only an indexed target can go on to dither. On a 5-6-5 target Rgb(255, 7, 132) becomes 0xF830
  // and stays solid although bits are lost.
  if (!t.space.indexed() || t.space.rgb(nearest) == rgb) {
    b->bo.iSolidColor = nearest;
    return Brush(std::move(b));
  }
  // A colour the palette lacks: the device's dither, if it has one.
  DeviceOfSurface dev = DeviceOf(target);
  auto dither = reinterpret_cast<PFN_DrvDitherColor>(dev.entries[INDEX_DrvDitherColor]);
  std::vector<ULONG> pattern(64);
  // The 64 values count only if the driver has the entry, advertises GCAPS_COLOR_DITHER and
  // answers DCR_DRIVER; any other answer leaves the brush as if there were no dither.
  const bool dithered = dither && (dev.caps & GCAPS_COLOR_DITHER) &&
                        dither(dev.dhpdev, DM_DEFAULT, rgb, pattern.data()) == DCR_DRIVER;
  if (dithered) {
    b->w = b->h = 8;
    b->pixels.clear();
    for (ULONG v : pattern) {
      b->pixels.push_back(v & t.ops->mask);
      b->colors.push_back(t.space.rgb(v & t.ops->mask));
    }
    b->drawn_solid = false;
  }
  // The driver wants to dither in DrvRealizeBrush, so the colour travels in the hatch argument. It
  // was cut to 24 bits above and leaves the flag bit alone. Any dither already obtained stays in
  // `pixels` for the engine's own drawing.
  if ((dev.caps & GCAPS_DITHERONREALIZE) && dev.entries[INDEX_DrvRealizeBrush]) {
    b->kind = State::Kind::Dither;
    b->hatch = RB_DITHERCOLOR | rgb;
    return Brush(std::move(b));
  }
  if (!dithered) {
    b->bo.iSolidColor = nearest;
    return Brush(std::move(b));
  }
  // The dither becomes an 8 x 8 pattern of palette indices.
  b->kind = State::Kind::Pattern;
  std::vector<BYTE> bits(64);
  for (int i = 0; i < 64; ++i) bits[i] = static_cast<BYTE>(b->pixels[i]);
  b->pattern = BitmapOf(SIZEL{8, 8}, BMF_8BPP, bits, 8);
  b->xlate = std::make_unique<Xlate>(Xlate::Between(t.space, t.space));
  return Brush(std::move(b));
}

Brush Brush::Hatch(SURFOBJ* target, ULONG style, ULONG rgb, ULONG background_rgb) {
  const char* service = "Brush::Hatch";
  // Must come before kHatches is indexed by style.
  if (style >= HS_DDI_MAX) {
    Refuse(service, "hatch " + std::to_string(style) + " is not one of the " + std::to_string(HS_DDI_MAX));
    return Brush(nullptr);
  }
  Target t;
  auto b = NewBrush(service, target, &t);
  if (!b) return Brush(nullptr);
  b->kind = State::Kind::Hatch;
  b->rgb = rgb & 0x00FFFFFF;
  b->hatch = style;
  b->w = b->h = 8;
  b->drawn_solid = false;
  const ULONG fg = t.space.pixel(rgb), bg = t.space.pixel(background_rgb);
  std::vector<BYTE> bits(8);
  for (int y = 0; y < 8; ++y) {
    bits[y] = kHatches[style][y];
    for (int x = 0; x < 8; ++x) {
      // Bit 7 is the leftmost pixel, hence 7 - x. Row 1 of style 2 is 0x40, so only x = 1 gives
      // (0x40 >> 6) & 1 = 1.
      bool line = (kHatches[style][y] >> (7 - x)) & 1;
      b->mask.push_back(line ? 1 : 0);
      b->pixels.push_back(line ? fg : bg);
      b->colors.push_back(line ? rgb & 0x00FFFFFF : background_rgb & 0x00FFFFFF);
    }
  }
  b->pattern = BitmapOf(SIZEL{8, 8}, BMF_1BPP, bits, 1);
  // Background first: a 0 bit in the 1-bpp pattern is the gap and indexes entry 0, a 1 bit is the
  // line and indexes entry 1.
  b->xlate = std::make_unique<Xlate>(Xlate::Table({bg, fg}, t.space.mode()));
  return Brush(std::move(b));
}

// Reads the pattern once, at creation, into target pixels and RGB colours for the engine, and
// copies the bitmaps for the driver. Later changes to the caller's surfaces therefore do not reach
// the brush.
Brush Brush::Pattern(SURFOBJ* target, SURFOBJ* pattern, SURFOBJ* mask) {
  const char* service = "Brush::Pattern";
  Target t, p, m;
  auto b = NewBrush(service, target, &t);
  if (!b || !Resolve(service, pattern, &p)) return Brush(nullptr);
  if (p.device_managed || p.rect.right > kMaxPattern || p.rect.bottom > kMaxPattern) {
    Refuse(service, "a pattern must be a bitmap of at most 256 x 256 pixels");
    return Brush(nullptr);
  }
  // The mask may be larger than the pattern; the loop below reads only the pattern's width and
  // height from it.
  if (mask && (!Resolve(service, mask, &m) || m.device_managed || m.ops->bpp != 1 || m.rect.right < p.rect.right ||
               m.rect.bottom < p.rect.bottom)) {
    Refuse(service, "a pattern's mask must be a 1-bpp bitmap at least as large as the pattern");
    return Brush(nullptr);
  }
  b->kind = State::Kind::Pattern;
  b->w = p.rect.right;
  b->h = p.rect.bottom;
  b->drawn_solid = false;
  Lend pl, ml;
  pl.open(service, p, p.rect);
  Xlate to_target = Xlate::Between(p.space, t.space);
  Translator tr;
  if (!Translator::Make(service, to_target.get(), p.space, t.space, *p.ops, *t.ops, &tr)) return Brush(nullptr);
  if (mask) ml.open(service, m, m.rect);
  for (LONG y = 0; y < b->h; ++y)
    for (LONG x = 0; x < b->w; ++x) {
      ULONG v = pl.view().get(x, y);
      b->pixels.push_back(tr(v));
      // The colour comes from the pattern's own space, not from the translated pixel, so drawing
      // on a surface with another colour space does not inherit the target's rounding.
      b->colors.push_back(p.space.rgb(v));
      if (mask) b->mask.push_back(static_cast<BYTE>(ml.view().get(x, y)));
    }
  b->pattern = CopyOf(p);
  if (mask) b->pattern_mask = CopyOf(m);
  b->xlate = std::make_unique<Xlate>(std::move(to_target));
  return Brush(std::move(b));
}

// The lock covers only the lookup. The returned State stays valid just as long as the Brush that
// owns it. Null means the record is not registered.
Brush::State* FindBrush(const BRUSHOBJ* bo) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.brushes.find(bo);
  return it == s.brushes.end() ? nullptr : it->second;
}

// Turns a brush record into what the engine draws: one colour, or w x h pixels with an optional
// mask, in the destination's pixel values. False means the reason has been recorded.
bool MakePattern(const char* service, BRUSHOBJ* pbo, const POINTL* org, const ColorSpace& dst, ULONG dst_mask,
                 Pattern* out) {
  *out = Pattern{};
  if (org) out->org = *org;
  if (!pbo) {
    Refuse(service, "the operation uses a brush and none was given");
    return false;
  }
  const Brush::State* b = FindBrush(pbo);
  if (!b) {
    // A record the engine did not make is accepted when it carries a solid pixel value, which is
    // taken as already being in the destination's format.
    if (pbo->iSolidColor == kNotSolid) {
      Refuse(service, "brush " + HandleText(pbo) + " is not solid and not the engine's");
      return false;
    }
    out->color = pbo->iSolidColor & dst_mask;
    return true;
  }
  // Stored pixel values hold only for the colour space the brush was made for; for any other space
  // they are matched again from the RGB colours.
  const bool same = dst.same(b->target_space);
  if (b->kind == Brush::State::Kind::Solid && pbo->iSolidColor != kNotSolid) {
    out->color = (same ? pbo->iSolidColor : dst.pixel(b->rgb)) & dst_mask;
    return true;
  }
  // A dither left to the driver, with no dither pixels of the engine's own: draw the nearest
  // colour.
  if (b->drawn_solid) {
    out->color = (same ? b->pixels[0] : dst.pixel(b->rgb)) & dst_mask;
    return true;
  }
  out->solid = false;
  out->w = b->w;
  out->h = b->h;
  out->mask = b->mask;
  if (same) {
    out->pixels = b->pixels;
  } else {
    for (ULONG c : b->colors) out->pixels.push_back(dst.pixel(c) & dst_mask);
  }
  return true;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

// Called by a driver while it realizes a brush. The block belongs to the brush, and a second call
// frees the first block. pvRbrush is not set here; BRUSHOBJ_pvGetRbrush does that once the driver
// reports success.
PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj) {
  const char* service = "BRUSHOBJ_pvAllocRbrush";
  Brush::State* b = FindBrush(pbo);
  if (!b) {
    Refuse(service, HandleText(pbo) + " is not a brush of the engine");
    return nullptr;
  }
  if (cj == 0 || cj > kMaxRealization) {
    Refuse(service, "a realization of " + std::to_string(cj) + " bytes (1 to 65536)");
    return nullptr;
  }
  // The trailing parentheses zero the block.
  b->realization.reset(new BYTE[cj]());
  return b->realization.get();
}

// Realizes the brush on first use and returns the stored result afterwards. A failed attempt is
// remembered too, so later calls return null without asking the driver again.
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo) {
  const char* service = "BRUSHOBJ_pvGetRbrush";
  Brush::State* b = FindBrush(pbo);
  if (!b) {
    // A record from elsewhere may carry its own realization, which is handed back as it is.
    if (pbo && pbo->pvRbrush) return pbo->pvRbrush;
    Refuse(service, HandleText(pbo) + " is not a brush of the engine");
    return nullptr;
  }
  if (b->bo.pvRbrush || b->realize_tried) return b->bo.pvRbrush;
  if (b->kind == Brush::State::Kind::Solid) {
    Refuse(service, "a solid brush has no realization");
    return nullptr;
  }
  // Set before the driver runs, so that a nested call from inside DrvRealizeBrush returns null
  // instead of recursing.
  b->realize_tried = true;
  auto& engine = Engine::current();
  SURFOBJ* target = engine.surface(b->target);
  DeviceOfSurface dev = DeviceOf(target);
  auto realize = reinterpret_cast<PFN_DrvRealizeBrush>(dev.entries[INDEX_DrvRealizeBrush]);
  if (!realize) {
    Refuse(service, "the brush's target has no live device with DrvRealizeBrush");
    return nullptr;
  }
  SURFOBJ* pattern = b->pattern ? EngLockSurface(b->pattern) : nullptr;
  SURFOBJ* mask = b->pattern_mask ? EngLockSurface(b->pattern_mask) : nullptr;
  b->realizing = true;
  BOOL ok;
  {
    // What the driver draws to realize the brush is not the call's drawing.
    const UncountedDraws realizing;
    // The last argument is the hatch style for a hatch, or RB_DITHERCOLOR with the colour for a
    // driver dither. The driver is expected to fill b->realization through BRUSHOBJ_pvAllocRbrush.
    ok = realize(pbo, target, pattern, mask, b->xlate ? b->xlate->get() : nullptr, b->hatch);
  }
  b->realizing = false;
  if (mask) EngUnlockSurface(mask);
  if (pattern) EngUnlockSurface(pattern);
  // Success without an allocation counts as failure, and a block allocated before a failure is
  // freed.
  if (!ok || !b->realization) {
    b->realization.reset();
    return nullptr;
  }
  b->bo.pvRbrush = b->realization.get();
  return b->bo.pvRbrush;
}

// Answers with the RGB colour, not a pixel value. A solid brush that fell back to the nearest
// palette entry still reports the colour asked for.
ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo) {
  const Brush::State* b = FindBrush(pbo);
  if (!b || b->kind != Brush::State::Kind::Solid) return 0xFFFFFFFF;
  return b->rgb;
}

}  // extern "C"
