// The PLL file behind registers 2/3 and the pixel clock of a controller: fixed TV and component-video
// clocks, the simple method, the divider search, programming with the update-latch handshake, the
// running clock read back, and re-deriving the other controller's clock.
#include <algorithm>

#include "gco/gco.h"
#include "win/video.h"

namespace {

constexpr ULONG kPllIndex = 2, kPllData = 3;
constexpr ULONG kPostList[8] = {1, 2, 4, 8, 3, 16, 6, 12};  // by post-divider code
constexpr ULONG kDfpTypes = GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX;  // a flat panel on either transmitter
// Bound of the divider search's passes: the tolerance grows every pass, so a pass count this large
// means no reference divider exists at all.
constexpr ULONG kSearchPasses = 200;
// Comparison-frequency limits of the pixel PLL (reference / reference divider), 10 kHz.
constexpr ULONG kMinComparison = 50, kMaxComparison = 1350;

struct FixedRow {
  ULONG clock, reference, refDiv, fbDiv, fbFrac, postDiv;
  UCHAR flag;  // carried with the row, not used by the lookup
};
constexpr FixedRow kFixed[] = {
    {1350, 2700, 2, 16, 0, 16, 1},   {2700, 2700, 2, 32, 0, 16, 0},   {7417, 2700, 27, 445, 0, 6, 0},
    {7417, 2700, 27, 445, 0, 6, 1},  {1595, 2700, 22, 156, 0, 12, 1}, {3191, 2700, 11, 156, 0, 12, 0},
    {1610, 2700, 26, 186, 0, 12, 1}, {3219, 2700, 13, 186, 0, 12, 0}, {0, 0, 0, 0, 0, 0, 0},
};

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

void SelectPll(GCO_STATE* s, ULONG index) {
  vGCOWrite(s, kPllIndex, (ulGCORead(s, kPllIndex) & ~0xBFu) | (index & 0x3F));
  if (GcoFeature(s, 4, 0x1)) ulGCORead(s, 20), ulGCORead(s, kPllData);
}

// The PLL control table: the registry's rows when "GCOOPTION_PllCntl" gave any, else the state's third
// pair table (the capability row's, or "GCOOPTION_TmdsPllCntl" in its place).
const GCO_PAIR_TABLE* PllControlTable(const GCO_STATE* s) {
  return s->PllControl.ulCount ? &s->PllControl : &s->aTmdsPairs[GCO_PAIRS_PLL_CONTROL];
}

ULONG ControlFor(GCO_STATE* s, ULONG vco, ULONG current) {
  bGCOFindPairAbove(PllControlTable(s), vco, &current);
  return current;
}

// A flat panel's control on the chips with feature word 2 bit 0x1000000: the capability row's second
// pair table by VCO frequency (unchanged when it has no row above the VCO).
ULONG FlatPanelControlFor(GCO_STATE* s, ULONG vco, ULONG current) {
  bGCOFindPairAbove(&s->aTmdsPairs[GCO_PAIRS_FLAT_PANEL_PLL], vco, &current);
  return current;
}

// The feedback fraction a PLL register holds: with bit 23 set, the code of bits 19-21 in tenths.
ULONG FractionTenths(ULONG value) { return (value & 0x800000) ? ulGCOCodeToPostDiv((value >> 19) & 7) : 0; }

ULONG Achieved(ULONG reference, const GCO_PLL_SETTING& p) {
  if (!p.usRefDiv || !p.ucPostDiv) return 0;
  return ULONG((ULONGLONG(p.usFbFrac) + 10ull * p.usFbDiv) * reference / (ULONGLONG(p.ucPostDiv) * p.usRefDiv * 10));
}

}  // namespace

BOOL bGCOFindPairAbove(const GCO_PAIR_TABLE* table, ULONG frequency, PULONG value) {
  if (!table || !value) return FALSE;
  for (ULONG i = 0; i < table->ulCount && i < 4; ++i)
    if (table->aPairs[i].ulLimit > frequency) {
      *value = table->aPairs[i].ulValue;
      return TRUE;
    }
  return FALSE;
}

