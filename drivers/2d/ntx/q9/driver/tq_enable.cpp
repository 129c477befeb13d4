// The device enable table: checks the engine's request, allocates and fills the PDEV from the
// miniport's device information, opens the memory-manager client and starts the queue server, sets
// the view mode, and fills GDIINFO and DEVINFO, the rotation and anti-aliased text tables and the hooks.
#include <cstring>

#include "tq_driver.h"
#include "tq_placeholders.h"
#include "tq_svctable.h"

// Builds the device's PDEV in the ordered steps of kRows, which ppdevEnableDevice hands to
// bRunSteps with one STEP_CONTEXT per enable. The context brings in the engine's buffers and mode
// record, and from row 2 on it carries the new PDEV to the later rows. Row 3 ties the PDEV to the
// shared adapter record, and row 4 has the memory-manager device put in a slot of that record,
// where rows 5 and 7 read it. Row 7 settles the size and depth, so the rows that describe the
// device, make the palette and choose the hooks must follow it. Rows that take resources name an
// undo beside them, and DrvDisablePDEV releases the same resources for a device that was enabled
// in full.
TQ_BEGIN_NAMES

ULONG g_aulProcessorInfo[MP_PROCESSOR_INFO_DWORDS];
// Set by the first enable that gets through its device query. Later PDEVs then decode the kept
// words and ignore the processor words of their own query.
BOOL g_bProcessorInfoKept = FALSE;
// Bytes one floating-point save needs, asked of the engine in row 1. While it is zero, row 3
// allocates no buffer.
ULONG g_cjFloatSave = 0;
ULONG g_cFloatSaveUsers = 0;

// The part of GDIINFO the template fills (through pHTPatC), and DEVINFO: the smallest buffers accepted.
constexpr ULONG TQ_GDIINFO_SIZE = offsetof(GDIINFO, flShadeBlend);
constexpr ULONG TQ_DEVINFO_SIZE = sizeof(DEVINFO);
constexpr ULONG HT_FORMAT_16BPP = 5;
constexpr ULONG HT_FORMAT_32BPP = 7;
constexpr FLONG GCAPS2_ICD_MULTIMON = 0x100;
constexpr ULONG MSG_MODE_REFUSED = 0x24005;

// The adapter's memory-manager device lives in a slot of the shared adapter record.
CMM_DEVICE** ppMmDeviceSlot(MP_SHARED_ADAPTER* a) { return reinterpret_cast<CMM_DEVICE**>(&a->pvMmDevice); }

// Null until row 3 has set pAdapter. After that it is whatever the shared slot holds, so PDEVs on
// one adapter record see the same device.
CMM_DEVICE* pMmDevice(const PDEV* ppdev) {
  return ppdev->pAdapter ? *ppMmDeviceSlot(ppdev->pAdapter) : nullptr;
}

// The adapter record keeps two role bytes, and every nonzero ulView shares the second. The result
// is null before row 3 sets pAdapter, so callers that dereference it directly must run after that.
UCHAR* pucRoleByte(PDEV* ppdev) {
  return ppdev->pAdapter ? &ppdev->pAdapter->aucRoleBytes[ppdev->ulView ? 1 : 0] : nullptr;
}

// Sends and receives through the same record: the version goes in with the request and must come
// back unchanged with a zero status. On FALSE the record may be partly filled and must not be
// used.
BOOL bQueryDeviceInfo(HANDLE hDriver, MP_DEVICE_INFO* pInfo) {
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->ulVersion = MP_DEVICE_INFO_VERSION;
  pInfo->ulStatus = 0;
  ULONG returned = 0;
  if (!bMiniportRequest(hDriver, IOCTL_MP_GET_DEVICE_INFO, pInfo, sizeof *pInfo, pInfo, sizeof *pInfo, &returned))
    return FALSE;
  // A short answer leaves the record incomplete: nothing past what came back is trusted.
  if (returned < sizeof *pInfo) return FALSE;
  if (pInfo->ulVersion != MP_DEVICE_INFO_VERSION || pInfo->ulStatus != 0) return FALSE;
  // The version is only ever raised here, so a lower number from the miniport leaves the one
  // DrvEnableDriver chose.
  if (pInfo->ulOsVersion > ulOsVersion) ulOsVersion = pInfo->ulOsVersion;
  return TRUE;
}

// The PDEV's share of a floating-point save buffer. Each PDEV has its own: light drawing on two heads
// runs unlocked at once, and one shared buffer would let their saves overwrite each other.
void vTermFloatSaveBuffer(PDEV* ppdev) {
  // Clearing the pointer makes a second call harmless. Both the enable's undo and DrvDisablePDEV
  // come through here, and a PDEV that never got a buffer passes straight through.
  if (ppdev->pvFloatSave) {
    MP_POOL_BLOCK block{ppdev->pvFloatSave};
    bMiniportRequest(ppdev->hDriver, IOCTL_MP_FREE_POOL, &block, sizeof block, nullptr, 0);
    ppdev->pvFloatSave = nullptr;
    if (g_cFloatSaveUsers) --g_cFloatSaveUsers;
  }
}

// Asks the memory manager whether the surfaces this mode needs fit together. A role other than 1
// or 2, or a missing device, counts as supported without asking. The mode must be given in the
// controller's orientation, as bSetViewMode holds it.
BOOL bCheckModeSupported(CMM_DEVICE* pDevice, ULONG ulRole, const DAL_MODE* pMode, ULONG ulRotation, ULONG flFlags) {
  if ((ulRole != 1 && ulRole != 2) || !pDevice) return TRUE;
  CMM_SURFACE_FIT_ENTRY list[3] = {};
  const bool quarter = ulRotation == 1 || ulRotation == 3;
  // A quarter turn exchanges the sides back to the desktop's. A 768 by 1024 desktop at rotation 1
  // arrives as 1024 by 768, so entry 0 becomes 768 by 1024 and entry 1 becomes 1024 by 768.
  list[0] = {quarter ? pMode->ulHeight : pMode->ulWidth, quarter ? pMode->ulWidth : pMode->ulHeight,
             pMode->ulBitsPerPixel, 1};
  ULONG c = 1;
  if (ulRotation) {
    list[1] = {list[0].ulHeight, list[0].ulWidth, pMode->ulBitsPerPixel, 0};
    c = 2;
    // Bit 0 of the flags asks for a second surface of entry 1's shape, which makes three entries
    // and fills the list.
    if (flFlags & 1) list[c++] = list[1];
  }
  return MmService<PFN_CMM_CHECK_SURFACES_FIT>(CMMQS_ID_CMM_CHECK_SURFACES_FIT)(pDevice, ulRole, list, c);
}

