// The mode set on a booted board: the registers it programs, the pixel clock it runs, what the monitor
// makes of it, and the queries, clocks and bandwidth that follow from it.
#include <cmath>
#include <cstring>
#include <set>

#include "gco_kit.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "nt/clock.h"
#include "nt/kernel.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

constexpr ULONG kModesetBase = 0x100000, kModesetPitch = 4096;

class ModeSet : public EnabledTest {
 protected:
  void SetUp() override {
    EnabledTest::SetUp();
    if (HasFatalFailure()) return;
    sim::hw::MonitorDesc d;  // a CRT whose preferred mode is 1024x768 at 60 Hz
    board->chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  }
  ULONG Set(ULONG w, ULONG h, ULONG bpp, ULONG refresh, ULONG c = 0, ULONG displays = GDO_DISPLAY_CRT,
            ULONG flags = 0) {
    DAL_MODE m{flags, w, h, bpp, refresh};
    return p.gco.SetModeExtended(s, &m, c, kModesetBase, kModesetPitch, displays, nullptr);
  }
};

TEST_F(ModeSet, CrtAt1024x768ProgramsTimingClockFormatBaseAndPitch) {
  ASSERT_TRUE(p.gco.SetModeExtended);
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  EXPECT_EQ(R(128), 127u << 16 | 167);
  EXPECT_EQ(R(129), 17u << 16 | 1u << 23 | 1048);
  EXPECT_EQ(R(130), 767u << 16 | 805);
  EXPECT_EQ(R(131), 6u << 16 | 1u << 23 | 770);
  EXPECT_EQ((R(20) >> 8) & 0xF, 6u);
  EXPECT_TRUE(R(20) & 0x2000000);
  EXPECT_EQ(R(137) & s->aulDisplayBaseMask[0], kModesetBase);
  EXPECT_EQ(R(139) & 0x7FF, kModesetPitch / 8);
  // The running clock, as the object reads it back and as the chip runs it.
  const ULONG clock = ulGCOGetPixelClock(s, 0);
  EXPECT_NEAR(double(clock), 6500.0, 6500 * 0.0025);
  EXPECT_NEAR(double(board->chip().timing(0).pixel_clock_hz), 65e6, 65e6 * 0.0025);
  // The image kept for the queries.
  GCO_CRTC_TIMING t{};
  ASSERT_TRUE(p.gco.GetCurrentBandwidth(s, 0, 0, &t));
  EXPECT_EQ(t.usHTotal, 1344u);
  EXPECT_EQ(t.usVTotal, 806u);
  EXPECT_EQ(t.usHSyncStart, 1048u);
  EXPECT_EQ(t.usVSyncStart, 771u);
  EXPECT_EQ(t.usPixelClock, 6500u);
  EXPECT_FALSE(p.gco.GetCurrentBandwidth(s, 0, 1, &t));
  GCO_DISPLAY_SURFACE_INFO off{};
  ASSERT_EQ(p.gco.GetDisplayOffset(s, 0, &off), 1u);
  EXPECT_EQ(off.ulBase, kModesetBase);
  EXPECT_EQ(off.ulLineRate, 806u * 60);
  GCO_CRTC_READBACK rb{};
  ASSERT_EQ(p.gco.GetCrtcTimings(s, 0, &rb), 1u);
  EXPECT_EQ(rb.ulHTotal, 167u);
  EXPECT_EQ(rb.ulVDisplayEnd, 767u);
  EXPECT_EQ(rb.usHSyncStart, 1048u >> 3);
  EXPECT_EQ(rb.usVSyncWidth, 6u);
  EXPECT_EQ(rb.ulPixelClock, clock);
  // The layer's request for the current timing answers the same timing.
  DAL_SERVICE_REQUEST q{};
  q.ulSize = DAL_SERVICE_REQUEST_SIZE, q.ulType = DAL_SERVICE_CONTROLLER, q.ulSubType = 4, q.ulController = 0;
  EXPECT_EQ(p.gco.ServiceRequest(s, &q), 0u);
  GCO_CRTC_TIMING answered;
  std::memcpy(&answered, &q.ulFlags, sizeof answered);
  EXPECT_EQ(std::memcmp(&answered, &t, sizeof t), 0);
}

TEST_F(ModeSet, TheMonitorShowsTheFrameBufferAtTheProgrammedMode) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  auto fb = board->chip().frame_buffer();
  for (ULONG y = 0; y < 768; ++y)
    for (ULONG x = 0; x < 1024; ++x) {
      const ULONG v = (x * 255 / 1023) << 16 | (y * 255 / 767) << 8 | 0x40;
      std::memcpy(fb.data() + kModesetBase + y * kModesetPitch + x * 4, &v, 4);
    }
  sim::hw::Image img = sim::hw::RenderOutput(board->chip(), Output::Crt);
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  ASSERT_EQ(img.width, 1024u);
  ASSERT_EQ(img.height, 768u);
  for (auto [x, y] : {std::pair{0u, 0u}, {1023u, 0u}, {512u, 384u}, {1023u, 767u}})
    EXPECT_EQ(img.at(x, y), (x * 255 / 1023) << 16 | (y * 255 / 767) << 8 | 0x40) << x << "," << y;
  EXPECT_EQ(img.cut_rows, 0u);
}

TEST_F(ModeSet, AClockOrSyncTheMonitorCannotTakeIsJudged) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  // A clock far above the monitor's range limit (its EDID allows about 71 MHz).
  GXO_TIMING_ADJUST a{};
  a.usPixelClock = 15000;
  ASSERT_EQ(p.gco.SetAdjustmentTimings(s, 0, &a), 1u);
  sim::hw::Image img = sim::hw::RenderOutput(board->chip(), Output::Crt);
  EXPECT_EQ(img.judgement, Judgement::OutOfRange) << img.reason;
  EXPECT_FALSE(img.signal);
  // Back in range, then the PLL held in reset: no clock, no signal.
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  ASSERT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::Picture);
  vGCOWritePllRegister(s, 2, 0x1, ~0x1u);
  EXPECT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::NoSignal);
  // A sync inside the picture.
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  vGCOWrite(s, 129, (R(129) & ~0x1FFFu) | 800);
  EXPECT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::NoSignal);
}

TEST_F(ModeSet, EmptyMasksBadControllersAndTheKeptBase) {
  // Controller 1 without displays is switched off and its timing left alone.
  ASSERT_EQ(Set(1024, 768, 32, 60, 1), 1u);
  const ULONG timing1 = R(192);
  DAL_MODE none{};
  ASSERT_EQ(p.gco.SetModeExtended(s, &none, 1, 0, 0, 0, nullptr), 1u);
  EXPECT_EQ(R(192), timing1);
  EXPECT_FALSE(R(254) & 0x2000000);
  // Controller 0 without displays runs 320x240 at 8 bits per pixel, pitch 512, at its current base.
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  ASSERT_EQ(p.gco.SetModeExtended(s, &none, 0, 0x12345000, 64, 0, nullptr), 1u);
  EXPECT_EQ(R(137) & s->aulDisplayBaseMask[0], kModesetBase);
  EXPECT_EQ(R(139) & 0x7FF, 512u / 8);
  EXPECT_EQ((R(20) >> 8) & 0xF, 2u);
  EXPECT_EQ(R(20) & 1, 1u) << "double scan";
  // The mode's keep-base flag leaves register 137 as it is.
  vGCOWrite(s, 137, 0x200000);
  ASSERT_EQ(Set(1024, 768, 32, 60, 0, GDO_DISPLAY_CRT, 0x2000), 1u);
  EXPECT_EQ(R(137), 0x200000u);
  // A controller the chip does not have: nothing written, 0 from every slot.
  board->chip().clear_access_log();
  EXPECT_EQ(Set(1024, 768, 32, 60, 2), 0u);
  for (const auto& acc : board->chip().access_log()) EXPECT_FALSE(acc.write && acc.index >= 128) << acc.index;
  GCO_CRTC_READBACK rb{};
  EXPECT_EQ(p.gco.GetCrtcTimings(s, 2, &rb), 0u);
  EXPECT_EQ(p.gco.GetCrtcLine(s, 2), 0u);
  GCO_CRTC_TIMING t{};
  EXPECT_FALSE(p.gco.GetCurrentBandwidth(s, 2, 0, &t));
  GCO_DISPLAY_SURFACE_INFO record{};
  EXPECT_EQ(p.gco.GetDisplayOffset(s, 2, &record), 0u);
  GXO_TIMING_ADJUST a{};
  a.usPixelClock = 6500;
  EXPECT_EQ(p.gco.SetAdjustmentTimings(s, 2, &a), 0u);
}

