// Requests that read the option table and read or write registry values under the adapter's key for
// the display drivers and the memory manager.
#include <algorithm>
#include <cstring>

#include "mp_dispatch.h"

namespace {

// Where a pointer of the record lies in the request's own buffer (the one system buffer of input and
// output), what it names must lie there too, clear of the record that the answer rewrites. A name
// there must end inside the buffer.
bool InsideRequest(PVIDEO_REQUEST_PACKET vrp, const void* p, ULONG* offset) {
  const auto base = reinterpret_cast<ULONG_PTR>(vrp->InputBuffer);
  const ULONG length = std::max(vrp->InputBufferLength, vrp->OutputBufferLength);
  const auto at = reinterpret_cast<ULONG_PTR>(p);
  if (at < base || at - base >= length) return false;
  *offset = static_cast<ULONG>(at - base);
  return true;
}

// A name outside the request: resident memory up to its terminator, which comes within the longest
// name the registry takes.
bool NameResident(PCSTR name) {
  constexpr ULONG kMostBytes = 256;
  for (ULONG i = 0; i < kMostBytes; ++i) {
    const auto at = reinterpret_cast<ULONG_PTR>(name) + i;
    if ((i == 0 || at % PAGE_SIZE == 0) && !bMPRangeResident(reinterpret_cast<PVOID>(at), 1)) return false;
    if (name[i] == 0) return true;
  }
  return false;
}

// Where a pointer lies outside the request, what it names must be resident memory: a caller's stale
// pointer is refused rather than read or written.
bool NamesFit(PVIDEO_REQUEST_PACKET vrp, const MP_REGISTRY_VALUE_REQUEST& r) {
  const ULONG length = std::max(vrp->InputBufferLength, vrp->OutputBufferLength);
  ULONG at = 0;
  if (InsideRequest(vrp, r.pvData, &at)) {
    if (at < MP_REGISTRY_VALUE_REQUEST_SIZE || r.ulLength > length - at) return false;
  } else if (!bMPRangeResident(r.pvData, r.ulLength)) {
    return false;
  }
  if (InsideRequest(vrp, r.pszValueName, &at)) {
    if (at < MP_REGISTRY_VALUE_REQUEST_SIZE) return false;
    if (!std::memchr(static_cast<const UCHAR*>(vrp->InputBuffer) + at, 0, length - at)) return false;
  } else if (!NameResident(r.pszValueName)) {
    return false;
  }
  return true;
}

// The value record of a registry-value request, from the request's one buffer: it holds the record when
// the input or the output is that long, so only both shorter refuse. False also when a field is null, or
// the record names bytes beyond the buffer that holds them.
bool ReadValueRequest(PVIDEO_REQUEST_PACKET vrp, MP_REGISTRY_VALUE_REQUEST* out) {
  if (!vrp->InputBuffer || std::max(vrp->InputBufferLength, vrp->OutputBufferLength) < MP_REGISTRY_VALUE_REQUEST_SIZE)
    return false;
  std::memcpy(out, vrp->InputBuffer, sizeof *out);
  return out->pszValueName && out->pvData && out->ulLength != 0 && NamesFit(vrp, *out);
}

// The record goes back when the output holds it; a shorter output gets nothing back.
void Answer(PVIDEO_REQUEST_PACKET vrp, const MP_REGISTRY_VALUE_REQUEST& r) {
  if (!vrp->OutputBuffer || vrp->OutputBufferLength < MP_REGISTRY_VALUE_REQUEST_SIZE) return;
  std::memcpy(vrp->OutputBuffer, &r, sizeof r);
  vrp->StatusBlock->Information = MP_REGISTRY_VALUE_REQUEST_SIZE;
}

}  // namespace

extern "C" {

ULONG ulMPIoctlReadOption(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(ULONG) || vrp->OutputBufferLength != sizeof(MP_OPTION_VALUE) ||
      !vrp->InputBuffer || !vrp->OutputBuffer)
    return MP_BAD_PARAMETER;
  ULONG key = 0;
  std::memcpy(&key, vrp->InputBuffer, sizeof key);
  // A key without a row leaves the record as the caller's buffer holds it (its found flag included).
  MP_OPTION_VALUE value;
  std::memcpy(&value, vrp->OutputBuffer, sizeof value);
  vMPReadOptionValue(ext, key, &value);
  std::memcpy(vrp->OutputBuffer, &value, sizeof value);
  vrp->StatusBlock->Information = sizeof value;
  return MP_OK;
}

ULONG ulMPIoctlReadRegistryValue(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  MP_REGISTRY_VALUE_REQUEST r;
  if (!ReadValueRequest(vrp, &r)) return MP_BUFFER_TOO_SMALL;
  ULONG length = r.ulLength;
  if (!bMPReadRegistryValue(MPHandleOf(ext), r.pszValueName, r.pvData, &length)) return MP_BUFFER_TOO_SMALL;
  r.ulLength = length;
  Answer(vrp, r);
  return MP_OK;
}

ULONG ulMPIoctlWriteRegistryValue(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  MP_REGISTRY_VALUE_REQUEST r;
  if (!ReadValueRequest(vrp, &r)) return MP_BUFFER_TOO_SMALL;
  if (!bMPWriteRegistryValue(MPHandleOf(ext), r.pszValueName, r.pvData, r.ulLength)) return MP_BUFFER_TOO_SMALL;
  Answer(vrp, r);
  return MP_OK;
}

}  // extern "C"
