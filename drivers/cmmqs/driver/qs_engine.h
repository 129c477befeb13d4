// The command processor's start: placement of the ring, the microcode of each family group, engine start,
// stop and soft reset.
#pragma once

#include "qs_state.h"

// Availability flags of the placement: which bus memories the adapter lets the engine read.
constexpr ULONG QS_AVAILABLE_AGP = 0x1;
constexpr ULONG QS_AVAILABLE_PCI_GART = 0x8;

constexpr ULONG QS_MICROCODE_PAIRS = 256;       // tables 1-3: {low, high} pairs
constexpr ULONG QS_MICROCODE_F50_DWORDS = 6144;  // tables 4 and 5: 2048 triples each
// Table 1-3 by family group (0 when the family loads none); tables 4 and 5 are family 50's.
const ULONG* QS_MicrocodeTable(ULONG ulTable);
ULONG QS_MicrocodeTableFor(ULONG ulChipFamily);

// Places the ring where the options ask, falling back through the other kinds the flags allow; answers
// whether a ring exists.
BOOL QS_PlaceBuffers(QS_STATE* q, ULONG flAvailable);
void QS_ReleaseBuffers(QS_STATE* q);
// Programs the ring and write-back registers for the placement record (direct rendering in bit 0 of its
// third word).
BOOL QS_SetupPlacedRing(QS_STATE* q, const QS_ENGINE_START_RECORD* pRecord);
void QS_LoadMicrocode(QS_STATE* q);
// Starts (microcode first when the engine was not running, a fresh time stamp) or stops the engine.
void QS_StartEngine(QS_STATE* q, BOOL bStart);
// QS_StartEngine bracketed by the re-synchronisation markers of a device that asks for them: a running
// engine is told before it stops (register 5011 := 16) and after it starts (registers 478, 479).
void QS_ChangeEngineState(CMM_DEVICE* pDevice, BOOL bStart, QS_STATE* q);
// Soft reset through the miniport, by family group.
void QS_ResetEngine(QS_STATE* q);
// The code of the memory configuration (1-4), read once.
ULONG QS_MemoryConfiguration(QS_STATE* q);
// Whether the command processor's re-synchronisation is off ("DisableCpResync" in disable-flag word 0):
// left set once set; set without time-stamp write-back, for the families that have none, and on the
// families that may have it when the chip is one of the ids without it, a scratch write-back is off or the
// memory configuration is 1. Answers the bit.
constexpr ULONG QS_CP_RESYNC_OFF_IDS[] = {0x5E4D, 0x5E4E, 0x5E4F, 0x5E50};
BOOL QS_CheckCpResync(QS_STATE* q);
