// The board-level entries the spanning layer drives: each board of the array is a complete device of the
// board build. The layer sees a board PDEV only through these calls, so it never depends on the device
// record's layout.
#pragma once

#include "mp_ioctl.h"
#include "mp_records.h"
#include "win/winddi.h"

struct BOARD_PDEV;
struct SPAN_PDEV;
struct SPAN_BOARD;

// Life cycle (the spanning layer selects the board at the miniport before each call).
BOARD_PDEV* bEnableBoardPDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                             GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                             HANDLE hDriver);
void vCompleteBoardPDEV(BOARD_PDEV* ppdev, HDEV hdev);
void vDisableBoardPDEV(BOARD_PDEV* ppdev);
HSURF bEnableBoardSurface(BOARD_PDEV* ppdev);
void vDisableBoardSurface(BOARD_PDEV* ppdev);
BOOL bAssertBoardMode(BOARD_PDEV* ppdev, BOOL bEnable);

// Pointer and colour services (board coordinates; x = -100 hides the pointer).
void vMovePointerBoard(SURFOBJ* pso, LONG x, LONG y, RECTL* prcl);
ULONG ulSetBoardPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                             LONG x, LONG y, RECTL* prcl, FLONG fl);
ULONG ulDitherBoardColor(BOARD_PDEV* ppdev, ULONG iMode, ULONG rgb, ULONG* pul);
BOOL bRealizeBoardBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                        ULONG iHatch);

// The mode list entry of the table: takes the device lock and answers ulSpanGetModes.
ULONG ulBoardGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);
// The chip's check of one mode record against the adapter's memory (shared values from the miniport).
BOOL bBoardCheckModeSupported(const MP_DEVICE_INFO* pInfo, const MP_SHARED_VALUES* pShared, const DAL_MODE* pMode,
                              ULONG ulRotation, ULONG ulFilter);
void vDisableBoardDriver();

// What the layer reads and sets in a board PDEV.
ULONG ulBoardBitmapFormat(const BOARD_PDEV* ppdev);
ULONG cjBoardPixel(const BOARD_PDEV* ppdev);
ULONG ulBoardView(const BOARD_PDEV* ppdev);
volatile ULONG* pulBoardRegisters(const BOARD_PDEV* ppdev);
FLONG flBoardHooks(const BOARD_PDEV* ppdev);
void vSetBoardScreenSize(BOARD_PDEV* ppdev, LONG cx, LONG cy);
void vSetBoardLinks(BOARD_PDEV* ppdev, SPAN_PDEV* pspdev, SPAN_BOARD* pboard);
void vSetBoardIndex(BOARD_PDEV* ppdev, ULONG iBoard);

// The device lock's light bracket around one drawing call on the boards: the lock and the activity word are
// shared by every display driver of the system, so a heavy operation (a mode change, a recovery, another
// display's enable) waits for the call or holds it off. `ulBit` is the call's kind; the begin half's answer
// goes to the end half. Every exit of a bracketed call runs the end half.
constexpr ULONG BOARD_DRAW_TEXT = 0x80000;
constexpr ULONG BOARD_DRAW_PALETTE = 0x8000;
constexpr ULONG BOARD_DRAW_LINE = 0x2000;
constexpr ULONG BOARD_DRAW_PATH = 0x1000;
constexpr ULONG BOARD_DRAW_BLT = 0x2;
struct BOARD_DRAWING {
  ULONG ulBit;
  BOOL bLocked;  // the lock was taken
  BOOL bOwnBit;  // this call set its bit
};
BOARD_DRAWING bBoardBeginDrawing(ULONG ulBit);
void vBoardEndDrawing(BOARD_DRAWING drawing);
// The bracket for one scope.
class BoardDrawing {
 public:
  explicit BoardDrawing(ULONG ulBit) : d_(bBoardBeginDrawing(ulBit)) {}
  ~BoardDrawing() { vBoardEndDrawing(d_); }
  BoardDrawing(const BoardDrawing&) = delete;
  BoardDrawing& operator=(const BoardDrawing&) = delete;

 private:
  BOARD_DRAWING d_;
};

// The board's command stream (the memory manager's queue of that board): a reservation of c dwords, null
// when the queue takes nothing; the commit ends at the first dword not written.
ULONG* pulBoardReserve(BOARD_PDEV* ppdev, ULONG c);
void vBoardCommit(BOARD_PDEV* ppdev, ULONG* pulEnd);
ULONG ulBoardPacketLimit(const BOARD_PDEV* ppdev);  // dwords one packet may hold
ULONG ulBoardBltControl(const BOARD_PDEV* ppdev);   // the 2D control word's base
ULONG ulBoardPitchOffset(const BOARD_PDEV* ppdev);  // the primary surface's pitch-offset word
// Before glyphs are drawn: the primary's tiling register when it is in the second tiling mode.
void vBoardTextTiling(BOARD_PDEV* ppdev);

// The board build's blit: the engine's eleven arguments in board coordinates, the target and/or source a
// board surface (dhpdev = the board PDEV) or an engine bitmap. A complex clip on a board target is in
// desktop coordinates: the board blit brings its rectangles onto the board in its own clip walk.
BOOL bBoardBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
