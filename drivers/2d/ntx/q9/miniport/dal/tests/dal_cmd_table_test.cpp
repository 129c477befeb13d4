// The alternate mode search with fixed modes and its result rules, the modes a staged selection implies,
// and the command-table routines: request lookup, requested modes, candidate walks over the table,
// candidate records and the programming block, the controller's adjustment of a candidate.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kCmdTableCrt = 0, kCmdTableLcd = 2;

bool Same(const DAL_MODE& a, const DAL_MODE& b) {
  return a.ulWidth == b.ulWidth && a.ulHeight == b.ulHeight && a.ulBitsPerPixel == b.ulBitsPerPixel &&
         a.ulRefreshRate == b.ulRefreshRate;
}

class DalCmdTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().connected = (1u << kCmdTableCrt) | (1u << kCmdTableLcd);
  }
  DAL_INSTANCE* Start(std::initializer_list<std::pair<DAL_MODE, ULONG>> modes) {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    inst->ulModeCount = 0;
    for (const auto& [m, displays] : modes) Add(m, displays);
    K().calls.clear();
    return inst;
  }
  void Add(DAL_MODE m, ULONG displays) {
    DAL_INSTANCE* inst = layer.inst();
    ULONG at = 0;
    for (ULONG c = 0; c < 2; ++c) ASSERT_NE(ulDALAddModeForController(inst, &m, nullptr, c, &at, 0), DAL_ADD_REFUSED);
    ASSERT_TRUE(bDALFindMode(inst, &m, &at));
    pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = displays;
  }
  ULONG IndexOf(DAL_MODE m) {
    ULONG at = 0;
    EXPECT_TRUE(bDALFindMode(layer.inst(), &m, &at));
    return at;
  }
  Layer layer;
};

TEST_F(DalCmdTable, AlternateSearchKeepsGivenModesAndStepsOnlyTheSearchedController) {
  // Controller 1's 1280 x 1024 does not pass the bandwidth slot, so the odometer steps controller 1.
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.p |= GCO_P_BANDWIDTH_SLOTS;
  K().controller.available[0] = K().controller.available[1] = GCO_FIXED{100000, 0};
  K().controller.bandwidth_allowed = [](const DAL_MODE& m, ULONG) { return m.ulWidth != 1280 ? TRUE : FALSE; };
  DAL_INSTANCE* inst = Start({{Mode(1280, 1024, 32, 60), 0x7F},
                              {Mode(1024, 768, 32, 75), 0x7F},
                              {Mode(800, 600, 32, 60), 0x7F},
                              {Mode(640, 480, 32, 60), 0x7F}});
  DAL_MODE requested[2] = {{}, Mode(1280, 1024, 32, 75)};
  DAL_MODE given[2] = {Mode(1024, 768, 32, 60), {}};  // not in the table: it stands all the same
  DAL_MODE chosen[2] = {};
  const ULONG masks[2] = {1u << kCmdTableCrt, 1u << kCmdTableLcd};
  ULONG types[2] = {};
  ASSERT_TRUE(bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, 0));
  EXPECT_TRUE(Same(chosen[0], given[0]));
  EXPECT_TRUE(Same(chosen[1], Mode(1024, 768, 32, 75)));
  EXPECT_EQ(types[1], DAL_DISPLAY_LCD);
  // Exact only: the 75 Hz request is not in the table, so nothing is chosen.
  EXPECT_FALSE(bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, DAL_SEARCH_EXACT));
  // A request missing from the table under 0x200 fails; the same request at 60 Hz is found.
  EXPECT_FALSE(bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, DAL_SEARCH_NO_MISS));
  // Nothing to do at all.
  DAL_MODE none[2] = {}, none2[2] = {};
  const ULONG empty[2] = {};
  EXPECT_FALSE(bDALFindControllerModesAlt(inst, none, none2, chosen, empty, types, 0));
}

