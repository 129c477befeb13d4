// Component video: the signal formats and their rules, the CV mode table on the HDTV rasters and the
// carriers of smaller modes, the ROM's video-out record with the D-connector's signalling lines, and the
// CV slots of the CRT library (the colour matrices, the encoder's registers and the detection have files
// of their own).
#include <array>
#include <cstring>

#include "gdo/gdo_cv.h"

namespace {


const CV_MODE_ENTRY* Table(const CV_BLOCK* cv) {
  return (cv->ulFeature3 & 0x400) ? CV_MODE_TABLE[1] : CV_MODE_TABLE[0];
}

const CV_MODE_ENTRY* Find(const CV_BLOCK* cv, const DAL_MODE* m) {
  const CV_MODE_ENTRY* t = Table(cv);
  for (ULONG i = 0; i < CV_MODE_COUNT; ++i)
    if (t[i].Mode.ulWidth == m->ulWidth && t[i].Mode.ulHeight == m->ulHeight &&
        t[i].Mode.ulRefreshRate == m->ulRefreshRate)
      return &t[i];
  return nullptr;
}

bool RomFormatsApply(const CV_BLOCK* cv) { return (cv->ulFlags & CVF_ROM_INFO) && (cv->Rom.ucFlags & 0x2); }
bool Offered(const CV_BLOCK* cv, ULONG i) { return (cv->Rom.aucFormat[i] & 0x80) != 0; }
bool ModelRule(const CV_BLOCK* cv, const DAL_MODE* m) {
  return (cv->ulFlags & CVF_CUMULATIVE) ? bCVIsFormatModeCumulative(cv->ulFormats, m)
                                        : bCVIsFormatModeSingle(cv->ulFormats, m);
}
bool FormatRule(const CV_BLOCK* cv, const DAL_MODE* m) {
  return RomFormatsApply(cv) ? bCVIsRomFormatMode(cv, m) : ModelRule(cv, m);
}

}  // namespace

// ---- formats ----

BOOL bCVIsFormatModeCumulative(ULONG formats, const DAL_MODE* m) {
  const ULONG h = m->ulHeight;
  const bool i = Interlaced(m);
  bool ok = false;
  if ((formats & CV_480I) && Lines480(h) && i) ok = true;
  if ((formats & CV_480P) && Lines480(h)) ok = true;
  if ((formats & CV_540P) && (Lines480(h) || (Lines1080(h) && i))) ok = true;
  if ((formats & CV_720P) && (Lines480(h) || Lines720(h) || (Lines1080(h) && i))) ok = true;
  if ((formats & CV_1080I) && (Lines480(h) || Lines720(h))) ok = true;
  if (Lines1080(h) && !i) ok = false;  // a 1080-line picture goes out interlaced only
  if (m->ulWidth == 856 && !(formats & CV_WIDE856)) ok = false;
  return ok;
}

BOOL bCVIsFormatModeSingle(ULONG formats, const DAL_MODE* m) {
  const ULONG h = m->ulHeight, r = m->ulRefreshRate;
  const bool i = Interlaced(m);
  bool ok = ((formats & CV_480I) && Lines480(h) && i) || ((formats & CV_480P) && Lines480(h) && r == 60) ||
            ((formats & CV_540P) && h == 540 && r == 60) || ((formats & CV_720P) && Lines720(h) && r == 60) ||
            ((formats & CV_1080I) && Lines1080(h) && i);
  if (m->ulWidth == 856 && !(formats & CV_WIDE856)) ok = false;
  return ok;
}

BOOL bCVIsRomFormatMode(const CV_BLOCK* cv, const DAL_MODE* m) {
  if (!RomFormatsApply(cv)) return TRUE;
  const ULONG h = m->ulHeight;
  const bool i = Interlaced(m);
  if (cv->ulRules & 0x100) {
    if (m->ulWidth == 856) return FALSE;
    const ULONG f = cv->ulFormats;
    if (f & CV_1080I) return TRUE;
    if (f & CV_720P) return !Lines1080(h);
    if (f & CV_480P) return Lines480(h);
    if (f & CV_480I) return Lines480(h) && i;
    return FALSE;
  }
  return (Offered(cv, 0) && Lines480(h) && i) || (Offered(cv, 1) && Lines480(h) && !i) ||
         (Offered(cv, 2) && Lines720(h)) || (Offered(cv, 3) && Lines1080(h) && i);
}

void vCVInitFormats(CV_BLOCK* cv) {
  if (!cv->bRomInfo) {
    cv->ulFormats = CV_480I | CV_480P;
    return;
  }
  cv->ulFormats = CV_480I;
  if (Offered(cv, 1)) cv->ulFormats |= CV_480P;
  if (Offered(cv, 2)) cv->ulFormats |= CV_720P;
  if (Offered(cv, 3)) cv->ulFormats |= CV_1080I;
}

