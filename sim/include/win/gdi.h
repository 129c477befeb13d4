// The drawing services of a user-mode program (device contexts, pens, brushes, fonts, shapes, text) and the
// display-settings services (display devices, their modes, mode changes, escapes to a display's driver).
#pragma once

#include <cstddef>

#include "win/base.h"
#include "win/gditypes.h"
#include "win/winddi.h"

using HDC = struct HDC__*;
using HGDIOBJ = void*;
using HBRUSH = struct HBRUSH__*;
using HPEN = struct HPEN__*;
using HFONT = struct HFONT__*;
using HRGN = struct HRGN__*;
using HICON = struct HICON__*;
using HCURSOR = HICON;

// Has the same two LONG members as POINTL in gditypes.h but is a separate type, so a POINTL* does
// not convert to LPPOINT without a cast.
struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;
struct SIZE {
  LONG cx;
  LONG cy;
};
using LPSIZE = SIZE*;
// Right and bottom are exclusive.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

// Red lands in the low byte, so RGB(0x12, 0x34, 0x56) gives 0x00563412. The casts make the shifts
// unsigned 32-bit, and the top byte stays 0.
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return r | (static_cast<DWORD>(g) << 8) | (static_cast<DWORD>(b) << 16); }
// The narrowing cast does the masking: from 0x00563412 this keeps 0x12, and the two functions
// below first shift their byte down to the same place.
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>(c >> 8); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>(c >> 16); }
// Cannot collide with an RGB() result, whose top byte is 0. Test for it before splitting a colour,
// since GetRValue would turn it into an ordinary 255.
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
// Same index as NULL_BRUSH, so a switch over stock objects cannot have a case for both.
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
// Brushes, pens and fonts share one index range, because GetStockObject gets only the number and
// no object kind.
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int OEM_FIXED_FONT = 10;
constexpr int ANSI_FIXED_FONT = 11;
constexpr int ANSI_VAR_FONT = 12;
constexpr int SYSTEM_FONT = 13;
constexpr int DEFAULT_GUI_FONT = 17;

constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// GetDeviceCaps indexes.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int VREFRESH = 116;

// DrawText formats.
constexpr UINT DT_TOP = 0x0;
// DT_TOP and DT_LEFT are zero, so an & test cannot find them; they hold when neither of the other
// alignment bits for that direction is set.
constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
// In Win32, DT_VCENTER and DT_BOTTOM take effect only together with DT_SINGLELINE.
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_BOTTOM = 0x8;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_EXPANDTABS = 0x40;
constexpr UINT DT_NOCLIP = 0x100;
// Measures instead of drawing: the size needed is written back into the rectangle, which is why
// DrawTextA takes a non-const one.
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;

// CreateFont values.
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr BYTE OUT_DEFAULT_PRECIS = 0;
constexpr BYTE OUT_OUTLINE_PRECIS = 8;
constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
constexpr BYTE DEFAULT_QUALITY = 0;
constexpr BYTE DEFAULT_PITCH = 0;
constexpr BYTE FF_DONTCARE = 0;
constexpr BYTE FF_SWISS = 0x20;

