// The second TV library: an external encoder on I2C, reached through the display layer's service. It
// loads fixed register images per mode, standard (NTSC, PAL) and overscan mode, hands the matching
// controller timing to the layer, and adjusts a few encoder registers.
#include <array>
#include <cstring>

#include "gdo/gdo_tv.h"

namespace {


// Fills the display object's slots with functions that share one TV_STATE. ulTVSetModeV2 stores
// the mode, controller and timing callback that later image loads look up again, so the overscan
// code depends on it having run. A change of standard and the pre-mode-change slot mark a pending
// commit, and bTVCommitAdjustV2 then reloads the image through Overscan. Detection stores a
// connection kind; kind 5 moves contrast to other registers and makes the saturation setter store
// its value only. Encoder reads and writes all pass through Transfer, one register at a time.
constexpr UCHAR KIND_SECOND_LAYOUT = 5;

// ---- the register images ----

constexpr ULONG IMAGE_ROWS = 29, IMAGE_BYTES = 112, IMAGE_REGISTERS = 109;
using Image = std::array<std::array<UCHAR, IMAGE_BYTES>, IMAGE_ROWS>;

// Rows 0 and 28 open with the encoder's known settings; the rest of every row is our encoder model's:
// the opening of its standard's row, then a row signature in registers 104-106 (row, width / 8, height / 8)
// and a fixed fill that the encoder ignores.
constexpr UCHAR kNtscOpening[16] = {0x04, 0x00, 0x2A, 0x04, 0x03, 0x08, 0x00, 0x1A, 0x99, 0x08, 0x5B, 0x14, 0x4C, 0x40, 0x00, 0x80};
// Differs from the NTSC opening in registers 4, 5, 7-10, 12 and 13. Both hold 0x2A (42) in
// register 2, which the loaders set to 0 afterwards unless the connection is kind 5.
constexpr UCHAR kPalOpening[16] = {0x04, 0x00, 0x2A, 0x04, 0x00, 0x00, 0x00, 0xC1, 0x8A, 0x39, 0x5D, 0x14, 0x4D, 0x41, 0x00, 0x80};
struct RowMode {
  USHORT usWidth, usHeight;
  bool bPal;
};
// Inverse of ImageRow, used to build the table: three overscan rows per mode, NTSC from row 0 and
// PAL from row 12. Row 19 gives (19 - 12) / 3 = 2, so PAL 800x600. The two must change together,
// or an image will carry the signature of another mode.
constexpr RowMode RowOf(ULONG row) {
  if (row < 12) {
    constexpr USHORT w[4] = {640, 720, 800, 1024}, h[4] = {480, 480, 600, 768};
    return {w[row / 3], h[row / 3], false};
  }
  if (row < 24) {
    constexpr USHORT w[4] = {640, 720, 800, 1024}, h[4] = {480, 576, 600, 768};
    return {w[(row - 12) / 3], h[(row - 12) / 3], true};
  }
  // Rows 26-28 are PAL 720x480, which has no place in the regular PAL block because width 720 is
  // paired with 576 lines there. Rows 24 and 25 belong to no mode; ImageRow does not return them.
  if (row >= 26) return {720, 480, true};
  return {0, 0, false};
}
constexpr Image BuildImages() {
  Image img{};
  for (ULONG row = 0; row < IMAGE_ROWS; ++row) {
    const RowMode m = RowOf(row);
    for (ULONG i = 0; i < 16; ++i) img[row][i] = m.bPal ? kPalOpening[i] : kNtscOpening[i];
    // Fills registers 104-106 as well, so the signature has to be written after this loop. Bytes
    // 109-111 of a row stay 0 and are not sent to the encoder.
    for (ULONG i = 16; i < IMAGE_REGISTERS; ++i) img[row][i] = UCHAR(0x40 + i % 32);
    img[row][104] = UCHAR(row);
    // Dividing by 8 makes the sizes fit a byte: 1024 becomes 128 and 768 becomes 96.
    img[row][105] = UCHAR(m.usWidth / 8);
    img[row][106] = UCHAR(m.usHeight / 8);
  }
  return img;
}
constexpr Image TV_V2_IMAGE = BuildImages();
static_assert(sizeof(TV_V2_IMAGE) == IMAGE_ROWS * IMAGE_BYTES);
static_assert(TV_V2_IMAGE[0][7] == 0x1A && TV_V2_IMAGE[28][7] == 0xC1, "the known openings");

// The image row of a standard (0 NTSC, 1 PAL), mode and overscan mode; -1 when none.
LONG ImageRow(ULONG std, ULONG w, ULONG h, ULONG overscan) {
  if (overscan > 2 || std > 1) return -1;
  // Has to precede the general search, whose PAL heights pair 720 only with 576. The rows are not
  // in overscan order here: mode 0 is row 27, mode 1 is row 28 and mode 2 is row 26.
  if (std == 1 && w == 720 && h == 480) return overscan == 0 ? 27 : overscan == 1 ? 28 : 26;
  static constexpr USHORT kW[4] = {640, 720, 800, 1024};
  const USHORT hNtsc[4] = {480, 480, 600, 768}, hPal[4] = {480, 576, 600, 768};
  // PAL 800x600 with overscan 1 matches at i = 2 and gives 12 + 6 + 1 = row 19.
  for (ULONG i = 0; i < 4; ++i)
    if (kW[i] == w && (std ? hPal[i] : hNtsc[i]) == h) return LONG(std * 12 + i * 3 + overscan);
  return -1;
}

// Controller timing per standard, overscan and mode.
struct TimingRow {
  UCHAR ucStd, ucOverscan;
  USHORT usWidth, usHeight;
  USHORT usH, usV, usRef, usFb, usPost;
};
// Has one entry for each combination that ImageRow accepts, so an image that loads also finds its
// timing. A new image row needs an entry here too, since HandTiming does nothing without one.
constexpr TimingRow kTimings[] = {
    {1, 1, 800, 600, 124, 724, 18, 145, 6},   {1, 1, 1024, 768, 149, 924, 9, 74, 4},
    {1, 1, 720, 576, 99, 674, 4, 32, 8},      {1, 1, 720, 480, 124, 574, 189, 805, 4},
    {1, 1, 640, 480, 124, 574, 189, 805, 4},  {1, 0, 800, 600, 114, 749, 6, 46, 6},
    {1, 0, 1024, 768, 149, 949, 9, 76, 4},    {1, 0, 720, 576, 94, 749, 9, 76, 8},
    {1, 0, 720, 480, 124, 599, 9, 40, 4},     {1, 0, 640, 480, 124, 599, 9, 40, 4},
    {1, 2, 640, 480, 124, 499, 9, 50, 6},     {1, 2, 720, 480, 149, 499, 9, 40, 4},
    {1, 2, 720, 576, 107, 624, 4, 32, 8},     {1, 2, 800, 600, 124, 649, 63, 455, 6},
    {1, 2, 1024, 768, 149, 824, 5, 55, 6},    {0, 1, 800, 600, 146, 724, 45, 511, 6},
    {0, 1, 1024, 768, 146, 924, 96, 1391, 6}, {0, 1, 720, 480, 104, 574, 143, 1840, 12},
    {0, 1, 640, 480, 104, 574, 143, 1840, 12}, {0, 0, 800, 600, 132, 749, 23, 326, 8},
    {0, 0, 1024, 768, 144, 944, 133, 1942, 6}, {0, 0, 720, 480, 104, 599, 77, 1034, 12},
    {0, 0, 640, 480, 97, 599, 127, 1061, 8},  {0, 2, 640, 480, 99, 524, 233, 1738, 8},
    {0, 2, 720, 480, 99, 524, 233, 1738, 8},  {0, 2, 800, 600, 124, 650, 89, 1029, 8},
    {0, 2, 1024, 768, 139, 824, 39, 320, 4},
};

// The controller's sync words {a, b} per mode: NTSC, PAL, and PAL with the overscan-2 images (their own
// vertical word; 640x480 its own horizontal word too).
struct SyncRow {
  USHORT usWidth, usHeight;
  ULONG aulNtsc[2], aulPal[2], aulPalOverscan2[2];
};
constexpr SyncRow kSync[] = {
    {640, 480, {0x000C0298, 0x000201F4}, {0x000C0290, 0x00020216}, {0x000C0334, 0x000201EA}},
    {720, 480, {0x000502E4, 0x000201F4}, {0, 0}, {0, 0}},
    {720, 576, {0, 0}, {0x000402D0, 0x00020296}, {0x000402D0, 0x00020257}},
    {800, 600, {0x000C0338, 0x00040270}, {0x000A0338, 0x000402A2}, {0x000A0338, 0x00040270}},
    {1024, 768, {0x000A0400, 0x00010301}, {0x008C0400, 0x0081035A}, {0x008C0400, 0x0081031B}},
};

// The first index of auc is the size step 0-3; its three bytes go to registers 8, 86 and 95 in
// that order. 720x480 has no row, so a size change there is stored without a register write.
struct SizeRow {
  USHORT usWidth, usHeight;
  UCHAR auc[4][3];
};
constexpr SizeRow kSizes[] = {
    {640, 480, {{167, 47, 142}, {157, 59, 109}, {149, 84, 75}, {138, 92, 42}}},
    {720, 576, {{165, 41, 48}, {163, 50, 32}, {159, 53, 16}, {153, 67, 0}}},
    {800, 600, {{190, 143, 243}, {180, 150, 199}, {169, 170, 178}, {166, 178, 157}}},
    {1024, 768, {{29, 196, 60}, {16, 219, 34}, {4, 247, 8}, {0, 252, 6}}},
};

struct ModeListRow {
  USHORT usWidth, usHeight;
  UCHAR ucSupported;
};
// A listed mode with 0, such as 848x480, is refused just like one that is not listed.
constexpr ModeListRow kModeList[] = {{640, 480, 1}, {720, 480, 1}, {720, 576, 1}, {800, 600, 1}, {848, 480, 0}, {1024, 768, 1}};

// Values above 1 can occur, as ucStandard holds a standard index of up to 7. For those ImageRow
// gives -1 and FindTiming gives null, so no image or timing is applied.
ULONG StdV2(const TV_STATE* s) { return s->ucStandard; }

// ---- encoder access ----

ULONG Transfer(TV_STATE* s, ULONG reg, ULONG value, bool write) {
  // Without a service a read yields 0 and a write is dropped; callers cannot tell either from a
  // normal result.
  if (!s->pfnDalService) return 0;
  DAL_SERVICE_REQUEST q{};
  q.ulSize = DAL_SERVICE_REQUEST_SIZE;
  q.ulValue = 4;
  q.ulType = DAL_SERVICE_I2C;
  q.ulSubType = DAL_SERVICE_I2C_TRANSACTION;
  q.ulFlags = 296;
  q.ulLine = 256;
  q.ulAddress = s->Rom.ucI2cAddress;
  q.ulFirstByte = reg & 0xFF;
  q.ulSpeed = 30;
  q.ulWriteCount = write ? 1 : 0;
  q.ulReadCount = write ? 0 : 1;
  // Reads pass value 0, so a service call that leaves the buffer alone reads back as 0.
  q.aucData[0] = UCHAR(value);
  s->pfnDalService(s->pvDalInstance, &q);
  return q.aucData[0];
}

}  // namespace

