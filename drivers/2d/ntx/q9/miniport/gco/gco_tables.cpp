// The controller object's constant tables: registry bit tables (hooks, rules, second rules), numeric and
// TMDS limit options, the capability row of every register-programmed family, the command-table family
// table, the ROM table revisions it records and the refresh list. Completeness and order are checked
// at compile time.
#include <array>

#include "gco/gco.h"

// ---- registry bit tables ----

constexpr GXO_HOOK_ROW GCO_HOOK_TABLE[GCO_HOOK_ROWS] = {
    {"GCOHOOK_GammaCorrection", 0x1, 0},
    {"GCOHOOK_Gamma16Correction", 0x2, 1},
    {"GCOHOOK_CalculateBandwidth", 0x4, 1},
    {"GCOHOOK_TextCursorBlinkingAdjustment", 0x10, 1},
    {"GCOHOOK_SetAdjustmentTimings", 0x20, 1},
    {"GCOHOOK_SetDfpSize", 0x40, 1},
    {"GCOHOOK_GetCrtcTimings", 0x80, 1},
    {"GCOHOOK_GetCrtcLine", 0x100, 1},
    {"GCOHOOK_EnableOverlay", 0x200, 0},
    {"GCOHOOK_SetDisplayOffset", 0x400, 0},
    {"GCOHOOK_ValidateMode", 0x800, 1},
    {"GCOHOOK_GetBiosTables", 0x1000, 1},
    {"GCOHOOK_SetModeExtended", 0x2000, 1},
    {"GCOHOOK_GetCrc", 0x4000, 1},
    {"GCOHOOK_GetModeTiming", 0x8000, 1},
    {"GCOHOOK_OvBrightnessAdjustment", 0x10000, 1},
    {"GCOHOOK_OvGammaAdjustment", 0x20000, 1},
    {"GCOHOOK_OvContrastAdjustment", 0x40000, 1},
    {"GCOHOOK_OvSaturationAdjustment", 0x80000, 1},
    {"GCOHOOK_OvHueAdjustment", 0x100000, 1},
    {"GCOHOOK_OvAlloc", 0x200000, 1},
    {"GCOHOOK_IsDeviceMappingSupported", 0x800000, 1},
    {"GCOHOOK_GetSystemBIOSInfo", 0x1000000, 1},
    {"GCOHOOK_OvAlphaAdjustment", 0x2000000, 1},
    {"GCOHOOK_QuellarSupport", 0x4000000, 1},
    {"GCOHOOK_SetGPIOState", 0x8000000, 1},
    {"GCOGetClockInfo", 0x10000000, 1},
    {"GCOHOOK_EnableGCOSetEvent", 0x20000000, 1},
    {"GCOHOOK_TMDSiCoherentMode", 0x40000000, 1},
    {"GCOHOOK_ControllerTestHarness", 0x400000, 1},
    {"GCOHOOK_OvAlphaPerPixAdjustment", 0x80000000, 1},
};

// The word is nearly full: bit 0x4 is the one bit with no row here, so another rule must take that
// or go into the second table. Row order carries no meaning for the checks below, which is why
// 0x20000 can stand ahead of 0x4000.
constexpr GXO_HOOK_ROW GCO_RULE_TABLE[GCO_RULE_ROWS] = {
    {"GCORULE_UseBiosToSetModePLL", 0x1, 0},
    {"GCORULE_DfpAutoCenter", 0x2, 0},
    {"GCORULE_HIGHDISPRI", 0x8, 0},
    {"GCORULE_RMXSupport", 0x10, 0},
    {"GCORULE_RestrictTMDSFreq", 0x20, 0},
    {"HDTVRULE_HDTVCONNECTED", 0x40, 0},
    {"GCORULE_QLForceBlankDisplays", 0x80, 0},
    {"GCORULE_ForceSingleController", 0x100, 0},
    {"GCORULE_DisableGPIOPowerSaveMode", 0x200, 0},
    {"GCORULE_VKLBTVPLLWA", 0x400, 0},
    {"GCORULE_DisableHotKeyIfOverlayAllocated", 0x800, 0},
    {"GCORULE_DisableHotKeyIfDDExclusiveMode", 0x1000, 0},
    {"GCORULE_ENABLEDYNAMICCLOCKSETTING", 0x2000, 0},
    {"GCORULE_ENABLERMXFILTER", 0x20000, 0},
    {"GCORULE_ENABLETILEDMEMORYCALCULATION", 0x4000, 0},
    {"GCORULE_FlickerWA", 0x8000, 0},
    {"GCORULE_IncreaseMinMemEff", 0x10000, 0},
    {"GCORULE_DISABLEEXPAT1280WITHCRT", 0x40000, 0},
    {"GCORULE_FracFbDivSupport", 0x80000, 0},
    {"GCORULE_IntTMDSReduceBlankTiming", 0x100000, 0},
    {"GCORULE_IntTMDSReduceRefreshRate", 0x200000, 0},
    {"GCORULE_IntTMDSUseMinimumTiming", 0x400000, 0},
    {"GCORULE_ExtTMDSReduceBlankTiming", 0x800000, 0},
    {"GCORULE_ExtTMDSReduceRefreshRate", 0x1000000, 0},
    {"GCORULE_ExtTMDSUseMinimumTiming", 0x2000000, 0},
    {"GCORULE_OldOverlayBrightnessRange", 0x4000000, 0},
    {"GCORULE_OldOverlayGammaRange", 0x8000000, 0},
    {"GCORULE_UseCVCentredTimings", 0x10000000, 0},
    {"GCORULE_DisableTMDSReducedBlanking", 0x20000000, 0},
    {"GCORULE_TMDSiCoherentMode", 0x40000000, 1},
    {"GCORULE_SetQUELLARWithoutSetMode", 0x80000000, 1},
};

