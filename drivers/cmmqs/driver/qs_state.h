// The queue-server state of a device: the shared head (ring fields the display driver and the miniport
// read by name), then the module's own fields.
#pragma once

#include "cmm_heap.h"
#include "cmm_options.h"
#include "cmmqs_services.h"
#include "qs_regmap.h"
#include "qs_second_queue.h"

struct CMM_DEVICE;

// Queue-state flags.
constexpr ULONG QS_STATE_ENGINE_STOPPED = 0x1;
constexpr ULONG QS_STATE_STAMPS_RETIRED = 0x2;  // idle waits use the ring-idle test
// The stamp-wait limits are suspended (unlimited, no polling): the options are not re-applied at a start.
constexpr ULONG QS_STATE_STAMP_LIMITS_SUSPENDED = 0x10;
constexpr ULONG QS_STATE_NO_INVALIDATE = 0x40;
constexpr ULONG QS_STATE_SYNCHRONOUS = 0x4;       // every submission is drained
constexpr ULONG QS_STATE_DRM_BUFFERS = 0x8;       // the first context's set-up ran
constexpr ULONG QS_STATE_RECOVERY_LOG = 0x80;
constexpr ULONG QS_STATE_NO_CONTEXT_RESET = 0x100;

constexpr ULONG QS_WATCH_MAX = 5;
// The largest wake-up increment of the time-stamp waiter the miniport takes.
constexpr ULONG QS_MAX_PRIORITY_INCREMENT = 7;
constexpr ULONG QS_STAMP_WORDS = 16;
// The counter area (112 bytes): the word a reset presets to all ones, and where a snapshot stores the
// performance-counter frequency (two words, low first).
constexpr ULONG QS_COUNTER_WORDS = 28;
constexpr ULONG QS_COUNTER_PRESET_WORD = 19;
constexpr ULONG QS_COUNTER_FREQUENCY = 20;

// The time-stamp interrupt holder.
struct QS_TSI_HOLDER {
  ULONG ulPriorityIncrement;
  ULONG ulSourceId;
  volatile ULONGLONG* pullAwaitedA;
  volatile ULONGLONG* pullAwaitedB;
  ULONG ulPollingCount;
  ULONG ulPollAheadCount;
  ULONG ulWaitRetryCount;
  PEVENT pEvent;
  PVOID pSource;
};

// An interrupt-source record (each queue context's copy of the queue's, taken at creation and changed
// by the stamp query's set-up; the stamp emission and the waits read it): the words by index.
constexpr ULONG QS_TSI_RECORD_DWORDS = 8;
constexpr ULONG QS_TSI_RECORD_SOURCE = 0;      // first: the source id; 0: no interrupt for this context
constexpr ULONG QS_TSI_RECORD_INCREMENT = 1;   // the wake-up priority increment the waiter is registered with
constexpr ULONG QS_TSI_RECORD_POLLING = 2;     // first poll count
constexpr ULONG QS_TSI_RECORD_POLL_AHEAD = 3;  // second poll count
constexpr ULONG QS_TSI_RECORD_WAITS = 4;       // wait count + 1

// A direct-rendering buffer and the owner word and value that go with it in the write-back block.
constexpr ULONG QS_DRM_SLOTS = 64;
constexpr ULONG QS_WB_OWNER_WORDS = 0xB0;
constexpr ULONG QS_WB_OWNER_VALUES = 0x1B0;
struct QS_DRM_SLOT {
  volatile ULONG* pulOwnerWord;
  volatile ULONGLONG* pullOwnerValue;
  ULONG hBuffer;
  PUCHAR pucKernel;
  ULONG ulSize;
  ULONG ulChipAddress;
};

// The direct-rendering owners: records by table index (owner id = index + 2), null entries free.
struct QS_OWNER_RECORD;
struct QS_OWNER_TABLE {
  ULONG ulCount;
  ULONG ulCapacity;
  QS_OWNER_RECORD** ppRecords;
};

