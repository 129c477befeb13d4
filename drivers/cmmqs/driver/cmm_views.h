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
// The record's view of a segment: its pool kind's list, the whole frame buffer's for frame-buffer segments.
CMM_SEGMENT_VIEW* CMM_FindSegmentView(const CMM_PROCESS* pRecord, const CMM_SEGMENT* pSegment);
// Drops every view of the record (teardown: the address spaces are going or gone).
void CMM_DropAllViews(CMM_PROCESS* pRecord);

// The address of a block in the process of a target object: kinds 2 and 4 (4 only for AGP blocks);
// a missing view is made when the object may make one (location 8 never, 9 only with bMayCreate).
// 0 when the block has no address in that process.
PVOID CMM_ProcessAddressOfBlock(CMM_CLIENT_OBJECT* pTarget, const CMM_ALLOC* pAlloc, PUCHAR pucKernelAddress,
                                BOOL bMayCreate);