ULONG ulTVV2ReadRegister(TV_STATE* s, ULONG reg) { return Transfer(s, reg, 0, false); }
void vTVV2WriteRegister(TV_STATE* s, ULONG reg, ULONG value) { Transfer(s, reg, value, true); }

void vTVV2RouteOutput(TV_STATE* s) {
  // Clears bits 1, 10, 11 and 27-29 and keeps the others, then sets bit 25. Bit 10 is set again
  // for controller 1 only, so ulController must be stored before this runs.
  Wr(s, 162, (Rd(s, 162) & 0xC7FFF3FD) | 0x02000000 | (s->ulController == 1 ? 0x400u : 0));
}

// Picks the sync pair for the stored mode and standard and writes it to the selected controller.
// The writes are unconditional: a and b stay 0 when no row or standard matches.
void vTVV2SyncRegisters(TV_STATE* s, BOOL overscan2) {
  ULONG a = 0, b = 0;
  for (const SyncRow& r : kSync) {
    if (r.usWidth != s->Settings.ulWidth || r.usHeight != s->Settings.ulHeight) continue;
    if (StdV2(s) == 0) a = r.aulNtsc[0], b = r.aulNtsc[1];
    if (StdV2(s) == 1) {
      const ULONG* pair = overscan2 ? r.aulPalOverscan2 : r.aulPal;
      a = pair[0], b = pair[1];
    }
  }
  const bool second = s->ulController == 1;
  Wr(s, second ? 193 : 129, a);
  Wr(s, second ? 195 : 131, b);
  // The second copy goes out with bit 23 cleared. It matters for PAL 1024x768, where 0x008C0400
  // becomes 0x000C0400 and 0x0081035A becomes 0x0001035A; the other rows do not have that bit set.
  Wr(s, second ? 241 : 177, a & 0xFF7FFFFF);
  Wr(s, second ? 242 : 178, b & 0xFF7FFFFF);
}

