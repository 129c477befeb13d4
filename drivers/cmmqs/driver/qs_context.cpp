// Queue contexts: creation and destruction, window attachment and the capability query.
#include <atomic>
#include <cstring>

#include "cmm_objects.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_surfman.h"
#include "cmm_views.h"
#include "qs_engine.h"
#include "qs_owner.h"
#include "qs_window.h"
#include "qs_context.h"
#include "qs_regmap.h"
#include "qs_ring.h"
#include "qs_stamp.h"

namespace {

constexpr ULONG kKernelClientFlags = 0x1351;
constexpr ULONG kProcessClientFlags = 0x251;
constexpr ULONG kAttachKeepContents = 0x8000000;
constexpr ULONG kAttachOption = 0x100000;

// Window ids of the attach request are the engine's window handles.
HWND WindowOf(ULONG id) { return reinterpret_cast<HWND>(ULONG_PTR(id)); }  // location 5 (the heap mapped), kind 2
constexpr ULONG kObjectUsageFromLocation = 8;
constexpr ULONG kCapsPlaced = 0x1805980 | 0x280000 | 0x14000000;

QS_STATE* ContextQueueOf(CMM_CLIENT* c) { return c && c->pDevice ? c->pDevice->pQueue : nullptr; }
CMM_HANDLE_TABLE* ContextTable(QS_STATE* q) {
  return q && q->pDevice && q->pDevice->pSurfaces ? &q->pDevice->pSurfaces->QueueClients : nullptr;
}
BOOL ContextRunning(const QS_STATE* q) { return (q->Flags.load() & QS_FLAG_RUNNING) != 0; }

void Link(QS_STATE* q, QS_CONTEXT* x) {
  x->pPrev = nullptr;
  x->pNext = q->pContexts;
  if (q->pContexts) q->pContexts->pPrev = x;
  q->pContexts = x;
}
void Unlink(QS_STATE* q, QS_CONTEXT* x) {
  if (x->pPrev) x->pPrev->pNext = x->pNext;
  if (x->pNext) x->pNext->pPrev = x->pPrev;
  if (q->pContexts == x) q->pContexts = x->pNext;
  x->pNext = x->pPrev = nullptr;
}
BOOL Listed(QS_STATE* q, const QS_CONTEXT* x) {
  for (QS_CONTEXT* p = q->pContexts; p; p = p->pNext)
    if (p == x) return TRUE;
  return FALSE;
}

// The queue's buffers go (re-placement or teardown): every context forgets the blocks of the old heap.
void ForgetHeapBuffers(QS_STATE* q) {
  for (QS_CONTEXT* x = q->pContexts; x; x = x->pNext) {
    for (QS_CMDBUF_SLOT& s : x->aSlots) {
      if (s.pBlock && s.pHeap == q->pHeapSegment) {
        if (ContextTable(q)) CMM_RemoveHandle(&q->pDevice->pSurfaces->Lists, s.hBuffer);
        s = QS_CMDBUF_SLOT{};
      }
    }
    x->ulBufferBytes = 0;
    x->ucFlags2 &= ~(QS_CTX_SAVE_BUFFERS | QS_CTX_SAVED);
  }
}

// The register aperture as the calling process sees it, or null.
PVOID UserRegisters(CMM_DEVICE* d) {
  if (!d->bHandles || !d->Handles.hMiniport) return nullptr;
  MP_REGISTERS_USER r{0xFFFFFFFF, nullptr};
  DWORD cj = 0;
  if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_MAP_REGISTERS_USER, &r, sizeof r, &r, sizeof r, &cj) !=
          NO_ERROR ||
      cj != sizeof r)
    return nullptr;
  return r.pvRegisters;
}

