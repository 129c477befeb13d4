/*
 * Keeps a record for each tracked window and derives rectangle lists from its clip region: the
 * visible rectangles, groups that express them as a large rectangle less exclusions, and an
 * ownership list. QS_FindOrCreateWindow ties a record to an engine window object, whose
 * notifications arrive in QS_WndObjChange. A region change rebuilds that window's visible and
 * group lists and notes the device; the closing notification of the batch then builds the
 * ownership lists for all its windows, since those depend on the neighbours' visible lists.
 * Records hang on the manager's list and on a mutex-guarded live list, which decides whether a
 * consumer pointer may be used.
 */
#include "qs_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "cmm_module.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_context.h"
#include "qs_lock.h"

namespace {

// The device whose windows changed in the current batch of the engine's notifications.
std::atomic<CMM_DEVICE*> g_pPendingDevice{nullptr};

// Every live record, so that a notification whose consumer is not one of ours is ignored.
std::mutex g_liveMutex;
QS_WINDOW* g_pLive = nullptr;

// The argument is only compared and not dereferenced, so it may point to a record that has already
// been freed.
bool IsLive(const QS_WINDOW* w) {
  std::lock_guard<std::mutex> g(g_liveMutex);
  for (QS_WINDOW* p = g_pLive; p; p = p->pNextLive)
    if (p == w) return true;
  return false;
}
void AddLive(QS_WINDOW* w) {
  std::lock_guard<std::mutex> g(g_liveMutex);
  w->pNextLive = g_pLive;
  g_pLive = w;
}
void RemoveLive(QS_WINDOW* w) {
  std::lock_guard<std::mutex> g(g_liveMutex);
  for (QS_WINDOW** pp = &g_pLive; *pp; pp = &(*pp)->pNextLive)
    if (*pp == w) {
      *pp = w->pNextLive;
      return;
    }
}

// Right and bottom are exclusive, so rectangles that merely touch do not meet. Intersect can
// return an inverted rectangle, such as left 20 and right 10 for two that lie apart, so its result
// has to go through Empty before use.
bool Empty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }
RECTL Intersect(const RECTL& a, const RECTL& b) {
  return RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
}
bool Meets(const RECTL& a, const RECTL& b) { return !Empty(Intersect(a, b)); }

void SetUse(const CMM_ALLOC& a, ULONG ulUse) {
  if (a.pBlock) a.pBlock->flFlags = (a.pBlock->flFlags & ~0x3FFu) | (ulUse & 0x3FFu);
}

MP_SYNC_BLOCK* Lock() { return g_CmmModule.pSyncBlock.load(); }

void DeleteWindowObject(WNDOBJ* pwo) {
  if (MP_SYNC_BLOCK* l = Lock()) QS_DeleteWindowObject(l, pwo);
  else EngDeleteWnd(pwo);
}

// No direct-rendering client may be inside the engine while the lists change: the ownership word is
// taken and given back at once.
void DrainOwnership(QS_STATE* q) {
  if (!q || !(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP) || !q->OwnershipWord) return;
  auto* w = reinterpret_cast<std::atomic<ULONG>*>(const_cast<ULONG*>(q->OwnershipWord));
  ULONG expected = 1;
  // The exchange succeeds only while the word is exactly 1; any other value goes through
  // QS_AcquireEngine. Either way the word is left at 1.
  if (!w->compare_exchange_strong(expected, 0x80000001)) QS_AcquireEngine(q, 1);
  w->store(1);
}

void ReadArea(CMM_SURFACE_MANAGER* m, QS_WINDOW* w) {
  const QS_HEAD_DISPLAY head = QS_GetHeadDisplay(m, w->ulHead);
  // Without a shown surface the old area and the stale flag both stay, so the next list rebuild
  // tries again.
  if (!head.pShown) return;
  LONG cx = LONG(head.pShown->ulWidth), cy = LONG(head.pShown->ulHeight);
  // Rotations 1 and 3 turn the screen on its side: a 1024 by 768 surface gives an area of 768 by
  // 1024.
  if (head.pClient && (head.pClient->ulRotation == 1 || head.pClient->ulRotation == 3)) std::swap(cx, cy);
  w->rclArea = RECTL{0, 0, cx, cy};
  w->flFlags &= ~QS_WND_AREA_STALE;
}

