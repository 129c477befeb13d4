// The graphics controller object: its private state, its tables, and the routines the controller
// object and the display objects share (register access, software arithmetic, registry bit tables, the
// common object start, built-in modes). It reaches the miniport only through the services declared in
// inc/mp_libraries.h and the chip only through the platform's register accessors.
#pragma once

#include <array>
#include <cstddef>

#include "gco/gco_rom.h"
#include "inc/mp_libraries.h"

// ================================================================================================
// Register access

constexpr ULONG GCO_REGISTER_APERTURE_BYTES = 0x10000;
constexpr ULONG GCO_REGISTER_COUNT = GCO_REGISTER_APERTURE_BYTES / 4;
constexpr ULONG GCO_INDIRECT_FLAG_REGISTER = 4;
constexpr ULONG GCO_INDIRECT_MODE = 0x2000000;
constexpr ULONG GCO_ACCESS_WRITE = 0x2;  // flag of AccessRegister

BOOL bGCOIsIndirectRegister(PVOID registers, ULONG index);
void vGCOWriteRegister(PVOID registers, ULONG index, ULONG value);
ULONG ulGCOReadRegister(PVOID registers, ULONG index);
ULONG ulGCOAccessRegister(PVOID state, ULONG flags, ULONG reserved, GCO_REGISTER_FIELD* field);

// ================================================================================================
// Software floating point (GCO_FLOAT) and fixed point (GCO_FIXED)

constexpr GCO_FLOAT GCO_FLOAT_ZERO = 0x40000000;
constexpr GCO_FLOAT GCO_FLOAT_ONE = 0x35400000;

GCO_FLOAT ulGCOFloatFromInt(ULONG n);
GCO_FLOAT ulGCOFloatFromSigned(LONG n);
GCO_FLOAT ulGCOFloatAdd(GCO_FLOAT a, GCO_FLOAT b);
GCO_FLOAT ulGCOFloatSub(GCO_FLOAT a, GCO_FLOAT b);
GCO_FLOAT ulGCOFloatMul(GCO_FLOAT a, GCO_FLOAT b);
GCO_FLOAT ulGCOFloatDiv(GCO_FLOAT a, GCO_FLOAT b);
GCO_FLOAT ulGCOFloatNeg(GCO_FLOAT a);
LONG lGCOFloatCompare(GCO_FLOAT a, GCO_FLOAT b);
LONG ulGCOFloatToInt(GCO_FLOAT a);
ULONG ulGCOFloatFraction8(GCO_FLOAT a);
ULONG ulGCOFloatToHundredths(GCO_FLOAT a);
GCO_FLOAT ulGCOFloatTruncate(GCO_FLOAT a);
USHORT usGCOFloatToFixedA(GCO_FLOAT a);
USHORT usGCOFloatToFixedB(GCO_FLOAT a);
USHORT usGCOFloatToFixedC(GCO_FLOAT a);
USHORT usGCOFloatToFixedD(GCO_FLOAT a);
USHORT usGCOFloatToFixedE(GCO_FLOAT a);

void vGCOFixedAdd(GCO_FIXED* x, GCO_FIXED y);
void vGCOFixedSub(GCO_FIXED* x, GCO_FIXED y);
void vGCOFixedMul(GCO_FIXED* x, GCO_FIXED y);
void vGCOFixedDiv(GCO_FIXED* x, GCO_FIXED y);
ULONG ulGCOFraction256(ULONG n, ULONG d);
ULONG ulGCODivRound(ULONG n, ULONG d);
void vGCOFixedCeil(GCO_FIXED* x);
// A non-negative GCO_FLOAT as the pair {whole, 1/256}, to the nearest 1/256.
GCO_FIXED GcoFixedFromFloat(GCO_FLOAT v);
// n / d as the pair {whole, 1/256} (a clock in 10 kHz over 100 is its MHz); {0, 0} for d = 0.
GCO_FIXED GcoFixedRatio(ULONG n, ULONG d);
void vGCODefaultBandwidthLimit(GCO_FIXED* out);
LONG ulGCOScaleLevel(LONG value);

// ================================================================================================
// Tables (constant data)

// A row of a registry bit table: a value of exactly 1 sets the bit, another present value clears it,
// an absent one leaves the default.
struct GXO_HOOK_ROW {
  const char* pszName;
  ULONG ulBit;
  ULONG ulDefault;
};
// A numeric option: present values within [minimum, maximum] replace the default.
struct GCO_OPTION_ROW {
  const char* pszName;
  ULONG ulIndex;
  ULONG ulDefault;
  ULONG ulMinimum;
  ULONG ulMaximum;
};
// A 16-bit option of the TMDS limit tables: present values strictly between the bounds are taken.
struct GCO_LIMIT_ROW {
  const char* pszName;
  USHORT usDefault;
  USHORT usMinimum;
  USHORT usMaximum;
};

// One output of the capability row: CRT, second-DAC CRT or component video.
struct GCO_OUTPUT_RECORD {
  ULONG ulProperties;
  ULONG ulExclusion;
  ULONG ulDacForce;
  UCHAR aucBandGap[2];
};

// The capability row of a register-programmed family.
struct GCO_ASIC_CAPS {
  ULONG ulFamily;
  ULONG aulFeature[4];
  ULONG ulControllers;
  ULONG ulDacAdjust;
  const char* pszName;
  ULONG ulControllerCaps;
  ULONG ulRuleBits;
  GCO_PAIR aPairs[3][4];  // {frequency limit, PLL control value}; 0xFFFFFFFF above every other limit
  ULONG ulMaxEcpFrequency;
  USHORT usWidthLimit;
  ULONG ulCrtDisplays;
  ULONG ulCrtCaps;
  GCO_OUTPUT_RECORD aOutputs[3];
  ULONG ulFlatPanelDisplays;
};

struct GCO_CMDTABLE_NAME {
  const char* pszName;
};
struct GCO_CMDTABLE_FAMILY {
  ULONG ulFamily;
  ULONG ulOptions;
  const GCO_CMDTABLE_NAME* pName;
  ULONG ulConstant;
};

