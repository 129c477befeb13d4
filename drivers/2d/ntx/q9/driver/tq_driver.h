// The driver core's internal interfaces: driver-wide state, the step runner, the device lock, the
// enable and surface tables, modes, controller routines, tiling, video memory and the command stream.
#pragma once

#include "tq_linkage.h"

#include "mp_activity.h"
#include "tq_pdev.h"

TQ_BEGIN_NAMES

// ---- driver-wide state ----
extern ULONG ulOsVersion;
extern MP_SYNC_BLOCK* g_pSyncBlock;
// The miniport's processor words, from the first successful handshake of the load.
extern ULONG g_aulProcessorInfo[MP_PROCESSOR_INFO_DWORDS];
extern BOOL g_bProcessorInfoKept;
// The processor words tools and the capture module are told of: the four after the feature word, given
// only when the copy-routine bits have CPU2_REPORTS_WORDS. False (nothing written) otherwise.
constexpr ULONG CPU2_REPORTS_WORDS = 0x20;
constexpr ULONG CPU_REPORTED_WORDS = MP_PROCESSOR_INFO_DWORDS - 1;
inline BOOL bReportedCpuWords(const PDEV* ppdev, ULONG (&aulWords)[CPU_REPORTED_WORDS]) {
  if (!(ppdev->flCpu2 & CPU2_REPORTS_WORDS)) return FALSE;
  for (ULONG i = 0; i < CPU_REPORTED_WORDS; ++i) aulWords[i] = g_aulProcessorInfo[1 + i];
  return TRUE;
}
// The floating-point save buffer size (the engine's answer) and the PDEVs that use a buffer.
extern ULONG g_cjFloatSave;
extern ULONG g_cFloatSaveUsers;

constexpr ULONG TQ_OS_2000 = 0x500;
constexpr ULONG TQ_OS_XP = 0x510;
constexpr ULONG TQ_DRVFN_ROWS = 34;

// ---- entry points ----
BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
void DrvDisableDriver();
#ifdef TQ_BOARD_BUILD
// A board of an array, enabled by the spanning layer: no mode copy and no check of the array record.
DHPDEV bEnableBoardPDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                        GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                        HANDLE hDriver);
// Its surface: no check of the PDEV's signature or of the array record.
HSURF bEnableBoardSurface(DHPDEV dhpdev);
#else
DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                     GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                     HANDLE hDriver);
HSURF DrvEnableSurface(DHPDEV dhpdev);
#endif
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev);
void DrvDisablePDEV(DHPDEV dhpdev);
BOOL DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew);
void DrvDisableSurface(DHPDEV dhpdev);
BOOL DrvAssertMode(DHPDEV dhpdev, BOOL bEnable);
ULONG DrvGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);
#ifndef TQ_BOARD_BUILD
extern const DRVFN gadrvfn[TQ_DRVFN_ROWS];
#endif

// ---- step runner ----
BOOL bRunSteps(const STEP_TABLE* pTable, STEP_CONTEXT* pctx);
BOOL bStepNop(STEP_CONTEXT* pctx);
extern const STEP_TABLE gDeviceEnableTable;   // 15 rows
extern const STEP_TABLE gSurfaceEnableTable;  // 36 rows
extern const STEP_TABLE gReEnableTable;       // 8 rows
extern const STEP_TABLE gModeSetTable;        // 10 rows
extern const STEP_TABLE gControllerRefreshTable;  // 3 rows
extern const STEP_TABLE gIdleTable;           // 1 row

