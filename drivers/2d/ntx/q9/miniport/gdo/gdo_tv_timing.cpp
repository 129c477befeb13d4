// TV mode programming: the mode and totals tables, the timing parameters per standard, the encoder PLL
// and the CRTC-to-TV clock relation searches, the timing-generator programs, the subcarrier phase, the
// controller timing handed back through the layer, and the ordered programming of the encoder.
#include <cstring>

#include "gdo/gdo_tv.h"

namespace {

using u64 = unsigned long long;
using i64 = long long;
i64 Abs(i64 v) { return v < 0 ? -v : v; }
// Rounds halves up, so 5 / 2 gives 3. A zero divisor gives 0 instead of a fault.
u64 RoundDiv(u64 a, u64 b) { return b ? (a + b / 2) / b : 0; }

// ---- tables ----

struct ModeRow {
  USHORT usWidth, usHeight;
  UCHAR ucSupported, ucOverscanNtsc, ucOverscanPal;
};
// Rows with ucSupported 0 stay in the list, so FindRow can return one. Callers must test
// ucSupported before using the row, as bTVFindModeRow and lTVPrepareMode do.
constexpr ModeRow kModes[] = {
    {320, 200, 1, 0, 0}, {320, 240, 1, 0, 0}, {400, 300, 1, 0, 0}, {512, 384, 1, 0, 0}, {512, 768, 1, 0, 0},
    {640, 350, 0, 0, 0}, {640, 400, 1, 0, 0}, {640, 480, 1, 1, 1}, {704, 480, 0, 0, 0}, {720, 480, 1, 1, 0},
    {720, 576, 1, 0, 1}, {768, 576, 1, 0, 1}, {800, 600, 1, 1, 1}, {848, 480, 1, 1, 1}, {1024, 480, 1, 0, 0},
    {1024, 768, 1, 1, 1},
};

// One row per programmed size, with a pair of horizontal and vertical totals for each table
// standard. The height is the one MapHeight returns, so 320x240 is looked up as 320x480. A {0, 0}
// pair means the size has no timing in that standard.
struct TotalsRow {
  USHORT usWidth, usHeight;
  USHORT aus[6][2];
};
constexpr TotalsRow kTotals[] = {
    {320, 350, {{406, 525}, {408, 625}, {406, 525}, {408, 625}, {410, 626}, {406, 525}}},
    {320, 400, {{406, 525}, {432, 625}, {406, 525}, {432, 625}, {430, 626}, {406, 525}}},
    {320, 480, {{400, 600}, {408, 625}, {400, 600}, {408, 625}, {430, 626}, {400, 600}}},
    {360, 400, {{451, 525}, {459, 625}, {451, 525}, {459, 625}, {430, 626}, {451, 525}}},
    {400, 600, {{500, 716}, {560, 762}, {497, 750}, {560, 762}, {560, 759}, {500, 716}}},
    {512, 384, {{672, 525}, {660, 625}, {672, 525}, {660, 625}, {659, 620}, {672, 525}}},
    {512, 768, {{672, 960}, {660, 960}, {672, 525}, {660, 625}, {659, 620}, {672, 525}}},
    {640, 350, {{800, 525}, {808, 625}, {800, 525}, {808, 625}, {808, 622}, {800, 525}}},
    {640, 400, {{800, 525}, {816, 625}, {800, 525}, {816, 625}, {808, 622}, {800, 525}}},
    {640, 480, {{800, 600}, {816, 625}, {800, 600}, {816, 625}, {808, 622}, {800, 600}}},
    {720, 350, {{900, 525}, {909, 625}, {900, 525}, {909, 625}, {808, 622}, {900, 525}}},
    {720, 400, {{900, 525}, {909, 625}, {900, 525}, {909, 625}, {808, 622}, {900, 525}}},
    {720, 480, {{896, 590}, {909, 625}, {896, 590}, {909, 625}, {951, 623}, {896, 590}}},
    {720, 576, {{896, 716}, {912, 730}, {0, 0}, {912, 730}, {953, 731}, {896, 716}}},
    {768, 576, {{950, 740}, {950, 740}, {0, 0}, {950, 740}, {985, 741}, {0, 0}}},
    {800, 600, {{995, 740}, {1120, 740}, {1001, 731}, {1120, 740}, {1040, 766}, {995, 740}}},
    {848, 480, {{1088, 590}, {1104, 625}, {1088, 590}, {1104, 625}, {1104, 628}, {1088, 590}}},
    {1024, 480, {{1280, 960}, {1286, 961}, {1280, 590}, {1286, 625}, {1289, 628}, {1280, 590}}},
    {1024, 768, {{1280, 959}, {1286, 961}, {1280, 959}, {1286, 961}, {1289, 970}, {1280, 959}}},
};
// The overscan table: the same rows with these replacements ({width, height, index, h, v}); the
// 512x768 and 1024x480 rows are absent.
struct OverscanPatch {
  USHORT usWidth, usHeight, usIndex, usH, usV;
};
// A replacement applies only to the standard in its third column; a standard not listed keeps its
// totals from kTotals. Zeros here take the timing away for overscan, as for 848x480 in column 2.
constexpr OverscanPatch kOverscan[] = {
    {400, 600, 5, 497, 750},   {640, 480, 0, 800, 525},   {640, 480, 1, 768, 512},   {720, 480, 0, 900, 525},
    {720, 480, 1, 784, 512},   {720, 480, 5, 900, 525},   {720, 576, 0, 900, 620},   {720, 576, 1, 867, 625},
    {720, 576, 5, 0, 0},       {800, 600, 0, 1130, 623},  {800, 600, 1, 1120, 664},  {800, 600, 2, 1001, 716},
    {800, 600, 5, 1001, 716},  {848, 480, 0, 1100, 525},  {848, 480, 1, 1029, 517},  {848, 480, 2, 0, 0},
    {848, 480, 5, 0, 0},       {768, 576, 0, 950, 640},   {768, 576, 1, 950, 640},   {768, 576, 3, 950, 640},
    {1024, 768, 0, 1296, 848}, {1024, 768, 1, 1302, 858},
};

// The sets share one index layout: slot 0 is the line length in encoder clocks and slot 16 the
// lines of a frame. BuildPrograms counts slots 1 to 8 in encoder clocks and slots 9 to 15 in half
// lines. A new set must keep the order, because the code reads these by bare index.
constexpr LONG kNtsc[21] = {2730, 200, 28, 37, 108, 200, 2280, 110, 2170, 6, 12, 18, 18, 42, 20, 440, 525, 2, 525, 6, 0};
constexpr LONG kPal[21] = {3405, 250, 28, 50, 120, 320, 2767, 80, 2627, 5, 10, 15, 18, 54, 38, 498, 625, 2, 625, 9, 0};
constexpr LONG kPalM[21] = {2727, 200, 28, 37, 108, 200, 2280, 110, 2170, 6, 12, 18, 18, 42, 16, 440, 525, 2, 525, 0, 0};
constexpr LONG kPalN[21] = {2751, 202, 28, 40, 97, 202, 2320, 110, 2190, 5, 10, 15, 18, 54, 30, 510, 625, 2, 625, 9, 0};
constexpr LONG kPal60[21] = {3405, 250, 28, 50, 120, 320, 2767, 80, 2627, 5, 10, 15, 18, 42, 20, 440, 525, 2, 525, 6, 0};
constexpr LONG kNtscOverscan[21] = {2730, 200, 28, 37, 108, 200, 2300, 0, 2300, 6, 12, 18, 18, 42, 2, 470, 525, 2, 525, 6, 0};
constexpr LONG kPalOverscan[21] = {3405, 250, 28, 50, 120, 320, 2725, 0, 2725, 5, 10, 15, 18, 48, 0, 564, 625, 2, 625, 4, 0};

// Target clock in Hz by standard. Divided by slot 0 of the matching set it gives the line rate:
// 53203425 / 3405 is about 15625 lines a second, so a change here has to go with a change of the
// line length.
constexpr ULONG kEncoderClock[6] = {42954540, 53203425, 42907338, 53203425, 42984675, 53203425};
// In Hz, indexed by the reference clock. The six entries match the modulo 6 that the timing code
// applies to ucReferenceClock.
constexpr ULONG kCrystal[6] = {29498928, 28636360, 14318181, 27000000, 191863600, 383727200};

}  // namespace

