// Display output objects: the frame every object library shares (entries, type lists, create-next,
// siblings) and the private state of the CRT library. Objects keep their state in the 2,048-byte block
// the display layer hands over; every state begins with the common part the controller object uses.
#pragma once

#include <cstring>

#include "gco/gco.h"
#include "gco/gco_mode.h"
#include "gco/gco_rom.h"

// One display type a library tries to build.
struct GXO_TYPE_ENTRY {
  ULONG ulSize;  // 16
  ULONG ulType;
  ULONG ulStatus;  // GXO_TYPE_*
  ULONG ulReserved;
};
static_assert(sizeof(GXO_TYPE_ENTRY) == 16);
constexpr ULONG GXO_TYPE_NOT_TRIED = 0, GXO_TYPE_NOT_BUILT = 1, GXO_TYPE_BUILT = 2;

// The list lives in the first object's block; siblings keep a pointer to it.
struct GXO_TYPE_LIST {
  ULONG ulCount;
  ULONG ulCursor;
  GXO_TYPE_ENTRY* pEntries;
};

constexpr ULONG GDO_VERSION = GDO_INTERFACE_VERSION;

// CRT library hooks and rules.
constexpr ULONG CRTHOOK_Blank = 0x1, CRTHOOK_Position = 0x2, CRTHOOK_Size = 0x4, CRTHOOK_HSync = 0x8,
                CRTHOOK_VSync = 0x10, CRTHOOK_CSync = 0x20, CRTHOOK_MonitorInfo = 0x80, CRTHOOK_Dpms = 0x100,
                CRTHOOK_PreDdc = 0x200, CRTHOOK_ReadLine = 0x400, CRTHOOK_WriteLine = 0x800,
                CRTHOOK_PostDdc = 0x1000, CRTHOOK_SetDisplayConnector = 0x2000, CRTHOOK_EnableSibling = 0x4000;
constexpr ULONG CRTRULE_DDC1 = 0x1, CRTRULE_DONGLE1 = 0x2, CRTRULE_VESA_DPMS = 0x4, CRTRULE_NO_CRT2_DETECTION = 0x20,
                CRTRULE_I2C_LAYER = 0x80, CRTRULE_FORCE_DAC1 = 0x400, CRTRULE_FORCE_DAC2 = 0x1000;
constexpr ULONG CRT_HOOK_ROWS = 14, CRT_RULE_ROWS = 13;
extern const GXO_HOOK_ROW CRT_HOOK_TABLE[CRT_HOOK_ROWS];
extern const GXO_HOOK_ROW CRT_RULE_TABLE[CRT_RULE_ROWS];

// The controller's picture as read back at the last mode set.
struct GXO_CRTC_READBACK {
  ULONG ulHTotal, ulHDispEnd;         // character clocks
  ULONG ulHSyncStart, ulHSyncWidth;   // pixels
  ULONG ulVTotal, ulVDispEnd, ulVSyncStart, ulVSyncWidth;  // lines
  ULONG ulHSyncPolarity, ulVSyncPolarity, ulCSync;
};

// ---- component video (the CV object's block of the CRT state) ----
// CV flags.
constexpr ULONG CVF_CMD_CONNECTOR = 0x1, CVF_STATIC_TABLE = 0x2, CVF_TV_DAC_ON = 0x10, CVF_CUMULATIVE = 0x20, CVF_LETTER_SET = 0x40,
                CVF_ROM_INFO = 0x80, CVF_FALL_BACK = 0x100, CVF_LINES_WRITTEN = 0x200, CVF_CONFIRMED = 0x400,
                CVF_480_ONLY = 0x800;
// Signal-format mask.
constexpr ULONG CV_1080I = 0x1, CV_720P = 0x2, CV_540P = 0x4, CV_480P = 0x8, CV_480I = 0x10, CV_WIDE856 = 0x20;
// Mode flags of the CV table.
constexpr ULONG CV_MODE_INTERLACED = 0x1, CV_MODE_CENTRED = 0x2;

constexpr ULONG CV_MAX_LINES = 5;
constexpr ULONG CV_VIDEO_OUT_BYTES = 30;

// The ROM's video-out information.
struct CV_ROM_INFO {
  UCHAR ucRevision;
  UCHAR ucFlags;
  USHORT usSenseIndex;
  UCHAR ucSenseLine;
  USHORT usDacIndex;
  UCHAR ucDacLine;
  UCHAR aucFormat[4];  // 480i, 480p, 720p, 1080i
  UCHAR ucAspect;
  UCHAR ucLineCount;
  USHORT ausLineIndex[CV_MAX_LINES];
  UCHAR aucLineBit[CV_MAX_LINES];
};

