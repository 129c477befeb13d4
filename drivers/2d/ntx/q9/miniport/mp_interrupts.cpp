// The interrupt path: the interrupt-client table and its registrations through the multimedia library's
// interrupt layer, the interrupt callback with its three paths (time stamps, the chip's timer, the
// layer), the DPC work they leave, the time-stamp wait and counters, the timer's set-up and keep-alive,
// the client requests, and the reset and timer callbacks of the video port.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "inc/dal.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_interrupts.h"
#include "mp_registers.h"

namespace {

// Routes chip interrupts to waiting clients, through the multimedia library when MmInUse says so
// and otherwise by direct registers and hooks; MP_IRQ_TIMESTAMP2 as the time-stamp source keeps to
// the hooks either way. The client table is allocated first and then filled by
// ulMPRegisterInterruptClients; a client counts as registered while its entry holds a library
// handle. On the direct route MPInterrupt leaves bits in ulDpcWork, which InterruptDpc turns into
// event signals and keep-alive work. A time-stamp waiter hands over its stamps and event by
// request and gets back the addresses of the awaited values. vMPStopInterrupts needs the table, so
// it must run before the table is freed.
constexpr ULONG kIntRegEnable = 16, kIntRegStatus = 17, kRegTimer = 123, kIntRegCopySource = 456,
                kRegCopyDest = 457, kRegCopyLength = 458, kRegCopyControl = 496, kRegKeepAliveFallback = 680,
                kRegChipAlive = 128;
// The same bit enables the timer in register 16 and reports its expiry in register 17.
constexpr ULONG kTimerBit = 0x10000;
constexpr ULONG kTimerArm = 0x40000000;
constexpr ULONG kTimerPeriodMask = 0xFFFFFF;
constexpr ULONG kKeepAliveCopy = 0xC8000004;  // a 4-byte transfer of the copy engine
constexpr ULONG kKeepAliveTarget = 0xF00;     // register-aperture offset the copy writes
constexpr ULONG kNoKeepAliveCopy = 1u << 28;  // register 496
constexpr ULONG kCap4KeepAlive = 0x40;
constexpr ULONG kCap4Aux1 = 0x400000;
constexpr ULONG kCapTimestampWait = 0x1;  // capability dword 7: time-stamp waits are served
constexpr ULONG kKeepAliveStallUs = 5000;
constexpr ULONG kRequestFlags = 0x40;
// The kind matters only to the two AUX sources: 2 registers the caller's event, 64 raises the
// source once without registering. Both also need kKindFlag in the request's flags.
constexpr ULONG kKindEvent = 2, kKindTrigger = 64;
constexpr ULONG kKindFlag = 0x10;

MP_INTERRUPT_CLIENT* InterruptTable(PHW_DEVICE_EXTENSION ext) { return static_cast<MP_INTERRUPT_CLIENT*>(ext->pInterruptClients); }

// The interrupt-client record of a request: its first 4 bytes (the kind) must be there; a field the
// caller's buffer does not hold whole reads as 0.
bool ReadClientRequest(PVIDEO_REQUEST_PACKET rp, MP_INTERRUPT_CLIENT_REQUEST* r) {
  constexpr ULONG kLeast = sizeof(ULONG);
  const ULONG length = rp->InputBufferLength;
  if (length < kLeast || !rp->InputBuffer) return false;
  *r = MP_INTERRUPT_CLIENT_REQUEST{};
  const auto* in = static_cast<const UCHAR*>(rp->InputBuffer);
  // Copies a field only when it lies whole within the input, so an older or shorter record still
  // works. With 12 bytes given, an 8-byte field at offset 8 would end at 16 and stays 0, while a
  // 4-byte field at offset 8 ends at 12 and is taken.
  auto take = [&](auto& field, std::size_t offset) {
    if (offset + sizeof field <= length) std::memcpy(&field, in + offset, sizeof field);
  };
  take(r->ulKind, offsetof(MP_INTERRUPT_CLIENT_REQUEST, ulKind));
  take(r->pvEventHandle, offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEventHandle));
  take(r->ulSourceId, offsetof(MP_INTERRUPT_CLIENT_REQUEST, ulSourceId));
  take(r->ulFlags, offsetof(MP_INTERRUPT_CLIENT_REQUEST, ulFlags));
  take(r->pvEngineEvent, offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEngineEvent));
  return true;
}

// The switch between the two routes. ulMPStartMmInterrupts sets or clears the flag and the context
// together, so until it has run everything here takes the direct route.
bool MmInUse(PHW_DEVICE_EXTENSION ext) {
  return (ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS) && ext->pMmInterruptContext;
}
bool TimerDisabled(PHW_DEVICE_EXTENSION ext) {
  return (ext->FeatureFlags.ulDisable1 & MPF1_DISABLE_TIMER_INTERRUPT) != 0;
}
bool NeedsKeepAlive(PHW_DEVICE_EXTENSION ext) { return (ext->aulCaps[4] & kCap4KeepAlive) != 0; }

// Sets an event the way the running system wants it (engine event from XP on, else a kernel event).
void InterruptSignal(PHW_DEVICE_EXTENSION ext, MP_INTERRUPT_CLIENT* entry) {
  if (entry && entry->pvEvent) vMPSetEventObject(ext, entry->pvEvent);
}

// An engine event's kernel event, set with a priority increment.
void SetEngineEvent(PVOID engineEvent, ULONG increment) {
  if (!engineEvent) return;
  if (PKEVENT e = static_cast<PVIDEO_PORT_EVENT>(engineEvent)->pKEvent)
    KeSetEvent(e, static_cast<KPRIORITY>(increment), FALSE);
}

// Only an event obtained from a handle carries a reference of ours to give back. An engine event
// belongs to the caller, so its pointer is merely dropped. Clearing the flag keeps a second
// release from giving the reference back twice.
void ReleaseEvent(MP_INTERRUPT_CLIENT* entry) {
  if (entry->ulFlags & MP_ICF_REFERENCED) vMPDereferenceEvent(entry->pvEvent);
  entry->ulFlags &= ~MP_ICF_REFERENCED;
  entry->pvEvent = nullptr;
}

