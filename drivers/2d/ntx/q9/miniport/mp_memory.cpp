// Memory requests: pool and nonpaged blocks, video blocks, the memory layout, reserved regions, the
// transfer pool, shared values, AGP commit and free, the aperture query and restore, the host path;
// and the bus-capability requests with the cross-adapter check.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "mp_request_buffers.h"
#include "inc/cail.h"
#include "mp_gart.h"
#include "mp_registers.h"
#include "win/ob.h"
#include "win/mm.h"

namespace {


bool ExactlyMemory(PVIDEO_REQUEST_PACKET vrp, ULONG in, ULONG out) {
  return vrp->InputBufferLength == in && (in == 0 || vrp->InputBuffer) && vrp->OutputBufferLength == out &&
         (out == 0 || vrp->OutputBuffer);
}


template <class T>
ULONG ReplyOk(PVIDEO_REQUEST_PACKET vrp, const T& v) {
  std::memcpy(vrp->OutputBuffer, &v, sizeof v);
  vrp->StatusBlock->Information = sizeof v;
  return MP_OK;
}

// The adapter takes its video blocks from the pooled GART's pools (else from the PCI-GART table).
bool UsesPooledGart(PHW_DEVICE_EXTENSION ext) {
  return ext->pShared && (ext->ulStatusFlags & MP_STATUS_POOLED_GART);
}

// The AGP owner for a request, or null when the request is refused (status 1).
PHW_DEVICE_EXTENSION AgpRequestOwner(PHW_DEVICE_EXTENSION ext) {
  PHW_DEVICE_EXTENSION owner = pMPAgpOwner(ext);
  if (!owner) return nullptr;
  if (!(owner->ulStatusFlags & MP_STATUS_AGP_IN_USE) && !ext->ulPendingBusCaps) return nullptr;
  return owner;
}

// The page range of {offset, size} inside the owner's usable aperture; FALSE when it does not lie there.
// The offset counts from the usable base, where the chip and the kernel view see the aperture start; the
// AGP services count pages from the reservation's start, the alignment's skip before it.
bool AgpPages(PHW_DEVICE_EXTENSION owner, ULONG offset, ULONG size, ULONG* first, ULONG* pages) {
  const ULONGLONG start = offset / PAGE_SIZE;
  const ULONGLONG end = (static_cast<ULONGLONG>(offset) + size + PAGE_SIZE - 1) / PAGE_SIZE;
  if (!size || end * PAGE_SIZE > owner->ullAgpUsableLength) return false;
  *first = static_cast<ULONG>(start + owner->ulAgpSkipPages);
  *pages = static_cast<ULONG>(end - start);
  return true;
}

// The process views of the aperture this driver reserved and has not released: an unmap names one of
// them or is refused.
std::mutex g_agp_views_mu;
std::vector<PVOID> g_agp_views;

bool IsCallerHandle(HANDLE h) {
  return reinterpret_cast<ULONG_PTR>(h) == MP_CURRENT_PROCESS || h == NtCurrentProcess();
}

ULONG CountReservedRegions(PHW_DEVICE_EXTENSION ext, MP_RESERVED_REGION* out, ULONG capacity) {
  ULONG n = 0;
  for (;; ++n) {
    CAIL_RESERVED_REGION r{n, 0, 0};
    if (ulCAILGetReservedFbRegion(ext->pCailContext, &r) != 0) break;
    if (r.ulStart == 0xFFFFFFFF || r.ulSize == 0xFFFFFFFF) break;
    if (out && n < capacity) out[n] = MP_RESERVED_REGION{r.ulStart, r.ulSize};
    if (n == 0xFFFF) break;  // a library that never ends its list
  }
  return n;
}

// A zeroed block of nonpaged pool, remembered as given by the request of `kind`.
PVOID GivenPoolBlock(PHW_DEVICE_EXTENSION ext, ULONG size, ULONG kind) {
  PVOID block = pMPAllocPool(ext, MP_POOL_NONPAGED, size);
  if (!block) return nullptr;
  std::memset(block, 0, size);
  const MP_GIVEN_BLOCK given{ext, kind, 0, 0};
  vMPKeepGivenBlock(block, &given);
  return block;
}

// The free requests of the pool blocks: exactly one address in, no output. A null address is ignored;
// any address the request of `kind` did not give (another pointer, an inner address of a block, a
// block of the other request, one freed already) is refused and nothing is freed: the pool would
// bug-check on it.
ULONG FreeGivenPoolBlock(PVIDEO_REQUEST_PACKET vrp, ULONG kind) {
  if (vrp->InputBufferLength != MP_MEMORY_ADDRESS_SIZE || !vrp->InputBuffer || vrp->OutputBufferLength)
    return MP_BAD_PARAMETER;
  const auto a = InputAs<MP_MEMORY_ADDRESS>(vrp);
  if (!a.pvAddress) return MP_OK;
  const MP_GIVEN_BLOCK given{nullptr, kind, 0, 0};
  PHW_DEVICE_EXTENSION owner = nullptr;
  if (!bMPTakeGivenBlock(a.pvAddress, &given, &owner)) return MP_BAD_PARAMETER;
  vMPFreePool(owner, a.pvAddress);  // with the tag of the adapter that gave it
  return MP_OK;
}

}  // namespace

