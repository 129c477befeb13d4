// The chip's 2D engine and 3D subset against the engine stand-in's renderer: each row of an operation
// table runs as packets through a booted chip's ring and as the renderer's Eng* call on an engine bitmap
// of the same start pixels, and the whole surfaces must be equal. Rotations and text texels are checked
// against their own rules.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "hw/chip.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/engine3d.h"
#include "hw/engine/packets.h"
#include "hw/engine/rop3.h"
#include "machine/testing/chip_rig.h"

namespace sim::machine::testing {
namespace {

using namespace hw::packet;
namespace reg = hw::reg;
using gdi::Brush;
using gdi::Clip;
using gdi::Region;
using gdi::testing::Bitmap;

// One pixel format as both sides name it. The two 16-bit formats share BMF_16BPP and differ only
// in `code`, so a 1-5-5-5 bitmap also needs the rgb555_ palette to tell it from 5-6-5.
struct Format {
  ULONG bmf;
  std::uint8_t code;  // the engine's format
  const char* name;
  // Bytes per pixel, not bits: 1, 2 or 4.
  unsigned bpp;
};
const Format kFormats[] = {
    {BMF_8BPP, 2, "8 bpp", 1}, {BMF_16BPP, 3, "1-5-5-5", 2}, {BMF_16BPP, 4, "5-6-5", 2}, {BMF_32BPP, 6, "8-8-8-8", 4}};
// Finds a format by the engine's code and throws for a code that is not in the table. The result
// refers into the static table, which matters because a Pair keeps the reference.
const Format& F(std::uint8_t code) {
  for (const auto& f : kFormats)
    if (f.code == code) return f;
  throw std::logic_error("format");
}

// Places in the 32 MB frame buffer: the read pointer, the 256 KB ring up to 0x140000, then
// surfaces 4 MB apart. The largest surface drawn there, 20 x 700 at 32 bpp, takes 128 x 700 =
// 89,600 bytes, so neighbours do not meet.
constexpr std::uint32_t kRingAt = 0x100000, kRingBytes = 0x40000, kReadBackAt = 0x80000;
constexpr std::uint32_t kSurfaceA = 0x200000, kSurfaceB = 0x600000, kSurfaceC = 0xA00000;

// Packs a control word: brush kind from bit 4, format from bit 8, ROP from bit 16, with the flags
// OR-ed in. Control(6, 0xF0, 0xD, 0) gives 0x00F006D0. The fields are not masked, so a brush kind
// above 15 would run into the format.
std::uint32_t Control(std::uint8_t format, std::uint8_t rop, std::uint8_t brush, std::uint32_t bits) {
  return std::uint32_t(brush) << 4 | std::uint32_t(format) << 8 | std::uint32_t(rop) << 16 | bits;
}
// Vertex positions and texels travel in packets as the raw bits of a 32-bit float.
[[maybe_unused]] std::uint32_t FloatBits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Holds one booted chip, one ring and one renderer for the suite. A test makes its surfaces as
// Pairs, sends packets through Submit, repeats the operation on the bitmaps with an Eng* call and
// then asks same(). Nothing resets the chip between tests, so a stream has to set the state it
// relies on.
class EngineDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new ChipRig({.chip = "zel-v2", .memory_mb = 32});
    gdi_ = new gdi::Engine();
    ring_ = new RingWriter(
        rig_->setup_ring(rig_->frame_buffer().part(kRingAt, kRingBytes), rig_->frame_buffer().part(kReadBackAt, 64)));
    rig_->load_microcode();
    rig_->run_cp();
    rgb555_ = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0x7C00, 0x03E0, 0x001F);
  }
  static void TearDownTestSuite() {
    // Taken down against the order of set-up: the palette before the renderer, and the ring writer
    // before the rig whose memory it writes.
    EngDeletePalette(rgb555_);
    delete ring_;
    delete gdi_;
    delete rig_;
    ring_ = nullptr, gdi_ = nullptr, rig_ = nullptr;
  }
  // The chip's counters run on through the suite, and some tests provoke faults on purpose, so a
  // test compares with the count at its own start.
  void SetUp() override { faults_ = Faults(); }

  static ChipRig& rig() { return *rig_; }
  static hw::EngineCounters Counters2d() { return rig_->chip().engine2d().counters(); }
  // Adds up both engines, so a test notices a fault whichever of them its stream reached.
  static std::uint64_t Faults() {
    return rig_->chip().engine2d().counters().all_faults() + rig_->chip().engine3d().counters().all_faults();
  }
  std::uint64_t NewFaults() const { return Faults() - faults_; }
  // Runs a stream through the ring and waits until the chip has consumed it.
  static void Submit(const std::vector<std::uint32_t>& s) {
    // A failed ASSERT returns from Submit only. The calling test goes on and compares whatever the
    // chip has drawn by then.
    ASSERT_TRUE(ring_->submit(s));
    ASSERT_TRUE(ring_->wait_idle());
  }

  // A surface in the chip's frame buffer (or in `memory`: the AGP window) and an engine bitmap with the
  // same pixels.
  class Pair {
   public:
    // Rows are rounded up to a multiple of 64 bytes: 70 pixels at 16 bpp are 140 bytes and give a
    // pitch of 192. Members are initialised in the order of their declaration, and mem_ needs
    // pitch_ before it. `at` is an offset into whichever window is chosen.
    Pair(const Format& f, LONG w, LONG h, std::uint32_t at, std::uint32_t seed, const CardMemory* memory = nullptr)
        : f_(f),
          w_(w),
          h_(h),
          pitch_((std::uint32_t(w) * f.bpp + 63) & ~63u),
          mem_((memory ? *memory : rig_->frame_buffer()).part(at, std::size_t(pitch_) * std::size_t(h))),
          bmp_(w, h, f.bmf, f.code == 3 ? rgb555_ : nullptr) {
      // Random start pixels let an operation that draws too much, too little or nothing show up as
      // a difference, and the seed makes the surface the same in each run.
      std::mt19937 rnd(seed);
      for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) set(x, y, rnd());
    }
    const Format& format() const { return f_; }
    // The bits a pixel of this depth can hold. Random colours are cut to it before they go to
    // either side, so that both get the same value.
    std::uint32_t mask() const { return f_.bpp == 4 ? 0xFFFFFFFFu : f_.bpp == 2 ? 0xFFFFu : 0xFFu; }
    std::uint32_t po() const { return PitchOffset(pitch_, mem_.card); }
    std::uint32_t card() const { return mem_.card; }
    std::uint32_t pitch() const { return pitch_; }
    SURFOBJ* so() const { return bmp_.so(); }
    Bitmap& bitmap() { return bmp_; }
    // Reads the memory directly and not through the ring, so the chip must have finished drawing
    // first. The copy fills the low bytes of v and leaves the upper ones 0.
    std::uint32_t chip(LONG x, LONG y) const {
      std::uint32_t v = 0;
      std::memcpy(&v, mem_.cpu + std::size_t(y) * pitch_ + std::size_t(x) * f_.bpp, f_.bpp);
      return v;
    }
    // Writes both sides, which keeps them equal. A test that works out the expected picture itself
    // changes only the renderer's side, through bitmap().
    void set(LONG x, LONG y, std::uint32_t v) {
      v &= mask();
      std::memcpy(mem_.cpu + std::size_t(y) * pitch_ + std::size_t(x) * f_.bpp, &v, f_.bpp);
      bmp_.set(x, y, v);
    }
    // Every pixel of the chip's surface equals the renderer's.
    ::testing::AssertionResult same() const {
      std::size_t wrong = 0;
      std::ostringstream first;
      // `!wrong++` is reached only for a differing pixel: it counts the pixel and is true just for
      // the first one, so one position is printed however many pixels differ.
      for (LONG y = 0; y < h_; ++y)
        for (LONG x = 0; x < w_; ++x)
          if (chip(x, y) != bmp_.get(x, y) && !wrong++)
            first << std::hex << "(" << std::dec << x << "," << y << "): chip " << std::hex << chip(x, y)
                  << ", renderer " << bmp_.get(x, y);
      if (!wrong) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << f_.name << ": " << wrong << " pixels differ, first " << first.str();
    }

   private:
    const Format& f_;
    LONG w_, h_;
    std::uint32_t pitch_;
    CardMemory mem_;
    Bitmap bmp_;
  };

  // An 8 x 8 brush on both sides.
  struct BrushSpec {
    // One description serves both sides: dwords() gives the packet's form and renderer() the brush
    // for the Eng* call. The kind decides which of the other fields count.
    enum Kind { Solid, Mono, Colour } kind = Solid;
    std::uint32_t colour = 0, fg = 0, bg = 0;
    std::array<std::uint8_t, 8> rows{};
    std::array<std::uint32_t, 64> pixels{};

    static BrushSpec Make(Kind k, std::uint32_t seed, std::uint32_t mask) {
      std::mt19937 rnd(seed);
      BrushSpec b;
      b.kind = k;
      // The fields are drawn whatever the kind is, so for one seed and mask the colours do not
      // depend on it.
      b.colour = rnd() & mask, b.fg = rnd() & mask, b.bg = rnd() & mask;
      for (auto& r : b.rows) r = std::uint8_t(rnd());
      for (auto& p : b.pixels) p = rnd() & mask;
      return b;
    }
    // The packet's Brush is spelled out in full because the plain name means the renderer's class
    // here.
    std::uint8_t engine_kind() const {
      return kind == Solid  ? std::uint8_t(hw::packet::Brush::Solid)
             : kind == Mono ? std::uint8_t(hw::packet::Brush::Mono)
                            : std::uint8_t(hw::packet::Brush::Colour);
    }
    // The brush dwords of a packet, the origin dword included.
    std::vector<std::uint32_t> dwords(const Format& f, POINTL org) const {
      // A solid brush is its colour alone, with no origin dword.
      if (kind == Solid) return {colour};
      std::vector<std::uint32_t> d;
      if (kind == Mono) {
        // Background comes before foreground, then the eight rows with row 0 in the lowest byte.
        // With the origin this makes five dwords.
        d = {bg, fg, std::uint32_t(rows[0] | rows[1] << 8 | rows[2] << 16 | rows[3] << 24),
             std::uint32_t(rows[4] | rows[5] << 8 | rows[6] << 16 | rows[7] << 24)};
      } else {
        // Pixels go out packed, lowest byte first. 64 pixels fill 16, 32 or 64 dwords at 1, 2 or 4
        // bytes each, so the groups of four below always come out even.
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t p : pixels)
          for (unsigned k = 0; k < f.bpp; ++k) bytes.push_back(std::uint8_t(p >> (8 * k)));
        for (std::size_t i = 0; i < bytes.size(); i += 4)
          d.push_back(std::uint32_t(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24));
      }
      d.push_back(BrushOrigin(org.x, org.y));
      return d;
    }
    // The renderer's brush for `target` (a pattern keeps its pattern bitmap alive).
    Brush renderer(Pair& target, std::unique_ptr<Bitmap>* pattern) const {
      // For a solid brush `pattern` stays empty. Otherwise the caller has to hold it for as long
      // as the brush is in use.
      if (kind == Solid) return Brush::Device(target.so(), colour);
      *pattern = std::make_unique<Bitmap>(8, 8, target.format().bmf, target.format().code == 3 ? rgb555_ : nullptr);
      // Bit 7 of a row byte is the leftmost pixel. A mono brush is expanded to its two colours
      // here, so the renderer gets an ordinary pattern of the target's format.
      for (LONG y = 0; y < 8; ++y)
        for (LONG x = 0; x < 8; ++x)
          (*pattern)->set(x, y,
                          kind == Colour                          ? pixels[std::size_t(y * 8 + x)]
                          : (rows[std::size_t(y)] >> (7 - x)) & 1 ? fg
                                                                  : bg);
      return Brush::Pattern(target.so(), (*pattern)->so());
    }
  };

  static ChipRig* rig_;
  static gdi::Engine* gdi_;
  static RingWriter* ring_;
  static HPALETTE rgb555_;
  std::uint64_t faults_ = 0;
};
ChipRig* EngineDiff::rig_ = nullptr;
gdi::Engine* EngineDiff::gdi_ = nullptr;
RingWriter* EngineDiff::ring_ = nullptr;
HPALETTE EngineDiff::rgb555_ = nullptr;