// ---- device lock ----
constexpr ULONGLONG W_ENABLE_PDEV = ullMPActivityWeight(0x20080000, 0);
constexpr ULONGLONG W_RESET_PDEV = ullMPActivityWeight(0x20004000, 0);
constexpr ULONGLONG W_ENABLE_SURFACE = ullMPActivityWeight(0x20000400, 0);
constexpr ULONGLONG W_WORKER_PASS = ullMPActivityWeight(0x20000200, 0);
constexpr ULONGLONG W_DD_MAP_WAIT = ullMPActivityWeight(0x20000100, 0);
constexpr ULONGLONG W_ASSERT_MODE = ullMPActivityWeight(0x20000080, 0);
constexpr ULONGLONG W_GET_MODES = ullMPActivityWeight(0x20000040, 0);
constexpr ULONGLONG W_DISABLE_PDEV = ullMPActivityWeight(0x20000000, 0x200000);
constexpr ULONGLONG W_DESTROY_FONT = ullMPActivityWeight(0x20000000, 0x40000);
constexpr ULONGLONG W_ESCAPE_LOCKED = ullMPActivityWeight(0x20000000, 0x200);
constexpr ULONGLONG W_DISABLE_SURFACE = ullMPActivityWeight(0x20000000, 0x10);
constexpr ULONGLONG W_DISABLE_DIRECTDRAW = ullMPActivityWeight(0x20000000, 0x8);
// Light operations: their bit; each also counts 0x20000000 in the high half.
constexpr ULONGLONG L_COUNT = ullMPActivityWeight(0x20000000, 0);
constexpr ULONGLONG L_COMPLETE_PDEV = ullMPActivityWeight(0x2000, 0);
constexpr ULONGLONG L_ENABLE_DIRECTDRAW = ullMPActivityWeight(0x1000, 0);
constexpr ULONGLONG L_GET_DIRECTDRAW_INFO = ullMPActivityWeight(0x800, 0);
constexpr ULONGLONG L_DD_MAP = ullMPActivityWeight(0x100, 0);
constexpr ULONGLONG L_TRANSPARENT_BLT = 0x100000;
constexpr ULONGLONG L_TEXT_OUT = 0x80000;
constexpr ULONGLONG L_DESTROY_FONT = 0x40000;
constexpr ULONGLONG L_STRETCH_BLT = 0x20000;
constexpr ULONGLONG L_SET_POINTER_SHAPE = 0x10000;
constexpr ULONGLONG L_SET_PALETTE = 0x8000;
constexpr ULONGLONG L_PAINT = 0x4000;
constexpr ULONGLONG L_LINE_TO = 0x2000;
constexpr ULONGLONG L_STROKE_PATH = 0x1000;
constexpr ULONGLONG L_GRADIENT_FILL = 0x800;
constexpr ULONGLONG L_FILL_PATH = 0x400;
constexpr ULONGLONG L_ESCAPE = 0x200;
constexpr ULONGLONG L_DERIVE_SURFACE = 0x80;
constexpr ULONGLONG L_DELETE_DEVICE_BITMAP = 0x40;
constexpr ULONGLONG L_CREATE_DEVICE_BITMAP = 0x20;
constexpr ULONGLONG L_REALIZE_BRUSH = 0x4;
constexpr ULONGLONG L_BITBLT = 0x2;
constexpr ULONGLONG L_ALPHA_BLEND = 0x1;

constexpr LONG LOCK_COUNTDOWN = 100;
constexpr ULONG DRAIN_STEP_US = 100000;
constexpr ULONG DRAIN_LIMIT_US = 5000000;

struct LIGHT_STATE {
  BOOL bLocked;
  BOOL bOwnBit;
};

void vAcquireDeviceLock(MP_SYNC_BLOCK* pSync);
void vReleaseDeviceLock(MP_SYNC_BLOCK* pSync);
void vWaitMicroseconds(MP_SYNC_BLOCK* pSync, ULONG ulMicroseconds);
void vBeginHeavyOp(ULONGLONG ullWeight);
void vEndHeavyOp(ULONGLONG ullWeight);
LIGHT_STATE bBeginLightOp(ULONGLONG ullBit);
void vEndLightOp(ULONGLONG ullBit, LIGHT_STATE state);
void vStepOutOfHeavyOp(ULONGLONG ullWeight);
void vStepBackIntoHeavyOp(ULONGLONG ullWeight);
void vHoldLockedPhase();
void vReleaseLockedPhase();

// ---- miniport requests ----
// EngDeviceIoControl with the returned size; TRUE on success.
BOOL bMiniportRequest(HANDLE hDriver, ULONG ulCode, PVOID pvIn, ULONG cjIn, PVOID pvOut, ULONG cjOut,
                      ULONG* pcjReturned = nullptr);