// A small picture goes out centred in 720x480 whenever the set takes that format, interlaced or
// progressive: first in the mode's own scan (the CV table times 30 Hz modes on the 480i raster, 60 Hz
// ones on the 480p raster), else in the other. A set of 480i alone thus keeps its 30 Hz modes on 480i
// instead of a 1080i raster it cannot show. A taller mode is its own carrier as the layer sets it: the
// mode carries the interlace flag and the rate of this object's own list, which the controller runs.
void vCVGetCarrierMode(const CV_BLOCK* cv, const DAL_MODE* m, DAL_MODE* carrier) {
  *carrier = *m;
  if (m->ulHeight > 432) return;
  const DAL_MODE p480{0, 720, 480, m->ulBitsPerPixel, 60}, i480{CV_MODE_INTERLACED, 720, 480, m->ulBitsPerPixel, 30};
  const DAL_MODE c720{0, 1280, 720, m->ulBitsPerPixel, 60};
  const DAL_MODE& own = Interlaced(m) ? i480 : p480;
  const DAL_MODE& other = Interlaced(m) ? p480 : i480;
  if (FormatRule(cv, &own))
    *carrier = own;
  else if (FormatRule(cv, &other))
    *carrier = other;
  else if (FormatRule(cv, &c720))
    *carrier = c720;
  else
    *carrier = DAL_MODE{CV_MODE_INTERLACED, 1920, 1080, m->ulBitsPerPixel, 30};
}

BOOL bCVGetModeTimingCentred(const CV_BLOCK* cv, const DAL_MODE* m, GCO_CRTC_TIMING* timing) {
  const CV_MODE_ENTRY* e = Find(cv, m);
  const ULONG flags = e ? e->Mode.ulFlags : m->ulFlags;
  if (!(flags & CV_MODE_CENTRED)) {
    // Other modes from the controller's built-in table when asked to, else from the CV table.
    if (cv->ulFlags & CVF_STATIC_TABLE) return bGCOFindStaticTiming(m, timing);
    if (!e) return FALSE;
    *timing = e->Timing;
    return TRUE;
  }
  if (!e) return FALSE;
  DAL_MODE carrier;
  vCVGetCarrierMode(cv, m, &carrier);
  const CV_MODE_ENTRY* c = Find(cv, &carrier);
  if (!c) return FALSE;
  if (carrier.ulWidth == 720 && carrier.ulHeight == 480) {
    *timing = e->Timing;  // the table's own timing already lies on the 720x480 raster
    return TRUE;
  }
  return bGCOComputeCenteredTiming(m, &carrier, &c->Timing, timing);
}

BOOL bCVIsModeSupported(const CV_BLOCK* cv, const DAL_MODE* m) {
  if (!m) return FALSE;
  const ULONG r = m->ulRefreshRate, h = m->ulHeight;
  if ((cv->ulFlags & CVF_480_ONLY) && h > 480) return FALSE;
  if (m->ulFlags & CV_MODE_CENTRED) {
    if (r != 30 && r != 60) return FALSE;
    if (cv->ulFlags & CVF_CUMULATIVE) return cv->ulFormats != CV_480I || r == 30;
    return r == 60 ? (cv->ulFormats & 0xA) != 0 : (cv->ulFormats & 0x11) != 0;
  }
  GCO_CRTC_TIMING t;
  if (bCVGetModeTimingCentred(cv, m, &t)) {
    bool ok = FormatRule(cv, m);
    if (!RomFormatsApply(cv)) {  // the model rule's 480-line extras
      if (h == 480 && Interlaced(m) && (cv->ulRules & 0x8)) ok = true;
      if (h == 480 && r == 60 && (cv->ulRules & 0x10)) ok = true;
    }
    if (ok) return TRUE;
  }
  if (!(cv->ulFlags & CVF_FALL_BACK) || h > 1080 || (r != 30 && r != 60)) return FALSE;
  if (h <= 480 || (h == 1080 && r != 30)) return FALSE;
  const DAL_MODE carriers[] = {{CV_MODE_INTERLACED, 1920, 1080, m->ulBitsPerPixel, 30},
                               {0, 1280, 720, m->ulBitsPerPixel, 60},
                               {0, 720, 480, m->ulBitsPerPixel, 60}};
  for (const DAL_MODE& c : carriers)
    if (c.ulHeight <= h && FormatRule(cv, &c)) return TRUE;
  return FALSE;
}

ULONG ulCVGetModeList(DAL_MODE* modes, ULONG count) {
  if (!modes) return 0;
  const ULONG n = ulGCOCopyStaticModes(modes, count < 30 ? count : 30);
  for (ULONG i = 0; i < n; ++i) modes[i].ulFlags |= 0x80;
  return n;
}

