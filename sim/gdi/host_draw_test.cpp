// The host's drawing calls: which go to the driver and which to the engine, the engine's retries when the
// driver refuses, a device surface drawn through DrvCopyBits, fonts and brushes meeting the driver, and the
// reference check catching a driver one pixel off.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/host.h"
#include "gdi/render.h"
#include "gdi/testdriver/testdriver.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::DisplayDevice;
using sim::gdi::DisplayDriver;
using sim::gdi::Font;
using sim::gdi::IoctlResult;
using sim::gdi::Path;
using sim::gdi::ReferenceCheck;
using sim::gdi::Region;
using sim::gdi::Rgb;
using sim::gdi::String;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::PictureDir;
using sim::gdi::testing::R;

constexpr LONG kW = 64, kH = 48;

class Drawing : public EngineTest {
 protected:
  void SetUp() override {
    *st = TestDriverState{};
    driver = DisplayDriver::FromEntry(DrvEnableDriver);
    ASSERT_TRUE(driver);
  }
  // A display of kW x kH at `bpp`, its primary hooking `hooks` beyond BITBLT, COPYBITS and TEXTOUT.
  std::unique_ptr<DisplayDevice> Display(ULONG bpp = 32, FLONG hooks = 0) {
    st->extra_hooks = hooks;
    auto d = std::make_unique<DisplayDevice>(driver, miniport, u"\\\\.\\DISPLAY1");
    DEVMODEW m{};
    m.dmSize = sizeof m;
    m.dmBitsPerPel = bpp;
    m.dmPelsWidth = kW;
    m.dmPelsHeight = kH;
    EXPECT_TRUE(d->enable(m)) << engine.last_refusal();
    return d;
  }
  SURFOBJ* Primary(DisplayDevice& d) { return engine.surface(d.primary()); }
  // What the display shows, read back through the driver.
  std::vector<ULONG> Screen(DisplayDevice& d) {
    SURFOBJ* so = Primary(d);
    Bitmap b(kW, kH, so->iBitmapFormat);
    RECTL r = R(0, 0, kW, kH);
    POINTL at{0, 0};
    EXPECT_TRUE(EngCopyBits(b.so(), so, nullptr, nullptr, &r, &at)) << engine.last_refusal();
    return b.pixels();
  }
  std::vector<std::string> CallsSince(ULONG mark) {
    std::vector<std::string> out;
    for (ULONG i = mark; i < st->calls; ++i) out.push_back(st->log[i].name);
    return out;
  }
  static bool Has(const std::vector<std::string>& calls, const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

  TestDriverState* st = TestDriverGetState();
  HANDLE miniport = engine.add_ioctl_target([](DWORD, void* buf, ULONG, ULONG) -> IoctlResult {
    ULONG v = 0x600D;
    std::memcpy(buf, &v, 4);
    return {NO_ERROR, 4};
  });
  std::shared_ptr<DisplayDriver> driver;
};

TEST_F(Drawing, HookedCallsGoToTheDriverAndTheRestToTheEngine) {
  auto d = Display(32, HOOK_PAINT);
  SURFOBJ* so = Primary(*d);
  Brush red = Brush::Solid(so, Rgb(255, 0, 0));
  ULONG mark = st->calls;
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(1, 1, 5, 4), nullptr, nullptr, red.get(), nullptr, 0xF0F0));
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"DrvBitBlt"}));
  // Lines are not hooked: the engine draws them on the device surface, which lends its pixels through
  // DrvCopyBits (read, then written back).
  mark = st->calls;
  ASSERT_TRUE(d->line_to(so, nullptr, red.get(), 0, 10, 20, 10, nullptr, R2_COPYPEN | R2_NOP << 8));
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"DrvCopyBits", "DrvCopyBits"}));
  Clip clip = Clip::FromRegion(Region(R(30, 30, 40, 35)));
  mark = st->calls;
  ASSERT_TRUE(d->paint(so, clip.get(), red.get(), nullptr, R2_COPYPEN | R2_COPYPEN << 8));
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"DrvPaint"}));
  std::vector<ULONG> screen = Screen(*d);
  EXPECT_EQ(screen[2 * kW + 2], 0xFF0000u);
  EXPECT_EQ(screen[10 * kW + 19], 0xFF0000u);
  EXPECT_EQ(screen[10 * kW + 20], 0u);
  EXPECT_EQ(screen[31 * kW + 31], 0xFF0000u);
  EXPECT_EQ(std::count(screen.begin(), screen.end(), 0xFF0000u), 12 + 20 + 50);
}