// One video BIOS call through the miniport: the record's size is set here, the registers are the
// caller's; TRUE when the whole 20-byte record came back (the BIOS's answer is then in it).
BOOL bCallVideoBios(PDEV* ppdev, MP_VIDEO_BIOS_CALL* pCall);

// Driver bits of the shared record's flag word (the miniport owns 0x4, both views set, and the bits
// below 0x100 it names; the cursor parking bits are the pointer's).
constexpr ULONG SHARED_SAVE_MODE = 0x80;        // a display drop keeps its mode for the next enable
constexpr ULONG SHARED_FIRST_HEAD_SET = 0x100;  // the first-head slot holds this board's first head
constexpr ULONG SHARED_MODE_NOTICE = 0x400;     // the next mode set tells the clients the mode came back
BOOL bQueryDeviceInfo(HANDLE hDriver, MP_DEVICE_INFO* pInfo);
BOOL bQueryArrayConfig(HANDLE hDriver, MP_ARRAY_CONFIG* pConfig);
void vSetMiniportState(PDEV* ppdev, ULONG ulClientId, BOOL bSet);
void vTermFloatSaveBuffer(PDEV* ppdev);
// Takes the PDEV out of its board's head slot (the first head's also clears SHARED_FIRST_HEAD_SET).
void vLeaveHeadSlot(PDEV* ppdev);

// ---- device enable helpers shared with the mode list ----
BOOL bCheckModeSupported(CMM_DEVICE* pDevice, ULONG ulRole, const DAL_MODE* pMode, ULONG ulRotation, ULONG flFlags);
CMM_DEVICE* pMmDevice(const PDEV* ppdev);
CMM_DEVICE** ppMmDeviceSlot(MP_SHARED_ADAPTER* pAdapter);
UCHAR* pucRoleByte(PDEV* ppdev);
// Reads the option words and the capabilities from the miniport again; FALSE leaves them as they were.
// The miniport's feature flags for the PDEV's processor and rotation into a zeroed reply; the bytes it
// answered (0: refused).
ULONG ulGetFeatureFlags(PDEV* ppdev, MP_FEATURE_FLAGS* pReply);
BOOL bQueryAdapterFlags(PDEV* ppdev);

// ---- controller routines and formats ----
void vComputePitchOffset(ALLOC_RECORD* pAlloc);
ULONG ulMakePitchOffset(ULONG ulPitch, ULONG ulOffset);
ULONG ulPitchOffsetToOffset(const ALLOC_RECORD* pAlloc);
ULONG ulSurfacePitchBits(const ALLOC_RECORD* pAlloc);
void vInitEngineShadow(PDEV* ppdev, ALLOC_RECORD* pAlloc);
BOOL bDisplayStartCurrent1(PDEV* ppdev);
BOOL bDisplayStartCurrent2(PDEV* ppdev);
void vSetPixelFormatField(PDEV* ppdev, ULONG ulUnused, ULONG flFlags, ULONG ulUnused2);
ULONG ulFormatColorField(ULONG ulCode);
ULONG ulFormatEngineCode(ULONG ulCode);
ULONG ulPdevFormatCode(const PDEV* ppdev);
void vInitClipLimits(PDEV* ppdev);
BOOL bInitControllerFuncs(STEP_CONTEXT* pctx);
ULONG ulReadRegister(PDEV* ppdev, ULONG ulOffset);
void vWriteRegister(PDEV* ppdev, ULONG ulOffset, ULONG ulValue);
// Registers ulFirst..ulLast (dword indices) into or out of a packed buffer, last to first.
void vReadRegisters(PDEV* ppdev, PVOID pvOut, ULONG ulFirst, ULONG ulLast);
// A read of this register index waits for the engine first (its status, on the 3D-module generation).
BOOL bEngineStatusWaits(const PDEV* ppdev, ULONG ulIndex);
void vWriteRegisters(PDEV* ppdev, const VOID* pvIn, ULONG ulFirst, ULONG ulLast);
BOOL bSurfaceTiled(const ALLOC_RECORD* pAlloc);
ULONG ulSurfaceTileMode(const ALLOC_RECORD* pAlloc);
BOOL bTransparentBltEngine(PDEV* ppdev, const RECTL* prclDst, const RECTL* prclSrc, XLATEOBJ* pxlo);
void vTransparentBltEnd(PDEV* ppdev);
void vEmitEngineSync(PDEV* ppdev);
// Engine copy of prclDst's size from a video-memory surface (ptlSrc) into the shared block at prclDst, pitch
// ulDstPitch; the sixth argument (the callers' bytes per pixel) is not used.
void vBltHostData(PDEV* ppdev, ULONG ulSrcPitchOffset, POINTL ptlSrc, const RECTL* prclDst, ULONG ulDstPitch,
                  ULONG ulUnused, ULONG ulControl);
