// The service table for the outside modules. The routines add no checks of their own: the memory
// manager checks what it is handed, and its result is passed through. Only the escape by index is
// bounded here, since the index picks a table entry.
#include "tq_svctable.h"

#include "tq_driver.h"
#include "tq_mm.h"

namespace {

// Escape codes by index: 12-14 are not in code order.
constexpr ULONG kEscapeCodes[DRVSVC_ESCAPE_COUNT] = {
    0,        0x600400, 0x600401, 0x600402, 0x600403, 0x600404, 0x600405, 0x600406, 0x600407, 0x600408, 0x600409,
    0x60040A, 0x60040D, 0x60040B, 0x60040C, 0x60040E, 0x60040F, 0x600410, 0x600411, 0x600412, 0x600413,
};
static_assert(sizeof(kEscapeCodes) / sizeof(kEscapeCodes[0]) == DRVSVC_ESCAPE_COUNT);
// ulSvcMemoryEscape recognises the statistics request by index, not by code, so this ties the two
// together: if the table were reordered without moving DRVSVC_ESCAPE_STATISTICS, the eviction
// would run for the wrong escape.
static_assert(kEscapeCodes[DRVSVC_ESCAPE_STATISTICS] == 0x600409);

// The memory manager encodes its escape results so that 0 never means success; the driver hands the
// modules the plain result.
constexpr ULONG kEscapeResultCoding = 0x7FFFFFFF;

// The modules hold the device as an untyped pointer. It is cast and read without a test, so it
// must be the PDEV itself.
CMM_CLIENT* Client(PVOID pdev) { return static_cast<PDEV*>(pdev)->hMemClient; }

}  // namespace

// Each routine picks its service by ID, and the template argument is the signature the entry is
// called through. ID and PFN type have to change together, since the compiler cannot match one to
// the other.
TQ_BEGIN_NAMES

ULONG ulSvcAllocCommandBuffer(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_ALLOC_COMMAND_BUFFER)(Client(pdev), pv);
}
ULONG ulSvcFreeCommandBuffer(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_FREE_COMMAND_BUFFER)(Client(pdev), pv);
}
ULONG ulSvcReserved72(PVOID pdev) {
  // This signature takes a plain integer, hence the cast of the client pointer.
  return MmService<PFN_QS_ONE_ARGUMENT>(CMMQS_ID_RESERVED_72)(reinterpret_cast<ULONG_PTR>(Client(pdev)));
}
ULONG ulSvcQueryCaps(PVOID pdev, PVOID pv) { return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_QUERY_CAPS)(Client(pdev), pv); }
ULONG ulSvcCreateContext(PVOID pdev, PVOID pv) {
  // Both context routines reach the same service; the last argument, 0 here and 1 in
  // ulSvcCreateContextEx, is the sole difference.
  return MmService<PFN_QS_CREATE_CONTEXT>(CMMQS_ID_QS_CREATE_CONTEXT)(Client(pdev), pv, 0);
}
ULONG ulSvcCreateContextEx(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CREATE_CONTEXT>(CMMQS_ID_QS_CREATE_CONTEXT)(Client(pdev), pv, 1);
}
ULONG ulSvcAttachWindow(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_ATTACH_WINDOW)(Client(pdev), pv);
}
ULONG ulSvcSubmitBuffer(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_SUBMIT_BUFFER)(Client(pdev), pv);
}
ULONG ulSvcFlush(PVOID pdev) { return MmService<PFN_QS_CLIENT>(CMMQS_ID_QS_FLUSH)(Client(pdev)); }
ULONG ulSvcWaitTimeStamp(PVOID pdev, ULONG v1, ULONG v2, ULONG v3) {
  return MmService<PFN_QS_WAIT_TIME_STAMP>(CMMQS_ID_QS_WAIT_TIME_STAMP)(Client(pdev), v1, v2, v3);
}
ULONG ulSvcDestroyContext(PVOID pdev, ULONG ulContext) {
  return MmService<PFN_QS_CLIENT_CONTEXT>(CMMQS_ID_QS_DESTROY_CONTEXT)(Client(pdev), ulContext);
}
ULONG ulSvcDetachWindow(PVOID pdev, ULONG ulContext) {
  return MmService<PFN_QS_CLIENT_CONTEXT>(CMMQS_ID_QS_DETACH_WINDOW)(Client(pdev), ulContext);
}
ULONG ulSvcWaitAnyTimeStamp(PVOID pdev, ULONG v1, ULONG v2, ULONG v3, ULONG v4) {
  // The type is shared with ulSvcWaitTimeStampEx, so only the ID separates the two calls.
  return MmService<PFN_QS_WAIT_TIME_STAMPS>(CMMQS_ID_QS_WAIT_ANY_TIME_STAMP)(Client(pdev), v1, v2, v3, v4);
}
ULONG ulSvcWaitTimeStampEx(PVOID pdev, ULONG v1, ULONG v2, ULONG v3, ULONG v4) {
  return MmService<PFN_QS_WAIT_TIME_STAMPS>(CMMQS_ID_QS_WAIT_TIME_STAMP_EX)(Client(pdev), v1, v2, v3, v4);
}
ULONG ulSvcQueueControl(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_QUEUE_CONTROL)(Client(pdev), pv);
}
ULONG ulSvcRefreshWriteBack(PVOID pdev, PVOID pv) {
  return MmService<PFN_QS_CLIENT_RECORD>(CMMQS_ID_QS_REFRESH_WRITE_BACK)(Client(pdev), pv);
}
ULONG ulSvcSecondRingControl(PVOID pdev, ULONG_PTR ulSub, ULONG_PTR ulRequest) {
  return MmService<PFN_QS_SECOND_RING_CONTROL>(CMMQS_ID_QS_SECOND_RING_CONTROL)(reinterpret_cast<ULONG_PTR>(Client(pdev)),
                                                                   ulSub, ulRequest);
}
ULONG ulSvcQueryContextStamp(PVOID pdev, PVOID pvRequest, PVOID pvAnswer) {
  return MmService<PFN_QS_QUERY_CONTEXT_STAMP>(CMMQS_ID_QS_QUERY_CONTEXT_STAMP)(Client(pdev), pvRequest, pvAnswer);
}

