/*
 * Packs a surface's pitch, address and tiling into single register words and writes them as a
 * head's default target. Family 50 has its own packing, counted in pixels instead of bytes, and a
 * size register in place of the scissor.
 */
#include "qs_pitch.h"

#include "cmm_services.h"
#include "qs_regmap.h"
#include "win/mm.h"

namespace {

constexpr ULONG kFullScissor = 0x1FFF1FFF;

ULONG TilingBits(ULONG t) { return t == 2 ? 0x4000 : t == 3 ? 0x8000 : t == 4 ? 0xC000 : 0; }
// Less than 8 bits per pixel yields 0 instead of a division by zero.
ULONG PixelPitch(const QS_TARGET* p) {
  const ULONG bytes = p->ulBitsPerPixel / 8;
  return bytes ? p->ulPitch / bytes : 0;
}
void Write(QS_STATE* q, ULONG ulPosition, ULONG value) { QS_WriteMapRegister(&q->Map, ulPosition, value); }

}  // namespace

// Pitch 0x1000, tiling 2 and address 0x100000 give 0x50000400; pitch bits below 64 bytes and
// address bits below 1 KB are dropped.
ULONG QS_PitchOffsetFor(ULONG t, ULONG a, ULONG pitch) { return ((pitch & 0x3FC0) | TilingBits(t)) << 16 | a >> 10; }

ULONG QS_PitchOffset(const QS_TARGET* p) { return QS_PitchOffsetFor(p->ulTiling, p->ulChipAddress, p->ulPitch); }

ULONG QS_PitchOffsetF50(const QS_TARGET* p) {
  const ULONG tile = p->ulTiling == 2 || p->ulTiling == 9 ? 1 : 0;
  return ((PixelPitch(p) & 0x3FE0) | tile << 14) << 17 | ((p->ulChipAddress >> 10) & 0x3FFFFC);
}

ULONG QS_TypeCode(ULONG t) {
  switch (t) {
    case 2:
    case 8: return 2;
    case 3:
    case 4:
    case 6: return t;
    default: return 0;
  }
}

void QS_SetDefaultTarget(QS_STATE* q, const CMM_HANDLES* h, ULONG head, const QS_TARGET* p) {
  if (!q || !p || !q->RegisterBlock || (head != 1 && head != 2)) return;
  const ULONG word = QS_PitchOffset(p);
  // The engine must be idle before the registers change under it.
  QS_WaitEngineIdle(const_cast<CMM_HANDLES*>(h), q);
  Write(q, head == 1 ? QS_MAP_DEFAULT_TARGET_1 : QS_MAP_DEFAULT_TARGET_2, word);
  Write(q, head == 1 ? QS_MAP_DEFAULT_SCISSOR_1 : QS_MAP_DEFAULT_SCISSOR_2, kFullScissor);
}

void QS_SetDefaultTargetF50(QS_STATE* q, const CMM_HANDLES*, ULONG head, const QS_TARGET* p) {
  if (!q || !p || !q->RegisterBlock || (head != 1 && head != 2)) return;
  // The width is the pitch in pixels, so it includes any padding at the row's end.
  const ULONG size = (PixelPitch(p) & 0x1FFF) | (p->ulHeight & 0x1FFF) << 16;
  Write(q, head == 1 ? QS_MAP_F50_TARGET_1 : QS_MAP_F50_TARGET_2, QS_PitchOffsetF50(p));
  Write(q, head == 1 ? QS_MAP_F50_SIZE_1 : QS_MAP_F50_SIZE_2, size);
}