extern "C" {

ULONG ulMPCountReservedRegions(PHW_DEVICE_EXTENSION ext) { return CountReservedRegions(ext, nullptr, 0); }

ULONG ulMPIoctlAllocMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, sizeof(ULONG), MP_MEMORY_ADDRESS_SIZE)) return MP_BAD_PARAMETER;
  // Nonpaged: callers reach these blocks at raised level.
  return ReplyOk(vrp, MP_MEMORY_ADDRESS{GivenPoolBlock(ext, InputAs<ULONG>(vrp), MP_GIVEN_MEMORY)});
}

ULONG ulMPIoctlFreeMemory(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  return FreeGivenPoolBlock(vrp, MP_GIVEN_MEMORY);
}

ULONG ulMPIoctlAllocNonpagedBlock(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, sizeof(ULONG), MP_MEMORY_BLOCK_SIZE)) return MP_BAD_PARAMETER;
  const ULONG size = InputAs<ULONG>(vrp);
  PVOID block = GivenPoolBlock(ext, size, MP_GIVEN_NONPAGED);
  return ReplyOk(vrp, MP_MEMORY_BLOCK{MP_MEMORY_BLOCK_SIZE, MP_MEMORY_KIND_NON_PAGEABLE, 0, 0, block, nullptr, 0,
                                    block ? size : 0, 0, 0});
}

ULONG ulMPIoctlFreeNonpagedBlock(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  return FreeGivenPoolBlock(vrp, MP_GIVEN_NONPAGED);
}

ULONG ulMPIoctlAllocVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, sizeof(MP_VIDEO_MEMORY_REQUEST), MP_MEMORY_BLOCK_SIZE)) return MP_BAD_PARAMETER;
  const auto r = InputAs<MP_VIDEO_MEMORY_REQUEST>(vrp);
  MP_MEMORY_BLOCK block{};
  if (UsesPooledGart(ext)) {
    // The pools: the caller says which (bit 1 write-combined, bit 0 cacheable) and how the chip reaches
    // the pages (bits 2 and 3 become the entry's access bits).
    if (!(r.ulFlags & 3)) return MP_BAD_PARAMETER;
    const ULONG entry = 4 * ((r.ulFlags >> 3) & 1) + 8 * ((r.ulFlags >> 2) & 1) + ((r.ulFlags & 2) ? 2 : 1);
    if (!bMPAllocPoolGartBlock(ext, r.ulLength, r.ulChipAddress, entry, &block)) return MP_BAD_PARAMETER;
    return ReplyOk(vrp, block);
  }
  if (!bMPAllocVideoBlock(ext, &block, r.ulLength, r.ulChipAddress)) return MP_BAD_PARAMETER;
  const MP_GIVEN_BLOCK given{ext, MP_GIVEN_PCIGART, block.ulChipAddress, block.ulLength};
  vMPKeepGivenBlock(block.pvKernelAddress, &given);
  return ReplyOk(vrp, block);
}

ULONG ulMPIoctlFreeVideoMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != MP_MEMORY_BLOCK_SIZE || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  auto block = InputAs<MP_MEMORY_BLOCK>(vrp);
  if (UsesPooledGart(ext)) {
    if (!bMPCheckPoolGartBlock(ext, &block)) return MP_BAD_PARAMETER;
    bMPFreePoolGartBlock(ext, &block);
    return MP_OK;
  }
  // Only a block this table holds: its pages must be entered at its chip address.
  MP_PCIGART_BLOCK* g = ext->pShared ? &ext->pShared->PciGart : nullptr;
  if (block.ulSize != MP_MEMORY_BLOCK_SIZE || block.ulKind != MP_MEMORY_KIND_PCI_GART || !g || !g->pvTable ||
      !block.pvKernelAddress || block.ulChipAddress < ext->ullPciGartChipBase || !block.ulLength)
    return MP_BAD_PARAMETER;
  const ULONGLONG index = (block.ulChipAddress - ext->ullPciGartChipBase) / PAGE_SIZE;
  const ULONGLONG pages = (static_cast<ULONGLONG>(block.ulLength) + PAGE_SIZE - 1) / PAGE_SIZE;
  if (index + pages > g->ulPagesPastTail) return MP_BAD_PARAMETER;
  for (ULONG i = 0; i < pages; ++i) {
    const ULONGLONG want =
        ullMPGetPhysicalAddress(ext, static_cast<UCHAR*>(block.pvKernelAddress) + static_cast<SIZE_T>(i) * PAGE_SIZE);
    if ((ullMPReadPciGartEntry(ext, static_cast<ULONG>(index + i)) & ~0xFFFull) != (want & ~0xFFFull))
      return MP_BAD_PARAMETER;
  }
  // And the block whole, as this request gave it: its inner pages match their entries too, and the
  // miniport's own blocks in the table (the saved regions) are not the caller's to free.
  const MP_GIVEN_BLOCK given{ext, MP_GIVEN_PCIGART, block.ulChipAddress, block.ulLength};
  if (!bMPTakeGivenBlock(block.pvKernelAddress, &given, nullptr)) return MP_BAD_PARAMETER;
  bMPFreeVideoBlock(ext, &block);
  return MP_OK;
}

ULONG ulMPIoctlQueryMemoryLayout(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // A wrong length is answered with status 0 and no bytes: the caller checks what came back.
  if (vrp->OutputBufferLength != MP_MEMORY_LAYOUT_SIZE || !vrp->OutputBuffer) return MP_OK;
  MP_MEMORY_LAYOUT l{};
  l.ulSize = MP_MEMORY_LAYOUT_SIZE;
  for (ULONG k = 0; k < MP_MEMORY_KINDS; ++k) {
    l.aBlocks[k] = MP_MEMORY_BLOCK{};
    l.aBlocks[k].ulSize = MP_MEMORY_BLOCK_SIZE;
    l.aBlocks[k].ulKind = k;
  }
  const MP_SHARED_ADAPTER* s = ext->pShared;
  MP_MEMORY_BLOCK& agp = l.aBlocks[MP_MEMORY_KIND_AGP];
  agp.ulBusAddressLow = static_cast<ULONG>(ext->ullAgpApertureBase);
  agp.ulBusAddressHigh = static_cast<ULONG>(ext->ullAgpApertureBase >> 32);
  agp.pvKernelAddress = ext->pvAgpUsable;
  agp.ulChipAddress = static_cast<ULONG>(ext->ullAgpApertureBase);
  agp.ulLength = static_cast<ULONG>(ext->ullAgpUsableLength);
  agp.ulForm = ext->ulAgpWriteCombined ? 1 : 0;
  MP_MEMORY_BLOCK& fb = l.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER];
  const ULONGLONG fbPhys = ext->aullPhysical[MP_RANGE_FRAME_BUFFER];
  fb.ulBusAddressLow = static_cast<ULONG>(fbPhys);
  fb.ulBusAddressHigh = static_cast<ULONG>(fbPhys >> 32);
  fb.pvKernelAddress = ext->pvFrameBuffer;
  fb.ulChipAddress = static_cast<ULONG>(ext->ullFrameBufferChipBase);
  fb.ulLength = ext->ulUsableFrameBufferLength;
  MP_MEMORY_BLOCK& inv = l.aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER];
  inv.pvKernelAddress = reinterpret_cast<PVOID>(1);
  inv.ulChipAddress = static_cast<ULONG>(ext->ullFrameBufferChipBase + ext->ulUsableFrameBufferLength);
  inv.ulLength = ext->ulMemorySize > ext->ulUsableFrameBufferLength ? ext->ulMemorySize - ext->ulUsableFrameBufferLength : 0;
  if (s) {
    l.aBlocks[MP_MEMORY_KIND_GART_USWC].ulChipAddress = s->Pools[1].ulChipAddress;
    l.aBlocks[MP_MEMORY_KIND_GART_CACHEABLE].ulChipAddress = s->Pools[0].ulChipAddress;
    l.ulPciGartApertureSize = s->PciGart.ulPages * PAGE_SIZE;
    l.ulGartUswcPoolSize = s->Pools[1].ulSize;
    l.ulGartCacheablePoolSize = s->Pools[0].ulSize;
  }
  l.aBlocks[MP_MEMORY_KIND_PCI_GART].ulChipAddress = static_cast<ULONG>(ext->ullPciGartChipBase);
  l.ulAgpCommittedPages = ext->ulAgpCommittedPages;
  l.ulAgpUsableSize = static_cast<ULONG>(ext->ullAgpUsableLength);
  l.ulReservedRegionCount = ulMPCountReservedRegions(ext);
  l.ulMemorySize = ext->ulMemorySize;
  return ReplyOk(vrp, l);
}

