// Kernel executive services: interrupt levels, processors, DPCs, timers, events and waits, spin locks,
// time, bug checks. Records are our own layouts; drivers use them only through these calls.
#pragma once

#include "win/status.h"
#include "win/types.h"

extern "C" {

// ---- dispatcher objects ----
enum : UCHAR {
  // Values for the Type byte of DISPATCHER_HEADER. The synchronization kind is the notification
  // kind plus one, in step with EVENT_TYPE and TIMER_TYPE: 8 + SynchronizationTimer = 9.
  NotificationEventObject = 0,
  SynchronizationEventObject = 1,
  ProcessObject = 3,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

// Comes first in both KEVENT and KTIMER, so a wait that gets a bare PVOID can read the header
// there and tell the kinds apart by Type.
struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  // A list head holds pointers to itself or its waiters, so an initialized event or timer must not
  // be copied or moved.
  LIST_ENTRY WaitListHead;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// A fixed underlying type: a caller's out-of-range value is a value to refuse, not undefined behaviour.
enum EVENT_TYPE : int { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
using KPRIORITY = LONG;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the earlier signal state: nonzero means the event was already set.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Timeout: null waits for ever; negative is relative, positive absolute, both in 100 ns units.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
// With WaitAny the status tells which object ended the wait, as STATUS_WAIT_0 plus its index in
// Object.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PVOID WaitBlockArray);
// Interval follows the timeout convention above: -10000 is 10,000 × 100 ns, a delay of 1 ms from
// now.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---- interrupt levels and processors ----
KIRQL KeGetCurrentIrql();
// Keep the level stored in OldIrql and give it to KeLowerIrql; nested raises must be undone in
// reverse order.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// Below DISPATCH_LEVEL the thread may move to another processor right after the call, leaving the
// number stale.
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors);
void KeStallExecutionProcessor(ULONG MicroSeconds);
void KeYieldProcessor();  // the pause instruction

// ---- DPCs ----
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2 };

// The queue links the caller's own record, so it must stay allocated until the DPC has run or been
// removed.
struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  UCHAR Number;    // target processor + 1; 0: the processor that queues it
  UCHAR Inserted;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
};

void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Number counts from 0 while the record keeps it plus one: processor 0 is stored as 1, leaving 0
// to mean no fixed target.
void KeSetTargetProcessorDpc(PKDPC Dpc, CHAR Number);
void KeSetImportanceDpc(PKDPC Dpc, KDPC_IMPORTANCE Importance);
// FALSE when the DPC is already queued; it then runs once, with the arguments of the first call.
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc);
void KeFlushQueuedDpcs();

// ---- timers ----
struct KTIMER {
  DISPATCHER_HEADER Header;
  // Finer than the 100 ns units KeSetTimer takes: 10,000 of those are 1,000,000 here.
  ULONGLONG DueTime;  // virtual nanoseconds
  LONG Period;        // milliseconds, 0 for one-shot
  PKDPC Dpc;
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times differ in unit: DueTime is in 100 ns units, Period in milliseconds.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Stops the timer only. A DPC it has already queued can still run, so remove or flush that before
// freeing its memory.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- spin locks ----
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL: no level is saved, so release with
// KeReleaseSpinLockFromDpcLevel, not KeReleaseSpinLock.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---- time ----
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();

// ---- bug checks ----
enum KBUGCHECK_CALLBACK_STATE { BufferEmpty = 0, BufferInserted = 1, BufferStarted = 2, BufferFinished = 3, BufferIncomplete = 4 };
using PKBUGCHECK_CALLBACK_ROUTINE = void (*)(PVOID Buffer, ULONG Length);
// Linked into a list through Entry while registered, so deregister it before its memory goes away.
struct KBUGCHECK_CALLBACK_RECORD {
  LIST_ENTRY Entry;
  PKBUGCHECK_CALLBACK_ROUTINE CallbackRoutine;
  PVOID Buffer;
  ULONG Length;
  PUCHAR Component;
  ULONG_PTR Checksum;
  UCHAR State;
};
using PKBUGCHECK_CALLBACK_RECORD = KBUGCHECK_CALLBACK_RECORD*;

// Must come before the first registration, which relies on the State set here.
void KeInitializeCallbackRecord(PKBUGCHECK_CALLBACK_RECORD CallbackRecord);
BOOLEAN KeRegisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD CallbackRecord, PKBUGCHECK_CALLBACK_ROUTINE CallbackRoutine,
                                   PVOID Buffer, ULONG Length, PUCHAR Component);
BOOLEAN KeDeregisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD CallbackRecord);
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);

// ---- version ----
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion);

}  // extern "C"
