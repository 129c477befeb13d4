// The array record, its normalisation, the device record and the board geometry.
#include <cstdint>
#include <cstring>

#include "sp_span.h"

// Reads the stored array record from the miniport, turns it into a usable grid and builds the
// device record the rest of the spanning layer works on. Creation queries and normalises the
// record and allocates the boards. vSpanComputeLayout then needs cxBoard and cyBoard set before it
// can place the boards and fill the visiting orders. The rectangle helpers depend on that layout
// to move desktop coordinates onto one board. All miniport traffic uses the one array handle, so
// the board selected last decides which adapter board-directed requests reach.
ULONG cSpanMapEntries(const UCHAR* pucMap) {
  for (ULONG i = 0; i <= SPAN_MAX_MEMBERS; ++i)
    if (pucMap[i] == SPAN_NO_MEMBER) return i;
  // A map without an end marker answers one more than a full map, so bSpanConfigUsable can tell
  // the two apart.
  return SPAN_MAX_MEMBERS + 1;
}

namespace {

// Members counted for the grid: never more than a map can hold.
ULONG cMembersOf(const UCHAR* pucMap) {
  const ULONG n = cSpanMapEntries(pucMap);
  return n > SPAN_MAX_MEMBERS ? SPAN_MAX_MEMBERS : n;
}

}  // namespace

// Makes columns times rows fit the n mapped members, in place. A grid that is too large becomes
// one row: 3 x 2 with 4 members turns into 4 x 1. A single zero dimension is derived from the
// other: 5 members in 2 rows give 2 columns and leave one member over.
ULONG ulSpanNormalizeConfig(MP_ARRAY_CONFIG* pConfig) {
  const ULONG n = cMembersOf(pConfig->aucArrayMap);
  ULONG& w = pConfig->ulColumns;
  ULONG& h = pConfig->ulRows;
  // The product is taken wide: a stored record may hold any two words.
  if (static_cast<std::uint64_t>(w) * h > n) {
    w = n;
    h = 1;
  } else if (w == 0) {
    if (h != 0) {
      w = n / h;
    } else {
      w = n;
      h = 1;
    }
  } else if (h == 0) {
    h = n / w;
  }
  const ULONG m = cMembersOf(pConfig->aucCloneMap);
  if (m == 0) return 0;
  // Clones may only use members the grid leaves over; otherwise the clone map is emptied through
  // its first entry.
  if (m > n - w * h) pConfig->aucCloneMap[0] = SPAN_NO_MEMBER;
  return m;
}

// Closes the gap by moving later entries down, end marker included, then fits the grid to the
// smaller count. An index past the end marker changes no member.
void vSpanRemoveBoard(MP_ARRAY_CONFIG* pConfig, ULONG iMember) {
  UCHAR* map = pConfig->aucArrayMap;
  if (iMember >= SPAN_MAX_MEMBERS) return;
  ULONG i = iMember;
  while (i < SPAN_MAX_MEMBERS && map[i] != SPAN_NO_MEMBER) {
    map[i] = map[i + 1];
    if (map[i] == SPAN_NO_MEMBER) break;
    ++i;
  }
  map[i] = SPAN_NO_MEMBER;
  ulSpanNormalizeConfig(pConfig);
}

BOOL bSpanConfigUsable(const MP_ARRAY_CONFIG* pConfig) {
  const ULONG n = cSpanMapEntries(pConfig->aucArrayMap);
  if (n == 0 || n > SPAN_MAX_MEMBERS) return FALSE;
  const ULONG w = pConfig->ulColumns, h = pConfig->ulRows;
  return w >= 1 && h >= 1 && static_cast<std::uint64_t>(w) * h <= n;
}

// Turns the engine's status into a BOOL; the returned byte count is written on failure too.
BOOL bSpanRequest(HANDLE hDriver, ULONG ulCode, PVOID pvIn, ULONG cjIn, PVOID pvOut, ULONG cjOut,
                  ULONG* pcjReturned) {
  DWORD returned = 0;
  const DWORD r = EngDeviceIoControl(hDriver, ulCode, pvIn, cjIn, pvOut, cjOut, &returned);
  if (pcjReturned) *pcjReturned = returned;
  return r == NO_ERROR;
}

BOOL bSpanQueryDeviceInfo(HANDLE hDriver, MP_DEVICE_INFO* pInfo) {
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->ulVersion = MP_DEVICE_INFO_VERSION;
  ULONG returned = 0;
  if (!bSpanRequest(hDriver, IOCTL_MP_GET_DEVICE_INFO, pInfo, sizeof *pInfo, pInfo, sizeof *pInfo, &returned))
    return FALSE;
  // The buffer serves as input and output, so the version is checked again after the call along
  // with the size and the status.
  return returned >= sizeof *pInfo && pInfo->ulVersion == MP_DEVICE_INFO_VERSION && pInfo->ulStatus == 0;
}