// A direct context: the calling process's view of the heap, and unless direct rendering is off, of the
// write-back block, the registers and the ring. A second direct context of a process shares the first
// one's process client and views. FALSE when the context cannot be had.
BOOL MakeDirect(QS_STATE* q, CMM_CLIENT* c, QS_CONTEXT* x) {
  CMM_DEVICE* d = c->pDevice;
  x->ulOwnerProcess = reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId());
  QS_CONTEXT* sibling = nullptr;
  for (QS_CONTEXT* p = q->pContexts; p && !sibling; p = p->pNext)
    if ((p->ucFlags1 & QS_CTX_DIRECT) && p->ulOwnerProcess == x->ulOwnerProcess && p->pProcessClient) sibling = p;
  if (sibling) {
    x->pucBufferHeapBase = sibling->pucBufferHeapBase;
    x->pucFrameBufferBase = sibling->pucFrameBufferBase;
    x->ulHead = sibling->ulHead;
    x->pProcessClient = sibling->pProcessClient;
    x->hProcessClient = sibling->hProcessClient;
    x->ucFlags1 |= QS_CTX_SHARED_CLIENT;
    std::memcpy(x->apProcessAddresses, sibling->apProcessAddresses, sizeof x->apProcessAddresses);
    x->apProcessAddresses[2] = UserRegisters(d);
  } else {
    CMM_SEGMENT* heap = q->pHeapSegment;
    if (!heap) return FALSE;
    // The process client's use maps the heap into the process.
    x->pProcessClient = CMM_CreateClientObject(c, kProcessClientFlags, nullptr, kObjectUsageFromLocation, nullptr);
    if (!x->pProcessClient) return FALSE;
    x->hProcessClient = x->pProcessClient->hHandle;
    const CMM_ALLOC whole{heap, nullptr};
    x->pucBufferHeapBase =
        static_cast<PUCHAR>(CMM_ProcessAddressOfBlock(x->pProcessClient, &whole, heap->pucKernelAddress, TRUE));
    if (!x->pucBufferHeapBase) return FALSE;
    if (!(q->QS_DISABLE_FLAGS & QS_DISABLE_DRM)) {
      if (!q->pWriteBackPoolSegment || !q->pucWriteBack) {
        q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
        return FALSE;
      }
      const CMM_ALLOC wb{q->pWriteBackPoolSegment, q->pWriteBackBlock};
      auto* block = static_cast<PUCHAR>(CMM_ProcessAddressOfBlock(x->pProcessClient, &wb, q->pucWriteBack, TRUE));
      x->apProcessAddresses[0] = block ? block + QS_WB_OWNERSHIP : nullptr;
      x->apProcessAddresses[1] = block;
      x->apProcessAddresses[2] = UserRegisters(d);
      const CMM_ALLOC ring{q->pRingSegment, q->pRingBlock};
      x->apProcessAddresses[3] = CMM_ProcessAddressOfBlock(x->pProcessClient, &ring,
                                                           reinterpret_cast<PUCHAR>(q->RingBase), TRUE);
    }
  }
  x->ucFlags1 |= QS_CTX_DIRECT;
  if (x->apProcessAddresses[0] && x->apProcessAddresses[1] && x->apProcessAddresses[2] && x->apProcessAddresses[3]) {
    x->pOwnerRecord = QS_AllocOwnerRecord(q);
    if (x->pOwnerRecord) x->ucFlags3 |= QS_CTX_DRM_POSSIBLE;
  }
  return TRUE;
}

BOOL Enter(QS_STATE* q, CMM_HANDLE_TABLE* t, QS_CONTEXT* x);

}  // namespace

QS_CONTEXT* QS_LookupContext(QS_STATE* q, ULONG h) {
  CMM_HANDLE_TABLE* t = ContextTable(q);
  if (!t) return nullptr;
  auto* x = static_cast<QS_CONTEXT*>(CMM_LookupHandle(t, h));
  // The direct-rendering buffers' context is the queue server's own: a client's handle never names it,
  // or a made-up or stale one would free or run those buffers under the direct clients, or destroy it.
  return x && x != q->pDrmContext && Listed(q, x) ? x : nullptr;
}

void QS_RegisterContextProcess(CMM_CLIENT* c, QS_CONTEXT* x) {
  if (c && x && x->hProcessClient) CMM_LookupClientObject(c, x->hProcessClient);
}