// ------------------------------------------------------------------------------------------------
// Fills and copies

// Every ROP3 code on every format with solid, 1-bpp and colour brushes, each code at its own place and
// brush origin (the rectangles overlap, so destinations differ from code to code): a fill for the codes
// without a source, a copy from another surface for the others. In the frame buffer (drawn row by row in
// place) and in the AGP window (drawn in blocks through the card address space).
TEST_F(EngineDiff, EveryRop3OnEveryFormatBrushAndOrigin) {
  ASSERT_EQ(rig().chip().preset().caps[2] & 0x8, 0u) << "this chip keeps 1-bpp brush rows leftmost in bit 7";
  const CardMemory agp = rig().agp();
  ASSERT_TRUE(agp);
  // The null pointer stands for the frame buffer, as in Pair's constructor.
  for (const CardMemory* memory : {static_cast<const CardMemory*>(nullptr), &agp})
    for (const Format& f : kFormats)
      for (auto kind : {BrushSpec::Solid, BrushSpec::Mono, BrushSpec::Colour}) {
        SCOPED_TRACE(::testing::Message() << f.name << " brush " << int(kind) << (memory ? " in the AGP window" : ""));
        // In the AGP window the destination starts at 0 and the source at 0x8000. The largest
        // surface, 70 rows of 320 bytes, takes 22,400 bytes and ends before 32,768.
        Pair dst(f, 70, 70, memory ? 0 : kSurfaceA, 11 + kind, memory),
            src(f, 70, 70, memory ? 0x8000 : kSurfaceB, 17 + kind, memory);
        const BrushSpec b = BrushSpec::Make(kind, 5 + kind, dst.mask());
        std::unique_ptr<Bitmap> pattern;
        Brush rb = b.renderer(dst, &pattern);
        ASSERT_NE(rb.get(), nullptr) << gdi_->last_refusal();
        // The 256 packets go out as one stream. With a 32-bit colour brush a copy takes 72 dwords,
        // so the whole stays under 74 KB in a ring of 256 KB.
        std::vector<std::uint32_t> stream;
        for (std::uint32_t rop = 0; rop < 256; ++rop) {
          // Squares of 6 x 6 on a grid of 4 share two rows or columns with their neighbours, so
          // both sides must run the codes in the same order. 0xCC lands at (48, 48) with brush
          // origin (4, 1). The last square ends at 66 and its source at (67, 68), inside the 70 x
          // 70 surfaces.
          const LONG x = LONG(rop % 16) * 4, y = LONG(rop / 16) * 4;
          POINTL org{LONG(rop % 8), LONG((rop / 8) % 8)};
          const bool copy = hw::Rop3(std::uint8_t(rop)).reads_source();
          auto bd = b.dwords(f, org);
          const std::size_t head = stream.size();
          // Holds the header's place. The payload length is known only once brush and points are
          // in, and is filled in below; a solid fill comes to 5.
          stream.push_back(0);
          stream.push_back(
              Control(f.code, std::uint8_t(rop), b.engine_kind(), ctl::kDestination | (copy ? ctl::kSource : 0)));
          if (copy) stream.push_back(src.po());
          stream.push_back(dst.po());
          stream.insert(stream.end(), bd.begin(), bd.end());
          if (copy) stream.push_back(YX(x + 1, y + 2));
          stream.push_back(YX(x, y));
          stream.push_back(YX(6, 6));
          stream[head] = Command(copy ? op::kCopy : op::kFill, std::uint32_t(stream.size() - head - 1));
          RECTL r{x, y, x + 6, y + 6};
          POINTL from{x + 1, y + 2};
          // The factor 0x101 puts the ROP3 into both bytes of the ROP4 that the call takes: 0xCC
          // becomes 0xCCCC.
          ASSERT_TRUE(EngBitBlt(dst.so(), copy ? src.so() : nullptr, nullptr, nullptr, nullptr, &r,
                                copy ? &from : nullptr, nullptr, rb.get(), &org, rop * 0x101))
              << gdi_->last_refusal();
        }
        Submit(stream);
        EXPECT_TRUE(dst.same());
      }
  EXPECT_EQ(NewFaults(), 0u);
}

// Copies inside one surface in the four overlap directions (and from another surface), with source,
// source-and-destination and pattern ROPs, under a clip pair.
TEST_F(EngineDiff, CopiesBehaveAsMemmoveInEveryOverlapDirection) {
  // `shift` is destination minus source. {5, 3} copies from (5, 5) to (10, 8), where a plain scan
  // from the top left would read pixels it had already overwritten.
  struct Case {
    POINTL shift;
    std::uint8_t rop;
    bool other;  // from another surface
  } cases[] = {{{5, 3}, 0xCC, false}, {{-5, 3}, 0xCC, false}, {{5, -3}, 0x66, false}, {{-5, -3}, 0x66, false},
               {{0, 1}, 0xCC, false}, {{1, 0}, 0xB8, false},  {{-7, 0}, 0x5A, false}, {{3, 2}, 0xCA, true}};
  for (const Format& f : kFormats)
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " shift " << c.shift.x << "," << c.shift.y << " rop "
                                        << int(c.rop));
      Pair dst(f, 64, 48, kSurfaceA, 21), other(f, 64, 48, kSurfaceB, 22);
      Pair& src = c.other ? other : dst;
      const BrushSpec b = BrushSpec::Make(BrushSpec::Colour, 3, dst.mask());
      std::unique_ptr<Bitmap> pattern;
      Brush rb = b.renderer(dst, &pattern);
      POINTL org{3, 5};
      const RECTL r{10, 8, 50, 38};
      // Takes two columns off the left of the rectangle, three off the right and one row off the
      // top. Its bottom, 40, lies below the rectangle's 38 and cuts nothing.
      const RECTL clip{12, 9, 47, 40};
      POINTL from{r.left - c.shift.x, r.top - c.shift.y};
      // Only a ROP that reads the pattern gets brush dwords. For the others the control word says
      // kind 0xF and the points follow the clip directly. 0x5A reads no source, yet its packet
      // still carries the source word and point, because the control word announces a source.
      std::vector<std::uint32_t> bd = hw::Rop3(c.rop).reads_pattern() ? b.dwords(f, org) : std::vector<std::uint32_t>{};
      std::vector<std::uint32_t> s = {Command(op::kCopy, 0),
                                      Control(f.code, c.rop, hw::Rop3(c.rop).reads_pattern() ? b.engine_kind() : 0xF,
                                              ctl::kSource | ctl::kDestination | ctl::kClip),
                                      src.po(),
                                      dst.po(),
                                      XY(clip.left, clip.top),
                                      XY(clip.right, clip.bottom)};
      s.insert(s.end(), bd.begin(), bd.end());
      // Points and sizes are packed with YX, clip corners with XY, so the two helpers cannot stand
      // in for each other.
      s.insert(s.end(), {YX(from.x, from.y), YX(r.left, r.top), YX(r.right - r.left, r.bottom - r.top)});
      s[0] = Command(op::kCopy, std::uint32_t(s.size() - 1));
      Submit(s);
      Clip cl = Clip::FromRegion(Region(clip));
      RECTL target = r;
      ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, cl.get(), nullptr, &target, &from, nullptr, rb.get(), &org,
                            c.rop * 0x101u))
          << gdi_->last_refusal();
      EXPECT_TRUE(dst.same());
    }
  EXPECT_EQ(NewFaults(), 0u);
}

