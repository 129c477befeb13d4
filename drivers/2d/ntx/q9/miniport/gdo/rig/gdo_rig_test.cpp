// The display objects at work on the default rig, with the whole image behind the display layer: each
// view is given its monitors' preferred mode through the layer, and every monitor of the rig shows it,
// as the simulated monitor judges the signal (size and refresh read from what the chip scans out).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dal/dal_adjustments.h"
#include "dal/dal_controller_config.h"
#include "dal/dal_display.h"
#include "dal/dal_edid.h"
#include "dal/dal_modes.h"
#include "dal/dal_power.h"
#include "dal/dal_private.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal/tests/dal_request_kit.h"
#include "gdo/gdo.h"
#include "gdo/gdo_tv.h"
#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/connectors.h"
#include "hw/presets.h"
#include "hw/rom.h"
#include "hw/voltage_regulator.h"
#include "hw/scanout.h"
#include "hw/tv_encoder.h"
#include "hw/tv_i2c_encoder.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using GdoRigBooted = mp_test::BootedRig;

PHW_DEVICE_EXTENSION GdoRigExtension(sim::nt::vp::Adapter* a) { return static_cast<PHW_DEVICE_EXTENSION>(a->extension()); }

// The board an adapter drives, by its PCI location.
const sim::hw::BoardDesc* GdoRigBoardOf(sim::hw::Pc& pc, sim::nt::vp::Adapter* a) {
  const auto& loc = a->function().location;
  for (const sim::hw::BoardDesc& b : pc.rig().boards)
    if (b.bus == loc.bus && b.device == loc.device) return &b;
  return nullptr;
}

// The refresh rate in mHz and the line rate in Hz a controller scans at.
struct GdoRigRates {
  std::uint64_t refresh_mhz = 0, line_hz = 0;
};
GdoRigRates GdoRigScanRates(sim::hw::Chip& chip, sim::hw::Output output) {
  const sim::hw::ControllerTiming t = chip.timing(sim::hw::SourceController(chip, output));
  if (!t.running() || !t.htotal || !t.vtotal) return {};
  return {t.pixel_clock_hz * 1000 / (std::uint64_t(t.htotal) * t.vtotal), t.pixel_clock_hz / t.htotal};
}

// A booted one-board rig's chip and the extension of its first view.
void GdoRigBoard0(GdoRigBooted* rig, sim::hw::Chip*& chip, PHW_DEVICE_EXTENSION& ext) {
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  chip = rig->machine.pc().chip_by_name("board0");
  ASSERT_NE(chip, nullptr);
  for (sim::nt::vp::Adapter* a : rig->port.adapters())
    if (GdoRigExtension(a) && GdoRigExtension(a)->ulDisplayIndex == 0) ext = GdoRigExtension(a);
  ASSERT_NE(ext, nullptr);
}

void GdoRigSetPreferredModes(GdoRigBooted* rig) {
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  sim::hw::Pc& pc = rig->machine.pc();
  const auto adapters = rig->port.adapters();
  ASSERT_FALSE(adapters.empty());
  for (sim::nt::vp::Adapter* a : adapters) {
    PHW_DEVICE_EXTENSION ext = GdoRigExtension(a);
    ASSERT_NE(ext, nullptr);
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    if (!(inst->aViews[ext->ulDisplayIndex].ulFlags & DAL_VIEW_ENABLED)) {
      ASSERT_EQ(ulDALEnableView(inst, ext->ulDisplayIndex), DAL_ENABLE_OK) << a->number();
    }
  }
  for (sim::nt::vp::Adapter* a : adapters) {
    const sim::hw::BoardDesc* board = GdoRigBoardOf(pc, a);
    ASSERT_NE(board, nullptr) << a->number();
    ASSERT_FALSE(board->monitors.empty());
    const sim::hw::MonitorDesc& preferred = board->monitors.front();
    PHW_DEVICE_EXTENSION ext = GdoRigExtension(a);
    SCOPED_TRACE(board->name + " view " + std::to_string(ext->ulDisplayIndex));
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    const ULONG view = ext->ulDisplayIndex;
    DAL_VIEW& v = inst->aViews[view];
    if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) {
      DAL_MODE first = v.DefaultMode;
      ASSERT_TRUE(bDALSetViewMode(inst, view, &first, 0, first.ulWidth, 1));
    }
    DAL_MODE mode{0, preferred.width, preferred.height, 32, preferred.refresh};
    ASSERT_TRUE(bDALSetViewMode(inst, view, &mode, 0, mode.ulWidth, 1));
    EXPECT_EQ(v.ModeInUse.ulWidth, preferred.width);
    EXPECT_EQ(v.ModeInUse.ulHeight, preferred.height);
    EXPECT_EQ(v.ModeInUse.ulBitsPerPixel, 32u);
    EXPECT_EQ(v.ModeInUse.ulRefreshRate, preferred.refresh);
  }
}

// The first function of each board (a chip's two functions share one layer), with its board and chip.
struct GdoRigHead {
  PHW_DEVICE_EXTENSION ext = nullptr;
  const sim::hw::BoardDesc* board = nullptr;
  sim::hw::Chip* chip = nullptr;
};
void GdoRigFirstHeads(GdoRigBooted* rig, std::vector<GdoRigHead>* heads) {
  sim::hw::Pc& pc = rig->machine.pc();
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = GdoRigExtension(a);
    ASSERT_NE(ext, nullptr);
    if (ext->ulDisplayIndex != 0) continue;
    const sim::hw::BoardDesc* board = GdoRigBoardOf(pc, a);
    ASSERT_NE(board, nullptr);
    sim::hw::Chip* chip = pc.chip_by_name(board->name);
    ASSERT_NE(chip, nullptr);
    heads->push_back({ext, board, chip});
  }
}

// The layer's display of a monitor's kind (CRT or flat panel), or ulDisplayCount.
ULONG GdoRigDisplayOfOutput(DAL_INSTANCE* inst, sim::hw::Output output) {
  const ULONG type = output == sim::hw::Output::Crt ? DAL_DISPLAY_CRT : output == sim::hw::Output::Dfp ? DAL_DISPLAY_DFP : 0;
  ULONG index = inst->ulDisplayCount;
  for (ULONG i = 0; type && i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) == type) index = i;
  return index;
}

// The layer's display whose object is of `gdoType`, or ulDisplayCount.
ULONG GdoRigDisplayOfObject(DAL_INSTANCE* inst, ULONG gdoType) {
  ULONG index = inst->ulDisplayCount;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (inst->aDisplays[i].pInterface && inst->aDisplays[i].pInterface->ulDisplayType == gdoType) index = i;
  return index;
}

// board0's chip of a booted one-board rig; null when the miniport's entry failed.
sim::hw::Chip* GdoRigBoard0(GdoRigBooted& booted) {
  return booted.entry == STATUS_SUCCESS ? booted.machine.pc().chip_by_name("board0") : nullptr;
}

// The booted rig's first function of board0 (the only board of the one-board rigs below).
sim::nt::vp::Adapter* GdoRigFirstFunction(GdoRigBooted& booted) {
  sim::nt::vp::Adapter* first = nullptr;
  for (sim::nt::vp::Adapter* a : booted.port.adapters())
    if (GdoRigExtension(a) && GdoRigExtension(a)->ulDisplayIndex == 0) first = a;
  return first;
}

// View 0 enabled if it is not, then set to `width` x `height` at 32 bpp and 60 Hz through the layer.
void GdoRigSetView0(DAL_INSTANCE* inst, ULONG width, ULONG height) {
  if (!(inst->aViews[0].ulFlags & DAL_VIEW_ENABLED)) {
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  }
  DAL_MODE mode{0, width, height, 32, 60};
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, mode.ulWidth, 1));
}

