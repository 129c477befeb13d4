// Direct rendering: the per-device buffers that direct clients fill themselves, their owner words in the
// write-back block, and the escapes that open a direct context for it and take the engine for it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "cmm_escape_records.h"
#include "cmm_miniport.h"
#include "cmm_objects.h"
#include "cmm_services.h"
#include "qs_context.h"
#include "qs_owner.h"
#include "qs_ring.h"
#include "qs_stamp.h"
#include "qs_state.h"
#include "qs_window.h"

namespace {

constexpr ULONG kDefaultBuffers = 50;
constexpr ULONG kDefaultBufferSize = 0x10000;

QS_STATE* DrmQueueOf(CMM_CLIENT* c) { return c && c->pDevice ? c->pDevice->pQueue : nullptr; }
BOOL DrmRunning(const QS_STATE* q) { return (q->Flags.load() & QS_FLAG_RUNNING) != 0; }

QS_CMDBUF_REQUEST Request(ULONG hContext, ULONG hBuffer, ULONG ulBytes) {
  QS_CMDBUF_REQUEST r{};
  r.ulSize = QS_CMDBUF_REQUEST_SIZE;
  r.hContext = hContext;
  r.hBuffer = hBuffer;
  r.ulBytes = ulBytes;
  return r;
}

// The buffers of a failed set-up go at once, then their context.
void Unwind(QS_STATE* q, QS_CONTEXT* x, ULONG made) {
  for (ULONG i = made; i-- > 0;) {
    QS_CMDBUF_REQUEST r = Request(x->hContext, q->aDrmSlots[i].hBuffer, 0);
    QS_FreeCommandBuffer(x->pCreator, &r);
    q->aDrmSlots[i] = QS_DRM_SLOT{};
  }
  QS_DestroyContextRecord(q, x);
}

}  // namespace

BOOL QS_AllocDrmBuffers(QS_STATE* q, CMM_CLIENT* c, ULONG n, ULONG ulSize) {
  if (!q->pucWriteBack) return FALSE;
  QS_CONTEXT* x = QS_MakeContext(c, FALSE);
  if (!x) return FALSE;
  const LONGLONG retired = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A);
  for (ULONG i = 0; i < n; ++i) {
    QS_CMDBUF_REQUEST r = Request(x->hContext, 0, ulSize);
    if (QS_AllocCommandBuffer(c, &r) != CMM_OK || r.ulBytes < ulSize) {
      if (r.hNewBuffer) {
        QS_CMDBUF_REQUEST f = Request(x->hContext, r.hNewBuffer, 0);
        QS_FreeCommandBuffer(c, &f);
      }
      Unwind(q, x, i);
      return FALSE;
    }
    QS_DRM_SLOT& s = q->aDrmSlots[i];
    s.pulOwnerWord = reinterpret_cast<volatile ULONG*>(q->pucWriteBack + QS_WB_OWNER_WORDS + 4 * i);
    s.pullOwnerValue = reinterpret_cast<volatile ULONGLONG*>(q->pucWriteBack + QS_WB_OWNER_VALUES + 8 * i);
    s.hBuffer = r.hNewBuffer;
    s.pucKernel = static_cast<PUCHAR>(r.pvClientAddress);
    s.ulSize = r.ulBytes;
    s.ulChipAddress = r.ulChipAddress;
    *s.pullOwnerValue = ULONGLONG(retired);
  }
  q->pDrmContext = x;
  q->ulDrmBuffers = n;
  return TRUE;
}

void QS_FreeDrmBuffers(QS_STATE* q) {
  QS_CONTEXT* x = q->pDrmContext;
  if (!x) return;
  q->pDrmContext = nullptr;  // the releases below name it as a client's context
  // Each buffer returns once the chip is past the stamp its last owner left in its owner value.
  for (ULONG i = q->ulDrmBuffers; i-- > 0;) {
    const ULONGLONG v = *q->aDrmSlots[i].pullOwnerValue;
    QS_CMDBUF_REQUEST r = Request(x->hContext, q->aDrmSlots[i].hBuffer, 0);
    r.flFlags = QS_CMDBUF_RELEASE_AT_A;
    r.ulStampLow = ULONG(v);
    r.ulStampHigh = ULONG(v >> 32);
    QS_FreeCommandBuffer(x->pCreator, &r);
    q->aDrmSlots[i] = QS_DRM_SLOT{};
  }
  q->ulDrmBuffers = 0;
  QS_DestroyContextRecord(q, x);  // whatever could not be freed above goes with the context
}

