// Command buffers: allocation from the indirect-buffer heap (with waits for blocks on their way back),
// release now or after a stamp, submission as indirect buffers once per clip pass, flush, queue control
// and the register save and restore buffers of a context switch.
#include <atomic>
#include <cstring>

#include "cmm_miniport.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_surfman.h"
#include "cmm_views.h"
#include "qs_context.h"
#include "qs_engine.h"
#include "qs_passes.h"
#include "qs_ring.h"
#include "qs_second.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_tsi.h"
#include "qs_wait.h"
#include "qs_window.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kUseCommandBuffer = 0xB0;  // use code of a command buffer's block
constexpr ULONG kOddFiller = 0x80000000;
constexpr ULONG kRoundMask = 0x7FFF;       // the counter is read again every 32,768 rounds
constexpr ULONG kInterruptWaits = 5;
constexpr ULONG kNextBufferFlags = 0x16010;
constexpr ULONG kSaveEntryBytes = 16;

constexpr ULONG kWantSeveral = 0x1000000;   // several clip rectangles per pass
constexpr ULONG kWantGroups = 0x2000000;     // subtractive groups
constexpr ULONG kWantStateTemplate = 0x4000000;  // the 3D state template before the passes
constexpr ULONG kOverlayEnabled = 0x2;       // the client's overlay flag word: enabled
constexpr ULONG kRunWhenEmpty = 0x1;         // submit conditions: run once when the window shows nothing
constexpr ULONG kClipWithOwnership = 0x2;    // submit conditions: clip with the ownership list

QS_STATE* QueueOf(CMM_CLIENT* c) { return c && c->pDevice ? c->pDevice->pQueue : nullptr; }
BOOL Running(const QS_STATE* q) { return (q->Flags.load() & QS_FLAG_RUNNING) != 0; }
BOOL Stopped(const QS_STATE* q) { return (q->StopFlags & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) != 0; }
CMM_HANDLE_TABLE* Lists(QS_STATE* q) { return &q->pDevice->pSurfaces->Lists; }

CMM_STAMP ToStamp(LONGLONG s) { return {ULONG(s), LONG(ULONGLONG(s) >> 32)}; }
LONGLONG FromWords(ULONG lo, ULONG hi) { return LONGLONG(ULONGLONG(hi) << 32 | lo); }

BOOL OnUsedList(const CMM_SEGMENT* s, const CMM_BLOCK* b) {
  for (const CMM_BLOCK* p = s->UsedList.pFirst; p; p = p->pNext)
    if (p == b) return TRUE;
  return FALSE;
}

// The slot a buffer handle names, when it is one of this context's command-buffer slots and holds a block.
QS_CMDBUF_SLOT* SlotOf(QS_STATE* q, QS_CONTEXT* x, ULONG h) {
  auto* s = static_cast<QS_CMDBUF_SLOT*>(CMM_LookupHandle(Lists(q), h));
  if (!s || s < &x->aSlots[0] || s >= &x->aSlots[QS_CMDBUF_SLOTS] || !s->pBlock) return nullptr;
  return s;
}

CMM_SEGMENT* FrameBufferHeap(QS_STATE* q) {
  CMM_POOL_MANAGER* m = q->pDevice->pPools;
  return m ? m->aPools[CMM_POOL_FB].pFirst : nullptr;
}

ULONGLONG LimitTicks(const QS_STATE* q) {
  const unsigned __int128 t = static_cast<unsigned __int128>(q->ullStampWaitTimeOut100ns) * ULONGLONG(q->llFrequency);
  const unsigned __int128 ticks = t / 10000000u;
  return ticks > ~0ull ? ~0ull : ULONGLONG(ticks);
}

// One waiting round of an allocation: FALSE when the stamp-wait time limit has run out.
struct WaitRounds {
  ULONG ulCount = 0;
  LONGLONG llSample = 0;
  ULONG ulWaits = 0;
  BOOL bFailNext = FALSE;
};
BOOL WaitRound(QS_STATE* q, QS_CONTEXT* x, WaitRounds* w) {
  auto* source = static_cast<QS_TSI*>(q->Tsi.pSource);
  if (!x->aulTsiRecord[QS_TSI_RECORD_SOURCE] || !source) {
    if (w->ulCount++ == 0) {
      w->llSample = QS_ReadCounter();
      return TRUE;
    }
    KeYieldProcessor();  // a spinning round pauses the processor
    if ((w->ulCount & kRoundMask) == kRoundMask) {
      const LONGLONG now = QS_ReadCounter();
      if (now < w->llSample || ULONGLONG(now - w->llSample) >= LimitTicks(q)) return FALSE;
    }
    return TRUE;
  }
  if (w->bFailNext || w->ulWaits >= kInterruptWaits) return FALSE;
  ++w->ulWaits;
  // The source's interrupt wakes the event when the chip passes a stamp, so a round ends as soon as a
  // block may have come back.
  source->Enable();
  LARGE_INTEGER timeout{};
  timeout.QuadPart = -LONGLONG(q->ullStampWaitTimeOut100ns / 5);
  if (g_CmmModule.ulRevision.load() < CMM_REVISION_510 || !q->Tsi.pEvent ||
      !EngWaitForSingleObject(q->Tsi.pEvent, &timeout))
    w->bFailNext = TRUE;
  // The round leaves the source as the stamp waits do: off between waits.
  source->Disable();
  return TRUE;
}

BOOL AwaitingStamps(const CMM_SEGMENT* s) { return s->BinList.ulCount != 0; }

