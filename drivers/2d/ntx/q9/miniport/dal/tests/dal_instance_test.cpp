// The layer's instance: memory hand-over, bring-up with scripted objects, views, the display-state
// refresh, the miniport's queries, events, bandwidth values and log messages.
#include <gtest/gtest.h>

#include <cstring>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

class DalInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  // Bit n of the mask is display n in registration order, not a type bit: 0x1 the CRT, 0x2 its
  // second-DAC sibling, 0x4 the LCD, 0x8 the TV. The default 0xF connects all four. A failed
  // bring-up is reported, but the function still goes on to return inst().
  DAL_INSTANCE* Init(ULONG connected = 0xF) {
    K().connected = connected;
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  std::vector<ULONG> EventCodes() {
    std::vector<ULONG> codes;
    for (const auto& e : K().events) codes.push_back(e.ulEvent);
    return codes;
  }
  // Constructed with the fixture, so before SetUp runs. Bring-up waits for Init, which gives a
  // test the chance to script the kit or edit the memory table first.
  Layer layer;
};

TEST_F(DalInstance, MemoryRequirementsListElevenBlocksAndTheTotal) {
  DAL_MEMORY_TABLE table{};
  table.ulSize = DAL_MEMORY_TABLE_SIZE;
  ULONG size = 0;
  // The return value is the instance size plus all the blocks: 50600 + 2 x 9216 + 7 x 2048 + 5120
  // + 23040 = 111528. Changing any block size means changing this total as well.
  EXPECT_EQ(ulDALGetMemoryRequirements(&size, &table), 111528u);
  EXPECT_EQ(size, 50600u);
  EXPECT_EQ(table.ulCount, DAL_MEMORY_BLOCKS);
  // The order of the rows is part of the contract, because the layer finds its memory by row
  // number. Rows 2 to 8, the seven of 2048 bytes, are the private areas of displays 0 to 6.
  const ULONG expected[DAL_MEMORY_BLOCKS] = {9216, 9216, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 5120, 23040};
  for (ULONG r = 0; r < DAL_MEMORY_BLOCKS; ++r) {
    EXPECT_EQ(table.aEntries[r].ulSize, expected[r]) << r;
    EXPECT_EQ(table.aEntries[r].ulFlags, r == DAL_ROW_MODE_TABLE ? DAL_MEMORY_ROW_MODE_TABLE : 0u) << r;
  }
  // A table of another size is not written.
  DAL_MEMORY_TABLE odd{};
  odd.ulSize = 140;
  // Back to 0 so that the check below shows the refused call left the size alone; the 50600 from
  // the first call would fail it.
  size = 0;
  EXPECT_EQ(ulDALGetMemoryRequirements(&size, &odd), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(odd.ulCount, 0u);
  EXPECT_EQ(ulDALGetMemoryRequirements(nullptr, &table), 0u);
  EXPECT_EQ(ulDALQueryDefault(), 1u);
}

TEST_F(DalInstance, BringUpRegistersControllersDisplaysAndSiblings) {
  // Marks controller 1 as running when it registers, which is what brings about the single
  // UpdateBiosState call checked at the end.
  K().controller.running[1] = 1;
  DAL_INSTANCE* inst = Init(0xD);  // CRT, LCD and TV connected
  EXPECT_EQ(inst->ulSize, 50600u);
  EXPECT_STREQ(inst->pszBanner, "[ZEL LIB=DAL.LIB,97.2]");
  EXPECT_EQ(inst->pvMiniport, MiniportHandle());
  EXPECT_EQ(inst->ulControllerCount, 2u);
  EXPECT_EQ(inst->aControllers[0].pInterface, inst->aControllers[1].pInterface);  // one object, two controllers
  EXPECT_EQ(inst->aControllers[1].ulIndex, 1u);
  ASSERT_EQ(inst->ulDisplayCount, 4u);
  // Three scripted objects give four displays: the CRT object's sibling registers directly after
  // it, which moves the LCD to index 2 and the TV to index 3. The display masks in the other tests
  // count on this order.
  const ULONG types[] = {DAL_DISPLAY_CRT, DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_LCD, DAL_DISPLAY_TV};
  for (ULONG i = 0; i < 4; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    EXPECT_EQ(d.ulIndex, i);
    EXPECT_EQ(d.pInterface->ulDisplayType, types[i]);
    EXPECT_EQ(d.pInterface->ulSize, GDO_INTERFACE_SIZE);
    EXPECT_EQ(d.pInterface->pvOwner, inst);
    EXPECT_EQ(d.pInterface->pfnService, &ulDALObjectService);
    // Each display owns one row of the caller's memory table as private memory, found by adding
    // its index to DAL_ROW_DISPLAY0.
    EXPECT_EQ(d.pvPrivate, layer.table().aEntries[DAL_ROW_DISPLAY0 + i].pvMemory);
    // Registration gives no display to a controller; that happens when a view is enabled and a
    // mode is set.
    EXPECT_EQ(d.lController, DAL_NO_CONTROLLER);
    EXPECT_EQ(d.ulPowerState, 1u);
    EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_RELOAD_GEOMETRY);
  }
  EXPECT_EQ(inst->aDisplays[2].aulRefresh[1], 60u);  // the LCD's preferred refresh
  // Records are handed out from the pool in registration order.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(inst->aControllers[0].pInterface), inst->aucPool);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(inst->aDisplays[0].pInterface), inst->aucPool + GCO_INTERFACE_SIZE);
  // The cursor stands right behind the last record handed out, here one controller record and four
  // display records. The two controllers share one record, so it counts once.
  EXPECT_EQ(inst->pPoolCursor, inst->aucPool + GCO_INTERFACE_SIZE + 4 * GDO_INTERFACE_SIZE);
  // A mask of type bits, unlike the two index masks that follow. All four types together give
  // 0x17.
  EXPECT_EQ(inst->ulDisplayTypes, 0x17u);
  EXPECT_EQ(inst->ulConnected, 0xDu);
  EXPECT_EQ(inst->ulBoot, 0xDu);  // no display lit at boot and no boot mapping: the connected ones
  // Exclusion masks narrowed to the other exclusive displays' types.
  EXPECT_EQ(inst->aDisplays[1].pInterface->ulExclusionMask, DAL_DISPLAY_TV);
  // The exclusion works both ways: the second-DAC CRT names the TV and the TV names the second-DAC
  // CRT. The plain CRT excludes nothing, so its mask ends up empty.
  EXPECT_EQ(inst->aDisplays[3].pInterface->ulExclusionMask, DAL_DISPLAY_CRT2NDDAC);
  EXPECT_EQ(inst->aDisplays[0].pInterface->ulExclusionMask, 0u);
  // Ready, no view enabled, controllers no longer marked running.
  EXPECT_EQ(inst->ulStateFlags & DAL_STATE_STARTING, DAL_STATE_STARTING);
  EXPECT_EQ(inst->ulAdapterPowerState, 1u);
  EXPECT_EQ(inst->ulDisplayPowerState, 1u);
  EXPECT_EQ(inst->ulEnabledViews, 0u);
  EXPECT_EQ(inst->ulBandwidthCheck, 1u);
  EXPECT_EQ(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE, 0u);
  // 64 MB, the whole amount, since no view has taken a share yet.
  EXPECT_EQ(inst->ulFrameBufferAvailable, 64u << 20);
  // The controller running at registration gets the BIOS-state report with the connected types.
  auto bios = CallsTo("UpdateBiosState");
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0].args[3], 2u);
  // Type bits again: the four types make 0x17, and the second-DAC CRT, which 0xD leaves
  // unconnected, accounts for the missing 0x10.
  EXPECT_EQ(bios[0].args[4], 0x7u);
  EXPECT_EQ(bios[0].args[5], 0u);
  EXPECT_EQ(CallsTo("EnableSibling").size(), 1u);  // the sibling announces no further one
}

