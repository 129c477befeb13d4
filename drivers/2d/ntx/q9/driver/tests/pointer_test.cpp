// The hardware pointer on a booted chip: shapes converted into the shared cursor cache and shown by the
// controller's scan-out over the desktop, compared with the picture each kind of shape should give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "hw/chip.h"
#include "hw/registers.h"
#include "hw/scanout.h"
#include "tests/draw_rig.h"
#include "tq_driver.h"
#include "tq_mm.h"
#include "tq_pointer.h"
#include "tq_rotate.h"

// The escape door and the two driver requests these tests send. The request headers name their codes
// as the memory manager's headers do, which the rig brings in, so the door is declared here.
TQ_BEGIN_NAMES
ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
TQ_END_NAMES

namespace {

constexpr ULONG kSetTiling = 0x400111, kEscapeSurface = 0x40012A;

using sim::gdi::testing::Bitmap;
using namespace sim::hw::reg;

constexpr LONG kCx = 320, kCy = 240;
constexpr ULONG kCursorAreaAt = 0x1C00000;
constexpr ULONG kPrimaryAt = 0x200000;  // the rig's primary surface

// The rig with one controller scanning the primary surface and the cursor area of the shared record.
class PointerRig {
 public:
  explicit PointerRig(ULONG bpp = 32, bool hangDecides = false)
      : rig_({.bpp = bpp, .cx = kCx, .cy = kCy, .hang_decides = hangDecides}) {
    PDEV* p = rig_.pdev();
    std::memset(&adapter_, 0, sizeof adapter_);
    adapter_.alPowerUpWords[0] = adapter_.alPowerUpWords[1] = -1;
    auto area = rig_.chip().frame_buffer().part(kCursorAreaAt, CURSOR_AREA_BYTES);
    std::memset(area.cpu, 0xA5, CURSOR_AREA_BYTES);
    adapter_.Driver.pvDriverValue = area.cpu;
    adapter_.aulAdapterValues[0] = kCursorAreaAt;
    p->pAdapter = &adapter_;
    p->pulControllerMask = &mask_;
    p->cxMode = kCx;
    p->cyMode = kCy;
    p->cxPrimaryPitch = static_cast<ULONG>(rig_.primary().pitch) / p->cjPixel;
    p->arclVisible[0] = p->arclTiming[0] = RECTL{0, 0, kCx, kCy};
    p->pPrimary->pAlloc->ulDisplayOffset = kPrimaryAt;
    vClearQueueFlags(p, QS_FLAG_DRIVER_CURSOR_1 | QS_FLAG_DRIVER_CURSOR_2 | QS_FLAG_DRIVER_POINTER);
    vInstallCursorFuncs(p);
    vResetCursorState(p);
    // Controller 1: the primary surface in a 320 x 240 raster; the display-enable bit is set only
    // while a frame is taken, so that showing and hiding never wait for a blank.
    auto& chip = rig_.chip().chip();
    chip.write_register(kCrtcHTotal0, (kCx / 8 - 1) << 16 | (400 / 8 - 1));
    chip.write_register(kCrtcVTotal0, (kCy - 1) << 16 | (260 - 1));
    chip.write_register(kCrtcHSync0, 1u << 16 | 330);
    chip.write_register(kCrtcVSync0, 2u << 16 | 245);
    chip.write_register(kBase0, kPrimaryAt);
    chip.write_register(kPitch0, static_cast<ULONG>(rig_.primary().pitch) / 8);
    const ULONG fmt = bpp == 8 ? sim::hw::pixfmt::k8 : bpp == 16 ? sim::hw::pixfmt::k565 : sim::hw::pixfmt::k32;
    chip.write_register(kGenCntl0, fmt << 8);
    std::mt19937 rnd(7);
    for (LONG y = 0; y < kCy; ++y)
      for (LONG x = 0; x < static_cast<LONG>(kCx * p->cjPixel); ++x)
        rig_.primary().cpu[y * rig_.primary().pitch + x] = static_cast<BYTE>(rnd());
  }

  PDEV* pdev() { return rig_.pdev(); }
  SURFOBJ* screen() { return rig_.screen(); }
  MP_SHARED_ADAPTER& adapter() { return adapter_; }
  tq_test::DrawRig& draw() { return rig_; }
  ULONG reg(ULONG index) { return rig_.chip().chip().peek(index); }
  // A private request of the driver from a user process: {size, sub-code or mode, ...} after the header.
  ULONG request(ULONG code, std::vector<ULONG> payload) {
    std::vector<ULONG> in{16, code, 0, 0};
    in.insert(in.end(), payload.begin(), payload.end());
    return ulEscapeBody(screen(), TRUE, ESC_PRIVATE_REQUEST, static_cast<ULONG>(in.size() * 4), in.data(), 0, nullptr);
  }
  // Whether the controller's picture shows the primary's pixels from desktop point (x0, y0) on, over w x h.
  bool scans_from(LONG x0, LONG y0, LONG w, LONG h) {
    const sim::hw::Image img = frame(false);
    const auto& s = rig_.primary();
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        ULONG px;
        std::memcpy(&px, s.cpu + (y0 + y) * s.pitch + (x0 + x) * 4, 4);
        if ((img.at(x, y) & 0xFFFFFF) != (px & 0xFFFFFF)) return false;
      }
    return true;
  }

  // The controller's picture, with the cursor as the registers say, or without it.
  sim::hw::Image frame(bool cursor = true) {
    auto& chip = rig_.chip().chip();
    const ULONG gen = chip.peek(kGenCntl0);
    chip.poke(kGenCntl0, (cursor ? gen : gen & ~kGenCursorEnable) | kGenDisplayEnable);
    sim::hw::Image img = sim::hw::RenderController(chip, 0);
    chip.poke(kGenCntl0, gen);
    return img;
  }

 private:
  tq_test::DrawRig rig_;
  MP_SHARED_ADAPTER adapter_{};
  ULONG mask_ = 1;
};

// A shape as a test describes it: for each pixel what it should do to the picture.
struct Want {
  enum Kind { Keep, Set, Invert, Blend } kind = Keep;
  ULONG value = 0;  // Set: the colour; Blend: the premultiplied 0xAARRGGBB pixel
};

