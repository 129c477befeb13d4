// The array group of requests: the target adapter that redirected requests run on, the adapter's array
// record with its member bit, and the redirect flag. The dispatcher never redirects these; they always
// act on the adapter that received them.
#include <cstring>

#include "mp_dispatch.h"

namespace {

// The bits the miniport derives itself: a caller's record never changes them.
constexpr ULONG kDerivedFlags = MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE | MP_ARRAY_NOT_VGA_COMPATIBLE;

bool HasInput(PVIDEO_REQUEST_PACKET vrp, ULONG bytes) { return vrp->InputBuffer && vrp->InputBufferLength >= bytes; }
bool HasOutput(PVIDEO_REQUEST_PACKET vrp, ULONG bytes) {
  return vrp->OutputBuffer && vrp->OutputBufferLength >= bytes;
}

// TRUE when the array map of `owner` lists adapter number `number` while its multi-screen bit is set.
bool ListsAsMember(PHW_DEVICE_EXTENSION owner, UCHAR number) {
  if (!(owner->ArrayConfig.ulFlags & MP_ARRAY_MULTI_SCREEN)) return false;
  for (unsigned i = 0; i < MP_ARRAY_MAP_ENTRIES; ++i) {
    const UCHAR entry = owner->ArrayConfig.aucArrayMap[i];
    if (entry == 0xFF) return false;
    if (entry == number) return true;
  }
  return false;
}

ULONG AnswerArrayConfig(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!HasOutput(vrp, sizeof(MP_ARRAY_CONFIG))) return MP_BUFFER_TOO_SMALL;
  MP_ARRAY_CONFIG reply = ext->ArrayConfig;
  reply.ulFlags &= ~MP_ARRAY_MEMBER;
  // Every started adapter is asked, whatever its row: rows and adapter numbers differ after a
  // failed find. An adapter whose own map lists it is a member of its own array.
  const UCHAR me = static_cast<UCHAR>(ext->ArrayConfig.ulAdapterNumber);
  for (const MP_ADAPTER_ENTRY& row : g_MPDriver.aAdapters) {
    PHW_DEVICE_EXTENSION other = row.pExtension;
    if (other && other->ulNumbered && ListsAsMember(other, me)) {
      reply.ulFlags |= MP_ARRAY_MEMBER;
      break;
    }
  }
  std::memcpy(vrp->OutputBuffer, &reply, sizeof reply);
  vrp->StatusBlock->Information = sizeof reply;
  return MP_OK;
}

}  // namespace

extern "C" {

BOOL bMPMemberOfOtherArray(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return FALSE;
  const UCHAR me = static_cast<UCHAR>(ext->ArrayConfig.ulAdapterNumber);
  for (const MP_ADAPTER_ENTRY& row : g_MPDriver.aAdapters) {
    PHW_DEVICE_EXTENSION other = row.pExtension;
    if (other && other != ext && other->ulNumbered && ListsAsMember(other, me)) return TRUE;
  }
  return FALSE;
}

ULONG ulMPIoctlGetTargetAdapter(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!HasOutput(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  std::memcpy(vrp->OutputBuffer, &ext->ulTargetAdapter, sizeof(ULONG));
  vrp->StatusBlock->Information = sizeof(ULONG);
  return MP_OK;
}

ULONG ulMPIoctlSetTargetAdapter(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!HasInput(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  ULONG target = 0;
  std::memcpy(&target, vrp->InputBuffer, sizeof target);
  // Only a number a started adapter holds: redirected requests must find an extension there.
  if (target >= g_MPDriver.ulAdapterCount || !bMPFindAdapterByNumber(target, nullptr)) return MP_REFUSED;
  ext->ulTargetAdapter = target;
  return MP_OK;
}

ULONG ulMPIoctlGetArrayConfig(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  return AnswerArrayConfig(ext, vrp);
}

ULONG ulMPIoctlQueryArrayConfig(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  return AnswerArrayConfig(ext, vrp);
}

ULONG ulMPIoctlSetArrayConfig(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!HasInput(vrp, sizeof(MP_ARRAY_CONFIG))) return MP_BUFFER_TOO_SMALL;
  MP_ARRAY_CONFIG in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  MP_ARRAY_CONFIG& kept = ext->ArrayConfig;
  // The caller's record replaces the adapter's, and its routing bits (redirect, multi-screen) apply
  // at once. The adapter number and the bits found at start stay the adapter's own; the member bit
  // is computed in replies only.
  in.ulAdapterNumber = kept.ulAdapterNumber;
  in.ulFlags = (in.ulFlags & ~(kDerivedFlags | MP_ARRAY_MEMBER)) | (kept.ulFlags & kDerivedFlags);
  kept = in;
  vMPWriteArrayConfig(ext);
  return MP_OK;
}

ULONG ulMPIoctlSetRedirectFlag(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!HasInput(vrp, sizeof(MP_ARRAY_CONFIG))) return MP_BUFFER_TOO_SMALL;
  MP_ARRAY_CONFIG in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  ULONG& flags = ext->ArrayConfig.ulFlags;
  flags = (flags & ~MP_ARRAY_REDIRECT) | (in.ulFlags & MP_ARRAY_REDIRECT);
  return MP_OK;
}

}  // extern "C"
