// Display mode support: whether a display can show a mode (EDID, monitor information from the operating
// system or the registry, range limits, rules for CRTs without EDID, low-resolution substitutes, panel
// limits, HDTV modes, the display object), the timing a display uses for a mode, the built-in television
// timings, centred timings and the display-option bits of a mode set.
#include <cstring>
#include <initializer_list>

#include "dal_display.h"
#include "dal_mode_support.h"

namespace {

// A built-in television timing row (60 bytes): the timing, the mode it serves, its key word.
struct BuiltInRow {
  GCO_CRTC_TIMING Timing;
  DAL_MODE Mode;
  // bDALFindBuiltInTiming compares this with its key argument for equality. Row() stores 1 here,
  // so a lookup with another key finds none of the rows below.
  ULONG ulKey;
  ULONG ulReserved;
};
static_assert(sizeof(BuiltInRow) == 60);

// Sizes are in pixels and lines, and the clock is in units of 10 kHz. For 640x480 at 60 Hz, 800 x
// 525 x 60 gives 25,200,000 Hz, stored as 2520.
constexpr BuiltInRow Row(USHORT flags, USHORT ht, USHORT hd, USHORT hs, USHORT hw, USHORT vt, USHORT vd, USHORT vs,
                         USHORT vw, USHORT clock, ULONG modeFlags, ULONG w, ULONG h, ULONG r) {
  return BuiltInRow{{flags, ht, hd, hs, hw, vt, vd, vs, vw, clock, 0, 0, 0, 0, {0, 0}}, {modeFlags, w, h, 0, r}, 1, 0};
}

// The zeroed last row ends the table: the lookup stops at the first row whose width is 0, so new
// rows must go above it.
constexpr BuiltInRow kTableA[] = {
    Row(0x40, 800, 640, 656, 96, 525, 480, 490, 2, 2520, 0, 640, 480, 60),
    Row(0x40, 858, 720, 736, 62, 525, 480, 489, 6, 2703, 0, 720, 480, 60),
    Row(0x40, 1650, 1280, 1390, 40, 750, 720, 725, 5, 7425, 0, 1280, 720, 60),
    Row(0x42, 2200, 1920, 2008, 44, 1125, 1080, 1084, 10, 7425, 1, 1920, 1080, 30),
    Row(0x42, 1716, 1440, 1478, 124, 525, 480, 484, 6, 2703, 1, 1440, 480, 30),
    Row(0x40, 1716, 1440, 1478, 124, 262, 240, 244, 3, 2703, 0, 1440, 240, 60),
    Row(0x42, 3432, 2880, 2956, 248, 525, 480, 489, 3, 5405, 1, 2880, 480, 60),
    Row(0x40, 3432, 2880, 2956, 248, 262, 240, 244, 3, 5405, 1, 2880, 240, 60),
    Row(0x40, 1716, 1440, 1472, 124, 525, 480, 489, 7, 5405, 1, 1440, 480, 60),
    BuiltInRow{},
};
// Rates are whole numbers, so a fractional rate is stored truncated and only the clock tells it
// apart. Clock 7417 over 2750 x 1125 gives about 23.97 Hz and is listed as 23, while 7425 gives
// exactly 24. This table needs the same zeroed end row.
constexpr BuiltInRow kTableB[] = {
    Row(0x40, 864, 720, 732, 64, 625, 576, 581, 5, 2700, 0, 720, 576, 50),
    Row(0x40, 1980, 1280, 1720, 40, 750, 720, 725, 5, 7425, 0, 1280, 720, 50),
    Row(0x41, 2640, 1920, 2448, 44, 1125, 1080, 1082, 5, 7425, 0, 1920, 1080, 50),
    Row(0x40, 1728, 1440, 1464, 126, 625, 576, 578, 3, 2700, 0, 1440, 576, 50),
    Row(0x40, 1728, 1440, 1464, 126, 312, 288, 290, 3, 2700, 0, 1440, 288, 50),
    Row(0x40, 3456, 2880, 2928, 252, 625, 576, 578, 3, 5400, 0, 2880, 576, 50),
    Row(0x40, 3456, 2880, 2928, 252, 312, 288, 290, 3, 5400, 0, 2880, 288, 50),
    Row(0x40, 2750, 1920, 2558, 44, 1125, 1080, 1084, 5, 7417, 0, 1920, 1080, 23),
    Row(0x40, 2750, 1920, 2558, 44, 1125, 1080, 1084, 5, 7425, 0, 1920, 1080, 24),
    Row(0x40, 2640, 1920, 2448, 44, 1125, 1080, 1084, 5, 7425, 0, 1920, 1080, 25),
    Row(0x40, 2200, 1920, 2008, 44, 1125, 1080, 1084, 5, 7417, 0, 1920, 1080, 29),
    BuiltInRow{},
};

// Capacity of the local arrays that receive the detailed timings of one EDID. The loops that count
// converted modes stop at this bound or at the first zero width.
constexpr ULONG kEdidTimings = 10;

bool CrtKind(ULONG type) { return (type & DAL_DISPLAY_CRT_CLASS) != 0; }
bool PanelKind(ULONG type) { return (type & DAL_DISPLAY_PANEL_CLASS) != 0; }
// Compares size and rate only; flags and colour depth do not matter.
bool Is(const DAL_MODE& m, ULONG w, ULONG h, ULONG r) {
  return m.ulWidth == w && m.ulHeight == h && m.ulRefreshRate == r;
}
bool HasEdid(const DAL_DISPLAY& d) { return (d.ulFlags & DAL_DISPLAY_F_EDID_VALID) != 0; }

// The operating system's record may decide for the display.
bool OsRecordAllowed(DAL_INSTANCE* inst, const DAL_DISPLAY& d) {
  // Without the rule the record is always allowed. With it, the registry entry must carry the
  // override flag.
  return !bDALRule(inst, DALRULE_DISPLAYLIMITSOSMONITORINFO) || (d.RegistryMonitor.ulFlags & DAL_INF_OVERRIDES_LIMIT);
}

// The largest width and height accepted grow together, by a mode at least as wide and as high as both.
void TrackLargest(DAL_DISPLAY& d, const DAL_MODE& m) {
  DAL_MONITOR_INFO info = d.MonitorInfo;
  // The rate grows independently of the size, so the largest rate and the largest size may come
  // from different modes.
  if (m.ulRefreshRate > info.ulLargestRefresh) info.ulLargestRefresh = m.ulRefreshRate;
  // Starting from 1280x1024, a 1600x900 mode changes nothing because 900 is below 1024, while
  // 1600x1200 replaces both values. The pair therefore does not mix the width of one mode with the
  // height of another.
  if (m.ulWidth >= info.ulLargestWidth && m.ulHeight >= info.ulLargestHeight) {
    info.ulLargestWidth = m.ulWidth;
    info.ulLargestHeight = m.ulHeight;
  }
  d.MonitorInfo = info;
}

void GrowNative(DAL_DISPLAY& d, const DAL_MODE& m) {
  DAL_MODE& n = d.NativeMode;
  // One larger value is enough to replace all three, so rate, width and height are taken from the
  // same mode. Flags and colour depth stay as they were.
  if (n.ulRefreshRate < m.ulRefreshRate || n.ulWidth < m.ulWidth || n.ulHeight < m.ulHeight) {
    n.ulRefreshRate = m.ulRefreshRate;
    n.ulWidth = m.ulWidth;
    n.ulHeight = m.ulHeight;
  }
}

// A panel's native mode: its EDID's first detailed timing, the panel's own size and rate.
void NativeFromEdid(DAL_DISPLAY& d) {
  GCO_CRTC_TIMING timing[1] = {};
  DAL_MODE first[1] = {};
  const DAL_MONITOR_INFO info = d.MonitorInfo;
  // The stored native mode is replaced only by a converted timing with a real size, so a failed
  // conversion leaves it unchanged.
  if (bDALEdidDetailedTimings(&d.Edid, &info, nullptr, timing, first, 1) && first[0].ulWidth && first[0].ulHeight)
    d.NativeMode = first[0];
}

// The EDID of the display announces the mode (its monitor description copied out of the record).
bool Announced(DAL_INSTANCE* inst, const DAL_DISPLAY& d, const DAL_MODE& m) {
  const DAL_MONITOR_INFO info = d.MonitorInfo;
  return bDALEdidSupportsMode(inst, &d.Edid, &info, ulDALDisplayType(&d), &m) != FALSE;
}

// A substitute size checked in place of a CRT mode, with the flags of the table's entry of that size.
bool SubstituteAnnounced(DAL_INSTANCE* inst, const DAL_DISPLAY& d, const DAL_MODE& m, ULONG w, ULONG h) {
  // The substitute keeps the colour depth and refresh rate of the requested mode, so the EDID must
  // announce the other size at that same rate. If the mode table has no such entry, its flags stay
  // 0.
  DAL_MODE sub{0, w, h, m.ulBitsPerPixel, m.ulRefreshRate};
  ULONG index = 0;
  if (bDALFindMode(inst, &sub, &index)) sub.ulFlags = pDALModeTable(inst)[index].Mode.ulFlags;
  return Announced(inst, d, sub);
}

bool DfpFilterKeeps(DAL_INSTANCE* inst, ULONG index, const DAL_DISPLAY& d, GCO_CRTC_TIMING* timing, DAL_MODE* mode) {
  // The filter applies only to the DFP type under the restricted timing rule; for everything else
  // the timing is kept as it is.
  if (!bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING) || ulDALDisplayType(&d) != DAL_DISPLAY_DFP) return true;
  return bDALFilterModesByDisplayTiming(inst, index, timing, mode, 1) != FALSE;
}

