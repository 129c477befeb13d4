// The primary surface and the display: the surface table run by DrvEnableSurface, its re-enable
// subset, DrvDisableSurface, the mode-set table with its controller-refresh and idle companions, and
// DrvAssertMode's drop and return of the display.
#include <algorithm>
#include <cstring>

#include "tq_blt.h"
#include "tq_drawcalls.h"
#include "tq_driver.h"
#include "tq_events.h"
#include "tq_aacache.h"
#include "tq_module3d.h"
#include "tq_placeholders.h"
#include "tq_pointer.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {
// The word number is 1-based while the MPF constants are numbered from 0, so MPF0 bits go with
// word 1 and MPF3 bits with word 4, which is aflDriverOptions[3]. A word number of 0 would wrap
// and index far outside the array. The result is a reference because several steps below switch a
// feature off by setting its disable bit in place.
ULONG& OptionWord(PDEV* p, unsigned n) { return p->aflDriverOptions[n - 1]; }  // option words 1..4
}  // namespace

TQ_BEGIN_NAMES

namespace {

static PDEV* P(STEP_CONTEXT* ctx) { return ctx->ppdev; }
static ULONG Bit(ULONG v, unsigned b) { return (v >> b) & 1; }
// Like the helpers below it, this answers an empty value when the shared adapter block is absent,
// so flag tests read as not set and callers need no null test of their own.
ULONG AdapterFlags(PDEV* p) { return p->pAdapter ? p->pAdapter->ulFlags : 0; }
bool ShadowRotation(PDEV* p) { return p->flOrientation & ORIENT_SHADOW_ON; }
bool ControllerRotation(PDEV* p) { return p->flOrientation & ORIENT_CONTROLLER_ON; }
// Bit 0 stands for the first controller and bit 1 for the second. The word is read through a
// pointer at each call, so the answer changes once a drop has zeroed it; a caller that needs the
// earlier mask must take a copy first.
ULONG ViewMask(PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }
// Answers 1 for the PDEV in head slot 0 and 2 for the one in slot 1, as bSetHeadRole writes them.
// 0 means that there is no role byte or that it has not been set.
UCHAR Role(PDEV* p) {
  UCHAR* r = pucRoleByte(p);
  return r ? *r : 0;
}
PDEV* HeadSlot(PDEV* p, int i) {
  return p->pAdapter ? static_cast<PDEV*>(p->pAdapter->Driver.apvHeadPdev[i]) : nullptr;
}
ALLOC_RECORD* PrimaryAlloc(PDEV* p) { return p->pPrimary ? p->pPrimary->pAlloc : nullptr; }
ALLOC_RECORD* SecondAlloc(PDEV* p) { return p->pSecond ? p->pSecond->pAlloc : nullptr; }

constexpr ULONG TQ_DMA_COPY_BLOCK_MAX = 0x1000000;  // 16 MB
// Shared adapter flag set by the first queue resume. It selects the code that later resumes and
// suspends send to the queue server.
constexpr ULONG ADAPTER_QUEUE_RESUMED = 0x10000;
constexpr ULONG QS_ESCAPE_SHOWN = 0x100000;     // queue-server flag: escape surfaces are on the display
constexpr ULONG BUS_MULTIMEDIA = 0x100;
constexpr ULONG BUS_ALL_ROTATIONS = 0x1000000;

// The mask is read at the moment of the call. An event sent after a drop has cleared the view's
// mask therefore carries 0, while one sent before it still names the controllers.
void Event(PDEV* p, ULONG ev) { vNotifyDisplayEvent(p, ev, ViewMask(p)); }

// ---- rows 0-3 ----
BOOL bInitScreenSize(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // A quarter turn in shadow mode swaps the sides: a 1024 by 768 mode gives a screen 768 wide and
  // 1024 high. The primary's memory is sized from cxScreen and cyScreen, so this row has to run
  // before any allocation row.
  const bool q = p->flOrientation & ORIENT_SHADOW_QUARTER;
  p->cxScreen = q ? p->cyMode : p->cxMode;
  p->cyScreen = q ? p->cxMode : p->cyMode;
  return TRUE;
}
BOOL vTermScreenSize(STEP_CONTEXT* ctx) {
  P(ctx)->cxScreen = P(ctx)->cyScreen = 0;
  return TRUE;
}

// The head slots must be filled before this runs. A PDEV found in neither slot keeps the role byte
// it had, and that is no failure. Later rows read the role: the mode record's head number, the
// eviction of the first head's bitmaps and the blt control word.
BOOL bSetHeadRole(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  UCHAR* r = pucRoleByte(p);
  if (!r) return TRUE;
  if (HeadSlot(p, 0) == p) *r = 1;
  else if (HeadSlot(p, 1) == p) *r = 2;
  return TRUE;
}

// Only the second head does this, and only when a first head exists. In both tables the row comes
// ahead of the primary's allocation, so the first head's offscreen bitmaps are out of video memory
// before this head asks for its screen.
BOOL bEvictFirstHeadBitmaps(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (Role(p) == 2 && HeadSlot(p, 0)) bEvictOffscreenBitmaps(HeadSlot(p, 0));
  return TRUE;
}

// ---- row 4: the mode to the memory manager ----
void vFillModeRecord(PDEV* p, CMM_MODE* m) {
  // The record starts as zeros, so a buffer entry not filled below, such as entry 1, or entry 6
  // without its capability bit, goes out as a request of size 0.
  std::memset(m, 0, sizeof *m);
  MP_SHARED_ADAPTER* a = p->pAdapter;
  const ULONG bus = a ? a->ulBusFlags : 0;  // the bus flag word stands for the adapter's flags here
  m->pvClientField = &p->hMemClient;
  m->pvDriverContext = p;
  m->pClient = p->hMemClient;
  m->hMiniport = p->hMiniport;
  m->ulMiniportValue = p->ulMiniportValue;
  m->hdev = p->hdev;
  m->ulChipFamily = p->ulChipFamily;
  m->ulSize = CMM_MODE_SIZE;
  m->ulDisplaySize = 0x20000;
  m->aulUnread[1] = 256;
  m->aulUnread[2] = 1;
  // The DMA copy blocks' size comes from the registry ("WmDmaCopyBufferSize"): bounded, so that no value
  // asks the memory manager for more than the block is ever used for (or a size its rounding wraps).
  const ULONG value = a ? std::min(a->ulWmDmaCopyBufferSize, TQ_DMA_COPY_BLOCK_MAX) : 0;
  CMM_BUFFER_REQUEST_ENTRY& b0 = m->aBuffers[0];
  // Both bits of a pair must be set for a case to apply, and the 0x600 pair is tried first. A bus
  // word of 0x580 holds 0x400 but not 0x200, so it fails the first test, passes the 0x180 test and
  // gets the entry ending in 7. With neither pair complete the size is 0 and no block is
  // requested.
  if ((bus & 0x600) == 0x600) b0 = {value, 0x40000, 1024, 8};
  else if ((bus & 0x180) == 0x180) b0 = {value, 0x40000, 1024, 7};
  else b0 = {0, 0x40000, 1024, 8};
  // The glyph area has two possible users, the chip capability or the driver's own glyph cache,
  // and either one is enough to request it. bApplyModeResult splits the same two conditions again
  // to decide which option to switch off when no area came back.
  const bool glyphs = (ulCap(p, 4) & 0x1000008) || !(OptionWord(p, 4) & MPF3_DISABLE_AAFONT_CACHE);
  if (glyphs) m->aBuffers[2] = {0x200000, 0x100000, 4096, (bus & 0x80) ? 7u : 1u};
  MP_MM_MEMORY info{};
  ULONG got = 0;
  // An answer counts only when it has exactly the expected length. A refused or short one leads to
  // the zero-sized entries below, which keep the same alignment and type values.
  if (bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_MM_INFO, nullptr, 0, &info, sizeof info, &got) &&
      got == sizeof info) {
    m->aBuffers[3] = {info.aRegions[0].ulTotal, info.aRegions[0].ulTotal, 4096, 7};
    m->aBuffers[4] = {info.aRegions[1].ulTotal, info.aRegions[1].ulTotal, 4096, 8};
    m->aBuffers[5] = {info.aRegions[2].ulTotal, info.aRegions[2].ulTotal, 4096, 1};
  } else {
    m->aBuffers[3] = {0, 0, 4096, 7};
    m->aBuffers[4] = {0, 0, 4096, 8};
    m->aBuffers[5] = {0, 0, 4096, 1};
  }
  // The second DMA block is asked for whole or not at all: only boards that read back in tiles
  // (capability word 3 bit 3) use it, and the memory manager takes a request with a size as one to make.
  if (ulCap(p, 3) & 0x8) m->aBuffers[6] = {value, 0x40000, 1024, 1};
  m->EngineStart.ulDeviceManagedPrimary = (p->flStatus & PDEV_DEVICE_PRIMARY) ? 1 : 0;
  // Two separate capability bits are packed side by side: bit 14 goes to bit 0 and bit 16 to bit
  // 1. A capability word of 0x14000 has both set and gives 3; 0x10000 alone gives 2.
  m->EngineStart.ulFlags = Bit(ulCap(p, 1), 14) | (Bit(ulCap(p, 1), 16) << 1);
  m->EngineStart.ulFormat = p->ulFormat;
  m->EngineStart.ulCapabilities = p->ulCapabilities;
  m->EngineStart.ulCapabilitiesEx = p->ulCapabilitiesEx;
  m->EngineStart.ulVisualEnhancements = p->ulVisualEnhancements;
  m->ulHead = Role(p);
  m->ulRevision = ulOsVersion;
  m->flAdapter = bus;
  m->flReservedSlots = (ulCap(p, 2) & 0x2) ? 0 : 8;
  m->flCopy = p->flCpu2;
  m->flLockRule = Bit(ulCap(p, 1), 10);
}

