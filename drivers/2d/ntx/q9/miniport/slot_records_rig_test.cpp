// The records the display layer and the display objects hand each other through the controller and
// display objects' slots, on booted rigs: each reached the way the miniport reaches it (the mode set, the
// display driver's request entry, the palette request, start-up), judged by what the receiving object or
// the chip did.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_private.h"
#include "dal/dal_request.h"
#include "gdo/gdo_tv.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_ioctl.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace slot_records {

using sim::nt::vp::Adapter;
using Booted = mp_test::BootedRig;

using mp_test::Ext;
using mp_test::Send;
DAL_INSTANCE* Layer(PHW_DEVICE_EXTENSION ext) { return static_cast<DAL_INSTANCE*>(ext->pDalInstance); }

// The display driver's mode set on the head (0: refused).
ULONG SetMode(Booted& rig, Adapter* a, ULONG width, ULONG height, ULONG bpp = 32, ULONG refresh = 60) {
  const DAL_MODE m{0, width, height, bpp, refresh};
  MP_SET_DISPLAY_MODE request{m, 0, width, {0, 0}};
  ULONG result = 0;
  if (Send(rig, a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result) != NO_ERROR) return 0;
  return result;
}

// The index of the first registered display of the type, or DAL_MAX_DISPLAYS.
ULONG DisplayOfType(const DAL_INSTANCE* inst, ULONG type) {
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) & type) return i;
  return DAL_MAX_DISPLAYS;
}

// The controller the layer drives the display from, or DAL_MAX_CONTROLLERS.
ULONG ControllerOf(const DAL_INSTANCE* inst, ULONG display) {
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (inst->aControllers[c].ulDisplayMask & (1u << display)) return c;
  return DAL_MAX_CONTROLLERS;
}

// The TV rig, booted once: a CRT and an NTSC set on the board's encoder.
class TvRigSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Booted(sim::machine::ResolveRig("tv")); }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    a = rig->adapter(0);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(Ext(a) && Ext(a)->ulDalStarted);
    MPDalLock lock{Ext(a)};
    tv = DisplayOfType(Layer(Ext(a)), DAL_DISPLAY_TV);
    ASSERT_LT(tv, DAL_MAX_DISPLAYS);
  }
  static Booted* rig;
  Adapter* a = nullptr;
  ULONG tv = DAL_MAX_DISPLAYS;
};
Booted* TvRigSlots::rig = nullptr;

// The TV object works out the controller timing its standard needs and hands it through the layer's timing
// callback to the controller object, which programs the controller's totals: after the mode set the set
// shows the desktop, and the controller feeding it runs the TV object's totals, not the mode's VGA timing.
TEST_F(TvRigSlots, TheTvObjectsTimingReachesTheController) {
  ASSERT_NE(SetMode(*rig, a, 640, 480), 0u);
  ULONG controller;
  {
    MPDalLock lock{Ext(a)};
    controller = ControllerOf(Layer(Ext(a)), tv);
  }
  ASSERT_LT(controller, DAL_MAX_CONTROLLERS) << "the TV is driven at the mode set";
  const sim::hw::Image picture = sim::hw::RenderOutput(*rig->chip(0), sim::hw::Output::Tv);
  EXPECT_EQ(picture.judgement, sim::hw::Judgement::Picture) << picture.reason;
  const sim::hw::ControllerTiming t = rig->chip(0)->timing(controller);
  ASSERT_TRUE(t.running());
  EXPECT_NE(t.htotal * t.vtotal, 800u * 525u) << "not the mode's monitor timing";
  // The controller's total registers hold the TV object's record: its totals in the controller's units
  // (eight-pixel characters less one, lines less one).
  ULONG htotal, vtotal;
  {
    MPDalLock lock{Ext(a)};
    const auto* s = static_cast<const TV_STATE*>(Layer(Ext(a))->aDisplays[tv].pvPrivate);
    htotal = s->Settings.ulCrtcHTotal / 8 - 1, vtotal = s->Settings.ulCrtcVTotal - 1;
  }
  const ULONG o = controller ? 64 : 0;
  EXPECT_EQ(rig->chip(0)->peek(128 + o) & 0x3FF, htotal);
  EXPECT_EQ(rig->chip(0)->peek(130 + o) & 0xFFF, vtotal);
}

