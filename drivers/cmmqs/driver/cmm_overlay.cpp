// Overlay surfaces: the chip's one video overlay scans a head's overlay base out over the desktop, keyed by
// a colour. It is claimed from the miniport, programmed from the surface and the client's display
// rectangle straight through the register aperture, and given back with the base.
#include <algorithm>
#include <cstring>

#include "cmm_miniport.h"
#include "cmm_pools.h"
#include "cmm_surface.h"
#include "qs_pitch.h"
#include "qs_ring.h"
#include "win/mm.h"

namespace {

// Bits of a client's flOverlay: the registers that do not depend on the display rectangle are set
// up; the overlay is programmed; the show bit (0x40000000 of register 0x108) is set.
constexpr ULONG kInitialised = 1, kEnabled = 2, kShown = 4;

bool InFamilies(ULONG f, std::initializer_list<ULONG> l) { return std::find(l.begin(), l.end(), f) != l.end(); }

QS_STATE* QueueOf(const CMM_CLIENT* c) { return c && c->pDevice ? c->pDevice->pQueue : nullptr; }

// The index counts 32-bit registers, not bytes. Without a mapped register block writes are dropped
// and Read answers 0, so callers need no check of their own.
void Write(QS_STATE* q, ULONG i, ULONG v) {
  if (q && q->RegisterBlock) WRITE_REGISTER_ULONG(q->RegisterBlock + i, v);
}
ULONG Read(QS_STATE* q, ULONG i) { return q && q->RegisterBlock ? READ_REGISTER_ULONG(q->RegisterBlock + i) : 0; }

ULONG FrameBufferBase(const CMM_CLIENT* c) { return c->pDevice->pPools->aPools[CMM_POOL_FB].ulCardAddress; }

// The colour key words for the surface's format.
void ColourKey(ULONG ulFormat, ULONG k, ULONG* pulLow, ULONG* pulHigh) {
  // Each colour component goes to the top of its own 10-bit field (blue at bit 0, green at 10, red
  // at 20). Low leaves the spare bits below it 0 and high sets them, so the pair spans every
  // 10-bit value of that colour. Format 3 with key 0x7FFF gives 0x3E0F83E0 and 0x3FFFFFFF. Other
  // formats give 0 for both.
  ULONG low = 0, high = 0;
  if (ulFormat == 3) {
    low = ((((k & 0x7C00) << 5 | (k & 0x3E0)) << 5) | (k & 0x1F)) << 5;
    high = low | 0x1F07C1F;
  } else if (ulFormat == 4) {
    // Green has six bits here and so only four spare ones: key 0x07E0 gives low 0xFC000 and high
    // 0x1FFFC1F.
    low = ((((k & 0xF800) << 5 | (k & 0x7E0)) << 4) | (k & 0x1F)) << 5;
    high = low | 0x1F03C1F;
  } else if (ulFormat == 6) {
    low = ((((k & 0xFF0000) << 2 | (k & 0xFF00)) << 2) | (k & 0xFF)) << 2;
    high = low | 0x300C03;
  }
  *pulLow = low;
  *pulHigh = high;
}

// Needs pOverlay and ulOverlayKey set beforehand. It does nothing while kInitialised is set, so
// whoever needs the registers written again must clear that flag first.
void CMM_InitOverlayRegisters(CMM_CLIENT* c) {
  if (c->flOverlay & kInitialised) return;
  QS_STATE* q = QueueOf(c);
  const CMM_SURFACE* s = c->pOverlay;
  const ULONG base = FrameBufferBase(c);
  Write(q, 0x10F, base);
  // The register takes an offset from the base just written, in steps of 16 bytes.
  // CMM_ProgramOverlay later replaces it with the offset of the rectangle's corner.
  Write(q, 0x110, (CMM_SurfaceCardAddress(s) - base) & 0x7FFFFF0);
  Write(q, 0x118, s->ulPitch & 0xFFFF0);
  Write(q, 0x11C, (Read(q, 0x11C) & ~0x130u) | 0x200);
  Write(q, 0x128, 15);
  Write(q, 0x13D, 3);
  ULONG low = 0, high = 0;
  ColourKey(s->ulFormat, c->ulOverlayKey, &low, &high);
  Write(q, 0x139, low);
  Write(q, 0x13A, high);
  const ULONG a4 = Read(q, 0xA4);
  // With bits 25 and 26 of register 0xA4 both set, its low 12 bits are moved up by 8, so 0x6000800
  // gives 0x80000; otherwise a fixed value is used.
  Write(q, 0x109, (a4 & 0x6000000) == 0x6000000 ? (a4 & 0xFFF) << 8 : 0x100000);
  Write(q, 0x10A, 0x280002);
  Write(q, 0x10B, 0x280002);
  Write(q, 0x120, 0x10001000);
  const ULONG scale = (Read(q, 0xA3) & 0x6000000) == 0x6000000 ? 0x30000000 : 0x30080000;
  Write(q, 0x122, scale);
  Write(q, 0x123, scale);
  Write(q, 0x121, 0x101);
  c->flOverlay |= kInitialised;
}

}  // namespace

