// Surface records: a block of pool memory with a two-dimensional layout, a type, a placement class and an
// owner. The surface manager lays surfaces out, places them (reclaiming, releasing retired blocks and
// evicting when memory runs short), evicts, moves, restores and frees them.
#pragma once

#include "cmm_objects.h"
#include "cmm_surfman.h"
#include "qs_family_hooks.h"

// An auxiliary buffer of a surface: an area of one of the on-chip depth memories (Zmask, HiZ, Cmask).
struct CMM_AUX_BUFFER : CMM_OBJECT {
  ULONG ulClass;
  ULONG ulOrigin;
  CMM_AUX_BUFFER* pNext;
  CMM_AUX_BUFFER* pPrev;
  ULONG_PTR hArea;
  ULONG ulKind;  // 1 Zmask, 2 HiZ, 4 Cmask
  ULONG ulSize;
  ULONG ulUnits4;  // units x 4
  ULONG ulOffset;
};
constexpr ULONG CMM_AUX_ZMASK = 1, CMM_AUX_HIZ = 2, CMM_AUX_CMASK = 4;

// Flags word.
constexpr ULONG CMM_SURF_LOCATION_MASK = 0xF;
constexpr ULONG CMM_SURF_CLASS_SHIFT = 4;
constexpr ULONG CMM_SURF_CLASS_MASK = 0xF0;
constexpr ULONG CMM_SURF_TYPE_MASK = 0x7F00;
constexpr ULONG CMM_SURF_EVICTED = 0x10000;
constexpr ULONG CMM_SURF_RELEASED = 0x20000;
constexpr ULONG CMM_SURF_HOLDS_REGISTERS = 0x40000;
constexpr ULONG CMM_SURF_DISPLAY = 0x200000;
constexpr ULONG CMM_SURF_DISPLAY_16BPP = 0x400000;
constexpr ULONG CMM_SURF_UNCOUNTED_REGISTERS = 0x10000000;

// Surface types (flags bits 8-14).
constexpr ULONG CMM_SURF_TYPE_DISPLAY = 0x500;
constexpr ULONG CMM_SURF_TYPE_BUFFER = 0x600;
constexpr ULONG CMM_SURF_TYPE_OVERLAY = 0xA00;
constexpr ULONG CMM_SURF_TYPE_DISPLAY_2 = 0xB00;

// Request flags beyond the location, class and type.
constexpr ULONG CMM_REQ_FILL = 0x8000;
constexpr ULONG CMM_REQ_DIRECTION_SHIFT = 16;
constexpr ULONG CMM_REQ_NO_CPU_VIEW = 0x800000;
constexpr ULONG CMM_REQ_LARGE_ALIGNMENT = 0x4000000;
constexpr ULONG CMM_REQ_FIXED_SLOT = 0x8000000;
constexpr ULONG CMM_REQ_FIXED_OFFSET = 0x20000000;
constexpr ULONG CMM_REQ_TAKE_REGISTER = 0x80000000;

// State bits.
constexpr ULONG CMM_SS_ALIAS = 0x01;
constexpr ULONG CMM_SS_SHARED_BASE = 0x02;
constexpr ULONG CMM_SS_PINNED = 0x04;
constexpr ULONG CMM_SS_RETAINED = 0x08;
constexpr ULONG CMM_SS_DEFERRED = 0x10;
constexpr ULONG CMM_SS_NOT_DISPLACED = 0x20;
constexpr ULONG CMM_SS_FREE_ON_EVICT = 0x40;
constexpr ULONG CMM_SS_HEAD_OWNED = 0x80;
constexpr ULONG CMM_SS_MOVABLE = 0x100;
constexpr ULONG CMM_SS_WINDOW_RESTRICTED = 0x200;
constexpr ULONG CMM_SS_BELOW_WINDOW = 0x400;
constexpr ULONG CMM_SS_ABOVE_WINDOW = 0x800;

