// The display-layer requests the miniport sends, each from the miniport's own path (start-up, the child
// requests, the mode set, the capability probe, the display-state reset, the timer's set-up, the display
// driver's request entry) to the real layer on a booted rig; and the records the layer hands the controller
// object, each through a request that reaches the object's slot, judged by what the object or the chip did.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dal/dal_display_requests.h"
#include "dal/dal_power.h"
#include "dal/dal_private.h"
#include "dal/dal_request.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "hw/rom.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_ioctl.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using sim::nt::vp::Adapter;
using Booted = mp_test::BootedRig;

using mp_test::Ext;
using mp_test::Send;
DAL_INSTANCE* Layer(PHW_DEVICE_EXTENSION ext) { return static_cast<DAL_INSTANCE*>(ext->pDalInstance); }

// A request of the display driver through the miniport's entry for the layer's requests.
template <typename Request, typename Reply>
VP_STATUS Ask(Booted& rig, Adapter* a, const Request& request, Reply* reply, ULONG* returned = nullptr) {
  return Send(rig, a, IOCTL_MP_DAL_REQUEST, &request, sizeof request, reply, reply ? sizeof *reply : 0, returned);
}

// The display driver's mode set on the head (0: refused).
ULONG SetMode(Booted& rig, Adapter* a, ULONG width, ULONG height, ULONG refresh = 60) {
  const DAL_MODE m{0, width, height, 32, refresh};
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

// The board's first function on a rig, with its layer started.
Adapter* FirstHead(Booted& rig, std::size_t board = 0) {
  Adapter* a = rig.adapter(board);
  if (!a || !Ext(a) || !Ext(a)->ulDalStarted) return nullptr;
  return a;
}

DAL_REQUEST Header(ULONG code, ULONG index = 0, ULONG view = 0, ULONG size = sizeof(DAL_REQUEST)) {
  return DAL_REQUEST{size, code, index, view};
}

}  // namespace

// ---- the display driver's entry for the layer's requests ----

// The entry hands the request to the layer and the reply back: the reply's bytes on success; the layer's
// result as the first output dword with status 234 on a refusal; a request in the output buffer is copied
// first, and one longer than the adapter's page is refused with 122.
TEST(LayerRequestEntry, TheEntryPassesTheRequestAndTheLayersAnswerBack) {
  Booted rig(sim::machine::ResolveRig("default"));
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  {
    DAL_VALUE_REPLY version{};
    ULONG n = 0;
    ASSERT_EQ(Ask(rig, a, Header(DALREQ_ADAPTER_GET_VERSION), &version, &n), NO_ERROR);
    EXPECT_EQ(n, sizeof version);
    EXPECT_EQ(version.ulSize, sizeof version);
    EXPECT_EQ(version.ulValue, DAL_INTERFACE_VERSION);
  }
  {
    // Switch 9 is one the layer refuses to read (6).
    DAL_SWITCH_REQUEST ask{};
    ask.Header = Header(DALREQ_ADAPTER_GET_SWITCH, 0, 0, sizeof ask);
    ask.ulSwitch = 9;
    DAL_SWITCH_REPLY reply{};
    ULONG n = 0;
    EXPECT_EQ(Ask(rig, a, ask, &reply, &n), ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(reply.ulSize, DAL_RESULT_BAD_PARAMETER);
  }
  {
    // In place: the reply overwrites the request only after the layer has read it.
    union {
      DAL_REQUEST request;
      DAL_VALUE_REPLY reply;
      UCHAR bytes[32];
    } buffer{};
    buffer.request = Header(DALREQ_ADAPTER_GET_VERSION);
    ULONG n = 0;
    ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &buffer, sizeof buffer, &buffer, sizeof buffer, &n), NO_ERROR);
    EXPECT_EQ(n, sizeof(DAL_VALUE_REPLY));
    EXPECT_EQ(buffer.reply.ulValue, DAL_INTERFACE_VERSION);
    std::vector<UCHAR> big(MP_DAL_REQUEST_MAX_BYTES + 1);
    std::memcpy(big.data(), &buffer.request, sizeof buffer.request);
    EXPECT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, big.data(), static_cast<ULONG>(big.size()), big.data(),
                   static_cast<ULONG>(big.size())),
              ERROR_INSUFFICIENT_BUFFER);
  }
}

// ---- the requests the miniport sends for its own needs ----

