// Display FIFO request timing on a booted board: the critical points of the priority variants, the
// split FIFO's watermarks, the overlay's watermarks and the family id they leave alone.
#include "gco_kit.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

class Fifo : public EnabledTest {
 protected:
  ULONG Set(ULONG w, ULONG h, ULONG bpp, ULONG refresh, ULONG c = 0) {
    DAL_MODE m{0, w, h, bpp, refresh};
    return p.gco.SetModeExtended(s, &m, c, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr);
  }
};

// The two-controller chip of the default rig programs both critical points from the display latency
// (memory timing of registers 81 and 86, clocks read back from the clock PLLs: 200 MHz) and each drain
// rate.
TEST_F(Fifo, DualCriticalPointsFollowMemoryTimingAndDrain) {
  struct Case {
    const char* what;
    ULONG r81, r86, rules1;
    ULONG p0, p1, request;  // critical points of 188 and 252, low 15 bits of 188
  } cases[] = {
      {"plain memory timing", 0, 0, 0, 8, 5, 0},
      {"slow rows and CAS 5", 0xF307, 0x500000, 0, 20, 13, 0},  // 19.02 in 1/256 steps
      {"high display priority", 0xF307, 0x500000, 0x8, 0, 0, 0},
      {"flicker request size", 0, 0, 0x8000, 8, 5, 92 | 92 << 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vGCOWrite(s, 81, k.r81);
    vGCOWrite(s, 86, k.r86);
    vGCOWrite(s, 188, 0);
    vGCOWrite(s, 252, 0);
    s->ulRules1 = (s->ulRules1 & ~0x8008u) | k.rules1;
    ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
    ASSERT_EQ(Set(800, 600, 16, 60, 1), 1u);
    EXPECT_EQ(R(188) >> 16 & 0x7F, k.p0);
    EXPECT_EQ(R(252) >> 16 & 0x7F, k.p1);
    EXPECT_EQ(R(188) & 0x7F7F, k.request);
    EXPECT_EQ(R(188) >> 28, 2u);
  }
  // A chip that bounds the critical point by the state's limit: above it, 0.
  s->ulRules1 &= ~(GCORULE_FlickerWA | GCORULE_HIGHDISPRI);
  s->Header.aulFeature[1] |= 0x2;
  s->ulCriticalPointLimit = 2;
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  EXPECT_EQ(R(188) >> 16 & 0x7F, 0u);
  EXPECT_EQ(R(188) >> 28, 3u);
}

TEST_F(Fifo, SingleVariantUsesTheReadLatencyAndTheLimit) {
  s->Header.aulFeature[1] |= 0x40000;
  vGCOWrite(s, 81, 0);
  vGCOWrite(s, 86, 0);
  vGCOWrite(s, 95, 0);
  s->ulCriticalPointLimit = 128;
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  EXPECT_EQ(R(188) >> 16 & 0x7F, 16u);
  EXPECT_EQ(R(188) >> 28, 3u);
  s->ulCriticalPointLimit = 15;
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  EXPECT_EQ(R(188) >> 16 & 0x7F, 0u);
}

// The split FIFO: one controller takes the whole FIFO, two share it; small modes get fixed shares.
TEST_F(Fifo, SplitWatermarksShareTheFifo) {
  s->Header.aulFeature[2] |= 0x8000;
  auto G = [&](ULONG r, int shift) { return R(r) >> shift & 0x3FF; };
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  EXPECT_EQ(G(910, 0), 956u);
  EXPECT_EQ(G(910, 12), 98u);
  EXPECT_EQ(G(910, 22), 98u);
  EXPECT_EQ(G(911, 0), 940u);
  EXPECT_EQ(G(911, 12), 956u);
  EXPECT_EQ(G(911, 22), 131u);
  EXPECT_EQ(G(892, 0), 131u);
  EXPECT_EQ(G(892, 12), 75u);
  EXPECT_EQ(R(836) & 0x1010000, 0u);
  ASSERT_EQ(Set(800, 600, 32, 60, 1), 1u);
  EXPECT_EQ(G(910, 0), 476u);
  EXPECT_EQ(G(911, 0), 460u);
  EXPECT_EQ(G(911, 12), 476u);
  EXPECT_EQ(G(910, 12), 133u);
  EXPECT_EQ(G(892, 12), 78u);
  EXPECT_EQ(G(909, 12), 62u);
  EXPECT_EQ(G(908, 0), 460u);
  EXPECT_EQ(G(908, 22), 82u);
  EXPECT_EQ(G(893, 12), 48u);
  // 640x480 at 32 bits per pixel on its own: a fixed share of 160, unless the rule says otherwise.
  s->aulDisplayMask[1] = 0;
  ASSERT_EQ(Set(640, 480, 32, 60), 1u);
  EXPECT_EQ(G(911, 0), 160u);
  EXPECT_EQ(G(911, 12), 160u);
  s->ulRules2 |= GCODoNotPerformPZ72WmWa;
  ASSERT_EQ(Set(640, 480, 32, 60), 1u);
  EXPECT_EQ(G(911, 0), 940u);
}

// The overlay's watermarks: values in range, and a pitch whose watermarks overflow the fields are
// clamped without spilling into the neighbouring bits; the family id stays as it is. (The default rig's
// family does not offer the slot; the routine is the slot's.)
TEST_F(Fifo, OverlayWatermarksClampAndKeepTheFamily) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  const ULONG clock = ulGCOGetPixelClock(s, 0);
  ASSERT_NEAR(double(clock), 6500.0, 20.0);
  vGCOWrite(s, 270, 0xFF80FF80);
  vGCOWrite(s, 895, 0xFFC00C00);
  s->ulOverlayFormat = 0;
  s->ulOverlayPitch = 64;
  // Memory latency at 200 MHz memory and engine clocks, one controller: 1.016 us.
  // A = clock x 16 x 64 / 512 = clock x 2, divided by 2 x clock / 100: about 100.
  ASSERT_EQ(ulGCOReprogramDisplayFifo(s, 0, 2 * clock / 100, 0), 1u);
  EXPECT_EQ(R(270) & 0x7F, 7u);          // ceil(100.65 x 6.02 / 100)
  EXPECT_EQ(R(270) >> 16 & 0x7F, 9u);    // ceil(100.65 x 8.02 / 100)
  EXPECT_EQ(R(895) & 0x3FF, 9u);
  EXPECT_EQ(R(895) >> 12 & 0x3FF, 5u);   // ceil(100.65 x 4.62 / 100)
  EXPECT_EQ(R(270) & 0xFF80FF80, 0xFF80FF80u);
  EXPECT_EQ(R(895) & 0xFFC00C00, 0xFFC00C00u);
  EXPECT_EQ(R(836) & 0x4000000, 0u);
  s->ulOverlayFormat = 8;
  s->ulOverlayPitch = 8192;
  ASSERT_EQ(ulGCOReprogramDisplayFifo(s, 0, 0, 0), 1u);
  EXPECT_EQ(R(270) & 0x7F, 127u);
  EXPECT_EQ(R(270) >> 16 & 0x7F, 127u);
  EXPECT_EQ(R(895) & 0x3FF, 1023u);
  EXPECT_EQ(R(895) >> 12 & 0x3FF, 1023u);
  EXPECT_EQ(R(895) & 0xFFC00C00, 0xFFC00C00u);
  EXPECT_EQ(s->Start.AdapterInfo.ulChipFamily, 42u);
  EXPECT_EQ(ulGCOMcIndexMask(s), 31u);
  EXPECT_EQ(ulGCOReprogramDisplayFifo(s, 2, 0, 0), 0u);
}

// The single-controller priority variant (family 44: feature word 2 bit 0x40000), run for a controller
// the layout event reprograms: a controller that runs gets a critical point, a stopped one (a mode set
// without displays took it down) has its critical point cleared and its request value left alone.
TEST(FifoSingle, AStoppedControllersCriticalPointIsCleared) {
  ResetMiniport();
  Board& board = UseBoard("zel-d2");
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(44);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_TRUE(GcoFeature(s, 2, 0x40000) && !GcoFeature(s, 3, 0x100));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 1, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  EXPECT_NE(board.chip().peek(252) & 0x7F0000, 0u) << "a running controller's critical point";
  DAL_MODE none{};
  ASSERT_EQ(p.gco.SetModeExtended(s, &none, 1, 0, 0, 0, nullptr), 1u);
  ASSERT_FALSE(bGCOIsControllerEnabled(s, 1));
  board.chip().poke(252, 0x7F1234);
  ASSERT_EQ(p.gco.SetEvent(s, 1, 6, 2), 1u) << "layout 2 reprograms the FIFO";
  EXPECT_EQ(board.chip().peek(252), 0x1234u) << "critical point cleared, the request value kept";
}

}  // namespace
}  // namespace gco_test
