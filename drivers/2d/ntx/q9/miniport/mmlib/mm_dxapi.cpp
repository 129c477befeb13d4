// The DirectDraw kernel interface of the library: vertical-sync callbacks for the display and the video
// port, field skips, flips of the video-port and overlay surfaces, polarity and autoflip position. Every
// routine gets the miniport's device extension and finds the library context through it.
#include <cstring>
#include <iterator>

#include "inc/mm_interfaces.h"
#include "inc/mm_service_table.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/dxapi.h"

namespace mmlib {

namespace {

// Marks an index that does not apply; the autoflip queries leave their output field untouched for
// it.
constexpr ULONG kNone = 0xFFFFFFFF;
constexpr ULONG kMaxSkips = 40;
// A source's position in this list is its slot in dx.handles.
constexpr ULONG kDxSources[MM_DX_SOURCES] = {0x1, 0x8, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000};
// The sources to switch off once the client no longer wants the video port's interrupt. The
// display's 0x1 is left out because it is selected on its own.
constexpr ULONG kVideoPortSources[] = {0x1000, 0x2000, 0x100, 0x200, 0x400, 0x800};
// Registers (dword indexes).
constexpr ULONG kRegCaptureControl = 598, kRegFieldStatus = 604;
constexpr ULONG kOverlayRegisters[] = {272, 273, 274, 275};
constexpr ULONG kVideoRegisters[] = {584, 586, 585, 587};
constexpr ULONG kVbiRegisters[] = {591, 592};
// Window flags.
constexpr ULONG kWinAutoflip = 0x10, kWinSoftwareFlip = 0x1000, kWinVideoByPolarity = 0x200000,
                kWinVbiByPolarity = 0x400000;

MM_CONTEXT* ContextOf(PVOID extension) {
  return static_cast<MM_CONTEXT*>(pMPGetMmObject(static_cast<HW_DEVICE_EXTENSION*>(extension)));
}

// Turns a source bit into its slot. A source outside the list gives MM_DX_SOURCES, which is no
// slot, so EnableSource and DisableSource must be called with listed sources.
ULONG SlotOf(ULONG source) {
  for (ULONG i = 0; i < MM_DX_SOURCES; ++i)
    if (kDxSources[i] == source) return i;
  return MM_DX_SOURCES;
}

void FieldRoutine(PVOID context, MM_CALLBACK_RECORD* record);

// Enabling registers an internal client once; a source the hardware lacks or a refused registration
// leaves it off without error.
void EnableSource(MM_CONTEXT* mm, ULONG source) {
  ULONG& handle = mm->lib.dx.handles[SlotOf(source)];
  // A nonzero handle means the source is already registered, which makes repeated enabling
  // harmless.
  if (handle) return;
  MM_INTERRUPT_SLOT_REQUEST q{};
  q.request = MMSLOT_QUERY_GROUP0;
  // The query answers with a mask of sources in sourceId; a source missing from it is not
  // registered.
  if (ulMMSlotControl(mm, &q) != 0 || !(q.sourceId & source)) return;
  MM_INTERRUPT_SLOT_REQUEST r{};
  r.request = MMINT_REGISTER;
  r.sourceId = source;
  r.kind = MMINT_KIND_INTERRUPT;
  r.callback = FieldRoutine;
  r.context = mm;
  // The call and the request's own result must both succeed. Otherwise the handle stays 0 and a
  // later enable tries again.
  if (ulMMSlotControl(mm, &r) == 0 && r.result == MMINT_RESULT_DONE) handle = r.handle;
}

void DisableSource(MM_CONTEXT* mm, ULONG source) {
  ULONG& handle = mm->lib.dx.handles[SlotOf(source)];
  if (!handle) return;
  MM_INTERRUPT_SLOT_REQUEST r{};
  r.request = MMINT_UNREGISTER;
  r.sourceId = source;
  r.handle = handle;
  ulMMSlotControl(mm, &r);
  // Cleared whatever the call returned, so the next enable registers anew.
  handle = 0;
}

void Select(MM_CONTEXT* mm, ULONG source, bool on) {
  if (on)
    EnableSource(mm, source);
  else
    DisableSource(mm, source);
}

// What a field interrupt of each source means for the autoflip position: video index a, VBI index c.
void AutoflipOf(ULONG source, ULONG windowFlags, ULONG* a, ULONG* c) {
  // Without software flip the four sources 0x100 to 0x800 stand for video surfaces 0 to 3. With it
  // two fields share a surface, giving 0, 0, 1, 1. The window flags 0x6000 change source 0x400
  // alone, from 2 to 1. Sources 0x1000 and 0x2000 carry a VBI index and no video index.
  switch (source) {
    case 0x100: *a = 0, *c = 0; return;
    case 0x1000: *a = kNone, *c = 0; return;
    case 0x200: *a = (windowFlags & kWinSoftwareFlip) ? 0 : 1, *c = 1; return;
    case 0x400: *a = (windowFlags & 0x6000) || (windowFlags & kWinSoftwareFlip) ? 1 : 2, *c = 0; return;
    case 0x800: *a = (windowFlags & kWinSoftwareFlip) ? 1 : 3, *c = 1; return;
    case 0x2000: *a = kNone, *c = 1; return;
    default: *a = kNone, *c = 255; return;
  }
}

void Deliver(MM_CONTEXT* mm, ULONG event) {
  MM_DX_STATE& dx = mm->lib.dx;
  // At most two events in a row are swallowed. With three skips waiting, two events are dropped,
  // the third is delivered, the fourth is dropped and the fifth is delivered. Display and
  // video-port events draw on the same count.
  if (dx.consecutiveSkips < 2 && dx.skipCount > 0) {
    dx.skipCount--;
    dx.consecutiveSkips++;
    return;
  }
  dx.consecutiveSkips = 0;
  if (!dx.callback) return;
  // The event bit is added to the first dword of the client's data and older bits are kept;
  // nothing here clears them. The copy through a local avoids relying on the pointer's alignment.
  if (dx.callbackData) {
    ULONG first;
    std::memcpy(&first, dx.callbackData, 4);
    first |= event;
    std::memcpy(dx.callbackData, &first, 4);
  }
  reinterpret_cast<PDX_IRQ_CALLBACK>(dx.callback)(dx.callbackData);
}

// The display's and the video port's field interrupts (run from the DPC of their register group).
void FieldRoutine(PVOID context, MM_CALLBACK_RECORD* record) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !record) return;
  const ULONG source = record->ulSourceId;
  // The display's interrupt says nothing about fields, so it leaves the window state and autoflip
  // indexes alone.
  if (source == 0x1) {
    Deliver(mm, DDIRQ_DISPLAY_VSYNC);
    return;
  }
  MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  ULONG a, c;
  AutoflipOf(source, w.flags, &a, &c);
  // The polarity follows the interrupt source if the window has surfaces and the capture control
  // bits 0x180 are not 0x100; otherwise it is read from the field status register. DxFlipVideoPort
  // picks its register by this state.
  if (w.surfaceCount && (Reg(mm, kRegCaptureControl) & 0x180) != 0x100)
    w.state = (source == 0x100 || source == 0x400 || source == 0x1000) ? 0 : 1;
  else
    w.state = (Reg(mm, kRegFieldStatus) & 0x10) ? 1 : 0;
  // Without autoflip there is no video index, and the VBI index takes over the video position a,
  // which can run from 0 to 3 instead of 0 to 1. DxGetCurrentAutoflip allows for that with its
  // limit of 4.
  w.lastSurface = (w.flags & kWinAutoflip) ? a : kNone;
  w.lastVbiSurface = (w.flags & kWinAutoflip) ? c : a;
  // Done before the capture check, so waiting field transfers move on whoever owns the field.
  bMMMoveNextFieldTransfers(mm);
  // While the library runs the capture itself the field is its own.
  if (bMMCaptureStreamRunning(mm)) {
    vMMCaptureStreamField(mm, source, a, c);
    return;
  }
  Deliver(mm, DDIRQ_VPORT0_VSYNC);
}