QS_CONTEXT* QS_MakeContext(CMM_CLIENT* c, BOOL bDirect) {
  QS_STATE* q = ContextQueueOf(c);
  CMM_DEVICE* d = c ? c->pDevice : nullptr;
  CMM_HANDLE_TABLE* t = ContextTable(q);
  if (!q || !t || !d->pPools) return nullptr;
  auto* x = static_cast<QS_CONTEXT*>(d->pPools->TakeZeroed(sizeof(QS_CONTEXT)));
  if (!x) return nullptr;
  x->pvAllocation = x;
  x->pCreator = c;
  x->ulHead = c->ulHead;
  auto fail = [&]() -> QS_CONTEXT* {
    if (x->pProcessClient) CMM_DestroyClientObject(c, x->pProcessClient);
    d->pPools->Give(x);
    return nullptr;
  };
  if (bDirect) {
    if (!MakeDirect(q, c, x)) {
      // A shared process client stays with the context that made it.
      if (x->ucFlags1 & QS_CTX_SHARED_CLIENT) x->pProcessClient = nullptr;
      if (x->pOwnerRecord) QS_FreeOwnerRecord(q, static_cast<QS_OWNER_RECORD*>(x->pOwnerRecord));
      return fail();
    }
    return Enter(q, t, x) ? x : fail();
  }
  if (!q->pHeapSegment) return fail();
  x->pucBufferHeapBase = q->pHeapSegment->pucKernelAddress;
  x->pucFrameBufferBase = d->pPools->aPools[CMM_POOL_FB].pucKernelAddress;
  x->pProcessClient = CMM_CreateClientObject(c, kKernelClientFlags, nullptr, kObjectUsageFromLocation, nullptr);
  if (!x->pProcessClient) return fail();
  x->hProcessClient = x->pProcessClient->hHandle;
  return Enter(q, t, x) ? x : fail();
}

namespace {

// The common end of a creation: flags, handle, interrupt-source record, the list.
BOOL Enter(QS_STATE* q, CMM_HANDLE_TABLE* t, QS_CONTEXT* x) {
  x->ucFlags2 |= QS_CTX_CREATED;
  x->ucFlags3 |= QS_CTX_CREATED_3;
  x->hContext = CMM_InsertHandle(t, x);
  if (!x->hContext) return FALSE;
  ULONG* tsi = x->aulTsiRecord;
  tsi[QS_TSI_RECORD_INCREMENT] = q->Tsi.ulPriorityIncrement;
  tsi[QS_TSI_RECORD_SOURCE] = q->Tsi.pSource ? q->Tsi.ulSourceId : 0;
  tsi[QS_TSI_RECORD_POLLING] = q->Tsi.ulPollingCount;
  tsi[QS_TSI_RECORD_POLL_AHEAD] = q->Tsi.ulPollAheadCount;
  tsi[QS_TSI_RECORD_WAITS] = q->Tsi.ulWaitRetryCount;
  x->pSaveSlot = &x->aSlots[QS_SAVE_SLOT];
  x->pRestoreSlot = &x->aSlots[QS_RESTORE_SLOT];
  Link(q, x);
  q->pfnForgetHeapBuffers = &ForgetHeapBuffers;
  return TRUE;
}

}  // namespace

