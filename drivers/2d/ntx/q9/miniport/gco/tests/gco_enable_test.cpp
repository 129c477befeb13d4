// The entry and its builders: what bGCOEnable builds per family (result, controllers, capability
// words, slots, feature words, the state it leaves), the registry values it reads, and the record's
// slots on a booted board.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "gco_kit.h"

namespace gco_test {
namespace {

// Every slot of the record, in its order, with its place.
struct SlotName {
  // Text of the member's name, made by the SLOT macro. RegisterObject, CommandObject and the bit
  // tables spell the same names as plain strings, so a misspelt one there shows up as a difference
  // between two sets, not as a compile error.
  const char* name;
  // Byte offset of the slot within GCO_INTERFACE. FilledSlots adds it to the record's address, so
  // one loop can visit slots whose function types all differ.
  std::size_t offset;
};
// Expands to one initializer with its own trailing comma, which is why the entries below stand
// side by side without separators. offsetof makes a renamed or removed member a compile error
// here.
#define SLOT(n) {#n, offsetof(GCO_INTERFACE, n)},
constexpr SlotName kSlots[] = {
    SLOT(Reserved84) SLOT(GetMemoryBandwidth) SLOT(GetModeBandwidthLegacy) SLOT(GetModePeakBandwidthLegacy)
    SLOT(GetCurrentModeBandwidth) SLOT(GetExtraBandwidth) SLOT(GetExtraBandwidth2) SLOT(Reserved112)
    SLOT(Reserved116) SLOT(Reserved120) SLOT(Reserved124) SLOT(Reserved128) SLOT(Reserved132) SLOT(Release)
    SLOT(Enable) SLOT(EnumModes) SLOT(GetCrtcLine) SLOT(GetDefaultGamma) SLOT(GetDefaultGamma16)
    SLOT(GetTextCursorBlinkRange) SLOT(GetOvBrightnessRange) SLOT(GetBiosDataTable) SLOT(GetBiosInfoTable)
    SLOT(GetDisplayOffset) SLOT(Reserved180) SLOT(IsModeInModeTable) SLOT(SetAdjustmentTimings)
    SLOT(PreModeChange) SLOT(PostModeChange) SLOT(SetDfpSize) SLOT(SetGamma) SLOT(SetGamma16) SLOT(SetMode)
    SLOT(SetPaletteEntries) SLOT(Reserved220) SLOT(SetTextCursorBlink) SLOT(SetOvBrightness)
    SLOT(SetDisplayOffset) SLOT(EnableOverlay) SLOT(GetCrtcTimings) SLOT(GetControllerState)
    SLOT(UpdateBiosState) SLOT(NotifyDisplaysOnOff) SLOT(SetModeExtended) SLOT(IsDeviceMappingSupported)
    SLOT(GetOvGammaRange) SLOT(SetOvGamma) SLOT(GetOvContrastRange) SLOT(SetOvContrast)
    SLOT(GetOvSaturationRange) SLOT(SetOvSaturation) SLOT(GetOvHueRange) SLOT(SetOvHue) SLOT(Reserved296)
    SLOT(Reserved300) SLOT(Reserved304) SLOT(Reserved308) SLOT(GetOvAlphaRange) SLOT(SetOvAlpha)
    SLOT(GetOvAlphaPerPixRange) SLOT(SetOvAlphaPerPix) SLOT(GetCrc) SLOT(AccessRegister) SLOT(GetModeTiming)
    SLOT(Reserved340) SLOT(ValidateMode) SLOT(AllocOverlay) SLOT(SetOverlayFormat) SLOT(FreeOverlay)
    SLOT(ReprogramDisplayFifo) SLOT(TestHarness) SLOT(GetSystemBiosInfo) SLOT(GetPowerStates)
    SLOT(SetPowerState) SLOT(GetPowerStateInfo) SLOT(SetGPIOState) SLOT(GetClockInfo) SLOT(SetClocks)
    SLOT(GetModeBandwidth) SLOT(GetModePeakBandwidth) SLOT(GetCurrentBandwidth) SLOT(SetEvent)
    SLOT(GetControllerProperty) SLOT(GetCrtcWindow) SLOT(SetCrtcWindow) SLOT(SetOffsetControl)
    SLOT(GetTmdsOption) SLOT(SetTmdsOption) SLOT(GetTmdsCoherentMode) SLOT(SetTmdsCoherentMode)
    SLOT(SetModeCmdTable) SLOT(ServiceRequest) SLOT(Reserved452) SLOT(Reserved456) SLOT(Reserved460)
    SLOT(Reserved464) SLOT(Reserved468) SLOT(GetCenteredTiming) SLOT(SetPrimarySurface)
    SLOT(IsModeBandwidthAllowed) SLOT(CalculateCvtTiming) SLOT(CalculateGtfTiming) SLOT(Reserved492)
    SLOT(EnableI2cEngine)};
#undef SLOT
// Ties the list to the record's slot count: a slot added to the record but not listed here stops
// the build. Without this, FilledSlots would silently pass over the new slot and the set
// comparisons below would still succeed.
static_assert(std::size(kSlots) == GCO_INTERFACE_SLOTS);

using SlotSet = std::set<std::string>;

// Returns the names of the slots that hold a non-null pointer. The result is a sorted set, so
// comparing it with an expected set does not depend on the record's order or on how the
// expectation was put together.
SlotSet FilledSlots(const GCO_INTERFACE& g) {
  SlotSet out;
  for (const SlotName& n : kSlots) {
    void (*slot)() = nullptr;
    // The slots have different function-pointer types, so the bytes are copied into one generic
    // pointer instead of being read through a cast lvalue of the wrong type. The pointer is only
    // tested for null and is not called.
    std::memcpy(&slot, reinterpret_cast<const char*>(&g) + n.offset, sizeof slot);
    if (slot) out.insert(n.name);
  }
  return out;
}

// Joins the names with a space after each, in the set's sorted order, so that the filled and
// expected lists in a failure message can be compared by eye.
std::string SlotText(const SlotSet& v) {
  std::string s;
  for (const std::string& n : v) s += n + " ";
  return s;
}

// The slots each capability bit of the register-programmed object announces.
struct BitSlots {
  // One bit of a capability word. Which word it belongs to depends on the table the entry stands
  // in: kSBits, kHBits or kPBits.
  ULONG bit;
  // Slots that must be filled when the bit is set. An empty set is valid and means the bit
  // announces something without a slot of its own, as with GCO_S_RMX and GCO_P_BANDWIDTH_SLOTS.
  SlotSet slots;
};
// Bits of ulCapsS. The table also holds bits that RegisterObject does not set, because their hooks
// are off by default: GCO_S_ENABLE_OVERLAY, GCO_S_SET_DISPLAY_OFFSET and GCO_S_GAMMA. Those rows
// add nothing to the expected sets as long as that stays so.
const BitSlots kSBits[] = {
    {GCO_S_TEXT_CURSOR_BLINK, {"GetTextCursorBlinkRange", "SetTextCursorBlink"}},
    {GCO_S_OV_BRIGHTNESS, {"GetOvBrightnessRange", "SetOvBrightness"}},
    {GCO_S_RMX, {}},
    {GCO_S_OV_GAMMA, {"GetOvGammaRange", "SetOvGamma"}},
    {GCO_S_OV_CONTRAST, {"GetOvContrastRange", "SetOvContrast"}},
    {GCO_S_OV_SATURATION, {"GetOvSaturationRange", "SetOvSaturation"}},
    {GCO_S_OV_HUE, {"GetOvHueRange", "SetOvHue"}},
    {GCO_S_GET_CRC, {"GetCrc"}},
    {GCO_S_ACCESS_REGISTER, {"AccessRegister"}},
    {GCO_S_GET_MODE_TIMING, {"GetModeTiming"}},
    {GCO_S_SET_MODE_EXTENDED, {"SetModeExtended"}},
    {GCO_S_DEVICE_MAPPING, {"IsDeviceMappingSupported"}},
    {GCO_S_UPDATE_BIOS_STATE, {"UpdateBiosState"}},
    {GCO_S_GAMMA16, {"GetDefaultGamma16", "SetGamma16"}},
    {GCO_S_CONTROLLER_STATE, {"GetControllerState"}},
    {GCO_S_CRTC_TIMINGS, {"GetCrtcTimings"}},
    {GCO_S_ENABLE_OVERLAY, {"EnableOverlay"}},
    {GCO_S_DFP_SIZE, {"SetDfpSize"}},
    {GCO_S_SET_DISPLAY_OFFSET, {"SetDisplayOffset"}},
    {GCO_S_BIOS_INFO_TABLE, {"GetBiosInfoTable"}},
    {GCO_S_BIOS_DATA_TABLE, {"GetBiosDataTable"}},
    {GCO_S_BANDWIDTH,
     {"GetMemoryBandwidth", "GetCurrentModeBandwidth", "GetExtraBandwidth", "GetExtraBandwidth2", "GetModeBandwidth",
      "GetModePeakBandwidth", "GetCurrentBandwidth", "IsModeBandwidthAllowed"}},
    {GCO_S_GAMMA, {"GetDefaultGamma", "SetGamma"}},
};
// Bits of ulCapsH. GetModeBandwidth and GetModePeakBandwidth appear here and also under
// GCO_S_BANDWIDTH. The expected slots are a set, so naming a slot twice does no harm.
const BitSlots kHBits[] = {
    {GCO_H_VALIDATE_MODE, {"ValidateMode"}},
    {GCO_H_OVERLAY, {"AllocOverlay", "FreeOverlay"}},
    {GCO_H_TEST_HARNESS, {"TestHarness"}},
    {GCO_H_SYSTEM_BIOS_INFO, {"GetSystemBiosInfo"}},
    {GCO_H_OV_ALPHA, {"GetOvAlphaRange", "SetOvAlpha"}},
    {GCO_H_POWER_STATES, {"GetPowerStates", "SetPowerState", "GetPowerStateInfo"}},
    {GCO_H_GPIO_STATE, {"SetGPIOState"}},
    {GCO_H_CLOCK_INFO, {"GetClockInfo"}},
    {GCO_H_SET_CLOCKS, {"SetClocks"}},
    {GCO_H_PEAK_BANDWIDTH, {"GetModePeakBandwidth"}},
    {GCO_H_MODE_BANDWIDTH, {"GetModeBandwidth"}},
    {GCO_H_SET_EVENT, {"SetEvent"}},
    {GCO_H_CONTROLLER_PROPERTY, {"GetControllerProperty"}},
    {GCO_H_GET_CRTC_WINDOW, {"GetCrtcWindow"}},
    {GCO_H_SET_CRTC_WINDOW, {"SetCrtcWindow"}},
    {GCO_H_OFFSET_CONTROL, {"SetOffsetControl"}},
    {GCO_H_GET_TMDS_OPTION, {"GetTmdsOption"}},
    {GCO_H_SET_TMDS_OPTION, {"SetTmdsOption"}},
    {GCO_H_GET_TMDS_COHERENT, {"GetTmdsCoherentMode"}},
    {GCO_H_SET_TMDS_COHERENT, {"SetTmdsCoherentMode"}},
    {GCO_H_CENTERED_TIMING, {"GetCenteredTiming"}},
    {GCO_H_PRIMARY_SURFACE, {"SetPrimarySurface"}},
    {GCO_H_SERVICE_REQUEST, {"ServiceRequest"}},
};
// Bits of ulCapsP. The two external TMDS bits name the same slots as the internal ones in kHBits,
// so GetTmdsOption and SetTmdsOption are expected when either word announces them.
const BitSlots kPBits[] = {
    {GCO_P_CVT_TIMING, {"CalculateCvtTiming"}},
    {GCO_P_OV_ALPHA_PER_PIX, {"GetOvAlphaPerPixRange", "SetOvAlphaPerPix"}},
    {GCO_P_BANDWIDTH_SLOTS, {}},
    {GCO_P_DISPLAYS_ON_OFF, {"NotifyDisplaysOnOff"}},
    {GCO_P_GET_EXT_TMDS_OPTION, {"GetTmdsOption"}},
    {GCO_P_SET_EXT_TMDS_OPTION, {"SetTmdsOption"}},
    {GCO_P_GTF_TIMING, {"CalculateGtfTiming"}},
    {GCO_P_REPROGRAM_FIFO, {"ReprogramDisplayFifo"}},
};

// The register-programmed object's capability words and slots with every hook at its default, as the
// family table adds to them.
enum class PowerKind {
  None,
  Hook,       // on the power hook (families 7, 23, 25-27, 43)
  NewerHook,  // the newer-family set: on the hook, not on a command-table ROM
  Table,      // families 45 and 54: when the ROM has a power table
  Table52,    // families 52, 53, 56-59: as 45, on a command-table ROM also with the hook
};
struct FamilyRow {
  // Family number passed to Board::Info and to the capability-row lookup. Each number used here
  // must have a capability row, since RegisterObject reads the row without testing the pointer.
  ULONG family;
  // Each flag adds bits to ulCapsH: offset control, controller property, system BIOS information,
  // GPIO state, the CRTC window pair (get and set together) and the primary surface. The
  // initializers below are positional, so the order of these members matters.
  bool offset, property, biosInfo, gpio, window, primary;
  // Picks the condition in RegisterObject under which GCO_H_POWER_STATES, and with it three slots,
  // is expected.
  PowerKind power;
};
// One row for each family that gets the register-programmed object. Family 44, for example, reads
// as no offset control, property, BIOS information or GPIO, but the window pair and the primary
// surface, and no power states. Families 24, 30, 50, 60 and 61 have no row, because they build
// nothing or another object; WhatEachFamilyBuilds covers them.
constexpr FamilyRow kFamilies[] = {
    {5, true, false, false, false, false, false, PowerKind::None},
    {6, true, false, false, false, false, false, PowerKind::None},
    {7, true, true, true, true, false, false, PowerKind::Hook},
    {8, true, false, false, false, false, false, PowerKind::None},
    {22, true, false, false, true, false, false, PowerKind::None},
    {23, true, true, true, true, false, false, PowerKind::Hook},
    {25, true, true, true, true, false, false, PowerKind::Hook},
    {26, true, true, true, true, false, false, PowerKind::Hook},
    {27, true, true, true, true, false, false, PowerKind::Hook},
    {42, true, false, false, false, false, false, PowerKind::None},
    {43, true, true, true, true, false, false, PowerKind::Hook},
    {44, false, false, false, false, true, true, PowerKind::None},
    {45, false, true, false, false, true, false, PowerKind::Table},
    {46, true, true, true, true, true, false, PowerKind::NewerHook},
    {47, true, false, false, false, false, false, PowerKind::None},
    {48, true, true, true, true, false, false, PowerKind::NewerHook},
    {49, true, false, false, false, false, false, PowerKind::None},
    {51, true, true, true, true, false, false, PowerKind::NewerHook},
    {52, false, true, false, false, true, true, PowerKind::Table52},
    {53, false, true, false, false, true, true, PowerKind::Table52},
    {54, false, true, false, false, true, false, PowerKind::Table},
    {55, true, true, true, true, true, false, PowerKind::NewerHook},
    {56, false, true, false, false, true, true, PowerKind::Table52},
    {57, false, true, true, true, true, true, PowerKind::Table52},
    {58, false, true, false, false, true, true, PowerKind::Table52},
    {59, false, true, true, true, true, true, PowerKind::Table52},
};

struct ExpectedObject {
  // Expected values of ulCapsS, ulCapsH and ulCapsP, in that order; CommandObject fills them by
  // position.
  ULONG s, h, p;
  SlotSet slots;
};

// `cmdRom`: the board's ROM is a command-table ROM; `hook`, `table`: the power hook is set and the
// ROM has a power table; `clocks`: the ROM's PLL record allows SetClocks.
ExpectedObject RegisterObject(const FamilyRow& f, bool cmdRom, bool hook, bool table, bool clocks) {
  // The bits that depend on feature words are worked out from the object's own capability row, so
  // this expectation moves with that row. Literal feature words are checked separately, for
  // selected families, in WhatEachFamilyBuilds.
  const GCO_ASIC_CAPS* row = pGCOFindAsicCaps(f.family);
  ExpectedObject e{};
  e.s = GCO_S_TEXT_CURSOR_BLINK | GCO_S_OV_BRIGHTNESS | GCO_S_OV_GAMMA | GCO_S_OV_CONTRAST | GCO_S_OV_SATURATION |
        GCO_S_OV_HUE | GCO_S_GET_CRC | GCO_S_ACCESS_REGISTER | GCO_S_GET_MODE_TIMING | GCO_S_SET_MODE_EXTENDED |
        GCO_S_DEVICE_MAPPING | GCO_S_GAMMA16 | GCO_S_CONTROLLER_STATE | GCO_S_CRTC_TIMINGS | GCO_S_DFP_SIZE |
        GCO_S_BIOS_INFO_TABLE | GCO_S_BIOS_DATA_TABLE | GCO_S_BANDWIDTH;
  // Family 5 is the exception twice in this function: it lacks these two bits here, and
  // EnableI2cEngine is left out of its slots further down.
  if (f.family != 5) e.s |= GCO_S_RMX | GCO_S_UPDATE_BIOS_STATE;
  e.h = GCO_H_VALIDATE_MODE | GCO_H_OVERLAY | GCO_H_TEST_HARNESS | GCO_H_OV_ALPHA | GCO_H_CLOCK_INFO |
        GCO_H_PEAK_BANDWIDTH | GCO_H_MODE_BANDWIDTH | GCO_H_SET_EVENT | GCO_H_CENTERED_TIMING | GCO_H_SERVICE_REQUEST;
  // Indices run from 0 while the tests' texts count feature words from 1, so fw[0] is "feature
  // word 1" and fw[2] is "feature word 3".
  const ULONG* fw = row->aulFeature;
  // Two conditions must hold: the capability row allows setting clocks, and so does the ROM's PLL
  // record. The callers in these tests pass true for the second, so here the row alone decides.
  if ((fw[0] & 0x1000) && clocks) e.h |= GCO_H_SET_CLOCKS;
  if (fw[1] & 0x10) e.h |= GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION;
  if (fw[1] & 0x40) e.h |= GCO_H_GET_TMDS_COHERENT | GCO_H_SET_TMDS_COHERENT;
  if (f.offset) e.h |= GCO_H_OFFSET_CONTROL;
  if (f.property) e.h |= GCO_H_CONTROLLER_PROPERTY;
  if (f.biosInfo) e.h |= GCO_H_SYSTEM_BIOS_INFO;
  if (f.gpio) e.h |= GCO_H_GPIO_STATE;
  if (f.window) e.h |= GCO_H_GET_CRTC_WINDOW | GCO_H_SET_CRTC_WINDOW;
  if (f.primary) e.h |= GCO_H_PRIMARY_SURFACE;
  // Starts at false, so a family keeps the power bit off unless its own case in the switch, or the
  // extra rule for families 57 and 59 after it, turns it on.
  bool power = false;
  switch (f.power) {
    case PowerKind::None: break;
    case PowerKind::Hook: power = hook; break;
    case PowerKind::NewerHook: power = hook && !cmdRom; break;
    case PowerKind::Table: power = table; break;
    // On a legacy ROM the table alone is enough; on a command-table ROM the hook is needed as
    // well. With the hook off and the table present, family 52 therefore has power states on
    // zel-d2 but none on zel-v6.
    case PowerKind::Table52: power = table && (!cmdRom || hook); break;
  }
  // This can only add to the switch's result. On a legacy ROM with the hook on and no usable power
  // table, the switch gives false for family 57 and this line makes it true, while family 52 stays
  // false in the same situation.
  if ((f.family == 57 || f.family == 59) && hook && !cmdRom) power = true;  // the newer-family set before "as 52"
  if (power) e.h |= GCO_H_POWER_STATES;
  e.p = GCO_P_CVT_TIMING | GCO_P_GTF_TIMING | GCO_P_OV_ALPHA_PER_PIX | GCO_P_BANDWIDTH_SLOTS;
  if (fw[2] & 0x200) e.p |= GCO_P_GET_EXT_TMDS_OPTION | GCO_P_SET_EXT_TMDS_OPTION;
  if (fw[2] & 0x20000) e.p |= GCO_P_REPROGRAM_FIFO;
  // Slots filled without any capability bit announcing them. They must be listed by hand, because
  // the tables applied below only know slots that belong to a bit.
  e.slots = {"Release",   "Enable",           "GetDisplayOffset",  "PreModeChange",       "PostModeChange",
             "SetMode",   "SetPaletteEntries", "EnumModes",        "IsModeInModeTable",   "SetAdjustmentTimings",
             "GetCrtcLine"};
  if (f.family != 5) e.slots.insert("EnableI2cEngine");
  // Adds the slots of each table entry whose bit is set in the word. The parameter is generic
  // because the three tables are arrays of different lengths. A bit of the word that has no entry
  // adds no slot and goes unnoticed here.
  auto add = [&](const auto& table, ULONG word) {
    for (const BitSlots& b : table)
      if (word & b.bit) e.slots.insert(b.slots.begin(), b.slots.end());
  };
  // Has to come after the last change to s, h and p: a bit set later would be expected in the word
  // but its slots would be missing from the set. Each word must be paired with its own table,
  // since the same bit value means something else in another word.
  add(kSBits, e.s), add(kHBits, e.h), add(kPBits, e.p);
  return e;
}

// The command-table object: fixed words, the slots of its column.
ExpectedObject CommandObject() {
  // The words are literals and the slots are written out, not derived through the bit tables, so a
  // change to either must be made by hand. Unlike the register-programmed object, this one fills
  // several of the Reserved slots, and it has SetOverlayFormat and SetModeCmdTable.
  return {0x8C05CA00,
          0xC71018C9,
          0x18,
          {"Release",          "Enable",           "EnumModes",        "GetCrtcLine",      "GetDefaultGamma16",
           "GetBiosDataTable", "GetBiosInfoTable", "GetDisplayOffset", "PreModeChange",    "PostModeChange",
           "SetGamma16",       "SetMode",          "SetPaletteEntries", "GetCrtcTimings",  "UpdateBiosState",
           "IsDeviceMappingSupported", "GetCrc", "GetModeTiming",   "ValidateMode",     "SetOverlayFormat",
           "FreeOverlay",      "GetSystemBiosInfo", "SetGPIOState",    "GetClockInfo",     "SetEvent",
           "GetControllerProperty", "SetModeCmdTable", "ServiceRequest", "Reserved452", "Reserved456",
           "Reserved460",      "Reserved464",      "Reserved468",      "EnableI2cEngine"}};
}

class Enable : public ObjectTest {};

// Every family on both kinds of ROM, every hook at its default: the capability words and the slots filled,
// exactly as the family table gives them; the power slots answer the ROM's levels.
TEST_F(Enable, EveryFamilysWordsAndSlotsOnBothRoms) {
  // The family number comes from the adapter information and not from the board, so two boards are
  // enough to run all 26 rows of kFamilies against both kinds of ROM, 52 builds in all.
  for (const char* boardName : {"zel-d2", "zel-v6"}) {
    const bool cmdRom = std::strcmp(boardName, "zel-v6") == 0;
    for (const FamilyRow& f : kFamilies) {
      SCOPED_TRACE(testing::Message() << "family " << f.family << " on " << boardName);
      // Clears registry values left by an earlier build, so the hooks really are at their
      // defaults. In this file it always comes before values are set for the next build.
      ResetMiniport();
      Board& board = UseBoard(boardName);
      MP_ADAPTER_INFO info = board.Info(f.family);
      Prepared p;
      ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
      // The three true values stand for the default hook, a ROM with a power table and a PLL
      // record that allows SetClocks, which is how both boards come.
      const ExpectedObject e = RegisterObject(f, cmdRom, true, true, true);
      // On failure the exclusive-or prints just the bits that differ, in hex. If 0x20408 were
      // found where 0x20400 is expected, the message would show 8.
      EXPECT_EQ(p.gco.ulCapsS, e.s) << std::hex << (p.gco.ulCapsS ^ e.s);
      EXPECT_EQ(p.gco.ulCapsH, e.h) << std::hex << (p.gco.ulCapsH ^ e.h);
      EXPECT_EQ(p.gco.ulCapsP, e.p) << std::hex << (p.gco.ulCapsP ^ e.p);
      const SlotSet filled = FilledSlots(p.gco);
      EXPECT_EQ(filled, e.slots) << "filled: " << SlotText(filled) << "\nexpected: " << SlotText(e.slots);
      // Variants: family 5's controller state, the command-table ROM's BIOS routines.
      if (f.family == 5) {
        // The slot set only tells that a slot is filled, not with what. This and the next two
        // checks compare the function itself, where the object chooses between variants.
        EXPECT_EQ(p.gco.GetControllerState, &ulGCOGetControllerStateSingle);
      }
      // Tested for null first because family 5 has no such slot, and the variant check would fail
      // on it. Whether the slot ought to be there was already settled by the comparison of the
      // sets.
      if (p.gco.UpdateBiosState) {
        EXPECT_EQ(p.gco.UpdateBiosState, cmdRom ? &vGCOUpdateBiosStateCmdRom : &vGCOUpdateBiosState);
      }
      if (p.gco.GetSystemBiosInfo) {
        EXPECT_EQ(p.gco.GetSystemBiosInfo, cmdRom ? &ulGCOGetSystemBiosInfoCmd : &ulGCOGetSystemBiosInfo);
      }
      if (p.gco.ulCapsH & GCO_H_POWER_STATES) {
        // The levels: the running clocks, then the ROM's further level (two in all on both ROMs).
        ULONG current = 0, count = 0;
        GCO_POWER_STATE_TABLE table;
        EXPECT_EQ(p.gco.GetPowerStates(p.state(), &current, &count, &table), 1u);
        EXPECT_EQ(count, 2u);
        // Levels are counted from 1, so current level 1 is table[0] and the further level is
        // table[1].
        EXPECT_EQ(current, 1u);
        // The second level runs both clocks at half the board's (10 kHz units, as the PLLs make them);
        // on a legacy ROM with feature word 3 bit 0x2 it keeps level 1's memory clock.
        const GCO_POWER_STATE_INFO& second = table[1];
        // Only the memory clock is affected by this bit, and only on a legacy ROM; the engine
        // clock is halved in either case.
        const bool keepsMemory = !cmdRom && (pGCOFindAsicCaps(f.family)->aulFeature[2] & 0x2);
        // Divides by 1 when the memory clock is kept and by 2 when it is halved. The tolerance of
        // 200 units of 10 kHz is 2 MHz, which leaves room for the PLL dividers not hitting the
        // exact half.
        EXPECT_NEAR(double(second.ulMemoryClock), board.preset().memory_clock / (keepsMemory ? 1.0 : 2.0), 200.0);
        EXPECT_NEAR(double(second.ulEngineClock), board.preset().engine_clock / 2.0, 200.0);
      }
    }
  }
}

// The power slots on their condition: the hook off, or a ROM without a power table, or with one the
// object must refuse (a level count its table does not hold, more levels than the slot table has).
TEST_F(Enable, PowerSlotsFollowTheHookAndTheRomsTable) {
  // How the copied ROM is changed before the build: Present leaves it alone, Absent clears the
  // pointer to the table, Short makes the table claim more than it holds, and TooMany raises the
  // level count to 9.
  enum class Table { Present, Absent, Short, TooMany };
  struct Case {
    const char* board;
    bool hook;
    Table table;
  };
  // The hook is switched off only with an intact table. That separates the families that need the
  // hook from those that go by the table, while the three damaged tables run with the hook on.
  const Case cases[] = {{"zel-d2", false, Table::Present}, {"zel-d2", true, Table::Absent},
                        {"zel-d2", true, Table::Short},    {"zel-d2", true, Table::TooMany},
                        {"zel-v6", false, Table::Present}, {"zel-v6", true, Table::Absent},
                        {"zel-v6", true, Table::Short},    {"zel-v6", true, Table::TooMany}};
  for (const Case c : cases) {
    const bool cmdRom = std::strcmp(c.board, "zel-v6") == 0;
    Board& board = UseBoard(c.board);
    // A copy, so that the changes below stay in this case. The board keeps its own ROM, which
    // later also serves as the undamaged source for moving the legacy table.
    std::vector<UCHAR> rom = board.rom;
    // A 16-bit offset stored low byte first: bytes 0x40, 0x01 at 0x48 would put the header at
    // 0x140.
    const ULONG header = rom[0x48] | rom[0x49] << 8;
    // Reads a low-byte-first word from the copy, which it captures by reference. The pointer and
    // table offsets are fetched through it before the switch changes anything.
    auto word = [&](ULONG at) { return ULONG(rom[at] | rom[at + 1] << 8); };
    // The power table's word: in the master data table on a command-table ROM (a 4-byte header, then a
    // word a table), at header +104 on a legacy ROM.
    const ULONG pointer = cmdRom ? word(header + 32) + 4 + 2 * sim::hw::rom::kDataPower : header + 104;
    const ULONG table = word(pointer);
    // A zero offset would mean there is no table, and the count byte read and patched below would
    // then belong to something else near the start of the image.
    ASSERT_NE(table, 0u);
    // The level count: byte 9 of the command-table power table, byte 8 of the legacy header.
    const ULONG count = table + (cmdRom ? 9 : 8);
    // Confirms that the located byte really is the level count before it is overwritten; both
    // boards' tables hold two levels.
    ASSERT_EQ(rom[count], 2);
    switch (c.table) {
      case Table::Present: break;
      // Clears both bytes of the 16-bit offset; the table itself stays in the image but is no
      // longer reachable through its pointer.
      case Table::Absent: rom[pointer] = rom[pointer + 1] = 0; break;
      case Table::TooMany: rom[count] = 9; break;
      case Table::Short:
        if (cmdRom) {
          rom[count] = 3;  // the table's size holds two
        } else {
          // The legacy table moved to the ROM's end, where its second level lies past the image.
          const ULONG length = rom[2] * 512u, bytes = rom[table] + GCO_POWER_ENTRY_BYTES;
          // The image length is byte 2 times 512, so 0x60 would give 49152 bytes. The check keeps
          // the copy below within the vector. The bytes moved are the table's header, whose size
          // is its first byte, plus a single entry, so the first level ends exactly at the image's
          // end and the second would start beyond it.
          ASSERT_LE(length, rom.size());
          // Copies from the board's untouched ROM and not from the patched vector, so source and
          // destination cannot overlap, even if the table already lies near the end.
          std::copy_n(board.rom.begin() + table, bytes, rom.begin() + (length - bytes));
          // Stores the new offset low byte first, matching the way the word lambda reads it.
          rom[pointer] = UCHAR(length - bytes), rom[pointer + 1] = UCHAR((length - bytes) >> 8);
        }
        break;
    }
    // Taken after the patches, so the comparison at the end of the case catches only writes made
    // through the object while it is built and queried.
    const std::vector<UCHAR> before = rom;
    for (const FamilyRow& f : kFamilies) {
      // These families have no power slots whatever the hook and the ROM say, which the test above
      // already shows, so running them here would add nothing.
      if (f.power == PowerKind::None) continue;
      SCOPED_TRACE(testing::Message() << "family " << f.family << " on " << c.board << (c.hook ? "" : ", hook off")
                                      << ", power table " << int(c.table));
      ResetMiniport();
      // The hook is on by default, so only the off case writes a value. It must follow
      // ResetMiniport, which would otherwise clear it again.
      if (!c.hook) SetDword("GCOHOOK_QuellarSupport", 0);
      MP_ADAPTER_INFO info = board.Info(f.family);
      // Both pointers have to be redirected to the patched copy: the image base, and the header
      // inside it. If one still pointed into the board's ROM, the build would see a mixture of the
      // two.
      info.pvRomImage = rom.data();
      info.pvRomData = rom.data() + header;
      Prepared p;
      ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
      // A refused table gives no levels beyond the running clocks' own, so the table-bound families
      // offer no power states; the hook-bound ones still offer that one level.
      const ExpectedObject e = RegisterObject(f, cmdRom, c.hook, c.table == Table::Present, true);
      // Masks out the one bit under test. The rest of the word was compared in full by the test
      // above.
      EXPECT_EQ(p.gco.ulCapsH & GCO_H_POWER_STATES, e.h & GCO_H_POWER_STATES);
      EXPECT_EQ(p.gco.GetPowerStates != nullptr, (e.h & GCO_H_POWER_STATES) != 0);
      if (p.gco.GetPowerStates) {
        ULONG current = 0, levels = 0;
        GCO_POWER_STATE_TABLE out;
        EXPECT_EQ(p.gco.GetPowerStates(p.state(), &current, &levels, &out), 1u);
        // An intact table gives two levels even with the hook off, for those families that still
        // offer the slot. With a damaged or absent table only the level of the running clocks
        // remains.
        EXPECT_EQ(levels, c.table == Table::Present ? 2u : 1u);
        EXPECT_EQ(current, 1u);
      }
    }
    EXPECT_EQ(rom, before) << "the ROM is only read";
  }
}

// Per family: what the family table adds beyond the capability words.
TEST_F(Enable, WhatEachFamilyBuilds) {
  struct Case {
    ULONG family;
    const char* board;  // zel-d2: legacy ROM; zel-v6: command-table ROM
    ULONG revision;
    BOOL result;
    ULONG controllers;
    // Optional setup: registry values or chip registers. It runs after the common reset of
    // registers 20 and 80 and before the build, so it may override what the loop has set.
    std::function<void(Board&)> prepare;
    // Optional checks after the common ones. The state is passed as GCO_STATE even for families 60
    // and 61, whose block holds a GCO_CMD_STATE, so those checks cast it first.
    std::function<void(const GCO_INTERFACE&, GCO_STATE*)> check;
  };
  std::vector<Case> cases = {
      {5, "zel-d2", 1, TRUE, 1, [](Board& b) { b.chip().poke(20, 0x2000000); },
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         // Comes from the poke in this case's setup; the loop clears register 20 before that, so
         // the bit cannot be left over from an earlier case.
         EXPECT_EQ(g.aulControllerFlags[0], 1u) << "register 20 bit 25";
         EXPECT_EQ(g.aulControllerFlags[1], 0u);
         EXPECT_EQ(g.aulControllerCaps[0], 0x20408u | 0x66u);
         EXPECT_EQ(g.aulControllerCaps[1], 0u);
         EXPECT_STREQ(g.pszName, "Q9-F05");
         EXPECT_EQ(s->ulOverlayGammaSet, 0u);
       }},
      {6, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         // The next case runs the same family at revision 2, where bit 0x8000 is gone and the DAC
         // word changes from 0x880000 to 0x280000, so the pair marks the boundary between
         // revisions 1 and 2.
         EXPECT_EQ(s->Header.aulFeature[3], 0xCu | 0x8000u) << "revision below 2";
         EXPECT_EQ(s->ulDacAdjust, 0x880000u);
         EXPECT_EQ(g.aulControllerFlags[1], 1u);
         // Works out to 0x1077F. Controller 1 gets only the 0x10718 part, so the 0x66 and 0x1 bits
         // are specific to controller 0.
         EXPECT_EQ(g.aulControllerCaps[0], 0x10718u | 0x66u | 0x1u) << "RMX from the row's rule bits";
         EXPECT_EQ(g.aulControllerCaps[1], 0x10718u);
       }},
      {6, "zel-d2", 2, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0xCu);
         EXPECT_EQ(s->ulDacAdjust, 0x280000u);
       }},
      {7, "zel-d2", 2, TRUE, 2, [](Board&) { SetDword("NX41_PA12N", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->ulDacAdjust, 0x880000u); }},
      {8, "zel-d2", 2, TRUE, 2, [](Board&) { SetDword("GCORULE_VKLBTVPLLWA", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         // The result is 0x12C0. Bit 0x80 is already contained in 0x1280, so of the two added bits
         // only 0x40 changes the value.
         EXPECT_EQ(s->Header.aulFeature[3], 0x1280u | 0x40u | 0x80u);
         EXPECT_EQ(s->ulOverlayGammaSet, 1u) << "the wide list";
         EXPECT_EQ(s->aulDisplayBaseMask[0], 0x7FFFFFFu);
       }},
      {22, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[0], 0xA00402FFu); }},
      {27, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE*) {
         EXPECT_EQ(g.FirstAvailable.ulWhole, 1600u) << "the constant in place of the memory's bandwidth";
         EXPECT_EQ(g.SecondAvailable.ulWhole, 1600u);
         EXPECT_EQ(g.Reference.ulWhole, 1600u);
         EXPECT_EQ(g.Surplus.ulWhole, 0u);
       }},
      // FamilyRow 42 takes family 6's steps from the standard list on: the row's DAC word, no revision bit.
      {42, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0x20Du | 0x20u);
         // Gives 0x21201CBE. The loop sets bits 0-1 of register 80 to zero first; otherwise 0x4000
         // or 0x8000 could be added to this word.
         EXPECT_EQ(s->Header.aulFeature[0], 0x212014BEu | 0x800u);
         EXPECT_EQ(s->ulDacAdjust, 0x880000u);
       }},
      {44, "zel-d2", 1, TRUE, 2,
       [](Board&) {
         SetDword("GXORule_CvUsesDacx", 1);
         SetDword("GCORULE_FracFbDivSupport", 1);
       },
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0x1001200u | 0x2000u);
         EXPECT_EQ(s->Header.aulFeature[0], 0x283B04BEu | 0x4000000u);
         EXPECT_EQ(s->Header.aulFeature[1], 0x200444DEu | 0x1u);
         EXPECT_EQ(s->aulDisplayBaseMask[0], 0xFFFFFFFu);
         EXPECT_EQ(s->ulCriticalPointLimit, 128u);
         EXPECT_EQ(s->ulRequestSizeLimit, 124u);
       }},
      {45, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->ulOverlayGammaSet, 1u); }},
      {46, "zel-d2", 3, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->aulDisplayBaseMask[1], 0xFFFFFFFu);
         // The counterpart of the next case, which builds the same family on the command-table ROM
         // and expects this bit set.
         EXPECT_EQ(s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM, 0u);
       }},
      // A register-programmed family on a command-table ROM: the ROM's firmware record and controller count.
      {46, "zel-v6", 3, TRUE, 2, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         EXPECT_EQ(s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM, GXO_OPTION_CMD_TABLE_ROM);
         // The unary plus hands the macro a promoted copy of the member, where EXPECT_EQ would
         // otherwise bind a reference to it.
         EXPECT_EQ(+s->RomPll.usHeaderSize, 88);
         EXPECT_EQ(g.aulControllerCaps[0] & 0x8000u, 0x8000u) << "ROM flag bit 0";
       }},
      {48, "zel-d2", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[3], 0x30210u | 0x1000u); }},
      {52, "zel-d2", 2, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[2], 0x600u);
         EXPECT_EQ(s->Header.aulFeature[1], 0x229044DEu) << "the memory-controller flag is clear";
       }},
      // The memory-controller flag (indirect register 38 bit 11, through the chip's own index mask).
      {52, "zel-d2", 2, TRUE, 2,
       [](Board& b) {
         // Register 126 selects the indirect register and 127 carries its data, so the selection
         // has to come first. 0x26 is 38 in decimal and 0x800 is bit 11. The final write of 0
         // removes the selection. The loop clears the bit in the same way after the build.
         b.chip().write_register(126, 0x26 | 0x100);
         b.chip().write_register(127, 0x800);
         b.chip().write_register(126, 0);
       },
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[1], 0x229044DEu | 0x40000u); }},
      {55, "zel-d2", 3, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[3], 0x1081210u | 0x2000000u); }},
      {57, "zel-d2", 2, TRUE, 2, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         // The loop sets flag 0x8 in the adapter information for family 57 only, and that is where
         // the added bit comes from: 0x47E4 becomes 0x47E5.
         EXPECT_EQ(s->Header.aulFeature[2], 0x47E4u | 0x1u) << "the feature byte's bit 3";
         EXPECT_STREQ(g.pszName, "Q9-F57B");
       }},
      {59, "zel-d2", 2, TRUE, 2, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->usRowWidthLimit, 1920);
         EXPECT_EQ(s->ulRequestSizeLimit, 124u);
       }},
      // The command-table object; any command-table ROM with a family row builds it.
      {60, "zel-v6", 1, TRUE, 2, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* state) {
         // p.state() is typed for the register-programmed object. For families 60 and 61 the same
         // memory has the command-table layout, so reading it through GCO_STATE members would give
         // unrelated fields.
         auto* s = reinterpret_cast<GCO_CMD_STATE*>(state);
         EXPECT_STREQ(g.pszName, "GCO");
         EXPECT_EQ(g.aulControllerFlags[0] | g.aulControllerFlags[1], 0u);
         EXPECT_EQ(s->aulMapping[0], 1u);
         EXPECT_EQ(s->aulMapping[3], 2u);
         EXPECT_EQ(s->ulLineBufferSplit, 0u);
         EXPECT_EQ(s->Start.aucRomRevisions[24], 1) << "table 36 of format revision 1";
         EXPECT_EQ(s->aucFirmware[0], 10) << "the firmware record from its revision on";
       }},
      {61, "zel-v6", 1, TRUE, 2, [](Board&) { SetDword("GXOUseLBAdrMode", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* state) {
         // The case before this one builds without the registry value and expects 0, so the 640 is
         // due to GXOUseLBAdrMode.
         EXPECT_EQ(reinterpret_cast<GCO_CMD_STATE*>(state)->ulLineBufferSplit, 640u);
       }},
      {60, "zel-d2", 1, FALSE, 0, nullptr, nullptr},  // no command-table ROM
      {61, "zel-d2", 1, FALSE, 0, nullptr, nullptr},
      {50, "zel-d2", 1, TRUE, 0, nullptr, nullptr},  // nothing built
      {24, "zel-d2", 1, FALSE, 0, nullptr, nullptr},
      {30, "zel-d2", 1, FALSE, 0, nullptr, nullptr},
  };
  // Grouped by board (one machine at a time).
  for (const char* boardName : {"zel-d2", "zel-v6"}) {
    for (const Case& c : cases) {
      if (std::strcmp(c.board, boardName) != 0) continue;
      SCOPED_TRACE(testing::Message() << "family " << c.family << " on " << c.board << " revision " << c.revision);
      ResetMiniport();
      Board& board = UseBoard(c.board);
      // Register 20 bit 25 marks controller 0 as running in the built record. It is cleared before
      // the case's own setup so that only family 5's poke can set it.
      board.chip().poke(20, 0);
      // One memory channel wired (register 80 bits 0-1 = 0), so that feature word 1 is the row's own.
      const ULONG memoryControl = board.chip().peek(80);
      board.chip().poke(80, memoryControl & ~0x3u);
      // Must come before the build, which reads the registry and the registers, and after the two
      // pokes above, which would otherwise undo a setup that touches the same registers.
      if (c.prepare) c.prepare(board);
      MP_ADAPTER_INFO info = board.Info(c.family);
      info.ulAsicRevision = c.revision;
      info.ulFlags |= c.family == 57 ? 0x8 : 0;
      Prepared p;
      // Snapshot of the record as Prepared leaves it, used to show that a refused family, or
      // family 50, changes no byte of it.
      const GCO_INTERFACE before = p.gco;
      ASSERT_EQ(bGCOEnable(Handle(), p.block.data(), &info, &p.gco), c.result);
      board.chip().poke(80, memoryControl);
      // Clears bit 11 of indirect register 38 again. The board outlives the case, and the other
      // family 52 case expects feature word 2 without 0x40000.
      if (c.family == 52) {  // the flag back as the other cases find it
        board.chip().write_register(126, 0x26 | 0x100);
        board.chip().write_register(127, 0);
        board.chip().write_register(126, 0);
      }
      // Family 50 is the odd one: the call returns TRUE and yet builds nothing. It has to leave
      // here along with the failures, since the checks below would read a record and a state that
      // were not filled in.
      if (!c.result || c.family == 50) {
        EXPECT_EQ(std::memcmp(&before, &p.gco, sizeof before), 0) << "the record stays as the layer wrote it";
        continue;
      }
      EXPECT_EQ(p.gco.ulSize, GCO_INTERFACE_SIZE);
      EXPECT_EQ(p.gco.pvOwner, &kOwner);
      EXPECT_EQ(p.gco.ulVersion, 0x00970200u);
      EXPECT_EQ(p.gco.ulControllerCount, c.controllers);
      // Separates the two object layouts. The GCO_STATE members below are meaningful only for the
      // register-programmed families; from 60 on, the words and slots of the command-table object
      // are compared instead.
      if (c.family < 60) {
        // With the bandwidth slots the three values start at the memory bandwidth.
        if (c.family != 27) {
          // Family 27 is left out because its values start at the constant 1600, not at what
          // GetMemoryBandwidth reports; its own case checks that.
          GCO_FIXED m{};
          p.gco.GetMemoryBandwidth(p.state(), &m);
          EXPECT_EQ(p.gco.FirstAvailable.ulWhole, m.ulWhole);
          EXPECT_EQ(p.gco.Reference.ulWhole, m.ulWhole);
        }
        EXPECT_EQ(p.state()->Header.pvOwner, &kOwner);
        EXPECT_EQ(p.state()->Header.pfnService, &OwnerService);
        EXPECT_EQ(p.state()->Header.pvState, p.state());
        EXPECT_EQ(p.state()->Header.pModeTable, GCO_MODE_TABLE.data());
        EXPECT_EQ(p.state()->ulSetModeDelay, 40u);
        EXPECT_EQ(p.state()->ulMaxTmdsFrequency, 16500u);
        // The default that the registry cases fall back to when GCOOPTION_MinMemEff comes without
        // its rule or lies outside the accepted range.
        EXPECT_EQ(p.state()->ulMinMemoryEfficiency, 0x34E66666u);
        EXPECT_EQ(p.state()->lOverlayOwner, -1);
        EXPECT_EQ(p.state()->aulPixelFormat[0], 0x200u);
        // Bit 0 marks a controller that has not loaded a palette yet, so it must be set right
        // after the build; the controller's first SetPaletteEntries clears it.
        EXPECT_EQ(p.state()->aulStatus[0] & 1u, 1u);
        EXPECT_EQ(p.state()->aTmdsLimits[0].usMaxClock, 14000);
        EXPECT_EQ(p.state()->Modes.ulMaxClock, 0xFFFFu);
      } else {
        const ExpectedObject e = CommandObject();
        EXPECT_EQ(p.gco.ulCapsS, e.s);
        EXPECT_EQ(p.gco.ulCapsH, e.h);
        EXPECT_EQ(p.gco.ulCapsP, e.p);
        EXPECT_EQ(FilledSlots(p.gco), e.slots) << SlotText(FilledSlots(p.gco));
      }
      if (c.check) c.check(p.gco, p.state());
    }
  }
}

