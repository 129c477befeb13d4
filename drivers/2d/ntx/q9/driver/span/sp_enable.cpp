// The spanning life cycle: one desktop device made of one board device per grid cell.
#include <cstdint>
#include <cstring>

#include "sp_span.h"

namespace {

// Disables the boards enabled so far (cells whose PDEV is set) and frees the record.
void vTearDown(SPAN_PDEV* p) {
  for (ULONG i = 0; i < p->cMembers; ++i) {
    if (!p->pBoards[i].ppdev) continue;
    ulSpanSelectBoard(p, i);
    vDisableBoardPDEV(p->pBoards[i].ppdev);
    p->pBoards[i].ppdev = nullptr;
  }
  ulSpanSelectBoard(p, 0);
  vSpanFreePDEV(p);
}

// A board size from a desktop size: (desktop + (cells - 1) x overlap) / cells, or 0 when no board fits.
LONG lBoardExtent(std::int64_t desktop, std::int64_t cells, std::int64_t overlap) {
  const std::int64_t v = (desktop + (cells - 1) * overlap) / cells;
  return v > 0 && v <= SPAN_MAX_DESKTOP ? static_cast<LONG>(v) : 0;
}

}  // namespace

extern "C" {

DHPDEV dhpdevSpanEnablePDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                            GDIINFO* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                            HANDLE hDriver) {
  if (!pdm || !pdevcaps || !pdi || cjCaps < sizeof(GDIINFO) || cjDevInfo < sizeof(DEVINFO)) return nullptr;
  SPAN_PDEV* p = pSpanCreatePDEV(hDriver);
  if (!p) return nullptr;
  MP_ARRAY_CONFIG& c = p->ArrayConfig;

  // The board mode, derived in the engine's DEVMODE itself.
  if ((pdm->dmPelsWidth == 0 && pdm->dmPelsHeight == 0 && pdm->dmBitsPerPel == 0 && pdm->dmDisplayFrequency == 0) ||
      pdm->dmPelsHeight < static_cast<DWORD>(SPAN_MIN_DESKTOP_LINES)) {
    pdm->dmPelsWidth = 640;
    pdm->dmPelsHeight = 480;
    pdm->dmBitsPerPel = 32;
    pdm->dmDisplayFrequency = 60;
  } else {
    const LONG cx = lBoardExtent(pdm->dmPelsWidth, c.ulColumns, c.lOverlapX);
    const LONG cy = lBoardExtent(pdm->dmPelsHeight, c.ulRows, c.lOverlapY);
    // A desktop no board size divides into is refused before any board is touched: no member is lost
    // for a caller's bad mode.
    if (!cx || !cy) {
      vSpanFreePDEV(p);
      return nullptr;
    }
    pdm->dmPelsWidth = static_cast<DWORD>(cx);
    pdm->dmPelsHeight = static_cast<DWORD>(cy);
  }
  const DEVMODEW asked = *pdm;

  const ULONG cells = c.ulColumns * c.ulRows;
  ULONG enabled = 0;
  for (ULONG i = 0; i < cells; ++i) {
    // A selection the miniport refuses leaves its requests on the board selected before: the cell's
    // adapter is not there this time. The cell stays empty and the member stays in the record, so the
    // next start finds it again; only a board's own failure drops it.
    if (ulSpanSelectBoard(p, i) != NO_ERROR) continue;
    BOARD_PDEV* board = bEnableBoardPDEV(pdm, pwszLogAddress, cPat, phsurfPatterns, cjCaps, pdevcaps, cjDevInfo, pdi,
                                         hdev, pwszDeviceName, hDriver);
    if (board) {
      p->iBitmapFormat = ulBoardBitmapFormat(board);
      p->pBoards[i].ppdev = board;
      vSetBoardLinks(board, p, &p->pBoards[i]);
      if (pdm->dmPelsWidth != asked.dmPelsWidth || pdm->dmPelsHeight != asked.dmPelsHeight)
        vSetBoardScreenSize(board, static_cast<LONG>(pdm->dmPelsWidth), static_cast<LONG>(pdm->dmPelsHeight));
      ++enabled;
      continue;
    }
    // The member is dropped from the stored record, so the next start runs without it; this start
    // fails as a whole, since the grid it was built on no longer matches the map.
    vSpanRemoveBoard(&c, i);
    if (c.aucArrayMap[0] == SPAN_NO_MEMBER) c.ulFlags &= ~MP_ARRAY_MULTI_SCREEN;
    bSpanStoreArrayConfig(hDriver, &c);
    vTearDown(p);
    return nullptr;
  }

  if (!enabled) {
    vTearDown(p);
    return nullptr;
  }
  ulSpanSelectBoard(p, 0);
  p->cxBoard = static_cast<LONG>(pdm->dmPelsWidth);
  p->cyBoard = static_cast<LONG>(pdm->dmPelsHeight);
  vSpanComputeLayout(p);
  if (p->cxDesktop <= 0 || p->cyDesktop <= 0 || p->cxDesktop > SPAN_MAX_DESKTOP || p->cyDesktop > SPAN_MAX_DESKTOP) {
    vTearDown(p);
    return nullptr;
  }

  pdevcaps->ulHorzRes = static_cast<ULONG>(p->cxDesktop);
  pdevcaps->ulVertRes = static_cast<ULONG>(p->cyDesktop);
  pdevcaps->ulHorzSize *= c.ulColumns;
  pdevcaps->ulVertSize *= c.ulRows;
  pdevcaps->ulPanningHorzRes = static_cast<ULONG>(p->cxDesktop);
  pdevcaps->ulPanningVertRes = static_cast<ULONG>(p->cyDesktop);
  pdm->dmPelsWidth = static_cast<DWORD>(p->cxDesktop);
  pdm->dmPelsHeight = static_cast<DWORD>(p->cyDesktop);
  p->ulRefresh = pdevcaps->ulVRefresh;
  return reinterpret_cast<DHPDEV>(p);
}

void vSpanCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p) return;
  p->hdev = hdev;
  for (ULONG i = 0; i < p->cBoards; ++i) {
    if (!p->pBoards[i].ppdev) continue;
    ulSpanSelectBoard(p, i);
    vCompleteBoardPDEV(p->pBoards[i].ppdev, hdev);
  }
  ulSpanSelectBoard(p, 0);
}

void vSpanDisablePDEV(DHPDEV dhpdev) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p) return;
  SPAN_ROUTING routing;
  vSpanBeginRouting(p, &routing);
  for (ULONG i = 0; i < p->cMembers; ++i) {
    if (!p->pBoards[i].ppdev) continue;
    ulSpanSelectBoard(p, i);
    vDisableBoardPDEV(p->pBoards[i].ppdev);
    p->pBoards[i].ppdev = nullptr;
  }
  ulSpanSelectBoard(p, 0);
  vSpanEndRouting(p, &routing);
  vSpanFreePDEV(p);
}

HSURF hsurfSpanEnableSurface(DHPDEV dhpdev) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p) return nullptr;
  const SIZEL board{p->cxBoard, p->cyBoard};
  p->hsurfStaging = reinterpret_cast<HSURF>(EngCreateBitmap(board, 0, p->iBitmapFormat, BMF_TOPDOWN, nullptr));
  if (!p->hsurfStaging) return nullptr;
  p->psoStaging = EngLockSurface(p->hsurfStaging);
  if (!p->psoStaging) {
    vSpanDisableSurface(dhpdev);
    return nullptr;
  }
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    // A cell without a board, or one the miniport cannot select now, shows nothing.
    if (!b.ppdev || ulSpanSelectBoard(p, i) != NO_ERROR) continue;
    if (!(b.hsurf = bEnableBoardSurface(b.ppdev)) || !(b.pso = EngLockSurface(b.hsurf))) {
      vSpanDisableSurface(dhpdev);
      return nullptr;
    }
    b.pso->dhpdev = reinterpret_cast<DHPDEV>(b.ppdev);
    vSetBoardIndex(b.ppdev, i);
  }
  ulSpanSelectBoard(p, 0);
  p->hsurfDesktop = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(p), SIZEL{p->cxDesktop, p->cyDesktop},
                                           p->iBitmapFormat);
  const SPAN_BOARD* first = pSpanFirstBoard(p);
  if (!first || !first->pso || !p->hsurfDesktop ||
      !EngAssociateSurface(p->hsurfDesktop, p->hdev, flBoardHooks(first->ppdev))) {
    vSpanDisableSurface(dhpdev);
    return nullptr;
  }
  return p->hsurfDesktop;
}

void vSpanDisableSurface(DHPDEV dhpdev) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p) return;
  SPAN_ROUTING routing;
  vSpanBeginRouting(p, &routing);
  if (p->psoStaging) EngUnlockSurface(p->psoStaging);
  if (p->hsurfStaging) EngDeleteSurface(p->hsurfStaging);
  p->psoStaging = nullptr;
  p->hsurfStaging = nullptr;
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.hsurf) continue;  // a cell the failed enable did not reach
    ulSpanSelectBoard(p, i);
    if (b.pso) EngUnlockSurface(b.pso);
    vDisableBoardSurface(b.ppdev);
    EngDeleteSurface(b.hsurf);
    b.pso = nullptr;
    b.hsurf = nullptr;
  }
  if (p->hsurfDesktop) EngDeleteSurface(p->hsurfDesktop);
  p->hsurfDesktop = nullptr;
  ulSpanSelectBoard(p, 0);
  vSpanEndRouting(p, &routing);
}

BOOL bSpanAssertMode(DHPDEV dhpdev, BOOL bEnable) {
  SPAN_PDEV* p = pspdevChecked(dhpdev);
  if (!p) return FALSE;
  SPAN_ROUTING routing;
  vSpanBeginRouting(p, &routing);
  BOOL result = TRUE;
  for (ULONG i = 0; i < p->cBoards; ++i) {
    ulSpanSelectBoard(p, i);
    if (result && p->pBoards[i].ppdev) result = bAssertBoardMode(p->pBoards[i].ppdev, bEnable);
  }
  ulSpanSelectBoard(p, 0);
  vSpanEndRouting(p, &routing);
  return result;
}

}  // extern "C"