ULONG ulTVReferenceCrystal(ULONG index) { return kCrystal[index < 6 ? index : 0]; }

namespace {

ULONG Std(const TV_STATE* s) { return TvComputeStandard(s); }
// kTotals has six columns, so a standard above 5 falls back to column 0 and cannot index past the
// row.
ULONG TableStd(ULONG std) { return std > 5 ? 0 : std; }

const ModeRow* FindRow(const TV_STATE* s, ULONG width, ULONG height) {
  // These families get no row at width 1024, so both the mode check and the mode preparation
  // refuse it before any totals are looked up.
  if (TvVipFamily(s->ulFamily) && width == 1024) return nullptr;
  for (const ModeRow& r : kModes)
    if (r.usWidth == width && r.usHeight == height) return &r;
  return nullptr;
}

// Height as programmed, its vertical position correction and whether it is doubled.
ULONG MapHeight(ULONG height, ULONG std, LONG* correction, BOOL* doubled) {
  const bool pal = std == 1 || std == 3 || std == 4;
  *doubled = FALSE;
  *correction = 0;
  switch (height) {
    case 200: *doubled = TRUE; *correction = pal ? 15 : 5; return 400;
    // Standard 4 takes the non-PAL correction of 4 here, although it counts as PAL for the other
    // heights.
    case 240: *doubled = TRUE; *correction = (std == 1 || std == 3) ? 0 : 4; return 480;
    case 300: *doubled = TRUE; return 600;
    case 350: *correction = pal ? 24 : 12; return 350;
    case 384: *correction = pal ? 22 : 10; return 384;
    case 400: *correction = pal ? 15 : 5; return 400;
    default: return height;
  }
}

// ---- program building ----

struct EventList {
  TV_EVENT a[40];
  ULONG n = 0;
  void Add(LONG pos, LONG s0, LONG s1 = -1, LONG s2 = -1) {
    if (n < 40) a[n++] = TV_EVENT{pos, {s0, s1, s2}};
  }
};

// Sorts, merges equal positions and fills unchanged fields from the next event (wrapping).
void Normalise(EventList& e, ULONG fields) {
  // The strict comparison keeps events of equal position in the order they were added. The merge
  // below depends on it, since the event added first keeps its value where two set the same field.
  for (ULONG i = 1; i < e.n; ++i)  // stable insertion sort
    for (ULONG j = i; j > 0 && e.a[j - 1].lPosition > e.a[j].lPosition; --j) std::swap(e.a[j - 1], e.a[j]);
  ULONG out = 0;
  for (ULONG i = 0; i < e.n; ++i) {
    if (out && e.a[out - 1].lPosition == e.a[i].lPosition) {
      for (ULONG f = 0; f < fields; ++f)
        if (e.a[out - 1].alState[f] < 0) e.a[out - 1].alState[f] = e.a[i].alState[f];
    } else {
      e.a[out++] = e.a[i];
    }
  }
  e.n = out;
  // Walking backwards lets a value spread over a run of unchanged fields. The second round is for
  // the wrap: with states -1, 5, -1 the last event first looks at an entry still unset, and only
  // gets the 5 in round two, after the first event has taken it.
  for (ULONG f = 0; f < fields; ++f)
    for (ULONG round = 0; round < 2; ++round)
      for (ULONG i = e.n; i-- > 0;)
        if (e.a[i].alState[f] < 0) e.a[i].alState[f] = e.a[(i + 1) % e.n].alState[f];
  // A field that no event sets is still negative here. It has to become 0, because the builders
  // mask the states and -1 would turn into all ones.
  for (ULONG i = 0; i < e.n; ++i)
    for (ULONG f = 0; f < fields; ++f)
      if (e.a[i].alState[f] < 0) e.a[i].alState[f] = 0;
}

// Splits a run into steps of at most `limit`; the last step is at least 5.
bool Emit(USHORT* out, ULONG& count, LONG run, LONG limit, ULONG code, ULONG shift) {
  while (run > 0) {
    LONG step = run > limit ? limit : run;
    // Avoids a very short tail. A run of 513 with limit 511 would leave 2, so the step becomes 507
    // and the tail 6.
    if (run > limit && run - step < 5) step -= 4;
    if (count >= TV_MAX_PROGRAM) return false;
    out[count++] = USHORT(code << shift | ULONG(step - 1));
    run -= step;
  }
  return true;
}

}  // namespace

// ---- tables ----

LONG lTVFindModeTotals(TV_STATE* s, ULONG width, ULONG height, BOOL overscan, PULONG h, PULONG v) {
  // The BIOS PAL standard is used directly as the column instead of going through the computed
  // standard.
  const ULONG std = TableStd(s->ucStandard == TV_STD_PAL_BIOS ? TV_STD_PAL_BIOS : Std(s));
  if (overscan && ((width == 512 && height == 768) || (width == 1024 && height == 480))) return 0;
  for (const TotalsRow& r : kTotals) {
    if (r.usWidth != width || r.usHeight != height) continue;
    ULONG th = r.aus[std][0], tv = r.aus[std][1];
    if (overscan)
      for (const OverscanPatch& o : kOverscan)
        if (o.usWidth == width && o.usHeight == height && o.usIndex == std) th = o.usH, tv = o.usV;
    if (!th || !tv) return 0;  // no timing for this standard
    *h = th;
    *v = tv;
    return 1;
  }
  return 0;
}

// A mode counts as present only if its row is supported and totals exist for the current standard.
// 720x576 therefore passes in column 0 but not in column 2. The test is made without overscan.
BOOL bTVFindModeRow(TV_STATE* s, ULONG width, ULONG height) {
  const ModeRow* row = FindRow(s, width, height);
  if (!row || !row->ucSupported) return FALSE;
  LONG correction = 0;
  BOOL doubled = FALSE;
  const ULONG programmed = MapHeight(height, Std(s), &correction, &doubled);
  ULONG h = 0, v = 0;
  return lTVFindModeTotals(s, width, programmed, FALSE, &h, &v) > 0;
}

BOOL bTVDotCrawlOffset(const TV_STATE* s, LONG dotCrawl, PLONG p19) {
  const ULONG std = Std(s);
  // Standard 3 keeps its own offset, and so do the overscan sets: the layer hands the stored dot crawl
  // again after every mode set, which would otherwise replace the overscan set's offset, and a mode set
  // would then program another timing than the overscan switch's commit did.
  if (s->ucStandard == 3 || s->bOverscan) return FALSE;
  // A FALSE return above leaves *p19 as it was, so the caller keeps the offset of the loaded set.
  // Past this point the value depends only on the line count: 14 or 9 for 625 lines, 6 or 0
  // otherwise.
  const bool lines625 = std == 1 || std == 4;
  *p19 = dotCrawl ? (lines625 ? 14 : 6) : (lines625 ? 9 : 0);
  return TRUE;
}