// Start-up asks the layer for its summary (controllers, displays) and for each display's kind: the head
// keeps the counts the layer has, and each display stands in the kind mask of its type alone.
TEST(MiniportRequests, StartUpTakesTheLayersCountsAndEachDisplaysKind) {
  struct Kind {
    ULONG type;
    ULONG mask;  // index of the head's display-kind mask
  };
  constexpr Kind kKinds[] = {{DAL_DISPLAY_CRT, 0},        {DAL_DISPLAY_LCD, 1},        {DAL_DISPLAY_TV, 2},
                             {DAL_DISPLAY_DFP, 3},        {DAL_DISPLAY_CRT2NDDAC, 4}, {DAL_DISPLAY_DFPEXTTMDS, 5},
                             {DAL_DISPLAY_CV, 6}};
  for (const char* name : {"default", "tv", "laptop", "component"}) {
    SCOPED_TRACE(name);
    Booted rig(sim::machine::ResolveRig(name));
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    ULONG checked = 0;
    for (Adapter* a : rig.port.adapters()) {
      PHW_DEVICE_EXTENSION ext = Ext(a);
      if (!ext || !ext->ulDalStarted) continue;
      SCOPED_TRACE(a->number());
      MPDalLock lock{ext};
      ASSERT_TRUE(lock);
      const DAL_INSTANCE* inst = Layer(ext);
      EXPECT_EQ(ext->ulControllerCount, inst->ulControllerCount);
      ASSERT_EQ(ext->ulChildCount, inst->ulDisplayCount);
      for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
        const ULONG type = ulDALDisplayType(&inst->aDisplays[i]);
        for (const Kind& k : kKinds)
          EXPECT_EQ((ext->aulDisplayKindMasks[k.mask] >> i) & 1, (type & k.type) ? 1u : 0u)
              << "display " << i << " of type " << type << ", mask " << k.mask;
      }
      ++checked;
    }
    EXPECT_GT(checked, 0u);
  }
}

class DefaultRigRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Booted(sim::machine::ResolveRig("default")); }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(rig->entry, STATUS_SUCCESS);
    a = FirstHead(*rig);
    ASSERT_NE(a, nullptr);
    ext = Ext(a);
    ASSERT_EQ(ext->ulDisplayIndex, 0u);
    ASSERT_NE(SetMode(*rig, a, 1024, 768), 0u);
  }
  sim::hw::Chip& Chip() { return *rig->chip(0); }
  static Booted* rig;
  Adapter* a = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
};
Booted* DefaultRigRequests::rig = nullptr;

// The child-state validation after a mode set asks the layer to detect the displays: the head's
// connection word is the layer's connected mask, and a display unplugged meanwhile is not allowed.
TEST_F(DefaultRigRequests, TheChildValidationTakesTheLayersDetection) {
  ULONG dfp;
  {
    MPDalLock lock{ext};
    dfp = DisplayOfType(Layer(ext), DAL_DISPLAY_DFP);
  }
  ASSERT_LT(dfp, DAL_MAX_DISPLAYS);
  for (bool plugged : {false, true}) {
    SCOPED_TRACE(plugged);
    Chip().set_monitor_connected(sim::hw::Output::Dfp, plugged);
    const ULONG record[3] = {1, MP_CHILD_MONITOR | dfp, 1};
    ULONG answer = 9;
    ASSERT_EQ(Send(*rig, a, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record, sizeof record, &answer, 4),
              NO_ERROR);
    EXPECT_EQ(answer, plugged ? 1u : 0u);
    MPDalLock lock{ext};
    EXPECT_EQ(ext->ulDisplayConnections, Layer(ext)->ulConnected);
    EXPECT_EQ((ext->ulDisplayConnections >> dfp) & 1, plugged ? 1u : 0u);
  }
}

// The shared record's controller masks, read from the layer's per-view controllers at each display change,
// are the view's controllers as the layer assigned them.
TEST_F(DefaultRigRequests, TheSharedControllerMasksAreTheLayersViewControllers) {
  ASSERT_NE(ext->pShared, nullptr);
  MPDalLock lock{ext};
  const DAL_INSTANCE* inst = Layer(ext);
  ASSERT_NE(inst->aulViewControllers[0], 0u);
  EXPECT_EQ(ext->pShared->aulViewControllers[0], inst->aulViewControllers[0]);
  EXPECT_EQ(ext->pShared->aulViewControllers[1], inst->aulViewControllers[1]);
}

