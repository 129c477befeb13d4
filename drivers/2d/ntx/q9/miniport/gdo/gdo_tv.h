// The TV-out library: the object of display type 4, its encoder access (on-chip register file or the
// external encoder behind the VIP host port), the TV standards, the video ROM's TV data, the start of the
// encoder core, load sensing, and the picture adjustments and power paths. The state lives in the
// layer's 2,048-byte block.
#pragma once

#include <initializer_list>

#include "gdo/gdo.h"
#include "inc/erec.h"  // the multimedia library's error recorder (the TV object is module 0x84)

constexpr ULONG TV_EREC_MODULE = EREC_MODULE_TV;
constexpr ULONG TVERR_INTERFACE_SIZE = 0x84731001;
constexpr ULONG TVERR_ROM_TV_TABLE = 0x84741005;
constexpr ULONG TVERR_REFERENCE_CLOCK = 0x84741006;
constexpr ULONG TVERR_NO_ENCODER = 0x84751002;
constexpr ULONG TVERR_NO_VIP_ENCODER = 0x84751008;
constexpr ULONG TVERR_TIMING = 0x8425100A;
constexpr ULONG TVERR_PROGRAMMING = 0x8425100B;

extern const char TV_LIBRARY_BANNER[];

// The TV standards the encoder's lists offer, as a range slot (both libraries).
void vTVGetTvStandards(PVOID st, GXO_ADJUST_RANGE* r, ULONG);

// The identification the external encoder answers in its register 0: our PCI vendor id, encoder code.
constexpr ULONG TV_VIP_VENDOR_ID = 0x7E55;
constexpr ULONG TV_VIP_ENCODER_CODE = 0x0E20;
constexpr ULONG TV_VIP_IDENTIFICATION = TV_VIP_ENCODER_CODE << 16 | TV_VIP_VENDOR_ID;
// A VIP transfer gives up after this many polls of the port (the transfer is reported failed).
constexpr ULONG TV_VIP_POLL_LIMIT = 1000;
constexpr ULONG TV_COEFFICIENT_POLL_LIMIT = 100;
// Load sensing takes this many rounds of four samples at most; an undecided result counts as absent.
constexpr ULONG TV_SENSE_ROUNDS = 4;

// Standard indices.
constexpr UCHAR TV_STD_NTSC = 0, TV_STD_PAL = 1, TV_STD_PALM = 2, TV_STD_PAL_BIOS = 3, TV_STD_PALN = 4,
                TV_STD_PAL60 = 5, TV_STD_NTSCJ_INPUT = 6, TV_STD_MASK_2000 = 7;
constexpr ULONG TV_STANDARD_MASKS = 0x3FFF;

// Option bits of the object (TV_STATE::ulOptions).
constexpr ULONG TVOPT_FORCED = 0x1, TVOPT_EXTERNAL = 0x2, TVOPT_NTSCJ = 0x4, TVOPT_POWERED = 0x8,
                TVOPT_DISPLAY_ON = 0x10, TVOPT_PENDING_COMMIT = 0x20, TVOPT_HIDE_STANDARDS = 0x40,
                TVOPT_NEWER_SCRATCH = 0x80, TVOPT_BIOS_SENSED = 0x100, TVOPT_FORCED_DETECTION = 0x200,
                TVOPT_BIOS_STANDARD_SERVICE = 0x400, TVOPT_CONNECTOR_SWITCH = 0x800, TVOPT_ROM_CONNECTOR = 0x1000,
                TVOPT_NINE_PLUS_ONE = 0x2000, TVOPT_VKLB = 0x4000, TVOPT_LATE_ENCODER = 0x8000,
                TVOPT_DAC_SELECT = 0x10000, TVOPT_ROM_GPIO = 0x20000, TVOPT_SWITCH_DATA = 0x40000,
                TVOPT_SWITCH_POLARITY = 0x80000, TVOPT_DAC_LEVELS = 0x100000, TVOPT_FAMILY46_LINE = 0x200000,
                TVOPT_OVERSCAN_LINE = 0x400000, TVOPT_STARTED_A = 0x800000, TVOPT_STARTED_B = 0x1000000,
                TVOPT_SENSE_LINE = 0x2000000, TVOPT_SENSE_POLARITY = 0x4000000, TVOPT_INDEX3 = 0x8000000,
                TVOPT_OVERSCAN_OFFERED = 0x10000000;

