// The memory services beside the surfaces: client-visible memory objects, the statistics and pool-usage
// queries, the diagnostics control and the hardware resource slots handed to 3D clients.
#include <algorithm>
#include <cstring>

#include "cmm_escape_records.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "cmm_surface.h"

namespace {

constexpr ULONG kStatsBytes = 288;
constexpr ULONG kUsageBytes = 96;
constexpr ULONG kNoSlot = 65;
constexpr ULONG kMaxSlots = 64;

bool Present(const void* p, ULONG ulMinimum) { return p && *static_cast<const ULONG*>(p) >= ulMinimum; }

CMM_SURFACE_MANAGER* LaidOut(CMM_CLIENT* c) {
  CMM_SURFACE_MANAGER* m = c->pDevice ? c->pDevice->pSurfaces : nullptr;
  return m && m->bLaidOut ? m : nullptr;
}

ULONG Available(CMM_SURFACE_MANAGER* m, const CMM_POOL& p, bool bReclaimable) {
  ULONGLONG a = ULONGLONG{p.ulTotal} - std::min<ULONGLONG>(p.ulTotal, CMM_PoolBytesInUse(&p));
  if (bReclaimable && m) a += CMM_ReclaimableBytes(m, p.ulKind);
  return static_cast<ULONG>(std::min<ULONGLONG>(a, 0xFFFFFFFF));
}

void Put(PUCHAR p, ULONG off, ULONG v) { std::memcpy(p + off, &v, 4); }
void Put64(PUCHAR p, ULONG off, ULONGLONG v) {
  Put(p, off, static_cast<ULONG>(v));
  Put(p, off + 4, static_cast<ULONG>(v >> 32));
}
// The allocator of a slot request's kind (1: 16 keyed slots, 2: 64 plain ones); none before the layout.
CMM_SLOT_ALLOCATOR* SlotAllocator(CMM_SURFACE_MANAGER* m, ULONG ulKind) {
  if (!m || !m->bSlots) return nullptr;
  if (ulKind == 1) return &m->Slots16;
  return ulKind == 2 ? &m->Slots64 : nullptr;
}

ULONG Low(const void* pv) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pv)); }

}  // namespace

extern "C" {

ULONG CMM_AllocMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r, PVOID pvAnswer) {
  if (!Present(r, CMM_MEMORY_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!pvAnswer) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  // The owner: none for kind 3, the object named at +8 with flag 0x4000's, else the current process's.
  CMM_PROCESS* owner = nullptr;
  if (((r->flFlags >> 8) & 0xF) != 3 && (r->flFlags & 0x4000)) {
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulHandle);
    if (!o) return CMM_ERR_INVALID_HANDLE;
    owner = o->pProcess;
  }
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(c, r->flFlags, owner, r->ulUsage, r->pvData);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  auto* a = static_cast<CMM_MEMORY_ANSWER*>(pvAnswer);
  *a = CMM_MEMORY_ANSWER{};
  a->ulSize = CMM_MEMORY_ANSWER_SIZE;
  a->flFlags = o->flFlags;
  a->ulHandle = o->hHandle;
  a->ulOne = 1;
  return CMM_OK;
}

