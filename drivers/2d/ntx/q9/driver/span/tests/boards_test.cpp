// The spanning layer on real boards: the board build of Torquine under it, four booted boards of the
// embedded "array" rig (2 x 2, 1024 x 768 each, 32 pixels of x overlap; board 3 leaves its blits to the
// engine). Blits under complex clips in every direction, on one board and across the edges, lines, text
// and the pointer, each drawing call checked against the engine's renderer on the desktop the boards show,
// and the packets each board's driver committed. The machine is booted once; every case runs in that boot
// and the tests read what it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boards_rig.h"
#include "desktop_chip.h"
#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "hw/engine/packets.h"
#include "hw/scanout.h"
#include "machine/machine.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using span_boards::BoardsRig;
using span_boards::Packet;
namespace op = sim::hw::packet::op;

constexpr ULONG kEngineBoard = 3;  // its blits go to the engine ("DisableDrvBitBlt")

// What one case found: the reference check's differences and the case's own findings.
struct Found {
  std::vector<std::string> failures;
  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

using Case = std::function<void(BoardsRig&, Found&)>;

std::vector<std::pair<std::string, Case>>& Cases() {
  static std::vector<std::pair<std::string, Case>> cases;
  return cases;
}
bool Register(const std::string& name, Case c) {
  Cases().emplace_back(name, std::move(c));
  return true;
}

// Runs every case on one boot of the rig (the boot is the expensive part).
const std::map<std::string, Found>& Ran() {
  static const std::map<std::string, Found> found = [] {
    std::map<std::string, Found> out;
    std::string why;
    const bool up = span_boards::RunOnBoards({.engine_board = int(kEngineBoard)}, [&](BoardsRig& r) {
      for (const auto& [name, run] : Cases()) {
        Found& f = out[name];
        r.display.clear_reference_mismatches();
        r.clear_packets();
        run(r, f);
        for (const sim::gdi::ReferenceMismatch& m : r.display.reference_mismatches())
          f.failures.push_back(m.call + " differs from the renderer at (" + std::to_string(m.at.x) + ", " +
                               std::to_string(m.at.y) + "): " + std::to_string(m.pixels) + " pixels");
        f.check(r.settle(), "the boards did not finish drawing");
      }
    }, &why);
    if (!up)
      for (const auto& [name, run] : Cases()) out[name].failures.push_back("the boards did not come up: " + why);
    return out;
  }();
  return found;
}

::testing::AssertionResult Clean(const std::string& name) {
  const auto it = Ran().find(name);
  if (it == Ran().end()) return ::testing::AssertionFailure() << "no case " << name;
  if (it->second.failures.empty()) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << name << ":";
  for (const std::string& s : it->second.failures) r << "\n  " << s;
  return r;
}

// ---- drawing helpers ----
// Random pixels uploaded onto `area` of the desktop (checked like every call).
void Scatter(BoardsRig& r, const RECTL& area, unsigned seed) {
  Bitmap b(area.right - area.left, area.bottom - area.top, BMF_32BPP);
  std::mt19937 rng(seed);
  for (LONG y = 0; y < b.cy(); ++y)
    for (LONG x = 0; x < b.cx(); ++x) b.set(x, y, rng() & 0xFFFFFF);
  r.display.copy_bits(r.screen, b.so(), nullptr, nullptr, area, POINTL{0, 0});
}

RECTL Grown(const RECTL& a, LONG by) { return {a.left - by, a.top - by, a.right + by, a.bottom + by}; }

// Two rectangles stacked: the upper one across the area's width, the lower one narrower.
Region Stacked(const RECTL& a) {
  const LONG w = a.right - a.left, h = a.bottom - a.top;
  const RECTL rects[] = {{a.left, a.top, a.right, a.top + h / 2}, {a.left + w / 4, a.top + h / 2, a.right - w / 5, a.bottom}};
  return Region::FromRects(rects);
}

// A checkerboard of cx x cy cells over the area: many rectangles in every band, interleaved band by band.
Region Checkerboard(const RECTL& a, LONG cx, LONG cy) {
  std::vector<RECTL> cells;
  for (LONG y = a.top, row = 0; y < a.bottom; y += cy, ++row)
    for (LONG x = a.left + (row % 2) * cx; x < a.right; x += 2 * cx)
      cells.push_back({x, y, std::min(x + cx, a.right), std::min(y + cy, a.bottom)});
  return Region::FromRects(cells);
}

struct Move {
  const char* name;
  LONG dx, dy;
};
constexpr Move kMoves[] = {{"down", 0, 7}, {"up", 0, -7}, {"right", 9, 0}, {"left", -9, 0}, {"down-right", 5, 6}};

// The area's pixels moved by the move under the clip.
bool Scroll(BoardsRig& r, const RECTL& area, const Region& clip_region, const Move& m) {
  Clip clip = Clip::FromRegion(clip_region);
  return r.display.copy_bits(r.screen, r.screen, clip.get(), nullptr, area,
                             POINTL{area.left - m.dx, area.top - m.dy});
}

// The command packets of `opcode` a board committed.
std::vector<Packet> Commands(const BoardsRig& r, ULONG cell, ULONG opcode) {
  std::vector<Packet> out;
  for (const Packet& p : r.packets(cell))
    if (p.command && p.code == opcode) out.push_back(p);
  return out;
}

// ---- blits under complex clips ----
struct Place {
  const char* name;
  RECTL area;
};
// On board 0 (the engine's copies), on board 3 (the engine's renderer on the frame buffer) and across both
// edges (every board, the overlap, the staging bitmap between the rows).
constexpr Place kPlaces[] = {{"on board 0", {100, 120, 600, 520}},
                             {"on board 3", {1300, 900, 1800, 1300}},
                             {"across the edges", {760, 560, 1260, 1000}}};

const bool kScrolls = Register("scrolls", [](BoardsRig& r, Found& f) {
  unsigned seed = 1;
  for (const Place& p : kPlaces) {
    Scatter(r, Grown(p.area, 12), seed++);
    for (int clip = 0; clip < 2; ++clip)
      for (const Move& m : kMoves) {
        const Region region = clip ? Checkerboard(p.area, 37, 23) : Stacked(p.area);
        f.check(Scroll(r, p.area, region, m),
                std::string("the scroll ") + m.name + " " + p.name + (clip ? " (checkerboard)" : " (stacked)") +
                    " failed");
      }
  }
});

TEST(SpanBoards, ScrollsUnderStackedAndCheckerboardClipsMatchTheRendererInEveryDirection) { EXPECT_TRUE(Clean("scrolls")); }

// The copy within board 0 under two stacked rectangles moving down: one engine copy packet holding both
// rectangles, the lower one first (it is read before the upper one overwrites its rows); nothing on the
// other boards.
const bool kScrollPackets = Register("scroll packets", [](BoardsRig& r, Found& f) {
  const Place& p = kPlaces[0];
  Scatter(r, Grown(p.area, 12), 99);
  r.clear_packets();
  f.check(Scroll(r, p.area, Stacked(p.area), kMoves[0]), "the scroll failed");
  const std::vector<Packet> copies = Commands(r, 0, op::kCopy);
  f.check(copies.size() == 1, "board 0 sent " + std::to_string(copies.size()) + " copy packets, not 1");
  if (copies.size() == 1) {
    const std::vector<ULONG>& w = copies[0].words;
    // Header, control, source and destination pitch-offsets, then source, destination and size per rectangle.
    f.check(w.size() == 4 + 2 * 3, "the copy packet holds " + std::to_string(w.size()) + " dwords, not 10");
    if (w.size() == 10) f.check((w[5] & 0xFFFF) > (w[8] & 0xFFFF), "the upper rectangle was copied first");
  }
  for (ULONG cell = 1; cell < r.span->cBoards; ++cell)
    f.check(r.packets(cell).empty(), "board " + std::to_string(cell) + " got packets for a copy on board 0");
});

TEST(SpanBoards, AScrollOnOneBoardIsOneEngineCopyLowerRectangleFirst) { EXPECT_TRUE(Clean("scroll packets")); }

// Board 3 leaves its blits to the engine: a scroll across the edges is drawn by the other boards' engines
// and by the engine's renderer on board 3's frame buffer, rectangle by rectangle in the copy's order.
const bool kFallBack = Register("fall-back", [](BoardsRig& r, Found& f) {
  const Place& p = kPlaces[2];
  Scatter(r, Grown(p.area, 12), 7);
  r.clear_packets();
  f.check(Scroll(r, p.area, Checkerboard(p.area, 29, 17), kMoves[0]), "the scroll failed");
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell) {
    const std::size_t copies = Commands(r, cell, op::kCopy).size();
    if (cell == kEngineBoard)
      f.check(copies == 0, "board 3 sent copy packets though its blits go to the engine");
    else
      f.check(copies > 0, "board " + std::to_string(cell) + " sent no copy packet");
  }
});

