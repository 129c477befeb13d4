// The library's services that live in its transfer, VIP, register-list, DirectDraw, video-port and
// capture-stream parts, as the library's set-up, notification and request paths call them.
#pragma once

#include "inc/mmlib.h"

namespace mmlib {

// Bus-master transfer engines (mm_transfer.cpp).
void vMMInitTransferEngines(MM_CONTEXT* mm);                // engines, lists and their interrupt clients
void vMMPlaceTransferMemory(MM_CONTEXT* mm);           // descriptors and physical lists in the granted memory
void vMMInitCaptureCopy(MM_CONTEXT* mm);             // the capture copy buffers
void vMMTransferUnregisterClients(MM_CONTEXT* mm);    // before power-down
void vMMTransferRegisterClients(MM_CONTEXT* mm);      // after power-up
// Runs an MM_TRANSFER_REQUEST: 0, MM_STATUS_INVALID_REQUEST or MM_STATUS_NOT_FOUND; the result field says more.
ULONG ulMMTransfer(MM_CONTEXT* mm, PVOID request);
// Starts the engine's next queued transfer if it is idle, for a caller that holds no lock: one that cannot
// start is told to its requester through its completion routine.
void vMMTransferKick(MM_CONTEXT* mm, ULONG engine);
// TRUE when the engine took the transfer but never ran it (its status says MMXFER_STATE_UNSTARTED until its
// slot is freed): a completion routine told of it moved nothing.
BOOL bMMTransferUnstarted(MM_CONTEXT* mm, ULONG id);
// A cancelled running transfer that will not complete: TRUE when its pending interrupt was taken back (the
// caller then kicks the engine once it holds no lock).
BOOL bMMVipRetireCancelled(MM_CONTEXT* mm, ULONG id);
// After the chip was reset: the engines that still count a transfer running but read idle, and whose
// completion is not among the owed status bits (group 0), lost it to the reset.
ULONG ulMMTransfersDroppedByReset(MM_CONTEXT* mm, ULONG owedStatusBits);
// Their running transfers end unstarted (the requesters hear so through their completion routines, as for
// one that could not start) and the engines move on.
void vMMTransfersEndDropped(MM_CONTEXT* mm, ULONG engines);

// VIP devices (mm_vip.cpp) and the audio copy path.
BOOL bMMVipSetup(MM_CONTEXT* mm);                     // FALSE: no VIP service (flags 0x20 is set)
void vMMVipResetRequest(MM_CONTEXT* mm);
void vMMVipSetupAudioCopy(MM_CONTEXT* mm);
BOOL bMMVipCheckVersion(MM_CONTEXT* mm, USHORT version);

// DirectDraw capture queues, the kernel video port and the capture stream.
void vMMCaptureQueuesSetup(MM_CONTEXT* mm);
void vMMInitVideoPort(MM_CONTEXT* mm);
ULONG ulMMCaptureStreamNotify(MM_CONTEXT* mm, ULONG type);
void vMMReevaluateDxSources(MM_CONTEXT* mm);

// Register-update lists: the private requests MMREQ_REGLIST_*; -1 while the lists are not there.
ULONG ulMMRegisterListRequest(MM_CONTEXT* mm, ULONG code, PVOID packet);

}  // namespace mmlib