ULONG CMM_FreeMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r) {
  if (!Present(r, CMM_MEMORY_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulHandle);
  if (!o) return CMM_ERR_INVALID_HANDLE;
  return CMM_DestroyClientObject(c, o);
}

ULONG CMM_QueryPoolUsage(CMM_CLIENT* c, PVOID pvRequest, PVOID pvAnswer) {
  if (!Present(pvRequest, CMM_POOL_USAGE_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!Present(pvAnswer, CMM_POOL_USAGE_MIN_SIZE)) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  ULONG fl = 0;
  std::memcpy(&fl, static_cast<PUCHAR>(pvRequest) + 4, 4);
  CMM_POOL_MANAGER* p = c->pDevice ? c->pDevice->pPools : nullptr;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  UCHAR out[kUsageBytes] = {};
  if (p) {
    if ((fl & 0x40000000) && m) CMM_ReleaseRetiredBlocks(m, (fl & 1 ? 0x2 : 0) | (fl & 2 ? 0x4 : 0) | (fl & 4 ? 0x1 : 0));
    const bool reclaim = (fl & 0x10000000) != 0;
    const ULONG pick = (fl & 0x1FF) ? fl : 0x1FF;
    const bool uswc = p->aPools[CMM_POOL_GART_USWC].ulTotal != 0;
    const bool cacheable = p->aPools[CMM_POOL_GART_CACHEABLE].ulTotal != 0;
    const struct {
      ULONG bit, offset, kind;
    } pairs[] = {{0, 4, CMM_POOL_FB},
                 {1, 12, CMM_POOL_INVISIBLE_FB},
                 {2, 20, CMM_POOL_AGP},
                 {3, 28, CMM_POOL_NON_PAGEABLE},
                 {4, 36, CMM_POOL_PCI_GART},
                 {5, 44, uswc ? CMM_POOL_GART_USWC : CMM_POOL_AGP},
                 {6, 52, CMM_POOL_PAGEABLE},
                 {7, 72, cacheable ? CMM_POOL_GART_CACHEABLE : CMM_POOL_PCI_GART},
                 {8, 80, CMM_POOL_GART_CACHEABLE}};
    for (const auto& e : pairs) {
      if (!(pick >> e.bit & 1)) continue;
      Put(out, e.offset, p->aPools[e.kind].ulTotal);
      Put(out, e.offset + 4, Available(m, p->aPools[e.kind], reclaim));
    }
  }
  const ULONG n = std::min(*static_cast<PULONG>(pvAnswer), kUsageBytes);
  Put(out, 0, n);
  std::memcpy(pvAnswer, out, n);
  return CMM_OK;
}

ULONG CMM_QueryStatistics(CMM_CLIENT* c, PVOID pvAnswer) {
  if (!pvAnswer) return CMM_ERR_BAD_OUTPUT;
  const ULONG n = std::min(*static_cast<PULONG>(pvAnswer), kStatsBytes);
  UCHAR out[kStatsBytes] = {};
  Put(out, 0, n);
  if (n < CMM_MEMORY_STATS_MIN_SIZE || !c) {
    std::memcpy(pvAnswer, out, n);
    return n < CMM_MEMORY_STATS_MIN_SIZE ? CMM_ERR_BAD_OUTPUT : CMM_ERR_NULL_CLIENT;
  }
  CMM_POOL_MANAGER* p = c->pDevice ? c->pDevice->pPools : nullptr;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  if (p) {
    const CMM_POOL& fb = p->aPools[CMM_POOL_FB];
    const CMM_POOL& agp = p->aPools[CMM_POOL_AGP];
    const CMM_POOL& pci = p->aPools[CMM_POOL_PCI_GART];
    const CMM_POOL& uswc = p->aPools[CMM_POOL_GART_USWC];
    const CMM_POOL& cach = p->aPools[CMM_POOL_GART_CACHEABLE];
    const CMM_POOL& np = p->aPools[CMM_POOL_NON_PAGEABLE];
    const CMM_POOL& pg = p->aPools[CMM_POOL_PAGEABLE];
    const CMM_POOL& ifb = p->aPools[CMM_POOL_INVISIBLE_FB];
    const bool hasUswc = uswc.ulTotal != 0, hasCach = cach.ulTotal != 0;
    Put(out, 4, 0xF800);
    Put(out, 8, fb.ulTotal);
    Put(out, 12, Available(m, fb, true));
    Put(out, 16, fb.ulCardAddress);
    if (!hasUswc) {
      Put(out, 20, agp.ulTotal);
      Put(out, 24, Available(m, agp, true));
      Put(out, 28, agp.ulCardAddress);
    }
    if (!hasCach) {
      Put(out, 32, pci.ulTotal);
      Put(out, 36, Available(m, pci, true));
      Put(out, 40, pci.ulCardAddress);
    }
    Put(out, 44, np.ulTotal);
    Put(out, 48, Available(m, np, true));
    Put(out, 56, Low(fb.pucKernelAddress));
    Put64(out, 64, fb.ullBusAddress);
    Put(out, 72, Low(agp.pucKernelAddress));
    Put64(out, 80, agp.ullBusAddress);
    Put(out, 88, Low(pci.pucKernelAddress));
    Put64(out, 96, pci.ullBusAddress);
    Put(out, 104, Low(np.pucKernelAddress));
    Put(out, 168, pg.ulTotal);
    Put(out, 172, Available(m, pg, true));
    Put(out, 176, Low(pg.pucKernelAddress));
    Put(out, 188, ifb.ulTotal);
    Put(out, 192, Available(m, ifb, true));
    Put(out, 196, ifb.ulCardAddress);
    const CMM_POOL& at200 = hasUswc ? uswc : agp;
    Put(out, 200, at200.ulTotal);
    Put(out, 204, Available(m, at200, true));
    Put(out, 220, at200.ulCardAddress);
    Put(out, 224, Low(at200.pucKernelAddress));
    const CMM_POOL& at228 = hasCach ? cach : pci;
    Put(out, 228, at228.ulTotal);
    Put(out, 232, Available(m, at228, true));
    Put(out, 248, at228.ulCardAddress);
    Put(out, 252, Low(at228.pucKernelAddress));
    if (m) {
      Put(out, 120, m->ulRegisterCount);
      ULONG setAside = m->aulFbBytesAtLayout[CMM_POOL_FB];
      for (const CMM_HEAD_AREA& a : m->aHeadAreas) setAside += a.ulEnd - std::min(a.ulEnd, a.ulStart);
      Put(out, 152, setAside);
      Put(out, 156, m->aulFbBytesAtLayout[CMM_POOL_AGP]);
      Put(out, 160, m->aulFbBytesAtLayout[CMM_POOL_PCI_GART]);
      Put(out, 216, m->aulFbBytesAtLayout[hasUswc ? CMM_POOL_GART_USWC : CMM_POOL_AGP]);
      Put(out, 236, m->aulFbBytesAtLayout[hasCach ? CMM_POOL_GART_CACHEABLE : CMM_POOL_PCI_GART]);
      const USHORT tag = 252, lazy = static_cast<USHORT>(std::min<ULONG>(m->ulLazySurfaces, 0xFFFF));
      std::memcpy(out + 184, &tag, 2);
      std::memcpy(out + 186, &lazy, 2);
      if (m->bSlots) Put(out, 256, m->Slots64.FreeCount());
      const ULONG divisor = (c->pDevice->ulChipFamily == 6 || c->pDevice->ulChipFamily == 7 ||
                             (c->pDevice->ulChipFamily >= 22 && c->pDevice->ulChipFamily <= 25))
                                ? 2
                                : 4;
      if (const ULONG slot = p->ulLayout396 / divisor) {
        const ULONG inside = fb.ulTotal / slot;
        Put(out, 140, inside);
        const ULONG all = static_cast<ULONG>((ULONGLONG{p->ulLayout396} + slot - 1) / slot);
        Put(out, 280, all > inside ? all - inside : 0);
      }
    }
    if (!hasUswc) Put(out, 164, CMM_PoolBytesInUse(&agp));
    if (hasCach) {
      Put(out, 260, cach.ulTotal);
      Put(out, 264, Available(m, cach, true));
      Put(out, 272, cach.ulCardAddress);
      Put(out, 276, Low(cach.pucKernelAddress));
    }
  }
  std::memcpy(pvAnswer, out, n);
  return CMM_OK;
}

ULONG CMM_Diagnostics(CMM_CLIENT* c, CMM_DIAG_REQUEST* r, CMM_DIAG_ANSWER* a) {
  if (!r) return 10;
  if (r->ulSize != CMM_DIAG_REQUEST_SIZE) return 11;
  if (!a || a->ulSize != CMM_DIAG_ANSWER_SIZE) return CMM_ERR_BAD_OUTPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  if (r->ulCommand == 10) a->ulValue8 = 0;
  if (r->ulCommand == 11) a->ulValue16 = 0;
  return CMM_OK;
}

ULONG CMM_AllocHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) {
  if (!Present(r, CMM_SLOT_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulTarget);
  if (!o || o->ulUsage > 7) return CMM_ERR_INVALID_HANDLE;
  if (!r->pulSlots || r->ulCount > kMaxSlots) return CMM_ERR_BAD_OUTPUT;
  if (r->ulKind != 1 && r->ulKind != 2) return CMM_ERR_BAD_SLOT_KIND;
  CMM_SURFACE_MANAGER* m = LaidOut(c);
  const ULONG count = std::max(r->ulCount, 1u);
  const ULONG owner = o->ulUsage;
  CMM_SLOT_ALLOCATOR* a = SlotAllocator(m, r->ulKind);
  const ULONG answer = a ? a->Check(owner, count) : 2;
  for (ULONG i = 0; i < count; ++i) r->pulSlots[i] = answer ? kNoSlot : a->Allocate(owner);
  return answer == 0 ? CMM_OK : answer == 1 ? CMM_ERR_SLOTS_BUSY : CMM_ERR_SLOTS_REFUSED;
}

ULONG CMM_FreeHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) {
  if (!Present(r, CMM_SLOT_REQUEST_SIZE)) return CMM_ERR_BAD_INPUT;
  if (!c) return CMM_ERR_NULL_CLIENT;
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(c, r->ulTarget);
  if (!o || o->ulUsage > 7) return CMM_ERR_INVALID_HANDLE;
  if (!r->pulSlots || r->ulCount > kMaxSlots) return CMM_ERR_BAD_INPUT;
  CMM_SLOT_ALLOCATOR* a = SlotAllocator(LaidOut(c), r->ulKind);
  const ULONG count = std::max(r->ulCount, 1u);
  for (ULONG i = 0; a && i < count; ++i)
    if (a->IsOwner(r->pulSlots[i], o->ulUsage)) a->Free(r->pulSlots[i]);
  return CMM_OK;
}

}  // extern "C"
