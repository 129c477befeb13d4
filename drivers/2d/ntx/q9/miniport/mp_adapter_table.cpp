// The driver-wide state and the adapter table: one row per adapter found, keyed by bus and device.
#include <cstring>

#include "mp_core.h"
#include "mp_diagnostics.h"
#include "mp_dispatch.h"
#include "mp_gart.h"
#include "win/mm.h"

extern "C" {

// Holds the state shared by all adapters and the table that finds one adapter from another. A row
// is free while its bus is -1; adding an adapter fills the first free row, and later lookups match
// by bus and device, by assigned number or by name. Both functions of a dual-function chip share
// bus and device, so marking or clearing by chip touches both of their rows. Lookups by number,
// name, array or VGA ownership go through the extension pointer and skip rows where it is null.
MP_DRIVER g_MPDriver;

namespace {

void InitDriverState() {
  g_MPDriver = MP_DRIVER{};
  g_MPDriver.ulOsVersion = MP_OS_XP;
  // Bus -1 marks the row free. A plain zeroed row would look like a used one for bus 0, device 0.
  for (auto& row : g_MPDriver.aAdapters) row = MP_ADAPTER_ENTRY{nullptr, -1, 0xFF, 0};
}

// The driver-wide state is initialized at load, before driver entry runs.
struct LoadTimeInit {
  LoadTimeInit() { InitDriverState(); }
} g_load_time_init;

UCHAR DeviceOf(PHW_DEVICE_EXTENSION ext) { return static_cast<UCHAR>(PciSlotDevice(ext->ulPciSlot)); }

}  // namespace

void vMPResetDriverState() {
  vMPResetDiagnostics();
  vMPResetKernelRequests();
  vMPForgetGartLocks();
  // Empties the table as well, so adapters must be added again before a lookup can find them.
  InitDriverState();
  vMPForgetDalLock(nullptr);
}

namespace {

bool SameChip(const MP_ADAPTER_ENTRY& row, PHW_DEVICE_EXTENSION ext) {
  // The -1 test keeps a free row from matching an extension whose bus number is 0xFFFFFFFF, which
  // casts to the same value.
  return row.lBus != -1 && row.lBus == static_cast<LONG>(ext->ulBusNumber) && row.ucDevice == DeviceOf(ext);
}

}  // namespace

ULONG ulMPAddAdapterEntry(PHW_DEVICE_EXTENSION ext, ULONG findResult) {
  if (!ext) return MP_NO_ROW;
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) {
    MP_ADAPTER_ENTRY& row = g_MPDriver.aAdapters[i];
    if (row.lBus != -1) continue;
    // An adapter whose find failed still takes a row, with a null extension: its bus, device and
    // role stay known while lookups through the pointer pass it by.
    row.pExtension = findResult == MP_OK ? ext : nullptr;
    row.lBus = static_cast<LONG>(ext->ulBusNumber);
    row.ucDevice = DeviceOf(ext);
    // The second-function bit is tested first, so an adapter carrying both bits is recorded as the
    // second function.
    if (ext->aulCaps[1] & MP_CAP1_SECOND_FUNCTION)
      row.ucRole |= MP_ROLE_SECOND;
    else if (ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION)
      row.ucRole |= MP_ROLE_FIRST;
    return i;
  }
  return MP_NO_ROW;
}

BOOL bMPFindAdapterEntry(PHW_DEVICE_EXTENSION ext, UCHAR roleMask, PULONG rowOut) {
  if (!ext) return FALSE;
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) {
    const MP_ADAPTER_ENTRY& row = g_MPDriver.aAdapters[i];
    // Every bit in the mask must be set in the row's role; a mask of zero accepts any row of the
    // chip.
    if (SameChip(row, ext) && (row.ucRole & roleMask) == roleMask) {
      if (rowOut) *rowOut = i;
      return TRUE;
    }
  }
  return FALSE;
}