TEST_F(DalInstance, BootDisplaysFromObjectsAndFromTheBootMapping) {
  // The kit's list holds scripted objects only, so the LCD is entry 1 here but display 2 in the
  // instance, where the CRT's sibling takes index 1. Hence the boot mask 0x4.
  K().displays[1].active_at_start = 1;  // the LCD is lit
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->ulBoot, 0x4u);
  // Lit at boot counts for the first detection only: the display loses its active flag there.
  EXPECT_FALSE(inst->aDisplays[2].ulFlags & DAL_DISPLAY_F_ACTIVE);
  EXPECT_EQ(inst->aDisplays[2].pInterface->ulActiveAtStart, 0u);

  Reset();
  UseCrtLcdTv();
  K().controller.bios_info_result = 1;
  // The BIOS answers with type bits, the first for the primary and the second for the secondary
  // boot display. The layer turns them into index masks: the TV is display 3, so 0x8, and the CRT
  // is display 0, so 0x1.
  K().controller.bios_info[0] = DAL_DISPLAY_TV;
  K().controller.bios_info[1] = DAL_DISPLAY_CRT;
  Layer second;
  K().connected = 0xF;
  ASSERT_TRUE(second.Initialize());
  EXPECT_EQ(second.inst()->ulBoot, 0x8u);
  EXPECT_EQ(second.inst()->ulSecondaryBoot, 0x1u);
  auto asked = CallsTo("GetSystemBiosInfo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[1], 0x17u);  // types of the connected displays

  Reset();
  UseCrtLcdTv();
  K().controller.bios_info_result = 1;
  // With this rule set the layer must not ask the BIOS at all, even though the kit has an answer
  // ready.
  SetDword("DALRULE_OEMBOOTDEVICEMAPPING", 1);
  Layer third;
  ASSERT_TRUE(third.Initialize());
  EXPECT_TRUE(CallsTo("GetSystemBiosInfo").empty());
}

TEST_F(DalInstance, AnLcdBelowSixtyHertzKeepsCrtAndLcdApart) {
  // No registry value is scripted here, so the rule checked below can be set only by bring-up
  // itself, on seeing a panel whose preferred refresh is 50.
  K().displays[1].preferred_refresh = 50;
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(bDALRule(inst, DALRULE_NOCRTANDLCDONSAMECONTROLLER));
}

TEST_F(DalInstance, InitializationFailsWithoutAnyPartialSuccess) {
  struct Case {
    const char* what;
    std::function<void(Layer&)> setup;
    // True when the failure comes at or after the controller object's Enable. False means the
    // input was refused before any object was touched.
    bool controller_asked;
    // Expected Release calls on the controller object. It is 1 only where the controllers
    // registered and a later step failed; a controller object that refuses, or reports no
    // controllers, is not released.
    unsigned releases;
  };
  const Case cases[] = {
      {"empty display list", [](Layer&) { K().displays.clear(); }, false, 0},
      {"no display list", [](Layer&) { K().no_display_list = true; }, false, 0},
      {"no controller list", [](Layer&) { K().no_controller_list = true; }, false, 0},
      {"frame buffer of 0", [](Layer&) { K().adapter.ulFrameBufferLength = 0; }, false, 0},
      {"controller refuses", [](Layer&) { K().controller.enable_result = FALSE; }, true, 0},
      {"controller with no controller", [](Layer&) { K().controller.controllers = 0; }, true, 0},
      {"no display registers",
       [](Layer&) {
         // Every display object refuses, so bring-up fails with the controller object already
         // enabled. That object has to be released exactly once.
         for (auto& d : K().displays) d.enable_result = FALSE;
       },
       true, 1},
      {"display of no type", [](Layer&) { K().displays = {MakeDisplay("NONE", 0)}; }, true, 1},
      {"table of another size", [](Layer& l) { l.table().ulSize -= 8; }, false, 0},
      {"table with a row missing", [](Layer& l) { l.table().aEntries[4].pvMemory = nullptr; }, false, 0},
      {"table with a row too small", [](Layer& l) { l.table().aEntries[9].ulSize = 4096; }, false, 0},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    Layer l;
    // Runs between building the Layer and Initialize, because some cases spoil the layer's own
    // memory table and others only the kit.
    c.setup(l);
    EXPECT_FALSE(l.Initialize()) << c.what;
    // Tells an early refusal from a late one: a bad table, a missing list or a zero frame buffer
    // must be found before the controller object is enabled.
    EXPECT_EQ(!CallsTo("Enable", "KITGCO").empty(), c.controller_asked) << c.what;
    EXPECT_EQ(CallsTo("Release", "KITGCO").size(), c.releases) << c.what;
  }
}

TEST_F(DalInstance, SiblingsStopAtTheSeventhDisplay) {
  FakeDisplay endless = MakeDisplay("LOOP", DAL_DISPLAY_CRT);
  // Each sibling announces another one, so only the layer's own limit can end the chain.
  endless.endless_siblings = true;
  K().displays = {endless, MakeDisplay("LATE", DAL_DISPLAY_LCD)};
  DAL_INSTANCE* inst = Init(0x7F);
  EXPECT_EQ(inst->ulDisplayCount, DAL_MAX_DISPLAYS);
  // One object and six siblings fill the seven places. The limit must also stop the walk over the
  // object list, so the LATE object is not even asked to enable.
  EXPECT_EQ(CallsTo("EnableSibling").size(), 6u);
  EXPECT_TRUE(CallsTo("Enable", "LATE").empty());
  EXPECT_EQ(inst->pPoolCursor, inst->aucPool + GCO_INTERFACE_SIZE + 7 * GDO_INTERFACE_SIZE);
  // The seventh display takes row 8, the last display row (2 + 6). An eighth would run into the
  // memory of row 9.
  EXPECT_EQ(inst->aDisplays[6].pvPrivate, layer.table().aEntries[8].pvMemory);
}