// The component-video block of the CRT library's state.
struct CV_BLOCK {
  ULONG ulFlags;  // CVF_*
  LONG lContrast, lBrightness, lSaturation;
  ULONG ulOutputFormat;
  UCHAR ucLetter;
  ULONG ulFormats;  // CV_* mask
  DAL_MODE Mode, Carrier;
  ULONG ulSaved[17];  // 881, 884, 885, 886, 882, 883, 820-829, 887
  CV_ROM_INFO Rom;
  BOOL bRomInfo;
  BOOL bRegistryDecides;  // the ROM's header is too old to describe the output: the registry enables it
  ULONG ulLineState;
  ULONG ulRules;  // the CRT rule bits the CV rules read
  ULONG ulDisplayCaps;
  ULONG ulFeature2, ulFeature3;
  ULONG ulController;
  ULONG ulVSyncStart, ulVSyncWidth;
  BOOL bSecondDac;
  BOOL bSaved;  // ulSaved holds the encoder as it was before this object first programmed it
  BOOL bAlternativeSet;  // the encoder runs format 0 or 2: its matrix registers hold that format's set
};
// ---- DDC wires (gdo_ddc.cpp) ----
// The GPIO register of a connector's DDC line as the ROM's connector entries number the lines (0 for a
// line that does not exist), and the bits of its two wires (index 0 clock, 1 data).
// Both wires released (their outputs left at 0, so an enabled wire is driven low); a wire's level; a wire
// driven low (level 0) or released.
void vGDOReleaseDdcWires(const GXO_STATE_START* s, ULONG reg);
ULONG ulGDOReadDdcWire(const GXO_STATE_START* s, ULONG reg, ULONG line);
void vGDOWriteDdcWire(const GXO_STATE_START* s, ULONG reg, ULONG level, ULONG line);
// The legacy ROM's connector entries (header word +80, at most 529 bytes): byte 0's high nibble counts the
// records, each a byte whose low nibble counts its 16-bit entries. The first entry of the first `records`
// records (0: all) that `match` accepts, or 0. Entry bits: 12-15 connector kind, 8-11 DDC line.
constexpr ULONG GDO_ROM_CONNECTOR_TABLE = 80;
constexpr ULONG GDO_ROM_CONNECTOR_TABLE_BYTES = 529;
USHORT usGDOFindRomConnector(const GXO_STATE_START* s, ULONG records, BOOL (*match)(USHORT entry, ULONG arg),
                             ULONG arg);

// What a CRT's DDC query forced on to give the monitor a running sync, and the flags of what it saved.
constexpr ULONG CRT_DDC_SAVED_ROUTING = 0x1, CRT_DDC_FORCED_FIRST = 0x4, CRT_DDC_FORCED_SECOND = 0x8;
struct CRT_DDC_SAVE {
  ULONG ulFlags;
  ULONG aulFirst[4], ulFirstControl, ulClockControl, ulFirstPll[2];     // 128-131, 20, 2, PLL 8 and 7
  ULONG aulSecond[4], ulSecondControl, ulSecondPll[2];                  // 192-195, 254, PLL 45 and 44
  ULONG ulRouting, ulDacControl, ulFirstExtended, ulSecondGeneral;      // 31, 857 or 837, 21, 254
};

// Private state of one CRT, CRT2 or CV object.
// The PCI device id of the one family-8 chip whose second CRT on the second flat-panel path has a sense
// line (with 128 MB) or none.
constexpr ULONG CRT2_PANEL_PATH_DEVICE_ID = 0x5A81;