TEST(SpanBoards, ABoardThatLeavesItsBlitsToTheEngineDrawsTheScrollInTheCopysOrder) { EXPECT_TRUE(Clean("fall-back")); }

// Copies whose source lies on another board, under a complex clip: they come through the staging bitmap.
const bool kCrossBoard = Register("cross-board copies", [](BoardsRig& r, Found& f) {
  struct Copy {
    RECTL to;
    POINTL from;
  } copies[] = {{{1500, 1000, 1800, 1250}, {120, 100}},   // board 0 to board 3
                {{1200, 100, 1500, 350}, {300, 1100}},    // board 2 to board 1
                {{100, 900, 400, 1150}, {1600, 200}}};    // board 1 to board 2
  unsigned seed = 40;
  for (const Copy& c : copies) {
    const RECTL from{c.from.x, c.from.y, c.from.x + (c.to.right - c.to.left), c.from.y + (c.to.bottom - c.to.top)};
    Scatter(r, from, seed++);
    Clip clip = Clip::FromRegion(Checkerboard(c.to, 31, 19));
    f.check(r.display.copy_bits(r.screen, r.screen, clip.get(), nullptr, c.to, c.from), "a copy failed");
  }
});

TEST(SpanBoards, CopiesFromAnotherBoardUnderAComplexClipMatchTheRenderer) { EXPECT_TRUE(Clean("cross-board copies")); }

