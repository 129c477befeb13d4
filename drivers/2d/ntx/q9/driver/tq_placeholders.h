// Routines of parts of the driver not built yet. Each takes the called part's "absent" or refusal
// path.
#pragma once

#include "tq_linkage.h"

#include "tq_escape.h"
#include "tq_events.h"
#include "tq_drawcalls.h"
#include "tq_pdev.h"
#include "tq_devbitmap.h"
#include "tq_pointer.h"
#include "tq_rotate.h"
#include "tq_capture_ogl.h"
#include "tq_module3d.h"
#include "tq_shadow.h"
#include "win/ddraw.h"

TQ_BEGIN_NAMES




// Entries of later parts, listed in the DDI table.
ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                     ULONG iHatch);
void DrvDestroyFont(FONTOBJ* pfo);
BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc);
BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);

TQ_END_NAMES