// The per-family routine table, filled at the first start for the chip family of the start record: the
// module asks these routines, never the family, for the time-stamp packet, request validation, surface
// registers, layout alignments, the default target, the register map and the display size.
struct CMM_SURFACE_MANAGER;
struct CMM_SURFACE;
struct CMM_SURFACE_REGISTER;
struct QS_TARGET;
using PFN_QS_EMIT_TIME_STAMP = ULONG (*)(QS_STATE* q, PULONG* ppulCursor);
using PFN_CMM_VALIDATE_ALLOC_REQUEST = ULONG (*)(const CMM_ALLOC_REQUEST* pRequest);
using PFN_CMM_VALIDATE_TILING_REQUEST = ULONG (*)(const CMM_TILING_REQUEST* pRequest);
// Register i with a request over [first, last] of the frame buffer, or cleared without one.
using PFN_CMM_PROGRAM_SURFACE_REGISTER = void (*)(CMM_SURFACE_MANAGER* pManager, CMM_SURFACE* pSurface, ULONG ulIndex,
                                                  const CMM_SURFACE_REGISTER* pRequest, ULONG ulFirst, ULONG ulLast,
                                                  ULONG flFlags);
using PFN_QS_RESTORE_REGISTERS = void (*)(CMM_DEVICE* pDevice);
using PFN_CMM_PITCH_ALIGNMENT = ULONG (*)(ULONG flFlags, ULONG ulTiling, ULONG ulBpp);
using PFN_CMM_HEIGHT_ALIGNMENT = ULONG (*)(ULONG flFlags, ULONG ulTiling, ULONG ulBpp, ULONG ulGeneration);
using PFN_QS_SET_DEFAULT_TARGET = void (*)(QS_STATE* q, const CMM_HANDLE_PAIR* pHandles, ULONG ulHead,
                                           const QS_TARGET* pTarget);
using PFN_QS_BUILD_REGISTER_MAP = void (*)(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock);
using PFN_CMM_ADJUST_DISPLAY_SIZE = ULONG (*)(ULONG ulPitch, ULONG ulSize);
struct QS_FAMILY_HOOKS {
  PFN_QS_EMIT_TIME_STAMP EmitTimeStamp;
  PFN_CMM_VALIDATE_ALLOC_REQUEST ValidateAllocRequest;
  PFN_CMM_VALIDATE_TILING_REQUEST ValidateTilingRequest;
  PFN_CMM_PROGRAM_SURFACE_REGISTER ProgramSurfaceRegister;
  PFN_QS_RESTORE_REGISTERS RestoreRegisters;
  PFN_CMM_PITCH_ALIGNMENT PitchAlignment;
  PFN_CMM_HEIGHT_ALIGNMENT HeightAlignment;
  PFN_QS_SET_DEFAULT_TARGET SetDefaultTarget;
  PFN_QS_BUILD_REGISTER_MAP BuildRegisterMap;
  PFN_CMM_ADJUST_DISPLAY_SIZE AdjustDisplaySize;
};
static_assert(sizeof(QS_FAMILY_HOOKS) == 10 * sizeof(PVOID));

// The ring's own fields beyond the shared head.
struct QS_RING_FIELDS {
  ULONG IdleRestoreValue;
  ULONG IdleRestoreIndex;  // QS_NO_REGISTER: nothing to restore
  ULONG ResyncPrefix[6];
  ULONG PadBlock[16];
  ULONG ulChipAddress;  // of the ring's first dword
  BOOLEAN bReadBack;    // the chip writes the read pointer back
  BOOLEAN bReadBackWanted;  // the ring's set-up asked for it (the options and the block decide)
};

