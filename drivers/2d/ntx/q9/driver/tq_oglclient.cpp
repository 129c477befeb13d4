// Kernel services for the user-mode OpenGL driver. Every per-process object is tied to an engine driver
// object on the PDEV's device, so the engine runs its clean-up when the owning process ends.
#include "tq_oglclient.h"

#include <cstring>

#include "tq_drawcalls.h"
#include "tq_driver.h"
#include "tq_placeholders.h"

namespace {

// Serves the OpenGL client's kernel requests on a PDEV: sessions and their flip surface, event and
// client-object tables, user page maps, pixel read-back and register registrations.
// ulOglClientDispatch copies a request in, picks the handler by its first word and copies the
// reply out. Sessions, client objects, page maps and register clients hang on engine driver
// objects, whose callbacks release the record when the engine deletes them; deletions started here
// pass FALSE for the callback and release the record themselves. One flip surface per PDEV is
// shared by the session and register paths.
PVOID Alloc(const PDEV* p, ULONG cj) { return EngAllocMem(FL_ZERO_MEMORY, cj, p->ulPoolTag ? p->ulPoolTag : TAG_OGL); }
void Free(PVOID pv) {
  if (pv) EngFreeMem(pv);
}
HANDLE Me() { return EngGetCurrentProcessId(); }
// Bit 0 stands for the first controller and bit 1 for the second in the tests below; without a
// mask pointer no controller counts as active.
ULONG ClientViewMask(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }
PDEV* PdevOf(DRIVEROBJ* pdo) { return pdo ? reinterpret_cast<PDEV*>(pdo->dhpdev) : nullptr; }
ULONG Object(PDEV* p, ULONG code, PVOID pv) {
  MP_OBJECT_REQUEST r{pv, {}};
  return bMiniportRequest(p->hDriver, code, &r, sizeof r, nullptr, 0) ? 1 : 0;
}

// ---- the two tables: slot arrays with a live count and a capacity each ----
struct Table {
  // The members are references into the PDEV's own table record, so a Table passed by value still
  // changes the PDEV when FreeSlot replaces the array or a caller moves the count.
  PVOID*& slots;
  ULONG& count;
  ULONG& capacity;
};
// Events use table 0 with its live count in aulCounts[0] and its capacity in aulCounts[1]; clients
// use table 1 with aulCounts[2] and [3]. Swapping a pair would make FreeSlot grow or scan by the
// wrong number.
Table Events(PDEV* p) {
  OGL_CLIENT_TABLES& t = p->oglClients;
  return {reinterpret_cast<PVOID*&>(t.apTable[0]), t.aulCounts[0], t.aulCounts[1]};
}
Table Clients(PDEV* p) {
  OGL_CLIENT_TABLES& t = p->oglClients;
  return {reinterpret_cast<PVOID*&>(t.apTable[1]), t.aulCounts[2], t.aulCounts[3]};
}

// The first empty slot, growing the table by OGL_TABLE_GROWTH when it is full; -1 when it cannot grow.
LONG FreeSlot(PDEV* p, Table t) {
  // An unused table has count 0 and capacity 0, so the first request also grows it, from a null
  // array to OGL_TABLE_GROWTH zeroed slots, and gets slot 0. The old array is freed only after its
  // pointers are copied; when the allocation fails the old table stays as it was.
  if (t.count >= t.capacity) {
    const ULONG grown = t.capacity + OGL_TABLE_GROWTH;
    auto* n = static_cast<PVOID*>(Alloc(p, grown * sizeof(PVOID)));
    if (!n) return -1;
    if (t.slots) std::memcpy(n, t.slots, t.capacity * sizeof(PVOID));
    Free(t.slots);
    t.slots = n;
    t.capacity = grown;
  }
  for (ULONG i = 0; i < t.capacity; ++i)
    if (!t.slots[i]) return static_cast<LONG>(i);
  return -1;
}

OGL_EVENT_ENTRY* pAddOglEvent(PDEV* p, HANDLE hEvent) {
  Table t = Events(p);
  const LONG slot = FreeSlot(p, t);
  if (slot < 0) return nullptr;
  auto* e = static_cast<OGL_EVENT_ENTRY*>(Alloc(p, sizeof(OGL_EVENT_ENTRY)));
  if (!e) return nullptr;
  // The miniport turns the caller's handle into a referenced object, and the entry keeps that
  // object rather than the handle. The reference is given back in bDeleteOglEvent, so an entry
  // must leave the table through that method.
  MP_OBJECT_REQUEST in{hEvent, {}}, out{};
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_REFERENCE_OBJECT, &in, sizeof in, &out, sizeof out) || !out.pvObject) {
    Free(e);
    return nullptr;
  }
  *e = {out.pvObject, static_cast<ULONG>(slot) + 1, Me()};
  // The stored index is the slot plus one, so slot 0 is handed out as 1 and 0 can never name an
  // entry.
  t.slots[slot] = e;
  ++t.count;
  return e;
}

BOOL bDeleteOglEvent(PDEV* p, ULONG index) {
  Table t = Events(p);
  // Index 0 is refused before the subtraction is used, since 0 - 1 would wrap. A slot within the
  // table that is already empty counts as deleted and answers TRUE.
  if (index == 0 || index - 1 >= t.capacity) return FALSE;
  auto* e = static_cast<OGL_EVENT_ENTRY*>(t.slots[index - 1]);
  if (!e) return TRUE;
  --t.count;
  if (e->pvObject) Object(p, IOCTL_MP_DEREFERENCE_OBJECT, e->pvObject);
  t.slots[index - 1] = nullptr;
  Free(e);
  return TRUE;
}

OGL_CLIENT_OBJECT* pAddClientObject(PDEV* p, PVOID pvShared) {
  Table t = Clients(p);
  const LONG slot = FreeSlot(p, t);
  if (slot < 0) return nullptr;
  auto* c = static_cast<OGL_CLIENT_OBJECT*>(Alloc(p, sizeof(OGL_CLIENT_OBJECT)));
  if (!c) return nullptr;
  // The driver object is made while the record is still all zero; it ties the record to the
  // calling process through bCleanupClientObject. A record without one would outlive its process,
  // so failure here frees it and leaves the slot empty.
  HDRVOBJ h = EngCreateDriverObj(c, &bCleanupClientObject, p->hdev);
  if (!h) {
    Free(c);
    return nullptr;
  }
  *c = {pvShared, static_cast<ULONG>(slot) + 1, h, Me(), p};
  t.slots[slot] = c;
  ++t.count;
  return c;
}

BOOL bDeleteClientObject(PDEV* p, ULONG index) {
  Table t = Clients(p);
  if (!t.slots) return TRUE;
  if (index == 0 || index - 1 >= t.capacity) return FALSE;
  auto* c = static_cast<OGL_CLIENT_OBJECT*>(t.slots[index - 1]);
  if (!c) return TRUE;
  --t.count;
  // FALSE keeps the engine from calling bCleanupClientObject, which would delete the same record
  // again. When the engine itself started the deletion, that callback has already cleared hdo and
  // this step is passed over.
  if (c->hdo) EngDeleteDriverObj(c->hdo, FALSE, FALSE);
  t.slots[index - 1] = nullptr;
  Free(c);
  return TRUE;
}

