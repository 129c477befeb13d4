// The display layer's request interface: the request header, the result codes, the request codes, and
// the records of the requests that its senders build (the miniport for its own needs, the display
// drivers and, through them, the configuration tool). The layer reads and fills these records; every
// sender builds and reads them through the same definitions. Offsets count from the start of the request
// (the payload begins at 16) or of the reply.
#pragma once

#include <cstddef>

#include "mp_records.h"
#include "win/types.h"

extern "C" {

// ---- header, results ----
// Header of every request (16 bytes); the payload follows. It has the layout of the display driver's
// private escape header.
struct DAL_REQUEST {
  ULONG ulSize;
  ULONG ulCode;
  ULONG ulIndex;  // controller (0x12xxxx), display (0x13xxxx) or a code's own index
  ULONG ulView;   // the display driver's head, 0 or 1
};
static_assert(sizeof(DAL_REQUEST) == 16);

constexpr ULONG DAL_RESULT_OK = 0;
constexpr ULONG DAL_RESULT_NOT_SUPPORTED = 2;
constexpr ULONG DAL_RESULT_BAD_INDEX = 3;
constexpr ULONG DAL_RESULT_INPUT_TOO_SMALL = 4;
constexpr ULONG DAL_RESULT_OUTPUT_TOO_SMALL = 5;
constexpr ULONG DAL_RESULT_BAD_PARAMETER = 6;
constexpr ULONG DAL_RESULT_NOT_READY = 7;
constexpr ULONG DAL_RESULT_TYPE_CONFLICT = 9;

// The layer's counts as the records below size them.
constexpr ULONG DAL_MAX_CONTROLLERS = 2;
constexpr ULONG DAL_MAX_VIEWS = 2;

// ---- adapter requests ----
constexpr ULONG DALREQ_ADAPTER_GET_VERSION = 0x110000;
constexpr ULONG DALREQ_ADAPTER_GET_INFO = 0x110001;
constexpr ULONG DALREQ_ADAPTER_DETECT_DISPLAYS = 0x110002;
constexpr ULONG DALREQ_ADAPTER_GET_VIEW_CONTROLLERS = 0x110003;
constexpr ULONG DALREQ_ADAPTER_GET_STRING = 0x110004;
constexpr ULONG DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM = 0x110005;
constexpr ULONG DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY = 0x110006;
constexpr ULONG DALREQ_ADAPTER_GET_DRIVER_INFO = 0x110007;
constexpr ULONG DALREQ_ADAPTER_GET_DEFAULT_SELECTION = 0x110009;
constexpr ULONG DALREQ_ADAPTER_GET_SWITCH = 0x11000A;
constexpr ULONG DALREQ_ADAPTER_SET_SWITCH = 0x11000B;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATES = 0x11000C;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE = 0x11000D;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_STATE = 0x11000E;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_OPTIONS = 0x11000F;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_OPTIONS = 0x110010;
constexpr ULONG DALREQ_ADAPTER_GET_OVERLAY_STATE = 0x110011;
constexpr ULONG DALREQ_ADAPTER_CALCULATE_BANDWIDTH = 0x110012;
constexpr ULONG DALREQ_ADAPTER_GET_CLOCK_INFO = 0x110013;
constexpr ULONG DALREQ_ADAPTER_SET_CLOCKS = 0x110014;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION_MASK = 0x110015;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION = 0x110016;
constexpr ULONG DALREQ_ADAPTER_QUERY_OPTION = 0x110017;
constexpr ULONG DALREQ_ADAPTER_SET_OPTION = 0x110018;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE_INFO = 0x110019;
constexpr ULONG DALREQ_ADAPTER_GET_SELECTION_ENTRY = 0x11001A;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_CAPS = 0x11001B;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE_RECORDS = 0x11001C;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_STATE_RECORDS = 0x11001D;
constexpr ULONG DALREQ_ADAPTER_QUERY_SELECTION = 0x11001E;
constexpr ULONG DALREQ_ADAPTER_GET_RULE = 0x11001F;
constexpr ULONG DALREQ_ADAPTER_IS_REQUEST_SUPPORTED = 0x110020;
constexpr ULONG DALREQ_ADAPTER_POST_MESSAGE = 0x110021;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION_INFO = 0x110022;
constexpr ULONG DALREQ_ADAPTER_SET_CUSTOM_TIMING = 0x110027;
constexpr ULONG DALREQ_ADAPTER_NOP = 0x110028;
constexpr ULONG DALREQ_ADAPTER_GET_CLOCK_BOOST = 0x110029;
constexpr ULONG DALREQ_ADAPTER_SET_CLOCK_BOOST = 0x11002A;
constexpr ULONG DALREQ_ADAPTER_I2C_TRANSACTION = 0x11002B;
constexpr ULONG DALREQ_ADAPTER_SET_DISPLAY_CONFIG = 0x11002C;
constexpr ULONG DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS = 0x11002D;
constexpr ULONG DALREQ_ADAPTER_GET_FREE_CONTROLLER_MASKS = 0x11002E;
constexpr ULONG DALREQ_ADAPTER_GET_DISPLAY_CONFIG = 0x11002F;
constexpr ULONG DALREQ_ADAPTER_GET_MODE_TABLE_CAPACITY = 0x110030;
constexpr ULONG DALREQ_ADAPTER_VALIDATE_DISPLAY_CONFIG = 0x110031;

// ---- controller requests ----
constexpr ULONG DALREQ_CONTROLLER_GET_CAPS = 0x120000;
constexpr ULONG DALREQ_CONTROLLER_GET_INFO = 0x120001;
constexpr ULONG DALREQ_CONTROLLER_GET_CONFIG = 0x120002;
constexpr ULONG DALREQ_CONTROLLER_SET_CONFIG = 0x120003;
constexpr ULONG DALREQ_CONTROLLER_ENUM_REFRESH_RATES = 0x120004;
constexpr ULONG DALREQ_CONTROLLER_VALIDATE_CONFIG = 0x120005;
constexpr ULONG DALREQ_CONTROLLER_GET_GAMMA = 0x120006;
constexpr ULONG DALREQ_CONTROLLER_SET_GAMMA = 0x120007;
constexpr ULONG DALREQ_CONTROLLER_SET_DISPLAYS = 0x120008;
constexpr ULONG DALREQ_CONTROLLER_ENUM_MODES = 0x120009;
constexpr ULONG DALREQ_CONTROLLER_GET_TIMING = 0x12000A;
constexpr ULONG DALREQ_CONTROLLER_GET_GAMMA16 = 0x12000B;
constexpr ULONG DALREQ_CONTROLLER_SET_GAMMA16 = 0x12000C;
constexpr ULONG DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT_RANGE = 0x12000D;
constexpr ULONG DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT = 0x12000E;
constexpr ULONG DALREQ_CONTROLLER_SET_OVERLAY_ADJUSTMENT = 0x12000F;
constexpr ULONG DALREQ_CONTROLLER_TEST_HARNESS = 0x120010;
constexpr ULONG DALREQ_CONTROLLER_GET_DETAILS = 0x120011;
constexpr ULONG DALREQ_CONTROLLER_VALIDATE_MAPPING = 0x120012;
constexpr ULONG DALREQ_CONTROLLER_SET_MAPPING = 0x120013;

// ---- display requests ----
constexpr ULONG DALREQ_DISPLAY_GET_INFO = 0x130000;
constexpr ULONG DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES = 0x130001;
constexpr ULONG DALREQ_DISPLAY_GET_ADJUSTMENTS = 0x130002;
constexpr ULONG DALREQ_DISPLAY_SET_ADJUSTMENTS = 0x130003;
constexpr ULONG DALREQ_DISPLAY_GET_MONITOR_INFO = 0x130004;
constexpr ULONG DALREQ_DISPLAY_GET_OVERRIDE = 0x130005;
constexpr ULONG DALREQ_DISPLAY_SET_OVERRIDE = 0x130006;
constexpr ULONG DALREQ_DISPLAY_GET_ENCODER_INFO = 0x130007;
constexpr ULONG DALREQ_DISPLAY_GET_ADJUSTMENT_RANGE = 0x130008;
constexpr ULONG DALREQ_DISPLAY_GET_ADJUSTMENT = 0x130009;
constexpr ULONG DALREQ_DISPLAY_SET_ADJUSTMENT = 0x13000A;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_RATES = 0x13000B;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_RATE = 0x13000C;
constexpr ULONG DALREQ_DISPLAY_SET_REFRESH_RATE = 0x13000D;
constexpr ULONG DALREQ_DISPLAY_GET_EDID = 0x13000E;
constexpr ULONG DALREQ_DISPLAY_DDC_TRANSACTION = 0x13000F;
constexpr ULONG DALREQ_DISPLAY_GET_CONNECTOR_INFO = 0x130010;
constexpr ULONG DALREQ_DISPLAY_GET_CONFLICTS = 0x130011;
constexpr ULONG DALREQ_DISPLAY_GET_DEVICE_INFO = 0x130012;
constexpr ULONG DALREQ_DISPLAY_SET_DEVICE_DATA = 0x130013;
constexpr ULONG DALREQ_DISPLAY_GET_OPTION = 0x130014;
constexpr ULONG DALREQ_DISPLAY_SET_OPTION = 0x130015;
constexpr ULONG DALREQ_DISPLAY_GET_ADJUSTMENT_RANGE_EX = 0x130016;
constexpr ULONG DALREQ_DISPLAY_ADD_CUSTOM_MODE = 0x130019;
constexpr ULONG DALREQ_DISPLAY_GET_CUSTOM_MODE = 0x130020;
constexpr ULONG DALREQ_DISPLAY_DELETE_CUSTOM_MODE = 0x130021;
constexpr ULONG DALREQ_DISPLAY_VALIDATE_CUSTOM_MODE = 0x130022;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_SWITCHING = 0x130023;
constexpr ULONG DALREQ_DISPLAY_SET_REFRESH_SWITCHING = 0x130024;

// ---- overlay and video family ----
constexpr ULONG DALREQ_VIDEO_GET_VERSION = 0x140000;
constexpr ULONG DALREQ_VIDEO_ACQUIRE = 0x140001;
constexpr ULONG DALREQ_VIDEO_RESERVE_BANDWIDTH = 0x140002;
constexpr ULONG DALREQ_VIDEO_RELEASE = 0x140003;
constexpr ULONG DALREQ_VIDEO_RELEASE_BANDWIDTH = 0x140004;
constexpr ULONG DALREQ_VIDEO_GET_DEVICE_ID = 0x140005;
constexpr ULONG DALREQ_VIDEO_GET_BIOS_INFO_TABLE = 0x140006;
constexpr ULONG DALREQ_VIDEO_GET_BIOS_DATA_TABLE = 0x140007;
constexpr ULONG DALREQ_VIDEO_ALLOCATE_OVERLAY = 0x140008;
constexpr ULONG DALREQ_VIDEO_RELEASE_OVERLAY = 0x140009;
constexpr ULONG DALREQ_VIDEO_SET_OPTIONS = 0x14000A;
constexpr ULONG DALREQ_VIDEO_GET_CRC = 0x140010;
constexpr ULONG DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH = 0x140011;
constexpr ULONG DALREQ_VIDEO_ACCESS_REGISTER = 0x140012;
constexpr ULONG DALREQ_VIDEO_VPE_ACCESS = 0x140016;  // the layer answers 2; the display driver hands it to its 3D module
constexpr ULONG DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE = 0x140017;
constexpr ULONG DALREQ_VIDEO_SET_CONTROLLER_MODE = 0x140018;
constexpr ULONG DALREQ_VIDEO_RESTORE_CONTROLLER_MODE = 0x140019;
constexpr ULONG DALREQ_VIDEO_QUERY_CONTROLLER_CAPS = 0x14001A;
constexpr ULONG DALREQ_VIDEO_ALLOCATE_OVERLAY_EX = 0x14001B;
constexpr ULONG DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO = 0x14001C;

// ---- records ----

// The short replies {size 8, value}: the object-map entry (the displays), the configuration and mapping
// sets (the view's controller mask after the change).
struct DAL_VALUE_REPLY {
  ULONG ulSize;  // 8
  ULONG ulValue;
};
static_assert(sizeof(DAL_VALUE_REPLY) == 8 && offsetof(DAL_VALUE_REPLY, ulValue) == 4);

// DALREQ_ADAPTER_GET_INFO: the adapter's summary (32 bytes).
struct DAL_ADAPTER_INFO_REPLY {
  ULONG ulSize;  // 32
  ULONG ulReserved4;  // the instance's address stays in the kernel: 0
  ULONG ulControllerCount;
  ULONG ulDisplayCount;        // registered displays
  ULONG ulOverlayControllers;  // controllers whose capability word offers an overlay
  ULONG ulKind;
  ULONG aulReserved[2];
};
static_assert(sizeof(DAL_ADAPTER_INFO_REPLY) == 32 && offsetof(DAL_ADAPTER_INFO_REPLY, ulControllerCount) == 8 &&
              offsetof(DAL_ADAPTER_INFO_REPLY, ulDisplayCount) == 12 &&
              offsetof(DAL_ADAPTER_INFO_REPLY, ulOverlayControllers) == 16 && offsetof(DAL_ADAPTER_INFO_REPLY, ulKind) == 20);

// DALREQ_ADAPTER_DETECT_DISPLAYS (20 bytes).
struct DAL_DETECT_REPLY {
  ULONG ulSize;  // 20
  ULONG ulConnected;
  ULONG ulHotPlug;
  ULONG aulReserved[2];
};
static_assert(sizeof(DAL_DETECT_REPLY) == 20 && offsetof(DAL_DETECT_REPLY, ulConnected) == 4 &&
              offsetof(DAL_DETECT_REPLY, ulHotPlug) == 8);

// DALREQ_ADAPTER_GET_VIEW_CONTROLLERS (12 bytes).
struct DAL_VIEW_CONTROLLERS_REPLY {
  ULONG ulSize;  // 12
  ULONG ulViewControllers;  // the request view's
  ULONG ulFreeControllers;  // held by neither view
};
static_assert(sizeof(DAL_VIEW_CONTROLLERS_REPLY) == 12);

// DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM: one setting waiting to be saved (1,288 bytes).
constexpr ULONG DAL_REGISTRY_NAME_BYTES = 256;
constexpr ULONG DAL_REGISTRY_DATA_BYTES = 1024;
struct DAL_REGISTRY_ITEM {
  ULONG ulSize;  // 1288
  CHAR szName[DAL_REGISTRY_NAME_BYTES];  // ANSI, zero-terminated
  ULONG ulLength;                        // 0 to DAL_REGISTRY_DATA_BYTES
  UCHAR aucData[DAL_REGISTRY_DATA_BYTES];
};
static_assert(sizeof(DAL_REGISTRY_ITEM) == 1288 && offsetof(DAL_REGISTRY_ITEM, szName) == 4 &&
              offsetof(DAL_REGISTRY_ITEM, ulLength) == 260 && offsetof(DAL_REGISTRY_ITEM, aucData) == 264);

// DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY (24 bytes; the header's index is the controller); reply
// DAL_VALUE_REPLY with the displays that controller would drive.
struct DAL_OBJECT_MAP_REQUEST {
  DAL_REQUEST Header;
  ULONG ulReserved;
  ULONG ulDisplayMask;
};
static_assert(sizeof(DAL_OBJECT_MAP_REQUEST) == 24 && offsetof(DAL_OBJECT_MAP_REQUEST, ulDisplayMask) == 20);

// DALREQ_ADAPTER_GET_SWITCH and DALREQ_ADAPTER_SET_SWITCH (48 bytes), and the get's reply (32 bytes).
struct DAL_SWITCH_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // 32, not read
  ULONG ulReserved;
  ULONG ulSwitch;
  ULONG ulValue;  // the set's
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_SWITCH_REQUEST) == 48 && offsetof(DAL_SWITCH_REQUEST, ulSwitch) == 24 &&
              offsetof(DAL_SWITCH_REQUEST, ulValue) == 28);