// Copies taller than the engine's bands of rows stay memmove, up and down, plain and with a ROP.
TEST_F(EngineDiff, TallOverlappingCopiesStayMemmove) {
  const Format& f = F(6);
  for (LONG shift : {7, -7, 300, -300})
    for (std::uint8_t rop : {std::uint8_t(0xCC), std::uint8_t(0x66)}) {
      SCOPED_TRACE(::testing::Message() << "shift " << shift << " rop " << int(rop));
      Pair dst(f, 20, 700, kSurfaceA, 27);
      // The rectangle is 380 rows tall, so it still overlaps its source at a shift of 300: rows
      // 310 to 690 are read from 10 to 390, and for -300 rows 3 to 383 from 303 to 683.
      const RECTL r{2, shift > 0 ? 310 : 3, 18, shift > 0 ? 690 : 383};
      // The source also lies one column to the right, so the order within a row matters as well as
      // the order of the rows.
      POINTL from{r.left + 1, r.top - shift};
      Submit({Command(op::kCopy, 6), Control(f.code, rop, 0xF, ctl::kSource | ctl::kDestination), dst.po(), dst.po(),
              YX(from.x, from.y), YX(r.left, r.top), YX(r.right - r.left, r.bottom - r.top)});
      RECTL target = r;
      ASSERT_TRUE(EngBitBlt(dst.so(), dst.so(), nullptr, nullptr, nullptr, &target, &from, nullptr, nullptr, nullptr,
                            rop * 0x101u));
      EXPECT_TRUE(dst.same());
    }
  EXPECT_EQ(NewFaults(), 0u);
}

// Copies of whole rows (the row's bytes fill the pitch, so the rectangle is one run of memory) stay
// memmove up and down by a row, by many rows and in place, and from another surface.
TEST_F(EngineDiff, WholeRowCopiesStayMemmove) {
  struct Case {
    LONG shift;  // rows, down when positive
    bool other;
  } cases[] = {{1, false}, {-1, false}, {9, false}, {-9, false}, {0, false}, {5, true}};
  for (const Format& f : kFormats)
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " shift " << c.shift << (c.other ? " from another surface" : ""));
      const LONG w = 64;  // 64 pixels fill the pitch at every depth
      Pair dst(f, w, 40, kSurfaceA, 31), other(f, w, 40, kSurfaceB, 32);
      // A pitch wider than the row would leave gaps between the rows, and the copy would no longer
      // be one run of memory.
      ASSERT_EQ(dst.pitch(), std::uint32_t(w) * f.bpp);
      Pair& src = c.other ? other : dst;
      // 18 rows, placed so that the source stays inside the 40: a shift of 9 reads rows 3 to 21, a
      // shift of -9 rows 21 to 39.
      const RECTL r{0, 12, w, 30};
      POINTL from{0, r.top - c.shift};
      Submit({Command(op::kCopy, 6), Control(f.code, 0xCC, 0xF, ctl::kSource | ctl::kDestination), src.po(), dst.po(),
              YX(from.x, from.y), YX(r.left, r.top), YX(r.right - r.left, r.bottom - r.top)});
      RECTL target = r;
      ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &target, &from, nullptr, nullptr, nullptr,
                            0xCCCC));
      EXPECT_TRUE(dst.same());
    }
  EXPECT_EQ(NewFaults(), 0u);
}

// ------------------------------------------------------------------------------------------------
// Host data

