// The device record (PDEV) of one enabled head, the surface records, the step-table records and the
// routine tables the PDEV carries. Field order is the interface; fields that hold addresses or handles
// are pointer-sized, so the record is larger than its 32-bit form and its size is the constant
// PDEV_SIZE. The board build of the spanning driver uses its own signature and block size
// (TQ_BOARD_BUILD).
#pragma once

#include "tq_linkage.h"

#include <cstddef>

#include "drv_events.h"
#include "mp_ioctl.h"
#include "mp_records.h"
#include "outside_calls.h"
#include "tq_mm.h"
#include "win/winddi.h"

#ifdef TQ_BOARD_BUILD
// The spanning layer's records a board PDEV links back to.
struct SPAN_PDEV;
struct SPAN_BOARD;
#endif

TQ_BEGIN_NAMES

struct PDEV;

// ---- step tables ----
struct STEP_CONTEXT;
using PFN_STEP = BOOL (*)(STEP_CONTEXT* pctx);

struct STEP_ROW {
  PFN_STEP pfnDo;
  PFN_STEP pfnUndo;
  ULONG ulLevelA;
  ULONG ulLevelB;
  ULONG ulReserved;
};

struct STEP_TABLE {
  ULONG cRows;  // without the closing row
  const STEP_ROW* pRows;
};

// flRun bits a do step leaves for its undo partner.
constexpr ULONG RUN_PRIMARY_RECORD = 0x1;
constexpr ULONG RUN_PRIMARY_MEMORY = 0x4;
constexpr ULONG RUN_TAKEOVER_NOTICE = 0x10;

struct STEP_CONTEXT {
  DEVMODEW* pCallerRecord;
  GDIINFO* pGdiInfo;
  DEVINFO* pDevInfo;
  HANDLE hDriver;
  PDEV* ppdev;
  ULONG cjGdiInfo;
  ULONG cjDevInfo;
  ULONG ulPoolTag;
  ULONG flRun;
  ULONG bForward;
  ULONG bFailed;
  ULONG ulLastResult;
};

// ---- routine tables ----
struct ALLOC_RECORD;
struct SURF;

// The kernel OpenGL module bound to a PDEV: its six entries and its image (null: not loaded).
struct OGL_MODULE_RECORD {
  ULONG cjSize;
  PVOID pfnEscape;
  PVOID pfnSetDriverCallsEx;
  PVOID pfnInitialize;
  PVOID pfnCreateWndObj;
  PVOID pfnDisable;
  PVOID pfnDestroy;
  HANDLE hImage;
};
using PFN_ROT = void (*)();  // rotation routines of the drawing code (installed by name)

struct ROTATION_FUNCS {
  PFN_ROT RotateToScreen;
  PFN_ROT RotateFromScreen;
  PFN_ROT RectToScreenA;
  PFN_ROT RectFromScreenA;
  PFN_ROT PointToScreenA;
  PFN_ROT PointFromScreenA;
  PFN_ROT PointToScreenB;
  PFN_ROT PointFromScreenB;
  PFN_ROT RotateMono;
  PFN_ROT RectToScreenB;
  PFN_ROT RectFromScreenB;
  PFN_ROT EngineRotateCopy;
};
static_assert(sizeof(ROTATION_FUNCS) == 12 * sizeof(PFN_ROT));

struct CONTROLLER_FUNCS {
  void (*PitchOffset)(ALLOC_RECORD* pAlloc);
  ULONG (*MakePitchOffset)(ULONG ulPitch, ULONG ulOffset);
  ULONG (*PitchOffsetToOffset)(const ALLOC_RECORD* pAlloc);
  ULONG (*PitchBits)(const ALLOC_RECORD* pAlloc);
  void (*InitEngine)(PDEV* ppdev, ALLOC_RECORD* pAlloc);
  BOOL (*DisplayStartCurrent1)(PDEV* ppdev);
  BOOL (*DisplayStartCurrent2)(PDEV* ppdev);
  void (*ShowCursor1)(PDEV* ppdev, BOOL bReset);
  void (*ShowCursor2)(PDEV* ppdev, BOOL bReset);
  void (*HideCursor1)(PDEV* ppdev);
  void (*HideCursor2)(PDEV* ppdev);
  void (*SetCursorPosition)(PDEV* ppdev, LONG x, LONG y, ULONG c);
  void (*SetCursorMode)(PDEV* ppdev);
  void (*ParkCursor)(PDEV* ppdev, ULONG c);
  ULONG (*SetDisplayStart)(PDEV* ppdev, LONG x, LONG y, ULONG c);  // the start value programmed
  void (*SetPixelFormatField)(PDEV* ppdev, ULONG ulUnused, ULONG flFlags, ULONG ulUnused2);
};
static_assert(sizeof(CONTROLLER_FUNCS) == 16 * sizeof(void*));

