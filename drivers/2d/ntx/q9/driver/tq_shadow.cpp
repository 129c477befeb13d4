// The rotation shadow's dirty rectangle and update worker. The engine draws on the upright primary; the
// worker turns what was drawn into the surface the controllers show (`pShadowSurf`).
#include "tq_shadow.h"

#include <algorithm>

#include "tq_blt.h"
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_module3d.h"
#include "tq_rotate.h"

namespace {

PEVENT WakeEvent(PDEV* p) { return static_cast<PEVENT>(p->ahWorkerEvent[0]); }
PEVENT ExitEvent(PDEV* p) { return static_cast<PEVENT>(p->ahWorkerEvent[1]); }

bool Request(PDEV* p, ULONG code, PVOID in, ULONG cjIn, PVOID out, ULONG cjOut) {
  return bMiniportRequest(p->hDriver, code, in, cjIn, out, cjOut) != FALSE;
}

MP_INTERRUPT_CLIENT_REQUEST WakeRecord(PDEV* p, ULONG source) {
  MP_INTERRUPT_CLIENT_REQUEST r{};
  r.ulSourceId = source;
  r.pvEngineEvent = WakeEvent(p);
  return r;
}

ULONG WakeSource(PDEV* p) {
  const ULONG mask = p->pulControllerMask ? *p->pulControllerMask : 0;
  return (mask & 1) ? WORKER_IRQ_CONTROLLER_1 : (mask & 2) ? WORKER_IRQ_CONTROLLER_2 : 0;
}

void DeleteEvents(PDEV* p) {
  for (PVOID& e : p->ahWorkerEvent)
    if (e) EngDeleteEvent(static_cast<PEVENT>(e)), e = nullptr;
}

// The wake event given back by the miniport: unregistered with the record it was registered with. FALSE
// (the registration and the event kept) when the miniport refuses; an event it still signals is never
// deleted.
bool UnregisterWake(PDEV* p) {
  if (!p->wakeClient.ulSourceId) return true;
  MP_INTERRUPT_CLIENT_REQUEST client = p->wakeClient;
  if (!Request(p, IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT, &client, sizeof client, nullptr, 0)) return false;
  p->wakeClient = {};
  return true;
}

}  // namespace

TQ_BEGIN_NAMES

void vClearDirty(PDEV* p) {
  p->bDirty = FALSE;
  // Empty is kept inverted, so that the first union takes the drawn rectangle whole.
  p->rclDirty = RECTL{p->xOrigin + static_cast<LONG>(p->cxMode), p->yOrigin + static_cast<LONG>(p->cyMode), p->xOrigin,
                      p->yOrigin};
}

void vAddDirtyRect(PDEV* p, const RECTL* r) {
  if (!r) return;
  p->bDirty = TRUE;
  p->rclDirty.left = std::min(p->rclDirty.left, r->left);
  p->rclDirty.top = std::min(p->rclDirty.top, r->top);
  p->rclDirty.right = std::max(p->rclDirty.right, r->right);
  p->rclDirty.bottom = std::max(p->rclDirty.bottom, r->bottom);
}

void vNoteDrawn(PDEV* p, SURFOBJ* pso, const RECTL* r) {
  if (!p || !pso || !r || !(p->flOrientation & ORIENT_SHADOW_ON) || !p->pPrimary) return;
  auto* s = reinterpret_cast<SURF*>(pso->dhsurf);
  if (!s || !s->pAlloc || s->pAlloc != p->pPrimary->pAlloc) return;
  // Mirrored and stretched rectangles come with their edges swapped.
  const RECTL n{r->left < r->right ? r->left : r->right, r->top < r->bottom ? r->top : r->bottom,
                r->left < r->right ? r->right : r->left, r->top < r->bottom ? r->bottom : r->top};
  if (n.left < n.right && n.top < n.bottom) vAddDirtyRect(p, &n);
}