// These bits belong to a separate word, so values repeat those of the first rule table: 0x1 is
// GCORULE_ModeBW_Efficiency here and GCORULE_UseBiosToSetModePLL there. A constant must therefore
// be tested against the word of its own table. Bit 0x200 has no row.
constexpr GXO_HOOK_ROW GCO_RULE_TABLE2[GCO_RULE2_ROWS] = {
    {"GCORULE_ModeBW_Efficiency", 0x1, 0},
    {"GCORULE_SameDividersForIntAndExtTMDS", 0x2, 0},
    {"GCORULE_ForceCoherentTMDSForHighMode", 0x4, 0},
    {"GCORULE_QuellarUseOldId", 0x8, 0},
    {"GCORULE_MemoryClockGraduallyChange", 0x10, 0},
    {"GCORULE_CvImproveClkPrecision", 0x20, 0},
    {"Q9GxO_UseVeldFuncTables", 0x40, 0},
    {"GCORULE_ModeBWException", 0x80, 0},
    {"GCOOPTION_DisplaysOnOffNotification", 0x100, 0},
    {"GCORULE_NoSyncForVoltageChange", 0x400, 0},
    {"GCORULE_QuellarClearMemBase", 0x800, 0},
    {"GCORULE_TMDSReducedBlankingUseCVT", 0x1000, 0},
    {"GCORULE_SeparateRangeMemEngPllOnlyForNormalState", 0x2000, 0},
    {"DFPUSEPIXSLIP", 0x4000, 0},
    {"CVUSEHTOTALCNTLEDGE", 0x8000, 0},
    {"GCORULE_TMDSUseLowerRefreshRate", 0x10000, 0},
    {"GCODoNotPerformPZ72WmWa", 0x20000, 0},
};

namespace {

// Every row of a bit table owns one bit of its word.
template <std::size_t N>
constexpr bool DistinctSingleBits(const GXO_HOOK_ROW (&rows)[N]) {
  // Collects the bits of the rows already passed. It starts afresh for each table, so a bit may
  // recur in another table but not within one.
  ULONG seen = 0;
  for (const GXO_HOOK_ROW& r : rows) {
    // Subtracting 1 flips the lowest set bit and the zeros under it, so the AND is 0 for a single
    // bit (0x8 & 0x7) and nonzero for several (0x6 & 0x5 = 0x4). Zero would pass that test as
    // well, hence its own check first. The last test catches a bit that an earlier row owns.
    if (r.ulBit == 0 || (r.ulBit & (r.ulBit - 1)) || (seen & r.ulBit)) return false;
    seen |= r.ulBit;
  }
  return true;
}

}  // namespace

// This also guards the row counts. A table with fewer initializers than its declared size is
// filled up with zero rows, and the zero-bit test rejects those; one with more initializers does
// not compile. Adding or removing a row therefore means changing its GCO_..._ROWS constant too.
static_assert(DistinctSingleBits(GCO_HOOK_TABLE) && DistinctSingleBits(GCO_RULE_TABLE) &&
              DistinctSingleBits(GCO_RULE_TABLE2));

namespace {

// Written out so that it can run inside static_assert. Only `a` needs an end test: if `b` ends
// first, its terminator differs from the character in `a` and the loop stops. The final comparison
// tells equal strings, where both stand at the terminator, from a prefix: "GCO" against "GCOx"
// stops at 0 against 'x' and gives false.
constexpr bool SameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
// Finds a bit by its registry name, case-sensitively, and takes the first match. The result 0 can
// stand for "no such row" because DistinctSingleBits has already ruled out a row whose bit is 0.
template <std::size_t N>
constexpr ULONG RowBit(const GXO_HOOK_ROW (&rows)[N], const char* name) {
  for (const GXO_HOOK_ROW& r : rows)
    if (SameText(r.pszName, name)) return r.ulBit;
  return 0;
}

}  // namespace

