// The operating system's TV-out parameters (its 356-byte video parameters record) and the full-screen
// 3D gamma ramp of a view.
#include <cstddef>
#include <cstring>

#include "dal_display.h"
#include "dal_gamma.h"
#include "dal_private.h"
#include "mp_ioctl.h"

namespace {

// The record's fields this layer reads or writes, by byte offset; the rest is left as the caller gave it.
constexpr ULONG kCommand = 20;
constexpr ULONG kFlags = 24;
constexpr ULONG kMode = 28;
constexpr ULONG kTvStandard = 32;
constexpr ULONG kAvailableModes = 36;
constexpr ULONG kAvailableStandards = 40;
constexpr ULONG kFlicker = 44;
constexpr ULONG kOverscanX = 48;
constexpr ULONG kOverscanY = 52;
static_assert(kOverscanY + 4 <= MP_VIDEOPARAMETERS_BYTES);

// The record's published values.
constexpr ULONG VP_COMMAND_GET = 1;
constexpr ULONG VP_COMMAND_SET = 2;
constexpr ULONG VP_FLAGS_TV_MODE = 0x1;
constexpr ULONG VP_FLAGS_TV_STANDARD = 0x2;
constexpr ULONG VP_FLAGS_FLICKER = 0x4;
constexpr ULONG VP_FLAGS_OVERSCAN = 0x8;
constexpr ULONG VP_MODE_WIN_GRAPHICS = 0x1;
constexpr ULONG VP_MODE_TV_PLAYBACK = 0x2;
constexpr ULONG VP_TV_STANDARD_NTSC_M = 0x1;
constexpr ULONG VP_TV_STANDARD_WIN_VGA = 0x8000;
constexpr ULONG kScale = 1000;  // the record's scale of the flicker filter and the overscan

// The record's identifier {02C62061-1097-11D1-920F-00A024DF156E}; compared field by field as it lies in
// memory: Data1 to Data3, then the eight Data4 bytes.
constexpr GUID GUID_VIDEOPARAMETERS{0x02C62061, 0x1097, 0x11D1, {0x92, 0x0F, 0x00, 0xA0, 0x24, 0xDF, 0x15, 0x6E}};
bool GuidHeadMatches(const UCHAR* r) {
  GUID g;
  std::memcpy(&g, r, sizeof g);
  return g.Data1 == GUID_VIDEOPARAMETERS.Data1 && g.Data2 == GUID_VIDEOPARAMETERS.Data2 &&
         g.Data3 == GUID_VIDEOPARAMETERS.Data3;
}
bool GuidTailMatches(const UCHAR* r) {
  return std::memcmp(r + offsetof(GUID, Data4), GUID_VIDEOPARAMETERS.Data4, sizeof GUID_VIDEOPARAMETERS.Data4) == 0;
}

constexpr ULONG kLogRequest = 0x13001;
constexpr ULONG kLogResult = 0x13002;
constexpr ULONG kStatusGuidHead = 0x80000000;
constexpr ULONG kStatusGuidTail = 0x40000000;
constexpr ULONG kStatusDone = 0x1000000;
constexpr ULONG kDone = 1;
constexpr ULONG kRefused = 0xFFFFFFFF;

// Adjustment kinds by number (bit = number - 1) and their bits in the object's A word.
constexpr ULONG kKindLumaFlicker = 13;
constexpr ULONG kKindOverscan = 14;
constexpr ULONG kCapsLumaFlicker = 0x1000;
static_assert(DAL_ADJUST_OVERSCAN == 1u << (kKindOverscan - 1) && kCapsLumaFlicker == 1u << (kKindLumaFlicker - 1));

// The full-screen 3D ramp's default scale: red 130 %, green and blue 120 %.
constexpr ULONG kGameGammaDefault = 0x827878;

ULONG Get(const UCHAR* record, ULONG offset) {
  ULONG v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
void TvPut(UCHAR* record, ULONG offset, ULONG v) { std::memcpy(record + offset, &v, 4); }

void Log(DAL_INSTANCE* inst, ULONG view, ULONG code, const UCHAR* r) {
  vDALPostLogMessage(inst, view, code, 7, view, Get(r, kCommand), Get(r, kFlags), Get(r, kMode), Get(r, kTvStandard),
                     Get(r, kAvailableModes), Get(r, kAvailableStandards));
}
void LogResult(DAL_INSTANCE* inst, ULONG view, ULONG status, ULONG result, const UCHAR* r) {
  vDALPostLogMessage(inst, view, kLogResult, 8, status, result, Get(r, kCommand), Get(r, kFlags), Get(r, kMode),
                     Get(r, kTvStandard), Get(r, kAvailableModes), Get(r, kAvailableStandards));
}

// The last registered display of the type, or DAL_NO_DISPLAY.
ULONG LastOfType(DAL_INSTANCE* inst, ULONG type) {
  ULONG found = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (pDALDisplay(inst, i) && (ulDALDisplayType(&inst->aDisplays[i]) & type)) found = i;
  return found;
}

// The object's range of an adjustment kind it announces; FALSE when the kind is not offered or its
// maximum cannot scale the record's values (0 or less).
bool Range(DAL_INSTANCE* inst, ULONG display, ULONG caps, PFN_GXO_GET_RANGE GDO_INTERFACE::* slot,
           GXO_ADJUST_RANGE* range) {
  DAL_DISPLAY* d = pDALDisplay(inst, display);
  if (!d || !(d->pInterface->ulCapsA & caps) || !(d->pInterface->*slot)) return false;
  *range = GXO_ADJUST_RANGE{};
  (d->pInterface->*slot)(d->pvPrivate, range, d->lController >= 0 ? static_cast<ULONG>(d->lController) : 0);
  return range->lMaximum > 0;
}

// The current value of an adjustment kind on the record's 0-1000 scale, read through the one-value
// request's handler; FALSE when the display does not offer the kind or the value does not fit the scale.
// The scaling is exact (value x 1000 / maximum, and back rounded to the nearest) rather than through a
// step of 1000 / maximum in whole numbers: both agree for every maximum that divides 1000 (the TV objects
// report 1, 2 and 100), and a maximum above 1000 would make that step 0 and the way back a division by zero.
bool Scaled(DAL_INSTANCE* inst, ULONG tv, ULONG kind, LONG maximum, ULONG* scaled) {
  DAL_ADJUSTMENT_VALUE_REPLY current{};
  if (ulDALDisplayGetAdjustment(inst, tv, kind, &current) != DAL_RESULT_OK) return false;
  const LONG value = current.lValue;
  if (value < 0) return false;
  const ULONGLONG s = static_cast<ULONGLONG>(value) * kScale / static_cast<ULONGLONG>(maximum);
  if (s > kScale) return false;
  *scaled = static_cast<ULONG>(s);
  return true;
}

// A value of the record's 0-1000 scale in the range, rounded to the nearest.
LONG Unscaled(ULONG value, LONG maximum) {
  return static_cast<LONG>((static_cast<ULONGLONG>(value) * static_cast<ULONGLONG>(maximum) + kScale / 2) / kScale);
}

void Get(DAL_INSTANCE* inst, ULONG tv, UCHAR* r) {
  TvPut(r, kFlags, VP_FLAGS_TV_MODE | VP_FLAGS_TV_STANDARD);
  TvPut(r, kMode, VP_MODE_WIN_GRAPHICS);
  TvPut(r, kTvStandard, VP_TV_STANDARD_NTSC_M);
  TvPut(r, kAvailableModes, VP_MODE_WIN_GRAPHICS | VP_MODE_TV_PLAYBACK);
  TvPut(r, kAvailableStandards, VP_TV_STANDARD_WIN_VGA | VP_TV_STANDARD_NTSC_M);
  if (tv == DAL_NO_DISPLAY) return;
  GXO_ADJUST_RANGE range;
  ULONG scaled;
  if (Range(inst, tv, DAL_ADJUST_OVERSCAN, &GDO_INTERFACE::GetOverscanRange, &range) &&
      Scaled(inst, tv, kKindOverscan, range.lMaximum, &scaled)) {
    TvPut(r, kFlags, Get(r, kFlags) | VP_FLAGS_OVERSCAN);
    TvPut(r, kOverscanX, scaled);
    TvPut(r, kOverscanY, scaled);
  }
  if (Range(inst, tv, kCapsLumaFlicker, &GDO_INTERFACE::GetLumaFlickerRange, &range) &&
      Scaled(inst, tv, kKindLumaFlicker, range.lMaximum, &scaled)) {
    TvPut(r, kFlags, Get(r, kFlags) | VP_FLAGS_FLICKER);
    TvPut(r, kFlicker, scaled);
  }
}

ULONG Set(DAL_INSTANCE* inst, ULONG tv, const UCHAR* r) {
  const ULONG flags = Get(r, kFlags);
  // A flicker filter beyond the scale is refused before anything changes.
  if ((flags & VP_FLAGS_FLICKER) && Get(r, kFlicker) > kScale) return kRefused;
  if (flags & VP_FLAGS_TV_MODE) {
    const ULONG mode = Get(r, kMode);
    if (mode & VP_MODE_TV_PLAYBACK)
      inst->ulTvPlayback = DAL_TV_PLAYBACK_VIDEO;
    else if (mode & VP_MODE_WIN_GRAPHICS)
      inst->ulTvPlayback = DAL_TV_PLAYBACK_GRAPHICS;
  }
  if (tv == DAL_NO_DISPLAY) return kDone;
  GXO_ADJUST_RANGE range;
  if ((flags & VP_FLAGS_OVERSCAN) && Range(inst, tv, DAL_ADJUST_OVERSCAN, &GDO_INTERFACE::GetOverscanRange, &range)) {
    const bool on = Get(r, kOverscanX) || Get(r, kOverscanY);
    ulDALDisplaySetAdjustment(inst, tv, kKindOverscan, on ? range.lMaximum : 0);
  }
  if ((flags & VP_FLAGS_FLICKER) && Range(inst, tv, kCapsLumaFlicker, &GDO_INTERFACE::GetLumaFlickerRange, &range))
    ulDALDisplaySetAdjustment(inst, tv, kKindLumaFlicker, Unscaled(Get(r, kFlicker), range.lMaximum));
  return kDone;
}

// Entry i of a channel scaled by p percent: (i x ((p x 65536) / 100)) / 256, at most 0xFFFF.
USHORT GameEntry(ULONG percent, ULONG i) {
  const ULONG step = percent * 65536 / 100;
  const ULONGLONG v = static_cast<ULONGLONG>(i) * step / 256;
  return static_cast<USHORT>(v > 0xFFFF ? 0xFFFF : v);
}

}  // namespace

extern "C" {

ULONG ulDALHandleVideoParameters(PVOID instance, ULONG view, PVOID parameters) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  auto* r = static_cast<UCHAR*>(parameters);
  if (!inst || !r || view >= DAL_MAX_VIEWS) return kRefused;
  Log(inst, view, kLogRequest, r);
  if (!GuidHeadMatches(r) || !GuidTailMatches(r)) {
    const ULONG status = !GuidHeadMatches(r) ? kStatusGuidHead : kStatusGuidTail;
    TvPut(r, kFlags, 0);
    LogResult(inst, view, status, kRefused, r);
    return kRefused;
  }
  const ULONG tv = LastOfType(inst, DAL_DISPLAY_TV);
  const ULONG cv = LastOfType(inst, DAL_DISPLAY_CV);
  const ULONG command = Get(r, kCommand);
  ULONG result = kRefused;
  if (tv == DAL_NO_DISPLAY && cv == DAL_NO_DISPLAY) {
    if (command & VP_COMMAND_GET) {
      TvPut(r, kFlags, 0);
      result = kDone;
    }
  } else if (command == VP_COMMAND_GET) {
    Get(inst, tv, r);
    result = kDone;
  } else if (command == VP_COMMAND_SET) {
    result = Set(inst, tv, r);
  }
  LogResult(inst, view, kStatusDone, result, r);
  return result;
}

void vDALSetGameGamma(PVOID instance, ULONG view, ULONG on) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!inst || view >= DAL_MAX_VIEWS || on > 1) return;
  DAL_VIEW& v = inst->aViews[view];
  USHORT ramp[DAL_GAMMA_ENTRIES * 4];
  if (on) {
    v.ulFlags |= DAL_VIEW_GAMMA_3D_CURRENT;
    if (!(v.ulFlags & DAL_VIEW_GAMMA_3D_READ)) {
      ULONG scale = kGameGammaDefault;
      if (!bDALReadExact(inst, "DALGameGammaScale", &scale, sizeof scale)) scale = kGameGammaDefault;
      const ULONG percent[3] = {(scale >> 16) & 0xFF, (scale >> 8) & 0xFF, scale & 0xFF};
      for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
        for (ULONG ch = 0; ch < 3; ++ch) v.ausGamma3D[4 * i + ch] = GameEntry(percent[ch], i);
    }
    std::memcpy(ramp, v.ausGamma3D, sizeof ramp);
  } else {
    v.ulFlags &= ~DAL_VIEW_GAMMA_3D_CURRENT;
    std::memcpy(ramp, v.ausGamma, sizeof ramp);
  }
  vDALSetViewGammaRamp(inst, view, ramp);
}

}  // extern "C"