// The table's set of the standard and variant as it stands (the dot-crawl slot changes only the working
// copy of p19 afterwards), with the mode's corrections.
void vTVLoadParameters(TV_STATE* s) {
  const ULONG std = Std(s);
  const bool overscan = s->bOverscan;
  // Bit 0 is set when dot crawl is off and 2 is added from width 800 on. An 800 wide mode without
  // dot crawl is therefore variant 3.
  const ULONG variant = (s->Settings.lDotCrawl ? 0 : 1) + (s->Settings.ulWidth >= 800 ? 2 : 0);
  LONG p[21];
  const LONG* src = std == 0 ? kNtsc : std == 1 ? kPal : std == 2 ? kPalM : std == 4 ? kPalN : kPal60;
  // Every standard but 0 shares the PAL overscan set. lTVPrepareMode grants overscan only to
  // standards 0 and 1, so with its setting the others do not reach this choice.
  if (overscan) src = std == 0 ? kNtscOverscan : kPalOverscan;
  std::memcpy(p, src, sizeof p);
  if (!overscan) {
    if (std == 0) {
      if (variant == 1) p[8] = 2080, p[19] = 0;
      if (variant == 2) p[14] = 16;
      if (variant == 3) p[14] = 16, p[19] = 0;
    } else if (std == 1 && variant >= 2) {
      p[14] = 26, p[15] = 510;
    } else if (std == 2 && (variant == 1 || variant == 3)) {
      p[19] = 6;
    }
  }
  // Per-mode corrections.
  const ULONG w = s->Settings.ulWidth, h = s->Settings.ulHeight, f = s->ulFamily;
  // Takes half lines from slot 15 and gives them to slot 14. The sum must stay the same, because
  // BuildPrograms derives the vertical position of each field from it. For 800x600 on chip in
  // standard 0, 16 and 440 become 21 and 435.
  auto move = [&](LONG d) { p[14] += d, p[15] -= d; };
  if (OnChip(s) && std == 0) {
    if (w == 1024 && h == 768) move(10);
    if (w == 800 && h == 600) move(5);
  }
  if (w == 1024 && h == 480) {
    const LONG old14 = p[14];
    p[14] += std ? 99 : 89;
    // Keeps the sum of slots 14 and 15 as move does: in standard 0, 16 and 440 become 105 and 351.
    p[15] = old14 + p[15] - p[14];
  }
  if (f == 8 && std == 1 && w == 512 && h == 768) move(-10);
  if ((f == 8 || OnChip(s)) && std == 1 && w == 800 && h == 600) move(-5);
  // Both copies are rewritten, which drops earlier adjustments of the working set. Position and
  // size have to be applied again after this call.
  std::memcpy(s->alWorking, p, sizeof p);
  std::memcpy(s->alBase, p, sizeof p);
}

// ---- searches ----

BOOL bTVFindPll(const TV_PLL_REQUEST* q, TV_PLL_RESULT* r, BOOL onChip) {
  if (!q || !r || !q->ulTarget || !q->ulReference || !q->ulStep || !q->ulMinReference) return FALSE;
  const bool restrict = q->bOnChipRestriction && onChip;
  // The post divider must lift the target above the VCO minimum. For 42954540 Hz and a VCO of 100
  // to 250 MHz the range is 3 to 5.
  ULONG first = q->ulFixedPost ? q->ulFixedPost : q->ulVcoMin / q->ulTarget + 1;
  ULONG last = q->ulFixedPost ? q->ulFixedPost : q->ulVcoMax / q->ulTarget;
  if (q->ulMaxPost && last > q->ulMaxPost) last = q->ulMaxPost;
  if (restrict && !q->ulFixedPost) last = 12;
  if (first < 1) first = 1;
  // Leaves at least one post divider to try when the limits give an empty range; the feedback
  // maximum below still holds the VCO down.
  if (last < first) last = first;
  const u64 R = q->ulReference, S = q->ulStep, T = q->ulTarget;
  // Keeps the divided reference at or above its minimum: 27000000 / 400000 allows reference
  // dividers up to 67.
  const ULONG maxRef = q->ulReference / q->ulMinReference;
  bool found = false;
  i64 bestErr = 1000000;
  u64 bestVcoDistance = ~0ull;
  for (ULONG p = first; p <= last; ++p) {
    if (restrict && (p == 5 || p == 7)) continue;
    for (ULONG n = 4; n <= maxRef; ++n) {
      u64 fmin = RoundDiv(u64(n) * q->ulMinReference, S * R);
      if (fmin < 4) fmin = 4;
      u64 fmax = u64(n) * q->ulVcoMax / (S * R);
      if (restrict && fmax > 2047) fmax = 2047;
      // Works in thousands with one extra decimal digit, then rounds. For 42954540 Hz from
      // 27000000 Hz with n 9 and p 5, the quotient in tenths is 715, which gives 72 and an output
      // of 43200000 Hz.
      const u64 f = ((T / 1000) * n * p * 10 / ((S * R) / 1000) + 5) / 10;
      // The feedback divider grows with n, so no later n can fit either.
      if (restrict && f >= 2048) break;
      if (f < fmin || f > fmax) continue;
      const i64 output = i64(R * f * S / (u64(p) * n));
      const u64 vco = R * f * S / n;
      const i64 err = output - i64(T);
      // A sign of -1 accepts only clocks at or below the target, 1 only those at or above it, and
      // 0 both.
      if (err * q->lSign < 0) continue;
      const u64 distance = vco > q->ulVcoTarget ? vco - q->ulVcoTarget : q->ulVcoTarget - vco;
      const i64 size = Abs(err), bestSize = Abs(bestErr);
      // A candidate wins if its error is more than 100 Hz smaller. Within 100 Hz the errors count
      // as equal and the VCO closer to its target wins.
      if (size + 100 < bestSize || (Abs(size - bestSize) <= 100 && distance < bestVcoDistance)) {
        bestErr = err;
        bestVcoDistance = distance;
        *r = TV_PLL_RESULT{n, ULONG(f), p, LONG(err)};
        found = true;
      }
    }
  }
  if (!found) r->lError = 1000000;
  return found;
}