// The family-46 chip on a legacy ROM: its layer has I2C engines. The installer says so too, and clears
// the bus-mode strap requirement that only the command-table ROM's post answers.
sim::hw::BoardDesc GdoRigLegacyBoard() {
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = "zel-v2";
  b.rom = sim::hw::RomKind::Legacy;
  b.unset_caps[1] = 0x20000;
  b.unset_caps[4] = sim::hw::cap::k4CommandTableRom;
  b.bus = 1;
  b.vga = true;
  return b;
}

class GdoDefaultRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new GdoRigBooted; }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  static GdoRigBooted* rig;
};
GdoRigBooted* GdoDefaultRig::rig = nullptr;

// Every view takes the preferred mode of its board's monitors (board0's CRT and flat panel 1280x1024 at
// 60 Hz, board1's CRT 1024x768 at 75 Hz) through the layer's view-mode request; the layer reads the mode
// back as the one in use, and each monitor shows a picture of that size. A second head's
// view starts disabled and with a forced first mode: it is enabled and given that mode first, as its
// display driver does.
TEST_F(GdoDefaultRig, EachViewSetThroughTheLayerLightsItsMonitorsAtTheirPreferredMode) {
  ASSERT_NO_FATAL_FAILURE(GdoRigSetPreferredModes(rig));
  sim::hw::Pc& pc = rig->machine.pc();
  for (const sim::hw::BoardDesc& b : pc.rig().boards) {
    sim::hw::Chip* chip = pc.chip_by_name(b.name);
    ASSERT_NE(chip, nullptr);
    for (const sim::hw::MonitorDesc& m : b.monitors) {
      SCOPED_TRACE(b.name + " " + std::string(sim::hw::to_string(m.output)));
      const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
      EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
      EXPECT_EQ(image.width, m.width);
      EXPECT_EQ(image.height, m.height);
    }
  }
}

// Each monitor scans at the rate its view was set to, within 0.5 Hz (the pixel clock is the nearest the
// PLL makes). A CRT's rates above 60 Hz come from its monitor's identification, read over the CRT's own
// DDC line: without it board1's CRT, asked for 1024x768 at 75 Hz, was given the 60 Hz entry.
TEST_F(GdoDefaultRig, EachMonitorScansAtTheRateItsViewWasSet) {
  ASSERT_NO_FATAL_FAILURE(GdoRigSetPreferredModes(rig));
  sim::hw::Pc& pc = rig->machine.pc();
  for (const sim::hw::BoardDesc& b : pc.rig().boards) {
    sim::hw::Chip* chip = pc.chip_by_name(b.name);
    ASSERT_NE(chip, nullptr);
    for (const sim::hw::MonitorDesc& m : b.monitors) {
      SCOPED_TRACE(b.name + " " + std::string(sim::hw::to_string(m.output)));
      const GdoRigRates rates = GdoRigScanRates(*chip, m.output);
      EXPECT_NEAR(static_cast<double>(rates.refresh_mhz), m.refresh * 1000.0, 500.0);
    }
  }
}

// Each monitor's identification, as the layer reads it over the monitor's DDC line through its display
// object's line hooks, is the rig's bytes (the CRTs' too: their rates above 60 Hz come from it).
TEST_F(GdoDefaultRig, EachMonitorsIdentificationIsTheBytesTheRigBuilt) {
  std::vector<GdoRigHead> heads;
  ASSERT_NO_FATAL_FAILURE(GdoRigFirstHeads(rig, &heads));
  unsigned checked = 0;
  for (const auto& [ext, board, chip] : heads) {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    for (const sim::hw::MonitorDesc& m : board->monitors) {
      SCOPED_TRACE(board->name + " " + std::string(sim::hw::to_string(m.output)));
      const ULONG index = GdoRigDisplayOfOutput(inst, m.output);
      ASSERT_LT(index, inst->ulDisplayCount);
      dal_kit::RequestExchange exchange;
      ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{16, DALREQ_DISPLAY_GET_EDID, index, 0}, 280, {}, 0xBEEF),
                DAL_RESULT_OK);
      const std::vector<std::uint8_t>& edid = chip->monitor(m.output)->edid();
      ASSERT_EQ(exchange.ReplyWord(4), edid.size());
      EXPECT_EQ(std::vector<std::uint8_t>(exchange.reply.begin() + 8, exchange.reply.begin() + 8 + edid.size()), edid);
      checked++;
    }
  }
  EXPECT_EQ(checked, 3u) << "the default rig's three monitors";
}

// Detection follows the cables: each monitor the rig unplugs leaves the layer's connected displays at the
// next DETECT_DISPLAYS, and comes back when plugged in again.
TEST_F(GdoDefaultRig, AnUnpluggedMonitorLeavesTheDetectedDisplays) {
  std::vector<GdoRigHead> heads;
  ASSERT_NO_FATAL_FAILURE(GdoRigFirstHeads(rig, &heads));
  unsigned checked = 0;
  for (const auto& [ext, board, chip] : heads) {
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    auto detected = [&, ext = ext] {
      MPDalLock lock{ext};
      dal_kit::RequestExchange exchange;
      EXPECT_EQ(exchange.SendRequest(inst, DAL_REQUEST{16, DALREQ_ADAPTER_DETECT_DISPLAYS, 0, 0}, 20, {}, 0xBEEF),
                DAL_RESULT_OK);
      return exchange.ReplyWord(4);
    };
    const ULONG all = detected();
    for (const sim::hw::MonitorDesc& m : board->monitors) {
      SCOPED_TRACE(board->name + " " + std::string(sim::hw::to_string(m.output)));
      const ULONG index = GdoRigDisplayOfOutput(inst, m.output);
      ASSERT_LT(index, inst->ulDisplayCount);
      const ULONG bit = 1u << index;
      EXPECT_TRUE(all & bit);
      chip->set_monitor_connected(m.output, false);
      EXPECT_EQ(detected(), all & ~bit);
      chip->set_monitor_connected(m.output, true);
      EXPECT_EQ(detected(), all);
      checked++;
    }
  }
  EXPECT_EQ(checked, 3u);
}

// A chip whose family offers power states (the two-function family-46 chip on a ROM of the older kind)
// with a voltage regulator on the wires of DDC register 26, which its ROM's power table names with a
// default list and a list per level. The controller object runs a state's list through the layer's
// object service, which sends each item over the layer's I2C engines on the running machine: the
// regulator keeps what the state's list wrote.
sim::hw::RigDesc GcoRegulatedRig() {
  sim::hw::RigDesc r;
  r.name = "regulated";
  sim::hw::BoardDesc b = GdoRigLegacyBoard();
  b.monitors.push_back({.output = sim::hw::Output::Crt, .model = "Varnholt V15", .width = 1024, .height = 768,
                        .refresh = 60, .width_mm = 300, .height_mm = 225, .edid_file = {}, .connected = true});
  b.regulator = sim::hw::RegulatorDesc{.line = 4, .address = 0x5C, .default_list = {{0x10, 0x21}},
                                       .level_lists = {{{0x10, 0x30}, {0x11, 0x31}}, {{0x10, 0x40}, {0x11, 0x41}}}};
  r.boards = {b};
  return r;
}

