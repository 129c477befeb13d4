// Component video's two colour matrices: the adjustable one from the picture settings and the fixed one
// of the carrier's standard, computed in the controller's float format and packed into the encoder.
#include <cstring>

#include "gdo/gdo_cv.h"

namespace {

GCO_FLOAT F(ULONG n) { return ulGCOFloatFromInt(n); }
GCO_FLOAT Fs(LONG n) { return ulGCOFloatFromSigned(n); }
GCO_FLOAT Mul(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatMul(a, b); }
GCO_FLOAT Div(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatDiv(a, b); }
GCO_FLOAT Add(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatAdd(a, b); }
GCO_FLOAT Neg(GCO_FLOAT a) { return ulGCOFloatNeg(a); }
// A decimal constant a / 10000 in the object's floating point.
GCO_FLOAT D(LONG tenThousandths) { return Div(Fs(tenThousandths), F(10000)); }

struct Group {
  GCO_FLOAT r, f, o;
};
Group GroupOf(BOOL b) {
  return b ? Group{0x34DCFDF3, 0x34DF1DE6, 0x38F3B810} : Group{0x34D76FD2, 0x34D96F00, 0x38ECCCCC};
}

bool Carrier480(const CV_BLOCK* cv) {
  const ULONG h = cv->Carrier.ulHeight ? cv->Carrier.ulHeight : cv->Mode.ulHeight;
  return Lines480(h) || h == 0;
}

}  // namespace

void vCVComputeColourMatrix(const CV_BLOCK* cv, BOOL groupB, BOOL blackOffset, GCO_FLOAT e[12]) {
  const Group g = GroupOf(groupB);
  const bool sd = Carrier480(cv);
  // The standard's coefficients scaled to studio range (luma by 876/1023, colour difference by 896/1023).
  // Standard definition's K9 is 0.3313 x 0.8758 = 0.2902: the word 0x34A043FE (0.2521, not even
  // normalised) left every grey with a blue colour difference on 480-line formats.
  const GCO_FLOAT K1 = sd ? 0x345DE00D : 0x3465D638, K2 = sd ? 0x3348E8A7 : 0x32D25460,
                  K4 = sd ? 0x34416872 : 0x33DD07C8, K5 = sd ? 0x34C0346D : 0x34CE3886,
                  K6 = sd ? 0x3363BCD3 : 0x32FE5C91, K8 = sd ? 0x33CB9F55 : 0x3366B50B,
                  K9 = sd ? 0x344A4A8C : 0x34566CF4;
  const GCO_FLOAT c = Fs(cv->lContrast), s = Fs(cv->lSaturation);
  const GCO_FLOAT v = Mul(Mul(c, s), g.r);
  const GCO_FLOAT v10k = Div(v, F(10000));
  const GCO_FLOAT cf100 = Div(Mul(c, g.f), F(100));
  e[0] = e[10] = Mul(0x34701A36, v10k);
  e[3] = e[11] = Mul(F(512), g.r);
  e[1] = Neg(Mul(K1, v10k));
  e[2] = Neg(Mul(K2, v10k));
  e[8] = Neg(Mul(K8, v10k));
  e[9] = Neg(Mul(K9, v10k));
  e[4] = Mul(K4, cf100);
  e[5] = Mul(K5, cf100);
  e[6] = Mul(K6, cf100);
  const GCO_FLOAT b = Div(Fs(cv->lBrightness), F(200));
  const GCO_FLOAT level = Add(Add(Mul(F(1023), b), F(64)), Neg(F(blackOffset ? 512 : 0)));
  e[7] = Add(Mul(level, g.f), g.o);
}

void vCVComputeFixedMatrix(const CV_BLOCK* cv, BOOL groupB, BOOL blackOffset, GCO_FLOAT e[12]) {
  const Group g = GroupOf(groupB);
  const bool sd = Carrier480(cv);
  // ITU-R BT.601 for standard-definition carriers, BT.709 otherwise (ten-thousandths).
  const LONG pr[3] = {5000, sd ? -4187 : -4542, sd ? -813 : -458};
  const LONG y[3] = {sd ? 2990 : 2126, sd ? 5870 : 7151, sd ? 1140 : 722};
  const LONG pb[3] = {sd ? -1687 : -1146, sd ? -3313 : -3854, 5000};
  for (ULONG i = 0; i < 3; ++i) {
    e[i] = Mul(g.r, D(pr[i]));
    e[4 + i] = Mul(g.f, D(y[i]));
    e[8 + i] = Mul(g.r, D(pb[i]));
  }
  e[3] = e[11] = Mul(F(512), g.r);
  e[7] = Add(g.o, Neg(Mul(g.f, F(blackOffset ? 512 : 0))));
}