// Each hook and rule-bit constant is the bit of the table row whose registry value it is named after.
#define GCO_RULE_BIT_NAMED(table, bit) static_assert(RowBit(table, #bit) == (bit), #bit " is not its row's bit")
// The macro turns the constant's identifier into the text to look up, so this line requires the
// row named "GCOHOOK_GammaCorrection" to hold the value of GCOHOOK_GammaCorrection, 0x1. Renaming
// either the constant or the registry string alone stops the build. A row is covered only by
// having a line here, so a new row needs a new line.
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GammaCorrection);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_Gamma16Correction);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_CalculateBandwidth);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_TextCursorBlinkingAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_SetAdjustmentTimings);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_SetDfpSize);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetCrtcTimings);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetCrtcLine);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_EnableOverlay);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_SetDisplayOffset);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_ValidateMode);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetBiosTables);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_SetModeExtended);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetCrc);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetModeTiming);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvBrightnessAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvGammaAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvContrastAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvSaturationAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvHueAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvAlloc);
// This row stands near the end of the hook table although its bit, 0x400000, falls between those
// of OvAlloc and IsDeviceMappingSupported. The lookup goes by name, so the order of these lines
// need not match the table.
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_ControllerTestHarness);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_IsDeviceMappingSupported);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_GetSystemBIOSInfo);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvAlphaAdjustment);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_QuellarSupport);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_SetGPIOState);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOGetClockInfo);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_EnableGCOSetEvent);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_TMDSiCoherentMode);
GCO_RULE_BIT_NAMED(GCO_HOOK_TABLE, GCOHOOK_OvAlphaPerPixAdjustment);
// From here on the names are looked up in the first rule table. The table argument has to be the
// one that holds the row: in another table RowBit finds no such name, returns 0, and the
// comparison with the nonzero constant fails.
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_UseBiosToSetModePLL);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DfpAutoCenter);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_HIGHDISPRI);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_RMXSupport);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_RestrictTMDSFreq);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, HDTVRULE_HDTVCONNECTED);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_QLForceBlankDisplays);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ForceSingleController);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DisableGPIOPowerSaveMode);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_VKLBTVPLLWA);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DisableHotKeyIfOverlayAllocated);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DisableHotKeyIfDDExclusiveMode);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ENABLEDYNAMICCLOCKSETTING);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ENABLETILEDMEMORYCALCULATION);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_FlickerWA);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_IncreaseMinMemEff);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ENABLERMXFILTER);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DISABLEEXPAT1280WITHCRT);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_FracFbDivSupport);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_IntTMDSReduceBlankTiming);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_IntTMDSReduceRefreshRate);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_IntTMDSUseMinimumTiming);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ExtTMDSReduceBlankTiming);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ExtTMDSReduceRefreshRate);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_ExtTMDSUseMinimumTiming);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_OldOverlayBrightnessRange);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_OldOverlayGammaRange);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_UseCVCentredTimings);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_DisableTMDSReducedBlanking);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_TMDSiCoherentMode);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE, GCORULE_SetQUELLARWithoutSetMode);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_ModeBW_Efficiency);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_SameDividersForIntAndExtTMDS);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_ForceCoherentTMDSForHighMode);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_QuellarUseOldId);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_MemoryClockGraduallyChange);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_CvImproveClkPrecision);
// Not every name in this table starts with GCORULE_. The check uses the identifier exactly as
// spelled, prefix and letter case included, so the constant has to keep the registry value's odd
// form.
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, Q9GxO_UseVeldFuncTables);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_ModeBWException);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCOOPTION_DisplaysOnOffNotification);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_NoSyncForVoltageChange);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_QuellarClearMemBase);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_TMDSReducedBlankingUseCVT);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_SeparateRangeMemEngPllOnlyForNormalState);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, DFPUSEPIXSLIP);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, CVUSEHTOTALCNTLEDGE);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCORULE_TMDSUseLowerRefreshRate);
GCO_RULE_BIT_NAMED(GCO_RULE_TABLE2, GCODoNotPerformPZ72WmWa);
#undef GCO_RULE_BIT_NAMED

// ---- numeric options ----

