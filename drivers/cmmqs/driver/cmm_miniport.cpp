// Requests to the miniport through the engine, events, and the calls back into the display driver.
// Every wrapper answers failure when its request fails; none retries or logs, the callers decide.
#include <algorithm>
#include <cstring>

#include "cmm_miniport.h"
#include "drv_escapes.h"

namespace {

// A null pair and a pair with a null handle count alike as "no miniport". Request dereferences the
// pair without a test of its own, so a caller must pass this check first; the two AGP routines do
// so through AgpRangeUsable.
bool HasMiniport(const CMM_HANDLES* pHandles) { return pHandles && pHandles->hMiniport; }

// Hands one request to the engine and passes its status through, so NO_ERROR is success. The byte
// count is optional: callers that need a whole reply ask for it and compare it with the size of
// their record.
DWORD Request(const CMM_HANDLES* pHandles, ULONG ulCode, PVOID pvIn, ULONG cjIn, PVOID pvOut, ULONG cjOut,
              ULONG* pcjReturned = nullptr) {
  // Starts at 0 so that a call which leaves the count untouched reads as "nothing returned" and
  // fails the callers' size checks.
  DWORD cjReturned = 0;
  DWORD status = EngDeviceIoControl(pHandles->hMiniport, ulCode, pvIn, cjIn, pvOut, cjOut, &cjReturned);
  if (pcjReturned) *pcjReturned = cjReturned;
  return status;
}

constexpr ULONG kPageSize = 4096;

// Stamps answered when the miniport gives none of its own: never reached by the engine.
volatile ULONGLONG g_ullDummyStamp = 0;

}  // namespace

// ---- system memory ----

PVOID CMM_AllocSystemBlock(const CMM_HANDLES* pHandles, ULONG ulSize, ULONG ulZero) {
  PVOID pv = nullptr;
  // The handles decide where the memory comes from, and CMM_FreeSystemBlock chooses its path by
  // the same test. A block must therefore be freed with handles that answer this test as they did
  // at allocation, or it goes back to the wrong owner.
  if (HasMiniport(pHandles)) {
    MP_MEMORY_ADDRESS answer{};
    if (Request(pHandles, IOCTL_MP_ALLOC_MEMORY, &ulSize, sizeof ulSize, &answer, sizeof answer) != NO_ERROR)
      return nullptr;
    pv = answer.pvAddress;
  } else {
    pv = EngAllocMem(FL_NONPAGED_MEMORY, ulSize, CMM_ENGINE_POOL_TAG);
  }
  // Only the exact value 1 clears the block; with another non-zero value the content stays
  // undefined.
  if (pv && ulZero == 1) std::memset(pv, 0, ulSize);
  return pv;
}

// A null address counts as freed and sends nothing. The miniport can refuse, which answers FALSE;
// the engine path has no failure to report. Note that the address comes before the handles here,
// the reverse of the allocator.
BOOL CMM_FreeSystemBlock(PVOID pvAddress, const CMM_HANDLES* pHandles) {
  if (!pvAddress) return TRUE;
  if (HasMiniport(pHandles)) {
    MP_MEMORY_ADDRESS in{pvAddress};
    return Request(pHandles, IOCTL_MP_FREE_MEMORY, &in, sizeof in, nullptr, 0) == NO_ERROR;
  }
  EngFreeMem(pvAddress);
  return TRUE;
}

// ---- options ----

BOOL CMM_ReadOption(const CMM_HANDLES* pHandles, ULONG ulKey, MP_OPTION_VALUE* pReply) {
  if (!HasMiniport(pHandles) || !pReply) return FALSE;
  ULONG cjReturned = 0;
  // The reply is written straight into the caller's record, so after FALSE its content must not be
  // used.
  if (Request(pHandles, IOCTL_MP_READ_OPTION, &ulKey, sizeof ulKey, pReply, sizeof *pReply, &cjReturned) != NO_ERROR)
    return FALSE;
  return cjReturned == sizeof *pReply;
}

// ---- the driver-wide lock record ----