TEST(GcoRegulatedRig, TheLayersStateRequestsReachTheRegulatorThroughItsObjectService) {
  GdoRigBooted booted(GcoRegulatedRig());
  sim::hw::Chip* chip = GdoRigBoard0(booted);
  ASSERT_NE(chip, nullptr) << "the miniport's entry answered " << booted.entry;
  const sim::hw::VoltageRegulator* regulator = chip->connectors().regulator();
  ASSERT_NE(regulator, nullptr);
  sim::nt::vp::Adapter* first = GdoRigFirstFunction(booted);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->initialize_result(), TRUE);
  PHW_DEVICE_EXTENSION ext = GdoRigExtension(first);
  ASSERT_EQ(ext->ulDalStarted, 1u);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  ASSERT_EQ(inst->PowerFeature.ulStateCount, 2u) << "the ROM's two levels";
  GCO_POWER_STATE_INFO table[DAL_POWER_MAX_STATES] = {};
  ASSERT_TRUE(bDALGetPowerStateTable(inst, table));
  // The object's own levels: the running clocks first, then the ROM's half-speed level.
  EXPECT_GT(table[0].ulEngineClock, table[1].ulEngineClock) << "engine clock of state 1 above state 2";
  EXPECT_GT(table[0].ulMemoryClock, table[1].ulMemoryClock) << "memory clock of state 1 above state 2";
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 1024, 768));
  {
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, sim::hw::Output::Crt);
    EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << "after the mode set: " << image.reason;
  }
  auto regs = [&] { return std::pair{regulator->reg(0x10), regulator->reg(0x11)}; };
  const unsigned writesBefore = regulator->writes();
  // Per-state lists, as the layer turns them on when its clock-boost feature is on (event 11).
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  ASSERT_NE(gco, nullptr);
  ASSERT_TRUE(gco->ulCapsH & GCO_H_SET_EVENT);
  EXPECT_EQ(gco->SetEvent(inst->aControllers[0].pvPrivate, 0, 11, 1), 1u);
  EXPECT_EQ(regs(), std::pair(UCHAR(0x30), UCHAR(0x31))) << "state 1's own list";
  struct Step {
    ULONG state, kind;
    std::pair<UCHAR, UCHAR> regs;
  };
  // Forced state 2 runs level 2's list; the release lets the layer go back to state 1 and its list.
  for (const Step& step : {Step{2, 4, {0x40, 0x41}}, Step{1, 5, {0x30, 0x31}}}) {
    SCOPED_TRACE(testing::Message() << "state " << step.state << " kind " << step.kind);
    DAL_POWER_STATE_RECORD record{sizeof(DAL_POWER_STATE_RECORD), step.state, 0, step.kind, {}};
    EXPECT_EQ(ulDALRequestPowerState(inst, 0, FALSE, &record), 0u);
    EXPECT_EQ(inst->PowerFeature.ulCurrentState, step.state);
    EXPECT_EQ(regs(), step.regs);
  }
  EXPECT_EQ(regulator->writes() - writesBefore, 6u) << "one write per item of the three lists, nothing else";
}

// The CRT lit by the view's mode keeps its picture through a forced switch to state 2 (the switch runs the
// ROM's memory tables for the new clock; none of them may touch the pixel PLL).
TEST(GcoRegulatedRig, ALitDisplayKeepsItsPictureThroughAStateSwitch) {
  GdoRigBooted booted(GcoRegulatedRig());
  sim::hw::Chip* chip = GdoRigBoard0(booted);
  ASSERT_NE(chip, nullptr) << "the miniport's entry answered " << booted.entry;
  sim::nt::vp::Adapter* first = GdoRigFirstFunction(booted);
  ASSERT_NE(first, nullptr);
  PHW_DEVICE_EXTENSION ext = GdoRigExtension(first);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 1024, 768));
  ASSERT_EQ(sim::hw::RenderOutput(*chip, sim::hw::Output::Crt).judgement, sim::hw::Judgement::Picture);
  DAL_POWER_STATE_RECORD record{sizeof(DAL_POWER_STATE_RECORD), 2, 0, 4, {}};
  ASSERT_EQ(ulDALRequestPowerState(inst, 0, FALSE, &record), 0u);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  const sim::hw::Image image = sim::hw::RenderOutput(*chip, sim::hw::Output::Crt);
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
}

// A flat panel switched through an external transmitter on I2C: the legacy ROM's power sequences are
// register tables whose I2C entries (line 4: the wires of DDC register 26) write the transmitter's enable
// register; the layer sends them over its I2C engines, and the simulated panel lights only while the
// transmitter holds what the on sequence wrote. The chip has a second flat-panel object (the external
// port, nothing plugged in) that reads the same sequences: the layer switches it off after each mode set,
// which must leave the lit panel alone.
constexpr std::uint8_t kGdoRigTransmitter = 0x70, kGdoRigTransmitterEnable = 0x08;

void GdoRigRmw(std::vector<std::uint8_t>& t, ULONG reg, ULONG andMask, ULONG orBits) {
  const ULONG w = 0x4000 | reg;
  t.insert(t.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
  for (ULONG v : {andMask, orBits})
    t.insert(t.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

sim::hw::RigDesc GdoRigI2cPanelRig() {
  auto recipe = std::make_shared<sim::hw::RomRecipe>();
  // On: the port's transmitter bit, then the external transmitter (reset value first, then enabled).
  recipe->flat_panel_on = {2, 0, 0, 3};
  GdoRigRmw(recipe->flat_panel_on, 161, ~0x2u, 0x4);
  recipe->flat_panel_on.insert(recipe->flat_panel_on.end(),
                               {0x04, 0xC0, kGdoRigTransmitter, kGdoRigTransmitterEnable, 0x80,  //
                                0x04, 0xC0, kGdoRigTransmitter, kGdoRigTransmitterEnable, 0x01});
  // Off: the transmitter first, then the port.
  recipe->flat_panel_off = {2, 0, 0, 2, 0x04, 0xC0, kGdoRigTransmitter, kGdoRigTransmitterEnable, 0x00};
  GdoRigRmw(recipe->flat_panel_off, 161, ~0x4u, 0x2);
  sim::hw::RigDesc r;
  r.name = "i2c-panel";
  sim::hw::BoardDesc b = GdoRigLegacyBoard();
  b.rom_recipe = recipe;
  b.monitors.push_back({.output = sim::hw::Output::Dfp, .model = "Lumeray FP17", .width = 1280, .height = 1024,
                        .refresh = 60, .width_mm = 340, .height_mm = 270, .edid_file = {}, .connected = true});
  r.boards = {b};
  return r;
}

TEST(GdoI2cPanelRig, APanelSwitchedByAnI2cByteLightsOnlyWhileItsTransmitterIsOn) {
  GdoRigBooted booted(GdoRigI2cPanelRig());
  sim::hw::Chip* chip = GdoRigBoard0(booted);
  ASSERT_NE(chip, nullptr) << "the miniport's entry answered " << booted.entry;
  const sim::hw::PanelTransmitter* transmitter = chip->connectors().panel_transmitter(kGdoRigTransmitter);
  ASSERT_NE(transmitter, nullptr) << "the simulated panel knows the transmitter its ROM names";
  sim::nt::vp::Adapter* first = GdoRigFirstFunction(booted);
  ASSERT_NE(first, nullptr);
  PHW_DEVICE_EXTENSION ext = GdoRigExtension(first);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const ULONG dfp = GdoRigDisplayOfObject(inst, GDO_DISPLAY_DFP);
  ASSERT_LT(dfp, inst->ulDisplayCount) << "the flat panel's object is built with its ROM sequences";
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 1280, 1024));
  auto screen = [&] { return sim::hw::RenderOutput(*chip, sim::hw::Output::Dfp); };
  sim::hw::Image image = screen();
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
  EXPECT_EQ(transmitter->reg(kGdoRigTransmitterEnable), 0x01) << "the on sequence's last byte reached the device";

  vDALDisplayOutputOff(inst, dfp);
  EXPECT_EQ(transmitter->reg(kGdoRigTransmitterEnable), 0x00);
  EXPECT_EQ(chip->read_register(161) & 0x4, 0u);
  EXPECT_EQ(screen().judgement, sim::hw::Judgement::NoSignal);
  // The port's transmitter alone does not light a panel whose external transmitter is off.
  chip->write_register(161, chip->read_register(161) | 0x4);
  image = screen();
  EXPECT_EQ(image.judgement, sim::hw::Judgement::NoSignal);
  EXPECT_EQ(image.reason, "the panel's power sequence has not run");
  chip->write_register(161, chip->read_register(161) & ~0x4u);

  vDALDisplayOutputOn(inst, dfp);
  image = screen();
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
  EXPECT_EQ(transmitter->reg(kGdoRigTransmitterEnable), 0x01);
}

// The single-controller family-5 board with only a television on its external (VIP) encoder: the layer
// finds the set through the encoder's load sense, and the view's mode reaches the set through the
// encoder, which clocks the controller.
TEST(GdoVipTvRig, TheViewReachesTheSetThroughTheExternalEncoder) {
  sim::hw::RigDesc r;
  r.name = "vip-tv";
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = "zel-s1";
  b.bus = 0;
  b.device = 9;
  b.vga = true;
  sim::hw::MonitorDesc tv;
  tv.output = sim::hw::Output::Tv;
  tv.model = "Television";
  b.monitors.push_back(tv);
  r.boards = {b};
  GdoRigBooted booted(r);
  sim::hw::Chip* chip = GdoRigBoard0(booted);
  ASSERT_NE(chip, nullptr) << "the miniport's entry answered " << booted.entry;
  ASSERT_TRUE(chip->tv_encoder().vip());
  sim::nt::vp::Adapter* first = GdoRigFirstFunction(booted);
  ASSERT_NE(first, nullptr);
  PHW_DEVICE_EXTENSION ext = GdoRigExtension(first);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const ULONG tvIndex = GdoRigDisplayOfObject(inst, GDO_DISPLAY_TV);
  ASSERT_LT(tvIndex, inst->ulDisplayCount);
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 640, 480));
  const sim::hw::Image image = sim::hw::RenderOutput(*chip, sim::hw::Output::Tv);
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
  EXPECT_EQ(image.reason, "") << "in colour";
  EXPECT_EQ(inst->aDisplays[tvIndex].lController, 0) << "the set is on the only controller";
  EXPECT_EQ(chip->pll(8) & 3, 2u) << "the controller runs on the encoder's clock";
}

