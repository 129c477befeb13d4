#include "hw/engine/engine2d.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/engine/packets.h"
#include "hw/engine/rop3.h"
#include "hw/engine/rows.h"

namespace sim::hw {

using namespace packet;
using namespace reg;

std::string_view to_string(EngineFault f) {
  switch (f) {
    case EngineFault::Format: return "format";
    case EngineFault::Pitch: return "pitch 0";
    case EngineFault::BrushKind: return "brush kind";
    case EngineFault::SourceKind: return "host-data kind";
    case EngineFault::ShortPayload: return "short payload";
    case EngineFault::DataCount: return "data count";
    case EngineFault::Size: return "empty size";
    case EngineFault::Range: return "past the coordinate range";
    case EngineFault::NoState: return "continuation without its opening packet";
    case EngineFault::Vertex: return "vertex";
    case EngineFault::Texture: return "texture or target";
    case EngineFault::Address: return "unmapped card address";
    case EngineFault::Count: break;
  }
  return "?";
}

std::uint64_t EngineCounters::all_faults() const {
  std::uint64_t n = 0;
  for (auto f : faults) n += f;
  return n;
}

struct Engine2d::Head {
  std::uint32_t control = 0;
  Surface src, dst;
  bool has_clip = false;
  Rect clip;  // the pair, or the default scissor
  Brush brush;
  std::size_t next = 0;  // the opcode's own dwords start here
};

namespace {

// Pixel values of a packet's data, as a stream of bytes (dwords little-endian).
std::uint8_t DataByte(std::span<const std::uint32_t> d, std::size_t k) {
  return std::uint8_t(d[k / 4] >> (8 * (k % 4)));
}

Rect PairRect(std::uint32_t top_left, std::uint32_t bottom_right) {
  return {Low(top_left), High(top_left), Low(bottom_right), High(bottom_right)};
}

// ---- row-wise paths: the rows in the frame buffer, drawn in place ----
// The rule per pixel is the one of the block paths below (a ROP3 of pattern, source and destination), with
// the ROP worked out per pattern value (RopWith) and the rows read and written where they lie. A rectangle
// whose rows are not all in the frame buffer takes the block paths.

// The ROP of each pattern pixel of an 8 x 8 tile whose top left is pixel (x0, y0): entry (y - y0 modulo 8)
// * 8 + (x - x0 modulo 8) serves pixel (x, y). One entry when the brush is the same everywhere.
struct TileRops {
  // A solid brush (the common case) works out its one entry only: the table of 64 is left unmade.
  TileRops(const Engine2d::Brush& brush, const Rop3& rop, std::int32_t x0, std::int32_t y0)
      : uniform(brush.kind == std::uint8_t(packet::Brush::Solid) || brush.kind == std::uint8_t(packet::Brush::None)) {
    if (uniform) {
      std::construct_at(&t.at[0], rop, brush.at(x0, y0));
      return;
    }
    for (std::int32_t j = 0; j < 8; ++j)
      for (std::int32_t k = 0; k < 8; ++k) std::construct_at(&t.at[j * 8 + k], rop, brush.at(x0 + k, y0 + j));
  }
  // The eight entries of row y - y0 (all the one entry when uniform).
  const RopWith* row(std::int32_t dy) const { return uniform ? nullptr : &t.at[std::size_t(dy & 7) * 8]; }
  const RopWith& of(const RopWith* row, std::size_t i) const { return row ? row[i & 7] : t.at[0]; }
  const RopWith& first() const { return t.at[0]; }
  bool uniform;
  union Table {
    Table() {}
    RopWith at[64];
  } t;
};

// One row of n pixels of a source through the ROP onto `row`: `source(i, &s)` gives pixel i's source
// value, or false to leave the pixel alone (a key, a transparent bit). A plain copy (0xCC) stores the
// source; a brush the same everywhere works out its ROP once; else each pixel takes its tile entry.
template <unsigned B, class Source>
void SourceRow(std::uint8_t* row, std::size_t n, const TileRops& tile, std::int32_t dy, const Rop3& rop,
               Source&& source) {
  std::uint32_t s = 0;
  if (rop.code() == 0xCC) {
    for (std::size_t i = 0; i < n; ++i)
      if (source(i, &s)) rowpx::Store<B>(row + i * B, s);
  } else if (tile.uniform) {
    const RopWith f = tile.first();
    for (std::size_t i = 0; i < n; ++i)
      if (source(i, &s)) rowpx::Store<B>(row + i * B, f(s, rowpx::Load<B>(row + i * B)));
  } else {
    const RopWith* rw = tile.row(dy);
    for (std::size_t i = 0; i < n; ++i)
      if (source(i, &s)) rowpx::Store<B>(row + i * B, rw[i & 7](s, rowpx::Load<B>(row + i * B)));
  }
}

// Fills and spans (no source): false, nothing drawn, when the rows are not all in the frame buffer.
bool PaintRows(CardSpace& card, const Surface& dst, const Rect& r, const Engine2d::Brush& brush, const Rop3& rop) {
  std::uint8_t* base = FrameBufferRows(card, dst, r);
  if (!base) return false;
  const std::size_t w = std::size_t(r.x1 - r.x0), h = std::size_t(r.y1 - r.y0), bytes = w * dst.bpp;
  const TileRops tile(brush, rop, r.x0, r.y0);
  rowpx::ForBpp(dst.bpp, [&]<unsigned B>() {
    if (!rop.reads_destination()) {
      // The rows of one tile row are written once and copied down the rectangle.
      const std::size_t kinds = tile.uniform ? 1 : std::min<std::size_t>(8, h);
      // A patterned row: one tile's width is written, then repeated along the row.
      const std::size_t period = std::min<std::size_t>(8, w);
      for (std::size_t j = 0; j < kinds; ++j) {
        std::uint8_t* row = base + j * dst.pitch;
        const RopWith* rw = tile.row(std::int32_t(j));
        if (tile.uniform && B == 1) {
          std::memset(row, int(tile.first().constant() & 0xFF), w);
          continue;
        }
        if (tile.uniform) {  // one value along the row: a plain loop of stores (vectorised)
          const std::uint32_t v = tile.first().constant();
          for (std::size_t i = 0; i < w; ++i) rowpx::Store<B>(row + i * B, v);
          continue;
        }
        for (std::size_t i = 0; i < period; ++i) rowpx::Store<B>(row + i * B, tile.of(rw, i).constant());
        rowpx::Repeat<B>(row, period, w);
      }
      for (std::size_t j = kinds; j < h; ++j)
        std::memcpy(base + j * dst.pitch, base + (tile.uniform ? 0 : j & 7) * dst.pitch, bytes);
      return;
    }
    if (tile.uniform) {
      const RopWith f = tile.first();
      for (std::size_t j = 0; j < h; ++j) {
        std::uint8_t* row = base + j * dst.pitch;
        for (std::size_t i = 0; i < w; ++i) rowpx::Store<B>(row + i * B, f(0, rowpx::Load<B>(row + i * B)));
      }
      return;
    }
    for (std::size_t j = 0; j < h; ++j) {
      std::uint8_t* row = base + j * dst.pitch;
      const RopWith* rw = tile.row(std::int32_t(j));
      for (std::size_t i = 0; i < w; ++i) rowpx::Store<B>(row + i * B, rw[i & 7](0, rowpx::Load<B>(row + i * B)));
    }
  });
  card.record_layout_locked(dst, r);
  return true;
}

// Source rows onto destination rows (`sr` moved by (dx, dy)), as memmove whatever the overlap: the rows go
// in the order `bottom_up` gives, each source row read before its destination row is written. Rows that
// overlap at different pitches are left to the block path, whose bands keep its own order. `keyed`: a
// source pixel is drawn unless ((source XOR key) AND compare) is 0.
struct Key {
  std::uint32_t key = 0, compare = 0;
};
bool CopyRows(CardSpace& card, const Surface& src, const Surface& dst, const Rect& sr, std::int32_t dx, std::int32_t dy,
              bool bottom_up, const Engine2d::Brush& brush, const Rop3& rop, const Key* keyed) {
  const Rect dr = sr.moved(dx, dy);
  std::uint8_t* sbase = FrameBufferRows(card, src, sr);
  std::uint8_t* dbase = sbase ? FrameBufferRows(card, dst, dr) : nullptr;
  if (!dbase) return false;
  const std::size_t w = std::size_t(sr.x1 - sr.x0), n = std::size_t(sr.y1 - sr.y0), bytes = w * dst.bpp;
  const std::uint8_t* s_end = sbase + (n - 1) * src.pitch + bytes;
  const std::uint8_t* d_end = dbase + (n - 1) * dst.pitch + bytes;
  if (src.pitch != dst.pitch && sbase < d_end && dbase < s_end) return false;
  const bool plain = rop.code() == 0xCC && !keyed;
  if (plain && bytes == src.pitch && bytes == dst.pitch) {  // whole rows: one run of memory
    std::memmove(dbase, sbase, n * bytes);
    card.record_layout_locked(dst, dr);
    return true;
  }
  // A source row that overlaps its destination row is read into `line` first.
  const bool overlap = sbase < d_end && dbase < s_end;
  std::vector<std::uint8_t> line(plain || !overlap ? 0 : bytes);
  const TileRops tile(brush, rop, dr.x0, dr.y0);
  rowpx::ForBpp(dst.bpp, [&]<unsigned B>() {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t j = bottom_up ? n - 1 - k : k;
      const std::uint8_t* from = sbase + j * src.pitch;
      std::uint8_t* to = dbase + j * dst.pitch;
      if (plain) {
        std::memmove(to, from, bytes);
        continue;
      }
      if (from < to + bytes && to < from + bytes) {
        std::memcpy(line.data(), from, bytes);
        from = line.data();
      }
      if (keyed) {
        const std::uint32_t key = keyed->key, compare = keyed->compare;
        SourceRow<B>(to, w, tile, std::int32_t(j), rop, [&](std::size_t i, std::uint32_t* s) {
          *s = rowpx::Load<B>(from + i * B);
          return ((*s ^ key) & compare) != 0;
        });
      } else {
        SourceRow<B>(to, w, tile, std::int32_t(j), rop, [&](std::size_t i, std::uint32_t* s) {
          *s = rowpx::Load<B>(from + i * B);
          return true;
        });
      }
    }
  });
  card.record_layout_locked(dst, dr);
  return true;
}

// The brush through a ROP onto every pixel of a block (fills and spans: no source); answers the pixels.
std::uint64_t Paint(Block& b, const Engine2d::Brush& brush, const Rop3& rop, std::uint32_t mask) {
  const Rect& r = b.rect();
  const TileRops tile(brush, rop, r.x0, r.y0);
  for (std::int32_t y = r.y0; y < r.y1; ++y) {
    const RopWith* rw = tile.row(y - r.y0);
    for (std::int32_t x = r.x0; x < r.x1; ++x) {
      std::uint32_t& d = b.at(x, y);
      d = tile.of(rw, std::size_t(x - r.x0))(0, d) & mask;
    }
  }
  b.store();
  return std::uint64_t(r.area());
}

}  // namespace

