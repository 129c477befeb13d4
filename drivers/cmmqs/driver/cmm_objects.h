// Client-visible objects: the records behind CMM_HCLIENT handles (memory objects and each driver client's
// own object), their locked user-memory ranges and the per-process registration of their first use.
#pragma once

#include "cmm_device.h"

// Request flags of a memory object.
constexpr ULONG CMM_OBJECT_NO_DRIVER_OBJECT = 0x1000;  // its process record registers no driver object
constexpr ULONG CMM_OBJECT_ANY_PROCESS = 0x10000;
constexpr ULONG CMM_OBJECT_SWITCHES_CONTEXTS = 0x40000;  // its queue contexts are switched with their state
constexpr ULONG CMM_CLIENT_OBJECT_FLAGS = 0x361;  // location 6, kind 3, the client's own object
constexpr ULONG CMM_RANGE_UNLOCK_AT_A = 0x100;
constexpr ULONG CMM_RANGE_UNLOCK_AT_B = 0x200;
constexpr ULONG CMM_ERR_NOT_OWNER = 117;
constexpr ULONG CMM_USAGE_LIMIT = 9;  // usages are 0 to 8

// What the process part keeps of an owner process (the record is the process part's).
struct CMM_PROCESS {
  ULONG_PTR ulProcessId;
  HDRVOBJ hDriverObject;
  BOOLEAN bDriverObjectPending;
  // The record's own fields: its device, the manager's process list, what the miniport answered for
  // the current process when it was made, the view lists (pool kinds 0-8, the whole frame buffer, single
  // surfaces), the stale mark of a record made afresh for a detached head, and the uses by location code
  // (code 7: the frame-buffer count; 8: none; others: the general count).
  CMM_DEVICE* pDevice;
  CMM_PROCESS* pNext;
  PVOID pvProcessValue;
  PVOID apViews[11];
  BOOLEAN bStale;
  ULONG ulGeneralUses;
  ULONG ulFrameBufferUses;
};

struct CMM_RANGE_RECORD : CMM_OBJECT {
  CMM_RANGE_RECORD* pNext;
  CMM_RANGE_RECORD* pPrev;
  PVOID pvView;  // the aperture range (CMM_GART_RANGE) the lock took, when it took one
  ULONG ulId;
  PVOID pvLock;  // the miniport's lock handle
  ULONG ulLockWord;
  ULONG ulSize;
  ULONG flFlags;
  CMM_STAMP Stamp;
};

struct CMM_CLIENT_OBJECT : CMM_OBJECT {
  CMM_CLIENT_OBJECT* pNext;  // the device's object list
  CMM_CLIENT_OBJECT* pPrev;
  PVOID pvAttachedFirst;     // surfaces and views attached (their parts' records)
  PVOID pvAttachedLast;
  ULONG ulAttached;
  BOOLEAN bLocked;           // locked user memory is mapped for the object
  ULONG ulLocation;
  ULONG ulKind;
  ULONG ulUsage;
  ULONG ulHead;
  CMM_RANGE_RECORD* pRangeFirst;
  CMM_RANGE_RECORD* pRangeLast;
  ULONG ulRanges;
  ULONG ulNextRangeId;
  CMM_PROCESS* pProcess;
  ULONG hHandle;
  ULONG flFlags;
  PVOID pvData;  // usage 7
  BOOLEAN bGoesWithLastSurface;  // a process's owner of a kind-1 client's surfaces, without a driver object
  ULONG aulLocation4[3];
  struct CMM_EXTERNAL_SURFACE* pExternalFirst;  // external-surface records (services 93-99)
  struct CMM_EXTERNAL_SURFACE* pExternalLast;
  // A direct-rendering client's counts raised with the display driver for its process's head objects, by
  // the head objects' usage: given back when the client goes.
  ULONG aulBroughtCounts[CMM_USAGE_LIMIT];
  // The display drivers whose counters the object raised (its own count, and those it brought): they are
  // lowered there, whoever destroys the object.
  PVOID pvCountedContext;
  PVOID pvBroughtContext;
};

// The kind rule: kind 0, kind 1 outside locations 1 and 10, kind 4 outside locations 2 and 10 become 2.
ULONG CMM_CorrectObjectFlags(ULONG flFlags);
// Usage 8 (or 0) is derived from the location: 1 gives 6, 2 gives 5, 3 gives 1, 4 gives 4, 10 gives 7.
ULONG CMM_ObjectUsage(ULONG ulUsage, ULONG ulLocation);

// The worker of service 20: null when the request may not be served or no record could be had.
CMM_CLIENT_OBJECT* CMM_CreateClientObject(CMM_CLIENT* pClient, ULONG flFlags, CMM_PROCESS* pOwner, ULONG ulUsage,
                                          PVOID pvData);
// What an object holds goes before the object itself: blocks the engine has passed, its process use, its
// surfaces, the queue contexts of a heap client (location 5), and its place on the device's list.
void CMM_DetachClientResources(CMM_DEVICE* pDevice, CMM_CLIENT_OBJECT* pObject, CMM_CLIENT* pCaller);
// The worker of service 23: 0, or 117 when the calling process may not touch the object.
ULONG CMM_DestroyClientObject(CMM_CLIENT* pClient, CMM_CLIENT_OBJECT* pObject);
// The object of a handle for a calling client (null for 0, free entries and handles beyond the table).
CMM_CLIENT_OBJECT* CMM_LookupClientObject(CMM_CLIENT* pClient, ULONG hObject);

// Locked ranges: a new record at the head of the list (its id answered); the deferred unlock of those
// whose stamp has passed; the unlock of all.
ULONG CMM_AddLockedRange(CMM_CLIENT_OBJECT* pObject, PVOID pvLock, ULONG ulLockWord, ULONG ulSize, ULONG flFlags,
                         CMM_STAMP Stamp);
void CMM_UnlockPassedRanges(CMM_CLIENT_OBJECT* pObject);
void CMM_UnlockAllRanges(CMM_CLIENT_OBJECT* pObject);
// The object's range of an id; the unlock of one range (TRUE when the miniport took the lock back and the
// record, with its aperture pages, went).
CMM_RANGE_RECORD* CMM_FindLockedRange(CMM_CLIENT_OBJECT* pObject, ULONG ulId);
BOOL CMM_UnlockRange(CMM_CLIENT_OBJECT* pObject, CMM_RANGE_RECORD* pRange);

extern "C" {
// Seams into the process part: whether a kind can be tied to its owner process, and the clean-up
// routine the engine calls at process end.
BOOL CMM_AttachClientToProcess(CMM_CLIENT_OBJECT* pObject, CMM_PROCESS* pOwner);
BOOL CMM_FreeProcessObjects(DRIVEROBJ* pDriverObject);
}