BOOL bSpanQueryArrayConfig(HANDLE hDriver, MP_ARRAY_CONFIG* pConfig) {
  std::memset(pConfig, 0, sizeof *pConfig);
  ULONG returned = 0;
  return bSpanRequest(hDriver, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, pConfig, sizeof *pConfig, &returned) &&
         returned == sizeof *pConfig;
}

BOOL bSpanStoreArrayConfig(HANDLE hDriver, const MP_ARRAY_CONFIG* pConfig) {
  MP_ARRAY_CONFIG stored = *pConfig;
  // Redirect and member flags describe the running state, so they are stripped from a copy and the
  // caller's record keeps them.
  stored.ulFlags &= ~(MP_ARRAY_REDIRECT | MP_ARRAY_MEMBER);
  return bSpanRequest(hDriver, IOCTL_MP_SET_ARRAY_CONFIG, &stored, sizeof stored, nullptr, 0);
}

// Takes a grid position, not an adapter number, and looks the adapter up in the map. Unlike
// bSpanRequest it answers the raw status, where zero is success.
ULONG ulSpanSelectBoard(SPAN_PDEV* pspdev, ULONG iBoard) {
  ULONG adapter = iBoard < SPAN_MAX_MEMBERS ? pspdev->ArrayConfig.aucArrayMap[iBoard] : SPAN_NO_MEMBER;
  DWORD returned = 0;
  return EngDeviceIoControl(pspdev->hDriver, IOCTL_MP_SET_TARGET_ADAPTER, &adapter, sizeof adapter, nullptr, 0,
                            &returned);
}

SPAN_PDEV* pSpanCreatePDEV(HANDLE hDriver) {
  MP_ARRAY_CONFIG config;
  if (!bSpanQueryArrayConfig(hDriver, &config) || !(config.ulFlags & MP_ARRAY_MULTI_SCREEN)) return nullptr;
  ulSpanNormalizeConfig(&config);
  // A record the grid cannot be built from (no member, no end marker, no cell) gives no device.
  if (!bSpanConfigUsable(&config)) return nullptr;
  MP_DEVICE_INFO info;
  if (!bSpanQueryDeviceInfo(hDriver, &info)) return nullptr;
  ULONG tag = 0;
  std::memcpy(&tag, info.acFamilyTag, sizeof tag);

  auto* p = static_cast<SPAN_PDEV*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(SPAN_PDEV), tag));
  if (!p) return nullptr;
  p->ulSignature = SPAN_SIGNATURE;
  p->hDriver = hDriver;
  p->ArrayConfig = config;
  p->cMembers = cSpanMapEntries(config.aucArrayMap);
  // One block holds the board records followed by the order arrays, so freeing pBoards releases
  // both. With 4 members, order k starts 4 * k entries into the arrays.
  auto* block = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, p->cMembers * SPAN_BLOCK_BYTES_PER_MEMBER, tag));
  if (!block) {
    EngFreeMem(p);
    return nullptr;
  }
  p->pBoards = reinterpret_cast<SPAN_BOARD*>(block);
  auto* orders = reinterpret_cast<ULONG*>(block + p->cMembers * sizeof(SPAN_BOARD));
  for (ULONG k = 0; k < SPAN_ORDER_COUNT; ++k) p->apulOrder[k] = orders + k * p->cMembers;
  return p;
}

void vSpanFreePDEV(SPAN_PDEV* pspdev) {
  if (pspdev->pBoards) EngFreeMem(pspdev->pBoards);
  pspdev->ulSignature = 0;
  EngFreeMem(pspdev);
}

// Prefers the first board with both a PDEV and a surface, falls back to the first with only a
// PDEV, and answers null if there is none.
SPAN_BOARD* pSpanFirstBoard(SPAN_PDEV* p) {
  SPAN_BOARD* board = nullptr;
  for (ULONG i = 0; i < p->cBoards && i < p->cMembers; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (b.ppdev && b.pso) return &b;
    if (b.ppdev && !board) board = &b;
  }
  return board;
}

SPAN_PDEV* pspdevChecked(DHPDEV dhpdev) {
  auto* p = reinterpret_cast<SPAN_PDEV*>(dhpdev);
  return p && p->ulSignature == SPAN_SIGNATURE ? p : nullptr;
}

