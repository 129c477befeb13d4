// The mode list: the miniport's mode records as the engine's DEVMODEW entries.
#include <cstring>

#include "tq_driver.h"
#include "tq_placeholders.h"

TQ_BEGIN_NAMES

namespace {

constexpr WCHAR kDeviceName[] = u"TORQUINE";
constexpr ULONG DEVMODE_SIZE = sizeof(DEVMODEW);
static_assert(DEVMODE_SIZE == 220);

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
  // Rotated variants come with the rotation routines, which are not offered yet.
  const ULONG rotated = 0;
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
    ULONG shared[2] = {};
    ULONG r = 0;
    // The device value travels as the first dword of the 8-byte answer (a 32-bit value on the wire).
    if (bMiniportRequest(hDriver, IOCTL_MP_QUERY_SHARED_VALUES, nullptr, 0, shared, sizeof shared, &r) &&
        r == sizeof shared) {
      pair.pDevice = info.pSharedAdapter ? *ppMmDeviceSlot(info.pSharedAdapter) : nullptr;
      pair.ulRole = shared[1];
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
    if (info.ulStatusFlags & 0x1000000) {
      dm.dmDisplayOrientation = 0;
      dm.dmDisplayFixedOutput = 1;
      dm.dmFields = 0x207C0080;
    }
    last = &m;
  }
  if (pair.pDevice) {
    const DAL_MODE& m = last ? *last : records[0];
    MmService<PFN_CMM_RECORD_DISPLAY_SIZE>(CMMQS_ID_CMM_RECORD_DISPLAY_SIZE)(pair.pDevice, m.ulWidth, m.ulHeight,
                                                                           m.ulBitsPerPixel, pair.ulRole);
  }
  EngFreeMem(records);
  restore();
  return written * DEVMODE_SIZE;
}

ULONG DrvGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) {
  if (!g_pSyncBlock) return ulBuildModeList(hDriver, cjSize, pdm, FALSE);
  vBeginHeavyOp(W_GET_MODES);
  ULONG r = ulBuildModeList(hDriver, cjSize, pdm, TRUE);
  vEndHeavyOp(W_GET_MODES);
  return r;
}

TQ_END_NAMES
