// The monitor description parsed from an EDID (name, ids, image size, range limits, quirks, preferred
// mode), the EDID's detailed, standard and established timings, installation-file records, the
// horizontal-rate check, EDID 2.0 timing maps, and the large-panel and HDTV lists.
#include <cstring>

#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_modes.h"

namespace {

// The name given to a monitor whose 1.x descriptors, base and extension alike, carry none, and to
// every EDID 2.0 monitor, since that branch of the parse reads no name.
constexpr char kDefaultName[] = "DDC Display";
constexpr ULONG kNameChars = 13;
// Byte offsets of the four 18-byte descriptors in a version 1.x base block: 54, 72, 90 and 108,
// the last ending just before byte 126, the extension count.
constexpr ULONG kBaseDescriptors[4] = {54, 72, 90, 108};
constexpr ULONG kDescriptorBytes = 18;

// A row applies when both ids match. The ids are compared as Word() reads them, low byte first, so
// a new row must hold the manufacturer id in that byte order.
struct Quirk {
  ULONG manufacturer;
  ULONG product;
  ULONG flag;
};
constexpr Quirk kQuirks[] = {
    {0x3834, 0x0BCC, DAL_MONITOR_NO_DETAILED},      {0x4D24, 0x251F, DAL_MONITOR_LARGE_PANEL},
    {0x293E, 0x5241, DAL_MONITOR_PIXEL_CLOCK_FREE}, {0xC32A, 0x0220, DAL_MONITOR_PIXEL_CLOCK_FREE},
    {0xA338, 0x6622, DAL_MONITOR_SPECIFIC},         {0xC315, 0x20C1, DAL_MONITOR_SPECIFIC}};

// Ids and modes that bDALIsLargePanelMode accepts together. The id check goes by this table and
// not by DAL_MONITOR_LARGE_PANEL, so a panel added to the quirks alone is not recognised there.
constexpr ULONG kLargePanelIds[3][2] = {{0x4D24, 0x251F}, {0x635A, 0x2F0C}, {0x635A, 0x3411}};
constexpr ULONG kLargePanelModes[9][3] = {{2048, 1536, 30}, {1920, 2400, 30}, {1920, 2400, 25},
                                          {1920, 2400, 24}, {1920, 2400, 20}, {1920, 1200, 41},
                                          {1920, 2080, 25}, {1920, 2080, 24}, {1920, 1608, 30}};
// The first field of the 1080-line entries is DALMODE_INTERLACED | DALMODE_NON_STANDARD (0x81).
// bDALIsHdtvMode compares size and rate only, so the flags take no part in the match.
constexpr DAL_MODE kHdtvModes[4] = {
    {0x81, 1920, 1080, 0, 30}, {0x81, 1920, 1080, 0, 29}, {0, 1280, 464, 0, 59}, {0, 1280, 464, 0, 60}};

// Established timings, bit 0 of the 16-bit word (byte 35 the low half) first.
constexpr ULONG kEstablished[16][3] = {{800, 600, 60},   {800, 600, 56},  {640, 480, 75},  {640, 480, 72},
                                       {640, 480, 67},   {640, 480, 60},  {720, 400, 88},  {720, 400, 70},
                                       {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60},
                                       {1024, 768, 43},  {832, 624, 75},  {800, 600, 75},  {800, 600, 72}};

ULONG Word(const UCHAR* p) { return p[0] | p[1] << 8; }

// Three leading zero bytes tell a text or limits descriptor from a detailed timing, whose first
// two bytes are its pixel clock. The tag in byte 3 has a meaning only after this test.
bool IsDescriptor(const UCHAR* d) { return d[0] == 0 && d[1] == 0 && d[2] == 0; }

// A range-limits descriptor with consistent bounds into the record; false when it is not one.
bool TakeRangeLimits(DAL_MONITOR_INFO* info, const UCHAR* d) {
  // Every check comes before the first write, so a refused descriptor leaves the record as it was.
  // Equal lower and upper bounds are accepted.
  if (!IsDescriptor(d) || d[3] != 0xFD || d[5] > d[6] || d[7] > d[8]) return false;
  info->ulFlags |= DAL_MONITOR_RANGE_LIMITS;
  info->ulMinVRate = d[5];
  info->ulMaxVRate = d[6];
  info->ulMinHRate = d[7];
  info->ulMaxHRate = d[8];
  // The byte counts 10 MHz steps and the field 10 kHz steps, the unit of a detailed timing's
  // clock: 17 becomes 17000, or 170 MHz. 0xFF gives no limit and leaves the field alone.
  if (d[9] != 0xFF) info->ulMaxPixelClock = d[9] * 1000u;
  return true;
}

// The text ends at a line feed or after 13 characters, and the zeroed buffer terminates it. All 20
// bytes are copied, so `name` must have room for 20 even when the text is short. A descriptor with
// empty text still counts as a name.
bool TakeName(const UCHAR* d, char* name) {
  if (!IsDescriptor(d) || d[3] != 0xFC) return false;
  char buffer[20] = {};
  for (ULONG i = 0; i < kNameChars && d[5 + i] != 0x0A; ++i) buffer[i] = static_cast<char>(d[5 + i]);
  std::memcpy(name, buffer, sizeof buffer);
  return true;
}

// Cuts the name at 19 characters so that the last byte stays zero, then writes the full 20 bytes,
// clearing any longer name left in the record.
void SetName(DAL_MONITOR_INFO* info, const char* name) {
  char buffer[20] = {};
  for (ULONG i = 0; i + 1 < sizeof buffer && name[i]; ++i) buffer[i] = name[i];
  std::memcpy(info->szName, buffer, sizeof buffer);
}

ULONG ManufacturerOf(const DAL_MONITOR_INFO* info) { return info ? info->ulManufacturerId : 0; }
ULONG ProductOf(const DAL_MONITOR_INFO* info) { return info ? info->ulProductCode : 0; }

// Lists D0-D3 of the preferred-mode chain.
ULONG DetailedModes(const DAL_EDID* edid, const DAL_MONITOR_INFO* info, DAL_MODE* modes) {
  // The timings are thrown away, but bDALEdidDetailedTimings refuses a null timing array, so they
  // must be supplied.
  GCO_CRTC_TIMING timings[4] = {};
  // Cleared first because the caller passes an uninitialised array and tests entries 0 and 1
  // whatever the count. Successful modes are packed from the front, so the first zero width marks
  // the end.
  for (ULONG i = 0; i < 4; ++i) modes[i] = DAL_MODE{};
  bDALEdidDetailedTimings(edid, info, nullptr, timings, modes, 4);
  ULONG n = 0;
  while (n < 4 && modes[n].ulWidth) ++n;
  return n;
}

// The first detailed mode that matches an entry of the list (the entry at least VGA).
bool MatchList(const DAL_MODE* list, ULONG count, const DAL_MODE* detailed, ULONG detailedCount, DAL_MODE* chosen) {
  // The list's order outranks the order of the detailed modes: entry 0 is tried against all of
  // them before entry 1. The detailed mode is what gets returned, with its own refresh rate.
  for (ULONG s = 0; s < count; ++s) {
    if (!bDALModeAtLeastVga(&list[s])) continue;
    for (ULONG j = 0; j < detailedCount; ++j)
      if (bDALModeMatchesWildcard(&detailed[j], &list[s])) {
        *chosen = detailed[j];
        return true;
      }
  }
  return false;
}

}  // namespace