// Takes the memory manager's answer into the PDEV and the shared adapter block. A buffer that was
// not granted is no failure: the feature that wanted it is switched off through its option bit,
// and later steps look at that bit. The one thing that fails the call is a refused multimedia
// settings request.
BOOL bApplyModeResult(PDEV* p, const CMM_MODE_RESULT& r) {
  const CMM_BUFFER_DESC& b0 = r.aBuffers[0];
  if (b0.pvKernelAddress) p->aulSharedBlock = {b0.pvKernelAddress, b0.ulSize, b0.ulCardOffset};
  else OptionWord(p, 1) |= 0x40000000;  // DisableDMACopy
  const CMM_BUFFER_DESC& b6 = r.aBuffers[6];
  // The descriptor is looked at only on boards with the capability bit that made vFillModeRecord
  // request it. In every other case the block is cleared, so nothing from an earlier mode stays
  // behind.
  if ((ulCap(p, 3) & 0x8) && b6.pvKernelAddress) p->aulSharedBlock2 = {b6.pvKernelAddress, b6.ulSize, b6.ulCardOffset};
  else p->aulSharedBlock2 = {};
  const CMM_BUFFER_DESC& g = r.aBuffers[2];
  // The capability path comes first and has its own disable bit. With capability bit 0x8 set and
  // no area granted, only the hardware font bit is set; the glyph cache option stays as it was, so
  // bInitGlyphCacheStep may still try the cache.
  if (ulCap(p, 4) & 0x1000008) {
    if (g.pvKernelAddress) {
      p->pvGlyphArea = g.pvKernelAddress;
      p->cjGlyphArea = g.ulSize;
      p->ulGlyphAreaOffset = g.ulCardOffset;
    } else {
      OptionWord(p, 4) |= 0x4000000;  // DisableHWAAFonts
    }
  } else if (!(OptionWord(p, 4) & MPF3_DISABLE_AAFONT_CACHE)) {
    if (g.pvKernelAddress) {
      p->pvGlyphArea = g.pvKernelAddress;
      p->cjGlyphArea = g.ulSize;
      p->ulGlyphAreaOffset = g.ulCardOffset;
    } else {
      OptionWord(p, 4) |= MPF3_DISABLE_AAFONT_CACHE;
    }
  }
  // Result entries 3 to 5 line up with regions 0 to 2, the order in which vFillModeRecord copied
  // the miniport's region totals into the request. Changing one side means changing the other.
  if (p->flBus & BUS_MULTIMEDIA) {
    // The three multimedia blocks (AGP, PCI-GART, frame buffer): each region's address, size and chip address.
    const CMM_BUFFER_DESC* b = &r.aBuffers[3];
    MP_MM_MEMORY s{};
    for (ULONG i = 0; i < 3; ++i) {
      s.apvFirst[i] = b[i].pvKernelAddress;
      s.aRegions[i] = {0, b[i].ulSize, b[i].ulCardOffset};
    }
    if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_MM_SETTINGS, &s, sizeof s, nullptr, 0)) return FALSE;
  }
  if (MP_SHARED_ADAPTER* a = p->pAdapter) {
    a->Driver.pvDriverValue = r.DisplaySurface.pvKernelAddress;
    a->aulAdapterValues[0] = r.DisplaySurface.ulBlockOffset;
    a->aulAdapterValues[1] = static_cast<ULONG>(r.DisplaySurface.ullBusAddress);
    // The ring's base and size come from the queue head, so they are published only when a queue
    // exists; without one the adapter block keeps its previous ring values.
    if (p->hQueue) {
      a->Driver.pvRing = pQueueHead(p->hQueue)->RingBase;
      a->ulRingSizeDwords = pQueueHead(p->hQueue)->RingDwords;
    }
  }
  if (p->hQueue) p->ulPacketLimit = pQueueHead(p->hQueue)->RingSizeField;
  return TRUE;
}

// The result's size field must be filled in before the call. This service reports success with a
// nonzero value, whereas the statistics and memory allocation services below report success with
// zero, so the tests are not interchangeable.
BOOL bSetDisplayModeMM(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  CMM_MODE mode;
  vFillModeRecord(p, &mode);
  CMM_MODE_RESULT result{};
  result.ulSize = CMM_MODE_RESULT_SIZE;
  if (!MmService<PFN_CMM_SET_DISPLAY_MODE>(CMMQS_ID_CMM_SET_DISPLAY_MODE)(pMmDevice(p), &mode, &result)) return FALSE;
  return bApplyModeResult(p, result);
}
BOOL vDetachHeadClient(STEP_CONTEXT* ctx) {
  MmService<PFN_CMM_HEAD_CLIENT>(CMMQS_ID_CMM_DETACH_HEAD_CLIENT)(pMmDevice(P(ctx)), P(ctx)->hMemClient);
  return TRUE;
}

// ---- rows 5-7 ----
BOOL bDisableTsInterrupt(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // Despite its name the service is called with 0, which is how this step turns the interrupt off.
  // It does so only when the request bit in word 3 is set and word 4 does not already disable the
  // interrupt altogether.
  if ((OptionWord(p, 3) & 0x2000000) && !(OptionWord(p, 4) & MPF3_DISABLE_PM4TS_INTERRUPT))
    MmService<PFN_QS_CLIENT_FLAGS>(CMMQS_ID_QS_ENABLE_TS_INTERRUPT)(p->hMemClient, 0);
  return TRUE;
}

BOOL bQueryStatistics(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  std::memset(p->stats, 0, sizeof p->stats);
  // The first element carries the size of the array into the call, so it has to be written after
  // the clearing and before the query. A nonzero answer is a failure and fails the row.
  p->stats[0] = sizeof p->stats;
  if (MmService<PFN_CMM_QUERY_STATISTICS>(CMMQS_ID_CMM_QUERY_STATISTICS)(p->hMemClient, p->stats)) return FALSE;
  if (p->stats[50] == 0) OptionWord(p, 1) |= 0x400000;  // DisableAGPDFB
  p->ulStat14 = p->stats[14];
  p->ulStat2 = p->stats[2];
  p->ulStat47 = p->stats[47];
  return TRUE;
}

BOOL bAllocHeapBlock(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  p->memHeap = {};
  p->memHeap.ulSize = CMM_MEMORY_ANSWER_SIZE;
  CMM_MEMORY_REQUEST q{};
  q.ulSize = 32;
  q.flFlags = 0x341;
  q.ulUsage = 4;
  // Nonzero means failure here. The handle is zeroed then, so that no stale value is left for
  // vGiveBackMemory, which passes memHeap.ulHandle as the client handle when it frees a surface's
  // memory.
  if (MmService<PFN_CMM_ALLOC_MEMORY>(CMMQS_ID_CMM_ALLOC_MEMORY)(p->hMemClient, &q, &p->memHeap)) {
    p->memHeap.ulHandle = 0;
    return FALSE;
  }
  return TRUE;
}
BOOL vFreeHeapBlock(STEP_CONTEXT* ctx) {
  vFreeOffscreenAll(P(ctx));
  return TRUE;
}

// ---- rows 9-12 ----
BOOL bInitGlyphCacheStep(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // A cache that cannot be set up does not fail the surface. The disable bit is set instead, and
  // both vFreeGlyphCacheStep and DrvDisableSurface test that bit, so pages that were never made
  // are not freed.
  if (!(OptionWord(p, 4) & MPF3_DISABLE_AAFONT_CACHE) && !bInitGlyphCache(p))
    OptionWord(p, 4) |= MPF3_DISABLE_AAFONT_CACHE;
  return TRUE;
}
BOOL vFreeGlyphCacheStep(STEP_CONTEXT* ctx) {
  if (!(OptionWord(P(ctx), 4) & MPF3_DISABLE_AAFONT_CACHE)) vFreeGlyphCachePages(P(ctx));
  return TRUE;
}

// Runs in both the enable and the re-enable table, ahead of the screen's allocation. The preserve
// list freed here is the one bDisableDisplay has built before a drop, so the engine state is
// restored and the contexts invalidated first, and the list is let go last.
BOOL bRestoreEngineState(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  MmService<PFN_QS_RESTORE_ENGINE_STATE>(CMMQS_ID_QS_RESTORE_ENGINE_STATE)(pMmDevice(p), Bit(AdapterFlags(p), 5));
  MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_INVALIDATE_CONTEXTS)(p->hMemClient);
  MmService<PFN_CMM_DEVICE_CLIENT>(CMMQS_ID_CMM_FREE_PRESERVE_LIST)(reinterpret_cast<ULONG_PTR>(pMmDevice(p)),
                                                                  p->hMemClient);
  return TRUE;
}

// A capture module that reports its header version is started here (else at DrvGetDirectDrawInfo); its
// clients then hear of the start and of the surface being ready.
BOOL bInitCaptureStep(STEP_CONTEXT* ctx) {
  if (bCaptureStartsAtSurfaceEnable() && bCaptureServes(P(ctx))) bInitCapturePDEV(P(ctx));
  return TRUE;
}
BOOL bNotifyCaptureStart(STEP_CONTEXT* ctx) {
  if (bCaptureStartsAtSurfaceEnable() && bCaptureServes(P(ctx))) vNotifyDisplayEvent(P(ctx), 0x100000, 0);
  return TRUE;
}
BOOL bNotifyCaptureReady(STEP_CONTEXT* ctx) {
  if (bCaptureStartsAtSurfaceEnable() && bCaptureServes(P(ctx))) vNotifyDisplayEvent(P(ctx), 0x200000, 0);
  return TRUE;
}

// ---- rows 13-20: records and video memory ----
BOOL bAllocPrimaryRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // A record that already exists is kept and the run is not marked as its maker. The mark in flRun
  // is what lets vFreePrimaryRecord free it, so an undo run whose context lacks the mark leaves
  // the record alone.
  if (p->pPrimary) return TRUE;
  p->pPrimary = static_cast<SURF*>(pvAllocDriverMem(p, sizeof(SURF), TAG_SCREEN_RECORD));
  if (!p->pPrimary) return FALSE;
  p->pvRotateTemp = p->pvRotateTempSrc = nullptr;
  ctx->flRun |= RUN_PRIMARY_RECORD;
  return TRUE;
}
BOOL vFreePrimaryRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (ctx->flRun & RUN_PRIMARY_RECORD) {
    vFreeDriverMem(p, p->pPrimary, TAG_SCREEN_RECORD);
    p->pPrimary = nullptr;
  }
  return TRUE;
}

// The second record exists only for a device-managed primary with one of the two low enhancement
// bits. A failed allocation still answers TRUE: pSecond stays null, and each later row for the
// second surface tests it and does nothing.
BOOL bAllocSecondRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if ((p->ulVisualEnhancements & 3) && (p->flStatus & PDEV_DEVICE_PRIMARY) && !p->pSecond)
    p->pSecond = static_cast<SURF*>(pvAllocDriverMem(p, sizeof(SURF), TAG_SCREEN_RECORD));
  return TRUE;
}
BOOL vFreeSecondRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pSecond) vFreeDriverMem(p, p->pSecond, TAG_SCREEN_RECORD);
  p->pSecond = nullptr;
  return TRUE;
}

// One block is cut into three parts at offsets 0, 512 and 1024, which leaves 16384 bytes for the
// last. Only the first pointer may be freed; the other two point into the same block.
constexpr ULONG ROTATE_SCRATCH_BYTES = 17408;
constexpr ULONG ROTATE_TEMP_FLAGS = 0x3088000;   // type 1, request bits 4-6, carried bit, placed as if tiled
constexpr ULONG ROTATE_TEMP2_FLAGS = 0x1088000;

// The color field is derived from the format just stored, so the format has to be written first.
// Without a format function the old color field stays.
void vSetAllocFormat(PDEV* p, ALLOC_RECORD* a) {
  a->ulFormat = ulPdevFormatCode(p);
  if (p->pfnFormatColorField) a->ulColorField = p->pfnFormatColorField(a->ulFormat);
}

