// Cosmetic lines on the boards: pixels chosen on the CPU by the grid-intersection rule in 28.4, sent to
// each board's engine as short two-point segments, one per run of pixels.
#pragma once

#include "sp_span.h"

constexpr FLONG LINE_SWAP_XY = 0x5;
constexpr FLONG LINE_NEGATE_Y = 0x8;
constexpr FLONG LINE_SLOPE_ONE = 0x10;
constexpr FLONG LINE_DIAGONAL_RUNS = 0x2;
constexpr FLONG LINE_REVERSED = 0x200;
constexpr FLONG LINE_TIE_INDEX = 0x1C;
constexpr FLONG LINE_DRAWER_INDEX = 0x3;
constexpr FLONG LINE_MAJOR_TIE_DOWN = 0x80;
constexpr FLONG LINE_MINOR_TIE_DOWN = 0x8000;
constexpr FLONG LINE_CLIP_RECT = 0x20;
constexpr FLONG LINE_STYLED = 0x400;

constexpr ULONG RUN_BUFFER_RUNS = 100;
constexpr ULONG LINE_MAX_STYLE_ENTRIES = 16;
constexpr LONG LINE_MAX_EXTENT = 8192;  // DrvLineTo leaves longer lines to the engine

constexpr ULONG PKT_LINE = 0xC0069500;        // set-up with one segment
constexpr ULONG PKT_LINE_SETUP = 0xC0049500;  // set-up only: runs follow
constexpr ULONG PKT_SEGMENTS = 0xC0001500;    // | (points - 1) << 16
constexpr ULONG PKT_SEGMENT = 0xC0011500;     // one segment

// Runs waiting for a drawer: each run a start pixel and the exclusive end point of its segment.
struct RUN_BUFFER {
  ULONG cRuns;
  FLONG flLine;
  POINTL aptlRuns[2 * RUN_BUFFER_RUNS];
};

// The style of one path: a position counted in pixels along the lines, within twice the pattern.
struct LINE_STYLE_STATE {
  ULONG aulForward[LINE_MAX_STYLE_ENTRIES];  // entries in pixels (x 3, or {1} for the alternate style)
  ULONG cEntries;
  ULONG ulTotal;       // the pattern's pixels
  ULONG ulTotal2;      // twice that
  ULONG ulNext;        // position at the next line's first pixel
  ULONG ulDensity;     // pixels per elStyleState unit
  ULONG ulStartMask;   // all ones when the pattern starts with a gap
};

// What one board call draws into: the board, its size (for trivial rejection), the clip in board pixels and
// the board's origin on the desktop in 28.4 (path points are desktop points). Without a board the lines
// are only counted, to move the style on.
struct LINE_TARGET {
  BOARD_PDEV* ppdev;
  LONG cxBoard, cyBoard;
  RECTL rclClip;
  POINTFIX ptfxOrigin;
};

// The ROP3 that applies a mix (R2_*, 1..16) with the pattern in the pen's place; 0 for another value.
ULONG ulMixToRop3(ULONG mix);

// One polyline of 28.4 desktop points, drawn in the target board's coordinates; styled when pls is given.
BOOL vBoardLineDDA(const LINE_TARGET* pt, POINTFIX ptfxFirst, const POINTFIX* pptfx, ULONG c,
                   LINE_STYLE_STATE* pls);
BOOL bBoardLineTo(BOARD_PDEV* ppdev, LONG x1, LONG y1, LONG x2, LONG y2, ULONG iColor, MIX mix, const RECTL* prclClip);
BOOL bBoardStrokePath(const LINE_TARGET* pt, PATHOBJ* ppo, BRUSHOBJ* pbo, LINEATTRS* pla, MIX mix);

extern "C" {
BOOL bSpanLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
                 MIX mix);
BOOL bSpanStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                     LINEATTRS* plineattrs, MIX mix);
}
