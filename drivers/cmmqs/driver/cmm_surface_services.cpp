// The surface services: allocate, describe, lock, restore and free surfaces and buffers. Each checks its
// records, its client, the target and the surface in one order and writes its answer only on success.
#include <algorithm>

#include "cmm_escape_records.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_stamp.h"

namespace {

// Pool masks carry one bit per pool number, so this tests whether a request may land in the frame
// buffer.
constexpr ULONG kServicesFb = 1u << CMM_POOL_FB;
constexpr ULONG kAgpOrUswc = (1u << CMM_POOL_AGP) | (1u << CMM_POOL_GART_USWC);

// The result is null until the device has a manager that is laid out, so one null test covers both
// cases. The client and its device pointer are handled differently: c is dereferenced here and
// must be checked before.
CMM_SURFACE_MANAGER* ServicesManagerOf(CMM_CLIENT* c) {
  CMM_SURFACE_MANAGER* m = c->pDevice ? c->pDevice->pSurfaces : nullptr;
  return m && m->bLaidOut ? m : nullptr;
}

// The checks every service begins with: request, answer (its size word at least ulAnswer; 0: none),
// client, target (when asked for).
ULONG CheckCall(CMM_CLIENT* c, const void* pvRequest, ULONG ulMinimum, ULONG ulAnswer, const void* pvAnswer,
                bool bTarget, ULONG hTarget, CMM_CLIENT_OBJECT** ppTarget) {
  // The first ULONG of a record is its size. It is a minimum, so longer records pass too. Callers
  // pass handle 0 for a null request, which lets that case reach this test.
  if (!pvRequest || *static_cast<const ULONG*>(pvRequest) < ulMinimum) return CMM_ERR_BAD_INPUT;
  if (ulAnswer && (!pvAnswer || *static_cast<const ULONG*>(pvAnswer) < ulAnswer)) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  if (bTarget) {
    // The lookup searches through the client, so it has to follow the null check on c.
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, hTarget);
    if (!o) return CMM_ERR_INVALID_HANDLE;
    if (ppTarget) *ppTarget = o;
  }
  return CMM_OK;
}

// The surface of a request's handle, with the checks of the surface services that work on live memory.
ULONG LiveSurface(CMM_CLIENT* c, ULONG h, CMM_SURFACE** pp) {
  CMM_SURFACE* s = CMM_LookupSurface(ServicesManagerOf(c), h);
  if (!s) return CMM_ERR_INVALID_SURFACE;
  // Released is tested before evicted, so a surface with both flags reports released.
  if (s->flFlags & CMM_SURF_RELEASED) return CMM_ERR_SURFACE_RELEASED;
  if (s->flFlags & CMM_SURF_EVICTED) return CMM_ERR_SURFACE_EVICTED;
  // Aliases and shared bases are refused because the services that use this check work on a
  // surface with memory of its own.
  if (s->flState & (CMM_SS_ALIAS | CMM_SS_SHARED_BASE)) return CMM_ERR_WRONG_TYPE;
  *pp = s;
  return CMM_OK;
}

// Types in this set get one shared base per owner and an alias per request in CMM_AllocSurface.
// Type 0xC00 lies just below the range and is placed like an ordinary surface.
bool IsHeadShared(ULONG type) {
  return type == 0x900 || type == CMM_SURF_TYPE_OVERLAY || (type >= 0xD00 && type <= 0x1300);
}

// Head 2 is index 1; every other value, 0 included, falls to index 0.
ULONG HeadIndexOf(const CMM_CLIENT* c) { return c->ulHead == 2 ? 1 : 0; }