void QS_DestroyContextRecord(QS_STATE* q, QS_CONTEXT* x) {
  if (!Listed(q, x)) return;
  CMM_DEVICE* d = q->pDevice;
  if (q->pCurrentContext == x) q->pCurrentContext = nullptr;
  if (x->ulBufferBytes && ContextRunning(q) && !(q->StopFlags & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)))
    QS_IdleWait(q, 0);
  QS_ReleaseContextBuffers(q, x);
  x->ucFlags1 &= ~(QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION);
  x->pWindow = nullptr;
  if (x->pOwnerRecord) {
    QS_CloseDirectRendering(q, x);
    QS_FreeOwnerRecord(q, static_cast<QS_OWNER_RECORD*>(x->pOwnerRecord));
    x->pOwnerRecord = nullptr;
  }
  // A direct context's process client stands for its process and goes with it. The context lets go of
  // its client first: the client's destruction takes the contexts that still name it along.
  CMM_CLIENT_OBJECT* own = x->pProcessClient;
  x->pProcessClient = nullptr;
  if (own && !(x->ucFlags1 & QS_CTX_DIRECT)) CMM_DestroyClientObject(x->pCreator, own);
  Unlink(q, x);
  if (CMM_HANDLE_TABLE* t = ContextTable(q)) CMM_RemoveHandle(t, x->hContext);
  d->pPools->Give(x);
  if (q->pContexts && !q->pContexts->pNext) q->pContexts->ulSingleContext = 0;
}

extern "C" {

void QS_DestroyObjectContexts(QS_STATE* q, CMM_CLIENT_OBJECT* o) {
  if (!q || !o) return;
  BOOL destroyed = FALSE;
  for (QS_CONTEXT* x = q->pContexts; x;) {
    QS_CONTEXT* next = x->pNext;
    if (x->pProcessClient == o) {
      x->pProcessClient = nullptr;
      x->ucFlags2 |= QS_CTX_DESTROYING;
      QS_DestroyContextRecord(q, x);
      destroyed = TRUE;
      next = q->pContexts;  // the list may have changed under the destruction: walk it again
    }
    x = next;
  }
  // A process that ends with the stamps forced retired (it crashed between the two queue controls) took
  // the last context along: the forced retire ends as the last context's destruction ends it, or no
  // later program's buffer would run. The direct-rendering buffers stay for the next program (their
  // context's client cannot go while the process clean-up walks the device's objects); the last context
  // a service destroys, or the device, takes them.
  if (destroyed && ContextRunning(q) && (q->StopFlags & QS_STATE_DRM_BUFFERS) &&
      (!q->pContexts || (q->pContexts == q->pDrmContext && !q->pContexts->pNext)))
    q->StopFlags &= ~QS_STATE_STAMPS_RETIRED;
}

void QS_ForgetClient(QS_STATE* q, const CMM_CLIENT* gone, CMM_CLIENT* heir) {
  if (!q || !gone) return;
  for (QS_CONTEXT* x = q->pContexts; x; x = x->pNext)
    if (x->pCreator == gone) x->pCreator = heir;
}

ULONG QS_CreateContext(CMM_CLIENT* c, PVOID pvHandle, ULONG ulDirect) {
  if (pvHandle) std::memset(pvHandle, 0, sizeof(ULONG));
  QS_STATE* q = ContextQueueOf(c);
  if (!c || !pvHandle) return QS_ERR_BAD_PARAMETER;
  if (!q) return QS_ERR_CONTEXT_CREATION;
  // The first context of a device sets the direct-rendering side up.
  if (!q->pContexts) QS_SetupDirectRendering(q, c);
  QS_CONTEXT* x = QS_MakeContext(c, ulDirect != 0);
  if (!x) return QS_ERR_CONTEXT_CREATION;
  std::memcpy(pvHandle, &x->hContext, sizeof(ULONG));
  return CMM_OK;
}

ULONG QS_DestroyContext(CMM_CLIENT* c, ULONG h) {
  QS_STATE* q = ContextQueueOf(c);
  if (!c) return QS_ERR_BAD_PARAMETER;
  QS_CONTEXT* x = h && q ? QS_LookupContext(q, h) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  if (x->ucFlags2 & QS_CTX_DESTROYING) return CMM_OK;
  x->ucFlags2 |= QS_CTX_DESTROYING;
  QS_DestroyContextRecord(q, x);
  if (!ContextRunning(q)) return QS_ERR_ENGINE_STOPPED;
  // The last context gone, the direct-rendering buffers go with their own context.
  if ((q->StopFlags & QS_STATE_DRM_BUFFERS) &&
      (!q->pContexts || (q->pContexts == q->pDrmContext && !q->pContexts->pNext))) {
    QS_FreeDrmBuffers(q);
    q->StopFlags &= ~(QS_STATE_STAMPS_RETIRED | QS_STATE_DRM_BUFFERS);
  }
  return CMM_OK;
}

ULONG QS_AttachWindow(CMM_CLIENT* c, PVOID pvRequest) {
  auto* r = static_cast<ULONG*>(pvRequest);
  if (!c || !r || r[0] != QS_ATTACH_WINDOW_SIZE || !r[2] || !r[3]) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = ContextQueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, r[2]) : nullptr;
  if (!x || !(x->ucFlags1 & QS_CTX_DIRECT) || (x->ucFlags1 & QS_CTX_ATTACHED)) return QS_ERR_NOT_ATTACHABLE;
  if (!ContextRunning(q)) return QS_ERR_ENGINE_STOPPED;
  x->ulWindowId = r[3];
  QS_WINDOW* w = q->pDevice->pSurfaces ? QS_FindTrackedWindow(WindowOf(r[3]), q->pDevice->pSurfaces) : nullptr;
  if (!w || !(w->flFlags & QS_WND_TRACKED)) return QS_ERR_NOT_ATTACHABLE;
  QS_TouchEngine(q);
  x->pWindow = w;
  if (r[1] & kAttachKeepContents) w->flFlags |= QS_WND_KEEP_CONTENTS;
  if (w->ulHead != c->ulHead) return QS_ERR_NOT_ATTACHABLE;
  x->ucFlags1 |= QS_CTX_ATTACHED | ((r[1] & kAttachOption) ? QS_CTX_ATTACHED_OPTION : 0);
  x->ucFlags3 &= ~QS_CTX_WINDOW_GONE;
  return CMM_OK;
}