// Settings of the object; the defaults are set once the standard is known.
struct TV_SETTINGS {
  ULONG ulWidth, ulHeight;
  ULONG ulClockRatio;
  ULONG ulOverscan;
  ULONG ulActiveFraction;  // millionths
  LONG lDotCrawl, lSaturation, lPicture3, lContrast, lSvideoFilter, lCompositeFilter, lLumaFlicker;
  ULONG ulCrtcHTotal, ulCrtcVTotal;
  ULONG ulCrtcPostDivider, ulCrtcFeedbackDouble;
};

// What the ROM tells about the encoder's surroundings.
struct TV_ROM_DATA {
  UCHAR aucDacLevels[4];  // PAL, NTSC of the families 56 and up; PAL, NTSC of the older ones
  ULONG ulSwitchGpio;     // register index
  ULONG ulSwitchBit;      // bit number (a legacy TV table's byte as it is: 0xFF, no switch)
  ULONG ulSenseGpio, ulSenseBit;
  ULONG ulFamily46Gpio, ulFamily46Bit;  // byte offset and bit
  UCHAR ucI2cAddress;                   // second library's encoder
};

// A PLL search request and its result.
struct TV_PLL_REQUEST {
  ULONG ulReference;  // crystal, Hz
  ULONG ulTarget;     // Hz
  ULONG ulMinReference;
  ULONG ulVcoMin, ulVcoMax, ulVcoTarget;  // Hz
  ULONG ulStep;
  ULONG ulFixedPost;  // 0: none
  ULONG ulMaxPost;
  LONG lSign;
  BOOL bOnChipRestriction;
};
struct TV_PLL_RESULT {
  ULONG ulRefDiv, ulFbDiv, ulPostDiv;
  LONG lError;  // Hz
};
BOOL bTVFindPll(const TV_PLL_REQUEST* request, TV_PLL_RESULT* result, BOOL onChip);

// The CRTC-to-TV clock relation.
struct TV_RELATION_REQUEST {
  ULONG ulVTotal, ulHTotal;
  ULONG ulVRange, ulHRange;
  ULONG ulReference;
  ULONG ulStep;
  TV_PLL_RESULT Encoder;
  ULONG ulLineLength, ulLines;  // p0, p16
  ULONG ulSelector;             // clock ratio selector + 2
  LONG lDotCrawlStep;
  ULONG ulMinReference, ulVcoMin, ulVcoMax, ulVcoTarget;
  ULONG ulMaxPost;
};
struct TV_RELATION_RESULT {
  ULONG ulFbDiv, ulRefDiv, ulPostDiv;
  BOOL bDoubled;
  ULONG ulVTotal, ulHTotal;
  ULONG ulFrameError;  // encoder clocks per frame
};
BOOL bTVFindCrtcRelation(const TV_RELATION_REQUEST* request, TV_RELATION_RESULT* result, BOOL onChip);

// One event of the timing generator: position and up to three state fields (-1: unchanged).
struct TV_EVENT {
  LONG lPosition;
  LONG alState[3];
};
constexpr ULONG TV_MAX_PROGRAM = 96;
// The work record of the timing computation: the timing-generator programs it built (slot 0, the only
// one the programming uses) and where they are placed in the coefficient table. Each object keeps its
// own, so a DPMS-on reload never receives another adapter's programs and two adapters never share one.
struct TV_TIMING_WORK {
  ULONG ulHorizontal, ulVertical;  // entries
  USHORT ausHorizontal[TV_MAX_PROGRAM];
  USHORT ausVertical[TV_MAX_PROGRAM];
  ULONG ulBoundary;
  LONG lStatus;  // of the building: 0, or negative on failure
};

