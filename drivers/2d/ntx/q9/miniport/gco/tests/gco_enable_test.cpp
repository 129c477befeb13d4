// The entry and its builders: what bGCOEnable builds per family (result, controllers, capability
// words, slots, feature words, the state it leaves), the registry values it reads, and the record's
// slots on a booted board.
#include <algorithm>
#include <cstring>
#include <functional>

#include "gco_kit.h"

namespace gco_test {
namespace {

// The slots every register-programmed object has while only this part is built.
constexpr ULONG kS = GCO_S_ACCESS_REGISTER | GCO_S_GET_MODE_TIMING | GCO_S_BIOS_INFO_TABLE | GCO_S_BIOS_DATA_TABLE;
constexpr ULONG kH = GCO_H_VALIDATE_MODE;

std::vector<const char*> FilledSlots(const GCO_INTERFACE& g) {
  std::vector<const char*> out;
#define SLOT(n) \
  if (g.n) out.push_back(#n);
  SLOT(GetMemoryBandwidth)
  SLOT(GetCurrentModeBandwidth) SLOT(GetExtraBandwidth) SLOT(Release) SLOT(Enable) SLOT(EnumModes) SLOT(GetCrtcLine)
      SLOT(GetDefaultGamma) SLOT(GetDefaultGamma16) SLOT(GetTextCursorBlinkRange) SLOT(GetBiosDataTable)
          SLOT(GetBiosInfoTable) SLOT(GetDisplayOffset) SLOT(IsModeInModeTable) SLOT(SetAdjustmentTimings)
              SLOT(PreModeChange) SLOT(PostModeChange) SLOT(SetDfpSize) SLOT(SetGamma) SLOT(SetGamma16) SLOT(SetMode)
                  SLOT(SetPaletteEntries) SLOT(SetDisplayOffset) SLOT(EnableOverlay) SLOT(GetCrtcTimings)
                      SLOT(GetControllerState) SLOT(UpdateBiosState) SLOT(SetModeExtended)
                          SLOT(IsDeviceMappingSupported) SLOT(GetCrc) SLOT(AccessRegister) SLOT(GetModeTiming)
                              SLOT(ValidateMode) SLOT(AllocOverlay) SLOT(SetOverlayFormat) SLOT(FreeOverlay)
                                  SLOT(GetSystemBiosInfo) SLOT(GetPowerStates) SLOT(SetGPIOState) SLOT(GetClockInfo)
                                      SLOT(SetClocks) SLOT(SetEvent) SLOT(GetControllerProperty) SLOT(GetCrtcWindow)
                                          SLOT(SetOffsetControl) SLOT(GetTmdsOption) SLOT(SetModeCmdTable)
                                              SLOT(ServiceRequest) SLOT(Reserved452) SLOT(Reserved456) SLOT(Reserved460)
                                                  SLOT(Reserved464) SLOT(Reserved468) SLOT(GetCenteredTiming)
                                                      SLOT(SetPrimarySurface) SLOT(CalculateCvtTiming)
                                                          SLOT(EnableI2cEngine)
#undef SLOT
                                                              return out;
}

const std::vector<const char*> kRegisterSlots = {
    "Release",          "Enable",           "EnumModes",         "GetBiosDataTable",
    "GetBiosInfoTable", "GetDisplayOffset", "IsModeInModeTable", "SetAdjustmentTimings",
    "PreModeChange",    "PostModeChange",   "SetMode",           "SetPaletteEntries",
    "AccessRegister",   "GetModeTiming",    "ValidateMode"};
const std::vector<const char*> kCommandSlots = {
    "Release",          "Enable",           "EnumModes",     "GetCrtcLine",           "GetDefaultGamma16",
    "GetBiosDataTable", "GetBiosInfoTable", "GetDisplayOffset", "PreModeChange",      "PostModeChange",
    "SetGamma16",       "SetMode",
    "SetPaletteEntries", "GetCrtcTimings",  "UpdateBiosState",  "GetCrc",           "GetModeTiming",
    "ValidateMode",     "SetOverlayFormat", "FreeOverlay",      "GetSystemBiosInfo",
    "SetGPIOState",     "GetClockInfo",     "SetEvent",      "GetControllerProperty", "SetModeCmdTable",
    "ServiceRequest",
    "Reserved452",      "Reserved456",      "Reserved460",   "Reserved464",           "Reserved468",
    "EnableI2cEngine"};

// The capability bits and slots of the mode-set parts (timing, clocks, bandwidth, queries).
// The colour, overlay and power parts' bits follow their hooks (checked in their own tests).
constexpr ULONG kBuiltS = GCO_S_BANDWIDTH | GCO_S_CRTC_TIMINGS | GCO_S_CONTROLLER_STATE | GCO_S_SET_MODE_EXTENDED |
                          GCO_S_DEVICE_MAPPING | GCO_S_DFP_SIZE | GCO_S_TEXT_CURSOR_BLINK | GCO_S_OV_BRIGHTNESS |
                          GCO_S_OV_GAMMA | GCO_S_OV_CONTRAST | GCO_S_OV_SATURATION | GCO_S_OV_HUE | GCO_S_GET_CRC |
                          GCO_S_GAMMA16 | GCO_S_GAMMA | GCO_S_UPDATE_BIOS_STATE;
constexpr ULONG kBuiltH = GCO_H_CLOCK_INFO | GCO_H_SET_CLOCKS | GCO_H_PEAK_BANDWIDTH | GCO_H_MODE_BANDWIDTH |
                          GCO_H_CENTERED_TIMING | GCO_H_SERVICE_REQUEST | GCO_H_OVERLAY | GCO_H_TEST_HARNESS |
                          GCO_H_OV_ALPHA | GCO_H_GET_CRTC_WINDOW | GCO_H_SET_CRTC_WINDOW | GCO_H_OFFSET_CONTROL |
                          GCO_H_PRIMARY_SURFACE | GCO_H_POWER_STATES | GCO_H_SET_EVENT | GCO_H_CONTROLLER_PROPERTY |
                          GCO_H_SYSTEM_BIOS_INFO | GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION |
                          GCO_H_GET_TMDS_COHERENT | GCO_H_SET_TMDS_COHERENT | GCO_H_GPIO_STATE;
constexpr ULONG kBuiltP = GCO_P_BANDWIDTH_SLOTS | GCO_P_REPROGRAM_FIFO | GCO_P_CVT_TIMING | GCO_P_GTF_TIMING |
                          GCO_P_OV_ALPHA_PER_PIX | GCO_P_GET_EXT_TMDS_OPTION | GCO_P_SET_EXT_TMDS_OPTION |
                          GCO_P_DISPLAYS_ON_OFF;
bool IsBuiltSlot(const char* n) {
  for (const char* b : {"SetGPIOState", "GetMemoryBandwidth", "GetCurrentModeBandwidth", "GetExtraBandwidth", "GetCrtcLine",
                        "SetDfpSize", "GetCrtcTimings", "GetControllerState", "SetModeExtended",
                        "IsDeviceMappingSupported", "GetClockInfo", "SetClocks", "ServiceRequest", "GetCenteredTiming",
                        "CalculateCvtTiming", "GetDefaultGamma", "GetDefaultGamma16", "GetTextCursorBlinkRange",
                        "SetGamma", "SetGamma16", "GetCrc", "AllocOverlay", "FreeOverlay", "GetCrtcWindow",
                        "SetOffsetControl", "SetPrimarySurface", "GetPowerStates", "EnableI2cEngine", "SetEvent",
                        "GetControllerProperty", "GetTmdsOption", "UpdateBiosState", "GetSystemBiosInfo"})
    if (std::strcmp(n, b) == 0) return true;
  return false;
}

bool SameSlots(const std::vector<const char*>& a, const std::vector<const char*>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::strcmp(a[i], b[i]) != 0) return false;
  return true;
}
std::string Names(const std::vector<const char*>& v) {
  std::string s;
  for (const char* n : v) s += std::string(n) + " ";
  return s;
}

class Enable : public ObjectTest {};

// One row per family: the board whose ROM it runs on, and what the entry builds.
TEST_F(Enable, WhatEachFamilyBuilds) {
  struct Case {
    ULONG family;
    const char* board;  // zel-d2: legacy ROM; zel-v6: command-table ROM
    ULONG revision;
    BOOL result;
    ULONG controllers, s, h, p;
    std::function<void(Board&)> prepare;
    std::function<void(const GCO_INTERFACE&, GCO_STATE*)> check;
  };
  const ULONG rmx = GCO_S_RMX;
  std::vector<Case> cases = {
      {5, "zel-d2", 1, TRUE, 1, kS, kH, 0, [](Board& b) { b.chip().poke(20, 0x2000000); },
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         EXPECT_EQ(g.aulControllerFlags[0], 1u) << "register 20 bit 25";
         EXPECT_EQ(g.aulControllerFlags[1], 0u);
         EXPECT_EQ(g.aulControllerCaps[0], 0x20408u | 0x66u);
         EXPECT_EQ(g.aulControllerCaps[1], 0u);
         EXPECT_STREQ(g.pszName, "Q9-F05");
         EXPECT_EQ(g.EnableI2cEngine, nullptr);
         EXPECT_EQ(s->ulOverlayGammaSet, 0u);
       }},
      {6, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0xCu | 0x8000u) << "revision below 2";
         EXPECT_EQ(s->ulDacAdjust, 0x880000u);
         EXPECT_EQ(g.aulControllerFlags[1], 1u);
         EXPECT_EQ(g.aulControllerCaps[0], 0x10718u | 0x66u | 0x1u) << "RMX from the row's rule bits";
         EXPECT_EQ(g.aulControllerCaps[1], 0x10718u);
       }},
      {6, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0xCu);
         EXPECT_EQ(s->ulDacAdjust, 0x280000u);
       }},
      {7, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, [](Board&) { SetDword("NX41_PA12N", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->ulDacAdjust, 0x880000u); }},
      {8, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, [](Board&) { SetDword("GCORULE_VKLBTVPLLWA", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0x1280u | 0x40u | 0x80u);
         EXPECT_EQ(s->ulOverlayGammaSet, 1u) << "the wide list";
       }},
      {22, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[0], 0xA00402FFu); }},
      {27, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE*) {
         EXPECT_EQ(g.FirstAvailable.ulWhole, 1600u) << "the constant, even without the bandwidth part";
         EXPECT_EQ(g.SecondAvailable.ulWhole, 1600u);
         EXPECT_EQ(g.Reference.ulWhole, 1600u);
         EXPECT_EQ(g.Surplus.ulWhole, 0u);
       }},
      {42, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[3], 0x20Du | 0x20u | 0x8000u);
         EXPECT_EQ(s->Header.aulFeature[0], 0x212014BEu | 0x800u);
         EXPECT_EQ(s->ulDacAdjust, 0x880000u);
       }},
      {44, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0,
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
      {45, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->ulOverlayGammaSet, 1u); }},
      {46, "zel-d2", 3, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->aulDisplayBaseMask[1], 0xFFFFFFFu);
         EXPECT_EQ(s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM, 0u);
       }},
      // A register-programmed family on a command-table ROM: the ROM's firmware record and controller count.
      {46, "zel-v6", 3, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         EXPECT_EQ(s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM, GXO_OPTION_CMD_TABLE_ROM);
         EXPECT_EQ(+s->RomPll.usHeaderSize, 88);
         EXPECT_EQ(g.aulControllerCaps[0] & 0x8000u, 0x8000u) << "ROM flag bit 0";
       }},
      {48, "zel-d2", 1, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[3], 0x30210u | 0x1000u); }},
      {52, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[2], 0x600u); }},
      {55, "zel-d2", 3, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) { EXPECT_EQ(s->Header.aulFeature[3], 0x1081210u | 0x2000000u); }},
      {57, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* s) {
         EXPECT_EQ(s->Header.aulFeature[2], 0x47E4u | 0x1u) << "the feature byte's bit 3";
         EXPECT_STREQ(g.pszName, "Q9-F57B");
       }},
      {59, "zel-d2", 2, TRUE, 2, kS | rmx, kH, 0, nullptr,
       [](const GCO_INTERFACE&, GCO_STATE* s) {
         EXPECT_EQ(s->usRowWidthLimit, 1920);
         EXPECT_EQ(s->ulRequestSizeLimit, 124u);
       }},
      // The command-table object; any command-table ROM with a family row builds it.
      {60, "zel-v6", 1, TRUE, 2, 0x8C058A00, 0xC71018C9, 0x18, nullptr,
       [](const GCO_INTERFACE& g, GCO_STATE* state) {
         auto* s = reinterpret_cast<GCO_CMD_STATE*>(state);
         EXPECT_STREQ(g.pszName, "GCO");
         EXPECT_EQ(g.aulControllerFlags[0] | g.aulControllerFlags[1], 0u);
         EXPECT_EQ(s->aulMapping[0], 1u);
         EXPECT_EQ(s->aulMapping[3], 2u);
         EXPECT_EQ(s->ulLineBufferSplit, 0u);
         EXPECT_EQ(s->Start.aucRomRevisions[24], 1) << "table 36 of format revision 1";
         EXPECT_EQ(s->aucFirmware[0], 10) << "the firmware record from its revision on";
       }},
      {61, "zel-v6", 1, TRUE, 2, 0x8C058A00, 0xC71018C9, 0x18, [](Board&) { SetDword("GXOUseLBAdrMode", 1); },
       [](const GCO_INTERFACE&, GCO_STATE* state) {
         EXPECT_EQ(reinterpret_cast<GCO_CMD_STATE*>(state)->ulLineBufferSplit, 640u);
       }},
      {60, "zel-d2", 1, FALSE, 0, 0, 0, 0, nullptr, nullptr},  // no command-table ROM
      {61, "zel-d2", 1, FALSE, 0, 0, 0, 0, nullptr, nullptr},
      {50, "zel-d2", 1, TRUE, 0, 0, 0, 0, nullptr, nullptr},  // nothing built
      {24, "zel-d2", 1, FALSE, 0, 0, 0, 0, nullptr, nullptr},
      {30, "zel-d2", 1, FALSE, 0, 0, 0, 0, nullptr, nullptr},
  };
  // Grouped by board (one machine at a time).
  for (const char* boardName : {"zel-d2", "zel-v6"}) {
    for (const Case& c : cases) {
      if (std::strcmp(c.board, boardName) != 0) continue;
      SCOPED_TRACE(testing::Message() << "family " << c.family << " on " << c.board << " revision " << c.revision);
      ResetMiniport();
      Board& board = UseBoard(c.board);
      board.chip().poke(20, 0);
      if (c.prepare) c.prepare(board);
      MP_ADAPTER_INFO info = board.Info(c.family);
      info.ulAsicRevision = c.revision;
      info.ulFlags |= c.family == 57 ? 0x8 : 0;
      Prepared p;
      const GCO_INTERFACE before = p.gco;
      ASSERT_EQ(bGCOEnable(Handle(), p.block.data(), &info, &p.gco), c.result);
      if (!c.result || c.family == 50) {
        EXPECT_EQ(std::memcmp(&before, &p.gco, sizeof before), 0) << "the record stays as the layer wrote it";
        continue;
      }
      const bool cmd = c.family >= 60;
      EXPECT_EQ(p.gco.ulSize, GCO_INTERFACE_SIZE);
      EXPECT_EQ(p.gco.pvOwner, &kOwner);
      EXPECT_EQ(p.gco.ulVersion, 0x00970200u);
      EXPECT_EQ(p.gco.ulControllerCount, c.controllers);
      // The words as the table gives them, apart from the bits of the mode-set parts (checked below).
      const ULONG builtS = cmd ? 0 : kBuiltS, builtH = cmd ? 0 : kBuiltH, builtP = cmd ? 0 : kBuiltP;
      EXPECT_EQ(p.gco.ulCapsS & ~builtS, c.s) << std::hex << p.gco.ulCapsS;
      EXPECT_EQ(p.gco.ulCapsH & ~builtH, c.h) << std::hex << p.gco.ulCapsH;
      EXPECT_EQ(p.gco.ulCapsP & ~builtP, c.p) << std::hex << p.gco.ulCapsP;
      std::vector<const char*> slots;
      for (const char* n : FilledSlots(p.gco))
        if (cmd || !IsBuiltSlot(n)) slots.push_back(n);
      EXPECT_TRUE(SameSlots(slots, cmd ? kCommandSlots : kRegisterSlots)) << Names(slots);
      if (!cmd) {
        // The mode set's slots are there on every register-programmed family, announced where they are.
        EXPECT_NE(p.gco.SetModeExtended, nullptr);
        EXPECT_EQ((p.gco.ulCapsS & GCO_S_SET_MODE_EXTENDED) != 0, (p.state()->ulHooks & GCOHOOK_SET_MODE_EXTENDED) != 0);
        EXPECT_NE(p.gco.ServiceRequest, nullptr);
        EXPECT_TRUE(p.gco.ulCapsH & GCO_H_SERVICE_REQUEST);
        // The ROM's GPIO routines are offered where the family's slot set and hook say, and announced.
        EXPECT_EQ(p.gco.SetGPIOState != nullptr, (p.gco.ulCapsH & GCO_H_GPIO_STATE) != 0);
        EXPECT_TRUE(p.gco.ulCapsH & GCO_H_CENTERED_TIMING);
        EXPECT_EQ(p.gco.ulCapsS & GCO_S_CONTROLLER_STATE, GCO_S_CONTROLLER_STATE);
        if (c.family == 5) {
          EXPECT_EQ(p.gco.GetControllerState, &ulGCOGetControllerStateSingle);
        }
        EXPECT_EQ(p.gco.EnableI2cEngine != nullptr, c.family != 5) << "every family but 5 offers the I2C engine";
        // With the bandwidth slots the three values start at the memory bandwidth.
        if ((p.gco.ulCapsS & GCO_S_BANDWIDTH) && c.family != 27) {
          GCO_FIXED m{};
          p.gco.GetMemoryBandwidth(p.state(), &m);
          EXPECT_EQ(p.gco.FirstAvailable.ulWhole, m.ulWhole);
          EXPECT_EQ(p.gco.Reference.ulWhole, m.ulWhole);
        } else if (c.family != 27) {
          EXPECT_EQ(p.gco.FirstAvailable.ulWhole | p.gco.SecondAvailable.ulWhole | p.gco.Reference.ulWhole, 0u);
        }
      }
      if (!cmd) {
        EXPECT_EQ(p.state()->Header.pvOwner, &kOwner);
        EXPECT_EQ(p.state()->Header.pfnService, &OwnerService);
        EXPECT_EQ(p.state()->Header.pvState, p.state());
        EXPECT_EQ(p.state()->Header.pModeTable, GCO_MODE_TABLE.data());
        EXPECT_EQ(p.state()->ulSetModeDelay, 40u);
        EXPECT_EQ(p.state()->ulMaxTmdsFrequency, 16500u);
        EXPECT_EQ(p.state()->ulMinMemoryEfficiency, 0x34E66666u);
        EXPECT_EQ(p.state()->lOverlayOwner, -1);
        EXPECT_EQ(p.state()->aulPixelFormat[0], 0x200u);
        EXPECT_EQ(p.state()->aulStatus[0] & 1u, 1u);
        EXPECT_EQ(p.state()->aTmdsLimits[0].usMaxClock, 14000);
        EXPECT_EQ(p.state()->Modes.ulMaxClock, 0xFFFFu);
      }
      if (c.check) c.check(p.gco, p.state());
    }
  }
}

