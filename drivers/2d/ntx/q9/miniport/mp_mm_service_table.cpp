// The table of services the miniport gives the multimedia library: bus and configuration access, ROM
// reads, stalls, registry access, synchronization with the interrupt, memory and I/O mappings, engine
// waits, ROM command tables and the multimedia window of the pooled GART. The registry, ROM and
// configuration-space routines live in mp_mm_services.cpp.
#include <cstring>

#include "inc/cail.h"
#include "inc/mm_service_table.h"
#include "mp_core.h"
#include "mp_library_requests.h"
#include "mp_registers.h"
#include "win/mm.h"

namespace {


// The bus and slot a bus-configuration request names; FALSE when it names a function there is none of.
bool BusAndSlot(PHW_DEVICE_EXTENSION ext, MP_MM_CONFIG_REQUEST* r) {
  // The flags are tested in this order and the first match wins, so a request carrying several
  // flags resolves to the earliest one. Both bridges are looked up on bus 0, with the slot taken
  // from the extension.
  if (r->ulFlags & MPMMBUS_BRIDGE_1) {
    r->ulBus = 0, r->ulSlot = ext->usBusValue4;
  } else if (r->ulFlags & MPMMBUS_BRIDGE_2) {
    r->ulBus = 0, r->ulSlot = ext->usBusValue8;
  } else if (r->ulFlags & MPMMBUS_ADAPTER) {
    r->ulBus = ext->ulBusNumber, r->ulSlot = ext->ulPciSlot;
  } else if (r->ulFlags & MPMMBUS_PARTNER) {
    // Without a partner function there is no slot to name; BusConfig turns this false into
    // MPMM_FAILED before any bus access.
    if (!ext->pPartner) return false;
    r->ulBus = ext->ulBusNumber, r->ulSlot = ext->ulPartnerSlot;
  }
  // Also reached when no flag is set: ulBus and ulSlot then stay as the caller filled them.
  return true;
}

// Common body of the read and write services. A malformed request gives MPMM_BAD_REQUEST; a
// missing extension, an absent partner or a short transfer gives MPMM_FAILED.
ULONG BusConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r, bool write) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (!ext || !r) return MPMM_FAILED;
  // The length is bounded first, so MPMM_CONFIG_MAX - ulLength cannot go below zero. Adding offset
  // and length instead could wrap: 0xFFFFFFFC + 8 is 4 in 32 bits and would pass.
  if (r->ulSize != MP_MM_CONFIG_REQUEST_SIZE || !r->pvBuffer || r->ulLength == 0 || r->ulLength > MPMM_CONFIG_MAX ||
      r->ulOffset > MPMM_CONFIG_MAX - r->ulLength)
    return MPMM_BAD_REQUEST;
  // Cleared before the slot lookup, so a request that fails there reports no bytes moved.
  r->ulTransferred = 0;
  if (!BusAndSlot(ext, r)) return MPMM_FAILED;
  r->ulTransferred = write ? ulMPSetBusData(r->ulBus, r->ulSlot, r->pvBuffer, r->ulOffset, r->ulLength)
                           : ulMPGetBusData(r->ulBus, r->ulSlot, r->pvBuffer, r->ulOffset, r->ulLength);
  // A partial transfer counts as failure, but ulTransferred keeps the number of bytes that did
  // move.
  return r->ulTransferred == r->ulLength ? MPMM_DONE : MPMM_FAILED;
}

// Compares the whole kind word, not single bits; a value outside the three cases gets paged,
// cache-aligned pool rather than an error.
ULONG PoolKind(ULONG kind) {
  switch (kind) {
    case MPMMMEM_NONPAGED: return MP_POOL_NONPAGED;
    case MPMMMEM_PAGED: return MP_POOL_PAGED;
    case MPMMMEM_NONPAGED_ALIGNED: return MP_POOL_NONPAGED_CACHE_ALIGNED;
    default: return MP_POOL_PAGED_CACHE_ALIGNED;
  }
}

// The chip library's ROM-table results the library understands; any other is a failure.
ULONG RomTableResult(ULONG r, bool execute) {
  // Result 111 passes only for execution; from a revision query it becomes MPMM_FAILED.
  if (r == 0 || r == MPMM_BAD_REQUEST || r == 110 || (execute && r == 111)) return r;
  return MPMM_FAILED;
}

// Fills the table slots that have no service, so a call through one returns MPMM_DONE instead of
// jumping through a null pointer.
ULONG None(PVOID, PVOID) { return MPMM_DONE; }

}  // namespace

