// The frame buffer across a power transition: the regions the memory manager lists are copied into
// pool by the processor before the chip powers down, and written back after it is powered up again.
#include <cstring>

#include "mp_display.h"
#include "mp_gart.h"

namespace {

// The memory manager's list, when it hands over a whole one.
MP_REGION_SAVE_LIST* List(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared || !ext->pShared->pvRegionSaveList) return nullptr;
  auto* list = static_cast<MP_REGION_SAVE_LIST*>(ext->pShared->pvRegionSaveList);
  if (list->ulSize != MP_REGION_SAVE_LIST_SIZE || !list->pEntries || list->ulCount > MP_REGION_SAVE_MAX_ENTRIES)
    return nullptr;
  return list;
}

// A region inside the mapped frame buffer.
bool Inside(PHW_DEVICE_EXTENSION ext, const MP_REGION_SAVE_ENTRY& e) {
  const ULONGLONG end = static_cast<ULONGLONG>(e.ulOffset) + e.ulLength;
  return ext->pvFrameBuffer && e.ulLength && end <= ext->ulMappedFrameBufferLength;
}

void RestoreRegions(PHW_DEVICE_EXTENSION ext) {
  MP_REGION_SAVE_LIST* list = List(ext);
  if (!list) return;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    if (!e.pvPoolCopy) continue;
    if (Inside(ext, e))
      VideoPortMoveMemory(static_cast<PUCHAR>(ext->pvFrameBuffer) + e.ulOffset, e.pvPoolCopy, e.ulLength);
    vMPFreePool(ext, e.pvPoolCopy);
    e.pvPoolCopy = nullptr;
  }
}

}  // namespace

extern "C" {

void vMPMemoryPowerDown(PHW_DEVICE_EXTENSION ext, ULONG) {
  MP_REGION_SAVE_LIST* list = List(ext);
  if (!list) return;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
    // Regions saved through the engine into GART memory are not kept here: the pooled and PCI-GART
    // blocks they need are not built yet, so their content is lost as a failed save loses it.
    if ((e.ulFlags & 1) || !Inside(ext, e)) continue;
    if (e.pvPoolCopy) vMPFreePool(ext, e.pvPoolCopy);
    e.pvPoolCopy = pMPAllocPool(ext, MP_POOL_PAGED, e.ulLength);
    if (e.pvPoolCopy)
      VideoPortMoveMemory(e.pvPoolCopy, static_cast<PUCHAR>(ext->pvFrameBuffer) + e.ulOffset, e.ulLength);
  }
}

void vMPMemoryPowerUp(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->aulCaps[2] & MP_CAP2_NO_PCIGART_RANGE)) {
    vMPRestoreAgpAperture(ext);
    vMPWriteHostPath(ext);
  }
  RestoreRegions(ext);
}

}  // extern "C"
