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
void vMMTransferKick(MM_CONTEXT* mm, ULONG engine);  // starts the engine's next queued transfer if it is idle
// TRUE when the engine took the transfer but could not start it (its status says done and cancelled until
// its slot is freed): a completion routine told of it moved nothing.
BOOL bMMTransferUnstarted(MM_CONTEXT* mm, ULONG id);
// A cancelled running transfer that will not complete: TRUE when its pending interrupt was taken back.
BOOL bMMVipRetireCancelled(MM_CONTEXT* mm, ULONG id);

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