// Copies with a ROP that reads the destination (xor), their source in the strip boards 0 and 1 share,
// under a complex clip: each destination pixel changes once, on the desktop and in a bitmap read from it.
const bool kXorOverlap = Register("xor across the overlap", [](BoardsRig& r, Found& f) {
  struct Copy {
    RECTL to;
    POINTL from;
  } copies[] = {{{1040, 300, 1340, 560}, {960, 250}},   // right and down, onto board 1
                {{700, 320, 1000, 580}, {980, 330}}};   // left, onto board 0
  unsigned seed = 60;
  for (const Copy& c : copies) {
    Scatter(r, RECTL{600, 200, 1400, 700}, seed++);
    Clip clip = Clip::FromRegion(Checkerboard(c.to, 43, 29));
    f.check(r.display.bit_blt(r.screen, r.screen, nullptr, clip.get(), nullptr, c.to, &c.from, nullptr, nullptr,
                              nullptr, 0x6666),
            "an xor copy failed");
  }
  Bitmap out(400, 200, BMF_32BPP);
  out.fill(0x5A3C96);
  const POINTL from{900, 400};
  f.check(r.display.bit_blt(out.so(), r.screen, nullptr, nullptr, nullptr, RECTL{0, 0, 400, 200}, &from, nullptr,
                            nullptr, nullptr, 0x6666),
          "the xor download failed");
  Bitmap desk(r.screen->sizlBitmap.cx, r.screen->sizlBitmap.cy, BMF_32BPP);
  f.check(r.snapshot(desk.so()), "the desktop could not be read");
  for (LONG y = 0; y < 200; y += 5)
    for (LONG x = 0; x < 400; ++x)
      if ((out.get(x, y) & 0xFFFFFF) != ((desk.get(from.x + x, from.y + y) ^ 0x5A3C96) & 0xFFFFFF)) {
        f.check(false, "the xor download is wrong at (" + std::to_string(from.x + x) + ", " +
                           std::to_string(from.y + y) + ")");
        return;
      }
});

TEST(SpanBoards, XorCopiesWhoseSourceLiesInTheOverlapChangeEachPixelOnce) { EXPECT_TRUE(Clean("xor across the overlap")); }