bool ValidPort(const DX_VIDEOPORT_DATA* vp) { return vp && vp->portId == 0; }

// The register of a list that holds a surface: as a flip wrote it (card address) or as an offset.
const ULONG* Holding(MM_CONTEXT* mm, const ULONG* begin, const ULONG* end, ULONG offset) {
  // The first register that matches in either form wins, and null means that none holds the
  // surface. With a base of 0xE0000000, offset 0x1000 matches both 0xE0001000 and 0x1000.
  for (const ULONG* r = begin; r != end; ++r) {
    const ULONG value = Reg(mm, *r);
    if (value == offset + mm->cardFrameBufferBase || value == offset) return r;
  }
  return nullptr;
}

ULONG DxGetIrqInfo(PVOID ext, PVOID, PVOID out) {
  if (!ContextOf(ext) || !out) return DXERR_GENERIC;
  static_cast<DX_IRQ_INFO*>(out)->flags = DX_IRQ_MANAGED;
  return DX_OK;
}

ULONG DxEnableIrq(PVOID ext, PVOID in, PVOID) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* info = static_cast<DDENABLEIRQINFO*>(in);
  if (!mm || !info) return DXERR_GENERIC;
  vMMSelectDxInterrupts(mm, info->sources, reinterpret_cast<PVOID>(info->callback), info->callbackData);
  return DX_OK;
}