// Placement classes.
constexpr ULONG CMM_CLASS_HEAD_BOUND = 1;
constexpr ULONG CMM_CLASS_MOVABLE = 2;
constexpr ULONG CMM_CLASS_FRAME_BUFFER = 3;
constexpr ULONG CMM_CLASS_SYSTEM = 4;
constexpr ULONG CMM_CLASS_LAZY = 5;
constexpr ULONG CMM_CLASS_MAKE_ROOM = 6;
constexpr ULONG CMM_CLASS_HEAD_WINDOW = 7;

// Pool masks of the system-side pools a movable surface is evicted into.
constexpr ULONG CMM_MASK_SYSTEM_POOLS = 0xB9;

// A surface record, kept on the surface manager's free list while not in use.
struct CMM_SURFACE : CMM_OBJECT {
  // owner's list
  CMM_SURFACE* pNext;
  CMM_SURFACE* pPrev;
  CMM_AUX_BUFFER* pAuxFirst;
  CMM_AUX_BUFFER* pAuxLast;
  ULONG ulAuxCount;
  CMM_CLIENT_OBJECT* pOwner;
  CMM_SEGMENT* pSegment;
  CMM_BLOCK* pBlock;
  ULONG hSurface;
  PUCHAR pucKernel;
  PVOID pvCpu;
  ULONG hBase;
  ULONG ulAliasCount;
  ULONG flFlags;
  ULONG flState;
  ULONG ulSize;
  ULONG ulBpp;
  ULONG ulFormat;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulPitch;
  ULONG ulAlignedHeight;
  ULONG ulAlignment;
  ULONG ulRemainder;
  ULONG aflRegisters[2];
  ULONG ulRegisterHolds;
  ULONG ulTiling;
  // An alias of a process client: it holds one use of its base's view in the client's process, given back
  // when the alias goes.
  BOOLEAN bBaseViewUse;
};

// A layout before placement.
struct CMM_SURFACE_LAYOUT {
  ULONG hBase;
  ULONG flState;
  ULONG flFlags;  // the request's flags
  ULONG ulSize;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBpp;
  ULONG ulPitch;
  ULONG ulAlignedHeight;
  ULONG ulAlignment;
  ULONG ulRemainder;
  ULONG ulTiling;
  ULONG ulFormat;
};

inline ULONG CMM_SurfaceClass(ULONG flFlags) { return (flFlags & CMM_SURF_CLASS_MASK) >> CMM_SURF_CLASS_SHIFT; }
inline ULONG CMM_SurfaceType(ULONG flFlags) { return flFlags & CMM_SURF_TYPE_MASK; }
inline ULONG CMM_SurfaceLocation(ULONG flFlags) { return flFlags & CMM_SURF_LOCATION_MASK; }

// ---- layout ----
ULONG CMM_FormatBits(ULONG ulFormat);
// Pitch, aligned height and size; FALSE when the size would not fit 32 bits.
BOOL CMM_ComputeLayout(ULONG ulBpp, ULONG ulWidth, ULONG ulHeight, ULONG ulPitchAlign, ULONG ulHeightAlign,
                       ULONG* pulPitch, ULONG* pulAlignedHeight, ULONG* pulSize);
ULONG CMM_BaseAlignment(ULONG ulGeneration, ULONG ulTiling, ULONG flFlags);
ULONG CMM_RoundUpPowerOfTwo(ULONG ulValue);
// The divisor of the memory size the pools keep that gives the size of a fixed slot: 2 for chip families
// 6, 7 and 22-25, 4 for the others.
ULONG CMM_SlotDivisor(ULONG ulChipFamily);
// The pools a location code admits (buffer: the column of buffers); the class-4 rule for surfaces.
ULONG CMM_PoolMaskForLocation(const CMM_POOL_MANAGER* pPools, ULONG flFlags, BOOL bBuffer);