extern "C" {

ULONG ulMPMmReadBusConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r) { return BusConfig(extension, r, false); }
ULONG ulMPMmWriteBusConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r) { return BusConfig(extension, r, true); }

// Has no result to report, so without an extension it returns at once and no delay takes place.
void vMPMmStall(PVOID extension, ULONG microseconds) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (ext) vMPStallMicroseconds(MPHandleOf(ext), microseconds);
}

ULONG ulMPMmSynchronize(PVOID extension, MP_MM_SYNC_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_SYNC_REQUEST_SIZE || !r->pfnRoutine) return MPMM_BAD_REQUEST;
  // 1 selects medium and 2 high; every other value, 0 and 3 included, runs at low priority.
  const VIDEO_SYNCHRONIZE_PRIORITY priority =
      r->ulPriority == 1 ? VpMediumPriority : r->ulPriority == 2 ? VpHighPriority : VpLowPriority;
  return VideoPortSynchronizeExecution(extension, priority, r->pfnRoutine, r->pvContext) ? MPMM_DONE : MPMM_FAILED;
}

// The DMA bit alone picks the allocator. The physical address fields are written only for a
// successful DMA allocation; pool memory leaves them as they were.
ULONG ulMPMmAllocMemory(PVOID extension, MP_MM_MEMORY_REQUEST* r) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_MEMORY_REQUEST_SIZE || r->ulLength == 0) return MPMM_BAD_REQUEST;
  // Cleared first, so a failed allocation never leaves an old pointer in the request.
  r->pvAddress = nullptr;
  if (r->ulKind & MPMMMEM_DMA) {
    PHYSICAL_ADDRESS physical{};
    r->pvAddress = pMPAllocDmaBuffer(ext, r->ulLength, &physical);
    if (r->pvAddress) {
      r->ulPhysicalLow = physical.u.LowPart;
      r->ulPhysicalHigh = static_cast<ULONG>(physical.u.HighPart);
    }
  } else {
    r->pvAddress = pMPAllocPool(ext, PoolKind(r->ulKind), r->ulLength);
  }
  return r->pvAddress ? MPMM_DONE : MPMM_FAILED;
}

// The request must carry the same DMA bit as at allocation, because nothing else tells which of
// the two free routines owns the block.
ULONG ulMPMmFreeMemory(PVOID extension, MP_MM_MEMORY_REQUEST* r) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_MEMORY_REQUEST_SIZE) return MPMM_BAD_REQUEST;
  if (!r->pvAddress) return MPMM_FAILED;
  if (r->ulKind & MPMMMEM_DMA)
    vMPFreeDmaBuffer(ext, r->pvAddress);
  else
    vMPFreePool(ext, r->pvAddress);
  // A second free with the same request then stops at the null test above and returns MPMM_FAILED.
  r->pvAddress = nullptr;
  return MPMM_DONE;
}

ULONG ulMPMmMapIoSpace(PVOID extension, MP_MM_MEMORY_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_MEMORY_REQUEST_SIZE || r->ulLength == 0) return MPMM_BAD_REQUEST;
  r->pvAddress = pMPMapIoSpace(r->ulPhysicalLow, r->ulPhysicalHigh, r->ulLength);
  return r->pvAddress ? MPMM_DONE : MPMM_FAILED;
}

// The caller must keep the mapped length along with the address, since MmUnmapIoSpace needs both.
// A null address is MPMM_BAD_REQUEST here, whereas ulMPMmFreeMemory answers MPMM_FAILED.
ULONG ulMPMmUnmapIoSpace(PVOID extension, MP_MM_MEMORY_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_MEMORY_REQUEST_SIZE || !r->pvAddress || r->ulLength == 0) return MPMM_BAD_REQUEST;
  MmUnmapIoSpace(r->pvAddress, r->ulLength);
  r->pvAddress = nullptr;
  return MPMM_DONE;
}

ULONG ulMPMmWaitForIdle(PVOID extension) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  // The tests short-circuit, so the chip library is called only once its context exists; a nonzero
  // answer from it means success.
  return ext && ext->pCailContext && ulCAILWaitForEngineIdle(ext->pCailContext) ? MPMM_DONE : MPMM_FAILED;
}

ULONG ulMPMmWaitForMemoryReady(PVOID extension) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  return ext && ext->pCailContext && ulCAILWaitForMemoryReady(ext->pCailContext) ? MPMM_DONE : MPMM_FAILED;
}