// The divider search against the chip's own arithmetic: every clock lands within its tolerance.
TEST_F(ModeSet, TheDividerSearchReachesEachClockAndEmptyRangesFallBack) {
  for (ULONG clock : {2518u, 3150u, 4000u, 6500u, 10800u, 15750u, 20475u}) {
    GCO_PLL_SETTING pll{};
    ASSERT_EQ(ulGCOComputePixelPll(s, 0, clock, 0, &pll, GDO_DISPLAY_CRT), 1u) << clock;
    EXPECT_GE(+pll.usRefDiv, 2u);
    EXPECT_LE(+pll.usRefDiv, 50u);
    const double got = double(pll.usFbDiv * 10 + pll.usFbFrac) * s->ulPllReference / (pll.usRefDiv * pll.ucPostDiv * 10.0);
    EXPECT_LT(std::fabs(got - clock) / clock, 0.0026) << clock;
    EXPECT_LE(ULONGLONG(clock) * pll.ucPostDiv, s->ulPllMaxVco) << clock;
  }
  // An empty reference-divider range, or a comparison limit of 0, ends the search at once; the simple
  // method still gives a setting.
  for (ULONG minComparison : {0u, 2000u}) {
    s->ulPllMinComparison = minComparison;
    GCO_PLL_SETTING pll{};
    EXPECT_EQ(ulGCOSearchPixelPll(s, 0, 6500, 0, &pll, GDO_DISPLAY_CRT), 0u);
    EXPECT_EQ(ulGCOComputePixelPll(s, 0, 6500, 0, &pll, GDO_DISPLAY_CRT), 1u);
    EXPECT_EQ(+pll.usRefDiv, s->ulPllSimpleRefDiv);
  }
  // The fixed component-video clocks.
  GCO_PLL_SETTING fixed{};
  ASSERT_TRUE(bGCOFindFixedPll(2700, 2700, &fixed));
  EXPECT_EQ(+fixed.usRefDiv, 2u);
  EXPECT_EQ(+fixed.usFbDiv, 32u);
  EXPECT_EQ(+fixed.ucPostDiv, 16u);
  EXPECT_FALSE(bGCOFindFixedPll(2700, 1432, &fixed));
}