// ---- sessions ----
OGL_SESSION* NewSession(PDEV* p, ULONG key) {
  auto* s = static_cast<OGL_SESSION*>(Alloc(p, sizeof(OGL_SESSION)));
  if (!s) return nullptr;
  s->hdo = EngCreateDriverObj(s, &bCleanupSession, p->hdev);
  if (!s->hdo) {
    Free(s);
    return nullptr;
  }
  s->ulKey = key;
  s->ppdev = p;
  // New sessions go to the head of the list, and bClipMeetsSessionRegions reads the head only. The
  // session count is left to the caller, which raises it after success.
  s->pNext = static_cast<OGL_SESSION*>(p->pSessions);
  p->pSessions = s;
  return s;
}

void DropFlipTarget(PDEV* p) {
  // The handles are cleared along with the surface, because bCreateSessionFlip would otherwise be
  // able to build it again from them.
  p->hFlipHeap = 0;
  p->hFlipAllocation = 0;
  vDeleteSessionFlip(p);
}

BOOL bEndSession(PDEV* p, OGL_SESSION* s) {
  OGL_SESSION** link = reinterpret_cast<OGL_SESSION**>(&p->pSessions);
  while (*link && *link != s) link = &(*link)->pNext;
  // A session that is no longer linked is neither counted down nor freed again, so a second end of
  // the same session does no harm to cSessions.
  if (!*link) return TRUE;
  // The flip target is kept only while exactly one session remains: going from 2 to 1 keeps it,
  // going from 1 to 0 or from 3 to 2 drops it.
  if (--p->cSessions != 1) DropFlipTarget(p);
  *link = s->pNext;
  Free(s);
  // The last session gone: a first controller left on a session's buffer shows the primary again.
  if ((ClientViewMask(p) & 1) && !p->pSessions && p->aulDisplayStart[0] != 0 &&
      ulReadRegister(p, 0x224) != p->aulDisplayStart[0]) {
    // Six header and value pairs make the 12 words; the reservation, the array and the commit
    // pointer must agree on that number. When the ring has no room the display start is left as it
    // is.
    if (ULONG* c = pulReserveRing(p, 12)) {
      const ULONG words[12] = {RegisterHeader(3223, 1), 3,
                               RegisterHeader(1480, 1), 0x30000,
                               RegisterHeader(137, 1), p->aulDisplayStart[0],
                               RegisterHeader(137, 1), p->aulDisplayStart[0],
                               RegisterHeader(137, 1), p->aulDisplayStart[0],
                               RegisterHeader(1480, 1), 1};
      std::memcpy(c, words, sizeof words);
      vCommitRing(p, c + 12);
    }
  }
  return TRUE;
}

// ---- clip test ----
bool Trivial(CLIPOBJ* pco) { return !pco || pco->iDComplexity == DC_TRIVIAL; }

// ---- registers of the register client ----
ULONG PrimaryWord(const ALLOC_RECORD* a) {
  // The pitch bits land in bits 22 to 29, the offset in units of 1024 bytes below them, and the
  // tiling flag in bit 30, so the fields cannot overlap. Pitch 0x1000 and offset 0x100000 give
  // 0x10000400, or 0x50000400 when tiled.
  ULONG w = ((a->lPitch & 0x3FC0) << 16) | (a->ulEngineOffset >> 10);
  if (a->flFlags & ALLOC_TILED_1) w |= 0x40000000;
  return w;
}
void WriteDestination(PDEV* p, ULONG word) {
  if (ULONG* c = pulReserveRing(p, 2)) {
    c[0] = RegisterHeader(1464, 1);
    c[1] = word;
    vCommitRing(p, c + 2);
  }
  // The wait comes even when no ring space was had, so callers may change the allocation record or
  // touch its memory after return.
  vWaitEngineIdle(p);
}

void ReleasePageMap(PDEV* p, OGL_PAGE_MAP* m) {
  // hdo doubles as the mark that the pages are still locked: it is cleared once they are released,
  // so a second call does nothing. The whole tables record goes to the miniport, which covers all
  // regions of the map in one request.
  if (m->hdo) {
    bMiniportRequest(p->hDriver, IOCTL_MP_UNLOCK_USER_PAGES, &m->tables, sizeof m->tables, nullptr, 0);
    EngDeleteDriverObj(m->hdo, FALSE, FALSE);
    m->hdo = nullptr;
  }
}
void UnlinkPageMap(PDEV* p, OGL_PAGE_MAP* m) {
  // Walking the links rather than the nodes lets the head and a middle node be removed the same
  // way. The map itself is not freed, and one that is not in the list is passed over.
  for (auto** link = reinterpret_cast<OGL_PAGE_MAP**>(&p->pPageMaps); *link; link = &(*link)->pNext)
    if (*link == m) {
      *link = m->pNext;
      return;
    }
}
// A reference this PDEV handed to the calling process, else null.
OGL_PAGE_MAP* FindPageMap(PDEV* p, ULONG_PTR ref) {
  for (auto* m = static_cast<OGL_PAGE_MAP*>(p->pPageMaps); m; m = m->pNext)
    if (m->ulReference == ref && m->hOwner == Me()) return m;
  return nullptr;
}
// A program never gets a kernel address: a new map is named by a number above every live map's.
ULONG_PTR NewPageMapReference(PDEV* p) {
  // With maps 1 and 3 alive the next reference is 4, and with none it is 1. The result must not be
  // 0, because a request with reference 0 asks for a new map.
  ULONG_PTR top = 0;
  for (auto* m = static_cast<OGL_PAGE_MAP*>(p->pPageMaps); m; m = m->pNext)
    if (m->ulReference > top) top = m->ulReference;
  return top + 1;
}

// The marker line (row cyMode, cxMode pixels) lies in the extra line below the last mode line only when
// the allocation is laid out as the mode: on a screen turned by a quarter the allocation is the mode turned,
// and that row lies past its end. Nothing is written outside the allocation.
bool MarkerFits(const PDEV* p, const ALLOC_RECORD* a) {
  if (!a || !a->pvCpu || !a->lPitch) return false;
  // Row cyMode is the one after the last visible row, so the row count must be larger than cyMode.
  // For 1024 by 768 at 4 bytes and pitch 4096, 3149824 bytes hold 769 rows and the line fits;
  // 3145728 bytes hold 768 and it does not.
  const ULONGLONG rows = a->cjSize / a->lPitch;
  return ULONGLONG{p->cxMode} * p->cjPixel <= a->lPitch && ULONGLONG{p->cyMode} < rows;
}

constexpr UCHAR kFormatBits[] = {1,  1,  8,  16, 16, 16, 32, 32, 8,  8,  16, 16, 16, 0,  32, 16, 16, 32,
                                 4,  8,  8,  0,  32, 32, 16, 32, 64, 16, 32, 64, 16, 32, 32, 32, 64, 128,
                                 32, 64, 128, 8, 16, 16, 32, 8,  8,  16, 16, 16, 32, 8,  32, 4,  8,  8};