void vShadowCopy(PDEV* p, ALLOC_RECORD* upright, ALLOC_RECORD* shown, RECTL* r) {
  if (!upright || !shown || !r || !p->pPrimary || !p->rotation.RectToScreenA || !p->rotation.RotateToScreen) return;
  RECTL mapped = *r;
  pfnRectToScreen(p)(p->pPrimary->cx, p->pPrimary->cy, &mapped);
  const LONG dShown = static_cast<LONG>(shown->lPitch), dUpright = static_cast<LONG>(upright->lPitch);
  // The engine turns the rectangle from the upright primary into the shown surface on the first and second
  // generations, queued behind the drawing that made it dirty; elsewhere the processor does once the
  // engine is idle.
  if ((ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2)) && !(ulCap(p, 4) & CAP4_MODULE_3D) &&
      bRotateEngineReaches(p, dShown, dUpright, mapped, *r)) {
    const ULONG tiling = (Tiled(upright) ? 1u : 0u) | (Tiled(shown) ? 2u : 0u);
    const auto shownOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(EngineOffset(p, shown)));
    const auto uprightOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(EngineOffset(p, upright)));
    pfnRotateToScreen(p)(p, shownOff, uprightOff, dShown, dUpright, r->left, r->top, mapped.left, mapped.top,
                         mapped.right, mapped.bottom, 1, tiling);
    vTrackEngineWrite(p, shown);
    return;
  }
  vWaitEngineIdle(p);
  pfnRotateToScreen(p)(p, shown->pvCpu, upright->pvCpu, dShown, dUpright, r->left, r->top, mapped.left, mapped.top,
                       mapped.right, mapped.bottom, 0, 0);
}

// The 3D-module generation hands the copy to the 3D module: one turned textured quad from the upright
// primary into the shown surface, queued behind the drawing that made the rectangle dirty. Without a bound
// module with a started context, or past the engine's 2048-pixel texture and target sides, the CPU copies.
void vShadowCopy3D(PDEV* p, ALLOC_RECORD* upright, ALLOC_RECORD* shown, RECTL* r) {
  if (!upright || !shown || !r || !p->pPrimary || !p->rotation.RectToScreenA || !p->rotation.RotateToScreen) return;
  RECTL mapped = *r;
  pfnRectToScreen(p)(p->pPrimary->cx, p->pPrimary->cy, &mapped);
  const LONG limit = static_cast<LONG>(p->cjPixel) * 2048;
  const bool engine = bModule3DDraws(p, &MODULE3D_RECORD::pfnStretchBlt) && (ulCap(p, 4) & CAP4_MODULE_3D) && p->cjPixel &&
                      static_cast<LONG>(upright->lPitch) < limit && static_cast<LONG>(shown->lPitch) < limit &&
                      r->right <= 2048 && r->bottom <= 2048 && mapped.right <= 2048 && mapped.bottom <= 2048;
  if (!engine) {
    vShadowCopy(p, upright, shown, r);
    return;
  }
  // The request's word: to the screen, the shown surface's tiling when it has one, the texture format.
  ULONG fl = 8u | (TextureFormat(p, shown) & 0xFF) << 24;
  if (shown->flFlags & ALLOC_TILED_1) fl |= 2u | (bSurfaceTiled(shown) ? 1u : 0u) << 8 | ulSurfaceTileMode(shown) << 16;
  const auto shownOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(EngineOffset(p, shown)));
  const auto uprightOff = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(EngineOffset(p, upright)));
  pfnRotateToScreen(p)(p, shownOff, uprightOff, static_cast<LONG>(shown->lPitch), static_cast<LONG>(upright->lPitch),
                       r->left, r->top, mapped.left, mapped.top, mapped.right, mapped.bottom, 1, fl);
  vTrackEngineWrite(p, shown);
}

void vUpdateShadowPass(PDEV* p) {
  if (!p->pPrimary) return;
  if (p->bShadowRebuild) {
    const RECTL whole{0, 0, p->pPrimary->cx, p->pPrimary->cy};
    vAddDirtyRect(p, &whole);
    p->bShadowRebuild = FALSE;
  }
  if (!p->bDirty) return;
  RECTL& r = p->rclDirty;
  r.left = std::max<LONG>(r.left, 0);
  r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, p->pPrimary->cx);
  r.bottom = std::min<LONG>(r.bottom, p->pPrimary->cy);
  if (r.left < r.right && r.top < r.bottom && p->pfnShadowCopy)
    reinterpret_cast<PFN_SHADOW_COPY>(p->pfnShadowCopy)(p, p->pPrimary->pAlloc, p->pShadowSurf, &r);
  vClearDirty(p);
}

void vUpdateWorkerThread(PVOID pv) {
  auto* p = static_cast<PDEV*>(pv);
  p->bDirty = TRUE;
  p->rclDirty = RECTL{p->xOrigin, p->yOrigin, p->xOrigin + static_cast<LONG>(p->cxMode),
                      p->yOrigin + static_cast<LONG>(p->cyMode)};
  vHoldLockedPhase();
  if (MP_SYNC_BLOCK* sync = g_pSyncBlock)
    for (ULONG waited = 0; ullMPReadActivity(&sync->ullActivity) != 0 && waited < DRAIN_LIMIT_US; waited += 100)
      vWaitMicroseconds(sync, 100);
  for (;;) {
    LARGE_INTEGER timeout{};
    timeout.QuadPart = WORKER_WAIT_100NS;
    EngWaitForSingleObject(WakeEvent(p), &timeout);
    vBeginHeavyOp(W_WORKER_PASS);
    if (!p->pShadowSurf) break;
    vUpdateShadowPass(p);
    vEndHeavyOp(W_WORKER_PASS);
  }
  vEndHeavyOp(W_WORKER_PASS);
  vReleaseLockedPhase();
  EngSetEvent(ExitEvent(p));
}