constexpr GCO_OPTION_ROW GCO_BW_OPTION_TABLE[GCO_BW_OPTIONS] = {
    {"GCOOPTION_ModeBWFactorC1", 0, 0, 1, 80},      {"GCOOPTION_ModePkBWFactorC1", 1, 0, 1, 80},
    {"GCOOPTION_ModeTotalBWFactorC1", 2, 0, 1, 80}, {"GCOOPTION_ModeTotalPkBWFactorC1", 3, 0, 1, 80},
    {"GCOOPTION_ModeBWFactorC2", 4, 0, 1, 80},      {"GCOOPTION_ModePkBWFactorC2", 5, 0, 1, 80},
    {"GCOOPTION_ModeTotalBWFactorC2", 6, 0, 1, 80}, {"GCOOPTION_ModeTotalPkBWFactorC2", 7, 0, 1, 80},
};
// The bandwidth factor indexes name the option table's rows.
static_assert(SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(0, GCO_BW_MODE)].pszName, "GCOOPTION_ModeBWFactorC1") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(0, GCO_BW_PEAK)].pszName, "GCOOPTION_ModePkBWFactorC1") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(0, GCO_BW_TOTAL)].pszName, "GCOOPTION_ModeTotalBWFactorC1") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(0, GCO_BW_TOTAL_PEAK)].pszName,
                       "GCOOPTION_ModeTotalPkBWFactorC1") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(1, GCO_BW_MODE)].pszName, "GCOOPTION_ModeBWFactorC2") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(1, GCO_BW_PEAK)].pszName, "GCOOPTION_ModePkBWFactorC2") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(1, GCO_BW_TOTAL)].pszName, "GCOOPTION_ModeTotalBWFactorC2") &&
              SameText(GCO_BW_OPTION_TABLE[GcoBwFactorIndex(1, GCO_BW_TOTAL_PEAK)].pszName,
                       "GCOOPTION_ModeTotalPkBWFactorC2"));

// Each set has the same ten rows in the same order, then a row with a null name in the extra slot.
// Apart from the names, the sets differ only in the clock speed row. In each named row the first
// number lies within the range given by the other two, ends included. The first numbers also agree
// with each other: front porch, back porch and sync width add up to the blank width, 32 + 64 + 32
// = 128 horizontally and 1 + 28 + 3 = 32 vertically. Keep these sums in mind when changing one of
// them.
constexpr GCO_LIMIT_ROW GCO_TMDS_LIMIT_TABLE[3][GCO_LIMIT_ROWS + 1] = {
    {
        {"GCOOPTION_IntTMDSMaxTMDSClockSpeed", 14000, 2500, 16500},
        {"GCOOPTION_IntTMDSMinHorFrontPorch", 32, 8, 4080},
        {"GCOOPTION_IntTMDSMinHorBackPorch", 64, 8, 4080},
        {"GCOOPTION_IntTMDSMinHorSyncWidth", 32, 8, 504},
        {"GCOOPTION_IntTMDSMinHorBlankWidth", 128, 24, 4096},
        {"GCOOPTION_IntTMDSMinVerFrontPorch", 1, 1, 4094},
        {"GCOOPTION_IntTMDSMinVerBackPorch", 28, 1, 4094},
        {"GCOOPTION_IntTMDSMinVerSyncWidth", 3, 1, 31},
        {"GCOOPTION_IntTMDSMinVerBlankWidth", 32, 3, 4096},
        {"GCOOPTION_IntTMDSMinVerRefreshRate", 600, 600, 850},
        {nullptr, 0, 0, 0},
    },
    {
        {"GCOOPTION_ExtTMDSMaxTMDSClockSpeed", 16500, 2500, 33000},
        {"GCOOPTION_ExtTMDSMinHorFrontPorch", 32, 8, 4080},
        {"GCOOPTION_ExtTMDSMinHorBackPorch", 64, 8, 4080},
        {"GCOOPTION_ExtTMDSMinHorSyncWidth", 32, 8, 504},
        {"GCOOPTION_ExtTMDSMinHorBlankWidth", 128, 24, 4096},
        {"GCOOPTION_ExtTMDSMinVerFrontPorch", 1, 1, 4094},
        {"GCOOPTION_ExtTMDSMinVerBackPorch", 28, 1, 4094},
        {"GCOOPTION_ExtTMDSMinVerSyncWidth", 3, 1, 31},
        {"GCOOPTION_ExtTMDSMinVerBlankWidth", 32, 3, 4096},
        {"GCOOPTION_ExtTMDSMinVerRefreshRate", 600, 600, 850},
        {nullptr, 0, 0, 0},
    },
    {
        {"GCOOPTION_IntTMDSMaxTMDSClockSpeedIncoherentLow", 11450, 2500, 13500},
        {"GCOOPTION_IntTMDSMinHorFrontPorchIncoherentLow", 32, 8, 4080},
        {"GCOOPTION_IntTMDSMinHorBackPorchIncoherentLow", 64, 8, 4080},
        {"GCOOPTION_IntTMDSMinHorSyncWidthIncoherentLow", 32, 8, 504},
        {"GCOOPTION_IntTMDSMinHorBlankWidthIncoherentLow", 128, 24, 4096},
        {"GCOOPTION_IntTMDSMinVerFrontPorchIncoherentLow", 1, 1, 4094},
        {"GCOOPTION_IntTMDSMinVerBackPorchIncoherentLow", 28, 1, 4094},
        {"GCOOPTION_IntTMDSMinVerSyncWidthIncoherentLow", 3, 1, 31},
        {"GCOOPTION_IntTMDSMinVerBlankWidthIncoherentLow", 32, 3, 4096},
        {"GCOOPTION_IntTMDSMinVerRefreshRateIncoherentLow", 600, 600, 850},
        {nullptr, 0, 0, 0},
    },
};
// Dividing by the size of USHORT gives the number of fields only while every field is a USHORT; a
// ULONG field would count as two. The check compares counts, not order, so the rows must be kept
// in step with the fields by hand.
static_assert(sizeof(GCO_TMDS_LIMITS) / sizeof(USHORT) == GCO_LIMIT_ROWS, "one limit row per field");