// A changed window is answered 3 while the context's head shows a surface of type 3, 4 or 6 that is
// not evicted, else 5.
ULONG WindowChangeAnswer(QS_STATE* q, const QS_CONTEXT* x) {
  const QS_HEAD_DISPLAY head = QS_GetHeadDisplay(q->pDevice->pSurfaces, x->ulHead);
  const ULONG type = head.pShown ? CMM_SurfaceType(head.pShown->flFlags) >> 8 : 0;
  return type == 3 || type == 4 || type == 6 ? QS_ERR_WINDOW_CHANGED_SHOWN : QS_ERR_WINDOW_CHANGED;
}

// A tracked window whose head's area is still to be read (its set-up is not finished).
BOOL WindowBeingSetUp(const CMM_SURFACE_MANAGER* m) {
  for (const QS_WINDOW* w = m ? m->pWindows : nullptr; w; w = w->pNext)
    if ((w->flFlags & QS_WND_TRACKED) && (w->flFlags & QS_WND_AREA_STALE)) return TRUE;
  return FALSE;
}

// Allocation proper (the request is checked and its context found).
ULONG Allocate(QS_STATE* q, QS_CONTEXT* x, QS_CMDBUF_REQUEST* r) {
  const BOOL fb = (r->flFlags & QS_CMDBUF_FRAME_BUFFER) != 0;
  CMM_SEGMENT* heap = fb ? FrameBufferHeap(q) : q->pHeapSegment;
  if (heap && !(x->ucFlags1 & QS_CTX_DIRECT)) {
    // A kernel context addresses its buffers through the kernel's own mapping, wherever the heap was
    // placed last.
    (fb ? x->pucFrameBufferBase : x->pucBufferHeapBase) = heap->pucKernelAddress;
  } else if (heap && fb && !x->pucFrameBufferBase && x->pProcessClient) {
    // A direct context's view of the frame-buffer heap is made on its first use.
    const CMM_ALLOC whole{heap, nullptr};
    x->pucFrameBufferBase =
        static_cast<PUCHAR>(CMM_ProcessAddressOfBlock(x->pProcessClient, &whole, heap->pucKernelAddress, TRUE));
  }
  PUCHAR base = fb ? x->pucFrameBufferBase : x->pucBufferHeapBase;
  if (!Running(q) || !heap || !base) return QS_ERR_ENGINE_STOPPED;
  QS_TouchEngine(q);
  QS_CMDBUF_SLOT* slot = nullptr;
  for (ULONG i = 0; i < QS_CMDBUF_SLOTS && !slot; ++i)
    if (!x->aSlots[i].pBlock) slot = &x->aSlots[i];
  if (!slot) return QS_ERR_NO_BUFFER_SLOT;
  const ULONGLONG want = (ULONGLONG(r->ulBytes) + QS_CMDBUF_GRANULE - 1) & ~ULONGLONG(QS_CMDBUF_GRANULE - 1);
  if (want > heap->ulSize) {
    r->ulBytes = 0;
    r->ulNextBytes = CMM_HeapLargestFit(heap, nullptr) & ~(QS_CMDBUF_GRANULE - 1);
    return QS_ERR_NO_BUFFER_SPACE;
  }
  r->ulBytes = ULONG(want);
  const CMM_ALIGNMENT a{QS_CMDBUF_GRANULE, 0};
  const BOOL forced = !(q->QS_DISABLE_FLAGS & QS_DISABLE_FORCE_WAIT_ON_SUBMIT) || (r->flFlags & QS_CMDBUF_ALWAYS_WAIT);
  BOOL retireTried = FALSE, shrunk = FALSE;
  WaitRounds rounds;
  ULONG result = CMM_OK;
  for (;;) {
    if (CMM_BLOCK* b = CMM_HeapAlloc(r->ulBytes, heap, TRUE, &a, nullptr)) {
      b->flFlags = (b->flFlags & ~0x3FFu) | kUseCommandBuffer;
      *slot = QS_CMDBUF_SLOT{heap, b, 0, 0, fb};
      slot->hBuffer = CMM_InsertHandle(Lists(q), slot);
      if (!slot->hBuffer) {
        CMM_HeapFreeUsed(b, heap);
        *slot = QS_CMDBUF_SLOT{};
        result = QS_ERR_NO_BUFFER_SPACE;
        break;
      }
      x->ulBufferBytes += b->ulSize;
      r->ulBytes = b->ulSize;
      r->pvClientAddress = base + b->ulOffset;
      r->ulChipAddress = heap->ulCardAddress + b->ulOffset;
      r->hNewBuffer = slot->hBuffer;
      const LONGLONG retired = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A);
      r->ulStampLow = ULONG(retired);
      r->ulStampHigh = ULONG(ULONGLONG(retired) >> 32);
      return CMM_OK;
    }
    if (!retireTried) {
      retireTried = TRUE;
      if (QS_RetireCompleted(q)) continue;
    }
    if ((r->flFlags & QS_CMDBUF_SHRINK) && !shrunk) {
      shrunk = TRUE;
      r->ulBytes = CMM_HeapLargestFit(heap, &a) & ~(QS_CMDBUF_GRANULE - 1);
      if (!r->ulBytes) {
        result = QS_ERR_NO_BUFFER_SPACE;
        break;
      }
      continue;
    }
    if (forced && !QS_StampWaitUnlimited(q) && AwaitingStamps(heap)) {
      if (!WaitRound(q, x, &rounds)) {
        r->ulBytes = 0;
        result = QS_ERR_NO_BUFFER_SPACE;
        break;
      }
      retireTried = FALSE;
      continue;
    }
    r->ulBytes = 0;
    result = QS_ERR_NO_BUFFER_SPACE;
    break;
  }
  if (!AwaitingStamps(heap)) r->ulNextBytes = CMM_HeapLargestFit(heap, &a) & ~(QS_CMDBUF_GRANULE - 1);
  return result;
}

