// Surface registers: the chip's tiling windows over the frame buffer, held by surfaces with a hold count
// in two register sets, programmed straight through the register aperture and kept in saved records so
// that an engine restore can rebuild them; and the services that release a hold and change a tiling.
#include <algorithm>
#include <cstring>

#include "cmm_module.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_pitch.h"
#include "qs_ring.h"
#include "qs_wait.h"
#include "win/mm.h"

namespace {

constexpr ULONG kMaxHolds = 0xFFFF;
constexpr ULONG kSecondSet = 4;  // flags bit 2
constexpr ULONG kBothSets = 1;   // flags bit 0: the second set as well

constexpr ULONG kConvertContents = 0x8;  // tiling request flag bit 3
constexpr ULONG kBlitHeader = 0xC0059200;
constexpr ULONG kBlitDwords = 7;
constexpr ULONG kDisplayBaseMask = 0x7FFFFFF;
// The display registers of the heads: base and control.
constexpr ULONG kHeadOneBase = 0x89, kHeadOneControl = 0x8A, kHeadTwoBase = 0xC9, kHeadTwoControl = 0xCA;
constexpr ULONG kControlHold = 0x10000, kControlLatch = 0x80000000;
constexpr ULONG kSurfaceControlBit8 = 0x100;  // cleared at every restore
// Display control tiling bits by the memory manager's tiling mode: 2 macro tiles (bit 15), 3 micro tiles
// (bit 13), 4 both; any other mode scans linear.
constexpr ULONG kControlTiling = 0x2000 | 0x8000;
constexpr ULONG ControlTiling(ULONG mode) { return mode == 2 ? 0x8000 : mode == 3 ? 0x2000 : mode == 4 ? 0xA000 : 0; }

// Families whose 2D engine converts a surface's contents across a tiling change.
bool ConvertsContents(ULONG f) {
  return (f >= 5 && f <= 8) || (f >= 22 && f <= 27) || (f >= 42 && f <= 49) || (f >= 51 && f <= 59);
}

// The blit's control word and the pitch's divisor by format code; FALSE for formats the engine cannot copy.
bool BlitControl(ULONG ulFormat, ULONG* pulControl, ULONG* pulDivisor) {
  switch (ulFormat) {
    case 2: case 8: *pulControl = 0x52CC32F3; *pulDivisor = 1; return true;
    case 4: case 16: *pulControl = 0x52CC34F3; *pulDivisor = 2; return true;
    case 6: case 32: *pulControl = 0x52CC36F3; *pulDivisor = 4; return true;
    default: return false;
  }
}

ULONG ChipAddress(const CMM_ALLOC& a) { return a.pSegment->ulCardAddress + a.pBlock->ulOffset; }

void WaitForEngine(CMM_DEVICE* d) {
  if (d->pQueue) QS_WaitEngineIdle(d->bHandles ? &d->Handles : nullptr, d->pQueue);
}

void Blit(QS_STATE* q, ULONG ulControl, ULONG ulSource, ULONG ulDestination, ULONG ulSize) {
  PULONG p = nullptr;
  QS_ReserveRing(q, kBlitDwords, &p);
  if (!p) return;
  *p++ = kBlitHeader;
  *p++ = ulControl;
  *p++ = ulSource;
  *p++ = ulDestination;
  *p++ = 0;
  *p++ = 0;
  *p++ = ulSize;
  QS_CommitRing(q, &p);
}

ULONG ReadDisplay(CMM_DEVICE* d, ULONG i) {
  return d->pQueue && d->pQueue->RegisterBlock ? READ_REGISTER_ULONG(d->pQueue->RegisterBlock + i) : 0;
}
void WriteDisplay(CMM_DEVICE* d, ULONG i, ULONG v) {
  if (d->pQueue && d->pQueue->RegisterBlock) WRITE_REGISTER_ULONG(d->pQueue->RegisterBlock + i, v);
}

bool Family50(const CMM_SURFACE_MANAGER* m) { return m->pDevice->pQueue && m->pDevice->pQueue->ulChipFamily == 50; }

volatile ULONG* Registers(const CMM_SURFACE_MANAGER* m) {
  return m->pDevice->pQueue ? m->pDevice->pQueue->RegisterBlock : nullptr;
}

ULONG TilingBits(ULONG ulGeneration, ULONG ulTiling) {
  switch (ulGeneration) {
    case 0:
      if (ulTiling == 3 || ulTiling == 4) return 0x10000;
      if (ulTiling == 5) return 0x30000;
      return ulTiling == 6 ? 0x20000 : 0;
    case 1: {
      static constexpr ULONG kBits[9] = {0, 0, 0x10000, 0x20000, 0x30000, 0x50000, 0x40000, 0, 0};
      return ulTiling < 9 ? kBits[ulTiling] : 0;
    }
    case 2: {
      static constexpr ULONG kBits[9] = {0, 0, 0x10000, 0x20000, 0x30000, 0, 0, 0x60000, 0x70000};
      return ulTiling < 9 ? kBits[ulTiling] : 0;
    }
    default: return 0;
  }
}

ULONG HardwareFormatF50(ULONG ulFormat) {
  switch (ulFormat) {
    case 2: case 3: case 4: case 6: case 8: case 15: case 26: case 35: return ulFormat;
    case 16: return 4;
    case 32: return 6;
    default: return 0;
  }
}

bool NoGartPool(const CMM_SURFACE_MANAGER* m) {
  const CMM_POOL_MANAGER* p = m->pDevice->pPools;
  return !p->aPools[CMM_POOL_AGP].ulTotal && !p->aPools[CMM_POOL_PCI_GART].ulTotal;
}

void WriteRegister(const CMM_SURFACE_MANAGER* m, ULONG ulIndex, ULONG ulValue) {
  volatile ULONG* r = Registers(m);
  if (!r) return;
  WRITE_REGISTER_ULONG(r + ulIndex, ulValue);
  // Without a GART aperture the write is read back so that it has reached the chip.
  if (NoGartPool(m)) (void)READ_REGISTER_ULONG(r + ulIndex);
}

// A register's record to the chip: three words of the other families, five of family 50.
void WriteRecord(const CMM_SURFACE_MANAGER* m, ULONG i, const ULONG* v) {
  WriteRegister(m, 0x2C1 + 4 * i, v[6]);
  WriteRegister(m, 0x2C2 + 4 * i, v[7]);
  WriteRegister(m, 0x2C3 + 4 * i, v[5]);
}
void WriteRecordF50(const CMM_SURFACE_MANAGER* m, ULONG i, const ULONG* v) {
  WriteRegister(m, 0xA44 + 5 * i, v[3]);
  WriteRegister(m, 0xA45 + 5 * i, v[1]);
  WriteRegister(m, 0xA46 + 5 * i, v[4]);
  WriteRegister(m, 0xA47 + 5 * i, v[2]);
  WriteRegister(m, 0xA48 + 5 * i, v[0]);
}

void SetBit(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG set, ULONG bit, bool on) {
  if (on) {
    m->aflRegistersInUse[set] |= bit;
    if (s) s->aflRegisters[set] |= bit;
  } else {
    m->aflRegistersInUse[set] &= ~bit;
    if (s) s->aflRegisters[set] &= ~bit;
  }
}

}  // namespace