// The shadow rotation's scratch and its shadow surface in video memory.
BOOL bAllocShadowMemory(PDEV* p) {
  // Rotations 1 and 3 are the quarter turns. The primary record takes the turned size while the
  // shadow surface below keeps the mode's own width and height, since drawing happens upright and
  // is turned on its way to the screen.
  const bool q = p->ulRotation == 1 || p->ulRotation == 3;
  p->pPrimary->cx = static_cast<LONG>(q ? p->cyMode : p->cxMode);
  p->pPrimary->cy = static_cast<LONG>(q ? p->cxMode : p->cyMode);
  auto* scratch = static_cast<BYTE*>(pvAllocDriverMem(p, ROTATE_SCRATCH_BYTES, TAG_CACHE));
  if (!scratch) return FALSE;
  p->pvRotateScratch = scratch;
  p->pvRotateScratch1 = scratch + 512;
  p->pvRotateScratch2 = scratch + 1024;
  // The row length is rounded up to a multiple of 256 bytes: 1400 pixels of 4 bytes are 5600, plus
  // 255 gives 5855, and the mask leaves 5632. The mask also limits the row to 24 bits.
  p->pShadowSurf = pOffscreenAlloc(p, (p->cjPixel * p->cxMode + 255) & 0xFFFF00, p->cyMode, p->cjPixel, 0x1008040);
  if (!p->pShadowSurf) {
    vFreeDriverMem(p, scratch, TAG_CACHE);
    p->pvRotateScratch = p->pvRotateScratch1 = p->pvRotateScratch2 = nullptr;
    return FALSE;
  }
  vSetAllocFormat(p, p->pShadowSurf);
  // With shadow rotation the drawing pitch is the shadow's, not the screen's. bAllocPrimaryMemory,
  // which runs after this, leaves cxPrimaryPitch alone in that case for the same reason.
  p->cxPrimaryPitch = p->pShadowSurf->cxPitch;
  return TRUE;
}
BOOL bAllocShadowBuffers(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  return !ShadowRotation(p) || bAllocShadowMemory(p);
}
// Undoes bAllocShadowMemory and puts the primary record back to the unturned mode size. The null
// test on the record matters because the record may not exist when this runs.
BOOL vFreeShadowBuffers(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pShadowSurf) vFreeOffscreen(p, &p->pShadowSurf);
  if (p->pvRotateScratch) vFreeDriverMem(p, p->pvRotateScratch, TAG_CACHE);
  p->pvRotateScratch = p->pvRotateScratch1 = p->pvRotateScratch2 = nullptr;
  if (p->pPrimary) {
    p->pPrimary->cx = static_cast<LONG>(p->cxMode);
    p->pPrimary->cy = static_cast<LONG>(p->cyMode);
  }
  return TRUE;
}

// Without shadow rotation the screen comes from the heap. With it the screen is only the target of
// the turn and gets other request bits, of which 0x2000000 is left out when primary tiling is
// disabled.
ULONG ulScreenFlags(PDEV* p, ULONG fl) {
  if (!ShadowRotation(p)) fl |= ALLOC_FROM_HEAP;
  else fl |= (OptionWord(p, 3) & MPF2_DISABLE_PRIMARY_TILING) ? 0x80010 : 0x2080010;
  return fl;
}

BOOL bAllocPrimaryMemory(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  const ULONG fl = ulScreenFlags(p, 0x1008040);
  // Bit 1 of the enhancements adds one scan line to the allocation: a screen of 768 lines is
  // allocated with 769. The record's visible height is not changed by it.
  ALLOC_RECORD* a = pOffscreenAlloc(p, p->cjPixel * p->cxScreen, p->cyScreen + Bit(p->ulVisualEnhancements, 1),
                                    p->cjPixel, fl);
  if (!a) return FALSE;
  if (a->ulTag != ALLOC_TAG_VALID) return FALSE;
  p->pPrimary->pAlloc = a;
  // The link runs both ways, from record to memory and from memory back to its owner, and both
  // ends have to be set together.
  a->pOwner = p->pPrimary;
  // Coming back (the re-enable table): the device surface the engine kept is in video memory again.
  if (p->hsurfPrimary && (p->flStatus & PDEV_DEVICE_PRIMARY)) p->pPrimary->flFlags |= SURF_DEVICE;
  // The flags are corrected after the allocation, since ulScreenFlags did not request heap memory
  // for a shadow-rotated screen. vFreePrimaryMemory takes the heap mark off again before it frees
  // the memory.
  if (ShadowRotation(p)) a->flFlags = (a->flFlags & ~ALLOC_TILED_1) | ALLOC_FROM_HEAP;
  else p->cxPrimaryPitch = a->cxPitch;
  // Memory is marked as this run's only if the record is too. On re-enable the record already
  // exists, so the mark stays clear, and bReEnableDisplay frees the memory itself when the mode
  // set fails.
  if (ctx->flRun & RUN_PRIMARY_RECORD) ctx->flRun |= RUN_PRIMARY_MEMORY;
  return TRUE;
}
BOOL vFreePrimaryMemory(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (!(ctx->flRun & RUN_PRIMARY_MEMORY) || !p->pPrimary) return TRUE;
  ALLOC_RECORD* a = p->pPrimary->pAlloc;
  if (a && ShadowRotation(p)) a->flFlags &= ~(ALLOC_SCREEN_SIZED | ALLOC_FROM_HEAP);
  vFreeOffscreen(p, &a);
  p->pPrimary->pAlloc = nullptr;
  return TRUE;
}

BOOL bAllocSecondMemory(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (!p->pSecond) return TRUE;
  ALLOC_RECORD* a = pOffscreenAlloc(p, p->cjPixel * p->cxScreen, p->cyScreen + Bit(p->ulVisualEnhancements, 1),
                                    p->cjPixel, ulScreenFlags(p, 0x1028040));
  // The second surface is optional: when its memory is refused the record is dropped as well and
  // the row still succeeds. The later rows then find pSecond null and skip it.
  if (!a) {
    vFreeDriverMem(p, p->pSecond, TAG_SCREEN_RECORD);
    p->pSecond = nullptr;
    return TRUE;
  }
  a->cx = p->cxScreen;
  a->cy = p->cyScreen;
  a->cjPixel = p->cjPixel;
  // cxPitch counts pixels while lPitch counts bytes: 5632 bytes at 4 bytes per pixel are 1408. A
  // pixel size of 0 would divide by zero, so the byte pitch is used as it is then. The pitch and
  // the format are complete before the controller's PitchOffset function sees the record.
  a->cxPitch = p->cjPixel ? a->lPitch / p->cjPixel : a->lPitch;
  vSetAllocFormat(p, a);
  p->pSecond->pAlloc = a;
  a->pOwner = p->pSecond;
  if (p->controller.PitchOffset) p->controller.PitchOffset(a);
  return TRUE;
}
BOOL vFreeSecondMemory(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pSecond && p->pSecond->pAlloc) {
    ALLOC_RECORD* a = p->pSecond->pAlloc;
    vFreeOffscreen(p, &a);
    p->pSecond->pAlloc = nullptr;
  }
  return TRUE;
}

BOOL bInitPrimaryRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  const bool q = p->flOrientation & ORIENT_SHADOW_QUARTER;
  // This assignment wipes all earlier flags, SURF_DEVICE included; bCreatePrimarySurface sets that
  // one again further down the table. The re-enable table has no such row, which is why
  // bAllocPrimaryMemory restores SURF_DEVICE on its own.
  p->pPrimary->flFlags = SURF_SCREEN;
  p->pPrimary->ppdev = p;
  p->pPrimary->cx = static_cast<LONG>(q ? p->cyMode : p->cxMode);
  p->pPrimary->cy = static_cast<LONG>(q ? p->cxMode : p->cyMode);
  return TRUE;
}
BOOL bInitSecondRecord(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pSecond) {
    p->pSecond->flFlags = SURF_SCREEN;
    p->pSecond->ppdev = p;
    p->pSecond->cx = static_cast<LONG>(p->cxMode);
    p->pSecond->cy = static_cast<LONG>(p->cyMode);
  }
  return TRUE;
}

}  // namespace

// Controller rotation: the primary's memory keeps the screen's orientation while the engine sees the
// upright desktop, so the primary record takes the upright size and its memory is marked turned. What the
// graphics engine draws goes through upright temporaries of that size: the target's in video memory, where
// the chip turns pixels into and out of it (in driver memory when video memory is short), the source's in
// driver memory. A second video-memory temporary of the same size and the rotation scratch are required.
BOOL bAllocRotateTempMemory(PDEV* p) {
  ALLOC_RECORD* a = PrimaryAlloc(p);
  if (!a) return FALSE;
  RECTL upright{0, 0, static_cast<LONG>(p->cxMode), static_cast<LONG>(p->cyMode)};
  // Capability word 2 bit 0x800 leaves out the turned mark, the upright size and the first pair of
  // temporaries. The second video-memory temporary and the scratch are needed either way.
  if (!(ulCap(p, 2) & 0x800)) {
    if (!p->rotation.RectToScreenA || !p->rotation.RotateFromScreen || !p->rotation.RotateToScreen) return FALSE;
    a->flFlags |= ALLOC_ROTATED;
    pfnRectToScreen(p)(static_cast<LONG>(p->cxMode), static_cast<LONG>(p->cyMode), &upright);
    p->pPrimary->cx = upright.right;
    p->pPrimary->cy = upright.bottom;
  }
  // The turned rectangle is checked before it is cast to unsigned, because a negative side would
  // become a huge size.
  if (upright.right <= 0 || upright.bottom <= 0) return FALSE;
  const ULONG cx = static_cast<ULONG>(upright.right), cy = static_cast<ULONG>(upright.bottom);
  // Computed in 64 bits so that the product with the height cannot wrap before it is tested. A
  // width of 1080 at 4 bytes is 4320, rounded up to 4352; with 1920 lines that makes 8355840
  // bytes. A total above 32 bits is refused, since the allocators take a ULONG.
  const ULONGLONG row = (static_cast<ULONGLONG>(p->cjPixel) * cx + 255) & 0xFFFF00;
  const ULONGLONG bytes = row * cy;
  if (!row || bytes > 0xFFFFFFFFull) return FALSE;
  const ULONG pitch = static_cast<ULONG>(row);
  // Every failure from here on goes through vReleaseRotateTemps, which tests each pointer, so it
  // can be called with any part of the set allocated. It also takes the rotated mark off the
  // primary's memory and restores the record's size.
  auto fail = [&] {
    vReleaseRotateTemps(p);
    return FALSE;
  };
  if (!(ulCap(p, 2) & 0x800)) {
    p->pRotateTempSurf = pOffscreenAlloc(p, pitch, cy, p->cjPixel, ROTATE_TEMP_FLAGS);
    // The engine's renderer needs an address to draw to, so video memory without a CPU address is
    // as good as none. It is given back and driver memory takes its place.
    if (p->pRotateTempSurf && p->pRotateTempSurf->pvCpu) {
      ALLOC_RECORD* t = p->pRotateTempSurf;
      t->flFlags &= ~ALLOC_TILED_1;  // drawn linear by the engine's renderer and by the chip's turns
      t->cx = cx;
      t->cy = cy;
      vSetAllocFormat(p, t);
      if (p->controller.PitchOffset) p->controller.PitchOffset(t);
      p->pvRotateTemp = t->pvCpu;
    } else {
      if (p->pRotateTempSurf) vFreeOffscreen(p, &p->pRotateTempSurf);
      p->pvRotateTemp = pvAllocDriverMem(p, static_cast<ULONG>(bytes), TAG_ROTATE_TEMP);
      if (!p->pvRotateTemp) return fail();
      // The embedded record describes the temporary in driver memory (no engine offset, never freed).
      ALLOC_RECORD& l = p->allocShadowLocal;
      // Pointing pRotateTempSurf at the embedded record lets the drawing code treat both kinds of
      // temporary alike. vReleaseRotateTemps compares against this address to know that the memory
      // must be freed through pvRotateTemp and not as an offscreen surface.
      l = ALLOC_RECORD{};
      l.pvCpu = p->pvRotateTemp;
      l.lPitch = pitch;
      l.cjSize = static_cast<ULONG>(bytes);
      l.cjPixel = p->cjPixel;
      l.cx = cx;
      l.cy = cy;
      l.cxPitch = p->cjPixel ? pitch / p->cjPixel : pitch;
      p->pRotateTempSurf = &l;
    }
    p->pvRotateTempSrc = pvAllocDriverMem(p, static_cast<ULONG>(bytes), TAG_ROTATE_TEMP);
    if (!p->pvRotateTempSrc) return fail();
  }
  // Unlike the first temporary this one has no fallback in driver memory: without a mapped
  // video-memory surface the whole setup fails.
  p->pRotateTempSurf2 = pOffscreenAlloc(p, pitch, cy, p->cjPixel, ROTATE_TEMP2_FLAGS);
  if (!p->pRotateTempSurf2 || !p->pRotateTempSurf2->pvCpu) return fail();
  p->pRotateTempSurf2->cx = cx;
  p->pRotateTempSurf2->cy = cy;
  vSetAllocFormat(p, p->pRotateTempSurf2);
  auto* scratch = static_cast<BYTE*>(pvAllocDriverMem(p, ROTATE_SCRATCH_BYTES, TAG_CACHE));
  if (!scratch) return fail();
  p->pvRotateScratch = scratch;
  p->pvRotateScratch1 = scratch + 512;
  p->pvRotateScratch2 = scratch + 1024;
  return TRUE;
}
BOOL bAllocRotateTemps(STEP_CONTEXT* ctx) { return !ControllerRotation(P(ctx)) || bAllocRotateTempMemory(P(ctx)); }
BOOL vFreeRotateTemps(STEP_CONTEXT* ctx) {
  vReleaseRotateTemps(P(ctx));
  return TRUE;
}

