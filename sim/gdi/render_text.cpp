// EngTextOut: the opaque rectangle, the glyphs (1-bpp through the mix's foreground code, 16-level by the
// colour ramp or, under the thread's rule, by a chip's alpha tables), then the extra rectangles (underlines and
// strike-outs).
#include <algorithm>

#include "gdi/gray_text.h"
#include "gdi/render.h"
#include "gdi/state.h"
#include "nt/host_threads.h"

namespace sim::gdi {

namespace {

constexpr int kMaxExtra = 64;

// From pixel b towards pixel f by coverage c, channel by channel: fields in place, masked after the step;
// an indexed space works on its colours' 8-bit channels and takes the nearest entry.
ULONG Ramp(const ColorSpace& sp, ULONG b, ULONG f, int c) {
  if (sp.indexed()) {
    const ULONG bc = sp.rgb(b), fc = sp.rgb(f);
    ULONG out = 0;
    for (int i = 0; i < 3; ++i) {
      const int sh = 8 * i;
      out |= static_cast<ULONG>(GrayStep((bc >> sh) & 0xFF, (fc >> sh) & 0xFF, c) & 0xFF) << sh;
    }
    return sp.pixel(out);
  }
  ULONG out = 0;
  for (int i = 0; i < 3; ++i) {
    const ULONG m = sp.field(i).mask;
    out |= static_cast<ULONG>(GrayStep(b & m, f & m, c)) & m;
  }
  return out;
}

// The chip's textured text blend of a 32-bit texel (the 8-bit channels of f, alpha a) onto pixel d: each
// field on the target's scale (an 8-bit field as it is, a narrower one in place shifted up until its
// lowest bit is worth 8), (d (255 - a) + s a + R) / 255 with R half the field's step times 255, clamped to
// the field; a 32-bit pixel blends its top byte as a channel whose source is a.
ULONG AlphaTableBlend(const ColorSpace& sp, ULONG d, ULONG f, std::uint32_t a, bool alpha_byte) {
  ULONG out = 0;
  auto blend = [&](ULONG mask, int shift, int width, std::uint64_t s8) {
    const bool byte = width >= 8;
    const int up = byte ? 0 : std::max(0, 3 - shift);
    auto scaled = [&](ULONG in_place) {
      return byte ? std::uint64_t(in_place >> shift) : std::uint64_t(in_place) << up;
    };
    const std::uint64_t top = scaled(mask), dd = scaled(d & mask);
    const int sh = byte ? 0 : shift + width + up - 8;
    const std::uint64_t ss = sh >= 0 ? s8 << sh : s8 >> -sh;
    const std::uint64_t round = byte ? 127 : (std::uint64_t(1) << (shift + up)) * 255 / 2;
    const std::uint64_t res = std::min((dd * (255 - a) + ss * a + round) / 255, top) & top;
    out |= byte ? ULONG(res << shift) : ULONG(res >> up);
  };
  for (int i = 0; i < 3; ++i) {
    const ColorSpace::Field& fl = sp.field(i);
    if (fl.width <= 0 || fl.width > 8) continue;
    // The texel's 8-bit channel: the field's value at the top of a byte.
    const std::uint64_t s8 = (std::uint64_t((f & fl.mask) >> fl.shift) << (8 - fl.width)) & 0xFF;
    blend(fl.mask, fl.shift, fl.width, s8);
  }
  if (alpha_byte) blend(0xFF000000u, 24, 8, a);
  return out;
}

// The alpha table for the call's colours (white: every colour field set); null for an opaque pair the
// chip's path leaves to the ramp.
const std::uint8_t* TextAlphaTable(ULONG f, ULONG back, bool opaque, ULONG white) {
  if (!opaque) return f == white ? kTextAlphaLight : f == 0 ? kTextAlphaDark : kTextAlphaMid;
  if (back == 0 || f == white) return kTextAlphaLight;
  if (back == white || f == 0) return kTextAlphaDark;
  return nullptr;
}

thread_local GrayTextRule g_gray_text_rule = GrayTextRule::Ramp;
const sim::nt::ThreadReset kResetGrayTextRule([] { g_gray_text_rule = GrayTextRule::Ramp; });

ULONG ColourBits(const ColorSpace& sp, ULONG dst_mask) {
  return sp.indexed() ? dst_mask : sp.field(0).mask | sp.field(1).mask | sp.field(2).mask;
}

struct Placed {
  const GLYPHBITS* gb;
  RECTL r;
};

// Where each glyph's bits go: its position (the first glyph's stepped by ulCharInc when that is set) plus
// its origin.
std::vector<Placed> PlaceGlyphs(const String::State& str, const STROBJ* pstro) {
  std::vector<Placed> glyphs;
  for (std::size_t i = 0; i < str.pos.size(); ++i) {
    const GLYPHPOS& gp = str.pos[i];
    if (!gp.pgdf || !gp.pgdf->pgb) continue;
    const GLYPHBITS* gb = gp.pgdf->pgb;
    POINTL at = pstro->ulCharInc ? POINTL{str.pos[0].ptl.x + static_cast<LONG>(i * pstro->ulCharInc), str.pos[0].ptl.y}
                                 : gp.ptl;
    const LONG x = at.x + gb->ptlOrigin.x, y = at.y + gb->ptlOrigin.y;
    glyphs.push_back(Placed{gb, RECTL{x, y, x + gb->sizlBitmap.cx, y + gb->sizlBitmap.cy}});
  }
  return glyphs;
}

bool ExtraRects(const char* service, const RECTL* prclExtra, std::vector<RECTL>* out) {
  for (int i = 0; prclExtra; ++i) {
    if (i == kMaxExtra) {
      Refuse(service, "more than 64 extra rectangles");
      return false;
    }
    const RECTL& r = prclExtra[i];
    if (r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) break;
    out->push_back(Ordered(r));
  }
  return true;
}

}  // namespace

GrayTextRule CurrentGrayTextRule() { return g_gray_text_rule; }
ScopedGrayTextRule::ScopedGrayTextRule(GrayTextRule rule) : saved_(g_gray_text_rule) { g_gray_text_rule = rule; }
ScopedGrayTextRule::~ScopedGrayTextRule() { g_gray_text_rule = saved_; }

RECTL TextBounds(STROBJ* pstro, const RECTL* prclExtra, const RECTL* prclOpaque) {
  std::vector<RECTL> parts;
  if (!ExtraRects("TextBounds", prclExtra, &parts)) parts.clear();
  if (prclOpaque) parts.push_back(Ordered(*prclOpaque));
  if (const String::State* str = FindString(pstro)) {
    parts.push_back(pstro->rclBkGround);
    for (const Placed& g : PlaceGlyphs(*str, pstro)) parts.push_back(g.r);
  }
  return BoundsOf(parts);
}

RECTL PathBounds(PATHOBJ* ppo, LONG margin) {
  RECTFX b;
  PATHOBJ_vGetBounds(ppo, &b);
  return RECTL{(b.xLeft >> 4) - margin, (b.yTop >> 4) - margin, ((b.xRight + 15) >> 4) + 1 + margin,
               ((b.yBottom + 15) >> 4) + 1 + margin};
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                           RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  CountRendererDraw();
  (void)pfo;
  const char* service = "EngTextOut";
  ULONG fg, bg;
  Target t;
  if (!MixRops(service, mix, &fg, &bg) || !Resolve(service, pso, &t)) return FALSE;
  (void)bg;
  const String::State* str = FindString(pstro);
  if (!str) {
    Refuse(service, HandleText(pstro) + " is not a string of the engine");
    return FALSE;
  }
  std::vector<RECTL> extra;
  if (!ExtraRects(service, prclExtra, &extra)) return FALSE;
  const std::vector<Placed> glyphs = PlaceGlyphs(*str, pstro);
  const bool gray = str->font->gray;
  std::vector<RECTL> parts = extra;
  if (prclOpaque) parts.push_back(Ordered(*prclOpaque));
  for (const Placed& g : glyphs) parts.push_back(g.r);
  std::vector<RECTL> clip;
  if (!ClipRects(service, pco, RectIntersect(BoundsOf(parts), t.rect), &clip)) return FALSE;

  Pattern fore, opaque;
  if (!MakePattern(service, pboFore, pptlOrg, t.space, t.ops->mask, &fore)) return FALSE;
  if (prclOpaque && !MakePattern(service, pboOpaque, pptlOrg, t.space, t.ops->mask, &opaque)) return FALSE;
  if (clip.empty()) return TRUE;

  Lend dl;
  if (!dl.open(service, t, BoundsOf(clip))) return FALSE;
  const View& d = dl.view();
  auto within = [&](const RECTL& r) {
    std::vector<RECTL> out;
    for (const RECTL& c : clip)
      if (RECTL x = RectIntersect(c, r); !RectEmpty(x)) out.push_back(x);
    return out;
  };
  if (prclOpaque) {
    BltJob job;
    job.dst = &d;
    job.pattern = &opaque;
    job.rop4 = 0xF0F0;
    RunBlt(job, within(Ordered(*prclOpaque)));
  }
  const Rop3 rop(fg);
  const ULONG colour_bits = ColourBits(t.space, t.ops->mask);
  const ULONG back = opaque.color & colour_bits;
  // A 16-level pixel of coverage c (1-15) from b (the opaque colour, or the destination) towards f.
  const bool by_tables = g_gray_text_rule == GrayTextRule::AlphaTables && !t.space.indexed();
  const bool alpha_byte = (t.ops->mask & 0xFF000000u) == 0xFF000000u;
  auto move = [&](ULONG b, ULONG f, int c, ULONG pixel) -> ULONG {
    if (by_tables) {
      if (const std::uint8_t* table = TextAlphaTable(f, back, prclOpaque != nullptr, colour_bits)) {
        // Over the pixel itself, the opaque rectangle being drawn first (a glyph reaching out of the
        // rectangle blends over what is there).
        return AlphaTableBlend(t.space, pixel, f, table[c], alpha_byte);
      }
    }
    return !prclOpaque && c == 15 ? f : Ramp(t.space, b, f, c);
  };
  if (gray) {
    // 16-level glyphs: the coverage of overlapping glyphs is ORed, then each pixel is moved once.
    const RECTL area = BoundsOf(clip);
    const LONG w = area.right - area.left;
    std::vector<BYTE> cover(static_cast<std::size_t>(w) * static_cast<std::size_t>(area.bottom - area.top), 0);
    for (const Placed& g : glyphs) {
      const std::size_t row = (static_cast<std::size_t>(g.gb->sizlBitmap.cx) + 1) / 2;
      for (const RECTL& r : within(g.r))
        for (LONG y = r.top; y < r.bottom; ++y) {
          const BYTE* bits = g.gb->aj + static_cast<std::size_t>(y - g.r.top) * row;
          for (LONG x = r.left; x < r.right; ++x) {
            const LONG gx = x - g.r.left;
            cover[static_cast<std::size_t>(y - area.top) * w + (x - area.left)] |=
                static_cast<BYTE>(gx & 1 ? bits[gx / 2] & 0xF : bits[gx / 2] >> 4);
          }
        }
    }
    for (LONG y = area.top; y < area.bottom; ++y)
      for (LONG x = area.left; x < area.right; ++x) {
        const int c = cover[static_cast<std::size_t>(y - area.top) * w + (x - area.left)];
        if (c == 0) continue;
        const ULONG f = fore.at(x, y) & colour_bits;
        const ULONG pixel = d.get(x, y);
        d.put(x, y, move(prclOpaque ? back : pixel, f, c, pixel));
      }
  }
  for (const Placed& g : glyphs) {
    if (gray) break;
    const LONG cx = g.gb->sizlBitmap.cx;
    const std::size_t row = gray ? (cx + 1) / 2 : (cx + 7) / 8;
    for (const RECTL& r : within(g.r))
      for (LONG y = r.top; y < r.bottom; ++y) {
        const BYTE* bits = g.gb->aj + static_cast<std::size_t>(y - g.r.top) * row;
        for (LONG x = r.left; x < r.right; ++x) {
          const LONG gx = x - g.r.left;
          if (!gray) {
            if ((bits[gx / 8] >> (7 - gx % 8)) & 1) d.put(x, y, rop(fore.at(x, y), 0, d.get(x, y)) & t.ops->mask);
            continue;
          }
          const int c = gx & 1 ? bits[gx / 2] & 0xF : bits[gx / 2] >> 4;
          if (c == 0) continue;
          const ULONG f = fore.at(x, y) & colour_bits;
          const ULONG pixel = d.get(x, y);
        d.put(x, y, move(prclOpaque ? back : pixel, f, c, pixel));
        }
      }
  }
  if (!extra.empty()) {
    std::vector<RECTL> rects;
    for (const RECTL& e : extra)
      for (const RECTL& r : within(e)) rects.push_back(r);
    BltJob job;
    job.dst = &d;
    job.pattern = &fore;
    job.rop4 = fg | fg << 8;
    RunBlt(job, rects);
  }
  return dl.close(service, true) ? TRUE : FALSE;
}
