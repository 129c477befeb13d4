// Head hand-over (service 36): when a head's display-driver client is replaced, the per-process objects
// of that head stop calling back into the old client's processes, its tracked windows are let go, and
// the queue contexts drawing on the head learn that their window changed.
#include "cmm_device.h"
#include "cmm_objects.h"
#include "cmm_services.h"
#include "cmm_surfman.h"
#include "qs_context.h"
#include "qs_window.h"
#include "win/winddi.h"

namespace {
constexpr ULONG kMuted = QS_STATE_NO_INVALIDATE | QS_STATE_NO_CONTEXT_RESET;

// The hand-over of one head's objects from one client to the next (the same client included).
void CMM_TransferHeadObjects(CMM_DEVICE* d, CMM_CLIENT* from, CMM_CLIENT* to) {
  const ULONG head = from->ulHead;
  QS_STATE* q = d->pQueue;
  if (from != to) {
    // The old client's processes lose their driver objects (no clean-up runs: the objects stay); a
    // record whose object could not be deleted stays as it was. Whatever the engine calls meanwhile may
    // not invalidate or reset the queue contexts.
    for (CMM_CLIENT_OBJECT* o = d->pObjectFirst; o; o = o->pNext) {
      CMM_PROCESS* r = o->pProcess;
      if (o->ulHead != head || !r || r->bDriverObjectPending || !r->hDriverObject) continue;
      const ULONG kept = q ? q->StopFlags & kMuted : 0;
      if (q) q->StopFlags |= kMuted;
      const BOOL deleted = EngDeleteDriverObj(r->hDriverObject, FALSE, FALSE);
      if (q) q->StopFlags = (q->StopFlags & ~kMuted) | kept;
      if (!deleted) continue;
      r->hDriverObject = nullptr;
      r->bDriverObjectPending = TRUE;
    }
    if (CMM_SURFACE_MANAGER* m = d->pSurfaces)
      for (QS_WINDOW* w = m->pWindows; w; w = w->pNext)
        if (w->ulHead == head) w->flFlags &= ~QS_WND_TRACKED;
  }
  if (!q) return;
  // No direct-rendering client may be inside the engine while its contexts are marked.
  QS_TouchEngine(q);
  for (QS_CONTEXT* x = q->pContexts; x; x = x->pNext) {
    if (x->ulHead != head) continue;
    if (x->ucFlags2 & 0x01) x->ucFlags1 |= QS_CTX_WINDOW_CHANGED;  // set from its creation on
    const auto* w = static_cast<const QS_WINDOW*>(x->pWindow);
    const UCHAR attached = QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION;
    if ((!w || !(w->flFlags & QS_WND_TRACKED)) && (x->ucFlags1 & attached) == attached)
      x->ucFlags3 |= QS_CTX_WINDOW_GONE;
  }
}

}  // namespace

extern "C" {

void CMM_TransferClient(CMM_DEVICE* d, CMM_CLIENT* from, CMM_CLIENT* to) {
  if (!d || !from || !to) return;
  CMM_TransferHeadObjects(d, from, to);
}

}  // extern "C"