ULONG ulMPMmExecuteRomTable(PVOID extension, MP_MM_ROM_TABLE_REQUEST* r) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_ROM_TABLE_REQUEST_SIZE) return MPMM_BAD_REQUEST;
  if (!ext->pCailContext) return MPMM_FAILED;
  CAIL_ROM_TABLE_REQUEST request{};
  request.ulSize = CAIL_ROM_TABLE_REQUEST_SIZE;
  // Only the low 16 bits select the table: 0x1000C becomes 0x000C.
  request.ulTableIndex = r->ulTableIndex & 0xFFFF;
  request.pvParameterSpace = r->pvParameters;
  // The request carries no parameter size, so a non-null pvParameters must point to at least
  // MP_ROM_TABLE_PARAMETER_BYTES bytes.
  request.ulParameterBytes = r->pvParameters ? MP_ROM_TABLE_PARAMETER_BYTES : 0;
  return RomTableResult(ulCAILExecuteRomTable(ext->pCailContext, &request), true);
}

ULONG ulMPMmGetRomTableRevision(PVOID extension, MP_MM_ROM_TABLE_REQUEST* r) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(extension);
  if (!ext || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_ROM_TABLE_REQUEST_SIZE) return MPMM_BAD_REQUEST;
  if (!ext->pCailContext) return MPMM_FAILED;
  CAIL_ROM_TABLE_REQUEST request{};
  request.ulSize = CAIL_ROM_TABLE_REQUEST_SIZE;
  request.ulTableIndex = r->ulTableIndex & 0xFFFF;
  const ULONG result = RomTableResult(ulCAILGetRomTableRevision(ext->pCailContext, &request), false);
  // On any other result the caller's ulRevision keeps its earlier value.
  if (result == MPMM_DONE) r->ulRevision = request.ulRevision;
  return result;
}

ULONG ulMPMmMapGartRange(PVOID extension, MP_MM_GART_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_GART_REQUEST_SIZE || !(r->ulFlags & MPMMGART_WINDOW) || !r->pvKernelAddress || !r->ulLength)
    return MPMM_BAD_REQUEST;
  const ULONG chip = ulMPMapGartWindow(extension, r->pvKernelAddress, r->ulLength);
  // A chip address of 0 means no mapping was made; ulChipAddress is then left untouched.
  if (!chip) return MPMM_FAILED;
  r->ulChipAddress = chip;
  return MPMM_DONE;
}

// Takes the chip address and length of a mapped range. Unlike the mapping call, it answers a
// malformed request with MPMM_FAILED.
ULONG ulMPMmUnmapGartRange(PVOID extension, MP_MM_GART_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_GART_REQUEST_SIZE || !(r->ulFlags & MPMMGART_WINDOW) || !r->ulChipAddress || !r->ulLength)
    return MPMM_FAILED;
  return bMPUnmapGartWindow(extension, r->ulChipAddress, r->ulLength) ? MPMM_DONE : MPMM_FAILED;
}

// The table's size as its interface reports it; the multimedia library asks no size (.uncalled).
ULONG ulMPGetMmServicesSize() { return MP_MM_SERVICES_BYTES_32; }

// Both pointers must be valid, as neither is tested. The block is zeroed first, so fields not set
// below read as 0.
void vMPFillMmInit(PHW_DEVICE_EXTENSION ext, MP_MM_INIT* init) {
  *init = MP_MM_INIT{};
  init->ulSize = MP_MM_INIT_SIZE;
  init->pvExtension = ext;
  init->pvFrameBuffer = ext->pvFrameBuffer;
  init->pvRomImage = ext->pvRomImage;
  init->pvRegisters = ext->pvRegisters;
  init->ulSecondary = ext->ulOwnsVga ? 0 : 1;
  init->ulSubsystemVendorId = ext->usSubsystemVendorId;
  init->ulChipFamily = ext->ulChipFamily;
  init->ulDeviceId = ext->usDeviceId;
  // The library byte fills bits 0-7 and the vendor id bits 16-31, with bits 8-15 zero: 0x12 and
  // 0x1234 give 0x12340012.
  init->ulAsicDword = static_cast<ULONG>(ext->ucLibraryByte) | (static_cast<ULONG>(ext->usSubsystemVendorId) << 16);
  init->ulOsVersion = g_MPDriver.ulOsVersion;
  // Inverted: the flag is 1 when the capability bit is clear.
  init->ulLegacyRom = (ext->aulCaps[4] & 0x10) ? 0 : 1;
  init->ulNoAgp = (ext->aulCaps[0] & MP_CAP0_NO_AGP) ? 1 : 0;
  init->ulFrameBufferChipBase = static_cast<ULONG>(ext->ullFrameBufferChipBase);
}