class EnableRegistry : public ObjectTest {
 protected:
  GCO_STATE* Build(ULONG family = 7, BOOL expect = TRUE) {
    Board& board = UseBoard("zel-d2");
    info = board.Info(family);
    info.ulAsicRevision = 2;
    p = std::make_unique<Prepared>();
    EXPECT_EQ(bGCOEnable(Handle(), p->block.data(), &info, &p->gco), expect);
    return p->state();
  }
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
  EXPECT_EQ(s->ulHooks & GCOHOOK_GAMMA16, GCOHOOK_GAMMA16) << "the defaults";
  EXPECT_EQ(s->ulHooks & GCOHOOK_GAMMA, 0u);
  // In rule table 2 any nonzero value sets; its bandwidth factors are then read.
  ResetMiniport();
  SetDword("GCORULE_ModeBW_Efficiency", 2);
  SetDword("GCOOPTION_ModeBWFactorC1", 50);
  SetDword("GCOOPTION_ModePkBWFactorC2", 81);
  SetDword("GCORULE_ForceSingleController", 1);
  s = Build();
  EXPECT_EQ(s->ulRules2 & GCORULE2_MODE_BW_EFFICIENCY, GCORULE2_MODE_BW_EFFICIENCY);
  EXPECT_EQ(s->aulBwFactors[0], 50u);
  EXPECT_EQ(s->aulBwFactors[5], 0u) << "81 is refused";
  EXPECT_EQ(p->gco.ulControllerCount, 1u) << "forced single controller";
  EXPECT_EQ(p->gco.aulControllerFlags[1], 0u);
  // Without the rule the factors are not read.
  ResetMiniport();
  SetDword("GCOOPTION_ModeBWFactorC1", 50);
  s = Build();
  EXPECT_EQ(s->aulBwFactors[0], 0u);
  EXPECT_FALSE(WasRead("GCOOPTION_ModeBWFactorC1"));
}

