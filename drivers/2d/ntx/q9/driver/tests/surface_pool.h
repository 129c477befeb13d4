// A stand-in for the memory manager's surface allocation, for tests that bind its services on a card of
// the chip rig: surfaces are laid one after another upward through a span of card memory, each 4 KiB
// aligned with its pitch a multiple of 64 bytes, and never freed back.
#pragma once

#include "cmmqs_services.h"
#include "machine/testing/chip_rig.h"

struct TqTestSurfacePool {
  sim::machine::testing::CardMemory fb;  // the card's memory
  ULONG next = 0;                        // card address the next surface may start at
  ULONG end = 0;                         // first card address past the span
  ULONG handles = 0;                     // handles given out so far

  // The surface `q` asks for, laid out in `d` (frame-buffer surface, its next handle); false, with
  // nothing taken, when it does not fit below `end`.
  bool place(const CMM_ALLOC_REQUEST* q, CMM_SURFACE_DESC* d) {
    const ULONG cj = q->ulFormat == 2 ? 1 : q->ulFormat == 4 ? 2 : 4;
    const ULONG pitch = (q->ulWidth * cj + 63) & ~63u;
    const ULONG at = (next + 0xFFF) & ~0xFFFu;
    if (at + pitch * q->ulHeight > end) return false;
    next = at + pitch * q->ulHeight;
    d->flFlags = 1;
    d->hSurface = ++handles;
    d->pvKernelAddress = fb.cpu + (at - fb.card);
    d->ulWidth = q->ulWidth;
    d->ulHeight = q->ulHeight;
    d->ulPitch = pitch;
    d->ulAlignedHeight = q->ulHeight;
    d->ulPoolOffset = at;
    d->ulBlockOffset = at;
    return true;
  }
};