// ---- capability rows ----

namespace {

// The largest ULONG, used as the first number of a set's closing pair: no 32-bit value exceeds it,
// so the ascending first numbers of a set cover the whole range.
constexpr ULONG kMax = 0xFFFFFFFF;
using Pairs = std::array<GCO_PAIR, 4>;
// All four pairs are zero. Unlike the other sets, this one has no closing kMax pair, so code that
// walks a set cannot count on meeting one.
constexpr Pairs kNone{};
// Sets with fewer than four pairs are filled up with zero pairs, here the last two. The outer
// braces belong to std::array and the array inside it, the innermost to the pairs. A set's name
// repeats a number from its first pair: the first number here, the second in sets such as k721355.
constexpr Pairs k12000{{{12000, 2587}, {kMax, 2623}}};
constexpr Pairs k15000{{{15000, 2587}, {kMax, 2623}}};
constexpr Pairs k15500{{{15500, 2075}, {kMax, 2111}}};
// Three pairs are in use here, with first numbers rising 13000, 15000, kMax. Keep them ascending
// when adding one, and keep the kMax pair last of those in use.
constexpr Pairs k13000{{{13000, 262388}, {15000, 262391}, {kMax, 262417}}};
constexpr Pairs k721355{{{kMax, 721355}}};
constexpr Pairs k721367{{{kMax, 721367}}};
// Named after the second number of its first pair; its closing pair carries 721355, the same
// number as the set k721355.
constexpr Pairs k721237{{{15000, 721237}, {kMax, 721355}}};
constexpr Pairs k721174{{{kMax, 721174}}};
// The first and closing pairs share 721234, so only the middle pair, 14200, stands out. Merging
// the two equal pairs would lose the lower edge at 13700.
constexpr Pairs k13700{{{13700, 721234}, {14200, 721115}, {kMax, 721234}}};
constexpr Pairs k721180{{{kMax, 721180}}};
// This set and kThird35 hold the same two second numbers and differ only in the split, 25000 or
// 35000. Every capability row passes one of the two as its third set.
constexpr Pairs kThird25{{{25000, 42752}, {kMax, 48896}}};
constexpr Pairs kThird35{{{35000, 42752}, {kMax, 48896}}};

// Both ends are included, so In(f, 25, 27) accepts 25, 26 and 27.
constexpr bool In(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }
// Two ranges are needed because families 47 to 51 between them follow other rules: 46 and 52 are
// accepted, 47 and 51 are not.
constexpr bool Later(ULONG f) { return In(f, 44, 46) || In(f, 52, 59); }

// The columns that follow the family by group.
constexpr ULONG CrtDisplays(ULONG f) {
  // The families that get only bit 0x1 here are the ones whose crt2 record in OutputRecords is all
  // zero. Moving a family between these groups means looking at both functions. A family that no
  // test names, such as 7 or 48, falls through to 0x11, so a new family gets that value without
  // any warning.
  if (f == 5 || f == 22 || f == 23 || In(f, 25, 27)) return 0x1;
  if (f == 8 || Later(f)) return 0x51;
  return 0x11;
}
// Bit 0x4 is in every result except that of family 5, which has a value of its own. Families 26
// and 27 have 0x400 on top of the 0x804 group. Family 8 and the Later families are close but not
// nested: 0x1DFC has 0x1000, which 0xFFC lacks, and lacks 0x200, which 0xFFC has.
constexpr ULONG CrtCaps(ULONG f) {
  if (f == 5) return 0x1A9;
  if (f == 6 || f == 42 || f == 47 || f == 49) return 0x804;
  if (f == 26 || f == 27) return 0xC04;
  if (f == 8) return 0xFFC;
  if (Later(f)) return 0x1DFC;
  return 0x4;
}
// The default 0x28 is the union of the two special results: family 5 keeps only 0x8, and families
// 22, 23 and 25 to 27 keep only 0x20.
constexpr ULONG FlatPanelDisplays(ULONG f) {
  if (f == 5) return 0x8;
  if (f == 22 || f == 23 || In(f, 25, 27)) return 0x20;
  return 0x28;
}
// OutputRecords fills this by position, and Row copies the members to aOutputs[0], [1] and [2].
// Reordering the members would silently give each brace group in OutputRecords to a different
// output.
struct Outputs {
  GCO_OUTPUT_RECORD crt, crt2, cv;
};
// An empty brace group gives an all-zero record, the form used for an output the family has no
// entry for. The tests name disjoint families, so their order does not change the result. Of the
// families in the capability table, 44, 45, 46, 52, 54 and 55 reach the last return.
constexpr Outputs OutputRecords(ULONG f) {
  const bool bandGap = f == 53 || In(f, 56, 59);
  if (f == 5) return {{0, 0, 0x1AC, {}}, {}, {4, 1, 0x1AC, {}}};
  if (f == 6 || f == 7 || f == 42 || f == 43) return {{0, 0, 0x1B6, {}}, {0, 0, 0x1F5, {}}, {}};
  if (f == 8) return {{4, 0x40, 0x1AC, {}}, {4, 4, 0x1AC, {}}, {4, 1, 0x1AC, {}}};
  if (f == 22 || f == 23) return {{0, 0, 0x1AC, {}}, {}, {}};
  if (In(f, 25, 27)) return {{4, 4, 0x1F5, {}}, {}, {}};
  if (In(f, 47, 49) || f == 51) return {{0, 0, 0x1B6, {}}, {4, 4, 0x1F5, {}}, {}};
  // Same as the final return except for the innermost pairs, which are zero there. A change to the
  // other numbers of one line probably concerns the other as well, so compare the two.
  if (bandGap) return {{0, 0, 0x1B6, {7, 6}}, {4, 4, 0x180, {6, 7}}, {4, 1, 0x180, {6, 6}}};
  return {{0, 0, 0x1B6, {}}, {4, 4, 0x180, {}}, {4, 1, 0x180, {}}};
}

// Builds one capability row at compile time, partly from its arguments and partly from the family
// number through the functions above. The feature words, `caps`, `dac` and `ecp` are all plain
// ULONGs, so swapping two of them in a call still compiles; check the argument order when adding a
// row.
constexpr GCO_ASIC_CAPS Row(ULONG f, const char* name, ULONG w1, ULONG w2, ULONG w3, ULONG w4, ULONG caps, ULONG dac,
                            ULONG ecp, const Pairs& p1, const Pairs& p2, const Pairs& p3) {
  // Zeroing the row first means that a field not assigned below reads as 0 rather than being
  // undefined, which a constant expression would not allow.
  GCO_ASIC_CAPS r{};
  r.ulFamily = f;
  r.aulFeature[0] = w1, r.aulFeature[1] = w2, r.aulFeature[2] = w3, r.aulFeature[3] = w4;
  // Family 5 is the exception here and in ulRuleBits below: one controller and no rule bits, where
  // the others have two controllers and GCORULE_RMXSupport (0x10).
  r.ulControllers = f == 5 ? 1 : 2;
  // vGCOSetDacControl takes the default for a zero DAC value from bit 16 up, so 0x880000 yields
  // 0x88. Rows 56 to 59 pass 0x1080000, which yields the nine-bit 0x108. Those are also the rows
  // whose third feature word has bit 0x20, for which DacFieldMask widens from 0xFF0000 to
  // 0x1FF0000; without that bit the top bit would be masked off.
  r.ulDacAdjust = dac;
  r.pszName = name;
  r.ulControllerCaps = caps;
  r.ulRuleBits = f == 5 ? 0 : GCORULE_RMXSupport;
  // Copied pair by pair because the row's built-in arrays cannot be assigned from a std::array.
  // The bound 4 is the size of Pairs and has to change with it.
  for (int i = 0; i < 4; ++i) r.aPairs[0][i] = p1[i], r.aPairs[1][i] = p2[i], r.aPairs[2][i] = p3[i];
  r.ulMaxEcpFrequency = ecp;
  // This limit does not follow the Later grouping: 52 and 53 are in that group but still get 1280.
  r.usWidthLimit = In(f, 54, 59) ? 1920 : 1280;
  r.ulCrtDisplays = CrtDisplays(f);
  r.ulCrtCaps = CrtCaps(f);
  const Outputs o = OutputRecords(f);
  r.aOutputs[0] = o.crt, r.aOutputs[1] = o.crt2, r.aOutputs[2] = o.cv;
  r.ulFlatPanelDisplays = FlatPanelDisplays(f);
  return r;
}

}  // namespace