// A row of the ROM table revisions the objects record.
struct GCO_REVISION_ROW {
  ULONG ulTable;     // command-table index the library is asked about
  ULONG ulByte;      // index into the revision bytes
  ULONG ulHighest;   // highest accepted revision
  ULONG ulFamilies;  // GCO_REVISION_FAMILY_*
};
constexpr ULONG GCO_REVISION_FAMILY_56 = 0x1, GCO_REVISION_FAMILY_58 = 0x2, GCO_REVISION_FAMILY_59 = 0x4,
                GCO_REVISION_FAMILY_60 = 0x8;
constexpr ULONG GCO_REVISION_BYTES = 25;

constexpr ULONG GCO_HOOK_ROWS = 31, GCO_RULE_ROWS = 31, GCO_RULE2_ROWS = 17, GCO_BW_OPTIONS = 8, GCO_ASIC_ROWS = 26,
                GCO_REVISION_ROWS = 18, GCO_LIMIT_ROWS = 10;
extern const GXO_HOOK_ROW GCO_HOOK_TABLE[GCO_HOOK_ROWS];
extern const GXO_HOOK_ROW GCO_RULE_TABLE[GCO_RULE_ROWS];
extern const GXO_HOOK_ROW GCO_RULE_TABLE2[GCO_RULE2_ROWS];
extern const GCO_OPTION_ROW GCO_BW_OPTION_TABLE[GCO_BW_OPTIONS];
// The bandwidth factors in the option table's order: per controller (C1, then C2) the mode factor, the
// peak factor, the total (memory share) factor and the total peak factor.
constexpr ULONG GCO_BW_MODE = 0, GCO_BW_PEAK = 1, GCO_BW_TOTAL = 2, GCO_BW_TOTAL_PEAK = 3, GCO_BW_PER_CONTROLLER = 4;
constexpr ULONG GcoBwFactorIndex(ULONG controller, ULONG kind) { return (controller ? GCO_BW_PER_CONTROLLER : 0) + kind; }
extern const GCO_LIMIT_ROW GCO_TMDS_LIMIT_TABLE[3][GCO_LIMIT_ROWS + 1];
extern const GCO_ASIC_CAPS GCO_ASIC_CAPS_TABLE[GCO_ASIC_ROWS];
extern const GCO_CMDTABLE_FAMILY GCO_CMDTABLE_FAMILY_TABLE[2];
extern const GCO_REVISION_ROW GCO_REVISION_TABLE[GCO_REVISION_ROWS];

// The bits of the hook word (GCO_HOOK_TABLE), named as their registry values; the tables' file checks
// each name against its row at compile time.
constexpr ULONG GCOHOOK_GammaCorrection = 0x1,
                GCOHOOK_Gamma16Correction = 0x2,
                GCOHOOK_CalculateBandwidth = 0x4,
                GCOHOOK_TextCursorBlinkingAdjustment = 0x10,
                GCOHOOK_SetAdjustmentTimings = 0x20,
                GCOHOOK_SetDfpSize = 0x40,
                GCOHOOK_GetCrtcTimings = 0x80,
                GCOHOOK_GetCrtcLine = 0x100,
                GCOHOOK_EnableOverlay = 0x200,
                GCOHOOK_SetDisplayOffset = 0x400,
                GCOHOOK_ValidateMode = 0x800,
                GCOHOOK_GetBiosTables = 0x1000,
                GCOHOOK_SetModeExtended = 0x2000,
                GCOHOOK_GetCrc = 0x4000,
                GCOHOOK_GetModeTiming = 0x8000,
                GCOHOOK_OvBrightnessAdjustment = 0x10000,
                GCOHOOK_OvGammaAdjustment = 0x20000,
                GCOHOOK_OvContrastAdjustment = 0x40000,
                GCOHOOK_OvSaturationAdjustment = 0x80000,
                GCOHOOK_OvHueAdjustment = 0x100000,
                GCOHOOK_OvAlloc = 0x200000,
                GCOHOOK_ControllerTestHarness = 0x400000,
                GCOHOOK_IsDeviceMappingSupported = 0x800000,
                GCOHOOK_GetSystemBIOSInfo = 0x1000000,
                GCOHOOK_OvAlphaAdjustment = 0x2000000,
                GCOHOOK_QuellarSupport = 0x4000000,
                GCOHOOK_SetGPIOState = 0x8000000,
                GCOGetClockInfo = 0x10000000,
                GCOHOOK_EnableGCOSetEvent = 0x20000000,
                GCOHOOK_TMDSiCoherentMode = 0x40000000,
                GCOHOOK_OvAlphaPerPixAdjustment = 0x80000000;
// The bits of rule word 1 (GCO_RULE_TABLE) and rule word 2 (GCO_RULE_TABLE2), named as their registry
// values; the tables' file checks each name against its row at compile time.
constexpr ULONG GCORULE_UseBiosToSetModePLL = 0x1,
                GCORULE_DfpAutoCenter = 0x2,
                GCORULE_HIGHDISPRI = 0x8,
                GCORULE_RMXSupport = 0x10,
                GCORULE_RestrictTMDSFreq = 0x20,
                HDTVRULE_HDTVCONNECTED = 0x40,
                GCORULE_QLForceBlankDisplays = 0x80,
                GCORULE_ForceSingleController = 0x100,
                GCORULE_DisableGPIOPowerSaveMode = 0x200,
                GCORULE_VKLBTVPLLWA = 0x400,
                GCORULE_DisableHotKeyIfOverlayAllocated = 0x800,
                GCORULE_DisableHotKeyIfDDExclusiveMode = 0x1000,
                GCORULE_ENABLEDYNAMICCLOCKSETTING = 0x2000,
                GCORULE_ENABLETILEDMEMORYCALCULATION = 0x4000,
                GCORULE_FlickerWA = 0x8000,
                GCORULE_IncreaseMinMemEff = 0x10000,
                GCORULE_ENABLERMXFILTER = 0x20000,
                GCORULE_DISABLEEXPAT1280WITHCRT = 0x40000,
                GCORULE_FracFbDivSupport = 0x80000,
                GCORULE_IntTMDSReduceBlankTiming = 0x100000,
                GCORULE_IntTMDSReduceRefreshRate = 0x200000,
                GCORULE_IntTMDSUseMinimumTiming = 0x400000,
                GCORULE_ExtTMDSReduceBlankTiming = 0x800000,
                GCORULE_ExtTMDSReduceRefreshRate = 0x1000000,
                GCORULE_ExtTMDSUseMinimumTiming = 0x2000000,
                GCORULE_OldOverlayBrightnessRange = 0x4000000,
                GCORULE_OldOverlayGammaRange = 0x8000000,
                GCORULE_UseCVCentredTimings = 0x10000000,
                GCORULE_DisableTMDSReducedBlanking = 0x20000000,
                GCORULE_TMDSiCoherentMode = 0x40000000,
                GCORULE_SetQUELLARWithoutSetMode = 0x80000000;