TEST_F(ModeSet, HardwareWaitsGiveUpAfterASecondOfVirtualTime) {
  sim::nt::Kernel& k = board->machine->kernel();
  board->chip().set_memory_never_ready(true);
  const std::uint64_t t0 = k.clock().now_ns();
  EXPECT_FALSE(ulGCOWaitMemoryReady(s));
  const std::uint64_t waited = k.clock().now_ns() - t0;
  board->chip().set_memory_never_ready(false);
  EXPECT_GE(waited, 1'000'000'000ull);
  EXPECT_LT(waited, 2'000'000'000ull);
  EXPECT_TRUE(ulGCOWaitMemoryReady(s));
}

TEST_F(ModeSet, ClockRequestsResultsAndTheClockInformation) {
  ASSERT_TRUE(p.gco.SetClocks);
  GCO_CLOCK_INFO info{};
  info.ulSize = sizeof info;
  p.gco.GetClockInfo(s, &info, sizeof info);
  const ULONG memory = info.ulCurrentMemoryClock, engine = info.ulCurrentEngineClock;
  EXPECT_EQ(info.ulDefaultMemoryClock, +s->RomPll.usDefaultMemoryClock);
  EXPECT_NE(memory, 0u);
  struct Case {
    ULONG linkage, memory, engine, result;
  } cases[] = {
      {0, 0, 0, 2},                  // both kept
      {0, memory, engine, 2},        // both equal to the targets
      {1, 0, 0, 6},                  // a stale linkage id
      {0, 50000, 0, 4},              // above every limit
      {0, 6000, 0, 4},               // at most 6599
      {0, memory + 1000, 0, 4},      // outside the (single-valued) limits
  };
  for (const Case& c : cases) {
    const GCO_CLOCK_REQUEST r{32, c.linkage, c.memory, c.engine, {}};
    EXPECT_EQ(p.gco.SetClocks(s, &r), c.result) << c.memory << " " << c.engine;
    EXPECT_EQ(s->ulPendingFlag, 0u);
  }
  // A record below 80 bytes is left untouched.
  GCO_CLOCK_INFO small{};
  small.ulSize = 79;
  p.gco.GetClockInfo(s, &small, sizeof small);
  EXPECT_EQ(small.ulLinkage | small.ulDefaultMemoryClock | small.ulCurrentMemoryClock, 0u);
  p.gco.GetClockInfo(s, nullptr, 80);
}

TEST_F(ModeSet, BandwidthOfMemoryModesAndTheExceptions) {
  GCO_FIXED bw{};
  // 128-bit bus at 20000 without the half-rate divider, efficiency 0.8: 2560 MB/s.
  s->Start.AdapterInfo.ulMemoryWidth = 128;
  vGCOMemoryBandwidthAt(s, 20000, &bw);
  EXPECT_EQ(bw.ulWhole, 2560u);
  // 1024x768 at 32 bits per pixel, htotal 1344, 6500: about 210.5 MB/s (K = 32 without feature bit).
  const ULONG saved = s->Header.aulFeature[0];
  s->Header.aulFeature[0] &= ~0x10u;
  DAL_MODE m{0, 1024, 768, 32, 60};
  p.gco.GetModeBandwidth(s, &m, nullptr, &bw, 0);
  EXPECT_EQ(bw.ulWhole, 210u);
  EXPECT_NEAR(bw.ulFraction, 122u, 1u);  // 544 / 168 x 65 = 210.476
  s->Header.aulFeature[0] = saved;
  p.gco.GetModePeakBandwidth(s, &m, nullptr, &bw, 0);
  EXPECT_EQ(bw.ulWhole, 260u);
  GCO_FIXED extra{};
  p.gco.GetExtraBandwidth(s, nullptr, &extra);
  EXPECT_EQ(extra.ulWhole, 27u);
  DAL_MODE big{0, 1600, 1200, 32, 60};
  EXPECT_TRUE(p.gco.IsModeBandwidthAllowed(s, &big, 1));
  s->ulRules2 |= GCORULE_ModeBWException;
  EXPECT_FALSE(p.gco.IsModeBandwidthAllowed(s, &big, 1));
  EXPECT_TRUE(p.gco.IsModeBandwidthAllowed(s, &big, 0));
}

// A mode's average need takes its fetch per line in floating point: (D x bpp / 64) x 8 keeps the half
// fetch unit of a line whose character count is not a multiple of the unit (100 characters at 8 bits per
// pixel, 175 at 32), on a chip with K = 32 (family 5) and with K = 36 (family 44).
TEST_F(ModeSet, AModesNeedKeepsThePartFetchOfItsLine) {
  struct Case {
    ULONG family, width, height, bpp;
    USHORT htotal, clock;
    double want;  // ((D x bpp / 64) x 8 + K) / H x clock / 100
  } cases[] = {
      {5, 800, 600, 8, 1056, 4000, (100.0 * 8 / 64 * 8 + 32) / 132 * 4000 / 100},
      {44, 1400, 1050, 32, 1864, 12175, (175.0 * 32 / 64 * 8 + 36) / 233 * 12175 / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    MP_ADAPTER_INFO i = board->Info(c.family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    DAL_MODE m{0, c.width, c.height, c.bpp, 60};
    GCO_CRTC_TIMING t{};
    t.usHTotal = c.htotal, t.usHDisplay = USHORT(c.width), t.usPixelClock = c.clock;
    GCO_FIXED bw{};
    q.gco.GetModeBandwidth(q.state(), &m, &t, &bw, 0);
    EXPECT_NEAR(bw.ulWhole + bw.ulFraction / 256.0, c.want, 0.02) << bw.ulWhole << " + " << bw.ulFraction << "/256";
  }
}

// A smaller mode centred in a reference timing keeps the reference's raster: totals, sync widths and
// clock, the syncs where the reference has them on the line (they move by one border, not by the whole
// size difference, which would put them inside the far border), and equal borders on both sides.
TEST_F(ModeSet, CentredTimingsSitInsideTheReference) {
  DAL_MODE mode{0, 800, 600, 32, 60}, ref{0, 1024, 768, 32, 60};
  GCO_CRTC_TIMING t{};
  ASSERT_TRUE(p.gco.GetCenteredTiming(s, &mode, &ref, nullptr, &t));
  EXPECT_EQ(t.usHDisplay, 800u);
  EXPECT_EQ(t.usHTotal, 1344u);
  EXPECT_EQ(t.usHSyncStart, 1048u - 112) << "moved by the left border's 14 characters";
  EXPECT_EQ(t.usHSyncWidth, 136u);
  EXPECT_EQ(t.usLeftBorder, 14u);
  EXPECT_EQ(t.usRightBorder, 14u);
  EXPECT_EQ(t.usVDisplay, 600u);
  EXPECT_EQ(t.usVTotal, 806u);
  EXPECT_EQ(t.usVSyncStart, 771u - 84) << "moved by the top border";
  EXPECT_EQ(t.usTopBorder, 84u);
  EXPECT_EQ(t.usBottomBorder, 84u);
  EXPECT_EQ(t.usPixelClock, 6500u);
  EXPECT_TRUE(bGCOIsTimingSane(&t)) << "the mode set takes it";
  // A size difference that is no whole number of characters: the border is truncated and the sync moves by it.
  DAL_MODE odd{0, 1000, 750, 32, 60};
  ASSERT_TRUE(p.gco.GetCenteredTiming(s, &odd, &ref, nullptr, &t));
  EXPECT_EQ(t.usLeftBorder, 1u);
  EXPECT_EQ(t.usHSyncStart, 1048u - 8);
  EXPECT_EQ(t.usTopBorder, 9u);
  EXPECT_EQ(t.usVSyncStart, 771u - 9);
  EXPECT_TRUE(bGCOIsTimingSane(&t));
  // The same size copies the reference; a reference the table lacks, or a larger mode, is refused.
  ASSERT_TRUE(p.gco.GetCenteredTiming(s, &ref, &ref, nullptr, &t));
  EXPECT_EQ(t.usHSyncStart, 1048u);
  DAL_MODE missing{0, 1024, 768, 32, 61}, big{0, 1280, 1024, 32, 60};
  EXPECT_FALSE(p.gco.GetCenteredTiming(s, &mode, &missing, nullptr, &t));
  EXPECT_FALSE(p.gco.GetCenteredTiming(s, &big, &ref, nullptr, &t));
}

// The layer hands the centred timing to the mode set in the CRT's display entry: the controller runs the
// reference raster with the picture in the middle, and the monitor shows it.
TEST_F(ModeSet, ACentredTimingIsShownInsideItsBorders) {
  DAL_MODE mode{0, 800, 600, 32, 60}, ref{0, 1024, 768, 32, 60};
  GCO_DISPLAY_ENTRY list[GCO_DISPLAY_ENTRIES] = {};
  list[0].ulDisplayType = GDO_DISPLAY_CRT;
  ASSERT_TRUE(p.gco.GetCenteredTiming(s, &mode, &ref, nullptr, &list[0].Timing));
  for (ULONG y = 0; y < 600; ++y)
    for (ULONG x = 0; x < 800; x += 100) board->chip().fb_write32(kModesetBase + y * kModesetPitch + 4 * x, 0xFFFFFF);
  ASSERT_EQ(p.gco.SetModeExtended(s, &mode, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_CRT, list), 1u);
  EXPECT_EQ(R(128), 99u << 16 | 167) << "800 wide in the 1344 total";
  EXPECT_EQ(R(130), 599u << 16 | 805);
  EXPECT_EQ(R(141), 14u << 16 | 14);
  EXPECT_EQ(R(142), 84u << 16 | 84);
  const sim::hw::Image img = sim::hw::RenderOutput(board->chip(), Output::Crt);
  ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
  EXPECT_EQ(img.width, 1024u);
  EXPECT_EQ(img.height, 768u);
  EXPECT_EQ(img.at(0, 0) & 0xFFFFFF, 0u) << "border";
  EXPECT_EQ(img.at(112, 84) & 0xFFFFFF, 0xFFFFFFu) << "the picture's first pixel, one border in";
}

// The flat-panel chooser: slower reduced-blanking rows replace monitor timings unless the object's
// override switch is off; 640x480 loses its overscan borders on the listed monitors or by the registry;
// a monitor listed as a digital CRT keeps its timing past the transmitter's limits.
TEST_F(ModeSet, FlatPanelOverridesBordersAndDigitalCrts) {
  struct Case {
    const char* what;
    ULONG w, h, refresh, manufacturer, product, noOverride;
    USHORT clock, htotal, border;
  } cases[] = {
      {"reduced blanking replaces 108 MHz", 1280, 1024, 60, 0, 0, 0, 9100, 1440, 0},
      {"overrides switched off", 1280, 1024, 60, 0, 0, 1, 10800, 1688, 0},
      {"75 Hz above 108 MHz takes 60 Hz", 1280, 1024, 75, 0, 0, 0, 10800, 1688, 0},
      {"no row for the size", 1024, 768, 60, 0, 0, 0, 6500, 1344, 0},
      {"640x480 keeps its borders", 640, 480, 60, 0x1234, 0x5678, 0, 2518, 800, 8},
      {"listed monitor, no borders", 640, 480, 60, 0x635A, 0x8215, 0, 2518, 800, 0},
      {"another listed monitor", 640, 480, 60, 0xA338, 0x6610, 0, 2518, 800, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s->ulFlags = (s->ulFlags & ~0x1u) | k.noOverride;
    DAL_MODE mode{0, k.w, k.h, 32, k.refresh}, native{0, k.w, k.h, 32, k.refresh};
    GCO_DISPLAY_ENTRY display{};
    display.ulManufacturer = k.manufacturer, display.ulProduct = k.product;
    ULONG flags = 0, result = 0;
    GCO_CRTC_REGS regs{};
    ASSERT_TRUE(bGCORegsForFlatPanel(s, &mode, &native, &flags, GDO_DISPLAY_DFP, &display, &regs, &result));
    EXPECT_EQ(display.Timing.usPixelClock, k.clock);
    EXPECT_EQ(display.Timing.usHTotal, k.htotal);
    EXPECT_EQ(display.Timing.usTopBorder, k.border);
    EXPECT_EQ(regs.usHTotal, k.htotal / 8 - 1);
  }
  s->ulFlags &= ~0x1u;
  // The registry's say-so removes the borders for every monitor.
  SetDword("GCOOPTION_RemoveOverscanBorder", 1);
  {
    DAL_MODE mode{0, 640, 480, 32, 60};
    GCO_DISPLAY_ENTRY display{};
    ULONG flags = 0, result = 0;
    GCO_CRTC_REGS regs{};
    ASSERT_TRUE(bGCORegsForFlatPanel(s, &mode, &mode, &flags, GDO_DISPLAY_DFP, &display, &regs, &result));
    EXPECT_EQ(display.Timing.usTopBorder, 0u);
    EXPECT_EQ(display.Timing.usLeftBorder, 0u);
  }
  // A transmitter limit of 50 MHz lowers the refresh, except for a monitor listed as a digital CRT.
  s->aTmdsLimits[0].usMaxClock = 5000;
  s->aTmdsLimits[0].usMinVRefresh = 0;
  s->ulRules1 |= 0x200000;
  s->aulDigitalCrt[0] = 0x635A0001, s->ulDigitalCrtCount = 1;
  for (auto [product, clock] : {std::pair{2u, 5000u}, {1u, 6500u}}) {
    DAL_MODE mode{0, 1024, 768, 32, 60};
    GCO_DISPLAY_ENTRY display{};
    display.ulManufacturer = 0x635A, display.ulProduct = product;
    ULONG flags = 0, result = 0;
    GCO_CRTC_REGS regs{};
    ASSERT_TRUE(bGCORegsForFlatPanel(s, &mode, &mode, &flags, GDO_DISPLAY_DFP, &display, &regs, &result));
    EXPECT_NEAR(double(display.Timing.usPixelClock), double(clock), 10.0) << product;
  }
}

// The small queries the layer asks between mode sets: the scan line (the PLL gate bit put back), whether
// the second controller's scaler runs, which display a controller may drive, and the panel sizes kept
// per transmitter.
TEST_F(ModeSet, SmallQueriesReadTheControllerAndKeepThePanelSizes) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  for (bool gate : {false, true}) {
    SCOPED_TRACE(gate ? "gate bit set" : "gate bit clear");
    vGCOWritePllRegister(s, 8, gate ? 0x40 : 0, ~0x40u);
    const ULONG line = p.gco.GetCrtcLine(s, 0);
    EXPECT_LT(line, 806u) << "a line of the programmed frame";
    EXPECT_EQ((ulGCOReadPllRegister(s, 8) & 0x40) != 0, gate) << "the gate bit is put back";
  }

  const ULONG scratch = R(10), s163 = R(163), s164 = R(164);
  struct StateCase {
    ULONG query, controller, r10, r163, r164, want;
  };
  for (const StateCase& k : {StateCase{0, 0, 0xA05, 0, 0, 0xA00}, StateCase{0, 1, 0, 0x2000000, 0, TRUE},
                             StateCase{0, 1, 0, 0, 0x2000000, TRUE}, StateCase{0, 1, 0xF00, 0x1FFFFFF, 0, FALSE},
                             StateCase{1, 1, 0, 0x2000000, 0, 0}, StateCase{0, 2, 0xF00, 0x2000000, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "query " << k.query << " controller " << k.controller);
    board->chip().poke(10, k.r10);
    board->chip().poke(163, k.r163);
    board->chip().poke(164, k.r164);
    EXPECT_EQ(p.gco.GetControllerState(s, k.query, k.controller), k.want);
  }
  board->chip().poke(10, scratch);
  board->chip().poke(163, s163);
  board->chip().poke(164, s164);

  struct MapCase {
    bool feature;  // feature word 4 bit 0x40000
    ULONG controller, displays;
    BOOL want;
  };
  const ULONG feature4 = s->Header.aulFeature[3];
  for (const MapCase& k : {MapCase{true, 1, GDO_DISPLAY_CRT, FALSE}, MapCase{true, 1, GDO_DISPLAY_CRT | 0x8, FALSE},
                           MapCase{true, 0, GDO_DISPLAY_CRT, TRUE}, MapCase{true, 1, GDO_DISPLAY_DFP, TRUE},
                           MapCase{false, 1, GDO_DISPLAY_CRT, TRUE}, MapCase{false, 2, GDO_DISPLAY_CRT, FALSE}}) {
    SCOPED_TRACE(testing::Message() << k.feature << " " << k.controller << " " << k.displays);
    s->Header.aulFeature[3] = k.feature ? (feature4 | 0x40000) : (feature4 & ~0x40000u);
    EXPECT_EQ(p.gco.IsDeviceMappingSupported(s, k.controller, k.displays), k.want);
  }
  s->Header.aulFeature[3] = feature4;

  std::memset(s->aulDfpSize, 0, sizeof s->aulDfpSize);
  p.gco.SetDfpSize(s, 1280, 1024, GDO_DISPLAY_DFP);
  p.gco.SetDfpSize(s, 1600, 1200, GDO_DISPLAY_DFPX);
  p.gco.SetDfpSize(s, 640, 480, GDO_DISPLAY_CRT);  // not a transmitter: ignored
  p.gco.SetDfpSize(s, 800, 600, GDO_DISPLAY_LCD);
  EXPECT_EQ(s->aulDfpSize[0][0], 1280u);
  EXPECT_EQ(s->aulDfpSize[0][1], 1024u);
  EXPECT_EQ(s->aulDfpSize[1][0], 1600u);
  EXPECT_EQ(s->aulDfpSize[1][1], 1200u);
}

// The panel switched off with its PLL step asked for (flag 0x2): the controller parked around either the
// clearing of register 187 bit 0x2 or, with flag 0x80, the chip's own step, the panel PLL's defaults (PLL 51
// bit 0 cleared, PLL 48 bits 0-1 set); nothing of it without flag 0x2. The parked registers come back.
TEST_F(ModeSet, PanelPowerOffRunsThePanelPllStepItsFlagsName) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  struct Case {
    ULONG flags;
    bool cleared187, pllDefaults, cleared181;
  };
  for (const Case& k : {Case{0x2, true, false, true}, Case{0x82, false, true, true}, Case{0x80, false, false, false},
                        Case{0x0, false, false, false}}) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << k.flags);
    board->chip().poke(180, 0x800001);
    board->chip().poke(181, 0x2000);
    board->chip().poke(187, 0x6);
    board->chip().set_pll(51, 0x3);
    board->chip().set_pll(48, 0x100);
    const ULONG r20 = R(20), r163 = R(163), r164 = R(164), pll8 = board->chip().pll(8);
    vGCOPanelPowerOff(s, 0, k.flags, 1);
    EXPECT_EQ(R(180) & 0x800001, 0u) << "the panel is off and leaves the second controller";
    EXPECT_EQ((R(181) & 0x2000) == 0, k.cleared181);
    EXPECT_EQ(R(187), k.cleared187 ? 0x4u : 0x6u);
    EXPECT_EQ(board->chip().pll(51), k.pllDefaults ? 0x2u : 0x3u);
    EXPECT_EQ(board->chip().pll(48), k.pllDefaults ? 0x103u : 0x100u);
    EXPECT_EQ(R(20), r20);
    EXPECT_EQ(R(163), r163);
    EXPECT_EQ(R(164), r164);
    EXPECT_EQ(board->chip().pll(8), pll8);
  }
}

// The controller's service request as the layer forwards an object's question: a controller's current
// timing is served; another subtype is not supported and a controller the chip lacks fails, the request
// left as it was, so the object's wrapper hands back no timing.
TEST_F(ModeSet, TheServiceRequestServesOnlyACurrentTimingOfAController) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  // The layer's forwarding of a controller request, with the controller's record and state as its instance.
  const PFN_DAL_OBJECT_SERVICE layer = [](PVOID instance, DAL_SERVICE_REQUEST* r) {
    auto* object = static_cast<Prepared*>(instance);
    return r->ulType == DAL_SERVICE_CONTROLLER ? object->gco.ServiceRequest(object->state(), r)
                                               : DAL_SERVICE_NOT_SUPPORTED;
  };
  GCO_CRTC_TIMING t{};
  ASSERT_EQ(ulGCOCallDalService(layer, &p, 0, GDO_DISPLAY_CRT, &t), 1u);
  EXPECT_EQ(t.usHDisplay, 1024u);
  EXPECT_EQ(t.usVTotal, 806u);
  t = {};
  t.usHTotal = 0x1234;
  EXPECT_EQ(ulGCOCallDalService(layer, &p, 2, GDO_DISPLAY_CRT, &t), 0u);
  EXPECT_EQ(t.usHTotal, 0x1234u) << "no timing for a controller the chip lacks";
  EXPECT_EQ(ulGCOCallDalServiceEx(layer, &p, 0, GDO_DISPLAY_CRT, 5, DAL_SERVICE_CONTROLLER), 0u);
  DAL_SERVICE_REQUEST r{};
  r.ulSize = DAL_SERVICE_REQUEST_SIZE;
  r.ulSubType = 4;
  r.ulController = 2;
  EXPECT_EQ(p.gco.ServiceRequest(s, &r), DAL_SERVICE_FAILED);
  r.ulController = 0;
  r.ulSubType = 5;
  EXPECT_EQ(p.gco.ServiceRequest(s, &r), DAL_SERVICE_NOT_SUPPORTED);
  EXPECT_EQ(r.ulFlags, 0u) << "the request is left as it was";
}

// Output routing by display kind, controller and chip features: each case starts one register from a
// known value and checks the bits the routing step owns.
TEST_F(ModeSet, RoutingSetsTheOutputBitsOfEachKind) {
  enum Step { kCrt, kLcd, kPanel };
  constexpr ULONG kExp = 0x20000000;
  struct Case {
    const char* name;
    Step step;
    ULONG controller, displays, f1, f2, reg, init, mask, want;
  };
  const Case cases[] = {
      {"CRT on 0: primary DAC off controller 1", kCrt, 0, GDO_DISPLAY_CRT, 0x10, 0, 31, 0x3, 0x3, 0x2},
      {"CRT on 0 with the DAC mux: expansion with a panel", kCrt, 0, GDO_DISPLAY_CRT | GDO_DISPLAY_LCD | kExp,
       0x10 | 0x20000, 0, 857, 0x1, 0x3, 0x2},
      {"CRT on 0 with the DAC mux, no panel: no expansion", kCrt, 0, GDO_DISPLAY_CRT | kExp, 0x10 | 0x20000, 0, 857,
       0x3, 0x3, 0x0},
      {"CRT on 1", kCrt, 1, GDO_DISPLAY_CRT, 0x10, 0, 31, 0x0, 0x1, 0x1},
      {"CRT on 1 with the DAC mux", kCrt, 1, GDO_DISPLAY_CRT, 0x10 | 0x20000, 0, 857, 0x2, 0x3, 0x1},
      {"second CRT on 1, TV-DAC select", kCrt, 1, GDO_DISPLAY_CRT2, 0x10 | 0x2000000, 0, 162, 0xC00, 0xC00, 0x400},
      {"second CRT on 0, TV-DAC select", kCrt, 0, GDO_DISPLAY_CRT2, 0x10 | 0x2000000, 0, 162, 0xC00, 0xC00, 0x0},
      {"second CRT on 1, second DAC mux", kCrt, 1, GDO_DISPLAY_CRT2, 0x10, 0x8, 857, 0x8, 0xC, 0x4},
      {"second CRT on 1: second DAC on", kCrt, 1, GDO_DISPLAY_CRT2, 0x10, 0, 31, 0x0, 0x2, 0x2},
      {"second CRT on 0: DAC source 0", kCrt, 0, GDO_DISPLAY_CRT2, 0x10, 0, 837, 0x0, 0x20, 0x20},
      {"second CRT on 1: DAC source 1", kCrt, 1, GDO_DISPLAY_CRT2, 0x10, 0, 837, 0x20, 0x20, 0x0},
      {"no routing without the feature", kCrt, 0, GDO_DISPLAY_CRT, 0, 0, 31, 0x3, 0x3, 0x3},
      {"LCD on 1, newer panel register", kLcd, 1, GDO_DISPLAY_LCD, 0x10, 0x200000, 181, 0xC0000, 0xC0000, 0x40000},
      {"LCD on 0 expanded, newer panel register", kLcd, 0, GDO_DISPLAY_LCD | kExp, 0x10, 0x200000, 181, 0xC0000,
       0xC0000, 0x80000},
      {"LCD on 1", kLcd, 1, GDO_DISPLAY_LCD, 0x10, 0, 180, 0x0, 0x800000, 0x800000},
      {"LCD on 0", kLcd, 0, GDO_DISPLAY_LCD, 0x10, 0, 180, 0x800000, 0x800000, 0x0},
      {"DFP on 1, source field", kPanel, 1, GDO_DISPLAY_DFP, 0x10 | 0x10000, 0, 161, 0xC00, 0xC00, 0x400},
      {"DFP on 1, source bit", kPanel, 1, GDO_DISPLAY_DFP, 0x10, 0, 161, 0x0, 0x2000, 0x2000},
      {"DFP on 0 expanded", kPanel, 0, GDO_DISPLAY_DFP | kExp, 0x10 | 0x10000 | 0x80000, 0, 161, 0xC00, 0xC00, 0x800},
      {"external DFP on 0", kPanel, 0, GDO_DISPLAY_DFPX, 0x10, 0, 162, 0x2000, 0x2000, 0x0},
      {"external DFP on 1", kPanel, 1, GDO_DISPLAY_DFPX, 0x10, 0, 162, 0x0, 0x2000, 0x2000},
  };
  ULONG saved[4];
  std::memcpy(saved, s->Header.aulFeature, sizeof saved);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s->Header.aulFeature[0] = k.f1, s->Header.aulFeature[1] = k.f2, s->Header.aulFeature[2] = 0;
    s->Header.aulFeature[3] = 0;
    board->chip().poke(k.reg, k.init);
    if (k.step == kCrt) vGCORouteCrt(s, k.controller, k.displays);
    if (k.step == kLcd) vGCORouteLcd(s, k.controller, k.displays);
    if (k.step == kPanel) vGCORouteFlatPanel(s, k.controller, k.displays);
    EXPECT_EQ(R(k.reg) & k.mask, k.want);
  }
  std::memcpy(s->Header.aulFeature, saved, sizeof saved);
}

