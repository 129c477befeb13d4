// Contents of keep-contents windows: a 3D client draws straight into the head's shown surface and into
// a back and a depth buffer of the display client. Nobody repaints those pixels when the window's region
// changes, so the vacated parts are cleared in all three surfaces, and while a sprite overlaps the window
// its pixels are kept and copied back where they show again.
#include <algorithm>
#include <cstring>

#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_pitch.h"
#include "qs_ring.h"
#include "qs_window.h"

namespace {

constexpr ULONG kBackBufferType = 0xE00;
constexpr ULONG kDepthBufferType = 0xF00;
constexpr ULONG kFillHeader = 0xC0049A00;
constexpr ULONG kFillControl = 0x52F030D2;  // destination given, solid brush, pattern copy

bool ContentsEmpty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }
RECTL ContentsIntersect(const RECTL& a, const RECTL& b) {
  return RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
}
bool Same(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool Inside(const RECTL& r, const RECTL& q) {
  return r.left >= q.left && r.top >= q.top && r.right <= q.right && r.bottom <= q.bottom;
}

// The display client's first live surface of a type. A surface without its memory (released) or moved out
// of its place (evicted) is passed over, the depth buffer as well as the back buffer: a fill at its pool
// offset would land in memory that is no longer its own.
CMM_SURFACE* FirstOfType(const CMM_CLIENT* c, ULONG ulType) {
  if (!c || !c->pHandleObject) return nullptr;
  for (auto* s = static_cast<CMM_SURFACE*>(c->pHandleObject->pvAttachedFirst); s; s = s->pNext)
    if (CMM_SurfaceType(s->flFlags) == ulType && !(s->flFlags & (CMM_SURF_RELEASED | CMM_SURF_EVICTED))) return s;
  return nullptr;
}

// One paint packet: the rectangle, kept inside the surface, filled with a value.
void FillRect(QS_STATE* q, const CMM_SURFACE* s, ULONG ulDatatype, ULONG ulValue, const RECTL& rcl) {
  if (!q || !s || ulDatatype == 0) return;
  const RECTL r = ContentsIntersect(rcl, RECTL{0, 0, LONG(s->ulWidth), LONG(s->ulHeight)});
  if (ContentsEmpty(r)) return;
  PULONG p = nullptr;
  QS_ReserveRing(q, 6, &p);
  if (!p) return;
  p[0] = kFillHeader;
  p[1] = kFillControl | ulDatatype << 8;
  p[2] = QS_PitchOffsetFor(s->ulTiling, CMM_SurfaceCardAddress(s), s->ulPitch);
  p[3] = ulValue;
  p[4] = ULONG(r.left) << 16 | (ULONG(r.top) & 0xFFFF);
  p[5] = ULONG(r.right - r.left) << 16 | (ULONG(r.bottom - r.top) & 0xFFFF);
  p += 6;
  QS_CommitRing(q, &p);
}


// A vacated rectangle in the three surfaces, each with its own datatype. The shown surface takes the
// head's fill colour, which nothing in the system sets to anything but black: 0, as the others.
void ClearVacated(QS_STATE* q, const QS_HEAD_DISPLAY& head, const RECTL& r) {
  if (!head.pShown) return;
  FillRect(q, head.pShown, QS_TypeCode(head.pShown->ulFormat), 0, r);
  if (const CMM_SURFACE* b = FirstOfType(head.pClient, kBackBufferType)) FillRect(q, b, QS_TypeCode(b->ulFormat), 0, r);
  if (const CMM_SURFACE* z = FirstOfType(head.pClient, kDepthBufferType)) FillRect(q, z, QS_TypeCode(z->ulFormat), 0, r);
}

void DropSavedBits(QS_WINDOW* w) {
  if (w->pucSavedBits) CMM_FreeSystemMemory(0, 0, w->pucSavedBits, 0);
  w->pucSavedBits = nullptr;
}

void ClearWholeArea(QS_WINDOW* w, CMM_SURFACE_MANAGER* m) {
  QS_ClearWindowArea(m, QS_GetHeadDisplay(m, w->ulHead), w->pVisible);
}

// Rows of a rectangle between the shown surface and the saved copy.
void CopyRows(const CMM_SURFACE* s, const RECTL& bits, PUCHAR pucBits, const RECTL& r, bool toSurface) {
  const ULONG bpp = s->ulBpp / 8;
  const ULONG width = ULONG(bits.right - bits.left);
  const ULONG bytes = ULONG(r.right - r.left) * bpp;
  for (LONG y = r.top; y < r.bottom; ++y) {
    PUCHAR screen = s->pucKernel + ULONGLONG(y) * s->ulPitch + ULONGLONG(r.left) * bpp;
    PUCHAR saved = pucBits + (ULONGLONG(y - bits.top) * width + ULONGLONG(r.left - bits.left)) * bpp;
    if (toSurface) std::memcpy(screen, saved, bytes);
    else std::memcpy(saved, screen, bytes);
  }
}

void SaveAndRestore(QS_WINDOW* w, CMM_SURFACE_MANAGER* m, const WNDOBJ* pwo, const RECTL* prclNew, ULONG cNew) {
  // Every notification clears flag bit 0 before the region is rebuilt, so the overlap the engine
  // reported (the byte) arms the save as well.
  if ((w->flFlags & QS_WND_SPRITE) || w->bSpriteOverlap) {
    w->bSaveArmed = TRUE;
    w->ulRepeat = 0;
  } else if (w->bSaveArmed) {
    ++w->ulRepeat;
    if (w->ulRepeat > 2 || !Same(pwo->rclClient, w->rclSaved)) w->bSaveArmed = FALSE;
  }
  if (!w->bSaveArmed) {
    w->bSaveFailed = FALSE;
    DropSavedBits(w);
    return;
  }
  const QS_HEAD_DISPLAY head = QS_GetHeadDisplay(m, w->ulHead);
  const CMM_SURFACE* s = head.pShown;
  if (!s || !s->pucKernel || s->ulBpp == 0 || s->ulBpp % 8 != 0 || s->ulTiling != 1) return;
  // A copy of another surface (the head shows a new one, perhaps of another depth) is not this one's:
  // its rows have another layout.
  if (w->pucSavedBits && (!Same(pwo->rclClient, w->rclSaved) || w->hBitsSurface != s->hSurface)) DropSavedBits(w);
  if (!w->pucSavedBits && !w->bSaveFailed) {
    // Only the part of the client rectangle that lies on the surface is kept.
    const RECTL bits = ContentsIntersect(pwo->rclClient, RECTL{0, 0, LONG(s->ulWidth), LONG(s->ulHeight)});
    if (ContentsEmpty(bits)) return;
    const ULONGLONG size = ULONGLONG(bits.right - bits.left) * ULONGLONG(bits.bottom - bits.top) * (s->ulBpp / 8);
    PVOID p = size <= 0xFFFFFFF0ull ? CMM_AllocSystemMemory(0, reinterpret_cast<ULONG_PTR>(w->pDevice), 0, 0,
                                                            ULONG_PTR(size), 0)
                                    : nullptr;
    if (!p) {
      w->bSaveFailed = TRUE;
      return;
    }
    w->pucSavedBits = static_cast<PUCHAR>(p);
    w->rclBits = bits;
    w->hBitsSurface = s->hSurface;
    CopyRows(s, bits, w->pucSavedBits, bits, false);
    return;
  }
  if (!w->pucSavedBits) return;
  if (cNew == w->cSaved && std::equal(prclNew, prclNew + cNew, w->arclSaved, Same)) return;
  RECTL exposed[QS_VACATED_RECTS];
  const ULONG n = QS_SubtractRectList(cNew, prclNew, w->arclSaved, w->cSaved, exposed);
  for (ULONG i = 0; i < n; ++i) {
    const RECTL r = ContentsIntersect(exposed[i], w->rclBits);
    if (!ContentsEmpty(r)) CopyRows(s, w->rclBits, w->pucSavedBits, r, true);
  }
}

}  // namespace

