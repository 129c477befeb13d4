// Sembrile's spanning layer: one desktop shown on a grid of boards. The array device record, the
// per-board cells, and the entries of the spanning DDI table.
#pragma once

#include <cstddef>

#include "drv_escapes.h"
#include "mp_ioctl.h"
#include "mp_records.h"
#include "sp_board.h"
#include "win/winddi.h"

constexpr ULONG SPAN_SIGNATURE = 304;
constexpr ULONG SPAN_NO_MEMBER = 0xFF;     // ends an adapter map
constexpr ULONG SPAN_MAX_MEMBERS = 64;     // members an adapter map can hold
constexpr LONG SPAN_MAX_DESKTOP = 32767;   // desktop coordinates are 15-bit
// A desktop mode of fewer lines is enabled as boards of 640 x 480 x 32 at 60 Hz (as an empty one is).
constexpr LONG SPAN_MIN_DESKTOP_LINES = 480;
constexpr LONG SPAN_POINTER_BOX = 64;      // the pointer's image is 64 x 64
constexpr LONG SPAN_POINTER_HIDE_X = -100; // a board hides its pointer at this x
constexpr ULONG SPAN_DEVMODE_BYTES = 220;
static_assert(sizeof(DEVMODEW) == SPAN_DEVMODE_BYTES);

struct SPAN_PDEV;

// One grid cell, index row x columns + column.
struct SPAN_BOARD {
  BOARD_PDEV* ppdev;  // null while the cell has no board
  HSURF hsurf;        // the board's primary surface
  SURFOBJ* pso;       // that surface, locked; its dhpdev is the board PDEV
  RECTL rcl;          // the board in desktop coordinates (right and bottom exclusive)
  RECTL rclFix;       // the same in 28.4
  ULONG flPointer;    // SPAN_POINTER_SHOWN
  ULONG cStagingCopies;  // screen-copy strips this board received through the staging bitmap
};
constexpr ULONG SPAN_POINTER_SHOWN = 0x1;
constexpr ULONG SPAN_ORDER_COUNT = 4;

struct SPAN_PDEV {
  ULONG ulSignature;
  HANDLE hDriver;
  HSURF hsurfDesktop;
  HDEV hdev;
  MP_ARRAY_CONFIG ArrayConfig;  // normalised
  SPAN_BOARD* pBoards;          // cMembers cells, then the four orders in the same block
  ULONG* apulOrder[SPAN_ORDER_COUNT];
  ULONG iBitmapFormat;
  LONG cxBoard, cyBoard;
  LONG cxBoardFix, cyBoardFix;
  LONG cxDesktop, cyDesktop;
  ULONG cBoards;
  ULONG cMembers;
  ULONG ulRefresh;
  POINTL ptlLastPointer;
  POINTL ptlPointerHot;
  HSURF hsurfStaging;
  SURFOBJ* psoStaging;
  CLIPOBJ coBoard;
};

// A cell and the four orders: 12 dwords of cell and four order words per member, in the record's
// 32-bit form; here the cell holds native pointers, so the block is sized from our own records.
constexpr ULONG SPAN_BLOCK_BYTES_PER_MEMBER = sizeof(SPAN_BOARD) + SPAN_ORDER_COUNT * sizeof(ULONG);

// ---- the array record ----
// Members before the map's end marker, or SPAN_MAX_MEMBERS + 1 when the first 65 entries hold none.
ULONG cSpanMapEntries(const UCHAR* pucMap);
ULONG ulSpanNormalizeConfig(MP_ARRAY_CONFIG* pConfig);
void vSpanRemoveBoard(MP_ARRAY_CONFIG* pConfig, ULONG iMember);
// A normalised record the array can be built from: an end marker within 64 members, at least one
// column and one row, and no more grid cells than members.
BOOL bSpanConfigUsable(const MP_ARRAY_CONFIG* pConfig);

// ---- the record and its geometry ----
ULONG ulSpanSelectBoard(SPAN_PDEV* pspdev, ULONG iBoard);
SPAN_PDEV* pSpanCreatePDEV(HANDLE hDriver);
void vSpanFreePDEV(SPAN_PDEV* pspdev);
void vSpanComputeLayout(SPAN_PDEV* pspdev);
void vSpanRectToBoard(const SPAN_PDEV* pspdev, const SPAN_BOARD* pboard, const RECTL* prclIn, RECTL* prclOut);
BOOL bSpanClipRectToBoard(const SPAN_PDEV* pspdev, const SPAN_BOARD* pboard, const RECTL* prclIn, RECTL* prclOut);
BOOL bSpanRectMeetsBoard(const SPAN_BOARD* pboard, const RECTL* prcl);
// The common part of two rectangles (empty when they do not meet), and whether a rectangle is empty.
inline RECTL rclSpanAnd(const RECTL& a, const RECTL& b) {
  return RECTL{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
               a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
}
inline bool bSpanRectEmpty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }

// The clip walk of the layer's primitives: f(rect) for every part a desktop clip leaves on board b, in board
// coordinates: the whole board for no clip or a trivial one, the part of the bounds for DC_RECT, and for a
// complex clip the part of each rectangle (enumerated in iDirection, 50 a batch, from the start).
struct SPAN_CLIP_BATCH {
  ULONG c;
  RECTL arcl[50];
};
template <class F>
void vSpanForEachClip(const SPAN_PDEV* p, const SPAN_BOARD* b, CLIPOBJ* pco, ULONG iDirection, F&& f) {
  RECTL r;
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    f(RECTL{0, 0, p->cxBoard, p->cyBoard});
  } else if (pco->iDComplexity == DC_RECT) {
    if (bSpanClipRectToBoard(p, b, &pco->rclBounds, &r)) f(r);
  } else {
    CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, iDirection, 0);
    SPAN_CLIP_BATCH batch;
    BOOL more;
    do {
      more = CLIPOBJ_bEnum(pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
      for (ULONG k = 0; k < batch.c && k < 50; ++k)
        if (bSpanClipRectToBoard(p, b, &batch.arcl[k], &r)) f(r);
    } while (more);
  }
}
SPAN_PDEV* pspdevChecked(DHPDEV dhpdev);
// The spanning device behind a surface the engine hands over (null: not one of ours).
inline SPAN_PDEV* pspdevOf(SURFOBJ* pso) { return pso ? pspdevChecked(reinterpret_cast<DHPDEV>(pso->dhsurf)) : nullptr; }
// The board that speaks for the array where one board answers (colours, brushes, hooks, pixel size): board
// 0, or the first cell holding a board when a member's adapter was not there at the start; a board with its
// surface first. Null when no cell holds one.
SPAN_BOARD* pSpanFirstBoard(SPAN_PDEV* pspdev);

// ---- miniport requests of the layer ----
BOOL bSpanRequest(HANDLE hDriver, ULONG ulCode, PVOID pvIn, ULONG cjIn, PVOID pvOut, ULONG cjOut,
                  ULONG* pcjReturned = nullptr);
BOOL bSpanQueryDeviceInfo(HANDLE hDriver, MP_DEVICE_INFO* pInfo);
BOOL bSpanQueryArrayConfig(HANDLE hDriver, MP_ARRAY_CONFIG* pConfig);
// Stores a record in the miniport (and so the registry) without the bits that live only while the
// system runs: the routing hold and the member mark.
BOOL bSpanStoreArrayConfig(HANDLE hDriver, const MP_ARRAY_CONFIG* pConfig);

// The routing bracket around loops over all boards: keeps the miniport routing while the array was
// switched off meanwhile.
struct SPAN_ROUTING {
  BOOL bSet;
  MP_ARRAY_CONFIG Config;
};
void vSpanBeginRouting(SPAN_PDEV* pspdev, SPAN_ROUTING* pr);
void vSpanEndRouting(SPAN_PDEV* pspdev, SPAN_ROUTING* pr);

// One packet written whole into a reservation of its own on a board's command stream; FALSE when the queue
// takes nothing.
BOOL bSpanPacket(BOARD_PDEV* ppdev, const ULONG* pul, ULONG c);

// ---- the spanning DDI table ----
extern "C" {
DHPDEV dhpdevSpanEnablePDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                            GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                            HANDLE hDriver);
void vSpanCompletePDEV(DHPDEV dhpdev, HDEV hdev);
void vSpanDisablePDEV(DHPDEV dhpdev);
HSURF hsurfSpanEnableSurface(DHPDEV dhpdev);
void vSpanDisableSurface(DHPDEV dhpdev);
BOOL bSpanAssertMode(DHPDEV dhpdev, BOOL bEnable);
void vSpanMovePointer(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl);
ULONG ulSpanSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                            LONG x, LONG y, RECTL* prcl, FLONG fl);
ULONG ulSpanDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
BOOL bSpanRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                       ULONG iHatch);
BOOL bSpanSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors);
ULONG ulSpanEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG ulSpanGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);
BOOL bSpanBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                 POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL bSpanCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc);
ULONG ulSpanBuildModeList(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm, const MP_DEVICE_INFO* pInfo,
                          const MP_ARRAY_CONFIG* pConfig);
}

constexpr ULONG SPAN_DRVFN_ROWS = 19;
extern const DRVFN gadrvfnSpan[SPAN_DRVFN_ROWS];
