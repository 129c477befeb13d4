// The end of a display reprogramming (service 35): the client's display words, the engine's default
// target, the slot and surface registers, and after a hang recovery a test of the engine that either
// brings the queue server back or gives the chip up for good.
#pragma once

#include "cmm_device.h"
#include "cmm_surfman.h"

constexpr ULONG QS_CHIP_GIVEN_UP = 0x20000000;  // bit of map entry 0's register
// Queue-state flag: the engine failed its test after a hang. The register bit alone cannot tell it, since
// every stop sets that bit too.
constexpr ULONG QS_STATE_CHIP_GIVEN_UP = 0x1000;
constexpr LONGLONG QS_TEST_MARKER = 0x7FFFFFFFFFFFFFFDll;
constexpr LONGLONG QS_TEST_IRQ_MARKER = 0x7FFFFFFFFFFFFFFEll;
constexpr ULONG QS_TEST_BLOCK_BYTES = 2048;
constexpr ULONG QS_TEST_DEADLINE_MS = 500;
constexpr ULONG QS_TEST_ENGINE_IDLE_MASK = 0x80010200;  // engine status bits that mean work in flight
// The test copy: 32 x 8 pixels of 4 bytes at pitch 128, the first kilobyte of the block to the second.
// (A size word of 32 x 128 pixels would copy 16 KB, far past the 2 KB block the test owns.)
constexpr ULONG QS_TEST_COPY_SIZE = 0x200008;
constexpr ULONG QS_TEST_COPY_DWORDS = 7;

constexpr ULONG QS_TSI_INTERRUPT_DWORDS = 4;       // at most, the source's interrupt request
constexpr ULONGLONG QS_TEST_IRQ_WAIT_100NS = 5'000'000;  // 0.5 s

extern "C" {
// The time-stamp interrupt source's side of the test (the sources are another part's): armed for one
// interrupt when an enabled source exists (FALSE: none to test with), its interrupt request appended
// behind a stamp, and disarmed again.
BOOL QS_TsiArmForTest(QS_STATE* pState);
PULONG QS_TsiAppendInterrupt(QS_STATE* pState, PULONG pulCursor);
void QS_TsiDisarmAfterTest(QS_STATE* pState);
}

void CMM_FinishDisplayProgram(CMM_SURFACE_MANAGER* pManager, CMM_PROGRAM_DISPLAY_REQUEST* pRequest);
BOOL QS_TestEngine(CMM_CLIENT* pClient);