// A switch the display driver sets through the layer is a setting the layer marks to be saved; the mode
// set that applies a staged display switch drains the layer's pending items into the adapter's registry
// key under their names.
TEST_F(DefaultRigRequests, TheSwitchAppliedAtTheModeSetSavesTheSettingsTheLayerHasPending) {
  struct Case {
    ULONG number;
    const char* name;
  } cases[] = {{1, "DALRULE_DISPLAYSRESTRICTMODES"}, {2, "DALRULE_DISPLAYSRESTRICTMODESLOWEST"}};
  // The hot key names the displays the view drives now.
  std::vector<ULONG> stage{0};
  for (ULONG i = 0; i < DAL_MAX_DISPLAYS; ++i)
    if (ext->ulViewDisplays & (1u << i)) stage.insert(stage.end(), {MP_CHILD_MONITOR | i, 1}), ++stage[0];
  ASSERT_GT(stage[0], 0u);
  for (const Case& c : cases) {
    for (ULONG value : {1u, 0u}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << value);
      DAL_SWITCH_REQUEST set{};
      set.Header = Header(DALREQ_ADAPTER_SET_SWITCH, 0, 0, sizeof set);
      set.ulSwitch = c.number;
      set.ulValue = value;
      ASSERT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &set, sizeof set, nullptr, 0), NO_ERROR);
      ASSERT_EQ(Send(*rig, a, IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, stage.data(),
                     static_cast<ULONG>(stage.size() * sizeof(ULONG)), nullptr, 0),
                NO_ERROR);
      ASSERT_EQ(ext->ulSwitchPending, 1u);
      ASSERT_NE(SetMode(*rig, a, 1024, 768), 0u);
      ULONG saved = 0xFFFF, length = sizeof saved;
      ASSERT_TRUE(bMPReadRegistryValue(MPHandleOf(ext), c.name, &saved, &length));
      EXPECT_EQ(length, sizeof saved);
      EXPECT_EQ(saved, value);
    }
  }
}

// The capability probe asks the layer for its power states, its overlay controllers and its clock boost:
// the rows it adds are those the layer's state gives.
TEST(MiniportRequests, TheCapabilityStringsFollowTheLayersAnswers) {
  for (const char* name : {"default", "agp8x"}) {
    SCOPED_TRACE(name);
    Booted rig(sim::machine::ResolveRig(name));
    Adapter* a = FirstHead(rig);
    ASSERT_NE(a, nullptr);
    PHW_DEVICE_EXTENSION ext = Ext(a);
    bool overlay = false, quellar = false, boost = false;
    {
      MPDalLock lock{ext};
      const DAL_INSTANCE* inst = Layer(ext);
      const GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
      for (ULONG c = 0; c < inst->ulControllerCount; ++c) overlay |= (gco->aulControllerCaps[c] & 0x2) != 0;
      quellar = inst->PowerFeature.ulStateCount > 3;
      boost = (inst->ulClockBoostFlags & DAL_CLOCK_BOOST_EXISTS) != 0;
    }
    std::vector<char> out(400, 0);
    ASSERT_EQ(Send(rig, a, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, out.data(), static_cast<ULONG>(out.size())),
              NO_ERROR);
    const std::string text = std::string(";") + out.data() + ";";
    EXPECT_EQ(text.find(";VideoOverlay;") != std::string::npos, overlay) << text;
    EXPECT_EQ(text.find(";Quellar3;") != std::string::npos, quellar) << text;
    EXPECT_EQ(text.find(";Zentho2") != std::string::npos, boost) << text;
  }
}