// The first detailed timing of the display's EDID for the filter mode, kept by the object's check.
bool EdidTimingFor(DAL_INSTANCE* inst, ULONG index, DAL_DISPLAY& d, const DAL_MODE& filter, GCO_CRTC_TIMING* timing) {
  const DAL_MONITOR_INFO info = d.MonitorInfo;
  DAL_MODE mode{};
  // The result goes into a local first, so the caller's timing is untouched when the conversion or
  // the filter fails.
  GCO_CRTC_TIMING found{};
  if (!bDALEdidDetailedTimings(&d.Edid, &info, &filter, &found, &mode, 1)) return false;
  if (!DfpFilterKeeps(inst, index, d, &found, &mode)) return false;
  *timing = found;
  return true;
}

}  // namespace

extern "C" {

// Decodes a two-byte EDID standard timing and compares it with the mode. Bytes 0x81 0x80 give a
// width of 129 * 8 + 248 = 1280, aspect code 2 and so a height of 1024, and a rate of 0 + 60. The
// options loosen the match on size or on rate.
BOOL bDALStandardTimingMatches(DAL_INSTANCE* inst, const DAL_EDID* edid, const UCHAR* pair,
                               const DAL_MONITOR_INFO* info, ULONG type, const DAL_MODE* m, ULONG options) {
  // A byte of 1 marks an unused entry; decoding it would yield a size the monitor did not list.
  if (!pair || !m || !edid || pair[0] == 1 || pair[1] == 1) return FALSE;
  const ULONG w = pair[0] * 8u + 248;
  ULONG h = 0;
  switch (pair[1] >> 6) {
    // Aspect code 0 means a square picture up to EDID 1.2 and 16:10 from 1.3 on, so the same bytes
    // give different heights: width 1680 gives 1680 or 1050.
    case 0: h = edid->ulVersion <= 0x102 ? w : w * 10 >> 4; break;
    case 1: h = w * 3 >> 2; break;
    case 2: h = w * 4 / 5; break;
    default: h = w * 9 >> 4; break;
  }
  const ULONG r = (pair[1] & 0x3Fu) + 60;
  const bool larger = (options & DAL_STD_LARGER_SIZES) != 0;
  // With the larger-sizes option an entry also covers smaller modes, but only above 1600 wide and
  // 1024 high. An entry of 2048x1536 admits 1920x1440, but not 1600x1200. Width and height are
  // tested separately.
  if (!(m->ulWidth == w || (larger && m->ulWidth < w && m->ulWidth > 1600))) return FALSE;
  if (!(m->ulHeight == h || (larger && m->ulHeight < h && m->ulHeight > 1024))) return FALSE;
  if (m->ulRefreshRate == r || (options & DAL_STD_ANY_REFRESH)) return TRUE;
  if (!(options & DAL_STD_RANGE_FALLBACK)) return FALSE;
  switch (ulDALCheckMonitorRange(inst, type, info, m)) {
    case DAL_RANGE_INSIDE: return TRUE;
    // With no verdict from the range check, a CRT may still run the listed size at a lower rate,
    // down to 43 Hz. An entry at 85 Hz then admits 75 Hz but not 100 Hz.
    case DAL_RANGE_NONE: return CrtKind(type) && m->ulRefreshRate < r && m->ulRefreshRate > 42 ? TRUE : FALSE;
    default: return FALSE;
  }
}

// Three answers are possible. DAL_RANGE_NONE means no verdict: limits missing or disabled, a
// failed horizontal rate check, or no validated timing. Callers must not read it as acceptance.
ULONG ulDALCheckMonitorRange(DAL_INSTANCE* inst, ULONG type, const DAL_MONITOR_INFO* info, const DAL_MODE* m) {
  if (!inst || !info || !m || bDALRule(inst, DALRULE_DISABLEMONITORRANGELIMIT) ||
      !(info->ulFlags & DAL_MONITOR_RANGE_LIMITS))
    return DAL_RANGE_NONE;
  // The limits are stored in thousands and scaled up here for the helper.
  if (!bDALHorizontalRateInLimits(inst, type, info->ulMinHRate * 1000, info->ulMaxHRate * 1000, m))
    return DAL_RANGE_NONE;
  GCO_CRTC_TIMING timing{};
  ULONG flags = 0;
  if (!bDALValidateModeForDisplayTypesOrController(inst, type, m, &timing, 0, &flags)) return DAL_RANGE_NONE;
  const ULONG refresh = m->ulRefreshRate;
  // The vertical limits count fields, while an interlaced mode gives its rate in frames. 1920x1080
  // interlaced at 30 is therefore checked as 60.
  const ULONG rate = (timing.usFlags & GCO_TIMING_INTERLACED) ? refresh * 2 : refresh;
  if (rate < info->ulMinVRate || rate > info->ulMaxVRate) return DAL_RANGE_OUTSIDE;
  const ULONG maximum = info->ulMaxPixelClock;
  // A maximum of 0 means that no pixel clock limit is known, so the vertical check alone decides.
  if (maximum == 0) return DAL_RANGE_INSIDE;
  // Two percent of tolerance is allowed, in integer arithmetic: a maximum of 16500 gives 16500 +
  // 330, so clocks up to 16830 pass.
  if (timing.usPixelClock <= maximum + 2 * maximum / 100) return DAL_RANGE_INSIDE;
  return bDALRule(inst, DALRULE_DONOTUSEEDIDMAXPIXCLK) || (info->ulFlags & DAL_MONITOR_PIXEL_CLOCK_FREE)
             ? DAL_RANGE_INSIDE
             : DAL_RANGE_OUTSIDE;
}

BOOL bDALRangeLimitsAllowMode(DAL_INSTANCE* inst, const DAL_MONITOR_INFO* info, ULONG type, const DAL_MODE* m) {
  // No verdict counts as a refusal here, unlike in the standard timing check, which may still
  // accept a CRT mode.
  if (!m || ulDALCheckMonitorRange(inst, type, info, m) != DAL_RANGE_INSIDE) return FALSE;
  // Ordinary modes pass from 50 to 85 Hz. Low-resolution modes and other rates must be HDTV modes
  // to pass.
  if (!(m->ulFlags & DALMODE_LOW_RESOLUTION) && m->ulRefreshRate >= 50 && m->ulRefreshRate < 86) return TRUE;
  return bDALIsHdtvMode(m);
}

// Tries the sources in the EDID in turn and stops at the first one that accepts the mode: listed
// modes, the four base descriptors, the range limits if a rule allows them, then the first
// extension block. EDID 2.0 has its own check, and versions outside 1.0 to 1.3 are refused.
BOOL bDALEdidSupportsMode(DAL_INSTANCE* inst, const DAL_EDID* edid, const DAL_MONITOR_INFO* info, ULONG type,
                          const DAL_MODE* m) {
  if (!inst || !edid || !m) return FALSE;
  const ULONG version = edid->ulVersion;
  if (version == 0x200) return bDALEdid20SupportsMode(inst, edid, info, 0, m);
  if (version < 0x100 || version > 0x103) return FALSE;
  ULONG options = DAL_STD_RANGE_FALLBACK;
  // The looser matching is meant for an EDID whose types equal the CRT class exactly; others keep
  // only the range fallback.
  if (ulDALEdidDisplayTypes(edid) == DAL_DISPLAY_CRT_CLASS) {
    if (bDALRule(inst, DALRULE_ANALOGDDCDISPLAYSUPPORTALLREFRESHRATE))
      options = DAL_STD_RANGE_FALLBACK | DAL_STD_ANY_REFRESH;
    if (!bDALRule(inst, DALRULE_RESEXACTMATCHINEDID)) options |= DAL_STD_LARGER_SIZES;
  }
  // The display that owns the EDID, for the range check's timing.
  ULONG owner = DAL_NO_DISPLAY;
  // The owner is found by address, so the EDID must be the one inside a display record. A copy of
  // it leaves the owner at DAL_NO_DISPLAY.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (&inst->aDisplays[i].Edid == edid) owner = i;
  if (bDALIsModeInEdid(inst, edid, owner, type, m, options)) return TRUE;
  GCO_CRTC_TIMING timing{};
  // These are the byte offsets of the four 18-byte descriptors in the EDID base block.
  for (ULONG at : {54u, 72u, 90u, 108u})
    if (bDALParseDetailedTiming(&timing, edid->aucData + at, m, info, nullptr)) return TRUE;
  if (bDALRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES) ||
      (bDALRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODESCRT) && CrtKind(type)))
    if (bDALRangeLimitsAllowMode(inst, info, type, m)) return TRUE;
  // The first extension block: standard-timing descriptors and detailed timings.
  ULONG count = 0;
  const UCHAR* ext = pDALGetCeaDetailedTiming(edid, &count);
  for (ULONG i = 0; ext && i < count; ++i) {
    const UCHAR* d = ext + 18 * i;
    // Three zero bytes followed by 0xFA mark a descriptor holding six standard timings, in byte
    // pairs starting at offset 5. They are matched with no options, so size and rate must be
    // exact.
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFA) {
      for (ULONG k = 0; k < 6; ++k)
        if (bDALStandardTimingMatches(inst, edid, d + 5 + 2 * k, info, type, m, 0)) return TRUE;
    } else if (d[0] || d[1] || d[2]) {
      if (bDALParseDetailedTiming(&timing, d, m, info, nullptr)) return TRUE;
    }
  }
  return FALSE;
}