namespace {

// ---- rows 21-25: engine surfaces ----
BOOL bCreatePrimarySurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  SURF* s = p->pPrimary;
  // The size is read from the record and not from the mode, because the rows before may have
  // turned it for shadow or controller rotation.
  const SIZEL size{s->cx, s->cy};
  if (p->flStatus & PDEV_DEVICE_PRIMARY) {
    // The engine keeps the record's address as the surface's device handle and hands it back with
    // drawing calls. The record must therefore live as long as the engine surface, a rule
    // vReleaseSurfaces depends on.
    p->hsurfPrimary = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(s), size, p->ulFormat);
    if (!p->hsurfPrimary) return FALSE;
    s->flFlags |= SURF_DEVICE;
    return TRUE;
  }
  // A bitmap managed by the engine lies directly over the screen's memory, where nothing could
  // turn the pixels, so any rotation is refused on this path.
  if (p->ulRotation) return FALSE;
  ALLOC_RECORD* a = s->pAlloc;
  p->hsurfPrimary = reinterpret_cast<HSURF>(EngCreateBitmap(size, static_cast<LONG>(p->cjPixel * a->cxPitch),
                                                            p->ulFormat, BMF_TOPDOWN | BMF_NOZEROINIT, a->pvCpu));
  if (!p->hsurfPrimary) return FALSE;
  // With no hooks the association in the next rows leaves all drawing on this surface to the
  // engine. Hence this must be cleared before bAssociatePrimary passes flHooks on.
  p->flHooks = 0;
  s->flFlags &= ~SURF_DEVICE;
  OptionWord(p, 1) |= 0x4000000;  // the engine draws everything
  return TRUE;
}
BOOL vDeletePrimarySurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->hsurfPrimary) EngDeleteSurface(p->hsurfPrimary);
  p->hsurfPrimary = nullptr;
  return TRUE;
}

BOOL bCreateSecondSurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (!p->pSecond) return TRUE;
  p->hsurfSecond = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(p->pSecond), SIZEL{p->pSecond->cx, p->pSecond->cy},
                                          p->ulFormat);
  if (!p->hsurfSecond) {
    // The memory goes before the record, because it is reached through the record. A copy of the
    // context is used, so the current run's own context is not touched by the two undo steps.
    // Unlike a failed allocation, a failed engine surface fails the row.
    STEP_CONTEXT tmp = *ctx;
    vFreeSecondMemory(&tmp);
    vFreeSecondRecord(&tmp);
    return FALSE;
  }
  p->pSecond->flFlags |= SURF_DEVICE;
  return TRUE;
}
BOOL vDeleteSecondSurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->hsurfSecond) EngDeleteSurface(p->hsurfSecond);
  p->hsurfSecond = nullptr;
  return TRUE;
}

BOOL bAssociatePrimary(STEP_CONTEXT* ctx) {
  return EngAssociateSurface(P(ctx)->hsurfPrimary, P(ctx)->hdev, P(ctx)->flHooks);
}

void vTellDisplaySurface(PDEV* p, ULONG id, HSURF h, ULONG hAlloc) {
  // The surface object is locked only for the length of the call and handed over as a plain
  // number. A null handle passes 0, which is how vClearDisplaySurface says that nothing is shown.
  SURFOBJ* so = h ? EngLockSurface(h) : nullptr;
  MmService<PFN_CMM_SET_DISPLAY_SURFACE>(id)(pMmDevice(p), p->hMemClient, hAlloc, reinterpret_cast<ULONG_PTR>(so));
  if (so) EngUnlockSurface(so);
}

BOOL bSetDisplaySurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // The surface reported is the one the display reads, as pShownSurface answers it, while the
  // engine surface is that of the primary. Without a shown surface the handle sent is 0.
  ALLOC_RECORD* shown = pShownSurface(p);
  vTellDisplaySurface(p, CMMQS_ID_CMM_SET_DISPLAY_SURFACE, p->hsurfPrimary, shown ? shown->hSurface : 0);
  return TRUE;
}
BOOL vClearDisplaySurface(STEP_CONTEXT* ctx) {
  vTellDisplaySurface(P(ctx), CMMQS_ID_CMM_SET_DISPLAY_SURFACE, nullptr, 0);
  return TRUE;
}
BOOL bSetPendingDisplaySurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pSecond && SecondAlloc(p))
    vTellDisplaySurface(p, CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE, p->hsurfSecond, SecondAlloc(p)->hSurface);
  return TRUE;
}

// ---- row 26 ----
// The saved mode against this PDEV's: depth and screen size, and with `refresh` the refresh rate too.
BOOL bSavedModeDiffers(PDEV* p, bool refresh = true) {
  // The adapter block is not tested here, so callers check it first. The order of the entries,
  // pixel size, width, height and refresh rate, must match the order in which bDisableDisplay
  // writes them.
  const ULONG* s = p->pAdapter->aulSavedMode;
  return s[0] != p->cjPixel || s[1] != p->cxScreen || s[2] != p->cyScreen || (refresh && s[3] != p->ulRefresh);
}

BOOL bInitBltControl(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // A PDEV whose role is not 1 gets the extra bit 0x8000, and the pixel size adds its own code
  // below. For role 2 at 4 bytes per pixel the word becomes 0x5200B0F0 and then 0x5200B6F0.
  p->ulBltControl = 0x520030F0 | (Role(p) == 1 ? 0 : 0x8000);
  p->ulColorMask2 = 0;
  switch (p->cjPixel) {
    case 1: p->ulBltControl |= 0x200, p->ulColorMask = 0xFF; break;
    case 2:
      // Two bytes per pixel can mean two layouts. A red mask of 0x7C00 marks the 5-5-5 one, which
      // uses 15 bits, so its color mask is 0x7FFF; anything else is taken as 5-6-5.
      if (p->aflMask[0] == 0x7C00) p->ulBltControl |= 0x300, p->ulColorMask = 0x7FFF;
      else p->ulBltControl |= 0x400, p->ulColorMask = 0xFFFF;
      break;
    default: p->ulBltControl |= 0x600, p->ulColorMask = 0xFFFFFF; break;
  }
  // The OpenGL pixel-format table of the older system: its four records are described nowhere and
  // nothing reads the pointer or the count, so none is offered and the count stays 0 on every system.
  p->pPixelFormats = nullptr;
  p->cPixelFormats = 0;
  if (MP_SHARED_ADAPTER* a = p->pAdapter) {
    // The flag is remembered first because the next line may clear it, and the owner must be told
    // in both cases. Saved as 1024 by 768 and now set to 1280 by 1024, the flag is cleared and
    // vNotifySavedModeOwner sends 0x285 and 0x48A; with an equal mode it stays and the owner gets
    // 0x284 and 0x488.
    const bool at_entry = a->ulSwitchWaiting != 0;
    if (a->ulSwitchWaiting && bSavedModeDiffers(p)) a->ulSwitchWaiting = 0;
    if (at_entry) vNotifySavedModeOwner(p);
  }
  // Only noted here. The notice itself goes out in bAnnounceMode, after the mode set has filled in
  // the controller masks, and both rows share the context that carries the bit.
  if (Role(p) == 2 && !(p->flView & 1) && HeadSlot(p, 0)) ctx->flRun |= RUN_TAKEOVER_NOTICE;
  return TRUE;
}

// ---- rows 27-34 ----
BOOL bRunModeSet(STEP_CONTEXT* ctx) {
  // The mode-set table runs with a context of its own, so its run marks do not mix with those of
  // the surface table. The hardware counts as usable only after every one of its rows has
  // succeeded.
  STEP_CONTEXT fresh{};
  fresh.ppdev = P(ctx);
  fresh.bForward = 1;
  if (!bRunSteps(&gModeSetTable, &fresh)) return FALSE;
  P(ctx)->flStatus |= PDEV_HW_USABLE;
  return TRUE;
}
// Waits for the engine before the device is reset and withdraws the usable mark afterwards. In a
// backward run vHidePointers comes earlier, so it still finds the mark set and can reach the
// cursor hardware.
BOOL vResetModeSet(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  vWaitEngineIdle(p);
  bMiniportRequest(p->hDriver, IOCTL_VIDEO_RESET_DEVICE, nullptr, 0, nullptr, 0);
  p->flStatus &= ~PDEV_HW_USABLE;
  return TRUE;
}

BOOL bResetPointerState(STEP_CONTEXT* ctx) {
  vResetCursorState(P(ctx));
  vCursorUpdateAll(P(ctx), 1, 1);
  return TRUE;
}
BOOL vHidePointers(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if ((p->flStatus & PDEV_HW_USABLE) && !(OptionWord(p, 1) & MPF0_DISABLE_CURSOR)) vCursorUpdateAll(p, 0, 1);
  vPointerCleanUp(p);
  return TRUE;
}

BOOL bLoadPalette(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // A PDEV without palette entries has nothing to load and succeeds. When there is a palette, the
  // miniport's answer decides the row, so a refused load ends the enable.
  if (!p->pPaletteEntries) return TRUE;
  VIDEO_CLUT clut{};
  clut.NumEntries = VIDEO_CLUT_ENTRIES;
  clut.FirstEntry = 0;
  for (ULONG i = 0; i < VIDEO_CLUT_ENTRIES; ++i) {
    const PALETTEENTRY& e = p->pPaletteEntries[i];
    clut.aEntries[i] = VIDEO_CLUT_ENTRY{e.peRed, e.peGreen, e.peBlue, 0};
  }
  return bMiniportRequest(p->hDriver, IOCTL_VIDEO_SET_COLOR_REGISTERS, &clut, sizeof clut, nullptr, 0);
}

BOOL bStartUpdateWorkerStep(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (ShadowRotation(p) && (p->flOrientation & ORIENT_WORKER)) return bStartUpdateWorker(p);
  return TRUE;
}
BOOL vStopUpdateWorkerStep(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (p->pShadowSurf) vFreeOffscreen(p, &p->pShadowSurf);
  return vStopUpdateWorker(p);
}

// The drawing routines' installers in their order, the first refusal ending the row; `lines` installs the
// line and path routines in their place.
BOOL bInitDrawingFuncs(PDEV* p, BOOL (*lines)(PDEV*)) {
  // The order of the calls is the order of installation, and the first one to answer FALSE keeps
  // the rest from running.
  return bInitBltFuncs(p) && bInitTextFuncs(p) && lines(p) && bInitAlphaFuncs(p) && bInitGradientFuncs(p) &&
         bInitTransparentFuncs(p) && bInitStretchFuncs(p);
}