ULONG QS_SplitRect(const RECTL& r, const RECTL& q, RECTL* out) {
  if (ContentsEmpty(ContentsIntersect(r, q))) return 0;
  ULONG n = 0;
  const LONG cl = std::max(r.left, q.left), cr = std::min(r.right, q.right);
  if (q.left > r.left && q.left < r.right) out[n++] = RECTL{r.left, r.top, q.left, r.bottom};
  if (q.top > r.top && q.top < r.bottom) out[n++] = RECTL{cl, r.top, cr, q.top};
  if (q.right > r.left && q.right < r.right) out[n++] = RECTL{q.right, r.top, r.right, r.bottom};
  if (q.bottom > r.top && q.bottom < r.bottom) out[n++] = RECTL{cl, q.bottom, cr, r.bottom};
  return n;
}

ULONG QS_SubtractRectList(ULONG n, const RECTL* a, const RECTL* b, ULONG m, RECTL* out) {
  RECTL work[QS_VACATED_RECTS];
  ULONG c = std::min(n, QS_VACATED_RECTS);
  std::copy(a, a + c, work);
  for (ULONG j = 0; j < m; ++j) {
    const RECTL& q = b[j];
    for (bool split = true; split;) {
      split = false;
      RECTL next[QS_VACATED_RECTS];
      ULONG nc = 0;
      auto push = [&](const RECTL& r) {
        // Pieces beyond the list's room are not cleared; the rest are still cut by the later
        // rectangles, so nothing that shows is ever cleared.
        if (nc < QS_VACATED_RECTS) next[nc++] = r;
      };
      for (ULONG i = 0; i < c; ++i) {
        const RECTL& r = work[i];
        if (Inside(r, q)) continue;
        if (ContentsEmpty(ContentsIntersect(r, q))) {
          push(r);
          continue;
        }
        RECTL pieces[4];
        const ULONG k = QS_SplitRect(r, q, pieces);
        for (ULONG p = 0; p < k; ++p) push(pieces[p]);
        split = true;
      }
      std::copy(next, next + nc, work);
      c = nc;
    }
  }
  std::copy(work, work + c, out);
  return c;
}

