// The driver's own private requests (family 0x40xxxx): one table that says, per request code, what its
// payload and output must be, which lock form the escape takes for it and which handler serves it.
// `ulPrivateRequest` checks the buffers from the table, in the order payload present, payload size,
// output present, output size, so a handler starts with buffers it may use as they are.
#pragma once

#include <cstring>

#include "drv_events.h"
#include "drv_requests.h"
#include "tq_linkage.h"
#include "tq_pdev.h"

// One request as the escape hands it on: the payload behind the header and the escape's output.
struct DRVREQ_CALL {
  ULONG ulCode;
  BOOL bFromUser;  // came from a user process through DrvEscape
  ULONG cjIn;
  PVOID pvIn;  // null when the payload is absent (or empty, unless the request wants it present)
  ULONG cjOut;
  PVOID pvOut;  // null when the output is absent
};

// How a buffer is checked before the handler runs.
enum DRVREQ_BUFFER : BYTE {
  DRVREQ_ANY,        // not looked at
  DRVREQ_ABSENT,     // must be absent: else 3 (payload) or 4 (output)
  DRVREQ_SIZED,      // present (else 5 or 6), its size inside [cjMin, cjMax] (else 3 or 4)
  DRVREQ_SIZED_ONLY  // its size inside [cjMin, cjMax], an absent buffer counting as size 0 (else 3 or 4)
};
struct DRVREQ_RULE {
  DRVREQ_BUFFER kind = DRVREQ_ANY;
  ULONG cjMin = 0;
  ULONG cjMax = 0;
};
constexpr ULONG DRVREQ_UNBOUNDED = 0xFFFFFFFF;
constexpr DRVREQ_RULE kReqAny{};
constexpr DRVREQ_RULE kReqAbsent{DRVREQ_ABSENT, 0, 0};
constexpr DRVREQ_RULE ReqExactly(ULONG cj) { return {DRVREQ_SIZED, cj, cj}; }
constexpr DRVREQ_RULE ReqAtLeast(ULONG cj) { return {DRVREQ_SIZED, cj, DRVREQ_UNBOUNDED}; }
constexpr DRVREQ_RULE ReqBetween(ULONG lo, ULONG hi) { return {DRVREQ_SIZED, lo, hi}; }

// The escape's lock form for a request (DrvEscape decides before dispatching).
enum DRVREQ_LOCK : BYTE { DRVREQ_LIGHT, DRVREQ_HEAVY };

// Row flags.
constexpr BYTE DRVREQ_KERNEL_ONLY = 0x1;   // a user process gets 2 before anything is looked at
constexpr BYTE DRVREQ_OUTPUT_FIRST = 0x2;  // the output is checked before the payload's size

TQ_BEGIN_NAMES
using PFN_DRVREQ = ULONG (*)(PDEV* ppdev, const DRVREQ_CALL& rq);
// A test of the PDEV's state that refuses a request before its buffers are looked at (0: go on).
using PFN_DRVREQ_GATE = ULONG (*)(const PDEV* ppdev);
// A test of the payload's own fields, after its size and before the output (0: go on).
using PFN_DRVREQ_FIELDS = ULONG (*)(ULONG cjIn, const void* pvIn);
TQ_END_NAMES

struct DRVREQ_ENTRY {
  ULONG ulCode;
  DRVREQ_RULE in;
  DRVREQ_RULE out;
  DRVREQ_LOCK lock;
  BYTE flags;
  PFN_DRVREQ pfnHandler;
  PFN_DRVREQ_GATE pfnGate = nullptr;
  PFN_DRVREQ_FIELDS pfnFields = nullptr;
};

// Small accessors of caller records (unaligned, byte-copied).
static inline ULONG ReqDword(const void* pv, ULONG i) {
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(pv) + 4 * i, sizeof v);
  return v;
}
static inline void ReqSetDword(void* pv, ULONG i, ULONG v) {
  std::memcpy(static_cast<BYTE*>(pv) + 4 * i, &v, sizeof v);
}
static inline ULONG ReqOption(const PDEV* p, unsigned n) { return p->aflDriverOptions[n - 1]; }  // words 1..4
static inline BOOL ReqSplit(const PDEV* p) { return (p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS)) != 0; }
// A register request's dword indices [first, first + count) inside the register block (no wrap).
static inline bool ReqRegistersInBlock(ULONG first, ULONG count) {
  return first < DRVREQ_REGISTER_BLOCK_DWORDS && count <= DRVREQ_REGISTER_BLOCK_DWORDS - first;
}
static inline ULONG ReqActiveControllers(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }

