// The escape family 0x6xxxxx (service 68): the display driver hands its user-mode clients' requests to
// CMMQS_Escape, which checks the sizes and presence of the records for each code before any handler
// sees them, copies the input record where the handler works in place, and encodes the handler's
// result. Records come from user mode: nothing in them is trusted as an address, and a record that
// fails a check never reaches a handler.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "cmm_escape.h"
#include "cmm_services.h"
#include "code_tables.h"

namespace {

ULONG Encoded(ULONG ulResult) { return ulResult ^ CMMQS_ESCAPE_ENCODING; }

bool AtLeast(ULONG cj, PVOID pv, ULONG ulSize) { return pv && cj >= ulSize; }

ULONG Dword(PVOID pv, unsigned index) {
  ULONG v;
  std::memcpy(&v, static_cast<PUCHAR>(pv) + 4 * index, sizeof v);
  return v;
}

void SetSizeField(PVOID pvOut, ULONG ulSize) { std::memcpy(pvOut, &ulSize, sizeof ulSize); }

// One escape call as the table's handlers see it, after the row's size checks have passed.
struct EscapeCall {
  CMM_CLIENT* pClient;
  ULONG cjIn;
  PVOID pvIn;
  ULONG cjOut;
  PVOID pvOut;
};
// A handler answers the final value (encoded, or plain where the code answers plain).
using EscapeHandler = ULONG (*)(const EscapeCall&);

// What a record's size and presence must be.
enum class Size : UCHAR {
  Any,       // not looked at
  Exact,     // this size, record present
  AtLeast,   // at least this size, record present
  Either,    // one of two sizes, record present
  Optional,  // no record and size 0, or at least this size with the record present
  Zero,      // size 0; the address is not looked at
  None,      // size 0 and no record
};
struct SizeRule {
  Size eKind;
  ULONG ulSize;
  ULONG ulOther;  // the second size of Either
};
constexpr SizeRule kAny{Size::Any, 0, 0}, kZero{Size::Zero, 0, 0}, kNone{Size::None, 0, 0};
constexpr SizeRule Exactly(ULONG ulSize) { return {Size::Exact, ulSize, 0}; }
constexpr SizeRule AtLeastOf(ULONG ulSize) { return {Size::AtLeast, ulSize, 0}; }
constexpr SizeRule EitherOf(ULONG ulSize, ULONG ulOther) { return {Size::Either, ulSize, ulOther}; }
constexpr SizeRule OptionalOf(ULONG ulSize) { return {Size::Optional, ulSize, 0}; }

bool Passes(const SizeRule& r, ULONG cj, PVOID pv) {
  switch (r.eKind) {
    case Size::Any: return true;
    case Size::Exact: return pv && cj == r.ulSize;
    case Size::AtLeast: return pv && cj >= r.ulSize;
    case Size::Either: return pv && (cj == r.ulSize || cj == r.ulOther);
    case Size::Optional: return (!pv && !cj) || (pv && cj >= r.ulSize);
    case Size::Zero: return cj == 0;
    case Size::None: return !pv && !cj;
  }
  return false;
}

struct EscapeRow {
  ULONG ulCode;
  SizeRule In, Out;
  EscapeHandler pfnHandler;
};

// The answers of a failed input or output check, by the code's group: the support and version codes
// answer plain 3 and 4, the queue server 2048 for either, the memory manager 104 and 105.
ULONG BadInput(ULONG ulCode) {
  if (ulCode < QSESC_CHECK_VERSION) return CMMESC_BAD_INPUT_SIZE;
  return Encoded(ulCode < CMMESC_ALLOC_MEMORY ? QS_ERR_BAD_SIZE : CMM_ERR_BAD_INPUT);
}
ULONG BadOutput(ULONG ulCode) {
  if (ulCode < QSESC_CHECK_VERSION) return CMMESC_BAD_OUTPUT_SIZE;
  return Encoded(ulCode < CMMESC_ALLOC_MEMORY ? QS_ERR_BAD_SIZE : CMM_ERR_BAD_OUTPUT);
}

// The queue-server codes whose handler works on a copy of the input in the output buffer.
template <ULONG ulSize, ULONG (*pfnHandler)(CMM_CLIENT*, PVOID)>
ULONG InPlace(const EscapeCall& c) {
  std::memcpy(c.pvOut, c.pvIn, ulSize);
  return Encoded(pfnHandler(c.pClient, c.pvOut));
}

ULONG QuerySupport(const EscapeCall& c) {
  return CMM_EscapeCodeSupported(Dword(c.pvIn, 0)) ? CMMESC_SUPPORTED : CMMESC_UNSUPPORTED;
}

ULONG GetVersion(const EscapeCall& c) {
  SetSizeField(c.pvOut, CMMQS_ESCAPE_VERSION);
  return CMMESC_SUPPORTED;
}

ULONG CheckVersion(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  if (!QS_EngineStartRecorded(pClient)) return Encoded(QS_VERSION_ENGINE_NOT_STARTED);
  if (!AtLeast(cjIn, pvIn, sizeof(ULONG))) return QSESC_VERSION_NO_INPUT;
  ULONG v = Dword(pvIn, 0);
  if (v == QS_CLIENT_INTERFACE_VERSION) return Encoded(CMM_OK);
  return Encoded(v < QS_CLIENT_INTERFACE_VERSION ? QS_VERSION_CLIENT_OLDER : QS_VERSION_CLIENT_NEWER);
}

ULONG CreateContext(const EscapeCall& c) {
  std::memcpy(c.pvOut, c.pvIn, QS_CREATE_CONTEXT_SIZE);
  return Encoded(QS_CreateContext(c.pClient, c.pvOut, 1));
}

ULONG QueueControl(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  // Reading the recovery log would have the miniport write registry bytes to an address that the
  // caller chose: not from the escape path.
  if (static_cast<const QS_QUEUE_CONTROL_REQUEST*>(pvIn)->flFlags == QS_QUEUE_CONTROL_READ_LOG)
    return Encoded(QS_ERR_BAD_PARAMETER);
  std::memcpy(pvOut, pvIn, QS_QUEUE_CONTROL_REQUEST_SIZE);
  return Encoded(QS_QueueControl(pClient, static_cast<QS_QUEUE_CONTROL_REQUEST*>(pvOut)));
}

ULONG QueryContextStamp(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  // The handler reads +12/+16 only when an answer is wanted and +20..+36 only under set-up bit 2: what
  // the client passed goes into a zeroed request, so a short record reads zeros past its end. The answer
  // is written whole, so it is checked whole.
  QS_CONTEXT_STAMP_ANSWER* pAnswer = static_cast<QS_CONTEXT_STAMP_ANSWER*>(pvOut);
  QS_CONTEXT_STAMP_REQUEST request{};
  std::memcpy(&request, pvIn, std::min<ULONG>(cjIn, sizeof request));
  return Encoded(QS_QueryContextStamp(pClient, &request, pAnswer));
}

ULONG DrmGetClipRects(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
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

ULONG AllocMemory(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  CMM_MEMORY_REQUEST request;
  std::memcpy(&request, pvIn, sizeof request);
  // The data pointer of usage 7 would later be called as a routine: only the driver's own
  // service call may hand one over.
  if (request.ulUsage == CMM_MEMORY_USAGE_USER_ROUTINE) return Encoded(CMM_ERR_BAD_INPUT);
  request.pvData = nullptr;
  SetSizeField(pvOut, CMM_MEMORY_ANSWER_SIZE);
  return Encoded(CMM_AllocMemory(pClient, &request, pvOut));
}

ULONG FreeMemory(const EscapeCall& c) {
  CMM_MEMORY_REQUEST request;
  std::memcpy(&request, c.pvIn, sizeof request);
  request.pvData = nullptr;
  return Encoded(CMM_FreeMemory(c.pClient, &request));
}

// The memory-manager codes that put the output record's size into its first dword before the handler
// runs: a fixed size, or (ulSize 0) the output size passed.
template <ULONG ulSize, ULONG (*pfnHandler)(CMM_CLIENT*, PVOID, PVOID)>
ULONG SizedAnswer(const EscapeCall& c) {
  SetSizeField(c.pvOut, ulSize ? ulSize : c.cjOut);
  return Encoded(pfnHandler(c.pClient, c.pvIn, c.pvOut));
}

template <ULONG (*pfnHandler)(CMM_CLIENT*, PVOID)>
ULONG InputOnly(const EscapeCall& c) {
  return Encoded(pfnHandler(c.pClient, c.pvIn));
}

ULONG QueryStatistics(const EscapeCall& c) {
  SetSizeField(c.pvOut, c.cjOut);
  return Encoded(CMM_QueryStatistics(c.pClient, c.pvOut));
}

ULONG Diagnostics(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  CMM_DIAG_REQUEST request;
  std::memcpy(&request, pvIn, sizeof request);
  // These commands write dumps through the request's buffer pointer, which from user mode comes
  // with no size: refused here.
  switch (request.ulCommand) {
    case CMM_DIAG_HEAP_DUMP:
    case CMM_DIAG_LIST_DUMP:
    case CMM_DIAG_VERSION_DUMP:
    case CMM_DIAG_COUNTER_SNAPSHOT: return Encoded(CMM_ERR_BAD_OUTPUT);
    default: break;
  }
  CMM_SetDiagBuffer(&request, nullptr);
  SetSizeField(pvOut, CMM_DIAG_ANSWER_SIZE);
  return Encoded(CMM_Diagnostics(pClient, &request, static_cast<CMM_DIAG_ANSWER*>(pvOut)));
}

ULONG AllocHwSlots(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  auto* pRequest = static_cast<CMM_SLOT_REQUEST*>(pvIn);
  // The handler writes max(count, 1) slot numbers: the output holds exactly that many.
  ULONG ulSlots;
  if (!CMM_SlotArrayBytes(pRequest->ulCount, &ulSlots) || !pvOut || cjOut != ulSlots)
    return Encoded(CMM_ERR_BAD_OUTPUT);
  pRequest->pulSlots = static_cast<PULONG>(pvOut);
  return Encoded(CMM_AllocHwSlots(pClient, pRequest));
}

ULONG FreeHwSlots(const EscapeCall& c) {
  auto [pClient, cjIn, pvIn, cjOut, pvOut] = c;
  // The slot numbers follow the request in the escape buffer; a pointer in the request is not used.
  CMM_SLOT_REQUEST request;
  std::memcpy(&request, pvIn, sizeof request);
  ULONG ulSlots;
  if (!CMM_SlotArrayBytes(request.ulCount, &ulSlots) || cjIn - CMM_SLOT_REQUEST_SIZE != ulSlots)
    return Encoded(CMM_ERR_BAD_INPUT);
  request.pulSlots = reinterpret_cast<PULONG>(static_cast<PUCHAR>(pvIn) + CMM_SLOT_REQUEST_SIZE);
  return Encoded(CMM_FreeHwSlots(pClient, &request));
}

ULONG WaitTimeStamp(const EscapeCall& c) {
  return Encoded(QS_WaitTimeStamp(c.pClient, Dword(c.pvIn, 0), Dword(c.pvIn, 1), Dword(c.pvIn, 2)));
}
ULONG WaitAnyTimeStamp(const EscapeCall& c) {
  return Encoded(
      QS_WaitAnyTimeStamp(c.pClient, Dword(c.pvIn, 0), Dword(c.pvIn, 1), Dword(c.pvIn, 2), Dword(c.pvIn, 3)));
}
ULONG WaitTimeStampEx(const EscapeCall& c) {
  return Encoded(QS_WaitTimeStampEx(c.pClient, Dword(c.pvIn, 0), Dword(c.pvIn, 1), Dword(c.pvIn, 2), Dword(c.pvIn, 3)));
}
ULONG DestroyContext(const EscapeCall& c) { return Encoded(QS_DestroyContext(c.pClient, Dword(c.pvIn, 0))); }
ULONG DetachWindow(const EscapeCall& c) { return Encoded(QS_DetachWindow(c.pClient, Dword(c.pvIn, 0))); }
ULONG Nop(const EscapeCall&) { return Encoded(CMM_OK); }
ULONG Flush(const EscapeCall& c) { return Encoded(QS_Flush(c.pClient)); }

// Every code with the sizes its records must have and its handler, in code order. A record that fails
// its row's check never reaches the handler, and nothing is copied or written.
constexpr EscapeRow kEscapeRows[] = {
    {CMMESC_QUERY_SUPPORT, Exactly(sizeof(ULONG)), kZero, QuerySupport},
    {CMMESC_GET_VERSION, kZero, Exactly(sizeof(ULONG)), GetVersion},
    {QSESC_CHECK_VERSION, kAny, kAny, CheckVersion},
    {QSESC_ALLOC_COMMAND_BUFFER, Exactly(QS_CMDBUF_REQUEST_SIZE), Exactly(QS_CMDBUF_REQUEST_SIZE),
     InPlace<QS_CMDBUF_REQUEST_SIZE, QS_AllocCommandBuffer>},
    {QSESC_FREE_COMMAND_BUFFER, Exactly(QS_CMDBUF_REQUEST_SIZE), Exactly(QS_CMDBUF_REQUEST_SIZE),
     InPlace<QS_CMDBUF_REQUEST_SIZE, QS_FreeCommandBuffer>},
    {QSESC_SUBMIT_BUFFER, Exactly(QS_CMDBUF_REQUEST_SIZE), Exactly(QS_CMDBUF_REQUEST_SIZE),
     InPlace<QS_CMDBUF_REQUEST_SIZE, QS_SubmitBuffer>},
    {QSESC_WAIT_TIME_STAMP, Exactly(QS_WAIT_STAMP_SIZE), kAny, WaitTimeStamp},
    {QSESC_WAIT_ANY_TIME_STAMP, Exactly(QS_WAIT_STAMP_EX_SIZE), kAny, WaitAnyTimeStamp},
    {QSESC_WAIT_TIME_STAMP_EX, Exactly(QS_WAIT_STAMP_EX_SIZE), kAny, WaitTimeStampEx},
    {QSESC_QUERY_CAPS, Exactly(QS_CAPS_SIZE), Exactly(QS_CAPS_SIZE), InPlace<QS_CAPS_SIZE, QS_QueryCaps>},
    {QSESC_CREATE_CONTEXT, Exactly(QS_CREATE_CONTEXT_SIZE), Exactly(QS_CREATE_CONTEXT_SIZE), CreateContext},
    {QSESC_DESTROY_CONTEXT, Exactly(QS_HANDLE_SIZE), kAny, DestroyContext},
    {QSESC_NOP, kAny, kAny, Nop},
    {QSESC_FLUSH, kAny, kAny, Flush},
    {QSESC_ATTACH_WINDOW, Exactly(QS_ATTACH_WINDOW_SIZE), Exactly(QS_ATTACH_WINDOW_SIZE),
     InPlace<QS_ATTACH_WINDOW_SIZE, QS_AttachWindow>},
    {QSESC_DETACH_WINDOW, Exactly(QS_HANDLE_SIZE), kAny, DetachWindow},
    {QSESC_QUEUE_CONTROL, Exactly(QS_QUEUE_CONTROL_REQUEST_SIZE), Exactly(QS_QUEUE_CONTROL_REQUEST_SIZE), QueueControl},
    {QSESC_REFRESH_WRITE_BACK, Exactly(QS_WRITEBACK_REQUEST_SIZE), Exactly(QS_WRITEBACK_REQUEST_SIZE),
     InPlace<QS_WRITEBACK_REQUEST_SIZE, QS_RefreshWriteBack>},
    {QSESC_QUERY_CONTEXT_STAMP, AtLeastOf(sizeof(ULONG)), OptionalOf(QS_CONTEXT_STAMP_ANSWER_SIZE),
     QueryContextStamp},
    {QSESC_DRM_OPEN, Exactly(QS_DRM_OPEN_SIZE), Exactly(QS_DRM_OPEN_SIZE), InPlace<QS_DRM_OPEN_SIZE, QS_DrmOpen>},
    {QSESC_DRM_LOCK, Exactly(QS_DRM_LOCK_SIZE), Exactly(QS_DRM_LOCK_SIZE), InPlace<QS_DRM_LOCK_SIZE, QS_DrmLock>},
    {QSESC_DRM_GET_CLIP_RECTS, EitherOf(QS_DRM_CLIP_SIZE, QS_DRM_CLIP_LONG_SIZE), AtLeastOf(QS_DRM_CLIP_SIZE),
     DrmGetClipRects},
    {CMMESC_ALLOC_MEMORY, Exactly(CMM_MEMORY_REQUEST_SIZE), Exactly(CMM_MEMORY_ANSWER_SIZE), AllocMemory},
    {CMMESC_FREE_MEMORY, Exactly(CMM_MEMORY_REQUEST_SIZE), kAny, FreeMemory},
    {CMMESC_ALLOC_SURFACE, Exactly(CMM_ALLOC_REQUEST_SIZE), Exactly(CMM_SURFACE_DESC_SIZE),
     SizedAnswer<CMM_SURFACE_DESC_SIZE, CMM_AllocSurface>},
    {CMMESC_FREE_SURFACE, Exactly(CMM_SURFACE_REQUEST_SIZE), kAny, InputOnly<CMM_FreeSurface>},
    {CMMESC_LOCK_SURFACE, Exactly(CMM_SURFACE_REQUEST_SIZE), Exactly(CMM_SURFACE_DESC_SIZE),
     SizedAnswer<CMM_SURFACE_DESC_SIZE, CMM_LockSurface>},
    {CMMESC_DESCRIBE_SURFACE, Exactly(CMM_SURFACE_REQUEST_SIZE), Exactly(CMM_SURFACE_DESC_SIZE),
     SizedAnswer<CMM_SURFACE_DESC_SIZE, CMM_DescribeSurface>},
    {CMMESC_RESTORE_SURFACE, Exactly(CMM_SURFACE_REQUEST_SIZE), Exactly(CMM_SURFACE_DESC_SIZE),
     SizedAnswer<CMM_SURFACE_DESC_SIZE, CMM_RestoreSurface>},
    {CMMESC_SET_SURFACE_TILING, Exactly(CMM_SURFACE_REQUEST_SIZE), kAny, InputOnly<CMM_SetSurfaceTiling>},
    {CMMESC_RELEASE_SURFACE_REGISTERS, Exactly(CMM_SURFACE_REQUEST_SIZE), kAny, InputOnly<CMM_ReleaseSurfaceRegisters>},
    {CMMESC_QUERY_STATISTICS, kAny, AtLeastOf(CMM_MEMORY_STATS_MIN_SIZE), QueryStatistics},
    {CMMESC_DIAGNOSTICS, Exactly(CMM_DIAG_REQUEST_SIZE), Exactly(CMM_DIAG_ANSWER_SIZE), Diagnostics},
    {CMMESC_MAP_MEMORY, Exactly(CMM_MAP_REQUEST_SIZE), Exactly(CMM_MAP_ANSWER_SIZE),
     SizedAnswer<CMM_MAP_ANSWER_SIZE, CMM_MapMemory>},
    {CMMESC_UNMAP_MEMORY, Exactly(CMM_MAP_REQUEST_SIZE), kAny, InputOnly<CMM_UnmapMemory>},
    {CMMESC_RELEASE_SURFACE_BLOCKS, Exactly(CMM_SURFACE_REQUEST_SIZE), kNone, InputOnly<CMM_ReleaseSurfaceBlocks>},
    {CMMESC_QUERY_POOL_USAGE, Exactly(CMM_POOL_USAGE_REQUEST_SIZE), AtLeastOf(CMM_POOL_USAGE_MIN_SIZE),
     SizedAnswer<0, CMM_QueryPoolUsage>},
    {CMMESC_ALLOC_HW_SLOTS, Exactly(CMM_SLOT_REQUEST_SIZE), kAny, AllocHwSlots},
    {CMMESC_FREE_HW_SLOTS, AtLeastOf(CMM_SLOT_REQUEST_SIZE), kAny, FreeHwSlots},
    {CMMESC_ALLOC_BUFFER_SURFACE, EitherOf(CMM_BUFFER_REQUEST_SIZE, CMM_BUFFER_REQUEST_LONG_SIZE),
     Exactly(CMM_SURFACE_DESC_SIZE), SizedAnswer<CMM_SURFACE_DESC_SIZE, CMM_AllocBufferSurface>},
    {CMMESC_MAP_SURFACE_TO_PROCESS, Exactly(CMM_MAP_SURFACE_REQUEST_SIZE), Exactly(CMM_MAP_SURFACE_ANSWER_SIZE),
     SizedAnswer<CMM_MAP_SURFACE_ANSWER_SIZE, CMM_MapSurfaceToProcess>},
    {CMMESC_UNMAP_SURFACE_FROM_PROCESS, Exactly(CMM_MAP_SURFACE_REQUEST_SIZE), kAny,
     InputOnly<CMM_UnmapSurfaceFromProcess>},
};
// Searched by halves, by the dispatch and the support query alike.
static_assert(CodesAscend(kEscapeRows), "escape codes must ascend, each once");

}  // namespace

BOOL CMM_SlotArrayBytes(ULONG ulCount, ULONG* pulBytes) {
  ULONG n = ulCount ? ulCount : 1;
  if (n > CMM_SLOT_MAX_COUNT) return FALSE;
  *pulBytes = n * sizeof(ULONG);
  return TRUE;
}

namespace {

const EscapeRow* RowOf(ULONG ulCode) {
  const EscapeRow* end = std::end(kEscapeRows);
  const EscapeRow* row =
      std::lower_bound(std::begin(kEscapeRows), end, ulCode, [](const EscapeRow& r, ULONG c) { return r.ulCode < c; });
  return row == end || row->ulCode != ulCode ? nullptr : row;
}

}  // namespace

BOOL CMM_EscapeCodeSupported(ULONG ulCode) { return RowOf(ulCode) != nullptr; }

extern "C" ULONG CMMQS_Escape(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  const EscapeRow* row = RowOf(ulCode);
  if (!row) return CMMESC_UNSUPPORTED;
  if (!Passes(row->In, cjIn, pvIn)) return BadInput(ulCode);
  if (!Passes(row->Out, cjOut, pvOut)) return BadOutput(ulCode);
  return row->pfnHandler({pClient, cjIn, pvIn, cjOut, pvOut});
}