static_assert(sizeof kFormatBits == 54, "one entry per memory-manager format code 0-53");

}  // namespace

TQ_BEGIN_NAMES

ULONG ulMmFormatBits(ULONG code) { return code < sizeof kFormatBits ? kFormatBits[code] : 0; }

// ---- sessions and the flip surface ----

ULONG ulOglClientObjectCount(PDEV* p) { return p ? Clients(p).count : 0; }

// A lone session reports ulUseCount1 once that is above 3; otherwise the session count is the
// answer. One session with a use count of 5 gives 5, with a use count of 3 gives 1, and two
// sessions give 2.
ULONG ulQueryClientCount(PVOID pvContext) {
  auto* p = static_cast<PDEV*>(pvContext);
  if (!p) return 0;
  return (p->cSessions == 1 && p->ulUseCount1 > 3) ? p->ulUseCount1 : p->cSessions;
}

// Creates, ends and re-targets sessions by subcode. The client count is written to the reply in
// every case, also when the result is 0 for a failed creation or an unknown subcode.
ULONG ulOglSessionCmd(PDEV* p, const OGL_SESSION_REQUEST* in, OGL_SESSION_REQUEST* out) {
  ULONG result = 1;
  switch (in->ulSubCode) {
    case OGL_SESSION_CREATE:
      if (!NewSession(p, in->ulKey)) {
        result = 0;
        break;
      }
      // A flip target belongs to a single session, so a second one arriving drops it. The first
      // leaves any target in place.
      if (++p->cSessions != 1) DropFlipTarget(p);
      break;
    case OGL_SESSION_END:
      for (auto* s = static_cast<OGL_SESSION*>(p->pSessions); s; s = s->pNext)
        if (s->ulKey == in->ulKey) {
          // The engine object goes first and without its callback, as bCleanupSession would end
          // the same session again. bEndSession then frees s, so the break must follow at once:
          // the loop's step would read pNext from freed memory. An unknown key changes nothing and
          // still answers 1.
          EngDeleteDriverObj(s->hdo, FALSE, FALSE);
          bEndSession(p, s);
          break;
        }
      break;
    case OGL_SESSION_NOP:
      break;
    case OGL_SESSION_SET_FLIP:
      if (in->hHeap && in->hAllocation) {
        // bCreateSessionFlip takes its allocation from these two PDEV fields, so they must be set
        // before the call. They stay set when the surface cannot be made.
        p->hFlipHeap = in->hHeap;
        p->hFlipAllocation = in->hAllocation;
        bCreateSessionFlip(p, FALSE);
      }
      break;
    case OGL_SESSION_DROP_FLIP:
      DropFlipTarget(p);
      break;
    default:
      result = 0;
      break;
  }
  out->cClients = ulQueryClientCount(p);
  return result;
}

BOOL bCreateSessionFlip(PDEV* p, BOOL bSecond) {
  if (!p->hFlipHeap || !p->hFlipAllocation) return FALSE;
  // Any earlier flip surface goes before the new one is tried, so a failure further down leaves
  // the PDEV with none rather than with a stale one.
  vDeleteSessionFlip(p);
  SURF* owner = bSecond ? p->pSecond : p->pPrimary;
  if (!owner || !p->pPrimary) return FALSE;
  CMM_SURFACE_REQUEST q{};
  q.ulSize = CMM_SURFACE_REQUEST_SIZE;
  q.hClient = p->hFlipHeap;
  q.hSurface = p->hFlipAllocation;
  CMM_SURFACE_DESC d{};
  d.ulSize = CMM_SURFACE_DESC_SIZE;
  // Locking through the memory manager fills the descriptor with the kernel address, pitch, size
  // and format that the checks and the bitmap below are built from.
  if (MmService<PFN_CMM_SURFACE_SERVICE>(CMMQS_ID_CMM_LOCK_SURFACE)(p->hMemClient, &q, &d) != 0) return FALSE;
  // The flip surface stands in for the primary: an allocation smaller than the primary or of another
  // depth would be drawn past its end.
  const LONG cx = p->pPrimary->cx, cy = p->pPrimary->cy;
  // For a primary of 1024 by 768 at 4 bytes per pixel the allocation must have a 32-bit format, at
  // least 1024 columns and 768 rows, and a pitch of at least 4096. A format code past the table
  // has 0 bits and is refused as a wrong depth.
  if (ulMmFormatBits(d.ulFormat) != p->cjPixel * 8 || d.ulWidth < static_cast<ULONG>(cx) ||
      d.ulHeight < static_cast<ULONG>(cy) || !d.pvKernelAddress ||
      d.ulPitch < static_cast<ULONG>(cx) * p->cjPixel)
    return FALSE;
  // The engine bitmap is made on the allocation's own bits and stride.
  SURFOBJ* so = psoCreateScratchSurface(p, SIZEL{cx, cy}, static_cast<LONG>(d.ulPitch), p->ulFormat,
                                        BMF_TOPDOWN | BMF_NOZEROINIT, d.pvKernelAddress);
  if (!so) return FALSE;
  so->pvBits = d.pvKernelAddress;
  so->pvScan0 = d.pvKernelAddress;
  so->lDelta = static_cast<LONG>(d.ulPitch);
  // The bitmap borrows the SURF of the surface it stands on, so the driver's own drawing entries
  // accept it as a device surface. vDeleteSessionFlip takes the pointer off again before the
  // bitmap is deleted.
  so->dhsurf = reinterpret_cast<DHSURF>(owner);
  // The product is in bits and is formed in 64 bits before the division: 32 bits at 16384 by 16384
  // is already past 2^32.
  so->cjBits = static_cast<ULONG>(static_cast<ULONGLONG>(ulMmFormatBits(d.ulFormat)) * d.ulWidth * d.ulHeight / 8);
  p->psoSessionFlip = so;
  p->ulFlipOffset = d.ulPoolOffset;
  return TRUE;
}

void vDeleteSessionFlip(PDEV* p) {
  if (p->psoSessionFlip) p->psoSessionFlip->dhsurf = nullptr;
  vDeleteScratchSurface(&p->psoSessionFlip);
}

BOOL bSessionFlipActive(PDEV* p, SURFOBJ* pso) {
  // Surfaces are matched by engine handle, so another SURFOBJ for the same primary also counts.
  return p && pso && p->psoSessionFlip && p->hsurfPrimary && pso->hsurf == p->hsurfPrimary;
}

RECTL rclPathPixels(PATHOBJ* ppo, LONG widen) {
  RECTFX b{};
  PATHOBJ_vGetBounds(ppo, &b);
  // Path bounds are 28.4 fixed point. Left and top round down; right and bottom round up and gain
  // one, as the rectangle excludes its far edges. A span from 24 to 40 (1.5 to 2.5) becomes 1 to
  // 4, and with widen 2 becomes -1 to 6.
  return RECTL{(b.xLeft >> 4) - widen, (b.yTop >> 4) - widen, ((b.xRight + 15) >> 4) + 1 + widen,
               ((b.yBottom + 15) >> 4) + 1 + widen};
}