namespace {

// Board codes: the boards built around the chips of the later families, told apart by the chip's PCI
// device id and the memory fitted.
struct BoardRow {
  ULONG ulGroup;
  ULONG ulMiB;
  ULONG ulCode;
};
constexpr ULONG kBoardGroupIds[4][4] = {
    {0x5B41, 0x5B49, 0x5B42, 0x5B4A},
    {0x5C61, 0x5C69, 0x5C62, 0x5C6A},
    {0x5D61, 0x5D69, 0x5D62, 0x5D6A},
    {0x5B60, 0, 0, 0},
};
constexpr BoardRow kBoardRows[] = {
    {0, 64, 0x00410040}, {0, 128, 0x00410080}, {1, 64, 0x00420040}, {1, 128, 0x00420080},
    {1, 256, 0x00420100}, {2, 256, 0x00430100}, {3, 128, 0x00440080},
};
static_assert(std::size(kBoardRows) == 7, "seven board codes");
constexpr bool BoardRowsDistinct() {
  for (std::size_t i = 0; i < std::size(kBoardRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kBoardRows); ++j)
      if ((kBoardRows[i].ulGroup == kBoardRows[j].ulGroup && kBoardRows[i].ulMiB == kBoardRows[j].ulMiB) ||
          kBoardRows[i].ulCode == kBoardRows[j].ulCode)
        return false;
  return true;
}
static_assert(BoardRowsDistinct(), "one code per group and size, each code once");

bool BoardFamily(ULONG f) { return f == 8 || (f >= 25 && f <= 27) || (f >= 44 && f <= 49) || (f >= 51 && f <= 59); }

}  // namespace

ULONG QS_BoardCode(ULONG ulChipFamily, ULONG ulDeviceId, ULONGLONG ullFrameBufferBytes) {
  if (!BoardFamily(ulChipFamily) || !ulDeviceId) return 0;
  if (ullFrameBufferBytes % (1ull << 20)) return 0;
  const ULONGLONG mib = ullFrameBufferBytes >> 20;
  for (ULONG g = 0; g < std::size(kBoardGroupIds); ++g) {
    if (std::find(std::begin(kBoardGroupIds[g]), std::end(kBoardGroupIds[g]), ulDeviceId) ==
        std::end(kBoardGroupIds[g]))
      continue;
    for (const BoardRow& r : kBoardRows)
      if (r.ulGroup == g && r.ulMiB == mib) return r.ulCode;
  }
  return 0;
}

void QS_SetupDirectRendering(QS_STATE* q, CMM_CLIENT* c) {
  const CMM_DEVICE* d = q->pDevice;
  q->ulBoardCode = QS_BoardCode(q->ulChipFamily, q->ulDeviceId,
                                d && d->pPools ? d->pPools->aPools[CMM_POOL_FB].ulTotal : 0);
  q->StopFlags |= QS_STATE_DRM_BUFFERS;
  if (q->QS_DISABLE_FLAGS & QS_DISABLE_DRM) return;
  const CMM_OPTION_VALUES* o = q->pDevice ? &q->pDevice->Options : nullptr;
  ULONG n = o ? o->ulDrmBufferCount : 0xFFFFFFFF;
  ULONG size = o ? o->ulDrmBufferSize : 0;
  if (n == 0xFFFFFFFF) n = kDefaultBuffers;
  // A kernel context holds at most QS_CMDBUF_SLOTS buffers: more could never be made.
  if (n > QS_CMDBUF_SLOTS) n = QS_CMDBUF_SLOTS;
  if (!size) size = kDefaultBufferSize;
  if (!n || !QS_AllocDrmBuffers(q, c, n, size)) q->QS_DISABLE_FLAGS |= QS_DISABLE_DRM;
}

void QS_ReleaseOwnerSlots(QS_STATE* q, ULONG o) {
  for (ULONG i = 0; i < q->ulDrmBuffers; ++i) {
    QS_DRM_SLOT& s = q->aDrmSlots[i];
    auto* w = reinterpret_cast<std::atomic<ULONG>*>(const_cast<ULONG*>(s.pulOwnerWord));
    ULONG held = w->load();
    if ((held & QS_OWNER_ID_MASK) != o) continue;
    QS_IdleWait(q, 0);
    *s.pullOwnerValue = *s.pullOwnerValue & ~ULONGLONG(0xFFFFFFFF);
    while (!w->compare_exchange_weak(held, 0)) {
    }
  }
}