// Tile size {W, H} and repeat count N of the tiled host-data copy (chips with capability dword 3 bit 3).
struct HOST_DATA_TILES {
  ULONG cx;
  ULONG cy;
  ULONG cRepeat;
};
HOST_DATA_TILES HostDataTiles(const PDEV* ppdev);

// ---- tiling and display start ----
void vComputeDisplayStart(PDEV* ppdev, ULONG ulBase, ULONG* pulStart, ULONG* pulControl, ULONG* pulPosition,
                          ULONG c);
void vSetStartAddressTiled(PDEV* ppdev, ULONG flBits);
ULONG ulTiledPitch(ULONG ulPitch);
BOOL bTilingPossible(PDEV* ppdev, ULONG ulPitch, ULONG flFlags);
BOOL bSetSurfaceTiling(PDEV* ppdev, ALLOC_RECORD* pAlloc, ULONG flNew, ULONG t);
BOOL bModeExceeds(const RECTL* prclMode, LONG W, LONG H);
ULONG ulCheckTiling(PDEV* ppdev, ULONG flWanted, ULONG* pulReason);
void vSetPrimaryTiling(PDEV* ppdev, ULONG flWanted, ULONG t);
BOOL bEnterTiledMode(PDEV* ppdev, ULONG flBits);
void vLeaveTiledMode(PDEV* ppdev);
void vEmitSurfaceTiling(PDEV* ppdev, const ALLOC_RECORD* pAlloc);
ALLOC_RECORD* pShownSurface(PDEV* ppdev);

// ---- driver memory and video-memory surfaces ----
PVOID pvAllocDriverMem(PDEV* ppdev, ULONG cjSize, ULONG ulTag);
void vFreeDriverMem(PDEV* ppdev, PVOID pv, ULONG ulTag);
// Engine pool memory through the memory manager (no device; zeroed), for blocks that are not the device's.
PVOID pvAllocEngineMem(ULONG cjSize, ULONG ulTag);
void vFreeEngineMem(PVOID pv, ULONG ulTag);
ULONG ulAlignUp(ULONG ulValue, ULONG ulPowerOfTwo);
ALLOC_RECORD* pOffscreenAlloc(PDEV* ppdev, ULONG cjWidth, ULONG cy, ULONG cjPixel, ULONG flFlags);
ALLOC_RECORD* pAllocSurfaceMemory(PDEV* ppdev, ULONG flFlags, ULONG cjWidth, ULONG cy, ULONG cjPixel,
                                  ULONG ulAlignMask);
ALLOC_RECORD* pNewAllocRecord(PDEV* ppdev, ULONG hHeap, const CMM_SURFACE_DESC* pDesc, ULONG cjWidth,
                              ULONG cy, ULONG cjPixel, ULONG flFlags);