Engine2d::Engine2d(Chip& chip, CardSpace& card) : chip_(chip), card_(card) {}

void Engine2d::power_on() {
  table_.fill(0);
  host_ = span_ = line_ = {};
  chip_.regs_[kDefaultScissor] = kFullScissor;
  chip_.regs_[kScissorTopLeft] = 0;
  chip_.regs_[kScissorBottomRight] = kFullScissor;
}

EngineCounters Engine2d::counters() const {
  std::lock_guard g(chip_.mu_);
  return counters_;
}

void Engine2d::fault(EngineFault f, std::uint32_t) { ++counters_.faults[std::size_t(f)]; }

Rect Engine2d::scissor() const { return PairRect(chip_.regs_[kScissorTopLeft], chip_.regs_[kScissorBottomRight]); }

void Engine2d::set_scissor(std::uint32_t top_left, std::uint32_t bottom_right) {
  chip_.regs_[kScissorTopLeft] = top_left;
  chip_.regs_[kScissorBottomRight] = bottom_right;
}

Rect Engine2d::scissor_of(const Head& h) const {
  return h.has_clip ? h.clip : Rect{0, 0, Low(chip_.regs_[kDefaultScissor]), High(chip_.regs_[kDefaultScissor])};
}

Rect Engine2d::checked(Rect r) {
  if (r.x0 < -kCoordinateLimit || r.y0 < -kCoordinateLimit || r.x1 > kCoordinateLimit || r.y1 > kCoordinateLimit)
    fault(EngineFault::Range, 0);
  return r;
}