// ---- access ----

void vGCOWritePllRegister(PVOID state, ULONG index, ULONG value, ULONG keep) {
  GCO_STATE* s = S(state);
  if (!s) return;
  SelectPll(s, index);
  const ULONG old = ulGCORead(s, kPllData);
  vGCOWrite(s, kPllIndex, ulGCORead(s, kPllIndex) | 0x80);
  vGCOWrite(s, kPllData, value | (keep & old));
  if (GcoFeature(s, 4, 0x400000)) vGCOStallMicroseconds(5);
  vGCOWrite(s, kPllIndex, ulGCORead(s, kPllIndex) & ~0xBFu);
  if (GcoFeature(s, 4, 0x2000)) {
    vGCOWrite(s, kPllIndex, ulGCORead(s, kPllIndex) & ~0xBFu);
    ulGCORead(s, kPllData);
  }
}

ULONG ulGCOReadPllRegister(PVOID state, ULONG index) {
  GCO_STATE* s = S(state);
  if (!s) return 0;
  SelectPll(s, index);
  const ULONG v = ulGCORead(s, kPllData);
  if (GcoFeature(s, 4, 0x2000)) {
    vGCOWrite(s, kPllIndex, ulGCORead(s, kPllIndex) & ~0xBFu);
    ulGCORead(s, kPllData);
  }
  return v;
}

void vGCOWritePllDefaults(PVOID state) {
  vGCOWritePllRegister(state, 51, 0, ~0x1u);
  vGCOWritePllRegister(state, 48, 3, ~0x3u);
}

// The pixel PLL's limits, from the ROM's PLL information (first group) and the registry's control table.
// The chips give no figures for the rest, which are chip data here: comparison frequencies of 0.5 to 13.5
// MHz, no second flat-panel maximum, no fractional VCO limit, one fraction row {8, 6, 4, 2, 0} for every
// feedback divider, and the reference divider in bits 0-9 of PLL 3 on every family.
void vGCOInitPllLimits(GCO_STATE* s) {
  const GCO_ROM_PLL_INFO& p = s->RomPll;
  const ULONG adapterRef = s->Start.AdapterInfo.ulReferenceClock;
  s->ulPllReference = p.usReference1 ? p.usReference1 : adapterRef;
  s->ulPllMinVco = p.ulMinimum1;
  s->ulPllMaxVco = p.ulMaximum1;
  s->ulPllMaxVcoDfp = 0;
  s->ulPllMinComparison = kMinComparison;
  s->ulPllMaxComparison = kMaxComparison;
  s->ulPllRevision = p.ucRevision;
  s->ulPllSimpleReference = s->ulPllReference;
  s->ulPllSimpleRefDiv = s->usRefDivOverride ? s->usRefDivOverride : p.usRefDiv1;
  s->ulPllSimpleMinVco = p.ulMinimum1;
  s->ulPllSimpleMaxVco = p.ulMaximum1;
  s->ulPllFracVcoLimit = 0;
  static constexpr UCHAR kFractions[6] = {0, 8, 6, 4, 2, 0};
  for (auto& row : s->aaucFractionRows) std::copy(kFractions, kFractions + 6, row);
  s->ulRefDivMask = 0x3FF, s->ulRefDivShift = 0;
  s->ulPllThreshold = s->ulMaxEcpFrequency;
  // "GCOOPTION_PllCntl": rows of {threshold, control}, both big-endian, 8 bytes a row; at most its first
  // 32 bytes (four rows) are read. The service answers a longer value as it answers an absent one (FALSE,
  // the length left), having copied its first 32 bytes: a second read over another filling tells the
  // two apart, since only a present value's bytes come out the same.
  UCHAR b[32], again[32];
  ULONG length = sizeof b, length2 = sizeof again;
  s->PllControl = {};
  std::fill(std::begin(b), std::end(b), UCHAR(0x00));
  std::fill(std::begin(again), std::end(again), UCHAR(0xFF));
  const BOOL whole = bMPReadRegistryValue(s->Start.pvMiniport, "GCOOPTION_PllCntl", b, &length);
  if (!whole) {
    const BOOL whole2 = bMPReadRegistryValue(s->Start.pvMiniport, "GCOOPTION_PllCntl", again, &length2);
    length = !whole2 && std::equal(std::begin(b), std::end(b), std::begin(again)) ? sizeof b : 0;
  }
  for (ULONG i = 0; i + 8 <= length && s->PllControl.ulCount < 4; i += 8) {
    auto be = [&](ULONG at) { return ULONG(b[at]) << 24 | ULONG(b[at + 1]) << 16 | ULONG(b[at + 2]) << 8 | b[at + 3]; };
    s->PllControl.aPairs[s->PllControl.ulCount++] = {be(i), be(i + 4)};
  }
}

