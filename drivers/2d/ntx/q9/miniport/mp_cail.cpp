// The services handed to the ASIC initialization library, its early initialization, the ROM copy and
// the chip hooks.
#include <cstring>

#include "inc/cail.h"
#include "mp_core.h"
#include "win/mm.h"

namespace {

// Adapts video port and kernel services to the callback signatures the ASIC initialization library
// takes, and starts that library. bMPInitCailLibrary fills a callback table with these functions
// and the extension, passes it to the library's early initialization, and on success keeps the
// chip family and capabilities in the extension. Callbacks with a context turn it back into the
// extension first; the bus configuration and I/O mapping ones work without it. The chip hooks are
// a separate table stored in the extension.
constexpr ULONG kCailConfigBytes = 256;
// Result codes of the callbacks, separate from the MP_ status values that ulMPCopyRom returns.
// Only the I/O mapping pair uses kBadArgument; the other callbacks report bad arguments as
// kFailed.
constexpr ULONG kOk = 0, kFailed = 1, kBadArgument = 2;


// The sum is taken in 64 bits so a huge offset cannot wrap: 0xFFFFFFFC + 8 would be 4 in 32 bits,
// but here exceeds 256 and is refused. Offset 252 with length 4 ends exactly at 256 and passes;
// 253 with length 4 does not.
bool ConfigRangeOk(ULONG offset, ULONG length) {
  return length != 0 && length <= kCailConfigBytes && static_cast<ULONGLONG>(offset) + length <= kCailConfigBytes;
}

ULONG MoveConfig(PHW_DEVICE_EXTENSION target, ULONG slot, PVOID buffer, ULONG offset, ULONG length, PULONG moved,
                 bool write) {
  if (!target || !buffer || !ConfigRangeOk(offset, length)) return kFailed;
  ULONG n = write ? VideoPortSetBusData(target, PCIConfiguration, slot, buffer, offset, length)
                  : VideoPortGetBusData(target, PCIConfiguration, slot, buffer, offset, length);
  // A short transfer still reports its byte count here before the call fails. When the arguments
  // are refused above, *moved is left untouched.
  if (moved) *moved = n;
  return n == length ? kOk : kFailed;
}

// The second function's configuration is reachable once the core state has been copied to it.
PHW_DEVICE_EXTENSION CopiedPartnerOf(PHW_DEVICE_EXTENSION ext) {
  // The shared block's copy flag is checked as well as the pointer, because a linked partner is
  // not usable before the copy is done.
  if (!ext || !ext->pPartner || !ext->pShared || !(ext->pShared->ulFlags & MP_SHARED_COPY_DONE)) return nullptr;
  return ext->pPartner;
}

// Takes an explicit bus and slot instead of an extension, with the same range check and
// short-transfer rule as MoveConfig.
ULONG CailBusConfig(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved, bool write) {
  if (!buffer || !ConfigRangeOk(offset, length)) return kFailed;
  ULONG n = write ? ulMPSetBusData(bus, slot, buffer, offset, length) : ulMPGetBusData(bus, slot, buffer, offset, length);
  if (moved) *moved = n;
  return n == length ? kOk : kFailed;
}

}  // namespace