void FreeRecord(QS_WINDOW* w) { delete w; }

void Unlink(CMM_SURFACE_MANAGER* m, QS_WINDOW* w) {
  for (QS_WINDOW** pp = &m->pWindows; *pp; pp = &(*pp)->pNext)
    if (*pp == w) {
      *pp = w->pNext;
      break;
    }
  w->pNext = nullptr;
}

void DestroyRecord(CMM_SURFACE_MANAGER* m, QS_WINDOW* w) {
  // The contents are handled first, while the lists still exist. The record then leaves the live
  // list, the manager's list and the contexts before its memory goes, so none of them keeps a
  // pointer to it.
  if (w->flFlags & QS_WND_KEEP_CONTENTS) QS_UpdateWindowContents(w, m, nullptr);
  RemoveLive(w);
  Unlink(m, w);
  if (w->pDevice && w->pDevice->pQueue) QS_DetachWindowFromContexts(w->pDevice->pQueue, w);
  QS_FreeRectChunks(w->pVisible);
  QS_FreeRectChunks(w->pGroups);
  QS_FreeRectChunks(w->pOwnership);
  FreeRecord(w);
}

// The first chunk stays for the record's whole life, because the list code uses it without a null
// check.
void FreeLaterChunks(QS_RECT_CHUNK* first) {
  if (!first) return;
  QS_FreeRectChunks(first->pNext);
  first->pNext = nullptr;
}

// Rectangles of a chunk clipped to the bounds; those left empty go.
void ClipChunk(QS_RECT_CHUNK* ch, const RECTL& bounds) {
  ULONG n = 0;
  const ULONG c = std::min(ch->c, QS_CHUNK_RECTS);  // the engine's count is not trusted past the chunk
  for (ULONG i = 0; i < c; ++i) {
    const RECTL r = Intersect(ch->arcl[i], bounds);
    // Kept rectangles move down within the same array. The write index never passes the read
    // index, so no unread rectangle is overwritten.
    if (!Empty(r)) ch->arcl[n++] = r;
  }
  ch->c = n;
}

// ---- subtractive clip groups ----
class GroupBuilder {
 public:
  // A group takes n entries: one rectangle as wide as the bounds, then up to n - 1 exclusions.
  // With bounds from 0 to 100, the rectangle {20,0,60,10} becomes {0,0,100,10} less {0,0,20,10}
  // and {60,0,100,10}. Rectangles must arrive top to bottom and left to right within a band.
  GroupBuilder(QS_WINDOW* w, ULONG n, const RECTL& bounds) : w_(w), n_(n), bounds_(bounds), chunk_(w->pGroups) {}

  bool Add(const RECTL& r) {
    if (!open_) return Start(r);
    if (r.top == bandTop_ && r.bottom == group_.bottom) {
      // The same band: the right gap now ends at r, and r may leave a gap of its own.
      const bool gap = r.right < bounds_.right;
      // Only the gap to the right of r can need a new slot. When none is left, the group is closed
      // and r opens another, whose left exclusion hides the part of the band already covered.
      if (gap && count_ + 1 > n_ - 1) return Close() && Start(r);
      if (count_ > 0) {
        // Within a band the last exclusion is the gap right of the previous rectangle, so it is
        // cut back to end where r begins. If {70,0,100,10} follows {20,0,60,10}, the gap
        // {60,0,100,10} shrinks to {60,0,70,10}; a gap that becomes empty gives its slot back.
        excl_[count_ - 1].right = r.left;
        if (Empty(excl_[count_ - 1])) --count_;
      }
      if (gap) excl_[count_++] = RECTL{r.right, r.top, bounds_.right, r.bottom};
      return true;
    }
    // A new band may need three exclusions: the strip between the bands and the two sides. With
    // the group ending at 10 and bounds from 0 to 100, {20,15,60,30} adds {0,10,100,15},
    // {0,15,20,30} and {60,15,100,30}. The strip is taken from the old bottom, so the bottom moves
    // only afterwards.
    const ULONG need = (r.top != group_.bottom ? 1 : 0) + (r.left > bounds_.left ? 1 : 0) + (r.right < bounds_.right ? 1 : 0);
    if (count_ + need > n_ - 1) return Close() && Start(r);
    if (r.top != group_.bottom) excl_[count_++] = RECTL{bounds_.left, group_.bottom, bounds_.right, r.top};
    AddSides(r);
    group_.bottom = r.bottom;
    bandTop_ = r.top;
    return true;
  }

