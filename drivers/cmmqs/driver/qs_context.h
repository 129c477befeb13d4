// Queue contexts and command buffers: a context is the queue server's record of one submitting client.
// It owns command-buffer slots cut from the indirect-buffer heap, a copy of the interrupt-source record,
// the window it draws into and its register save buffers. Buffers are submitted as indirect buffers from
// the ring and go back to the heap once the chip is past their stamp.
#pragma once

#include <cstddef>

#include "cmm_device.h"
#include "cmm_escape_records.h"
#include "drv_service_table.h"
#include "qs_ring.h"

struct CMM_CLIENT_OBJECT;

constexpr ULONG QS_CMDBUF_SLOTS = 50;
constexpr ULONG QS_SAVE_SLOT = QS_CMDBUF_SLOTS;
constexpr ULONG QS_RESTORE_SLOT = QS_CMDBUF_SLOTS + 1;
constexpr ULONG QS_CONTEXT_SLOTS = QS_CMDBUF_SLOTS + 2;
constexpr ULONG QS_CMDBUF_GRANULE = 4096;

// A slot: the heap, its block (null: free), the dwords last submitted, the buffer's QS_HLIST handle and
// whether the client reaches it through its frame-buffer view (else through its buffer-heap view).
struct QS_CMDBUF_SLOT {
  CMM_SEGMENT* pHeap;
  CMM_BLOCK* pBlock;
  ULONG ulDwords;
  ULONG hBuffer;
  BOOL bFrameBufferView;
};

// First flag byte.
constexpr UCHAR QS_CTX_FIND_WINDOW = 0x01;
constexpr UCHAR QS_CTX_WINDOW_CHANGED = 0x02;
constexpr UCHAR QS_CTX_RESET_PENDING = 0x04;
constexpr UCHAR QS_CTX_DIRECT = 0x08;
constexpr UCHAR QS_CTX_ATTACHED = 0x10;
constexpr UCHAR QS_CTX_ATTACHED_OPTION = 0x80;
constexpr UCHAR QS_CTX_SHARED_CLIENT = 0x20;  // the process client is another direct context's
// Second flag byte.
constexpr UCHAR QS_CTX_CREATED = 0x03;
constexpr UCHAR QS_CTX_RELOADABLE = 0x02;  // its whole state can be loaded again (set at creation)
constexpr UCHAR QS_CTX_SAVED = 0x04;
constexpr UCHAR QS_CTX_SAVE_BUFFERS_A = 0x08;
constexpr UCHAR QS_CTX_SAVE_BUFFERS_B = 0x10;
constexpr UCHAR QS_CTX_RESTORE_PENDING = 0x20;
constexpr UCHAR QS_CTX_SAVE_BUFFERS = 0x38;
// Consecutive submissions of one context after which a pending restore is given up.
constexpr ULONG QS_CONSECUTIVE_RUN_LIMIT = 50;
constexpr UCHAR QS_CTX_LOCKED = 0x40;  // a direct-rendering lock asked for the lock flag
constexpr UCHAR QS_CTX_DESTROYING = 0x80;
// Third flag byte.
constexpr UCHAR QS_CTX_DRM_OPEN = 0x01;
constexpr UCHAR QS_CTX_DRM_POSSIBLE = 0x02;
constexpr UCHAR QS_CTX_CREATED_3 = 0x04;
constexpr UCHAR QS_CTX_WINDOW_GONE = 0x08;


struct QS_CONTEXT {
  QS_CONTEXT* pNext;
  QS_CONTEXT* pPrev;
  PVOID pvAllocation;
  ULONG hContext;            // QS_HCLIENT
  ULONG_PTR ulOwnerProcess;  // direct contexts
  PUCHAR pucFrameBufferBase;  // the frame-buffer pool's heap for this context (null until first use)
  PUCHAR pucBufferHeapBase;   // the indirect-buffer heap for this context
  PVOID pWindow;              // the tracked window while attached
  CMM_CLIENT_OBJECT* pProcessClient;
  ULONG hProcessClient;
  QS_CMDBUF_SLOT aSlots[QS_CONTEXT_SLOTS];
  ULONG ulWindowId;
  ULONG ulHead;
  UCHAR ucFlags1;
  UCHAR ucFlags2;
  UCHAR ucFlags3;
  ULONG ulBufferBytes;
  PVOID apProcessAddresses[4];  // write-back control area, write-back block, registers, ring
  PVOID pOwnerRecord;
  ULONG aulTsiRecord[QS_TSI_RECORD_DWORDS];
  QS_CMDBUF_SLOT* pSaveSlot;
  QS_CMDBUF_SLOT* pRestoreSlot;
  ULONG ulSingleContext;
  CMM_CLIENT* pCreator;
  ULONG ulSaveCount;        // register saves since the last full state
  ULONG ulConsecutiveRuns;  // submissions in a row while the engine held this context
};