MP_SYNC_BLOCK* CMM_QuerySyncBlock(const CMM_HANDLES* pHandles) {
  if (!HasMiniport(pHandles)) return nullptr;
  MP_SYNC_BLOCK_REPLY answer{};
  ULONG cjReturned = 0;
  if (Request(pHandles, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &answer, sizeof answer, &cjReturned) != NO_ERROR)
    return nullptr;
  if (cjReturned != sizeof answer || !answer.pSyncBlock) return nullptr;
  // Reads through the returned pointer, so the null test has to come first. The caller gets the
  // miniport's own record, not a copy.
  if (answer.pSyncBlock->ulThree != MP_SYNC_LAYOUT) return nullptr;
  return answer.pSyncBlock;
}

// ---- AGP pages ----

namespace {

// Sends one request per commit unit of the range [ulFrom, ulTo) that lies at or beyond the on-demand
// start; answers the offset at which a request failed, or ulTo.
ULONG AgpSteps(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, ULONG ulCode, ULONG ulFrom, ULONG ulTo) {
  // Held in 64 bits so that stepping past a range that ends near 4 GB cannot wrap round to 0 and
  // loop again.
  ULONGLONG unit = pWindow->ulCommitUnit;
  for (ULONGLONG step = ulFrom; step < ulTo; step += unit) {
    // Units below the on-demand start were committed once for all, so neither commit nor free may
    // touch them. With a start of 0x40000 and a unit of 0x10000, the range 0x30000 to 0x60000
    // skips 0x30000 and sends requests for 0x40000 and 0x50000.
    if (step < pWindow->ulOnDemandStart) continue;
    // A whole unit is asked for even when the range ends inside it: with a unit of 0x10000, offset
    // 0x20000 and size 0x18000 give requests at 0x20000 and 0x30000, the second reaching to
    // 0x40000.
    MP_AGP_RANGE in{static_cast<ULONG>(step), pWindow->ulCommitUnit};
    // A failing step is always below ulTo, so the caller can tell failure from success by
    // comparing the answer with the end. An empty range sends nothing and answers ulTo, which is
    // success.
    if (Request(pHandles, ulCode, &in, sizeof in, nullptr, 0) != NO_ERROR) return static_cast<ULONG>(step);
  }
  return ulTo;
}

bool AgpRangeUsable(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, const CMM_AGP_RANGE* pRange,
                    ULONG* pulEnd) {
  // A commit unit of 0 must be refused here, because the loop in AgpSteps would never advance.
  if (!HasMiniport(pHandles) || !pWindow || !pRange || pWindow->ulCommitUnit == 0) return false;
  ULONGLONG end = static_cast<ULONGLONG>(pRange->ulOffset) + pRange->ulSize;
  // The sum is taken in 64 bits to catch overflow: offset 0xFFFFF000 with size 0x1000 gives
  // 0x100000000 and is refused. *pulEnd is written only when the answer is true.
  if (end > 0xFFFFFFFFull) return false;
  *pulEnd = static_cast<ULONG>(end);
  return true;
}

}  // namespace

// Commits the range unit by unit and undoes its own work when a step fails. pAnswer may be null;
// it is filled only on success.
BOOL CMM_CommitAgpRange(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, const CMM_AGP_RANGE* pRange,
                        CMM_AGP_ANSWER* pAnswer) {
  ULONG end;
  if (!AgpRangeUsable(pHandles, pWindow, pRange, &end)) return FALSE;
  ULONG failed = AgpSteps(pHandles, pWindow, IOCTL_MP_AGP_COMMIT, pRange->ulOffset, end);
  // The failed offset serves as the exclusive end of the undo pass, so the unit that failed is not
  // freed. A failure at the first step leaves an empty range to undo.
  if (failed != end) {
    // Give back what this call committed, up to the step that failed.
    AgpSteps(pHandles, pWindow, IOCTL_MP_AGP_FREE, pRange->ulOffset, failed);
    return FALSE;
  }
  if (pAnswer) {
    // The bus address is a 32-bit one: its high dword is 0.
    pAnswer->ullBusAddress = static_cast<ULONG>(pWindow->ullBusAddress + pRange->ulOffset);
    // A window without a kernel mapping answers null rather than the bare offset dressed up as a
    // pointer.
    pAnswer->pvKernelAddress = pWindow->pucKernelAddress ? pWindow->pucKernelAddress + pRange->ulOffset : nullptr;
  }
  return TRUE;
}