// The picture values derived before every programming, from the picture settings, the standard and the
// output format. The encoder takes the switches in TV register 128 from bit 6 (`ulTVPictureSwitches`) and
// the chroma shift and offset in TV register 129 (`ulTVPictureStart`); the DAC mode goes into TV register
// 160 bits 8-9. The brightness offset field and the contrast gain fields are kept with them: the
// programming names no register for them.
struct TV_PICTURE {
  ULONG ulOffsetField;     // brightness offset: 5 bits and the sign bit 0x20
  ULONG ulContrastGain;    // contrast x 7 / 100, in three gain fields (a fourth unless it holds 2)
  ULONG ulLumaSwitch, ulChromaSwitch, ulSvideoBypass;
  ULONG ulNotch, ulTrap, ulPeak, ulCompositeBypass;
  ULONG aulColourLevel[2];
  ULONG ulBurstSwitch;
  ULONG ulChromaShift;
  LONG lOffset;
  ULONG ulLumaDelay;
  ULONG aulSetup[2];
  ULONG ulDacMode;  // 2 for the output format code 1, else 0
  ULONG ulClockRatio;
};
// The layout of the switches in TV register 128.
constexpr ULONG TVPIC_BURST = 0x40, TVPIC_LUMA_DELAY = 0x80, TVPIC_LEVEL_SHIFT = 8, TVPIC_LEVEL_MASK = 0x7F,
                TVPIC_SETUP1 = 0x8000, TVPIC_SETUP2 = 0x10000, TVPIC_LUMA = 0x20000, TVPIC_CHROMA = 0x40000,
                TVPIC_NOTCH = 0x80000, TVPIC_TRAP = 0x100000, TVPIC_PEAK = 0x200000, TVPIC_BYPASS = 0x01000000;
struct TV_STATE;
void vTVDerivePictureValues(TV_STATE* s);
ULONG ulTVPictureSwitches(const TV_PICTURE& p);
ULONG ulTVPictureStart(const TV_PICTURE& p);

// What the timing computation leaves for the programming.
struct TV_COMPUTED {
  TV_PLL_RESULT Encoder;
  TV_RELATION_RESULT Crtc;
  ULONG ulHChars, ulHRemainder;
  ULONG ulVRatio, ulVScale, ulHScale, ulVStep;
  ULONG ulLumaGain, ulChromaGain;
  ULONG ulFlickerMode, ulFlickerValue, ulFlickerOffset, ulLimiter;
  ULONG ulTaps, ulFilterIncrement, ulFilterSwitch, ulFilterStart, ulFilterPhase;
  ULONG ulRelationMode;
  ULONG ulPhaseField, ulPhaseLine, ulPhasePixel;
  ULONG ulFieldStep;
};

// Private state of the TV object.
struct TV_STATE {
  GXO_STATE_START Start;  // adapter description (register aperture, ROM) and miniport handle
  ULONG ulFamily;
  const char* pszBanner;
  GDO_INTERFACE* pGdo;
  PFN_GXO_TIMING_CALLBACK pfnCallback;
  PVOID pvCallbackContext;
  ULONG ulController;
  UCHAR ucEncoderPresent;  // 84 after the start
  UCHAR ucReferenceClock;  // 0-5
  UCHAR ucStandard;        // 0-7
  UCHAR ucVipDevice;       // 0-3
  BOOL bVipFailed;         // the last VIP transfer failed
  UCHAR ucConnection;      // 0 nothing, 1 composite, 2 S-video
  UCHAR ucGeneration;      // 0 external, 1 on the chip
  USHORT usCoefficients;   // 424 external, 512 on the chip
  ULONG ulStartMask, ulFirstList, ulSecondList, ulOfferedMask, ulLastSetMask;
  BOOL bStandardSet;  // a mask was set through the slot since the start
  ULONG ulOutputFormat;  // stored code 0, 1, 2
  ULONG ulOptions;       // TVOPT_*
  ULONG ulDisableMask;
  ULONG ulComputeStandard;  // the standard the computation uses (index 3 taken as 1)
  LONG alPosition[2];       // vertical, horizontal as last set
  LONG alSize[2];
  TV_PICTURE Picture;
  TV_ROM_DATA Rom;
  TV_SETTINGS Settings;
  PVOID pvDalInstance;
  PFN_DAL_OBJECT_SERVICE pfnDalService;
  // Mode programming.
  LONG alWorking[21], alBase[21];  // timing parameters p0..p20
  ULONG ulBaseHTotal, ulBaseVTotal;
  ULONG ulHTotal, ulVTotal;  // the totals the computation starts from (the mode's, the vertical size's)
  ULONG ulProgrammedHeight, ulRequestedHeight;
  // Overscan as the current mode runs it: the setting (TV_SETTINGS), where the mode and the standard take
  // it; and the setting the mode was prepared with (a commit after a change prepares it again).
  BOOL bOverscan;
  ULONG ulOverscanPrepared;
  LONG lVerticalCorrection;
  BOOL bDoubled;
  ULONG ulSyncStart;  // the controller's horizontal sync start recorded at the mode set (pixels)
  TV_TIMING_WORK Programs;
  BOOL bProgramsValid;
  TV_COMPUTED Computed;
};
static_assert(sizeof(TV_STATE) <= GDO_PRIVATE_BLOCK_SIZE, "the object state lives in the layer's 2,048 bytes");