// The six transmitter-fitting rules that DisableTMDSReducedBlanking clears.
constexpr ULONG GCORULE_TMDS_FITTING_RULES = 0x3F00000;
constexpr ULONG GCORULE_ModeBW_Efficiency = 0x1,
                GCORULE_SameDividersForIntAndExtTMDS = 0x2,
                GCORULE_ForceCoherentTMDSForHighMode = 0x4,
                GCORULE_QuellarUseOldId = 0x8,
                GCORULE_MemoryClockGraduallyChange = 0x10,
                GCORULE_CvImproveClkPrecision = 0x20,
                Q9GxO_UseVeldFuncTables = 0x40,
                GCORULE_ModeBWException = 0x80,
                GCOOPTION_DisplaysOnOffNotification = 0x100,
                GCORULE_NoSyncForVoltageChange = 0x400,
                GCORULE_QuellarClearMemBase = 0x800,
                GCORULE_TMDSReducedBlankingUseCVT = 0x1000,
                GCORULE_SeparateRangeMemEngPllOnlyForNormalState = 0x2000,
                DFPUSEPIXSLIP = 0x4000,
                CVUSEHTOTALCNTLEDGE = 0x8000,
                GCORULE_TMDSUseLowerRefreshRate = 0x10000,
                GCODoNotPerformPZ72WmWa = 0x20000;

const GCO_ASIC_CAPS* pGCOFindAsicCaps(ULONG family);
const GCO_CMDTABLE_FAMILY* pGCOFindCmdTableFamily(ULONG family);

// ================================================================================================
// Private state

// The start that every object's state shares (controller, command-table controller, display objects).
struct GXO_STATE_START {
  MP_ADAPTER_INFO AdapterInfo;
  PVOID pvMiniport;
  ULONG ulObjectFlags;
  ULONG ulOptionBits;
  UCHAR aucRomRevisions[GCO_REVISION_BYTES];
};
constexpr ULONG GXO_FLAG_TEST_ENVIRONMENT = 0x1;
constexpr ULONG GXO_FLAG_NO_ROM_PATCHES = 0x2;
constexpr ULONG GXO_FLAG_ADAPTER_BIT1 = 0x4;
constexpr ULONG GXO_OPTION_CMD_TABLE_ROM = 0x1;
constexpr ULONG GXO_OPTION_UPDATE_ALL_DISPLAYS = 0x2;
constexpr ULONG GXO_OPTION_LINE_BUFFER_ADDRESS = 0x8;

// The common object header: the state (through which every register access finds the aperture), the
// capability row's feature words and the settings every object reads.
struct GXO_COMMON_HEADER {
  PVOID pvState;
  ULONG aulFeature[4];
  ULONG ulBaseMask;
  ULONG ulBaseShift;
  ULONG ulMaxDacFrequency;
  const GCO_TIMING_ENTRY* pModeTable;
  BOOL (*pfnPanelModeTest)(PVOID state, const DAL_MODE* mode);
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
};

// A DDC line's GPIO register and the bits of its two wires (index 0 clock, 1 data): a wire is driven low
// by setting its output-enable bit, released by clearing it, and read back from its input bit.
struct GCO_DDC_LINE {
  ULONG ulRegister;  // 0: no such line
  ULONG aulOutputEnableMask[2];
  ULONG aulOutputMask[2];
  ULONG aulInputMask[2];
  ULONG aulInputShift[2];
};
constexpr GCO_DDC_LINE GCO_DDC_WIRES{0, {0x10000, 0x20000}, {0x1, 0x2}, {0x100, 0x200}, {8, 9}};
void vGCOGetDdcLineRegisters(const GXO_COMMON_HEADER* header, ULONG type, GCO_DDC_LINE* line);

// Limits of a TMDS transmitter (ten u16 fields).
struct GCO_TMDS_LIMITS {
  USHORT usMaxClock;  // 10 kHz
  USHORT usMinHFrontPorch;
  USHORT usMinHBackPorch;
  USHORT usMinHSyncWidth;
  USHORT usMinHBlank;
  USHORT usMinVFrontPorch;
  USHORT usMinVBackPorch;
  USHORT usMinVSyncWidth;
  USHORT usMinVBlank;
  USHORT usMinVRefresh;  // 0.1 Hz
};
static_assert(sizeof(GCO_TMDS_LIMITS) == 20);

// The built-in mode walk of one object.
struct GCO_MODE_ITERATOR {
  ULONG ulMaxClock;
  ULONG ulBitsPerPixel;
  const GCO_TIMING_ENTRY* pRow;
  BOOL (*pfnFilter)(PVOID state, const DAL_MODE* mode);
};

// One power level (17 bytes as the ROM and the registry give it). The last byte is the memory clock
// ratio the level runs (1, 2, 4, 8 or 12; 0: the running ratio is kept).
#pragma pack(push, 1)
struct GCO_POWER_LEVEL {
  USHORT usFlags;
  ULONG ulMemoryClock;
  ULONG ulEngineClock;
  UCHAR ucRefresh;
  UCHAR aucGpio[3];
  UCHAR ucVoltage;
  UCHAR ucThermal;
  UCHAR ucMemoryRatio;
};
#pragma pack(pop)
static_assert(sizeof(GCO_POWER_LEVEL) == 17 && offsetof(GCO_POWER_LEVEL, ucMemoryRatio) == 16);