TEST_F(EnableRegistry, SingleValues) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<UCHAR>> values;
    ULONG family;
    std::function<void(GCO_STATE*, const GCO_INTERFACE&)> check;
  };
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
         EXPECT_EQ(s->Header.aulFeature[1], 0xC010u & ~0x10u);
         EXPECT_EQ(s->Header.aulFeature[2], 0u);
         EXPECT_EQ(s->ulRules1 & GCORULE_TMDS_REDUCED_RULES, 0u);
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
    MP().registry = c.values;
    GCO_STATE* s = Build(c.family);
    c.check(s, p->gco);
  }
}

TEST_F(EnableRegistry, TmdsPairTablesComeFromTheRomOrTheRow) {
  GCO_STATE* s = Build(7);
  // The ROM's internal TMDS table replaces the row's first two tables; the third is the row's.
  EXPECT_EQ(s->aTmdsPairs[0].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[0].ulValue, 0xA0u);
  EXPECT_EQ(s->aTmdsPairs[1].ulCount, 0u);
  EXPECT_EQ(s->aTmdsPairs[2].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[2].aPairs[0].ulLimit, 25000u);
  // A ROM without the table: the row's first table ({12000, 2587}, {max, 2623} on family 7).
  std::vector<UCHAR> rom = UseBoard("zel-d2").rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  rom[header + 52] = rom[header + 53] = 0;
  info.pvRomImage = rom.data();
  info.pvRomData = rom.data() + header;
  p = std::make_unique<Prepared>();
  ASSERT_TRUE(bGCOEnable(Handle(), p->block.data(), &info, &p->gco));
  s = p->state();
  ASSERT_EQ(s->aTmdsPairs[0].ulCount, 2u);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[0].ulLimit, 12000u);
  EXPECT_EQ(s->aTmdsPairs[0].aPairs[1].ulLimit, 0xFFFFFFFFu);
  EXPECT_EQ(s->aTmdsPairs[1].ulCount, 0u) << "the row's second table is empty";
}

