// Run-time library: counted strings and memory helpers.
#include "win/rtl.h"

#include <algorithm>
#include <cstring>

#include "nt/rtl_text.h"
#include "win/ke.h"
#include "win/mm.h"

namespace {

constexpr ULONG kStringTag = 0x536C7452;  // 'RtlS' as it reads in a pool dump
// An even limit, so it never splits a character. With the terminator it makes 0xFFFE, which still
// fits the 16-bit MaximumLength.
constexpr std::size_t kMaxUnicodeBytes = 0xFFFC;
// One more byte for the terminator gives 0xFFFF, the largest count the field can hold.
constexpr std::size_t kMaxAnsiChars = 0xFFFE;

// Returns null when the pool has no room, which the callers turn into STATUS_NO_MEMORY. The
// buffers go back through RtlFreeUnicodeString or RtlFreeAnsiString.
void* PoolAllocate(SIZE_T bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, kStringTag); }

void PoolFree(void* p) { ExFreePool(p); }

// Touching a null pointer stops the machine, as the access would.
[[noreturn]] void Fault(const void* address, bool write) {
  KeBugCheckEx(0x50 /* PAGE_FAULT_IN_NONPAGED_AREA */, reinterpret_cast<ULONG_PTR>(address), write ? 1 : 0, 0, 0);
}

// Code page 1252 at 0x80..0x9F; the rest of the page is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Only 0x80 to 0x9F need the table: 0x99 is entry 25, U+2122. Every other byte is its own code.
char16_t AnsiToUnit(unsigned char c) { return (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : c; }

// The reverse of AnsiToUnit, by searching the table: U+20AC is entry 0 and becomes 0x80. A
// character with no place in the page, such as U+03A9, becomes a question mark.
char UnitToAnsi(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == u) return static_cast<char>(0x80 + i);
  return '?';
}

// An empty string may have a null buffer; one with a length may not.
bool ValidAnsi(const ANSI_STRING* s) { return s && s->Length <= s->MaximumLength && (s->Length == 0 || s->Buffer); }

// Appends all of the text or none of it: both checks come before the first write, so a refused
// call leaves the destination as it was.
NTSTATUS Append(PUNICODE_STRING d, const WCHAR* src, std::size_t bytes) {
  if (!d || d->Length > d->MaximumLength || (d->MaximumLength && !d->Buffer)) return STATUS_INVALID_PARAMETER;
  // The sum is made in size_t because two 16-bit lengths can add up to more than a USHORT holds.
  if (std::size_t{d->Length} + bytes > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // memmove, since the source may lie in the destination's own buffer, as when a string is
  // appended to itself.
  if (bytes) std::memmove(reinterpret_cast<char*>(d->Buffer) + d->Length, src, bytes);
  d->Length = static_cast<USHORT>(d->Length + bytes);
  // The terminator is a courtesy and not counted. Length 8 plus 4 bytes fills a maximum of 12 and
  // succeeds without one.
  if (std::size_t{d->Length} + 2 <= d->MaximumLength) d->Buffer[d->Length / 2] = 0;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Copies no text: the record points at s, which must outlive it. A null s gives an empty string,
// while a null d stops the machine.
void RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
  if (!d) Fault(d, true);
  if (!s) {
    *d = {0, 0, nullptr};
    return;
  }
  std::size_t n = sim::nt::BoundedLength(s, kMaxUnicodeBytes / 2);
  // Text with no end within 32766 characters is cut to that length instead of being refused, as
  // the function has no status to return.
  std::size_t bytes = n == SIZE_MAX ? kMaxUnicodeBytes : n * 2;
  d->Length = static_cast<USHORT>(bytes);
  d->MaximumLength = static_cast<USHORT>(bytes + 2);
  d->Buffer = const_cast<PWSTR>(s);
}

void RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
  if (!d) Fault(d, true);
  if (!s) {
    *d = {0, 0, nullptr};
    return;
  }
  // The count stops at the limit, so longer text is cut and both lengths still fit their fields.
  std::size_t n = strnlen(s, kMaxAnsiChars);
  d->Length = static_cast<USHORT>(n);
  d->MaximumLength = static_cast<USHORT>(n + 1);
  d->Buffer = const_cast<PCHAR>(s);
}