TEST_F(DalInstance, ARefusedOrEmptyObjectLeavesItsRecordForTheNext) {
  // Placed ahead of the CRT so that a record wasted on a refused object would show up as a shifted
  // address below.
  K().displays.insert(K().displays.begin(), MakeDisplay("EMPTY", 0));
  // A type word with a bit beside its display type (an LCD variant) is no display of one known type.
  K().displays.insert(K().displays.begin() + 1, MakeDisplay("PANEL", DAL_DISPLAY_LCD | 0x10000000));
  K().controller.controllers = 3;  // more controllers than the instance holds
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->ulControllerCount, 2u);
  ASSERT_EQ(inst->ulDisplayCount, 4u);
  // Neither refused object moved the pool cursor: the CRT's record still lies directly behind the
  // controller record.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(inst->aDisplays[0].pInterface), inst->aucPool + GCO_INTERFACE_SIZE);
  // Wrapping one side in std::string makes this compare the text and not the two pointers.
  EXPECT_EQ(inst->aDisplays[0].pInterface->pszName, std::string("KITCRT"));
}

TEST_F(DalInstance, RulesRemoveSizeAndPositionAdjustments) {
  struct Case {
    const char* rule;
    // What remains of the scripted 0xF1. The size rule clears 0xC0, leaving 0x31; the position
    // rule clears 0x30, leaving 0xC1.
    ULONG caps_left;
    bool size_slots, position_slots;
  };
  const Case cases[] = {
      {nullptr, 0xF1, true, true},
      {"DALRULE_DISABLESIZEADJUSTMENT", 0x31, false, true},
      {"DALRULE_DISABLEPOSITIONADJUSTMENT", 0xC1, true, false},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().displays[0].caps_a = 0xF1;
    // The first case has no rule name and sets nothing, which gives the baseline with every
    // capability and slot in place.
    if (c.rule) SetDword(c.rule, 1);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    for (ULONG i = 0; i < 2; ++i) {  // the object and its sibling
      const GDO_INTERFACE* rec = l.inst()->aDisplays[i].pInterface;
      // The sibling reports no capability bits in any case, but its function slots must follow the
      // rule just like the object's own. A capability bit and its slots have to disappear
      // together, or a caller could go through an empty slot.
      EXPECT_EQ(rec->ulCapsA, i == 0 ? c.caps_left : 0u) << (c.rule ? c.rule : "none");
      EXPECT_EQ(rec->GetSizeRange != nullptr, c.size_slots);
      EXPECT_EQ(rec->SetSize != nullptr, c.size_slots);
      EXPECT_EQ(rec->GetPositionRange != nullptr, c.position_slots);
      EXPECT_EQ(rec->SetPosition != nullptr, c.position_slots);
    }
  }
}

TEST_F(DalInstance, TheI2cLayerStartsInRowNineWhenTheEngineSlotIsFilled) {
  // Fills the controller object's engine slot; the engines and lines scripted next are what the
  // layer then takes in.
  K().controller.i2c_engine = true;
  K().engine.engines = {{1, 0, 0x3, 256}, {2, 1, 0x2, 15}};
  K().engine.lines = {{0x100, 1, nullptr}, {2, 3, nullptr}};
  DAL_INSTANCE* inst = Init();
  // The engine object got the private area's size; the layer knows its engines and lines.
  auto enabled = CallsTo("Enable", "i2c");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].args[0], DAL_I2C_PRIVATE_SIZE);
  EXPECT_EQ(inst->pvI2cBlock, layer.table().aEntries[DAL_ROW_I2C].pvMemory);
  EXPECT_EQ(inst->ClockReference.pfnClockInfo, &ulDALGetClockInfo);
  EXPECT_EQ(inst->ClockReference.pvInstance, inst);
  const auto* i2c = static_cast<const DAL_I2C_LAYER*>(inst->pvI2cBlock);
  EXPECT_EQ(i2c->ulEngineCount, 2u);
  EXPECT_EQ(i2c->ulLineCount, 2u);
  EXPECT_EQ(i2c->aLines[0].ulEngineMask, 0x1u);
  EXPECT_EQ(i2c->aLines[1].ulEngineMask, 0x3u);

  // An engine object that refuses leaves the layer without lines.
  Reset();
  UseCrtLcdTv();
  K().controller.i2c_engine = true;
  // The refusal is not fatal. Initialize still succeeds and the block pointer is still set, so
  // users of the layer have to go by its line count and not by a null pointer.
  K().engine.enable = FALSE;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  const auto* none = static_cast<const DAL_I2C_LAYER*>(l.inst()->pvI2cBlock);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->ulLineCount, 0u);
}

// ---- views ----

TEST_F(DalInstance, EnablingViewZeroGivesItTheFirstConnectedDisplay) {
  // Calling back from inside the event shows that the view's controllers and displays are already
  // in place when the event is sent. If the event went out earlier, the sink would see an empty
  // mask.
  K().on_event = [&](const DAL_EVENT_RECORD& e) {
    // The sink calls back into the layer, as the miniport does for its display map.
    if (e.ulEvent == DALEVENT_VIEW_ENABLE) K().calls.push_back({"sink", "ViewDisplays", {ulDALGetViewDisplays(layer.raw(), e.ulView)}});
  };
  // 256 entries of 16 bits, low byte first: bytes 2i and 2i + 1 hold i and 0x12, so entry 7 reads
  // as 0x1207.
  std::vector<UCHAR> channel(512);
  for (ULONG i = 0; i < 256; ++i) channel[2 * i] = static_cast<UCHAR>(i), channel[2 * i + 1] = 0x12;
  for (const char* colour : {"Red", "Green", "Blue"}) SetBytes(std::string("DALDriverGammaData_Index0") + colour, channel);
  DAL_INSTANCE* inst = Init(0xC);  // LCD and TV
  EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  EXPECT_EQ(inst->ulEnabledViews, 1u);
  // Bit n stands for controller n, so 0x1 is controller 0. The controller's display mask below is
  // 0x4 because the LCD, display 2, is the lowest bit set in 0xC.
  EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0x4u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayTypes, DAL_DISPLAY_LCD);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ASSIGNED);
  ASSERT_EQ(K().events.size(), 1u);
  EXPECT_EQ(K().events[0].ulSize, 68u);
  EXPECT_EQ(K().events[0].ulEvent, DALEVENT_VIEW_ENABLE);
  EXPECT_EQ(K().events[0].ulView, 0u);
  auto sink = CallsTo("ViewDisplays", "sink");
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].args[0], 0x4u);
  // The view's ramps were read: its normal ramp from the registry, the 3D ramp (absent) left as it was.
  EXPECT_EQ(inst->aViews[0].ausGamma[4 * 7 + 2], 0x1207u);
  // Four words make up one ramp entry, so this is the third word of entry 7. An untouched ramp is
  // linear: 7 x 257 = 0x0707.
  EXPECT_EQ(inst->aViews[0].ausGamma3D[4 * 7 + 2], 7u * 257u);
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_GAMMA_3D_READ);
  // Enabling the view leads to exactly one new evaluation of the selection.
  EXPECT_EQ(CallsTo("ReevaluateSelection").size(), 1u);
  // The persisted connection state was missing: both values are written now.
  ULONG value = 0;
  EXPECT_TRUE(GetDword("DALLastSelected", &value));
  EXPECT_TRUE(GetDword("DALLastConnected", &value));
  EXPECT_EQ(value, 0xCu);
  // Again: nothing to do and no event.
  EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  EXPECT_EQ(K().events.size(), 1u);
}