ULONG Blend(ULONG s, ULONG d) {
  const ULONG a = s >> 24;
  ULONG out = 0;
  for (int sh = 0; sh <= 16; sh += 8) {
    const ULONG sc = (s >> sh) & 0xFF, dc = (d >> sh) & 0xFF;
    out |= std::min<ULONG>(255, sc + dc * (255 - a) / 255) << sh;
  }
  return out;
}

// Compares the controller's picture with the background plus the shape at (x - hot) on every pixel of
// the screen; the first difference in `why`.
bool Shows(PointerRig& r, const std::vector<Want>& shape, LONG w, LONG h, LONG x, LONG y, LONG xHot, LONG yHot,
           std::string* why) {
  const sim::hw::Image with = r.frame(true), without = r.frame(false);
  for (LONG sy = 0; sy < kCy; ++sy)
    for (LONG sx = 0; sx < kCx; ++sx) {
      const ULONG bg = without.at(sx, sy);
      ULONG want = bg;
      const LONG i = sx - (x - xHot), j = sy - (y - yHot);
      if (i >= 0 && j >= 0 && i < w && j < h) {
        const Want& s = shape[j * w + i];
        if (s.kind == Want::Set) want = s.value;
        else if (s.kind == Want::Invert) want = bg ^ 0xFFFFFF;
        else if (s.kind == Want::Blend) want = Blend(s.value, bg);
      }
      if (with.at(sx, sy) != want) {
        *why = "(" + std::to_string(sx) + "," + std::to_string(sy) + "): shown " + std::to_string(with.at(sx, sy)) +
               ", wanted " + std::to_string(want);
        return false;
      }
    }
  return true;
}

// A monochrome arrow, 32 x 32: AND mask above the XOR mask.
struct MonoShape {
  Bitmap mask{32, 64, BMF_1BPP};
  std::vector<Want> want = std::vector<Want>(32 * 32);
  MonoShape() {
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 32; ++x) {
        const bool body = x <= y && x < 20 && y < 28, edge = body && (x == 0 || x == y || y == 27);
        const bool inv = !body && x > 24 && y < 4;  // a patch that inverts
        const ULONG a = body ? 0 : 1, xo = (body && !edge) ? 1 : inv ? 1 : 0;
        mask.set(x, y, a);
        mask.set(x, y + 32, xo);
        want[y * 32 + x] = body ? Want{Want::Set, xo ? 0xFFFFFFu : 0u} : inv ? Want{Want::Invert} : Want{};
      }
  }
};

TEST(Pointer, AMonochromeArrowShowsWhereMovedAndClipsAtTheEdges) {
  PointerRig r;
  MonoShape m;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 2, 3, 100, 50, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_FALSE(ulQueueFlags(r.pdev()) & QS_FLAG_DRIVER_POINTER);
  EXPECT_TRUE(ulQueueFlags(r.pdev()) & QS_FLAG_DRIVER_CURSOR_1);
  EXPECT_EQ((r.reg(kGenCntl0) >> 20) & 7, 0u);  // monochrome mode
  struct {
    LONG x, y;
  } at[] = {{100, 50}, {0, 0}, {1, 40}, {60, 1}, {kCx - 5, kCy - 3}, {kCx - 1, 100}, {1, 1}};
  for (const auto& a : at) {
    DrvMovePointer(r.screen(), a.x, a.y, nullptr);
    std::string why;
    EXPECT_TRUE(Shows(r, m.want, 32, 32, a.x, a.y, 2, 3, &why)) << a.x << "," << a.y << ": " << why;
  }
  r.draw().save(r.draw().primary(), "torquine_pointer_background");
}

// Colour shapes at 8, 16 and 32 bits with an AND mask, and a 48 x 48 alpha shape.
TEST(Pointer, EachColourKindShowsAsConverted) {
  struct Case {
    const char* name;
    ULONG format;
    bool alpha;
  } cases[] = {{"8 bpp", BMF_8BPP, false}, {"16 bpp", BMF_16BPP, false}, {"32 bpp", BMF_32BPP, false},
               {"alpha", BMF_32BPP, true}};
  for (const Case& c : cases) {
    PointerRig r;
    const LONG w = c.alpha ? 48 : 24, h = c.alpha ? 48 : 20;
    Bitmap colour(w, h, c.format);
    Bitmap mask(w, 2 * h, BMF_1BPP);
    std::vector<Want> want(static_cast<size_t>(w * h));
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        Want& o = want[y * w + x];
        if (c.alpha) {
          const ULONG a = static_cast<ULONG>((x * 255) / (w - 1)), v = (y * 5) & 0xFF;
          const ULONG px = a << 24 | (v * a / 255) << 16 | ((255 - v) * a / 255) << 8 | (a / 2);
          colour.set(x, y, px);
          o = Want{Want::Blend, px};
          continue;
        }
        const int kind = (x + 2 * y) % 5;  // 0 transparent, 1 inverted, else opaque
        mask.set(x, y, kind < 2 ? 1 : 0);
        ULONG rgb = 0;
        if (c.format == BMF_8BPP) {
          const ULONG idx = kind == 0 ? 0 : kind == 1 ? 255 : (x % 2 ? 249 : 1 + y % 9);
          colour.set(x, y, idx);
          static const ULONG statics[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080,
                                          0x800080, 0x008080, 0xC0C0C0, 0xC0DCC0, 0xA6CAF0};
          rgb = idx == 255 ? 0xFFFFFF : idx == 249 ? 0xFF0000 : statics[idx];
        } else if (c.format == BMF_16BPP) {
          const ULONG v = kind == 0 ? 0 : kind == 1 ? 0xFFFF : static_cast<ULONG>((x * 2111 + y * 977) & 0xFFFF);
          colour.set(x, y, v);
          auto x5 = [](ULONG q) { return (q << 3) | (q >> 2); };
          rgb = x5((v >> 11) & 31) << 16 | (((v >> 5) & 63) << 2 | ((v >> 5) & 63) >> 4) << 8 | x5(v & 31);
        } else {
          rgb = kind == 0 ? 0 : kind == 1 ? 0xFFFFFF : static_cast<ULONG>((x * 0x0A0B0C + y * 0x010203) & 0xFFFFFF);
          colour.set(x, y, rgb | 0x5A000000);  // the top byte of a colour shape is not shown
        }
        o = kind == 0 ? Want{} : kind == 1 ? Want{Want::Invert} : Want{Want::Set, rgb};
      }
    ASSERT_EQ(DrvSetPointerShape(r.screen(), c.alpha ? nullptr : mask.so(), colour.so(), nullptr, 5, 7, 70, 60, nullptr,
                                 c.alpha ? SPS_ALPHA : 0),
              SPS_ACCEPT_NOEXCLUDE)
        << c.name;
    EXPECT_EQ((r.reg(kGenCntl0) >> 20) & 7, c.alpha ? 2u : 1u) << c.name;
    for (POINTL at : {POINTL{70, 60}, POINTL{2, 3}, POINTL{kCx - 10, kCy - 12}}) {
      DrvMovePointer(r.screen(), at.x, at.y, nullptr);
      std::string why;
      EXPECT_TRUE(Shows(r, want, w, h, at.x, at.y, 5, 7, &why)) << c.name << " at " << at.x << "," << at.y << ": " << why;
    }
  }
}