BOOL bStartUpdateWorker(PDEV* p) {
  // A running worker stays. One that ended but whose thread the miniport has not released (a refused
  // stop: its exit event is gone) is released first; otherwise this start would take it for running.
  if (p->hWorker) {
    if (ExitEvent(p)) return TRUE;
    if (!vStopUpdateWorker(p)) return FALSE;
  }
  // Left-overs of a start that failed part way, or of a stop the miniport refused, are given back first,
  // so that this start begins afresh; a registration the miniport still refuses to drop keeps its event.
  if (!UnregisterWake(p)) return FALSE;
  DeleteEvents(p);
  PEVENT wake = nullptr, exit = nullptr;
  if (!EngCreateEvent(&wake)) return FALSE;
  if (!EngCreateEvent(&exit)) {
    EngDeleteEvent(wake);
    return FALSE;
  }
  p->ahWorkerEvent[0] = wake;
  p->ahWorkerEvent[1] = exit;
  const ULONG source = WakeSource(p);
  MP_INTERRUPT_CLIENT_REQUEST client = WakeRecord(p, source);
  if (!source || !Request(p, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, &client, sizeof client, nullptr, 0)) {
    DeleteEvents(p);
    return FALSE;
  }
  p->wakeClient = client;
  MP_WORKER_THREAD_REQUEST req{MP_WORKER_THREAD_REQUEST_SIZE, p, &vUpdateWorkerThread};
  MP_WORKER_THREAD thread{};
  if (!Request(p, IOCTL_MP_CREATE_WORKER_THREAD, &req, sizeof req, &thread, sizeof thread) || !thread.pvThread) {
    if (UnregisterWake(p)) DeleteEvents(p);
    return FALSE;
  }
  p->hWorker = static_cast<HANDLE>(thread.pvThread);
  return TRUE;
}

BOOL vStopUpdateWorker(PDEV* p) {
  if (p->hWorker) {
    // The worker needs the device lock to see that the shadow is gone: step out of the caller's bracket
    // while waiting for it.
    // The bracket's weight comes from its bits in the activity word (read whole, as the drain reads it).
    // Besides the display drop's and the surface disable's, the surface enable's own bracket stops the
    // worker when a later row fails (the row's undo): leaving its 0x400 behind would hold the next
    // worker's start-up drain for its full five seconds.
    ULONGLONG w = ullMPActivityWeight(0x20000000, 0);
    if (MP_SYNC_BLOCK* sync = g_pSyncBlock) {
      const ULONGLONG activity = ullMPReadActivity(&sync->ullActivity);
      const ULONG high = static_cast<ULONG>(activity >> 32), low = static_cast<ULONG>(activity);
      if (high & 0x80) w = W_ASSERT_MODE;
      else if (high & 0x400) w = W_ENABLE_SURFACE;
      else if (low & 0x10) w = W_DISABLE_SURFACE;
    }
    // A stop whose release the miniport refused has seen the worker end already (its exit event is gone):
    // the next stop only releases the thread.
    if (ExitEvent(p)) {
      vStepOutOfHeavyOp(w);
      EngWaitForSingleObject(ExitEvent(p), nullptr);
      vStepBackIntoHeavyOp(w);
      EngDeleteEvent(ExitEvent(p));
      p->ahWorkerEvent[1] = nullptr;
    }
    MP_WORKER_THREAD thread{p->hWorker};
    if (!Request(p, IOCTL_MP_WAIT_WORKER_THREAD, &thread, sizeof thread, nullptr, 0)) return FALSE;
    p->hWorker = nullptr;
  }
  if (WakeEvent(p)) {
    if (!UnregisterWake(p)) return FALSE;
    EngDeleteEvent(WakeEvent(p));
    p->ahWorkerEvent[0] = nullptr;
  }
  if (ExitEvent(p)) {
    EngDeleteEvent(ExitEvent(p));
    p->ahWorkerEvent[1] = nullptr;
  }
  return TRUE;
}

TQ_END_NAMES
