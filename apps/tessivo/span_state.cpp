/*
 * Copies hook flags and strip counts from a display's device record into a snapshot, which stays
 * at its defaults unless the record carries the spanning signature and a board array.
 */
#include "span_state.h"

#include "gdi/engine.h"
#include "gdi/host.h"
#include "sp_span.h"

namespace tessivo {

SpanState ReadSpanState(const sim::gdi::DisplayDevice& display) {
  SpanState out;
  const auto* p = reinterpret_cast<const SPAN_PDEV*>(display.dhpdev());
  if (!p || p->ulSignature != SPAN_SIGNATURE || !p->pBoards) return out;
  out.spanning = true;
  sim::gdi::Engine& engine = sim::gdi::Engine::current();
  if (display.primary()) out.desktop_hooks = engine.surface_hooks(display.primary());
  for (ULONG i = 0; i < p->cMembers && i < SPAN_MAX_MEMBERS; ++i) {
    const SPAN_BOARD& b = p->pBoards[i];
    SpanBoardState s;
    s.present = b.ppdev != nullptr;
    if (b.hsurf) s.hooks = engine.surface_hooks(b.hsurf);
    s.staging_copies = b.cStagingCopies;
    // Empty cells are pushed too, so an index into boards matches pBoards.
    out.boards.push_back(s);
  }
  return out;
}

}  // namespace tessivo
