// The display layer's state: the instance the miniport hands over, its view, controller and display
// records, the rule words, and the routines the layer's files share.
#pragma once

#include <cstddef>

#include "inc/dal.h"
#include "inc/mp_libraries.h"
#include "win/types.h"

extern "C" {

constexpr ULONG DAL_NO_DISPLAY = DAL_MAX_DISPLAYS;  // "none" answer of the display lookups
constexpr LONG DAL_NO_CONTROLLER = -1;

// Display type bits and classes.
constexpr ULONG DAL_DISPLAY_CRT = 0x1;
constexpr ULONG DAL_DISPLAY_LCD = 0x2;
constexpr ULONG DAL_DISPLAY_TV = 0x4;
constexpr ULONG DAL_DISPLAY_DFP = 0x8;
constexpr ULONG DAL_DISPLAY_CRT2NDDAC = 0x10;
constexpr ULONG DAL_DISPLAY_DFPEXTTMDS = 0x20;
constexpr ULONG DAL_DISPLAY_CV = 0x40;
constexpr ULONG DAL_DISPLAY_TYPES = 0x7F;
constexpr ULONG DAL_DISPLAY_CRT_CLASS = 0x11;
constexpr ULONG DAL_DISPLAY_PANEL_CLASS = 0x2A;

// ---- rule words ----
// A rule is one bit of one of the five rule words.
struct DAL_RULE {
  ULONG ulWord;
  ULONG ulMask;
};
constexpr ULONG DAL_RULE_WORDS = 5;
constexpr ULONG DAL_RULE_ROWS = 144;

constexpr DAL_RULE DALRULE_SELECTION_SCHEME{0, 0x4};
constexpr DAL_RULE DALRULE_RESTRICT8BPPON2NDDRV{0, 0x80};
constexpr DAL_RULE DALRULE_DISABLEHTIME{0, 0x100};
constexpr DAL_RULE DALRULE_DISABLEBANDWIDTH{0, 0x200};
constexpr DAL_RULE DALRULE_NOCRTANDLCDONSAMECONTROLLER{0, 0x20000};
constexpr DAL_RULE DALRULE_READDETAILEDTIMINGPERMODE{0, 0x1000000};
constexpr DAL_RULE DALRULE_DISABLESIZEADJUSTMENT{1, 0x10};
constexpr DAL_RULE DALRULE_DISABLEPOSITIONADJUSTMENT{1, 0x20};
constexpr DAL_RULE DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP{1, 0x8000};
constexpr DAL_RULE DALRULE_DONOTLOWERVIEW{1, 0x40000};
constexpr DAL_RULE DALRULE_SETDEFAULTMODETO32BPP{1, 0x200000};
constexpr DAL_RULE DALRULE_EnableLog{1, 0x8000000};
constexpr DAL_RULE DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED{1, 0x40000000};
constexpr DAL_RULE DALRULE_DONOTPERFORMDISPLAYDETECTION{2, 0x1};
constexpr DAL_RULE DALRULE_BOOTUPWITHLCDALWAYSONCRTC1{2, 0x2};
constexpr DAL_RULE DALRULE_ForceLCDOnPrimaryInExtDesktop{2, 0x80};
constexpr DAL_RULE DALRULE_RESTRICT2ACTIVEDISPLAYS{2, 0x20000};
constexpr DAL_RULE DALRULE_GETEXPANSIONMODEFROMBIOS{3, 0x40000};
constexpr DAL_RULE DALRULE_OTHEREXPANSIONMODEDEFAULT{3, 0x80000};
constexpr DAL_RULE DALRULE_SETDEFAULTMODETO800x600{3, 0x800000};
constexpr DAL_RULE DALRULE_DONOTPRESERVEDISPLAYSINEXTDESKTOP{3, 0x80000000};
constexpr DAL_RULE DALRULE_UNRESTRICTSXGAPCRTONOWNCRTC{4, 0x20};
constexpr DAL_RULE DALRULE_READFIRSTEEDIDBLOCK{4, 0x200};
constexpr DAL_RULE DALRULE_DYNAMICMODESUPPORT{4, 0x1000};
constexpr DAL_RULE DALRULE_OEMBOOTDEVICEMAPPING{4, 0x8000};
constexpr DAL_RULE DALRULE_ALLOWMONITORRANGELIMITMODES{4, 0x100000};
// Rules of the mode table, its sources and the per-display values.
constexpr DAL_RULE DALRULE_DISABLECRTPOSADJUSTIFTVACTIVE{1, 0x40};
constexpr DAL_RULE DALRULE_GETDEFAULTTVFORMATATBOOT{1, 0x80};
constexpr DAL_RULE DALRULE_ADDNATIVEMODESTOMODETABLE{1, 0x100};
constexpr DAL_RULE DALRULE_REGISTRYACCESS{2, 0x80000};
constexpr DAL_RULE DALRULE_DISABLEPSEUDOLARGEDESKTOP{2, 0x200000};
constexpr DAL_RULE DALRULE_ENABLEDRIVERMODEPRUNNING{2, 0x1000000};
constexpr DAL_RULE DALRULE_RESTRICTALL8BPPMODES{2, 0x10000000};
constexpr DAL_RULE DALRULE_LARGEPANELSUPPORT{3, 0x20000};
constexpr DAL_RULE DALRULE_WADSUPPORT{3, 0x2000000};
constexpr DAL_RULE DALRULE_APPLYPREVIOUSREFRESHRATE{4, 0x1};
constexpr DAL_RULE DALRULE_DELETEDYNAMICMODES{4, 0x2000};
constexpr DAL_RULE DALRULE_USERESTRICTEDNATIVETIMING{4, 0x10000};
constexpr DAL_RULE DALRULE_AUTOGENERATELARGEDESKTOPMODES{4, 0x80000};
constexpr DAL_RULE DALRULE_RESTRICTDTMODESWITHMINMAXBCD{4, 0x800000};
constexpr DAL_RULE DALRULE_ALTERNATIVECVTVDETECTION{4, 0x1000000};

// Rules of identification, mode support, the mode search and detection.
constexpr DAL_RULE DALRULE_RESTRICTUNKNOWNMONITOR{0, 0x10};
constexpr DAL_RULE DALRULE_DDCOVERRIDESPNP{0, 0x20};
constexpr DAL_RULE DALRULE_RESTRICTNONDDCCRTTO640x480{0, 0x1000};
constexpr DAL_RULE DALRULE_ALLOWLOWRESAT60FORDDCCRT{0, 0x2000};
constexpr DAL_RULE DALRULE_RESTRICTDISPLAYSBASEDONPANELRES{0, 0x200000};
constexpr DAL_RULE DALRULE_DONTSHAREMODETABLE{0, 0x400000};
constexpr DAL_RULE DALRULE_DISABLEMONITORRANGELIMIT{0, 0x4000000};
constexpr DAL_RULE DALRULE_RESEXACTMATCHINEDID{0, 0x20000000};
constexpr DAL_RULE DALRULE_CRTSUPPORTSALLMODES{1, 0x1};
constexpr DAL_RULE DALRULE_DFPSUPPORTSALLMODES{1, 0x2};
constexpr DAL_RULE DALRULE_LCDSUPPORTSALLMODES{1, 0x4};
constexpr DAL_RULE DALRULE_DDC1SUPPORT{1, 0x400};
constexpr DAL_RULE DALRULE_ENABLEDALRESUMESUPPORT{1, 0x800};
constexpr DAL_RULE DALRULE_ENABLEDDC2CWRITEI2CLINE{1, 0x1000};
constexpr DAL_RULE DALRULE_DISPLAYLIMITSOSMONITORINFO{1, 0x2000};
constexpr DAL_RULE DALRULE_ALLOWNONDDCCRTALLMODESUPTO1600x1200{1, 0x10000};
constexpr DAL_RULE DALRULE_ANALOGDDCDISPLAYSUPPORTALLREFRESHRATE{1, 0x400000};
constexpr DAL_RULE DALRULE_GetLCDFakeEDID{1, 0x1000000};
constexpr DAL_RULE DALRULE_GetTVFakeEDID{1, 0x2000000};
constexpr DAL_RULE DALRULE_ENABLEDALFSDOSTOWINDOWSSELECTION{1, 0x20000000};
constexpr DAL_RULE DALRULE_NOEDIDTOOS{2, 0x8};
constexpr DAL_RULE DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL{2, 0x10};
constexpr DAL_RULE DALRULE_DONOTUSEEDIDMAXPIXCLK{2, 0x20};
constexpr DAL_RULE DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO{2, 0x400};
constexpr DAL_RULE DALRULE_DFPRESTRICTNONSTANDARDMODE{2, 0x1000};
constexpr DAL_RULE DALRULE_USEFSDOSDISPLAYSELECTION{2, 0x8000};
constexpr DAL_RULE DALRULE_RESTRICTCRTANALOGDETECTIONONEDIDMISMATCH{2, 0x10000};
constexpr DAL_RULE DALRULE_GetCvFakeEDID{2, 0x2000000};
constexpr DAL_RULE DALRULE_RESTRICTVESAMODEWHENNOEDIDSUPPORT{2, 0x4000000};
constexpr DAL_RULE DALRULE_LIMITTMDSMODES{3, 0x4};
constexpr DAL_RULE DALRULE_ALLOWINFPANELVENDORID{3, 0x800};
constexpr DAL_RULE DALRULE_USERDEVICEPROFILEUPDATE{3, 0x1000};
constexpr DAL_RULE DALRULE_OVERWRITEPANELVENDORID{3, 0x8000};
constexpr DAL_RULE DALRULE_NOTIFYDEVICECHANGE{3, 0x100000};
constexpr DAL_RULE DALRULE_ALLOWNONDDCCRTALLMODESUPTO1024x768{3, 0x400000};
constexpr DAL_RULE DALRULE_ALLOWFINDMODEGOINGBACKWARD{3, 0x8000000};
constexpr DAL_RULE DALRULE_FORCEMISLABELEDEDIDTO11{4, 0x100};
constexpr DAL_RULE DALRULE_DONTVALIDATEEDIDWHENFINDINGADDR{4, 0x800};
constexpr DAL_RULE DALRULE_ALLOWMONITORRANGELIMITMODESCRT{4, 0x200000};
constexpr DAL_RULE DALRULE_FORCEMODES{4, 0x400000};

// Rules of display selection, the mode set and the view mode list.
constexpr DAL_RULE DALRULE_DISPLAYSRESTRICTMODES{0, 0x8};
constexpr DAL_RULE DALRULE_NOFORCEBOOT{0, 0x40};
constexpr DAL_RULE DALRULE_USELASTSELECTEDSCHEME{0, 0x400};
constexpr DAL_RULE DALRULE_DEFAULTSONPRIMARYONLY{0, 0x800};
constexpr DAL_RULE DALRULE_USEENABLEDATBOOTSCHEME{0, 0x4000};
constexpr DAL_RULE DALRULE_GETVGAEXPANSIONATBOOT{0, 0x8000};
constexpr DAL_RULE DALRULE_SETCRTOVERLCDASDEFAULT{0, 0x10000};
constexpr DAL_RULE DALRULE_USECMOSDISPLAYSETTINGS{0, 0x80000};
constexpr DAL_RULE DALRULE_NOTVANDCRTONSAMECONTROLLER{0, 0x100000};
constexpr DAL_RULE DALRULE_MOBILEFEATURES{0, 0x800000};
constexpr DAL_RULE DALRULE_SETLCDASDEFAULTDEVICE{0, 0x2000000};
constexpr DAL_RULE DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY{0, 0x8000000};
constexpr DAL_RULE DALRULE_DISABLEDYNAMICOBJECTMAPUPDATE{0, 0x10000000};
constexpr DAL_RULE DALRULE_ONEDISPLAYBOOTDEFAULT{0, 0x80000000};
constexpr DAL_RULE DALRULE_DISPLAYSRESTRICTMODESLOWEST{1, 0x4000};
constexpr DAL_RULE DALRULE_NOCVANDTVACTIVESIMULTANEOUSLY{1, 0x4000000};
constexpr DAL_RULE DALRULE_NOCRTTVANDDVIACTIVESIMULTANEOUSLY{1, 0x10000000};
constexpr DAL_RULE DALRULE_DONOTREPORTCUSTOMREFRESHRATE{2, 0x40};
constexpr DAL_RULE DALRULE_BANDWIDTHMODEENUM{2, 0x100};
constexpr DAL_RULE DALRULE_ENUMDISPLAYSRESTRICTMODES{2, 0x200};
constexpr DAL_RULE DALRULE_SETCVASDEFAULTDEVICE{2, 0x2000};
constexpr DAL_RULE DALRULE_LCDSHOWRESOLUTIONCHANGEMESSAGE{2, 0x4000};
constexpr DAL_RULE DALRULE_NOCRTANDDFPONSAMECONTROLLER{2, 0x40000};
constexpr DAL_RULE DALRULE_DFPSHOWRESOLUTIONCHANGEMESSAGE{2, 0x400000};
constexpr DAL_RULE DALRULE_SENDCONTROLLERCONFIGCHANGEMESSAGE{2, 0x20000000};
constexpr DAL_RULE DALRULE_DYNAMICFIXEDDISPLAYMODEREPORTING{2, 0x80000000};
constexpr DAL_RULE DALRULE_SETEXTTMDSONPRIMARYCONTROLLER{3, 0x1};
constexpr DAL_RULE DALRULE_ADAPTERBANDWIDTHMODEENUM{3, 0x2};
constexpr DAL_RULE DALRULE_RESTRICT640x480MODE{3, 0x8};
constexpr DAL_RULE DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY{3, 0x2000};
constexpr DAL_RULE DALRULE_SHAREDDACDETECTIONWA{3, 0x200000};
constexpr DAL_RULE DALRULE_DONOTTURNONTVBYDEFAULT{3, 0x1000000};
constexpr DAL_RULE DALRULE_RESTRICTLARGEDESKTOPMODESLOWESTDEV{3, 0x4000000};
constexpr DAL_RULE DALRULE_DISABLEQUELLARMESSAGES{3, 0x40000000};
constexpr DAL_RULE DALRULE_ENABLESHOWACSLIDER{3, 0x20};
constexpr DAL_RULE DALRULE_ENABLESHOWDCSLIDER{3, 0x40};
constexpr DAL_RULE DALRULE_ENABLESHOWDCLOWSLIDER{3, 0x80};
constexpr DAL_RULE DALRULE_SETCRTANDDFPTYPESONPRIMARYCONTROLLER{4, 0x40};
constexpr DAL_RULE DALRULE_LCDENABLEDONPRIMARYCONTROLLER{4, 0x80};
constexpr DAL_RULE DALRULE_LCDONPRIMARYCONTROLLERONLY{4, 0x4000};
constexpr DAL_RULE DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY{4, 0x40000};

// The clock-reference record handed to the I2C layer with the engine slot.
using PFN_DAL_CLOCK_INFO = ULONG (*)(PVOID Instance, GCO_CLOCK_INFO* Record);
struct DAL_CLOCK_REFERENCE {
  PVOID pvInstance;
  ULONG ulFlags;  // bit 0 set
  PFN_DAL_CLOCK_INFO pfnClockInfo;
};

// ---- records kept in the instance ----
// The registry form of a mode: four big-endian BCD numbers of four digits.
struct DAL_BCD_MODE {
  UCHAR aucWidth[2];
  UCHAR aucHeight[2];
  UCHAR aucBitsPerPixel[2];
  UCHAR aucRefresh[2];
};
static_assert(sizeof(DAL_BCD_MODE) == 8);

// One adapter option (reduced blanking, coherent mode, controller synchronization).
struct DAL_ADAPTER_OPTION {
  ULONG ulFlags;  // DAL_OPTION_*
  ULONG ulId;     // 1-4
  ULONG ulMask;   // 1, 2, 4, 8
  ULONG ulCurrent;
  ULONG ulMinimum;  // controller synchronization: the current selection
  ULONG ulMaximum;
  ULONG ulStep;
  ULONG ulApply;
  ULONG ulSelector;
  PCSTR pszName;
  PVOID pfnQuery;
  PVOID pfnSet;
  PVOID pfnThird;
};
constexpr ULONG DAL_ADAPTER_OPTIONS = 4;
constexpr ULONG DAL_OPTION_PRESENT = 0x1;
constexpr ULONG DAL_OPTION_DEFAULT = 0x2;  // value not from the registry (selection option: set from it)
constexpr ULONG DAL_OPTION_TO_SAVE = 0x80;  // a caller set the value: the pending-setting service writes it
constexpr ULONG DAL_OPTION_APPLY_AT_INIT = 0x8;
constexpr ULONG DAL_OPTION_REGISTRY_AT_INIT = 0x20;
constexpr ULONG DAL_OPTION_SELECTION = 0x40;
constexpr ULONG DAL_OPTION_KIND_BLANKING = 0x0D;
constexpr ULONG DAL_OPTION_KIND_COHERENT = 0x09;
constexpr ULONG DAL_OPTION_KIND_SYNC = 0x79;

// A detailed-timing override: the parsed registry record and the mode it replaces.
struct DAL_TIMING_OVERRIDE {
  UCHAR ucFlags;    // 0x2 CRT, 0x8 flat panel
  UCHAR ucDisplay;  // the display whose value it holds: two displays of one kind keep values of their own
  USHORT usWidth;
  USHORT usHeight;
  USHORT usRefresh;
  USHORT ausTiming[16];  // header word, then the fifteen fields
};
constexpr ULONG DAL_TIMING_OVERRIDES = 16;
constexpr UCHAR DAL_OVERRIDE_CRT = 0x2;
constexpr UCHAR DAL_OVERRIDE_PANEL = 0x8;

// The power-state feature as far as a view's disable re-applies it.
struct DAL_POWER_FEATURE {
  ULONG ulVersion;
  ULONG ulStateCount;  // 0: the feature is absent
  ULONG ulCurrentState;
  ULONG ulCurrentIndex;  // the current event row, by its number (1 AC, 2 battery, ...)
  ULONG ulRequestedState;
  ULONG ulForcedState;
  ULONG ulOptions;
  ULONG ulPowerFlags;
  // The five event rows, each packed into a word (dal_power.h): threshold, two states, allowed states.
  // The state table stays with the controller object, which hands it out on every query.
  ULONG aulEvents[5];
};


// An event row packed into its word: threshold, the two states and the allowed states, a byte each.
constexpr ULONG DAL_POWER_ROW_FIELD_MASK = 0xFF;
constexpr ULONG DAL_POWER_ROW_STATE_SHIFT = 8;
constexpr ULONG DAL_POWER_ROW_STATE2_SHIFT = 16;
constexpr ULONG DAL_POWER_ROW_ALLOWED_SHIFT = 24;
// The state an event row holds. Rows go by number, as the requests and the event records name them (1 AC,
// 2 battery, 3 low battery, 4 and 5), and the current event row is such a number; any other names row 1.
inline ULONG ulDALEventRowState(const DAL_POWER_FEATURE* pf, ULONG number) {
  const ULONG row = number >= 1 && number <= 5 ? number - 1 : 0;
  return (pf->aulEvents[row] >> DAL_POWER_ROW_STATE_SHIFT) & DAL_POWER_ROW_FIELD_MASK;
}
// The record that applies the current power state again: the feature's current state below version 3,
// else the current event row's state.
inline DAL_POWER_STATE_RECORD DALCurrentPowerRecord(const DAL_POWER_FEATURE* pf) {
  return DAL_POWER_STATE_RECORD{sizeof(DAL_POWER_STATE_RECORD),
                                pf->ulVersion < 3 ? pf->ulCurrentState : ulDALEventRowState(pf, pf->ulCurrentIndex),
                                0, pf->ulCurrentIndex, {}};
}

// A registry mode list as kept in memory: up to 60 entries of four u16 (0 = any).
struct DAL_LIST_MODE {
  USHORT usWidth;
  USHORT usHeight;
  USHORT usBitsPerPixel;
  USHORT usRefresh;
};
static_assert(sizeof(DAL_LIST_MODE) == 8);
constexpr ULONG DAL_MODE_LIST_ENTRIES = 60;
struct DAL_MODE_LIST {
  ULONG ulCapacity;
  ULONG ulCount;
  DAL_LIST_MODE aModes[DAL_MODE_LIST_ENTRIES];
};

// A display-derived mode and who uses it; deleted from the table once nobody does.
struct DAL_DYNAMIC_MODE {
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulRefresh;
  ULONG ulHolders;  // DAL_DYNAMIC_HELD_*
  ULONG ulViewMask;
  ULONG ulControllerMask;
  ULONG ulDisplayMask;
};
static_assert(sizeof(DAL_DYNAMIC_MODE) == 28);
constexpr ULONG DAL_DYNAMIC_MODES = 20;
constexpr ULONG DAL_DYNAMIC_HELD_BY_VIEWS = 0x1;
constexpr ULONG DAL_DYNAMIC_HELD_BY_CONTROLLERS = 0x2;
constexpr ULONG DAL_DYNAMIC_HELD_BY_DISPLAYS = 0x4;

// Options read once at initialization.
struct DAL_OPTIONS {
  ULONG ulOptimumRefresh;      // Hz
  ULONG ulScreenWidth;         // default physical size, mm
  ULONG ulScreenHeight;
  ULONG ulDdcWriteRetries;
  ULONG ulSecondViewMinMode;   // 1 while a second-view minimum mode is stored
};

// One entry of a display's custom-mode list (five u16, as stored in the registry).
struct DAL_CUSTOM_MODE {
  USHORT usWidth;
  USHORT usHeight;
  USHORT usA;
  USHORT usB;
  USHORT usRefresh;
};
static_assert(sizeof(DAL_CUSTOM_MODE) == 10);
constexpr ULONG DAL_CUSTOM_MODES = 10;


// ---- identification records ----
// The EDID cache of a display (268 bytes).
struct DAL_EDID {
  ULONG ulLength;   // bytes held: 128, 256, 0 none (256, the capacity, before a read)
  ULONG ulVersion;  // major << 8 | minor
  ULONG ulFlags;    // DAL_EDID_FIRST_EXTENSION
  UCHAR aucData[256];
};
static_assert(sizeof(DAL_EDID) == 268);
constexpr ULONG DAL_EDID_CAPACITY = 256;
constexpr ULONG DAL_EDID_FIRST_EXTENSION = 0x1;  // bytes 128-255 hold the first extension block

// The monitor description parsed from an EDID (101 bytes, the core of the monitor-information reply).
#pragma pack(push, 1)
struct DAL_MONITOR_INFO {
  char szName[20];
  ULONG ulFlags;  // DAL_MONITOR_*
  ULONG ulManufacturerId;
  ULONG ulProductCode;
  ULONG ulEdidVersion;
  ULONG ulMaxImageWidth;  // mm
  ULONG ulMaxImageHeight;
  ULONG ulReserved44;
  ULONG ulLargestWidth;  // largest mode the display accepted
  ULONG ulLargestHeight;
  ULONG ulLargestRefresh;
  ULONG ulMinVRate;  // Hz
  ULONG ulMaxVRate;
  ULONG ulMinHRate;  // kHz
  ULONG ulMaxHRate;
  ULONG ulMaxPixelClock;  // 10 kHz units, 0 when not given
  DAL_MODE PreferredMode;
  UCHAR ucExtensions;
};
#pragma pack(pop)
static_assert(sizeof(DAL_MONITOR_INFO) == 101);
static_assert(offsetof(DAL_MONITOR_INFO, ulFlags) == 20 && offsetof(DAL_MONITOR_INFO, ulLargestWidth) == 48 &&
              offsetof(DAL_MONITOR_INFO, ulMinVRate) == 60 && offsetof(DAL_MONITOR_INFO, ulMaxPixelClock) == 76 &&
              offsetof(DAL_MONITOR_INFO, PreferredMode) == 80 && offsetof(DAL_MONITOR_INFO, ucExtensions) == 100);
constexpr ULONG DAL_MONITOR_RANGE_LIMITS = 0x1;
constexpr ULONG DAL_MONITOR_NO_DETAILED = 0x2;
constexpr ULONG DAL_MONITOR_LARGE_PANEL = 0x4;
constexpr ULONG DAL_MONITOR_PIXEL_CLOCK_FREE = 0x8;
constexpr ULONG DAL_MONITOR_NO_IMAGE_SIZE = 0x10;
constexpr ULONG DAL_MONITOR_EXTENSIONS = 0x20;
constexpr ULONG DAL_MONITOR_DIGITAL = 0x40;
constexpr ULONG DAL_MONITOR_SPECIFIC = 0x80;

// Monitor information from the operating system or the registry (776 bytes). The tail holds the EDID
// the operating system supplied with its record (compared with the display's own).
struct DAL_INF_MODE {
  ULONG ulFlags;  // bit 0: the refresh must match exactly; clear: the highest allowed
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulRefresh;
};
constexpr ULONG DAL_INF_MODES = 30;
struct DAL_INF_MONITOR {
  ULONG ulMaxWidth;
  ULONG ulMaxHeight;
  ULONG ulMaxRefresh;
  ULONG ulMinHRate;  // kHz
  ULONG ulMaxHRate;
  ULONG ulRequired;
  ULONG ulFlags;  // DAL_INF_*
  DAL_INF_MODE aModes[DAL_INF_MODES];
  DAL_EDID Edid;
};
static_assert(sizeof(DAL_INF_MONITOR) == 776 && offsetof(DAL_INF_MONITOR, aModes) == 28 &&
              offsetof(DAL_INF_MONITOR, Edid) == 508);
constexpr ULONG DAL_INF_LISTED_ONLY = 0x1;
constexpr ULONG DAL_INF_OVERRIDES_LIMIT = 0x80000000;  // registry record: the display may use the OS record

constexpr ULONG DAL_GAMMA_ENTRIES = 256;
constexpr ULONG DAL_STAGED_BYTES = 3;
constexpr ULONG DAL_OBJECT_MAP_ENTRY_BYTES = 6;
// One assignment: per view its controller mask and the display masks of controllers 0 and 1.
using DAL_OBJECT_MAP_ENTRY = UCHAR[DAL_OBJECT_MAP_ENTRY_BYTES];
constexpr ULONG DAL_OBJECT_MAP_ENTRIES = 128;

// Default-mode states of a view. While pending, only the default mode is accepted. Taken: a mode set
// took it; a later enable of the view (a second head is disabled by every reset, so by every mode
// change) does not force it again, else that head could never leave its starting mode.
constexpr ULONG DAL_DEFAULT_MODE_NONE = 0;
constexpr ULONG DAL_DEFAULT_MODE_PENDING = 1;
constexpr ULONG DAL_DEFAULT_MODE_TAKEN = 2;

struct DAL_VIEW {
  ULONG ulFlags;  // DAL_VIEW_*
  ULONG ulDefaultModeValid;  // DAL_DEFAULT_MODE_*
  DAL_MODE DefaultMode;
  DAL_MODE ModeInUse;
  DAL_MODE PreviousMode;
  ULONG ulOrientation;
  ULONG ulFrameBufferShare;
  USHORT ausGamma[DAL_GAMMA_ENTRIES * 4];
  USHORT ausGamma3D[DAL_GAMMA_ENTRIES * 4];
  UCHAR aucStaged[DAL_STAGED_BYTES];  // leading byte, one display mask byte per controller
  // The mode set's record of the primary surface, and the rest of a staged selection.
  ULONG ulSurfaceOffset;
  ULONG ulPitch;
  DAL_MODE StagedMode;
  ULONG aulStagedOptions[DAL_MAX_CONTROLLERS];
};
constexpr ULONG DAL_VIEW_ENABLED = 0x10;
constexpr ULONG DAL_VIEW_GAMMA_3D_CURRENT = 0x20;
constexpr ULONG DAL_VIEW_ACTIVE = 0x40;  // marked active by the display driver
constexpr ULONG DAL_VIEW_DEPTH_REDUCED = 0x80;
constexpr ULONG DAL_VIEW_DEPTH_RESTORE = 0x100;
constexpr ULONG DAL_VIEW_CONTROLLERS_ASSIGNED = 0x200;
constexpr ULONG DAL_VIEW_ORIENTED = 0x400;
constexpr ULONG DAL_VIEW_STAGED_OPTIONS = 0x40000;
constexpr ULONG DAL_VIEW_GAMMA_3D_READ = 0x800;
constexpr ULONG DAL_VIEW_STAGED = 0x20000;

constexpr ULONG DAL_CONTROLLER_ADJUSTMENT_ROWS = 4;
struct DAL_CONTROLLER {
  ULONG ulIndex;
  ULONG ulFlags;  // DAL_CONTROLLER_*
  PVOID pvPrivate;
  GCO_INTERFACE* pInterface;
  DAL_MODE CurrentMode;
  ULONG ulDisplayMask;
  ULONG ulDisplayTypes;
  ULONG ulSourceWidth;
  ULONG ulSourceHeight;
  ULONG aulFirstRect[4];
  ULONG aulSecondRect[4];
  DAL_MODE LastRequestedMode;
  ULONG ulModeSetChange;  // expansion-change marker copied into event change flags bit 2
  ULONG ulOverlayState;   // DAL_OVERLAY_*
  // What a video mode saved before it took the controller.
  ULONG ulSavedX;
  ULONG ulSavedY;
  ULONG aulSavedSecondRect[4];
  ULONG ulSavedTvStandard;
  // Kept by the controller programming; read by the refresh request and the timing adjustment kind.
  ULONG ulProgrammedDisplayMask;  // display mask of the last programming
  ULONG ulProgrammingWord;
  ULONG aulSecondSize[2];
  // The size limit a configuration request gives the mode search (with DAL_CONTROLLER_SIZE_LIMIT).
  ULONG ulSizeLimitWidth;
  ULONG ulSizeLimitHeight;
  GCO_FIXED ExtraBandwidth;  // the extra allocation kept by the programming (LCD controllers)
  // Kept by the mode set and the programming.
  DAL_MODE PreviousMode;
  GCO_FIXED ModeBandwidth;  // what the programming actually subtracted, given back at release
  GCO_FIXED PeakBandwidth;
  ULONG ulObjectDisplayTypes;  // the display-type mask handed to the controller object
  ULONG ulNewDisplayMask;
  ULONG ulPitch;
  ULONG ulSurfaceOffset;
  ULONG ulOffsetValue;  // SetOffsetControl's value
  ULONG aulWindow[2];   // SetCrtcWindow's two values
  // The four controller adjustments (text-cursor blink, expansion and two unnamed kinds): their ranges as
  // the controller object reports them and their current values, in row order.
  GXO_ADJUST_RANGE aAdjustRanges[DAL_CONTROLLER_ADJUSTMENT_ROWS];
  LONG alAdjustValues[DAL_CONTROLLER_ADJUSTMENT_ROWS];
  // The mode a video mode change took the controller from; its restore programs it again.
  DAL_MODE SavedVideoMode;
};
constexpr ULONG DAL_CONTROLLER_ACTIVE = 0x1;
// The controller shows at most its size limit (a configuration request's, or the source size a video
// mode's restore brings back); the mode search keeps to it.
constexpr ULONG DAL_CONTROLLER_SIZE_LIMIT = 0x2;
constexpr ULONG DAL_CONTROLLER_SECOND_RECT = 0x4;
constexpr ULONG DAL_CONTROLLER_OFF = 0x8;
// Expansion on (controller adjustment kind 0x4): a smaller mode is scaled to the controller's panels. The
// event record's panel-size check, the display-type mask and the position rule read it.
constexpr ULONG DAL_CONTROLLER_EXPANSION = 0x10;
constexpr ULONG DAL_CONTROLLER_ASSIGNED = 0x80;
constexpr ULONG DAL_CONTROLLER_VIDEO_MODE = 0x800;
constexpr ULONG DAL_CONTROLLER_VIDEO_TV_STANDARD = 0x2000;
constexpr ULONG DAL_CONTROLLER_REPROGRAM = 0x8000;  // keep the last requested mode
constexpr ULONG DAL_CONTROLLER_EVENTS = 0x400;        // display-change events wanted during a programming
// No profile update follows the programming; set too while a driven detection programs a free controller.
constexpr ULONG DAL_CONTROLLER_NO_PROFILE = 0x4000;
constexpr ULONG DAL_CONTROLLER_KEEP_RECORDS = 0x10000;
constexpr ULONG DAL_OVERLAY_ALLOCATED = 0x1;
constexpr ULONG DAL_OVERLAY_WIDE_FORMAT = 0x2;  // a format of types 6-8

constexpr ULONG DAL_ADJUSTMENT_KINDS = 32;
constexpr ULONG DAL_RESTRICTED_MODES_PER_DISPLAY = 10;

struct DAL_DISPLAY {
  ULONG ulIndex;
  ULONG ulFlags;  // DAL_DISPLAY_F_*
  PVOID pvPrivate;
  GDO_INTERFACE* pInterface;
  LONG lController;  // DAL_NO_CONTROLLER when none
  DAL_MODE MaxMode;
  DAL_MODE NativeMode;
  ULONG ulPreferredWidth;
  ULONG ulPreferredHeight;
  ULONG aulRefresh[3];  // DAL_REFRESH_REDUCED, DAL_REFRESH_CURRENT, DAL_REFRESH_NORMAL (Hz)
  ULONG ulOptions;      // DAL_OPTION_EXPANSION, DAL_OPTION_SECOND
  ULONG ulPowerState;
  GXO_ADJUST_RANGE aAdjustRanges[DAL_ADJUSTMENT_KINDS];  // by bit number of the adjustment kind
  LONG alAdjustments[DAL_ADJUSTMENT_KINDS];             // same index
  ULONG aulDeviceData[5];  // DAL_DEVICE_DATA_*
  ULONG ulCustomModeCount;
  DAL_CUSTOM_MODE aCustomModes[DAL_CUSTOM_MODES];
  // The modes the display must not show ("DAL" + type suffix + "RestrictedModes"), decoded at registration;
  // at most DAL_RESTRICTED_MODES_PER_DISPLAY.
  DAL_MODE_LIST RestrictedModes;
  // Identification: the EDID cache, the monitor description parsed from it, the monitor information of
  // the operating system and of the registry, and a component-video adapter box's address and data.
  DAL_EDID Edid;
  alignas(4) DAL_MONITOR_INFO MonitorInfo;
  DAL_INF_MONITOR OsMonitor;
  DAL_INF_MONITOR RegistryMonitor;
  ULONG ulDeviceAddress;
  ULONG ulDeviceDataWord;
  ULONG ulDeviceDataCounter;
  // The display's programming record for the controller that drives it (52 bytes); a controller hands
  // the records of all seven displays to its object as one block.
  ULONG aulProgramming[13];
  // DAL_TIMING_OVERRIDE_OWN_FLAG: the detailed-timing override read last carries its own flag.
  ULONG ulTimingOverrideFlags;
};
constexpr ULONG DAL_TIMING_OVERRIDE_OWN_FLAG = 0x1;
constexpr ULONG DAL_REFRESH_REDUCED = 0;
constexpr ULONG DAL_REFRESH_CURRENT = 1;
constexpr ULONG DAL_REFRESH_NORMAL = 2;
constexpr ULONG DAL_DEVICE_DATA_ITEM1 = 0;
constexpr ULONG DAL_DEVICE_DATA_ITEM5 = 1;
constexpr ULONG DAL_DEVICE_DATA_VALUE = 2;
constexpr ULONG DAL_DEVICE_DATA_LINE_MODE = 3;
constexpr ULONG DAL_DEVICE_DATA_ITEM8 = 4;
constexpr ULONG DAL_DISPLAY_F_ACTIVE = 0x1;  // output switched on
constexpr ULONG DAL_DISPLAY_F_LOW_POWER = 0x4;
constexpr ULONG DAL_DISPLAY_F_ADJUST_CHANGED = 0x80;
constexpr ULONG DAL_DISPLAY_F_GEOMETRY_CHANGED = 0x100;
constexpr ULONG DAL_DISPLAY_F_ADJUST_LOADED = 0x400;
// Every supported adjustment kind is applied at the next set, not only the changed ones; set when a
// controller takes the display at a mode set.
constexpr ULONG DAL_DISPLAY_F_APPLY_ALL = 0x1000;
constexpr ULONG DAL_DISPLAY_F_MAX_MODE_CHANGED = 0x20000;
constexpr ULONG DAL_DISPLAY_F_REDUCED_REFRESH = 0x80000;
constexpr ULONG DAL_DISPLAY_F_REDUCED_REQUESTED = 0x100000;
constexpr ULONG DAL_DISPLAY_F_DEVICE_DATA_REGISTRY = 0x400000;
constexpr ULONG DAL_DISPLAY_F_DEVICE_DATA_CHANGED = 0x800000;
constexpr ULONG DAL_DISPLAY_F_CENTRED_TIMING = 0x10000000;
constexpr ULONG DAL_DISPLAY_F_CENTRED_CHANGED = 0x20000000;
constexpr ULONG DAL_DISPLAY_F_CUSTOM_CHANGED = 0x80000000;
constexpr ULONG DAL_DISPLAY_F_HELD_OFF = 0x40000012;  // bits set while registration holds an output off
constexpr ULONG DAL_DISPLAY_F_CONNECTED = 0x8;
constexpr ULONG DAL_DISPLAY_F_BLANK_OFF = 0x10;
constexpr ULONG DAL_DISPLAY_F_MONITOR_INFO = 0x20;  // monitor information from the OS or the registry
constexpr ULONG DAL_DISPLAY_F_EDID_VALID = 0x40;    // EDID read and parsed
constexpr ULONG DAL_DISPLAY_F_REGISTRY_MONITOR = 0x800;
constexpr ULONG DAL_DISPLAY_F_OS_EDID_MATCH = 0x2000;
constexpr ULONG DAL_DISPLAY_F_UNKNOWN_MONITOR = 0x8000;
constexpr ULONG DAL_DISPLAY_F_OS_RANGE_MATCH = 0x10000;
constexpr ULONG DAL_DISPLAY_F_EDID_READ = 0x40000;      // set by every successful EDID read
constexpr ULONG DAL_DISPLAY_F_EDID_KEPT = 0x200000;     // EDID parsed, kept across detections
constexpr ULONG DAL_DISPLAY_F_FORCE_CONNECTED = 0x1000000;
constexpr ULONG DAL_DISPLAY_F_REIDENTIFY = 0x4000000;   // EDID changed: identification read again
constexpr ULONG DAL_DISPLAY_F_HAS_EDID = DAL_DISPLAY_F_EDID_VALID | DAL_DISPLAY_F_EDID_KEPT;
// The per-mode geometry is to be read at the next programming: set when registration completes, when the
// display moves to another controller and when its controller's mode changes size or depth.
constexpr ULONG DAL_DISPLAY_F_RELOAD_GEOMETRY = 0x200;
constexpr ULONG DAL_DISPLAY_F_INF_CHANGED = 0x4000;  // the registry monitor record is to be saved ("_Info")
constexpr ULONG DAL_DISPLAY_F_BOOT_CLEAR = 0x180000;  // bits 19 and 20, cleared for an output lit at boot
constexpr ULONG DAL_DISPLAY_F_OPTIONS_CHANGED = 0x2000000;
constexpr ULONG DAL_DISPLAY_F_BLANKED = 0x8000000;
constexpr ULONG DAL_DISPLAY_F_KEEP_BLANK = 0x40000000;
constexpr ULONG DAL_OPTION_EXPANSION = 0x1;
constexpr ULONG DAL_OPTION_SECOND = 0x2;
constexpr ULONG DAL_ADJUST_TV_STANDARD_BIT = 14;  // kind 0x4000

// Display-object header words as the layer reads them.
constexpr ULONG GDO_DISPLAY_FLAG_DRIVE_TO_DETECT = 0x1;  // the display flags word, ulDisplayFlags
constexpr ULONG GDO_DISPLAY_FLAG_REDETECT = 0x2;
constexpr ULONG GDO_DISPLAY_FLAG_EXCLUSIVE = 0x4;
constexpr ULONG GDO_DISPLAY_FLAG_IDENTIFY_ONCE = 0x8;
constexpr ULONG GDO_DISPLAY_FLAG_OVERLAY_LINES = 0x10;  // 480 or 432 lines while an overlay is allocated
constexpr ULONG GDO_DISPLAY_FLAG_INFO_FLAGS_A = 0x20;   // device information reports flags 0xA, not 0x3
constexpr ULONG GDO_OPTCAP_SECOND = 0x4;      // ulOptionCaps: option bit 1 supported
constexpr ULONG GDO_OPTCAP_EXPANSION = 0x40;  // option bit 0 supported (GetPanelState offered)
constexpr ULONG GDO_OPTCAP_DEVICE_DATA_ANY = 0x8;  // stored device data applies whatever the item 1 value
                                                   // (and device information reads no EDID first)
constexpr ULONG GDO_OPTCAP_KIND5_DIRECT = 0x10;    // device-data kind 5 taken without asking the object
constexpr ULONG GDO_OPTCAP_KIND5 = 0x20;           // device-data kind 5 offered
constexpr ULONG GDO_OPTCAP_CENTRED_TIMING = 0x100;
constexpr ULONG GDO_OPTCAP_CUSTOM_MODES = 0x200;
constexpr ULONG GDO_OPTCAP_OPTION4 = 0x400;

// The controller object's per-controller capability bit that keeps outputs switched off at a disable.
constexpr ULONG GCO_CONTROLLER_CAP_KEEP_OFF = 0x8000;
// Per-controller capability bits of the position rule and the bandwidth check at insertion.
constexpr ULONG GCO_CONTROLLER_CAP_MIXED_POSITION = 0x200;
constexpr ULONG GCO_CONTROLLER_CAP_BANDWIDTH = 0x400;

// One overlay adjustment kind: flags (DAL_OVADJ_*), the request interface's kind id, the selector of the
// single-slot controller interface, and the range the controller object reports.
struct DAL_OVERLAY_ADJUSTMENT {
  ULONG ulFlags;
  ULONG ulKind;
  ULONG ulSelector;
  LONG lDefault;
  LONG lMinimum;
  LONG lMaximum;
  LONG lStep;
};
static_assert(sizeof(DAL_OVERLAY_ADJUSTMENT) == 28);
constexpr ULONG DAL_OVERLAY_ADJUSTMENT_KINDS = 7;
constexpr ULONG DAL_OVERLAY_TYPE_COMBINATIONS = 128;  // display-type combinations (bits 0-6)
constexpr ULONG DAL_OVERLAY_TYPE_BITS = 7;
// The overlay adjustments: the seven kinds, the per-type defaults and, per kind, its values: one per
// display-type combination for kinds that depend on the driven types, else entry 0 only.
struct DAL_OVERLAY_ADJUSTMENTS {
  DAL_OVERLAY_ADJUSTMENT aKinds[DAL_OVERLAY_ADJUSTMENT_KINDS];
  LONG alTypeDefaults[DAL_OVERLAY_ADJUSTMENT_KINDS][DAL_OVERLAY_TYPE_BITS];
  LONG alValues[DAL_OVERLAY_ADJUSTMENT_KINDS][DAL_OVERLAY_TYPE_COMBINATIONS];
};
static_assert(sizeof(DAL_OVERLAY_ADJUSTMENTS) ==
              DAL_OVERLAY_ADJUSTMENT_KINDS * (28 + 4 * DAL_OVERLAY_TYPE_BITS + 4 * DAL_OVERLAY_TYPE_COMBINATIONS));
// The bandwidth a video stream reserved (stream id 1 uses slot 0, id 2 slot 1): the request's kind word
// and four parameters, and what was actually taken from the two available pairs.
struct DAL_VIDEO_STREAM {
  ULONG ulInUse;
  ULONG ulKind;
  ULONG aulParameters[4];
  GCO_FIXED Taken[2];
};
static_assert(sizeof(DAL_VIDEO_STREAM) == 40);
constexpr ULONG DAL_VIDEO_STREAMS = 2;

struct DAL_INSTANCE {
  ULONG ulSize;  // DAL_INSTANCE_SIZE
  PVOID pvMiniport;
  PVOID pvI2cBlock;
  PCSTR pszBanner;
  DAL_CLOCK_REFERENCE ClockReference;  // kept by the I2C engine object
  ULONG aulRules[DAL_RULE_WORDS];
  ULONG ulStateFlags;  // DAL_STATE_*
  ULONG ulSaveFlags;   // DAL_SAVE_*
  MP_ADAPTER_INFO AdapterInfo;
  ULONG ulFrameBufferSize;
  ULONG ulFrameBufferAvailable;
  DAL_ADAPTER_OPTION aOptions[DAL_ADAPTER_OPTIONS];
  ULONG ulEnabledViews;
  ULONG ulDisplayPowerState;
  ULONG ulVideoClaim;
  ULONG ulControllerCount;
  ULONG aulViewControllers[DAL_MAX_VIEWS];
  UCHAR* pCurrentMapEntry;
  DAL_OBJECT_MAP_ENTRY aucObjectMap[2][2][DAL_OBJECT_MAP_ENTRIES];
  DAL_OBJECT_MAP_ENTRY aucCurrentMapEntry;
  ULONG aulSaveCursors[2];  // the next 1,024-byte block of the object and select tables to hand out
  DAL_VIEW aViews[DAL_MAX_VIEWS];
  DAL_CONTROLLER aControllers[DAL_MAX_CONTROLLERS];
  ULONG ulConnected;
  ULONG ulHotPlug;  // connected displays whose outputs are hot-pluggable
  ULONG ulBoot;
  ULONG ulSelected;
  ULONG ulConfirmedConnected;
  ULONG ulSecondaryBoot;
  ULONG ulDisplayCount;
  ULONG ulDisplayTypes;
  DAL_DISPLAY aDisplays[DAL_MAX_DISPLAYS];
  ULONG aulPrioritySequence[DAL_MAX_DISPLAYS];
  UCHAR aucManufacturerFixes[120];
  // The bandwidth each controller's overlay took, packed as whole << 8 | fraction (the fraction counts
  // 256ths).
  ULONG aulOverlayBandwidth[DAL_MAX_CONTROLLERS];
  ULONG ulReserved;
  ULONG ulTvPlayback;  // DAL_TV_PLAYBACK_*: the operating system's TV-out preference
  ULONG ulModeCount;
  DAL_POWER_FEATURE PowerFeature;
  ULONG ulDeviceProfile;  // the device profile word (DAL switch 7): DAL_DEVICE_PROFILE_*
  ULONG ulClockBoostFlags;
  ULONG ulAdapterPowerState;
  ULONG ulBandwidthCheck;
  ULONG ulHTimeCheck;
  ULONG ulTimingDepth;  // nesting of display-timing lookups (the range check asks for timings itself)
  ULONG ulCentring;     // a centred timing's reference timing is being looked up
  PVOID pvModeTable;
  DAL_TIMING_OVERRIDE aTimingOverrides[DAL_TIMING_OVERRIDES];
  ULONG ulTimingOverrideCursor;
  ULONG aulBandwidthReservations[10][4];
  DAL_MODE_LIST RestrictedModes;
  DAL_MODE_LIST NonStandardModes;
  DAL_OPTIONS Options;
  ULONG ulDynamicModeCount;
  DAL_DYNAMIC_MODE aDynamicModes[DAL_DYNAMIC_MODES];
  UCHAR* pPoolCursor;
  alignas(8) UCHAR aucPool[DAL_MAX_CONTROLLERS * GCO_INTERFACE_SIZE + DAL_MAX_DISPLAYS * GDO_INTERFACE_SIZE];
  DAL_OVERLAY_ADJUSTMENTS OverlayAdjustments;
  DAL_VIDEO_STREAM aStreams[DAL_VIDEO_STREAMS];
  // The refresh rates a large-desktop mode gives each controller ("RefrRate" + the mode's size).
  ULONG aulRefreshOverrides[DAL_MAX_CONTROLLERS];
};
// The instance block the layer asks for. Only the miniport allocates it, with the size the layer reports,
// and nothing outside the layer reads it or stores it, so the size follows the record exactly.
constexpr ULONG DAL_INSTANCE_SIZE = 50600;
static_assert(sizeof(DAL_INSTANCE) == DAL_INSTANCE_SIZE, "the instance record and its block differ");
static_assert(offsetof(DAL_INSTANCE, OverlayAdjustments) ==
                  offsetof(DAL_INSTANCE, aucPool) + sizeof(DAL_INSTANCE::aucPool) &&
              offsetof(DAL_INSTANCE, aulRefreshOverrides) + sizeof(DAL_INSTANCE::aulRefreshOverrides) ==
                  DAL_INSTANCE_SIZE,
              "the overlay adjustments, the video streams and the refresh overrides close the record");
constexpr ULONG DAL_MEMORY_TOTAL = DAL_INSTANCE_SIZE + DAL_MEMORY_BLOCKS_TOTAL;
static_assert(DAL_MEMORY_TOTAL == 111528);
static_assert(GCO_INTERFACE_SIZE % alignof(GCO_INTERFACE) == 0 && GDO_INTERFACE_SIZE % alignof(GDO_INTERFACE) == 0);

// The operating system's TV-out preference (its video parameters request).
constexpr ULONG DAL_TV_PLAYBACK_NONE = 0;
constexpr ULONG DAL_TV_PLAYBACK_GRAPHICS = 1;
constexpr ULONG DAL_TV_PLAYBACK_VIDEO = 2;

constexpr ULONG DAL_STATE_DETECTION_SUPPRESSED = 0x1;  // detection answers the last result
constexpr ULONG DAL_STATE_STARTING = 0x4;  // from initialization to the first mode set; an empty detection
                                           // then counts as a change (not DAL_STATE_REQUESTS_READY)
constexpr ULONG DAL_STATE_DISPLAYS_CHANGED = 0x8;  // the display masks of the mode table must be recomputed
constexpr ULONG DAL_STATE_DETECTING = 0x200;  // a detection, a device-data set or a video mode change runs
constexpr ULONG DAL_STATE_DEVICE_CHANGE = 0x4000;
constexpr ULONG DAL_STATE_VIDEO_DEPTH_POSTED = 0x80;  // the video mode's depth mismatch was reported once
constexpr ULONG DAL_STATE_LARGE_DESKTOP = 0x40;  // a large-desktop mode is in the table
constexpr ULONG DAL_STATE_RESUME_REDETECT = 0x20;
constexpr ULONG DAL_STATE_POWER_REQUEST = 0x800;
constexpr ULONG DAL_STATE_CMD_TABLE_MODE_SET = 0x1000;
constexpr ULONG DAL_STATE_RESERVED452 = 0x2000;  // the controller adjusts candidates; overlays then go through the EX request
constexpr ULONG DAL_STATE_DISPLAY_CHECK = 0x20000;
constexpr ULONG DAL_STATE_OBJECT_TABLE_STALE = 0x40000;
constexpr ULONG DAL_STATE_SELECT_TABLE_STALE = 0x80000;
constexpr ULONG DAL_STATE_MULTI_CONTROLLER_SET = 0x2;
constexpr ULONG DAL_STATE_FORCE_ACTIVE = 0x10;
constexpr ULONG DAL_STATE_SURPLUS_UPDATE = 0x100;
constexpr ULONG DAL_STATE_POWER_CHANGED = 0x400;
constexpr ULONG DAL_STATE_POWER_EVENT = 0x8000;
constexpr ULONG DAL_STATE_HALF_SPLIT = 0x10000;
constexpr ULONG DAL_STATE_DISPLAY_OPTION4 = 0x100000;
constexpr ULONG DAL_SAVE_LAST_CONNECTED = 0x1;
constexpr ULONG DAL_SAVE_OBJECT_TABLE = 0x2;
constexpr ULONG DAL_SAVE_LAST_SELECTED = 0x4;
constexpr ULONG DAL_SAVE_SELECT_TABLE = 0x8;
constexpr ULONG DAL_SAVE_CURRENT_ENTRY = 0x10;
constexpr ULONG DAL_SAVE_RESTRICT_RESUME = 0x2000;
constexpr ULONG DAL_SAVE_POWER_OPTIONS = 0x200;  // "DALQuellarOptions"
constexpr ULONG DAL_SAVE_REFRESH_OVERRIDES = 0x100;  // "RefrRate" + the large-desktop mode's size
// The mode-restriction rules' values to be written by the pending-setting service: 0x80 also marks the
// large-desktop restriction suspended while at most one display is connected.
constexpr ULONG DAL_SAVE_RULE_RESTRICT_MODES = 0x20;
constexpr ULONG DAL_SAVE_RULE_RESTRICT_LOWEST = 0x40;
constexpr ULONG DAL_SAVE_LARGE_DESKTOP_SUSPENDED = 0x80;
constexpr ULONG DAL_CLOCK_BOOST_KEEP = 0x12;
constexpr ULONG DAL_DEVICE_PROFILE_IN_USE = 0x1;  // a display profile is in use: changes are reported

extern const char DAL_BANNER[];

// ---- shared routines ----
inline DAL_INSTANCE* DALInstance(PVOID p) {
  auto* inst = static_cast<DAL_INSTANCE*>(p);
  return inst && inst->ulSize == DAL_INSTANCE_SIZE ? inst : nullptr;
}
inline bool bDALRule(const DAL_INSTANCE* inst, DAL_RULE rule) {
  return (inst->aulRules[rule.ulWord] & rule.ulMask) != 0;
}
inline void vDALSetRule(DAL_INSTANCE* inst, DAL_RULE rule, bool on) {
  if (on)
    inst->aulRules[rule.ulWord] |= rule.ulMask;
  else
    inst->aulRules[rule.ulWord] &= ~rule.ulMask;
}
inline ULONG ulDALDisplayType(const DAL_DISPLAY* d) { return d->pInterface ? d->pInterface->ulDisplayType : 0; }
// A registered display by index, or null.
inline DAL_DISPLAY* pDALDisplay(DAL_INSTANCE* inst, ULONG index) {
  if (!inst || index >= inst->ulDisplayCount || index >= DAL_MAX_DISPLAYS) return nullptr;
  DAL_DISPLAY* d = &inst->aDisplays[index];
  return d->pInterface ? d : nullptr;
}
inline ULONG ulDALOtherView(ULONG view) { return view ^ 1; }
// A controller (below the controller count) assigned to a view other than this one.
inline bool bDALHeldByOtherView(const DAL_INSTANCE* inst, ULONG controller, ULONG view) {
  return (inst->aControllers[controller].ulFlags & DAL_CONTROLLER_ASSIGNED) &&
         !(inst->aulViewControllers[view] & (1u << controller));
}

// Rule words and persisted settings.
void vDALReadRuleWords(DAL_INSTANCE* inst);
BOOL bDALGetRule(DAL_INSTANCE* inst, PVOID Reply324);
BOOL bDALReadConnectionState(DAL_INSTANCE* inst);
void vDALReadPrioritySequence(DAL_INSTANCE* inst);
void vDALReadManufacturerFixes(DAL_INSTANCE* inst);
ULONG ulDALGetDefaultMode(DAL_INSTANCE* inst, ULONG DisplayTypes, DAL_MODE* Mode);
ULONG ulDALFindDisplayByType(DAL_INSTANCE* inst, ULONG TypeMask);
ULONG ulDALReadMultiPartValue(PVOID Miniport, PCSTR BaseName, PVOID Buffer, ULONG Length);
ULONG ulDALWriteMultiPartValue(PVOID Miniport, PCSTR BaseName, PCVOID Data, ULONG Length);
void vDALBuildAdapterOptions(DAL_INSTANCE* inst);
// A value an option other than a selection takes: within its minimum and maximum and a whole number of
// steps (all signed); a step of 0 takes none.
BOOL bDALOptionValueAllowed(const DAL_ADAPTER_OPTION* Option, ULONG Value);
BOOL bDALReadTimingOverride(DAL_INSTANCE* inst, ULONG DisplayType, ULONG Display, USHORT* Parsed16);
ULONG ulDALFindTimingOverride(DAL_INSTANCE* inst, ULONG DisplayType, ULONG Display, const DAL_MODE* Mode);
// Whether an override's timing is the mode's own: its active size, and its rate within a hertz.
BOOL bDALTimingOverrideFitsMode(const GCO_CRTC_TIMING* Timing, const DAL_MODE* Mode);
// The four BCD numbers of a registry mode (flags 0).
void vDALDecodeBcdMode(const DAL_BCD_MODE* Bcd, DAL_MODE* Mode);
USHORT usDALInternetChecksum(const USHORT* Words, ULONG Count);
// Value names; each returns FALSE (and writes nothing useful) when the name does not fit.
constexpr ULONG DAL_VALUE_NAME_CHARS = 128;
BOOL bDALBuildName(char* Buffer, ULONG Capacity, PCSTR First, PCSTR Second, PCSTR Third);
BOOL bDALBuildTypeValueName(ULONG DisplayType, char* Buffer, ULONG Capacity, PCSTR Tail);
BOOL bDALBuildPartName(char* Buffer, ULONG Capacity, PCSTR Base, ULONG Part);
BOOL bDALBuildControllerValueName(DAL_INSTANCE* inst, ULONG Controller, char* Buffer, ULONG Capacity);
BOOL bDALBuildGammaValueName(ULONG View, PCSTR Colour, char* Buffer, ULONG Capacity);
// Registry reads through the miniport: TRUE only for a value of exactly the given length.
BOOL bDALReadExact(DAL_INSTANCE* inst, PCSTR Name, PVOID Buffer, ULONG Length);

// Registration and the object service.
BOOL bDALRegisterControllerObject(DAL_INSTANCE* inst, PFN_GCO_ENABLE Entry, DAL_MEMORY_TABLE* Table);
BOOL bDALRegisterDisplayObject(DAL_INSTANCE* inst, PFN_GDO_ENABLE Entry, DAL_MEMORY_TABLE* Table);
void vDALDisplayOutputOff(DAL_INSTANCE* inst, ULONG Display);
void vDALBlankDisplay(DAL_INSTANCE* inst, ULONG Display, ULONG Argument, BOOL Blank);
void vDALReadDisplayOptions(DAL_INSTANCE* inst, ULONG Display);
ULONG ulDALGetDisplayDdcLine(DAL_INSTANCE* inst, ULONG Display);

// Instance routines shared with later steps.
// Switches a controller off: no mode on the object (unless it is off already), no current or last requested
// mode, and with dynamic modes none held.
void vDALSwitchControllerOff(DAL_INSTANCE* inst, ULONG Controller);
void vDALUpdateBiosDisplayState(DAL_INSTANCE* inst, BOOL WithConnected, BOOL Flag);
BOOL bDALReadBootMapping(DAL_INSTANCE* inst);
void vDALBuildEventRecord(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Controller, ULONG DisplayMask,
                          DAL_EVENT_RECORD* Record);
void vDALRaiseViewEvent(DAL_INSTANCE* inst, ULONG View, ULONG Event);
void vDALPostLogMessage(DAL_INSTANCE* inst, ULONG Display, ULONG Code, ULONG Count, ...);
constexpr ULONG DAL_LOG_MAX_VALUES = 63;

// Lookups, clock information and controller restore.
ULONG ulDALModeDisplayMask(DAL_INSTANCE* inst, const DAL_MODE* Mode, BOOL MatchRefresh);
BOOL bDALModeOnDisplays(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG DisplayMask);
ULONG ulDALFirstDisplayOfType(DAL_INSTANCE* inst, ULONG Type);
ULONG ulDALDisplayTypesOfMask(DAL_INSTANCE* inst, ULONG DisplayMask, ULONG Flag);
ULONG ulDALCountDisplaysOfTypes(DAL_INSTANCE* inst, ULONG TypeMask);
ULONG ulDALTopPriorityTypes(DAL_INSTANCE* inst, ULONG TypeMask, ULONG Count);
BOOL bDALIsViewModeInUse(DAL_INSTANCE* inst, ULONG View, const DAL_MODE* Mode);
BOOL bDALAllowSxgaPlusMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, const ULONG* ControllerTypes);
ULONG ulDALGetClockInfo(PVOID Instance, GCO_CLOCK_INFO* Record);
void vDALRestoreControllerState(DAL_INSTANCE* inst, ULONG Controller);
void vDALLoadModeGeometry(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode);
BOOL bDALPanelOffersRefresh(DAL_INSTANCE* inst, ULONG Display, ULONG Refresh);

// The mode table's entries as the lookups read them.
struct DAL_MODE_ENTRY {
  DAL_MODE Mode;
  ULONG aulDisplayMask[DAL_MAX_CONTROLLERS];
  ULONG ulControllerMask;
  ULONG ulEntryBits;
};
static_assert(sizeof(DAL_MODE_ENTRY) == 36);
constexpr ULONG DAL_MODE_TABLE_ENTRIES = DAL_MODE_TABLE_BLOCK_SIZE / sizeof(DAL_MODE_ENTRY);  // 640

}  // extern "C"
