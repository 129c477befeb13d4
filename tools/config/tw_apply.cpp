// Applying the pending settings, the fifteen-second question whether to keep them, the revert, undo, and
// the five-second mode test.
#include <cstdio>
#include <cstring>

#include "tilewain.h"

namespace {

constexpr int kKeepDialog = 120;
constexpr int kKeepYes = 1, kKeepNo = 2;
constexpr int kCountdownLabel = 1068, kQuestionIcon = 1069;
constexpr UINT_PTR kCountdownTimer = 1;
constexpr int kCountdownStart = 15;
constexpr DWORD kTestModeMs = 5000;
constexpr DWORD kTestModeFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
static_assert(kTestModeFields == 0x7C0000);

int Countdown = 0;

void NameMode(DEVMODEA* m, const DISPLAY_ENTRY* d) {
  static_assert(sizeof m->dmDeviceName == sizeof d->Device.DeviceName);
  std::memcpy(m->dmDeviceName, d->Device.DeviceName, sizeof m->dmDeviceName);
  m->dmDeviceName[sizeof m->dmDeviceName - 1] = 0;
  m->dmSize = kDevModeSize;
}

// A copy of the mode in effect that detaches the display (size, depth and frequency 0, place kept).
DEVMODEA DetachingMode(const DISPLAY_ENTRY* d) {
  DEVMODEA m = d->ModeInEffect;
  NameMode(&m, d);
  m.dmFields = kModeBits;
  m.dmPelsWidth = m.dmPelsHeight = m.dmBitsPerPel = m.dmDisplayFrequency = 0;
  return m;
}

bool RotationPending(const DISPLAY_ENTRY& d) {
  return (d.Flags & DF_ROTATE) && d.PendingRotation != d.RotationInEffect;
}

// An array record the apply sent goes back as it was in effect, and the tile shows it again.
void RevertArrayRecord(DISPLAY_ENTRY* d) {
  if (!d->ArrayConfig || !d->ArrayConfigInEffect ||
      std::memcmp(d->ArrayConfig, d->ArrayConfigInEffect, sizeof(MP_ARRAY_CONFIG)) == 0)
    return;
  *d->ArrayConfig = *d->ArrayConfigInEffect;
  WriteArrayConfig(d);
  d->Flags |= DF_RELABEL;
}

void RevertRotation(DISPLAY_ENTRY* d) {
  d->PendingMode = d->ModeInEffect;
  d->PendingMode.dmFields |= DM_PELSWIDTH | DM_PELSHEIGHT;
  TurnDisplay(d, d->RotationInEffect, FALSE, TRUE);
  d->PendingMode.dmFields |= DM_PELSWIDTH | DM_PELSHEIGHT;
  // The attachment goes back too: the mode is set with the pending one, which may be the refused detach.
  d->Device.StateFlags = d->AppliedStateFlags;
  ApplyDisplayMode(d, 1);
  RebuildModeList(d, TRUE);
}

}  // namespace

BOOL ApplyDisplayMode(DISPLAY_ENTRY* d, int how) {
  DEVMODEA m = how == 0 ? d->ModeInEffect : d->PendingMode;
  NameMode(&m, d);
  m.dmFields |= DM_DISPLAYFREQUENCY;
  const uint32_t state = how == 0 ? d->AppliedStateFlags : d->Device.StateFlags;
  if (!(state & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) {
    m.dmFields = kModeBits;
    m.dmPelsWidth = m.dmPelsHeight = m.dmBitsPerPel = m.dmDisplayFrequency = 0;
  }
  DWORD flags = CDS_UPDATEREGISTRY;
  if (how == 2) flags |= CDS_NORESET;
  if (Options.SaveSettingsAsGlobal) flags |= CDS_GLOBAL;
  return ChangeDisplaySettingsExA(d->Device.DeviceName, &m, nullptr, flags, nullptr) == DISP_CHANGE_SUCCESSFUL;
}

void ApplyChanges(HWND owner, BOOL confirm) {
  // Set around the apply, and back as it was after it: a restart pending keeps it set to the end.
  const BOOL outer = Options.ApplyInProgress;
  Options.ApplyInProgress = TRUE;
  // The displays this apply changes, the new primary included although its mask is cleared below: the
  // revert and the refresh must reach it too, or a No would leave it where the apply put it.
  bool changed[kMaxDisplays] = {};
  for (int i = 0; i < DisplayCount; ++i) changed[i] = DisplayTable[i].PendingMode.dmFields != 0;
  // The new primary goes first. When it moved, the screen changed: the user is asked and may go back (one
  // with nothing pending, after undo, changed nothing). When nothing could be changed its change mask goes
  // back, so the next apply, which starts with it again, still carries its place and size.
  DWORD primaryFields = 0;
  bool any = false;
  const bool primaryFirst = Options.PrimaryChangePending && PrimaryDisplay >= 0 && PrimaryDisplay < DisplayCount;
  if (primaryFirst) {
    primaryFields = DisplayTable[PrimaryDisplay].PendingMode.dmFields;
    any = ApplyDisplayMode(&DisplayTable[PrimaryDisplay], 1) && primaryFields != 0;
    DisplayTable[PrimaryDisplay].PendingMode.dmFields = 0;
    changed[PrimaryDisplay] = true;
  }
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    if (d.PendingMode.dmFields == 0 || !(AppliedAttached(d) || PendingAttached(d))) continue;
    if (ApplyDisplayMode(&d, 1)) any = true;
  }
  if (!any) {
    if (primaryFirst) DisplayTable[PrimaryDisplay].PendingMode.dmFields = primaryFields;
    Options.ApplyInProgress = outer;
    return;
  }
  int oldPrimary = -1;
  if (confirm &&
      DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kKeepDialog), owner, KeepSettingsDialogProc, 0) == IDNO) {
    if (Options.PrimaryChangePending) {
      // The primary display before the apply goes back first.
      for (int i = 0; i < DisplayCount; ++i) {
        DISPLAY_ENTRY& d = DisplayTable[i];
        if (!(d.AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) continue;
        if (RotationPending(d)) {
          RevertRotation(&d);
          continue;
        }
        // Its change mask is cleared here, so the pass below never reaches it: its array record goes back
        // now, as every other changed display's does.
        RevertArrayRecord(&d);
        ApplyDisplayMode(&d, 0);
        d.PendingMode.dmFields = 0;
        oldPrimary = i;  // read again below with the others, so its refused settings leave the table
        break;
      }
    }
    for (int i = 0; i < DisplayCount; ++i) {
      DISPLAY_ENTRY& d = DisplayTable[i];
      if (!changed[i] || i == oldPrimary) continue;
      if (RotationPending(d)) {
        RevertRotation(&d);
        continue;
      }
      RevertArrayRecord(&d);
      ApplyDisplayMode(&d, 0);
    }
  }
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    if (!changed[i] && i != oldPrimary && d.PendingMode.dmFields == 0) continue;
    RefreshDisplay(&d);
    RebuildModeList(&d, FALSE);
    // After a revert the primary is the old one again.
    if (d.AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) PrimaryDisplay = i;
  }
  Options.PrimaryChangePending = FALSE;
  Options.ApplyInProgress = outer;
}