BOOL CMM_ReleaseAgpRange(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, const CMM_AGP_RANGE* pRange) {
  ULONG end;
  if (!AgpRangeUsable(pHandles, pWindow, pRange, &end)) return FALSE;
  // The same walk as for the commit, with the free request, so units below the on-demand start are
  // skipped here too.
  const ULONG failed = AgpSteps(pHandles, pWindow, IOCTL_MP_AGP_FREE, pRange->ulOffset, end);
  if (failed == end) return TRUE;
  // The miniport kept part of the range: what this call released is committed again, so the range
  // stays whole for the segment that keeps it.
  AgpSteps(pHandles, pWindow, IOCTL_MP_AGP_COMMIT, pRange->ulOffset, failed);
  return FALSE;
}

// ---- one page into a process ----

ULONG CMM_MapPageToProcess(const CMM_HANDLES* pHandles, PVOID pvPage, PVOID pvAddress, ULONG ulSize) {
  auto address = reinterpret_cast<ULONG_PTR>(pvAddress);
  // Bad arguments are turned away before a request is sent. An address of 0x10001000 passes,
  // 0x10001800 does not; a size of 0 passes as a whole number of pages. pvPage is handed on
  // unchecked.
  if (!HasMiniport(pHandles) || !address || address % kPageSize || ulSize % kPageSize)
    return static_cast<ULONG>(ERROR_INVALID_PARAMETER);
  MP_MAP_PAGE_REQUEST in{pvPage, pvAddress, ulSize};
  MP_MAP_PAGE_REPLY out{};
  // Only the status is used; the reply record is there to receive the answer and is not looked at.
  return Request(pHandles, IOCTL_MP_MAP_PAGE_TO_PROCESS, &in, sizeof in, &out, sizeof out);
}

// ---- events ----

PEVENT CMM_CreateEvent() {
  // Below revision 0x510 the three event wrappers decline without calling the engine, so callers
  // must cope with having no event.
  if (g_CmmModule.ulRevision < CMM_REVISION_510) return nullptr;
  PEVENT e = nullptr;
  return EngCreateEvent(&e) ? e : nullptr;
}

BOOL CMM_DeleteEvent(PEVENT pEvent) {
  if (g_CmmModule.ulRevision < CMM_REVISION_510 || !pEvent) return FALSE;
  return EngDeleteEvent(pEvent);
}

BOOL CMM_WaitEvent(PEVENT pEvent, ULONGLONG ullTimeOut100ns) {
  if (g_CmmModule.ulRevision < CMM_REVISION_510 || !pEvent) return FALSE;
  // A null time-out pointer makes the engine wait without limit, which is why 0 is handled apart
  // from the other values.
  if (!ullTimeOut100ns) return EngWaitForSingleObject(pEvent, nullptr);
  LARGE_INTEGER timeout;
  // The engine takes a negative time-out as relative to now and a positive one as an absolute
  // time, hence the sign: 1 ms is 10000 units and is passed as -10000. The mask clears the top bit
  // so that the value fits a signed 64-bit number before it is negated.
  timeout.QuadPart = -static_cast<LONGLONG>(ullTimeOut100ns & 0x7FFFFFFFFFFFFFFFull);
  return EngWaitForSingleObject(pEvent, &timeout);
}

// ---- the time-stamp waiter ----

volatile ULONGLONG* CMM_DummyStamp() { return &g_ullDummyStamp; }

