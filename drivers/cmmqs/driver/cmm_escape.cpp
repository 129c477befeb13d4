// The escape family 0x6xxxxx (service 68): the display driver hands its user-mode clients' requests to
// CMMQS_Escape, which checks the sizes and presence of the records for each code before any handler
// sees them, copies the input record where the handler works in place, and encodes the handler's
// result. Records come from user mode: nothing in them is trusted as an address, and a record that
// fails a check never reaches a handler.
#include <algorithm>
#include <cstring>

#include "cmm_escape.h"
#include "cmm_services.h"

namespace {

ULONG Encoded(ULONG ulResult) { return ulResult ^ CMMQS_ESCAPE_ENCODING; }

bool Is(ULONG cj, PVOID pv, ULONG ulSize) { return pv && cj == ulSize; }
bool AtLeast(ULONG cj, PVOID pv, ULONG ulSize) { return pv && cj >= ulSize; }

ULONG Dword(PVOID pv, unsigned index) {
  ULONG v;
  std::memcpy(&v, static_cast<PUCHAR>(pv) + 4 * index, sizeof v);
  return v;
}

void SetSizeField(PVOID pvOut, ULONG ulSize) { std::memcpy(pvOut, &ulSize, sizeof ulSize); }

// The queue-server codes whose handler works on a copy of the input in the output buffer.
ULONG InPlace(CMM_CLIENT* pClient, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut, ULONG ulSize,
              ULONG (*pfnHandler)(CMM_CLIENT*, PVOID)) {
  if (!Is(cjIn, pvIn, ulSize) || !Is(cjOut, pvOut, ulSize)) return Encoded(QS_ERR_BAD_SIZE);
  std::memcpy(pvOut, pvIn, ulSize);
  return Encoded(pfnHandler(pClient, pvOut));
}

ULONG CheckVersion(CMM_CLIENT* pClient, ULONG cjIn, PVOID pvIn) {
  if (!QS_EngineStartRecorded(pClient)) return Encoded(QS_VERSION_ENGINE_NOT_STARTED);
  if (!AtLeast(cjIn, pvIn, sizeof(ULONG))) return QSESC_VERSION_NO_INPUT;
  ULONG v = Dword(pvIn, 0);
  if (v == QS_CLIENT_INTERFACE_VERSION) return Encoded(CMM_OK);
  return Encoded(v < QS_CLIENT_INTERFACE_VERSION ? QS_VERSION_CLIENT_OLDER : QS_VERSION_CLIENT_NEWER);
}

ULONG QueueServerEscape(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  switch (ulCode) {
    case QSESC_CHECK_VERSION:
      return CheckVersion(pClient, cjIn, pvIn);
    case QSESC_ALLOC_COMMAND_BUFFER:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_CMDBUF_REQUEST_SIZE, &QS_AllocCommandBuffer);
    case QSESC_FREE_COMMAND_BUFFER:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_CMDBUF_REQUEST_SIZE, &QS_FreeCommandBuffer);
    case QSESC_SUBMIT_BUFFER:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_CMDBUF_REQUEST_SIZE, &QS_SubmitBuffer);
    case QSESC_WAIT_TIME_STAMP:
      if (!Is(cjIn, pvIn, QS_WAIT_STAMP_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      return Encoded(QS_WaitTimeStamp(pClient, Dword(pvIn, 0), Dword(pvIn, 1), Dword(pvIn, 2)));
    case QSESC_WAIT_ANY_TIME_STAMP:
      if (!Is(cjIn, pvIn, QS_WAIT_STAMP_EX_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      return Encoded(QS_WaitAnyTimeStamp(pClient, Dword(pvIn, 0), Dword(pvIn, 1), Dword(pvIn, 2), Dword(pvIn, 3)));
    case QSESC_WAIT_TIME_STAMP_EX:
      if (!Is(cjIn, pvIn, QS_WAIT_STAMP_EX_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      return Encoded(QS_WaitTimeStampEx(pClient, Dword(pvIn, 0), Dword(pvIn, 1), Dword(pvIn, 2), Dword(pvIn, 3)));
    case QSESC_QUERY_CAPS:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_CAPS_SIZE, &QS_QueryCaps);
    case QSESC_CREATE_CONTEXT: {
      if (!Is(cjIn, pvIn, QS_CREATE_CONTEXT_SIZE) || !Is(cjOut, pvOut, QS_CREATE_CONTEXT_SIZE))
        return Encoded(QS_ERR_BAD_SIZE);
      std::memcpy(pvOut, pvIn, QS_CREATE_CONTEXT_SIZE);
      return Encoded(QS_CreateContext(pClient, pvOut, 1));
    }
    case QSESC_DESTROY_CONTEXT:
      if (!Is(cjIn, pvIn, QS_HANDLE_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      return Encoded(QS_DestroyContext(pClient, Dword(pvIn, 0)));
    case QSESC_NOP:
      return Encoded(CMM_OK);
    case QSESC_FLUSH:
      return Encoded(QS_Flush(pClient));
    case QSESC_ATTACH_WINDOW:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_ATTACH_WINDOW_SIZE, &QS_AttachWindow);
    case QSESC_DETACH_WINDOW:
      if (!Is(cjIn, pvIn, QS_HANDLE_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      return Encoded(QS_DetachWindow(pClient, Dword(pvIn, 0)));
    case QSESC_QUEUE_CONTROL: {
      if (!Is(cjIn, pvIn, QS_QUEUE_CONTROL_REQUEST_SIZE) || !Is(cjOut, pvOut, QS_QUEUE_CONTROL_REQUEST_SIZE))
        return Encoded(QS_ERR_BAD_SIZE);
      // Reading the recovery log would have the miniport write registry bytes to an address that the
      // caller chose: not from the escape path.
      if (static_cast<const QS_QUEUE_CONTROL_REQUEST*>(pvIn)->flFlags == QS_QUEUE_CONTROL_READ_LOG)
        return Encoded(QS_ERR_BAD_PARAMETER);
      std::memcpy(pvOut, pvIn, QS_QUEUE_CONTROL_REQUEST_SIZE);
      return Encoded(QS_QueueControl(pClient, static_cast<QS_QUEUE_CONTROL_REQUEST*>(pvOut)));
    }
    case QSESC_REFRESH_WRITE_BACK:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_WRITEBACK_REQUEST_SIZE, &QS_RefreshWriteBack);
    case QSESC_QUERY_CONTEXT_STAMP: {
      // The handler reads the whole request and writes a whole answer, so both are checked whole.
      if (!AtLeast(cjIn, pvIn, QS_CONTEXT_STAMP_REQUEST_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
      QS_CONTEXT_STAMP_ANSWER* pAnswer = nullptr;
      if (pvOut || cjOut) {
        if (!AtLeast(cjOut, pvOut, QS_CONTEXT_STAMP_ANSWER_SIZE)) return Encoded(QS_ERR_BAD_SIZE);
        pAnswer = static_cast<QS_CONTEXT_STAMP_ANSWER*>(pvOut);
      }
      QS_CONTEXT_STAMP_REQUEST request;
      std::memcpy(&request, pvIn, sizeof request);
      return Encoded(QS_QueryContextStamp(pClient, &request, pAnswer));
    }
    case QSESC_DRM_OPEN:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_DRM_OPEN_SIZE, &QS_DrmOpen);
    case QSESC_DRM_LOCK:
      return InPlace(pClient, cjIn, pvIn, cjOut, pvOut, QS_DRM_LOCK_SIZE, &QS_DrmLock);
    case QSESC_DRM_GET_CLIP_RECTS: {
      if (!pvIn || (cjIn != QS_DRM_CLIP_SIZE && cjIn != QS_DRM_CLIP_LONG_SIZE) || !AtLeast(cjOut, pvOut, QS_DRM_CLIP_SIZE))
        return Encoded(QS_ERR_BAD_SIZE);
      // The handler answers into the form the record's size field names and writes as many rectangles
      // after it as the room at +12 says. Only this layer knows the output's size: the long form needs
      // its 48 bytes, and whatever the size field says, the room is cut to the rectangles that fit
      // after a header of that size (none when the output does not hold the header).
      const ULONG form = Dword(pvIn, 0);
      if (form == QS_DRM_CLIP_LONG_SIZE && cjOut < form) return Encoded(QS_ERR_BAD_SIZE);
      const ULONG header = std::max(form, QS_DRM_CLIP_SIZE);
      ULONG room = Dword(pvIn, QS_DRM_CLIP_ROOM_OFFSET / 4);
      room = cjOut >= header ? std::min(room, (cjOut - header) / QS_DRM_CLIP_RECT_SIZE) : 0;
      std::memcpy(pvOut, pvIn, QS_DRM_CLIP_SIZE);
      std::memcpy(static_cast<PUCHAR>(pvOut) + QS_DRM_CLIP_ROOM_OFFSET, &room, sizeof room);
      return Encoded(QS_DrmGetClipRects(pClient, pvOut));
    }
    default:
      return CMMESC_UNSUPPORTED;
  }
}

// The memory-manager codes: input failures answer 104, output failures 105; where the table says so,
// the output's size field is written before the handler runs.
ULONG MemoryEscape(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  auto in = [&](ULONG ulSize) { return Is(cjIn, pvIn, ulSize); };
  auto out = [&](ULONG ulSize) { return Is(cjOut, pvOut, ulSize); };
  switch (ulCode) {
    case CMMESC_ALLOC_MEMORY: {
      if (!in(CMM_MEMORY_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_MEMORY_ANSWER_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      CMM_MEMORY_REQUEST request;
      std::memcpy(&request, pvIn, sizeof request);
      // The data pointer of usage 7 would later be called as a routine: only the driver's own
      // service call may hand one over.
      if (request.ulUsage == CMM_MEMORY_USAGE_USER_ROUTINE) return Encoded(CMM_ERR_BAD_INPUT);
      request.pvData = nullptr;
      SetSizeField(pvOut, CMM_MEMORY_ANSWER_SIZE);
      return Encoded(CMM_AllocMemory(pClient, &request, pvOut));
    }
    case CMMESC_FREE_MEMORY: {
      if (!in(CMM_MEMORY_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      CMM_MEMORY_REQUEST request;
      std::memcpy(&request, pvIn, sizeof request);
      request.pvData = nullptr;
      return Encoded(CMM_FreeMemory(pClient, &request));
    }
    case CMMESC_ALLOC_SURFACE:
      if (!in(CMM_ALLOC_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_SURFACE_DESC_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, CMM_SURFACE_DESC_SIZE);
      return Encoded(CMM_AllocSurface(pClient, pvIn, pvOut));
    case CMMESC_FREE_SURFACE:
      if (!in(CMM_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      return Encoded(CMM_FreeSurface(pClient, pvIn));
    case CMMESC_LOCK_SURFACE:
    case CMMESC_DESCRIBE_SURFACE:
    case CMMESC_RESTORE_SURFACE: {
      if (!in(CMM_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_SURFACE_DESC_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, CMM_SURFACE_DESC_SIZE);
      auto* handler = ulCode == CMMESC_LOCK_SURFACE       ? &CMM_LockSurface
                      : ulCode == CMMESC_DESCRIBE_SURFACE ? &CMM_DescribeSurface
                                                          : &CMM_RestoreSurface;
      return Encoded(handler(pClient, pvIn, pvOut));
    }
    case CMMESC_SET_SURFACE_TILING:
      if (!in(CMM_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      return Encoded(CMM_SetSurfaceTiling(pClient, pvIn));
    case CMMESC_RELEASE_SURFACE_REGISTERS:
      if (!in(CMM_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      return Encoded(CMM_ReleaseSurfaceRegisters(pClient, pvIn));
    case CMMESC_QUERY_STATISTICS:
      if (!AtLeast(cjOut, pvOut, CMM_MEMORY_STATS_MIN_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, cjOut);
      return Encoded(CMM_QueryStatistics(pClient, pvOut));
    case CMMESC_DIAGNOSTICS: {
      if (!in(CMM_DIAG_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_DIAG_ANSWER_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      CMM_DIAG_REQUEST request;
      std::memcpy(&request, pvIn, sizeof request);
      // These commands write dumps through the request's buffer pointer, which from user mode comes
      // with no size: refused here.
      switch (request.ulCommand) {
        case CMM_DIAG_HEAP_DUMP:
        case CMM_DIAG_LIST_DUMP:
        case CMM_DIAG_VERSION_DUMP:
        case CMM_DIAG_COUNTER_SNAPSHOT:
          return Encoded(CMM_ERR_BAD_OUTPUT);
        default:
          break;
      }
      request.pvBuffer = nullptr;
      SetSizeField(pvOut, CMM_DIAG_ANSWER_SIZE);
      return Encoded(CMM_Diagnostics(pClient, &request, static_cast<CMM_DIAG_ANSWER*>(pvOut)));
    }
    case CMMESC_MAP_MEMORY:
      if (!in(CMM_MAP_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_MAP_ANSWER_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, CMM_MAP_ANSWER_SIZE);
      return Encoded(CMM_MapMemory(pClient, pvIn, pvOut));
    case CMMESC_UNMAP_MEMORY:
      if (!in(CMM_MAP_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      return Encoded(CMM_UnmapMemory(pClient, pvIn));
    case CMMESC_RELEASE_SURFACE_BLOCKS:
      if (!in(CMM_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (cjOut || pvOut) return Encoded(CMM_ERR_BAD_OUTPUT);
      return Encoded(CMM_ReleaseSurfaceBlocks(pClient, pvIn));
    case CMMESC_QUERY_POOL_USAGE:
      if (!in(CMM_POOL_USAGE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!AtLeast(cjOut, pvOut, CMM_POOL_USAGE_MIN_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, cjOut);
      return Encoded(CMM_QueryPoolUsage(pClient, pvIn, pvOut));
    case CMMESC_ALLOC_HW_SLOTS: {
      if (!in(CMM_SLOT_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      auto* pRequest = static_cast<CMM_SLOT_REQUEST*>(pvIn);
      // The handler writes max(count, 1) slot numbers: the output holds exactly that many.
      ULONG ulSlots;
      if (!CMM_SlotArrayBytes(pRequest->ulCount, &ulSlots) || !out(ulSlots)) return Encoded(CMM_ERR_BAD_OUTPUT);
      pRequest->pulSlots = static_cast<PULONG>(pvOut);
      return Encoded(CMM_AllocHwSlots(pClient, pRequest));
    }
    case CMMESC_FREE_HW_SLOTS: {
      // The slot numbers follow the request in the escape buffer; a pointer in the request is not used.
      if (!pvIn || cjIn < CMM_SLOT_REQUEST_SIZE) return Encoded(CMM_ERR_BAD_INPUT);
      CMM_SLOT_REQUEST request;
      std::memcpy(&request, pvIn, sizeof request);
      ULONG ulSlots;
      if (!CMM_SlotArrayBytes(request.ulCount, &ulSlots) || cjIn - CMM_SLOT_REQUEST_SIZE != ulSlots)
        return Encoded(CMM_ERR_BAD_INPUT);
      request.pulSlots = reinterpret_cast<PULONG>(static_cast<PUCHAR>(pvIn) + CMM_SLOT_REQUEST_SIZE);
      return Encoded(CMM_FreeHwSlots(pClient, &request));
    }
    case CMMESC_ALLOC_BUFFER_SURFACE:
      if (!pvIn || (cjIn != CMM_BUFFER_REQUEST_SIZE && cjIn != CMM_BUFFER_REQUEST_LONG_SIZE))
        return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_SURFACE_DESC_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, CMM_SURFACE_DESC_SIZE);
      return Encoded(CMM_AllocBufferSurface(pClient, pvIn, pvOut));
    case CMMESC_MAP_SURFACE_TO_PROCESS:
      if (!in(CMM_MAP_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      if (!out(CMM_MAP_SURFACE_ANSWER_SIZE)) return Encoded(CMM_ERR_BAD_OUTPUT);
      SetSizeField(pvOut, CMM_MAP_SURFACE_ANSWER_SIZE);
      return Encoded(CMM_MapSurfaceToProcess(pClient, pvIn, pvOut));
    case CMMESC_UNMAP_SURFACE_FROM_PROCESS:
      if (!in(CMM_MAP_SURFACE_REQUEST_SIZE)) return Encoded(CMM_ERR_BAD_INPUT);
      return Encoded(CMM_UnmapSurfaceFromProcess(pClient, pvIn));
    default:
      return CMMESC_UNSUPPORTED;
  }
}

}  // namespace

BOOL CMM_SlotArrayBytes(ULONG ulCount, ULONG* pulBytes) {
  ULONG n = ulCount ? ulCount : 1;
  if (n > CMM_SLOT_MAX_COUNT) return FALSE;
  *pulBytes = n * sizeof(ULONG);
  return TRUE;
}

BOOL CMM_EscapeCodeSupported(ULONG ulCode) {
  for (const CMM_ESCAPE_CODE& c : kEscapeCodes)
    if (c.ulCode == ulCode) return c.bHandled;
  return FALSE;
}

extern "C" ULONG CMMQS_Escape(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  // The two most frequent codes first.
  if (ulCode == QSESC_SUBMIT_BUFFER || ulCode == QSESC_ALLOC_COMMAND_BUFFER)
    return QueueServerEscape(pClient, ulCode, cjIn, pvIn, cjOut, pvOut);
  if (ulCode == CMMESC_QUERY_SUPPORT) {
    if (!Is(cjIn, pvIn, sizeof(ULONG))) return CMMESC_BAD_INPUT_SIZE;
    if (cjOut != 0) return CMMESC_BAD_OUTPUT_SIZE;
    return CMM_EscapeCodeSupported(Dword(pvIn, 0)) ? CMMESC_SUPPORTED : CMMESC_UNSUPPORTED;
  }
  if (ulCode == CMMESC_GET_VERSION) {
    if (cjIn != 0) return CMMESC_BAD_INPUT_SIZE;
    if (!Is(cjOut, pvOut, sizeof(ULONG))) return CMMESC_BAD_OUTPUT_SIZE;
    SetSizeField(pvOut, CMMQS_ESCAPE_VERSION);
    return CMMESC_SUPPORTED;
  }
  if (ulCode >= QSESC_CHECK_VERSION && ulCode <= QSESC_DRM_GET_CLIP_RECTS)
    return QueueServerEscape(pClient, ulCode, cjIn, pvIn, cjOut, pvOut);
  if (ulCode >= CMMESC_ALLOC_MEMORY && ulCode <= CMMESC_UNMAP_SURFACE_FROM_PROCESS)
    return MemoryEscape(pClient, ulCode, cjIn, pvIn, cjOut, pvOut);
  return CMMESC_UNSUPPORTED;
}
