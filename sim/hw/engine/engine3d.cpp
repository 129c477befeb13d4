/*
 * Draws axis-aligned rectangles given by three vertices, filled with interpolated colour or with
 * texels blended onto the target. The run method counts the packet and hands it to draw, then
 * turns card misses seen meanwhile into one fault. Target, texture, scissor and blending come from
 * the chip's registers as they stand when the packet runs, so they must be loaded before it. After
 * clipping, draw tabulates each interpolated value per column and per row, and the pixel loops add
 * the two. Textured pixels go either straight into frame buffer rows or through Blocks, band by
 * band.
 */
#include "hw/engine/engine3d.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <mutex>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/engine/packets.h"
#include "hw/engine/rows.h"

namespace sim::hw {

using namespace packet;
using namespace reg;

namespace {

// Doubles hold the packet's 32-bit floats exactly. A coloured vertex leaves u and v at 0, which
// lets it pass the finite and whole-number tests in draw unchanged.
struct Vertex {
  double x = 0, y = 0, u = 0, v = 0;
  std::uint32_t colour = 0;  // 0xAARRGGBB
};

// A colour field of a pixel format.
struct Field {
  std::uint32_t mask;
  int shift, width;
};
struct Fields {
  std::array<Field, 4> f;  // red, green, blue, alpha (width 0: none)
};
// Formats other than 3 and 4 get the 8-bit layout, so callers must reject formats they do not
// support first; draw does so for target and texture alike.
constexpr Fields FieldsOf(std::uint8_t format) {
  switch (format) {
    case 3: return {{{{0x7C00, 10, 5}, {0x3E0, 5, 5}, {0x1F, 0, 5}, {0, 0, 0}}}};
    case 4: return {{{{0xF800, 11, 5}, {0x7E0, 5, 6}, {0x1F, 0, 5}, {0, 0, 0}}}};
    default: return {{{{0xFF0000, 16, 8}, {0xFF00, 8, 8}, {0xFF, 0, 8}, {0xFF000000u, 24, 8}}}};
  }
}

// A field's value widened to 8 bits by repeating its bits from the top.
std::uint32_t Widen(std::uint32_t v, int width) {
  if (width >= 8) return v & 0xFF;
  std::uint32_t out = v << (8 - width);
  for (int filled = width; filled < 8; filled += width) out |= out >> width;
  return out & 0xFF;
}

// 8-bit channels (red, green, blue, alpha) of a pixel; alpha 255 for a format without one.
std::array<std::uint32_t, 4> Channels(std::uint32_t v, std::uint8_t format) {
  const Fields fs = FieldsOf(format);
  std::array<std::uint32_t, 4> c{};
  for (int i = 0; i < 4; ++i)
    c[std::size_t(i)] =
        fs.f[std::size_t(i)].width
            ? Widen((v & fs.f[std::size_t(i)].mask) >> fs.f[std::size_t(i)].shift, fs.f[std::size_t(i)].width)
            : 255;
  return c;
}

// A pixel of `format` from 8-bit channels (narrowed by dropping their low bits).
std::uint32_t Pack(const std::array<std::uint32_t, 4>& c, std::uint8_t format, bool with_alpha) {
  // Undoes Widen: 0x84 >> 3 is 0x10 again for a 5-bit field. Without with_alpha the alpha bits of
  // a 32-bpp pixel are left 0.
  const Fields fs = FieldsOf(format);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const Field& f = fs.f[std::size_t(i)];
    if (!f.width || (i == 3 && !with_alpha)) continue;
    v |= ((c[std::size_t(i)] & 0xFF) >> (8 - f.width)) << f.shift & f.mask;
  }
  return v;
}

// Copy replaces the target. Constant weighs both sides by one register value. Premultiplied adds
// the source whole and scales only the target by 255 - alpha, whereas Text scales the source by
// its alpha as well.
enum class Blend { Copy, Constant, Premultiplied, Text };

}  // namespace

Engine3d::Engine3d(Chip& chip, CardSpace& card) : chip_(chip), card_(card) {}

EngineCounters Engine3d::counters() const {
  // The run method changes these counters without taking the lock itself, so the copy is
  // consistent only if run's caller holds it.
  std::lock_guard g(chip_.mu_);
  return counters_;
}

