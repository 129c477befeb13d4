// The published mapping requests for the register aperture: a caller (the memory manager's queue server)
// asks for the aperture mapped for it and gives the mapping back when it is done.
#include <cstring>

#include "mp_core.h"
#include "win/ob.h"

extern "C" {

ULONG ulMPIoctlQueryPublicAccessRanges(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->OutputBufferLength < sizeof(MP_PUBLIC_ACCESS_RANGES) || !vrp->OutputBuffer) return MP_BUFFER_TOO_SMALL;
  MP_PUBLIC_ACCESS_RANGES out;
  std::memcpy(&out, vrp->OutputBuffer, sizeof out);  // the first record's two words stay as they came
  out.aRanges[0].pvVirtualAddress = nullptr;
  out.aRanges[1] = MP_PUBLIC_ACCESS_RANGE{};
  ULONG status = MP_OK;
  ULONG length = ext->aulLength[MP_LENGTH_REGISTERS];
  if (length != 0) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_REGISTERS]);
    ULONG space = VIDEO_MEMORY_SPACE_MEMORY;
    PVOID mapped = nullptr;
    status = VideoPortMapMemory(ext, at, &length, &space, &mapped);
    if (status == NO_ERROR) {
      out.aRanges[1].ulMappedInIoSpace = space;
      out.aRanges[1].pvVirtualAddress = mapped;
    }
  }
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = status == NO_ERROR ? sizeof out : 0;
  return status;
}

ULONG ulMPIoctlFreePublicAccessRanges(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  PVOID addresses[2] = {};
  if (vrp->InputBufferLength < sizeof addresses || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  std::memcpy(addresses, vrp->InputBuffer, sizeof addresses);
  ULONG first = MP_OK;
  for (PVOID a : addresses) {
    if (!a) continue;
    const ULONG s = VideoPortUnmapMemory(ext, a, NtCurrentProcess());
    if (first == MP_OK) first = s;
  }
  return first;
}

}  // extern "C"