void QS_CloseDirectRendering(QS_STATE* q, QS_CONTEXT* x) {
  auto* owner = static_cast<QS_OWNER_RECORD*>(x->pOwnerRecord);
  if (!owner || !(x->ucFlags3 & QS_CTX_DRM_OPEN)) return;
  QS_TouchEngine(q);
  CMM_DEVICE* d = q->pDevice;
  if (d && d->bHandles && d->Handles.hMiniport) {
    DWORD cj = 0;
    MP_OBJECT_REQUEST event{owner->pvEvent, {}};
    EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_DEREFERENCE_OBJECT2, &event, sizeof event, nullptr, 0, &cj);
    MP_PROBE_REQUEST probe{~ULONG_PTR{0}, x->apProcessAddresses[2]};
    EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_PROBE, &probe, sizeof probe, nullptr, 0, &cj);
  }
  owner->pvEvent = nullptr;
  QS_ReleaseOwnerSlots(q, owner->ulOwnerId);
  x->ucFlags3 &= ~QS_CTX_DRM_OPEN;
}

extern "C" {

ULONG QS_DrmOpen(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_DRM_OPEN_REQUEST*>(pv);
  if (!r || r->ulSize != QS_DRM_OPEN_SIZE) return QS_ERR_BAD_SIZE;
  if (!c || !r->hEvent) return QS_ERR_BAD_PARAMETER;
  QS_STATE* q = DrmQueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, r->hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  auto* owner = static_cast<QS_OWNER_RECORD*>(x->pOwnerRecord);
  if (!(x->ucFlags3 & QS_CTX_DRM_POSSIBLE) || !owner) return QS_ERR_DRM_UNAVAILABLE;
  if (x->ucFlags3 & QS_CTX_DRM_OPEN) return QS_ERR_DRM_REFUSED;
  if (!DrmRunning(q)) return QS_ERR_ENGINE_STOPPED;
  CMM_DEVICE* d = c->pDevice;
  if (!d->bHandles || !d->Handles.hMiniport) return QS_ERR_DRM_REFUSED;
  MP_OBJECT_REQUEST event{r->hEvent, {}};
  DWORD cj = 0;
  if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_REFERENCE_OBJECT2, &event, sizeof event, &event, sizeof event,
                         &cj) != NO_ERROR ||
      cj != sizeof event || !event.pvObject)
    return QS_ERR_DRM_REFUSED;
  owner->pvEvent = event.pvObject;
  r->pvControl = x->apProcessAddresses[0];
  r->pvWriteBack = x->apProcessAddresses[1];
  r->pvRegisters = x->apProcessAddresses[2];
  r->pvRing = x->apProcessAddresses[3];
  r->ulOwnerId = owner->ulOwnerId;
  r->ulBuffers = q->ulDrmBuffers;
  auto* wb = static_cast<PUCHAR>(x->apProcessAddresses[1]);
  const PUCHAR heapKernel = q->pHeapSegment ? q->pHeapSegment->pucKernelAddress : nullptr;
  for (ULONG i = 0; i < q->ulDrmBuffers; ++i) {
    const QS_DRM_SLOT& s = q->aDrmSlots[i];
    QS_DRM_BUFFER_RECORD& b = r->aBuffers[i];
    b.pvOwnerWord = wb + QS_WB_OWNER_WORDS + 4 * i;
    b.pvOwnerValue = wb + QS_WB_OWNER_VALUES + 8 * i;
    b.hBuffer = s.hBuffer;
    // The buffer's own place in the heap, as the process sees the heap.
    b.pvBuffer = x->pucBufferHeapBase + (s.pucKernel - heapKernel);
    b.ulSize = s.ulSize;
    b.ulChipAddress = s.ulChipAddress;
    b.ulUnused = 0;
  }
  x->ucFlags3 |= QS_CTX_DRM_OPEN;
  return CMM_OK;
}

}  // extern "C"