void vCVMatrixFixed(const GCO_FLOAT e[12], USHORT v[12]) {
  for (ULONG i = 0; i < 12; ++i) {
    if (i == 0 || i == 5 || i == 10)
      v[i] = usGCOFloatToFixedB(e[i]);
    else if (i == 3 || i == 7 || i == 11)
      v[i] = usGCOFloatToFixedC(e[i]);
    else
      v[i] = usGCOFloatToFixedA(e[i]);
  }
}

void vCVPackMatrix(const USHORT v[12], const ULONG old[6], ULONG out[6]) {
  static constexpr ULONG kMask[6] = {0xFFF87FF8, 0x7FF81FFF, 0x7FF8FFF8, 0x7FF81FFF, 0x7FF87FF8, 0xFFF81FFF};
  for (ULONG j = 0; j < 6; ++j) {
    const ULONG shift = (j % 2 == 0) ? 3 : 0;
    const ULONG value = ULONG(v[2 * j]) << 19 | ULONG(v[2 * j + 1]) << shift;
    out[j] = (old[j] & ~kMask[j]) | (value & kMask[j]);
  }
}

namespace {

bool GroupB(const CV_BLOCK* cv) { return (cv->ulDisplayCaps & 0x1000) && (cv->ulFeature3 & 0x400); }
bool BlackOffset(const CV_BLOCK* cv, PVOID regs) {
  return (ulGCOReadRegister(regs, cv->ulController == 1 ? 858 : 856) & 0x100) != 0;
}
void WriteMatrix(PVOID regs, ULONG first, const USHORT v[12]) {
  ULONG old[6], out[6];
  for (ULONG j = 0; j < 6; ++j) old[j] = ulGCOReadRegister(regs, first + j);
  vCVPackMatrix(v, old, out);
  for (ULONG j = 0; j < 6; ++j) vGCOWriteRegister(regs, first + j, out[j]);
}

}  // namespace

// The adjustable matrix (registers 864-869) from the picture settings.
void vCVSetColourMatrix(CV_BLOCK* cv, PVOID regs) {
  GCO_FLOAT e[12];
  USHORT v[12];
  vCVComputeColourMatrix(cv, GroupB(cv), BlackOffset(cv, regs), e);
  vCVMatrixFixed(e, v);
  WriteMatrix(regs, 864, v);
}

// The fixed matrix (registers 870-875): computed on group-B chips, from the standard's table on chips
// with a row for it; other chips keep theirs. Format 2's fixed values are not written ahead of it: the
// matrix replaces every bit they set, and the bits it keeps are the ones they keep too.
void vCVSetFixedMatrix(CV_BLOCK* cv, PVOID regs) {
  const BOOL groupB = GroupB(cv);
  const BOOL black = BlackOffset(cv, regs);
  USHORT v[12];
  if (groupB) {
    GCO_FLOAT e[12];
    vCVComputeFixedMatrix(cv, groupB, black, e);
    vCVMatrixFixed(e, v);
  } else {
    if (!(cv->ulDisplayCaps & 0x1200)) return;  // no row for this chip: the fixed matrix stays
    static constexpr USHORT kSd[12] = {0x2BB, 0xDB6, 0xF8E, 0x2BB, 0x1AC, 0x384, 0xA3, 0xEE8, 0xF14, 0xE31, 0x2BB, 0x2BB};
    static constexpr USHORT kHd[12] = {0x2BB, 0xDB5, 0xFC0, 0x2BB, 0x130, 0x3FF, 0x67, 0xEE8, 0xF60, 0xDE5, 0x2BB, 0x2BB};
    std::memcpy(v, Carrier480(cv) ? kSd : kHd, sizeof v);
    if (!black) v[7] = 435;
  }
  WriteMatrix(regs, 870, v);
}

void vCVProgramMatrices(CV_BLOCK* cv, PVOID regs) {
  vCVSetColourMatrix(cv, regs);
  vCVSetFixedMatrix(cv, regs);
}