ULONG ulSvcMemoryEscape(PVOID pdev, ULONG ulIndex, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  // This comes before pdev is read or the table indexed. With 21 entries, 20 is the last index
  // accepted. The refusal is returned as it stands, without the decoding applied below.
  if (ulIndex >= DRVSVC_ESCAPE_COUNT) return DRVSVC_ESCAPE_BAD_INDEX;
  auto* ppdev = static_cast<PDEV*>(pdev);
  // The statistics count video memory the driver's own bitmaps hold; outside tiled-display mode they
  // are moved out first so the module sees what it could have.
  if (ulIndex == DRVSVC_ESCAPE_STATISTICS && !(ppdev->flStatus & PDEV_TILED_DISPLAY)) bEvictOffscreenBitmaps(ppdev);
  // The index is translated here, so a module never supplies a raw code: index 11 sends 0x60040A,
  // but index 12 sends 0x60040D.
  ULONG r = MmService<PFN_CMMQS_ESCAPE>(CMMQS_ID_ESCAPE)(ppdev->hMemClient, kEscapeCodes[ulIndex], cjIn, pvIn,
                                                          cjOut, pvOut);
  // XOR undoes the coding: 0x7FFFFFFF becomes 0, the plain success, while a raw 0 becomes
  // 0x7FFFFFFF and so reads as a failure. Bit 31 passes unchanged.
  return r ^ kEscapeResultCoding;
}

// The three refusals come before the first write, so a refused table keeps its contents. The
// caller must have set cjSize and ulLevel beforehand.
ULONG ulFillServiceTable(PVOID, DRV_SERVICE_TABLE* t, ULONG ulVersion) {
  if (!t) return DRVSVC_NO_TABLE;
  // A larger table is accepted, and only the fields named below are written.
  if (t->cjSize < DRV_SERVICE_TABLE_SIZE) return DRVSVC_TABLE_TOO_SMALL;
  // Only the upper 16 bits have to match; callers that differ in the lower half are served alike.
  if ((ulVersion & 0xFFFF0000u) != DRVSVC_INTERFACE_VERSION) return DRVSVC_BAD_VERSION;
  // ulLevel carries the request in and the answer out, so the bit is read before the last
  // assignment overwrites it.
  const bool extended = (t->ulLevel & DRVSVC_LEVEL_ASK_EXTENDED) != 0;
  // Many of these routines share one signature, so a swapped pair would still compile; check each
  // field against its routine by name.
  t->pfnAllocCommandBuffer = ulSvcAllocCommandBuffer;
  t->pfnFreeCommandBuffer = ulSvcFreeCommandBuffer;
  t->pfnReserved72 = ulSvcReserved72;
  t->pfnQueryCaps = ulSvcQueryCaps;
  // The level asked for changes this one pointer; the other routines are the same at both levels.
  t->pfnCreateContext = extended ? ulSvcCreateContextEx : ulSvcCreateContext;
  t->pfnAttachWindow = ulSvcAttachWindow;
  t->pfnSubmitBuffer = ulSvcSubmitBuffer;
  t->pfnFlush = ulSvcFlush;
  t->pfnWaitTimeStamp = ulSvcWaitTimeStamp;
  t->pfnDestroyContext = ulSvcDestroyContext;
  t->pfnDetachWindow = ulSvcDetachWindow;
  t->pfnWaitAnyTimeStamp = ulSvcWaitAnyTimeStamp;
  t->pfnWaitTimeStampEx = ulSvcWaitTimeStampEx;
  t->pfnQueueControl = ulSvcQueueControl;
  t->pfnMemoryEscape = ulSvcMemoryEscape;
  t->pfnRefreshWriteBack = ulSvcRefreshWriteBack;
  t->pfnSecondRingControl = ulSvcSecondRingControl;
  t->pfnQueryContextStamp = ulSvcQueryContextStamp;
  t->ulLevel = extended ? DRVSVC_LEVEL_EXTENDED : DRVSVC_LEVEL_PLAIN;
  return 0;
}

TQ_END_NAMES
