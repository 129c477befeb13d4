// The driver-wide lock record the display drivers and the memory manager share, the per-head client
// events and message ring, the object requests and the worker thread.
//
// The miniport only sets the lock record up and hands its address out; it never takes the lock. The
// client-event table and the ring of a head are changed under that head's event lock: posts arrive on
// the request paths of both heads, and events are set at DPC level by the interrupt clients. A post or
// a registration mirrored to the partner takes the partner's lock, never both at once.
#include <cstring>

#include "mp_request_buffers.h"
#include "mp_core.h"
#include "mp_sync.h"
#include "win/ob.h"

namespace {

// The record and its two events live as long as the image.
MP_SYNC_BLOCK g_SyncBlock;
KEVENT g_HandOffEvent;
KEVENT g_SleepEvent;

constexpr ACCESS_MASK kObjectAccess = 0x1F0003;
constexpr ACCESS_MASK kThreadAccess = 0x1F03FF;
constexpr ULONG kProcessListFirstBytes = 32 * 1024;
constexpr ULONG kProcessListMaxBytes = 16 * 1024 * 1024;
constexpr ULONG kNoSession = 0xFFFFFFFF;
constexpr LONGLONG kMillisecond = 10000;  // 100 ns units

class EventLock {
 public:
  explicit EventLock(PHW_DEVICE_EXTENSION ext) : lock_(&ext->EventLock) { KeAcquireSpinLock(lock_, &old_); }
  ~EventLock() { KeReleaseSpinLock(lock_, old_); }
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL old_ = 0;
};

// Slot lookups; the caller holds the head's event lock.
MP_CLIENT_EVENT_SLOT* pMPFindClientEvent(PHW_DEVICE_EXTENSION ext, ULONG id) {
  for (MP_CLIENT_EVENT_SLOT& slot : ext->aClientEvents) {
    if (id == 0 && slot.ulClientId == 0) return &slot;
    if (id != 0 && slot.ulClientId == id) return slot.pvObject ? &slot : nullptr;
  }
  return nullptr;
}

void ReleaseSlot(MP_CLIENT_EVENT_SLOT* slot) {
  vMPDereferenceEvent(slot->pvObject);
  *slot = MP_CLIENT_EVENT_SLOT{};
}


// Sets or clears the event of an id under the head's lock; false when the id has no slot.
bool Signal(PHW_DEVICE_EXTENSION ext, ULONG id, ULONG operation) {
  EventLock lock{ext};
  MP_CLIENT_EVENT_SLOT* slot = pMPFindClientEvent(ext, id);
  if (!slot) return false;
  if (operation == 1) {
    vMPSetEventObject(ext, slot->pvObject);
  } else {
    vMPClearEventObject(ext, slot->pvObject);
  }
  return true;
}

// Ids each head registers for itself (its message ring, its own registration); every other id is
// mirrored to the partner.
bool HeadsOwnId(ULONG id) { return id == MP_CLIENT_MESSAGE || id == MP_CLIENT_REGISTERED; }

// After an unregistration the partner takes this head's table, but keeps the slots of the ids it
// registered for itself: copied whole, the partner's message event would become this head's (its
// messages would wake the other display driver, or nobody). A kept slot that finds no free slot is
// released. The caller holds the partner's event lock.
void MirrorTable(PHW_DEVICE_EXTENSION partner, const MP_CLIENT_EVENT_SLOT (&table)[MP_CLIENT_EVENT_SLOTS]) {
  MP_CLIENT_EVENT_SLOT own[MP_CLIENT_EVENT_SLOTS];
  ULONG owned = 0;
  for (const MP_CLIENT_EVENT_SLOT& slot : partner->aClientEvents)
    if (slot.ulClientId && HeadsOwnId(slot.ulClientId)) own[owned++] = slot;
  for (ULONG i = 0; i < MP_CLIENT_EVENT_SLOTS; ++i)
    partner->aClientEvents[i] = HeadsOwnId(table[i].ulClientId) ? MP_CLIENT_EVENT_SLOT{} : table[i];
  for (ULONG k = 0; k < owned; ++k) {
    if (MP_CLIENT_EVENT_SLOT* slot = pMPFindClientEvent(partner, 0))
      *slot = own[k];
    else
      ReleaseSlot(&own[k]);
  }
}

bool Holds(PVIDEO_REQUEST_PACKET vrp, ULONG in, ULONG out) {
  return vrp->InputBufferLength >= in && vrp->OutputBufferLength >= out && (in == 0 || vrp->InputBuffer) &&
         (out == 0 || vrp->OutputBuffer);
}



// ---- the worker thread ----

struct WorkerStart {
  PFN_MP_WORKER_ROUTINE routine;
  PVOID context;
};

void WorkerEntry(PVOID start) {
  PHW_DEVICE_EXTENSION ext = static_cast<PHW_DEVICE_EXTENSION>(start);
  if (ext && ext->pfnWorkerRoutine) ext->pfnWorkerRoutine(ext->pvWorkerContext);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

bool SameName(const UNICODE_STRING& name, const char16_t* wanted) {
  const ULONG chars = name.Length / sizeof(WCHAR);
  ULONG i = 0;
  for (; i < chars && wanted[i]; ++i) {
    WCHAR a = name.Buffer[i], b = wanted[i];
    if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - u'a' + u'A');
    if (a != b) return false;
  }
  return i == chars && wanted[i] == 0;
}

// The process of the caller's session whose image is CSRSS.EXE, referenced; null when none.
PEPROCESS FindSessionCsrss(PHW_DEVICE_EXTENSION ext) {
  ULONG size = kProcessListFirstBytes;
  PVOID buffer = nullptr;
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
  while (size <= kProcessListMaxBytes) {
    buffer = pMPAllocPool(ext, MP_POOL_PAGED, size);
    if (!buffer) return nullptr;
    status = ZwQuerySystemInformation(SystemProcessInformation, buffer, size, nullptr);
    if (status != STATUS_INFO_LENGTH_MISMATCH) break;
    vMPFreePool(ext, buffer);
    buffer = nullptr;
    size *= 2;
  }
  PEPROCESS process = nullptr;
  if (buffer && NT_SUCCESS(status)) {
    const HANDLE self = PsGetCurrentProcessId();
    ULONG session = kNoSession;
    HANDLE csrss = nullptr;
    for (int pass = 0; pass < 2; ++pass) {
      auto* at = static_cast<PUCHAR>(buffer);
      for (;;) {
        const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(at);
        if (info->ImageName.Buffer && info->ImageName.Length) {
          if (pass == 0 && info->UniqueProcessId == self) {
            session = info->SessionId;
            break;
          }
          if (pass == 1 && info->SessionId == session && SameName(info->ImageName, u"CSRSS.EXE")) {
            csrss = info->UniqueProcessId;
            break;
          }
        }
        if (!info->NextEntryOffset) break;
        at += info->NextEntryOffset;
      }
      if (session == kNoSession) break;
    }
    if (csrss && !NT_SUCCESS(PsLookupProcessByProcessId(csrss, &process))) process = nullptr;
  }
  if (buffer) vMPFreePool(ext, buffer);
  return process;
}

}  // namespace