BOOL bCVGetModeTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* timing) {
  return mode && timing && bGCOFindStaticTiming(mode, timing);
}

ULONG ulCVGetModeListCentred(const CV_BLOCK* cv, DAL_MODE* modes, ULONG count) {
  if (!modes) return 0;
  const CV_MODE_ENTRY* t = Table(cv);
  const bool optimum = (cv->ulFlags & CVF_CUMULATIVE) && (cv->ulRules & 0x200);
  ULONG n = 0;
  for (ULONG i = 0; i < CV_MODE_COUNT && n < count && n < 30; ++i) {
    const DAL_MODE& m = t[i].Mode;
    if (optimum && ((m.ulWidth == 1776 && m.ulHeight == 1000) || (m.ulWidth == 1152 && m.ulHeight == 648) ||
                    (m.ulWidth == 864 && m.ulHeight == 648) || (m.ulWidth == 640 && m.ulHeight == 432)))
      continue;
    if (!bCVIsRomFormatMode(cv, &m)) continue;
    modes[n] = m;
    modes[n].ulFlags |= 0x8000;
    ++n;
  }
  return n;
}

// ---- ROM record ----

BOOL bCVParseVideoOut(const UCHAR* b, CV_ROM_INFO* out) {
  std::memset(out, 0, sizeof *out);
  if (!b || !b[0]) return FALSE;
  out->ucRevision = b[0];
  out->ucFlags = b[2];
  out->usSenseIndex = USHORT(b[3] | b[4] << 8);
  out->ucSenseLine = b[5];
  out->usDacIndex = USHORT(b[6] | b[7] << 8);
  out->ucDacLine = b[8];
  for (ULONG i = 0; i < 4; ++i) out->aucFormat[i] = b[9 + i];
  out->ucAspect = b[13];
  // At most five lines fit the 30-byte record (15 + 3 x 5).
  out->ucLineCount = b[14] > CV_MAX_LINES ? CV_MAX_LINES : b[14];
  for (ULONG i = 0; i < out->ucLineCount; ++i) {
    out->ausLineIndex[i] = USHORT(b[15 + 3 * i] | b[16 + 3 * i] << 8);
    out->aucLineBit[i] = b[17 + 3 * i] & 0x1F;
  }
  return TRUE;
}

BOOL bCVApplyAspectAssignment(CV_ROM_INFO* info, const UCHAR* v) {
  if (!info || !v) return FALSE;
  UCHAR aspect = 0x80;
  for (ULONG g = 0; g < 3; ++g) {
    const ULONG value = 3 - g, shift = (value - 1) * 2;
    const UCHAR fifth = v[16 * g + 4] & 1, fourth = v[16 * g + 8] & 1;
    aspect = UCHAR(aspect | (fourth | fifth << 1) << shift);
  }
  info->ucAspect = aspect;
  return TRUE;
}

// ---- slots ----