namespace {

constexpr ULONG kLockFlag = 0x200000;            // the request sets the context's lock flag
constexpr ULONG kAcceptWindowChange = 0x400000;  // the request accepts a changed window

struct DrmCall {
  QS_STATE* q;
  QS_CONTEXT* x;
  QS_WINDOW* w;  // attached window, or null
};

// The checks and window handling shared by the lock and clip escapes (as a submission does them).
ULONG DrmBegin(CMM_CLIENT* c, ULONG hContext, ULONG f, DrmCall* call) {
  QS_STATE* q = DrmQueueOf(c);
  QS_CONTEXT* x = q ? QS_LookupContext(q, hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  if (!(x->ucFlags3 & QS_CTX_DRM_OPEN) || !x->pOwnerRecord) return QS_ERR_DRM_UNAVAILABLE;
  if (!DrmRunning(q)) return QS_ERR_ENGINE_STOPPED;
  QS_RegisterContextProcess(c, x);
  if (!QS_RefindContextWindow(x, q->pDevice->pSurfaces)) return QS_ERR_WINDOW_NOT_TRACKED;
  if (x->ucFlags1 & QS_CTX_WINDOW_CHANGED) {
    if (!(f & kAcceptWindowChange)) return QS_ERR_WINDOW_CHANGED_SHOWN;
    x->ucFlags1 &= ~QS_CTX_WINDOW_CHANGED;
  }
  if (f & kLockFlag) x->ucFlags2 |= QS_CTX_LOCKED;
  auto* w = (x->ucFlags1 & QS_CTX_ATTACHED) ? static_cast<QS_WINDOW*>(x->pWindow) : nullptr;
  // A window whose head's area is still to be read has no lists worth drawing by: the client comes back.
  if (w && (w->flFlags & QS_WND_AREA_STALE)) return QS_ERR_DRM_WINDOW_SETUP;
  *call = DrmCall{q, x, w};
  return CMM_OK;
}

// Copies at most ulRoom rectangles of a chunk list; answers how many the list holds (all of them, so a
// caller can tell that its room ran out).
ULONG CopyList(const QS_RECT_CHUNK* list, RECTL* prclOut, ULONG ulRoom, ULONG* pulCopied) {
  ULONG total = 0, copied = 0;
  for (const QS_RECT_CHUNK* k = list; k; k = k->pNext)
    for (ULONG i = 0; i < k->c; ++i, ++total)
      if (copied < ulRoom) prclOut[copied++] = k->arcl[i];
  *pulCopied = copied;
  return total;
}

}  // namespace

extern "C" {

ULONG QS_DrmLock(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_DRM_LOCK_REQUEST*>(pv);
  if (!r || r->ulSize != QS_DRM_LOCK_SIZE) return QS_ERR_BAD_SIZE;
  DrmCall call{};
  if (ULONG e = DrmBegin(c, r->hContext, r->flFlags, &call)) return e;
  ULONG copied = 0;
  if (call.w) {
    // The visible rectangles and the subtractive groups, at most 50 each.
    CopyList(call.w->pVisible, r->arclVisible, QS_DRM_LOCK_RECTS, &copied);
    r->ulVisibleCount = copied;
    CopyList(call.w->pGroups, r->arclGroups, QS_DRM_LOCK_RECTS, &copied);
    r->ulGroupCount = copied;
  } else {
    r->ulVisibleCount = QS_DRM_NO_LIST;
    r->ulGroupCount = QS_DRM_NO_LIST;
  }
  QS_AcquireEngine(call.q, static_cast<QS_OWNER_RECORD*>(call.x->pOwnerRecord)->ulOwnerId);
  r->ulRingDwords = call.q->RingDwords;
  r->ulAlignMask = call.q->AlignMask;
  r->ulClientCount = CMM_QueryDriverClientCount(c->pvDriverContext);
  return CMM_OK;
}

ULONG QS_DrmGetClipRects(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_DRM_CLIP_REQUEST*>(pv);
  const ULONG form = r ? r->ulSize : 0;
  if (form != QS_DRM_CLIP_SIZE && form != QS_DRM_CLIP_LONG_SIZE) return QS_ERR_BAD_SIZE;
  DrmCall call{};
  if (ULONG e = DrmBegin(c, r->hContext, r->flFlags, &call)) return e;
  const ULONG lists = form == QS_DRM_CLIP_LONG_SIZE ? 3 : 2;
  if (call.w) {
    // Visible rectangles, subtractive groups and (long form) the ownership list, one after the other.
    const QS_RECT_CHUNK* source[3] = {call.w->pVisible, call.w->pGroups, call.w->pOwnership};
    ULONG room = r->ulRoom;
    auto* out = reinterpret_cast<RECTL*>(static_cast<PUCHAR>(pv) + form);
    for (ULONG i = 0; i < lists; ++i) {
      ULONG copied = 0;
      const ULONG total = CopyList(source[i], out, room, &copied);
      if (copied < total) return QS_ERR_CLIP_ROOM;
      r->aulListCount[i] = copied;
      out += copied;
      room -= copied;
    }
  } else {
    for (ULONG i = 0; i < lists; ++i) r->aulListCount[i] = QS_DRM_NO_LIST;
  }
  QS_AcquireEngine(call.q, static_cast<QS_OWNER_RECORD*>(call.x->pOwnerRecord)->ulOwnerId);
  r->ulRingDwords = call.q->RingDwords;
  r->ulAlignMask = call.q->AlignMask;
  r->ulClientCount = CMM_QueryDriverClientCount(c->pvDriverContext);
  return CMM_OK;
}

}  // extern "C"