std::uint64_t Engine3d::run(std::uint8_t opcode, std::span<const std::uint32_t> p) {
  ++counters_.packets;
  // The difference in the card's miss count is taken over the whole packet, so a packet counts at
  // most one Address fault however many of its pixels miss.
  const std::uint64_t misses = card_.misses();
  const std::uint64_t px = draw(opcode, p);
  if (card_.misses() != misses) fault(EngineFault::Address);
  return px;
}

std::uint64_t Engine3d::draw(std::uint8_t opcode, std::span<const std::uint32_t> p) {
  const PrimitiveForm* form = FormOf(opcode, std::uint32_t(p.size()));
  if (!form) {
    fault(EngineFault::ShortPayload);
    return 0;
  }
  const auto& r = chip_.regs_;

  // The vertices, and the corner that shares its y with one of the others and its x with the third.
  std::array<Vertex, 3> vx;
  // Stays true while the coordinates are integers of magnitude up to 2^20, which bounds the
  // products in the exact path of map. One fractional u or v is enough to send the whole packet to
  // floating point.
  bool whole = true;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t at = form->lead + k * VertexDwords(form->layout);
    Vertex& v = vx[k];
    v.x = std::bit_cast<float>(p[at]);
    v.y = std::bit_cast<float>(p[at + 1]);
    if (form->layout == VertexLayout::Coloured) {
      v.colour = p[at + 2];
    } else {
      v.u = std::bit_cast<float>(p[at + 2]);
      v.v = std::bit_cast<float>(p[at + 3]);
    }
    for (double c : {v.x, v.y, v.u, v.v}) {
      if (!std::isfinite(c)) {
        fault(EngineFault::Vertex);
        return 0;
      }
      if (c != std::floor(c) || std::fabs(c) > double(1 << 20)) whole = false;
    }
  }
  // Tries each vertex as the right angle, with the other two in both roles. For (0,0), (8,0),
  // (0,4) the corner is the first, along_x the second and along_y the third; the fourth point
  // (8,4) is implied. The two inequalities refuse zero width or height, by which map would divide.
  int corner = -1, along_x = -1, along_y = -1;
  for (int i = 0; i < 3 && corner < 0; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    for (auto [h, w] : {std::pair{j, k}, std::pair{k, j}})
      if (vx[std::size_t(i)].y == vx[std::size_t(h)].y && vx[std::size_t(i)].x == vx[std::size_t(w)].x &&
          vx[std::size_t(i)].x != vx[std::size_t(h)].x && vx[std::size_t(i)].y != vx[std::size_t(w)].y) {
        corner = i, along_x = h, along_y = w;
        break;
      }
  }
  if (corner < 0) {
    fault(EngineFault::Vertex);
    return 0;
  }
  const Vertex &c = vx[std::size_t(corner)], &hx = vx[std::size_t(along_x)], &vy = vx[std::size_t(along_y)];

  // The target.
  Surface dst;
  dst.format = std::uint8_t((r[k3dTargetFormat] >> 10) & 0xF);
  if (dst.format != 3 && dst.format != 4 && dst.format != 6) {
    fault(EngineFault::Texture);
    return 0;
  }
  dst.bpp = BytesPerPixel(dst.format);
  dst.card = r[k3dTargetAddress] & ~0xFu;
  // The register counts pixels; Surface wants bytes, hence the product with bpp.
  dst.pitch = (r[k3dTargetPitch] & 0xFFFF) * dst.bpp;
  dst.tiling = std::uint8_t((r[k3dTargetPitch] >> 16) & 1);
  if (!dst.pitch) {
    fault(EngineFault::Pitch);
    return 0;
  }
  // The size registers hold width and height less one, and the scissor's bottom right is
  // inclusive; adding 1 makes both fit the half-open Rects used here.
  const Rect target{0, 0, std::int32_t(r[k3dTargetSize] & 0xFFFF) + 1, std::int32_t(r[k3dTargetSize] >> 16) + 1};
  const Rect scissor{Low(r[k3dScissorTopLeft]), High(r[k3dScissorTopLeft]), Low(r[k3dScissorBottomRight]) + 1,
                     High(r[k3dScissorBottomRight]) + 1};
  // The first pixel whose centre is at or past the edge: 2.5 gives 2, 2.6 gives 3. As the same
  // rule gives the exclusive end, rectangles sharing an edge neither overlap nor leave a gap. The
  // clamp comes before the cast because a huge float would not fit an int32.
  auto first_centre = [](double edge) {
    return std::int32_t(std::clamp(std::ceil(edge - 0.5), double(-kCoordinateLimit), double(kCoordinateLimit)));
  };
  const Rect area{first_centre(std::min(c.x, hx.x)), first_centre(std::min(c.y, vy.y)),
                  first_centre(std::max(c.x, hx.x)), first_centre(std::max(c.y, vy.y))};
  const Rect draw = area & scissor & target & dst.bounds();
  // A rectangle clipped away is no fault. The code below relies on at least one row and column, as
  // it reads the pixels at x1 - 1 and y1 - 1.
  if (draw.empty()) return 0;

  // A coordinate (u, v or a colour channel) at each pixel's centre over `draw`: its change along x and
  // along y add up, so each is worked out once per column and once per row. Whole-number vertices map
  // exactly (a sum of fractions over one denominator).
  struct Map {
    bool whole = false;
    std::int64_t den = 1;
    std::vector<std::int64_t> col_i, row_i;
    std::vector<double> col_d, row_d;
    std::int32_t x0 = 0, y0 = 0;
    // Valid only for pixels inside draw, since the tables start at its top left.
    std::int64_t at(std::int32_t x, std::int32_t y) const {
      if (whole) {
        const std::int64_t n = col_i[std::size_t(x - x0)] + row_i[std::size_t(y - y0)];
        // Division truncates towards zero, so an inexact negative quotient is lowered by one to
        // get the floor: -3 / 4 gives 0, then -1.
        return n / den - (n % den != 0 && n < 0);  // den > 0
      }
      return std::int64_t(std::floor(col_d[std::size_t(x - x0)] + row_d[std::size_t(y - y0)]));
    }
  };
  // Takes the value at the corner, at its horizontal neighbour and at its vertical one. With
  // round, half a unit is added so that the floor in at rounds to nearest, as colours need; texel
  // coordinates are plainly floored.
  auto map = [&](double tc, double th, double tv, bool round) {
    Map m;
    m.whole = whole;
    m.x0 = draw.x0, m.y0 = draw.y0;
    if (whole) {
      __int128 dxh = __int128(hx.x - c.x), dyv = __int128(vy.y - c.y);
      // The factor 4 keeps the half-pixel centres whole. With a width of 8, a height of 4 and u
      // from 0 to 8, den is 128; column 3 gives 8 * 7 * 2 * 4 = 448, or 3.5, hence texel 3. A
      // mirrored rectangle makes den negative, so its sign moves to the numerators, because the
      // floor divisions need den > 0.
      __int128 den = 4 * dxh * dyv, sign = den < 0 ? -1 : 1;
      den *= sign;
      std::vector<__int128> col, row;
      __int128 most = 0;
      for (std::int32_t x = draw.x0; x < draw.x1; ++x) {
        col.push_back(sign * __int128(th - tc) * (2 * __int128(x) + 1 - 2 * __int128(c.x)) * 2 * dyv);
        most = std::max(most, col.back() < 0 ? -col.back() : col.back());
      }
      const __int128 base = __int128(tc) * den + (round ? den / 2 : 0);
      __int128 most_row = 0;
      for (std::int32_t y = draw.y0; y < draw.y1; ++y) {
        row.push_back(base + sign * __int128(tv - tc) * (2 * __int128(y) + 1 - 2 * __int128(c.y)) * 2 * dxh);
        most_row = std::max(most_row, row.back() < 0 ? -row.back() : row.back());
      }
      // Bounding the sum of the largest column and row terms ensures that any pair added in at,
      // and the column step taken in row_of, fits 64 bits.
      if (most + most_row < (__int128(1) << 62)) {
        m.den = std::int64_t(den);
        for (auto v : col) m.col_i.push_back(std::int64_t(v));
        for (auto v : row) m.row_i.push_back(std::int64_t(v));
        return m;
      }
      m.whole = false;  // too wide for 64 bits: the floating-point path below
    }
    for (std::int32_t x = draw.x0; x < draw.x1; ++x) m.col_d.push_back((th - tc) * (x + 0.5 - c.x) / (hx.x - c.x));
    for (std::int32_t y = draw.y0; y < draw.y1; ++y)
      m.row_d.push_back(tc + (round ? 0.5 : 0.0) + (tv - tc) * (y + 0.5 - c.y) / (vy.y - c.y));
    return m;
  };

  const std::uint32_t mask = dst.mask();
  if (form->layout == VertexLayout::Coloured) {
    std::array<Map, 3> colour;
    for (std::size_t i = 0; i < 3; ++i) {  // red, green, blue of 0xAARRGGBB
      const unsigned sh = 16 - 8 * unsigned(i);
      colour[i] = map((c.colour >> sh) & 0xFF, (hx.colour >> sh) & 0xFF, (vy.colour >> sh) & 0xFF, true);
    }
    Bands(draw, false, [&](const Rect& band) {
      Block out(card_, dst, band);
      for (std::int32_t y = band.y0; y < band.y1; ++y)
        for (std::int32_t x = band.x0; x < band.x1; ++x) {
          std::array<std::uint32_t, 4> ch{};
          // The clamp is needed because the implied fourth corner can leave the channel's range: a
          // corner of 0 with both neighbours at 255 heads for 510.
          for (std::size_t i = 0; i < 3; ++i)
            ch[i] = std::uint32_t(std::clamp<std::int64_t>(colour[i].at(x, y), 0, 255));
          out.at(x, y) = Pack(ch, dst.format, false);
        }
      out.store();
    });
    return std::uint64_t(draw.area());
  }

  // The texture, as much of it as the pixels reach.
  Surface tex;
  tex.format = std::uint8_t(r[k3dTextureFormat] & 0x1F);
  // Sizes are stored less one here too, so neither can be 0 and the clamps to tw - 1 and th - 1
  // have a valid range.
  const std::int32_t tw = std::int32_t(r[k3dTextureSize] & 0xFFFF) + 1, th = std::int32_t(r[k3dTextureSize] >> 16) + 1;
  if ((tex.format != 3 && tex.format != 4 && tex.format != 6) || tw > 2048 || th > 2048) {
    fault(EngineFault::Texture);
    return 0;
  }
  tex.bpp = BytesPerPixel(tex.format);
  tex.card = r[k3dTextureAddress] & ~0xFu;
  // The register holds the pitch in bytes less 32: 64 texels of 32 bits need 256 bytes, so a value
  // of at least 224.
  tex.pitch = r[k3dTexturePitch] + 32;
  if (tex.pitch < std::uint32_t(tw) * tex.bpp) {
    fault(EngineFault::Texture);
    return 0;
  }
  const Map mu = map(c.u, hx.u, vy.u, false), mv = map(c.v, hx.v, vy.v, false);
  auto texel_at = [&](std::int32_t x, std::int32_t y) {
    return std::pair{std::int32_t(std::clamp<std::int64_t>(mu.at(x, y), 0, tw - 1)),
                     std::int32_t(std::clamp<std::int64_t>(mv.at(x, y), 0, th - 1))};
  };
  // The clamped values of `m` along row y of `draw`, into `out`: a whole-number map steps a quotient and
  // remainder along the row (its numerator grows by one fixed step per column), so a row costs one
  // division rather than one per pixel.
  auto row_of = [&](const Map& m, std::int32_t y, std::int32_t top, std::vector<std::int32_t>* out) {
    const std::size_t n = std::size_t(draw.x1 - draw.x0);
    out->resize(n);
    // The step is read from the first two columns, so a single column takes the plain path, as do
    // floating-point maps. The limit on den keeps r + rs, which is below 2 * den, within 64 bits.
    if (!m.whole || n < 2 || m.den >= (std::int64_t(1) << 61)) {
      for (std::size_t k = 0; k < n; ++k)
        (*out)[k] = std::int32_t(std::clamp<std::int64_t>(m.at(draw.x0 + std::int32_t(k), y), 0, top));
      return;
    }
    const std::int64_t den = m.den;
    auto floor_div = [den](std::int64_t a, std::int64_t* rem) {
      const std::int64_t q = a / den - (a % den != 0 && a < 0);
      *rem = a - q * den;  // 0 <= rem < den
      return q;
    };
    std::int64_t r = 0, rs = 0;
    std::int64_t q = floor_div(m.col_i[0] + m.row_i[std::size_t(y - m.y0)], &r);
    // The step is floored too, so rs is not negative even when the value falls along the row, and
    // one carry per column suffices. With den 128, a start of 32 and a step of 64, the remainders
    // run 32, 96, 32 with a carry, giving texels 0, 0, 1.
    const std::int64_t qs = floor_div(m.col_i[1] - m.col_i[0], &rs);
    for (std::size_t k = 0; k < n; ++k) {
      (*out)[k] = std::int32_t(std::clamp<std::int64_t>(q, 0, top));
      q += qs, r += rs;
      if (r >= den) r -= den, ++q;
    }
  };
  // Starts inside out so that the first corner sets all four sides. Both coordinates are linear
  // over draw, so their extremes lie at its four corner pixels and no other pixel asks for a texel
  // outside reach.
  Rect reach{tw, th, 0, 0};
  for (std::int32_t y : {draw.y0, draw.y1 - 1})
    for (std::int32_t x : {draw.x0, draw.x1 - 1}) {
      auto [u, v] = texel_at(x, y);
      reach = {std::min(reach.x0, u), std::min(reach.y0, v), std::max(reach.x1, u + 1), std::max(reach.y1, v + 1)};
    }
  const Block texels(card_, tex, reach);

  // The per-pixel flag wins over constant alpha, and with a function other than the two tested it
  // leaves a plain copy.
  Blend blend = Blend::Copy;
  if (r[k3dBlend] & k3dBlendPerPixel) {
    if (r[k3dBlendFunction] == k3dPremultiplied) blend = Blend::Premultiplied;
    if (r[k3dBlendFunction] == k3dText) blend = Blend::Text;
  } else if (r[k3dTargetFormat] & k3dConstantAlphaOn) {
    blend = Blend::Constant;
  }
  const std::uint32_t constant = r[k3dConstantAlpha] >> 24;
  const Fields fs = FieldsOf(dst.format);

  // 32-bpp texels onto a 32-bpp target in the frame buffer, row by row in place: the rule below with its
  // four 8-bit channels worked out directly, and u (v) taken once per column (row) when the quad is not
  // turned and so u depends on x alone (v on y alone).
  if (tex.format == 6 && dst.format == 6) {
    // A null result means the rows cannot be written in place, and the general path below draws
    // them instead. The pointer is to the first pixel of draw, not of the surface.
    if (std::uint8_t* base = FrameBufferRows(card_, dst, draw)) {
      // Equal u at the corner and its vertical neighbour means no change down the columns, so the
      // values of the first row serve for the rest; v is treated likewise along a row.
      const bool u_by_column = c.u == vy.u, v_by_row = c.v == hx.v;
      std::vector<std::int32_t> us, vs;
      if (u_by_column)
        for (std::int32_t x = draw.x0; x < draw.x1; ++x)
          us.push_back(std::int32_t(std::clamp<std::int64_t>(mu.at(x, draw.y0), 0, tw - 1)));
      if (v_by_row)
        for (std::int32_t y = draw.y0; y < draw.y1; ++y)
          vs.push_back(std::int32_t(std::clamp<std::int64_t>(mv.at(draw.x0, y), 0, th - 1)));
      // Adding 127 before dividing by 255 rounds to nearest: 100 under 200 at constant alpha 128
      // gives 38427 / 255 = 150. Premultiplied sums can pass 255, since nothing forces a texel's
      // colour below its alpha, so the result is capped before it is shifted into place.
      auto mix = [&](std::uint32_t t, std::uint32_t d) -> std::uint32_t {
        const std::uint32_t a = t >> 24;
        std::uint32_t out = 0;
        for (unsigned sh = 0; sh < 32; sh += 8) {
          const std::uint32_t ss = (t >> sh) & 0xFF, dd = (d >> sh) & 0xFF;
          std::uint32_t res = 0;
          switch (blend) {
            case Blend::Constant: res = (dd * (255 - constant) + ss * constant + 127) / 255; break;
            case Blend::Premultiplied: res = ss + (dd * (255 - a) + 127) / 255; break;
            case Blend::Text: res = (dd * (255 - a) + ss * a + 127) / 255; break;
            case Blend::Copy: res = ss; break;
          }
          out |= std::min(res, 255u) << sh;
        }
        return out;
      };
      std::vector<std::int32_t> urow, vrow;
      for (std::int32_t y = draw.y0; y < draw.y1; ++y) {
        std::uint8_t* row = base + std::size_t(y - draw.y0) * dst.pitch;
        if (!u_by_column) row_of(mu, y, tw - 1, &urow);
        if (!v_by_row) row_of(mv, y, th - 1, &vrow);
        for (std::int32_t x = draw.x0; x < draw.x1; ++x) {
          const std::size_t k = std::size_t(x - draw.x0);
          const std::int32_t u = u_by_column ? us[k] : urow[k];
          const std::int32_t v = v_by_row ? vs[std::size_t(y - draw.y0)] : vrow[k];
          const std::uint32_t t = texels.at(u, v);
          std::uint8_t* px = row + std::size_t(x - draw.x0) * 4;
          rowpx::Store<4>(px, blend == Blend::Copy ? t : mix(t, rowpx::Load<4>(px)));
        }
      }
      // These pixels did not pass through a Block's store, so the layout of the drawn area is
      // recorded here.
      card_.record_layout_locked(dst, draw);
      return std::uint64_t(draw.area());
    }
  }

  Bands(draw, false, [&](const Rect& band) {
    Block out(card_, dst, band);
    std::vector<std::int32_t> urow, vrow;
    for (std::int32_t y = band.y0; y < band.y1; ++y) {
      row_of(mu, y, tw - 1, &urow);
      row_of(mv, y, th - 1, &vrow);
      for (std::int32_t x = band.x0; x < band.x1; ++x) {
        // Indexed from draw.x0, not band.x0, because row_of fills the full width of draw.
        const std::int32_t u = urow[std::size_t(x - draw.x0)], v = vrow[std::size_t(x - draw.x0)];
        const std::uint32_t t = texels.at(u, v);
        std::uint32_t& d = out.at(x, y);
        // The texel in the target's values (a 16-bpp texel), or its 8-bit channels (a 32-bpp one).
        const bool wide = tex.format == 6;
        const auto tch = Channels(t, tex.format);
        // With equal formats the bits are taken as they are; otherwise the channels are repacked,
        // and a 16-bpp texel brings alpha 255 to a 32-bpp target.
        const std::uint32_t tv = tex.format == dst.format ? t & mask : Pack(tch, dst.format, true);
        if (blend == Blend::Copy) {
          d = tv;
          continue;
        }
        // A 16-bpp texel counts as opaque, so both per-pixel blends replace the target with it.
        const std::uint32_t a = wide ? tch[3] : 255;
        std::uint32_t result = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          const Field& f = fs.f[i];
          if (!f.width) continue;
          // An 8-bit field on its 8-bit value; a narrower one in place, shifted up until its lowest bit
          // is worth 8.
          const bool byte = f.width >= 8;
          // Among the 16-bpp fields only blue, at shift 0, is moved: 0x1F becomes 0xF8.
          const int up = byte ? 0 : std::max(0, 3 - f.shift);
          auto scaled = [&](std::uint32_t in_place) {
            return byte ? std::uint64_t(in_place >> f.shift) : std::uint64_t(in_place) << up;
          };
          const std::uint64_t top = scaled(f.mask), dd = scaled(d & f.mask);
          // The 255 stands for the alpha of a 16-bpp texel, which is met only on a 32-bpp target.
          std::uint64_t ss = 255;
          if (wide) {
            // For 6-bit green at shift 5 this is 5 + 6 + 0 - 8 = 3, so 255 becomes 0x7F8. The two
            // bits below the field's 0x7E0 add precision to the blend and are masked off at the
            // end.
            const int sh = byte ? 0 : f.shift + f.width + up - 8;  // an 8-bit channel onto the same scale
            ss = sh >= 0 ? std::uint64_t(tch[i]) << sh : std::uint64_t(tch[i]) >> -sh;
          } else if (i < 3) {
            ss = scaled(tv & f.mask);
          }
          // Half of the field's lowest bit, times 255 to suit the division: for green 32 * 255 / 2
          // = 4080, which adds 16 after dividing, so that masking with top rounds instead of
          // truncating.
          const std::uint64_t round = byte ? 127 : (std::uint64_t(1) << (f.shift + up)) * 255 / 2;
          std::uint64_t res = 0;
          switch (blend) {
            case Blend::Constant: res = (dd * (255 - constant) + ss * constant + round) / 255; break;
            case Blend::Premultiplied: res = ss + (dd * (255 - a) + round) / 255; break;
            case Blend::Text: res = (dd * (255 - a) + ss * a + round) / 255; break;
            case Blend::Copy: break;
          }
          // The cap must come before the mask: a blue sum of 0x108 masked alone would wrap to
          // 0x08, nearly black, instead of staying at 0xF8.
          res = std::min(res, top) & top;
          result |= byte ? std::uint32_t(res << f.shift) : std::uint32_t(res >> up);
        }
        d = result & mask;
      }
    }
    out.store();
  });
  return std::uint64_t(draw.area());
}

}  // namespace sim::hw
