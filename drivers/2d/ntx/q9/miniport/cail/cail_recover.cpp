// Recovery of a hung chip: a whole-chip reset through PCI configuration space where the chip has one,
// else repeated engine resets; then the post and the memory tuning. Also the power entries.
#include <cstring>
#include <initializer_list>

#include "cail_chip.h"

using namespace cail;

namespace cail {

namespace {

constexpr ULONG kRecoverMs = 1000;
constexpr ULONG kResetBlockSize = 512, kResetBlockKind = 2;
constexpr ULONG kResetMagic = 0x75A9A68F, kResetMagicOffset = 0x7C;
constexpr ULONG kResetAttempts = 16;
// The chip's command bits read clear while the configuration reset runs; it is given 2 s.
constexpr ULONG kConfigPollUs = 1000, kConfigPolls = 2000;


// The reset through configuration space, with the adapter's (and the partner's) configuration kept
// in `block` (512 bytes). A failed configuration access ends it early.
void PciConfigReset(CAIL_CONTEXT* c, UCHAR* block) {
  WriteReg(c, 464, 0);
  ReadReg(c, 464);
  const bool partner = Cap(c, 1, 10);
  if (ReadPciConfig(c, block, 0, 256)) return;
  if (partner && ReadPartnerConfig(c, block + 256, 0, 256)) return;
  ULONG reg92[2], scratch[9], surface[8];
  reg92[0] = ReadReg(c, 92), reg92[1] = ReadReg(c, 93);
  SaveRegs(c, kScratchRegs, scratch);
  SaveRegs(c, kSurfaceRegs, surface);
  Stall(c, 50 * kRecoverMs);
  ULONG magic = kResetMagic;
  if (WritePciConfig(c, &magic, kResetMagicOffset, 4)) return;
  Stall(c, 2000 * kRecoverMs);
  for (ULONG i = 0; i < kConfigPolls; ++i) {
    ULONG command = 0;
    if (ReadPciConfig(c, &command, 4, 4)) return;
    if (!(command & 3)) break;
    Stall(c, kConfigPollUs);
  }
  WritePciConfig(c, block, 0, 256);
  Stall(c, 200 * kRecoverMs);
  if (partner) WritePartnerConfig(c, block + 256, 0, 256);
  Stall(c, 200 * kRecoverMs);
  RestoreSurface(c, surface);
  RestoreRegs(c, kScratchRegs, scratch);
  WriteReg(c, 92, reg92[0]);
  WriteReg(c, 93, reg92[1]);
}

// One full reset of the engine, run with the interrupt lock held.
BOOLEAN FullReset(PVOID argument) {
  auto* c = static_cast<CAIL_CONTEXT*>(argument);
  StartEngineReset(c);
  if (Cap(c, 4, 3)) {
    PulseSoftReset(c, Cap(c, 5, 16) && !(ReadReg(c, 912) & Bit(20)) ? 0x7C21 : 0x7C25, 15 * kRecoverMs);
    const ULONG status = ReadReg(c, 912);
    if ((status & Bit(26)) && !(status & 0x17FE00)) WriteReg4263(c, 0x100);
  } else {
    PulseSoftReset(c, 0x21, 15 * kRecoverMs);
    for (ULONG v : {0x1Cu, 0x40u, 0x600u, 0x1000u}) PulseSoftReset(c, v);
  }
  return TRUE;
}

}  // namespace

void vCAILRecoverAsicSequence(CAIL_CONTEXT* c) {
  ulCAILSetClockMode(c, 0);
  bool configReset = false;
  // Without the block the configuration cannot be kept: the register resets below serve instead.
  if (PVOID block = Cap(c, 5, 0) ? AllocMemory(c, kResetBlockSize, kResetBlockKind) : nullptr) {
    std::memset(block, 0, kResetBlockSize);
    PciConfigReset(c, static_cast<UCHAR*>(block));
    FreeMemory(c, block);
    configReset = true;
  }
  if (!configReset) {
    for (ULONG i = 0; i < kResetAttempts && (ReadReg(c, 912) & Bit(31)); ++i) {
      Synchronized(c, FullReset, c);
      Stall(c, 15 * kRecoverMs);
    }
  }
  // A chip that stays busy is marked disabled; one that came back is enabled again.
  const ULONG busy = ReadReg(c, 912) & Bit(31);
  RegSet(c, 7, ~Bit(29), busy ? Bit(29) : 0);
  PostAgain(c);
  TuneMemoryController(c);
  if (Cap(c, 4, 21)) {
    const ULONG r1451 = ReadReg(c, 1451);
    WriteReg(c, 1451, r1451 | 1);
    Stall(c, 15 * kRecoverMs);
    WriteReg(c, 1451, r1451);
  }
}

}  // namespace cail

extern "C" {

ULONG ulCAILPowerDown(PVOID CailContext, ULONG State) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  // The reduced states are 2, 4, 8 and 16; another number would run steps meant for none of them.
  if (State != 2 && State != 4 && State != 8 && State != 16) return CAIL_ERR_FAILED;
  c->ulPreviousPowerState = c->ulPowerState;
  c->ulPowerState = State;
  ulCAILPowerDownSequence(c);
  return CAIL_OK;
}

ULONG ulCAILPowerUp(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  c->ulPreviousPowerState = c->ulPowerState;
  c->ulPowerState = 1;
  ulCAILPowerUpSequence(c);
  return CAIL_OK;
}

ULONG ulCAILRecoverAsic(PVOID CailContext) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c) return CAIL_ERR_INVALID_CONTEXT;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  c->ulRuntimeFlags |= kRuntimeRecovering;
  vCAILRecoverAsicSequence(c);
  c->ulRuntimeFlags &= ~kRuntimeRecovering;
  return CAIL_OK;
}

}  // extern "C"
