// Text helpers shared by the registry, the files and the Rtl string calls: the system's upper-casing
// of UTF-16 (for names compared without regard to case) and UTF-8 <-> UTF-16 conversion.
#pragma once

#include <string>
#include <string_view>

#include "win/zw.h"

namespace sim::nt {

// Upper case of one UTF-16 unit: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and full-width Latin
// letters; every other unit is its own upper case.
char16_t UpcaseChar(char16_t c);
std::u16string Upcase(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 comparing upper-cased units, then lengths.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// UTF-16 to UTF-8. A lone surrogate is written as its own three-byte sequence, so names that are not
// well-formed UTF-16 still survive a round trip through text.
std::string ToUtf8(std::u16string_view s);
// UTF-8 to UTF-16; false on a malformed sequence (overlong, truncated, beyond U+10FFFF). Three-byte
// encodings of surrogates are accepted (see ToUtf8).
bool FromUtf8(std::string_view s, std::u16string* out);
// As FromUtf8, with U+FFFD for each malformed byte (for text from the simulator's own code).
std::u16string FromUtf8Lenient(std::string_view s);

// Checks of what drivers pass to the Zw and Rtl calls.
// A counted string whose fields agree: even Length, Length <= MaximumLength, a buffer when Length > 0.
bool ValidString(const UNICODE_STRING* s);
inline std::u16string_view View(const UNICODE_STRING& s) {
  return s.Length ? std::u16string_view(s.Buffer, s.Length / 2) : std::u16string_view();
}
// The name of an OBJECT_ATTRIBUTES after checking the record (size, attribute bits, name string).
NTSTATUS ObjectName(const OBJECT_ATTRIBUTES* oa, std::u16string_view* name);
// Registry and file calls are made below dispatch level: above it they stop the machine (bug check 0xA).
void CheckCallerIrql();
// The length of a terminated UTF-16 string of at most `limit` units; SIZE_MAX when longer.
std::size_t BoundedLength(const char16_t* s, std::size_t limit);

}  // namespace sim::nt