// ---- display settings ----
constexpr int CCHDEVICENAME_A = 32;
// The ANSI mode record: 156 bytes, no pointers.
struct DEVMODEA {
  // One byte per character, where DEVMODEW has two. This array and dmFormName each save 32 bytes,
  // the whole difference between 220 and 156, so the members after this one sit at other offsets
  // than in DEVMODEW.
  BYTE dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  // By the Win32 convention the caller sets this to sizeof(DEVMODEA) before passing the record;
  // dmDriverExtra counts driver bytes that follow it.
  WORD dmSize;
  WORD dmDriverExtra;
  // DM_* bits naming the members that count. A change of width and height alone sets DM_PELSWIDTH
  // | DM_PELSHEIGHT, 0x00180000.
  DWORD dmFields;
  // Both views take 16 bytes: eight SHORTs, or a POINTL and two DWORDs. Writing a printer member
  // overwrites the display members in the same place.
  union {
    struct {
      SHORT dmOrientation;
      SHORT dmPaperSize;
      SHORT dmPaperLength;
      SHORT dmPaperWidth;
      SHORT dmScale;
      SHORT dmCopies;
      SHORT dmDefaultSource;
      SHORT dmPrintQuality;
    };
    struct {
      POINTL dmPosition;
      DWORD dmDisplayOrientation;
      DWORD dmDisplayFixedOutput;
    };
  };
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  BYTE dmFormName[CCHFORMNAME];
  // Fills the last two bytes before an aligned DWORD: 60 + 10 for the five SHORTs + 32 for the
  // form name + 2 = 104, the offset asserted for dmBitsPerPel.
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  union {
    DWORD dmDisplayFlags;
    DWORD dmNup;
  };
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
using LPDEVMODEA = DEVMODEA*;
static_assert(sizeof(DEVMODEA) == 156);
static_assert(offsetof(DEVMODEA, dmSize) == 36);
static_assert(offsetof(DEVMODEA, dmFields) == 40);
static_assert(offsetof(DEVMODEA, dmPosition) == 44);
static_assert(offsetof(DEVMODEA, dmBitsPerPel) == 104);
static_assert(offsetof(DEVMODEA, dmPelsWidth) == 108);
static_assert(offsetof(DEVMODEA, dmPelsHeight) == 112);
static_assert(offsetof(DEVMODEA, dmDisplayFrequency) == 120);

// A display device: the short form (168 bytes) and the full form (424) that adds the device id and key.
struct DISPLAY_DEVICEA {
  // Set by the caller before the call, as it is the only sign of how much storage lies behind the
  // pointer.
  DWORD cb;
  CHAR DeviceName[32];
  CHAR DeviceString[128];
  DWORD StateFlags;
  CHAR DeviceID[128];
  CHAR DeviceKey[128];
};
using PDISPLAY_DEVICEA = DISPLAY_DEVICEA*;
// 4 + 32 + 128 + 4 = 168, exactly where DeviceID starts. With a short record, a write to DeviceID
// or DeviceKey would land beyond the caller's storage.
constexpr DWORD kDisplayDeviceShortSize = 168;
static_assert(sizeof(DISPLAY_DEVICEA) == 424);
static_assert(offsetof(DISPLAY_DEVICEA, DeviceID) == kDisplayDeviceShortSize);
static_assert(offsetof(DISPLAY_DEVICEA, DeviceKey) == 296);

constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_MULTI_DRIVER = 0x00000002;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;
constexpr DWORD DISPLAY_DEVICE_VGA_COMPATIBLE = 0x00000010;
constexpr DWORD DISPLAY_DEVICE_REMOVABLE = 0x00000020;
constexpr DWORD DISPLAY_DEVICE_MODESPRUNED = 0x08000000;
// The monitor flags reuse the values of ATTACHED_TO_DESKTOP and MULTI_DRIVER, so StateFlags can be
// read only when it is known whether an adapter or a monitor was enumerated.
constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;  // of a monitor
constexpr DWORD DISPLAY_DEVICE_ATTACHED = 0x00000002;

// These two take the top of the DWORD range (0xFFFFFFFF and 0xFFFFFFFE), clear of the mode
// indexes, which count up from 0.
constexpr DWORD ENUM_CURRENT_SETTINGS = static_cast<DWORD>(-1);
constexpr DWORD ENUM_REGISTRY_SETTINGS = static_cast<DWORD>(-2);
constexpr DWORD EDS_RAWMODE = 0x00000002;

constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
constexpr DWORD CDS_TEST = 0x00000002;
constexpr DWORD CDS_FULLSCREEN = 0x00000004;
constexpr DWORD CDS_GLOBAL = 0x00000008;
constexpr DWORD CDS_SET_PRIMARY = 0x00000010;
constexpr DWORD CDS_RESET = 0x40000000;
// In Win32 this goes with CDS_UPDATEREGISTRY to store settings for several displays without
// applying them; a final call with a null device and mode then applies them together.
constexpr DWORD CDS_NORESET = 0x10000000;

constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
// Positive, yet not an error: a check for failure has to test for values below 0, not for anything
// other than DISP_CHANGE_SUCCESSFUL.
constexpr LONG DISP_CHANGE_RESTART = 1;
constexpr LONG DISP_CHANGE_FAILED = -1;
constexpr LONG DISP_CHANGE_BADMODE = -2;
constexpr LONG DISP_CHANGE_NOTUPDATED = -3;
constexpr LONG DISP_CHANGE_BADFLAGS = -4;
constexpr LONG DISP_CHANGE_BADPARAM = -5;

extern "C" {

// ---- device contexts ----
// A DC on a display ("\\.\DISPLAYn", or "DISPLAY" for the primary); with a mode, that mode is set on the
// display while the DC lives (a detached display included).
HDC CreateDCA(LPCSTR pwszDriver, LPCSTR pwszDevice, LPCSTR pszPort, const DEVMODEA* pdm);
// Also ends the hold on a mode that was passed to CreateDCA, since that mode lasts only as long as
// its DC.
BOOL DeleteDC(HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
int GetDeviceCaps(HDC hdc, int index);
// The driver's signed answer; -1 when the display has no driver or the buffers are bad.
int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData);

// ---- objects ----
HGDIOBJ GetStockObject(int i);
// Returns the object that was selected before. Keep it and select it back before deleting the new
// object or the DC.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
BOOL DeleteObject(HGDIOBJ ho);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateHatchBrush(int iHatch, COLORREF color);
HPEN CreatePen(int iStyle, int cWidth, COLORREF color);
HFONT CreateFontA(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                  DWORD iQuality, DWORD iPitchAndFamily, LPCSTR pszFaceName);
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);

// ---- attributes ----
int SetBkMode(HDC hdc, int mode);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF SetTextColor(HDC hdc, COLORREF color);

// ---- drawing (right and bottom exclusive) ----
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);
// lppt receives the previous position and may be null in Win32. The position set here is where the
// next LineTo starts.
BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT lppt);
// The end point itself is not drawn but becomes the new current position, so chained calls join
// up.
BOOL LineTo(HDC hdc, int x, int y);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
int FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
// A cchText of -1 means a null-terminated string in Win32, whereas TextOutA and
// GetTextExtentPoint32A need the real count.
int DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format);
BOOL TextOutA(HDC hdc, int x, int y, LPCSTR lpString, int c);
BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR lpString, int c, LPSIZE psizl);
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);

// ---- display settings ----
// lpDevice null: the display adapters, by index; a display's name: its monitors. The size field says which
// form the caller holds (168 or 424 bytes).
BOOL EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEA lpDisplayDevice, DWORD dwFlags);
// Has no flags parameter, so a caller that wants EDS_RAWMODE must use the Ex form.
BOOL EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode);
BOOL EnumDisplaySettingsExA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode, DWORD dwFlags);
LONG ChangeDisplaySettingsA(DEVMODEA* lpDevMode, DWORD dwFlags);
LONG ChangeDisplaySettingsExA(LPCSTR lpszDeviceName, DEVMODEA* lpDevMode, HWND hwnd, DWORD dwflags, LPVOID lParam);

}  // extern "C"

constexpr DWORD SRCCOPY = 0x00CC0020;
