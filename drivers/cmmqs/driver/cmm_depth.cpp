// Depth-compression memory: the per-family layout table, the pipe count and the areas.
#include "cmm_depth.h"

#include <array>

#include "qs_state.h"

namespace {

struct EntryRow {
  ULONG ulSize;  // bytes; for families 56-59 per 4 pipes (scaled by p / 4)
  ULONG ulAlignment;
  ULONG ulDivisor;
  BOOLEAN bTakeTop;
};
struct LayoutRow {
  std::array<UCHAR, 5> aucFamilies;  // 0 ends the list
  ULONG ulTileWidth, ulTileHeight, ulEntries;
  EntryRow aEntries[CMM_DEPTH_ENTRIES];
  BOOLEAN bPerPipe;  // sizes and alignments scale with the pipe count
};

constexpr LayoutRow kRows[] = {
    {{5, 42, 43}, 8, 8, 1, {{0x8000, 16, 2, 0}}, 0},
    {{6, 7, 22, 23, 24}, 4, 2, 1, {{0x28000, 32, 32, 0}}, 0},
    {{8}, 4, 4, 2, {{0x20000, 16, 16, 0}, {0x14000, 16, 4, 1}}, 0},
    {{25, 47, 48, 49, 51}, 4, 4, 1, {{0x20000, 16, 16, 0}}, 0},
    {{27}, 4, 4, 1, {{0x10000, 32, 16, 0}}, 0},
    {{44, 52, 53}, 4, 4, 3, {{0x20000, 32, 16, 0}, {0x14000, 32, 4, 1}, {0x20000, 32, 16, 0}}, 0},
    {{45, 46, 54, 55}, 4, 4, 3, {{0x14000, 32, 16, 0}, {4, 32, 4, 0}, {0x14000, 32, 16, 0}}, 0},
    {{56, 57, 58, 59}, 4, 4, 3, {{0x40000, 32, 16, 1}, {0x28000, 32, 4, 1}, {0x40000, 32, 16, 1}}, 1},
    // Families without on-die memories get an empty layout, as 26 does.
    {{26, 60, 61}, 0, 0, 0, {}, 0},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 9);

const LayoutRow* FindRow(ULONG f) {
  for (const LayoutRow& r : kRows)
    for (UCHAR x : r.aucFamilies)
      if (x && x == f) return &r;
  return nullptr;
}

bool IsPipeFamily44(ULONG f) { return f == 44 || f == 52 || f == 53; }
bool IsPipeFamily56(ULONG f) { return f >= 56 && f <= 59; }

PVOID TakeRecord(CMM_POOL_MANAGER* m, ULONG ulSize, ULONG ulUse, CMM_ALLOC* pOwn) {
  auto* p = reinterpret_cast<PVOID>(CMM_AllocInternal(m, ulSize, pOwn));
  if (p) pOwn->pBlock->flFlags = (pOwn->pBlock->flFlags & ~0x3FFu) | ulUse;
  return p;
}

void FreeRecord(const CMM_ALLOC& own) {
  const CMM_ALLOC copy = own;
  CMM_FreeToPool(&copy);
}

// The entry records and the memories carved for them: a layout that goes (a failed bring-up, the last
// close) leaves nothing behind, and the next layout carves its memories afresh.
void FreeEntries(CMM_POOL* pool, CMM_DEPTH_LAYOUT* l) {
  for (CMM_DEPTH_ENTRY*& e : l->apEntries) {
    if (!e) continue;
    if (e->pSegment) pool->FreeSegment(e->pSegment);
    FreeRecord(e->Own);
    e = nullptr;
  }
}

const CMM_DEPTH_AREA* AreaOf(ULONG_PTR h) {
  return h == CMM_NO_DEPTH_AREA || h == 0 ? nullptr : reinterpret_cast<const CMM_DEPTH_AREA*>(h);
}

}  // namespace