ULONG ulMPIoctlQueryReservedRegions(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(ULONG) || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  const ULONG count = InputAs<ULONG>(vrp);
  const ULONGLONG bytes = static_cast<ULONGLONG>(count) * sizeof(MP_RESERVED_REGION);
  if (vrp->OutputBufferLength != bytes || (bytes && !vrp->OutputBuffer)) return MP_BAD_PARAMETER;
  // More regions asked for than the library has: refused, nothing written.
  if (count > ulMPCountReservedRegions(ext)) return MP_BAD_PARAMETER;
  CountReservedRegions(ext, static_cast<MP_RESERVED_REGION*>(vrp->OutputBuffer), count);
  vrp->StatusBlock->Information = static_cast<ULONG_PTR>(bytes);
  return MP_OK;
}

ULONG ulMPIoctlQueryMemoryPools(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, 0, sizeof(MP_MEMORY_POOLS)) || !ext->pShared) return MP_BAD_PARAMETER;
  const MP_SHARED_ADAPTER* s = ext->pShared;
  MP_MEMORY_POOLS p{};
  std::memcpy(&p, vrp->OutputBuffer, sizeof p);  // +12 is not written
  p.ulZero = 0;
  if (ext->ulStatusFlags & MP_STATUS_POOLED_GART) {
    p.ulHostBridgeGart = 0;
    p.ulTransferPool = 1;
    p.ulChipAddress = s->Pools[2].ulChipAddress;
    p.ulPages = s->Pools[2].ulPages;
  } else {
    p.ulHostBridgeGart = s->PciGart.ulHostGartMapped ? 1 : 0;
    p.ulTransferPool = s->PciGart.ulTailPresent ? 1 : 0;
    p.ulChipAddress = s->PciGart.ulTailChipAddress;
    p.ulPages = MP_PCIGART_TAIL_PAGES;
  }
  return ReplyOk(vrp, p);
}

ULONG ulMPIoctlQuerySharedValues(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, 0, sizeof(MP_SHARED_VALUES)) || !ext->pShared) return MP_BAD_PARAMETER;
  const MP_SHARED_ADAPTER* s = ext->pShared;
  const ULONG index = ext->ulDisplayIndex;
  // The record keeps 32 bits of the value the display drivers left in the device slot.
  MP_SHARED_VALUES v{static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->pvMmDevice)),
                     index < 2 ? s->aucRoleBytes[index] : 0xFFu};
  return ReplyOk(vrp, v);
}

ULONG ulMPIoctlAgpCommit(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, sizeof(MP_AGP_RANGE), 0)) return MP_BAD_PARAMETER;
  PHW_DEVICE_EXTENSION owner = AgpRequestOwner(ext);
  if (!owner) return MP_REFUSED;
  const auto r = InputAs<MP_AGP_RANGE>(vrp);
  ULONG first = 0, pages = 0;
  if (!AgpPages(owner, r.ulOffset, r.ulSize, &first, &pages)) return MP_BAD_PARAMETER;
  const auto& agp = g_MPDriver.AgpServices;
  if (!owner->pvAgpPhysicalContext || !owner->pvAgpVirtualContext) return MP_BAD_PARAMETER;
  if (!agp.AgpCommitPhysical(agp.Context, owner->pvAgpPhysicalContext, pages, first)) return MP_BAD_PARAMETER;
  if (!agp.AgpCommitVirtual(agp.Context, owner->pvAgpVirtualContext, pages, first)) return MP_BAD_PARAMETER;
  return MP_OK;
}