#ifdef TQ_BOARD_BUILD
// A board of an array installs no line routines: the spanning layer draws its lines and paths itself.
BOOL bInitLineFuncsNone(PDEV*) { return TRUE; }
BOOL bInitFeatureFuncsBoard(STEP_CONTEXT* ctx) { return bInitDrawingFuncs(P(ctx), &bInitLineFuncsNone); }
#else
BOOL bInitLineAndStrokeFuncs(PDEV* p) { return bInitLineToFuncsStep(p) && bInitStrokeFuncsStep(p); }
BOOL bInitFeatureFuncs(STEP_CONTEXT* ctx) { return bInitDrawingFuncs(P(ctx), &bInitLineAndStrokeFuncs); }
#endif
BOOL vTermFeatureFuncsStep(STEP_CONTEXT* ctx) {
  vTermFeatureFuncs(P(ctx));
  return TRUE;
}

BOOL bCreateScratchSurfaces(STEP_CONTEXT* ctx) { return bCreatePuntSurfaces(P(ctx)); }
BOOL vDeletePuntSurfaces(STEP_CONTEXT* ctx) {
  vDeleteScratchSurfaces(P(ctx));
  return TRUE;
}

BOOL bInitTileRequests(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // The same option bit guards vResetTiling, so tiling that was never announced is not withdrawn
  // either. The request records are rebuilt from zero before tiling is switched on, and no earlier
  // request survives.
  if (OptionWord(p, 3) & MPF2_DISABLE_PRIMARY_TILING) return TRUE;
  for (CMM_TILING_REQUEST& t : p->aTileRequest) {
    t = {};
    t.ulSize = 48;
    t.flFlags = 4;
  }
  vSetPrimaryTiling(p, PDEV_TILING_1, 0);
  return TRUE;
}
BOOL vResetTiling(STEP_CONTEXT* ctx) {
  if (!(OptionWord(P(ctx), 3) & MPF2_DISABLE_PRIMARY_TILING)) vSetPrimaryTiling(P(ctx), 0, 0);
  return TRUE;
}

void vSetRotationAngle(PDEV* p) {
  MP_ROTATION_ANGLE r{p->ulRotation, (p->flBus & BUS_ALL_ROTATIONS) ? 0u : 1u};
  bMiniportRequest(p->hDriver, IOCTL_MP_SET_ROTATION_ANGLE, &r, sizeof r, nullptr, 0);
}

BOOL bAnnounceMode(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  vSetRotationAngle(p);
  ULONG ev = 0x48A;
  // A switch still waiting at this point means that bInitBltControl found the saved mode equal to
  // this one. The event without bit 0x2 is sent then, and the flag is used up.
  if (p->pAdapter && p->pAdapter->ulSwitchWaiting) {
    ev = 0x488;
    p->pAdapter->ulSwitchWaiting = 0;
  }
  if (ctx->flRun & RUN_TAKEOVER_NOTICE) {
    if (PDEV* first = HeadSlot(p, 0)) {
      // The first head hears of the takeover with the mask it had until now; only afterwards are
      // this head's controllers taken out. With a first mask of 3 and 2 for this head, the notice
      // carries 3 and the first head keeps 1.
      vNotifyDisplayEvent(first, 0x10000, first->ulNewControllerMask);
      first->ulNewControllerMask &= ~(p->ulNewControllerMask & 3);
    }
  }
  Event(p, ev);
  return TRUE;
}

// ---- the mode-set table ----
BOOL bResumeQueueClients(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // The first resume on an adapter sends 5 and sets the shared flag, and resumes after it send 69.
  // With capability word 2 bit 0x20, or without an adapter block, the code stays 5 and the flag is
  // not set. vSuspendQueueClients mirrors this with 9 or, once the flag is set, 41.
  ULONG code = 5;
  if (!(ulCap(p, 2) & 0x20) && p->pAdapter) {
    if (p->pAdapter->ulFlags & ADAPTER_QUEUE_RESUMED) code = 69;
    else p->pAdapter->ulFlags |= ADAPTER_QUEUE_RESUMED;
  }
  MmService<PFN_QS_CLIENT_FLAGS>(CMMQS_ID_QS_CLIENT_STATE_CONTROL)(p->hMemClient, code);
  return TRUE;
}
BOOL vSuspendQueueClients(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  MmService<PFN_QS_CLIENT_FLAGS>(CMMQS_ID_QS_CLIENT_STATE_CONTROL)(
      p->hMemClient, (AdapterFlags(p) & ADAPTER_QUEUE_RESUMED) ? 41 : 9);
  // Only the first controller's register is touched, and only if this view owns that controller
  // and no escape surface is on the display that would still need the two bits.
  if (!(ulQueueFlags(p) & QS_ESCAPE_SHOWN) && (ViewMask(p) & 1))
    vWriteRegister(p, 0x228, ulReadRegister(p, 0x228) & ~0xA000u);
  return TRUE;
}

// The display-start flip mode: at the vertical blank, or at once with DisableVBlankFlip.
void vSetFlipControl(PDEV* p) {
  const bool off = OptionWord(p, 4) & MPF3_DISABLE_VBLANK_FLIP;
  // The second controller's register is written only on chips that report one. Each write reads
  // the register first and changes bit 16 alone. The status flag then records the choice so that
  // it can be tested without a register read.
  const int controllers = (ulCap(p, 0) & 0x4) ? 2 : 1;
  for (int c = 0; c < controllers; ++c) {
    const ULONG reg = c ? 0x328 : 0x228;
    const ULONG v = ulReadRegister(p, reg);
    vWriteRegister(p, reg, off ? (v | 0x10000) : (v & ~0x10000u));
  }
  if (off) p->flStatus |= PDEV_FLIP_CONTROL;
  else p->flStatus &= ~PDEV_FLIP_CONTROL;
}
BOOL bSetFlipControlStep(STEP_CONTEXT* ctx) {
  vSetFlipControl(P(ctx));
  return TRUE;
}

// Placed before the mode change so that drawing to the old screen has finished by then. With
// shadow rotation there are two surfaces that may have work outstanding, so both are waited for.
// The idle table uses this same step when the display is dropped.
BOOL bWaitDisplayIdle(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (ALLOC_RECORD* a = PrimaryAlloc(p)) vWaitSurfaceIdle(p, a);
  if (ShadowRotation(p) && p->pShadowSurf) vWaitSurfaceIdle(p, p->pShadowSurf);
  return TRUE;
}

BOOL bSetDisplayMode(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  ALLOC_RECORD* shown = pShownSurface(p);
  MP_SET_DISPLAY_MODE m{};
  if (p->cjPixel == 2 && !(OptionWord(p, 2) & MPF1_DISABLE_565)) m.Mode.ulFlags |= 0x200;
  // Read once and used twice, so the request flag and the note left in ulModeSetFlag after success
  // agree even if the queue flags change during the call.
  const bool escape_shown = ulQueueFlags(p) & QS_ESCAPE_SHOWN;
  if (escape_shown) m.Mode.ulFlags |= 0x80000;
  m.Mode.ulWidth = p->cxMode;
  m.Mode.ulHeight = p->cyMode;
  m.Mode.ulBitsPerPixel = p->cjPixel * 8;
  m.Mode.ulRefreshRate = p->ulRefresh;
  // The address comes from the surface actually shown, and its pitch is in pixels. With no shown
  // surface both fields stay 0 from the initialisation.
  if (shown) {
    m.ulSurfaceOffset = shown->ulDisplayOffset;
    m.ulPitch = shown->cxPitch;
  }
  // A refused mode set leaves the view without controllers: the step fails, so the enable fails and the
  // caller can try another mode, instead of a desktop that no controller shows.
  ULONG mask = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_DISPLAY_MODE, &m, sizeof m, &mask, sizeof mask)) return FALSE;
  p->ulNewControllerMask = mask;
  if (escape_shown) p->ulModeSetFlag = 1;
  vWriteRegister(p, 0x1A8, 0);
  vWriteRegister(p, 0x1B0, 0);
  vWriteRegister(p, 0x1AC, 0);
  return TRUE;
}
BOOL vResetDisplay(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // The engine is quieted before the device is reset. After that the busy mark no longer holds,
  // and the idle count goes up.
  MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_QUIESCE_ENGINE)(p->hMemClient);
  p->flStatus &= ~PDEV_ENGINE_BUSY;
  ++p->ulIdleCount;
  bMiniportRequest(p->hDriver, IOCTL_VIDEO_RESET_DEVICE, nullptr, 0, nullptr, 0);
  return TRUE;
}

BOOL bNotifyModeSet(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return TRUE;
  // Bit 0x4 is the miniport's (both views set, which it has just renewed); the notice is the driver's own.
  if (a->ulFlags & SHARED_MODE_NOTICE) {
    Event(p, 32);
    a->ulFlags &= ~SHARED_MODE_NOTICE;
  } else if (a->ulFlags & SHARED_SAVE_MODE) {
    Event(p, 32);
    if (a->ulFlags & MP_SHARED_BOTH_VIEWS_SET) a->ulFlags |= SHARED_MODE_NOTICE;
    a->ulFlags &= ~SHARED_SAVE_MODE;
  }
  return TRUE;
}
BOOL vNotifyModeReset(STEP_CONTEXT* ctx) {
  Event(P(ctx), 0x285);
  return TRUE;
}

BOOL bReadControllerTimings(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  // Cleared before the loop because the loop can only set it: one controller whose visible area
  // differs from the mode is enough.
  p->flStatus &= ~PDEV_PARTIAL_VIEW;
  const ULONG mask = ViewMask(p);
  for (ULONG c = 0; c < 2; ++c) {
    if (!(mask & (1u << c))) continue;
    MP_CONTROLLER_TIMING t{};
    ULONG got = 0;
    // Both rectangles start as the full mode, so a refused or short query reads as a full view.
    // With a mode of 1600 by 1200 and a reported area of 1280 by 1024 the widths differ, and the
    // view is marked partial.
    RECTL visible{0, 0, static_cast<LONG>(p->cxMode), static_cast<LONG>(p->cyMode)}, timing = visible;
    if (bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_CONTROLLER_TIMING, &c, sizeof c, &t, sizeof t, &got) &&
        got == sizeof t) {
      std::memcpy(&visible, t.aulVisible, sizeof visible);
      std::memcpy(&timing, t.aulTiming, sizeof timing);
    }
    if (visible.right - visible.left != static_cast<LONG>(p->cxMode) ||
        visible.bottom - visible.top != static_cast<LONG>(p->cyMode))
      p->flStatus |= PDEV_PARTIAL_VIEW;
    p->arclVisible[c] = visible;
    p->arclTiming[c] = timing;
  }
  // The display layer's word on the controllers: the first one's information flag, and per controller of
  // the view its configuration flags (interlaced or special timing, the second query flag). A refused
  // query answers no flags. The interlace flags describe the mode now set, so each query starts them clear
  // (set only, they would outlive an interlaced mode and keep the pointer at double-scan height).
  DAL_CONTROLLER_INFO_REPLY info;
  if (bDalGetControllerInfo(p, &info, 0, p->ulView) && (info.ulFlags & DAL_CONTROLLER_INFO_BORDER))
    p->flStatus |= PDEV_QUERY_1;
  else
    p->flStatus &= ~PDEV_QUERY_1;
  p->flStatus &= ~(PDEV_QUERY_2 | PDEV_INTERLACED_1 | PDEV_INTERLACED_2);
  DAL_CONTROLLER_CONFIG config;
  if ((mask & 1) && bDalGetControllerConfig(p, &config, 0, p->ulView)) {
    if (config.ulStatusFlags & DAL_CONFIG_STATUS_STATE) p->flStatus |= PDEV_QUERY_2;
    if (config.ulStatusFlags & DAL_CONFIG_STATUS_GENERAL_BIT0) p->flStatus |= PDEV_INTERLACED_1;
  }
  if ((mask & 2) && bDalGetControllerConfig(p, &config, 1, p->ulView) &&
      (config.ulStatusFlags & DAL_CONFIG_STATUS_GENERAL_BIT0))
    p->flStatus |= PDEV_INTERLACED_2;
  return TRUE;
}

