// The OpenGL escapes of the user-mode OpenGL driver: its information record and the kernel services of
// OPENGL_CMD, each sub-function's sizes checked before anything is read or written.
#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "tq_oglclient.h"
#include "tq_request.h"
#include "win/mm.h"

namespace {

// Screen format for the OpenGL driver: 1 8 bpp, 2 5-5-5, 3 5-6-5, 4 24 bpp, 5 32 bpp, 0 any other.
ULONG ScreenFormat(const PDEV* p) {
  switch (p->ulFormat) {
    case 3: return 1;
    case 4: return p->aflMask[0] == 0x7C00 ? 2 : 3;
    case 5: return 4;
    case 6: return 5;
    default: return 0;
  }
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulOpenGlGetInfo(const PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (EscOpenGlOff(p) || !pvIn || cjIn < 4 || ReqDword(pvIn, 0) != 0 || !pvOut || cjOut < OPENGL_GETINFO_BYTES)
    return 0;
  // A workstation board's programs draw through the outside user-mode OpenGL driver, named here; every
  // other board, and the one workstation chip that keeps the display driver's own, names this driver.
  const bool outside = (ulCap(p, 1) & CAP1_WORKSTATION) && p->ulDeviceId != OPENGL_OWN_NAME_DEVICE_ID;
  const WCHAR* name = outside ? OPENGL_OUTSIDE_DRIVER_NAME : OPENGL_OWN_DRIVER_NAME;
  ReqSetDword(pvOut, 0, 2);
  ReqSetDword(pvOut, 1, 1);
  std::memcpy(static_cast<BYTE*>(pvOut) + 8, name, sizeof OPENGL_OWN_DRIVER_NAME);
  return 1;
}

ULONG ulOpenGlCommand(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!(p->flStatus & PDEV_HW_USABLE) || EscOpenGlOff(p) || !pvIn || cjIn < 16) return 0;
  switch (ReqDword(pvIn, 0)) {
    case 0x00010004: p->flStatus &= ~0x2000000u; return 1;
    case 0x00010005: p->flStatus |= 0x2000000u; return 1;
    case 0x00010017:
      if (cjIn != 20 || cjOut != 20 || !pvOut) return 0;
      std::memcpy(pvOut, pvIn, 20);
      ReqSetDword(pvOut, 4, ScreenFormat(p));
      return 1;
    case 0x00010000: {
      // The memory manager's statistics: the third dword of its record.
      if (!pvOut || cjOut < 4) return 0;
      auto query = MmService<PFN_CMM_QUERY_STATISTICS>(CMMQS_ID_CMM_QUERY_STATISTICS);
      ULONG stats[64] = {sizeof stats};
      if (!query || query(p->hMemClient, stats)) return 0;
      ReqSetDword(pvOut, 0, stats[2]);
      return 1;
    }
    case 0x00010001: {
      // The primary surface (the only object named so far, by a first parameter of 0): its tiling and
      // memory-kind flags, engine offset and pitch.
      if (!pvOut || cjOut < 16) return 0;
      const ALLOC_RECORD* a = p->pPrimary ? p->pPrimary->pAlloc : nullptr;
      if (ReqDword(pvIn, 1) != 0 || !a) return 0;
      ReqSetDword(pvOut, 0, 16);
      ReqSetDword(pvOut, 1, ((a->flFlags >> 25) & 1) | (((a->flFlags >> 8) & 1) << 1));
      ReqSetDword(pvOut, 2, a->ulEngineOffset);
      ReqSetDword(pvOut, 3, a->lPitch);
      return 1;
    }
    case 0x00010002:
    case 0x00010003: {
      // One register of the board's block by dword index: {12, index, value} read, or the seventh dword
      // written. An index outside the block is refused before any access.
      const bool read = ReqDword(pvIn, 0) == 0x00010002;
      if (cjIn < 28 || ReqDword(pvIn, 4) < 12 || (read && (!pvOut || cjOut < 12))) return 0;
      const ULONG index = ReqDword(pvIn, 5);
      if (!ReqRegistersInBlock(index, 1) || !p->pulRegisters) return 0;
      // These serve the outside user-mode OpenGL driver, but the driver cannot tell it from any other
      // program, and no program may hang the desktop: a register write could stop the engine, and a read of
      // the engine's status waits for the engine, with nothing to end either wait while the memory
      // manager's hang decision is off (its default). So a user-mode caller gets 0 for a write and for that
      // read; other reads wait for nothing and are served. The kernel OpenGL module keeps both through the
      // escape entry of its call table.
      if (bFromUser && (!read || bEngineStatusWaits(p, index))) return 0;
      if (!read) {
        vWriteRegisters(p, static_cast<const BYTE*>(pvIn) + 24, index, index);
        return 1;
      }
      ReqSetDword(pvOut, 0, 12);
      ReqSetDword(pvOut, 1, index);
      vReadRegisters(p, static_cast<BYTE*>(pvOut) + 8, index, index);
      return 1;
    }
    default:
      if (bOglClientRequest(ReqDword(pvIn, 0))) return ulOglClientDispatch(p, cjIn, pvIn, cjOut, pvOut);
      return 0;
  }
}

TQ_END_NAMES