// Colour rows at each depth, 8-bit indices through the colour table, and 1-bpp data expanded opaque
// from an unaligned source x (the clip pair hides the alignment overhang).
TEST_F(EngineDiff, HostDataAtEachDepthIndicesAndMonoExpansion) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::mt19937 rnd(7);
    // Colour: a 13 x 9 bitmap of the destination's format, ROP 0x66 (source XOR destination).
    {
      Pair dst(f, 40, 30, kSurfaceA, 31);
      Bitmap src(13, 9, f.bmf, f.code == 3 ? rgb555_ : nullptr);
      // The rows follow each other without padding, and only the end of the data is filled up to a
      // whole dword. 13 x 9 pixels at 8 bpp are 117 bytes, sent as 120, or 30 dwords.
      std::vector<std::uint8_t> bytes;
      for (LONG y = 0; y < 9; ++y)
        for (LONG x = 0; x < 13; ++x) {
          src.set(x, y, rnd());
          for (unsigned k = 0; k < f.bpp; ++k) bytes.push_back(std::uint8_t(src.get(x, y) >> (8 * k)));
        }
      while (bytes.size() % 4) bytes.push_back(0);
      // The two zeros after the destination word stand where the 1-bpp packet further down carries
      // foreground and background; colour data needs neither.
      std::vector<std::uint32_t> s = {
          0,         Control(f.code, 0x66, 0xF, ctl::kDestination | 3u << ctl::kSourceShift | 4u << ctl::kPackingShift),
          dst.po(),  0,
          0,         XY(-3, 4),
          XY(13, 9), std::uint32_t(bytes.size() / 4)};
      for (std::size_t i = 0; i < bytes.size(); i += 4)
        s.push_back(std::uint32_t(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24));
      s[0] = Command(op::kHostData, std::uint32_t(s.size() - 1));
      Submit(s);
      RECTL clipped{0, 4, 10, 13};  // x -3 .. 10, clipped at the left edge
      POINTL at{3, 0};
      ASSERT_TRUE(
          EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &clipped, &at, nullptr, nullptr, nullptr, 0x6666));
      EXPECT_TRUE(dst.same()) << "colour";
    }
    // 8-bit indices through the colour table (loaded by 0x2C), ROP 0xCC.
    {
      Pair dst(f, 40, 30, kSurfaceA, 32);
      Bitmap src(11, 7, BMF_8BPP);
      std::vector<ULONG> table(256);
      for (auto& t : table) t = rnd() & dst.mask();
      // The payload is one leading dword and 256 entries, hence 257. The entries were cut to the
      // destination's depth, since an index turns straight into a destination pixel.
      std::vector<std::uint32_t> s = {Command(op::kColourTable, 257), 2};
      s.insert(s.end(), table.begin(), table.end());
      std::vector<std::uint8_t> bytes;
      for (LONG y = 0; y < 7; ++y)
        for (LONG x = 0; x < 11; ++x) {
          src.set(x, y, rnd() & 0xFF);
          bytes.push_back(std::uint8_t(src.get(x, y)));
        }
      while (bytes.size() % 4) bytes.push_back(0);
      // The table's packet is already in the stream, so the length of this one counts from `head`
      // and not from the start.
      const std::size_t head = s.size();
      s.insert(s.end(),
               {0, Control(f.code, 0xCC, 0xF, ctl::kDestination | 1u << ctl::kSourceShift | 0xCu << ctl::kPackingShift),
                dst.po(), 0, 0, XY(20, 3), XY(11, 7), std::uint32_t(bytes.size() / 4)});
      for (std::size_t i = 0; i < bytes.size(); i += 4)
        s.push_back(std::uint32_t(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24));
      s[head] = Command(op::kHostData, std::uint32_t(s.size() - head - 1));
      Submit(s);
      // The renderer gets the same table as a colour translation, so both sides look up index by
      // index.
      gdi::Xlate xl = gdi::Xlate::Table(table);
      RECTL r{20, 3, 31, 10};
      POINTL at{0, 0};
      ASSERT_TRUE(
          EngBitBlt(dst.so(), src.so(), nullptr, nullptr, xl.get(), &r, &at, nullptr, nullptr, nullptr, 0xCCCC));
      EXPECT_TRUE(dst.same()) << "indices";
    }
    // 1 bpp from source x 5 (aligned down to 0, the destination moved left by 5 and the clip pair
    // hiding the 5 columns), opaque, ROP 0xCC, as a bit stream of whole dwords per row.
    {
      Pair dst(f, 80, 30, kSurfaceA, 33);
      Bitmap src(64, 10, BMF_1BPP);
      for (LONG y = 0; y < 10; ++y)
        for (LONG x = 0; x < 64; ++x) src.set(x, y, rnd() & 1);
      const std::uint32_t fg = rnd() & dst.mask(), bg = rnd() & dst.mask();
      const LONG sx = 5, w = 40, dx = 17, dy = 6, h = 10;
      // The aligned start is 17 - 5 = 12, and a row takes (45 + 31) / 32 = 2 dwords, 64 pixels, of
      // which the clip pair shows columns 17 to 56.
      const LONG aligned = dx - sx, w32 = (sx + w + 31) / 32;
      std::vector<std::uint32_t> s = {
          0,
          Control(f.code, 0xCC, 0xF, ctl::kDestination | ctl::kClip | 3u << ctl::kPackingShift),
          dst.po(),
          XY(dx, dy),
          XY(dx + w, dy + h),
          fg,
          bg,
          XY(aligned, dy),
          XY(w32 * 32, h),
          std::uint32_t(w32 * h)};
      for (LONG y = 0; y < h; ++y)
        for (LONG k = 0; k < w32; ++k) {
          std::uint32_t word = 0;
          // Dwords come straight from the bitmap's scan lines, so the stream keeps the bitmap's
          // bit order, with the leftmost pixel in bit 7 of the first byte.
          std::memcpy(&word, static_cast<BYTE*>(src.so()->pvScan0) + y * src.so()->lDelta + 4 * k, 4);
          s.push_back(word);
        }
      s[0] = Command(op::kHostData, std::uint32_t(s.size() - 1));
      Submit(s);
      // Bit 0 selects the first entry, the background, so the order here is the reverse of the
      // packet's, which names the foreground first.
      gdi::Xlate xl = gdi::Xlate::Table({bg, fg});
      RECTL r{dx, dy, dx + w, dy + h};
      POINTL at{sx, 0};
      ASSERT_TRUE(
          EngBitBlt(dst.so(), src.so(), nullptr, nullptr, xl.get(), &r, &at, nullptr, nullptr, nullptr, 0xCCCC));
      EXPECT_TRUE(dst.same()) << "mono expansion";
    }
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// Glyphs: the set-up packet, a scissor per clip rectangle, and one 0x19 packet per glyph, as a bit
// stream (trimmed width) or byte rows (width rounded to 8), under trivial, rectangle and complex clips;
// against EngTextOut with a font of the same glyphs.
TEST_F(EngineDiff, GlyphsAsBitStreamAndByteRowsUnderEachClip) {
  std::mt19937 rnd(9);
  std::vector<std::pair<WCHAR, gdi::GlyphImage>> glyphs;
  for (WCHAR ch : {u'a', u'b', u'c', u'd'}) {
    gdi::GlyphImage g;
    // Widths run from 3 to 13 and heights from 4 to 12, so that bit streams and byte rows differ
    // for most widths. The braces also fix the order of the two random draws, left to right.
    g.size = {LONG(3 + rnd() % 11), LONG(4 + rnd() % 9)};
    // The negative height places the glyph so that its last row lies just above the string's y.
    g.origin = {LONG(rnd() % 3), -g.size.cy};
    g.advance = g.size.cx + 1;
    // Coverage is either 0 or 15 and nothing between, because the 1-bpp data sent to the chip
    // cannot carry a partial value.
    for (LONG i = 0; i < g.size.cx * g.size.cy; ++i) g.bits.push_back(BYTE(rnd() % 3 == 0 ? 0 : 15));
    glyphs.emplace_back(ch, g);
  }
  auto font = gdi::Font::FromImages(glyphs, 14, 3, false, false);
  const std::u16string text = u"abcdbadc";
  // The first glyph starts left of the surface, so the packets also carry negative positions.
  const POINTL origin{-4, 20};

  struct ClipCase {
    const char* what;
    std::vector<RECTL> rects;  // empty: trivial
  } clips[] = {{"trivial", {}},
               {"rectangle", {{6, 9, 40, 18}}},
               {"complex", {{0, 5, 20, 12}, {25, 14, 44, 30}, {10, 16, 22, 24}}}};
  for (const Format& f : {F(4), F(6), F(2)})
    for (bool stream : {true, false})
      for (const ClipCase& cc : clips) {
        SCOPED_TRACE(::testing::Message() << f.name << (stream ? " bit stream " : " byte rows ") << cc.what);
        Pair dst(f, 64, 32, kSurfaceA, 41);
        const std::uint32_t fg = rnd() & dst.mask();
        // The renderer.
        gdi::String str(*font, text, origin);
        Brush fore = Brush::Device(dst.so(), fg);
        std::optional<Clip> clip;
        if (!cc.rects.empty()) clip.emplace(Clip::FromRegion(Region::FromRects(cc.rects)));
        // No opaque rectangle is passed, so the pixels under a glyph's zero bits must keep their
        // old value on both sides.
        ASSERT_TRUE(EngTextOut(dst.so(), str.get(), font->object(), clip ? clip->get() : nullptr, nullptr, nullptr,
                               fore.get(), nullptr, nullptr, R2_COPYPEN | R2_COPYPEN << 8))
            << gdi_->last_refusal();
        // The packets: glyph rectangles from the string's positions.
        std::vector<std::uint32_t> s = {Command(op::kHostData, 9),
                                        Control(f.code, 0xCC, 0xF,
                                                ctl::kDestination | ctl::kClip | 1u << ctl::kSourceShift |
                                                    (stream ? 3u : 4u) << ctl::kPackingShift),
                                        dst.po(),
                                        0,
                                        reg::kFullScissor,
                                        fg,
                                        0,
                                        0,
                                        0,
                                        0};
        // A trivial clip still sends one scissor, the whole surface, so that the scissor of the
        // round before does not stay in force. The set-up packet brings no data itself; it leaves
        // format, ROP and colour for the glyph packets.
        std::vector<RECTL> scissors = cc.rects.empty() ? std::vector<RECTL>{{0, 0, 64, 32}} : cc.rects;
        for (const RECTL& sc : scissors) {
          s.insert(s.end(), {Command(op::kScissor, 2), XY(sc.left, sc.top), XY(sc.right, sc.bottom)});
          // The whole string is sent again for each scissor, so the pen goes back to its start.
          LONG pen = origin.x;
          for (char16_t ch : text) {
            const gdi::GlyphImage& g = glyphs[std::size_t(ch - u'a')].second;
            const LONG x = pen + g.origin.x, y = origin.y + g.origin.y;
            pen += g.advance;
            // A glyph of 11 x 9 is 99 bits as a stream, 16 bytes once filled up to dwords. As byte
            // rows it is 16 wide and takes 18 bytes, filled up to 20; the added columns hold zero
            // bits and draw nothing.
            const LONG w = stream ? g.size.cx : (g.size.cx + 7) & ~7;
            std::vector<std::uint8_t> bits((std::size_t(w) * std::size_t(g.size.cy) + 7) / 8);
            for (LONG yy = 0; yy < g.size.cy; ++yy)
              for (LONG xx = 0; xx < g.size.cx; ++xx)
                if (g.bits[std::size_t(yy * g.size.cx + xx)]) {
                  // The index runs on across rows, so in a bit stream a row may begin inside a
                  // byte. Within a byte the leftmost pixel takes the highest bit.
                  const std::size_t bit = std::size_t(yy * w + xx);
                  bits[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
                }
            while (bits.size() % 4) bits.push_back(0);
            // Two dwords more than the data, for position and size.
            s.push_back(Command(op::kHostDataMore, std::uint32_t(bits.size() / 4 + 2)));
            s.push_back(XY(x, y));
            s.push_back(XY(w, g.size.cy));
            for (std::size_t i = 0; i < bits.size(); i += 4)
              s.push_back(std::uint32_t(bits[i] | bits[i + 1] << 8 | bits[i + 2] << 16 | bits[i + 3] << 24));
          }
        }
        Submit(s);
        EXPECT_TRUE(dst.same());
      }
  EXPECT_EQ(NewFaults(), 0u);
}

// ------------------------------------------------------------------------------------------------
// Colour key, lines, spans

TEST_F(EngineDiff, ColourKeyedCopyLeavesTheKeyOut) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Pair dst(f, 48, 32, kSurfaceA, 51), src(f, 48, 32, kSurfaceB, 52);
    // Taken from the source itself, then spread by the loop below over every fourth pixel of a
    // row, displaced from row to row, so kept and skipped pixels alternate closely.
    const std::uint32_t key = src.chip(3, 3);
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 48; ++x)
        if ((x * 7 + y * 3) % 4 == 0) src.set(x, y, key);
    // The compare mask covers the whole depth of the pixel, so a pixel must match the key in all
    // its bits to be left out. It has to be in place before the copy runs.
    Submit({reg::kColourCompareMask, src.mask()});
    // The clip cuts the last two columns, 38 and 39. The source rectangle below has the
    // destination's size, 34 x 23, so the renderer's call does not stretch.
    const RECTL d{6, 4, 40, 27}, clip{0, 0, 38, 30};
    Submit({Command(op::kKeyedCopy, 11), Control(f.code, 0xCC, 0xF, ctl::kSource | ctl::kDestination | ctl::kClip),
            src.po(), dst.po(), XY(clip.left, clip.top), XY(clip.right, clip.bottom), 0x1000004, key, 0, YX(2, 3),
            YX(d.left, d.top), YX(d.right - d.left, d.bottom - d.top)});
    Clip cl = Clip::FromRegion(Region(clip));
    RECTL dr = d, sr{2, 3, 2 + d.right - d.left, 3 + d.bottom - d.top};
    ASSERT_TRUE(EngTransparentBlt(dst.so(), src.so(), cl.get(), nullptr, &dr, &sr, key, 0)) << gdi_->last_refusal();
    EXPECT_TRUE(dst.same());
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// An XOR polyline (each vertex toggled once) and independent segments, every slope and direction.
TEST_F(EngineDiff, XorPolylinesAndSegmentsLightTheRenderersPixels) {
  // The 14 points give level, upright, steep and shallow lines in both directions, and one line of
  // no length, from (30, 2) to itself.
  const std::vector<POINTL> points = {{3, 3},  {40, 3},  {40, 30}, {5, 28}, {20, 10}, {21, 29}, {34, 8},
                                      {3, 20}, {44, 21}, {30, 2},  {30, 2}, {12, 31}, {45, 4},  {46, 31}};
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Pair dst(f, 48, 34, kSurfaceA, 61);
    // With XOR a pixel drawn twice goes back to its old value, so a vertex lit by both of its
    // lines shows up, which a plain pen would hide.
    const std::uint32_t colour = 0x5A5A5A5A & dst.mask();
    const RECTL clip{1, 1, 47, 33};
    std::vector<std::uint32_t> s = {0,
                                    Control(f.code, 0x5A, 0xD, ctl::kDestination | ctl::kClip),
                                    dst.po(),
                                    XY(clip.left, clip.top),
                                    XY(clip.right, clip.bottom),
                                    colour};
    for (const POINTL& p : points) s.push_back(XY(p.x, p.y));
    s[0] = Command(op::kPolyline, std::uint32_t(s.size() - 1));
    // Segment pairs continuing the polyline's state: the same points, reversed, pair by pair.
    std::vector<std::uint32_t> seg;
    // The points are taken two by two, which gives seven segments, and each runs from its second
    // point to its first. The packet has no control word, clip or colour and draws with those of
    // the polyline before it.
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
      seg.insert(seg.end(), {XY(points[i + 1].x, points[i + 1].y), XY(points[i].x, points[i].y)});
    s.push_back(Command(op::kSegments, std::uint32_t(seg.size())));
    s.insert(s.end(), seg.begin(), seg.end());
    Submit(s);

    Brush pen = Brush::Device(dst.so(), colour);
    Clip cl = Clip::FromRegion(Region(clip));
    gdi::Path path = gdi::Path::Polygon(points, false);
    LINEATTRS la{};
    ASSERT_TRUE(
        EngStrokePath(dst.so(), path.get(), cl.get(), nullptr, pen.get(), nullptr, &la, R2_XORPEN | R2_XORPEN << 8))
        << gdi_->last_refusal();
    // Draws the segments in the packet's own direction. A line leaves out its end point, so the
    // direction decides which of the two ends is lit.
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
      ASSERT_TRUE(EngLineTo(dst.so(), cl.get(), pen.get(), points[i + 1].x, points[i + 1].y, points[i].x, points[i].y,
                            nullptr, R2_XORPEN | R2_XORPEN << 8));
    EXPECT_TRUE(dst.same());
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// Spans [x start, x end) of a span fill and its continuations with a pattern brush; a scissor left by
// clipped text does not cut them.
TEST_F(EngineDiff, SpansFillTheirRowsWithTheBrush) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Pair dst(f, 48, 32, kSurfaceA, 71);
    const BrushSpec b = BrushSpec::Make(BrushSpec::Mono, 8, dst.mask());
    std::unique_ptr<Bitmap> pattern;
    Brush rb = b.renderer(dst, &pattern);
    POINTL org{2, 7};
    Submit({Command(op::kScissor, 2), XY(0, 0), XY(4, 4)});  // what clipped text leaves behind
    // Row, start and end, with the end left out: {5, 10, 11} is a single pixel and {4, 0, 48} a
    // whole row.
    const std::vector<std::array<LONG, 3>> spans = {{3, 5, 40}, {4, 0, 48}, {5, 10, 11}, {9, 30, 45}, {31, 1, 47}};
    // The control word has no clip flag, which is what keeps the 4 x 4 scissor out of the fill;
    // the spans reach far beyond it.
    std::vector<std::uint32_t> s = {0, Control(f.code, 0x5A, b.engine_kind(), ctl::kDestination), dst.po()};
    auto bd = b.dwords(f, org);
    s.insert(s.end(), bd.begin(), bd.end());
    // The opening packet carries the first span behind its brush: a height of 1 in the upper half
    // above the row number, then start and end.
    s.insert(s.end(), {1, 1, std::uint32_t(spans[0][0]) | 0x10000, XY(spans[0][1], spans[0][2])});
    s[0] = Command(op::kSpans, std::uint32_t(s.size() - 1));
    // A continuation holds nothing but its row and ends; the ROP, the brush and its origin remain
    // those of the opening packet.
    for (std::size_t i = 1; i < spans.size(); ++i)
      s.insert(s.end(),
               {Command(op::kSpanMore, 2), std::uint32_t(spans[i][0]) | 0x10000, XY(spans[i][1], spans[i][2])});
    Submit(s);
    // A span is a rectangle one row high. The brush origin stays the same throughout, because the
    // pattern is aligned to the surface and not to the start of a span.
    for (const auto& sp : spans) {
      RECTL r{sp[1], sp[0], sp[2], sp[0] + 1};
      ASSERT_TRUE(
          EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, rb.get(), &org, 0x5A5A));
    }
    EXPECT_TRUE(dst.same());
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// Negative coordinates are clipped, never wrapped: fills, copies and host data reaching past the top
// and the left edges.
TEST_F(EngineDiff, NegativeCoordinatesAreClippedNotWrapped) {
  const Format& f = F(6);
  Pair dst(f, 40, 30, kSurfaceA, 81);
  // Fill and copy share one stream, and the copy's clipped source lies inside the corner just
  // filled, so it must read what the fill wrote.
  Submit({Command(op::kFill, 5), Control(f.code, 0xF0, 0xD, ctl::kDestination), dst.po(), 0x123456, YX(-10, -4),
          YX(25, 12), Command(op::kCopy, 6), Control(f.code, 0xCC, 0xF, ctl::kSource | ctl::kDestination), dst.po(),
          dst.po(), YX(-3, -2), YX(20, 15), YX(12, 8)});
  Brush b = Brush::Device(dst.so(), 0x123456);
  // The fill runs from -10 to 15 across and from -4 to 8 down; what is left of it after clipping
  // starts at (0, 0).
  RECTL r{0, 0, 15, 8};
  ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0));
  // The source starts at (-3, -2), so three columns and two rows drop out: the destination starts
  // at (23, 17) instead of (20, 15) and is 9 x 6 instead of 12 x 8.
  RECTL c{23, 17, 32, 23};
  POINTL from{0, 0};
  ASSERT_TRUE(EngBitBlt(dst.so(), dst.so(), nullptr, nullptr, nullptr, &c, &from, nullptr, nullptr, nullptr, 0xCCCC));
  EXPECT_TRUE(dst.same());
  // Nothing was written beyond the surface's rows either: the row above the surface is untouched.
  EXPECT_EQ(NewFaults(), 0u);
}