// With the device profile in use (under its rule), the child-state validation asks the layer for the
// profile's switch and, when it hands the display switch to the display driver, posts the requested
// displays to the driver through the layer's client message: the validation then answers 0. A profile
// that keeps the switch leaves the validation to the connections.
TEST(MiniportRequests, TheValidationHandsTheSwitchToTheDriverWhenTheProfileSaysSo) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("default");
  desc.boards.at(0).registry.push_back({"DALRULE_USERDEVICEPROFILEUPDATE", 1});
  Booted rig(desc);
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  PHW_DEVICE_EXTENSION ext = Ext(a);
  ASSERT_NE(SetMode(rig, a, 1024, 768), 0u);
  const ULONG displays = ext->ulViewDisplays;
  std::vector<ULONG> record{0};
  for (ULONG i = 0; i < DAL_MAX_DISPLAYS; ++i)
    if (displays & (1u << i)) record.insert(record.end(), {MP_CHILD_MONITOR | i, 1}), ++record[0];
  struct Case {
    ULONG profile;  // the value the display driver sets for the switch
    bool handed;
  } cases[] = {{0x81, true}, {0x01, false}, {0x80, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    DAL_SWITCH_REQUEST set{};
    set.Header = Header(DALREQ_ADAPTER_SET_SWITCH, 0, 0, sizeof set);
    set.ulSwitch = DAL_SWITCH_DEVICE_PROFILE;
    set.ulValue = c.profile;
    ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &set, sizeof set, nullptr, 0), NO_ERROR);
    const MP_MESSAGE_RING& ring = ext->Ring;
    const ULONG queued = ring.ucCount;
    ASSERT_LT(queued, MP_MESSAGE_RING_ENTRIES) << "room for the message";
    ULONG answer = 9;
    ASSERT_EQ(Send(rig, a, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, record.data(),
                   static_cast<ULONG>(record.size() * sizeof(ULONG)), &answer, 4),
              NO_ERROR);
    EXPECT_EQ(answer, c.handed ? 0u : 1u);
    ASSERT_EQ(ring.ucCount, queued + (c.handed ? 1u : 0u));
    if (!c.handed) continue;
    const auto& entry = ring.aEntries[(ring.ucHead + queued) % MP_MESSAGE_RING_ENTRIES];
    EXPECT_EQ(entry.ulCode, 0x11008u) << "the layer's client message";
    ASSERT_EQ(entry.ulLength, DAL_MESSAGE_PAYLOAD_BYTES);
    ULONG payload[4];
    std::memcpy(payload, ring.aucPayload + ring.ulPayloadUsed - entry.ulLength, sizeof payload);
    EXPECT_EQ(payload[0], DAL_MESSAGE_PAYLOAD_BYTES);
    EXPECT_EQ(payload[2], displays) << "the requested displays";
  }
}

// The display-state reset asks the layer for power state 1 as the reset's kind: the state requested
// before gives way to the first (a state forced before keeps running until its release).
TEST(MiniportRequests, TheDisplayStateResetRequestsTheFirstPowerState) {
  Booted rig(sim::machine::ResolveRig("agp8x"));
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  PHW_DEVICE_EXTENSION ext = Ext(a);
  ASSERT_NE(SetMode(rig, a, 1024, 768), 0u);
  {
    MPDalLock lock{ext};
    ASSERT_GE(Layer(ext)->PowerFeature.ulStateCount, 2u) << "a board with power states";
  }
  DAL_POWER_STATE_REQUEST force{};
  force.Header = Header(DALREQ_ADAPTER_SET_POWER_STATE, 0, 0, sizeof force);
  force.Record = DAL_POWER_STATE_RECORD{sizeof force.Record, 2, 0, 4, {}};
  ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &force, sizeof force, nullptr, 0), NO_ERROR);
  {
    MPDalLock lock{ext};
    ASSERT_EQ(Layer(ext)->PowerFeature.ulRequestedState, 2u);
    ASSERT_EQ(Layer(ext)->PowerFeature.ulCurrentState, 2u);
  }
  ASSERT_EQ(Send(rig, a, IOCTL_MP_RESET_DISPLAY_STATE, nullptr, 0, nullptr, 0), NO_ERROR);
  MPDalLock lock{ext};
  EXPECT_EQ(Layer(ext)->PowerFeature.ulRequestedState, 1u);
  EXPECT_EQ(Layer(ext)->PowerFeature.ulCurrentState, 2u) << "the forced state";
}

// On a chipset that needs the keep-alive the timer's set-up asks the layer for the clock information and
// takes the period from the current engine clock the controller object reports.
TEST(MiniportRequests, TheTimersPeriodComesFromTheLayersEngineClock) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("default");
  desc.boards.at(0).set_caps[4] |= 0x40;  // the chipset needs the keep-alive
  Booted rig(desc);
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  PHW_DEVICE_EXTENSION ext = Ext(a);
  GCO_CLOCK_INFO clocks{};
  {
    MPDalLock lock{ext};
    const DAL_CONTROLLER& c0 = Layer(ext)->aControllers[0];
    clocks.ulSize = sizeof clocks;
    c0.pInterface->GetClockInfo(c0.pvPrivate, &clocks, sizeof clocks);
  }
  ASSERT_NE(clocks.ulCurrentEngineClock, 0u);
  const ULONG interval = 5;  // the default of "TimerInterruptInterval"
  EXPECT_EQ(ext->ulTimerPeriod, (clocks.ulCurrentEngineClock * 625 >> 4) * interval);
}

// ---- the records the layer hands the controller object ----