struct DAL_SWITCH_REPLY {
  ULONG ulSize;  // 32
  ULONG ulSwitch;
  ULONG ulValue;  // its low byte is the switch's flag byte
  ULONG aulReserved[5];
};
static_assert(sizeof(DAL_SWITCH_REPLY) == 32 && offsetof(DAL_SWITCH_REPLY, ulValue) == 8);
// Switch 7, the device profile: bit 0x1 the profile is in use; with bit 0x80 as well the display driver
// takes the operating system's display switch.
constexpr ULONG DAL_SWITCH_DEVICE_PROFILE = 7;
constexpr ULONG DAL_PROFILE_IN_USE = 0x1;
constexpr ULONG DAL_PROFILE_DRIVER_SWITCH = 0x80;

// DALREQ_ADAPTER_GET_POWER_STATES (224 bytes): up to six state records.
struct DAL_POWER_STATE_REPORT {
  ULONG ulFlags;  // mapped flags
  ULONG aulWords[3];  // the state record's second to fourth words
  USHORT ausBoost[2];  // a boost state's sixth word, in its two halves
  ULONG aulBoost[2];   // its seventh and eighth words
  ULONG ulReserved;
};
static_assert(sizeof(DAL_POWER_STATE_REPORT) == 32 && offsetof(DAL_POWER_STATE_REPORT, ausBoost) == 16);
constexpr ULONG DAL_POWER_STATE_REPORTS = 6;
struct DAL_POWER_STATES_REPLY {
  ULONG ulSize;  // 224
  ULONG ulVersion;     // the power-state feature's
  ULONG ulStateCount;  // records that follow
  DAL_POWER_STATE_REPORT aStates[DAL_POWER_STATE_REPORTS];
  ULONG ulFlags;
  ULONG ulPowerLevel;  // 1, 2 or 3; 0 unknown
  ULONG ulLevelValue;
  UCHAR ucLevelByte;
  UCHAR aucReserved[7];
};
static_assert(sizeof(DAL_POWER_STATES_REPLY) == 224 && offsetof(DAL_POWER_STATES_REPLY, ulStateCount) == 8 &&
              offsetof(DAL_POWER_STATES_REPLY, aStates) == 12 && offsetof(DAL_POWER_STATES_REPLY, ulFlags) == 204 &&
              offsetof(DAL_POWER_STATES_REPLY, ucLevelByte) == 216);

