// The surface manager of a device as the layout sees it: handle tables, surface registers, the memory the
// first layout lays out, the slot allocators, the per-head display records and the depth memories. Surface
// records, their placement and eviction belong to the surface part; the layout reaches them through the
// seams at the end of this header.
#pragma once

#include "cmm_depth.h"
#include "cmm_gart_ranges.h"
#include "cmm_handles.h"
#include "cmm_object.h"
#include "cmm_pools.h"
#include "cmm_slots.h"

struct CMM_DEVICE;
struct CMM_CLIENT_OBJECT;

// Each firmware region may be split in two where it crosses the end of the visible frame buffer.
constexpr ULONG CMM_MAX_RESERVED_SURFACES = 2 * CMM_MAX_RESERVED_REGIONS;
constexpr ULONG CMM_FIXED_SURFACE_BYTES = 0x100000;
constexpr ULONG CMM_PAGE_SIZE = 4096;

// Surface types the layout makes.
constexpr ULONG CMM_TYPE_RESERVED_BELOW = 0x601;
constexpr ULONG CMM_TYPE_RESERVED_ABOVE = 0x606;
constexpr ULONG CMM_TYPE_PCIGART_TABLE = 0x20021;
constexpr ULONG CMM_TYPE_DISPLAY = 0x401;
constexpr ULONG CMM_TYPE_BUFFER_FLAGS = 0x10600;
constexpr ULONG CMM_TYPE_FIXED_1 = 0x10601;
constexpr ULONG CMM_TYPE_FIXED_2 = 0x20601;

// A surface the layout made, as far as the layout needs it.
struct CMM_LAYOUT_SURFACE {
  CMM_ALLOC Alloc;  // its memory
  PVOID pvRecord;   // the surface record (the surface part's)
  ULONG ulTag;      // buffers: 1 to 15
};

struct CMM_SURFACE;

// A head's display area: class-7 surfaces lie next to it on its growing side.
struct CMM_HEAD_AREA {
  UCHAR ucFlags;  // bit 0: grows upward
  ULONG ulStart;
  ULONG ulEnd;
};

// A head's display record (20 bytes): what the head shows, as the fit check and the two-heads rule read it.
struct CMM_HEAD_DISPLAY {
  ULONG ulShownSize;  // bytes of the shown surface (0: the head shows nothing)
  ULONG ulShownPitch;
  ULONG ulShownLines;
  ULONG aulUnused[2];
};
static_assert(sizeof(CMM_HEAD_DISPLAY) == 20);

struct CMM_SURFACE_MANAGER : CMM_OBJECT {
  CMM_HANDLE_TABLE Surfaces;      // CMM_HSURF
  CMM_HANDLE_TABLE Lists;         // QS_HLIST
  CMM_HANDLE_TABLE QueueClients;  // QS_HCLIENT
  ULONG ulGeneration;
  ULONG ulRegisterCount;
  ULONG flMissingRegisters;
  ULONG aflRegistersInUse[2];
  ULONG aaulRegisterRecords[16][8];
  BOOLEAN bLaidOut;
  BOOLEAN bPciGartSetUp;
  BOOLEAN bPciGartTableMade;
  MP_PCIGART_INFO PciGart;
  CMM_CLIENT_OBJECT* pFirstClientObject;
  ULONG ulPageSize;
  CMM_LAYOUT_SURFACE Display;
  CMM_LAYOUT_SURFACE aBuffers[CMM_MODE_BUFFER_COUNT];
  CMM_LAYOUT_SURFACE aFixed[2];
  CMM_LAYOUT_SURFACE PciGartTable;
  CMM_LAYOUT_SURFACE aReserved[CMM_MAX_RESERVED_SURFACES];
  ULONG ulReservedCount;
  CMM_SLOT_ALLOCATOR_16 Slots16;
  CMM_SLOT_ALLOCATOR_64 Slots64;
  BOOLEAN bSlots;
  ULONG aulBytesInUseAtLayout[6];
  CMM_HEAD_DISPLAY aHeadDisplays[2];
  ULONG ulHeadsShowing;
  BOOLEAN bLockPerHead;
  MP_MEMORY_POOLS PoolValues;
  CMM_GART_RANGES GartRanges;  // the user-buffer aperture, when the pools report one
  ULONG aulDisplaySize[2];
  ULONG ulDisplaySizeCheck;
  CMM_DEPTH_CONTEXT Depth;
  BOOLEAN bDepthBuilt;
  PVOID pvTsiSource;
  // surface records
  CMM_SURFACE* pFreeSurfaces;
  ULONG ulFreeSurfaces;
  ULONG ulLazySurfaces;
  ULONG ulMovableSurfaces;
  CMM_HEAD_AREA aHeadAreas[2];
  ULONG ulWindowAlignment;
  ULONG ulWindowStart;
  ULONG ulWindowEnd;
  BOOLEAN bWindowComputed;
  CMM_SURFACE* pKeptBase;  // a shared base whose aliases are going: it stays while they do
  struct CMM_PROCESS* pProcesses;  // the records of the processes that use the device
  struct QS_WINDOW* pWindows;  // the tracked windows
};