struct QS_STATE : QS_STATE_HEAD {
  QS_RING_FIELDS Ring;
  // write-back
  PUCHAR pucWriteBack;
  CMM_BLOCK* pWriteBackBlock;
  ULONG ulWriteBackChipAddress;
  MP_CLOCK_INFO ClockWatch;
  // memory and registers
  QS_REGISTER_MAP Map;
  QS_TEMPLATES Templates;
  CMM_DEVICE* pDevice;
  // options
  ULONG QS_DISABLE_FLAGS;  // disable-flag word 0 (service 53 answers its address)
  ULONG flDisableWord1;    // disable-flag word 1
  ULONG StopFlags;
  ULONG ulSmartSaveSeconds;
  LONGLONG llWaitTimeOutTicks;
  ULONG ulConfirmSeconds;  // "AsicResponseTimeOutLimit"
  // engine
  QS_ENGINE_START_RECORD EngineStart;
  BOOL bEngineStartRecorded;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulChipRevision;  // from the start record (the capabilities answer it)
  ULONG ulDriverValue;
  ULONG ulPipeCount;  // 0 until read
  // time stamps
  ULONGLONG ullStampWaitTimeOut100ns;
  BOOLEAN bStampWaitNone;
  BOOLEAN bContextSwitchPending;  // the display driver's power state (service 61)
  ULONG ulStampWaitSeconds;
  LONGLONG llFrequency;
  QS_TSI_HOLDER Tsi;
  QS_TSI_HOLDER TsiCopy;
  ULONG ulWaitMethods[2];
  ULONG ulSleepDelay;
  PEVENT pEvent;
  ULONG aulStampWords[QS_STAMP_WORDS];
  CMM_STAMP LastRetired;
  ULONG flStamp;
  // recovery
  ULONG ulWatchCount;
  ULONG aulWatch[QS_WATCH_MAX];
  QS_DIAG_REGISTER aDiagRegisters[QS_DIAG_LIST_MAX];
  // buffers of the command processor, as the options give them
  ULONG ulCommandAreaBytes;
  ULONG ulRingBytes;
  ULONG ulIndirectBytes;
  ULONG ulSecondIndirectBytes;
  ULONG ulRingLocation;
  ULONG ulIndirectLocation;
  ULONG ulSecondIndirectLocation;
  // hooks
  QS_FAMILY_HOOKS Hooks;
  ULONG ulHookFamily;
  BOOLEAN bHooksFilled;
  // the write-back block's pool
  CMM_SEGMENT* pWriteBackPoolSegment;
  BOOLEAN bWriteBackPageable;
  // start
  BOOLEAN bFirstStartDone;
  // placed buffers of the command processor
  CMM_SEGMENT* pRingSegment;
  CMM_BLOCK* pRingBlock;
  CMM_SEGMENT* pIdctSegment;
  CMM_BLOCK* pIdctBlock;
  ULONG ulIdctDwords;
  QS_ENGINE_START_RECORD Placement;  // the record the ring was last set up with
  ULONG ulMemoryConfig;              // 0 until read, then 1-4
  // the block the state itself lives in
  CMM_BLOCK* pOwnBlock;
  CMM_SEGMENT* pOwnSegment;
  // the indirect-buffer heap command buffers are cut from (a segment carved from a pool)
  CMM_SEGMENT* pHeapSegment;
  ULONG ulHeapKind;
  // queue contexts (newest first), the one whose registers the engine holds, and the length in dwords of
  // a register restore buffer
  struct QS_CONTEXT* pContexts;
  struct QS_CONTEXT* pCurrentContext;
  ULONG ulRestoreDwords;
  // Set by the first context: the heap's blocks are forgotten by every context before the heap goes.
  void (*pfnForgetHeapBuffers)(QS_STATE* q);
  QS_OWNER_TABLE Owners;
  QS_SECOND_QUEUE Second;  // the second engine's queue
  // Direct-rendering buffers: owned by an internal kernel context, made with the first context.
  QS_DRM_SLOT aDrmSlots[QS_DRM_SLOTS];
  ULONG ulDrmBuffers;
  struct QS_CONTEXT* pDrmContext;
  // The counter area the diagnostics snapshot and reset: the stamp-wait statistics (see QS_WAIT_STAT_*) in
  // its first words, the performance-counter frequency stored at a snapshot.
  union {
    ULONG aulCounters[QS_COUNTER_WORDS];
    ULONG aulWaitStats[10];
  };
  ULONG ulBoardCode;  // chosen with the first queue context
  // The client record deposited with the miniport on a timed-out wait: the miniport keeps its address and
  // reads it when a recovery takes its snapshot, so it lives as long as the queue.
  UCHAR aucClientRecord[MP_CLIENT_RECORD_BYTES];
};

inline BOOL QS_EngineStopped(const QS_STATE* pState) { return (pState->StopFlags & QS_STATE_ENGINE_STOPPED) != 0; }