// The direction bit of a request whose pool mask is known.
ULONG DirectionBit(ULONG flFlags, ULONG flMask, const CMM_CLIENT* c, bool bBuffer) {
  // The two override bits win over all rules below: 1 is bottom up, 2 is top down. The value 3
  // means top down for a buffer only; a surface with 3 goes on to the default rules.
  const ULONG override = (flFlags >> CMM_REQ_DIRECTION_SHIFT) & 3;
  if (override == 1) return CMM_MASK_BOTTOM_UP;
  if (override == 2 || (bBuffer && override == 3)) return CMM_MASK_TOP_DOWN;
  // With no frame buffer in the mask the head does not matter: a buffer gets no direction bit at
  // all and a surface gets bottom up.
  if (!(flMask & kServicesFb)) return bBuffer ? 0 : CMM_MASK_BOTTOM_UP;
  if (bBuffer) return c->ulHead == 2 ? CMM_MASK_TOP_DOWN : CMM_MASK_BOTTOM_UP;
  // The types placed from the head's end of the frame buffer (type 0x900, though shared by the head's
  // clients, is not one of them).
  const ULONG type = CMM_SurfaceType(flFlags);
  // Head 2 fills from the top and the other head from the bottom, which keeps the two heads'
  // surfaces at opposite ends.
  if (type == CMM_SURF_TYPE_DISPLAY || type == CMM_SURF_TYPE_DISPLAY_2 || type == 0xC00 ||
      type == CMM_SURF_TYPE_OVERLAY || (type >= 0xD00 && type <= 0x1300) || (flFlags & CMM_REQ_LARGE_ALIGNMENT))
    return c->ulHead == 2 ? CMM_MASK_TOP_DOWN : CMM_MASK_BOTTOM_UP;
  return CMM_MASK_TOP_DOWN;
}

// The pools a surface request may use, with its direction bit; a location without pools, or a fixed slot
// outside the frame buffer, is refused.
ULONG CMM_PoolMaskForRequest(const CMM_CLIENT* c, ULONG flFlags, ULONG* pflMask) {
  // FALSE asks for the pools of a surface; CMM_AllocBufferSurface makes the same call with TRUE.
  const ULONG flPools = CMM_PoolMaskForLocation(c->pDevice->pPools, flFlags, FALSE);
  if (!flPools) return CMM_ERR_BAD_REQUEST;
  if ((flFlags & CMM_REQ_FIXED_SLOT) && CMM_SurfaceLocation(flFlags) != 1) return CMM_ERR_BAD_REQUEST;
  *pflMask = flPools | DirectionBit(flFlags, flPools, c, false);
  return CMM_OK;
}

// The range a request is placed in: a fixed slot, a fixed offset (cleared first) or the display window.
ULONG CMM_PlacementRange(CMM_SURFACE_MANAGER* m, CMM_CLIENT* c, ULONG flFlags, ULONG ulSize, ULONG ulSlot,
                         ULONG ulOffset, CMM_WINDOW* pRange, bool* pbHasRange) {
  *pbHasRange = false;
  // The sums are kept in 64 bits so that a range ending past 4 GB is seen below instead of
  // wrapping to a small address.
  const ULONGLONG base = CMM_FrameBufferBase(m);
  ULONGLONG low = 0, high = 0;
  // The slot is tested first, so a request with both flags uses its slot, ignores the offset and
  // evicts nothing.
  if (flFlags & CMM_REQ_FIXED_SLOT) {
    // The slots divide the memory size the pools keep; a zero size has none.
    const ULONG divisor = CMM_SlotDivisor(m->pDevice->ulChipFamily);
    // With a memory size of 0x10000000 and divisor 4 a slot is 0x4000000 bytes, and slot 1 runs
    // from base + 0x4000000 up to, but not including, base + 0x8000000.
    const ULONG slot = m->pDevice->pPools->ulMemorySize / divisor;
    if (!slot || ulSlot >= divisor) return CMM_ERR_BAD_REQUEST;
    low = base + ULONGLONG{ulSlot} * slot;
    high = low + slot;
  } else if (flFlags & CMM_REQ_FIXED_OFFSET) {
    low = ulOffset;
    high = low + ulSize;
    // The end is exclusive and must fit a ULONG, so a range that ends exactly at 4 GB is refused
    // as well.
    if (high > 0xFFFFFFFFull) return CMM_ERR_RANGE_NOT_CLEARED;
    if (!CMM_EvictRange(m, static_cast<ULONG>(low), static_cast<ULONG>(high), c)) return CMM_ERR_RANGE_NOT_CLEARED;
  } else if (!(flFlags & 0x80)) {
    return CMM_OK;
  }
  // Window-restricted classes (8-15): the range, or the whole window without one, is cut to the window.
  if (flFlags & 0x80) {
    // Start and end both 0 stand for no window at all.
    if (m->ulWindowStart == 0 && m->ulWindowEnd == 0) return CMM_ERR_NO_FB_MEMORY;
    // The window's end is its last byte, while ranges here end one past it. A window 0x1000 to
    // 0x4FFF becomes 0x1000 to 0x5000, and a slot 0 to 0x3000 is cut to 0x1000 to 0x3000, which
    // holds at most 0x2000 bytes.
    const ULONGLONG wlow = m->ulWindowStart, whigh = ULONGLONG{m->ulWindowEnd} + 1;
    const bool ranged = (flFlags & (CMM_REQ_FIXED_SLOT | CMM_REQ_FIXED_OFFSET)) != 0;
    low = ranged ? std::max(low, wlow) : wlow;
    high = ranged ? std::min(high, whigh) : whigh;
    if (high <= low || high - low < ulSize) return CMM_ERR_NO_FB_MEMORY;
  }
  // A slot's end has not been tested yet, and the casts below would cut it to 32 bits.
  if (high > 0xFFFFFFFFull) return CMM_ERR_BAD_REQUEST;
  *pRange = {static_cast<ULONG>(low), static_cast<ULONG>(high)};
  *pbHasRange = true;
  return CMM_OK;
}