namespace {


ULONG ConnectorKind(const CV_BLOCK* cv) {
  if (cv->ulFlags & CVF_LETTER_SET) return (cv->ulFlags & CVF_CUMULATIVE) ? 5 : 4;
  const bool described = ((cv->ulDisplayCaps & 0x1000) && (cv->ulFeature2 & 0x100)) ||
                         (cv->ulFlags & (CVF_ROM_INFO | CVF_CMD_CONNECTOR));
  if (described) return (cv->ulFlags & CVF_CUMULATIVE) ? 6 : 7;
  return 0;
}

// The connector byte's bits and the formats they stand for (480i, 480p, 540p, 720p, 1080i).
constexpr UCHAR kCvMap[5][2] = {{0x01, CV_480I}, {0x02, CV_480P}, {0x04, CV_540P}, {0x08, CV_720P}, {0x10, CV_1080I}};

ULONG ulCVMapFormatsIn(const CV_BLOCK* cv, UCHAR byte) {
  const ULONG kind = ConnectorKind(cv);
  if (kind == 5 || kind == 6) {
    for (const auto& r : kCvMap)
      if (byte & r[0]) return r[1];
    return 0;
  }
  ULONG f = 0;
  for (const auto& r : kCvMap)
    if (byte & r[0]) f |= r[1];
  if (byte & 0x40) f |= CV_WIDE856;
  return f;
}

UCHAR ulCVMapFormatsOut(const CV_BLOCK* cv, ULONG formats) {
  UCHAR b = 0;
  for (const auto& r : kCvMap)
    if (formats & r[1]) b = UCHAR(b | r[0]);
  if ((formats & CV_WIDE856) && (formats & (CV_480P | CV_480I))) b |= 0x40;
  (void)cv;
  return b;
}

UCHAR ulCVGetFormatLineByte(const CV_BLOCK* cv) {
  const DAL_MODE& m = cv->Carrier.ulHeight ? cv->Carrier : cv->Mode;
  if (Lines480(m.ulHeight)) return Interlaced(&m) ? cv->Rom.aucFormat[0] : cv->Rom.aucFormat[1];
  if (Lines1080(m.ulHeight) && Interlaced(&m)) return cv->Rom.aucFormat[3];
  return cv->Rom.aucFormat[2];
}

bool AspectBits(const CV_BLOCK* cv) { return cv->Rom.ucRevision >= 2 && (cv->Rom.ucAspect & 0x80); }

// The levels of the fourth and fifth lines for an aspect value (1-3): two bits of the ROM's aspect byte,
// the lower for the fourth line; both 0 for value 0 or where the aspect bits do not apply.
void vCVGetAspectLines(const CV_BLOCK* cv, ULONG value, bool* fourth, bool* fifth) {
  *fourth = *fifth = false;
  if (!value || value > 3 || !AspectBits(cv)) return;
  const ULONG shift = (value - 1) * 2;
  *fourth = (cv->Rom.ucAspect >> shift) & 1;
  *fifth = (cv->Rom.ucAspect >> (shift + 1)) & 1;
}

void DriveLine(PVOID regs, ULONG index, ULONG bit, bool level) {
  if (index < 1 || index + 1 >= GCO_REGISTER_COUNT) return;
  const ULONG b = 1u << (bit & 0x1F);
  vGCOWriteRegister(regs, index - 1, ulGCOReadRegister(regs, index - 1) | b);
  vGCOWriteRegister(regs, index + 1, ulGCOReadRegister(regs, index + 1) | b);
  vGCOWriteRegister(regs, index, (ulGCOReadRegister(regs, index) & ~b) | (level ? b : 0));
}

bool LinesActive(const CV_BLOCK* cv) { return (cv->ulFlags & CVF_ROM_INFO) && (cv->ulFlags & CVF_CUMULATIVE); }

void vCVWriteLines(CV_BLOCK* cv, PVOID regs) {
  if (!LinesActive(cv)) return;
  const UCHAR byte = ulCVGetFormatLineByte(cv);
  bool fourth = false, fifth = false;
  vCVGetAspectLines(cv, cv->ulLineState & 3, &fourth, &fifth);
  for (ULONG k = 0; k < cv->Rom.ucLineCount && k < CV_MAX_LINES; ++k) {
    bool level = (byte >> k) & 1;
    if ((cv->ulFlags & CVF_LINES_WRITTEN) && k >= 3) level = k == 3 ? fourth : fifth;
    DriveLine(regs, cv->Rom.ausLineIndex[k], cv->Rom.aucLineBit[k], level);
  }
}

bool bCVWriteAspect(CV_BLOCK* cv, PVOID regs, ULONG value) {
  if (!LinesActive(cv)) return false;
  const UCHAR byte = ulCVGetFormatLineByte(cv);
  bool l4 = byte & 0x8, l5 = byte & 0x10;
  if (value && AspectBits(cv)) vCVGetAspectLines(cv, value, &l4, &l5);
  for (ULONG k = 3; k < CV_MAX_LINES; ++k)
    if (k < cv->Rom.ucLineCount) DriveLine(regs, cv->Rom.ausLineIndex[k], cv->Rom.aucLineBit[k], k == 3 ? l4 : l5);
  cv->ulLineState = value & 3;
  return true;
}

ULONG ulCVReadLines(const CV_BLOCK* cv, PVOID regs, ULONG current) {
  if (!LinesActive(cv) || cv->Rom.ucLineCount < 5) return current;
  auto level = [&](ULONG k) {
    return (ulGCOReadRegister(regs, cv->Rom.ausLineIndex[k]) >> (cv->Rom.aucLineBit[k] & 0x1F)) & 1;
  };
  const ULONG l4 = level(3), l5 = level(4);
  for (ULONG value : {1u, 3u, 2u}) {
    const ULONG shift = (value - 1) * 2;
    if (((cv->Rom.ucAspect >> shift) & 1) == l4 && ((cv->Rom.ucAspect >> (shift + 1)) & 1) == l5) return value;
  }
  return current;
}

}  // namespace