// Hundreds of clip rectangles over every board: fills with a solid and a pattern brush and a scroll; every
// engine packet within the board's limit.
const bool kHundreds = Register("hundreds", [](BoardsRig& r, Found& f) {
  const RECTL all{40, 30, 1980, 1500};
  const Region region = Checkerboard(all, 41, 27);
  f.check(region.rects().size() > 500, "the clip has only " + std::to_string(region.rects().size()) + " rectangles");
  Clip clip = Clip::FromRegion(region);
  Brush solid = Brush::Solid(r.screen, 0x3A7BD5);
  Bitmap pattern(8, 8, BMF_32BPP);
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pattern.set(x, y, (x + 2 * y) % 5 ? 0x204060 : 0xE0C020);
  Brush weave = Brush::Pattern(r.screen, pattern.so());
  POINTL org{3, 5};
  f.check(r.display.bit_blt(r.screen, nullptr, nullptr, clip.get(), nullptr, all, nullptr, nullptr, solid.get(), nullptr,
                            0xF0F0),
          "the solid fill failed");
  f.check(r.display.bit_blt(r.screen, nullptr, nullptr, clip.get(), nullptr, RECTL{500, 400, 1500, 1200}, nullptr,
                            nullptr, weave.get(), &org, 0x5A5A),
          "the pattern fill failed");
  f.check(Scroll(r, RECTL{200, 200, 1800, 1300}, region, kMoves[4]), "the scroll failed");
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell) {
    const ULONG limit = std::min<ULONG>(r.board(cell)->ulPacketLimit, 1024);
    for (const Packet& p : r.packets(cell))
      if (p.command && (p.code == op::kFill || p.code == op::kCopy))
        f.check(p.words.size() <= limit, "board " + std::to_string(cell) + " sent a packet of " +
                                             std::to_string(p.words.size()) + " dwords, past its limit");
    if (cell != kEngineBoard)
      f.check(Commands(r, cell, op::kFill).size() >= 2, "board " + std::to_string(cell) + " sent too few fill packets");
  }
});

TEST(SpanBoards, HundredsOfClipRectanglesOverEveryBoardMatchTheRendererWithinThePacketLimit) {
  EXPECT_TRUE(Clean("hundreds"));
}

// A destination without area draws nothing; an inverted one (the engine never hands one over) is refused
// with nothing drawn on any board.
const bool kEmpty = Register("empty rectangles", [](BoardsRig& r, Found& f) {
  Brush solid = Brush::Solid(r.screen, 0xFF00FF);
  Bitmap before(r.screen->sizlBitmap.cx, r.screen->sizlBitmap.cy, BMF_32BPP), after(before.cx(), before.cy(), BMF_32BPP);
  f.check(r.snapshot(before.so()), "the desktop could not be read");
  // The renderer draws an inverted rectangle as its upright twin: the picture is checked here.
  r.checking(false);
  struct Dest {
    RECTL rect;
    bool inverted;
  } dests[] = {{{500, 500, 500, 900}, false},
               {{900, 700, 1300, 700}, false},
               {{1300, 900, 700, 600}, true},
               {{1010, 800, 990, 700}, true}};
  for (const Dest& d : dests) {
    const bool filled =
        r.display.bit_blt(r.screen, nullptr, nullptr, nullptr, nullptr, d.rect, nullptr, nullptr, solid.get(), nullptr,
                          0xF0F0);
    Clip clip = Clip::FromRegion(Stacked(RECTL{600, 600, 1400, 1000}));
    const bool copied =
        r.display.copy_bits(r.screen, r.screen, clip.get(), nullptr, d.rect, POINTL{d.rect.left - 3, d.rect.top - 4});
    if (d.inverted) f.check(!filled && !copied, "an inverted destination was taken as drawn");
  }
  r.checking(true);
  f.check(r.snapshot(after.so()), "the desktop could not be read");
  f.check(before.pixels() == after.pixels(), "an empty or inverted rectangle drew");
});

TEST(SpanBoards, EmptyAndInvertedDestinationsDrawNothing) { EXPECT_TRUE(Clean("empty rectangles")); }