TEST(Pointer, ShapesTheHardwareCannotShowAreDeclinedAndChangeNothing) {
  struct Case {
    const char* name;
    LONG w, h;
    ULONG format;  // 0: monochrome mask of w x h
    LONG xOver, yOver;  // a non-zero pixel there (-1: none)
    bool argb;
    bool accept;
  } cases[] = {
      {"64 x 128 monochrome mask", 64, 128, 0, -1, -1, false, true},
      {"65-wide monochrome mask", 65, 64, 0, -1, -1, false, false},
      {"48-wide monochrome mask", 48, 64, 0, -1, -1, false, false},
      {"70 x 70, zero beyond 64", 70, 70, BMF_32BPP, -1, -1, false, true},
      {"70 x 70, a pixel in row 65", 70, 70, BMF_32BPP, 3, 65, false, false},
      {"70 x 70, a pixel in column 66", 70, 70, BMF_16BPP, 66, 2, false, false},
      {"74 x 10", 74, 10, BMF_32BPP, -1, -1, false, false},
      {"65 x 10 at 8 bpp", 65, 10, BMF_8BPP, -1, -1, false, false},
      {"4 bpp", 16, 16, BMF_4BPP, -1, -1, false, false},
      {"ARGB mode, an inverting pixel", 16, 16, BMF_32BPP, 4, 4, true, false},
      {"ARGB mode, opaque and clear", 16, 16, BMF_32BPP, -1, -1, true, true},
      {"ARGB mode, a monochrome mask", 32, 64, 0, -1, -1, true, true},
      {"ARGB mode, a monochrome mask with an inverting pixel", 32, 64, 0, 5, 9, true, false},
  };
  for (const Case& c : cases) {
    PointerRig r;
    std::unique_ptr<Bitmap> colour, mask;
    if (c.format == 0) {
      mask = std::make_unique<Bitmap>(c.w, c.h, BMF_1BPP);
      for (LONG y = 0; y < c.h / 2; ++y)
        for (LONG x = 0; x < c.w; ++x) mask->set(x, y + c.h / 2, (x + y) % 3 ? 1 : 0);  // white and black, opaque
      if (c.xOver >= 0) mask->set(c.xOver, c.yOver, 1), mask->set(c.xOver, c.yOver + c.h / 2, 1);  // inverts
    } else {
      colour = std::make_unique<Bitmap>(c.w, c.h, c.format);
      mask = std::make_unique<Bitmap>(c.w, 2 * c.h, BMF_1BPP);
      for (LONG y = 0; y < std::min<LONG>(c.h, 64); ++y)
        for (LONG x = 0; x < std::min<LONG>(c.w, 64); ++x) colour->set(x, y, (x + y) % 3 ? 0x102030 : 0);
      if (c.argb && c.xOver >= 0) {
        mask->set(c.xOver, c.yOver, 1);  // mask 1 over a colour: inverts
        colour->set(c.xOver, c.yOver, 0xFFFFFF);
      } else if (c.xOver >= 0) {
        colour->set(c.xOver, c.yOver, 1);
      }
    }
    // A shape already shown, to see that a refusal leaves the cache and the last entry as they were.
    MonoShape first;
    ASSERT_EQ(DrvSetPointerShape(r.screen(), first.mask.so(), nullptr, nullptr, 0, 0, 10, 10, nullptr, 0),
              SPS_ACCEPT_NOEXCLUDE);
    if (c.argb) r.pdev()->flAdapter |= ADAPTER_ARGB_CURSOR, vInstallCursorFuncs(r.pdev());
    CURSOR_CACHE_ENTRY before[CURSOR_CACHE_ENTRIES];
    std::memcpy(before, r.adapter().Driver.aCursorCache, sizeof before);
    std::vector<BYTE> images(static_cast<BYTE*>(r.adapter().Driver.pvDriverValue),
                             static_cast<BYTE*>(r.adapter().Driver.pvDriverValue) + CURSOR_AREA_BYTES);
    const ULONG last = r.adapter().ulPowerUpWord;
    const ULONG got = DrvSetPointerShape(r.screen(), mask.get() ? mask->so() : nullptr, colour ? colour->so() : nullptr,
                                         nullptr, 1, 1, 30, 30, nullptr, 0);
    EXPECT_EQ(got, c.accept ? SPS_ACCEPT_NOEXCLUDE : SPS_DECLINE) << c.name;
    if (c.accept) {
      const CURSOR_CACHE_ENTRY& e = r.adapter().Driver.aCursorCache[r.adapter().alPowerUpWords[0]];
      EXPECT_EQ(e.cx, static_cast<ULONG>(std::min<LONG>(c.w, 64))) << c.name;
      EXPECT_EQ(e.cy, static_cast<ULONG>(std::min<LONG>(c.format ? c.h : c.h / 2, 64))) << c.name;
      continue;
    }
    EXPECT_TRUE(ulQueueFlags(r.pdev()) & QS_FLAG_DRIVER_POINTER) << c.name;
    EXPECT_EQ(r.reg(kCursorHot0), kCursorParkedHot) << c.name;
    EXPECT_EQ(r.reg(kCursorPos0), 0x80000000u) << c.name;
    EXPECT_TRUE(r.adapter().ulFlags & SHARED_CURSOR_PARKED_1) << c.name;
    EXPECT_EQ(std::memcmp(before, r.adapter().Driver.aCursorCache, sizeof before), 0) << c.name;
    EXPECT_EQ(std::memcmp(images.data(), r.adapter().Driver.pvDriverValue, CURSOR_AREA_BYTES), 0) << c.name;
    EXPECT_EQ(r.adapter().ulPowerUpWord, last) << c.name;
    std::string why;
    EXPECT_TRUE(Shows(r, {}, 0, 0, 0, 0, 0, 0, &why)) << c.name << ": parked, yet " << why;
  }
}

