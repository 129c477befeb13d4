// Small helpers the drawing files share: the driver's record behind an engine surface, and the words of
// the engine's packets (register writes, packed coordinates, surface offsets and formats). The engine's
// renderer drawing on the driver's surfaces is in tq_fallback.h.
#pragma once

#include <cstring>

#include "tq_blt.h"

// The driver's record of a surface the engine hands over (null for an engine bitmap).
inline SURF* SurfOf(SURFOBJ* pso) { return pso ? reinterpret_cast<SURF*>(pso->dhsurf) : nullptr; }
// A surface whose pixels are in video memory.
inline bool InVideo(const SURF* s) { return s && (s->flFlags & SURF_DEVICE) && s->pAlloc; }
inline bool TrivialXlate(XLATEOBJ* x) { return !x || (x->flXlate & XO_TRIVIAL); }
inline bool Ordered(const RECTL& r) { return r.left < r.right && r.top < r.bottom; }

// Two 16-bit fields in one word, the high one first.
inline ULONG Pack(LONG hi, LONG lo) { return (static_cast<ULONG>(hi) << 16) | (static_cast<ULONG>(lo) & 0xFFFF); }
// A coordinate as the 3D engine's IEEE single.
inline ULONG FloatBits(LONG v) {
  const float f = static_cast<float>(v);
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
// One register write: its header and value; the cursor after them.
inline ULONG* Reg(ULONG* p, ULONG index, ULONG value) {
  *p++ = RegisterHeader(index, 1);
  *p++ = value;
  return p;
}

inline ULONG EngineOffset(PDEV* p, const ALLOC_RECORD* a) {
  return p->controller.PitchOffsetToOffset ? p->controller.PitchOffsetToOffset(a) : ulPitchOffsetToOffset(a);
}
inline ULONG PitchBits(PDEV* p, const ALLOC_RECORD* a) {
  return p->controller.PitchBits ? p->controller.PitchBits(a) : ulSurfacePitchBits(a);
}
// The surface's format as the 3D engine's colour buffer and as a texture (0xFFFFFFFF: not offered).
inline ULONG ColourField(PDEV* p, const ALLOC_RECORD* a) {
  return p->pfnFormatColorField ? p->pfnFormatColorField(a->ulFormat) : ulFormatColorField(a->ulFormat);
}
inline ULONG TextureFormat(PDEV* p, const ALLOC_RECORD* a) {
  return p->pfnFormatEngineCode ? p->pfnFormatEngineCode(a->ulFormat) : ulFormatEngineCode(a->ulFormat);
}
inline bool Tiled(const ALLOC_RECORD* a) { return (a->flFlags & ALLOC_TILED_1) != 0; }
// The surface's size word: height - 1 over width - 1.
inline ULONG Size(const ALLOC_RECORD* a) { return Pack(static_cast<LONG>(a->cy) - 1, static_cast<LONG>(a->cx) - 1); }