bool Engine2d::surface(std::uint32_t po, std::uint8_t format, Surface* out) {
  Surface s;
  s.format = format;
  s.bpp = BytesPerPixel(format);
  if (chip_.config().family50_cp) {
    s.card = (po & 0x3FFFFC) << 10;
    s.pitch = ((po >> 22) & 0x1FF) * 32 * s.bpp;
    s.tiling = std::uint8_t(po >> 31);
  } else {
    s.card = (po & 0x3FFFFF) << 10;
    s.pitch = ((po >> 22) & 0xFF) * 64;
    s.tiling = std::uint8_t(po >> 30);
  }
  if (!s.pitch) {
    fault(EngineFault::Pitch, po);
    return false;
  }
  *out = s;
  return true;
}

bool Engine2d::decode(std::span<const std::uint32_t> p, Head* h) {
  if (p.empty()) {
    fault(EngineFault::ShortPayload, 0);
    return false;
  }
  h->control = p[0];
  const std::uint8_t format = FormatBits(h->control);
  if (!KnownFormat(format)) {
    fault(EngineFault::Format, h->control);
    return false;
  }
  const int brush = BrushDwords(h->control);
  if (brush < 0) {
    fault(EngineFault::BrushKind, h->control);
    return false;
  }
  const std::size_t need = 1 + (h->control & ctl::kSource ? 1 : 0) + (h->control & ctl::kDestination ? 1 : 0) +
                           (h->control & ctl::kClip ? 2 : 0) + std::size_t(brush);
  if (p.size() < need) {
    fault(EngineFault::ShortPayload, h->control);
    return false;
  }
  std::size_t i = 1;
  std::uint32_t src_po = 0, dst_po = chip_.regs_[kDefaultTarget];
  if (h->control & ctl::kSource) src_po = p[i++];
  if (h->control & ctl::kDestination) dst_po = p[i++];
  if (!surface(dst_po, format, &h->dst)) return false;
  h->src = h->dst;
  if ((h->control & ctl::kSource) && !surface(src_po, format, &h->src)) return false;
  h->has_clip = h->control & ctl::kClip;
  if (h->has_clip) {
    h->clip = PairRect(p[i], p[i + 1]);
    set_scissor(p[i], p[i + 1]);
    i += 2;
  }
  Brush& b = h->brush;
  b.kind = BrushBits(h->control);
  const std::uint32_t mask = h->dst.mask();
  switch (packet::Brush(b.kind)) {
    case packet::Brush::None: break;
    case packet::Brush::Solid: b.colour = p[i] & mask; break;
    case packet::Brush::Colour:
      for (std::size_t k = 0; k < 64; ++k) {
        std::uint32_t v = 0;
        for (unsigned byte = 0; byte < h->dst.bpp; ++byte)
          v |= std::uint32_t(DataByte(p.subspan(i), k * h->dst.bpp + byte)) << (8 * byte);
        b.pixels[k] = v & mask;
      }
      break;
    case packet::Brush::Mono: {
      const bool reversed = chip_.preset().caps[2] & 0x8;
      const std::uint32_t bg = p[i] & mask, fg = p[i + 1] & mask;
      for (std::size_t row = 0; row < 8; ++row) {
        const std::uint8_t bits = DataByte(p.subspan(i + 2), row);
        for (unsigned c = 0; c < 8; ++c) {
          const bool on = reversed ? (bits >> c) & 1 : (bits >> (7 - c)) & 1;
          b.pixels[row * 8 + c] = on ? fg : bg;
        }
      }
      break;
    }
  }
  if (b.kind != std::uint8_t(packet::Brush::None) && b.kind != std::uint8_t(packet::Brush::Solid)) {
    const std::uint32_t origin = p[i + std::size_t(brush) - 1];
    b.ox = origin & 7;
    b.oy = (origin >> 8) & 7;
  }
  i += std::size_t(brush);
  h->next = i;
  return true;
}

