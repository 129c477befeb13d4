// Controller routines and formats: the 2D engine's pitch-offset words, the format tables, the default
// clip limits, display-start checks, the pixel-format field and register access (with the indirect
// pair on chips that need it).
#include <cstring>

#include "tq_driver.h"
#include "tq_pointer.h"
#include "tq_shadow.h"
#include "win/mm.h"

// Packs and unpacks pitch-offset words, translates format numbers, and reads and writes controller
// registers. Register access by byte offset goes through ulReadRegister and vWriteRegister, which
// hide the indirect pair that some chips need. Capability words in the PDEV choose between
// variants, and bInitControllerFuncs stores several of these routines in the PDEV's function table
// for callers to use. The transparent blit and sync helpers at the end go through the ring or
// vEmitRegister instead.
TQ_BEGIN_NAMES

void vComputePitchOffset(ALLOC_RECORD* a) {
  // The offset sits in the low 22 bits in units of 1024 bytes, the pitch in bits 22 to 29 in units
  // of 64. Offset 0x100000 with pitch 0x1000 gives 0x400 plus 0x10000000, so 0x10000400. Lower
  // bits of either are dropped.
  ULONG w = a->ulEngineOffset >> 10;
  // The add acts as an OR: the shifted offset cannot reach bit 30.
  if (a->flFlags & ALLOC_TILED_1) w += 0x40000000;
  if (a->flFlags & ALLOC_TILED_2) w |= 0x80000000;
  w |= (a->lPitch & 0x3FC0) << 16;
  a->ulPitchOffset = w;
}

// Gives the same word as above for an untiled surface; pitches of 0x4000 or more lose their upper
// bits.
ULONG ulMakePitchOffset(ULONG ulPitch, ULONG ulOffset) { return (((ulPitch >> 6) & 0xFF) << 22) | (ulOffset >> 10); }
// The shift pushes pitch and tile bits out of the 32-bit word: 0x10000400 becomes 0x100000.
ULONG ulPitchOffsetToOffset(const ALLOC_RECORD* a) { return a->ulPitchOffset << 10; }
ULONG ulSurfacePitchBits(const ALLOC_RECORD* a) { return (a->ulPitchOffset >> 16) & 0x3FC0; }
BOOL bSurfaceTiled(const ALLOC_RECORD* a) { return (a->flFlags & ALLOC_TILED_1) != 0; }
ULONG ulSurfaceTileMode(const ALLOC_RECORD* a) {
  // ALLOC_TILED_2B counts only together with ALLOC_TILED_2.
  if (!(a->flFlags & ALLOC_TILED_2)) return 0;
  return (a->flFlags & ALLOC_TILED_2B) ? 2 : 1;
}

// The base codes yield the code shifted left by 10, so 6 gives 0x1800; the codes from 36 up borrow
// the field of 3, 6 or 7.
ULONG ulFormatColorField(ULONG c) {
  switch (c) {
    case 3: case 41: case 49: case 50: return 0xC00;
    case 4: return 0x1000;
    case 6: case 48: case 51: return 0x1800;
    case 7: case 36: case 37: case 38: case 39: case 40: return 0x1C00;
    case 8: return 0x2000;
    case 9: return 0x2400;
    case 11: return 0x2C00;
    case 12: return 0x3000;
    case 14: return 0x3800;
    case 15: return 0x3C00;
    default: return 0xFFFFFFFF;
  }
}

// Callers must compare with 0xFFFFFFFF to detect an unsupported format, because 0 is a valid
// result, for format 9.
ULONG ulFormatEngineCode(ULONG c) {
  switch (c) {
    case 3: return 3;
    case 4: return 4;
    case 6: return 6;
    case 7: return 2;
    case 8: return 8;
    case 9: return 0;
    case 11: return 10;
    case 12: return 11;
    case 14: return 9;
    case 15: return 5;
    case 34: return 1;
    case 35: return 7;
    case 36: return 12;
    case 37: case 38: return 14;
    case 39: case 40: return 15;
    case 41: return 16;
    case 48: return 17;
    case 49: return 20;
    case 50: return 21;
    case 51: return 22;
    default: return 0xFFFFFFFF;
  }
}