ULONG ulCRTDeviceData(PVOID state, PVOID buffer, ULONG length, ULONG type) {
  CRT_STATE* s = CvState(state);
  if (!s || !length) return 0;
  CV_BLOCK* cv = &s->Cv;
  PUCHAR b = static_cast<PUCHAR>(buffer);
  // Each item checks the length it needs; a short buffer answers 0 and nothing changes.
  static constexpr ULONG kNeed[12] = {6, 1, 1, 1, 1, 1, 4, 1, 1, 0, 2, 1};
  if (type > 11 || length < kNeed[type] || (kNeed[type] && !b)) return 0;
  const bool eiaj = cv->ucLetter == 'B' || (cv->ulRules & 0x100);
  switch (type) {
    case 0: {
      const DAL_MODE& m = cv->Carrier.ulHeight ? cv->Carrier : cv->Mode;
      b[0] = cv->ucLetter;
      if (Lines720(m.ulHeight)) {
        b[1] = 0x03, b[2] = 0xFF;
        return 3;
      }
      b[1] = 0x03, b[2] = 0x1F, b[3] = cv->ucLetter, b[4] = 1, b[5] = Lines1080(m.ulHeight) ? 0xE0 : 0;
      return 6;
    }
    case 1: b[0] = cv->ucLetter; return 1;
    case 2: cv->ulFormats = ~ULONG(b[0]) & (eiaj ? 0x1F : 0x3F); return 0;
    case 3:
      cv->ucLetter = b[0];
      cv->ulFlags = (cv->ulFlags | CVF_LETTER_SET) & ~CVF_CONFIRMED;
      cv->ulFlags = (b[0] == 'B' || (cv->ulRules & 0x100)) ? (cv->ulFlags | CVF_CUMULATIVE) : (cv->ulFlags & ~CVF_CUMULATIVE);
      return 0;
    case 4: cv->ulFormats = ulCVMapFormatsIn(cv, b[0]); return 0;
    case 5: b[0] = ulCVMapFormatsOut(cv, cv->ulFormats); return 1;
    case 6: {
      const ULONG all = (cv->ucLetter == 'B' || (cv->ulFlags & CVF_CUMULATIVE)) ? 31 : 127;
      std::memcpy(b, &all, 4);
      return 4;
    }
    case 7: b[0] = ulCVMapFormatsOut(cv, ~ULONG(b[0]) & 0x3F); return 1;
    case 8: cv->ulFlags = (b[0] & 1) ? (cv->ulFlags | CVF_STATIC_TABLE) : (cv->ulFlags & ~CVF_STATIC_TABLE); return 0;
    case 9:
      // Nonzero while an adapter box has given its connector letter: the layer then fetches item 0.
      if (!(cv->ulFlags & CVF_LETTER_SET)) vCVWriteLines(cv, RegsOf(s));
      return (cv->ulFlags & CVF_LETTER_SET) ? 1 : 0;
    case 10: {
      ULONG w[2] = {0, 0};
      if (cv->ulFlags & CVF_LINES_WRITTEN)
        w[0] = cv->ulLineState, w[1] = 0x80000000u;
      else if (cv->bRomInfo)
        w[0] = ulCVReadLines(cv, RegsOf(s), cv->ulLineState);
      std::memcpy(b, w, sizeof w);
      return 2;
    }
    case 11: {
      const ULONG value = b[0] & 3;
      cv->ulFlags &= ~CVF_LINES_WRITTEN;
      if (cv->bRomInfo && bCVWriteAspect(cv, RegsOf(s), value) && value) cv->ulFlags |= CVF_LINES_WRITTEN;
      return 0;
    }
    default: return 0;
  }
}

BOOL ulCVSetDisplayOption(PVOID state, ULONG type, ULONG value, PVOID mode) {
  CRT_STATE* s = CvState(state);
  if (!s || s->ulDisplayType != GDO_DISPLAY_CV) return FALSE;
  CV_BLOCK* cv = &s->Cv;
  switch (type) {
    case 2: {
      if (!mode) return FALSE;
      ULONG first;
      std::memcpy(&first, mode, sizeof first);
      cv->ulFlags = first ? (cv->ulFlags | CVF_FALL_BACK) : (cv->ulFlags & ~CVF_FALL_BACK);
      return TRUE;
    }
    case 3: return mode ? FormatRule(cv, static_cast<const DAL_MODE*>(mode)) : FALSE;
    case 5: cv->ulFlags = value ? (cv->ulFlags | CVF_480_ONLY) : (cv->ulFlags & ~CVF_480_ONLY); return TRUE;
    default: return FALSE;
  }
}

// The record's two values are the carrier's width and height, its refresh the carrier's.
BOOL bCVIsCustomModeValid(PVOID state, const GDO_CUSTOM_MODE_RECORD* r) {
  CRT_STATE* s = CvState(state);
  if (!s || !r || s->ulDisplayType != GDO_DISPLAY_CV) return FALSE;
  const ULONG w = r->ulWidth, h = r->ulHeight, cw = r->ulValueA, ch = r->ulValueB, cr = r->ulRefreshRate;
  if (w % 16 || h % 4) return FALSE;
  if (cw == 1280 && ch == 720 && cr == 60) return w <= 1280 && h > 480 && h <= 720;
  if (cw == 1920 && ch == 1080 && cr == 30) return w <= 1920 && h > 480 && h <= 1080;
  return FALSE;
}

