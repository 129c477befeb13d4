// The mode list: the miniport's mode records as the engine's DEVMODEW entries.
#include <cstring>
#include <utility>

#include "tq_driver.h"
#include "tq_blt.h"
#include "tq_placeholders.h"

TQ_BEGIN_NAMES

namespace {

constexpr WCHAR kDeviceName[] = u"TORQUINE";
constexpr ULONG DEVMODE_SIZE = sizeof(DEVMODEW);
static_assert(DEVMODE_SIZE == 220);
// The device's status bit for a display that takes its orientation in the mode records (all turns listed).
constexpr ULONG kOrientationFields = 0x1000000;

// The orientation a turned record names for a rotation of the miniport's: the one that the enable turns
// back into that rotation (a quarter one way is the other quarter when the board does not turn clockwise).
DWORD OrientationFor(ULONG rotation, const MP_DEVICE_INFO& info) {
  if (info.ulRotateClockwise || rotation == 2) return rotation;
  return rotation == 1 ? DMDO_270 : rotation == 3 ? DMDO_90 : rotation;
}

// The rotation the miniport holds, as a count of quarter turns. The miniport bounds what it reads from the
// registry; a number it hands over all the same that is no such count lists no turned records.
ULONG ulHeldRotation(const MP_DEVICE_INFO& info) { return info.ulRotationAngle <= 3 ? info.ulRotationAngle : 0; }

// The turned records after the `written` upright ones: each 16- or 32-bpp mode that the exclusion table
// does not name, turned by every rotation the memory fits (all three, or the miniport's alone). With the
// miniport's rotation alone only the turned records stay, moved to the front (on the first system version
// a quarter turn keeps the small upright modes in front of them). The count of records in the list.
ULONG ulAppendTurnedModes(HANDLE hDriver, const MP_DEVICE_INFO& info, CMM_DEVICE* pDevice, ULONG ulRole, ULONG level,
                          DEVMODEW* pdm, ULONG written) {
  static BYTE s_ajExcluded[MP_UNSUPPORTED_ROTATION_MODES_BYTES];
  std::memset(s_ajExcluded, 0, sizeof s_ajExcluded);
  ULONG excluded = 0;
  if (!bMiniportRequest(hDriver, IOCTL_MP_QUERY_UNSUPPORTED_ROTATION_MODES, nullptr, 0, s_ajExcluded,
                        sizeof s_ajExcluded, &excluded) ||
      excluded > sizeof s_ajExcluded)
    excluded = 0;
  const bool all_turns = info.ulStatusFlags & kOrientationFields;
  const ULONG angle = ulHeldRotation(info);
  // The turns each record is listed in: all three, or the held one.
  const ULONG turns[3] = {all_turns ? 1u : angle, 2, 3};
  const ULONG cTurns = all_turns ? 3 : 1;
  ULONG out = written;
  for (ULONG i = 0; i < written; ++i) {
    const DEVMODEW& up = pdm[i];
    if (up.dmBitsPerPel != 16 && up.dmBitsPerPel != 32) continue;
    if (bModeInBcdTable(s_ajExcluded, excluded, up.dmPelsWidth, up.dmPelsHeight)) continue;
    const DAL_MODE m{0, up.dmPelsWidth, up.dmPelsHeight, up.dmBitsPerPel, up.dmDisplayFrequency};
    for (ULONG k = 0; k < cTurns; ++k) {
      const ULONG r = turns[k];
      if (!bCheckModeSupported(pDevice, ulRole, &m, r, level)) continue;
      DEVMODEW& t = pdm[out++];
      t = up;
      if (!all_turns && ulOsVersion > TQ_OS_XP) t.dmFields |= DM_DISPLAYORIENTATION;
      const bool quarter = r == 1 || r == 3;
      t.dmDisplayOrientation = all_turns || quarter ? OrientationFor(r, info) : DMDO_180;
      if (quarter) std::swap(t.dmPelsWidth, t.dmPelsHeight);
    }
  }
  if (all_turns) return out;
  // Only the turned records stay, in front.
  ULONG front = 0;
  // The driver-wide system version (the engine's, raised by a miniport that reports a later one).
  if (ulOsVersion == TQ_OS_2000 && (angle == 1 || angle == 3))
    for (ULONG i = 0; i < written; ++i) {
      const DEVMODEW& up = pdm[i];
      const bool small = (up.dmPelsWidth == 640 && up.dmPelsHeight == 480) || (up.dmPelsWidth == 800 && up.dmPelsHeight == 600);
      if (small && (up.dmBitsPerPel == 16 || up.dmBitsPerPel == 32)) pdm[front++] = up;
    }
  std::memmove(&pdm[front], &pdm[written], (out - written) * sizeof(DEVMODEW));
  return front + (out - written);
}

}  // namespace