// The sum cannot overflow, but the result is cut to 32 bits: 0xFFFFF001 rounded to 0x1000 gives 0.
// A caller detects this by a result smaller than its input. Alignments 0 and 1 leave the value
// alone.
ULONG RoundUpTo(ULONG v, ULONG a) { return a <= 1 ? v : static_cast<ULONG>((ULONGLONG{v} + a - 1) / a * a); }
ULONG RoundDownTo(ULONG v, ULONG a) { return a <= 1 ? v : v / a * a; }

}  // namespace

// Families 6, 7 and 22 to 25 have two slots, all others four. The result is never 0, so
// CMM_PlacementRange can divide by it.
ULONG CMM_SlotDivisor(ULONG ulFamily) {
  return ulFamily == 6 || ulFamily == 7 || (ulFamily >= 22 && ulFamily <= 25) ? 2 : 4;
}

extern "C" {

ULONG CMM_AllocSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvDesc) {
  auto* r = static_cast<CMM_ALLOC_REQUEST*>(pvRequest);
  CMM_CLIENT_OBJECT* target = nullptr;
  if (ULONG e = CheckCall(c, r, CMM_ALLOC_REQUEST_SIZE, CMM_SURFACE_DESC_SIZE, pvDesc, true, r ? r->hClient : 0, &target)) return e;
  CMM_SURFACE_MANAGER* m = ServicesManagerOf(c);
  if (!m) return CMM_ERR_NO_MEMORY;
  CMM_DEVICE* d = c->pDevice;
  const QS_FAMILY_HOOKS* hooks = QS_HooksOf(d);
  if (ULONG e = hooks->ValidateAllocRequest(r)) return e;
  // A working copy: the class and placement bits are rewritten below, while the request keeps its
  // own flags.
  ULONG fl = r->flFlags;
  const ULONG type = CMM_SurfaceType(fl);
  const ULONG format = r->ulFormat & 0x3F;
  const ULONG bpp = CMM_FormatBits(format);
  ULONG width = r->ulWidth, height = r->ulHeight;
  ULONG flMask = 0;
  // The mask is taken from the flags as requested, so a fixed slot outside the frame buffer is
  // refused even for types whose slot bit is dropped later.
  if (ULONG e = CMM_PoolMaskForRequest(c, fl, &flMask)) return e;
  const ULONG head = HeadIndexOf(c);
  if (IsHeadShared(type)) {
    // Shared by the clients of a head: as large as the head's shown surface, placed freely.
    CMM_CLIENT* shownBy = d->pClients ? d->pClients->apCurrent[head] : nullptr;
    const CMM_SURFACE* shown = shownBy ? CMM_LookupSurface(m, shownBy->hShown) : nullptr;
    // With no shown surface, or only a retained one, there is no size to copy, so the request
    // fails.
    if (!shown || (shown->flState & CMM_SS_RETAINED)) return CMM_ERR_SURFACE_EVICTED;
    width = shown->ulWidth;
    height = shown->ulHeight;
    fl &= ~(CMM_REQ_FIXED_SLOT | CMM_REQ_FIXED_OFFSET);
    // This object will own the shared base, so it must exist before anything is placed.
    if (!c->pHandleObject) return CMM_ERR_INVALID_HANDLE;
  }
  // ulBaseAlignment has two meanings: with a fixed offset it holds the address to place at,
  // otherwise the alignment wanted. A fixed offset therefore takes its alignment from the
  // generation and tiling.
  ULONG align = (!(fl & CMM_REQ_FIXED_OFFSET) && r->ulBaseAlignment) ? r->ulBaseAlignment
                                                                      : CMM_BaseAlignment(m->ulGeneration, r->ulTiling, fl);
  align = CMM_RoundUpPowerOfTwo(align);
  const ULONG pitchAlign = r->ulPitchAlignment ? r->ulPitchAlignment : hooks->PitchAlignment(fl, r->ulTiling, bpp);
  const ULONG heightAlign =
      r->ulHeightAlignment ? r->ulHeightAlignment : hooks->HeightAlignment(fl, r->ulTiling, bpp, m->ulGeneration);
  CMM_SURFACE_LAYOUT l{};
  if (!CMM_ComputeLayout(bpp, width, height, pitchAlign, heightAlign, &l.ulPitch, &l.ulAlignedHeight, &l.ulSize) ||
      !l.ulSize)
    return CMM_ERR_UNSUPPORTED_LAYOUT;
  CMM_CLIENT_OBJECT* owner = target;
  ULONG offset = r->ulBaseAlignment;
  const CMM_HEAD_AREA& area = m->aHeadAreas[head];
  const ULONG windowAlign = CMM_RoundUpPowerOfTwo(m->ulWindowAlignment ? m->ulWindowAlignment : CMM_PAGE_SIZE);
  const bool display = type == CMM_SURF_TYPE_DISPLAY || type == CMM_SURF_TYPE_DISPLAY_2;
  if (display || CMM_SurfaceClass(fl) == CMM_CLASS_HEAD_WINDOW) {
    // Display and head-window surfaces are asked for through a target of usage 4 but belong to the
    // client's handle object, so both are required.
    if (target->ulUsage != 4 || !c->pHandleObject) return CMM_ERR_INVALID_HANDLE;
    owner = c->pHandleObject;
    l.flState |= CMM_SS_PINNED | CMM_SS_HEAD_OWNED;
    if (display) {
      // The requested class is discarded: the first display type becomes head-window class, the
      // second is left with class 0.
      fl &= ~CMM_SURF_CLASS_MASK;
      if (type == CMM_SURF_TYPE_DISPLAY) fl |= CMM_CLASS_HEAD_WINDOW << CMM_SURF_CLASS_SHIFT;
      l.ulSize = hooks->AdjustDisplaySize(l.ulPitch, l.ulSize);
      l.flState |= CMM_SS_FREE_ON_EVICT;
    }
    // CMM_PlacementRange prefers a slot to an offset, so the slot bit must go or the offset
    // computed below would be ignored.
    fl &= ~CMM_REQ_FIXED_SLOT;
    // The second display type skips the head area and keeps the placement its request asked for.
    if (type != CMM_SURF_TYPE_DISPLAY_2) {
      fl |= CMM_REQ_FIXED_OFFSET;
      const ULONG size = RoundUpTo(l.ulSize, windowAlign);
      // Rounding up to the window alignment may wrap past 4 GB, which shows as a smaller size.
      if (size < l.ulSize) return CMM_ERR_UNSUPPORTED_LAYOUT;
      const bool up = area.ucFlags & 1;
      if (display) {
        // Guards the unsigned subtraction below; an area end smaller than the size would wrap to a
        // huge offset.
        if (!up && area.ulEnd < size) return CMM_ERR_NO_FB_MEMORY;
        // A display surface starts at the head area's own edge. Growing down from ulEnd 0x8000000
        // with size 0x300000 and alignment 0x1000, it gets offset 0x7D00000.
        offset = up ? RoundUpTo(area.ulStart, windowAlign) : RoundDownTo(area.ulEnd - size, windowAlign);
      } else {
        if (!up && area.ulStart < size) return CMM_ERR_NO_FB_MEMORY;
        // Other head-window surfaces go just beyond the area: after ulEnd when it grows up, below
        // ulStart when it grows down. With ulStart 0x7D00000 and size 0x100000 the offset is
        // 0x7C00000.
        offset = up ? RoundUpTo(area.ulEnd, windowAlign) : RoundDownTo(area.ulStart - size, windowAlign);
      }
    }
    if (type == CMM_SURF_TYPE_DISPLAY) {
      // A later display surface replaces the one the caller retained; the head's previous client's go.
      if (c->pRetainedDisplay) CMM_DestroySurface(c, c->pRetainedDisplay);
      CMM_CLIENT* previous = d->pClients ? d->pClients->apPrevious[head] : nullptr;
      if (previous && previous != c && previous->ulHead == c->ulHead) CMM_EvictOwnerSurfaces(previous);
    }
  } else if (fl & 0x80) {
    l.flState |= CMM_SS_WINDOW_RESTRICTED;
  }
  // CMM_PlacementRange reads the window's bounds, so they are worked out again after the evictions
  // above.
  CMM_ComputeDisplayWindow(m);
  CMM_WINDOW range{};
  bool hasRange = false;
  if (ULONG e = CMM_PlacementRange(m, c, fl, l.ulSize, r->ulSlot, offset, &range, &hasRange)) return e;
  const ULONG cls = CMM_SurfaceClass(fl);
  if (cls == CMM_CLASS_MAKE_ROOM || cls == CMM_CLASS_HEAD_WINDOW) l.flState |= CMM_SS_NOT_DISPLACED;
  // The surface records the rewritten flags, so later tests of its class see the class chosen
  // here.
  l.flFlags = fl;
  l.ulWidth = width;
  l.ulHeight = height;
  l.ulBpp = bpp;
  l.ulFormat = format;
  l.ulTiling = r->ulTiling;
  l.ulAlignment = align;
  ULONG result = CMM_OK;
  CMM_SURFACE* s = nullptr;
  if (IsHeadShared(type)) {
    // The first request of a type makes the base under the handle object; later ones find it and
    // add only an alias under their own target.
    CMM_SURFACE* base = CMM_FindSharedBase(c->pHandleObject, type);
    if (!base) {
      if (type == CMM_SURF_TYPE_OVERLAY && r->ulTiling != 1) return CMM_ERR_UNSUPPORTED_TILING;
      CMM_SURFACE_LAYOUT bl = l;
      // The base starts from a copy of the layout, so its extra state bits do not reach the alias
      // made from l.
      bl.flState |= CMM_SS_SHARED_BASE | CMM_SS_NOT_DISPLACED | CMM_SS_FREE_ON_EVICT | CMM_SS_HEAD_OWNED;
      base = CMM_PlaceSurface(m, c->pHandleObject, c, hasRange ? &range : nullptr, flMask, bl, &result);
      if (!base) return result;
      if (type == CMM_SURF_TYPE_OVERLAY) {
        if (!CMM_SetUpOverlay(c, base, r->ulOverlayData)) {
          // The base is already registered, and a later request would find it without its overlay
          // set up, so it must go.
          CMM_DestroySurface(c, base);
          return CMM_ERR_OVERLAY_FAILED;
        }
      } else if (fl & CMM_REQ_FILL) {
        CMM_FillSurface(base, 0);
      }
    }
    l.flState |= CMM_SS_ALIAS | CMM_SS_NOT_DISPLACED;
    s = CMM_CreateAlias(base, target, c, l, &result);
    // A base that still has aliases serves other requests and must survive this failure.
    if (!s && !base->ulAliasCount) CMM_DestroySurface(c, base);  // a base made for this request goes again
  } else {
    s = CMM_PlaceSurface(m, owner, c, hasRange ? &range : nullptr, flMask, l, &result);
  }
  if (!s) return result;
  CMM_WriteSurfaceDesc(m, s, static_cast<CMM_SURFACE_DESC*>(pvDesc));
  // Returns the real address in the field that carried the offset. Display requests come here too,
  // since the flag was set above even if the caller did not set it.
  if (fl & CMM_REQ_FIXED_OFFSET) r->ulBaseAlignment = CMM_SurfaceCardAddress(s);
  if (CMM_SurfaceClass(s->flFlags) == CMM_CLASS_HEAD_WINDOW) CMM_UpdateHeadSpan(c, m);
  return CMM_OK;
}