// DALREQ_ADAPTER_GET_POWER_STATE (32 bytes; answered while the power-state feature is present).
struct DAL_POWER_STATE_REPLY {
  ULONG ulSize;  // 32
  ULONG ulRequestedState;
  ULONG ulCurrentState;
  ULONG ulEventRow;  // the current event row
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_POWER_STATE_REPLY) == 32 && offsetof(DAL_POWER_STATE_REPLY, ulRequestedState) == 4 &&
              offsetof(DAL_POWER_STATE_REPLY, ulCurrentState) == 8 && offsetof(DAL_POWER_STATE_REPLY, ulEventRow) == 12);

// DALREQ_ADAPTER_GET_POWER_STATE_INFO (532 bytes): the clocks and the current and requested states.
constexpr ULONG DAL_POWER_STATE_INFO_BYTES = 532;

// DALREQ_ADAPTER_SET_POWER_STATE: the 32-byte payload, which the layer also builds itself to re-apply a
// state, and the 48-byte request.
struct DAL_POWER_STATE_RECORD {
  ULONG ulSize;  // 32
  ULONG ulState;  // requested state, 1 to the state count
  ULONG ulReserved;
  ULONG ulIndex;  // the kind: 1-3 an event row, 4 force, 5 release, 6 and 8 the user's choice
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_POWER_STATE_RECORD) == 32 && offsetof(DAL_POWER_STATE_RECORD, ulIndex) == 12);
struct DAL_POWER_STATE_REQUEST {
  DAL_REQUEST Header;
  DAL_POWER_STATE_RECORD Record;
};
static_assert(sizeof(DAL_POWER_STATE_REQUEST) == 48 && offsetof(DAL_POWER_STATE_REQUEST, Record.ulState) == 20 &&
              offsetof(DAL_POWER_STATE_REQUEST, Record.ulIndex) == 28);

