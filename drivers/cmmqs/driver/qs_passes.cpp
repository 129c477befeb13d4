/*
 * Writes the ring packets that run one command buffer under successive clip rectangles.
 * QS_DrawWindowPasses first sends a start template still owed, then reserves, fills and commits
 * the ring one pass at a time. RectWords and CallBuffer write only into space their caller has
 * reserved. Packet words and field shifts come from q->Templates, which must therefore be built
 * before a pass is drawn.
 */
#include "qs_passes.h"

#include <cstring>

#include "cmm_services.h"
#include "qs_stamp.h"

namespace {

const ULONG* W(QS_STATE* q) { return q->Templates.aulWords; }

BOOL HasPassRegister(ULONG family) { return QS_IsGroupTwoFamily(family); }

// Clamps edges for the unsigned register fields: a rectangle (-10, -10, -5, -5) becomes (0, 0, 1,
// 1).
LONG Low(LONG v) { return v < 0 ? 0 : v; }
LONG High(LONG v) { return v < 1 ? 1 : v; }

// The two dwords of a clip-rectangle register pair.
void RectWords(QS_STATE* q, const RECTL& r, PULONG p) {
  const ULONG* w = W(q);
  p[0] = w[9] + ((ULONG(Low(r.top)) << w[8]) | (ULONG(Low(r.left)) & w[7]));
  p[1] = w[9] + ((ULONG(High(r.bottom) - LONG(w[10])) << w[8]) | (ULONG(High(r.right) - LONG(w[10])) & w[7]));
}

// Writes three dwords, or five on families with the pass register; callers reserve for five.
PULONG CallBuffer(QS_STATE* q, PULONG p, ULONG ulChipAddress, ULONG ulDwords) {
  *p++ = W(q)[18];
  *p++ = ulChipAddress;
  *p++ = ulDwords;
  if (HasPassRegister(q->ulChipFamily)) {
    *p++ = W(q)[6];
    *p++ = 0;
  }
  return p;
}

}  // namespace

// The flag is cleared after the commit, so a second call emits nothing until it is set again.
BOOL QS_EmitPendingStateTemplate(QS_STATE* q) {
  if (!(q->Flags.load() & QS_FLAG_STARTED)) return FALSE;
  PULONG p = nullptr;
  QS_ReserveRing(q, 4, &p);
  std::memcpy(p, q->Templates.StateRestore.aulBody, 4 * sizeof(ULONG));
  p += 4;
  QS_CommitRing(q, &p);
  q->Flags.fetch_and(~QS_FLAG_STARTED);
  q->Flags.fetch_or(QS_FLAG_START_CLEARED);
  return TRUE;
}

void QS_EmitStateTemplate(QS_STATE* q, BOOL bOverlayEnabled) {
  const QS_TEMPLATE<QS_STATE_TEMPLATE_DWORDS>& t = bOverlayEnabled ? q->Templates.Template4 : q->Templates.Template3;
  PULONG p = nullptr;
  QS_ReserveRing(q, QS_STATE_TEMPLATE_DWORDS, &p);
  // The copy may not run past the eight dwords reserved above.
  const ULONG n = t.ulDwords < QS_STATE_TEMPLATE_DWORDS ? t.ulDwords : QS_STATE_TEMPLATE_DWORDS;
  std::memcpy(p, t.aulBody, n * sizeof(ULONG));
  p += n;
  QS_CommitRing(q, &p);
}

void QS_EmitEngineSync(QS_STATE* q) {
  PULONG p = nullptr;
  QS_ReserveRing(q, 4 * QS_ENGINE_SYNC_PACKETS, &p);
  for (ULONG k = 0; k < QS_ENGINE_SYNC_PACKETS; ++k) {
    *p++ = QS_ENGINE_SYNC_HEADER;
    *p++ = 0;
    *p++ = k << 16;
    *p++ = 0;
  }
  // Published now with the passes that follow at once (a stopped queue drops it).
  QS_CommitRing(q, &p);
}

