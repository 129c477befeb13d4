// The desktop modes of the array: the modes every member reports, scaled to the desktop.
#include <cstdint>
#include <cstring>

#include "sp_span.h"

namespace {

constexpr WCHAR kDeviceName[] = u"SEMBRILE";
constexpr ULONG MAX_MODE_RECORDS = 0x10000;  // a count past this is not a mode list

bool bSelectAdapter(HANDLE hDriver, UCHAR adapter) {
  ULONG a = adapter;
  return bSpanRequest(hDriver, IOCTL_MP_SET_TARGET_ADAPTER, &a, sizeof a, nullptr, 0);
}

// The selected adapter's mode count, or false when the request fails or answers nonsense.
bool bModeCount(HANDLE hDriver, ULONG* pc) {
  ULONG returned = 0;
  *pc = 0;
  return bSpanRequest(hDriver, IOCTL_MP_QUERY_MODE_COUNT, nullptr, 0, pc, sizeof *pc, &returned) &&
         returned >= sizeof *pc && *pc <= MAX_MODE_RECORDS;
}

bool bUsableDepth(ULONG bpp) { return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 32; }

bool bSameMode(const DAL_MODE& a, const DAL_MODE& b) {
  return a.ulBitsPerPixel == b.ulBitsPerPixel && a.ulWidth == b.ulWidth && a.ulHeight == b.ulHeight &&
         a.ulRefreshRate == b.ulRefreshRate;
}

}  // namespace

