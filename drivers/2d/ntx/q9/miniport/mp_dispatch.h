// The start-I/O dispatcher: the table of request codes and their handlers, the redirection of requests
// to the target adapter of an array, the handshake, the adapter comparison, the pass-through of display
// layer requests, the option and registry-value requests, the array group, and the per-chip lock that
// serialises every call the miniport makes into the display layer.
#pragma once

#include "inc/dal.h"
#include "mp_core.h"

extern "C" {

// Unique ids of the failed handshake check, logged with MP_EVENT_BUILD_MISMATCH ("You are running
// different builds of the miniport and display driver. Please use a matched pair.").
constexpr ULONG MP_ID_HANDSHAKE_INPUT = 28;
constexpr ULONG MP_ID_HANDSHAKE_OUTPUT = 29;
constexpr ULONG MP_ID_HANDSHAKE_VERSION = 30;

// The page block a display-layer request is copied into when input and output share one buffer.
constexpr ULONG MP_PAGE_BLOCK_DAL_REQUEST = 1;

// Which part of the miniport answers a code. Rows whose handler is still null answer status 1 until
// that part is built.
enum MP_REQUEST_OWNER : ULONG {
  MP_OWNER_DISPATCH,          // the dispatcher itself: handshake, comparison, display-layer pass-through
  MP_OWNER_ARRAY,             // multi-screen array configuration
  MP_OWNER_OPTIONS,           // registry option tables and feature flags
  MP_OWNER_MODES,             // mode, gamma, rotation and theater requests
  MP_OWNER_POWER_CHILDREN,    // power management, child devices and display switching
  MP_OWNER_KERNEL,            // kernel service layer
  MP_OWNER_MEMORY,            // video and AGP memory
  MP_OWNER_GART,              // PCI-GART, pooled GART and host-bridge GART
  MP_OWNER_INTERRUPTS,        // interrupts, time stamps and the flip timer
  MP_OWNER_SYNC_MESSAGES,     // system lock record, client events, message ring, worker thread
  MP_OWNER_BLACK_BOX,         // diagnostic record and dump
  MP_OWNER_MULTIMEDIA,        // multimedia service table and requests
  MP_OWNER_REGISTERS_RECOVERY,  // register access, chip hooks, engine reset and recovery
  MP_OWNER_LIBRARY_REQUESTS,  // library, capability and registry requests
};

struct MP_DISPATCH_ROW {
  ULONG ulCode;
  PFN_MP_REQUEST pfnHandler;  // null: not built yet, status 1
  MP_REQUEST_OWNER eOwner;
};
extern const MP_DISPATCH_ROW g_MPDispatchTable[];
extern const ULONG g_MPDispatchRowCount;
// The row of a code, or null for a code the miniport does not answer.
const MP_DISPATCH_ROW* pMPFindRequestRow(ULONG Code);

// The extension a request runs on: the receiving adapter, or the target adapter of its array while the
// redirect or multi-screen flag is set (never for the array group). Null when the target number names
// no started adapter; the request is then refused.
PHW_DEVICE_EXTENSION pMPSelectRequestExtension(PHW_DEVICE_EXTENSION Extension, ULONG Code);

// ---- handlers of the dispatcher's own codes ----
ULONG ulMPIoctlGetDeviceInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlCompareAdapters(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlDalRequest(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetPaletteRegisters(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// ---- the array group ----
ULONG ulMPIoctlGetTargetAdapter(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetTargetAdapter(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlGetArrayConfig(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetArrayConfig(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryArrayConfig(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetRedirectFlag(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// TRUE when another started adapter's multi-screen array lists this adapter: the array's driver shows
// its view through that adapter.
BOOL bMPMemberOfOtherArray(PHW_DEVICE_EXTENSION Extension);

// ---- option and registry-value requests ----
ULONG ulMPIoctlReadOption(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlReadRegistryValue(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlWriteRegistryValue(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlReserved(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// ---- the display layer lock ----
// The two heads of a chip share one display-layer instance, which takes no lock of its own, and their
// requests can run at the same time. Every call of the miniport into the layer holds this lock, one per
// instance. It is recursive: the layer calls back into the miniport (display events), which may call the
// layer again on the same thread. It is taken below dispatch level only, and inside the system lock
// record when a caller holds that: never wait for the system lock while holding it.
//
// The instance is freed only under its lock, which is then dead: an acquire that waited for it, or
// that names the freed instance, is refused.
//
// TRUE when the lock is held (release it with vMPReleaseDalLock); FALSE without an instance, at
// dispatch level or above, for a dead lock, or when no lock slot is free: the caller must not call the
// layer then. The driver's own code takes the lock through MPDalLock; these two, and bMPHoldsDalLock,
// are kept for a caller that holds the lock by its adapter (the lock's tests).
BOOL bMPAcquireDalLock(PHW_DEVICE_EXTENSION Extension);
void vMPReleaseDalLock(PHW_DEVICE_EXTENSION Extension);
// The same, with a token that releases the lock taken even when the extension has since let go of
// its instance; null when refused.
PVOID pMPEnterDalLock(PHW_DEVICE_EXTENSION Extension);
void vMPLeaveDalLock(PVOID Token);
// TRUE when the calling thread holds the lock of the adapter's instance.
BOOL bMPHoldsDalLock(PHW_DEVICE_EXTENSION Extension);
// Marks the lock of an instance being freed dead (called with the lock held, which it gives up).
void vMPRetireDalLock(PVOID DalInstance);
// A new instance at an address: the address leaves any old lock behind. Without an instance, every
// lock is forgotten (the driver state is reset).
void vMPForgetDalLock(PVOID DalInstance);

}  // extern "C"

// Holds the display-layer lock for a scope: if (MPDalLock lock{ext}; lock) { ...call the layer... }
class MPDalLock {
 public:
  explicit MPDalLock(PHW_DEVICE_EXTENSION ext) : token_(pMPEnterDalLock(ext)) {}
  ~MPDalLock() {
    if (token_) vMPLeaveDalLock(token_);
  }
  MPDalLock(const MPDalLock&) = delete;
  MPDalLock& operator=(const MPDalLock&) = delete;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  PVOID token_;
};