// DALREQ_ADAPTER_GET_CLOCK_INFO (80 bytes; the size word is not written): the controller object's clock
// record with its linkage word mapped.
struct DAL_CLOCK_INFO_REPLY {
  ULONG ulSize;
  ULONG ulLinkage;  // 1 or 2
  ULONG ulDefaultMemoryClock;
  ULONG ulCurrentMemoryClock;
  ULONG ulMaxMemoryClock;
  ULONG ulMinMemoryClock;
  ULONG aulReserved24[4];
  ULONG ulDefaultEngineClock;
  ULONG ulCurrentEngineClock;  // the reference the interrupt timer's period is taken from
  ULONG ulMaxEngineClock;
  ULONG ulMinEngineClock;
  ULONG aulReserved56[6];
};
static_assert(sizeof(DAL_CLOCK_INFO_REPLY) == 80 && offsetof(DAL_CLOCK_INFO_REPLY, ulMinMemoryClock) == 20 &&
              offsetof(DAL_CLOCK_INFO_REPLY, ulDefaultEngineClock) == 40 &&
              offsetof(DAL_CLOCK_INFO_REPLY, ulCurrentEngineClock) == 44 &&
              offsetof(DAL_CLOCK_INFO_REPLY, ulMinEngineClock) == 52);

// DALREQ_ADAPTER_POST_MESSAGE (32 bytes): a 16-byte message for the view's display driver.
struct DAL_MESSAGE_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // 16
  ULONG ulReserved;
  ULONG ulDisplayMask;  // nonzero, registered displays only
  ULONG ulReserved28;
};
static_assert(sizeof(DAL_MESSAGE_REQUEST) == 32 && offsetof(DAL_MESSAGE_REQUEST, ulDisplayMask) == 24);
constexpr ULONG DAL_MESSAGE_PAYLOAD_BYTES = 16;

// DALREQ_ADAPTER_GET_CLOCK_BOOST and DALREQ_ADAPTER_SET_CLOCK_BOOST (80 bytes), the get's reply (64).
struct DAL_CLOCK_BOOST_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // not read
  ULONG ulKind;  // DAL_CLOCK_BOOST_KIND
  ULONG ulSetting;  // the set's: 0 off, 1 on
  ULONG aulReserved[13];
};
static_assert(sizeof(DAL_CLOCK_BOOST_REQUEST) == 80 && offsetof(DAL_CLOCK_BOOST_REQUEST, ulKind) == 20 &&
              offsetof(DAL_CLOCK_BOOST_REQUEST, ulSetting) == 24);
constexpr ULONG DAL_CLOCK_BOOST_KIND = 1;
struct DAL_CLOCK_BOOST_REPLY {
  ULONG ulSize;  // 64
  ULONG ulKind;  // 1
  ULONG ulState;  // 1 on, 2 known but unchained, 0 off
  ULONG ulReduced;  // 1 while a state other than the normal one is requested
  ULONG aulReserved[12];
};
static_assert(sizeof(DAL_CLOCK_BOOST_REPLY) == 64 && offsetof(DAL_CLOCK_BOOST_REPLY, ulState) == 8);

