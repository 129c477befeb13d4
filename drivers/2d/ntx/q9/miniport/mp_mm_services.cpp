// The miniport's services for the multimedia library: registry values of the device key (the first
// function's key on request), the shadowed ROM, the adapter's configuration space, its memory size and the
// context behind a child device.
#include <cstring>

#include "inc/mm_service_table.h"
#include "inc/mmlib.h"
#include "mp_core.h"

namespace {

constexpr ULONG kMaxNameChars = 127;  // names of up to 256 bytes of UTF-16

bool IsSecondPciFunction(const HW_DEVICE_EXTENSION* ext) { return ((ext->ulPciSlot >> 5) & 7) != 0; }

// The extension whose key the request names; null when that key does not exist.
PHW_DEVICE_EXTENSION KeyOwner(PHW_DEVICE_EXTENSION ext, ULONG flags) {
  if (flags & MPMMREG_PARTNER_KEY) return IsSecondPciFunction(ext) ? ext : ext->pPartner;
  // A first function reads its own key; a second function its first function's.
  if (flags & MPMMREG_PRIMARY_KEY) return IsSecondPciFunction(ext) ? ext->pPartner : ext;
  return ext;
}

// The value name as a terminated UTF-16 text; false when it is empty or too long.
bool NameOf(const MP_MM_REGISTRY_REQUEST* r, WCHAR (&out)[kMaxNameChars + 1]) {
  ULONG n = 0;
  if (r->ulFlags & MPMMREG_ANSI_NAME) {
    for (const auto* c = static_cast<const UCHAR*>(r->pvName); *c; ++c) {
      if (n == kMaxNameChars) return false;
      out[n++] = *c;
    }
  } else {
    for (const auto* c = static_cast<const WCHAR*>(r->pvName); *c; ++c) {
      if (n == kMaxNameChars) return false;
      out[n++] = *c;
    }
  }
  out[n] = 0;
  return n != 0;
}

// The adapter's own configuration space, or its second function's once the core state was copied
// there; every byte of the range must lie in the 256-byte space.
ULONG PciConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r, bool write) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !r) return MPMM_FAILED;
  r->ulTransferred = 0;
  if (r->ulSize != MP_MM_CONFIG_REQUEST_SIZE || !r->pvBuffer || r->ulLength == 0 || r->ulLength > MPMM_CONFIG_MAX ||
      r->ulOffset > MPMM_CONFIG_MAX - r->ulLength)
    return MPMM_BAD_REQUEST;
  PHW_DEVICE_EXTENSION target = nullptr;
  ULONG slot = 0;
  if (r->ulFlags & MPMMCFG_OWN) {
    target = ext, slot = ext->ulPciSlot;
  } else if (r->ulFlags & MPMMCFG_PARTNER) {
    if (ext->pShared && (ext->pShared->ulFlags & MP_SHARED_COPY_DONE) && ext->pPartner)
      target = ext->pPartner, slot = ext->ulPartnerSlot;
  }
  if (!target) return MPMM_FAILED;
  r->ulTransferred = write ? VideoPortSetBusData(target, PCIConfiguration, slot, r->pvBuffer, r->ulOffset, r->ulLength)
                           : VideoPortGetBusData(target, PCIConfiguration, slot, r->pvBuffer, r->ulOffset, r->ulLength);
  return r->ulTransferred == r->ulLength ? MPMM_DONE : MPMM_FAILED;
}

}  // namespace

extern "C" {

ULONG ulMPMmReadRegistry(PVOID extension, MP_MM_REGISTRY_REQUEST* r) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_REGISTRY_REQUEST_SIZE || !r->pvName || !r->pvBuffer) return MPMM_BAD_REQUEST;
  PHW_DEVICE_EXTENSION owner = KeyOwner(ext, r->ulFlags);
  WCHAR name[kMaxNameChars + 1];
  if (!owner || !NameOf(r, name)) return MPMM_BAD_REQUEST;
  if (r->ulFlags & MPMMREG_DWORD) {
    if (r->ulBufferLength < sizeof(ULONG)) return MPMM_TOO_SMALL;
    ULONG value = 0;
    if (VideoPortGetRegistryParameters(owner, name, FALSE, ulMPRegistryDwordCallback, &value) != NO_ERROR)
      value = r->ulDefault;
    std::memcpy(r->pvBuffer, &value, sizeof value);
    r->ulValueLength = sizeof value;
    return MPMM_DONE;
  }
  if (r->ulFlags & MPMMREG_BINARY) {
    MP_REGISTRY_BUFFER read{r->ulBufferLength, r->pvBuffer};
    const VP_STATUS status = VideoPortGetRegistryParameters(owner, name, FALSE, ulMPRegistryBufferCallback, &read);
    if (status == NO_ERROR) {
      r->ulValueLength = read.ulCapacity;
      return MPMM_DONE;
    }
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      r->ulValueLength = read.ulCapacity;
      return MPMM_TOO_SMALL;
    }
    r->ulValueLength = 0;
    return MPMM_FAILED;
  }
  return MPMM_FAILED;
}

ULONG ulMPMmWriteRegistry(PVOID extension, MP_MM_REGISTRY_REQUEST* r) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_REGISTRY_REQUEST_SIZE || !r->pvName || !r->pvBuffer) return MPMM_BAD_REQUEST;
  PHW_DEVICE_EXTENSION owner = KeyOwner(ext, r->ulFlags);
  WCHAR name[kMaxNameChars + 1];
  if (!owner || !NameOf(r, name)) return MPMM_BAD_REQUEST;
  // The write request carries its length where the read request has its buffer length (+20).
  const ULONG length = (r->ulFlags & MPMMREG_DWORD) ? sizeof(ULONG) : r->ulBufferLength;
  return VideoPortSetRegistryParameters(owner, name, r->pvBuffer, length) == NO_ERROR ? MPMM_DONE : MPMM_FAILED;
}

ULONG ulMPMmReadRom(PVOID extension, MP_MM_ROM_REQUEST* r) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !r) return MPMM_FAILED;
  r->ulReturned = 0;
  if (r->ulSize != MP_MM_ROM_REQUEST_SIZE || !r->pvBuffer) return MPMM_BAD_REQUEST;
  const ULONG size = ext->aulLength[MP_LENGTH_ROM];
  if (!ext->pvRomImage || r->ulOffset > size || r->ulLength > size - r->ulOffset) return MPMM_FAILED;
  std::memcpy(r->pvBuffer, static_cast<const UCHAR*>(ext->pvRomImage) + r->ulOffset, r->ulLength);
  r->ulReturned = r->ulLength;
  return MPMM_DONE;
}

ULONG ulMPMmReadPciConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r) { return PciConfig(extension, r, false); }

ULONG ulMPMmWritePciConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r) { return PciConfig(extension, r, true); }

ULONG ulMPMmReadMemorySize(PVOID extension) {
  return ulMPReadMemorySize(static_cast<PHW_DEVICE_EXTENSION>(extension));
}

PVOID pMPGetChildMmContext(PVOID device) {
  if (!device) return nullptr;
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(VideoPortGetAssociatedDeviceExtension(device));
  return ext ? ext->pMmContext : nullptr;
}

}  // extern "C"