BOOL bMirrorIntoSessionFlip(PDEV* p, SURFOBJ* pso, const RECTL* prcl, CLIPOBJ* pco) {
  // Decides whether drawing on the primary must also reach the flip surface; it draws nothing
  // itself. The answer is TRUE unless the session's rectangles cover the whole target, and the
  // engine is idle by then.
  if (!bSessionFlipActive(p, pso)) return FALSE;
  RECTL r{};
  if (prcl) {
    // Callers may pass a mirrored rectangle with its corners swapped. It is put in order first,
    // because the area and intersection tests need left below right and top below bottom.
    r = RECTL{prcl->left < prcl->right ? prcl->left : prcl->right, prcl->top < prcl->bottom ? prcl->top : prcl->bottom,
              prcl->left < prcl->right ? prcl->right : prcl->left, prcl->top < prcl->bottom ? prcl->bottom : prcl->top};
  }
  if (bClipMeetsSessionRegions(p, prcl ? &r : nullptr, pco)) return FALSE;
  vWaitEngineIdle(p);
  return TRUE;
}

BOOL bClipMeetsSessionRegions(PDEV* p, const RECTL* prcl, CLIPOBJ* pco) {
  const auto* s = static_cast<const OGL_SESSION*>(p->pSessions);
  // TRUE means the target is fully covered by the newest session's rectangles; a partial overlap
  // is FALSE. With neither a rectangle nor a real clip the target is unknown, and leaving here is
  // also what lets the code below dereference prcl for a trivial clip.
  if (!s || (!prcl && Trivial(pco))) return FALSE;
  const ULONG n = s->cRects < OGL_SESSION_RECTS ? s->cRects : OGL_SESSION_RECTS;
  if (n == 1 && (Trivial(pco) || pco->iDComplexity == DC_RECT)) {
    const RECTL& r = Trivial(pco) ? *prcl : pco->rclBounds;
    const RECTL m = rclIntersect(r, s->arcl[0]);
    // With one session rectangle, cover means the intersection equals the target and is not empty.
    return llRectArea(m) != 0 && m.left == r.left && m.top == r.top && m.right == r.right && m.bottom == r.bottom;
  }
  if (pco && pco->iDComplexity == DC_COMPLEX) {
    // The areas of all clip pieces are summed and compared with the areas shared with the session
    // rectangles. Since shared areas are simply added, the comparison relies on session rectangles
    // that do not overlap one another.
    LONGLONG total = 0, covered = 0;
    vWalkClip(pco, nullptr, CD_ANY, nullptr, [&](const RECTL& r) {
      total += llRectArea(r);
      for (ULONG k = 0; k < n; ++k) covered += llRectArea(rclIntersect(r, s->arcl[k]));
    });
    return covered == total;
  }
  const RECTL r = (pco && pco->iDComplexity == DC_RECT) ? pco->rclBounds : *prcl;
  // A 100 by 10 target wants 1000 pixels: two session rectangles that each share 500 reach it at
  // the second step, while a gap of one pixel leaves 999 and the answer FALSE.
  const LONGLONG want = llRectArea(r);
  LONGLONG sum = 0;
  for (ULONG k = 0; k < n; ++k) {
    sum += llRectArea(rclIntersect(r, s->arcl[k]));
    if (sum == want) return TRUE;
  }
  return FALSE;
}

