// The multimedia library's buffers: how much of each memory kind its requests need, and their placement
// in the regions the display driver hands over.
#include <algorithm>

#include "inc/mm_service_table.h"
#include "inc/mmlib.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_library_requests.h"

namespace {

constexpr ULONG kBusFlagAgp = 0x80;       // bus flag word: AGP memory may hold multimedia buffers
constexpr ULONG kBusFlagPciGart = 0x200;  // bus flag word: PCI-GART memory may
constexpr ULONG kMaxEntries = 256;        // a longer list is not the library's

struct KindRow {
  ULONG kind;
  MP_MM_REGION_INDEX region;
  ULONG busFlag;  // 0: always allowed
};
constexpr KindRow kKinds[] = {{MM_KIND_AGP, MP_MM_AGP, kBusFlagAgp},
                              {MM_KIND_PCIGART, MP_MM_PCIGART, kBusFlagPciGart},
                              {MM_KIND_FRAME_BUFFER, MP_MM_FRAME_BUFFER, 0}};

bool LibraryReady(PHW_DEVICE_EXTENSION ext) {
  return ext && (ext->ulStatusFlags & MP_STATUS_MM_PRESENT) && ext->pMmContext;
}

ULONG BusFlags(PHW_DEVICE_EXTENSION ext) { return ext->pShared ? ext->pShared->ulBusFlags : 0; }

ULONGLONG PageRound(PHW_DEVICE_EXTENSION ext, ULONG length) {
  const ULONGLONG page = ext->ulPageSize ? ext->ulPageSize : ulMPGetPageSize();
  return (static_cast<ULONGLONG>(length) + page - 1) / page * page;
}

// The candidates of an entry: its kind word alone when set, else its preference bytes in order, all of them
// (a byte of 0 names no kind and is passed over).
template <typename Visit>
bool ForEachCandidate(const MM_MEMORY_ENTRY& e, Visit visit) {
  if (e.ulKind) return visit(e.ulKind);
  for (UCHAR pref : e.aucPreferences)
    if (pref && visit(pref)) return true;
  return false;
}

// Asks the library for its request list.
bool ListRequests(PHW_DEVICE_EXTENSION ext, MM_MEMORY_REQUEST* request) {
  *request = MM_MEMORY_REQUEST{};
  return ulMPMmMemoryRequest(ext, request, MMMEM_LIST_REQUESTS) == 0;
}

template <typename Visit>
void ForEachEntry(const MM_MEMORY_REQUEST& request, Visit visit) {
  ULONG n = 0;
  const ULONG limit = std::min(request.ulCount, kMaxEntries);
  for (MM_MEMORY_ENTRY* e = request.pFirst; e && n < limit; e = e->pNext, ++n) visit(*e);
}

}  // namespace

extern "C" {

void vMPSumMmMemory(PHW_DEVICE_EXTENSION ext, MP_MM_MEMORY* memory) {
  if (!LibraryReady(ext) || !memory) return;
  MM_MEMORY_REQUEST request;
  ULONGLONG totals[3] = {};
  if (ListRequests(ext, &request)) {
    const ULONG bus = BusFlags(ext);
    ForEachEntry(request, [&](MM_MEMORY_ENTRY& e) {
      ForEachCandidate(e, [&](ULONG candidate) {
        for (const KindRow& k : kKinds) {
          if (!(candidate & k.kind) || (k.busFlag && !(bus & k.busFlag))) continue;
          totals[k.region] += PageRound(ext, e.ulLength);
          return true;
        }
        return false;
      });
    });
  }
  *memory = MP_MM_MEMORY{};
  for (ULONG r = 0; r < 3; ++r) {
    const ULONG total = static_cast<ULONG>(std::min<ULONGLONG>(totals[r], 0xFFFFFFFF));
    memory->aRegions[r].ulTotal = total;
    memory->aRegions[r].ulSize = total;
  }
}

void vMPAssignMmMemory(PHW_DEVICE_EXTENSION ext, const MP_MM_MEMORY* memory) {
  if (!LibraryReady(ext) || !memory || ext->ulMmWord) return;
  MM_MEMORY_REQUEST request;
  const bool listed = ListRequests(ext, &request);
  if (listed) {
    const ULONG bus = BusFlags(ext);
    ULONG used[3] = {};
    ForEachEntry(request, [&](MM_MEMORY_ENTRY& e) {
      ForEachCandidate(e, [&](ULONG candidate) {
        for (const KindRow& k : kKinds) {
          if (!(candidate & k.kind)) continue;
          if (k.busFlag && !(bus & k.busFlag)) {
            e.pvLinear = nullptr;
            e.ulBusAddress = 0;
            continue;
          }
          const MP_MM_REGION& region = memory->aRegions[k.region];
          vMPGrantMmEntry(ext, memory->apvFirst[k.region], region.ulSecond, region.ulSize, &e, &used[k.region]);
          if (!e.pvLinear) continue;
          e.ulKind = k.kind;
          return true;
        }
        return false;
      });
    });
    MM_MEMORY_REQUEST accept{0, 0, request.ulCount, request.pFirst};
    if (ulMPMmMemoryRequest(ext, &accept, MMMEM_ACCEPT) == 0) vMMSetupAfterAllocation(nullptr, ext->pMmContext);
  }
  if (ext->ulPendingBusCaps == 0) ext->ulMmWord = 1;
}

// The library's buffer totals; without the library the request is refused and nothing is written.
ULONG ulMPIoctlQueryMmInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->OutputBuffer || vrp->OutputBufferLength != MP_MM_MEMORY_BYTES || !LibraryReady(ext)) return MP_BAD_PARAMETER;
  auto* memory = static_cast<MP_MM_MEMORY*>(vrp->OutputBuffer);
  *memory = MP_MM_MEMORY{};
  vMPSumMmMemory(ext, memory);
  vrp->StatusBlock->Information = MP_MM_MEMORY_BYTES;
  return MP_OK;
}

// The display driver's three regions for the library's buffers; placed once until the next reset.
ULONG ulMPIoctlSetMmSettings(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != MP_MM_MEMORY_BYTES) return MP_BAD_PARAMETER;
  vMPAssignMmMemory(ext, static_cast<const MP_MM_MEMORY*>(vrp->InputBuffer));
  return MP_OK;
}

}  // extern "C"
