// Window drawing passes of a submission: the command buffer runs from the ring as an indirect buffer
// once per clip pass, then one stamp follows and the clip state returns to the full range.
#pragma once

#include "cmm_device.h"

constexpr ULONG QS_SCISSOR_HEADER = 0xC0011E00;
constexpr ULONG QS_SCISSOR_FULL = 0x1FFF1FFF;

struct QS_PASS_LIST {
  const RECTL* prcl;  // null: no tracked window, one pass without clipping
  ULONG cRects;
  BOOL bSeveral;      // several rectangles per pass (W11 clip-rectangle registers)
  BOOL bDegenerate;   // an empty list still runs once with the rectangle (1, 1, 1, 1)
  ULONG ulPerPass = 0;  // rectangles per pass with bSeveral (0: W11; subtractive groups: W12)
  ULONG ulModeWord = 0;  // clip mode of a pass with several rectangles (0: W2; subtractive groups: W3)
};

// Template 1 (the engine's state after a start) when the start left it to emit: TRUE when it went out.
BOOL QS_EmitPendingStateTemplate(QS_STATE* q);
// The 3D state a submission asks for before its passes: template 4 while the client's overlay is enabled,
// else template 3 (8 dwords reserved; the template's own length written, the commit pads the rest).
constexpr ULONG QS_STATE_TEMPLATE_DWORDS = 8;
void QS_EmitStateTemplate(QS_STATE* q, BOOL bOverlayEnabled);
// Family 50's engine synchronisation between two contexts' buffers: five sync packets (20 dwords).
constexpr ULONG QS_ENGINE_SYNC_HEADER = 0xC0022E00;
constexpr ULONG QS_ENGINE_SYNC_PACKETS = 5;
void QS_EmitEngineSync(QS_STATE* q);
// Runs the buffer (chip address, dwords) once per pass; answers the number of passes.
ULONG QS_DrawWindowPasses(QS_STATE* q, ULONG ulChipAddress, ULONG ulDwords, const QS_PASS_LIST* pList);
// The stamp behind the passes, then clip mode W4 and the full scissor.
void QS_FinishWindowDrawing(QS_STATE* q, ULONG flFlags, const ULONG* pTsiRecord);