namespace {

// The steps both families share: the register's bit in the manager's and the surface's sets, and its
// saved record. A tiled request arrives with its value record built; a linear one in the second set
// keeps what the register holds; no request clears it.
void UpdateSets(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG i, const CMM_SURFACE_REGISTER* r, ULONG fl,
                ULONG (&v)[8]) {
  const ULONG bit = 1u << i;
  if (!r) {
    SetBit(m, s, 0, bit, false);
    SetBit(m, s, 1, bit, false);
  } else if (r->ulTiling == 1) {
    if (fl & kSecondSet) {
      std::copy(m->aaulRegisterRecords[i], m->aaulRegisterRecords[i] + 8, v);
      SetBit(m, s, 1, bit, false);
    } else {
      SetBit(m, s, 0, bit, false);
      if (fl & kBothSets) SetBit(m, s, 1, bit, false);
    }
  } else {
    SetBit(m, s, (fl & kSecondSet) ? 1 : 0, bit, true);
    if (fl & kBothSets) SetBit(m, s, 1, bit, true);
  }
  if (!(fl & kSecondSet)) std::copy(v, v + 8, m->aaulRegisterRecords[i]);
}

bool Tiled(const CMM_SURFACE_REGISTER* r) { return r && r->ulTiling != 1; }

// The lowest register free in the set the flags name, or the register count when none is.
ULONG CMM_FindFreeSurfaceRegister(const CMM_SURFACE_MANAGER* m, ULONG fl) {
  const ULONG set = (fl & kSecondSet) ? 1 : 0;
  ULONG i = 0;
  while (i < m->ulRegisterCount && (m->aflRegistersInUse[set] >> i & 1)) ++i;
  return i;
}

}  // namespace