// Builds the timing-generator programs into `out`; its status is 0, or negative on failure.
void vTVComputeTiming(TV_STATE* s, const LONG* p, TV_TIMING_WORK* out);
void vTVLoadGenerator(TV_STATE* s, const TV_TIMING_WORK* programs);

// ---- family groups ----
constexpr bool TvIn(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }
constexpr bool TvOnChipFamily(ULONG f) {
  return f == 6 || f == 7 || TvIn(f, 22, 27) || TvIn(f, 42, 49) || TvIn(f, 51, 59);
}
constexpr bool TvVipFamily(ULONG f) { return f == 5 || f == 8; }
// The families whose encoder runs without the DAC hold bit (TV register 16 bit 30).
constexpr bool TvHoldClearFamily(ULONG f) { return TvIn(f, 44, 46) || TvIn(f, 52, 59); }

// ---- encoder register access ----
ULONG ulTVMapRegister(ULONG id);
void vTVWriteRegister(TV_STATE* s, ULONG id, ULONG value);
ULONG ulTVReadRegister(TV_STATE* s, ULONG id);
void vTVWriteIndexed(TV_STATE* s, ULONG index, ULONG value);
ULONG ulTVReadIndexed(TV_STATE* s, ULONG index);
// A VIP transfer that times out or finds the port never answering leaves `bVipFailed` set (a read then
// answers 0); the next transfer clears it when it goes through.
void vTVWriteVipRegister(TV_STATE* s, ULONG id, ULONG value);
ULONG ulTVReadVipRegister(TV_STATE* s, ULONG id);
BOOL bTVProbeVipEncoder(TV_STATE* s, ULONG mode);
void vTVWriteCoefficient(TV_STATE* s, ULONG value, ULONG index);
ULONG ulTVReadCoefficient(TV_STATE* s, ULONG index);
void vTVWritePll(TV_STATE* s, ULONG index, ULONG value);
ULONG ulTVReadPll(TV_STATE* s, ULONG index);
// BIOS scratch bytes 16-43 of the aperture.
UCHAR ucTVReadScratch(TV_STATE* s, ULONG byte);
void vTVWriteScratch(TV_STATE* s, ULONG byte, UCHAR value);
void vTVStall100us(ULONG count);

// The reference clocks a ROM names, by reference clock index (10 kHz units), and the crystals the encoder's
// PLLs run from (Hz).
constexpr USHORT kTvReferenceClocks[6] = {2950, 2864, 1432, 2700, 19186, 38372};
ULONG ulTVReferenceClockHz(ULONG index);  // 0 outside 0-5
ULONG ulTVReferenceCrystal(ULONG index);  // the crystal of index 0-5 (index 0 outside)

// ---- standards, ROM data, start, detection ----
ULONG ulTVStandardToMask(ULONG index, BOOL ntscj);
ULONG ulTVMaskToStandard(TV_STATE* s, ULONG mask);
ULONG ulTVRomByteToMask(const TV_STATE* s, UCHAR value, BOOL cmdRom);
LONG lTVReadRomTvData(TV_STATE* s);
BOOL bTVStartEncoder(TV_STATE* s);
void vTVReadCrtcTiming(TV_STATE* s, TV_SETTINGS* settings);
ULONG ulTVReadBiosStandard(TV_STATE* s);
void vTVRecordStandard(TV_STATE* s);
void vTVApplyStandard(TV_STATE* s, ULONG index);
void vTVReportConnection(TV_STATE* s, BOOL kind1, BOOL kind2);
BOOL bTVSenseLoad(TV_STATE* s, ULONG which);
BOOL bTVDetectLegacy(TV_STATE* s);
BOOL bTVDetectSwitched(TV_STATE* s);
BOOL bTVDetectLate(TV_STATE* s);
ULONG ulTVActiveFraction(ULONG index);
void vTVSetDefaults(TV_STATE* s);

