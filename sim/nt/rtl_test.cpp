// The run-time library's counted strings and memory helpers.
#include "win/rtl.h"

#include <gtest/gtest.h>

#include "nt/pool.h"

#include <cstring>

#include "nt/bugcheck.h"
#include "nt/kernel.h"

namespace {

// Length is in bytes and a terminator is not promised, so the view is built from half the count.
std::u16string_view View(const UNICODE_STRING& u) { return {u.Buffer, static_cast<std::size_t>(u.Length / 2)}; }

// "Vandrelk" has 8 characters: 16 bytes, and 18 with the terminator. The ANSI form counts single
// bytes, so "Device" gives 6 and 7.
TEST(RtlStrings, InitCountsWithoutTheTerminator) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"Vandrelk");
  EXPECT_EQ(u.Length, 16);
  EXPECT_EQ(u.MaximumLength, 18);
  RtlInitUnicodeString(&u, nullptr);
  EXPECT_EQ(u.Length, 0);
  EXPECT_EQ(u.MaximumLength, 0);
  EXPECT_EQ(u.Buffer, nullptr);
  ANSI_STRING a;
  RtlInitAnsiString(&a, "Device");
  EXPECT_EQ(a.Length, 6);
  EXPECT_EQ(a.MaximumLength, 7);
}

TEST(RtlStrings, AnsiAndUnicodeIntoCallerBuffers) {
  char16_t wide[8];
  UNICODE_STRING u{0, sizeof wide, wide};
  ANSI_STRING a;
  RtlInitAnsiString(&a, "caf\xE9 \x80");  // code page 1252: e acute, euro sign
  // Six characters need 14 bytes with the terminator, and wide has 16.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(View(u), u"café €");
  EXPECT_EQ(wide[6], 0);  // terminated

  // The text and its terminator must fit; otherwise the destination stays as it was.
  char16_t small[6] = {u'k', u'e', u'e', u'p'};
  // Holds 12 bytes where 14 are needed. Length 8 covers "keep", so a changed text or length would
  // show.
  UNICODE_STRING s{8, sizeof small, small};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&s, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(View(s), u"keep");

  char narrow[8];
  ANSI_STRING n{0, sizeof narrow, narrow};
  UNICODE_STRING w;
  RtlInitUnicodeString(&w, u"ä€Ω?");
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&n, &w, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(n.Buffer, n.Length), "\xE4\x80??");  // omega has no place in the code page
  // Four characters and a terminator need 5 bytes, one more than the record admits to, although
  // narrow itself is larger.
  ANSI_STRING tiny{0, 4, narrow};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&tiny, &w, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tiny.Length, 0);

  // Three bytes are one and a half UTF-16 characters, so the record is invalid whatever its buffer
  // holds.
  UNICODE_STRING odd{3, 8, wide};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&n, &odd, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&n, nullptr, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(nullptr, &a, FALSE), STATUS_INVALID_PARAMETER);
}

TEST(RtlStrings, AllocatingConversionsUseThePool) {
  // Declared first so that it outlives both strings; its pool is where the allocated buffers are
  // counted.
  sim::nt::Kernel k;
  ANSI_STRING a;
  RtlInitAnsiString(&a, "CAILDebugLevel");
  UNICODE_STRING u{0, 0, nullptr};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(View(u), u"CAILDebugLevel");
  // An allocated buffer is sized exactly for the text and one terminator.
  EXPECT_EQ(u.MaximumLength, u.Length + 2);
  ANSI_STRING back{0, 0, nullptr};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
  // Comparing as a C string also shows that the result is terminated.
  EXPECT_STREQ(back.Buffer, "CAILDebugLevel");
  RtlFreeUnicodeString(&u);
  RtlFreeAnsiString(&back);
  EXPECT_EQ(u.Buffer, nullptr);
  EXPECT_EQ(back.Buffer, nullptr);
  EXPECT_EQ(k.pool().total_blocks(), 0u);  // both buffers went back
}

// The sign column is from the view of the first string. "abc" sorts after "ABC" when case counts,
// because small letters have the higher codes, and the two are equal when it does not.
TEST(RtlStrings, CompareAndEqual) {
  struct Case {
    const char16_t *a, *b;
    bool ci;
    int sign;
  } cases[] = {
      {u"abc", u"abc", false, 0}, {u"abc", u"ABC", false, 1},    {u"abc", u"ABC", true, 0}, {u"ab", u"abc", true, -1},
      {u"abd", u"abc", true, 1},  {u"Ärger", u"ärger", true, 0}, {u"", u"", false, 0},      {u"b", u"", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::u16string_view(c.a).size() << "/" << std::u16string_view(c.b).size());
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    LONG r = RtlCompareUnicodeString(&a, &b, c.ci);
    // Reduces the result to -1, 0 or 1, since its size depends on the characters or lengths that
    // differ.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ci), c.sign == 0);
  }
}

TEST(RtlStrings, CopyAndAppend) {
  // Room for 6 characters, or 12 bytes. The steps below share this buffer, and each starts from
  // what the one before left.
  char16_t buf[6];
  UNICODE_STRING d{0, sizeof buf, buf};
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"abcdefgh");
  RtlCopyUnicodeString(&d, &s);  // as much as fits, no room for a terminator
  EXPECT_EQ(View(d), u"abcdef");
  RtlCopyUnicodeString(&d, nullptr);
  // A null source empties the string but leaves its buffer in use for the next copy.
  EXPECT_EQ(d.Length, 0);

  RtlInitUnicodeString(&s, u"ab");
  RtlCopyUnicodeString(&d, &s);
  // Two characters leave room, so this time the terminator is written, over the old "c".
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"cd"), STATUS_SUCCESS);
  EXPECT_EQ(View(d), u"abcd");
  // "abcd" and "efg" would take 14 bytes. The append is refused as a whole and not cut as the copy
  // was.
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"efg"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(View(d), u"abcd");
  // 8 + 4 bytes fill the 12 exactly, which is allowed without a terminator.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &s), STATUS_SUCCESS);
  EXPECT_EQ(View(d), u"abcdab");
  EXPECT_EQ(RtlAppendUnicodeToString(&d, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(nullptr, u"x"), STATUS_INVALID_PARAMETER);
}

