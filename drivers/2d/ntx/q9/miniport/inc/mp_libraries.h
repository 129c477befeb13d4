// Records shared by the miniport core and its in-house libraries: the adapter description, the
// controller object's interface (GCO_INTERFACE), the display objects' interface (GDO_INTERFACE), the I2C
// engine's interface, the shared value types, and the miniport services the libraries call with their
// handle (the address of the extension's self pointer).
//
// Interface records keep their field order and slot order with native pointers, so they are larger than
// their 32-bit form: a record's size word holds the *_SIZE constant below, and the ReservedNNN slot
// names keep the 32-bit byte offsets by which the slots are known.
#pragma once

#include <cstddef>

#include "dal_requests.h"
#include "gxo_records.h"
#include "mp_records.h"
#include "win/types.h"
#include "win/video.h"

extern "C" {

// ---- shared value types ----
using GCO_FLOAT = ULONG;  // the controller object's software floating-point word

// A bandwidth in MB/s: whole part and fraction in 1/256.
struct GCO_FIXED {
  ULONG ulWhole;
  ULONG ulFraction;
};
static_assert(sizeof(GCO_FIXED) == 8);

// A built-in timing row: the timing, then the mode it serves.
struct GCO_TIMING_ENTRY {
  GCO_CRTC_TIMING Timing;
  DAL_MODE Mode;
};
static_assert(sizeof(GCO_TIMING_ENTRY) == 52);

// What GetCrtcTimings reads back from a controller (36 bytes, raw register units).
struct GCO_CRTC_READBACK {
  ULONG ulHTotal;
  ULONG ulVTotal;
  ULONG ulHDisplayEnd;
  ULONG ulVDisplayEnd;
  ULONG ulPixelClock;
  USHORT usRightBorder;
  USHORT usLeftBorder;
  USHORT usBottomBorder;
  USHORT usTopBorder;
  USHORT usHSyncStart;
  USHORT usVSyncStart;
  USHORT usHSyncWidth;
  USHORT usVSyncWidth;
};
static_assert(sizeof(GCO_CRTC_READBACK) == 36);

// The access record of AccessRegister.
struct GCO_REGISTER_FIELD {
  ULONG ulRegister;
  ULONG ulMask;
  ULONG ulValue;
  ULONG ulShift;
  ULONG ulReadBackRegister;
};
static_assert(sizeof(GCO_REGISTER_FIELD) == 20);

// The range of one adjustment kind (GXO_ADJUST_RANGE): dal_requests.h.

// The display layer's event record handed to vMPNotifyDisplayEvent (68 bytes).
struct DAL_EVENT_RECORD {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulView;
  ULONG ulEvent;
  ULONG ulViewFlags;
  ULONG ulChangeFlags;
  ULONG ulSourceWidth;
  ULONG ulSourceHeight;
  DAL_MODE Mode;
  UCHAR aucReserved[16];
};
static_assert(sizeof(DAL_EVENT_RECORD) == 68);
static_assert(offsetof(DAL_EVENT_RECORD, ulEvent) == 12 && offsetof(DAL_EVENT_RECORD, ulChangeFlags) == 20);
constexpr ULONG DALEVENT_VIEW_ENABLE = 1;
constexpr ULONG DALEVENT_VIEW_DISABLE = 2;
constexpr ULONG DALEVENT_MODE_SET_DONE = 3;
constexpr ULONG DALEVENT_MODE_SET_BEGIN = 4;
constexpr ULONG DALEVENT_DISPLAY_CHANGE_BEGIN = 5;
constexpr ULONG DALEVENT_DISPLAY_CHANGE_DONE = 6;

// Records of the display layer that the slots below carry by address only.
struct DAL_EDID;
struct DAL_INF_MONITOR;  // 776 bytes, zeroed by the layer; the object hands its address to the miniport

// A request an object passes to the display layer's service callback (316 bytes, no pointers).
struct DAL_SERVICE_REQUEST {
  ULONG ulSize;   // 316
  ULONG ulValue;  // the object's own word; not read for types 2 and 3
  ULONG ulType;   // DAL_SERVICE_*
  ULONG ulSubType;
  ULONG ulController;  // type 2
  ULONG ulFlags;       // not read for type 3; type 2 subtype 4 answers 32 bytes from here
  ULONG ulReserved24;
  ULONG ulExtraFlags;  // ORed into the I2C transaction settings when not 0
  ULONG ulLine;        // I2C line id
  ULONG ulAddress;     // 8-bit bus form
  ULONG ulFirstByte;   // sent ahead of the data (register number)
  ULONG ulSpeed;       // kHz, 0 for the line's default
  ULONG ulWriteCount;  // at most DAL_SERVICE_MAX_DATA
  ULONG ulReadCount;   // at most DAL_SERVICE_MAX_DATA
  UCHAR aucData[256];
  ULONG ulResult;  // the transaction's result code
};
static_assert(sizeof(DAL_SERVICE_REQUEST) == 316);
static_assert(offsetof(DAL_SERVICE_REQUEST, ulType) == 8 && offsetof(DAL_SERVICE_REQUEST, ulLine) == 32 &&
              offsetof(DAL_SERVICE_REQUEST, aucData) == 56 && offsetof(DAL_SERVICE_REQUEST, ulResult) == 312);
constexpr ULONG DAL_SERVICE_REQUEST_SIZE = sizeof(DAL_SERVICE_REQUEST);
constexpr ULONG DAL_SERVICE_MAX_DATA = 256;
constexpr ULONG DAL_SERVICE_OBJECT = 1;      // the objects' own questions
constexpr ULONG DAL_SERVICE_CONTROLLER = 2;  // forwarded to the controller object
constexpr ULONG DAL_SERVICE_I2C = 3;
constexpr ULONG DAL_SERVICE_I2C_NOP = 1;          // subtype of DAL_SERVICE_I2C
constexpr ULONG DAL_SERVICE_I2C_TRANSACTION = 2;  // subtype of DAL_SERVICE_I2C
// Results of the service callback.
constexpr ULONG DAL_SERVICE_DONE = 0;
constexpr ULONG DAL_SERVICE_FAILED = 1;
constexpr ULONG DAL_SERVICE_NOT_SUPPORTED = 2;

// ---- the adapter description handed to the libraries ----
struct MP_ADAPTER_INFO {
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulAsicRevision;
  ULONG ulFrameBufferLength;  // usable frame-buffer length
  ULONG ulAsicValue08;        // library ASIC information offset 8
  ULONG ulMemoryWidth;        // library parameter 12
  ULONG ulReferenceClock;     // library ASIC information offset 20
  ULONG ulReserved28;
  PVOID pvIoRange;
  PVOID pvRegisters;
  PVOID pvRomImage;
  PVOID pvRomData;  // ROM image plus the ROM data offset; null without a ROM image
  PVOID pvFrameBuffer;
  PVOID pvVgaScratch;
  USHORT usVgaScratchSegment;
  USHORT usReserved58;
  ULONG ulFlags;
  ULONG ulFlags2;
  ULONG ulReserved68;
};
constexpr ULONG MP_ADAPTER_INFO_SIZE = sizeof(MP_ADAPTER_INFO);
static_assert(offsetof(MP_ADAPTER_INFO, ulReferenceClock) == 24);
constexpr ULONG MP_ADAPTER_INFO_DUAL_FUNCTION = 0x1;  // ulFlags
constexpr ULONG MP_ADAPTER_INFO_MEMORY_256MB = 0x2;
constexpr ULONG MP_ADAPTER_INFO_NO_AGP = 0x8;
constexpr ULONG MP_ADAPTER_INFO_TEST_ENV = 0x1;  // ulFlags2

// ---- object entries and callbacks ----
struct GCO_INTERFACE;

// The view's picture in memory, handed to the command-table controller's mode set in its last (20-byte)
// record: start address and pitch in bytes. The ROM's routines set the raster only; the controller then
// fetches this surface in the mode's format. A zeroed record leaves the surface as it was.
struct GCO_CMD_SURFACE {
  ULONG ulStart;
  ULONG ulPitchBytes;
  ULONG aulReserved[3];
};
static_assert(sizeof(GCO_CMD_SURFACE) == 20);
struct GDO_INTERFACE;
struct I2C_ENGINE_INTERFACE;

using PFN_DAL_OBJECT_SERVICE = ULONG (*)(PVOID Instance, DAL_SERVICE_REQUEST* Request);
// A display object hands its timing adjustment to the layer, which passes it on unchanged to the controller.
using PFN_GXO_TIMING_CALLBACK = ULONG (*)(PVOID Context, ULONG Controller, const GXO_TIMING_ADJUST* TimingAdjust);
using PFN_GCO_ENABLE = BOOL (*)(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo,
                                GCO_INTERFACE* Interface);
using PFN_GDO_ENABLE = BOOL (*)(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo,
                                GDO_INTERFACE* Interface);
using PFN_GDO_ENABLE_SIBLING = BOOL (*)(PVOID MiniportContext, PVOID NewPrivateBlock, PVOID PreviousPrivateBlock,
                                        const MP_ADAPTER_INFO* AdapterInfo, GDO_INTERFACE* Interface);
using PFN_I2C_ENABLE = BOOL (*)(PVOID MiniportContext, PVOID PrivateArea, const MP_ADAPTER_INFO* AdapterInfo,
                                I2C_ENGINE_INTERFACE* Interface, PVOID ClockReference);
using PFN_GXO_RESERVED = void (*)();  // a slot no object of this system fills

using PFN_GXO_GET_RANGE = void (*)(PVOID Handle, GXO_ADJUST_RANGE* Range, ULONG Argument);
using PFN_GXO_SET_VALUE = void (*)(PVOID Handle, LONG Value);
using PFN_GCO_GET_RANGE = void (*)(PVOID Handle, GXO_ADJUST_RANGE* Range);

// Private block sizes the display layer hands to the entries.
constexpr ULONG GCO_PRIVATE_BLOCK_SIZE = 9216;
constexpr ULONG GDO_PRIVATE_BLOCK_SIZE = 2048;
constexpr ULONG I2C_ENGINE_MIN_PRIVATE_SIZE = 1472;

// ---- controller object interface ----
struct GCO_INTERFACE {
  ULONG ulSize;  // GCO_INTERFACE_SIZE, written by the display layer
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  ULONG ulVersion;
  ULONG ulControllerCount;
  ULONG aulControllerFlags[2];
  ULONG aulControllerCaps[2];
  ULONG ulCapsS;
  ULONG ulCapsH;
  ULONG ulCapsP;
  const char* pszName;
  GCO_FIXED FirstAvailable;   // memory bandwidth; the layer subtracts mode bandwidth from it
  GCO_FIXED SecondAvailable;  // first working copy; the layer subtracts peak bandwidth from it
  GCO_FIXED Reference;        // second working copy
  GCO_FIXED Surplus;

  PFN_GXO_RESERVED Reserved84;
  void (*GetMemoryBandwidth)(PVOID Handle, GCO_FIXED* Bandwidth);
  void (*GetModeBandwidthLegacy)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Bandwidth);
  void (*GetModePeakBandwidthLegacy)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Bandwidth);
  void (*GetCurrentModeBandwidth)(PVOID Handle, ULONG PackedFormat, const GCO_OVERLAY_MODE* Mode, GCO_FIXED* Pair);
  ULONG (*GetExtraBandwidth)(PVOID Handle, PVOID Stream, GCO_FIXED* Pair);
  ULONG (*GetExtraBandwidth2)(PVOID Handle, PVOID Stream, GCO_FIXED* Pair);
  PFN_GXO_RESERVED Reserved112;
  PFN_GXO_RESERVED Reserved116;
  PFN_GXO_RESERVED Reserved120;
  PFN_GXO_RESERVED Reserved124;
  PFN_GXO_RESERVED Reserved128;
  PFN_GXO_RESERVED Reserved132;
  void (*Release)(PVOID Handle);
  PFN_GCO_ENABLE Enable;
  ULONG (*EnumModes)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, ULONG Position);
  ULONG (*GetCrtcLine)(PVOID Handle, ULONG Controller);
  void (*GetDefaultGamma)(PVOID Handle, ULONG Controller, GCO_GAMMA_RAMP* Ramp);
  void (*GetDefaultGamma16)(PVOID Handle, ULONG Controller, GCO_GAMMA_RAMP16* Ramp);
  PFN_GCO_GET_RANGE GetTextCursorBlinkRange;
  PFN_GCO_GET_RANGE GetOvBrightnessRange;
  ULONG (*GetBiosDataTable)(PVOID Handle, PVOID Buffer, PULONG Length);
  ULONG (*GetBiosInfoTable)(PVOID Handle, PVOID Buffer, PULONG Length);
  ULONG (*GetDisplayOffset)(PVOID Handle, ULONG Controller, GCO_DISPLAY_SURFACE_INFO* Info);
  PFN_GXO_RESERVED Reserved180;
  BOOL (*IsModeInModeTable)(PVOID Handle, DAL_MODE* Mode);
  ULONG (*SetAdjustmentTimings)(PVOID Handle, ULONG Controller, const GXO_TIMING_ADJUST* Timing);
  void (*PreModeChange)(PVOID Handle, DAL_MODE* Mode, ULONG Controller);
  void (*PostModeChange)(PVOID Handle, PVOID ModeOrRecord, ULONG Controller);
  void (*SetDfpSize)(PVOID Handle, ULONG Width, ULONG Height, ULONG DisplayType);
  void (*SetGamma)(PVOID Handle, ULONG Controller, const GCO_GAMMA_RAMP* Ramp);
  void (*SetGamma16)(PVOID Handle, ULONG Controller, const GCO_GAMMA_RAMP16* Ramp);
  ULONG (*SetMode)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, ULONG StartAddress, ULONG Pitch, ULONG DisplayTypes);
  void (*SetPaletteEntries)(PVOID Handle, ULONG Controller, const GCO_COLOUR_ENTRY* Colours, ULONG First, ULONG Count);
  PFN_GXO_RESERVED Reserved220;
  PFN_GXO_SET_VALUE SetTextCursorBlink;
  PFN_GXO_SET_VALUE SetOvBrightness;
  void (*SetDisplayOffset)(PVOID Handle, ULONG Controller, ULONG StartAddress);
  void (*EnableOverlay)(PVOID Handle, ULONG Controller);
  ULONG (*GetCrtcTimings)(PVOID Handle, ULONG Controller, GCO_CRTC_READBACK* Readback);
  ULONG (*GetControllerState)(PVOID Handle, ULONG Selector, ULONG Controller);
  void (*UpdateBiosState)(PVOID Handle, const GCO_DRIVEN_TYPES* Driven, ULONG ControllerCount, ULONG ConnectedTypes,
                          ULONG Flag);
  void (*NotifyDisplaysOnOff)(PVOID Handle, ULONG DisplayTypes, ULONG Phase);
  ULONG (*SetModeExtended)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, ULONG StartAddress, ULONG Pitch,
                           ULONG DisplayTypes, PVOID DisplayRecords);
  BOOL (*IsDeviceMappingSupported)(PVOID Handle, ULONG Controller, ULONG DisplayTypes);
  PFN_GCO_GET_RANGE GetOvGammaRange;
  PFN_GXO_SET_VALUE SetOvGamma;
  PFN_GCO_GET_RANGE GetOvContrastRange;
  PFN_GXO_SET_VALUE SetOvContrast;
  PFN_GCO_GET_RANGE GetOvSaturationRange;
  PFN_GXO_SET_VALUE SetOvSaturation;
  PFN_GCO_GET_RANGE GetOvHueRange;
  PFN_GXO_SET_VALUE SetOvHue;
  PFN_GXO_RESERVED Reserved296;
  PFN_GXO_RESERVED Reserved300;
  PFN_GXO_RESERVED Reserved304;
  PFN_GXO_RESERVED Reserved308;
  PFN_GCO_GET_RANGE GetOvAlphaRange;
  PFN_GXO_SET_VALUE SetOvAlpha;
  PFN_GCO_GET_RANGE GetOvAlphaPerPixRange;
  PFN_GXO_SET_VALUE SetOvAlphaPerPix;
  ULONG (*GetCrc)(PVOID Handle, ULONG Controller, ULONG Flags);
  ULONG (*AccessRegister)(PVOID Handle, ULONG Flags, ULONG Reserved, GCO_REGISTER_FIELD* Field);
  BOOL (*GetModeTiming)(PVOID Handle, ULONG Controller, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing);
  PFN_GXO_RESERVED Reserved340;
  BOOL (*ValidateMode)(PVOID Handle, ULONG Controller, PVOID Mode, GCO_CRTC_TIMING* Timing);
  ULONG (*AllocOverlay)(PVOID Handle, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType);
  ULONG (*SetOverlayFormat)(PVOID Handle, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType,
                            ULONG SourceKind);
  void (*FreeOverlay)(PVOID Handle, ULONG Controller);
  ULONG (*ReprogramDisplayFifo)(PVOID Handle, ULONG Controller, ULONG Value1, ULONG Value2);
  ULONG (*TestHarness)(PVOID Handle, const GCO_HARNESS_REQUEST* Request, PVOID Reply);  // GCO_HARNESS_*_REPLY
  ULONG (*GetSystemBiosInfo)(PVOID Handle, ULONG ConnectedTypes, GCO_SYSTEM_BIOS_INFO* Info);
  ULONG (*GetPowerStates)(PVOID Handle, PULONG Current, PULONG Count, GCO_POWER_STATE_TABLE* Table);
  ULONG (*SetPowerState)(PVOID Handle, ULONG State);
  ULONG (*GetPowerStateInfo)(PVOID Handle, ULONG State, ULONG DisplayTypes, GCO_CRTC_TIMING* Timing, DAL_MODE* Mode,
                             PULONG Flags);
  ULONG (*SetGPIOState)(PVOID Handle, ULONG Controller, ULONG State);
  void (*GetClockInfo)(PVOID Handle, GCO_CLOCK_INFO* Info, ULONG Size);
  ULONG (*SetClocks)(PVOID Handle, const GCO_CLOCK_REQUEST* Request);
  void (*GetModeBandwidth)(PVOID Handle, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, GCO_FIXED* Bandwidth, ULONG Controller);
  void (*GetModePeakBandwidth)(PVOID Handle, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, GCO_FIXED* Bandwidth,
                               ULONG Controller);
  BOOL (*GetCurrentBandwidth)(PVOID Handle, ULONG Controller, ULONG Reserved, GCO_CRTC_TIMING* Timing);
  ULONG (*SetEvent)(PVOID Handle, ULONG Controller, ULONG Event, ULONG Value);
  ULONG (*GetControllerProperty)(PVOID Handle, ULONG Reserved, ULONG Property, PVOID Record);  // GCO_PROPERTY_*
  ULONG (*GetCrtcWindow)(PVOID Handle, ULONG Controller, PULONG X, PULONG Y);
  void (*SetCrtcWindow)(PVOID Handle, ULONG Controller, ULONG X, ULONG Y);
  void (*SetOffsetControl)(PVOID Handle, ULONG Controller, ULONG Value);
  ULONG (*GetTmdsOption)(PVOID Handle, GCO_OPTION_RANGE* Range, ULONG DisplayType);
  void (*SetTmdsOption)(PVOID Handle, ULONG Value, ULONG DisplayType);
  ULONG (*GetTmdsCoherentMode)(PVOID Handle, GCO_OPTION_RANGE* Range);
  void (*SetTmdsCoherentMode)(PVOID Handle, ULONG Value);
  ULONG (*SetModeCmdTable)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, ULONG DisplayTypes, PVOID DisplayRecord,
                           const GCO_PLL_SETTING* Pll, GCO_CMD_SURFACE* Surface);
  ULONG (*ServiceRequest)(PVOID Handle, DAL_SERVICE_REQUEST* Request);
  ULONG (*Reserved452)(PVOID Handle, ULONG Controller, ULONG DisplayTypes, PVOID Candidate76, PULONG Answer8,
                       ULONG OptionWordA, ULONG Level);
  void (*Reserved456)(PVOID Handle, ULONG ControllerMask, ULONG Reserved);
  ULONG (*Reserved460)(PVOID Handle, ULONG Controller, ULONG Selector, GCO_SELECTION_REPLY* Reply);
  ULONG (*Reserved464)(PVOID Handle, ULONG Controller, PVOID Record);
  ULONG (*Reserved468)(PVOID Handle, ULONG Controller, const GCO_SELECTION_RECORD* Record);
  BOOL (*GetCenteredTiming)(PVOID Handle, DAL_MODE* Mode, DAL_MODE* ReferenceMode, GCO_CRTC_TIMING* ReferenceTiming,
                            GCO_CRTC_TIMING* Timing);
  ULONG (*SetPrimarySurface)(PVOID Handle, ULONG Surface, ULONG Refresh, ULONG Byte1, ULONG Byte2, ULONG Flag);
  BOOL (*IsModeBandwidthAllowed)(PVOID Handle, DAL_MODE* Mode, ULONG Controller);
  ULONG (*CalculateCvtTiming)(PVOID Handle, const GCO_TIMING_REQUEST* Request, ULONG Flags, PUSHORT Detail,
                              GCO_CRTC_TIMING* Timing);
  ULONG (*CalculateGtfTiming)(PVOID Handle, const GCO_TIMING_REQUEST* Request, ULONG Flags, PUSHORT Detail,
                              GCO_CRTC_TIMING* Timing);
  PFN_GXO_RESERVED Reserved492;
  PFN_I2C_ENABLE EnableI2cEngine;
};
constexpr ULONG GCO_INTERFACE_SIZE = sizeof(GCO_INTERFACE);
constexpr unsigned GCO_INTERFACE_SLOTS = 104;
static_assert(offsetof(GCO_INTERFACE, ulSize) == 0);
static_assert((sizeof(GCO_INTERFACE) - offsetof(GCO_INTERFACE, Reserved84)) / sizeof(void*) == GCO_INTERFACE_SLOTS);
static_assert(offsetof(GCO_INTERFACE, Release) - offsetof(GCO_INTERFACE, Reserved84) == 13 * sizeof(void*));
static_assert(offsetof(GCO_INTERFACE, EnableI2cEngine) - offsetof(GCO_INTERFACE, Reserved84) == 103 * sizeof(void*));
constexpr ULONG GCO_INTERFACE_VERSION = 0x00970200;