extern "C" {

BOOL bDALModeAtLeastVga(const DAL_MODE* m) { return m && m->ulWidth > 639 && m->ulHeight > 479 ? TRUE : FALSE; }

// Turns one 18-byte descriptor into a timing and, when asked, a mode. `timing` and `mode` are
// written only after the last check has passed, so callers can reuse the same slot after a FALSE.
// The filter and `info` may be null.
BOOL bDALParseDetailedTiming(GCO_CRTC_TIMING* timing, const UCHAR* d, const DAL_MODE* filter,
                             const DAL_MONITOR_INFO* info, DAL_MODE* mode) {
  if (!timing || !d) return FALSE;
  const ULONG clock = Word(d);
  if (clock == 0 && d[2] == 0) return FALSE;
  // Sizes are 12 bits wide, with the top four in the high nibble of a shared byte: d[2] = 0x80 and
  // d[4] = 0x70 give 0x780, or 1920.
  const ULONG h = (d[4] & 0xF0u) << 4 | d[2];
  if ((filter && h != filter->ulWidth) || h < 320) return FALSE;
  ULONG v = (d[7] & 0xF0u) << 4 | d[5];
  // This minimum applies to the height as stored, before an interlaced field is doubled: a
  // 540-line field passes and becomes 1080 below.
  if (v < 200) return FALSE;
  bool uniform = true;
  // A block filled with one repeated value is padding. 0xFF throughout would otherwise decode as
  // 4095 by 4095 and get past the size checks.
  for (ULONG i = 1; i < kDescriptorBytes; ++i) uniform = uniform && d[i] == d[0];
  if (uniform) return FALSE;
  const ULONG hb = (d[4] & 0x0Fu) << 8 | d[3];
  const ULONG vb = (d[7] & 0x0Fu) << 8 | d[6];
  const ULONG ht = h + hb;
  ULONG vt = v + vb;
  if (static_cast<ULONGLONG>(ht) * vt == 0) return FALSE;
  // The clock counts 10 kHz units, so this is pixels per second. The division that follows drops
  // the fraction, which the rounding step further down examines.
  const ULONGLONG hz = static_cast<ULONGLONG>(clock) * 10000;
  ULONGLONG refresh = hz / (static_cast<ULONGLONG>(ht) * vt);
  const bool interlaced = (d[17] & 0x80) != 0;
  if (interlaced) {
    // A descriptor of an interlaced timing gives one field: the mode and its timing are the frame, with
    // the frame's rate, whatever the field rate.
    v *= 2;
    // Two fields plus one extra line make the frame total. With a clock of 7425, 2200 pixels per
    // line and a 540-line field with 22 blank lines: 562 * 2 + 1 = 1125 lines, and 74250000 /
    // (2200 * 1125) gives 30.
    vt *= 2;
    if (ManufacturerOf(info) == 0x2D4C && ProductOf(info) == 0x0089) vt += vb;
    vt += 1;
    refresh = hz / (static_cast<ULONGLONG>(ht) * vt);
  }
  const ULONGLONG frame = static_cast<ULONGLONG>(ht) * vt;
  // Rounds up only when the dropped fraction exceeds 0.55: 59.94 becomes 60, while 59.5 stays 59.
  // The filter below compares with this rounded rate.
  if (100 * (hz % frame) > 55 * frame) refresh++;
  // The height is compared here, later than the width, because an interlaced height is known only
  // after doubling. A filter rate of 0 accepts any rate.
  if (filter && (v != filter->ulHeight || (filter->ulRefreshRate && filter->ulRefreshRate != refresh))) return FALSE;

  *timing = GCO_CRTC_TIMING{};
  if (interlaced) timing->usFlags |= GCO_TIMING_INTERLACED;
  // Both bits set mean separate digital syncs, the one form in which bits 1 and 2 are read as the
  // horizontal and vertical polarities. A clear bit is a negative sync.
  if ((d[17] & 0x18) == 0x18) {
    if (!(d[17] & 0x2)) timing->usFlags |= GCO_TIMING_HSYNC_NEGATIVE;
    if (!(d[17] & 0x4)) timing->usFlags |= GCO_TIMING_VSYNC_NEGATIVE;
  } else {
    timing->usFlags |= GCO_TIMING_POLARITY_NOT_GIVEN;
  }
  // Vertical sync offset and width are 6 bits each: a nibble of byte 10 below two bits of byte 11.
  // For an interlaced timing they count field lines, hence the doubling to match the frame's
  // height and total.
  ULONG vOffset = ((d[11] >> 2) & 3u) << 4 | d[10] >> 4;
  ULONG vWidth = (d[11] & 3u) << 4 | (d[10] & 0x0F);
  if (interlaced) {
    vOffset *= 2;
    vWidth *= 2;
  }
  // The narrowing casts lose nothing: a horizontal total is at most 4095 + 4095, and even a
  // doubled vertical total stays well under 65535.
  timing->usHTotal = static_cast<USHORT>(ht);
  timing->usHDisplay = static_cast<USHORT>(h);
  timing->usHSyncStart = static_cast<USHORT>(h + (d[8] | (d[11] & 0xC0u) << 2));
  timing->usHSyncWidth = static_cast<USHORT>(d[9] | (d[11] & 0x30u) << 4);
  timing->usVTotal = static_cast<USHORT>(vt);
  timing->usVDisplay = static_cast<USHORT>(v);
  timing->usVSyncStart = static_cast<USHORT>(v + vOffset);
  timing->usVSyncWidth = static_cast<USHORT>(vWidth);
  timing->usPixelClock = static_cast<USHORT>(clock);
  // Horizontal borders are kept in 8-pixel characters.
  timing->usRightBorder = timing->usLeftBorder = static_cast<USHORT>(d[15] / 8);
  timing->usBottomBorder = timing->usTopBorder = d[16];
  // The mode's flags are 0 even for an interlaced timing. A caller that needs to know must look at
  // GCO_TIMING_INTERLACED in the timing.
  if (mode) *mode = DAL_MODE{0, h, v, 0, static_cast<ULONG>(refresh)};
  return TRUE;
}

// Collects up to `capacity` usable timings, the base block's before the extension's, and returns
// TRUE when there is at least one. `timings` is required and `modes` optional, and both must hold
// `capacity` entries.
BOOL bDALEdidDetailedTimings(const DAL_EDID* edid, const DAL_MONITOR_INFO* info, const DAL_MODE* filter,
                             GCO_CRTC_TIMING* timings, DAL_MODE* modes, ULONG capacity) {
  // A monitor flagged DAL_MONITOR_NO_DETAILED gets nothing from here, extension timings included.
  // A null `info` skips that check.
  if (!edid || !timings || (info && (info->ulFlags & DAL_MONITOR_NO_DETAILED))) return FALSE;
  ULONG n = 0;
  auto convert = [&](const UCHAR* d) {
    if (n >= capacity) return;
    // The count moves only on success, so a rejected descriptor leaves its slot to the next one
    // and the results have no gaps.
    if (bDALParseDetailedTiming(&timings[n], d, filter, info, modes ? &modes[n] : nullptr)) n++;
  };
  if (edid->ulVersion >= 0x100 && edid->ulVersion <= 0x103)
    for (ULONG at : kBaseDescriptors) convert(edid->aucData + at);
  ULONG count = 0;
  if (const UCHAR* ext = pDALGetCeaDetailedTiming(edid, &count))
    for (ULONG i = 0; i < count; ++i) convert(ext + kDescriptorBytes * i);
  return n ? TRUE : FALSE;
}

BOOL bDALDisplayEdidDetailedTimings(DAL_INSTANCE* inst, ULONG index, GCO_CRTC_TIMING* timings, DAL_MODE* modes,
                                    ULONG capacity) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return FALSE;
  constexpr ULONG kScratch = 10;
  GCO_CRTC_TIMING scratch[kScratch] = {};
  // Lets a caller ask for modes alone. The capacity is cut to the scratch array's size, so such a
  // caller receives at most 10 modes.
  if (!timings) {
    timings = scratch;
    if (capacity > kScratch) capacity = kScratch;
  }
  const DAL_MONITOR_INFO info = d->MonitorInfo;
  return bDALEdidDetailedTimings(&d->Edid, &info, nullptr, timings, modes, capacity);
}

