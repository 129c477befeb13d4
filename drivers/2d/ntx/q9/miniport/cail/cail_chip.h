// Internal routines of the library's chip services: clock modes, engine and memory status, the soft
// reset, memory-controller tuning, the host-bridge tuning byte, the power sequences and recovery.
#pragma once

#include "cail_context.h"

namespace cail {

// Capability word w bit b of the context.
inline bool Cap(const CAIL_CONTEXT* c, unsigned word, unsigned bit) { return c->aulCaps[word] & Bit(bit); }
// The newer engine clock tree: capability word 3 bit 26 or word 4 bit 20 or 26.
inline bool NewerClockTree(const CAIL_CONTEXT* c) { return Cap(c, 3, 26) || Cap(c, 4, 20) || Cap(c, 4, 26); }
inline bool HasRegisters(const CAIL_CONTEXT* c) { return c->aParam[CAIL_PARAM_REGISTER_BASE] != 0; }


// ---- clocks and engine status ----
ULONG ulCAILSetClockMode(CAIL_CONTEXT* c, ULONG mode);          // 0-5; 1 for any other mode
ULONG vCAILSetClockModeAlternate(CAIL_CONTEXT* c, ULONG mode);  // 0 or 1; 1 for any other mode
bool EngineDisabled(CAIL_CONTEXT* c);                           // register 7 bit 29
// The engine idle wait: true at once when the engine is disabled or when it went idle within its
// bound (kEngineIdlePolls x kEngineIdlePollUs of virtual time); false when it stayed busy.
bool WaitEngineIdle(CAIL_CONTEXT* c);
constexpr ULONG kEngineIdlePollUs = 100, kEngineIdlePolls = 10000;
// The memory-clock hold: with word 2 bit 30 and PLL 53 bit 16 set, PLL 53 bit 16 and PLL 52 bit 27 are
// cleared (500 microseconds after each) and state flag kStateMemoryClockHeld is set. The post holds the
// clock and the tuning holds it again before it lets it go with ReleaseMemoryClock.
void HoldMemoryClock(CAIL_CONTEXT* c);
// With word 3 bit 11 or the hold flag: PLL 53 bit 16 and PLL 52 bit 27 set again, the flag cleared.
void ReleaseMemoryClock(CAIL_CONTEXT* c);
// The soft reset of the graphics engine with its clock state saved around it.
void ResetEngine(CAIL_CONTEXT* c);
// Register 464 := 0 and read back: the start of every engine reset.
void StartEngineReset(CAIL_CONTEXT* c);
// One pulse of the soft-reset register 60: the value, read back, `holdUs` of stall (0: none), then 0.
void PulseSoftReset(CAIL_CONTEXT* c, ULONG value, ULONG holdUs = 0);
// Runs `routine` through the caller's synchronize service (directly without one).
void Synchronized(CAIL_CONTEXT* c, BOOLEAN (*routine)(PVOID), PVOID argument);

// ---- memory controller, host bridge ----
// The tuning after every post; it reports nothing (an "OptimalNB" byte that cannot be applied is left).
void TuneMemoryController(CAIL_CONTEXT* c);
// The "OptimalNB" byte of the host bridge (setting in bits 0-1 or 0-2): 0, or 1 when a configuration
// access failed; previous and new byte are returned when the host qualifies.
ULONG OptimalNorthBridge(CAIL_CONTEXT* c, ULONG setting, ULONG* previous, ULONG* next, bool* applies);
// The memory-hub tuning word of host 8086:2570: 0, or 1 without the hub's base address.
ULONG TuneHost2570(CAIL_CONTEXT* c, ULONG setting, ULONG* previous, ULONG* next);

// ---- power ----
void ulCAILPowerDownSequence(CAIL_CONTEXT* c);
void ulCAILPowerUpSequence(CAIL_CONTEXT* c);
void vCAILRecoverAsicSequence(CAIL_CONTEXT* c);
// Posts the chip again as at start-up (command table 0 or the legacy post).
ULONG PostAgain(CAIL_CONTEXT* c);
// Register 4263 := value with PLL 13 bits 0-2 held at 0 around the write on parts that need it.
void WriteReg4263(CAIL_CONTEXT* c, ULONG value);

// Register groups kept around a power-down and around the configuration reset of a recovery.
constexpr ULONG kScratchRegs[9] = {4, 5, 6, 7, 8, 9, 10, 11, 271};
constexpr ULONG kSurfaceRegs[8] = {1400, 1401, 1402, 1403, 1404, 1405, 477, 476};
template <std::size_t N>
void SaveRegs(CAIL_CONTEXT* c, const ULONG (&regs)[N], ULONG* into) {
  for (std::size_t i = 0; i < N; ++i) into[i] = ReadReg(c, regs[i]);
}
template <std::size_t N>
void RestoreRegs(CAIL_CONTEXT* c, const ULONG (&regs)[N], const ULONG* from) {
  for (std::size_t i = 0; i < N; ++i) WriteReg(c, regs[i], from[i]);
}
// 1400-1405 and 477 are written while 476 holds 0; 476 gets its own value last.
inline void RestoreSurface(CAIL_CONTEXT* c, const ULONG* from) {
  WriteReg(c, 476, 0);
  for (std::size_t i = 0; i < 7; ++i) WriteReg(c, kSurfaceRegs[i], from[i]);
  WriteReg(c, 476, from[7]);
}

// Save-mask bits and once-marks of the power save area.
namespace save {
constexpr ULONG kHost = 0x1, kScratch = 0x2, kSurface = 0x4, kMemory = 0x8, kLvds = 0x10, kReg92 = 0x20, kMc = 0x40,
                kClock1 = 0x80, kClock2 = 0x100, kClock2b = 0x200, kClock3 = 0x400, kClock4 = 0x800, kClock5 = 0x1000,
                k832 = 0x2000, k834 = 0x4000;
constexpr ULONG kMarkPll21 = 0x1, kMarkPll20 = 0x2, kMarkPll1 = 0x4, kMarkPll31 = 0x8, kMarkClock5 = 0x10,
                kMarkReg138 = 0x20, kMarkPll1Bit11 = 0x40, kMark834 = 0x80, kMarkState2 = 0x100, kMarkStateLow = 0x200;
}  // namespace save

}  // namespace cail