extern "C" {

// ---- the lock record ----

LONG ulMPSetSyncEvent(PVOID event) { return event ? KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE) : 0; }

BOOLEAN bMPWaitSyncEvent(PVOID event, PLARGE_INTEGER timeout) {
  if (!event) return FALSE;
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, timeout) == STATUS_SUCCESS ? TRUE : FALSE;
}

void vMPInitSyncBlock(MP_SYNC_BLOCK* block, PFN_MP_SYNC_SET set, PFN_MP_SYNC_WAIT wait) {
  std::memset(static_cast<void*>(block), 0, sizeof *block);
  block->ulOwner = MP_SYNC_NO_OWNER;
  block->pfnSet = set;
  block->pfnWait = wait;
  block->ulThree = MP_SYNC_LAYOUT;
  KeInitializeEvent(&g_HandOffEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&g_SleepEvent, SynchronizationEvent, FALSE);
  block->pvHandOffEvent = &g_HandOffEvent;
  block->pvSleepEvent = &g_SleepEvent;
}

void vMPSetupSyncBlock() { vMPInitSyncBlock(&g_SyncBlock, ulMPSetSyncEvent, bMPWaitSyncEvent); }

MP_SYNC_BLOCK* pMPSyncBlock() { return &g_SyncBlock; }