ULONG DxSkipNextField(PVOID ext, PVOID in, PVOID) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* skip = static_cast<DX_SKIP_FIELD*>(in);
  if (!mm || !skip) return DXERR_GENERIC;
  // Requests beyond 40 waiting skips, or with other flags, are dropped but still answered with
  // DX_OK. Deliver uses the count up.
  if (skip->skipFlags == 1 && mm->lib.dx.skipCount < kMaxSkips) mm->lib.dx.skipCount++;
  return DX_OK;
}

// Changes nothing; the answer only tells whether the library has a context.
ULONG DxBobNextField(PVOID ext, PVOID, PVOID) { return ContextOf(ext) ? DX_OK : DXERR_GENERIC; }

ULONG DxSetState(PVOID ext, PVOID in, PVOID out) {
  auto* state = static_cast<DX_SET_STATE_IN*>(in);
  if (!ContextOf(ext) || !state || !state->surface || !out) return DXERR_GENERIC;
  const ULONG flags = state->surface->overlayFlags;
  // Surfaces without overlay flag 0x200000 are refused; for the rest 0x100000 decides whether
  // autoflip is done in software.
  if (!(flags & 0x200000)) return DXERR_GENERIC;
  static_cast<DX_SET_STATE_OUT*>(out)->softwareAutoflip = (flags & 0x100000) ? 1 : 0;
  return DX_OK;
}

ULONG DxLock(PVOID ext, PVOID in, PVOID out) {
  auto* lock = static_cast<DX_LOCK_IN*>(in);
  if (!ContextOf(ext) || !lock || !lock->surface || !out) return DXERR_GENERIC;
  static_cast<DX_LOCK_OUT*>(out)->surfacePointer = lock->surface->lockPointer;
  return DX_OK;
}

ULONG DxFlipOverlay(PVOID ext, PVOID in, PVOID) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* flip = static_cast<DX_FLIP_OVERLAY*>(in);
  if (!mm || !flip || !flip->current || !flip->target || !HasRegisters(mm)) return DXERR_GENERIC;
  // These cases report success without touching a register.
  if ((flip->target->overlayFlags & 0x6) || IsFamily50(mm)) return DX_OK;
  // The register showing the current surface gets the target. Offsets are compared and written as
  // they are, without the frame buffer base that the video port's flips add. If no register
  // matches, nothing changes.
  for (ULONG reg : kOverlayRegisters)
    if (Reg(mm, reg) == flip->current->overlayOffset) {
      SetReg(mm, reg, flip->target->overlayOffset);
      break;
    }
  return DX_OK;
}