TEST(Pointer, OptionsAndDoubleScanDecline) {
  struct Case {
    const char* name;
    unsigned word;
    ULONG bits;
    ULONG status;
    bool alpha;
    LONG h;
  } cases[] = {
      {"hardware pointer off", 1, MPF0_DISABLE_CURSOR, 0, false, 16},
      {"colour pointers off", 2, MPF1_DISABLE_COLOR_CURSOR, 0, false, 16},
      {"alpha pointers off", 2, MPF1_DISABLE_ALPHA_CURSOR, 0, true, 16},
      {"double scan, 33 rows", 0, 0, PDEV_INTERLACED_1, false, 33},
  };
  for (const Case& c : cases) {
    PointerRig r;
    if (c.word) r.pdev()->aflDriverOptions[c.word - 1] |= c.bits;
    r.pdev()->flStatus |= c.status;
    Bitmap colour(16, c.h, BMF_32BPP), mask(16, 2 * c.h, BMF_1BPP);
    colour.fill(0x00FF00);
    EXPECT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 5, 5, nullptr,
                                 c.alpha ? SPS_ALPHA : 0),
              SPS_DECLINE)
        << c.name;
  }
  // Double scan takes 32 rows, and positions count twice.
  PointerRig r;
  r.pdev()->flStatus |= PDEV_INTERLACED_1;
  Bitmap colour(16, 32, BMF_32BPP), mask(16, 64, BMF_1BPP);
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 20, 30, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(r.reg(kCursorPos0) & 0xFFFF, 60u);
  EXPECT_EQ(r.reg(kCursorHot0) & 0xFFFF, 0u);  // (32 - 32) x 2
}

// On a screen turned a quarter the controller shows the shape's width as its rows: under double scan
// 64 x 16 shows 64 rows (declined), 16 x 48 shows 16 (taken, its hot offset inside the image).
TEST(Pointer, DoubleScanCountsTheRowsOfTheTurnedShape) {
  const struct {
    LONG cx, cy;
    ULONG answer;
  } turned[] = {{64, 16, SPS_DECLINE}, {16, 48, SPS_ACCEPT_NOEXCLUDE}};
  for (const auto& t : turned) {
    SCOPED_TRACE(std::to_string(t.cx) + " x " + std::to_string(t.cy));
    PointerRig q;
    PDEV* p = q.pdev();
    p->ulRotation = 1;
    ASSERT_TRUE(bInstallRotationFuncs(p));
    p->flStatus |= PDEV_INTERLACED_1;
    Bitmap shape(t.cx, t.cy, BMF_32BPP), and_mask(t.cx, 2 * t.cy, BMF_1BPP);
    shape.fill(0x00FF00);
    EXPECT_EQ(DrvSetPointerShape(q.screen(), and_mask.so(), shape.so(), nullptr, 0, 0, 20, 30, nullptr, 0), t.answer);
    if (t.answer == SPS_ACCEPT_NOEXCLUDE) EXPECT_LT(q.reg(kCursorHot0) & 0xFFFF, 64u);
  }
}

// A workstation board's desktop split in columns over both controllers (the seam at x = 160): near the
// seam the pointer shows on both halves, the test point moved by the hot spot; the positioning of one
// half never parks the other that the move showed.
TEST(Pointer, NearTheSeamOfASplitDesktopBothHalvesKeepThePointer) {
  constexpr ULONG kCursorHot1 = kCursorHot0 + kControllerStride;
  const struct {
    LONG x;
    bool first, second;  // the pointer shown by controller 1, by controller 2
  } cases[] = {{165, true, true}, {150, true, true}, {200, false, true}, {100, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    PointerRig r;
    PDEV* p = r.pdev();
    const_cast<ULONG*>(p->pCaps)[1] |= CAP1_WORKSTATION;
    *p->pulControllerMask = 3;
    p->ulNewControllerMask = 3;
    p->flStatus |= PDEV_SPLIT_COLUMNS;
    p->arclVisible[0] = p->arclTiming[0] = RECTL{0, 0, 160, kCy};
    p->arclVisible[1] = p->arclTiming[1] = RECTL{160, 0, kCx, kCy};
    MonoShape m;
    ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 10, 0, 40, 50, nullptr, 0),
              SPS_ACCEPT_NOEXCLUDE);
    DrvMovePointer(r.screen(), c.x, 50, nullptr);
    EXPECT_EQ(r.reg(kCursorHot0) != kCursorParkedHot, c.first);
    EXPECT_EQ(r.reg(kCursorHot1) != kCursorParkedHot, c.second);
    EXPECT_EQ((r.adapter().ulFlags & SHARED_CURSOR_PARKED_1) == 0, c.first);
    EXPECT_EQ((r.adapter().ulFlags & SHARED_CURSOR_PARKED_2) == 0, c.second);
  }
}