// Returns the number of modes written, packed from the front. `modes` must have room for
// DAL_STANDARD_TIMINGS entries.
ULONG ulDALEdidStandardTimings(const DAL_EDID* edid, DAL_MODE* modes) {
  if (!edid || !modes) return 0;
  ULONG n = 0;
  for (ULONG i = 0; i < DAL_STANDARD_TIMINGS; ++i) {
    const UCHAR a = edid->aucData[38 + 2 * i], b = edid->aucData[39 + 2 * i];
    // Unused slots are filled with 1s. A 1 in either byte is enough to skip the pair.
    if (a == 1 || b == 1) continue;
    // The width is stored as (width / 8) - 31, and the top two bits of the second byte choose the
    // aspect ratio. The bytes 0x81 0x80 give 129 * 8 + 248 = 1280, then 4/5 of it, 1024, at 0 + 60
    // Hz. Code 0 leaves the height equal to the width.
    const ULONG w = a * 8u + 248;
    ULONG h = w;
    switch (b >> 6) {
      case 1: h = w * 3 / 4; break;
      case 2: h = w * 4 / 5; break;
      case 3: h = w * 9 / 16; break;
      default: break;
    }
    if (w && h) modes[n++] = DAL_MODE{0, w, h, 0, (b & 0x3Fu) + 60};
  }
  return n;
}

