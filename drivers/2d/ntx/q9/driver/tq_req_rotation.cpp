// Rotation requests: the primary's rotation, the rotation check the configuration tool asks before it
// turns the screen, and the miniport's TrackRotation word.
#include <cstring>

#include "tq_driver.h"
#include "tq_request.h"

namespace {

ULONG CurrentBitsPerPixel(const PDEV* p) { return p->cjPixel * 8; }

}  // namespace

TQ_BEGIN_NAMES

// The rotation check. `r` is the driver's own copy of the caller's request.
ULONG ulCheckRotation(PDEV* p, DRVREQ_ROTATION* r, DRVREQ_ROTATION_REPLY* reply) {
  auto answer = [&](ULONG status) {
    reply->cjSize = DRVREQ_ROTATION_REPLY_SIZE;
    reply->ulStatus = status;
    return status;
  };
  if (r->cjSize < DRVREQ_ROTATION_SIZE) return answer(ROTSTAT_BAD_REQUEST);
  // Switched off by option word 1's DisableRotation (word 3's bit 0x1000000 is DisableSwInterrupt, set by
  // default: it says nothing of rotation).
  if (ReqOption(p, 1) & MPF0_DISABLE_ROTATION) return answer(ROTSTAT_SWITCHED_OFF);
  if (r->ulRotation == 0) return answer(ROTSTAT_ALLOWED);
  if (r->ulRotation > 3) return answer(ROTSTAT_BAD_REQUEST);
  const ULONG bpp = r->ulBitsPerPixel ? r->ulBitsPerPixel : CurrentBitsPerPixel(p);
  if (bpp == 8 || bpp == 24) return answer(ROTSTAT_DEPTH);
  if (!(p->flOrientation & ORIENT_OGL_HW) && p->ulUseCount2 > 0) return answer(ROTSTAT_HELD);
  if (ReqSplit(p)) return answer(ROTSTAT_SPLIT);
  if (!(p->flOrientation & ORIENT_EXCLUSIVE) && (p->flStatus & PDEV_TILED_DISPLAY))
    return answer(ROTSTAT_TILED_DISPLAY);
  if (!r->ulWidth && !r->ulHeight && !r->ulBitsPerPixel && p->pPrimary) {
    r->ulWidth = static_cast<ULONG>(p->pPrimary->cx);
    r->ulHeight = static_cast<ULONG>(p->pPrimary->cy);
  }
  MP_ROTATION_REPLY mp{};
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_ROTATION_MODES, r, DRVREQ_ROTATION_SIZE, &mp, sizeof mp,
                        &returned) ||
      returned < sizeof mp)
    return answer(6);  // the miniport could not answer: a rotation code's failed request
  return answer(mp.ulAnswer);
}

ULONG ulReqGetRotation(PDEV* p, const DRVREQ_CALL& rq) {
  ULONG angle = 0;  // the miniport answers the angle alone
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_ROTATION_ANGLE, nullptr, 0, &angle, sizeof angle, &returned) ||
      returned < sizeof angle)
    return 6;
  DRVREQ_ROTATION_STATE st{};
  st.cjSize = DRVREQ_ROTATION_STATE_SIZE;
  if (p->pPrimary) {
    st.ulWidth = static_cast<ULONG>(p->pPrimary->cx);
    st.ulHeight = static_cast<ULONG>(p->pPrimary->cy);
  }
  st.ulBitsPerPixel = CurrentBitsPerPixel(p);
  st.ulRotation = angle;
  std::memcpy(rq.pvOut, &st, sizeof st);
  return 0;
}

// DRVREQ_CHECK_ROTATION answers the check; DRVREQ_SET_ROTATION then records an allowed rotation with the
// miniport (it takes effect at the next mode set).
ULONG ulReqRotation(PDEV* p, const DRVREQ_CALL& rq) {
  DRVREQ_ROTATION r;
  std::memcpy(&r, rq.pvIn, sizeof r);
  DRVREQ_ROTATION_REPLY reply{};
  ULONG status = ulCheckRotation(p, &r, &reply);
  if (rq.ulCode == DRVREQ_SET_ROTATION && status == ROTSTAT_ALLOWED && r.ulRotation <= 3) {
    MP_ROTATION_ANGLE set{r.ulRotation, 1};
    if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_ROTATION_STATE, &set, sizeof set, nullptr, 0))
      reply.ulStatus = status = 6;
  }
  std::memcpy(rq.pvOut, &reply, sizeof reply);
  return status;
}

ULONG ulReqGetTrackRotation(PDEV* p, const DRVREQ_CALL& rq) {
  ULONG value = 0, returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_TRACK_ROTATION, nullptr, 0, &value, sizeof value, &returned) ||
      returned < sizeof value)
    return 6;
  std::memset(rq.pvOut, 0, DRVREQ_MINIPORT_WORD_SIZE);
  ReqSetDword(rq.pvOut, 0, DRVREQ_MINIPORT_WORD_SIZE);
  ReqSetDword(rq.pvOut, 1, value);
  return 0;
}

ULONG ulReqSetTrackRotation(PDEV* p, const DRVREQ_CALL& rq) {
  ULONG value = ReqDword(rq.pvIn, 1);
  return bMiniportRequest(p->hDriver, IOCTL_MP_SET_TRACK_ROTATION, &value, sizeof value, nullptr, 0) ? 0 : 6;
}

TQ_END_NAMES