// The picture values go into the adjustable matrix while the encoder converts with it (format 1). In
// formats 0 and 2 (and while the output is off, in format 2) the matrix registers hold the format's own
// set, which a matrix written over it would turn into a YPbPr conversion: the value is kept, and the
// next programming in format 1 writes it.
namespace {
void ApplyPicture(CRT_STATE* s) {
  if (!s->Cv.bAlternativeSet) vCVSetColourMatrix(&s->Cv, RegsOf(s));
}
}  // namespace

void vCRTSetBrightness(PVOID state, LONG v) {
  CRT_STATE* s = CvState(state);
  s->Cv.lBrightness = (v < 0 || v > 100) ? 0 : v;
  ApplyPicture(s);
}
void vCRTSetSaturation(PVOID state, LONG v) {
  CRT_STATE* s = CvState(state);
  s->Cv.lSaturation = (v < 0 || v > 200) ? 100 : v;
  ApplyPicture(s);
}
void vCRTSetContrast(PVOID state, LONG v) {
  CRT_STATE* s = CvState(state);
  if (!(s->Cv.ulDisplayCaps & 0x1200)) return;
  s->Cv.lContrast = (v < 0 || v > 200) ? 90 : v;
  ApplyPicture(s);
}

// ---- the CV object's part of the CRT builder ----

namespace {

void vCRTGetRangeDefault0(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) *r = GXO_ADJUST_RANGE{0, 0, 100, 1};
}
void vCRTGetRangeDefault90(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) *r = GXO_ADJUST_RANGE{90, 0, 200, 1};
}
void vCRTGetOutputFormatRange(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) *r = GXO_ADJUST_RANGE{1, 0, 2, 1};
}

BOOL IsModeSupportedSlot(PVOID state, DAL_MODE* mode, ULONG) { return bCVIsModeSupported(&CvState(state)->Cv, mode); }

ULONG GetModeListSlot(PVOID state, DAL_MODE* modes, ULONG count) {
  return ulCVGetModeListCentred(&CvState(state)->Cv, modes, count > 30 ? 30 : count);
}

BOOL GetModeTimingSlot(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG, ULONG) {
  return mode && timing && bCVGetModeTimingCentred(&CvState(state)->Cv, mode, timing);
}

// The controller's built-in component-video modes and timings.
ULONG GetStaticModeListSlot(PVOID, DAL_MODE* modes, ULONG count) { return ulCVGetModeList(modes, count); }
BOOL GetStaticModeTimingSlot(PVOID, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG, ULONG) {
  return bCVGetModeTiming(mode, timing);
}

}  // namespace

void vCRTGetRangeDefault100(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) *r = GXO_ADJUST_RANGE{100, 0, 200, 1};
}

namespace {

// The DAC the encoder feeds switched off; on chips that wait for the TV DAC (feature word 4 bit
// 0x80000) its power bits are set whatever it was routed to.
void CvDacOff(CRT_STATE* s, ULONG controller) {
  ulCRTDisableOutput(s, controller);
  if ((s->Header.aulFeature[0] & 0x4000000) && (s->Header.aulFeature[3] & 0x80000))
    vGCOWriteRegister(RegsOf(s), 547, ulGCOReadRegister(RegsOf(s), 547) | 0x7000000);
}

ULONG ulCVEnableOutput(PVOID state, ULONG controller) {
  CRT_STATE* s = CvState(state);
  ulCRTEnableOutput(s, controller);
  vGCOStallMicroseconds(100000);
  s->Cv.ulController = controller;
  if (!s->Cv.bSaved) vCVSaveEncoder(s);
  ulCVProgramEncoder(s, s->Cv.ulOutputFormat);
  return 1;
}

// The encoder's own registers given back and the encoder set to format 2; the stored format is the
// layer's choice and comes back with the next output on.
ULONG ulCVDisableOutput(PVOID state, ULONG controller) {
  CRT_STATE* s = CvState(state);
  vCVRestoreEncoder(s);
  ulCVProgramEncoder(s, 2);
  CvDacOff(s, controller);
  return 1;
}
// The encoder in the new format, saved: the output going off gives back this format's registers. A
// format outside 0-2 is taken as the default 1.
ULONG ulCRTSetOutputFormat(PVOID state, LONG format) {
  CRT_STATE* s = CvState(state);
  s->Cv.ulOutputFormat = ULONG(format < 0 || format > 2 ? 1 : format);
  ulCVProgramEncoder(s, s->Cv.ulOutputFormat);
  vCVSaveEncoder(s);
  return 1;
}

// 1 when the state is one the output knows (1-4).
ULONG ulCVSetDpmsState(PVOID state, ULONG power) {
  CRT_STATE* s = CvState(state);
  if (power == 1)
    ulCVEnableOutput(s, s->Cv.ulController);
  else if (power >= 2 && power <= 4)
    CvDacOff(s, s->Cv.ulController);
  else
    return 0;
  return 1;
}

}  // namespace