ULONG QS_DetachWindow(CMM_CLIENT* c, ULONG h) {
  if (!c) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = ContextQueueOf(c);
  QS_CONTEXT* x = h && q ? QS_LookupContext(q, h) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  if (!(x->ucFlags1 & QS_CTX_ATTACHED)) return QS_ERR_NOT_ATTACHABLE;
  if (!ContextRunning(q)) return QS_ERR_ENGINE_STOPPED;
  QS_TouchEngine(q);
  x->ucFlags1 &= ~(QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION);
  x->ulWindowId = 0;
  x->pWindow = nullptr;
  return CMM_OK;
}

ULONG QS_QueryCaps(CMM_CLIENT* c, PVOID pvAnswer) {
  auto* a = static_cast<QS_CAPS*>(pvAnswer);
  if (!c || !a || a->ulSize != QS_CAPS_SIZE) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = ContextQueueOf(c);
  *a = QS_CAPS{};
  a->ulSize = QS_CAPS_SIZE;
  if (!q) return QS_ERR_ENGINE_STOPPED;
  const ULONG off = q->QS_DISABLE_FLAGS;
  const CMM_DEVICE* d = q->pDevice;
  a->ulDeviceId = q->ulDeviceId;
  a->ulRevision = q->ulChipRevision;
  a->flQueue = 0x20;
  a->flOther = off & QS_DISABLE_RPTR_WRITE_BACK ? 0 : 0x04;
  if (CMM_SEGMENT* h = q->pHeapSegment) {
    a->flCaps = kCapsPlaced;
    if (q->ulHeapKind == CMM_POOL_FB) a->flCaps |= 0x04;
    if (q->ulHeapKind == CMM_POOL_AGP) a->flCaps |= 0x02;
    if (q->ulHeapKind == CMM_POOL_PCI_GART) a->flCaps |= 0x01;
    if (q->Placement.ulFlags & QS_ENGINE_START_DIRECT_RENDERING) a->flCaps |= 0x20000;
    if (!(off & QS_DISABLE_MULTI_CLIP) && QS_IsGroupTwoFamily(q->ulChipFamily)) a->flCaps |= 0x2000000;
    if (!(off & QS_DISABLE_SUBTRACTIVE_CLIPPING)) a->flCaps |= 0x8000000;
    if (!(off & QS_DISABLE_LOCK_MEMORY)) a->flCaps |= 0x20000000;
    if (!QS_StampWaitUnlimited(q) || (q->StopFlags & QS_STATE_STAMP_LIMITS_SUSPENDED)) a->flCaps |= 0x80000000;
    a->ulHeapSize = h->ulSize;
    a->ulPlaced = 1;
    a->ulFrameBufferSize = d && d->pPools ? d->pPools->aPools[CMM_POOL_FB].ulTotal : 0;
    a->flQueue |= 0x02 | 0x04 | (q->Tsi.pSource ? 0x01 : 0) | (off & QS_DISABLE_CONTEXT_SWITCH ? 0 : 0x08);
    a->flOther |= off & QS_DISABLE_FORCE_WAIT_ON_SUBMIT ? 0 : 0x02;
    if (CMM_ProbeOverlay(c)) a->flOther |= QS_CAPS_OVERLAY;
  }
  a->ulBoardCode = q->ulBoardCode;
  return ContextRunning(q) ? CMM_OK : QS_ERR_ENGINE_STOPPED;
}