// The first head leaving frees the first-head slot and its taken bit, so the next PDEV of the board is
// not sent to the second slot beside an empty first one.
void vLeaveHeadSlot(PDEV* ppdev) {
  // The slots are matched by pointer, so a PDEV that holds neither changes nothing. The adapter is
  // null when the enable failed before row 3 set it.
  MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  if (!a) return;
  if (a->Driver.apvHeadPdev[0] == ppdev) {
    a->Driver.apvHeadPdev[0] = nullptr;
    a->ulFlags &= ~SHARED_FIRST_HEAD_SET;
  } else if (a->Driver.apvHeadPdev[1] == ppdev) {
    a->Driver.apvHeadPdev[1] = nullptr;
  }
}

namespace {

PDEV* EnablePdev(STEP_CONTEXT* ctx) { return ctx->ppdev; }

// ---- row 0 ----
BOOL bCheckEnableArguments(STEP_CONTEXT* ctx) {
  // The sizes are checked first because rows 6 and 9 clear these lengths without looking at them
  // again.
  if (ctx->cjGdiInfo < TQ_GDIINFO_SIZE || ctx->cjDevInfo < TQ_DEVINFO_SIZE) return FALSE;
  if (!ctx->pGdiInfo || !ctx->pDevInfo || !ctx->pCallerRecord) return FALSE;
  // 24 bits per pixel is turned away before anything is allocated, since row 7 has no pixel layout
  // for it.
  if (ctx->pCallerRecord->dmBitsPerPel == 24) return FALSE;
  MP_DEVICE_INFO info;
  if (!bQueryDeviceInfo(ctx->hDriver, &info)) return FALSE;
  // Row 2 needs the pool tag for its allocation before there is a PDEV to keep it in, so the tag
  // travels in the context.
  std::memcpy(&ctx->ulPoolTag, info.acFamilyTag, sizeof ctx->ulPoolTag);
  return TRUE;
}

// ---- row 1: the size the engine needs; the buffer itself is the PDEV's (row 3) ----
BOOL bInitFloatSaveBuffer(STEP_CONTEXT*) {
  // A null buffer of zero length makes the engine return the size it needs. A zero answer is no
  // failure, and the next enable simply asks again.
  if (g_cjFloatSave == 0) g_cjFloatSave = EngSaveFloatingPointState(nullptr, 0);
  return TRUE;
}

// ---- row 2 ----
BOOL bAllocPDEV(STEP_CONTEXT* ctx) {
  auto* raw = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, PDEV_BLOCK_SIZE, ctx->ulPoolTag));
  if (!raw) return FALSE;
  // Adding the full PDEV_ALIGN before masking always moves the address up, by 1 to PDEV_ALIGN
  // bytes. A block that is already aligned moves by the whole PDEV_ALIGN, so PDEV_BLOCK_SIZE has
  // to leave that much room beyond the PDEV.
  auto at = (reinterpret_cast<ULONG_PTR>(raw) + PDEV_ALIGN) & ~static_cast<ULONG_PTR>(PDEV_ALIGN - 1);
  auto* ppdev = reinterpret_cast<PDEV*>(at);
  ppdev->ulSignature = PDEV_SIGNATURE;
  // The aligned address is not the one the engine allocated, so only this pointer may be passed to
  // EngFreeMem.
  ppdev->pvRawAlloc = raw;
  ppdev->hDriver = ctx->hDriver;
  ctx->ppdev = ppdev;
  return TRUE;
}

// Undoes row 3 as well, which has no undo of its own: the save buffer and the head slot taken
// there are given back here. Both need the PDEV's fields, so they go before the memory is freed.
BOOL vFreePDEV(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  if (!ppdev) return TRUE;
  vTermFloatSaveBuffer(ppdev);
  vLeaveHeadSlot(ppdev);
  EngFreeMem(ppdev->pvRawAlloc);
  ctx->ppdev = nullptr;
  return TRUE;
}

// ---- row 3 ----
void vInitRotationFlags(PDEV* ppdev, const MP_DEVICE_INFO& info) {
  const ULONG base = info.ulRotationSupportLevel == 1 ? ORIENT_CONTROLLER : ORIENT_SHADOW;
  const ULONG r = ppdev->ulRotation;
  // With rotation switched off only the base kind and the disabled bit remain. A rotation that was
  // requested anyway is refused later, in bSetViewMode.
  if (ppdev->aflDriverOptions[0] & MPF0_DISABLE_ROTATION) {
    ppdev->flOrientation = base | ORIENT_DISABLED;
    return;
  }
  ULONG fl = base;
  // Rotations 1 and 3 are quarter turns and 2 is a half turn, so the low bit picks out the
  // quarters. Rotation 3 on a controller that rotates by itself gives ORIENT_CONTROLLER_ON with
  // ORIENT_CONTROLLER_QUARTER, and rotation 2 gives only the first.
  if (r >= 1 && r <= 3) {
    if (base == ORIENT_CONTROLLER) fl |= ORIENT_CONTROLLER_ON | ((r & 1) ? ORIENT_CONTROLLER_QUARTER : 0);
    else fl |= ORIENT_SHADOW_ON | ((r & 1) ? ORIENT_SHADOW_QUARTER : 0);
  }
  // These three permissions are recorded even at rotation 0. They tell what may be used, not that
  // a rotation is active.
  if (!(ppdev->aflDriverOptions[3] & MPF3_DISABLE_OGL_HW_ROTATION)) fl |= ORIENT_OGL_HW;
  if (!(ppdev->aflDriverOptions[2] & MPF2_DISABLE_EXCLUSIVE_ROTATION)) fl |= ORIENT_EXCLUSIVE;
  if (!(ppdev->aflDriverOptions[3] & MPF3_DISABLE_VSYN_THREAD4_ROTATION)) fl |= ORIENT_WORKER;
  ppdev->flOrientation = fl;
}

}  // namespace

