// Diagnostic dumps written into a caller's buffer: a summary of the pools, a listing of the blocks of a
// pool's segments, and the interface version. Every writer is told the buffer's size and never writes
// past it; each answers the bytes it wrote.
#pragma once

#include "cmm_heap.h"

constexpr ULONG CMM_DUMP_MAX_BYTES = 600000;  // the largest buffer a dump is asked to fill

// One pool of the summary, as the pool manager reports it.
struct CMM_DUMP_POOL_ENTRY {
  ULONG ulKind;        // pool kind; 10 for the indirect-buffer heap
  ULONG ulValue;       // a pool value (the indirect-buffer heap: its segment's card offset)
  ULONG ulSize;
  ULONG ulFreeBytes;   // over the pool's segments
  ULONG ulCounter2;
  ULONG ulCounter3;    // 0 for the device heap
  const char* pszName;
};

// Summary: {1, bytes written, 0, 0}, {2, bytes of the entries, 0, entries}, then per pool 24 bytes of
// values and the zero-terminated name, strlen(name) + 28 bytes in all. An entry that would not fit ends
// the list. Nothing is written into a buffer of 16 bytes or less.
ULONG CMM_DumpSummary(PVOID pvBuffer, ULONG cjBuffer, const CMM_DUMP_POOL_ENTRY* pEntries, ULONG ulEntries);

// Block listing of one pool: {1, bytes written, 0, 0}, then per segment {4, 16, pool index, block
// entries}, {kernel address low, high, card offset, size}, then per used block {5, 16, 0, number}, per
// free block {5, 16, 1, number} and per block held in a bin {6, 16, stamp low, stamp high}, each followed
// by the block {size, offset, flags, 0}. The listing stops at the buffer's end.
ULONG CMM_DumpBlockListing(PVOID pvBuffer, ULONG cjBuffer, ULONG ulPoolIndex, const CMM_SEGMENT* const* ppSegments,
                           ULONG ulSegments);

// Version: {7, 16, then the 16-bit values 1, 2, 252 and the caller's value}.
ULONG CMM_DumpVersion(PVOID pvBuffer, ULONG cjBuffer, USHORT usCallerValue);