// Varies the CRTC totals around the requested ones and searches a PLL setting for each pair, so
// that the CRTC and TV frames last equally long. The totals it returns may differ from those asked
// for, and the caller must use them together with the dividers.
BOOL bTVFindCrtcRelation(const TV_RELATION_REQUEST* q, TV_RELATION_RESULT* r, BOOL onChip) {
  if (!q || !r || !q->Encoder.ulPostDiv || !q->Encoder.ulRefDiv) return FALSE;
  // One TV frame in encoder clocks, for example 525 * 2730 = 1433250, shifted by the dot crawl
  // step.
  const i64 frame = i64(q->ulLines) * q->ulLineLength + q->lDotCrawlStep;
  if (frame <= 0) return FALSE;
  bool found = false;
  u64 bestErr = ~0ull;
  for (ULONG vi = 0; vi <= 2 * q->ulVRange; ++vi) {
    // Offsets run 0, -1, 1, -2, 2. The requested totals come first, and as a later pair needs a
    // strictly smaller error, the pair met first wins a tie.
    const LONG dv = vi == 0 ? 0 : (vi % 2 ? -LONG((vi + 1) / 2) : LONG(vi / 2));
    for (ULONG hi = 0; hi <= 2 * q->ulHRange; ++hi) {
      const LONG dh = hi == 0 ? 0 : (hi % 2 ? -LONG((hi + 1) / 2) : LONG(hi / 2));
      const i64 V = i64(q->ulVTotal) + dv, H = i64(q->ulHTotal) + dh;
      if (V <= 0 || H <= 0) continue;
      // The CRTC clock that makes 2 x H x V CRTC pixels last one TV frame.
      const u64 target = u64(q->Encoder.ulFbDiv) * q->ulSelector * u64(H) * u64(V) * 2 * q->ulReference /
                         (u64(frame) * q->Encoder.ulPostDiv * q->Encoder.ulRefDiv);
      if (!target || target > 0xFFFFFFFFull) continue;
      // Half the VCO minimum is allowed here because a VCO in that lower half is brought back into
      // range by doubling the feedback divider at the end.
      TV_PLL_REQUEST pq{q->ulReference, ULONG(target), q->ulMinReference, q->ulVcoMin / 2, q->ulVcoMax,
                        q->ulVcoTarget, q->ulStep, 0, q->ulMaxPost, -1, FALSE};
      TV_PLL_RESULT pr{};
      if (!bTVFindPll(&pq, &pr, onChip)) continue;
      const ULONG ratio = pr.ulPostDiv * q->ulSelector;
      // On chip, a combined divider of 9 or above 12 is not accepted.
      if (onChip && (ratio == 9 || ratio > 12)) continue;
      // A combination whose frame error (the PLL's error scaled to one TV frame) is within the tolerance
      // (none) is taken at once; otherwise the one of the smallest PLL error is kept.
      const u64 pllErr = u64(Abs(pr.lError)), err = pllErr * u64(frame) / target;
      if (!found || err == 0 || pllErr < bestErr) {
        bestErr = err == 0 ? 0 : pllErr;
        found = true;
        *r = TV_RELATION_RESULT{pr.ulFbDiv, pr.ulRefDiv, pr.ulPostDiv, FALSE, ULONG(V), ULONG(H), ULONG(err)};
        if (err == 0) break;
      }
    }
    if (found && bestErr == 0) break;
  }
  if (!found) return FALSE;
  // Doubling the feedback divider doubles the VCO but must not change the CRTC clock, so users of
  // the result divide by bDoubled + 1 as well.
  if (u64(q->ulReference) / r->ulRefDiv * q->ulStep * r->ulFbDiv < q->ulVcoMin) {
    r->ulFbDiv *= 2;
    r->bDoubled = TRUE;
  }
  return TRUE;
}

// ---- timing-generator programs ----

namespace {

// Returns 0, or a negative status: -2 for bad horizontal positions, -3 for programs that do not
// fit, -4 and -5 for bad vertical positions. It appends to the counts in out, which
// vTVComputeTiming clears first.
LONG BuildPrograms(TV_STATE* s, const LONG* p, TV_TIMING_WORK* out) {
  // Horizontal events: one line, positions in encoder clocks.
  EventList h;
  const LONG p0 = p[0], p1 = p[1], p2 = p[2];
  h.Add(8, 0);
  h.Add(p1 - p2, 0);
  h.Add(p[3] + p1 - p2, 1);
  h.Add(p[4] + p[3] + p1 - p2, 5);
  h.Add(p[5] + p1 - p2, 1);
  h.Add(p[7] + p[5] + p1 - p2, 2);
  h.Add(p0 / 2 - p2 - 31, 3);
  h.Add(p0 / 2 - p2, 7);
  h.Add(p[8] + p[7] + p[5] + p1 - p2, 3);
  h.Add(p[6] + p[5] + p1 - p2, 2);
  h.Add(p0 - p2, 1);
  h.Add(p0, 4);
  // Second field, two changes in each half of the line. With slots 0 to 2 at 2730, 200 and 28 the
  // positions are 1137, 1337, 2502, 2702 and 2730.
  for (auto [pos, v] : {std::pair<LONG, LONG>{p0 / 2 - p2 - p1, 0}, {p0 / 2 - p2, 1}, {p0 - p2 - p1, 0}, {p0 - p2, 1}, {p0, 0}})
    h.Add(pos, -1, v, -1);
  for (auto [pos, v] : {std::pair<LONG, LONG>{p1 / 2 - p2, 0}, {p0 / 2 - p2, 1}, {p1 / 2 + p0 / 2 - p2, 0}, {p0 - p2, 1}, {p0, 0}})
    h.Add(pos, -1, -1, v);
  for (ULONG i = 0; i < h.n; ++i)
    if (h.a[i].lPosition < 0 || h.a[i].lPosition > p0) return -2;
  Normalise(h, 3);
  // Forces at least 4 clocks between events by pushing later ones back. A push can carry the last
  // event past the line end, hence the second range check.
  for (ULONG i = 1; i < h.n; ++i)
    if (h.a[i].lPosition < h.a[i - 1].lPosition + 4) h.a[i].lPosition = h.a[i - 1].lPosition + 4;
  if (h.a[h.n - 1].lPosition > p0) return -2;
  for (ULONG i = 0; i < h.n; ++i) {
    const TV_EVENT& e = h.a[i];
    // The last run wraps to the first event of the next line, so the runs add up to exactly one
    // line length.
    const LONG next = i + 1 < h.n ? h.a[i + 1].lPosition : h.a[0].lPosition + p0;
    const ULONG code = ULONG(e.alState[0] & 7) | ULONG(e.alState[1] & 1) << 3 | ULONG(e.alState[2] & 1) << 4;
    if (next - e.lPosition <= 0) return -2;
    if (!Emit(out->ausHorizontal, out->ulHorizontal, next - e.lPosition, 511, code, 9)) return -3;
  }
  // Vertical events: one frame in half lines.
  EventList v;
  const ULONG std = Std(s);
  const bool overscanLine = Opt(s, TVOPT_OVERSCAN_LINE) && s->bOverscan;
  const LONG mark = overscanLine ? 8 : 7;
  const LONG c = p[13] + p[14] + p[15] + ((std == 1 || std == 3 || std == 4) ? 3 : 4);
  const LONG sflag = (std == 0 || std == 2 || std == 5) ? 0 : 1;
  const LONG frame = 2 * p[16];
  v.Add(1, 0);
  v.Add(p[16] - c, mark);
  for (LONG k = 1; k <= 2; ++k) {
    const LONG P = p[16] * k - c;
    v.Add(P + p[9], 4);
    v.Add(P + p[10], 3);
    v.Add(P + p[11], 4);
    if (p[11] < p[12]) v.Add(P + p[12], 5);
    // Slot 19 takes precedence and slot 20 is the fallback. If both are 0 the extra event is left
    // out and the start event carries state 6 instead.
    const LONG r = p[19] >= 1 ? p[19] : p[20];
    if (p[19] || p[20]) v.Add(P + p[13] - ((r % 2) * (k - 1) + r / 2) * 2 - k, 6);
    LONG start = P + p[13] + (1 - (2 - k) * sflag * 2 - k) * 2;
    // Rounds down to an even half line, so the start falls on a whole line: 61 becomes 60.
    start &= ~1L;
    v.Add(start, p[19] >= 1 ? 1 : p[20] >= 1 ? 2 : 6);
    const LONG end = start + p[14] - k + 1;
    v.Add(end, mark);
    v.Add(end + p[15] + k - 1, 8);
    v.Add(2 * p[16] - 2 * k - c * (2 - k) + 2, mark);
  }
  for (ULONG i = 0; i < v.n; ++i)
    if (v.a[i].lPosition < 0 || v.a[i].lPosition >= frame) return -4;
  Normalise(v, 1);
  for (ULONG i = 0; i < v.n; ++i) {
    const LONG next = i + 1 < v.n ? v.a[i + 1].lPosition : v.a[0].lPosition + frame;
    if (next - v.a[i].lPosition <= 0) return -5;
    ULONG code = ULONG(v.a[i].alState[0]) & 0xF;
    if (code == 8 && overscanLine) code = 15;
    // Vertical entries hold the run itself (not less one), so a run of 1024 splits.
    LONG run = next - v.a[i].lPosition;
    while (run > 0) {
      LONG step = run > 1023 ? 1023 : run;
      // Same tail rule as in Emit: a run of 1024 is split into 1019 and 5.
      if (run > 1023 && run - step < 5) step -= 4;
      if (out->ulVertical >= TV_MAX_PROGRAM) return -3;
      out->ausVertical[out->ulVertical++] = USHORT(code << 10 | ULONG(step));
      run -= step;
    }
  }
  const ULONG length = s->usCoefficients ? s->usCoefficients : 512;
  // Both programs share one memory, packed two entries a word, and this finds the split. With 512
  // words, 20 vertical and 24 horizontal entries take 10 and 12 words, so the boundary is 244. The
  // vertical program then fills words 489 to 498, the horizontal one 500 to 511, and 499 stays
  // free.
  const LONG boundary = (LONG(length) - LONG(out->ulVertical + 1) / 2 - LONG(out->ulHorizontal + 1) / 2 - 2) / 2;
  if (boundary < 0) return -3;
  out->ulBoundary = ULONG(boundary);
  return 0;
}

}  // namespace