// The mode set's component-video part (the CRT's mode set has read the controller's timing back): the
// mode, its carrier and the vertical sync the controller runs, for the encoder's interlace registers.
void vCVSetMode(CRT_STATE* s, const DAL_MODE* mode, ULONG controller) {
  if (!s || !mode || controller > 1) return;
  s->Cv.ulController = controller;
  s->Cv.Mode = *mode;
  vCVGetCarrierMode(&s->Cv, mode, &s->Cv.Carrier);
  s->Cv.ulVSyncStart = s->Mode.ulVSyncStart, s->Cv.ulVSyncWidth = s->Mode.ulVSyncWidth;
}

ULONG ulCVGetConnectorKind(const CRT_STATE* s) { return s ? ConnectorKind(&s->Cv) : 0; }

namespace {

BOOL DetectSlot(PVOID state) {
  CRT_STATE* s = CvState(state);
  if (s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) return TRUE;
  return (s->ulDisplayCaps & 0x8) ? bCVDetectDisplay(s) : FALSE;
}

// A command-table ROM's video-out data (data table 17) names the CV's own DAC entry only.
BOOL ReadVideoOutCmd(CRT_STATE* s) {
  USHORT index = 0;
  UCHAR line = 0;
  std::memset(&s->Cv.Rom, 0, sizeof s->Cv.Rom);
  if (!bGCOGetRomVideoOutInfo(GcoRom(&s->Start), &index, &line)) return FALSE;
  s->Cv.Rom.usDacIndex = index;
  s->Cv.Rom.ucDacLine = line;
  return TRUE;
}

}  // namespace

// The command-table ROM's data, else the legacy record at header +100 (with a header revision word above
// 100; a lower one leaves the choice to the registry).
BOOL bCVReadRomVideoOut(CRT_STATE* s, BOOL* registryDecides) {
  *registryDecides = FALSE;
  if (GcoCmdRom(&s->Start)) return ReadVideoOutCmd(s);
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG header = ulGCOGetRomHeader(rom);
  UCHAR first = 0;
  if (!header || !bGCOReadRom(rom, header, &first, 1) || first < 2) return FALSE;
  if (usGCOReadRomWord(rom, header + 6) <= 100) {
    *registryDecides = TRUE;
    return FALSE;
  }
  const ULONG at = usGCOReadRomWord(rom, header + 100);
  UCHAR record[CV_VIDEO_OUT_BYTES];
  if (!at || !bGCOReadRom(rom, at, record, sizeof record)) return FALSE;
  if (!bCVParseVideoOut(record, &s->Cv.Rom)) return FALSE;
  UCHAR aspect[48];
  if (bGCOReadRegistryValue(s->Start.pvMiniport, "CVAspecRatioAssignment", aspect, sizeof aspect))
    bCVApplyAspectAssignment(&s->Cv.Rom, aspect);
  return TRUE;
}

// The enable rule: with the ROM's information the object is built; without it only when the ROM left
// the decision to the registry and the registry enables it.
BOOL bCVIsEnabled(const CRT_STATE* s) {
  ULONG v = 0;
  if (s->Cv.ulFlags & CVF_ROM_INFO) return TRUE;
  return s->Cv.bRegistryDecides && bGCOReadRegistryDwordIf(s->Start.pvMiniport, "HDTVRULE_HDTVGDOENABLE", &v) && v == 1;
}

BOOL bCVReadRomInfo(CRT_STATE* s, GDO_INTERFACE* gdo) {
  CV_BLOCK* cv = &s->Cv;
  const BOOL rom = bCVReadRomVideoOut(s, &cv->bRegistryDecides);
  if (rom) s->usRomDacIndex = cv->Rom.usDacIndex;
  if (rom && !(GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x20))) {
    cv->bRomInfo = TRUE;
    cv->ulFlags |= CVF_ROM_INFO;
    gdo->ulOptionCaps |= 0x8;
    if (cv->Rom.ucFlags & 0x1) gdo->ulDisplayFlags |= 0x10;
    if (cv->Rom.ucFlags & 0x2) gdo->ulDisplayFlags |= 0x20;
    if (cv->Rom.ucLineCount) s->ulRules |= 0x100;
  }
  return rom;
}