// The family-46 board on a legacy ROM with a CRT and an S-video set on the second TV library's encoder: its
// ROM's version-6 TV table names the encoder's I2C address, so the layer builds the second library's TV
// object, which reaches the encoder on line 256 (the wires of DDC register 27) through the layer's object
// service.
class GdoI2cTvRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::hw::RigDesc r = GcoRegulatedRig();
    r.name = "i2c-tv";
    r.boards[0].regulator.reset();
    sim::hw::MonitorDesc set;
    set.output = sim::hw::Output::Tv, set.model = "Television", set.svideo = true;
    r.boards[0].monitors.push_back(set);
    r.boards[0].tv_i2c_encoder = kEncoder;
    rig = new GdoRigBooted(r);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(rig, chip, ext));
    encoder = chip->connectors().tv_i2c_encoder();
    ASSERT_NE(encoder, nullptr);
    inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    tv = inst->ulDisplayCount;
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if (inst->aDisplays[i].pInterface && inst->aDisplays[i].pInterface->ulDisplayType == GDO_DISPLAY_TV) tv = i;
    ASSERT_LT(tv, inst->ulDisplayCount);
    gdo = inst->aDisplays[tv].pInterface;
  }
  ULONG Detected() {
    MPDalLock lock{ext};
    dal_kit::RequestExchange exchange;
    EXPECT_EQ(exchange.SendRequest(inst, DAL_REQUEST{16, DALREQ_ADAPTER_DETECT_DISPLAYS, 0, 0}, 20, {}, 0xBEEF),
              DAL_RESULT_OK);
    return exchange.ReplyWord(4);
  }
  static constexpr std::uint8_t kEncoder = 0x8A;
  static GdoRigBooted* rig;
  sim::hw::Chip* chip = nullptr;
  const sim::hw::I2cTvEncoder* encoder = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  DAL_INSTANCE* inst = nullptr;
  ULONG tv = 0;
  GDO_INTERFACE* gdo = nullptr;
};
GdoRigBooted* GdoI2cTvRig::rig = nullptr;

// The object is the second library's, and a register write through the layer's service lands in the
// encoder at the ROM's address on line 256.
TEST_F(GdoI2cTvRig, TheRomsTableGivesTheSecondLibraryAndItsEncoderOnLine256) {
  EXPECT_EQ(gdo->ulCapsA, 0x4400F008u) << "the second library's object";
  EXPECT_EQ(gdo->GetPositionRange, nullptr);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  DAL_SERVICE_REQUEST q{};
  q.ulSize = DAL_SERVICE_REQUEST_SIZE;
  q.ulType = DAL_SERVICE_I2C;
  q.ulSubType = DAL_SERVICE_I2C_TRANSACTION;
  q.ulLine = 256;
  q.ulAddress = kEncoder;
  q.ulFirstByte = 20;
  q.ulSpeed = 30;
  q.ulWriteCount = 1;
  q.aucData[0] = 0x55;
  EXPECT_EQ(ulDALObjectService(inst, &q), DAL_SERVICE_DONE);
  EXPECT_EQ(encoder->reg(20), 0x55);
}

// Detection reads the set's load from register 15 (putting register 14 back), and the output's power
// follows register 14. The layer waits for the hardware engine of line 256 in time: a packet at 30 kHz
// outlasts a hundred bare status polls, after which every transfer ended as failed and the object read
// stale bytes.
TEST_F(GdoI2cTvRig, TheLayerSensesAndPowersTheExternalEncoder) {
  EXPECT_TRUE(Detected() & 1u << tv) << "the S-video set loads the encoder's luma and chroma lines";
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  PVOID object = inst->aDisplays[tv].pvPrivate;
  chip->set_monitor_connected(sim::hw::Output::Tv, false);
  EXPECT_FALSE(gdo->DetectDisplay(object)) << "no load on any line";
  chip->set_monitor_connected(sim::hw::Output::Tv, true);
  EXPECT_TRUE(gdo->DetectDisplay(object));

  vDALDisplayOutputOn(inst, tv);
  EXPECT_TRUE(encoder->powered());
  vDALDisplayOutputOff(inst, tv);
  EXPECT_EQ(encoder->reg(sim::hw::I2cTvEncoder::kPower) & 0x1F, 0x1F);
  EXPECT_TRUE(gdo->DetectDisplay(object)) << "detection powers the DACs for the sense";
  EXPECT_EQ(encoder->reg(sim::hw::I2cTvEncoder::kPower) & 0x1F, 0x1F) << "and switches them off again";
}

// Detection through the layer's request follows the set: unplugged it is no longer connected, plugged in
// again it is. (Before the first mode set the request answers the mask found at start without detecting,
// as the layer's start-up state says; the object's sense is only asked after it.)
TEST_F(GdoI2cTvRig, DetectionFollowsTheSetBeingUnpluggedAndPluggedIn) {
  ASSERT_FALSE(gdo->ulDisplayFlags & GDO_DISPLAY_FLAG_DRIVE_TO_DETECT) << "detected without being driven";
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 640, 480));
  }
  chip->set_monitor_connected(sim::hw::Output::Tv, false);
  const ULONG unplugged = Detected();
  chip->set_monitor_connected(sim::hw::Output::Tv, true);
  EXPECT_FALSE(unplugged & 1u << tv);
  EXPECT_TRUE(Detected() & 1u << tv);
}