// Alpha shapes use cursor mode 3 where the controller offers it (register 856 bit 8) and the chip allows
// it (capability word 4 bit 30); ARGB mode uses it for every shape.
TEST(Pointer, CursorModeThreeWhereOfferedAndAllowed) {
  struct Case {
    bool offered, allowed, argb;
    ULONG alphaMode, monoMode;
  } cases[] = {
      {true, true, false, 3, 0}, {true, false, false, 2, 0}, {false, true, false, 2, 0},
      {true, true, true, 3, 3},  {false, true, true, 2, 2},
  };
  for (const Case& c : cases) {
    PointerRig r;
    ULONG caps[8] = {};
    caps[4] = c.allowed ? 0x40000000u : 0u;
    r.pdev()->pCaps = caps;
    r.draw().chip().chip().poke(kCursorCaps0, c.offered ? kCursorMode3 : 0u);
    if (c.argb) r.pdev()->flAdapter |= ADAPTER_ARGB_CURSOR;
    vInstallCursorFuncs(r.pdev());
    Bitmap alpha(16, 16, BMF_32BPP);
    ASSERT_EQ(DrvSetPointerShape(r.screen(), nullptr, alpha.so(), nullptr, 0, 0, 5, 5, nullptr, SPS_ALPHA),
              SPS_ACCEPT_NOEXCLUDE);
    EXPECT_EQ((r.reg(kGenCntl0) >> 20) & 7, c.alphaMode) << c.offered << c.allowed << c.argb;
    Bitmap mono(32, 64, BMF_1BPP);
    for (LONG y = 0; y < 32; ++y)  // AND all ones, XOR zero: transparent everywhere
      for (LONG x = 0; x < 32; ++x) mono.set(x, y, 1);
    ASSERT_EQ(DrvSetPointerShape(r.screen(), mono.so(), nullptr, nullptr, 0, 0, 5, 5, nullptr, 0), SPS_ACCEPT_NOEXCLUDE);
    // In ARGB mode the mode slot does not run again for a shape while a cursor shows; the mode stays.
    EXPECT_EQ((r.reg(kGenCntl0) >> 20) & 7, c.argb ? c.alphaMode : c.monoMode) << c.offered << c.allowed << c.argb;
    r.pdev()->pCaps = nullptr;
  }
}

TEST(Pointer, RegistersAtTheTopLeftCorner) {
  PointerRig r;
  Bitmap colour(32, 32, BMF_32BPP), mask(32, 64, BMF_1BPP);
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 4, 4, 0, 0, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  const CURSOR_CACHE_ENTRY& e = r.adapter().Driver.aCursorCache[r.adapter().alPowerUpWords[0]];
  EXPECT_EQ(r.reg(kCursorPos0), 0x80000000u);
  EXPECT_EQ(r.reg(kCursorHot0), (32u + 4) << 16 | (32 + 4));
  EXPECT_EQ(r.reg(kCursorOffset0), (e.ulImageOffset + 1024) | 0x80000000);
  // A monochrome image moves 16 bytes a row.
  MonoShape m;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 4, 4, 0, 0, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  const CURSOR_CACHE_ENTRY& e2 = r.adapter().Driver.aCursorCache[r.adapter().alPowerUpWords[0]];
  EXPECT_EQ(r.reg(kCursorOffset0), (e2.ulImageOffset + 64) | 0x80000000);
}

TEST(Pointer, TheCacheFindsAShapeAgainUntilItsSurfaceChanges) {
  PointerRig r;
  Bitmap colour(16, 16, BMF_32BPP), mask(16, 32, BMF_1BPP);
  colour.fill(0x123456);
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  const LONG first = r.adapter().alPowerUpWords[0];
  auto* image = static_cast<ULONG*>(r.adapter().Driver.aCursorCache[first].pvImage);
  EXPECT_EQ(image[63 - 15], 0x123456u);  // right-aligned in row 0
  image[63] = 0xABCDEF;                  // not converted again while the surface is the same
  MonoShape other;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), other.mask.so(), nullptr, nullptr, 0, 0, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_NE(r.adapter().alPowerUpWords[0], first);
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 3, 2, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(r.adapter().alPowerUpWords[0], first);
  EXPECT_EQ(image[63], 0xABCDEFu);
  EXPECT_EQ(r.adapter().Driver.aCursorCache[first].xHot, 3);  // a hit takes the caller's hot spot
  colour.so()->iUniq += 1;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  const LONG third = r.adapter().alPowerUpWords[0];
  EXPECT_NE(third, first);
  EXPECT_EQ(static_cast<ULONG*>(r.adapter().Driver.aCursorCache[third].pvImage)[63], 0x123456u);
  // The new entries went round-robin, and the cache switch makes every shape a new conversion.
  r.pdev()->aflDriverOptions[1] |= MPF1_DISABLE_CURSOR_CACHING;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(r.adapter().alPowerUpWords[0], (third + 1) % 8);
}

TEST(Pointer, AMonochromeEntryHoldsNothingOfAColourShapeBefore) {
  // A colour shape fills a whole entry; a monochrome one converted next, on the same thread, uses its
  // first kilobyte (two planes of 64 rows), and the rest of its entry must not carry the colour pixels.
  PointerRig r;
  Bitmap colour(64, 64, BMF_32BPP), mask(64, 128, BMF_1BPP);
  colour.fill(0x123456);
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  MonoShape m;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 2, 3, 5, 5, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  ASSERT_EQ((r.reg(kGenCntl0) >> 20) & 7, 0u);  // monochrome mode
  const auto* entry =
      static_cast<const BYTE*>(r.adapter().Driver.aCursorCache[r.adapter().alPowerUpWords[0]].pvImage);
  for (ULONG i = 64 * 16; i < CURSOR_IMAGE_BYTES; ++i) ASSERT_EQ(entry[i], 0) << "byte " << i;
}