// Capability word S.
constexpr ULONG GCO_S_TEXT_CURSOR_BLINK = 0x1;
constexpr ULONG GCO_S_OV_BRIGHTNESS = 0x2;
constexpr ULONG GCO_S_RMX = 0x4;
constexpr ULONG GCO_S_OV_GAMMA = 0x8;
constexpr ULONG GCO_S_OV_CONTRAST = 0x10;
constexpr ULONG GCO_S_OV_SATURATION = 0x20;
constexpr ULONG GCO_S_OV_HUE = 0x40;
constexpr ULONG GCO_S_GET_CRC = 0x200;
constexpr ULONG GCO_S_ACCESS_REGISTER = 0x400;
constexpr ULONG GCO_S_GET_MODE_TIMING = 0x800;
constexpr ULONG GCO_S_PEAK_BANDWIDTH_LEGACY = 0x1000;
constexpr ULONG GCO_S_SET_MODE_EXTENDED = 0x2000;
constexpr ULONG GCO_S_DEVICE_MAPPING = 0x4000;
constexpr ULONG GCO_S_UPDATE_BIOS_STATE = 0x8000;
constexpr ULONG GCO_S_GAMMA16 = 0x10000;
constexpr ULONG GCO_S_CONTROLLER_STATE = 0x20000;
constexpr ULONG GCO_S_CRTC_TIMINGS = 0x40000;
constexpr ULONG GCO_S_RESERVED112 = 0x100000;
constexpr ULONG GCO_S_RESERVED128 = 0x200000;
constexpr ULONG GCO_S_ENABLE_OVERLAY = 0x400000;
constexpr ULONG GCO_S_DFP_SIZE = 0x800000;
constexpr ULONG GCO_S_SET_DISPLAY_OFFSET = 0x2000000;
constexpr ULONG GCO_S_BIOS_INFO_TABLE = 0x4000000;
constexpr ULONG GCO_S_BIOS_DATA_TABLE = 0x8000000;
constexpr ULONG GCO_S_BANDWIDTH = 0x10000000;
constexpr ULONG GCO_S_RESERVED84 = 0x20000000;
constexpr ULONG GCO_S_GAMMA = 0x40000000;
constexpr ULONG GCO_S_MODE_CHANGE_NOTICES = 0x80000000;
// Capability word H.
constexpr ULONG GCO_H_VALIDATE_MODE = 0x1;
constexpr ULONG GCO_H_OVERLAY = 0x2;
constexpr ULONG GCO_H_TEST_HARNESS = 0x4;
constexpr ULONG GCO_H_SYSTEM_BIOS_INFO = 0x8;
constexpr ULONG GCO_H_OV_ALPHA = 0x10;
constexpr ULONG GCO_H_POWER_STATES = 0x20;
constexpr ULONG GCO_H_GPIO_STATE = 0x40;
constexpr ULONG GCO_H_CLOCK_INFO = 0x80;
constexpr ULONG GCO_H_SET_CLOCKS = 0x100;
constexpr ULONG GCO_H_PEAK_BANDWIDTH = 0x200;
constexpr ULONG GCO_H_MODE_BANDWIDTH = 0x400;
constexpr ULONG GCO_H_SET_EVENT = 0x800;
constexpr ULONG GCO_H_CONTROLLER_PROPERTY = 0x1000;
constexpr ULONG GCO_H_GET_CRTC_WINDOW = 0x2000;
constexpr ULONG GCO_H_SET_CRTC_WINDOW = 0x4000;
constexpr ULONG GCO_H_OFFSET_CONTROL = 0x8000;
constexpr ULONG GCO_H_GET_TMDS_OPTION = 0x10000;
constexpr ULONG GCO_H_SET_TMDS_OPTION = 0x20000;
constexpr ULONG GCO_H_GET_TMDS_COHERENT = 0x40000;
constexpr ULONG GCO_H_SET_TMDS_COHERENT = 0x80000;
constexpr ULONG GCO_H_RESERVED456 = 0x100000;
constexpr ULONG GCO_H_CENTERED_TIMING = 0x200000;
constexpr ULONG GCO_H_PRIMARY_SURFACE = 0x400000;
constexpr ULONG GCO_H_RESERVED460 = 0x1000000;
constexpr ULONG GCO_H_RESERVED464 = 0x2000000;
constexpr ULONG GCO_H_RESERVED468 = 0x4000000;
constexpr ULONG GCO_H_SERVICE_REQUEST = 0x40000000;
constexpr ULONG GCO_H_SET_MODE_CMD_TABLE = 0x80000000;
// Capability word P.
constexpr ULONG GCO_P_CVT_TIMING = 0x4;
constexpr ULONG GCO_P_RESERVED452 = 0x8;
constexpr ULONG GCO_P_OVERLAY_FORMAT = 0x10;
constexpr ULONG GCO_P_OV_ALPHA_PER_PIX = 0x40;
constexpr ULONG GCO_P_BANDWIDTH_SLOTS = 0x80;
constexpr ULONG GCO_P_DISPLAYS_ON_OFF = 0x100;
constexpr ULONG GCO_P_GET_EXT_TMDS_OPTION = 0x200;
constexpr ULONG GCO_P_SET_EXT_TMDS_OPTION = 0x400;
constexpr ULONG GCO_P_GTF_TIMING = 0x800;
constexpr ULONG GCO_P_REPROGRAM_FIFO = 0x1000;

