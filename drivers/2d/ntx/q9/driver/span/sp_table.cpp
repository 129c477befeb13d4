// The spanning DDI table: the engine sees one desktop device; every row reaches the boards through the
// spanning layer.
#include "sp_line.h"
#include "sp_text.h"
#include "sp_span.h"

namespace {

// F is deduced from each entry's own pointer type, so functions of different signatures fit the
// single PFN column.
template <typename F>
constexpr PFN Fn(F f) {
  // The cast drops the signature, so the compiler cannot check a row: its function must match the
  // prototype the engine uses for that index.
  return reinterpret_cast<PFN>(f);
}

void vDisableDriver() { vDisableBoardDriver(); }

}  // namespace

// Rows are found by index, not position. A twentieth row fails to compile until SPAN_DRVFN_ROWS
// grows; a removed one leaves a zeroed row with a null function unless the count drops to 18.
const DRVFN gadrvfnSpan[SPAN_DRVFN_ROWS] = {
    {INDEX_DrvEnablePDEV, Fn(&dhpdevSpanEnablePDEV)},
    {INDEX_DrvCompletePDEV, Fn(&vSpanCompletePDEV)},
    {INDEX_DrvDisablePDEV, Fn(&vSpanDisablePDEV)},
    {INDEX_DrvEnableSurface, Fn(&hsurfSpanEnableSurface)},
    {INDEX_DrvDisableSurface, Fn(&vSpanDisableSurface)},
    {INDEX_DrvGetModes, Fn(&ulBoardGetModes)},
    {INDEX_DrvAssertMode, Fn(&bSpanAssertMode)},
    {INDEX_DrvMovePointer, Fn(&vSpanMovePointer)},
    {INDEX_DrvSetPointerShape, Fn(&ulSpanSetPointerShape)},
    {INDEX_DrvDitherColor, Fn(&ulSpanDitherColor)},
    {INDEX_DrvSetPalette, Fn(&bSpanSetPalette)},
    {INDEX_DrvCopyBits, Fn(&bSpanCopyBits)},
    {INDEX_DrvBitBlt, Fn(&bSpanBitBlt)},
    {INDEX_DrvTextOut, Fn(&bSpanTextOut)},
    {INDEX_DrvStrokePath, Fn(&bSpanStrokePath)},
    {INDEX_DrvRealizeBrush, Fn(&bSpanRealizeBrush)},
    {INDEX_DrvEscape, Fn(&ulSpanEscape)},
    {INDEX_DrvLineTo, Fn(&bSpanLineTo)},
    {INDEX_DrvDisableDriver, Fn(&vDisableDriver)},
};
