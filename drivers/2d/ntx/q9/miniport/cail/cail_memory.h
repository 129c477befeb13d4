// Memory sizing and the ROM's memory tables, as the legacy post uses them.
#pragma once

#include "cail_context.h"

namespace cail {

constexpr ULONG kMemoryTimingBlockLength = 600;

// The memory-type tags that select the dual-channel memory-controller variant.
bool DualChannelTag(const CAIL_CONTEXT* c);

// The three optional memory tables of a legacy ROM (0: absent). 0, or the failure of a ROM read.
struct MEMORY_TABLES {
  ULONG ulStrapTable, ulFirstTable, ulSecondTable;
};
ULONG FindMemoryTables(CAIL_CONTEXT* c, MEMORY_TABLES* tables);

// The memory timing block: where it lies and whether it is usable.
struct TIMING_BLOCK {
  ULONG ulOffset;  // 0: none
  bool bLoaded;
};
TIMING_BLOCK FindTimingBlock(CAIL_CONTEXT* c);
// Runs the block: 0; 1 when it could not be read or its wait kept failing.
ULONG RunTimingBlock(CAIL_CONTEXT* c, const TIMING_BLOCK& block);

// The sizing variants. Each ends with the memory-size commit (the direct sizing only sets the size); 0, or
// 1 when the commit could not place the frame buffer or a ROM read failed.
ULONG SizeFamily5(CAIL_CONTEXT* c);
ULONG SizeDualChannel(CAIL_CONTEXT* c);
ULONG SizeFourChannel(CAIL_CONTEXT* c);
ULONG SizeSingleChannel(CAIL_CONTEXT* c);
ULONG SizeDirect(CAIL_CONTEXT* c);

// Bounds of the waits and walks of the sizing.
constexpr ULONG kTimingBlockRestarts = 4;
constexpr ULONG kSizeListLimit = 0x3000;

}  // namespace cail