struct GCO_PAIR_TABLE {
  ULONG ulCount;
  GCO_PAIR aPairs[4];
};

// The state's three pair tables, in the capability row's order. The first holds the internal
// transmitter's PLL control by TMDS clock (register 170); the ROM's TMDS table takes its place. The
// second is the pixel PLL's control for a flat panel by VCO frequency on the chips with feature word 2
// bit 0x1000000. The third is the pixel PLL's control by VCO frequency (PLL 2/42 bits 8-15), unless
// "GCOOPTION_PllCntl" gives rows of its own; "GCOOPTION_TmdsPllCntl" takes its place.
constexpr ULONG GCO_PAIRS_TMDS = 0, GCO_PAIRS_FLAT_PANEL_PLL = 1, GCO_PAIRS_PLL_CONTROL = 2;

constexpr ULONG GCO_MAX_CONTROLLERS = 2;
constexpr ULONG GCO_DIGITAL_CRT_PAIRS = 15;

// The register image of one controller's timing (46 bytes).
#pragma pack(push, 1)
struct GCO_CRTC_REGS {
  USHORT usFlags;
  USHORT usHTotal;    // characters - 1
  USHORT usHDisplay;  // characters - 1
  USHORT usHSyncStart;
  UCHAR ucHSyncStartPixel;
  UCHAR ucHSyncWidth;
  USHORT usVTotal;  // lines - 1
  USHORT usVDisplay;
  USHORT usVSyncStart;
  UCHAR ucVSyncWidth;
  USHORT usPixelClock;
  UCHAR ucHBorderLeft;
  UCHAR ucHBorderRight;
  USHORT usVBorderTop;
  USHORT usVBorderBottom;
  UCHAR ucReserved0;
  UCHAR aucExtra[3];
  UCHAR ucPanelControl;
  USHORT usHRatio;
  USHORT usVRatio;
  UCHAR ucHtotalRemainder;
  USHORT usPllRefDiv;
  USHORT usPllFbDiv;
  USHORT usPllFbFrac;
  UCHAR ucPllPostDiv;
  USHORT usSrcWidth;
  USHORT usSrcHeight;
};
static_assert(sizeof(GCO_CRTC_REGS) == 46);
static_assert(offsetof(GCO_CRTC_REGS, usPixelClock) == 17 && offsetof(GCO_CRTC_REGS, ucPanelControl) == 29 &&
              offsetof(GCO_CRTC_REGS, usPllRefDiv) == 35 && offsetof(GCO_CRTC_REGS, usSrcHeight) == 44);

// A PLL setting: GCO_PLL_SETTING (gxo_records.h).

// The timing adjustment a display object sends through the layer: GXO_TIMING_ADJUST (gxo_records.h).
#pragma pack(pop)

// The display list of SetModeExtended: GCO_DISPLAY_ENTRY (gxo_records.h).