// ---- the DPC the interrupt leaves work for ----

void TimestampDpcWork(PHW_DEVICE_EXTENSION ext) {
  ext->aulTimestampCounters[MP_TS_DPCS]++;
  ext->aulTimestampCounters[MP_TS_EVENTS_SET]++;
  auto* entry = static_cast<MP_INTERRUPT_CLIENT*>(ext->pTimestampClient);
  if (entry) SetEngineEvent(entry->pvEvent, ext->ulTimestampIncrement);
}

// With keep-alive chips, drops the mask bits in the chosen configuration register for 5000
// microseconds and raises them again. With mask 0x200, a register of 0x1234 reads 0x1034 during
// the stall and 0x1234 after. It is read again after the stall so that other bits changed
// meanwhile are not overwritten with old values. When the first read does not return all 4 bytes,
// the register is left alone.
void TimerDpcWork(PHW_DEVICE_EXTENSION ext) {
  if (NeedsKeepAlive(ext) && ext->ulKeepAliveOffset) {
    ULONG v = 0;
    if (ulMPGetBusData(0, ext->ulKeepAliveSlot, &v, ext->ulKeepAliveOffset, sizeof v) == sizeof v) {
      v &= ~ext->ulKeepAliveMask;
      ulMPSetBusData(0, ext->ulKeepAliveSlot, &v, ext->ulKeepAliveOffset, sizeof v);
      VideoPortStallExecution(kKeepAliveStallUs);
      ulMPGetBusData(0, ext->ulKeepAliveSlot, &v, ext->ulKeepAliveOffset, sizeof v);
      v |= ext->ulKeepAliveMask;
      ulMPSetBusData(0, ext->ulKeepAliveSlot, &v, ext->ulKeepAliveOffset, sizeof v);
    }
  }
  // The second half runs for every timer expiry, keep-alive chip or not: a small copy from the
  // start of the shared ring to an offset in the register aperture. Bit 28 of register 496 turns
  // it off, and without a ring there is no source to copy from.
  if (ulMPReadRegister(ext, kRegCopyControl) & kNoKeepAliveCopy) return;
  if (!ext->pShared || !ext->pShared->Driver.pvRing) return;
  // Source and destination are written before the length word, so that the engine has both
  // addresses when the transfer's control bits arrive.
  vMPWriteRegister(ext, kIntRegCopySource, static_cast<ULONG>(ullMPGetPhysicalAddress(ext, ext->pShared->Driver.pvRing)));
  vMPWriteRegister(ext, kRegCopyDest, static_cast<ULONG>(ext->aullPhysical[MP_RANGE_REGISTERS] + kKeepAliveTarget));
  vMPWriteRegister(ext, kRegCopyLength, kKeepAliveCopy);
}

// The one DPC the video port keeps per adapter runs whatever the interrupt left for it.
void InterruptDpc(PVOID raw, PVOID) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(raw);
  if (!ext) return;
  // Takes and clears all pending bits in one atomic step. Work added by an interrupt after this
  // point stays in ulDpcWork for the next run, and a run that finds 0 does nothing.
  const ULONG work = std::atomic_ref<ULONG>(ext->ulDpcWork).exchange(0);
  if (work & MP_DPC_WORK_TIMESTAMP) TimestampDpcWork(ext);
  if (work & MP_DPC_WORK_TIMER) TimerDpcWork(ext);
}

// The bits go in before the DPC is queued: it may start at once on another processor and must
// already find its work. fetch_or keeps bits left earlier that have not been taken yet.
void QueueWork(PHW_DEVICE_EXTENSION ext, ULONG work) {
  std::atomic_ref<ULONG>(ext->ulDpcWork).fetch_or(work);
  VideoPortQueueDpc(ext, InterruptDpc, nullptr);  // already queued: it takes the new work too
}

// ---- the three paths of the interrupt ----

bool Reached(const ULONGLONG* written, ULONGLONG awaited) {
  // A stamp counts as reached at equality: awaiting 100, a written 100 passes and 99 does not. A
  // null pointer means the waiter gave no such stamp, so that half never triggers. The comparison
  // is signed, so a value with its top bit set ranks below zero.
  return written && static_cast<LONGLONG>(*written) >= static_cast<LONGLONG>(awaited);
}

// Returns TRUE only when the acknowledge hook says the interrupt was ours, which lets the line be
// shared. With the library in use, any source but MP_IRQ_TIMESTAMP2 is left to the library, so
// that it is not acknowledged twice.
BOOLEAN TimestampService(PHW_DEVICE_EXTENSION ext) {
  ext->aulTimestampCounters[MP_TS_INTERRUPTS]++;
  auto* entry = static_cast<MP_INTERRUPT_CLIENT*>(ext->pTimestampClient);
  if (!entry) return FALSE;
  if (MmInUse(ext) && ext->ulTimestampValue != MP_IRQ_TIMESTAMP2) return FALSE;
  if (!ext->Hooks.pfnAckInterrupt || !ext->Hooks.pfnAckInterrupt(ext)) return FALSE;
  ext->aulTimestampCounters[MP_TS_ACKNOWLEDGED]++;
  // No waiter yet: the interrupt is still claimed, since it has been acknowledged, but no DPC is
  // worth queuing.
  if (!entry->pvEvent) return TRUE;
  // The awaited values are written by the waiter through the addresses it got from
  // ulMPIoctlRegisterTimestampWait, at a time of its own choosing. The atomic load keeps a 64-bit
  // value from being read half old and half new. Either stamp being reached is enough to wake the
  // waiter.
  const ULONGLONG awaited1 = std::atomic_ref<ULONGLONG>(ext->aullAwaitedStamps[0]).load();
  const ULONGLONG awaited2 = std::atomic_ref<ULONGLONG>(ext->aullAwaitedStamps[1]).load();
  if (Reached(ext->apullWrittenStamps[0], awaited1) || Reached(ext->apullWrittenStamps[1], awaited2))
    QueueWork(ext, MP_DPC_WORK_TIMESTAMP);
  return TRUE;
}

