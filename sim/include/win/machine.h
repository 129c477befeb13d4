// What a driver does on an x86 below the C language: port I/O, the processor identification
// instruction, control registers, cache write-back, the pause instruction. Each reaches the simulated
// machine; a fault a real processor would raise (a bad port or buffer, a missing instruction, an
// unknown control register) stops the machine with KMODE_EXCEPTION_NOT_HANDLED (0x1E).
#pragma once

#include "win/types.h"

extern "C" {

// Port I/O. The port number travels in the pointer, as on the real platform: (PUCHAR)0x3C4.
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);
void READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
void READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);
void WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
void WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);

// TRUE when bit 21 of the flags register can be toggled, i.e. the identification instruction exists.
BOOLEAN MachineIdFlagToggles();

struct CPUID_REGS {
  ULONG Eax;
  ULONG Ebx;
  ULONG Ecx;
  ULONG Edx;
};
// The identification instruction for one leaf (ecx 0). Leaves the processor does not report read as zero.
void MachineCpuid(ULONG Leaf, CPUID_REGS* Regs);

// Control registers 0, 2, 3 and 4. Register 3 holds the page directory of the current process.
ULONG MachineReadCr(ULONG Register);
// Reloads register 3 with its own value, flushing the translation buffers.
void MachineWriteCr3(ULONG Value);

// Writes back and invalidates the caches of the calling processor.
void MachineWbinvd();
// The pause instruction of spin loops.
void MachinePause();

}  // extern "C"
