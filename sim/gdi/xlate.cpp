// Colour translations (XLATEOBJ): trivial, by table, to monochrome, or computed through the colours.
#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// The most entries Make accepts in a caller's table before copying it.
constexpr ULONG kMaxTable = 65536;

// The XLATEOBJ sits inside the heap-allocated state, so its address stays the same when the owning
// Xlate is moved.
std::unique_ptr<Xlate::State> NewState(FLONG fl, ULONG src_type, ULONG dst_type) {
  auto s = std::make_unique<Xlate::State>();
  s->xo.iUniq = S().next_uniq();
  s->xo.flXlate = fl;
  s->xo.iSrcType = static_cast<USHORT>(src_type);
  s->xo.iDstType = static_cast<USHORT>(dst_type);
  return s;
}

// pulXlate points into the state's own vector, so the table must not be resized afterwards without
// setting the pointer again.
void SetTable(Xlate::State& s, std::vector<ULONG> table) {
  s.table = std::move(table);
  s.xo.cEntries = static_cast<ULONG>(s.table.size());
  s.xo.pulXlate = s.table.empty() ? nullptr : s.table.data();
}

}  // namespace

// A surface that cannot be resolved gets the default 32 bpp space.
ColorSpace SpaceOf(SURFOBJ* so) {
  Target t;
  if (Resolve("SpaceOf", so, &t)) return t.space;
  return ColorSpace::Default(BMF_32BPP);
}

// Registers the address of the XLATEOBJ, which is how FindXlate gets from a driver's pointer back
// to the state.
Xlate::Xlate(std::unique_ptr<State> s) : s_(std::move(s)) {
  Register(&Engine::State::xlates, &s_->xo, s_.get());
}
Xlate::Xlate(Xlate&&) noexcept = default;
// The old state moves into a local whose destructor unregisters it. A defaulted assignment would
// free the state but leave its entry in the engine's map.
Xlate& Xlate::operator=(Xlate&& o) noexcept {
  if (this != &o) {
    Xlate gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
Xlate::~Xlate() {
  // A moved-from Xlate has no state and must not unregister anything.
  if (s_) Forget(&Engine::State::xlates, &s_->xo);
}
XLATEOBJ* Xlate::get() const { return s_ ? &s_->xo : nullptr; }

// Equal spaces need no work; an indexed source gets one destination pixel per palette entry.
// Otherwise copies of both spaces are kept and each colour is computed on demand.
Xlate Xlate::Between(const ColorSpace& src, const ColorSpace& dst) {
  if (src.same(dst)) return Xlate(NewState(XO_TRIVIAL, src.mode(), dst.mode()));
  if (src.indexed()) {
    auto s = NewState(XO_TABLE, src.mode(), dst.mode());
    std::vector<ULONG> t;
    for (ULONG c : src.colors()) t.push_back(dst.pixel(c));
    SetTable(*s, std::move(t));
    return Xlate(std::move(s));
  }
  auto s = NewState(0, src.mode(), dst.mode());
  s->src = std::make_shared<ColorSpace>(src);
  s->dst = std::make_shared<ColorSpace>(dst);
  return Xlate(std::move(s));
}

// The single table entry is the source value that becomes 1. With 5 as that value, 5 gives 1 and 4
// gives 0.
Xlate Xlate::ToMono(const ColorSpace& src, ULONG one) {
  auto s = NewState(XO_TO_MONO, src.mode(), PAL_INDEXED);
  SetTable(*s, {one});
  s->src = std::make_shared<ColorSpace>(src);
  s->dst = std::make_shared<ColorSpace>(ColorSpace::Default(BMF_1BPP));
  return Xlate(std::move(s));
}

Xlate Xlate::Table(std::vector<ULONG> table, ULONG dst_type) {
  auto s = NewState(XO_TABLE, PAL_INDEXED, dst_type);
  SetTable(*s, std::move(table));
  return Xlate(std::move(s));
}

// Returns null for an object the engine did not register. The result belongs to its Xlate and is
// valid only while that lives.
Xlate::State* FindXlate(const XLATEOBJ* xo) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.xlates.find(xo);
  return it == s.xlates.end() ? nullptr : it->second;
}

// Copies what it needs out of the XLATEOBJ. A null or trivial one leaves the freshly reset
// translator as it is, and a malformed one is refused with false.
bool Translator::Make(const char* service, XLATEOBJ* pxlo, const ColorSpace& src, const ColorSpace& dst,
                      const FormatOps& src_ops, const FormatOps& dst_ops, Translator* out) {
  *out = Translator{};
  out->dst_mask_ = dst_ops.mask;
  if (!pxlo || (pxlo->flXlate & XO_TRIVIAL)) return true;
  if (pxlo->flXlate & XO_TO_MONO) {
    if (!pxlo->pulXlate || pxlo->cEntries < 1) {
      Refuse(service, "a translation to monochrome without its colour");
      return false;
    }
    out->kind_ = Kind::ToMono;
    out->mono_ = pxlo->pulXlate[0];
    return true;
  }
  if (pxlo->flXlate & XO_TABLE) {
    if (!pxlo->pulXlate || pxlo->cEntries < 1 || pxlo->cEntries > kMaxTable) {
      Refuse(service, "a translation table of " + std::to_string(pxlo->cEntries) + " entries");
      return false;
    }
    out->kind_ = Kind::Table;
    out->table_.assign(pxlo->pulXlate, pxlo->pulXlate + pxlo->cEntries);
    // Masking once here spares doing it per pixel: with a mask of 0xFFFF, 0x12345678 is stored as
    // 0x5678.
    for (ULONG& v : out->table_) v &= dst_ops.mask;
    return true;
  }
  // Computed through the colours: of the spaces the translation was made between, else of the two surfaces.
  const Xlate::State* st = FindXlate(pxlo);
  const bool own = st && st->src && st->dst;
  out->src_ = std::make_shared<ColorSpace>(own ? *st->src : src);
  out->dst_ = std::make_shared<ColorSpace>(own ? *st->dst : dst);
  out->kind_ = Kind::Spaces;
  // An 8 bpp source takes 256 entries, a 4 bpp one 16. The spaces and the mask must already be
  // set, since spaces() reads them.
  if (src_ops.bpp <= 8) {  // every source value at once
    std::vector<ULONG> t(std::size_t{1} << src_ops.bpp);
    for (ULONG v = 0; v < t.size(); ++v) t[v] = out->spaces(v);
    out->table_ = std::move(t);
    out->kind_ = Kind::Table;
  }
  return true;
}

ULONG Translator::spaces(ULONG v) const { return dst_->pixel(src_->rgb(v)) & dst_mask_; }

}  // namespace sim::gdi