// The direct route's timer path. With the library in use the timer belongs to the MP_IRQ_SOFTWARE
// client, and handling it here as well would do the work twice.
BOOLEAN TimerService(PHW_DEVICE_EXTENSION ext) {
  if (MmInUse(ext) || TimerDisabled(ext) || !ext->pvRegisters) return FALSE;
  if (!(ulMPReadRegister(ext, kIntRegStatus) & kTimerBit)) return FALSE;
  // Writes back only the timer's bit, leaving other pending sources to their own handlers. It
  // comes before the timer is armed again, so that the acknowledge cannot wipe out the next
  // expiry.
  vMPWriteRegister(ext, kIntRegStatus, kTimerBit);
  QueueWork(ext, MP_DPC_WORK_TIMER);
  vMPArmTimerInterrupt(ext);
  return TRUE;
}

// ---- the installed callbacks ----

ULONG SourceOf(MM_CALLBACK_RECORD* record) { return record ? record->ulSourceId : 0; }

// Runs for the sources whose table row names it. The controller sources carry an engine event and
// are signalled directly with increment 1; the others do their source's own work first and then
// fall through to InterruptSignal at the end. A source with no table entry is ignored.
void vMPInterruptClientCallbackImpl(PVOID context, MM_CALLBACK_RECORD* record) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  if (!ext) return;
  const ULONG source = SourceOf(record);
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  if (!entry) return;
  switch (source) {
    case MP_IRQ_CONTROLLER1:
    case MP_IRQ_CONTROLLER2:
      SetEngineEvent(entry->pvEvent, 1);
      return;
    case MP_IRQ_HOTPLUG1:
      // The polarity is flipped on each event so that the detector next reports the opposite
      // change, plug after unplug and the reverse. Then the video port is asked to enumerate the
      // children again.
      if (ext->Hooks.pfnToggleHotplugPolarity) ext->Hooks.pfnToggleHotplugPolarity(ext);
      VideoPortEnumerateChildren(ext, nullptr);
      break;
    case MP_IRQ_HOTPLUG2:
      if (ext->Hooks.pfnToggleHotplug2Polarity) ext->Hooks.pfnToggleHotplug2Polarity(ext);
      break;
    case MP_IRQ_TIMESTAMP2:
      // The source is acknowledged even when nobody is to be woken. The event is set only if the
      // status hook exists and finds its status set, so an interrupt without that status ends
      // here.
      if (ext->Hooks.pfnAckSource20000400) ext->Hooks.pfnAckSource20000400(ext);
      if (!ext->Hooks.pfnTestAndClearStatus || !ext->Hooks.pfnTestAndClearStatus(ext)) return;
      break;
    default:
      break;
  }
  InterruptSignal(ext, entry);
}

// The library route's counterpart of TimestampDpcWork. It sets the event on every callback without
// comparing any stamps, so a waiter woken this way must look at its stamps itself.
void vMPTimestampCallbackImpl(PVOID context, MM_CALLBACK_RECORD*) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  if (!ext) return;
  auto* entry = static_cast<MP_INTERRUPT_CLIENT*>(ext->pTimestampClient);
  if (!entry || !entry->pvEvent) return;
  ext->aulTimestampCounters[MP_TS_EVENTS_SET]++;
  SetEngineEvent(entry->pvEvent, ext->ulTimestampIncrement);
}

// Does on the library route what TimerService and its DPC do on the direct one. The active test
// stops the cycle: once the client is unregistered, a late callback neither works nor arms the
// timer again.
void vMPSoftwareInterruptCallbackImpl(PVOID context, MM_CALLBACK_RECORD*) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(context);
  if (!ext || !bMPIsInterruptClientActive(ext, MP_IRQ_SOFTWARE)) return;
  TimerDpcWork(ext);
  vMPArmTimerInterrupt(ext);
}

// ---- timer ----

BOOL EnableTimer(PHW_DEVICE_EXTENSION ext, bool on) {
  // On the library route, registering or unregistering the software client is the whole switch,
  // and neither an event nor a handle goes with it. On the direct route only the timer's bit in
  // register 16 changes, and the other enables are written back as read.
  if (MmInUse(ext))
    return on ? bMPRegisterInterruptClient(ext, MP_IRQ_SOFTWARE, nullptr, nullptr)
              : bMPUnregisterInterruptClient(ext, MP_IRQ_SOFTWARE);
  if (!ext->pvRegisters) return FALSE;
  const ULONG enable = ulMPReadRegister(ext, kIntRegEnable);
  if (on) {
    // A period of 0 means TimerPeriod got no answer from the display layer. The timer stays off
    // rather than being armed with an empty count.
    if (!ext->ulTimerPeriod) return FALSE;
    vMPWriteRegister(ext, kIntRegEnable, enable | kTimerBit);
  } else {
    vMPWriteRegister(ext, kIntRegEnable, enable & ~kTimerBit);
  }
  return TRUE;
}

ULONG ReadConfig(ULONG slot, ULONG offset) {
  ULONG v = 0;
  ulMPGetBusData(0, slot, &v, offset, sizeof v);
  return v;
}
void WriteConfig(ULONG slot, ULONG offset, ULONG v) { ulMPSetBusData(0, slot, &v, offset, sizeof v); }

void DisableTimer(PHW_DEVICE_EXTENSION ext) { ext->FeatureFlags.ulDisable1 |= MPF1_DISABLE_TIMER_INTERRUPT; }