ULONG CMM_AllocBufferSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvDesc) {
  auto* r = static_cast<CMM_BUFFER_REQUEST*>(pvRequest);
  if (!pvDesc) return CMM_ERR_BAD_INPUT;
  // The size must match one of the two record forms exactly; unlike the other services, this one
  // takes no longer record.
  if (!r || (r->ulSize != CMM_BUFFER_REQUEST_SIZE && r->ulSize != CMM_BUFFER_REQUEST_LONG_SIZE))
    return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  if (CMM_SurfaceType(r->flFlags) != CMM_SURF_TYPE_BUFFER) return CMM_ERR_WRONG_TYPE;
  CMM_CLIENT_OBJECT* target = CMM_LookupClientObject(c, r->hClient);
  if (!target) return CMM_ERR_INVALID_HANDLE;
  CMM_SURFACE_MANAGER* m = ServicesManagerOf(c);
  if (!m) return CMM_ERR_NO_MEMORY;
  const ULONG flPools = CMM_PoolMaskForLocation(m->pDevice->pPools, r->flFlags, TRUE);
  if (!flPools) return CMM_ERR_BAD_REQUEST;
  if ((r->flFlags & CMM_REQ_FIXED_SLOT) && CMM_SurfaceLocation(r->flFlags) != 1) return CMM_ERR_BAD_REQUEST;
  ULONG align = r->ulAlignment;
  // The short record has no ulOffset, so it is read from the long form only.
  ULONG below = r->ulSize == CMM_BUFFER_REQUEST_LONG_SIZE ? r->ulOffset : 0;
  if (!align) {
    // Without an alignment the default is 4096 if the mask has an AGP or USWC pool, else 1024, and
    // any offset is dropped because it only has meaning relative to a given alignment.
    align = (flPools & kAgpOrUswc) ? 4096 : 1024;
    below = 0;
  }
  // The offset is a remainder within the alignment: with 4096, 512 is accepted and 4096 is
  // refused.
  if (below >= align) return CMM_ERR_BAD_BUFFER_OFFSET;
  if (!r->ulBytes) return CMM_ERR_BAD_REQUEST;
  const ULONG flMask = flPools | DirectionBit(r->flFlags, flPools, c, true);
  CMM_ComputeDisplayWindow(m);
  CMM_WINDOW range{};
  bool hasRange = false;
  if (ULONG e = CMM_PlacementRange(m, c, r->flFlags, r->ulBytes, r->ulSlot, 0, &range, &hasRange)) return e;
  CMM_SURFACE_LAYOUT l{};
  l.flState = CMM_SurfaceClass(r->flFlags) == CMM_CLASS_MAKE_ROOM ? CMM_SS_NOT_DISPLACED : 0;
  l.flFlags = r->flFlags & ~CMM_REQ_FIXED_OFFSET;
  // A buffer is described as one row of 8-bit elements, so width, pitch and size are all its byte
  // count.
  l.ulSize = l.ulWidth = l.ulPitch = r->ulBytes;
  l.ulHeight = l.ulAlignedHeight = 1;
  l.ulBpp = 8;
  l.ulAlignment = CMM_RoundUpPowerOfTwo(align);
  l.ulRemainder = below;
  l.ulTiling = 1;
  l.ulFormat = 8;
  ULONG result = CMM_OK;
  CMM_SURFACE* s = CMM_PlaceSurface(m, target, c, hasRange ? &range : nullptr, flMask, l, &result);
  if (!s) return result;
  CMM_WriteSurfaceDesc(m, s, static_cast<CMM_SURFACE_DESC*>(pvDesc));
  return CMM_OK;
}

