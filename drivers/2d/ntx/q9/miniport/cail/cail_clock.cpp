// Clock modes of the engine clock tree, engine and memory-controller status, the reset hook the
// miniport keeps, and the soft reset of the graphics engine.
#include "cail_chip.h"

using namespace cail;

namespace cail {

namespace {

// Moves the engine clock tree between modes by read-modify-write of PLL registers, and builds the
// graphics engine's soft reset on top of that. ulCAILSetClockMode sends mode 0, mode 1 and modes
// 2-5 to separate helpers, which pick their masks from the chip's family and capability bits.
// ResetEngine depends on order: wait, save state, enter mode 0, pulse the reset under
// Synchronized, return to mode 1, then restore what was saved. The exported entries at the end
// check the caller's context before reaching these routines.
constexpr ULONG kMs = 1000;


void ClockMode0(CAIL_CONTEXT* c) {
  if (c->ulFamily == 5) {
    PllOr(c, 13, 0x1FFF0000);
    return;
  }
  if (NewerClockTree(c)) {
    PllOr(c, 20, 0x1000);
    PllOr(c, 30, 0xE000);
    PllOr(c, 13, 0xFEFF8000);
    PllOr(c, 53, 0x700);
    PllOr(c, 18, 0x1F0000);
    PllAnd(c, 8, 0xFF7FFF3F);
    PllAnd(c, 45, 0xFF74013F);
    return;
  }
  if (Cap(c, 4, 28) || Cap(c, 5, 13)) {
    vCAILSetClockModeAlternate(c, 0);
    return;
  }
  // The first match wins, so the order of these tests matters. A chip with both word 3 bit 25 and
  // word 1 bit 28 fails the first test and is still tried against word 2 bit 19.
  ULONG v13 = 0x310000;
  if (Cap(c, 3, 25) && !Cap(c, 1, 28))
    v13 = 0xFFFF8000;
  else if (Cap(c, 2, 19))
    v13 = 0x1FFF8000;
  else if (Cap(c, 4, 3))
    v13 = 0xFF8000;
  PllOr(c, 13, v13);
  // Stall takes microseconds, so this is 16 ms. This path makes two to five such stalls, 32 to 80
  // ms in total, depending on the capability bits.
  Stall(c, 16 * kMs);
  if (Cap(c, 4, 3)) {
    PllOr(c, 30, 0xE000);
    Stall(c, 16 * kMs);
  }
  if (!Cap(c, 2, 19)) {
    PllAnd(c, 18, ~0x50000u);
    Stall(c, 16 * kMs);
  }
  if (Cap(c, 2, 30)) {
    PllOr(c, 53, 0x700);
    Stall(c, 16 * kMs);
  }
  PllAnd(c, 45, ~0xF8C0u);
  Stall(c, 16 * kMs);
  PllAnd(c, 8, ~0xC0u);
}

void ClockMode1(CAIL_CONTEXT* c) {
  if (c->ulFamily == 5) {
    // Of bits 16-28, which mode 0 sets, this clears 17-19, 21, 22 and 24-27. Revision classes
    // above 4 also lose 16 and 28, leaving 20 and 23 as they were.
    PllAnd(c, 13, 0xF091FFFF);
    if (Param(c, CAIL_PARAM_REVISION_CLASS) > 4) PllAnd(c, 13, 0xEFFEFFFF);
    return;
  }
  const bool w4b3 = Cap(c, 4, 3);
  if (w4b3 && NewerClockTree(c)) {
    PllAnd(c, 20, ~0x1000u);
    PllSet(c, 30, ~0xE000u, 0x1C00);
    PllSet(c, 13, 0x1000007, 0x7FF8 | (Cap(c, 4, 31) ? 0x200000u : 0u));
    PllSet(c, 53, ~0x700u, 7);
    PllOr(c, 8, 0xC0);
    PllOr(c, 45, 0xFFEC0);
    // Bits 14-15 go low, then high again unless word 5 bit 1 says they stay low: two writes.
    const ULONG p31 = ReadPll(c, 31) & ~0xC000u;
    WritePll(c, 31, p31);
    if (!Cap(c, 5, 1)) WritePll(c, 31, p31 | 0xC000);
    const ULONG before = ReadPll(c, 18);
    ULONG p18 = (before & 0xFFE3FFFF) | 0x30000;
    // Bits 21 and 22 are changed only when both were set, and register 80 then decides which go
    // low. With 0x600000 read and register 80 holding 4, p18 is first 0x630000, then bit 22 is
    // dropped and 0x230000 is written.
    if ((before & Bit(21)) && (before & Bit(22))) {
      const ULONG r80 = ReadReg(c, 80);
      if (r80 & 3)
        p18 &= ~(Bit(21) | Bit(22));
      else if (r80 & 4)
        p18 &= ~Bit(22);
      else
        p18 &= ~Bit(21);
    }
    WritePll(c, 18, p18);
    return;
  }
  if (w4b3 && (Cap(c, 4, 28) || Cap(c, 5, 13))) {
    vCAILSetClockModeAlternate(c, 1);
    return;
  }
  if (w4b3) {
    PllSet(c, 13, ~0x200000u, 0x10000);
    Stall(c, 15 * kMs);
    PllAnd(c, 30, ~0xE000u);
    return;
  }
  PllSet(c, 20, 0xFF1F3FFF, 0x3000);
  Stall(c, 15 * kMs);
  PllOr(c, 1, 0x8000);
  Stall(c, 15 * kMs);
  PllSet(c, 13, 7, (Cap(c, 3, 21) ? 0x10000u : 0u) | (Cap(c, 4, 13) ? 0x800000u : 0u));
  if (Cap(c, 2, 30)) {
    PllSet(c, 53, ~0x700u, (Cap(c, 3, 22) ? 0x100u : 0u) | (Cap(c, 2, 31) ? 0x200u : 0u) | (Cap(c, 3, 13) ? 0x400u : 0u));
    Stall(c, 15 * kMs);
  }
  if (Cap(c, 3, 0)) PllOr(c, 21, 0x100000);
  Stall(c, 15 * kMs);
  PllOr(c, 45, 0xF8C0);
  Stall(c, 15 * kMs);
  PllOr(c, 8, 0xC0);
  Stall(c, 15 * kMs);
}

// Modes 2-5: fixed lowered settings, without delays.
void ClockModeFixed(CAIL_CONTEXT* c, ULONG mode) {
  // Modes 2-4 fully determine bits 12-15 and 21-23, whatever was there before: 3 and 4 for mode 2,
  // 5 and 5 for mode 3, 5 and 7 for mode 4. Mode 5 just sets bits 12 and 15 and keeps the rest.
  const ULONG p20 = ReadPll(c, 20);
  switch (mode) {
    case 2:
      WritePll(c, 20, (p20 & 0xFF9F3FFF) | 0x803000);
      break;
    case 3:
      WritePll(c, 20, (p20 & 0xFFBF5FFF) | 0xA05000);
      break;
    case 4:
      WritePll(c, 20, (p20 & ~0xA000u) | 0xE05000);
      break;
    default:
      WritePll(c, 20, p20 | 0x9000);
      break;
  }
  PllOr(c, 1, 0x8000);
  PllAnd(c, 13, mode == 5 ? 0x7FFFu : 7u);
  PllOr(c, 45, 0xF8C0);
  PllOr(c, 8, 0xC0);
}

// Polls until `done` holds, a stall between polls, at most `polls` times.
template <class F>
bool Poll(CAIL_CONTEXT* c, ULONG polls, ULONG stallUs, F done) {
  for (ULONG i = 0; i < polls; ++i) {
    if (done()) return true;
    Stall(c, stallUs);
  }
  // Counts a condition that came true during the last stall. With polls = 3, `done` may run four
  // times around three stalls.
  return done();
}

// The reset pulse, run with the interrupt lock held.
BOOLEAN ResetPulse(PVOID argument) {
  auto* c = static_cast<CAIL_CONTEXT*>(argument);
  StartEngineReset(c);
  // Word 4 bit 3 takes precedence over bit 24, so a chip with both gets 0x21.
  PulseSoftReset(c, Cap(c, 4, 3) ? 0x21 : Cap(c, 4, 24) ? 0x79 : 0x25);
  return TRUE;
}

}  // namespace

void StartEngineReset(CAIL_CONTEXT* c) {
  WriteReg(c, 464, 0);
  // The value is discarded; the read pushes the posted write out to the chip before the next step.
  ReadReg(c, 464);
}

void PulseSoftReset(CAIL_CONTEXT* c, ULONG value, ULONG holdUs) {
  WriteReg(c, 60, value);
  ReadReg(c, 60);
  if (holdUs) Stall(c, holdUs);
  WriteReg(c, 60, 0);
}

ULONG vCAILSetClockModeAlternate(CAIL_CONTEXT* c, ULONG mode) {
  if (mode == 0) {
    PllOr(c, 20, 0x1000);
    PllOr(c, 13, 0xFFFFFFF8);
    PllOr(c, 11, 0xFF81FF);
    PllOr(c, 53, 0x707);
    PllAnd(c, 8, 0xFF7FFF3F);
    PllAnd(c, 45, 0xFF74013F);
    return CAIL_OK;
  }
  if (mode == 1) {
    PllAnd(c, 20, ~0x1000u);
    PllSet(c, 13, 7, 0x7FF8);
    // Clears bits 15-23, which mode 0 set, while bits 0-8 stay set in both modes. Bit 15 goes back
    // on when word 4 bit 31 is present.
    PllSet(c, 11, 0xFF007FFF, 0x1FF | (Cap(c, 4, 31) ? 0x8000u : 0u));
    PllSet(c, 53, ~0x700u, 7);
    PllOr(c, 8, 0xC0);
    PllOr(c, 45, 0xFFEC0);
    return CAIL_OK;
  }
  return CAIL_ERR_FAILED;
}

ULONG ulCAILSetClockMode(CAIL_CONTEXT* c, ULONG mode) {
  switch (mode) {
    case 0:
      ClockMode0(c);
      return CAIL_OK;
    case 1:
      ClockMode1(c);
      return CAIL_OK;
    case 2:
    case 3:
    case 4:
    case 5:
      ClockModeFixed(c, mode);
      return CAIL_OK;
    default:
      return CAIL_ERR_FAILED;
  }
}

void HoldMemoryClock(CAIL_CONTEXT* c) {
  // A clock whose bit 16 is already low is left alone and the held flag is not set here, so the
  // flag records a hold this routine really made.
  if (!Cap(c, 2, 30) || !(ReadPll(c, 53) & Bit(16))) return;
  PllAnd(c, 53, ~Bit(16));
  Stall(c, 500);
  PllAnd(c, 52, ~Bit(27));
  Stall(c, 500);
  c->ulStateFlags |= kStateMemoryClockHeld;
}

void ReleaseMemoryClock(CAIL_CONTEXT* c) {
  // Word 3 bit 11 forces the release even without a recorded hold; other chips need the flag from
  // HoldMemoryClock.
  if (!Cap(c, 3, 11) && !(c->ulStateFlags & kStateMemoryClockHeld)) return;
  PllOr(c, 53, 0x10000);
  Stall(c, 500);
  PllOr(c, 52, 0x8000000);
  Stall(c, 500);
  c->ulStateFlags &= ~kStateMemoryClockHeld;
}

bool EngineDisabled(CAIL_CONTEXT* c) { return ReadReg(c, 7) & Bit(29); }

bool WaitEngineIdle(CAIL_CONTEXT* c) {
  // A disabled engine counts as idle here, so a reset does not spend the whole poll bound on it.
  if (EngineDisabled(c)) return true;
  return Poll(c, kEngineIdlePolls, kEngineIdlePollUs, [c] { return !(ReadReg(c, 912) & Bit(31)); });
}

void Synchronized(CAIL_CONTEXT* c, BOOLEAN (*routine)(PVOID), PVOID argument) {
  if (c->Services.pfnSynchronize)
    c->Services.pfnSynchronize(c->pvCallerContext, 1, routine, argument);
  else
    routine(argument);
}

void WriteReg4263(CAIL_CONTEXT* c, ULONG value) {
  if (!Cap(c, 5, 3)) {
    WriteReg(c, 4263, value);
    return;
  }
  const ULONG p13 = ReadPll(c, 13);
  // The low three bits of PLL 13 must be clear while the register is written; the saved value then
  // restores them exactly.
  WritePll(c, 13, p13 & ~7u);
  WriteReg(c, 4263, value);
  WritePll(c, 13, p13);
}

// A wait that runs out does not stop the reset: a hung engine is what it is for.
void ResetEngine(CAIL_CONTEXT* c) {
  WaitEngineIdle(c);
  WaitMemoryReady(c);

  // Clock state saved around the reset.
  struct {
    ULONG ulPll13High, ulPll53, ulReg2475;
    ULONG aulRegs[4];
    ULONG ulFlags;
  } saved{};
  constexpr ULONG kFour[4] = {1464, 1466, 1470, 1463};
  const bool w4b3 = Cap(c, 4, 3), w2b30 = Cap(c, 2, 30), w1b28 = Cap(c, 1, 28);
  if (!w4b3) {
    if (w2b30) {
      saved.ulPll13High = ReadPll(c, 13) & ~0x7FFFu;
      saved.ulPll53 = ReadPll(c, 53) & 0x700;
      saved.ulReg2475 = ReadReg(c, 2475);
    } else if (w1b28) {
      saved.ulPll13High = ReadPll(c, 13) & ~0x7FFFu;
    }
  }
  // A engine still busy after the wait is not read. Flag bit 0 remembers whether the four values
  // are real, so the restore cannot write zeros over live registers.
  if (Cap(c, 5, 7) && !(ReadReg(c, 912) & Bit(31))) {
    for (unsigned i = 0; i < 4; ++i) saved.aulRegs[i] = ReadReg(c, kFour[i]);
    saved.ulFlags |= 1;
  }

  ulCAILSetClockMode(c, 0);
  Synchronized(c, ResetPulse, c);
  WaitEngineIdle(c);
  Stall(c, 15 * kMs);
  if (!(c->ulDisable & dis::kDynamicEnableMode)) ulCAILSetClockMode(c, 1);

  if (!w4b3) {
    // OR adds back bits 15-31 that were set before the reset without clearing what the mode change
    // set. Chips that saved nothing OR in zero.
    PllOr(c, 13, saved.ulPll13High);
    if (w2b30) {
      PllOr(c, 53, saved.ulPll53);
      WriteReg(c, 2475, saved.ulReg2475);
    }
  }
  if ((saved.ulFlags & 1) && Cap(c, 5, 7)) {
    for (unsigned i = 0; i < 4; ++i) WriteReg(c, kFour[i], saved.aulRegs[i]);
    saved.ulFlags &= ~1u;
  }
  // Mask and value together cover bits 8-15, so that byte always ends as 0x53.
  if (Cap(c, 3, 27)) RegSet(c, 1410, ~0xAC00u, 0x5300);

  // Fetch size of the command processor (register 449 bits 18-19).
  ULONG fetch;
  if (c->Bus.usHostVendorId == 0x10B9 && c->Bus.usHostDeviceId == 0x1647) {
    const ULONG a = Param(c, CAIL_PARAM_FB_ADDRESS);
    fetch = a == 1 ? 0 : a == 2 ? 1 : 2;
  } else {
    // Only the low two bits of the option survive: a setting of 6 becomes 2 and puts 0x80000 in
    // the register.
    fetch = Cap(c, 5, 13) ? 1 : c->aulNumeric[kOptCpMaxFetchReadRequest];
  }
  RegSet(c, 449, ~0xC0000u, (fetch & 3) << 18);
}

}  // namespace cail

