// Kernel services for the user-mode OpenGL driver: sessions and the flip target the drawing calls mirror
// into, pixel read-back through the shared block, per-process client objects and event references,
// page-table mappings, the register client, and their clean-up when the owning process ends.
#pragma once

#include "tq_linkage.h"

#include "ogl_client.h"
#include "tq_pdev.h"

TQ_BEGIN_NAMES

constexpr ULONG OGL_SESSION_RECTS = 50;

struct OGL_SESSION {
  OGL_SESSION* pNext;
  ULONG ulKey;
  HDRVOBJ hdo;  // clean-up bCleanupSession
  RECTL arcl[OGL_SESSION_RECTS];  // the session's region
  ULONG cRects;
  PDEV* ppdev;  // the PDEV whose list holds it (a mode change moves it)
};

struct OGL_EVENT_ENTRY {
  PVOID pvObject;  // the miniport's reference to the caller's event
  ULONG ulIndex;   // slot + 1
  HANDLE hOwner;   // process id
};

struct OGL_CLIENT_OBJECT {
  PVOID pvShared;  // the client's shared record, in its process
  ULONG ulIndex;   // slot + 1
  HDRVOBJ hdo;     // clean-up bCleanupClientObject
  HANDLE hOwner;
  PDEV* ppdev;     // the PDEV whose table holds it (a mode change moves it)
};

struct OGL_PAGE_MAP {
  MP_USER_PAGE_TABLES tables;  // handed to the miniport as they stand on release
  HDRVOBJ hdo;                 // clean-up bCleanupMappedObject
  HANDLE hOwner;               // the process the map was made for
  OGL_PAGE_MAP* pNext;         // the PDEV's list
  ULONG_PTR ulReference;       // what the program names it by (never its address)
};

struct OGL_REGISTER_CLIENT {
  OGL_REGISTER_CLIENT* pNext;
  ULONG cUses;
  HANDLE hOwner;
  HDRVOBJ hdo;  // clean-up bCleanupSessionRegisters
};

// What a register client changed, so its clean-up undoes exactly that.
constexpr ULONG OGL_REGS_FIRST = 0x1;
constexpr ULONG OGL_REGS_FIRST_MARKERS = 0x2;
constexpr ULONG OGL_REGS_SECOND = 0x4;
constexpr ULONG OGL_REGS_SECOND_MARKERS = 0x8;

// The event and client-object tables: grown by this many slots at a time.
constexpr ULONG OGL_TABLE_GROWTH = 16;
constexpr ULONG TAG_OGL = 26;

// OPENGL_CMD handlers (the request sizes are checked by the dispatcher).
ULONG ulOglSessionCmd(PDEV* ppdev, const OGL_SESSION_REQUEST* pIn, OGL_SESSION_REQUEST* pOut);
BOOL bOglReadPixels(PDEV* ppdev, const OGL_READ_PIXELS_REQUEST* pIn);
ULONG ulOglClientObjectCmd(PDEV* ppdev, const OGL_CLIENT_OBJECT_REQUEST* pIn, OGL_CLIENT_OBJECT_REQUEST* pOut);
ULONG ulOglMapObjectCmd(PDEV* ppdev, const OGL_MAP_REQUEST* pIn, OGL_MAP_REQUEST* pOut);
ULONG ulOglUnmapObjectCmd(PDEV* ppdev, const OGL_UNMAP_REQUEST* pIn);
ULONG ulOglRegisterCmd(PDEV* ppdev, const OGL_REGISTER_REQUEST* pIn, OGL_REGISTER_REQUEST* pOut);
// The OPENGL_CMD requests of this file: the handler's result, 0 for a size other than the request's.
BOOL bOglClientRequest(ULONG ulFunction);
ULONG ulOglClientDispatch(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// The memory-manager module's client count (its context is the PDEV).
ULONG ulQueryClientCount(PVOID pvContext);
// The PDEV's OpenGL client count: the live entries of its client-object table.
ULONG ulOglClientObjectCount(PDEV* ppdev);

// The drawing calls' view of the flip.
BOOL bClipMeetsSessionRegions(PDEV* ppdev, const RECTL* prcl, CLIPOBJ* pco);
constexpr ULONG OGL_UNDO_BITBLT = 0;
constexpr ULONG OGL_UNDO_ALPHABLEND = 1;
constexpr ULONG OGL_UNDO_TRANSPARENTBLT = 6;
BOOL bUndoSessionFlip(PDEV* ppdev, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, RECTL* prclTrg,
                      POINTL* pptlSrc, POINTL* pptlMask, CLIPOBJ* pco, XLATEOBJ* pxlo, BRUSHOBJ* pbo,
                      POINTL* pptlBrush, BLENDOBJ* pBlendObj, ULONG rop4, ULONG_PTR ulUnused1,
                      ULONG_PTR ulUnused2, RECTL* prclSrcAlpha, ULONG_PTR ulUnused3, ULONG ulKind);
BOOL bPrimaryIsDisplayed(PDEV* ppdev);
// TRUE while a flip surface exists and pso is the primary: the drawing calls consult the session test.
BOOL bSessionFlipActive(PDEV* ppdev, SURFOBJ* pso);
// The drawing calls that mirror with an engine routine: TRUE when pso is the primary of an active flip and
// the drawing (prcl, normalised here; null: the clip alone) does not lie wholly inside the newest session's
// region. The chip is idle then, so the engine may draw into `psoSessionFlip`.
BOOL bMirrorIntoSessionFlip(PDEV* ppdev, SURFOBJ* pso, const RECTL* prcl, CLIPOBJ* pco);
// The pixels a path may touch: its 28.4 bounds rounded outwards, one more column and row for the last
// pixel of a line ending on the bound; `widen` more on every side (a wide pen).
RECTL rclPathPixels(PATHOBJ* ppo, LONG widen);

// Flip surface.
BOOL bCreateSessionFlip(PDEV* ppdev, BOOL bSecond);
void vDeleteSessionFlip(PDEV* ppdev);
// Bits per pixel of a memory-manager format code (0 for an unknown code).
ULONG ulMmFormatBits(ULONG ulCode);
void vWriteMarkerLine(PVOID pvCpu, ULONG lPitch, ULONG ulRow, ULONG cx, ULONG cjPixel, BOOL bThreeQuarters);

// Life cycle.
void vMoveOglClients(PDEV* pold, PDEV* pnew);
BOOL bMoveSessions(PDEV* pold, PDEV* pnew);
void vFreeOglClients(PDEV* ppdev);
// The sessions left on a PDEV that is disabled: deleted without their clean-up.
void vFreeSessions(PDEV* ppdev);

// Engine clean-ups.
BOOL bCleanupSession(DRIVEROBJ* pdo);
BOOL bCleanupClientObject(DRIVEROBJ* pdo);
BOOL bCleanupMappedObject(DRIVEROBJ* pdo);
BOOL bCleanupSessionRegisters(DRIVEROBJ* pdo);

TQ_END_NAMES