// The clock information the layer reads from the controller object's record is the clocks the chip runs,
// within the object's limits.
TEST_F(DefaultRigRequests, TheClockInformationIsTheChipsClocks) {
  DAL_CLOCK_INFO_REPLY clocks{};
  ASSERT_EQ(Ask(*rig, a, Header(DALREQ_ADAPTER_GET_CLOCK_INFO), &clocks), NO_ERROR);
  const double memory = double(Chip().memory_clock_hz()) / 1e4, engine = double(Chip().engine_clock_hz()) / 1e4;
  EXPECT_NEAR(double(clocks.ulCurrentMemoryClock), memory, memory * 0.02);
  EXPECT_NEAR(double(clocks.ulCurrentEngineClock), engine, engine * 0.02);
  EXPECT_LE(clocks.ulMinMemoryClock, clocks.ulCurrentMemoryClock);
  EXPECT_GE(clocks.ulMaxMemoryClock, clocks.ulCurrentMemoryClock);
  EXPECT_LE(clocks.ulMinEngineClock, clocks.ulCurrentEngineClock);
  EXPECT_GE(clocks.ulMaxEngineClock, clocks.ulCurrentEngineClock);
}

// The controller's line rate the layer reports (in kHz) is the one the controller object keeps in its
// surface record for the mode it set: the total lines times the refresh.
TEST_F(DefaultRigRequests, TheControllersLineRateComesFromItsSurfaceRecord) {
  UCHAR info[72] = {};
  ASSERT_EQ(Ask(*rig, a, Header(DALREQ_CONTROLLER_GET_INFO, 0), &info), NO_ERROR);
  ULONG kiloHertz;
  std::memcpy(&kiloHertz, info + 8, sizeof kiloHertz);
  const sim::hw::ControllerTiming t = Chip().timing(0);
  ASSERT_TRUE(t.running());
  EXPECT_EQ(kiloHertz, t.vtotal * 60 / 1000);
}

// The controller test request with code 1 reads the controller's palette back: after the display driver's
// gamma ramp, each entry's red, green and blue are the ramp's top ten bits, as the chip holds them; a reply
// of another size is refused before the object is asked.
TEST_F(DefaultRigRequests, TheTestRequestReadsBackTheRampTheDriverSet) {
  USHORT ramp[MP_GAMMA_RAMP_BYTES / sizeof(USHORT)];
  for (ULONG i = 0; i < 256; ++i) {
    ramp[4 * i] = USHORT(i * 257);
    ramp[4 * i + 1] = USHORT((255 - i) * 257);
    ramp[4 * i + 2] = USHORT(0x8000 + i);
    ramp[4 * i + 3] = 0;
  }
  ASSERT_EQ(Send(*rig, a, IOCTL_MP_SET_GAMMA_RAMP, ramp, sizeof ramp, nullptr, 0), NO_ERROR);
  DAL_HARNESS_REQUEST ask{};
  ask.Header = Header(DALREQ_CONTROLLER_TEST_HARNESS, 0, 0, DAL_HARNESS_REQUEST_BYTES(GCO_HARNESS_PALETTE));
  ask.Payload.ulCode = GCO_HARNESS_PALETTE;
  GCO_HARNESS_PALETTE_REPLY reply{};
  ULONG n = 0;
  ASSERT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &ask, ask.Header.ulSize, &reply, sizeof reply, &n), NO_ERROR);
  EXPECT_EQ(n, sizeof reply);
  EXPECT_EQ(reply.ulSize, sizeof reply);
  for (ULONG i : {0u, 1u, 100u, 255u}) {
    SCOPED_TRACE(i);
    const std::uint32_t held = Chip().palette(0, i);
    EXPECT_EQ(reply.ausEntries[i][0], ramp[4 * i] >> 6);
    EXPECT_EQ(reply.ausEntries[i][1], ramp[4 * i + 1] >> 6);
    EXPECT_EQ(reply.ausEntries[i][2], ramp[4 * i + 2] >> 6);
    EXPECT_EQ(reply.ausEntries[i][0], (held >> 20) & 0x3FF);
    EXPECT_EQ(reply.ausEntries[i][1], (held >> 10) & 0x3FF);
    EXPECT_EQ(reply.ausEntries[i][2], held & 0x3FF);
  }
  UCHAR wrong[sizeof reply - 4] = {};
  EXPECT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &ask, ask.Header.ulSize, wrong, sizeof wrong), ERROR_MORE_DATA);
  ULONG result;
  std::memcpy(&result, wrong, sizeof result);
  EXPECT_EQ(result, DAL_RESULT_OUTPUT_TOO_SMALL);
}

