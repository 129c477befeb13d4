// Palettes: indexed (up to 256 colours, 0x00BBGGRR each), bit-field masks, or plain RGB/BGR.
#include "gdi/state.h"
#include "nt/kernel.h"
#include "nt/process.h"

namespace sim::gdi {

namespace {
constexpr ULONG kMaxIndexedColors = 256;

// Shifts the lowest set bit down to bit 0; a single run of ones then shares no bit with its
// successor. 0x07E0 becomes 0x3F, and 0x3F & 0x40 is 0; 0xF00F is odd already, and 0xF00F & 0xF010
// leaves 0xF000. Zero has to go first, since the loop would never find a set bit in it.
bool Contiguous(FLONG m) {
  if (!m) return false;
  while (!(m & 1)) m >>= 1;
  return (m & (m + 1)) == 0;
}
}  // namespace

// The result points into the palette object itself, and the lock covers only the lookup.
PALOBJ* Engine::palette(HPALETTE hpal) const {
  std::lock_guard lk(s_->mu);
  auto* p = s_->handles.find_as<Palette>(hpal, Kind::Palette);
  return p ? &p->po : nullptr;
}

// Returns a copy, so later changes to the palette do not show in it. A live palette that is not
// indexed gives an empty vector, not nullopt.
std::optional<std::vector<ULONG>> Engine::palette_colors(HPALETTE hpal) const {
  std::lock_guard lk(s_->mu);
  auto* p = s_->handles.find_as<Palette>(hpal, Kind::Palette);
  if (!p) return std::nullopt;
  return p->colors;
}

std::optional<ULONG> Engine::palette_mode(HPALETTE hpal) const {
  std::lock_guard lk(s_->mu);
  auto* p = s_->handles.find_as<Palette>(hpal, Kind::Palette);
  if (!p) return std::nullopt;
  return p->mode;
}

// Replaces entries in place and never grows the table. Testing first against the size keeps the
// subtraction from wrapping: with 16 colours and first = 10, up to 6 fit. Nothing is written
// unless the whole list fits.
bool Engine::set_palette_colors(HPALETTE hpal, ULONG first, const std::vector<ULONG>& colors) {
  std::lock_guard lk(s_->mu);
  auto* p = s_->handles.find_as<Palette>(hpal, Kind::Palette);
  if (!p || p->mode != PAL_INDEXED || first > p->colors.size() || colors.size() > p->colors.size() - first) return false;
  std::copy(colors.begin(), colors.end(), p->colors.begin() + first);
  return true;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

// Until the handle table takes the object, the unique_ptr owns it, so each early return frees it
// and leaves no trace in the registries.
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue) {
  const char* service = "EngCreatePalette";
  auto p = std::make_unique<Palette>();
  p->mode = iMode;
  switch (iMode) {
    case PAL_INDEXED:
      if (cColors == 0 || cColors > kMaxIndexedColors) {
        Refuse(service, "an indexed palette of " + std::to_string(cColors) + " colours");
        return nullptr;
      }
      p->colors.assign(cColors, 0);
      // Without a colour array the entries stay 0, and set_palette_colors can fill them later.
      if (pulColors)
        for (ULONG i = 0; i < cColors; ++i) p->colors[i] = pulColors[i] & 0x00FFFFFF;
      break;
    case PAL_BITFIELDS:
      if (!Contiguous(flRed) || !Contiguous(flGreen) || !Contiguous(flBlue) || (flRed & flGreen) ||
          (flRed & flBlue) || (flGreen & flBlue)) {
        Refuse(service, "bit-field masks must be contiguous, non-zero and disjoint");
        return nullptr;
      }
      p->red = flRed;
      p->green = flGreen;
      p->blue = flBlue;
      break;
    case PAL_RGB:
    case PAL_BGR:
      break;
    default:
      Refuse(service, "unknown palette mode " + std::to_string(iMode));
      return nullptr;
  }
  p->pid = sim::nt::Kernel::current().processes().current_pid();
  // The move into the handle table empties p, so the address is kept for the second registry,
  // which leads from a PALOBJ back to its palette.
  Palette* raw = p.get();
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto h = static_cast<HPALETTE>(s.handles.add(std::move(p)));
  s.palobjs[&raw->po] = raw;
  return h;
}

BOOL EngDeletePalette(HPALETTE hpal) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* p = s.handles.find_as<Palette>(hpal, Kind::Palette);
  if (!p) {
    RefuseLocked(s, "EngDeletePalette", HandleText(hpal) + " is " + s.handles.diagnose(hpal, Kind::Palette));
    return FALSE;
  }
  // This entry is erased while the object is still in the handle table, and both steps share one
  // lock, so no other thread finds the palette in just one of the registries.
  s.palobjs.erase(&p->po);
  s.Keep(s.quarantine, s.handles.remove(hpal));
  return TRUE;
}

ULONG PALOBJ_cGetColors(PALOBJ* ppalo, ULONG iStart, ULONG cColors, ULONG* pulColors) {
  const char* service = "PALOBJ_cGetColors";
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.palobjs.find(ppalo);
  if (it == s.palobjs.end()) ContractBreak(service, HandleText(ppalo) + " is not a live palette object");
  const Palette* p = it->second;
  if (p->mode != PAL_INDEXED) {
    RefuseLocked(s, service, "the palette is not indexed");
    return 0;
  }
  if (iStart >= p->colors.size()) {
    RefuseLocked(s, service, "first colour " + std::to_string(iStart) + " is past the palette's " +
                                 std::to_string(p->colors.size()));
    return 0;
  }
  // The range check above guarantees at least one colour from iStart on. With 256 colours, a start
  // of 250 and a count of 10, this gives min(10, 6) = 6.
  ULONG n = std::min<ULONG>(cColors, static_cast<ULONG>(p->colors.size()) - iStart);
  // A null buffer matters only when something would be written; a count of 0 may come without one.
  if (n && !pulColors) ContractBreak(service, "no buffer for " + std::to_string(n) + " colours");
  for (ULONG i = 0; i < n; ++i) pulColors[i] = p->colors[iStart + i];
  return n;
}

}  // extern "C"