// ---- adjustments, output format, power ----
void vTVSetGains(TV_STATE* s, LONG contrast, LONG saturation, BOOL full);
void vTVProgramSvideoFilter(TV_STATE* s, LONG value);
void vTVProgramCompositeFilter(TV_STATE* s, LONG value);
void vTVProgramOutputFormat(TV_STATE* s, ULONG code);
void vTVPowerDown(TV_STATE* s);
void vTVPowerUp(TV_STATE* s);
void vTVDpmsOn(TV_STATE* s);
void vTVDpmsOff(TV_STATE* s);
void vTVConnectorSwitch(TV_STATE* s, BOOL on);
void vTVFamily46Line(TV_STATE* s);
void vTVLumaDelayLine(TV_STATE* s);

// ---- mode programming (the timing computation) ----
BOOL bTVFindModeRow(TV_STATE* s, ULONG width, ULONG height);  // offered: supported with nonzero totals
LONG lTVProgramTiming(TV_STATE* s, BOOL callback);            // programs the current mode: 0 or -1
LONG lTVPrepareMode(TV_STATE* s, ULONG width, ULONG height);   // the mode set's preparation: 1 or -1
// The mode set: prepared, and programmed at once on the external encoder (the chip's at the next commit).
ULONG ulTVProgramMode(TV_STATE* s, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context);
// The CRTC totals of a mode for the standard (with the overscan table): 1 found, 0 none.
LONG lTVFindModeTotals(TV_STATE* s, ULONG width, ULONG height, BOOL overscan, PULONG h, PULONG v);
void vTVLoadParameters(TV_STATE* s);
// The stored adjustments put into the working parameters and the settings: the position (TRUE when a
// value was clamped), the horizontal size (the active fraction; TRUE when clamped) and the vertical size
// (the vertical total the computation starts from).
BOOL bTVApplyPosition(TV_STATE* s);
BOOL bTVApplyHorizontalSize(TV_STATE* s);
void vTVApplyVerticalSize(TV_STATE* s);
ULONG ulTVHorizontalScale(const TV_STATE* s);
// The timing computed again from the working parameters for an adjustment (the error logged on failure).
LONG lTVRecompute(TV_STATE* s);
// The register groups of the programming, each as its step writes it.
void vTVProgramClocks(TV_STATE* s);            // encoder PLL and, on the external encoder, the relation
void vTVProgramControllerTiming(TV_STATE* s);  // the controller's timing through the layer's callback
void vTVProgramCrtcClock(TV_STATE* s);         // the clock source and the CRTC character remainder
void vTVProgramLineCounts(TV_STATE* s);        // line counts and the field step (TV 18, 32-40, 45)
void vTVProgramFilter(TV_STATE* s);            // the vertical filter (TV 115-117)
void vTVProgramPhase(TV_STATE* s);             // TV 42-44
void vTVProgramOutputStage(TV_STATE* s);
void vTVProgramDac(TV_STATE* s);
// p19, the dot-crawl offset, of the object's standard with dot crawl off (0) or on: 0 and 6 for the
// 525-line standards (0, 2, 5), 9 and 14 for the 625-line ones (1, 4). FALSE for the parameter sets that
// keep their own (standard 3 and the overscan sets).
BOOL bTVDotCrawlOffset(const TV_STATE* s, LONG dotCrawl, PLONG p19);
// The vertical scaler walked from controller line `first` towards `end`, one step a TV line (at most
// `tvLines`): the 14-bit accumulator starts at the flicker filter value and adds `scale` a step, its carry
// advancing the line. Answers the controller line of the last TV line within `end`, and its fraction.
ULONG ulTVWalkVerticalScaler(ULONG first, ULONG end, ULONG filterValue, ULONG scale, ULONG tvLines, PULONG fraction);
LONG vTVComputeTimingB(TV_STATE* s);
BOOL bTVComputePhase(TV_STATE* s, ULONG crystal);  // FALSE: a clock of 0
void vTVComputeCrtcTiming(TV_STATE* s, GXO_TIMING_ADJUST* out);
void vTVReloadPrograms(TV_STATE* s);