// Fills through a ring packet when the format has a type code and ring space can be had, else by
// the CPU. The ring path only queues the fill.
void CMM_FillSurface(CMM_SURFACE* s, ULONG ulValue) {
  QS_STATE* q = s->pDevice->pQueue;
  const ULONG dt = QS_TypeCode(s->ulFormat);
  if (dt && q) {
    PULONG p = nullptr;
    QS_ReserveRing(q, 6, &p);
    // A pointer still null means that no space was reserved, and the CPU path below takes over.
    if (p) {
      p[0] = 0xC0049A00;
      p[1] = 0x52F030D2 | dt << 8;
      p[2] = QS_PitchOffsetFor(s->ulTiling, CMM_SurfaceCardAddress(s), s->ulPitch);
      p[3] = ulValue;
      p[4] = 0;
      p[5] = s->ulWidth << 16 | (s->ulAlignedHeight & 0xFFFF);
      // Width goes in the upper half and height in the lower: 640 by 480 gives 0x028001E0. The
      // aligned height covers the padding lines too.
      p += 6;
      QS_CommitRing(q, &p);
      return;
    }
  }
  // The engine cannot fill this format: the CPU clears the surface through its kernel address.
  if (!s->pucKernel || s->pSegment->ulKind == CMM_POOL_INVISIBLE_FB) return;
  // Only these two depths take the fill value, from its low 2 or 4 bytes, across the full pitch.
  // Any other depth is cleared to zero whatever the value.
  if (s->ulBpp == 16 || s->ulBpp == 32) {
    for (ULONG y = 0; y < s->ulAlignedHeight; ++y) {
      PUCHAR line = s->pucKernel + ULONGLONG{y} * s->ulPitch;
      for (ULONG x = 0; x + s->ulBpp / 8 <= s->ulPitch; x += s->ulBpp / 8)
        std::memcpy(line + x, &ulValue, s->ulBpp / 8);
    }
  } else {
    std::memset(s->pucKernel, 0, s->ulSize);
  }
}