ULONG QS_QueryContextStamp(CMM_CLIENT* c, QS_CONTEXT_STAMP_REQUEST* r, QS_CONTEXT_STAMP_ANSWER* a) {
  if (!c || !r || r->ulSize <= 11) return QS_ERR_BAD_PARAMETER;
  if (r->ulSetupSelector && !(r->ulSetupSelector & 0x6)) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = ContextQueueOf(c);
  if (!q || !ContextRunning(q)) return QS_ERR_ENGINE_STOPPED;
  if (a && (r->ulSize < 20 || r->ulAnswerRoom < 4 || (r->ulAnswerSelector & ~7u))) return QS_ERR_BAD_PARAMETER;
  QS_CONTEXT* x = QS_LookupContext(q, r->ulHandle);
  if (!x && ((a && (r->ulAnswerSelector & 2)) || (r->ulSetupSelector & 2))) return QS_ERR_BAD_PARAMETER;
  if (a) {
    *a = QS_CONTEXT_STAMP_ANSWER{};
    a->ulSize = QS_CONTEXT_STAMP_ANSWER_SIZE;
    // w(k) is the dword at byte offset 4k (the answer's words start at offset 4)
    auto w = [a](ULONG k) -> ULONG& { return a->aulWords[k - 1]; };
    if (r->ulAnswerSelector & 1) {
      QS_RefreshStampA(q);
      const LONGLONG s = QS_CurrentStamp(q);
      w(2) = ULONG(s);
      w(3) = ULONG(ULONGLONG(s) >> 32);
      w(4) = ULONG(s) - ULONG(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A));
    }
    if (r->ulAnswerSelector & 2) {
      const ULONG* t = x->aulTsiRecord;
      w(6) = t[QS_TSI_RECORD_SOURCE] ? 0 : 1;
      w(7) = t[QS_TSI_RECORD_POLLING];
      w(8) = t[QS_TSI_RECORD_WAITS] - 1;
      w(9) = t[QS_TSI_RECORD_POLL_AHEAD];
      w(10) = t[QS_TSI_RECORD_INCREMENT];
    }
    if ((r->ulAnswerSelector & 4) && q->pDevice && q->pDevice->pSurfaces) {
      const CMM_SLOT_ALLOCATOR_16& slots = q->pDevice->pSurfaces->Slots16;
      w(14) = q->pDevice->pSurfaces->bSlots ? slots.ReadRegister() : 0;
      w(15) = slots.ReservedOwners();
    }
  }
  if (r->ulSetupSelector & 2) {
    // The source's parameter is the wake-up priority increment the miniport's waiter is registered with:
    // another one is registered again, and it becomes the queue's.
    const BOOL none = (r->flNoInterrupt & 1) != 0;
    if (!none && r->ulSourceParameter != q->Tsi.ulPriorityIncrement &&
        !QS_RegisterTsiParameter(q, r->ulSourceParameter))
      return QS_ERR_BAD_PARAMETER;
    // The context takes the queue's record: its source (none when asked for none), its parameter and its
    // further words, then the caller's counts.
    ULONG* t = x->aulTsiRecord;
    t[QS_TSI_RECORD_INCREMENT] = q->Tsi.ulPriorityIncrement;
    t[QS_TSI_RECORD_SOURCE] = none || !q->Tsi.pSource ? 0 : q->Tsi.ulSourceId;
    if (!(q->StopFlags & QS_STATE_STAMP_LIMITS_SUSPENDED)) {
      t[QS_TSI_RECORD_POLLING] = r->ulFirstPollCount;
      t[QS_TSI_RECORD_POLL_AHEAD] = r->ulSecondPollCount;
    }
    t[QS_TSI_RECORD_WAITS] = r->ulWaitCount + 1;
  }
  return CMM_OK;
}