ULONG DxFlipVideoPort(PVOID ext, PVOID in, PVOID) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* flip = static_cast<DX_FLIP_VIDEOPORT*>(in);
  if (!mm || !flip || !ValidPort(flip->videoPort) || !flip->current || !flip->target || !HasRegisters(mm))
    return DXERR_GENERIC;
  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  // Surfaces are compared and written from the port's origin, so both offsets need the same shift.
  const ULONG cur = flip->current->surfaceOffset + flip->videoPort->originOffset;
  const ULONG tgt = flip->target->surfaceOffset + flip->videoPort->originOffset;
  const bool video = flip->flags & DX_FLIP_VIDEO, vbi = flip->flags & DX_FLIP_VBI;
  const ULONG* reg = nullptr;
  static constexpr ULONG kPolarityVideo[] = {584, 586}, kPolarityVbi[] = {591, 592};
  // Video wins if both flags are set. By polarity, a nonzero state picks the first register of the
  // pair and 0 the second; otherwise the register that now holds the current surface is looked up.
  if (video)
    reg = (w.flags & kWinVideoByPolarity) ? &kPolarityVideo[w.state ? 0 : 1]
                                          : Holding(mm, std::begin(kVideoRegisters), std::end(kVideoRegisters), cur);
  else if (vbi)
    reg = (w.flags & kWinVbiByPolarity) ? &kPolarityVbi[w.state ? 0 : 1]
                                        : Holding(mm, std::begin(kVbiRegisters), std::end(kVbiRegisters), cur);

  if (!mm->lib.options.disableSwFlipFix && (w.flags & kWinSoftwareFlip)) {
    const ULONGLONG cardCur = ullMMCardAddress(mm, cur), cardTgt = ullMMCardAddress(mm, tgt);
    // An address of 0 counts as a failure, and it is found before any register has been written.
    if (!cardCur || !cardTgt) return DXERR_GENERIC;
    const ULONG card = static_cast<ULONG>(cardCur);
    if (video && (w.flags & kWinVideoByPolarity)) {
      // Register 586 must be written first, because the distance between the two fields is taken
      // from the old value of 584. With 584 at 0x1000, 586 at 0x1800 and card 0x5000, they become
      // 0x5800 in 586 and 0x5000 in 584.
      SetReg(mm, 586, card + (Reg(mm, 586) - Reg(mm, 584)));
      SetReg(mm, 584, card);
      return DX_OK;
    }
    if (vbi && (w.flags & kWinVbiByPolarity)) {
      // The two VBI fields lie one after the other, each in half of the surface. A height of 24
      // leaves 12 lines, so a vbiHeight of 12 fits and 13 is refused.
      const ULONG half = flip->current->height / 2;
      if (half < flip->videoPort->vbiHeight) return DXERR_GENERIC;
      SetReg(mm, 591, card);
      SetReg(mm, 592, card + half * static_cast<ULONG>(flip->current->pitch));
      return DX_OK;
    }
  }
  // Also reached by software-flip windows that do not go by polarity. If no register held the
  // current surface, the flip is dropped and still reported as done.
  if (reg) SetReg(mm, *reg, tgt + mm->cardFrameBufferBase);
  return DX_OK;
}

ULONG DxGetPolarity(PVOID ext, PVOID in, PVOID out) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* port = static_cast<DX_VIDEOPORT_IN*>(in);
  if (!mm || !port || !ValidPort(port->videoPort) || !out || !HasRegisters(mm)) return DXERR_GENERIC;
  // The answer is inverted: a set bit 0x20 gives polarity 0. FieldRoutine uses the neighbouring
  // bit 0x10 for its state.
  static_cast<DX_POLARITY_OUT*>(out)->polarity = (Reg(mm, kRegFieldStatus) & 0x20) ? 0 : 1;
  return DX_OK;
}

ULONG DxGetCurrentAutoflip(PVOID ext, PVOID in, PVOID out) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* port = static_cast<DX_VIDEOPORT_IN*>(in);
  if (!mm || !port || !ValidPort(port->videoPort) || !out) return DXERR_GENERIC;
  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  auto* o = static_cast<DX_AUTOFLIP_OUT*>(out);
  const ULONG b = w.lastSurface, c = w.lastVbiSurface;
  // The surface now being filled is the one after the last finished, wrapping at the end: with 4
  // surfaces, last 3 gives 0 and last 1 gives 2.
  if (b != kNone) o->surfaceIndex = (w.surfaceCount <= 4 && w.surfaceCount == b + 1) ? 0 : b + 1;
  if (c != kNone) {
    // With no video index the VBI index runs through up to four positions, otherwise through two,
    // so the wrap is limited to match what FieldRoutine stored.
    const ULONG most = b == kNone ? 4 : 2;
    o->vbiSurfaceIndex = (w.vbiSurfaceCount == c + 1 && w.vbiSurfaceCount <= most) ? 0 : c + 1;
  }
  return DX_OK;
}