void CMM_ProgramSurfaceRegister(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG i, const CMM_SURFACE_REGISTER* r,
                                ULONG ulFirst, ULONG ulLast, ULONG fl) {
  if (i >= m->ulRegisterCount || i >= 16) return;
  ULONG v[8] = {};
  if (Tiled(r)) {
    const ULONG g = m->ulGeneration;
    const ULONG pitch = g <= 1 ? r->ulPitch / 16 : g == 2 ? r->ulPitch / 8 : 0;
    v[5] = pitch | TilingBits(g, r->ulTiling);
    v[6] = ulFirst;
    v[7] = ulLast;
  }
  UpdateSets(m, s, i, r, fl, v);
  WriteRecord(m, i, v);
}

void CMM_ProgramSurfaceRegisterF50(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG i, const CMM_SURFACE_REGISTER* r,
                                   ULONG ulFirst, ULONG, ULONG fl) {
  if (i >= m->ulRegisterCount || i >= 16) return;
  ULONG v[8] = {};
  if (Tiled(r)) {
    // {control, first, size word, first, byte size}: the control word carries the caller's head from the
    // request's last word and the request's seventh word.
    const ULONG bytes = s ? s->ulBpp / 8 : 0;
    v[0] = (HardwareFormatF50(r->ulFormat) & 0x3F) << 8 | 0x8000 | (r->ulHead & 3) << 16 | (r->ulWord6 & 7) << 5 |
           (r->ulTiling == 2 ? 0x08 : 0x18);
    v[1] = v[3] = ulFirst;
    v[2] = (r->ulHeight & 0x3FFF) << 16 | ((bytes ? r->ulPitch / bytes : 0) & 0x3FFF);
    v[4] = r->ulPitch * r->ulHeight;
  }
  UpdateSets(m, s, i, r, fl, v);
  WriteRecordF50(m, i, v);
}

void CMM_ClearSurfaceRegistersF50(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d ? d->pSurfaces : nullptr;
  if (!m) return;
  m->aflRegistersInUse[0] = m->aflRegistersInUse[1] = m->flMissingRegisters;
  std::memset(m->aaulRegisterRecords, 0, sizeof m->aaulRegisterRecords);
  for (ULONG i = 0; i < m->ulRegisterCount && i < 16; ++i) WriteRecordF50(m, i, m->aaulRegisterRecords[i]);
}

void CMM_SetHeadDefaultTarget(CMM_CLIENT* c, const CMM_SURFACE* s) {
  CMM_DEVICE* d = c->pDevice;
  if (!d->pQueue) return;
  const QS_TARGET t{CMM_SurfaceCardAddress(s), s->ulPitch, s->ulBpp, s->ulTiling, s->ulHeight};
  QS_HooksOf(d)->SetDefaultTarget(d->pQueue, d->bHandles ? &d->Handles : nullptr, c->ulHead, &t);
}

ULONG CMM_AcquireSurfaceRegister(CMM_SURFACE* s, CMM_CLIENT* c, ULONG fl, CMM_SURFACE_REGISTER* r) {
  CMM_SURFACE_MANAGER* m = s->pDevice->pSurfaces;
  if (CMM_SurfaceLocation(s->flFlags) != 1 || !s->pBlock) return CMM_ERR_NO_SURFACE_REGISTER;
  // Family 50's size word counts pixels: a register needs a format of whole bytes per pixel.
  if (Family50(m) && (r->ulFormat == 0xFFFFFFFF || CMM_FormatBits(r->ulFormat) < 8)) return CMM_ERR_UNSUPPORTED_LAYOUT;
  const CMM_POOL& fb = m->pDevice->pPools->aPools[CMM_POOL_FB];
  if (r->ulOffset < fb.ulCardAddress) return CMM_ERR_REGISTER_RANGE;
  const ULONGLONG first = r->ulOffset - fb.ulCardAddress;
  ULONGLONG last = first + ULONGLONG{r->ulHeight} * r->ulPitch;
  if (last > first) --last;
  if (last >= fb.ulTotal) return CMM_ERR_REGISTER_RANGE;
  if (s->ulRegisterHolds && !(s->flFlags & CMM_SURF_UNCOUNTED_REGISTERS)) {
    if (r->ulTiling != s->ulTiling) return CMM_ERR_REGISTER_TILING;
    s->ulRegisterHolds = std::min(s->ulRegisterHolds + 1, kMaxHolds);
    return CMM_OK;
  }
  const ULONG i = CMM_FindFreeSurfaceRegister(m, fl);
  if (i >= m->ulRegisterCount) return CMM_ERR_NO_SURFACE_REGISTER;
  r->ulHead = c ? c->ulHead : 0;
  QS_HooksOf(m->pDevice)->ProgramSurfaceRegister(m, s, i, r, static_cast<ULONG>(first), static_cast<ULONG>(last), fl);
  s->ulRegisterHolds = 1;
  s->flFlags |= CMM_SURF_HOLDS_REGISTERS;
  return CMM_OK;
}