// Service 61: the display driver's power-state records decide whether a context switch is pending, which
// chooses the stamp wait's logic. The first record's word +8 must have bit 0 and 0x20 set and 0x10 clear,
// and the second record's word +8 must be neither 0 nor 1.
void QS_UpdateContextSwitch(ULONG_PTR ulDevice, ULONG_PTR ulHandleCopy, ULONG_PTR ulInfo, ULONG_PTR ulState) {
  auto* d = reinterpret_cast<CMM_DEVICE*>(ulDevice);
  if (!d || !ulHandleCopy || !ulInfo || !ulState || !d->pQueue) return;
  ULONG info = 0, state = 0;
  std::memcpy(&info, reinterpret_cast<const UCHAR*>(ulInfo) + 8, sizeof info);
  std::memcpy(&state, reinterpret_cast<const UCHAR*>(ulState) + 8, sizeof state);
  d->pQueue->bContextSwitchPending = state != 0 && state != 1 && (info & 0x31) == 0x21;
}

// Service 63: the display driver's client suspends or resumes the engine. Bits 0x20/0x40 stop or mark
// running for the device's only head client and end the request unless the engine was stopped after a
// hang; bit 0 resets and bit 8 resets and stops (only head client); bit 4 resets and starts (any client).
void QS_ClientStateControl(CMM_CLIENT* c, ULONG f) {
  QS_STATE* q = ContextQueueOf(c);
  if (!q || !q->pHeapSegment) return;
  const CMM_CLIENT_LIST* l = c->pDevice->pClients;
  const BOOL only = l && ((l->apCurrent[0] == c && !l->apCurrent[1]) || (l->apCurrent[1] == c && !l->apCurrent[0]));
  if (f & 0x60) {
    if (only && (f & 0x20)) q->Flags.fetch_and(~QS_FLAG_RUNNING);
    if (only && (f & 0x40)) q->Flags.fetch_or(QS_FLAG_RUNNING);
    if (!(q->StopFlags & QS_STATE_ENGINE_STOPPED)) return;
  }
  BOOL reset = FALSE;
  auto resetOnce = [&] {
    if (!reset) QS_ResetEngine(q);
    reset = TRUE;
  };
  if (only && (f & 1)) resetOnce();
  if (only && (f & 8)) {
    resetOnce();
    QS_ChangeEngineState(c->pDevice, FALSE, q);
  }
  if (f & 4) {
    resetOnce();
    QS_ChangeEngineState(c->pDevice, TRUE, q);
  }
}

// A tracked window goes: the contexts drawing into it lose it and learn it is gone at their next
// submission.
void QS_DetachWindowFromContexts(QS_STATE* q, QS_WINDOW* w) {
  if (!q || !w) return;
  for (QS_CONTEXT* x = q->pContexts; x; x = x->pNext)
    if (x->pWindow == w) {
      x->pWindow = nullptr;
      x->ucFlags3 |= QS_CTX_WINDOW_GONE;
    }
}

}  // extern "C"