// ---- display object interface ----
struct GDO_INTERFACE {
  ULONG ulSize;  // GDO_INTERFACE_SIZE, written by the display layer
  PVOID pvOwner;
  PFN_DAL_OBJECT_SERVICE pfnService;
  ULONG ulVersion;
  ULONG ulDisplayType;
  ULONG ulActiveAtStart;
  ULONG ulDisplayFlags;  // display flags word (GDO_DISPLAY_FLAG_*: re-detect, exclusion mask meaningful, ...)
  ULONG ulExclusionMask;
  ULONG ulOptionCaps;    // option capability word (GDO_OPTCAP_*: options, device-data kind 5, custom modes)
  ULONG ulTvWord;
  ULONG ulCapsA;
  ULONG ulCapsB;
  ULONG ulDeviceWord;
  const char* pszName;
  ULONG ulPreferredRefresh;
  USHORT ausDongleAddresses[2];  // lowest, highest DDC address of a component-video adapter box
  ULONG ulDdcLine;

  void (*Blank)(PVOID Handle, ULONG Argument, ULONG Blank);
  void (*Release)(PVOID Handle);
  PFN_GDO_ENABLE Enable;
  PFN_GXO_GET_RANGE GetBrightnessRange;
  PFN_GXO_GET_RANGE GetAdjustment2Range;
  PFN_GXO_GET_RANGE GetSaturationRange;
  PFN_GXO_GET_RANGE GetContrastRange;
  PFN_GXO_GET_RANGE GetPositionRange;  // two records: first value, second value
  PFN_GXO_GET_RANGE GetSizeRange;      // two records
  PFN_GXO_GET_RANGE GetDotCrawlRange;
  PFN_GXO_GET_RANGE GetSvideoFilterRange;
  PFN_GXO_GET_RANGE GetCompositeFilterRange;
  PFN_GXO_GET_RANGE GetAdjustment11Range;
  PFN_GXO_RESERVED Reserved120;
  PFN_GXO_GET_RANGE GetLumaFlickerRange;
  PFN_GXO_GET_RANGE GetOverscanRange;
  PFN_GXO_RESERVED Reserved132;
  PFN_GXO_GET_RANGE GetCSyncRange;
  PFN_GXO_GET_RANGE GetHSyncRange;
  PFN_GXO_GET_RANGE GetVSyncRange;
  PFN_GXO_GET_RANGE GetTvStandards;
  PFN_GXO_GET_RANGE GetOutputFormatRange;
  BOOL (*ReadDdcBlock)(PVOID Handle, DAL_EDID* Edid);
  ULONG (*SetDisplayConnector)(PVOID Handle, ULONG OptionIndex);
  BOOL (*PreDDCQuery)(PVOID Handle);
  ULONG (*ReadLine)(PVOID Handle, ULONG Line);
  void (*WriteLine)(PVOID Handle, ULONG Value, ULONG Line);
  void (*PostDDCQuery)(PVOID Handle, BOOL ReadSucceeded);
  ULONG (*GetMonitorInfo)(PVOID Handle, DAL_INF_MONITOR* Monitor);  // nonzero: the system filled the record
  BOOL (*DetectDisplay)(PVOID Handle);
  BOOL (*IsModeSupported)(PVOID Handle, DAL_MODE* Mode, ULONG Controller);
  void (*PreModeChange)(PVOID Handle, DAL_MODE* Mode);
  void (*PostModeChange)(PVOID Handle, DAL_MODE* Mode);
  PFN_GXO_SET_VALUE SetBrightness;
  PFN_GXO_SET_VALUE SetAdjustment2;
  PFN_GXO_SET_VALUE SetSaturation;
  PFN_GXO_SET_VALUE SetContrast;
  void (*DisableOutput)(PVOID Handle, ULONG Controller);  // switches the output off
  void (*EnableOutput)(PVOID Handle, ULONG Controller);   // switches the output on
  void (*SetPosition)(PVOID Handle, LONG First, LONG Second);
  void (*SetSize)(PVOID Handle, LONG First, LONG Second);
  PFN_GXO_SET_VALUE SetDotCrawl;
  void (*SetDpmsState)(PVOID Handle, ULONG State);
  PFN_GXO_SET_VALUE SetSvideoFilter;
  PFN_GXO_SET_VALUE SetCompositeFilter;
  PFN_GXO_SET_VALUE SetAdjustment11;
  PFN_GXO_SET_VALUE SetLumaFlicker;
  PFN_GXO_RESERVED Reserved256;
  void (*SetMode)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, PFN_GXO_TIMING_CALLBACK Callback, PVOID Context);
  PFN_GXO_SET_VALUE SetOverscan;
  PFN_GXO_RESERVED Reserved268;
  PFN_GXO_RESERVED Reserved272;
  PFN_GXO_SET_VALUE SetCSync;
  PFN_GXO_SET_VALUE SetHSync;
  PFN_GXO_SET_VALUE SetVSync;
  ULONG (*SetTvStandard)(PVOID Handle, ULONG Standard);
  PFN_GXO_SET_VALUE SetOutputFormat;
  void (*InitializeDevice)(PVOID Handle, DAL_EDID* Edid);
  BOOL (*IsHotPluggable)(PVOID Handle);
  ULONG (*BeginAdjust)(PVOID Handle);
  ULONG (*CommitAdjust)(PVOID Handle);
  PFN_GXO_RESERVED Reserved312;
  // The payload is the request's bytes after its header; no object of this system reads it.
  ULONG (*GetEncoderInfo)(PVOID Handle, const void* Payload, GDO_ENCODER_INFO* Reply);
  PFN_GDO_ENABLE_SIBLING EnableSibling;
  PFN_GXO_GET_RANGE GetAdjustment23Range;
  PFN_GXO_SET_VALUE SetAdjustment23;
  PFN_GXO_GET_RANGE GetAdjustment22Range;
  PFN_GXO_SET_VALUE SetAdjustment22;
  PFN_GXO_GET_RANGE GetColorTemperatureRange;
  PFN_GXO_SET_VALUE SetColorTemperature;
  PFN_GXO_RESERVED Reserved348;
  BOOL (*GetRefreshRates)(PVOID Handle, DAL_REFRESH_RECORD* Record, ULONG Count);
  void (*SetRefreshRate)(PVOID Handle, ULONG Refresh);
  PFN_GXO_GET_RANGE GetFrameModulation;
  PFN_GXO_SET_VALUE SetFrameModulation;
  ULONG (*GetConnectorInfo)(PVOID Handle, GDO_CONNECTOR_INFO* Info);
  PFN_GXO_RESERVED Reserved372;
  ULONG (*DeviceData)(PVOID Handle, PVOID Buffer, ULONG Length, ULONG Item);
  void (*NotifyPowerState)(PVOID Handle, ULONG State);
  ULONG (*GetModeList)(PVOID Handle, DAL_MODE* Modes, ULONG Count);
  BOOL (*GetModeTiming)(PVOID Handle, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, ULONG Reserved1, ULONG Reserved2);
  BOOL (*IsModeSupportedEx)(PVOID Handle, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, ULONG Controller);
  void (*SetModeExtended)(PVOID Handle, DAL_MODE* Mode, ULONG Controller, PFN_GXO_TIMING_CALLBACK Callback,
                          PVOID Context, ULONG DisplayTypes);
  PFN_GXO_RESERVED Reserved400;
  PFN_GXO_RESERVED Reserved404;
  BOOL (*SetDisplayOption)(PVOID Handle, ULONG Option, ULONG Value, PVOID Pointer);
  BOOL (*IsCustomModeValid)(PVOID Handle, const GDO_CUSTOM_MODE_RECORD* Record);
  ULONG (*GetPanelState)(PVOID Handle);
  ULONG (*Reserved420)(PVOID Handle, ULONG Controller, DAL_TIMING_OPTIONS* Options, ULONG Reserved);
  ULONG (*SetTimingAdjustment)(PVOID Handle, ULONG ProgrammingWord, PULONG SourceSize, PULONG SecondSize, ULONG State);
  ULONG (*Reserved428)(PVOID Handle, ULONG Controller, PVOID ProgrammingBlock, ULONG FlagOrLevel);
  void (*Reserved432)(PVOID Handle, const DAL_COMBINED_GEOMETRY* Geometry);
  void (*GetPanelId)(PVOID Handle, PUCHAR EdidBytes);
  ULONG (*GetOutputStatus)(PVOID Handle, PULONG Status, PULONG Controller);
};
constexpr ULONG GDO_INTERFACE_SIZE = sizeof(GDO_INTERFACE);
constexpr unsigned GDO_INTERFACE_SLOTS = 94;
static_assert(offsetof(GDO_INTERFACE, ulSize) == 0);
static_assert((sizeof(GDO_INTERFACE) - offsetof(GDO_INTERFACE, Blank)) / sizeof(void*) == GDO_INTERFACE_SLOTS);
static_assert(offsetof(GDO_INTERFACE, Reserved120) - offsetof(GDO_INTERFACE, Blank) == 13 * sizeof(void*));
static_assert(offsetof(GDO_INTERFACE, DisableOutput) - offsetof(GDO_INTERFACE, Blank) == 37 * sizeof(void*));
static_assert(offsetof(GDO_INTERFACE, GetOutputStatus) - offsetof(GDO_INTERFACE, Blank) == 93 * sizeof(void*));
constexpr ULONG GDO_INTERFACE_VERSION = 0x00970200;