// The offset control of the view's controllers: bit 28 set, bit 29 clear.
void vSetOffsetControl(PDEV* p) {
  const ULONG mask = ViewMask(p);
  for (ULONG c = 0; c < 2; ++c) {
    if (!(mask & (1u << c))) continue;
    const ULONG reg = c ? 0x328 : 0x228;
    vWriteRegister(p, reg, (ulReadRegister(p, reg) | 0x10000000) & ~0x20000000u);
  }
}

// The surface registers of the first controller (and of the second where the chip has one) back to
// their reset state.
void vResetSurfaceRegisters(PDEV* p) {
  // The mask keeps the top four bits of each 16-bit half and clears the lower twelve: 0x12345678
  // becomes 0x10005000.
  vWriteRegister(p, 0x350, ulReadRegister(p, 0x350) & 0xF000F000);
  vWriteRegister(p, 0x354, ulReadRegister(p, 0x354) & 0xF000F000);
  vWriteRegister(p, 0x228, ulReadRegister(p, 0x228) | 0x240);
  if (ulCap(p, 0) & 0x4) {
    vWriteRegister(p, 0x358, ulReadRegister(p, 0x358) & 0xF000F000);
    vWriteRegister(p, 0x35C, ulReadRegister(p, 0x35C) & 0xF000F000);
    vWriteRegister(p, 0x328, ulReadRegister(p, 0x328) | 0x300);
  }
}

BOOL bQueryCurrentMode(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  vSetOffsetControl(p);
  if (ulCap(p, 3) & 0x8000) vResetSurfaceRegisters(p);
  // These three describe the mode now set, so they are cleared before the query. A refused or
  // short answer, or one without attribute bit 0x4, leaves them clear and still lets the row
  // succeed.
  p->flStatus &= ~(PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS | PDEV_ORIGINS_DIFFER);
  VIDEO_MODE_INFORMATION vmi{};
  ULONG got = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_VIDEO_QUERY_CURRENT_MODE, nullptr, 0, &vmi, sizeof vmi, &got) ||
      got < sizeof vmi || !(vmi.DriverSpecificAttributeFlags & 0x4))
    return TRUE;
  // A mode more than twice as wide as high, or at least 3840 wide, counts as split into columns:
  // 2560 by 1024 passes because 2048 is less than 2560. A mode higher than wide, such as 1280 by
  // 2048, counts as split into rows.
  if (p->cyMode * 2 < p->cxMode || p->cxMode >= 3840) p->flStatus |= PDEV_SPLIT_COLUMNS;
  if (p->cxMode < p->cyMode) p->flStatus |= PDEV_SPLIT_ROWS;
  if (p->arclVisible[0].top < p->arclVisible[1].top || p->arclVisible[0].left < p->arclVisible[1].left)
    p->flStatus |= PDEV_ORIGINS_DIFFER;
  if (!(p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS))) return TRUE;
  const bool above2048 = p->cxMode > 2048 || p->cyMode > 2048;
  if (ulCap(p, 4) & 0x180) {
    if (above2048) OptionWord(p, 1) |= 0xEE00;
  } else {
    // On chips without the 0x180 capability bits there are two limits. A 2560 by 1024 mode is
    // above 2048 but not above 2656 and gets 0xE20 only; at 3200 wide both tests pass and the bits
    // add up to 0xEE20.
    if (above2048) OptionWord(p, 1) |= 0xE20;
    if (p->cxMode > 2656 || p->cyMode > 2656) OptionWord(p, 1) |= 0xE000;
  }
  return TRUE;
}

BOOL bProgramDisplaySurface(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  const ULONG mask = ViewMask(p);
  CMM_PROGRAM_DISPLAY_REQUEST r{};
  r.pDevice = pMmDevice(p);
  r.pClient = p->hMemClient;
  r.Parameters.ulSize = CMM_DISPLAY_PARAMETERS_SIZE;
  r.Parameters.ulOverlayHead = mask;
  // The first controller's area is used if the view owns it, otherwise the second's. The
  // rectangles are those stored by bReadControllerTimings, so that row must come earlier, as it
  // does in both tables that use this step.
  const RECTL& v = p->arclVisible[(mask & 1) ? 0 : 1];
  r.Parameters.lLeft = v.left;
  r.Parameters.lTop = v.top;
  r.Parameters.lRight = v.right;
  r.Parameters.lBottom = v.bottom;
  r.Parameters.ulDisplayValue = p->ulRotation;
  r.flFlags = Bit(ulCap(p, 1), 25);
  MmService<PFN_CMM_PROGRAM_DISPLAY_SURFACE>(CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE)(&r);
  return TRUE;
}

BOOL bCheckMemoryType(STEP_CONTEXT* ctx) {
  PDEV* p = P(ctx);
  if (!(ulCap(p, 4) & 0x10) && (ulReadRegister(p, 0x1C) & 0x20000000)) {
    // Only options are narrowed here and the row succeeds either way. The mask includes
    // 0x40000000, the same DMA copy disable bit that bApplyModeResult sets when no block was
    // granted.
    OptionWord(p, 1) |= 0x4000FEFF;
    OptionWord(p, 4) |= 0x1000;  // DisableOpenGL
  }
  return TRUE;
}

// Pairs a forward step with its undo. A step that leaves nothing to take back is paired with
// bStepNop, and a row of two null pointers ends a table.
#define ROW(d, u) {d, u, 0, 0, 0}

// The order carries the dependencies. Sizes and role come first, then the memory manager's mode,
// the records before their memory, the memory before the engine surfaces, the surfaces before the
// mode set, and the announcements last. A new row must stand after everything it reads and ahead
// of everything that reads its result, and its undo must cope with the rows after it being gone
// already.
constexpr STEP_ROW kSurfaceRows[] = {
    ROW(bInitScreenSize, vTermScreenSize),
    ROW(bInitControllerFuncs, bStepNop),
    ROW(bSetHeadRole, bStepNop),
    ROW(bEvictFirstHeadBitmaps, bStepNop),
    ROW(bSetDisplayModeMM, vDetachHeadClient),
    ROW(bDisableTsInterrupt, bStepNop),
    ROW(bQueryStatistics, bStepNop),
    ROW(bAllocHeapBlock, vFreeHeapBlock),
    ROW(bStepNop, bStepNop),
    ROW(bInitGlyphCacheStep, vFreeGlyphCacheStep),
    ROW(bRestoreEngineState, bStepNop),
    ROW(bInitCaptureStep, bStepNop),
    ROW(bNotifyCaptureStart, bStepNop),
    ROW(bAllocPrimaryRecord, vFreePrimaryRecord),
    ROW(bAllocSecondRecord, vFreeSecondRecord),
    ROW(bAllocShadowBuffers, vFreeShadowBuffers),
    ROW(bAllocPrimaryMemory, vFreePrimaryMemory),
    ROW(bAllocSecondMemory, vFreeSecondMemory),
    ROW(bInitPrimaryRecord, bStepNop),
    ROW(bInitSecondRecord, bStepNop),
    ROW(bAllocRotateTemps, vFreeRotateTemps),
    ROW(bCreatePrimarySurface, vDeletePrimarySurface),
    ROW(bCreateSecondSurface, vDeleteSecondSurface),
    ROW(bAssociatePrimary, bStepNop),
    ROW(bSetDisplaySurface, vClearDisplaySurface),
    ROW(bSetPendingDisplaySurface, bStepNop),
    ROW(bInitBltControl, bStepNop),
    ROW(bRunModeSet, vResetModeSet),
    ROW(bResetPointerState, vHidePointers),
    ROW(bLoadPalette, bStepNop),
    ROW(bStartUpdateWorkerStep, vStopUpdateWorkerStep),
#ifdef TQ_BOARD_BUILD
    ROW(bInitFeatureFuncsBoard, vTermFeatureFuncsStep),
#else
    ROW(bInitFeatureFuncs, vTermFeatureFuncsStep),
#endif
    ROW(bCreateScratchSurfaces, vDeletePuntSurfaces),
    ROW(bInitTileRequests, vResetTiling),
    ROW(bAnnounceMode, bStepNop),
    ROW(bNotifyCaptureReady, bStepNop),
    ROW(nullptr, nullptr),
};
// 36 steps and the closing null row. The count in gSurfaceEnableTable leaves the null row out, so
// adding a step means changing both numbers.
static_assert(sizeof kSurfaceRows / sizeof kSurfaceRows[0] == 37);

// Only what a drop takes away is made again. The records and engine surfaces survive a drop, so
// this table creates none of them, and its allocation rows rely on the primary record being there.
constexpr STEP_ROW kReEnableRows[] = {
    ROW(bRestoreEngineState, bStepNop),
    ROW(bAllocShadowBuffers, vFreeShadowBuffers),
    ROW(bEvictFirstHeadBitmaps, bStepNop),
    ROW(bAllocPrimaryMemory, bStepNop),
    ROW(bAllocRotateTemps, vFreeRotateTemps),
    ROW(bSetDisplaySurface, vClearDisplaySurface),
    ROW(bCreateScratchSurfaces, vDeletePuntSurfaces),
#ifdef TQ_BOARD_BUILD
    ROW(bInitFeatureFuncsBoard, vTermFeatureFuncsStep),
#else
    ROW(bInitFeatureFuncs, vTermFeatureFuncsStep),
#endif
    ROW(nullptr, nullptr),
};
static_assert(sizeof kReEnableRows / sizeof kReEnableRows[0] == 9);

// Runs forward inside the surface enable and again on a display's return, and backward when the
// display is dropped. The mode must be set before the controllers' timings are read, and the
// timings must be read before the split flags and the display surface are worked out from them.
constexpr STEP_ROW kModeSetRows[] = {
    ROW(bResumeQueueClients, vSuspendQueueClients),
    ROW(bSetFlipControlStep, bStepNop),
    ROW(bWaitDisplayIdle, bStepNop),
    ROW(bSetDisplayMode, vResetDisplay),
    ROW(bNotifyModeSet, vNotifyModeReset),
    ROW(bReadControllerTimings, bStepNop),
    ROW(bQueryCurrentMode, bStepNop),
    ROW(bProgramDisplaySurface, bStepNop),
    ROW(bCheckMemoryType, bStepNop),
    ROW(bStepNop, bStepNop),
    ROW(nullptr, nullptr),
};
static_assert(sizeof kModeSetRows / sizeof kModeSetRows[0] == 11);

// The part of the mode set that depends only on the view's controllers: their rectangles are read
// anew and the display surface is programmed from them, without setting the mode again.
constexpr STEP_ROW kControllerRefreshRows[] = {
    ROW(bReadControllerTimings, bStepNop),
    ROW(bProgramDisplaySurface, bStepNop),
    ROW(bStepNop, bStepNop),
    ROW(nullptr, nullptr),
};
constexpr STEP_ROW kIdleRows[] = {ROW(bWaitDisplayIdle, bStepNop), ROW(nullptr, nullptr)};