// A row shows only what is passed in; the rest comes from the family number. Family 56, for
// example, also gets two controllers, width limit 1920, CRT displays 0x51, CRT capabilities 0x1DFC
// and flat-panel displays 0x28. Adding a family therefore means checking the group functions
// above, raising GCO_ASIC_ROWS and extending the order list below.
constexpr GCO_ASIC_CAPS GCO_ASIC_CAPS_TABLE[GCO_ASIC_ROWS] = {
    Row(5, "Q9-F05", 0x26, 0x0, 0x0, 0x800C, 0x20408, 0x0, 17500, k12000, kNone, kThird25),
    Row(6, "Q9-F06", 0x10BE, 0x4010, 0x200, 0xC, 0x10718, 0x280000, 16600, k12000, kNone, kThird25),
    Row(7, "Q9-F07", 0x400030FF, 0xC010, 0x200, 0x60101C, 0x10718, 0x280000, 16600, k12000, kNone, kThird25),
    Row(42, "Q9-F42", 0x212014BE, 0x5410, 0x200, 0x20D, 0x10718, 0x880000, 16600, k15000, kNone, kThird25),
    Row(8, "Q9-F08", 0x1A3B043E, 0x4410, 0x200, 0x1280, 0x30718, 0x0, 20000, k15000, kNone, kThird25),
    Row(22, "Q9-F22", 0xA00402FF, 0x4020, 0x200, 0x600D1E, 0x10718, 0x0, 17500, kNone, kNone, kThird25),
    Row(23, "Q9-F23", 0xA00432FF, 0x4020, 0x200, 0x600D1E, 0x10718, 0x0, 17500, k12000, kNone, kThird25),
    Row(43, "Q9-F43", 0x21A07CFF, 0x5410, 0x200, 0x3021D, 0x10718, 0x880000, 16600, k15000, kNone, kThird25),
    Row(44, "Q9-F44", 0x283B04BE, 0x200444DE, 0x600, 0x1001200, 0x30718, 0x780000, 20000, k721355, k721367, kThird25),
    Row(47, "Q9-F47", 0x202004BE, 0x405E10, 0x200, 0x4200, 0x10718, 0x770000, 20000, k15500, kNone, kThird25),
    Row(48, "Q9-F48", 0x20A074FF, 0x405410, 0x200, 0x30210, 0x10718, 0x880000, 20000, k15000, kNone, kThird25),
    Row(51, "Q9-F51", 0x20A074FF, 0x34174D4, 0x200, 0x30210, 0x10F18, 0x560000, 20000, k13000, k721355, kThird35),
    Row(45, "Q9-F45", 0x283B34BE, 0x283A4CDE, 0x640, 0x1081200, 0x130718, 0x780000, 23000, k721237, kNone, kThird35),
    Row(49, "Q9-F49", 0x202004BE, 0x3417ED4, 0x200, 0x4200, 0x10F18, 0x560000, 20000, k13000, k721355, kThird35),
    Row(52, "Q9-F52", 0x283B04BE, 0x229044DE, 0x600, 0x1001200, 0x30718, 0x770000, 23000, k721355, k721367, kThird25),
    Row(46, "Q9-F46", 0x28FB74FF, 0x387244DE, 0x644, 0x1091210, 0x130718, 0x780000, 23000, k721237, kNone, kThird35),
    Row(55, "Q9-F55", 0x28BB74FF, 0x387244DE, 0x1645, 0x1081210, 0x30718, 0x850000, 23000, k721174, kNone, kThird35),
    Row(25, "Q9-F25", 0xA08030FF, 0xE4005020, 0x200, 0x820210, 0x10718, 0x290000, 17500, kNone, kNone, kThird25),
    Row(53, "Q9-F53", 0x283B34BE, 0x229044DE, 0x646, 0x1001200, 0x30718, 0x770000, 23000, k721355, k721367, kThird25),
    Row(54, "Q9-F54", 0x283B34BE, 0x283A4CDE, 0x641, 0x1081200, 0x30718, 0x850000, 23000, k13700, kNone, kThird35),
    Row(56, "Q9-F56", 0x283B34BE, 0x22BA44DE, 0x7E6, 0x1001200, 0x130718, 0x1080000, 23000, k721180, kNone, kThird35),
    Row(57, "Q9-F57", 0x28BB34FF, 0x32F244DE, 0x47E4, 0x1001210, 0x130718, 0x1080000, 23000, k721237, kNone, kThird35),
    Row(26, "Q9-F26", 0xA0A930FF, 0xE42254A0, 0x2000, 0x800210, 0x100718, 0x880000, 17500, kNone, kNone, kThird25),
    Row(27, "Q9-F27", 0xA0A930FF, 0xE42254A0, 0x2A000, 0x800210, 0x100718, 0x880000, 17500, kNone, kNone, kThird25),
    Row(58, "Q9-F58", 0x283B301E, 0x22BA44DE, 0x7E4, 0x1001000, 0x130718, 0x1080000, 23000, k721180, kNone, kThird35),
    Row(59, "Q9-F59", 0x28BB305F, 0x32F244DE, 0x1507E4, 0x1001010, 0x130718, 0x1080000, 23000, k721237, kNone,
        kThird35),
};

