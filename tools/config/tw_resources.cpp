// The tool's dialog templates (in dialog units).
#include <iterator>

#include "tilewain.h"

namespace {

// Lays out the tool's windows as constant tables and hands them out together with its images. A
// row of an item array gives window class, text, id, position, size, style and extended style. The
// item arrays are gathered in kDialogs under the dialogs' resource ids, and the function at the
// end returns that table and the image table in one record. Row order matters, because controls
// are created in that order and it decides tab order, radio groups and which edit an up-down
// control attaches to. Control ids are unique only within a dialog: 1002 is Identify, Add or the
// ">" button depending on the window.
constexpr DWORD kV = WS_VISIBLE | WS_CHILD;
// WS_VISIBLE makes these dialogs appear as soon as they are created. DS_SETFONT marks a Win32
// template as carrying a font, so it has to stay as long as the rows of kDialogs name one.
constexpr DWORD kDlg = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT;

constexpr DIALOG_ITEM_TEMPLATE kKeepItems[] = {
    {"Static", "", 1069, 10, 10, 20, 20, kV | SS_ICON, 0},
    {"Static", "The changes have been applied.  Do you want to keep these settings?", 0xFFFF, 40, 10, 150, 20, kV, 0},
    {"Static", "", 1068, 40, 34, 150, 10, kV, 0},
    {"Button", "&Yes", 1, 50, 52, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "&No", 2, 106, 52, 50, 14, kV | WS_TABSTOP, 0},
};

// Save is id 1 and Close is id 2, so Enter saves and Esc closes. The list lacks
// LBS_NOINTEGRALHEIGHT, so Windows trims it to whole rows and it may end a little short of its 90
// units.
constexpr DIALOG_ITEM_TEMPLATE kNonStandardItems[] = {
    {"Button", "List of Activated Non-Standard Modes", 0xFFFF, 7, 7, 186, 110, kV | BS_GROUPBOX, 0},
    {"ListBox", "", 1026, 14, 20, 172, 90, kV | LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"Static",
     "The entrys are listed as Width x Height x Color x Refresh.  A zero in the color indicates activation of all "
     "color depths.  A zero in the refresh indicates activation of all refresh rates.",
     0xFFFF, 7, 122, 186, 34, kV, 0},
    {"Button", "Add", 1002, 200, 20, 50, 14, kV | WS_TABSTOP, 0},
    {"Button", "Delete", 1100, 200, 38, 50, 14, kV | WS_TABSTOP, 0},
    {"Button", "Save", 1, 200, 124, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "Close", 2, 200, 142, 50, 14, kV | WS_TABSTOP, 0},
};

// ES_NUMBER stops other characters from being typed but not from being pasted, so the text still
// needs checking when it is read. The colour depth is a drop-down list and can only be picked. Its
// height of 60 covers the opened list, not just the closed box.
constexpr DIALOG_ITEM_TEMPLATE kAddItems[] = {
    {"Static", "Enter zero in Vertical Refresh Rate to enable all available refresh rates.", 0xFFFF, 7, 7, 170, 18, kV, 0},
    {"Static", "Horizontal Resolution", 0xFFFF, 7, 30, 90, 10, kV, 0},
    {"Edit", "", 1101, 100, 28, 60, 12, kV | ES_NUMBER | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"Static", "Vertical Resolution", 0xFFFF, 7, 46, 90, 10, kV, 0},
    {"Edit", "", 1102, 100, 44, 60, 12, kV | ES_NUMBER | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"Static", "Color Depth", 0xFFFF, 7, 62, 90, 10, kV, 0},
    {"ComboBox", "", 1103, 100, 60, 60, 60, kV | CBS_DROPDOWNLIST | WS_TABSTOP, 0},
    {"Static", "Vertical Refresh Rate", 0xFFFF, 7, 78, 90, 10, kV, 0},
    {"Edit", "", 1104, 100, 76, 60, 12, kV | ES_NUMBER | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"Button", "OK", 1, 40, 98, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "Cancel", 2, 96, 98, 50, 14, kV | WS_TABSTOP, 0},
};

// The main window: preview, display selector, page tabs and the button row (40 x 16 each).
constexpr DIALOG_ITEM_TEMPLATE kMainItems[] = {
    {"Static", "", 1025, 4, 4, 268, 120, kV | WS_BORDER | SS_NOTIFY, 0},
    {"ComboBox", "", 1015, 4, 128, 268, 100, kV | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0},
    {"SysTabControl32", "", 1010, 4, 144, 268, 108, kV | WS_TABSTOP, 0},
    {"Button", "&Help", 1050, 4, 257, 40, 16, kV | WS_TABSTOP, 0},
    {"Button", "&Identify", 1002, 61, 257, 40, 16, kV | WS_TABSTOP, 0},
    {"Button", "&OK", 1, 118, 257, 40, 16, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "&Apply", 1009, 175, 257, 40, 16, kV | WS_TABSTOP, 0},
    {"Button", "&Close", 2, 232, 257, 40, 16, kV | WS_TABSTOP, 0},
};

// The pages: child dialogs inside the tab control.
constexpr DWORD kPage = DS_CONTROL | WS_CHILD | DS_SETFONT;
// Base style for page controls that the Tab key should reach. Labels, group boxes and up-down
// controls start from kV instead, so Tab passes over them.
constexpr DWORD kTab = kV | WS_TABSTOP;
// A group box is only a painted frame. It does not start a radio group; WS_GROUP on the first
// radio button does that.
constexpr DWORD kGroup = kV | BS_GROUPBOX;
// For this style the height in a row is that of the opened list: 1013 with 100 units still shows
// as a one-line box when closed.
constexpr DWORD kCombo = kTab | CBS_DROPDOWNLIST | WS_VSCROLL;
// Automatic radio buttons clear the others of their group when one is clicked. A group runs from a
// control with WS_GROUP to the next one that has it, in array order, so the first button of a set
// must add WS_GROUP and the rest must not.
constexpr DWORD kRadio = kTab | BS_AUTORADIOBUTTON;
// The box flips its own check mark on a click, so a handler needs only to read the state and must
// not toggle it again.
constexpr DWORD kCheck = kTab | BS_AUTOCHECKBOX;
// UDS_AUTOBUDDY attaches the control to the one created just before it, so its row must directly
// follow its edit's row; a row put between them would become the buddy. UDS_SETBUDDYINT then
// writes the position into that edit, and UDS_NOTHOUSANDS keeps separators out of the number.
constexpr DWORD kBuddyUpDown = kV | UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
// For counts, which have no sign. ES_NUMBER would also refuse a typed minus, so the array offset
// and overlap edits use kTab with ES_RIGHT instead.
constexpr DWORD kNumberEdit = kTab | ES_NUMBER | ES_RIGHT;

// The three attachment buttons form one group: WS_GROUP on 1027 opens it and WS_GROUP on 1022
// closes it. Without the second flag the List and Test buttons would belong to the radio group and
// the arrow keys would walk into them. The lower group box ends at 50 + 42 = 92, the full height
// of the page.
constexpr DIALOG_ITEM_TEMPLATE kSettingsItems[] = {
    {"Button", "Display Settings", 0xFFFF, 4, 0, 256, 48, kGroup, 0},
    {"Static", "Color Depth:", 0xFFFF, 10, 10, 90, 8, kV, 0},
    {"ComboBox", "", 1013, 10, 19, 96, 100, kCombo, 0},
    {"Static", "Resolution:", 0xFFFF, 112, 10, 70, 8, kV, 0},
    {"ComboBox", "", 1012, 112, 19, 72, 100, kCombo, 0},
    {"Static", "Refresh Rate:", 0xFFFF, 190, 10, 64, 8, kV, 0},
    {"ComboBox", "", 1014, 190, 19, 64, 100, kCombo, 0},
    {"Button", "Show monitor specific modes only", 1030, 10, 35, 180, 10, kCheck, 0},
    {"Button", "Desktop Attachment", 0xFFFF, 4, 50, 128, 42, kGroup, 0},
    {"Button", "Attach as Primary Display", 1027, 9, 60, 121, 10, kRadio | WS_GROUP, 0},
    {"Button", "Attach as Secondary Display", 1028, 9, 70, 121, 10, kRadio, 0},
    {"Button", "Unattached Display", 1029, 9, 80, 121, 10, kRadio, 0},
    {"Button", "&List All Modes", 1022, 136, 56, 124, 14, kTab | WS_GROUP, 0},
    {"Button", "&Test", 1023, 136, 74, 124, 14, kTab, 0},
};

// The ids 1016 to 1019 follow the angles 0, 90, 180 and 270, so id minus 1016 is the number of
// quarter turns: 1018 gives 2, which is 180 degrees. The icons stand between the radio buttons
// without WS_GROUP, so the four stay one group. Icon numbers do not follow the angles: 90 degrees
// uses 124 and 180 uses 123. A text such as "#122" names a resource by number.
constexpr DIALOG_ITEM_TEMPLATE kPositionItems[] = {
    {"Button", "Array Offset", 1007, 4, 0, 100, 56, kGroup, 0},
    {"Static", "X", 0xFFFF, 12, 17, 10, 8, kV, 0},
    {"Edit", "", 1003, 24, 15, 66, 12, kTab | ES_RIGHT | WS_GROUP, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1004, 80, 15, 10, 12, kBuddyUpDown, 0},
    {"Static", "Y", 0xFFFF, 12, 35, 10, 8, kV, 0},
    {"Edit", "", 1005, 24, 33, 66, 12, kTab | ES_RIGHT, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1006, 80, 33, 10, 12, kBuddyUpDown, 0},
    {"Button", "Rotation", 0xFFFF, 110, 0, 150, 90, kGroup, 0},
    {"Static", "#122", 0xFFFF, 118, 14, 21, 20, kV | SS_ICON, 0},
    {"Button", "0\xB0", 1016, 142, 20, 40, 10, kRadio | WS_GROUP, 0},
    {"Static", "#124", 0xFFFF, 188, 14, 21, 20, kV | SS_ICON, 0},
    {"Button", "90\xB0", 1017, 212, 20, 40, 10, kRadio, 0},
    {"Static", "#123", 0xFFFF, 118, 50, 21, 20, kV | SS_ICON, 0},
    {"Button", "180\xB0", 1018, 142, 56, 40, 10, kRadio, 0},
    {"Static", "#125", 0xFFFF, 188, 50, 21, 20, kV | SS_ICON, 0},
    {"Button", "270\xB0", 1019, 212, 56, 40, 10, kRadio, 0},
};

// These arrows have no buddy and show no number, so a click has an effect only through the
// notification sent to the page. The horizontal ones add UDS_HORZ in their rows.
constexpr DWORD kTvUpDown = kV | UDS_ARROWKEYS;
// A vertical trackbar has its minimum at the top, so its position grows downward. TBS_AUTOTICKS
// draws marks according to the range, which has to be set at run time.
constexpr DWORD kTvTrack = kTab | TBS_VERT | TBS_AUTOTICKS | TBS_BOTH;
// The page offers eight settings: two positions, two sizes, the format and three sliders. They
// match the eight named entries of TvKeys; the two entries without a name have no control here.
// The orders differ, as Contrast comes before Color here and after it in TvKeys, so a control's
// place must not be used as an index into that table.
constexpr DIALOG_ITEM_TEMPLATE kTvItems[] = {
    {"Button", "Centering", 0xFFFF, 4, 0, 64, 56, kGroup, 0},
    {"Static", "#131", 0xFFFF, 44, 14, 21, 20, kV | SS_ICON, 0},
    {"msctls_updown32", "", 1071, 28, 12, 12, 26, kTvUpDown, 0},
    {"msctls_updown32", "", 1072, 12, 40, 44, 11, kTvUpDown | UDS_HORZ, 0},
    {"Button", "Size", 0xFFFF, 72, 0, 64, 56, kGroup, 0},
    {"Static", "#130", 0xFFFF, 112, 14, 21, 20, kV | SS_ICON, 0},
    {"msctls_updown32", "", 1075, 96, 12, 12, 26, kTvUpDown, 0},
    {"msctls_updown32", "", 1076, 80, 40, 44, 11, kTvUpDown | UDS_HORZ, 0},
    {"Button", "Video Format", 0xFFFF, 4, 60, 132, 30, kGroup, 0},
    {"ComboBox", "", 1081, 12, 72, 116, 60, kCombo, 0},
    {"Button", "Picture", 0xFFFF, 140, 0, 120, 90, kGroup, 0},
    {"Static", "#127", 0xFFFF, 150, 10, 16, 16, kV | SS_BITMAP, 0},
    {"msctls_trackbar32", "", 1077, 146, 22, 24, 40, kTvTrack, 0},
    {"Static", "Brightness", 0xFFFF, 141, 63, 42, 8, kV | SS_CENTER, 0},
    {"Static", "#128", 0xFFFF, 190, 10, 16, 16, kV | SS_BITMAP, 0},
    {"msctls_trackbar32", "", 1078, 186, 22, 24, 40, kTvTrack, 0},
    {"Static", "Contrast", 0xFFFF, 184, 63, 36, 8, kV | SS_CENTER, 0},
    {"Static", "#129", 0xFFFF, 230, 10, 16, 16, kV | SS_BITMAP, 0},
    {"msctls_trackbar32", "", 1079, 226, 22, 24, 40, kTvTrack, 0},
    {"Static", "Color", 0xFFFF, 222, 63, 36, 8, kV | SS_CENTER, 0},
    {"Button", "Default", 1080, 170, 74, 60, 13, kTab, 0},
};

// Seven boxes at a pitch of 11 units, the last ending at 77 + 10 = 87 inside the 90-unit frame. An
// eighth at 88 would end at 98, below the 92-unit page. The ids are not in row order, so they
// cannot be computed from a row number.
constexpr DIALOG_ITEM_TEMPLATE kOptionsItems[] = {
    {"Button", "Options", 0xFFFF, 4, 0, 256, 90, kGroup, 0},
    {"Button", "Load at startup", 1065, 12, 11, 240, 10, kCheck, 0},
    {"Button", "Show in System Tray", 1024, 12, 22, 240, 10, kCheck, 0},
    {"Button", "Show reminder messages", 1066, 12, 33, 240, 10, kCheck, 0},
    {"Button", "Save settings for all users (global)", 1048, 12, 44, 240, 10, kCheck, 0},
    {"Button", "Hide resolutions below 640x480", 1037, 12, 55, 240, 10, kCheck, 0},
    {"Button", "Snap to edge display interface", 1070, 12, 66, 240, 10, kCheck, 0},
    {"Button", "Apply Display Layout after load", 1060, 12, 77, 240, 10, kCheck, 0},
};

// The two columns are 126 wide at 4 and 134, ending at 260 and leaving a 4-unit margin on the
// 264-unit page. WS_GROUP on 1033 starts the radio pair that chooses where the pattern shows,
// keeping it apart from the Start and End buttons before it.
constexpr DIALOG_ITEM_TEMPLATE kLayoutTestItems[] = {
    {"Button", "Configure Uniform Array", 1051, 4, 2, 126, 14, kTab, 0},
    {"Button", "Switch to Single Screen", 1057, 134, 2, 126, 14, kTab, 0},
    {"Button", "Copy selected settings to all Displays", 1038, 4, 18, 256, 14, kTab, 0},
    {"Button", "Load Layout", 1040, 4, 34, 126, 14, kTab, 0},
    {"Button", "Save Layout", 1039, 134, 34, 126, 14, kTab, 0},
    {"Button", "Test Pattern Generator", 0xFFFF, 4, 50, 256, 42, kGroup, 0},
    {"Static", "Pattern Type", 0xFFFF, 10, 63, 48, 8, kV, 0},
    {"ComboBox", "", 1032, 58, 61, 100, 120, kCombo, 0},
    {"Button", "Start Test", 1035, 162, 60, 46, 14, kTab | WS_GROUP, 0},
    {"Button", "End Test", 1036, 210, 60, 46, 14, kTab, 0},
    {"Button", "Show on selected display", 1033, 10, 79, 116, 10, kRadio | WS_GROUP, 0},
    {"Button", "Show on all attached displays", 1034, 130, 79, 126, 10, kRadio, 0},
};

// "List All Modes".
constexpr DIALOG_ITEM_TEMPLATE kListModesItems[] = {
    {"Button", "List of Available Modes", 0xFFFF, 7, 4, 172, 92, kGroup, 0},
    {"ListBox", "", 1026, 14, 16, 158, 74, kTab | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE},
    {"Button", "OK", 1, 73, 101, 50, 14, kTab | BS_DEFPUSHBUTTON, 0},
    {"Button", "Cancel", 2, 129, 101, 50, 14, kTab, 0},
};

// "Configure Uniform  Array".
constexpr DIALOG_ITEM_TEMPLATE kUniformItems[] = {
    {"Button", "Array Size", 0xFFFF, 7, 3, 96, 66, kGroup, 0},
    {"Static", "Horizontal Array Width", 0xFFFF, 13, 13, 88, 8, kV, 0},
    {"Edit", "", 1052, 13, 23, 44, 12, kNumberEdit | WS_GROUP, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1053, 47, 23, 10, 12, kBuddyUpDown, 0},
    {"Static", "Vertical Array Height", 0xFFFF, 13, 40, 88, 8, kV, 0},
    {"Edit", "", 1054, 13, 50, 44, 12, kNumberEdit, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1055, 47, 50, 10, 12, kBuddyUpDown, 0},
    {"Button", "Options", 0xFFFF, 107, 3, 129, 66, kGroup, 0},
    {"Button", "Use all displays", 1061, 112, 14, 122, 10, kRadio | WS_GROUP, 0},
    {"Button", "Use only attached displays", 1062, 112, 27, 122, 10, kRadio, 0},
    {"Button", "Use only odd displays", 1063, 112, 40, 122, 10, kRadio, 0},
    {"Button", "Use only even displays", 1064, 112, 53, 122, 10, kRadio, 0},
    {"Static", "", 1058, 7, 75, 96, 8, kV, 0},
    {"Button", "OK", 1, 130, 72, 50, 14, kTab | WS_GROUP, 0},
    {"Button", "Cancel", 2, 186, 72, 50, 14, kTab | BS_DEFPUSHBUTTON, 0},
};

// "Display Options": the driver's rule values.
constexpr DIALOG_ITEM_TEMPLATE kDisplayOptionsItems[] = {
    {"Button", "Registry Options", 0xFFFF, 7, 4, 206, 128, kGroup, 0},
    {"Button", "Driver restricts video modes", 1084, 14, 16, 192, 10, kCheck, 0},
    {"Button", "Operating System restricts video modes", 1088, 14, 27, 192, 10, kCheck, 0},
    {"Button", "Default Monitor supports up to 1600x1200", 1085, 14, 38, 192, 10, kCheck, 0},
    {"Button", "Enable LargeDesktop Modes", 1087, 14, 49, 192, 10, kCheck, 0},
    {"Button", "Enable Overlay Theater Mode", 1092, 14, 60, 192, 10, kCheck, 0},
    {"Button", "Enable CRT Non-Standard Modes", 1093, 14, 71, 192, 10, kCheck, 0},
    {"Button", "Use Last Selected Scheme", 1106, 14, 82, 192, 10, kCheck, 0},
    {"Button", "Use DVI DetailedTiming", 1107, 14, 93, 192, 10, kCheck, 0},
    {"Button", "Force CRT on Primary if no monitor detected", 1108, 14, 104, 192, 10, kCheck, 0},
    {"Button", "Force CRT on Secondary if no monitor detected", 1109, 14, 115, 192, 10, kCheck, 0},
    {"Static", "Changes made here will take effect upon reboot.", 0xFFFF, 7, 137, 206, 8, kV, 0},
    {"Button", "OK", 1, 107, 150, 50, 14, kTab | BS_DEFPUSHBUTTON, 0},
    {"Button", "Cancel", 2, 163, 150, 50, 14, kTab, 0},
};

// "MultiScreen Properties": the adapter's array record.
constexpr DWORD kMemberList = kTab | WS_VSCROLL | LBS_NOTIFY | LBS_MULTIPLESEL | LBS_NOINTEGRALHEIGHT;
// The mirror box 1014 and its combo 1004 start disabled and stay so until code enables them. Both
// lists allow multiple selection, so several displays can be moved with one click. Width and
// height take digits only, while the overlap edits also accept a minus sign. Many ids here mean
// something else elsewhere: 1009 is the X overlap edit but Apply in the main window, so a lookup
// must use this dialog's own handle.
constexpr DIALOG_ITEM_TEMPLATE kMultiScreenItems[] = {
    {"Button", "Enable MultiScreen mode", 1094, 7, 6, 120, 10, kCheck, 0},
    {"Button", "Mirror mode on", 1014, 150, 6, 70, 10, kCheck | WS_DISABLED, 0},
    {"ComboBox", "", 1004, 224, 4, 69, 60, kCombo | WS_DISABLED, 0},
    {"Static",
     "Allocate displays from the available list to build an array.  Set the array width, height and overlap as "
     "needed.",
     0xFFFF, 7, 20, 286, 16, kV, 0},
    {"Static", "Available Displays", 0xFFFF, 7, 40, 80, 8, kV, 0},
    {"ListBox", "", 1000, 7, 50, 74, 70, kMemberList, WS_EX_CLIENTEDGE},
    {"Button", ">", 1002, 86, 64, 24, 14, kTab, 0},
    {"Button", "<", 1003, 86, 84, 24, 14, kTab, 0},
    {"Static", "Displays Allocated", 0xFFFF, 115, 40, 80, 8, kV, 0},
    {"ListBox", "", 1001, 115, 50, 74, 70, kMemberList, WS_EX_CLIENTEDGE},
    {"Button", "Array Size", 0xFFFF, 196, 38, 100, 42, kGroup, 0},
    {"Static", "Array Width", 0xFFFF, 201, 51, 54, 8, kV, 0},
    {"Edit", "", 1005, 259, 49, 28, 12, kNumberEdit, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1007, 277, 49, 10, 12, kBuddyUpDown, 0},
    {"Static", "Array Height", 0xFFFF, 201, 65, 54, 8, kV, 0},
    {"Edit", "", 1006, 259, 63, 28, 12, kNumberEdit, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1008, 277, 63, 10, 12, kBuddyUpDown, 0},
    {"Button", "Array Overlap", 0xFFFF, 196, 82, 100, 42, kGroup, 0},
    {"Static", "X Overlap", 0xFFFF, 201, 95, 54, 8, kV, 0},
    {"Edit", "", 1009, 259, 93, 28, 12, kTab | ES_RIGHT, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1012, 277, 93, 10, 12, kBuddyUpDown, 0},
    {"Static", "Y Overlap", 0xFFFF, 201, 109, 54, 8, kV, 0},
    {"Edit", "", 1010, 259, 107, 28, 12, kTab | ES_RIGHT, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1013, 277, 107, 10, 12, kBuddyUpDown, 0},
    {"Static", "", 1058, 7, 126, 196, 8, kV, 0},
    {"Button", "OK", 1, 131, 140, 50, 14, kTab | BS_DEFPUSHBUTTON, 0},
    {"Button", "Cancel", 2, 187, 140, 50, 14, kTab, 0},
    {"Button", "&Help", 1050, 243, 140, 50, 14, kTab, 0},
};

// About and the welcome.
constexpr DWORD kSmallDlg = kDlg | DS_CENTER;
// The text 2027 is empty here and is left for code to fill; as a left-aligned static it wraps
// within its 216 by 48 units. No control has id 2, yet Esc still sends that id to the dialog.
constexpr DIALOG_ITEM_TEMPLATE kAboutItems[] = {
    {"Static", "#116", 0xFFFF, 4, 4, 21, 20, kV | SS_ICON, 0},
    {"Static", "", 2027, 36, 4, 216, 48, kV | SS_LEFT, 0},
    {"Button", "OK", 1, 208, 56, 40, 16, kTab | BS_DEFPUSHBUTTON, 0},
};
// The adjacent literals join into one string, so the space at the end of a piece must stay. A hex
// escape takes in all hex digits after it, and here the blank after \x99 ends it. The box 1096
// carries the choice not to show the message again.
constexpr DIALOG_ITEM_TEMPLATE kWelcomeItems[] = {
    {"Static",
     "Thank you for choosing Quornel.  To configure multiple monitor settings open Tilewain\x99 from the system "
     "tray icon",
     0xFFFF, 4, 4, 192, 20, kV, 0},
    {"Static", "#136", 0xFFFF, 197, 12, 11, 10, kV | SS_BITMAP, 0},
    {"Static",
     "For help, write to support@quornel.example or call our technical support line, 0800 555 0146.",
     0xFFFF, 4, 28, 200, 20, kV, 0},
    {"Static", "#138", 0xFFFF, 57, 52, 97, 21, kV | SS_BITMAP, 0},
    {"Button", "Do not show this message in the future", 1096, 4, 76, 138, 10, kCheck, 0},
    {"Button", "OK", 1, 168, 72, 40, 16, kTab | BS_DEFPUSHBUTTON, 0},
};

// A row holds the resource id, style, extended style, position, size, title, font and point size,
// then the item array and its length. std::size keeps the length right when controls are added,
// but a new array is reachable only through a row here. Rows are not sorted by id (121 comes
// before 107), so a search must not assume order. The main window and the pages lack WS_VISIBLE
// and stay hidden until shown. A page of 264 by 92 leaves 4 by 16 units of the 268 by 108 tab
// control for its border and tabs.
constexpr DIALOG_TEMPLATE kDialogs[] = {
    {101, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, 0, 0, 0, 276, 277, "Tilewain by Quornel",
     "MS Sans Serif", 8, kMainItems, std::size(kMainItems)},
    {106, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, kSettingsItems, std::size(kSettingsItems)},
    {108, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, kPositionItems, std::size(kPositionItems)},
    {110, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, kOptionsItems, std::size(kOptionsItems)},
    {112, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, kTvItems, std::size(kTvItems)},
    {121, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, kLayoutTestItems, std::size(kLayoutTestItems)},
    {107, kDlg | DS_CENTER, 0, 0, 0, 186, 121, "List All Modes", "MS Sans Serif", 8, kListModesItems,
     std::size(kListModesItems)},
    {115, kDlg | DS_CENTER, 0, 0, 0, 240, 89, "Configure Uniform  Array", "MS Sans Serif", 8, kUniformItems,
     std::size(kUniformItems)},
    {132, kDlg | DS_CENTER, 0, 0, 0, 220, 170, "Display Options", "MS Sans Serif", 8, kDisplayOptionsItems,
     std::size(kDisplayOptionsItems)},
    {133, kDlg | DS_CENTER, 0, 0, 0, 300, 160, "MultiScreen Properties", "MS Sans Serif", 8, kMultiScreenItems,
     std::size(kMultiScreenItems)},
    {113, kSmallDlg, 0, 0, 0, 256, 79, "About Tilewain", "Arial", 8, kAboutItems, std::size(kAboutItems)},
    {134, kSmallDlg, 0, 0, 0, 212, 91, "Tilewain by Quornel", "Arial", 8, kWelcomeItems, std::size(kWelcomeItems)},
    {120, kDlg, 0, 0, 0, 200, 74, "Tilewain Settings", "MS Sans Serif", 8, kKeepItems, std::size(kKeepItems)},
    {139, kDlg, 0, 0, 0, 258, 164, "Non-Standard Modes", "MS Sans Serif", 8, kNonStandardItems, std::size(kNonStandardItems)},
    {140, kDlg, 0, 0, 0, 184, 120, "Add Non-Standard Mode", "MS Sans Serif", 8, kAddItems, std::size(kAddItems)},
};
}  // namespace

// The result points to a static object that lives until the program ends, so callers share one
// record, get the same address on each call and must not free it.
const PROGRAM_RESOURCES* TilewainResources() {
  // The lambda runs on the first call only, and C++ guarantees a single initialization even when
  // threads arrive together. Later calls skip it, so the images are asked for once.
  static const PROGRAM_RESOURCES resources = [] {
    std::size_t images = 0;
    // This call must come before the record is built, because it receives the address of the count
    // that the record then stores next to the table.
    const IMAGE_RESOURCE* table = TilewainImages(&images);
    // The tables go in as pairs of pointer and count, in the order dialogs, images and a last pair
    // left empty with a null pointer and zero. A count must stay beside its own table.
    return PROGRAM_RESOURCES{kDialogs, std::size(kDialogs), table, images, nullptr, 0};
  }();
  return &resources;
}