// DALREQ_DISPLAY_GET_INFO (32 bytes; the header's index is the display).
struct DAL_DISPLAY_INFO_REPLY {
  ULONG ulSize;  // 32
  ULONG ulKind;  // 0 CRT, 1 TV, 2 LCD, 3 flat panel, 4 component video
  ULONG ulWidth;  // of the first mode-table entry that drives the display
  ULONG ulHeight;
  ULONG ulAdjustments;  // the display's capability summary
  ULONG ulFlags;
  ULONG ulSubKind;  // 1 internal, 2 second DAC or external transmitter; the TV's connector
  ULONG ulDeviceWord;
};
static_assert(sizeof(DAL_DISPLAY_INFO_REPLY) == 32 && offsetof(DAL_DISPLAY_INFO_REPLY, ulKind) == 4 &&
              offsetof(DAL_DISPLAY_INFO_REPLY, ulFlags) == 20 && offsetof(DAL_DISPLAY_INFO_REPLY, ulSubKind) == 24);
constexpr ULONG DAL_DISPLAY_KIND_CRT = 0, DAL_DISPLAY_KIND_TV = 1, DAL_DISPLAY_KIND_LCD = 2, DAL_DISPLAY_KIND_DFP = 3,
                DAL_DISPLAY_KIND_CV = 4;

// The range of one adjustment kind, as the display objects report it (16 bytes).
struct GXO_ADJUST_RANGE {
  LONG lDefault;
  LONG lMinimum;
  LONG lMaximum;
  LONG lStep;
};
static_assert(sizeof(GXO_ADJUST_RANGE) == 16 && offsetof(GXO_ADJUST_RANGE, lStep) == 12);

// DALREQ_CONTROLLER_GET_INFO (72 bytes): the displays the controller may be given, its line rate, the
// ranges of its adjustments, its source size and flags.
struct DAL_CONTROLLER_INFO_REPLY {
  ULONG ulSize;  // 72
  ULONG ulDisplayMask;
  ULONG ulLineRate;  // the surface record's rate / 1000
  GXO_ADJUST_RANGE Expansion;          // zero when not offered
  GXO_ADJUST_RANGE OverlayBrightness;  // zero while the overlay adjustments are not set up
  GXO_ADJUST_RANGE TextCursorBlink;    // zero when not offered
  ULONG ulSourceWidth;
  ULONG ulSourceHeight;
  ULONG ulFlags;  // DAL_CONTROLLER_INFO_*
};
static_assert(sizeof(DAL_CONTROLLER_INFO_REPLY) == 72 && offsetof(DAL_CONTROLLER_INFO_REPLY, ulLineRate) == 8 &&
              offsetof(DAL_CONTROLLER_INFO_REPLY, Expansion) == 12 &&
              offsetof(DAL_CONTROLLER_INFO_REPLY, OverlayBrightness) == 28 &&
              offsetof(DAL_CONTROLLER_INFO_REPLY, TextCursorBlink) == 44 &&
              offsetof(DAL_CONTROLLER_INFO_REPLY, ulSourceWidth) == 60 &&
              offsetof(DAL_CONTROLLER_INFO_REPLY, ulSourceHeight) == 64 && offsetof(DAL_CONTROLLER_INFO_REPLY, ulFlags) == 68);
constexpr ULONG DAL_CONTROLLER_INFO_STATUS_BIT1 = 0x1;  // with expansion: the controller's status bits 1 and 4
constexpr ULONG DAL_CONTROLLER_INFO_STATUS_BIT4 = 0x2;
constexpr ULONG DAL_CONTROLLER_INFO_BORDER = 0x4;  // the controller shows a border

// DALREQ_CONTROLLER_GET_TIMING (96 bytes; the size word stays 0): the timing read back from the controller.
struct DAL_CONTROLLER_TIMING_REPLY {
  ULONG ulSize;
  ULONG ulHTotal;
  ULONG ulHDisplayEnd;
  ULONG ulVTotal;
  ULONG ulVDisplayEnd;
  ULONG ulPixelClock;
  ULONG ulFlags;  // DAL_TIMING_READ_BACK
  USHORT usRightBorder;
  USHORT usLeftBorder;
  USHORT usBottomBorder;
  USHORT usTopBorder;
  ULONG ulHSyncStart;
  ULONG ulHSyncWidth;
  ULONG ulVSyncStart;
  ULONG ulVSyncWidth;
  ULONG aulReserved[11];
};
static_assert(sizeof(DAL_CONTROLLER_TIMING_REPLY) == 96 && offsetof(DAL_CONTROLLER_TIMING_REPLY, ulPixelClock) == 20 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, ulFlags) == 24 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, usRightBorder) == 28 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, usBottomBorder) == 32 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, usTopBorder) == 34 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, ulHSyncStart) == 36 &&
              offsetof(DAL_CONTROLLER_TIMING_REPLY, ulVSyncWidth) == 48);
constexpr ULONG DAL_TIMING_READ_BACK = 0x1;  // the words were read from the controller

// DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES (404 bytes), DALREQ_DISPLAY_GET_ADJUSTMENTS (104 bytes) and
// DALREQ_DISPLAY_SET_ADJUSTMENTS (the values after the header, 120 bytes): every adjustment kind at its
// place (DAL_ADJUSTMENT_PLACE_*); the header's index is the display.
constexpr ULONG DAL_ADJUSTMENT_PLACES = 25;
struct DAL_ADJUSTMENT_VALUES {
  ULONG ulSize;  // 104
  LONG alValues[DAL_ADJUSTMENT_PLACES];
};
static_assert(sizeof(DAL_ADJUSTMENT_VALUES) == 104 && offsetof(DAL_ADJUSTMENT_VALUES, alValues) == 4);
struct DAL_ADJUSTMENT_RANGES {
  ULONG ulSize;  // 404
  GXO_ADJUST_RANGE aRanges[DAL_ADJUSTMENT_PLACES];
};
static_assert(sizeof(DAL_ADJUSTMENT_RANGES) == 404 && offsetof(DAL_ADJUSTMENT_RANGES, aRanges) == 4);
struct DAL_ADJUSTMENT_SET_REQUEST {
  DAL_REQUEST Header;
  DAL_ADJUSTMENT_VALUES Values;
};
static_assert(sizeof(DAL_ADJUSTMENT_SET_REQUEST) == 120 && offsetof(DAL_ADJUSTMENT_SET_REQUEST, Values) == 16);
// Places of the kinds in both records (the kind's bit number, but for 0x2000-0x8000 and the reserved 16).
constexpr ULONG DAL_ADJUSTMENT_PLACE_BRIGHTNESS = 0;       // 0x1
constexpr ULONG DAL_ADJUSTMENT_PLACE_COLOUR = 2;           // 0x4
constexpr ULONG DAL_ADJUSTMENT_PLACE_CONTRAST = 3;         // 0x8
constexpr ULONG DAL_ADJUSTMENT_PLACE_H_POSITION = 4;       // 0x10
constexpr ULONG DAL_ADJUSTMENT_PLACE_V_POSITION = 5;       // 0x20
constexpr ULONG DAL_ADJUSTMENT_PLACE_H_SIZE = 6;           // 0x40
constexpr ULONG DAL_ADJUSTMENT_PLACE_V_SIZE = 7;           // 0x80
constexpr ULONG DAL_ADJUSTMENT_PLACE_DOT_CRAWL = 8;        // 0x100
constexpr ULONG DAL_ADJUSTMENT_PLACE_STANDARD = 13;       // 0x4000
constexpr ULONG DAL_ADJUSTMENT_PLACE_RESERVED = 16;        // always 0
static_assert(offsetof(DAL_ADJUSTMENT_VALUES, alValues) + 4 * DAL_ADJUSTMENT_PLACE_H_POSITION == 20 &&
              offsetof(DAL_ADJUSTMENT_RANGES, aRanges) + 16 * DAL_ADJUSTMENT_PLACE_H_POSITION == 68 &&
              offsetof(DAL_ADJUSTMENT_RANGES, aRanges) + 16 * DAL_ADJUSTMENT_PLACE_RESERVED == 260);

// DALREQ_DISPLAY_GET_CONNECTOR_INFO (24 bytes): the display object's connector information.
struct DAL_CONNECTOR_INFO_REPLY {
  ULONG ulSize;  // 24
  ULONG ulConnector;  // 3 a CRT, second-DAC CRT or component video output, 4 a flat panel
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_CONNECTOR_INFO_REPLY) == 24 && offsetof(DAL_CONNECTOR_INFO_REPLY, ulConnector) == 4);

// DALREQ_DISPLAY_GET_REFRESH_RATES (48 bytes): the panel's normal refresh and the first four reduced rates
// it offers.
constexpr ULONG DAL_REFRESH_RATES_REPORTED = 4;
struct DAL_REFRESH_RATES_REPLY {
  ULONG ulSize;  // 48
  ULONG ulNormal;
  ULONG ulCount;  // the reduced rates the panel offers
  ULONG aulRates[DAL_REFRESH_RATES_REPORTED];
  ULONG ulSwitching;  // 1 when the display offers refresh switching
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_REFRESH_RATES_REPLY) == 48 && offsetof(DAL_REFRESH_RATES_REPLY, aulRates) == 12 &&
              offsetof(DAL_REFRESH_RATES_REPLY, ulSwitching) == 28);

// One controller's configuration (76 bytes): DALREQ_CONTROLLER_GET_CONFIG fills it, the validate and set
// requests take one record per controller after the header. The second rectangle is {left, top, right,
// bottom}.
struct DAL_CONTROLLER_CONFIG {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulWidth;
  ULONG ulHeight;
  LONG lX;
  LONG lY;
  LONG alSecondRect[4];
  ULONG ulDisplayMask;
  ULONG ulRefreshRate;
  ULONG ulExpansion;  // nonzero asks for expansion
  LONG lOverlayBrightness;
  ULONG ulTextCursorBlink;
  ULONG ulSizeLimit;    // nonzero: width and height become the controller's size limit
  ULONG ulStatusFlags;  // filled by the layer only
  ULONG ulRequestFlags;  // DAL_CONFIG_*
  ULONG ulReserved;
};
static_assert(sizeof(DAL_CONTROLLER_CONFIG) == 76 && offsetof(DAL_CONTROLLER_CONFIG, lX) == 16 &&
              offsetof(DAL_CONTROLLER_CONFIG, alSecondRect) == 24 && offsetof(DAL_CONTROLLER_CONFIG, ulDisplayMask) == 40 &&
              offsetof(DAL_CONTROLLER_CONFIG, ulExpansion) == 48 && offsetof(DAL_CONTROLLER_CONFIG, ulStatusFlags) == 64 &&
              offsetof(DAL_CONTROLLER_CONFIG, ulRequestFlags) == 68);