ULONG ulMPIoctlAgpFree(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ExactlyMemory(vrp, sizeof(MP_AGP_RANGE), 0)) return MP_BAD_PARAMETER;
  PHW_DEVICE_EXTENSION owner = AgpRequestOwner(ext);
  if (!owner) return MP_REFUSED;
  const auto r = InputAs<MP_AGP_RANGE>(vrp);
  ULONG first = 0, pages = 0;
  if (!AgpPages(owner, r.ulOffset, r.ulSize, &first, &pages) || !owner->pvAgpVirtualContext)
    return MP_BAD_PARAMETER;
  const auto& agp = g_MPDriver.AgpServices;
  agp.AgpFreeVirtual(agp.Context, owner->pvAgpVirtualContext, pages, first);
  if (!owner->pvAgpPhysicalContext) return MP_BAD_PARAMETER;
  agp.AgpFreePhysical(agp.Context, owner->pvAgpPhysicalContext, pages, first);
  return MP_OK;
}

// A range of the aperture in a process: a view reserved for it through the AGP services with the range's
// pages committed, or, when that view would lie above 0x70000000, the kernel view of the range mapped
// into the caller.
ULONG ulMPIoctlAgpMapToProcess(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength < MP_AGP_PROCESS_MAPPING_SIZE || !vrp->InputBuffer ||
      vrp->OutputBufferLength < MP_AGP_PROCESS_MAPPING_REPLY_SIZE || !vrp->OutputBuffer)
    return MP_BUFFER_TOO_SMALL;
  PHW_DEVICE_EXTENSION owner = AgpRequestOwner(ext);
  if (!owner) return MP_REFUSED;
  const auto in = InputAs<MP_AGP_PROCESS_MAPPING>(vrp);
  ULONG first = 0, pages = 0;
  if (!AgpPages(owner, in.ulOffset, in.ulLength, &first, &pages) || !owner->pvAgpPhysicalContext)
    return MP_BAD_PARAMETER;
  const auto& agp = g_MPDriver.AgpServices;
  const HANDLE process = IsCallerHandle(in.hProcess) ? NtCurrentProcess() : in.hProcess;
  const ULONG within = in.ulOffset & (PAGE_SIZE - 1);
  PVOID reservation = nullptr;
  PVOID user = agp.AgpReserveVirtual(agp.Context, process, owner->pvAgpPhysicalContext, &reservation);
  if (user && reservation && reinterpret_cast<ULONG_PTR>(user) <= 0x70000000) {
    // The commit answers where the range's first page lies in the view.
    PVOID pages_at = agp.AgpCommitVirtual(agp.Context, reservation, pages, first);
    if (!pages_at) {
      agp.AgpReleaseVirtual(agp.Context, reservation);
      return MP_BAD_PARAMETER;
    }
    {
      std::lock_guard lk(g_agp_views_mu);
      g_agp_views.push_back(reservation);
    }
    return ReplyOk(vrp, MP_AGP_PROCESS_MAPPING_REPLY{in.ulOffset, in.ulLength, static_cast<PUCHAR>(pages_at) + within,
                                                   reservation});
  }
  if (reservation) agp.AgpReleaseVirtual(agp.Context, reservation);
  if (!owner->pvAgpUsable) return MP_BAD_PARAMETER;
  PVOID view = pvMPMapKernelBufferToCaller(static_cast<PUCHAR>(owner->pvAgpUsable) + in.ulOffset, in.ulLength);
  if (!view) return MP_BAD_PARAMETER;
  return ReplyOk(vrp, MP_AGP_PROCESS_MAPPING_REPLY{in.ulOffset, in.ulLength, view, nullptr});
}

