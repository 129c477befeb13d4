// Records between the miniport and its multimedia library: the adapter description the library starts
// from, and the requests of the miniport's services the library calls (registry, ROM, configuration
// space, the multimedia window of the pooled GART). Every request starts with its size.
//
// These records carry addresses, so each is larger than its 32-bit form: the size field holds the
// record's size constant (its sizeof), and the offsets are checked against the 32-bit layout with each
// address widened to a pointer.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// Offset in our build of a field at `offset32` in the 32-bit form that has `pointers` address fields
// before it (each 4 bytes there, pointer-sized here; every address field stands on an 8-byte boundary).
constexpr std::size_t MM_WIDE_OFFSET(std::size_t offset32, std::size_t pointers) {
  return offset32 + pointers * (sizeof(void*) - 4);
}
// The gap a lone dword leaves before an address field (or at the end of a record) in our build.
constexpr std::size_t MM_ALIGN_GAP = sizeof(void*) - 4;

// Service results.
constexpr ULONG MPMM_DONE = 0, MPMM_FAILED = 1, MPMM_BAD_REQUEST = 2, MPMM_TOO_SMALL = 3;

// ---- the adapter as the miniport describes it to the library's initialization (60 bytes) ----
struct MP_MM_INIT {
  ULONG ulSize;                // MP_MM_INIT_SIZE
  PVOID pvExtension;
  PVOID pvFrameBuffer;         // kernel mapping of the frame buffer
  PVOID pvRomImage;
  PVOID pvRegisters;           // kernel mapping of the registers
  ULONG ulReserved20;
  ULONG ulSecondary;           // 1 when the adapter does not own the VGA resources
  ULONG ulSubsystemVendorId;   // identification dwords: vendor, family, device id, library dword
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulAsicDword;
  ULONG ulOsVersion;
  ULONG ulLegacyRom;           // 1 unless the ROM carries command tables
  ULONG ulNoAgp;               // 1 when transfers outside the frame buffer go through the PCI-GART
  ULONG ulFrameBufferChipBase;
};
constexpr ULONG MP_MM_INIT_SIZE = sizeof(MP_MM_INIT);
static_assert(offsetof(MP_MM_INIT, pvExtension) == MM_WIDE_OFFSET(4, 0) + MM_ALIGN_GAP &&
              offsetof(MP_MM_INIT, pvRegisters) == MM_WIDE_OFFSET(16, 3) + MM_ALIGN_GAP &&
              offsetof(MP_MM_INIT, ulReserved20) == MM_WIDE_OFFSET(20, 4) + MM_ALIGN_GAP &&
              offsetof(MP_MM_INIT, ulDeviceId) == MM_WIDE_OFFSET(36, 4) + MM_ALIGN_GAP &&
              offsetof(MP_MM_INIT, ulFrameBufferChipBase) == MM_WIDE_OFFSET(56, 4) + MM_ALIGN_GAP &&
              sizeof(MP_MM_INIT) == MM_WIDE_OFFSET(60, 4) + MM_ALIGN_GAP);

// ---- registry read and write (28 bytes): {size, flags, value name, buffer, default, buffer length,
// value length} ----
struct MP_MM_REGISTRY_REQUEST {
  ULONG ulSize;  // MP_MM_REGISTRY_REQUEST_SIZE
  ULONG ulFlags;  // MPMMREG_*
  PVOID pvName;   // UTF-16, or 8-bit with MPMMREG_ANSI_NAME
  PVOID pvBuffer;  // the data of a write
  ULONG ulDefault;
  ULONG ulBufferLength;  // the length of a write
  ULONG ulValueLength;
};
constexpr ULONG MP_MM_REGISTRY_REQUEST_SIZE = sizeof(MP_MM_REGISTRY_REQUEST);
static_assert(offsetof(MP_MM_REGISTRY_REQUEST, ulFlags) == 4 && offsetof(MP_MM_REGISTRY_REQUEST, pvName) == 8 &&
              offsetof(MP_MM_REGISTRY_REQUEST, pvBuffer) == MM_WIDE_OFFSET(12, 1) &&
              offsetof(MP_MM_REGISTRY_REQUEST, ulDefault) == MM_WIDE_OFFSET(16, 2) &&
              offsetof(MP_MM_REGISTRY_REQUEST, ulBufferLength) == MM_WIDE_OFFSET(20, 2) &&
              offsetof(MP_MM_REGISTRY_REQUEST, ulValueLength) == MM_WIDE_OFFSET(24, 2) &&
              sizeof(MP_MM_REGISTRY_REQUEST) == MM_WIDE_OFFSET(28, 2) + MM_ALIGN_GAP);
