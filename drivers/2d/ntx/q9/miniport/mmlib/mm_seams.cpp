// The answers of a library without its transfer, VIP, register-list, DirectDraw, video-port and
// capture-stream services (see mm_seams.h).
#include "mmlib/mm_seams.h"

namespace mmlib {

ULONG ulMMCaptureStreamNotify(MM_CONTEXT*, ULONG) { return 0; }

}  // namespace mmlib