// Returns the number of bytes the miniport wrote, or 0 on failure, so a caller can tell a short
// reply from a full one. The request carries flCpu2 and ulRotation, which must be final before the
// call.
ULONG ulGetFeatureFlags(PDEV* ppdev, MP_FEATURE_FLAGS* pReply) {
  MP_FEATURE_FLAGS_REQUEST in{ppdev->flCpu2, ppdev->ulRotation};
  *pReply = MP_FEATURE_FLAGS{};
  ULONG returned = 0;
  if (!bMiniportRequest(ppdev->hDriver, IOCTL_MP_GET_FEATURE_FLAGS, &in, sizeof in, pReply, sizeof *pReply, &returned))
    return 0;
  return returned;
}

// Accepts only a complete reply, so the options are never half updated. The four option words are
// overwritten, so any bit the driver adds itself has to be set after this call.
BOOL bQueryAdapterFlags(PDEV* ppdev) {
  MP_FEATURE_FLAGS reply;
  if (ulGetFeatureFlags(ppdev, &reply) < sizeof reply) return FALSE;
  ppdev->aflDriverOptions[0] = reply.ulDisable0;
  ppdev->aflDriverOptions[1] = reply.ulDisable1;
  ppdev->aflDriverOptions[2] = reply.ulDisable2;
  ppdev->aflDriverOptions[3] = reply.ulDisable3;
  ppdev->ulCapabilities = reply.ulCapabilities;
  ppdev->ulCapabilitiesEx = reply.ulCapabilitiesEx;
  ppdev->ulVisualEnhancements = reply.ulVisualEnhancements;
  return TRUE;
}