std::uint64_t Engine2d::run(std::uint8_t opcode, std::span<const std::uint32_t> p) {
  ++counters_.packets;
  const std::uint64_t misses = card_.misses();
  std::uint64_t px = 0;
  switch (opcode) {
    case op::kFill: px = fill(p); break;
    case op::kCopy:
    case op::kCopyAlt: px = copy(p); break;
    case op::kKeyedCopy: px = keyed_copy(p); break;
    case op::kHostData: px = host_data(p); break;
    case op::kHostDataMore: px = host_more(p); break;
    case op::kPolyline: px = polyline(p); break;
    case op::kSegments: px = segments(p); break;
    case op::kSpans: px = spans(p); break;
    case op::kSpanMore: px = span_more(p); break;
    case op::kColourTable: px = colour_table(p); break;
    case op::kScissor: px = set_scissor_packet(p); break;
    default: break;
  }
  if (card_.misses() != misses) fault(EngineFault::Address, opcode);
  counters_.pixels += px;
  return px;
}

// ---- fills and copies ----

std::uint64_t Engine2d::fill(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  const auto rects = p.subspan(h.next);
  if (rects.size() % 2) fault(EngineFault::ShortPayload, h.control);
  const Rop3 rop(Rop3Of(h.control));
  const Rect clip = scissor_of(h) & h.dst.bounds();
  const std::uint32_t mask = h.dst.mask();
  std::uint64_t px = 0;
  for (std::size_t k = 0; k + 1 < rects.size(); k += 2) {
    const std::int32_t x = High(rects[k]), y = Low(rects[k]), w = High(rects[k + 1]), ht = Low(rects[k + 1]);
    if (w <= 0 || ht <= 0) {
      fault(EngineFault::Size, rects[k + 1]);
      continue;
    }
    const Rect area = checked({x, y, x + w, y + ht}) & clip;
    if (area.empty()) continue;
    if (PaintRows(card_, h.dst, area, h.brush, rop)) {
      px += std::uint64_t(area.area());
      continue;
    }
    if (rop.code() == 0xF0 && h.brush.kind == std::uint8_t(packet::Brush::Solid)) {  // a plain fill: whole rows
      std::vector<std::uint8_t> row(std::size_t(std::max(area.x1 - area.x0, 0)) * h.dst.bpp);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(h.brush.colour >> (8 * (i % h.dst.bpp)));
      WriteRows(card_, h.dst, area, row.data(), 0);
      px += std::uint64_t(area.area());
      continue;
    }
    Bands(area, false, [&](const Rect& band) {
      Block b(card_, h.dst, band);
      px += Paint(b, h.brush, rop, mask);
    });
  }
  return px;
}