using namespace sim::gdi;

// Translates one colour using the XLATEOBJ directly. Refusals return 0xFFFFFFFF, and table entries
// come back unmasked, unlike in Translator.
extern "C" ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor) {
  const char* service = "XLATEOBJ_iXlate";
  if (!pxlo || (pxlo->flXlate & XO_TRIVIAL)) return iColor;
  if (pxlo->flXlate & XO_TO_MONO) {
    if (!pxlo->pulXlate || pxlo->cEntries < 1) {
      Refuse(service, "a translation to monochrome without its colour");
      return 0xFFFFFFFF;
    }
    return iColor == pxlo->pulXlate[0] ? 1 : 0;
  }
  if (pxlo->flXlate & XO_TABLE) {
    if (!pxlo->pulXlate || iColor >= pxlo->cEntries) {
      Refuse(service, "index " + std::to_string(iColor) + " is past the table's " + std::to_string(pxlo->cEntries) +
                          " entries");
      return 0xFFFFFFFF;
    }
    return pxlo->pulXlate[iColor];
  }
  const Xlate::State* st = FindXlate(pxlo);
  // With no flag set there is no table to consult, so only an object registered with both its
  // spaces can be computed.
  if (!st || !st->src || !st->dst) {
    Refuse(service, "translation " + HandleText(pxlo) + " is not the engine's");
    return 0xFFFFFFFF;
  }
  ColorSpace dst = *st->dst;  // its own nearest-entry memory
  return dst.pixel(st->src->rgb(iColor));
}
