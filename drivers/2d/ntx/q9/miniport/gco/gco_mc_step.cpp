// The memory-controller step of the ROM's indexed lists: entry {id, keep mask, value} written to the
// memory controller's indirect register `id`, keeping the masked bits of its old value.
#include "gco/gco.h"
#include "gco/gco_mode.h"

void vGCORunRomMemoryControllerStep(PVOID state, ULONG id, ULONG keep, ULONG value) {
  GCO_STATE* s = static_cast<GCO_STATE*>(state);
  if (!s) return;
  // An id beyond the family's index field would land on another register: the entry is skipped.
  const ULONG mask = ulGCOMcIndexMask(s);
  if (!mask || id > mask) return;
  vGCOWriteMcRegister(s, id, value, keep);
}