// The flat panel's reduced-blanking option: its current value and range as the controller object's
// option record gives them.
TEST_F(DefaultRigRequests, TheTransmittersOptionIsTheObjectsRange) {
  DAL_OPTION_REQUEST ask{};
  ask.Header = Header(DALREQ_ADAPTER_GET_OPTION, 0, 0, sizeof ask);
  ask.ulId = 1;  // the internal transmitter's reduced blanking
  GCO_OPTION_RANGE range{9, 9, 9, 9};
  ASSERT_EQ(Ask(*rig, a, ask, &range), NO_ERROR);
  EXPECT_LE(range.ulCurrent, 1u);
  EXPECT_EQ(range.ulMinimum, 0u);
  EXPECT_EQ(range.ulMaximum, 1u);
  EXPECT_EQ(range.ulStep, 1u);
}

// The two timing formulas: the object works the request's mode and answers its worksheet, which starts
// with its size and the request's flags, width, height and refresh.
TEST_F(DefaultRigRequests, TheTimingFormulasWorkTheRequestsMode) {
  struct Case {
    ULONG kind, size;
  } cases[] = {{DAL_FORMULA_COORDINATED, GCO_CVT_DETAIL_WORDS * 2}, {DAL_FORMULA_GENERALIZED, GCO_GTF_DETAIL_WORDS * 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    DAL_TIMING_FORMULA_REQUEST ask{};
    ask.Header = Header(DALREQ_ADAPTER_CALCULATE_BANDWIDTH, 0, 0, sizeof ask);
    ask.ulKind = c.kind;
    ask.Timing = GCO_TIMING_REQUEST{0, 1280, 1024, 0, 75};
    USHORT sheet[GCO_GTF_DETAIL_WORDS] = {};
    ULONG n = 0;
    ASSERT_EQ(Send(*rig, a, IOCTL_MP_DAL_REQUEST, &ask, sizeof ask, sheet, sizeof sheet, &n), NO_ERROR);
    EXPECT_EQ(n, c.size);
    EXPECT_EQ(sheet[0], c.size);
    EXPECT_EQ(sheet[2], 1280u);
    EXPECT_EQ(sheet[3], 1024u);
    EXPECT_EQ(sheet[4], 75u);
  }
}

// A clock request the display driver makes through the layer reaches the controller object with the
// engine clock and the memory clock each in its place: the layer sets the modes again and the chip runs
// what was asked.
TEST(ControllerRecords, AClockRequestIsRunByTheChip) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("default");
  auto& registry = desc.boards.at(0).registry;
  registry.insert(registry.end(), {{"GCORULE_ENABLEDYNAMICCLOCKSETTING", 1}, {"GCOOPTION_MaxMemClock", 30000},
                                   {"GCOOPTION_MinMemClock", 10000}, {"GCOOPTION_MaxCoreClock", 30000},
                                   {"GCOOPTION_MinCoreClock", 10000}});
  Booted rig(desc);
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(SetMode(rig, a, 1024, 768), 0u);
  DAL_CLOCK_INFO_REPLY clocks{};
  ASSERT_EQ(Ask(rig, a, Header(DALREQ_ADAPTER_GET_CLOCK_INFO), &clocks), NO_ERROR);
  const ULONG memory = clocks.ulCurrentMemoryClock + 2000, engine = clocks.ulCurrentEngineClock - 1500;
  DAL_CLOCKS_REQUEST request{};
  request.Header = Header(DALREQ_ADAPTER_SET_CLOCKS, 0, 0, sizeof request);
  request.ulLinkage = clocks.ulLinkage;
  request.ulEngineClock = engine;
  request.ulMemoryClock = memory;
  ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &request, sizeof request, nullptr, 0), NO_ERROR);
  sim::hw::Chip& chip = *rig.chip(0);
  EXPECT_NEAR(double(chip.memory_clock_hz()) / 1e4, double(memory), memory * 0.02);
  EXPECT_NEAR(double(chip.engine_clock_hz()) / 1e4, double(engine), engine * 0.02);
  EXPECT_EQ(sim::hw::RenderOutput(chip, sim::hw::Output::Crt).judgement, sim::hw::Judgement::Picture);
}

// ---- the records the layer hands the display objects ----