ULONG ulPdevFormatCode(const PDEV* ppdev) {
  switch (ppdev->cjPixel) {
    case 1: return 2;
    // A first mask of 0x7C00 means five bits at 10 to 14, the 5-5-5 layout; any other two-byte
    // mask is taken as code 4.
    case 2: return ppdev->aflMask[0] == 0x7C00 ? 3 : 4;
    case 4: return 6;
    default: return 0xFFFFFFFF;
  }
}

void vInitClipLimits(PDEV* ppdev) {
  ppdev->yClipLimit = 8191;
  ppdev->xClipLimit = 8191;
  // 8191 is 0x1FFF, packed here into both halves.
  ppdev->ulClipMax = 0x1FFF1FFF;
}

namespace {
bool Indirect(const PDEV* ppdev, ULONG r) {
  return (ulCap(ppdev, 5) & 0x100) && (r == 0x4C || r == 0x50 || r == 0x58 || r == 0xE0);
}
}  // namespace

ULONG ulReadRegister(PDEV* ppdev, ULONG r) {
  if (Indirect(ppdev, r)) {
    // The index must be written before the data register is used, and another indirect access in
    // between would redirect this one. The write path has the same rule.
    WRITE_REGISTER_ULONG(&ppdev->pulRegisters[0], r);
    return READ_REGISTER_ULONG(&ppdev->pulRegisters[1]);
  }
  return READ_REGISTER_ULONG(&ppdev->pulRegisters[r / 4]);
}

void vWriteRegister(PDEV* ppdev, ULONG r, ULONG v) {
  if (Indirect(ppdev, r)) {
    WRITE_REGISTER_ULONG(&ppdev->pulRegisters[0], r);
    WRITE_REGISTER_ULONG(&ppdev->pulRegisters[1], v);
    return;
  }
  WRITE_REGISTER_ULONG(&ppdev->pulRegisters[r / 4], v);
}

// The register bodies of the register requests: indices first..last (checked by the caller), walked
// from the last down to the first. On chips whose engine is the 3D module's, reading the engine's status
// waits for the engine first.
constexpr ULONG kEngineStatusIndex = 4102;
// Index 4102 is byte offset 0x4018.
BOOL bEngineStatusWaits(const PDEV* ppdev, ULONG ulIndex) {
  return ulIndex == kEngineStatusIndex && (ulCap(ppdev, 4) & 0x8);
}
void vReadRegisters(PDEV* ppdev, PVOID pvOut, ULONG ulFirst, ULONG ulLast) {
  // Starting one past the last and decrementing in the test lets the loop end properly when
  // ulFirst is 0. For 5 to 7 it visits 7, 6, 5 and stores at byte offsets 8, 4, 0.
  for (ULONG i = ulLast + 1; i-- > ulFirst;) {
    if (bEngineStatusWaits(ppdev, i)) vWaitEngineIdle(ppdev);
    const ULONG v = ulReadRegister(ppdev, i * 4);
    std::memcpy(static_cast<BYTE*>(pvOut) + 4 * static_cast<size_t>(i - ulFirst), &v, 4);
  }
}
void vWriteRegisters(PDEV* ppdev, const VOID* pvIn, ULONG ulFirst, ULONG ulLast) {
  for (ULONG i = ulLast + 1; i-- > ulFirst;) {
    ULONG v;
    // Copied bytewise, so the caller's buffer need not be aligned.
    std::memcpy(&v, static_cast<const BYTE*>(pvIn) + 4 * static_cast<size_t>(i - ulFirst), 4);
    vWriteRegister(ppdev, i * 4, v);
  }
}

BOOL bDisplayStartCurrent1(PDEV* ppdev) { return ulReadRegister(ppdev, 0x224) == ppdev->aulDisplayStart[0]; }
BOOL bDisplayStartCurrent2(PDEV* ppdev) { return ulReadRegister(ppdev, 0x324) == ppdev->aulDisplayStart[1]; }

