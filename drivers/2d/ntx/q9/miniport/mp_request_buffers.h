// The buffers of a request packet: size checks, reading the input, answering with a record.
#pragma once

#include <cstring>

#include "win/video.h"

// The input (output) buffer is there and holds at least n bytes.
inline bool InputHolds(PVIDEO_REQUEST_PACKET vrp, ULONG n) { return vrp->InputBuffer && vrp->InputBufferLength >= n; }
inline bool OutputHolds(PVIDEO_REQUEST_PACKET vrp, ULONG n) {
  return vrp->OutputBuffer && vrp->OutputBufferLength >= n;
}

// The input buffer's first bytes as a T (the caller has checked its size).
template <typename T>
T InputAs(PVIDEO_REQUEST_PACKET vrp) {
  T v;
  std::memcpy(&v, vrp->InputBuffer, sizeof v);
  return v;
}

// Answers with the first length bytes of v (the caller has checked the output's size).
template <typename T>
void ReplyWith(PVIDEO_REQUEST_PACKET vrp, const T& v, ULONG length = sizeof(T)) {
  std::memcpy(vrp->OutputBuffer, &v, length);
  vrp->StatusBlock->Information = length;
}