// Sends the waiter's event, source and written-back stamps, and fills in the two awaited pointers
// from the reply. On FALSE the waiter is left as it was.
BOOL CMM_RegisterStampWaiter(const CMM_HANDLES* pHandles, CMM_STAMP_WAITER* pWaiter) {
  if (!HasMiniport(pHandles) || !pWaiter || g_CmmModule.ulRevision < CMM_REVISION_510) return FALSE;
  // The record carries the stamps' plain addresses; the miniport reads them with its own care.
  MP_TIMESTAMP_WAIT_REQUEST in{
      .ulSize = sizeof(MP_TIMESTAMP_WAIT_REQUEST),
      .pvEngineEvent = pWaiter->pEvent,
      .ulPriorityIncrement = pWaiter->ulPriorityIncrement,
      .ulSourceId = pWaiter->ulSourceId,
      .pullWrittenStamp1 = const_cast<ULONGLONG*>(pWaiter->pullWrittenBackA),
      .pullWrittenStamp2 = const_cast<ULONGLONG*>(pWaiter->pullWrittenBackB),
  };
  MP_TIMESTAMP_WAIT_REPLY out{};
  ULONG cjReturned = 0;
  if (Request(pHandles, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &in, sizeof in, &out, sizeof out, &cjReturned) != NO_ERROR)
    return FALSE;
  // The two pointers are taken together or not at all: a short reply or one missing stamp sends
  // both to the dummy, so the module has a valid place to write. The answer is still TRUE;
  // comparing with CMM_DummyStamp tells the cases apart.
  if (cjReturned != sizeof out || !out.pullAwaitedStamp1 || !out.pullAwaitedStamp2) {
    pWaiter->pullAwaitedA = &g_ullDummyStamp;
    pWaiter->pullAwaitedB = &g_ullDummyStamp;
  } else {
    pWaiter->pullAwaitedA = out.pullAwaitedStamp1;
    pWaiter->pullAwaitedB = out.pullAwaitedStamp2;
  }
  return TRUE;
}

// ---- register aperture, GART segments, nonpaged blocks, reserved regions ----

PVOID CMM_QueryRegisterAperture(const CMM_HANDLES* pHandles) {
  if (!HasMiniport(pHandles)) return nullptr;
  MP_PUBLIC_ACCESS_RANGES out{};
  ULONG cjReturned = 0;
  if (Request(pHandles, IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES, nullptr, 0, &out, sizeof out, &cjReturned) != NO_ERROR ||
      cjReturned != sizeof out)
    return nullptr;
  // The register aperture is the second entry of the answered ranges, not the first.
  return out.aRanges[1].pvVirtualAddress;
}

namespace {
// The miniport's pool selector for a GART pool kind; false for a kind that is no GART pool.
bool GartFlags(ULONG ulPoolKind, ULONG* pfl) {
  // On false *pfl is not written, so a caller must not use it then.
  switch (ulPoolKind) {
    case MP_MEMORY_KIND_GART_USWC: *pfl = MP_VIDEO_MEMORY_GART_USWC; return true;
    case MP_MEMORY_KIND_PCI_GART: *pfl = MP_VIDEO_MEMORY_PCI_GART; return true;
    case MP_MEMORY_KIND_GART_CACHEABLE: *pfl = MP_VIDEO_MEMORY_GART_CACHEABLE; return true;
    default: return false;
  }
}
}  // namespace

BOOL CMM_AllocGartSegmentAt(const CMM_HANDLES* pHandles, ULONG ulPoolKind, ULONG ulSize, ULONG ulCardAddress,
                            MP_MEMORY_BLOCK* pBlock) {
  ULONG fl;
  // GartFlags sets fl only when it answers true, so this test has to come before the request is
  // built.
  if (!HasMiniport(pHandles) || !pBlock || !GartFlags(ulPoolKind, &fl) || ulSize == 0) return FALSE;
  MP_VIDEO_MEMORY_REQUEST in{fl, ulSize, ulCardAddress, 0};
  MP_MEMORY_BLOCK out{};
  ULONG cjReturned = 0;
  // Without a kernel address there is nothing to give back, so this case only answers FALSE.
  if (Request(pHandles, IOCTL_MP_ALLOC_VIDEO_MEMORY, &in, sizeof in, &out, sizeof out, &cjReturned) != NO_ERROR ||
      !out.pvKernelAddress)
    return FALSE;
  // Asked for 0x20000 bytes, an answer whose ulLength is 0x10000 is freed again and refused.
  // *pBlock is written only once both checks have passed.
  if (cjReturned != sizeof out || out.ulLength < ulSize) {
    // The miniport handed memory out that the segment cannot use: it goes straight back.
    CMM_FreeGartSegment(pHandles, ulPoolKind, &out);
    return FALSE;
  }
  *pBlock = out;
  return TRUE;
}