// The notebook chip (family 55, command-table ROM in the frame buffer) of the "laptop" rig with its
// 1400x1050 panel alone: the layer builds an LCD object for the panel, and the view's mode lights it, at
// the panel's own size or stretched to it (centred when expansion is off) by controller 0's panel scaler.
class GdoLaptopRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::hw::RigDesc laptop = sim::machine::ResolveRig("laptop");
    ASSERT_EQ(laptop.boards.size(), 1u);
    auto& monitors = laptop.boards[0].monitors;
    std::erase_if(monitors, [](const sim::hw::MonitorDesc& m) { return m.output != sim::hw::Output::Lcd; });
    ASSERT_EQ(monitors.size(), 1u);
    rig = new GdoRigBooted(laptop);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(rig, chip, ext)); }
  // The layer's instance, the view enabled, under the layer's lock.
  DAL_INSTANCE* Layer(MPDalLock& lock) {
    EXPECT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    if (!(inst->aViews[0].ulFlags & DAL_VIEW_ENABLED)) {
      EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    }
    return inst;
  }
  static GdoRigBooted* rig;
  sim::hw::Chip* chip = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
};
GdoRigBooted* GdoLaptopRig::rig = nullptr;

TEST_F(GdoLaptopRig, TheNotebookPanelLightsAtItsModeThroughTheLayer) {
  ASSERT_EQ(chip->preset().family, 55u);
  MPDalLock lock{ext};
  DAL_INSTANCE* inst = Layer(lock);
  bool lcd = false;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    lcd = lcd || (inst->aDisplays[i].pInterface && inst->aDisplays[i].pInterface->ulDisplayType == GDO_DISPLAY_LCD);
  ASSERT_TRUE(lcd) << "the panel has its object";
  DAL_MODE mode{0, 1400, 1050, 32, 60};
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, mode.ulWidth, 1));
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1400u);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulHeight, 1050u);
  const sim::hw::ControllerTiming t = chip->timing(0);
  EXPECT_EQ(t.width, 1400u);
  EXPECT_EQ(t.height, 1050u);
  const sim::hw::Image panel = sim::hw::RenderOutput(*chip, sim::hw::Output::Lcd);
  EXPECT_EQ(panel.judgement, sim::hw::Judgement::Picture) << panel.reason;
}

// The notebook panel's identification on its pad lines: the LCD object offers the DDC line hooks for the
// line its ROM names, the layer reads the panel's EDID through them, and it is the rig's bytes; the pad
// registers are as they were afterwards.
TEST_F(GdoLaptopRig, ThePanelsIdentificationReadThroughItsPadLinesIsTheRigsBytes) {
  MPDalLock lock{ext};
  DAL_INSTANCE* inst = Layer(lock);
  ULONG lcd = inst->ulDisplayCount;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_LCD) lcd = i;
  ASSERT_LT(lcd, inst->ulDisplayCount);
  const GDO_INTERFACE* rec = inst->aDisplays[lcd].pInterface;
  EXPECT_EQ(rec->ulCapsB & 0x1E0, 0x1E0u) << "all four line hooks";
  // At start-up the layer read it once and keeps it; the panel's largest mode is its first detailed timing.
  EXPECT_TRUE(inst->aDisplays[lcd].ulFlags & DAL_DISPLAY_F_EDID_KEPT);
  EXPECT_EQ(inst->aDisplays[lcd].MaxMode.ulWidth, 1400u);
  EXPECT_EQ(inst->aDisplays[lcd].MaxMode.ulHeight, 1050u);
  // Its native mode is that timing too, though the EDID announces every mode the layer asked about.
  EXPECT_EQ(inst->aDisplays[lcd].NativeMode.ulWidth, 1400u);
  EXPECT_EQ(inst->aDisplays[lcd].NativeMode.ulHeight, 1050u);
  EXPECT_EQ(inst->aDisplays[lcd].NativeMode.ulRefreshRate, 60u);
  const std::uint32_t pads[] = {chip->read_register(106), chip->read_register(107), chip->read_register(108)};
  DAL_EDID edid{};
  ASSERT_TRUE(bDALReadDisplayEdid(inst, lcd, &edid));
  const std::vector<std::uint8_t>& bytes = chip->monitor(sim::hw::Output::Lcd)->edid();
  ASSERT_EQ(edid.ulLength, bytes.size());
  EXPECT_EQ(std::vector<std::uint8_t>(edid.aucData, edid.aucData + edid.ulLength), bytes);
  EXPECT_EQ(chip->read_register(106), pads[0]);
  EXPECT_EQ(chip->read_register(107), pads[1]);
  EXPECT_EQ(chip->read_register(108), pads[2]);
}

// The layer's table holds the common large modes the controllers offer, though their walk offers far more
// modes than the table holds.
TEST_F(GdoLaptopRig, TheModeTableHoldsTheLargeModesAtTheCommonRates) {
  MPDalLock lock{ext};
  DAL_INSTANCE* inst = Layer(lock);
  EXPECT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES);
  for (DAL_MODE m : {DAL_MODE{0, 1600, 1200, 32, 60}, DAL_MODE{0, 1920, 1080, 32, 60}, DAL_MODE{0, 1920, 1200, 32, 60},
                     DAL_MODE{0, 2048, 1536, 32, 60}, DAL_MODE{0, 1600, 1200, 16, 85}})
    EXPECT_TRUE(bDALIsModeInTable(inst, &m)) << m.ulWidth << "x" << m.ulHeight << "x" << m.ulBitsPerPixel << "@" << m.ulRefreshRate;
}

// Modes below the panel's own: the controller scans the smaller mode, and the panel shows the desktop
// stretched over its whole face while controller 0's expansion is on, or centred in a black frame while
// it is off. Pixels of a pattern of 32 x 32 blocks are checked at block centres against the source
// scaled (or moved) to the panel.
TEST_F(GdoLaptopRig, ASmallerModeFillsThePanelStretchedOrCentred) {
  MPDalLock lock{ext};
  DAL_INSTANCE* inst = Layer(lock);
  const std::uint32_t W = 1400, H = 1050;
  auto source = [](std::uint32_t x, std::uint32_t y) { return (x / 32 * 37 & 0xFF) << 16 | (y / 32 * 53 & 0xFF) << 8 | 0x40; };
  struct Case {
    std::uint32_t w, h;
    bool expand;
  } cases[] = {{1024, 768, true}, {1280, 1024, true}, {1024, 768, false}, {1280, 1024, false}};
  const LONG kept[4] = {inst->aControllers[0].alAdjustValues[0], inst->aControllers[0].alAdjustValues[1],
                        inst->aControllers[0].alAdjustValues[2], inst->aControllers[0].alAdjustValues[3]};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + (k.expand ? " expanded" : " centred"));
    LONG values[4] = {kept[0], k.expand ? 1 : 0, kept[2], kept[3]};
    vDALSetControllerAdjustments(inst, 0, values);
    ASSERT_EQ((inst->aControllers[0].ulFlags & DAL_CONTROLLER_EXPANSION) != 0, k.expand) << "the controller offers expansion";
    DAL_MODE mode{0, k.w, k.h, 32, 60};
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, mode.ulWidth, 1));
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, k.w);
    const sim::hw::ControllerTiming t = chip->timing(0);
    ASSERT_EQ(t.width, k.w) << "the controller scans the mode itself";
    ASSERT_EQ(t.height, k.h);
    auto fb = chip->frame_buffer();
    for (std::uint32_t y = 0; y < k.h; ++y)
      for (std::uint32_t x = 0; x < k.w; ++x) {
        const std::uint32_t v = source(x, y);
        const std::size_t at = t.base + std::size_t(y) * t.pitch + std::size_t(x) * 4;
        ASSERT_LT(at + 4, fb.size());
        for (unsigned b = 0; b < 4; ++b) fb[at + b] = std::uint8_t(v >> (8 * b));
      }
    const sim::hw::Image panel = sim::hw::RenderOutput(*chip, sim::hw::Output::Lcd);
    ASSERT_EQ(panel.judgement, sim::hw::Judgement::Picture) << panel.reason;
    ASSERT_EQ(panel.width, W);
    ASSERT_EQ(panel.height, H);
    const std::uint32_t sxs[] = {16, k.w / 2 + 16, k.w - 16}, sys[] = {16, k.h / 2 + 16, k.h - 16};
    if (k.expand) {
      for (std::uint32_t sy : sys)
        for (std::uint32_t sx : sxs)
          EXPECT_EQ(panel.at(sx * W / k.w, sy * H / k.h), source(sx, sy)) << sx << "," << sy;
      EXPECT_EQ(panel.at(0, 0), source(0, 0));
      EXPECT_EQ(panel.at(W - 1, H - 1), source(k.w - 1, k.h - 1)) << "the picture reaches the panel's far corner";
    } else {
      // Centred in whole characters across and in lines down.
      const std::uint32_t x0 = (W / 8 - k.w / 8) / 2 * 8, y0 = (H - k.h) / 2;
      for (std::uint32_t sy : sys)
        for (std::uint32_t sx : sxs) EXPECT_EQ(panel.at(x0 + sx, y0 + sy), source(sx, sy)) << sx << "," << sy;
      EXPECT_EQ(panel.at(x0 - 1, H / 2), 0u) << "black left of the picture";
      EXPECT_EQ(panel.at(W / 2, y0 - 1), 0u) << "black above it";
      EXPECT_EQ(panel.at(x0 + k.w, H / 2), 0u) << "black right of it";
      EXPECT_EQ(panel.at(W / 2, y0 + k.h), 0u) << "black below it";
    }
  }
  vDALSetControllerAdjustments(inst, 0, kept);
}