// The memory channels the board wires (register 80 bits 0-1) add to feature word 1: 1 its bit 0x4000, 2
// its bit 0x8000, on top of the capability row's bits.
TEST_F(Enable, TheWiredMemoryChannelsAddToFeatureWordOne) {
  Board& board = UseBoard("zel-d2");
  const ULONG memoryControl = board.chip().peek(80);
  for (const ULONG family : {42u, 48u}) {
    const ULONG row = pGCOFindAsicCaps(family)->aulFeature[0];
    // The pairs are register bits and the expected addition. Only the values 1 and 2 add a bit; 0
    // and 3 leave the row's word as it is.
    for (const auto& [bits, added] : {std::pair{0u, 0u}, {1u, 0x4000u}, {2u, 0x8000u}, {3u, 0u}}) {
      SCOPED_TRACE(testing::Message() << "family " << family << ", register 80 bits " << bits);
      ResetMiniport();
      // Replaces bits 0-1 only and takes the rest from the value saved before the loop, so one
      // round's setting does not carry over into the next.
      board.chip().poke(80, (memoryControl & ~0x3u) | bits);
      MP_ADAPTER_INFO info = board.Info(family);
      Prepared p;
      ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
      // For family 42, whose row gives 0x21201CBE, register bits 1 lead to 0x21205CBE and register
      // bits 2 to 0x21209CBE.
      EXPECT_EQ(p.state()->Header.aulFeature[0], row | added);
    }
  }
  // Puts the register back for later tests that use the same board.
  board.chip().poke(80, memoryControl);
}