using PFN_DRAW = void (*)();  // drawing slots of the drawing code (installed by its installers)
struct DRAW_FUNCS {
  PFN_DRAW StretchSetup, StretchDraw, StretchEnd;
  PFN_DRAW AlphaEnd, AlphaHook;
  PFN_DRAW GradientSetup, GradientDraw, GradientEnd;
  PFN_DRAW TransparentBlt, TransparentEnd;
  PFN_DRAW HostDataBlt;
  PFN_DRAW StrokePath, StrokeShortPath, StrokeSegment, StrokeSegmentRotated;
  PFN_DRAW LineTo, LineToSegment, LineToSegmentRotated;
  PFN_DRAW Xlate8, CopyRect, Xlate8NoMmx, CopyRectNoMmx, ConvertTo1, Xlate4, CopyBytes;
};
static_assert(sizeof(DRAW_FUNCS) == 25 * sizeof(PFN_DRAW));

using PFN_AATEXT = void (*)();
struct AATEXT_FUNCS {
  PFN_AATEXT BuildRamp;
  PFN_AATEXT BlendGlyph;
  PFN_AATEXT BlendCpu;
  PFN_AATEXT TextOutGlyphs;
};
static_assert(sizeof(AATEXT_FUNCS) == 4 * sizeof(PFN_AATEXT));

// ---- video-memory surface record (usage tag 2; also embedded in the PDEV) ----
constexpr ULONG ALLOC_TAG_VALID = 128;
struct ALLOC_RECORD {
  ULONG ulTag;  // ALLOC_TAG_VALID while valid, 0 once freed
  ULONG aulFreeParams[2];
  ULONG hSurface;
  PVOID pvCpu;
  SURF* pOwner;
  ALLOC_RECORD* pPrev;
  ALLOC_RECORD* pNext;
  ULONG cjSize;
  ULONG flFlags;
  ULONG cxPitch;  // pixels
  ULONG ulPitchOffset;
  ULONG cjPixel;
  ULONG cx;
  ULONG cy;
  ULONG ulFormat;
  ULONG ulEngineOffset;
  ULONG ulDisplayOffset;
  ULONG ulTileMode;
  ULONG aulTileParams[2];
  ULONG ulColorField;
  ULONG lPitch;  // bytes
  ULONG ulIdleStamp;
  ULONG flUse;  // ALLOC_USE_* bits
};
constexpr ULONG ALLOC_USE_DIRECTDRAW = 0x1;  // DirectDraw draws on this memory

// Record flags (request flags are kept unchanged apart from the ones the placement adds or drops).
constexpr ULONG ALLOC_SCREEN_SIZED = 0x10;
constexpr ULONG ALLOC_DISPLAY = 0x40;
constexpr ULONG ALLOC_KIND_7 = 0x100;
constexpr ULONG ALLOC_OUTSIDE_LOCAL = 0x200;
constexpr ULONG ALLOC_DERIVED_LIST = 0x400;
constexpr ULONG ALLOC_FROM_HEAP = 0x800;
constexpr ULONG ALLOC_TYPE_4 = 0x1000;
constexpr ULONG ALLOC_KIND_14 = 0x2000;
constexpr ULONG ALLOC_BIT_16 = 0x4000;
constexpr ULONG ALLOC_TYPE_1 = 0x8000;
constexpr ULONG ALLOC_DERIVED_HEAP = 0x10000;
constexpr ULONG ALLOC_TYPE_11 = 0x20000;
constexpr ULONG ALLOC_ROTATED = 0x40000;
constexpr ULONG ALLOC_BITS_4_6 = 0x80000;
constexpr ULONG ALLOC_WIDEN_FOR_TILING = 0x100000;
constexpr ULONG ALLOC_TYPE_3 = 0x200000;
constexpr ULONG ALLOC_ENGINE_WRITTEN = 0x400000;
constexpr ULONG ALLOC_TILED_1 = 0x2000000;
constexpr ULONG ALLOC_DEVICE_BITMAP = 0x4000000;
constexpr ULONG ALLOC_EXACT_WIDTH = 0x8000000;
constexpr ULONG ALLOC_TILED_2 = 0x40000000;
constexpr ULONG ALLOC_TILED_2B = 0x80000000;