BOOL bDALIsHdtvModeForDisplay(DAL_INSTANCE* inst, ULONG index, const DAL_MODE* m) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !m) return FALSE;
  const ULONG type = ulDALDisplayType(d);
  if (!(type & (DAL_DISPLAY_CRT | DAL_DISPLAY_DFP | DAL_DISPLAY_CRT2NDDAC | DAL_DISPLAY_DFPEXTTMDS))) return FALSE;
  // Bit 0 of this word admits 1280x720 at 60 and bit 1 admits 1920x1080 at 30; other HDTV modes
  // need the force rule.
  const ULONG value = d->aulDeviceData[DAL_DEVICE_DATA_VALUE];
  if (Is(*m, 1280, 720, 60) && (value & 0x1)) return TRUE;
  if (Is(*m, 1920, 1080, 30) && (value & 0x2)) return TRUE;
  return bDALRule(inst, DALRULE_FORCEMODES) ? bDALIsHdtvMode(m) : FALSE;
}

// A first chain of cases picks the source that decides, the operating system's record may then
// settle the matter, and final checks can overturn either answer. The call also updates the
// display's MonitorInfo, NativeMode and MaxMode, which later calls read, so the order in which
// modes are asked can affect the answers.
BOOL bDALIsModeSupportedByDisplay(DAL_INSTANCE* inst, ULONG index, const DAL_MODE* mode, ULONG controller) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp || !mode) return FALSE;
  DAL_DISPLAY& d = *dp;
  const DAL_MODE m = *mode;
  if (m.ulFlags & (DALMODE_LARGE_DESKTOP | DALMODE_NO_BANDWIDTH_CHECK)) return FALSE;
  const ULONG type = ulDALDisplayType(&d);
  const bool crt = CrtKind(type), panel = PanelKind(type);
  const ULONG flags = d.ulFlags;
  BOOL r = TRUE;
  // Final keeps the current answer, Fallback turns to the operating system's record if that is
  // permitted and otherwise refuses, and OsRecord lets that record decide.
  enum class Next { Final, Fallback, OsRecord } next = Next::Final;

  GCO_CRTC_TIMING scratch{};
  // A notebook panel's EDID is read once and kept, so the checks below see no EDID; its native mode is
  // still the EDID's first detailed timing.
  if (type == DAL_DISPLAY_LCD && !d.NativeMode.ulWidth && (flags & DAL_DISPLAY_F_HAS_EDID)) NativeFromEdid(d);
  const ULONG overrideKind = ulDALTimingOverrideKind(type);
  // These cases skip the monitor data only. The restricted list, the timing validation and the
  // display object can still refuse the mode below.
  if ((bDALRule(inst, DALRULE_CRTSUPPORTSALLMODES) && type == DAL_DISPLAY_CRT) ||
      (bDALRule(inst, DALRULE_LCDSUPPORTSALLMODES) && type == DAL_DISPLAY_LCD) ||
      (bDALRule(inst, DALRULE_DFPSUPPORTSALLMODES) && type == DAL_DISPLAY_DFP) || (crt && Is(m, 640, 480, 60)) ||
      (overrideKind && bDALGetTimingOverride(inst, overrideKind, index, &m, &scratch))) {
    next = Next::Final;
  } else if ((flags & DAL_DISPLAY_F_MONITOR_INFO) && (flags & DAL_DISPLAY_F_REGISTRY_MONITOR)) {
    // The registry record decides alone here: a refusal does not fall back to the operating
    // system's record.
    r = bDALInfSupportsMode(inst, type, &d.RegistryMonitor, &m);
  } else if ((flags & DAL_DISPLAY_F_MONITOR_INFO) && (flags & DAL_DISPLAY_F_OS_EDID_MATCH) &&
             OsRecordAllowed(inst, d)) {
    next = Next::OsRecord;
  } else if (!HasEdid(d)) {
    if ((flags & DAL_DISPLAY_F_OS_RANGE_MATCH) && OsRecordAllowed(inst, d)) {
      next = Next::OsRecord;
    } else if (crt) {
      // The first rule that is set wins. With none set, a CRT without EDID gets up to 1600x1200 at
      // 43 to 60 Hz, so 1280x1024 at 75 is refused, though the 1600x1200 rule would admit it
      // because it ignores the rate. Displays that are not CRTs keep TRUE in this branch.
      if (bDALRule(inst, DALRULE_RESTRICTNONDDCCRTTO640x480))
        r = m.ulWidth <= 640 && m.ulHeight <= 480 && m.ulRefreshRate <= 60;
      else if (bDALRule(inst, DALRULE_ALLOWNONDDCCRTALLMODESUPTO1024x768))
        r = m.ulWidth <= 1024 && m.ulHeight <= 768;
      else if (bDALRule(inst, DALRULE_ALLOWNONDDCCRTALLMODESUPTO1600x1200))
        r = m.ulWidth <= 1600 && m.ulHeight <= 1200;
      else
        r = m.ulWidth <= 1600 && m.ulHeight <= 1200 && m.ulRefreshRate > 42 && m.ulRefreshRate <= 60;
    }
  } else if (Announced(inst, d, m)) {
    if (bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING) && type == DAL_DISPLAY_DFP) {
      r = bDALCheckDisplayModeTiming(inst, index, &m);
      if (r) GrowNative(d, m);
    }
    TrackLargest(d, m);
    next = r ? Next::Final : Next::Fallback;
  } else if (panel) {
    // A zero size means the panel's limits have not been set yet. They are read from the EDID
    // here, and later calls reuse the stored values.
    if (d.MaxMode.ulWidth == 0 || d.MaxMode.ulHeight == 0) {
      GCO_CRTC_TIMING timings[kEdidTimings] = {};
      DAL_MODE modes[kEdidTimings] = {};
      const DAL_MONITOR_INFO info = d.MonitorInfo;
      const bool converted = bDALEdidDetailedTimings(&d.Edid, &info, nullptr, timings, modes, kEdidTimings);
      if (bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING) && type == DAL_DISPLAY_DFP) {
        // The maximum is taken before the filter runs, because the filter works on this same
        // array.
        d.MaxMode = modes[0];
        ULONG count = 0;
        while (count < kEdidTimings && modes[count].ulWidth) ++count;
        const bool kept = converted && bDALFilterModesByDisplayTiming(inst, index, timings, modes, count);
        if (kept) {
          d.NativeMode = modes[0];
        } else if (bDALCheckDisplayModeTiming(inst, index, &m)) {
          GrowNative(d, m);
        } else {
          // With no usable timing and the requested mode refused as well, the native mode becomes
          // 800x600 at 60.
          d.NativeMode = DAL_MODE{0, 800, 600, 0, 60};
        }
      } else {
        d.MaxMode = modes[0];
        d.NativeMode = modes[0];
      }
    }
    const DAL_MODE& max = d.MaxMode;
    // The mode must fit the maximum size and run at the maximum's rate or at 60. With a maximum of
    // 1600x1200 at 75, 1280x1024 passes at 75 and 60 but not at 70.
    if (m.ulWidth > max.ulWidth || m.ulHeight > max.ulHeight ||
        (m.ulRefreshRate != max.ulRefreshRate && m.ulRefreshRate != 60))
      r = FALSE;
    DAL_MONITOR_INFO info = d.MonitorInfo;
    if ((m.ulWidth > 1600 || m.ulHeight > 1200) &&
        (bDALRule(inst, DALRULE_RESTRICTVESAMODEWHENNOEDIDSUPPORT) || (info.ulFlags & DAL_MONITOR_LARGE_PANEL)))
      r = FALSE;
    if (bDALRule(inst, DALRULE_DFPRESTRICTNONSTANDARDMODE) && (m.ulFlags & DALMODE_NON_STANDARD) &&
        !bDALModeMatchesWildcard(&m, &max))
      r = FALSE;
    next = r ? Next::Final : Next::Fallback;
  } else if (crt) {
    const DAL_MONITOR_INFO info = d.MonitorInfo;
    bool ok = false;
    if (m.ulWidth <= 640 && m.ulHeight < 480) {
      // Low-resolution modes are judged by the doubled size, so 400x300 needs 800x600 in the EDID.
      // 320x200 and 640x400 would double to 640x400 and 1280x800, so both are checked as 640x480
      // instead.
      ULONG w = m.ulWidth * 2, h = m.ulHeight * 2;
      if ((m.ulWidth == 640 && m.ulHeight == 400) || (m.ulWidth == 320 && m.ulHeight == 200)) w = 640, h = 480;
      ok = SubstituteAnnounced(inst, d, m, w, h) ||
           (bDALRule(inst, DALRULE_ALLOWLOWRESAT60FORDDCCRT) && m.ulRefreshRate == 60);
    } else if ((m.ulWidth == 720 || m.ulWidth == 848) && m.ulHeight == 480) {
      // The largest size must exceed the mode in both directions. TrackLargest raises it as
      // announced modes are checked, so a larger mode asked earlier can make this succeed.
      ok = info.ulLargestWidth > m.ulWidth && info.ulLargestHeight > 480 && SubstituteAnnounced(inst, d, m, 640, 480);
    } else if ((m.ulWidth == 1152 && m.ulHeight == 864) || (m.ulWidth == 1280 && m.ulHeight == 768) ||
               (m.ulWidth == 1280 && m.ulHeight == 800) || (m.ulWidth == 1280 && m.ulHeight == 960)) {
      // These sizes lie between two common ones, and both neighbours must be announced at the
      // requested rate.
      ok = SubstituteAnnounced(inst, d, m, 1024, 768) && SubstituteAnnounced(inst, d, m, 1280, 1024);
    } else {
      ok = (m.ulFlags & DALMODE_NON_STANDARD) && m.ulWidth <= info.ulLargestWidth &&
           m.ulHeight <= info.ulLargestHeight && m.ulRefreshRate == 60;
    }
    r = ok ? TRUE : FALSE;
    next = ok ? Next::Final : Next::Fallback;
  } else {
    r = FALSE;
    next = Next::Fallback;
  }

  if (next == Next::Fallback) {
    // The record is consulted only if its range matched and no rule gives the EDID priority;
    // otherwise the refusal stands.
    if (!bDALRule(inst, DALRULE_DDCOVERRIDESPNP) && (flags & DAL_DISPLAY_F_OS_RANGE_MATCH) && OsRecordAllowed(inst, d))
      next = Next::OsRecord;
    else
      r = FALSE;
  }
  if (next == Next::OsRecord) r = bDALInfSupportsMode(inst, type, &d.OsMonitor, &m);

  // Final checks.
  bool track = true;
  // When the registry or the operating system's record decided, the EDID branch above was skipped,
  // so the largest size is recorded here.
  if (HasEdid(d) &&
      ((flags & DAL_DISPLAY_F_REGISTRY_MONITOR) ||
       ((flags & DAL_DISPLAY_F_OS_EDID_MATCH) && OsRecordAllowed(inst, d))) &&
      Announced(inst, d, m))
    TrackLargest(d, m);
  if (bDALIsLargePanelMode(inst, index, &m)) r = TRUE;
  // A mode accepted only as HDTV must not raise MaxMode, since the panel branch uses that as its
  // limit for other modes.
  if (!r && bDALIsHdtvModeForDisplay(inst, index, &m)) {
    r = TRUE;
    track = false;
  }
  // The restricted list comes after both overrides above, so it also removes modes they admitted.
  if (bDALModeInList(&m, &d.RestrictedModes)) r = FALSE;
  if (r) {
    GCO_CRTC_TIMING timing{};
    ULONG validated = 0;
    if (!bDALValidateModeForDisplayTypesOrController(inst, type, &m, &timing, 0, &validated)) {
      r = FALSE;
    } else {
      GDO_INTERFACE* rec = d.pInterface;
      DAL_MODE asked = m;
      // The extended entry point also receives the validated timing and is preferred. If the
      // object offers neither call, the validated mode stands.
      if ((rec->ulCapsB & GDO_B_MODE_SUPPORTED_EX) && rec->IsModeSupportedEx)
        r = rec->IsModeSupportedEx(d.pvPrivate, &asked, &timing, controller) ? TRUE : FALSE;
      else if (rec->IsModeSupported)
        r = rec->IsModeSupported(d.pvPrivate, &asked, controller) ? TRUE : FALSE;
    }
  }
  if (r && track) {
    DAL_MODE& max = d.MaxMode;
    if (m.ulRefreshRate > max.ulRefreshRate) max.ulRefreshRate = m.ulRefreshRate;
    if (m.ulWidth >= max.ulWidth) {
      max.ulWidth = m.ulWidth;
      // A panel's rate follows its size and may drop: from 1280x1024 at 75, accepting 1600x1200 at
      // 60 gives 1600x1200 at 60. A CRT would keep 75.
      if (panel) max.ulRefreshRate = m.ulRefreshRate;
    }
    if (m.ulHeight >= max.ulHeight) {
      max.ulHeight = m.ulHeight;
      if (panel) max.ulRefreshRate = m.ulRefreshRate;
    }
  }
  if (bDALRule(inst, DALRULE_LIMITTMDSMODES) && (type & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS))) {
    // 1280x1024 at 60 survives this limit, while 1280x1024 at 75 and 1600x1200 at 60 do not.
    // MaxMode was updated before this point, so it can include a mode refused here.
    if ((m.ulWidth > 1280 && m.ulHeight > 1024 && m.ulRefreshRate >= 60) ||
        (m.ulWidth >= 1280 && m.ulHeight >= 1024 && m.ulRefreshRate > 60))
      r = FALSE;
    // 640x480 at 60 is accepted under this rule even if an earlier step refused it.
    if (Is(m, 640, 480, 60)) r = TRUE;
  }
  return r;
}