// The destination's fields are set only after all checks and the conversion, so on failure it
// keeps its old text. With allocate set, its previous Buffer is replaced and not freed.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate) {
  if (!d || !ValidAnsi(s)) return STATUS_INVALID_PARAMETER;
  const std::size_t bytes = std::size_t{s->Length} * 2;
  // The result and its terminator must fit a 16-bit count: 32766 characters make 65534 bytes and
  // pass, 32767 make 65536 and do not.
  if (bytes + 2 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  PWSTR out;
  USHORT max;
  if (allocate) {
    out = static_cast<PWSTR>(PoolAllocate(bytes + 2));
    if (!out) return STATUS_NO_MEMORY;
    max = static_cast<USHORT>(bytes + 2);
  } else {
    // Unlike the append functions, this one insists on room for the terminator.
    if (!d->Buffer || d->MaximumLength < bytes + 2) return STATUS_BUFFER_OVERFLOW;
    out = d->Buffer;
    max = d->MaximumLength;
  }
  for (USHORT i = 0; i < s->Length; ++i) out[i] = AnsiToUnit(static_cast<unsigned char>(s->Buffer[i]));
  out[s->Length] = 0;
  d->Buffer = out;
  d->MaximumLength = max;
  d->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// Works unit by unit and gives one byte for each, so the size is known beforehand. A surrogate
// pair comes out as two question marks.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
  if (!d || !sim::nt::ValidString(s)) return STATUS_INVALID_PARAMETER;
  const std::size_t chars = s->Length / 2;
  if (chars + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  PCHAR out;
  USHORT max;
  if (allocate) {
    out = static_cast<PCHAR>(PoolAllocate(chars + 1));
    if (!out) return STATUS_NO_MEMORY;
    max = static_cast<USHORT>(chars + 1);
  } else {
    if (!d->Buffer || d->MaximumLength < chars + 1) return STATUS_BUFFER_OVERFLOW;
    out = d->Buffer;
    max = d->MaximumLength;
  }
  for (std::size_t i = 0; i < chars; ++i) out[i] = UnitToAnsi(s->Buffer[i]);
  out[chars] = 0;
  d->Buffer = out;
  d->MaximumLength = max;
  d->Length = static_cast<USHORT>(chars);
  return STATUS_SUCCESS;
}

// Meant for strings whose buffer came from an allocating conversion. One set up by
// RtlInitUnicodeString points at text the pool does not own. Clearing the record makes a second
// call harmless.
void RtlFreeUnicodeString(PUNICODE_STRING s) {
  if (!s) return;
  if (s->Buffer) PoolFree(s->Buffer);
  *s = {0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING s) {
  if (!s) return;
  if (s->Buffer) PoolFree(s->Buffer);
  *s = {0, 0, nullptr};
}

// The first differing character decides. If the shorter string is a prefix of the other, the byte
// lengths do: "ab" against "abc" gives 4 - 6 = -2. Callers should use only the sign.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
  if (!a) Fault(a, false);
  if (!b) Fault(b, false);
  std::size_t n = std::min(a->Length, b->Length) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = a->Buffer[i], y = b->Buffer[i];
    if (ci) x = sim::nt::UpcaseChar(x), y = sim::nt::UpcaseChar(y);
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(a->Length) - static_cast<LONG>(b->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
  if (!a) Fault(a, false);
  if (!b) Fault(b, false);
  // Different lengths settle the answer without reading the text.
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, ci) == 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!d) Fault(d, true);
  if (!s) {
    d->Length = 0;
    return;
  }
  // Text that does not fit is cut without a status. The mask keeps the count even, so half a
  // character is never copied.
  std::size_t n = std::min<std::size_t>(s->Length, d->MaximumLength) & ~std::size_t{1};
  if (n) std::memmove(d->Buffer, s->Buffer, n);
  d->Length = static_cast<USHORT>(n);
  if (n + 2 <= d->MaximumLength) d->Buffer[n / 2] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
  // Null text counts as nothing to append, which succeeds as long as there is a destination.
  if (!s) return d ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  std::size_t n = sim::nt::BoundedLength(s, kMaxUnicodeBytes / 2);
  if (n == SIZE_MAX) return STATUS_BUFFER_TOO_SMALL;
  return Append(d, s, n * 2);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!sim::nt::ValidString(s)) return STATUS_INVALID_PARAMETER;
  return Append(d, s->Buffer, s->Length);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return sim::nt::UpcaseChar(c); }

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s) {
  if (base == 0) base = 10;
  if ((base != 2 && base != 8 && base != 10 && base != 16) || !s) return STATUS_INVALID_PARAMETER;
  // A 32-bit value in base 2 has at most 32 digits, so the array is large enough for each base.
  char16_t digits[33];
  std::size_t n = 0;
  // Digits come out lowest first and are reversed when copied. The test at the end of the loop
  // lets 0 produce one digit.
  do {
    ULONG d = value % base;
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    value /= base;
  } while (value);
  // Only the digits have to fit: 8 digits go into 16 bytes without a terminator, 9 are refused and
  // the string is left alone.
  if (n * 2 > s->MaximumLength || !s->Buffer) return STATUS_BUFFER_OVERFLOW;
  for (std::size_t i = 0; i < n; ++i) s->Buffer[i] = digits[n - 1 - i];
  s->Length = static_cast<USHORT>(n * 2);
  if (n * 2 + 2 <= s->MaximumLength) s->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value) {
  if (!sim::nt::ValidString(s) || !value) return STATUS_INVALID_PARAMETER;
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  std::u16string_view t = sim::nt::View(*s);
  std::size_t i = 0;
  while (i < t.size() && t[i] <= u' ') ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  if (base == 0) {
    base = 10;
    // A prefix counts only when base is 0, and it needs a character after the zero, so "0" alone
    // is read as a digit. "0x1F" switches to base 16 and goes on at "1F".
    if (i + 1 < t.size() && t[i] == u'0') {
      char16_t p = t[i + 1];
      ULONG b = (p == u'x' || p == u'X') ? 16 : (p == u'o' || p == u'O') ? 8 : (p == u'b' || p == u'B') ? 2 : 0;
      if (b) base = b, i += 2;
    }
  }
  ULONG v = 0;
  std::size_t digits = 0;
  for (; i < t.size(); ++i, ++digits) {
    char16_t c = t[i];
    // Anything that is no digit becomes 99, above every base, so a single comparison ends the
    // number both there and at digits too large for the base.
    ULONG d = (c >= u'0' && c <= u'9')   ? c - u'0'
              : (c >= u'a' && c <= u'f') ? c - u'a' + 10
              : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                         : 99;
    if (d >= base) break;
    // Unsigned arithmetic wraps on overflow without an error: 4294967297 gives 1.
    v = v * base + d;
  }
  // Fails when no digit was read, including a sign or prefix alone, and leaves *value untouched.
  if (!digits) return STATUS_INVALID_PARAMETER;
  *value = negative ? 0u - v : v;
  return STATUS_SUCCESS;
}

