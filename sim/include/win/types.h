// Windows base types as the deliverables see them, with Windows widths on a 64-bit build:
// ULONG/LONG are 32-bit, WCHAR is UTF-16, BOOL is 32-bit, BOOLEAN 8-bit, *_PTR pointer-sized.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives drivers and user programs one vocabulary of fixed-width scalars and small records, so that
// layouts and casts written for Windows hold on a 64-bit build where the compiler's own long may
// be wider than 32 bits. Handles and the pointer-sized integers convert into each other without
// loss, while a trip through ULONG or LONG drops the upper half. The size checks stop the build if
// a record's layout drifts.
#define TESSIVO_EXPORT extern "C" __attribute__((visibility("default")))

using VOID = void;
using PVOID = void*;
using LPVOID = void*;
using PCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;

using CHAR = char;
using PCHAR = char*;
using PCSTR = const char*;
using PSTR = char*;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using BYTE = std::uint8_t;
using PBYTE = BYTE*;
using BOOLEAN = std::uint8_t;
using PBOOLEAN = BOOLEAN*;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using PUSHORT = USHORT*;
using WORD = std::uint16_t;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LONG = std::int32_t;
using PLONG = LONG*;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using DWORD = std::uint32_t;
using PDWORD = DWORD*;
using INT = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using PULONGLONG = ULONGLONG*;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using SIZE_T = std::size_t;
using PSIZE_T = SIZE_T*;
using DWORD_PTR = std::uintptr_t;
using KAFFINITY = ULONG_PTR;
using PFN_NUMBER = ULONG;
using PPFN_NUMBER = PFN_NUMBER*;

using NTSTATUS = LONG;
using VP_STATUS = LONG;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The halves line up with QuadPart on a little-endian machine. For QuadPart = -1, LowPart is
// 0xFFFFFFFF and HighPart is -1, so the sign sits in HighPart.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Buffer need not end in a terminator, so walk it by Length / 2 characters. The text "abc" has
// Length 6 and, with room for a terminator, MaximumLength 8.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Tests the sign bit: 0xC0000001 is negative as a LONG and fails, as do 0x8xxxxxxx warnings, while
// positive statuses pass.
inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Processor modes and interrupt request levels.
using KPROCESSOR_MODE = char;
enum MODE : char { KernelMode = 0, UserMode = 1 };
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL = 5;  // the level interrupts of the simulated devices are delivered at
constexpr KIRQL HIGH_LEVEL = 31;