ULONG ulDALEdidEstablishedTimings(const DAL_EDID* edid, DAL_MODE* modes) {
  if (!edid || !modes) return 0;
  const ULONG word = edid->aucData[35] | edid->aucData[36] << 8;
  ULONG n = 0;
  // The shift ends the loop once no higher bit is set, so a zero word yields no modes.
  for (ULONG bit = 0; bit < 16 && (word >> bit); ++bit) {
    if (!(word & (1u << bit))) continue;
    // Only width, height and rate are written. The other fields keep what the caller had in them,
    // so the array should come in zeroed.
    modes[n].ulWidth = kEstablished[bit][0];
    modes[n].ulHeight = kEstablished[bit][1];
    modes[n].ulRefreshRate = kEstablished[bit][2];
    n++;
  }
  return n;
}

// Tries the sources in falling order of trust and stores the winner in the record. FALSE means
// that none served and the 800x600 at 60 Hz fallback was stored, so the record holds a usable mode
// either way, unless an argument was null.
BOOL bDALGetPreferredMode(DAL_INSTANCE*, const DAL_EDID* edid, DAL_MONITOR_INFO* info) {
  if (!edid || !info) return FALSE;
  const DAL_MONITOR_INFO current = *info;
  DAL_MODE detailed[4];
  const ULONG nd = DetailedModes(edid, &current, detailed);
  DAL_MODE chosen{};
  bool found = false;
  // Bit 1 of byte 24 says that the first detailed timing is the preferred one. Without it that
  // timing is not taken directly; the second is tried, and the first can still win by matching a
  // standard or established timing.
  if ((edid->aucData[24] & 0x2) && bDALModeAtLeastVga(&detailed[0])) {
    chosen = detailed[0];
    found = true;
  } else if (bDALModeAtLeastVga(&detailed[1])) {
    chosen = detailed[1];
    found = true;
  }
  // A listed timing that a detailed one matches, else the list's first entry when it is at least VGA.
  auto fromList = [&](const DAL_MODE* list, ULONG n) {
    if (MatchList(list, n, detailed, nd, &chosen)) return true;
    if (!n || !bDALModeAtLeastVga(&list[0])) return false;
    chosen = list[0];
    return true;
  };
  if (!found) {
    // Zeroed arrays matter here: the wildcard match and the chosen mode see whole entries, while
    // the established reader fills just three fields.
    DAL_MODE standard[DAL_STANDARD_TIMINGS] = {};
    found = fromList(standard, ulDALEdidStandardTimings(edid, standard));
  }
  if (!found) {
    DAL_MODE established[DAL_ESTABLISHED_TIMINGS] = {};
    found = fromList(established, ulDALEdidEstablishedTimings(edid, established));
  }
  if (!found) {
    // Starts from the stored mode so that fields other than size and rate survive the fallback.
    DAL_MODE fallback = info->PreferredMode;
    fallback.ulWidth = 800;
    fallback.ulHeight = 600;
    fallback.ulRefreshRate = 60;
    info->PreferredMode = fallback;
    return FALSE;
  }
  info->PreferredMode = chosen;
  return TRUE;
}

