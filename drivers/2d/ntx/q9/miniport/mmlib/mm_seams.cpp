// The answers of a library without its transfer, VIP, register-list, DirectDraw, video-port and
// capture-stream services (see mm_seams.h).
#include "mmlib/mm_seams.h"

namespace mmlib {

void vMMCaptureCopySetup(MM_CONTEXT*) {}

BOOL bMMVipSetup(MM_CONTEXT* mm) {
  if (mm) mm->flags |= MMF_CAPTURE;
  return FALSE;
}
void vMMVipResetRequest(MM_CONTEXT*) {}
void vMMAudioCopySetup(MM_CONTEXT*) {}
BOOL bMMVipCheckVersion(MM_CONTEXT*, USHORT) { return FALSE; }

void vMMCaptureQueuesSetup(MM_CONTEXT*) {}
void vMMVideoPortSetup(MM_CONTEXT*) {}
ULONG ulMMCaptureStreamNotify(MM_CONTEXT*, ULONG) { return 0; }
void vMMReevaluateDxSources(MM_CONTEXT*) {}

ULONG ulMMRegisterListRequest(MM_CONTEXT*, ULONG, PVOID) { return 0xFFFFFFFF; }

}  // namespace mmlib