BOOL bDALFindBuiltInTiming(DAL_INSTANCE*, const DAL_MODE* m, GCO_CRTC_TIMING* timing, ULONG key) {
  if (!m || !timing) return FALSE;
  // Both tables are searched in order for an exact size, rate and key. The timing is written only
  // on a match.
  for (const BuiltInRow* table : {kTableA, kTableB})
    for (const BuiltInRow* row = table; row->Mode.ulWidth; ++row)
      if (row->Mode.ulWidth == m->ulWidth && row->Mode.ulHeight == m->ulHeight &&
          row->Mode.ulRefreshRate == m->ulRefreshRate && row->ulKey == key) {
        *timing = row->Timing;
        return TRUE;
      }
  return FALSE;
}

// Sources are tried in order: override, EDID, display object, centred timing. Some EDID cases
// return FALSE early so that later sources are not used. Source bits are added to *sources without
// clearing it, so the caller must set it beforehand.
BOOL bDALGetDisplayModeTiming(DAL_INSTANCE* inst, ULONG index, const DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG a,
                              ULONG b, BOOL noFallback, PULONG sources) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp || !mode || !timing) return FALSE;
  DAL_DISPLAY& d = *dp;
  const DAL_MODE m = *mode;
  const ULONG type = ulDALDisplayType(&d);
  ULONG unused = 0;
  PULONG src = sources ? sources : &unused;
  // The range check below asks for timings itself; a nested lookup does not ask it again.
  struct Depth {
    // The destructor lowers the count on every return path; a plain decrement would have to be
    // repeated at each one.
    DAL_INSTANCE* inst;
    explicit Depth(DAL_INSTANCE* i) : inst(i) { inst->ulTimingDepth++; }
    ~Depth() { inst->ulTimingDepth--; }
  } depth(inst);

  const ULONG overrideKind = ulDALTimingOverrideKind(type);
  if (overrideKind && bDALGetTimingOverride(inst, overrideKind, index, &m, timing)) {
    *src |= DAL_TIMING_OVERRIDE_SOURCE;
    return TRUE;
  }
  // CRT modes below 640x480 skip the EDID and go straight to the display object.
  if (HasEdid(d) && (!CrtKind(type) || (m.ulWidth >= 640 && m.ulHeight >= 480))) {
    if (EdidTimingFor(inst, index, d, m, timing)) {
      *src |= DAL_TIMING_EDID;
      return TRUE;
    }
    if (noFallback ||
        (bDALRule(inst, DALRULE_LARGEPANELSUPPORT) && (inst->AdapterInfo.ulFlags & MP_ADAPTER_INFO_MEMORY_256MB)))
      return FALSE;
    if (PanelKind(type)) {
      if (d.Edid.ulVersion != 0x200) {
        // The EDID lists this mode but gave no detailed timing for it, so the panel's native
        // timing must not stand in.
        if (bDALIsModeInEdid(inst, &d.Edid, index, type, &m, 0)) return FALSE;
        const DAL_MONITOR_INFO info = d.MonitorInfo;
        // Only the outermost lookup asks the range check, which validates the mode and may come
        // back here for a timing; without the depth test that could recurse endlessly.
        if (inst->ulTimingDepth == 1 && bDALRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES) &&
            bDALRangeLimitsAllowMode(inst, &info, type, &m))
          return FALSE;
      }
      if (bDALIsHdtvModeForDisplay(inst, index, &m)) return bDALFindBuiltInTiming(inst, &m, timing, 1);
      // Native timing serves only modes that fit inside the native size: a 1024x768 mode on a
      // 1280x1024 panel gets the 1280x1024 timing.
      if (m.ulWidth > d.NativeMode.ulWidth || m.ulHeight > d.NativeMode.ulHeight) return FALSE;
      const DAL_MODE native{0, d.NativeMode.ulWidth, d.NativeMode.ulHeight, m.ulBitsPerPixel, 0};
      if (EdidTimingFor(inst, index, d, native, timing)) {
        *src |= DAL_TIMING_NATIVE;
        return TRUE;
      }
    } else if (bDALIsHdtvModeForDisplay(inst, index, &m)) {
      return FALSE;
    }
  }
  GDO_INTERFACE* rec = d.pInterface;
  // A display marked for centred timing skips its object's own timing, so that the centred path
  // below is reached.
  if ((rec->ulCapsB & GDO_B_MODE_TIMING) && rec->GetModeTiming && !(d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING)) {
    DAL_MODE asked = m;
    if (rec->GetModeTiming(d.pvPrivate, &asked, timing, a, b)) {
      *src |= DAL_TIMING_OBJECT;
      return TRUE;
    }
  }
  // The reference timing of a centred timing is never a centred one itself.
  if (!inst->ulCentring && ((bDALRule(inst, DALRULE_WADSUPPORT) && (m.ulFlags & DALMODE_WIDE_ASPECT)) ||
                            (d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING))) {
    DAL_MODE asked = m;
    if (bDALGetCenteredDisplayTiming(inst, index, &asked, timing)) {
      *src |= DAL_TIMING_CENTRED;
      return TRUE;
    }
  }
  return FALSE;
}