ULONG ulMPIoctlGetSyncBlock(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != 0 || !Holds(vrp, 0, MP_SYNC_BLOCK_REPLY_SIZE)) {
    VideoPortLogError(ext, vrp, MP_EVENT_BUILD_MISMATCH, MP_ID_SYNC_BLOCK_REQUEST);
    return MP_REFUSED;
  }
  // Set up once at driver entry; a record its users never saw set up would still be handed out whole.
  if (!g_SyncBlock.pvHandOffEvent) vMPSetupSyncBlock();
  ReplyWith(vrp, MP_SYNC_BLOCK_REPLY{&g_SyncBlock});
  return MP_OK;
}

// ---- client events ----

ULONG ulMPSignalClientEvent(PHW_DEVICE_EXTENSION ext, ULONG id, ULONG operation) {
  if (!ext || id == 0) return MP_BAD_PARAMETER;
  return Signal(ext, id, operation) ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlRegisterEvent(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_CLIENT_EVENT_REQUEST_SIZE, 0)) return MP_BUFFER_TOO_SMALL;
  const auto req = InputAs<MP_CLIENT_EVENT_REQUEST>(vrp);
  const ULONG id = req.ulClientId;
  if (id == 0) return MP_BAD_PARAMETER;
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);

  if (req.ulOperation != 1) {
    MP_CLIENT_EVENT_SLOT table[MP_CLIENT_EVENT_SLOTS];
    {
      EventLock lock{ext};
      MP_CLIENT_EVENT_SLOT* slot = pMPFindClientEvent(ext, id);
      if (!slot) return MP_BAD_PARAMETER;
      ReleaseSlot(slot);
      std::memcpy(table, ext->aClientEvents, sizeof table);
    }
    if (partner) {
      EventLock lock{partner};
      MirrorTable(partner, table);
    }
    return MP_OK;
  }

  if (!req.pvEvent) return MP_BAD_PARAMETER;
  const bool mirrored = !HeadsOwnId(id);
  {
    EventLock lock{ext};
    if (MP_CLIENT_EVENT_SLOT* old = pMPFindClientEvent(ext, id)) ReleaseSlot(old);
  }
  if (mirrored && partner) {
    EventLock lock{partner};
    if (MP_CLIENT_EVENT_SLOT* old = pMPFindClientEvent(partner, id)) *old = MP_CLIENT_EVENT_SLOT{};
  }
  PVOID object = nullptr;
  {
    EventLock lock{ext};
    MP_CLIENT_EVENT_SLOT* slot = pMPFindClientEvent(ext, 0);
    if (!slot) return MP_NO_MEMORY;
    vMPReferenceEvent(req.pvEvent, &object);
    if (!object) return MP_OK;  // a failed reference stores nothing
    *slot = MP_CLIENT_EVENT_SLOT{object, id};
    if (id == MP_CLIENT_REGISTERED) {
      vMPSetEventObject(ext, object);
      return MP_OK;
    }
  }
  if (mirrored && partner) {
    EventLock lock{partner};
    if (MP_CLIENT_EVENT_SLOT* slot = pMPFindClientEvent(partner, 0)) *slot = MP_CLIENT_EVENT_SLOT{object, id};
  }
  return MP_OK;
}

ULONG ulMPIoctlSetClientEvent(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_CLIENT_EVENT_REQUEST_SIZE, 0)) return MP_BUFFER_TOO_SMALL;
  const auto req = InputAs<MP_CLIENT_EVENT_REQUEST>(vrp);
  return ulMPSignalClientEvent(ext, req.ulClientId, req.ulOperation);
}

// ---- the message ring ----

