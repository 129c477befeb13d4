/*
 * Case-blind comparison and text conversion, both done in small steps. Upcase and the comparisons
 * pass each unit through UpcaseChar, so they agree on which names are the same. The two UTF-8
 * readers loop over Decode and Append16 and differ only in what they do with a malformed byte,
 * while ToUtf8 joins surrogate pairs and hands each code point to PutText. The remaining functions
 * check strings, records and the interrupt level that callers arrive with.
 */
#include "nt/rtl_text.h"

#include <algorithm>
#include <cstdint>

#include "win/ke.h"

namespace sim::nt {

char16_t UpcaseChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c < 0x100) {
    if (c == 0xFF) return 0x178;
    // 0xF7 is the division sign, not a letter; without the exception it would turn into 0xD7, the
    // multiplication sign.
    if (c >= 0xE0 && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
  }
  if (c < 0x180) {
    // Latin Extended-A: upper/lower pairs, even first in two runs and odd first in two others.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return static_cast<char16_t>(c & ~1u);
    // Here the capital is the odd unit: 0x13A becomes 0x139, and 0x139 stays. Units between the
    // runs, such as 0x131, 0x138 and 0x17F, are returned unchanged.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    return c;
  }
  // 0x3C2 is the final sigma. Subtracting 0x20 would give 0x3A2, which is no letter, so it shares
  // the capital 0x3A3 with 0x3C3.
  if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t{0x3A3} : static_cast<char16_t>(c - 0x20);
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

std::u16string Upcase(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = UpcaseChar(c);
  return r;
}

// The first differing unit decides, by its upper-cased value: "a_" sorts after "ab" because 0x5F
// is above 0x42. When one string is a prefix of the other, the shorter comes first.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = UpcaseChar(a[i]), y = UpcaseChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

namespace {
void PutText(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC. Lone surrogates also take this branch: 0xD800 becomes ED A0 80.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one sequence at s[i]; returns its length, 0 when malformed.
std::size_t Decode(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t v;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, v = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, v = b & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, which is overlong, and F4 90
  // 80 80 to 0x110000.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  *cp = v;
  return n;
}

void Append16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Leaves 20 bits to split in halves: U+1F600 gives 0xF600, hence the pair D83D DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}
}  // namespace

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    PutText(out, c);
  }
  return out;
}

// The result is built aside and moved out at the end, so a failure leaves *out as it was.
bool FromUtf8(std::string_view s, std::u16string* out) {
  std::u16string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = Decode(s, i, &cp);
    if (!n) return false;
    Append16(r, cp);
    i += n;
  }
  *out = std::move(r);
  return true;
}

std::u16string FromUtf8Lenient(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = Decode(s, i, &cp);
    if (!n) {
      r += u'\uFFFD';
      // Only one byte is skipped, so a truncated E2 82 yields two replacement characters.
      ++i;
      continue;
    }
    Append16(r, cp);
    i += n;
  }
  return r;
}

bool ValidString(const UNICODE_STRING* s) {
  return s && s->Length % 2 == 0 && s->Length <= s->MaximumLength && (s->Length == 0 || s->Buffer);
}

// A missing name is accepted only with a root directory, and then gives an empty view. Otherwise
// the view points into the caller's buffer, which must outlive it.
NTSTATUS ObjectName(const OBJECT_ATTRIBUTES* oa, std::u16string_view* name) {
  if (!oa || oa->Length != sizeof(OBJECT_ATTRIBUTES) || (oa->Attributes & ~OBJ_VALID_ATTRIBUTES))
    return STATUS_INVALID_PARAMETER;
  if (!oa->ObjectName) {
    if (!oa->RootDirectory) return STATUS_OBJECT_NAME_INVALID;
    *name = {};
    return STATUS_SUCCESS;
  }
  if (!ValidString(oa->ObjectName)) return STATUS_INVALID_PARAMETER;
  *name = View(*oa->ObjectName);
  return STATUS_SUCCESS;
}

void CheckCallerIrql() {
  KIRQL level = KeGetCurrentIrql();
  if (level > APC_LEVEL) KeBugCheckEx(0xA /* IRQL_NOT_LESS_OR_EQUAL */, 0, level, 0, 0);
}

// Reads up to limit + 1 units: with limit 3, "abc" gives 3 and "abcd" gives SIZE_MAX.
std::size_t BoundedLength(const char16_t* s, std::size_t limit) {
  for (std::size_t n = 0; n <= limit; ++n)
    if (!s[n]) return n;
  return SIZE_MAX;
}

}  // namespace sim::nt