// ---- seams into the surface, command-processor and interrupt-source parts ----
extern "C" {
// Places a surface of the layout (a fixed offset of 0xFFFFFFFF: none); FALSE when it could not be placed.
BOOL CMM_PlaceLayoutSurface(CMM_SURFACE_MANAGER* pManager, CMM_CLIENT_OBJECT* pOwner, ULONG ulType, ULONG ulSize,
                            ULONG ulAlignment, ULONG ulLocation, ULONG ulFixedOffset, CMM_LAYOUT_SURFACE* pOut);
void CMM_ReleaseLayoutSurface(CMM_SURFACE_MANAGER* pManager, CMM_LAYOUT_SURFACE* pSurface);
// The size and two layout words of a surface record named by a CMM_HSURF handle; FALSE when none.
BOOL CMM_SurfaceDisplayWords(CMM_SURFACE_MANAGER* pManager, ULONG hSurface, ULONG* pulSize, ULONG* pulWord1,
                             ULONG* pulWord2);
// The surfaces of a client's head are evicted (re-layout, service 32): its head-bound surfaces wherever
// they lie, and what it has in the frame buffer; FALSE when one of the latter could not be (pinned).
BOOL CMM_EvictClientHeadSurfaces(CMM_SURFACE_MANAGER* pManager, CMM_CLIENT* pClient);
// The entries of the movable frame-buffer surfaces the miniport keeps across power transitions: their
// number, written up to the capacity when an array is given.
ULONG CMM_BuildPreserveEntries(CMM_SURFACE_MANAGER* pManager, MP_REGION_SAVE_ENTRY* pEntries, ULONG ulCapacity);
// A client's display parameters changed: its overlay, when shown, is programmed again (rectangle, head).
void CMM_ReprogramOverlay(CMM_CLIENT* pClient);
// A client's overlay is turned off and given back to the miniport (its surface goes, or the client does).
void CMM_ReleaseClientOverlay(CMM_CLIENT* pClient);
// The chip lost its registers (a power-down): every enabled overlay of the device is programmed again.
void CMM_RestoreOverlays(CMM_DEVICE* pDevice);
// Every surface an object owns is destroyed (the object goes) and the free records beyond the manager's
// reserve go back; the manager's free records go (teardown).
void CMM_DestroyObjectSurfaces(CMM_CLIENT* pCaller, CMM_CLIENT_OBJECT* pObject);
void CMM_FreeSurfaceRecords(CMM_SURFACE_MANAGER* pManager);
// The manager's free records made at its construction, up to the surface table's initial capacity (fewer
// when the device heap runs out).
void CMM_FillSurfaceRecords(CMM_SURFACE_MANAGER* pManager);
// The command processor takes the mode's adapter flags and start record: its ring is placed and set up and
// the engine starts; FALSE when no ring could be placed. Restart at re-layout; release with the layout.
BOOL QS_AcceptEngineFlags(QS_STATE* pState, ULONG flAdapter, const QS_ENGINE_START_RECORD* pRecord);
void QS_RestartEngine(QS_STATE* pState);
void QS_ReleaseEngine(QS_STATE* pState);
// A time-stamp interrupt source of the accepted id and the chip family; null when none is made.
PVOID QS_CreateTsiSource(QS_STATE* pState, ULONG ulSourceId, CMM_CLIENT* pClient, ULONG ulKind);
// Starts a source for the client with the kind as its flag word (its Attach), then switches its interrupt
// off (its Disable) until a wait needs it; FALSE when it could not be attached.
BOOL QS_AttachTsiSource(QS_STATE* pState, PVOID pvSource, CMM_CLIENT* pClient, ULONG ulKind);
void QS_DestroyTsiSource(QS_STATE* pState, PVOID pvSource, CMM_CLIENT* pClient);
// Turns the source's interrupt off in the chip (the close does, before the layout goes).
void QS_DisableTsiSource(QS_STATE* pState, PVOID pvSource);
// The queue contexts served by a heap client object are destroyed (the object goes).
void QS_DestroyObjectContexts(QS_STATE* pState, CMM_CLIENT_OBJECT* pObject);
// A display-driver client goes while queue contexts made through it stay (a mode change replaced it):
// they act through the heir (another client of the device; none when the device goes with it).
void QS_ForgetClient(QS_STATE* pState, const CMM_CLIENT* pGone, CMM_CLIENT* pHeir);
}