ULONG CMM_DescribeSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvDesc) {
  auto* r = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  if (ULONG e = CheckCall(c, r, CMM_SURFACE_REQUEST_SIZE, CMM_SURFACE_DESC_SIZE, pvDesc, true, r ? r->hClient : 0, nullptr)) return e;
  CMM_SURFACE* s = nullptr;
  if (ULONG e = LiveSurface(c, r->hSurface, &s)) return e;
  // Buffers are attached before the description is written, so a failure here leaves the caller's
  // answer untouched.
  if (ULONG e = CMM_AttachRequestedBuffers(s, r->flFlags, r->ulValue16, r->ulValue20, r->ulValue24)) return e;
  CMM_WriteSurfaceDesc(ServicesManagerOf(c), s, static_cast<CMM_SURFACE_DESC*>(pvDesc));
  return CMM_OK;
}

ULONG CMM_ReleaseSurfaceBlocks(CMM_CLIENT* c, PVOID pvRequest) {
  auto* r = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  if (ULONG e = CheckCall(c, r, CMM_SURFACE_REQUEST_SIZE, 0, nullptr, true, r ? r->hClient : 0, nullptr)) return e;
  CMM_SURFACE* s = nullptr;
  if (ULONG e = LiveSurface(c, r->hSurface, &s)) return e;
  // Only the auxiliary buffers go; the surface record is not destroyed and its handle is still
  // good for the other services.
  CMM_FreeAuxBuffers(s);
  return CMM_OK;
}