ULONG CMM_DepthPipeCount(QS_STATE* q) {
  if (!q) return 1;
  if (q->ulPipeCount) return q->ulPipeCount;
  const ULONG f = q->ulChipFamily;
  const ULONG v = QS_ReadMapRegister(&q->Map, QS_MAP_DEPTH_MEMORY_CONFIG);
  ULONG field = (v >> 1) & 7;
  ULONG pipes = 1;
  if (IsPipeFamily44(f)) {
    if (v >> 17) field = 3;
    pipes = field == 3 ? 2 : 1;
  } else if (IsPipeFamily56(f)) {
    pipes = (field >= 3 && field <= 5) ? 2 : field == 6 ? 3 : field == 7 ? 4 : 1;
  } else {
    return 1;
  }
  q->ulPipeCount = pipes;
  return pipes;
}

ULONG CMM_BuildDepthLayout(CMM_DEPTH_CONTEXT* c) {
  if (c->pLayout || !c->pPools || !c->pQueue) return 1;
  CMM_ALLOC own{};
  auto* l = static_cast<CMM_DEPTH_LAYOUT*>(TakeRecord(c->pPools, sizeof(CMM_DEPTH_LAYOUT), CMM_USE_DEPTH_LAYOUT, &own));
  if (!l) return 1;
  l->Own = own;
  const ULONG f = c->pQueue->ulChipFamily;
  if (f == QS_CHIP_FAMILY_50) {
    FreeRecord(l->Own);
    return 0;
  }
  const LayoutRow* row = FindRow(f);
  if (!row) {
    FreeRecord(l->Own);
    return 1;
  }
  l->ulTileWidth = row->ulTileWidth;
  l->ulTileHeight = row->ulTileHeight;
  l->ulEntries = row->ulEntries;
  const ULONG pipes = (IsPipeFamily44(f) || IsPipeFamily56(f)) ? CMM_DepthPipeCount(c->pQueue) : 1;
  CMM_POOL* pool = &c->pPools->aPools[CMM_POOL_HIZ];
  for (ULONG i = 0; i < row->ulEntries; ++i) {
    CMM_ALLOC eown{};
    auto* e = static_cast<CMM_DEPTH_ENTRY*>(TakeRecord(c->pPools, sizeof(CMM_DEPTH_ENTRY), CMM_USE_DEPTH_ENTRY, &eown));
    if (!e) continue;  // the entry stays empty
    e->Own = eown;
    const EntryRow& r = row->aEntries[i];
    ULONG size = r.ulSize;
    e->ulAlignment = r.ulAlignment;
    e->ulDivisor = r.ulDivisor;
    e->bTakeTop = r.bTakeTop;
    if (row->bPerPipe) {
      size = r.ulSize * pipes / 4;
      e->ulAlignment = r.ulAlignment * pipes;
    }
    if (IsPipeFamily44(f) && pipes == 1) size /= 2;
    if (f == 44 && i == 1 && c->pQueue->ulDriverValue == 1) e->bTakeTop = FALSE;
    l->apEntries[i] = e;
    e->pSegment = pool->CarveSegment(size, nullptr);
    if (!e->pSegment) {
      // A failed build leaves nothing behind: its entry records and carved memories go too.
      FreeEntries(pool, l);
      FreeRecord(l->Own);
      return 1;
    }
  }
  c->pLayout = l;
  return 0;
}

void CMM_ReleaseDepthLayout(CMM_DEPTH_CONTEXT* c) {
  CMM_DEPTH_LAYOUT* l = c->pLayout;
  if (!l) return;
  // Areas still named by surfaces are not freed through the layout after this (it is gone), so their
  // blocks go with the memories.
  FreeEntries(&c->pPools->aPools[CMM_POOL_HIZ], l);
  FreeRecord(l->Own);
  c->pLayout = nullptr;
}