std::uint64_t Engine2d::copy(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  const auto rects = p.subspan(h.next);
  if (rects.size() % 3) fault(EngineFault::ShortPayload, h.control);
  const Rop3 rop(Rop3Of(h.control));
  const Rect clip = scissor_of(h) & h.dst.bounds();
  const std::uint32_t mask = h.dst.mask();
  std::uint64_t px = 0;
  for (std::size_t k = 0; k + 2 < rects.size(); k += 3) {
    const std::int32_t sx = High(rects[k]), sy = Low(rects[k]), dx = High(rects[k + 1]), dy = Low(rects[k + 1]);
    const std::int32_t w = High(rects[k + 2]), ht = Low(rects[k + 2]);
    if (w <= 0 || ht <= 0) {
      fault(EngineFault::Size, rects[k + 2]);
      continue;
    }
    checked({sx, sy, sx + w, sy + ht});
    const Rect dr = checked({dx, dy, dx + w, dy + ht}) & clip;
    const Rect sr = dr.moved(sx - dx, sy - dy) & h.src.bounds();
    // The copy behaves as memmove whatever the overlap: each band's source rows are read before its
    // destination rows are written, and the bands go away from where the destination lies.
    const bool bottom_up = std::uint64_t(h.dst.card) + std::uint64_t(std::max(sr.y0 + dy - sy, 0)) * h.dst.pitch >
                           std::uint64_t(h.src.card) + std::uint64_t(std::max(sr.y0, 0)) * h.src.pitch;
    if (!sr.empty() && CopyRows(card_, h.src, h.dst, sr, dx - sx, dy - sy, bottom_up, h.brush, rop, nullptr)) {
      px += std::uint64_t(sr.area());
      continue;
    }
    Bands(sr, bottom_up, [&](const Rect& band) {
      if (rop.code() == 0xCC) {  // a plain copy: whole rows
        const auto rows = ReadRows(card_, h.src, band);
        WriteRows(card_, h.dst, band.moved(dx - sx, dy - sy), rows.data(), std::size_t(band.x1 - band.x0) * h.dst.bpp);
        px += std::uint64_t(band.area());
        return;
      }
      const Block src(card_, h.src, band);
      Block b(card_, h.dst, band.moved(dx - sx, dy - sy));
      const Rect& r = b.rect();
      const TileRops tile(h.brush, rop, r.x0, r.y0);
      for (std::int32_t yy = r.y0; yy < r.y1; ++yy) {
        const RopWith* rw = tile.row(yy - r.y0);
        for (std::int32_t xx = r.x0; xx < r.x1; ++xx) {
          std::uint32_t& d = b.at(xx, yy);
          d = tile.of(rw, std::size_t(xx - r.x0))(src.at(xx + sx - dx, yy + sy - dy), d) & mask;
        }
      }
      b.store();
      px += std::uint64_t(r.area());
    });
  }
  return px;
}

// {control, source, destination, clip pair, 0x1000004, key, 0, source x|y, destination x|y, w|h}: a
// source pixel is drawn unless ((source XOR key) AND register 1395) is 0.
std::uint64_t Engine2d::keyed_copy(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  const auto rest = p.subspan(h.next);
  if (rest.size() < 6) {
    fault(EngineFault::ShortPayload, h.control);
    return 0;
  }
  const std::uint32_t key = rest[1], compare = chip_.regs_[kColourCompareMask];
  const std::int32_t sx = High(rest[3]), sy = Low(rest[3]), dx = High(rest[4]), dy = Low(rest[4]);
  const std::int32_t w = High(rest[5]), ht = Low(rest[5]);
  if (w <= 0 || ht <= 0) {
    fault(EngineFault::Size, rest[5]);
    return 0;
  }
  const Rop3 rop(Rop3Of(h.control));
  const std::uint32_t mask = h.dst.mask();
  const Rect dr = checked({dx, dy, dx + w, dy + ht}) & scissor_of(h) & h.dst.bounds();
  const Rect sr = dr.moved(sx - dx, sy - dy) & h.src.bounds();
  const bool bottom_up = std::uint64_t(h.dst.card) + std::uint64_t(std::max(sr.y0 + dy - sy, 0)) * h.dst.pitch >
                         std::uint64_t(h.src.card) + std::uint64_t(std::max(sr.y0, 0)) * h.src.pitch;
  const Key k{key, compare};
  if (!sr.empty() && CopyRows(card_, h.src, h.dst, sr, dx - sx, dy - sy, bottom_up, h.brush, rop, &k))
    return std::uint64_t(sr.area());
  Bands(sr, bottom_up, [&](const Rect& band) {
    const Block src(card_, h.src, band);
    Block b(card_, h.dst, band.moved(dx - sx, dy - sy));
    const Rect& r = b.rect();
    const TileRops tile(h.brush, rop, r.x0, r.y0);
    for (std::int32_t yy = r.y0; yy < r.y1; ++yy) {
      const RopWith* rw = tile.row(yy - r.y0);
      for (std::int32_t xx = r.x0; xx < r.x1; ++xx) {
        const std::uint32_t s = src.at(xx + sx - dx, yy + sy - dy);
        if (((s ^ key) & compare) == 0) continue;
        std::uint32_t& d = b.at(xx, yy);
        d = tile.of(rw, std::size_t(xx - r.x0))(s, d) & mask;
      }
    }
    b.store();
  });
  return std::uint64_t(sr.area());
}