// The first consistent range descriptor wins and the rest are not read. With none, the record is
// unchanged.
BOOL bDALExtensionRangeLimits(DAL_MONITOR_INFO* info, const UCHAR* descriptors, ULONG count) {
  if (!info || !descriptors) return FALSE;
  for (ULONG i = 0; i < count; ++i)
    if (TakeRangeLimits(info, descriptors + kDescriptorBytes * i)) return TRUE;
  return FALSE;
}

// Leaves `name` untouched when no descriptor holds a name, so the caller must clear it beforehand
// to tell the difference. It needs room for 20 bytes.
void vDALExtensionMonitorName(const UCHAR* descriptors, ULONG count, char* name) {
  if (!descriptors || !name) return;
  for (ULONG i = 0; i < count; ++i)
    if (TakeName(descriptors + kDescriptorBytes * i, name)) return;
}

// Applies at most one row from the built-in table and one from the instance's own, and both may
// apply. The ids must already be in the record. A null instance limits the lookup to the built-in
// table.
void vDALApplyMonitorQuirks(DAL_INSTANCE* inst, DAL_MONITOR_INFO* info) {
  if (!info) return;
  const ULONG m = info->ulManufacturerId, p = info->ulProductCode;
  for (const Quirk& q : kQuirks)
    if (q.manufacturer == m && q.product == p) {
      info->ulFlags |= q.flag;
      break;
    }
  if (!inst) return;
  for (ULONG row = 0; row < 10; ++row) {
    ULONG words[3];
    // Each of the ten 12-byte rows holds manufacturer, product and flags. They are copied out
    // because the table is a byte array with no promised ULONG alignment.
    std::memcpy(words, inst->aucManufacturerFixes + 12 * row, sizeof words);
    if (words[0] == m && words[1] == p) {
      // The range-limits flag is masked out because it states that the rate fields were filled
      // from a descriptor; set from a table, it would make readers use zero limits.
      info->ulFlags |= words[2] & ~DAL_MONITOR_RANGE_LIMITS;
      break;
    }
  }
}