// Requires columns * rows to be no more than cMembers, since pBoards and the orders were sized by
// that count.
void vSpanComputeLayout(SPAN_PDEV* p) {
  MP_ARRAY_CONFIG& c = p->ArrayConfig;
  p->cxBoardFix = p->cxBoard << 4;
  p->cyBoardFix = p->cyBoard << 4;
  if (c.lOverlapX > p->cxBoard) c.lOverlapX = 0;
  if (c.lOverlapY > p->cyBoard) c.lOverlapY = 0;
  const LONG w = static_cast<LONG>(c.ulColumns), h = static_cast<LONG>(c.ulRows);
  for (LONG r = 0; r < h; ++r) {
    for (LONG col = 0; col < w; ++col) {
      SPAN_BOARD& b = p->pBoards[r * w + col];
      // Neighbours share the overlap: with 1024-pixel boards and an overlap of 64, column 1 spans
      // 960 to 1984, and a two-column desktop is 1984 wide.
      b.rcl.left = col * (p->cxBoard - c.lOverlapX);
      b.rcl.top = r * (p->cyBoard - c.lOverlapY);
      b.rcl.right = b.rcl.left + p->cxBoard;
      b.rcl.bottom = b.rcl.top + p->cyBoard;
      // The shift by 4 gives the engine's 28.4 fixed-point coordinates.
      b.rclFix = {b.rcl.left << 4, b.rcl.top << 4, b.rcl.right << 4, b.rcl.bottom << 4};
    }
  }
  p->cxDesktop = p->cxBoard * w - (w - 1) * c.lOverlapX;
  p->cyDesktop = p->cyBoard * h - (h - 1) * c.lOverlapY;
  p->cBoards = static_cast<ULONG>(w * h);
  // Orders: 0 top-down left-right, 1 bottom-up left-right, 2 top-down right-left, 3 bottom-up right-left.
  for (ULONG k = 0; k < SPAN_ORDER_COUNT; ++k) {
    ULONG n = 0;
    for (LONG i = 0; i < h; ++i) {
      const LONG r = (k & 1) ? h - 1 - i : i;
      for (LONG j = 0; j < w; ++j) {
        const LONG col = (k & 2) ? w - 1 - j : j;
        // For a 2 x 2 grid, order 1 is 2, 3, 0, 1 and order 2 is 1, 0, 3, 2.
        p->apulOrder[k][n++] = static_cast<ULONG>(r * w + col);
      }
    }
  }
  p->coBoard = {};
  p->coBoard.iUniq = 0;
  p->coBoard.rclBounds = {0, 0, p->cxBoard, p->cyBoard};
  p->coBoard.iDComplexity = DC_RECT;
  p->coBoard.iFComplexity = FC_RECT;
}

// A rectangle off the board comes out inverted, not empty at zero: 0 to 100 on a board starting at
// 960 gives left 0 and right -860. Callers must test the result before using it.
void vSpanRectToBoard(const SPAN_PDEV* p, const SPAN_BOARD* b, const RECTL* in, RECTL* out) {
  RECTL r = {in->left - b->rcl.left, in->top - b->rcl.top, in->right - b->rcl.left, in->bottom - b->rcl.top};
  if (r.left < 0) r.left = 0;
  if (r.top < 0) r.top = 0;
  if (r.right > p->cxBoard) r.right = p->cxBoard;
  if (r.bottom > p->cyBoard) r.bottom = p->cyBoard;
  *out = r;
}

BOOL bSpanClipRectToBoard(const SPAN_PDEV* p, const SPAN_BOARD* b, const RECTL* in, RECTL* out) {
  vSpanRectToBoard(p, b, in, out);
  return out->right > out->left && out->left < p->cxBoard && out->bottom > out->top && out->top < p->cyBoard;
}

BOOL bSpanPacket(BOARD_PDEV* ppdev, const ULONG* pul, ULONG c) {
  ULONG* p = pulBoardReserve(ppdev, c);
  if (!p) return FALSE;
  std::memcpy(p, pul, c * sizeof(ULONG));
  vBoardCommit(ppdev, p + c);
  return TRUE;
}

// Right and bottom compare inclusively, so a rectangle that merely touches the board's left or top
// edge also passes; this is a quick rejection, not an exact clip.
BOOL bSpanRectMeetsBoard(const SPAN_BOARD* b, const RECTL* r) {
  return r->right >= b->rcl.left && r->bottom >= b->rcl.top && r->left < b->rcl.right && r->top < b->rcl.bottom;
}

void vSpanBeginRouting(SPAN_PDEV* p, SPAN_ROUTING* pr) {
  pr->bSet = FALSE;
  if (!bSpanQueryArrayConfig(p->hDriver, &pr->Config)) return;
  if (pr->Config.ulFlags & (MP_ARRAY_REDIRECT | MP_ARRAY_MULTI_SCREEN)) return;
  pr->Config.ulFlags |= MP_ARRAY_REDIRECT;
  // Set only when this call turned redirection on, so vSpanEndRouting leaves alone a redirection
  // that was already there.
  pr->bSet = TRUE;
  bSpanRequest(p->hDriver, IOCTL_MP_SET_REDIRECT_FLAG, &pr->Config, sizeof pr->Config, nullptr, 0);
}

void vSpanEndRouting(SPAN_PDEV* p, SPAN_ROUTING* pr) {
  if (!pr->bSet) return;
  MP_ARRAY_CONFIG now;
  // If the array became multi-screen in the meantime, the flags are left as they now stand.
  if (bSpanQueryArrayConfig(p->hDriver, &now) && (now.ulFlags & MP_ARRAY_MULTI_SCREEN)) return;
  pr->Config.ulFlags &= ~MP_ARRAY_REDIRECT;
  bSpanRequest(p->hDriver, IOCTL_MP_SET_REDIRECT_FLAG, &pr->Config, sizeof pr->Config, nullptr, 0);
}