TEST_F(Drawing, RefusedLinesFillsAndStretchesAreTriedAgainAsTheEngineDoes) {
  auto d = Display(32, HOOK_LINETO | HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_PAINT | HOOK_STRETCHBLT);
  SURFOBJ* so = Primary(*d);
  Brush white = Brush::Solid(so, Rgb(255, 255, 255));
  st->refuse_line_to = TRUE;
  ULONG mark = st->calls;
  ASSERT_TRUE(d->line_to(so, nullptr, white.get(), 2, 2, 12, 7, nullptr, R2_COPYPEN | R2_NOP << 8));
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"DrvLineTo", "DrvStrokePath"}));
  st->refuse_stroke = TRUE;
  mark = st->calls;
  ASSERT_TRUE(d->line_to(so, nullptr, white.get(), 2, 20, 12, 25, nullptr, R2_COPYPEN | R2_NOP << 8));
  std::vector<std::string> calls = CallsSince(mark);
  EXPECT_EQ(calls[0], "DrvLineTo");
  EXPECT_EQ(calls[1], "DrvStrokePath");
  EXPECT_TRUE(Has(calls, "DrvCopyBits"));  // then the engine itself
  std::vector<ULONG> screen = Screen(*d);
  Bitmap want(kW, kH, BMF_32BPP);
  Brush w2 = Brush::Solid(want.so(), Rgb(255, 255, 255));
  EngLineTo(want.so(), nullptr, w2.get(), 2, 2, 12, 7, nullptr, R2_COPYPEN);
  EngLineTo(want.so(), nullptr, w2.get(), 2, 20, 12, 25, nullptr, R2_COPYPEN);
  EXPECT_EQ(screen, want.pixels());

  // A refused path fill becomes a paint of the path's region.
  st->refuse_fill_path = TRUE;
  Path star = Path::Polygon({{30, 2}, {44, 40}, {12, 14}, {48, 14}, {16, 40}});
  mark = st->calls;
  ASSERT_TRUE(d->fill_path(so, star.get(), nullptr, white.get(), nullptr, R2_COPYPEN | R2_COPYPEN << 8, FP_WINDINGMODE));
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"DrvFillPath", "DrvPaint"}));
  ASSERT_TRUE(EngFillPath(want.so(), star.get(), nullptr, w2.get(), nullptr, R2_COPYPEN, FP_WINDINGMODE));
  EXPECT_EQ(Screen(*d), want.pixels());

  // A refused stretch is drawn by the engine.
  st->refuse_stretch = TRUE;
  Bitmap src(4, 4, BMF_32BPP);
  src.fill(0x00123456);
  mark = st->calls;
  ASSERT_TRUE(d->stretch_blt(so, src.so(), nullptr, nullptr, nullptr, R(50, 30, 58, 38), R(0, 0, 4, 4), nullptr, COLORONCOLOR));
  calls = CallsSince(mark);
  EXPECT_EQ(calls[0], "DrvStretchBlt");
  EXPECT_TRUE(Has(calls, "DrvCopyBits"));
  EXPECT_EQ(Screen(*d)[34 * kW + 54], 0x00123456u);
}