namespace {

// The table holds each register-programmed family once, in the order the lookup walks.
constexpr bool FamiliesAsListed() {
  // The expected order, kept by hand. It is not numeric: 42 stands between 7 and 8, and 25 between
  // 55 and 53. Since each number appears here once, a match at every position also proves that no
  // family is repeated in the table.
  constexpr ULONG order[GCO_ASIC_ROWS] = {5,  6,  7,  42, 8,  22, 23, 43, 44, 47, 48, 51, 45,
                                          49, 52, 46, 55, 25, 53, 54, 56, 57, 26, 27, 58, 59};
  for (ULONG i = 0; i < GCO_ASIC_ROWS; ++i)
    if (GCO_ASIC_CAPS_TABLE[i].ulFamily != order[i]) return false;
  return true;
}
static_assert(FamiliesAsListed());

}  // namespace

// The pointer refers to the constant table itself, so it stays valid for the life of the program
// and must not be freed. Callers have to handle nullptr, which is the answer for families 60 and
// 61 too, as those are listed in the command-table family table instead.
const GCO_ASIC_CAPS* pGCOFindAsicCaps(ULONG family) {
  // The loop variable has to be a reference: with a copy, the returned address would be that of a
  // local that is gone after the return.
  for (const GCO_ASIC_CAPS& r : GCO_ASIC_CAPS_TABLE)
    if (r.ulFamily == family) return &r;
  return nullptr;
}

