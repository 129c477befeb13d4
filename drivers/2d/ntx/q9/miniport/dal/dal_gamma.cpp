// Gamma ramps and palette of a view: the normal and full-screen 3D ramps read from the registry, the
// 16-bit form the layer keeps and the 8-bit form of older callers and controllers, and the hand-over of
// the current ramp to the view's controllers.
#include <cstring>

#include "dal_gamma.h"
#include "dal_private.h"

namespace {

// Moves colour ramps between the registry, the view records and the controllers. A view holds two
// 16-bit ramps, normal and full-screen 3D, and the flag DAL_VIEW_GAMMA_3D_CURRENT decides which of
// them the setters and getters work on. Loading from the registry fills the view's storage only;
// programming a controller is a separate step. A setter stores the ramp first and then walks the
// view's controllers, using bytes where a controller has no 16-bit slot. Palettes are not stored
// here but passed straight on.
constexpr ULONG kChannelBytes = DAL_GAMMA_ENTRIES * sizeof(USHORT);  // 512
constexpr const char* kNormal[3] = {"Red", "Green", "Blue"};
constexpr const char* kGame[3] = {"FS3DRed", "FS3DGreen", "FS3DBlue"};

// Null stands for both a missing instance and a view out of range, so callers need a single test.
DAL_VIEW* View(DAL_INSTANCE* inst, ULONG view) {
  return inst && view < DAL_MAX_VIEWS ? &inst->aViews[view] : nullptr;
}

// The capability bit alone is not enough, the slot must be filled too. The caller makes sure gco
// is not null.
bool Gamma16(const GCO_INTERFACE* gco) { return (gco->ulCapsS & GCO_S_GAMMA16) && gco->SetGamma16; }

}  // namespace

extern "C" {

void vDALIdentityGammaRamp(USHORT* ramp) {
  if (!ramp) return;
  // The factor 257 spreads a byte over the whole word: 0 stays 0, 128 becomes 0x8080 and 255
  // becomes 65,535.
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) ramp[4 * i + ch] = static_cast<USHORT>(i * 257);
}

USHORT* pDALCurrentGammaRamp(DAL_INSTANCE* inst, ULONG view) {
  DAL_VIEW* v = View(inst, view);
  if (!v) return nullptr;
  return (v->ulFlags & DAL_VIEW_GAMMA_3D_CURRENT) ? v->ausGamma3D : v->ausGamma;
}

void vDALLoadGammaRamp(DAL_INSTANCE* inst, ULONG view, ULONG kind) {
  DAL_VIEW* v = View(inst, view);
  if (!v || kind > DAL_GAMMA_KIND_GAME) return;
  const char* const* names = kind == DAL_GAMMA_KIND_GAME ? kGame : kNormal;
  // The channels are gathered here first and interleaved only once all three are in, so a failed
  // read never leaves a ramp with mixed old and new channels.
  USHORT channels[3][DAL_GAMMA_ENTRIES] = {};
  bool whole = true;  // the first channel that cannot be read decides; the rest are not read
  for (ULONG ch = 0; ch < 3 && whole; ++ch) {
    char name[DAL_VALUE_NAME_CHARS];
    whole = bDALBuildGammaValueName(view, names[ch], name, sizeof name) &&
            bDALReadExact(inst, name, channels[ch], kChannelBytes);
  }
  USHORT* ramp = kind == DAL_GAMMA_KIND_GAME ? v->ausGamma3D : v->ausGamma;
  if (!whole) {
    // A missing channel of the normal ramp gives the identity; the 3D ramp keeps what it had.
    if (kind == DAL_GAMMA_KIND_NORMAL) vDALIdentityGammaRamp(ramp);
    return;
  }
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) ramp[4 * i + ch] = channels[ch][i];
  // Set only after a complete read; a failed one returns earlier and leaves the flag as it was.
  if (kind == DAL_GAMMA_KIND_GAME) v->ulFlags |= DAL_VIEW_GAMMA_3D_READ;
}

void vDALLoadViewGammaRamps(DAL_INSTANCE* inst, ULONG view) {
  vDALLoadGammaRamp(inst, view, DAL_GAMMA_KIND_NORMAL);
  vDALLoadGammaRamp(inst, view, DAL_GAMMA_KIND_GAME);
}

void vDALGamma8To16(const UCHAR* source, USHORT* destination) {
  if (!source || !destination) return;
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) destination[4 * i + ch] = static_cast<USHORT>(source[4 * i + ch] * 257u);
}