// ---- small conversions ----

ULONG ulGCOPostDivCode(ULONG d) {
  for (ULONG i = 0; i < 8; ++i)
    if (kPostList[i] == d) return i;
  return 2;
}
ULONG ulGCOPostDivIndex(ULONG d) {
  for (ULONG i = 0; i < 8; ++i)
    if (kPostList[i] == d) return i;
  return 0;
}
// The codes of the pixel PLL's second (fractional) divider: 2, 4, 6 and 8 tenths as 1 to 4.
ULONG ulGCOPostDivToCode(ULONG d) { return d == 2 ? 1 : d == 4 ? 2 : d == 6 ? 3 : d == 8 ? 4 : 0; }
ULONG ulGCOCodeToPostDiv(ULONG c) { return c >= 1 && c <= 4 ? 2 * c : 0; }

BOOL bGCOFindFixedPll(ULONG clock, ULONG reference, GCO_PLL_SETTING* out) {
  for (const FixedRow* r = kFixed; r->clock; ++r) {
    if (r->clock != clock || r->reference != reference) continue;
    *out = {USHORT(r->refDiv), USHORT(r->fbDiv), USHORT(r->fbFrac), UCHAR(r->postDiv), 0, 0};
    return TRUE;
  }
  return FALSE;
}

// A legacy ROM's panel record may carry the panel's own dividers (its 24-bit value: reference divider in
// bits 0-7, feedback divider in bits 8-18, post-divider code in bits 20-22). A command-table ROM's panel
// table may carry the panel's own reference divider in its byte +42, the one byte of its tail no reader
// gives another meaning (0: none).
BOOL bGCOGetPanelRefDiv(GCO_STATE* s, ULONG types, PULONG out) {
  if (!s || !out || !(types & GDO_DISPLAY_LCD) || !s->bPanelValid) return FALSE;
  const ULONG refDiv = GcoCmdRom(&s->Start) ? s->Panel.Cmd.aucBytes38[4] : s->Panel.ulValue24 & 0xFF;
  if (!refDiv) return FALSE;
  *out = refDiv;
  return TRUE;
}

BOOL bGCOGetPanelDividers(GCO_STATE* s, GCO_PLL_SETTING* out) {
  static constexpr UCHAR kPost[8] = {1, 2, 4, 8, 3, 16, 6, 12};
  ULONG refDiv = 0;
  if (!out || !bGCOGetPanelRefDiv(s, GDO_DISPLAY_LCD, &refDiv)) return FALSE;
  const ULONG v = s->Panel.ulValue24, fb = (v >> 8) & 0x7FF;
  if (!fb) return FALSE;
  *out = {USHORT(refDiv), USHORT(fb), 0, kPost[(v >> 20) & 7], 0, 0};
  return TRUE;
}

BOOL bGCOIsControllerEnabled(GCO_STATE* s, ULONG c) {
  if (!s || c > 1) return FALSE;
  return (ulGCORead(s, c ? 254 : 20) & 0x2000000) ? TRUE : FALSE;
}