INT_PTR KeepSettingsDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      SendDlgItemMessageA(h, kQuestionIcon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, IDI_QUESTION)), 0);
      Countdown = kCountdownStart;
      SetTimer(h, kCountdownTimer, 1000, nullptr);
      return TRUE;
    case WM_TIMER:
      if (Countdown > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Previous settings will restore in %d seconds.", Countdown);
        SetDlgItemTextA(h, kCountdownLabel, text);
        --Countdown;
      } else {
        PostMessageA(h, WM_COMMAND, kKeepNo, 0);
      }
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == kKeepYes || LOWORD(wp) == kKeepNo) {
        KillTimer(h, kCountdownTimer);
        EndDialog(h, LOWORD(wp) == kKeepYes ? IDYES : IDNO);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

void UndoPendingChanges() {
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    d.PendingMode = d.ModeInEffect;
    if (d.PendingMode.dmBitsPerPel == 0 || d.PendingMode.dmPelsWidth == 0 || d.PendingMode.dmPelsHeight == 0)
      PickDefaultMode(&d);
    d.PendingMode.dmFields = 0;
    d.Device.StateFlags = d.AppliedStateFlags;
    if (d.AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) PrimaryDisplay = i;
    if (RotationPending(d)) TurnDisplay(&d, d.RotationInEffect, FALSE, FALSE);
  }
  // The primary in effect is the primary again: the next apply has no new primary to set first, and its
  // No none to put back.
  Options.PrimaryChangePending = FALSE;
}

BOOL TestMode(DISPLAY_ENTRY* d) {
  DEVMODEA pending = d->PendingMode;
  NameMode(&pending, d);
  const int width = static_cast<int>(pending.dmPelsWidth), height = static_cast<int>(pending.dmPelsHeight);
  if (AppliedAttached(*d)) {
    const BOOL outer = Options.ApplyInProgress;  // as around an apply
    Options.ApplyInProgress = TRUE;
    DEVMODEA off = DetachingMode(d);
    if (ChangeDisplaySettingsExA(d->Device.DeviceName, &off, nullptr, CDS_UPDATEREGISTRY, nullptr) !=
        DISP_CHANGE_SUCCESSFUL) {
      Options.ApplyInProgress = outer;
      return FALSE;
    }
    HDC dc = CreateDCA(d->Device.DeviceName, nullptr, nullptr, &pending);
    if (dc) {
      DrawCircle(dc, d, width, height, 0);
      Sleep(kTestModeMs);
      FillBlack(dc, width, height);
      DeleteDC(dc);
    }
    DEVMODEA back = d->ModeInEffect;
    NameMode(&back, d);
    back.dmFields = kModeBits;
    ChangeDisplaySettingsExA(d->Device.DeviceName, &back, nullptr, CDS_UPDATEREGISTRY, nullptr);
    Options.ApplyInProgress = outer;
    return dc != nullptr;
  }
  pending.dmFields |= kTestModeFields;
  HDC dc = CreateDCA(d->Device.DeviceName, nullptr, nullptr, &pending);
  if (!dc) return FALSE;
  DrawCircle(dc, d, width, height, 0);
  Sleep(kTestModeMs);
  FillBlack(dc, width, height);
  DeleteDC(dc);
  DEVMODEA back = d->ModeInEffect;
  NameMode(&back, d);
  back.dmFields |= kTestModeFields;
  if (HDC restore = CreateDCA(d->Device.DeviceName, nullptr, nullptr, &back)) DeleteDC(restore);
  return TRUE;
}