#undef ROW

}  // namespace

// The numbers count the steps without the closing null row and have to follow the arrays above.
const STEP_TABLE gSurfaceEnableTable{36, kSurfaceRows};
const STEP_TABLE gReEnableTable{8, kReEnableRows};
const STEP_TABLE gModeSetTable{10, kModeSetRows};
const STEP_TABLE gControllerRefreshTable{3, kControllerRefreshRows};
const STEP_TABLE gIdleTable{1, kIdleRows};

// ---- shared with the mode and tiling parts ----
void vWaitSurfaceIdle(PDEV* p, ALLOC_RECORD* a) {
  if (p->hQueue && a) {
    const ULONG bus = p->pAdapter ? p->pAdapter->ulBusFlags : 0;
    // With a running queue on such a bus, a packet covering the surface is put into the ring, and
    // the wait at the end then covers it too. Otherwise the controller's own engine setup is
    // called. If no ring space can be had the packet is left out, but the wait still happens.
    if ((bus & 0x280) && (ulQueueFlags(p) & QS_FLAG_RUNNING)) {
      // The height is derived from the allocation, so it includes lines beyond the visible ones:
      // 3145728 bytes at a pitch of 4096 are 768 rows. A zero pitch falls back to the recorded
      // height. The packet below fills exactly the eight words reserved for it.
      const ULONG rows = a->lPitch ? a->cjSize / a->lPitch : a->cy;
      if (ULONG* q = pulReserveRing(p, 8)) {
        *q++ = 0xC0069A00;
        *q++ = (p->ulBltControl & ~0x20u) | 0xF0000A;
        *q++ = a->ulPitchOffset;
        *q++ = 0;
        *q++ = 0x1FFF1FFF;
        *q++ = 0;
        *q++ = 0;
        *q++ = a->cx << 16 | rows;
        vCommitRing(p, q);
      }
    } else if (p->controller.InitEngine) {
      p->controller.InitEngine(p, a);
    }
  }
  vWaitEngineIdle(p);
}

void vReleaseRotateTemps(PDEV* p) {
  // A temporary in video memory is freed as a surface, and pvRotateTemp is then just its CPU
  // address and must not be freed as well. If the record is the embedded one, pvRotateTemp is the
  // allocation itself.
  if (p->pRotateTempSurf && p->pRotateTempSurf != &p->allocShadowLocal) vFreeOffscreen(p, &p->pRotateTempSurf);
  else if (p->pvRotateTemp) vFreeDriverMem(p, p->pvRotateTemp, TAG_ROTATE_TEMP);
  p->pvRotateTemp = nullptr;
  p->pRotateTempSurf = nullptr;
  p->allocShadowLocal = ALLOC_RECORD{};
  if (p->pRotateTempSurf2) vFreeOffscreen(p, &p->pRotateTempSurf2);
  if (p->pvRotateTempSrc) vFreeDriverMem(p, p->pvRotateTempSrc, TAG_ROTATE_TEMP);
  p->pvRotateTempSrc = nullptr;
  if (p->pShadowSurf) vFreeOffscreen(p, &p->pShadowSurf);
  // The marks sit on the primary's memory, so callers that free that memory run this function
  // first. It also covers the shadow surface and scratch, and so serves both kinds of rotation.
  if (ALLOC_RECORD* a = PrimaryAlloc(p)) a->flFlags &= ~(ALLOC_SCREEN_SIZED | ALLOC_FROM_HEAP | ALLOC_ROTATED);
  if (p->pvRotateScratch) vFreeDriverMem(p, p->pvRotateScratch, TAG_CACHE);
  p->pvRotateScratch = p->pvRotateScratch1 = p->pvRotateScratch2 = nullptr;
  if (p->pPrimary) {
    p->pPrimary->cx = static_cast<LONG>(p->cxMode);
    p->pPrimary->cy = static_cast<LONG>(p->cyMode);
  }
}

void vNotifySavedModeOwner(PDEV* p) {
  MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a || !a->Driver.pvSavedModeOwner) return;
  auto* owner = static_cast<PDEV*>(a->Driver.pvSavedModeOwner);
  // The waiting flag tells whether the saved mode is still to be resumed, so callers settle it
  // before they call. The owner is forgotten after its two events, which makes this a single
  // notice however often it is called.
  const bool saved = a->ulSwitchWaiting != 0;
  Event(owner, saved ? 0x284 : 0x285);
  Event(owner, saved ? 0x488 : 0x48A);
  a->Driver.pvSavedModeOwner = nullptr;
}

void vChangeTiming(PDEV* p, ULONG value) {
  ALLOC_RECORD* a = PrimaryAlloc(p);
  // Without primary memory there is nothing to wait for, and the request goes out with offset and
  // pitch 0.
  if (a) vWaitEngineIdle(p);
  MP_CHANGE_TIMING m{};
  m.Mode.ulWidth = p->cxMode;
  m.Mode.ulHeight = p->cyMode;
  m.Mode.ulBitsPerPixel = p->cjPixel * 8;
  m.Mode.ulRefreshRate = p->ulRefresh;
  if (a) {
    m.ulSurfaceOffset = a->ulDisplayOffset;
    m.ulPitch = a->cxPitch;
  }
  m.ulRequest = value;
  // The controller mask counts only when the miniport reports it; a timing change keeps the controllers.
  ULONG mask = 0, returned = 0;
  if (bMiniportRequest(p->hDriver, IOCTL_MP_CHANGE_TIMING, &m, sizeof m, &mask, sizeof mask, &returned) &&
      returned >= sizeof mask)
    p->ulNewControllerMask = mask;
}

// ---- entry points ----
namespace {

// The surface step table under the device lock; the PDEV's primary surface, or null.
HSURF hsurfEnableSteps(PDEV* p) {
  STEP_CONTEXT ctx{};
  ctx.ppdev = p;
  ctx.bForward = 1;
  // The context starts with no run marks, so only what this run allocates can be marked as its
  // own.
  return bRunSteps(&gSurfaceEnableTable, &ctx) ? p->hsurfPrimary : nullptr;
}

}  // namespace

#ifdef TQ_BOARD_BUILD
// A board's surface: the spanning layer hands its own board PDEV, and the array is the point.
HSURF bEnableBoardSurface(DHPDEV dhpdev) {
  PDEV* p = reinterpret_cast<PDEV*>(dhpdev);
  if (!p) return nullptr;
  vBeginHeavyOp(W_ENABLE_SURFACE);
  const HSURF h = hsurfEnableSteps(p);
  vEndHeavyOp(W_ENABLE_SURFACE);
  return h;
}
#else
HSURF DrvEnableSurface(DHPDEV dhpdev) {
  vBeginHeavyOp(W_ENABLE_SURFACE);
  PDEV* p = ppdevChecked(dhpdev);
  HSURF h = nullptr;
  MP_ARRAY_CONFIG array;
  // A surface is made here only when the array configuration can be read and the device is neither
  // a multi-screen array nor a member of one. In every other case the answer is null, and the
  // closing call of the bracket is still reached.
  if (p && bQueryArrayConfig(p->hDriver, &array) && !(array.ulFlags & (MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER)))
    h = hsurfEnableSteps(p);
  vEndHeavyOp(W_ENABLE_SURFACE);
  return h;
}
#endif

namespace {

// Deletes an engine surface outside the bracket (the engine may call back into the driver), then tells
// the memory manager the surface is no longer shown. FALSE: the engine kept it.
BOOL bDeleteEngineSurface(PDEV* p, HSURF* ph, ULONG id) {
  if (!*ph) return TRUE;
  vStepOutOfHeavyOp(W_DISABLE_SURFACE);
  const BOOL ok = EngDeleteSurface(*ph);
  vStepBackIntoHeavyOp(W_DISABLE_SURFACE);
  // On refusal the handle is left in place. The caller takes this as the sign that the engine can
  // still reach the record and must not free it.
  if (!ok) return FALSE;
  *ph = nullptr;
  MmService<PFN_CMM_SET_DISPLAY_SURFACE>(id)(pMmDevice(p), p->hMemClient, 0, 0);
  return TRUE;
}

// A surface the engine keeps loses its memory but keeps its records.
void vGiveBackMemory(PDEV* p, ALLOC_RECORD* a, ULONG id) {
  // The handle doubles as the mark that there is memory to give back, so a second call does
  // nothing. It is cleared, and the display surface withdrawn, only when the free reports success
  // with zero.
  if (!a || !a->hSurface) return;
  CMM_SURFACE_REQUEST f{};
  f.ulSize = CMM_SURFACE_REQUEST_SIZE;
  f.flFlags = 4;
  f.hClient = p->memHeap.ulHandle;
  f.hSurface = a->hSurface;
  if (MmService<PFN_CMM_FREE_SURFACE>(CMMQS_ID_CMM_FREE_SURFACE)(p->hMemClient, &f) == 0) {
    a->hSurface = 0;
    MmService<PFN_CMM_SET_DISPLAY_SURFACE>(id)(pMmDevice(p), p->hMemClient, 0, 0);
  }
}

// The engine surface goes first, because it holds the record's address. If the engine gives it up,
// the temporaries, the memory and the record follow in that order, each reached through the next.
// If it does not, only the video memory is given back and the record stays valid for later calls.
// Both surfaces are handled alike, each with its own service.
void vReleaseSurfaces(PDEV* p) {
  if (p->pPrimary) {
    if (bDeleteEngineSurface(p, &p->hsurfPrimary, CMMQS_ID_CMM_SET_DISPLAY_SURFACE)) {
      vReleaseRotateTemps(p);
      if (p->pPrimary->pAlloc) vFreeOffscreen(p, &p->pPrimary->pAlloc);
      vFreeDriverMem(p, p->pPrimary, TAG_SCREEN_RECORD);
      p->pPrimary = nullptr;
    } else {
      vGiveBackMemory(p, p->pPrimary->pAlloc, CMMQS_ID_CMM_SET_DISPLAY_SURFACE);
    }
  }
  if (p->pSecond) {
    if (bDeleteEngineSurface(p, &p->hsurfSecond, CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE)) {
      if (p->pSecond->pAlloc) vFreeOffscreen(p, &p->pSecond->pAlloc);
      vFreeDriverMem(p, p->pSecond, TAG_SCREEN_RECORD);
      p->pSecond = nullptr;
    } else {
      vGiveBackMemory(p, p->pSecond->pAlloc, CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE);
    }
  }
}

}  // namespace

// Frees through its own sequence rather than by running the enable table backward, since the run
// marks of that table ended with its context. Caches and tiling go while the surfaces still exist,
// and the offscreen heap is emptied last, after everything allocated from it has been released.
void DrvDisableSurface(DHPDEV dhpdev) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p) return;
  vBeginHeavyOp(W_DISABLE_SURFACE);
  // Role 1 belongs to slot 0 and any other role to slot 1. A PDEV that no longer holds its slot
  // does not ask the miniport to enumerate again.
  const bool own_slot = HeadSlot(p, Role(p) == 1 ? 0 : 1) == p;
  if (((ulCap(p, 4) & 0x4) || !(OptionWord(p, 4) & MPF3_DISABLE_FAKE_OS_DUALVIEW_NOTIFY)) && own_slot)
    bMiniportRequest(p->hDriver, IOCTL_MP_REENUMERATE_CHILDREN, nullptr, 0, nullptr, 0);
  MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_INVALIDATE_CONTEXTS)(p->hMemClient);
  vPointerCleanUp(p);
  if (!(OptionWord(p, 4) & MPF3_DISABLE_AAFONT_CACHE)) vFreeGlyphCachePages(p);
  // The surface's tiling ends with it (as the drop ends it): the memory manager and the miniport hear of
  // it now, and a surface enabled again on this device starts untiled, so its tiling row tells them anew.
  if (p->flStatus & PDEV_TILING) {
    if ((p->flStatus & PDEV_HW_USABLE) && !(OptionWord(p, 3) & MPF2_DISABLE_PRIMARY_TILING)) vSetPrimaryTiling(p, 0, 0);
    p->flStatus &= ~PDEV_TILING;
  }
  vTermBltFuncs(p);  // the scratch surface lives on the mode's shared block
  vReleaseSurfaces(p);
  vStopUpdateWorker(p);
  vFreeOffscreenAll(p);
  vEndHeavyOp(W_DISABLE_SURFACE);
}