namespace {

const TimingRow* FindTiming(const TV_STATE* s, ULONG overscan) {
  for (const TimingRow& r : kTimings)
    if (r.ucStd == StdV2(s) && r.ucOverscan == overscan && r.usWidth == s->Settings.ulWidth &&
        r.usHeight == s->Settings.ulHeight)
      return &r;
  return nullptr;
}

// Passes the timing on through the callback stored by ulTVSetModeV2. Before the first mode set, or
// with a null callback or context, nothing is handed over.
void HandTiming(TV_STATE* s, ULONG overscan) {
  const TimingRow* r = FindTiming(s, overscan);
  if (!r || !s->pfnCallback || !s->pvCallbackContext) return;
  GXO_TIMING_ADJUST a;
  // Fields of the structure that are not assigned below reach the callback as 0.
  std::memset(&a, 0, sizeof a);
  a.usHTotal = r->usH;
  a.usVTotal = r->usV;
  a.usRefDiv = r->usRef;
  a.usFbDiv = r->usFb;
  a.ucPostDiv = UCHAR(r->usPost);
  s->pfnCallback(s->pvCallbackContext, s->ulController, &a);
}

// Sends registers 0-108 as separate transactions and returns false, with nothing written, when the
// mode has no image. It overwrites adjusted registers such as 3 and 12, so a caller that wants to
// keep them must save them first.
bool WriteImage(TV_STATE* s, ULONG overscan) {
  const LONG row = ImageRow(StdV2(s), s->Settings.ulWidth, s->Settings.ulHeight, overscan);
  if (row < 0) return false;
  for (ULONG i = 0; i < IMAGE_REGISTERS; ++i) vTVV2WriteRegister(s, i, TV_V2_IMAGE[ULONG(row)][i]);
  return true;
}

bool SecondLayout(const TV_STATE* s) { return s->ucConnection == KIND_SECOND_LAYOUT; }

// Reloads the image for another overscan mode while keeping the contrast and luma flicker
// registers. These are read before WriteImage and written back after it; the contrast set is
// 101-103 for kind 5 and register 12 otherwise.
void Overscan(TV_STATE* s, ULONG mode) {
  // The signed cast sends values with the top bit set to 0: 0xFFFFFFFF becomes -1 and is clamped
  // to 0.
  mode = ULONG(Clamp(LONG(mode), 0, 2));
  const bool k5 = SecondLayout(s);
  ULONG c101 = 0, c102 = 0, c103 = 0, c12 = 0;
  if (k5)
    c101 = ulTVV2ReadRegister(s, 101), c103 = ulTVV2ReadRegister(s, 103), c102 = ulTVV2ReadRegister(s, 102);
  else
    c12 = ulTVV2ReadRegister(s, 12);
  const ULONG r3 = ulTVV2ReadRegister(s, 3);
  if (WriteImage(s, mode)) {
    if (mode == 2) {
      // Mode 2 uses the overscan-2 sync words and writes them before the timing is handed over;
      // modes 0 and 1 hand over the timing first.
      vTVV2SyncRegisters(s, TRUE);
      HandTiming(s, mode);
    } else {
      HandTiming(s, mode);
      if (StdV2(s) == 0 && mode == 1 && !k5) vTVV2WriteRegister(s, 2, 0);
      vTVV2SyncRegisters(s, FALSE);
    }
  }
  // The image has just put 42 in register 2; kinds other than 5 need it back at 0, the value
  // detection also leaves for them.
  if (!k5) vTVV2WriteRegister(s, 2, 0);
  if (k5) {
    vTVV2WriteRegister(s, 101, c101);
    vTVV2WriteRegister(s, 103, c103);
    vTVV2WriteRegister(s, 102, c102);
  } else {
    vTVV2WriteRegister(s, 12, c12);
  }
  vTVV2WriteRegister(s, 3, r3);
  // Stored even when no image matched. A nonzero value makes vTVSetSizeV2 return early, and
  // bTVCommitAdjustV2 passes the value back in.
  s->Settings.ulOverscan = mode;
}

// The first load of a mode: the overscan-1 image and its timing, then the sync registers.
void vTVV2LoadMode(TV_STATE* s) {
  // Unlike Overscan, this restores no adjusted registers and ignores Settings.ulOverscan. The
  // user's overscan mode comes back with the next pending commit.
  if (WriteImage(s, 1)) HandTiming(s, 1);
  if (!SecondLayout(s)) vTVV2WriteRegister(s, 2, 0);
  vTVV2SyncRegisters(s, FALSE);
}

// ---- slots ----

void vTVBlankV2(PVOID, ULONG, ULONG) {}
void vTVReleaseV2(PVOID) { ulERecUnregisterModule(TV_EREC_MODULE); }

void vTVGetSaturationRangeV2(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  ULONG v = 0;
  // A stored value replaces the 5 but is not limited to 0-9 here; the setter clamps what it
  // receives.
  Range(r, Read4(TvState(st), "TVColourSaturation", &v) ? LONG(v) : 5, 0, 9);
}
void vTVGetContrastRangeV2(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  Range(r, 8, 2, 11);
  vTVContrastDefault(TvState(st), r);
}
// r must point to two entries. Only the second matches something the driver applies, since
// vTVSetSizeV2 ignores its first value.
void vTVGetSizeRangeV2(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (!r) return;
  Range(&r[0], 1, 0, 3);
  Range(&r[1], 1, 0, 3);
}
void vTVGetDotCrawlRangeV2(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  ULONG v = 0;
  Range(r, Read4(TvState(st), "TVDotCrawl", &v) ? LONG(v) : 1, 0, 1);
}
void vTVGetLumaFlickerRangeV2(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  ULONG v = 0;
  Range(r, Read4(TvState(st), "TVLumaFlicker", &v) ? LONG(v) : 0, 0, 2);
}
void vTVGetOverscanRangeV2(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Range(r, 1, 0, 2); }
void vTVGetOutputFormatRangeV2(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  Range(r, LONG(ulTVReportFormatCode(TvState(st)->ulOutputFormat)), 1, 3);
}

void vTVSetSaturationV2(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 0, 9);
  if (!SecondLayout(s)) {
    // Step 5 writes 84 to register 10 and 61 to register 13; the full range is 34-124 and 11-101.
    // With kind 5 the value is only stored.
    vTVV2WriteRegister(s, 10, ULONG(10 * v + 34));
    vTVV2WriteRegister(s, 13, ULONG(10 * v + 11));
  }
  s->Settings.lSaturation = v;
}
void vTVSetContrastV2(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 2, 11);
  if (SecondLayout(s)) {
    // Kind 5 has a floor of 5, and the raised value is what gets stored: a request for 3 is kept
    // as 5 and writes 80, 82 and 81 to registers 102, 101 and 103.
    if (v < 5) v = 5;
    vTVV2WriteRegister(s, 102, ULONG(v * 16));
    vTVV2WriteRegister(s, 101, ULONG(v * 16 + 2));
    vTVV2WriteRegister(s, 103, ULONG(v * 16 + 1));
  } else {
    // Step 8 gives 75 for NTSC and 82 for any other standard. Overscan saves and restores this
    // register, so the value outlives an image reload.
    vTVV2WriteRegister(s, 12, ULONG(StdV2(s) == 0 ? 10 * v - 5 : 10 * v + 2));
  }
  s->Settings.lContrast = v;
}
void vTVSetLumaFlickerV2(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  // Out-of-range values are ignored here, where the other setters clamp. The value fills the low
  // two bits of register 3 and the upper six are kept.
  if (v < 0 || v > 2) return;
  vTVV2WriteRegister(s, 3, (ulTVV2ReadRegister(s, 3) & 0xFC) | ULONG(v));
  s->Settings.lLumaFlicker = v;
}
void vTVSetSizeV2(PVOID st, LONG, LONG second) {
  TV_STATE* s = TvState(st);
  if (s->Settings.ulOverscan) return;  // the overscan images fix the size
  second = Clamp(second, 0, 3);
  for (const SizeRow& r : kSizes)
    if (r.usWidth == s->Settings.ulWidth && r.usHeight == s->Settings.ulHeight) {
      // The step chooses the row of three bytes: 800x600 at step 2 writes 169, 170 and 178. A
      // later image load overwrites these registers.
      vTVV2WriteRegister(s, 8, r.auc[second][0]);
      vTVV2WriteRegister(s, 86, r.auc[second][1]);
      vTVV2WriteRegister(s, 95, r.auc[second][2]);
    }
  s->alSize[1] = second;
}
void vTVSetDotCrawlNoOp(PVOID, LONG) {}
void vTVSetOverscanV2(PVOID st, LONG v) { Overscan(TvState(st), ULONG(Clamp(v, 0, 2))); }