// A block leaves its slot: released at once, or held until the chip is past a stamp (bin 0: stamp A,
// bin 1: either stamp).
void ReleaseBlock(QS_STATE* q, QS_CMDBUF_SLOT* s, BOOL bDefer, UCHAR ucBin, LONGLONG llStamp) {
  if (OnUsedList(s->pHeap, s->pBlock)) {
    if (bDefer)
      CMM_HeapDeferFree(s->pBlock, s->pHeap, ucBin, ToStamp(llStamp));
    else
      CMM_HeapFreeUsed(s->pBlock, s->pHeap);
  }
  if (s->hBuffer) CMM_RemoveHandle(Lists(q), s->hBuffer);
  *s = QS_CMDBUF_SLOT{};
}

// Cuts a block down to keep bytes; the tail goes back to the heap's free space.
BOOL TrimBlock(CMM_SEGMENT* heap, CMM_BLOCK* b, ULONG keep) {
  CMM_BLOCK* tail = heap->pManager->TakeBlock();
  if (!tail) return FALSE;
  *tail = CMM_BLOCK{};
  tail->ulOffset = b->ulOffset + keep;
  tail->ulSize = b->ulSize - keep;
  b->ulSize = keep;
  heap->UsedList.ulBytes -= tail->ulSize;
  CMM_HeapFree(tail, &heap->FreeList);
  return TRUE;
}

BOOL HasSaveBuffers(const QS_CONTEXT* x) { return x->pSaveSlot && x->pSaveSlot->pBlock && x->pRestoreSlot->pBlock; }

// Context switch around a submission: the previous context's registers are saved, this one's restored.
// A context whose registers the engine cannot give back (never saved, or left alone too long) gets
// QS_CMDBUF_STATE_LOST in its request: it must send its whole state itself.
void QS_SwitchContextRegisters(QS_STATE* q, QS_CONTEXT* x, QS_CMDBUF_REQUEST* r, const QS_CMDBUF_SLOT* s,
                               ULONG dwords) {
  // Both ends of the buffer are touched before the engine fetches it.
  const volatile ULONG* buffer = reinterpret_cast<const ULONG*>(s->pHeap->pucKernelAddress + s->pBlock->ulOffset);
  if (dwords) {
    (void)buffer[0];
    (void)buffer[dwords - 1];
  }
  if ((q->QS_DISABLE_FLAGS & QS_DISABLE_CONTEXT_SWITCH) || (r->flFlags & QS_CMDBUF_NO_SWITCH)) return;
  r->flFlags &= ~QS_CMDBUF_STATE_LOST;
  if (q->pCurrentContext != x) {
    if (QS_CONTEXT* prev = q->pCurrentContext) {
      prev->ulConsecutiveRuns = 0;
      if (HasSaveBuffers(prev)) {
        QS_SaveContextRegisters(q, prev);
        ++prev->ulSaveCount;
        if (prev->ucFlags2 & QS_CTX_SAVE_BUFFERS_A) prev->ucFlags2 |= QS_CTX_RESTORE_PENDING;
      }
    }
    if (HasSaveBuffers(x)) {
      QS_RestoreContextRegisters(q, x);
      x->ulConsecutiveRuns = 1;
      if (x->ucFlags2 & QS_CTX_RESTORE_PENDING) {
        if (x->ulSaveCount > 0) {
          x->ucFlags2 &= ~QS_CTX_SAVE_BUFFERS_A;
        } else {
          x->ucFlags2 &= ~QS_CTX_RESTORE_PENDING;
          r->flFlags |= QS_CMDBUF_STATE_LOST;
        }
      }
    }
    q->pCurrentContext = x;
    return;
  }
  ++x->ulConsecutiveRuns;
  if ((x->ucFlags2 & QS_CTX_RESTORE_PENDING) && (x->ulSaveCount == 0 || x->ulConsecutiveRuns > QS_CONSECUTIVE_RUN_LIMIT)) {
    x->ucFlags2 = UCHAR((x->ucFlags2 & ~QS_CTX_RESTORE_PENDING) | QS_CTX_SAVE_BUFFERS_A);
    x->ulSaveCount = 0;
  }
  if ((x->ucFlags2 & QS_CTX_SAVE_BUFFERS_A) && x->ulSaveCount == 0) r->flFlags |= QS_CMDBUF_STATE_LOST;
}

