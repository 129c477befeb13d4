// Records of the palette and gamma-ramp requests to the miniport.
#pragma once

#include "tq_linkage.h"

#include "tq_pdev.h"

constexpr ULONG TQ_PALETTE_ENTRIES = 256;

static_assert(VIDEO_CLUT_ENTRIES == TQ_PALETTE_ENTRIES);
static_assert(MP_GAMMA_RAMP_ENTRIES == TQ_PALETTE_ENTRIES);

TQ_BEGIN_NAMES
// Whether a ramp is applied now: GSettingControl 0 only in tiled-display mode, 1 only outside it, others always.
BOOL bGammaRampApplies(ULONG ulGammaMode, FLONG flStatus);
BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors);
BOOL DrvIcmSetDeviceGammaRamp(DHPDEV dhpdev, ULONG iFormat, LPVOID lpRamp);
TQ_END_NAMES