// ---- command-table families ----

namespace {
// Both family rows below point to this one object, so a change to the name reaches both.
constexpr GCO_CMDTABLE_NAME kCmdName = {"GCO"};
}

// The rows differ only in the family number. Neither number occurs in the capability table, so a
// family is found by at most one of the two lookups.
constexpr GCO_CMDTABLE_FAMILY GCO_CMDTABLE_FAMILY_TABLE[2] = {
    {60, 0, &kCmdName, 0x8801F},
    {61, 0, &kCmdName, 0x8801F},
};

// Works like pGCOFindAsicCaps: a pointer into the constant table for 60 or 61, and nullptr for any
// other family.
const GCO_CMDTABLE_FAMILY* pGCOFindCmdTableFamily(ULONG family) {
  for (const GCO_CMDTABLE_FAMILY& r : GCO_CMDTABLE_FAMILY_TABLE)
    if (r.ulFamily == family) return &r;
  return nullptr;
}

// ---- ROM table revisions ----

constexpr GCO_REVISION_ROW GCO_REVISION_TABLE[GCO_REVISION_ROWS] = {
    {21, 0, 0, GCO_REVISION_FAMILY_60},
    {12, 1, 0, GCO_REVISION_FAMILY_60},
    {26, 5, 1, GCO_REVISION_FAMILY_56 | GCO_REVISION_FAMILY_58 | GCO_REVISION_FAMILY_59},
    {28, 6, 0, GCO_REVISION_FAMILY_60},
    {34, 7, 0, GCO_REVISION_FAMILY_60},
    {35, 8, 0, GCO_REVISION_FAMILY_60},
    {39, 9, 0, GCO_REVISION_FAMILY_60},
    {40, 10, 0, GCO_REVISION_FAMILY_60},
    {42, 11, 0, GCO_REVISION_FAMILY_60},
    {47, 13, 0, GCO_REVISION_FAMILY_59 | GCO_REVISION_FAMILY_60},
    {48, 14, 0, GCO_REVISION_FAMILY_59 | GCO_REVISION_FAMILY_60},
    {8, 15, 1, GCO_REVISION_FAMILY_56 | GCO_REVISION_FAMILY_58 | GCO_REVISION_FAMILY_59},
    {65, 16, 0, 0},
    {36, 24, 1, GCO_REVISION_FAMILY_60},
    {11, 18, 0, GCO_REVISION_FAMILY_59},
    {10, 19, 0, GCO_REVISION_FAMILY_59},
    {60, 20, 0, GCO_REVISION_FAMILY_59},
    {59, 21, 0, GCO_REVISION_FAMILY_59},
};

namespace {
// Checks ranges only, so that a row's byte index stays below GCO_REVISION_BYTES and its table
// number below 70. Two rows with the same byte would pass, and so would a zero-filled row left by
// too few initializers, so both have to be watched by hand when the table changes.
constexpr bool RevisionBytesFit() {
  for (const GCO_REVISION_ROW& r : GCO_REVISION_TABLE)
    if (r.ulByte >= GCO_REVISION_BYTES || r.ulTable >= 70) return false;
  return true;
}
static_assert(RevisionBytesFit());
}  // namespace

// ---- refresh list (index 18 repeats 30 Hz) ----

constexpr ULONG GCO_REFRESH_TABLE[GCO_REFRESH_RATES + 1] = {50,  56,  60,  67,  70,  72,  75, 76, 85, 90,
                                                            100, 120, 140, 150, 160, 200, 40, 30, 30};