ULONG CMM_FreeSurface(CMM_CLIENT* c, PVOID pvRequest) {
  auto* r = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  if (ULONG e = CheckCall(c, r, CMM_SURFACE_REQUEST_SIZE, 0, nullptr, true, r ? r->hClient : 0, nullptr)) return e;
  CMM_SURFACE_MANAGER* m = ServicesManagerOf(c);
  CMM_SURFACE* s = CMM_LookupSurface(m, r->hSurface);
  // A handle that finds nothing, or a surface without owner, counts as already freed and is
  // reported as success.
  if (!s || !s->pOwner) return CMM_OK;
  // The low two bits ask for a free guarded by a queue stamp. Bit 2 alone is a free now, and no
  // bits a lazy free.
  if (r->flFlags & 3) {
    if (s->flFlags & CMM_SURF_RELEASED) {
      CMM_DestroySurface(c, s);
      return CMM_OK;
    }
    if (s->flState & CMM_SS_ALIAS) return CMM_ERR_WRONG_TYPE;
    QS_STATE* q = c->pDevice->pQueue;
    // ulValue20 is the high half: 1 there and 5 in ulValue16 make stamp 0x100000005.
    const LONGLONG stamp = static_cast<LONGLONG>((ULONGLONG{r->ulValue20} << 32) | r->ulValue16);
    // Only the value 2 selects stamp B; 1 and 3 both use stamp A.
    const bool b = (r->flFlags & 3) == 2;
    // Without a queue, its write-back memory or a block, or once the stamp has retired, there is
    // nothing to wait for and the surface goes at once.
    if (q && q->pucWriteBack && s->pBlock && !QS_StampRetired(q, stamp, b ? QS_STAMP_B : QS_STAMP_A)) {
      // The block is handed over with its stamp and the surface marked before CMM_DestroySurface,
      // since the record cannot be used after that call.
      CMM_HeapDeferFree(s->pBlock, s->pSegment, b ? 1 : 0, CMM_STAMP{r->ulValue16, static_cast<LONG>(r->ulValue20)});
      s->flState |= CMM_SS_DEFERRED;
    }
    CMM_DestroySurface(c, s);
    return CMM_OK;
  }
  // A lazy free (flags 0) only marks the surface: it stays until memory runs short. What a free "now"
  // does after the mark (retain a display surface, keep a second display surface, destroy the rest)
  // applies to a lazily freed display surface too, but destroys nothing else: a lazy free that destroyed
  // every ordinary surface would be a free now.
  const bool now = (r->flFlags & 4) != 0;
  // The class test keeps a second lazy free of the same surface from counting it twice.
  if (!now && CMM_SurfaceClass(s->flFlags) != CMM_CLASS_LAZY) {
    s->flFlags = (s->flFlags & ~CMM_SURF_CLASS_MASK) | (CMM_CLASS_LAZY << CMM_SURF_CLASS_SHIFT);
    // A lazy surface leaves the movable count, so the two counters never hold it at once.
    if (s->flState & CMM_SS_MOVABLE) {
      s->flState &= ~CMM_SS_MOVABLE;
      if (m->ulMovableSurfaces) --m->ulMovableSurfaces;
    }
    ++m->ulLazySurfaces;
  }
  const ULONG type = CMM_SurfaceType(s->flFlags);
  if (type == CMM_SURF_TYPE_DISPLAY) {
    // Each client retains one display surface, the first it frees. Freeing that one again does
    // nothing; freeing another while it is held falls through to the destroy, even for a lazy
    // free.
    if (!c->pRetainedDisplay) {
      c->pRetainedDisplay = s;
      s->flState |= CMM_SS_RETAINED;
      return CMM_OK;
    }
    if (c->pRetainedDisplay == s) return CMM_OK;
  } else if (type == CMM_SURF_TYPE_DISPLAY_2 || !now) {
    return CMM_OK;
  }
  CMM_DestroySurface(c, s);
  return CMM_OK;
}