TEST_F(DalCmdTable, AlternateSearchResultRules) {
  DAL_INSTANCE* inst = Start({{Mode(800, 600, 16, 75), 0x7F}, {Mode(800, 600, 16, 60), 0x7F}});
  struct Case {
    DAL_MODE given0, given1;
    ULONG flags;
    BOOL expected;
  };
  const DAL_MODE a60 = Mode(800, 600, 16, 60), a75 = Mode(800, 600, 16, 75), b = Mode(1024, 768, 16, 75);
  const Case cases[] = {
      {a60, a75, DAL_SEARCH_SAME_MODE, TRUE},   // same size and depth, one at the rate
      {a60, a60, DAL_SEARCH_SAME_MODE, FALSE},  // none at the rate
      {a60, b, DAL_SEARCH_SAME_MODE, FALSE},    // another size
      {a75, a60, DAL_SEARCH_SAME_RATE, TRUE},
      {a60, a60, DAL_SEARCH_SAME_RATE, FALSE},
      {a60, a60, 0, TRUE},
  };
  const ULONG masks[2] = {1u << kCmdTableCrt, 1u << kCmdTableLcd};
  for (const Case& c : cases) {
    DAL_MODE requested[2] = {a75, {}};
    DAL_MODE given[2] = {c.given0, c.given1}, chosen[2] = {};
    ULONG types[2] = {};
    EXPECT_EQ(bDALFindControllerModesAlt(inst, requested, given, chosen, masks, types, c.flags), c.expected)
        << c.given0.ulRefreshRate << " " << c.given1.ulWidth << "@" << c.given1.ulRefreshRate << " flags " << c.flags;
  }
}

TEST_F(DalCmdTable, StagedSelectionImpliesModesOfTheOtherViewsControllers) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}, {Mode(800, 600, 32, 60), 0x7F}});
  DAL_VIEW& other = inst->aViews[1];
  other.ulFlags |= DAL_VIEW_STAGED;
  other.aucStaged[0] = 0x2;
  other.aucStaged[2] = 1u << kCmdTableLcd;
  other.StagedMode = Mode(1024, 768, 32, 75);  // lowered to the table's 60 Hz
  const ULONG masks[2] = {1u << kCmdTableCrt, 0};
  DAL_CONTROLLER_MODE_RESULT results[2];
  UCHAR scratch[DAL_STAGED_SCRATCH_BYTES];
  vDALGetStagedControllerModes(inst, 0, masks, results, scratch, 0);
  EXPECT_EQ(results[0].ulValid, 0u);
  ASSERT_EQ(results[1].ulValid, 1u);
  EXPECT_TRUE(Same(results[1].Mode, Mode(1024, 768, 32, 60)));
  EXPECT_EQ(results[1].ulController, 1u);
  EXPECT_EQ(results[1].ulDisplayMask, 1u << kCmdTableLcd);
  EXPECT_EQ(results[1].ulDisplayTypes, DAL_DISPLAY_LCD);
  // A staged mode the search cannot give leaves the record invalid but described.
  other.StagedMode = Mode(1600, 1200, 32, 60);
  vDALGetStagedControllerModes(inst, 0, masks, results, scratch, DAL_SEARCH_EXACT);
  EXPECT_EQ(results[1].ulValid, 0u);
  EXPECT_EQ(results[1].ulDisplayMask, 1u << kCmdTableLcd);
  // Without a staged selection nothing is searched: a view holding controllers reports them as they run.
  other.ulFlags = (other.ulFlags & ~DAL_VIEW_STAGED) | DAL_VIEW_CONTROLLERS_ASSIGNED;
  inst->aulViewControllers[1] = 0x2;
  inst->aControllers[1].CurrentMode = Mode(800, 600, 32, 60);
  inst->aControllers[1].ulDisplayMask = 1u << kCmdTableLcd;
  vDALGetStagedControllerModes(inst, 0, masks, results, scratch, 0);
  ASSERT_EQ(results[1].ulValid, 1u);
  EXPECT_TRUE(Same(results[1].Mode, Mode(800, 600, 32, 60)));
  EXPECT_EQ(results[0].ulValid, 0u);
}