void vSetPixelFormatField(PDEV* ppdev, ULONG, ULONG flFlags, ULONG) {
  const ULONG value = (flFlags & 1) ? 0x900 : 0x600;
  // Bits 0 and 1 pick which of the two registers is updated; without a mask pointer neither is
  // touched. Each update keeps everything outside bits 8 to 11.
  const ULONG mask = ppdev->pulControllerMask ? *ppdev->pulControllerMask : 0;
  if (mask & 1) vWriteRegister(ppdev, 0x50, (ulReadRegister(ppdev, 0x50) & ~0xF00u) | value);
  if (mask & 2) vWriteRegister(ppdev, 0x3F8, (ulReadRegister(ppdev, 0x3F8) & ~0xF00u) | value);
}

void vInitEngineShadow(PDEV* ppdev, ALLOC_RECORD* a) {
  // Rows come from the allocation's size, so 0x300000 bytes at pitch 0x1000 give 768. A zero pitch
  // falls back to cy and avoids dividing by zero.
  const ULONG rows = a->lPitch ? a->cjSize / a->lPitch : a->cy;
  vWriteRegister(ppdev, 0x146C, (ppdev->ulBltControl & 0xF00) | 0x520030DA);
  vWriteRegister(ppdev, 0x16EC, 0);
  vWriteRegister(ppdev, 0x16F0, 0x1FFF1FFF);
  vWriteRegister(ppdev, 0x142C, a->ulPitchOffset);
  vWriteRegister(ppdev, 0x16C0, 3);
  vWriteRegister(ppdev, 0x1438, 0);
  vWriteRegister(ppdev, 0x143C, (a->cx & 0xFFFF) | rows << 16);
}

BOOL bInitControllerFuncs(STEP_CONTEXT* ctx) {
  PDEV* ppdev = ctx->ppdev;
  CONTROLLER_FUNCS& c = ppdev->controller;
  c.PitchOffset = &vComputePitchOffset;
  c.MakePitchOffset = &ulMakePitchOffset;
  c.PitchOffsetToOffset = &ulPitchOffsetToOffset;
  c.PitchBits = &ulSurfacePitchBits;
  c.InitEngine = &vInitEngineShadow;
  c.SetPixelFormatField = &vSetPixelFormatField;
  vInstallCursorFuncs(ppdev);
  // The same capability bit makes engine status reads wait in bEngineStatusWaits.
  ppdev->pfnShadowCopy = reinterpret_cast<PVOID>((ulCap(ppdev, 4) & 0x8) ? &vShadowCopy3D : &vShadowCopy);
  return TRUE;
}

BOOL bTransparentBltEngine(PDEV* ppdev, const RECTL* d, const RECTL* s, XLATEOBJ* pxlo) {
  // Only a missing or trivial colour translation is accepted. The refusals all come before the
  // register is emitted, so FALSE leaves the engine unchanged.
  if (pxlo && pxlo->flXlate != 1) return FALSE;
  // Compares magnitudes, so a mirrored rectangle passes: 10 to 0 and 0 to 10 both span 10.
  auto span = [](LONG a, LONG b) { return a > b ? a - b : b - a; };
  if (span(d->right, d->left) != span(s->right, s->left) || span(d->bottom, d->top) != span(s->bottom, s->top))
    return FALSE;
  vEmitRegister(ppdev, 1395, ppdev->ulColorMask);
  return TRUE;
}

void vTransparentBltEnd(PDEV* ppdev) {
  ULONG* p = pulReserveRing(ppdev, 3);
  *p++ = 0xC0011E00;
  *p++ = 0;
  *p++ = 0x1FFF1FFF;
  // The commit takes the position just past the last dword written, which here must match the
  // three reserved.
  vCommitRing(ppdev, p);
}

void vEmitEngineSync(PDEV* ppdev) { vEmitRegister(ppdev, 1480, 0x10000); }

TQ_END_NAMES