// ------------------------------------------------------------------------------------------------
// The 3D subset

// Register writes {first, values...} as one packet.
void Regs(std::vector<std::uint32_t>& s, std::uint32_t first, std::initializer_list<std::uint32_t> values) {
  // The count is taken from the list, and the values go to consecutive registers from `first` on,
  // so the order of a caller's list is the order of the registers.
  s.push_back(Registers(first, std::uint32_t(values.size())));
  s.insert(s.end(), values.begin(), values.end());
}

// The pitch is in pixels here but in bytes in Texture3d. Callers therefore divide a Pair's pitch
// by its bpp for the target and not for the texture.
struct Target3d {
  std::uint8_t format;
  std::uint32_t card, pitch_px, w, h;
};
struct Texture3d {
  std::uint8_t format;
  std::uint32_t card, pitch, w, h;
};
// The state of a textured draw: target, texture, full scissor, the blend.
std::vector<std::uint32_t> Setup3d(const Target3d& t, const Texture3d& x, std::uint32_t blend, bool constant,
                                   std::uint32_t alpha, std::uint32_t function) {
  std::vector<std::uint32_t> s;
  // Five registers in a row: blend, format with the constant-alpha switch, address, size and
  // pitch. The size is stored less one with the height in the upper half, so 40 x 40 becomes
  // 0x00270027.
  Regs(s, reg::k3dBlend,
       {blend, std::uint32_t(t.format) << 10 | (constant ? reg::k3dConstantAlphaOn : 0), t.card,
        (t.h - 1) << 16 | (t.w - 1), t.pitch_px});
  Regs(s, reg::k3dTextureFormat, {x.format | 0xC0u, x.card});
  // Written even when the switch above is off, so no alpha from an earlier draw remains. The value
  // sits in the top byte.
  Regs(s, reg::k3dConstantAlpha, {alpha << 24});
  // Wide enough for most of the targets here. A draw that needs more writes the register again
  // after this call and before its primitive.
  Regs(s, reg::k3dScissorTopLeft, {0, 0x7FE07FE});
  // The texture's size is stored less one as well, 24 x 16 as 0x000F0017, and its pitch as bytes
  // less 32.
  Regs(s, reg::k3dTextureSize, {(x.h - 1) << 16 | (x.w - 1), x.pitch - 32});
  Regs(s, reg::k3dBlendFunction, {function});
  return s;
}
// A rectangle primitive: (right, top), (left, top), (left, bottom) with their texels.
void Quad(std::vector<std::uint32_t>& s, std::uint8_t opcode, float l, float t, float r, float b,
          std::array<std::array<float, 2>, 3> texels, bool six = false) {
  // Three corners describe the rectangle and the fourth follows from them. `texels` must come in
  // the same order, right top first.
  const float xy[3][2] = {{r, t}, {l, t}, {l, b}};
  // The length has to match what is pushed below: 1 + 3 x 4 = 13 dwords, or 1 + 3 x 6 = 19. The
  // other opcodes have a second leading dword and a fixed 14, so `six` may be used with kDrawAlpha
  // only.
  if (opcode == op::kDrawAlpha) {
    s.push_back(Command(opcode, six ? 19 : 13));
  } else {
    s.push_back(Command(opcode, 14));
    s.push_back(opcode == op::kDrawQuad ? 0 : 0x80);
  }
  s.push_back(0x30138);
  for (int k = 0; k < 3; ++k) {
    s.insert(s.end(), {FloatBits(xy[k][0]), FloatBits(xy[k][1]), FloatBits(texels[std::size_t(k)][0]),
                       FloatBits(texels[std::size_t(k)][1])});
    // The longer vertex repeats its screen position behind the texel.
    if (six) s.insert(s.end(), {FloatBits(xy[k][0]), FloatBits(xy[k][1])});
  }
}