// The register-programmed controller object's state.
struct GCO_STATE {
  GXO_STATE_START Start;
  GXO_COMMON_HEADER Header;
  DAL_MODE aCurrentMode[GCO_MAX_CONTROLLERS];
  ULONG aulDisplayMask[GCO_MAX_CONTROLLERS];
  ULONG aulLineRate[GCO_MAX_CONTROLLERS];
  ULONG aulPixelFormat[GCO_MAX_CONTROLLERS];
  UCHAR aaucPalette[GCO_MAX_CONTROLLERS][256][4];
  USHORT aausGamma16[256][3];
  ULONG ulMemoryValue;
  ULONG ulRules1;
  ULONG ulRules2;
  ULONG ulHooks;
  ULONG ulDacAdjust;
  UCHAR aaucDacPairs[3][2];
  ULONG ulMaxTmdsPllOut;
  ULONG ulMaxTmdsFrequency;
  GCO_PAIR_TABLE aTmdsPairs[3];
  ULONG ulMaxEcpFrequency;
  GCO_ROM_PLL_INFO RomPll;
  ULONG ulRomFlags;
  USHORT usRefDivOverride;
  ULONG ulMaxDacFrequency;
  ULONG aulStatus[GCO_MAX_CONTROLLERS];
  LONG lOverlayOwner;
  ULONG ulOverlayState;
  ULONG ulHdtvSignalFormat;
  GCO_FIXED* pMemoryBandwidth;      // interface field 10
  GCO_FIXED* pMemoryBandwidthCopy;  // interface field 11
  GCO_FLOAT aulOverlayValues[4];
  GCO_FLOAT ulMinMemoryEfficiency;
  ULONG aulBwFactors[GCO_BW_OPTIONS];
  ULONG aulDisplayBaseMask[GCO_MAX_CONTROLLERS];
  ULONG ulCriticalPointLimit;
  ULONG ulRequestSizeLimit;
  ULONG aulSurfaceLayout[GCO_MAX_CONTROLLERS];
  GCO_TMDS_LIMITS aTmdsLimits[3];              // internal, external, internal incoherent low
  ULONG aulDigitalCrt[GCO_DIGITAL_CRT_PAIRS];  // manufacturer code << 16 | product code
  ULONG ulDigitalCrtCount;
  ULONG ulIntReducedBlanking;
  ULONG ulExtReducedBlanking;
  ULONG aulCoherentMode[2];
  ULONG ulSetModeDelay;
  ULONG ulFlags;  // bit 0: DisableReducedTMDSTiming
  // Further words of the builder and the readers.
  ULONG ulControllerCount;
  const GCO_ASIC_CAPS* pCaps;
  ULONG ulFeatureSet;
  USHORT usRowWidthLimit;
  ULONG ulOverlayGammaSet;  // 0 standard list, 1 wide list
  GCO_ROM_PANEL_INFO Panel;
  BOOL bPanelValid;
  GCO_MODE_ITERATOR Modes;
  ULONG aulPatchSaved[GCO_MAX_PATCHES];
  ULONG ulPatchCount;
  UCHAR ucLevelCount;
  UCHAR ucCurrentLevel;
  UCHAR ucRequestedLevel;
  GCO_POWER_LEVEL aLevels[GCO_MAX_POWER_LEVELS + 1];  // indexed from 1
  ULONG aulLevelFlags[GCO_MAX_POWER_LEVELS + 1];
  USHORT ausModeRegisterValues[8];
  ULONG ulModeRegisterCount;
  // ---- timing, PLLs, clocks and bandwidth of the mode set ----
  GCO_CRTC_REGS aCrtcRegs[GCO_MAX_CONTROLLERS];  // the current image of each controller
  struct {
    USHORT usHTotal, usHSync, usHSync2, usHSyncWidth, usVTotal, usVSync, usVSync2, usVSyncWidth, ausCleared[2];
  } aShadow[GCO_MAX_CONTROLLERS];
  GCO_CRTC_REGS aFirstSet[GCO_MAX_CONTROLLERS];  // the image as the last mode set left it (restores)
  GCO_PLL_SETTING aPixelPll[GCO_MAX_CONTROLLERS];
  ULONG aulControllerFlags[GCO_MAX_CONTROLLERS];  // bit 3: disabled while its PLL is programmed
  GCO_FLOAT aulFrameTime[GCO_MAX_CONTROLLERS];
  ULONG aulDfpSize[2][2];  // internal, external transmitter: width, height
  // Pixel PLL limits.
  ULONG ulPllReference, ulPllMinComparison, ulPllMaxComparison, ulPllMinVco, ulPllMaxVco, ulPllMaxVcoDfp;
  ULONG ulPllRevision, ulPllSimpleReference, ulPllSimpleRefDiv, ulPllSimpleMinVco, ulPllSimpleMaxVco;
  ULONG ulPllFracVcoLimit;
  UCHAR aaucFractionRows[5][6];  // {feedback threshold, five fractions in tenths, descending}
  ULONG ulRefDivMask, ulRefDivShift;
  GCO_PAIR_TABLE PllControl;  // the registry's rows ("GCOOPTION_PllCntl"); none: the third pair table
  ULONG ulPllThreshold;  // above it PLL 8 bit 8 is set
  BOOL bHighResolutionDfp;
  // An LCD on a command-table ROM with its own reference divider: the feedback divider and post-divider
  // index of its pixel PLL, kept for the panel's BIOS tables.
  ULONG ulPanelFbDiv, ulPanelPostIndex;
  // Engine and memory clocks.
  ULONG ulDefaultMemoryClock, ulDefaultEngineClock, ulEngineReference;
  ULONG aulVcoRange[2][2];
  ULONG ulTargetMemory, ulTargetEngine, ulMaxMemory, ulMinMemory, ulMaxEngine, ulMinEngine, ulLinkage;
  ULONG ulPendingFlag, ulPendingMemory, ulPendingEngine;
  ULONG ulSwitchMemoryClock;  // the memory clock a running clock switch moves to (the second memory PLL follows it)
  // Overlay allocation (AllocOverlay) and event state.
  ULONG ulOverlayFormat, ulOverlayPitch, ulOverlayHeight;
  UCHAR ucRequester;
  ULONG ulClockFailures;  // clock switches given up on a hardware wait
  // Colour: the 8-bit gamma ramp of each controller ({red, green, blue, spare}); the palette tables
  // above hold {blue, green, red, spare}.
  GCO_GAMMA_RAMP aGammaRamp[GCO_MAX_CONTROLLERS];
  // Overlay colour conversion: the seven adjustment values (brightness, gamma, contrast, saturation,
  // hue, alpha, per-pixel alpha), the hue step and sign, the second studio coefficient set, and whether
  // the overlay marked the accelerator busy.
  LONG alOverlayAdjust[7];
  ULONG ulHueIndex;
  BOOL bHueNegative;
  BOOL bSecondCoefficientSet;
  BOOL bOverlayBusyMarked;
  // Power levels: the first registry level, the levels the legacy ROM table added, register lists (per
  // level, default, last run) and the voltage control, thermal words per level.
  UCHAR ucFirstExtraLevel;
  UCHAR ucLegacyExtraLevels;
  BOOL bLegacyPowerTable;
  USHORT ausLevelList[GCO_MAX_POWER_LEVELS + 1];
  USHORT usDefaultList;
  USHORT usLastList;
  ULONG ulPerStateLists;  // bit 1: per-level lists instead of the default list
  ULONG ulVoltageKind, ulVoltageLine, ulVoltageAddress, ulVoltageFlag;
  USHORT aausThermal[GCO_MAX_POWER_LEVELS + 1][2];
  ULONG aaulThermal[GCO_MAX_POWER_LEVELS + 1][2];
  UCHAR ucThermalKind, ucThermalAddress;
  ULONG ulThermalBus;
  // Events and properties: the TMDS option defaults (internal, external transmitter) and the ROM's value.
  ULONG aulTmdsOptionDefault[2];
  ULONG ulRomValue5;
};
static_assert(sizeof(GCO_STATE) <= GCO_PRIVATE_BLOCK_SIZE, "the controller state lives in the layer's 9,216 bytes");
static_assert(offsetof(GCO_STATE, Start) == 0);

// The command-table controller object's state.
struct GCO_CMD_STATE {
  GXO_STATE_START Start;
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  UCHAR aucFirmware[59];  // the PLL information from its revision on
  USHORT usFirmwareWord66;
  ULONG ulControllerCount;
  ULONG aulMapping[4];
  ULONG aulOverlayFormat[GCO_MAX_CONTROLLERS];
  ULONG aulControllerFlags[GCO_MAX_CONTROLLERS];
  GCO_GAMMA_RAMP16 aGamma16[GCO_MAX_CONTROLLERS];
  GCO_GAMMA_RAMP aPalette[GCO_MAX_CONTROLLERS];  // as given
  // What SetModeCmdTable keeps per controller.
  GCO_CRTC_TIMING aTiming[GCO_MAX_CONTROLLERS];
  DAL_MODE aMode[GCO_MAX_CONTROLLERS];
  GCO_PLL_SETTING aPll[GCO_MAX_CONTROLLERS];
  ULONG aulDisplayWord[GCO_MAX_CONTROLLERS];
  ULONG aulControllerWord[GCO_MAX_CONTROLLERS];
  ULONG ulLineBufferSplit;
  GCO_MODE_ITERATOR Modes;
};
static_assert(sizeof(GCO_CMD_STATE) <= GCO_PRIVATE_BLOCK_SIZE);
static_assert(offsetof(GCO_CMD_STATE, Start) == 0);