// Service 70, 73 and 79 requests (escapes 0x600301-0x600303). The client address of a new buffer is
// pointer-sized; the other words keep their order.
constexpr ULONG QS_CMDBUF_KEEP = 0x1;
constexpr ULONG QS_CMDBUF_NEW_BUFFER = 0x2;
constexpr ULONG QS_CMDBUF_RELEASE_NEW_STAMP = 0x4;
constexpr ULONG QS_CMDBUF_RELEASE_AT_A = 0x8;
constexpr ULONG QS_CMDBUF_SHRINK = 0x10;
constexpr ULONG QS_CMDBUF_TRIM = 0x20;
constexpr ULONG QS_CMDBUF_STAMP_B = 0x800;
constexpr ULONG QS_CMDBUF_STAMP_A = 0x1000;
constexpr ULONG QS_CMDBUF_FRAME_BUFFER = 0x2000;
constexpr ULONG QS_CMDBUF_ALWAYS_WAIT = 0x10000;
constexpr ULONG QS_CMDBUF_RELEASE_AT_EITHER = 0x20000;
constexpr ULONG QS_CMDBUF_REPORT_WINDOW_CHANGE = 0x200000;
constexpr ULONG QS_CMDBUF_ACCEPT_WINDOW_CHANGE = 0x400000;
constexpr ULONG QS_CMDBUF_REPORT_RESET = 0x10000000;
constexpr ULONG QS_CMDBUF_STATE_LOST = 0x20000000;  // answer: the engine holds none of the context's registers
constexpr ULONG QS_CMDBUF_NO_SWITCH = 0x40000000;   // submit without switching the engine's context
constexpr ULONG QS_CMDBUF_REPORT_PASSES = 0x80000000;
// Submit conditions (+44).
constexpr ULONG QS_SUBMIT_NO_WINDOW_SETUP = 0x4;
constexpr ULONG QS_SUBMIT_NO_WINDOW_GONE = 0x8;
constexpr ULONG QS_SUBMIT_CLEAR_WINDOW_GONE = 0x10;

// The outside modules reach the same record through the service table: one layout for both.
using QS_CMDBUF_REQUEST = DRVSVC_CMDBUF_REQUEST;
static_assert(offsetof(QS_CMDBUF_REQUEST, pvClientAddress) == 32 &&
              offsetof(QS_CMDBUF_REQUEST, ulChipAddress) == 32 + sizeof(PVOID));
static_assert(sizeof(QS_CMDBUF_REQUEST) == QS_CMDBUF_REQUEST_SIZE);

// Result codes of the command-buffer services beyond the shared ones.
// Answer 1 stands for several refusals; each has its own name.
constexpr ULONG QS_ERR_NO_SUCH_BUFFER = 1;      // the context holds no buffer of that handle
constexpr ULONG QS_ERR_NOT_ATTACHABLE = 1;      // attach: not a free direct context, or no tracked window of its head;
                                                // detach: not attached
constexpr ULONG QS_ERR_DRM_REFUSED = 1;         // direct rendering already open, or its event not accepted
constexpr ULONG QS_ERR_NO_SUCH_CONTEXT = 1;     // queue control's window query: no context of that handle
constexpr ULONG QS_ERR_SAVE_BUFFERS_EXIST = 1;  // queue control: the context has its register save buffers
constexpr ULONG QS_ERR_UNSUPPORTED_CONTROL = 1; // queue control: flags 0x3C0 are not served
constexpr ULONG QS_ERR_WINDOW_CHANGED_SHOWN = 3;
constexpr ULONG QS_ERR_NO_CONTEXT_SWITCH = 4;
constexpr ULONG QS_ERR_DRM_UNAVAILABLE = 4;  // direct rendering not possible or not open
constexpr ULONG QS_ERR_DRM_WINDOW_SETUP = 4;  // the attached window's area is not read yet: come back
constexpr ULONG QS_ERR_WINDOW_CHANGED = 5;
constexpr ULONG QS_ERR_RESET_PENDING = 6;
constexpr ULONG QS_ERR_WINDOW_SETUP = 7;
constexpr ULONG QS_ERR_WINDOW_GONE = 8;
constexpr ULONG QS_ERR_CONTEXT_CREATION = 0x70;
constexpr ULONG QS_ERR_NO_BUFFER_BYTES = 1024;
constexpr ULONG QS_ERR_BYTES_NOT_DWORDS = 0x20000;
constexpr ULONG QS_ERR_WINDOW_NOT_TRACKED = 0x400000;
constexpr ULONG QS_ERR_SEVERAL_PASSES = 0x8000000;
constexpr ULONG QS_ERR_CLIP_ROOM = 0x9000000;  // the clip request's room ran out