void vTVComputeTiming(TV_STATE* s, const LONG* p, TV_TIMING_WORK* out) {
  out->ulHorizontal = out->ulVertical = 0;
  out->lStatus = BuildPrograms(s, p, out);
}

// Expects programs whose lStatus was not negative, as the boundary is only set on success.
// Register 16 is changed for the time of the writes and restored last.
void vTVLoadGenerator(TV_STATE* s, const TV_TIMING_WORK* g) {
  const ULONG length = s->usCoefficients ? s->usCoefficients : 512;
  const ULONG r16 = Tv(s, 16);
  TvW(s, 16, (r16 | 0x1) & ~0x10u);
  TvW(s, 192, (Tv(s, 192) & ~0x1FFu) | (g->ulBoundary & 0x1FF));
  ULONG index = length - 1;
  for (ULONG i = 0; i < g->ulHorizontal; i += 2) {
    const ULONG second = i + 1 < g->ulHorizontal ? g->ausHorizontal[i + 1] : 0;
    // The horizontal program grows down from the top word with its first entry in the upper 14
    // bits. The vertical one grows up with its first entry in the lower 14 bits, so the two loops
    // pack in opposite order.
    vTVWriteCoefficient(s, ULONG(g->ausHorizontal[i]) << 14 | (second & 0x3FFF), index--);
  }
  index = 2 * g->ulBoundary + 1;
  for (ULONG i = 0; i < g->ulVertical; i += 2) {
    const ULONG second = i + 1 < g->ulVertical ? g->ausVertical[i + 1] : 0;
    vTVWriteCoefficient(s, second << 14 | (g->ausVertical[i] & 0x3FFF), index++);
  }
  // The vertical program ends at an empty entry: an odd count ends in its last pair, an even one gets an
  // empty word after it, so that the entries of a longer program loaded earlier at the same boundary do
  // not run on into the frame. The boundary leaves that word free below the horizontal program.
  if (!(g->ulVertical & 1)) vTVWriteCoefficient(s, 0, index);
  TvW(s, 16, r16);
}

void vTVReloadPrograms(TV_STATE* s) {
  // Before the first successful computation there is nothing to load, and the call does nothing.
  if (s->bProgramsValid) vTVLoadGenerator(s, &s->Programs);
}

// ---- the computation ----

// Subcarrier phase of the first active line: where the CRTC must stand when the TV frame starts, as
// field, line and pixel of the CRTC frame, from the clocks and scaler just computed.
BOOL bTVComputePhase(TV_STATE* s, ULONG crystal) {
  const TV_SETTINGS& t = s->Settings;
  TV_COMPUTED& k = s->Computed;
  const LONG* p = s->alWorking;
  const ULONG f = s->ulFamily, std = Std(s), refIndex = s->ucReferenceClock % 6;
  const TV_PLL_RESULT& enc = k.Encoder;
  const TV_RELATION_RESULT& rel = k.Crtc;
  const ULONG sel = t.ulClockRatio + 2;
  const ULONG w = t.ulWidth, h = t.ulHeight;
  const u64 encClock = u64(crystal) * enc.ulFbDiv / (u64(enc.ulPostDiv) * enc.ulRefDiv);
  // Divides by each stage between VCO and pixel clock, including the doubling of the feedback
  // divider.
  const u64 crtcClock = u64(crystal) * rel.ulFbDiv / (u64(sel) * (rel.bDoubled + 1) * rel.ulPostDiv * rel.ulRefDiv);
  if (!encClock || !crtcClock) return FALSE;
  const i64 e = i64(p[0] - p[8]) * i64(crtcClock) / i64(encClock);
  // Encoder clocks from the frame start to the first active point. With slots 15 and 16 at 440 and
  // 525 this is 40 lines, so 40 * 2730 + 482 = 109682.
  const i64 firstActive = i64((p[16] - p[15]) / 2 - 2) * p[0] + p[7] + p[5] + p[1] - p[2];
  const i64 hh = (firstActive + 3) * i64(crtcClock) / i64(encClock);
  const i64 H = t.ulCrtcHTotal, V = t.ulCrtcVTotal;
  ULONG fraction14 = 0;
  const i64 last =
      i64(ulTVWalkVerticalScaler(h - 1 + 18, V - 2, k.ulFlickerValue, k.ulVScale, ULONG(p[16]), &fraction14));
  // The scaler's leftover fraction of a line in hundredths of a pixel; the next statement rounds
  // it to whole pixels.
  const i64 u = i64(fraction14) * H * 100 / 16384;
  i64 D = 9 + w / 2 + (e + 1) / 2 + (u + 50) / 100 + ((i64(k.ulFieldStep) + 1) * V + last) * H - (H + 1) / 2 - hh;
  const i64 frameClocks = V * H;
  // Adds whole field sequences until D is positive. That changes neither the line and pixel nor
  // the field, which is taken modulo the same sequence.
  if (D < 0) D += ((-D) / frameClocks + 1) * frameClocks * (i64(k.ulFieldStep) + 1);
  k.ulPhaseField = ULONG((D / frameClocks) % (i64(k.ulFieldStep) + 1)) & 0xF;
  D %= frameClocks;
  k.ulPhaseLine = ULONG(D / H) & 0x7FF;
  k.ulPhasePixel = ULONG(D % H) & 0x3FF;
  if (TvIn(f, 25, 27) && std == 4 && refIndex == 2 && w == 1024 && h == 768) k.ulPhasePixel = 798;
  return TRUE;
}