// A board that refuses (its display switched off by its own DrvAssertMode, selected as the spanning layer
// selects it) while a fill and a scroll cross every board: the other boards draw the whole call, the
// refusing board keeps its picture; switched on again, it draws.
const bool kRefusing = Register("refusing board", [](BoardsRig& r, Found& f) {
  constexpr ULONG kOff = 2;
  const RECTL area{700, 500, 1400, 1100};
  Scatter(r, Grown(area, 12), 77);
  ulSpanSelectBoard(r.span, kOff);
  f.check(bAssertBoardMode(r.span->pBoards[kOff].ppdev, FALSE), "board 2 could not be switched off");
  ulSpanSelectBoard(r.span, 0);
  std::vector<std::vector<ULONG>> before;
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell) before.push_back(r.picture(cell));
  // Checked board by board: the renderer's desktop holds the refused part too.
  r.checking(false);
  Brush solid = Brush::Solid(r.screen, 0x12AB34);
  const Region region = Checkerboard(area, 40, 30);
  Clip clip = Clip::FromRegion(region);
  f.check(r.display.bit_blt(r.screen, nullptr, nullptr, clip.get(), nullptr, area, nullptr, nullptr, solid.get(),
                            nullptr, 0xF0F0),
          "the fill failed though three boards drew it");
  const ULONG green = solid.get()->iSolidColor;
  const LONG cx = r.span->cxDesktop;
  std::vector<bool> inside(std::size_t(cx) * std::size_t(r.span->cyDesktop));
  for (const RECTL& c : region.rects())
    for (LONG y = c.top; y < c.bottom; ++y)
      for (LONG x = c.left; x < c.right; ++x) inside[std::size_t(y) * std::size_t(cx) + std::size_t(x)] = true;
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell) {
    const std::vector<ULONG> now = r.picture(cell);
    const RECTL& b = r.span->pBoards[cell].rcl;
    std::size_t wrong = 0;
    for (LONG y = 0; y < r.span->cyBoard; ++y)
      for (LONG x = 0; x < r.span->cxBoard; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(r.span->cxBoard) + std::size_t(x);
        const bool filled = cell != kOff && inside[std::size_t(y + b.top) * std::size_t(cx) + std::size_t(x + b.left)];
        wrong += (now[i] & 0xFFFFFF) != ((filled ? green : before[cell][i]) & 0xFFFFFF);
      }
    f.check(wrong == 0, "board " + std::to_string(cell) + ": " + std::to_string(wrong) + " pixels wrong");
  }
  r.checking(true);
  ulSpanSelectBoard(r.span, kOff);
  f.check(bAssertBoardMode(r.span->pBoards[kOff].ppdev, TRUE), "board 2 could not be switched on again");
  ulSpanSelectBoard(r.span, 0);
  // Its part is drawn again as the engine would repaint it, then the boards agree with the renderer.
  Scatter(r, Grown(area, 12), 78);
  f.check(Scroll(r, area, region, kMoves[1]), "the scroll after the board came back failed");
});

TEST(SpanBoards, ABoardThatRefusesKeepsItsPictureWhileTheOthersDrawTheWholeCall) { EXPECT_TRUE(Clean("refusing board")); }

// ---- lines, text and the pointer ----
const bool kLines = Register("lines", [](BoardsRig& r, Found& f) {
  Brush pen = Brush::Solid(r.screen, 0xD02060);
  struct Line {
    LONG x1, y1, x2, y2;
  } lines[] = {{900, 300, 1100, 300}, {500, 700, 500, 850}, {880, 640, 1130, 890}, {1200, 900, 850, 620}};
  Clip clip = Clip::FromRegion(Checkerboard(RECTL{800, 250, 1200, 950}, 33, 21));
  for (CLIPOBJ* pco : {static_cast<CLIPOBJ*>(nullptr), clip.get()})
    for (const Line& l : lines)
      f.check(r.display.line_to(r.screen, pco, pen.get(), l.x1, l.y1, l.x2, l.y2, nullptr, R2_COPYPEN | R2_COPYPEN << 8),
              "a line failed");
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell)
    f.check(!Commands(r, cell, op::kPolyline).empty(), "board " + std::to_string(cell) + " drew no line");
  sim::gdi::Path star = sim::gdi::Path::Polygon(
      {POINTL{1008, 600}, POINTL{1100, 900}, POINTL{850, 700}, POINTL{1170, 700}, POINTL{920, 900}});
  FLOAT_LONG style[2];
  style[0].l = 6;
  style[1].l = 3;
  LINEATTRS dashed{};
  dashed.cstyle = 2;
  dashed.pstyle = style;
  f.check(r.display.stroke_path(r.screen, star.get(), clip.get(), pen.get(), nullptr, &dashed,
                                R2_COPYPEN | R2_COPYPEN << 8),
          "the dashed star failed");
});

TEST(SpanBoards, LinesAndADashedPathAcrossTheEdgesMatchTheRenderer) { EXPECT_TRUE(Clean("lines")); }