// The period from the display layer's reference clock; 0 while the layer does not answer.
ULONG TimerPeriod(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pDalInstance) return 0;
  DAL_CLOCK_INFO_REPLY reply{};
  ULONG written = 0;
  DAL_REQUEST request{sizeof(DAL_REQUEST), DALREQ_ADAPTER_GET_CLOCK_INFO, 0, 0};
  ULONG result;
  {
    // The lock covers the layer call alone. The arithmetic below needs only the local reply, so
    // the other head is not held up for it.
    MPDalLock lock{ext};
    if (!lock) return 0;
    result = ulDALRequest(ext->pDalInstance, &request, sizeof request, &reply, sizeof reply, &written);
  }
  if (result != DAL_RESULT_OK) return 0;
  const ULONG clock = reply.ulCurrentEngineClock;
  const ULONG interval = ext->aulFindOptionsB[MP_OPT_TIMER_INTERRUPT_INTERVAL];
  // Multiplies before shifting, in 64 bits, because clock times 625 leaves 32 bits from about 6.87
  // million on. A clock of 20000 gives 12,500,000, shifted by 4 gives 781,250, and an interval of
  // 10 makes the period 7,812,500. An interval of 0 gives 0, which the direct route refuses to
  // enable.
  return static_cast<ULONG>((static_cast<ULONGLONG>(clock) * 625 >> 4) * interval);
}

}  // namespace

extern "C" {

// ---- the client table ----

ULONG ulMPAllocInterruptClients(PHW_DEVICE_EXTENSION ext) {
  // The library decides the table's size, matching the indexes ulMMSourceToClientIndex hands out.
  // The pool is nonpaged because callbacks look entries up at raised interrupt level, where a page
  // fault cannot be served. A failed allocation is not an error to the caller: the flag set below
  // makes ulMPStartMmInterrupts leave the library's interrupts off, so this must run before it.
  const ULONG count = ulMMGetInterruptClientCount();
  ext->pInterruptClients = pMPAllocPool(ext, MP_POOL_NONPAGED, sizeof(MP_INTERRUPT_CLIENT) * count);
  if (!ext->pInterruptClients) {
    ext->ulInterruptClientCount = 0;
    ext->FeatureFlags.ulDisable3 |= MPF3_DISABLE_IRQMGR;  // the layer stays out of the interrupt path
    return MP_OK;
  }
  std::memset(ext->pInterruptClients, 0, sizeof(MP_INTERRUPT_CLIENT) * count);
  ext->ulInterruptClientCount = count;
  return MP_OK;
}

void vMPFreeInterruptClients(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  if (ext->pInterruptClients) vMPFreePool(ext, ext->pInterruptClients);
  ext->pInterruptClients = nullptr;
  // pTimestampClient points into the table just freed, so it has to go with it. The interrupt path
  // takes null here as no client.
  ext->pTimestampClient = nullptr;
  ext->ulInterruptClientCount = 0;
}

// The one way from a source id to its entry. It returns null without a table or for an index
// beyond it, and callers rely on that null to turn away unknown sources.
MP_INTERRUPT_CLIENT* pMPGetInterruptClient(PHW_DEVICE_EXTENSION ext, ULONG source) {
  if (!ext || !ext->pInterruptClients) return nullptr;
  const ULONG index = ulMMSourceToClientIndex(source);
  return index < ext->ulInterruptClientCount ? &InterruptTable(ext)[index] : nullptr;
}

// Overwrites the entry whatever it held. It is meant for an entry that is not registered: a live
// library handle or a referenced event would be forgotten here without being given back.
BOOL bMPInitInterruptClient(PHW_DEVICE_EXTENSION ext, ULONG source, PFN_MP_INTERRUPT_CALLBACK callback,
                            PVOID context, ULONG flags) {
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  if (!entry) return FALSE;
  entry->pfnCallback = callback;
  entry->pvContext = context;
  entry->ulSourceId = source;
  entry->ulFlags = flags;
  entry->pvEvent = nullptr;
  entry->ulHandle = 0;
  return TRUE;
}

// A nonzero handle alone is not enough: the entry must also have been filled for this very source,
// which matters if another id leads to the same index.
BOOL bMPIsInterruptClientActive(PHW_DEVICE_EXTENSION ext, ULONG source) {
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  return entry && entry->ulSourceId == source && entry->ulHandle != 0;
}

// Looks only at registered entries and returns the first match, so of two clients sharing one
// event the one with the lower index is found. 0 means none.
ULONG ulMPFindInterruptSource(PHW_DEVICE_EXTENSION ext, PVOID event) {
  if (!ext || !ext->pInterruptClients) return 0;
  for (ULONG i = 0; i < ext->ulInterruptClientCount; ++i) {
    const MP_INTERRUPT_CLIENT& e = InterruptTable(ext)[i];
    if (e.ulHandle && e.pvEvent == event) return e.ulSourceId;
  }
  return 0;
}

void vMPFillInterruptRequest(const MP_INTERRUPT_CLIENT* entry, ULONG source, ULONG request, MM_INTERRUPT_REQUEST* r) {
  // Starts from zeros, so the callback slot not chosen below stays null, and so do any fields this
  // request does not use.
  std::memset(r, 0, sizeof *r);
  r->size = MM_INTERRUPT_REQUEST_SIZE;
  r->flags = kRequestFlags | ((entry->ulFlags & MP_ICF_AUX_REGISTRATION) ? MMINT_FLAG_AUX : 0) |
             ((entry->ulFlags & MP_ICF_ACK_STALE) ? MMINT_FLAG_ACK_STALE : 0);
  r->request = request;
  r->sourceId = source;
  r->mode = 1;
  // The client's kind selector (1-3, by its kind flags) is the library's priority at +20; +24 says which of
  // the two callbacks the library calls.
  r->priority = (entry->ulFlags & MP_ICF_KIND_1) ? 1 : (entry->ulFlags & MP_ICF_KIND_2) ? 2 : 3;
  const bool atInterrupt = (entry->ulFlags & MP_ICF_INTERRUPT_TIME) != 0;
  r->kind = atInterrupt ? MMINT_KIND_INTERRUPT : MMINT_KIND_DPC;
  (atInterrupt ? r->interruptCallback : r->dpcCallback) = entry->pfnCallback;
  r->context = entry->pvContext;
  r->handle = entry->ulHandle;
}

BOOL bMPInterruptRequest(MP_INTERRUPT_CLIENT* entry, PHW_DEVICE_EXTENSION ext, ULONG source, ULONG request) {
  if (!entry || !ext || !ext->pMmInterruptContext) return FALSE;
  MM_INTERRUPT_REQUEST r;
  vMPFillInterruptRequest(entry, source, request, &r);
  if (ulMMInterruptControl(ext->pMmInterruptContext, &r) != 0 || r.result != 0) return FALSE;
  // A query succeeds only if the returned source bits include all those asked for, with the group
  // in the top three bits ignored. Asking for 0x20000400 compares 0x400: a returned 0xC00 contains
  // it, a returned 0x800 does not.
  if (request >= MMINT_QUERY_SOURCES && request < MMINT_QUERY_SOURCES + 3)
    return (r.sourceId & source & 0x1FFFFFFF) == (source & 0x1FFFFFFF);
  // Both requests take over the handle the library returns, since a nonzero handle is what marks
  // the entry as registered. Queries and triggers leave it as it was.
  if (request == MMINT_REGISTER || request == MMINT_UNREGISTER) entry->ulHandle = r.handle;
  return TRUE;
}

// Takes either a handle, which is turned into a referenced event, or an engine event the caller
// keeps; with neither, the source is registered without an event. The event is stored before the
// library is asked, because a callback may arrive as soon as registration succeeds. On failure the
// entry goes back to having no handle and no event.
BOOL bMPRegisterInterruptClient(PHW_DEVICE_EXTENSION ext, ULONG source, PVOID handle, PVOID event) {
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  if (!entry) return FALSE;
  // A client marked for replacement gives way to the newcomer. If the library refuses to let the
  // old one go, its handle is still there and the next line turns the new registration down;
  // without the mark, an occupied entry is always refused.
  if ((entry->ulFlags & MP_ICF_REPLACE) && entry->ulHandle) bMPUnregisterInterruptClient(ext, source);
  if (entry->ulHandle) return FALSE;
  if (handle) {
    vMPReferenceEvent(handle, &entry->pvEvent);
    entry->ulFlags |= MP_ICF_REFERENCED;
  } else {
    entry->pvEvent = event;
  }
  // A handle that gives no event, or an engine event that is not resident memory, registers nothing:
  // the callback would set it at DPC level.
  const bool eventOk = handle ? entry->pvEvent != nullptr
                              : !event || bMPRangeResident(event, sizeof(VIDEO_PORT_EVENT));
  // The top three bits pick which of the three source queries to ask: 0x20000400 gives group 1, so
  // MMINT_QUERY_SOURCES + 1. Groups 3 to 7 have no query and are refused. Registration follows
  // only if the library reports the source as present.
  const ULONG group = source >> 29;
  if (eventOk && group <= 2 && bMPInterruptRequest(entry, ext, source, MMINT_QUERY_SOURCES + group) &&
      bMPInterruptRequest(entry, ext, source, MMINT_REGISTER) && entry->ulHandle)
    return TRUE;
  entry->ulHandle = 0;
  ReleaseEvent(entry);
  return FALSE;
}

BOOL bMPUnregisterInterruptClient(PHW_DEVICE_EXTENSION ext, ULONG source) {
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  if (!entry || !entry->ulHandle) return FALSE;
  // The event is released only after the library has let the client go; until then a callback
  // could still use it. A refusal leaves the entry registered with its event intact.
  if (!bMPInterruptRequest(entry, ext, source, MMINT_UNREGISTER)) return FALSE;
  ReleaseEvent(entry);
  return TRUE;
}

// Raises the source once through the layer. The source need not be registered: a client that only wants
// the source raised triggers it without registering.
BOOL bMPTriggerInterruptClient(PHW_DEVICE_EXTENSION ext, ULONG source) {
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  return entry && bMPInterruptRequest(entry, ext, source, MMINT_TRIGGER);
}

void vMPInterruptClientCallback(PVOID context, MM_CALLBACK_RECORD* record) {
  vMPInterruptClientCallbackImpl(context, record);
}
void vMPTimestampCallback(PVOID context, MM_CALLBACK_RECORD* record) { vMPTimestampCallbackImpl(context, record); }
void vMPSoftwareInterruptCallback(PVOID context, MM_CALLBACK_RECORD* record) {
  vMPSoftwareInterruptCallbackImpl(context, record);
}

// ---- the interrupt callback ----

BOOLEAN MPInterrupt(PVOID raw) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(raw);
  if (!ext) return FALSE;
  if (bMPFindAdapterEntry(ext, MP_ROLE_TORN_DOWN, nullptr)) return FALSE;
  // A chip that no longer answers reads all ones everywhere: nothing of it is pending, and nothing is
  // claimed on a line it may share.
  if (ulMPReadRegister(ext, kIntRegStatus) == 0xFFFFFFFFu && ulMPReadRegister(ext, kRegChipAlive) == 0xFFFFFFFFu)
    return FALSE;
  // All three paths run before the results are joined. Writing the calls straight into the ||
  // expression would skip the later ones once an earlier one claimed the interrupt, leaving their
  // sources pending.
  const BOOLEAN a = TimestampService(ext);
  const BOOLEAN b = TimerService(ext);
  const BOOLEAN c = MmInUse(ext) ? bMMInterruptService(ext->pMmInterruptContext) : FALSE;
  return a || b || c;
}