ULONG CMM_LockSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvDesc) {
  auto* r = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  CMM_CLIENT_OBJECT* target = nullptr;
  if (ULONG e = CheckCall(c, r, CMM_SURFACE_REQUEST_SIZE, CMM_SURFACE_DESC_SIZE, pvDesc, true, r ? r->hClient : 0, &target)) return e;
  CMM_SURFACE_MANAGER* m = ServicesManagerOf(c);
  CMM_SURFACE* s = nullptr;
  // Handle 0 means the display surface of the caller's head: the pending one if any bit of 0xB00
  // is set, else the shown one.
  if (r->hSurface == 0) {
    CMM_CLIENT* shown = c->pDevice->pClients ? c->pDevice->pClients->apCurrent[HeadIndexOf(c)] : nullptr;
    const ULONG h = !shown ? 0 : (r->flFlags & 0xB00) ? shown->hPending : shown->hShown;
    s = CMM_LookupSurface(m, h);
    if (!s || (s->flState & CMM_SS_RETAINED)) return CMM_ERR_NO_DISPLAY_SURFACE;
  } else {
    s = CMM_LookupSurface(m, r->hSurface);
    if (!s) return CMM_ERR_INVALID_SURFACE;
  }
  auto* desc = static_cast<CMM_SURFACE_DESC*>(pvDesc);
  // Only a released surface stops here. An evicted one still gets its description and address, and
  // the status at the end tells the caller about it.
  if (s->flFlags & CMM_SURF_RELEASED) return CMM_ERR_SURFACE_RELEASED;
  CMM_WriteSurfaceDesc(m, s, desc);
  // The surface's CPU address in the target's process: a process client's own surface is reached through
  // its surface view, kept in the record; other targets get the block's address in their process.
  if (target->ulKind == 4) {
    desc->pvCpuAddress = nullptr;
    // The 0 adds no use to the view, so a lock is not counted as a map; CMM_MapSurfaceToProcess
    // passes 1 instead. A surface of another owner leaves the address null.
    if (s->pOwner == target) desc->pvCpuAddress = s->pvCpu = CMM_RenewSurfaceView(s, c, target, 0);
  } else {
    desc->pvCpuAddress = CMM_TargetAddress(s, c, target, 0);
  }
  return (s->flFlags & CMM_SURF_EVICTED) ? CMM_ERR_SURFACE_EVICTED : CMM_OK;
}