// ulStatusFlags of a configuration the layer reports.
constexpr ULONG DAL_CONFIG_STATUS_GENERAL_BIT1 = 0x1;  // bits 1 and 0 of the controller's general register
constexpr ULONG DAL_CONFIG_STATUS_GENERAL_BIT0 = 0x2;  // (bit 0: interlaced or special timing)
constexpr ULONG DAL_CONFIG_STATUS_STATE = 0x4;         // the controller object reports its state set
constexpr ULONG DAL_CONFIG_STATUS_VIDEO_MODE = 0x8;    // the controller runs a video mode
constexpr ULONG DAL_CONFIG_FORCE = 0x1;   // reprogram even when nothing changed
constexpr ULONG DAL_CONFIG_REPORT = 0x2;  // the BIOS display-state report carries its flag
struct DAL_CONFIG_REQUEST {
  DAL_REQUEST Header;
  DAL_CONTROLLER_CONFIG aRecords[DAL_MAX_CONTROLLERS];  // the count follows from the request's length
};
static_assert(offsetof(DAL_CONFIG_REQUEST, aRecords) == 16);
constexpr ULONG DAL_CONFIG_REQUEST_BYTES(ULONG count) { return sizeof(DAL_REQUEST) + sizeof(DAL_CONTROLLER_CONFIG) * count; }

// DALREQ_CONTROLLER_SET_DISPLAYS: one 12-byte record per controller after the header; the reply holds a
// size word and one 24-byte entry per record (the mode the assignment would give).
struct DAL_ASSIGNMENT_RECORD {
  ULONG ulSize;  // 12, not read
  ULONG ulController;
  ULONG ulDisplayMask;
};
static_assert(sizeof(DAL_ASSIGNMENT_RECORD) == 12);
struct DAL_ASSIGNMENT_REQUEST {
  DAL_REQUEST Header;
  DAL_ASSIGNMENT_RECORD aRecords[DAL_MAX_CONTROLLERS];
};
static_assert(offsetof(DAL_ASSIGNMENT_REQUEST, aRecords) == 16);
struct DAL_ASSIGNMENT_ENTRY {
  ULONG ulSize;  // 24
  ULONG ulController;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulRefreshRate;
  ULONG ulReserved;
};
static_assert(sizeof(DAL_ASSIGNMENT_ENTRY) == 24);
struct DAL_ASSIGNMENT_REPLY {
  ULONG ulSize;  // 4 + 24 x the entries
  DAL_ASSIGNMENT_ENTRY aEntries[DAL_MAX_CONTROLLERS];
};
static_assert(sizeof(DAL_ASSIGNMENT_REPLY) == 4 + 2 * 24 && offsetof(DAL_ASSIGNMENT_REPLY, aEntries) == 4);
constexpr ULONG DAL_ASSIGNMENT_REPLY_BYTES(ULONG entries) { return 4 + sizeof(DAL_ASSIGNMENT_ENTRY) * entries; }

// A controller's mapping (112 bytes): DALREQ_CONTROLLER_GET_DETAILS fills it, the mapping pair takes a
// record count and the records. The second rectangle is {left, right, top, bottom} here.
struct DAL_CONTROLLER_DETAILS {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulMappingFlags;  // DAL_MAPPING_REPORT
  ULONG ulRequestFlags;  // DAL_MAPPING_*: at least one of DAL_MAPPING_ANY
  LONG lX;
  LONG lY;
  LONG lLeft;
  LONG lRight;
  LONG lTop;
  LONG lBottom;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulHDisplayEnd;
  ULONG ulVDisplayEnd;
  ULONG ulDisplayMask;
  ULONG ulRefreshRate;
  ULONG ulStatusFlags;
  ULONG aulReserved[11];
};
static_assert(sizeof(DAL_CONTROLLER_DETAILS) == 112 && offsetof(DAL_CONTROLLER_DETAILS, lLeft) == 24 &&
              offsetof(DAL_CONTROLLER_DETAILS, lBottom) == 36 && offsetof(DAL_CONTROLLER_DETAILS, ulWidth) == 40 &&
              offsetof(DAL_CONTROLLER_DETAILS, ulDisplayMask) == 56 && offsetof(DAL_CONTROLLER_DETAILS, ulRefreshRate) == 60 &&
              offsetof(DAL_CONTROLLER_DETAILS, ulStatusFlags) == 64);
constexpr ULONG DAL_MAPPING_KEEP_MODE = 0x1;  // the controller keeps its mode
constexpr ULONG DAL_MAPPING_REFRESH = 0x4;    // keep the mode, at the record's refresh
constexpr ULONG DAL_MAPPING_VIEW_MODE = 0x10;  // take the view's mode in use
constexpr ULONG DAL_MAPPING_ANY = 0x1 | 0x2 | 0x4 | 0x10;
constexpr ULONG DAL_MAPPING_REPORT = 0x2;  // mapping flags: the BIOS display-state report carries its flag
struct DAL_MAPPING_REQUEST {
  DAL_REQUEST Header;
  ULONG ulCount;
  DAL_CONTROLLER_DETAILS aRecords[DAL_MAX_CONTROLLERS];
};
static_assert(offsetof(DAL_MAPPING_REQUEST, ulCount) == 16 && offsetof(DAL_MAPPING_REQUEST, aRecords) == 20);
constexpr ULONG DAL_MAPPING_REQUEST_BYTES(ULONG count) {
  return offsetof(DAL_MAPPING_REQUEST, aRecords) + sizeof(DAL_CONTROLLER_DETAILS) * count;
}

// DALREQ_ADAPTER_SET_CLOCKS (48 bytes): the clocks handed to the controller object, the linkage as the
// clock information reported it.
struct DAL_CLOCKS_REQUEST {
  DAL_REQUEST Header;
  ULONG ulReserved16;
  ULONG ulLinkage;  // its low two bits
  ULONG ulEngineClock;
  ULONG ulMemoryClock;
  ULONG aulReserved[4];
};
static_assert(sizeof(DAL_CLOCKS_REQUEST) == 48 && offsetof(DAL_CLOCKS_REQUEST, ulLinkage) == 20 &&
              offsetof(DAL_CLOCKS_REQUEST, ulEngineClock) == 24 && offsetof(DAL_CLOCKS_REQUEST, ulMemoryClock) == 28);