// The rotation quads: destination pixel (left + j, top + i) of a W x H destination takes source
// (xs + i, ys + W - 1 - j) at 90 degrees, (xs + W - 1 - j, ys + H - 1 - i) at 180 and
// (xs + H - 1 - i, ys + j) at 270; the corners carry the texels the mapping gives them.
TEST_F(EngineDiff, RotationQuadsTakeTheTexelOfTheirPixelMapping) {
  for (const Format& f : {F(4), F(6), F(3)})
    for (int rot : {90, 180, 270}) {
      SCOPED_TRACE(::testing::Message() << f.name << " " << rot);
      Pair src(f, 24, 16, kSurfaceB, 91), dst(f, 40, 40, kSurfaceA, 92);
      const LONG xs = 3, ys = 2, sw = 14, sh = 9;  // the upright source rectangle
      // At 90 and 270 degrees the sides change places: the 14 x 9 source becomes a destination 9
      // wide and 14 high.
      const LONG W = rot == 180 ? sw : sh, H = rot == 180 ? sh : sw, left = 7, top = 5;
      std::array<std::array<float, 2>, 3> tx;
      const float X = float(xs), Y = float(ys);
      // The corners are texel edges, not centres. At 90 degrees the destination's top left corner
      // gets (3, 2 + 9), so its first pixel takes source pixel (3, 10), as the loop below works
      // out with ys + W - 1 - j for j = 0.
      if (rot == 90) tx = {{{X, Y}, {X, Y + float(W)}, {X + float(H), Y + float(W)}}};
      if (rot == 180) tx = {{{X, Y + float(H)}, {X + float(W), Y + float(H)}, {X + float(W), Y}}};
      if (rot == 270) tx = {{{X + float(H), Y + float(W)}, {X + float(H), Y}, {X, Y}}};
      auto s = Setup3d({f.code, dst.card(), dst.pitch() / f.bpp, 40, 40}, {f.code, src.card(), src.pitch(), 24, 16},
                       0x1010, false, 0, 0x2800);
      Quad(s, op::kDrawQuad, float(left), float(top), float(left + W), float(top + H), tx);
      Submit(s);
      // The expected picture is built pixel by pixel from the mapping, on the bitmap's side only.
      // Pixels around the quad keep their start values there, so a quad drawn too large fails too.
      for (LONG i = 0; i < H; ++i)
        for (LONG j = 0; j < W; ++j) {
          const LONG sx = rot == 90 ? xs + i : rot == 180 ? xs + W - 1 - j : xs + H - 1 - i;
          const LONG sy = rot == 90 ? ys + W - 1 - j : rot == 180 ? ys + H - 1 - i : ys + j;
          dst.bitmap().set(left + j, top + i, src.chip(sx, sy));
        }
      EXPECT_TRUE(dst.same());
    }
  EXPECT_EQ(NewFaults(), 0u);
}

// 1:1 and integer stretches against EngStretchBlt (COLORONCOLOR samples under each pixel's centre too);
// a right edge of 2048 written as 2047.9 still covers the last column.
TEST_F(EngineDiff, OneToOneAndIntegerStretchesEqualTheRenderers) {
  // The factors are 1, 2 and 3 in both directions, then 2 across and 4 down. With a whole factor n
  // a pixel centre falls at (k + 1/2) / n, which is never a texel edge, so no rounding tie can
  // part the two sides.
  struct Case {
    RECTL d, s;
    std::uint8_t opcode;
  } cases[] = {{{4, 3, 20, 13}, {2, 1, 18, 11}, op::kDrawQuad},
               {{0, 0, 32, 20}, {3, 4, 19, 14}, op::kDrawQuad},
               {{5, 2, 41, 11}, {0, 0, 12, 3}, op::kDraw},
               {{1, 1, 9, 33}, {6, 2, 10, 10}, op::kDrawAlpha}};
  for (const Format& f : {F(4), F(6)})
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " to " << c.d);
      Pair src(f, 24, 16, kSurfaceB, 101), dst(f, 48, 36, kSurfaceA, 102);
      auto s = Setup3d({f.code, dst.card(), dst.pitch() / f.bpp, 48, 36}, {f.code, src.card(), src.pitch(), 24, 16},
                       0x1010, false, 0, 0x2800);
      Quad(s, c.opcode, float(c.d.left), float(c.d.top), float(c.d.right), float(c.d.bottom),
           {{{float(c.s.right), float(c.s.top)},
             {float(c.s.left), float(c.s.top)},
             {float(c.s.left), float(c.s.bottom)}}});
      Submit(s);
      RECTL d = c.d, sr = c.s;
      ASSERT_TRUE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &sr, nullptr,
                                COLORONCOLOR));
      EXPECT_TRUE(dst.same());
    }
  // 2048 wide: the right vertex at 2047.9. (The scissor is inclusive: {0, 0x7FE07FE} would leave out
  // column 2047, so the whole range is 0x7FF07FF here.)
  const Format& f = F(6);
  // Eight texels are spread over 7.9 pixels. The last column's centre, 7.5 from the left, falls at
  // 7.5 x 8 / 7.9 = 7.59, still in texel 7, so a plain copy of the texture is expected.
  Pair src(f, 8, 2, kSurfaceB, 103), dst(f, 2048, 2, kSurfaceC, 104);
  auto s =
      Setup3d({f.code, dst.card(), 2048, 2048, 2}, {f.code, src.card(), src.pitch(), 8, 2}, 0x1010, false, 0, 0x2800);
  // Comes after Setup3d, whose scissor it replaces, and before the primitive that is drawn under
  // it.
  Regs(s, reg::k3dScissorTopLeft, {0, 0x7FF07FF});
  Quad(s, op::kDrawQuad, 2040, 0, std::bit_cast<float>(0x44FFFCCDu), 2, {{{8, 0}, {0, 0}, {0, 2}}});
  Submit(s);
  for (LONG y = 0; y < 2; ++y)
    for (LONG x = 0; x < 8; ++x) dst.bitmap().set(2040 + x, y, src.chip(x, y));
  EXPECT_TRUE(dst.same());
  EXPECT_EQ(NewFaults(), 0u);
}