TEST_F(DalInstance, BadViewIndexesAnswerFive) {
  // The number of valid views follows the number of controllers: with a single controller, index 1
  // is already out of range, just like 7. A null instance gets the same answer rather than a
  // crash.
  K().controller.controllers = 1;
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_BAD_VIEW);
  EXPECT_EQ(ulDALEnableView(inst, 7), DAL_ENABLE_BAD_VIEW);
  EXPECT_EQ(ulDALEnableView(nullptr, 0), DAL_ENABLE_BAD_VIEW);
  EXPECT_TRUE(K().events.empty());
  EXPECT_EQ(inst->ulEnabledViews, 0u);
}

TEST_F(DalInstance, TheSecondViewGetsTheFreeControllerAndAStartingMode) {
  K().controller.h |= GCO_H_SET_EVENT;
  // Both controllers list the modes; the displays give timings for every mode.
  for (auto& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)};
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  DAL_INSTANCE* inst = Init(0x5);  // CRT and LCD
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE;  // as a mode set leaves it
  // View 0 runs at 1024 x 768 in 32 bits. The starting mode of view 1 does not follow it: 640 x
  // 480 is chosen even though both controllers list the larger mode.
  inst->aControllers[0].CurrentMode = DAL_MODE{0, 1024, 768, 32, 60};
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  EXPECT_EQ(inst->aulViewControllers[1], 0x2u);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0x4u);
  const DAL_MODE& d = inst->aViews[1].DefaultMode;
  EXPECT_EQ(inst->aViews[1].ulDefaultModeValid, 1u);
  EXPECT_EQ(d.ulWidth, 640u);
  EXPECT_EQ(d.ulHeight, 480u);
  // The lists name 640 x 480 at 32 bits only, yet the view starts at 8. The depth table in the
  // next test covers this.
  EXPECT_EQ(d.ulBitsPerPixel, 8u);
  EXPECT_EQ(d.ulRefreshRate, 60u);
  auto set = CallsTo("SetEvent");
  ASSERT_EQ(set.size(), 1u);
  // The first argument is compared with itself, which leaves it open and pins only the other
  // three: 0, 3 and 0. The test for leaving a view expects 4 in the place of this 3.
  EXPECT_EQ(set[0].args, (std::vector<ULONG_PTR>{set[0].args[0], 0, 3, 0}));
  // Every controller is held now: a third enable has nothing to do.
  EXPECT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
}

TEST_F(DalInstance, StartingModeDepthSearch) {
  struct Case {
    ULONG accepted;  // the one depth of 640 x 480 the controllers list (0: none)
    // Sets the rule that keeps 8 bits per pixel off the second view.
    bool no8;
    ULONG answer;
    // The depth stored in the view, which need not be the one listed. Without the rule it is 8
    // even if only 16 or 32 is listed. With the rule, a list with 16 gives 16, and a list with
    // nothing but 8 gives no mode.
    ULONG default_depth;
  };
  const Case cases[] = {
      {32, false, DAL_ENABLE_OK, 8}, {16, false, DAL_ENABLE_OK, 8},      {16, true, DAL_ENABLE_OK, 16},
      {8, false, DAL_ENABLE_OK, 8},  {8, true, DAL_ENABLE_NO_MODE, 0}, {0, false, DAL_ENABLE_NO_MODE, 0},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    if (c.no8) SetDword("DALRULE_RESTRICT8BPPON2NDDRV", 1);
    if (c.accepted)
      for (auto& modes : K().controller.enum_modes) modes = {Mode(640, 480, c.accepted, 60)};
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().connected = 0x5;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    // View 0 is enabled in every case, even with no 640 x 480 listed, so a refusal further down
    // can come only from the second view's search.
    ASSERT_EQ(ulDALEnableView(l.inst(), 0), DAL_ENABLE_OK);
    K().calls.clear();
    EXPECT_EQ(ulDALEnableView(l.inst(), 1), c.answer) << c.accepted;
    const DAL_INSTANCE* inst = l.inst();
    if (c.answer == DAL_ENABLE_OK) {
      EXPECT_EQ(inst->aViews[1].DefaultMode.ulBitsPerPixel, c.default_depth);
    } else {
      // The controller and display were chosen before the search failed, so a refusal has to undo
      // them: no enabled bit, no controller, no display mask and no valid default mode may stay
      // behind.
      EXPECT_EQ(inst->ulEnabledViews, 1u);
      EXPECT_EQ(inst->aViews[1].ulFlags & DAL_VIEW_ENABLED, 0u);
      EXPECT_EQ(inst->aulViewControllers[1], 0u);
      EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u);
      EXPECT_EQ(inst->aViews[1].ulDefaultModeValid, 0u);
    }
  }
}

// View 0 shows a clone on both controllers; the selection for view 1 takes controller 1 and its display
// from it, and then no starting mode is accepted. The refused enable gives the controller back: view 0
// holds both again, and controller 1 is not left marked as held by a view that does not hold it, which
// made every later enable answer "no free controller".
TEST_F(DalInstance, ARefusedSecondViewGivesBackWhatItsSelectionTook) {
  UseCrtLcdTv();
  for (auto& modes : K().controller.enum_modes) modes = {Mode(800, 600, 32, 60)};  // no 640 x 480
  K().connected = 0x5;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  DAL_INSTANCE* inst = l.inst();
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  // Builds the clone by hand: controllers 0 and 1 both belong to view 0 (0x1 | 0x2 = 0x3), with
  // the CRT on the first and the LCD on the second.
  inst->aulViewControllers[0] = 0x3;
  inst->aControllers[0].ulDisplayMask = 0x1, inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_CRT;
  inst->aControllers[1].ulDisplayMask = 0x4;
  for (ULONG c = 0; c < 2; ++c) inst->aControllers[c].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  // Plays a selection map that moves controller 1 from view 0 to view 1. It changes the controller
  // masks of both views, so undoing only the refused view's half would not be enough.
  K().seams.select_from_map = [](DAL_INSTANCE* in, ULONG view) {
    if (view != 1) return FALSE;
    in->aulViewControllers[0] = 0x1;
    in->aulViewControllers[1] = 0x2;
    return TRUE;
  };
  EXPECT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_NO_MODE);
  EXPECT_EQ(inst->ulEnabledViews, 1u);
  // The other view's mask must come back too, from the 0x1 that the selection left to 0x3.
  EXPECT_EQ(inst->aulViewControllers[0], 0x3u);
  EXPECT_EQ(inst->aulViewControllers[1], 0u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0x1u);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0x4u);
  for (ULONG c = 0; c < 2; ++c) EXPECT_TRUE(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ASSIGNED) << c;
}