  bool Finish() { return !open_ || Close(); }

 private:
  void AddSides(const RECTL& r) {
    if (r.left > bounds_.left) excl_[count_++] = RECTL{bounds_.left, r.top, r.left, r.bottom};
    if (r.right < bounds_.right) excl_[count_++] = RECTL{r.right, r.top, bounds_.right, r.bottom};
  }
  bool Start(const RECTL& r) {
    // Every group takes n entries: a chunk without room for one more links a new chunk.
    if (chunk_->c + n_ > QS_CHUNK_RECTS) {
      // Room for the whole group is secured here, which lets Close write its n entries without a
      // check of its own. On failure no group is open and those already closed stay valid.
      QS_RECT_CHUNK* next = QS_AllocRectChunk(w_);
      if (!next) return false;
      chunk_->pNext = next;
      chunk_ = next;
    }
    group_ = RECTL{bounds_.left, r.top, bounds_.right, r.bottom};
    bandTop_ = r.top;
    count_ = 0;
    AddSides(r);
    open_ = true;
    return true;
  }
  bool Close() {
    RECTL* out = &chunk_->arcl[chunk_->c];
    out[0] = group_;
    // Unused slots are filled with empty rectangles, because a reader steps through the list in
    // fixed strides of n entries.
    for (ULONG i = 0; i + 1 < n_; ++i) out[i + 1] = i < count_ ? excl_[i] : RECTL{0, 0, 0, 0};
    chunk_->c += n_;
    open_ = false;
    return true;
  }

  QS_WINDOW* w_;
  ULONG n_;
  RECTL bounds_;
  QS_RECT_CHUNK* chunk_;
  RECTL group_{};
  LONG bandTop_ = 0;
  RECTL excl_[QS_CHUNK_RECTS]{};
  ULONG count_ = 0;
  bool open_ = false;
};

void BuildGroups(QS_WINDOW* w, const RECTL& bounds) {
  const QS_STATE* q = w->pDevice ? w->pDevice->pQueue : nullptr;
  const ULONG n = q ? q->Templates.aulWords[12] : 0;
  if (n < 2 || n > QS_CHUNK_RECTS) return;  // the family has no subtractive groups
  GroupBuilder b(w, n, bounds);
  for (const QS_RECT_CHUNK* ch = w->pVisible; ch; ch = ch->pNext)
    for (ULONG i = 0; i < ch->c; ++i)
      if (!b.Add(ch->arcl[i])) return;  // out of chunks: the groups gathered so far stay
  b.Finish();
}

// ---- ownership ----
struct WorkList {
  CMM_ALLOC a{};
  RECTL* p = nullptr;
  ULONG c = 0;
  ULONG cap = 0;
};
bool Grow(CMM_POOL_MANAGER* pools, WorkList* l) {
  WorkList n;
  n.cap = l->cap + QS_CHUNK_RECTS;
  // The new block is obtained before the old one is given up, so on failure the list is unchanged
  // and its caller still owns it.
  n.p = reinterpret_cast<RECTL*>(CMM_AllocInternalAligned(pools, n.cap * sizeof(RECTL), &n.a));
  if (!n.p) return false;
  SetUse(n.a, QS_USE_OWNERSHIP_WORK);
  if (l->c) std::memcpy(n.p, l->p, l->c * sizeof(RECTL));
  n.c = l->c;
  if (l->p) CMM_FreeToPool(&l->a);
  *l = n;
  return true;
}
void Release(WorkList* l) {
  if (l->p) CMM_FreeToPool(&l->a);
  *l = WorkList{};
}

}  // namespace

// ---- head display ----

QS_HEAD_DISPLAY QS_GetHeadDisplay(CMM_SURFACE_MANAGER* m, ULONG ulHead) {
  QS_HEAD_DISPLAY h{};
  if (!m || !m->pDevice || !m->pDevice->pClients || ulHead < 1 || ulHead > 2) return h;
  h.pClient = m->pDevice->pClients->apCurrent[ulHead - 1];
  if (!h.pClient) return h;
  CMM_SURFACE* s = CMM_LookupSurface(m, h.pClient->hShown);
  // An evicted or released surface is left out, so a caller can get a client with a null pShown
  // and must test each field it uses.
  if (s && !(s->flFlags & (CMM_SURF_EVICTED | CMM_SURF_RELEASED))) h.pShown = s;
  h.pso = reinterpret_cast<SURFOBJ*>(h.pClient->ulShownValue);
  return h;
}