// Constant alpha 0, 128 and 255, and per-pixel premultiplied alpha, on 8-8-8-8 and 5-6-5 targets, from
// sources of the target's format and from 8-8-8-8: against EngAlphaBlend.
TEST_F(EngineDiff, AlphaBlendsEqualTheRenderers) {
  struct Case {
    std::uint8_t dst, src;
    int alpha;  // -1: per pixel, premultiplied
  } cases[] = {{6, 6, 0},   {6, 6, 128}, {6, 6, 255}, {4, 4, 0}, {4, 4, 128},
               {4, 4, 255}, {4, 6, 77},  {6, 6, -1},  {4, 6, -1}};
  for (const Case& c : cases) {
    const Format &fd = F(c.dst), &fs = F(c.src);
    SCOPED_TRACE(::testing::Message() << fs.name << " onto " << fd.name << " alpha " << c.alpha);
    Pair src(fs, 24, 16, kSurfaceB, 111), dst(fd, 40, 30, kSurfaceA, 112);
    if (c.alpha < 0) {  // premultiplied: no channel above its pixel's alpha
      for (LONG y = 0; y < 16; ++y)
        for (LONG x = 0; x < 24; ++x) {
          const std::uint32_t v = src.chip(x, y), a = v >> 24;
          std::uint32_t out = a << 24;
          // A pixel 0x40FF2080 becomes 0x40402040: the channels above its alpha of 0x40 are cut
          // down to it, the smaller one stays.
          for (int k = 0; k < 3; ++k) out |= std::min((v >> (8 * k)) & 0xFF, a) << (8 * k);
          src.set(x, y, out);
        }
    }
    // Decides several settings that belong together: the blend, the constant-alpha switch, the
    // blend function and the longer vertices.
    const bool per_pixel = c.alpha < 0;
    auto s = Setup3d({fd.code, dst.card(), dst.pitch() / fd.bpp, 40, 30}, {fs.code, src.card(), src.pitch(), 24, 16},
                     per_pixel ? 0x1030 : 0x1010, !per_pixel, per_pixel ? 255 : std::uint32_t(c.alpha),
                     per_pixel ? reg::k3dPremultiplied : 0x2800);
    const RECTL d{6, 5, 26, 17}, sr{2, 3, 22, 15};
    Quad(s, op::kDrawAlpha, float(d.left), float(d.top), float(d.right), float(d.bottom),
         {{{float(sr.right), float(sr.top)}, {float(sr.left), float(sr.top)}, {float(sr.left), float(sr.bottom)}}},
         per_pixel);
    Submit(s);
    // With per-pixel alpha the constant is 255, which leaves the pixel's own alpha as the only
    // factor.
    BLENDOBJ bo{{AC_SRC_OVER, 0, BYTE(per_pixel ? 255 : c.alpha), BYTE(per_pixel ? AC_SRC_ALPHA : 0)}};
    RECTL dr = d, srr = sr;
    // For a constant alpha of 0 the call's result is not required to be true; the comparison that
    // follows applies all the same.
    ASSERT_TRUE(EngAlphaBlend(dst.so(), src.so(), nullptr, nullptr, &dr, &srr, &bo) || c.alpha == 0)
        << gdi_->last_refusal();
    EXPECT_TRUE(dst.same());
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// Anti-aliased text texels (foreground | alpha << 24) blend as (d (255 - a) + c a + R) / 255 per channel,
// R = 127 on an 8-bit channel; on 5-6-5 each field in place with half its step: 1020, 4080, 261120.
TEST_F(EngineDiff, TextTexelsBlendTheirForegroundByTheirAlpha) {
  for (const Format& fd : {F(6), F(4)}) {
    SCOPED_TRACE(fd.name);
    Pair tex(F(6), 16, 8, kSurfaceB, 121), dst(fd, 24, 16, kSurfaceA, 122);
    const std::uint32_t fg = 0x3C8AE1;
    const std::uint8_t alphas[16] = {0, 59, 73, 85, 96, 107, 117, 128, 138, 148, 159, 170, 182, 196, 213, 255};
    // Each alpha occurs once in a row of 16 and moves by one column from row to row, so it meets
    // eight different destination pixels.
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 16; ++x) tex.set(x, y, fg | std::uint32_t(alphas[(x + y) % 16]) << 24);
    auto s = Setup3d({fd.code, dst.card(), dst.pitch() / fd.bpp, 24, 16}, {6, tex.card(), tex.pitch(), 16, 8}, 0x1030,
                     false, 255, reg::k3dText);
    Quad(s, op::kDrawAlpha, 4, 3, 20, 11, {{{16, 0}, {0, 0}, {0, 8}}}, true);
    // The old pixels are saved before the stream runs, because the blend overwrites them and the
    // expected values are worked out from them.
    std::vector<std::uint32_t> before;
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 16; ++x) before.push_back(dst.chip(4 + x, 3 + y));
    Submit(s);
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 16; ++x) {
        const std::uint32_t t = tex.chip(x, y), a = t >> 24, d = before[std::size_t(y * 16 + x)];
        std::uint32_t want = 0;
        if (fd.code == 6) {
          for (int k = 0; k < 3; ++k) {
            const std::uint32_t dc = (d >> (8 * k)) & 0xFF, c = (t >> (8 * k)) & 0xFF;
            // For a destination of 100, a foreground of 225 and an alpha of 128 this is (12,700 +
            // 28,800 + 127) / 255 = 163. The 127 makes the division round to the nearest value.
            want |= ((dc * (255 - a) + c * a + 127) / 255) << (8 * k);
          }
          // The alpha channel follows the same rule with the texel's alpha as the source value,
          // hence a * a.
          want |= ((d >> 24) * (255 - a) + a * a + 127) / 255 << 24;
        } else {
          // Blue is moved up by 3 to the scale of the 8-bit foreground. One step of the field is
          // then 8, and half of it times 255 is 1020.
          const std::uint32_t b = ((d & 0x1F) << 3) * (255 - a) + (t & 0xFF) * a + 1020;
          // Green and red stay where they are in the pixel, and the foreground is shifted up to
          // them. Their steps are 32 and 2048, so half a step times 255 is 4080 and 261,120.
          const std::uint32_t g = (d & 0x7E0) * (255 - a) + (((t >> 8) & 0xFF) << 3) * a + 4080;
          const std::uint32_t r = (d & 0xF800) * (255 - a) + (((t >> 16) & 0xFF) << 8) * a + 261120;
          // The added half step can carry a full channel past its field: blue 255 at alpha 255
          // gives 259, which shifted down is 32 and would spill into green. The limit comes first
          // for that reason, and the masks then drop the bits below the green and red fields.
          want = (std::min(b / 255, 0xF8u) >> 3) | (std::min(g / 255, 0x7E0u) & 0x7E0) |
                 (std::min(r / 255, 0xF800u) & 0xF800);
        }
        dst.bitmap().set(4 + x, 3 + y, want);
      }
    EXPECT_TRUE(dst.same());
  }
  EXPECT_EQ(NewFaults(), 0u);
}

// Vertex colours: the two rectangle gradients as the gradient path sends them, against EngGradientFill.
TEST_F(EngineDiff, VertexColoursInterpolateAsTheRenderersGradients) {
  for (const Format& f : {F(6), F(4)})
    for (ULONG mode : {GRADIENT_FILL_RECT_H, GRADIENT_FILL_RECT_V}) {
      SCOPED_TRACE(::testing::Message() << f.name << (mode == GRADIENT_FILL_RECT_H ? " across" : " down"));
      Pair dst(f, 64, 40, kSurfaceA, 131);
      const LONG l = 5, t = 3, r = 58, b = 37;
      const std::uint32_t c1 = 0xFF10E040, c2 = 0xFFF02090;
      std::vector<std::uint32_t> s;
      // The target is written directly instead of through Setup3d, as this draw takes its colours
      // from the vertices and has no texture to describe.
      Regs(s, reg::k3dBlend,
           {0x1000, std::uint32_t(f.code) << 10 | 0x34, dst.card(), (40 - 1) << 16 | (64 - 1), dst.pitch() / f.bpp});
      Regs(s, reg::k3dScissorTopLeft, {0, 0x7FE07FE});
      // The second vertex has the first one's colour and lies on the edge along which the colour
      // does not change: the left edge when the gradient runs across, the top edge when it runs
      // down. Three vertices of x, y and colour and one leading dword make the payload of 10.
      const bool across = mode == GRADIENT_FILL_RECT_H;
      // V1 top-left, V2' (left, bottom) across or (right, top) down with V1's colour, V3 bottom-right.
      s.insert(s.end(), {Command(op::kDrawAlpha, 10), 0x30138, FloatBits(float(l)), FloatBits(float(t)), c1,
                         FloatBits(float(across ? l : r)), FloatBits(float(across ? b : t)), c1, FloatBits(float(r)),
                         FloatBits(float(b)), c2});
      Submit(s);
      // The renderer's vertices have 16 bits per channel, so an 8-bit value goes into the upper
      // byte: 0xE0 becomes 0xE000.
      TRIVERTEX v[2] = {
          {l, t, USHORT((c1 >> 16 & 0xFF) << 8), USHORT((c1 >> 8 & 0xFF) << 8), USHORT((c1 & 0xFF) << 8), 0},
          {r, b, USHORT((c2 >> 16 & 0xFF) << 8), USHORT((c2 >> 8 & 0xFF) << 8), USHORT((c2 & 0xFF) << 8), 0}};
      GRADIENT_RECT gr{0, 1};
      RECTL all{0, 0, 64, 40};
      ASSERT_TRUE(EngGradientFill(dst.so(), nullptr, nullptr, v, 2, &gr, 1, &all, nullptr, mode))
          << gdi_->last_refusal();
      EXPECT_TRUE(dst.same());
    }
  EXPECT_EQ(NewFaults(), 0u);
}

// ------------------------------------------------------------------------------------------------
// Bad input, progress