BOOL CMM_FreeGartSegment(const CMM_HANDLES* pHandles, ULONG ulPoolKind, const MP_MEMORY_BLOCK* pBlock) {
  if (!HasMiniport(pHandles) || !pBlock) return FALSE;
  // The size and kind words are set on a copy, so the caller's record stays unchanged. ulPoolKind
  // must be the kind the segment was allocated with, since it replaces what the record says.
  MP_MEMORY_BLOCK in = *pBlock;
  in.ulSize = MP_MEMORY_BLOCK_SIZE;
  in.ulKind = ulPoolKind;
  return Request(pHandles, IOCTL_MP_FREE_VIDEO_MEMORY, &in, sizeof in, nullptr, 0) == NO_ERROR;
}

BOOL CMM_QueryMemoryLayout(const CMM_HANDLES* pHandles, MP_MEMORY_LAYOUT* pLayout, ULONG* pcjReturned) {
  if (!HasMiniport(pHandles) || !pLayout) return FALSE;
  MP_MEMORY_LAYOUT out{};
  ULONG cjReturned = 0;
  // Two sizes must agree: the count the engine returned and the size word inside the record. The
  // caller's record and count are written only after both have passed.
  if (Request(pHandles, IOCTL_MP_QUERY_MEMORY_LAYOUT, nullptr, 0, &out, sizeof out, &cjReturned) != NO_ERROR ||
      cjReturned != sizeof out || out.ulSize != MP_MEMORY_LAYOUT_SIZE)
    return FALSE;
  *pLayout = out;
  if (pcjReturned) *pcjReturned = cjReturned;
  return TRUE;
}

ULONG CMM_MapPciGartRange(const CMM_HANDLES* pHandles, ULONG ulCardAddress, PVOID pvKernelAddress, ULONG ulSize,
                          ULONG flFlags) {
  // This routine answers a status, so 0 means success, unlike the BOOL wrappers around it.
  if (!HasMiniport(pHandles)) return ERROR_INVALID_PARAMETER;
  MP_PCIGART_MAP_REQUEST in{1, ulCardAddress, pvKernelAddress, ulSize, flFlags};
  return Request(pHandles, IOCTL_MP_PCIGART_MAP, &in, sizeof in, nullptr, 0);
}

BOOL CMM_AllocNonPagedBlock(const CMM_HANDLES* pHandles, ULONG ulSize, MP_MEMORY_BLOCK* pBlock) {
  if (!HasMiniport(pHandles) || !pBlock || ulSize == 0) return FALSE;
  MP_MEMORY_BLOCK out{};
  ULONG cjReturned = 0;
  if (Request(pHandles, IOCTL_MP_ALLOC_NONPAGED_BLOCK, &ulSize, sizeof ulSize, &out, sizeof out, &cjReturned) !=
      NO_ERROR)
    return FALSE;
  // The request succeeds without memory too: the kernel address tells.
  if (!out.pvKernelAddress) return FALSE;
  // The same length rule as for a GART segment, but the block goes back by its kernel address
  // alone, not by its whole record.
  if (cjReturned != sizeof out || out.ulLength < ulSize) {
    // Too short for the segment: given back at once.
    CMM_FreeNonPagedBlock(pHandles, out.pvKernelAddress);
    return FALSE;
  }
  *pBlock = out;
  return TRUE;
}

BOOL CMM_FreeNonPagedBlock(const CMM_HANDLES* pHandles, PVOID pvKernelAddress) {
  // The miniport test comes first, so a null address answers FALSE without a miniport and TRUE
  // with one.
  if (!HasMiniport(pHandles)) return FALSE;
  if (!pvKernelAddress) return TRUE;
  MP_MEMORY_ADDRESS in{pvKernelAddress};
  return Request(pHandles, IOCTL_MP_FREE_NONPAGED_BLOCK, &in, sizeof in, nullptr, 0) == NO_ERROR;
}