namespace {

ULONG EnableBit(ULONG v, unsigned b) { return (v >> b) & 1; }

// Each later assignment leans on an earlier one: the role byte needs pAdapter and ulView, and the
// feature query needs flCpu2 and ulRotation. A failure at the end leaves the buffer and head slot
// to row 2's undo.
BOOL bInitPDEVFromDeviceInfo(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  MP_DEVICE_INFO info;
  if (!bQueryDeviceInfo(ctx->hDriver, &info) || !info.pSharedAdapter || !info.pulCapabilities) return FALSE;
  if (!g_bProcessorInfoKept) {
    std::memcpy(g_aulProcessorInfo, info.aulProcessorInfo, sizeof g_aulProcessorInfo);
    g_bProcessorInfoKept = TRUE;
  }
  const ULONG c = g_aulProcessorInfo[0];
  // Bit 0 of the processor word turns every flag on. Otherwise bits 1, 2 and 3 move to bits 0, 16
  // and 20, so a word of 0x6 gives 0x10001.
  ppdev->flCpu = (c & 1) ? 0xFFFFFFFFu : (EnableBit(c, 1) | EnableBit(c, 2) << 16 | EnableBit(c, 3) << 20);
  // Bit 31 is the only one taken inverted. A word of 0x1010 has bits 12 and 4 set and bit 31
  // clear, which gives 0x4, 0x20 and 0x1, or 0x25 in all.
  ppdev->flCpu2 = (EnableBit(c, 31) ^ 1) | EnableBit(c, 12) << 2 | EnableBit(c, 16) << 3 | EnableBit(c, 13) << 4 | EnableBit(c, 4) << 5 |
                  EnableBit(c, 14) << 6;
  // The PDEV's own save buffer, when the processor offers the routines that need it.
  if (g_cjFloatSave) {
    ULONG size = g_cjFloatSave;
    MP_POOL_BLOCK block{};
    ULONG returned = 0;
    // A refused allocation does not fail the enable. The PDEV goes on without a buffer, and the
    // MMX paths are switched off for it here and in row 12.
    if (bMiniportRequest(ctx->hDriver, IOCTL_MP_ALLOC_POOL, &size, sizeof size, &block, sizeof block, &returned) &&
        returned == sizeof block && block.pvBlock) {
      std::memset(block.pvBlock, 0, g_cjFloatSave);
      ppdev->pvFloatSave = block.pvBlock;
      ++g_cFloatSaveUsers;
    }
  }
  // This must come before bQueryAdapterFlags, which sends flCpu2 to the miniport and would
  // otherwise announce MMX for a PDEV that cannot save the floating-point state.
  if (!ppdev->pvFloatSave) ppdev->flCpu2 &= ~MP_DRIVER_OPTION_MMX;
  MP_SHARED_ADAPTER* a = info.pSharedAdapter;
  ppdev->pAdapter = a;
  ppdev->pCaps = info.pulCapabilities;
  ppdev->ulView = info.ulDisplayIndex;
  ppdev->flBus = info.ulStatusFlags;
  std::memcpy(&ppdev->ulPoolTag, info.acFamilyTag, sizeof ppdev->ulPoolTag);
  ppdev->flView = info.ulViewState;
  ppdev->ulGammaMode = info.ulGSettingControl;
  ppdev->ulChipFamily = a->ulChipFamily;
  ppdev->ulDeviceId = a->ulDeviceId;
  ppdev->ulDriverValue = a->ulDriverHint;
  ppdev->flAdapter = info.ulStatusFlags;
  ppdev->pulControllerMask = &a->aulViewControllers[ppdev->ulView ? 1 : 0];
  // A PDEV whose role byte is 1 goes to the first slot. Any other goes to the second slot only
  // when the first is already taken, so a lone head always sits in slot 0.
  if (*pucRoleByte(ppdev) != 1 && (a->ulFlags & SHARED_FIRST_HEAD_SET)) {
    a->Driver.apvHeadPdev[1] = ppdev;
  } else {
    a->Driver.apvHeadPdev[0] = ppdev;
    a->ulFlags |= SHARED_FIRST_HEAD_SET;
  }
  const DWORD o = ctx->pCallerRecord->dmDisplayOrientation & 0xFFFF;
  const bool cw = info.ulRotateClockwise != 0;
  // The miniport's clockwise setting decides which quarter turn is 1 and which is 3: DMDO_90 gives
  // 1 with it and 3 without, and DMDO_270 the reverse. Orientations other than the three named
  // count as unrotated.
  ppdev->ulRotation = o == DMDO_90 ? (cw ? 1 : 3) : o == DMDO_180 ? 2 : o == DMDO_270 ? (cw ? 3 : 1) : 0;
  if (!bQueryAdapterFlags(ppdev)) return FALSE;
  vInitRotationFlags(ppdev, info);
  return TRUE;
}

#ifdef TQ_BOARD_BUILD
// A board of an array: stretch, gradient and alpha never go to the engine; no 3D/DirectDraw module, no
// rotation, no OpenGL module, no release request for the head at surface disable, no anti-aliased text.
BOOL bInitBoardPDEVFromDeviceInfo(STEP_CONTEXT* ctx) {
  // The board's bits are added only after the common step, because that step overwrites all four
  // option words with the miniport's reply.
  if (!bInitPDEVFromDeviceInfo(ctx)) return FALSE;
  ULONG* o = EnablePdev(ctx)->aflDriverOptions;
  o[0] |= 0x20 | 0x400 | 0x800 | 0x2000 | 0x8000 | 0x10000000;
  o[1] |= 0x4000;
  o[3] |= 0x1000 | 0x2000000 | 0x8000000;
  return TRUE;
}
#endif

// ---- row 4 ----
BOOL bOpenMemoryManager(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  ppdev->hMiniport = ppdev->hDriver;
  CMM_OPEN_REQUEST r{};
  r.ulSize = CMM_OPEN_REQUEST_SIZE;
  // The memory manager is handed hMiniport as the start of a CMM_HANDLE_PAIR, so the PDEV's layout
  // from that field on must match the pair.
  r.pHandles = reinterpret_cast<CMM_HANDLE_PAIR*>(&ppdev->hMiniport);
  // The address of the slot is passed, not its content, so the device ends up in the shared record
  // for pMmDevice and the later rows.
  r.ppDeviceSlot = ppMmDeviceSlot(a);
  r.flFlags = (ulCap(ppdev, 1) & (1u << 25)) ? CMM_OPEN_FLAG_DRIVER_CAPABILITY : 0;
  r.ppSecondSlot = &a->pvRegionSaveList;
  r.ulGranule = a->ulPageSize;
  r.ulChipFamily = ppdev->ulChipFamily;
  r.ulDeviceId = ppdev->ulDeviceId;
  r.ulDriverValue = ppdev->ulDriverValue;
  r.ulReserved40 = 8;
  r.pvCapabilities = ppdev->pCaps;
  if (!MmService<PFN_CMM_OPEN>(CMMQS_ID_CMM_OPEN)(&r) || !r.pClient) return FALSE;
  ppdev->hMemClient = r.pClient;
  return TRUE;
}

// Also runs when the open itself gave no client, hence the null test. The nonzero result of the
// close is what triggers the miniport's display state reset. DrvDisablePDEV performs the same
// sequence for a finished device.
BOOL vCloseMemoryManager(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  if (!ppdev->hMemClient) return TRUE;
  ULONG last = MmService<PFN_CMM_CLOSE>(CMMQS_ID_CMM_CLOSE)(pMmDevice(ppdev), ppdev->hMemClient);
  ppdev->hMemClient = nullptr;
  if (last) bMiniportRequest(ppdev->hDriver, IOCTL_MP_RESET_DISPLAY_STATE, nullptr, 0, nullptr, 0);
  return TRUE;
}

// ---- row 5 ----
BOOL bStartQueueServer(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  // The device is read from the slot row 4 passed to the open call, so the queue server cannot be
  // started before the memory manager.
  QS_START start{a->ulAsicRevision, *ppMmDeviceSlot(a), ppdev->ulChipFamily, ppdev->ulDeviceId, ppdev->ulDriverValue};
  QS_START_RESULT result{};  // zeroed first: only what the service writes is taken
  if (!MmService<PFN_QS_START_DEVICE>(CMMQS_ID_QS_START_DEVICE)(&start, &result) || !result.pState) return FALSE;
  ppdev->hQueue = result.pState;
  ppdev->pulRegisters = pQueueHead(result.pState)->RegisterBlock;
  // The flag is written both ways because the adapter record is shared and may still hold the
  // answer of an earlier start.
  if (result.flResult & QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH) a->ulFlags |= 0x100000;
  else a->ulFlags &= ~0x100000u;
  ppdev->pStatusBlock = MmService<PFN_QS_GET_STATUS_BLOCK>(CMMQS_ID_QS_GET_STATUS_BLOCK)(*ppMmDeviceSlot(a));
  // The miniport offers this routine to whoever asks for the driver's interface.
  a->pvQueryInterfaceRoutine = reinterpret_cast<PVOID>(&ulFillServiceTable);
  return TRUE;
}

// ---- rows 6, 8, 9 ----
BOOL bInitGdiInfo(STEP_CONTEXT* ctx) {
  GDIINFO* g = ctx->pGdiInfo;
  // Only the checked length is cleared. The engine's buffer may end there, so fields from
  // flShadeBlend on must not be touched.
  std::memset(g, 0, TQ_GDIINFO_SIZE);
  g->ulVersion = GDI_DRIVER_VERSION;
  g->ulTechnology = DT_RASDISPLAY;
  g->ulNumColors = 20;
  g->flTextCaps = TC_RA_ABLE;
  g->ulAspectX = 36;
  g->ulAspectY = 36;
  // The diagonal of the 36 by 36 aspect: the square root of 2592 is about 50.9, rounded to 51.
  g->ulAspectXY = 51;
  g->xStyleStep = 1;
  g->yStyleStep = 1;
  g->denStyleStep = 3;
  g->ulNumPalReg = 256;
  // GDI reads these chromaticities and gammas as decimals with four places, so 3127 means 0.3127
  // and 20000 means 2.0.
  g->ciDevice.Red = {6700, 3300, 0};
  g->ciDevice.Green = {2100, 7100, 0};
  g->ciDevice.Blue = {1400, 800, 0};
  g->ciDevice.Cyan = {1750, 3950, 0};
  g->ciDevice.Magenta = {4050, 2050, 0};
  g->ciDevice.Yellow = {4400, 5200, 0};
  g->ciDevice.AlignmentWhite = {3127, 3290, 0};
  g->ciDevice.RedGamma = 20000;
  g->ciDevice.GreenGamma = 20000;
  g->ciDevice.BlueGamma = 20000;
  g->ulPrimaryOrder = PRIMARY_ORDER_CBA;
  g->ulHTPatternSize = HT_PATSIZE_4x4_M;
  g->ulHTOutputFormat = HT_FORMAT_8BPP;
  g->flHTFlags = HT_FLAG_ADDITIVE_PRIMS;
  // This is the size asked for. Row 7 may settle on another one, which row 8 then writes over it
  // on XP and later.
  g->ulHorzRes = g->ulPanningHorzRes = ctx->pCallerRecord->dmPelsWidth;
  g->ulVertRes = g->ulPanningVertRes = ctx->pCallerRecord->dmPelsHeight;
  return TRUE;
}

// Sets the mode on the view, or takes over the mode the view already has, and writes the outcome
// to both the caller's mode record and the PDEV. The record keeps the desktop's orientation and
// cxMode by cyMode the controller's: a 768 by 1024 desktop at rotation 1 stores 1024 and 768 in
// the PDEV.
BOOL bSetViewMode(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  DEVMODEW* dm = ctx->pCallerRecord;
  MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  const ULONG r = ppdev->ulRotation;
  if (r && (ppdev->aflDriverOptions[0] & MPF0_DISABLE_ROTATION)) return FALSE;
  DAL_MODE m{0, dm->dmPelsWidth, dm->dmPelsHeight, dm->dmBitsPerPel, dm->dmDisplayFrequency};
  if (r == 1 || r == 3) std::swap(m.ulWidth, m.ulHeight);
  const ULONG requested_bpp = m.ulBitsPerPixel;
  if (!bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_VIEW_MODE, &m, sizeof m, nullptr, 0)) {
    // With this view flag set, a refused mode ends the enable at once. Without it, the mode the
    // view is running is read back and used in place of the requested one.
    if (ppdev->flView & 0x4) {
      if (requested_bpp < 8) a->ulFlags |= 0x800;
      return FALSE;
    }
    ULONG returned = 0;
    DAL_MODE q{};
    if (!bMiniportRequest(ppdev->hDriver, IOCTL_MP_QUERY_VIEW_MODE, nullptr, 0, &q, sizeof q, &returned) ||
        returned < sizeof q)
      return FALSE;
    // An all-zero answer means the view has no mode to fall back on.
    if (!q.ulWidth && !q.ulHeight && !q.ulRefreshRate && !q.ulBitsPerPixel) return FALSE;
    m = q;
  }
  // The fit is tested on the mode actually in effect, which after the fallback can differ from the
  // request. A refusal is also reported to the miniport as a message.
  if (!bCheckModeSupported(*ppMmDeviceSlot(a), *pucRoleByte(ppdev), &m, r, ppdev->flOrientation)) {
    ULONG message = MSG_MODE_REFUSED;
    bMiniportRequest(ppdev->hDriver, IOCTL_MP_POST_MESSAGE, &message, sizeof message, nullptr, 0);
    return FALSE;
  }
  a->ulFlags &= ~0x800u;
  // Rotation is refused at 8 bits per pixel. The test reads the final depth, since the fallback
  // can bring in 8 when another depth was requested.
  if (r && m.ulBitsPerPixel == 8) return FALSE;
  dm->dmBitsPerPel = m.ulBitsPerPixel;
  dm->dmDisplayFrequency = m.ulRefreshRate;
  dm->dmPelsWidth = (r == 1 || r == 3) ? m.ulHeight : m.ulWidth;
  dm->dmPelsHeight = (r == 1 || r == 3) ? m.ulWidth : m.ulHeight;
  ppdev->xOrigin = ppdev->yOrigin = 0;
  ppdev->cxMode = m.ulWidth;
  ppdev->cyMode = m.ulHeight;
  ppdev->ulRefresh = m.ulRefreshRate;
  switch (m.ulBitsPerPixel) {
    case 8:
      ppdev->cjPixel = 1;
      ppdev->ulFormat = BMF_8BPP;
      ppdev->aflMask[0] = ppdev->aflMask[1] = ppdev->aflMask[2] = 0;
      return TRUE;
    case 15:
      // Depth 15 shares the two-byte case below and differs only in its masks. Setting the option
      // also lets bFillGdiInfo report five green bits instead of six.
      ppdev->aflDriverOptions[1] |= MPF1_DISABLE_565;
      [[fallthrough]];
    case 16: {
      ppdev->cjPixel = 2;
      ppdev->ulFormat = BMF_16BPP;
      // The option may also come from the miniport, so a 16-bit mode can get the 555 masks too.
      // Green is then 0x3E0, five bits, instead of 0x7E0, six bits.
      const bool f555 = ppdev->aflDriverOptions[1] & MPF1_DISABLE_565;
      ppdev->aflMask[0] = f555 ? 0x7C00 : 0xF800;
      ppdev->aflMask[1] = f555 ? 0x3E0 : 0x7E0;
      ppdev->aflMask[2] = 0x1F;
      return TRUE;
    }
    case 32:
      ppdev->cjPixel = 4;
      ppdev->ulFormat = BMF_32BPP;
      ppdev->aflMask[0] = 0xFF0000;
      ppdev->aflMask[1] = 0xFF00;
      ppdev->aflMask[2] = 0xFF;
      return TRUE;
    default:
      // Any other depth (24 from the view's fallback included) leaves no pixel size to draw with.
      return FALSE;
  }
}

