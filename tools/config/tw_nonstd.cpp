// Extra display modes the display layer reads from the adapter's key: listed, added and deleted here, saved
// as BCD entries, eight to a value.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tilewain.h"

// Keeps the extra modes as text lines in a list box, which is the working copy while the dialog is
// open: stored BCD entries are expanded into lines when it opens, and saving parses the lines back
// into numbers. Nothing is written to the device key before the save command, so closing drops the
// edits. A second dialog collects one new mode and hands it over through these four globals, which
// are read only after that dialog ends with 1.
WORD NewModeWidth = 0, NewModeHeight = 0, NewModeDepth = 0, NewModeRefresh = 0;

namespace {

// kSave and kClose have the values of IDOK and IDCANCEL, so Escape in the dialog arrives as
// kClose.
constexpr int kModeList = 1026, kAdd = 1002, kDelete = 1100, kSave = 1, kClose = 2;
constexpr int kWidthEdit = 1101, kHeightEdit = 1102, kDepthCombo = 1103, kRefreshEdit = 1104;
constexpr int kAddDialog = 140;
constexpr int kEntryBytes = 8;
constexpr WORD kMinSize = 100;      // a width or height must be above this
constexpr WORD kRefreshLimit = 300;  // and the refresh below this
// Combo rows; each index must match the one in kDepths below, where All is stored as 0.
constexpr const char* kDepthNames[] = {"All", "8 bit", "16 bit", "32 bit"};
constexpr WORD kDepths[] = {0, 8, 16, 32};

void ValueName(char (&out)[40], int n) { std::snprintf(out, sizeof out, "DALNonStandardModesBCD%d", n); }

// The text doubles as storage: Save reads the four numbers back with the same pattern, so the two
// formats must change together.
void AddItem(HWND list, unsigned w, unsigned h, unsigned depth, unsigned refresh) {
  char text[64];
  std::snprintf(text, sizeof text, "%ux%u, %u bit at %uHz", w, h, depth, refresh);
  SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

int Count(HWND list) { return static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0)); }

// Fills the values from number 1 upward without a gap, because loading stops at the first value it
// cannot read. The names left over are passed null data of size zero.
void Save(HWND list) {
  const int n = Count(list);
  // Rounds up: at eight to a value, 9 modes give (9 + 7) / 8 = 2 values, the second starting at
  // item 8. An empty list gives 0.
  const int values = (n + kNonStandardPerValue - 1) / kNonStandardPerValue;
  for (int k = 1; k <= values && k <= kNonStandardValues; ++k) {
    BYTE data[kNonStandardPerValue * kEntryBytes] = {};
    int entries = 0;
    for (int item = (k - 1) * kNonStandardPerValue; item < n && entries < kNonStandardPerValue; ++item, ++entries) {
      char text[64] = {};
      // LB_GETTEXT takes no buffer size, so the length is checked first. It excludes the
      // terminator, so 63 characters still fit.
      if (SendMessageA(list, LB_GETTEXTLEN, item, 0) >= static_cast<LRESULT>(sizeof text)) break;
      SendMessageA(list, LB_GETTEXT, item, reinterpret_cast<LPARAM>(text));
      unsigned v[4] = {};
      std::sscanf(text, "%ux%u, %u bit at %uHz", &v[0], &v[1], &v[2], &v[3]);
      // Width, height, depth and refresh go to offsets 0, 2, 4 and 6 of the entry, high byte
      // first, as the loader unpacks them.
      for (int f = 0; f < 4; ++f)
        PackBcd(static_cast<WORD>(v[f]), &data[entries * kEntryBytes + 2 * f], &data[entries * kEntryBytes + 2 * f + 1]);
    }
    char name[40];
    ValueName(name, k);
    SetDeviceKeyValue(SelectedDisplay, name, data, static_cast<DWORD>(entries * kEntryBytes));
  }
  for (int k = values + 1; k <= kNonStandardValues; ++k) {
    char name[40];
    ValueName(name, k);
    SetDeviceKeyValue(SelectedDisplay, name, nullptr, 0);
  }
}

}  // namespace