// Display type bits.
constexpr ULONG GDO_DISPLAY_CRT = 0x1;
constexpr ULONG GDO_DISPLAY_LCD = 0x2;
constexpr ULONG GDO_DISPLAY_TV = 0x4;
constexpr ULONG GDO_DISPLAY_DFP = 0x8;
constexpr ULONG GDO_DISPLAY_CRT2 = 0x10;
constexpr ULONG GDO_DISPLAY_DFPX = 0x20;
constexpr ULONG GDO_DISPLAY_CV = 0x40;
// Capability word A bits beyond the adjustment kinds (bits 0-24).
constexpr ULONG GDO_A_BLANK = 0x4000000;
constexpr ULONG GDO_A_READ_DDC_BLOCK = 0x8000000;
constexpr ULONG GDO_A_MODE_CHANGE_NOTICES = 0x20000000;
constexpr ULONG GDO_A_DPMS = 0x40000000;
// Capability word B.
constexpr ULONG GDO_B_BEGIN_ADJUST = 0x1;
constexpr ULONG GDO_B_COMMIT_ADJUST = 0x2;
constexpr ULONG GDO_B_ENCODER_INFO = 0x8;
constexpr ULONG GDO_B_DISPLAY_CONNECTOR = 0x10;
constexpr ULONG GDO_B_PRE_DDC = 0x20;
constexpr ULONG GDO_B_READ_LINE = 0x40;
constexpr ULONG GDO_B_WRITE_LINE = 0x80;
constexpr ULONG GDO_B_POST_DDC = 0x100;
constexpr ULONG GDO_B_SIBLING = 0x200;
constexpr ULONG GDO_B_GET_REFRESH_RATES = 0x400;
constexpr ULONG GDO_B_SET_REFRESH_RATE = 0x800;
constexpr ULONG GDO_B_HOT_PLUGGABLE = 0x1000;
constexpr ULONG GDO_B_INITIALIZE_DEVICE = 0x2000;
constexpr ULONG GDO_B_CONNECTOR_INFO = 0x8000;
constexpr ULONG GDO_B_DEVICE_DATA = 0x20000;
constexpr ULONG GDO_B_NOTIFY_POWER_STATE = 0x40000;
constexpr ULONG GDO_B_MODE_LIST = 0x80000;
constexpr ULONG GDO_B_MODE_TIMING = 0x100000;
constexpr ULONG GDO_B_MODE_SUPPORTED_EX = 0x200000;
constexpr ULONG GDO_B_SET_MODE_EXTENDED = 0x400000;
constexpr ULONG GDO_B_MONITOR_INFO = 0x1000000;
constexpr ULONG GDO_B_DISPLAY_OPTION = 0x2000000;
constexpr ULONG GDO_B_TIMING_ADJUSTMENT = 0x4000000;
constexpr ULONG GDO_B_GEOMETRY = 0x8000000;
constexpr ULONG GDO_B_PANEL_ID = 0x10000000;
constexpr ULONG GDO_B_OUTPUT_STATUS = 0x20000000;
constexpr ULONG GDO_B_CUSTOM_MODE = 0x40000000;