extern "C" {

ULONG ulMPCailReadBusConfig(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved) {
  return CailBusConfig(bus, slot, offset, buffer, length, moved, false);
}
ULONG ulMPCailWriteBusConfig(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved) {
  return CailBusConfig(bus, slot, offset, buffer, length, moved, true);
}

ULONG ulMPCailReadPciConfig(PVOID context, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  return ext ? MoveConfig(ext, ext->ulPciSlot, buffer, offset, length, moved, false) : kFailed;
}
ULONG ulMPCailWritePciConfig(PVOID context, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  return ext ? MoveConfig(ext, ext->ulPciSlot, buffer, offset, length, moved, true) : kFailed;
}

ULONG ulMPCailReadPartnerConfig(PVOID context, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  PHW_DEVICE_EXTENSION partner = CopiedPartnerOf(ext);
  // A non-null partner also proves ext non-null, so ulPartnerSlot may be read. The slot comes from
  // this extension, while the access goes through the partner's.
  return partner ? MoveConfig(partner, ext->ulPartnerSlot, buffer, offset, length, moved, false) : kFailed;
}
ULONG ulMPCailWritePartnerConfig(PVOID context, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  PHW_DEVICE_EXTENSION partner = CopiedPartnerOf(ext);
  return partner ? MoveConfig(partner, ext->ulPartnerSlot, buffer, offset, length, moved, true) : kFailed;
}

ULONG ulMPCopyRom(PHW_DEVICE_EXTENSION ext, PVOID buffer, ULONG offset, ULONG length) {
  if (!ext || !buffer || !ext->pvRomImage) return MP_BAD_PARAMETER;
  // The range must lie inside the image.
  if (static_cast<ULONGLONG>(offset) + length > ext->aulLength[MP_LENGTH_ROM]) return MP_BAD_PARAMETER;
  // Tested after the range check, so an empty copy succeeds with an offset up to and including the
  // image length, but fails beyond it.
  if (length == 0) return MP_OK;
  PUCHAR source = static_cast<PUCHAR>(ext->pvRomImage) + offset;
  // Both branches read from the same pvRomImage pointer; the flag tells whether it is device
  // memory, which needs register reads, or ordinary memory.
  if (ext->ulOwnsVga)
    VideoPortReadRegisterBufferUchar(source, static_cast<PUCHAR>(buffer), length);  // the mapped ROM
  else
    VideoPortMoveMemory(buffer, source, length);  // the port's copy of the ROM
  return MP_OK;
}

// Folds every MP_ error into kFailed. Unlike the configuration reads, a zero length within the
// image succeeds.
ULONG ulMPCailReadRom(PVOID context, PVOID buffer, ULONG offset, ULONG length) {
  return ulMPCopyRom(ExtensionOf(context), buffer, offset, length) == MP_OK ? kOk : kFailed;
}

ULONG ulMPCailStall(PVOID context, ULONG microseconds) {
  vMPStallMicroseconds(MPHandleOf(ExtensionOf(context)), microseconds);
  return kOk;
}

// kOk means only that the arguments were usable; the caller cannot tell a stored value from the
// fallback.
ULONG ulMPCailReadRegistryDword(PVOID context, PCWSTR name, ULONG fallback, PULONG value) {
  if (!ExtensionOf(context) || !name || !value) return kFailed;
  *value = ulMPReadRegistryDword(ExtensionOf(context), name, fallback);
  return kOk;
}

ULONG ulMPCailWriteRegistryDword(PVOID context, PCWSTR name, ULONG value) {
  if (!ExtensionOf(context) || !name) return kFailed;
  // The cast only fits the port's non-const parameter type. The value is written from the by-value
  // argument as four bytes.
  return VideoPortSetRegistryParameters(ExtensionOf(context), const_cast<PWSTR>(name), &value, sizeof value) == NO_ERROR
             ? kOk
             : kFailed;
}

ULONG ulMPCailReadRegistryBinary(PVOID context, PCWSTR name, PVOID buffer, ULONG capacity) {
  if (!ExtensionOf(context) || !name || !buffer) return kFailed;
  // The callback replaces the capacity with the value's length, but that length stays in this
  // local, so the caller learns only success or failure.
  MP_REGISTRY_BUFFER read{capacity, buffer};
  return VideoPortGetRegistryParameters(ExtensionOf(context), const_cast<PWSTR>(name), FALSE, ulMPRegistryBufferCallback,
                                        &read) == NO_ERROR
             ? kOk
             : kFailed;
}

ULONG ulMPCailSynchronize(PVOID context, ULONG priority, BOOLEAN (*routine)(PVOID), PVOID routineContext) {
  if (!ExtensionOf(context) || !routine) return kFailed;
  // 1 selects medium and 2 high; anything else, 0 included, runs at low priority.
  VIDEO_SYNCHRONIZE_PRIORITY p = priority == 1 ? VpMediumPriority : priority == 2 ? VpHighPriority : VpLowPriority;
  return VideoPortSynchronizeExecution(ExtensionOf(context), p, routine, routineContext) ? kOk : kFailed;
}

ULONG ulMPCailAllocMemory(PVOID context, ULONG size, PVOID* memory, ULONG kind) {
  // The output is cleared right after this check, so every later failure leaves the caller a null
  // pointer.
  if (!memory) return kFailed;
  *memory = nullptr;
  if (!ExtensionOf(context)) return kFailed;
  // The library's kinds differ from the pool constants: 1, 2 and 4 become 0, 1 and 2. Any other
  // value, such as 0 or 3, gets paged cache-aligned memory, which must not be touched at raised
  // IRQL.
  const ULONG pool = kind == 1   ? MP_POOL_NONPAGED
                     : kind == 2 ? MP_POOL_PAGED
                     : kind == 4 ? MP_POOL_NONPAGED_CACHE_ALIGNED
                                 : MP_POOL_PAGED_CACHE_ALIGNED;
  *memory = pMPAllocPool(ExtensionOf(context), pool, size);
  return *memory ? kOk : kFailed;
}

ULONG ulMPCailFreeMemory(PVOID context, PVOID memory) {
  // A null block or missing extension frees nothing, and the result is still kOk.
  if (ExtensionOf(context) && memory) vMPFreePool(ExtensionOf(context), memory);
  return kOk;
}

// The physical address arrives as two 32-bit halves. A refused argument leaves *mapped unwritten,
// whereas a failed mapping sets it to null.
ULONG ulMPCailMapIoSpace(ULONG low, ULONG high, ULONG length, PVOID* mapped) {
  if (!mapped || length == 0) return kBadArgument;
  *mapped = pMPMapIoSpace(low, high, length);
  return *mapped ? kOk : kFailed;
}

ULONG ulMPCailUnmapIoSpace(PVOID mapped, ULONG length) {
  if (!mapped || length == 0) return kBadArgument;
  // The length must be the one given when mapping, since the kernel does not look it up.
  MmUnmapIoSpace(mapped, length);
  return kOk;
}

// The table is zeroed first, so an entry not assigned below stays null. A new callback has to be
// added here to reach the library.
void vMPFillCailCallbacks(PHW_DEVICE_EXTENSION ext, ULONG deviceId, MP_CAIL_CALLBACKS* cb) {
  *cb = MP_CAIL_CALLBACKS{};
  cb->ulSize = MP_CAIL_CALLBACKS_SIZE;
  cb->pvExtension = ext;
  cb->ulDeviceId = deviceId;
  cb->pfnReadBusConfig = ulMPCailReadBusConfig;
  cb->pfnWriteBusConfig = ulMPCailWriteBusConfig;
  cb->pfnReadPciConfig = ulMPCailReadPciConfig;
  cb->pfnWritePciConfig = ulMPCailWritePciConfig;
  cb->pfnReadPartnerConfig = ulMPCailReadPartnerConfig;
  cb->pfnWritePartnerConfig = ulMPCailWritePartnerConfig;
  cb->pfnReadRom = ulMPCailReadRom;
  cb->pfnStall = ulMPCailStall;
  cb->pfnReadRegistryDword = ulMPCailReadRegistryDword;
  cb->pfnWriteRegistryDword = ulMPCailWriteRegistryDword;
  cb->pfnReadRegistryBinary = ulMPCailReadRegistryBinary;
  cb->pfnSynchronize = ulMPCailSynchronize;
  cb->pfnAllocMemory = ulMPCailAllocMemory;
  cb->pfnFreeMemory = ulMPCailFreeMemory;
  cb->pfnMapIoSpace = ulMPCailMapIoSpace;
  cb->pfnUnmapIoSpace = ulMPCailUnmapIoSpace;
}

BOOL bMPInitCailLibrary(PHW_DEVICE_EXTENSION ext, ULONG deviceId) {
  if (!ext || !ext->pCailContext) return FALSE;
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  // The table and info live on this stack frame, so pointers to them are invalid once this
  // function returns.
  MP_CAIL_CALLBACKS callbacks;
  vMPFillCailCallbacks(ext, deviceId, &callbacks);
  // Family and capabilities are copied only after a zero result, so a failure leaves the
  // extension's earlier values in place.
  if (ulCAILEarlyInitialize(ext->pCailContext, &info, &callbacks) != 0) return FALSE;
  ext->ulChipFamily = info.ulChipFamily;
  // The size is that of the extension's array, so info.aulCaps must be at least as large.
  std::memcpy(ext->aulCaps, info.aulCaps, sizeof ext->aulCaps);
  return TRUE;
}

void pMPInitAsicHooks(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  // Assigns the whole structure, replacing any hooks set before and zeroing members not named. The
  // initializers must keep the member order of MP_ASIC_HOOKS, as C++ requires. The reset hook
  // points directly into the library; the others are the miniport's own.
  ext->Hooks = MP_ASIC_HOOKS{
      .pfnPrepareForReset = ulCAILPrepareForReset,
      .pfnInt10 = ulMPHookInt10,
      .pfnInitHotplugSense = vMPHookInitHotplugSense,
      .pfnIsMemoryHalved = bMPHookIsMemoryHalved,
      .pfnSelectRomPage = vMPHookSelectRomPage,
      .pfnEnableHotplugInterrupt = vMPHookEnableHotplugInterrupt,
      .pfnAckSource20000400 = vMPHookAckSource20000400,
      .pfnToggleHotplug2Polarity = vMPHookToggleHotplug2Polarity,
      .pfnToggleHotplugPolarity = vMPHookToggleHotplugPolarity,
      .pfnPowerDownMask = vMPHookPowerDownMask,
      .pfnAckInterrupt = bMPHookAckInterrupt,
      .pfnEnableInterrupt = bMPHookEnableInterrupt,
      .pfnDisableInterrupt = bMPHookDisableInterrupt,
      .pfnTestAndClearStatus = bMPHookTestAndClearStatus,
  };
}

}  // extern "C"