// Records the new standard and leaves the encoder image alone; the pending flag set at the end
// makes bTVCommitAdjustV2 load it. Returns 4 when the mask is in the second list, otherwise 3 when
// it is in the first, and 2 when it is in neither or repeats the last mask.
ULONG ulTVSetTvStandardV2(PVOID st, ULONG mask) {
  TV_STATE* s = TvState(st);
  // bStandardSet keeps the very first call from being taken as a repeat, whatever ulLastSetMask
  // holds then.
  if (s->bStandardSet && mask == s->ulLastSetMask) return 2;
  s->ulLastSetMask = mask;
  s->bStandardSet = TRUE;
  const ULONG index = ulTVMaskToStandard(s, mask);
  s->ucStandard = UCHAR(index);
  // Maps the standard index to the code kept in scratch register 42: index 2 becomes 3 and index 5
  // becomes 4. Index 0 is 1, or 5 when the NTSC-J option is on.
  static constexpr UCHAR kCode[8] = {1, 2, 3, 6, 7, 4, 6, 7};
  ULONG code = index < 8 ? kCode[index] : index;
  if (index == 0 && Opt(s, TVOPT_NTSCJ)) code = 5;
  if (index >= 6) code = index;
  vTVWriteScratch(s, 42, UCHAR(code));
  const ULONG result = (mask & s->ulSecondList) ? 4 : (mask & s->ulFirstList) ? 3 : 2;
  Write4(s, "TVLastStandardSet", index);
  Write4(s, "TVNTSCJFlagStatus", Opt(s, TVOPT_NTSCJ) ? 1 : 0);
  SetOpt(s, TVOPT_PENDING_COMMIT, true);
  return result;
}

