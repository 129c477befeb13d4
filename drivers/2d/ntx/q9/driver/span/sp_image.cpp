// Sembrile's image entry: Torquine's driver enable (board build), handing the engine the spanning table.
// Only the image links it, so the board build and Torquine's own entry can share a test program.
#include "sp_span.h"
#include "tq_driver.h"

extern "C" __attribute__((visibility("default"))) BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj,
                                                                      DRVENABLEDATA* pded) {
  const BOOL ok = tq_board::DrvEnableDriver(iEngineVersion, cj, pded);
  if (pded && cj >= sizeof(DRVENABLEDATA)) pded->pdrvfn = const_cast<DRVFN*>(gadrvfnSpan);
  if (pded && cj >= offsetof(DRVENABLEDATA, c) + sizeof(ULONG)) pded->c = SPAN_DRVFN_ROWS;
  return ok;
}