// Returns 1 or -1. The steps build on each other: programs, encoder clock, CRTC relation, scalers
// and filter, then phase. The totals in s->Settings are replaced on the way, while s->Programs
// changes only when every step has passed.
LONG vTVComputeTimingB(TV_STATE* s) {
  TV_SETTINGS& t = s->Settings;
  TV_COMPUTED& k = s->Computed;
  const LONG* p = s->alWorking;
  const ULONG f = s->ulFamily, std = Std(s), refIndex = s->ucReferenceClock % 6;
  const bool chip = OnChip(s);
  TV_TIMING_WORK programs{};
  vTVComputeTiming(s, p, &programs);
  if (programs.lStatus < 0) {
    ulERecLog(TVERR_TIMING);
    return -1;
  }
  if (!t.ulCrtcHTotal || !t.ulCrtcVTotal || (t.ulWidth % 8) || !p[16] || !p[0]) return -1;
  const ULONG crystal = kCrystal[refIndex];
  TV_PLL_REQUEST pq{crystal, kEncoderClock[std], 400000, 100000000, 250000000, 210000000, 1, 0, 16, 1, FALSE};
  // A lower minimum widens the reference divider range from 67 to 81 for this crystal.
  if (std == 1 && refIndex == 3) pq.ulMinReference = 330000;
  if (TvIn(f, 22, 27) && refIndex == 5) {
    pq.ulMinReference = 230000, pq.ulVcoMin = 125000000, pq.ulVcoMax = 350000000, pq.ulVcoTarget = 300000000;
    if (std == 4) pq.ulTarget = kEncoderClock[0];
  }
  if ((FamilyIs(f, {45, 46, 49, 51, 54, 55}) && std == 0) || (TvIn(f, 25, 27) && std == 4 && refIndex == 2))
    pq.ulMinReference = 200000, pq.ulVcoMin = 200000000, pq.ulVcoMax = 400000000;
  pq.lSign = 0;  // the encoder's own clock takes the nearest combination either side
  TV_PLL_RESULT enc{};
  if (!bTVFindPll(&pq, &enc, chip)) return -1;
  // Fixed dividers replace the search result: 14318181 * 353 / (19 * 5) is 53203346 Hz, close to
  // the 53203425 Hz target. The relation search below works from these values, so the replacement
  // must come first.
  if (TvIn(f, 25, 27) && std == 1 && refIndex == 2) enc = TV_PLL_RESULT{19, 353, 5, 0};
  if (chip && f != 49 && f != 51 && std == 1 && refIndex == 3) enc = TV_PLL_RESULT{113, 668, 3, 0};
  k.Encoder = enc;

  TV_RELATION_REQUEST rq{};
  rq.ulVTotal = t.ulCrtcVTotal, rq.ulHTotal = t.ulCrtcHTotal, rq.ulVRange = 2, rq.ulHRange = 40;
  rq.ulReference = crystal, rq.ulStep = 1, rq.Encoder = enc;
  rq.ulLineLength = ULONG(p[0]), rq.ulLines = ULONG(p[16]), rq.ulSelector = t.ulClockRatio + 2;
  // The frame is taken 6 encoder clocks shorter when slot 19 is set, which shifts the CRTC clock
  // the search aims at.
  rq.lDotCrawlStep = p[19] ? -6 : 0;
  rq.ulMinReference = 200000, rq.ulVcoMin = chip ? 100000000 : 125000000, rq.ulVcoMax = 250000000;
  rq.ulVcoTarget = chip ? 175000000 : 210000000, rq.ulMaxPost = 4;
  const ULONG w = t.ulWidth, h = t.ulHeight;
  // The limits are set in layers and a later block overrides an earlier one. Family 49 at 800x600
  // gets a VCO maximum of 400 MHz here, then 500 MHz from the block for its family, so the order
  // of the blocks matters.
  if ((FamilyIs(f, {42, 43, 47, 48, 49, 51}) && w == 800 && h == 600) ||
      (FamilyIs(f, {47, 48, 49, 51}) && ((w == 848 && h == 480) || (w == 640 && h == 480) || (w == 720 && h == 576))))
    rq.ulMinReference = 400000, rq.ulVcoMax = 400000000;
  if (f == 42) {
    rq.ulMinReference = 1000000, rq.ulVcoMin = 200000000, rq.ulVcoMax = 400000000, rq.ulVcoTarget = 300000000;
    if (w == 320) rq.ulVcoMin = 150000000, rq.ulVcoMax = 325000000, rq.ulVcoTarget = 250000000;
  }
  if (FamilyIs(f, {45, 46, 49, 51, 54, 55})) {
    rq.ulMinReference = 1000000, rq.ulVcoMin = 200000000, rq.ulVcoMax = 500000000, rq.ulVcoTarget = 350000000;
    if (w == 320) {
      const bool pal = std == 1 || std == 4;
      rq.ulMinReference = pal ? 500000 : 600000, rq.ulVcoMin = pal ? 125000000 : 150000000;
      rq.ulVcoMax = pal ? 300000000 : 375000000, rq.ulVcoTarget = 250000000;
    }
  }
  if (TvIn(f, 22, 27) && refIndex == 5)
    rq.ulMinReference = 400000, rq.ulVcoMin = 125000000, rq.ulVcoMax = 350000000, rq.ulVcoTarget = 300000000;
  TV_RELATION_RESULT rel{};
  if (!bTVFindCrtcRelation(&rq, &rel, chip)) return -1;
  // Dividers and totals are replaced together, because a CRTC clock matches the TV frame only for
  // the totals it was worked out for.
  if (chip && f != 49 && f != 51 && std == 1 && refIndex == 3 && w == 1024) {
    rel.ulPostDiv = 1, rel.bDoubled = FALSE;
    if (!s->bOverscan)
      rel.ulRefDiv = 133, rel.ulFbDiv = 916, rel.ulHTotal = 1290, rel.ulVTotal = 961;
    else
      rel.ulRefDiv = 49, rel.ulFbDiv = 302, rel.ulHTotal = 1296, rel.ulVTotal = 856;
  }
  if (TvIn(f, 25, 27) && std == 4 && refIndex == 2) {
    rel.ulPostDiv = 4, rel.bDoubled = FALSE;
    struct {
      ULONG w, h, r, fb, ht, vt;
    } fixed[] = {{1024, 768, 10, 177, 1305, 971}, {800, 600, 31, 915, 981, 718}, {640, 480, 31, 595, 775, 591},
                 {720, 576, 17, 498, 955, 732}};
    for (const auto& x : fixed)
      if (x.w == w && x.h == h) rel.ulRefDiv = x.r, rel.ulFbDiv = x.fb, rel.ulHTotal = x.ht, rel.ulVTotal = x.vt;
  }
  k.Crtc = rel;
  // The totals actually found go back into the settings, so the scaler values below and the timing
  // given to the layer agree with the clock.
  t.ulCrtcHTotal = rel.ulHTotal;
  t.ulCrtcVTotal = rel.ulVTotal;
  t.ulCrtcPostDivider = rel.ulPostDiv;
  t.ulCrtcFeedbackDouble = rel.bDoubled;

  k.ulHChars = t.ulCrtcHTotal / 8 - 1;
  k.ulHRemainder = t.ulCrtcHTotal % 8;
  // Controller lines per TV field line, times 10000. 600 lines against 525 give 22857. The scale
  // on the next line is the same ratio with 14 fraction bits, here 37448.
  k.ulVRatio = ULONG(u64(t.ulCrtcVTotal) * 20000 / ULONG(p[16]));
  k.ulVScale = (k.ulVRatio * 16384 / 10000) & 0xFFFF;
  k.ulLumaGain = ULONG(t.lPicture3) * 1023 / 100 > 1023 ? 1023 : ULONG(t.lPicture3) * 1023 / 100;
  k.ulChromaGain = ULONG(t.lSaturation) * 511 / 100;
  ULONG lower = 156, upper = k.ulVRatio < 10000 ? k.ulVRatio : 10000;
  k.ulFlickerMode = 0, k.ulFlickerValue = 16;
  // A mode of one controller line per TV line filters with 31 (mode 1), or 63 (mode 2) at the strongest
  // luma flicker setting.
  if (ULONG(p[18]) == t.ulCrtcVTotal) {
    if (t.lLumaFlicker >= 100)
      k.ulFlickerMode = 2, k.ulFlickerValue = 63, lower = 0, upper = 10000;
    else
      k.ulFlickerMode = 1, k.ulFlickerValue = 31, lower = 5000, upper = 20000;
  }
  const ULONG span = upper > lower ? (upper - lower) * 127 : 127;
  // With the default bounds of 156 and 10000 this is 5110000 / 1250188 = 4, which the next line
  // shifts to 128 unless the chroma gain is lower.
  const ULONG limiter = 5110000 / span;
  k.ulLimiter = ((k.ulChromaGain < limiter ? k.ulChromaGain : limiter) << 5) & 0xFF;
  // Vertical filter taps.
  LONG taps = LONG(RoundDiv(k.ulVRatio, 10000));
  if (taps < 3) taps = 3;
  // The flicker setting moves the tap count from its base towards this maximum. A ratio of 22857
  // gives base 3 and maximum 4, so a setting of 49 keeps 3 taps and 50 gives 4.
  const LONG most = LONG(2 * k.ulVRatio / 10000) < 6 ? LONG(2 * k.ulVRatio / 10000) : 6;
  const LONG flicker = t.lLumaFlicker < 0 ? 0 : t.lLumaFlicker > 100 ? 100 : t.lLumaFlicker;
  const LONG delta = (most - taps) * flicker;
  taps += delta >= 0 ? (delta + 50) / 100 : -((-delta + 50) / 100);
  // Keeps the count within 2 to 6, since 6 - taps indexes the five-entry tables below.
  if (taps < 2) taps = 2;
  if (taps > 6) taps = 6;
  // The tap count's weight gives the increment; of its two switches the one-bit first is TV 115's switch
  // bit (bit 17), the second the filter's start (bits 24 and up) and its phase.
  static constexpr ULONG kWeight[5] = {1, 2, 2, 4, 8};  // F = 6, 5, 4, 3, 2
  static constexpr ULONG kSwitch[5] = {1, 1, 0, 1, 0};
  static constexpr ULONG kSecondSwitch[5] = {2, 2, 0, 4, 0};
  const ULONG row = ULONG(6 - taps);
  k.ulTaps = ULONG(taps);
  // For 4 taps the weight is 2, so a ratio of 22857 gives an increment of 4681.
  k.ulFilterIncrement = ULONG((u64(kWeight[row]) * k.ulVRatio * 8192 + 5001) / 80000) & 0xFFFF;
  k.ulFilterSwitch = kSwitch[row];
  k.ulFilterStart = kSecondSwitch[row];
  k.ulFilterPhase = kSecondSwitch[row];
  k.ulFlickerOffset = k.ulFlickerValue & 0x7F;
  if (p[7] + p[8] <= 0) return -1;
  k.ulHScale = ulTVHorizontalScale(s);
  const ULONG sel = t.ulClockRatio + 2;
  // Rejects a total CRTC divider above 12 for every family; the test inside the relation search
  // covers only the on-chip ones and does not count the doubling.
  if ((rel.bDoubled + 1) * sel * rel.ulPostDiv > 12) return -1;
  const u64 ref10k = crystal / 10000;
  const u64 encRate = ref10k * enc.ulFbDiv / (u64(enc.ulPostDiv) * enc.ulRefDiv);
  const u64 crtcRate = ref10k * rel.ulFbDiv / rel.ulRefDiv / (u64(sel) * (rel.bDoubled + 1) * rel.ulPostDiv) * 2;
  // The tests run from general to special and the last match wins, so the forced 4 for 1024 wide
  // modes has to stay at the end.
  k.ulRelationMode = 2;
  if (encRate >= crtcRate) k.ulRelationMode = 3;
  if (crtcRate >= 3 * encRate) k.ulRelationMode = 4;
  if (chip && (std == 4 || std == 5) && w == 1024) k.ulRelationMode = 4;
  // Field step.
  ULONG step = ULONG(p[17]) * 2 - 1;
  if (std == 1 || std == 3 || std == 4) step = ULONG(p[17]) * 4 - 1;
  if (std == 2) step |= 3;
  k.ulFieldStep = step & 0xF;
  ULONG vstep = ULONG(RoundDiv(u64(h) * 256, 2 * u64(t.ulCrtcVTotal)));
  if (chip && Opt(s, TVOPT_NINE_PLUS_ONE)) vstep = vstep * 1755 / 1000;
  k.ulVStep = vstep;
  // Subcarrier phase of the first active line.
  if (!bTVComputePhase(s, crystal)) return -1;
  s->Programs = programs;
  s->bProgramsValid = TRUE;
  return 1;
}