const bool kText = Register("text", [](BoardsRig& r, Found& f) {
  std::string why;
  std::unique_ptr<sim::gdi::Font> font = sim::gdi::Font::Open("DejaVuSans.ttf", 15, false, &why);
  f.check(font != nullptr, "no font: " + why);
  if (!font) return;
  Brush fore = Brush::Solid(r.screen, 0x102030), back = Brush::Solid(r.screen, 0xF0E8D0);
  POINTL org{0, 0};
  Clip clip = Clip::FromRegion(Checkerboard(RECTL{880, 740, 1160, 800}, 23, 11));
  for (CLIPOBJ* pco : {static_cast<CLIPOBJ*>(nullptr), clip.get()}) {
    sim::gdi::String s(*font, u"A line of text across the edge between the boards", POINTL{860, pco ? 790 : 774});
    const RECTL opaque{850, pco ? 760 : 744, 1300, pco ? 800 : 784};
    f.check(r.display.text_out(r.screen, s, *font, pco, nullptr, &opaque, fore.get(), back.get(), &org,
                               R2_COPYPEN | R2_COPYPEN << 8),
            "the text failed");
  }
});

TEST(SpanBoards, TextAcrossTheEdgesWithAnOpaqueRectangleMatchesTheRenderer) { EXPECT_TRUE(Clean("text")); }

// Italic glyphs reach past the string's background box: the first 'f' of "fjordf" hangs left of it, the last
// one right of it. A string whose box begins where board 0 ends, and one whose box ends a pixel before
// board 1 begins, still put that ink on the board next to it: the renderer's desktop, and both boards alike where
// they overlap.
const bool kItalicInk = Register("italic ink past the box", [](BoardsRig& r, Found& f) {
  std::string why;
  std::unique_ptr<sim::gdi::Font> italic = sim::gdi::Font::Open("DejaVuSerif-Italic.ttf", 40, false, &why);
  f.check(italic != nullptr, "no font: " + why);
  if (!italic) return;
  Brush fore = Brush::Solid(r.screen, 0x802010);
  POINTL org{0, 0};
  const SPAN_BOARD& b0 = r.span->pBoards[0];
  const SPAN_BOARD& b1 = r.span->pBoards[1];
  Scatter(r, RECTL{b1.rcl.left - 240, 250, b0.rcl.right + 240, 430}, 57);
  const LONG width = sim::gdi::String(*italic, u"fjordf", POINTL{0, 0}).get()->rclBkGround.right;
  for (const LONG left : {b0.rcl.right, b1.rcl.left - 1 - width}) {
    sim::gdi::String s(*italic, u"fjordf", POINTL{left, left == b0.rcl.right ? 310 : 400});
    f.check(r.display.text_out(r.screen, s, *italic, nullptr, nullptr, nullptr, fore.get(), nullptr, &org,
                               R2_COPYPEN | R2_COPYPEN << 8),
            "the italic text failed");
  }
  const std::vector<ULONG> left = r.picture(0), right = r.picture(1);
  ULONG differ = 0;
  for (LONG y = 0; y < r.span->cyBoard; ++y)
    for (LONG x = b1.rcl.left; x < b0.rcl.right; ++x)
      differ += (left[std::size_t(y) * std::size_t(r.span->cxBoard) + std::size_t(x - b0.rcl.left)] & 0xFFFFFF) !=
                (right[std::size_t(y) * std::size_t(r.span->cxBoard) + std::size_t(x - b1.rcl.left)] & 0xFFFFFF);
  f.check(differ == 0, std::to_string(differ) + " pixels of the overlap differ between boards 0 and 1");
});

TEST(SpanBoards, ItalicInkPastTheStringsBoxReachesTheBoardNextToIt) { EXPECT_TRUE(Clean("italic ink past the box")); }