// Undoes a mapping: a reserved view gives its pages back and is released; without a reservation the
// kernel view at the record's user address is unmapped from the caller.
ULONG ulMPIoctlAgpUnmapFromProcess(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength < MP_AGP_PROCESS_MAPPING_SIZE || !vrp->InputBuffer) return MP_BUFFER_TOO_SMALL;
  PHW_DEVICE_EXTENSION owner = AgpRequestOwner(ext);
  if (!owner) return MP_REFUSED;
  const auto in = InputAs<MP_AGP_PROCESS_MAPPING>(vrp);
  if (!in.pvReservation) {
    bMPUnmapKernelBufferOfCaller(reinterpret_cast<PVOID>(in.ulReserved), in.ulLength);
    return MP_OK;
  }
  ULONG first = 0, pages = 0;
  if (!AgpPages(owner, in.ulOffset, in.ulLength, &first, &pages)) return MP_BAD_PARAMETER;
  {
    std::lock_guard lk(g_agp_views_mu);
    auto it = std::find(g_agp_views.begin(), g_agp_views.end(), in.pvReservation);
    if (it == g_agp_views.end()) return MP_BAD_PARAMETER;
    g_agp_views.erase(it);
  }
  const auto& agp = g_MPDriver.AgpServices;
  agp.AgpFreeVirtual(agp.Context, in.pvReservation, pages, first);
  agp.AgpReleaseVirtual(agp.Context, in.pvReservation);
  return MP_OK;
}

ULONG ulMPIoctlQueryAgpAperture(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->OutputBufferLength < sizeof(MP_AGP_APERTURE) || !vrp->OutputBuffer ||
      !(ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE))
    return MP_BUFFER_TOO_SMALL;
  const ULONG usable = static_cast<ULONG>(ext->ullAgpUsableLength);
  MP_AGP_APERTURE a{ext->ulAgpBaseOffset, {0, 0}, usable > ext->ulAgpBaseOffset ? usable - ext->ulAgpBaseOffset : 0, 0};
  return ReplyOk(vrp, a);
}

ULONG ulMPIoctlRestoreAgpAperture(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  vMPRestoreAgpAperture(ext);
  return MP_OK;
}

ULONG ulMPIoctlRefreshHostPath(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  vMPWriteHostPath(ext);
  vMPRestoreAgpAperture(ext);
  return MP_OK;
}

// ---- bus capabilities ----

void vMPReadAccelerationOptions(PHW_DEVICE_EXTENSION ext) {
  MP_FEATURE_FLAGS& f = ext->FeatureFlags;
  f.ulDisable0 &= ~(MPF0_DISABLE_DMACOPY | 0x20000u | MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D |
                    MPF0_DISABLE_ROTATION | MPF0_DISABLE_TILING);
  f.ulDisable3 &= ~(MPF3_DISABLE_OPENGL | MPF3_DISABLE_HW_AAFONTS);
  const struct {
    PCWSTR name;
    ULONG* word;
    ULONG bit;
  } rows[] = {{u"DisableDMACopy", &f.ulDisable0, MPF0_DISABLE_DMACOPY},
              {u"DisableDirectDraw", &f.ulDisable0, MPF0_DISABLE_DIRECTDRAW},
              {u"DisableD3D", &f.ulDisable0, MPF0_DISABLE_D3D},
              {u"DisableOpenGL", &f.ulDisable3, MPF3_DISABLE_OPENGL},
              {u"DisableRotation", &f.ulDisable0, MPF0_DISABLE_ROTATION},
              {u"DisableTiling", &f.ulDisable0, MPF0_DISABLE_TILING},
              {u"DisableHWAAFonts", &f.ulDisable3, MPF3_DISABLE_HW_AAFONTS}};
  for (const auto& r : rows)
    if (ulMPReadRegistryDword(ext, r.name, 0)) *r.word |= r.bit;
  const ULONG level = ulMPReadRegistryDword(ext, u"Acceleration.Level", 0);
  if (level >= ((ext->aulCaps[1] & MP_CAP1_ROM_STRINGS) ? 4u : 3u)) f.ulDisable3 |= MPF3_DISABLE_OPENGL;
}