// The command-table object maps exactly one display to a controller.
TEST_F(Enable, CommandTableObjectMapsOneDisplayPerController) {
  Board& board = UseBoard("zel-v6");
  MP_ADAPTER_INFO info = board.Info(60);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  struct Case {
    ULONG displays;
    BOOL want;
  };
  // Single displays 0x1, 0x8 and 0x40 are accepted; none at all, two (0x9) or seven (0x7F) are
  // refused. 0x20000001 passes although two bits are set, so bit 29 does not count as a display.
  // 0x80 fails although it is a single bit, so it is not a display this object maps.
  for (const Case c : {Case{0x1, TRUE}, Case{0x8, TRUE}, Case{0x40, TRUE}, Case{0x9, FALSE}, Case{0, FALSE},
                       Case{0x20000001, TRUE}, Case{0x80, FALSE}, Case{0x7F, FALSE}}) {
    EXPECT_EQ(p.gco.IsDeviceMappingSupported(p.state(), 1, c.displays), c.want) << std::hex << c.displays;
  }
}

class EnableRegistry : public ObjectTest {
 protected:
  // Builds one object on the legacy board at revision 2 from whatever registry values the test has
  // set beforehand. Each call replaces p, so a state pointer from an earlier call is dangling
  // afterwards and has to be taken again from the return value.
  GCO_STATE* Build(ULONG family = 7, BOOL expect = TRUE) {
    Board& board = UseBoard("zel-d2");
    info = board.Info(family);
    info.ulAsicRevision = 2;
    p = std::make_unique<Prepared>();
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns a pointer.
    EXPECT_EQ(bGCOEnable(Handle(), p->block.data(), &info, &p->gco), expect);
    return p->state();
  }
  // Kept as a member so that a test can change it after Build and run the entry again, as the TMDS
  // table test does with the ROM pointers.
  MP_ADAPTER_INFO info{};
  std::unique_ptr<Prepared> p;
};