// A device surface has no bits the engine can see: each Eng* call borrows the area it changes through the
// driver's DrvCopyBits, and never from inside that driver's own DrvCopyBits.
TEST_F(Drawing, TheEngineDrawsOnADeviceSurfaceThroughDrvCopyBits) {
  auto d = Display(16);
  SURFOBJ* so = Primary(*d);
  ASSERT_EQ(so->pvScan0, nullptr);
  Brush blue = Brush::Solid(so, Rgb(0, 0, 255));
  RECTL r = R(10, 10, 20, 12);
  const ULONG before = st->copy_bits;
  ASSERT_TRUE(EngBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, blue.get(), nullptr, 0xF0F0));
  EXPECT_EQ(st->copy_bits - before, 2u);
  std::vector<ULONG> screen = Screen(*d);
  EXPECT_EQ(screen[10 * kW + 10], 0x001Fu);
  EXPECT_EQ(screen[12 * kW + 10], 0u);
  // A screen-to-screen copy reads before it writes.
  RECTL to = R(12, 11, 22, 13);
  POINTL from{10, 10};
  ASSERT_TRUE(EngCopyBits(so, so, nullptr, nullptr, &to, &from));
  screen = Screen(*d);
  EXPECT_EQ(screen[12 * kW + 21], 0x001Fu);
  EXPECT_EQ(screen[11 * kW + 10], 0x001Fu);
  // From inside the driver's DrvCopyBits for that surface, the engine refuses to lend it again.
  Bitmap b(4, 4, BMF_16BPP);
  RECTL small = R(0, 0, 4, 4);
  POINTL at{0, 0};
  {
    sim::gdi::CopyBitsScope inside(so);
    EXPECT_FALSE(EngCopyBits(b.so(), so, nullptr, nullptr, &small, &at));
  }
  EXPECT_TRUE(Refused("would be lent by the DrvCopyBits that called"));
  EXPECT_TRUE(EngCopyBits(b.so(), so, nullptr, nullptr, &small, &at));
}

TEST_F(Drawing, FontsAndBrushesMeetTheDriver) {
  auto d = Display(8);
  SURFOBJ* so = Primary(*d);
  {
    auto font = Font::BuiltIn();
    String s(*font, u"Hi", POINTL{4, 12});
    Brush fore = Brush::Solid(so, Rgb(255, 255, 255));
    ASSERT_TRUE(d->text_out(so, s, *font, nullptr, nullptr, nullptr, fore.get(), nullptr, nullptr, R2_COPYPEN));
    EXPECT_EQ(font->object(d->hdev())->pvConsumer, font->object(d->hdev()));  // kept between calls
    EXPECT_EQ(st->fonts_destroyed, 0u);
  }
  EXPECT_EQ(st->fonts_destroyed, 1u);  // the font went: the driver heard of it
  // A font that outlives the display: the driver hears of it when the display goes, and only then.
  {
    auto font = Font::BuiltIn();
    String s(*font, u"x", POINTL{4, 12});
    auto other = std::make_unique<DisplayDevice>(driver, miniport, u"\\\\.\\DISPLAY2");
    DEVMODEW m{};
    m.dmSize = sizeof m;
    m.dmBitsPerPel = 8;
    m.dmPelsWidth = kW;
    m.dmPelsHeight = kH;
    ASSERT_TRUE(other->enable(m));
    SURFOBJ* os = Primary(*other);
    Brush ink = Brush::Solid(os, Rgb(255, 255, 255));
    ASSERT_TRUE(other->text_out(os, s, *font, nullptr, nullptr, nullptr, ink.get(), nullptr, nullptr, R2_COPYPEN));
    other.reset();
    EXPECT_EQ(st->fonts_destroyed, 2u);
  }
  EXPECT_EQ(st->fonts_destroyed, 2u);
  Brush hatch = Brush::Hatch(so, HS_BDIAGONAL, Rgb(255, 255, 255), Rgb(0, 0, 0));
  EXPECT_NE(BRUSHOBJ_pvGetRbrush(hatch.get()), nullptr);
  EXPECT_NE(BRUSHOBJ_pvGetRbrush(hatch.get()), nullptr);
  EXPECT_EQ(st->realizations, 1u);
  EXPECT_EQ(st->last_hatch, HS_BDIAGONAL);
}

