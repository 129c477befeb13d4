// Engine ownership: the ring is shared between the kernel and direct-rendering clients, and a word of the
// write-back block says who may write. The kernel takes it for an instant before every ring operation;
// a direct client holds it while it renders. A holder that neither answers nor moves the acquisition
// counter within "DRM_timeout" is overruled and the ring and stamps are re-synchronised.
#pragma once

#include "cmm_device.h"

constexpr ULONG QS_OWNER_FREE = 1;
constexpr ULONG QS_OWNER_KERNEL = 1;
constexpr ULONG QS_OWNER_HELD = 0x80000000;
constexpr ULONG QS_OWNER_WAITING = 0x40000000;
constexpr ULONG QS_OWNER_ID_MASK = 0x3FFFFFFF;
constexpr ULONG QS_WB_ACQUISITIONS = 0x3B0;
constexpr ULONG QS_WB_CONTROL_CLIENT_WROTE = 0x80000000;  // a direct client wrote into the ring

// A direct-rendering owner: owner id = table index + 2.
struct QS_OWNER_RECORD {
  PVOID pvAllocation;
  ULONG ulIndex;
  ULONG ulOwnerId;
  PVOID pvEvent;  // the owner's event object (referenced through the miniport)
};

// A new owner record in the first free entry from the end, else appended (the table doubles from 2);
// null when memory runs out or the id would not fit in 30 bits.
QS_OWNER_RECORD* QS_AllocOwnerRecord(QS_STATE* q);
void QS_FreeOwnerRecord(QS_STATE* q, QS_OWNER_RECORD* pRecord);
void QS_FreeOwnerTable(QS_STATE* q);