// ---- surface registers ----
// The register request: tiling mode, pitch, pool offset, height, a word handed through, format
// (0xFFFFFFFF: none), a word handed through, 0, and the caller's head (filled by the acquisition).
struct CMM_SURFACE_REGISTER {
  ULONG ulTiling;
  ULONG ulPitch;
  ULONG ulOffset;
  ULONG ulHeight;
  ULONG ulWord4;
  ULONG ulFormat;
  ULONG ulWord6;
  ULONG ulZero;
  ULONG ulHead;
};
ULONG CMM_AcquireSurfaceRegister(CMM_SURFACE* s, CMM_CLIENT* pCaller, ULONG flFlags, CMM_SURFACE_REGISTER* pRequest);
BOOL CMM_ReleaseSurfaceRegisterHold(CMM_SURFACE* s, ULONG flFlags);
// Every register of the surface's first set is cleared and its holds dropped (its memory goes).
void CMM_ClearSurfaceRegisters(CMM_SURFACE* s);
// The caller's head draws into the surface by default (its shown surface, through the family's hook).
void CMM_SetHeadDefaultTarget(CMM_CLIENT* pCaller, const CMM_SURFACE* s);
// A tiling change's conversion of the contents through the 2D engine: the surface is copied into a
// frame-buffer block (and, for mode 4, into system memory through the CPU), the caller's head shows the
// copy while the surface is the one it shows, the copy comes back in the new mode, and the end puts the
// display back on the surface and gives the copies back. Nothing converts without a running engine, on
// families without the conversion, for formats the engine cannot copy or without a block for the copy.
struct CMM_TILING_CONVERSION {
  CMM_ALLOC Temp;
  PUCHAR pucSystem;
  ULONG ulMode;  // 0 none, 1 copied back by a blit, 2 copied back by the CPU
  ULONG ulControl;
  ULONG ulDivisor;
  ULONG ulSize;  // the blit's size word
  ULONG ulHead;  // the head whose display registers are touched: 1, 2, or 0 for none
  ULONG ulBase;  // display registers of that head
  ULONG ulControlRegister;
  ULONG ulSavedControl;
  BOOL bShown;
};
void CMM_ConvertTiling(CMM_CLIENT* pCaller, CMM_SURFACE* s, CMM_TILING_CONVERSION* pConversion);
void CMM_FinishTilingConversion(CMM_CLIENT* pCaller, CMM_SURFACE* s, CMM_TILING_CONVERSION* pConversion);
void CMM_EndTilingConversion(CMM_CLIENT* pCaller, CMM_SURFACE* s, CMM_TILING_CONVERSION* pConversion);

// ---- records ----
CMM_SURFACE* CMM_GetSurfaceRecord(CMM_SURFACE_MANAGER* m);
void CMM_TrimSurfaceRecords(CMM_SURFACE_MANAGER* m);
// After a head-window (class 7) surface of the caller's head owner came or went: the head's area reaches
// to the far end of those surfaces on its growing side (its end grows upward, its start downward); with
// none left the area stays as it is.
void CMM_UpdateHeadSpan(CMM_CLIENT* pCaller, CMM_SURFACE_MANAGER* pManager);
CMM_SURFACE* CMM_LookupSurface(CMM_SURFACE_MANAGER* m, ULONG hSurface);

// ---- placement ----
// A record on placed memory for an owner (or the owner its kind resolves to: see the surface part), with
// its CPU address for that owner; null when no record or owner could be had.
CMM_SURFACE* CMM_CreateSurfaceRecord(CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller, PUCHAR pucKernel,
                                     const CMM_ALLOC& alloc, const CMM_SURFACE_LAYOUT& layout);
CMM_SURFACE* CMM_PlaceSurface(CMM_SURFACE_MANAGER* m, CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller,
                              const CMM_WINDOW* pRange, ULONG flMask, const CMM_SURFACE_LAYOUT& layout,
                              ULONG* pulResult);
