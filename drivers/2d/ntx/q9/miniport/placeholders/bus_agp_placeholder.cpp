// Placeholders for the AGP, bus-capability and aperture steps until they are built: no adapter owns
// the AGP services, so every AGP step keeps the adapter without AGP, no bus capability is negotiated,
// and no library range or on-chip GART table is set up. What these absent steps leave is reported as
// it is: a chip that reads an on-chip GART table runs without DMA, and the bus flag word follows from
// the status flags that no AGP step has set.
#include "mp_core.h"

extern "C" {

ULONG ulMPQueryAgpServices(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPSelectAgpRate(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPReserveAgpAperture(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPCheckAgpGartDetected(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPAdjustCapabilities(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPApplyBusCaps(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPReleaseUnusedAgp(PHW_DEVICE_EXTENSION) { return MP_OK; }
void vMPReleaseAgpAperture(PHW_DEVICE_EXTENSION) {}
ULONG ulMPEnableFastWrite(PHW_DEVICE_EXTENSION) { return MP_OK; }
ULONG ulMPEnableHostAgp(PHW_DEVICE_EXTENSION) { return MP_OK; }

// No range is reserved and no on-chip GART table is made: a chip that would read one (neither the
// table-less capability nor the pooled GART) runs without DMA, as after a failed table allocation.
ULONG ulMPSetupApertures(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->aulCaps[5] & MP_CAP5_NO_PCIGART_TABLE) && !(ext->aulCaps[2] & MP_CAP2_NO_PCIGART_RANGE))
    ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_DMA;
  return MP_OK;
}

// The bus flag word by its rules, from the status flags as the absent AGP steps leave them.
ULONG ulMPComputeBusFlags(PHW_DEVICE_EXTENSION ext) {
  const ULONG status = ext->ulStatusFlags;
  const ULONG* caps = ext->aulCaps;
  ULONG word = 0;
  const struct {
    ULONG status;
    ULONG bit;
  } inputs[] = {{MP_STATUS_AGP_IN_USE, 0x1}, {MP_STATUS_AGP_WRITE, 0x2}, {MP_STATUS_FAST_WRITE, 0x4},
                {MP_STATUS_BUS_CAPS_1, 0x8}, {MP_STATUS_BUS_CAPS_4, 0x10}};
  for (const auto& in : inputs)
    if (status & in.status) word |= in.bit;
  if (ext->ucAgpMajor == 3) word |= 0x20;
  if (caps[0] & MP_CAP0_NO_AGP) word = (word & ~0x18u) | 0x40;
  if (word & 0x8) word |= 0x200;
  if (word & 0x10) word |= 0x400;
  if (word & 0x1) word |= 0x80;
  if (word & 0x2) word |= 0x100;
  if ((status & MP_STATUS_POOLED_GART_BUS_FLAGS) && ext->pShared) {
    if (ext->pShared->Pools[0].ulSize) word |= 0x600;
    if (ext->pShared->Pools[1].ulSize) word |= 0x180;
  }
  if (caps[2] & 0x400) {
    word |= 0x800;
    if (caps[2] & 0x20000000) word |= 0x1000;
  } else if (caps[0] & MP_CAP0_NO_AGP) {
    word |= 0x40;
  }
  return word;
}

void vMPFreePciGartTable(PHW_DEVICE_EXTENSION) {}

}  // extern "C"
