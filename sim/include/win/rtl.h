// Run-time library: counted strings, memory helpers (functions here, not macros), and registry
// shortcuts over the Zw calls.
#pragma once

#include "win/status.h"
#include "win/types.h"
#include "win/zw.h"

extern "C" {

using PCANSI_STRING = const ANSI_STRING*;

// ---- counted strings ----
// Lengths are bytes. Functions that write a terminator do so only when it fits in MaximumLength.
// ANSI text is code page 1252; characters it cannot hold become '?'.
// Sources longer than 0xFFFC bytes are cut to that length.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Allocate TRUE: the buffer comes from paged pool (free it with RtlFreeUnicodeString / RtlFreeAnsiString).
// Otherwise the destination's buffer must hold the text and its terminator (else STATUS_BUFFER_OVERFLOW,
// destination unchanged).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Copies as much as fits; a null source empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL (destination unchanged) when the result does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// Base 0 means 10; 2, 8, 10 and 16 are accepted (hex digits upper case). STATUS_BUFFER_OVERFLOW when the
// digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Leading blanks, an optional sign, then digits; with base 0 a prefix "0x", "0o" or "0b" picks the base,
// else 10. Parsing stops at the first character that is not a digit; a string without digits gives
// STATUS_INVALID_PARAMETER. Digits beyond 32 bits wrap, as on the system.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// ---- memory ----
// A null pointer with a nonzero length stops the machine (bug check 0x50), as touching it would.
void RtlZeroMemory(PVOID Destination, SIZE_T Length);
void RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
void RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length);     // regions must not overlap
void RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length);     // regions may overlap
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length);  // count of leading equal bytes

// ---- registry shortcuts ----
// RelativeTo picks the key that Path is relative to. RTL_REGISTRY_HANDLE: Path is a key handle.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;    // Path is "\Registry\..."
constexpr ULONG RTL_REGISTRY_SERVICES = 1;    // \Registry\Machine\System\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_CONTROL = 2;     // \Registry\Machine\System\CurrentControlSet\Control
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;  // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;   // \Registry\Machine\Hardware\DeviceMap
constexpr ULONG RTL_REGISTRY_USER = 5;        // the current user's key
constexpr ULONG RTL_REGISTRY_MAXIMUM = 6;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

// Writes a value into an existing key (STATUS_OBJECT_NAME_NOT_FOUND when the key is missing).
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
// Creates every missing key along Path.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
// STATUS_SUCCESS when the key exists.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);

}  // extern "C"