ULONG QS_DrawWindowPasses(QS_STATE* q, ULONG ulChipAddress, ULONG ulDwords, const QS_PASS_LIST* pList) {
  const ULONG* w = W(q);
  QS_EmitPendingStateTemplate(q);
  if (!pList || !pList->prcl) {
    PULONG p = nullptr;
    QS_ReserveRing(q, 10, &p);
    *p++ = w[0];
    *p++ = w[4];
    *p++ = QS_SCISSOR_HEADER;
    *p++ = 0;
    *p++ = QS_SCISSOR_FULL;
    p = CallBuffer(q, p, ulChipAddress, ulDwords);
    QS_CommitRing(q, &p);
    return 1;
  }
  static const RECTL kDegenerate = {1, 1, 1, 1};
  const RECTL* rects = pList->prcl;
  ULONG n = pList->cRects;
  BOOL several = pList->bSeveral;
  if (n == 0) {
    if (!pList->bDegenerate) return 0;
    rects = &kDegenerate;
    n = 1;
    several = FALSE;
  }
  const ULONG perPass = several && pList->ulPerPass ? pList->ulPerPass : w[11];
  // With several rectangles a count of 0 would never advance i, and the loop would not end.
  const ULONG count = perPass ? perPass : 1;
  const ULONG mode = pList->ulModeWord ? pList->ulModeWord : w[2];
  ULONG passes = 0;
  for (ULONG i = 0; i < n; ++passes) {
    PULONG p = nullptr;
    if (several) {
      // Two dwords of mode, three per rectangle and up to five for the buffer call. A pass that
      // starts with one rectangle left takes w[1] as its mode.
      QS_ReserveRing(q, 3 * count + 7, &p);
      *p++ = w[0];
      *p++ = n - i == 1 ? w[1] : mode;
      // Every slot is filled: past the end the last rectangle repeats. Five rectangles at three
      // per pass give 0, 1, 2 and then 3, 4, 4, so two passes.
      for (ULONG k = 0; k < count; ++k) {
        const RECTL& r = rects[i < n ? i : n - 1];
        *p++ = (w[5] + 2 * k) | 0x10000;
        RectWords(q, r, p);
        p += 2;
        if (i < n) ++i;
      }
    } else {
      const RECTL& r = rects[i++];
      QS_ReserveRing(q, 3 * count + 10, &p);
      *p++ = QS_SCISSOR_HEADER;
      *p++ = (ULONG(Low(r.top)) & 0x7FFF) << 16 | (ULONG(Low(r.left)) & 0x7FFF);
      *p++ = (ULONG(High(r.bottom)) & 0x7FFF) << 16 | (ULONG(High(r.right)) & 0x7FFF);
      *p++ = w[0];
      *p++ = w[1];
      // The same rectangle goes into every slot, so none keeps one from an earlier pass.
      for (ULONG k = 0; k < count; ++k) {
        *p++ = (w[5] + 2 * k) | 0x10000;
        RectWords(q, r, p);
        p += 2;
      }
    }
    p = CallBuffer(q, p, ulChipAddress, ulDwords);
    QS_CommitRing(q, &p);
  }
  return passes;
}

void QS_FinishWindowDrawing(QS_STATE* q, ULONG flFlags, const ULONG* pTsiRecord) {
  QS_EmitStampPackets(q, flFlags | QS_STAMP_B, nullptr, pTsiRecord);
  const ULONG* w = W(q);
  PULONG p = nullptr;
  // Committed behind the stamp, so later ring work does not inherit the last pass's clipping.
  QS_ReserveRing(q, 5, &p);
  *p++ = w[0];
  *p++ = w[4];
  *p++ = QS_SCISSOR_HEADER;
  *p++ = 0;
  *p++ = QS_SCISSOR_FULL;
  QS_CommitRing(q, &p);
}
