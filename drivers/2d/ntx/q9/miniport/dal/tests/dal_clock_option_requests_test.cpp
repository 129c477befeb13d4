// The adapter requests for bandwidth messages, clocks, the adapter options and the clock boost, sent
// through the request entry to a layer started on the kit's scripted objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dal/dal_modes.h"
#include "dal/dal_power.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kClockUntouched = 0xDEADBEEF;

class DalClockOption : public ::testing::Test, public dal_kit::RequestExchange {
 public:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    const DAL_MODE modes[] = {{0, 640, 480, 32, 60}, {0, 800, 600, 32, 60}};
    for (auto& list : K().controller.enum_modes) list.assign(std::begin(modes), std::end(modes));
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
  }
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, std::vector<ULONG> payload = {}, ULONG view = 0) {
    return SendRequest(layer.raw(), DAL_REQUEST{inputLength, code, 0, view}, replyLength, payload, kClockUntouched);
  }
  // A value option on the internal transmitter (range 0-6, step 2) and a selection option choosing
  // between the bits 0x1 and 0x2, both on controller 0's slots.
  void UseOptions() {
    GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
    DAL_ADAPTER_OPTION& value = inst->aOptions[0];
    value = DAL_ADAPTER_OPTION{};
    value.ulFlags = DAL_OPTION_KIND_BLANKING & ~0x4u, value.ulId = 1, value.ulMask = 1;
    value.ulCurrent = 2, value.ulMinimum = 0, value.ulMaximum = 6, value.ulStep = 2, value.ulApply = 4;
    value.pfnQuery = reinterpret_cast<PVOID>(gco->GetTmdsOption);
    value.pfnSet = reinterpret_cast<PVOID>(gco->SetTmdsOption);
    DAL_ADAPTER_OPTION& sel = inst->aOptions[2];
    sel = DAL_ADAPTER_OPTION{};
    sel.ulFlags = DAL_OPTION_KIND_SYNC, sel.ulId = 3, sel.ulMask = 4, sel.ulSelector = 1;
    sel.ulMinimum = 0x1, sel.ulStep = 0x3;
    sel.pfnQuery = reinterpret_cast<PVOID>(gco->Reserved460);
    sel.pfnSet = reinterpret_cast<PVOID>(gco->Reserved468);
    const ULONG tmds[4] = {2, 0, 6, 2};
    std::memcpy(K().controller.tmds, tmds, sizeof tmds);
    for (ULONG i = 0; i < 10; ++i) K().controller.sync_reply[i] = 0x100 + i;
    K().controller.sync_query = 0;
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

// Kinds 1 and 2 are the controller object's calculations (2 without its slot, after the sizes);
// any other kind posts its message, at most 256 bytes and all inside the request.
TEST_F(DalClockOption, BandwidthCalculationsAndMessages) {
  struct Case {
    const char* what;
    ULONG input, kind, length, reply, result, written;
    bool posted;
  };
  const Case cases[] = {
      {"kind unread: 23 bytes", 23, 7, 0, 0, 4, kClockUntouched, false},
      {"kind 1, 59 bytes", 59, 1, 0, 62, 4, kClockUntouched, false},
      {"kind 1, reply 61", 60, 1, 0, 61, 5, 0, false},
      {"kind 1 without the slot", 60, 1, 0, 62, 2, kClockUntouched, false},
      {"kind 2, reply 109", 60, 2, 0, 109, 5, 0, false},
      {"kind 2 without the slot", 60, 2, 0, 110, 2, kClockUntouched, false},
      {"message length unread", 27, 7, 0, 0, 4, kClockUntouched, false},
      {"message of 4 bytes", 32, 7, 4, 0, 0, 0, true},
      {"message one byte past the input", 32, 7, 5, 0, 4, kClockUntouched, false},
      {"message of 256 bytes", 28 + 256, 9, 256, 0, 0, 0, true},
      {"message of 257 bytes", 28 + 257, 9, 257, 0, 4, kClockUntouched, false},
      {"length wrapping the input", 32, 7, 0xFFFFFFF0, 0, 4, kClockUntouched, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K().ring.clear();
    K().ring_bytes = 0;
    std::vector<ULONG> payload((c.input - 16 + 8) / 4, 0);  // the exchange has 8 bytes to spare
    payload[1] = c.kind, payload[2] = c.length;
    if (payload.size() > 3) payload[3] = 0x04030201;
    EXPECT_EQ(Send(0x110012, c.input, c.reply, payload, 1), c.result);
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(K().ring.size(), c.posted ? 1u : 0u);
    if (!c.posted) continue;
    EXPECT_EQ(K().ring[0].display, 1u);
    EXPECT_EQ(K().ring[0].code, c.kind);
    ASSERT_EQ(K().ring[0].payload.size(), c.length);
    EXPECT_EQ(K().ring[0].payload[0], 0x01);
    EXPECT_EQ(K().ring[0].payload[3], 0x04);
  }
  for (int i = 0; i < 8; ++i) Send(0x110012, 32, 0, {0, 7, 4, 0});
  EXPECT_EQ(Send(0x110012, 32, 0, {0, 7, 4, 0}), 7u) << "a full ring refuses";
}

// The controller object's two timing formulas behind kinds 1 and 2: the object gets the 20-byte request
// at +40 and the flags at +36, and its detail record is the reply when it starts with its own size.
struct FormulaCall {
  ULONG request[5], flags, calls;
  USHORT size;  // what the object writes as the detail's first word
};
FormulaCall gFormula;
ULONG FakeFormula(PVOID, const GCO_TIMING_REQUEST* request, ULONG flags, PUSHORT detail, GCO_CRTC_TIMING*) {
  ++gFormula.calls;
  static_assert(sizeof *request == sizeof gFormula.request);
  std::memcpy(gFormula.request, request, sizeof gFormula.request);
  gFormula.flags = flags;
  const USHORT words[3] = {gFormula.size, static_cast<USHORT>(gFormula.request[1]), 0xBEEF};
  std::memcpy(detail, words, sizeof words);
  return 1;
}
TEST_F(DalClockOption, BandwidthKindsOneAndTwoAreTheObjectsTimingFormulas) {
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  gco->CalculateCvtTiming = FakeFormula;
  gco->CalculateGtfTiming = FakeFormula;
  struct Case {
    const char* what;
    ULONG kind, caps, reply;
    USHORT size;
    ULONG result, written;
  };
  const Case cases[] = {
      {"CVT", 1, GCO_P_CVT_TIMING, 62, 62, 0, 62},
      {"GTF", 2, GCO_P_GTF_TIMING, 110, 110, 0, 110},
      {"CVT not announced", 1, GCO_P_GTF_TIMING, 62, 62, 2, kClockUntouched},
      {"GTF not announced", 2, GCO_P_CVT_TIMING, 110, 110, 2, kClockUntouched},
      {"CVT detail of another size", 1, GCO_P_CVT_TIMING, 62, 110, 2, kClockUntouched},
      {"GTF detail of the CVT size", 2, GCO_P_GTF_TIMING, 110, 62, 2, kClockUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gco->ulCapsP = c.caps;
    gFormula = FormulaCall{};
    gFormula.size = c.size;
    // +20 kind, +36 flags, +40 {flags, width, height, reserved, refresh}
    std::vector<ULONG> payload = {0, c.kind, 0, 0, 0, 0x5, 0x4, 1280, 1024, 0, 75, 0};
    EXPECT_EQ(Send(0x110012, 60, c.reply, payload), c.result);
    EXPECT_EQ(written, c.written);
    const bool announced = (c.caps & (c.kind == 1 ? GCO_P_CVT_TIMING : GCO_P_GTF_TIMING)) != 0;
    ASSERT_EQ(gFormula.calls, announced ? 1u : 0u);
    if (!announced) continue;
    EXPECT_EQ(gFormula.flags, 0x5u);
    EXPECT_EQ(gFormula.request[0], 0x4u);
    EXPECT_EQ(gFormula.request[1], 1280u);
    EXPECT_EQ(gFormula.request[4], 75u);
    if (c.result) continue;
    USHORT words[3];
    std::memcpy(words, reply.data(), sizeof words);
    EXPECT_EQ(words[0], c.size);
    EXPECT_EQ(words[1], 1280u);
    EXPECT_EQ(words[2], 0xBEEFu);
  }
}

// The record carries the linkage (two bits), the memory clock and the engine clock; the object's answer
// maps to the result, and answer 1 sets the enabled views' modes again.
TEST_F(DalClockOption, SetClocksMapsTheAnswerAndSetsTheModesAgainOnOne) {
  EXPECT_EQ(Send(0x110014, 48, 0, {0, 0x7, 300, 200}), 2u) << "without the capability";
  EXPECT_TRUE(CallsTo("SetClocks").empty());
  K().controller.h |= GCO_H_SET_CLOCKS;
  inst->aControllers[0].pInterface->ulCapsH |= GCO_H_SET_CLOCKS;
  EXPECT_EQ(Send(0x110014, 47, 0, {0, 0x7, 300, 200}), 4u);
  struct Case {
    ULONG answer, result;
  };
  const Case cases[] = {{2, 0}, {1, 0}, {3, 2}, {4, 7}, {5, 7}, {6, 7}, {0, 2}, {7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    K().controller.set_clocks_result = c.answer;
    K().calls.clear();
    written = kClockUntouched;
    EXPECT_EQ(Send(0x110014, 48, 0, {0, 0x7, 300, 200}), c.result);
    const auto calls = CallsTo("SetClocks");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], 32u);
    EXPECT_EQ(calls[0].args[2], 0x3u) << "the linkage id, two bits";
    EXPECT_EQ(calls[0].args[3], 200u) << "memory clock";
    EXPECT_EQ(calls[0].args[4], 300u) << "engine clock";
    EXPECT_EQ(inst->ulStateFlags & DAL_STATE_FORCE_ACTIVE, 0u);
  }
}

TEST_F(DalClockOption, SetClocksOnAnswerOneSetsTheEnabledViewsModeAgain) {
  // A layer whose CRT alone is connected and can be shown.
  Reset();
  UseCrtLcdTv();
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  K().controller.s |= GCO_S_MODE_CHANGE_NOTICES;
  K().controller.h |= GCO_H_SET_CLOCKS;
  K().controller.enum_modes[0] = {DAL_MODE{0, 640, 480, 32, 60}};
  K().connected = 0x1;
  layer = Layer();
  ASSERT_TRUE(layer.Initialize());
  inst = layer.inst();
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  ASSERT_GT(inst->ulModeCount, 0u);
  DAL_MODE mode = table[0].Mode;
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  ASSERT_TRUE(bDALSetViewMode(layer.raw(), 0, &mode, 0, mode.ulWidth, 1));
  for (ULONG answer : {2u, 1u}) {
    SCOPED_TRACE(answer);
    K().controller.set_clocks_result = answer;
    K().calls.clear();
    ASSERT_EQ(Send(0x110014, 48, 0, {0, 1, 300, 200}), 0u);
    EXPECT_EQ(CallsTo("SetMode").empty(), answer != 1);
  }
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, mode.ulWidth);
}

TEST_F(DalClockOption, OptionRequests) {
  UseOptions();
  // GET_OPTION: the value option's four words from the object; the selection option here is one the
  // registry set (6); unknown 2, id 0 6.
  ASSERT_EQ(Send(0x110016, 24, 16, {0, 1}), 0u);
  EXPECT_EQ(written, 16u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(ReplyWord(4 * i), K().controller.tmds[i]);
  EXPECT_EQ(Send(0x110016, 24, 16, {0, 3}), 6u);
  EXPECT_EQ(Send(0x110016, 24, 16, {0, 9}), 2u);
  EXPECT_EQ(Send(0x110016, 24, 16, {0, 0}), 6u);
  EXPECT_EQ(Send(0x110016, 23, 16, {0, 1}), 4u) << "the id is not inside the request";
  EXPECT_EQ(Send(0x110016, 24, 15, {0, 1}), 5u);

  // QUERY_OPTION: the value to apply; the selection's extended query gives the reply's seventh word.
  ASSERT_EQ(Send(0x110017, 24, 8, {0, 1}), 0u);
  EXPECT_EQ(ReplyWord(0), 8u);
  EXPECT_EQ(ReplyWord(4), 4u);
  ASSERT_EQ(Send(0x110017, 24, 8, {0, 3}), 0u);
  EXPECT_EQ(ReplyWord(4), 0x106u);
  ASSERT_EQ(Send(0x110017, 24, 8, {0, 9}), 0u);
  EXPECT_EQ(ReplyWord(0), 0u) << "unknown id: nothing written";
  K().controller.sync_query = 1;
  EXPECT_EQ(Send(0x110017, 24, 8, {0, 3}), 7u);
  K().controller.sync_query = 0;
  inst->aOptions[1] = DAL_ADAPTER_OPTION{};
  inst->aOptions[1].ulId = 2;
  EXPECT_EQ(Send(0x110017, 24, 8, {0, 2}), 6u) << "a record not present";

  // OPTION_INFO: kind 1 with GET_OPTION's words at +12; the selection kind 2 with its query's words.
  ASSERT_EQ(Send(0x110022, 24, 48, {0, 1}), 0u);
  EXPECT_EQ(ReplyWord(0), 48u);
  EXPECT_EQ(ReplyWord(4), 1u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(ReplyWord(12 + 4 * i), K().controller.tmds[i]);
  ASSERT_EQ(Send(0x110022, 24, 48, {0, 3}), 0u);
  EXPECT_EQ(ReplyWord(4), 2u);
  EXPECT_EQ(ReplyWord(12), 0x103u);
  EXPECT_EQ(ReplyWord(16), 0x107u);
  EXPECT_EQ(ReplyWord(20), 0x102u);
  ASSERT_EQ(Send(0x110022, 24, 48, {0, 9}), 0u);
  EXPECT_EQ(ReplyWord(0), 48u);
  EXPECT_EQ(ReplyWord(4), 0u);
}

// SET_OPTION: a value within the range on a step (else 3), a selection among the allowed single bits
// (else 6); the object is told and the record marked for saving; the detection flag comes back as it was.
TEST_F(DalClockOption, SetOptionChecksTheValueAndTellsTheObject) {
  UseOptions();
  struct Case {
    const char* what;
    ULONG id, value, result;
    const char* slot;
  };
  const Case cases[] = {
      {"on a step", 1, 6, 0, "SetTmdsOption"},   {"between two steps", 1, 3, 3, nullptr},
      {"above the maximum", 1, 8, 3, nullptr},   {"below the minimum", 1, 0xFFFFFFFE, 3, nullptr},
      {"allowed bit", 3, 0x2, 0, "Reserved468"}, {"two bits", 3, 0x3, 6, nullptr},
      {"bit not allowed", 3, 0x4, 6, nullptr},   {"zero", 3, 0, 6, nullptr},
      {"unknown id", 9, 1, 2, nullptr},          {"id 0", 0, 1, 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseOptions();
    K().calls.clear();
    const ULONG before = inst->ulStateFlags;
    EXPECT_EQ(Send(0x110018, 32, 0, {0, c.id, c.value}), c.result);
    EXPECT_EQ(inst->ulStateFlags, before);
    EXPECT_TRUE(CallsTo("SetTmdsOption").empty() || (c.slot && std::strcmp(c.slot, "SetTmdsOption") == 0));
    EXPECT_TRUE(CallsTo("Reserved468").empty() || (c.slot && std::strcmp(c.slot, "Reserved468") == 0));
    if (!c.slot) {
      EXPECT_EQ(inst->aOptions[0].ulApply, 4u);
      EXPECT_EQ(inst->aOptions[2].ulMinimum, 0x1u);
      continue;
    }
    const auto calls = CallsTo(c.slot);
    ASSERT_EQ(calls.size(), 1u);
    const DAL_ADAPTER_OPTION& o = inst->aOptions[c.id == 1 ? 0 : 2];
    EXPECT_TRUE(o.ulFlags & DAL_OPTION_TO_SAVE) << "to be saved";
    if (c.id == 1) {
      EXPECT_EQ(calls[0].args[1], c.value);
      EXPECT_EQ(calls[0].args[2], ULONG{DAL_DISPLAY_DFP});
      EXPECT_EQ(o.ulApply, c.value);
    } else {
      EXPECT_EQ(calls[0].args[3], 1u) << "selector";
      EXPECT_EQ(calls[0].args[4], c.value);
      EXPECT_EQ(o.ulMinimum, c.value);
    }
  }
  UseOptions();
  K().controller.sync_set = 1;
  EXPECT_EQ(Send(0x110018, 32, 0, {0, 3, 0x2}), 2u) << "the object refuses";
  EXPECT_EQ(inst->aOptions[2].ulMinimum, 0x1u);
  inst->aOptions[0].ulStep = 0;
  EXPECT_EQ(Send(0x110018, 32, 0, {0, 1, 2}), 3u) << "a step of 0 accepts nothing";
}

// A range that reaches below zero: its values are signed, a negative value on a step is taken, at the start
// from the registry and by SET_OPTION, and one between two steps is refused.
TEST_F(DalClockOption, ANegativeValueOnAStepIsTaken) {
  Reset();
  UseCrtLcdTv();
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  K().controller.h |= GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION;
  const ULONG range[4] = {0, static_cast<ULONG>(-6), 6, 3};
  std::memcpy(K().controller.tmds, range, sizeof range);
  SetDword("DALKITGCOTMDSiReducedBlanking", static_cast<ULONG>(-3));
  Layer signedLayer;
  ASSERT_TRUE(signedLayer.Initialize());
  const DAL_ADAPTER_OPTION& o = signedLayer.inst()->aOptions[0];
  ASSERT_EQ(o.ulId, 1u);
  EXPECT_EQ(o.ulApply, static_cast<ULONG>(-3)) << "the stored value is on a step";
  EXPECT_FALSE(o.ulFlags & DAL_OPTION_DEFAULT);
  struct Case {
    LONG value;
    ULONG result;
  };
  const Case cases[] = {{-6, 0}, {-3, 0}, {3, 0}, {-4, 3}, {-1, 3}, {-9, 3}, {7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SendRequest(signedLayer.raw(), DAL_REQUEST{32, 0x110018, 0, 0}, 0, {0, 1, static_cast<ULONG>(c.value)},
                          kClockUntouched),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(o.ulApply, static_cast<ULONG>(c.value));
    }
  }
}

// A value set through SET_OPTION is handed to the miniport's pending loop once, written to the registry
// and applied at the next start; a start with nothing set hands out no option, nor does the restart.
TEST(DalOptionSaving, AValueSetSurvivesARestartAndAnUnchangedStartWritesNone) {
  struct Case {
    const char* what;
    ULONG id, value, slot_value_arg;
    const char* name;
    const char* slot;
  };
  const Case cases[] = {
      {"reduced blanking", 1, 6, 1, "DALKITGCOTMDSiReducedBlanking", "SetTmdsOption"},
      {"controller synchronization", 3, 0x2, 4, "DALKITGCOSyncControllers", "Reserved468"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    UseCrtLcdTv();
    K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
    FakeController& ctl = K().controller;
    ctl.h |= GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION | GCO_H_RESERVED460 | GCO_H_RESERVED464 |
             GCO_H_RESERVED468;
    const ULONG tmds[4] = {2, 0, 6, 2};
    std::memcpy(ctl.tmds, tmds, sizeof tmds);
    ctl.sync_query = 0;
    ctl.sync_reply[2] = 1, ctl.sync_reply[3] = 1, ctl.sync_reply[6] = 1, ctl.sync_reply[7] = 0x3;
    RequestExchange x;
    // The miniport's loop: every pending item written with the registry service; the names written.
    auto drain = [&](Layer& l) {
      std::vector<std::string> names;
      while (x.SendRequest(l.raw(), DAL_REQUEST{16, 0x110005, 0, 0}, 1288, {}, 0) == DAL_RESULT_OK) {
        const char* name = reinterpret_cast<const char*>(x.reply.data() + 4);
        const ULONG length = x.ReplyWord(260);
        names.emplace_back(name);
        EXPECT_TRUE(bMPWriteRegistryValue(MiniportHandle(), name, x.reply.data() + 264, length));
        if (names.size() > 64) break;
      }
      return std::count(names.begin(), names.end(), std::string(c.name));
    };
    {
      Layer first;
      ASSERT_TRUE(first.Initialize());
      EXPECT_EQ(drain(first), 0) << "the defaults are not written";
      ASSERT_EQ(x.SendRequest(first.raw(), DAL_REQUEST{32, 0x110018, 0, 0}, 0, {0, c.id, c.value}, 0), 0u);
      EXPECT_EQ(drain(first), 1);
      EXPECT_EQ(drain(first), 0) << "handed out once";
      ASSERT_EQ(K().registry[c.name], (std::vector<UCHAR>{static_cast<UCHAR>(c.value), 0, 0, 0}));
    }
    K().calls.clear();
    Layer restarted;
    ASSERT_TRUE(restarted.Initialize());
    const auto applied = CallsTo(c.slot);
    ASSERT_EQ(applied.size(), 1u) << "the saved value is applied at the start";
    EXPECT_EQ(applied[0].args[c.slot_value_arg], c.value);
    EXPECT_EQ(drain(restarted), 0) << "an unchanged start writes nothing new";
  }
}

// Clock boost: only kind 1 with a boost state known; a change posts 0x1200B, tells the object (event 11)
// and is saved as "DALZentho"; the setting in force changes nothing.
TEST_F(DalClockOption, ClockBoostSwitchesPostsAndIsSaved) {
  inst->ulClockBoostFlags = 0;
  EXPECT_EQ(Send(0x110029, 80, 64, {0, 1}), 2u);
  EXPECT_EQ(Send(0x11002A, 80, 0, {0, 1, 1}), 2u);
  inst->ulClockBoostFlags = DAL_CLOCK_BOOST_EXISTS;
  EXPECT_EQ(Send(0x110029, 80, 64, {0, 2}), 2u) << "kind 2";
  EXPECT_EQ(Send(0x110029, 79, 64, {0, 1}), 4u);
  EXPECT_EQ(Send(0x110029, 80, 63, {0, 1}), 5u);
  inst->PowerFeature.ulRequestedState = 1, inst->PowerFeature.ulCurrentState = 2;
  ASSERT_EQ(Send(0x110029, 80, 64, {0, 1}), 0u);
  EXPECT_EQ(written, 64u);
  EXPECT_EQ(ReplyWord(0), 64u);
  EXPECT_EQ(ReplyWord(4), 1u);
  EXPECT_EQ(ReplyWord(8), 0u);
  EXPECT_EQ(ReplyWord(12), 1u) << "the current state is not the normal one";
  inst->PowerFeature.ulCurrentState = 1;
  ASSERT_EQ(Send(0x110029, 80, 64, {0, 1}), 0u);
  EXPECT_EQ(ReplyWord(12), 0u);

  K().calls.clear();
  ASSERT_EQ(Send(0x11002A, 80, 0, {0, 1, 1}, 1), 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(inst->ulClockBoostFlags & DAL_CLOCK_BOOST_ON);
  const auto posted = CallsTo("PostMessage");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].args[0], 1u);
  EXPECT_EQ(posted[0].args[1], 0x1200Bu);
  const auto events = CallsTo("SetEvent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[2], 11u);
  EXPECT_EQ(events[0].args[3], 1u);
  ASSERT_EQ(Send(0x110029, 80, 64, {0, 1}), 0u);
  EXPECT_EQ(ReplyWord(8), 1u);

  K().calls.clear();
  ASSERT_EQ(Send(0x11002A, 80, 0, {0, 1, 1}), 0u);
  EXPECT_TRUE(CallsTo("PostMessage").empty()) << "the setting in force: nothing posted";
  EXPECT_TRUE(CallsTo("SetEvent").empty());

  // The change is saved as 1 (on), so the next start switches the boost on again.
  ULONG value = 0;
  bool saved = false;
  inst->ulSaveFlags = 0;
  while (Send(0x110005, 16, 1288) == 0) {
    if (std::strcmp(reinterpret_cast<const char*>(reply.data() + 4), "DALZentho") != 0) continue;
    saved = true;
    value = ReplyWord(264);
  }
  EXPECT_TRUE(saved);
  EXPECT_EQ(value, 1u);
}

}  // namespace