// ---- host data ----

std::uint64_t Engine2d::host_data(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  const auto rest = p.subspan(h.next);
  if (rest.size() < 5) {
    fault(EngineFault::ShortPayload, h.control);
    return 0;
  }
  const std::uint32_t mask = h.dst.mask();
  host_ = {true, h.control, h.dst, h.brush, rest[0] & mask, rest[1] & mask};
  const std::int32_t x = Low(rest[2]), y = High(rest[2]), w = Low(rest[3]), ht = High(rest[3]);
  if (w == 0 && ht == 0) return 0;  // the set-up form: state only
  const std::uint32_t count = rest[4];
  const auto data = rest.subspan(5);
  if (count > data.size()) {
    fault(EngineFault::DataCount, count);
    return 0;
  }
  return host_rect(x, y, w, ht, data.first(count), scissor_of(h));
}

std::uint64_t Engine2d::host_more(std::span<const std::uint32_t> p) {
  if (!host_.valid) {
    fault(EngineFault::NoState, 0);
    return 0;
  }
  if (p.size() < 2) {
    fault(EngineFault::ShortPayload, 0);
    return 0;
  }
  return host_rect(Low(p[0]), High(p[0]), Low(p[1]), High(p[1]), p.subspan(2), scissor());
}

std::uint64_t Engine2d::host_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t ht,
                                  std::span<const std::uint32_t> data, const Rect& clip) {
  if (w <= 0 || ht <= 0) {
    fault(EngineFault::Size, std::uint32_t(w));
    return 0;
  }
  const std::uint8_t kind = SourceBits(host_.control), packing = PackingBits(host_.control);
  const Surface& dst = host_.dst;
  enum { Colour, Indices, Mono } form;
  std::uint64_t row_bits = 0;
  if (kind == std::uint8_t(Source::Colour)) {
    form = Colour;
    row_bits = std::uint64_t(w) * dst.bpp * 8;
  } else if (kind == std::uint8_t(Source::MonoTransparent) && packing == std::uint8_t(Packing::Indices)) {
    form = Indices;
    row_bits = std::uint64_t(w) * 8;
  } else if ((kind == std::uint8_t(Source::MonoOpaque) || kind == std::uint8_t(Source::MonoTransparent)) &&
             (packing == std::uint8_t(Packing::BitStream) || packing == std::uint8_t(Packing::ByteRows))) {
    form = Mono;
    row_bits = packing == std::uint8_t(Packing::BitStream) ? std::uint64_t(w) : (std::uint64_t(w) + 7) / 8 * 8;
  } else {
    fault(EngineFault::SourceKind, host_.control);
    return 0;
  }
  const std::uint64_t rows = std::uint64_t(data.size()) * 32 / row_bits;
  if (rows < std::uint64_t(ht)) {
    fault(EngineFault::DataCount, std::uint32_t(data.size()));  // whole rows are drawn
    ht = std::int32_t(rows);
  }
  const Rop3 rop(Rop3Of(host_.control));
  const bool transparent = form == Mono && kind == std::uint8_t(Source::MonoTransparent);
  const std::uint32_t mask = dst.mask();
  const Rect area = checked({x, y, x + w, y + ht}) & clip & dst.bounds();
  // Row-wise, in place: the data's bytes lie in memory as the stream gives them (dwords little-endian).
  if (std::uint8_t* base = FrameBufferRows(card_, dst, area)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    static_assert(std::endian::native == std::endian::little);
    const TileRops tile(host_.brush, rop, area.x0, area.y0);
    rowpx::ForBpp(dst.bpp, [&]<unsigned B>() {
      for (std::int32_t yy = area.y0; yy < area.y1; ++yy) {
        std::uint8_t* row = base + std::size_t(yy - area.y0) * dst.pitch;
        const std::uint64_t j = std::uint64_t(yy - y), i0 = std::uint64_t(area.x0 - x);
        const std::size_t n = std::size_t(area.x1 - area.x0);
        if (form == Colour && rop.code() == 0xCC) {
          std::memcpy(row, bytes + (j * std::uint64_t(w) + i0) * B, n * B);
          continue;
        }
        const std::int32_t dy = yy - area.y0;
        if (form == Colour) {
          const std::uint8_t* from = bytes + (j * std::uint64_t(w) + i0) * B;
          SourceRow<B>(row, n, tile, dy, rop, [&](std::size_t i, std::uint32_t* s) {
            *s = rowpx::Load<B>(from + i * B);
            return true;
          });
        } else if (form == Indices) {
          const std::uint8_t* from = bytes + j * std::uint64_t(w) + i0;
          SourceRow<B>(row, n, tile, dy, rop, [&](std::size_t i, std::uint32_t* s) {
            *s = table_[from[i]];
            return true;
          });
        } else {
          const std::uint64_t first = j * row_bits + i0;
          const std::uint32_t fg = host_.fg, bg = host_.bg;
          SourceRow<B>(row, n, tile, dy, rop, [&](std::size_t i, std::uint32_t* s) {
            const std::uint64_t bit = first + i;
            const bool on = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
            *s = on ? fg : bg;
            return on || !transparent;
          });
        }
      }
    });
    card_.record_layout_locked(dst, area);
    return std::uint64_t(area.area());
  }
  Block b(card_, dst, area);
  const Rect& r = b.rect();
  const TileRops tile(host_.brush, rop, r.x0, r.y0);
  for (std::int32_t yy = r.y0; yy < r.y1; ++yy)
    for (std::int32_t xx = r.x0; xx < r.x1; ++xx) {
      const std::uint64_t i = std::uint64_t(xx - x), j = std::uint64_t(yy - y);
      std::uint32_t s = 0;
      switch (form) {
        case Colour: {
          const std::uint64_t at = (j * std::uint64_t(w) + i) * dst.bpp;
          for (unsigned k = 0; k < dst.bpp; ++k) s |= std::uint32_t(DataByte(data, at + k)) << (8 * k);
          break;
        }
        case Indices: s = table_[DataByte(data, j * std::uint64_t(w) + i)]; break;
        case Mono: {
          const std::uint64_t bit = j * row_bits + i;
          const bool on = (DataByte(data, bit / 8) >> (7 - bit % 8)) & 1;
          if (!on && transparent) continue;
          s = on ? host_.fg : host_.bg;
          break;
        }
      }
      std::uint32_t& d = b.at(xx, yy);
      d = tile.of(tile.row(yy - r.y0), std::size_t(xx - r.x0))(s, d) & mask;
    }
  b.store();
  return std::uint64_t(r.area());
}