BOOL bMPPostMessage(PVOID handle, ULONG display, ULONG code, ULONG length, PVOID payload) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext) return FALSE;
  if (display != ext->ulDisplayIndex) {
    ext = PartnerOf(ext);
    if (!ext) return FALSE;
  }
  BOOL posted = FALSE;
  {
    EventLock lock{ext};
    MP_MESSAGE_RING& ring = ext->Ring;
    if (ring.ucCount < MP_MESSAGE_RING_ENTRIES && length <= MP_MESSAGE_PAYLOAD_BYTES - ring.ulPayloadUsed &&
        (length == 0 || payload)) {
      auto& entry = ring.aEntries[(ring.ucHead + ring.ucCount) % MP_MESSAGE_RING_ENTRIES];
      entry.ulCode = code;
      entry.ulLength = length;
      if (length) std::memcpy(ring.aucPayload + ring.ulPayloadUsed, payload, length);
      ring.ulPayloadUsed += length;
      ring.ucCount++;
      posted = TRUE;
    }
  }
  Signal(ext, MP_CLIENT_MESSAGE, 1);
  return posted;
}

ULONG ulMPIoctlPostMessage(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != MP_POST_MESSAGE_BYTES || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  bMPPostMessage(MPHandleOf(ext), ext->ulDisplayIndex, InputAs<ULONG>(vrp), 0, nullptr);
  return MP_OK;
}

ULONG ulMPIoctlGetMessage(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(MP_MESSAGE) || !Holds(vrp, sizeof(MP_MESSAGE), sizeof(MP_MESSAGE)))
    return MP_BUFFER_TOO_SMALL;
  MP_MESSAGE header;
  std::memcpy(&header, vrp->InputBuffer, sizeof header);
  // The capacity decides the length of the whole reply.
  if (static_cast<ULONGLONG>(header.ulCapacity) + MP_MESSAGE_HEADER_BYTES != vrp->OutputBufferLength)
    return MP_BUFFER_TOO_SMALL;
  bool more = false;
  ULONG length = 0;
  {
    EventLock lock{ext};
    MP_MESSAGE_RING& ring = ext->Ring;
    if (!pMPFindClientEvent(ext, MP_CLIENT_MESSAGE) || ring.ucCount == 0) return MP_BUFFER_TOO_SMALL;
    const auto& entry = ring.aEntries[ring.ucHead];
    length = entry.ulLength;
    if (header.ulCapacity < length) return MP_BUFFER_TOO_SMALL;  // the message stays queued
    auto* out = static_cast<PUCHAR>(vrp->OutputBuffer);
    std::memmove(out, &header, MP_MESSAGE_HEADER_BYTES);
    std::memset(out + MP_MESSAGE_HEADER_BYTES, 0, header.ulCapacity);
    std::memcpy(out + offsetof(MP_MESSAGE, ulCode), &entry.ulCode, sizeof entry.ulCode);
    std::memcpy(out + MP_MESSAGE_HEADER_BYTES, ring.aucPayload, length);
    std::memmove(ring.aucPayload, ring.aucPayload + length, MP_MESSAGE_PAYLOAD_BYTES - length);
    ring.ulPayloadUsed -= length;
    std::memset(ring.aucPayload + ring.ulPayloadUsed, 0, MP_MESSAGE_PAYLOAD_BYTES - ring.ulPayloadUsed);
    ring.ucHead = static_cast<UCHAR>((ring.ucHead + 1) % MP_MESSAGE_RING_ENTRIES);
    ring.ucCount--;
    more = ring.ucCount != 0;
  }
  if (more) Signal(ext, MP_CLIENT_MESSAGE, 1);
  vrp->StatusBlock->Information = MP_MESSAGE_HEADER_BYTES + length;
  return MP_OK;
}

// ---- objects ----

ULONG ulMPIoctlReferenceObject(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_OBJECT_REQUEST_SIZE, MP_OBJECT_REQUEST_SIZE)) return MP_BUFFER_TOO_SMALL;
  auto req = InputAs<MP_OBJECT_REQUEST>(vrp);
  PVOID object = nullptr;
  // A handle that names nothing the caller may reference is refused: no object goes back.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(static_cast<HANDLE>(req.pvObject), kObjectAccess, nullptr, KernelMode,
                                            &object, nullptr)) ||
      !object)
    return MP_BAD_PARAMETER;
  req.pvObject = object;
  ReplyWith(vrp, req);
  return MP_OK;
}

ULONG ulMPIoctlDereferenceObject(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_OBJECT_REQUEST_SIZE, 0)) return MP_BUFFER_TOO_SMALL;
  const auto req = InputAs<MP_OBJECT_REQUEST>(vrp);
  if (req.pvObject) ObfDereferenceObject(req.pvObject);
  return MP_OK;
}