// The register save and restore buffers of a context.
ULONG MakeSaveBuffers(QS_STATE* q, QS_CONTEXT* x) {
  ULONG values = 0;
  for (const QS_SAVE_GROUP& g : QS_SaveGroups) values += g.usCount;
  const ULONG sizes[2] = {QS_SAVE_GROUPS * kSaveEntryBytes, (QS_SAVE_GROUPS + values) * 4};
  QS_CMDBUF_SLOT* targets[2] = {x->pSaveSlot, x->pRestoreSlot};
  for (ULONG i = 0; i < 2; ++i) {
    QS_CMDBUF_REQUEST r{};
    r.ulSize = QS_CMDBUF_REQUEST_SIZE;
    r.hContext = x->hContext;
    r.ulBytes = sizes[i];
    const ULONG e = Allocate(q, x, &r);
    if (e != CMM_OK) {
      if (i == 1) QS_FreeBlockNow(q, x->pSaveSlot);
      return QS_ERR_NO_BUFFER_SPACE;
    }
    // The slot the allocation filled moves to its special place and leaves the handle table.
    QS_CMDBUF_SLOT* filled = static_cast<QS_CMDBUF_SLOT*>(CMM_LookupHandle(Lists(q), r.hNewBuffer));
    CMM_RemoveHandle(Lists(q), r.hNewBuffer);
    *targets[i] = *filled;
    targets[i]->hBuffer = 0;
    *filled = QS_CMDBUF_SLOT{};
  }
  auto* save = reinterpret_cast<PULONG>(x->pSaveSlot->pHeap->pucKernelAddress + x->pSaveSlot->pBlock->ulOffset);
  auto* restore =
      reinterpret_cast<PULONG>(x->pRestoreSlot->pHeap->pucKernelAddress + x->pRestoreSlot->pBlock->ulOffset);
  ULONG n = 0;
  for (ULONG i = 0; i < QS_SAVE_GROUPS; ++i) {
    const QS_SAVE_GROUP& g = QS_SaveGroups[i];
    save[i * 4] = ULONG(g.usFirst) * 4;
    save[i * 4 + 1] = save[i * 4 + 2] = save[i * 4 + 3] = 0;
    restore[n++] = ULONG(g.usCount - 1) << 16 | g.usFirst;
    for (ULONG k = 0; k < g.usCount; ++k) restore[n++] = 0;
  }
  while (n % 4) restore[n++] = kOddFiller;
  if (!q->ulRestoreDwords) q->ulRestoreDwords = n;
  x->pSaveSlot->ulDwords = QS_SAVE_GROUPS * 4;
  x->pRestoreSlot->ulDwords = n;
  return CMM_OK;
}

// Before the passes, when the request asks for it: the engine's state after a start when it is still to
// go out, then the 3D state template the client's overlay chooses.
void StateBeforePasses(QS_STATE* q, const CMM_CLIENT* c, const QS_CMDBUF_REQUEST* r) {
  if (!(r->flFlags & kWantStateTemplate)) return;
  QS_EmitPendingStateTemplate(q);
  QS_EmitStateTemplate(q, c && (c->flOverlay & kOverlayEnabled));
}

// The clip passes of a submission: one unclipped pass without an attached window of the context's head;
// else the window's subtractive groups, its ownership list or its visible list, chunk after chunk, with
// the sprites over the window taken down (*ppwoSprites: the window object to redraw them on).
ULONG WindowPasses(QS_STATE* q, const CMM_CLIENT* c, QS_CONTEXT* x, const QS_CMDBUF_REQUEST* r, ULONG ulChip,
                   ULONG ulDwords, WNDOBJ** ppwoSprites) {
  auto* w = static_cast<QS_WINDOW*>(x->pWindow);
  if (!w || !(x->ucFlags1 & QS_CTX_ATTACHED) || w->ulHead != x->ulHead) {
    StateBeforePasses(q, c, r);
    return QS_DrawWindowPasses(q, ulChip, ulDwords, nullptr);
  }
  const ULONG off = q->QS_DISABLE_FLAGS;
  const ULONG* words = q->Templates.aulWords;
  const QS_RECT_CHUNK* list = w->pVisible;
  QS_PASS_LIST pass{};
  if ((r->flFlags & kWantGroups) && !(off & QS_DISABLE_SUBTRACTIVE_CLIPPING) && QS_ListCount(w->pVisible) > 1 &&
      ((w->pGroups && w->pGroups->bSelected) || !(r->flFlags & kWantSeveral))) {
    list = w->pGroups;
    pass.bSeveral = TRUE;
    pass.ulPerPass = words[12];
    pass.ulModeWord = words[3];
  } else {
    if ((q->Placement.ulFlags & QS_ENGINE_START_DIRECT_RENDERING) && (r->flConditions & kClipWithOwnership))
      list = w->pOwnership;
    pass.bSeveral = !(off & QS_DISABLE_MULTI_CLIP) && (r->flFlags & kWantSeveral);
  }
  if ((w->flFlags & QS_WND_SPRITE) && w->pwo) {
    *ppwoSprites = w->pwo;
    EngControlSprites(w->pwo, ECS_TEARDOWN);
  }
  StateBeforePasses(q, c, r);
  if (!list || !list->c) {
    static const RECTL kNone{};
    pass.prcl = &kNone;
    pass.cRects = 0;
    pass.bDegenerate = (r->flConditions & kRunWhenEmpty) != 0;
    return QS_DrawWindowPasses(q, ulChip, ulDwords, &pass);
  }
  ULONG passes = 0;
  for (const QS_RECT_CHUNK* c = list; c; c = c->pNext) {
    if (!c->c) continue;
    pass.prcl = c->arcl;
    pass.cRects = c->c;
    passes += QS_DrawWindowPasses(q, ulChip, ulDwords, &pass);
  }
  return passes;
}

ULONG MemoryMode(QS_STATE* q) { return QS_MemoryConfiguration(q) == 1 ? 1 : 3; }

// A request on the engine-recovery log; TRUE with the answer's length word when the miniport served it.
BOOL RecoveryLog(QS_STATE* q, ULONG ulOperation, ULONG ulArgument, PVOID pvBuffer, ULONG* pulAnswer) {
  const CMM_DEVICE* d = q->pDevice;
  if (!d || !d->bHandles || !d->Handles.hMiniport) return FALSE;
  MP_RECOVERY_LOG_REQUEST in{MP_RECOVERY_LOG_REVIVEX, ulOperation, ulArgument, pvBuffer};
  MP_RECOVERY_LOG_REPLY out{};
  DWORD cj = 0;
  if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_RECOVERY_LOG, &in, sizeof in, &out, sizeof out, &cj) !=
      NO_ERROR)
    return FALSE;
  if (pulAnswer) *pulAnswer = out.ulLength;
  return TRUE;
}

}  // namespace