// The horizontal scale: the active fraction of the line the picture's width fills, over the encoder
// clocks of the active line.
ULONG ulTVHorizontalScale(const TV_STATE* s) {
  const TV_SETTINGS& t = s->Settings;
  const ULONG fraction = t.ulActiveFraction ? t.ulActiveFraction : 880000;
  const LONG active = s->alWorking[7] + s->alWorking[8];
  if (active <= 0) return 0;
  return ULONG(u64(100000000 / fraction) * t.ulWidth * 4096 / ULONG(active) / 100) & 0xFFFF;
}

// Returns the line reached, never beyond end, and the 14-bit remainder in *fraction. With scale
// 37448 and a start value of 16 the line advances by 2, 2, 2, then 3. A scale of 0 takes no step.
ULONG ulTVWalkVerticalScaler(ULONG first, ULONG end, ULONG filterValue, ULONG scale, ULONG tvLines, PULONG fraction) {
  ULONG line = first < end ? first : end, acc = filterValue & 0x3FFF;
  // One step a TV line, never more than a frame's lines: the scaler's carry advances the controller's line.
  for (ULONG n = 0; scale && n < tvLines; ++n) {
    const ULONG next = line + ((acc + scale) >> 14);
    // Stops before the step that would pass the end, so line and remainder both belong to the last
    // accepted step.
    if (next > end) break;
    line = next;
    acc = (acc + scale) & 0x3FFF;
  }
  *fraction = acc;
  return line;
}