ULONG DxGetPreviousAutoflip(PVOID ext, PVOID in, PVOID out) {
  MM_CONTEXT* mm = ContextOf(ext);
  auto* port = static_cast<DX_VIDEOPORT_IN*>(in);
  if (!mm || !port || !ValidPort(port->videoPort) || !out) return DXERR_GENERIC;
  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  auto* o = static_cast<DX_AUTOFLIP_OUT*>(out);
  // The stored index is the finished surface itself, so no step or wrap is needed.
  if (w.lastSurface != kNone) o->surfaceIndex = w.lastSurface;
  if (w.lastVbiSurface != kNone) o->vbiSurfaceIndex = w.lastVbiSurface;
  return DX_OK;
}

// In the published order of the interface.
constexpr PDX_ROUTINE kRoutines[DXAPI_ROUTINES] = {
    DxGetIrqInfo,    DxEnableIrq,   DxSkipNextField,      DxBobNextField,        DxSetState,     DxLock, DxFlipOverlay,
    DxFlipVideoPort, DxGetPolarity, DxGetCurrentAutoflip, DxGetPreviousAutoflip, ulMMDxTransfer,
    ulMMDxGetTransferStatus};

}  // namespace

void vMMSelectDxInterrupts(MM_CONTEXT* mm, ULONG requested, PVOID callback, PVOID callbackData) {
  MM_DX_STATE& dx = mm->lib.dx;
  // Only sources that differ from the current selection are touched, so repeating a request leaves
  // the registrations as they are.
  const ULONG changed = dx.sources ^ requested;
  if (changed) {
    if (changed & DDIRQ_DISPLAY_VSYNC) Select(mm, 0x1, (requested & DDIRQ_DISPLAY_VSYNC) != 0);
    // Stored before the video port is looked at again, because vMMReevaluateDxSources reads the
    // wanted sources from here.
    dx.sources = requested;
    if (changed & DDIRQ_VPORT0_VSYNC) vMMReevaluateDxSources(mm);
  }
  // Updated even when no source changed, so a client can replace its callback. With nothing
  // requested both pointers are dropped, and Deliver then calls nobody.
  dx.callback = requested ? callback : nullptr;
  dx.callbackData = requested ? callbackData : nullptr;
}

// Fits the registered field sources to window 0 as it stands at the call, so it has to run again
// once the window's mode, VBI count or flags change.
void vMMReevaluateDxSources(MM_CONTEXT* mm) {
  if (!mm) return;
  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  if (!(mm->lib.dx.sources & DDIRQ_VPORT0_VSYNC)) {
    for (ULONG source : kVideoPortSources) DisableSource(mm, source);
    return;
  }
  const ULONG m = w.modeFlags;
  // The two VBI-only sources are dropped first and chosen afresh below, so none is left over when
  // video fields come into use.
  DisableSource(mm, 0x1000);
  DisableSource(mm, 0x2000);
  // Each byte of the mode flags governs one field source through its lowest bit.
  Select(mm, 0x100, (m & 0x1) != 0);
  Select(mm, 0x200, (m & 0x100) != 0);
  Select(mm, 0x400, (m & 0x10000) != 0);
  Select(mm, 0x800, (m & 0x1000000) != 0);
  // Without video fields the VBI surfaces alone decide: one needs source 0x1000, two or three need
  // both. Polarity flips ask for 0x2000 as well, which does nothing if it is already on.
  if (m == 0) {
    if (w.vbiSurfaceCount == 1) EnableSource(mm, 0x1000);
    if (w.vbiSurfaceCount == 2 || w.vbiSurfaceCount == 3) {
      EnableSource(mm, 0x2000);
      EnableSource(mm, 0x1000);
    }
    if (w.flags & kWinVbiByPolarity) EnableSource(mm, 0x2000);
  }
}

void vMMFillDxApi(MM_CONTEXT* mm, DXAPI_INTERFACE* dx) {
  dx->Size = DXAPI_INTERFACE_SIZE;
  dx->Version = 1;
  // The client hands this value back as the first argument of each routine, so it must be the
  // device extension that ContextOf expects, not the library's context.
  dx->Context = mm->extension;
  // Clients call by position, so the order of kRoutines must not change.
  for (ULONG i = 0; i < DXAPI_ROUTINES; ++i) dx->routines[i] = kRoutines[i];
}

}  // namespace mmlib
