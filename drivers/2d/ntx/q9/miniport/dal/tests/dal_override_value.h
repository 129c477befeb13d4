// A detailed-timing override value as it stands in the registry: 68 bytes, the header word and fifteen
// 8-digit BCD fields, with the checksum of their parsed form. Shared by the layer's unit tests and the
// booted-rig tests, which write it before a boot (and cannot include the layer's own headers beside the
// miniport's), so the checksum is worked out here: the one's complement of the one's-complement sum of
// the sixteen parsed words.
#pragma once

#include <vector>

#include "win/types.h"

namespace dal_kit {

// The value with the given header and fields, its checksum made right (or off by the delta).
inline std::vector<UCHAR> OverrideValue(USHORT header, const ULONG (&fields)[15], int checksum_delta = 0) {
  std::vector<UCHAR> v(68);
  v[2] = static_cast<UCHAR>(header >> 8);
  v[3] = static_cast<UCHAR>(header);
  USHORT words[16] = {header};
  for (int f = 0; f < 15; ++f) {
    ULONG x = fields[f];
    for (int b = 3; b >= 0; --b) {
      v[4 + 4 * f + b] = static_cast<UCHAR>((x % 10) | ((x / 10) % 10) << 4);
      x /= 100;
    }
    words[1 + f] = static_cast<USHORT>(fields[f] % 65536);
  }
  ULONG folded = 0;
  for (USHORT w : words) {
    folded += w;
    folded = (folded & 0xFFFF) + (folded >> 16);
  }
  const USHORT sum = static_cast<USHORT>(static_cast<USHORT>(~folded) + checksum_delta);
  v[66] = static_cast<UCHAR>(sum >> 8);
  v[67] = static_cast<UCHAR>(sum);
  return v;
}

}  // namespace dal_kit
