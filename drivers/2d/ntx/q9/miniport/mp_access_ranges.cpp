// The published mapping requests: a caller (the memory manager's queue server) asks for the register
// aperture mapped for it, a display driver for the whole frame buffer, and a process for a view of it;
// each gives its mapping back when it is done.
#include <cstring>

#include "mp_core.h"
#include "win/ob.h"

extern "C" {

// Serves the requests that map the register aperture or the frame buffer and later unmap them.
// Each handler checks buffer lengths and pointers before it calls the video port; the frame-buffer
// mappers copy a result record out and set the returned byte count only on success. The register
// query copies its record out even when mapping fails, with a null second address and a count of
// zero. No handler records a mapping in the extension, so the caller must keep the address it got
// and pass it back to have it unmapped.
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
  // A null entry is skipped, and a failed unmap does not stop the loop, so the second address is
  // still released when the first one fails.
  for (PVOID a : addresses) {
    if (!a) continue;
    const ULONG s = VideoPortUnmapMemory(ext, a, NtCurrentProcess());
    // Keeps the first failure; a later success or a different error does not replace it.
    if (first == MP_OK) first = s;
  }
  return first;
}

namespace {

// Frame-buffer mappings are write-combined unless the adapter opted out.
ULONG FrameBufferSpace(PHW_DEVICE_EXTENSION ext) {
  // The driver's mapping and the process views both take their cache type from here, so views of
  // the same memory agree while the flag stays unchanged.
  return (ext->FeatureFlags.ulDisable1 & MPF1_DISABLE_VIDEO_USWC) ? VIDEO_MEMORY_SPACE_MEMORY
                                                                  : VIDEO_MEMORY_SPACE_P6CACHE;
}

}  // namespace

ULONG ulMPIoctlMapVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength < sizeof(PVOID) || !vrp->InputBuffer ||
      vrp->OutputBufferLength < sizeof(MP_VIDEO_MEMORY_INFORMATION) || !vrp->OutputBuffer)
    return MP_BUFFER_TOO_SMALL;
  ULONG length = ext->aulLength[MP_LENGTH_FRAME_BUFFER];
  if (length == 0) return MP_BAD_PARAMETER;
  PHYSICAL_ADDRESS at;
  at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER]);
  ULONG space = FrameBufferSpace(ext);
  PVOID mapped = nullptr;
  // The length and space go in as requests and come back as what the port driver mapped, so the
  // record below reports the length after the call.
  const ULONG status = VideoPortMapMemory(ext, at, &length, &space, &mapped);
  if (status != NO_ERROR) return status;
  // One mapping fills both address and length pairs, because the whole frame buffer is mapped at
  // once.
  const MP_VIDEO_MEMORY_INFORMATION out{mapped, length, mapped, length};
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = sizeof out;
  return MP_OK;
}

ULONG ulMPIoctlUnmapVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  PVOID address = nullptr;
  if (vrp->InputBufferLength < sizeof address || !vrp->InputBuffer) return MP_BUFFER_TOO_SMALL;
  std::memcpy(&address, vrp->InputBuffer, sizeof address);
  // A null address counts as already unmapped and succeeds without a call.
  return address ? VideoPortUnmapMemory(ext, address, NtCurrentProcess()) : MP_OK;
}

ULONG ulMPIoctlShareVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength < sizeof(VIDEO_SHARE_MEMORY) || !vrp->InputBuffer ||
      vrp->OutputBufferLength < sizeof(VIDEO_SHARE_MEMORY_INFORMATION) || !vrp->OutputBuffer)
    return MP_BUFFER_TOO_SMALL;
  VIDEO_SHARE_MEMORY in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  // The view lies inside the frame buffer, summed without wrapping.
  const ULONGLONG size = ext->aulLength[MP_LENGTH_FRAME_BUFFER];
  // For a 0x10000000-byte frame buffer, offset 0xFFFFF000 with size 0x2000 sums to 0x100001000 and
  // is refused; a 32-bit sum would wrap to 0x1000 and pass.
  if (in.ulViewSize == 0 || ULONGLONG{in.ulViewOffset} + in.ulViewSize > size) return MP_BAD_PARAMETER;
  PHYSICAL_ADDRESS at;
  at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER] + in.ulViewOffset);
  ULONG length = in.ulViewSize;
  // The user-mode bit makes the port driver map into the process named by the handle below instead
  // of into system space.
  ULONG space = FrameBufferSpace(ext) | VIDEO_MEMORY_SPACE_USER_MODE;
  PVOID mapped = in.hProcess;  // a user mapping names its process here
  const ULONG status = VideoPortMapMemory(ext, at, &length, &space, &mapped);
  if (status != NO_ERROR) return status;
  const VIDEO_SHARE_MEMORY_INFORMATION out{in.ulViewOffset, length, mapped};
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = sizeof out;
  return MP_OK;
}

ULONG ulMPIoctlUnshareVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength < sizeof(VIDEO_SHARE_MEMORY) || !vrp->InputBuffer) return MP_BUFFER_TOO_SMALL;
  VIDEO_SHARE_MEMORY in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  // The request has the same layout as the one for sharing, but here the address field must hold
  // the view's mapped address, and the handle must name the process that holds the view.
  return VideoPortUnmapMemory(ext, in.pvRequestedAddress, in.hProcess);
}

}  // extern "C"