void vMPMarkAdapterEntries(PHW_DEVICE_EXTENSION ext, UCHAR bits) {
  if (!ext) return;
  for (auto& row : g_MPDriver.aAdapters)
    if (SameChip(row, ext)) row.ucRole |= bits;
}

// The bus and device stay in place, so the rows are not reused and can still be found by chip.
// Both functions' rows lose their extension.
void vMPClearAdapterEntries(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  for (auto& row : g_MPDriver.aAdapters)
    if (SameChip(row, ext)) row.pExtension = nullptr;
}

void vMPSetAdapterNumber(PHW_DEVICE_EXTENSION ext, ULONG number) {
  if (!ext) return;
  ext->ArrayConfig.ulAdapterNumber = number;
  // Zero is a valid adapter number, so this separate mark tells it from a number that was never
  // assigned.
  ext->ulNumbered = 1;
}

BOOL bMPFindAdapterByNumber(ULONG number, PULONG rowOut) {
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) {
    PHW_DEVICE_EXTENSION other = g_MPDriver.aAdapters[i].pExtension;
    if (other && other->ulNumbered && other->ArrayConfig.ulAdapterNumber == number) {
      if (rowOut) *rowOut = i;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL bMPIsMemberOfOtherArray(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !ext->ulNumbered) return FALSE;
  // Array map entries are single bytes, so the number is narrowed to match them.
  const UCHAR me = static_cast<UCHAR>(ext->ArrayConfig.ulAdapterNumber);
  for (const auto& row : g_MPDriver.aAdapters) {
    PHW_DEVICE_EXTENSION other = row.pExtension;
    if (!other || other == ext || !(other->ArrayConfig.ulFlags & MP_ARRAY_MULTI_SCREEN)) continue;
    for (unsigned j = 0; j < MP_ARRAY_MAP_ENTRIES; ++j) {
      UCHAR entry = other->ArrayConfig.aucArrayMap[j];
      // 0xFF ends the list early; entries after it are not looked at.
      if (entry == 0xFF) break;
      if (entry == me) return TRUE;
    }
  }
  return FALSE;
}

ULONG ulMPFindAdapterByName(PCSTR name) {
  if (!name) return MP_NO_ROW;
  // Bounds the scan, so a name without a terminator is not read past the maximum length.
  const std::size_t given = strnlen(name, MP_ADAPTER_NAME_CHARS);
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) {
    PHW_DEVICE_EXTENSION other = g_MPDriver.aAdapters[i].pExtension;
    if (!other) continue;
    // The adapter's name narrowed to one byte per character must start the given name.
    std::size_t n = 0;
    bool same = true;
    for (; n < MP_ADAPTER_NAME_CHARS && other->awcAdapterName[n]; ++n) {
      // The length test comes first, so no character beyond the given name is read. A given name
      // shorter than the adapter's name fails here.
      if (n >= given || static_cast<UCHAR>(other->awcAdapterName[n]) != static_cast<UCHAR>(name[n])) {
        same = false;
        break;
      }
    }
    // What follows the adapter's name in the given one may not carry its device number on:
    // "...Device1" does not name "...Device10".
    const bool numberEnds = n == given || name[n] < '0' || name[n] > '9';
    if (same && n > 0 && numberEnds) return i;  // an adapter without a name matches nothing
  }
  return MP_NO_ROW;
}

PVOID pMPFindVgaDalInstance(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return nullptr;
  // An adapter that owns VGA but sits in another adapter's array does not use its own instance;
  // the search below takes the first other VGA owner, and null means there is none.
  if (ext->ulOwnsVga && !bMPIsMemberOfOtherArray(ext)) return ext->pDalInstance;
  for (const auto& row : g_MPDriver.aAdapters) {
    PHW_DEVICE_EXTENSION other = row.pExtension;
    if (other && other != ext && other->ulOwnsVga) return other->pDalInstance;
  }
  return nullptr;
}

}  // extern "C"