TEST_F(EnableRegistry, HooksRulesAndTheirSlots) {
  // A hook of 2 clears (only 1 sets); the SetDisplayOffset and EnableOverlay hooks default to off.
  SetDword("GCOHOOK_GetModeTiming", 2);
  SetDword("GCOHOOK_EnableOverlay", 1);
  GCO_STATE* s = Build();
  EXPECT_EQ(p->gco.ulCapsS & GCO_S_GET_MODE_TIMING, 0u);
  EXPECT_EQ(p->gco.GetModeTiming, nullptr);
  EXPECT_EQ(p->gco.ulCapsS & GCO_S_ENABLE_OVERLAY, GCO_S_ENABLE_OVERLAY);
  EXPECT_NE(p->gco.EnableOverlay, nullptr);
  EXPECT_EQ(p->gco.SetDisplayOffset, nullptr);
  EXPECT_EQ(s->ulHooks & GCOHOOK_Gamma16Correction, GCOHOOK_Gamma16Correction) << "the defaults";
  EXPECT_EQ(s->ulHooks & GCOHOOK_GammaCorrection, 0u);
  // In rule table 2 any nonzero value sets; its bandwidth factors are then read.
  ResetMiniport();
  // The value 2 is deliberate: it would switch a hook off, as shown above with GetModeTiming, but
  // it sets a rule of this table.
  SetDword("GCORULE_ModeBW_Efficiency", 2);
  SetDword("GCOOPTION_ModeBWFactorC1", 50);
  SetDword("GCOOPTION_ModePkBWFactorC2", 81);
  SetDword("GCORULE_ForceSingleController", 1);
  s = Build();
  EXPECT_EQ(s->ulRules2 & GCORULE_ModeBW_Efficiency, GCORULE_ModeBW_Efficiency);
  EXPECT_EQ(s->aulBwFactors[0], 50u);
  // Index 5 is the place of ModePkBWFactorC2 in the option table. The refused value leaves 0,
  // while the valid 50 for ModeBWFactorC1 at index 0 is stored.
  EXPECT_EQ(s->aulBwFactors[5], 0u) << "81 is refused";
  EXPECT_EQ(p->gco.ulControllerCount, 1u) << "forced single controller";
  EXPECT_EQ(p->gco.aulControllerFlags[1], 0u);
  // Without the rule the factors are not read.
  ResetMiniport();
  SetDword("GCOOPTION_ModeBWFactorC1", 50);
  s = Build();
  EXPECT_EQ(s->aulBwFactors[0], 0u);
  // Shows that the rule prevents the read itself. The zero factor alone could also mean that the
  // value was read and then refused.
  EXPECT_FALSE(WasRead("GCOOPTION_ModeBWFactorC1"));
}