TEST_F(EnableRegistry, BadInput) {
  Board& board = UseBoard("zel-d2");
  MP_ADAPTER_INFO i = board.Info();
  Prepared q;
  q.gco.ulSize = GCO_INTERFACE_SIZE + 4;
  const GCO_INTERFACE before = q.gco;
  EXPECT_FALSE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
  EXPECT_EQ(std::memcmp(&before, &q.gco, sizeof before), 0) << "nothing written";
  EXPECT_TRUE(std::all_of(q.block.begin(), q.block.end(), [](std::uint64_t w) { return w == 0; }));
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
  EXPECT_EQ(p->gco.AccessRegister(s, GCO_ACCESS_WRITE, 0, &f), 0xF5u);
  UCHAR table[20] = {};
  ULONG length = sizeof table;
  ASSERT_TRUE(p->gco.GetBiosInfoTable(s, table, &length));
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::memcmp(table, "$ZEL", 4), 0);
  length = 12;
  ASSERT_TRUE(p->gco.GetBiosDataTable(s, table, &length));
  EXPECT_EQ(length, 12u);
  length = 11;
  EXPECT_EQ(p->gco.GetBiosDataTable(s, table, &length), 0u) << "a buffer smaller than the table";
  EXPECT_EQ(length, 0u);
  // SetMode sets the mode without a display list; the display offset then reports it, keeping the
  // caller's three words; a null adjustment record is refused.
  DAL_MODE m{0, 1024, 768, 32, 60};
  EXPECT_EQ(p->gco.SetMode(s, &m, 0, 0x2000, 4096, 1), 1u);
  ULONG record[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(p->gco.GetDisplayOffset(s, 0, record), 1u);
  EXPECT_EQ(record[0], 0x2000u);
  EXPECT_EQ(record[2] & record[3] & record[4], 7u);
  EXPECT_EQ(record[6], 256u);
  EXPECT_EQ(p->gco.SetAdjustmentTimings(s, 0, nullptr), 0u);
}

}  // namespace
}  // namespace gco_test