void CMM_DestroySurface(CMM_CLIENT* pCaller, CMM_SURFACE* s);
void CMM_ReleaseSurfaceMemory(CMM_CLIENT* pCaller, CMM_SURFACE* s);
BOOL CMM_EvictSurface(CMM_SURFACE* s, CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pOwner, const CMM_WINDOW* pRange);
// Room for a class-6 surface between the heads' areas: TRUE when a range was cleared for it.
BOOL CMM_MakeRoom(CMM_SURFACE_MANAGER* m, const CMM_WINDOW* pRange, CMM_CLIENT* pCaller, const CMM_SURFACE_LAYOUT& l);
BOOL CMM_EvictAliases(CMM_SURFACE_MANAGER* m, CMM_CLIENT* pCaller, CMM_SURFACE* pBase);
// Auxiliary buffers: mode bit 0 takes the explicit bits per pixel, pitch and height, bit 1 the take-top
// flag of the depth memory. TRUE when the surface holds a buffer of the kind afterwards.
BOOL CMM_AttachAuxBuffer(ULONG flMode, CMM_SURFACE* s, ULONG ulBpp, ULONG ulPitch, ULONG ulHeight, ULONG ulKind);
const CMM_AUX_BUFFER* CMM_FindAuxBuffer(const CMM_SURFACE* s, ULONG ulKind);
void CMM_FreeAuxBuffers(CMM_SURFACE* s);
// The buffers a request's flags ask for (Zmask 20, Cmask 19, HiZ 21, in that order): 0 or 14/18/15.
ULONG CMM_AttachRequestedBuffers(CMM_SURFACE* s, ULONG flRequest, ULONG ulBpp, ULONG ulPitch, ULONG ulHeight);
// Head-shared surfaces: the owner's first live base of a type, and an alias record on a base.
CMM_SURFACE* CMM_FindSharedBase(CMM_CLIENT_OBJECT* pHeadOwner, ULONG ulType);
CMM_SURFACE* CMM_CreateAlias(CMM_SURFACE* pBase, CMM_CLIENT_OBJECT* pOwner, CMM_CLIENT* pCaller,
                             const CMM_SURFACE_LAYOUT& layout, ULONG* pulResult);
// The engine fills a surface with a value (or the CPU, for formats the engine cannot fill).
void CMM_FillSurface(CMM_SURFACE* s, ULONG ulValue);
// Overlays.
BOOL CMM_SetUpOverlay(CMM_CLIENT* pClient, CMM_SURFACE* s, ULONG ulKey);
BOOL CMM_AllocOverlay(CMM_SURFACE* s, CMM_CLIENT* pClient);
void CMM_ProgramOverlay(CMM_CLIENT* pClient, BOOL bEnable);
void CMM_ReleaseOverlay(CMM_SURFACE* s, CMM_CLIENT* pCaller);
// Whether the client could have an overlay on its head: it holds one already, or the miniport would give
// one for the surface its head shows (asked and given back at once). Not when the head has no current
// client or shows nothing (or a retained surface), more than one overlay is in use on the device, or the
// client's display value names more than one display.
BOOL CMM_ProbeOverlay(CMM_CLIENT* pClient);
BOOL CMM_EvictRange(CMM_SURFACE_MANAGER* m, ULONG ulStart, ULONG ulEnd, CMM_CLIENT* pCaller);
// A walk over the surfaces of every object of the device in list order, for the surfaces whose
// frame-buffer memory meets a range of card addresses. The caller may evict or destroy the surface it is
// given: when that took the walk's next surface away too, the walk starts again from the first object
// (what the caller already did has left the range, so it is not met again).
struct CMM_SURFACE_ITERATOR {
  CMM_DEVICE* pDevice;
  ULONG ulStart;                    // the range's first card address
  CMM_CLIENT_OBJECT* pObject;       // whose list the walk is in
  CMM_CLIENT_OBJECT* pNextObject;   // the object after it when the walk entered it
  CMM_SURFACE* pNext;               // the next surface of the list (null: the list is done)
  ULONG hNext;
};
void CMM_BeginSurfaceWalk(CMM_SURFACE_ITERATOR* pIterator, CMM_DEVICE* pDevice, ULONG ulStart);
// The next surface whose flags word matches (flags AND mask = match) and whose frame-buffer memory meets
// [start, end); null at the end of the walk.
CMM_SURFACE* CMM_NextSurfaceInRange(CMM_SURFACE_ITERATOR* pIterator, ULONG ulMatch, ULONG ulMask, ULONG ulEnd);
BOOL CMM_MoveSurface(CMM_SURFACE* s, ULONG flMask, CMM_CLIENT* pCaller, const CMM_WINDOW* pRange, ULONG ulLocation);
// Back into the request's location (its pool mask; the frame buffer when empty), with a new CPU address
// for the target: FALSE when it could not be placed there.
BOOL CMM_RestoreSurfaceMemory(CMM_SURFACE* s, CMM_CLIENT_OBJECT* pTarget, CMM_CLIENT* pCaller, ULONG flRequest);
BOOL CMM_ReclaimLazySurfaces(CMM_SURFACE_MANAGER* m, CMM_CLIENT* pCaller, ULONG ulLocation);
BOOL CMM_ReleaseRetiredBlocks(CMM_SURFACE_MANAGER* m, ULONG flMask);
ULONG CMM_EvictOwnerSurfaces(CMM_CLIENT* pCaller);
void CMM_EvictHeadBoundSurfaces(CMM_CLIENT* pCaller);
// The frame-buffer surfaces of every object on the caller's head are evicted; FALSE at the first that
// could not be (pinned).
BOOL CMM_EvictHeadFrameBufferSurfaces(CMM_CLIENT* pCaller);
// The frame-buffer base the ranges and windows are measured from, and its size.
ULONG CMM_FrameBufferBase(const CMM_SURFACE_MANAGER* m);
// The card address of the surface's block (its segment's card address plus the block's offset); 0 without
// memory.
ULONG CMM_SurfaceCardAddress(const CMM_SURFACE* s);
void CMM_ComputeDisplayWindow(CMM_SURFACE_MANAGER* m);
void CMM_SetWindowBits(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s);
// Bytes of class-1 and class-5 surfaces whose blocks lie in a pool kind (they can be had back).
ULONG CMM_ReclaimableBytes(CMM_SURFACE_MANAGER* m, ULONG ulKind);
void CMM_WriteSurfaceDesc(CMM_SURFACE_MANAGER* m, const CMM_SURFACE* s, CMM_SURFACE_DESC* pDesc);