BOOL bDALParseMonitorInfo(DAL_INSTANCE* inst, const DAL_EDID* edid, DAL_MONITOR_INFO* info) {
  if (!info) return FALSE;
  // Cleared before anything else is checked, so a null EDID or an unknown version returns FALSE
  // with an all-zero record.
  std::memset(info, 0, sizeof *info);
  if (!edid) return FALSE;
  const UCHAR* b = edid->aucData;
  const ULONG version = edid->ulVersion;
  if (version >= 0x100 && version <= 0x103) {
    // Version 1.x gives the image size in centimetres; the record holds millimetres, so 40 becomes
    // 400.
    info->ulMaxImageWidth = b[21] * 10u;
    info->ulMaxImageHeight = b[22] * 10u;
    if (b[21] == 0 && b[22] == 0) info->ulFlags |= DAL_MONITOR_NO_IMAGE_SIZE;
    if (b[126]) {
      info->ulFlags |= DAL_MONITOR_EXTENSIONS;
      info->ucExtensions = b[126];
    }
    if (b[20] & 0x80) info->ulFlags |= DAL_MONITOR_DIGITAL;
    info->ulManufacturerId = Word(b + 8);
    info->ulProductCode = Word(b + 10);
    info->ulEdidVersion = version;
    // The quirk flags go in as soon as the ids are known, ahead of the descriptors: a monitor whose
    // detailed timings are not to be used (flag 0x2) must not have its preferred mode taken from them.
    // The flags are ORed, so applying them early changes nothing else the parse records.
    vDALApplyMonitorQuirks(inst, info);
    char name[20] = {};
    bool named = false, preferred = false;
    for (ULONG at : kBaseDescriptors) {
      const UCHAR* d = b + at;
      if (IsDescriptor(d)) {
        if (d[3] == 0xFD && !TakeRangeLimits(info, d)) continue;  // inconsistent bounds: skipped entirely
        // A later name descriptor replaces an earlier one.
        if (TakeName(d, name)) {
          SetName(info, name);
          named = true;
        }
      }
      // The attempt reads the whole EDID and not just this descriptor, so the first success
      // settles it. Failed attempts leave the 800x600 fallback in the record.
      if (!preferred) preferred = bDALGetPreferredMode(inst, edid, info) != FALSE;
    }
    ULONG count = 0;
    if (const UCHAR* ext = pDALGetCeaDetailedTiming(edid, &count)) {
      // The extension only fills gaps: its range limits and name are used when the base block
      // supplied none.
      if (!(info->ulFlags & DAL_MONITOR_RANGE_LIMITS)) bDALExtensionRangeLimits(info, ext, count);
      if (!named) {
        char extName[20] = {};
        vDALExtensionMonitorName(ext, count, extName);
        if (extName[0]) {
          SetName(info, extName);
          named = true;
        }
      }
    }
    if (!named) SetName(info, kDefaultName);
  } else if (version == 0x200) {
    // Version 2.0 sizes are 16-bit words taken unscaled. This branch records no range limits and
    // no preferred mode, so those fields stay zero.
    info->ulMaxImageWidth = Word(b + 114);
    info->ulMaxImageHeight = Word(b + 116);
    const UCHAR v = b[65];
    // Holds when both nibbles of the byte lie between 0 and 2: 0x21 counts as analog, while 0x13
    // and 0x30 count as digital.
    const bool analog = ((v & 0x1F) == v || (v & 0x2F) == v) && ((v & 0xF0) == v || (v & 0xF1) == v || (v & 0xF2) == v);
    if (!analog) info->ulFlags |= DAL_MONITOR_DIGITAL;
    info->ulManufacturerId = Word(b + 1);
    info->ulProductCode = Word(b + 3);
    info->ulEdidVersion = version;
    SetName(info, kDefaultName);
    vDALApplyMonitorQuirks(inst, info);
  } else {
    return FALSE;
  }
  return TRUE;
}

BOOL bDALEdidHasModeData(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !(d->ulFlags & DAL_DISPLAY_F_EDID_VALID)) return FALSE;
  DAL_MODE modes[DAL_ESTABLISHED_TIMINGS] = {};
  const ULONG flags = d->MonitorInfo.ulFlags;
  // One lone timing is not enough; two of either kind are, or range limits by themselves. The
  // array serves both readers, so DAL_ESTABLISHED_TIMINGS must not drop below
  // DAL_STANDARD_TIMINGS.
  return ulDALEdidStandardTimings(&d->Edid, modes) > 1 || ulDALEdidEstablishedTimings(&d->Edid, modes) > 1 ||
                 (flags & DAL_MONITOR_RANGE_LIMITS)
             ? TRUE
             : FALSE;
}

BOOL bDALValidateInfRecord(DAL_INF_MONITOR r) {
  if (!r.ulMaxWidth || !r.ulMaxHeight || !r.ulMaxRefresh || !r.ulRequired || !r.ulFlags || !r.aModes[0].ulWidth)
    return FALSE;
  for (ULONG i = 0; i < DAL_INF_MODES; ++i) {
    const DAL_INF_MODE& e = r.aModes[i];
    // An entry with a width but no height or rate ends the check: the record is accepted when at
    // least one complete entry came before it.
    if (!e.ulHeight || !e.ulRefresh) return i > 0 ? TRUE : FALSE;
    if (e.ulWidth > r.ulMaxWidth && e.ulHeight > r.ulMaxHeight) return FALSE;
    if (i + 1 >= DAL_INF_MODES || !r.aModes[i + 1].ulWidth) break;
  }
  return TRUE;
}