// Chooses a reference mode by display type, with its timing where one is known, and lets the
// controller centre the mode within it. Types without a reference, such as the LCD, return FALSE.
BOOL bDALGetCenteredDisplayTiming(DAL_INSTANCE* inst, ULONG index, DAL_MODE* m, GCO_CRTC_TIMING* timing) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp || !m || !timing || inst->ulControllerCount == 0) return FALSE;
  DAL_DISPLAY& d = *dp;
  const ULONG type = ulDALDisplayType(&d);
  DAL_MODE reference{};
  GCO_CRTC_TIMING referenceTiming{};
  bool haveReference = false, haveTiming = false;
  if (CrtKind(type)) {
    if (bDALFindStandardModeForDisplay(inst, m, index, &reference)) {
      haveReference = true;
      // While this count is raised, the nested lookup cannot enter the centred path again. It must
      // be lowered right after the call, or later lookups would lose centred timings.
      inst->ulCentring++;
      haveTiming = bDALGetDisplayModeTiming(inst, index, &reference, &referenceTiming, 0, 0, FALSE, nullptr) != FALSE;
      inst->ulCentring--;
    }
  } else if (type & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) {
    GCO_CRTC_TIMING timings[kEdidTimings] = {};
    DAL_MODE modes[kEdidTimings] = {};
    const DAL_MONITOR_INFO info = d.MonitorInfo;
    bool kept = bDALEdidDetailedTimings(&d.Edid, &info, nullptr, timings, modes, kEdidTimings);
    if (kept && bDALRule(inst, DALRULE_USERESTRICTEDNATIVETIMING)) {
      ULONG count = 0;
      while (count < kEdidTimings && modes[count].ulWidth) ++count;
      kept = bDALFilterModesByDisplayTiming(inst, index, timings, modes, count);
    }
    if (kept) {
      reference = modes[0];
      referenceTiming = timings[0];
      haveTiming = true;
    } else {
      // Without a usable EDID timing the reference is the largest known size at the requested
      // rate, and the controller receives a null reference timing.
      reference = DAL_MODE{0, d.MaxMode.ulWidth, d.MaxMode.ulHeight, 0, m->ulRefreshRate};
    }
    haveReference = true;
  } else if (type == DAL_DISPLAY_CV && (d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING)) {
    GDO_INTERFACE* rec = d.pInterface;
    // This type needs both an HDTV mode and its timing from the display object; if either is
    // absent there is no reference.
    if (bDALFindHdtvModeForDisplay(inst, m, index, &reference) && rec->GetModeTiming &&
        rec->GetModeTiming(d.pvPrivate, &reference, &referenceTiming, 0, 0)) {
      haveReference = haveTiming = true;
    }
  }
  if (!haveReference) return FALSE;
  // The first controller computes the timing whichever display was asked for, which is why a
  // controller count of 0 is refused at the start.
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  if (!(gco->ulCapsH & GCO_H_CENTERED_TIMING) || !gco->GetCenteredTiming) return FALSE;
  return gco->GetCenteredTiming(c0.pvPrivate, m, &reference, haveTiming ? &referenceTiming : nullptr, timing);
}