// The host tells whether the renderer drew any of the last call: not for a fill the driver draws itself
// (the reference check's own drawing and reading aside), yes for what the driver hands to the renderer and
// for a call the engine draws after the driver refused it. What a driver draws to realize a brush does not
// count.
TEST_F(Drawing, TheHostTellsWhetherTheRendererDrewTheLastCall) {
  st->own_fills = TRUE;
  auto d = Display(32, HOOK_STRETCHBLT);
  d->set_reference_check(ReferenceCheck{});
  SURFOBJ* so = Primary(*d);
  Brush green = Brush::Solid(so, Rgb(0, 200, 0));
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(0, 0, 20, 10), nullptr, nullptr, green.get(), nullptr, 0xF0F0));
  EXPECT_FALSE(d->last_call_rendered());
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(5, 5, 30, 20), nullptr, nullptr, nullptr, nullptr, 0x5555));
  EXPECT_TRUE(d->last_call_rendered());
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(0, 30, 20, 40), nullptr, nullptr, green.get(), nullptr, 0xF0F0));
  EXPECT_FALSE(d->last_call_rendered());
  st->refuse_stretch = TRUE;
  Bitmap src(4, 4, BMF_32BPP);
  src.fill(0x00123456);
  ASSERT_TRUE(d->stretch_blt(so, src.so(), nullptr, nullptr, nullptr, R(40, 30, 48, 38), R(0, 0, 4, 4), nullptr, COLORONCOLOR));
  EXPECT_TRUE(d->last_call_rendered());
  EXPECT_TRUE(d->reference_mismatches().empty());

  Bitmap b(8, 8, BMF_32BPP);
  RECTL r = R(0, 0, 4, 4);
  const std::uint64_t before = sim::gdi::RendererDrawsOnThread();
  {
    const sim::gdi::UncountedDraws realizing;
    ASSERT_TRUE(EngBitBlt(b.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0x0000));
  }
  EXPECT_EQ(sim::gdi::RendererDrawsOnThread(), before);
  ASSERT_TRUE(EngBitBlt(b.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0x0000));
  EXPECT_EQ(sim::gdi::RendererDrawsOnThread(), before + 1);
}