std::uint64_t Engine2d::colour_table(std::span<const std::uint32_t> p) {
  if (p.size() < 1 + table_.size()) {
    fault(EngineFault::ShortPayload, std::uint32_t(p.size()));
    return 0;
  }
  std::copy(p.begin() + 1, p.begin() + 1 + std::ptrdiff_t(table_.size()), table_.begin());
  return 0;
}

std::uint64_t Engine2d::set_scissor_packet(std::span<const std::uint32_t> p) {
  if (p.size() < 2) {
    fault(EngineFault::ShortPayload, std::uint32_t(p.size()));
    return 0;
  }
  set_scissor(p[0], p[1]);
  return 0;
}

// ---- lines ----

std::uint64_t Engine2d::polyline(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  line_ = {true, h.control, h.dst, h.brush, 0, 0};
  const auto points = p.subspan(h.next);
  const Rect clip = scissor_of(h);
  std::uint64_t px = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k)
    px += line(Low(points[k]), High(points[k]), Low(points[k + 1]), High(points[k + 1]), clip);
  return px;
}

std::uint64_t Engine2d::segments(std::span<const std::uint32_t> p) {
  if (!line_.valid) {
    fault(EngineFault::NoState, 0);
    return 0;
  }
  if (p.size() % 2) fault(EngineFault::ShortPayload, std::uint32_t(p.size()));
  const Rect clip = scissor();
  std::uint64_t px = 0;
  for (std::size_t k = 0; k + 1 < p.size(); k += 2)
    px += line(Low(p[k]), High(p[k]), Low(p[k + 1]), High(p[k + 1]), clip);
  return px;
}