TEST_F(DalInstance, FallbackAnswersForTheSecondView) {
  struct Case {
    const char* what;
    ULONG connected;
    // Script for the question whether a controller can drive a set of types; the arguments are the
    // controller and the type bits.
    std::function<BOOL(ULONG, ULONG)> can_drive;
    ULONG answer;
    // The default lets the first three cases leave the field out; only the last one switches the
    // rules off.
    BOOL rules = TRUE;  // the selection rules stand
  };
  // Builds a script that says no only when all the given types are asked for together. Either type
  // alone still passes, so the displays work singly and just the combination fails.
  auto refuse = [](ULONG types) { return [types](ULONG, ULONG t) { return (t & types) == types ? FALSE : TRUE; }; };
  const Case cases[] = {
      {"one connected display", 0x1, [](ULONG, ULONG) { return TRUE; }, DAL_ENABLE_TOO_FEW_DISPLAYS},
      {"TV with the second-DAC CRT", 0xA, refuse(DAL_DISPLAY_TV | DAL_DISPLAY_CRT2NDDAC), DAL_ENABLE_NO_DISPLAY},
      {"LCD with the CRT", 0x5, refuse(DAL_DISPLAY_LCD | DAL_DISPLAY_CRT), DAL_ENABLE_TYPE_CONFLICT},
      // Without the rules the question has no answer: no conflict is claimed, no display was given.
      {"no selection rules", 0x5, [](ULONG c, ULONG) { return c == 0 ? TRUE : FALSE; }, DAL_ENABLE_NO_DISPLAY, FALSE},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().connected = c.connected;
    K().seams.can_drive = c.can_drive;
    K().seams.selection_rules = c.rules;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    ASSERT_EQ(ulDALEnableView(l.inst(), 0), DAL_ENABLE_OK) << c.what;
    // Drops the event of view 0's enable, so the check for no events covers the refused call
    // alone.
    K().events.clear();
    EXPECT_EQ(ulDALEnableView(l.inst(), 1), c.answer) << c.what;
    EXPECT_EQ(l.inst()->ulEnabledViews, 1u) << c.what;
    EXPECT_EQ(l.inst()->aulViewControllers[1], 0u) << c.what;
    EXPECT_TRUE(K().events.empty()) << c.what;
  }
}

TEST_F(DalInstance, EnableChecksRefuseByRule) {
  struct Case {
    const char* what;
    std::function<void(DAL_INSTANCE*)> setup;
    ULONG view;
    ULONG answer;
  };
  const Case cases[] = {
      {"overlay allocated",
       [](DAL_INSTANCE* inst) {
         vDALSetRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED, true);
         // The overlay sits on controller 1 while view 0 is being enabled: an overlay on either
         // controller is enough to refuse.
         inst->aControllers[1].ulOverlayState = DAL_OVERLAY_ALLOCATED;
       },
       0, DAL_ENABLE_OVERLAY},
      {"LCD forced on the primary",
       [](DAL_INSTANCE* inst) {
         vDALSetRule(inst, DALRULE_ForceLCDOnPrimaryInExtDesktop, true);
         // Display 2, the LCD, is the boot display and is connected by the 0x5 below. Since view 0
         // shows the CRT, enabling view 1 would leave the LCD off the primary.
         inst->ulBoot = 0x4;
         inst->ulEnabledViews = 1;  // view 0 holds controller 0 with the CRT
         inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
         inst->aulViewControllers[0] = 1;
         inst->aControllers[0].ulDisplayMask = 1;
       },
       1, DAL_ENABLE_LCD_ON_PRIMARY},
      {"two active displays",
       [](DAL_INSTANCE* inst) {
         vDALSetRule(inst, DALRULE_RESTRICT2ACTIVEDISPLAYS, true);
         inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE;
         // One active controller already drives two display types, which uses up the limit of this
         // rule before view 0 asks for a display.
         inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_CRT | DAL_DISPLAY_LCD;
       },
       0, DAL_ENABLE_NO_DISPLAY},
      {"controllers held by a mode set",
       [](DAL_INSTANCE* inst) {
         // Both controllers are marked as assigned, and view 1 carries the flag that says a mode
         // set holds them, so the selection may not take one away for view 0.
         inst->aViews[1].ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
         inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ASSIGNED;
         inst->aControllers[1].ulFlags |= DAL_CONTROLLER_ASSIGNED;
       },
       0, DAL_ENABLE_NO_CONTROLLER},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().connected = 0x5;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    c.setup(inst);
    // The LCD case starts with view 0 already marked enabled, so the mask is compared with its
    // earlier value and not with 0.
    const ULONG before = inst->ulEnabledViews;
    EXPECT_EQ(ulDALEnableView(inst, c.view), c.answer) << c.what;
    EXPECT_EQ(inst->ulEnabledViews, before) << c.what;
    EXPECT_EQ(inst->aViews[c.view].ulFlags & DAL_VIEW_ENABLED, 0u) << c.what;
    EXPECT_TRUE(K().events.empty()) << c.what;
  }
}

// The rule that keeps the LCD on the primary controller asks for a panel that is there: a boot LCD that
// detection did not find (the BIOS lit it, the panel is gone) neither refuses the second view nor names
// itself as the primary's display. Found, it does both.
TEST_F(DalInstance, TheLcdIsForcedOnThePrimaryOnlyWhenItIsConnected) {
  struct Case {
    const char* what;
    ULONG connected;
    ULONG answer;
    ULONG primary;  // ulDALGetPrimaryDisplayMask after view 0 is enabled
  };
  const Case cases[] = {
      {"the boot LCD connected beside the CRT", 0x5, DAL_ENABLE_LCD_ON_PRIMARY, 0x4},
      {"the boot LCD not connected, CRT and TV are", 0x9, DAL_ENABLE_OK, 0x1},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    // Gives view 1 a starting mode to find, so that the second case can succeed and only the LCD
    // rule can refuse the first.
    for (auto& modes : K().controller.enum_modes) modes = {Mode(640, 480, 32, 60)};
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().displays[1].active_at_start = 1;  // the LCD was lit at boot
    K().connected = c.connected;
    SetDword("DALRULE_ForceLCDOnPrimaryInExtDesktop", 1);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    // Boot state and connection are separate: the boot mask keeps the LCD even when detection does
    // not find it. The second case depends on this.
    ASSERT_EQ(inst->ulBoot, 0x4u) << c.what;
    ASSERT_TRUE(bDALRule(inst, DALRULE_ForceLCDOnPrimaryInExtDesktop)) << c.what;
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK) << c.what;
    ASSERT_EQ(inst->aControllers[0].ulDisplayMask, 0x1u) << c.what;  // the CRT, first connected
    // In the first case the answer is the LCD, 0x4, although controller 0 is driving the CRT, 0x1.
    // The rule overrides what the controller shows.
    EXPECT_EQ(ulDALGetPrimaryDisplayMask(inst), c.primary) << c.what;
    EXPECT_EQ(ulDALEnableView(inst, 1), c.answer) << c.what;
    EXPECT_EQ(inst->ulEnabledViews, c.answer == DAL_ENABLE_OK ? 2u : 1u) << c.what;
  }
}

