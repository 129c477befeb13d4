// Text on the boards: monochrome glyphs as host data, no glyph cache.
#pragma once

#include "sp_span.h"

// One board's part of a string within one clip rectangle (board coordinates); the opaque rectangle is in
// desktop coordinates. Always TRUE: clipping removes what the board does not show.
BOOL bBoardTextOut(SPAN_PDEV* pspdev, SPAN_BOARD* pboard, STROBJ* pstro, const RECTL* prclClip,
                   const RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque);

extern "C" BOOL bSpanTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                             RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