// Service 76 (escape 0x600307): QS_CAPS (cmmqs_services.h).
static_assert(sizeof(QS_CAPS) == QS_CAPS_SIZE);

// The register groups a context save covers: 44 runs {first register, count}.
constexpr ULONG QS_SAVE_GROUPS = 44;
struct QS_SAVE_GROUP {
  USHORT usFirst;
  USHORT usCount;
};
// The registers a context switch saves and restores: plain data, the 3D state's register runs.
inline constexpr QS_SAVE_GROUP QS_SaveGroups[QS_SAVE_GROUPS] = {
    {4098, 7},  {4224, 4},  {4229, 1},  {4232, 2},  {4236, 8},  {4248, 3},  {4256, 16}, {4276, 4},  {4288, 6},
    {4300, 2},  {4304, 12}, {4320, 8},  {4332, 1},  {4336, 4},  {4344, 2},  {4352, 16}, {4372, 3},  {4380, 5},
    {4392, 2},  {4400, 8},  {4412, 4},  {4420, 1},  {4424, 6},  {4432, 2},  {4440, 10}, {4456, 4},  {4464, 8},
    {4476, 2},  {4484, 3},  {4492, 1},  {4496, 12}, {4512, 4},  {4520, 2},  {4528, 6},  {4540, 1},  {4544, 16},
    {4564, 4},  {4572, 2},  {4580, 8},  {4592, 3},  {4600, 1},  {4604, 4},  {4612, 2},  {4616, 9}};
static_assert(sizeof QS_SaveGroups / sizeof QS_SaveGroups[0] == QS_SAVE_GROUPS);
constexpr bool SaveGroupsAscend() {
  for (ULONG i = 1; i < QS_SAVE_GROUPS; ++i)
    if (QS_SaveGroups[i].usFirst < QS_SaveGroups[i - 1].usFirst + QS_SaveGroups[i - 1].usCount) return false;
  return QS_SaveGroups[0].usFirst == 4098 && QS_SaveGroups[0].usCount == 7;
}
static_assert(SaveGroupsAscend(), "save groups are disjoint runs in register order");


// ---- contexts ----
QS_CONTEXT* QS_LookupContext(QS_STATE* q, ULONG hContext);
// The context's process registers again on its first use after a head hand-over (the lookup of its
// process client by the calling client does it): submission and the direct-rendering lock and clip
// escapes call it.
void QS_RegisterContextProcess(CMM_CLIENT* pClient, QS_CONTEXT* pContext);
// Creates a kernel (bDirect FALSE) or direct context; null when creation failed.
QS_CONTEXT* QS_MakeContext(CMM_CLIENT* pClient, BOOL bDirect);
void QS_DestroyContextRecord(QS_STATE* q, QS_CONTEXT* pContext);
// Direct rendering of a device: the buffers made with its first context (n of ulSize bytes, owned by an
// internal kernel context), freed with its last; the slots an owner holds given back; a direct context's
// open state undone (event, probe, slots).
void QS_SetupDirectRendering(QS_STATE* q, CMM_CLIENT* pClient);
// The board code of a chip family, PCI device id and frame-buffer size; 0 for a board the table lacks.
ULONG QS_BoardCode(ULONG ulChipFamily, ULONG ulDeviceId, ULONGLONG ullFrameBufferBytes);
BOOL QS_AllocDrmBuffers(QS_STATE* q, CMM_CLIENT* pClient, ULONG n, ULONG ulSize);
void QS_FreeDrmBuffers(QS_STATE* q);
void QS_ReleaseOwnerSlots(QS_STATE* q, ULONG ulOwnerId);
void QS_CloseDirectRendering(QS_STATE* q, QS_CONTEXT* pContext);
// Every context that can load its whole state again does so at its next submission.
void QS_MarkContextsForReload(QS_STATE* q);

// ---- command buffers ----
// Releases every buffer the context holds (after releasing what has retired).
void QS_ReleaseContextBuffers(QS_STATE* q, QS_CONTEXT* pContext);
void QS_FreeBlockNow(QS_STATE* q, QS_CMDBUF_SLOT* pSlot);
// Releases deferred blocks of the heap whose stamps have retired; TRUE when something was released.
BOOL QS_RetireCompleted(QS_STATE* q);
void QS_SaveContextRegisters(QS_STATE* q, QS_CONTEXT* pContext);
void QS_RestoreContextRegisters(QS_STATE* q, QS_CONTEXT* pContext);