// The reference check draws every call again with the renderer and compares: the driver's own fills agree;
// a fill one pixel short is caught at its first missing pixel, with both pictures.
TEST_F(Drawing, TheReferenceCheckCatchesAFillOnePixelShort) {
  const std::filesystem::path dir = PictureDir("gdi_pictures") / "reference-check";
  std::filesystem::remove_all(dir);
  st->own_fills = TRUE;
  auto d = Display(32, HOOK_STROKEPATH);
  d->set_reference_check(ReferenceCheck{dir, nullptr});
  SURFOBJ* so = Primary(*d);
  Brush green = Brush::Solid(so, Rgb(0, 200, 0)), grey = Brush::Solid(so, Rgb(90, 90, 90)),
        blue = Brush::Solid(so, Rgb(0, 0, 255));
  Clip clip = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{R(0, 0, 30, 20), R(34, 0, 64, 48)}));
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(0, 0, kW, kH), nullptr, nullptr, grey.get(), nullptr, 0xF0F0));
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, clip.get(), nullptr, R(5, 5, 50, 40), nullptr, nullptr, green.get(), nullptr, 0xF0F0));
  auto font = Font::BuiltIn();
  String s(*font, u"ok", POINTL{36, 30});
  ASSERT_TRUE(d->text_out(so, s, *font, clip.get(), nullptr, nullptr, green.get(), nullptr, nullptr, R2_COPYPEN));
  Path tri = Path::Polygon({{2, 44}, {60, 30}, {40, 46}});
  LINEATTRS la{};
  ASSERT_TRUE(d->stroke_path(so, tri.get(), nullptr, grey.get(), nullptr, &la, R2_XORPEN | R2_NOP << 8));
  EXPECT_GE(st->own_fill_rects, 3u);
  EXPECT_TRUE(d->reference_mismatches().empty()) << d->reference_mismatches().front().call;
  EXPECT_FALSE(std::filesystem::exists(dir)) << "no pictures, no directory";

  st->fill_short = TRUE;
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(10, 8, 20, 12), nullptr, nullptr, blue.get(), nullptr, 0xF0F0));
  auto found = d->reference_mismatches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].call, "DrvBitBlt");
  EXPECT_EQ(found[0].at, (POINTL{19, 8}));
  EXPECT_EQ(found[0].device, 0x00C800u);  // still the green beneath
  EXPECT_EQ(found[0].reference, 0x0000FFu);
  EXPECT_EQ(found[0].pixels, 4u);
  EXPECT_TRUE(Refused("DrvBitBlt differs from the renderer at (19, 8)"));
  EXPECT_TRUE(std::filesystem::exists(found[0].device_png));
  EXPECT_TRUE(std::filesystem::exists(found[0].reference_png));
  // The check reads through any reader the caller gives (a machine reads its frame buffer).
  int reads = 0;
  d->set_reference_check(ReferenceCheck{{}, [&](SURFOBJ* surface, const RECTL& rect, SURFOBJ* into) {
                                          ++reads;
                                          RECTL r = rect;
                                          POINTL at{rect.left, rect.top};
                                          return EngCopyBits(into, surface, nullptr, nullptr, &r, &at) != FALSE;
                                        }});
  d->clear_reference_mismatches();
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(30, 30, 40, 32), nullptr, nullptr, grey.get(), nullptr, 0xF0F0));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(d->reference_mismatches().size(), 1u);
}

// Pixels no monitor shows (the gap between an array's boards) are kept by nothing: the check does not
// compare them, nor a copy's pixels brought from there; a difference on a shown pixel is still caught.
TEST_F(Drawing, TheReferenceCheckLeavesOutWhatNoMonitorShows) {
  st->own_fills = TRUE;
  st->fill_short = TRUE;  // the driver's fills miss their last column
  auto d = Display(32, HOOK_STROKEPATH);
  constexpr LONG kHostGapX = 19;
  constexpr ULONG kHostUnknown = 0x123456;
  ReferenceCheck check;
  // A reader that knows nothing of the unshown column.
  check.reader = [](SURFOBJ* surface, const RECTL& rect, SURFOBJ* into) {
    RECTL r = rect;
    POINTL at{rect.left, rect.top};
    if (EngCopyBits(into, surface, nullptr, nullptr, &r, &at) == FALSE) return false;
    if (kHostGapX >= rect.left && kHostGapX < rect.right)
      for (LONG y = rect.top; y < rect.bottom; ++y)
        reinterpret_cast<ULONG*>(static_cast<BYTE*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta)[kHostGapX] =
            kHostUnknown;
    return true;
  };
  check.shown = {R(0, 0, kHostGapX, kH), R(kHostGapX + 1, 0, kW, kH)};
  check.keep_picture = true;
  d->set_reference_check(check);
  SURFOBJ* so = Primary(*d);
  Brush blue = Brush::Solid(so, Rgb(0, 0, 255));
  // Short by the unshown column only.
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(10, 8, kHostGapX + 1, 12), nullptr, nullptr,
                         blue.get(), nullptr, 0xF0F0));
  EXPECT_TRUE(d->reference_mismatches().empty()) << d->reference_mismatches().front().call;
  // A copy within the surface, partly from the unshown column.
  ASSERT_TRUE(d->copy_bits(so, so, nullptr, nullptr, R(40, 8, 43, 12), POINTL{kHostGapX - 1, 8}));
  EXPECT_TRUE(d->reference_mismatches().empty()) << d->reference_mismatches().front().call;
  // The renderer's picture takes there what the monitor shows, not what it drew where none is shown.
  {
    Bitmap picture(kW, kH, BMF_32BPP);
    ASSERT_TRUE(d->reference_picture(R(0, 0, kW, kH), picture.so()));
    const std::vector<ULONG> screen = Screen(*d);
    EXPECT_EQ(picture.get(41, 8), screen[8 * kW + 41]);
    EXPECT_NE(picture.get(41, 8), 0x0000FFu);
    EXPECT_EQ(picture.get(40, 8), 0x0000FFu);
  }
  // Short by a shown column.
  ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, R(30, 20, 40, 22), nullptr, nullptr, blue.get(),
                         nullptr, 0xF0F0));
  const auto found = d->reference_mismatches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at, (POINTL{39, 20}));
  EXPECT_EQ(found[0].pixels, 2u);
}