// ---- chunks ----

QS_RECT_CHUNK* QS_AllocRectChunk(QS_WINDOW* w) {
  if (!w || !w->pHeap) return nullptr;
  CMM_ALLOC a{};
  PVOID p = reinterpret_cast<PVOID>(CMM_AllocInternalAligned(w->pHeap, sizeof(QS_RECT_CHUNK), &a));
  if (!p) return nullptr;
  SetUse(a, QS_USE_RECT_CHUNK);
  auto* ch = new (p) QS_RECT_CHUNK{};
  // The allocation is stored after construction, which would otherwise clear it. The chunk carries
  // it so that it can be freed without its window.
  ch->Own = a;
  return ch;
}

void QS_FreeRectChunks(QS_RECT_CHUNK* ch) {
  while (ch) {
    QS_RECT_CHUNK* next = ch->pNext;
    // The link and the allocation are copied out first, since both live in the memory about to be
    // freed.
    const CMM_ALLOC a = ch->Own;
    CMM_FreeToPool(&a);
    ch = next;
  }
}

ULONG QS_ListCount(const QS_RECT_CHUNK* ch) {
  ULONG n = 0;
  for (; ch; ch = ch->pNext) n += ch->c;
  return n;
}

// ---- finding and creating ----

bool QS_RefindContextWindow(QS_CONTEXT* x, CMM_SURFACE_MANAGER* m) {
  // FALSE means that the context names a window with no tracked record. The flag then stays set,
  // so a later call searches again; a context without a window id just drops the flag.
  if (!(x->ucFlags1 & QS_CTX_FIND_WINDOW)) return true;
  if (x->ulWindowId) {
    QS_WINDOW* w = m ? QS_FindTrackedWindow(reinterpret_cast<HWND>(ULONG_PTR(x->ulWindowId)), m) : nullptr;
    if (!w) return false;
    x->pWindow = w;
  }
  x->ucFlags1 &= ~QS_CTX_FIND_WINDOW;
  return true;
}

QS_WINDOW* QS_FindTrackedWindow(HWND hwnd, CMM_SURFACE_MANAGER* m) {
  if (!m) return nullptr;
  for (QS_WINDOW* w = m->pWindows; w; w = w->pNext)
    if (w->hwnd == hwnd && (w->flFlags & QS_WND_TRACKED)) return w;
  return nullptr;
}

QS_WINDOW* QS_FindOrCreateWindow(CMM_SURFACE_MANAGER* m, CMM_CLIENT* c, HWND hwnd) {
  if (!m || !c || !m->pDevice) return nullptr;
  // Records of the window the engine never took, and a record of another head, go first. Deleting a
  // window object destroys its record through the callback, so the walk starts again each time.
  for (bool again = true; again;) {
    again = false;
    for (QS_WINDOW* w = m->pWindows; w; w = w->pNext) {
      if (w->hwnd != hwnd) continue;
      if ((w->flFlags & QS_WND_TRACKED) && w->ulHead == c->ulHead) return w;
      WNDOBJ* pwo = w->pwo;
      if (pwo) {
        DeleteWindowObject(pwo);
      }
      // The deletion may already have destroyed the record through the callback, so the pointer is
      // checked against the live list before it is used again.
      if (IsLive(w)) DestroyRecord(m, w);  // the engine did not call back (no consumer yet)
      again = true;
      break;
    }
  }
  const QS_HEAD_DISPLAY head = QS_GetHeadDisplay(m, c->ulHead);
  if (!head.pso) return nullptr;
  auto* w = CMM_NewObjectFrom<QS_WINDOW>(m->pDevice->pPools, m->pDevice, TRUE);
  if (!w) return nullptr;
  SetUse(CMM_ALLOC{w->pOwnSegment, w->pOwnBlock}, QS_USE_WINDOW);
  WNDOBJ* pwo = EngCreateWnd(head.pso, hwnd, &QS_WndObjChange, QS_WNDOBJ_FLAGS, 0);
  if (!pwo || pwo == WNDOBJ_ALREADY_TRACKED) {
    FreeRecord(w);
    return nullptr;
  }
  w->pwo = pwo;
  w->hwnd = hwnd;
  w->ulHead = c->ulHead;
  w->rclArea = RECTL{};
  w->flFlags = QS_WND_TRACKED | QS_WND_AREA_STALE;
  w->pVisible = QS_AllocRectChunk(w);
  w->pGroups = QS_AllocRectChunk(w);
  w->pOwnership = QS_AllocRectChunk(w);
  if (!w->pVisible || !w->pGroups || !w->pOwnership) {
    QS_FreeRectChunks(w->pVisible);
    QS_FreeRectChunks(w->pGroups);
    QS_FreeRectChunks(w->pOwnership);
    DeleteWindowObject(pwo);  // its notification finds no consumer
    FreeRecord(w);
    return nullptr;
  }
  w->pVisible->bSelected = TRUE;
  // The record becomes live and gets its consumer only once all three chunks exist, because a
  // notification may rebuild the lists at once and writes to those chunks unconditionally. Until
  // then IsLive rejects it.
  AddLive(w);
  WNDOBJ_vSetConsumer(pwo, w);
  w->pNext = m->pWindows;
  m->pWindows = w;
  ReadArea(m, w);
  return w;
}

