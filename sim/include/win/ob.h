// Objects, handles, processes and threads as drivers see them: object references, handles, the current
// process and thread, attaching to a process, system threads, and the process queries. Records are our
// own layouts. OBJECT_ATTRIBUTES, the OBJ_* flags and the generic access rights are in win/zw.h.
#pragma once

#include "win/ke.h"
#include "win/status.h"
#include "win/types.h"
#include "win/zw.h"

extern "C" {

// Object-specific access rights.
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x1F0003;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1F03FF;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x1F0FFF;


// Object types: compare against the exported type pointers (*PsProcessType, ...), never look inside.
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;

// Process and thread objects. Each starts with a DISPATCHER_HEADER: wait on it to see the process or
// thread end. Kernel and executive views are the same object here.
struct EPROCESS;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
using PRKPROCESS = EPROCESS*;
struct ETHREAD;
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// The pseudo handles of the calling process and thread.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE NtCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// ---- references and handles ----
// A user-mode reference refuses kernel handles and checks the handle's granted access; a null type
// accepts any object.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
void ObReferenceObject(PVOID Object);
LONG_PTR ObfReferenceObject(PVOID Object);
// Dropping a reference the object does not have stops the machine.
void ObDereferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
// PassedAccessState is not used here (pass null).
NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle);
// Closes an object, registry or file handle.
NTSTATUS ZwClose(HANDLE Handle);

// Unnamed events only (a name gives STATUS_NOT_SUPPORTED); named user events are made by the user layer.
NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState);
NTSTATUS ZwSetEvent(HANDLE EventHandle, PLONG PreviousState);

// ---- processes ----
HANDLE PsGetCurrentProcessId();
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetProcessId(PEPROCESS Process);
// Takes a reference on the process object (ObDereferenceObject when done).
NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process);
// Called when a process is created (Create TRUE) and when it ends (FALSE: after its handles are closed,
// while its address space is still there). At most 8 routines; registering one twice, or removing one
// that is not registered, gives STATUS_INVALID_PARAMETER.
using PCREATE_PROCESS_NOTIFY_ROUTINE = void (*)(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);

// Attaching makes the thread run in another process (its handles, its address space) until detached.
// KeAttachProcess to the current process does nothing, and so does a pointer that is not a process
// (check PsGetCurrentProcess afterwards); attaching while attached stops the machine, as does a stack
// attach to a pointer that is not a process or an unstack out of order.
void KeAttachProcess(PRKPROCESS Process);
void KeDetachProcess();
// Filled by KeStackAttachProcess; hand it back unchanged to KeUnstackDetachProcess.
struct KAPC_STATE {
  PEPROCESS SavedProcess;  // the attachment to restore
  ULONG_PTR Reserved[3];
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);

enum PROCESSINFOCLASS { ProcessBasicInformation = 0 };
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  KPRIORITY BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength);

enum SYSTEM_INFORMATION_CLASS { SystemProcessInformation = 5 };
// One record per process, chained by NextEntryOffset (0 on the last); the image name's characters follow
// their record inside the caller's buffer. The first record is the idle process, which has no name.
struct SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG HandleCount;
  LARGE_INTEGER CreateTime;
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  ULONG SessionId;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
};
using PSYSTEM_PROCESS_INFORMATION = SYSTEM_PROCESS_INFORMATION*;
// A buffer too small gives STATUS_INFO_LENGTH_MISMATCH and the length needed now (callers retry larger).
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                  ULONG SystemInformationLength, PULONG ReturnLength);

// ---- threads ----
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD Thread);

using PKSTART_ROUTINE = void (*)(PVOID StartContext);
// ProcessHandle null: the system process; else a handle of the process the thread runs in.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread (does not return); STATUS_INVALID_PARAMETER on any other thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

}  // extern "C"
