// The video ROM as the controller and display objects read it: the bounded view of the mapped image,
// the records the readers fill, and the readers themselves (legacy header tables, command-table data
// tables, register lists, memory-timing and power tables, command tables run through the miniport, the
// BIOS scratch registers).
#pragma once

#include <cstddef>

#include "inc/mp_libraries.h"

struct GCO_STATE;
struct GXO_STATE_START;

// ---- the mapped image ----
// Reads never leave the image: its length is the size byte at offset 2 (512-byte units) within the
// 64 KB the miniport holds, and a ROM counts as present only with both image fields of the adapter
// description set.
struct GCO_ROM_VIEW {
  volatile UCHAR* pbBase;
  ULONG ulLength;  // 0: no ROM
};
constexpr ULONG GCO_ROM_IMAGE_LIMIT = 0x10000;
constexpr ULONG GCO_ROM_HEADER_POINTER = 0x48;
constexpr ULONG GCO_LEGACY_HEADER_BYTES = 114;
constexpr ULONG GCO_CMD_HEADER_BYTES = 36;
constexpr ULONG GCO_MASTER_DATA_BYTES = 46;

GCO_ROM_VIEW GcoRomView(const MP_ADAPTER_INFO* info);
// Copies `length` bytes at `offset`; FALSE (nothing copied) when any of them lies outside the image.
BOOL bGCOReadRom(const GCO_ROM_VIEW& rom, ULONG offset, PVOID buffer, ULONG length);
USHORT usGCOReadRomWord(const GCO_ROM_VIEW& rom, ULONG offset);  // 0 outside the image
ULONG ulGCOReadRomDword(const GCO_ROM_VIEW& rom, ULONG offset);  // 0 outside the image
ULONG ulGCOGetRomHeader(const GCO_ROM_VIEW& rom);                // 0 without a ROM or header pointer
BOOL bGCOIsCmdTableRom(const MP_ADAPTER_INFO* info);
// A legacy header word that the header's size covers (+90 needs a size of 92 ...); 0 otherwise.
ULONG ulGCOLegacyHeaderWord(const GCO_ROM_VIEW& rom, ULONG field);

// ---- command-table data tables by the object's ids ----
BOOL bGCOGetRomDataTable(const GCO_ROM_VIEW& rom, PVOID buffer, ULONG size, PULONG outSize, ULONG id);
// The whole table of `id` up to `size` bytes, with the version test of "version 1.x" tables when asked.
BOOL bGCOReadVersionedTable(const GCO_ROM_VIEW& rom, ULONG id, PVOID buffer, ULONG size, BOOL version1x);

// The ROM's PLL information (69 bytes): header words, the PLL table's revision, default clocks and the
// reference, reference divider and output limits of each PLL. Packed, as the LCD panel record below.
#pragma pack(push, 1)
struct GCO_ROM_PLL_INFO {
  USHORT usHeaderSize;
  USHORT usHeaderWord66;
  USHORT usHeaderWord64;
  USHORT usHeaderWord90;
  USHORT usHeaderWord98;
  UCHAR ucRevision;
  USHORT usDefaultMemoryClock;  // table +8
  USHORT usDefaultEngineClock;  // table +10
  USHORT usReference1;          // +14
  USHORT usRefDiv1;             // +16
  ULONG ulMinimum1;             // +18
  ULONG ulMaximum1;             // +22
  USHORT usReference2;          // +26
  USHORT usRefDiv2;             // +28
  ULONG ulMinimum2;             // +30
  ULONG ulMaximum2;             // +34
  USHORT usReference3;          // +38
  USHORT usRefDiv3;             // +40
  ULONG ulMinimum3;             // +42
  ULONG ulMaximum3;             // +46
  USHORT usReference4;          // +52 (revision 10 and later from here on)
  ULONG ulLimit54;
  ULONG ulLimit58;
  ULONG ulLimit62;
  ULONG ulLimit66;
};
static_assert(sizeof(GCO_ROM_PLL_INFO) == 69);
static_assert(offsetof(GCO_ROM_PLL_INFO, ucRevision) == 10 && offsetof(GCO_ROM_PLL_INFO, usReference4) == 51);
constexpr ULONG GCO_ROM_FLAG_PLL = 0x1;  // ROM flag bit 0 (flag record bit 0x10; always on command-table ROMs)