BOOL QS_SetupWindow(ULONG_PTR, CMM_CLIENT* c, PVOID pvWindow) {
  if (!c || !c->pDevice) return FALSE;
  return QS_FindOrCreateWindow(c->pDevice->pSurfaces, c, static_cast<HWND>(pvWindow)) ? TRUE : FALSE;
}

// ---- the engine's notifications ----

void QS_WndObjChange(WNDOBJ* pwo, FLONG fl) {
  MP_SYNC_BLOCK* lock = Lock();
  const ULONGLONG weight = lock ? QS_WindowCallbackWeight(lock) : 0;
  const BOOL locked = lock ? QS_BeginLightOperation(lock, weight) : FALSE;
  // This notification closes a batch and concerns the pending device rather than one window. Every
  // window's sprite flag is brought in line with bSpriteOverlap before the ownership lists are
  // built.
  if (fl & WOC_CHANGED) {
    CMM_DEVICE* d = g_pPendingDevice.load();
    if (d && d->pSurfaces) {
      DrainOwnership(d->pQueue);
      for (QS_WINDOW* w = d->pSurfaces->pWindows; w; w = w->pNext)
        w->flFlags = (w->flFlags & ~QS_WND_SPRITE) | (w->bSpriteOverlap ? QS_WND_SPRITE : 0);
      QS_BuildOwnershipLists(d->pSurfaces);
    }
    g_pPendingDevice.store(nullptr);
  } else if (pwo) {
    auto* w = static_cast<QS_WINDOW*>(pwo->pvConsumer);
    if (w && IsLive(w)) {
      CMM_DEVICE* d = w->pDevice;
      CMM_SURFACE_MANAGER* m = d ? d->pSurfaces : nullptr;
      w->flFlags &= ~QS_WND_SPRITE;
      if (fl & WOC_DELETE) {
        if (m) DestroyRecord(m, w);
        // The record is gone, so the pointer is cleared to make the remaining tests skip it when
        // several flags arrive together.
        w = nullptr;
      }
      if (w && (fl & WOC_RGN_CLIENT)) {
        DrainOwnership(d ? d->pQueue : nullptr);
        if (m) {
          QS_RebuildWindowLists(m, w, pwo);
          g_pPendingDevice.store(d);
        }
      }
      // A sprite that comes or goes without a region change must reach flag bit 0 at the end of the
      // batch too, or the passes would draw over a sprite they never took down.
      if (w && (fl & WOC_SPRITE_OVERLAP)) {
        DrainOwnership(d ? d->pQueue : nullptr);
        w->bSpriteOverlap = TRUE;
        if (m) g_pPendingDevice.store(d);
      }
      if (w && (fl & WOC_SPRITE_NO_OVERLAP)) {
        w->bSpriteOverlap = FALSE;
        if (m) g_pPendingDevice.store(d);
      }
    }
  }
  if (lock) QS_EndLightOperation(lock, weight, locked);
}

