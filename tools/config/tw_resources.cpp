// The tool's dialog templates (in dialog units).
#include <iterator>

#include "tilewain.h"

namespace {

constexpr DWORD kV = WS_VISIBLE | WS_CHILD;
constexpr DWORD kDlg = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT;

constexpr DIALOG_ITEM_TEMPLATE kKeepItems[] = {
    {"Static", "", 1069, 10, 10, 20, 20, kV | SS_ICON, 0},
    {"Static", "The changes have been applied.  Do you want to keep these settings?", 0xFFFF, 40, 10, 150, 20, kV, 0},
    {"Static", "", 1068, 40, 34, 150, 10, kV, 0},
    {"Button", "&Yes", 1, 50, 52, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "&No", 2, 106, 52, 50, 14, kV | WS_TABSTOP, 0},
};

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

constexpr DIALOG_TEMPLATE kDialogs[] = {
    {101, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, 0, 0, 0, 276, 277, "Tilewain by Quornel",
     "MS Sans Serif", 8, kMainItems, std::size(kMainItems)},
    {106, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, nullptr, 0},
    {108, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, nullptr, 0},
    {110, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, nullptr, 0},
    {112, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, nullptr, 0},
    {121, kPage, 0, 0, 0, 264, 92, "", "MS Sans Serif", 8, nullptr, 0},
    {120, kDlg, 0, 0, 0, 200, 74, "Tilewain Settings", "MS Sans Serif", 8, kKeepItems, std::size(kKeepItems)},
    {139, kDlg, 0, 0, 0, 258, 164, "Non-Standard Modes", "MS Sans Serif", 8, kNonStandardItems, std::size(kNonStandardItems)},
    {140, kDlg, 0, 0, 0, 184, 120, "Add Non-Standard Mode", "MS Sans Serif", 8, kAddItems, std::size(kAddItems)},
};
constexpr PROGRAM_RESOURCES kResources{kDialogs, std::size(kDialogs), nullptr, 0, nullptr, 0};

}  // namespace

const PROGRAM_RESOURCES* TilewainResources() { return &kResources; }