// Text, a line and a path across the boards, the device lock's activity word read at every reservation a
// board makes for them: each is inside its call's light bracket (the call's bit and one operation counted),
// so a heavy operation of any display waits for it to drain.
const bool kActivity = Register("activity word", [](BoardsRig& r, Found& f) {
  constexpr ULONGLONG kCount = 0x20000000ull << 32;
  auto watched = [&](const std::string& what, ULONGLONG bit, const std::function<bool()>& draw) {
    r.clear_packets();
    f.check(draw(), what + " failed");
    ULONG drew = 0;
    for (ULONG cell = 0; cell < r.span->cBoards; ++cell) {
      drew += !r.activity[cell].empty();
      for (ULONGLONG word : r.activity[cell])
        f.check((word & bit) && word >= kCount,
                what + ": board " + std::to_string(cell) + " reserved with activity word " + std::to_string(word));
    }
    f.check(drew == r.span->cBoards, what + " was drawn on " + std::to_string(drew) + " boards, not every board");
  };
  std::string why;
  std::unique_ptr<sim::gdi::Font> font = sim::gdi::Font::Open("DejaVuSans.ttf", 15, false, &why);
  f.check(font != nullptr, "no font: " + why);
  if (!font) return;
  Brush fore = Brush::Solid(r.screen, 0x5020A0), back = Brush::Solid(r.screen, 0xE0F0D0);
  POINTL org{0, 0};
  const LONG mx = r.span->pBoards[1].rcl.left, my = r.span->pBoards[2].rcl.top;
  watched("text", 0x80000, [&] {
    sim::gdi::String s(*font, u"Watched text across the corner", POINTL{mx - 90, my + 5});
    RECTL opaque = s.get()->rclBkGround;
    opaque.top -= 20;  // onto the upper boards too
    return r.display.text_out(r.screen, s, *font, nullptr, nullptr, &opaque, fore.get(), back.get(), &org,
                              R2_COPYPEN | R2_COPYPEN << 8);
  });
  watched("a line", 0x2000, [&] {
    return r.display.line_to(r.screen, nullptr, fore.get(), mx - 60, my - 50, mx + 70, my + 40, nullptr,
                             R2_COPYPEN | R2_COPYPEN << 8);
  });
  sim::gdi::Path box = sim::gdi::Path::Polygon(
      {POINTL{mx - 80, my - 70}, POINTL{mx + 90, my - 60}, POINTL{mx + 85, my + 75}, POINTL{mx - 70, my + 66}});
  LINEATTRS solid{};
  watched("a path", 0x1000, [&] {
    return r.display.stroke_path(r.screen, box.get(), nullptr, fore.get(), nullptr, &solid, R2_COPYPEN | R2_COPYPEN << 8);
  });
});

TEST(SpanBoards, TextLinesAndPathsDrawInsideTheirLightBracketOnEveryBoard) { EXPECT_TRUE(Clean("activity word")); }

// A 16-level string across the corner of the four boards: the boards have no 16-level glyph path, so the
// engine draws it, and the desktop shows what the renderer draws; no board sent glyph packets for it.
const bool kGrayText = Register("16-level text", [](BoardsRig& r, Found& f) {
  std::string why;
  std::unique_ptr<sim::gdi::Font> gray = sim::gdi::Font::Open("DejaVuSans.ttf", 22, true, &why);
  f.check(gray != nullptr, "no font: " + why);
  if (!gray) return;
  Brush fore = Brush::Solid(r.screen, 0x203050), back = Brush::Solid(r.screen, 0xF8F0E0);
  Scatter(r, RECTL{880, 700, 1200, 830}, 91);
  r.clear_packets();
  POINTL org{0, 0};
  for (bool opaque : {false, true}) {
    sim::gdi::String s(*gray, u"Gray glyphs over the edge", POINTL{890, opaque ? 800 : 775});
    RECTL box = s.get()->rclBkGround;
    f.check(r.display.text_out(r.screen, s, *gray, nullptr, nullptr, opaque ? &box : nullptr, fore.get(), back.get(),
                               &org, R2_COPYPEN | R2_COPYPEN << 8),
            "the 16-level text failed");
  }
  for (ULONG cell = 0; cell < r.span->cBoards; ++cell)
    f.check(Commands(r, cell, op::kHostDataMore).empty(),
            "board " + std::to_string(cell) + " sent glyph packets for 16-level glyphs");
});

TEST(SpanBoards, SixteenLevelTextAcrossTheEdgesIsTheRenderers) { EXPECT_TRUE(Clean("16-level text")); }