ULONG ulTVSetOutputFormatV2(PVOID st, LONG code) {
  TV_STATE* s = TvState(st);
  s->ulOutputFormat = ulTVConvertFormatCode(ULONG(code));
  vTVSetFormatNibble(s, ULONG(code));
  return 1;
}

// Senses the connection by driving register 2 and reading register 15, then stores the kind that
// later decides the contrast registers. With forced detection the encoder is not touched, and the
// kind chosen at build time is reported as connected.
BOOL bTVDetectDisplayV2(PVOID st) {
  TV_STATE* s = TvState(st);
  if (Opt(s, TVOPT_FORCED_DETECTION)) {
    vTVReportConnection(s, s->ucConnection == 1, s->ucConnection == 2);
    return TRUE;
  }
  const bool powered = Opt(s, TVOPT_POWERED);
  // Kept so that an encoder that was off gets its old register 14 back at the end. A powered one
  // keeps the added bit 0x40 until ulTVDisableOutputV2 clears it.
  const ULONG r14 = ulTVV2ReadRegister(s, 14);
  if (powered) {
    vTVV2WriteRegister(s, 14, r14 | 0x40);
  } else {
    vTVV2WriteRegister(s, 14, 0);
    vTVV2WriteRegister(s, 14, 128);
    vTVV2WriteRegister(s, 14, 0);
  }
  (void)ulTVV2ReadRegister(s, 15);
  vTVV2WriteRegister(s, 2, 42);
  ULONG sense = ulTVV2ReadRegister(s, 15);
  UCHAR kind = KIND_SECOND_LAYOUT;
  // With bit 0 clear the kind stays 5 and register 2 stays at 42, the same value the images load.
  if (sense & 0x1) {
    vTVV2WriteRegister(s, 2, 0);
    sense = ulTVV2ReadRegister(s, 15);
    const bool both = (sense & 0x6) == 0x6, bit3 = (sense & 0x8) != 0;
    // A second reading of 0x0F gives kind 0 (nothing connected), 0x07 gives 1, 0x09 gives 2 and
    // 0x01 gives 6.
    kind = both ? (bit3 ? 0 : 1) : (bit3 ? 2 : 6);
  }
  s->ucConnection = kind;
  if (!powered) vTVV2WriteRegister(s, 14, r14);
  return kind != 0;
}

