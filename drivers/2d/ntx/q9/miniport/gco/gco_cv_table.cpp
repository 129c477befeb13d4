#include "gco/gco_cv_table.h"

#include <array>

namespace {

struct Raster {
  USHORT usWidth, usHeight, usHTotal, usHSync, usHWidth, usVTotal, usVSync, usVWidth, usClock;
  bool bInterlaced;
};
constexpr Raster k480p{720, 480, 858, 736, 62, 525, 489, 6, 2700, false};
constexpr Raster k480i{720, 480, 858, 736, 62, 525, 489, 6, 1350, true};
constexpr Raster k720p{1280, 720, 1650, 1390, 40, 750, 725, 5, 7425, false};
constexpr Raster k1080i{1920, 1080, 2200, 2008, 44, 1125, 1084, 5, 7425, true};

constexpr CV_MODE_ENTRY Entry(ULONG w, ULONG h, ULONG refresh, ULONG flags, const Raster& r, USHORT syncShift) {
  CV_MODE_ENTRY e{};
  GCO_CRTC_TIMING& t = e.Timing;
  t.usFlags = USHORT(r.bInterlaced ? GCO_TIMING_INTERLACED : 0);
  t.usHDisplay = USHORT(w);
  t.usVDisplay = USHORT(h);
  if (w > r.usWidth) {  // wider than the raster: the line grows with the picture
    t.usHTotal = USHORT(r.usHTotal * w / r.usWidth);
    t.usHSyncStart = USHORT(w + (r.usHSync - r.usWidth));
    t.usPixelClock = USHORT(ULONG(r.usClock) * t.usHTotal / r.usHTotal);
  } else {
    // The picture centred in the raster's width; horizontal borders count characters, as in every timing.
    const USHORT left = USHORT((r.usWidth - w) / 2);
    t.usHTotal = r.usHTotal;
    t.usHSyncStart = USHORT(r.usHSync - left);
    t.usLeftBorder = USHORT(left / 8);
    t.usRightBorder = USHORT((r.usWidth - w - left) / 8);
    t.usPixelClock = r.usClock;
  }
  const USHORT top = USHORT(h < r.usHeight ? (r.usHeight - h) / 2 : 0);
  t.usTopBorder = top;
  t.usBottomBorder = USHORT(h < r.usHeight ? r.usHeight - h - top : 0);
  t.usHSyncWidth = r.usHWidth;
  t.usVTotal = r.usVTotal;
  t.usVSyncStart = USHORT(r.usVSync - top + syncShift);
  t.usVSyncWidth = r.usVWidth;
  e.Mode = DAL_MODE{flags, w, h, 32, refresh};
  return e;
}

// Both variants on the same rasters; the second (feature word 3 bit 0x400) starts the vertical sync a
// line later and flags 400x300 as a plain mode.
constexpr std::array<CV_MODE_ENTRY, CV_MODE_COUNT> Variant(bool second) {
  const USHORT d = second ? 1 : 0;
  const ULONG f300a = second ? 0x41083 : 0x41183, f300b = second ? 0x40082 : 0x40182;
  return {{
      Entry(320, 200, 30, 0x41083, k480i, d),  Entry(320, 200, 60, 0x40082, k480p, d),
      Entry(320, 240, 30, 0x41083, k480i, d),  Entry(320, 240, 60, 0x40082, k480p, d),
      Entry(400, 300, 30, f300a, k480i, d),    Entry(400, 300, 60, f300b, k480p, d),
      Entry(512, 384, 30, 0x41083, k480i, d),  Entry(512, 384, 60, 0x40082, k480p, d),
      Entry(640, 400, 30, 0x41083, k480i, d),  Entry(640, 400, 60, 0x40082, k480p, d),
      Entry(640, 432, 30, 0x41181, k480i, d),  Entry(640, 432, 60, 0x40180, k480p, d),
      Entry(640, 480, 30, 0x41081, k480i, d),  Entry(640, 480, 60, 0x40080, k480p, d),
      Entry(704, 480, 30, 0x41081, k480i, d),  Entry(704, 480, 60, 0x40080, k480p, d),
      Entry(720, 480, 30, 0x41081, k480i, d),  Entry(720, 480, 60, 0x40080, k480p, d),
      Entry(856, 480, 60, 0x40080, k480p, d),  Entry(864, 648, 60, 0x180, k720p, d),
      Entry(960, 720, 60, 0x80, k720p, d),     Entry(1152, 648, 60, 0x40180, k720p, d),
      Entry(1280, 720, 60, 0x40080, k720p, d), Entry(1776, 1000, 30, 0x41181, k1080i, d),
      Entry(1920, 1080, 30, 0x41081, k1080i, d),
  }};
}
constexpr auto kVariant0 = Variant(false);
constexpr auto kVariant1 = Variant(true);
static_assert(kVariant0[CV_MODE_COUNT - 1].Mode.ulWidth == 1920 && kVariant0[0].Mode.ulWidth == 320);

}  // namespace