void vGCOEnableController(GCO_STATE* s, ULONG c, BOOL enable) {
  if (c > 1) return;
  if (GcoCmdRom(&s->Start) && (s->ulRules2 & Q9GxO_UseVeldFuncTables) && bGCORomEnableCrtc(&s->Start, c, enable)) return;
  ulGCOSetRegisterBits(s, c ? 254 : 20, 0x2000000, enable);
}

BOOL bGCODoublingCondition(GCO_STATE* s, ULONG c, ULONG postDiv) {
  if (!GcoFeature(s, 4, 0x80) || c > 1) return FALSE;
  const ULONG other = 1 - c;
  return !(s->aulDisplayMask[c] & GDO_DISPLAY_TV) && (s->aulDisplayMask[other] & GDO_DISPLAY_TV) &&
                 s->aCurrentMode[other].ulWidth == 1024 && s->aCurrentMode[other].ulHeight == 768 &&
                 (postDiv == 2 || postDiv == 3)
             ? TRUE
             : FALSE;
}

// ---- the divider search ----

ULONG ulGCOSearchPixelPll(GCO_STATE* s, ULONG c, ULONG clock, ULONG postDiv, GCO_PLL_SETTING* out, ULONG types) {
  const ULONG reference = s->ulPllReference;
  ULONG maxVco = s->ulPllMaxVco;
  if ((types & kDfpTypes) && s->ulPllMaxVcoDfp && s->ulPllMaxVcoDfp > s->ulPllMinVco) maxVco = s->ulPllMaxVcoDfp;
  if (!clock || !reference || !s->ulPllMinComparison || !s->ulPllMaxComparison) return 0;
  if (!postDiv) {
    static constexpr ULONG kFull[] = {16, 12, 8, 6, 4, 3, 2, 1}, kEven[] = {16, 12, 8, 6, 4, 2};
    const bool ext = (types & GDO_DISPLAY_DFPX) || ((types & GDO_DISPLAY_DFP) && s->bHighResolutionDfp);
    const bool even = GcoFeature(s, 2, 0x400) && ext && !(ulGCORead(s, 162) & 0x8000000) &&
                      !((types & GDO_DISPLAY_DFPX) && clock > 16499);
    const ULONG* list = even ? kEven : kFull;
    const ULONG n = even ? 6 : 8;
    postDiv = list[n - 1];
    for (ULONG i = 0; i < n; ++i)
      if (ULONGLONG(maxVco) >= ULONGLONG(clock) * list[i]) {
        postDiv = list[i];
        break;
      }
  }
  const bool doubling = bGCODoublingCondition(s, c, postDiv);
  const ULONG target = doubling ? clock / 2 : clock;
  const ULONG lo = std::max<ULONG>(2, reference / s->ulPllMaxComparison);
  const ULONG hi = std::min<ULONG>(50, reference / s->ulPllMinComparison);
  if (lo > hi) return 0;
  const bool exact = ((types & GDO_DISPLAY_CV) && (s->ulRules2 & GCORULE_CvImproveClkPrecision)) || ((types & kDfpTypes) && s->ulRules2);
  ULONG tolerance = exact ? 1 : 25;
  const bool fractional = GcoFeature(s, 2, 0x1) && (!s->ulPllFracVcoLimit || clock * postDiv < s->ulPllFracVcoLimit);
  for (ULONG pass = 0; pass < kSearchPasses; ++pass) {
    for (ULONG refDiv = lo; refDiv <= hi; ++refDiv) {
      const ULONGLONG e = ULONGLONG(target) * refDiv * postDiv * 100 / reference;
      ULONG fb = ULONG(e / 100), r = ULONG(e % 100), frac = 0;
      if (!fractional) {
        if (r >= 50) ++fb;
      } else {
        const UCHAR* row = nullptr;
        for (auto& candidate : s->aaucFractionRows)
          if (candidate[0] <= fb) {
            row = candidate;
            break;
          }
        if (row) {
          for (ULONG k = 1; k < 6; ++k) {
            const ULONG f = row[k];
            if (10 * f >= r) continue;
            if (k == 1) {
              // Above the largest fraction the next whole divider (100 hundredths) is the value to beat.
              if (100 - r < r - 10 * f) ++fb, frac = 0;
              else frac = f;
            } else {
              const ULONG g = row[k - 1];
              frac = (10 * g - r < r - 10 * f) ? g : f;
            }
            break;
          }
        }
      }
      if (!fb || fb > 0x7FF) continue;
      GCO_PLL_SETTING p{USHORT(refDiv), USHORT(fb), USHORT(frac), UCHAR(postDiv), 0, doubling ? 1u : 0u};
      ULONG got = Achieved(reference, p);
      if (doubling) got *= 2;
      const ULONG diff = got > clock ? got - clock : clock - got;
      if (ULONGLONG(diff) * 10000 >= ULONGLONG(clock) * tolerance) continue;
      ULONG vco = ULONG(ULONGLONG(reference) * fb / refDiv);
      if (doubling) vco /= 2;
      p.ulControl = ControlFor(s, vco, 0);
      if (doubling && clock * postDiv / 2 < s->ulPllMinVco) p.ulControl = (p.ulControl & ~0x600u) | 0x100;
      if (GcoFeature(s, 2, 0x1000000) && (types & kDfpTypes)) p.ulControl = FlatPanelControlFor(s, vco, p.ulControl);
      *out = p;
      return 1;
    }
    tolerance += std::max<ULONG>(tolerance, 10) / 10;
  }
  return 0;
}