// 1920 becomes 0x19 and 0x20: thousands and hundreds in the high byte, tens and units in the low
// one. Two bytes hold four digits, hence the modulo.
void PackBcd(WORD value, BYTE* high, BYTE* low) {
  const unsigned v = value % 10000;
  *high = static_cast<BYTE>((v / 1000) << 4 | (v / 100) % 10);
  *low = static_cast<BYTE>(((v / 10) % 10) << 4 | v % 10);
}

// Nibbles above 9 decode as their value (at most 16,665 for the two bytes).
WORD UnpackBcd(BYTE high, BYTE low) {
  return static_cast<WORD>(((high >> 4) * 10 + (high & 15)) * 100 + (low >> 4) * 10 + (low & 15));
}

INT_PTR NonStandardModesDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  HWND list = GetDlgItem(h, kModeList);
  switch (msg) {
    case WM_INITDIALOG:
      for (int n = 1; n <= kNonStandardValues; ++n) {
        BYTE data[kNonStandardPerValue * kEntryBytes];
        DWORD size = sizeof data;
        char name[40];
        ValueName(name, n);
        if (!QueryDeviceKeyValue(SelectedDisplay, name, data, &size) || size < kEntryBytes) break;
        // Only whole entries are read: a size of 20 gives those at 0 and 8 and ignores the last 4
        // bytes.
        for (DWORD at = 0; at + kEntryBytes <= size && Count(list) < kNonStandardModesMax; at += kEntryBytes) {
          const BYTE* e = data + at;
          AddItem(list, UnpackBcd(e[0], e[1]), UnpackBcd(e[2], e[3]), UnpackBcd(e[4], e[5]), UnpackBcd(e[6], e[7]));
        }
      }
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kAdd:
          if (Count(list) >= kNonStandardModesMax) return TRUE;
          if (DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kAddDialog), h, AddNonStandardModeDialogProc, 0) == 1)
            AddItem(list, NewModeWidth, NewModeHeight, NewModeDepth, NewModeRefresh);
          return TRUE;
        case kDelete:
          if (Count(list) > 0) {
            // Without a selection this is LB_ERR, which must not be passed on as an index.
            const LRESULT sel = SendMessageA(list, LB_GETCURSEL, 0, 0);
            if (sel != LB_ERR) SendMessageA(list, LB_DELETESTRING, static_cast<WPARAM>(sel), 0);
          }
          return TRUE;
        case kSave:
          Save(list);
          EndDialog(h, 1);
          return TRUE;
        case kClose: EndDialog(h, 0); return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

INT_PTR AddNonStandardModeDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      for (const char* s : kDepthNames) SendDlgItemMessageA(h, kDepthCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      SendDlgItemMessageA(h, kDepthCombo, CB_SETCURSEL, 0, 0);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        const WORD w = static_cast<WORD>(GetDlgItemInt(h, kWidthEdit, nullptr, FALSE));
        const WORD ht = static_cast<WORD>(GetDlgItemInt(h, kHeightEdit, nullptr, FALSE));
        const WORD refresh = static_cast<WORD>(GetDlgItemInt(h, kRefreshEdit, nullptr, FALSE));
        // 100 is refused and 101 accepted; a refresh of 299 passes and 300 does not. Text that is
        // not a number reads as 0. A refusal ends like Cancel, leaving the globals untouched.
        if (w <= kMinSize || ht <= kMinSize || refresh >= kRefreshLimit) {
          EndDialog(h, 0);
          return TRUE;
        }
        const LRESULT sel = SendDlgItemMessageA(h, kDepthCombo, CB_GETCURSEL, 0, 0);
        NewModeWidth = w;
        NewModeHeight = ht;
        // No selection (a negative index) counts as All.
        NewModeDepth = sel >= 0 && sel < static_cast<LRESULT>(std::size(kDepths)) ? kDepths[sel] : 0;
        NewModeRefresh = refresh;
        EndDialog(h, 1);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(h, 0);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}
