// The records the display layer hands the slots of the controller object (GCO_INTERFACE) and of the
// display objects (GDO_INTERFACE). Each is the object's record: the layer builds and reads it, the object
// fills and reads it, both through these fields. None holds a pointer, so each keeps its exact layout.
#pragma once

#include <cstddef>

#include "mp_records.h"
#include "win/types.h"

extern "C" {

// ---- controller object ----

// A CRTC timing (32 bytes, sixteen u16).
struct GCO_CRTC_TIMING {
  USHORT usFlags;  // 0x1 double scan, 0x2 interlaced, 0x4 hsync negative, 0x8 vsync negative, 0x10 polarity not given
  USHORT usHTotal;
  USHORT usHDisplay;
  USHORT usHSyncStart;
  USHORT usHSyncWidth;
  USHORT usVTotal;
  USHORT usVDisplay;
  USHORT usVSyncStart;
  USHORT usVSyncWidth;
  USHORT usPixelClock;  // 10 kHz units
  USHORT usRightBorder;
  USHORT usLeftBorder;
  USHORT usBottomBorder;
  USHORT usTopBorder;
  USHORT ausReserved[2];
};
static_assert(sizeof(GCO_CRTC_TIMING) == 32);
constexpr USHORT GCO_TIMING_DOUBLE_SCAN = 0x1;
constexpr USHORT GCO_TIMING_INTERLACED = 0x2;
constexpr USHORT GCO_TIMING_HSYNC_NEGATIVE = 0x4;
constexpr USHORT GCO_TIMING_VSYNC_NEGATIVE = 0x8;
constexpr USHORT GCO_TIMING_POLARITY_NOT_GIVEN = 0x10;

// The colour records of SetPaletteEntries, SetGamma and SetGamma16 (and of the default-ramp queries).
// Every entry is in red, green, blue order; an object that keeps another order converts.
struct GCO_COLOUR_ENTRY {  // a palette entry, or an entry of an 8-bit ramp
  UCHAR ucRed;
  UCHAR ucGreen;
  UCHAR ucBlue;
  UCHAR ucUnused;
};
struct GCO_GAMMA_ENTRY16 {  // an entry of a 16-bit ramp; hardware of ten bits per channel takes the top ten
  USHORT usRed;
  USHORT usGreen;
  USHORT usBlue;
  USHORT usReserved;
};
constexpr ULONG GCO_GAMMA_ENTRIES = 256;
using GCO_GAMMA_RAMP = GCO_COLOUR_ENTRY[GCO_GAMMA_ENTRIES];
using GCO_GAMMA_RAMP16 = GCO_GAMMA_ENTRY16[GCO_GAMMA_ENTRIES];
static_assert(sizeof(GCO_COLOUR_ENTRY) == 4 && offsetof(GCO_COLOUR_ENTRY, ucBlue) == 2);
static_assert(sizeof(GCO_GAMMA_ENTRY16) == 8 && offsetof(GCO_GAMMA_ENTRY16, usBlue) == 4);
static_assert(sizeof(GCO_GAMMA_RAMP) == 1024 && sizeof(GCO_GAMMA_RAMP16) == 2048);

// One display's programming record (52 bytes): SetModeExtended takes seven, one per display, and
// SetModeCmdTable the one of the display it sets the mode for. The layer fills it from the display's
// identification; the object recognizes a few displays by their codes.
struct GCO_DISPLAY_ENTRY {
  ULONG ulDisplay;
  ULONG ulDisplayType;   // GDO_DISPLAY_* bits
  ULONG ulManufacturer;  // packed manufacturer code of the identification, or GCO_PREPARED_TIMING_MARK
  ULONG ulProduct;       // packed product code
  ULONG ulReserved;
  GCO_CRTC_TIMING Timing;
};
static_assert(sizeof(GCO_DISPLAY_ENTRY) == 52 && offsetof(GCO_DISPLAY_ENTRY, ulDisplayType) == 4 &&
              offsetof(GCO_DISPLAY_ENTRY, ulManufacturer) == 8 && offsetof(GCO_DISPLAY_ENTRY, ulProduct) == 12 &&
              offsetof(GCO_DISPLAY_ENTRY, Timing) == 20);
constexpr ULONG GCO_DISPLAY_ENTRIES = 7;
// The manufacturer code ("ZEL") that marks an entry whose timing the layer prepared for this call.
constexpr ULONG GCO_PREPARED_TIMING_MARK = 0x68AC;

// One record of the table GetPowerStates fills (eight to the 256-byte table, from level 1 on). Flags:
// 0x1 engine tied, 0x2 memory tied, 0x4, 0x8 refresh present, 0x10 low power, 0x20, 0x40 default, 0x80,
// 0x100, 0x200, 0x400, 0x800 voltage present, 0x1000 thermal data present. Clocks in 10 kHz.
struct GCO_POWER_STATE_INFO {
  ULONG ulFlags;
  ULONG ulMemoryClock;
  ULONG ulEngineClock;
  ULONG ulRefreshRate;  // Hz
  ULONG ulVoltage;      // 2 bits
  USHORT ausThermal[2];
  ULONG aulThermal[2];
};
static_assert(sizeof(GCO_POWER_STATE_INFO) == 32 && offsetof(GCO_POWER_STATE_INFO, ulRefreshRate) == 12 &&
              offsetof(GCO_POWER_STATE_INFO, ausThermal) == 20 && offsetof(GCO_POWER_STATE_INFO, aulThermal) == 24);
constexpr ULONG GCO_POWER_STATE_TABLE_BYTES = 256;
constexpr ULONG GCO_POWER_STATE_TABLE_ENTRIES = GCO_POWER_STATE_TABLE_BYTES / sizeof(GCO_POWER_STATE_INFO);
// The table GetPowerStates fills: level n in entry n - 1, the rest zeroed.
using GCO_POWER_STATE_TABLE = GCO_POWER_STATE_INFO[GCO_POWER_STATE_TABLE_ENTRIES];
static_assert(sizeof(GCO_POWER_STATE_TABLE) == GCO_POWER_STATE_TABLE_BYTES);

// GetDisplayOffset (36 bytes, zeroed by the caller): where and how the controller fetches its surface.
struct GCO_DISPLAY_SURFACE_INFO {
  ULONG ulBase;      // byte address of the displayed surface start (the display base offset)
  ULONG ulLineRate;  // the controller's line rate in Hz
  ULONG aulCaller[3];  // left as the caller had them
  ULONG ulFlags;       // GCO_SURFACE_*
  ULONG ulTileWidth;   // bytes
  ULONG ulTileHeight;  // lines
  ULONG ulOffsetControl;
};
static_assert(sizeof(GCO_DISPLAY_SURFACE_INFO) == 36 && offsetof(GCO_DISPLAY_SURFACE_INFO, ulLineRate) == 4 &&
              offsetof(GCO_DISPLAY_SURFACE_INFO, ulFlags) == 20 && offsetof(GCO_DISPLAY_SURFACE_INFO, ulTileWidth) == 24 &&
              offsetof(GCO_DISPLAY_SURFACE_INFO, ulTileHeight) == 28);
constexpr ULONG GCO_SURFACE_TILED = 0x1;         // offset control in use: the surface is tiled
constexpr ULONG GCO_SURFACE_STATUS_BIT1 = 0x2;   // the controller's status bits 1 and 4
constexpr ULONG GCO_SURFACE_STATUS_BIT4 = 0x4;
constexpr ULONG GCO_SURFACE_BORDER = 0x8;        // a nonzero border
constexpr ULONG GCO_SURFACE_GENERAL_BIT1 = 0x10;  // bits 1 and 0 of the controller's general register
constexpr ULONG GCO_SURFACE_GENERAL_BIT0 = 0x20;

// GetClockInfo (at least 80 bytes; the first word is the record's size).
struct GCO_CLOCK_INFO {
  ULONG ulSize;     // at least GCO_CLOCK_INFO_MIN_SIZE, else nothing is filled
  ULONG ulLinkage;  // clock-linkage id
  ULONG ulDefaultMemoryClock;
  ULONG ulCurrentMemoryClock;
  ULONG ulMaxMemoryClock;
  ULONG ulMinMemoryClock;
  ULONG aulReserved24[4];
  ULONG ulDefaultEngineClock;
  ULONG ulCurrentEngineClock;
  ULONG ulMaxEngineClock;
  ULONG ulMinEngineClock;
  ULONG aulReserved56[6];
};
constexpr ULONG GCO_CLOCK_INFO_MIN_SIZE = 80;
static_assert(sizeof(GCO_CLOCK_INFO) == GCO_CLOCK_INFO_MIN_SIZE && offsetof(GCO_CLOCK_INFO, ulDefaultMemoryClock) == 8 &&
              offsetof(GCO_CLOCK_INFO, ulMinMemoryClock) == 20 && offsetof(GCO_CLOCK_INFO, ulDefaultEngineClock) == 40 &&
              offsetof(GCO_CLOCK_INFO, ulCurrentEngineClock) == 44 && offsetof(GCO_CLOCK_INFO, ulMinEngineClock) == 52);

// SetClocks (32 bytes): 0 keeps a clock's current target.
struct GCO_CLOCK_REQUEST {
  ULONG ulSize;  // 32
  ULONG ulLinkage;  // as GetClockInfo reported it
  ULONG ulMemoryClock;
  ULONG ulEngineClock;
  ULONG aulReserved[4];
};
static_assert(sizeof(GCO_CLOCK_REQUEST) == 32 && offsetof(GCO_CLOCK_REQUEST, ulLinkage) == 4 &&
              offsetof(GCO_CLOCK_REQUEST, ulMemoryClock) == 8 && offsetof(GCO_CLOCK_REQUEST, ulEngineClock) == 12);
// SetClocks' answers.
constexpr ULONG GCO_CLOCKS_PENDING = 1, GCO_CLOCKS_UNCHANGED = 2, GCO_CLOCKS_NOT_SUPPORTED = 3,
                GCO_CLOCKS_OUT_OF_RANGE = 4, GCO_CLOCKS_NO_BANDWIDTH = 5, GCO_CLOCKS_OTHER_LINKAGE = 6;

// GetControllerProperty: the properties and their records (6 and 7 take none).
constexpr ULONG GCO_PROPERTY_DISPLAY_TYPES = 1;   // GCO_PROPERTY_VALUE: the display types the BIOS drives
constexpr ULONG GCO_PROPERTY_POWER_LEVEL = 2;     // GCO_PROPERTY_POWER
constexpr ULONG GCO_PROPERTY_CONTROLLER_ON = 3;   // GCO_PROPERTY_VALUE
constexpr ULONG GCO_PROPERTY_SPECIAL_STATES = 4;  // GCO_PROPERTY_VALUE: a count of special power states
constexpr ULONG GCO_PROPERTY_DDC_LINE = 5;        // GCO_PROPERTY_VALUE: the line id of I2C line selector 2
constexpr ULONG GCO_PROPERTY_POWER_NOTICE = 6;
constexpr ULONG GCO_PROPERTY_PROFILE_NOTICE = 7;
struct GCO_PROPERTY_VALUE {
  ULONG ulSize;  // 8
  ULONG ulValue;
};
static_assert(sizeof(GCO_PROPERTY_VALUE) == 8);
struct GCO_PROPERTY_POWER {
  ULONG ulSize;   // 20
  ULONG ulLevel;  // the voltage-control kind: the power level 1, 2 or 3; nonzero: the I2C line is valid
  ULONG ulLine;   // DDC line id of I2C line selector 1
  ULONG ulAddress;
  ULONG ulFlag;
};
static_assert(sizeof(GCO_PROPERTY_POWER) == 20 && offsetof(GCO_PROPERTY_POWER, ulLevel) == 4 &&
              offsetof(GCO_PROPERTY_POWER, ulAddress) == 12 && offsetof(GCO_PROPERTY_POWER, ulFlag) == 16);

// UpdateBiosState: the display types each controller drives, by controller index (0 for one that is
// not active); the slot's count says how many words the caller filled.
struct GCO_DRIVEN_TYPES {
  ULONG aulTypes[2];  // GDO_DISPLAY_* bits
};
static_assert(sizeof(GCO_DRIVEN_TYPES) == 8);

// GetSystemBiosInfo (28 bytes, zeroed by the caller).
struct GCO_SYSTEM_BIOS_INFO {
  ULONG ulBootDisplays;    // display types the system BIOS makes active at boot
  ULONG ulSecondDisplays;  // a second group of display types
  ULONG aulReserved[5];
};
static_assert(sizeof(GCO_SYSTEM_BIOS_INFO) == 28);

// GetCurrentModeBandwidth: an overlay's source on the controller's current mode.
struct GCO_OVERLAY_MODE {
  ULONG ulReserved;     // not read
  ULONG ulSourceWidth;  // pixels
  ULONG ulSecond;       // the second size parameter
  ULONG ulBitsPerPixel;
  ULONG ulRefreshRate;  // of the controller's current mode
};
static_assert(sizeof(GCO_OVERLAY_MODE) == 20 && offsetof(GCO_OVERLAY_MODE, ulSourceWidth) == 4 &&
              offsetof(GCO_OVERLAY_MODE, ulBitsPerPixel) == 12);

// The TMDS option queries: {current, minimum, maximum, step}.
struct GCO_OPTION_RANGE {
  ULONG ulCurrent;
  ULONG ulMinimum;
  ULONG ulMaximum;
  ULONG ulStep;
};
static_assert(sizeof(GCO_OPTION_RANGE) == 16);

// The selection-option slots: the query's reply (Reserved460, 40 bytes) and the applied selection
// (Reserved468, 12 bytes). For an overlay selector (2-8) words 2-5 are the kind's default, minimum,
// maximum and step; for the controller-synchronization option (selector 1) words 2-3 are its current value
// and the word after it, words 6-7 its selection range.
struct GCO_SELECTION_REPLY {
  ULONG aulReserved[2];
  ULONG ulCurrent;
  ULONG ulSecond;
  ULONG ulMaximum;
  ULONG ulStep;
  ULONG ulRangeFirst;
  ULONG ulRangeSecond;
  ULONG aulReserved32[2];
};
static_assert(sizeof(GCO_SELECTION_REPLY) == 40 && offsetof(GCO_SELECTION_REPLY, ulCurrent) == 8 &&
              offsetof(GCO_SELECTION_REPLY, ulStep) == 20 && offsetof(GCO_SELECTION_REPLY, ulRangeFirst) == 24);
constexpr ULONG GCO_SELECTION_SYNC = 1;  // the controller-synchronization option's selector
struct GCO_SELECTION_RECORD {
  ULONG ulReserved;
  ULONG ulSelector;
  ULONG ulValue;
};
static_assert(sizeof(GCO_SELECTION_RECORD) == 12);
// The timing adjustment a display object sends through the layer's timing callback (33 bytes, packed); the
// layer hands it on unchanged to the controller object's SetAdjustmentTimings.
#pragma pack(push, 1)
struct GXO_TIMING_ADJUST {
  UCHAR aucZero[12];
  USHORT usHTotal;
  USHORT usHSyncStart;
  USHORT usVTotal;
  USHORT usVSyncStart;
  USHORT usRefDiv;
  USHORT usFbDiv;
  USHORT usFbFrac;
  UCHAR ucPostDiv;
  USHORT usPixelClock;
  ULONG ulFlags;
};
static_assert(sizeof(GXO_TIMING_ADJUST) == 33);
static_assert(offsetof(GXO_TIMING_ADJUST, ucPostDiv) == 26 && offsetof(GXO_TIMING_ADJUST, usPixelClock) == 27);

// A PLL setting (15 bytes, packed): pixel PLLs, and the engine and memory PLLs. The layer hands the
// command-table mode set a zeroed one, which the object takes as "keep the controller's".
struct GCO_PLL_SETTING {
  USHORT usRefDiv;
  USHORT usFbDiv;
  USHORT usFbFrac;  // tenths
  UCHAR ucPostDiv;
  ULONG ulControl;
  ULONG ulFlags;  // bit 0: the PLL runs at half the clock and the controller doubles it
};
static_assert(sizeof(GCO_PLL_SETTING) == 15);
static_assert(offsetof(GCO_PLL_SETTING, ucPostDiv) == 6 && offsetof(GCO_PLL_SETTING, ulControl) == 7 &&
              offsetof(GCO_PLL_SETTING, ulFlags) == 11);
#pragma pack(pop)

// ---- display objects ----

// GetConnectorInfo (24 bytes, zeroed by the caller). The first word is the connector information the layer
// reports (3 the CRT library's objects, 4 the flat panel's; a TV object the connection it senses); the third
// is the connector kind (the DDC type mapped to the layer's numbering, a command-table ROM's own kind, or
// component video's kinds 4-7); displays of one kind share the connector and its DDC line.
struct GDO_CONNECTOR_INFO {
  ULONG ulConnector;
  ULONG ulReserved4;
  ULONG ulConnectorKind;
  ULONG aulReserved[3];
};
static_assert(sizeof(GDO_CONNECTOR_INFO) == 24 && offsetof(GDO_CONNECTOR_INFO, ulConnectorKind) == 8);
constexpr ULONG GDO_CONNECTOR_CRT = 3;
constexpr ULONG GDO_CONNECTOR_DFP = 4;

// GetEncoderInfo (164 bytes): the TV encoder's state as the TV object reads it. TV registers by their
// ids; the CRTC totals are those of the controller that feeds the encoder.
struct GDO_ENCODER_INFO {
  ULONG ulSize;  // 164
  ULONG ulReserved4;
  ULONG aulTvRegisters[7];  // TV registers 18, 32, 33, 37, 38, 43, 44
  ULONG ulPllOrTv48;        // on-chip encoder: its internal register 33; external: TV register 48
  ULONG ulTv49;             // external encoder only, else 0
  ULONG ulTv52;             // external encoder only, else 0
  ULONG aulTvRegisters2[8];  // TV registers 113, 115, 117, 121, 122, 128, 144, 160
  ULONG ulCrtcHTotal;        // MMIO 128 (controller 1 feeding the on-chip encoder: 192)
  ULONG ulCrtcVTotal;        // MMIO 130 (194)
  ULONG ulTv4;
  ULONG ulMmio22;
  ULONG ulPllA;  // on-chip: internal register 3 (controller 1: 43); external: 0
  ULONG ulPllB;  // on-chip: internal register 4-7 by bits 8-9 of TV register 2 (controller 1: 44); external: 0
  ULONG aulReserved104[8];
  ULONG ulClockRatio;
  ULONG ulCrtcPostDivider;
  ULONG ulCrtcFeedbackDouble;
  ULONG ulReferenceClock;  // Hz
  ULONG ulOne;             // 1
  ULONG ulFamily;          // chip family
  ULONG ulReserved160;
};
static_assert(sizeof(GDO_ENCODER_INFO) == 164 && offsetof(GDO_ENCODER_INFO, aulTvRegisters) == 8 &&
              offsetof(GDO_ENCODER_INFO, ulPllOrTv48) == 36 && offsetof(GDO_ENCODER_INFO, aulTvRegisters2) == 48 &&
              offsetof(GDO_ENCODER_INFO, ulCrtcHTotal) == 80 && offsetof(GDO_ENCODER_INFO, ulTv4) == 88 &&
              offsetof(GDO_ENCODER_INFO, ulPllA) == 96 && offsetof(GDO_ENCODER_INFO, ulClockRatio) == 136 &&
              offsetof(GDO_ENCODER_INFO, ulReferenceClock) == 148 && offsetof(GDO_ENCODER_INFO, ulFamily) == 156);

// GetRefreshRates (52 bytes; the caller sets the size, then asks for 4 rates): the panel's normal (native)
// refresh and the reduced rates it offers below it.
constexpr ULONG DAL_REFRESH_RECORD_RATES = 10;
struct DAL_REFRESH_RECORD {
  ULONG ulSize;    // 52
  ULONG ulNormal;  // the panel's normal (native) refresh, the rate it runs at unless reduced
  ULONG ulCount;   // rates that follow, at most DAL_REFRESH_RECORD_RATES
  ULONG aulRates[DAL_REFRESH_RECORD_RATES];
};
static_assert(sizeof(DAL_REFRESH_RECORD) == 52 && offsetof(DAL_REFRESH_RECORD, ulNormal) == 4 &&
              offsetof(DAL_REFRESH_RECORD, ulCount) == 8 && offsetof(DAL_REFRESH_RECORD, aulRates) == 12);

// IsCustomModeValid (68 bytes, zeroed by the caller): a custom mode as the custom-mode list keeps it. The
// size and flag words are 0 where the caller has none. For component video the two values are the
// carrier's width and height.
struct GDO_CUSTOM_MODE_RECORD {
  ULONG ulSize;  // 0 or 68
  ULONG ulFlags;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulValueA;
  ULONG ulValueB;
  ULONG ulRefreshRate;
  ULONG aulReserved[10];
};
static_assert(sizeof(GDO_CUSTOM_MODE_RECORD) == 68 && offsetof(GDO_CUSTOM_MODE_RECORD, ulWidth) == 8 &&
              offsetof(GDO_CUSTOM_MODE_RECORD, ulValueA) == 16 && offsetof(GDO_CUSTOM_MODE_RECORD, ulRefreshRate) == 24);

// SetDisplayOption option 3 takes a DAL_MODE: {1 when the refresh is 30 else 0, width, value b, 32, refresh}
// for a custom mode, or a candidate mode.
constexpr ULONG GDO_OPTION_DEVICE_DATA = 1, GDO_OPTION_CENTRED = 2, GDO_OPTION_MODE = 3;

// Reserved432 (24 bytes): the combined geometry; a value counts only with its flag.
struct DAL_COMBINED_GEOMETRY {
  ULONG ulFlags;  // DAL_GEOMETRY_*
  LONG lSize2;
  LONG lSize1;
  LONG lPosition2;
  LONG lPosition1;
  LONG lOverscan;
};
static_assert(sizeof(DAL_COMBINED_GEOMETRY) == 24 && offsetof(DAL_COMBINED_GEOMETRY, lOverscan) == 20);
constexpr ULONG DAL_GEOMETRY_SIZE_2 = 0x1;
constexpr ULONG DAL_GEOMETRY_SIZE_1 = 0x2;
constexpr ULONG DAL_GEOMETRY_POSITION_2 = 0x4;
constexpr ULONG DAL_GEOMETRY_POSITION_1 = 0x8;
constexpr ULONG DAL_GEOMETRY_OVERSCAN = 0x10;

// Reserved420 (12 bytes, zeroed by the caller): the timing adjustment's options.
struct DAL_TIMING_OPTIONS {
  ULONG ulWordA;
  ULONG ulLowestLevel;
  ULONG ulHighestLevel;
};
static_assert(sizeof(DAL_TIMING_OPTIONS) == 12);

}  // extern "C"