// The encoder record the layer hands out is the TV object's record: its size, the marks and family it ends
// with, the encoder's reference crystal in Hz, and the CRTC totals it reads from the controller that feeds
// the encoder. A reply shorter than the
// record is refused before the object is asked.
TEST_F(TvRigSlots, TheEncoderInformationIsTheTvObjectsRecord) {
  ASSERT_NE(SetMode(*rig, a, 640, 480), 0u);
  ULONG controller;
  {
    MPDalLock lock{Ext(a)};
    controller = ControllerOf(Layer(Ext(a)), tv);
  }
  ASSERT_LT(controller, DAL_MAX_CONTROLLERS);
  const DAL_REQUEST ask{sizeof(DAL_REQUEST), DALREQ_DISPLAY_GET_ENCODER_INFO, tv, 0};
  GDO_ENCODER_INFO info;
  std::memset(&info, 0xCC, sizeof info);
  ULONG n = 0;
  ASSERT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &ask, sizeof ask, &info, sizeof info, &n), NO_ERROR);
  EXPECT_EQ(n, sizeof info);
  EXPECT_EQ(info.ulSize, sizeof info);
  EXPECT_EQ(info.ulReserved4, 0u);
  EXPECT_EQ(info.ulOne, 1u);
  EXPECT_EQ(info.ulFamily, Ext(a)->ulChipFamily);
  EXPECT_EQ(info.ulReferenceClock, 27000000u) << "the board's 27 MHz crystal, in Hz";
  const sim::hw::Chip& chip = *rig->chip(0);
  EXPECT_EQ(info.ulCrtcHTotal, chip.peek(controller ? 192 : 128));
  EXPECT_EQ(info.ulCrtcVTotal, chip.peek(controller ? 194 : 130));
  EXPECT_EQ(info.ulMmio22, chip.peek(22));
  EXPECT_EQ(info.aulReserved104[0], 0u) << "left unwritten by the object, zero from the layer";

  UCHAR small[sizeof info - 4] = {};
  EXPECT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &ask, sizeof ask, small, sizeof small), ERROR_MORE_DATA);
  ULONG result;
  std::memcpy(&result, small, sizeof result);
  EXPECT_EQ(result, DAL_RESULT_OUTPUT_TOO_SMALL);
}

// ---- the default rig ----

class DefaultRigSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Booted(sim::machine::ResolveRig("default")); }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    a = rig->adapter(0);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(Ext(a) && Ext(a)->ulDalStarted);
  }
  static Booted* rig;
  Adapter* a = nullptr;
};
Booted* DefaultRigSlots::rig = nullptr;

// The CRT object answers the monitor-information slot through the miniport, which keeps no monitor
// information: the layer's record from the system stays empty and the monitor counts as unknown unless
// the layer's rule keeps unknown monitors unrestricted.
TEST_F(DefaultRigSlots, TheCrtObjectHasNoMonitorInformationFromTheSystem) {
  MPDalLock lock{Ext(a)};
  DAL_INSTANCE* inst = Layer(Ext(a));
  const ULONG crt = DisplayOfType(inst, DAL_DISPLAY_CRT);
  ASSERT_LT(crt, DAL_MAX_DISPLAYS);
  const DAL_DISPLAY& d = inst->aDisplays[crt];
  ASSERT_TRUE(d.pInterface->ulCapsB & GDO_B_MONITOR_INFO) << "the CRT object offers the slot";
  const DAL_INF_MONITOR empty{};
  EXPECT_EQ(std::memcmp(&d.OsMonitor, &empty, sizeof empty), 0);
  EXPECT_FALSE(d.ulFlags & (DAL_DISPLAY_F_OS_EDID_MATCH | DAL_DISPLAY_F_OS_RANGE_MATCH));
  EXPECT_EQ((d.ulFlags & DAL_DISPLAY_F_UNKNOWN_MONITOR) != 0, !bDALRule(inst, DALRULE_RESTRICTUNKNOWNMONITOR));
}