// ---- internal ----

BOOL QS_RetireCompleted(QS_STATE* q) {
  if (!q) return FALSE;
  QS_RefreshStampA(q);
  QS_RefreshStampB(q);
  const CMM_STAMP a = ToStamp(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A));
  const CMM_STAMP b = ToStamp(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B));
  BOOL released = FALSE;
  if (q->pHeapSegment) released |= CMM_HeapReleaseBins(q->pHeapSegment, a, b);
  if (q->pDevice && q->pDevice->pPools)
    released |= CMM_ReleaseDeferredBlocks(q->pDevice->pPools, 1u << CMM_POOL_FB, a, b);
  // Buffers the second engine's queue copied from go back once it has consumed their entries.
  if ((q->Second.flFlags & QS_SECOND_RUNNING) && q->Second.ulHeld) released |= QS_RetireHeldBuffers(q);
  return released;
}

void QS_FreeBlockNow(QS_STATE* q, QS_CMDBUF_SLOT* s) {
  if (!s || !s->pBlock) return;
  ReleaseBlock(q, s, FALSE, 0, 0);
}

void QS_ReleaseContextBuffers(QS_STATE* q, QS_CONTEXT* x) {
  QS_RetireCompleted(q);
  const BOOL pending = Running(q) && !Stopped(q);
  const LONGLONG stamp = QS_CurrentStamp(q);
  for (QS_CMDBUF_SLOT& s : x->aSlots)
    if (s.pBlock) ReleaseBlock(q, &s, pending, 0, stamp);
  x->ulBufferBytes = 0;
  x->ucFlags2 &= ~(QS_CTX_SAVE_BUFFERS | QS_CTX_SAVED);
}

void QS_SaveContextRegisters(QS_STATE* q, QS_CONTEXT* x) {
  const ULONG a = (x->pSaveSlot->pHeap->ulCardAddress + x->pSaveSlot->pBlock->ulOffset) | 1;
  const ULONG f = q->ulChipFamily;
  const BOOL inRing = f == 26 || f == 27 || f == 45 || f == 46 || f == 54 || f == 55;
  PULONG c = nullptr;
  QS_ReserveRing(q, 14, &c);
  const ULONG body[] = {1480, 0x10000000 | 0x20200, 4274, MemoryMode(q), 2128, 0, 2209, 0, 2144, 0};
  std::memcpy(c, body, sizeof body);
  c += 10;
  if (inRing) {
    const ULONG tail[] = {480, a, 1480, 0x10000000 | 0x20200};
    std::memcpy(c, tail, sizeof tail);
    c += 4;
  }
  QS_CommitRing(q, &c);
  if (!inRing && q->RegisterBlock) {
    QS_IdleWait(q, 0);
    WRITE_REGISTER_ULONG(q->RegisterBlock + 480, a);
    QS_WAIT_BITS_CLEAR saved(q, 1u << 21, q->RegisterBlock + 484);
    QS_Wait(&saved);
    QS_WAIT_BITS_CLEAR idle(q, 0x80000000, q->Map.apEntries[QS_MAP_ENGINE_STATUS]);
    QS_Wait(&idle);
  }
  x->ucFlags2 |= QS_CTX_SAVED;
}

void QS_RestoreContextRegisters(QS_STATE* q, QS_CONTEXT* x) {
  if (!(x->ucFlags2 & QS_CTX_SAVED)) return;
  x->ucFlags2 &= ~QS_CTX_SAVED;
  const ULONG a = x->pRestoreSlot->pHeap->ulCardAddress + x->pRestoreSlot->pBlock->ulOffset;
  const ULONG body[15] = {5011, 3, 1480, 0x10000000 | 0x20000, 4274, MemoryMode(q), 2128, 0, 2209, 0, 2144, 0,
                          0x101CE, a, q->ulRestoreDwords};
  PULONG c = nullptr;
  QS_ReserveRing(q, 15, &c);
  std::memcpy(c, body, sizeof body);
  c += 15;
  QS_CommitRing(q, &c);
}