// The internal transmitter at a DFP mode set: its PLL control for the clock from the ROM's pairs
// (register 170), and the coherent mode in register 169 bit 28, latched through bit 31 on the chips
// whose transmitter takes its settings at that edge (feature word 2 bits 0x22000).
TEST_F(ModeSet, TransmitterControlAndTheCoherentLatch) {
  struct Case {
    ULONG family;
    bool coherent, latch;  // feature word 2 bit 0x40; bits 0x22000
  };
  for (const Case k : {Case{42, false, false}, Case{52, true, false}, Case{54, true, true}}) {
    SCOPED_TRACE(k.family);
    ResetMiniport();
    MP_ADAPTER_INFO i = board->Info(k.family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    GCO_STATE* t = q.state();
    for (ULONG coherent : {1u, 0u}) {
      if (q.gco.SetTmdsCoherentMode) q.gco.SetTmdsCoherentMode(t, coherent);
      board->chip().poke(169, 0x5);  // bits the mode set leaves alone
      // 65 and 157.5 MHz about the pair limit of 150 MHz.
      for (auto [w, h, rate, control] : {std::tuple{1024u, 768u, 60u, 0xA0u}, std::tuple{1280u, 1024u, 85u, 0xB0u}}) {
        board->chip().clear_access_log();
        DAL_MODE m{0, w, h, 32, rate};
        ASSERT_EQ(q.gco.SetModeExtended(t, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_DFP, nullptr), 1u);
        EXPECT_EQ(R(170), control) << "the first pair whose limit lies above the clock";
        bool pulse = false, ended = false;
        for (const sim::hw::RegisterAccess& a : board->chip().access_log()) {
          if (!a.write || a.index != 169) continue;
          if (a.value & 0x80000000) pulse = true;
          else if (pulse) ended = true;
        }
        EXPECT_EQ(pulse && ended, k.latch) << "a rising and a falling edge of bit 31";
        EXPECT_EQ(R(169) & 0x80000000, 0u);
        EXPECT_EQ(R(169) & 0x10000000, k.coherent && coherent ? 0x10000000u : 0u);
        EXPECT_EQ(R(169) & 0xF, 0x5u);
      }
    }
  }
}

// The pixel PLL's control (PLL 2 bits 8-15) by the VCO the PLL runs at: the first row above it of the
// registry's table ("GCOOPTION_PllCntl") when there is one, else of the capability row's third pair table
// ({25000, 0xA700} or {35000, 0xA700}, then 0xBF00), which "GCOOPTION_TmdsPllCntl" replaces; a flat panel
// on the chips with feature word 2 bit 0x1000000 (families 49 and 51) takes the row's second table
// ({max, 0xB01CB}), which the board's ROM TMDS table leaves in place.
TEST_F(ModeSet, PixelPllControlComesFromTheRowsPairTablesOrTheRegistry) {
  struct Case {
    const char* what;
    ULONG family, displays;
    std::vector<UCHAR> pllCntl, tmdsPllCntl;  // registry values, empty: absent
    ULONG limit, below, above;                // the expected rows: below the limit, and above it
  };
  const std::vector<UCHAR> row55{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x55, 0x00};
  const std::vector<UCHAR> row66{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x66, 0x00};
  std::vector<UCHAR> rows5;  // five rows (40 bytes): the first four are read
  for (int i = 0; i < 5; ++i) rows5.insert(rows5.end(), row55.begin(), row55.end());
  const Case cases[] = {
      {"the row's third table", 7, GDO_DISPLAY_CRT, {}, {}, 25000, 0xA7, 0xBF},
      {"the row's third table, the later limit", 45, GDO_DISPLAY_CRT, {}, {}, 35000, 0xA7, 0xBF},
      {"a DFP without the flat-panel table", 45, GDO_DISPLAY_DFP, {}, {}, 35000, 0xA7, 0xBF},
      {"the transmitter's override of the third table", 7, GDO_DISPLAY_CRT, {}, row66, 0, 0x66, 0x66},
      {"the registry's own rows first", 7, GDO_DISPLAY_CRT, row55, row66, 0, 0x55, 0x55},
      {"the first four rows of a longer value", 7, GDO_DISPLAY_CRT, rows5, row66, 0, 0x55, 0x55},
      {"a flat panel's own table", 49, GDO_DISPLAY_DFP, {}, {}, 0, 0x01, 0x01},
      {"a flat panel's own table over the registry's rows", 51, GDO_DISPLAY_DFP, row55, {}, 0, 0x01, 0x01},
      {"a CRT on the same chip", 49, GDO_DISPLAY_CRT, row55, {}, 0, 0x55, 0x55},
      {"a flat panel on a chip without its own table", 48, GDO_DISPLAY_DFP, row55, {}, 0, 0x55, 0x55},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ResetMiniport();
    if (!k.pllCntl.empty()) SetBytes("GCOOPTION_PllCntl", k.pllCntl);
    if (!k.tmdsPllCntl.empty()) SetBytes("GCOOPTION_TmdsPllCntl", k.tmdsPllCntl);
    MP_ADAPTER_INFO i = board->Info(k.family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    GCO_STATE* t = q.state();
    std::set<ULONG> seen;
    for (auto [w, h, rate] : {std::tuple{640u, 480u, 60u}, std::tuple{1024u, 768u, 60u}, std::tuple{1280u, 1024u, 60u}}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      board->chip().set_pll(2, board->chip().pll(2) | 0xFF00);  // no row holds 0xFF
      DAL_MODE m{0, w, h, 32, rate};
      ASSERT_EQ(q.gco.SetModeExtended(t, &m, 0, kModesetBase, kModesetPitch, k.displays, nullptr), 1u);
      const ULONG refDiv = board->chip().pll(3) & 0x3FF, fb = board->chip().pll(7) & 0x7FF;
      ASSERT_GT(refDiv, 0u);
      const ULONG vco = t->ulPllReference * fb / refDiv, control = (board->chip().pll(2) >> 8) & 0xFF;
      EXPECT_EQ(control, vco < k.limit ? k.below : k.above) << "VCO " << vco;
      seen.insert(control);
    }
    // The search keeps the VCO above two thirds of its 400 MHz maximum: only the later limit splits the modes.
    if (k.limit == 35000) EXPECT_EQ(seen.size(), 2u) << "the modes' VCOs fall on both sides of the limit";
  }
}

// The DAC adjustments of register 547: the second DAC's for a second CRT and the TV DAC's for component
// video, packed by the DAC-value packer (bits 16-24) on chips with feature word 3 bit 0x20 and as two
// nibbles elsewhere; the chip's default ORed in when a value is 0; the component-video path in 857.
TEST_F(ModeSet, DacAdjustmentsAsTheChipTakesThem) {
  struct Case {
    const char* what;
    ULONG family, displays;
    std::vector<UCHAR> pairs;  // primary, second DAC, TV DAC
    ULONG field;               // register 547 bits 16-24
  };
  const Case cases[] = {
      {"second CRT, packed", 56, GDO_DISPLAY_CRT2, {1, 2, 3, 0x13, 5, 6}, 0x133},
      {"second CRT, nibbles", 44, GDO_DISPLAY_CRT2, {1, 2, 3, 0x13, 5, 6}, 0x33},
      {"component video, packed", 56, GDO_DISPLAY_CV, {1, 2, 3, 4, 7, 0x11}, 0x117},
      {"component video, nibbles", 44, GDO_DISPLAY_CV, {1, 2, 3, 4, 7, 0x11}, 0x17},
      {"component video, a zero value: the default 0x68 ORed in", 56, GDO_DISPLAY_CV, {1, 2, 3, 4, 5, 0}, 0x6D},
      {"component video, nibbles, a zero value", 44, GDO_DISPLAY_CV, {1, 2, 3, 4, 5, 0}, 0x6D},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ResetMiniport();
    SetBytes("GXOOPTION_DacBgAdjValue", k.pairs);
    SetDword("GXORule_CvUsesDacx", 1);
    MP_ADAPTER_INFO i = board->Info(k.family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    board->chip().poke(547, 0x01FF0100);
    board->chip().poke(857, 0x3030);
    const bool cv = k.displays == GDO_DISPLAY_CV;
    DAL_MODE m{0, cv ? 720u : 1024u, cv ? 480u : 768u, 32, 60};
    ASSERT_EQ(q.gco.SetModeExtended(q.state(), &m, 1, kModesetBase, kModesetPitch, k.displays, nullptr), 1u);
    const ULONG mask = k.family == 56 ? 0x1FF : 0xFF;
    EXPECT_EQ((R(547) >> 16) & mask, k.field) << std::hex << R(547);
    EXPECT_EQ(R(547) & 0x300, cv ? 0x300u : 0x200u);
    if (cv) {
      EXPECT_EQ(R(857) & 0x303C, 0x100Cu) << "the TV DAC on the second DAC's path, controller 1's source";
    }
  }
}

// SetAdjustmentTimings with the record's dividers takes the PLL control of the clock they give from the
// internal transmitter's pairs (kept in the controller's current PLL record).
TEST_F(ModeSet, AdjustmentDividersTakeTheTransmittersControl) {
  ASSERT_EQ(Set(1024, 768, 32, 60), 1u);
  struct Case {
    USHORT refDiv, fbDiv;
    UCHAR postDiv;
    ULONG control;
  };
  for (const Case k : {Case{27, 130, 2, 0xA0}, Case{27, 310, 2, 0xB0}}) {  // 65 and 155 MHz
    GXO_TIMING_ADJUST a{};
    a.usRefDiv = k.refDiv, a.usFbDiv = k.fbDiv, a.ucPostDiv = k.postDiv;
    a.usHTotal = 167;
    ASSERT_EQ(p.gco.SetAdjustmentTimings(s, 0, &a), 1u);
    // The PLL records are packed: copy the fields out rather than bind references to them.
    const ULONG control = s->aPixelPll[0].ulControl;
    const USHORT fbDiv = s->aPixelPll[0].usFbDiv;
    EXPECT_EQ(control, k.control);
    EXPECT_EQ(fbDiv, k.fbDiv);
  }
}

// On a chip with fractional feedback, a clock the display object asks for through a timing adjustment is
// programmed with the feedback divider and the fraction of its row (tenths 8, 6, 4, 2, 0) nearest the
// exact ratio, or with the next whole divider when that is nearer than the largest fraction: never more
// than half a fraction step (0.1) off, plus the search's truncation to hundredths.
TEST_F(ModeSet, AFractionalFeedbackDividerIsTheNearestOfItsSteps) {
  ResetMiniport();
  SetDword("GCORULE_FracFbDivSupport", 1);
  MP_ADAPTER_INFO i = board->Info(44);
  Prepared q;
  ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
  GCO_STATE* f = q.state();
  ASSERT_TRUE(GcoFeature(f, 2, 0x1));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(q.gco.SetModeExtended(f, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_CRT, nullptr), 1u);
  static constexpr ULONG kPost[8] = {1, 2, 4, 8, 3, 16, 6, 12};
  ULONG fractions = 0, roundedUp = 0;
  for (ULONG clock = 2500; clock <= 16000; clock += 37) {
    SCOPED_TRACE(clock);
    GXO_TIMING_ADJUST a{};
    a.usPixelClock = USHORT(clock);
    ASSERT_EQ(q.gco.SetAdjustmentTimings(f, 0, &a), 1u);
    const ULONG ref = board->chip().pll(3) & 0x3FF, fbw = board->chip().pll(7), fw = board->chip().pll(4);
    const ULONG fb = fbw & 0x7FF, post = kPost[(fbw >> 16) & 7];
    const ULONG code = (fw & 0x800000) ? (fw >> 19) & 7 : 0;
    const ULONG tenths = code >= 1 && code <= 4 ? 2 * code : 0;
    ASSERT_GT(ref, 0u);
    const double exact = double(clock) * ref * post / f->ulPllReference;
    EXPECT_LE(std::fabs(fb + tenths / 10.0 - exact), 0.11) << "fb " << fb << " + " << tenths << "/10 for " << exact;
    fractions += tenths != 0;
    roundedUp += exact - std::floor(exact) > 0.9 && tenths == 0;
  }
  EXPECT_GT(fractions, 0u) << "the chip runs fractions";
  EXPECT_GT(roundedUp, 0u) << "a remainder above the largest fraction's reach takes the next divider";
}

// A legacy ROM's panel record may carry the panel's own dividers: the LCD's pixel clock is then made
// with its reference divider, the panel is powered down around a change of the setting, and a timing
// adjustment with flag 0x10 runs the panel's dividers whole.
TEST(PanelDividers, TheLcdRunsOnThePanelsOwnDividers) {
  sim::hw::RomRecipe recipe;
  sim::hw::RomPanel panel;
  panel.ref_div = 30, panel.fb_div = 433, panel.post_div_code = 6;  // 27 MHz / 30 x 433 / 6 = 64.95 MHz
  // 1024x768 at 60 Hz as the panel's mode record gives it (register units from byte 9 on).
  std::vector<UCHAR> r(22, 0);
  auto put16 = [&](std::size_t at, ULONG v) { r[at - 9] = UCHAR(v), r[at - 8] = UCHAR(v >> 8); };
  put16(9, 6500), put16(12, 167), put16(14, 127), put16(16, 131), r[18 - 9] = 17;
  put16(19, 805), put16(21, 767), put16(23, 770 | 6 << 11);
  panel.modes = {{1024, 768, 0x2, {}, {}, r}};
  recipe.panel = panel;
  Board& board = UseBoard("zel-d2", &recipe);
  Prepared p;
  GCO_STATE* s = EnableFresh(board, p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bPanelValid);
  ULONG refDiv = 0;
  ASSERT_TRUE(bGCOGetPanelRefDiv(s, GDO_DISPLAY_LCD, &refDiv));
  EXPECT_EQ(refDiv, 30u);
  EXPECT_FALSE(bGCOGetPanelRefDiv(s, GDO_DISPLAY_DFP, &refDiv)) << "a panel's own divider serves the LCD only";

  auto panelPowerWrites = [&] {
    int n = 0;
    for (const sim::hw::RegisterAccess& a : board.chip().access_log())
      if (a.write && a.index == 162 && (a.value & 0x2)) ++n;
    return n;
  };
  DAL_MODE m{0, 1024, 768, 32, 60};
  board.chip().clear_access_log();
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 1u);
  EXPECT_EQ(s->aPixelPll[0].usRefDiv, 30u);
  EXPECT_NEAR(double(board.chip().timing(0).pixel_clock_hz), 65e6, 65e6 * 0.005);
  EXPECT_EQ(panelPowerWrites(), 1) << "the panel is powered down while the setting changes";
  EXPECT_EQ(board.chip().peek(162) & 0x2, 0u) << "and up again";
  board.chip().clear_access_log();
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 1u);
  EXPECT_EQ(panelPowerWrites(), 0) << "an unchanged setting leaves the panel alone";

  // A refresh change to 60 MHz: with flag 0x10 the panel's own dividers, else dividers for the clock.
  struct Case {
    ULONG flags;
    USHORT fbDiv;
    UCHAR postDiv;
    double hz;
  };
  for (const Case k : {Case{0x10, 433, 6, 64.95e6}, Case{0, 400, 6, 60e6}}) {
    SCOPED_TRACE(k.flags);
    GXO_TIMING_ADJUST a{};
    a.usPixelClock = 6000;
    a.ulFlags = k.flags;
    ASSERT_EQ(p.gco.SetAdjustmentTimings(s, 0, &a), 1u);
    EXPECT_EQ(s->aPixelPll[0].usRefDiv, 30u);
    EXPECT_EQ(s->aPixelPll[0].usFbDiv, k.fbDiv);
    EXPECT_EQ(s->aPixelPll[0].ucPostDiv, k.postDiv);
    EXPECT_NEAR(double(board.chip().timing(0).pixel_clock_hz), k.hz, k.hz * 0.005);
  }
}

// A family-5 board (no scaler ratios: the chip takes the panel's size) with a 1280x1024 flat panel at
// 1024x768: with expansion the panel's picture is the frame buffer's scaled edge to edge; without it the
// picture sits centred in black borders.
TEST(FlatPanelExpansion, ASmallerModeFillsTheFamily5BoardsPanelOrSitsCentred) {
  sim::hw::RigDesc rig = cail_test::OneBoard("zel-s1");
  sim::hw::MonitorDesc panel;
  panel.output = Output::Dfp, panel.model = "Flat panel", panel.width = 1280, panel.height = 1024;
  rig.boards[0].monitors = {panel};
  Board& board = UseRig("zel-s1-dfp1280", rig);
  Prepared p;
  GCO_STATE* s = EnableFresh(board, p);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Start.AdapterInfo.ulChipFamily, 5u);
  p.gco.SetDfpSize(s, 1280, 1024, GDO_DISPLAY_DFP);
  // The desktop: blocks of 32 pixels, each its own colour, at the mode's base.
  auto colour = [](std::uint32_t x, std::uint32_t y) { return 0xFF000000u | (x / 32) * 0x0701u | (y / 32) * 0x090000u; };
  auto fb = board.chip().frame_buffer();
  for (std::uint32_t y = 0; y < 768; ++y)
    for (std::uint32_t x = 0; x < 1024; ++x) {
      const std::uint32_t v = colour(x, y);
      std::memcpy(&fb[kModesetBase + std::size_t(y) * kModesetPitch + 4 * x], &v, 4);
    }
  board.chip().write_register(161, board.chip().read_register(161) | 0x4);  // the transmitter on
  // The layer's display list: the panel's entry with its native timing, prepared for this call.
  GCO_DISPLAY_ENTRY list[GCO_DISPLAY_ENTRIES]{};
  list[0].ulDisplayType = GDO_DISPLAY_DFP;
  list[0].ulManufacturer = GCO_PREPARED_TIMING_MARK;
  DAL_MODE native{0, 1280, 1024, 32, 60};
  ASSERT_TRUE(bGCOGetModeTiming(s, 0, &native, &list[0].Timing));
  for (const bool expand : {true, false}) {
    SCOPED_TRACE(expand ? "expanded" : "centred");
    DAL_MODE m{0, 1024, 768, 32, 60};
    const ULONG displays = GDO_DISPLAY_DFP | (expand ? 0x20000000u : 0u);
    GCO_DISPLAY_ENTRY entries[GCO_DISPLAY_ENTRIES];
    std::memcpy(entries, list, sizeof entries);
    ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, displays, entries), 1u);
    board.chip().write_register(161, board.chip().read_register(161) | 0x4);
    const sim::hw::Image img = sim::hw::RenderOutput(board.chip(), Output::Dfp);
    ASSERT_EQ(img.judgement, Judgement::Picture) << img.reason;
    ASSERT_EQ(img.width, 1280u) << "scaler " << std::hex << board.chip().peek(163) << " " << board.chip().peek(164);
    ASSERT_EQ(img.height, 1024u);
    std::uint32_t wrong = 0;
    for (std::uint32_t y = 0; y < 1024; ++y)
      for (std::uint32_t x = 0; x < 1280; ++x) {
        std::uint32_t want = 0;
        if (expand)
          want = colour(x * 1024 / 1280, y * 768 / 1024);
        else if (x >= 128 && x < 1152 && y >= 128 && y < 896)
          want = colour(x - 128, y - 128);
        if ((img.at(x, y) & 0xFFFFFF) != (want & 0xFFFFFF)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
  }
}