void RtlZeroMemory(PVOID d, SIZE_T n) {
  // A zero length returns before the pointer is looked at, so null is allowed then. The other
  // memory helpers keep the same order.
  if (!n) return;
  if (!d) Fault(d, true);
  std::memset(d, 0, n);
}

void RtlFillMemory(PVOID d, SIZE_T n, UCHAR fill) {
  if (!n) return;
  if (!d) Fault(d, true);
  std::memset(d, fill, n);
}

// The ranges must not overlap; RtlMoveMemory is the one for that.
void RtlCopyMemory(PVOID d, PCVOID s, SIZE_T n) {
  if (!n) return;
  if (!d) Fault(d, true);
  if (!s) Fault(s, false);
  std::memcpy(d, s, n);
}

void RtlMoveMemory(PVOID d, PCVOID s, SIZE_T n) {
  if (!n) return;
  if (!d) Fault(d, true);
  if (!s) Fault(s, false);
  std::memmove(d, s, n);
}

// Returns how many leading bytes are equal, not an ordering. A result of n means the blocks match.
SIZE_T RtlCompareMemory(PCVOID a, PCVOID b, SIZE_T n) {
  if (!n) return 0;
  if (!a) Fault(a, false);
  if (!b) Fault(b, false);
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  SIZE_T i = 0;
  while (i < n && x[i] == y[i]) ++i;
  return i;
}

}  // extern "C"