TEST(Pointer, HotSpotAndShapeTurnWithTheScreen) {
  PointerRig r;
  PDEV* p = r.pdev();
  // A 32 x 16 colour shape with one marked pixel.
  Bitmap colour(32, 16, BMF_32BPP), mask(32, 32, BMF_1BPP);
  colour.set(3, 5, 0xFF0000);
  colour.set(31, 0, 0x00FF00);
  struct Case {
    ULONG rot;
    LONG cx, cy, xHot, yHot;
    POINTL red, green;  // where the two pixels land in the turned shape
  } cases[] = {
      {1, 16, 32, 10, 3, {10, 3}, {15, 31}},
      {2, 32, 16, 28, 10, {28, 10}, {0, 15}},
      {3, 16, 32, 5, 28, {5, 28}, {0, 0}},
  };
  for (const Case& c : cases) {
    p->ulRotation = c.rot;
    ASSERT_TRUE(bInstallRotationFuncs(p));
    colour.so()->iUniq += 1;
    ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 3, 5, 0, 0, nullptr, 0),
              SPS_ACCEPT_NOEXCLUDE)
        << c.rot;
    const CURSOR_CACHE_ENTRY& e = r.adapter().Driver.aCursorCache[r.adapter().alPowerUpWords[0]];
    EXPECT_EQ(e.cx, static_cast<ULONG>(c.cx)) << c.rot;
    EXPECT_EQ(e.cy, static_cast<ULONG>(c.cy)) << c.rot;
    EXPECT_EQ(e.xHot, c.xHot) << c.rot;
    EXPECT_EQ(e.yHot, c.yHot) << c.rot;
    auto* img = static_cast<const ULONG*>(e.pvImage);
    EXPECT_EQ(img[c.red.y * 64 + 64 - c.cx + c.red.x], 0xFF0000u) << c.rot;
    EXPECT_EQ(img[c.green.y * 64 + 64 - c.cx + c.green.x], 0x00FF00u) << c.rot;
  }
  // The pointer's position turns too: upright (10, 20) of a 320 x 240 desktop turned by 90 degrees is
  // (239 - 20, 10) of the 240 x 320 screen.
  p->ulRotation = 1;
  ASSERT_TRUE(bInstallRotationFuncs(p));
  p->cxMode = 240, p->cyMode = 320;  // the screen as the controller scans it after a turn of the mode
  p->arclVisible[0] = p->arclTiming[0] = RECTL{0, 0, 240, 320};
  colour.so()->iUniq += 1;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), mask.so(), colour.so(), nullptr, 0, 0, 10, 20, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(p->ptlPointer.x, 240 - 1 - 20);
  EXPECT_EQ(p->ptlPointer.y, 10);
}

// The memory manager's placement of an escape-side surface, over the rig's off-screen surface (its pool
// on this rig holds no display surfaces); the engine copy, the start register and the scan-out are the
// chip's.
const tq_test::DeviceSurface* g_escapePlace = nullptr;
ULONG g_escapeSurfacesFreed = 0;
ULONG PlaceEscapeSurface(CMM_CLIENT*, CMM_ALLOC_REQUEST*, CMM_SURFACE_DESC* d) {
  d->hSurface = 0xE5;
  d->ulPitch = static_cast<ULONG>(g_escapePlace->pitch);
  d->ulPoolOffset = d->ulBlockOffset = g_escapePlace->alloc.ulEngineOffset;
  return 0;
}
ULONG FreeEscapeSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST* r) {
  g_escapeSurfacesFreed += r->hSurface == 0xE5;
  return 0;
}

// The escape surfaces placed in the rig's second surface while it lives.
struct EscapePlacement {
  PVOID place = g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE], give = g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE];
  EscapePlacement() {
    g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE] = reinterpret_cast<PVOID>(&PlaceEscapeSurface);
    g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE] = reinterpret_cast<PVOID>(&FreeEscapeSurface);
  }
  ~EscapePlacement() {
    g_mm.apfn[CMMQS_ID_CMM_ALLOC_SURFACE] = place;
    g_mm.apfn[CMMQS_ID_CMM_FREE_SURFACE] = give;
  }
};

TEST(Pointer, MovesThatHideParkFlushOrDoNothing) {
  PointerRig r;
  MonoShape m;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 0, 0, 40, 40, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  const ULONG pos = r.reg(kCursorPos0), hot = r.reg(kCursorHot0);
  DrvMovePointer(r.screen(), 60, -5, nullptr);
  EXPECT_EQ(r.reg(kCursorPos0), pos);
  EXPECT_EQ(r.reg(kCursorHot0), hot);
  DrvMovePointer(r.screen(), -1, 0, nullptr);
  EXPECT_EQ(r.reg(kCursorPos0), 0x80000000u);
  EXPECT_EQ(r.reg(kCursorHot0), kCursorParkedHot);
  EXPECT_TRUE(r.adapter().ulFlags & SHARED_CURSOR_PARKED_1);
  DrvMovePointer(r.screen(), 41, 42, nullptr);
  EXPECT_FALSE(r.adapter().ulFlags & SHARED_CURSOR_PARKED_1);
  // Outside the controller's timing rectangle the cursor is parked.
  r.pdev()->arclTiming[0] = RECTL{0, 0, 100, 100};
  DrvMovePointer(r.screen(), 150, 42, nullptr);
  EXPECT_EQ(r.reg(kCursorHot0), kCursorParkedHot);
  // No shape (hide): accepted, parked.
  EXPECT_EQ(DrvSetPointerShape(r.screen(), nullptr, nullptr, nullptr, 0, 0, 10, 10, nullptr, 0), SPS_ACCEPT_NOEXCLUDE);
  EXPECT_EQ(r.reg(kCursorHot0), kCursorParkedHot);
  // Switched off and on again: the cursor-enable bit follows.
  vCursorUpdateAll(r.pdev(), 0, 0);
  EXPECT_FALSE(r.reg(kGenCntl0) & kGenCursorEnable);
  EXPECT_FALSE(ulQueueFlags(r.pdev()) & QS_FLAG_DRIVER_CURSOR_1);
  vCursorUpdateAll(r.pdev(), 1, 0);
  EXPECT_TRUE(r.reg(kGenCntl0) & kGenCursorEnable);
  EXPECT_TRUE(ulQueueFlags(r.pdev()) & QS_FLAG_DRIVER_CURSOR_1);

  // Escape-side surfaces taken by request: the controller shows their copy of the desktop until the
  // pointer moves more than 50 pixels (in x or y) from where it was when they were taken.
  PDEV* p = r.pdev();
  p->arclTiming[0] = RECTL{0, 0, kCx, kCy};
  g_escapePlace = &r.draw().second();
  g_escapeSurfacesFreed = 0;
  const EscapePlacement placement;
  DrvMovePointer(r.screen(), 200, 150, nullptr);
  std::vector<ULONG> take(16, 0);
  take[0] = 64, take[1] = 1;
  ASSERT_EQ(r.request(kEscapeSurface, take), 0u);
  const ULONG copyAt = r.reg(kBase0) & 0x0FFFFFFF;
  ASSERT_NE(copyAt, kPrimaryAt);
  ASSERT_TRUE(ulQueueFlags(p) & QS_FLAG_DRIVER_ESCAPE_SURFACES);
  ASSERT_TRUE(r.scans_from(0, 0, kCx, kCy));
  // Drawn on the desktop now, the change shows only once the controller is back on the primary.
  std::memset(r.draw().primary().cpu + 5 * r.draw().primary().pitch, 0x3C, 64);
  struct Move {
    POINTL at;
    bool copyShown;
  } moves[] = {{{230, 180}, true}, {{150, 100}, true}, {{251, 150}, false}};
  for (const Move& m : moves) {
    DrvMovePointer(r.screen(), m.at.x, m.at.y, nullptr);
    EXPECT_EQ(r.reg(kBase0) & 0x0FFFFFFF, m.copyShown ? copyAt : kPrimaryAt) << m.at.x << "," << m.at.y;
    EXPECT_EQ(r.scans_from(0, 0, kCx, kCy), !m.copyShown) << m.at.x << "," << m.at.y;
  }
  EXPECT_EQ(g_escapeSurfacesFreed, 1u);
  EXPECT_EQ(p->escHeader.ulHandle, 0u);  // the escape block went with them
}