// The notebook with a legacy ROM: the ROM's panel table describes the rig's 1400x1050 panel and gives a
// mode record (the panel's timing, the mode centred between borders) for its size and the smaller ones.
// The LCD object times its modes from those records, so they reach the layer's mode table as the panel's
// own, and the layer lights the panel at its size and at a smaller mode centred on it.
TEST(GdoLegacyNotebookRig, ThePanelsRomModesReachTheLayerAndLightThePanel) {
  sim::hw::RigDesc laptop = sim::machine::ResolveRig("laptop");
  laptop.boards[0].rom = sim::hw::RomKind::Legacy;
  std::erase_if(laptop.boards[0].monitors, [](const sim::hw::MonitorDesc& m) { return m.output != sim::hw::Output::Lcd; });
  GdoRigBooted booted(laptop);
  sim::hw::Chip* chip = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(&booted, chip, ext));
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  if (!(inst->aViews[0].ulFlags & DAL_VIEW_ENABLED)) {
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  }
  ULONG lcd = inst->ulDisplayCount;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_LCD) lcd = i;
  ASSERT_LT(lcd, inst->ulDisplayCount) << "the panel has its object";
  const DAL_MODE native{0, 1400, 1050, 32, 60};
  ULONG at = 0;
  EXPECT_TRUE(bDALFindMode(inst, &native, &at));
  const struct {
    std::uint32_t w, h;
  } cases[] = {{1400, 1050}, {1024, 768}, {800, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    DAL_MODE mode{0, c.w, c.h, 32, 60};
    // The layer times the mode by the panel's object: the ROM record's display on the panel's clock.
    GCO_CRTC_TIMING timing{};
    ULONG sources = 0;
    ASSERT_TRUE(bDALGetDisplayModeTiming(inst, lcd, &mode, &timing, 0, 0, FALSE, &sources));
    EXPECT_EQ(sources, ULONG(DAL_TIMING_OBJECT));
    EXPECT_EQ(timing.usHDisplay, c.w);
    EXPECT_EQ(timing.usVDisplay, c.h);
    EXPECT_GT(timing.usHTotal, 1400u);
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, mode.ulWidth, 1));
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, c.w);
    const sim::hw::ControllerTiming t = chip->timing(0);
    ASSERT_EQ(t.width, c.w);
    ASSERT_EQ(t.height, c.h);
    auto fb = chip->frame_buffer();
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const std::size_t p = t.base + std::size_t(y) * t.pitch + std::size_t(x) * 4;
        ASSERT_LT(p + 4, fb.size());
        const std::uint32_t v = 0x40 | (x / 32 * 37 & 0xFF) << 16;
        for (unsigned b = 0; b < 4; ++b) fb[p + b] = std::uint8_t(v >> (8 * b));
      }
    const sim::hw::Image panel = sim::hw::RenderOutput(*chip, sim::hw::Output::Lcd);
    ASSERT_EQ(panel.judgement, sim::hw::Judgement::Picture) << panel.reason;
    ASSERT_EQ(panel.width, 1400u);
    ASSERT_EQ(panel.height, 1050u);
    // Centred in whole characters across and in lines down, black around it.
    const std::uint32_t x0 = (1400 - c.w) / 16 * 8, y0 = (1050 - c.h) / 2;
    EXPECT_EQ(panel.at(x0 + 40, y0 + 5), 0x40u | (40 / 32 * 37u) << 16);
    EXPECT_EQ(panel.at(x0 + c.w - 1, y0 + c.h - 1), 0x40u | ((c.w - 1) / 32 * 37 & 0xFF) << 16);
    if (x0) {
      EXPECT_EQ(panel.at(x0 - 1, 1050 / 2), 0u) << "black left of the picture";
      EXPECT_EQ(panel.at(1400 / 2, y0 - 1), 0u) << "black above it";
      EXPECT_EQ(panel.at(x0 + c.w, 1050 / 2), 0u) << "black right of it";
    }
  }
}

// A dual-link flat panel on the external port of the "agp8x" board: its second view, set to the panel's
// 1600x1200 at 75 Hz (202.5 MHz, above what one link carries) through the layer, lights it over both
// links; the panel on the single-link board connector keeps its own mode.
TEST(GdoDualLinkRig, TheSecondViewLightsTheDualLinkPanelAtItsLargeMode) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("agp8x");
  for (sim::hw::MonitorDesc& m : rig.boards[0].monitors)
    if (m.output == sim::hw::Output::DfpExternal) {
      m.model = "Panel 20", m.width = 1600, m.height = 1200, m.refresh = 75, m.dual_link = true;
      m.width_mm = 408, m.height_mm = 306;
    }
  GdoRigBooted booted(rig);
  ASSERT_EQ(booted.entry, STATUS_SUCCESS);
  sim::hw::Chip* chip = booted.machine.pc().chip_by_name("board0");
  ASSERT_NE(chip, nullptr);
  PHW_DEVICE_EXTENSION ext = nullptr;
  for (sim::nt::vp::Adapter* a : booted.port.adapters())
    if (GdoRigExtension(a) && GdoRigExtension(a)->ulDisplayIndex == 1) ext = GdoRigExtension(a);
  ASSERT_NE(ext, nullptr);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  if (!(inst->aViews[1].ulFlags & DAL_VIEW_ENABLED)) {
    ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  }
  // The view's first mode set is its default, as the display driver's first enable makes it.
  DAL_VIEW& v = inst->aViews[1];
  if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) {
    DAL_MODE first = v.DefaultMode;
    ASSERT_TRUE(bDALSetViewMode(inst, 1, &first, 0, first.ulWidth, 1));
  }
  DAL_MODE mode{0, 1600, 1200, 32, 75};
  ASSERT_TRUE(bDALSetViewMode(inst, 1, &mode, 0, mode.ulWidth, 1));
  EXPECT_EQ(inst->aViews[1].ModeInUse.ulWidth, 1600u);
  EXPECT_EQ(inst->aViews[1].ModeInUse.ulRefreshRate, 75u);
  const unsigned c = sim::hw::SourceController(*chip, sim::hw::Output::DfpExternal);
  ASSERT_LT(c, chip->controller_count());
  const sim::hw::ControllerTiming t = chip->timing(c);
  EXPECT_GT(t.pixel_clock_hz, 165'000'000u) << "more than one link carries";
  auto fb = chip->frame_buffer();
  auto colour = [](std::uint32_t x, std::uint32_t y) { return (x / 40 * 29 & 0xFF) << 16 | (y / 40 * 31 & 0xFF) << 8 | 0x80; };
  for (std::uint32_t y = 0; y < 1200; ++y)
    for (std::uint32_t x = 0; x < 1600; ++x) {
      const std::size_t at = t.base + std::size_t(y) * t.pitch + std::size_t(x) * 4;
      ASSERT_LT(at + 4, fb.size());
      const std::uint32_t v = colour(x, y);
      for (unsigned b = 0; b < 4; ++b) fb[at + b] = std::uint8_t(v >> (8 * b));
    }
  const sim::hw::Image panel = sim::hw::RenderOutput(*chip, sim::hw::Output::DfpExternal);
  ASSERT_EQ(panel.judgement, sim::hw::Judgement::Picture) << panel.reason;
  ASSERT_EQ(panel.width, 1600u);
  ASSERT_EQ(panel.height, 1200u);
  for (auto [x, y] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {800, 600}, {1599, 1199}, {20, 1180}})
    EXPECT_EQ(panel.at(x, y), colour(x, y)) << x << "," << y;
}

}  // namespace