void vTVComputeCrtcTiming(TV_STATE* s, GXO_TIMING_ADJUST* out) {
  std::memset(out, 0, sizeof *out);
  const TV_SETTINGS& t = s->Settings;
  const ULONG f = s->ulFamily;
  const bool second = s->ulController == 1 && (OnChip(s) || f == 8);
  // The second controller's registers repeat the first one's layout 64 higher, so the same offsets
  // serve both.
  const ULONG base = second ? 192 : 128, margins = second ? 205 : 141;
  const ULONG hReg = Rd(s, base), hs = Rd(s, base + 1), vReg = Rd(s, base + 2), vs = Rd(s, base + 3);
  const ULONG vMargins = Rd(s, margins + 1), hMargins = Rd(s, margins);
  ULONG htotal = t.ulCrtcHTotal / 8 - 1;
  // Here the total is given in half characters: a width of 800 becomes 199 instead of 99.
  if (f == 8 && ((hs >> 16) & 0x7F) == 0x7F) htotal = 2 * (t.ulCrtcHTotal / 8) - 1;
  out->usHTotal = USHORT(htotal);
  // Vertical sync start: the controller's sync placed at the same share of the TV's blanking.
  const i64 vStart = vs & 0xFFF, vWidth = (vs >> 16) & 0x1F, vEnd = (vReg >> 16) & 0xFFF, vTot = vReg & 0xFFF;
  const i64 m1 = vMargins & 0x3FF, m2 = (vMargins >> 16) & 0x3FF;
  const i64 v = vStart - vEnd - m1, wv = vTot - m2 - vStart - vWidth;
  const i64 B = i64(t.ulCrtcVTotal) - vEnd - m2 - m1 - vWidth - 1;
  i64 sync = vStart;  // the recorded sync start when the division has no denominator
  // Adding the divisor to twice the product before dividing by twice the divisor rounds to the
  // nearest line.
  if (wv + B > 0) sync = vEnd + m1 + (2 * B * v + (wv + B)) / (2 * (wv + B));
  if (TvVipFamily(f) && t.ulWidth > 512) sync += 16;
  out->usVSyncStart = USHORT(sync < 0 ? 0 : sync);
  // Only these families get a horizontal sync start; for the others it stays 0 from the memset.
  if (TvVipFamily(f)) {
    const i64 hStart = ((hs >> 3) & 0x3FF) * 8 + (hs & 7), hEnd = (((hReg >> 16) & 0x1FF) + 1) * 8;
    const i64 hTot = ((hReg & 0x3FF) + 1) * 8, hm1 = hMargins & 0x7F, hm2 = (hMargins >> 16) & 0x7F;
    const i64 den = hTot - hEnd - hm1 - hm2;
    i64 start = s->ulSyncStart;
    // Scales the sync offset to the new blanking with 10 fraction bits and rounds. Without a
    // usable denominator the start recorded by lTVPrepareMode stands, which these families keep in
    // pixels.
    if (den > 0) start = hEnd + ((hStart - hEnd) * 1024 * (i64(t.ulCrtcHTotal) - hEnd) / den + 512) / 1024;
    if (t.ulWidth > 512) start -= 16;
    if (s->ulController == 0 && start < hEnd) start = hEnd;
    if (((Rd(s, 20) >> 8) & 0xF) == 2 && !s->bOverscan) start = 352;
    out->usHSyncStart = USHORT(start < 0 ? 0 : start);
  }
  out->usVTotal = USHORT(t.ulCrtcVTotal - 1);
  // Must come after the calculations above, as it overrides both sync starts for this one size.
  if (t.ulWidth == 400 && t.ulHeight == 600) out->usHSyncStart = out->usVSyncStart = 0;
  const TV_RELATION_RESULT& c = s->Computed.Crtc;
  // For these families the post divider is folded into the reference divider; the others get the
  // plain reference divider.
  out->usRefDiv = USHORT(TvVipFamily(f) ? c.ulRefDiv * c.ulPostDiv : c.ulRefDiv);
  out->usFbDiv = USHORT(c.ulFbDiv);
  ULONG mode = t.ulClockRatio == 1 ? 3 : 2;
  if (OnChip(s)) mode *= c.ulPostDiv;
  if (TvIn(f, 25, 27) && Std(s) == 4 && s->ucReferenceClock == 2 && t.ulWidth == 1024 && t.ulHeight == 768) mode = 4;
  out->ucPostDiv = UCHAR(mode);
}

// Returns 1, or -1 with the stored mode unchanged: rows and totals are looked up into locals first
// and the state is written only once both exist.
LONG lTVPrepareMode(TV_STATE* s, ULONG width, ULONG height) {
  TV_SETTINGS& t = s->Settings;
  const ULONG f = s->ulFamily, std = Std(s);
  LONG correction = 0;
  BOOL doubled = FALSE;
  const ULONG programmed = MapHeight(height, s->ucStandard, &correction, &doubled);
  const ModeRow* row = FindRow(s, width, height);
  if (!row || !row->ucSupported) return -1;
  // A mode (or standard) without overscan runs without it; the setting stays for the modes that have it.
  const bool overscanAllowed = std == 0 ? row->ucOverscanNtsc : std == 1 ? row->ucOverscanPal : false;
  const BOOL overscan = t.ulOverscan && overscanAllowed ? TRUE : FALSE;
  ULONG h = 0, v = 0;
  if (lTVFindModeTotals(s, width, programmed, overscan, &h, &v) <= 0) {
    ulERecLog(TVERR_PROGRAMMING);
    return -1;
  }
  s->bOverscan = overscan;
  s->ulOverscanPrepared = t.ulOverscan;
  t.ulWidth = width;
  // From here the height is the programmed one, so 400x300 matches the later tests for a height of
  // 600. The height asked for is kept in ulRequestedHeight.
  t.ulHeight = programmed;
  s->ulProgrammedHeight = programmed;
  s->lVerticalCorrection = correction;
  s->bDoubled = doubled;
  t.ulCrtcHTotal = h;
  t.ulCrtcVTotal = v;
  // Saved before the family corrections below, which change the current totals, the base totals or
  // both.
  s->ulBaseHTotal = h, s->ulBaseVTotal = v;
  s->ulRequestedHeight = height;
  if (TvVipFamily(f) && doubled) {
    // Doubled modes lose some lines here: 320x240 in standard 0 goes from 600 to 590, while its
    // base total stays 600.
    if (std == 0) t.ulCrtcVTotal -= height == 200 ? 11 : height == 240 ? 10 : 8;
    if (std == 1 && height == 240) {
      t.ulCrtcVTotal -= 11;
      if (f == 5) s->ulBaseVTotal += 35;
    }
  }
  if ((TvIn(f, 44, 49) || TvIn(f, 51, 59)) && std == 1 && programmed == 480) s->ulBaseVTotal -= 30;
  s->ulHTotal = t.ulCrtcHTotal, s->ulVTotal = t.ulCrtcVTotal;
  // The divider used elsewhere is this value plus 2, so on-chip families divide by 3 and the
  // others by 2 from width 800 on.
  t.ulClockRatio = OnChip(s) ? 1 : (width >= 800 ? 0 : 1);
  vTVLoadParameters(s);
  // The stored adjustments hold for the new mode as they do for a new standard. A vertical size of 0
  // keeps the mode's totals (its family corrections included); another size starts from the base total.
  if (!s->bOverscan) {
    bTVApplyPosition(s);
    bTVApplyHorizontalSize(s);
    if (s->alSize[0]) vTVApplyVerticalSize(s);
  }
  const bool second = s->ulController == 1 && (OnChip(s) || f == 8);
  const ULONG hs = Rd(s, second ? 193 : 129);
  const ULONG chars = ((hs >> 3) & 0x3FF) | 2, rem = hs & 7;
  // Stored in pixels for these families and in characters for the others, so a reader must know
  // the family.
  s->ulSyncStart = TvVipFamily(f) ? (chars << 3 | rem) : chars;
  return 1;
}