ULONG ulGCOComputePixelPll(GCO_STATE* s, ULONG c, ULONG clock, ULONG postDiv, GCO_PLL_SETTING* out, ULONG types) {
  if (!s || !out) return 0;
  const ULONG adapterRef = s->Start.AdapterInfo.ulReferenceClock;
  if ((((types & GDO_DISPLAY_CV) && GcoFeature(s, 3, 0x400)) || ((types & kDfpTypes) && s->ulRules2)) &&
      bGCOFindFixedPll(clock, adapterRef, out)) {
    out->ulControl = ControlFor(s, clock, 0);
    return 1;
  }
  ULONG panelRefDiv = 0;
  const bool panel = (types & GDO_DISPLAY_LCD) && bGCOGetPanelRefDiv(s, types, &panelRefDiv);
  // The search when the ROM asks for it, or when the simple method has no range for this reference.
  if (!panel && (s->ulPllRevision >= 10 || s->ulPllSimpleReference != adapterRef)) {
    if (ulGCOSearchPixelPll(s, c, clock, postDiv, out, types)) return 1;
  }
  // The simple method (also when the search finds no reference divider).
  const ULONG refDiv = panel ? panelRefDiv : s->ulPllSimpleRefDiv;
  ULONG minVco = s->ulPllSimpleMinVco, maxVco = s->ulPllSimpleMaxVco;
  if (panel && GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x10000)) minVco = 12000, maxVco = 30000;
  const ULONG reference = s->ulPllSimpleReference ? s->ulPllSimpleReference : adapterRef;
  if (!refDiv || !reference) return 0;
  ULONG post = 1;
  if (clock <= minVco / 12) {
    post = 12;
  } else if (clock > maxVco) {
    clock = maxVco;
  } else {
    static constexpr ULONG kList[] = {12, 8, 6, 4, 3, 2};
    for (ULONG d : kList)
      if (clock * d >= minVco && clock * d <= maxVco) {
        post = d;
        break;
      }
  }
  const ULONG fb = ULONG((ULONGLONG(clock) * post * refDiv * 1000 / reference) / 1000);
  *out = {USHORT(refDiv), USHORT(std::min<ULONG>(fb, 0x7FF)), 0, UCHAR(post), 0, 0};
  out->ulControl = ControlFor(s, ULONG(ULONGLONG(reference) * fb / refDiv), 0);
  // The panel's BIOS tables of a command-table ROM keep the LCD's feedback divider and post-divider index.
  if ((types & GDO_DISPLAY_LCD) && GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x10000))
    s->ulPanelFbDiv = out->usFbDiv, s->ulPanelPostIndex = ulGCOPostDivIndex(post);
  return 1;
}