BOOL CMM_ReleaseSurfaceRegisterHold(CMM_SURFACE* s, ULONG fl) {
  CMM_SURFACE_MANAGER* m = s->pDevice->pSurfaces;
  ULONG mask = s->aflRegisters[0];
  if (fl & kSecondSet) mask = s->aflRegisters[1] & ~s->aflRegisters[0];
  if (s->flFlags & CMM_SURF_UNCOUNTED_REGISTERS) {
    s->ulRegisterHolds = 0;
  } else {
    if (s->ulRegisterHolds) --s->ulRegisterHolds;
    if (s->ulRegisterHolds) mask = 0;
  }
  if (!s->ulRegisterHolds) s->flFlags &= ~CMM_SURF_HOLDS_REGISTERS;
  if (!mask) return TRUE;
  BOOL any = FALSE;
  for (ULONG i = 0; i < m->ulRegisterCount && i < 32; ++i)
    if (mask >> i & 1) {
      QS_HooksOf(m->pDevice)->ProgramSurfaceRegister(m, s, i, nullptr, 0, 0, fl);
      any = TRUE;
    }
  return any;
}

void CMM_ClearSurfaceRegisters(CMM_SURFACE* s) {
  CMM_SURFACE_MANAGER* m = s->pDevice ? s->pDevice->pSurfaces : nullptr;
  const ULONG mask = s->aflRegisters[0];
  if (m)
    for (ULONG i = 0; i < m->ulRegisterCount && i < 32; ++i)
      if (mask >> i & 1) QS_HooksOf(m->pDevice)->ProgramSurfaceRegister(m, s, i, nullptr, 0, 0, 0);
  s->ulRegisterHolds = 0;
  s->aflRegisters[0] = s->aflRegisters[1] = 0;
  s->flFlags &= ~CMM_SURF_HOLDS_REGISTERS;
}