constexpr ULONG MPMMREG_DWORD = 0x1;        // a DWORD read with a default; a write of 4 bytes
constexpr ULONG MPMMREG_BINARY = 0x2;       // a binary read with a length
constexpr ULONG MPMMREG_PRIMARY_KEY = 0x4;  // a second function reads the first function's key
constexpr ULONG MPMMREG_PARTNER_KEY = 0x8;  // a first function reads its second function's key
constexpr ULONG MPMMREG_ANSI_NAME = 0x10000;

// ---- ROM read (20 bytes): {size, length, buffer, ROM offset, bytes returned} ----
struct MP_MM_ROM_REQUEST {
  ULONG ulSize;  // MP_MM_ROM_REQUEST_SIZE
  ULONG ulLength;
  PVOID pvBuffer;
  ULONG ulOffset;
  ULONG ulReturned;
};
constexpr ULONG MP_MM_ROM_REQUEST_SIZE = sizeof(MP_MM_ROM_REQUEST);
static_assert(offsetof(MP_MM_ROM_REQUEST, ulLength) == 4 && offsetof(MP_MM_ROM_REQUEST, pvBuffer) == 8 &&
              offsetof(MP_MM_ROM_REQUEST, ulOffset) == MM_WIDE_OFFSET(12, 1) &&
              offsetof(MP_MM_ROM_REQUEST, ulReturned) == MM_WIDE_OFFSET(16, 1) &&
              sizeof(MP_MM_ROM_REQUEST) == MM_WIDE_OFFSET(20, 1));

// ---- bus and PCI configuration (32 bytes): {size, flags, buffer, bus, slot, offset, length 1..256,
// bytes transferred} ----
struct MP_MM_CONFIG_REQUEST {
  ULONG ulSize;  // MP_MM_CONFIG_REQUEST_SIZE
  ULONG ulFlags;  // MPMMBUS_* (bus configuration), MPMMCFG_* (PCI configuration)
  PVOID pvBuffer;
  ULONG ulBus;
  ULONG ulSlot;
  ULONG ulOffset;
  ULONG ulLength;
  ULONG ulTransferred;
};
constexpr ULONG MP_MM_CONFIG_REQUEST_SIZE = sizeof(MP_MM_CONFIG_REQUEST);
static_assert(offsetof(MP_MM_CONFIG_REQUEST, pvBuffer) == 8 &&
              offsetof(MP_MM_CONFIG_REQUEST, ulBus) == MM_WIDE_OFFSET(12, 1) &&
              offsetof(MP_MM_CONFIG_REQUEST, ulOffset) == MM_WIDE_OFFSET(20, 1) &&
              offsetof(MP_MM_CONFIG_REQUEST, ulLength) == MM_WIDE_OFFSET(24, 1) &&
              offsetof(MP_MM_CONFIG_REQUEST, ulTransferred) == MM_WIDE_OFFSET(28, 1) &&
              sizeof(MP_MM_CONFIG_REQUEST) == MM_WIDE_OFFSET(32, 1) + MM_ALIGN_GAP);
constexpr ULONG MPMMCFG_OWN = 0x4;      // the adapter's own configuration space
constexpr ULONG MPMMCFG_PARTNER = 0x8;  // the partner function's
constexpr ULONG MPMM_CONFIG_MAX = 256;

// ---- a buffer entered in the multimedia window of the pooled GART (32 bytes): +4 flags, +8 kernel
// address, +20 length, +24 chip address (out of the map, in to the unmap) ----
struct MP_MM_GART_REQUEST {
  ULONG ulSize;  // MP_MM_GART_REQUEST_SIZE
  ULONG ulFlags;  // MPMMGART_WINDOW required
  PVOID pvKernelAddress;
  ULONG aulReserved[2];
  ULONG ulLength;
  ULONG ulChipAddress;
  ULONG ulReserved28;
  ULONG ulPad;  // our build only: the record ends on the pointer's boundary
};
constexpr ULONG MP_MM_GART_REQUEST_SIZE = sizeof(MP_MM_GART_REQUEST);
static_assert(offsetof(MP_MM_GART_REQUEST, pvKernelAddress) == 8 &&
              offsetof(MP_MM_GART_REQUEST, ulLength) == MM_WIDE_OFFSET(20, 1) &&
              offsetof(MP_MM_GART_REQUEST, ulChipAddress) == MM_WIDE_OFFSET(24, 1) &&
              offsetof(MP_MM_GART_REQUEST, ulReserved28) == MM_WIDE_OFFSET(28, 1) &&
              sizeof(MP_MM_GART_REQUEST) == MM_WIDE_OFFSET(32, 1) + MM_ALIGN_GAP);
constexpr ULONG MPMMGART_WINDOW = 0x200000;

}  // extern "C"