// An escape-side surface the engine cannot fill is not shown, goes back, and the controller keeps showing
// the desktop: after the memory manager's hang decision stopped the queue (a reservation still comes back,
// its commit publishes nothing), or when the engine hangs with the queue still running (the copy is
// published, and the idle wait after it ends by the hang decision before the engine ran it).
TEST(Pointer, AnEscapeSurfaceTheEngineDidNotFillIsNotShown) {
  for (const bool stoppedFirst : {true, false}) {
    SCOPED_TRACE(stoppedFirst ? "queue stopped before" : "queue stopped during the copy's wait");
    PointerRig r(32, true);
    PDEV* p = r.pdev();
    g_escapePlace = &r.draw().second();
    g_escapeSurfacesFreed = 0;
    const EscapePlacement placement;
    std::memset(r.draw().second().cpu, 0, static_cast<std::size_t>(r.draw().second().pitch) * kCy);
    r.draw().chip().chip().set_engine_hung(true);
    if (stoppedFirst) {
      // The engine hangs under a drawing call; the idle wait after it ends by the hang decision.
      vEmitRegister(p, 0x5C0 / 4, 0);
      vWaitEngineIdle(p);
    }
    std::vector<ULONG> take(16, 0);
    take[0] = 64, take[1] = 1;
    EXPECT_EQ(r.request(kEscapeSurface, take), 2u);
    EXPECT_EQ(r.reg(kBase0) & 0x0FFFFFFF, kPrimaryAt) << "the controller still shows the desktop";
    EXPECT_FALSE(ulQueueFlags(p) & QS_ESCAPE_SURFACES_SHOWN);
    EXPECT_EQ(p->escPerController[0], 0u);
    EXPECT_EQ(g_escapeSurfacesFreed, 1u) << "the surface went back";
    EXPECT_EQ(p->escHeader.ulHandle, 0u) << "and the escape block with it";
    EXPECT_TRUE(r.scans_from(0, 0, kCx, kCy));
    r.draw().chip().chip().set_engine_hung(false);
  }
}

// Showing and hiding the cursor wait for the controller's vertical blank, so the change never tears
// a frame. A controller that is on without a pixel clock never reaches a blank: the wait gives up
// within a frame of the slowest mode instead of holding the pointer (and the boot behind it) for ever.
TEST(Pointer, ShowAndHideWaitForTheBlankAndGiveUpWithoutAPixelClock) {
  struct Case {
    const char* name;
    bool clock;
  } cases[] = {{"pixel clock running", true}, {"on without a pixel clock", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointerRig r;
    auto& chip = r.draw().chip().chip();
    if (!c.clock) chip.set_pll(2, chip.pll(2) | 3);  // the pixel PLL held in reset
    ASSERT_EQ(chip.timing(0).running(), c.clock);
    chip.write_register(kGenCntl0, chip.peek(kGenCntl0) | kGenDisplayEnable);
    ULONG before = chip.peek(kGenCntl0);
    chip.clear_access_log();
    const std::uint64_t start = r.draw().chip().now();
    MonoShape m;
    ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 0, 0, 40, 40, nullptr, 0),
              SPS_ACCEPT_NOEXCLUDE);
    EXPECT_TRUE(r.reg(kGenCntl0) & kGenCursorEnable);
    vCursorUpdateAll(r.pdev(), 0, 0);
    EXPECT_FALSE(r.reg(kGenCntl0) & kGenCursorEnable);
    // Each change of the cursor-enable bit came after a read of the status word that showed the blank,
    // or, without a clock, after the blank failed to come.
    ULONG blankSeen = 0, changes = 0;
    for (const auto& a : chip.access_log()) {
      if (!a.write && a.index == kStatus0) blankSeen = a.value & 1;
      if (a.write && a.index == kGenCntl0 && ((a.value ^ before) & kGenCursorEnable)) {
        ++changes;
        EXPECT_EQ(blankSeen, c.clock ? 1u : 0u) << "change " << changes;
        blankSeen = 0;
      }
      if (a.write && a.index == kGenCntl0) before = a.value;
    }
    EXPECT_EQ(changes, 2u);
    // Two waits: at most a frame each with the clock, a twentieth of a second each without one.
    const std::uint64_t elapsed = r.draw().chip().now() - start;
    EXPECT_LT(elapsed, c.clock ? 10'000'000u : 150'000'000u);
    EXPECT_GE(elapsed, c.clock ? 0u : 100'000'000u);
  }
}