// ---- what a mode set leaves in the controller's status ----

// The timing-choice bits describe the mode set that made them: a flat-panel mode the panel cannot expand
// (1024x768 asked expanded on a 1600x1200 panel whose 75 Hz timing runs above 190 MHz) reports "not
// expanded" through GetDisplayOffset (flags 0x2 and 0x4); a CRT or component-video mode set after it
// reports neither.
TEST_F(ModeSet, TheTimingChoiceBitsDescribeTheLastModeSet) {
  GCO_DISPLAY_ENTRY list[GCO_DISPLAY_ENTRIES]{};
  list[0].ulDisplayType = GDO_DISPLAY_DFP;
  list[0].ulManufacturer = GCO_PREPARED_TIMING_MARK;
  DAL_MODE native{0, 1600, 1200, 32, 75};
  ASSERT_TRUE(bGCOGetModeTiming(s, 0, &native, &list[0].Timing));
  ASSERT_GT(list[0].Timing.usPixelClock, 19000u);
  auto flags = [&] {
    GCO_DISPLAY_SURFACE_INFO off{};
    EXPECT_EQ(p.gco.GetDisplayOffset(s, 0, &off), 1u);
    return off.ulFlags & 0x6;
  };
  struct Case {
    ULONG displays, width, height;
  };
  for (const Case& c : {Case{GDO_DISPLAY_CRT, 1024, 768}, Case{GDO_DISPLAY_CV, 1280, 720}}) {
    SCOPED_TRACE(testing::Message() << "then displays " << c.displays);
    DAL_MODE m{0, 1024, 768, 32, 75};
    GCO_DISPLAY_ENTRY entries[GCO_DISPLAY_ENTRIES];
    std::memcpy(entries, list, sizeof entries);
    ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_DFP | 0x20000000u, entries), 1u);
    EXPECT_EQ(flags(), 0x6u) << "the panel's mode set: not expanded";
    ASSERT_EQ(Set(c.width, c.height, 32, 60, 0, c.displays), 1u);
    EXPECT_EQ(flags(), 0u);
  }
}