// Moves the overlay between off and shown, with flOverlay recording the state. Enabling again is
// how a new rectangle or head takes effect; disabling twice does nothing the second time.
void CMM_ProgramOverlay(CMM_CLIENT* c, BOOL bEnable) {
  const CMM_SURFACE* s = c ? c->pOverlay : nullptr;
  QS_STATE* q = QueueOf(c);
  if (!s || !q) return;
  if (!bEnable) {
    if (!(c->flOverlay & kEnabled)) return;
    // The show bit goes first, so the window is no longer shown when its size and offset are
    // zeroed below.
    if (c->flOverlay & kShown) {
      c->flOverlay &= ~kShown;
      Write(q, 0x108, Read(q, 0x108) & ~0x40000000u);
    }
    c->flOverlay &= ~kEnabled;
    Write(q, 0x100, 0);
    Write(q, 0x101, 0);
    Write(q, 0x108, Read(q, 0x108) | 0x80000000u);
    Write(q, 0x110, 0);
    return;
  }
  c->flOverlay |= kEnabled;
  const LONG left = c->alDisplayRect[0], top = c->alDisplayRect[1];
  const LONG right = c->alDisplayRect[2], bottom = c->alDisplayRect[3];
  const ULONG bytes = s->ulBpp / 8;
  // Byte offset of the rectangle's corner from the frame-buffer base, with negative edges taken as
  // 0. For left 100, top 50, 32 bits per pixel and pitch 4096 the surface's own offset grows by
  // 400 + 204800 = 0x32190. The mask below rounds down to 16 bytes, which is four such pixels.
  const ULONGLONG first = ULONGLONG{bytes} * static_cast<ULONG>(std::max<LONG>(left, 0)) +
                          ULONGLONG{s->ulPitch} * static_cast<ULONG>(std::max<LONG>(top, 0)) + CMM_SurfaceCardAddress(s) -
                          FrameBufferBase(c);
  Write(q, 0x110, static_cast<ULONG>(first) & 0x7FFFFF0);
  Write(q, 0x100, 0);
  const ULONG f = q->ulChipFamily;
  const ULONG limit = InFamilies(f, {5, 6, 7, 22, 23, 24, 25, 42, 43, 47, 48, 49, 51}) ? 96 : 120;
  // An empty or inverted rectangle programs one pixel and one line.
  ULONG width = right > left ? static_cast<ULONG>(right - left) : 1;
  const ULONG height = bottom > top ? static_cast<ULONG>(bottom - top) : 1;
  // The limit counts units of 32 bytes per line. At 4 bytes per pixel a width of 1920 needs 240
  // units, so a limit of 120 cuts it to 960 pixels and one of 96 to 768. A depth below 8 bits
  // gives 0 bytes and must skip the division.
  if (bytes && ULONGLONG{bytes} * width / 32 > limit) width = limit * 32 / bytes;
  // Sizes are written less one, which is why an empty rectangle counts as 1: 960 by 540 gives
  // 0x021B03BF.
  Write(q, 0x101, (height - 1) << 16 | ((width - 1) & 0xFFFF));
  Write(q, 0x10C, (height - 1) << 16 | 0xFFF);
  Write(q, 0x10D, (height - 1) << 16 | 0x7FF);
  for (ULONG i = 0x125; i <= 0x127; ++i) Write(q, i, width - 1);
  // Clears bit 31, which disabling sets; bit 24 is set again on the next line.
  ULONG control = Read(q, 0x108) & ~0x81000000u;
  control = (control & ~0xF00u) | (c->aulOverlayDatatype[0] & 0xF) << 8 | 0x1000000;
  if (InFamilies(f, {5, 6, 7, 22, 23, 24, 42, 43})) control &= ~0xE0u;
  // A zero selector leaves the choice to the client's own head; otherwise bit 0 of the selector
  // decides, so 3 counts as head 1 and 2 does not.
  const bool head1 = (c->ulHeadSelector == 0 && c->ulHead == 1) || (c->ulHeadSelector & 1);
  control = head1 ? control & ~0x4000u : control | 0x4000u;
  control |= 0xC;
  if (!(c->flOverlay & kShown)) {
    c->flOverlay |= kShown;
    control |= 0x40000000;
  }
  // Written last, so the overlay is first shown with its offset and size already in place.
  Write(q, 0x108, control);
}

extern "C" void CMM_RestoreOverlays(CMM_DEVICE* d) {
  if (!d || !d->pClients) return;
  // The chip lost its registers: an enabled overlay is set up and shown again from its client's state,
  // as its claim made it (the miniport still counts it as granted).
  for (CMM_CLIENT* c = d->pClients->pFirst; c; c = c->pNext) {
    if (!c->pOverlay || !(c->flOverlay & kEnabled)) continue;
    // Both flags describe registers that no longer hold their values. Left set, kInitialised would
    // skip the set-up and kShown would keep the show bit from being written.
    c->flOverlay &= ~(kInitialised | kShown);
    CMM_InitOverlayRegisters(c);
    CMM_ProgramOverlay(c, TRUE);
  }
}

// An overlay that is not shown is left alone, because programming it would show it.
extern "C" void CMM_ReprogramOverlay(CMM_CLIENT* c) {
  if (c && c->pOverlay && (c->flOverlay & kShown)) CMM_ProgramOverlay(c, TRUE);
}

// The miniport's grant of the overlay for the surface (family 50 has none).
BOOL CMM_AllocOverlay(CMM_SURFACE* s, CMM_CLIENT* c) {
  if (!c->pDevice->pQueue || c->pDevice->pQueue->ulChipFamily == 50) return FALSE;
  const ULONG format = s->ulFormat == 3   ? MP_OVERLAY_FORMAT_1_5_5_5
                       : s->ulFormat == 4 ? MP_OVERLAY_FORMAT_5_6_5
                       : s->ulFormat == 6 ? MP_OVERLAY_FORMAT_8_8_8_8
                                          : MP_OVERLAY_FORMAT_VIDEO;
  MP_OVERLAY_REQUEST r{.ulPitch = s->ulPitch, .ulHeight = s->ulAlignedHeight, .ulFormat = format};
  const CMM_HANDLES* h = &c->pDevice->Handles;
  DWORD cj = 0;
  return c->pDevice->bHandles &&
         EngDeviceIoControl(h->hMiniport, IOCTL_MP_ALLOC_OVERLAY, &r, sizeof r, nullptr, 0, &cj) == NO_ERROR;
}