// The picture the check keeps is the renderer's own: the calls drawn on a plain bitmap give it pixel for
// pixel, a fill the device leaves short included, and a copy within the screen moves the renderer's pixels,
// not the device's. It pictures the primary only, and a new check starts none.
TEST_F(Drawing, TheKeptPictureIsTheRenderersNotTheDevices) {
  st->own_fills = TRUE;
  st->fill_short = TRUE;  // the driver's fills miss their last column
  auto d = Display(32);
  SURFOBJ* so = Primary(*d);
  Bitmap picture(kW, kH, BMF_32BPP);
  ReferenceCheck check;
  check.keep_picture = true;
  d->set_reference_check(check);
  EXPECT_FALSE(d->reference_picture(R(0, 0, kW, kH), picture.so())) << "nothing drawn, nothing pictured";
  Bitmap expected(kW, kH, BMF_32BPP);
  Brush grey = Brush::Solid(so, Rgb(90, 90, 90)), blue = Brush::Solid(so, Rgb(0, 0, 255));
  struct Fill {
    RECTL r;
    BRUSHOBJ* brush;
  } fills[] = {{R(0, 0, kW, kH), grey.get()}, {R(10, 8, 20, 12), blue.get()}};
  for (const Fill& f : fills) {
    ASSERT_TRUE(d->bit_blt(so, nullptr, nullptr, nullptr, nullptr, f.r, nullptr, nullptr, f.brush, nullptr, 0xF0F0));
    RECTL r = f.r;
    ASSERT_TRUE(EngBitBlt(expected.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, f.brush, nullptr,
                          0xF0F0));
  }
  ASSERT_TRUE(d->copy_bits(so, so, nullptr, nullptr, R(40, 30, 50, 34), POINTL{10, 8}));
  {
    RECTL r = R(40, 30, 50, 34);
    POINTL from{10, 8};
    ASSERT_TRUE(EngCopyBits(expected.so(), expected.so(), nullptr, nullptr, &r, &from));
  }
  // A bitmap of the engine's is not the primary: the picture does not change.
  Bitmap other(kW, kH, BMF_32BPP);
  ASSERT_TRUE(d->bit_blt(other.so(), nullptr, nullptr, nullptr, nullptr, R(0, 0, kW, kH), nullptr, nullptr, blue.get(),
                         nullptr, 0xF0F0));
  ASSERT_TRUE(d->reference_picture(R(0, 0, kW, kH), picture.so()));
  EXPECT_EQ(picture.pixels(), expected.pixels());
  const std::vector<ULONG> screen = Screen(*d);
  EXPECT_EQ(screen[8 * kW + 19], 0x5A5A5Au) << "the device's fill is short";
  EXPECT_EQ(picture.get(19, 8), 0x0000FFu);
  EXPECT_EQ(screen[30 * kW + 49], 0x5A5A5Au) << "the device copied its own pixels";
  EXPECT_EQ(picture.get(49, 30), 0x0000FFu);
  d->set_reference_check(check);
  EXPECT_FALSE(d->reference_picture(R(0, 0, kW, kH), picture.so()));
}

}  // namespace