// Entries of the mode's exact size decide first, the record's overall maxima apply to sizes it
// does not list, and the horizontal rate has the last word in both cases.
BOOL bDALInfSupportsMode(DAL_INSTANCE* inst, ULONG type, const DAL_INF_MONITOR* r, const DAL_MODE* m) {
  if (!r || !m) return FALSE;
  bool listed = false, accepted = false;
  if (r->aModes[0].ulWidth) {
    for (ULONG i = 0; i < DAL_INF_MODES && r->aModes[i].ulWidth; ++i) {
      const DAL_INF_MODE& e = r->aModes[i];
      if (e.ulWidth != m->ulWidth || e.ulHeight != m->ulHeight) continue;
      listed = true;
      // With bit 0 set the entry's rate must match exactly; otherwise it is a ceiling. An entry at
      // 85 Hz accepts 75 Hz without the bit and refuses it with the bit.
      if (e.ulFlags & 0x1) {
        if (e.ulRefresh == m->ulRefreshRate) {
          accepted = true;
          break;
        }
      } else if (m->ulRefreshRate <= e.ulRefresh) {
        accepted = true;
        break;
      }
    }
  }
  // A listed size whose entries all refuse the rate is final, even if the overall maxima would
  // have allowed the mode.
  if (listed && !accepted) return FALSE;
  if (!listed) {
    if (r->ulFlags & DAL_INF_LISTED_ONLY) return FALSE;
    if (m->ulHeight > r->ulMaxHeight || m->ulWidth > r->ulMaxWidth || m->ulRefreshRate > r->ulMaxRefresh) return FALSE;
  }
  // The record keeps kHz and the check works in Hz.
  return bDALHorizontalRateInLimits(inst, type, r->ulMinHRate * 1000, r->ulMaxHRate * 1000, m);
}

BOOL bDALHorizontalRateInLimits(DAL_INSTANCE* inst, ULONG type, ULONG minimum, ULONG maximum, const DAL_MODE* m) {
  // Equal bounds, both zero included, mean that there is nothing to check. This comes before the
  // null test, so it answers TRUE even without a mode.
  if (minimum == maximum) return TRUE;
  if (!m) return FALSE;
  GCO_CRTC_TIMING timing{};
  ULONG flags = 0;
  // With no timing to compute a line rate from, the mode is not held against the limits and
  // passes.
  if (!bDALValidateModeForDisplayTypesOrController(inst, type, m, &timing, 0, &flags)) return TRUE;
  // Lines per second, with a tolerance of a quarter percent capped at 500 Hz. A usVTotal of 805 at
  // 60 Hz gives 806 * 60 = 48360 and a tolerance of 120, so an upper bound of 48240 still passes.
  // A zero bound is open on that side.
  const ULONGLONG f = (static_cast<ULONGLONG>(timing.usVTotal) + 1) * m->ulRefreshRate;
  ULONGLONG t = f / 400;
  if (t > 500) t = 500;
  return (minimum == 0 || f + t >= minimum) && (maximum == 0 || f - t <= maximum) ? TRUE : FALSE;
}

