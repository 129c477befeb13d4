// The chip's on-die depth-compression memories (Zmask, HiZ, Cmask): one kind-9 segment per memory, sized
// by chip family, from which depth surfaces take areas counted in tiles.
#pragma once

#include "cmm_pools.h"

struct QS_STATE;

constexpr ULONG CMM_USE_DEPTH_LAYOUT = 0x99;
constexpr ULONG CMM_USE_DEPTH_ENTRY = 0x9A;
constexpr ULONG CMM_USE_DEPTH_AREA = 0x9B;
constexpr ULONG CMM_DEPTH_ENTRIES = 3;
constexpr ULONG CMM_NO_DEPTH_AREA = 0xFFFFFFFF;

struct CMM_DEPTH_ENTRY {
  CMM_ALLOC Own;
  CMM_SEGMENT* pSegment;
  ULONG ulAlignment;
  ULONG ulDivisor;
  BOOLEAN bTakeTop;
};

struct CMM_DEPTH_LAYOUT {
  CMM_ALLOC Own;
  ULONG ulTileWidth;
  ULONG ulTileHeight;
  ULONG ulEntries;
  CMM_DEPTH_ENTRY* apEntries[CMM_DEPTH_ENTRIES];
};

struct CMM_DEPTH_AREA {
  CMM_ALLOC Own;
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
};

// What the depth layout needs of its device: the pools, the chip family, the start's driver value and the
// register map (pipe count).
struct CMM_DEPTH_CONTEXT {
  CMM_POOL_MANAGER* pPools;
  QS_STATE* pQueue;
  CMM_DEPTH_LAYOUT* pLayout;
};

// The chip's pipe count (families 44, 52, 53 and 56-59), read once from register 4102 and kept.
ULONG CMM_DepthPipeCount(QS_STATE* pQueue);

// 0 on success, 1 on failure (nothing is left behind).
ULONG CMM_BuildDepthLayout(CMM_DEPTH_CONTEXT* pContext);
void CMM_ReleaseDepthLayout(CMM_DEPTH_CONTEXT* pContext);
// A handle (the area record) or CMM_NO_DEPTH_AREA.
ULONG_PTR CMM_AllocDepthArea(CMM_DEPTH_CONTEXT* pContext, ULONG ulEntry, ULONG ulWidth, ULONG ulHeight, BOOL bTakeTop);
ULONG CMM_FreeDepthArea(CMM_DEPTH_CONTEXT* pContext, ULONG_PTR hArea);
ULONG CMM_DepthAreaOffset(ULONG_PTR hArea, const CMM_DEPTH_CONTEXT* pContext, ULONG ulEntry);
ULONG CMM_DepthAreaSize(ULONG_PTR hArea, const CMM_DEPTH_CONTEXT* pContext, ULONG ulEntry);
ULONG CMM_DepthAreaUnits(const CMM_DEPTH_CONTEXT* pContext, ULONG_PTR hArea, ULONG ulEntry);