extern "C" {

ULONG ulSpanBuildModeList(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm, const MP_DEVICE_INFO* pInfo,
                          const MP_ARRAY_CONFIG* pStored) {
  // The grid the enable path would build: a record it refuses lists no mode.
  MP_ARRAY_CONFIG c = *pStored;
  ulSpanNormalizeConfig(&c);
  if (!bSpanConfigUsable(&c)) return 0;
  const ULONG n = c.ulColumns * c.ulRows;
  const UCHAR* map = c.aucArrayMap;
  const ULONG filter = pInfo->ulRotationSupportLevel == 1 ? 1 : 2;

  ULONG smallest = 0, largest = 0;
  for (ULONG i = 0; i < n; ++i) {
    ULONG count = 0;
    if (!bSelectAdapter(hDriver, map[i])) return 0;
    bModeCount(hDriver, &count);  // a failing count leaves this member without modes
    if (i == 0 || count < smallest) smallest = count;
    if (count > largest) largest = count;
  }
  if (!bSelectAdapter(hDriver, map[0])) return 0;
  if (!pdm) return smallest * SPAN_DEVMODE_BYTES;
  if (largest == 0) return 0;

  ULONG tag = 0;
  std::memcpy(&tag, pInfo->acFamilyTag, sizeof tag);
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * largest * sizeof(DAL_MODE);
  auto* lists = static_cast<DAL_MODE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(bytes), tag));
  if (!lists) return 0;
  ULONG have[SPAN_MAX_MEMBERS] = {};
  bool ok = true;
  for (ULONG j = 0; j < n && ok; ++j) {
    DAL_MODE* list = lists + static_cast<std::uint64_t>(j) * largest;
    ULONG count = 0;
    if (!bSelectAdapter(hDriver, map[j])) {
      ok = false;
      break;
    }
    if (!bModeCount(hDriver, &count) || count == 0) continue;
    // The count read now may exceed the one the lists were sized for: the list holds what fits.
    if (count > largest) count = largest;
    ULONG got = 0;
    if (!bSpanRequest(hDriver, IOCTL_MP_QUERY_MODE_LIST, &count, sizeof count, list, count * sizeof(DAL_MODE),
                      &got)) {
      ok = false;
      break;
    }
    have[j] = got / sizeof(DAL_MODE) < count ? got / sizeof(DAL_MODE) : count;
    MP_SHARED_VALUES shared{};
    ULONG r = 0;
    if (!bSpanRequest(hDriver, IOCTL_MP_QUERY_SHARED_VALUES, nullptr, 0, &shared, sizeof shared, &r) ||
        r != sizeof shared)
      shared = MP_SHARED_VALUES{};
    // Each member's modes are checked against its own memory: the device information answers for the
    // adapter selected, so it is asked of every member in turn (boards of one array may carry different
    // memory). A member that does not answer keeps none of its modes, which empties the intersection.
    MP_DEVICE_INFO member;
    const bool known = bSpanQueryDeviceInfo(hDriver, &member);
    for (ULONG k = 0; k < have[j]; ++k) {
      DAL_MODE& m = list[k];
      if (!known || !bUsableDepth(m.ulBitsPerPixel) || !bBoardCheckModeSupported(&member, &shared, &m, 0, filter))
        m.ulBitsPerPixel = 0;
    }
  }
  if (!ok || !bSelectAdapter(hDriver, map[0])) {
    EngFreeMem(lists);
    return 0;
  }

  // The first word of each record of member 0 counts the members that list the same mode.
  for (ULONG k = 0; k < have[0]; ++k) {
    DAL_MODE& m = lists[k];
    if (!m.ulBitsPerPixel) continue;
    m.ulFlags = 1;
    for (ULONG j = 1; j < n; ++j) {
      const DAL_MODE* list = lists + static_cast<std::uint64_t>(j) * largest;
      for (ULONG q = 0; q < have[j]; ++q) {
        if (list[q].ulBitsPerPixel && bSameMode(list[q], m)) {
          ++m.ulFlags;
          break;
        }
      }
    }
  }

  const ULONG room = cjSize / SPAN_DEVMODE_BYTES;
  ULONG written = 0;
  for (ULONG k = 0; k < have[0] && written < room; ++k) {
    const DAL_MODE& m = lists[k];
    if (!m.ulBitsPerPixel || m.ulFlags != n) continue;
    const std::int64_t cx = static_cast<std::int64_t>(m.ulWidth) * c.ulColumns -
                            static_cast<std::int64_t>(c.ulColumns - 1) * c.lOverlapX;
    const std::int64_t cy = static_cast<std::int64_t>(m.ulHeight) * c.ulRows -
                            static_cast<std::int64_t>(c.ulRows - 1) * c.lOverlapY;
    // A desktop the enable path would refuse is not offered, nor one it would not bring up at the size
    // listed: a desktop under SPAN_MIN_DESKTOP_LINES lines is enabled as boards of 640 x 480.
    if (cx <= 0 || cy < SPAN_MIN_DESKTOP_LINES || cx > SPAN_MAX_DESKTOP || cy > SPAN_MAX_DESKTOP) continue;
    DEVMODEW& dm = pdm[written++];
    std::memset(&dm, 0, sizeof dm);
    std::memcpy(dm.dmDeviceName, kDeviceName, sizeof kDeviceName);
    dm.dmSpecVersion = 0x401;
    dm.dmDriverVersion = 0x401;
    dm.dmSize = SPAN_DEVMODE_BYTES;
    dm.dmFields = 0x7C0000;
    dm.dmBitsPerPel = m.ulBitsPerPixel;
    dm.dmPelsWidth = static_cast<DWORD>(cx);
    dm.dmPelsHeight = static_cast<DWORD>(cy);
    dm.dmDisplayFrequency = m.ulRefreshRate;
  }
  EngFreeMem(lists);
  return written * SPAN_DEVMODE_BYTES;
}

ULONG ulSpanGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) {
  MP_DEVICE_INFO info;
  MP_ARRAY_CONFIG config;
  if (!bSpanQueryDeviceInfo(hDriver, &info) || !bSpanQueryArrayConfig(hDriver, &config) ||
      !(config.ulFlags & MP_ARRAY_MULTI_SCREEN))
    return 0;
  return ulSpanBuildModeList(hDriver, cjSize, pdm, &info, &config);
}

}  // extern "C"