BOOL bUndoSessionFlip(PDEV* p, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, RECTL* prclTrg, POINTL* pptlSrc,
                      POINTL* pptlMask, CLIPOBJ* pco, XLATEOBJ* pxlo, BRUSHOBJ* pbo, POINTL* pptlBrush,
                      BLENDOBJ* pBlendObj, ULONG rop4, ULONG_PTR, ULONG_PTR, RECTL* prclSrcAlpha, ULONG_PTR,
                      ULONG ulKind) {
  // Repeats a drawing call on the flip surface. The primary's allocation record is pointed at the
  // flip allocation for the length of the call and put back afterwards, so drawing code that goes
  // through the shared SURF lands in the other buffer. Only calls whose target is the primary are
  // taken.
  if (!p || !psoTrg || !p->psoSessionFlip || !p->hsurfPrimary || psoTrg->hsurf != p->hsurfPrimary) return FALSE;
  auto* surf = reinterpret_cast<SURF*>(psoTrg->dhsurf);
  ALLOC_RECORD* a = surf ? surf->pAlloc : nullptr;
  if (!a) return FALSE;
  // The rectangle and the source point are saved because the drawing entries get the caller's own
  // pointers and may change them; the caller finds its values unaltered.
  const RECTL rclTrg = prclTrg ? *prclTrg : RECTL{};
  const POINTL ptlSrc = pptlSrc ? *pptlSrc : POINTL{};
  const ULONG offset = a->ulEngineOffset, hSurface = a->hSurface, pitchOffset = a->ulPitchOffset;
  PVOID cpu = a->pvCpu;
  SURFOBJ* flip = p->psoSessionFlip;
  const bool tiled = (a->flFlags & ALLOC_TILED_1) != 0;
  a->ulEngineOffset = p->ulFlipOffset;
  a->hSurface = p->hFlipAllocation;
  a->pvCpu = flip->pvBits;
  a->ulPitchOffset = ulMakePitchOffset(static_cast<ULONG>(flip->lDelta), p->ulFlipOffset) | (tiled ? 0x40000000u : 0);
  // With the field cleared, bSessionFlipActive answers FALSE inside the nested call, which keeps
  // the repeated drawing from being mirrored or redirected once more.
  p->psoSessionFlip = nullptr;
  WriteDestination(p, ((a->lPitch & 0x3FC0) << 16) | (p->ulFlipOffset >> 10) | (tiled ? 0x40000000u : 0));
  // A copy within the primary has to read from the flip surface too, or it would bring over the
  // primary's pixels instead of moving the flip surface's own.
  SURFOBJ* src = psoSrc == psoTrg ? flip : psoSrc;
  switch (ulKind) {
    case OGL_UNDO_BITBLT:
      bOwnBitBlt(flip, src, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
      break;
    case OGL_UNDO_ALPHABLEND:
      DrvAlphaBlend(flip, src, pco, pxlo, prclTrg, prclSrcAlpha, pBlendObj);
      break;
    case OGL_UNDO_TRANSPARENTBLT:
      // The source point stands for the source rectangle and the ROP for the transparent colour here.
      DrvTransparentBlt(flip, src, pco, pxlo, prclTrg, reinterpret_cast<RECTL*>(pptlSrc), rop4, 0);
      break;
    default:
      break;
  }
  p->psoSessionFlip = flip;
  // Everything swapped above is put back before the destination register is rewritten, since
  // PrimaryWord builds its value from these fields.
  a->ulEngineOffset = offset;
  a->hSurface = hSurface;
  a->pvCpu = cpu;
  a->ulPitchOffset = pitchOffset;
  if (prclTrg) *prclTrg = rclTrg;
  // For a transparent blit pptlSrc really points to a rectangle, and the copy taken above holds
  // only its first two values, so it is not written back.
  if (pptlSrc && ulKind != OGL_UNDO_TRANSPARENTBLT) *pptlSrc = ptlSrc;
  WriteDestination(p, PrimaryWord(a));
  return TRUE;
}

BOOL bPrimaryIsDisplayed(PDEV* p) {
  // Without a flip surface there is nothing else to show, so the primary counts as displayed.
  // Otherwise each active controller's start register, cut to the address bits the chip's
  // capability word calls for, must equal the primary's display offset; a chip with neither
  // capability bit answers FALSE.
  if (!p->psoSessionFlip) return TRUE;
  ULONG mask;
  if (ulCap(p, 4) & 0x1000000) mask = 0x7FFFFFF;
  else if (ulCap(p, 4) & 0x8) mask = 0xFFFFFFF;
  else return FALSE;
  const ULONG shown = (p->pPrimary && p->pPrimary->pAlloc) ? p->pPrimary->pAlloc->ulDisplayOffset : 0;
  const ULONG view = ClientViewMask(p);
  if ((view & 1) && (ulReadRegister(p, 0x224) & mask) != shown) return FALSE;
  if ((view & 2) && (ulReadRegister(p, 0x324) & mask) != shown) return FALSE;
  return TRUE;
}

// ---- read-back ----

BOOL bOglReadPixels(PDEV* p, const OGL_READ_PIXELS_REQUEST* in) {
  if (p->aflDriverOptions[0] & 0x40000000) return FALSE;
  if (!p->aulSharedBlock.pvAddress || in->cx == 0 || in->cy == 0) return FALSE;
  // The source rows must be addressable: no negative point, no row number past the coordinate range.
  if (in->x < 0 || in->y < 0 || LONGLONG{in->y} + in->cy > 0x7FFFFFFF) return FALSE;
  const bool bytes = (in->flFormat & OGL_READ_BYTES) != 0;
  const ULONGLONG rowIn = bytes ? ULONGLONG{in->cx} : ULONGLONG{in->cx} * 4;
  // Rows in the shared block are padded to the pitch alignment. With an alignment mask of 63, 100
  // pixels of 4 bytes take 400 bytes and occupy 448.
  const ULONGLONG g = (rowIn + p->ulPitchAlignMask) & ~ULONGLONG{p->ulPitchAlignMask};
  // At least one row must fit the block, or the passes would never move on.
  if (g > p->aulSharedBlock.cjSize) return FALSE;
  const ULONG kind = in->flFormat & 0xFF00;
  ULONGLONG rowOut = 0;
  switch (kind) {
    case OGL_READ_SWAP_RB:
    case OGL_READ_COPY32:
    case OGL_READ_TOP_DOWN:
      rowOut = ULONGLONG{in->cx} * 4;
      break;
    case OGL_READ_BGR24:
    case OGL_READ_RGB24:
      rowOut = ULONGLONG{in->cx} * 3;
      break;
    case OGL_READ_BYTES:
      rowOut = in->cx;
      break;
    default:
      break;  // nothing is copied
  }
  // Every destination row must be the caller's own writable memory.
  if (rowOut) {
    // The span runs from the first destination byte to the end of the last row, without padding
    // after it: 768 rows at pitch 4096 with 4096 bytes used give 767 * 4096 + 4096 = 3145728. It
    // must fit 32 bits and must not wrap the address before it is probed.
    const ULONGLONG rows = ULONGLONG{in->cy - 1} * in->lDestPitch;  // below 2^64: both factors below 2^32
    if (rows > 0xFFFFFFFFull) return FALSE;
    const ULONGLONG span = rows + rowOut;
    const auto base = reinterpret_cast<ULONG_PTR>(in->pvDest);
    if (!in->pvDest || span > 0xFFFFFFFFull || base + span < base) return FALSE;
    if (EngProbeForReadAndWrite(in->pvDest, static_cast<SIZE_T>(span), 1) != STATUS_SUCCESS) return FALSE;
  }
  // The pass height is halved until it fits the block. With 768 rows of 4096 bytes and a block of
  // 1 MiB it goes 768, 384, 192. The earlier check that one row fits guarantees an end at 1 or
  // above.
  ULONG n = in->cy;
  while (ULONGLONG{n} * g > p->aulSharedBlock.cjSize) n >>= 1;
  auto* block = static_cast<const BYTE*>(p->aulSharedBlock.pvAddress);
  auto* dest = static_cast<BYTE*>(in->pvDest);
  auto blt = pfnHostDataBlt(p);
  // The plain driver routine stands in when no special one is given for this PDEV, so blt is
  // callable in the loop.
  if (!blt) blt = &vBltHostData;
  for (ULONG done = 0; done < in->cy;) {
    const ULONG rows = in->cy - done < n ? in->cy - done : n;
    const RECTL rcl{0, 0, static_cast<LONG>(in->cx), static_cast<LONG>(rows)};
    blt(p, in->ulSrcPitchOffset, POINTL{in->x, in->y + static_cast<LONG>(done)}, &rcl, static_cast<ULONG>(g), 1,
        in->ulControl);
    // The engine fills the block on its own time; reading before it is idle would copy old rows,
    // and the next pass would overwrite rows still being read.
    vWaitEngineIdle(p);
    for (ULONG i = 0; i < rows && rowOut; ++i) {
      const BYTE* s = block + ULONGLONG{i} * g;
      // Apart from the top-down kind, rows are stored in reverse order. With 768 rows and 192
      // done, the first row of the next pass goes to destination row 575.
      const ULONG r = kind == OGL_READ_TOP_DOWN ? done + i : in->cy - done - i - 1;
      BYTE* d = dest + ULONGLONG{r} * in->lDestPitch;
      switch (kind) {
        case OGL_READ_SWAP_RB:
          // Bytes 0 and 2 of each pixel change places; bytes 1 and 3 stay.
          for (ULONG x = 0; x < in->cx; ++x) {
            d[4 * x] = s[4 * x + 2];
            d[4 * x + 1] = s[4 * x + 1];
            d[4 * x + 2] = s[4 * x];
            d[4 * x + 3] = s[4 * x + 3];
          }
          break;
        case OGL_READ_BGR24:
          for (ULONG x = 0; x < in->cx; ++x) {
            d[3 * x] = s[4 * x + 2];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x];
          }
          break;
        case OGL_READ_RGB24:
          for (ULONG x = 0; x < in->cx; ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
          }
          break;
        default:
          // Only the used bytes of a row are copied. Copying the padded row size would write past
          // the span that was probed.
          std::memcpy(d, s, static_cast<size_t>(rowOut));
          break;
      }
    }
    done += rows;
  }
  return TRUE;
}

// ---- client objects and events ----