inline GXO_STATE_START* GxoStart(PVOID state) { return static_cast<GXO_STATE_START*>(state); }
inline PVOID GcoRegisters(const GXO_STATE_START* s) { return s->AdapterInfo.pvRegisters; }
inline GCO_ROM_VIEW GcoRom(const GXO_STATE_START* s) { return GcoRomView(&s->AdapterInfo); }
inline BOOL GcoCmdRom(const GXO_STATE_START* s) { return (s->ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) != 0; }
// Bit `bit` of feature word `word` (1 to 4) of an object's common header: the controller object's or a
// display object's state, each with the chip's capability row there.
template <class State>
inline bool GcoFeature(const State* s, int word, ULONG bit) {
  return (s->Header.aulFeature[word - 1] & bit) != 0;
}

// ================================================================================================
// Registry values, the common start, ROM queries (shared with the display objects)

BOOL bGCOReadRegistryValue(PVOID miniport, PCSTR name, PVOID buffer, ULONG length);  // exactly `length` bytes
BOOL bGCOReadRegistryDwordIf(PVOID miniport, PCSTR name, PULONG value);              // a 4-byte value
ULONG ulGCOReadRegistryDword(PVOID miniport, PCSTR name);                            // 0 when absent
ULONG ulGCOReadRegistryBitTable(PVOID miniport, const GXO_HOOK_ROW* rows, ULONG count, ULONG initial);
ULONG ulGCOReadRuleBits(PVOID miniport, const GXO_HOOK_ROW* rows, ULONG count, ULONG initial);  // bit numbers
void vGCOReadDisplayObjectBits(PVOID miniport, PULONG bits);
void vGCOReadOptionRows(PVOID miniport, const GCO_OPTION_ROW* rows, ULONG count, PULONG values);
ULONG ulGCOReadRegistryWordList(PVOID miniport, const GCO_LIMIT_ROW* rows, PUSHORT fields);  // fields taken
ULONG ulGCOReadRegistryWordList2(PVOID miniport, PCSTR name, PULONG pairs, ULONG maximum);
ULONG ulGCOReadAsicFeatureSet(PVOID miniport);
BOOL bGCOCvUsesDacx(PVOID miniport, BOOL defaultValue);
BOOL bGCOReadDacAdjustOption(PVOID miniport, PUCHAR six);

void vGXOInitDisplayObject(PVOID state, PVOID miniport, const MP_ADAPTER_INFO* info);
BOOL bGCOIsTestEnvironment(PVOID state);
void vGCOReadBiosOverrides(PVOID state);
void vGXOSetBaseAddressMask(GXO_COMMON_HEADER* header);

// Refresh lists.
constexpr ULONG GCO_REFRESH_RATES = 18;
extern const ULONG GCO_REFRESH_TABLE[GCO_REFRESH_RATES + 1];
ULONG bGCOFindRefreshEntry(ULONG rate, PULONG index);
ULONG bGCOFindLowRefreshEntry(ULONG rate, PULONG index);
ULONG ulGCOGetRefreshRate(ULONG index);
BOOL bGCOIsRefreshSupported(const GCO_ROM_PANEL_INFO* panel, const DAL_MODE* mode, BOOL cmdRom);

// ROM queries of the builders and the display objects.
ULONG ulGCOGetControllerCount(GCO_STATE* state, const GCO_ASIC_CAPS* caps);
BOOL bGCOGetRomDacInfo(const GXO_STATE_START* s, PUCHAR six);
BOOL bGCOReadRomDacInfo(GCO_STATE* state);
BOOL bGCOReadRomTmdsPllTable(GCO_STATE* state);
BOOL bGCOReadRomValue5(const GXO_STATE_START* s, PULONG value);
BOOL bGCOHasRomVideoTable(const GXO_STATE_START* s);
BOOL bGCOIsLcdInRom(const GXO_STATE_START* s);
BOOL bGCOIsPanelModeInRom(PVOID state, const DAL_MODE* mode);
ULONG ulGCOReadMemoryChannels(GCO_STATE* state);
BOOL bGCOReadLegacyPowerTable2(GCO_STATE* state, PULONG out, ULONG outWords);
constexpr ULONG GCO_POWER_TABLE2_WORDS = 24;

// The built-in component-video table: one row per HDTV format on its own raster.
ULONG ulGCOCopyStaticModes(DAL_MODE* out, ULONG count);
BOOL bGCOFindStaticTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* out);

// ================================================================================================
// Built-in modes

constexpr ULONG GCO_MODE_ROWS = 343;
extern const std::array<GCO_TIMING_ENTRY, GCO_MODE_ROWS + 1> GCO_MODE_TABLE;
extern const GCO_TIMING_ENTRY GCO_RB_TIMING_TABLE[5];
constexpr USHORT GCO_TIMING_FILTER = 0x1000;

BOOL bGCOFindMode(const DAL_MODE* mode, const GCO_TIMING_ENTRY** row);
BOOL bGCOIsTimingSane(const GCO_CRTC_TIMING* timing);
BOOL bGCOIsTimingComplete(const GCO_CRTC_TIMING* timing);
void vGCOStartModeWalk(GCO_MODE_ITERATOR* it);
ULONG ulGCOEnumModes(PVOID state, DAL_MODE* mode, ULONG controller, ULONG position);
ULONG ulGCOEnumModesCmd(PVOID state, DAL_MODE* mode, ULONG controller, ULONG position);
BOOL bGCOIsModeInModeTable(PVOID state, DAL_MODE* mode);
BOOL bGCOGetModeTiming(PVOID state, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing);
BOOL bGCOGetModeTimingCmd(PVOID state, ULONG controller, DAL_MODE* mode, GCO_CRTC_TIMING* timing);
BOOL bGCOValidateMode(PVOID state, ULONG controller, PVOID mode, GCO_CRTC_TIMING* timing);
ULONG ulGCOPixelClockLimit(const GCO_STATE* state);
BOOL bGCOFindTableTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG limit, BOOL walk);
BOOL bGCOFitTimingToClock(GCO_CRTC_TIMING* timing, const GCO_TMDS_LIMITS* limits);
void vGCOReduceRefreshToClock(GCO_CRTC_TIMING* timing, const GCO_TMDS_LIMITS* limits);
void vGCOUseMinimumTiming(GCO_CRTC_TIMING* timing, const GCO_TMDS_LIMITS* limits, BOOL minimum, BOOL reduceRefresh);
constexpr ULONG GCO_FIT_ROUNDS = 1024;