// ---- I2C engine interface ----
struct I2C_ENGINE_INTERFACE {
  ULONG ulSize;  // in: private area offered; out: I2C_ENGINE_INTERFACE_SIZE
  ULONG ulReserved;
  PFN_I2C_ENABLE Enable;
  void (*Release)(PVOID PrivateArea);
  ULONG (*EnumEngine)(PVOID PrivateArea, ULONG Engine, PULONG Four);  // {kind, flags, line mask, largest packet}
  ULONG (*EnumLine)(PVOID PrivateArea, ULONG Line, PULONG Three);     // {line id, 0, line flags}
  ULONG (*StartTransaction)(PVOID PrivateArea, ULONG Engine, ULONG Line);
  void (*SetSpeed)(PVOID PrivateArea, ULONG Engine, ULONG Line, ULONG KiloHertz, ULONG SlaveExtraTime,
                   ULONG ReferenceClock);
  ULONG (*ResetEngine)(PVOID PrivateArea, ULONG Engine, ULONG Line);
  ULONG (*StopTransaction)(PVOID PrivateArea, ULONG Engine, ULONG Line);
  ULONG (*GetStatus)(PVOID PrivateArea, ULONG Engine, ULONG Line);
  ULONG (*Transfer)(PVOID PrivateArea, ULONG Engine, ULONG Line, ULONG Phase, ULONG Address, PUCHAR Data,
                    ULONG Count, ULONG Start, ULONG Stop, ULONG Flags);
  ULONG (*ReadData)(PVOID PrivateArea, ULONG Engine, ULONG Line, ULONG Address, PUCHAR Buffer, ULONG Count);
  ULONG (*GetTime)(PVOID PrivateArea);                   // announced by ulFlags bit 0
  ULONG (*GetElapsedTime)(PVOID PrivateArea, ULONG Since);  // announced by ulFlags bit 0
  ULONG ulFlags;
};
constexpr ULONG I2C_ENGINE_INTERFACE_SIZE = sizeof(I2C_ENGINE_INTERFACE);
static_assert(offsetof(I2C_ENGINE_INTERFACE, ulSize) == 0 && offsetof(I2C_ENGINE_INTERFACE, ulReserved) == 4);
constexpr ULONG I2C_ENGINE_FLAG_CLOCK = 0x1;
// Results of GetStatus.
constexpr ULONG I2C_ENGINE_STATUS_DONE = 0;
constexpr ULONG I2C_ENGINE_STATUS_BUSY = 7;
constexpr ULONG I2C_ENGINE_STATUS_TIMEOUT = 8;
constexpr ULONG I2C_ENGINE_STATUS_ERROR = 9;
constexpr ULONG I2C_ENGINE_STATUS_FAILED = 10;