// ---- programming and reading back ----

BOOL vGCOProgramPixelPll(GCO_STATE* s, ULONG c, const GCO_PLL_SETTING* p) {
  if (!s || !p || c > 1) return FALSE;
  const ULONG gen = c ? 254 : 20;
  const ULONG savedGen = ulGCORead(s, gen);
  const bool disable = (s->aulControllerFlags[c] & 0x8) && (savedGen & 0x2000000);
  if (disable) vGCOEnableController(s, c, FALSE);
  s->aPixelPll[c] = *p;
  const ULONG control = c ? 42 : 2, select = c ? 45 : 8, ref = c ? 43 : 3, fb = c ? 44 : 7, frac = c ? 44 : 4;
  if (c == 0) vGCOWrite(s, kPllIndex, ulGCORead(s, kPllIndex) | 0x300);
  vGCOWritePllRegister(s, select, 0, ~0x3u);
  vGCOWritePllRegister(s, control, 0x10001, ~0x50001u);
  // The reference divider: controller 0's field of PLL 3 at the family's mask and shift, controller 1's PLL
  // 43 bits 0-9; bits 16-17 of either join it on a 19186 or 38372 reference of the chips with feature word 1
  // bit 0x80000000.
  const ULONG refMask = c ? 0x3FF : s->ulRefDivMask, refShift = c ? 0 : s->ulRefDivShift;
  const ULONG extra =
      GcoFeature(s, 1, 0x80000000) && (s->ulPllReference == 19186 || s->ulPllReference == 38372) ? 0x30000 : 0;
  vGCOWritePllRegister(s, ref, ((ULONG(p->usRefDiv) << refShift) & refMask) | extra, ~(refMask | extra));
  vGCOWritePllRegister(s, fb, (p->usFbDiv & 0x7FF) | ulGCOPostDivCode(p->ucPostDiv) << 16, ~0x707FFu);
  if (GcoFeature(s, 2, 0x1)) {
    const ULONG code = ulGCOPostDivToCode(p->usFbFrac);
    vGCOWritePllRegister(s, frac, p->usFbFrac ? (code | 0x18) << 19 : 0, ~0xF80000u);
  }
  // The update-latch handshake: wait for the flag to read 0, set it, wait for it to clear again. Every wait
  // is bounded (a second of virtual time), which covers the 200-read bound of the chips with feature word
  // 4 bit 0x1000 on those references.
  BOOL latched = TRUE;
  auto wait = [&]() {
    for (ULONG waited = 0; waited <= GCO_POLL_LIMIT_US; waited += 10) {
      if (!(ulGCOReadPllRegister(s, ref) & 0x8000)) return TRUE;
      VideoPortStallExecution(10);
    }
    return FALSE;
  };
  latched = wait();
  if (latched) {
    vGCOWritePllRegister(s, ref, 0x8000, ~0x8000u);
    latched = wait();
  }
  if (PllControlTable(s)->ulCount) vGCOWritePllRegister(s, control, p->ulControl & 0xFF00, ~0xFF00u);
  vGCOWritePllRegister(s, control, 0, c ? ~0x10003u : ~0x10001u);
  vGCOStall100(s, 50);
  vGCOWritePllRegister(s, select, 3, ~0x3u);
  if (disable) vGCOWrite(s, gen, savedGen);
  return latched;
}