// Stamps size and sub-function on each call and leaves the count and list pointer to the caller,
// so one routine serves both listing and accepting. Callers read 0 as success.
ULONG ulMPMmMemoryRequest(PHW_DEVICE_EXTENSION ext, MM_MEMORY_REQUEST* request, ULONG subFunction) {
  if (!ext || !request) return MPMM_FAILED;
  request->ulSize = MM_MEMORY_REQUEST_SIZE;
  request->ulFunction = subFunction;
  return ulMMNegotiateMemory(nullptr, ext->pMmContext, request);
}

// Hands out a region front to back, with the caller keeping one running offset per region. With
// 4096-byte pages, a 5000-byte entry takes 8192; at offset 4096 of a 16384-byte region it fits and
// the offset becomes 12288. Another such entry would need 20480 and is refused, leaving the offset
// unchanged for smaller ones.
void vMPGrantMmEntry(PHW_DEVICE_EXTENSION ext, PVOID kernelBase, ULONG chipBase, ULONG regionSize,
                     MM_MEMORY_ENTRY* entry, PULONG used) {
  if (!entry || !used) return;
  const ULONGLONG page = ext && ext->ulPageSize ? ext->ulPageSize : 4096;
  const ULONGLONG length = (static_cast<ULONGLONG>(entry->ulLength) + page - 1) / page * page;
  // Sums in 64 bits: a length near 4 GB cannot wrap into a fit, nor a chip address past 4 GB.
  if (kernelBase && chipBase && *used + length <= regionSize && chipBase + *used + length <= 0x100000000ull) {
    // Both addresses use the offset from before it advances, so they name the same byte of the
    // region.
    entry->pvLinear = static_cast<PUCHAR>(kernelBase) + *used;
    entry->ulBusAddress = chipBase + *used;
    *used += static_cast<ULONG>(length);
  } else {
    // The null pvLinear is how vMPAssignMmMemory learns that the grant failed and moves on to
    // another kind.
    entry->pvLinear = nullptr;
    entry->ulBusAddress = 0;
  }
}

PVOID pMPGetMmObject(PHW_DEVICE_EXTENSION ext) { return ext ? ext->pMmContext : nullptr; }

// Returns 1 with nothing written for a null table, otherwise 0. The table must have room for
// MP_MM_SERVICES_SIZE bytes.
ULONG ulMPInitMmServices(PHW_DEVICE_EXTENSION, PVOID table) {
  if (!table) return 1;
  MP_MM_SERVICES services{};
  services.pfnReadBusConfig = ulMPMmReadBusConfig;
  services.pfnWriteBusConfig = ulMPMmWriteBusConfig;
  services.pfnReadPciConfig = ulMPMmReadPciConfig;
  services.pfnWritePciConfig = ulMPMmWritePciConfig;
  services.pfnReadRom = ulMPMmReadRom;
  services.pfnStall = vMPMmStall;
  services.pfnReadRegistry = ulMPMmReadRegistry;
  services.pfnWriteRegistry = ulMPMmWriteRegistry;
  services.pfnSynchronize = ulMPMmSynchronize;
  services.pfnAllocMemory = ulMPMmAllocMemory;
  services.pfnFreeMemory = ulMPMmFreeMemory;
  services.pfnMapIoSpace = ulMPMmMapIoSpace;
  services.pfnUnmapIoSpace = ulMPMmUnmapIoSpace;
  for (auto& slot : services.apfnNone13) slot = None;
  services.pfnWaitForIdle = ulMPMmWaitForIdle;
  services.pfnWaitForMemoryReady = ulMPMmWaitForMemoryReady;
  services.pfnExecuteRomTable = ulMPMmExecuteRomTable;
  services.pfnGetRomTableRevision = ulMPMmGetRomTableRevision;
  for (auto& slot : services.apfnNone19) slot = None;
  services.pfnMapGartRange = ulMPMmMapGartRange;
  services.pfnUnmapGartRange = ulMPMmUnmapGartRange;
  // Stops the build if a changed member alters the size of the table.
  static_assert(sizeof services == MP_MM_SERVICES_SIZE);
  std::memcpy(table, &services, sizeof services);
  return 0;
}

}  // extern "C"