// Nothing of the client changes unless the grant succeeds. The surface, key and cleared flags must
// be stored before the two register calls, which read them; the rectangle is taken as the client
// already holds it.
BOOL CMM_SetUpOverlay(CMM_CLIENT* c, CMM_SURFACE* s, ULONG ulKey) {
  if (!s || !c || !CMM_AllocOverlay(s, c)) return FALSE;
  CMM_FillSurface(s, ulKey);
  c->pOverlay = s;
  c->flOverlay = 0;
  c->ulOverlayKey = ulKey;
  c->aulOverlayDatatype[0] = c->aulOverlayDatatype[1] = QS_TypeCode(s->ulFormat);
  CMM_InitOverlayRegisters(c);
  CMM_ProgramOverlay(c, TRUE);
  return TRUE;
}

// Answers whether a claim would succeed by making one for the surface shown on the client's head
// and giving it back at once. A client whose overlay surface is not released gets TRUE without
// asking.
BOOL CMM_ProbeOverlay(CMM_CLIENT* c) {
  CMM_DEVICE* d = c ? c->pDevice : nullptr;
  if (!d || !d->pClients || !d->pSurfaces) return FALSE;
  if (c->pOverlay && !(c->pOverlay->flFlags & CMM_SURF_RELEASED)) return TRUE;
  const CMM_CLIENT* current = d->pClients->apCurrent[c->ulHead == 2 ? 1 : 0];
  const CMM_SURFACE* shown = current && current->hShown ? CMM_LookupSurface(d->pSurfaces, current->hShown) : nullptr;
  if (!shown || (shown->flState & CMM_SS_RETAINED)) return FALSE;
  ULONG overlays = 0;
  // The count takes in the caller's own overlay if its surface is released; a single overlay does
  // not refuse here and is left to the miniport.
  for (const CMM_CLIENT* o = d->pClients->pFirst; o; o = o->pNext) overlays += o->pOverlay ? 1 : 0;
  // A view over both heads cannot show one overlay on each.
  if (overlays > 1 || (c->ulHeadSelector & (c->ulHeadSelector - 1))) return FALSE;
  if (!d->bHandles) return FALSE;
  MP_OVERLAY_REQUEST r{
      .ulPitch = shown->ulPitch, .ulHeight = shown->ulAlignedHeight, .ulFormat = MP_OVERLAY_FORMAT_5_6_5};
  DWORD cj = 0;
  if (EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_ALLOC_OVERLAY, &r, sizeof r, nullptr, 0, &cj) != NO_ERROR)
    return FALSE;
  EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_FREE_OVERLAY, nullptr, 0, nullptr, 0, &cj);
  return TRUE;
}

// The registers are turned off while pOverlay is still set, since CMM_ProgramOverlay returns at
// once without it, and before the miniport gets the overlay back. The client's state is cleared
// whatever the miniport answers.
extern "C" void CMM_ReleaseClientOverlay(CMM_CLIENT* c) {
  if (!c || !c->pOverlay) return;
  CMM_DEVICE* d = c->pDevice;
  CMM_ProgramOverlay(c, FALSE);
  DWORD cj = 0;
  if (d->bHandles) EngDeviceIoControl(d->Handles.hMiniport, IOCTL_MP_FREE_OVERLAY, nullptr, 0, nullptr, 0, &cj);
  c->pOverlay = nullptr;
  c->flOverlay = 0;
  c->ulOverlayKey = 0;
  c->aulOverlayDatatype[0] = c->aulOverlayDatatype[1] = 0;
}

// Looks through all clients, not just the caller, so that none keeps a pointer to the surface.
void CMM_ReleaseOverlay(CMM_SURFACE* s, CMM_CLIENT*) {
  CMM_DEVICE* d = s->pDevice;
  if (!d->pClients) return;
  for (CMM_CLIENT* c = d->pClients->pFirst; c; c = c->pNext)
    if (c->pOverlay == s) CMM_ReleaseClientOverlay(c);
}