// The LCD panel of the ROM (140 bytes). Legacy panel tables and command-table data table 4 fill it.
struct GCO_ROM_PANEL_INFO {
  USHORT usWidth;
  USHORT usHeight;
  USHORT usPanelValue;   // legacy +29
  UCHAR ucPanelFlags;    // legacy +61
  UCHAR ucDerivedFlags;  // (flags AND 8) x 2 OR flags / 16
  ULONG ulValue24;       // legacy +37 (low byte) and +62 (high word): the panel's own pixel PLL dividers,
                         // reference in bits 0-7 (0: none), feedback in bits 8-18, post code in bits 20-22
  UCHAR ucPanelType;     // legacy +35; bit 0x10 drops RMX on some families, 2 is a panel of feature bit 0x100
  UCHAR ucRefreshIndex;  // legacy +48: the panel's refresh in the refresh list
  UCHAR ucByte49;
  UCHAR ucByte51;
  USHORT usRefreshMask;  // legacy +44; command-table: bits 2-5 of the refresh word (30, 40, 50, 60 Hz)
  USHORT usValue46;
  USHORT usValue52;
  USHORT ausModeOffsets[25];  // legacy: offsets of the panel mode records, ended by 0
  union {
    UCHAR aucPowerSequence[30];  // legacy: 3 bytes, or a 6-byte header and up to 24 bytes of sequence
    struct {
      UCHAR aucDetailedTiming[28];  // command-table +4
      USHORT usWord32;
      USHORT usWord34;
      UCHAR aucBytes38[6];  // +38 to +43; +43 picks the table-19 record
      USHORT usTable19Word;
      UCHAR aucTable19Bytes[5];
    } Cmd;
  };
  // Legacy LVDS information: the panel's power GPIO line (register 0: none), spread spectrum (flags 0x1
  // down-spread, 0x80 program the LVDS PLL; amount in 0.01 %, 0: none; step; delay) and the link byte
  // (GCO_PANEL_LINK_*).
  USHORT usGpioRegister;  // legacy +40
  UCHAR ucGpioBit;        // legacy +42
  UCHAR ucSpreadFlags;    // legacy +54
  USHORT usSpreadAmount;  // legacy +55
  UCHAR ucSpreadStep;     // legacy +57
  UCHAR ucSpreadDelay;    // legacy +58
  UCHAR ucLink;           // legacy +59
  UCHAR aucReserved[14];
};
static_assert(sizeof(GCO_ROM_PANEL_INFO) == 140);
constexpr UCHAR GCO_PANEL_LINK_SECOND_PORT = 0x1;  // the panel hangs on the second flat-panel port
constexpr UCHAR GCO_PANEL_LINK_DUAL = 0x2;         // dual-channel LVDS
static_assert(offsetof(GCO_ROM_PANEL_INFO, ausModeOffsets) == 22);
#pragma pack(pop)
constexpr ULONG GCO_PANEL_MODES = 25;

// One legacy panel mode record (31 bytes as stored) with the fields the readers name.
struct GCO_ROM_PANEL_MODE {
  USHORT usWidth;
  USHORT usHeight;
  UCHAR ucFlags;     // bit 1: usable; bit 3: the second timing record serves a CRT too
  USHORT usTimingA;  // ROM offsets of the 32-byte timing records (0: none)
  USHORT usTimingB;
  UCHAR aucRecord[31];
};
constexpr ULONG GCO_PANEL_MODE_RECORD_BYTES = 31;
// The 21 bytes of a ROM detailed timing the LCD timing builder reads.
struct GCO_ROM_PANEL_TIMING {
  UCHAR aucRecord[21];
};

// A TMDS PLL description: up to four {frequency limit, PLL control} pairs, the last limit 0xFFFFFFFF.
struct GCO_PAIR {
  ULONG ulLimit;
  ULONG ulValue;
};
struct GCO_TMDS_PLL_INFO {
  ULONG ulFlags;  // bit 0: present
  USHORT usValue;
  ULONG ulCount;
  GCO_PAIR aPairs[4];
};

// Command-table data table 13, thirteen of its fields.
struct GCO_ROM_TABLE13 {
  UCHAR aucBytes[7];  // +4, +5, +6, +8, +9, +22, +23
  UCHAR ucReserved;
  USHORT ausWords[6];  // +10, +12, +14, +24, +26, +28
};
static_assert(sizeof(GCO_ROM_TABLE13) == 20);

struct GCO_ROM_TABLE19_RECORD {
  USHORT usWord;
  UCHAR aucBytes[5];  // record bytes +1 to +5
};

// The second memory PLL's clock record of a legacy ROM.
struct GCO_ROM_CLOCK_RECORD {
  UCHAR ucSignature;  // 13
  USHORT usThreshold;
  USHORT usReference;
  USHORT usRefDiv;
  UCHAR ucKind;
  USHORT usFraction;
  USHORT usLast;
};

// Legacy power table: its header (10 bytes) and entries of 8 bytes.
constexpr ULONG GCO_POWER_HEADER_BYTES = 10, GCO_POWER_ENTRY_BYTES = 8, GCO_MAX_POWER_LEVELS = 8;