// A 1600x1200 panel announcing 75 Hz (202.5 MHz) on the legacy-ROM board's flat-panel connector: when
// the connector carries one link (the ROM's TMDS table says nothing of a second) the layer's check of the
// panel refuses 1600x1200 at 75 Hz and keeps it at 60 Hz, and a view asked for 75 Hz is not given it;
// when the board and panel carry both links the layer offers 75 Hz.
TEST(GdoSingleLinkRig, TheLayerOffersTheLargeModeOnlyWhereBothLinksCarryIt) {
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "both links" : "one link");
    sim::hw::RigDesc rig = sim::machine::ResolveRig("default");
    rig.boards.resize(1);
    auto& monitors = rig.boards[0].monitors;
    std::erase_if(monitors, [](const sim::hw::MonitorDesc& m) { return m.output != sim::hw::Output::Dfp; });
    ASSERT_EQ(monitors.size(), 1u);
    sim::hw::MonitorDesc& m = monitors[0];
    m.model = "Panel 20", m.width = 1600, m.height = 1200, m.refresh = 75, m.dual_link = dual;
    m.width_mm = 408, m.height_mm = 306;
    GdoRigBooted booted(rig);
    sim::hw::Chip* chip = nullptr;
    PHW_DEVICE_EXTENSION ext = nullptr;
    ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(&booted, chip, ext));
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    const ULONG panel = GdoRigDisplayOfOutput(inst, sim::hw::Output::Dfp);
    ASSERT_LT(panel, inst->ulDisplayCount);
    DAL_MODE at60{0, 1600, 1200, 32, 60}, at75{0, 1600, 1200, 32, 75};
    EXPECT_TRUE(bDALIsModeSupportedByDisplay(inst, panel, &at60, 0));
    EXPECT_EQ(bDALIsModeSupportedByDisplay(inst, panel, &at75, 0), dual ? TRUE : FALSE);
    if (!(inst->aViews[0].ulFlags & DAL_VIEW_ENABLED)) {
      ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    }
    // The view asks for 75 Hz; the panel's controller scans what its connector carries.
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &at75, 0, at75.ulWidth, 1));
    const sim::hw::ControllerTiming t = chip->timing(sim::hw::SourceController(*chip, sim::hw::Output::Dfp));
    const GdoRigRates rates = GdoRigScanRates(*chip, sim::hw::Output::Dfp);
    if (dual) {
      EXPECT_NEAR(static_cast<double>(rates.refresh_mhz), 75000.0, 500.0);
    } else {
      EXPECT_LE(t.pixel_clock_hz, 165'000'000u) << "one link was given " << t.pixel_clock_hz / 1'000'000 << " MHz";
      EXPECT_NEAR(static_cast<double>(rates.refresh_mhz), 60000.0, 500.0);
    }
    const sim::hw::Image panelImage = sim::hw::RenderOutput(*chip, sim::hw::Output::Dfp);
    EXPECT_EQ(panelImage.judgement, sim::hw::Judgement::Picture) << panelImage.reason;
    EXPECT_EQ(panelImage.width, 1600u);
  }
}

// The "component" rig's command-table board with only its HDTV set, behind a box that passes 480i alone
// (a standard-definition set): the layer learns the box's formats over the VGA connector's DDC line and
// hands them to the component-video object.
class GdoSdComponentRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::hw::RigDesc r = *sim::machine::FindEmbeddedRig("component");
    r.name = "component-480i";
    auto& monitors = r.boards[0].monitors;
    std::erase_if(monitors, [](const sim::hw::MonitorDesc& m) { return m.output != sim::hw::Output::ComponentVideo; });
    monitors[0].box_formats = 0x10;
    rig = new GdoRigBooted(r);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(rig, chip, ext));
    inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    cv = GdoRigDisplayOfObject(inst, GDO_DISPLAY_CV);
    ASSERT_LT(cv, inst->ulDisplayCount);
  }
  static GdoRigBooted* rig;
  sim::hw::Chip* chip = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  DAL_INSTANCE* inst = nullptr;
  ULONG cv = 0;
};
GdoRigBooted* GdoSdComponentRig::rig = nullptr;

// Component video is no monitor whose device data the layer may force connected: its flags word carries
// its own bits, not the analog monitors' 0x30, so the layer refuses kind 5 and reports no kind-5 flag in
// the device information. Its object announces a sibling like the library's others, and the call finds
// the list done.
TEST_F(GdoSdComponentRig, TheLayerTakesNoMonitorDeviceDataForComponentVideo) {
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  GDO_INTERFACE* rec = inst->aDisplays[cv].pInterface;
  EXPECT_EQ(rec->ulOptionCaps & 0x30, 0u);
  EXPECT_EQ(rec->ulOptionCaps & 0x8, 0x8u) << "the ROM describes the output";
  ASSERT_TRUE(rec->ulCapsB & GDO_B_SIBLING);
  ASSERT_NE(rec->EnableSibling, nullptr);
  std::vector<std::uint64_t> block(GDO_PRIVATE_BLOCK_SIZE / 8, 0);
  GDO_INTERFACE next{};
  next.ulSize = GDO_INTERFACE_SIZE;
  auto* state = static_cast<CRT_STATE*>(inst->aDisplays[cv].pvPrivate);
  EXPECT_FALSE(rec->EnableSibling(state->Start.pvMiniport, block.data(), state, &state->Start.AdapterInfo, &next));
  EXPECT_EQ(next.ulDisplayType, 0u);

  dal_kit::RequestExchange exchange;
  EXPECT_EQ(exchange.SendRequest(inst, DAL_REQUEST{48, DALREQ_DISPLAY_SET_DEVICE_DATA, cv, 0}, 0,
                                 {32, 5, 1, 0, 0, 0, 0, 0}, 0),
            DAL_RESULT_NOT_READY);
  EXPECT_FALSE(inst->aDisplays[cv].ulFlags & DAL_DISPLAY_F_FORCE_CONNECTED);
  ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{16, DALREQ_DISPLAY_GET_DEVICE_INFO, cv, 0}, 96, {}, 0),
            DAL_RESULT_OK);
  EXPECT_EQ(exchange.ReplyWord(16) & 0x4, 0u) << std::hex << exchange.ReplyWord(16);
}

