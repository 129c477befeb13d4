// The hardware pointer: shapes converted into the chip's shared cursor cache, the per-controller cursor
// routines of the controller table, pointer moves and the controller display start.
#pragma once

#include "tq_linkage.h"

#include "tq_pdev.h"

TQ_BEGIN_NAMES

// Shared-record flag-word bits: a controller's cursor is parked (free driver bits, so that the
// miniport's display-state reset cannot take them), and the miniport's both-views bit, while which showing
// the cursors again neither moves them nor drops the other view's controller's shown bit.
constexpr ULONG SHARED_CURSOR_PARKED_1 = 0x2000;
constexpr ULONG SHARED_CURSOR_PARKED_2 = 0x4000;
constexpr ULONG SHARED_CURSOR_KEEP_POSITION = MP_SHARED_BOTH_VIEWS_SET;

// flStatus bits of the shape in use.
constexpr ULONG PDEV_POINTER_COLOR = 0x40000000;
constexpr ULONG PDEV_POINTER_ALPHA = 0x8000;

// flAdapter bit: cursor images in 32-bit ARGB form.
constexpr ULONG ADAPTER_ARGB_CURSOR = 0x2;

constexpr ULONG CURSOR_IMAGE_BYTES = 16384;
constexpr ULONG CURSOR_AREA_BYTES = CURSOR_CACHE_ENTRIES * CURSOR_IMAGE_BYTES;

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                         LONG x, LONG y, RECTL* prcl, FLONG fl);
void DrvMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl);

// Waits for controller c's vertical blank when its display is on (the queue server's display waits);
// a controller that shows no blank within a frame of the slowest mode (no pixel clock) is not waited for.
void vWaitVerticalBlank(PDEV* ppdev, ULONG c);
void vShowCursor1(PDEV* ppdev, BOOL bReset);
void vShowCursor2(PDEV* ppdev, BOOL bReset);
void vHideCursor1(PDEV* ppdev);
void vHideCursor2(PDEV* ppdev);
void vSetCursorPosition(PDEV* ppdev, LONG x, LONG y, ULONG c);
void vSetCursorMode(PDEV* ppdev);
void vSetCursorModeAlt(PDEV* ppdev);
void vParkCursor(PDEV* ppdev, ULONG c);
ULONG bSetDisplayStart(PDEV* ppdev, LONG x, LONG y, ULONG c);
// Programs controller c's display start for its viewport as it stands (the memory manager is told the
// viewport; clients hear of a changed start); returns the start value.
ULONG ulApplyDisplayStart(PDEV* ppdev, ULONG c);
void vPanViewport(RECTL* prclView, const RECTL* prclDesktop, const RECTL* prclBounds, POINTL* pptl);

void vCursorUpdateAll(PDEV* ppdev, ULONG bOn, ULONG bReset);
ULONG ulClearCursorCache(PDEV* ppdev);
// Surface enable: lays the eight cache entries out on the cursor area (or switches the hardware
// pointer off when there is none); the undo's clean-up forgets this head's entries.
void vResetCursorState(PDEV* ppdev);
void vPointerCleanUp(PDEV* ppdev);
// Fills the cursor and display-start slots of the controller table.
void vInstallCursorFuncs(PDEV* ppdev);

TQ_END_NAMES