ULONG ulOglClientObjectCmd(PDEV* p, const OGL_CLIENT_OBJECT_REQUEST* in, OGL_CLIENT_OBJECT_REQUEST* out) {
  // Indices in requests and replies are the tables' one-based ones. Deleting an empty slot
  // succeeds, while an unknown subcode or a failed addition answers 0.
  switch (in->ulSubCode) {
    case OGL_CLIENT_ADD_OBJECT: {
      const PVOID shared = in->pvShared;
      OGL_CLIENT_OBJECT* c = pAddClientObject(p, shared);
      if (!c) return 0;
      out->ulIndex = c->ulIndex;
      out->pvShared = shared;
      return 1;
    }
    case OGL_CLIENT_DELETE_OBJECT:
      return bDeleteClientObject(p, in->ulIndex);
    case OGL_CLIENT_ADD_EVENT: {
      OGL_EVENT_ENTRY* e = pAddOglEvent(p, in->hEvent);
      if (!e) return 0;
      out->ulIndex = e->ulIndex;
      return 1;
    }
    case OGL_CLIENT_DELETE_EVENT:
      return bDeleteOglEvent(p, in->ulIndex);
    default:
      return 0;
  }
}

BOOL bCleanupClientObject(DRIVEROBJ* pdo) {
  // Runs when the engine deletes the driver object of a client: signals and removes the events of
  // the same owner process, then removes the client record. A record without a PDEV or a table has
  // nothing to undo.
  auto* c = static_cast<OGL_CLIENT_OBJECT*>(pdo ? pdo->pvObj : nullptr);
  PDEV* p = c ? c->ppdev : nullptr;
  if (!p) return TRUE;
  Table clients = Clients(p);
  if (!clients.slots) return TRUE;
  Table events = Events(p);
  for (ULONG i = 0; i < events.capacity; ++i) {
    auto* e = static_cast<OGL_EVENT_ENTRY*>(events.slots[i]);
    // Events carry no link to a client object; the process id taken when each was made is what
    // joins them.
    if (!e || e->hOwner != c->hOwner) continue;
    // The shared record is the client's memory: probed, and a fault only skips this entry's signal.
    if (EngProbeForReadAndWrite(c->pvShared, OGL_SHARED_RECORD_BYTES, 1) == STATUS_SUCCESS) {
      auto* rec = static_cast<BYTE*>(c->pvShared);
      ULONG w0;
      std::memcpy(&w0, rec, sizeof w0);
      // The shared record's first dword holds the event index in its masked bits and the signal
      // request in a flag. Both dwords are cleared before the event is set, so a thread it wakes
      // finds them at zero.
      if ((w0 & OGL_SHARED_EVENT_INDEX) == e->ulIndex) {
        const ULONG zero = 0;
        std::memcpy(rec + OGL_SHARED_SECOND_DWORD, &zero, sizeof zero);
        std::memcpy(rec, &zero, sizeof zero);
        if (w0 & OGL_SHARED_SET_EVENT) Object(p, IOCTL_MP_SET_EVENT, e->pvObject);
      }
    }
    bDeleteOglEvent(p, e->ulIndex);
  }
  // The record is deleted only if its slot still points to it, as a bare index could name a
  // different client by now.
  if (c->ulIndex && c->ulIndex - 1 < clients.capacity && clients.slots[c->ulIndex - 1] == c) {
    // The engine is deleting this driver object itself: the record goes without a second delete.
    c->hdo = nullptr;
    bDeleteClientObject(p, c->ulIndex);
  }
  return TRUE;
}

// ---- page maps ----

ULONG ulOglMapObjectCmd(PDEV* p, const OGL_MAP_REQUEST* in, OGL_MAP_REQUEST* out) {
  const ULONG_PTR ref = in->ulReference;
  const ULONG region = in->ulRegion;
  // The reply starts as a copy of the request, so it is cleared to make each early return answer
  // {0, 0} instead of echoing the caller's reference.
  out->ulReference = 0;
  out->pvMapped = nullptr;
  if (region >= OGL_PAGE_MAP_REGIONS) return 0;
  OGL_PAGE_MAP* m = nullptr;
  bool made = false;
  if (ref == 0) {
    m = static_cast<OGL_PAGE_MAP*>(Alloc(p, sizeof(OGL_PAGE_MAP)));
    if (!m) return 0;
    m->hdo = EngCreateDriverObj(m, &bCleanupMappedObject, p->hdev);
    if (!m->hdo) {
      Free(m);
      return 0;
    }
    m->hOwner = Me();
    // The reference is worked out before the map is linked, from the maps already in the list. It
    // is unique on this PDEV, and FindPageMap also demands the same owner process.
    m->ulReference = NewPageMapReference(p);
    m->pNext = static_cast<OGL_PAGE_MAP*>(p->pPageMaps);
    p->pPageMaps = m;
    made = true;
  } else {
    m = FindPageMap(p, ref);
    if (!m) return 0;
    // A region with an address is answered from the record without a second lock; the reply then
    // carries the address only, and the reference stays 0.
    if (m->tables.apvUserAddresses[region]) {
      out->pvMapped = m->tables.apvUserAddresses[region];
      return 1;
    }
  }
  // A region without a page table is answered {0, 0}: the object is made or kept all the same, and the
  // caller reads the address 0 (a later request for the region asks the miniport again).
  MP_USER_PAGE_TABLE t{};
  ULONG index = region;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_LOCK_USER_PAGES, &index, sizeof index, &t, sizeof t)) {
    // Only a map made by this very request is taken apart on failure. An existing one may hold
    // other regions that the program still uses.
    if (made) {
      UnlinkPageMap(p, m);
      EngDeleteDriverObj(m->hdo, FALSE, FALSE);
      Free(m);
    }
    return 0;
  }
  m->tables.apvLocks[region] = t.pvLock;
  m->tables.apvUserAddresses[region] = t.pvUserAddress;
  out->ulReference = m->ulReference;
  out->pvMapped = t.pvUserAddress;
  return 1;
}

ULONG ulOglUnmapObjectCmd(PDEV* p, const OGL_UNMAP_REQUEST* in) {
  if (in->ulReference == 0) return 1;
  OGL_PAGE_MAP* m = FindPageMap(p, in->ulReference);
  if (!m) return 0;
  // The pages are unlocked through m's tables first, then m leaves the list, and only then is it
  // freed. All regions of the reference go together; there is no release of a single one.
  ReleasePageMap(p, m);
  UnlinkPageMap(p, m);
  Free(m);
  return 1;
}

BOOL bCleanupMappedObject(DRIVEROBJ* pdo) {
  PDEV* p = PdevOf(pdo);
  auto* m = static_cast<OGL_PAGE_MAP*>(pdo ? pdo->pvObj : nullptr);
  if (!p || !m) return TRUE;
  // The engine is already deleting the driver object, so the pages are unlocked here directly;
  // ReleasePageMap would delete that object a second time.
  bMiniportRequest(p->hDriver, IOCTL_MP_UNLOCK_USER_PAGES, &m->tables, sizeof m->tables, nullptr, 0);
  m->hdo = nullptr;
  UnlinkPageMap(p, m);
  Free(m);
  return TRUE;
}

// ---- register client ----