TEST_F(DalInstance, DisablingSwitchesOutputsOffUnlessKept) {
  struct Case {
    BOOL keep;
    ULONG caps0;
    bool switched_off;
  };
  // A request to keep the outputs lit is honoured unless the controller has the KEEP_OFF
  // capability, in which case they are switched off anyway.
  const Case cases[] = {{FALSE, 0, true}, {TRUE, 0, false}, {TRUE, GCO_CONTROLLER_CAP_KEEP_OFF, true}};
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().controller.caps[0] = c.caps0;
    K().connected = 0x1;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_ACTIVE;  // as the mode set leaves them
    inst->aDisplays[0].lController = 0;
    inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE;
    inst->aControllers[0].CurrentMode = DAL_MODE{0, 800, 600, 32, 60};
    // Forgets the calls made by bring-up and enable, so the counts below belong to the disable
    // alone.
    K().calls.clear();
    vDALDisableView(inst, 0, c.keep);
    EXPECT_EQ(K().events.back().ulEvent, DALEVENT_VIEW_DISABLE);
    EXPECT_EQ(CallsTo("DisableOutput", "KITCRT").size(), c.switched_off ? 1u : 0u) << c.keep;
    auto off = CallsTo("SetMode", "KITGCO");
    ASSERT_EQ(off.size(), c.switched_off ? 1u : 0u) << c.keep;
    if (c.switched_off) {
      EXPECT_EQ(off[0].args[1], 0u);  // no mode
      EXPECT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 0u);
      EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_OFF);
    }
    // The bookkeeping is cleared in all three cases. Even when the picture stays lit, the display
    // and controller must be free for the next view.
    EXPECT_EQ(inst->aDisplays[0].ulFlags & DAL_DISPLAY_F_ACTIVE, 0u);
    EXPECT_EQ(inst->aDisplays[0].lController, DAL_NO_CONTROLLER);
    EXPECT_EQ(inst->aControllers[0].ulFlags & (DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_ASSIGNED), 0u);
    EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0u);
    EXPECT_EQ(inst->aulViewControllers[0], 0u);
    EXPECT_EQ(inst->ulEnabledViews, 0u);
    // A second disable and a bad index do nothing.
    const auto events = K().events.size();
    vDALDisableView(inst, 0, FALSE);
    vDALDisableView(inst, 2, FALSE);
    EXPECT_EQ(K().events.size(), events);
  }
}

TEST_F(DalInstance, LeavingOneViewReportsTheStateAndReappliesThePowerState) {
  K().controller.running[1] = 1;
  for (bool held : {false, true}) {
    Reset();
    UseCrtLcdTv();
    for (auto& modes : K().controller.enum_modes) modes = {Mode(640, 480, 32, 60)};
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().connected = 0x5;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
    // Controller 0 is marked active as a mode set would leave it, so the state report has a
    // running controller to describe after view 1 is gone.
    inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE;
    inst->PowerFeature = DAL_POWER_FEATURE{};
    inst->PowerFeature.ulVersion = 3;
    inst->PowerFeature.ulStateCount = 2;
    inst->PowerFeature.ulCurrentState = 1;
    inst->PowerFeature.ulCurrentIndex = 1;
    // Rows are counted from 1, so array element 0 is row 1. The 5 stored here must come back as
    // the second argument of the power request.
    inst->PowerFeature.aulEvents[0] = 5 << DAL_POWER_ROW_STATE_SHIFT;  // the state of row 1, the current one
    // With this flag set, a power request is already under way, and leaving the view must not send
    // another one. The BIOS report and SetEvent happen either way.
    if (held) inst->ulStateFlags |= DAL_STATE_POWER_REQUEST;
    K().calls.clear();
    vDALDisableView(inst, 1, FALSE);
    EXPECT_EQ(inst->ulEnabledViews, 1u);
    auto bios = CallsTo("UpdateBiosState");
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(bios[0].args[1], DAL_DISPLAY_CRT);  // controller 0 drives the CRT
    EXPECT_EQ(bios[0].args[4], 0u);
    auto set = CallsTo("SetEvent");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args[2], 4u);
    auto power = CallsTo("PowerStateRequest");
    if (held) {
      EXPECT_TRUE(power.empty());
    } else {
      ASSERT_EQ(power.size(), 1u);
      EXPECT_EQ(power[0].args, (std::vector<ULONG_PTR>{32, 5, 0, 1}));
    }
  }
}

TEST_F(DalInstance, WithOneDisplayTheLargeDesktopRuleGivesWayToADefaultMode) {
  SetDword("DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP", 1);
  DAL_INSTANCE* inst = Init(0x1);
  // Together with the single connected display, this is the setting in which the large-desktop
  // rule is given up for a default mode.
  inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  // Filling in the controller beforehand leads the enable down the path that keeps an existing
  // assignment and does not search for a new one.
  inst->aulViewControllers[0] = 0x1;  // view 0 already holds controller 0 with the CRT
  inst->aControllers[0].ulDisplayMask = 0x1;
  inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_CRT;
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  EXPECT_FALSE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP));
  // The rule is turned off for now, and this flag records that the layer did it, which tells a
  // suspended rule from one that was not set.
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_LARGE_DESKTOP_SUSPENDED);
  EXPECT_EQ(inst->aViews[0].ulDefaultModeValid, 1u);
  EXPECT_EQ(inst->aViews[0].DefaultMode.ulWidth, 1024u);
  EXPECT_TRUE(CallsTo("ControllerCanDrive").empty());  // the view kept its controller
}

TEST_F(DalInstance, TheOtherViewsStagedSelectionMustFitTheCurrentEntry) {
  for (BOOL fits : {TRUE, FALSE}) {
    Reset();
    UseCrtLcdTv();
    K().connected = 0x5;
    // Answers with the scripted result only for the entry that contains view 1's staged bytes; all
    // other entries pass. Staged byte n appears at byte 3 + n of the entry, so staged bytes 0 and
    // 2 show up at 3 and 5.
    K().seams.validate_entry = [fits](const UCHAR* entry, ULONG) {
      return entry[3] == 0x1 && entry[5] == 0x4 ? fits : TRUE;
    };
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    inst->aViews[1].ulFlags |= DAL_VIEW_STAGED;
    inst->aViews[1].aucStaged[0] = 0x1;
    inst->aViews[1].aucStaged[2] = 0x4;
    inst->aucCurrentMapEntry[5] = 0x4;
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    // View 0 is enabled whether or not the entry is valid. The misfit costs view 1 its staged
    // selection, not view 0 its enable.
    EXPECT_EQ((inst->aViews[1].ulFlags & DAL_VIEW_STAGED) != 0, fits != FALSE);
  }
}

