// The driver family of the private-request escape: the table of requests and its dispatcher. Every
// buffer rule lives in the table; the handlers (one file per family) run only once their buffers passed.
#include "tq_request.h"

#include <algorithm>
#include <iterator>

#include "tq_driver.h"
#include "tq_events.h"

namespace {

// A payload whose own size field (its first dword) must say at least N bytes.
template <ULONG N>
ULONG SizeFieldAtLeast(ULONG, const void* pvIn) {
  return ReqDword(pvIn, 0) < N ? 3 : 0;
}
// A register write's size field says how many values follow: at least a header and one value's room,
// never more than the payload holds.
ULONG RegisterWriteFields(ULONG cjIn, const void* pvIn) {
  const ULONG size = ReqDword(pvIn, 0);
  return size < DRVREQ_REGISTERS_MIN_SIZE || size > cjIn ? 3 : 0;
}

constexpr DRVREQ_RULE kSizedOnly4{DRVREQ_SIZED_ONLY, 4, 4};
constexpr DRVREQ_RULE kPresentEmpty = ReqExactly(0);  // present, with nothing in it

// Sorted by code (checked below). Rows: code, payload, output, lock form, flags, handler, gate, fields.
constexpr DRVREQ_ENTRY kRequests[] = {
    {DRVREQ_QUERY_SUPPORT, ReqExactly(4), kReqAbsent, DRVREQ_LIGHT, 0, ulReqQuerySupport},
    {DRVREQ_GET_VERSION, kReqAbsent, kSizedOnly4, DRVREQ_LIGHT, 0, ulReqGetVersion},
    // The register requests are the kernel modules' (no program of the package sends them): a register
    // write can stop the engine, and a read of the engine's status waits for it, and with the memory
    // manager's hang decision off (its default) nothing would end the next wait. A program gets 2.
    {DRVREQ_READ_REGISTERS, ReqAtLeast(DRVREQ_REGISTERS_MIN_SIZE), ReqAtLeast(DRVREQ_REGISTERS_MIN_SIZE), DRVREQ_LIGHT,
     DRVREQ_KERNEL_ONLY, ulReqReadRegisters, nullptr, SizeFieldAtLeast<DRVREQ_REGISTERS_MIN_SIZE>},
    {DRVREQ_WRITE_REGISTERS, ReqAtLeast(DRVREQ_REGISTERS_MIN_SIZE), kReqAbsent, DRVREQ_LIGHT, DRVREQ_KERNEL_ONLY,
     ulReqWriteRegisters, nullptr, RegisterWriteFields},
    {DRVREQ_GET_ADAPTER_INFO, kReqAbsent, ReqExactly(DRVREQ_IDENTITY_SIZE), DRVREQ_LIGHT, 0, ulReqAdapterInfo},
    {DRVREQ_GET_CHIP_INFO, kReqAbsent, ReqExactly(DRVREQ_IDENTITY_SIZE), DRVREQ_LIGHT, 0, ulReqChipInfo},
    // The register block's address is for kernel clients only.
    {DRVREQ_GET_DEVICE_STATE, kReqAbsent, ReqExactly(DRVREQ_DEVICE_STATE_SIZE), DRVREQ_LIGHT, DRVREQ_KERNEL_ONLY,
     ulReqDeviceState},
    {DRVREQ_GET_BUS_INFO, kReqAbsent, ReqExactly(DRVREQ_BUS_INFO_SIZE), DRVREQ_LIGHT, 0, ulReqBusInfo},
    {DRVREQ_SIGNAL_CLIENTS, ReqExactly(TQ_SIGNAL_CLIENTS_SIZE), ReqExactly(TQ_SIGNAL_CLIENTS_OUT), DRVREQ_LIGHT, 0,
     ulReqSignalClients},
    {DRVREQ_READ_REGISTRY_VALUE, ReqAtLeast(DRVREQ_REGISTRY_VALUE_SIZE), ReqAtLeast(DRVREQ_REGISTRY_VALUE_SIZE),
     DRVREQ_LIGHT, 0, ulReqReadRegistryValue},
    {DRVREQ_GET_ROTATION, kReqAbsent, ReqExactly(DRVREQ_ROTATION_STATE_SIZE), DRVREQ_LIGHT, 0, ulReqGetRotation},
    {DRVREQ_SET_ROTATION, ReqAtLeast(DRVREQ_ROTATION_SIZE), ReqAtLeast(DRVREQ_ROTATION_REPLY_SIZE), DRVREQ_LIGHT, 0,
     ulReqRotation},
    {DRVREQ_CHECK_ROTATION, ReqAtLeast(DRVREQ_ROTATION_SIZE), ReqAtLeast(DRVREQ_ROTATION_REPLY_SIZE), DRVREQ_LIGHT, 0,
     ulReqRotation},
    {DRVREQ_SET_TILING, ReqBetween(0, DRVREQ_SET_TILING_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqSetTiling},
    {DRVREQ_GET_MINIPORT_WORD, kReqAbsent, ReqExactly(DRVREQ_MINIPORT_WORD_SIZE), DRVREQ_LIGHT, 0,
     ulReqGetTrackRotation},
    {DRVREQ_SET_MINIPORT_WORD, ReqAtLeast(DRVREQ_MINIPORT_WORD_SIZE), kReqAbsent, DRVREQ_LIGHT, 0,
     ulReqSetTrackRotation, nullptr, SizeFieldAtLeast<DRVREQ_MINIPORT_WORD_SIZE>},
    {DRVREQ_REGISTER_EVENT, ReqAtLeast(DRVREQ_EVENT_REGISTRATION_SIZE), kReqAbsent, DRVREQ_LIGHT, 0, ulReqRegisterEvent,
     nullptr, SizeFieldAtLeast<DRVREQ_EVENT_REGISTRATION_SIZE>},
    {DRVREQ_WRITE_REGISTRY_VALUE, ReqAtLeast(DRVREQ_REGISTRY_VALUE_SIZE), ReqAtLeast(DRVREQ_REGISTRY_VALUE_SIZE),
     DRVREQ_LIGHT, 0, ulReqWriteRegistryValue},
    // The output is checked by the handler: only a read has one.
    {DRVREQ_TIMER_CONTROL, ReqExactly(DRVREQ_TIMER_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqTimerControl},
    {DRVREQ_TIMER_POLL, kReqAny, kReqAny, DRVREQ_LIGHT, 0, ulReqTimerPoll},
    // The output is checked by the handler: only sub-code 3 has one.
    {DRVREQ_MINIPORT_VALUE, ReqAtLeast(DRVREQ_MINIPORT_VALUE_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqMiniportValue},
    {DRVREQ_MINIPORT_BLOCK32, ReqExactly(sizeof(MP_MESSAGE)), ReqAtLeast(sizeof(MP_MESSAGE)), DRVREQ_LIGHT, 0,
     ulReqMiniportBlock},
    {DRVREQ_GET_DISPLAY_STATE, kReqAny, ReqAtLeast(DRVREQ_THEATER_SIZE), DRVREQ_LIGHT, 0, ulReqGetDisplayState},
    {DRVREQ_SET_DISPLAY_STATE, ReqAtLeast(DRVREQ_THEATER_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqSetDisplayState},
    {DRVREQ_ACQUIRE_COUNT, ReqAtLeast(DRVREQ_COUNT_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqUseCount},
    {DRVREQ_RELEASE_COUNT, ReqAtLeast(DRVREQ_COUNT_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqUseCount},
    {DRVREQ_GET_CAPS, kPresentEmpty, ReqExactly(DRVREQ_CAPS_SIZE), DRVREQ_LIGHT, 0, ulReqGetCaps},
    {DRVREQ_GET_PRIMARY_SURFACE, kPresentEmpty, ReqExactly(DRVREQ_PRIMARY_SURFACE_SIZE), DRVREQ_LIGHT, 0,
     ulReqGetPrimarySurface},
    {DRVREQ_GET_ADAPTER_CONFIG, kReqAny, ReqAtLeast(DRVREQ_ADAPTER_CONFIG_SIZE), DRVREQ_LIGHT, 0,
     ulReqGetAdapterConfig},
    {DRVREQ_SET_ADAPTER_CONFIG, ReqAtLeast(DRVREQ_ADAPTER_CONFIG_SIZE), ReqAtLeast(8), DRVREQ_LIGHT, 0,
     ulReqSetAdapterConfig},
    {DRVREQ_DAL_QUERY256, kReqAbsent, ReqAtLeast(DRVREQ_BIOS_LIST_SIZE), DRVREQ_LIGHT, 0, ulReqBiosOptionList},
    {DRVREQ_DAL_SET256, ReqAtLeast(DRVREQ_BIOS_LIST_SIZE), ReqAtLeast(8), DRVREQ_LIGHT, 0, ulReqSetBiosOption, nullptr,
     ulReqBiosChoiceFields},
    {DRVREQ_MINIPORT_BLOCK192, ReqExactly(192), ReqExactly(192), DRVREQ_LIGHT, 0, ulReqMiniportBlock},
    {DRVREQ_GET_DRIVER_FLAGS, ReqExactly(DRVREQ_DRIVER_FLAGS_SIZE), ReqAtLeast(DRVREQ_DRIVER_FLAGS_SIZE), DRVREQ_LIGHT,
     DRVREQ_OUTPUT_FIRST, ulReqGetDriverFlags},
    {DRVREQ_SET_DRIVER_FLAGS, ReqExactly(DRVREQ_DRIVER_FLAGS_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqSetDriverFlags},
    {DRVREQ_SET_PIXEL_FORMAT, ReqExactly(DRVREQ_PIXEL_FORMAT_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqSetPixelFormat},
    {DRVREQ_ESCAPE_SURFACE, ReqExactly(DRVREQ_ESCAPE_SURFACE_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqEscapeSurface},
    {DRVREQ_MINIPORT_NOTIFY, kReqAny, kReqAny, DRVREQ_LIGHT, 0, ulReqMiniportNotify},
    {DRVREQ_MINIPORT_BLOCK64, ReqExactly(sizeof(MP_NORTHBRIDGE_OPTIONS)), ReqAtLeast(sizeof(MP_NORTHBRIDGE_OPTIONS)),
     DRVREQ_LIGHT, 0, ulReqMiniportBlock},
    {DRVREQ_ADD_DIRTY_RECT, ReqBetween(DRVREQ_DIRTY_RECT_MIN, DRVREQ_DIRTY_RECT_MAX), kReqAny, DRVREQ_LIGHT, 0,
     ulReqAddDirtyRect},
    // The miniport needs at least a dword behind the caller's first one (the space the names take).
    {DRVREQ_MINIPORT_READ, kReqAny, ReqAtLeast(DRVREQ_MINIPORT_READ_MIN), DRVREQ_LIGHT, 0, ulReqMiniportRead},
    {DRVREQ_MINIPORT_STATE_ON, ReqExactly(DRVREQ_CLIENT_STATE_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqClientState},
    {DRVREQ_MINIPORT_STATE_OFF, ReqExactly(DRVREQ_CLIENT_STATE_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqClientState},
    {DRVREQ_PASS_THROUGH, ReqAtLeast(DRVREQ_PASS_THROUGH_SIZE), kReqAny, DRVREQ_LIGHT, 0, ulReqPassThrough,
     ulReqPassThroughBarred},
    {DRVREQ_GET_ADAPTER_TABLES, kReqAbsent, ReqExactly(DRVREQ_ADAPTER_TABLES_SIZE), DRVREQ_LIGHT, 0,
     ulReqAdapterTables},
    {DRVREQ_MINIPORT_BLOCK576, ReqAtLeast(MP_COMPARE_ADAPTERS_BYTES), ReqAtLeast(8), DRVREQ_LIGHT, 0,
     ulReqMiniportBlock},
    // A user process cannot hand the driver a callback or buffers to fill.
    {DRVREQ_REGISTER_CLIENT, ReqAtLeast(DRV_CLIENT_REGISTRATION_SIZE), kReqAny, DRVREQ_LIGHT, DRVREQ_KERNEL_ONLY,
     ulReqRegisterClient},
    {DRVREQ_UNREGISTER_CLIENT, ReqAtLeast(DRV_CLIENT_REGISTRATION_SIZE), kReqAny, DRVREQ_LIGHT, DRVREQ_KERNEL_ONLY,
     ulReqUnregisterClient},
    {DRVREQ_GET_FEATURES, kReqAny, ReqAtLeast(DRVREQ_FEATURES_SIZE), DRVREQ_LIGHT, 0, ulReqGetFeatures},
    {DRVREQ_GET_MINIPORT_TABLE, kReqAny, ReqAtLeast(DRVREQ_MINIPORT_TABLE_SIZE), DRVREQ_LIGHT, 0, ulReqMiniportTable},
};

constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kRequests); ++i)
    if (kRequests[i - 1].ulCode >= kRequests[i].ulCode) return false;
  return true;
}
static_assert(SortedByCode(), "the request table is sorted by code, each code once");

constexpr bool Complete() {
  for (const DRVREQ_ENTRY& e : kRequests) {
    if ((e.ulCode & 0xFFFF0000) != 0x400000) return false;
    for (const DRVREQ_RULE& r : {e.in, e.out})
      if (r.kind != DRVREQ_ANY && r.kind != DRVREQ_ABSENT && r.cjMin > r.cjMax) return false;
  }
  return true;
}
static_assert(Complete(), "every row is of the driver family, with sane bounds");

// The checks of one buffer: presence (`missing` when a present one is required), then size (`wrong`).
ULONG Missing(const DRVREQ_RULE& r, const void* pv, ULONG missing) {
  return r.kind == DRVREQ_SIZED && !pv ? missing : 0;
}
ULONG WrongSize(const DRVREQ_RULE& r, const void* pv, ULONG cj, ULONG wrong) {
  switch (r.kind) {
    case DRVREQ_ANY: return 0;
    case DRVREQ_ABSENT: return pv || cj ? wrong : 0;
    case DRVREQ_SIZED:
    case DRVREQ_SIZED_ONLY: {
      const ULONG size = pv ? cj : 0;
      return size < r.cjMin || size > r.cjMax ? wrong : 0;
    }
  }
  return wrong;
}

}  // namespace

TQ_BEGIN_NAMES

const DRVREQ_ENTRY* pPrivateRequestEntry(ULONG ulCode) {
  const auto* e = std::lower_bound(std::begin(kRequests), std::end(kRequests), ulCode,
                                   [](const DRVREQ_ENTRY& r, ULONG code) { return r.ulCode < code; });
  return e != std::end(kRequests) && e->ulCode == ulCode ? e : nullptr;
}

DRVREQ_LOCK ulPrivateRequestLock(ULONG ulCode) {
  const DRVREQ_ENTRY* e = pPrivateRequestEntry(ulCode);
  return e ? e->lock : DRVREQ_LIGHT;
}

ULONG ulPrivateRequest(PDEV* p, BOOL bFromUser, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  const DRVREQ_ENTRY* e = pPrivateRequestEntry(ulCode);
  if (!e) return 2;
  if (bFromUser && (e->flags & DRVREQ_KERNEL_ONLY)) return 2;
  if (e->pfnGate)
    if (const ULONG r = e->pfnGate(p)) return r;
  // An empty payload is an absent one, unless the request must come with an empty payload.
  const bool bWantsEmpty = e->in.kind == DRVREQ_SIZED && e->in.cjMax == 0;
  if (!cjIn && !bWantsEmpty) pvIn = nullptr;
  if (!pvIn) cjIn = 0;
  if (!pvOut) cjOut = 0;
  auto output = [&]() -> ULONG {
    if (const ULONG r = Missing(e->out, pvOut, 6)) return r;
    return WrongSize(e->out, pvOut, cjOut, 4);
  };
  if (const ULONG r = Missing(e->in, pvIn, 5)) return r;
  if (e->flags & DRVREQ_OUTPUT_FIRST)
    if (const ULONG r = output()) return r;
  if (const ULONG r = WrongSize(e->in, pvIn, cjIn, 3)) return r;
  if (e->pfnFields)
    if (const ULONG r = e->pfnFields(cjIn, pvIn)) return r;
  if (!(e->flags & DRVREQ_OUTPUT_FIRST))
    if (const ULONG r = output()) return r;
  const DRVREQ_CALL rq{ulCode, bFromUser, cjIn, pvIn, cjOut, pvOut};
  return e->pfnHandler(p, rq);
}

TQ_END_NAMES