TEST_F(DalCmdTable, LookupRequestRules) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 75), 0x7F}, {Mode(1024, 768, 8, 60), 0x7F},
                              {Mode(320, 200, 32, 60), 0x7F}});
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  ULONG flags = 0, index = 0;
  // A disabled view and a request missing from the table are refused.
  DAL_MODE request = Mode(1024, 768, 32, 75);
  EXPECT_FALSE(bDALCmdTableLookupRequest(inst, 1, &request, 0, &flags, &index));
  request = Mode(1024, 768, 32, 70);
  EXPECT_FALSE(bDALCmdTableLookupRequest(inst, 0, &request, 0, &flags, &index));
  EXPECT_EQ(index, IndexOf(Mode(1024, 768, 32, 75)) + 1);  // the insertion index
  // ... unless a same-size entry at the insertion index may stand for it.
  request = Mode(1024, 768, 8, 70);
  EXPECT_TRUE(bDALCmdTableLookupRequest(inst, 0, &request, 1, &flags, &index));
  EXPECT_EQ(index, IndexOf(Mode(1024, 768, 8, 60)));
  // A small request lowers the floor.
  flags = 0;
  request = Mode(320, 200, 32, 60);
  EXPECT_TRUE(bDALCmdTableLookupRequest(inst, 0, &request, 0, &flags, &index));
  EXPECT_TRUE(flags & DAL_SEARCH_LOW_FLOOR);
  // The boot's default mode must be asked for exactly, once.
  inst->aViews[0].ulDefaultModeValid = DAL_DEFAULT_MODE_PENDING;
  inst->aViews[0].DefaultMode = Mode(1024, 768, 32, 75);
  request = Mode(320, 200, 32, 60);
  EXPECT_FALSE(bDALCmdTableLookupRequest(inst, 0, &request, 0, &flags, &index));
  request = Mode(1024, 768, 32, 75);
  EXPECT_TRUE(bDALCmdTableLookupRequest(inst, 0, &request, 0, &flags, &index));
  EXPECT_EQ(inst->aViews[0].ulDefaultModeValid, DAL_DEFAULT_MODE_TAKEN);
  // 8 bits per pixel on the second view under the restriction.
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED;
  inst->aulViewControllers[1] = 0x2;
  vDALSetRule(inst, DALRULE_RESTRICT8BPPON2NDDRV, true);
  request = Mode(1024, 768, 8, 60);
  EXPECT_FALSE(bDALCmdTableLookupRequest(inst, 1, &request, 0, &flags, &index));
  EXPECT_TRUE(bDALCmdTableLookupRequest(inst, 0, &request, 0, &flags, &index));
}