// A mode set that fails after it marked the mode change (its pixel clock has no PLL setting: the ROM's
// PLL table and the adapter give no reference) takes the mark back off, and leaves the divider search's
// high-resolution flag clear.
TEST(ModeSetFailure, AModeSetFailingAtItsPixelClockTakesItsMarksBack) {
  ResetMiniport();
  Board& board = UseBoard("zel-d2");
  std::vector<UCHAR> image = board.rom;
  const ULONG header = image[0x48] | image[0x49] << 8;
  const ULONG pll = image[header + 48] | image[header + 49] << 8;
  // The pixel PLL's group (+14 reference frequency, +16 reference divider, +18 and +22 its VCO range)
  // empty, and an adapter description without a reference clock.
  for (ULONG i = 14; i < 26; ++i) image[pll + i] = 0;
  MP_ADAPTER_INFO info = board.Info();
  info.ulReferenceClock = 0;
  UseRomImage(info, image);
  SetDword("GCORULE_SameDividersForIntAndExtTMDS", 1);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_TRUE(GcoFeature(s, 1, 0x10)) << "the family marks its mode changes";
  ASSERT_EQ(s->ulPllSimpleRefDiv, 0u);
  struct Case {
    ULONG displays, width, height;
  };
  for (const Case& c : {Case{GDO_DISPLAY_CRT, 1024, 768}, Case{GDO_DISPLAY_DFP, 1920, 1200}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    DAL_MODE m{0, c.width, c.height, 32, 60};
    EXPECT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, c.displays, nullptr), 0u);
    EXPECT_EQ(board.chip().peek(10) & 0x8000000, 0u) << "the mode-change mark taken back";
    EXPECT_FALSE(s->bHighResolutionDfp);
  }
}

