// Register access of the controller and display objects: each access goes directly to its dword of
// the aperture, or through the index/data pair (byte offsets 0 and 4) while register 4 has the
// indirect-mode flag and the register belongs to the indirect set. The flag is read on every access.
#include "gco/gco.h"

#include "win/video.h"

namespace {

volatile ULONG* Dword(PVOID registers, ULONG index) { return static_cast<volatile ULONG*>(registers) + index; }

constexpr ULONG kIndexRegister = 0, kDataRegister = 1;

}  // namespace

BOOL bGCOIsIndirectRegister(PVOID registers, ULONG index) {
  if (!registers) return FALSE;
  const ULONG flag = VideoPortReadRegisterUlong(Dword(registers, GCO_INDIRECT_FLAG_REGISTER));
  if (!(flag & GCO_INDIRECT_MODE)) return FALSE;
  switch (index) {
    case 14:
    case 15:
    case 19:
    case 20:
    case 21:
    case 22:
    case 56:
    case 76:
    case 78:
    case 82:
    case 83: return TRUE;
    default: return index >= 704 && index <= 767 ? TRUE : FALSE;
  }
}

void vGCOWriteRegister(PVOID registers, ULONG index, ULONG value) {
  if (!registers || index >= GCO_REGISTER_COUNT) return;
  if (bGCOIsIndirectRegister(registers, index)) {
    VideoPortWriteRegisterUlong(Dword(registers, kIndexRegister), 4 * index);
    VideoPortWriteRegisterUlong(Dword(registers, kDataRegister), value);
    return;
  }
  VideoPortWriteRegisterUlong(Dword(registers, index), value);
}

ULONG ulGCOReadRegister(PVOID registers, ULONG index) {
  if (!registers || index >= GCO_REGISTER_COUNT) return 0;
  if (bGCOIsIndirectRegister(registers, index)) {
    VideoPortWriteRegisterUlong(Dword(registers, kIndexRegister), 4 * index);
    return VideoPortReadRegisterUlong(Dword(registers, kDataRegister));
  }
  return VideoPortReadRegisterUlong(Dword(registers, index));
}

// The layer's register request: read the register, and with flag 0x2 clear the masked field, OR in the
// shifted value and answer the read-back register. The value is not masked: its bits beyond the mask are
// written too, so a request with mask 0 sets bits. Indices beyond the aperture are refused (0, nothing
// written).
ULONG ulGCOAccessRegister(PVOID state, ULONG flags, ULONG, GCO_REGISTER_FIELD* field) {
  if (!state || !field) return 0;
  PVOID registers = GcoRegisters(GxoStart(state));
  const bool write = (flags & GCO_ACCESS_WRITE) != 0;
  if (field->ulRegister >= GCO_REGISTER_COUNT || (write && field->ulReadBackRegister >= GCO_REGISTER_COUNT)) return 0;
  const ULONG old = ulGCOReadRegister(registers, field->ulRegister);
  if (!write) return old;
  const ULONG shifted = field->ulShift < 32 ? field->ulValue << field->ulShift : 0;
  vGCOWriteRegister(registers, field->ulRegister, (old & ~field->ulMask) | shifted);
  return ulGCOReadRegister(registers, field->ulReadBackRegister);
}