// The adapter option requests (DALREQ_ADAPTER_GET_OPTION, _QUERY_OPTION, _SET_OPTION, _GET_OPTION_INFO):
// the option's id and, for the set, its value (32 bytes).
struct DAL_OPTION_REQUEST {
  DAL_REQUEST Header;
  ULONG ulReserved16;
  ULONG ulId;  // 1 the internal transmitter's reduced blanking, 2 coherent mode, 3 controller sync, 4 external
  ULONG ulValue;
  ULONG ulReserved28;
};
static_assert(sizeof(DAL_OPTION_REQUEST) == 32 && offsetof(DAL_OPTION_REQUEST, ulId) == 20 &&
              offsetof(DAL_OPTION_REQUEST, ulValue) == 24);

// DALREQ_ADAPTER_CALCULATE_BANDWIDTH kinds 1 and 2 (60 bytes): the controller object's timing formulas, the
// coordinated (kind 1) and the generalized (kind 2) one. The request carries the object's 20-byte timing
// request, and the reply is the object's worksheet: 31 (62 bytes) or 55 (110 bytes) u16 words, the first its
// size in bytes, then the flags, width, height and refresh the request named. Other kinds are messages for
// the view's display driver: their length at +24 and their bytes from +28.
struct GCO_TIMING_REQUEST {
  ULONG ulFlags;  // GCO_FORMULA_*
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulReserved;
  ULONG ulRefresh;  // Hz, or kHz of the line rate with GCO_FORMULA_HFREQ
};
static_assert(sizeof(GCO_TIMING_REQUEST) == 20);
constexpr ULONG GCO_FORMULA_MARGINS = 0x1, GCO_FORMULA_INTERLACED = 0x2, GCO_FORMULA_REDUCED = 0x4,
                GCO_FORMULA_HFREQ = 0x8;
constexpr ULONG GCO_CVT_DETAIL_WORDS = 31, GCO_GTF_DETAIL_WORDS = 55;
struct DAL_TIMING_FORMULA_REQUEST {
  DAL_REQUEST Header;
  ULONG ulReserved16;
  ULONG ulKind;  // DAL_FORMULA_*
  ULONG aulReserved24[3];
  ULONG ulFlags;  // handed to the object beside its request
  GCO_TIMING_REQUEST Timing;
};
static_assert(sizeof(DAL_TIMING_FORMULA_REQUEST) == 60 && offsetof(DAL_TIMING_FORMULA_REQUEST, ulKind) == 20 &&
              offsetof(DAL_TIMING_FORMULA_REQUEST, ulFlags) == 36 && offsetof(DAL_TIMING_FORMULA_REQUEST, Timing) == 40);
constexpr ULONG DAL_FORMULA_COORDINATED = 1, DAL_FORMULA_GENERALIZED = 2;

// DALREQ_CONTROLLER_TEST_HARNESS: the controller object's test record, which the request carries whole as
// its payload (from request +16) and the object reads, and the object's replies of codes 1, 2 and 4.
struct GCO_HARNESS_REQUEST {
  ULONG ulReserved;
  ULONG ulCode;  // GCO_HARNESS_*
  ULONG aulReserved[2];
  ULONG aulFactors[8];  // code 3: the bandwidth factors
  ULONG ulEfficiency;   // code 5: the minimum memory efficiency in percent
};
static_assert(sizeof(GCO_HARNESS_REQUEST) == 52 && offsetof(GCO_HARNESS_REQUEST, ulCode) == 4 &&
              offsetof(GCO_HARNESS_REQUEST, aulFactors) == 16 && offsetof(GCO_HARNESS_REQUEST, ulEfficiency) == 48);
constexpr ULONG GCO_HARNESS_PALETTE = 1, GCO_HARNESS_ACTIVE_OUTPUTS = 2, GCO_HARNESS_SET_FACTORS = 3,
                GCO_HARNESS_GET_FACTORS = 4, GCO_HARNESS_SET_EFFICIENCY = 5;
struct DAL_HARNESS_REQUEST {
  DAL_REQUEST Header;
  GCO_HARNESS_REQUEST Payload;
};
static_assert(sizeof(DAL_HARNESS_REQUEST) == 68 && offsetof(DAL_HARNESS_REQUEST, Payload.ulCode) == 20);
// The request's length each code needs: its words up to the last one the object reads.
constexpr ULONG DAL_HARNESS_REQUEST_BYTES(ULONG code) {
  return code == GCO_HARNESS_SET_FACTORS      ? offsetof(DAL_HARNESS_REQUEST, Payload.ulEfficiency)
         : code == GCO_HARNESS_SET_EFFICIENCY ? sizeof(DAL_HARNESS_REQUEST)
                                              : offsetof(DAL_HARNESS_REQUEST, Payload.aulReserved);
}
struct GCO_HARNESS_PALETTE_REPLY {
  ULONG ulSize;  // 2052
  USHORT ausEntries[256][4];  // red, green, blue, a field left as it was
};
static_assert(sizeof(GCO_HARNESS_PALETTE_REPLY) == 2052);
struct GCO_HARNESS_OUTPUTS_REPLY {
  ULONG ulSize;  // 8
  ULONG ulOutputs;  // 0 none, 1 CRT only, 2 DFP only, 3 both
};
static_assert(sizeof(GCO_HARNESS_OUTPUTS_REPLY) == 8);
struct GCO_HARNESS_FACTORS_REPLY {
  ULONG ulSize;  // 40
  ULONG aulFactors[8];
  ULONG ulEfficiency;  // percent
};
static_assert(sizeof(GCO_HARNESS_FACTORS_REPLY) == 40);
// Code 5's reply: a size word, then the second working bandwidth copy.
struct GCO_HARNESS_EFFICIENCY_REPLY {
  ULONG ulSize;  // at least 12
  ULONG ulWhole;
  ULONG ulFraction;  // in 1/256
};
static_assert(sizeof(GCO_HARNESS_EFFICIENCY_REPLY) == 12);

}  // extern "C"