// Keeps the high byte of each word. This exactly undoes vDALGamma8To16 (0x80 to 0x8080 to 0x80),
// but other words lose their low byte: 0x12FF becomes 0x12.
void vDALGamma16To8(const USHORT* source, UCHAR* destination) {
  if (!source || !destination) return;
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) destination[4 * i + ch] = static_cast<UCHAR>(source[4 * i + ch] >> 8);
}

void vDALLoadControllerGamma(DAL_INSTANCE* inst, ULONG controller, const USHORT* ramp) {
  if (!inst || !ramp || controller >= inst->ulControllerCount || controller >= DAL_MAX_CONTROLLERS) return;
  DAL_CONTROLLER& c = inst->aControllers[controller];
  GCO_INTERFACE* gco = c.pInterface;
  if (!gco) return;
  if (Gamma16(gco)) {
    gco->SetGamma16(c.pvPrivate, controller, pDALControllerRamp16(ramp));
  } else if (gco->SetGamma) {
    UCHAR ramp8[DAL_GAMMA_RAMP8_BYTES];
    // The conversion skips each fourth byte, so without this the controller would be handed
    // uninitialised stack bytes there.
    std::memset(ramp8, 0, sizeof ramp8);
    vDALGamma16To8(ramp, ramp8);
    gco->SetGamma(c.pvPrivate, controller, pDALControllerRamp8(ramp8));
  }
}

void vDALSetViewGammaRamp(PVOID instance, ULONG view, const USHORT* ramp) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  USHORT* current = pDALCurrentGammaRamp(inst, view);
  if (!current || !ramp) return;
  std::memcpy(current, ramp, DAL_GAMMA_RAMP_BYTES);
  // Every controller of the view is programmed, active or not.
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) vDALLoadControllerGamma(inst, c, ramp);
}

// Programs active controllers only, unlike vDALSetViewGammaRamp. A 16-bit controller gets the
// widened copy just stored in the view, an 8-bit one the caller's own bytes without a second
// conversion.
void vDALSetViewGammaRamp8(DAL_INSTANCE* inst, ULONG view, const UCHAR* ramp8) {
  USHORT* current = pDALCurrentGammaRamp(inst, view);
  if (!current || !ramp8) return;
  vDALGamma8To16(ramp8, current);
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!(inst->aulViewControllers[view] & (1u << c)) || !(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    GCO_INTERFACE* gco = ctl.pInterface;
    if (Gamma16(gco))
      gco->SetGamma16(ctl.pvPrivate, c, pDALControllerRamp16(current));
    else if (gco->SetGamma)
      gco->SetGamma(ctl.pvPrivate, c, pDALControllerRamp8(ramp8));
  }
}

void vDALGetViewGammaRamp(DAL_INSTANCE* inst, ULONG view, USHORT* ramp) {
  const USHORT* current = pDALCurrentGammaRamp(inst, view);
  if (current && ramp) std::memcpy(ramp, current, DAL_GAMMA_RAMP_BYTES);
}

// The fourth byte of each entry in the caller's buffer is not written.
void vDALGetViewGammaRamp8(DAL_INSTANCE* inst, ULONG view, UCHAR* ramp8) {
  const USHORT* current = pDALCurrentGammaRamp(inst, view);
  if (current && ramp8) vDALGamma16To8(current, ramp8);
}

BOOL bDALIsGameGammaActive(PVOID instance, ULONG view) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  const DAL_VIEW* v = View(inst, view);
  return v && (v->ulFlags & DAL_VIEW_GAMMA_3D_CURRENT) ? TRUE : FALSE;
}

// The range test subtracts instead of adding, so a huge count cannot wrap past it: with first 250,
// a count of 6 is accepted and 7 is refused.
void vDALSetViewPalette(PVOID instance, ULONG view, const GCO_COLOUR_ENTRY* colours, ULONG first, ULONG count) {
  auto* inst = static_cast<DAL_INSTANCE*>(instance);
  if (!View(inst, view) || !colours) return;
  // A palette has 256 entries: a range beyond it is refused whole.
  if (first >= DAL_GAMMA_ENTRIES || count > DAL_GAMMA_ENTRIES - first) return;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    if (!(inst->aulViewControllers[view] & (1u << c)) || !(ctl.ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    // Only at 8 bits per pixel are pixels indices into a palette, so controllers in other modes
    // are passed over.
    if (ctl.CurrentMode.ulBitsPerPixel != 8 || !ctl.pInterface->SetPaletteEntries) continue;
    ctl.pInterface->SetPaletteEntries(ctl.pvPrivate, c, colours, first, count);
  }
}

}  // extern "C"