void vWriteMarkerLine(PVOID pvCpu, ULONG lPitch, ULONG row, ULONG cx, ULONG cjPixel, BOOL bThreeQuarters) {
  if (!pvCpu || (cjPixel != 2 && cjPixel != 4)) return;
  // The lit part starts at the left and the rest of the row is zeroed: for 1024 pixels it is 256
  // wide, or 768 with bThreeQuarters.
  const ULONG n = bThreeQuarters ? 3 * (cx / 4) : cx / 4;
  BYTE* line = static_cast<BYTE*>(pvCpu) + ULONGLONG{row} * lPitch;
  for (ULONG x = 0; x < cx; ++x) {
    if (cjPixel == 2) {
      const USHORT v = x < n ? 0x001F : 0;
      std::memcpy(line + 2 * x, &v, sizeof v);
    } else {
      const ULONG v = x < n ? 0x000000FF : 0;
      std::memcpy(line + 4 * x, &v, sizeof v);
    }
  }
}

ULONG ulOglRegisterCmd(PDEV* p, const OGL_REGISTER_REQUEST*, OGL_REGISTER_REQUEST* out) {
  // Registers the calling process as a user of the second surface. One record per process counts
  // repeated calls, and only the first user on the PDEV builds the flip surface and changes the
  // controller registers.
  if (!p->pSecond || !p->pSecond->pAlloc) return 0;
  const HANDLE me = Me();
  auto* c = static_cast<OGL_REGISTER_CLIENT*>(p->pRegisterClients);
  while (c && c->hOwner != me) c = c->pNext;
  if (!c) {
    c = static_cast<OGL_REGISTER_CLIENT*>(Alloc(p, sizeof(OGL_REGISTER_CLIENT)));
    if (!c) return 0;
    c->hOwner = me;
    c->hdo = EngCreateDriverObj(c, &bCleanupSessionRegisters, p->hdev);
    if (!c->hdo) {
      Free(c);
      return 0;
    }
    c->pNext = static_cast<OGL_REGISTER_CLIENT*>(p->pRegisterClients);
    p->pRegisterClients = c;
  }
  ++c->cUses;
  if (++p->cRegisterUsers == 1) {
    // The register path lends its own target to bCreateSessionFlip, which reads these two fields;
    // they now name the second surface's allocation, in place of any session's choice.
    p->hFlipHeap = p->memHeap.ulHandle;
    p->hFlipAllocation = p->pSecond->pAlloc->hSurface;
    if (bCreateSessionFlip(p, TRUE)) {
      if (SURFOBJ* primary = EngLockSurface(p->hsurfPrimary)) {
        RECTL mode{p->xOrigin, p->yOrigin, p->xOrigin + static_cast<LONG>(p->cxMode),
                   p->yOrigin + static_cast<LONG>(p->cyMode)};
        POINTL from{p->xOrigin, p->yOrigin};
        // The second surface starts with the primary's picture, so switching between the two shows
        // no old contents.
        DrvCopyBits(p->psoSessionFlip, primary, nullptr, nullptr, &mode, &from);
        EngUnlockSurface(primary);
      }
      const bool markers = (p->ulVisualEnhancements & 2) != 0;
      if (markers) {
        const ALLOC_RECORD* a = p->pPrimary ? p->pPrimary->pAlloc : nullptr;
        const ALLOC_RECORD* b = p->pSecond->pAlloc;
        if (MarkerFits(p, a)) vWriteMarkerLine(a->pvCpu, a->lPitch, p->cyMode, p->cxMode, p->cjPixel, FALSE);
        if (MarkerFits(p, b)) vWriteMarkerLine(b->pvCpu, b->lPitch, p->cyMode, p->cxMode, p->cjPixel, TRUE);
      }
      const ULONG view = ClientViewMask(p);
      ULONG applied = 0;
      if (view & 1) {
        vWriteRegister(p, 0x228, ulReadRegister(p, 0x228) | 0x20000 | ((ulCap(p, 5) & 0x800) ? 0x140000 : 0));
        applied |= OGL_REGS_FIRST;
        if (markers) {
          // Adding 0x10001 raises the lower and the upper 16-bit half by one each. The values are
          // then read back and kept, so the clean-up can tell whether the controller still runs
          // this timing.
          vWriteRegister(p, 0x208, ulReadRegister(p, 0x208) + 0x10001);
          vWriteRegister(p, 0x20C, ulReadRegister(p, 0x20C) + 1);
          p->aulOglTimingLeft[0] = ulReadRegister(p, 0x208);
          p->aulOglTimingLeft[1] = ulReadRegister(p, 0x20C);
          applied |= OGL_REGS_FIRST_MARKERS;
        }
      }
      if (view & 2) {
        vWriteRegister(p, 0x328, ulReadRegister(p, 0x328) | 0x20000);
        applied |= OGL_REGS_SECOND;
        if (markers) {
          vWriteRegister(p, 0x308, ulReadRegister(p, 0x308) + 0x10001);
          vWriteRegister(p, 0x30C, ulReadRegister(p, 0x30C) + 1);
          p->aulOglTimingLeft[2] = ulReadRegister(p, 0x308);
          p->aulOglTimingLeft[3] = ulReadRegister(p, 0x30C);
          applied |= OGL_REGS_SECOND_MARKERS;
        }
      }
      // Records exactly which changes were made. When the flip surface could not be built this
      // line is not reached, and the clean-up has no register to restore on that account.
      p->flOglRegistersApplied = applied;
    }
  }
  out->ulSecond = 1;
  return 1;
}

BOOL bCleanupSessionRegisters(DRIVEROBJ* pdo) {
  PDEV* p = PdevOf(pdo);
  auto* c = static_cast<OGL_REGISTER_CLIENT*>(pdo ? pdo->pvObj : nullptr);
  if (!p || !c) return TRUE;
  // All uses of the ending process leave at once: 5 users less a client with 2 leaves 3 and the
  // registers stay. The subtraction stops at 0 rather than wrapping.
  p->cRegisterUsers = c->cUses < p->cRegisterUsers ? p->cRegisterUsers - c->cUses : 0;
  if (p->cRegisterUsers == 0) {
    // Only what the first registration changed is put back, and a controller's extra line only while it
    // still runs the timing the line was added to: a mode set, restore, power-up or recovery since put the
    // new mode's own timing there, which has no extra line to take.
    const ULONG applied = p->flOglRegistersApplied;
    const auto untouched = [&](ULONG reg0, ULONG reg1, const ULONG* left) {
      return ulReadRegister(p, reg0) == left[0] && ulReadRegister(p, reg1) == left[1];
    };
    // The mask clears bits 17 to 20, which takes in both 0x20000 and the 0x140000 added for some
    // chips, so the capability need not be asked again.
    if (applied & OGL_REGS_FIRST) vWriteRegister(p, 0x228, ulReadRegister(p, 0x228) & 0xFFE1FFFF);
    if ((applied & OGL_REGS_FIRST_MARKERS) && untouched(0x208, 0x20C, &p->aulOglTimingLeft[0])) {
      vWriteRegister(p, 0x208, ulReadRegister(p, 0x208) - 0x10001);
      vWriteRegister(p, 0x20C, ulReadRegister(p, 0x20C) - 1);
    }
    if (applied & OGL_REGS_SECOND) vWriteRegister(p, 0x328, ulReadRegister(p, 0x328) & ~0x20000u);
    if ((applied & OGL_REGS_SECOND_MARKERS) && untouched(0x308, 0x30C, &p->aulOglTimingLeft[2])) {
      vWriteRegister(p, 0x308, ulReadRegister(p, 0x308) - 0x10001);
      vWriteRegister(p, 0x30C, ulReadRegister(p, 0x30C) - 1);
    }
    p->flOglRegistersApplied = 0;
    // The last user takes the flip surface with it, whether or not any register had been changed.
    vDeleteSessionFlip(p);
  }
  for (auto** link = reinterpret_cast<OGL_REGISTER_CLIENT**>(&p->pRegisterClients); *link; link = &(*link)->pNext)
    if (*link == c) {
      *link = c->pNext;
      break;
    }
  Free(c);
  return TRUE;
}