// ---- lists ----

void QS_RebuildWindowLists(CMM_SURFACE_MANAGER* m, QS_WINDOW* w, WNDOBJ* pwo) {
  // This runs before the counts are reset, while the lists still describe the old region.
  if (w->flFlags & QS_WND_KEEP_CONTENTS) QS_UpdateWindowContents(w, m, pwo);
  w->pVisible->c = 0;
  // The group list never outlives the region it was made from.
  w->pGroups->c = 0;
  w->pGroups->bSelected = FALSE;
  w->pVisible->bSelected = TRUE;
  if (w->flFlags & QS_WND_AREA_STALE) ReadArea(m, w);
  // Everything below is clipped to these bounds. An area of 1024 by 768 and a client rectangle
  // {900,700,1100,800} give {900,700,1024,768}; a window wholly off the area ends with empty
  // visible and group lists.
  const RECTL bounds = Intersect(w->rclArea, pwo->rclClient);
  if (Empty(bounds)) {
    FreeLaterChunks(w->pVisible);
    FreeLaterChunks(w->pGroups);
    return;
  }
  FreeLaterChunks(w->pVisible);
  FreeLaterChunks(w->pGroups);
  FreeLaterChunks(w->pOwnership);
  switch (pwo->coClient.iDComplexity) {
    case DC_TRIVIAL:
      w->pVisible->arcl[0] = bounds;
      w->pVisible->c = 1;
      return;
    case DC_RECT: {
      const RECTL r = Intersect(pwo->coClient.rclBounds, bounds);
      if (!Empty(r)) {
        w->pVisible->arcl[0] = r;
        w->pVisible->c = 1;
      }
      return;
    }
    case DC_COMPLEX:
      break;
    default:
      return;
  }
  // The direction matters: GroupBuilder relies on rectangles running left to right within a band
  // and bands running downwards.
  WNDOBJ_cEnumStart(pwo, CT_RECTANGLES, CD_RIGHTDOWN, 0);
  QS_RECT_CHUNK* ch = w->pVisible;
  for (;;) {
    // The engine writes a count followed by rectangles, starting at the chunk's count field, so
    // the count and the array must stay adjacent in the chunk.
    const BOOL more = WNDOBJ_bEnum(pwo, QS_ENUMRECTS_BYTES, &ch->c);
    ClipChunk(ch, bounds);
    if (!more) break;
    if (ch->c == 0) continue;  // nothing kept: the next batch reuses the chunk
    QS_RECT_CHUNK* next = QS_AllocRectChunk(w);
    if (!next) break;  // the rectangles gathered so far stay
    ch->pNext = next;
    ch = next;
  }
  BuildGroups(w, bounds);
  // Groups are used only when they take fewer entries than the plain list. At 4 entries a group,
  // 20 visible rectangles in 3 groups cost 12 and select the groups; 5 groups cost 20 and do not.
  // Exactly one of the two lists ends up selected.
  const bool groups = QS_ListCount(w->pGroups) != 0 && QS_ListCount(w->pGroups) < QS_ListCount(w->pVisible);
  w->pGroups->bSelected = groups ? TRUE : FALSE;
  w->pVisible->bSelected = groups ? FALSE : TRUE;
}

ULONG QS_SubtractRect(ULONG* pc, RECTL* a, ULONG ulCapacity, const RECTL& s) {
  ULONG result = QS_SUBTRACT_MISSED;
  ULONG n = *pc;
  for (ULONG i = 0; i < n;) {
    const RECTL r = a[i];
    const RECTL x = Intersect(r, s);
    if (Empty(x)) {
      ++i;
      continue;
    }
    if (result == QS_SUBTRACT_MISSED) result = QS_SUBTRACT_CHANGED;
    RECTL parts[4];
    ULONG k = 0;
    // The pieces do not overlap: top and bottom take the full width, left and right only the
    // height of the cut. Taking {20,30,60,70} from {0,0,100,100} leaves {0,0,100,30},
    // {0,70,100,100}, {0,30,20,70} and {60,30,100,70}.
    if (x.top > r.top) parts[k++] = RECTL{r.left, r.top, r.right, x.top};
    if (x.bottom < r.bottom) parts[k++] = RECTL{r.left, x.bottom, r.right, r.bottom};
    if (x.left > r.left) parts[k++] = RECTL{r.left, x.top, x.left, x.bottom};
    if (x.right < r.right) parts[k++] = RECTL{x.right, x.top, r.right, x.bottom};
    if (k == 0) {
      std::memmove(&a[i], &a[i + 1], (n - i - 1) * sizeof(RECTL));
      --n;
      continue;
    }
    // A rectangle whose pieces do not fit stays whole while the others are still cut. The caller
    // can therefore enlarge the array and repeat the same call: pieces already cut no longer meet
    // s and are passed over.
    if (n + k - 1 > ulCapacity) {
      result = QS_SUBTRACT_NO_ROOM;
      ++i;
      continue;
    }
    a[i] = parts[0];
    for (ULONG j = 1; j < k; ++j) a[n++] = parts[j];
    ++i;
  }
  *pc = n;
  return result;
}