BOOL bCVBuildInterface(CRT_STATE* s, GDO_INTERFACE* gdo) {
  CV_BLOCK* cv = &s->Cv;
  PVOID mp = s->Start.pvMiniport;
  cv->ulDisplayCaps = s->ulDisplayCaps;
  cv->ulFeature2 = s->Header.aulFeature[1];
  cv->ulFeature3 = s->Header.aulFeature[2];
  cv->ulRules = s->ulRules;
  cv->bSecondDac = (s->Header.aulFeature[0] & 0x4000000) != 0;
  cv->lContrast = 90, cv->lBrightness = 0, cv->lSaturation = 100;
  ULONG v = 0;
  vCVInitFormats(cv);
  if (!(bGCOReadRegistryDwordIf(mp, "CVRULE_CENTRETIMINGDISABLED", &v) && v)) gdo->ulOptionCaps |= 0x100;
  cv->ulOutputFormat = bGCOReadRegistryDwordIf(mp, "HDTVRULE_SIGNALFORMAT", &v) ? v : 0;
  gdo->ulActiveAtStart = (ulGCOReadRegister(RegsOf(s), 22) & 0x3) ? 1 : 0;

  // The CRT's position, size and sync slots are not the CV's.
  gdo->GetPositionRange = nullptr, gdo->SetPosition = nullptr, gdo->GetSizeRange = nullptr, gdo->SetSize = nullptr;
  gdo->GetCSyncRange = nullptr, gdo->SetCSync = nullptr, gdo->GetHSyncRange = nullptr, gdo->SetHSync = nullptr;
  gdo->GetVSyncRange = nullptr, gdo->SetVSync = nullptr;
  gdo->ulCapsA &= ~(0x30u | 0xC0u | 0x40000u | 0x80000u | 0x100000u);
  gdo->DisableOutput = GdoSlot<ulCVDisableOutput>::Call;
  gdo->EnableOutput = GdoSlot<ulCVEnableOutput>::Call;
  gdo->IsModeSupported = IsModeSupportedSlot;
  gdo->DetectDisplay = DetectSlot;
  // The controller's built-in modes and timings where the registry asks for them, else the CV table's
  // with the centred modes.
  if (bGCOReadRegistryDwordIf(mp, "GXORULE_UseCVCentredTimings", &v))
    gdo->GetModeList = GetStaticModeListSlot, gdo->GetModeTiming = GetStaticModeTimingSlot;
  else
    gdo->GetModeList = GetModeListSlot, gdo->GetModeTiming = GetModeTimingSlot;
  gdo->ulCapsB |= 0x80000 | 0x100000;
  gdo->SetDisplayOption = ulCVSetDisplayOption;
  gdo->ulCapsB |= 0x2000000;
  if (bGCOReadRegistryDwordIf(mp, "CVRULE_CUSTOMIZEDMODESENABLED", &v) && v) {
    gdo->IsCustomModeValid = bCVIsCustomModeValid;
    gdo->ulCapsB |= 0x40000000;
    gdo->ulOptionCaps |= 0x200;
  }
  if (cv->ulDisplayCaps & 0x8) {
    gdo->GetOutputFormatRange = vCRTGetOutputFormatRange, gdo->SetOutputFormat = GdoSlot<ulCRTSetOutputFormat>::Call;
    gdo->GetBrightnessRange = vCRTGetRangeDefault0, gdo->SetBrightness = vCRTSetBrightness;
    gdo->GetSaturationRange = vCRTGetRangeDefault100, gdo->SetSaturation = vCRTSetSaturation;
    gdo->GetContrastRange = vCRTGetRangeDefault90, gdo->SetContrast = vCRTSetContrast;
    gdo->DeviceData = ulCRTDeviceData;
    gdo->ulCapsB |= 0x20000;
    gdo->ulCapsA |= 0x1 | 0x4 | 0x8 | 0x8000;
    const bool dongle = (s->ulRules & CRTRULE_DONGLE1) != 0;
    gdo->ausDongleAddresses[0] = USHORT(dongle ? 112 : 64);
    gdo->ausDongleAddresses[1] = USHORT(dongle ? 126 : 78);
    // The D-connector's cumulative levels: by the registry's rule or, through the same rule bit, by the
    // ROM's signalling lines.
    if (cv->ulRules & 0x100) cv->ulFlags |= CVF_CUMULATIVE;
  }
  gdo->SetDpmsState = GdoSlot<ulCVSetDpmsState>::Call;
  gdo->ulCapsA |= GDO_A_DPMS;
  // An adapter box answering on the DDC line says a box is there, not that a set hangs on it: where the
  // object can sense the set, the layer asks it after the box answered (output property 0x2).
  if (cv->ulDisplayCaps & 0x8) gdo->ulDisplayFlags |= 0x2;
  return TRUE;
}