// ---- the transmitter fitting of the flat-panel timing ----

// The flat-panel chooser as the mode set calls it for an internal DFP, the overrides off so that only the
// fitting decides.
GCO_CRTC_TIMING FitDfp(GCO_STATE* s, ULONG w, ULONG h, ULONG refresh) {
  s->ulFlags |= 0x1;
  DAL_MODE mode{0, w, h, 32, refresh};
  GCO_DISPLAY_ENTRY display{};
  ULONG flags = 0, result = 0;
  GCO_CRTC_REGS regs{};
  EXPECT_TRUE(bGCORegsForFlatPanel(s, &mode, &mode, &flags, GDO_DISPLAY_DFP, &display, &regs, &result));
  s->ulFlags &= ~0x1u;
  return display.Timing;
}

// A flat panel without a timing of its own takes the built-in timing of the mode, or, when the layer
// prefers it (display flag 0x04000000 with mode flag 0x80), that of the panel's native size at the mode's
// rate; a native size the table has no row for at that rate leaves the mode's own timing, not a failure.
TEST_F(ModeSet, APreferredNativeTimingTheTableLacksLeavesTheModesOwn) {
  p.gco.SetDfpSize(s, 1680, 1050, GDO_DISPLAY_DFP);  // the table has 1680x1050 up to 100 Hz
  const ULONG prefer = GDO_DISPLAY_DFP | 0x04000000;
  ASSERT_EQ(Set(1024, 768, 32, 100, 0, prefer, 0x80), 1u);
  const ULONG side = (1680 / 8 - 1024 / 8) >> 1;
  EXPECT_EQ(R(141), side << 16 | side) << "the native size's timing, the mode centred in it";
  ASSERT_EQ(Set(1024, 768, 32, 120, 0, prefer, 0x80), 1u);
  EXPECT_EQ(R(141), 0u) << "the mode's own timing";
  EXPECT_EQ((R(128) >> 16) + 1, 1024u / 8);
  EXPECT_EQ((R(130) >> 16) + 1, 768u);
}

// The blank fitting takes the table's reduced-blanking row of the mode when rule
// GCORULE_TMDSReducedBlankingUseCVT asks for it and the row fits the transmitter's clock; without the rule
// it shrinks the monitor timing's blanks itself.
TEST_F(ModeSet, TheBlankFittingTakesTheReducedBlankingRowOnItsRule) {
  s->aTmdsLimits[0].usMaxClock = 15000;
  s->ulRules1 |= GCORULE_IntTMDSReduceBlankTiming;
  const GCO_CRTC_TIMING fitted = FitDfp(s, 1600, 1200, 60);
  EXPECT_LE(fitted.usPixelClock, 15000u);
  EXPECT_NE(fitted.usHTotal, 1760u) << "its own blanks shrunk";
  s->ulRules2 |= GCORULE_TMDSReducedBlankingUseCVT;
  const GCO_CRTC_TIMING row = FitDfp(s, 1600, 1200, 60);
  EXPECT_EQ(row.usPixelClock, 13025u);
  EXPECT_EQ(row.usHTotal, 1760u);
  EXPECT_EQ(row.usVTotal, 1235u);
  // A mode the table lacks still gets its blanks shrunk.
  const GCO_CRTC_TIMING other = FitDfp(s, 1280, 1024, 85);
  EXPECT_LE(other.usPixelClock, 15000u);
  s->ulRules2 &= ~GCORULE_TMDSReducedBlankingUseCVT;
  s->ulRules1 &= ~GCORULE_IntTMDSReduceBlankTiming;
}

// The internal transmitter's second limit record serves 1280x1024 in coherent mode on the chips with
// feature word 2 bit 0x1000000 while the first record's clock covers the timing.
TEST_F(ModeSet, TheInternalTransmittersSecondRecordServes1280x1024InCoherentMode) {
  s->aTmdsLimits[0].usMaxClock = 16500;
  s->aTmdsLimits[2].usMaxClock = 10000;
  s->aTmdsLimits[0].usMinVRefresh = s->aTmdsLimits[2].usMinVRefresh = 0;
  s->ulRules1 |= GCORULE_IntTMDSReduceRefreshRate;
  const ULONG feature2 = s->Header.aulFeature[1];
  struct Case {
    const char* what;
    ULONG w, h;
    bool feature, coherent;
    USHORT clock;
  } cases[] = {{"1280x1024, coherent, second record", 1280, 1024, true, true, 10000},
               {"not coherent", 1280, 1024, true, false, 10800},
               {"chip without the second record", 1280, 1024, false, true, 10800},
               {"another size", 1024, 768, true, true, 6500}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s->Header.aulFeature[1] = k.feature ? feature2 | 0x1000000 : feature2 & ~0x1000000u;
    s->aulCoherentMode[0] = k.coherent ? 1 : 0;
    EXPECT_NEAR(double(FitDfp(s, k.w, k.h, 60).usPixelClock), double(k.clock), 20.0) << "the refresh lowered to the record's clock, or kept";
  }
  s->Header.aulFeature[1] = feature2;
  s->aulCoherentMode[0] = 1;
  s->ulRules1 &= ~GCORULE_IntTMDSReduceRefreshRate;
}

// ---- the LCD of a command-table ROM ----