ULONG CMM_QueryReservedRegions(const CMM_HANDLES* pHandles, ULONG ulCount, ULONG ulFrameBufferSize,
                               MP_RESERVED_REGION* pRegions) {
  // The upper limit keeps the answer inside the local array below and the byte count free of
  // overflow. pRegions needs room for ulCount entries. The answer 0 stands both for a failure and
  // for no region kept.
  if (!HasMiniport(pHandles) || !pRegions || ulCount == 0 || ulCount > CMM_MAX_RESERVED_REGIONS) return 0;
  ULONG cjOut = ulCount * static_cast<ULONG>(sizeof(MP_RESERVED_REGION));
  MP_RESERVED_REGION regions[CMM_MAX_RESERVED_REGIONS];
  ULONG cjReturned = 0;
  // The raw answer goes into the local array, so the caller sees only checked regions, and a
  // partial answer is dropped as a whole.
  if (Request(pHandles, IOCTL_MP_QUERY_RESERVED_REGIONS, &ulCount, sizeof ulCount, regions, cjOut, &cjReturned) !=
          NO_ERROR ||
      cjReturned != cjOut)
    return 0;
  // A region that starts beyond the frame buffer (or is empty) names nothing to keep and is dropped; one
  // that runs past its end keeps the part inside. The others are kept whatever a bad one says.
  ULONG n = 0;
  for (ULONG i = 0; i < ulCount; ++i) {
    const MP_RESERVED_REGION& r = regions[i];
    if (r.ulSize == 0 || r.ulOffset >= ulFrameBufferSize) continue;
    // Added in 64 bits so that offset plus size cannot wrap. With a frame buffer of 0x4000000, a
    // region at 0x3FF0000 of size 0x20000 would end at 0x4010000; it is cut to 0x4000000 and
    // stored with size 0x10000.
    const ULONGLONG end = std::min<ULONGLONG>(ULONGLONG{r.ulOffset} + r.ulSize, ulFrameBufferSize);
    pRegions[n++] = MP_RESERVED_REGION{r.ulOffset, static_cast<ULONG>(end - r.ulOffset)};
  }
  return n;
}

// ---- engine-recovery log and diagnostic counters ----

BOOL CMM_LogRecoveryEvent(const CMM_HANDLES* pHandles, ULONG ulEventByte) {
  // TRUE says only that the request succeeded; the reply is not examined.
  if (!HasMiniport(pHandles)) return FALSE;
  MP_RECOVERY_LOG_REQUEST in{MP_RECOVERY_LOG_REVIVEX, MP_RECOVERY_LOG_APPEND, ulEventByte, nullptr};
  MP_RECOVERY_LOG_REPLY out{};
  return Request(pHandles, IOCTL_MP_RECOVERY_LOG, &in, sizeof in, &out, sizeof out) == NO_ERROR;
}

ULONG CMM_ReadRegisterByMiniport(const CMM_HANDLES* pHandles, ULONG ulByteOffset) {
  if (!HasMiniport(pHandles)) return 0;
  MP_REGISTER_ACCESS in{1, ulByteOffset, 0, 0};
  ULONG out = 0;
  // A register that really holds 0 looks the same as a refusal, so callers cannot take 0 as an
  // error.
  return Request(pHandles, IOCTL_MP_ACCESS_REGISTERS, &in, sizeof in, &out, sizeof out) == NO_ERROR ? out : 0;
}

BOOL CMM_StoreClientBlock(const CMM_HANDLES* pHandles, ULONG ulRegister16, ULONG ulRegister17, PVOID pvBlock) {
  if (!HasMiniport(pHandles) || !pvBlock) return FALSE;
  // The header carries the block's address, not its bytes. ulRegister16 goes into ulRegister1400
  // and ulRegister17 into ulRegister1401.
  MP_CLIENT_HEADER in{.aulReserved = {MP_CLIENT_HEADER_SIZE, 0},
                      .ulRegister1400 = ulRegister16,
                      .ulRegister1401 = ulRegister17,
                      .pvClientRecord = pvBlock};
  return Request(pHandles, IOCTL_MP_STORE_CLIENT_BLOCK, &in, sizeof in, nullptr, 0) == NO_ERROR;
}

BOOL CMM_PostRecoveryDone(const CMM_HANDLES* pHandles) {
  if (!HasMiniport(pHandles)) return FALSE;
  return Request(pHandles, IOCTL_MP_POST_RECOVERY_DONE, nullptr, 0, nullptr, 0) == NO_ERROR;
}