void QS_BuildOwnershipLists(CMM_SURFACE_MANAGER* m) {
  if (!m || !m->pDevice) return;
  WorkList hidden;
  if (!Grow(m->pDevice->pPools, &hidden)) {
    for (QS_WINDOW* w = m->pWindows; w; w = w->pNext) w->pOwnership->c = 0;
    return;
  }
  for (QS_WINDOW* w = m->pWindows; w; w = w->pNext) {
    QS_RECT_CHUNK* own = w->pOwnership;
    own->c = 0;
    if (w->pVisible->c == 0 || !w->pwo) continue;
    const RECTL r0 = Intersect(w->rclArea, w->pwo->rclClient);
    if (Empty(r0)) continue;
    // The hidden parts of the window: its area less its visible rectangles.
    hidden.c = 1;
    hidden.p[0] = r0;
    bool failed = false;
    for (ULONG i = 0; i < w->pVisible->c && !failed; ++i) {
      while (QS_SubtractRect(&hidden.c, hidden.p, hidden.cap, w->pVisible->arcl[i]) == QS_SUBTRACT_NO_ROOM)
        if (!Grow(m->pDevice->pPools, &hidden)) {
          failed = true;
          break;
        }
    }
    // No room for the hidden parts: this window's ownership list stays empty, and the build goes on with
    // the next window rather than leave the later windows' lists from an earlier region.
    if (failed) continue;
    // What other tracked windows show over those parts is not the window's.
    own->c = 1;
    own->arcl[0] = r0;
    // Ownership starts as the whole clipped area and loses what other windows show over the hidden
    // parts. If a neighbour covers the right 40 of {0,0,100,100}, {0,0,60,100} remains. A hidden
    // part over which no tracked window shows stays owned.
    for (ULONG h = 0; h < hidden.c; ++h) {
      const RECTL& part = hidden.p[h];
      for (QS_WINDOW* o = m->pWindows; o; o = o->pNext) {
        if (o == w || !o->pwo || !Meets(o->pwo->rclClient, part)) continue;
        for (ULONG i = 0; i < o->pVisible->c; ++i) {
          const RECTL cut = Intersect(o->pVisible->arcl[i], part);
          if (!Empty(cut)) QS_SubtractRect(&own->c, own->arcl, QS_CHUNK_RECTS, cut);
        }
      }
    }
  }
  Release(&hidden);
}

void QS_ForgetWindows(CMM_SURFACE_MANAGER* m) {
  if (!m) return;
  while (QS_WINDOW* w = m->pWindows) {
    // Each record is unlinked before it is freed, so the loop can always restart from the head.
    // The window object itself survives, and its consumer is cleared so that later notifications
    // find no record.
    m->pWindows = w->pNext;
    RemoveLive(w);
    if (w->pwo) WNDOBJ_vSetConsumer(w->pwo, nullptr);
    QS_FreeRectChunks(w->pVisible);
    QS_FreeRectChunks(w->pGroups);
    QS_FreeRectChunks(w->pOwnership);
    if (w->pucSavedBits) CMM_FreeSystemMemory(0, 0, w->pucSavedBits, 0);
    FreeRecord(w);
  }
  CMM_DEVICE* expected = m->pDevice;
  // The pending device is cleared only if it is this manager's own; a batch under way for another
  // device keeps its entry.
  g_pPendingDevice.compare_exchange_strong(expected, nullptr);
}