ULONG ulBuildModeList(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm, BOOL bShared) {
  MP_DEVICE_INFO info;
  if (!bQueryDeviceInfo(hDriver, &info)) return 0;
  MP_ARRAY_CONFIG array;
  if (!bQueryArrayConfig(hDriver, &array) || (array.ulFlags & MP_ARRAY_MULTI_SCREEN)) return 0;
  const bool redirect = array.ulFlags & MP_ARRAY_REDIRECT;
  auto restore = [&] {
    if (!redirect) return;
    array.ulFlags |= MP_ARRAY_REDIRECT;
    bMiniportRequest(hDriver, IOCTL_MP_SET_REDIRECT_FLAG, &array, sizeof array, nullptr, 0);
  };
  if (redirect) {
    array.ulFlags &= ~MP_ARRAY_REDIRECT;
    bMiniportRequest(hDriver, IOCTL_MP_SET_REDIRECT_FLAG, &array, sizeof array, nullptr, 0);
  }
  const ULONG level = info.ulRotationSupportLevel == 1 ? 1 : 2;
  ULONG n = 0, returned = 0;
  if (!bMiniportRequest(hDriver, IOCTL_MP_QUERY_MODE_COUNT, nullptr, 0, &n, sizeof n, &returned) ||
      returned < sizeof n || n == 0 || n > 0x10000) {
    restore();
    return 0;
  }
  // Every orientation of each mode when the display takes orientations in its records; else, while the
  // miniport holds a rotation (a rotation request), each mode turned by it.
  const bool all_turns = info.ulStatusFlags & kOrientationFields;
  const ULONG rotated = all_turns ? 3 * n : ulHeldRotation(info) != 0 ? n : 0;
  if (!pdm) {
    restore();
    return (n + rotated) * DEVMODE_SIZE;
  }
  auto* records = static_cast<DAL_MODE*>(EngAllocMem(FL_ZERO_MEMORY, n * sizeof(DAL_MODE), info.acFamilyTag[0]));
  if (!records) {
    restore();
    return 0;
  }
  ULONG got = 0;
  if (!bMiniportRequest(hDriver, IOCTL_MP_QUERY_MODE_LIST, &n, sizeof n, records, n * sizeof(DAL_MODE), &got) ||
      got < sizeof(DAL_MODE)) {
    EngFreeMem(records);
    restore();
    return 0;
  }
  const ULONG have = got / sizeof(DAL_MODE) < n ? got / sizeof(DAL_MODE) : n;
  struct {
    CMM_DEVICE* pDevice;
    ULONG ulRole;
  } pair{nullptr, 0};
  if (bShared) {
    MP_SHARED_VALUES shared{};
    ULONG r = 0;
    // The answer carries 32 bits of the device value: the device itself is read from the shared record.
    if (bMiniportRequest(hDriver, IOCTL_MP_QUERY_SHARED_VALUES, nullptr, 0, &shared, sizeof shared, &r) &&
        r == sizeof shared) {
      pair.pDevice = info.pSharedAdapter ? *ppMmDeviceSlot(info.pSharedAdapter) : nullptr;
      pair.ulRole = shared.ulDriverSlot;
    }
  }
  const ULONG room = cjSize / DEVMODE_SIZE;  // a partial record at the end is never written
  ULONG looked = 0, written = 0;
  const DAL_MODE* last = nullptr;
  for (ULONG i = 0; i < have && looked < room; ++i, ++looked) {
    const DAL_MODE& m = records[i];
    const ULONG bpp = m.ulBitsPerPixel;
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 32) continue;
    if (!bCheckModeSupported(pair.pDevice, pair.ulRole, &m, 0, level)) continue;
    DEVMODEW& dm = pdm[written++];
    std::memset(&dm, 0, sizeof dm);
    std::memcpy(dm.dmDeviceName, kDeviceName, sizeof kDeviceName);
    dm.dmSpecVersion = 0x401;
    dm.dmDriverVersion = 0x401;
    dm.dmSize = DEVMODE_SIZE;
    dm.dmFields = 0x7C0000;
    dm.dmBitsPerPel = bpp;
    dm.dmPelsWidth = m.ulWidth;
    dm.dmPelsHeight = m.ulHeight;
    dm.dmDisplayFrequency = m.ulRefreshRate;
    if (info.ulStatusFlags & kOrientationFields) {
      dm.dmDisplayOrientation = 0;
      dm.dmDisplayFixedOutput = 1;
      dm.dmFields = 0x207C0080;
    }
    last = &m;
  }
  if (rotated && room - looked >= rotated)
    written = ulAppendTurnedModes(hDriver, info, pair.pDevice, pair.ulRole, level, pdm, written);
  if (pair.pDevice) {
    const DAL_MODE& m = last ? *last : records[0];
    MmService<PFN_CMM_RECORD_DISPLAY_SIZE>(CMMQS_ID_CMM_RECORD_DISPLAY_SIZE)(pair.pDevice, m.ulWidth, m.ulHeight,
                                                                           m.ulBitsPerPixel, pair.ulRole);
  }
  EngFreeMem(records);
  restore();
  return written * DEVMODE_SIZE;
}

// The mode list inside a heavy bracket.
ULONG ulGetModesLocked(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) {
  vBeginHeavyOp(W_GET_MODES);
  ULONG r = ulBuildModeList(hDriver, cjSize, pdm, TRUE);
  vEndHeavyOp(W_GET_MODES);
  return r;
}

ULONG DrvGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) {
  if (!g_pSyncBlock) return ulBuildModeList(hDriver, cjSize, pdm, FALSE);
  return ulGetModesLocked(hDriver, cjSize, pdm);
}

TQ_END_NAMES