struct CRT_STATE {
  GXO_STATE_START Start;
  GXO_COMMON_HEADER Header;
  ULONG ulConnectorKind;
  ULONG ulDdcLine;
  ULONG ulHooks;
  ULONG ulDisplayType;
  ULONG ulExclusion;
  ULONG ulDisplayCaps;
  ULONG ulDacForce;
  ULONG ulDacAdjust;
  ULONG ulRules;
  ULONG ulControllerMask;
  // Current mode set.
  ULONG ulController;
  PFN_GXO_TIMING_CALLBACK pfnCallback;
  PVOID pvCallbackContext;
  GXO_CRTC_READBACK Mode;
  LONG alLast[4];  // position first, second; size first, second
  UCHAR aucBandGap[2];
  USHORT usRomDacIndex;  // the DAC register index of the ROM's video-out record (0: none)
  ULONG ulMaxDac2Frequency;
  ULONG ulFeatureSet;
  ULONG ulExtendedValue;
  BOOL bTvDacOn;
  GXO_TYPE_LIST* pList;
  GXO_TYPE_LIST List;  // first object only
  GXO_TYPE_ENTRY aEntries[3];
  CV_BLOCK Cv;
  ULONG ulEngineLine;  // the I2C engine's line of the DDC line (0: none)
  CRT_DDC_SAVE Ddc;    // what a DDC query forced on, put back after it
};
static_assert(sizeof(CRT_STATE) <= GDO_PRIVATE_BLOCK_SIZE, "the object state lives in the layer's 2,048 bytes");
static_assert(offsetof(CRT_STATE, Start) == 0 && offsetof(CRT_STATE, Header) == offsetof(GCO_STATE, Header),
              "the common part matches the controller object's, whose register routines take it");

// Flat-panel library hooks, rules and object flags.
constexpr ULONG DFPHOOK_Blank = 0x1, DFPHOOK_InitializeDevice = 0x4, DFPHOOK_HotPluggable = 0x8,
                DFPHOOK_PreDdc = 0x10, DFPHOOK_ReadLine = 0x20, DFPHOOK_WriteLine = 0x40, DFPHOOK_PostDdc = 0x80,
                DFPHOOK_EnableSibling = 0x100, DFPHOOK_SetDisplayConnector = 0x200, DFPHOOK_FrameModulation = 0x400,
                DFPHOOK_IsModeSupportedEx = 0x800;
constexpr ULONG DFPRULE_EMULATED_EDID = 0x1, DFPRULE_HOTPLUG = 0x2, DFPRULE_RESYNC = 0x4, DFPRULE_NO_SYNCHRONIZER = 0x8,
                DFPRULE_I2C_LAYER = 0x10, DFPRULE_X_EMULATED_EDID = 0x20;
constexpr ULONG DFP_FLAG_ACTIVE_FLAG = 0x1, DFP_FLAG_ROM_PANEL = 0x4, DFP_FLAG_MAX_CLOCK = 0x8, DFP_FLAG_DUAL_LINK = 0x10;
// The most one TMDS link carries (10 kHz).
constexpr ULONG DFP_SINGLE_LINK_MAX_CLOCK = 16500;
constexpr ULONG DFP_HOOK_ROWS = 11, DFP_RULE_ROWS = 7;
extern const GXO_HOOK_ROW DFP_HOOK_TABLE[DFP_HOOK_ROWS];
extern const GXO_HOOK_ROW DFP_RULE_TABLE[DFP_RULE_ROWS];

// Private state of one DFP or DFPx object.
struct DFP_STATE {
  GXO_STATE_START Start;
  GXO_COMMON_HEADER Header;
  ULONG ulController;
  ULONG ulHooks;
  ULONG ulDisplayType;
  ULONG ulRules;
  ULONG ulFlags;  // DFP_FLAG_*
  ULONG ulFrameModulation;
  ULONG ulMaxClock;  // 10 kHz
  ULONG ulExternalPort;
  ULONG ulConnectorKind;
  ULONG ulDdcLine;
  ULONG ulPanelFormat;
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  GXO_TYPE_LIST* pList;
  GXO_TYPE_LIST List;  // first object only
  GXO_TYPE_ENTRY aEntries[2];
  ULONG ulDdcRegister;  // GPIO register of the DDC line (0: none)
  ULONG ulOnSequence;   // ROM offsets of the panel's power sequences (0: none)
  ULONG ulOffSequence;
};
static_assert(sizeof(DFP_STATE) <= GDO_PRIVATE_BLOCK_SIZE);

static_assert(offsetof(DFP_STATE, Header) == offsetof(GCO_STATE, Header));