// The integer-endpoint cosmetic line: n = the major length; step i = 0 .. n - 1 lights the major
// coordinate first + i and the minor coordinate first + round(i d / n), a half going to the smaller
// coordinate; the last point is left out.
std::uint64_t Engine2d::line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, const Rect& clip) {
  for (std::int32_t c : {x0, y0, x1, y1})
    if (c < -kCoordinateLimit || c >= kCoordinateLimit) {
      fault(EngineFault::Range, std::uint32_t(c));
      break;
    }
  const std::int64_t dx = x1 - x0, dy = y1 - y0;
  const std::int64_t n = std::max(std::llabs(dx), std::llabs(dy));
  if (n == 0) return 0;
  const bool x_major = std::llabs(dx) >= std::llabs(dy);
  const std::int64_t major_step = x_major ? (dx > 0 ? 1 : -1) : (dy > 0 ? 1 : -1);
  const std::int64_t d_minor = x_major ? dy : dx;
  const Surface& dst = line_.dst;
  const Rect r = clip & dst.bounds();
  const Rop3 rop(Rop3Of(line_.control));
  const std::uint32_t mask = dst.mask();
  // The pixels lie in the box of the end points: when its rows are all in the frame buffer, they are
  // drawn in place, else one by one through the card address space.
  const Rect box = Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1} & r;
  if (box.empty()) return 0;
  std::uint8_t* base = FrameBufferRows(card_, dst, box);
  const TileRops tile(line_.brush, rop, box.x0, box.y0);
  std::uint64_t px = 0;
  // The lit pixels inside a rectangle are one run of steps, so their rows are one run too: in place,
  // the layout is recorded once for them (what a write of each pixel records, ranges merged).
  std::int32_t lit_x = 0, lit_y0 = kCoordinateLimit, lit_y1 = -kCoordinateLimit;
  // minor = ceil((2 i d - n) / 2n), kept as quotient q and remainder: numerator = q * 2n - rem, 0 <= rem < 2n.
  const std::int64_t den = 2 * n;
  std::int64_t q = 0, rem = n;  // i = 0: ceil(-n / 2n) = 0
  rowpx::ForBpp(dst.bpp, [&]<unsigned B>() {
    for (std::int64_t i = 0; i < n; ++i) {
      if (i) {  // the numerator grows by 2d per step, |2d| <= 2n
        rem -= 2 * d_minor;
        while (rem < 0) rem += den, ++q;
        while (rem >= den) rem -= den, --q;
      }
      const std::int64_t minor = q;
      const std::int32_t x = std::int32_t(x_major ? x0 + i * major_step : x0 + minor);
      const std::int32_t y = std::int32_t(x_major ? y0 + minor : y0 + i * major_step);
      if (x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1) continue;
      ++px;
      if (!base) {
        const std::uint32_t d = ReadPixel(card_, dst, x, y);
        WritePixel(card_, dst, x, y, rop(line_.brush.at(x, y), 0, d) & mask);
        continue;
      }
      std::uint8_t* at = base + std::size_t(y - box.y0) * dst.pitch + std::size_t(x - box.x0) * B;
      const RopWith* rw = tile.row(y - box.y0);
      rowpx::Store<B>(at, tile.of(rw, std::size_t(x - box.x0))(0, rowpx::Load<B>(at)));
      lit_x = x, lit_y0 = std::min(lit_y0, y), lit_y1 = std::max(lit_y1, y + 1);
    }
  });
  if (base && lit_y0 < lit_y1) card_.record_layout_locked(dst, Rect{lit_x, lit_y0, lit_x + 1, lit_y1});
  return px;
}

// ---- spans ----

std::uint64_t Engine2d::spans(std::span<const std::uint32_t> p) {
  Head h;
  if (!decode(p, &h)) return 0;
  const auto rest = p.subspan(h.next);
  if (rest.size() < 4) {
    fault(EngineFault::ShortPayload, h.control);
    return 0;
  }
  span_ = {true, h.control, h.dst, h.brush, 0, 0};
  // The spans that follow stay inside the scissor this packet draws in.
  if (!h.has_clip) set_scissor(0, chip_.regs_[kDefaultScissor]);
  return span(rest[2], rest[3], scissor_of(h));
}

std::uint64_t Engine2d::span_more(std::span<const std::uint32_t> p) {
  if (!span_.valid) {
    fault(EngineFault::NoState, 0);
    return 0;
  }
  if (p.size() < 2) {
    fault(EngineFault::ShortPayload, std::uint32_t(p.size()));
    return 0;
  }
  return span(p[0], p[1], scissor());
}

// {y | height << 16, x end << 16 | x start}: the pixels x start <= x < x end of the rows.
std::uint64_t Engine2d::span(std::uint32_t y_word, std::uint32_t x_word, const Rect& clip) {
  const std::int32_t y = Low(y_word), rows = High(y_word), xs = Low(x_word), xe = High(x_word);
  if (xe <= xs || rows <= 0) {
    fault(EngineFault::Size, x_word);
    return 0;
  }
  const Rop3 rop(Rop3Of(span_.control));
  const std::uint32_t mask = span_.dst.mask();
  std::uint64_t px = 0;
  const Rect area = checked({xs, y, xe, y + rows}) & clip & span_.dst.bounds();
  if (PaintRows(card_, span_.dst, area, span_.brush, rop)) return std::uint64_t(area.area());
  Bands(area, false, [&](const Rect& band) {
    Block b(card_, span_.dst, band);
    px += Paint(b, span_.brush, rop, mask);
  });
  return px;
}

}  // namespace sim::hw