// Depends on row 7 for the pixel size, the 555 option and the final mode record. Row 7 lets only
// pixel sizes 1, 2 and 4 through, so the last branch is the 32-bit one.
BOOL bFillGdiInfo(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  GDIINFO* g = ctx->pGdiInfo;
  DEVMODEW* dm = ctx->pCallerRecord;
  const bool f555 = ppdev->aflDriverOptions[1] & MPF1_DISABLE_565;
  if (ppdev->cjPixel == 1) {
    g->ulNumColors = 20;
    g->ulNumPalReg = 256;
    g->ulHTOutputFormat = HT_FORMAT_8BPP;
    g->ulDACRed = g->ulDACGreen = g->ulDACBlue = 0;
  } else if (ppdev->cjPixel == 2) {
    g->ulNumColors = 0xFFFFFFFF;
    g->ulNumPalReg = 0;
    g->ulHTOutputFormat = HT_FORMAT_16BPP;
    g->ulDACRed = 5;
    g->ulDACGreen = f555 ? 5 : 6;
    g->ulDACBlue = 5;
  } else {
    g->ulNumColors = 0xFFFFFFFF;
    g->ulNumPalReg = 0;
    g->ulHTOutputFormat = HT_FORMAT_32BPP;
    g->ulDACRed = g->ulDACGreen = g->ulDACBlue = 8;
  }
  if (ppdev->aflDriverOptions[3] & MPF3_DISABLE_REPORT_REAL_SCREEN_SIZE) {
    // Millimetres at 96 dots per inch in whole numbers: 25.4 / 96 is written as 254 / 960. A width
    // of 1024 gives 270 and a height of 768 gives 203, both rounded down.
    g->ulHorzSize = dm->dmPelsWidth * 254 / 960;
    g->ulVertSize = dm->dmPelsHeight * 254 / 960;
  } else {
    DAL_MODE m{0, dm->dmPelsWidth, dm->dmPelsHeight, dm->dmBitsPerPel, dm->dmDisplayFrequency};
    MP_DISPLAY_LIMITS size{};
    ULONG returned = 0;
    // A failed or short answer is replaced by 320 by 240 millimetres, so a display that reports no
    // size does not stop the enable.
    if (!bMiniportRequest(ppdev->hDriver, IOCTL_MP_QUERY_DISPLAY_CONFIG, &m, sizeof m, &size, sizeof size,
                          &returned) ||
        returned < sizeof size)
      size = {.ulWidth = 320, .ulHeight = 240};
    g->ulHorzSize = size.ulWidth;
    g->ulVertSize = size.ulHeight;
    // The swap turns the size to the desktop's orientation. The default is turned as well, so a
    // quarter turn without a reported size gives 240 by 320.
    if (ppdev->flOrientation & (ORIENT_CONTROLLER_QUARTER | ORIENT_SHADOW_QUARTER))
      std::swap(g->ulHorzSize, g->ulVertSize);
  }
  // On an earlier system the resolution fields keep the requested size that row 6 put there.
  if (ulOsVersion >= TQ_OS_XP) {
    g->ulHorzRes = g->ulPanningHorzRes = dm->dmPelsWidth;
    g->ulVertRes = g->ulPanningVertRes = dm->dmPelsHeight;
  }
  g->cBitsPixel = dm->dmBitsPerPel;
  g->cPlanes = 1;
  g->ulVRefresh = ppdev->ulRefresh;
  g->ulLogPixelsX = g->ulLogPixelsY = dm->dmLogPixels;
  return TRUE;
}