extern "C" {

ULONG ulCAILSetClockGating(PVOID CailContext, ULONG Mode) {
  CAIL_CONTEXT* c = Context(CailContext);
  // The disable option is tested here and not in ulCAILSetClockMode, so ResetEngine can still
  // enter mode 0 when it is set.
  if (!c || (c->ulDisable & dis::kDynamicEnableMode)) return CAIL_OK;
  return ulCAILSetClockMode(c, Mode);
}

BOOL bCAILIsEngineBusy(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !HasRegisters(c)) return TRUE;  // busy keeps callers off an engine nobody can see
  // A disabled engine reports busy, the opposite of WaitEngineIdle's answer.
  return EngineDisabled(c) || (ReadReg(c, 912) & Bit(31)) ? TRUE : FALSE;
}

// Nonzero when the engine went idle; 0 when it is disabled or stayed busy past the bound.
ULONG ulCAILWaitForEngineIdle(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  // The disabled case must be caught first, because WaitEngineIdle would return true for it.
  if (!c || !HasRegisters(c) || EngineDisabled(c)) return 0;
  return WaitEngineIdle(c) ? 1 : 0;
}

ULONG ulCAILWaitForMemoryReady(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !HasRegisters(c)) return 0;
  return WaitMemoryReady(c) ? 1 : 0;
}

ULONG ulCAILPrepareForReset(PVOID CailContext, ULONG Value) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  RegAnd(c, 784, ~0x200000u);
  RegAnd(c, 37, ~0x20000u);
  RegAnd(c, 72, ~1u);
  RegAnd(c, 20, ~0x10000u);
  if (Cap(c, 0, 2)) {
    RegAnd(c, 254, 0xFDFEFFFF);
    // Bit 0 of Value matters only on chips with word 0 bit 2; elsewhere it is ignored.
    if (Value & 1) RegAnd(c, 180, ~0x80000u);
  }
  return CAIL_OK;
}

ULONG ulCAILResetEngine(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  // Waits that time out inside the reset are not reported, so CAIL_OK means the sequence ran, not
  // that the engine came back idle.
  ResetEngine(c);
  return CAIL_OK;
}

}  // extern "C"