TEST_F(DalInstance, DropLowestPriorityDisplay) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    ULONG mask;
    ULONG left;
  };
  // Default sequence: LCD, DFP, external DFP, CRT, second-DAC CRT, TV, component video.
  const Case cases[] = {{0x9, 0x1}, {0x1, 0x1}, {0x5, 0x4}, {0x3, 0x1}, {0xF, 0x7}, {0, 0}};
  for (const Case& c : cases) {
    // The display latest in the sequence goes first. 0x9 is CRT and TV, so the TV goes and 0x1
    // stays; 0x5 is CRT and LCD, so the CRT goes and 0x4 stays. A lone display is kept, and an
    // empty mask stays empty.
    inst->aControllers[1].ulDisplayMask = c.mask;
    EXPECT_EQ(ulDALDropLowestPriorityDisplay(inst, 0, 1), c.left) << c.mask;
  }
  // Controller 2 is past the last one, and the answer is an empty mask.
  EXPECT_EQ(ulDALDropLowestPriorityDisplay(inst, 0, 2), 0u);
}

TEST_F(DalInstance, PrimaryDisplayMaskAndViewDisplays) {
  DAL_INSTANCE* inst = Init(0x5);
  EXPECT_EQ(ulDALGetPrimaryDisplayMask(inst), 0u);
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  EXPECT_EQ(ulDALGetPrimaryDisplayMask(inst), 0x1u);
  vDALSetRule(inst, DALRULE_ForceLCDOnPrimaryInExtDesktop, true);
  inst->ulBoot = 0x4;
  // With the rule on, the boot LCD wins over the CRT that controller 0 drives. It is connected
  // here (0x5), which the rule requires.
  EXPECT_EQ(ulDALGetPrimaryDisplayMask(inst), 0x4u);
  // A staged selection names the displays while it is valid, and is dropped when it is not.
  inst->aViews[0].ulFlags |= DAL_VIEW_STAGED;
  inst->aViews[0].aucStaged[0] = 0x2;
  // Byte 2 of a staged selection is its display mask, the value returned while the selection is
  // valid.
  inst->aViews[0].aucStaged[2] = 0x8;
  K().seams.staged_valid = [](ULONG) { return TRUE; };
  EXPECT_EQ(ulDALGetViewDisplays(inst, 0), 0x8u);
  K().seams.staged_valid = [](ULONG) { return FALSE; };
  // Once the staged selection is found invalid, the answer falls back to what the view's
  // controllers drive, the CRT. The query itself also clears the staged flag, so it is not free of
  // side effects.
  EXPECT_EQ(ulDALGetViewDisplays(inst, 0), 0x1u);
  EXPECT_EQ(inst->aViews[0].ulFlags & DAL_VIEW_STAGED, 0u);
  EXPECT_EQ(ulDALGetViewDisplays(inst, 2), 0u);
}

TEST_F(DalInstance, ControllerTimingAndViewQueries) {
  DAL_INSTANCE* inst = Init();
  DAL_MODE mode{};
  ULONG first[4] = {}, second[4] = {};
  EXPECT_FALSE(bDALGetControllerTiming(inst, &mode, first, second, 0));  // inactive
  EXPECT_FALSE(bDALGetControllerTiming(inst, &mode, first, second, 2));
  DAL_CONTROLLER& c = inst->aControllers[1];
  c.ulFlags |= DAL_CONTROLLER_ACTIVE;
  c.CurrentMode = DAL_MODE{0, 1280, 1024, 32, 60};
  c.ulSourceWidth = 1280;
  c.ulSourceHeight = 1024;
  // Left, top, right and bottom edges: 1288 - 8 = 1280 and 1040 - 16 = 1024, the size of the mode.
  const ULONG rect[4] = {8, 16, 1288, 1040};
  std::memcpy(c.aulFirstRect, rect, sizeof rect);
  ASSERT_TRUE(bDALGetControllerTiming(inst, &mode, first, second, 1));
  EXPECT_EQ(mode.ulWidth, 1280u);
  EXPECT_EQ(std::vector<ULONG>(first, first + 4), std::vector<ULONG>(rect, rect + 4));
  // Without the SECOND_RECT flag the stored rectangle is not used; the answer is built from the
  // source size with its origin at 0, 0. With the flag set, the stored values are returned, as the
  // 77 below shows.
  EXPECT_EQ(std::vector<ULONG>(second, second + 4), (std::vector<ULONG>{0, 0, 1280, 1024}));
  c.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  c.aulSecondRect[3] = 77;
  // A caller that does not want the first rectangle may pass null for it.
  ASSERT_TRUE(bDALGetControllerTiming(inst, &mode, nullptr, second, 1));
  EXPECT_EQ(second[3], 77u);

  inst->aViews[1].DefaultMode = DAL_MODE{0x40, 800, 600, 16, 75};
  ASSERT_TRUE(bDALGetViewMode(inst, 1, &mode));
  // The stored flags 0x40 are not handed out: the caller gets the mode's sizes, depth and refresh
  // with the flags cleared.
  EXPECT_EQ(mode.ulFlags, 0u);
  EXPECT_EQ(mode.ulWidth, 800u);
  EXPECT_EQ(mode.ulRefreshRate, 75u);
  EXPECT_FALSE(bDALGetViewMode(inst, 2, &mode));
  inst->ulModeCount = 42;
  EXPECT_EQ(ulDALGetModeCount(inst, 0), 42u);
  EXPECT_EQ(ulDALGetEnabledViewCount(inst), 0u);
}

TEST_F(DalInstance, ReleaseAndAssertViewControllers) {
  K().controller.h |= GCO_H_RESERVED456;
  DAL_INSTANCE* inst = Init(0x5);
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  inst->aViews[0].ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
  // Sets up a share of 4 MB and takes it off the free amount, leaving 60 of 64 MB. Releasing must
  // add it back and zero the share, or a second release would add it again.
  inst->aViews[0].ulFrameBufferShare = 4u << 20;
  inst->ulFrameBufferAvailable -= 4u << 20;
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_SECOND_RECT;
  K().events.clear();
  vDALReleaseViewControllers(inst, 0);
  ASSERT_EQ(K().events.size(), 1u);
  EXPECT_EQ(K().events[0].ulEvent, DALEVENT_MODE_SET_BEGIN);
  EXPECT_FALSE(inst->aControllers[0].ulFlags & (DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_SECOND_RECT));
  EXPECT_EQ(inst->ulFrameBufferAvailable, 64u << 20);
  EXPECT_EQ(inst->aViews[0].ulFrameBufferShare, 0u);
  EXPECT_EQ(inst->aViews[0].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED, 0u);
  vDALReleaseViewControllers(inst, 1);  // not enabled
  EXPECT_EQ(K().events.size(), 1u);

  // Still works after the release, which dropped the active state and the memory share but left
  // the view enabled.
  vDALAssertViewControllers(inst, 0);
  auto asserted = CallsTo("Reserved456");
  ASSERT_EQ(asserted.size(), 1u);
  EXPECT_EQ(asserted[0].args[1], 0x1u);
}