// The display driver's palette at 8 bits per pixel reaches the controller's palette through the layer in
// the order the driver gives it, red first: the chip holds each entry with red in its top channel.
TEST_F(DefaultRigSlots, ThePaletteReachesTheControllerRedFirst) {
  ASSERT_NE(SetMode(*rig, a, 640, 480, 8), 0u);
  struct {
    USHORT usCount, usFirst;
    GCO_COLOUR_ENTRY aEntries[3];
  } clut{3, 40, {{0x10, 0x80, 0xF0, 0}, {0xFF, 0, 0, 0}, {0, 0, 0xFF, 0}}};
  ASSERT_EQ(Send(*rig, a, IOCTL_VIDEO_SET_COLOR_REGISTERS, &clut, sizeof clut, nullptr, 0), NO_ERROR);
  const sim::hw::Chip& chip = *rig->chip(0);
  for (ULONG i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t held = chip.palette(0, 40 + i);
    EXPECT_EQ((held >> 20) & 0x3FF, ULONG(clut.aEntries[i].ucRed) << 2 | clut.aEntries[i].ucRed >> 6);
    EXPECT_EQ((held >> 10) & 0x3FF, ULONG(clut.aEntries[i].ucGreen) << 2 | clut.aEntries[i].ucGreen >> 6);
    EXPECT_EQ(held & 0x3FF, ULONG(clut.aEntries[i].ucBlue) << 2 | clut.aEntries[i].ucBlue >> 6);
  }
  ASSERT_NE(SetMode(*rig, a, 640, 480), 0u) << "back to the desktop's depth for the other tests";
}


// ---- the display state the video BIOS keeps ----

// The driven display types of the layer's active controllers, by controller.
struct Driven {
  ULONG types[2] = {};
};
Driven DrivenTypes(const DAL_INSTANCE* inst) {
  Driven d;
  for (ULONG c = 0; c < inst->ulControllerCount && c < 2; ++c)
    if (inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) d.types[c] = inst->aControllers[c].ulDisplayTypes;
  return d;
}

// Maps display types to a bit set by a table of {type, bit}.
struct TypeBit {
  ULONG type, bit;
};
template <std::size_t N>
ULONG Bits(ULONG types, const TypeBit (&table)[N]) {
  ULONG out = 0;
  for (const TypeBit& t : table)
    if (types & t.type) out |= t.bit;
  return out;
}

// The system's display switch asks the miniport to validate the new displays; after a mode set the
// miniport has the layer detect them, and the layer reports the displays each controller drives to the
// controller object, which keeps them in the BIOS scratch registers. The legacy-ROM object keeps them in
// register 9: controller 0's in the low byte, controller 1's in the next, both in the top byte.
TEST_F(DefaultRigSlots, TheSwitchValidationLeavesTheDrivenDisplaysInTheBiosScratch) {
  ASSERT_NE(SetMode(*rig, a, 1024, 768), 0u);
  sim::hw::Chip& chip = *rig->chip(0);
  const ULONG record[3] = {1, MP_CHILD_MONITOR | 0, 1};
  ULONG answer = 9;
  ASSERT_EQ(Send(*rig, a, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record, sizeof record, &answer, 4), NO_ERROR);
  Driven d;
  {
    MPDalLock lock{Ext(a)};
    d = DrivenTypes(Layer(Ext(a)));
  }
  ASSERT_NE(d.types[0] | d.types[1], 0u) << "the mode set drives a display";
  static constexpr TypeBit kLegacy[] = {{DAL_DISPLAY_LCD, 0x1}, {DAL_DISPLAY_CRT, 0x2},   {DAL_DISPLAY_TV, 0x4},
                                        {DAL_DISPLAY_DFP, 0x8}, {DAL_DISPLAY_CRT2NDDAC, 0x20}, {DAL_DISPLAY_CV, 0x40},
                                        {DAL_DISPLAY_DFPEXTTMDS, 0x80}};
  const std::uint32_t r9 = chip.peek(9);
  if (d.types[0]) EXPECT_EQ(r9 & 0xFF, Bits(d.types[0], kLegacy));
  if (d.types[1]) EXPECT_EQ(r9 >> 8 & 0xFF, Bits(d.types[1], kLegacy));
  EXPECT_EQ(r9 >> 24, Bits(d.types[0] | d.types[1], kLegacy));
}

