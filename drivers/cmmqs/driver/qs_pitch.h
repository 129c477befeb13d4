// Pitch-offset words of the 2D engine and each head's default target.
#pragma once

#include "cmm_device.h"

// What the words are built from (the surface's fields).
struct QS_TARGET {
  ULONG ulChipAddress;
  ULONG ulPitch;  // bytes
  ULONG ulBitsPerPixel;
  ULONG ulTiling;  // tiling mode
  ULONG ulHeight;
};

ULONG QS_PitchOffsetFor(ULONG ulTiling, ULONG ulChipAddress, ULONG ulPitch);
ULONG QS_PitchOffset(const QS_TARGET* pTarget);
ULONG QS_PitchOffsetF50(const QS_TARGET* pTarget);
// The engine's datatype of a surface format code (every fill and clear uses it): 2 or 8 -> 2, 3, 4, 6 as
// they are, any other -> 0.
ULONG QS_TypeCode(ULONG ulType);
// Head 1 or 2: its default target and full scissor (other heads: nothing; no target: nothing). Family 50
// programs its target and size registers without waiting for the engine (the handles are not used).
void QS_SetDefaultTarget(QS_STATE* q, const CMM_HANDLES* pHandles, ULONG ulHead, const QS_TARGET* pTarget);
void QS_SetDefaultTargetF50(QS_STATE* q, const CMM_HANDLES* pHandles, ULONG ulHead, const QS_TARGET* pTarget);