BOOL bCleanupSession(DRIVEROBJ* pdo) {
  auto* s = static_cast<OGL_SESSION*>(pdo ? pdo->pvObj : nullptr);
  // The engine is deleting the driver object already, so the session is ended without touching
  // hdo.
  return (s && s->ppdev) ? bEndSession(s->ppdev, s) : TRUE;
}

void vFreeSessions(PDEV* p) {
  while (auto* s = static_cast<OGL_SESSION*>(p->pSessions)) {
    // The session is unlinked before its object is deleted and its memory freed, so the list head
    // never points at a freed record.
    p->pSessions = s->pNext;
    EngDeleteDriverObj(s->hdo, FALSE, FALSE);
    Free(s);
  }
  p->cSessions = 0;
}

// ---- life cycle ----

void vFreeOglClients(PDEV* p) {
  // Entries go before the arrays, because the delete methods look each one up in its slot by index
  // i + 1; event references and driver objects are given back on the way. The final assignment
  // also resets counts and capacities, which would otherwise describe freed arrays.
  Table events = Events(p);
  for (ULONG i = 0; i < events.capacity; ++i)
    if (events.slots[i]) bDeleteOglEvent(p, i + 1);
  Table clients = Clients(p);
  for (ULONG i = 0; i < clients.capacity; ++i)
    if (clients.slots[i]) bDeleteClientObject(p, i + 1);
  Free(events.slots);
  Free(clients.slots);
  events.slots = nullptr;
  clients.slots = nullptr;
  p->oglClients = OGL_CLIENT_TABLES{};
}

void vMoveOglClients(PDEV* pold, PDEV* pnew) {
  // The arrays change owner by pointer, and the old PDEV's record is emptied so that it cannot
  // free them too. The new PDEV's tables are overwritten, so they must hold nothing at this point.
  // Event entries keep no PDEV pointer and need no change.
  pnew->oglClients = pold->oglClients;
  pold->oglClients = OGL_CLIENT_TABLES{};
  // Each client object keeps its driver object (its owner's, which holds the old PDEV's disable back until
  // that process ends) and finds its tables on the new PDEV.
  Table clients = Clients(pnew);
  for (ULONG i = 0; i < clients.capacity; ++i)
    if (auto* c = static_cast<OGL_CLIENT_OBJECT*>(clients.slots[i])) c->ppdev = pnew;
}

BOOL bMoveSessions(PDEV* pold, PDEV* pnew) {
  // A session keeps its driver object: one made here would belong to the process changing the mode, and
  // the session would outlive its client. It starts on the new PDEV without rectangles, the newest first.
  OGL_SESSION** tail = reinterpret_cast<OGL_SESSION**>(&pnew->pSessions);
  while (*tail) tail = &(*tail)->pNext;
  *tail = static_cast<OGL_SESSION*>(pold->pSessions);
  // The walk begins at the first moved session, so sessions already on the new PDEV keep their
  // rectangles.
  for (OGL_SESSION* s = *tail; s; s = s->pNext) {
    s->ppdev = pnew;
    s->cRects = 0;
    std::memset(s->arcl, 0, sizeof s->arcl);
  }
  // The counts are added and the old one zeroed, keeping cSessions equal to the list length on
  // both PDEVs.
  pnew->cSessions += pold->cSessions;
  pold->pSessions = nullptr;
  pold->cSessions = 0;
  return TRUE;
}

// ---- OPENGL_CMD ----

BOOL bOglClientRequest(ULONG f) {
  // The codes listed here must match the cases in ulOglClientDispatch, which answers 0 for any
  // other.
  return f == OGLCMD_SESSION || f == OGLCMD_READ_PIXELS || f == OGLCMD_CLIENT_OBJECT || f == OGLCMD_MAP_OBJECT ||
         f == OGLCMD_UNMAP_OBJECT || f == OGLCMD_REGISTER;
}

ULONG ulOglClientDispatch(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  ULONG f;
  // The first dword selects the request, so the caller must have made sure of at least that many
  // input bytes; the sizes are checked only once the code is known.
  std::memcpy(&f, pvIn, sizeof f);
  // The request is read from a copy and answered into a copy, so the caller's buffers are touched once
  // and only with their exact sizes.
  auto both = [&](auto rec, ULONG size, auto handler) -> ULONG {
    if (cjIn != size || cjOut != size || !pvOut) return 0;
    std::memcpy(&rec, pvIn, size);
    // Fields a handler does not set go back as the caller sent them. The reply is copied out even
    // when the handler answers 0.
    auto reply = rec;
    const ULONG r = handler(&rec, &reply);
    std::memcpy(pvOut, &reply, size);
    return r;
  };
  switch (f) {
    case OGLCMD_SESSION:
      return both(OGL_SESSION_REQUEST{}, OGL_SESSION_REQUEST_SIZE,
                  [&](auto* in, auto* out) { return ulOglSessionCmd(p, in, out); });
    case OGLCMD_CLIENT_OBJECT:
      return both(OGL_CLIENT_OBJECT_REQUEST{}, OGL_CLIENT_OBJECT_REQUEST_SIZE,
                  [&](auto* in, auto* out) { return ulOglClientObjectCmd(p, in, out); });
    case OGLCMD_MAP_OBJECT:
      return both(OGL_MAP_REQUEST{}, OGL_MAP_REQUEST_SIZE,
                  [&](auto* in, auto* out) { return ulOglMapObjectCmd(p, in, out); });
    case OGLCMD_REGISTER:
      return both(OGL_REGISTER_REQUEST{}, OGL_REGISTER_REQUEST_SIZE,
                  [&](auto* in, auto* out) { return ulOglRegisterCmd(p, in, out); });
    case OGLCMD_READ_PIXELS: {
      // Read-back and unmapping have no reply record: only the input size is checked, and the
      // return value is the whole answer.
      if (cjIn != OGL_READ_PIXELS_REQUEST_SIZE) return 0;
      OGL_READ_PIXELS_REQUEST in;
      std::memcpy(&in, pvIn, sizeof in);
      return bOglReadPixels(p, &in) ? 1 : 0;
    }
    case OGLCMD_UNMAP_OBJECT: {
      if (cjIn != OGL_UNMAP_REQUEST_SIZE) return 0;
      OGL_UNMAP_REQUEST in;
      std::memcpy(&in, pvIn, sizeof in);
      return ulOglUnmapObjectCmd(p, &in);
    }
    default:
      return 0;
  }
}

TQ_END_NAMES
