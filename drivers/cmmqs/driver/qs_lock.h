// The driver-wide lock (MP_SYNC_BLOCK) as the module takes it. The module does not own the lock; it
// follows the display driver's protocol where it runs on its own: the per-process clean-up, the
// window-object callback, window deletion, and the two-heads rule.
#pragma once

#include "cmm_module.h"
#include "mp_activity.h"
#include "win/winddi.h"

// Weights the module adds to the activity word while its operations run.
constexpr ULONGLONG QS_WEIGHT_PROCESS_CLEANUP = ullMPActivityWeight(0x20000010, 0);
constexpr ULONGLONG QS_WEIGHT_WINDOW_CALLBACK = ullMPActivityWeight(0x20000020, 0);
constexpr ULONGLONG QS_WEIGHT_WINDOW_CALLBACK_NESTED = ullMPActivityWeight(0x20000000, 0);
constexpr ULONGLONG QS_WEIGHT_DRIVER_ESCAPE = ullMPActivityWeight(0x20000000, 0x200);
constexpr ULONGLONG QS_WEIGHT_MARKED_HEAVY = ullMPActivityWeight(0x20100000, 0);
constexpr ULONG QS_ACTIVITY_LOW_ESCAPE = 0x200;          // low dword: a driver escape is in progress
constexpr ULONG QS_ACTIVITY_HIGH_WINDOW = 0x20;          // high dword: a window callback is in progress
constexpr ULONG QS_ACTIVITY_HIGH_MARKED_HEAVY = 0x100000;  // high dword: a marked heavy operation holds the lock

constexpr LONG QS_LIGHT_COUNTDOWN = 100;
constexpr LONGLONG QS_DRAIN_STEP_100NS = 1'000'000;  // 100 ms
constexpr ULONG QS_DRAIN_STEP_US = 100'000;
constexpr ULONG QS_DRAIN_LIMIT_US = 5'000'000;

// Recursive acquire and release on the record's lock count, owner and recursion.
void QS_AcquireDriverLock(MP_SYNC_BLOCK* pLock);
void QS_ReleaseDriverLock(MP_SYNC_BLOCK* pLock);

// A heavy operation: acquire, raise the depth, and after a quiet period drain the light operations in
// flight (at most 51 waits of 100 ms); then the weight is added. The end takes the weight away, lowers
// the depth and releases.
void QS_BeginHeavyOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight);
void QS_EndHeavyOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight);
// The drain alone; answers the number of waits it made.
ULONG QS_DrainActivity(MP_SYNC_BLOCK* pLock);

// A light operation: takes the lock only while the depth is not 0, counting down the light operations
// after a heavy one. Answers whether the lock was taken, for the end.
BOOL QS_BeginLightOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight);
void QS_EndLightOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight, BOOL bLocked);
// The weight of a window-object callback: nested in another one it adds only the count step.
ULONGLONG QS_WindowCallbackWeight(MP_SYNC_BLOCK* pLock);

// The two-heads rule: while two heads show surfaces the depth never falls to 0.
void QS_EnterHeavySection(MP_SYNC_BLOCK* pLock);
void QS_LeaveHeavySection(MP_SYNC_BLOCK* pLock);

// The head-count step of the two-heads rule: when the number of heads that show a surface rises from
// 1 or less to 2 or more the section is entered, when it falls back it is left.
void QS_TrackHeadsShowing(MP_SYNC_BLOCK* pLock, ULONG ulHeadsBefore, ULONG ulHeadsAfter);

// EngDeleteWnd calls back into the window-object callback, so the lock is stepped out of around it.
void QS_DeleteWindowObject(MP_SYNC_BLOCK* pLock, WNDOBJ* pwo);

// The module's own record, for a device whose miniport gives none: the engine's events behind the same
// layout. FALSE when an event cannot be had (nothing is left allocated).
BOOL QS_InitModuleLockRecord(MP_SYNC_BLOCK* pLock);
void QS_FreeModuleLockRecord(MP_SYNC_BLOCK* pLock);