BOOL bTVIsModeSupportedV2(PVOID, DAL_MODE* mode, ULONG) {
  if (!mode) return FALSE;
  for (const ModeListRow& r : kModeList)
    if (r.usWidth == mode->ulWidth && r.usHeight == mode->ulHeight) return r.ucSupported == 1;
  return FALSE;
}

// Marks the commit so that the next bTVCommitAdjustV2 reloads the image for the mode set in
// between.
void vTVPreModeChangeV2(PVOID st, DAL_MODE*) { SetOpt(TvState(st), TVOPT_PENDING_COMMIT, true); }

ULONG ulTVDisableOutputV2(PVOID st, ULONG) {
  TV_STATE* s = TvState(st);
  // Clears bit 6 and sets the low five bits, so 0x60 becomes 0x3F. Enabling clears those five bits
  // again and keeps bits 5-7.
  vTVV2WriteRegister(s, 14, (ulTVV2ReadRegister(s, 14) & 0xBF) | 0x1F);
  SetOpt(s, TVOPT_POWERED, false);
  return 1;
}
ULONG ulTVEnableOutputV2(PVOID st, ULONG) {
  TV_STATE* s = TvState(st);
  vTVV2WriteRegister(s, 14, ulTVV2ReadRegister(s, 14) & 0xE0);
  SetOpt(s, TVOPT_POWERED, true);
  return 1;
}
// 1 when the state is one the encoder knows (1-4).
ULONG ulTVSetDpmsStateV2(PVOID st, ULONG state) {
  TV_STATE* s = TvState(st);
  if (state == 1)
    vTVV2WriteRegister(s, 14, ulTVV2ReadRegister(s, 14) & 0xE0);
  else if (state >= 2 && state <= 4)
    vTVV2WriteRegister(s, 14, ulTVV2ReadRegister(s, 14) | 0x1F);
  else
    return 0;
  return 1;
}