// ---- the second library's encoder on I2C ----
ULONG ulTVV2ReadRegister(TV_STATE* s, ULONG reg);
void vTVV2WriteRegister(TV_STATE* s, ULONG reg, ULONG value);
void vTVV2RouteOutput(TV_STATE* s);
void vTVV2SyncRegisters(TV_STATE* s, BOOL overscan2);

// ---- the object ----
BOOL bTVBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bTVBuildInterfaceV2(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
// Clears the state and stores what both builders keep (adapter words, miniport, banner, record).
TV_STATE* pTVBeginObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
// "TVSettings" as both builders read it (forced configuration and what it brings, hidden standards).
void vTVReadSettings(TV_STATE* s);
ULONG ulTVGetConnectorInfo(PVOID state, GDO_CONNECTOR_INFO* info);
void vTVSetFormatNibble(TV_STATE* s, ULONG code);
ULONG ulTVConvertFormatCode(ULONG code);  // layer code 1/2/4 -> stored 0/1/2
ULONG ulTVReportFormatCode(ULONG stored);  // stored -> layer code
void vTVContrastDefault(TV_STATE* s, GXO_ADJUST_RANGE* range);

// The 164-byte reply of the encoder information request.
constexpr ULONG TV_ENCODER_INFO_SIZE = sizeof(GDO_ENCODER_INFO);

// ---- what the TV object's files share: its state, the chip's and the encoder's registers, its options ----
inline TV_STATE* TvState(PVOID state) { return static_cast<TV_STATE*>(state); }
inline PVOID Regs(const TV_STATE* s) { return GcoRegisters(&s->Start); }
inline ULONG Rd(const TV_STATE* s, ULONG i) { return ulGCOReadRegister(Regs(s), i); }
inline void Wr(const TV_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(Regs(s), i, v); }
inline ULONG Tv(TV_STATE* s, ULONG id) { return ulTVReadRegister(s, id); }
inline void TvW(TV_STATE* s, ULONG id, ULONG v) { vTVWriteRegister(s, id, v); }
inline bool Opt(const TV_STATE* s, ULONG bit) { return (s->ulOptions & bit) != 0; }
inline void SetOpt(TV_STATE* s, ULONG bit, bool on) { s->ulOptions = on ? (s->ulOptions | bit) : (s->ulOptions & ~bit); }
inline bool External(const TV_STATE* s) { return Opt(s, TVOPT_EXTERNAL); }
inline bool FamilyIs(ULONG f, std::initializer_list<ULONG> list) {
  for (ULONG x : list)
    if (x == f) return true;
  return false;
}
inline PVOID Mp(const TV_STATE* s) { return s->Start.pvMiniport; }
// The object's DWORD registry values (reading: FALSE when absent).
inline bool Read4(const TV_STATE* s, PCSTR name, PULONG value) { return bGCOReadRegistryDwordIf(Mp(s), name, value); }
inline void Write4(const TV_STATE* s, PCSTR name, ULONG value) { bMPWriteRegistryValue(Mp(s), name, &value, sizeof value); }
inline LONG Clamp(LONG v, LONG lo, LONG hi) { return v < lo ? lo : v > hi ? hi : v; }
inline bool OnChip(const TV_STATE* s) { return !Opt(s, TVOPT_EXTERNAL); }
// The standard the computation uses: index 3 is recorded as 1, indices above 5 are computed as 0.
inline ULONG TvComputeStandard(const TV_STATE* s) { return s->ulComputeStandard > 5 ? 0 : s->ulComputeStandard; }
// An adjustment's range: default, lowest, highest, step 1.
inline void Range(GXO_ADJUST_RANGE* r, LONG def, LONG lo, LONG hi) {
  if (r) *r = GXO_ADJUST_RANGE{def, lo, hi, 1};
}
