// Tilewain: the display table, the driver requests, applying and reverting, the layout pass, the option and
// layout files and the program's start. All state is process-wide; one thread touches it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dal_requests.h"
#include "drv_escapes.h"
#include "mp_records.h"
#include "win/base.h"
#include "win/gdi.h"
#include "win/user.h"

// ---- the display table ----
constexpr int kMaxDisplays = 100;
constexpr DWORD kDevModeSize = 156;
constexpr DWORD kModeBits = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
static_assert(kModeBits == 0x5C0020);

struct TV_ADJUSTMENT {
  LONG Default;
  LONG Minimum;
  LONG Maximum;
  LONG Step;
};
static_assert(sizeof(TV_ADJUSTMENT) == 16);

constexpr int kTvAdjustments = 10;
constexpr int kTvValues = 26;  // size 104, then 25 values (the last unused)

struct DISPLAY_ENTRY {
  DEVMODEA PendingMode;
  DEVMODEA ModeInEffect;
  DEVMODEA* ModeList;
  int32_t ModeCount;
  int32_t CurrentModeIndex;
  uint32_t PendingRotation;
  uint32_t RotationInEffect;
  DISPLAY_DEVICEA Device;  // read in its short form (cb 168)
  uint32_t AppliedStateFlags;
  int64_t LayoutKey;  // a squared distance: 64 bits, displays may lie 65,534 pixels apart
  uint32_t LayoutMarks;
  HWND PatternWindow;
  HDC PatternDC;
  HWND TileWindow;
  TV_ADJUSTMENT TvRanges[kTvAdjustments];
  int32_t TvSettings[kTvValues];
  MP_ARRAY_CONFIG* ArrayConfig;
  MP_ARRAY_CONFIG* ArrayConfigInEffect;
  uint32_t DeviceNumber;
  uint32_t Flags;
  char MonitorName[128];
};

// Flags.
constexpr uint32_t DF_ENUM_INDEX_MASK = 0xFF;
constexpr uint32_t DF_ARRAY_CONFIG = 1u << 10;
constexpr uint32_t DF_ROTATE = 1u << 11;
constexpr uint32_t DF_TV = 1u << 12;
constexpr uint32_t DF_SHOW_ALL_MODES = 1u << 13;
constexpr uint32_t DF_RULES = 1u << 14;
constexpr uint32_t DF_RULE_DRIVER_PRUNING = 1u << 15;
constexpr uint32_t DF_RULE_OS_PRUNING = 1u << 16;
constexpr uint32_t DF_RULE_CRT_1600 = 1u << 17;
constexpr uint32_t DF_RULE_LARGE_DESKTOP = 1u << 18;
constexpr uint32_t DF_RULE_THEATER = 1u << 19;
constexpr uint32_t DF_RULE_CRT_ALL_MODES = 1u << 20;
constexpr uint32_t DF_RULE_LAST_SCHEME = 1u << 21;
constexpr uint32_t DF_RULE_NO_REDUCED_TMDS = 1u << 22;
constexpr uint32_t DF_RELABEL = 1u << 24;
constexpr uint32_t DF_ACTIVE = 1u << 26;
constexpr uint32_t DF_RULE_FORCE_CRT1 = 1u << 27;
constexpr uint32_t DF_RULE_FORCE_CRT2 = 1u << 28;

// LayoutMarks.
constexpr uint32_t LM_ORDERED = 1u << 29;
constexpr uint32_t LM_CONNECTED = 1u << 30;
constexpr uint32_t LM_ATTACHED = 1u << 31;

constexpr uint32_t kNoDevice = 255;
constexpr unsigned kArrayMapEntries = 64;  // members at most; 0xFF ends a shorter map
constexpr UCHAR kArrayMapEnd = 0xFF;
// A device number a map byte can hold: below the end mark (255 is also "no Device value").
inline bool FitsArrayMap(uint32_t deviceNumber) { return deviceNumber < kArrayMapEnd; }

