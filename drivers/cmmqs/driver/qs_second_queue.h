// The second command engine's queue (families 26, 27, 44-46 and 52-59): a circular buffer of entries,
// each a run of command dwords copied from a client's buffer and followed by the entry's counter, which
// the engine writes into two registers when it gets there.
#pragma once

#include "cmm_heap.h"
#include "win/types.h"

struct QS_STATE;

constexpr ULONG QS_SECOND_HELD_MAX = 8;

// Queue flags.
constexpr ULONG QS_SECOND_EXISTS = 0x01;
constexpr ULONG QS_SECOND_RUNNING = 0x02;
constexpr ULONG QS_SECOND_REINITIALISE = 0x04;  // the chip lost the queue's registers while it ran
constexpr ULONG QS_SECOND_START_REQUESTED = 0x40000000;
constexpr ULONG QS_SECOND_ENABLED = 0x80000000;

// A client buffer held until the queue has consumed the entry copied from it.
struct QS_SECOND_HELD {
  CMM_SEGMENT* pHeap;  // null: the record is free
  CMM_BLOCK* pBlock;
  ULONGLONG ullCounter;
};

struct QS_SECOND_QUEUE {
  QS_STATE* pQueue;
  PULONG pulBuffer;  // the buffer's CPU address
  ULONG ulWrite;     // in dwords from the buffer start
  ULONG ulSize;      // in dwords
  ULONG ulFree;
  ULONG flFlags;
  ULONG ulHeld;
  ULONGLONG ullCounter;
  ULONGLONG ullRetired;  // low: register 2026, high: register 2017
  QS_SECOND_HELD aHeld[QS_SECOND_HELD_MAX];
  ULONG ulSizeCode;
  ULONG ulChipAddress;
};