// 1 when the mode was taken (loaded when the tables list it), 0 refused.
ULONG ulTVSetModeV2(PVOID st, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  TV_STATE* s = TvState(st);
  if (!mode || controller > 1) return 0;
  // These fields must be stored before the two calls below, which read the controller, size and
  // callback from the state.
  s->ulController = controller;
  s->pfnCallback = callback;
  s->pvCallbackContext = context;
  s->Settings.ulWidth = mode->ulWidth;
  s->Settings.ulHeight = mode->ulHeight;
  vTVV2RouteOutput(s);
  vTVV2LoadMode(s);
  return 1;
}

ULONG bTVBeginAdjustV2(PVOID) { return TRUE; }
ULONG bTVCommitAdjustV2(PVOID st) {
  TV_STATE* s = TvState(st);
  // Clearing the flag makes the reload happen once per change; further commits cost no encoder
  // traffic.
  if (Opt(s, TVOPT_PENDING_COMMIT)) {
    SetOpt(s, TVOPT_PENDING_COMMIT, false);
    Overscan(s, s->Settings.ulOverscan);
  }
  return TRUE;
}

}  // namespace

BOOL bTVBuildInterfaceV2(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  // Checked before the state is touched, as the slots below are written at the layout this size
  // stands for.
  if (gdo->ulSize != GDO_INTERFACE_SIZE) return ulERecLog(TVERR_INTERFACE_SIZE), FALSE;
  TV_STATE* s = pTVBeginObject(miniport, state, info, gdo);
  s->pvDalInstance = gdo->pvOwner;
  s->pfnDalService = gdo->pfnService;
  vTVReadSettings(s);
  ULONG v = 0;
  // A forced standard skips the ROM tables entirely and fills the start mask and both lists with
  // that one standard.
  if (Opt(s, TVOPT_FORCED)) {
    ULONG index = Read4(s, "TVForceStandard", &v) ? (v & 7) : 0;
    // The NTSC-J input value is not kept as an index: it becomes standard 0 plus the option, the
    // form ulTVSetTvStandardV2 tests for.
    if (index == TV_STD_NTSCJ_INPUT) {
      index = 0;
      SetOpt(s, TVOPT_NTSCJ, true);
    }
    s->ucStandard = UCHAR(index);
    s->ulStartMask = s->ulFirstList = s->ulSecondList = ulTVStandardToMask(index, Opt(s, TVOPT_NTSCJ));
  } else {
    if (lTVReadRomTvData(s) < 0) return FALSE;
    const GCO_ROM_VIEW rom = GcoRom(&s->Start);
    const ULONG header = ulGCOGetRomHeader(rom);
    // Follows ROM offsets to the encoder's I2C address: the word at header + 50 locates the table,
    // the word at table + 28 locates a second block, and byte 7 of that block is the address. A
    // zero offset at any step fails the build.
    const ULONG table = header ? usGCOReadRomWord(rom, header + 50) : 0;
    UCHAR t[6] = {};
    // Bytes 1 and 2 must be 0x54 and 0x56, and the word in bytes 4-5 must be at least 12, before
    // the table is used.
    if (!table || !bGCOReadRom(rom, table, t, sizeof t) || (t[1] | t[2] << 8) != 0x5654 || (t[4] | t[5] << 8) < 12)
      return ulERecLog(TVERR_ROM_TV_TABLE), FALSE;
    const ULONG timing = usGCOReadRomWord(rom, table + 28);
    UCHAR address = 0;
    if (!timing || !bGCOReadRom(rom, timing + 7, &address, 1)) return ulERecLog(TVERR_ROM_TV_TABLE), FALSE;
    s->Rom.ucI2cAddress = address;
    ulTVReadBiosStandard(s);
  }
  vTVSetDefaults(s);
  gdo->ulVersion = 1;
  gdo->ulDisplayType = GDO_DISPLAY_TV;
  gdo->ulDisplayFlags = 4;
  gdo->ulExclusionMask = 96;
  gdo->ulTvWord = 7;
  gdo->pszName = "TV_GDO";
  gdo->ulCapsA = 0x8 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x4000000 | 0x40000000;
  if (Opt(s, TVOPT_HIDE_STANDARDS)) gdo->ulCapsA &= ~0x4000u;
  gdo->ulCapsB = 0x00008003;
  // Bit 0 turns forcing on and bit 28 picks the kind: 0x10000001 forces kind 1, while 0x00000001
  // forces kind 2.
  if (Read4(s, "TVForceDetection", &v) && (v & 0x1)) {
    SetOpt(s, TVOPT_FORCED_DETECTION, true);
    s->ucConnection = (v & 0x10000000) ? 1 : 2;
  }
  gdo->ulActiveAtStart = (ucTVReadScratch(s, 36) & 0x4) ? 1 : 0;
  s->Settings.ulOverscan = 1;  // the first load uses the overscan-1 images

  gdo->Blank = vTVBlankV2;
  gdo->Release = vTVReleaseV2;
  gdo->Enable = bTVEnable;
  gdo->GetSaturationRange = vTVGetSaturationRangeV2;
  gdo->SetSaturation = vTVSetSaturationV2;
  gdo->GetContrastRange = vTVGetContrastRangeV2;
  gdo->SetContrast = vTVSetContrastV2;
  gdo->GetSizeRange = vTVGetSizeRangeV2;
  gdo->SetSize = vTVSetSizeV2;
  gdo->GetDotCrawlRange = vTVGetDotCrawlRangeV2;
  gdo->SetDotCrawl = vTVSetDotCrawlNoOp;
  gdo->GetLumaFlickerRange = vTVGetLumaFlickerRangeV2;
  gdo->SetLumaFlicker = vTVSetLumaFlickerV2;
  gdo->GetOverscanRange = vTVGetOverscanRangeV2;
  gdo->SetOverscan = vTVSetOverscanV2;
  gdo->GetTvStandards = vTVGetTvStandards;
  gdo->SetTvStandard = ulTVSetTvStandardV2;
  gdo->GetOutputFormatRange = vTVGetOutputFormatRangeV2;
  gdo->SetOutputFormat = GdoSlot<ulTVSetOutputFormatV2>::Call;
  gdo->DetectDisplay = bTVDetectDisplayV2;
  gdo->IsModeSupported = bTVIsModeSupportedV2;
  gdo->PreModeChange = vTVPreModeChangeV2;
  gdo->DisableOutput = GdoSlot<ulTVDisableOutputV2>::Call;
  gdo->EnableOutput = GdoSlot<ulTVEnableOutputV2>::Call;
  gdo->SetDpmsState = GdoSlot<ulTVSetDpmsStateV2>::Call;
  gdo->SetMode = GdoSlot<ulTVSetModeV2>::Call;
  gdo->BeginAdjust = bTVBeginAdjustV2;
  gdo->CommitAdjust = bTVCommitAdjustV2;
  gdo->GetConnectorInfo = ulTVGetConnectorInfo;
  return TRUE;
}