// ---- surface record (the DHSURF) ----
constexpr ULONG SURF_DEVICE = 0x1;
constexpr ULONG SURF_SCREEN = 0x2;
struct SURF {
  ULONG flFlags;
  LONG cx;
  LONG cy;
  PDEV* ppdev;
  ALLOC_RECORD* pAlloc;
  PVOID pvBits;
  ULONG lDelta;
  ULONG ulUnused;
};

// ---- build parameters ----
#ifdef TQ_BOARD_BUILD
constexpr ULONG PDEV_SIGNATURE = 3072;
#else
constexpr ULONG PDEV_SIGNATURE = 3008;
#endif

// A block of memory the memory manager lends the driver for a mode: its kernel address, size and card
// offset.
struct SHARED_BLOCK {
  PVOID pvAddress;
  ULONG cjSize;
  ULONG ulCardOffset;
};

// The OpenGL event table and client-object table: slot arrays, each with a live count and a capacity
// (counts: events, event capacity, client objects, client-object capacity).
struct OGL_CLIENT_TABLES {
  PVOID apTable[2];
  ULONG aulCounts[4];
};

// A display-event client: its callback (the slot's key), context, a buffer per kind of event data and its
// event mask (0: the slot is free).
struct CLIENT_SLOT {
  PVOID pvContext;
  PFN_DISPLAY_EVENT pfnCallback;
  PVOID pvTiming1;
  PVOID pvTiming2;
  PVOID pvKind2000;
  PVOID pvTimer;
  PVOID pvTheater;
  PVOID pvPassThrough;
  PVOID pvPowerState;
  ULONG flEventMask;
};

// flStatus bits.
constexpr ULONG PDEV_HW_USABLE = 0x1;
constexpr ULONG PDEV_TILED_DISPLAY = 0x4;
constexpr ULONG PDEV_ENGINE_BUSY = 0x8;
constexpr ULONG PDEV_TEXT_OPAQUE = 0x10;
constexpr ULONG PDEV_PASS_THROUGH = 0x20;
constexpr ULONG PDEV_DEVICE_PRIMARY = 0x40;
constexpr ULONG PDEV_PARTIAL_VIEW = 0x80;
constexpr ULONG PDEV_FLIP_CONTROL = 0x100;
constexpr ULONG PDEV_DIRECTDRAW = 0x200;
constexpr ULONG PDEV_INTERLACED_1 = 0x400;
constexpr ULONG PDEV_ORIGINS_DIFFER = 0x800;
constexpr ULONG PDEV_INTERLACED_2 = 0x2000;
constexpr ULONG PDEV_TILING_1 = 0x4000;
constexpr ULONG PDEV_TILING_2 = 0x80000;
constexpr ULONG PDEV_TILING = PDEV_TILING_1 | PDEV_TILING_2;
constexpr ULONG PDEV_SPLIT_COLUMNS = 0x10000;
constexpr ULONG PDEV_SPLIT_ROWS = 0x20000;
constexpr ULONG PDEV_OPENGL = 0x2000000;
constexpr ULONG PDEV_QUERY_1 = 0x4000000;
constexpr ULONG PDEV_QUERY_2 = 0x8000000;
constexpr ULONG PDEV_TILED_PARTIAL = 0x80000000;

// flOrientation bits.
constexpr ULONG ORIENT_CONTROLLER = 0x1;
constexpr ULONG ORIENT_SHADOW = 0x2;
constexpr ULONG ORIENT_OGL_HW = 0x10;
constexpr ULONG ORIENT_EXCLUSIVE = 0x20;
constexpr ULONG ORIENT_WORKER = 0x40;
constexpr ULONG ORIENT_CONTROLLER_ON = 0x10000;
constexpr ULONG ORIENT_CONTROLLER_QUARTER = 0x20000;
constexpr ULONG ORIENT_SHADOW_ON = 0x40000;
constexpr ULONG ORIENT_SHADOW_QUARTER = 0x80000;
constexpr ULONG ORIENT_DISABLED = 0x10000000;