// Base 0 stands for 10, and 3 is not supported. The room column separates a number that just fits
// from one a digit too long.
TEST(RtlStrings, IntegerToString) {
  struct Case {
    ULONG value, base;
    USHORT room;  // bytes
    NTSTATUS status;
    const char16_t* text;
  } cases[] = {
      {0, 10, 32, STATUS_SUCCESS, u"0"},
      {4294967295u, 0, 32, STATUS_SUCCESS, u"4294967295"},
      {0xBEEF, 16, 32, STATUS_SUCCESS, u"BEEF"},
      {5, 2, 32, STATUS_SUCCESS, u"101"},
      {8, 8, 32, STATUS_SUCCESS, u"10"},
      {5, 3, 32, STATUS_INVALID_PARAMETER, nullptr},
      {12345678, 10, 16, STATUS_SUCCESS, u"12345678"},  // fits without its terminator
      {123456789, 10, 16, STATUS_BUFFER_OVERFLOW, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base);
    char16_t buf[16];
    // Length starts at 0, which lets the failing rows check that the string was not touched.
    UNICODE_STRING s{0, c.room, buf};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
    if (c.text) {
      EXPECT_EQ(View(s), c.text);
    } else {
      EXPECT_EQ(s.Length, 0);
    }
  }
}

// Base 0 lets the prefix choose the base. A minus sign gives the two's complement, so -12 is
// 0xFFFFFFF4.
TEST(RtlStrings, StringToInteger) {
  struct Case {
    const char16_t* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {u"42", 10, STATUS_SUCCESS, 42},
      {u"  -12", 0, STATUS_SUCCESS, 0xFFFFFFF4u},
      {u"+7", 10, STATUS_SUCCESS, 7},
      {u"0x1F", 0, STATUS_SUCCESS, 31},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"0o17", 0, STATUS_SUCCESS, 15},
      {u"1f", 16, STATUS_SUCCESS, 31},
      {u"12abc", 10, STATUS_SUCCESS, 12},      // stops at the first non-digit
      {u"4294967297", 10, STATUS_SUCCESS, 1},  // wraps
      {u"abc", 10, STATUS_INVALID_PARAMETER, 99},
      {u"", 0, STATUS_INVALID_PARAMETER, 99},
      {u"12", 7, STATUS_INVALID_PARAMETER, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::u16string_view(c.text).size() << " base " << c.base);
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    // The failing rows expect this 99 back, which shows that the output is written only on
    // success.
    ULONG v = 99;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &v), c.status);
    EXPECT_EQ(v, c.value);
  }
}

// Covers Latin, Cyrillic and Greek letters, one whose capital lies outside Latin-1 (U+00FF to
// U+0178), the final sigma, and characters that must stay as they are.
TEST(RtlStrings, UpperCase) {
  struct Case {
    char16_t in, out;
  } cases[] = {{u'a', u'A'}, {u'Z', u'Z'}, {u'ä', u'Ä'}, {u'ÿ', u'Ÿ'}, {u'ß', u'ß'}, {u'я', u'Я'},
               {u'ё', u'Ё'}, {u'ω', u'Ω'}, {u'ς', u'Σ'}, {u'ł', u'Ł'}, {u'ž', u'Ž'}, {u'1', u'1'}};
  for (const auto& c : cases) EXPECT_EQ(RtlUpcaseUnicodeChar(c.in), c.out) << static_cast<int>(c.in);
}

TEST(RtlMemory, Helpers) {
  char buf[8] = "abcdefg";
  // The 4 bytes "abcd" move up by one over themselves. A plain forward copy would repeat the first
  // letter.
  RtlMoveMemory(buf + 1, buf, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdfg");
  RtlFillMemory(buf, 3, 'x');
  EXPECT_STREQ(buf, "xxxcdfg");
  RtlCopyMemory(buf, "12", 2);
  EXPECT_EQ(RtlCompareMemory(buf, "12xcdfg", 7), 7u);
  // "12xc" agrees and the fifth byte differs, so the count is 4.
  EXPECT_EQ(RtlCompareMemory(buf, "12xczzz", 7), 4u);
  // Clears the 7 letters; the eighth byte is the terminator and was zero already.
  RtlZeroMemory(buf, 7);
  EXPECT_EQ(RtlCompareMemory(buf, "\0\0\0\0\0\0\0", 7), 7u);
  RtlZeroMemory(nullptr, 0);  // nothing to touch
  EXPECT_EQ(RtlCompareMemory(nullptr, nullptr, 0), 0u);
}

TEST(RtlMemory, NullWithALengthStopsTheMachine) {
  sim::nt::Kernel k;
  // The bug check reaches the test as an exception. Returning normally from the call is the
  // failure, which the line after it records.
  try {
    RtlZeroMemory(nullptr, 4);
    ADD_FAILURE() << "no bug check";
  } catch (const sim::nt::BugCheckError& e) {
    // The code Fault raises for a null pointer, different from the 0xA of a call made at too high
    // a level.
    EXPECT_EQ(e.record.code, 0x50u);
  }
}

}  // namespace