// ---- time-stamp source ----

BOOL bMPEnableTimestampClient(PHW_DEVICE_EXTENSION ext, ULONG source) {
  // MP_IRQ_TIMESTAMP2 goes through the hooks even when the library is in use. TimestampService
  // makes the same exception, and the two must stay in step or the source would be enabled with
  // nobody serving it.
  if (!MmInUse(ext) || source == MP_IRQ_TIMESTAMP2)
    return ext->Hooks.pfnEnableInterrupt ? ext->Hooks.pfnEnableInterrupt(ext, source) : FALSE;
  return bMPRegisterInterruptClient(ext, source, nullptr, nullptr);
}

BOOL bMPDisableTimestampClient(PHW_DEVICE_EXTENSION ext, ULONG source) {
  if (!MmInUse(ext) || source == MP_IRQ_TIMESTAMP2)
    return ext->Hooks.pfnDisableInterrupt ? ext->Hooks.pfnDisableInterrupt(ext, source) : FALSE;
  return bMPUnregisterInterruptClient(ext, source);
}

// ---- timer ----

BOOL bMPEnableTimerInterrupt(PHW_DEVICE_EXTENSION ext) { return EnableTimer(ext, true); }
BOOL bMPDisableTimerInterrupt(PHW_DEVICE_EXTENSION ext) { return EnableTimer(ext, false); }