// ---- surfaces in processes ----
struct CMM_SURFACE_VIEW;
// The surface (the base of an alias) in the process of a process client: AGP blocks through the
// process's view of their segment, other mappable pools through a view of whole pages around the surface
// put on the process's surface list. The address, null when the surface has none there.
PVOID CMM_CreateSurfaceView(CMM_SURFACE* s, CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pTarget);
// The target's view of the surface: a live one as it is, else a new one that keeps a stale one's count;
// either counts ulMoreUses more. The address, null when none could be made.
PVOID CMM_RenewSurfaceView(CMM_SURFACE* s, CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pTarget, ULONG ulMoreUses);
// The surface's address in the target's process: a kind-1 client's through the calling process's owner
// object of the block's pool group, a kind-2 client's through its own views (in its own process only), a
// process client's through its surface view (ulMoreUses: see above). Null for a released surface and for
// other kinds.
PVOID CMM_TargetAddress(CMM_SURFACE* s, CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pTarget, ULONG ulMoreUses);
// The calling process's owner of a kind-1 client's surfaces in the block's pool group (the frame buffer,
// or any other pool), made when it has none (it then goes with its last surface when its process has no
// driver object or the client asks for none). A frame-buffer owner found without the whole frame buffer
// mapped gets it, unless the client's usage is 7. Null when none can be had.
CMM_CLIENT_OBJECT* CMM_ProcessSurfaceOwner(CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pTarget, const CMM_SURFACE* s);
// The target's view of a surface handle (of the base for an alias), and of a surface record.
CMM_SURFACE_VIEW* CMM_FindSurfaceView(ULONG hSurface, const CMM_CLIENT_OBJECT* pTarget);
CMM_SURFACE_VIEW* CMM_FindSurfaceViewOf(const CMM_SURFACE* s, const CMM_CLIENT_OBJECT* pTarget);
// The surface's memory goes: every process's view of it becomes stale, and a frame-buffer view's range
// is pointed at the dummy page unless that is disabled.
void CMM_StaleSurfaceViews(CMM_SURFACE_MANAGER* m, const CMM_SURFACE* s);
void CMM_RedirectViewToDummyPage(CMM_DEVICE* pDevice, const CMM_PROCESS* pProcess, const CMM_SURFACE_VIEW* pView);
