// Process records: one per process that owns client objects of the device. Objects of kinds 2 and 4 are
// tied to the record of their process (shared by the objects of one process and head); the record's
// driver object makes the graphics engine call back when the process ends, and the clean-up then
// destroys every object the process left behind.
#pragma once

#include "cmm_objects.h"

struct CMM_SURFACE_MANAGER;

// A record for the process id, appended to the manager's list; unless bNoDriverObject a driver object is
// registered with the caller's engine device (a record whose registration fails is not made).
CMM_PROCESS* CMM_CreateProcessRecord(CMM_SURFACE_MANAGER* pManager, CMM_CLIENT* pCaller, ULONG_PTR ulProcessId,
                                     BOOLEAN bNoDriverObject);
BOOL CMM_EnsureDriverObject(CMM_PROCESS* pRecord, CMM_CLIENT* pCaller);
// The record of a process in use by the device's objects: any head's with bAnyHead, else one of ulHead.
CMM_PROCESS* CMM_FindProcessRecord(CMM_DEVICE* pDevice, BOOL bAnyHead, ULONG_PTR ulProcessId, ULONG ulHead);
// Look-ups among the device's objects, in list order, for a process (a process id of 0 finds nothing) and
// the caller's head: the process's owner of frame-buffer surfaces (location 8) or of the other pools'
// (location 9); the whole-frame-buffer object (location 7, or 0 once re-homed) whose first frame-buffer
// view is at pvUser; the live (not stale) location-7 object that has frame-buffer views.
CMM_CLIENT_OBJECT* CMM_FindOwnerClient(BOOL bFrameBuffer, const CMM_CLIENT* pCaller, ULONG_PTR ulProcessId,
                                       CMM_DEVICE* pDevice);
CMM_CLIENT_OBJECT* CMM_FindHeadObject(CMM_DEVICE* pDevice, const CMM_CLIENT* pCaller, ULONG_PTR ulProcessId,
                                      PVOID pvUser);
// Offered beside CMM_FindHeadObject; no service uses it yet.
CMM_CLIENT_OBJECT* CMM_FindDisplayObject(CMM_DEVICE* pDevice, ULONG_PTR ulProcessId, const CMM_CLIENT* pCaller);
// A detached head's whole-frame-buffer objects move to fresh stale records of their processes (location
// 0), so that the head's next client maps the frame buffer afresh while the old views stay theirs until
// they are unmapped.
void CMM_RehomeHeadObjects(CMM_SURFACE_MANAGER* pManager, CMM_CLIENT* pDetached);
BOOL CMM_AddProcessUse(CMM_PROCESS* pRecord, CMM_CLIENT_OBJECT* pObject);
// Lowers the count of the location code; a record with no use and no driver object is freed.
void CMM_DropProcessUse(CMM_PROCESS* pRecord, ULONG ulLocation);
void CMM_CleanUpProcess(CMM_SURFACE_MANAGER* pManager, CMM_PROCESS* pRecord);
// Teardown of the manager: driver objects deleted without their clean-up, records freed.
void CMM_FreeProcessRecords(CMM_SURFACE_MANAGER* pManager);

// The routine a usage-7 object carries, called when its process ends.
using PFN_CMM_OBJECT_RELEASE = void (*)(PVOID pvDriverContext, ULONG hObject);