void vMPArmTimerInterrupt(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !OwnsChip(ext) || TimerDisabled(ext)) return;
  // The low 24 bits carry the period and bit 30 arms the timer: 781,250 is 0xBEBC2, so 0x400BEBC2
  // is written. The handlers call this after each expiry to start the next one.
  vMPWriteRegister(ext, kRegTimer, (ext->ulTimerPeriod & kTimerPeriodMask) | kTimerArm);
}

// Works out the period, prepares the keep-alive register where the chip needs one, and starts the
// timer if it is still wanted. It is done for the first function only, as both heads share the
// chip. The period must be set before the timer is enabled, since the direct route refuses 0.
void vMPSetupTimerInterrupt(PHW_DEVICE_EXTENSION ext) {
  if (IsSecondFunction(ext)) return;
  if (NeedsKeepAlive(ext)) {
    // A chip that needs the keep-alive overrides an earlier disable flag; only a nonzero registry
    // value turns its timer off again.
    ext->FeatureFlags.ulDisable1 &= ~MPF1_DISABLE_TIMER_INTERRUPT;
    ULONG v = 0;
    if (bMPQueryRegistryDword(ext, u"DisableTimerInterrupt", &v) && v) DisableTimer(ext);
  }
  if (TimerDisabled(ext)) return;
  ext->ulTimerPeriod = TimerPeriod(ext);
  if (NeedsKeepAlive(ext)) {
    if (ext->ucHostBridgeAgpCap) {
      // The AGP command register lies 8 bytes into the capability: a capability at 0xA0 puts it at
      // 0xA8.
      const ULONG command = ext->ucHostBridgeAgpCap + 8u;
      // A keep-alive register is already known: bit 9 there is what TimerDpcWork will pulse, and
      // bits 10 to 12 of the bridge's command register are cleared. This is the only branch in
      // which a keep-alive chip keeps its timer.
      if (ext->ulKeepAliveOffset) {
        ext->ulKeepAliveMask = 0x200;
        WriteConfig(ext->ulKeepAliveSlot, ext->ulKeepAliveOffset,
                    ReadConfig(ext->ulKeepAliveSlot, ext->ulKeepAliveOffset) | ext->ulKeepAliveMask);
        WriteConfig(ext->ulHostBridgeSlot, command, ReadConfig(ext->ulHostBridgeSlot, command) & ~0x1C00u);
      } else {
        // With no such register, the bridge's own command register is recorded instead and its
        // bits 10 to 12 are set once, along with two bits of register 680. The timer is then
        // disabled, so nothing pulses them later.
        ext->ulKeepAliveSlot = ext->ulHostBridgeSlot;
        ext->ulKeepAliveOffset = command;
        ext->ulKeepAliveMask = 0x1C00;
        WriteConfig(ext->ulKeepAliveSlot, command, ReadConfig(ext->ulKeepAliveSlot, command) | 0x1C00u);
        vMPWriteRegister(ext, kRegKeepAliveFallback, ulMPReadRegister(ext, kRegKeepAliveFallback) | 0x12000);
        DisableTimer(ext);
      }
    } else {
      DisableTimer(ext);
    }
  }
  if (TimerDisabled(ext)) return;
  if (bMPEnableTimerInterrupt(ext)) vMPArmTimerInterrupt(ext);
}

// ---- start-up and teardown ----

void vMPPrepareInterrupts(PHW_DEVICE_EXTENSION ext) {
  ext->ulTimestampIncrement = 1;
  ext->ulDpcWork = 0;
}

ULONG ulMPRegisterInterruptClients(PHW_DEVICE_EXTENSION ext) {
  if (IsSecondFunction(ext) || !ext->pInterruptClients) return MP_OK;
  ext->ulTimestampValue = ulMPReadRegistryDword(ext, u"PM4TSInterruptSource", MP_IRQ_TIMESTAMP);
  ext->ulTimestampIncrement = 1;
  // Null when the registry names a source the table has no place for. ulMPEnableTimestampInterrupt
  // then leaves time-stamp waits off.
  ext->pTimestampClient = pMPGetInterruptClient(ext, ext->ulTimestampValue);
  if (ext->pTimestampClient)
    bMPInitInterruptClient(ext, ext->ulTimestampValue, vMPTimestampCallback, ext, MP_ICF_ACK_STALE);
  if (!MmInUse(ext)) return MP_OK;
  struct Row {
    ULONG source;
    PFN_MP_INTERRUPT_CALLBACK callback;
    ULONG flags;
  };
  const Row rows[] = {
      {MP_IRQ_HOTPLUG1, vMPInterruptClientCallback, 0},
      {MP_IRQ_HOTPLUG2, vMPInterruptClientCallback, 0},
      {MP_IRQ_TIMESTAMP2, vMPInterruptClientCallback, 0},
      {MP_IRQ_AUX1, vMPInterruptClientCallback, MP_ICF_AUX_REGISTRATION},
      {MP_IRQ_AUX2, vMPInterruptClientCallback, 0},
      {MP_IRQ_CONTROLLER1, vMPInterruptClientCallback, MP_ICF_REPLACE},
      {MP_IRQ_CONTROLLER2, vMPInterruptClientCallback, MP_ICF_REPLACE},
      {MP_IRQ_SOFTWARE, vMPSoftwareInterruptCallback, MP_ICF_INTERRUPT_TIME},
  };
  // The row of the chosen time-stamp source is skipped so that its time-stamp callback, set above,
  // survives. MP_IRQ_TIMESTAMP2 is filled in regardless: as the time-stamp source it is served
  // through the hooks and does not need that callback.
  for (const Row& r : rows)
    if (r.source != ext->ulTimestampValue || r.source == MP_IRQ_TIMESTAMP2)
      bMPInitInterruptClient(ext, r.source, r.callback, ext, r.flags);
  return MP_OK;
}