ULONG ulMPIoctlSetEvent(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_OBJECT_REQUEST_SIZE, 0)) return MP_BUFFER_TOO_SMALL;
  const auto req = InputAs<MP_OBJECT_REQUEST>(vrp);
  if (!req.pvObject) return MP_OK;
  if (g_MPDriver.ulOsVersion >= MP_OS_XP) {
    VIDEO_PORT_EVENT event{};
    event.pKEvent = static_cast<PKEVENT>(req.pvObject);
    if (g_MPDriver.Services.pfnSetEvent) {
      g_MPDriver.Services.pfnSetEvent(ext, &event);
      return MP_OK;
    }
  }
  KeSetEvent(static_cast<PKEVENT>(req.pvObject), 0, FALSE);
  return MP_OK;
}

ULONG ulMPIoctlWaitObject(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_WAIT_OBJECT_REQUEST_SIZE, MP_WAIT_OBJECT_REQUEST_SIZE)) return MP_BUFFER_TOO_SMALL;
  auto req = InputAs<MP_WAIT_OBJECT_REQUEST>(vrp);
  if (!req.pvObject) return MP_BAD_PARAMETER;
  LARGE_INTEGER timeout{};
  timeout.QuadPart = -static_cast<LONGLONG>(req.ulTimeoutMs) * kMillisecond;
  const NTSTATUS status = KeWaitForSingleObject(req.pvObject, UserRequest, KernelMode, FALSE,
                                                req.ulTimeoutMs == MP_WAIT_FOREVER ? nullptr : &timeout);
  req.ulTimedOut = status == STATUS_TIMEOUT ? 1 : 0;
  ReplyWith(vrp, req);
  return MP_OK;
}

// ---- the worker thread ----

PVOID pMPCreateWorkerThread(PHW_DEVICE_EXTENSION ext, const MP_WORKER_THREAD_REQUEST* req) {
  ext->pvWorkerContext = req->pvContext;
  ext->pfnWorkerRoutine = req->pfnRoutine;
  PEPROCESS process = FindSessionCsrss(ext);
  if (!process) return nullptr;
  HANDLE processHandle = nullptr;
  const NTSTATUS opened = ObOpenObjectByPointer(process, 0, nullptr, 0, nullptr, KernelMode, &processHandle);
  ObfDereferenceObject(process);
  if (!NT_SUCCESS(opened)) return nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE thread = nullptr;
  const NTSTATUS created =
      PsCreateSystemThread(&thread, kThreadAccess, &attributes, processHandle, nullptr, WorkerEntry, ext);
  ZwClose(processHandle);
  if (!NT_SUCCESS(created)) return nullptr;
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(thread, kThreadAccess, nullptr, KernelMode, &object, nullptr)))
    object = nullptr;
  ZwClose(thread);
  return object;
}

void vMPWaitWorkerThread(PHW_DEVICE_EXTENSION, PVOID thread) {
  if (!thread) return;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObfDereferenceObject(thread);
}

ULONG ulMPIoctlCreateWorkerThread(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || !vrp->OutputBuffer || !vrp->InputBufferLength || !vrp->OutputBufferLength)
    return MP_BAD_PARAMETER;
  if (!Holds(vrp, MP_WORKER_THREAD_REQUEST_SIZE, MP_WORKER_THREAD_SIZE)) return MP_BUFFER_TOO_SMALL;
  const auto req = InputAs<MP_WORKER_THREAD_REQUEST>(vrp);
  // A thread without a routine would do nothing, and nobody would wait for it.
  PVOID thread = req.pfnRoutine ? pMPCreateWorkerThread(ext, &req) : nullptr;
  ReplyWith(vrp, MP_WORKER_THREAD{thread});
  return thread ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlWaitWorkerThread(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!Holds(vrp, MP_WORKER_THREAD_SIZE, 0)) return MP_BUFFER_TOO_SMALL;
  vMPWaitWorkerThread(ext, InputAs<MP_WORKER_THREAD>(vrp).pvThread);
  return MP_OK;
}

}  // extern "C"