BOOL bDFPBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type);
BOOL bDFPEnableSibling(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
ULONG ulDFPSetDisplayConnector(PVOID state, ULONG connector);

// LCD hooks and rules.
constexpr ULONG LCDHOOK_Blank = 0x1, LCDHOOK_Dpms = 0x100, LCDHOOK_PanelModes = 0x200, LCDHOOK_ReadDdc = 0x400,
                LCDHOOK_SetModeExtended = 0x800, LCDHOOK_FrameModulation = 0x1000;
constexpr ULONG LCDRULE_FOLLOW_LID = 0x1, LCDRULE_SS_JITTER_PATH = 0x8, LCDRULE_NO_PANEL_STATE = 0x10,
                LCDRULE_ALL_BIOS_MODES = 0x20, LCDRULE_NO_LVDS_CYCLE = 0x100;
constexpr ULONG LCD_HOOK_ROWS = 6, LCD_RULE_ROWS = 9;
extern const GXO_HOOK_ROW LCD_HOOK_TABLE[LCD_HOOK_ROWS];
extern const GXO_HOOK_ROW LCD_RULE_TABLE[LCD_RULE_ROWS];
constexpr ULONG LCD_DEFAULT_OFF_DELAY_MS = 200;

// Private state of the LCD object.
struct LCD_STATE {
  GXO_STATE_START Start;
  GXO_COMMON_HEADER Header;
  ULONG ulHooks;
  ULONG ulRules;
  ULONG ulController;
  PFN_GXO_TIMING_CALLBACK pfnCallback;
  PVOID pvCallbackContext;
  ULONG ulExtendedValue;
  ULONG ulRefresh;
  ULONG ulFrameModulation;
  ULONG ulFeatureSet;
  ULONG ulY5FeatureSet;  // "Y5_REGASICFEATURESET"
  ULONG ulOffDelayMs;
  GCO_ROM_PANEL_INFO Panel;
  ULONG ulObjectFlags;  // LCD_OBJECT_*
  ULONG ulNativeRate;   // Hz
  ULONG ulPixelClock;   // 10 kHz, of the current mode at the current rate
  ULONG ulIdLength;
  UCHAR aucId[24];  // the panel's identification string
  // The panel's DDC line: its type (2-4 a GPIO register's wires, 5 and 6 pad pins), the GPIO register or
  // the first of the four pad registers (select, output, enable, input), the two pins' bits (clock,
  // data), and the pad registers a query saves.
  ULONG ulDdcLine;
  ULONG ulDdcRegister;
  ULONG aulPadBits[2];
  ULONG aulPadSaved[3];  // select, enable, input
  const char* pszBanner;  // LCD_LIBRARY_BANNER
};
extern const char LCD_LIBRARY_BANNER[];
constexpr ULONG LCD_OBJECT_DDC_LINE = 0x1, LCD_OBJECT_TIMINGS = 0x2, LCD_OBJECT_PANEL_ID = 0x4;
// Pad registers after the first of a pad line's four.
constexpr ULONG LCD_PAD_SELECT = 0, LCD_PAD_OUTPUT = 1, LCD_PAD_ENABLE = 2, LCD_PAD_INPUT = 3;
// The DDC line hooks (the layer drives the wires through them).
BOOL vLCDPreDDCQuery(PVOID state);
ULONG ulLCDReadLine(PVOID state, ULONG line);
void vLCDWriteLine(PVOID state, ULONG level, ULONG line);
void vLCDPostDDCQuery(PVOID state, BOOL value);
// The panel's DDC line from the ROM (0: none); keeps its registers in the state.
ULONG ulLCDGetDdcLine(LCD_STATE* s);
constexpr ULONG LCD_MAX_RATES = DAL_REFRESH_RECORD_RATES;  // rate slots of the layer's refresh record
static_assert(sizeof(LCD_STATE) <= GDO_PRIVATE_BLOCK_SIZE);
static_assert(offsetof(LCD_STATE, Header) == offsetof(GCO_STATE, Header));

// An adjustment range of default 100 over 0..200, step 1: the CRT object's and the command-table object's.
void vCRTGetRangeDefault100(PVOID, GXO_ADJUST_RANGE* r, ULONG);

// Builders behind the entries (each fills `gdo` for one display type or fails).
BOOL bCRTBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type);
BOOL bCRTInitObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bCRTCreateNext(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bCRTEnableSibling(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
// The command-table variants behind the same entries.
BOOL bCRTInitObjectCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bDFPInitObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bDFPInitObjectCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bLCDBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
BOOL bLCDBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);

// The void slot of a routine that gives a result the layer does not read: `GdoSlot<ulXSetMode>::Call`
// fills the record's slot, and the routine keeps the type its name says.
template <auto F>
struct GdoSlot;
template <class R, class... A, R (*F)(A...)>
struct GdoSlot<F> {
  static void Call(A... a) { (void)F(a...); }
};

// Frame pieces the libraries share.
using PFN_GXO_BUILDER = BOOL (*)(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo,
                                 ULONG type);
// Tries the list's entries from the cursor on; returns the index built (or -1).
LONG lGXOCreateNext(GXO_TYPE_LIST* list, PFN_GXO_BUILDER builder, PVOID miniport, PVOID state,
                    const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);
void vGXORelease(PVOID state);

// ---- objects of command-table chips (gdo_cmd.cpp): outputs switched by the ROM's command tables ----
struct CRT_CMD_STATE {
  GXO_STATE_START Start;
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  ULONG ulDisplayType;
  ULONG ulMaxClock;  // 10 kHz
  ULONG ulConnectorKind;
  ULONG ulConnectorId;
  ULONG ulController;
  DAL_MODE Mode;
  GCO_CRTC_TIMING Timing;  // the controller's, read at the last mode set
  GXO_TYPE_LIST* pList;
  GXO_TYPE_LIST List;  // first object only
  GXO_TYPE_ENTRY aEntries[3];
};
static_assert(sizeof(CRT_CMD_STATE) <= GDO_PRIVATE_BLOCK_SIZE && offsetof(CRT_CMD_STATE, Start) == 0);

struct DFP_CMD_STATE {
  GXO_STATE_START Start;
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  ULONG ulDisplayType;
  ULONG ulConnectorKind;
  ULONG ulConnectorId;
  ULONG ulController;
  ULONG ulPanelFormat;
  ULONG ulOutputFormat;
  GCO_CRTC_TIMING Timing;
  GXO_TYPE_LIST* pList;
  GXO_TYPE_LIST List;  // first object only
  GXO_TYPE_ENTRY aEntries[2];
};
static_assert(sizeof(DFP_CMD_STATE) <= GDO_PRIVATE_BLOCK_SIZE && offsetof(DFP_CMD_STATE, Start) == 0);

struct LCD_CMD_STATE {
  GXO_STATE_START Start;
  PVOID pvOwner;
  ULONG ulConnectorKind;
  ULONG ulConnectorId;
};
static_assert(sizeof(LCD_CMD_STATE) <= GDO_PRIVATE_BLOCK_SIZE && offsetof(LCD_CMD_STATE, Start) == 0);

BOOL bCRTBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type);
BOOL bDFPBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type);
// The engine line of a ROM connector's DDC wires (0: none the I2C engine drives).
ULONG ulGDORomDdcEngineLine(const GXO_STATE_START* s, ULONG connectorId);
// The I2C engine's line on the wires of a DDC GPIO register (26: 4, 25: 2, 24: 3), 0 where the engine
// has none: what an object hands the layer's I2C layer as its line (record word 17).
ULONG ulGDODdcEngineLine(ULONG reg);
// A panel's identification from the registry value `name` (up to 256 bytes starting with the block
// header), into the layer's record; FALSE and only the version word cleared otherwise.
BOOL ulDFPReadEmulatedEdid(PVOID miniport, PCSTR name, DAL_EDID* block);
// The panel format flag of an identification block: 0 for a version-2 block announcing six bits per
// colour (an 18-bit panel), else 1 (24-bit).
ULONG ulDFPIsPanelFormat18(const DAL_EDID* block);