// The pointer moved across the corner where the four boards meet: every board shows the part of the arrow
// that lies on it (at the corner all four do).
const bool kPointer = Register("pointer", [](BoardsRig& r, Found& f) {
  const std::vector<std::pair<long, long>> path = {{100, 100}, {985, 300}, {1010, 760}, {1500, 765}, {600, 1200}};
  const std::vector<std::vector<std::uint32_t>> seen =
      tessivo::PointerAcrossArray(r.machine, r.chips, 2, 32, 0, r.display, path);
  f.check(seen.size() == path.size(), "the pointer was not moved along the path");
  for (std::size_t k = 0; k < seen.size(); ++k)
    for (std::size_t cell = 0; cell < seen[k].size(); ++cell) {
      const std::string at = "at (" + std::to_string(path[k].first) + ", " + std::to_string(path[k].second) +
                             ") board " + std::to_string(cell);
      f.check(seen[k][cell] == tessivo::kPointerOffBoard || seen[k][cell] == 0xFFFFFFu, at + " shows the arrow wrong");
      if (k == 2) f.check(seen[k][cell] == 0xFFFFFFu, at + " does not show its part of the arrow");
    }
  r.display.move_pointer(-1, -1);
});

TEST(SpanBoards, ThePointerShowsOnEveryBoardItsArrowCovers) { EXPECT_TRUE(Clean("pointer")); }

// A pointer whose hot spot is its middle (a cross's, an I-beam's) moved with its hot spot past board 0's
// right edge, past the bottom edge of the upper boards and past both at the corner: every board shows the
// part of the image that lies on it exactly where it lies, so the image does not break across the edges.
const bool kPointerHotSpot = Register("pointer hot spot in the middle", [](BoardsRig& r, Found& f) {
  // A 24 x 24 white square in a 32 x 32 image, hot spot (16, 16); the rest transparent.
  sim::gdi::PointerShape square;
  square.cx = square.cy = 32;
  square.x_hot = square.y_hot = 16;
  square.mask.assign(4 * 64, 0);
  auto inside = [](LONG x, LONG y) { return x >= 4 && x < 28 && y >= 4 && y < 28; };
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) {
      const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
      square.mask[std::size_t(inside(x, y) ? 32 + y : y) * 4 + std::size_t(x) / 8] |= bit;
    }
  const std::vector<POINTL> path = {{1030, 300}, {1035, 310}, {1012, 290}, {500, 775}, {510, 779}, {1030, 774}};
  Brush ground = Brush::Solid(r.screen, 0x203040);
  for (const POINTL& at : path) {
    const RECTL under{at.x - 40, at.y - 40, at.x + 40, at.y + 40};
    f.check(r.display.bit_blt(r.screen, nullptr, nullptr, nullptr, nullptr, under, nullptr, nullptr, ground.get(),
                              nullptr, 0xF0F0),
            "the ground failed");
  }
  f.check(r.settle(), "the boards did not finish drawing");
  r.display.set_pointer_shape(square, path[0].x, path[0].y);
  for (const POINTL& at : path) {
    r.display.move_pointer(at.x, at.y);
    const std::string where = "at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
    bool any[4] = {};
    for (ULONG cell = 0; cell < r.span->cBoards; ++cell) {
      const LONG bx = r.span->pBoards[cell].rcl.left, by = r.span->pBoards[cell].rcl.top;
      sim::hw::Chip& chip = r.machine.pc().chip(r.chips[cell]);
      std::optional<sim::hw::Image> im;
      for (unsigned k = 0; k < chip.controller_count() && !im; ++k) {
        sim::hw::Image one = sim::hw::RenderController(chip, k);
        if (one.width == 1024 && one.height == 768) im = std::move(one);
      }
      if (!im) {
        f.check(false, "board " + std::to_string(cell) + " shows no picture");
        continue;
      }
      ULONG wrong = 0;
      for (LONG y = -2; y < 34; ++y)
        for (LONG x = -2; x < 34; ++x) {
          const LONG px = at.x - 16 + x - bx, py = at.y - 16 + y - by;
          if (px < 0 || py < 0 || px >= 1024 || py >= 768) continue;
          const bool white = (im->at(std::uint32_t(px), std::uint32_t(py)) & 0xFFFFFF) == 0xFFFFFF;
          const bool want = x >= 0 && y >= 0 && x < 32 && y < 32 && inside(x, y);
          wrong += white != want;
          any[cell] |= want;
        }
      f.check(wrong == 0, where + " board " + std::to_string(cell) + " shows the image " + std::to_string(wrong) +
                              " pixels wrong");
    }
    f.check(std::count(std::begin(any), std::end(any), true) >= 2, where + " lies on one board only");
  }
  r.display.move_pointer(-1, -1);
});

TEST(SpanBoards, APointerWhoseHotSpotIsItsMiddleLinesUpAcrossTheEdges) {
  EXPECT_TRUE(Clean("pointer hot spot in the middle"));
}

}  // namespace
