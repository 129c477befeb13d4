// Register access by dword index, the frame-buffer size and display bits, the chip hooks and the
// library services of mp_registers.cpp.
#pragma once

#include "mp_core.h"

extern "C" {

// The parameter area every caller of ulMPExecuteRomTable hands over (or none): a table that declares
// more parameter bytes than this is refused.
constexpr ULONG MP_ROM_TABLE_PARAMETER_BYTES = 256;

// The status and enable bit of a source served directly (time stamps, timer); 0 for any other.
ULONG ulMPSourceStatusBit(ULONG Source);

// Register n is the dword at byte 4 x n of the mapping; an index outside the mapping reads 0 and is not
// written.
ULONG ulMPReadRegister(PHW_DEVICE_EXTENSION Extension, ULONG Index);
void vMPWriteRegister(PHW_DEVICE_EXTENSION Extension, ULONG Index, ULONG Value);
// The display bits of register 6 (or 10) around a display power change. The power requests name no step
// that uses them; they are kept with the register routines rather than wired in where nothing says.
void vMPClearDisplayBits(PHW_DEVICE_EXTENSION Extension);
void vMPSetDisplayBits(PHW_DEVICE_EXTENSION Extension);
void vMPClearRegister137(PHW_DEVICE_EXTENSION Extension);

}  // extern "C"
