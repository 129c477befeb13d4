// Process views: pool segments mapped into a user process, one record per (process, segment), kept on
// the process record's lists by pool kind (the whole frame buffer on its own list). A client object of a
// process reaches a block through the view of the block's segment.
#pragma once

#include "cmm_objects.h"
#include "cmm_pools.h"

// View lists of a process record: 0-8 by pool kind, then the whole frame buffer, then single surfaces.
constexpr ULONG CMM_VIEWS_FRAME_BUFFER = 9;
constexpr ULONG CMM_VIEWS_SURFACES = 10;
constexpr ULONG CMM_VIEW_LISTS = 11;

struct CMM_SEGMENT_VIEW {
  CMM_SEGMENT_VIEW* pNext;
  PVOID pvUser;            // the mapped range in the process
  PUCHAR pucKernelBase;    // the mapped range in the kernel
  PVOID pvMapping;         // what the miniport needs to undo the mapping (AGP), else null
  CMM_SEGMENT* pSegment;
  ULONG ulOffset;          // of the mapped range in its pool
  ULONG ulSize;
};

// A window of one surface's memory mapped into a process (list 10), shared by the maps of that surface
// in the process and counted by them. A stale view's memory went (its range then maps a dummy page);
// it is replaced at the next map.
struct CMM_SURFACE_VIEW {
  CMM_SURFACE_VIEW* pNext;
  ULONG hSurface;          // of the base, for an alias
  PVOID pvUser;            // the window in the process
  PUCHAR pucKernelBase;    // the window in the kernel
  PVOID pvMapping;         // what the miniport needs to undo the mapping (AGP), else null
  CMM_SEGMENT* pSegment;  // when the view was made (a stale view's segment may be gone)
  ULONG ulKind;            // of the pool
  ULONG ulOffset;          // of the window in its pool
  ULONG ulSize;            // whole pages
  ULONG ulPageOffset;      // of the surface in the window
  ULONG ulUses;
  ULONG flFlags;
};
constexpr ULONG CMM_VIEW_STALE = 0x1;
constexpr ULONG CMM_VIEW_IN_SEGMENT = 0x2;  // the address lies in a segment view: nothing of its own to undo

// TRUE when the id is not 0 and is the calling process's.
BOOL CMM_IsCurrentProcess(ULONG_PTR ulProcessId);
// The id of a process selector: -1 the calling process, 0 none (answered 0 with success), anything else
// a process handle the miniport resolves. FALSE when it cannot be resolved.
BOOL CMM_ResolveProcessId(CMM_DEVICE* pDevice, ULONG_PTR ulSelector, ULONG_PTR* pulProcessId);

// Maps a segment into the record's process through the request of its pool kind (0, 1, 3, 4, 5; other
// kinds cannot be mapped). Only the calling process's own views are made: null otherwise or on refusal.
CMM_SEGMENT_VIEW* CMM_MapSegmentView(CMM_PROCESS* pRecord, CMM_SEGMENT* pSegment);
// Undoes one view (another process's view is left to its process: TRUE without a request) and frees it.
BOOL CMM_UnmapSegmentView(CMM_PROCESS* pRecord, CMM_SEGMENT_VIEW* pView);
// One view per segment of the pool on list ulList (segments of size 0 need none); on a refusal the views
// made by this call are undone and FALSE answered.
BOOL CMM_MapSegmentList(CMM_PROCESS* pRecord, CMM_POOL* pPool, ULONG ulList);
// Undoes every view of a list; FALSE when one of the requests was refused (the view is dropped anyway).
BOOL CMM_UnmapViewList(CMM_PROCESS* pRecord, ULONG ulList);
// Whether the record has a view through which an object of the location code reaches the segment; the
// view is copied to *pOut when given. A frame-buffer segment is looked for among the whole frame buffer's
// views for location 8 (and after its own kind's list for the others). The AGP pool is mapped as a whole:
// the first AGP view serves every AGP segment, and *pOut then describes the segment's part of it (its
// kernel address, size and offset in the pool, the user address of that offset, the view's mapping).
BOOL CMM_LookupSegmentView(CMM_SEGMENT_VIEW* pOut, const CMM_PROCESS* pRecord, const CMM_SEGMENT* pSegment,
                           ULONG ulLocation);
// Maps [ulOffset, ulOffset + ulSize) of a pool of the kind (its kernel address pucKernel) into the
// record's process, which must be the calling one; the user address, null when refused.
PVOID CMM_MapPoolWindow(CMM_PROCESS* pRecord, ULONG ulKind, ULONG ulOffset, ULONG ulSize, PUCHAR pucKernel,
                        PVOID* ppvMapping);
// A surface view still in use stays (TRUE); otherwise it is undone, unlinked and freed: FALSE when the
// miniport refused the unmapping.
BOOL CMM_FreeSurfaceView(CMM_SURFACE_VIEW* pView, CMM_PROCESS* pRecord);
// Every surface view of the record goes, whatever its count.
BOOL CMM_FreeAllSurfaceViews(CMM_PROCESS* pRecord);
// The process's range of a surface view is undone while its maps stay counted: the record stays, stale
// and with no range, so that the next view of the surface takes its count over. A view without maps goes
// whole. Another process's view is left to its process (TRUE). FALSE when the miniport refused.
BOOL CMM_DropSurfaceViewRange(CMM_SURFACE_VIEW* pView, CMM_PROCESS* pRecord);
// Drops every view of the record (teardown: the address spaces are going or gone).
void CMM_DropAllViews(CMM_PROCESS* pRecord);
// The calling process's views of a segment, in every record of the list, are undone and dropped.
void CMM_UnmapCurrentProcessViewsOf(CMM_PROCESS* pFirstRecord, const CMM_SEGMENT* pSegment);

// The address of a block in the process of a target object: kinds 2 and 4 (4 only for AGP blocks);
// a missing view is made when the object may make one (location 8 never, 9 only with bMayCreate).
// 0 when the block has no address in that process.
PVOID CMM_ProcessAddressOfBlock(CMM_CLIENT_OBJECT* pTarget, const CMM_ALLOC* pAlloc, PUCHAR pucKernelAddress,
                                BOOL bMayCreate);
