// Windows that clients draw into through the command queue. The engine tracks each one for us
// (EngCreateWnd) and tells us through the window-object callback when it moves, changes shape or goes.
// Per window three rectangle lists are kept in device coordinates: the visible rectangles, the same
// region packed into the engine's subtractive clip groups, and the part of the window no other tracked
// window covers. Keep-contents windows also have their vacated pixels cleared and, while a sprite
// overlaps them, their contents saved and restored.
#pragma once

#include "cmm_device.h"
#include "cmm_pools.h"
#include "cmm_surfman.h"
#include "win/winddi.h"

struct CMM_SURFACE;

constexpr ULONG QS_CHUNK_RECTS = 24;
constexpr ULONG QS_ENUMRECTS_BYTES = 4 + QS_CHUNK_RECTS * sizeof(RECTL);  // 388: what WNDOBJ_bEnum fills
constexpr ULONG QS_SAVED_RECTS = 24;
constexpr ULONG QS_VACATED_RECTS = 20;  // a subtraction stops when its list would grow beyond this

// Use codes of the blocks the windows take.
constexpr ULONG QS_USE_WINDOW = 0x8E;
constexpr ULONG QS_USE_RECT_CHUNK = 0x90;
constexpr ULONG QS_USE_OWNERSHIP_WORK = 0x93;

// Window flags.
constexpr ULONG QS_WND_SPRITE = 0x1;         // a sprite overlapped the window at the end of the last batch
constexpr ULONG QS_WND_TRACKED = 0x2;        // the engine tracks the window
constexpr ULONG QS_WND_AREA_STALE = 0x4;     // the head's area must be read again
constexpr ULONG QS_WND_KEEP_CONTENTS = 0x10;  // vacated pixels are cleared, contents saved under sprites

// The flags the window objects ask for: client region, surface moves and sprites.
constexpr FLONG QS_WNDOBJ_FLAGS = WO_RGN_CLIENT | WO_RGN_SURFACE_DELTA | WO_SPRITE_NOTIFY;
static_assert(QS_WNDOBJ_FLAGS == 0x86);

// One chunk of a rectangle list. The count and the rectangles are laid out as an ENUMRECTS of 24
// entries, so that the engine's enumeration fills a chunk in place.
struct QS_RECT_CHUNK {
  CMM_ALLOC Own;
  QS_RECT_CHUNK* pNext;
  ULONG c;
  RECTL arcl[QS_CHUNK_RECTS];
  BOOLEAN bSelected;  // the list submissions should clip with
};
static_assert(offsetof(QS_RECT_CHUNK, arcl) == offsetof(QS_RECT_CHUNK, c) + 4);
static_assert(offsetof(QS_RECT_CHUNK, bSelected) - offsetof(QS_RECT_CHUNK, c) == QS_ENUMRECTS_BYTES);

struct QS_WINDOW : CMM_OBJECT {
  QS_WINDOW* pNext;  // the surface manager's window list
  WNDOBJ* pwo;
  QS_RECT_CHUNK* pVisible;
  QS_RECT_CHUNK* pGroups;
  QS_RECT_CHUNK* pOwnership;
  // contents at the last update
  RECTL rclSaved;
  ULONG cSaved;
  RECTL arclSaved[QS_SAVED_RECTS];
  PUCHAR pucSavedBits;  // a system-memory block of the device
  BOOLEAN bSaveFailed;
  BOOLEAN bSaveArmed;
  ULONG ulRepeat;
  BOOLEAN bSpriteOverlap;  // the engine reports a sprite over the window
  HWND hwnd;
  ULONG flFlags;
  ULONG ulHead;
  RECTL rclArea;  // the head's area in device coordinates
  RECTL rclBits;  // the rectangle the saved bits hold (the client rectangle on the surface)
  ULONG hBitsSurface;  // the shown surface they were copied from
  QS_WINDOW* pNextLive;  // every record of the image, so that the callback can tell its own consumers
};

// What the window code needs of a head: the client shown there, its shown surface and the surface
// object the display driver gave with it.
struct QS_HEAD_DISPLAY {
  CMM_CLIENT* pClient;
  CMM_SURFACE* pShown;  // null when none or evicted
  SURFOBJ* pso;
};
QS_HEAD_DISPLAY QS_GetHeadDisplay(CMM_SURFACE_MANAGER* pManager, ULONG ulHead);

// ---- tracking ----
// The worker of service 27: the tracked record of the window for the client's head, made when needed;
// null when the head shows nothing or the engine will not track the window for us.
QS_WINDOW* QS_FindOrCreateWindow(CMM_SURFACE_MANAGER* pManager, CMM_CLIENT* pClient, HWND hwnd);
QS_WINDOW* QS_FindTrackedWindow(HWND hwnd, CMM_SURFACE_MANAGER* pManager);
// A context asked to find its window again (by its window id) looks it up among the tracked ones; false
// when the window is no longer tracked, the context then still asking.
bool QS_RefindContextWindow(struct QS_CONTEXT* pContext, CMM_SURFACE_MANAGER* pManager);
// The change procedure given to EngCreateWnd.
void QS_WndObjChange(WNDOBJ* pwo, FLONG fl);
void QS_RebuildWindowLists(CMM_SURFACE_MANAGER* pManager, QS_WINDOW* pWindow, WNDOBJ* pwo);
void QS_BuildOwnershipLists(CMM_SURFACE_MANAGER* pManager);
// Every record of a surface manager that goes away is dropped; the engine's window objects lose their
// consumer.
void QS_ForgetWindows(CMM_SURFACE_MANAGER* pManager);

// ---- lists ----
QS_RECT_CHUNK* QS_AllocRectChunk(QS_WINDOW* pWindow);
void QS_FreeRectChunks(QS_RECT_CHUNK* pFirst);
ULONG QS_ListCount(const QS_RECT_CHUNK* pFirst);

// Takes rectangle S out of a list of *pc rectangles with room for ulCapacity: 0 changed, 1 out of room
// (a rectangle that did not fit stays whole), 2 nothing met.
constexpr ULONG QS_SUBTRACT_CHANGED = 0, QS_SUBTRACT_NO_ROOM = 1, QS_SUBTRACT_MISSED = 2;
ULONG QS_SubtractRect(ULONG* pc, RECTL* prcl, ULONG ulCapacity, const RECTL& rclS);

// ---- contents of keep-contents windows ----
void QS_UpdateWindowContents(QS_WINDOW* pWindow, CMM_SURFACE_MANAGER* pManager, WNDOBJ* pwo);
void QS_ClearWindowArea(CMM_SURFACE_MANAGER* pManager, const QS_HEAD_DISPLAY& head, const QS_RECT_CHUNK* pChunk);
// A minus B, at most QS_VACATED_RECTS rectangles; answers the count written to pOut.
ULONG QS_SubtractRectList(ULONG n, const RECTL* pA, const RECTL* pB, ULONG m, RECTL* pOut);
// The 0 to 4 pieces of R outside the cutter Q; answers their number.
ULONG QS_SplitRect(const RECTL& rclR, const RECTL& rclQ, RECTL* pOut);

extern "C" {
// Queue contexts attached to a window that goes lose it (the contexts' part clears their pointers).
void QS_DetachWindowFromContexts(QS_STATE* pState, QS_WINDOW* pWindow);
}