TEST_F(EnableRegistry, SingleValues) {
  struct Case {
    const char* what;
    // Raw bytes by value name, not numbers, because the length matters too: a two-byte
    // SetModeDelay has to be treated as absent and binary values have lengths of their own.
    std::map<std::string, std::vector<UCHAR>> values;
    ULONG family;
    std::function<void(GCO_STATE*, const GCO_INTERFACE&)> check;
  };
  // Lays a number out as a four-byte registry value, low byte first: 500 is 0x1F4 and becomes F4
  // 01 00 00.
  auto dw = [](ULONG v) { return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; };
  std::vector<Case> cases = {
      {"SetModeDelay 500 is capped at 100",
       {{"GCOOPTION_SetModeDelay", dw(500)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulSetModeDelay, 100u); }},
      {"SetModeDelay 0",
       {{"GCOOPTION_SetModeDelay", dw(0)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulSetModeDelay, 0u); }},
      {"a 2-byte SetModeDelay is absent",
       {{"GCOOPTION_SetModeDelay", {5, 0}}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulSetModeDelay, 40u); }},
      {"MinMemEff 90 with the rule",
       {{"GCOOPTION_MinMemEff", dw(90)}, {"GCORULE_IncreaseMinMemEff", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         // The expected value is computed with the object's own float routines, so the comparison
         // can be exact instead of needing a tolerance.
         EXPECT_EQ(s->ulMinMemoryEfficiency, ulGCOFloatDiv(ulGCOFloatFromInt(90), ulGCOFloatFromInt(100)));
       }},
      {"MinMemEff 90 without the rule",
       {{"GCOOPTION_MinMemEff", dw(90)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulMinMemoryEfficiency, 0x34E66666u); }},
      {"MinMemEff 30 lies below 0x34660000",
       {{"GCOOPTION_MinMemEff", dw(30)}, {"GCORULE_IncreaseMinMemEff", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulMinMemoryEfficiency, 0x34E66666u); }},
      {"MinMemEff 101 lies above 1",
       {{"GCOOPTION_MinMemEff", dw(101)}, {"GCORULE_IncreaseMinMemEff", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulMinMemoryEfficiency, 0x34E66666u); }},
      {"RefDiv 0 leaves the override and SlowerEdge unread",
       {{"GCOOPTION_RefDiv", dw(0)}, {"GCOOPTION_SlowerEdge", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         // Read together with the next two cases: once RefDiv is present its value is used, even
         // 0, and SlowerEdge is not looked at. Only when RefDiv is absent does SlowerEdge give 12.
         // Presence decides, not a nonzero value.
         EXPECT_EQ(s->usRefDivOverride, 0);
         EXPECT_FALSE(WasRead("GCOOPTION_SlowerEdge"));
       }},
      {"RefDiv 7",
       {{"GCOOPTION_RefDiv", dw(7)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->usRefDivOverride, 7); }},
      {"SlowerEdge without RefDiv",
       {{"GCOOPTION_SlowerEdge", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->usRefDivOverride, 12); }},
      {"MaxTMDSFreq only with its rule, 0 too",
       {{"GCOOPTION_MaxTMDSFreq", dw(0)}, {"GCORULE_RestrictTMDSFreq", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulMaxTmdsFrequency, 0u); }},
      {"MaxTMDSFreq without its rule",
       {{"GCOOPTION_MaxTMDSFreq", dw(12000)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulMaxTmdsFrequency, 16500u); }},
      {"MaxECPFreq, MaxDACFreq, MaxTmdsPllOutFreq, HDTV format",
       {{"GCOOPTION_MaxECPFreq", dw(30000)},
        {"GCOOPTION_MaxDACFreq", dw(35000)},
        {"GCOOPTION_MaxTmdsPllOutFreq", dw(9)},
        {"HDTVRULE_SIGNALFORMAT", dw(3)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         EXPECT_EQ(s->ulMaxEcpFrequency, 30000u);
         EXPECT_EQ(s->ulMaxDacFrequency, 35000u);
         // The limit is kept twice, in the state and in its header, and both copies have to agree.
         EXPECT_EQ(s->Header.ulMaxDacFrequency, 35000u);
         EXPECT_EQ(s->ulMaxTmdsPllOut, 9u);
         EXPECT_EQ(s->ulHdtvSignalFormat, 3u);
       }},
      {"NOBWCALFORMODETABLE clears 0x400 of both controllers",
       {{"GCOOPTION_NOBWCALFORMODETABLE", dw(1)}},
       7,
       [](GCO_STATE*, const GCO_INTERFACE& g) {
         EXPECT_EQ(g.aulControllerCaps[0] & 0x400u, 0u);
         EXPECT_EQ(g.aulControllerCaps[1] & 0x400u, 0u);
       }},
      {"IgnoreVCutoffBug clears feature word 4 bit 0x400",
       {{"GCOOPTION_IgnoreVCutoffBug", dw(1)}},
       22,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->Header.aulFeature[3], 0x600D1Eu & ~0x400u); }},
      {"DisableTMDSReducedBlanking",
       {{"GCORULE_DisableTMDSReducedBlanking", dw(1)}, {"GCORULE_IntTMDSReduceBlankTiming", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         // Works out to 0xC000. The disabling rule wins over GCORULE_IntTMDSReduceBlankTiming,
         // which is set in the same case: the internal flag below stays 0.
         EXPECT_EQ(s->Header.aulFeature[1], 0xC010u & ~0x10u);
         EXPECT_EQ(s->Header.aulFeature[2], 0u);
         EXPECT_EQ(s->ulRules1 & GCORULE_TMDS_FITTING_RULES, 0u);
         EXPECT_EQ(s->ulIntReducedBlanking, 0u);
       }},
      {"reduced-blanking flags follow their rules",
       {{"GCORULE_ExtTMDSReduceBlankTiming", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         EXPECT_EQ(s->ulExtReducedBlanking, 1u);
         EXPECT_EQ(s->ulIntReducedBlanking, 0u);
       }},
      {"DisableReducedTMDSTiming sets flag bit 0",
       {{"DisableReducedTMDSTiming", dw(4)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->ulFlags & 1u, 1u); }},
      {"TMDS limits and the digital-CRT list",
       {{"GCOOPTION_ExtTMDSMaxTMDSClockSpeed", dw(20000)}, {"GCOOPTION_DigitalCrtInfo", {0x68, 0xAC, 0, 1}}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         EXPECT_EQ(s->aTmdsLimits[1].usMaxClock, 20000);
         EXPECT_EQ(s->ulDigitalCrtCount, 1u);
         // The four bytes 68 AC 00 01 are joined with the first byte highest, the opposite of the
         // order dw uses for numbers.
         EXPECT_EQ(s->aulDigitalCrt[0], 0x68AC0001u);
       }},
      {"UpdateAllActiveDisplays",
       {{"UpdateAllActiveDisplays", dw(1)}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) {
         EXPECT_EQ(s->Start.ulOptionBits & GXO_OPTION_UPDATE_ALL_DISPLAYS, GXO_OPTION_UPDATE_ALL_DISPLAYS);
       }},
      {"the registry's DAC adjustment replaces the ROM's",
       {{"GXOOPTION_DacBgAdjValue", {1, 2, 3, 4, 5, 6}}},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->aaucDacPairs[2][1], 6); }},
      {"the ROM's DAC adjustment without one",
       {},
       7,
       [](GCO_STATE* s, const GCO_INTERFACE&) { EXPECT_EQ(s->aaucDacPairs[0][0], 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMiniport();
    // Replaces the whole registry after the reset, so a case sees exactly its own values and
    // nothing from the previous one.
    MP().registry = c.values;
    GCO_STATE* s = Build(c.family);
    c.check(s, p->gco);
  }
}

TEST_F(EnableRegistry, TmdsPairTablesComeFromTheRomOrTheRow) {
  GCO_STATE* s = Build(7);
  // The ROM's internal TMDS table replaces the row's first table only; the second and third are the row's.
  EXPECT_EQ(s->aTmdsPairs[0].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[0].ulValue, 0xA0u);
  EXPECT_EQ(s->aTmdsPairs[1].ulCount, 0u);
  EXPECT_EQ(s->aTmdsPairs[2].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[0].ulLimit, 25000u);
  // A ROM without the table: the row's first table ({12000, 2587}, {max, 2623} on family 7).
  std::vector<UCHAR> rom = UseBoard("zel-d2").rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  // Clears the 16-bit pointer to the internal TMDS table in a copy of the ROM, which makes the
  // object fall back to the family's row.
  rom[header + 52] = rom[header + 53] = 0;
  info.pvRomImage = rom.data();
  info.pvRomData = rom.data() + header;
  // Calls the entry directly, since Build would fetch the adapter information afresh and lose the
  // two ROM pointers just changed. The state pointer is then taken again because the old block is
  // gone.
  p = std::make_unique<Prepared>();
  ASSERT_TRUE(bGCOEnable(Handle(), p->block.data(), &info, &p->gco));
  s = p->state();
  ASSERT_EQ(s->aTmdsPairs[0].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[0].ulLimit, 12000u);
  // The largest possible limit makes the last pair catch any clock above the 12000 of the first.
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[1].ulLimit, 0xFFFFFFFFu);
  EXPECT_EQ(s->aTmdsPairs[1].ulCount, 0u) << "the row's second table is empty";
  // Build takes the board's information again, so this run is back on the intact ROM.
  s = Build(44);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[0].ulValue, 0xA0u) << "the ROM's table";
  ASSERT_EQ(s->aTmdsPairs[1].ulCount, 1u) << "the row's second table stays beside the ROM's";
  EXPECT_EQ(s->aTmdsPairs[1].aPairs[0].ulValue, 721367u);
}

TEST_F(EnableRegistry, BadInput) {
  Board& board = UseBoard("zel-d2");
  MP_ADAPTER_INFO i = board.Info();
  Prepared q;
  // Four bytes too many: the record's size must match exactly, and a mismatch must be detected
  // before anything is written to the record or to the state block.
  q.gco.ulSize = GCO_INTERFACE_SIZE + 4;
  const GCO_INTERFACE before = q.gco;
  EXPECT_FALSE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
  EXPECT_EQ(std::memcmp(&before, &q.gco, sizeof before), 0) << "nothing written";
  EXPECT_TRUE(std::all_of(q.block.begin(), q.block.end(), [](std::uint64_t w) { return w == 0; }));
  // Restores the right size, so that each of the three calls below can be refused only for its one
  // null argument.
  q.gco.ulSize = GCO_INTERFACE_SIZE;
  EXPECT_FALSE(bGCOEnable(Handle(), nullptr, &i, &q.gco));
  EXPECT_FALSE(bGCOEnable(Handle(), q.block.data(), nullptr, &q.gco));
  EXPECT_FALSE(bGCOEnable(Handle(), q.block.data(), &i, nullptr));
}

// The slots of the built record on the board: register access through the layer's slot, BIOS tables,
// placeholders of parts not built yet.
TEST_F(EnableRegistry, SlotsOfTheBuiltRecord) {
  GCO_STATE* s = Build(7);
  Board& board = UseBoard("zel-d2");
  board.chip().poke(300, 0xF0);
  GCO_REGISTER_FIELD f{300, 0xF, 5, 0, 300};
  // The low nibble of 0xF0 is replaced by 5 and the high nibble is kept, which makes 0xF5; the
  // slot returns the register's new value.
  EXPECT_EQ(p->gco.AccessRegister(s, GCO_ACCESS_WRITE, 0, &f), 0xF5u);
  UCHAR table[20] = {};
  // The length goes both ways: the buffer's size on the way in (20), the number of bytes delivered
  // on the way out (10). It therefore has to be set again before each call.
  ULONG length = sizeof table;
  ASSERT_TRUE(p->gco.GetBiosInfoTable(s, table, &length));
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::memcmp(table, "$ZEL", 4), 0);
  length = 12;
  ASSERT_TRUE(p->gco.GetBiosDataTable(s, table, &length));
  EXPECT_EQ(length, 12u);
  // One byte less than the 12 the table needs. The call returns 0 and also sets the length to 0,
  // so no partial table is reported.
  length = 11;
  EXPECT_EQ(p->gco.GetBiosDataTable(s, table, &length), 0u) << "a buffer smaller than the table";
  EXPECT_EQ(length, 0u);
  // SetMode sets the mode without a display list; the display offset then reports it, keeping the
  // caller's three words; a null adjustment record is refused.
  DAL_MODE m{0, 1024, 768, 32, 60};
  EXPECT_EQ(p->gco.SetMode(s, &m, 0, 0x2000, 4096, 1), 1u);
  // Filled with 7 beforehand so that both kinds of field can be told apart: those the call must
  // write, such as the base 0x2000 from SetMode, and the three caller words, whose combined value
  // stays 7 only if they are left alone.
  GCO_DISPLAY_SURFACE_INFO record{7, 7, {7, 7, 7}, 7, 7, 7, 7};
  EXPECT_EQ(p->gco.GetDisplayOffset(s, 0, &record), 1u);
  EXPECT_EQ(record.ulBase, 0x2000u);
  EXPECT_EQ(record.aulCaller[0] & record.aulCaller[1] & record.aulCaller[2], 7u);
  EXPECT_EQ(record.ulTileWidth, 256u);
  EXPECT_EQ(p->gco.SetAdjustmentTimings(s, 0, nullptr), 0u);
}

}  // namespace
}  // namespace gco_test
