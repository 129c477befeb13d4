// Blit entries of the spanning table whose board primitives are not built yet. A call on a surface
// that is not the desktop takes the engine's routine as the finished entries will; a call on the
// desktop is refused, since the desktop has no bits the engine could draw on.
#include "sp_span.h"

namespace {

bool bDesktop(SURFOBJ* pso) { return pso && pspdevChecked(reinterpret_cast<DHPDEV>(pso->dhsurf)); }

}  // namespace

extern "C" {

BOOL bSpanBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                 POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  if ((rop4 & 0xFFFF) == 0xAAAA) return TRUE;
  if (bDesktop(psoTrg) || bDesktop(psoSrc)) return FALSE;
  return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

BOOL bSpanCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc) {
  return bSpanBitBlt(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr, nullptr, 0xCCCC);
}

}  // extern "C"