ULONG ulGCONeedPixelPllUpdate(GCO_STATE* s, ULONG c, const GCO_PLL_SETTING* p) {
  if (!s || !p || c > 1) return 1;
  if (!bGCOIsControllerEnabled(s, c)) return 1;
  if (ulGCOReadPllRegister(s, c ? 42 : 2) & 0x3) return 1;
  if ((ulGCOReadPllRegister(s, c ? 45 : 8) & 0x3) != 3) return 1;
  if (c == 0 && ((ulGCORead(s, kPllIndex) >> 8) & 0x3) != 3) return 1;
  const ULONG refw = ulGCOReadPllRegister(s, c ? 43 : 3), fbw = ulGCOReadPllRegister(s, c ? 44 : 7);
  const ULONG refDiv = c ? refw & 0x3FF : (refw & s->ulRefDivMask) >> s->ulRefDivShift;
  if (refDiv != p->usRefDiv || (fbw & 0x7FF) != p->usFbDiv || kPostList[(fbw >> 16) & 7] != p->ucPostDiv) return 1;
  if (GcoFeature(s, 2, 0x1)) {
    const ULONG fw = ulGCOReadPllRegister(s, c ? 44 : 4);
    if (FractionTenths(fw) != p->usFbFrac) return 1;
  }
  return 0;
}

ULONG ulGCOGetPixelClock(GCO_STATE* s, ULONG c) {
  if (!s || c > 1 || !bGCOIsControllerEnabled(s, c)) return 0;
  const ULONG refw = ulGCOReadPllRegister(s, c ? 43 : 3), fbw = ulGCOReadPllRegister(s, c ? 44 : 7);
  const ULONG refDiv = c ? refw & 0x3FF : (refw & s->ulRefDivMask) >> s->ulRefDivShift;
  const ULONG fb = fbw & 0x7FF, post = kPostList[(fbw >> 16) & 7];
  if (!refDiv || !fb) return 0;
  const ULONG tenths = FractionTenths(ulGCOReadPllRegister(s, c ? 44 : 4));
  ULONG clock = ULONG((ULONGLONG(fb) * 10 + tenths) * s->ulPllReference / (ULONGLONG(refDiv) * post * 10));
  if (s->aPixelPll[c].ulFlags & 1) clock *= 2;
  return clock;
}

void vGCOReprogramOtherPixelPll(GCO_STATE* s, ULONG c) {
  if (!GcoFeature(s, 4, 0x80) || c > 1) return;
  const ULONG other = 1 - c;
  if (!bGCOValidController(s, other) || !(s->aulDisplayMask[other] & 0x7F)) return;
  const GCO_PLL_SETTING& cur = s->aPixelPll[other];
  if ((bGCODoublingCondition(s, other, cur.ucPostDiv) ? 1u : 0u) == (cur.ulFlags & 1)) return;
  const ULONG clock = ulGCOGetPixelClock(s, other);
  GCO_PLL_SETTING p{};
  if (clock && ulGCOSearchPixelPll(s, other, clock, 0, &p, s->aulDisplayMask[other])) vGCOProgramPixelPll(s, other, &p);
}

// ---- the PLL gate and the vertical blank ----

void vGCOSavePllGate(GCO_STATE* s, ULONG c, PULONG saved) {
  const ULONG v = ulGCOReadPllRegister(s, c ? 45 : 8);
  if (saved) *saved = v & 0x40;
  vGCOWritePllRegister(s, c ? 45 : 8, 0, ~0x40u);
}
void vGCORestorePllGate(GCO_STATE* s, ULONG c, ULONG saved) {
  vGCOWritePllRegister(s, c ? 45 : 8, saved & 0x40, 0xFFFFFFBF);
}

// A vertical-blank edge of the controller (status register 23/255 bit 0): out of the blank, then into it.
BOOL bGCOWaitVerticalBlankEdge(GCO_STATE* s, ULONG c) {
  if (!bGCOIsControllerEnabled(s, c)) return FALSE;
  const ULONG status = c ? 255 : 23;
  return bGCOPollRegister(s, status, 1, 0) && bGCOPollRegister(s, status, 1, 1);
}
