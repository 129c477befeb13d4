// Gamma ramps and palette of a view.
#pragma once

#include "dal_private.h"

extern "C" {

constexpr ULONG DAL_GAMMA_KIND_NORMAL = 0;
constexpr ULONG DAL_GAMMA_KIND_GAME = 1;  // the full-screen 3D ramp
constexpr ULONG DAL_GAMMA_RAMP_BYTES = DAL_GAMMA_ENTRIES * 4 * sizeof(USHORT);  // 2,048: {r, g, b, x} u16
constexpr ULONG DAL_GAMMA_RAMP8_BYTES = DAL_GAMMA_ENTRIES * 4;                  // 1,024: {R, G, B, x} bytes
static_assert(DAL_GAMMA_RAMP_BYTES == 2048 && DAL_GAMMA_RAMP8_BYTES == 1024);
static_assert(sizeof(DAL_VIEW::ausGamma) == DAL_GAMMA_RAMP_BYTES && sizeof(DAL_VIEW::ausGamma3D) == DAL_GAMMA_RAMP_BYTES);

// The layer keeps its ramps in the controller's own layouts ({r, g, b, x} words, {R, G, B, x} bytes) and
// hands them to the controller's slots as those records.
static_assert(sizeof(GCO_GAMMA_RAMP16) == DAL_GAMMA_RAMP_BYTES && sizeof(GCO_GAMMA_RAMP) == DAL_GAMMA_RAMP8_BYTES);
inline const GCO_GAMMA_RAMP16* pDALControllerRamp16(const USHORT* Ramp) {
  return reinterpret_cast<const GCO_GAMMA_RAMP16*>(Ramp);
}
inline const GCO_GAMMA_RAMP* pDALControllerRamp8(const UCHAR* Ramp8) {
  return reinterpret_cast<const GCO_GAMMA_RAMP*>(Ramp8);
}

// Every channel i x 257 (the fourth word is left alone).
void vDALIdentityGammaRamp(USHORT* Ramp);
// The ramp the view shows now: the full-screen 3D one while view flag 0x20 is set, else the normal one.
USHORT* pDALCurrentGammaRamp(DAL_INSTANCE* inst, ULONG View);
void vDALLoadGammaRamp(DAL_INSTANCE* inst, ULONG View, ULONG Kind);
// The normal ramp, then the full-screen 3D ramp (view enabling).
void vDALLoadViewGammaRamps(DAL_INSTANCE* inst, ULONG View);
void vDALGamma8To16(const UCHAR* Source, USHORT* Destination);
void vDALGamma16To8(const USHORT* Source, UCHAR* Destination);
// Hands a 16-bit ramp to one controller in the form its object takes.
void vDALLoadControllerGamma(DAL_INSTANCE* inst, ULONG Controller, const USHORT* Ramp);
void vDALSetViewGammaRamp8(DAL_INSTANCE* inst, ULONG View, const UCHAR* Ramp8);
void vDALGetViewGammaRamp(DAL_INSTANCE* inst, ULONG View, USHORT* Ramp);
void vDALGetViewGammaRamp8(DAL_INSTANCE* inst, ULONG View, UCHAR* Ramp8);
// vDALSetViewGammaRamp, bDALIsGameGammaActive and vDALSetViewPalette are miniport entries (inc/dal.h).

}  // extern "C"
