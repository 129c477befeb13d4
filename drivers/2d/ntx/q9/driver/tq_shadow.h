// The rotation shadow: drawing calls note where they drew on the upright primary; a worker thread copies
// the union of those rectangles, turned, into the surface the controllers show, once per vertical blank
// of the head's controller or at the latest every 50 ms.
#pragma once

#include "tq_linkage.h"

#include "tq_pdev.h"

TQ_BEGIN_NAMES

constexpr LONG WORKER_WAIT_100NS = -500000;  // 50 ms, relative
constexpr ULONG WORKER_IRQ_CONTROLLER_1 = 0x8000000;
constexpr ULONG WORKER_IRQ_CONTROLLER_2 = 0x20001000;

void vAddDirtyRect(PDEV* ppdev, const RECTL* prcl);
// Notes a drawing call's target rectangle when it drew on the upright primary of a shadow-rotated screen.
void vNoteDrawn(PDEV* ppdev, SURFOBJ* psoTrg, const RECTL* prcl);
void vClearDirty(PDEV* ppdev);
// One pass of the worker (under the device lock): copies the dirty rectangle, clamped to the primary, or
// the whole primary when the shadow is marked for rebuilding.
void vUpdateShadowPass(PDEV* ppdev);
// The copy of a pass: the rectangle of the upright primary the engine draws on (pUpright), turned into the
// surface the controllers show (pShown, the PDEV's pShadowSurf).
void vShadowCopy(PDEV* ppdev, ALLOC_RECORD* pUpright, ALLOC_RECORD* pShown, RECTL* prcl);
void vShadowCopy3D(PDEV* ppdev, ALLOC_RECORD* pUpright, ALLOC_RECORD* pShown, RECTL* prcl);
using PFN_SHADOW_COPY = void (*)(PDEV* ppdev, ALLOC_RECORD* pUpright, ALLOC_RECORD* pShown, RECTL* prcl);

BOOL bStartUpdateWorker(PDEV* ppdev);
BOOL vStopUpdateWorker(PDEV* ppdev);
void vUpdateWorkerThread(PVOID pvContext);

TQ_END_NAMES