// The record is zeroed first and at most LF_FACESIZE - 1 characters are copied, so the face name
// stays terminated however long it is.
void vFont(LOGFONTW& f, LONG h, LONG w, LONG weight, BYTE clip, BYTE quality, BYTE pitch, const char16_t* face) {
  f = LOGFONTW{};
  f.lfHeight = h;
  f.lfWidth = w;
  f.lfWeight = weight;
  f.lfCharSet = ANSI_CHARSET;
  f.lfClipPrecision = clip;
  f.lfQuality = quality;
  f.lfPitchAndFamily = pitch;
  for (int i = 0; face[i] && i < LF_FACESIZE - 1; ++i) f.lfFaceName[i] = face[i];
}

// The DEVINFO template: the graphics capabilities given, the fonts, and the per-depth rules (dither
// format, palette capabilities); `multimon`: OpenGL across monitors.
BOOL bFillDevInfoFrom(STEP_CONTEXT* ctx, FLONG flCaps, FLONG flCaps2, bool multimon) {
  PDEV* ppdev = EnablePdev(ctx);
  DEVINFO* d = ctx->pDevInfo;
  // Clearing the whole record is why this row comes before 11 and 13: row 11 stores the default
  // palette in it, and row 13 passes it on to the text setup.
  std::memset(d, 0, TQ_DEVINFO_SIZE);
  d->flGraphicsCaps = flCaps;
  vFont(d->lfDefaultFont, 16, 7, 700, 0, 0, VARIABLE_PITCH, u"System");
  vFont(d->lfAnsiVarFont, 12, 9, 400, CLIP_STROKE_PRECIS, PROOF_QUALITY, VARIABLE_PITCH, u"MS Sans Serif");
  vFont(d->lfAnsiFixFont, 12, 9, 400, CLIP_STROKE_PRECIS, PROOF_QUALITY, FIXED_PITCH, u"Courier");
  d->iDitherFormat = BMF_8BPP;
  d->cxDither = d->cyDither = 8;
  d->flGraphicsCaps2 = flCaps2;
  if (ppdev->cjPixel == 1) {
    d->iDitherFormat = BMF_8BPP;
    d->flGraphicsCaps |= GCAPS_PALMANAGED | GCAPS_COLOR_DITHER;
    // At 8 bits per pixel the gamma ramp capability is withdrawn even when the caller asked for
    // it.
    d->flGraphicsCaps2 &= ~GCAPS2_CHANGEGAMMARAMP;
  } else {
    d->iDitherFormat = ppdev->cjPixel == 2 ? BMF_16BPP : BMF_32BPP;
    // The capability word passed in may already contain the palette bits, so deeper modes have to
    // remove them, not merely leave them unset.
    d->flGraphicsCaps &= ~(GCAPS_PALMANAGED | GCAPS_COLOR_DITHER);
  }
  if (multimon) d->flGraphicsCaps2 |= GCAPS2_ICD_MULTIMON;
  return TRUE;
}