void CMM_ConvertTiling(CMM_CLIENT* c, CMM_SURFACE* s, CMM_TILING_CONVERSION* v) {
  *v = CMM_TILING_CONVERSION{};
  CMM_DEVICE* d = c->pDevice;
  QS_STATE* q = d->pQueue;
  // The copies run on the 2D engine: without a running one (or a format it can copy) nothing converts.
  if (!q || !ConvertsContents(q->ulChipFamily) || !(q->Flags.load() & QS_FLAG_RUNNING) || !q->RingBase ||
      !d->pPools || !s->pBlock || !s->pSegment || !BlitControl(s->ulFormat, &v->ulControl, &v->ulDivisor))
    return;
  const CMM_ALIGNMENT align{s->ulAlignment ? s->ulAlignment : 1, 0};
  if (!CMM_AllocFromPools(s->ulSize, d->pPools, 1u << CMM_POOL_FB, &align, nullptr, &v->Temp)) return;
  // The head selector of the display parameters; before any selects a head, the client's own head (as
  // the overlay reads it).
  const ULONG sel = c->ulHeadSelector;
  v->ulHead = (sel & 1) || (sel == 0 && c->ulHead == 1) ? 1 : (sel & 2) || (sel == 0 && c->ulHead == 2) ? 2 : 0;
  if (v->ulHead) {
    v->ulBase = v->ulHead == 1 ? kHeadOneBase : kHeadTwoBase;
    v->ulControlRegister = v->ulHead == 1 ? kHeadOneControl : kHeadTwoControl;
  }
  if (v->ulBase) {
    WaitForEngine(d);
    v->ulSavedControl = ReadDisplay(d, v->ulControlRegister);
  }
  v->ulSize = (s->ulPitch / v->ulDivisor) << 16 | (s->ulAlignedHeight & 0xFFFF);
  Blit(q, v->ulControl, QS_PitchOffsetFor(s->ulTiling, CMM_SurfaceCardAddress(s), s->ulPitch),
       QS_PitchOffsetFor(1, ChipAddress(v->Temp), s->ulPitch), v->ulSize);
  v->ulMode = 1;
  BOOL acquireFailed = FALSE;
  if (s->ulTiling == 4 && s->pucKernel) {
    // Mode 4 is read back through the CPU: a register makes the surface linear to it while it is copied.
    if (!s->ulRegisterHolds) {
      CMM_SURFACE_REGISTER r{};
      r.ulTiling = 4;
      r.ulPitch = s->ulPitch;
      r.ulHeight = s->ulAlignedHeight;
      r.ulOffset = CMM_SurfaceCardAddress(s);
      r.ulFormat = s->ulFormat;
      acquireFailed = CMM_AcquireSurfaceRegister(s, c, 0, &r) != CMM_OK;
    }
    v->pucSystem = static_cast<PUCHAR>(d->pPools->TakeZeroed(s->ulSize));
    if (v->pucSystem) v->ulMode = 2;
  }
  if (s->hSurface == c->hShown && v->ulBase) {
    // The head shows the copy while the surface changes under it; the switch is made at the start of
    // the vertical blank, so that no frame shows half of each.
    WaitForEngine(d);
    QS_WaitScanLine(q, v->ulHead);
    ULONG control = v->ulSavedControl;
    if (control & kControlHold) control = (control & ~kControlHold) | kControlLatch;
    WriteDisplay(d, v->ulControlRegister, control);
    WriteDisplay(d, v->ulBase, (ChipAddress(v->Temp) - CMM_FrameBufferBase(d->pSurfaces)) & kDisplayBaseMask);
    v->bShown = TRUE;
  }
  if (v->ulMode == 2) {
    WaitForEngine(d);
    std::memcpy(v->pucSystem, s->pucKernel, s->ulSize);
  }
  // One hold of the old mode goes (the one taken for the CPU copy, or the surface's own), so that the
  // new mode can take a register.
  if (!acquireFailed) CMM_ReleaseSurfaceRegisterHold(s, 0);
}

void CMM_FinishTilingConversion(CMM_CLIENT* c, CMM_SURFACE* s, CMM_TILING_CONVERSION* v) {
  CMM_DEVICE* d = c->pDevice;
  WaitForEngine(d);
  if (v->ulMode == 1 && d->pQueue) {
    Blit(d->pQueue, v->ulControl, QS_PitchOffsetFor(1, ChipAddress(v->Temp), s->ulPitch),
         QS_PitchOffsetFor(s->ulTiling, CMM_SurfaceCardAddress(s), s->ulPitch), v->ulSize);
  } else if (v->ulMode == 2 && s->pucKernel) {
    std::memcpy(s->pucKernel, v->pucSystem, s->ulSize);
  }
}

void CMM_EndTilingConversion(CMM_CLIENT* c, CMM_SURFACE* s, CMM_TILING_CONVERSION* v) {
  CMM_DEVICE* d = c->pDevice;
  // The copy back runs before its source goes.
  WaitForEngine(d);
  if (v->bShown) {
    QS_WaitScanLine(d->pQueue, v->ulHead);
    const ULONG control = (v->ulSavedControl & ~kControlTiling) | ControlTiling(s->ulTiling);
    WriteDisplay(d, v->ulControlRegister, control | kControlLatch);
    WriteDisplay(d, v->ulBase, (CMM_SurfaceCardAddress(s) - CMM_FrameBufferBase(d->pSurfaces)) & kDisplayBaseMask);
  }
  if (v->Temp.pBlock) CMM_FreeToPool(&v->Temp);
  if (v->pucSystem) d->pPools->Give(v->pucSystem);
  *v = CMM_TILING_CONVERSION{};
}