// ---- the display's drop and return ----
namespace {

// By the view's controllers and their parked cursors (the parking bits moved off the miniport's 0x8 and
// 0x10, which its display-state reset takes, to the driver's own bits).
bool bSaveModeWanted(PDEV* p) {
  const ULONG f = AdapterFlags(p), mask = ViewMask(p);
  const bool parked1 = f & SHARED_CURSOR_PARKED_1, parked2 = f & SHARED_CURSOR_PARKED_2;
  // With both views set, saving is skipped only if both cursors are parked. Otherwise an unparked
  // first controller is enough, and the second counts only when it is the view's sole controller:
  // a mask of 3 with the first cursor parked answers false.
  if (f & MP_SHARED_BOTH_VIEWS_SET) return !(parked1 && parked2);
  if ((mask & 1) && !parked1) return true;
  return mask == 2 && !parked2;
}

// The primary's and the second surface's video memory, given back as a display drop gives it back.
void vFreeScreenMemory(PDEV* p) {
  // Only the memory goes; the records and engine surfaces remain, which is what the re-enable
  // table builds on.
  if (p->pPrimary && p->pPrimary->pAlloc) vFreeOffscreen(p, &p->pPrimary->pAlloc);
  if (p->pSecond && p->pSecond->pAlloc) vFreeOffscreen(p, &p->pSecond->pAlloc);
}

BOOL bReEnableDisplay(PDEV* p) {
  // The head must be attached again before any row allocates, as bDisableDisplay detached it at
  // its end. Two contexts are used below, so that a failed mode set can still run the re-enable
  // table backward with its own context.
  MmService<PFN_CMM_HEAD_CLIENT>(CMMQS_ID_CMM_SET_HEAD_CLIENT)(pMmDevice(p), p->hMemClient);
  STEP_CONTEXT ctx{};
  ctx.ppdev = p;
  ctx.bForward = 1;
  if (!bRunSteps(&gReEnableTable, &ctx)) return FALSE;
  STEP_CONTEXT mode{};
  mode.ppdev = p;
  mode.bForward = 1;
  if (!bRunSteps(&gModeSetTable, &mode)) {
    // The display stays without hardware: what the re-enable table made goes back, the primary's memory
    // (whose row has no undo) as a drop frees it, so that the next return starts from nothing.
    ctx.bForward = 0;
    bRunSteps(&gReEnableTable, &ctx);
    vFreeScreenMemory(p);
    return FALSE;
  }
  // Set ahead of the steps that follow, which deal with a live display: worker, line routines,
  // cursor and tiling. Compare bDisableDisplay, where these are stopped while the mark is still
  // set.
  p->flStatus |= PDEV_HW_USABLE;
  if (ShadowRotation(p) && (p->flOrientation & ORIENT_WORKER)) bStartUpdateWorker(p);
  bInitLineFuncs(p, 1);
  if (!(OptionWord(p, 1) & MPF0_DISABLE_CURSOR)) vCursorUpdateAll(p, 1, 1);
  if (!(OptionWord(p, 3) & MPF2_DISABLE_PRIMARY_TILING)) vSetPrimaryTiling(p, PDEV_TILING_1, 0);
  vSetRotationAngle(p);
  MP_SHARED_ADAPTER* a = p->pAdapter;
  // Depth and size decide here and the refresh rate is left out, so a display returning at another
  // rate still counts as the same mode. The flag must be read before it is cleared below.
  const bool same = a && a->ulSwitchWaiting && !bSavedModeDiffers(p, false);
  Event(p, same ? 0x4A8 : 0x4AA);
  if (a) a->ulSwitchWaiting = 0;
  return TRUE;
}

// `mask`: the view's controllers before the drop took them.
void vRestoreTextMode(PDEV* p, ULONG mask) {
  ULONG keep[2] = {};
  const bool regs = !(p->flAdapter & 0x2);
  // Bit 0x100 of both registers is saved because the BIOS call may change it, and afterwards it is
  // put back without touching the other bits. Adapters with flag 0x2 skip both halves.
  if (regs) keep[0] = ulReadRegister(p, 0xD60) & 0x100, keep[1] = ulReadRegister(p, 0xD68) & 0x100;
  if (!(AdapterFlags(p) & MP_SHARED_BOTH_VIEWS_SET) && (mask & 1)) {
    MP_VIDEO_BIOS_CALL text{};
    // In the video BIOS convention this is function 0, set mode, with mode 3, the 80 by 25 color
    // text mode. It is called only if the view had the first controller and not both views are
    // set.
    text.usAx = 3;
    bCallVideoBios(p, &text);
  }
  if (regs) {
    vWriteRegister(p, 0xD60, (ulReadRegister(p, 0xD60) & ~0x100u) | keep[0]);
    vWriteRegister(p, 0xD68, (ulReadRegister(p, 0xD68) & ~0x100u) | keep[1]);
  }
}

// The order matters. Drawing is stopped and the engine idled first, then the memory manager notes
// what to preserve while the surfaces still exist, and only then is the mode undone and the memory
// freed. Tiling and cursor are switched off early, since both need the hardware still usable.
BOOL bDisableDisplay(PDEV* p) {
  bInitLineFuncs(p, 2);
  STEP_CONTEXT idle{};
  idle.ppdev = p;
  idle.bForward = 1;
  bRunSteps(&gIdleTable, &idle);
  vWaitEngineIdle(p);
  vTermFeatureFuncs(p);
  if ((p->flStatus & PDEV_HW_USABLE) && !(OptionWord(p, 3) & MPF2_DISABLE_PRIMARY_TILING)) vSetPrimaryTiling(p, 0, 0);
  MmService<PFN_CMM_DEVICE_CLIENT>(CMMQS_ID_CMM_BUILD_PRESERVE_LIST)(reinterpret_cast<ULONG_PTR>(pMmDevice(p)),
                                                                   p->hMemClient);
  if ((p->flStatus & PDEV_HW_USABLE) && !(OptionWord(p, 1) & MPF0_DISABLE_CURSOR)) vCursorUpdateAll(p, 0, 1);
  // The mode-set table backward: every row's undo, last row first.
  STEP_CONTEXT back{};
  back.ppdev = p;
  back.bForward = 0;
  BOOL r = bRunSteps(&gModeSetTable, &back);
  // The memory is given up only if the mode-set table was undone. Should that fail, the
  // allocations stay and the caller brings the display back with bReEnableDisplay.
  if (r) {
    vReleaseRotateTemps(p);
    if (ShadowRotation(p)) vStopUpdateWorker(p);
    p->ulNewControllerMask = 0;
    if (p->pulControllerMask) *p->pulControllerMask = 0;
    MP_SHARED_ADAPTER* a = p->pAdapter;
    // A waiting switch stores this mode and its owner, and bSavedModeDiffers and
    // vNotifySavedModeOwner use them when the next mode is set. Without one the end of the mode is
    // announced at once, with a controller mask that has just been cleared.
    if (a && a->ulSwitchWaiting) {
      a->aulSavedMode[0] = p->cjPixel;
      a->aulSavedMode[1] = p->cxScreen;
      a->aulSavedMode[2] = p->cyScreen;
      a->aulSavedMode[3] = p->ulRefresh;
      a->Driver.pvSavedModeOwner = p;
    } else {
      Event(p, 0x48A);
    }
    vFreeScreenMemory(p);
    MmService<PFN_CMM_SET_DISPLAY_SURFACE>(CMMQS_ID_CMM_SET_DISPLAY_SURFACE)(pMmDevice(p), p->hMemClient, 0, 0);
    bEvictOffscreenBitmaps(p);
    // From here on the eviction decides the result, so a drop can still be reported as failed
    // after the memory has gone. The head is detached in either case.
    r = MmService<PFN_CMM_EVICT_HEAD_SURFACES>(CMMQS_ID_CMM_EVICT_HEAD_SURFACES)(pMmDevice(p), p->hMemClient);
    MmService<PFN_CMM_HEAD_CLIENT>(CMMQS_ID_CMM_DETACH_HEAD_CLIENT)(pMmDevice(p), p->hMemClient);
  }
  p->flStatus &= ~PDEV_HW_USABLE;
  return r;
}

}  // namespace

BOOL DrvAssertMode(DHPDEV dhpdev, BOOL bEnable) {
  PDEV* p = ppdevChecked(dhpdev);
  if (!p) return FALSE;
  vBeginHeavyOp(W_ASSERT_MODE);
  // The OpenGL module's block holds its size, its entries and its image, and no state word: a drop or
  // return has no bit of it to clear.
  // The drop empties the view's mask before the text mode asks which controllers it had.
  const ULONG mask = ViewMask(p);
  BOOL result = TRUE;
  if (bEnable) {
    // Must come before the re-enable, which clears the waiting flag that decides which events the
    // owner gets.
    vNotifySavedModeOwner(p);
    if (bReEnableDisplay(p) && p->pAdapter) {
      // The slot is taken only after a successful return, so the other head does not find a PDEV
      // there whose display is not running.
      p->pAdapter->Driver.apvHeadPdev[Role(p) == 1 ? 0 : 1] = p;
      if (Role(p) == 1) p->pAdapter->ulFlags |= SHARED_FIRST_HEAD_SET;
    }
    vRevalidateOffscreen(p);
  } else {
    vUpdatePartnerHead(p);
    vInvalidateGlyphCaches(p);
    // A display without usable hardware has already been dropped or never came up, and dropping it
    // again is reported as a failure without touching anything more.
    if (!(p->flStatus & PDEV_HW_USABLE)) {
      result = FALSE;
    } else {
      MP_SHARED_ADAPTER* a = p->pAdapter;
      if (a && bSaveModeWanted(p)) {
        // Set before the drop while the view still has its controllers, so event 16 carries their
        // mask. After a successful drop the flag stays on and the next mode set consumes it in
        // bNotifyModeSet.
        a->ulFlags |= SHARED_SAVE_MODE;
        Event(p, 16);
      }
      if (!bDisableDisplay(p)) {
        // A refused drop has to leave a working display, so it is brought back and the save
        // request withdrawn. Otherwise a later mode set would announce a save that did not take
        // place.
        bReEnableDisplay(p);
        if (a) a->ulFlags &= ~SHARED_SAVE_MODE;
        result = FALSE;
      } else {
        if (a && (a->ulFlags & SHARED_SAVE_MODE)) {
          vRestoreTextMode(p, mask);
          bMiniportRequest(p->hDriver, IOCTL_MP_REFRESH_VIEW_DISPLAYS, nullptr, 0, nullptr, 0);
        }
        vRevalidateOffscreen(p);
      }
    }
  }
  vEndHeavyOp(W_ASSERT_MODE);
  return result;
}

TQ_END_NAMES