void vMPSyncBusCaps(PHW_DEVICE_EXTENSION ext) {
  if (!ext->ulPendingBusCaps || (ext->ulViewState & 0x4)) return;
  bool unseenOwn = false, refusedElsewhere = false;
  const MP_ADAPTER_ENTRY* self = nullptr;
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i)
    if (g_MPDriver.aAdapters[i].pExtension == ext) self = &g_MPDriver.aAdapters[i];
  for (ULONG i = 0; i < MP_MAX_ADAPTERS; ++i) {
    const MP_ADAPTER_ENTRY& row = g_MPDriver.aAdapters[i];
    if (!row.pExtension || !row.pExtension->pShared) continue;
    const ULONG flags = row.pExtension->pShared->ulFlags;
    const bool same = self ? (row.lBus == self->lBus && row.ucDevice == self->ucDevice) : row.pExtension == ext;
    if (same && !(flags & MP_SHARED_BUS_NEGOTIATION_A)) unseenOwn = true;
    if (!same && (flags & MP_SHARED_BUS_NEGOTIATION_B)) refusedElsewhere = true;
  }
  if (!unseenOwn || !refusedElsewhere) return;
  vMPReadAccelerationOptions(ext);
  ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_DMACOPY;
  ext->ulStatusFlags &= ~(MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE | MP_STATUS_FAST_WRITE | MP_STATUS_BUS_CAPS_1 |
                          MP_STATUS_BUS_CAPS_4);
  if (ext->pShared) ext->pShared->ulBusFlags = ulMPComputeBusFlags(ext);
}

ULONG ulMPIoctlQueryBusCapsRequest(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength || vrp->OutputBufferLength != sizeof(MP_BUS_CAPS) || !vrp->OutputBuffer)
    return MP_BAD_PARAMETER;
  MP_BUS_CAPS r{};
  r.ulSize = sizeof(MP_BUS_CAPS);
  r.ulFlags = MP_BUS_CAPS_QUERY_FLAGS;
  r.ulValue = ext->ulPendingBusCaps ? 1u : 0u;
  r.ulBits = ext->ulPendingBusCaps;
  if (ext->pShared) ext->pShared->ulFlags |= MP_SHARED_BUS_NEGOTIATION_A;
  return ReplyOk(vrp, r);
}

ULONG ulMPIoctlSetBusCaps(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(MP_BUS_CAPS) || !vrp->InputBuffer || vrp->OutputBufferLength != sizeof(ULONG) ||
      !vrp->OutputBuffer)
    return MP_BAD_PARAMETER;
  MP_BUS_CAPS in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  const ULONG flags = in.ulFlags, answer = in.ulValue, accepted = in.ulBits;
  if ((flags & MP_BUS_CAPS_ANSWERED) && answer == 0) {
    if (ext->pShared) ext->pShared->ulFlags |= MP_SHARED_BUS_NEGOTIATION_B;
    return MP_OK;
  }
  if (!ext->ulPendingBusCaps || ext->ulDisplayIndex == 1) return MP_OK;
  const bool busy = bCAILIsEngineBusy(ext->pCailContext);
  constexpr ULONG kApplied = MP_BUS_CAPS_ANSWERED | MP_BUS_CAPS_APPLY;
  if ((flags & kApplied) != kApplied || !answer) return MP_BAD_PARAMETER;
  const ULONG dropped = ext->ulPendingBusCaps & ~accepted & 0x7F;
  ext->ulRequestedBusCaps &= ~dropped;
  ext->ulPendingBusCaps = 0;
  ULONG value = ext->ulRequestedBusCaps;
  VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(u"RequestedBusCaps"), &value, sizeof value);
  if (busy) return MP_OK;
  vMPReadAccelerationOptions(ext);
  vMPApplyBusCapsToStatus(ext);
  vMPRefreshTabletRotation(ext, nullptr);
  // The hint word follows the fast-write bit the new capabilities may have cleared; the display driver
  // reads it from the shared record.
  ulMPMarkDriverHints(ext);
  if (ext->pShared) {
    ext->pShared->ulBusFlags = ulMPComputeBusFlags(ext);
    ext->pShared->ulDriverHint = ext->ulDriverHint;
  }
  const ULONG out = (dropped & 0x10) ? MP_BUS_CAPS_FAST_WRITE_DROPPED : MP_BUS_CAPS_KEPT;
  if (PHW_DEVICE_EXTENSION p = ext->pPartner) {
    std::memcpy(&p->FeatureFlags, &ext->FeatureFlags, 4 * sizeof(ULONG));
    p->ulTestedBusCaps = ext->ulTestedBusCaps;
    p->ulRequestedBusCaps = ext->ulRequestedBusCaps;
    p->ulPendingBusCaps = ext->ulPendingBusCaps;
  }
  return ReplyOk(vrp, out);
}

}  // extern "C"