TEST_F(DalCmdTable, CandidateWalks) {
  // The LCD is offered the 1280 x 1024 entries at 60 Hz only.
  const ULONG all = 0x7F, noLcd = 0x7F & ~(1u << kCmdTableLcd);
  DAL_INSTANCE* inst = Start({{Mode(1600, 1200, 32, 60), all},
                              {Mode(1280, 1024, 32, 85), noLcd},
                              {Mode(1280, 1024, 32, 75), noLcd},
                              {Mode(1280, 1024, 32, 60), all},
                              {Mode(1024, 768, 32, 75), all},
                              {Mode(1024, 768, 32, 60), all},
                              {Mode(800, 600, 32, 60), all},
                              {Mode(640, 480, 32, 60), all}});
  inst->Options.ulOptimumRefresh = 250;
  const ULONG floor[2] = {640, 480};
  DAL_MODE candidate{};
  ULONG index = 0;
  const ULONG lcd = 1u << kCmdTableLcd, crt = 1u << kCmdTableCrt;
  struct Case {
    ULONG mask;
    DAL_MODE request;
    BOOL larger, higher;
    BOOL ok;
    DAL_MODE expected;
  };
  const Case cases[] = {
      {crt, Mode(1280, 1024, 32, 75), FALSE, FALSE, TRUE, Mode(1280, 1024, 32, 75)},  // found, covers
      {lcd, Mode(1280, 1024, 32, 75), FALSE, FALSE, TRUE, Mode(1280, 1024, 32, 60)},  // same size, lower
      {crt, Mode(1280, 1024, 32, 70), FALSE, FALSE, FALSE, {}},                        // missing, not optimum
      {crt, Mode(1280, 1024, 32, 250), FALSE, FALSE, TRUE, Mode(1280, 1024, 32, 85)},  // optimum: the highest rate
      {lcd, Mode(1152, 864, 32, 250), FALSE, FALSE, TRUE, Mode(1024, 768, 32, 75)},  // the next size down
      {lcd, Mode(1152, 864, 32, 250), TRUE, FALSE, TRUE, Mode(1024, 768, 32, 75)},
  };
  for (const Case& c : cases) {
    candidate = DAL_MODE{};
    const BOOL ok = bDALCmdTableFirstCandidate(inst, 0, c.mask, &c.request, floor, 60, &candidate, &index, c.larger,
                                               c.higher);
    EXPECT_EQ(ok, c.ok) << c.request.ulWidth << "@" << c.request.ulRefreshRate;
    if (ok) {
      EXPECT_TRUE(Same(candidate, c.expected)) << candidate.ulWidth << "@" << candidate.ulRefreshRate;
    }
  }
  // Same size: the start is the 85 Hz entry; preferring higher rates keeps the first higher one met.
  EXPECT_TRUE(bDALCmdTableSameSizeCandidate(inst, 0, crt, 60, IndexOf(Mode(1280, 1024, 32, 85)), &index, FALSE));
  EXPECT_EQ(index, IndexOf(Mode(1280, 1024, 32, 85)));
  EXPECT_FALSE(bDALCmdTableSameSizeCandidate(inst, 0, lcd, 75, IndexOf(Mode(1280, 1024, 32, 85)), &index, FALSE));
  // Fallback: from 1024 x 768 at 60 Hz, preferring larger walks back to 1280 x 1024 at 60 Hz.
  const ULONG start = IndexOf(Mode(1024, 768, 32, 60));
  EXPECT_TRUE(bDALCmdTableFallbackCandidate(inst, 0, lcd, floor, start, &index, 60, TRUE));
  EXPECT_EQ(index, start);  // the start itself is at least as large
  EXPECT_TRUE(bDALCmdTableFallbackCandidate(inst, 0, lcd, floor, start + 1, &index, 60, FALSE));
  EXPECT_EQ(index, IndexOf(Mode(800, 600, 32, 60)));
  // Below the floor in both directions: refused; no entry at the key: refused at the table's end.
  const ULONG high[2] = {1024, 700};
  EXPECT_FALSE(bDALCmdTableFallbackCandidate(inst, 0, lcd, high, start + 1, &index, 60, FALSE));
  EXPECT_FALSE(bDALCmdTableFallbackCandidate(inst, 0, lcd, floor, start, &index, 85, FALSE));
  EXPECT_EQ(index, inst->ulModeCount);
}