void QS_ClearWindowArea(CMM_SURFACE_MANAGER* m, const QS_HEAD_DISPLAY& head, const QS_RECT_CHUNK* ch) {
  if (!m || !m->pDevice || !head.pShown || !ch) return;
  QS_STATE* q = m->pDevice->pQueue;
  const CMM_SURFACE* back = FirstOfType(head.pClient, kBackBufferType);
  const CMM_SURFACE* depth = FirstOfType(head.pClient, kDepthBufferType);
  const ULONG c = std::min(ch->c, QS_CHUNK_RECTS);
  for (ULONG i = 0; i < c; ++i) FillRect(q, head.pShown, QS_TypeCode(head.pShown->ulFormat), 0, ch->arcl[i]);
  if (back)
    for (ULONG i = 0; i < c; ++i) FillRect(q, back, QS_TypeCode(back->ulFormat), 0, ch->arcl[i]);
  if (depth)
    for (ULONG i = 0; i < c; ++i) FillRect(q, depth, QS_TypeCode(depth->ulFormat), 0, ch->arcl[i]);
}

void QS_UpdateWindowContents(QS_WINDOW* w, CMM_SURFACE_MANAGER* m, WNDOBJ* pwo) {
  if (!pwo) {
    w->bSaveFailed = FALSE;
    DropSavedBits(w);
    ClearWholeArea(w, m);
    return;
  }
  CLIPOBJ* co = &pwo->coClient;
  if (co->iMode != TC_RECTANGLES) {
    ClearWholeArea(w, m);
    return;
  }
  const RECTL& b = co->rclBounds;
  const bool sentinel = b.left == LONG(0x80000000) || b.top == 0x7FFFFFFF || b.right == LONG(0x80000000) ||
                        b.bottom == LONG(0x80000000);
  const bool zero = b.left == 0 && b.top == 0 && b.right == 0 && b.bottom == 0;
  if (sentinel || zero) {
    ClearWholeArea(w, m);
    return;
  }
  RECTL fresh[QS_SAVED_RECTS];
  ULONG cFresh = 0;
  CLIPOBJ_cEnumStart(co, FALSE, CT_RECTANGLES, CD_ANY, 0);
  for (BOOL more = TRUE; more && cFresh < QS_SAVED_RECTS;) {
    struct {
      ULONG c;
      RECTL r;
    } one{};
    more = CLIPOBJ_bEnum(co, sizeof one, reinterpret_cast<ULONG*>(&one));
    if (one.c >= 1) fresh[cFresh++] = one.r;
  }
  SaveAndRestore(w, m, pwo, fresh, cFresh);
  if (cFresh && w->pVisible && w->pVisible->c) {
    RECTL vacated[QS_VACATED_RECTS];
    const ULONG n = QS_SubtractRectList(std::min(w->pVisible->c, QS_CHUNK_RECTS), w->pVisible->arcl, fresh, cFresh,
                                        vacated);
    const QS_HEAD_DISPLAY head = QS_GetHeadDisplay(m, w->ulHead);
    for (ULONG i = 0; i < n; ++i) ClearVacated(m->pDevice->pQueue, head, vacated[i]);
  }
  w->cSaved = cFresh;
  std::copy(fresh, fresh + cFresh, w->arclSaved);
  w->rclSaved = pwo->rclClient;
}