TEST_F(DalInstance, RefreshRedetectsDisplaysThatAskForIt) {
  K().displays[2].display_flags = GDO_DISPLAY_FLAG_REDETECT | GDO_DISPLAY_FLAG_EXCLUSIVE;  // the TV
  DAL_INSTANCE* inst = Init(0x9);
  // Changed after bring-up, so the instance still believes 0x9 until something detects again.
  K().connected = 0x1;  // the TV has gone
  inst->aControllers[0].ulDisplayMask = 0x1;  // the selected mask comes from what the controllers drive
  K().calls.clear();
  vDALRefreshDisplayState(inst, 0);
  EXPECT_EQ(inst->ulSelected, 0x1u);
  // Only the TV carries the redetect flag, so it alone is asked; the CRT keeps the state it had.
  EXPECT_EQ(CallsTo("DetectDisplay").size(), 1u);
  EXPECT_EQ(inst->ulConnected, 0x1u);
  auto validated = CallsTo("ValidateMapEntry");
  ASSERT_EQ(validated.size(), 3u);
  // The last index is the mask of connected types, by now just the CRT. Both map entries for that
  // mask are checked before the current entry, and all three are checked in place, as the
  // addresses show.
  EXPECT_EQ(validated[0].args[0], reinterpret_cast<ULONG_PTR>(inst->aucObjectMap[0][0][DAL_DISPLAY_CRT]));
  EXPECT_EQ(validated[1].args[0], reinterpret_cast<ULONG_PTR>(inst->aucObjectMap[0][1][DAL_DISPLAY_CRT]));
  EXPECT_EQ(validated[2].args[0], reinterpret_cast<ULONG_PTR>(inst->aucCurrentMapEntry));
}

TEST_F(DalInstance, EventRecordForADisplayChange) {
  DAL_INSTANCE* inst = Init();
  DAL_CONTROLLER& c = inst->aControllers[1];
  c.ulSourceWidth = 1024;
  c.ulSourceHeight = 768;
  c.CurrentMode = DAL_MODE{0, 1024, 768, 32, 60};
  c.ulFlags |= DAL_CONTROLLER_EXPANSION;
  c.ulModeSetChange = 1;
  inst->aDisplays[2].MaxMode = DAL_MODE{0, 1400, 1050, 32, 60};
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED;
  // Links controller 1 to view 1 (bit 1 = 0x2). The record names both, though the call passes a
  // single index.
  inst->aulViewControllers[1] = 0x2;
  inst->aViews[1].ModeInUse = DAL_MODE{0, 800, 600, 32, 60};
  const DAL_MODE next{0, 800, 600, 16, 60};
  DAL_EVENT_RECORD r{};
  vDALBuildEventRecord(inst, &next, 1, 0x4, &r);
  EXPECT_EQ(r.ulSize, 68u);
  EXPECT_EQ(r.ulController, 1u);
  EXPECT_EQ(r.ulView, 1u);
  EXPECT_EQ(r.ulViewFlags, 1u);
  EXPECT_EQ(r.ulChangeFlags, 0x7u);
  EXPECT_EQ(r.ulSourceWidth, 1024u);
  // The mode comes from the caller's new mode at 16 bits, while the source size above still comes
  // from the controller's present 1024 x 768.
  EXPECT_EQ(r.Mode.ulBitsPerPixel, 16u);
  // Uses the same record again, so the builder has to clear the old mode and not just skip it.
  // Change bit 0x1 goes with the mode.
  vDALBuildEventRecord(inst, &next, 1, 0, &r);
  EXPECT_EQ(r.Mode.ulWidth, 0u);  // no display mask: no mode
  EXPECT_EQ(r.ulChangeFlags, 0x6u);
}

TEST(DalBandwidth, AddAndSubtractInWholeAndFraction) {
  struct Case {
    GCO_FIXED a, b, sum, difference;
  };
  // The fraction counts in 1/256. In the second row 0x80 + 0x90 = 0x110 carries one: 10 + 2 + 1 =
  // 13 and 0x10. The subtraction borrows: 0x180 - 0x90 = 0xF0 and 10 - 1 - 2 = 7.
  const Case cases[] = {
      {{10, 0x80}, {2, 0x40}, {12, 0xC0}, {8, 0x40}},
      {{10, 0x80}, {2, 0x90}, {13, 0x10}, {7, 0xF0}},
      {{2, 0x10}, {2, 0x20}, {4, 0x30}, {2, 0x10}},  // a smaller than b: unchanged
      {{5, 0}, {5, 0}, {10, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    GCO_FIXED a = c.a;
    vDALAddBandwidth(&a, &c.b);
    EXPECT_EQ(a.ulWhole, c.sum.ulWhole);
    EXPECT_EQ(a.ulFraction, c.sum.ulFraction);
    // Both functions work in place, so the first operand has to be restored before the
    // subtraction.
    a = c.a;
    vDALSubtractBandwidth(&a, &c.b);
    EXPECT_EQ(a.ulWhole, c.difference.ulWhole);
    EXPECT_EQ(a.ulFraction, c.difference.ulFraction);
  }
}

TEST_F(DalInstance, LogMessagesFollowTheRuleAndKeepAtMostSixtyThreeValues) {
  DAL_INSTANCE* inst = Init();
  // Without the EnableLog rule the message is dropped and nothing reaches the ring.
  vDALPostLogMessage(inst, 0, 0x13001, 2, 7u, 9u);
  EXPECT_TRUE(K().ring.empty());
  vDALSetRule(inst, DALRULE_EnableLog, true);
  vDALPostLogMessage(inst, 1, 0x13001, 2, 7u, 9u);
  ASSERT_EQ(K().ring.size(), 1u);
  EXPECT_EQ(K().ring[0].display, 1u);
  EXPECT_EQ(K().ring[0].code, 0x13001u);
  ULONG words[3];
  // The payload starts with the number of values and the values follow: 2, 7, 9 makes three words.
  ASSERT_EQ(K().ring[0].payload.size(), sizeof words);
  std::memcpy(words, K().ring[0].payload.data(), sizeof words);
  EXPECT_EQ(std::vector<ULONG>(words, words + 3), (std::vector<ULONG>{2, 7, 9}));
  K().ring.clear();
  K().ring_bytes = 0;
  // The count claims 100 values but only 63 follow. The layer must cut the count before it reads
  // the variable arguments, since reading beyond those passed is undefined.
  vDALPostLogMessage(inst, 0, 0x13002, 100, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u,
                     18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 32u, 33u, 34u, 35u, 36u,
                     37u, 38u, 39u, 40u, 41u, 42u, 43u, 44u, 45u, 46u, 47u, 48u, 49u, 50u, 51u, 52u, 53u, 54u, 55u,
                     56u, 57u, 58u, 59u, 60u, 61u, 62u, 63u);
  ASSERT_EQ(K().ring.size(), 1u);
  // One count word and 63 values of four bytes: 64 x 4 = 256.
  EXPECT_EQ(K().ring[0].payload.size(), 256u);
  std::memcpy(words, K().ring[0].payload.data(), 4);
  // The stored count is the reduced one, so a reader of the ring does not look for values that
  // were not written.
  EXPECT_EQ(words[0], 63u);
  // No expectation follows: a null instance only has to return without being dereferenced.
  vDALPostLogMessage(nullptr, 0, 1, 0);
}

}  // namespace