ULONG ulDALDisplayModeFlags(DAL_INSTANCE* inst, const DAL_MODE* m, ULONG index) {
  DAL_DISPLAY* dp = pDALDisplay(inst, index);
  if (!dp || !m) return 0;
  DAL_DISPLAY& d = *dp;
  const ULONG typeWord = d.pInterface->ulDisplayType;
  const ULONG type = typeWord & DAL_DISPLAY_TYPES;
  ULONG flags = 0;
  // The flat panels only: the LCD variant with type bit 0x10000000 that would join them cannot register
  // (a type word holds exactly one display type bit).
  if (type == DAL_DISPLAY_DFP || type == DAL_DISPLAY_DFPEXTTMDS) {
    if (HasEdid(d) && Announced(inst, d, *m)) flags |= DAL_MODEFLAG_IN_EDID;
    const DAL_MONITOR_INFO info = d.MonitorInfo;
    if (info.ulFlags & DAL_MONITOR_RANGE_LIMITS) flags |= DAL_MODEFLAG_RANGE_LIMITS;
  }
  // This compares the whole type word, not the masked type used above, so any extra bit in the
  // word prevents the flag.
  if ((d.aulDeviceData[DAL_DEVICE_DATA_ITEM8] & 0x1) && typeWord == DAL_DISPLAY_CV) flags |= DAL_MODEFLAG_CV_ITEM8;
  if (d.ulOptions & DAL_OPTION_EXPANSION) flags |= DAL_MODEFLAG_EXPANSION;
  return flags;
}

}  // extern "C"