// CRT slots the tests drive directly.
ULONG ulCRTEnableOutput(PVOID state, ULONG controller);
ULONG ulCRTDisableOutput(PVOID state, ULONG controller);
BOOL bCRTDetectDisplayC(PVOID state);
// The TV DAC's second load detection, and the sense of a display on the second flat-panel path.
BOOL bCRTDetectDisplayB(CRT_STATE* s);
BOOL bCRTDetectCrt2Sense(CRT_STATE* s);
// Component video's connector kind (GetConnectorInfo): 4 or 5 once a box gave its letter, 6 or 7 where the
// ROM describes the connector, else 0.
ULONG ulCVGetConnectorKind(const CRT_STATE* s);
ULONG ulCRTSetDisplayConnector(PVOID state, ULONG connector);
BOOL vCRTPreDDCQuery(PVOID state);
ULONG ulCRTReadLine(PVOID state, ULONG line);
void vCRTWriteLine(PVOID state, ULONG level, ULONG line);
void vCRTPostDDCQuery(PVOID state, BOOL readSucceeded);

// Clears an object's state for a new build attempt, keeping its list of types to try and the list's
// entries: nothing of a failed earlier type leaks into the next.
template <class State>
void vGXOResetKeepingTypes(State* s) {
  GXO_TYPE_LIST* const list = s->pList;
  const GXO_TYPE_LIST keepList = s->List;
  decltype(s->aEntries) keepEntries;
  std::memcpy(keepEntries, s->aEntries, sizeof keepEntries);
  std::memset(s, 0, sizeof(*s));
  s->pList = list, s->List = keepList;
  std::memcpy(s->aEntries, keepEntries, sizeof keepEntries);
}