// Time-stamp waits are offered only if the source was really enabled, as the capability bit is
// what ulMPIoctlRegisterTimestampWait checks. The timer is set up either way, and a failure of
// either still returns MP_OK.
ULONG ulMPEnableTimestampInterrupt(PHW_DEVICE_EXTENSION ext) {
  if (g_MPDriver.ulOsVersion >= MP_OS_XP && !(ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_PM4TS_INTERRUPT) &&
      ext->pTimestampClient && bMPEnableTimestampClient(ext, ext->ulTimestampValue)) {
    ext->aulCaps[7] |= kCapTimestampWait;
    ext->ulStatusFlags |= MP_STATUS_TIMESTAMP_INTERRUPT;
  }
  vMPSetupTimerInterrupt(ext);
  return MP_OK;
}

// Undoes the set-up while the client table and the registers are still there. Clearing the
// capability bit first makes new time-stamp waits be refused while the rest is taken down; the
// video port's interrupt is disabled last.
void vMPStopInterrupts(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulStatusFlags & MP_STATUS_TIMESTAMP_INTERRUPT) {
    bMPDisableTimestampClient(ext, ext->ulTimestampValue);
    ext->ulStatusFlags &= ~MP_STATUS_TIMESTAMP_INTERRUPT;
    ext->aulCaps[7] &= ~kCapTimestampWait;
  }
  // On the library route the timer is on only if its client is registered. On the direct route no
  // such record exists, so the enable bit is cleared whenever the timer is not disabled by flag.
  if (bMPIsInterruptClientActive(ext, MP_IRQ_SOFTWARE) || (!MmInUse(ext) && !TimerDisabled(ext)))
    bMPDisableTimerInterrupt(ext);
  // No source outlives its adapter: every client still registered leaves the layer.
  if (ext->pInterruptClients)
    for (ULONG i = 0; i < ext->ulInterruptClientCount; ++i)
      if (InterruptTable(ext)[i].ulHandle) bMPUnregisterInterruptClient(ext, InterruptTable(ext)[i].ulSourceId);
  ext->ulStatusFlags &= ~MP_STATUS_CONTROLLER_INTERRUPT;
  vMPCancelFlipTimer(ext);
  if (ext->pvRegisters) VideoPortDisableInterrupt(ext);
}

BOOL bMPIsHotplugSourceActive(PHW_DEVICE_EXTENSION ext) { return bMPIsInterruptClientActive(ext, MP_IRQ_HOTPLUG1); }

// ---- video-port callbacks ----

constexpr ULONG kResetKindChild = 272;  // the per-kind child whose displays the reset hook asks about

BOOLEAN MPResetHw(PVOID raw, ULONG, ULONG) {
  PHW_DEVICE_EXTENSION ext = ExtensionOf(raw);
  if (!ext) return FALSE;
  // Without ownership of the chip there is nothing to reset here, and TRUE reports the reset as
  // complete. The owner returns FALSE after its hook, leaving the return to text mode to the
  // system.
  if (!OwnsChip(ext)) return TRUE;
  if (ext->Hooks.pfnPrepareForReset && ext->pCailContext) {
    // TRUE when the displays of child id 272's kind share one with those the controller-mask refresh
    // gave the view.
    const bool shared = (ulMPChildDisplayMask(ext, kResetKindChild) & ext->ulViewDisplays) != 0;
    ext->Hooks.pfnPrepareForReset(ext->pCailContext, shared ? TRUE : FALSE);
  }
  return FALSE;
}

void MPTimer(PVOID raw) {
  // The first tick stops the video port's timer, as there is no periodic work to do in this
  // callback.
  if (raw) VideoPortStopTimer(raw);
}

// ---- requests ----

ULONG ulMPIoctlRegisterInterruptClient(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  MP_INTERRUPT_CLIENT_REQUEST r;
  // Checks come in a fixed order, which decides the status the caller sees: a short buffer first,
  // then the first hot-plug source on newer systems, then a library that is not in use. A source
  // not listed in the switch ends as MP_BAD_PARAMETER.
  if (!ReadClientRequest(rp, &r)) return MP_BUFFER_TOO_SMALL;
  if (r.ulSourceId == MP_IRQ_HOTPLUG1 && g_MPDriver.ulOsVersion >= MP_OS_6) return MP_REFUSED;
  if (!MmInUse(ext)) return MP_BAD_PARAMETER;
  const MP_FEATURE_FLAGS& f = ext->FeatureFlags;
  BOOL ok = FALSE;
  switch (r.ulSourceId) {
    case MP_IRQ_TIMESTAMP2:
      ok = !(f.ulDisable2 & MPF2_DISABLE_SW_INTERRUPT) &&
           bMPRegisterInterruptClient(ext, r.ulSourceId, r.pvEventHandle, nullptr);
      break;
    case MP_IRQ_AUX1:
    case MP_IRQ_AUX2:
      if (r.ulSourceId == MP_IRQ_AUX1 && !(ext->aulCaps[4] & kCap4Aux1)) break;
      if (!(r.ulFlags & kKindFlag)) break;
      if (r.ulKind == kKindEvent) {
        ok = bMPRegisterInterruptClient(ext, r.ulSourceId, r.pvEventHandle, nullptr);
      } else if (r.ulKind == kKindTrigger) {
        ok = bMPTriggerInterruptClient(ext, r.ulSourceId);
      }
      break;
    case MP_IRQ_HOTPLUG1:
    case MP_IRQ_HOTPLUG2:
      if ((f.ulDisable1 & MPF1_DISABLE_DFP) || (f.ulDisable2 & MPF2_DISABLE_HOTPLUG_DFP)) break;
      ok = bMPRegisterInterruptClient(ext, r.ulSourceId, r.pvEventHandle, nullptr);
      if (ok) {
        // The detector's polarity is flipped once on registering, through the same hook that the
        // callback uses after each event.
        auto flip = r.ulSourceId == MP_IRQ_HOTPLUG1 ? ext->Hooks.pfnToggleHotplugPolarity
                                                    : ext->Hooks.pfnToggleHotplug2Polarity;
        if (flip) flip(ext);
      }
      break;
    case MP_IRQ_CONTROLLER1:
    case MP_IRQ_CONTROLLER2:
      // Controller clients pass an engine event, not a handle, so no reference is taken. The event
      // must stay valid until the client is unregistered.
      ok = bMPRegisterInterruptClient(ext, r.ulSourceId, nullptr, r.pvEngineEvent);
      if (ok) ext->ulStatusFlags |= MP_STATUS_CONTROLLER_INTERRUPT;
      break;
    default:
      break;
  }
  return ok ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlUnregisterInterruptClient(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  MP_INTERRUPT_CLIENT_REQUEST r;
  if (!ReadClientRequest(rp, &r)) return MP_BUFFER_TOO_SMALL;
  if (!MmInUse(ext)) return MP_BAD_PARAMETER;
  ULONG source = r.ulSourceId;
  if (!source) {
    // Without an engine event there is nothing to look a client up by (an entry without one is not it).
    source = r.pvEngineEvent ? ulMPFindInterruptSource(ext, r.pvEngineEvent) : 0;
    if (!source) return MP_OK;
  }
  // Only the controller clients are removed by request. For any other source, or an event that no
  // client holds, the answer is MP_OK and nothing changes.
  if (source != MP_IRQ_CONTROLLER1 && source != MP_IRQ_CONTROLLER2) return MP_OK;
  MP_INTERRUPT_CLIENT* entry = pMPGetInterruptClient(ext, source);
  // The event must match the registered one, so that a caller that has since been replaced cannot
  // remove its successor.
  if (!entry || entry->pvEvent != r.pvEngineEvent || !bMPUnregisterInterruptClient(ext, source))
    return MP_BAD_PARAMETER;
  // The status bit stands for both controllers together and goes only when neither is registered
  // any more.
  if (!bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER1) && !bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER2))
    ext->ulStatusFlags &= ~MP_STATUS_CONTROLLER_INTERRUPT;
  return MP_OK;
}