#ifdef TQ_BOARD_BUILD
// A board of an array: no DirectDraw, no panning, no gamma ramp, no OpenGL across monitors.
BOOL bFillDevInfoBoard(STEP_CONTEXT* ctx) { return bFillDevInfoFrom(ctx, 0x28152C, GCAPS2_ALPHACURSOR, false); }
#else
BOOL bFillDevInfo(STEP_CONTEXT* ctx) {
  return bFillDevInfoFrom(ctx, 0x29552C, GCAPS2_CHANGEGAMMARAMP | GCAPS2_ALPHACURSOR, true);
}
#endif

// ---- row 10: the rotation routines belong to the drawing code; without rotation the table stays empty ----
BOOL bInitRotationFuncs(STEP_CONTEXT* ctx) { return ctx->ppdev->ulRotation == 0 || bInstallRotationFuncs(ctx->ppdev); }

// ---- row 11 ----
constexpr PALETTEENTRY kReserved[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
    {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
    {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
    {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0}};

// Makes an indexed palette for 8-bit modes and a mask palette for the others, using the masks from
// row 7. The entries array stays with the PDEV after the palette exists and is freed by this row's
// undo or by DrvDisablePDEV.
BOOL bCreatePalette(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  ppdev->pPaletteEntries = nullptr;
  HPALETTE hpal = nullptr;
  if (ppdev->ulFormat == BMF_8BPP) {
    auto* e = static_cast<PALETTEENTRY*>(pvAllocEngineMem(256 * sizeof(PALETTEENTRY), TAG_PALETTE));
    if (!e) return FALSE;
    // The twenty reserved colours are split between the two ends of the table. With i = 0 black
    // goes to entry 0 and {255, 251, 240} to entry 246; with i = 9 white lands in entry 255.
    for (int i = 0; i < 10; ++i) {
      e[i] = kReserved[i];
      e[246 + i] = kReserved[10 + i];
    }
    hpal = EngCreatePalette(PAL_INDEXED, 256, reinterpret_cast<ULONG*>(e), 0, 0, 0);
    if (!hpal) {
      // The array is not yet stored in the PDEV, so the undo could not find it and it has to be
      // freed here.
      vFreeEngineMem(e, TAG_PALETTE);
      return FALSE;
    }
    ppdev->pPaletteEntries = e;
  } else {
    hpal = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, ppdev->aflMask[0], ppdev->aflMask[1], ppdev->aflMask[2]);
  }
  ppdev->hpalDefault = hpal;
  ctx->pDevInfo->hpalDefault = hpal;
  return hpal != nullptr;
}

BOOL vFreePaletteEntries(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  if (ppdev->pPaletteEntries && ppdev->ulFormat == BMF_8BPP) {
    vFreeEngineMem(ppdev->pPaletteEntries, TAG_PALETTE);
    ppdev->pPaletteEntries = nullptr;
  }
  // The palette of a failed enable goes with it (DrvDisablePDEV deletes it otherwise).
  if (ppdev->hpalDefault) {
    // The handle is cleared once deleted, so nothing that looks at the PDEV afterwards deletes the
    // palette twice.
    EngDeletePalette(ppdev->hpalDefault);
    ppdev->hpalDefault = nullptr;
  }
  return TRUE;
}

// ---- row 12 ----
// The surface hooks, starting from `flHooks`, and the formats and limits of the device.
BOOL bInitHooksAndFormatsFrom(STEP_CONTEXT* ctx, FLONG flHooks) {
  // Works in two passes: conditions of the device are first turned into option bits, then the
  // option bits take hooks away. New conditions belong before the hook tests, or they would have
  // no effect on flHooks.
  PDEV* ppdev = EnablePdev(ctx);
  ULONG* o = ppdev->aflDriverOptions;
  ppdev->flHooks = flHooks;
  // MMX is disabled only when a save size is known but row 3 got no buffer. A size of zero does
  // not set the option here.
  if (!ppdev->pvFloatSave && g_cjFloatSave) o[0] |= MPF0_DISABLE_MMX;
  // Clears three hook bits in one go: a starting value of 0x3857B becomes 0x8579.
  if (ppdev->cjPixel == 1 || (o[0] & MPF0_DISABLE_MMX)) ppdev->flHooks &= ~0x30002u;
  if (o[0] & MPF0_DISABLE_MMX) o[0] |= MPF0_DISABLE_DIRECTDRAW;
  if ((ppdev->flOrientation & ORIENT_CONTROLLER) && (ulCap(ppdev, 4) & 0x8) && ppdev->ulRotation)
    o[0] |= MPF0_DISABLE_DRV_GRADIENTFILL | MPF0_DISABLE_DRV_ALPHABLEND;
  if (o[0] & MPF0_DISABLE_DRV_STRETCHBLT) ppdev->flHooks &= ~HOOK_STRETCHBLT;
  if (o[0] & MPF0_DISABLE_DRV_PAINT) ppdev->flHooks &= ~HOOK_PAINT;
  if (o[0] & MPF0_DISABLE_DRV_LINETO) ppdev->flHooks &= ~HOOK_LINETO;
  if (o[0] & MPF0_DISABLE_DRV_TRANSPARENTBLT) ppdev->flHooks &= ~HOOK_TRANSPARENTBLT;
  if (o[0] & MPF0_DISABLE_DRV_ALPHABLEND) ppdev->flHooks &= ~HOOK_ALPHABLEND;
  if (o[0] & MPF0_DISABLE_DRV_GRADIENTFILL) ppdev->flHooks &= ~HOOK_GRADIENTFILL;
  // Both alignment fields hold the alignment less one, ready for masking: 127 stands for 128, 255
  // for 256 and 4095 for 4096.
  ppdev->ulPitchAlignMask = ppdev->pAdapter->ulLibraryParam12 < 128 ? 127 : 255;
  ppdev->ulOffsetAlignMask = 4095;
  // The primary belongs to the device only with DMA allowed and neither side above 16383. The
  // controller's size is tested here, so a quarter turn does not change which limit applies to
  // which side.
  if (!(o[0] & MPF0_DISABLE_DMA) && ppdev->cxMode <= 0x3FFF && ppdev->cyMode <= 0x3FFF)
    ppdev->flStatus |= PDEV_DEVICE_PRIMARY;
  else
    ppdev->flStatus &= ~PDEV_DEVICE_PRIMARY;
  // Without a device primary, tiling, Direct3D and DirectDraw are switched off together.
  if (!(ppdev->flStatus & PDEV_DEVICE_PRIMARY)) {
    o[0] |= MPF0_DISABLE_TILING | MPF0_DISABLE_D3D | MPF0_DISABLE_DIRECTDRAW;
    o[2] |= MPF2_DISABLE_PRIMARY_TILING;
  }
  if (!(o[3] & MPF3_DISABLE_OPENGL)) ppdev->flStatus |= PDEV_OPENGL;
  ppdev->controller.DisplayStartCurrent1 = &bDisplayStartCurrent1;
  ppdev->controller.DisplayStartCurrent2 = &bDisplayStartCurrent2;
  // ColourField and TextureFormat call through these two pointers and use the same functions
  // directly while they are null.
  ppdev->pfnFormatColorField = &ulFormatColorField;
  ppdev->pfnFormatEngineCode = &ulFormatEngineCode;
  vInitClipLimits(ppdev);
  ppdev->bLastBltValid = 0;
  ppdev->pRotateTempSurf2 = nullptr;
  const bool wide = ulCap(ppdev, 4) & 0x8;
  ppdev->ulLimitA = wide ? 2880 : 2048;
  ppdev->lLimitB = wide ? -96 : -2048;
  ppdev->xDesktop = ctx->pCallerRecord->dmPosition.x;
  ppdev->yDesktop = ctx->pCallerRecord->dmPosition.y;
  return TRUE;
}

#ifdef TQ_BOARD_BUILD
// BitBlt, TextOut, StrokePath, LineTo and CopyBits: what the spanning layer draws through a board.
BOOL bInitHooksAndFormatsBoard(STEP_CONTEXT* ctx) { return bInitHooksAndFormatsFrom(ctx, 0x529); }
#else
BOOL bInitHooksAndFormats(STEP_CONTEXT* ctx) { return bInitHooksAndFormatsFrom(ctx, 0x3857B); }
#endif

// ---- row 13: the anti-aliased text context and routines (the drawing code's) ----
BOOL bInitAATextFuncs(STEP_CONTEXT* ctx) {
  PDEV* ppdev = EnablePdev(ctx);
  // Only 16-bit and 32-bit modes get anti-aliased text. Skipping it counts as success, so an 8-bit
  // device still enables.
  if ((ppdev->aflDriverOptions[3] & MPF3_DISABLE_AAFONTS) || (ppdev->cjPixel != 2 && ppdev->cjPixel != 4))
    return TRUE;
  return bInstallAATextFuncs(ppdev, ctx->pDevInfo);
}

BOOL vTermAATextFuncs(STEP_CONTEXT* ctx) {
  vFreeAATextContext(EnablePdev(ctx));
  return TRUE;
}

// Each row holds a step, its undo and its number, and the order is a dependency order. A new row
// has to come after everything it reads: the PDEV from row 2, the options from row 3, the device
// from row 4 and the pixel size from row 7.
constexpr STEP_ROW kRows[] = {
    {bCheckEnableArguments, bStepNop, 0, 0, 0},
    {bInitFloatSaveBuffer, bStepNop, 1, 0, 0},
    {bAllocPDEV, vFreePDEV, 2, 0, 0},
#ifdef TQ_BOARD_BUILD
    {bInitBoardPDEVFromDeviceInfo, bStepNop, 3, 0, 0},
#else
    {bInitPDEVFromDeviceInfo, bStepNop, 3, 0, 0},
#endif
    {bOpenMemoryManager, vCloseMemoryManager, 4, 0, 0},
    {bStartQueueServer, bStepNop, 5, 0, 0},
    {bInitGdiInfo, bStepNop, 6, 0, 0},
    {bSetViewMode, bStepNop, 7, 0, 0},
    {bFillGdiInfo, bStepNop, 8, 0, 0},
#ifdef TQ_BOARD_BUILD
    {bFillDevInfoBoard, bStepNop, 9, 0, 0},
#else
    {bFillDevInfo, bStepNop, 9, 0, 0},
#endif
    {bInitRotationFuncs, bStepNop, 10, 0, 0},
    {bCreatePalette, vFreePaletteEntries, 11, 0, 0},
#ifdef TQ_BOARD_BUILD
    {bInitHooksAndFormatsBoard, bStepNop, 12, 0, 0},
#else
    {bInitHooksAndFormats, bStepNop, 12, 0, 0},
#endif
    {bInitAATextFuncs, vTermAATextFuncs, 13, 0, 0},
    {bStepNop, bStepNop, 14, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};
// Fifteen steps and the null terminator. The board build swaps rows one for one, so the count
// holds in both builds.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 16);

}  // namespace

// The count leaves out the terminator, so it must change together with the assertion above when a
// row is added.
const STEP_TABLE gDeviceEnableTable = {15, kRows};

TQ_END_NAMES