TQ_BEGIN_NAMES
// The dispatcher of the driver family: 2 for a code outside the table, else the table's checks, then the
// handler's result (0-7).
ULONG ulPrivateRequest(PDEV* ppdev, BOOL bFromUser, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// The table, sorted by code; its row for a code (null when none).
const DRVREQ_ENTRY* pPrivateRequestEntry(ULONG ulCode);
// The lock form DrvEscape takes for a private request of this code while the hardware is usable.
DRVREQ_LOCK ulPrivateRequestLock(ULONG ulCode);

// The rotation check (the caller's request copied into `r`): the status, also written into `reply`.
ULONG ulCheckRotation(PDEV* ppdev, DRVREQ_ROTATION* r, DRVREQ_ROTATION_REPLY* reply);

// Handlers, by family.
// registry (tq_req_registry.cpp)
ULONG ulReqReadRegistryValue(PDEV*, const DRVREQ_CALL&);
ULONG ulReqWriteRegistryValue(PDEV*, const DRVREQ_CALL&);
// rotation (tq_req_rotation.cpp)
ULONG ulReqGetRotation(PDEV*, const DRVREQ_CALL&);
ULONG ulReqRotation(PDEV*, const DRVREQ_CALL&);  // DRVREQ_SET_ROTATION and DRVREQ_CHECK_ROTATION
ULONG ulReqGetTrackRotation(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetTrackRotation(PDEV*, const DRVREQ_CALL&);
// device facts and registers (tq_req_device.cpp)
ULONG ulReqGetVersion(PDEV*, const DRVREQ_CALL&);
ULONG ulReqQuerySupport(PDEV*, const DRVREQ_CALL&);
ULONG ulReqReadRegisters(PDEV*, const DRVREQ_CALL&);
ULONG ulReqWriteRegisters(PDEV*, const DRVREQ_CALL&);
ULONG ulReqAdapterInfo(PDEV*, const DRVREQ_CALL&);
ULONG ulReqChipInfo(PDEV*, const DRVREQ_CALL&);
ULONG ulReqDeviceState(PDEV*, const DRVREQ_CALL&);
ULONG ulReqBusInfo(PDEV*, const DRVREQ_CALL&);
ULONG ulReqAdapterTables(PDEV*, const DRVREQ_CALL&);
ULONG ulReqGetCaps(PDEV*, const DRVREQ_CALL&);
ULONG ulReqGetFeatures(PDEV*, const DRVREQ_CALL&);
ULONG ulReqGetPrimarySurface(PDEV*, const DRVREQ_CALL&);
ULONG ulReqGetDriverFlags(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetDriverFlags(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetPixelFormat(PDEV*, const DRVREQ_CALL&);
// display state: tiling, theater mode, pass-through, escape surfaces, dirty rectangles (tq_req_display.cpp)
ULONG ulReqSetTiling(PDEV*, const DRVREQ_CALL&);
ULONG ulReqGetDisplayState(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetDisplayState(PDEV*, const DRVREQ_CALL&);
ULONG ulReqPassThrough(PDEV*, const DRVREQ_CALL&);
ULONG ulReqPassThroughBarred(const PDEV*);
ULONG ulReqEscapeSurface(PDEV*, const DRVREQ_CALL&);
ULONG ulReqAddDirtyRect(PDEV*, const DRVREQ_CALL&);
// the miniport's buffers and the video BIOS (tq_req_miniport.cpp)
ULONG ulReqMiniportValue(PDEV*, const DRVREQ_CALL&);
ULONG ulReqMiniportBlock(PDEV*, const DRVREQ_CALL&);  // the plain pass-through blocks
ULONG ulReqMiniportRead(PDEV*, const DRVREQ_CALL&);
ULONG ulReqMiniportNotify(PDEV*, const DRVREQ_CALL&);
ULONG ulReqClientState(PDEV*, const DRVREQ_CALL&);  // DRVREQ_MINIPORT_STATE_ON and _OFF
ULONG ulReqGetAdapterConfig(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetAdapterConfig(PDEV*, const DRVREQ_CALL&);
ULONG ulReqBiosOptionList(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSetBiosOption(PDEV*, const DRVREQ_CALL&);
ULONG ulReqBiosChoiceFields(ULONG cjIn, const void* pvIn);
ULONG ulReqMiniportTable(PDEV*, const DRVREQ_CALL&);
ULONG ulReqRegisterEvent(PDEV*, const DRVREQ_CALL&);
// clients, use counters and the request timer (tq_req_clients.cpp)
ULONG ulReqRegisterClient(PDEV*, const DRVREQ_CALL&);
ULONG ulReqUnregisterClient(PDEV*, const DRVREQ_CALL&);
ULONG ulReqSignalClients(PDEV*, const DRVREQ_CALL&);
ULONG ulReqUseCount(PDEV*, const DRVREQ_CALL&);  // DRVREQ_ACQUIRE_COUNT and DRVREQ_RELEASE_COUNT
ULONG ulReqTimerControl(PDEV*, const DRVREQ_CALL&);
ULONG ulReqTimerPoll(PDEV*, const DRVREQ_CALL&);
TQ_END_NAMES