// Compare two bandwidths: TRUE when a is not smaller than b.
BOOL bGCOCompareBandwidth(GCO_FIXED a, GCO_FIXED b);

// Enable entries of the objects (the controller-entry and display-entry tables list them).
BOOL bGCOEnable(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo, GCO_INTERFACE* Interface);
BOOL bCRTEnable(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo, GDO_INTERFACE* Interface);
BOOL bLCDEnable(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo, GDO_INTERFACE* Interface);
BOOL bTVEnable(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo, GDO_INTERFACE* Interface);
BOOL bDFPEnable(PVOID MiniportContext, PVOID PrivateBlock, const MP_ADAPTER_INFO* AdapterInfo, GDO_INTERFACE* Interface);

// ---- miniport services the libraries call (handle = address of the extension's self pointer) ----
// A null handle or a null pointer argument makes each return 0 / FALSE / null without effect.
const PFN_GCO_ENABLE* pMPGetControllerEnableList(PVOID Handle, PULONG Count);
const PFN_GDO_ENABLE* pMPGetDisplayEnableList(PVOID Handle, PULONG Count);
void vMPGetAdapterInfo(PVOID Handle, MP_ADAPTER_INFO* Info);
PVOID pMPFindVgaScratch(PVOID Handle, ULONG Length, PUSHORT Segment);
ULONG ulMPGetAdapterString(PVOID Handle, PUCHAR Block256);
ULONG ulMPGetDefaultIdString(PVOID Handle, PUCHAR Block256);
BOOL bMPNotifyDetection(PVOID Handle, PVOID Display, ULONG Result);
ULONG ulMPDisplayObjectRequest(PVOID Handle, ULONG_PTR Value);  // the value: the caller's record's address
BOOL bMPCallVideoBios(PVOID Handle, PVIDEO_X86_BIOS_ARGUMENTS Arguments);
void vMPAndRegister(PVOID Handle, ULONG Register, ULONG Mask);
void vMPOrRegister(PVOID Handle, ULONG Register, ULONG Mask);
BOOL bMPReadRegistryValue(PVOID Handle, PCSTR ValueName, PVOID Buffer, PULONG Length);
BOOL bMPWriteRegistryValue(PVOID Handle, PCSTR ValueName, PVOID Data, ULONG Length);
void vMPNotifyDisplayEvent(PVOID Handle, const DAL_EVENT_RECORD* Event);
BOOL bMPPostMessage(PVOID Handle, ULONG DisplayIndex, ULONG Code, ULONG Length, PVOID Payload);
ULONG ulMPUpdateBar0High(PVOID Handle, ULONG Flag, PULONG Value);
// ROM command tables through the ASIC initialization library: the revision of a command table (its
// format revision, bits 0-15 of the library's word), and a run of one with its parameter block (0 done,
// 257 bad argument, 256 and 258 the library's errors 110 and 111, 1 any other failure).
BOOL bMPGetRomTableRevision(PVOID Handle, ULONG TableIndex, PUSHORT Revision);
ULONG ulMPExecuteRomTable(PVOID Handle, PVOID Parameters, ULONG TableIndex);
// The library's engine-idle wait (its result).
ULONG ulMPWaitForEngineIdle(PVOID Handle);
// Runs Routine(Context) serialized with the adapter's interrupt, at priority 1 (low), 2 (medium) or 3
// (high); FALSE without a call for another priority or a null handle or routine.
BOOLEAN bMPSynchronizeExecution(PVOID Handle, PMINIPORT_SYNCHRONIZE_ROUTINE Routine, PVOID Context, ULONG Priority);
void vMPStallMicroseconds(PVOID Handle, ULONG Microseconds);

constexpr unsigned MP_STRING_BLOCK_BYTES = 256;
constexpr unsigned MP_DISPLAY_ENTRIES = 7;

}  // extern "C"