ULONG CMM_RestoreSurface(CMM_CLIENT* c, PVOID pvRequest, PVOID pvDesc) {
  auto* r = static_cast<CMM_SURFACE_REQUEST*>(pvRequest);
  CMM_CLIENT_OBJECT* target = nullptr;
  if (ULONG e = CheckCall(c, r, CMM_SURFACE_REQUEST_SIZE, CMM_SURFACE_DESC_SIZE, pvDesc, true, r ? r->hClient : 0, &target)) return e;
  CMM_SURFACE_MANAGER* m = ServicesManagerOf(c);
  CMM_SURFACE* s = CMM_LookupSurface(m, r->hSurface);
  if (!s) return CMM_ERR_INVALID_SURFACE;
  // Only evicted surfaces can be restored, and the evicted flag is tested first, so one that is
  // released as well still goes on to the restore.
  if (!(s->flFlags & CMM_SURF_EVICTED))
    return (s->flFlags & CMM_SURF_RELEASED) ? CMM_ERR_RESTORE_RELEASED : CMM_ERR_NOT_EVICTED;
  if (!CMM_RestoreSurfaceMemory(s, target, c, r->flFlags)) return CMM_ERR_NO_SURFACE_RECORD;
  // Written after the restore so that the description shows the surface's new memory.
  CMM_WriteSurfaceDesc(m, s, static_cast<CMM_SURFACE_DESC*>(pvDesc));
  return CMM_OK;
}

}  // extern "C"
