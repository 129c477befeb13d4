// The step runner: walks a table's do functions forward; when one fails it turns back and runs the undo
// functions of the rows already done, nearest first. A step that fails while undoing ends the walk.
#include "tq_driver.h"

TQ_BEGIN_NAMES

BOOL bStepNop(STEP_CONTEXT*) { return TRUE; }

BOOL bRunSteps(const STEP_TABLE* pTable, STEP_CONTEXT* pctx) {
  if (!pTable || !pctx || pTable->cRows == 0) return FALSE;
  LONG i = pctx->bForward ? 0 : static_cast<LONG>(pTable->cRows) - 1;
  pctx->bFailed = FALSE;
  for (;;) {
    const STEP_ROW& row = pTable->pRows[i];
    PFN_STEP pfn = pctx->bForward ? row.pfnDo : row.pfnUndo;
    if (!pfn) break;
    BOOL ok = pfn(pctx);
    pctx->ulLastResult = static_cast<ULONG>(ok);
    if (!ok) {
      if (pctx->bFailed) return FALSE;
      pctx->bFailed = TRUE;
      pctx->bForward = !pctx->bForward;
    }
    i += pctx->bForward ? 1 : -1;
    if (i < 0 || i > static_cast<LONG>(pTable->cRows)) break;
  }
  return !pctx->bFailed;
}

TQ_END_NAMES