// A turned screen whose controllers show the rotation shadow while the upright primary is tiled: the
// shadow is linear, so a panned view starts at its row and column there, with no line-in-tile bits, and the
// controller shows the shadow's pixels from the view's corner.
TEST(Pointer, APannedViewOfTheRotationShadowStartsWhereItsLinearRowsAre) {
  PointerRig r;
  PDEV* p = r.pdev();
  tq_test::DeviceSurface& shadow = r.draw().second();
  constexpr ULONG kShadowAt = 0x800000;  // the rig's second surface
  shadow.alloc.ulDisplayOffset = kShadowAt;
  p->pShadowSurf = &shadow.alloc;
  p->ulRotation = 2;
  p->flOrientation = ORIENT_SHADOW | ORIENT_SHADOW_ON;
  ASSERT_TRUE(bInstallRotationFuncs(p));
  p->cxPrimaryPitch = shadow.alloc.cxPitch;
  p->pPrimary->pAlloc->flFlags |= ALLOC_TILED_1;
  p->flStatus |= PDEV_TILING_1 | PDEV_PARTIAL_VIEW;
  p->arclVisible[0] = RECTL{0, 0, 160, 120};
  for (LONG y = 0; y < kCy; ++y)
    for (LONG x = 0; x < kCx * 4; ++x) shadow.cpu[y * shadow.pitch + x] = static_cast<BYTE>(x * 7 + y * 13);
  MonoShape m;
  // The desktop's bottom right corner is the screen's top left: the view stays where it is.
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 0, 0, kCx - 1, kCy - 1, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  ASSERT_EQ(p->arclVisible[0].left, 0);
  // The desktop point (100, 115) is (220, 125) on the half-turned screen: the view moves to (64, 8).
  DrvMovePointer(r.screen(), 100, 115, nullptr);
  const RECTL& v = p->arclVisible[0];
  ASSERT_EQ(v.left, 64);
  ASSERT_EQ(v.top, 8);
  const ULONG start = kShadowAt + static_cast<ULONG>(v.top * shadow.pitch + v.left * 4);
  EXPECT_EQ(r.reg(kBase0) & 0x0FFFFFFF, start);
  EXPECT_EQ(p->aulDisplayStart[0], start);
  EXPECT_EQ(r.reg(kOffsetCntl0) & 0xF, 0u) << "no line within a tile on a linear surface";
  const sim::hw::Image img = r.frame(false);
  for (LONG y = 0; y < 120; ++y)
    for (LONG x = 0; x < 160; ++x) {
      ULONG px;
      std::memcpy(&px, shadow.cpu + (v.top + y) * shadow.pitch + (v.left + x) * 4, 4);
      ASSERT_EQ(img.at(x, y) & 0xFFFFFF, px & 0xFFFFFF) << "at " << x << "," << y;
    }
}

TEST(Pointer, APartialViewPansWithThePointer) {
  PointerRig r;
  PDEV* p = r.pdev();
  p->flStatus |= PDEV_PARTIAL_VIEW;
  p->arclVisible[0] = RECTL{0, 0, 160, 120};
  MonoShape m;
  ASSERT_EQ(DrvSetPointerShape(r.screen(), m.mask.so(), nullptr, nullptr, 0, 0, 10, 10, nullptr, 0),
            SPS_ACCEPT_NOEXCLUDE);
  struct Case {
    POINTL at;
    RECTL view;
  } cases[] = {
      {{200, 50}, {48, 0, 208, 120}},     // right: the right edge goes past the point, rounded to 8
      {{205, 130}, {48, 16, 208, 136}},   // down
      {{20, 20}, {16, 16, 176, 136}},     // left: the left edge rounded down
      {{319, 239}, {160, 120, 320, 240}}, // never past the desktop
  };
  for (const Case& c : cases) {
    DrvMovePointer(r.screen(), c.at.x, c.at.y, nullptr);
    const RECTL& v = p->arclVisible[0];
    EXPECT_EQ(v.left, c.view.left) << c.at.x << "," << c.at.y;
    EXPECT_EQ(v.top, c.view.top) << c.at.x << "," << c.at.y;
    EXPECT_EQ(v.right, c.view.right) << c.at.x << "," << c.at.y;
    EXPECT_EQ(v.bottom, c.view.bottom) << c.at.x << "," << c.at.y;
    const ULONG start = kPrimaryAt + static_cast<ULONG>(v.top * r.draw().primary().pitch + v.left * 4);
    EXPECT_EQ(r.reg(kBase0) & 0x0FFFFFFF, start) << c.at.x << "," << c.at.y;
    EXPECT_EQ(p->aulDisplayStart[0], start);
  }
  ASSERT_TRUE(r.scans_from(160, 120, 160, 120));

  // Tiled-display mode by request: the controller goes back to the desktop's origin and shows that
  // viewport from then on; the pointer no longer pans it. A refused entry leaves the viewport as it was.
  struct Entry {
    const char* what;
    bool refused;
    ULONG result;
    RECTL view;
    POINTL scan;
  } entries[] = {
      {"refused", true, 2, {160, 120, 320, 240}, {160, 120}},
      {"entered", false, 0, {0, 0, 160, 120}, {0, 0}},
  };
  const RECTL timingBefore = p->arclTiming[0];
  p->hDriver = r.draw().miniport().handles().hMiniport;  // the requests reach the miniport
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.what);
    r.draw().miniport().fail(IOCTL_MP_SET_CLOCK_GATING, e.refused ? 0 : ~0u);
    EXPECT_EQ(r.request(kSetTiling, {8, 1}), e.result);
    const RECTL& v = p->arclVisible[0];
    EXPECT_TRUE(v.left == e.view.left && v.top == e.view.top && v.right == e.view.right && v.bottom == e.view.bottom)
        << v.left << "," << v.top << "," << v.right << "," << v.bottom;
    const RECTL& t = p->arclTiming[0];
    const RECTL& want = e.refused ? timingBefore : e.view;
    EXPECT_TRUE(t.left == want.left && t.top == want.top && t.right == want.right && t.bottom == want.bottom);
    EXPECT_EQ((p->flStatus & PDEV_TILED_PARTIAL) != 0, !e.refused);
    EXPECT_EQ(p->aulDisplayStart[0],
              kPrimaryAt + static_cast<ULONG>(e.scan.y * r.draw().primary().pitch + e.scan.x * 4));
    EXPECT_TRUE(r.scans_from(e.scan.x, e.scan.y, 160, 120));
  }
  DrvMovePointer(r.screen(), 200, 50, nullptr);
  EXPECT_TRUE(r.scans_from(0, 0, 160, 120));
  EXPECT_EQ(r.reg(kCursorHot0), kCursorParkedHot);  // outside the viewport it shows
  EXPECT_EQ(r.request(kSetTiling, {8, 0}), 0u);
}

}  // namespace