// A centred 30 Hz mode goes out in the 720x480 format the set takes, interlaced: the set behind its 480i
// box shows it between borders (a 1080i raster would be no format the box passes).
TEST_F(GdoSdComponentRig, ASmallCentredModeReachesThe480iSetOnItsOwnFormat) {
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  const CRT_STATE* state = static_cast<const CRT_STATE*>(inst->aDisplays[cv].pvPrivate);
  ASSERT_EQ(state->Cv.ulFormats, ULONG(CV_480I)) << "the box's formats";
  if (!(inst->aViews[0].ulFlags & DAL_VIEW_ENABLED)) {
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  }
  DAL_MODE mode{0, 640, 400, 32, 30};
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, mode.ulWidth, 1));
  EXPECT_EQ(state->Cv.Carrier.ulWidth, 720u);
  EXPECT_EQ(state->Cv.Carrier.ulHeight, 480u);
  EXPECT_TRUE(state->Cv.Carrier.ulFlags & CV_MODE_INTERLACED);
  const sim::hw::Image set = sim::hw::RenderOutput(*chip, sim::hw::Output::ComponentVideo);
  ASSERT_EQ(set.judgement, sim::hw::Judgement::Picture) << set.reason;
  EXPECT_EQ(set.height, 480u);
}

// A two-controller board with only a television on its on-chip encoder, whose registry offers overscan.
class GdoTvOverscanRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::hw::RigDesc r;
    r.name = "tv-overscan";
    sim::hw::BoardDesc b;
    b.name = "board0";
    b.chip = "zel-d2";
    b.bus = 1;
    b.vga = true;
    b.registry = {{"TVEnableOverscan", 1}};
    sim::hw::MonitorDesc tv;
    tv.output = sim::hw::Output::Tv;
    tv.model = "Television";
    b.monitors.push_back(tv);
    r.boards = {b};
    rig = new GdoRigBooted(r);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(rig, chip, ext));
    inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    tv = GdoRigDisplayOfObject(inst, GDO_DISPLAY_TV);
    ASSERT_LT(tv, inst->ulDisplayCount);
    ASSERT_TRUE(inst->aDisplays[tv].pInterface->ulCapsA & DAL_ADJUST_OVERSCAN) << "offered by the registry";
  }
  // Sets view 0 to `width` x `height` through the layer.
  void Mode(ULONG width, ULONG height) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, width, height));
  }
  // Overscan on or off through the layer's adjustment request (kind 14).
  void Overscan(ULONG on) {
    dal_kit::RequestExchange exchange;
    ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{32, DALREQ_DISPLAY_SET_ADJUSTMENT, tv, 0}, 0, {16, 14, on, 0}, 0),
              DAL_RESULT_OK);
  }
  // What the encoder and its controller run: the totals, the active lines, the scaler, the vertical filter,
  // the phase, the generator's boundary and the controller's own totals.
  std::vector<ULONG> Programmed() {
    std::vector<ULONG> v;
    for (ULONG id : {32u, 33u, 37u, 38u, 40u, 42u, 43u, 44u, 112u, 113u, 115u, 117u}) v.push_back(chip->peek(ulTVMapRegister(id)));
    v.push_back(chip->peek(ulTVMapRegister(192)) & 0x1FF);
    const ULONG base = chip->tv_encoder().vip() ? 128 : 192;
    v.push_back(chip->peek(base) & 0x3FF);
    v.push_back(chip->peek(base + 2) & 0xFFF);
    return v;
  }
  static GdoRigBooted* rig;
  sim::hw::Chip* chip = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  DAL_INSTANCE* inst = nullptr;
  ULONG tv = 0;
};
GdoRigBooted* GdoTvOverscanRig::rig = nullptr;

// Overscan switched on through the layer takes effect at once, with its own parameter set and totals: the
// encoder runs what a mode set with overscan on programs. A mode without overscan (640x400) runs without
// it and keeps the setting, so 640x480 takes it again; switched off, 640x480 runs as it did before.
TEST_F(GdoTvOverscanRig, OverscanHoldsAcrossModesAsTheLayerSetsIt) {
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  ASSERT_NO_FATAL_FAILURE(Mode(640, 480));
  const std::vector<ULONG> plain = Programmed();
  ASSERT_NO_FATAL_FAILURE(Overscan(1));
  const std::vector<ULONG> overscan = Programmed();
  EXPECT_NE(overscan, plain);
  sim::hw::Image image = sim::hw::RenderOutput(*chip, sim::hw::Output::Tv);
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
  ASSERT_NO_FATAL_FAILURE(Mode(800, 600));
  ASSERT_NO_FATAL_FAILURE(Mode(640, 480));
  EXPECT_EQ(Programmed(), overscan) << "the mode set programs what the switch did";
  ASSERT_NO_FATAL_FAILURE(Mode(640, 400));
  ASSERT_NO_FATAL_FAILURE(Mode(640, 480));
  EXPECT_EQ(Programmed(), overscan) << "a mode without overscan cleared the setting";
  ASSERT_NO_FATAL_FAILURE(Overscan(0));
  EXPECT_EQ(Programmed(), plain);
  image = sim::hw::RenderOutput(*chip, sim::hw::Output::Tv);
  EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
}

// A television on PAL-M at factory settings (dot crawl off): every mode set runs the table's parameter set
// of that variant, whose dot-crawl offset is 6, also when the layer hands the stored adjustments again
// after a later mode set; switching dot crawl on moves the offset as the slot does, and a mode set then
// loads the table's set of the new setting.
TEST(GdoTvPalMRig, EveryModeSetRunsTheTablesOffsetOfTheSetting) {
  sim::hw::RigDesc r;
  r.name = "tv-pal-m";
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = "zel-d2";
  b.bus = 1;
  b.vga = true;
  b.registry = {{"TVSettings", 1}, {"TVForceStandard", 2}};  // a forced configuration: PAL-M
  sim::hw::MonitorDesc set;
  set.output = sim::hw::Output::Tv;
  set.model = "Television";
  b.monitors.push_back(set);
  r.boards = {b};
  GdoRigBooted rig(r);
  sim::hw::Chip* chip = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  ASSERT_NO_FATAL_FAILURE(GdoRigBoard0(&rig, chip, ext));
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const ULONG tv = GdoRigDisplayOfObject(inst, GDO_DISPLAY_TV);
  ASSERT_LT(tv, inst->ulDisplayCount);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  const TV_STATE* s = static_cast<const TV_STATE*>(inst->aDisplays[tv].pvPrivate);
  ASSERT_EQ(s->ucStandard, 2u);
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 640, 480));
  EXPECT_EQ(s->alWorking[19], 6);
  const TV_TIMING_WORK first = s->Programs;
  for (ULONG width : {800u, 640u}) {
    SCOPED_TRACE(width);
    ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, width, width * 3 / 4));
    EXPECT_EQ(s->alWorking[19], 6);
  }
  EXPECT_EQ(std::memcmp(&first, &s->Programs, sizeof first), 0) << "640x480 runs as it did";

  dal_kit::RequestExchange exchange;
  ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{32, DALREQ_DISPLAY_SET_ADJUSTMENT, tv, 0}, 0, {16, 9, 1, 0}, 0),
            DAL_RESULT_OK);
  EXPECT_EQ(s->Settings.lDotCrawl, 1);
  EXPECT_EQ(s->alWorking[19], 6) << "the slot's offset for dot crawl on";
  ASSERT_NO_FATAL_FAILURE(GdoRigSetView0(inst, 800, 600));
  EXPECT_EQ(s->alWorking[19], 0) << "the table's set of dot crawl on";
}