// Power states of a command-table ROM (data table 14).
struct GCO_ROM_POWER_STATE {
  ULONG ulFlags;     // the state's flags built from the entry
  ULONG ulRomFlags;  // the entry's flag word as stored
  USHORT usEngineClock;
  USHORT usMemoryClock;
  UCHAR ucGpioId;
  UCHAR ucGpioRegister;  // from data table 15
  UCHAR ucGpioBit;
  UCHAR aucBytes[4];  // +17 to +20
  UCHAR ucPartner;    // 1-based index of the linked state, 0 none
};
struct GCO_ROM_POWER_STATES {
  ULONG ulCount;
  GCO_ROM_POWER_STATE aStates[GCO_MAX_POWER_LEVELS];
  ULONG ulThermalType;
  UCHAR ucByte5;
  UCHAR ucByte7;
  ULONG ulControlWord;
};

// ---- readers ----
BOOL bGCOReadRomPllInfo(const GCO_ROM_VIEW& rom, GCO_ROM_PLL_INFO* out, PULONG romFlags);
BOOL bGCOReadRomFirmwareInfo(const GCO_ROM_VIEW& rom, GCO_ROM_PLL_INFO* out, PULONG romFlags);
ULONG ulGCOGetRomControllerCount(const GCO_ROM_VIEW& rom, ULONG defaultCount);
BOOL bGCOReadLcdPanelInfo(const GCO_ROM_VIEW& rom, ULONG panelTable, GCO_ROM_PANEL_INFO* out);
BOOL bGCOReadRomLcdInfoCmd(const GCO_ROM_VIEW& rom, GCO_ROM_PANEL_INFO* out);
BOOL bGCOReadRomPanelMode(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_INFO* panel, ULONG n, GCO_ROM_PANEL_MODE* out);
void vGCOReadRomPanelTimingA(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_MODE* mode, GCO_ROM_PANEL_TIMING* out);
void vGCOReadRomPanelTimingB(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_MODE* mode, GCO_ROM_PANEL_TIMING* out);
BOOL bGCOMatchRomTableMode(const GCO_ROM_VIEW& rom, const DAL_MODE* mode);
BOOL bGCOGetRomTmdsInfo(const GCO_ROM_VIEW& rom, ULONG displayType, GCO_TMDS_PLL_INFO* out);
BOOL bGCOReadRomTmdsInfoCmd(const GCO_ROM_VIEW& rom, ULONG displayType, GCO_TMDS_PLL_INFO* out);
ULONG ulGCOReadBiosDataTable(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length);
ULONG ulGCOReadBiosInfoTable(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length);
BOOL bGCOReadRomDataTable1(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length);
BOOL bGCOReadRomDataTable2(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length);
BOOL bGCORomTable2Flags(const GCO_ROM_VIEW& rom);
BOOL bGCOReadRomTable13(const GCO_ROM_VIEW& rom, GCO_ROM_TABLE13* out);
ULONG ulGCODisplayTypeToRomIndex(ULONG displayType);  // 0xFFFFFFFF for none
ULONG ulGCOGetRomDeviceType(const GCO_ROM_VIEW& rom, ULONG displayType);
ULONG ulGCOGetRomConnectorId(const GCO_ROM_VIEW& rom, ULONG displayType);
ULONG ulGCOGetRomDeviceEntry(const GCO_ROM_VIEW& rom, ULONG displayType);
// The GPIO and DDC line table (data table 15): 27-byte records from +4, each naming a GPIO register (+0)
// and a bit (+2) under the key of a connector or of a GPIO (+14). At most 9 records (247 bytes) are read.
struct GCO_ROM_LINE_RECORD {
  UCHAR ucRegister, ucBit, ucKey;
};
constexpr ULONG GCO_ROM_LINE_RECORDS = 9;
ULONG ulGCOReadRomLineRecords(const GCO_ROM_VIEW& rom, GCO_ROM_LINE_RECORD* out, ULONG maximum);
ULONG ulGCOGetRomDdcLine(const GCO_ROM_VIEW& rom, ULONG key);
// The DDC line whose wires a GPIO register carries (24: 3, 25: 2, 26: 4, 102: 5, 106: 6), 0 for another.
ULONG ulGCODdcLineOfRegister(ULONG reg);
BOOL bGCOFindRomGpio(const GCO_ROM_VIEW& rom, ULONG id, PUCHAR reg, PUCHAR bit);
BOOL bGCOReadRomTable16(const GCO_ROM_VIEW& rom, PUCHAR out);
BOOL bGCOGetRomVideoOutInfo(const GCO_ROM_VIEW& rom, PUSHORT word, PUCHAR byte);
BOOL bGCOReadRomTable19(const GCO_ROM_VIEW& rom, ULONG key, GCO_ROM_TABLE19_RECORD* out);
BOOL bGCOMapDdcType(ULONG type, PULONG out);
BOOL bGCOReadRomClockRecord(const GCO_ROM_VIEW& rom, GCO_ROM_CLOCK_RECORD* out);
BOOL bGCOReadRomLegacyPowerTable(const GCO_ROM_VIEW& rom, PUCHAR header10, PUCHAR entries, ULONG count);
BOOL bGCOReadRomPowerTable(const GCO_ROM_VIEW& rom, GCO_ROM_POWER_STATES* out);