// The connector information the layer reports is the first word of the object's connector record: 3 for
// the CRT library's outputs (the CRT and component video), 4 for the flat panel's, on a legacy board and on
// a command-table one.
TEST(DisplayRecords, TheConnectorInformationIsTheObjectsConnectorWord) {
  struct Case {
    const char* rig;
    ULONG type, connector;
  } cases[] = {{"default", DAL_DISPLAY_CRT, GDO_CONNECTOR_CRT},
               {"default", DAL_DISPLAY_DFP, GDO_CONNECTOR_DFP},
               {"component", DAL_DISPLAY_CV, GDO_CONNECTOR_CRT},
               {"component", DAL_DISPLAY_DFP, GDO_CONNECTOR_DFP},
               {"cmdset", DAL_DISPLAY_CRT, GDO_CONNECTOR_CRT},
               {"cmdset", DAL_DISPLAY_DFP, GDO_CONNECTOR_DFP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rig << " type " << c.type);
    Booted rig(sim::machine::ResolveRig(c.rig));
    Adapter* a = FirstHead(rig);
    ASSERT_NE(a, nullptr);
    ULONG display;
    {
      MPDalLock lock{Ext(a)};
      display = DisplayOfType(Layer(Ext(a)), c.type);
    }
    ASSERT_LT(display, DAL_MAX_DISPLAYS);
    DAL_CONNECTOR_INFO_REPLY reply{};
    ASSERT_EQ(Ask(rig, a, Header(DALREQ_DISPLAY_GET_CONNECTOR_INFO, display), &reply), NO_ERROR);
    EXPECT_EQ(reply.ulSize, sizeof reply);
    EXPECT_EQ(reply.ulConnector, c.connector);
  }
}

// The panel's refresh rates as the layer reports them are the LCD object's record: its native rate and the
// reduced rates below it that the ROM's panel table offers (30 and 50 Hz beside its 60).
TEST(DisplayRecords, ThePanelsRefreshRatesAreTheObjectsRecord) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("laptop");
  auto recipe = std::make_shared<sim::hw::RomRecipe>();
  recipe->lcd_refresh_word = 0x20 | 0x10 | 0x4;
  desc.boards.at(0).rom_recipe = recipe;
  Booted rig(desc);
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  ULONG lcd;
  {
    MPDalLock lock{Ext(a)};
    lcd = DisplayOfType(Layer(Ext(a)), DAL_DISPLAY_LCD);
  }
  ASSERT_LT(lcd, DAL_MAX_DISPLAYS);
  ASSERT_NE(SetMode(rig, a, 1024, 768), 0u);
  DAL_REFRESH_RATES_REPLY reply{};
  ASSERT_EQ(Ask(rig, a, Header(DALREQ_DISPLAY_GET_REFRESH_RATES, lcd), &reply), NO_ERROR);
  EXPECT_EQ(reply.ulSize, sizeof reply);
  EXPECT_EQ(reply.ulNormal, 60u);
  ASSERT_EQ(reply.ulCount, 2u);
  EXPECT_EQ(reply.aulRates[0], 30u);
  EXPECT_EQ(reply.aulRates[1], 50u);
  EXPECT_EQ(reply.aulRates[2], 0u);
}

// A custom mode for the component-video output is judged by the object from the record the layer hands it:
// the mode's width and height, then the carrier's width, height and refresh. Only a mode that fits its
// carrier is accepted, then listed with the object's acceptance.
TEST(DisplayRecords, ACustomModeIsJudgedByTheComponentVideoObject) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("component");
  desc.boards.at(0).registry.push_back({"CVRULE_CUSTOMIZEDMODESENABLED", 1});
  Booted rig(desc);
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  ULONG cv;
  {
    MPDalLock lock{Ext(a)};
    cv = DisplayOfType(Layer(Ext(a)), DAL_DISPLAY_CV);
  }
  ASSERT_LT(cv, DAL_MAX_DISPLAYS);
  struct Request {
    DAL_REQUEST Header;
    DAL_CUSTOM_MODE_REQUEST Mode;
  };
  static_assert(sizeof(Request) == DAL_CUSTOM_MODE_REQUEST_BYTES);
  struct Case {
    ULONG width, height, carrierWidth, carrierHeight;
    ULONG result;
  } cases[] = {
      {1280, 720, 1280, 720, DAL_RESULT_OK},
      {1280, 720, 720, 1280, DAL_RESULT_BAD_PARAMETER},   // the carrier's sides swapped
      {1280, 720, 1920, 1080, DAL_RESULT_BAD_PARAMETER},  // that carrier runs at 30 Hz
      {1272, 720, 1280, 720, DAL_RESULT_BAD_PARAMETER},   // not a multiple of 16 wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.carrierWidth << "x"
                                    << c.carrierHeight);
    Request ask{Header(DALREQ_DISPLAY_VALIDATE_CUSTOM_MODE, cv, 0, sizeof(Request)),
                DAL_CUSTOM_MODE_REQUEST{{0, 0}, c.width, c.height, c.carrierWidth, c.carrierHeight, 60}};
    ULONG answer = 0xFFFF;
    const VP_STATUS st = Send(rig, a, IOCTL_MP_DAL_REQUEST, &ask, sizeof ask, &answer, sizeof answer);
    EXPECT_EQ(st == NO_ERROR ? DAL_RESULT_OK : answer, c.result);
  }
  Request add{Header(DALREQ_DISPLAY_ADD_CUSTOM_MODE, cv, 0, sizeof(Request)),
              DAL_CUSTOM_MODE_REQUEST{{0, 0}, 1280, 720, 1280, 720, 60}};
  ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &add, sizeof add, nullptr, 0), NO_ERROR);
  struct {
    DAL_REQUEST Header;
    ULONG ulEntry;
  } get{Header(DALREQ_DISPLAY_GET_CUSTOM_MODE, cv, 0, DAL_CUSTOM_MODE_INDEX_REQUEST_BYTES), 0};
  static_assert(sizeof get == DAL_CUSTOM_MODE_INDEX_REQUEST_BYTES);
  GDO_CUSTOM_MODE_RECORD entry{};
  ASSERT_EQ(Send(rig, a, IOCTL_MP_DAL_REQUEST, &get, sizeof get, &entry, sizeof entry), NO_ERROR);
  EXPECT_EQ(entry.ulSize, sizeof entry);
  EXPECT_EQ(entry.ulWidth, 1280u);
  EXPECT_EQ(entry.ulHeight, 720u);
  EXPECT_EQ(entry.ulValueA, 1280u);
  EXPECT_EQ(entry.ulFlags & 1, 1u) << "the object accepts the entry";
}