// ================================================================================================
// Entry and builders

BOOL bGCOBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GCO_INTERFACE* gco);
BOOL bGCOBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GCO_INTERFACE* gco);
void vGCORelease(PVOID state);
void vGCOEnableOverlay(PVOID state, ULONG controller);

ULONG ulGCOGetBiosDataTable(PVOID state, PVOID buffer, PULONG length);
ULONG ulGCOGetBiosInfoTable(PVOID state, PVOID buffer, PULONG length);
ULONG ulGCOGetBiosDataTableCmd(PVOID state, PVOID buffer, PULONG length);
ULONG ulGCOGetBiosInfoTableCmd(PVOID state, PVOID buffer, PULONG length);
void vGCOCopyFirmwareInfo(GCO_CMD_STATE* state);

#include "gco/gco_mode.h"

// ================================================================================================
// Colour, overlay, CRC and the test harness

// aulOverlayValues: the overlay factors as GCO_FLOAT.
constexpr ULONG GCO_OV_KC = 0, GCO_OV_KS = 1, GCO_OV_KG = 2, GCO_OV_KL = 3;
// Overlay adjustment kinds.
constexpr ULONG GCO_ADJ_BRIGHTNESS = 0, GCO_ADJ_GAMMA = 1, GCO_ADJ_CONTRAST = 2, GCO_ADJ_SATURATION = 3,
                GCO_ADJ_HUE = 4, GCO_ADJ_ALPHA = 5, GCO_ADJ_ALPHA_PER_PIX = 6, GCO_ADJUSTMENTS = 7;

void vGCOGetDefaultGamma(PVOID state, ULONG controller, GCO_GAMMA_RAMP* ramp);
void vGCOGetDefaultGamma16(PVOID state, ULONG controller, GCO_GAMMA_RAMP16* ramp);
void vGCOSetGamma(PVOID state, ULONG controller, const GCO_GAMMA_RAMP* ramp);
void vGCOSetGamma16(PVOID state, ULONG controller, const GCO_GAMMA_RAMP16* ramp);
void vGCOSetGamma16Cmd(PVOID state, ULONG controller, const GCO_GAMMA_RAMP16* ramp);
void vGCOInitColourTables(GCO_STATE* state);
void vGCOGetTextCursorBlinkRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOSetTextCursorBlink(PVOID state, LONG rate);
ULONG ulGCOGetCrtcWindow(PVOID state, ULONG controller, PULONG x, PULONG y);
void vGCOSetCrtcWindow(PVOID state, ULONG controller, ULONG x, ULONG y);
void vGCOSetOffsetControl(PVOID state, ULONG controller, ULONG value);
ULONG ulGCOGetCrc(PVOID state, ULONG controller, ULONG flags);
ULONG ulGCOReadCrcRegisters(GCO_STATE* state, ULONG controller);
ULONG ulGCOAllocOverlay(PVOID state, ULONG controller, ULONG pitch, ULONG height, ULONG format);
void vGCOFreeOverlay(PVOID state, ULONG controller);
ULONG ulGCOSetOverlayFormatCmd(PVOID state, ULONG controller, ULONG pitch, ULONG height, ULONG format, ULONG reserved);
ULONG ulGCOTestHarness(PVOID state, const GCO_HARNESS_REQUEST* request, PVOID reply);
// The palette read-back's reply: its size word and 256 entries of 8 bytes from byte 4 on (2052 bytes; a
// 2048-byte reply would lose the last entry's half).
constexpr ULONG GCO_HARNESS_PALETTE_BYTES = sizeof(GCO_HARNESS_PALETTE_REPLY);

// Overlay adjustments and the colour conversion.
void vGCOInitOverlayAdjustments(GCO_STATE* state);
ULONG ulGCOSetOverlayAdjustment(GCO_STATE* state, ULONG adjustment, LONG value);
void vGCOWriteOverlayColourRegs(GCO_STATE* state);
BOOL bGCOOverlayRange(GCO_STATE* state, ULONG adjustment, GXO_ADJUST_RANGE* range);
void vGCOGetOvBrightnessRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvGammaRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvContrastRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvSaturationRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvHueRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvAlphaRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOGetOvAlphaPerPixRange(PVOID state, GXO_ADJUST_RANGE* range);
void vGCOSetOvBrightness(PVOID state, LONG value);
void vGCOSetOvGamma(PVOID state, LONG value);
void vGCOSetOvContrast(PVOID state, LONG value);
void vGCOSetOvSaturation(PVOID state, LONG value);
void vGCOSetOvHue(PVOID state, LONG value);
void vGCOSetOvAlpha(PVOID state, LONG value);
void vGCOSetOvAlphaPerPix(PVOID state, LONG mode);
ULONG ulGCOSetPrimarySurface(PVOID state, ULONG address, ULONG refreshHz, ULONG format, ULONG tiling, ULONG keepOther);
extern const GCO_FLOAT* const GCO_HUE_SIN;
extern const GCO_FLOAT* const GCO_HUE_COS;
constexpr ULONG GCO_HUE_STEPS = 61;

// ================================================================================================
// Always-present palette and overlay slots, the component-video tables, the ROM lists' memory step

// The palette loads of both objects and the command-table object's overlay release.
void vGCOSetPaletteEntries(PVOID state, ULONG controller, const GCO_COLOUR_ENTRY* entries, ULONG first, ULONG count);
void vGCOSetPaletteEntriesCmd(PVOID state, ULONG controller, const GCO_COLOUR_ENTRY* entries, ULONG first,
                              ULONG count);