TEST_F(DalCmdTable, RequestedModesFloorAndCandidateRecord) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  inst->aControllers[0].ulDisplayMask = 1u << kCmdTableCrt;
  inst->aControllers[1].ulDisplayMask = 1u << kCmdTableLcd;
  inst->aControllers[1].ulFlags |= DAL_CONTROLLER_ACTIVE;
  inst->aControllers[1].CurrentMode = Mode(800, 600, 32, 60);
  vDALSetRule(inst, DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO, true);
  DAL_MODE request = Mode(1024, 768, 32, 85, DALMODE_REQUEST_OPTIMUM_REFRESH);
  ULONG masks[2], types[2];
  DAL_MODE requested[2];
  vDALCmdTableRequestedModes(inst, &request, masks, types, 0x1, requested);
  EXPECT_EQ(requested[0].ulRefreshRate, 60u);  // a CRT without a parsed EDID gets 60 Hz
  EXPECT_TRUE(Same(requested[1], Mode(800, 600, 32, 60)));  // active, outside the mask: as it runs
  EXPECT_EQ(masks[1], 1u << kCmdTableLcd);
  EXPECT_EQ(types[1], DAL_DISPLAY_LCD);
  inst->aControllers[1].ulFlags &= ~DAL_CONTROLLER_ACTIVE;
  vDALCmdTableRequestedModes(inst, &request, masks, types, 0x1, requested);
  EXPECT_EQ(masks[1], 0u);
  EXPECT_EQ(requested[1].ulWidth, 0u);

  ULONG minimum[2], floor[2];
  const ULONG none[2] = {0, 1u << kCmdTableLcd};
  EXPECT_FALSE(bDALCmdTableFloor(inst, requested, 0x1, none, minimum, floor, 0));
  EXPECT_TRUE(bDALCmdTableFloor(inst, requested, 0x1, masks, minimum, floor, DAL_SEARCH_LOW_FLOOR));
  EXPECT_EQ(floor[0], 320u);
  EXPECT_EQ(floor[1], 200u);
  EXPECT_EQ(minimum[0], 60u);

  // A candidate of the display's own timing: a TV is class 2 when one is registered.
  DAL_TIMING_CANDIDATE record{};
  DAL_MODE shown{};
  const DAL_MODE m = Mode(800, 600, 32, 60);
  vDALBuildTimingCandidate(inst, DAL_DISPLAY_TV, 5, &m, &shown, &record, TRUE);
  EXPECT_EQ(record.ulDisplayClass, 2u);
  EXPECT_EQ(record.ulLevel, 5u);
  EXPECT_TRUE(Same(record.ShownMode, m));  // an empty shown mode becomes the candidate
  EXPECT_EQ(record.ulActiveWidth, 800u);
  vDALBuildTimingCandidate(inst, DAL_DISPLAY_DFP, 5, &m, &shown, &record, TRUE);
  EXPECT_EQ(record.ulDisplayClass, 1u);

  // The programming block: an empty candidate adds nothing; controller 1's slot and mark otherwise.
  inst->aControllers[0].pInterface->ulCapsH &= ~GCO_H_CLOCK_INFO;
  DAL_CMD_PROGRAMMING_BLOCK block{};
  DAL_TIMING_CANDIDATE empty{};
  vDALAddCandidateToBlock(inst, 1, DAL_DISPLAY_LCD, &empty, &block, 0);
  EXPECT_EQ(block.ulFlags, 0u);
  vDALAddCandidateToBlock(inst, 1, DAL_DISPLAY_LCD, &record, &block, 0);
  EXPECT_EQ(block.ulFlags, DAL_BLOCK_CONTROLLER1 | DAL_BLOCK_MARKED);
  EXPECT_EQ(block.aulDisplayTypes[1], DAL_DISPLAY_LCD);
  EXPECT_EQ(block.aCandidates[1].ulCandidateWidth, 800u);
  EXPECT_EQ(block.aulClockRecords[1][0], 0u);
}

TEST_F(DalCmdTable, ControllerAdjustsACandidate) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  DAL_TIMING_CANDIDATE record{};
  record.ulCandidateWidth = 1024;
  record.ulCandidateHeight = 768;
  const DAL_TIMING_OPTIONS options{0x10, 1, 3};
  // Without the slot the candidate stands.
  EXPECT_TRUE(bDALAdjustCandidateByController(inst, 0, DAL_DISPLAY_TV, &record, &options, 2));
  EXPECT_TRUE(CallsTo("Reserved452").empty());
  inst->aControllers[0].pInterface->ulCapsP |= GCO_P_RESERVED452;
  ULONG answer = 0;
  K().controller.candidate_adjust = [&](ULONG, ULONG, const UCHAR*, PULONG out, ULONG, ULONG) {
    out[0] = 960;
    out[1] = 720;
    return answer;
  };
  EXPECT_FALSE(bDALAdjustCandidateByController(inst, 0, DAL_DISPLAY_TV, &record, &options, 2));
  EXPECT_EQ(record.ulCandidateWidth, 1024u);  // a refusal changes nothing
  answer = 1;
  EXPECT_TRUE(bDALAdjustCandidateByController(inst, 0, DAL_DISPLAY_TV, &record, &options, 2));
  EXPECT_EQ(record.ulCandidateWidth, 960u);
  EXPECT_EQ(record.ulCandidateHeight, 720u);
  const auto calls = CallsTo("Reserved452");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args.at(3), 0x10u);
  EXPECT_EQ(calls.back().args.at(4), 2u);
}

}  // namespace