// ---- services ----
extern "C" {

ULONG QS_AllocCommandBuffer(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_CMDBUF_REQUEST*>(pv);
  if (!c || !r || r->ulSize != QS_CMDBUF_REQUEST_SIZE || !r->ulBytes) return QS_ERR_BAD_PARAMETER;
  r->hNewBuffer = 0;
  r->pvClientAddress = nullptr;
  QS_STATE* q = QueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, r->hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  return Allocate(q, x, r);
}

ULONG QS_FreeCommandBuffer(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_CMDBUF_REQUEST*>(pv);
  if (!c || !r || r->ulSize != QS_CMDBUF_REQUEST_SIZE || !r->hBuffer) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = QueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, r->hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  if (!x->ulBufferBytes) return QS_ERR_NO_BUFFER_BYTES;
  QS_TouchEngine(q);
  QS_CMDBUF_SLOT* s = SlotOf(q, x, r->hBuffer);
  if (!s) return QS_ERR_NO_SUCH_BUFFER;
  if (!Running(q)) return QS_ERR_ENGINE_STOPPED;
  CMM_RemoveHandle(Lists(q), s->hBuffer);
  s->hBuffer = 0;
  if (!OnUsedList(s->pHeap, s->pBlock)) {
    *s = QS_CMDBUF_SLOT{};
    return CMM_OK;
  }
  x->ulBufferBytes -= s->pBlock->ulSize;
  const ULONG f = r->flFlags;
  if (f & QS_CMDBUF_TRIM) {
    // The tail beyond what is kept goes back now; a trim that keeps nothing or more than the block
    // releases the whole block as the flags ask.
    const ULONGLONG keep = (ULONGLONG(r->ulBytes) + QS_CMDBUF_GRANULE - 1) & ~ULONGLONG(QS_CMDBUF_GRANULE - 1);
    if (keep && keep < s->pBlock->ulSize) TrimBlock(s->pHeap, s->pBlock, ULONG(keep));
  }
  if (f & (QS_CMDBUF_RELEASE_NEW_STAMP | QS_CMDBUF_STAMP_B | QS_CMDBUF_STAMP_A)) {
    const ULONG kind = (f & QS_CMDBUF_STAMP_B) ? QS_STAMP_B : QS_STAMP_A;
    if (!Stopped(q)) {
      QS_NextStamp(q);
      QS_EmitStampPackets(q, kind, nullptr, x->aulTsiRecord);
    }
    ReleaseBlock(q, s, TRUE, kind == QS_STAMP_B ? 1 : 0, QS_CurrentStamp(q));
  } else if (f & (QS_CMDBUF_RELEASE_AT_A | QS_CMDBUF_RELEASE_AT_EITHER)) {
    ReleaseBlock(q, s, TRUE, (f & QS_CMDBUF_RELEASE_AT_A) ? 0 : 1, FromWords(r->ulStampLow, r->ulStampHigh));
  } else {
    ReleaseBlock(q, s, FALSE, 0, 0);
  }
  return CMM_OK;
}

ULONG QS_SubmitBuffer(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_CMDBUF_REQUEST*>(pv);
  if (!c || !r || r->ulSize != QS_CMDBUF_REQUEST_SIZE) return QS_ERR_BAD_PARAMETER;
  if (r->ulBytes % 4) return QS_ERR_BYTES_NOT_DWORDS;
  QS_STATE* q = QueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, r->hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  if (!Running(q)) return QS_ERR_ENGINE_STOPPED;
  QS_CMDBUF_SLOT* s = SlotOf(q, x, r->hBuffer);
  if (!s) return QS_ERR_NO_SUCH_BUFFER;
  if (s->pBlock->ulSize < r->ulBytes) return QS_ERR_BAD_PARAMETER;
  QS_RegisterContextProcess(c, x);
  ULONG f = r->flFlags;
  // Window checks: a context asked to find its window again looks it up among the tracked ones.
  if (!QS_RefindContextWindow(x, q->pDevice->pSurfaces)) return QS_ERR_WINDOW_NOT_TRACKED;
  if (x->ucFlags1 & QS_CTX_WINDOW_CHANGED) {
    if ((f & QS_CMDBUF_ACCEPT_WINDOW_CHANGE) || !(f & QS_CMDBUF_REPORT_WINDOW_CHANGE))
      x->ucFlags1 &= ~QS_CTX_WINDOW_CHANGED;
    else
      return WindowChangeAnswer(q, x);
  }
  if (x->ucFlags3 & QS_CTX_WINDOW_GONE) {
    if ((r->flConditions & QS_SUBMIT_CLEAR_WINDOW_GONE) || (f & QS_CMDBUF_ACCEPT_WINDOW_CHANGE))
      x->ucFlags3 &= ~QS_CTX_WINDOW_GONE;
    else if (r->flConditions & QS_SUBMIT_NO_WINDOW_GONE)
      return QS_ERR_WINDOW_GONE;
  }
  if (x->ucFlags1 & QS_CTX_RESET_PENDING) {
    x->ucFlags1 &= ~QS_CTX_RESET_PENDING;
    if (f & QS_CMDBUF_REPORT_RESET) return QS_ERR_RESET_PENDING;
  }
  // The client's display-operation word is the display value of its display parameters (its rotation).
  if ((r->flConditions & QS_SUBMIT_NO_WINDOW_SETUP) && !(q->Flags.load() & QS_FLAG_DRIVER_POINTER) &&
      !c->ulRotation && WindowBeingSetUp(q->pDevice->pSurfaces))
    return QS_ERR_WINDOW_SETUP;
  if (!(f & QS_CMDBUF_KEEP)) QS_TouchEngine(q);
  // An odd count is evened with a filler dword behind the last one (the block is 4 KB granular).
  ULONG dwords = r->ulBytes / 4;
  if (dwords % 2) reinterpret_cast<PULONG>(s->pHeap->pucKernelAddress + s->pBlock->ulOffset)[dwords++] = kOddFiller;
  s->ulDwords = dwords;
  ULONG result = CMM_OK;
  if (r->ulBytes) {
    if (!(f & QS_CMDBUF_STAMP_B)) f |= QS_CMDBUF_STAMP_A;
    if (!Stopped(q)) {
      QS_NextStamp(q);
      const BOOL otherContext = q->pCurrentContext != x;
      QS_SwitchContextRegisters(q, x, r, s, dwords);
      // Family 50's engines are synchronised after its state template and between two contexts' buffers.
      if (q->ulChipFamily == QS_CHIP_FAMILY_50 && (QS_EmitPendingStateTemplate(q) || otherContext)) {
        QS_EmitEngineSync(q);
        q->pCurrentContext = x;
      }
      WNDOBJ* spritesDown = nullptr;
      const ULONG passes =
          WindowPasses(q, c, x, r, s->pHeap->ulCardAddress + s->pBlock->ulOffset, dwords, &spritesDown);
      QS_FinishWindowDrawing(q, (f & (QS_STAMP_A | QS_STAMP_B)) | QS_STAMP_B, x->aulTsiRecord);
      if (spritesDown) EngControlSprites(spritesDown, ECS_REDRAW);
      if (f & QS_CMDBUF_REPORT_PASSES) {
        f &= ~QS_CMDBUF_REPORT_PASSES;
        if (passes > 1) result = QS_ERR_SEVERAL_PASSES;
      }
    }
  }
  r->flFlags &= ~QS_CMDBUF_REPORT_PASSES;
  const LONGLONG stamp = QS_CurrentStamp(q);
  r->ulStampLow = ULONG(stamp);
  r->ulStampHigh = ULONG(ULONGLONG(stamp) >> 32);
  if (!(f & QS_CMDBUF_KEEP)) {
    x->ulBufferBytes -= s->pBlock->ulSize;
    ReleaseBlock(q, s, TRUE, (f & QS_CMDBUF_STAMP_A) ? 0 : 1, stamp);
  }
  if (!Stopped(q) && (q->StopFlags & QS_STATE_SYNCHRONOUS)) QS_IdleWait(q, 0);
  if (q->Placement.ulFlags & QS_ENGINE_START_DIRECT_RENDERING)
    r->ulClientCount = CMM_QueryDriverClientCount(c->pvDriverContext);
  if (!(f & QS_CMDBUF_KEEP) && (f & QS_CMDBUF_NEW_BUFFER)) {
    QS_CMDBUF_REQUEST n{};
    n.ulSize = QS_CMDBUF_REQUEST_SIZE;
    n.flFlags = r->flFlags & kNextBufferFlags;
    n.hContext = r->hContext;
    n.ulBytes = r->ulNextBytes;
    const BOOL ok = n.ulBytes && Allocate(q, x, &n) == CMM_OK;
    r->hNewBuffer = ok ? n.hNewBuffer : 0;
    r->ulBytes = ok ? n.ulBytes : 0;
    r->pvClientAddress = ok ? n.pvClientAddress : nullptr;
    r->ulChipAddress = ok ? n.ulChipAddress : 0;
  }
  return result;
}

ULONG QS_Flush(CMM_CLIENT* c) {
  QS_STATE* q = QueueOf(c);
  if (!c) return QS_ERR_BAD_PARAMETER;
  if (!q || !Running(q)) return QS_ERR_ENGINE_STOPPED;
  if (!Stopped(q)) QS_IdleWait(q, 0);
  return CMM_OK;
}

ULONG QS_QueueControl(CMM_CLIENT* c, QS_QUEUE_CONTROL_REQUEST* r) {
  if (!c || !r || r->ulSize != QS_QUEUE_CONTROL_REQUEST_SIZE || !r->ulContext) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = QueueOf(c);
  if (!q) return QS_ERR_ENGINE_STOPPED;
  const ULONG f = r->flFlags;
  QS_CONTEXT* x = QS_LookupContext(q, r->ulContext);
  if (f & 0x8000) {
    r->ulWindowId = 0;
    if (!x) return QS_ERR_NO_SUCH_CONTEXT;
    r->ulWindowId = x->ulWindowId;
    return CMM_OK;
  }
  ULONG result = CMM_OK;
  if (f & 0x30000) {
    if (q->QS_DISABLE_FLAGS & QS_DISABLE_CONTEXT_SWITCH) return QS_ERR_NO_CONTEXT_SWITCH;
    if (!x) return QS_ERR_BAD_CONTEXT;
    if ((x->ucFlags2 & QS_CTX_SAVE_BUFFERS) || HasSaveBuffers(x)) return QS_ERR_SAVE_BUFFERS_EXIST;
    if (MakeSaveBuffers(q, x) != CMM_OK) return QS_ERR_NO_BUFFER_SPACE;
    x->ucFlags2 |= (f & 0x20000) ? QS_CTX_SAVE_BUFFERS_A : QS_CTX_SAVE_BUFFERS_B;
    return CMM_OK;
  }
  const CMM_OPTION_VALUES& o = q->pDevice->Options;
  auto setPolls = [&](ULONG polling, ULONG ahead) {
    q->Tsi.ulPollingCount = q->TsiCopy.ulPollingCount = polling;
    q->Tsi.ulPollAheadCount = q->TsiCopy.ulPollAheadCount = ahead;
    for (QS_CONTEXT* p = q->pContexts; p; p = p->pNext) {
      p->aulTsiRecord[QS_TSI_RECORD_POLLING] = polling;
      p->aulTsiRecord[QS_TSI_RECORD_POLL_AHEAD] = ahead;
    }
  };
  if (f & 0x40000) {
    if (!(q->StopFlags & QS_STATE_STAMP_LIMITS_SUSPENDED)) {
      q->StopFlags |= QS_STATE_STAMP_LIMITS_SUSPENDED;
      QS_SetStampWaitTimeOut(q, 0);  // unlimited
      setPolls(0, 0);
    }
    if (!(f & ~0xC0000u)) result = QS_ERR_NO_BUFFER_SPACE;
  } else if ((f & 0x80000) && (q->StopFlags & QS_STATE_STAMP_LIMITS_SUSPENDED)) {
    q->StopFlags &= ~QS_STATE_STAMP_LIMITS_SUSPENDED;
    QS_SetStampWaitTimeOut(q, o.ulStampTimeOut);
    setPolls(o.ulStampPollingCount, o.ulStampPollAheadCount);
  }
  ULONG answer = 0;
  switch (f) {
    case 0x2000000:
      // The log and the miniport's interrupt counters start afresh with the log mode.
      RecoveryLog(q, MP_RECOVERY_LOG_CLEAR, 0, nullptr, nullptr);
      CMM_ClearCounterBlock(q->pDevice->bHandles ? &q->pDevice->Handles : nullptr);
      q->StopFlags |= QS_STATE_RECOVERY_LOG;
      r->ulState = 0;
      break;
    case 0x3000000:
      q->StopFlags &= ~QS_STATE_RECOVERY_LOG;
      r->ulState = 0;
      break;
    case 0x4000000:
      if (RecoveryLog(q, MP_RECOVERY_LOG_LENGTH, 0, nullptr, &answer)) r->ulLogLength = answer;
      break;
    case QS_QUEUE_CONTROL_READ_LOG:
      // The driver's own call only: the escape layer refuses this code (the miniport writes to +16).
      if (r->ulLogLength && r->pvLogBuffer) {
        if (RecoveryLog(q, MP_RECOVERY_LOG_READ, r->ulLogLength, r->pvLogBuffer, &answer))
          r->ulLogLength = answer;
        else
          r->pvLogBuffer = nullptr;
      }
      break;
    default: break;
  }
  if (result != CMM_OK) return result;
  if ((f & 2) && (q->StopFlags & QS_STATE_STAMPS_RETIRED)) {
    q->StopFlags &= ~QS_STATE_STAMPS_RETIRED;
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_A, QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A));
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, QS_ReadStamp(q, QS_WB_EMITTED_STAMP_B));
  } else if (f & 1) {
    q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
    QS_WaitEngineIdle(q->pDevice->bHandles ? &q->pDevice->Handles : nullptr, q);
    q->StopFlags |= QS_STATE_STAMPS_RETIRED;
    const LONGLONG all = LONGLONG(0x7FFFFFFFFFFFFFFFull);
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_A, all);
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, all);
  }
  if (f == 0x1000000) r->ulState = (q->StopFlags & QS_STATE_STAMPS_RETIRED) ? 1 : 2;
  if (f & 0x20)
    q->StopFlags &= ~QS_STATE_SYNCHRONOUS;
  else if (f & 0x10)
    q->StopFlags |= QS_STATE_SYNCHRONOUS;
  if (f & 0x3C0) return QS_ERR_UNSUPPORTED_CONTROL;
  return CMM_OK;
}