BOOL CMM_RequestEngineRecovery(const CMM_HANDLES* pHandles, PVOID pvBlock) {
  if (!HasMiniport(pHandles)) return FALSE;
  ULONG ulAnswer = 0;
  // Here the block itself is the input buffer, so a non-null pvBlock must have at least
  // MP_CLIENT_RECORD_BYTES readable bytes. The length is 0 for a null block. The answered word is
  // ignored; the status decides.
  return Request(pHandles, IOCTL_MP_ENGINE_RECOVERY, pvBlock, pvBlock ? MP_CLIENT_RECORD_BYTES : 0, &ulAnswer,
                 sizeof ulAnswer) == NO_ERROR;
}

BOOL CMM_ReadCounterBlock(const CMM_HANDLES* pHandles, MP_INTERRUPT_COUNTERS* pCounters) {
  if (!HasMiniport(pHandles) || !pCounters) return FALSE;
  MP_INTERRUPT_COUNTERS in{};
  MP_INTERRUPT_COUNTERS out{};
  ULONG cjReturned = 0;
  // Read into a local record first, so the caller's counters change only when a whole block came
  // back.
  if (Request(pHandles, IOCTL_MP_MOVE_MEMORY, &in, sizeof in, &out, sizeof out, &cjReturned) != NO_ERROR ||
      cjReturned != sizeof out)
    return FALSE;
  *pCounters = out;
  return TRUE;
}

BOOL CMM_ClearCounterBlock(const CMM_HANDLES* pHandles) {
  if (!HasMiniport(pHandles)) return FALSE;
  return Request(pHandles, IOCTL_MP_ZERO_MEMORY, nullptr, 0, nullptr, 0) == NO_ERROR;
}

BOOL CMM_AdjustClocks(const CMM_HANDLES* pHandles) {
  if (!HasMiniport(pHandles)) return FALSE;
  // The driver's value from the handle pair is the request's argument, which is why this call
  // needs the adapter's own pair and not just its miniport handle.
  MP_CLOCK_REQUEST in{static_cast<ULONG>(pHandles->ulValue)};
  return Request(pHandles, IOCTL_MP_ADJUST_CLOCKS, &in, sizeof in, nullptr, 0) == NO_ERROR;
}

// ---- the display driver's routines ----

BOOL CMM_DriverUseCounter(BOOL bAcquire, PVOID pvDriverContext, ULONG ulUsage) {
  ULONG kind;
  // An unlisted usage leaves before the driver's routine is looked up. As an example, bAcquire
  // TRUE with usage 5 sends DRVREQ_ACQUIRE_COUNT with ulKind 2.
  switch (ulUsage) {
    case 1: kind = 4; break;
    case 5: kind = 2; break;
    case 6: kind = 1; break;
    default: return FALSE;
  }
  // Loaded once into a local, because a later registration may replace the module-wide pointer:
  // the value tested must be the value called.
  PFN_CMMQS_ESCAPE_DISPATCH pfn = g_CmmModule.pfnEscapeDispatch;
  if (!pfn) return FALSE;
  PRIVATE_ESCAPE<DRVREQ_COUNT_REQUEST> request{};
  request.Header = {PRIVATE_ESCAPE_HEADER_SIZE, bAcquire ? DRVREQ_ACQUIRE_COUNT : DRVREQ_RELEASE_COUNT, 0, 0};
  request.Body.cjSize = DRVREQ_COUNT_SIZE;
  request.Body.ulReserved4 = 1;
  request.Body.ulKind = kind;
  // The driver finds its device through the surface object's device word; nothing else is filled.
  SURFOBJ so{};
  so.dhpdev = static_cast<DHPDEV>(pvDriverContext);
  // The routine's result is not used, so TRUE means that the request was sent, not that the
  // counter changed. The request and the surface object live on this stack frame and are gone
  // after the return.
  pfn(&so, ESC_PRIVATE_REQUEST, sizeof request, &request, 0, nullptr);
  return TRUE;
}

ULONG CMM_QueryDriverClientCount(PVOID pvDriverContext) {
  // One load for both the test and the call, as in CMM_DriverUseCounter.
  PFN_CMMQS_QUERY_CLIENT_COUNT pfn = g_CmmModule.pfnQueryClientCount;
  return pfn ? pfn(pvDriverContext) : 0;
}