BOOL bDALEdid20SupportsMode(DAL_INSTANCE*, const DAL_EDID* edid, const DAL_MONITOR_INFO*, ULONG, const DAL_MODE* m) {
  if (!edid || !m || m->ulRefreshRate < 50) return FALSE;
  const UCHAR* b = edid->aucData;
  const ULONG w2 = Word(b + 118), h2 = Word(b + 120);
  // Only the one size given in bytes 118 to 121 can be supported; the rest of the function decides
  // on the refresh rate.
  if (m->ulWidth != w2 || m->ulHeight != h2) return FALSE;
  const ULONG map = b[126] | b[127] << 8;
  ULONG at = 128;
  // Every section must lie within the 256 bytes; a map that runs past them stops the walk.
  auto take = [&](ULONG bytes, ULONG* start) {
    if (at + bytes > DAL_EDID_CAPACITY) return false;
    *start = at;
    at += bytes;
    return true;
  };
  ULONG start = 0;
  if (map & 0x20) {
    const ULONG entries = b[128] & 0x1F;
    // The low five bits count entries of one byte, or three when bit 7 is set, plus this leading
    // byte: 0x8F takes 15 * 3 + 1 = 46 bytes, so the next section starts at 174.
    if (!take(((b[128] & 0x80) ? entries * 3 : entries) + 1, &start)) return FALSE;
  }
  // The map packs the section counts. 0x0904 means one range, no limits, one code and one detail.
  const ULONG ranges = (map >> 2) & 7, limits = map & 3, codes = map >> 11, details = (map >> 8) & 7;
  ULONG rangesAt = 0, codesAt = 0, detailsAt = 0;
  // The sections lie back to back, so the order of these calls is the layout. The limits are taken
  // just to step over them. With the map 0x0904, ranges start at 128, codes at 136 and details at
  // 140.
  if (!take(ranges * 8, &rangesAt) || !take(limits * 27, &start) || !take(codes * 4, &codesAt) ||
      !take(details * 18, &detailsAt))
    return FALSE;
  bool anyRange = false;
  for (ULONG k = 0; k < ranges; ++k) {
    const UCHAR* r = b + rangesAt + 8 * k;
    // Each bound has 10 bits: eight in its own byte and the low two in byte 4. A byte of 15 with
    // low bits 0 is 60 Hz.
    const ULONG lo = r[0] << 2 | (r[4] & 3u), hi = r[1] << 2 | ((r[4] >> 2) & 3u);
    if (lo || hi) anyRange = true;
  }
  // Once any range is non-zero, the ranges alone decide, and the detailed timings are not
  // consulted.
  if (anyRange) {
    for (ULONG k = 0; k < ranges; ++k) {
      const UCHAR* r = b + rangesAt + 8 * k;
      const ULONG lo = r[0] << 2 | (r[4] & 3u), hi = r[1] << 2 | ((r[4] >> 2) & 3u);
      if (lo <= m->ulRefreshRate && m->ulRefreshRate <= hi) return TRUE;
    }
    return FALSE;
  }
  ULONG rates[8] = {};
  bool allZero = true;
  for (ULONG k = 0; k < details; ++k) {
    const UCHAR* d = b + detailsAt + 18 * k;
    // Only the blanking comes from the detail; the active size is the one already matched. The
    // rate is truncated, so 59.94 counts as 59. `details` is a 3-bit count, so `rates` cannot
    // overflow.
    const ULONG vb = d[6] | (d[7] & 0x0Fu) << 8, hb = d[3] | (d[4] & 0x0Fu) << 8;
    const ULONGLONG frame = static_cast<ULONGLONG>(vb + h2) * (hb + w2);
    rates[k] = frame ? static_cast<ULONG>(static_cast<ULONGLONG>(Word(d)) * 10000 / frame) : 0;
    if (rates[k]) allZero = false;
  }
  if (allZero)
    for (ULONG k = 0; k < codes && k < 8; ++k) rates[k] = b[codesAt + 4 * k + 3];
  for (ULONG k = 0; k < details; ++k)
    if (rates[k] == m->ulRefreshRate) return TRUE;
  return FALSE;
}

BOOL bDALDisplayHasLargePanelIds(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !(d->ulFlags & DAL_DISPLAY_F_EDID_VALID)) return FALSE;
  for (const auto& id : kLargePanelIds)
    if (d->MonitorInfo.ulManufacturerId == id[0] && d->MonitorInfo.ulProductCode == id[1]) return TRUE;
  return FALSE;
}

// Needs the rule, the adapter's 256 MB flag, a flat-panel display type and listed ids before the
// table is searched. Size and rate must then match an entry exactly.
BOOL bDALIsLargePanelMode(DAL_INSTANCE* inst, ULONG index, const DAL_MODE* m) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !m || !bDALRule(inst, DALRULE_LARGEPANELSUPPORT) ||
      !(inst->AdapterInfo.ulFlags & MP_ADAPTER_INFO_MEMORY_256MB) ||
      !(ulDALDisplayType(d) & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) || !bDALDisplayHasLargePanelIds(inst, index))
    return FALSE;
  for (const auto& e : kLargePanelModes)
    if (m->ulWidth == e[0] && m->ulHeight == e[1] && m->ulRefreshRate == e[2]) return TRUE;
  return FALSE;
}

BOOL bDALIsHdtvMode(const DAL_MODE* m) {
  if (!m) return FALSE;
  for (const DAL_MODE& e : kHdtvModes)
    if (m->ulRefreshRate == e.ulRefreshRate && m->ulWidth == e.ulWidth && m->ulHeight == e.ulHeight) return TRUE;
  return FALSE;
}

BOOL bDALGetDisplayImageSize(DAL_INSTANCE* inst, ULONG index, PULONG width, PULONG height) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  // A display without a valid EDID, or with either dimension zero, returns FALSE and leaves both
  // outputs untouched, so the caller must supply its own default.
  if (!d || !width || !height || !(d->ulFlags & DAL_DISPLAY_F_EDID_VALID)) return FALSE;
  const ULONG w = d->MonitorInfo.ulMaxImageWidth, h = d->MonitorInfo.ulMaxImageHeight;
  if (!w || !h) return FALSE;
  *width = w;
  *height = h;
  return TRUE;
}

}  // extern "C"