// ---- the second engine's side of a submission (service 75) ----

BOOL QS_FindSecondSource(CMM_CLIENT* c, ULONG hContext, ULONG hList, QS_SECOND_SOURCE* out) {
  QS_STATE* q = QueueOf(c);
  QS_CONTEXT* x = q && out ? QS_LookupContext(q, hContext) : nullptr;
  QS_CMDBUF_SLOT* s = x && hList ? SlotOf(q, x, hList) : nullptr;
  if (!s || !s->pHeap->pucKernelAddress || !OnUsedList(s->pHeap, s->pBlock)) return FALSE;
  // The client addresses the buffer through the view its allocation answered with.
  PUCHAR base = s->bFrameBufferView ? x->pucFrameBufferBase : x->pucBufferHeapBase;
  *out = QS_SECOND_SOURCE{reinterpret_cast<PULONG>(s->pHeap->pucKernelAddress + s->pBlock->ulOffset),
                          s->pBlock->ulSize, s->pHeap, s->pBlock, base ? base + s->pBlock->ulOffset : nullptr};
  return TRUE;
}

// The queue holds the block now: the context forgets the buffer (its handle, its slot, its bytes) and
// the block goes back to the heap when the queue has consumed its entry.
BOOL QS_DetachSecondSource(CMM_CLIENT* c, ULONG hContext, ULONG hList, const CMM_BLOCK* pBlock) {
  QS_STATE* q = QueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, hContext) : nullptr;
  QS_CMDBUF_SLOT* s = x && hList ? SlotOf(q, x, hList) : nullptr;
  if (!s || s->pBlock != pBlock || !OnUsedList(s->pHeap, s->pBlock)) return FALSE;
  const ULONG bytes = s->pBlock->ulSize;
  x->ulBufferBytes = x->ulBufferBytes > bytes ? x->ulBufferBytes - bytes : 0;
  CMM_RemoveHandle(Lists(q), s->hBuffer);
  *s = QS_CMDBUF_SLOT{};
  return TRUE;
}

// A ring submission of one of the context's buffers, as service 80 makes it. The answer record has no
// room for a follow-up buffer, so none is asked for (its handle would be lost).
ULONG QS_SubmitSecondRingBuffer(CMM_CLIENT* c, ULONG flSubmit, ULONG hContext, ULONG hList, ULONG ulBytes,
                                LONGLONG* pllStamp) {
  QS_CMDBUF_REQUEST r{};
  r.ulSize = QS_CMDBUF_REQUEST_SIZE;
  r.flFlags = flSubmit & ~QS_CMDBUF_NEW_BUFFER;
  r.hContext = hContext;
  r.hBuffer = hList;
  r.ulBytes = ulBytes;
  const ULONG e = QS_SubmitBuffer(c, &r);
  if (pllStamp) *pllStamp = FromWords(r.ulStampLow, r.ulStampHigh);
  return e;
}

}  // extern "C"