// The command-table ROM's object keeps them in registers 7 (controller 0 in the low half, controller 1 in
// the high half), 10 (both, from bit 16) and 9 (the displays of the active controller).
TEST(ComponentRigSlots, TheSwitchValidationLeavesTheDrivenDisplaysInTheBiosScratch) {
  Booted rig(sim::machine::ResolveRig("component"));
  Adapter* a = rig.adapter(0);
  ASSERT_TRUE(a && Ext(a) && Ext(a)->ulDalStarted);
  ASSERT_NE(SetMode(rig, a, 1280, 1024), 0u);
  sim::hw::Chip& chip = *rig.chip(0);
  const ULONG record[3] = {1, MP_CHILD_MONITOR | 0, 1};
  ULONG answer = 9;
  ASSERT_EQ(Send(rig, a, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record, sizeof record, &answer, 4), NO_ERROR);
  Driven d;
  ULONG connected = 0;
  {
    MPDalLock lock{Ext(a)};
    const DAL_INSTANCE* inst = Layer(Ext(a));
    d = DrivenTypes(inst);
    for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
      if (inst->ulConnected & (1u << i)) connected |= ulDALDisplayType(&inst->aDisplays[i]);
  }
  ASSERT_NE(d.types[0], 0u) << "the mode set drives a display from controller 0";
  ASSERT_NE(connected, 0u);
  static constexpr TypeBit kScratch[] = {{DAL_DISPLAY_CRT, 0x1}, {DAL_DISPLAY_LCD, 0x2},   {DAL_DISPLAY_TV, 0x4},
                                         {DAL_DISPLAY_DFP, 0x8}, {DAL_DISPLAY_CRT2NDDAC, 0x10}, {DAL_DISPLAY_DFPEXTTMDS, 0x80},
                                         {DAL_DISPLAY_CV, 0x100}};
  const ULONG first = Bits(d.types[0], kScratch), second = Bits(d.types[1], kScratch);
  EXPECT_EQ(chip.peek(7) & 0x1FF, first);
  EXPECT_EQ(chip.peek(7) >> 16 & 0x1FF, second);
  if (!(chip.peek(10) & 1)) EXPECT_EQ(chip.peek(10) >> 16 & 0x1FF, first | second);
  const ULONG only = first & ~second;
  EXPECT_TRUE((chip.peek(9) & 0x1FF) == first || (chip.peek(9) & 0x1FF) == (only ? only : second))
      << std::hex << chip.peek(9);
  EXPECT_NE(chip.peek(9) & 0x1FF, 0u);
  // Register 4 holds the connected displays the detection found, which the BIOS call reads back.
  static constexpr TypeBit kConnected[] = {{DAL_DISPLAY_CRT, 0x2},
                                           {DAL_DISPLAY_DFP, 0x10000},
                                           {DAL_DISPLAY_CRT2NDDAC, 0x200},
                                           {DAL_DISPLAY_DFPEXTTMDS, 0x20000},
                                           {DAL_DISPLAY_CV, 0x1000}};
  EXPECT_EQ(chip.peek(4) & 0x31202, Bits(connected, kConnected)) << std::hex << chip.peek(4);
}

}  // namespace slot_records