void CMM_RestoreRegisters(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d ? d->pSurfaces : nullptr;
  QS_STATE* q = d ? d->pQueue : nullptr;
  if (!m || !q || !q->RegisterBlock) return;
  for (ULONG i = 0; i < m->ulRegisterCount && i < 16; ++i) WriteRecord(m, i, m->aaulRegisterRecords[i]);
  const ULONG control = QS_ReadMapRegister(&q->Map, QS_MAP_SURFACE_CONTROL) & ~kSurfaceControlBit8;
  QS_WriteMapRegister(&q->Map, QS_MAP_SURFACE_CONTROL, control);
  if (NoGartPool(m)) g_CmmModule.ulSavedLocationValue = control;
}

void CMM_RestoreRegistersF50(CMM_DEVICE* d) {
  CMM_SURFACE_MANAGER* m = d ? d->pSurfaces : nullptr;
  if (!m) return;
  for (ULONG i = 0; i < m->ulRegisterCount && i < 16; ++i) WriteRecordF50(m, i, m->aaulRegisterRecords[i]);
}

namespace {

ULONG RegisterSurface(CMM_CLIENT* c, const void* pvRequest, ULONG hSurface, CMM_SURFACE** pp) {
  if (!pvRequest || *static_cast<const ULONG*>(pvRequest) < CMM_TILING_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_SURFACE_MANAGER* m = c->pDevice ? c->pDevice->pSurfaces : nullptr;
  CMM_SURFACE* s = m && m->bLaidOut ? CMM_LookupSurface(m, hSurface) : nullptr;
  if (!s) return CMM_ERR_INVALID_SURFACE;
  if (s->flFlags & CMM_SURF_RELEASED) return CMM_ERR_SURFACE_RELEASED;
  if (s->flFlags & CMM_SURF_EVICTED) return CMM_ERR_SURFACE_EVICTED;
  if (s->flState & (CMM_SS_ALIAS | CMM_SS_SHARED_BASE)) return CMM_ERR_WRONG_TYPE;
  *pp = s;
  return CMM_OK;
}

}  // namespace

extern "C" {

ULONG CMM_ReleaseSurfaceRegisters(CMM_CLIENT* c, PVOID pvRequest) {
  auto* r = static_cast<CMM_REGISTER_REQUEST*>(pvRequest);
  CMM_SURFACE* s = nullptr;
  if (ULONG e = RegisterSurface(c, r, r ? r->hSurface : 0, &s)) return e;
  return CMM_ReleaseSurfaceRegisterHold(s, r->flFlags) ? CMM_OK : 1;
}

ULONG CMM_SetSurfaceTiling(CMM_CLIENT* c, PVOID pvRequest) {
  auto* t = static_cast<CMM_TILING_REQUEST*>(pvRequest);
  CMM_SURFACE* s = nullptr;
  if (ULONG e = RegisterSurface(c, t, t ? t->hSurface : 0, &s)) return e;
  if (CMM_SurfaceLocation(s->flFlags) == 6) return CMM_ERR_WRONG_TYPE;
  if (ULONG e = QS_HooksOf(c->pDevice)->ValidateTilingRequest(t)) return e;
  CMM_SURFACE_REGISTER r{};
  r.ulTiling = t->ulTiling ? t->ulTiling : s->ulTiling;
  r.ulPitch = t->ulPitch ? t->ulPitch : s->ulPitch;
  r.ulHeight = t->ulHeight ? t->ulHeight : s->ulAlignedHeight;
  r.ulOffset = t->ulOffset ? t->ulOffset : CMM_SurfaceCardAddress(s);
  r.ulWord4 = t->ulRegisterWord28;
  r.ulFormat = t->ulFormat == 0xFFFFFFFF ? s->ulFormat : t->ulFormat;
  r.ulWord6 = t->ulRegisterWord36;
  const bool changes = r.ulTiling != s->ulTiling;
  CMM_TILING_CONVERSION conversion{};
  if ((t->flFlags & kConvertContents) && changes) CMM_ConvertTiling(c, s, &conversion);
  ULONG result = CMM_OK;
  if (r.ulTiling != 1) result = CMM_AcquireSurfaceRegister(s, c, t->flFlags, &r);
  if (result == CMM_OK && changes) {
    s->ulTiling = r.ulTiling;
    if (s->hSurface == c->hShown) CMM_SetHeadDefaultTarget(c, s);
  }
  if (conversion.ulMode) {
    // A refused register leaves the contents as they were, in the old mode.
    if (result == CMM_OK) CMM_FinishTilingConversion(c, s, &conversion);
    CMM_EndTilingConversion(c, s, &conversion);
  }
  return result;
}

}  // extern "C"