// Each bad packet is counted, and nothing is written outside the destination rectangle and the clip
// (here: nothing at all, or only what the case allows).
TEST_F(EngineDiff, BadPacketsAreCountedAndWriteNothingOutsideTheirRectangle) {
  const Format& f = F(6);
  Pair probe(f, 32, 16, kSurfaceA, 141);
  const std::uint32_t po = probe.po();
  const std::uint32_t fill = Control(6, 0xF0, 0xD, ctl::kDestination);
  // `count` is what the packet claims and `data` what it really carries. The header is made from
  // the real length, so the two can disagree while the next packet still starts in the right
  // place.
  auto host = [&](std::uint32_t count, std::uint32_t w, std::uint32_t h, std::size_t data) {
    std::vector<std::uint32_t> s = {0,
                                    Control(6, 0xCC, 0xF, ctl::kDestination | 3u << ctl::kSourceShift),
                                    po,
                                    0,
                                    0,
                                    XY(2, 2),
                                    XY(std::int32_t(w), std::int32_t(h)),
                                    count};
    for (std::size_t i = 0; i < data; ++i) s.push_back(0xABCDEF);
    s[0] = Command(op::kHostData, std::uint32_t(s.size() - 1));
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> stream;
    hw::EngineFault fault;
    // Right and bottom are exclusive. Where the data count is short, 2 x 4 pixels would need eight
    // dwords and five come: two rows are whole, so rows 2 and 3 may change and the fifth dword
    // draws nothing.
    RECTL may_change;  // empty: nothing
  } cases[] = {
      {"format 7 (a 5-5-5 rotate-copy with 0x400 OR-ed in)",
       {Command(op::kFill, 5), Control(7, 0xF0, 0xD, ctl::kDestination), po, 1, YX(0, 0), YX(4, 4)},
       hw::EngineFault::Format,
       {}},
      {"pitch 0",
       {Command(op::kFill, 5), fill, PitchOffset(0, probe.card()), 1, YX(0, 0), YX(4, 4)},
       hw::EngineFault::Pitch,
       {}},
      {"brush kind 3",
       {Command(op::kFill, 5), Control(6, 0xF0, 0x3, ctl::kDestination), po, 1, YX(0, 0), YX(4, 4)},
       hw::EngineFault::BrushKind,
       {}},
      {"host data of kind 2",
       {Command(op::kHostData, 8), Control(6, 0xCC, 0xF, ctl::kDestination | 2u << ctl::kSourceShift), po, 0, 0,
        XY(0, 0), XY(1, 1), 1, 5},
       hw::EngineFault::SourceKind,
       {}},
      {"a fill of its control word alone", {Command(op::kFill, 1), fill}, hw::EngineFault::ShortPayload, {}},
      {"a data count past the payload", host(9, 2, 2, 4), hw::EngineFault::DataCount, {}},
      {"a data count short of the rows: whole rows drawn", host(5, 2, 4, 5), hw::EngineFault::DataCount, {2, 2, 4, 4}},
      {"width 0", {Command(op::kFill, 5), fill, po, 1, YX(3, 3), YX(0, 4)}, hw::EngineFault::Size, {}},
      {"negative height", {Command(op::kFill, 5), fill, po, 1, YX(3, 3), YX(4, -4)}, hw::EngineFault::Size, {}},
      {"a rectangle past 8191 (clipped)",
       {Command(op::kFill, 5), fill, po, 1, YX(30, 14), YX(8190, 8190)},
       hw::EngineFault::Range,
       {30, 14, 32, 16}},
      {"a NaN vertex",
       [&] {
         // The stream takes several steps to build, so a lambda called on the spot makes it inside
         // the table.
         auto s = Setup3d({6, probe.card(), probe.pitch() / 4, 32, 16}, {6, probe.card(), probe.pitch(), 32, 16},
                          0x1010, false, 0, 0);
         Quad(s, op::kDrawQuad, 0, 0, std::numeric_limits<float>::quiet_NaN(), 4, {{{4, 0}, {0, 0}, {0, 4}}});
         return s;
       }(),
       hw::EngineFault::Vertex,
       {}},
      {"a texture of size 0 (its size field -1)",
       [&] {
         auto s = Setup3d({6, probe.card(), probe.pitch() / 4, 32, 16}, {6, probe.card(), probe.pitch(), 32, 16},
                          0x1010, false, 0, 0);
         // Written after Setup3d's valid size, so this value is the one in force. A size of 0
         // stored less one gives -1 in both halves.
         Regs(s, reg::k3dTextureSize, {0xFFFFFFFF});
         Quad(s, op::kDrawQuad, 0, 0, 4, 4, {{{4, 0}, {0, 0}, {0, 4}}});
         return s;
       }(),
       hw::EngineFault::Texture,
       {}},
      {"a 3D target no window maps",
       [&] {
         // The target's address is the only bad value here; the texture and the vertices are good
         // ones, so the fault comes from the target.
         auto s = Setup3d({6, 0xF0000000, probe.pitch() / 4, 32, 16}, {6, probe.card(), probe.pitch(), 32, 16}, 0x1010,
                          false, 0, 0);
         Quad(s, op::kDrawQuad, 0, 0, 4, 4, {{{4, 0}, {0, 0}, {0, 4}}});
         return s;
       }(),
       hw::EngineFault::Address,
       {}},
      {"a 2D source no window maps",
       {Command(op::kCopy, 6), Control(6, 0xCC, 0xF, ctl::kSource | ctl::kDestination),
        PitchOffset(probe.pitch(), 0xF0000000), po, YX(0, 0), YX(0, 0), YX(4, 4)},
       hw::EngineFault::Address,
       {0, 0, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because cases that are allowed to draw have changed the surface.
    std::vector<std::uint32_t> before;
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 32; ++x) before.push_back(probe.chip(x, y));
    // The counters of both engines are added, so the table need not say which one finds the fault.
    // Exactly one more of the named kind is expected.
    const auto was = Counters2d().fault(c.fault) + rig().chip().engine3d().counters().fault(c.fault);
    Submit(c.stream);
    EXPECT_EQ(Counters2d().fault(c.fault) + rig().chip().engine3d().counters().fault(c.fault), was + 1);
    std::size_t changed = 0, outside = 0;
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 32; ++x)
        if (probe.chip(x, y) != before[std::size_t(y * 32 + x)]) {
          ++changed;
          // For an empty rectangle the test below holds at every position, since x is never below
          // 0, so each changed pixel counts as outside.
          const RECTL& m = c.may_change;
          if (x < m.left || x >= m.right || y < m.top || y >= m.bottom) ++outside;
        }
    EXPECT_EQ(outside, 0u);
    if (c.may_change.right > c.may_change.left) {
      EXPECT_GT(changed, 0u) << "what may be drawn is drawn";
    }
  }
}

// The stamp register reads the value a packet wrote once the work before it has run: a CPU polling it
// sees the fill done when it sees the stamp.
TEST_F(EngineDiff, TheStampRegisterReadsAValueOnceItsWriteRan) {
  const Format& f = F(6);
  Pair dst(f, 256, 64, kSurfaceA, 151);
  // One more than the register holds now, so the value can only be seen once this stream has
  // written it.
  const std::uint32_t old = rig().read(reg::kEngineStamp), stamp = old + 1;
  std::vector<std::uint32_t> s = {Command(op::kFill, 5),
                                  Control(6, 0xF0, 0xD, ctl::kDestination),
                                  dst.po(),
                                  0x777777,
                                  YX(0, 0),
                                  YX(256, 64),
                                  Registers(reg::kEngineStamp),
                                  stamp};
  // Sent without Submit, which would wait for the chip to go idle and leave nothing to poll.
  ASSERT_TRUE(ring_->submit(s));
  EXPECT_EQ(rig().read(reg::kEngineStamp), old) << "16384 pixels take their time";
  // The limit turns a stamp that never arrives into a failure instead of an endless loop.
  int rounds = 0;
  while (rig().read(reg::kEngineStamp) != stamp && rounds < 100000) ++rounds;
  EXPECT_GT(rounds, 0);
  ASSERT_EQ(rig().read(reg::kEngineStamp), stamp);
  // Looked at before wait_idle: the last pixel of the fill has to be in memory as soon as the
  // stamp can be read.
  EXPECT_EQ(dst.chip(255, 63), 0x777777u);
  ASSERT_TRUE(ring_->wait_idle());
}

// The family-50 personality's pitch-offset words carry the pitch in pixels (bits 22-30, in units of 32):
// a fill lands at the rows that pitch gives.
TEST(EngineFamily50, PitchOffsetWordsCarryThePitchInPixels) {
  // The family is chosen when the chip boots, so this test has a rig of its own and takes nothing
  // from the EngineDiff fixture.
  ChipRig rig({.memory_mb = 16, .family50 = true, .agp_pages = 0, .pci_gart_pages = 0});
  rig.load_microcode();
  RingWriter w = rig.setup_ring(rig.frame_buffer().part(kRingAt, 0x4000), rig.frame_buffer().part(kReadBackAt, 64));
  rig.run_cp();
  // A fresh chip: continuations before any opening packet are counted and draw nothing.
  ASSERT_TRUE(w.submit(std::vector<std::uint32_t>{Command(op::kHostDataMore, 3), XY(0, 0), XY(8, 1), 0xFF,
                                                  Command(op::kSpanMore, 2), 0x10000, XY(0, 8),
                                                  Command(op::kSegments, 2), XY(0, 0), XY(8, 0)}));
  ASSERT_TRUE(w.wait_idle());
  // One fault for each of the three continuations. They have to come first: an opening packet
  // would leave a state behind for them to continue, and they would draw.
  EXPECT_EQ(rig.chip().engine2d().counters().fault(hw::EngineFault::NoState), 3u);
  // 96 pixels are three units of 32 in the pitch field.
  const std::uint32_t pitch_px = 96, at = 0x200000;  // 384 bytes a row at 32 bpp
  CardMemory surface = rig.frame_buffer().part(at, 64 * 1024);
  // Cleared because the check below expects 0 everywhere around the filled rectangle.
  std::memset(surface.cpu, 0, surface.bytes);
  ASSERT_TRUE(
      w.submit(std::vector<std::uint32_t>{Command(op::kFill, 5), Control(6, 0xF0, 0xD, ctl::kDestination),
                                          PitchOffsetF50(pitch_px, surface.card), 0xC0FFEE, YX(3, 2), YX(5, 4)}));
  ASSERT_TRUE(w.wait_idle());
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      // Rows are found with the pitch of 96 pixels. Had the chip taken the field in another unit,
      // rows 2 to 5 of the fill would lie elsewhere and this would miss them.
      const std::uint32_t v = surface.dwords()[y * pitch_px + x];
      EXPECT_EQ(v, x >= 3 && x < 8 && y >= 2 && y < 6 ? 0xC0FFEEu : 0u) << x << "," << y;
    }
  // Still the three faults from the beginning, so the fill itself added none.
  EXPECT_EQ(rig.chip().engine2d().counters().all_faults(), 3u);
}

}  // namespace
}  // namespace sim::machine::testing
