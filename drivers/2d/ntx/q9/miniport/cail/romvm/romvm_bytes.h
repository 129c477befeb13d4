// Byte access to the image shared by the interpreter's files: little-endian reads (callers check the
// bounds first) and the bounds test itself.
#pragma once

#include "win/types.h"

namespace romvm {

inline ULONG Get8(const UCHAR* p) { return p[0]; }
inline ULONG Get16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
inline ULONG Get32(const UCHAR* p) { return Get16(p) | Get16(p + 2) << 16; }

// True when [offset, offset + bytes) lies inside a space of `size` bytes.
inline bool Inside(ULONGLONG offset, ULONGLONG bytes, ULONGLONG size) {
  return offset <= size && bytes <= size - offset;
}

}  // namespace romvm