struct PDEV {
  ULONG ulSignature;
  LONG xOrigin;
  LONG yOrigin;
  ULONG cxMode;
  ULONG cyMode;
  RECTL rclLastBlt;
  RECTL arclVisible[2];
  RECTL arclTiming[2];
  ROTATION_FUNCS rotation;
  ULONG ulRotation;
  ULONG flOrientation;
  SHARED_BLOCK aulSharedBlock;
  SHARED_BLOCK aulSharedBlock2;
  CMM_MEMORY_ANSWER memHeap;  // the off-screen heap: its handle in ulHandle
  ULONG hHeapDerived;
  CMM_TILING_REQUEST aTileRequest[3];
  HANDLE hMiniport;  // followed by ulMiniportValue: the pair the memory manager gets
  ULONG_PTR ulMiniportValue;
  ULONG stats[72];
  ULONG ulUseCount1;
  ULONG ulUseCount2;
  ULONG ulUseCount4;
  CLIENT_SLOT aClient[16];
  ULONG theaterState[8];
  PVOID pPassThrough;
  OGL_CLIENT_TABLES oglClients;
  ULONG requestTimer[14];
  OGL_MODULE_RECORD oglModule;
  DRIVER_CALLS oglCalls;  // the OpenGL module's table of driver routines, this PDEV's own
  CONTROLLER_FUNCS controller;
  DRAW_FUNCS draw;
  HDEV hdev;
  HSURF hsurfPrimary;
  HSURF hsurfSecond;
  SURF* pPrimary;
  SURF* pSecond;
  ULONG* pulControllerMask;
  ULONG* pCaps;
  QS_STATE* hQueue;
  MP_SHARED_ADAPTER* pAdapter;
  volatile ULONG* pulRegisters;
  ULONG ulStat14;
  PULONG pStatusBlock;
  ALLOC_RECORD* pOffscreenList;
  CMM_CLIENT* hMemClient;
  PVOID pSessions;
  SURFOBJ* psoSessionFlip;
  HPALETTE hpalDefault;
  PALETTEENTRY* pPaletteEntries;
  PVOID pPixelFormats;
  SURFOBJ* psoPunt;
  SURFOBJ* psoPuntSrc;
  SURFOBJ* psoScratch;
  PVOID pScratchDesc;
  PVOID pModule3D;
  PVOID pModuleData;
  PVOID pvRawAlloc;
  PVOID pContext3D;
  PVOID pvRotateTemp;
  PVOID pvRotateTempSrc;
  ALLOC_RECORD* pRotateTempSurf;
  ALLOC_RECORD* pRotateTempSurf2;
  PVOID pvRotateScratch;
  PVOID pvRotateScratch1;
  PVOID pvRotateScratch2;
  ALLOC_RECORD* pShadowSurf;  // under shadow rotation the surface the controllers show (the worker's target)
  ULONG bDirty;
  RECTL rclDirty;
  ULONG bShadowRebuild;  // the worker's next pass turns the whole primary (tiled-display mode entered)
  PVOID ahWorkerEvent[2];
  // The interrupt-client record the wake event was registered with (its source 0: not registered): the
  // stop unregisters with this record, whatever the view's controllers have become since.
  MP_INTERRUPT_CLIENT_REQUEST wakeClient;
  HANDLE hWorker;
  PVOID pfnShadowCopy;
  ULONG (*pfnFormatColorField)(ULONG ulCode);
  ULONG (*pfnFormatEngineCode)(ULONG ulCode);
  HANDLE hDriver;
  ULONG flCpu;
  ULONG flCpu2;
  ULONG ulChipFamily;
  ULONG ulDriverValue;
  ULONG ulDeviceId;
  ULONG flStatus;
  ULONG aflDriverOptions[4];
  ULONG flBus;
  ULONG flAdapter;
  ULONG flTilingSaved;
  ULONG ulStat2;
  ULONG ulStat47;
  ULONG cjPixel;
  ULONG ulRefresh;
  ULONG ulFormat;
  ULONG cPixelFormats;
  ULONG cxPrimaryPitch;
  LONG yClipLimit;
  LONG xClipLimit;
  ULONG ulClipMax;
  ULONG ulPitchAlignMask;
  ULONG ulOffsetAlignMask;
  ULONG aulDisplayStart[2];
  ULONG aulDisplayStartEx[2];
  ULONG ulColorMask;
  ULONG ulColorMask2;
  ULONG ulBltControl;
  ULONG ulNewControllerMask;
  ULONG cxScreen;
  ULONG cyScreen;
  ULONG cjScratch;
  ULONG ulCapabilities;
  ULONG ulCapabilitiesEx;
  ULONG ulVisualEnhancements;
  ULONG ulDalValue;
  ULONG ulSavedTheaterMode;
  ULONG ulGammaMode;
  ULONG cSessions;
  ULONG ulPoolTag;
  ULONG flView;
  ULONG ulView;
  ULONG aflMask[3];
  ULONG flHooks;
  POINTL ptlPointer;
  ULONG ulPacketLimit;
  ULONG ulStretchRectWords;
  ULONG ulAlphaRectWords;
  ALLOC_RECORD allocShadowLocal;
  ULONG bLastBltValid;
  AATEXT_FUNCS aaText;
  PVOID pGlyphBlocks;
  ULONG cjGlyphArea;
  PVOID pvGlyphArea;
  ULONG ulGlyphAreaOffset;
  PVOID pGlyphFreePages;
  PVOID pGlyphFreeFonts;
  PVOID pGlyphFontRing;
  PVOID pGlyphFreeEntries;
  PVOID pvGlyphScratch;
  ULONG* pAATextContext;
  CMM_MEMORY_ANSWER escHeader;  // the escape heap
  ULONG escPerController[6];
  CMM_SURFACE_DESC escDesc[2];
  ULONG ulModeSetFlag;
  POINTL ptlEscapePointer;
  LONG xDesktop;
  LONG yDesktop;
  ULONG ulIdleCount;
  ALLOC_RECORD* pDerivedList;
  ULONG ulLimitA;
  LONG lLimitB;
  ULONG ulGradRectWords;
  ULONG ulGradTriWords;
  ULONG hFlipHeap;
  ULONG hFlipAllocation;
  ULONG ulFlipOffset;
  PVOID pRegisterClients;
  ULONG cRegisterUsers;
  ULONG bLegacyFlip;
  // Driver additions: the floating-point save buffer of this PDEV (one per PDEV, so that unlocked
  // drawing on two heads never shares one).
  PVOID pvFloatSave;
  // The tiling requests of aTileRequest held by the current drawing call.
  ULONG cTileHeld;
  // The anti-aliased cache's block of font entries (what a 16-level font's consumer pointer names).
  PVOID pvGlyphFontBlock;
  // The OpenGL clients' page maps on this PDEV (references are checked against this list and the
  // caller's process), and the controller changes the register clients made (OGL_REGS_* bits).
  PVOID pPageMaps;
  ULONG flOglRegistersApplied;
  // The timing words (0x208, 0x20C, 0x308, 0x30C) as the register clients left them: their extra line is
  // taken back only while the controller still runs that timing (no mode set since put its own there).
  ULONG aulOglTimingLeft[4];
#ifdef TQ_BOARD_BUILD
  // A board of an array: its index in the spanning device, its board record and the spanning device.
  ULONG iBoard;
  ::SPAN_BOARD* pSpanBoard;
  ::SPAN_PDEV* pSpanPdev;
#endif
};

constexpr ULONG PDEV_SIZE = sizeof(PDEV);
constexpr ULONG PDEV_ALIGN = 128;
constexpr ULONG PDEV_BLOCK_SIZE = PDEV_SIZE + PDEV_ALIGN;
static_assert(offsetof(PDEV, xOrigin) == 4 && offsetof(PDEV, cyMode) == 16 && offsetof(PDEV, rclLastBlt) == 20);
static_assert(offsetof(PDEV, hMiniport) + sizeof(HANDLE) == offsetof(PDEV, ulMiniportValue));

// The PDEV behind a DHPDEV from outside: null unless it carries the signature.
inline PDEV* ppdevChecked(DHPDEV dhpdev) {
  auto* p = reinterpret_cast<PDEV*>(dhpdev);
  return (p && p->ulSignature == PDEV_SIGNATURE) ? p : nullptr;
}

TQ_END_NAMES