inline uint32_t EnumIndex(const DISPLAY_ENTRY& e) { return e.Flags & DF_ENUM_INDEX_MASK; }
inline bool PendingAttached(const DISPLAY_ENTRY& e) { return (e.Device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0; }
inline bool AppliedAttached(const DISPLAY_ENTRY& e) { return (e.AppliedStateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0; }

extern DISPLAY_ENTRY DisplayTable[kMaxDisplays];
extern int DisplayCount;
extern int SelectedDisplay;
extern int PrimaryDisplay;
extern POINTL LastPosition;
extern SIZE LastSize;

void ScanDisplays();
BOOL BuildModeList(DISPLAY_ENTRY* d);
BOOL SortModeList(DISPLAY_ENTRY* d);
void PickDefaultMode(DISPLAY_ENTRY* d);
BOOL RebuildModeList(DISPLAY_ENTRY* d, BOOL keepPending);
void RefreshDisplay(DISPLAY_ENTRY* d);
void ReadMonitorName(DISPLAY_ENTRY* d);
void FreeDisplayTable();
// The miniport's device key of the display at table position p: its own "Device" number, and the values
// of the adapter's key (the one its driver's registry requests reach, AdapterKeyDevice).
DWORD ReadDeviceNumber(int p);
BOOL QueryDeviceKeyValue(int p, LPCSTR name, BYTE* buffer, DWORD* size);
BOOL SetDeviceKeyValue(int p, LPCSTR name, const BYTE* data, DWORD size);
// A DC on the display (its name as driver and device).
HDC OpenDisplayDC(const DISPLAY_ENTRY* d);

// ---- driver requests ----
// The display layer's requests and records: dal_requests.h.
constexpr ULONG kTvValuesSize = sizeof(DAL_ADJUSTMENT_VALUES);
constexpr ULONG kTvRangesSize = sizeof(DAL_ADJUSTMENT_RANGES);
constexpr ULONG kMaxDisplayIndex = 6;  // display indices asked for the TV

struct RULE_VALUE {
  const char* name;
  uint32_t bit;
};
extern const RULE_VALUE RuleValues[10];
struct TV_KEY {
  const char* key;  // file key, or null (not saved)
  ULONG place;       // the kind's place in the layer's ranges and values records
  int settingsDword;
};
extern const TV_KEY TvKeys[kTvAdjustments];

BOOL ReadArrayConfig(DISPLAY_ENTRY* d, HDC dc);
void WriteArrayConfig(DISPLAY_ENTRY* d);
BOOL QueryRotation(DISPLAY_ENTRY* d, HDC dc);
BOOL SetRotation(DISPLAY_ENTRY* d, BOOL fromModeInEffect);
// A turn of the display: `rotation` pending and sent to the driver (SetRotation with the flag given), then
// the mode list read again (keeping the pending mode when asked). A turn the driver refuses, or whose list
// cannot be read, is taken back: the rotation and size in effect pending again, and the driver holding
// what the pages show. FALSE then.
BOOL TurnDisplay(DISPLAY_ENTRY* d, uint32_t rotation, BOOL sizeFromModeInEffect, BOOL keepPending);
BOOL QueryTvOut(DISPLAY_ENTRY* d, HDC dc);
void WriteTvSettings(DISPLAY_ENTRY* d);
BOOL ReadDriverRules(DISPLAY_ENTRY* d, HDC dc);
void WriteDriverRules(DISPLAY_ENTRY* d);
// The "Device" number of the key the display's driver reads and writes registry values in (the adapter's
// key: a board's second head shares its first head's), asked at the scan and each refresh of a driver that
// serves the registry reads (DF_RULES); kNoDevice while the driver has not answered.
extern uint32_t AdapterKeyDevice[kMaxDisplays];
BOOL ReadAdapterKeyDevice(DISPLAY_ENTRY* d, HDC dc);
// The TV's display index found on the display's driver (kNoTvIndex before a successful QueryTvOut).
constexpr ULONG kNoTvIndex = 0xFFFFFFFF;
extern ULONG TvDisplayIndex[kMaxDisplays];

// ---- arrays ----
uint32_t FindDisplayByDevice(uint32_t deviceNumber);
BOOL IsArrayMember(int position);
// The array record's columns and rows, 0 counted as 1.
ULONG ArrayColumns(const MP_ARRAY_CONFIG& a);
ULONG ArrayRows(const MP_ARRAY_CONFIG& a);

// ---- options (the file and runtime flags) ----
struct GLOBAL_OPTIONS {
  BOOL ShowInSystemTray = 1;
  BOOL HideResBelow640 = 1;
  BOOL SaveSettingsAsGlobal = 1;
  BOOL ApplyLayoutAfterLoad = 0;
  BOOL ShowReminderMessages = 1;
  BOOL SnapToEdge = 1;
  BOOL ShowFirstTimeMessage = 1;
  BOOL NoPreferences = 0;
  BOOL AllowNegativeOverlap = 0;
  BOOL LoadAtStartup = 0;
  BOOL PrimaryChangePending = 0;
  BOOL ApplyInProgress = 0;
  BOOL TvPresent = 0;
};
extern GLOBAL_OPTIONS Options;
extern char ToolDirectory[MAX_PATH];
extern char IniPath[MAX_PATH];
extern char HelpPath[MAX_PATH];
extern char ExePath[MAX_PATH];
extern char DlfDirectory[MAX_PATH];
extern BOOL DlfDirectoryChanged;
extern char LayoutPath[MAX_PATH];

void ReadGlobalOptions(HWND window);
void WriteGlobalOptions(HWND window);
BOOL LoadLayoutFile(LPCSTR path);
BOOL SaveLayoutFile(LPCSTR path);
void LoadTvSettings(LPCSTR path);
void SaveTvSettings(LPCSTR path);
BOOL ReadAutostart();
void WriteAutostart();
BOOL IsThemeActive();

// ---- applying ----
BOOL ApplyDisplayMode(DISPLAY_ENTRY* d, int how);
void ApplyChanges(HWND owner, BOOL confirm);
INT_PTR KeepSettingsDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void UndoPendingChanges();
BOOL TestMode(DISPLAY_ENTRY* d);

// ---- patterns ----
using PATTERN_ROUTINE = void (*)(HDC dc, DISPLAY_ENTRY* d, int width, int height, DWORD parameter);
struct TEST_PATTERN {
  const char* Name;
  PATTERN_ROUTINE Routine;
  DWORD Parameter;
};
constexpr int kTestPatternCount = 25;
extern const TEST_PATTERN TestPatterns[kTestPatternCount];
extern int SelectedPattern;
void FillBlack(HDC dc, int width, int height);
// A rectangle filled and outlined in one colour; an empty one draws nothing.
void FillColorRect(HDC dc, int left, int top, int right, int bottom, COLORREF colour);
void DrawCircle(HDC dc, DISPLAY_ENTRY* d, int width, int height, DWORD parameter);
void DrawExtendedIdentify(HDC dc, DISPLAY_ENTRY* d, int width, int height, DWORD parameter);
HWND ShowTestPattern(DISPLAY_ENTRY* d, int pattern);
void ShowIdentifyOverlay(DISPLAY_ENTRY* d);
// Releases the display's pattern DC and destroys its pattern window.
void ClosePattern(DISPLAY_ENTRY* d);
// A pattern window covers its display's rectangle in effect as it was when shown: once the display has left
// it (taken off the desktop, moved or resized), the window would stand over another display or none, and
// is closed.
void ClosePatternOffItsDisplay(DISPLAY_ENTRY* d);
LRESULT TestPatternWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// ---- the layout pass ----
struct LAYOUT_RECT {
  int64_t left, top, right, bottom;  // 64 bits: sums and squares of desktop coordinates
};
LAYOUT_RECT RectOf(const DISPLAY_ENTRY& d);
void UpdateLayout(int moved);
void NormalizeOrigin();
void ArrangeGrid();
void SwapDisplayPlaces(int a, int b);
int SamePlace();
BOOL CheckConnectivity(int moved, BOOL attachedOnly);
bool FindSmallestGap(BOOL attachedOnly, int64_t* moveX, int64_t* moveY);
void MoveGroupByGap(BOOL attachedOnly);
void ResolveAllOverlaps(int start);
void ResolveOverlap(int d);
void PushDisplayOut(int d, int code);
void PushOutUnattached(int d);
void NearestEdgeDistances(int d, int64_t gap[4]);
void CloseGaps(int d);
void ResolveInside(int d, int container);
void SnapEdge(int d, int direction, int sign);
BOOL OverlapsAnyDisplay(int d, const LAYOUT_RECT& r);

// ---- non-standard modes ----
constexpr int kNonStandardValues = 8;
constexpr int kNonStandardPerValue = 8;
// Eight values of eight: what the registry can hold is listed and saved back whole. The display layer
// keeps the first 60 it reads; the others stay stored, for a layer that keeps more.
constexpr int kNonStandardModesMax = kNonStandardValues * kNonStandardPerValue;
static_assert(kNonStandardModesMax == 64);
void PackBcd(WORD value, BYTE* high, BYTE* low);
WORD UnpackBcd(BYTE high, BYTE low);
INT_PTR NonStandardModesDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR AddNonStandardModeDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
extern WORD NewModeWidth, NewModeHeight, NewModeDepth, NewModeRefresh;

// ---- start-up ----
constexpr UINT LAYOUT_HANDOFF = 1105;
extern HINSTANCE Instance;
extern HWND MainWindow;
extern BOOL MainWindowBuilt;
extern OSVERSIONINFOA OsVersion;
extern HBRUSH SelectedTileBrush, AttachedTileBrush, UnattachedTileBrush, ThemeBrush;
extern HICON SmallIcon;
extern HCURSOR DragCursor;
extern HMENU TrayMenu, MonitorMenu, AdvancedMenu;
// The main window's answer to WM_USER: a layout handed over by a second copy.
LRESULT ReceiveLayoutHandoff(HWND window, WPARAM wp, LPARAM lp);
const PROGRAM_RESOURCES* TilewainResources();
// The tool's icons, cursor and bitmaps.
const IMAGE_RESOURCE* TilewainImages(std::size_t* count);
int TilewainMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

// ---- the main window ----
constexpr WORD kMainDialogId = 101;
constexpr int IDC_PREVIEW = 1025;
constexpr int IDC_DISPLAY_SELECTOR = 1015;
constexpr int IDC_PAGE_TABS = 1010;
constexpr int IDC_HELP = 1050;
constexpr int IDC_IDENTIFY = 1002;
constexpr int IDC_APPLY = 1009;
constexpr int IDM_PRIMARY = 1027, IDM_SECONDARY = 1028, IDM_UNATTACHED = 1029, IDM_IDENTIFY = 1067;
constexpr int IDM_OPTIONS = 1098, IDM_NON_STANDARD_MODES = 1099, IDM_MULTISCREEN = 2028;
constexpr int IDM_TRAY_OPEN = 40002, IDM_TRAY_CLOSE = 40003, IDM_TRAY_ABOUT = 40004;
constexpr UINT WM_TRAYNOTIFY = 0x8064;
constexpr DWORD kOpenLayoutFlags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_LONGNAMES;
static_assert(kOpenLayoutFlags == 0x201800);

// A page of the tab control: its tab position + 1 (0 without a tab), its window, template and title.
struct TAB_PAGE {
  uint32_t Position;
  HWND Window;
  WORD DialogId;
  const char* Title;
};
constexpr int kTabRows = 5;
extern TAB_PAGE TabTable[kTabRows + 1];  // an end row with dialog id 0 follows
extern int CurrentTab;
extern OPENFILENAMEA LayoutFileDialog;

inline int DisplayNumber(const DISPLAY_ENTRY& d) { return static_cast<int>(EnumIndex(d)) + 1; }
INT_PTR MainDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void FillDisplayCombo(HWND window);
HWND GetTabPageWindow(WORD dialogId, const TAB_PAGE* table);
// The row whose tab position + 1 is the argument; -1 when no row has it.
int FindTabRow(uint32_t positionPlusOne, const TAB_PAGE* table);
// The pages, the layout pass from the selected display, the preview, and the pages again as the pass left
// the selected display.
void FullRefresh();
// The layout pass from the selected display, the preview, and the pages as the pass left the display.
void LayoutPass();
// Whether settings may be applied: not while OK and Apply are disabled for a pending restart.
BOOL ApplyAllowed();
void RefreshPages();
void UpdateTrayIcon(int add);
// Opens "TILEWAIN.CHM" with the shell; a file the shell cannot find is said so in a box owned by `owner`.
void ShowHelpFile(HWND owner);

// ---- the pages ----
// Fill the Settings page's depth, resolution and refresh combos from the display's mode list; each fills
// the next and may correct the pending mode to an offered row.
void FillColorDepthCombo(HWND page, int unused, DISPLAY_ENTRY* d);
void FillResolutionCombo(HWND page, int unused, DISPLAY_ENTRY* d);
void FillRefreshCombo(HWND page, int unused, DISPLAY_ENTRY* d);
// The smallest size the mode lists offer while resolutions below 640 x 480 are hidden.
void ResolutionMinimum(const DISPLAY_ENTRY& d, uint32_t* width, uint32_t* height);
void InitPage(HWND page, WORD id);
void InitToolPage(HWND page, WORD id);
// A command of a page (or the same id from a menu); FALSE when the id is none of theirs.
BOOL PageCommand(HWND page, int id, WORD code);
BOOL ToolPageCommand(HWND page, int id, WORD code);
// A scroll of the TV page's arrows or sliders.
void TvScroll(HWND control);

// ---- the dialogs ----
constexpr int kRuleAll = 0, kRuleAttached = 1, kRuleOdd = 2, kRuleEven = 3;
extern int UniformArrayRule;
extern int AttachedCount;
INT_PTR ListAllModesDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR UniformArrayDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void CountAttachedDisplays();
BOOL CheckDisplaysSupportMode(int source, int rule);
// 0 without a change when the source is not attached; 0 also when a display's driver refused the source's
// turn: that display keeps its own mode, the others took the source's.
BOOL CopyModeToDisplays(int source, int rule);
BOOL ArrangeUniformArray(UINT width, UINT height);
INT_PTR DisplayOptionsDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR MultiScreenDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void DeriveModeFromArray(DISPLAY_ENTRY* d);
void DisplayOptionsCommand(HWND window);
void MultiScreenCommand(HWND window);
void BuildAboutText(const OSVERSIONINFOA& v, char* text, std::size_t size);
INT_PTR AboutDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR WelcomeDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// ---- the preview ----
constexpr int kFirstTileId = 0x8000;
constexpr int kTileIdEnd = kFirstTileId + kMaxDisplays;
extern POINTL DesktopBounds;
extern SIZE DesktopSize;
void CreateLayoutTiles(HWND window);
void UpdateLayoutTiles();
void ComputeDesktopBounds();
// The factor by which desktop pixels shrink into the preview's client rectangle (at least 1).
LONG GetPreviewScale(const RECT& client, const SIZE& desktop);
void DropLayoutTile(HWND tile);
LRESULT PreviewWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// The label of an array head's tile: rows of "%2d " entries, the last blank of each row dropped.
void BuildArrayLabel(const MP_ARRAY_CONFIG& a, char* text, std::size_t size);