// The offset of data table `id`'s master field `field` in a command-table ROM image.
ULONG CmdDataTable(const std::vector<UCHAR>& image, ULONG field) {
  const ULONG h = image[0x48] | image[0x49] << 8;
  const ULONG master = image[h + 32] | image[h + 33] << 8;
  return image[master + field] | image[master + field + 1] << 8;
}

// An LCD on a command-table ROM takes the modes the ROM's panel table takes (its size and its refresh
// rates), fitted to the panel's own timing, the ROM's detailed timing; a panel that doubles narrow modes'
// lines itself gets their vertical values halved.
TEST(CommandTableLcd, TheRomsPanelTableChoosesTheModesAndItsTimingTheFit) {
  Board& board = UseBoard("zel-p2");
  std::vector<UCHAR> image = board.rom;
  // The panel's detailed timing with a blank of 160 pixels in place of 320.
  const ULONG lcd = CmdDataTable(image, 16);
  ASSERT_NE(lcd, 0u);
  UCHAR* d = image.data() + lcd + 4;
  ASSERT_EQ(d[0] | d[1] << 8, 6500);
  d[3] = 160, d[4] = 0x40;
  ResetMiniport();
  board.Serve();
  MP_ADAPTER_INFO info = board.Info();
  UseRomImage(info, image);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_TRUE(GcoCmdRom(&s->Start));
  ASSERT_TRUE(s->bPanelValid);
  struct Case {
    ULONG w, h, refresh;
    bool halve, taken;
    USHORT hTotal, vDisplay, vTotal;
  } cases[] = {
      {800, 600, 60, false, true, (1024 + 160) / 8 - 1, 599, 805},
      {800, 600, 75, false, false, 0, 0, 0},  // the panel's table has 60 Hz only
      {1280, 1024, 60, false, false, 0, 0, 0},
      {400, 300, 60, false, true, (1024 + 160) / 8 - 1, 599, 805},
      {400, 300, 60, true, true, (1024 + 160) / 8 - 1, 300, 805 - 343},
      // A mode the controller does not scan twice (only widths 320 and 400 are) fills its own 400 lines.
      {640, 400, 60, false, true, (1024 + 160) / 8 - 1, 399, 805},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << "@" << k.refresh << (k.halve ? " halved" : ""));
    s->Header.aulFeature[3] = k.halve ? s->Header.aulFeature[3] | 0x1000000 : s->Header.aulFeature[3] & ~0x1000000u;
    DAL_MODE m{0, k.w, k.h, 32, k.refresh};
    ULONG flags = GDO_DISPLAY_LCD, result = 0;
    GCO_CRTC_REGS regs{};
    ASSERT_EQ(bGCORegsForLcd(s, &m, &flags, &regs, &result), k.taken ? TRUE : FALSE);
    if (!k.taken) continue;
    EXPECT_EQ(regs.usHTotal, k.hTotal) << "the ROM panel's own blank";
    EXPECT_EQ(regs.usVDisplay, k.vDisplay);
    EXPECT_EQ(regs.usVTotal, k.vTotal);
  }
  s->Header.aulFeature[3] &= ~0x1000000u;
  // The mode set takes the same choice.
  DAL_MODE refused{0, 800, 600, 32, 75};
  EXPECT_EQ(p.gco.SetModeExtended(s, &refused, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 0u);
  DAL_MODE taken{0, 800, 600, 32, 60};
  EXPECT_EQ(p.gco.SetModeExtended(s, &taken, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 1u);
  EXPECT_EQ(board.chip().peek(128) & 0x3FF, (1024u + 160) / 8 - 1);
}


// ---- the CRTC timing through the ROM's tables ----

// On a command-table ROM with rule Q9GxO_UseVeldFuncTables the mode set writes the CRTC timing through the
// ROM's tables 39 and 40; the borders reach the overscan registers as the register writer puts them.
TEST(RomCrtcTables, TheRomsOverscanRoutineGetsTheBordersWhole) {
  Board& board = UseBoard("zel-v2");
  DAL_MODE mode{0, 800, 600, 32, 60}, ref{0, 1024, 768, 32, 60};
  std::pair<ULONG, ULONG> viaRegisters{}, viaRom{};
  for (const bool rom : {false, true}) {
    SCOPED_TRACE(rom ? "ROM tables" : "register writer");
    ResetMiniport();
    if (rom) SetDword("Q9GxO_UseVeldFuncTables", 1);
    board.Serve();
    MP_ADAPTER_INFO info = board.Info();
    Prepared p;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    GCO_STATE* s = p.state();
    ASSERT_TRUE(GcoCmdRom(&s->Start));
    GCO_DISPLAY_ENTRY list[GCO_DISPLAY_ENTRIES] = {};
    list[0].ulDisplayType = GDO_DISPLAY_CRT;
    ASSERT_TRUE(p.gco.GetCenteredTiming(s, &mode, &ref, nullptr, &list[0].Timing));
    board.chip().poke(141, 0xFFFFFFFF), board.chip().poke(142, 0xFFFFFFFF);
    MP().executed.clear();
    ASSERT_EQ(p.gco.SetModeExtended(s, &mode, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_CRT, list), 1u);
    bool ran39 = false, ran40 = false;
    for (auto [table, result] : MP().executed) {
      if (table == 39) ran39 = result == 0;
      if (table == 40) ran40 = result == 0;
    }
    EXPECT_EQ(ran39, rom);
    EXPECT_EQ(ran40, rom);
    (rom ? viaRom : viaRegisters) = {board.chip().peek(141), board.chip().peek(142)};
  }
  EXPECT_EQ(viaRegisters, (std::pair<ULONG, ULONG>{14u << 16 | 14, 84u << 16 | 84}));
  EXPECT_EQ(viaRom, viaRegisters);
}


// A mode of the panel (flags 0x8000) asks for the bandwidth of the timing the mode set runs on the LCD, not
// of the built-in timing of its size.
TEST(CommandTableLcd, APanelModesBandwidthIsThatOfItsLcdTiming) {
  Board& board = UseBoard("zel-p2");
  Prepared p;
  GCO_STATE* s = EnableFresh(board, p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(p.gco.GetModeBandwidth);
  DAL_MODE panelMode{0x8000, 800, 600, 32, 60}, plain{0, 800, 600, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &panelMode, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 1u);
  GCO_CRTC_TIMING running{};
  ASSERT_TRUE(p.gco.GetCurrentBandwidth(s, 0, 0, &running));
  ASSERT_EQ(running.usHTotal, 1344u) << "the panel's raster";
  GCO_FIXED asked{}, ofRunning{}, ofBuiltin{};
  p.gco.GetModeBandwidth(s, &panelMode, nullptr, &asked, 0);
  p.gco.GetModeBandwidth(s, &plain, &running, &ofRunning, 0);
  p.gco.GetModeBandwidth(s, &plain, nullptr, &ofBuiltin, 0);
  EXPECT_EQ(asked.ulWhole, ofRunning.ulWhole);
  EXPECT_EQ(asked.ulFraction, ofRunning.ulFraction);
  EXPECT_NE(asked.ulWhole, ofBuiltin.ulWhole) << "the built-in 800x600 raster needs less";
  p.gco.GetModePeakBandwidth(s, &panelMode, nullptr, &asked, 0);
  p.gco.GetModePeakBandwidth(s, &plain, &running, &ofRunning, 0);
  EXPECT_EQ(asked.ulWhole, ofRunning.ulWhole);
}


// An LCD on a command-table ROM whose panel table names its own reference divider (byte +42 of the table)
// runs on it: through the VCO range 12000-30000 on the chips with feature word 3 bit 0x10000, which also
// keep the feedback divider and post-divider index for the panel's BIOS tables; the other chips use the
// stored range.
TEST(CommandTableLcd, ThePanelsOwnReferenceDividerAndItsRange) {
  Board& board = UseBoard("zel-p2");
  struct Case {
    ULONG family;
    UCHAR refDiv;
    UCHAR post;  // 0: the divider search decides
    bool kept;
  } cases[] = {{59, 12, 4, true}, {55, 12, 6, false}, {59, 0, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "family " << k.family << ", panel divider " << int(k.refDiv));
    std::vector<UCHAR> image = board.rom;
    image[CmdDataTable(image, 16) + 42] = k.refDiv;
    ResetMiniport();
    board.Serve();
    MP_ADAPTER_INFO info = board.Info(k.family);
    UseRomImage(info, image);
    Prepared p;
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    GCO_STATE* s = p.state();
    ULONG refDiv = 0;
    EXPECT_EQ(bGCOGetPanelRefDiv(s, GDO_DISPLAY_LCD, &refDiv), k.refDiv ? TRUE : FALSE);
    DAL_MODE m{0, 1024, 768, 32, 60};
    ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, kModesetBase, kModesetPitch, GDO_DISPLAY_LCD, nullptr), 1u);
    const GCO_PLL_SETTING& pll = s->aPixelPll[0];
    if (k.refDiv) {
      EXPECT_EQ(pll.usRefDiv, k.refDiv);
      EXPECT_EQ(pll.ucPostDiv, k.post);
    } else {
      EXPECT_NE(pll.usRefDiv, 0u);
    }
    EXPECT_NEAR(double(board.chip().timing(0).pixel_clock_hz), 65e6, 65e6 * 0.01) << "the panel's clock";
    EXPECT_EQ(s->ulPanelFbDiv, k.kept ? pll.usFbDiv : 0u);
    EXPECT_EQ(s->ulPanelPostIndex, k.kept ? ulGCOPostDivIndex(k.post) : 0u);
  }
}


}  // namespace
}  // namespace gco_test