// The power states the layer reports are the controller object's state records, every one of them: the
// board's ROM gives two levels, the first at the chip's clocks and the second at half of them. The first
// record carries the object's thermal-data flag (0x1000), which makes no state a boost state: none is
// dropped, marked boost (0x80) or given boost values.
TEST(ControllerRecords, ThePowerStatesAreTheObjectsStateRecords) {
  Booted rig(sim::machine::ResolveRig("agp8x"));
  Adapter* a = FirstHead(rig);
  ASSERT_NE(a, nullptr);
  DAL_POWER_STATES_REPLY states{};
  ASSERT_EQ(Ask(rig, a, Header(DALREQ_ADAPTER_GET_POWER_STATES), &states), NO_ERROR);
  ASSERT_EQ(states.ulStateCount, 2u) << "both levels of the ROM";
  const sim::hw::Chip& chip = *rig.chip(0);
  const double memory = double(chip.memory_clock_hz()) / 1e4, engine = double(chip.engine_clock_hz()) / 1e4;
  for (ULONG i = 0; i < states.ulStateCount; ++i) {
    SCOPED_TRACE(testing::Message() << "state " << i + 1);
    const DAL_POWER_STATE_REPORT& r = states.aStates[i];
    const double share = i == 0 ? 1.0 : 0.5;
    EXPECT_NEAR(double(r.aulWords[0]), memory * share, memory * 0.02) << "memory clock";
    EXPECT_NEAR(double(r.aulWords[1]), engine * share, engine * 0.02) << "engine clock";
    EXPECT_EQ(r.ulFlags & 0x80, 0u) << "no state is a boost state";
    EXPECT_EQ(r.ausBoost[0] | r.ausBoost[1], 0u);
    EXPECT_EQ(r.aulBoost[0] | r.aulBoost[1], 0u);
  }
  EXPECT_EQ(states.ulFlags & (0x4 | 0x8), 0u) << "no boost states announced";
}

// The operating system's dual-view switch on the second head enables its view: the miniport asks the layer
// to detect the displays first, and the head keeps the layer's connected mask.
TEST(MiniportRequests, TheDualViewSwitchEnablesTheSecondViewWithTheLayersDetection) {
  Booted rig(sim::machine::ResolveRig("default"));
  Adapter* second = nullptr;
  for (Adapter* a : rig.port.adapters())
    if (Ext(a) && Ext(a)->ulDisplayIndex == 1) second = a;
  ASSERT_NE(second, nullptr);
  PHW_DEVICE_EXTENSION ext = Ext(second);
  ASSERT_FALSE(ext->ulViewState & MP_VIEW_ENABLED);
  const ULONG on = 1;
  ASSERT_EQ(Send(rig, second, IOCTL_VIDEO_SWITCH_DUALVIEW, &on, sizeof on, nullptr, 0), NO_ERROR);
  EXPECT_TRUE(ext->ulViewState & MP_VIEW_ENABLED);
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  EXPECT_NE(Layer(ext)->ulConnected, 0u);
  EXPECT_EQ(ext->ulDisplayConnections, Layer(ext)->ulConnected);
}