ULONG_PTR CMM_AllocDepthArea(CMM_DEPTH_CONTEXT* c, ULONG ulEntry, ULONG ulWidth, ULONG ulHeight, BOOL bTakeTop) {
  CMM_DEPTH_LAYOUT* l = c->pLayout;
  if (!l || ulEntry >= l->ulEntries || !l->apEntries[ulEntry] || !l->apEntries[ulEntry]->pSegment)
    return CMM_NO_DEPTH_AREA;
  const CMM_DEPTH_ENTRY* e = l->apEntries[ulEntry];
  CMM_ALLOC own{};
  auto* a = static_cast<CMM_DEPTH_AREA*>(TakeRecord(c->pPools, sizeof(CMM_DEPTH_AREA), CMM_USE_DEPTH_AREA, &own));
  if (!a) return CMM_NO_DEPTH_AREA;
  a->Own = own;
  const ULONGLONG units64 = static_cast<ULONGLONG>(ulWidth / l->ulTileWidth) * (ulHeight / l->ulTileHeight);
  const ULONG units = units64 > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(units64);
  const BOOL bTop = ulEntry == 1 ? e->bTakeTop : (bTakeTop || e->bTakeTop);
  const CMM_ALIGNMENT al{e->ulAlignment, 0};
  a->pSegment = e->pSegment;
  a->pBlock = units ? CMM_HeapAlloc(units, e->pSegment, TRUE, &al, nullptr) : nullptr;
  // A surface of no whole tile asks for nothing: it gets no area, take-top or not (claiming the memory's
  // whole free top for it would starve every later surface for nothing).
  if (!a->pBlock && units && bTop) {
    a->pBlock = CMM_HeapClaimTop(e->pSegment);
    const ULONG f = c->pQueue ? c->pQueue->ulChipFamily : 0;
    if (a->pBlock && IsPipeFamily44(f) && ulEntry == 0) {
      const ULONGLONG limit = CMM_DepthPipeCount(c->pQueue) == 1 ? 0x20000 : 0x40000;
      if (static_cast<ULONGLONG>(a->pBlock->ulOffset) + units > limit) {
        CMM_HeapFreeUsed(a->pBlock, e->pSegment);
        a->pBlock = nullptr;
      }
    }
  }
  if (!a->pBlock) {
    FreeRecord(a->Own);
    return CMM_NO_DEPTH_AREA;
  }
  return reinterpret_cast<ULONG_PTR>(a);
}

ULONG CMM_FreeDepthArea(CMM_DEPTH_CONTEXT* c, ULONG_PTR hArea) {
  const CMM_DEPTH_AREA* a = AreaOf(hArea);
  if (!c->pLayout || !a) return 1;
  if (a->pBlock) CMM_HeapFreeUsed(a->pBlock, a->pSegment);
  FreeRecord(a->Own);
  return 0;
}

ULONG CMM_DepthAreaOffset(ULONG_PTR hArea, const CMM_DEPTH_CONTEXT* c, ULONG ulEntry) {
  const CMM_DEPTH_AREA* a = AreaOf(hArea);
  if (!c->pLayout || !a || ulEntry >= CMM_DEPTH_ENTRIES || !a->pBlock) return 0;
  return a->pBlock->ulOffset;
}

ULONG CMM_DepthAreaSize(ULONG_PTR hArea, const CMM_DEPTH_CONTEXT* c, ULONG ulEntry) {
  const CMM_DEPTH_AREA* a = AreaOf(hArea);
  if (!c->pLayout || !a || ulEntry >= CMM_DEPTH_ENTRIES || !a->pBlock) return 0;
  return a->pBlock->ulSize;
}

ULONG CMM_DepthAreaUnits(const CMM_DEPTH_CONTEXT* c, ULONG_PTR hArea, ULONG ulEntry) {
  const CMM_DEPTH_AREA* a = AreaOf(hArea);
  const CMM_DEPTH_LAYOUT* l = c->pLayout;
  if (!l || !a || ulEntry >= CMM_DEPTH_ENTRIES || ulEntry >= l->ulEntries || !a->pBlock || !l->apEntries[ulEntry] ||
      l->apEntries[ulEntry]->ulDivisor == 0)
    return 0;
  return a->pBlock->ulSize / l->apEntries[ulEntry]->ulDivisor;
}