void vGCOFreeOverlayCmd(PVOID state, ULONG controller);

// The component-video timing tables (plain, with the later vertical sync, centred).
BOOL bGCOFindComponentVideoTiming(GCO_STATE* state, const DAL_MODE* mode, ULONG table, GCO_CRTC_TIMING* out);

// The ROM indexed lists' memory-controller step: indirect register `id` = value | (keep AND old); an id
// beyond the family's index field writes nothing.
void vGCORunRomMemoryControllerStep(PVOID state, ULONG id, ULONG keep, ULONG value);

// ================================================================================================
// Events, properties, the system BIOS and the command-table object's mode set

void vGCOInitEventState(GCO_STATE* state);
ULONG ulGCOSetEvent(PVOID state, ULONG controller, ULONG event, ULONG value);
ULONG ulGCOGetControllerProperty(PVOID state, ULONG controller, ULONG type, PVOID record);
ULONG vGCOGetTmdsOption(PVOID state, GCO_OPTION_RANGE* range, ULONG type);
void vGCOSetTmdsOption(PVOID state, ULONG on, ULONG type);
ULONG vGCOGetTmdsCoherentMode(PVOID state, GCO_OPTION_RANGE* range);
void vGCOSetTmdsCoherentMode(PVOID state, ULONG value);
ULONG ulGCOGetSystemBiosInfo(PVOID state, ULONG displays, GCO_SYSTEM_BIOS_INFO* out);
ULONG ulGCOSetGPIOState(PVOID state, ULONG flag, ULONG type);
ULONG ulGCOGetSystemBiosInfoCmd(PVOID state, ULONG displays, GCO_SYSTEM_BIOS_INFO* out);
void vGCOUpdateBiosState(PVOID state, const GCO_DRIVEN_TYPES* driven, ULONG count, ULONG scratchFlags, ULONG flags);
void vGCOUpdateBiosStateCmdRom(PVOID state, const GCO_DRIVEN_TYPES* driven, ULONG count, ULONG scratchFlags,
                               ULONG flags);
void vGCONotifyDisplaysOnOff(PVOID state, ULONG displays, ULONG on);
void vGCOSetCmdTableCentring(GCO_CMD_STATE* state, ULONG controller, const DAL_MODE* mode, const DAL_MODE* size);
ULONG ulGCOSetModeCmdTable(PVOID state, DAL_MODE* mode, ULONG controller, ULONG displays, PVOID displayRecord,
                           const GCO_PLL_SETTING* pll,
                           GCO_CMD_SURFACE* surface);
void vGCOPreModeChangeCmd(PVOID state, DAL_MODE* mode, ULONG controller);
void vGCOPostModeChangeCmd(PVOID state, PVOID record, ULONG controller);
ULONG ulGCOServiceRequestCmd(PVOID state, DAL_SERVICE_REQUEST* request);

// ================================================================================================
// The I2C engine object

BOOL bI2CEnable(PVOID miniport, PVOID block, const MP_ADAPTER_INFO* info, I2C_ENGINE_INTERFACE* record, PVOID value);
BOOL bI2CBuildInterface(PVOID block, I2C_ENGINE_INTERFACE* record);
BOOL bI2CBuildInterfaceCmd(PVOID block, I2C_ENGINE_INTERFACE* record);

// ================================================================================================
// Power levels and states

BOOL bGCOConvertRomPowerEntry(PVOID state, ULONG revision, const UCHAR* entry, GCO_POWER_LEVEL* level, PULONG flags);
ULONG ulGCOBuildPowerLevels(GCO_STATE* state);
void vGCOBuildDefaultPowerLevel(GCO_STATE* state);
BOOL bGCOReadPowerLevelOverride(GCO_STATE* state);
BOOL bGCOReadTmdsPllOverride(GCO_STATE* state);
BOOL bGCOReadLegacyPowerTable(GCO_STATE* state);
BOOL bGCOReadCmdTablePowerStates(GCO_STATE* state);
ULONG ulGCOGetPowerStates(PVOID state, PULONG current, PULONG count, GCO_POWER_STATE_TABLE* table);
ULONG ulGCOGetPowerStateInfo(PVOID state, ULONG level, ULONG flags, GCO_CRTC_TIMING* timing, DAL_MODE* mode,
                             PULONG result);
ULONG ulGCOSetPowerState(PVOID state, ULONG index);
ULONG ulGCOSwitchPowerState(GCO_STATE* state, ULONG index, BOOL force);
BOOL bGCOPowerSwitchForce(GCO_STATE* state, ULONG from, ULONG to);  // SetPowerState's force rule
BOOL bGCOSwitchPowerLevel(GCO_STATE* state, ULONG level);  // the mode set's switch to the requested level
BOOL bGCOAdjustRefreshForState(GCO_STATE* state, GCO_CRTC_REGS* regs, ULONG stateIndex);
ULONG ulGCORunRomRegisterList(GCO_STATE* state, ULONG offset);
void vGCOSetClockFeatures(GCO_STATE* state, ULONG stateIndex, BOOL on);
void vGCOSetStateVoltage(GCO_STATE* state, ULONG stateIndex, BOOL on);
void vGCOApplyStateFeatures(GCO_STATE* state, ULONG stateIndex);
// The second memory PLL.
void vGCOSetSecondMemoryClock(GCO_STATE* state, ULONG clock);
ULONG ulGCOGetSecondMemoryClock(GCO_STATE* state, PULONG dividers);  // dividers: {reference, feedback, post}
ULONG ulGCORoundSecondMemoryClock(GCO_STATE* state, ULONG clock);
BOOL bGCOProgramSecondMemoryPll(GCO_STATE* state, ULONG clock);
ULONG ulGCOSecondPllDividerIndex(const GCO_ROM_CLOCK_RECORD* record, GCO_FLOAT x);
constexpr ULONG GCO_REGISTER_LIST_FLAGS = 296, GCO_REGISTER_LIST_SPEED = 25;
