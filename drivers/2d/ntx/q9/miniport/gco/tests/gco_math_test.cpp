// The controller object's software float and fixed-point pair, against hand-worked values.
#include <gtest/gtest.h>

#include <functional>

#include "gco/gco.h"

namespace {

// Tests build operands and many expected values through this conversion, so the cases with literal
// words are the ones that pin the encoding itself.
GCO_FLOAT F(ULONG n) { return ulGCOFloatFromInt(n); }
GCO_FLOAT Frac(ULONG n, ULONG d) { return ulGCOFloatDiv(F(n), F(d)); }
GCO_FLOAT Neg(GCO_FLOAT a) { return ulGCOFloatNeg(a); }

// The literal words fit a sign in bit 31, an exponent from bit 23 and a 23-bit mantissa that
// stores its leading one. For 1 that is exponent 106 with mantissa 0x400000; 0.8 is exponent 105
// with 0x666666, which is 0.8 x 2^23 without its remainder. Zero has an empty mantissa and the
// exponent 128.
TEST(GcoFloat, OperationsOnHandWorkedValues) {
  struct Case {
    const char* what;
    std::function<GCO_FLOAT()> op;
    GCO_FLOAT expect;
  } cases[] = {
      {"0 is the canonical zero", [] { return F(0); }, 0x40000000},
      {"1", [] { return F(1); }, 0x35400000},
      {"8/10", [] { return Frac(8, 10); }, 0x34E66666},
      {"8/8 is 1", [] { return Frac(8, 8); }, 0x35400000},
      {"a division by zero is zero", [] { return ulGCOFloatDiv(F(5), F(0)); }, 0x40000000},
      {"zero divided is zero", [] { return ulGCOFloatDiv(F(0), F(5)); }, 0x40000000},
      {"x + (-x) is the canonical zero", [] { return ulGCOFloatAdd(Frac(8, 10), Neg(Frac(8, 10))); }, 0x40000000},
      {"1 + 1 = 2", [] { return ulGCOFloatAdd(F(1), F(1)); }, F(2)},
      {"3 - 5 = -2", [] { return ulGCOFloatSub(F(3), F(5)); }, Neg(F(2))},
      {"-3 + 5 = 2", [] { return ulGCOFloatAdd(Neg(F(3)), F(5)); }, F(2)},
      {"6 x 7 = 42", [] { return ulGCOFloatMul(F(6), F(7)); }, F(42)},
      {"-6 x 7 = -42", [] { return ulGCOFloatMul(Neg(F(6)), F(7)); }, Neg(F(42))},
      {"x 0 is zero", [] { return ulGCOFloatMul(F(6), F(0)); }, 0x40000000},
      {"1000000 / 1000 = 1000", [] { return ulGCOFloatDiv(F(1000000), F(1000)); }, F(1000)},
      {"-1 signed", [] { return ulGCOFloatFromSigned(-1); }, Neg(F(1))},
      {"the most negative int", [] { return ulGCOFloatFromSigned(INT32_MIN); }, Neg(F(0x80000000u))},
      {"neg of zero stays the word", [] { return Neg(0x40000000); }, 0x40000000},
      {"0.3984375 is 0x34660000", [] { return Frac(51, 128); }, 0x34660000},
      // A far smaller operand leaves nothing of itself (it is not shifted by only part of the difference).
      {"1 + 2^-40 = 1",
       [] { return ulGCOFloatAdd(F(1), ulGCOFloatDiv(F(1), ulGCOFloatMul(F(1u << 20), F(1u << 20)))); }, F(1)},
      {"truncate 2.75 is 2", [] { return ulGCOFloatTruncate(Frac(11, 4)); }, F(2)},
      {"truncate 2.999 rounds up", [] { return ulGCOFloatTruncate(Frac(2999, 1000)); }, F(3)},
  };
  // Words are compared bit for bit, without tolerance, so a result that is equal in value but
  // encoded differently fails.
  for (const Case& c : cases) EXPECT_EQ(c.op(), c.expect) << c.what;
}

TEST(GcoFloat, CompareAndConversions) {
  EXPECT_EQ(lGCOFloatCompare(0x40000000, F(1)), -1);
  EXPECT_EQ(lGCOFloatCompare(F(1), 0x40000000), 1);
  // These two words differ only in their exponent bits, which must not matter once the mantissa is
  // zero.
  EXPECT_EQ(lGCOFloatCompare(0x40000000, 0x00000000), 0) << "two zero mantissas with equal signs";
  EXPECT_EQ(lGCOFloatCompare(0x80000000, 0x40000000), 0) << "a zero with the sign bit is still zero";
  EXPECT_EQ(lGCOFloatCompare(Neg(F(1)), 0x40000000), -1);
  EXPECT_EQ(lGCOFloatCompare(Neg(F(2)), Neg(F(1))), -1);
  EXPECT_EQ(lGCOFloatCompare(F(3), F(2)), 1);
  EXPECT_EQ(lGCOFloatCompare(Frac(8, 10), Frac(8, 10)), 0);
  EXPECT_EQ(lGCOFloatCompare(Frac(7, 10), Frac(8, 10)), -1);

  struct Conv {
    GCO_FLOAT v;
    LONG to_int;
    ULONG fraction8, hundredths;
  } convs[] = {
      {Frac(11, 4), 2, 192, 275}, {Neg(Frac(11, 4)), -2, 192, 0},  {F(1000), 1000, 0, 100000},
      {Frac(1, 3), 0, 85, 33},    {Frac(1023, 1024), 0, 256, 100},  // rounds to a whole 256/256
  };
  // The integer part is cut toward zero, so -2.75 gives -2, while the fraction comes from the
  // magnitude: 0.75 x 256 = 192. The fraction is rounded: 1023/1024 gives 255.75 and so 256, which
  // no longer fits in 8 bits, while the integer part stays 0.
  for (const Conv& c : convs) {
    SCOPED_TRACE(testing::Message() << std::hex << c.v);
    EXPECT_EQ(ulGCOFloatToInt(c.v), c.to_int);
    EXPECT_EQ(ulGCOFloatFraction8(c.v), c.fraction8);
    // Hundredths are checked for non-negative values only; the 0 in the row of -2.75 is a filler.
    if (c.to_int >= 0) {
      EXPECT_EQ(ulGCOFloatToHundredths(c.v), c.hundredths);
    }
  }
}

// Negative values are expected in two's complement, with the sign as the top bit of the field. For
// B, -0.5 wraps to 2 - 0.5 = 1.5, and 1.5 x 2048 = 0xC00 joins the sign 0x1000. A wraps at 1, D at
// 8 and E at 2048. A, B and D carry 11 fraction bits; E and C carry one, so 100.5 becomes 201.
TEST(GcoFloat, RegisterConverters) {
  struct Case {
    const char* what;
    USHORT (*conv)(GCO_FLOAT);
    GCO_FLOAT v;
    USHORT expect;
  } cases[] = {
      {"B of -0.5: 1.5 x 2^11 and the sign", usGCOFloatToFixedB, Neg(Frac(1, 2)), 0x1000 | 0xC00},
      {"B of 0.5", usGCOFloatToFixedB, Frac(1, 2), 0x400},
      {"A of 0.25", usGCOFloatToFixedA, Frac(1, 4), 0x200},
      {"A of -0.25: 0.75 and the sign", usGCOFloatToFixedA, Neg(Frac(1, 4)), 0x800 | 0x600},
      {"D of 3.5", usGCOFloatToFixedD, Frac(7, 2), 0x1C00},
      {"D of -1: 7 and the sign", usGCOFloatToFixedD, Neg(F(1)), 0x4000 | 0x3800},
      {"E of 100.5", usGCOFloatToFixedE, Frac(201, 2), 201},
      {"E of -1: 2047 x 2 and the sign", usGCOFloatToFixedE, Neg(F(1)), 0x1000 | (4094 & 0xFFF)},
      {"C of 3", usGCOFloatToFixedC, F(3), 6},
      {"C of zero", usGCOFloatToFixedC, 0x40000000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.conv(c.v), c.expect) << c.what;
}

// A pair is worth ulWhole + ulFraction / 256. In the first case 200 + 100 = 300 carries one whole
// and leaves 44; in the second 10 - 20 borrows 256 and leaves 246. A whole part above 0xFFFFFF
// would not fit in 32 bits once scaled by 256.
TEST(GcoFixed, ArithmeticOfBandwidthPairs) {
  struct Case {
    const char* what;
    void (*op)(GCO_FIXED*, GCO_FIXED);
    GCO_FIXED x, y, expect;
  } cases[] = {
      {"add carries the fraction", vGCOFixedAdd, {1, 200}, {2, 100}, {4, 44}},
      {"sub borrows", vGCOFixedSub, {3, 10}, {1, 20}, {1, 246}},
      {"sub of a larger value leaves x", vGCOFixedSub, {1, 20}, {3, 10}, {1, 20}},
      {"sub of an equal value is zero", vGCOFixedSub, {3, 10}, {3, 10}, {0, 0}},
      {"mul 1.5 x 2.5 = 3.75", vGCOFixedMul, {1, 128}, {2, 128}, {3, 192}},
      {"mul by 10", vGCOFixedMul, {210, 128}, {10, 0}, {2105, 0}},
      {"div 10 / 4 = 2.5", vGCOFixedDiv, {10, 0}, {4, 0}, {2, 128}},
      {"div 1 / 3 rounds", vGCOFixedDiv, {1, 0}, {3, 0}, {0, 85}},
      {"div by {0, 0} does nothing", vGCOFixedDiv, {7, 9}, {0, 0}, {7, 9}},
      {"div with a whole part above 0xFFFFFF does nothing", vGCOFixedDiv, {0x1000000, 0}, {2, 0}, {0x1000000, 0}},
  };
  for (const Case& c : cases) {
    // The operations write their result into x, so each case works on a copy and the table keeps
    // its inputs.
    GCO_FIXED x = c.x;
    c.op(&x, c.y);
    EXPECT_EQ(x.ulWhole, c.expect.ulWhole) << c.what;
    EXPECT_EQ(x.ulFraction, c.expect.ulFraction) << c.what;
  }
  // The comparison means "at least": equal pairs are true, and the fraction decides when the whole
  // parts match.
  EXPECT_TRUE(bGCOCompareBandwidth({2, 0}, {1, 255}));
  EXPECT_TRUE(bGCOCompareBandwidth({2, 5}, {2, 5}));
  EXPECT_FALSE(bGCOCompareBandwidth({2, 4}, {2, 5}));
  EXPECT_EQ(ulGCOFraction256(1, 2), 128u);
  EXPECT_EQ(ulGCOFraction256(2, 2), 0u) << "only n below d";
  EXPECT_EQ(ulGCOFraction256(1, 0), 0u);
  EXPECT_EQ(ulGCODivRound(7, 2), 4u);
  // Adding half the divisor first would wrap 0xFFFFFFFF + 1 to 0 and give 0 instead of 0x80000000.
  EXPECT_EQ(ulGCODivRound(0xFFFFFFFF, 2), 0x80000000u) << "no overflow before the division";
  EXPECT_EQ(ulGCODivRound(5, 0), 0u);
  // A fraction of just 1/256 is enough to round up to the next whole.
  GCO_FIXED c{3, 1};
  vGCOFixedCeil(&c);
  EXPECT_EQ(c.ulWhole, 4u);
  EXPECT_EQ(c.ulFraction, 0u);
  vGCODefaultBandwidthLimit(&c);
  EXPECT_EQ(c.ulWhole, 1600u);
  // Neighbouring values pin the steps: -25 and -24 around level 0, 26 and 27 around level 1, 179
  // and 180 around level 4. The value 1000 shows that the level stops at 4.
  struct Level {
    LONG value, level;
  } levels[] = {{-25, -1}, {-24, 0}, {26, 0}, {27, 1}, {128, 2}, {179, 3}, {180, 4}, {1000, 4}};
  for (const Level& l : levels) EXPECT_EQ(ulGCOScaleLevel(l.value), l.level) << l.value;
}

}  // namespace