// ---- legacy register lists (nothing on a command-table ROM or for offset 0) ----
void vGCORunRomRegisterTable(GCO_STATE* state, ULONG offset);
void vGCORunRomPllList(GCO_STATE* state, ULONG offset);
void vGCORunRomMmioList(GCO_STATE* state, ULONG offset);
void vGCORunRomIndexedList(GCO_STATE* state, ULONG offset);
// Memory-timing table (header +90).
BOOL bGCOGetRomClockLimits(GCO_STATE* state, PULONG lower, PULONG upper);
ULONG ulGCOFindRomMemoryTable(GCO_STATE* state, ULONG clock, ULONG kind);
BOOL bGCOIsClockInRomRanges(GCO_STATE* state, ULONG clock);
// Whether a feedback-only walk may move the memory clock from f0 to f1: never on a command-table ROM;
// otherwise when both lie in the same range of the ROM's memory-timing table, or neither in any.
BOOL bGCOClockRangeAllows(GCO_STATE* state, ULONG f0, ULONG f1);
ULONG ulGCOCollectRomValues(const GCO_ROM_VIEW& rom, ULONG offset, PUSHORT values, ULONG maximum);
// Clock information table (header +66) and its register patch list.
BOOL vGCOReadRomClockInfoTable(GCO_STATE* state, PUCHAR out30);
BOOL vGCOReadRomClockInfoSub(GCO_STATE* state, PUCHAR out5);
BOOL bGCOApplyRomPatchList(GCO_STATE* state);
BOOL bGCORestoreRomPatchList(GCO_STATE* state);
constexpr ULONG GCO_MAX_PATCHES = 29;

// ---- command tables run by the ASIC initialization library ----
BOOL bGCOBlankByBios(const GXO_STATE_START* s, ULONG controller, ULONG blank);
BOOL bGCORomEnableCrtc(const GXO_STATE_START* s, ULONG controller, ULONG enable);
BOOL bGCORomSetCrtcTiming(const GXO_STATE_START* s, ULONG controller, const GCO_CRTC_TIMING* timing);
// The overscan record the ROM's table 40 takes: the borders as four 32-bit fields, left and right in
// pixels, top and bottom in lines; the routine reads them as right, left, bottom, top (byte offsets 4, 0,
// 12, 8).
struct GCO_OVERSCAN {
  ULONG ulLeft, ulRight, ulTop, ulBottom;
};
static_assert(sizeof(GCO_OVERSCAN) == 16 && offsetof(GCO_OVERSCAN, ulRight) == 4 && offsetof(GCO_OVERSCAN, ulBottom) == 12);
BOOL bGCORunRomTable40(const GXO_STATE_START* s, ULONG controller, const GCO_OVERSCAN* record);
BOOL bGCORunRomTable12(const GXO_STATE_START* s, ULONG controller, const USHORT* record, UCHAR byte, ULONG value);
// The pixel PLL a controller runs, as the ROM reports it (command table 36, the block of table 12 filled
// with the post divider, the reference and feedback dividers and the fraction). FALSE when the ROM fails.
struct GCO_PLL_SETTING;
BOOL bGCORunRomTable36(const GXO_STATE_START* s, ULONG controller, GCO_PLL_SETTING* current);
BOOL bGCORomSelectCrtcSource(const GXO_STATE_START* s, ULONG controller, ULONG displayType);
ULONG ulGCORunRomTable10(const GXO_STATE_START* s, ULONG engineClock);
ULONG ulGCORunRomTable11(const GXO_STATE_START* s, ULONG memoryClock);
BOOL bGCORomComputeClockPll(const GXO_STATE_START* s, ULONG clock, ULONG pllId, PUCHAR refDiv, PUCHAR postDiv);
ULONG ulGCORunRomTable59(const GXO_STATE_START* s);
BOOL bGCOQueryRomClock(const GXO_STATE_START* s, ULONG table, PULONG clock);  // tables 47 and 48
BOOL bGCOGetRomMemoryClock(const GXO_STATE_START* s, PULONG clock);
BOOL bGCOGetRomEngineClock(const GXO_STATE_START* s, PULONG clock);

// ---- BIOS scratch registers of command-table ROMs ----
void vGCOWriteBiosScratchState(const GXO_STATE_START* s, const ULONG* displayRecords, ULONG recordCount, ULONG flags);
ULONG ulGCOReadScratchDisplayBits(const GXO_STATE_START* s);
ULONG ulGCORemapDisplayBits(ULONG displayBits);