const CV_MODE_ENTRY CV_MODE_TABLE[2][CV_MODE_COUNT] = {
    {kVariant0[0], kVariant0[1], kVariant0[2], kVariant0[3], kVariant0[4], kVariant0[5], kVariant0[6],
     kVariant0[7], kVariant0[8], kVariant0[9], kVariant0[10], kVariant0[11], kVariant0[12], kVariant0[13],
     kVariant0[14], kVariant0[15], kVariant0[16], kVariant0[17], kVariant0[18], kVariant0[19], kVariant0[20],
     kVariant0[21], kVariant0[22], kVariant0[23], kVariant0[24]},
    {kVariant1[0], kVariant1[1], kVariant1[2], kVariant1[3], kVariant1[4], kVariant1[5], kVariant1[6],
     kVariant1[7], kVariant1[8], kVariant1[9], kVariant1[10], kVariant1[11], kVariant1[12], kVariant1[13],
     kVariant1[14], kVariant1[15], kVariant1[16], kVariant1[17], kVariant1[18], kVariant1[19], kVariant1[20],
     kVariant1[21], kVariant1[22], kVariant1[23], kVariant1[24]},
};

// The component-video tables as the mode set looks a mode up: table 1 is the second variant, tables 0
// and 2 (the centred table: every row is already its mode centred in its raster) the variant of feature
// word 3 bit 0x400 (table 0: the first). A mode the mode set asks for at 59 Hz finds the 59.94 Hz
// rasters' rows (listed as 60), and an interlaced mode the 30 Hz rows of its size.
BOOL bGCOFindComponentVideoTiming(GCO_STATE* s, const DAL_MODE* mode, ULONG table, GCO_CRTC_TIMING* out) {
  if (!mode || !out || table > 2) return FALSE;
  ULONG variant = table == 1 ? 1 : 0;
  if (table == 2 && s && (s->Header.aulFeature[2] & 0x400)) variant = 1;
  const bool interlaced = (mode->ulFlags & 0x1) != 0;
  for (const CV_MODE_ENTRY& e : CV_MODE_TABLE[variant]) {
    const DAL_MODE& m = e.Mode;
    if (m.ulWidth != mode->ulWidth || m.ulHeight != mode->ulHeight) continue;
    if (((m.ulFlags & 0x1) != 0) != interlaced) continue;
    const bool rate = interlaced || m.ulRefreshRate == mode->ulRefreshRate ||
                      (m.ulRefreshRate == 60 && mode->ulRefreshRate == 59);
    if (!rate) continue;
    *out = e.Timing;
    return TRUE;
  }
  return FALSE;
}

// The controller's built-in component-video table: each HDTV format on its own raster, ended by a row
// of zeros.
namespace {
constexpr GCO_TIMING_ENTRY Format(const Raster& r, ULONG refresh) {
  const CV_MODE_ENTRY e = Entry(r.usWidth, r.usHeight, refresh, r.bInterlaced ? 0x1 : 0, r, 0);
  return GCO_TIMING_ENTRY{e.Timing, e.Mode};
}
constexpr GCO_TIMING_ENTRY kStaticModes[] = {Format(k480i, 30), Format(k480p, 60), Format(k720p, 60),
                                             Format(k1080i, 30), GCO_TIMING_ENTRY{}};
static_assert(kStaticModes[std::size(kStaticModes) - 1].Mode.ulWidth == 0, "the table ends with its zero row");
}  // namespace

ULONG ulGCOCopyStaticModes(DAL_MODE* out, ULONG count) {
  ULONG n = 0;
  for (const GCO_TIMING_ENTRY* r = kStaticModes; out && n < count && r->Mode.ulWidth; ++r) out[n++] = r->Mode;
  return n;
}

BOOL bGCOFindStaticTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* out) {
  if (!mode || !out) return FALSE;
  for (const GCO_TIMING_ENTRY* r = kStaticModes; r->Mode.ulWidth; ++r) {
    if (r->Mode.ulWidth == mode->ulWidth && r->Mode.ulHeight == mode->ulHeight &&
        r->Mode.ulRefreshRate == mode->ulRefreshRate) {
      *out = r->Timing;
      return TRUE;
    }
  }
  return FALSE;
}