ULONG ulMPIoctlRegisterTimestampWait(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  if (!(ext->aulCaps[7] & kCapTimestampWait)) return MP_REFUSED;
  // The whole record must be in the buffer: its fields are read, never past what the caller gave.
  if (rp->InputBufferLength < MP_TIMESTAMP_WAIT_REQUEST_SIZE || !rp->InputBuffer) return MP_BUFFER_TOO_SMALL;
  MP_TIMESTAMP_WAIT_REQUEST r;
  std::memcpy(&r, rp->InputBuffer, sizeof r);
  if (r.ulSize < MP_TIMESTAMP_WAIT_REQUEST_SIZE) return MP_BUFFER_TOO_SMALL;
  auto* entry = static_cast<MP_INTERRUPT_CLIENT*>(ext->pTimestampClient);
  // The increment must be 0 to 7, and the source must be the one chosen at start-up, since only
  // that client is served by the time-stamp path. A null event is accepted and leaves no waiter to
  // wake.
  if (r.ulPriorityIncrement >= 8 || !entry || r.ulSourceId != ext->ulTimestampValue) return MP_BAD_PARAMETER;
  // The interrupt reads the stamps and the DPC the event through these pointers long after the request:
  // each one given must name resident memory now.
  auto resident = [](const void* p, ULONG bytes) { return !p || bMPRangeResident(const_cast<void*>(p), bytes); };
  if (!resident(r.pullWrittenStamp1, sizeof(ULONGLONG)) || !resident(r.pullWrittenStamp2, sizeof(ULONGLONG)) ||
      !resident(r.pvEngineEvent, sizeof(VIDEO_PORT_EVENT)))
    return MP_BAD_PARAMETER;
  // The interrupt reads these; it never sees a waiter without its stamps.
  ext->apullWrittenStamps[0] = r.pullWrittenStamp1;
  ext->apullWrittenStamps[1] = r.pullWrittenStamp2;
  ext->ulTimestampIncrement = r.ulPriorityIncrement;
  std::atomic_ref<PVOID>(entry->pvEvent).store(r.pvEngineEvent);
  rp->StatusBlock->Information = 0;
  if (rp->OutputBuffer && rp->OutputBufferLength >= MP_TIMESTAMP_WAIT_REPLY_SIZE) {
    auto* reply = static_cast<MP_TIMESTAMP_WAIT_REPLY*>(rp->OutputBuffer);
    // The caller states in the reply how much it can take. If that is too little the wait is still
    // registered and the request succeeds, but Information stays 0 and no addresses are returned.
    // The request was copied to r beforehand, so this may write over the input when both buffers
    // are the same memory.
    if (reply->ulSize >= MP_TIMESTAMP_WAIT_REPLY_SIZE) {
      reply->ulSize = MP_TIMESTAMP_WAIT_REPLY_SIZE;
      reply->pullAwaitedStamp1 = &ext->aullAwaitedStamps[0];
      reply->pullAwaitedStamp2 = &ext->aullAwaitedStamps[1];
      rp->StatusBlock->Information = MP_TIMESTAMP_WAIT_REPLY_SIZE;
    }
  }
  return MP_OK;
}

// Hands out a snapshot of the time-stamp counters. No lock is held, so interrupts may advance some
// of them during the copy.
ULONG ulMPIoctlMoveMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET rp) {
  if (!rp->OutputBuffer || rp->OutputBufferLength < sizeof(MP_INTERRUPT_COUNTERS)) return MP_BUFFER_TOO_SMALL;
  std::memcpy(rp->OutputBuffer, ext->aulTimestampCounters, sizeof(MP_INTERRUPT_COUNTERS));
  rp->StatusBlock->Information = sizeof(MP_INTERRUPT_COUNTERS);
  return MP_OK;
}

ULONG ulMPIoctlZeroMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  for (ULONG& c : ext->aulTimestampCounters) c = 0;
  return MP_OK;
}

}  // extern "C"