void vFreeOffscreen(PDEV* ppdev, ALLOC_RECORD** ppAlloc);
ULONG vFreeOffscreenAll(PDEV* ppdev);
void vRevalidateOffscreen(PDEV* ppdev);
BOOL bEvictOffscreenBitmaps(PDEV* ppdev);
// The memory is shown or drawn for showing: the primary's, the rotation shadow's, the shown surface's.
BOOL bShownMemory(PDEV* ppdev, const ALLOC_RECORD* pAlloc);
ULONG ulMemoryTypeClass(const PDEV* ppdev);
ULONG ulMemoryTypeNone(const PDEV* ppdev);
SURFOBJ* psoCreateScratchSurface(PDEV* ppdev, SIZEL sizl, LONG lWidth, ULONG ulFormat, FLONG fl, PVOID pvBits);
void vDeleteScratchSurface(SURFOBJ** ppso);
// psoPunt and psoPuntSrc: made when missing (TRUE when both exist), and deleted.
BOOL bCreatePuntSurfaces(PDEV* ppdev);
void vDeleteScratchSurfaces(PDEV* ppdev);
ULONG bAllocEscapeSurface(PDEV* ppdev, ULONG c);
void vReleaseEscapeSurface(PDEV* ppdev, ULONG c);
void vFlushEscapeSurfaces(PDEV* ppdev);
constexpr ULONG QS_ESCAPE_SURFACES_SHOWN = 0x100000;  // queue-server flag: a controller shows an escape surface

// ---- display-configuration pass-throughs: 0 done, 1 not done (tiled-display mode), else the request's status ----
ULONG bPassThroughQuiesced(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG bPassThroughModeSet(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
void vBeginDisplayChange(PDEV* ppdev);
void vEndDisplayChange(PDEV* ppdev);

// Usage tags.
constexpr ULONG TAG_ALLOC_RECORD = 2;
constexpr ULONG TAG_PALETTE = 3;
constexpr ULONG TAG_DEVICE_BITMAP = 4;
constexpr ULONG TAG_SCRATCH_DESC = 7;
constexpr ULONG TAG_SCREEN_RECORD = 9;
constexpr ULONG TAG_ROTATE_TEMP = 10;
constexpr ULONG TAG_CACHE = 15;

// ---- command stream ----
ULONG* pulReserveRing(PDEV* ppdev, ULONG cDwords);
void vCommitRing(PDEV* ppdev, ULONG* pulCursor);
// Commits, and answers whether the engine was handed the dwords: the write pointer moved. A queue stopped
// after a hang hands out reservations (the scratch area, or ring space) whose commit publishes nothing.
BOOL bCommitRingPublished(PDEV* ppdev, ULONG* pulCursor);
// Whether the queue still publishes what is committed: one harmless register write, FALSE when the queue
// was stopped (after a hang) and dropped it.
BOOL bQueuePublishes(PDEV* ppdev);
void vDiscardRing(PDEV* ppdev);
void vWaitEngineIdle(PDEV* ppdev);
void vEmitRegister(PDEV* ppdev, ULONG ulIndex, ULONG ulValue);
constexpr ULONG PacketHeader(ULONG ulOpcode, ULONG cPayload) {
  return 0xC0000000u | ((cPayload - 1) << 16) | (ulOpcode << 8);
}
constexpr ULONG RegisterHeader(ULONG ulIndex, ULONG cRegisters) { return ((cRegisters - 1) << 16) | ulIndex; }

// ---- surfaces and modes ----
void vWaitSurfaceIdle(PDEV* ppdev, ALLOC_RECORD* pAlloc);
// Surface table row 20 and its undo: the rotation temporaries of a screen its controllers turn
// (bAllocRotateTempMemory, which frees what it took when it fails).
BOOL bAllocRotateTemps(STEP_CONTEXT* ctx);
BOOL bAllocRotateTempMemory(PDEV* ppdev);
BOOL vFreeRotateTemps(STEP_CONTEXT* ctx);
void vReleaseRotateTemps(PDEV* ppdev);
void vNotifySavedModeOwner(PDEV* ppdev);
void vChangeTiming(PDEV* ppdev, ULONG ulValue);
ULONG ulBuildModeList(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm, BOOL bShared);
ULONG ulGetModesLocked(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);

// Capability dwords of the board.
inline ULONG ulCap(const PDEV* ppdev, unsigned i) { return ppdev->pCaps ? ppdev->pCaps[i] : 0; }
constexpr ULONG CAP1_WORKSTATION = 0x4000;  // word 1: a workstation board
ULONG ulQueueFlags(PDEV* ppdev);
void vSetQueueFlags(PDEV* ppdev, ULONG ulBits);
void vClearQueueFlags(PDEV* ppdev, ULONG ulBits);

TQ_END_NAMES
